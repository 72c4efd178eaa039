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
    const uint32_t latency = w->out->latency;
    return taken >= from + latency ? taken - latency : from;
}

// Publishes what the audio thread took of the stream before the refill
// thread may overwrite it, and (sequentially consistent, against the
// sleeper's flag and check) wakes the refill thread once the block it waits
// for has been taken: about once per block, not once per period.
void Taken(VOXLER_WAVEOUT *w, uint64_t now)
{
    w->played.store(now, std::memory_order_seq_cst);
    if (w->waiting.load(std::memory_order_seq_cst) &&
        now >= w->waitfor.load(std::memory_order_relaxed))
        WakeSleeper(w);
}

// The stream's bytes as rendered, when they are all the device plays.
void PullPlain(VOXLER_WAVEDEVICE *d, VOXLER_WAVEOUT *w, const int16_t *data, uint8_t *stream,
               int32_t len)
{
    const uint64_t total = w->bytes.load(std::memory_order_relaxed);
    const uint64_t played = w->played.load(std::memory_order_relaxed);
    const uint8_t *source = reinterpret_cast<const uint8_t *>(data);
    uint64_t at = played % total;
    int32_t done = 0;
    while (done < len) {
        const uint64_t piece = std::min<uint64_t>(total - at, uint64_t(len - done));
        memcpy(stream + done, source + at, size_t(piece));
        if (d->monitor) d->monitor(stream + done, int32_t(piece), d->monitoruser);
        done += int32_t(piece);
        at = (at + piece) % total;
    }
    Taken(w, played + uint64_t(len));
}

// frames frames of the stream's floats from byte played on, wrapping at the
// loop's end, into piece (the 16-bit values where it has no floats).
void StreamFloats(const VOXLER_WAVEOUT *w, const int16_t *data, uint64_t played, float *piece,
                  int32_t frames)
{
    const uint64_t total = w->bytes.load(std::memory_order_relaxed) / 4;
    uint64_t at = (played / 4) % total;
    for (int32_t done = 0; done < frames;) {
        const int32_t n = int32_t(std::min<uint64_t>(total - at, uint64_t(frames - done)));
        if (w->floats) {
            memcpy(piece + 2 * done, w->floats + 2 * at, size_t(n) * 2 * sizeof(float));
        } else {
            for (int32_t i = 0; i < 2 * n; i++) piece[2 * done + i] = float(data[2 * at + uint64_t(i)]);
        }
        done += n;
        at = (at + uint64_t(n)) % total;
    }
}

// What a stream adds to the device this period: its buffer, its engine's
// sounds, its engine's gain. The streams the audio thread looks at.
struct StreamView {
    VOXLER_WAVEOUT *w;
    const int16_t *data;   // null: only the engine's sounds, if any
    uint64_t played;       // the cursor, moved on piece by piece
};

// Every stream summed in pieces, each through its engine's gain, clipped
// once to 16 bits.
void PullMixed(VOXLER_WAVEDEVICE *d, StreamView *views, int32_t count, uint8_t *stream,
               int32_t len)
{
    const int32_t frames = len / 4;
    for (int32_t done = 0; done < frames;) {
        const int32_t n = std::min(VOXLER_DEVICEPIECE, frames - done);
        memset(d->sum, 0, size_t(n) * 2 * sizeof(float));
        for (int32_t k = 0; k < count; k++) {
            StreamView &v = views[k];
            if (v.data) {
                StreamFloats(v.w, v.data, v.played, d->voice, n);
                v.played += uint64_t(n) * 4;
            } else {
                memset(d->voice, 0, size_t(n) * 2 * sizeof(float));
            }
            if (v.w->engine) v.w->stage(v.w->engine, d->voice, n);
            for (int32_t i = 0; i < 2 * n; i++) d->sum[i] += d->voice[i];
        }
        int16_t *out = reinterpret_cast<int16_t *>(stream) + 2 * size_t(done);
        VOXLER_MixerClipCopy_Float32(out, d->sum, n);
        if (d->monitor) d->monitor(reinterpret_cast<uint8_t *>(out), n * 4, d->monitoruser);
        done += n;
    }
    // A length that is not whole frames: the last bytes are silence.
    if (len % 4) memset(stream + size_t(frames) * 4, 0, size_t(len % 4));
    for (int32_t k = 0; k < count; k++)
        if (views[k].data) Taken(views[k].w, views[k].played);
}

}  // namespace

