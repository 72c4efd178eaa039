// tunora.cpp - song control: loading and freeing songs, starting and stopping
// playback on the device or offline, tempo, repeat and mutes, the position
// queries and offline rendering. The public face of the music layer; called
// by the demo, the player and embedders.
#include "mirelo_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>


static bool TUNORA_Refuse(VOXLER_ENGINE *e, TUNORA_RESULT result)
{
    std::atomic_ref<TUNORA_RESULT>(e->block.lastresult).store(result, std::memory_order_relaxed);
    return false;
}

static bool TUNORA_Done(VOXLER_ENGINE *e)
{
    std::atomic_ref<TUNORA_RESULT>(e->block.lastresult).store(TUNORA_OK, std::memory_order_relaxed);
    return true;
}

static bool TUNORA_Refuse(TUNORA_RESULT result)
{
    return TUNORA_Refuse(&VOXLER_DefaultEngine, result);
}

static bool TUNORA_Done(void)
{
    return TUNORA_Done(&VOXLER_DefaultEngine);
}

// A song the caller may pass: not null, and not one freed already (as far
// as its memory still says so).
static bool TUNORA_Usable(const TUNORA_SONG *song, VOXLER_ENGINE *e = &VOXLER_DefaultEngine)
{
    if (song && song->magic != TUNORA_SONG_FREED) return true;
    return TUNORA_Refuse(e, TUNORA_ERROR_ARGUMENT);
}

TUNORA_RESULT TUNORA_GetLastResult(void)
{
    return std::atomic_ref<TUNORA_RESULT>(VOXLER_DefaultEngine.block.lastresult)
        .load(std::memory_order_relaxed);
}

TUNORA_SONGSTATE *TUNORA_State(TUNORA_SONG *song)
{
    if (song->state) return song->state;
    song->state = static_cast<TUNORA_SONGSTATE *>(calloc(1, sizeof(TUNORA_SONGSTATE)));
    if (song->state) song->state->repeat = -1;
    return song->state;
}

static void TUNORA_FreeState(TUNORA_SONG *song)
{
    if (!song->state) return;
    TUNORA_Laps_Free(&song->state->tables);
    TUNORA_Seek_FreeIndex(song->state);
    free(song->state);
    song->state = nullptr;
}

// Releases the tree in the one order every song is released in; slots at or
// above samplecount hold the shared dummy and are never released.
static void TUNORA_FreeTree(TUNORA_SONG *song)
{
    if (song->instrument) {
        for (int i = 0; i < song->instrumentcount; i++) {
            TUNORA_INSTRUMENT *ins = &song->instrument[i];
            for (int j = 0; j < ins->samplecount && j < TUNORA_SAMPLESLOTS; j++) {
                if (!ins->sample[j]) continue;
                free(ins->sample[j]->data);
                free(ins->sample[j]);
            }
        }
        free(song->instrument);
    }
    if (song->pattern) {
        // The patterns without cells share the song's one empty grid.
        for (int i = 0; i < song->patterncount; i++) {
            if (song->pattern[i].data != song->emptygrid) free(song->pattern[i].data);
        }
        free(song->pattern);
    }
    free(song->emptygrid);
    TUNORA_FreeState(song);
    // Volatile: a store just before free() is otherwise left out as dead.
    *static_cast<volatile uint32_t *>(&song->magic) = TUNORA_SONG_FREED;
    free(song);
}

TUNORA_SONG *TUNORA_LoadSong(const char *name, TUNORA_SAMPLELOADER sampleloader)
{
    return TUNORA_LoadSongEx(name, sampleloader, nullptr);
}

// A zero-filled song record for a load, or null with the result saying so.
static TUNORA_SONG *TUNORA_NewSong(TUNORA_SAMPLELOADER sampleloader, TUNORA_LOADRESULT *result)
{
    TUNORA_SONG *song = static_cast<TUNORA_SONG *>(calloc(1, sizeof(TUNORA_SONG)));
    // The song's own settings exist from the load on: engines on other
    // threads read them when they start it, and nothing makes them later.
    if (!song || !TUNORA_State(song)) {
        free(song);
        TUNORA_SetResult(result, TUNORA_ERROR_MEMORY, -1, "out of memory for the song");
        return nullptr;
    }
    song->sampleloader = sampleloader;
    return song;
}

// The end of every load: a refused song is released with the free every
// song gets (which also stops whatever plays).
static TUNORA_SONG *TUNORA_LoadEnded(TUNORA_SONG *song, bool loaded)
{
    if (loaded) return song;
    TUNORA_FreeSong(song);
    return nullptr;
}

