// mixer_fpu_ramp.cpp - the ramping interpolating mixer: adds voices 0..63 of
// an engine's voices into the float mix buffer, each voice in passes of one volume
// setting up to one event (end of request, loop end, ramp end). Here are the
// passes and the choice of the frame loops (lib/mixer/: portable, SSE2,
// AVX2, AVX-512); VOXLER_Mixer_Advance walks the same passes without a buffer, for
// seeking and the song length. Called on the filling thread between ticks of
// the song: by the block filler, and by whatever renders without output.
#include "mirelo_internal.h"
#include "mixer/interpolate.h"
#include "mixer/kernel.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#if defined(MIRELO_MIXER_CHECKS)
#include <cstdio>
#include <cstdlib>
#endif

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// Working state of one mixer call: made on the caller's stack for the call
// and gone with it, so any number of engines may mix at once.
struct MixCall {
    VOXLER_CHANNEL *voices;             // the engine's voices, 0..63 mixed
    int32_t volumerampsteps;            // frames in a ramp to a changed volume; 0: none
    float oneovervolumerampsteps;       // 1 / volumerampsteps
    int32_t attacksteps;                // frames in a ramp up from silence; 0: none
    float oneoverattacksteps;           // 1 / attacksteps
    int32_t interpolation;              // VOXLER_INTERPOLATION_
    VOXLER_MIXSAMPLE sample;            // the voice's sample and loop, for the taps
    int32_t numsamples;                 // frames requested
    float *mixptr;                      // first frame of the output; null: advance
    float *mixbuffend;                  // mixptr + numsamples frames
    float *mixbuffptr;                  // first frame of the current pass
    VOXLER_CHANNEL *cptr;               // the voice being mixed
    const TUNORA_SAMPLE *sptr;          // its sample
    const int16_t *samplebuff;          // the sample's data
    uint32_t count;                     // frames in the current pass
    uint32_t count_old;                 // count before the ramp shortened it
    int32_t endflag;                    // 1: the pass runs to the loop end
    float leftvol, rightvol;            // fixed volumes of the pass, 1.0 = 255
    float rampleftvol, ramprightvol;    // ramp volumes at the pass start
    float rampspeedleft, rampspeedright;  // ramp volume change per frame
    int32_t rampcount;                  // frames left in the ramp; 0: none this pass
    int32_t temp1;                      // integer on its way to floating point
};

namespace {

// The frame loops in use, chosen before main runs and changed only by
// VOXLER_Mixer_SetPath.
struct MixPath {
    int32_t path;               // VOXLER_MIXERPATH_, never AUTO
    VOXLER_MIXKERNEL kernel;    // its frame loops
    uint32_t wide;              // the shortest run they take; shorter ones the one-frame forms
};

#if defined(__x86_64__)
// What the processor has and the system saves across switches, from the few
// CPUID leaves the paths need: in a virtual machine each leaf read is a trip
// to the host, and the compiler's own check reads them all at start-up.
struct CpuWidths {
    bool avx2;
    bool avx512;  // F and BW, with AVX2
};

CpuWidths ReadCpuWidths()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return {};
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool ymm = (lo & 0x06) == 0x06;  // SSE and AVX state
    const bool zmm = (lo & 0xe6) == 0xe6;  // and the opmask and upper ZMM state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return {};
    CpuWidths widths{};
    widths.avx2 = ymm && (b & bit_AVX2);
    widths.avx512 = widths.avx2 && zmm && (b & bit_AVX512F) && (b & bit_AVX512BW);
    return widths;
}
#endif

bool PathAvailable(int32_t path)
{
#if defined(__x86_64__)
    static const CpuWidths cpu = ReadCpuWidths();
#endif
    switch (path) {
    case VOXLER_MIXERPATH_PORTABLE: return true;
#if defined(__x86_64__)
    case VOXLER_MIXERPATH_SSE2: return true;
    case VOXLER_MIXERPATH_AVX2: return cpu.avx2;
    case VOXLER_MIXERPATH_AVX512: return cpu.avx512;
#endif
    default: return false;
    }
}

int32_t WidestPath()
{
    int32_t path = VOXLER_MIXERPATH_WIDEST;
    while (!PathAvailable(path))
        path--;
    return path;
}

