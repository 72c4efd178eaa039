// voxler_device.cpp - the waveform output device over SDL2 audio: one looping
// buffer played lap after lap, a byte count of what was played, reset and
// close. VOXLER_Init and VOXLER_Close open and close it, song control hands it
// the buffer, and the refill thread asks it how far it has played.
#include "mirelo_internal.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

struct VOXLER_WAVEOUT {
    SDL_AudioDeviceID device;            // 0 for a manual device
    std::mutex lock;                     // manual device: stands in for SDL's device lock
    std::atomic<const int16_t *> data;   // the looping buffer being played; null: none
    std::atomic<uint32_t> bytes;         // length of that buffer, whole frames of 4 bytes
    std::atomic<uint64_t> played;        // bytes handed out since the write; the cursor
                                         // is played modulo bytes
    std::atomic<uint64_t> lastgood;      // what the last successful query reported
    std::atomic<uint32_t> refilled;      // bumped by every query, see GetPosition
    VOXLER_WAVEHDR *header;              // the header written last; main thread only
    std::atomic<uint64_t> manualbytes;   // manual device: the position the test set
    std::atomic<uint8_t> manualfails;    // manual device: queries fail
    VOXLER_WAVEOUT_MONITOR monitor;      // sees every piece handed out; may be null
    void *monitoruser;
};

// Runs on SDL's audio thread under SDL's device lock: copies the next bytes of
// the looping buffer at the cursor, wrapping at its end, or silence when no
// buffer is playing.
static void SDLCALL VOXLER_WaveOut_Callback(void *user, Uint8 *stream, int len)
{
    VOXLER_WAVEOUT *w = static_cast<VOXLER_WAVEOUT *>(user);
    // Takes in every block the refill thread wrote before its last position
    // query; the refill thread only writes blocks the cursor has left, so
    // those writes are complete before the cursor comes round to them again.
    w->refilled.load(std::memory_order_acquire);
    const int16_t *data = w->data.load(std::memory_order_acquire);
    const uint64_t total = w->bytes.load(std::memory_order_relaxed);
    if (!data || total == 0 || len <= 0) {
        if (len > 0) memset(stream, 0, size_t(len));
        return;
    }
    const uint64_t played = w->played.load(std::memory_order_relaxed);
    const uint8_t *source = reinterpret_cast<const uint8_t *>(data);
    uint64_t at = played % total;
    int done = 0;
    while (done < len) {
        const uint64_t piece = std::min<uint64_t>(total - at, uint64_t(len - done));
        memcpy(stream + done, source + at, size_t(piece));
        if (w->monitor) w->monitor(stream + done, int32_t(piece), w->monitoruser);
        done += int(piece);
        at = (at + piece) % total;
    }
    // Publishes the reads above before the refill thread may overwrite them.
    w->played.store(played + uint64_t(len), std::memory_order_release);
}

// Everything the callback reads changes under the device lock, so a change
// is never seen half-made and never while a piece is being copied.
static void VOXLER_WaveOut_Lock(VOXLER_WAVEOUT *w)
{
    if (w->device) SDL_LockAudioDevice(w->device);
    else w->lock.lock();
}

static void VOXLER_WaveOut_Unlock(VOXLER_WAVEOUT *w)
{
    if (w->device) SDL_UnlockAudioDevice(w->device);
    else w->lock.unlock();
}

