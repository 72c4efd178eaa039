// tunora_seek.cpp - the song's walks without output: its length (one lap from
// the top), seek points taken on the way, its rows as they play (the row
// walk), seeking to any frame and the speed a start inside the order list
// begins with. Every walk runs the filler's own tick and piece loop on the
// block grid of a render, so what follows a seek is bit for bit what a render
// from the top gives. Called by song control's public calls; saves and puts
// back everything a walk changes.
#include "mirelo_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The replay state at the start of one block of the first lap.
struct TUNORA_SEEKPOINT {
    uint64_t block;           // blocks from the top
    TUNORA_REPLAYSAVE replay; // without lap tables: the index holds those
};

struct TUNORA_SEEKINDEX {
    VOXLER_ENGINESETTINGS settings;  // the rate and grid the points belong to
    uint32_t mutes;                  // the mutes they were taken with
    int32_t mode;                    // the song's playback mode then (TUNORA_SetMode)
    int8_t *finetunes;               // the finetunes the walk started with, one per sample
    uint64_t lapframes;              // frames of the first lap
    bool capped;                     // it was cut at 4 hours
    int32_t count;                   // points in use
    int32_t interval;                // blocks between two points
    TUNORA_SEEKPOINT points[1024];   // count used, every interval blocks from block 0
    TUNORA_LAPTABLES tables;         // the arrivals at the lap's end, with their serials
};

namespace {

// One point a second at first; a longer song thins them to fit.
constexpr int32_t TUNORA_SEEKINTERVAL = 50;
constexpr int32_t TUNORA_SEEKPOINTS = 1024;

int32_t TUNORA_Seek_Samples(const TUNORA_SONG *song)
{
    int32_t count = 0;
    for (int i = 0; song->instrument && i < song->instrumentcount; i++)
        count += std::clamp(song->instrument[i].samplecount, 0, TUNORA_SAMPLESLOTS);
    return count;
}

// Visits every sample the song owns, in one order.
template <typename F>
void TUNORA_Seek_EachSample(TUNORA_SONG *song, F f)
{
    int32_t k = 0;
    for (int i = 0; song->instrument && i < song->instrumentcount; i++) {
        TUNORA_INSTRUMENT &ins = song->instrument[i];
        for (int j = 0; j < std::clamp(ins.samplecount, 0, TUNORA_SAMPLESLOTS); j++, k++)
            if (ins.sample[j]) f(*ins.sample[j], k);
    }
}

// The fields a tick or a piece changes; the tree, header values and hooks
// stay as they are.
void TUNORA_Seek_PutFields(TUNORA_SONG *to, const TUNORA_SONG &from)
{
    to->samplesleft = from.samplesleft;
    to->samplespertick = from.samplespertick;
    to->globalvol = from.globalvol;
    to->globalvolslide = from.globalvolslide;
    to->tick = from.tick;
    to->tempo = from.tempo;
    to->bpm = from.bpm;
    to->row = from.row;
    to->order = from.order;
    to->rowdelay = from.rowdelay;
    to->nextrow = from.nextrow;
    to->nextorder = from.nextorder;
    to->elapsedms = from.elapsedms;
    to->syncmarker = from.syncmarker;
    to->cellrow = from.cellrow;
    to->delayrepeats = from.delayrepeats;
    to->loopnextrow = from.loopnextrow;
}

void TUNORA_Seek_FreePoints(TUNORA_SEEKINDEX *index, int32_t from)
{
    for (int32_t i = from; i < index->count; i++) TUNORA_Replay_Free(&index->points[i].replay);
    index->count = std::min(index->count, from);
}

// Keeps every other point when the index is full; the survivors keep the
// interval's grid from block 0.
void TUNORA_Seek_Thin(TUNORA_SEEKINDEX *index)
{
    int32_t kept = 0;
    for (int32_t i = 0; i < index->count; i++) {
        if (i % 2 != 0) {
            TUNORA_Replay_Free(&index->points[i].replay);
            continue;
        }
        index->points[kept++] = index->points[i];
    }
    index->count = kept;
    index->interval *= 2;
}

bool TUNORA_Seek_AddPoint(TUNORA_SONG *song, TUNORA_SEEKINDEX *index, uint64_t block)
{
    if (block % uint64_t(index->interval) != 0) return true;
    if (index->count == TUNORA_SEEKPOINTS) {
        TUNORA_Seek_Thin(index);
        if (block % uint64_t(index->interval) != 0) return true;
    }
    TUNORA_SEEKPOINT &point = index->points[index->count];
    point.block = block;
    if (!TUNORA_Replay_Save(song, &point.replay, false)) return false;
    index->count++;
    return true;
}

// The song as a start from the top leaves it, lap bookkeeping for one lap;
// the song that plays from the finetunes its playback started with.
bool TUNORA_Seek_FromTop(TUNORA_SONG *song, int32_t repeat)
{
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state || !TUNORA_Laps_Create(song, &state->tables)) return false;
    if (song == TUNORA_PlayingSong && state->startfinetunes) {
        const int8_t *start = state->startfinetunes;
        TUNORA_Seek_EachSample(song, [&](TUNORA_SAMPLE &s, int32_t k) { s.finetune = start[k]; });
    }
    TUNORA_Laps_Restart(&state->lap, repeat);
    state->mutesheard = 0;
    TUNORA_ResetCounters();
    VOXLER_ResetChannels();
    TUNORA_ResetPlayback(song, 0, false);
    return true;
}

