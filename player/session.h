// session.h - one module from its path to a song ready to play or render:
// the file read once, the probe, the load with a reason for every refusal,
// and the song's length from the library where it is needed.
#ifndef MIRELO_PLAYER_SESSION_H
#define MIRELO_PLAYER_SESSION_H

#include "mirelo.h"
#include "text.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_player {

struct Module {
    std::string path;
    TUNORA_SONG *song = nullptr;          // as the loader made it until it plays
    int32_t mode = TUNORA_MODE_TRACKER;   // the song's playback mode
    uint32_t warnings = 0;                // TUNORA_WARNING_ flags of the load
    std::string repair;                   // the load's message about them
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

// Mutes the song's channels that muted names (bit 0: channel 1).
void MuteChannels(const Module &m, uint32_t muted);

// Frames of playback: laps + 1 laps (one lap's length times that: later
// laps may differ, so this is for progress and clocks), or the cap when it
// comes first. capped tells which.
struct Span {
    uint64_t lap = 0;     // frames of the first lap
    uint64_t frames = 0;  // the playback as estimated
    bool capped = false;  // the cap, not the song, ends it
    bool endless = false; // no end found within the library's four hours
};
// The frame where the first lap first reaches each order position.
using OrderStarts = std::array<uint64_t, 256>;
constexpr uint64_t kNeverReached = UINT64_MAX;  // an order the first lap does not reach
// With orders, also where each order starts (from the library's row walk).
bool SongSpan(const Module &m, int32_t rate, int32_t laps, uint64_t capframes, Span &span,
              OrderStarts *orders = nullptr);

}  // namespace mirelo_player

#endif
