// voxler.cpp - engine settings, the mixer voice pool, the block filler and
// the refill thread with its device start and stop. VOXLER_Init/VOXLER_Close
// are called by programs; song control starts, walks and stops playback
// through the filler and the thread.
#include "mirelo_internal.h"
#include "voxler_device.h"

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

VOXLER_ENGINE VOXLER_DefaultEngine;

// Lowest rate whose ramp is at least one frame (345 * 128 / 44100 = 1) up to
// a rate no device offers, so every setting below stays in range.
constexpr int32_t VOXLER_MINRATE = 345;
constexpr int32_t VOXLER_MAXRATE = 768000;
constexpr int32_t VOXLER_MINGAIN = -10000;
constexpr int32_t VOXLER_MAXGAIN = 2400;
constexpr int32_t VOXLER_MINLATENCY = 15;
constexpr int32_t VOXLER_MAXLATENCY = 2000;
// Frames of sample data a channel level looks at from each voice's position.
constexpr uint32_t VOXLER_LEVELWINDOW = 128;

static void VOXLER_ResetVoices(VOXLER_ENGINE *e, int32_t first, int32_t end)
{
    for (int i = first; i < end; i++) {
        e->voices[i] = VOXLER_CHANNEL{};
        e->voices[i].index = i;
        e->voices[i].stepint = 1;
    }
}

// The sounds' voices are left alone: the device may be mixing them while a
// song starts, stops or seeks.
void VOXLER_ResetChannels(VOXLER_ENGINE *e)
{
    VOXLER_ResetVoices(e, 0, VOXLER_EFFECTVOICE);
}

static bool VOXLER_CallbacksSet(void)
{
    return VOXLER_File_OpenCallback && VOXLER_File_CloseCallback && VOXLER_File_ReadCallback &&
           VOXLER_File_SeekCallback && VOXLER_File_TellCallback;
}

// Every setting the sound layer derives from the rate, in integer arithmetic
// with truncating division; the reciprocals are stored as 32-bit floats.
bool VOXLER_SettingsFor(int32_t mixrate, VOXLER_ENGINESETTINGS *settings, int32_t buffersizems)
{
    if (!settings || mixrate < VOXLER_MINRATE || mixrate > VOXLER_MAXRATE) return false;
    settings->mixrate = mixrate;
    settings->oomixrate = float(1.0 / mixrate);
    settings->blocksize = (mixrate * 20 / 1000 + 3) & ~3;
    settings->buffersize = (buffersizems / 20) * settings->blocksize * 2;
    settings->rampsteps = mixrate * 128 / 44100;
    settings->oorampsteps = float(1.0 / settings->rampsteps);
    return true;
}

bool VOXLER_Engine_Set(VOXLER_ENGINE *e, int32_t mixrate)
{
    VOXLER_ENGINESETTINGS settings{};
    if (!VOXLER_SettingsFor(mixrate, &settings, e->buffersizems)) return false;
    e->settings = settings;
    VOXLER_ResetVoices(e, 0, VOXLER_CHANNELS);
    return true;
}

// The record is large (its ring, voices and channels) and holds atomics:
// made by new, which value-initialises it, never by malloc.
VOXLER_ENGINE *VOXLER_Engine_New(int32_t mixrate)
{
    VOXLER_ENGINESETTINGS settings{};
    if (!VOXLER_SettingsFor(mixrate, &settings)) return nullptr;
    VOXLER_ENGINE *e = new (std::nothrow) VOXLER_ENGINE{};
    if (e) VOXLER_Engine_Set(e, mixrate);
    return e;
}

static bool VOXLER_Refuse(TUNORA_RESULT result)
{
    std::atomic_ref<TUNORA_RESULT>(VOXLER_DefaultEngine.block.lastresult)
        .store(result, std::memory_order_relaxed);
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
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    if (!VOXLER_CheckInit(mixrate)) return false;
    VOXLER_Software_Stop(e);
    VOXLER_Close();
    e->settings.mixrate = mixrate;
    const int32_t opened = VOXLER_WaveOut_Open(&e->waveout, mixrate, e->periodms);
    if (opened != 0)
        return VOXLER_Refuse(opened == VOXLER_WAVEOUT_NOMEMORY ? TUNORA_ERROR_MEMORY
                                                               : TUNORA_ERROR_OPEN);
    if (!VOXLER_Engine_Set(e, mixrate)) return VOXLER_Refuse(TUNORA_ERROR_MEMORY);
    // The device takes the engine's sounds and gain from now on, before any song.
    VOXLER_WaveOut_SetEngine(e->waveout, e, VOXLER_Engine_DevicePlain, VOXLER_Engine_DeviceStage);
    std::atomic_ref<TUNORA_RESULT>(e->block.lastresult).store(TUNORA_OK, std::memory_order_relaxed);
    return true;
}

