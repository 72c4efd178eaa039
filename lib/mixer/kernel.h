// kernel.h - the mixer's frame loops: one kernel signature that every path
// implements (portable.cpp, sse2.cpp, avx2.cpp, avx512.cpp), the mixer's
// constants, and
// the one-frame forms that define what a frame adds and that every path
// uses for its short runs and tails. Included by the pass logic in
// mixer_fpu_ramp.cpp and by the paths.
#ifndef MIRELO_MIXER_KERNEL_H
#define MIRELO_MIXER_KERNEL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr float mix_255 = 255.0f;
constexpr float mix_256 = 256.0f;
constexpr float mix_1over255 = 1.0f / 255.0f;  // rounded to single precision
constexpr float mix_1over256 = 1.0f / 256.0f;
constexpr float mix_1over2gig = 1.0f / 2147483648.0f;  // 2^-31

// A run: frames of one pass mixed at one volume rule. Frame k adds its value
// times (leftvol, rightvol) + k x (speedleft, speedright), as if the volumes
// were moved by the speeds after every frame; speeds of 0 keep them fixed.
// A kernel leaves in the record P after the run and the volumes the frame
// after it would use.
struct VOXLER_MIXRUN {
    float *out;                    // first output frame: left, right
    const int16_t *data;           // the sample's values; the AVX2 loop reads up to three
                                   // past a frame's position (the loader keeps eight spare)
    uint32_t frames;               // frames in the run
    uint64_t position;             // P, 32.32 fixed point
    uint64_t step;                 // S', negative (two's complement) moving backward
    double leftvol, rightvol;      // 1.0 = volume 255
    double speedleft, speedright;  // change of the volumes per frame
};

// Every path gives the same floats bit for bit: each output float gets one
// double product added in double and is rounded to a float once, frames in
// order within a voice and voices in ascending order.
using VOXLER_MIXKERNEL = void (*)(VOXLER_MIXRUN &run);

void VOXLER_MixKernel_Portable(VOXLER_MIXRUN &run);
#if defined(__x86_64__)
void VOXLER_MixKernel_SSE2(VOXLER_MIXRUN &run);
void VOXLER_MixKernel_AVX2(VOXLER_MIXRUN &run);
void VOXLER_MixKernel_AVX512(VOXLER_MIXRUN &run);
#endif

// Runs shorter than this stay in the one-frame forms on every path: the wide
// loops' set-up would cost more than they save (the demo's short loops make
// many such runs).
constexpr uint32_t VOXLER_MIXWIDEFRAMES = 16;
// The AVX-512 loops mix a run's last frames in one masked group: runs of a
// few frames already gain from them.
constexpr uint32_t VOXLER_MIXWIDEFRAMES_AVX512 = 4;

// One output frame: s0 and the next value s0 + delta, weighted by the
// fraction's upper 31 bits. Every intermediate is a double; only the sums
// stored into the buffer are floats.
inline void VOXLER_MixAddFrame(float *out, double s0, double delta, uint32_t frac, double lv,
                               double rv)
{
    const double w = double(int32_t(frac >> 1)) * double(mix_1over2gig);
    const double v = s0 + w * delta;
    out[0] = float(double(out[0]) + v * lv);
    out[1] = float(double(out[1]) + v * rv);
}

// The frame at P, then P advanced: its lowest fraction bit is cleared first.
// The difference of two 16-bit values is exact in integers, as in doubles.
inline uint64_t VOXLER_MixFrame(float *out, const int16_t *data, uint64_t p, uint64_t step,
                                double lv, double rv)
{
    const uint32_t pos = uint32_t(p >> 32);
    const int32_t s0 = data[pos];
    VOXLER_MixAddFrame(out, s0, int32_t(data[size_t(pos) + 1]) - s0, uint32_t(p), lv, rv);
    return (p & ~uint64_t(1)) + step;
}

// Clearing the lowest fraction bit before each step makes the positions of a
// pass linear: with Q = P with the lowest bit cleared and S2 = the step with
// its lowest bit cleared, frame k plays at Q + k x S2 (plus the step's lowest
// bit for k >= 1, which changes neither the whole part nor the weight), and
// P after n >= 1 frames is Q + n x S2 + (step & 1). The wide loops and the
// silent passes use this form.
inline uint64_t VOXLER_MixAdvancedBy(uint64_t p, uint64_t step, uint32_t frames)
{
    if (frames == 0)
        return p;
    return (p & ~uint64_t(1)) + uint64_t(frames) * (step & ~uint64_t(1)) + (step & 1);
}

