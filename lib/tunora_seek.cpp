// tunora_seek.cpp - the song's walks without output: its length (one lap from
// the top), its rows as they play (the row walk), seek points, seeking to
// any frame and the speed a start inside the order list begins with. Every
// walk runs the filler's own tick and piece loop on the block grid of a
// render, on an engine of its own, so what follows a seek is bit for bit
// what a render from the top gives and an engine that plays is never paused
// or put aside. The length and the rows depend on the ticks alone and walk
// without the voices; the seek points are taken with them, as far as the
// seeks so far have needed. Called by song control's public calls.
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
    int32_t mode;                    // the playback mode then (TUNORA_SetMode)
    int32_t ramp, attack;            // the ramps then (VOXLER_EngineSetRamp): voices' state
    bool measured;                   // the lap's length and tables below are known
    uint64_t lapframes;              // frames of the first lap
    bool capped;                     // it was cut at a ceiling (4 hours, TUNORA_LAPTICKS)
    int32_t count;                   // points in use
    int32_t interval;                // blocks between two points
    TUNORA_SEEKPOINT points[1024];   // count used, every interval blocks from block 0
    TUNORA_LAPTABLES tables;         // the arrivals at the lap's end, with their serials
    bool complete;                   // points taken to the lap's end
    uint64_t frontier;               // else: the block the points walk goes on from
    TUNORA_REPLAYSAVE resume;        // its state before that block, lap tables as then;
                                     // finetunes null before the first points walk
};

