// avx2.cpp - the mixer's AVX2 path: eight frames per iteration, as two
// groups of four, chosen at start-up where the processor has AVX2. The same
// floats as the portable path, bit for bit. Only the functions marked for
// AVX2 use it; the file is built for the baseline like the rest, so nothing
// here runs on a processor without it unless dispatch chose this path.
#include "mixer/kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// Four frames k = 0..3 sit in the 64-bit lanes in the order 0, 2 | 1, 3
// (lane crossing is slow on some processors), so that duplicating the even
// and odd lanes in place gives (v0, v0, v1, v1) and (v2, v2, v3, v3), the
// factors of two frames' left and right values.
struct Quad {
    uint64_t q0, q1, q2, q3;  // the four frames' positions (lowest bit clear)
    __m256i qv;               // the same in lane order
};

// Two frames' sample pairs in the low 32 bits of the 64-bit lanes: each load
// takes four values, the pair and the next two, which the interpolation
// leaves alone (every sample keeps spare values past its end, kernel.h).
__attribute__((target("avx2"))) inline __m128i LoadPairs(const int16_t *data, uint64_t lo,
                                                          uint64_t hi)
{
    const __m128d low = _mm_castsi128_pd(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(data + (lo >> 32))));
    return _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double *>(data + (hi >> 32))));
}

// The values of the four frames, formed in integers (kernel.h); the 32-bit
// multiplies read only the low half of each lane.
__attribute__((target("avx2"))) inline __m256d Interpolate(const int16_t *data, const Quad &at)
{
    const __m256i pairs =
        _mm256_set_m128i(LoadPairs(data, at.q1, at.q3), LoadPairs(data, at.q0, at.q2));
    const __m256i biased = _mm256_xor_si256(pairs, _mm256_set1_epi32(int32_t(VOXLER_MIXBIAS)));
    const __m256i s0 = _mm256_and_si256(biased, _mm256_set1_epi32(0xFFFF));
    const __m256i s1 = _mm256_srli_epi32(biased, 16);
    const __m256i x = _mm256_srli_epi32(at.qv, 1);  // low halves: the weight's 31 bits
    const __m256i y = _mm256_sub_epi32(_mm256_set1_epi32(int32_t(0x80000000u)), x);
    const __m256i t = _mm256_add_epi64(_mm256_mul_epu32(s0, y), _mm256_mul_epu32(s1, x));
    const __m256i bits = _mm256_add_epi64(t, _mm256_castpd_si256(_mm256_set1_pd(VOXLER_MIXMAGIC)));
    return _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(VOXLER_MIXMAGICBIASED));
}

__attribute__((target("avx2"))) inline Quad QuadAt(uint64_t q, uint64_t s2)
{
    const Quad at = {q, q + s2, q + 2 * s2, q + 3 * s2, {}};
    return {at.q0, at.q1, at.q2, at.q3,
            _mm256_setr_epi64x(int64_t(at.q0), int64_t(at.q2), int64_t(at.q1), int64_t(at.q3))};
}

__attribute__((target("avx2"))) inline void Advance(Quad &at, uint64_t by, __m256i byv)
{
    at.q0 += by;
    at.q1 += by;
    at.q2 += by;
    at.q3 += by;
    at.qv = _mm256_add_epi64(at.qv, byv);
}

// out[0..3] += two frames' products (left, right, left, right).
__attribute__((target("avx2"))) inline void AddTwoFrames(float *out, __m256d v2, __m256d vol)
{
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(out));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(o, _mm256_mul_pd(v2, vol))));
}

// out[0..7] += four frames' values times the volumes of frames 0, 1 and 2, 3.
__attribute__((target("avx2"))) inline void AddFourFrames(float *out, __m256d v, __m256d vol01,
                                                          __m256d vol23)
{
    AddTwoFrames(out, _mm256_unpacklo_pd(v, v), vol01);
    AddTwoFrames(out + 4, _mm256_unpackhi_pd(v, v), vol23);
}

// The volumes (left, right) of frames k and k + 1: v0 + k x speed, frame 0
// at v0 itself.
__attribute__((target("avx2"))) inline __m256d VolumesAt(const VOXLER_MIXRUN &run, double k)
{
    const double lv = run.leftvol, rv = run.rightvol, sl = run.speedleft, sr = run.speedright;
    return _mm256_setr_pd(k == 0.0 ? lv : lv + k * sl, k == 0.0 ? rv : rv + k * sr,
                          lv + (k + 1.0) * sl, rv + (k + 1.0) * sr);
}

// Groups of eight frames, two independent groups of four (their loads and
// multiplies overlap), then one of four; the volumes of frame k taken as
// v0 + k x speed (exact: the caller has checked the ramp is linear). The
// last frames are left to the one-frame forms, which are compiled into this
// function's VEX code.
template <bool Ramp>
__attribute__((target("avx2"))) void MixQuads(VOXLER_MIXRUN &run)
{
    const uint64_t s2 = run.step & ~uint64_t(1);
    const uint64_t q = run.position & ~uint64_t(1);
    Quad a = QuadAt(q, s2), b = QuadAt(q + 4 * s2, s2);
    const __m256i by8 = _mm256_set1_epi64x(int64_t(8 * s2));
    // Locals: the stores below go through types that may alias anything, so
    // fields read through `run` would be read again after every store.
    const int16_t *data = run.data;
    // At fixed volumes one register serves every frame.
    __m256d vol01 = Ramp ? VolumesAt(run, 0.0) : _mm256_setr_pd(run.leftvol, run.rightvol,
                                                                run.leftvol, run.rightvol);
    __m256d vol23 = Ramp ? VolumesAt(run, 2.0) : vol01;
    __m256d vol45 = Ramp ? VolumesAt(run, 4.0) : vol01;
    __m256d vol67 = Ramp ? VolumesAt(run, 6.0) : vol01;
    const __m256d speed8 = _mm256_setr_pd(8.0 * run.speedleft, 8.0 * run.speedright,
                                          8.0 * run.speedleft, 8.0 * run.speedright);
    float *out = run.out;
    for (uint32_t n = run.frames >> 3; n != 0; n--) {
        const __m256d va = Interpolate(data, a);
        const __m256d vb = Interpolate(data, b);
        AddFourFrames(out, va, vol01, vol23);
        AddFourFrames(out + 8, vb, vol45, vol67);
        if (Ramp) {
            vol01 = _mm256_add_pd(vol01, speed8);
            vol23 = _mm256_add_pd(vol23, speed8);
            vol45 = _mm256_add_pd(vol45, speed8);
            vol67 = _mm256_add_pd(vol67, speed8);
        }
        Advance(a, 8 * s2, by8);
        Advance(b, 8 * s2, by8);
        out += 16;
    }
    if (run.frames & 4) {
        AddFourFrames(out, Interpolate(data, a), vol01, vol23);
        out += 8;
    }
    VOXLER_MixRunTake<Ramp>(run, out, run.frames & ~3u);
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