// The finetunes of every sample, in a new array (null: no memory).
int8_t *TUNORA_Seek_Finetunes(TUNORA_SONG *song)
{
    int8_t *finetunes = static_cast<int8_t *>(malloc(size_t(TUNORA_Seek_Samples(song)) + 1));
    if (finetunes)
        TUNORA_Seek_EachSample(song,
                               [&](TUNORA_SAMPLE &s, int32_t k) { finetunes[k] = s.finetune; });
    return finetunes;
}

}  // namespace

bool TUNORA_Seek_NoteStart(TUNORA_SONG *song)
{
    TUNORA_SONGSTATE *state = song->state;
    free(state->startfinetunes);
    state->startfinetunes = TUNORA_Seek_Finetunes(song);
    return state->startfinetunes != nullptr;
}

bool TUNORA_Replay_Save(TUNORA_SONG *song, TUNORA_REPLAYSAVE *save, bool tables)
{
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state) return false;
    save->song = *song;
    memcpy(save->music, TUNORA_Channel, sizeof save->music);
    memcpy(save->voices, VOXLER_Channel, sizeof save->voices);
    save->finetunes = TUNORA_Seek_Finetunes(song);
    if (!save->finetunes) return false;
    save->lap = state->lap;
    save->tables = TUNORA_LAPTABLES{};
    if (tables && !TUNORA_Laps_Copy(&save->tables, &state->tables)) {
        TUNORA_Replay_Free(save);
        return false;
    }
    save->mutesheard = state->mutesheard;
    save->rendered = VOXLER_MixBlock.rendered;
    save->laps = VOXLER_MixBlock.laps;
    save->ended = VOXLER_MixBlock.ended;
    return true;
}

void TUNORA_Replay_Load(TUNORA_SONG *song, const TUNORA_REPLAYSAVE *save)
{
    TUNORA_SONGSTATE *state = song->state;
    TUNORA_Seek_PutFields(song, save->song);
    memcpy(TUNORA_Channel, save->music, sizeof save->music);
    memcpy(VOXLER_Channel, save->voices, sizeof save->voices);
    if (save->finetunes)
        TUNORA_Seek_EachSample(
            song, [&](TUNORA_SAMPLE &s, int32_t k) { s.finetune = save->finetunes[k]; });
    if (state) {
        state->lap = save->lap;
        state->mutesheard = save->mutesheard;
        // Copying into tables of the same size allocates nothing.
        if (save->tables.first) TUNORA_Laps_Copy(&state->tables, &save->tables);
    }
    VOXLER_MixBlock.rendered = save->rendered;
    VOXLER_MixBlock.laps = save->laps;
    VOXLER_MixBlock.ended = save->ended;
    VOXLER_MixBlock.endframe.store(save->ended ? save->rendered : UINT64_MAX,
                                   std::memory_order_relaxed);
}

