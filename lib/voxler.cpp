// voxler.cpp - engine settings, the mixer voice pool, the block filler and
// the refill thread. VOXLER_Init/VOXLER_Close are called by programs; song
// control starts and stops playback through the filler and the thread.
#include "mirelo_internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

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

void VOXLER_ResetChannels(void)
{
    for (int i = 0; i < VOXLER_CHANNELS; i++) {
        VOXLER_Channel[i] = VOXLER_CHANNEL{};
        VOXLER_Channel[i].index = i;
        VOXLER_Channel[i].stepint = 1;
    }
}

static bool VOXLER_CanInit(int32_t mixrate)
{
    const bool callbacks = VOXLER_File_OpenCallback && VOXLER_File_CloseCallback &&
                           VOXLER_File_ReadCallback && VOXLER_File_SeekCallback &&
                           VOXLER_File_TellCallback;
    return callbacks && mixrate >= VOXLER_MINRATE && mixrate <= VOXLER_MAXRATE;
}

// Every setting the sound layer derives from the rate, in integer arithmetic
// with truncating division; the reciprocals are stored as 32-bit floats.
static void VOXLER_SetEngine(int32_t mixrate)
{
    VOXLER_OOMixRate = float(1.0 / mixrate);
    VOXLER_BlockSize = (mixrate * 20 / 1000 + 3) & ~3;
    VOXLER_BufferSize = (VOXLER_BufferSizeMs / 20) * VOXLER_BlockSize * 2;
    mix_volumerampsteps = mixrate * 128 / 44100;
    mix_1overvolumerampsteps = float(1.0 / mix_volumerampsteps);
    VOXLER_ResetChannels();
}

bool VOXLER_Init(int32_t mixrate)
{
    if (!VOXLER_CanInit(mixrate)) return false;
    VOXLER_Close();
    VOXLER_MixRate = mixrate;
    if (VOXLER_WaveOut_Open(&VOXLER_WaveOutHandle, mixrate) != 0) return false;
    VOXLER_SetEngine(mixrate);
    return true;
}

bool VOXLER_InitOffline(int32_t mixrate)
{
    if (!VOXLER_CanInit(mixrate)) return false;
    // A device left open would play at the old rate; offline means none.
    VOXLER_Close();
    VOXLER_MixRate = mixrate;
    VOXLER_SetEngine(mixrate);
    return true;
}

void VOXLER_Close(void)
{
    if (!VOXLER_WaveOutHandle) return;
    VOXLER_WaveOut_Reset(VOXLER_WaveOutHandle);
    VOXLER_WaveOut_Close(VOXLER_WaveOutHandle);
    // The handle is gone with the device: keeping it would leave the next
    // VOXLER_Init closing freed memory.
    VOXLER_WaveOutHandle = nullptr;
}

// Renders block VOXLER_Software_FillBlock: ticks the song exactly where the
// previous tick's samples run out, mixes the pieces between ticks, notes the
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
    const int32_t mixpos = fillblock * VOXLER_BlockSize;
    float *mix = VOXLER_MixBuffer + size_t(mixpos) * 2;
    memset(mix, 0, size_t(VOXLER_BlockSize) * 2 * sizeof(float));

    int32_t left = song->samplesleft;
    int32_t done = 0;
    while (done < VOXLER_BlockSize) {
        if (left <= 0) {
            if (song->ontick) song->ontick(song);
            // A tick of no frames would stall the block; at least one.
            left = std::max<int32_t>(song->samplespertick, 1);
        }
        const int32_t n = std::min(left, VOXLER_BlockSize - done);
        VOXLER_Mixer_FPU_Ramp(mix + size_t(done) * 2, n);
        // Truncated per piece, from the float reciprocal widened to double:
        // the song's elapsedms keeps its designed meaning (it runs slightly
        // behind the true time), which the position queries report.
        const uint32_t ms = uint32_t(double(n) * double(VOXLER_OOMixRate) * 1000.0);
        song->elapsedms = int32_t(uint32_t(song->elapsedms) + ms);
        done += n;
        left -= n;
    }

    TUNORA_TIMEINFO *info = &TUNORA_TimeInfo[fillblock];
    std::atomic_ref<uint32_t>(info->ms).store(uint32_t(song->elapsedms), std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(info->row).store(uint8_t(song->row), std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(info->order).store(uint8_t(song->order), std::memory_order_relaxed);
    std::atomic_ref<int32_t>(info->tempo).store(song->tempo, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(info->bpm).store(song->bpm, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(info->syncmarker).store(song->syncmarker, std::memory_order_relaxed);
    song->samplesleft = left;

    VOXLER_MixerClipCopy_Float32(VOXLER_MixBlock.data + size_t(mixpos) * 2, mix, VOXLER_BlockSize);
    // Release: a reader of the counter finds the ring entry complete.
    VOXLER_Software_FillBlock.store(next, std::memory_order_release);
}

// The refill thread: every 5 ms it asks the device where it plays and
// refills every block the device has left, so about two seconds stay
// rendered ahead. The stop flag is looked at only between catch-ups.
uint32_t VOXLER_Software_DoubleBufferThread(void *unused)
{
    (void)unused;
    VOXLER_Software_ThreadFinished.store(0, std::memory_order_release);
    const int32_t blocks = VOXLER_BufferSize / VOXLER_BlockSize;
    while (!VOXLER_Software_Exit.load(std::memory_order_acquire)) {
        // 64-bit byte count: the 2^32 wrap after 6.8 hours never comes; a
        // failing query reports the last good position, so no jump either.
        uint64_t bytes = 0;
        VOXLER_WaveOut_GetPosition(VOXLER_WaveOutHandle, &bytes);
        const uint64_t frame = bytes >> 2;
        const int32_t current = int32_t((frame % uint64_t(VOXLER_BufferSize)) /
                                        uint64_t(VOXLER_BlockSize));
        while (VOXLER_Software_FillBlock.load(std::memory_order_relaxed) != current) {
            VOXLER_Software_UpdateMutex.store(1, std::memory_order_release);
            VOXLER_Software_Fill();
            const int32_t real = VOXLER_Software_RealBlock.load(std::memory_order_relaxed) + 1;
            VOXLER_Software_RealBlock.store(real == blocks ? 0 : real, std::memory_order_release);
            VOXLER_Software_UpdateMutex.store(0, std::memory_order_release);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    VOXLER_Software_ThreadFinished.store(1, std::memory_order_release);
    return 0;
}