// Frames at fixed volumes, two per iteration.
inline uint64_t VOXLER_MixFixedFrames(float *out, uint32_t frames, const int16_t *data,
                                      uint64_t p, uint64_t step, double lv, double rv)
{
    for (uint32_t pairs = frames >> 1; pairs != 0; pairs--) {
        p = VOXLER_MixFrame(out, data, p, step, lv, rv);
        p = VOXLER_MixFrame(out + 2, data, p, step, lv, rv);
        out += 4;
    }
    if (frames & 1)
        p = VOXLER_MixFrame(out, data, p, step, lv, rv);
    return p;
}

// Frames at the running ramp volumes, which move by the speeds after each
// frame and stay doubles for the whole run.
inline uint64_t VOXLER_MixRampFrames(float *out, uint32_t frames, const int16_t *data,
                                     uint64_t p, uint64_t step, double &lv, double &rv,
                                     double speedl, double speedr)
{
    for (; frames != 0; frames--) {
        p = VOXLER_MixFrame(out, data, p, step, lv, rv);
        lv += speedl;
        rv += speedr;
        out += 2;
    }
    return p;
}

// After a wide loop has mixed done frames of the run (a multiple of its
// width, at most the run): the run's position, ramp volumes and output moved
// on past them, the rest of the run left.
template <bool Ramp>
inline void VOXLER_MixRunTake(VOXLER_MIXRUN &run, float *out, uint32_t done)
{
    run.position = VOXLER_MixAdvancedBy(run.position, run.step, done);
    if (Ramp) {
        run.leftvol = run.leftvol + double(done) * run.speedleft;
        run.rightvol = run.rightvol + double(done) * run.speedright;
    }
    run.out = out;
    run.frames -= done;
}

inline bool VOXLER_MixFixedRun(const VOXLER_MIXRUN &run)
{
    return run.speedleft == 0.0 && run.speedright == 0.0;
}

// The one-frame forms over a whole run: the rule every path follows.
inline void VOXLER_MixPlainRun(VOXLER_MIXRUN &run)
{
    if (VOXLER_MixFixedRun(run)) {
        run.position = VOXLER_MixFixedFrames(run.out, run.frames, run.data, run.position, run.step,
                                             run.leftvol, run.rightvol);
    } else {
        run.position = VOXLER_MixRampFrames(run.out, run.frames, run.data, run.position, run.step,
                                            run.leftvol, run.rightvol, run.speedleft,
                                            run.speedright);
    }
}

// Exponent of the lowest set bit of a finite non-zero double, and of its
// highest (its binary exponent).
inline int VOXLER_MixLowestBit(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int field = int((bits >> 52) & 0x7FF);
    uint64_t significand = bits & ((uint64_t(1) << 52) - 1);
    if (field != 0)
        significand |= uint64_t(1) << 52;
    return (field == 0 ? -1074 : field - 1075) + __builtin_ctzll(significand);
}

inline int VOXLER_MixHighestBit(double x)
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
// units. The bound checked covers eight frames more than the run (the wide
// loops step the volumes on by up to 8 x speed, an exact sum then too) and
// keeps a factor 2 for the rounding of the bound itself. The volumes are floats and
// a ramp at most a few thousand frames, so this holds for every ramp the
// player makes; a ramp where it does not takes the one-frame form.
inline bool VOXLER_MixRampIsLinear(double v0, double speed, uint32_t frames)
{
    if (speed == 0.0)
        return true;
    const int low = v0 == 0.0 ? VOXLER_MixLowestBit(speed)
                              : std::min(VOXLER_MixLowestBit(v0), VOXLER_MixLowestBit(speed));
    const double bound = std::fabs(v0) + (double(frames) + 8.0) * std::fabs(speed);
    return VOXLER_MixHighestBit(bound) < low + 51;
}

#if defined(__x86_64__)
// The value of a frame is formed exactly in integers on the SSE2, AVX2 and
// AVX-512 paths. With w = x / 2^31, v = s0 + w x (s1 - s0) is
// (s0 (2^31 - x) + s1 x) / 2^31, and the double form gives that same value,
// since each of its steps is exact (w x delta needs 48 bits, s0 + it 47).
// With the sample values biased to s + 2^15 (the pair xor 0x80008000, both
// then unsigned 16-bit) the two unsigned 32 x 32-bit products add up to
// 2^31 v + 2^46, below 2^49. That integer becomes a double through the bits
// of 1.5 x 2^21, whose last bit is worth 2^-31: added to them, and
// 1.5 x 2^21 + 2^15 subtracted (exact: the difference is representable),
// it is v itself.
constexpr double VOXLER_MIXMAGIC = 1.5 * 2097152.0;
constexpr double VOXLER_MIXMAGICBIASED = VOXLER_MIXMAGIC + 32768.0;
constexpr uint32_t VOXLER_MIXBIAS = 0x80008000u;
#endif

#endif