// Memory loads need no file callbacks, and neither does rendering.
bool VOXLER_InitOffline(int32_t mixrate)
{
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    if (mixrate < VOXLER_MINRATE || mixrate > VOXLER_MAXRATE)
        return VOXLER_Refuse(TUNORA_ERROR_ARGUMENT);
    VOXLER_Software_Stop(e);
    // A device left open would play at the old rate; offline means none.
    VOXLER_Close();
    e->settings.mixrate = mixrate;
    if (!VOXLER_Engine_Set(e, mixrate)) return VOXLER_Refuse(TUNORA_ERROR_MEMORY);
    std::atomic_ref<TUNORA_RESULT>(e->block.lastresult).store(TUNORA_OK, std::memory_order_relaxed);
    return true;
}

// Stops what the engine plays on the device and takes its stream off it.
void VOXLER_Engine_Detach(VOXLER_ENGINE *e)
{
    if (!e->waveout) return;
    if (e->block.device) VOXLER_Software_Stop(e);
    VOXLER_WaveOut_Close(e->waveout);
    e->waveout = nullptr;
}

void VOXLER_Close(void)
{
    VOXLER_ENGINE *e = &VOXLER_DefaultEngine;
    if (!e->waveout) return;
    // The engines a program attached go first: their refill threads ask
    // their streams where the device plays.
    VOXLER_WAVEDEVICE *d = e->waveout->out;
    for (VOXLER_WAVEOUT *w : d->streams)
        if (w && w != e->waveout && w->engine) VOXLER_Engine_Detach(w->engine);
    // The refill thread asks the device where it plays: it ends first.
    if (e->block.device) VOXLER_Software_Stop(e);
    VOXLER_WaveOut_Reset(e->waveout);
    VOXLER_WaveOut_Close(e->waveout);
    // The handle is gone with the device: keeping it would leave the next
    // VOXLER_Init closing freed memory.
    e->waveout = nullptr;
}

void VOXLER_Pause(bool paused)
{
    VOXLER_WaveOut_Pause(VOXLER_DefaultEngine.waveout, paused);
}

void VOXLER_SetGain(int32_t millibel)
{
    VOXLER_EngineSetGain(&VOXLER_DefaultEngine, millibel);
}


bool VOXLER_SetInterpolation(int32_t interpolation)
{
    return VOXLER_EngineSetInterpolation(&VOXLER_DefaultEngine, interpolation);
}

bool VOXLER_SetRamp(int32_t changes, int32_t attacks)
{
    return VOXLER_EngineSetRamp(&VOXLER_DefaultEngine, changes, attacks);
}

bool VOXLER_SetDither(int32_t dither, uint32_t seed)
{
    return VOXLER_EngineSetDither(&VOXLER_DefaultEngine, dither, seed);
}

// The listening settings on the block's floats; the defaults skip the
// arithmetic, so the mix stays as designed bit for bit. On the device the
// sounds and the gain wait for the audio thread, which applies them as it
// takes the block.
static void VOXLER_Software_Shape(VOXLER_ENGINE *e, float *mix, int32_t frames)
{
    const int32_t separation =
        std::atomic_ref<int32_t>(e->block.separation).load(std::memory_order_relaxed);
    if (separation != 100) {
        const float width = float(separation) / 100.0f;
        for (int32_t i = 0; i < frames; i++) {
            const float mid = (mix[2 * i] + mix[2 * i + 1]) * 0.5f;
            const float side = (mix[2 * i] - mix[2 * i + 1]) * 0.5f * width;
            mix[2 * i] = mid + side;
            mix[2 * i + 1] = mid - side;
        }
    }
    if (!e->block.device.load(std::memory_order_relaxed)) {
        VOXLER_Effect_Mix(e, mix, frames);
        VOXLER_Gain_Apply(&e->block.gain, e->settings.mixrate, mix, frames);
    }
}