TUNORA_SONG *TUNORA_LoadSongEx(const char *name, TUNORA_SAMPLELOADER sampleloader,
                               TUNORA_LOADRESULT *result)
{
    TUNORA_ClearResult(result);
    TUNORA_SONG *song = TUNORA_NewSong(sampleloader, result);
    if (!song) return nullptr;
    bool nomemory = false;
    VOXLER_FILE *file = VOXLER_File_Open(name, 0, 0, &nomemory);
    if (!file) {
        TUNORA_FreeState(song);
        free(song);
        if (nomemory)
            TUNORA_SetResult(result, TUNORA_ERROR_MEMORY, -1, "out of memory for the file handle");
        else
            TUNORA_SetResult(result, TUNORA_ERROR_OPEN, -1,
                             VOXLER_File_OpenCallback
                                 ? "the open callback could not open the module"
                                 : "no file callbacks are installed");
        return nullptr;
    }
    const bool loaded = TUNORA_LoadXMFrom(song, file, nullptr, 0, result);
    VOXLER_File_Close(file);
    return TUNORA_LoadEnded(song, loaded);
}

TUNORA_SONG *TUNORA_LoadSongMemory(const void *data, size_t size, TUNORA_SAMPLELOADER sampleloader,
                                   TUNORA_LOADRESULT *result)
{
    TUNORA_ClearResult(result);
    if (!data && size > 0) {
        TUNORA_SetResult(result, TUNORA_ERROR_ARGUMENT, -1, "no data for a module of %s bytes",
                         TUNORA_Grouped(int64_t(size)).text);
        return nullptr;
    }
    if (size == 0) {
        TUNORA_SetResult(result, TUNORA_ERROR_OPEN, 0, "the module is empty (0 bytes)");
        return nullptr;
    }
    TUNORA_SONG *song = TUNORA_NewSong(sampleloader, result);
    if (!song) return nullptr;
    return TUNORA_LoadEnded(song, TUNORA_LoadXMFrom(song, nullptr, data, size, result));
}

// Freeing a song the default engine plays stops it there, as designed; a
// song that an engine of the program's own renders is refused, since its
// voices read the sample data; any other song touches no engine at all.
bool TUNORA_FreeSong(TUNORA_SONG *song)
{
    if (!TUNORA_Usable(song)) return false;
    if (song->state &&
        std::atomic_ref<int32_t>(song->state->users).load(std::memory_order_acquire) > 0)
        return TUNORA_Refuse(TUNORA_ERROR_STATE);
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    if (e->source == song) {
        TUNORA_StopSong(song);
        // Voices keep pointers into the sample data about to be released; a
        // later playback must never mix from it.
        VOXLER_ResetChannels(e);
        TUNORA_Done(e);
    }
    TUNORA_FreeTree(song);
    return true;
}

// At the rate of the engine whose playback the record is (Fxx calls this
// from the tick), or of the default engine for a song record of a caller's;
// a song the default engine renders changes there too.
void TUNORA_SetBPM(TUNORA_SONG *song, int32_t bpm)
{
    if (!song || song->magic == TUNORA_SONG_FREED) return;
    VOXLER_ENGINE *e = TUNORA_EngineOf(song);
    TUNORA_PutBPM(song, bpm, e->settings.mixrate);
    VOXLER_ENGINE *d = &VOXLER_DefaultEngine;
    if (d->source == song && !d->thread) TUNORA_PutBPM(&d->play, bpm, d->settings.mixrate);
}

// The buffers of one playback, the ring made silent, the filler pointed at
// the song. The device loops over all of them; a render pulls each block
// before the next is filled, so one block of buffers serves it (the ring of
// positions still goes round, so that a query on another thread never reads
// the entry being written).
static bool TUNORA_MakeBuffers(VOXLER_ENGINE *e, bool device)
{
    const int32_t blocksize = e->settings.blocksize;
    e->block.datablocks = device ? e->settings.buffersize / blocksize : 1;
    const size_t frames = size_t(e->block.datablocks) * size_t(blocksize);
    e->block.data = static_cast<int16_t *>(calloc(frames, 4));
    e->block.pullleft = 0;
    e->block.blockframes = 0;
    e->mixbuffermem = calloc(frames * 8 + 256, 1);
    if (!e->block.data || !e->mixbuffermem) return false;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(e->mixbuffermem);
    e->mixbuffer = reinterpret_cast<float *>((raw + 15) & ~uintptr_t(15));
    VOXLER_Software_ClearRing(e);
    e->timeinfo = e->block.ring;
    e->fillblock.store(0, std::memory_order_relaxed);
    e->realblock.store(0, std::memory_order_relaxed);
    e->block.heardrate.store(e->settings.mixrate, std::memory_order_relaxed);
    return true;
}

