// Tests of the ramping interpolating mixer VOXLER_Mixer_FPU_Ramp: a table of
// edge cases with hand-computed values, and a seeded random comparison, both
// checked frame by frame and field by field against a plain per-frame model
// of the mixing rules written here.
#include "mirelo_internal.h"
#include "default_engine.h"
#include "mixer/kernel.h"
#include "mixer_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// How much slower than an optimised build without sanitizers this one runs,
// roughly: the long random runs shorten by it to take about the same time.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr int kSlowBuild = 1;
#else
constexpr int kSlowBuild = 10;
#endif

constexpr float k1over255 = 1.0f / 255.0f;
constexpr uint32_t kHalf = 0x80000000u;  // 0.5 frame in fraction units

void SetRampLength(int32_t steps)
{
    VOXLER_MixRate = steps * 44100 / 128;
    mix_volumerampsteps = steps;
    mix_1overvolumerampsteps = float(1.0 / steps);
}

// Samples with the layout the loader gives: length + 8 values.
struct TestSample {
    std::vector<int16_t> data;
    TUNORA_SAMPLE s{};
};

class Scene {
public:
    TUNORA_SAMPLE *Add(uint32_t length, uint8_t loopmode, uint32_t loopstart, uint32_t looplength,
                       const std::function<int16_t(uint32_t)> &value)
    {
        TestSample &t = samples_.emplace_back();
        t.data.resize(size_t(length) + 8);
        for (uint32_t i = 0; i < t.data.size(); i++)
            t.data[i] = value(i);
        t.s.data = t.data.data();
        t.s.length = length;
        t.s.loopmode = loopmode;
        t.s.loopstart = loopstart;
        t.s.looplength = looplength;
        t.s.bits = 16;
        return &t.s;
    }
    // Values readable behind s->data (the reference model checks every read).
    size_t Capacity(const TUNORA_SAMPLE *s) const
    {
        for (const TestSample &t : samples_)
            if (&t.s == s)
                return t.data.size();
        return 0;
    }

private:
    std::deque<TestSample> samples_;  // stable addresses
};

// A voice as a trigger leaves it: ramp from silence.
VOXLER_CHANNEL Triggered(TUNORA_SAMPLE *s, uint32_t position, uint32_t frac, uint32_t stepint,
                         uint32_t stepfrac, int32_t leftvol, int32_t rightvol)
{
    VOXLER_CHANNEL c{};
    c.sample = s;
    c.position = position;
    c.positionfrac = frac;
    c.stepint = stepint;
    c.stepfrac = stepfrac;
    c.direction = 1;
    c.leftvol = leftvol;
    c.rightvol = rightvol;
    return c;
}

// A voice whose ramp has completed at its volumes.
VOXLER_CHANNEL Settled(TUNORA_SAMPLE *s, uint32_t position, uint32_t frac, uint32_t stepint,
                       uint32_t stepfrac, int32_t leftvol, int32_t rightvol)
{
    VOXLER_CHANNEL c = Triggered(s, position, frac, stepint, stepfrac, leftvol, rightvol);
    c.ramplefttarget = leftvol;
    c.ramprighttarget = rightvol;
    c.rampleftvol = leftvol * 256;
    c.ramprightvol = rightvol * 256;
    return c;
}

// ---------------------------------------------------------------------------
// Reference model: the mixing rules written plainly, one frame at a time.
// The frames to the loop end are counted at 24 fraction bits instead of
// divided, every frame picks its own volume, loops work on signed 64-bit
// positions, and every read of sample data is checked against its size.
// ---------------------------------------------------------------------------
struct RefCounts {
    int64_t passes = 0;     // passes of every kind
    int standin = 0;       // frames played from just below a loop starting at 0
    int chains = 0;        // ping-pong end handlings with more than one reflection
    int emptypasses = 0;   // passes of no frames (P exactly on the end)
    int rampcuts = 0;      // passes cut short by the end of their ramp
    int oddfraction = 0;   // odd last frames whose ramp volume differs from the fixed one
    // Passes cut short by their ramp or the request that reached the bound all
    // the same: their count, reckoned at 24 fraction bits, was too long.
    int64_t cutsatbound = 0;

    void Add(const RefCounts &c)
    {
        passes += c.passes;
        standin += c.standin;
        chains += c.chains;
        emptypasses += c.emptypasses;
        rampcuts += c.rampcuts;
        oddfraction += c.oddfraction;
        cutsatbound += c.cutsatbound;
    }
};

struct Reference {
    const Scene &scene;
    RefCounts counts;

    size_t capacity = 0;  // of the sample being mixed

    double Value(const TUNORA_SAMPLE *s, int64_t index)
    {
        if (index == -1)
            index = 0;  // the value before the data stands in as data[0]
        if (index < 0 || size_t(index) >= capacity) {
            ADD_FAILURE() << "read outside the sample data at " << index;
            return 0.0;
        }
        return s->data[index];
    }

    static float Speed(int32_t d)
    {
        return float(double(d) * double(k1over255) * double(mix_1overvolumerampsteps));
    }

    void Voice(VOXLER_CHANNEL &c, float *buffer, int32_t length)
    {
        int32_t frame = 0;
        while (frame < length) {
            const TUNORA_SAMPLE *s = c.sample;
            capacity = scene.Capacity(s);
            const int64_t start = s->loopstart;
            const int64_t end = uint32_t(s->loopstart + s->looplength);
            const bool forward = c.direction == 1;
            uint64_t p = (uint64_t(c.position) << 32) + c.positionfrac;
            const uint64_t step = (uint64_t(c.stepint) << 32) + c.stepfrac;
            const int32_t left = length - frame;

            int32_t frames = left;
            bool toend = false;
            const uint64_t d = forward ? (uint64_t(end) << 32) - p : p - (uint64_t(start) << 32);
            if (int64_t(d) <= 0) {  // at or beyond the bound: the end is handled at once
                frames = 0;
                toend = true;
            } else if ((d >> 32) < (1u << 24)) {
                const uint64_t d24 = d >> 8;
                uint64_t s24 = (step >> 8) & 0xFFFFFFFFu;
                if (s24 == 0)
                    s24 = 1;
                int64_t k = 0;
                while (k <= left && uint64_t(k) * s24 < d24)
                    k++;
                if (k <= left) {
                    frames = int32_t(k);
                    toend = true;
                }
            }
            if (frames == 0)
                counts.emptypasses++;

            float speedl = 0.0f, speedr = 0.0f;
            int32_t ramp = 0;
            if (c.rampcount != 0 && c.leftvol == c.ramplefttarget &&
                c.rightvol == c.ramprighttarget) {
                ramp = c.rampcount;
                speedl = c.rampspeedleft;
                speedr = c.rampspeedright;
            } else {
                const int32_t dl = c.leftvol - c.rampleftvol / 256 - (c.rampleftvol % 256 < 0);
                const int32_t dr = c.rightvol - c.ramprightvol / 256 - (c.ramprightvol % 256 < 0);
                speedl = dl ? Speed(dl) : 0.0f;
                speedr = dr ? Speed(dr) : 0.0f;
                ramp = (dl || dr) ? mix_volumerampsteps : 0;
                c.ramplefttarget = c.leftvol;
                c.ramprighttarget = c.rightvol;
                c.rampspeedleft = speedl;
                c.rampspeedright = speedr;
                c.rampcount = ramp;
            }
            const int32_t run = (ramp > 0 && frames > ramp) ? ramp : frames;

            const double fixedl = float(double(c.leftvol) * double(k1over255));
            const double fixedr = float(double(c.rightvol) * double(k1over255));
            double rampl = float(double(c.rampleftvol) * double(k1over255) / 256.0);
            double rampr = float(double(c.ramprightvol) * double(k1over255) / 256.0);
            for (int32_t k = 0; k < run; k++) {
                const bool usefixed = ramp == 0 && k < run / 2 * 2;
                if (ramp == 0 && !usefixed && rampl != fixedl)
                    counts.oddfraction++;
                const uint32_t whole = uint32_t(p >> 32);
                const int64_t index = whole == 0xFFFFFFFFu ? -1 : int64_t(whole);
                if (index == -1)
                    counts.standin++;
                const double s0 = Value(s, index);
                const double s1 = Value(s, index + 1);
                const double w = double(uint32_t(p) >> 1) / 2147483648.0;
                const double v = s0 + w * (s1 - s0);
                float *out = buffer + 2 * size_t(frame + k);
                out[0] = float(out[0] + v * (usefixed ? fixedl : rampl));
                out[1] = float(out[1] + v * (usefixed ? fixedr : rampr));
                if (ramp != 0) {
                    rampl += speedl;
                    rampr += speedr;
                }
                p = (p & ~uint64_t(1)) + (forward ? step : 0 - step);
            }
            frame += run;
            counts.passes++;

            // Cut short by its ramp or by the request, a pass can still reach
            // the bound: it then ends there as a pass counted to it would.
            const uint64_t after =
                forward ? (uint64_t(end) << 32) - p : p - (uint64_t(start) << 32);
            const bool reached = int64_t(after) <= 0;
            const bool cut = run < frames || !toend;
            counts.cutsatbound += cut && reached;
            if (ramp != 0) {
                if (run > 0) {
                    c.rampleftvol = int32_t(std::nearbyint(rampl * 65280.0));
                    c.ramprightvol = int32_t(std::nearbyint(rampr * 65280.0));
                }
                c.rampcount = ramp - run;
                if (c.rampcount == 0) {
                    c.rampspeedleft = c.rampspeedright = 0.0f;
                    c.rampleftvol = c.leftvol * 256;
                    c.ramprightvol = c.rightvol * 256;
                    if (run != frames && !reached) {
                        counts.rampcuts++;
                        c.position = uint32_t(p >> 32);
                        c.positionfrac = uint32_t(p);
                        ExpectInsideSample(c);
                        continue;
                    }
                }
            }
            if (!toend && !reached) {
                c.position = uint32_t(p >> 32);
                c.positionfrac = uint32_t(p);
                ExpectInsideSample(c);
                return;
            }
            int64_t q = int64_t(p);  // signed: a whole part of all ones is -1
            if (s->loopmode & 2) {
                do
                    q -= int64_t(s->looplength) << 32;
                while ((q >> 32) >= end);
            } else if (s->loopmode & 4) {
                bool atstart = !forward;
                int reflections = 0;
                for (;;) {
                    reflections++;
                    if (reflections > 100000) {
                        ADD_FAILURE() << "ping-pong reflections do not end";
                        return;
                    }
                    if (atstart) {
                        q = 2 * (start << 32) - q - 1;
                        c.direction = 1;
                        if ((q >> 32) < end)
                            break;
                    } else {
                        q = 2 * (end << 32) - q - 1;
                        c.direction = 2;
                        if ((q >> 32) >= start)
                            break;
                    }
                    atstart = !atstart;
                }
                if (reflections > 1)
                    counts.chains++;
            } else {
                c.sample = nullptr;
                c.position = c.positionfrac = 0;
                return;
            }
            c.position = uint32_t(uint64_t(q) >> 32);
            c.positionfrac = uint32_t(uint64_t(q));
            ExpectInsideSample(c);
        }
    }

