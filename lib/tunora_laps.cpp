// tunora_laps.cpp - where a song's lap ends: the arrivals of the lap (the
// rows tick 0 runs, with the channels' pattern-loop state), a return to one
// of them, a run past the order list, the 4-hour and the tick ceilings. Song
// control allocates the tables when a playback or scan starts; the XM tick
// calls TUNORA_Laps_Tick first thing, inside the fill: no allocation, no lock.
#include "mirelo_internal.h"
#include "xm_player.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t TUNORA_Laps_Mix(uint64_t h, uint64_t v)
{
    h ^= v;
    h *= 0x100000001b3ull;
    return h;
}

// Channels whose loop start row the key takes at each row of a pattern: those
// whose next pattern-loop command at or after the row, in this pattern, is a
// loop back (E6y, y > 0). Elsewhere the start row is set again (E60) before
// it is used, or not used in this pattern, and a key with it would make a
// song that comes back to its top after a loop look new (the start row stays
// set once a loop is done).
void TUNORA_Laps_LoopMasks(const TUNORA_SONG *song, int32_t order, uint32_t *mask, int32_t rows)
{
    const int32_t channels = TUNORA_XM_ChannelsInUse(song);
    uint32_t pending = 0;
    for (int32_t row = rows - 1; row >= 0; row--) {
        const TUNORA_NOTE *cells = TUNORA_XM_RowCells(song, order, row);
        for (int32_t c = 0; cells && c < channels; c++) {
            if (cells[c].effect != 14 || (cells[c].param >> 4) != 6) continue;
            if (cells[c].param & 15) pending |= 1u << c;
            else pending &= ~(1u << c);
        }
        mask[row] = pending;
    }
}

// The loop state the key holds: every channel's repetitions still to play,
// and its loop start row where that can still matter; in tracker mode also
// the row the next pattern starts at after a loop went back (0 otherwise).
uint64_t TUNORA_Laps_Key(const TUNORA_SONG *song, uint32_t loopmask)
{
    uint64_t h = TUNORA_Laps_Mix(0xcbf29ce484222325ull, uint32_t(song->loopnextrow));
    const int32_t channels = TUNORA_XM_ChannelsInUse(song);
    const TUNORA_CHANNEL *music = TUNORA_EngineOf(song)->music;
    for (int32_t i = 0; i < channels; i++) {
        const TUNORA_CHANNEL &c = music[i];
        const bool startrow = c.loopcount != 0 || (loopmask >> i & 1);
        h = TUNORA_Laps_Mix(h, uint32_t(c.loopcount));
        h = TUNORA_Laps_Mix(h, startrow ? uint64_t(uint32_t(c.looprow)) + 1 : 0);
    }
    return h;
}

// Made in this lap before the arrival being made (serial lap.serial). An
// entry of this arrival or a later one belongs to a state the playback was
// put back from (a seek): it is not made yet.
bool TUNORA_Laps_InLap(const TUNORA_LAPCOUNT &lap, const TUNORA_LAPENTRY &e)
{
    return e.serial >= lap.lapserial && e.serial < lap.serial;
}

size_t TUNORA_Laps_Slot(uint64_t key, int32_t repeats)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return size_t(key) & size_t(repeats - 1);
}

// Entries a lap may make in the table before it ends: the design's count in
// the full table; three quarters of a smaller one, so that a probe always
// finds a free slot.
int32_t TUNORA_Laps_RepeatsMax(const TUNORA_LAPTABLES &tables)
{
    return tables.repeats >= TUNORA_LAPREPEATS ? TUNORA_LAPREPEATSMAX : tables.repeats / 4 * 3;
}

// False when the arrival was made already in this lap.
bool TUNORA_Laps_Visit(TUNORA_SONGSTATE *state, int32_t slot, uint64_t key)
{
    TUNORA_LAPCOUNT &lap = state->lap;
    TUNORA_LAPENTRY &first = state->tables.first[slot];
    if (!TUNORA_Laps_InLap(lap, first)) {
        first = TUNORA_LAPENTRY{lap.serial, key};
        return true;
    }
    if (first.key == key) return false;
    const uint64_t repeatkey = TUNORA_Laps_Mix(key, uint64_t(uint32_t(slot)) + 1) | 1;
    const int32_t repeats = state->tables.repeats;
    size_t i = TUNORA_Laps_Slot(repeatkey, repeats);
    TUNORA_LAPENTRY *table = state->tables.repeat;
    while (TUNORA_Laps_InLap(lap, table[i])) {
        if (table[i].key == repeatkey) return false;
        i = (i + 1) & size_t(repeats - 1);
    }
    table[i] = TUNORA_LAPENTRY{lap.serial, repeatkey};
    lap.repeatsused++;
    return true;
}

