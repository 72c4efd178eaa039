// mixer_fpu_ramp.cpp - the ramping interpolating mixer: adds voices 0..63 of
// VOXLER_Channel into the float mix buffer, each voice in passes of one volume
// setting up to one event (end of request, loop end, ramp end). Called only by
// the block filler, on the filling thread, between ticks of the song.
#include "mirelo_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Working state of the call in progress: one set for the whole program, so
// the mixer is not reentrant; only the filling thread calls it.
static int32_t mix_numsamples;                        // frames requested
static float *mix_mixptr;                             // first frame of the output
static float *mix_mixbuffend;                         // mix_mixptr + mix_numsamples frames
static float *mix_mixbuffptr;                         // first frame of the current pass
static VOXLER_CHANNEL *mix_cptr;                      // the voice being mixed
static const TUNORA_SAMPLE *mix_sptr;                 // its sample
static const int16_t *mix_samplebuff;                 // the sample's data
static uint32_t mix_count;                            // frames in the current pass
static uint32_t mix_count_old;                        // mix_count before the ramp shortened it
static int32_t mix_endflag;                           // 1: the pass runs to the loop end
static float mix_leftvol, mix_rightvol;               // fixed volumes of the pass, 1.0 = 255
static float mix_rampleftvol, mix_ramprightvol;       // ramp volumes at the pass start
static float mix_rampspeedleft, mix_rampspeedright;   // ramp volume change per frame
static int32_t mix_rampcount;                         // frames left in the ramp; 0: none this pass
static int32_t mix_temp1;                             // integer on its way to floating point

static constexpr float mix_255 = 255.0f;
static constexpr float mix_256 = 256.0f;
static constexpr float mix_1over255 = 1.0f / 255.0f;  // rounded to single precision
static constexpr float mix_1over256 = 1.0f / 256.0f;
static constexpr float mix_1over2gig = 1.0f / 2147483648.0f;  // 2^-31