    // What holds after every pass of a voice that still plays: moving
    // forward it stands before its loop end, moving backward at or after its
    // loop start, and its next frame reads inside the data (just below a loop
    // that starts at 0, the stand-in for data[-1]).
    void ExpectInsideSample(const VOXLER_CHANNEL &c)
    {
        const TUNORA_SAMPLE *s = c.sample;
        const int64_t p = int64_t((uint64_t(c.position) << 32) | c.positionfrac);
        const int64_t start = int64_t(s->loopstart) << 32;
        const int64_t end = int64_t(uint64_t(s->loopstart + s->looplength) << 32);
        const int64_t whole = p >> 32;
        const bool bound = c.direction == 1 ? p < end : p >= start;
        const bool readable = whole >= -1 && size_t(whole + 2) <= capacity;
        if (!bound || !readable) {
            ADD_FAILURE() << "after a pass: position " << c.position << " + " << c.positionfrac
                          << "/2^32 moving " << (c.direction == 1 ? "forward" : "backward")
                          << ", loop " << s->loopstart << " + " << s->looplength << ", "
                          << capacity << " values";
            insideviolations++;
        }
    }
    int64_t insideviolations = 0;

    void Mix(float *buffer, int32_t length, VOXLER_CHANNEL *pool)
    {
        for (int i = 0; i < 64 && length > 0; i++)
            if (pool[i].sample)
                Voice(pool[i], buffer, length);
    }
};

uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Two sums of the buffer, bit for bit, except that +0.0 and -0.0 are the
// same: a silent voice adds nothing where the model adds products of 0, which
// changes only the sign of a zero (and no 16-bit output).
bool SameSum(float a, float b)
{
    return Bits(a) == Bits(b) || (a == 0.0f && b == 0.0f);
}

// Every field of two voice records, floats bit for bit.
void ExpectSameVoice(const VOXLER_CHANNEL &got, const VOXLER_CHANNEL &want, const std::string &at)
{
#define MIRELO_FIELD(f) EXPECT_EQ(got.f, want.f) << at << " field " #f
    MIRELO_FIELD(index); MIRELO_FIELD(actualvolume); MIRELO_FIELD(frequency);
    MIRELO_FIELD(actualpan); MIRELO_FIELD(volume); MIRELO_FIELD(pan);
    MIRELO_FIELD(startoffset); MIRELO_FIELD(sample); MIRELO_FIELD(leftvol);
    MIRELO_FIELD(rightvol); MIRELO_FIELD(position); MIRELO_FIELD(positionfrac);
    MIRELO_FIELD(stepfrac); MIRELO_FIELD(stepint); MIRELO_FIELD(direction);
    MIRELO_FIELD(ramplefttarget); MIRELO_FIELD(ramprighttarget); MIRELO_FIELD(rampleftvol);
    MIRELO_FIELD(ramprightvol); MIRELO_FIELD(rampcount);
#undef MIRELO_FIELD
    EXPECT_EQ(Bits(got.rampspeedleft), Bits(want.rampspeedleft)) << at << " rampspeedleft";
    EXPECT_EQ(Bits(got.rampspeedright), Bits(want.rampspeedright)) << at << " rampspeedright";
}

bool SameVoice(const VOXLER_CHANNEL &a, const VOXLER_CHANNEL &b)
{
    return a.index == b.index && a.actualvolume == b.actualvolume && a.frequency == b.frequency &&
           a.actualpan == b.actualpan && a.volume == b.volume && a.pan == b.pan &&
           a.startoffset == b.startoffset && a.sample == b.sample && a.leftvol == b.leftvol &&
           a.rightvol == b.rightvol && a.position == b.position &&
           a.positionfrac == b.positionfrac && a.stepfrac == b.stepfrac &&
           a.stepint == b.stepint && a.direction == b.direction &&
           a.ramplefttarget == b.ramplefttarget && a.ramprighttarget == b.ramprighttarget &&
           a.rampleftvol == b.rampleftvol && a.ramprightvol == b.ramprightvol &&
           a.rampcount == b.rampcount && Bits(a.rampspeedleft) == Bits(b.rampspeedleft) &&
           Bits(a.rampspeedright) == Bits(b.rampspeedright);
}

// The mixer on VOXLER_Channel and the model on a copy of the pool, side by side.
struct Twin {
    Scene scene;
    Reference reference{scene, {}, 0};
    std::vector<float> mixed, modelled;
    std::array<VOXLER_CHANNEL, VOXLER_CHANNELS> pool{};

    explicit Twin(size_t frames) : mixed(2 * frames), modelled(2 * frames)
    {
        VOXLER_ResetChannels();
    }
    void Start() { std::copy(VOXLER_Channel, VOXLER_Channel + VOXLER_CHANNELS, pool.begin()); }
    // Applies the same change to both pools.
    void Change(const std::function<void(VOXLER_CHANNEL *)> &change)
    {
        change(VOXLER_Channel);
        change(pool.data());
    }
    // One call at the given frame of the buffers; everything must agree after it.
    void Call(size_t at, int32_t length, const std::string &what)
    {
        // The model first: it reports a read outside the data that the mixer
        // would make, instead of the mixer crashing on it.
        reference.Mix(modelled.data() + 2 * at, length, pool.data());
        if (::testing::Test::HasFailure())
            return;
        VOXLER_Mixer_FPU_Ramp(mixed.data() + 2 * at, length);
        for (size_t i = 0; i < mixed.size(); i++)
            if (!SameSum(mixed[i], modelled[i])) {
                ADD_FAILURE() << what << ": frame " << i / 2 << (i % 2 ? " right " : " left ")
                              << mixed[i] << " but the model gives " << modelled[i];
                break;
            }
        for (int v = 0; v < VOXLER_CHANNELS; v++)
            if (!SameVoice(VOXLER_Channel[v], pool[v]))
                ExpectSameVoice(VOXLER_Channel[v], pool[v], what + " voice " + std::to_string(v));
    }
};

// ---------------------------------------------------------------------------
// Edge cases with hand-computed values
// ---------------------------------------------------------------------------
struct ExpectVoice {
    std::optional<uint32_t> position = {}, positionfrac = {};
    std::optional<int32_t> direction = {};
    std::optional<bool> playing = {};
    std::optional<int32_t> rampleftvol = {}, ramprightvol = {}, rampcount = {}, ramplefttarget = {};
    std::optional<float> rampspeedleft = {};
};

struct FrameValue {
    int frame;
    float left, right;
};

struct EdgeCase {
    const char *name;
    int32_t ramplength;
    std::function<void(Scene &)> setup;             // fills VOXLER_Channel
    std::vector<int32_t> calls;                     // one after another in the buffer
    std::function<void(int, VOXLER_CHANNEL *)> before;  // change before call i > 0, or none
    int voice;                                      // the voice `expect` describes
    ExpectVoice expect;
    std::vector<FrameValue> frames;
};

int16_t Ramp3(uint32_t i) { return int16_t(3 * i); }
int16_t Constant1000(uint32_t) { return 1000; }
int16_t Steps100(uint32_t i) { return int16_t(1000 + 100 * i); }