// The lap is over at this tick: the next lap begins with it, or the song
// ends before it.
bool TUNORA_Laps_Over(TUNORA_SONGSTATE *state, VOXLER_MIXBLOCK &block)
{
    TUNORA_LAPCOUNT &lap = state->lap;
    if (lap.lapsleft == 0) {
        block.ended = 1;
        block.endframe.store(block.rendered, std::memory_order_release);
        return false;
    }
    if (lap.lapsleft > 0) lap.lapsleft--;
    block.laps++;
    lap.lapserial = lap.serial + 1;
    lap.lapframe = block.rendered;
    lap.lapticks = 0;
    lap.repeatsused = 0;
    lap.fresh = 1;
    return true;
}

bool TUNORA_Laps_Arrive(TUNORA_SONG *song, TUNORA_SONGSTATE *state, VOXLER_MIXBLOCK &block)
{
    const TUNORA_LAPTABLES &tables = state->tables;
    const int32_t order = song->nextorder >= 0 ? song->nextorder : song->order;
    // An order past the list is where a song without a way back ends.
    if (order < 0 || order >= tables.orders) {
        if (!TUNORA_Laps_Over(state, block)) return false;
        return true;
    }
    // Each order has a slot for each row of its pattern and one after them
    // for every row past its end (which plays empty and leaves the pattern:
    // the row itself goes into the key).
    const int32_t rows = tables.rowbase[order + 1] - tables.rowbase[order] - 1;
    if (rows <= 0) return true;  // a pattern of no rows is left at once
    // as the sequencer enters it
    const int32_t planned = song->nextrow >= 0 ? song->nextrow : song->row;
    const int32_t row = TUNORA_XM_EnteredRow(song, planned, rows);
    const int32_t slot = tables.rowbase[order] + std::min(row, rows);
    uint64_t key = TUNORA_Laps_Key(song, tables.loopmask[slot]);
    if (row >= rows) key = TUNORA_Laps_Mix(key, uint32_t(row));
    state->lap.serial++;
    if (state->lap.fresh) {
        state->lap.fresh = 0;
        TUNORA_Laps_Visit(state, slot, key);
        return true;
    }
    if (TUNORA_Laps_Visit(state, slot, key) &&
        state->lap.repeatsused < TUNORA_Laps_RepeatsMax(tables))
        return true;
    // A return (or a lap too long for the table): the lap ends here.
    if (!TUNORA_Laps_Over(state, block)) return false;
    state->lap.serial = state->lap.lapserial;
    state->lap.fresh = 0;
    TUNORA_Laps_Visit(state, slot, key);
    return true;
}

// Tables for orders order positions of slots rows in all; kept when they
// have that size already (*kept says which). The repeat table is sized on
// its own.
bool TUNORA_Laps_Size(TUNORA_LAPTABLES *tables, int32_t orders, int32_t slots, bool *kept)
{
    *kept = tables->first && tables->slots == slots && tables->orders == orders;
    if (*kept) return true;
    TUNORA_Laps_Free(tables);
    tables->rowbase = static_cast<int32_t *>(calloc(size_t(orders) + 1, sizeof(int32_t)));
    tables->loopmask = static_cast<uint32_t *>(calloc(size_t(slots) + 1, sizeof(uint32_t)));
    tables->first =
        static_cast<TUNORA_LAPENTRY *>(calloc(size_t(slots) + 1, sizeof(TUNORA_LAPENTRY)));
    if (!tables->rowbase || !tables->loopmask || !tables->first) {
        TUNORA_Laps_Free(tables);
        return false;
    }
    tables->orders = orders;
    tables->slots = slots;
    return true;
}

bool TUNORA_Laps_SizeRepeats(TUNORA_LAPTABLES *tables, int32_t repeats, bool *kept)
{
    *kept = tables->repeat && tables->repeats == repeats;
    if (*kept) return true;
    free(tables->repeat);
    tables->repeat =
        static_cast<TUNORA_LAPENTRY *>(calloc(size_t(repeats), sizeof(TUNORA_LAPENTRY)));
    tables->repeats = tables->repeat ? repeats : 0;
    return tables->repeat != nullptr;
}

}  // namespace