MixPath PathFor(int32_t path)
{
    switch (path) {
#if defined(__x86_64__)
    case VOXLER_MIXERPATH_SSE2: return {path, VOXLER_MixKernel_SSE2, VOXLER_MIXWIDEFRAMES};
    case VOXLER_MIXERPATH_AVX2: return {path, VOXLER_MixKernel_AVX2, VOXLER_MIXWIDEFRAMES};
    case VOXLER_MIXERPATH_AVX512:
        return {path, VOXLER_MixKernel_AVX512, VOXLER_MIXWIDEFRAMES_AVX512};
#endif
    default: return {VOXLER_MIXERPATH_PORTABLE, VOXLER_MixKernel_Portable, VOXLER_MIXWIDEFRAMES};
    }
}

MixPath mix_path = PathFor(WidestPath());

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

// S', the step with its direction: negative (two's complement) backward.
inline uint64_t SignedStep(const VOXLER_CHANNEL *c)
{
    const uint64_t step = (uint64_t(c->stepint) << 32) | c->stepfrac;
    return c->direction == 1 ? step : uint64_t(0) - step;
}

// Distance D from P to the bound the voice moves toward, in fraction units
// modulo 2^64: the loop end moving forward, the loop start moving backward.
// Taken as a signed number, 0 or less means at or beyond the bound.
inline uint64_t DistanceToBound(MixCall &m, const VOXLER_CHANNEL *c, uint64_t p)
{
    const uint64_t start = uint64_t(m.sptr->loopstart) << 32;
    const uint64_t end = uint64_t(m.sptr->loopstart + m.sptr->looplength) << 32;
    return c->direction == 1 ? end - p : p - start;
}

inline bool AtOrBeyondBound(MixCall &m, const VOXLER_CHANNEL *c, uint64_t p)
{
    return int64_t(DistanceToBound(m, c, p)) <= 0;
}

// Turns the distance to the loop end into a frame count, reckoned
// with 24 fraction bits, and shortens the pass to it. A voice found at or
// beyond its bound gets a pass of no frames and so its end handling at once:
// P beyond the end would give a distance that wraps to "far away", and the
// voice would run on past its data.
void FindLoopEnd(MixCall &m, const VOXLER_CHANNEL *c, uint64_t p)
{
    if (AtOrBeyondBound(m, c, p)) {
        m.count = 0;
        m.endflag = 1;
        return;
    }
    const uint64_t d = DistanceToBound(m, c, p);
    if (uint32_t(d >> 32) >= 0x1000000u)
        return;  // 2^24 frames or more to go
    const uint64_t d24 = d >> 8;  // below 2^48
    uint32_t s24 = (c->stepint << 24) + (c->stepfrac >> 8);
    // A step below 2^-24 frame (never made by the frequency update, whose
    // 100 Hz floor is far above it) counts as 2^-24: the division stays
    // defined and the pass stops at or before the end.
    if (s24 == 0)
        s24 = 1;
    // n <= m.count exactly when d24 <= m.count x s24 (below 2^63): most
    // passes end before the loop does and need no division.
    if (d24 > uint64_t(m.count) * s24)
        return;
    uint64_t n = d24 / s24;
    if (d24 % s24 != 0)
        n++;
    if (n <= m.count) {
        m.count = uint32_t(n);
        m.endflag = 1;
    }
}

float RampSpeed(MixCall &m, int32_t d, float oneoversteps)
{
    if (d == 0)
        return 0.0f;
    m.temp1 = d;
    return float(double(m.temp1) * double(mix_1over255) * double(oneoversteps));
}

// The engine without a ramp for this change: the ramp volumes jump to the
// targets and the pass runs at the fixed volumes.
void SnapRamp(MixCall &m, VOXLER_CHANNEL *c)
{
    c->ramplefttarget = c->leftvol;
    c->ramprighttarget = c->rightvol;
    c->rampleftvol = c->leftvol * 256;
    c->ramprightvol = c->rightvol * 256;
    c->rampspeedleft = c->rampspeedright = 0.0f;
    c->rampcount = 0;
    m.rampcount = 0;
}