namespace {

// One point a second at first; a longer song thins them to fit.
constexpr int32_t TUNORA_SEEKINTERVAL = 50;
constexpr int32_t TUNORA_SEEKPOINTS = 1024;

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
    to->nextrowlooped = from.nextrowlooped;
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

bool TUNORA_Seek_AddPoint(VOXLER_ENGINE *w, TUNORA_SEEKINDEX *index, uint64_t block)
{
    if (block % uint64_t(index->interval) != 0) return true;
    if (index->count == TUNORA_SEEKPOINTS) {
        TUNORA_Seek_Thin(index);
        if (block % uint64_t(index->interval) != 0) return true;
    }
    TUNORA_SEEKPOINT &point = index->points[index->count];
    point.block = block;
    if (!TUNORA_Replay_Save(w, &point.replay, false)) return false;
    index->count++;
    return true;
}

// The engine's song as a start from the top leaves it, lap bookkeeping for
// repeat laps after the first; also after an earlier walk on the engine
// (its playback fields and finetunes as the song's own again).
bool TUNORA_Seek_FromTop(VOXLER_ENGINE *w, int32_t repeat)
{
    TUNORA_Seek_PutFields(&w->play, *w->source);
    TUNORA_Engine_Finetunes(w, w->source);
    if (!TUNORA_Laps_Create(&w->play, &w->state.tables)) return false;
    TUNORA_Laps_Restart(&w->state.lap, repeat);
    w->state.mutesheard = 0;
    TUNORA_ResetCounters(w);
    VOXLER_ResetChannels(w);
    TUNORA_ResetPlayback(w, 0, false);
    return true;
}

// Audio a walk of repeat laps after the first may last, at the engine's
// rate: where it ends for a tick hook that keeps no laps (the XM player's
// laps end at 4 hours each).
uint64_t TUNORA_Seek_Ceiling(const VOXLER_ENGINE *w, int32_t repeat)
{
    const uint64_t lap = TUNORA_LAPSECONDS * uint64_t(std::max(w->settings.mixrate, 1));
    const uint64_t laps = uint64_t(std::max(repeat, 0)) + 1;
    return laps > UINT64_MAX / lap ? UINT64_MAX : lap * laps;
}

// The index's view of the walk that fills it: what its points belong to.
void TUNORA_Seek_OpenIndex(const VOXLER_ENGINE *w, TUNORA_SEEKINDEX *index)
{
    index->settings = w->settings;
    index->mutes = w->state.mutes;
    index->mode = w->play.mode;
    index->ramp = w->sound.ramp;
    index->attack = w->sound.attack;
    index->interval = TUNORA_SEEKINTERVAL;
    index->complete = false;
    index->frontier = 0;
}

bool TUNORA_Seek_CloseIndex(VOXLER_ENGINE *w, TUNORA_SEEKINDEX *index, uint64_t ceiling)
{
    index->lapframes = w->block.ended ? w->block.endframe.load(std::memory_order_relaxed)
                                      : w->block.rendered;
    index->capped = index->lapframes >= ceiling || w->state.lap.lapticks >= TUNORA_LAPTICKS;
    index->measured = TUNORA_Laps_Copy(&index->tables, &w->state.tables);
    return index->measured;
}

// The walk of a song without output behind its length and its rows, on the
// ticks alone: from the top, block by block as a render, until the song
// ends after repeat laps more than the first, the ceiling comes or a row
// walk is told to stop. With an index (one lap only), its length and lap
// tables; the points come later (TUNORA_Seek_TakePoints).
bool TUNORA_Seek_Walk(VOXLER_ENGINE *w, int32_t repeat, TUNORA_SEEKINDEX *index)
{
    if (!TUNORA_Seek_FromTop(w, repeat)) return false;
    if (index) TUNORA_Seek_OpenIndex(w, index);
    const TUNORA_ROWWATCH *rows = w->state.rows;
    const uint64_t ceiling = TUNORA_Seek_Ceiling(w, repeat);
    while (!w->block.ended && w->block.rendered < ceiling && !(rows && rows->stopped))
        VOXLER_Software_WalkTicks(w);
    return !index || TUNORA_Seek_CloseIndex(w, index, ceiling);
}

// Points from the top again: a points walk that failed halfway leaves none.
void TUNORA_Seek_DropPoints(TUNORA_SEEKINDEX *index)
{
    TUNORA_Seek_FreePoints(index, 0);
    TUNORA_Replay_Free(&index->resume);
    index->interval = TUNORA_SEEKINTERVAL;
    index->complete = false;
    index->frontier = 0;
}

// The first lap's walk with the voices, a seek point every interval blocks,
// from where the last such walk stopped up to block target: the points are
// those one walk of the whole lap would take. It stops before block
// target + 1 and keeps its state there to go on from.
bool TUNORA_Seek_WalkPoints(VOXLER_ENGINE *w, TUNORA_SEEKINDEX *index, uint64_t target)
{
    if (index->complete || index->frontier > target) return true;
    if (index->frontier == 0) {
        if (!TUNORA_Seek_FromTop(w, 0)) return false;
    } else {
        // Tables that fit take the saved ones without allocating.
        if (!TUNORA_Laps_Create(&w->play, &w->state.tables)) return false;
        TUNORA_Replay_Load(w, &index->resume);
    }
    const uint64_t ceiling = TUNORA_Seek_Ceiling(w, 0);
    uint64_t block = index->frontier;
    for (; !w->block.ended && w->block.rendered < ceiling; block++) {
        if (block > target) {
            TUNORA_Replay_Free(&index->resume);
            index->frontier = block;
            return TUNORA_Replay_Save(w, &index->resume, true);
        }
        if (!TUNORA_Seek_AddPoint(w, index, block)) return false;
        VOXLER_Software_Walk(w);
    }
    // A seek's own index learns the lap here, as a length scan would.
    if (!index->measured && !TUNORA_Seek_CloseIndex(w, index, ceiling)) return false;
    index->complete = true;
    TUNORA_Replay_Free(&index->resume);
    return true;
}

// The points up to block target. False: no memory, and no points.
bool TUNORA_Seek_TakePoints(VOXLER_ENGINE *w, TUNORA_SEEKINDEX *index, uint64_t target)
{
    if (TUNORA_Seek_WalkPoints(w, index, target)) return true;
    TUNORA_Seek_DropPoints(index);
    return false;
}

// An engine of the walk's own at rate, playing song with the settings of
// like (repeat, mutes, mode) or, without one, the song's own. Null: no memory.
VOXLER_ENGINE *TUNORA_Seek_Walker(TUNORA_SONG *song, int32_t rate, const VOXLER_ENGINE *like)
{
    VOXLER_ENGINE *w = VOXLER_Engine_New(rate);
    if (!w) return nullptr;
    TUNORA_Engine_Adopt(w, song);
    if (like) {
        w->state.repeat = like->state.repeat;
        w->state.mutes = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(like->state.mutes))
                             .load(std::memory_order_relaxed);
        w->play.mode = like->play.mode;
        w->sound = VOXLER_Sound_Get(like);
    }
    return w;
}

