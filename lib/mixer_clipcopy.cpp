// mixer_clipcopy.cpp - the last step of every block: the float mix buffer to
// signed 16-bit output, nearest with ties to even, limited to 16 bits.
// Called by the block filler.
#include "mirelo_internal.h"

#include <cmath>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

void VOXLER_MixerClipCopy_Float32(int16_t *dest, const float *source, int32_t count)
{
    if (!dest || !source || count <= 0) return;
    // 2 x count as a signed 32-bit number must stay positive: 2^30 frames or
    // more copy nothing.
    if (count >= (int32_t(1) << 30)) return;
    const int32_t values = count * 2;
    int32_t i = 0;
#if defined(__x86_64__)
    // Eight values at a time (SSE2, always there on x86-64), the same
    // results: limited first, then converted in the current rounding mode
    // as lrintf does; a NaN, which lrintf turns into the lowest long, is
    // limited to -32768 by the first max (it gives its second operand).
    const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    for (; i + 8 <= values; i += 8) {
        const __m128 a = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(source + i), low), high);
        const __m128 b = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(source + i + 4), low), high);
        const __m128i packed = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + i), packed);
    }
#endif
    for (; i < values; i++) {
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
