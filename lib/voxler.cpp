// voxler.cpp - engine settings, the mixer voice pool, the block filler and
// the refill thread with its device start and stop. VOXLER_Init/VOXLER_Close
// are called by programs; song control starts, walks and stops playback
// through the filler and the thread.
#include "mirelo_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

int32_t VOXLER_MixRate = 0;
float VOXLER_OOMixRate = 0.0f;
int32_t VOXLER_BlockSize = 0;
int32_t VOXLER_BufferSize = 0;
int32_t VOXLER_BufferSizeMs = 1000;
VOXLER_WAVEOUT *VOXLER_WaveOutHandle = nullptr;
int32_t mix_volumerampsteps = 0;
float mix_1overvolumerampsteps = 0.0f;

VOXLER_CHANNEL VOXLER_Channel[VOXLER_CHANNELS];

float *VOXLER_MixBuffer = nullptr;
void *VOXLER_MixBufferMem = nullptr;
VOXLER_MIXBLOCK VOXLER_MixBlock;

std::atomic<int32_t> VOXLER_Software_FillBlock{0};
std::atomic<int32_t> VOXLER_Software_RealBlock{0};
std::atomic<uint8_t> VOXLER_Software_Exit{0};
std::atomic<uint8_t> VOXLER_Software_UpdateMutex{0};
std::atomic<uint8_t> VOXLER_Software_ThreadFinished{1};
std::thread *VOXLER_Software_hThread = nullptr;

// Lowest rate whose ramp is at least one frame (345 * 128 / 44100 = 1) up to
// a rate no device offers, so every setting below stays in range.
constexpr int32_t VOXLER_MINRATE = 345;
constexpr int32_t VOXLER_MAXRATE = 768000;
constexpr int32_t VOXLER_MINGAIN = -10000;
constexpr int32_t VOXLER_MAXGAIN = 2400;
// Frames of sample data a channel level looks at from each voice's position.
constexpr uint32_t VOXLER_LEVELWINDOW = 128;

void VOXLER_ResetChannels(void)
{
    for (int i = 0; i < VOXLER_CHANNELS; i++) {
        VOXLER_Channel[i] = VOXLER_CHANNEL{};
        VOXLER_Channel[i].index = i;
        VOXLER_Channel[i].stepint = 1;
    }
}

static bool VOXLER_CallbacksSet(void)
{
    return VOXLER_File_OpenCallback && VOXLER_File_CloseCallback && VOXLER_File_ReadCallback &&
           VOXLER_File_SeekCallback && VOXLER_File_TellCallback;
}

// Every setting the sound layer derives from the rate, in integer arithmetic
// with truncating division; the reciprocals are stored as 32-bit floats.
bool VOXLER_SettingsFor(int32_t mixrate, VOXLER_ENGINESETTINGS *settings)
{
    if (!settings || mixrate < VOXLER_MINRATE || mixrate > VOXLER_MAXRATE) return false;
    settings->mixrate = mixrate;
    settings->oomixrate = float(1.0 / mixrate);
    settings->blocksize = (mixrate * 20 / 1000 + 3) & ~3;
    settings->buffersize = (VOXLER_BufferSizeMs / 20) * settings->blocksize * 2;
    settings->rampsteps = mixrate * 128 / 44100;
    settings->oorampsteps = float(1.0 / settings->rampsteps);
    return true;
}

VOXLER_ENGINESETTINGS VOXLER_GetSettings(void)
{
    return VOXLER_ENGINESETTINGS{VOXLER_MixRate,   VOXLER_OOMixRate,    VOXLER_BlockSize,
                                 VOXLER_BufferSize, mix_volumerampsteps, mix_1overvolumerampsteps};
}

void VOXLER_PutSettings(const VOXLER_ENGINESETTINGS &settings)
{
    VOXLER_MixRate = settings.mixrate;
    VOXLER_OOMixRate = settings.oomixrate;
    VOXLER_BlockSize = settings.blocksize;
    VOXLER_BufferSize = settings.buffersize;
    mix_volumerampsteps = settings.rampsteps;
    mix_1overvolumerampsteps = settings.oorampsteps;
}

// The settings and a fresh voice pool.
static bool VOXLER_SetEngine(int32_t mixrate)
{
    VOXLER_ENGINESETTINGS settings{};
    if (!VOXLER_SettingsFor(mixrate, &settings)) return false;
    VOXLER_PutSettings(settings);
    VOXLER_ResetChannels();
    return true;
}