// A new index of w's settings, without points or length yet; w's.
bool TUNORA_Seek_NewIndex(VOXLER_ENGINE *w)
{
    TUNORA_Seek_FreeIndex(&w->state);
    w->state.index = static_cast<TUNORA_SEEKINDEX *>(calloc(1, sizeof(TUNORA_SEEKINDEX)));
    if (w->state.index) TUNORA_Seek_OpenIndex(w, w->state.index);
    return w->state.index != nullptr;
}

// The first lap's length and lap tables, on w; the index is w's.
bool TUNORA_Seek_Scan(VOXLER_ENGINE *w, TUNORA_LENGTH *length)
{
    const bool made = TUNORA_Seek_NewIndex(w);
    TUNORA_SEEKINDEX *index = w->state.index;
    // Half an index would place seeks wrongly: none at all.
    if (!made || !TUNORA_Seek_Walk(w, 0, index)) {
        TUNORA_Seek_FreeIndex(&w->state);
        return false;
    }
    if (length) {
        length->frames = index->lapframes;
        length->ms = index->lapframes * 1000 / uint64_t(w->settings.mixrate);
        length->capped = index->capped;
    }
    return true;
}

// Seek points fit when they were taken at the engine's settings of now, with
// its mutes and its mode of now.
bool TUNORA_Seek_IndexFits(const VOXLER_ENGINE *e, const TUNORA_SEEKINDEX *index)
{
    if (!index) return false;
    const uint32_t mutes = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(e->state.mutes))
                               .load(std::memory_order_relaxed);
    const VOXLER_SOUND sound = VOXLER_Sound_Get(e);
    return index->mutes == mutes && index->mode == e->play.mode && index->ramp == sound.ramp &&
           index->attack == sound.attack &&
           index->settings.mixrate == e->settings.mixrate &&
           index->settings.blocksize == e->settings.blocksize;
}

bool TUNORA_Seek_Fits(const VOXLER_ENGINE *e)
{
    return TUNORA_Seek_IndexFits(e, e->state.index);
}

// Seek points of w's walk go to e when they serve its seeks: e plays the
// same song at the same rate, mutes and mode.
void TUNORA_Seek_HandOver(VOXLER_ENGINE *w, VOXLER_ENGINE *e)
{
    if (e->source != w->source || !TUNORA_Seek_IndexFits(e, w->state.index)) return;
    TUNORA_Seek_FreeIndex(&e->state);
    e->state.index = w->state.index;
    w->state.index = nullptr;
}

// The laps a seek past the second lap passes over by arithmetic. A lap after
// the first plays the rows from the one the first lap came back to, to the
// same row again, with the tempo and BPM that run of rows leaves: each lasts
// as long as the second. The walk notes where a lap after the first began
// and, once another begins, moves the song's counters on by whole laps: it
// walks at most the rest of the first lap, the second, and less than one
// lap more, whatever the frame.
struct TUNORA_SEEKLAPS {
    bool seen = false;    // a lap after the first has begun
    bool passed = false;  // the laps have been passed over
    int32_t laps = 0;     // laps completed when it was seen
    uint64_t start = 0;   // the frame where the lap after those began
};

// After each block walked toward frame: false when passing over the laps
// would count more than an int32_t holds.
static bool TUNORA_Seek_PassLaps(VOXLER_ENGINE *w, uint64_t frame, TUNORA_SEEKLAPS *watch)
{
    TUNORA_LAPCOUNT &lap = w->state.lap;
    const int32_t laps = w->block.laps;
    if (watch->passed || laps < 1 || (watch->seen && laps == watch->laps)) return true;
    // Several laps may begin in one block (laps shorter than a block): as
    // long as each lasts as long, the span holds a whole number of them.
    const uint64_t span = lap.lapframe - watch->start;
    if (!watch->seen || laps < watch->laps || span == 0 ||
        span % uint64_t(laps - watch->laps) != 0) {
        watch->seen = true;
        watch->laps = laps;
        watch->start = lap.lapframe;
        return true;
    }
    watch->passed = true;
    const uint64_t length = span / uint64_t(laps - watch->laps);
    uint64_t skip = (frame - w->block.rendered) / length;
    // A song with a repeat count ends after its laps: the walk finds the end.
    if (lap.lapsleft >= 0) skip = std::min<uint64_t>(skip, uint64_t(lap.lapsleft));
    if (skip > uint64_t(INT32_MAX - laps)) return false;
    w->block.rendered += skip * length;
    lap.lapframe += skip * length;
    w->block.laps = laps + int32_t(skip);
    if (lap.lapsleft >= 0) lap.lapsleft -= int32_t(skip);
    return true;
}

