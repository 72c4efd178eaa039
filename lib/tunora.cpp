// tunora.cpp - song control: loading and freeing songs, starting and stopping
// playback, tempo, the position queries and offline rendering. The public
// face of the music layer; called by the demo, the player and embedders.
#include "mirelo_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>

TUNORA_INSTRUMENT TUNORA_DummyInstrument;  // zero-filled: no samples, envelopes off
TUNORA_SAMPLE TUNORA_DummySample;          // zero-filled: ends at 0, plays nothing

TUNORA_SONG *TUNORA_PlayingSong = nullptr;
TUNORA_TIMEINFO *TUNORA_TimeInfo = nullptr;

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
    VOXLER_FILE *file = VOXLER_File_Open(name, 0, 0);
    if (!file) {
        free(song);
        TUNORA_SetResult(result, TUNORA_ERROR_OPEN, -1,
                         VOXLER_File_OpenCallback ? "the open callback could not open the module"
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
    if (!song) return false;
    while (VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) {
    }
    TUNORA_StopSong(song);
    // Voices keep pointers into the sample data about to be released; a
    // later playback must never mix from it.
    VOXLER_ResetChannels();
    TUNORA_FreeTree(song);
    return true;
}

void TUNORA_SetBPM(TUNORA_SONG *song, int32_t bpm)
{
    if (!song) return;
    song->bpm = bpm;
    // A header BPM of 0 or below would give no tick length at all; the block
    // filler needs at least one frame per tick.
    if (bpm < 1) bpm = 1;
    // Single-precision constants widened to double: exactly floor(5 * rate /
    // (2 * bpm)) at the usual rates, which exact decimal constants miss.
    const double tick = 1000.0 / (double(bpm) * double(0.4f)) * double(VOXLER_MixRate) *
                        double(0.001f);
    song->samplespertick = tick < 1.0 ? 1 : int32_t(tick);
}

static int32_t TUNORA_Blocks(void)
{
    return VOXLER_BufferSize / VOXLER_BlockSize;
}

// What every start sets up, for the device path and offline rendering alike:
// the song's playback fields, the music channels and every buffer but the
// device header. The caller has stopped whatever played.
static bool TUNORA_SetUpPlayback(TUNORA_SONG *song, int32_t order)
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
    song->order = 0;
    song->samplesleft = 0;
    song->tick = 0;
    song->rowdelay = 0;
    song->elapsedms = 0;
    song->syncmarker = 0;
    song->delayrepeats = 0;  // tracker mode's row state starts clean too
    song->loopnextrow = 0;
    if (song->onplay) song->onplay(song);
    TUNORA_SetBPM(song, song->defaultbpm);

    // The pool and the i / i + 32 pairing hold 32 music channels at most.
    const int channels = song->channelcount < 0 ? 0
                         : song->channelcount > TUNORA_CHANNELS ? TUNORA_CHANNELS
                                                                : song->channelcount;
    for (int i = 0; i < channels; i++) {
        TUNORA_Channel[i] = TUNORA_CHANNEL{};
        TUNORA_Channel[i].mixchannel = &VOXLER_Channel[i];
    }

    TUNORA_TimeInfo = static_cast<TUNORA_TIMEINFO *>(
        calloc(size_t(TUNORA_Blocks()), sizeof(TUNORA_TIMEINFO)));
    VOXLER_MixBlock.data = static_cast<int16_t *>(calloc(size_t(VOXLER_BufferSize), 4));
    VOXLER_MixBlock.pullleft = 0;
    VOXLER_MixBufferMem = calloc(size_t(VOXLER_BufferSize) * 8 + 256, 1);
    if (!TUNORA_TimeInfo || !VOXLER_MixBlock.data || !VOXLER_MixBufferMem) return false;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(VOXLER_MixBufferMem);
    VOXLER_MixBuffer = reinterpret_cast<float *>((raw + 15) & ~uintptr_t(15));
    TUNORA_PlayingSong = song;
    VOXLER_Software_FillBlock.store(0, std::memory_order_relaxed);
    VOXLER_Software_RealBlock.store(0, std::memory_order_relaxed);
    return true;
}