static bool VOXLER_Refuse(TUNORA_RESULT result)
{
    VOXLER_MixBlock.lastresult = result;
    return false;
}

static bool VOXLER_CheckInit(int32_t mixrate)
{
    if (!VOXLER_CallbacksSet()) return VOXLER_Refuse(TUNORA_ERROR_STATE);
    if (mixrate < VOXLER_MINRATE || mixrate > VOXLER_MAXRATE)
        return VOXLER_Refuse(TUNORA_ERROR_ARGUMENT);
    return true;
}

// The buffers of a playback cannot serve another rate or device: whatever
// plays or renders is stopped before the engine changes.
bool VOXLER_Init(int32_t mixrate)
{
    if (!VOXLER_CheckInit(mixrate)) return false;
    VOXLER_Software_Stop();
    VOXLER_Close();
    VOXLER_MixRate = mixrate;
    const int32_t opened = VOXLER_WaveOut_Open(&VOXLER_WaveOutHandle, mixrate);
    if (opened != 0)
        return VOXLER_Refuse(opened == VOXLER_WAVEOUT_NOMEMORY ? TUNORA_ERROR_MEMORY
                                                               : TUNORA_ERROR_OPEN);
    if (!VOXLER_SetEngine(mixrate)) return VOXLER_Refuse(TUNORA_ERROR_MEMORY);
    VOXLER_MixBlock.lastresult = TUNORA_OK;
    return true;
}

bool VOXLER_InitOffline(int32_t mixrate)
{
    if (!VOXLER_CheckInit(mixrate)) return false;
    VOXLER_Software_Stop();
    // A device left open would play at the old rate; offline means none.
    VOXLER_Close();
    VOXLER_MixRate = mixrate;
    if (!VOXLER_SetEngine(mixrate)) return VOXLER_Refuse(TUNORA_ERROR_MEMORY);
    VOXLER_MixBlock.lastresult = TUNORA_OK;
    return true;
}

void VOXLER_Close(void)
{
    if (!VOXLER_WaveOutHandle) return;
    // The refill thread asks the device where it plays: it ends first.
    if (VOXLER_MixBlock.device) VOXLER_Software_Stop();
    VOXLER_WaveOut_Reset(VOXLER_WaveOutHandle);
    VOXLER_WaveOut_Close(VOXLER_WaveOutHandle);
    // The handle is gone with the device: keeping it would leave the next
    // VOXLER_Init closing freed memory.
    VOXLER_WaveOutHandle = nullptr;
}

void VOXLER_SetGain(int32_t millibel)
{
    const int32_t gain = std::clamp(millibel, VOXLER_MINGAIN, VOXLER_MAXGAIN);
    std::atomic_ref<int32_t>(VOXLER_MixBlock.gain).store(gain, std::memory_order_relaxed);
}

void VOXLER_SetStereoSeparation(int32_t percent)
{
    const int32_t separation = std::clamp(percent, 0, 200);
    std::atomic_ref<int32_t>(VOXLER_MixBlock.separation)
        .store(separation, std::memory_order_relaxed);
}

// The listening settings on the block's floats; the defaults skip the
// arithmetic, so the mix stays as designed bit for bit.
static void VOXLER_Software_Shape(float *mix, int32_t frames)
{
    const int32_t separation =
        std::atomic_ref<int32_t>(VOXLER_MixBlock.separation).load(std::memory_order_relaxed);
    const int32_t gain =
        std::atomic_ref<int32_t>(VOXLER_MixBlock.gain).load(std::memory_order_relaxed);
    if (separation != 100) {
        const float width = float(separation) / 100.0f;
        for (int32_t i = 0; i < frames; i++) {
            const float mid = (mix[2 * i] + mix[2 * i + 1]) * 0.5f;
            const float side = (mix[2 * i] - mix[2 * i + 1]) * 0.5f * width;
            mix[2 * i] = mid + side;
            mix[2 * i + 1] = mid - side;
        }
    }
    if (gain != 0) {
        const float factor = float(std::pow(10.0, double(gain) / 2000.0));
        for (int32_t i = 0; i < 2 * frames; i++) mix[i] *= factor;
    }
}

