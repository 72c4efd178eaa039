// mixer_clipcopy.cpp - the last step of every block: the float mix buffer to
// signed 16-bit output, nearest with ties to even, limited to 16 bits.
// Called by the block filler.
#include "mirelo_internal.h"

#include <cmath>

void VOXLER_MixerClipCopy_Float32(int16_t *dest, const float *source, int32_t count)
{
    if (!dest || !source || count <= 0) return;
    // 2 x count as a signed 32-bit number must stay positive: 2^30 frames or
    // more copy nothing.
    if (count >= (int32_t(1) << 30)) return;
    const int32_t values = count * 2;
    for (int32_t i = 0; i < values; i++) {
        const float f = source[i];
        // Limiting first gives what rounding then limiting gives, and keeps
        // lrintf (default mode: nearest, ties to even) inside the range of
        // long for any float.
        if (f >= 32767.0f) {
            dest[i] = 32767;
        } else if (f <= -32768.0f) {
            dest[i] = -32768;
        } else {
            const long v = lrintf(f);
            dest[i] = int16_t(v < -32768 ? -32768 : v);
        }
    }
}