// Ends what the engine plays or renders. Its seek points go with it: they
// hold voices that point into the song's samples.
static void TUNORA_Engine_Stop(VOXLER_ENGINE *e)
{
    VOXLER_Software_Stop(e);
    TUNORA_Seek_FreeIndex(&e->state);
    e->block.ended = 0;
}

// What every start sets up, for the device path and offline rendering alike:
// the engine's copy of the song with its playback fields, its lap
// bookkeeping, the music channels and every buffer but the device header.
// Stops whatever played, clears every voice (none may point into a song that
// is not playing). A start inside the order list first learns what a start
// from the top has there.
static TUNORA_RESULT TUNORA_Begin(VOXLER_ENGINE *e, TUNORA_SONG *song, int32_t order, bool device)
{
    TUNORA_Engine_Stop(e);
    // A render takes the engine's sounds and gain itself: the device lets go
    // of them (until the device plays a song on the engine again).
    if (!device && e->waveout) VOXLER_WaveOut_SetEngine(e->waveout, nullptr, nullptr, nullptr);
    VOXLER_ResetChannels(e);
    const int32_t blocksize = e->settings.blocksize, buffersize = e->settings.buffersize;
    if (blocksize <= 0 || buffersize < blocksize || buffersize / blocksize > VOXLER_BLOCKS)
        return TUNORA_ERROR_STATE;
    TUNORA_Engine_Adopt(e, song);
    e->jumps.moved.store(0, std::memory_order_release);
    TUNORA_SONGSTATE *state = &e->state;
    if (!TUNORA_Laps_Create(&e->play, &state->tables)) {
        TUNORA_Engine_Stop(e);
        return TUNORA_ERROR_MEMORY;
    }
    TUNORA_Laps_Restart(&state->lap, state->repeat);
    TUNORA_ResetCounters(e);
    int32_t tempo = -1, bpm = -1;
    if (order > 0 && order < song->songlength && order < 256) {
        TUNORA_Seek_PrepareOrder(e, order, &tempo, &bpm);
        // The walk there moved the voices and may have run E5y.
        VOXLER_ResetChannels(e);
        TUNORA_Engine_Finetunes(e, song);
        TUNORA_ResetCounters(e);
        state->lap.lapframe = 0;
    }
    state->mutesheard = 0;
    TUNORA_ResetPlayback(e, order, true);
    if (tempo >= 0) {
        e->play.tempo = tempo;
        TUNORA_PutBPM(&e->play, bpm, e->settings.mixrate);
    }
    e->block.heardframes.store(0, std::memory_order_relaxed);
    // The device's meters show blocks rendered two seconds before they are
    // heard, so it measures every block; a render only for a caller that asks.
    e->block.levels.store(device, std::memory_order_relaxed);
    if (!TUNORA_MakeBuffers(e, device)) {
        TUNORA_Engine_Stop(e);
        return TUNORA_ERROR_MEMORY;
    }
    // A render reports its start until its first block is pulled.
    VOXLER_Software_Note(e, &e->block.ring[0], nullptr);
    return TUNORA_OK;
}

// The device path of any engine on the device (the default engine's stream,
// or one VOXLER_EnginePlay attached).
static bool TUNORA_PlayOn(VOXLER_ENGINE *e, TUNORA_SONG *song, int32_t order)
{
    if (!TUNORA_Usable(song, e)) return false;
    if (!e->waveout) return TUNORA_Refuse(e, TUNORA_ERROR_STATE);
    const TUNORA_RESULT result = TUNORA_Begin(e, song, order, true);
    if (result != TUNORA_OK) return TUNORA_Refuse(e, result);
    if (!VOXLER_Software_StartDevice(e, 0)) {
        TUNORA_Engine_Stop(e);
        return TUNORA_Refuse(e, TUNORA_ERROR_MEMORY);
    }
    VOXLER_Software_Publish(e, song);
    return TUNORA_Done(e);
}

bool TUNORA_PlaySongAt(TUNORA_SONG *song, int32_t order)
{
    return TUNORA_PlayOn(&VOXLER_DefaultEngine, song, order);
}

bool TUNORA_EnginePlaySong(VOXLER_ENGINE *engine, TUNORA_SONG *song, int32_t order)
{
    if (!engine) return false;
    if (!TUNORA_Usable(song, engine)) return false;
    if (!VOXLER_EnginePlay(engine, true)) return false;
    return TUNORA_PlayOn(engine, song, order);
}

bool TUNORA_PlaySong(TUNORA_SONG *song)
{
    return TUNORA_PlaySongAt(song, 0);
}

bool TUNORA_StopSong(TUNORA_SONG *song)
{
    if (!TUNORA_Usable(song)) return false;
    TUNORA_Engine_Stop(&VOXLER_DefaultEngine);
    return TUNORA_Done();
}