namespace {

constexpr uint32_t kWholeBeforeData = 0xFFFFFFFFu;  // whole part of a P just below 0

// Play position and step: 64-bit fixed point, whole part in the upper 32 bits.
inline uint64_t Position(const VOXLER_CHANNEL *c)
{
    return (uint64_t(c->position) << 32) | c->positionfrac;
}

inline void StorePosition(VOXLER_CHANNEL *c, uint64_t p)
{
    c->position = uint32_t(p >> 32);
    c->positionfrac = uint32_t(p);
}

inline uint64_t Step(const VOXLER_CHANNEL *c)
{
    return (uint64_t(c->stepint) << 32) | c->stepfrac;
}

// One output frame: s0 and the next value s0 + delta, weighted by the
// fraction's upper 31 bits. Every intermediate is a double; only the sums
// stored into the buffer are floats.
inline void AddFrame(float *out, double s0, double delta, uint32_t frac, double lv, double rv)
{
    const double w = double(int32_t(frac >> 1)) * double(mix_1over2gig);
    const double v = s0 + w * delta;
    out[0] = float(double(out[0]) + v * lv);
    out[1] = float(double(out[1]) + v * rv);
}

// The frame at P, then P advanced: its lowest fraction bit is cleared first.
// The difference of two 16-bit values is exact in integers, as in doubles.
inline uint64_t MixFrame(float *out, const int16_t *data, uint64_t p, uint64_t step, double lv,
                         double rv)
{
    const uint32_t pos = uint32_t(p >> 32);
    const int32_t s0 = data[pos];
    AddFrame(out, s0, int32_t(data[size_t(pos) + 1]) - s0, uint32_t(p), lv, rv);
    return (p & ~uint64_t(1)) + step;
}

// ---------------------------------------------------------------------------
// The frame loops. Every form gives the same floats bit for bit: each output
// float gets one double product added in double and is rounded to a float
// once, frames in order within a voice and voices in ascending order.
//
// What makes the wide forms possible: clearing the lowest fraction bit
// before each step makes the positions of a pass linear. With Q = P with the
// lowest bit cleared and S2 = the step with its lowest bit cleared, frame k
// of the pass plays at Q + k x S2 (plus the step's lowest bit for k >= 1,
// which changes neither the whole part nor the weight, the fraction's upper
// 31 bits), and P after n >= 1 frames is Q + n x S2 + (step & 1).
// ---------------------------------------------------------------------------

inline uint64_t AdvancedBy(uint64_t p, uint64_t step, uint32_t frames)
{
    if (frames == 0)
        return p;
    return (p & ~uint64_t(1)) + uint64_t(frames) * (step & ~uint64_t(1)) + (step & 1);
}

// The plain loop: frames at the fixed volumes, two per iteration; an odd
// count (a pass split at frames below 0, or a wide loop's tail) ends with
// one more frame at the same volumes. The reference the other forms are
// measured against, and their tails.
inline uint64_t FixedFrames(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                            uint64_t step, double lv, double rv)
{
    for (uint32_t pairs = frames >> 1; pairs != 0; pairs--) {
        p = MixFrame(out, data, p, step, lv, rv);
        p = MixFrame(out + 2, data, p, step, lv, rv);
        out += 4;
    }
    if (frames & 1)
        p = MixFrame(out, data, p, step, lv, rv);
    return p;
}

// The one-frame form: each frame at the running ramp volumes, which then move
// by the speeds. They stay doubles for the whole pass.
inline uint64_t RampFrames(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                           uint64_t step, double &lv, double &rv, double speedl, double speedr)
{
    for (; frames != 0; frames--) {
        p = MixFrame(out, data, p, step, lv, rv);
        lv += speedl;
        rv += speedr;
        out += 2;
    }
    return p;
}

uint64_t MixFixedPortable(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                          uint64_t step, double lv, double rv)
{
    return FixedFrames(out, frames, data, p, step, lv, rv);
}

uint64_t MixRampPortable(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                         uint64_t step, double &lv, double &rv, double speedl, double speedr)
{
    return RampFrames(out, frames, data, p, step, lv, rv, speedl, speedr);
}

// Passes shorter than this stay in the plain loop on every path: the wide
// loops' set-up would cost more than they save (the demo's short loops make
// many such passes).
constexpr uint32_t kWideFrames = 16;

// Exponent of the lowest set bit of a finite non-zero double, and of its
// highest (its binary exponent).
int LowestBit(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int field = int((bits >> 52) & 0x7FF);
    uint64_t significand = bits & ((uint64_t(1) << 52) - 1);
    if (field != 0)
        significand |= uint64_t(1) << 52;
    return (field == 0 ? -1074 : field - 1075) + __builtin_ctzll(significand);
}

int HighestBit(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int field = int((bits >> 52) & 0x7FF);
    if (field == 0)
        return -1075 + 64 - __builtin_clzll((bits << 12) | 1);  // subnormal
    return field - 1023;
}

// The running ramp volume v0 + speed + speed ... is rounded at every add. It
// equals v0 + k x speed, exact in one multiply and one add, when every
// partial sum is representable: all of them are multiples of the finer
// lowest bit of v0 and speed, so they are when none reaches 2^53 of those
// units. The bound checked covers four frames more than the pass (the wide
// loops step the volumes on by 4 x speed, an exact sum then too) and keeps a
// factor 2 for the rounding of the bound itself. The volumes are floats and
// a ramp at most a few thousand frames, so this holds for every ramp the
// player makes; a ramp where it does not takes the one-frame form.
bool RampIsLinear(double v0, double speed, uint32_t frames)
{
    if (speed == 0.0)
        return true;
    const int low = v0 == 0.0 ? LowestBit(speed) : std::min(LowestBit(v0), LowestBit(speed));
    const double bound = std::fabs(v0) + (double(frames) + 4.0) * std::fabs(speed);
    return HighestBit(bound) < low + 51;
}

#if defined(__x86_64__)

// The value of a frame is formed exactly in integers, on the SSE2 and AVX2
// paths alike. With w = x / 2^31, v = s0 + w x (s1 - s0) is
// (s0 (2^31 - x) + s1 x) / 2^31, and the double form gives that same value,
// since each of its steps is exact (w x delta needs 48 bits, s0 + it 47).
// With the sample values biased to s + 2^15 (the pair xor 0x80008000, both
// then unsigned 16-bit) the two unsigned 32 x 32-bit products add up to
// 2^31 v + 2^46, below 2^49. That integer becomes a double through the bits
// of 1.5 x 2^21, whose last bit is worth 2^-31: added to them, and
// 1.5 x 2^21 + 2^15 subtracted (exact: the difference is representable),
// it is v itself.
constexpr double kMagic = 1.5 * 2097152.0;
constexpr double kMagicBiased = kMagic + 32768.0;

// SSE2: two frames per iteration, the two frames' values in one vector and
// each frame's left and right in another.
inline __m128i LoadPairSse2(const int16_t *data, uint64_t q)
{
    int32_t pair;  // data[whole] and data[whole + 1]
    std::memcpy(&pair, data + (q >> 32), sizeof pair);
    return _mm_cvtsi32_si128(pair);
}

// The values of the frames at q0 and q1 = q0 + S2.
inline __m128d InterpolateSse2(const int16_t *data, uint64_t q0, uint64_t q1)
{
    const __m128i pairs = _mm_unpacklo_epi64(LoadPairSse2(data, q0), LoadPairSse2(data, q1));
    const __m128i biased = _mm_xor_si128(pairs, _mm_set1_epi32(int32_t(0x80008000u)));
    const __m128i s0 = _mm_and_si128(biased, _mm_set1_epi32(0xFFFF));
    const __m128i s1 = _mm_srli_epi32(biased, 16);
    const __m128i x = _mm_srli_epi32(_mm_set_epi64x(int64_t(q1), int64_t(q0)), 1);
    const __m128i y = _mm_sub_epi32(_mm_set1_epi32(int32_t(0x80000000u)), x);
    const __m128i t = _mm_add_epi64(_mm_mul_epu32(s0, y), _mm_mul_epu32(s1, x));
    const __m128i bits = _mm_add_epi64(t, _mm_castpd_si128(_mm_set1_pd(kMagic)));
    return _mm_sub_pd(_mm_castsi128_pd(bits), _mm_set1_pd(kMagicBiased));
}

// out[0..3] += the two frames' products, v = (v0, v1).
inline void AddTwoFramesSse2(float *out, __m128d v, __m128d vol0, __m128d vol1)
{
    const __m128 o = _mm_loadu_ps(out);
    const __m128d o0 = _mm_add_pd(_mm_cvtps_pd(o), _mm_mul_pd(_mm_unpacklo_pd(v, v), vol0));
    const __m128d o1 =
        _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(o, o)), _mm_mul_pd(_mm_unpackhi_pd(v, v), vol1));
    _mm_storeu_ps(out, _mm_movelh_ps(_mm_cvtpd_ps(o0), _mm_cvtpd_ps(o1)));
}