// P = 100.0, step 1.5, loop end 110, data[i] = 3 i, left at 255, right silent.
void Example(Scene &scene, uint8_t loopmode, uint32_t loopstart, uint32_t looplength)
{
    VOXLER_Channel[0] = Settled(scene.Add(110, loopmode, loopstart, looplength, Ramp3), 100, 0, 1,
                                kHalf, 255, 0);
}
const std::vector<FrameValue> kExampleFrames = {
    {0, 300.0f, 0}, {1, 304.5f, 0}, {2, 309.0f, 0}, {3, 313.5f, 0},
    {4, 318.0f, 0}, {5, 322.5f, 0}, {6, 327.0f, 0}};

void FadeIn(Scene &scene)
{
    VOXLER_Channel[0] = Triggered(scene.Add(1000, 2, 0, 1000, Constant1000), 0, 0, 1, 0, 255, 0);
}

// A voice half-way up a ramp to 255 (reached 25500 = 99.6 x 256) whose leftvol
// became the whole part of that, 99: the new ramp finds d = 0 on both sides.
void HalfRampAt99(Scene &scene, uint32_t position, int32_t direction, uint8_t loopmode,
                  const std::function<int16_t(uint32_t)> &value)
{
    VOXLER_CHANNEL c = Settled(scene.Add(8, loopmode, 0, 8, value), position, 0, 1, 0, 99, 0);
    c.direction = direction;
    c.rampleftvol = 25500;
    c.rampcount = 78;
    c.ramplefttarget = 255;
    c.rampspeedleft = 1.0f / 128;
    VOXLER_Channel[0] = c;
}

const float kFixed99 = float(99.0 * double(k1over255));
const float kReached99 = float(25500.0 / 256.0 * double(k1over255));

std::vector<EdgeCase> EdgeCases()
{
    const float f255 = float(255.0 * double(k1over255));  // 1.0 exactly
    return {
        {"length 0 changes nothing", 128, FadeIn, {0}, nullptr, 0,
         {.position = 0, .rampleftvol = 0, .rampcount = 0, .ramplefttarget = 0}, {{0, 0, 0}}},
        {"negative length changes nothing", 128, FadeIn, {-3}, nullptr, 0,
         {.position = 0, .rampleftvol = 0, .rampcount = 0, .ramplefttarget = 0}, {{0, 0, 0}}},
        {"forward loop from 50 length 60 goes on at 50.5", 128,
         [](Scene &s) { Example(s, 2, 50, 60); }, {7}, nullptr, 0,
         {.position = 50, .positionfrac = kHalf, .direction = 1, .playing = true}, kExampleFrames},
        {"forward loop keeps mixing after the wrap", 128, [](Scene &s) { Example(s, 2, 50, 60); },
         {10}, nullptr, 0, {.position = 55, .positionfrac = 0, .direction = 1},
         {{7, 151.5f, 0}, {8, 156.0f, 0}, {9, 160.5f, 0}}},
        {"ping-pong turns back at 109.5 less one unit", 128,
         [](Scene &s) { Example(s, 4, 50, 60); }, {7}, nullptr, 0,
         {.position = 109, .positionfrac = 0x7FFFFFFFu, .direction = 2}, kExampleFrames},
        {"ping-pong plays backward after turning", 128, [](Scene &s) { Example(s, 4, 50, 60); },
         {9}, nullptr, 0, {.position = 106, .positionfrac = 0x7FFFFFFEu, .direction = 2},
         {{6, 327.0f, 0}, {7, 328.5f, 0}, {8, 324.0f, 0}}},
        {"no loop stops and adds nothing more", 128, [](Scene &s) { Example(s, 1, 0, 110); },
         {10}, nullptr, 0, {.position = 0, .positionfrac = 0, .playing = false},
         {{6, 327.0f, 0}, {7, 0, 0}, {8, 0, 0}, {9, 0, 0}}},
        {"unlooped end on the last frame of a call stops the voice", 128,
         [](Scene &s) {
             VOXLER_Channel[0] = Settled(s.Add(16, 1, 0, 16, Ramp3), 0, 0, 2, 0, 255, 255);
         },
         {8}, nullptr, 0, {.position = 0, .positionfrac = 0, .playing = false},
         {{0, 0, 0}, {1, 6.0f, 6.0f}, {7, 42.0f, 42.0f}}},
        {"unlooped voice one frame short of its end still plays", 128,
         [](Scene &s) {
             VOXLER_Channel[0] = Settled(s.Add(16, 1, 0, 16, Ramp3), 0, 0, 2, 0, 255, 255);
         },
         {7}, nullptr, 0, {.position = 14, .positionfrac = 0, .playing = true},
         {{6, 36.0f, 36.0f}}},
        {"trigger ramps up over 128 frames in steps of 1/128", 128, FadeIn, {200}, nullptr, 0,
         {.position = 200, .rampleftvol = 255 * 256, .ramprightvol = 0, .rampcount = 0,
          .ramplefttarget = 255, .rampspeedleft = 0.0f},
         {{0, 0, 0}, {1, 7.8125f, 0}, {64, 500.0f, 0}, {127, 992.1875f, 0},
          {128, 1000.0f * f255, 0}, {199, 1000.0f, 0}}},
        {"ramp over calls: first 50 frames leave 78", 128, FadeIn, {50}, nullptr, 0,
         {.rampleftvol = 25500, .rampcount = 78, .rampspeedleft = 1.0f / 128},
         {{49, 382.8125f, 0}}},
        {"ramp over calls: second call continues and leaves 28", 128, FadeIn, {50, 50}, nullptr, 0,
         {.rampleftvol = 51000, .rampcount = 28, .rampspeedleft = 1.0f / 128}, {}},
        {"ramp over calls: third call ends the ramp, then fixed volume", 128, FadeIn,
         {50, 50, 50}, nullptr, 0,
         {.position = 150, .rampleftvol = 255 * 256, .rampcount = 0, .rampspeedleft = 0.0f},
         {{128, 1000.0f, 0}, {149, 1000.0f, 0}}},
        {"leftvol change mid-ramp starts a full ramp from the volume reached", 128, FadeIn,
         {50, 30},
         [](int, VOXLER_CHANNEL *pool) { pool[0].leftvol = 0; }, 0,
         {.rampcount = 98, .ramplefttarget = 0,
          .rampspeedleft = float(-99.0 * double(k1over255) / 128.0)},
         {{50, float(1000.0 * kReached99), 0}}},
        {"silent settled voice is still advanced and looped", 128,
         [](Scene &s) {
             VOXLER_Channel[0] = Settled(s.Add(20, 2, 10, 10, Ramp3), 15, 0, 1, 0, 0, 0);
         },
         {12}, nullptr, 0, {.position = 17, .positionfrac = 0, .playing = true, .rampcount = 0},
         {{0, 0, 0}, {5, 0, 0}, {11, 0, 0}}},
        {"odd last frame without a ramp uses the reached volume", 128,
         [](Scene &s) { HalfRampAt99(s, 2, 1, 2, Constant1000); }, {5}, nullptr, 0,
         {.rampleftvol = 25500, .rampcount = 0, .ramplefttarget = 99, .rampspeedleft = 0.0f},
         {{0, float(1000.0 * kFixed99), 0}, {3, float(1000.0 * kFixed99), 0},
          {4, float(1000.0 * kReached99), 0}}},
        {"odd last frame after a completed ramp equals the fixed volume", 128,
         [](Scene &s) {
             VOXLER_Channel[0] =
                 Settled(s.Add(1000, 2, 0, 1000, Constant1000), 0, 0, 1, 0, 255, 77);
         },
         {5}, nullptr, 0, {.rampleftvol = 255 * 256, .rampcount = 0},
         {{3, 1000.0f, float(1000.0 * float(77.0 * k1over255))},
          {4, 1000.0f, float(1000.0 * float(77.0 * k1over255))}}},
        {"reached volume halfway between two steps rounds to even", 128,
         [](Scene &s) {
             // 3/512 after one frame is 382.5 on the record's scale (x 255 x 256).
             VOXLER_CHANNEL c = Settled(s.Add(1000, 2, 0, 1000, Constant1000), 0, 0, 1, 0, 255, 0);
             c.rampleftvol = 0;
             c.rampcount = 2;
             c.rampspeedleft = 3.0f / 512;
             VOXLER_Channel[0] = c;
         },
         {1}, nullptr, 0, {.rampleftvol = 382, .rampcount = 1}, {{0, 0, 0}}},
        {"ping-pong step longer than the loop reflects until inside", 128,
         [](Scene &s) {
             VOXLER_Channel[0] =
                 Settled(s.Add(20, 4, 10, 3, Ramp3), 12, 0, 7, 0x40000000u, 255, 0);
         },
         {1}, nullptr, 0, {.position = 12, .positionfrac = 0xBFFFFFFFu, .direction = 2},
         {{0, 36.0f, 0}}},
        {"loop at 0: backward pass ends on the start, next frame is data[0]", 128,
         [](Scene &s) {
             VOXLER_CHANNEL c = Settled(s.Add(8, 4, 0, 8, Steps100), 2, 0, 1, 0, 255, 0);
             c.direction = 2;
             VOXLER_Channel[0] = c;
         },
         {4}, nullptr, 0, {.position = 1, .positionfrac = 0xFFFFFFFEu, .direction = 1},
         {{0, 1200.0f, 0}, {1, 1100.0f, 0}, {2, 1000.0f, 0}, {3, 1100.0f, 0}}},
        {"loop at 0: forward wrap short of the end stays just below 0", 128,
         [](Scene &s) {
             VOXLER_Channel[0] = Settled(s.Add(8, 2, 0, 8, Steps100), 6, 0xFFFFFFF0u, 1, 0, 255, 0);
         },
         {3}, nullptr, 0, {.position = 1, .positionfrac = 0xFFFFFFF0u, .direction = 1},
         {{0, 1700.0f, 0}, {1, 1000.0f, 0}, {2, 1100.0f, 0}}},
        {"loop at 0: split first frame that is the odd last frame uses the reached volume", 128,
         [](Scene &s) { HalfRampAt99(s, 2, 2, 4, Steps100); }, {3}, nullptr, 0,
         {.direction = 1, .rampleftvol = 25500, .rampcount = 0},
         {{0, float(1200.0 * kFixed99), 0}, {1, float(1100.0 * kFixed99), 0},
          {2, float(1000.0 * kReached99), 0}}},
        {"loop at 0: split first frame of an odd pass keeps the fixed volume", 128,
         [](Scene &s) { HalfRampAt99(s, 2, 2, 4, Steps100); }, {5}, nullptr, 0,
         {.direction = 1, .rampleftvol = 25500, .rampcount = 0},
         {{2, float(1000.0 * kFixed99), 0}}},
        {"loop at 0: a backward pass whose count overshoots the start ends on data[0]", 128,
         [](Scene &s) {
             // Counted at 24 fraction bits, the pass to the start takes 3 frames, but the
             // step's low 8 bits (255) carry the third 254 units below 0.
             const uint64_t s24 = (1u << 23) + 12345, step = s24 * 256 + 255;
             const uint64_t p = (2 * s24 + 1) * 256;
             VOXLER_CHANNEL c = Settled(
                 s.Add(64, 4, 0, 64, [](uint32_t i) { return int16_t(i == 0 ? 500 : 1000); }),
                 uint32_t(p >> 32), uint32_t(p), uint32_t(step >> 32), uint32_t(step), 255, 255);
             c.direction = 2;
             VOXLER_Channel[0] = c;
         },
         {4}, nullptr, 0, {.direction = 1}, {{0, 1000.0f, 1000.0f}, {2, 500.0f, 500.0f}}},
        {"step below 2^-24 frame still finds the end", 128,
         [](Scene &s) {
             VOXLER_Channel[0] = Settled(s.Add(8, 2, 0, 8, [](uint32_t) { return int16_t(500); }),
                                         7, 0xFFFFFFFFu - 999, 0, 100, 255, 255);
         },
         {20}, nullptr, 0, {.position = 0, .positionfrac = 1000, .direction = 1},
         {{0, 500.0f, 500.0f}, {3, 500.0f, 500.0f}, {9, 500.0f, 500.0f}, {19, 500.0f, 500.0f}}},
        // Passes whose 24-bit count is a frame too long and that are cut
        // short where the voice has already reached its bound: it wraps,
        // turns or stops there; left alone it ran on past its data.
        {"cut at the bound: forward loop wraps after a request that ends past it", 128,
         [](Scene &s) {
             // From 100 - 256/2^32 at 1 + 255/2^32, 300 frames end 75945 units past 400.
             const uint64_t p = (uint64_t(100) << 32) - 256;
             VOXLER_Channel[0] = Settled(s.Add(400, 2, 0, 400, Ramp3), uint32_t(p >> 32),
                                         uint32_t(p), 1, 255, 255, 0);
         },
         {300, 100}, nullptr, 0,
         {.position = 100, .positionfrac = 75944 + 100 * 254 + 1, .direction = 1,
          .playing = true},
         {{300, 0.0f + float(double(75944u >> 1) / 2147483648.0 * 3.0), 0}}},
        {"cut at the bound: backward ping-pong at a loop from 0 turns instead of running below it",
         128,
         [](Scene &s) {
             // From 100 + 256/2^32 back at 1 + 255/2^32, 100 frames end 25343 units below 0.
             VOXLER_CHANNEL c = Settled(s.Add(400, 4, 0, 400, Steps100), 100, 256, 1, 255, 255, 0);
             c.direction = 2;
             VOXLER_Channel[0] = c;
         },
         {100, 10}, nullptr, 0,
         {.position = 10, .positionfrac = 25342 + 10 * 254 + 1, .direction = 1, .playing = true},
         {}},
        {"cut at the bound: an unlooped note whose ramp ends just past its end stops there", 128,
         [](Scene &s) {
             VOXLER_Channel[0] =
                 Triggered(s.Add(310, 1, 0, 310, Constant1000), 0, 0, 1, 3020636384u, 255, 255);
         },
         {54, 600},
         // A volume change restarts the ramp, whose 128 frames then reach the
         // end although the 24-bit count says 129.
         [](int, VOXLER_CHANNEL *pool) { pool[0].leftvol = pool[0].rightvol = 200; }, 0,
         {.position = 0, .positionfrac = 0, .playing = false},
         {{54 + 128, 0, 0}, {653, 0, 0}}},
        {"voices above 63 are not mixed", 128,
         [](Scene &s) {
             Example(s, 2, 50, 60);
             VOXLER_Channel[64] = VOXLER_Channel[0];
             VOXLER_Channel[64].index = 64;
             VOXLER_Channel[0] = VOXLER_CHANNEL{};
         },
         {4}, nullptr, 64, {.position = 100, .positionfrac = 0, .playing = true},
         {{0, 0, 0}, {3, 0, 0}}},
    };
}