// Mixes every stream of the device at its cursor. A device that plays one
// stream at its rendered level copies the bytes the refill thread wrote, as
// a render gives them; anything else goes through the float mix.
void VOXLER_WaveOut_Pull(VOXLER_WAVEDEVICE *d, uint8_t *stream, int32_t len)
{
    if (len <= 0) return;
    StreamView views[VOXLER_DEVICESTREAMS];
    int32_t count = 0;
    bool plain = true;
    for (VOXLER_WAVEOUT *w : d->streams) {
        if (!w) continue;
        // Takes in every block the refill thread wrote before its last position
        // query; the refill thread only writes blocks the cursor has left, so
        // those writes are complete before the cursor comes round to them again.
        w->refilled.load(std::memory_order_acquire);
        const int16_t *data = w->data.load(std::memory_order_acquire);
        if (data && w->bytes.load(std::memory_order_relaxed) == 0) data = nullptr;
        // An engine's sounds and gain go out even while it plays no song.
        const bool shaped = w->engine && !w->plain(w->engine);
        if (!data && !shaped) continue;
        plain = plain && !shaped;
        views[count++] = StreamView{w, data, w->played.load(std::memory_order_relaxed)};
    }
    if (count == 0) {
        memset(stream, 0, size_t(len));
        return;
    }
    if (count == 1 && plain) {
        PullPlain(d, views[0].w, views[0].data, stream, len);
        return;
    }
    PullMixed(d, views, count, stream, len);
}

// Everything the output's audio thread reads changes under the device lock,
// so a change is never seen half-made and never while a piece is being copied.
void VOXLER_WaveOut_Lock(VOXLER_WAVEDEVICE *d)
{
    if (d->device) VOXLER_Output_Lock(d);
    else d->lock.lock();
}

void VOXLER_WaveOut_Unlock(VOXLER_WAVEDEVICE *d)
{
    if (d->device) VOXLER_Output_Unlock(d);
    else d->lock.unlock();
}

// A device record with its first stream in slot 0.
VOXLER_WAVEDEVICE *VOXLER_WaveOut_NewDevice(int32_t mixrate)
{
    VOXLER_WAVEDEVICE *d = new (std::nothrow) VOXLER_WAVEDEVICE{};
    if (!d) return nullptr;
    d->mixrate = mixrate;
    d->first.out = d;
    d->streams[0] = &d->first;
    d->pull = VOXLER_WaveOut_Pull;
    return d;
}

int32_t VOXLER_WaveOut_Open(VOXLER_WAVEOUT **handle, int32_t mixrate, int32_t periodms)
{
    if (!handle || mixrate <= 0) return 1;
    VOXLER_WAVEDEVICE *d = VOXLER_WaveOut_NewDevice(mixrate);
    if (!d) return VOXLER_WAVEOUT_NOMEMORY;
    const int32_t result = VOXLER_Output_Open(d, mixrate, periodms);
    if (result != 0 || d->device == 0) {
        delete d;
        return result != 0 ? result : 2;
    }
    *handle = &d->first;
    return 0;
}

int32_t VOXLER_WaveOut_OpenStream(VOXLER_WAVEOUT *first, VOXLER_WAVEOUT **stream)
{
    if (!first || !stream) return 1;
    VOXLER_WAVEDEVICE *d = first->out;
    VOXLER_WAVEOUT *w = new (std::nothrow) VOXLER_WAVEOUT{};
    if (!w) return VOXLER_WAVEOUT_NOMEMORY;
    w->out = d;
    VOXLER_WaveOut_Lock(d);
    for (int32_t slot = 1; slot < VOXLER_DEVICESTREAMS && !*stream; slot++) {
        if (d->streams[slot]) continue;
        w->slot = slot;
        d->streams[slot] = w;
        *stream = w;
    }
    VOXLER_WaveOut_Unlock(d);
    if (*stream) return 0;
    delete w;
    return 2;
}