bool TUNORA_SetMode(TUNORA_SONG *song, int32_t mode)
{
    if (!song || (mode != TUNORA_MODE_DESIGNED && mode != TUNORA_MODE_TRACKER)) return false;
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    // The refill thread reads the mode on every tick: no change under it.
    if (song == e->source && e->thread) return false;
    song->mode = mode;
    if (song == e->source) e->play.mode = mode;
    return true;
}

static bool TUNORA_StartOn(VOXLER_ENGINE *e, TUNORA_SONG *song, int32_t order)
{
    if (!TUNORA_Usable(song, e)) return false;
    const TUNORA_RESULT result = TUNORA_Begin(e, song, order, false);
    if (result != TUNORA_OK) return TUNORA_Refuse(e, result);
    VOXLER_Software_Publish(e, song);
    return TUNORA_Done(e);
}

bool TUNORA_StartRenderAt(TUNORA_SONG *song, int32_t order)
{
    return TUNORA_StartOn(&VOXLER_DefaultEngine, song, order);
}

bool TUNORA_StartRender(TUNORA_SONG *song)
{
    return TUNORA_StartRenderAt(song, 0);
}

bool TUNORA_SetRepeat(TUNORA_SONG *song, int32_t laps)
{
    if (!TUNORA_Usable(song)) return false;
    if (laps < -1) return TUNORA_Refuse(TUNORA_ERROR_ARGUMENT);
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state) return TUNORA_Refuse(TUNORA_ERROR_MEMORY);
    state->repeat = laps;
    return TUNORA_Done();
}

// The bit of a channel in a set of mutes, set or cleared where the tick
// reads it (the refill thread, or the thread that renders).
static void TUNORA_PutMute(uint32_t &mutes, int32_t channel, bool muted)
{
    std::atomic_ref<uint32_t> bits(mutes);
    if (muted) bits.fetch_or(1u << channel, std::memory_order_relaxed);
    else bits.fetch_and(~(1u << channel), std::memory_order_relaxed);
}

// A setting that changes what is rendered: on the device the audio rendered
// ahead is rendered again from a block or two past what the device has
// taken (heard within a period and 40 ms); where that cannot be done, and
// everywhere else, from the next block rendered.
static void TUNORA_HearNow(VOXLER_ENGINE *e, uint32_t mutes, int32_t separation)
{
    const bool same =
        mutes == std::atomic_ref<uint32_t>(e->state.mutes).load(std::memory_order_relaxed) &&
        separation == std::atomic_ref<int32_t>(e->block.separation).load(std::memory_order_relaxed);
    if (same) return;
    if (e->block.device && e->thread && TUNORA_Seek_Rerender(e, mutes, separation)) return;
    std::atomic_ref<uint32_t>(e->state.mutes).store(mutes, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(e->block.separation).store(separation, std::memory_order_relaxed);
}

static uint32_t TUNORA_WithMute(uint32_t mutes, int32_t channel, bool muted)
{
    return muted ? mutes | (1u << channel) : mutes & ~(1u << channel);
}

static uint32_t TUNORA_Mutes(const VOXLER_ENGINE *e)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(e->state.mutes))
        .load(std::memory_order_relaxed);
}

static int32_t TUNORA_Separation(const VOXLER_ENGINE *e)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(e->block.separation))
        .load(std::memory_order_relaxed);
}

bool TUNORA_SetChannelMute(TUNORA_SONG *song, int32_t channel, bool muted)
{
    if (!TUNORA_Usable(song)) return false;
    const int32_t channels = std::clamp<int32_t>(song->channelcount, 0, TUNORA_CHANNELS);
    if (channel < 0 || channel >= channels) return TUNORA_Refuse(TUNORA_ERROR_ARGUMENT);
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state) return TUNORA_Refuse(TUNORA_ERROR_MEMORY);
    TUNORA_PutMute(state->mutes, channel, muted);
    // The song's own setting, and what the default engine plays of it now.
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    if (e->source == song)
        TUNORA_HearNow(e, TUNORA_WithMute(TUNORA_Mutes(e), channel, muted), TUNORA_Separation(e));
    return TUNORA_Done();
}

void VOXLER_SetStereoSeparation(int32_t percent)
{
    VOXLER_EngineSetStereoSeparation(&VOXLER_DefaultEngine, percent);
}

bool VOXLER_EngineSetStereoSeparation(VOXLER_ENGINE *engine, int32_t percent)
{
    if (!engine) return false;
    TUNORA_HearNow(engine, TUNORA_Mutes(engine), std::clamp(percent, 0, 200));
    return true;
}

