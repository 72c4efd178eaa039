// session.h - one module from its path to a song ready to play or render:
// the probe, the load with a reason for every refusal, and the dry run that
// finds the song's length and end before any sound is made.
#ifndef MIRELO_PLAYER_SESSION_H
#define MIRELO_PLAYER_SESSION_H

#include "mirelo.h"
#include "module_probe.h"
#include "song_watch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mirelo_player {

struct Limits {
    int32_t rate = 44100;   // Hz
    int32_t laps = 0;       // extra laps after the first
    uint64_t capframes = 0; // 0: no cap
};

struct Module {
    std::string path;
    ModuleInfo info;
    TUNORA_SONG *song = nullptr;          // fresh from the loader, never played
    int32_t mode = TUNORA_MODE_TRACKER;   // the song's playback mode
    std::unique_ptr<SongWatch> watch;     // end and seek data of the dry run
    uint64_t frames = 0;                  // playback length: to the end or the cap
    bool capped = false;                  // the cap, not the song, ends it
    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module();
};

// Probes and loads path, in the playback mode given; on failure returns
// false with the one-line reason.
bool LoadModule(const std::string &path, Module &m, std::string &reason, int32_t mode);

// Called for each row the dry run arrives at (row, speed and frame in the watch).
using RowSink = std::function<void(const SongWatch &)>;

// Runs the song's ticks without mixing, from its start until it ends (after
// limits.laps extra laps) or reaches the cap, and leaves m.frames, m.capped
// and m.watch set. The song the dry run played is loaded anew afterwards, so
// m.song is as fresh as the loader made it (a set-finetune effect changes
// the song's samples while it plays). The engine must be initialised.
bool DryRun(Module &m, const Limits &limits, const RowSink &sink, std::string &reason);

// "m:ss.mmm" (or "h:mm:ss.mmm").
std::string FormatMs(uint64_t ms);
inline uint64_t FramesToMs(uint64_t frames, int32_t rate) { return frames * 1000 / uint64_t(rate); }

}  // namespace mirelo_player

#endif