int32_t VOXLER_WaveOut_SetEngine(VOXLER_WAVEOUT *handle, VOXLER_ENGINE *engine,
                                 VOXLER_WAVEPLAIN plain, VOXLER_WAVESTAGE stage)
{
    if (!handle || (engine && (!plain || !stage))) return 1;
    VOXLER_WaveOut_Lock(handle->out);
    handle->engine = engine;
    handle->plain = plain;
    handle->stage = stage;
    VOXLER_WaveOut_Unlock(handle->out);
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
    VOXLER_WaveOut_Lock(handle->out);
    handle->played.store(startbyte, std::memory_order_relaxed);
    handle->from.store(startbyte, std::memory_order_relaxed);
    handle->lastgood.store(startbyte, std::memory_order_relaxed);
    handle->manualbytes.store(startbyte, std::memory_order_relaxed);
    handle->bytes.store(header->dwBufferLength, std::memory_order_relaxed);
    handle->floats = header->lpFloats;
    // Publishes the rendered buffer together with the new cursor.
    handle->data.store(header->lpData, std::memory_order_release);
    VOXLER_WaveOut_Unlock(handle->out);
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
    const bool device = handle->out->device != 0;
    if (device) {
        fails = fails || VOXLER_Output_Stopped(handle->out);
    } else {
        fails = fails || handle->manualfails.load(std::memory_order_acquire);
    }
    if (fails) {
        *bytes = handle->lastgood.load(std::memory_order_relaxed);
        return 2;
    }
    const uint64_t now = device ? Heard(handle, handle->played.load(std::memory_order_acquire))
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
    const bool device = handle->out->device != 0;
    const uint32_t latency = handle->out->latency;
    if (device && bytes < UINT64_MAX - latency) bytes += latency;
    handle->waitfor.store(bytes, std::memory_order_relaxed);
    handle->waiting.store(1, std::memory_order_seq_cst);
    const uint64_t now = device ? handle->played.load(std::memory_order_seq_cst)
                                : handle->manualbytes.load(std::memory_order_seq_cst);
    if (now < bytes) SleepWhile(handle->wakes, seen, timeoutms);
    handle->waiting.store(0, std::memory_order_relaxed);
    return 0;
}

uint32_t VOXLER_WaveOut_Ahead(VOXLER_WAVEOUT *handle)
{
    return handle && handle->out->device ? handle->out->latency : 0;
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
    VOXLER_WaveOut_Lock(handle->out);
    handle->data.store(nullptr, std::memory_order_release);
    handle->floats = nullptr;
    handle->bytes.store(0, std::memory_order_relaxed);
    handle->played.store(0, std::memory_order_relaxed);
    VOXLER_WaveOut_Unlock(handle->out);
    if (handle->header) handle->header->dwFlags |= VOXLER_WHDR_DONE;
    handle->header = nullptr;
    WakeSleeper(handle);
    return 0;
}

// The first stream closes the device with every stream left on it; another
// only leaves it.
int32_t VOXLER_WaveOut_Close(VOXLER_WAVEOUT *handle)
{
    if (!handle) return 1;
    VOXLER_WaveOut_Reset(handle);
    VOXLER_WAVEDEVICE *d = handle->out;
    if (handle != &d->first) {
        VOXLER_WaveOut_Lock(d);
        d->streams[handle->slot] = nullptr;
        VOXLER_WaveOut_Unlock(d);
        delete handle;
        return 0;
    }
    if (d->device) VOXLER_Output_Close(d);
    for (VOXLER_WAVEOUT *&w : d->streams)
        if (w && w != &d->first) delete w;
    delete d;
    return 0;
}

int32_t VOXLER_WaveOut_Pause(VOXLER_WAVEOUT *handle, bool paused)
{
    // A manual device has no clock of its own to stop.
    if (!handle || !handle->out->device) return 1;
    VOXLER_Output_Pause(handle->out, paused);
    return 0;
}

