// engine_invariants.h - what must hold between two ticks whatever module is
// playing: every voice reads inside its sample, steps below 256 frames, and
// the song stands at a position it can play. Checked after every tick (the
// mixer runs next) by the fuzz target and the regression tests, through a
// hook that wraps the song's ontick. Header-only so the fuzz build, which
// builds no tests, can use it too.
#ifndef MIRELO_ENGINE_INVARIANTS_H
#define MIRELO_ENGINE_INVARIANTS_H

#include "mirelo_internal.h"
#include "default_engine.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace mirelo_check {

// The first broken rule, or empty. A voice just past a loop that starts at 0
// may stand a few fraction units below it (whole part all ones): the mixer
// reads data[0] for that frame.
inline std::string VoiceProblem(const VOXLER_CHANNEL &v)
{
    const TUNORA_SAMPLE *s = v.sample;
    if (!s) return {};
    char text[200];
    const uint64_t end = uint64_t(s->loopstart) + s->looplength;
    const bool beforedata = v.position == 0xFFFFFFFFu;
    if (end > 0 && !s->data) {
        std::snprintf(text, sizeof text, "voice %d: a sample that ends at %llu has no data",
                      v.index, static_cast<unsigned long long>(end));
        return text;
    }
    if (end > uint64_t(s->length) + 7) {
        std::snprintf(text, sizeof text, "voice %d: loop end %llu past the data (%u frames + 8)",
                      v.index, static_cast<unsigned long long>(end), s->length);
        return text;
    }
    if (end > 0 && !beforedata && v.position >= end) {
        std::snprintf(text, sizeof text, "voice %d: position %u at or past the end %llu",
                      v.index, v.position, static_cast<unsigned long long>(end));
        return text;
    }
    if (end > 0 && v.direction != 1 && !beforedata && v.position < s->loopstart) {
        std::snprintf(text, sizeof text,
                      "voice %d: moving backward at %u, before the loop start %u", v.index,
                      v.position, s->loopstart);
        return text;
    }
    if (v.stepint >= 256) {
        std::snprintf(text, sizeof text, "voice %d: step %u frames", v.index, v.stepint);
        return text;
    }
    return {};
}

inline std::string SongProblem(const TUNORA_SONG &song)
{
    char text[200];
    if (song.samplespertick < 1) {
        std::snprintf(text, sizeof text, "samplespertick %d", song.samplespertick);
        return text;
    }
    if (song.songlength > 0 && (song.order < 0 || song.order >= song.songlength)) {
        std::snprintf(text, sizeof text, "order %d outside the song's %d", song.order,
                      song.songlength);
        return text;
    }
    if (song.order < 0 || song.order > 255) {
        std::snprintf(text, sizeof text, "order %d outside the order table", song.order);
        return text;
    }
    // A pattern loop to row 0 leaves row at -1 for the rest of its row.
    if (song.row < -1 || song.row > 255) {
        std::snprintf(text, sizeof text, "row %d", song.row);
        return text;
    }
    // A negative tempo (a header tempo of 32768 and up, kept as read) and the
    // row delay it makes count no ticks: every tick is a row. The tick
    // counter itself never goes below 0.
    if (song.tick < 0) {
        std::snprintf(text, sizeof text, "tick %d (tempo %d, row delay %d)", song.tick, song.tempo,
                      song.rowdelay);
        return text;
    }
    return {};
}

inline std::string EngineProblem(const TUNORA_SONG &song)
{
    std::string problem = SongProblem(song);
    for (int i = 0; problem.empty() && i < VOXLER_MIXEDCHANNELS; i++)
        problem = VoiceProblem(VOXLER_Channel[i]);
    return problem;
}

}  // namespace mirelo_check

#endif
