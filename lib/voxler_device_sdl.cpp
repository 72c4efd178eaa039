// voxler_device_sdl.cpp - the platform output of the device over SDL2 audio:
// opens the default output for 16-bit stereo at the mix rate and feeds SDL's
// audio callback from the device's streams. Called by voxler_device.cpp only.
// SDL2 is loaded at run time, on the first open (libSDL2-2.0.so.0): a
// program that never opens a device (renders, --info, every offline user)
// never maps SDL2 and the dozens of libraries it pulls in, which is most of
// a small program's start-up time and several MB of its memory.
#include "voxler_device.h"

#include <SDL.h>  // types and constants; the calls come from the loaded library

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>

namespace {

// The SDL2 calls the output makes, resolved once for the process's life (the
// library is never unloaded: SDL keeps state of its own until exit).
struct VOXLER_SDLCALLS {
    bool loaded;                                         // every call resolved
    char error[256];                                     // why not, when not
    decltype(&SDL_InitSubSystem) InitSubSystem;
    decltype(&SDL_QuitSubSystem) QuitSubSystem;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
    decltype(&SDL_LockAudioDevice) LockAudioDevice;
    decltype(&SDL_UnlockAudioDevice) UnlockAudioDevice;
    decltype(&SDL_GetAudioDeviceStatus) GetAudioDeviceStatus;
    decltype(&SDL_GetError) GetError;
};

constexpr const char *kSDLLibrary = "libSDL2-2.0.so.0";

template <typename Call>
bool Resolve(void *library, const char *name, Call &call, VOXLER_SDLCALLS &sdl)
{
    call = reinterpret_cast<Call>(dlsym(library, name));
    if (call) return true;
    std::snprintf(sdl.error, sizeof sdl.error, "%s has no %s", kSDLLibrary, name);
    return false;
}

VOXLER_SDLCALLS LoadSDL()
{
    VOXLER_SDLCALLS sdl{};
    void *library = dlopen(kSDLLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        std::snprintf(sdl.error, sizeof sdl.error, "SDL2 is not installed (%s)",
                      why ? why : kSDLLibrary);
        return sdl;
    }
    sdl.loaded = Resolve(library, "SDL_InitSubSystem", sdl.InitSubSystem, sdl) &&
                 Resolve(library, "SDL_QuitSubSystem", sdl.QuitSubSystem, sdl) &&
                 Resolve(library, "SDL_OpenAudioDevice", sdl.OpenAudioDevice, sdl) &&
                 Resolve(library, "SDL_CloseAudioDevice", sdl.CloseAudioDevice, sdl) &&
                 Resolve(library, "SDL_PauseAudioDevice", sdl.PauseAudioDevice, sdl) &&
                 Resolve(library, "SDL_LockAudioDevice", sdl.LockAudioDevice, sdl) &&
                 Resolve(library, "SDL_UnlockAudioDevice", sdl.UnlockAudioDevice, sdl) &&
                 Resolve(library, "SDL_GetAudioDeviceStatus", sdl.GetAudioDeviceStatus, sdl) &&
                 Resolve(library, "SDL_GetError", sdl.GetError, sdl);
    return sdl;
}

// Loaded on the first call, from whichever thread opens the device first.
VOXLER_SDLCALLS &SDL()
{
    static VOXLER_SDLCALLS sdl = LoadSDL();
    return sdl;
}

}  // namespace

// Runs on SDL's audio thread under SDL's device lock.
static void SDLCALL VOXLER_Output_Callback(void *user, Uint8 *stream, int len)
{
    VOXLER_WAVEDEVICE *d = static_cast<VOXLER_WAVEDEVICE *>(user);
    d->pull(d, stream, len);
}

// Whole 64-frame units, at least periodms long (at most 32,768 frames: SDL
// counts them in 16 bits). Not rounded up to a power of two: through a sound
// server a 20 ms setting would take 1,024 frames and a gain change would be
// heard after 33 ms, not 20.
static Uint16 VOXLER_Output_PeriodFrames(int32_t mixrate, int32_t periodms)
{
    const int64_t frames = (int64_t(mixrate) * periodms / 1000 + 63) / 64 * 64;
    return Uint16(std::clamp<int64_t>(frames, 64, 32768));
}

// Whatever SDL or the system's audio libraries print while a device opens
// goes where the program sent standard error: the library leaves the
// process's file descriptors alone.
int32_t VOXLER_Output_Open(VOXLER_WAVEDEVICE *w, int32_t mixrate, int32_t periodms)
{
    const VOXLER_SDLCALLS &sdl = SDL();
    if (!sdl.loaded) return 4;
    if (sdl.InitSubSystem(SDL_INIT_AUDIO) != 0) return 2;
    SDL_AudioSpec want{};
    want.freq = mixrate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = VOXLER_Output_PeriodFrames(mixrate, periodms);
    want.callback = VOXLER_Output_Callback;
    want.userdata = w;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to what the hardware takes, so the
    // callback is always asked for 16-bit stereo at exactly this rate.
    const SDL_AudioDeviceID device = sdl.OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0 || have.freq != mixrate || have.format != AUDIO_S16SYS ||
        have.channels != 2) {
        if (device) sdl.CloseAudioDevice(device);
        sdl.QuitSubSystem(SDL_INIT_AUDIO);
        return 3;
    }
    w->device = device;
    // What is handed out is heard about a period later: the position queries
    // report it then.
    w->latency = uint32_t(have.samples) * 4;
    // The device runs from now on, silent until a buffer is written.
    sdl.PauseAudioDevice(device, 0);
    return 0;
}

// SDL2 missing (or too old), or SDL's own text of its last failure, which
// SDL keeps per thread.
const char *VOXLER_Output_Error(void)
{
    const VOXLER_SDLCALLS &sdl = SDL();
    return sdl.loaded ? sdl.GetError() : sdl.error;
}

void VOXLER_Output_Close(VOXLER_WAVEDEVICE *w)
{
    SDL().CloseAudioDevice(w->device);
    SDL().QuitSubSystem(SDL_INIT_AUDIO);
}

void VOXLER_Output_Lock(VOXLER_WAVEDEVICE *w) { SDL().LockAudioDevice(w->device); }

void VOXLER_Output_Unlock(VOXLER_WAVEDEVICE *w) { SDL().UnlockAudioDevice(w->device); }

bool VOXLER_Output_Stopped(VOXLER_WAVEDEVICE *w)
{
    return SDL().GetAudioDeviceStatus(w->device) == SDL_AUDIO_STOPPED;
}

void VOXLER_Output_Pause(VOXLER_WAVEDEVICE *w, bool paused)
{
    SDL().PauseAudioDevice(w->device, paused ? 1 : 0);
}