static void TUNORA_CopyEntry(TUNORA_TIMEINFO &e, TUNORA_TIMEINFO *copy)
{
    copy->order = std::atomic_ref<uint8_t>(e.order).load(std::memory_order_acquire);
    copy->row = std::atomic_ref<uint8_t>(e.row).load(std::memory_order_acquire);
    copy->playingrow = std::atomic_ref<uint8_t>(e.playingrow).load(std::memory_order_acquire);
    copy->ms = std::atomic_ref<uint32_t>(e.ms).load(std::memory_order_acquire);
    copy->tempo = std::atomic_ref<int32_t>(e.tempo).load(std::memory_order_acquire);
    copy->bpm = std::atomic_ref<int32_t>(e.bpm).load(std::memory_order_acquire);
    copy->syncmarker = std::atomic_ref<int32_t>(e.syncmarker).load(std::memory_order_acquire);
    copy->laps = std::atomic_ref<int32_t>(e.laps).load(std::memory_order_acquire);
    copy->frames = std::atomic_ref<uint64_t>(e.frames).load(std::memory_order_acquire);
    copy->peakleft = std::atomic_ref<int32_t>(e.peakleft).load(std::memory_order_acquire);
    copy->peakright = std::atomic_ref<int32_t>(e.peakright).load(std::memory_order_acquire);
    for (int i = 0; i < TUNORA_CHANNELS; i++)
        copy->level[i] = std::atomic_ref<uint8_t>(e.level[i]).load(std::memory_order_acquire);
}

// A copy of the ring entry of the block being heard (device) or last pulled
// (offline), when song is the one the queries answer for (null: any song). The song pointer is
// only compared; the ring lives as long as the program.
static bool TUNORA_HeardEntry(VOXLER_ENGINE *e, const TUNORA_SONG *song, TUNORA_TIMEINFO *copy,
                              uint64_t *frames = nullptr, uint64_t *end = nullptr)
{
    const uint32_t generation = e->block.generation.load(std::memory_order_acquire);
    const TUNORA_SONG *heard = e->block.heard.load(std::memory_order_acquire);
    if ((generation & 1) || !heard || (song && heard != song)) return false;
    // The refill thread moves the block heard on before it rewrites the
    // entry of the one left (with the block two seconds later): a copy made
    // while the block moved may be that entry, and is made again.
    bool steady = false;
    for (int attempt = 0; attempt < 4 && !steady; attempt++) {
        const int32_t block = e->realblock.load(std::memory_order_acquire);
        TUNORA_CopyEntry(e->block.ring[block >= 0 && block < VOXLER_BLOCKS ? block : 0],
                         copy);
        steady = e->realblock.load(std::memory_order_acquire) == block;
    }
    if (!steady) return false;
    // The device reports the block being heard, as order and row; a render
    // the frames handed out.
    if (frames)
        *frames = e->block.device.load(std::memory_order_acquire)
                      ? copy->frames
                      : e->block.heardframes.load(std::memory_order_acquire);
    if (end) *end = e->block.endframe.load(std::memory_order_acquire);
    // A start, stop or seek meanwhile: what was read may be half of it.
    return e->block.generation.load(std::memory_order_acquire) == generation;
}

int32_t TUNORA_GetOrder(TUNORA_SONG *song)
{
    TUNORA_TIMEINFO info{};
    return song && TUNORA_HeardEntry(&VOXLER_DefaultEngine, song, &info) ? info.order : 0;
}

int32_t TUNORA_GetRow(TUNORA_SONG *song)
{
    TUNORA_TIMEINFO info{};
    return song && TUNORA_HeardEntry(&VOXLER_DefaultEngine, song, &info) ? info.row : 0;
}

// song null: whatever the engine plays.
static bool TUNORA_Position(VOXLER_ENGINE *e, TUNORA_SONG *song, TUNORA_POSITION *where)
{
    if (!where) return false;
    *where = TUNORA_POSITION{};
    TUNORA_TIMEINFO info{};
    uint64_t frames = 0, end = 0;
    if (!TUNORA_HeardEntry(e, song, &info, &frames, &end)) return false;
    where->order = info.order;
    where->row = info.playingrow;
    where->tempo = info.tempo;
    where->bpm = info.bpm;
    where->laps = info.laps;
    const int32_t rate = e->block.heardrate.load(std::memory_order_relaxed);
    where->frames = frames;
    where->ms = rate > 0 ? uint32_t(frames * 1000 / uint64_t(rate)) : 0;
    where->ended = frames >= end;
    return true;
}

bool TUNORA_GetPosition(TUNORA_SONG *song, TUNORA_POSITION *where)
{
    return song && TUNORA_Position(&VOXLER_DefaultEngine, song, where);
}