// The largest |value| of count sample values, 0..32768: with SSE2 eight at a
// time, as the largest and the smallest value (exact in 16 bits, which the
// magnitude of -32768 is not).
int32_t VOXLER_Software_SamplePeak(const int16_t *data, int32_t count)
{
    int32_t high = 0, low = 0;
    int32_t i = 0;
#if defined(__x86_64__)
    __m128i most = _mm_setzero_si128(), least = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        most = _mm_max_epi16(most, v);
        least = _mm_min_epi16(least, v);
    }
    alignas(16) int16_t lanes[2][8];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes[0]), most);
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes[1]), least);
    for (int k = 0; k < 8; k++) {
        high = std::max<int32_t>(high, lanes[0][k]);
        low = std::min<int32_t>(low, lanes[1][k]);
    }
#endif
    for (; i < count; i++) {
        high = std::max<int32_t>(high, data[i]);
        low = std::min<int32_t>(low, data[i]);
    }
    return std::max(high, -low);
}

// 0..255: the voice's louder side (or ramp) times the largest value of its
// sample data in the next frames it plays. Read only, beside the mixer.
static int32_t VOXLER_VoiceLevel(const VOXLER_CHANNEL &v)
{
    const TUNORA_SAMPLE *s = v.sample;
    if (!s || !s->data) return 0;
    const int32_t volume =
        std::max({v.leftvol, v.rightvol, v.rampleftvol >> 8, v.ramprightvol >> 8});
    if (volume <= 0) return 0;
    const uint64_t end = std::min<uint64_t>(uint64_t(s->loopstart) + s->looplength, s->length);
    if (v.position >= end) return 0;
    const uint64_t stop = std::min<uint64_t>(end, uint64_t(v.position) + VOXLER_LEVELWINDOW);
    const int32_t peak = VOXLER_Software_SamplePeak(s->data + v.position,
                                                    int32_t(stop - v.position));
    return std::min(255, int32_t(int64_t(std::min(volume, 255)) * peak / 32767));
}

template <typename T>
static void VOXLER_Put(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// The largest |value| of each side of the mix, as the rule peak = max(peak,
// |x|) value by value gives it: a NaN is passed over. With SSE2 two frames
// at a time, to the same floats: the maximum is exact in any order, and
// maxps keeps its second operand, the peak so far, where the value is a NaN.
void VOXLER_Software_Peaks(const float *mix, int32_t frames, float *left, float *right)
{
    float l = 0.0f, r = 0.0f;
    int32_t i = 0;
#if defined(__x86_64__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 peak = _mm_setzero_ps();  // left, right, left, right
    for (; i + 2 <= frames; i += 2)
        peak = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(mix + 2 * i), magnitude), peak);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak);
    l = std::max(lanes[0], lanes[2]);
    r = std::max(lanes[1], lanes[3]);
#endif
    for (; i < frames; i++) {
        l = std::max(l, std::fabs(mix[2 * i]));
        r = std::max(r, std::fabs(mix[2 * i + 1]));
    }
    *left = l;
    *right = r;
}

static int32_t VOXLER_PeakValue(float peak)
{
    return peak >= 2147483520.0f ? INT32_MAX : int32_t(peak);
}

// Where the song stands at the end of the block (mix: its floats), or at its
// start before any block (mix null), for the queries.
void VOXLER_Software_Note(TUNORA_TIMEINFO *info, const TUNORA_SONG *song, const float *mix)
{
    VOXLER_Put(info->ms, uint32_t(song->elapsedms));
    VOXLER_Put(info->row, uint8_t(song->row));
    // A pattern loop that jumps back moves row during its own row (to the
    // row before the loop's start: -1 for row 0), and GetRow reports that;
    // the position names the row being played, which the XM player keeps.
    VOXLER_Put(info->playingrow,
               uint8_t(song->ontick == TUNORA_UpdateXM ? song->cellrow : song->row));
    VOXLER_Put(info->order, uint8_t(song->order));
    // The values in use: a row of tempo 0 lasts one tick, a BPM below 1
    // plays as 1.
    VOXLER_Put(info->tempo, std::max<int32_t>(song->tempo, 1));
    VOXLER_Put(info->bpm, std::max<int32_t>(song->bpm, 1));
    VOXLER_Put(info->syncmarker, song->syncmarker);
    VOXLER_Put(info->laps, VOXLER_MixBlock.laps);
    VOXLER_Put(info->frames, VOXLER_MixBlock.rendered);
    // Levels nobody asks for are left at 0 (they read the mix and the voices'
    // sample data: a few percent of a render).
    const bool measure = VOXLER_MixBlock.levels.load(std::memory_order_relaxed) != 0;
    float left = 0.0f, right = 0.0f;
    if (mix && measure) VOXLER_Software_Peaks(mix, VOXLER_BlockSize, &left, &right);
    VOXLER_Put(info->peakleft, VOXLER_PeakValue(left));
    VOXLER_Put(info->peakright, VOXLER_PeakValue(right));
    for (int i = 0; i < TUNORA_CHANNELS; i++) {
        const int32_t level =
            measure ? std::max(VOXLER_VoiceLevel(VOXLER_Channel[i]),
                               VOXLER_VoiceLevel(VOXLER_Channel[i + TUNORA_CHANNELS]))
                    : 0;
        VOXLER_Put(info->level[i], uint8_t(level));
    }
}

