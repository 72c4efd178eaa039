// tunora.cpp - song control: loading and freeing songs, starting and stopping
// playback on the device or offline, tempo, repeat and mutes, the position
// queries and offline rendering. The public face of the music layer; called
// by the demo, the player and embedders.
#include "mirelo_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

TUNORA_INSTRUMENT TUNORA_DummyInstrument;  // zero-filled: no samples, envelopes off
TUNORA_SAMPLE TUNORA_DummySample;          // zero-filled: ends at 0, plays nothing

TUNORA_SONG *TUNORA_PlayingSong = nullptr;
TUNORA_TIMEINFO *TUNORA_TimeInfo = nullptr;

static bool TUNORA_Refuse(TUNORA_RESULT result)
{
    VOXLER_MixBlock.lastresult = result;
    return false;
}

static bool TUNORA_Done(void)
{
    VOXLER_MixBlock.lastresult = TUNORA_OK;
    return true;
}

// A song the caller may pass: not null, and not one freed already (as far
// as its memory still says so).
static bool TUNORA_Usable(const TUNORA_SONG *song)
{
    if (song && song->magic != TUNORA_SONG_FREED) return true;
    return TUNORA_Refuse(TUNORA_ERROR_ARGUMENT);
}

TUNORA_RESULT TUNORA_GetLastResult(void)
{
    return VOXLER_MixBlock.lastresult;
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
    free(song->state->startfinetunes);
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
    if (!song) TUNORA_SetResult(result, TUNORA_ERROR_MEMORY, -1, "out of memory for the song");
    else song->sampleloader = sampleloader;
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

bool TUNORA_FreeSong(TUNORA_SONG *song)
{
    if (!TUNORA_Usable(song)) return false;
    while (VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) {
    }
    TUNORA_StopSong(song);
    // Voices keep pointers into the sample data about to be released; a
    // later playback must never mix from it.
    VOXLER_ResetChannels();
    TUNORA_FreeTree(song);
    return TUNORA_Done();
}

void TUNORA_SetBPM(TUNORA_SONG *song, int32_t bpm)
{
    if (!song || song->magic == TUNORA_SONG_FREED) return;
    song->bpm = bpm;
    // A header BPM of 0 or below would give no tick length at all; the block
    // filler needs at least one frame per tick. The position reports the 1.
    if (bpm < 1) bpm = 1;
    // Single-precision constants widened to double: exactly floor(5 * rate /
    // (2 * bpm)) at the usual rates, which exact decimal constants miss.
    const double tick = 1000.0 / (double(bpm) * double(0.4f)) * double(VOXLER_MixRate) *
                        double(0.001f);
    song->samplespertick = tick < 1.0 ? 1 : int32_t(tick);
}

void TUNORA_ResetPlayback(TUNORA_SONG *song, int32_t order, bool hook)
{
    song->globalvol = song->defaultglobalvol;
    // A start inside the order list (and inside the 256-entry order table,
    // whatever songlength says) moves there on the first tick 0, as a
    // position jump would; anywhere else starts at the top.
    const bool seek = order > 0 && order < song->songlength && order < 256;
    song->nextorder = seek ? order : -1;
    song->nextrow = -1;
    song->tempo = song->defaulttempo;
    song->row = 0;
    song->cellrow = 0;
    song->order = 0;
    song->samplesleft = 0;
    song->tick = 0;
    song->rowdelay = 0;
    song->elapsedms = 0;
    song->syncmarker = 0;
    song->delayrepeats = 0;  // tracker mode's row state starts clean too
    song->loopnextrow = 0;
    if (hook && song->onplay) song->onplay(song);
    TUNORA_SetBPM(song, song->defaultbpm);

    // The pool and the i / i + 32 pairing hold 32 music channels at most.
    const int channels = std::clamp<int>(song->channelcount, 0, TUNORA_CHANNELS);
    for (int i = 0; i < channels; i++) {
        TUNORA_Channel[i] = TUNORA_CHANNEL{};
        TUNORA_Channel[i].mixchannel = &VOXLER_Channel[i];
    }
}

void TUNORA_ResetCounters(void)
{
    VOXLER_MixBlock.rendered = 0;
    VOXLER_MixBlock.laps = 0;
    VOXLER_MixBlock.ended = 0;
    VOXLER_MixBlock.endframe.store(UINT64_MAX, std::memory_order_relaxed);
}

// The buffers of one playback, the ring made silent, the filler pointed at
// the song. The device loops over all of them; a render pulls each block
// before the next is filled, so one block of buffers serves it (the ring of
// positions still goes round, so that a query on another thread never reads
// the entry being written).
static bool TUNORA_MakeBuffers(TUNORA_SONG *song, bool device)
{
    VOXLER_MixBlock.datablocks = device ? VOXLER_BufferSize / VOXLER_BlockSize : 1;
    const size_t frames = size_t(VOXLER_MixBlock.datablocks) * size_t(VOXLER_BlockSize);
    VOXLER_MixBlock.data = static_cast<int16_t *>(calloc(frames, 4));
    VOXLER_MixBlock.pullleft = 0;
    VOXLER_MixBlock.blockframes = 0;
    VOXLER_MixBufferMem = calloc(frames * 8 + 256, 1);
    if (!VOXLER_MixBlock.data || !VOXLER_MixBufferMem) return false;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(VOXLER_MixBufferMem);
    VOXLER_MixBuffer = reinterpret_cast<float *>((raw + 15) & ~uintptr_t(15));
    VOXLER_Software_ClearRing();
    TUNORA_TimeInfo = VOXLER_MixBlock.ring;
    TUNORA_PlayingSong = song;
    VOXLER_Software_FillBlock.store(0, std::memory_order_relaxed);
    VOXLER_Software_RealBlock.store(0, std::memory_order_relaxed);
    VOXLER_MixBlock.heardrate.store(VOXLER_MixRate, std::memory_order_relaxed);
    return true;
}

// What every start sets up, for the device path and offline rendering alike:
// the song's playback fields, its lap bookkeeping, the music channels and
// every buffer but the device header. Stops whatever played, clears every
// voice (none may point into a song that is not playing). A start inside the
// order list first learns what a start from the top has there.
static TUNORA_RESULT TUNORA_Begin(TUNORA_SONG *song, int32_t order, bool device)
{
    TUNORA_StopSong(song);
    VOXLER_ResetChannels();
    if (VOXLER_BlockSize <= 0 || VOXLER_BufferSize < VOXLER_BlockSize ||
        VOXLER_BufferSize / VOXLER_BlockSize > VOXLER_BLOCKS)
        return TUNORA_ERROR_STATE;
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state || !TUNORA_Laps_Create(song, &state->tables) || !TUNORA_Seek_NoteStart(song))
        return TUNORA_ERROR_MEMORY;
    TUNORA_Laps_Restart(&state->lap, state->repeat);
    state->mutesheard = 0;
    TUNORA_ResetCounters();
    int32_t tempo = -1, bpm = -1;
    if (order > 0 && order < song->songlength && order < 256) {
        if (!TUNORA_Seek_PrepareOrder(song, order, &tempo, &bpm)) return TUNORA_ERROR_MEMORY;
        TUNORA_ResetCounters();
        state->lap.lapframe = 0;
    }
    TUNORA_ResetPlayback(song, order, true);
    if (tempo >= 0) {
        song->tempo = tempo;
        TUNORA_SetBPM(song, bpm);
    }
    VOXLER_MixBlock.heardframes.store(0, std::memory_order_relaxed);
    // The device's meters show blocks rendered two seconds before they are
    // heard, so it measures every block; a render only for a caller that asks.
    VOXLER_MixBlock.levels.store(device, std::memory_order_relaxed);
    if (!TUNORA_MakeBuffers(song, device)) {
        TUNORA_StopSong(song);
        return TUNORA_ERROR_MEMORY;
    }
    // A render reports its start until its first block is pulled.
    VOXLER_Software_Note(&VOXLER_MixBlock.ring[0], song, nullptr);
    return TUNORA_OK;
}

