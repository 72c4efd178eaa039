// mirelo_internal.h - what the library's files share among themselves and
// with the tests: the engine globals, the device layer, the block filler, the
// loader and the player's entry points. Not installed.
#ifndef MIRELO_INTERNAL_H
#define MIRELO_INTERNAL_H

#include "mirelo.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <thread>

// ---------------------------------------------------------------------------
// File layer (system_file.cpp)
// ---------------------------------------------------------------------------
extern VOXLER_FILE_OPENCALLBACK VOXLER_File_OpenCallback;
extern VOXLER_FILE_CLOSECALLBACK VOXLER_File_CloseCallback;
extern VOXLER_FILE_READCALLBACK VOXLER_File_ReadCallback;
extern VOXLER_FILE_SEEKCALLBACK VOXLER_File_SeekCallback;
extern VOXLER_FILE_TELLCALLBACK VOXLER_File_TellCallback;

VOXLER_FILE *VOXLER_File_Open(const char *name, uint8_t openflag, int32_t openvalue);
void VOXLER_File_Close(VOXLER_FILE *file);
int32_t VOXLER_File_Read(void *buffer, int32_t size, VOXLER_FILE *file);
void VOXLER_File_Seek(VOXLER_FILE *file, int32_t offset, uint8_t mode);
int32_t VOXLER_File_Tell(VOXLER_FILE *file);

// ---------------------------------------------------------------------------
// Device layer (voxler_device.cpp): a looping-buffer output over SDL2 audio
// with the operations the engine relies on. Only Open's result is examined.
// ---------------------------------------------------------------------------
struct VOXLER_WAVEOUT;  // opaque; one open device

// The looping buffer's header, as the engine hands it to the device. The
// device plays every written buffer as one loop until it is reset, so the
// header carries no loop marks or count.
struct VOXLER_WAVEHDR {
    int16_t *lpData;           // the output buffer, interleaved stereo
    uint32_t dwBufferLength;   // bytes, a multiple of 4
    uint32_t dwFlags;          // VOXLER_WHDR_ bits
};
constexpr uint32_t VOXLER_WHDR_DONE = 1;      // the device gave the buffer back
constexpr uint32_t VOXLER_WHDR_PREPARED = 2;  // the buffer may be written

// 0 on success, and *handle is the device; anything else is failure.
int32_t VOXLER_WaveOut_Open(VOXLER_WAVEOUT **handle, int32_t mixrate);
int32_t VOXLER_WaveOut_PrepareHeader(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header);
// Starts playing the header's buffer at its first frame, lap after lap.
int32_t VOXLER_WaveOut_Write(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header);
// Bytes played since the write, growing across laps (64-bit: never wraps).
// A failing query reports the last good position.
int32_t VOXLER_WaveOut_GetPosition(VOXLER_WAVEOUT *handle, uint64_t *bytes);
int32_t VOXLER_WaveOut_UnprepareHeader(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header);
// Stops playback at once and gives the buffer back.
int32_t VOXLER_WaveOut_Reset(VOXLER_WAVEOUT *handle);
int32_t VOXLER_WaveOut_Close(VOXLER_WAVEOUT *handle);
// Holds (true) or resumes (false) the device's clock and output.
int32_t VOXLER_WaveOut_Pause(VOXLER_WAVEOUT *handle, bool paused);

// Seams for tests, defined in voxler_device_manual.cpp, which only the tests
// link. A manual device plays nothing: its position is what
// SetManualPosition last said (fails: queries fail from then on). A monitor
// is called on the audio thread with every piece of the buffer handed out.
int32_t VOXLER_WaveOut_OpenManual(VOXLER_WAVEOUT **handle, int32_t mixrate);
int32_t VOXLER_WaveOut_SetManualPosition(VOXLER_WAVEOUT *handle, uint64_t bytes, bool fails);
typedef void (*VOXLER_WAVEOUT_MONITOR)(const uint8_t *bytes, int32_t count, void *user);
int32_t VOXLER_WaveOut_SetMonitor(VOXLER_WAVEOUT *handle, VOXLER_WAVEOUT_MONITOR monitor,
                                  void *user);

// ---------------------------------------------------------------------------
// Engine settings and the voice pool (voxler.cpp)
// ---------------------------------------------------------------------------
extern int32_t VOXLER_MixRate;         // Hz
extern float VOXLER_OOMixRate;         // 1 / VOXLER_MixRate
extern int32_t VOXLER_BlockSize;       // frames in a block, ~20 ms, multiple of 4
extern int32_t VOXLER_BufferSize;      // frames in the looping buffer, 100 blocks
extern int32_t VOXLER_BufferSizeMs;    // 1000
extern VOXLER_WAVEOUT *VOXLER_WaveOutHandle;
extern int32_t mix_volumerampsteps;    // frames in a volume ramp
extern float mix_1overvolumerampsteps;