template <class T, class U>
void ExpectIf(const std::optional<T> &want, const U &got, const char *name)
{
    if (want) {
        EXPECT_EQ(got, *want) << name;
    }
}

void CheckExpected(const VOXLER_CHANNEL &c, const ExpectVoice &e)
{
    ExpectIf(e.position, c.position, "position");
    ExpectIf(e.positionfrac, c.positionfrac, "positionfrac");
    ExpectIf(e.direction, c.direction, "direction");
    ExpectIf(e.playing, c.sample != nullptr, "playing");
    ExpectIf(e.rampleftvol, c.rampleftvol, "rampleftvol");
    ExpectIf(e.ramprightvol, c.ramprightvol, "ramprightvol");
    ExpectIf(e.rampcount, c.rampcount, "rampcount");
    ExpectIf(e.ramplefttarget, c.ramplefttarget, "ramplefttarget");
    if (e.rampspeedleft) {
        EXPECT_EQ(Bits(c.rampspeedleft), Bits(*e.rampspeedleft)) << "rampspeedleft";
    }
}

void CheckEdgeCases()
{
    for (const EdgeCase &ec : EdgeCases()) {
        SCOPED_TRACE(ec.name);
        SetRampLength(ec.ramplength);
        size_t total = 0;
        for (int32_t n : ec.calls)
            total += n > 0 ? size_t(n) : 0;
        Twin twin(total + 1);
        ec.setup(twin.scene);
        twin.Start();
        const VOXLER_CHANNEL before = VOXLER_Channel[ec.voice];
        size_t at = 0;
        for (size_t i = 0; i < ec.calls.size(); i++) {
            if (i > 0 && ec.before)
                twin.Change([&](VOXLER_CHANNEL *pool) { ec.before(int(i), pool); });
            twin.Call(at, ec.calls[i], "call " + std::to_string(i));
            at += ec.calls[i] > 0 ? size_t(ec.calls[i]) : 0;
        }
        CheckExpected(VOXLER_Channel[ec.voice], ec.expect);
        if (total == 0)  // nothing mixed: the record is exactly as it was
            ExpectSameVoice(VOXLER_Channel[ec.voice], before, "unchanged");
        for (const FrameValue &f : ec.frames) {
            EXPECT_EQ(twin.mixed[2 * size_t(f.frame)], f.left) << "frame " << f.frame;
            EXPECT_EQ(twin.mixed[2 * size_t(f.frame) + 1], f.right) << "frame " << f.frame;
        }
    }
}

TEST(MixerEdge, CasesMatchHandValuesAndTheModel) { CheckEdgeCases(); }

// The second frame of a two-frame iteration and the voices' order of addition
// matter for the float sums: two voices on one buffer, summed in ascending order.
void CheckAscendingOrder()
{
    SetRampLength(128);
    Twin twin(9);
    TUNORA_SAMPLE *s =
        twin.scene.Add(64, 2, 0, 64, [](uint32_t i) { return int16_t(i * 977 % 32768); });
    VOXLER_Channel[3] = Settled(s, 0, 0x12345678u, 1, 0x9ABCDEF1u, 201, 17);
    VOXLER_Channel[3].index = 3;
    VOXLER_Channel[40] = Settled(s, 5, 0x0F0F0F0Fu, 0, 0xF1234567u, 13, 255);
    VOXLER_Channel[40].index = 40;
    twin.Start();
    twin.Call(0, 9, "two voices");
    const double v3 = 0.0 + double(0x12345678u >> 1) / 2147483648.0 * 977.0;
    const float first = float(v3 * double(float(201.0 * double(k1over255))));
    const double v40 = 5 * 977.0 + double(0x0F0F0F0Fu >> 1) / 2147483648.0 * 977.0;
    EXPECT_EQ(twin.mixed[0], float(double(first) + v40 * double(float(13.0 * double(k1over255)))));
}