// Places w, the walker of a seek, at frame on the block grid: the state
// before the block holding it; *offset is the frames into that block. The
// points are taken up to the target's block first, where they were not.
TUNORA_RESULT TUNORA_Seek_Place(VOXLER_ENGINE *w, TUNORA_SEEKINDEX *index, uint64_t frame,
                                int32_t *offset)
{
    const int32_t repeat = w->state.repeat;
    // One lap and no more: a frame past its end is not in the song (known
    // from the length scan, or once the points walk has reached the end).
    // Past TUNORA_SEEKFRAMES the frame counts would overflow.
    const auto past = [&] { return repeat == 0 && index->measured && frame >= index->lapframes; };
    if (past() || frame >= TUNORA_SEEKFRAMES) return TUNORA_ERROR_ARGUMENT;
    const uint64_t blocksize = uint64_t(w->settings.blocksize);
    const uint64_t target = frame / blocksize;
    if (!TUNORA_Seek_TakePoints(w, index, target)) return TUNORA_ERROR_MEMORY;
    if (past()) return TUNORA_ERROR_ARGUMENT;
    if (index->count == 0) return TUNORA_ERROR_STATE;  // a song over before its first block
    int32_t k = index->count - 1;
    while (k > 0 && index->points[k].block > target) k--;
    const TUNORA_SEEKPOINT &point = index->points[k];
    TUNORA_Replay_Load(w, &point.replay);
    // Unmeasured, the points walk has stopped past the target inside the
    // first lap: its tables then serve as the lap's, since arrivals after
    // the point count as not made (their serials are past its state).
    const TUNORA_LAPTABLES *tables = index->measured ? &index->tables : &index->resume.tables;
    if (!TUNORA_Laps_Copy(&w->state.tables, tables)) return TUNORA_ERROR_MEMORY;
    // Inside the first lap every lap is still to come.
    w->state.lap.lapsleft = repeat;
    TUNORA_SEEKLAPS watch;
    while (frame - w->block.rendered >= blocksize) {
        VOXLER_Software_Walk(w);
        if (w->block.ended || !TUNORA_Seek_PassLaps(w, frame, &watch)) return TUNORA_ERROR_ARGUMENT;
    }
    *offset = int32_t(frame - w->block.rendered);
    // The song may end inside the target's block, before the target: a look
    // one block ahead, put back after. Arrivals it made count as not made
    // (their serials are past the state put back).
    TUNORA_REPLAYSAVE probe{};
    if (!TUNORA_Replay_Save(w, &probe, false)) return TUNORA_ERROR_MEMORY;
    const int32_t played = VOXLER_Software_Walk(w);
    TUNORA_Replay_Load(w, &probe);
    TUNORA_Replay_Free(&probe);
    return played > *offset ? TUNORA_OK : TUNORA_ERROR_ARGUMENT;
}

// The block holding the target, rendered as a render from the top renders
// it; the frames before the target are skipped (offline) or not played (the
// device starts inside the buffer, the rest rendered as a start renders it).
// False when the device's refill thread cannot be started again.
bool TUNORA_Seek_Resume(VOXLER_ENGINE *e, uint64_t frame, int32_t offset)
{
    e->fillblock.store(0, std::memory_order_relaxed);
    // The ring keeps its entries: a query meanwhile reads an older one, and
    // the fills write each before it is reported.
    e->realblock.store(0, std::memory_order_relaxed);
    VOXLER_Software_Fill(e);
    e->block.heardframes.store(frame, std::memory_order_release);
    e->block.pullleft = e->block.blockframes - offset;
    if (e->block.device) {
        e->block.pullleft = 0;
        if (!VOXLER_Software_StartDevice(e, uint32_t(offset) * 4)) return false;
    }
    VOXLER_Software_Publish(e, e->source);
    return true;
}

void TUNORA_Seek_SetResult(VOXLER_ENGINE *e, TUNORA_RESULT result)
{
    std::atomic_ref<TUNORA_RESULT>(e->block.lastresult).store(result, std::memory_order_relaxed);
}