bool TUNORA_Laps_Create(TUNORA_SONG *song, TUNORA_LAPTABLES *tables)
{
    const int32_t orders = std::clamp<int32_t>(song->songlength, 1, 256);
    int32_t rowbase[257];
    rowbase[0] = 0;
    for (int32_t o = 0; o < orders; o++)
        rowbase[o + 1] = rowbase[o] + std::max<int32_t>(TUNORA_XM_RowsAt(song, o), 0) + 1;
    const int32_t slots = rowbase[orders];
    bool keptfirst = false;
    if (!TUNORA_Laps_Size(tables, orders, slots, &keptfirst)) return false;
    memcpy(tables->rowbase, rowbase, (size_t(orders) + 1) * sizeof(int32_t));
    // (the slot past the end: no loop command, mask 0)
    for (int32_t o = 0; o < orders; o++)
        TUNORA_Laps_LoopMasks(song, o, tables->loopmask + rowbase[o], rowbase[o + 1] - rowbase[o] - 1);
    // A row carries a channel's mask bit from its loop back (E6y, y > 0) up:
    // a song with a pattern loop has a mask that is not 0, and only such a
    // song can arrive at a row again with another key in the same lap.
    const bool loops = std::any_of(tables->loopmask, tables->loopmask + slots,
                                   [](uint32_t mask) { return mask != 0; });
    bool keptrepeat = false;
    if (!TUNORA_Laps_SizeRepeats(tables, loops ? TUNORA_LAPREPEATS : TUNORA_LAPREPEATSFEW,
                                 &keptrepeat)) {
        TUNORA_Laps_Free(tables);
        return false;
    }
    // Entries of an earlier playback would count as arrivals of this one;
    // fresh tables come zeroed, and their pages untouched until an arrival
    // lands there (the repeat table is 256 kB for a song with loops).
    if (keptfirst) memset(tables->first, 0, (size_t(slots) + 1) * sizeof(TUNORA_LAPENTRY));
    if (keptrepeat) memset(tables->repeat, 0, size_t(tables->repeats) * sizeof(TUNORA_LAPENTRY));
    return true;
}

void TUNORA_Laps_Free(TUNORA_LAPTABLES *tables)
{
    free(tables->rowbase);
    free(tables->loopmask);
    free(tables->first);
    free(tables->repeat);
    *tables = TUNORA_LAPTABLES{};
}

bool TUNORA_Laps_Copy(TUNORA_LAPTABLES *to, const TUNORA_LAPTABLES *from)
{
    if (!from->first) {
        TUNORA_Laps_Free(to);
        return true;
    }
    bool kept = false;
    if (!TUNORA_Laps_Size(to, from->orders, from->slots, &kept) ||
        !TUNORA_Laps_SizeRepeats(to, from->repeats, &kept)) {
        TUNORA_Laps_Free(to);
        return false;
    }
    memcpy(to->rowbase, from->rowbase, (size_t(from->orders) + 1) * sizeof(int32_t));
    memcpy(to->loopmask, from->loopmask, (size_t(from->slots) + 1) * sizeof(uint32_t));
    memcpy(to->first, from->first, (size_t(from->slots) + 1) * sizeof(TUNORA_LAPENTRY));
    memcpy(to->repeat, from->repeat, size_t(from->repeats) * sizeof(TUNORA_LAPENTRY));
    return true;
}

void TUNORA_Laps_Restart(TUNORA_LAPCOUNT *lap, int32_t repeat)
{
    *lap = TUNORA_LAPCOUNT{};
    lap->lapsleft = repeat;
    lap->lapserial = 1;
    lap->fresh = 1;
}

bool TUNORA_Laps_Tick(TUNORA_SONG *song)
{
    TUNORA_SONGSTATE *state = song->state;
    if (!state || !state->tables.first) return true;
    VOXLER_ENGINE *e = TUNORA_EngineOf(song);
    VOXLER_MIXBLOCK &block = e->block;
    if (block.ended) return false;
    // The ceilings: a lap that has not come back within four hours, or
    // within TUNORA_LAPTICKS ticks, ends at the first tick past them, so
    // every render and scan ends (regression case
    // PlayerEndsASongWhoseRowsLastForYears) and no walk of a lap costs more
    // than that many ticks.
    const uint64_t ceiling = TUNORA_LAPSECONDS * uint64_t(std::max(e->settings.mixrate, 1));
    if ((block.rendered - state->lap.lapframe >= ceiling ||
         state->lap.lapticks >= TUNORA_LAPTICKS) &&
        !TUNORA_Laps_Over(state, block))
        return false;
    state->lap.lapticks++;
    if (song->tick != 0) return true;
    return TUNORA_Laps_Arrive(song, state, block);
}