TEST(MixerEdge, VoicesAddInAscendingOrder) { CheckAscendingOrder(); }

// ---------------------------------------------------------------------------
// Seeded random comparison with the model
// ---------------------------------------------------------------------------
struct Random {
    std::mt19937_64 engine;
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : uint32_t(engine() % n); }
    bool Chance(int percent) { return Below(100) < uint32_t(percent); }
    uint64_t Below64(uint64_t n) { return n == 0 ? 0 : engine() % n; }
};

// Sample values from one draw of the generator, cheap for long samples: a
// multiplicative hash of the index, or only the two extremes.
std::function<int16_t(uint32_t)> VariedValues(uint32_t salt)
{
    return [salt](uint32_t i) { return int16_t(((i + salt) * 2654435761u) >> 16); };
}

std::function<int16_t(uint32_t)> ExtremeValues(uint32_t salt)
{
    return [salt](uint32_t i) { return int16_t(((i + salt) * 2654435761u) >> 31 ? -32768 : 32767); };
}

// Long samples (for long passes through the wide loops) or mostly short ones
// (for many loop ends).
TUNORA_SAMPLE *RandomSample(Scene &scene, Random &r, bool longsample = false)
{
    const uint32_t length = longsample      ? 1000 + r.Below(30000)
                            : r.Chance(30) ? 1 + r.Below(4)
                            : r.Chance(70) ? 1 + r.Below(64)
                                           : 1 + r.Below(3000);
    static constexpr uint8_t kModes[] = {1, 1, 2, 2, 2, 4, 4, 4, 0, 3, 5, 6};
    const uint8_t mode = kModes[r.Below(sizeof kModes)];
    uint32_t loopstart = 0, looplength = length;
    if (mode & 6) {
        loopstart = r.Chance(40) ? 0 : r.Below(length);
        looplength = 1 + r.Below(length - loopstart);
    }
    const bool extremes = r.Chance(20);
    return scene.Add(length, mode, loopstart, looplength,
                     extremes ? ExtremeValues(uint32_t(r.engine())) : VariedValues(uint32_t(r.engine())));
}

void RandomStep(VOXLER_CHANNEL &c, Random &r)
{
    const uint32_t pick = r.Below(100);
    c.stepint = pick < 50 ? 0 : pick < 75 ? 1 : pick < 90 ? 2 + r.Below(6) : r.Below(256);
    static constexpr uint32_t kFracs[] = {0, 0x80000000u, 0x40000000u, 0xC0000000u, 0x01000000u};
    const uint32_t kind = r.Below(4);
    c.stepfrac = kind == 0   ? kFracs[r.Below(5)]
                 : kind == 1 ? uint32_t(r.engine()) & 0xFFFFFF00u
                 : kind == 2 ? uint32_t(r.engine()) | 1u
                             : uint32_t(r.engine());
    if (c.stepint == 0 && c.stepfrac < (1u << 20) && !r.Chance(3))
        c.stepfrac |= 1u << 24;  // mostly above the 2^-24 frame that a 100 Hz floor keeps
    if (c.stepint == 0 && c.stepfrac == 0)
        c.stepfrac = 1;
}

void RandomPosition(VOXLER_CHANNEL &c, Random &r)
{
    const TUNORA_SAMPLE *s = c.sample;
    const uint64_t start = uint64_t(s->loopstart) << 32;
    const uint64_t end = uint64_t(s->loopstart + s->looplength) << 32;
    const bool pingpong = !(s->loopmode & 2) && (s->loopmode & 4);
    uint64_t p;
    if (pingpong && r.Chance(35)) {
        static constexpr int32_t kBackward[] = {2, 2, 0, 3};
        c.direction = kBackward[r.Below(4)];
        p = r.Chance(15) ? start : start + r.Below64(end - start + 300);
    } else {
        c.direction = 1;
        if (r.Chance(10))
            p = end;
        else if ((s->loopmode & 6) && s->loopstart == 0 && r.Chance(15))
            p = ~uint64_t(0) - r.Below(300);  // just below a loop starting at 0
        else
            p = r.Below64(end + 1);
    }
    if (r.Chance(20))
        p &= ~uint64_t(0xFFFFFF);  // fractions with few bits: the 24-bit count falls short
    c.position = uint32_t(p >> 32);
    c.positionfrac = uint32_t(p);
}

int32_t RandomVolume(Random &r)
{
    return r.Chance(20) ? 0 : r.Chance(12) ? 255 : int32_t(r.Below(256));
}

void RandomVoice(VOXLER_CHANNEL &c, Scene &scene, Random &r, bool longsample = false)
{
    const int32_t index = c.index;
    c = VOXLER_CHANNEL{};
    c.index = index;
    c.sample = RandomSample(scene, r, longsample);
    RandomStep(c, r);
    RandomPosition(c, r);
    c.leftvol = RandomVolume(r);
    c.rightvol = RandomVolume(r);
    const uint32_t state = r.Below(3);
    if (state == 0) {  // settled
        c.ramplefttarget = c.leftvol;
        c.ramprighttarget = c.rightvol;
        c.rampleftvol = c.leftvol * 256;
        c.ramprightvol = c.rightvol * 256;
    } else if (state == 1) {  // mid-ramp
        c.rampleftvol = int32_t(r.Below(65281));
        c.ramprightvol = int32_t(r.Below(65281));
        c.ramplefttarget = r.Chance(80) ? c.leftvol : RandomVolume(r);
        c.ramprighttarget = c.rightvol;
        c.rampcount = 1 + int32_t(r.Below(uint32_t(mix_volumerampsteps)));
        c.rampspeedleft = Reference::Speed(c.ramplefttarget - (c.rampleftvol >> 8));
        c.rampspeedright = Reference::Speed(c.ramprighttarget - (c.ramprightvol >> 8));
    }  // else as a trigger leaves it: ramp from silence
}

// What the player does between two mixer calls, to some voices.
void RandomChange(VOXLER_CHANNEL &c, Scene &scene, Random &r, bool *retrigger)
{
    if (!c.sample) {
        *retrigger = r.Chance(30);
        return;
    }
    const uint32_t pick = r.Below(100);
    if (pick < 20) {
        c.leftvol = RandomVolume(r);
        c.rightvol = RandomVolume(r);
    } else if (pick < 30) {  // back to the whole part reached: the fraction stays
        c.leftvol = c.rampleftvol >> 8;
        c.rightvol = c.ramprightvol >> 8;
    } else if (pick < 35) {  // left behind by a hand-over
        c.leftvol = c.rightvol = 0;
    } else if (pick < 45) {
        RandomStep(c, r);
    } else if (pick < 55) {
        *retrigger = true;
    }
    (void)scene;
}

// What the player does to one voice between two mixer calls, decided once
// and applied to every pool that must stay the same.
struct VoiceChange {
    VOXLER_CHANNEL changed;
    bool retrigger;
};

VoiceChange DecideChange(const VOXLER_CHANNEL &now, Scene &scene, Random &r, bool longsample)
{
    VoiceChange change{now, false};
    VOXLER_CHANNEL &c = change.changed;
    RandomChange(c, scene, r, &change.retrigger);
    if (change.retrigger && r.Chance(60)) {
        if (!c.sample)
            c.sample = RandomSample(scene, r, longsample);
        RandomPosition(c, r);
        c.direction = 1;
        c.rampleftvol = c.ramprightvol = c.rampcount = 0;
    }
    return change;
}

// Only the fields the player writes; the rest is each pool's own.
void ApplyChange(VOXLER_CHANNEL &voice, const VoiceChange &change)
{
    const VOXLER_CHANNEL &c = change.changed;
    voice.sample = c.sample;
    voice.leftvol = c.leftvol;
    voice.rightvol = c.rightvol;
    voice.stepint = c.stepint;
    voice.stepfrac = c.stepfrac;
    if (change.retrigger) {
        voice.position = c.position;
        voice.positionfrac = c.positionfrac;
        voice.direction = c.direction;
        voice.rampleftvol = c.rampleftvol;
        voice.ramprightvol = c.ramprightvol;
        voice.rampcount = c.rampcount;
    }
}

// The shape of a random run: many short passes (the first comparison), or
// long samples and block-sized calls, silent voices and -0.0 in the buffer,
// for the wide loops' main bodies and the silent-voice shortcut.
struct RandomShape {
    uint64_t seed;
    int scenarios;
    bool longpasses;
};