uint64_t MixFixedSse2(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                      uint64_t step, double lv, double rv)
{
    const uint64_t s2 = step & ~uint64_t(1);
    uint64_t q = p & ~uint64_t(1);
    const __m128d vol = _mm_setr_pd(lv, rv);
    for (uint32_t pairs = frames >> 1; pairs != 0; pairs--) {
        AddTwoFramesSse2(out, InterpolateSse2(data, q, q + s2), vol, vol);
        out += 4;
        q += 2 * s2;
    }
    if (frames >= 2)
        p = q + (step & 1);
    return FixedFrames(out, frames & 1, data, p, step, lv, rv);
}

// SSE2 ramp, the volumes of frame k taken as v0 + k x speed (RampIsLinear).
uint64_t MixRampSse2(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                     uint64_t step, double &lv, double &rv, double speedl, double speedr)
{
    if (!RampIsLinear(lv, speedl, frames) || !RampIsLinear(rv, speedr, frames))
        return RampFrames(out, frames, data, p, step, lv, rv, speedl, speedr);
    const uint64_t s2 = step & ~uint64_t(1);
    uint64_t q = p & ~uint64_t(1);
    // Volumes of frames 0 and 1, then on by 2 x speed per iteration.
    __m128d vol0 = _mm_setr_pd(lv, rv);
    __m128d vol1 = _mm_setr_pd(lv + speedl, rv + speedr);
    const __m128d speed2 = _mm_setr_pd(2.0 * speedl, 2.0 * speedr);
    for (uint32_t pairs = frames >> 1; pairs != 0; pairs--) {
        AddTwoFramesSse2(out, InterpolateSse2(data, q, q + s2), vol0, vol1);
        vol0 = _mm_add_pd(vol0, speed2);
        vol1 = _mm_add_pd(vol1, speed2);
        out += 4;
        q += 2 * s2;
    }
    const uint32_t done = frames & ~1u;
    if (done != 0) {
        p = q + (step & 1);
        lv = lv + double(done) * speedl;
        rv = rv + double(done) * speedr;
    }
    return RampFrames(out, frames & 1, data, p, step, lv, rv, speedl, speedr);
}

// AVX2: four frames per iteration, all in the lanes they start in (lane
// crossing is slow on some processors). Frames k = 0..3 sit in the 64-bit
// lanes in the order 0, 2 | 1, 3, so that duplicating the even and odd
// lanes in place gives (v0, v0, v1, v1) and (v2, v2, v3, v3), the factors
// of two frames' left and right values.
struct Avx2Quad {
    uint64_t q0, q1, q2, q3;  // the four frames' positions (lowest bit clear)
    uint64_t s4;              // 4 x S2
};

__attribute__((target("avx2"))) inline __m128i LoadPair(const int16_t *data, uint64_t q)
{
    int32_t pair;  // data[whole] and data[whole + 1]
    std::memcpy(&pair, data + (q >> 32), sizeof pair);
    return _mm_cvtsi32_si128(pair);
}

__attribute__((target("avx2"))) inline __m256d InterpolateAvx2(const int16_t *data,
                                                                const Avx2Quad &at, __m256i qv)
{
    const __m128i p02 = _mm_unpacklo_epi64(LoadPair(data, at.q0), LoadPair(data, at.q2));
    const __m128i p13 = _mm_unpacklo_epi64(LoadPair(data, at.q1), LoadPair(data, at.q3));
    const __m256i biased =
        _mm256_xor_si256(_mm256_set_m128i(p13, p02), _mm256_set1_epi32(int32_t(0x80008000u)));
    const __m256i s0 = _mm256_and_si256(biased, _mm256_set1_epi32(0xFFFF));
    const __m256i s1 = _mm256_srli_epi32(biased, 16);
    const __m256i x = _mm256_srli_epi32(qv, 1);  // low halves: the weight's 31 bits
    const __m256i y = _mm256_sub_epi32(_mm256_set1_epi32(int32_t(0x80000000u)), x);
    const __m256i t = _mm256_add_epi64(_mm256_mul_epu32(s0, y), _mm256_mul_epu32(s1, x));
    const __m256i bits = _mm256_add_epi64(t, _mm256_castpd_si256(_mm256_set1_pd(kMagic)));
    return _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(kMagicBiased));
}

// out[0..3] += two frames' products (left, right, left, right).
__attribute__((target("avx2"))) inline void AddTwoFramesAvx2(float *out, __m256d v2, __m256d vol)
{
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(out));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(o, _mm256_mul_pd(v2, vol))));
}

