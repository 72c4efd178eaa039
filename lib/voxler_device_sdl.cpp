// voxler_device_sdl.cpp - the platform output of the device over SDL2 audio:
// opens the default output for 16-bit stereo at the mix rate and feeds SDL's
// audio callback from the looping buffer. Called by voxler_device.cpp only.
#include "voxler_device.h"

#include <SDL.h>

// Runs on SDL's audio thread under SDL's device lock.
static void SDLCALL VOXLER_Output_Callback(void *user, Uint8 *stream, int len)
{
    VOXLER_WaveOut_Pull(static_cast<VOXLER_WAVEOUT *>(user), stream, len);
}

// About 10 ms per SDL period, a power of two as SDL prefers: short enough
// that the play cursor moves smoothly against 20 ms blocks.
static Uint16 VOXLER_Output_PeriodFrames(int32_t mixrate)
{
    Uint16 frames = 64;
    while (frames < 8192 && frames < mixrate / 100) frames = Uint16(frames * 2);
    return frames;
}

// Whatever SDL or the system's audio libraries print while a device opens
// goes where the program sent standard error: the library leaves the
// process's file descriptors alone.
int32_t VOXLER_Output_Open(VOXLER_WAVEOUT *w, int32_t mixrate)
{
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 2;
    SDL_AudioSpec want{};
    want.freq = mixrate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = VOXLER_Output_PeriodFrames(mixrate);
    want.callback = VOXLER_Output_Callback;
    want.userdata = w;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to what the hardware takes, so the
    // callback is always asked for 16-bit stereo at exactly this rate.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0 || have.freq != mixrate || have.format != AUDIO_S16SYS ||
        have.channels != 2) {
        if (device) SDL_CloseAudioDevice(device);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return 3;
    }
    w->device = device;
    // The device runs from now on, silent until a buffer is written.
    SDL_PauseAudioDevice(device, 0);
    return 0;
}

void VOXLER_Output_Close(VOXLER_WAVEOUT *w)
{
    SDL_CloseAudioDevice(w->device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void VOXLER_Output_Lock(VOXLER_WAVEOUT *w) { SDL_LockAudioDevice(w->device); }

void VOXLER_Output_Unlock(VOXLER_WAVEOUT *w) { SDL_UnlockAudioDevice(w->device); }

bool VOXLER_Output_Stopped(VOXLER_WAVEOUT *w)
{
    return SDL_GetAudioDeviceStatus(w->device) == SDL_AUDIO_STOPPED;
}

void VOXLER_Output_Pause(VOXLER_WAVEOUT *w, bool paused)
{
    SDL_PauseAudioDevice(w->device, paused ? 1 : 0);
}