// The rate of a walk: mixrate, or the engine's for 0 (a negative rate is
// refused, not taken for the engine's). False with the result set.
bool TUNORA_Seek_Rate(VOXLER_ENGINE *e, int32_t mixrate, int32_t *rate)
{
    VOXLER_ENGINESETTINGS settings{};
    *rate = mixrate != 0 ? mixrate : e->settings.mixrate;
    if (VOXLER_SettingsFor(*rate, &settings)) return true;
    TUNORA_Seek_SetResult(e, mixrate != 0 ? TUNORA_ERROR_ARGUMENT : TUNORA_ERROR_STATE);
    return false;
}

}  // namespace

// The song's fields copied whole: the tree and header are the same song's,
// so only the playback fields differ from what the engine holds.
bool TUNORA_Replay_Save(const VOXLER_ENGINE *e, TUNORA_REPLAYSAVE *save, bool tables)
{
    save->song = e->play;
    memcpy(save->music, e->music, sizeof save->music);
    for (int i = 0; i < TUNORA_CHANNELS; i++) {
        const VOXLER_CHANNEL *v = e->music[i].mixchannel;
        save->mixindex[i] = v ? int16_t(v - e->voices) : int16_t(-1);
        save->music[i].mixchannel = nullptr;
    }
    memcpy(save->voices, e->voices, sizeof save->voices);
    const size_t finetunes = size_t(std::clamp<int32_t>(e->play.instrumentcount, 0, 128)) *
                             TUNORA_SAMPLESLOTS;
    save->finetunes = static_cast<int8_t *>(malloc(finetunes + 1));
    if (!save->finetunes) return false;
    memcpy(save->finetunes, e->finetunes, finetunes);
    save->lap = e->state.lap;
    save->tables = TUNORA_LAPTABLES{};
    if (tables && !TUNORA_Laps_Copy(&save->tables, &e->state.tables)) {
        TUNORA_Replay_Free(save);
        return false;
    }
    save->mutesheard = e->state.mutesheard;
    save->rendered = e->block.rendered;
    save->laps = e->block.laps;
    save->ended = e->block.ended;
    return true;
}

void TUNORA_Replay_Load(VOXLER_ENGINE *e, const TUNORA_REPLAYSAVE *save)
{
    TUNORA_Seek_PutFields(&e->play, save->song);
    memcpy(e->music, save->music, sizeof save->music);
    for (int i = 0; i < TUNORA_CHANNELS; i++) {
        const int32_t v = save->mixindex[i];
        e->music[i].mixchannel = v >= 0 && v < VOXLER_CHANNELS ? &e->voices[v] : nullptr;
    }
    memcpy(e->voices, save->voices, sizeof save->voices);
    if (save->finetunes)
        memcpy(e->finetunes, save->finetunes,
               size_t(std::clamp<int32_t>(e->play.instrumentcount, 0, 128)) * TUNORA_SAMPLESLOTS);
    e->state.lap = save->lap;
    e->state.mutesheard = save->mutesheard;
    // Copying into tables of the same size allocates nothing.
    if (save->tables.first) TUNORA_Laps_Copy(&e->state.tables, &save->tables);
    e->block.rendered = save->rendered;
    e->block.laps = save->laps;
    e->block.ended = save->ended;
    e->block.endframe.store(save->ended ? save->rendered : UINT64_MAX, std::memory_order_relaxed);
}

void TUNORA_Replay_Free(TUNORA_REPLAYSAVE *save)
{
    free(save->finetunes);
    save->finetunes = nullptr;
    TUNORA_Laps_Free(&save->tables);
}

void VOXLER_Engine_Delete(VOXLER_ENGINE *e)
{
    if (!e) return;
    VOXLER_Software_Stop(e);
    TUNORA_Laps_Free(&e->state.tables);
    TUNORA_Seek_FreeIndex(&e->state);
    delete e;
}

void TUNORA_Seek_FreeIndex(TUNORA_SONGSTATE *state)
{
    if (!state->index) return;
    TUNORA_Seek_FreePoints(state->index, 0);
    TUNORA_Laps_Free(&state->index->tables);
    TUNORA_Replay_Free(&state->index->resume);
    free(state->index);
    state->index = nullptr;
}

