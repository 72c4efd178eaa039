// default_engine.h - the default engine's records and calls under the names
// the tests use: most tests drive the designed calls, which act on the
// default engine, and look at its voices, channels and playback directly.
#ifndef MIRELO_TEST_DEFAULT_ENGINE_H
#define MIRELO_TEST_DEFAULT_ENGINE_H

#include "mirelo_internal.h"

inline VOXLER_CHANNEL (&VOXLER_Channel)[VOXLER_CHANNELS] = VOXLER_DefaultEngine.voices;
inline TUNORA_CHANNEL (&TUNORA_Channel)[TUNORA_CHANNELS] = VOXLER_DefaultEngine.music;
inline VOXLER_MIXBLOCK &VOXLER_MixBlock = VOXLER_DefaultEngine.block;
inline int32_t &VOXLER_MixRate = VOXLER_DefaultEngine.settings.mixrate;
inline float &VOXLER_OOMixRate = VOXLER_DefaultEngine.settings.oomixrate;
inline int32_t &VOXLER_BlockSize = VOXLER_DefaultEngine.settings.blocksize;
inline int32_t &VOXLER_BufferSize = VOXLER_DefaultEngine.settings.buffersize;
inline int32_t &VOXLER_BufferSizeMs = VOXLER_DefaultEngine.buffersizems;
inline int32_t &mix_volumerampsteps = VOXLER_DefaultEngine.settings.rampsteps;
inline float &mix_1overvolumerampsteps = VOXLER_DefaultEngine.settings.oorampsteps;
inline VOXLER_WAVEOUT *&VOXLER_WaveOutHandle = VOXLER_DefaultEngine.waveout;
inline float *&VOXLER_MixBuffer = VOXLER_DefaultEngine.mixbuffer;
inline void *&VOXLER_MixBufferMem = VOXLER_DefaultEngine.mixbuffermem;
inline std::atomic<int32_t> &VOXLER_Software_FillBlock = VOXLER_DefaultEngine.fillblock;
inline std::atomic<int32_t> &VOXLER_Software_RealBlock = VOXLER_DefaultEngine.realblock;
inline std::atomic<uint8_t> &VOXLER_Software_Exit = VOXLER_DefaultEngine.exit;
inline std::atomic<uint8_t> &VOXLER_Software_UpdateMutex = VOXLER_DefaultEngine.updatemutex;
inline std::atomic<uint8_t> &VOXLER_Software_ThreadFinished = VOXLER_DefaultEngine.threadfinished;
inline std::thread *&VOXLER_Software_hThread = VOXLER_DefaultEngine.thread;
// The caller's song the default engine plays or renders; its playback fields
// are those of TUNORA_Playback().
inline TUNORA_SONG *&TUNORA_PlayingSong = VOXLER_DefaultEngine.source;
inline TUNORA_TIMEINFO *&TUNORA_TimeInfo = VOXLER_DefaultEngine.timeinfo;

// The record the default engine's ticks run on: the playing song's header
// and tree with the playback's own fields (order, row, tempo, ...).
inline TUNORA_SONG *TUNORA_Playback(void)
{
    return &VOXLER_DefaultEngine.play;
}

inline void VOXLER_ResetChannels(void)
{
    VOXLER_ResetChannels(&VOXLER_DefaultEngine);
}
inline void VOXLER_Software_Fill(void)
{
    VOXLER_Software_Fill(&VOXLER_DefaultEngine);
}
inline void VOXLER_Mixer_FPU_Ramp(float *buffer, int32_t length)
{
    VOXLER_Mixer_FPU_Ramp(&VOXLER_DefaultEngine, buffer, length);
}
inline void VOXLER_Mixer_Advance(int32_t length)
{
    VOXLER_Mixer_Advance(&VOXLER_DefaultEngine, length);
}

#endif
