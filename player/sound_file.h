// sound_file.h - writing rendered audio: WAV (plain PCM for 16 bits, RF64
// past 4 GiB), FLAC and Ogg Vorbis through libsndfile, or raw little-endian
// PCM on standard output.
// Every libsndfile call of the player is in sound_file.cpp.
#ifndef MIRELO_PLAYER_SOUND_FILE_H
#define MIRELO_PLAYER_SOUND_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_player {

enum class OutputKind { Wav, Flac, Ogg, Raw };
enum class SampleType { S16, S24, F32 };

// The format a path asks for by its extension ("-": raw PCM).
bool OutputKindFor(const std::string &path, OutputKind &kind);
// Whether the container holds the sample type: WAV and raw all three, FLAC
// 16 and 24 bits, Ogg Vorbis only its own (it is encoded from float).
bool KindTakes(OutputKind kind, SampleType type);
// Whether the output wants the float render rather than the 16-bit one.
bool WantsFloat(OutputKind kind, SampleType type);

struct SoundFile;  // the open writer; opaque outside sound_file.cpp

// An output being written. A file is written under a temporary name in the
// same directory and renamed over the final name only once it is complete,
// so an existing file is never replaced by an empty or partial one; a
// device, FIFO or other non-regular target is written directly.
struct Output {
    std::string path;          // as given; "-" is standard output
    OutputKind kind = OutputKind::Raw;
    SampleType type = SampleType::S16;
    int32_t rate = 44100;
    std::string writing;       // the name written to (temporary or path)
    bool temporary = false;    // writing is renamed to the target on success
    std::string target;        // the name renamed to (symbolic links followed)
    SoundFile *file = nullptr;
    bool open = false;
    bool pipeclosed = false;     // the reader of standard output went away
    std::vector<uint8_t> bytes;  // raw PCM in little-endian order
    std::vector<int32_t> wide;   // 24-bit values for libsndfile
};

bool OpenOutput(Output &out, std::string &reason);
// Writes frames of interleaved stereo: pcmf (the float render, full scale
// 1.0) when isfloat, else pcm16.
bool WriteOutput(Output &out, const int16_t *pcm16, const float *pcmf, int32_t frames,
                 bool isfloat, std::string &reason);
// Completes the file and gives it its name (complete) or removes what was
// written (not complete). False with a reason when completing fails.
bool CloseOutput(Output &out, bool complete, std::string &reason);

}  // namespace mirelo_player

#endif