static bool TUNORA_Levels(VOXLER_ENGINE *e, TUNORA_SONG *song, TUNORA_LEVELS *levels)
{
    if (!levels) return false;
    *levels = TUNORA_LEVELS{};
    TUNORA_SONG *heard = e->block.heard.load(std::memory_order_acquire);
    if (heard && (!song || heard == song)) e->block.levels.store(1, std::memory_order_relaxed);
    TUNORA_TIMEINFO info{};
    if (!TUNORA_HeardEntry(e, song, &info)) return false;
    levels->peakleft = info.peakleft;
    levels->peakright = info.peakright;
    memcpy(levels->channel, info.level, sizeof levels->channel);
    return true;
}

bool TUNORA_GetLevels(TUNORA_SONG *song, TUNORA_LEVELS *levels)
{
    return song ? TUNORA_Levels(&VOXLER_DefaultEngine, song, levels)
                : (levels && (*levels = TUNORA_LEVELS{}, false));
}

int32_t TUNORA_GetTime(TUNORA_SONG *song)
{
    if (!song || song->magic == TUNORA_SONG_FREED) return 0;
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    // While the song plays its record belongs to the refill thread: report
    // the marker at the end of the block rendered last, which is the row
    // being rendered to within one block.
    if (song == e->source && e->timeinfo) {
        const int32_t blocks = e->settings.buffersize / e->settings.blocksize;
        const int32_t next = e->fillblock.load(std::memory_order_acquire);
        TUNORA_TIMEINFO &last = e->timeinfo[next == 0 ? blocks - 1 : next - 1];
        return std::atomic_ref<int32_t>(last.syncmarker).load(std::memory_order_relaxed);
    }
    return e->source == song ? e->play.syncmarker : song->syncmarker;
}

// Copies up to frames frames from the block being pulled, as 16-bit values
// or as floats of the mix before the clip.
static void TUNORA_CopyOut(VOXLER_ENGINE *e, int16_t *pcm, float *floats, int32_t at,
                           int32_t from, int32_t n)
{
    if (pcm) {
        memcpy(pcm + size_t(at) * 2, e->block.data + size_t(from) * 2, size_t(n) * 4);
        return;
    }
    const float *mix = e->mixbuffer + size_t(from) * 2;
    for (int32_t i = 0; i < 2 * n; i++) floats[size_t(at) * 2 + size_t(i)] = mix[i] / 32768.0f;
}

// Pulls frames through the same filler the refill thread uses, block by
// block, so the samples are those the device path writes into its buffer.
// The block being pulled is the one the queries report.
static int32_t TUNORA_Pull(VOXLER_ENGINE *e, int16_t *pcm, float *floats, int32_t frames)
{
    if ((!pcm && !floats) || frames <= 0) return 0;
    if (!e->source || e->block.device || e->thread || !e->block.data) {
        TUNORA_Refuse(e, TUNORA_ERROR_STATE);
        return 0;
    }
    int32_t written = 0;
    while (written < frames) {
        if (e->block.pullleft == 0) {
            if (e->block.ended) break;
            // Reported once its ring entry is written.
            const int32_t next = e->fillblock.load(std::memory_order_relaxed);
            VOXLER_Software_Fill(e);
            e->realblock.store(next, std::memory_order_release);
            e->block.pullleft = e->block.blockframes;
            if (e->block.pullleft == 0) break;
        }
        const int32_t block = e->realblock.load(std::memory_order_relaxed);
        const int32_t from = (block % e->block.datablocks) * e->settings.blocksize +
                             (e->block.blockframes - e->block.pullleft);
        const int32_t n = std::min(e->block.pullleft, frames - written);
        TUNORA_CopyOut(e, pcm, floats, written, from, n);
        e->block.pullleft -= n;
        written += n;
    }
    e->block.heardframes.fetch_add(uint64_t(written), std::memory_order_release);
    TUNORA_Done(e);
    return written;
}

int32_t TUNORA_Render(int16_t *dest, int32_t frames)
{
    return TUNORA_Pull(&VOXLER_DefaultEngine, dest, nullptr, frames);
}

int32_t TUNORA_RenderFloat(float *dest, int32_t frames)
{
    return TUNORA_Pull(&VOXLER_DefaultEngine, nullptr, dest, frames);
}

// ---------------------------------------------------------------------------
// Engines and the engine forms of the song calls.
// ---------------------------------------------------------------------------

VOXLER_ENGINE *VOXLER_CreateEngine(int32_t mixrate)
{
    return VOXLER_Engine_New(mixrate);
}

// The default engine lives as long as the program: freeing it stops it.
void VOXLER_FreeEngine(VOXLER_ENGINE *engine)
{
    if (engine == &VOXLER_DefaultEngine) TUNORA_Engine_Stop(engine);
    else if (engine) {
        VOXLER_Engine_Detach(engine);
        VOXLER_Effect_Release(engine);
        VOXLER_Engine_Delete(engine);
    }
}