__attribute__((target("avx2"))) inline Avx2Quad StartQuad(uint64_t q, uint64_t s2)
{
    return {q, q + s2, q + 2 * s2, q + 3 * s2, 4 * s2};
}

__attribute__((target("avx2"))) inline void NextQuad(Avx2Quad &at)
{
    at.q0 += at.s4;
    at.q1 += at.s4;
    at.q2 += at.s4;
    at.q3 += at.s4;
}

__attribute__((target("avx2")))
uint64_t MixFixedAvx2(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                      uint64_t step, double lv, double rv)
{
    const uint32_t quads = frames >> 2;
    if (quads != 0) {
        const uint64_t s2 = step & ~uint64_t(1);
        const uint64_t q = p & ~uint64_t(1);
        Avx2Quad at = StartQuad(q, s2);
        __m256i qv = _mm256_setr_epi64x(int64_t(at.q0), int64_t(at.q2), int64_t(at.q1), int64_t(at.q3));
        const __m256i inc = _mm256_set1_epi64x(int64_t(at.s4));
        const __m256d vol = _mm256_setr_pd(lv, rv, lv, rv);
        for (uint32_t n = quads; n != 0; n--) {
            const __m256d v = InterpolateAvx2(data, at, qv);
            AddTwoFramesAvx2(out, _mm256_unpacklo_pd(v, v), vol);
            AddTwoFramesAvx2(out + 4, _mm256_unpackhi_pd(v, v), vol);
            NextQuad(at);
            qv = _mm256_add_epi64(qv, inc);
            out += 8;
        }
        p = q + uint64_t(4 * quads) * s2 + (step & 1);
    }
    return FixedFrames(out, frames & 3, data, p, step, lv, rv);
}

// AVX2 ramp, the volumes of frame k taken as v0 + k x speed (RampIsLinear).
__attribute__((target("avx2")))
uint64_t MixRampAvx2(float *out, uint32_t frames, const int16_t *data, uint64_t p,
                     uint64_t step, double &lv, double &rv, double speedl, double speedr)
{
    const uint32_t quads = frames >> 2;
    if (quads == 0 || !RampIsLinear(lv, speedl, frames) || !RampIsLinear(rv, speedr, frames))
        return RampFrames(out, frames, data, p, step, lv, rv, speedl, speedr);
    const uint64_t s2 = step & ~uint64_t(1);
    const uint64_t q = p & ~uint64_t(1);
    Avx2Quad at = StartQuad(q, s2);
    __m256i qv = _mm256_setr_epi64x(int64_t(at.q0), int64_t(at.q2), int64_t(at.q1), int64_t(at.q3));
    const __m256i inc = _mm256_set1_epi64x(int64_t(at.s4));
    // Volumes of frames 0, 1 and 2, 3, then on by 4 x speed per iteration.
    __m256d vol01 = _mm256_setr_pd(lv, rv, lv + speedl, rv + speedr);
    __m256d vol23 = _mm256_setr_pd(lv + 2.0 * speedl, rv + 2.0 * speedr, lv + 3.0 * speedl,
                                   rv + 3.0 * speedr);
    const __m256d speed4 = _mm256_setr_pd(4.0 * speedl, 4.0 * speedr, 4.0 * speedl, 4.0 * speedr);
    for (uint32_t n = quads; n != 0; n--) {
        const __m256d v = InterpolateAvx2(data, at, qv);
        AddTwoFramesAvx2(out, _mm256_unpacklo_pd(v, v), vol01);
        AddTwoFramesAvx2(out + 4, _mm256_unpackhi_pd(v, v), vol23);
        vol01 = _mm256_add_pd(vol01, speed4);
        vol23 = _mm256_add_pd(vol23, speed4);
        NextQuad(at);
        qv = _mm256_add_epi64(qv, inc);
        out += 8;
    }
    const uint32_t done = 4 * quads;
    p = q + uint64_t(done) * s2 + (step & 1);
    lv = lv + double(done) * speedl;
    rv = rv + double(done) * speedr;
    return RampFrames(out, frames & 3, data, p, step, lv, rv, speedl, speedr);
}

#endif  // __x86_64__

using FixedLoop = uint64_t (*)(float *, uint32_t, const int16_t *, uint64_t, uint64_t, double,
                               double);
using RampLoop = uint64_t (*)(float *, uint32_t, const int16_t *, uint64_t, uint64_t, double &,
                              double &, double, double);

// What the output of the call in progress is known to hold of -0.0.
enum MixZeros : int32_t { kZerosUnknown, kZerosNone, kZerosMaybe };

// The loops in use, chosen before main runs and changed only by
// VOXLER_Mixer_SetPath, and what the call in progress knows of -0.0.
struct MixFast {
    int32_t path;
    FixedLoop fixed;
    RampLoop ramp;
    MixZeros zeros;
};

MixFast LoopsFor(int32_t path)
{
    switch (path) {
#if defined(__x86_64__)
    case VOXLER_MIXERPATH_SSE2: return {path, MixFixedSse2, MixRampSse2, kZerosUnknown};
    case VOXLER_MIXERPATH_AVX2: return {path, MixFixedAvx2, MixRampAvx2, kZerosUnknown};
#endif
    default: return {VOXLER_MIXERPATH_PORTABLE, MixFixedPortable, MixRampPortable, kZerosUnknown};
    }
}