void TUNORA_Seek_Row(TUNORA_SONG *song)
{
    TUNORA_ROWWATCH *watch = song->state->rows;
    if (watch->stopped) return;
    const TUNORA_ROWEVENT row = TUNORA_RowEventOf(song);
    watch->stopped = !watch->callback(&row, watch->user);
}

void TUNORA_Seek_PrepareOrder(VOXLER_ENGINE *e, int32_t order, int32_t *tempo, int32_t *bpm)
{
    TUNORA_SONG *song = &e->play;
    TUNORA_SONGSTATE *state = &e->state;
    TUNORA_ResetPlayback(e, 0, false);
    // The first lap only: an order it never reaches starts at the header's
    // speed, with every arrival of that lap counted as played.
    const int32_t lapsleft = state->lap.lapsleft;
    state->lap.lapsleft = 0;
    // Ticks alone: the order a row plays, its speed and the lap's arrivals
    // do not depend on the voices.
    // Bounded as a lap is, for a tick hook that keeps no laps.
    const uint64_t ceiling = TUNORA_Seek_Ceiling(e, 0);
    for (uint64_t ticks = 0; !e->block.ended && song->ontick && e->block.rendered < ceiling &&
                             ticks < TUNORA_LAPTICKS;
         ticks++) {
        const int32_t next = song->nextorder >= 0 ? song->nextorder : song->order;
        if (song->tick == 0 && next == order) {
            *tempo = song->tempo;
            *bpm = song->bpm;
            break;
        }
        song->ontick(song);
        e->block.rendered += uint64_t(std::max<int32_t>(song->samplespertick, 1));
    }
    state->lap.lapsleft = lapsleft;
    state->lap.fresh = 0;
}

bool TUNORA_Seek_Length(VOXLER_ENGINE *e, TUNORA_SONG *song, int32_t mixrate,
                        TUNORA_LENGTH *length)
{
    if (!song || song->magic == TUNORA_SONG_FREED || !length) {
        TUNORA_Seek_SetResult(e, TUNORA_ERROR_ARGUMENT);
        return false;
    }
    *length = TUNORA_LENGTH{};
    int32_t rate = 0;
    if (!TUNORA_Seek_Rate(e, mixrate, &rate)) return false;
    VOXLER_ENGINE *w = TUNORA_Seek_Walker(song, rate, nullptr);
    const bool done = w && TUNORA_Seek_Scan(w, length);
    // The length and lap tables for the seeks of the song that plays.
    if (done) TUNORA_Seek_HandOver(w, e);
    VOXLER_Engine_Delete(w);
    TUNORA_Seek_SetResult(e, done ? TUNORA_OK : TUNORA_ERROR_MEMORY);
    return done;
}

bool TUNORA_Seek_Rows(VOXLER_ENGINE *e, TUNORA_SONG *song, int32_t mixrate,
                      TUNORA_ROWCALLBACK callback, void *user)
{
    if (!song || song->magic == TUNORA_SONG_FREED || !callback) {
        TUNORA_Seek_SetResult(e, TUNORA_ERROR_ARGUMENT);
        return false;
    }
    int32_t rate = 0;
    if (!TUNORA_Seek_Rate(e, mixrate, &rate)) return false;
    VOXLER_ENGINE *w = TUNORA_Seek_Walker(song, rate, nullptr);
    bool done = w != nullptr;
    if (w) {
        TUNORA_ROWWATCH watch{TUNORA_Seek_Row, callback, user, false};
        w->state.rows = &watch;
        // Forever is one lap here: a walk has to end.
        done = TUNORA_Seek_Walk(w, std::max(w->state.repeat, 0), nullptr);
        w->state.rows = nullptr;
    }
    VOXLER_Engine_Delete(w);
    TUNORA_Seek_SetResult(e, done ? TUNORA_OK : TUNORA_ERROR_MEMORY);
    return done;
}