void TUNORA_Replay_Free(TUNORA_REPLAYSAVE *save)
{
    free(save->finetunes);
    save->finetunes = nullptr;
    TUNORA_Laps_Free(&save->tables);
}

void TUNORA_Seek_FreeIndex(TUNORA_SONGSTATE *state)
{
    if (!state->index) return;
    TUNORA_Seek_FreePoints(state->index, 0);
    TUNORA_Laps_Free(&state->index->tables);
    free(state->index->finetunes);
    free(state->index);
    state->index = nullptr;
}

// Audio a walk of repeat laps after the first may last, at the engine's
// rate: where it ends for a tick hook that keeps no laps (the XM player's
// laps end at 4 hours each).
static uint64_t TUNORA_Seek_Ceiling(int32_t repeat)
{
    const uint64_t lap = TUNORA_LAPSECONDS * uint64_t(std::max(VOXLER_MixRate, 1));
    const uint64_t laps = uint64_t(std::max(repeat, 0)) + 1;
    return laps > UINT64_MAX / lap ? UINT64_MAX : lap * laps;
}

// The index's view of the walk that fills it: what its points belong to.
static bool TUNORA_Seek_OpenIndex(TUNORA_SONG *song, TUNORA_SEEKINDEX *index)
{
    index->finetunes = TUNORA_Seek_Finetunes(song);
    if (!index->finetunes) return false;
    index->settings = VOXLER_GetSettings();
    index->mutes = std::atomic_ref<uint32_t>(song->state->mutes).load(std::memory_order_relaxed);
    index->mode = song->mode;
    index->interval = TUNORA_SEEKINTERVAL;
    return true;
}

static bool TUNORA_Seek_CloseIndex(TUNORA_SONG *song, TUNORA_SEEKINDEX *index, uint64_t ceiling)
{
    index->lapframes = VOXLER_MixBlock.ended
                           ? VOXLER_MixBlock.endframe.load(std::memory_order_relaxed)
                           : VOXLER_MixBlock.rendered;
    index->capped = index->lapframes >= ceiling;
    return TUNORA_Laps_Copy(&index->tables, &song->state->tables);
}

// The one walk of the song without output, behind its length, its seek
// points and its rows: from the top, block by block as a render, until the
// song ends after repeat laps more than the first, the ceiling comes or a
// row walk is told to stop. With an index (one lap only), a seek point every
// interval blocks.
static bool TUNORA_Seek_Walk(TUNORA_SONG *song, int32_t repeat, TUNORA_SEEKINDEX *index)
{
    if (!TUNORA_Seek_FromTop(song, repeat)) return false;
    if (index && !TUNORA_Seek_OpenIndex(song, index)) return false;
    const TUNORA_ROWWATCH *rows = song->state->rows;
    const uint64_t ceiling = TUNORA_Seek_Ceiling(repeat);
    for (uint64_t block = 0; !VOXLER_MixBlock.ended && VOXLER_MixBlock.rendered < ceiling &&
                             !(rows && rows->stopped);
         block++) {
        if (index && !TUNORA_Seek_AddPoint(song, index, block)) return false;
        VOXLER_Software_Walk(song);
    }
    return !index || TUNORA_Seek_CloseIndex(song, index, ceiling);
}

bool TUNORA_Seek_Scan(TUNORA_SONG *song, TUNORA_LENGTH *length)
{
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state) return false;
    TUNORA_Seek_FreeIndex(state);
    state->index = static_cast<TUNORA_SEEKINDEX *>(calloc(1, sizeof(TUNORA_SEEKINDEX)));
    TUNORA_SEEKINDEX *index = state->index;
    // Half an index would place seeks wrongly: none at all.
    if (!index || !TUNORA_Seek_Walk(song, 0, index)) {
        TUNORA_Seek_FreeIndex(state);
        return false;
    }
    length->frames = index->lapframes;
    length->ms = index->lapframes * 1000 / uint64_t(VOXLER_MixRate);
    length->capped = index->capped;
    return true;
}

