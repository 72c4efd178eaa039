// song_watch.h - song end detection. The library's song never ends: after
// its last order it goes on at the restart position. The watch wraps the
// song's tick hook, sees every row the song arrives at together with the
// pattern-loop state of its channels, and calls the song ended when it comes
// back to an arrival it has already made in this lap (or goes past the last
// order). It also keeps what the player needs to map heard time to frames.
#ifndef MIRELO_PLAYER_SONG_WATCH_H
#define MIRELO_PLAYER_SONG_WATCH_H

#include "mirelo.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace mirelo_player {

struct SongWatch {
    static constexpr size_t kTableSize = size_t(1) << 17;     // slots, a power of two
    static constexpr size_t kMaxArrivals = kTableSize / 4 * 3;  // per lap, then it ends
    static constexpr size_t kClockSize = 4096;                  // rows of heard-time history
    // Audio per lap, then it ends: rows may last 32767 ticks (header tempo)
    // and ticks 2.5 s (header BPM 1), so a lap under the row cap can still
    // run for years; no lap is searched for its return beyond four hours.
    static constexpr uint64_t kMaxLapSeconds = 4 * 3600;

    TUNORA_SONGHOOK inner = nullptr;  // the song's own tick function
    int32_t rate = 44100;             // Hz, for the clock entries

    // State of the current playback, written by whichever thread renders.
    int32_t lapsleft = 0;             // returns still to play through
    uint64_t frames = 0;              // frames before the tick being run
    uint64_t lapframe = 0;            // frames at the start of this lap
    bool fresh = true;                // the next arrival is the start: never a return
    std::vector<uint64_t> table;      // arrivals of this lap; 0 marks a free slot
    size_t used = 0;
    bool ended = false;
    uint64_t endframe = 0;            // frames played when the song ended

    // The first lap as the dry run saw it, for seeking: every arrival in
    // order, and where each order position was first reached.
    bool recording = false;
    std::vector<uint64_t> lapkeys;
    std::array<int32_t, 256> orderfirst{};   // index into lapkeys, -1: never reached
    std::array<uint64_t, 256> orderframe{};  // frames at that arrival

    // The row the last tick arrived at (rowstarted) and its speed.
    bool rowstarted = false;
    int32_t order = 0, row = 0, tempo = 0, bpm = 0;
    uint64_t rowframe = 0;

    // Read by the main thread while the device plays.
    std::atomic<int64_t> endms{-1};  // the song's elapsedms at its end tick
    std::array<std::atomic<uint64_t>, kClockSize> clock{};  // elapsedms << 32 | exact ms
    std::atomic<uint32_t> clockcount{0};
};

// Wraps song->ontick with the watch; the watch serves one song at a time.
void WatchInstall(SongWatch &w, TUNORA_SONG *song);
// Puts the song's own hook back.
void WatchUninstall(SongWatch &w, TUNORA_SONG *song);
// Forgets the current playback: empty lap, frame 0, laps extra laps to go.
void WatchRestart(SongWatch &w, int32_t laps);
// After a restart for a seek to order: marks as played every arrival the
// first lap made before it first reached that order (all of them when it
// never did), so the song still ends where it would have.
void WatchSeedBefore(SongWatch &w, int32_t order);
// Exact milliseconds of playback for the song's (rounded) elapsedms of the
// block being heard, through the rows the watch has seen. Main thread.
uint64_t WatchHeardMs(const SongWatch &w, uint32_t elapsedms);

}  // namespace mirelo_player

#endif