// The walk runs on an engine of its own; only the state it lands on is put
// into the engine that plays, which goes on undisturbed until then and, on
// any failure before it, keeps playing what it had.
// The replay state at frame as e's playback has it (its mutes, mode and
// repeat), from a walk on an engine of its own, into landed, with the frames
// into its block in *offset; e is not touched but for its seek points.
static TUNORA_RESULT TUNORA_Seek_Land(VOXLER_ENGINE *e, uint64_t frame, TUNORA_REPLAYSAVE *landed,
                                      int32_t *offset)
{
    VOXLER_ENGINE *w = TUNORA_Seek_Walker(e->source, e->settings.mixrate, e);
    TUNORA_RESULT result = w ? TUNORA_OK : TUNORA_ERROR_MEMORY;
    if (result == TUNORA_OK && !TUNORA_Seek_Fits(e)) {
        // No length scan: the seek's points walk learns what it needs.
        if (!TUNORA_Seek_NewIndex(w)) result = TUNORA_ERROR_MEMORY;
        else TUNORA_Seek_HandOver(w, e);
        // The walker was made like e: only a setting changed meanwhile misses.
        if (result == TUNORA_OK && !TUNORA_Seek_Fits(e)) result = TUNORA_ERROR_STATE;
    }
    if (result == TUNORA_OK) result = TUNORA_Seek_Place(w, e->state.index, frame, offset);
    if (result == TUNORA_OK && !TUNORA_Replay_Save(w, landed, true)) result = TUNORA_ERROR_MEMORY;
    VOXLER_Engine_Delete(w);
    return result;
}

bool TUNORA_Seek_To(VOXLER_ENGINE *e, uint64_t frame)
{
    if (!e->source || !e->block.data) {
        TUNORA_Seek_SetResult(e, TUNORA_ERROR_STATE);
        return false;
    }
    int32_t offset = 0;
    TUNORA_REPLAYSAVE landed{};
    TUNORA_RESULT result = TUNORA_Seek_Land(e, frame, &landed, &offset);
    bool stops = false;
    if (result == TUNORA_OK) {
        // The queries let go while the playback moves; the device's refill
        // thread ends and starts again behind the new position.
        VOXLER_Software_Unpublish(e);
        VOXLER_Software_StopThread(e);
        TUNORA_Replay_Load(e, &landed);
        stops = !TUNORA_Seek_Resume(e, frame, offset);
        if (stops) result = TUNORA_ERROR_MEMORY;
    }
    TUNORA_Replay_Free(&landed);
    // Where a walk from the top puts it again.
    if (result == TUNORA_OK) e->jumps.moved.store(0, std::memory_order_release);
    if (stops) {
        VOXLER_Software_Stop(e);
        e->block.ended = 0;
    }
    TUNORA_Seek_SetResult(e, result);
    return result == TUNORA_OK;
}

namespace {

// The ring block the device's output is at: heard, or (ahead) taken by its
// audio thread, which runs about a period ahead of what is heard.
int32_t TUNORA_Seek_DeviceBlock(VOXLER_ENGINE *e, bool ahead)
{
    uint64_t bytes = 0;
    VOXLER_WaveOut_GetPosition(e->waveout, &bytes);
    if (ahead) bytes += VOXLER_WaveOut_Ahead(e->waveout);
    const uint64_t frame = bytes >> 2;
    return int32_t((frame % uint64_t(e->settings.buffersize)) / uint64_t(e->settings.blocksize));
}

// The replay state at frame as the playback has it (its mutes, mode and
// repeat), from a walk on an engine of its own; false without it.
bool TUNORA_Seek_StateAt(VOXLER_ENGINE *e, uint64_t frame, TUNORA_REPLAYSAVE *landed)
{
    int32_t offset = 0;
    const TUNORA_RESULT result = TUNORA_Seek_Land(e, frame, landed, &offset);
    if (result != TUNORA_OK) return false;
    // The device's blocks lie on the grid of a render from the top (the
    // caller frees what was saved either way).
    return offset == 0;
}

}  // namespace

