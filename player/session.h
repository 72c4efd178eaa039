// session.h - one module from its path to a song ready to play or render:
// the file read once, the probe, the load with a reason for every refusal,
// and the dry run that finds the song's length where it is needed.
#ifndef MIRELO_PLAYER_SESSION_H
#define MIRELO_PLAYER_SESSION_H

#include "mirelo.h"
#include "song_watch.h"
#include "text.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirelo_player {

struct Limits {
    int32_t rate = 44100;   // Hz
    int32_t laps = 0;       // extra laps after the first
    uint64_t capframes = 0; // 0: no cap
};

struct Module {
    std::string path;
    std::vector<uint8_t> bytes;           // the file, while the song may be loaded again
    TUNORA_SONG *song = nullptr;          // fresh from the loader, never played
    int32_t mode = TUNORA_MODE_TRACKER;   // the song's playback mode
    uint32_t warnings = 0;                // TUNORA_WARNING_ flags of the load
    std::string repair;                   // the load's message about them
    std::unique_ptr<SongWatch> watch;     // end and seek data of the dry run
    uint64_t frames = 0;                  // playback length: to the end or the cap
    bool capped = false;                  // the cap, not the song, ends it
    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module();
};

// Reads and loads path ("-": standard input, read once and kept for a
// second play), in the playback mode given; on failure returns false with
// the library's one-line reason. A module that loads with repairs plays,
// and the repairs are named on one line of standard error.
bool LoadModule(const std::string &path, Module &m, std::string &reason, int32_t mode);

// Called for each row the dry run arrives at (row, speed and frame in the
// watch); false stops the run there.
using RowSink = std::function<bool(const SongWatch &)>;

// Runs the song's ticks without mixing, from its start until it ends (after
// limits.laps extra laps), reaches the cap or a stop signal arrives (false,
// reason empty), and leaves m.frames, m.capped and m.watch set. The song the dry run played is loaded anew afterwards, so
// m.song is as fresh as the loader made it (a set-finetune effect changes
// the song's samples while it plays). The engine must be initialised.
bool DryRun(Module &m, const Limits &limits, const RowSink &sink, std::string &reason);

}  // namespace mirelo_player

#endif