// Time-critical where the system lets us (a real-time class needs the
// privilege); where it does not, the thread runs at normal priority.
static void TUNORA_RaisePriority(std::thread *thread)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    if (param.sched_priority > sched_get_priority_max(SCHED_FIFO))
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(thread->native_handle(), SCHED_FIFO, &param);
}

// Stops, clears every voice (none may point into a song that is not
// playing), and sets the playback up. False with nothing left allocated when
// the engine has no settings yet or an allocation fails.
static bool TUNORA_Start(TUNORA_SONG *song, int32_t order)
{
    TUNORA_StopSong(song);
    VOXLER_ResetChannels();
    if (VOXLER_BlockSize <= 0 || VOXLER_BufferSize < VOXLER_BlockSize) return false;
    if (!TUNORA_SetUpPlayback(song, order)) {
        TUNORA_StopSong(song);
        return false;
    }
    return true;
}

bool TUNORA_PlaySongAt(TUNORA_SONG *song, int32_t order)
{
    if (!song) return false;
    if (!TUNORA_Start(song, order)) return false;

    VOXLER_WAVEHDR *header = &VOXLER_MixBlock.wavehdr;
    *header = VOXLER_WAVEHDR{};
    header->lpData = VOXLER_MixBlock.data;
    header->dwBufferLength = uint32_t(VOXLER_BufferSize) * 4;
    VOXLER_WaveOut_PrepareHeader(VOXLER_WaveOutHandle, header);

    // Every block once, on this thread: about two seconds of the song are
    // rendered before anything is heard.
    do {
        VOXLER_Software_Fill();
    } while (VOXLER_Software_FillBlock.load(std::memory_order_relaxed) != 0);

    VOXLER_WaveOut_Write(VOXLER_WaveOutHandle, header);
    VOXLER_Software_Exit.store(0, std::memory_order_release);
    VOXLER_Software_ThreadFinished.store(0, std::memory_order_release);
    VOXLER_Software_hThread = new std::thread(VOXLER_Software_DoubleBufferThread, nullptr);
    TUNORA_RaisePriority(VOXLER_Software_hThread);
    return true;
}

bool TUNORA_PlaySong(TUNORA_SONG *song)
{
    return TUNORA_PlaySongAt(song, 0);
}

bool TUNORA_StopSong(TUNORA_SONG *song)
{
    if (!song) return false;
    VOXLER_Software_Exit.store(1, std::memory_order_release);
    // Silence at once rather than two seconds of the last laps looping; the
    // device's position then stays where it was, so the thread has nothing
    // left to catch up on while it ends.
    if (VOXLER_MixBlock.wavehdr.lpData) VOXLER_WaveOut_Reset(VOXLER_WaveOutHandle);
    while (VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) {
    }
    if (VOXLER_Software_hThread) {
        // Short looks: the thread notices the flag within one 5 ms sleep.
        while (!VOXLER_Software_ThreadFinished.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        VOXLER_Software_hThread->join();
        delete VOXLER_Software_hThread;
        VOXLER_Software_hThread = nullptr;
    }
    if (VOXLER_MixBufferMem) {
        free(VOXLER_MixBufferMem);
        VOXLER_MixBufferMem = nullptr;
        VOXLER_MixBuffer = nullptr;
    }
    VOXLER_WAVEHDR *header = &VOXLER_MixBlock.wavehdr;
    if (header->lpData) {
        // The reset above gave the buffer back; only now may it be freed.
        VOXLER_WaveOut_UnprepareHeader(VOXLER_WaveOutHandle, header);
        header->dwFlags &= ~VOXLER_WHDR_PREPARED;
        header->lpData = nullptr;
    }
    free(VOXLER_MixBlock.data);
    VOXLER_MixBlock.data = nullptr;
    VOXLER_MixBlock.pullleft = 0;
    TUNORA_PlayingSong = nullptr;
    if (TUNORA_TimeInfo) {
        free(TUNORA_TimeInfo);
        TUNORA_TimeInfo = nullptr;
    }
    return true;
}

// The ring entry of the block being heard (device) or last pulled (offline);
// null when nothing plays.
static const TUNORA_TIMEINFO *TUNORA_HeardBlock(void)
{
    if (!TUNORA_TimeInfo) return nullptr;
    return &TUNORA_TimeInfo[VOXLER_Software_RealBlock.load(std::memory_order_acquire)];
}

int32_t TUNORA_GetOrder(TUNORA_SONG *song)
{
    const TUNORA_TIMEINFO *info = song ? TUNORA_HeardBlock() : nullptr;
    if (!info) return 0;
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(info->order))
        .load(std::memory_order_relaxed);
}