// The blocks from `lead` past the one the audio thread takes to the last
// rendered ahead are rendered again, in place, from the state the playback
// has there: the device plays on without a gap, and the new settings are
// heard a period and two blocks after the call. Not for a playback a queued
// jump has moved (rendered ahead or heard): a walk cannot know where it is.
bool TUNORA_Seek_Rerender(VOXLER_ENGINE *e, uint32_t mutes, int32_t separation)
{
    constexpr int32_t lead = 2;
    const int32_t blocksize = e->settings.blocksize;
    const int32_t blocks = blocksize > 0 ? e->settings.buffersize / blocksize : 0;
    // A playback a jump moved is not where a walk from the top would put it.
    if (!e->source || !e->block.data || !e->block.device || !e->thread || blocks < lead + 4 ||
        e->block.ended || e->jumps.moved.load(std::memory_order_acquire))
        return false;
    const int32_t first = (TUNORA_Seek_DeviceBlock(e, true) + lead) % blocks;
    // Where the block before it ends: the ring entry the fill of it noted.
    const uint64_t frame = std::atomic_ref<uint64_t>(e->block.ring[(first + blocks - 1) % blocks].frames)
                               .load(std::memory_order_acquire);
    if (frame % uint64_t(blocksize) != 0 || frame >= e->block.endframe.load(std::memory_order_acquire))
        return false;
    TUNORA_REPLAYSAVE landed{};
    if (!TUNORA_Seek_StateAt(e, frame, &landed)) {
        TUNORA_Replay_Free(&landed);
        return false;
    }
    VOXLER_Software_Unpublish(e);
    VOXLER_Software_EndThread(e, false);
    // The audio thread's next period may start at once and reads a period
    // of blocks in one go: those blocks are rewritten with the device held,
    // so it never copies one half rewritten. Held, it cannot have come to
    // the first block meanwhile either.
    VOXLER_Software_HoldDevice(e, true);
    const int32_t gone = (first - TUNORA_Seek_DeviceBlock(e, true) + blocks) % blocks;
    const bool intime = gone >= 1 && gone <= lead;
    int32_t heard = TUNORA_Seek_DeviceBlock(e, false);
    if (intime) {
        TUNORA_Replay_Load(e, &landed);
        std::atomic_ref<uint32_t>(e->state.mutes).store(mutes, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(e->block.separation).store(separation, std::memory_order_relaxed);
        // Every block up to the one being heard, as the refill thread fills them.
        e->fillblock.store(first, std::memory_order_relaxed);
        for (int32_t k = VOXLER_Software_PeriodBlocks(e);
             k > 0 && e->fillblock.load(std::memory_order_relaxed) != heard; k--)
            VOXLER_Software_Fill(e);
    }
    VOXLER_Software_HoldDevice(e, false);
    if (intime) {
        // The rest lies a period or more ahead of the audio thread, which
        // takes each block after the position query below it has released.
        heard = TUNORA_Seek_DeviceBlock(e, false);
        while (e->fillblock.load(std::memory_order_relaxed) != heard) {
            VOXLER_Software_Fill(e);
            heard = TUNORA_Seek_DeviceBlock(e, false);
        }
        e->realblock.store(heard, std::memory_order_release);
    }
    TUNORA_Replay_Free(&landed);
    // Hands the blocks over to the audio thread (the position query releases them).
    TUNORA_Seek_DeviceBlock(e, false);
    const bool started = VOXLER_Software_StartThread(e);
    VOXLER_Software_Publish(e, e->source);
    if (!started) {
        VOXLER_Software_Stop(e);
        e->block.ended = 0;
    }
    return intime && started;
}

bool TUNORA_GetLength(TUNORA_SONG *song, int32_t mixrate, TUNORA_LENGTH *length)
{
    return TUNORA_Seek_Length(&VOXLER_DefaultEngine, song, mixrate, length);
}

bool TUNORA_WalkRows(TUNORA_SONG *song, int32_t mixrate, TUNORA_ROWCALLBACK callback, void *user)
{
    return TUNORA_Seek_Rows(&VOXLER_DefaultEngine, song, mixrate, callback, user);
}

bool TUNORA_Seek(TUNORA_SONG *song, uint64_t frame)
{
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    if (!song || song->magic == TUNORA_SONG_FREED) {
        TUNORA_Seek_SetResult(e, TUNORA_ERROR_ARGUMENT);
        return false;
    }
    if (song != e->source) {
        TUNORA_Seek_SetResult(e, TUNORA_ERROR_STATE);
        return false;
    }
    // The song's repeat as set now: it takes effect at a seek.
    if (song->state) e->state.repeat = song->state->repeat;
    return TUNORA_Seek_To(e, frame);
}

bool TUNORA_SeekMs(TUNORA_SONG *song, uint64_t ms)
{
    const uint64_t rate = uint64_t(std::max(VOXLER_DefaultEngine.settings.mixrate, 0));
    // Held below 2^64 / rate: larger times are past any song's end anyway.
    const uint64_t limit = rate ? UINT64_MAX / rate : 0;
    return TUNORA_Seek(song, std::min(ms, limit) * rate / 1000);
}