bool PathAvailable(int32_t path)
{
    switch (path) {
    case VOXLER_MIXERPATH_PORTABLE: return true;
#if defined(__x86_64__)
    case VOXLER_MIXERPATH_SSE2: return true;
    case VOXLER_MIXERPATH_AVX2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
#endif
    default: return false;
    }
}

int32_t WidestPath()
{
    if (PathAvailable(VOXLER_MIXERPATH_AVX2))
        return VOXLER_MIXERPATH_AVX2;
    if (PathAvailable(VOXLER_MIXERPATH_SSE2))
        return VOXLER_MIXERPATH_SSE2;
    return VOXLER_MIXERPATH_PORTABLE;
}

MixFast mix_fast = LoopsFor(WidestPath());

// True when some value of the frames is -0.0.
bool HasNegativeZero(const float *out, int32_t frames)
{
    uint32_t found = 0;
    const size_t values = 2 * size_t(frames);
    for (size_t i = 0; i < values; i++) {
        uint32_t bits;
        std::memcpy(&bits, out + i, sizeof bits);
        found |= bits == 0x80000000u;
    }
    return found != 0;
}

// A silent voice (both volumes 0, as every voice left behind by a hand-over
// ends up) adds products of +0.0 or -0.0, which change no value but -0.0
// (to +0.0, for a non-negative sample value). When the output holds no
// -0.0, such a voice only moves on, by the closed form. The output is looked
// at once per call, when the first silent voice comes, and what was seen
// stays true while every pass adds only safe products (SafeVolume).
uint64_t MixFixed(float *out, uint32_t frames, const int16_t *data, uint64_t p, uint64_t step,
                  double lv, double rv)
{
    if (lv == 0.0 && rv == 0.0) {
        if (mix_fast.zeros == kZerosUnknown)
            mix_fast.zeros = HasNegativeZero(mix_mixptr, mix_numsamples) ? kZerosMaybe : kZerosNone;
        if (mix_fast.zeros == kZerosNone)
            return AdvancedBy(p, step, frames);
    }
    if (frames < kWideFrames)
        return FixedFrames(out, frames, data, p, step, lv, rv);
    return mix_fast.fixed(out, frames, data, p, step, lv, rv);
}

// A volume whose products with sample values are 0 or at least 2^-91 in
// magnitude (a value that is not 0 is at least 2^-31). Adding such a product
// to a float never gives -0.0: the exact sum is 0, which rounds to +0.0,
// or a multiple of 2^-149 that is not 0, which stays away from 0.
inline bool SafeVolume(double v)
{
    return v == 0.0 || std::fabs(v) >= 0x1p-60;
}

// The volumes v0 + k x speed of a ramp are all safe when the ramp is
// linear and the finer lowest bit of v0 and speed is 2^-60 or above.
bool SafeRamp(double v0, double speed, uint32_t frames)
{
    if (speed == 0.0)
        return SafeVolume(v0);
    const int low = v0 == 0.0 ? LowestBit(speed) : std::min(LowestBit(v0), LowestBit(speed));
    return low >= -60 && RampIsLinear(v0, speed, frames);
}

// Distance D from P to the bound the voice moves toward, in fraction units
// modulo 2^64: the loop end moving forward, the loop start moving backward.
// Taken as a signed number, 0 or less means at or beyond the bound.
inline uint64_t DistanceToBound(const VOXLER_CHANNEL *c, uint64_t p)
{
    const uint64_t start = uint64_t(mix_sptr->loopstart) << 32;
    const uint64_t end = uint64_t(mix_sptr->loopstart + mix_sptr->looplength) << 32;
    return c->direction == 1 ? end - p : p - start;
}

inline bool AtOrBeyondBound(const VOXLER_CHANNEL *c, uint64_t p)
{
    return int64_t(DistanceToBound(c, p)) <= 0;
}

// Turns the distance to the loop end into a frame count, reckoned
// with 24 fraction bits, and shortens the pass to it. A voice found at or
// beyond its bound gets a pass of no frames and so its end handling at once:
// P beyond the end would give a distance that wraps to "far away", and the
// voice would run on past its data.
void FindLoopEnd(const VOXLER_CHANNEL *c, uint64_t p)
{
    if (AtOrBeyondBound(c, p)) {
        mix_count = 0;
        mix_endflag = 1;
        return;
    }
    const uint64_t d = DistanceToBound(c, p);
    if (uint32_t(d >> 32) >= 0x1000000u)
        return;  // 2^24 frames or more to go
    const uint64_t d24 = d >> 8;  // below 2^48
    uint32_t s24 = (c->stepint << 24) + (c->stepfrac >> 8);
    // A step below 2^-24 frame (never made by the frequency update, whose
    // 100 Hz floor is far above it) counts as 2^-24: the division stays
    // defined and the pass stops at or before the end.
    if (s24 == 0)
        s24 = 1;
    // n <= mix_count exactly when d24 <= mix_count x s24 (below 2^63): most
    // passes end before the loop does and need no division.
    if (d24 > uint64_t(mix_count) * s24)
        return;
    uint64_t n = d24 / s24;
    if (d24 % s24 != 0)
        n++;
    if (n <= mix_count) {
        mix_count = uint32_t(n);
        mix_endflag = 1;
    }
}