VOXLER_EFFECT *TUNORA_CreateEffectFromSong(TUNORA_SONG *song, int32_t instrument, int32_t note)
{
    if (!song || song->magic == TUNORA_SONG_FREED || !song->instrument || instrument < 1 ||
        instrument > song->instrumentcount || note < 1 || note > 96)
        return nullptr;
    const TUNORA_INSTRUMENT &ins = song->instrument[instrument - 1];
    const int32_t slot = ins.notemap[note - 1];
    if (slot >= ins.samplecount || slot >= TUNORA_SAMPLESLOTS || !ins.sample[slot]) return nullptr;
    const TUNORA_SAMPLE *sample = ins.sample[slot];
    // The pitch the note has in the linear table, C-4 of a sample without
    // relative note or finetune at 8363 Hz (the Amiga table's is within a
    // cent of it).
    const double semitones = double(note - 49 + sample->relativenote) + sample->finetune / 128.0;
    const double hz = 8363.0 * std::pow(2.0, semitones / 12.0);
    return VOXLER_Effect_FromSample(sample, int32_t(std::lround(std::min(hz, 768000.0))));
}

VOXLER_ENGINE *VOXLER_GetDefaultEngine(void)
{
    return &VOXLER_DefaultEngine;
}

bool TUNORA_EngineStartRender(VOXLER_ENGINE *engine, TUNORA_SONG *song, int32_t order)
{
    if (!engine) return false;
    return TUNORA_StartOn(engine, song, order);
}

int32_t TUNORA_EngineRender(VOXLER_ENGINE *engine, int16_t *dest, int32_t frames)
{
    return engine ? TUNORA_Pull(engine, dest, nullptr, frames) : 0;
}

int32_t TUNORA_EngineRenderFloat(VOXLER_ENGINE *engine, float *dest, int32_t frames)
{
    return engine ? TUNORA_Pull(engine, nullptr, dest, frames) : 0;
}

bool TUNORA_EngineSeek(VOXLER_ENGINE *engine, uint64_t frame)
{
    return engine && TUNORA_Seek_To(engine, frame);
}

bool TUNORA_EngineSeekMs(VOXLER_ENGINE *engine, uint64_t ms)
{
    if (!engine) return false;
    const uint64_t rate = uint64_t(std::max(engine->settings.mixrate, 0));
    // Held below 2^64 / rate: larger times are past any song's end anyway.
    const uint64_t limit = rate ? UINT64_MAX / rate : 0;
    return TUNORA_Seek_To(engine, std::min(ms, limit) * rate / 1000);
}

bool TUNORA_EngineStop(VOXLER_ENGINE *engine)
{
    if (!engine) return false;
    TUNORA_Engine_Stop(engine);
    return TUNORA_Done(engine);
}

// What the engine renders now, or a refusal.
static TUNORA_SONG *TUNORA_Rendering(VOXLER_ENGINE *e)
{
    if (e->source && e->block.data) return &e->play;
    TUNORA_Refuse(e, TUNORA_ERROR_STATE);
    return nullptr;
}

bool TUNORA_EngineSetRepeat(VOXLER_ENGINE *engine, int32_t laps)
{
    if (!engine) return false;
    if (laps < -1) return TUNORA_Refuse(engine, TUNORA_ERROR_ARGUMENT);
    if (!TUNORA_Rendering(engine)) return false;
    engine->state.repeat = laps;
    // Laps after this one: what is left of laps once those played count.
    engine->state.lap.lapsleft = laps < 0 ? -1 : std::max(0, laps - engine->block.laps);
    return TUNORA_Done(engine);
}

bool TUNORA_EngineSetChannelMute(VOXLER_ENGINE *engine, int32_t channel, bool muted)
{
    if (!engine) return false;
    const TUNORA_SONG *song = TUNORA_Rendering(engine);
    if (!song) return false;
    const int32_t channels = std::clamp<int32_t>(song->channelcount, 0, TUNORA_CHANNELS);
    if (channel < 0 || channel >= channels) return TUNORA_Refuse(engine, TUNORA_ERROR_ARGUMENT);
    TUNORA_HearNow(engine, TUNORA_WithMute(TUNORA_Mutes(engine), channel, muted),
                   TUNORA_Separation(engine));
    return TUNORA_Done(engine);
}

bool TUNORA_EngineSetMode(VOXLER_ENGINE *engine, int32_t mode)
{
    if (!engine) return false;
    if (mode != TUNORA_MODE_DESIGNED && mode != TUNORA_MODE_TRACKER)
        return TUNORA_Refuse(engine, TUNORA_ERROR_ARGUMENT);
    TUNORA_SONG *song = TUNORA_Rendering(engine);
    if (!song) return false;
    // The refill thread reads the mode on every tick: no change under it.
    if (engine->thread) return TUNORA_Refuse(engine, TUNORA_ERROR_STATE);
    song->mode = mode;
    return TUNORA_Done(engine);
}

