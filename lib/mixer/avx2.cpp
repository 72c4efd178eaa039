// avx2.cpp - the mixer's AVX2 path: four frames per iteration, chosen at
// start-up where the processor has AVX2. The same floats as the portable
// path, bit for bit. Only the functions marked for AVX2 use it; the file is
// built for the baseline like the rest, so nothing here runs on a processor
// without it unless dispatch chose this path.
#include "mixer/kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// Frames k = 0..3 sit in the 64-bit lanes in the order 0, 2 | 1, 3 (lane
// crossing is slow on some processors), so that duplicating the even and odd
// lanes in place gives (v0, v0, v1, v1) and (v2, v2, v3, v3), the factors of
// two frames' left and right values.
struct Quad {
    uint64_t q0, q1, q2, q3;  // the four frames' positions (lowest bit clear)
    uint64_t s4;              // 4 x S2
};

__attribute__((target("avx2"))) inline __m128i LoadPair(const int16_t *data, uint64_t q)
{
    int32_t pair;  // data[whole] and data[whole + 1]
    std::memcpy(&pair, data + (q >> 32), sizeof pair);
    return _mm_cvtsi32_si128(pair);
}

// The values of the four frames, formed in integers (kernel.h).
__attribute__((target("avx2"))) inline __m256d Interpolate(const int16_t *data, const Quad &at,
                                                            __m256i qv)
{
    const __m128i p02 = _mm_unpacklo_epi64(LoadPair(data, at.q0), LoadPair(data, at.q2));
    const __m128i p13 = _mm_unpacklo_epi64(LoadPair(data, at.q1), LoadPair(data, at.q3));
    const __m256i biased =
        _mm256_xor_si256(_mm256_set_m128i(p13, p02), _mm256_set1_epi32(int32_t(VOXLER_MIXBIAS)));
    const __m256i s0 = _mm256_and_si256(biased, _mm256_set1_epi32(0xFFFF));
    const __m256i s1 = _mm256_srli_epi32(biased, 16);
    const __m256i x = _mm256_srli_epi32(qv, 1);  // low halves: the weight's 31 bits
    const __m256i y = _mm256_sub_epi32(_mm256_set1_epi32(int32_t(0x80000000u)), x);
    const __m256i t = _mm256_add_epi64(_mm256_mul_epu32(s0, y), _mm256_mul_epu32(s1, x));
    const __m256i bits = _mm256_add_epi64(t, _mm256_castpd_si256(_mm256_set1_pd(VOXLER_MIXMAGIC)));
    return _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(VOXLER_MIXMAGICBIASED));
}

// out[0..3] += two frames' products (left, right, left, right).
__attribute__((target("avx2"))) inline void AddTwoFrames(float *out, __m256d v2, __m256d vol)
{
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(out));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(o, _mm256_mul_pd(v2, vol))));
}

// Groups of four frames, the volumes of frame k taken as v0 + k x speed
// (exact: the caller has checked the ramp is linear); the last frames are
// left to the one-frame forms, which are compiled into this function's VEX
// code.
template <bool Ramp>
__attribute__((target("avx2"))) void MixQuads(VOXLER_MIXRUN &run)
{
    const uint32_t quads = run.frames >> 2;
    const uint64_t s2 = run.step & ~uint64_t(1);
    const uint64_t q = run.position & ~uint64_t(1);
    Quad at = {q, q + s2, q + 2 * s2, q + 3 * s2, 4 * s2};
    __m256i qv = _mm256_setr_epi64x(int64_t(at.q0), int64_t(at.q2), int64_t(at.q1), int64_t(at.q3));
    const __m256i inc = _mm256_set1_epi64x(int64_t(at.s4));
    // Locals: the stores below go through types that may alias anything, so
    // fields read through `run` would be read again after every store.
    const int16_t *data = run.data;
    const double lv = run.leftvol, rv = run.rightvol, sl = run.speedleft, sr = run.speedright;
    // Volumes of frames 0, 1 and 2, 3, then on by 4 x speed per iteration.
    __m256d vol01 = _mm256_setr_pd(lv, rv, lv + sl, rv + sr);
    __m256d vol23 = _mm256_setr_pd(lv + 2.0 * sl, rv + 2.0 * sr, lv + 3.0 * sl, rv + 3.0 * sr);
    const __m256d speed4 = _mm256_setr_pd(4.0 * sl, 4.0 * sr, 4.0 * sl, 4.0 * sr);
    float *out = run.out;
    for (uint32_t n = quads; n != 0; n--) {
        const __m256d v = Interpolate(data, at, qv);
        AddTwoFrames(out, _mm256_unpacklo_pd(v, v), vol01);
        AddTwoFrames(out + 4, _mm256_unpackhi_pd(v, v), vol23);
        if (Ramp) {
            vol01 = _mm256_add_pd(vol01, speed4);
            vol23 = _mm256_add_pd(vol23, speed4);
        }
        at.q0 += at.s4;
        at.q1 += at.s4;
        at.q2 += at.s4;
        at.q3 += at.s4;
        qv = _mm256_add_epi64(qv, inc);
        out += 8;
    }
    const uint32_t done = 4 * quads;
    run.position = VOXLER_MixAdvancedBy(run.position, run.step, done);
    if (Ramp) {
        run.leftvol = lv + double(done) * sl;
        run.rightvol = rv + double(done) * sr;
    }
    run.out = out;
    run.frames -= done;
    VOXLER_MixPlainRun(run);
}

}  // namespace

__attribute__((target("avx2"))) void VOXLER_MixKernel_AVX2(VOXLER_MIXRUN &run)
{
    if (VOXLER_MixFixedRun(run))
        MixQuads<false>(run);
    else if (VOXLER_MixRampIsLinear(run.leftvol, run.speedleft, run.frames) &&
             VOXLER_MixRampIsLinear(run.rightvol, run.speedright, run.frames))
        MixQuads<true>(run);
    else
        VOXLER_MixPlainRun(run);
}

#endif