// The request word: a serial that tells requests apart, the time and the
// target, so that the taker never sees half of one.
constexpr int32_t VOXLER_MAXFADEMS = 600000;

constexpr uint64_t VOXLER_FADEFROMSILENCE = uint64_t(1) << 47;

void VOXLER_Gain_Ask(VOXLER_GAINSTAGE *g, int32_t millibel, int32_t ms, bool fromsilence)
{
    const uint64_t target = uint64_t(std::clamp(millibel, VOXLER_MINGAIN, VOXLER_MAXGAIN) + 10000);
    const uint64_t time = uint64_t(std::clamp(ms, 0, VOXLER_MAXFADEMS));
    const uint64_t serial = ((g->asked.load(std::memory_order_relaxed) >> 48) + 1) & 0xFFFF;
    g->asked.store(serial << 48 | (fromsilence ? VOXLER_FADEFROMSILENCE : 0) | time << 16 | target,
                   std::memory_order_release);
}

static void VOXLER_Gain_Take(VOXLER_GAINSTAGE *g, int32_t rate)
{
    const uint64_t word = g->asked.load(std::memory_order_acquire);
    if (word == g->taken) return;
    g->taken = word;
    g->target = double(int32_t(word & 0xFFFF) - 10000);
    if (word & VOXLER_FADEFROMSILENCE) g->now = double(VOXLER_MINGAIN);
    const int64_t ms = int64_t((word >> 16) & 0x7FFFFFFF);
    g->left = ms * int64_t(std::max(rate, 1)) / 1000;
    if (g->left <= 0 || g->now == g->target) {
        g->left = 0;
        g->now = g->target;
        g->settled.store(word, std::memory_order_release);
    } else {
        g->step = (g->target - g->now) / double(g->left);
    }
    g->reached.store(int32_t(std::lround(g->now)), std::memory_order_relaxed);
}

bool VOXLER_Gain_Unity(VOXLER_GAINSTAGE *g)
{
    return g->asked.load(std::memory_order_acquire) == g->taken && g->left == 0 && g->now == 0.0;
}

// A fade moves the millibel evenly, so the factor changes by one ratio per
// frame: the curve is straight in decibels, as a listener hears it.
void VOXLER_Gain_Apply(VOXLER_GAINSTAGE *g, int32_t rate, float *mix, int32_t frames)
{
    VOXLER_Gain_Take(g, rate);
    int32_t i = 0;
    if (g->left > 0) {
        const int32_t n = int32_t(std::min<int64_t>(frames, g->left));
        double factor = std::pow(10.0, g->now / 2000.0);
        const double ratio = std::pow(10.0, g->step / 2000.0);
        for (; i < n; i++) {
            mix[2 * i] *= float(factor);
            mix[2 * i + 1] *= float(factor);
            factor *= ratio;
        }
        g->left -= n;
        g->now = g->left > 0 ? g->now + g->step * double(n) : g->target;
        if (g->left == 0) g->settled.store(g->taken, std::memory_order_release);
        g->reached.store(int32_t(std::lround(g->now)), std::memory_order_relaxed);
    }
    if (i < frames && g->now != 0.0) {
        const float factor = float(std::pow(10.0, g->now / 2000.0));
        for (; i < frames; i++) {
            mix[2 * i] *= factor;
            mix[2 * i + 1] *= factor;
        }
    }
}

bool VOXLER_Engine_DevicePlain(VOXLER_ENGINE *e)
{
    return VOXLER_Gain_Unity(&e->block.gain) && VOXLER_Effect_Idle(e);
}

