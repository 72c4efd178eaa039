// voxler_device.cpp - the waveform output device: one looping buffer played
// lap after lap, a byte count of what was played, reset and close, over the
// platform output of voxler_device_sdl.cpp (or none). VOXLER_Init and
// VOXLER_Close open and close it, song control hands it the buffer, and the
// refill thread asks it how far it has played.
#include "voxler_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the wake counter is used as a futex word");

// The refill thread sleeps on the wake counter and the audio thread wakes it
// with one system call that takes no lock and never blocks; elsewhere a
// short sleep stands in.
void SleepWhile(std::atomic<uint32_t> &word, uint32_t seen, int32_t timeoutms)
{
#if defined(__linux__)
    const timespec timeout{timeoutms / 1000, long(timeoutms % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout,
            nullptr, 0);
#else
    (void)word;
    (void)seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutms, 5)));
#endif
}

void WakeSleeper(VOXLER_WAVEOUT *w)
{
    w->wakes.fetch_add(1, std::memory_order_seq_cst);
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&w->wakes), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#endif
}

// Where the listener is, given what the output has taken: a period behind
// it, never before the write's start.
uint64_t Heard(const VOXLER_WAVEOUT *w, uint64_t taken)
{
    const uint64_t from = w->from.load(std::memory_order_relaxed);
    return taken >= from + w->latency ? taken - w->latency : from;
}

}  // namespace

// Copies the next bytes of the looping buffer at the cursor, wrapping at its
// end, or silence when no buffer is playing.
void VOXLER_WaveOut_Pull(VOXLER_WAVEOUT *w, uint8_t *stream, int32_t len)
{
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
    int32_t done = 0;
    while (done < len) {
        const uint64_t piece = std::min<uint64_t>(total - at, uint64_t(len - done));
        memcpy(stream + done, source + at, size_t(piece));
        if (w->monitor) w->monitor(stream + done, int32_t(piece), w->monitoruser);
        done += int32_t(piece);
        at = (at + piece) % total;
    }
    // Publishes the reads above before the refill thread may overwrite them,
    // and (sequentially consistent, against the sleeper's flag and check)
    // wakes the refill thread once the block it waits for has been taken:
    // about once per block, not once per period of the device.
    const uint64_t now = played + uint64_t(len);
    w->played.store(now, std::memory_order_seq_cst);
    if (w->waiting.load(std::memory_order_seq_cst) &&
        now >= w->waitfor.load(std::memory_order_relaxed))
        WakeSleeper(w);
}

// Everything the output's audio thread reads changes under the device lock,
// so a change is never seen half-made and never while a piece is being copied.
void VOXLER_WaveOut_Lock(VOXLER_WAVEOUT *w)
{
    if (w->device) VOXLER_Output_Lock(w);
    else w->lock.lock();
}

void VOXLER_WaveOut_Unlock(VOXLER_WAVEOUT *w)
{
    if (w->device) VOXLER_Output_Unlock(w);
    else w->lock.unlock();
}

int32_t VOXLER_WaveOut_Open(VOXLER_WAVEOUT **handle, int32_t mixrate)
{
    if (!handle || mixrate <= 0) return 1;
    VOXLER_WAVEOUT *w = new (std::nothrow) VOXLER_WAVEOUT{};
    if (!w) return VOXLER_WAVEOUT_NOMEMORY;
    w->pull = VOXLER_WaveOut_Pull;
    const int32_t result = VOXLER_Output_Open(w, mixrate);
    if (result != 0 || w->device == 0) {
        delete w;
        return result != 0 ? result : 2;
    }
    *handle = w;
    return 0;
}

const char *VOXLER_GetDeviceError(void)
{
    return VOXLER_Output_Error();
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
    return VOXLER_WaveOut_WriteAt(handle, header, 0);
}

int32_t VOXLER_WaveOut_WriteAt(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header, uint32_t startbyte)
{
    if (!handle || !header || !(header->dwFlags & VOXLER_WHDR_PREPARED)) return 1;
    // A start inside the buffer on a whole frame, or none.
    if (startbyte % 4 != 0 || startbyte >= header->dwBufferLength) startbyte = 0;
    VOXLER_WaveOut_Lock(handle);
    handle->played.store(startbyte, std::memory_order_relaxed);
    handle->from.store(startbyte, std::memory_order_relaxed);
    handle->lastgood.store(startbyte, std::memory_order_relaxed);
    handle->manualbytes.store(startbyte, std::memory_order_relaxed);
    handle->bytes.store(header->dwBufferLength, std::memory_order_relaxed);
    // Publishes the rendered buffer together with the new cursor.
    handle->data.store(header->lpData, std::memory_order_release);
    VOXLER_WaveOut_Unlock(handle);
    header->dwFlags &= ~VOXLER_WHDR_DONE;
    handle->header = header;
    WakeSleeper(handle);  // a new cursor: whatever the refill thread waits for is gone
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
        fails = fails || VOXLER_Output_Stopped(handle);
    } else {
        fails = fails || handle->manualfails.load(std::memory_order_acquire);
    }
    if (fails) {
        *bytes = handle->lastgood.load(std::memory_order_relaxed);
        return 2;
    }
    const uint64_t now =
        handle->device ? Heard(handle, handle->played.load(std::memory_order_acquire))
                       : handle->manualbytes.load(std::memory_order_acquire);
    handle->lastgood.store(now, std::memory_order_relaxed);
    *bytes = now;
    return 0;
}

uint32_t VOXLER_WaveOut_Wakes(VOXLER_WAVEOUT *handle)
{
    return handle ? handle->wakes.load(std::memory_order_seq_cst) : 0;
}

int32_t VOXLER_WaveOut_WaitPosition(VOXLER_WAVEOUT *handle, uint64_t bytes, uint32_t seen,
                                    int32_t timeoutms)
{
    if (!handle || timeoutms < 0) return 1;
    // The flag goes up before the position is looked at, and the audio
    // thread stores the position before it looks at the flag: either this
    // sees the position reached, or the audio thread sees the flag and
    // bumps the counter, which the sleep then finds changed (as it finds
    // every other wake since `seen`).
    // The audio thread compares what it has handed out, a period ahead of
    // what GetPosition reports.
    if (handle->device && bytes < UINT64_MAX - handle->latency) bytes += handle->latency;
    handle->waitfor.store(bytes, std::memory_order_relaxed);
    handle->waiting.store(1, std::memory_order_seq_cst);
    const uint64_t now = handle->device ? handle->played.load(std::memory_order_seq_cst)
                                        : handle->manualbytes.load(std::memory_order_seq_cst);
    if (now < bytes) SleepWhile(handle->wakes, seen, timeoutms);
    handle->waiting.store(0, std::memory_order_relaxed);
    return 0;
}

int32_t VOXLER_WaveOut_Wake(VOXLER_WAVEOUT *handle)
{
    if (!handle) return 1;
    WakeSleeper(handle);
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
    WakeSleeper(handle);
    return 0;
}

int32_t VOXLER_WaveOut_Close(VOXLER_WAVEOUT *handle)
{
    if (!handle) return 1;
    VOXLER_WaveOut_Reset(handle);
    if (handle->device) VOXLER_Output_Close(handle);
    delete handle;
    return 0;
}

int32_t VOXLER_WaveOut_Pause(VOXLER_WAVEOUT *handle, bool paused)
{
    // A manual device has no clock of its own to stop.
    if (!handle || !handle->device) return 1;
    VOXLER_Output_Pause(handle, paused);
    return 0;
}

