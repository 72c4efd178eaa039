// voxler_device_none.cpp - the platform output of a build without a device
// (MIRELO_DEVICE=OFF): no output opens, so VOXLER_Init fails and only the
// offline path plays. Called by voxler_device.cpp only.
#include "voxler_device.h"

int32_t VOXLER_Output_Open(VOXLER_WAVEDEVICE *w, int32_t mixrate, int32_t periodms)
{
    (void)w;
    (void)mixrate;
    (void)periodms;
    return 4;
}

const char *VOXLER_Output_Error(void)
{
    return "this Mirelo was built without the audio device (MIRELO_DEVICE=OFF)";
}

// Never reached: no device is ever open.
void VOXLER_Output_Close(VOXLER_WAVEDEVICE *w) { (void)w; }
void VOXLER_Output_Lock(VOXLER_WAVEDEVICE *w) { (void)w; }
void VOXLER_Output_Unlock(VOXLER_WAVEDEVICE *w) { (void)w; }
bool VOXLER_Output_Stopped(VOXLER_WAVEDEVICE *w)
{
    (void)w;
    return true;
}
void VOXLER_Output_Pause(VOXLER_WAVEDEVICE *w, bool paused)
{
    (void)w;
    (void)paused;
}