// Continues the running ramp, or sets up a new one from the volume
// reached toward leftvol/rightvol; a ramp shortens the pass to its end.
void SetUpRamp(MixCall &m, VOXLER_CHANNEL *c)
{
    m.rampspeedleft = m.rampspeedright = 0.0f;
    m.count_old = m.count;
    m.rampcount = 0;
    if (c->rampcount != 0 && c->leftvol == c->ramplefttarget &&
        c->rightvol == c->ramprighttarget) {
        m.rampcount = c->rampcount;
        m.rampspeedleft = c->rampspeedleft;
        m.rampspeedright = c->rampspeedright;
    } else {
        // A ramp up from silence (a trigger clears the ramp volumes) is a
        // note's attack, which the engine may ramp apart from other changes.
        const bool attack = c->rampleftvol == 0 && c->ramprightvol == 0;
        int32_t steps = attack ? m.attacksteps : m.volumerampsteps;
        float oneoversteps = attack ? m.oneoverattacksteps : m.oneovervolumerampsteps;
        // The player's own length for a change, where the engine ramps at all.
        if (!attack && steps > 0 && c->rampframes > 0) {
            steps = c->rampframes;
            oneoversteps = float(1.0 / steps);
        }
        if (steps == 0) {
            SnapRamp(m, c);
            return;
        }
        c->ramplefttarget = c->leftvol;
        const int32_t dl = c->leftvol - (c->rampleftvol >> 8);
        m.rampspeedleft = RampSpeed(m, dl, oneoversteps);
        c->ramprighttarget = c->rightvol;
        const int32_t dr = c->rightvol - (c->ramprightvol >> 8);
        m.rampspeedright = RampSpeed(m, dr, oneoversteps);
        if (dl != 0 || dr != 0)
            m.rampcount = steps;
        c->rampspeedleft = m.rampspeedleft;
        c->rampspeedright = m.rampspeedright;
        c->rampcount = m.rampcount;
    }
    if (m.rampcount > 0 && m.count > uint32_t(m.rampcount))
        m.count = uint32_t(m.rampcount);
}

// The pass's volumes, each rounded once to a float.
void PassVolumes(MixCall &m, const VOXLER_CHANNEL *c)
{
    m.temp1 = c->leftvol;
    m.leftvol = float(double(m.temp1) * double(mix_1over255));
    m.temp1 = c->rightvol;
    m.rightvol = float(double(m.temp1) * double(mix_1over255));
    m.temp1 = c->rampleftvol;
    m.rampleftvol = float(double(m.temp1) * double(mix_1over256) * double(mix_1over255));
    m.temp1 = c->ramprightvol;
    m.ramprightvol = float(double(m.temp1) * double(mix_1over256) * double(mix_1over255));
}

// ---------------------------------------------------------------------------
// The frames of a pass: mixed into the buffer, or, for the advance, only
// what they leave in the voice (P and the ramp volumes reached).
// ---------------------------------------------------------------------------

// The pass's frames from frame `from` on: below `fixed` at the fixed
// volumes, from there at the running ramp volumes (speeds 0 without a ramp).
struct PassFrames {
    float *out;              // output frame `from` of the pass
    uint32_t from;           // frames of the pass done, 0..m.count
    uint32_t fixed;          // frames at the fixed volumes: 0 with a ramp, else m.count & ~1
    double speedl, speedr;   // ramp volume change per frame; 0 without a ramp
};

// A run of the pass's frames through the frame loops; the ramp volumes move
// on only in ramping frames. Runs that can only add products of 0 (both
// volumes 0 and not moving) add nothing: only P moves, by the linear form.
uint64_t MixRun(MixCall &m, PassFrames &f, uint32_t until, uint64_t p, uint64_t step, double &lv,
                double &rv)
{
    const bool fixed = f.from < f.fixed;
    VOXLER_MIXRUN run{f.out, m.samplebuff, until - f.from, p, step,
                      fixed ? double(m.leftvol) : lv, fixed ? double(m.rightvol) : rv,
                      fixed ? 0.0 : f.speedl, fixed ? 0.0 : f.speedr};
    f.out += 2 * size_t(run.frames);
    f.from = until;
    if (run.leftvol == 0.0 && run.rightvol == 0.0 && VOXLER_MixFixedRun(run))
        return VOXLER_MixAdvancedBy(p, step, run.frames);
    if (m.interpolation != VOXLER_INTERPOLATION_LINEAR)
        VOXLER_MixInterpolatedRun(run, m.sample, m.interpolation, mix_path.path);
    else if (run.frames < mix_path.wide)
        VOXLER_MixPlainRun(run);
    else
        mix_path.kernel(run);
    if (!fixed) {
        lv = run.leftvol;
        rv = run.rightvol;
    }
    return run.position;
}

