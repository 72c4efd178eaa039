// sse2.cpp - the mixer's SSE2 path (the x86-64 baseline): two frames per
// iteration, the two frames' values in one vector and each frame's left and
// right in another. The same floats as the portable path, bit for bit.
#include "mixer/kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

inline __m128i LoadPair(const int16_t *data, uint64_t q)
{
    int32_t pair;  // data[whole] and data[whole + 1]
    std::memcpy(&pair, data + (q >> 32), sizeof pair);
    return _mm_cvtsi32_si128(pair);
}

// The values of the frames at q0 and q1 = q0 + S2, formed in integers
// (kernel.h).
inline __m128d Interpolate(const int16_t *data, uint64_t q0, uint64_t q1)
{
    const __m128i pairs = _mm_unpacklo_epi64(LoadPair(data, q0), LoadPair(data, q1));
    const __m128i biased = _mm_xor_si128(pairs, _mm_set1_epi32(int32_t(VOXLER_MIXBIAS)));
    const __m128i s0 = _mm_and_si128(biased, _mm_set1_epi32(0xFFFF));
    const __m128i s1 = _mm_srli_epi32(biased, 16);
    const __m128i x = _mm_srli_epi32(_mm_set_epi64x(int64_t(q1), int64_t(q0)), 1);
    const __m128i y = _mm_sub_epi32(_mm_set1_epi32(int32_t(0x80000000u)), x);
    const __m128i t = _mm_add_epi64(_mm_mul_epu32(s0, y), _mm_mul_epu32(s1, x));
    const __m128i bits = _mm_add_epi64(t, _mm_castpd_si128(_mm_set1_pd(VOXLER_MIXMAGIC)));
    return _mm_sub_pd(_mm_castsi128_pd(bits), _mm_set1_pd(VOXLER_MIXMAGICBIASED));
}

// out[0..3] += the two frames' products, v = (v0, v1).
inline void AddTwoFrames(float *out, __m128d v, __m128d vol0, __m128d vol1)
{
    const __m128 o = _mm_loadu_ps(out);
    const __m128d o0 = _mm_add_pd(_mm_cvtps_pd(o), _mm_mul_pd(_mm_unpacklo_pd(v, v), vol0));
    const __m128d o1 =
        _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(o, o)), _mm_mul_pd(_mm_unpackhi_pd(v, v), vol1));
    _mm_storeu_ps(out, _mm_movelh_ps(_mm_cvtpd_ps(o0), _mm_cvtpd_ps(o1)));
}

// Pairs of frames, the volumes of frame k taken as v0 + k x speed (exact:
// the caller has checked the ramp is linear); the odd last frame is left to
// the one-frame form.
template <bool Ramp>
void MixPairs(VOXLER_MIXRUN &run)
{
    // Locals: the stores below go through types that may alias anything, so
    // fields read through `run` would be read again after every store.
    const int16_t *data = run.data;
    const uint64_t s2 = run.step & ~uint64_t(1);
    uint64_t q = run.position & ~uint64_t(1);
    __m128d vol0 = _mm_setr_pd(run.leftvol, run.rightvol);
    __m128d vol1 = _mm_setr_pd(run.leftvol + run.speedleft, run.rightvol + run.speedright);
    const __m128d speed2 = _mm_setr_pd(2.0 * run.speedleft, 2.0 * run.speedright);
    float *out = run.out;
    for (uint32_t pairs = run.frames >> 1; pairs != 0; pairs--) {
        AddTwoFrames(out, Interpolate(data, q, q + s2), vol0, vol1);
        if (Ramp) {
            vol0 = _mm_add_pd(vol0, speed2);
            vol1 = _mm_add_pd(vol1, speed2);
        }
        out += 4;
        q += 2 * s2;
    }
    VOXLER_MixRunTake<Ramp>(run, out, run.frames & ~1u);
}

}  // namespace

void VOXLER_MixKernel_SSE2(VOXLER_MIXRUN &run)
{
    if (VOXLER_MixFixedRun(run))
        MixPairs<false>(run);
    else if (VOXLER_MixRampIsLinear(run.leftvol, run.speedleft, run.frames) &&
             VOXLER_MixRampIsLinear(run.rightvol, run.speedright, run.frames))
        MixPairs<true>(run);
    VOXLER_MixPlainRun(run);
}

#endif