// SDL and ALSA report trouble on standard error while a device opens; the
// library prints nothing, so fd 2 points at /dev/null meanwhile.
struct VOXLER_QuietStderr {
    int saved = -1;
    VOXLER_QuietStderr()
    {
        fflush(stderr);
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0) return;
        saved = dup(2);
        if (saved >= 0) dup2(null, 2);
        close(null);
    }
    ~VOXLER_QuietStderr()
    {
        if (saved < 0) return;
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

// About 10 ms per SDL period, a power of two as SDL prefers: short enough
// that the play cursor moves smoothly against 20 ms blocks.
static Uint16 VOXLER_WaveOut_PeriodFrames(int32_t mixrate)
{
    Uint16 frames = 64;
    while (frames < 8192 && frames < mixrate / 100) frames = Uint16(frames * 2);
    return frames;
}

int32_t VOXLER_WaveOut_Open(VOXLER_WAVEOUT **handle, int32_t mixrate)
{
    if (!handle || mixrate <= 0) return 1;
    VOXLER_QuietStderr quiet;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 2;

    VOXLER_WAVEOUT *w = new VOXLER_WAVEOUT{};
    SDL_AudioSpec want{};
    want.freq = mixrate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = VOXLER_WaveOut_PeriodFrames(mixrate);
    want.callback = VOXLER_WaveOut_Callback;
    want.userdata = w;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to what the hardware takes, so the
    // callback is always asked for 16-bit stereo at exactly this rate.
    w->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (w->device == 0 || have.freq != mixrate || have.format != AUDIO_S16SYS ||
        have.channels != 2) {
        if (w->device) SDL_CloseAudioDevice(w->device);
        delete w;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return 3;
    }
    // The device runs from now on, silent until a buffer is written.
    SDL_PauseAudioDevice(w->device, 0);
    *handle = w;
    return 0;
}

int32_t VOXLER_WaveOut_OpenManual(VOXLER_WAVEOUT **handle, int32_t mixrate)
{
    if (!handle || mixrate <= 0) return 1;
    VOXLER_WAVEOUT *w = new VOXLER_WAVEOUT{};
    *handle = w;
    return 0;
}

int32_t VOXLER_WaveOut_SetManualPosition(VOXLER_WAVEOUT *handle, uint64_t bytes, bool fails)
{
    if (!handle || handle->device) return 1;
    handle->manualbytes.store(bytes, std::memory_order_release);
    handle->manualfails.store(fails ? 1 : 0, std::memory_order_release);
    return 0;
}

int32_t VOXLER_WaveOut_SetMonitor(VOXLER_WAVEOUT *handle, VOXLER_WAVEOUT_MONITOR monitor,
                                  void *user)
{
    if (!handle) return 1;
    VOXLER_WaveOut_Lock(handle);
    handle->monitor = monitor;
    handle->monitoruser = user;
    VOXLER_WaveOut_Unlock(handle);
    return 0;
}

int32_t VOXLER_WaveOut_PrepareHeader(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header)
{
    // The device reads whole frames, so the length must be a multiple of 4.
    if (!handle || !header || !header->lpData || header->dwBufferLength < 4 ||
        header->dwBufferLength % 4 != 0)
        return 1;
    header->dwFlags = (header->dwFlags | VOXLER_WHDR_PREPARED) & ~VOXLER_WHDR_DONE;
    return 0;
}

int32_t VOXLER_WaveOut_Write(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header)
{
    if (!handle || !header || !(header->dwFlags & VOXLER_WHDR_PREPARED)) return 1;
    VOXLER_WaveOut_Lock(handle);
    handle->played.store(0, std::memory_order_relaxed);
    handle->lastgood.store(0, std::memory_order_relaxed);
    handle->manualbytes.store(0, std::memory_order_relaxed);
    handle->bytes.store(header->dwBufferLength, std::memory_order_relaxed);
    // Publishes the rendered buffer together with the new cursor.
    handle->data.store(header->lpData, std::memory_order_release);
    VOXLER_WaveOut_Unlock(handle);
    header->dwFlags &= ~VOXLER_WHDR_DONE;
    handle->header = header;
    return 0;
}

int32_t VOXLER_WaveOut_GetPosition(VOXLER_WAVEOUT *handle, uint64_t *bytes)
{
    if (!handle || !bytes) return 1;
    // Releases every block the caller refilled since its previous query to
    // the callback, which acquires this before it copies.
    handle->refilled.fetch_add(1, std::memory_order_release);
    // Nothing playing (never written, or reset), a lost device, or a manual
    // device told to fail: the query fails and says where it was last seen,
    // so the refill thread neither jumps nor catches up on a stale cursor.
    bool fails = !handle->data.load(std::memory_order_acquire);
    if (handle->device) {
        fails = fails || SDL_GetAudioDeviceStatus(handle->device) == SDL_AUDIO_STOPPED;
    } else {
        fails = fails || handle->manualfails.load(std::memory_order_acquire);
    }
    if (fails) {
        *bytes = handle->lastgood.load(std::memory_order_relaxed);
        return 2;
    }
    const uint64_t now = handle->device ? handle->played.load(std::memory_order_acquire)
                                        : handle->manualbytes.load(std::memory_order_acquire);
    handle->lastgood.store(now, std::memory_order_relaxed);
    *bytes = now;
    return 0;
}

int32_t VOXLER_WaveOut_UnprepareHeader(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header)
{
    if (!handle || !header) return 1;
    // A buffer the device still plays cannot be taken back.
    if (handle->data.load(std::memory_order_acquire) == header->lpData && header->lpData) return 2;
    header->dwFlags &= ~VOXLER_WHDR_PREPARED;
    return 0;
}

int32_t VOXLER_WaveOut_Reset(VOXLER_WAVEOUT *handle)
{
    if (!handle) return 1;
    // Under the device lock: once it is released the callback is not inside
    // a copy and will find no buffer, so the caller may free it.
    VOXLER_WaveOut_Lock(handle);
    handle->data.store(nullptr, std::memory_order_release);
    handle->bytes.store(0, std::memory_order_relaxed);
    handle->played.store(0, std::memory_order_relaxed);
    VOXLER_WaveOut_Unlock(handle);
    if (handle->header) handle->header->dwFlags |= VOXLER_WHDR_DONE;
    handle->header = nullptr;
    return 0;
}

int32_t VOXLER_WaveOut_Close(VOXLER_WAVEOUT *handle)
{
    if (!handle) return 1;
    VOXLER_WaveOut_Reset(handle);
    if (handle->device) {
        SDL_CloseAudioDevice(handle->device);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    delete handle;
    return 0;
}

int32_t VOXLER_WaveOut_Pause(VOXLER_WAVEOUT *handle, bool paused)
{
    // A manual device has no clock of its own to stop.
    if (!handle || !handle->device) return 1;
    SDL_PauseAudioDevice(handle->device, paused ? 1 : 0);
    return 0;
}

void VOXLER_Pause(bool paused)
{
    VOXLER_WaveOut_Pause(VOXLER_WaveOutHandle, paused);
}