// One frame just below the data (whole part all ones): data[0] stands for
// the value before it, so it interpolates data[0] with data[0].
uint64_t StandInFrame(MixCall &m, PassFrames &f, uint64_t p, uint64_t step, double &lv, double &rv)
{
    const double s = m.samplebuff[0];
    if (f.from < f.fixed) {
        VOXLER_MixAddFrame(f.out, s, 0.0, uint32_t(p), double(m.leftvol), double(m.rightvol));
    } else {
        VOXLER_MixAddFrame(f.out, s, 0.0, uint32_t(p), lv, rv);
        lv += f.speedl;
        rv += f.speedr;
    }
    f.out += 2;
    f.from++;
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
        return frames;
    return uint32_t(q / down + 1);
}

// Mixes m.count frames from m.mixbuffptr on. Without a ramp the first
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
uint64_t MixPassFrames(MixCall &m, uint64_t p, uint64_t step, double &lv, double &rv)
{
    const bool ramp = m.rampcount != 0;
    PassFrames f{m.mixbuffptr, 0, ramp ? 0 : (m.count & ~1u),
                 ramp ? double(m.rampspeedleft) : 0.0, ramp ? double(m.rampspeedright) : 0.0};
    while (f.from < m.count && uint32_t(p >> 32) == kWholeBeforeData)
        p = StandInFrame(m, f, p, step, lv, rv);
    const uint32_t above = f.from + FramesAboveZero(p, step, m.count - f.from);
    if (f.from < f.fixed && f.from < above)
        p = MixRun(m, f, f.fixed < above ? f.fixed : above, p, step, lv, rv);
    if (f.from < above)
        p = MixRun(m, f, above, p, step, lv, rv);
    while (f.from < m.count)
        p = StandInFrame(m, f, p, step, lv, rv);
    return p;
}

// The ramp volume reached after `frames` ramping frames: v0 + k x speed by
// the closed form where that is exact (VOXLER_MixRampIsLinear), else one add
// a frame as the frame loops make them.
double RampReached(double v, double speed, uint32_t frames)
{
    if (VOXLER_MixRampIsLinear(v, speed, frames))
        return frames == 0 ? v : v + double(frames) * speed;
    for (; frames != 0; frames--)
        v += speed;
    return v;
}

// What mixing the pass's frames leaves in the voice, without the frames:
// P by the linear form, the ramp volumes moved by every ramping frame.
uint64_t AdvancePassFrames(MixCall &m, uint64_t p, uint64_t step, double &lv, double &rv)
{
    if (m.rampcount != 0) {
        lv = RampReached(lv, double(m.rampspeedleft), m.count);
        rv = RampReached(rv, double(m.rampspeedright), m.count);
    }
    return VOXLER_MixAdvancedBy(p, step, m.count);
}

// Reached ramp volume back to the record's scale, nearest with ties to even
// (the default rounding mode); the product is formed in double.
inline int32_t RampVolume(double v)
{
    return int32_t(std::lrint(v * double(mix_255) * double(mix_256)));
}

// Ramp bookkeeping after a pass with a ramp. True when the ramp ended before
// the pass would have: the next pass starts without end handling.
bool FinishRamp(MixCall &m, VOXLER_CHANNEL *c, double lv, double rv)
{
    if (m.count != 0) {
        c->rampleftvol = RampVolume(lv);
        c->ramprightvol = RampVolume(rv);
    }
    c->rampcount = m.rampcount - int32_t(m.count);
    if (c->rampcount != 0)
        return false;
    c->rampspeedleft = c->rampspeedright = 0.0f;
    c->rampleftvol = c->leftvol * 256;
    c->ramprightvol = c->rightvol * 256;
    return m.count != m.count_old;
}