RefCounts RandomRun(const RandomShape &shape, int &calls)
{
    Random r{std::mt19937_64(shape.seed)};
    static constexpr int32_t kRampLengths[] = {128, 128, 128, 139, 64, 32, 1};
    RefCounts total;
    calls = 0;
    const bool lng = shape.longpasses;
    for (int scenario = 0; scenario < shape.scenarios; scenario++) {
        SetRampLength(kRampLengths[r.Below(sizeof kRampLengths / sizeof kRampLengths[0])]);
        std::vector<int32_t> lengths(1 + r.Below(6));
        size_t frames = 0;
        for (int32_t &n : lengths) {
            if (lng)
                n = r.Chance(40) ? 884 : 1 + int32_t(r.Below(2000));
            else
                n = r.Chance(8)    ? -int32_t(r.Below(3))
                    : r.Chance(30) ? 1 + int32_t(r.Below(5))
                    : r.Chance(5)  ? 884
                                   : int32_t(r.Below(400));
            frames += n > 0 ? size_t(n) : 0;
        }
        Twin twin(frames + 1);
        const bool negativezeros = lng && r.Chance(30);
        for (size_t i = 0; i < twin.mixed.size(); i++)
            twin.mixed[i] = twin.modelled[i] =
                negativezeros && r.Chance(1) ? -0.0f
                : r.Chance(50)     ? 0.0f
                                   : float(int32_t(r.Below(2001)) - 1000) / 7.0f;
        const uint32_t voices = 1 + r.Below(lng ? 12 : 6);
        for (uint32_t v = 0; v < voices; v++) {
            const uint32_t slot = r.Chance(5) ? 64 + r.Below(8) : r.Chance(15) ? 63 : r.Below(64);
            RandomVoice(VOXLER_Channel[slot], twin.scene, r, lng);
            if (lng && r.Chance(30)) {  // left behind by a hand-over, its fade done
                VOXLER_CHANNEL &c = VOXLER_Channel[slot];
                c.leftvol = c.rightvol = c.ramplefttarget = c.ramprighttarget = 0;
                c.rampleftvol = c.ramprightvol = c.rampcount = 0;
                c.rampspeedleft = c.rampspeedright = 0.0f;
            }
        }
        twin.Start();
        size_t at = 0;
        for (size_t i = 0; i < lengths.size(); i++) {
            if (i > 0) {
                // Decide once, apply the same change to both pools.
                for (int v = 0; v < 64; v++) {
                    const VoiceChange change = DecideChange(VOXLER_Channel[v], twin.scene, r, lng);
                    twin.Change([&](VOXLER_CHANNEL *pool) { ApplyChange(pool[v], change); });
                }
            }
            twin.Call(at, lengths[i],
                      "scenario " + std::to_string(scenario) + " call " + std::to_string(i));
            at += lengths[i] > 0 ? size_t(lengths[i]) : 0;
            calls++;
            if (::testing::Test::HasFailure())
                return total;
        }
        total.Add(twin.reference.counts);
    }
    return total;
}

void CheckRandom()
{
    int calls = 0;
    const RefCounts total = RandomRun({0x4D49584552ull, 300, false}, calls);
    // The rare paths were taken, so the comparison covers them.
    EXPECT_GT(total.standin, 20);
    EXPECT_GT(total.chains, 20);
    EXPECT_GT(total.emptypasses, 20);
    EXPECT_GT(total.rampcuts, 20);
    EXPECT_GT(total.oddfraction, 20);
    EXPECT_GT(calls, 800);
}

TEST(MixerRandom, MatchesTheModelBitForBit) { CheckRandom(); }

// ---------------------------------------------------------------------------
// Passes cut near their bound, on purpose: every voice is placed so that a
// pass cut short, by the end of the request or of its ramp, reaches its loop
// end (or, moving backward, its loop start) within its last frame. That is
// where the frame count, reckoned at 24 fraction bits, is most often one
// frame too long. Mixer and model must agree and every pass must leave the
// voice inside its sample. MIRELO_SOAK=1 runs at least 10^8 passes.
// ---------------------------------------------------------------------------
bool Soak()
{
    const char *soak = std::getenv("MIRELO_SOAK");
    return soak && *soak && std::string(soak) != "0";
}

// A step whose low 8 fraction bits are mostly high: those are the bits the
// 24-bit count leaves out, so its error grows fastest with them.
void NearBoundStep(VOXLER_CHANNEL &c, Random &r)
{
    const uint32_t pick = r.Below(10);
    c.stepint = pick < 2 ? 0 : pick < 7 ? 1 : 2 + r.Below(6);
    c.stepfrac = uint32_t(r.engine());
    if (r.Chance(70))
        c.stepfrac |= 0x80;
    if (c.stepint == 0)
        c.stepfrac |= 1u << 26;
}

// P such that frame `cut` of the voice's next pass is the first at or past its
// bound: forward, frame k >= 1 plays at Q + k x S2 + (S & 1) (Q = P with its
// lowest bit clear, S2 = S with its lowest bit clear); backward with -S in
// place of S. `over` is how far past the bound the cut leaves the voice.
// Fewer frames when the loop or the data before it is too short for `cut`.
int32_t PlaceNearBound(VOXLER_CHANNEL &c, int32_t cut, uint64_t over)
{
    const TUNORA_SAMPLE *s = c.sample;
    const uint64_t start = uint64_t(s->loopstart) << 32;
    const uint64_t end = uint64_t(s->loopstart + s->looplength) << 32;
    const uint64_t step = c.direction == 1 ? (uint64_t(c.stepint) << 32) | c.stepfrac
                                           : uint64_t(0) - ((uint64_t(c.stepint) << 32) | c.stepfrac);
    const uint64_t s2 = step & ~uint64_t(1);
    const uint64_t span = c.direction == 1 ? s2 : uint64_t(0) - s2;  // |S2|
    over %= span;
    // Room: down to 0 forward, up to the loop end backward.
    const uint64_t room = c.direction == 1 ? end : end - start;
    const uint64_t frames = over > room ? 0 : std::min<uint64_t>(uint64_t(cut), (room - over) / span);
    uint64_t p = c.direction == 1 ? end - frames * s2 - (step & 1) + over
                                  : start + frames * span - (step & 1) - over;
    if (frames == 0)
        p = c.direction == 1 ? end : start;  // on the bound: a pass of no frames
    c.position = uint32_t(p >> 32);
    c.positionfrac = uint32_t(p);
    return int32_t(frames);
}

// One voice cut at frame `cut` of the first call: by the request (settled,
// or a ramp longer than the call) or by a running ramp of `cut` frames.
void NearBoundVoice(VOXLER_CHANNEL &c, Scene &scene, Random &r, int32_t cut)
{
    const int32_t index = c.index;
    c = VOXLER_CHANNEL{};
    c.index = index;
    static constexpr uint8_t kModes[] = {1, 2, 2, 4, 4};
    const uint8_t mode = kModes[r.Below(sizeof kModes)];
    // Mostly loops far longer than a step, so that most passes are the cut
    // ones; some tiny ones, where every frame or two reaches a bound.
    const uint32_t length = r.Chance(10) ? 1 + r.Below(16) : 64 + r.Below(3000);
    uint32_t loopstart = 0, looplength = length;
    if (mode != 1 && !r.Chance(40)) {
        loopstart = r.Below(length / 2 + 1);
        looplength = r.Chance(70) ? length - loopstart : 1 + r.Below(length - loopstart);
    }
    c.sample = scene.Add(length, mode, loopstart, looplength, VariedValues(uint32_t(r.engine())));
    NearBoundStep(c, r);
    c.direction = mode == 4 && r.Chance(50) ? 2 : 1;
    c.leftvol = RandomVolume(r);
    c.rightvol = RandomVolume(r);
    const bool rampcut = r.Chance(50);
    const int32_t at = rampcut ? 1 + int32_t(r.Below(uint32_t(cut))) : cut;
    // How far past the bound the cut leaves the voice: mostly within what the
    // step's low 8 bits add over the pass, the 24-bit count's blind spot.
    const uint64_t blind = uint64_t(at) * (c.stepfrac & 0xFE) + 1;
    const uint64_t slack = r.Chance(70)   ? r.Below64(blind)
                           : r.Chance(50) ? r.Below64(uint64_t(at) * 256 + 512)
                                          : r.engine();
    const int32_t frames = PlaceNearBound(c, at, slack);
    c.ramplefttarget = c.leftvol;
    c.ramprighttarget = c.rightvol;
    c.rampleftvol = c.leftvol * 256;
    c.ramprightvol = c.rightvol * 256;
    if (rampcut || r.Chance(30)) {  // a running ramp toward the current volumes
        c.rampleftvol = int32_t(r.Below(65281));
        c.ramprightvol = int32_t(r.Below(65281));
        c.rampcount = rampcut ? std::max(frames, 1) : cut + 1 + int32_t(r.Below(64));
        c.rampspeedleft = Reference::Speed(c.leftvol - (c.rampleftvol >> 8));
        c.rampspeedright = Reference::Speed(c.rightvol - (c.ramprightvol >> 8));
    }
}

RefCounts NearBoundRun(uint64_t seed, int64_t passes)
{
    Random r{std::mt19937_64(seed)};
    RefCounts total;
    while (total.passes < passes && !::testing::Test::HasFailure()) {
        SetRampLength(r.Chance(80) ? 128 : 1 + int32_t(r.Below(300)));
        const int32_t cut = 1 + int32_t(r.Below(r.Chance(80) ? 64 : 400));
        const int32_t after = 1 + int32_t(r.Below(8));
        Twin twin(size_t(cut + after));
        const uint32_t voices = 1 + r.Below(8);
        for (uint32_t v = 0; v < voices; v++)
            NearBoundVoice(VOXLER_Channel[r.Below(64)], twin.scene, r, cut);
        twin.Start();
        twin.Call(0, cut, "cut call");
        twin.Call(size_t(cut), after, "next call");
        total.Add(twin.reference.counts);
        if (twin.reference.insideviolations != 0)
            break;
    }
    return total;
}

// Passes for make test: a second or so in an optimised build, the same time
// in the slower sanitized and debug ones.
constexpr int64_t kNearBoundPasses = 1000000 / kSlowBuild;

