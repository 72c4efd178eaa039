// voxler_device.h - the device record, shared by the looping buffer
// (voxler_device.cpp), the platform output behind it (voxler_device_sdl.cpp,
// or voxler_device_none.cpp in a build without a device) and the tests'
// manual device (voxler_device_manual.cpp). Not installed.
#ifndef VOXLER_DEVICE_H
#define VOXLER_DEVICE_H

#include "mirelo_internal.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct VOXLER_WAVEOUT {
    uint32_t device;                     // the output's device id; 0 for a manual device
    std::mutex lock;                     // manual device: stands in for the output's lock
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
    std::atomic<uint32_t> wakes;         // bumped to wake the refill thread (a futex word)
    std::atomic<uint64_t> waitfor;       // the played count the refill thread sleeps for
    std::atomic<uint8_t> waiting;        // 1 while it sleeps
    uint32_t latency;                    // bytes handed out but not yet heard, about:
                                         // one period of the output; 0 for a manual device
    std::atomic<uint64_t> from;          // the byte count the last write started at
    // What the output's audio thread calls for its audio: VOXLER_WaveOut_Pull,
    // handed down so that the platform output calls nothing above it.
    void (*pull)(VOXLER_WAVEOUT *w, uint8_t *stream, int32_t len);
};

// The platform output. Open sets w->device (never 0) and w->latency, and
// starts it running,
// silent until a buffer is written; 0 on success. Error says why the last
// open failed, as one line of text (never null). The others are called only
// for a device that Open opened.
int32_t VOXLER_Output_Open(VOXLER_WAVEOUT *w, int32_t mixrate);
const char *VOXLER_Output_Error(void);
void VOXLER_Output_Close(VOXLER_WAVEOUT *w);
// Held while anything the output's audio thread reads changes.
void VOXLER_Output_Lock(VOXLER_WAVEOUT *w);
void VOXLER_Output_Unlock(VOXLER_WAVEOUT *w);
// True once the output has stopped by itself (a lost device).
bool VOXLER_Output_Stopped(VOXLER_WAVEOUT *w);
void VOXLER_Output_Pause(VOXLER_WAVEOUT *w, bool paused);

// Called by the output's audio thread, under its lock: the next len bytes of
// the looping buffer at the cursor, or silence when none plays.
void VOXLER_WaveOut_Pull(VOXLER_WAVEOUT *w, uint8_t *stream, int32_t len);

// Either lock, whichever the device has.
void VOXLER_WaveOut_Lock(VOXLER_WAVEOUT *w);
void VOXLER_WaveOut_Unlock(VOXLER_WAVEOUT *w);

#endif