float RampSpeed(int32_t d)
{
    if (d == 0)
        return 0.0f;
    mix_temp1 = d;
    return float(double(mix_temp1) * double(mix_1over255) * double(mix_1overvolumerampsteps));
}

// Continues the running ramp, or sets up a new one from the volume
// reached toward leftvol/rightvol; a ramp shortens the pass to its end.
void SetUpRamp(VOXLER_CHANNEL *c)
{
    mix_rampspeedleft = mix_rampspeedright = 0.0f;
    mix_count_old = mix_count;
    mix_rampcount = 0;
    if (c->rampcount != 0 && c->leftvol == c->ramplefttarget &&
        c->rightvol == c->ramprighttarget) {
        mix_rampcount = c->rampcount;
        mix_rampspeedleft = c->rampspeedleft;
        mix_rampspeedright = c->rampspeedright;
    } else {
        c->ramplefttarget = c->leftvol;
        const int32_t dl = c->leftvol - (c->rampleftvol >> 8);
        mix_rampspeedleft = RampSpeed(dl);
        c->ramprighttarget = c->rightvol;
        const int32_t dr = c->rightvol - (c->ramprightvol >> 8);
        mix_rampspeedright = RampSpeed(dr);
        if (dl != 0 || dr != 0)
            mix_rampcount = mix_volumerampsteps;
        c->rampspeedleft = mix_rampspeedleft;
        c->rampspeedright = mix_rampspeedright;
        c->rampcount = mix_rampcount;
    }
    if (mix_rampcount > 0 && mix_count > uint32_t(mix_rampcount))
        mix_count = uint32_t(mix_rampcount);
}

// The pass's volumes, each rounded once to a float.
void PassVolumes(const VOXLER_CHANNEL *c)
{
    mix_temp1 = c->leftvol;
    mix_leftvol = float(double(mix_temp1) * double(mix_1over255));
    mix_temp1 = c->rightvol;
    mix_rightvol = float(double(mix_temp1) * double(mix_1over255));
    mix_temp1 = c->rampleftvol;
    mix_rampleftvol = float(double(mix_temp1) * double(mix_1over256) * double(mix_1over255));
    mix_temp1 = c->ramprightvol;
    mix_ramprightvol = float(double(mix_temp1) * double(mix_1over256) * double(mix_1over255));
}

// One frame just below the data (whole part all ones): data[0] stands for
// the value before it, so it interpolates data[0] with data[0]. Frame `at`
// of the pass: below `fixed` at the fixed volumes, else at the running ramp
// volumes, which then move.
inline uint64_t StandInFrame(float *out, uint32_t at, uint32_t fixed, const int16_t *data,
                             uint64_t p, uint64_t step, double &lv, double &rv, double speedl,
                             double speedr)
{
    const double s = data[0];
    if (at < fixed) {
        AddFrame(out, s, 0.0, uint32_t(p), mix_leftvol, mix_rightvol);
    } else {
        AddFrame(out, s, 0.0, uint32_t(p), lv, rv);
        lv += speedl;
        rv += speedr;
    }
    return (p & ~uint64_t(1)) + step;
}

// Of `frames` frames from P (at or above 0) on, how many come before the
// first one below 0. Only a backward pass gets there, by the closed form:
// frame k >= 1 plays at Q - k x |S2|.
uint32_t FramesAboveZero(uint64_t p, uint64_t step, uint32_t frames)
{
    if (int64_t(step) >= 0 || frames == 0)
        return frames;
    const uint64_t q = p & ~uint64_t(1);
    const uint64_t down = uint64_t(0) - (step & ~uint64_t(1));  // |S2| >= 2
    if (q >= uint64_t(frames) * down)
        return frames;  // the last frame is still at or above 0
    return uint32_t(q / down + 1);
}

