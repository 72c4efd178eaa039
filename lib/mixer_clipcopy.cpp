// mixer_clipcopy.cpp - the last step of every block: the float mix buffer to
// signed 16-bit output, nearest with ties to even, limited to 16 bits.
// Called by the block filler.
#include "mirelo_internal.h"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)
// Eight values at a time (SSE2, always there on x86-64), the same results
// as the one-value rule below: limited first, then converted in the current
// rounding mode as lrintf does; a NaN, which lrintf turns into the lowest
// long, is limited to -32768 by the first max (it gives its second operand).
int32_t ClipSse2(int16_t *dest, const float *source, int32_t values)
{
    const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    int32_t i = 0;
    for (; i + 8 <= values; i += 8) {
        const __m128 a = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(source + i), low), high);
        const __m128 b = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(source + i + 4), low), high);
        const __m128i packed = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + i), packed);
    }
    return i;
}

// Sixteen at a time where the mixer runs its AVX2 or AVX-512 path; the packing works
// within 128-bit halves, so the quarters are put back in order.
__attribute__((target("avx2"))) int32_t ClipAvx2(int16_t *dest, const float *source,
                                                 int32_t values)
{
    const __m256 low = _mm256_set1_ps(-32768.0f), high = _mm256_set1_ps(32767.0f);
    int32_t i = 0;
    for (; i + 16 <= values; i += 16) {
        const __m256 a = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(source + i), low), high);
        const __m256 b = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(source + i + 8), low), high);
        const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dest + i),
                            _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return i + ClipSse2(dest + i, source + i, values - i);
}
#endif

// The vector loops of the mixer path in use (VOXLER_Mixer_SetPath), so that
// the tests force each in turn; the values they leave go one by one.
int32_t ClipVector(int16_t *dest, const float *source, int32_t values)
{
#if defined(__x86_64__)
    switch (VOXLER_Mixer_GetPath()) {
    case VOXLER_MIXERPATH_AVX512:
    case VOXLER_MIXERPATH_AVX2: return ClipAvx2(dest, source, values);
    case VOXLER_MIXERPATH_SSE2: return ClipSse2(dest, source, values);
    default: break;
    }
#endif
    (void)dest;
    (void)source;
    (void)values;
    return 0;
}

}  // namespace

void VOXLER_MixerClipCopy_Float32(int16_t *dest, const float *source, int32_t count)
{
    if (!dest || !source || count <= 0) return;
    // 2 x count as a signed 32-bit number must stay positive: 2^30 frames or
    // more copy nothing.
    if (count >= (int32_t(1) << 30)) return;
    const int32_t values = count * 2;
    for (int32_t i = ClipVector(dest, source, values); i < values; i++) {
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

namespace {

// SplitMix64's finaliser: a counter in, 64 well-mixed bits out.
uint64_t Mix64(uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

void VOXLER_MixerClipCopy_Dither(int16_t *dest, const float *source, int32_t count,
                                 uint32_t seed, uint64_t first)
{
    if (!dest || !source || count <= 0 || count >= (int32_t(1) << 30)) return;
    const uint64_t base = (uint64_t(seed) << 32) * 0x9E3779B97F4A7C15ull;
    for (int32_t i = 0; i < 2 * count; i++) {
        // Two uniform 32-bit numbers make the triangular noise, -1 .. 1 step.
        const uint64_t r = Mix64(base + 2 * first + uint64_t(i));
        const double noise = (double(uint32_t(r >> 32)) + double(uint32_t(r))) *
                                 (1.0 / 4294967296.0) - 1.0;
        const double v = double(source[i]) + noise;
        // Limited first, as the plain copy does (a NaN gives -32768 there too).
        if (v >= 32767.0) {
            dest[i] = 32767;
        } else if (v > -32768.0) {
            dest[i] = int16_t(std::lrint(v));
        } else {
            dest[i] = -32768;
        }
    }
}
