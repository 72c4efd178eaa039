// tunora_jumps.cpp - musical transitions and row events of an engine's
// playback: a jump to an order and row queued for the end of the row, the
// pattern or the lap, carried out by the XM tick (xm_player.cpp), and the
// rows the tick plays handed to the program's thread. Called by the tick of
// whoever renders the engine; song control (tunora.cpp) asks and reads.
#include "mirelo_internal.h"

#include <algorithm>

namespace {

int32_t When(uint64_t word) { return int32_t((word >> 16) & 0xFF); }
int32_t Order(uint64_t word) { return int32_t((word >> 8) & 0xFF); }
int32_t Row(uint64_t word) { return int32_t(word & 0xFF); }

// Whether the row being played is where the jump goes: its plan (made on its
// first tick, or the one before for a tick 0) leaves the pattern, and for a
// lap goes back to an order played before or the same.
bool Due(const TUNORA_SONG *song, int32_t when)
{
    if (when == TUNORA_JUMP_ROW) return true;
    if (song->nextorder < 0) return false;
    return when == TUNORA_JUMP_PATTERN || song->nextorder <= song->order;
}

}  // namespace

// As a position jump with a pattern break in the row would: the row after
// this one is the target, whatever the row itself chose.
void TUNORA_Jump_Tick(TUNORA_SONG *song)
{
    TUNORA_JUMPS &j = *song->state->jumps;
    const uint64_t word = j.asked.load(std::memory_order_acquire);
    if (word == j.taken) return;
    const int32_t when = When(word);
    if (when == 0) {  // cancelled
        j.taken = word;
        j.done.store(word, std::memory_order_release);
        return;
    }
    if (!Due(song, when)) return;
    j.taken = word;
    song->nextorder = std::min<int32_t>(Order(word), song->songlength - 1);
    song->nextrow = Row(word);
    song->nextrowlooped = 0;
    j.moved.store(1, std::memory_order_release);
    j.done.store(word, std::memory_order_release);
}

void TUNORA_Events_Row(TUNORA_SONG *song)
{
    VOXLER_ENGINE *e = TUNORA_EngineOf(song);
    TUNORA_ROWQUEUE &q = e->rowevents;
    const uint64_t tail = q.tail.load(std::memory_order_relaxed);
    if (tail - q.head.load(std::memory_order_acquire) >= TUNORA_ROWEVENTS) {
        q.lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    q.ring[tail % TUNORA_ROWEVENTS] = TUNORA_RowEventOf(song);
    q.tail.store(tail + 1, std::memory_order_release);
}