// Mixes mix_count frames from mix_mixbuffptr on. Without a ramp the first
// even number of frames use the fixed volumes and an odd last frame the ramp
// volumes (speeds 0); with a ramp every frame ramps. Returns P after the pass
// and leaves the ramp volumes reached in lv/rv.
//
// A loop that starts at sample 0 can put frames a little below 0 (whole
// part all ones), and data[2^32 - 1] lies far outside the data. Such frames
// take the stand-in (StandInFrame): the sound goes on from the loop start
// without a click (a zero would dip for one frame). They come in two places.
// At the start of a pass, after a wrap or a reflection that fell short: one
// step brings P back to 0 or above, since the shortfall is at most 255 units
// plus one per frame of the pass (the cleared lowest bits), while the
// smallest step, 100 Hz, is 100 / rate x 2^32 units: 9.7 million at 44.1 kHz
// and 559240 at 768 kHz, the highest rate VOXLER_Init accepts, against at
// most 256 + 15360 for a whole 20 ms block at that rate. And at the end of a
// backward pass to the loop start: its frame count, reckoned at 24 fraction
// bits, can overshoot the start by up to 255 units a frame (the step's
// lowest 8 bits), so its last frames can lie just below 0. Pinned by the
// "loop at 0" MixerEdge cases and the random comparison.
uint64_t MixPassFrames(uint64_t p, uint64_t step, double &lv, double &rv)
{
    float *out = mix_mixbuffptr;
    const int16_t *data = mix_samplebuff;
    const bool ramp = mix_rampcount != 0;
    const uint32_t fixed = ramp ? 0 : (mix_count & ~1u);
    const double speedl = ramp ? mix_rampspeedleft : 0.0;
    const double speedr = ramp ? mix_rampspeedright : 0.0;
    const uint32_t rampframes = mix_count - fixed;
    // Once the output is known to hold no -0.0 (or might), a pass that
    // might make one sends the next silent voice to look again.
    if (mix_fast.zeros != kZerosUnknown &&
        !(SafeVolume(mix_leftvol) && SafeVolume(mix_rightvol) && SafeRamp(lv, speedl, rampframes) &&
          SafeRamp(rv, speedr, rampframes)))
        mix_fast.zeros = kZerosUnknown;
    uint32_t done = 0;
    while (done < mix_count && uint32_t(p >> 32) == kWholeBeforeData) {
        p = StandInFrame(out, done, fixed, data, p, step, lv, rv, speedl, speedr);
        out += 2;
        done++;
    }
    const uint32_t above = done + FramesAboveZero(p, step, mix_count - done);
    const uint32_t fixedend = std::min(fixed, above);
    if (done < fixedend) {
        p = MixFixed(out, fixedend - done, data, p, step, mix_leftvol, mix_rightvol);
        out += 2 * size_t(fixedend - done);
        done = fixedend;
    }
    if (done < above) {
        const uint32_t n = above - done;
        p = n < kWideFrames ? RampFrames(out, n, data, p, step, lv, rv, speedl, speedr)
                            : mix_fast.ramp(out, n, data, p, step, lv, rv, speedl, speedr);
        out += 2 * size_t(n);
        done = above;
    }
    for (; done < mix_count; done++) {
        p = StandInFrame(out, done, fixed, data, p, step, lv, rv, speedl, speedr);
        out += 2;
    }
    return p;
}

// Reached ramp volume back to the record's scale, nearest with ties to even
// (the default rounding mode); the product is formed in double.
inline int32_t RampVolume(double v)
{
    return int32_t(std::lrint(v * double(mix_255) * double(mix_256)));
}

// Ramp bookkeeping after a pass with a ramp. True when the ramp ended before
// the pass would have: P is stored and the next pass starts without end
// handling.
bool FinishRamp(VOXLER_CHANNEL *c, uint64_t p, double lv, double rv)
{
    if (mix_count != 0) {
        c->rampleftvol = RampVolume(lv);
        c->ramprightvol = RampVolume(rv);
    }
    c->rampcount = mix_rampcount - int32_t(mix_count);
    if (c->rampcount != 0)
        return false;
    c->rampspeedleft = c->rampspeedright = 0.0f;
    c->rampleftvol = c->leftvol * 256;
    c->ramprightvol = c->rightvol * 256;
    if (mix_count == mix_count_old)
        return false;
    StorePosition(c, p);
    return true;
}

// Forward loop: back by the loop length until before the loop end. The
// comparison is signed: when a loop starts at 0 and the pass fell short of the
// end by a few fraction units, one subtraction leaves the whole part all ones,
// which is just before the start, not 2^32 - 1 frames on (unsigned, it would
// subtract about 2^32 / looplength more times and, for a loop length that is
// a power of two, land short of the end again for ever).
uint64_t WrapForward(uint64_t p, uint32_t looplength, uint32_t loopend)
{
    uint32_t pos = uint32_t(p >> 32);
    do
        pos -= looplength;
    while (int32_t(pos) >= int32_t(loopend));
    return (uint64_t(pos) << 32) | uint32_t(p);
}

// Ping-pong loop: mirror P about the bound it passed, less one fraction unit,
// alternating until it lies between the bounds (signed comparisons).
uint64_t Reflect(VOXLER_CHANNEL *c, uint64_t p, uint32_t loopstart, uint32_t loopend)
{
    const uint64_t start2 = uint64_t(loopstart) << 33;  // 2 x loopstart x 2^32
    const uint64_t end2 = uint64_t(loopend) << 33;
    bool atstart = c->direction != 1;
    for (;;) {
        if (atstart) {
            p = start2 - p - 1;
            c->direction = 1;
            if (int32_t(p >> 32) < int32_t(loopend))
                return p;
        } else {
            p = end2 - p - 1;
            c->direction = 2;
            if (int32_t(p >> 32) >= int32_t(loopstart))
                return p;
        }
        atstart = !atstart;
    }
}

// End handling at the loop end. False when the sample has ended and the voice is free.
bool HandleLoopEnd(VOXLER_CHANNEL *c, uint64_t p)
{
    const TUNORA_SAMPLE *s = mix_sptr;
    const uint32_t loopend = s->loopstart + s->looplength;
    if (s->loopmode & 2) {
        p = WrapForward(p, s->looplength, loopend);
    } else if (s->loopmode & 4) {
        p = Reflect(c, p, s->loopstart, loopend);
    } else {
        c->sample = nullptr;
        StorePosition(c, 0);
        return false;
    }
    StorePosition(c, p);
    return true;
}