void VOXLER_Software_ClearRing(void)
{
    for (TUNORA_TIMEINFO &info : VOXLER_MixBlock.ring) {
        VOXLER_Put(info.order, uint8_t(0));
        VOXLER_Put(info.row, uint8_t(0));
        VOXLER_Put(info.playingrow, uint8_t(0));
        VOXLER_Put(info.ms, 0u);
        VOXLER_Put(info.tempo, 0);
        VOXLER_Put(info.bpm, 0);
        VOXLER_Put(info.syncmarker, 0);
        VOXLER_Put(info.laps, 0);
        VOXLER_Put(info.frames, uint64_t(0));
        VOXLER_Put(info.peakleft, 0);
        VOXLER_Put(info.peakright, 0);
        for (uint8_t &level : info.level) VOXLER_Put(level, uint8_t(0));
    }
}

int32_t VOXLER_Software_Play(TUNORA_SONG *song, float *mix, int32_t frames)
{
    int32_t left = song->samplesleft;
    int32_t done = 0;
    while (done < frames && !VOXLER_MixBlock.ended) {
        if (left <= 0) {
            if (song->ontick) song->ontick(song);
            // The song's end is at the start of this tick: nothing of it plays.
            if (VOXLER_MixBlock.ended) break;
            // A tick of no frames would stall the block; at least one.
            left = std::max<int32_t>(song->samplespertick, 1);
        }
        const int32_t n = std::min(left, frames - done);
        if (mix) VOXLER_Mixer_FPU_Ramp(mix + size_t(done) * 2, n);
        else VOXLER_Mixer_Advance(n);
        // Truncated per piece, from the float reciprocal widened to double:
        // the song's designed clock, which runs slightly behind; the exact
        // time is counted in frames.
        const uint32_t ms = uint32_t(double(n) * double(VOXLER_OOMixRate) * 1000.0);
        song->elapsedms = int32_t(uint32_t(song->elapsedms) + ms);
        VOXLER_MixBlock.rendered += uint64_t(n);
        done += n;
        left -= n;
    }
    song->samplesleft = left;
    return done;
}

int32_t VOXLER_Software_Walk(TUNORA_SONG *song)
{
    if (!song || VOXLER_BlockSize <= 0) return 0;
    return VOXLER_Software_Play(song, nullptr, VOXLER_BlockSize);
}