void CheckNearBound(int64_t wanted)
{
    const RefCounts total = NearBoundRun(0x4E454152ull, wanted);
    EXPECT_GE(total.passes, wanted);
    // Most scenarios are built to be the fault's own case.
    EXPECT_GT(total.cutsatbound, wanted / 50);
    std::printf("near-bound run: %lld passes, %lld cut at or past their bound\n",
                static_cast<long long>(total.passes), static_cast<long long>(total.cutsatbound));
}

// The widest path at full length; MIRELO_SOAK=1 (make soak) runs 10^8 passes.
TEST(MixerNearBound, CutPassesEndAtTheirBound)
{
    CheckNearBound(Soak() ? 100000000 : kNearBoundPasses);
}

// ---------------------------------------------------------------------------
// The advance: VOXLER_Mixer_Advance changes every voice exactly as mixing
// the same length does, bit for bit, without a buffer. Random voices of
// every kind (the comparison's, the near-bound ones, silent ones left behind,
// voices above 63) go through calls of random lengths, the player's changes
// between them applied to both pools alike; after every call the whole
// records must agree.
// ---------------------------------------------------------------------------
struct AdvanceCoverage {
    int64_t calls = 0;
    int64_t ramping = 0;  // voices with a ramp running at the start of a call
    int64_t ended = 0;    // voices whose unlooped sample ended in a call
    int64_t backward = 0; // voices moving backward at the start of a call
};

void AdvanceVoice(VOXLER_CHANNEL &c, Scene &scene, Random &r)
{
    const uint32_t kind = r.Below(4);
    if (kind == 0) {
        RandomVoice(c, scene, r, false);
    } else if (kind == 1) {
        RandomVoice(c, scene, r, true);
    } else {
        NearBoundVoice(c, scene, r, 1 + int32_t(r.Below(400)));
        if (kind == 3) {  // left behind by a hand-over: fading out, or silent
            c.leftvol = c.rightvol = 0;
            if (r.Chance(50)) {
                c.ramplefttarget = c.ramprighttarget = c.rampleftvol = c.ramprightvol = 0;
                c.rampcount = 0;
                c.rampspeedleft = c.rampspeedright = 0.0f;
            }
        }
    }
}

AdvanceCoverage AdvanceRun(uint64_t seed, int scenarios)
{
    Random r{std::mt19937_64(seed)};
    static constexpr int32_t kRampLengths[] = {128, 128, 128, 139, 64, 32, 1, 300};
    AdvanceCoverage seen;
    std::vector<float> buffer(2 * 2000);
    std::array<VOXLER_CHANNEL, VOXLER_CHANNELS> advanced{}, mixed{};
    for (int scenario = 0; scenario < scenarios && !::testing::Test::HasFailure(); scenario++) {
        SetRampLength(kRampLengths[r.Below(sizeof kRampLengths / sizeof kRampLengths[0])]);
        Scene scene;
        VOXLER_ResetChannels();
        const uint32_t voices = 1 + r.Below(24);
        for (uint32_t v = 0; v < voices; v++)
            AdvanceVoice(VOXLER_Channel[r.Chance(5) ? 64 + r.Below(8) : r.Below(64)], scene, r);
        std::copy(VOXLER_Channel, VOXLER_Channel + VOXLER_CHANNELS, advanced.begin());
        const uint32_t calls = 1 + r.Below(16);
        for (uint32_t i = 0; i < calls; i++) {
            const bool lng = r.Chance(25);
            if (i > 0) {
                for (int v = 0; v < 64; v++) {
                    const VoiceChange change = DecideChange(VOXLER_Channel[v], scene, r, lng);
                    ApplyChange(VOXLER_Channel[v], change);
                    ApplyChange(advanced[size_t(v)], change);
                }
            }
            const int32_t n = r.Chance(5)    ? -int32_t(r.Below(3))
                              : r.Chance(30) ? 1 + int32_t(r.Below(8))
                              : r.Chance(20) ? 884
                                             : 1 + int32_t(r.Below(2000));
            for (int v = 0; v < 64; v++) {
                const VOXLER_CHANNEL &c = VOXLER_Channel[v];
                seen.ramping += c.sample && c.rampcount != 0;
                seen.backward += c.sample && c.direction != 1;
                seen.ended += c.sample && !(c.sample->loopmode & 6);
            }
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            VOXLER_Mixer_FPU_Ramp(buffer.data(), n);
            std::copy(VOXLER_Channel, VOXLER_Channel + VOXLER_CHANNELS, mixed.begin());
            std::copy(advanced.begin(), advanced.end(), VOXLER_Channel);
            VOXLER_Mixer_Advance(n);
            std::copy(VOXLER_Channel, VOXLER_Channel + VOXLER_CHANNELS, advanced.begin());
            std::copy(mixed.begin(), mixed.end(), VOXLER_Channel);
            for (int v = 0; v < 64; v++)
                seen.ended -= VOXLER_Channel[v].sample && !(VOXLER_Channel[v].sample->loopmode & 6);
            seen.calls++;
            for (int v = 0; v < VOXLER_CHANNELS; v++)
                if (!SameVoice(advanced[size_t(v)], mixed[size_t(v)]))
                    ExpectSameVoice(advanced[size_t(v)], mixed[size_t(v)],
                                    "scenario " + std::to_string(scenario) + " call " +
                                        std::to_string(i) + " voice " + std::to_string(v));
        }
    }
    return seen;
}

constexpr int kAdvanceScenarios = 500 / kSlowBuild;

void CheckAdvance(int scenarios)
{
    const AdvanceCoverage seen = AdvanceRun(0x41445641ull, scenarios);
    std::printf("advance: %lld calls, %lld ramping voices, %lld backward, %lld ended\n",
                static_cast<long long>(seen.calls), static_cast<long long>(seen.ramping),
                static_cast<long long>(seen.backward), static_cast<long long>(seen.ended));
    EXPECT_GT(seen.calls, 6 * scenarios);
    EXPECT_GT(seen.ramping, 10 * scenarios);
    EXPECT_GT(seen.backward, 10 * scenarios);
    EXPECT_GT(seen.ended, 5 * scenarios);
}

TEST(MixerAdvance, ChangesTheVoicesAsMixingDoes) { CheckAdvance(kAdvanceScenarios); }

// Nothing to do: a length of 0 or less changes no voice.
TEST(MixerAdvance, NoFramesChangeNothing)
{
    Scene scene;
    VOXLER_ResetChannels();
    SetRampLength(128);
    VOXLER_Channel[5] = Triggered(scene.Add(100, 2, 0, 100, Ramp3), 3, 77, 1, 5, 200, 9);
    const VOXLER_CHANNEL before = VOXLER_Channel[5];
    for (int32_t n : {0, -1, -884}) {
        VOXLER_Mixer_Advance(n);
        ExpectSameVoice(VOXLER_Channel[5], before, "length " + std::to_string(n));
    }
}

void CheckLongPasses()
{
    int calls = 0;
    const RefCounts total = RandomRun({0x4C4F4E47ull, 60, true}, calls);
    EXPECT_GT(total.rampcuts, 50);
    EXPECT_GT(calls, 150);
}

// ---------------------------------------------------------------------------
// Voices whose passes add nothing, moved in one step where that is certain
// (PassesInOneStep): silent voices at rest on short forward loops (shorter
// than a step too), unlooped samples running out, loops at 0, positions
// before the loop and on its end, steps from 2^-24 frame to 255 frames and
// calls from 1 to 5000 frames, beside audible voices; the model walks every
// pass of every one of them.
// ---------------------------------------------------------------------------
struct SilentCoverage {
    int64_t calls = 0;
    int64_t manyloops = 0;  // silent voices that went round their loop 8 times or more in a call
    int64_t ended = 0;      // silent unlooped voices that ran out in a call
    int64_t turned = 0;     // silent ping-pong voices that turned at a bound in a call
};

void SilentVoice(VOXLER_CHANNEL &c, Scene &scene, Random &r)
{
    const bool looped = r.Chance(75);
    const uint32_t loopstart = r.Chance(40) ? 0 : r.Below(300);
    const uint32_t looplength = r.Chance(30) ? 1 + r.Below(3) : 1 + r.Below(r.Chance(50) ? 64 : 3000);
    const uint32_t length = looped ? loopstart + looplength + r.Below(50) : 1 + r.Below(20000);
    TUNORA_SAMPLE *s = looped ? scene.Add(length, 2, loopstart, looplength, VariedValues(r.Below(999)))
                              : scene.Add(length, 1, 0, length, VariedValues(r.Below(999)));
    const uint32_t end = s->loopstart + s->looplength;
    const uint32_t position = r.Chance(20) ? end : r.Chance(30) ? r.Below(end) : end - 1 - r.Below(std::min(end, 8u));
    const bool audible = r.Chance(20);
    c = Settled(s, position, uint32_t(r.engine()), 0, 0, audible ? 1 + int32_t(r.Below(255)) : 0,
                audible ? int32_t(r.Below(256)) : 0);
    RandomStep(c, r);
    // A third of the loops ping-pong, half of those moving backward inside
    // the loop: no one step serves them, their passes turn at both bounds.
    if (looped && r.Chance(33)) {
        s->loopmode = 4;
        if (r.Chance(50)) {
            c.direction = 2;
            c.position = s->loopstart + r.Below(s->looplength);
        }
    }
}