// Passes for one voice, until its share of the request is done.
//
// After a pass without a ramp, the next pass's ramp set-up and volumes would
// come out as they are (the record's volumes and ramp state are as that
// set-up left them; only position and direction moved): a voice looping a
// short sample many times in one call computes them once.
// A voice at rest in silence: both volumes 0 and reached, no ramp, nothing
// for a ramp set-up to change (it would write back what is there, speeds of
// +0.0 included).
inline bool SilentAtRest(const VOXLER_CHANNEL *c)
{
    uint32_t speeds[2];
    std::memcpy(&speeds[0], &c->rampspeedleft, sizeof speeds[0]);
    std::memcpy(&speeds[1], &c->rampspeedright, sizeof speeds[1]);
    return c->leftvol == 0 && c->rightvol == 0 && c->rampcount == 0 && c->rampleftvol == 0 &&
           c->ramprightvol == 0 && c->ramplefttarget == 0 && c->ramprighttarget == 0 &&
           (speeds[0] | speeds[1]) == 0;
}

// Such a voice's passes, when the output holds no -0.0: every frame would
// add a zero product, so each pass only moves P by the closed form and
// handles the loop end. Returns when the voice's share is done.
void AdvanceSilent(VOXLER_CHANNEL *c)
{
    while (mix_mixbuffptr < mix_mixbuffend) {
        mix_count = uint32_t((mix_mixbuffend - mix_mixbuffptr) / 2);
        mix_endflag = 0;
        uint64_t p = Position(c);
        FindLoopEnd(c, p);
        mix_count_old = mix_count;
        const uint64_t step = c->direction == 1 ? Step(c) : uint64_t(0) - Step(c);
        p = AdvancedBy(p, step, mix_count);
        if (mix_endflag == 0 && !AtOrBeyondBound(c, p)) {
            StorePosition(c, p);
            return;
        }
        if (!HandleLoopEnd(c, p))
            return;
        mix_mixbuffptr += 2 * size_t(mix_count);
    }
}

void MixVoice(VOXLER_CHANNEL *c)
{
    if (SilentAtRest(c)) {
        if (mix_fast.zeros == kZerosUnknown)
            mix_fast.zeros = HasNegativeZero(mix_mixptr, mix_numsamples) ? kZerosMaybe : kZerosNone;
        if (mix_fast.zeros == kZerosNone) {
            AdvanceSilent(c);
            return;
        }
    }
    bool settled = false;
    while (mix_mixbuffptr < mix_mixbuffend) {
        mix_count = uint32_t((mix_mixbuffend - mix_mixbuffptr) / 2);
        mix_endflag = 0;
        uint64_t p = Position(c);
        FindLoopEnd(c, p);
        if (settled) {
            mix_count_old = mix_count;
        } else {
            SetUpRamp(c);
            PassVolumes(c);
        }
        settled = mix_rampcount == 0;
        double lv = mix_rampleftvol;
        double rv = mix_ramprightvol;
        const uint64_t step = c->direction == 1 ? Step(c) : uint64_t(0) - Step(c);
        p = MixPassFrames(p, step, lv, rv);
        // A pass cut short by its ramp or by the request can reach the bound
        // although its count, one frame long at 24 fraction bits, said it
        // would not: the end is handled there all the same.
        const bool reached = AtOrBeyondBound(c, p);
        if (mix_rampcount != 0 && FinishRamp(c, p, lv, rv) && !reached) {
            mix_mixbuffptr += 2 * size_t(mix_count);
            continue;
        }
        if (mix_endflag == 0 && !reached) {
            StorePosition(c, p);
            return;
        }
        if (!HandleLoopEnd(c, p))
            return;
        mix_mixbuffptr += 2 * size_t(mix_count);
    }
}

}  // namespace

void VOXLER_Mixer_FPU_Ramp(float *buffer, int32_t length)
{
    static int32_t count;         // voice index
    static VOXLER_CHANNEL *cptr;  // voice record
    if (length <= 0)
        return;
    mix_numsamples = length;
    mix_mixptr = buffer;
    mix_mixbuffend = buffer + 2 * size_t(mix_numsamples);
    mix_fast.zeros = kZerosUnknown;
    for (count = 0; count < VOXLER_MIXEDCHANNELS; count++) {
        cptr = &VOXLER_Channel[count];
        if (cptr->sample == nullptr)
            continue;
        mix_cptr = cptr;
        mix_sptr = cptr->sample;
        mix_samplebuff = mix_sptr->data;
        mix_mixbuffptr = mix_mixptr;
        MixVoice(mix_cptr);
    }
}

bool VOXLER_Mixer_SetPath(int32_t path)
{
    if (path == VOXLER_MIXERPATH_AUTO)
        path = WidestPath();
    if (!PathAvailable(path))
        return false;
    mix_fast = LoopsFor(path);
    return true;
}

int32_t VOXLER_Mixer_GetPath(void)
{
    return mix_fast.path;
}
