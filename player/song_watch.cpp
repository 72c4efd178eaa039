// song_watch.cpp - the tick hook wrapper that finds a song's end. Runs inside
// the library's tick, on the rendering thread: no allocation, no lock, no I/O.
#include "song_watch.h"

#include "mirelo_internal.h"  // TUNORA_Channel: the pattern-loop state of each channel

#include <algorithm>

namespace mirelo_player {
namespace {

// The hook gets only the song; the watch of the one song that plays is here.
SongWatch *ActiveWatch = nullptr;

uint64_t Mix(uint64_t h, uint64_t v)
{
    h ^= v;
    h *= 0x100000001b3ull;
    return h;
}

// Position exactly (order 8 bits, row 16 bits) and the loop state of every
// channel hashed into the low 40 bits; bit 0 set so no key is 0. The loop
// state is each channel's count of repetitions still to play: the loop start
// row stays set after a loop is done and changes nothing by itself, so a
// song that comes back to its start after a loop must not look new for it.
// In tracker mode the row a loop left for the next pattern is state too.
uint64_t ArrivalKey(const TUNORA_SONG *song, int32_t order, int32_t row)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const int channels = std::clamp<int>(song->channelcount, 0, TUNORA_CHANNELS);
    for (int i = 0; i < channels; i++) h = Mix(h, uint32_t(TUNORA_Channel[i].loopcount));
    h = Mix(h, uint32_t(song->loopnextrow));
    h ^= h >> 29;
    return uint64_t(order & 0xff) << 56 | uint64_t(row & 0xffff) << 40 |
           (h & 0xffffffffffull) | 1;
}

size_t Slot(uint64_t key)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return size_t(key) & (SongWatch::kTableSize - 1);
}

// False when the key was there already.
bool Insert(SongWatch &w, uint64_t key)
{
    size_t i = Slot(key);
    while (w.table[i] != 0) {
        if (w.table[i] == key) return false;
        i = (i + 1) & (SongWatch::kTableSize - 1);
    }
    w.table[i] = key;
    w.used++;
    return true;
}

void ClearLap(SongWatch &w)
{
    std::fill(w.table.begin(), w.table.end(), 0);
    w.used = 0;
}

void End(SongWatch &w, const TUNORA_SONG *song)
{
    w.ended = true;
    w.endframe = w.frames;
    w.endms.store(song->elapsedms, std::memory_order_release);
}

// A lap is over: play the next one, or end.
bool LapOver(SongWatch &w, const TUNORA_SONG *song)
{
    if (w.lapsleft <= 0) {
        End(w, song);
        return false;
    }
    w.lapsleft--;
    w.recording = false;
    w.lapframe = w.frames;
    ClearLap(w);
    return true;
}

void Record(SongWatch &w, int32_t order, uint64_t key)
{
    if (w.lapkeys.size() < SongWatch::kMaxArrivals) {
        if (w.orderfirst[size_t(order)] < 0) {
            w.orderfirst[size_t(order)] = int32_t(w.lapkeys.size());
            w.orderframe[size_t(order)] = w.frames;
        }
        w.lapkeys.push_back(key);  // capacity reserved: no allocation here
    }
}

void Arrive(SongWatch &w, const TUNORA_SONG *song, int32_t order, int32_t row)
{
    // An order past the list is where a song without a way back ends.
    if (order < 0 || order >= song->songlength || order > 255) {
        if (!LapOver(w, song)) return;
        w.fresh = true;
        return;
    }
    const uint64_t key = ArrivalKey(song, order, row);
    if (w.fresh) {
        w.fresh = false;
        Insert(w, key);
    } else if (!Insert(w, key)) {
        if (!LapOver(w, song)) return;
        Insert(w, key);
    } else if (w.used >= SongWatch::kMaxArrivals) {
        // A lap this long has no return the watch could find; stop here.
        End(w, song);
        return;
    }
    if (w.recording) Record(w, order, key);
    w.rowstarted = true;
    w.order = order;
    w.row = row;
    w.rowframe = w.frames;
    const uint32_t n = w.clockcount.load(std::memory_order_relaxed);
    const uint64_t exact = w.frames * 1000 / uint64_t(w.rate);
    w.clock[n % SongWatch::kClockSize].store(
        uint64_t(uint32_t(song->elapsedms)) << 32 | (exact & 0xffffffffull),
        std::memory_order_relaxed);
    w.clockcount.store(n + 1, std::memory_order_release);
}