// Places every voice so that the linear form puts it a few hundred fraction
// units or less before its loop end after n frames: where a pass counted at
// 24 fraction bits may fall short of the end and wrap early.
void LandNearTheEnd(Twin &twin, int32_t n, Random &r)
{
    for (int v = 0; v < 64; v++) {
        VOXLER_CHANNEL &c = VOXLER_Channel[v];
        if (!c.sample) continue;
        const int64_t step = int64_t((uint64_t(c.stepint) << 32) | c.stepfrac);
        const int64_t start = int64_t(c.sample->loopstart) << 32;
        const int64_t end = int64_t(c.sample->loopstart + c.sample->looplength) << 32;
        const int64_t length = end - start;
        int64_t p = end - int64_t(r.Below(1200)) - int64_t(n) * (step & ~int64_t(1)) - (step & 1);
        if (c.sample->loopmode & 2) {
            if (p < start) p += ((start - p) / length + 1) * length;
        } else if (p < 0) {
            continue;
        }
        c.position = uint32_t(uint64_t(p) >> 32);
        c.positionfrac = uint32_t(uint64_t(p)) & ~1u;
    }
    twin.Start();
}

SilentCoverage SilentRun(uint64_t seed, int scenarios)
{
    Random r{std::mt19937_64(seed)};
    SilentCoverage seen;
    SetRampLength(128);
    for (int scenario = 0; scenario < scenarios && !::testing::Test::HasFailure(); scenario++) {
        Twin twin(5000);
        const uint32_t voices = 1 + r.Below(8);
        for (uint32_t v = 0; v < voices; v++) SilentVoice(VOXLER_Channel[r.Below(64)], twin.scene, r);
        twin.Start();
        const uint32_t calls = 1 + r.Below(6);
        for (uint32_t i = 0; i < calls && !::testing::Test::HasFailure(); i++) {
            const int32_t n = r.Chance(20) ? 1 + int32_t(r.Below(16)) : r.Chance(30) ? 884
                                                                      : 1 + int32_t(r.Below(5000));
            if (i == 0 && r.Chance(50)) LandNearTheEnd(twin, n, r);
            std::array<VOXLER_CHANNEL, 64> start{};
            std::copy(VOXLER_Channel, VOXLER_Channel + 64, start.begin());
            twin.Call(0, n, "scenario " + std::to_string(scenario) + " call " + std::to_string(i));
            seen.calls++;
            for (size_t v = 0; v < 64; v++) {
                const VOXLER_CHANNEL &c = start[v];
                if (!c.sample || c.leftvol != 0) continue;
                const uint64_t travel = uint64_t(n) * ((uint64_t(c.stepint) << 32) | c.stepfrac);
                seen.manyloops += (c.sample->loopmode & 2) && travel >= (uint64_t(c.sample->looplength) << 35);
                seen.ended += !VOXLER_Channel[v].sample;
                seen.turned += (c.sample->loopmode & 4) && VOXLER_Channel[v].direction != c.direction;
            }
        }
    }
    return seen;
}

void CheckSilent(int scenarios)
{
    const SilentCoverage seen = SilentRun(0x53494C45ull, scenarios);
    EXPECT_GT(seen.calls, 2 * scenarios);
    EXPECT_GT(seen.manyloops, scenarios);
    EXPECT_GT(seen.ended, scenarios / 20);
    EXPECT_GT(seen.turned, scenarios / 10);
}

TEST(MixerSilent, OneStepPassesAreThePassWalk) { CheckSilent(2000 / kSlowBuild); }

// ---------------------------------------------------------------------------
// Every inner-loop path this build and processor have, forced in turn, with
// the same cases: each must give the model's floats bit for bit.
// ---------------------------------------------------------------------------
using MixerPath = mirelo_test::OnEachMixerPath;

TEST_P(MixerPath, EdgeCases) { CheckEdgeCases(); }
TEST_P(MixerPath, VoicesAddInAscendingOrder) { CheckAscendingOrder(); }
TEST_P(MixerPath, RandomMatchesTheModel) { CheckRandom(); }
TEST_P(MixerPath, LongPassesSilentVoicesAndNegativeZeros) { CheckLongPasses(); }
TEST_P(MixerPath, CutPassesNearTheBound) { CheckNearBound(kNearBoundPasses / 10); }
TEST_P(MixerPath, AdvanceChangesTheVoicesAsMixingDoes) { CheckAdvance(kAdvanceScenarios / 4); }

// The frame loops of each path against the one-frame forms, run by run:
// every length up to 40 frames (every remainder of the wide loops' groups
// of four, eight and sixteen), fixed and ramping volumes, steps forward
// (below one frame to above four, where the AVX-512 loops' window of a
// group's values ends and they hand the run to AVX2) and backward, the last
// frame forward on the sample's last value, so the wide loads read into its
// spare values and no further (the data is exactly as long as the loader
// makes it), and backward on its first, so they read nothing below it. The
// same floats, P and ramp volumes after the run.
VOXLER_MIXKERNEL KernelOf(int32_t path)
{
#if defined(__x86_64__)
    if (path == VOXLER_MIXERPATH_SSE2) return VOXLER_MixKernel_SSE2;
    if (path == VOXLER_MIXERPATH_AVX2) return VOXLER_MixKernel_AVX2;
    if (path == VOXLER_MIXERPATH_AVX512) return VOXLER_MixKernel_AVX512;
#endif
    return VOXLER_MixKernel_Portable;
}

TEST_P(MixerPath, FrameLoopsAreTheOneFrameForms)
{
    const VOXLER_MIXKERNEL kernel = KernelOf(GetParam());
    constexpr uint32_t kLength = 200;
    const std::unique_ptr<int16_t[]> data(new int16_t[kLength + 8]);
    for (uint32_t i = 0; i < kLength + 8; i++) data[i] = int16_t(uint16_t(i * 40503u + 12345u));
    const uint64_t steps[] = {0x5F5E1234ull,  0x123456789ull, 0x200000000ull,
                              0x2B0000001ull, 0x400000001ull, 0x4C0000003ull,
                              uint64_t(0) - 0x180000001ull, uint64_t(0) - 0x400000000ull,
                              uint64_t(0) - 0x480000001ull};
    const double lv = double(200 * k1over255), rv = double(37 * k1over255);
    const double speed = double(float(-90.0 * double(k1over255) / 128.0));
    for (const uint64_t step : steps) {
        const bool backward = int64_t(step) < 0;
        for (uint32_t frames = 0; frames <= 40; frames++) {
            for (const int run : {0, 1, 2, 3}) {
                // Backward runs start on the last value or end on the first.
                const bool ramp = run & 1, tofirst = run & 2;
                if (tofirst && !backward) continue;
                const uint64_t top = (uint64_t(kLength - 1) << 32) | 0x89ABCDEFu;
                const uint64_t first = 0x12345678u;
                const uint64_t span =
                    uint64_t(frames == 0 ? 0 : frames - 1) * (step & ~uint64_t(1));
                const uint64_t p = tofirst ? first - span : backward ? top : top - span;
                std::vector<float> wide(2 * size_t(frames) + 2);
                for (size_t i = 0; i < wide.size(); i++)
                    wide[i] = i % 7 == 3 ? -0.0f : float(i) * 0.37f;
                std::vector<float> plain = wide;
                VOXLER_MIXRUN a{wide.data(), data.get(), frames, p, step, lv, rv,
                                ramp ? speed : 0.0, ramp ? -speed : 0.0};
                VOXLER_MIXRUN b = a;
                b.out = plain.data();
                kernel(a);
                VOXLER_MixPlainRun(b);
                const std::string at = "step " + std::to_string(step) + ", " +
                                       std::to_string(frames) + " frames" + (ramp ? ", ramp" : "") +
                                       (tofirst ? ", to the first value" : "");
                ASSERT_EQ(std::memcmp(wide.data(), plain.data(), wide.size() * sizeof(float)), 0)
                    << at;
                EXPECT_EQ(a.position, b.position) << at;
                EXPECT_EQ(std::memcmp(&a.leftvol, &b.leftvol, sizeof a.leftvol), 0) << at;
                EXPECT_EQ(std::memcmp(&a.rightvol, &b.rightvol, sizeof a.rightvol), 0) << at;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, MixerPath, mirelo_test::kMixerPaths,
                         mirelo_test::MixerPathName);

// The choice itself: AUTO takes the widest path there is, an unknown path is
// refused and leaves the choice alone.
TEST(MixerPathChoice, AutoIsWidestAndUnknownIsRefused)
{
    ASSERT_TRUE(VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO));
    const int32_t widest = VOXLER_Mixer_GetPath();
    EXPECT_NE(widest, VOXLER_MIXERPATH_AUTO);
    for (int32_t path = VOXLER_MIXERPATH_WIDEST; path > widest; path--)
        EXPECT_FALSE(VOXLER_Mixer_SetPath(path)) << "path " << path << " above the widest";
    EXPECT_FALSE(VOXLER_Mixer_SetPath(99));
    EXPECT_EQ(VOXLER_Mixer_GetPath(), widest);
}

}  // namespace
