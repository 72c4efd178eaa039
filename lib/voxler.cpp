// voxler.cpp - engine settings, the mixer voice pool, the block filler and
// the refill thread. Song control starts and stops playback through it.
#include "mirelo_internal.h"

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

void VOXLER_ResetChannels(void)
{
    for (int i = 0; i < VOXLER_CHANNELS; i++) {
        VOXLER_Channel[i] = VOXLER_CHANNEL{};
        VOXLER_Channel[i].index = i;
        VOXLER_Channel[i].stepint = 1;
    }
}
