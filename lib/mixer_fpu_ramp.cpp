// mixer_fpu_ramp.cpp - the ramping interpolating mixer: adds voices 0..63 of
// VOXLER_Channel into the float mix buffer, each voice in passes of one volume
// setting up to one event (end of request, loop end, ramp end). Called only by
// the block filler, on the filling thread, between ticks of the song.
#include "mirelo_internal.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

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

// Frames at the fixed volumes, two per iteration; an odd count ends with one
// more frame at the same volumes (only the loop-at-0 split makes it odd).
uint64_t MixFixed(float *out, uint32_t frames, const int16_t *data, uint64_t p, uint64_t step,
                  double lv, double rv)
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
uint64_t MixRamp(float *out, uint32_t frames, const int16_t *data, uint64_t p, uint64_t step,
                 double &lv, double &rv, double speedl, double speedr)
{
    for (; frames != 0; frames--) {
        p = MixFrame(out, data, p, step, lv, rv);
        lv += speedl;
        rv += speedr;
        out += 2;
    }
    return p;
}

// Turns the distance to the loop end into a frame count, reckoned
// with 24 fraction bits, and shortens the pass to it.
void FindLoopEnd(const VOXLER_CHANNEL *c, uint64_t p)
{
    const uint64_t start = uint64_t(mix_sptr->loopstart) << 32;
    const uint64_t end = uint64_t(mix_sptr->loopstart + mix_sptr->looplength) << 32;
    const uint64_t d = c->direction == 1 ? end - p : p - start;
    if (uint32_t(d >> 32) >= 0x1000000u)
        return;  // 2^24 frames or more to go, or P already beyond the end
    const uint64_t d24 = d >> 8;  // below 2^48
    uint32_t s24 = (c->stepint << 24) + (c->stepfrac >> 8);
    // A step below 2^-24 frame (never made by the frequency update, whose
    // 100 Hz floor is far above it) counts as 2^-24: the division stays
    // defined and the pass stops at or before the end.
    if (s24 == 0)
        s24 = 1;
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

// Mixes mix_count frames from mix_mixbuffptr on. Without a ramp the first
// even number of frames use the fixed volumes and an odd last frame the ramp
// volumes (speeds 0); with a ramp every frame ramps. Returns P after the pass
// and leaves the ramp volumes reached in lv/rv.
//
// A loop that starts at sample 0 can leave P a little below 0 (whole part
// all ones) after a wrap or a reflection, and data[2^32 - 1]
// lies far outside the data. Such frames stand in data[0] for the value
// before the data, so they interpolate data[0] with data[0]: the sound goes on
// from the loop start without a click (a zero would dip for one frame). One
// step brings P back to 0 or above: the shortfall is at most 255 units plus
// one per frame of the pass (the cleared lowest bits), while the smallest
// step, 100 Hz, is 100 / rate x 2^32 units: 9.7 million at 44.1 kHz and
// 559240 at 768 kHz, the highest rate VOXLER_Init accepts, against at most
// 256 + 15360 for a whole 20 ms block at that rate.
// So only the first frame of a pass takes this path; the loop keeps even a
// hand-made record inside the data. Pinned by the "loop at 0" MixerEdge
// cases and the random comparison.
uint64_t MixPassFrames(uint64_t p, uint64_t step, double &lv, double &rv)
{
    float *out = mix_mixbuffptr;
    const int16_t *data = mix_samplebuff;
    const bool ramp = mix_rampcount != 0;
    const uint32_t fixed = ramp ? 0 : (mix_count & ~1u);
    const double speedl = ramp ? mix_rampspeedleft : 0.0;
    const double speedr = ramp ? mix_rampspeedright : 0.0;
    uint32_t done = 0;
    while (done < mix_count && uint32_t(p >> 32) == kWholeBeforeData) {
        const double s = data[0];  // data[0] with data[0]: no difference
        if (done < fixed) {
            AddFrame(out, s, 0.0, uint32_t(p), mix_leftvol, mix_rightvol);
        } else {
            AddFrame(out, s, 0.0, uint32_t(p), lv, rv);
            lv += speedl;
            rv += speedr;
        }
        p = (p & ~uint64_t(1)) + step;
        out += 2;
        done++;
    }
    if (done < fixed) {
        p = MixFixed(out, fixed - done, data, p, step, mix_leftvol, mix_rightvol);
        out += 2 * size_t(fixed - done);
        done = fixed;
    }
    return MixRamp(out, mix_count - done, data, p, step, lv, rv, speedl, speedr);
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
void MixVoice(VOXLER_CHANNEL *c)
{
    while (mix_mixbuffptr < mix_mixbuffend) {
        mix_count = uint32_t((mix_mixbuffend - mix_mixbuffptr) / 2);
        mix_endflag = 0;
        uint64_t p = Position(c);
        FindLoopEnd(c, p);
        SetUpRamp(c);
        PassVolumes(c);
        double lv = mix_rampleftvol;
        double rv = mix_ramprightvol;
        const uint64_t step = c->direction == 1 ? Step(c) : uint64_t(0) - Step(c);
        p = MixPassFrames(p, step, lv, rv);
        if (mix_rampcount != 0 && FinishRamp(c, p, lv, rv)) {
            mix_mixbuffptr += 2 * size_t(mix_count);
            continue;
        }
        if (mix_endflag == 0) {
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