constexpr int VOXLER_CHANNELS = 256;      // voices in the pool
constexpr int VOXLER_MIXEDCHANNELS = 64;  // voices the mixer renders
extern VOXLER_CHANNEL VOXLER_Channel[VOXLER_CHANNELS];

// Clears the pool: index = position, stepint = 1, everything else 0.
void VOXLER_ResetChannels(void);

// ---------------------------------------------------------------------------
// Block filler and refill thread (voxler.cpp)
// ---------------------------------------------------------------------------
struct VOXLER_MIXBLOCK {
    VOXLER_WAVEHDR wavehdr;  // through which the device loops the buffer
    int16_t *data;           // VOXLER_BufferSize interleaved stereo frames
    int32_t pullleft;        // TUNORA_Render: frames of the block being pulled not yet
                             // copied out, 0..VOXLER_BlockSize
};

extern float *VOXLER_MixBuffer;     // VOXLER_BufferSize float frames, 16-aligned
extern void *VOXLER_MixBufferMem;   // the allocation behind it
extern VOXLER_MIXBLOCK VOXLER_MixBlock;

extern std::atomic<int32_t> VOXLER_Software_FillBlock;  // next block to fill
extern std::atomic<int32_t> VOXLER_Software_RealBlock;  // block being heard
extern std::atomic<uint8_t> VOXLER_Software_Exit;
extern std::atomic<uint8_t> VOXLER_Software_UpdateMutex;
extern std::atomic<uint8_t> VOXLER_Software_ThreadFinished;
extern std::thread *VOXLER_Software_hThread;

void VOXLER_Software_Fill(void);
uint32_t VOXLER_Software_DoubleBufferThread(void *unused);

// ---------------------------------------------------------------------------
// Mixer (mixer_fpu_ramp.cpp) and clip copy (mixer_clipcopy.cpp)
// ---------------------------------------------------------------------------
void VOXLER_Mixer_FPU_Ramp(float *buffer, int32_t length);
// Changes every mixed voice (entries 0..63 of VOXLER_Channel) exactly as
// VOXLER_Mixer_FPU_Ramp(buffer, length) would, bit for bit, without any
// buffer: the same passes, with positions and ramp volumes by their closed
// forms. For seeking and song length. Nothing when length <= 0.
void VOXLER_Mixer_Advance(int32_t length);

// The mixer's inner loops exist in several forms that give the same floats
// bit for bit: the portable C++ loop, SSE2 (the x86-64 baseline) and AVX2.
// The widest one the processor runs is chosen at start-up; tests and
// benchmarks force one to compare them. Not while a block is being filled.
constexpr int32_t VOXLER_MIXERPATH_AUTO = 0;
constexpr int32_t VOXLER_MIXERPATH_PORTABLE = 1;
constexpr int32_t VOXLER_MIXERPATH_SSE2 = 2;
constexpr int32_t VOXLER_MIXERPATH_AVX2 = 3;
// False, and nothing changes, when this build or processor lacks the path.
bool VOXLER_Mixer_SetPath(int32_t path);
// The path in use (never AUTO).
int32_t VOXLER_Mixer_GetPath(void);
void VOXLER_MixerClipCopy_Float32(int16_t *dest, const float *source, int32_t count);

// ---------------------------------------------------------------------------
// Song control (tunora.cpp)
// ---------------------------------------------------------------------------
// Written by the block filler, read by the queries on another thread: every
// access goes through std::atomic_ref.
struct TUNORA_TIMEINFO {
    uint8_t order;       // song order at the end of the block, low 8 bits
    uint8_t row;         // song row at the end of the block, low 8 bits
    uint32_t ms;         // song elapsedms at the end of the block
    int32_t tempo;       // song tempo (ticks per row) at the end of the block
    int32_t bpm;         // song bpm at the end of the block
    int32_t syncmarker;  // song syncmarker at the end of the block
};

extern TUNORA_SONG *TUNORA_PlayingSong;
extern TUNORA_TIMEINFO *TUNORA_TimeInfo;  // one entry per block

