// voxler_device.h - the device records, shared by the looping buffers
// (voxler_device.cpp), the platform output behind them (voxler_device_sdl.cpp,
// or voxler_device_none.cpp in a build without a device) and the tests'
// manual device (voxler_device_manual.cpp). Not installed.
#ifndef VOXLER_DEVICE_H
#define VOXLER_DEVICE_H

#include "mirelo_internal.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct VOXLER_WAVEDEVICE;

// One engine's looping buffer on the device: the device plays every stream
// at once, each at its own cursor, and mixes them into its one output.
struct VOXLER_WAVEOUT {
    VOXLER_WAVEDEVICE *out;              // the device the stream plays on
    int32_t slot;                        // its place in out->streams; 0 the first
    VOXLER_ENGINE *engine;               // whose gain and sounds the device applies; may be null
    VOXLER_WAVEPLAIN plain;              // the engine's calls for it, set with it
    VOXLER_WAVESTAGE stage;
    std::atomic<const int16_t *> data;   // the looping buffer being played; null: none
    const float *floats;                 // the same buffer's floats before the clip (or null)
    std::atomic<uint32_t> bytes;         // length of that buffer, whole frames of 4 bytes
    std::atomic<uint64_t> played;        // bytes handed out since the write; the cursor
                                         // is played modulo bytes
    std::atomic<uint64_t> lastgood;      // what the last successful query reported
    std::atomic<uint32_t> refilled;      // bumped by every query, see GetPosition
    VOXLER_WAVEHDR *header;              // the header written last; main thread only
    std::atomic<uint64_t> manualbytes;   // manual device: the position the test set
    std::atomic<uint8_t> manualfails;    // manual device: queries fail
    std::atomic<uint32_t> wakes;         // bumped to wake the refill thread (a futex word)
    std::atomic<uint64_t> waitfor;       // the played count the refill thread sleeps for
    std::atomic<uint8_t> waiting;        // 1 while it sleeps
    std::atomic<uint64_t> from;          // the byte count the last write started at
};

// Streams one device mixes: the default engine's and fifteen more.
constexpr int32_t VOXLER_DEVICESTREAMS = 16;
// Frames the audio thread mixes at a time when it must mix (more than one
// stream, a gain or a sound): the period is taken in pieces of this.
constexpr int32_t VOXLER_DEVICEPIECE = 512;

// The opened output, which owns the first stream.
struct VOXLER_WAVEDEVICE {
    uint32_t device;                     // the output's device id; 0 for a manual device
    std::mutex lock;                     // manual device: stands in for the output's lock
    int32_t mixrate;                     // Hz
    uint32_t latency;                    // bytes handed out but not yet heard, about:
                                         // one period of the output; 0 for a manual device
    VOXLER_WAVEOUT first;                // the stream of the engine VOXLER_Init set up
    VOXLER_WAVEOUT *streams[VOXLER_DEVICESTREAMS];  // null: free; changed under the lock
    VOXLER_WAVEOUT_MONITOR monitor;      // sees every piece handed out; may be null
    void *monitoruser;
    // What the output's audio thread calls for its audio: VOXLER_WaveOut_Pull,
    // handed down so that the platform output calls nothing above it.
    void (*pull)(VOXLER_WAVEDEVICE *d, uint8_t *stream, int32_t len);
    alignas(16) float sum[VOXLER_DEVICEPIECE * 2];    // the audio thread's mix of a piece
    alignas(16) float voice[VOXLER_DEVICEPIECE * 2];  // one stream's piece or sounds
};

// The platform output. Open sets d->device (never 0) and d->latency, and
// starts it running, silent until a buffer is written; 0 on success. Error
// says why the last open failed, as one line of text (never null). The
// others are called only for a device that Open opened.
int32_t VOXLER_Output_Open(VOXLER_WAVEDEVICE *d, int32_t mixrate, int32_t periodms);
const char *VOXLER_Output_Error(void);
void VOXLER_Output_Close(VOXLER_WAVEDEVICE *d);
// Held while anything the output's audio thread reads changes.
void VOXLER_Output_Lock(VOXLER_WAVEDEVICE *d);
void VOXLER_Output_Unlock(VOXLER_WAVEDEVICE *d);
// True once the output has stopped by itself (a lost device).
bool VOXLER_Output_Stopped(VOXLER_WAVEDEVICE *d);
void VOXLER_Output_Pause(VOXLER_WAVEDEVICE *d, bool paused);

// Called by the output's audio thread, under its lock: the next len bytes of
// every stream mixed, or silence when none plays.
void VOXLER_WaveOut_Pull(VOXLER_WAVEDEVICE *d, uint8_t *stream, int32_t len);

// A device record with its first stream in slot 0, no output opened (null:
// no memory).
VOXLER_WAVEDEVICE *VOXLER_WaveOut_NewDevice(int32_t mixrate);

// Either lock, whichever the device has.
void VOXLER_WaveOut_Lock(VOXLER_WAVEDEVICE *d);
void VOXLER_WaveOut_Unlock(VOXLER_WAVEDEVICE *d);

#endif
