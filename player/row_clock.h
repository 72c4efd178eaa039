// row_clock.h - the rows a song starts, with the frame each starts at, as a
// render or the library's length scan runs its ticks. The song's own tick
// hook is wrapped while the clock runs; it reads the song's public fields
// only and ends nothing (the library finds the song's end). For the
// timeline and for where each order is first reached (the order keys).
#ifndef MIRELO_PLAYER_ROW_CLOCK_H
#define MIRELO_PLAYER_ROW_CLOCK_H

#include "mirelo.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace mirelo_player {

struct RowClock {
    struct Row {
        uint64_t frame;                // frames before the row's tick 0
        int32_t order, row, tempo, bpm;
    };
    static constexpr size_t kRows = 4096;  // more than one render call can start
    static constexpr uint64_t kNever = UINT64_MAX;

    TUNORA_SONGHOOK inner = nullptr;  // the song's own tick
    uint64_t frames = 0;              // frames before the tick about to run
    std::array<uint64_t, 256> orderfirst{};  // frame an order is first reached, kNever
    std::array<Row, kRows> rows{};    // rows started, oldest first, until taken
    size_t count = 0;                 // rows held; rows past kRows are not kept
};

// Starts the clock on the song (one clock at a time); frames from 0.
void ClockStart(RowClock &clock, TUNORA_SONG *song);
// Puts the song's own tick back.
void ClockStop(RowClock &clock, TUNORA_SONG *song);
// Drops the rows that start before frame, after handing them to print.
template <typename Print>
void ClockTake(RowClock &clock, uint64_t frame, Print &&print)
{
    size_t i = 0;
    for (; i < clock.count && clock.rows[i].frame < frame; i++) print(clock.rows[i]);
    for (size_t k = i; k < clock.count; k++) clock.rows[k - i] = clock.rows[k];
    clock.count -= i;
}

}  // namespace mirelo_player

#endif