bool TUNORA_PlaySongAt(TUNORA_SONG *song, int32_t order)
{
    if (!TUNORA_Usable(song)) return false;
    if (!VOXLER_WaveOutHandle) return TUNORA_Refuse(TUNORA_ERROR_STATE);
    const TUNORA_RESULT result = TUNORA_Begin(song, order, true);
    if (result != TUNORA_OK) return TUNORA_Refuse(result);
    if (!VOXLER_Software_StartDevice(0)) {
        TUNORA_StopSong(song);
        return TUNORA_Refuse(TUNORA_ERROR_MEMORY);
    }
    VOXLER_Software_Publish(song);
    return TUNORA_Done();
}

bool TUNORA_PlaySong(TUNORA_SONG *song)
{
    return TUNORA_PlaySongAt(song, 0);
}

bool TUNORA_StopSong(TUNORA_SONG *song)
{
    if (!TUNORA_Usable(song)) return false;
    VOXLER_Software_Stop();
    VOXLER_MixBlock.ended = 0;
    return TUNORA_Done();
}

bool TUNORA_SetMode(TUNORA_SONG *song, int32_t mode)
{
    if (!song || (mode != TUNORA_MODE_DESIGNED && mode != TUNORA_MODE_TRACKER)) return false;
    // The refill thread reads the mode on every tick: no change under it.
    if (song == TUNORA_PlayingSong && VOXLER_Software_hThread) return false;
    song->mode = mode;
    return true;
}

