// options.h - what the command line asked for, checked: every value here is
// in its documented range.
#ifndef MIRELO_PLAYER_OPTIONS_H
#define MIRELO_PLAYER_OPTIONS_H

#include "mirelo.h"
#include "sound_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_player {

// The longest --seconds and --fade: a day of audio.
constexpr double kMaxSeconds = 86400.0;

struct Options {
    std::vector<std::string> files;  // "-": standard input
    std::string render;      // output path or pattern, "-" for raw PCM on standard output
    bool info = false;
    bool json = false;       // --info as one JSON object per file
    bool timeline = false;
    bool view = false;       // start playing in the full-screen view
    int32_t rate = 44100;    // Hz, 8000..192000
    int32_t loops = 0;       // extra laps after the first, 0..1000
    double seconds = 0.0;    // cap per song, 0: none; else one frame .. kMaxSeconds
    double fade = 0.0;       // fade-out at the end, 0: none; else one frame .. kMaxSeconds
    int32_t jobs = 1;        // render processes, 1..64
    bool stems = false;      // --render one file per channel, each as --solo renders it
    int32_t mode = TUNORA_MODE_TRACKER;  // playback mode: songs play as their tracker did
    SampleType format = SampleType::S16;  // of rendered files and raw PCM
    bool formatgiven = false;             // --format was given, s16 included
    double start = 0.0;      // playback starts this many seconds in, 0 .. kMaxSeconds
    uint32_t muted = 0;      // channels (bit 0: channel 1) muted from the start
    int32_t gain = 0;        // millibel, -4000 .. +1200 (-40 dB .. +12 dB)
    int32_t stereo = 100;    // stereo separation in percent, 0 .. 200
    int32_t latency = 0;     // the device's period in ms, 15 .. 2000; 0: the library's
    // VOXLER_INTERPOLATION_: sinc by default, the cleanest at every pitch for
    // under 1% of a core at 32 voices; linear, the designed mixer, with
    // --mode designed, whose renders stay as designed.
    int32_t interpolation = VOXLER_INTERPOLATION_SINC;
    bool dither = false;     // triangular dither of 16-bit output (seed 1: the same bytes each time)
};

// Frames in s seconds at rate, for values checked as above.
inline uint64_t SecondsToFrames(double s, int32_t rate)
{
    return uint64_t(s * double(rate));
}

}  // namespace mirelo_player

#endif
