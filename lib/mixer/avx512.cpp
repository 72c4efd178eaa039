// avx512.cpp - the mixer's AVX-512 path: eight frames to a vector, sixteen
// per iteration as two independent groups, each group's sample values taken
// from one load by a word permute, and the last frames of a run in one
// masked group instead of the one-frame forms; chosen at start-up where the
// processor has AVX-512F and BW. The same floats as the portable path, bit
// for bit. As for AVX2, only the functions marked for AVX-512 use it, so
// nothing here runs on a processor without it unless dispatch chose it.
#include "mixer/kernel.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their results from a self-initialised
// "undefined" vector, which its uninitialised-use check reports wherever
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define MIRELO_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace {

// Frame k of a group of eight sits in 64-bit lane 2k for k < 4 and in lane
// 2(k - 4) + 1 for the others, so that duplicating the even and the odd
// lanes in place gives the factors (v0, v0, v1, v1, ..., v3, v3) of frames
// 0..3 and those of frames 4..7.
MIRELO_AVX512 inline __m512i LanesOf(uint64_t q, uint64_t s2)
{
    return _mm512_setr_epi64(int64_t(q), int64_t(q + 4 * s2), int64_t(q + s2),
                             int64_t(q + 5 * s2), int64_t(q + 2 * s2), int64_t(q + 6 * s2),
                             int64_t(q + 3 * s2), int64_t(q + 7 * s2));
}

// The eight frames' values, formed in integers (kernel.h). The group's
// values lie within the 32 from its lowest frame's whole part `base` on (the
// step is at most 4 frames): one masked load of that window, which reads no
// value past `top`, the highest the run reads, and two word permutes give
// each frame its pair. Lanes past a masked group's frames get values that
// are never stored.
MIRELO_AVX512 inline __m512d Interpolate(const int16_t *data, uint32_t top, uint32_t base,
                                         __m512i at)
{
    const uint32_t words = top - base + 1;
    const __mmask32 readable = words >= 32 ? ~__mmask32(0) : __mmask32((1u << words) - 1);
    const __m512i window = _mm512_maskz_loadu_epi16(readable, data + base);
    // Biased (kernel.h), both values are unsigned 16-bit; the permutes put
    // the values at rel and rel + 1 in the lowest word of each lane and
    // clear the rest.
    const __m512i biased = _mm512_xor_si512(window, _mm512_set1_epi16(int16_t(0x8000)));
    const __m512i rel = _mm512_sub_epi64(_mm512_srli_epi64(at, 32), _mm512_set1_epi64(base));
    constexpr __mmask32 kLowWords = 0x11111111u;
    const __m512i s0 = _mm512_maskz_permutexvar_epi16(kLowWords, rel, biased);
    const __m512i s1 = _mm512_maskz_permutexvar_epi16(
        kLowWords, _mm512_add_epi64(rel, _mm512_set1_epi64(1)), biased);
    const __m512i x = _mm512_srli_epi32(at, 1);  // low halves: the weight's 31 bits
    const __m512i y = _mm512_sub_epi32(_mm512_set1_epi32(int32_t(0x80000000u)), x);
    const __m512i t = _mm512_add_epi64(_mm512_mul_epu32(s0, y), _mm512_mul_epu32(s1, x));
    const __m512i bits =
        _mm512_add_epi64(t, _mm512_castpd_si512(_mm512_set1_pd(VOXLER_MIXMAGIC)));
    return _mm512_sub_pd(_mm512_castsi512_pd(bits), _mm512_set1_pd(VOXLER_MIXMAGICBIASED));
}

// out[0..16) += eight frames' values times the volumes of frames 0..3 and
// 4..7 (left, right, left, right, ...): each a double product added in
// double and rounded to a float once. Masked, only the floats in `floats`
// are read and written.
template <bool Masked>
MIRELO_AVX512 inline void AddEightFrames(float *out, __m512d v, __m512d vol03, __m512d vol47,
                                         __mmask16 floats)
{
    __m256 lo, hi;
    if (Masked) {
        const __m512 o = _mm512_maskz_loadu_ps(floats, out);
        lo = _mm512_castps512_ps256(o);
        hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(o), 1));
    } else {
        lo = _mm256_loadu_ps(out);
        hi = _mm256_loadu_ps(out + 8);
    }
    const __m256 a = _mm512_cvtpd_ps(
        _mm512_add_pd(_mm512_cvtps_pd(lo), _mm512_mul_pd(_mm512_unpacklo_pd(v, v), vol03)));
    const __m256 b = _mm512_cvtpd_ps(
        _mm512_add_pd(_mm512_cvtps_pd(hi), _mm512_mul_pd(_mm512_unpackhi_pd(v, v), vol47)));
    if (Masked) {
        const __m512d both =
            _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(a)), _mm256_castps_pd(b), 1);
        _mm512_mask_storeu_ps(out, floats, _mm512_castpd_ps(both));
    } else {
        _mm256_storeu_ps(out, a);
        _mm256_storeu_ps(out + 8, b);
    }
}

// The volume of frame k, v0 + k x speed, frame 0 at v0 itself.
inline double VolumeAt(double v0, double speed, uint32_t k)
{
    return k == 0 ? v0 : v0 + double(k) * speed;
}