void VOXLER_Engine_DeviceStage(VOXLER_ENGINE *e, float *mix, int32_t frames)
{
    VOXLER_Effect_Mix(e, mix, frames);
    VOXLER_Gain_Apply(&e->block.gain, e->settings.mixrate, mix, frames);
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
void VOXLER_Software_Note(VOXLER_ENGINE *e, TUNORA_TIMEINFO *info, const float *mix)
{
    const TUNORA_SONG *song = &e->play;
    VOXLER_Put(info->ms, uint32_t(song->elapsedms));
    VOXLER_Put(info->row, uint8_t(song->row));
    // A pattern loop that jumps back moves row during its own row (to the
    // row before the loop's start: -1 for row 0), and GetRow reports that;
    // the position names the row being played, which the XM player keeps.
    VOXLER_Put(info->playingrow,
               uint8_t(e->state.cellrows ? song->cellrow : song->row));
    VOXLER_Put(info->order, uint8_t(song->order));
    // The values in use: a row of tempo 0 lasts one tick, a BPM below 1
    // plays as 1.
    VOXLER_Put(info->tempo, std::max<int32_t>(song->tempo, 1));
    VOXLER_Put(info->bpm, std::max<int32_t>(song->bpm, 1));
    VOXLER_Put(info->syncmarker, song->syncmarker);
    VOXLER_Put(info->laps, e->block.laps);
    VOXLER_Put(info->frames, e->block.rendered);
    // Levels nobody asks for are left at 0 (they read the mix and the voices'
    // sample data: a few percent of a render).
    const bool measure = e->block.levels.load(std::memory_order_relaxed) != 0;
    float left = 0.0f, right = 0.0f;
    if (mix && measure) VOXLER_Software_Peaks(mix, e->settings.blocksize, &left, &right);
    VOXLER_Put(info->peakleft, VOXLER_PeakValue(left));
    VOXLER_Put(info->peakright, VOXLER_PeakValue(right));
    for (int i = 0; i < TUNORA_CHANNELS; i++) {
        const int32_t level =
            measure ? std::max(VOXLER_VoiceLevel(e->voices[i]),
                               VOXLER_VoiceLevel(e->voices[i + TUNORA_CHANNELS]))
                    : 0;
        VOXLER_Put(info->level[i], uint8_t(level));
    }
}

void VOXLER_Software_ClearRing(VOXLER_ENGINE *e)
{
    for (TUNORA_TIMEINFO &info : e->block.ring) {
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

// The piece loop of VOXLER_Software_Play; without voices the mixer is not
// called at all (VOXLER_Software_WalkTicks).
static int32_t VOXLER_Software_Pieces(VOXLER_ENGINE *e, float *mix, int32_t frames, bool voices)
{
    TUNORA_SONG *song = &e->play;
    int32_t left = song->samplesleft;
    int32_t done = 0;
    while (done < frames && !e->block.ended) {
        if (left <= 0) {
            if (song->ontick) song->ontick(song);
            // The song's end is at the start of this tick: nothing of it plays.
            if (e->block.ended) break;
            // A tick of no frames would stall the block; at least one.
            left = std::max<int32_t>(song->samplespertick, 1);
        }
        const int32_t n = std::min(left, frames - done);
        if (mix) VOXLER_Mixer_FPU_Ramp(e, mix + size_t(done) * 2, n);
        else if (voices) VOXLER_Mixer_Advance(e, n);
        // Truncated per piece, from the float reciprocal widened to double:
        // the song's designed clock, which runs slightly behind; the exact
        // time is counted in frames.
        const uint32_t ms = uint32_t(double(n) * double(e->settings.oomixrate) * 1000.0);
        song->elapsedms = int32_t(uint32_t(song->elapsedms) + ms);
        e->block.rendered += uint64_t(n);
        done += n;
        left -= n;
    }
    song->samplesleft = left;
    return done;
}

int32_t VOXLER_Software_Play(VOXLER_ENGINE *e, float *mix, int32_t frames)
{
    return VOXLER_Software_Pieces(e, mix, frames, true);
}

int32_t VOXLER_Software_Walk(VOXLER_ENGINE *e)
{
    if (e->settings.blocksize <= 0) return 0;
    return VOXLER_Software_Pieces(e, nullptr, e->settings.blocksize, true);
}

int32_t VOXLER_Software_WalkTicks(VOXLER_ENGINE *e)
{
    if (e->settings.blocksize <= 0) return 0;
    return VOXLER_Software_Pieces(e, nullptr, e->settings.blocksize, false);
}

// Renders block e->fillblock: plays the song through the block
// (silence once it has ended), shapes it by the listening settings, notes the
// position reached in the time-info ring and clips the block to 16 bits.
// Allocates nothing, locks nothing, calls nothing of the system.
void VOXLER_Software_Fill(VOXLER_ENGINE *e)
{
    if (e->settings.blocksize <= 0) return;
    const int32_t blocks = e->settings.buffersize / e->settings.blocksize;
    const int32_t fillblock = e->fillblock.load(std::memory_order_relaxed);
    const int32_t next = fillblock + 1 >= blocks ? 0 : fillblock + 1;
    TUNORA_SONG *song = e->source;
    if (!song || !e->mixbuffer || !e->block.data || !e->timeinfo) {
        // Nothing to render into; still move on, or a catch-up never ends.
        e->fillblock.store(next, std::memory_order_release);
        return;
    }
    const int32_t datablock = fillblock % std::max(e->block.datablocks, 1);
    const int32_t mixpos = datablock * e->settings.blocksize;
    float *mix = e->mixbuffer + size_t(mixpos) * 2;
    memset(mix, 0, size_t(e->settings.blocksize) * 2 * sizeof(float));
    e->block.blockframes = VOXLER_Software_Play(e, mix, e->settings.blocksize);
    VOXLER_Software_Shape(e, mix, e->block.blockframes);
    VOXLER_Software_Note(e, &e->timeinfo[fillblock], mix);
    int16_t *out = e->block.data + size_t(mixpos) * 2;
    const VOXLER_SOUND sound = VOXLER_Sound_Get(e);
    if (sound.dither == VOXLER_DITHER_TRIANGULAR)
        VOXLER_MixerClipCopy_Dither(out, mix, e->settings.blocksize, sound.ditherseed,
                                    e->block.rendered - uint64_t(e->block.blockframes));
    else
        VOXLER_MixerClipCopy_Float32(out, mix, e->settings.blocksize);
    // Release: a reader of the counter finds the ring entry complete.
    e->fillblock.store(next, std::memory_order_release);
}

// The refill thread: each time the device has taken a block it asks the
// device where it plays and refills every block the device has left, so
// about two seconds stay rendered ahead; in between it sleeps, woken by the
// device's audio thread (about 50 times a second at 20 ms blocks). The stop
// flag is looked at only between catch-ups (a stop wakes the thread). Walks,
// scans and seeks run on engines of their own: nothing holds this one.
uint32_t VOXLER_Software_DoubleBufferThread(VOXLER_ENGINE *e)
{
    e->threadfinished.store(0, std::memory_order_release);
    for (;;) {
        // Every wake from here on (a stop's included) ends the sleep below at once.
        const uint32_t wakes = VOXLER_WaveOut_Wakes(e->waveout);
        if (e->exit.load(std::memory_order_seq_cst)) break;
        // 64-bit byte count: the 2^32 wrap after 6.8 hours never comes; a
        // failing query reports the last good position, so no jump either.
        uint64_t bytes = 0;
        VOXLER_WaveOut_GetPosition(e->waveout, &bytes);
        const uint64_t frame = bytes >> 2;
        e->updatemutex.store(1, std::memory_order_seq_cst);
        const uint64_t block = uint64_t(e->settings.blocksize);
        const uint64_t wakebytes = (frame / block + 1) * block * 4;
        const int32_t blocks = e->settings.buffersize / e->settings.blocksize;
        const int32_t current =
            int32_t((frame % uint64_t(e->settings.buffersize)) / uint64_t(e->settings.blocksize));
        while (e->fillblock.load(std::memory_order_relaxed) != current) {
            // The queries move on to the next block before the entry of the
            // one left is refilled: a query that read the old block number
            // sees it changed after its copy (the entry's release stores come
            // after this one) and does not report an entry two seconds ahead.
            const int32_t real = e->realblock.load(std::memory_order_relaxed) + 1;
            e->realblock.store(real == blocks ? 0 : real, std::memory_order_release);
            VOXLER_Software_Fill(e);
        }
        e->updatemutex.store(0, std::memory_order_release);
        // Until the device has taken the block it plays: then that block is
        // free to refill. 100 ms at most, for a paused or lost device and a
        // manual one (still far less than the two seconds rendered ahead).
        VOXLER_WaveOut_WaitPosition(e->waveout, wakebytes, wakes, 100);
    }
    e->threadfinished.store(1, std::memory_order_release);
    return 0;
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

bool VOXLER_Software_StartDevice(VOXLER_ENGINE *e, uint32_t startbyte)
{
    VOXLER_WAVEHDR *header = &e->block.wavehdr;
    *header = VOXLER_WAVEHDR{};
    header->lpData = e->block.data;
    header->dwBufferLength = uint32_t(e->settings.buffersize) * 4;
    header->lpFloats = e->mixbuffer;
    VOXLER_WaveOut_PrepareHeader(e->waveout, header);
    VOXLER_WaveOut_SetEngine(e->waveout, e, VOXLER_Engine_DevicePlain, VOXLER_Engine_DeviceStage);
    // From the first block on the device applies the gain, not the fill.
    e->block.device.store(1, std::memory_order_relaxed);

    // Every block once (from the next to fill), on this thread: about two
    // seconds of the song are rendered before anything is heard.
    do {
        VOXLER_Software_Fill(e);
    } while (e->fillblock.load(std::memory_order_relaxed) != 0);

    VOXLER_WaveOut_WriteAt(e->waveout, header, startbyte);
    return VOXLER_Software_StartThread(e);
}

void VOXLER_Software_HoldDevice(VOXLER_ENGINE *e, bool hold)
{
    if (!e->waveout) return;
    if (hold) VOXLER_WaveOut_Lock(e->waveout->out);
    else VOXLER_WaveOut_Unlock(e->waveout->out);
}

int32_t VOXLER_Software_PeriodBlocks(VOXLER_ENGINE *e)
{
    const int64_t block = int64_t(std::max(e->settings.blocksize, 1)) * 4;
    return int32_t((int64_t(VOXLER_WaveOut_Ahead(e->waveout)) + block - 1) / block) + 1;
}

bool VOXLER_Software_StartThread(VOXLER_ENGINE *e)
{
    e->exit.store(0, std::memory_order_release);
    e->threadfinished.store(0, std::memory_order_release);
    // The thread's records and the thread itself may be refused: a start
    // that fails, never an exception through the C interface.
    try {
        e->thread = new std::thread(VOXLER_Software_DoubleBufferThread, e);
    } catch (...) {
        return false;
    }
    VOXLER_Software_RaisePriority(e->thread);
    return true;
}

void VOXLER_Software_StopThread(VOXLER_ENGINE *e)
{
    VOXLER_Software_EndThread(e, true);
}

void VOXLER_Software_EndThread(VOXLER_ENGINE *e, bool silence)
{
    e->exit.store(1, std::memory_order_release);
    VOXLER_WaveOut_Wake(e->waveout);
    // Silence at once rather than two seconds of the last laps looping; the
    // device's position then stays where it was, so the thread has nothing
    // left to catch up on while it ends.
    if (silence && e->block.wavehdr.lpData) VOXLER_WaveOut_Reset(e->waveout);
    while (e->updatemutex.load(std::memory_order_acquire)) {
    }
    if (e->thread) {
        // Short looks: woken above, the thread ends at its next look at the flag.
        while (!e->threadfinished.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        e->thread->join();
        delete e->thread;
        e->thread = nullptr;
    }
}

// A sequence lock for readers on any thread: odd while the playback changes;
// a query that sees the count change while it reads reports nothing. The
// ring is written with release stores and read with acquire loads, so a
// reader that sees a value written after the count went odd sees it odd.
void VOXLER_Software_Unpublish(VOXLER_ENGINE *e)
{
    e->block.heard.store(nullptr, std::memory_order_release);
    const uint32_t g = e->block.generation.load(std::memory_order_relaxed);
    if (!(g & 1)) e->block.generation.store(g + 1, std::memory_order_release);
}

void VOXLER_Software_Publish(VOXLER_ENGINE *e, TUNORA_SONG *song)
{
    e->block.heard.store(song, std::memory_order_release);
    const uint32_t g = e->block.generation.load(std::memory_order_relaxed);
    e->block.generation.store((g | 1u) + 1, std::memory_order_release);
}

void VOXLER_Software_Stop(VOXLER_ENGINE *e)
{
    // The queries let go of the song before anything of it changes.
    VOXLER_Software_Unpublish(e);
    VOXLER_Software_StopThread(e);
    if (e->mixbuffermem) {
        free(e->mixbuffermem);
        e->mixbuffermem = nullptr;
        e->mixbuffer = nullptr;
    }
    VOXLER_WAVEHDR *header = &e->block.wavehdr;
    if (header->lpData) {
        // The reset above gave the buffer back; only now may it be freed.
        VOXLER_WaveOut_UnprepareHeader(e->waveout, header);
        header->dwFlags &= ~VOXLER_WHDR_PREPARED;
        header->lpData = nullptr;
    }
    free(e->block.data);
    e->block.data = nullptr;
    e->block.datablocks = 0;
    e->block.pullleft = 0;
    e->block.blockframes = 0;
    e->block.device.store(0, std::memory_order_relaxed);
    // An engine of a program's own lets go of the song: it may be freed now.
    if (e->source && e != &VOXLER_DefaultEngine && e->source->state)
        std::atomic_ref<int32_t>(e->source->state->users).fetch_sub(1, std::memory_order_acq_rel);
    e->source = nullptr;
    e->timeinfo = nullptr;
}

bool VOXLER_EnginePlay(VOXLER_ENGINE *engine, bool play)
{
    if (!engine) return false;
    VOXLER_ENGINE *d = &VOXLER_DefaultEngine;
    auto refuse = [engine](TUNORA_RESULT result) {
        std::atomic_ref<TUNORA_RESULT>(engine->block.lastresult)
            .store(result, std::memory_order_relaxed);
        return false;
    };
    if (engine == d) return play && d->waveout ? true : refuse(TUNORA_ERROR_STATE);
    if (!play) {
        VOXLER_Engine_Detach(engine);
        return true;
    }
    if (engine->waveout) return true;
    // One output at one rate: an engine at another rate would play off pitch.
    if (!d->waveout) return refuse(TUNORA_ERROR_STATE);
    if (engine->settings.mixrate != d->waveout->out->mixrate)
        return refuse(TUNORA_ERROR_ARGUMENT);
    // Whatever it renders offline stops: the device takes its audio now.
    if (engine->source) VOXLER_Software_Stop(engine);
    const int32_t opened = VOXLER_WaveOut_OpenStream(d->waveout, &engine->waveout);
    if (opened != 0) {
        engine->waveout = nullptr;
        return refuse(opened == VOXLER_WAVEOUT_NOMEMORY ? TUNORA_ERROR_MEMORY : TUNORA_ERROR_STATE);
    }
    VOXLER_WaveOut_SetEngine(engine->waveout, engine, VOXLER_Engine_DevicePlain,
                             VOXLER_Engine_DeviceStage);
    return true;
}

bool VOXLER_EngineSetGain(VOXLER_ENGINE *engine, int32_t millibel)
{
    return VOXLER_EngineFade(engine, millibel, 0);
}

bool VOXLER_EngineFade(VOXLER_ENGINE *engine, int32_t millibel, int32_t ms)
{
    if (!engine || ms < 0) return false;
    VOXLER_Gain_Ask(&engine->block.gain, millibel, ms, false);
    return true;
}

bool VOXLER_EngineCrossfade(VOXLER_ENGINE *from, VOXLER_ENGINE *to, int32_t ms)
{
    if (!from || !to || from == to || ms < 0) return false;
    // The one coming in starts from silence; both move over the same time.
    VOXLER_Gain_Ask(&to->block.gain, 0, ms, true);
    VOXLER_Gain_Ask(&from->block.gain, VOXLER_MINGAIN, ms, false);
    return true;
}

bool VOXLER_EngineGetFade(VOXLER_ENGINE *engine, VOXLER_FADE *fade)
{
    if (!fade) return false;
    *fade = VOXLER_FADE{};
    if (!engine) return false;
    const VOXLER_GAINSTAGE &g = engine->block.gain;
    const uint64_t asked = g.asked.load(std::memory_order_acquire);
    fade->millibel = g.reached.load(std::memory_order_relaxed);
    fade->target = int32_t(asked & 0xFFFF) - 10000;
    fade->moving = g.settled.load(std::memory_order_acquire) != asked;
    return true;
}

void VOXLER_SetLatency(int32_t ms)
{
    VOXLER_DefaultEngine.periodms = std::clamp(ms, VOXLER_MINLATENCY, VOXLER_MAXLATENCY);
}

int32_t VOXLER_GetLatency(void)
{
    return VOXLER_DefaultEngine.periodms;
}

