// engine_invariants.h - what must hold between two ticks whatever module is
// playing: every voice reads inside its sample, steps below 256 frames, and
// the song stands at a position it can play. Checked after every tick (the
// mixer runs next) by the fuzz target and the regression tests, through a
// hook that wraps the song's ontick. Header-only so the fuzz build, which
// builds no tests, can use it too. A check allocates nothing and formats no
// text unless a rule is broken: it runs after every tick, millions of times
// in a walk of a song whose ticks last a few frames.
#ifndef MIRELO_ENGINE_INVARIANTS_H
#define MIRELO_ENGINE_INVARIANTS_H

#include "mirelo_internal.h"
#include "default_engine.h"

#include <cstdint>
#include <cstdio>

namespace mirelo_check {

// The first broken rule, as one line of text; empty when none.
struct Problem {
    char text[200] = "";
    bool found() const { return text[0] != 0; }
};

// False (and the rule in p) when v breaks one. A voice just past a loop that
// starts at 0 may stand a few fraction units below it (whole part all
// ones): the mixer reads data[0] for that frame.
inline bool VoiceOk(const VOXLER_CHANNEL &v, Problem &p)
{
    const TUNORA_SAMPLE *s = v.sample;
    if (!s) return true;
    const uint64_t end = uint64_t(s->loopstart) + s->looplength;
    const bool beforedata = v.position == 0xFFFFFFFFu;
    if (end > 0 && !s->data) {
        std::snprintf(p.text, sizeof p.text, "voice %d: a sample that ends at %llu has no data",
                      v.index, static_cast<unsigned long long>(end));
        return false;
    }
    if (end > uint64_t(s->length) + 7) {
        std::snprintf(p.text, sizeof p.text, "voice %d: loop end %llu past the data (%u frames + 8)",
                      v.index, static_cast<unsigned long long>(end), s->length);
        return false;
    }
    if (end > 0 && !beforedata && v.position >= end) {
        std::snprintf(p.text, sizeof p.text, "voice %d: position %u at or past the end %llu",
                      v.index, v.position, static_cast<unsigned long long>(end));
        return false;
    }
    if (end > 0 && v.direction != 1 && !beforedata && v.position < s->loopstart) {
        std::snprintf(p.text, sizeof p.text,
                      "voice %d: moving backward at %u, before the loop start %u", v.index,
                      v.position, s->loopstart);
        return false;
    }
    if (v.stepint >= 256) {
        std::snprintf(p.text, sizeof p.text, "voice %d: step %u frames", v.index, v.stepint);
        return false;
    }
    return true;
}

inline bool SongOk(const TUNORA_SONG &song, Problem &p)
{
    if (song.samplespertick < 1) {
        std::snprintf(p.text, sizeof p.text, "samplespertick %d", song.samplespertick);
        return false;
    }
    if (song.songlength > 0 && (song.order < 0 || song.order >= song.songlength)) {
        std::snprintf(p.text, sizeof p.text, "order %d outside the song's %d", song.order,
                      song.songlength);
        return false;
    }
    if (song.order < 0 || song.order > 255) {
        std::snprintf(p.text, sizeof p.text, "order %d outside the order table", song.order);
        return false;
    }
    // A pattern loop to row 0 leaves row at -1 for the rest of its row.
    if (song.row < -1 || song.row > 255) {
        std::snprintf(p.text, sizeof p.text, "row %d", song.row);
        return false;
    }
    // The tick counter never goes below 0, whatever the tempo and row delay.
    if (song.tick < 0) {
        std::snprintf(p.text, sizeof p.text, "tick %d (tempo %d, row delay %d)", song.tick,
                      int(song.tempo), int(song.rowdelay));
        return false;
    }
    return true;
}

// The first rule the song or a voice breaks; empty when none.
inline Problem EngineProblem(const TUNORA_SONG &song)
{
    Problem p;
    if (!SongOk(song, p)) return p;
    for (int i = 0; i < VOXLER_MIXEDCHANNELS; i++)
        if (!VoiceOk(VOXLER_Channel[i], p)) return p;
    return p;
}

}  // namespace mirelo_check

#endif