int32_t TUNORA_GetRow(TUNORA_SONG *song)
{
    const TUNORA_TIMEINFO *info = song ? TUNORA_HeardBlock() : nullptr;
    if (!info) return 0;
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(info->row))
        .load(std::memory_order_relaxed);
}

bool TUNORA_GetPosition(TUNORA_SONG *song, TUNORA_POSITION *where)
{
    if (!where) return false;
    *where = TUNORA_POSITION{};
    const TUNORA_TIMEINFO *info = song ? TUNORA_HeardBlock() : nullptr;
    if (!info) return false;
    TUNORA_TIMEINFO &entry = const_cast<TUNORA_TIMEINFO &>(*info);
    where->order = std::atomic_ref<uint8_t>(entry.order).load(std::memory_order_relaxed);
    where->row = std::atomic_ref<uint8_t>(entry.row).load(std::memory_order_relaxed);
    where->tempo = std::atomic_ref<int32_t>(entry.tempo).load(std::memory_order_relaxed);
    where->bpm = std::atomic_ref<int32_t>(entry.bpm).load(std::memory_order_relaxed);
    where->ms = std::atomic_ref<uint32_t>(entry.ms).load(std::memory_order_relaxed);
    return true;
}

int32_t TUNORA_GetTime(TUNORA_SONG *song)
{
    if (!song) return 0;
    // While the song plays its record belongs to the refill thread: report
    // the marker at the end of the block rendered last, which is the row
    // being rendered to within one block.
    if (song == TUNORA_PlayingSong && TUNORA_TimeInfo) {
        const int32_t blocks = TUNORA_Blocks();
        const int32_t next = VOXLER_Software_FillBlock.load(std::memory_order_acquire);
        TUNORA_TIMEINFO &last = TUNORA_TimeInfo[next == 0 ? blocks - 1 : next - 1];
        return std::atomic_ref<int32_t>(last.syncmarker).load(std::memory_order_relaxed);
    }
    return song->syncmarker;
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
    if (!song) return false;
    return TUNORA_Start(song, order);
}

bool TUNORA_StartRender(TUNORA_SONG *song)
{
    return TUNORA_StartRenderAt(song, 0);
}

// Pulls frames through the same filler the refill thread uses, block by
// block, so the samples are those the device path writes into its buffer.
// The block being pulled is the one the queries report.
int32_t TUNORA_Render(int16_t *dest, int32_t frames)
{
    if (!dest || frames <= 0 || !TUNORA_PlayingSong || VOXLER_Software_hThread ||
        !VOXLER_MixBlock.data)
        return 0;
    int32_t written = 0;
    while (written < frames) {
        if (VOXLER_MixBlock.pullleft == 0) {
            VOXLER_Software_RealBlock.store(
                VOXLER_Software_FillBlock.load(std::memory_order_relaxed),
                std::memory_order_release);
            VOXLER_Software_Fill();
            VOXLER_MixBlock.pullleft = VOXLER_BlockSize;
        }
        const int32_t block = VOXLER_Software_RealBlock.load(std::memory_order_relaxed);
        const int32_t from = block * VOXLER_BlockSize + (VOXLER_BlockSize - VOXLER_MixBlock.pullleft);
        const int32_t n = std::min(VOXLER_MixBlock.pullleft, frames - written);
        memcpy(dest + size_t(written) * 2, VOXLER_MixBlock.data + size_t(from) * 2,
               size_t(n) * 4);
        VOXLER_MixBlock.pullleft -= n;
        written += n;
    }
    return written;
}