void WatchTick(TUNORA_SONG *song)
{
    SongWatch &w = *ActiveWatch;
    w.rowstarted = false;
    // Tick 0 runs a row: the one nextorder/nextrow name, else the current
    // one. Taken before the row runs, since a pattern loop moves row back.
    if (!w.ended && song->tick == 0) {
        const int32_t order = song->nextorder >= 0 ? song->nextorder : song->order;
        const int32_t row = song->nextrow >= 0 ? song->nextrow : song->row;
        Arrive(w, song, order, row);
    }
    if (w.inner) w.inner(song);
    if (w.rowstarted) {
        w.tempo = song->tempo;
        w.bpm = song->bpm;
    }
    // The block filler reads samplespertick after the tick: that is its length.
    w.frames += uint64_t(song->samplespertick > 0 ? song->samplespertick : 1);
    // The hang guard: a lap that has not come back within the ceiling ends
    // the song, so every render and dry run ends (regression case
    // PlayerEndsASongWhoseRowsLastForYears).
    if (!w.ended && w.frames - w.lapframe >= SongWatch::kMaxLapSeconds * uint64_t(w.rate))
        End(w, song);
}

}  // namespace

void WatchInstall(SongWatch &w, TUNORA_SONG *song)
{
    if (w.table.size() != SongWatch::kTableSize) w.table.assign(SongWatch::kTableSize, 0);
    if (w.lapkeys.capacity() < SongWatch::kMaxArrivals) w.lapkeys.reserve(SongWatch::kMaxArrivals);
    w.inner = song->ontick;
    song->ontick = WatchTick;
    ActiveWatch = &w;
}

void WatchUninstall(SongWatch &w, TUNORA_SONG *song)
{
    if (song->ontick == WatchTick) song->ontick = w.inner;
    if (ActiveWatch == &w) ActiveWatch = nullptr;
}

void WatchRestart(SongWatch &w, int32_t laps)
{
    ClearLap(w);
    w.lapsleft = laps;
    w.frames = 0;
    w.lapframe = 0;
    w.fresh = true;
    w.ended = false;
    w.endframe = 0;
    w.rowstarted = false;
    w.endms.store(-1, std::memory_order_relaxed);
    w.clockcount.store(0, std::memory_order_relaxed);
    if (w.recording) {
        w.lapkeys.clear();
        w.orderfirst.fill(-1);
        w.orderframe.fill(0);
    }
}

void WatchSeedBefore(SongWatch &w, int32_t order)
{
    size_t count = w.lapkeys.size();
    if (order >= 0 && order < 256 && w.orderfirst[size_t(order)] >= 0)
        count = size_t(w.orderfirst[size_t(order)]);
    for (size_t i = 0; i < count; i++) Insert(w, w.lapkeys[i]);
}

uint64_t WatchHeardMs(const SongWatch &w, uint32_t elapsedms)
{
    const uint32_t n = w.clockcount.load(std::memory_order_acquire);
    const uint32_t oldest = n > SongWatch::kClockSize ? n - uint32_t(SongWatch::kClockSize) : 0;
    // The newest row that began at or before the heard block; the few
    // milliseconds into the row are the library's own.
    for (uint32_t i = n; i > oldest; i--) {
        const uint64_t e = w.clock[(i - 1) % SongWatch::kClockSize].load(std::memory_order_relaxed);
        const uint32_t rowms = uint32_t(e >> 32);
        if (rowms <= elapsedms) return (e & 0xffffffffull) + (elapsedms - rowms);
    }
    return elapsedms;
}

}  // namespace mirelo_player