// Renders block VOXLER_Software_FillBlock: plays the song through the block
// (silence once it has ended), shapes it by the listening settings, notes the
// position reached in the time-info ring and clips the block to 16 bits.
// Allocates nothing, locks nothing, calls nothing of the system.
void VOXLER_Software_Fill(void)
{
    if (VOXLER_BlockSize <= 0) return;
    const int32_t blocks = VOXLER_BufferSize / VOXLER_BlockSize;
    const int32_t fillblock = VOXLER_Software_FillBlock.load(std::memory_order_relaxed);
    const int32_t next = fillblock + 1 >= blocks ? 0 : fillblock + 1;
    TUNORA_SONG *song = TUNORA_PlayingSong;
    if (!song || !VOXLER_MixBuffer || !VOXLER_MixBlock.data || !TUNORA_TimeInfo) {
        // Nothing to render into; still move on, or a catch-up never ends.
        VOXLER_Software_FillBlock.store(next, std::memory_order_release);
        return;
    }
    const int32_t datablock = fillblock % std::max(VOXLER_MixBlock.datablocks, 1);
    const int32_t mixpos = datablock * VOXLER_BlockSize;
    float *mix = VOXLER_MixBuffer + size_t(mixpos) * 2;
    memset(mix, 0, size_t(VOXLER_BlockSize) * 2 * sizeof(float));
    VOXLER_MixBlock.blockframes = VOXLER_Software_Play(song, mix, VOXLER_BlockSize);
    VOXLER_Software_Shape(mix, VOXLER_MixBlock.blockframes);
    VOXLER_Software_Note(&TUNORA_TimeInfo[fillblock], song, mix);
    VOXLER_MixerClipCopy_Float32(VOXLER_MixBlock.data + size_t(mixpos) * 2, mix, VOXLER_BlockSize);
    // Release: a reader of the counter finds the ring entry complete.
    VOXLER_Software_FillBlock.store(next, std::memory_order_release);
}

// The refill thread: each time the device has taken a block it asks the
// device where it plays and refills every block the device has left, so
// about two seconds stay rendered ahead; in between it sleeps, woken by the
// device's audio thread (about 50 times a second at 20 ms blocks). The stop
// flag is looked at only between catch-ups (a stop wakes the thread); a hold
// of the main thread is looked at before every block (seq_cst against the
// main thread's own store and look, so one of the two always sees the other),
// and its release wakes the thread.
uint32_t VOXLER_Software_DoubleBufferThread(void *unused)
{
    (void)unused;
    VOXLER_Software_ThreadFinished.store(0, std::memory_order_release);
    for (;;) {
        // Every wake from here on (a stop's included) ends the sleep below at once.
        const uint32_t wakes = VOXLER_WaveOut_Wakes(VOXLER_WaveOutHandle);
        if (VOXLER_Software_Exit.load(std::memory_order_seq_cst)) break;
        // 64-bit byte count: the 2^32 wrap after 6.8 hours never comes; a
        // failing query reports the last good position, so no jump either.
        uint64_t bytes = 0;
        VOXLER_WaveOut_GetPosition(VOXLER_WaveOutHandle, &bytes);
        const uint64_t frame = bytes >> 2;
        VOXLER_Software_UpdateMutex.store(1, std::memory_order_seq_cst);
        // The settings too are the main thread's while it holds the song (a
        // length scan at another rate): read only inside. Held, the thread
        // sleeps until the release wakes it.
        uint64_t wakebytes = UINT64_MAX;
        if (!VOXLER_MixBlock.hold.load(std::memory_order_seq_cst)) {
            const uint64_t block = uint64_t(VOXLER_BlockSize);
            wakebytes = (frame / block + 1) * block * 4;
            const int32_t blocks = VOXLER_BufferSize / VOXLER_BlockSize;
            const int32_t current = int32_t((frame % uint64_t(VOXLER_BufferSize)) /
                                            uint64_t(VOXLER_BlockSize));
            while (VOXLER_Software_FillBlock.load(std::memory_order_relaxed) != current) {
                // The queries move on to the next block before the entry of
                // the one left is refilled: a query that read the old block
                // number sees it changed after its copy (the entry's release
                // stores come after this one) and does not report an entry
                // two seconds ahead.
                const int32_t real = VOXLER_Software_RealBlock.load(std::memory_order_relaxed) + 1;
                VOXLER_Software_RealBlock.store(real == blocks ? 0 : real,
                                                std::memory_order_release);
                VOXLER_Software_Fill();
            }
        }
        VOXLER_Software_UpdateMutex.store(0, std::memory_order_release);
        // Until the device has taken the block it plays: then that block is
        // free to refill. 100 ms at most, for a paused or lost device and a
        // manual one (still far less than the two seconds rendered ahead).
        VOXLER_WaveOut_WaitPosition(VOXLER_WaveOutHandle, wakebytes, wakes, 100);
    }
    VOXLER_Software_ThreadFinished.store(1, std::memory_order_release);
    return 0;
}

void VOXLER_Software_Hold(void)
{
    VOXLER_MixBlock.hold.store(1, std::memory_order_seq_cst);
    while (VOXLER_Software_UpdateMutex.load(std::memory_order_seq_cst)) {
    }
}