void TUNORA_Seek_Row(TUNORA_SONG *song)
{
    TUNORA_ROWWATCH *watch = song->state->rows;
    if (watch->stopped) return;
    TUNORA_ROWEVENT row{};
    row.order = song->order;
    row.row = song->cellrow;  // a pattern loop on this row has moved row already
    // The values in use: a row of tempo 0 lasts one tick, a BPM below 1 plays as 1.
    row.tempo = std::max<int32_t>(song->tempo, 1);
    row.bpm = std::max<int32_t>(song->bpm, 1);
    // The filler counts a tick's frames as it plays them: the tick starts here.
    row.frame = VOXLER_MixBlock.rendered;
    row.lap = VOXLER_MixBlock.laps;
    watch->stopped = !watch->callback(&row, watch->user);
}

// Seek points fit when they were taken at the engine's settings of now, with
// the mutes and the mode of now, from the finetunes this playback began with.
static bool TUNORA_Seek_Fits(TUNORA_SONG *song)
{
    const TUNORA_SONGSTATE *state = song->state;
    const TUNORA_SEEKINDEX *index = state->index;
    if (!index || index->count == 0) return false;
    const uint32_t mutes =
        std::atomic_ref<uint32_t>(const_cast<uint32_t &>(state->mutes))
            .load(std::memory_order_relaxed);
    const VOXLER_ENGINESETTINGS now = VOXLER_GetSettings();
    if (index->mutes != mutes || index->mode != song->mode ||
        index->settings.mixrate != now.mixrate ||
        index->settings.blocksize != now.blocksize)
        return false;
    // E5y of an earlier playback may have left other finetunes to start from.
    return state->startfinetunes &&
           memcmp(index->finetunes, state->startfinetunes, size_t(TUNORA_Seek_Samples(song))) == 0;
}

TUNORA_RESULT TUNORA_Seek_Place(TUNORA_SONG *song, uint64_t frame, int32_t *offset)
{
    TUNORA_SONGSTATE *state = song->state;
    const TUNORA_SEEKINDEX *index = state->index;
    // One lap and no more: its length is known, and a frame past it is not
    // in the song.
    if (state->repeat == 0 && frame >= index->lapframes) return TUNORA_ERROR_ARGUMENT;
    const uint64_t target = frame / uint64_t(VOXLER_BlockSize);
    int32_t k = index->count - 1;
    while (k > 0 && index->points[k].block > target) k--;
    const TUNORA_SEEKPOINT &point = index->points[k];
    TUNORA_Replay_Load(song, &point.replay);
    if (!TUNORA_Laps_Copy(&state->tables, &index->tables)) return TUNORA_ERROR_MEMORY;
    // Inside the first lap every lap is still to come.
    state->lap.lapsleft = state->repeat;
    for (uint64_t block = point.block; block < target; block++) {
        VOXLER_Software_Walk(song);
        if (VOXLER_MixBlock.ended) return TUNORA_ERROR_ARGUMENT;
    }
    *offset = int32_t(frame % uint64_t(VOXLER_BlockSize));
    // The song may end inside the target's block, before the target: a look
    // one block ahead, put back after. Arrivals it made count as not made
    // (their serials are past the state put back).
    TUNORA_REPLAYSAVE probe{};
    if (!TUNORA_Replay_Save(song, &probe, false)) return TUNORA_ERROR_MEMORY;
    const int32_t played = VOXLER_Software_Walk(song);
    TUNORA_Replay_Load(song, &probe);
    TUNORA_Replay_Free(&probe);
    return played > *offset ? TUNORA_OK : TUNORA_ERROR_ARGUMENT;
}