// Forward loop: back by the loop length until before the loop end. The
// comparison is signed: when a loop starts at 0 and the pass fell short of the
// end by a few fraction units, one subtraction leaves the whole part all ones,
// which is just before the start, not 2^32 - 1 frames on (unsigned, it would
// subtract about 2^32 / looplength more times and, for a loop length that is
// a power of two, land short of the end again for ever). A loop shorter than
// the step is passed several times a frame: the further subtractions are
// counted by one division, which gives what subtracting one by one gives
// while no value on the way down leaves the signed range (a loop that
// starts at 0 or later, as every loop the loader keeps does).
uint64_t WrapForward(uint64_t p, uint32_t looplength, uint32_t loopend)
{
    uint32_t pos = uint32_t(p >> 32) - looplength;
    const int64_t over = int64_t(int32_t(pos)) - int64_t(int32_t(loopend));
    if (over >= 0 && int32_t(loopend) >= 0 && looplength != 0 && looplength <= loopend) {
        pos -= uint32_t((uint64_t(over) / looplength + 1) * looplength);
    } else {
        while (int32_t(pos) >= int32_t(loopend))
            pos -= looplength;
    }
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
bool HandleLoopEnd(MixCall &m, VOXLER_CHANNEL *c, uint64_t p)
{
    const TUNORA_SAMPLE *s = m.sptr;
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
    c->looped = 1;
    StorePosition(c, p);
    return true;
}

// In builds with MIRELO_MIXER_CHECKS (the fuzz target, debug builds): after
// every pass a voice that still plays stands inside its sample. Moving
// forward it is before its loop end, moving backward at or after its loop
// start, and its next frame reads inside the data (whole part -1, just below
// a loop at 0, takes the stand-in).
inline void CheckPassEnd(const VOXLER_CHANNEL *c)
{
#if defined(MIRELO_MIXER_CHECKS)
    const TUNORA_SAMPLE *s = c->sample;
    const int64_t p = int64_t(Position(c));
    const int64_t whole = p >> 32;
    const int64_t loopend = int64_t(s->loopstart) + s->looplength;
    const bool bound = c->direction == 1 ? whole < loopend : whole >= int64_t(s->loopstart);
    if (bound && whole >= -1 && whole <= loopend && loopend <= int64_t(s->length) + 7)
        return;
    std::fprintf(stderr, "mixer: voice %d at %u + %u/2^32 (direction %d) outside loop %u + %u\n",
                 c->index, c->position, c->positionfrac, c->direction, s->loopstart,
                 s->looplength);
    std::abort();
#else
    (void)c;
#endif
}

// A voice whose passes add nothing (silent at rest: both volumes 0, no ramp
// and nothing left of one, so no frame's product is other than 0; or any
// voice without a ramp in the advance) on a forward loop or none: where the
// passes of `frames` frames from P leave it, in one step, when that is
// certain. True when it is, with the voice moved there (or ended).
//
// Every pass moves P by the linear form and every wrap takes exactly one
// loop length off, so after the passes P is P' - W x L, P' the linear
// position after all the frames and W the number of lengths taken off: the
// one that puts P' - W x L before the loop end. Where a wrap comes may
// differ from where P' crosses the end: the frame count of a pass, reckoned
// at 24 fraction bits, can end it up to 255 + n fraction units short of the
// end (n its frames), and the wrap comes there. So the result is certain
// when it lies further than that before the end; otherwise, and for steps
// below 2^-24 frame, whose count is reckoned from a larger step, the passes
// are walked. An unlooped voice that crosses its end has ended.
bool PassesInOneStep(MixCall &m, VOXLER_CHANNEL *c, uint64_t p, uint32_t frames)
{
    const TUNORA_SAMPLE *s = m.sptr;
    const uint64_t step = SignedStep(c);
    const bool forwardloop = (s->loopmode & 2) != 0;
    const uint32_t loopend = s->loopstart + s->looplength;
    const int32_t whole = int32_t(p >> 32);
    // Bounds that keep every sum below in 64 bits: a sample, a position and
    // a request far larger than any the engine makes are walked.
    constexpr uint32_t kLimit = uint32_t(1) << 30;
    if (c->direction != 1 || (s->loopmode & 4) || step < 256 || step >= (uint64_t(1) << 40) ||
        loopend >= kLimit || whole < -1 || whole >= int32_t(kLimit) || frames >= (1u << 22))
        return false;
    const int64_t end = int64_t(loopend) << 32;
    const int64_t length = int64_t(s->looplength) << 32;
    const int64_t margin = 256 + int64_t(frames);
    int64_t at = int64_t(p & ~uint64_t(1)) + int64_t(frames) * int64_t(step & ~uint64_t(1)) +
                 int64_t(step & 1);
    if (at >= end && !forwardloop) {
        c->sample = nullptr;
        StorePosition(c, 0);
        return true;
    }
    if (at >= end) {
        at -= ((at - end) / length + 1) * length;
        c->looped = 1;
    }
    if (at >= end - margin)
        return false;
    StorePosition(c, uint64_t(at));
    return true;
}

// The passes of one voice over `length` frames: the pass walk of the mixer
// and of the advance, which differ only in what a pass does with its frames.
//
// After a pass without a ramp, the next pass's ramp set-up and volumes would
// come out as they are (the record's volumes and ramp state are as that
// set-up left them; only position and direction moved): a voice looping a
// short sample many times in one call computes them once. A pass that adds
// nothing goes on in one step where it can (PassesInOneStep).
// A voice silent at rest whose first pass's set-up would change nothing:
// every volume, target, ramp speed (+0.0) and the ramp count are 0, so the
// ramp set-up writes back what is there and the pass volumes are all 0.
inline bool SilentAtRest(const VOXLER_CHANNEL *c)
{
    return (c->leftvol | c->rightvol | c->ramplefttarget | c->ramprighttarget | c->rampleftvol |
            c->ramprightvol | c->rampcount) == 0 &&
           std::bit_cast<uint32_t>(c->rampspeedleft) == 0 &&
           std::bit_cast<uint32_t>(c->rampspeedright) == 0;
}

// A voice whose first pass's set-up would change nothing and start no ramp:
// none running, the ramp volumes at the volumes and the targets too (a
// snap, with no ramp configured, writes back what is there). Without a
// buffer its passes are then the one step the first pass would take.
inline bool AtRest(const VOXLER_CHANNEL *c)
{
    return c->rampcount == 0 && c->rampleftvol == c->leftvol * 256 &&
           c->ramprightvol == c->rightvol * 256 && c->ramplefttarget == c->leftvol &&
           c->ramprighttarget == c->rightvol && std::bit_cast<uint32_t>(c->rampspeedleft) == 0 &&
           std::bit_cast<uint32_t>(c->rampspeedright) == 0;
}

// The passes of a voice that adds nothing and stays at rest, where the one
// step cannot be taken (a ping-pong loop, an end close by): each pass only
// moves P by the linear form, as the frames of a silent pass or of the
// advance do (the stand-in frames and the runs compose into it), then the
// end handling of RunVoice's passes. No set-up, no frames, no record.
void RestingPasses(MixCall &m, VOXLER_CHANNEL *c, uint32_t length)
{
    for (uint32_t done = 0; done < length; done += m.count) {
        m.count = length - done;
        m.endflag = 0;
        uint64_t p = Position(c);
        FindLoopEnd(m, c, p);
        p = VOXLER_MixAdvancedBy(p, SignedStep(c), m.count);
        if (AtOrBeyondBound(m, c, p) || m.endflag != 0) {
            if (!HandleLoopEnd(m, c, p))
                return;
        } else {
            StorePosition(c, p);
        }
        CheckPassEnd(c);
        if (m.endflag == 0)
            return;
    }
}

template <uint64_t (*Frames)(MixCall &m, uint64_t p, uint64_t step, double &lv, double &rv)>
void RunVoice(MixCall &m, VOXLER_CHANNEL *c, uint32_t length)
{
    // What the passes below would do for such a voice, without their set-up
    // (most voices of a song with many channels rest most of the time; the
    // advance moves any voice at rest so): one step, or passes that only move.
    if (m.mixptr ? SilentAtRest(c) : AtRest(c)) {
        if (!PassesInOneStep(m, c, Position(c), length))
            RestingPasses(m, c, length);
        return;
    }
    bool settled = false;
    for (uint32_t done = 0; done < length; done += m.count) {
        if (m.mixptr)
            m.mixbuffptr = m.mixptr + 2 * size_t(done);
        m.count = length - done;
        m.endflag = 0;
        uint64_t p = Position(c);
        FindLoopEnd(m, c, p);
        if (settled) {
            m.count_old = m.count;
        } else {
            SetUpRamp(m, c);
            PassVolumes(m, c);
        }
        settled = m.rampcount == 0;
        const bool silent = m.leftvol == 0.0f && m.rightvol == 0.0f &&
                            m.rampleftvol == 0.0f && m.ramprightvol == 0.0f;
        if (settled && (silent || !m.mixptr) && PassesInOneStep(m, c, p, length - done))
            return;
        double lv = double(m.rampleftvol);
        double rv = double(m.ramprightvol);
        m.sample.looped = c->looped != 0 || c->direction != 1;
        p = Frames(m, p, SignedStep(c), lv, rv);
        // A pass cut short by its ramp or by the request can reach the bound
        // although its count, one frame long at 24 fraction bits, said it
        // would not: the end is handled there all the same.
        const bool reached = AtOrBeyondBound(m, c, p);
        const bool rampended = m.rampcount != 0 && FinishRamp(m, c, lv, rv);
        if (reached || (m.endflag != 0 && !rampended)) {
            if (!HandleLoopEnd(m, c, p))
                return;
        } else {
            StorePosition(c, p);
        }
        CheckPassEnd(c);
        if (m.endflag == 0 && !rampended)
            return;
    }
}

// The voices first..end - 1 that have a sample, in ascending order, through
// one pass walk.
template <uint64_t (*Frames)(MixCall &m, uint64_t p, uint64_t step, double &lv, double &rv)>
void RunVoices(MixCall &m, int32_t length, int32_t first = 0, int32_t end = VOXLER_MIXEDCHANNELS)
{
    m.numsamples = length;
    for (int32_t count = first; count < end; count++) {
        VOXLER_CHANNEL *cptr = &m.voices[count];
        if (cptr->sample == nullptr)
            continue;
        m.cptr = cptr;
        m.sptr = cptr->sample;
        m.samplebuff = m.sptr->data;
        m.sample = {m.samplebuff, m.sptr->length, m.sptr->loopstart,
                    m.sptr->loopstart + m.sptr->looplength, m.sptr->loopmode, false};
        RunVoice<Frames>(m, m.cptr, uint32_t(m.numsamples));
    }
}

}  // namespace