// The volumes (left, right, ...) of frames k..k + 3.
MIRELO_AVX512 inline __m512d VolumesAt(const VOXLER_MIXRUN &run, uint32_t k)
{
    const double lv = run.leftvol, rv = run.rightvol, sl = run.speedleft, sr = run.speedright;
    return _mm512_setr_pd(VolumeAt(lv, sl, k), VolumeAt(rv, sr, k), VolumeAt(lv, sl, k + 1),
                          VolumeAt(rv, sr, k + 1), VolumeAt(lv, sl, k + 2),
                          VolumeAt(rv, sr, k + 2), VolumeAt(lv, sl, k + 3),
                          VolumeAt(rv, sr, k + 3));
}

// A group's positions, the position of its lowest frame and the volumes of
// its frames 0..3 and 4..7.
struct Group {
    __m512i at;
    uint64_t low;
    __m512d vol03, vol47;
};

// Groups of sixteen frames, two independent groups of eight (their loads and
// multiplies overlap), then one of eight, then the last one to seven frames
// masked; the volumes of frame k taken as v0 + k x speed (exact: the caller
// has checked the ramp is linear, and only the volumes of frames inside the
// run are used).
template <bool Ramp>
MIRELO_AVX512 void MixGroups(VOXLER_MIXRUN &run)
{
    const uint64_t s2 = run.step & ~uint64_t(1);
    const uint64_t q = run.position & ~uint64_t(1);
    const bool forward = int64_t(s2) >= 0;
    const uint32_t frames = run.frames;
    // The highest value the run reads: the one after its highest frame's.
    const uint32_t top = uint32_t((forward ? q + uint64_t(frames - 1) * s2 : q) >> 32) + 1;
    const uint64_t lowest = forward ? 0 : 7 * s2;  // from a group's frame 0 to its lowest
    // Locals: the stores below go through types that may alias anything, so
    // fields read through `run` would be read again after every store.
    const int16_t *data = run.data;
    // At fixed volumes one register serves every frame.
    const __m512d fixed = _mm512_setr_pd(run.leftvol, run.rightvol, run.leftvol, run.rightvol,
                                         run.leftvol, run.rightvol, run.leftvol, run.rightvol);
    Group a{LanesOf(q, s2), q + lowest, Ramp ? VolumesAt(run, 0) : fixed,
            Ramp ? VolumesAt(run, 4) : fixed};
    Group b{LanesOf(q + 8 * s2, s2), q + 8 * s2 + lowest, Ramp ? VolumesAt(run, 8) : fixed,
            Ramp ? VolumesAt(run, 12) : fixed};
    const __m512i by16 = _mm512_set1_epi64(int64_t(16 * s2));
    const __m512d speed16 =
        _mm512_setr_pd(16.0 * run.speedleft, 16.0 * run.speedright, 16.0 * run.speedleft,
                       16.0 * run.speedright, 16.0 * run.speedleft, 16.0 * run.speedright,
                       16.0 * run.speedleft, 16.0 * run.speedright);
    float *out = run.out;
    for (uint32_t n = frames >> 4; n != 0; n--) {
        const __m512d va = Interpolate(data, top, uint32_t(a.low >> 32), a.at);
        const __m512d vb = Interpolate(data, top, uint32_t(b.low >> 32), b.at);
        AddEightFrames<false>(out, va, a.vol03, a.vol47, 0xFFFF);
        AddEightFrames<false>(out + 16, vb, b.vol03, b.vol47, 0xFFFF);
        if (Ramp) {
            a.vol03 = _mm512_add_pd(a.vol03, speed16);
            a.vol47 = _mm512_add_pd(a.vol47, speed16);
            b.vol03 = _mm512_add_pd(b.vol03, speed16);
            b.vol47 = _mm512_add_pd(b.vol47, speed16);
        }
        a.at = _mm512_add_epi64(a.at, by16);
        b.at = _mm512_add_epi64(b.at, by16);
        a.low += 16 * s2;
        b.low += 16 * s2;
        out += 32;
    }
    if (frames & 8) {
        AddEightFrames<false>(out, Interpolate(data, top, uint32_t(a.low >> 32), a.at), a.vol03,
                              a.vol47, 0xFFFF);
        out += 16;
        a = b;
    }
    if (const uint32_t last = frames & 7; last != 0) {
        // Backward, the lowest frame used is the last one.
        const uint64_t low = forward ? a.low : a.low - lowest + (last - 1) * s2;
        const __mmask16 floats = __mmask16((1u << (2 * last)) - 1);
        AddEightFrames<true>(out, Interpolate(data, top, uint32_t(low >> 32), a.at), a.vol03,
                             a.vol47, floats);
        out += 2 * last;
    }
    VOXLER_MixRunTake<Ramp>(run, out, frames);
}

// Steps of up to 4 frames keep a group's values inside one window; the
// rare faster ones take the AVX2 loops, which every processor with
// AVX-512 has.
bool WindowFits(uint64_t step)
{
    const uint64_t s2 = step & ~uint64_t(1);
    const uint64_t size = int64_t(s2) >= 0 ? s2 : uint64_t(0) - s2;
    return size <= uint64_t(4) << 32;
}

}  // namespace

MIRELO_AVX512 void VOXLER_MixKernel_AVX512(VOXLER_MIXRUN &run)
{
    if (run.frames == 0)
        return;
    if (!WindowFits(run.step))
        VOXLER_MixKernel_AVX2(run);
    else if (VOXLER_MixFixedRun(run))
        MixGroups<false>(run);
    else if (VOXLER_MixRampIsLinear(run.leftvol, run.speedleft, run.frames) &&
             VOXLER_MixRampIsLinear(run.rightvol, run.speedright, run.frames))
        MixGroups<true>(run);
    else
        VOXLER_MixPlainRun(run);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
