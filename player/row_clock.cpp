// row_clock.cpp - the wrapped tick. Runs inside the library's fill: no
// allocation, no lock, no I/O; rows wait in the clock's fixed array.
#include "row_clock.h"

namespace mirelo_player {
namespace {

// The hook gets only the song; the clock of the one song it serves is here.
RowClock *Running = nullptr;

void ClockTick(TUNORA_SONG *song)
{
    RowClock &c = *Running;
    // Tick 0 runs a row: the one nextorder/nextrow name, else the current
    // one, taken before the tick since a pattern loop moves row back.
    const bool starts = song->tick == 0;
    const int32_t order = song->nextorder >= 0 ? song->nextorder : song->order;
    const int32_t row = song->nextrow >= 0 ? song->nextrow : song->row;
    c.inner(song);
    if (starts) {
        if (order >= 0 && order < 256 && c.orderfirst[size_t(order)] == RowClock::kNever)
            c.orderfirst[size_t(order)] = c.frames;
        if (c.count < RowClock::kRows) c.rows[c.count++] = {c.frames, order, row, song->tempo, song->bpm};
    }
    // The block filler reads samplespertick after the tick: that is its length.
    c.frames += uint64_t(song->samplespertick > 0 ? song->samplespertick : 1);
}

}  // namespace

void ClockStart(RowClock &clock, TUNORA_SONG *song)
{
    clock.inner = song->ontick;
    clock.frames = 0;
    clock.orderfirst.fill(RowClock::kNever);
    clock.count = 0;
    Running = &clock;
    song->ontick = ClockTick;
}

void ClockStop(RowClock &clock, TUNORA_SONG *song)
{
    if (song->ontick == ClockTick) song->ontick = clock.inner;
    if (Running == &clock) Running = nullptr;
}

}  // namespace mirelo_player