bool TUNORA_Seek_PrepareOrder(TUNORA_SONG *song, int32_t order, int32_t *tempo, int32_t *bpm)
{
    TUNORA_SONGSTATE *state = song->state;
    TUNORA_REPLAYSAVE save{};
    if (!TUNORA_Replay_Save(song, &save, false)) return false;
    TUNORA_ResetPlayback(song, 0, false);
    // The first lap only: an order it never reaches starts at the header's
    // speed, with every arrival of that lap counted as played.
    const int32_t lapsleft = state->lap.lapsleft;
    state->lap.lapsleft = 0;
    // Ticks alone: the order a row plays, its speed and the lap's arrivals
    // do not depend on the voices.
    // Bounded as a lap is, for a tick hook that keeps no laps.
    const uint64_t ceiling = TUNORA_Seek_Ceiling(0);
    while (!VOXLER_MixBlock.ended && song->ontick && VOXLER_MixBlock.rendered < ceiling) {
        const int32_t next = song->nextorder >= 0 ? song->nextorder : song->order;
        if (song->tick == 0 && next == order) {
            *tempo = song->tempo;
            *bpm = song->bpm;
            break;
        }
        song->ontick(song);
        VOXLER_MixBlock.rendered += uint64_t(std::max<int32_t>(song->samplespertick, 1));
    }
    const TUNORA_LAPCOUNT lap = state->lap;
    TUNORA_Replay_Load(song, &save);
    TUNORA_Replay_Free(&save);
    state->lap = lap;
    state->lap.lapsleft = lapsleft;
    state->lap.fresh = 0;
    return true;
}

// Everything a walk (a length scan, a row walk, a seek) changes, put aside
// and put back; the refill thread, when one runs, waits meanwhile, and the
// queries answer false: the walk moves the playback's frames, laps and end,
// which they read.
struct TUNORA_SEEKGUARD {
    TUNORA_REPLAYSAVE replay{};
    VOXLER_ENGINESETTINGS settings{};
    TUNORA_SONG *heard = nullptr;  // the song the queries answered for, or null
    bool held = false;
    bool saved = false;
};

static bool TUNORA_Seek_Guard(TUNORA_SONG *song, TUNORA_SEEKGUARD *guard)
{
    guard->held = VOXLER_Software_hThread != nullptr;
    if (guard->held) VOXLER_Software_Hold();
    guard->heard = VOXLER_MixBlock.heard.load(std::memory_order_relaxed);
    if (guard->heard) VOXLER_Software_Unpublish();
    guard->settings = VOXLER_GetSettings();
    guard->saved = TUNORA_Replay_Save(song, &guard->replay, true);
    return guard->saved;
}

static void TUNORA_Seek_Unguard(TUNORA_SONG *song, TUNORA_SEEKGUARD *guard, bool putback)
{
    if (guard->saved && putback) {
        VOXLER_PutSettings(guard->settings);
        TUNORA_Replay_Load(song, &guard->replay);
    }
    TUNORA_Replay_Free(&guard->replay);
    // A seek that moved the song has published it where it went.
    if (guard->heard && !VOXLER_MixBlock.heard.load(std::memory_order_relaxed))
        VOXLER_Software_Publish(guard->heard);
    if (guard->held) VOXLER_Software_Release();
}

// What a length scan and a row walk share: the rate checked, the replay and
// the engine's settings put aside, walk run at the rate's settings, all put
// back. walk is false when it lacked memory.
template <typename Walk>
static bool TUNORA_Seek_Aside(TUNORA_SONG *song, int32_t mixrate, Walk walk)
{
    VOXLER_ENGINESETTINGS settings{};
    // A negative rate is refused, not taken for the engine's.
    const int32_t rate = mixrate != 0 ? mixrate : VOXLER_MixRate;
    if (!VOXLER_SettingsFor(rate, &settings)) {
        VOXLER_MixBlock.lastresult = mixrate != 0 ? TUNORA_ERROR_ARGUMENT : TUNORA_ERROR_STATE;
        return false;
    }
    TUNORA_SEEKGUARD guard;
    bool done = TUNORA_Seek_Guard(song, &guard);
    if (done) {
        VOXLER_PutSettings(settings);
        done = walk();
    }
    TUNORA_Seek_Unguard(song, &guard, true);
    VOXLER_MixBlock.lastresult = done ? TUNORA_OK : TUNORA_ERROR_MEMORY;
    return done;
}

bool TUNORA_GetLength(TUNORA_SONG *song, int32_t mixrate, TUNORA_LENGTH *length)
{
    if (!song || song->magic == TUNORA_SONG_FREED || !length) {
        VOXLER_MixBlock.lastresult = TUNORA_ERROR_ARGUMENT;
        return false;
    }
    *length = TUNORA_LENGTH{};
    return TUNORA_Seek_Aside(song, mixrate, [&] { return TUNORA_Seek_Scan(song, length); });
}