bool TUNORA_StartRenderAt(TUNORA_SONG *song, int32_t order)
{
    if (!TUNORA_Usable(song)) return false;
    const TUNORA_RESULT result = TUNORA_Begin(song, order, false);
    if (result != TUNORA_OK) return TUNORA_Refuse(result);
    VOXLER_Software_Publish(song);
    return TUNORA_Done();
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

bool TUNORA_SetChannelMute(TUNORA_SONG *song, int32_t channel, bool muted)
{
    if (!TUNORA_Usable(song)) return false;
    const int32_t channels = std::clamp<int32_t>(song->channelcount, 0, TUNORA_CHANNELS);
    if (channel < 0 || channel >= channels) return TUNORA_Refuse(TUNORA_ERROR_ARGUMENT);
    TUNORA_SONGSTATE *state = TUNORA_State(song);
    if (!state) return TUNORA_Refuse(TUNORA_ERROR_MEMORY);
    // The tick reads the bits on the refill thread.
    std::atomic_ref<uint32_t> mutes(state->mutes);
    if (muted) mutes.fetch_or(1u << channel, std::memory_order_relaxed);
    else mutes.fetch_and(~(1u << channel), std::memory_order_relaxed);
    return TUNORA_Done();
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
// (offline), when song is the one the queries answer for. The song pointer is
// only compared; the ring lives as long as the program.
static bool TUNORA_HeardEntry(const TUNORA_SONG *song, TUNORA_TIMEINFO *copy,
                              uint64_t *frames = nullptr, uint64_t *end = nullptr)
{
    const uint32_t generation = VOXLER_MixBlock.generation.load(std::memory_order_acquire);
    if (!song || (generation & 1) || VOXLER_MixBlock.heard.load(std::memory_order_acquire) != song)
        return false;
    // The refill thread moves the block heard on before it rewrites the
    // entry of the one left (with the block two seconds later): a copy made
    // while the block moved may be that entry, and is made again.
    bool steady = false;
    for (int attempt = 0; attempt < 4 && !steady; attempt++) {
        const int32_t block = VOXLER_Software_RealBlock.load(std::memory_order_acquire);
        TUNORA_CopyEntry(VOXLER_MixBlock.ring[block >= 0 && block < VOXLER_BLOCKS ? block : 0],
                         copy);
        steady = VOXLER_Software_RealBlock.load(std::memory_order_acquire) == block;
    }
    if (!steady) return false;
    // The device reports the block being heard, as order and row; a render
    // the frames handed out.
    if (frames)
        *frames = VOXLER_MixBlock.device.load(std::memory_order_acquire)
                      ? copy->frames
                      : VOXLER_MixBlock.heardframes.load(std::memory_order_acquire);
    if (end) *end = VOXLER_MixBlock.endframe.load(std::memory_order_acquire);
    // A start, stop or seek meanwhile: what was read may be half of it.
    return VOXLER_MixBlock.generation.load(std::memory_order_acquire) == generation;
}

int32_t TUNORA_GetOrder(TUNORA_SONG *song)
{
    TUNORA_TIMEINFO info{};
    return TUNORA_HeardEntry(song, &info) ? info.order : 0;
}

int32_t TUNORA_GetRow(TUNORA_SONG *song)
{
    TUNORA_TIMEINFO info{};
    return TUNORA_HeardEntry(song, &info) ? info.row : 0;
}

bool TUNORA_GetPosition(TUNORA_SONG *song, TUNORA_POSITION *where)
{
    if (!where) return false;
    *where = TUNORA_POSITION{};
    TUNORA_TIMEINFO info{};
    uint64_t frames = 0, end = 0;
    if (!TUNORA_HeardEntry(song, &info, &frames, &end)) return false;
    where->order = info.order;
    where->row = info.playingrow;
    where->tempo = info.tempo;
    where->bpm = info.bpm;
    where->laps = info.laps;
    const int32_t rate = VOXLER_MixBlock.heardrate.load(std::memory_order_relaxed);
    where->frames = frames;
    where->ms = rate > 0 ? uint32_t(frames * 1000 / uint64_t(rate)) : 0;
    where->ended = frames >= end;
    return true;
}

bool TUNORA_GetLevels(TUNORA_SONG *song, TUNORA_LEVELS *levels)
{
    if (!levels) return false;
    *levels = TUNORA_LEVELS{};
    if (song && VOXLER_MixBlock.heard.load(std::memory_order_acquire) == song)
        VOXLER_MixBlock.levels.store(1, std::memory_order_relaxed);
    TUNORA_TIMEINFO info{};
    if (!TUNORA_HeardEntry(song, &info)) return false;
    levels->peakleft = info.peakleft;
    levels->peakright = info.peakright;
    memcpy(levels->channel, info.level, sizeof levels->channel);
    return true;
}

int32_t TUNORA_GetTime(TUNORA_SONG *song)
{
    if (!song || song->magic == TUNORA_SONG_FREED) return 0;
    // While the song plays its record belongs to the refill thread: report
    // the marker at the end of the block rendered last, which is the row
    // being rendered to within one block.
    if (song == TUNORA_PlayingSong && TUNORA_TimeInfo) {
        const int32_t blocks = VOXLER_BufferSize / VOXLER_BlockSize;
        const int32_t next = VOXLER_Software_FillBlock.load(std::memory_order_acquire);
        TUNORA_TIMEINFO &last = TUNORA_TimeInfo[next == 0 ? blocks - 1 : next - 1];
        return std::atomic_ref<int32_t>(last.syncmarker).load(std::memory_order_relaxed);
    }
    return song->syncmarker;
}

// Copies up to frames frames from the block being pulled, as 16-bit values
// or as floats of the mix before the clip.
static void TUNORA_CopyOut(int16_t *pcm, float *floats, int32_t at, int32_t from, int32_t n)
{
    if (pcm) {
        memcpy(pcm + size_t(at) * 2, VOXLER_MixBlock.data + size_t(from) * 2, size_t(n) * 4);
        return;
    }
    const float *mix = VOXLER_MixBuffer + size_t(from) * 2;
    for (int32_t i = 0; i < 2 * n; i++) floats[size_t(at) * 2 + size_t(i)] = mix[i] / 32768.0f;
}

// Pulls frames through the same filler the refill thread uses, block by
// block, so the samples are those the device path writes into its buffer.
// The block being pulled is the one the queries report.
static int32_t TUNORA_Pull(int16_t *pcm, float *floats, int32_t frames)
{
    if ((!pcm && !floats) || frames <= 0) return 0;
    if (!TUNORA_PlayingSong || VOXLER_MixBlock.device || VOXLER_Software_hThread ||
        !VOXLER_MixBlock.data) {
        TUNORA_Refuse(TUNORA_ERROR_STATE);
        return 0;
    }
    int32_t written = 0;
    while (written < frames) {
        if (VOXLER_MixBlock.pullleft == 0) {
            if (VOXLER_MixBlock.ended) break;
            // Reported once its ring entry is written.
            const int32_t next = VOXLER_Software_FillBlock.load(std::memory_order_relaxed);
            VOXLER_Software_Fill();
            VOXLER_Software_RealBlock.store(next, std::memory_order_release);
            VOXLER_MixBlock.pullleft = VOXLER_MixBlock.blockframes;
            if (VOXLER_MixBlock.pullleft == 0) break;
        }
        const int32_t block = VOXLER_Software_RealBlock.load(std::memory_order_relaxed);
        const int32_t from = (block % VOXLER_MixBlock.datablocks) * VOXLER_BlockSize +
                             (VOXLER_MixBlock.blockframes - VOXLER_MixBlock.pullleft);
        const int32_t n = std::min(VOXLER_MixBlock.pullleft, frames - written);
        TUNORA_CopyOut(pcm, floats, written, from, n);
        VOXLER_MixBlock.pullleft -= n;
        written += n;
    }
    VOXLER_MixBlock.heardframes.fetch_add(uint64_t(written), std::memory_order_release);
    TUNORA_Done();
    return written;
}

int32_t TUNORA_Render(int16_t *dest, int32_t frames)
{
    return TUNORA_Pull(dest, nullptr, frames);
}

int32_t TUNORA_RenderFloat(float *dest, int32_t frames)
{
    return TUNORA_Pull(nullptr, dest, frames);
}
