// voxler_device_manual.cpp - the tests' seams into the device: a manual device
// that plays nothing and reports the position the test sets, and a monitor of
// every piece the output hands out. Linked into the tests only, never into
// the installed libraries.
#include "voxler_device.h"

int32_t VOXLER_WaveOut_OpenManual(VOXLER_WAVEOUT **handle, int32_t mixrate)
{
    if (!handle || mixrate <= 0) return 1;
    VOXLER_WAVEDEVICE *d = VOXLER_WaveOut_NewDevice(mixrate);
    if (!d) return VOXLER_WAVEOUT_NOMEMORY;
    *handle = &d->first;
    return 0;
}

int32_t VOXLER_WaveOut_SetManualPosition(VOXLER_WAVEOUT *handle, uint64_t bytes, bool fails)
{
    if (!handle || handle->out->device) return 1;
    handle->manualbytes.store(bytes, std::memory_order_release);
    handle->manualfails.store(fails ? 1 : 0, std::memory_order_release);
    VOXLER_WaveOut_Wake(handle);  // the test moved the position, as a device's callback would
    return 0;
}

int32_t VOXLER_WaveOut_SetMonitor(VOXLER_WAVEOUT *handle, VOXLER_WAVEOUT_MONITOR monitor,
                                  void *user)
{
    if (!handle) return 1;
    VOXLER_WAVEDEVICE *d = handle->out;
    VOXLER_WaveOut_Lock(d);
    d->monitor = monitor;
    d->monitoruser = user;
    VOXLER_WaveOut_Unlock(d);
    return 0;
}

int32_t VOXLER_WaveOut_PullManual(VOXLER_WAVEOUT *handle, uint8_t *bytes, int32_t count)
{
    if (!handle || handle->out->device || !bytes) return 1;
    VOXLER_WAVEDEVICE *d = handle->out;
    VOXLER_WaveOut_Lock(d);
    VOXLER_WaveOut_Pull(d, bytes, count);
    VOXLER_WaveOut_Unlock(d);
    return 0;
}