void VOXLER_Software_Release(void)
{
    VOXLER_MixBlock.hold.store(0, std::memory_order_seq_cst);
    VOXLER_WaveOut_Wake(VOXLER_WaveOutHandle);
}

// Time-critical where the system lets us (a real-time class needs the
// privilege); where it does not, the thread runs at normal priority.
static void VOXLER_Software_RaisePriority(std::thread *thread)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    if (param.sched_priority > sched_get_priority_max(SCHED_FIFO))
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(thread->native_handle(), SCHED_FIFO, &param);
}

bool VOXLER_Software_StartDevice(uint32_t startbyte)
{
    VOXLER_WAVEHDR *header = &VOXLER_MixBlock.wavehdr;
    *header = VOXLER_WAVEHDR{};
    header->lpData = VOXLER_MixBlock.data;
    header->dwBufferLength = uint32_t(VOXLER_BufferSize) * 4;
    VOXLER_WaveOut_PrepareHeader(VOXLER_WaveOutHandle, header);

    // Every block once (from the next to fill), on this thread: about two
    // seconds of the song are rendered before anything is heard.
    do {
        VOXLER_Software_Fill();
    } while (VOXLER_Software_FillBlock.load(std::memory_order_relaxed) != 0);

    VOXLER_MixBlock.device.store(1, std::memory_order_relaxed);
    VOXLER_WaveOut_WriteAt(VOXLER_WaveOutHandle, header, startbyte);
    VOXLER_Software_Exit.store(0, std::memory_order_release);
    VOXLER_Software_ThreadFinished.store(0, std::memory_order_release);
    // The thread's records and the thread itself may be refused: a start
    // that fails, never an exception through the C interface.
    try {
        VOXLER_Software_hThread = new std::thread(VOXLER_Software_DoubleBufferThread, nullptr);
    } catch (...) {
        return false;
    }
    VOXLER_Software_RaisePriority(VOXLER_Software_hThread);
    return true;
}

void VOXLER_Software_StopThread(void)
{
    VOXLER_Software_Exit.store(1, std::memory_order_release);
    VOXLER_WaveOut_Wake(VOXLER_WaveOutHandle);
    // Silence at once rather than two seconds of the last laps looping; the
    // device's position then stays where it was, so the thread has nothing
    // left to catch up on while it ends.
    if (VOXLER_MixBlock.wavehdr.lpData) VOXLER_WaveOut_Reset(VOXLER_WaveOutHandle);
    while (VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) {
    }
    if (VOXLER_Software_hThread) {
        // Short looks: woken above, the thread ends at its next look at the flag.
        while (!VOXLER_Software_ThreadFinished.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        VOXLER_Software_hThread->join();
        delete VOXLER_Software_hThread;
        VOXLER_Software_hThread = nullptr;
    }
}

// A sequence lock for readers on any thread: odd while the playback changes;
// a query that sees the count change while it reads reports nothing. The
// ring is written with release stores and read with acquire loads, so a
// reader that sees a value written after the count went odd sees it odd.
void VOXLER_Software_Unpublish(void)
{
    VOXLER_MixBlock.heard.store(nullptr, std::memory_order_release);
    const uint32_t g = VOXLER_MixBlock.generation.load(std::memory_order_relaxed);
    if (!(g & 1)) VOXLER_MixBlock.generation.store(g + 1, std::memory_order_release);
}

void VOXLER_Software_Publish(TUNORA_SONG *song)
{
    VOXLER_MixBlock.heard.store(song, std::memory_order_release);
    const uint32_t g = VOXLER_MixBlock.generation.load(std::memory_order_relaxed);
    VOXLER_MixBlock.generation.store((g | 1u) + 1, std::memory_order_release);
}

void VOXLER_Software_Stop(void)
{
    // The queries let go of the song before anything of it changes.
    VOXLER_Software_Unpublish();
    VOXLER_Software_StopThread();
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
    VOXLER_MixBlock.datablocks = 0;
    VOXLER_MixBlock.pullleft = 0;
    VOXLER_MixBlock.blockframes = 0;
    VOXLER_MixBlock.device.store(0, std::memory_order_relaxed);
    TUNORA_PlayingSong = nullptr;
    TUNORA_TimeInfo = nullptr;
}