bool TUNORA_EngineGetPosition(VOXLER_ENGINE *engine, TUNORA_POSITION *where)
{
    if (!engine) {
        if (where) *where = TUNORA_POSITION{};
        return false;
    }
    return TUNORA_Position(engine, nullptr, where);
}

bool TUNORA_EngineGetLevels(VOXLER_ENGINE *engine, TUNORA_LEVELS *levels)
{
    if (!engine) {
        if (levels) *levels = TUNORA_LEVELS{};
        return false;
    }
    return TUNORA_Levels(engine, nullptr, levels);
}

TUNORA_RESULT TUNORA_EngineGetLastResult(VOXLER_ENGINE *engine)
{
    if (!engine) return TUNORA_ERROR_ARGUMENT;
    return std::atomic_ref<TUNORA_RESULT>(engine->block.lastresult)
        .load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Musical transitions and row events (the tick's side is tunora_jumps.cpp).
// ---------------------------------------------------------------------------

// The request word the tick reads: serial << 32 | when << 16 | order << 8 | row.
static bool TUNORA_AskJump(VOXLER_ENGINE *e, int32_t when, int32_t order, int32_t row)
{
    const uint64_t serial = (e->jumps.asked.load(std::memory_order_relaxed) >> 32) + 1;
    e->jumps.asked.store(serial << 32 | uint64_t(when) << 16 | uint64_t(order) << 8 |
                             uint64_t(row),
                         std::memory_order_release);
    return true;
}

bool TUNORA_EngineQueueJump(VOXLER_ENGINE *engine, int32_t order, int32_t row, int32_t when)
{
    if (!engine) return false;
    if (when < TUNORA_JUMP_ROW || when > TUNORA_JUMP_LAP || order < 0 || order > 255 || row < 0 ||
        row > 255) {
        std::atomic_ref<TUNORA_RESULT>(engine->block.lastresult)
            .store(TUNORA_ERROR_ARGUMENT, std::memory_order_relaxed);
        return false;
    }
    return TUNORA_AskJump(engine, when, order, row);
}

bool TUNORA_EngineCancelJump(VOXLER_ENGINE *engine)
{
    return engine && TUNORA_AskJump(engine, 0, 0, 0);
}

bool TUNORA_EngineGetJump(VOXLER_ENGINE *engine, TUNORA_JUMP *jump)
{
    if (!jump) return false;
    *jump = TUNORA_JUMP{};
    if (!engine) return false;
    const uint64_t asked = engine->jumps.asked.load(std::memory_order_acquire);
    const uint64_t done = engine->jumps.done.load(std::memory_order_acquire);
    jump->when = int32_t((asked >> 16) & 0xFF);
    jump->order = int32_t((asked >> 8) & 0xFF);
    jump->row = int32_t(asked & 0xFF);
    jump->queued = asked != done && jump->when != 0;
    return true;
}

bool TUNORA_EngineWatchRows(VOXLER_ENGINE *engine, bool watch)
{
    if (!engine) return false;
    TUNORA_ROWQUEUE &q = engine->rowevents;
    // What was written and not read is dropped: the reader's own index moves.
    q.head.store(q.tail.load(std::memory_order_acquire), std::memory_order_release);
    q.watch.row = TUNORA_Events_Row;
    q.on.store(watch ? 1 : 0, std::memory_order_release);
    // The tick reads the watch: a playback on the device takes it at its next
    // start; one this thread renders (or none) at once.
    if (!engine->thread && engine->state.engine == engine) engine->state.rows = watch ? &q.watch : nullptr;
    return true;
}

int32_t TUNORA_EnginePollRows(VOXLER_ENGINE *engine, TUNORA_ROWEVENT *rows, int32_t max)
{
    if (!engine || !rows || max <= 0) return 0;
    TUNORA_ROWQUEUE &q = engine->rowevents;
    // Only rows that have been heard (the device) or pulled (a render).
    TUNORA_POSITION where{};
    const bool playing = TUNORA_EngineGetPosition(engine, &where);
    uint64_t head = q.head.load(std::memory_order_relaxed);
    const uint64_t tail = q.tail.load(std::memory_order_acquire);
    int32_t n = 0;
    while (n < max && head != tail) {
        const TUNORA_ROWEVENT &row = q.ring[head % TUNORA_ROWEVENTS];
        if (!playing || row.frame > where.frames) break;
        rows[n++] = row;
        head++;
    }
    q.head.store(head, std::memory_order_release);
    return n;
}