// ---------------------------------------------------------------------------
// Load results (load_result.cpp) and names from module files (module_text.cpp)
// ---------------------------------------------------------------------------
// A clean load's result: TUNORA_OK, "", offset -1, no warnings.
void TUNORA_ClearResult(TUNORA_LOADRESULT *result);
// Sets *result (when not null): code, offset, and the message formatted as
// printf would, cut to the message's size and kept on one line.
void TUNORA_SetResult(TUNORA_LOADRESULT *result, TUNORA_RESULT code, int64_t offset,
                      const char *format, ...) __attribute__((format(printf, 4, 5)));
void TUNORA_SetResultV(TUNORA_LOADRESULT *result, TUNORA_RESULT code, int64_t offset,
                       const char *format, va_list args) __attribute__((format(printf, 4, 0)));
// A number with its thousands grouped by commas ("13,325").
struct TUNORA_NUMBERTEXT {
    char text[32];
};
TUNORA_NUMBERTEXT TUNORA_Grouped(int64_t value);
// Names a module or archive format that is not XM by its signature among
// the first size bytes of the file (1084 cover every signature known), as
// "a ProTracker MOD module (signature M.K.)"; false when none matches.
bool TUNORA_NameFormat(const uint8_t *bytes, int64_t size, char *text, size_t textsize);
constexpr int64_t TUNORA_FORMATPROBEBYTES = 1084;
// A fixed-width name field as UTF-8 that prints right: CP437 letters
// converted, control bytes as spaces, trailing spaces dropped, always
// NUL-terminated within textsize (whole characters only).
void TUNORA_CleanName(const uint8_t *raw, size_t size, char *text, size_t textsize);

// ---------------------------------------------------------------------------
// XM loader (xm_loader.cpp)
// ---------------------------------------------------------------------------
// Reads the XM file through the file layer into the song (the design's call).
bool TUNORA_LoadXM(TUNORA_SONG *song, VOXLER_FILE *file);
// The one loader behind every load call: from an open file, or, when file is
// null, from size bytes at data. result may be null; when it is not, it says
// why a load failed or what it repaired, and a file with a wrong signature
// is read on (up to TUNORA_FORMATPROBEBYTES) to name its format.
bool TUNORA_LoadXMFrom(TUNORA_SONG *song, VOXLER_FILE *file, const void *data, size_t size,
                       TUNORA_LOADRESULT *result);

// ---------------------------------------------------------------------------
// XM player: music channels, sequencer and rows (xm_player.cpp), tick effects
// (xm_tick_effects.cpp), effect routines (xm_effects.cpp), hand-over to the
// mixer (xm_mixer_update.cpp)
// ---------------------------------------------------------------------------
constexpr uint8_t UPDATE_FREQ = 1;
constexpr uint8_t UPDATE_VOLUME = 2;
constexpr uint8_t UPDATE_PAN = 4;
constexpr uint8_t UPDATE_TRIGGER = 8;
constexpr uint8_t UPDATE_STOP = 0x20;

constexpr int TUNORA_CHANNELS = 32;  // music channels
extern TUNORA_CHANNEL TUNORA_Channel[TUNORA_CHANNELS];

void TUNORA_UpdateXM(TUNORA_SONG *song);
void TUNORA_UpdateXMNote(TUNORA_SONG *song);
void TUNORA_UpdateXMEffects(TUNORA_SONG *song);

void TUNORA_XM_Portamento(TUNORA_CHANNEL *c);
void TUNORA_XM_Vibrato(TUNORA_CHANNEL *c);
void TUNORA_XM_Tremolo(TUNORA_CHANNEL *c);
void TUNORA_XM_Tremor(TUNORA_CHANNEL *c);
void TUNORA_XM_InstrumentVibrato(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins);
void TUNORA_XM_ProcessEnvelope(TUNORA_CHANNEL *c, int32_t *point, int32_t *tick, uint8_t flags,
                               int32_t count, const TUNORA_ENVPOINT *env, uint8_t loopend,
                               uint8_t loopstart, uint8_t sustain, int32_t *value, int32_t *frac,
                               uint8_t *done, int32_t *step, uint8_t updateflag);
void TUNORA_XM_ProcessVolumeByte(TUNORA_CHANNEL *c, uint8_t volume);
void TUNORA_XM_Resetcptr(TUNORA_CHANNEL *c, const TUNORA_SAMPLE *sample);

int32_t TUNORA_XM_GetAmigaPeriod(int32_t note, int32_t finetune);
void TUNORA_XM_UpdateFlags(TUNORA_CHANNEL *c, TUNORA_SAMPLE *sample, TUNORA_SONG *song);

#endif