// The call's record from the engine's voices and ramp length.
static MixCall VOXLER_Mixer_Call(VOXLER_ENGINE *e)
{
    MixCall m{};
    m.voices = e->voices;
    const VOXLER_SOUND sound = VOXLER_Sound_Get(e);
    m.volumerampsteps = VOXLER_Sound_RampSteps(e, sound.ramp);
    m.oneovervolumerampsteps = VOXLER_Sound_OneOver(e, m.volumerampsteps);
    m.attacksteps = VOXLER_Sound_RampSteps(e, sound.attack);
    m.oneoverattacksteps = VOXLER_Sound_OneOver(e, m.attacksteps);
    m.interpolation = sound.interpolation;
    return m;
}

void VOXLER_Mixer_FPU_Ramp(VOXLER_ENGINE *e, float *buffer, int32_t length)
{
    if (length <= 0 || !buffer || !e)
        return;
    MixCall m = VOXLER_Mixer_Call(e);
    m.mixptr = buffer;
    m.mixbuffend = buffer + 2 * size_t(length);
    RunVoices<MixPassFrames>(m, length);
}

void VOXLER_Mixer_FPU_RampVoices(VOXLER_ENGINE *e, int32_t first, int32_t count, float *buffer,
                                 int32_t length)
{
    if (length <= 0 || !buffer || !e || first < 0 || count <= 0 || first > VOXLER_CHANNELS - count)
        return;
    MixCall m = VOXLER_Mixer_Call(e);
    m.mixptr = buffer;
    m.mixbuffend = buffer + 2 * size_t(length);
    RunVoices<MixPassFrames>(m, length, first, first + count);
}

void VOXLER_Mixer_Advance(VOXLER_ENGINE *e, int32_t length)
{
    if (length <= 0 || !e)
        return;
    MixCall m = VOXLER_Mixer_Call(e);
    m.mixptr = m.mixbuffend = m.mixbuffptr = nullptr;
    RunVoices<AdvancePassFrames>(m, length);
}

bool VOXLER_Mixer_SetPath(int32_t path)
{
    if (path == VOXLER_MIXERPATH_AUTO)
        path = WidestPath();
    if (!PathAvailable(path))
        return false;
    mix_path = PathFor(path);
    return true;
}

int32_t VOXLER_Mixer_GetPath(void)
{
    return mix_path.path;
}