bool TUNORA_WalkRows(TUNORA_SONG *song, int32_t mixrate, TUNORA_ROWCALLBACK callback, void *user)
{
    if (!song || song->magic == TUNORA_SONG_FREED || !callback) {
        VOXLER_MixBlock.lastresult = TUNORA_ERROR_ARGUMENT;
        return false;
    }
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state) {
        VOXLER_MixBlock.lastresult = TUNORA_ERROR_MEMORY;
        return false;
    }
    // A callback that walks its own song again would end the outer walk's watch.
    if (state->rows) {
        VOXLER_MixBlock.lastresult = TUNORA_ERROR_STATE;
        return false;
    }
    TUNORA_ROWWATCH watch{callback, user, false};
    return TUNORA_Seek_Aside(song, mixrate, [&] {
        state->rows = &watch;
        // Forever is one lap here: a walk has to end.
        const bool walked = TUNORA_Seek_Walk(song, std::max(state->repeat, 0), nullptr);
        state->rows = nullptr;
        return walked;
    });
}

// The block holding the target, rendered as a render from the top renders
// it; the frames before the target are skipped (offline) or not played (the
// device starts inside the buffer, the rest rendered as a start renders it).
// False when the device's refill thread cannot be started again.
static bool TUNORA_Seek_Resume(TUNORA_SONG *song, uint64_t frame, int32_t offset)
{
    VOXLER_Software_Unpublish();
    VOXLER_Software_StopThread();
    VOXLER_Software_FillBlock.store(0, std::memory_order_relaxed);
    // The ring keeps its entries: a query meanwhile reads an older one, and
    // the fills write each before it is reported.
    VOXLER_Software_RealBlock.store(0, std::memory_order_relaxed);
    VOXLER_Software_Fill();
    VOXLER_MixBlock.heardframes.store(frame, std::memory_order_release);
    VOXLER_MixBlock.pullleft = VOXLER_MixBlock.blockframes - offset;
    if (VOXLER_MixBlock.device) {
        VOXLER_MixBlock.pullleft = 0;
        if (!VOXLER_Software_StartDevice(uint32_t(offset) * 4)) return false;
    }
    VOXLER_Software_Publish(song);
    return true;
}

bool TUNORA_Seek(TUNORA_SONG *song, uint64_t frame)
{
    if (!song || song->magic == TUNORA_SONG_FREED) {
        VOXLER_MixBlock.lastresult = TUNORA_ERROR_ARGUMENT;
        return false;
    }
    if (song != TUNORA_PlayingSong || !VOXLER_MixBlock.data) {
        VOXLER_MixBlock.lastresult = TUNORA_ERROR_STATE;
        return false;
    }
    TUNORA_SEEKGUARD guard;
    TUNORA_RESULT result = TUNORA_Seek_Guard(song, &guard) ? TUNORA_OK : TUNORA_ERROR_MEMORY;
    TUNORA_LENGTH length{};
    if (result == TUNORA_OK && !TUNORA_Seek_Fits(song) && !TUNORA_Seek_Scan(song, &length))
        result = TUNORA_ERROR_MEMORY;
    int32_t offset = 0;
    if (result == TUNORA_OK) result = TUNORA_Seek_Place(song, frame, &offset);
    // A device keeps playing what it had when the seek failed before this
    // point; one whose refill thread cannot start again stops.
    const bool stops = result == TUNORA_OK && !TUNORA_Seek_Resume(song, frame, offset);
    if (stops) result = TUNORA_ERROR_MEMORY;
    TUNORA_Seek_Unguard(song, &guard, result != TUNORA_OK);
    if (stops) TUNORA_StopSong(song);
    VOXLER_MixBlock.lastresult = result;
    return result == TUNORA_OK;
}

bool TUNORA_SeekMs(TUNORA_SONG *song, uint64_t ms)
{
    const uint64_t rate = uint64_t(std::max(VOXLER_MixRate, 0));
    // Held below 2^64 / rate: larger times are past any song's end anyway.
    const uint64_t limit = rate ? UINT64_MAX / rate : 0;
    return TUNORA_Seek(song, std::min(ms, limit) * rate / 1000);
}
