// Tests of the engine's interpolations, ramps and dither: how cleanly each
// interpolation plays pure sines from four octaves below the output rate to
// two above, against limits that beat the peers' players; that the frames
// near a sample's start, its end and its loop end read what the data laid
// out long would give, on every mixer path; the ramp lengths; the dither's
// noise and its determinism; and the refusals of the setting calls.
#include "memory_module.h"
#include "mirelo_internal.h"
#include "mixer_paths.h"
#include "sine_quality.h"
#include "xm_bench_song.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sinequality::SineThdN;

constexpr int32_t kModes[] = {VOXLER_INTERPOLATION_NEAREST, VOXLER_INTERPOLATION_LINEAR,
                              VOXLER_INTERPOLATION_CUBIC, VOXLER_INTERPOLATION_SINC};
const char *ModeName(int32_t mode)
{
    static const char *const names[] = {"nearest", "linear", "cubic", "sinc"};
    return names[mode];
}

// A sample's C-4 played at 44100 Hz is a step of 8363 / 44100; the octaves
// from C-2 to C-8 and a step just under 4 cover four octaves below the
// output rate to two above.
const double kC4 = 8363.0 / 44100.0;
const double kSteps[] = {kC4 / 4, kC4 / 2, kC4, kC4 * 2, kC4 * 4, kC4 * 8, kC4 * 16, 3.9};

// THD+N limits in dB. The peers' players measured the same way (the issue's
// table): libopenmpt's cubic -61.6 at 16 frames a cycle and -23.5 at 4, its
// windowed sinc -76.6 and -38.7, and about -41 at 16 frames a cycle once it
// plays faster than the output rate. Linear and nearest are held to what
// they measure, so that a change of the measurement or the designed mixer
// shows.
struct Limit {
    int32_t mode;
    double period;  // frames a cycle of the stored sine
    double worst;   // THD+N at or below this at every step given
};
const Limit kLimits[] = {
    {VOXLER_INTERPOLATION_NEAREST, 16, -18.5},
    {VOXLER_INTERPOLATION_NEAREST, 4, -6.0},
    {VOXLER_INTERPOLATION_LINEAR, 16, -44.0},
    {VOXLER_INTERPOLATION_LINEAR, 4, -18.0},
    {VOXLER_INTERPOLATION_CUBIC, 16, -61.6 - 12.0},
    {VOXLER_INTERPOLATION_CUBIC, 4, -23.5 - 3.0},
    {VOXLER_INTERPOLATION_SINC, 16, -76.6 - 6.0},
    {VOXLER_INTERPOLATION_SINC, 4, -38.7 - 30.0},
};

TEST(InterpolationQuality, SinesAtEveryPitchStayUnderTheLimits)
{
    for (const Limit &l : kLimits) {
        for (double step : kSteps) {
            if (step / l.period >= 0.45) continue;  // the sine would leave the output's band
            SCOPED_TRACE(std::string(ModeName(l.mode)) + ", " + std::to_string(l.period) +
                         " frames a cycle, step " + std::to_string(step));
            EXPECT_LE(SineThdN(l.period, step, l.mode), l.worst);
        }
    }
}

// Each interpolation does better than the one below it at every pitch: the
// limits above are not met by all of them alike. And played faster than the
// output rate, the sinc, whose cutoff follows the step, stays cleaner than
// the cubic (libopenmpt's fixed-cutoff sinc falls below its cubic there).
TEST(InterpolationQuality, EachIsCleanerThanTheCheaperOnes)
{
    for (double period : {16.0, 4.0}) {
        for (double step : kSteps) {
            if (step / period >= 0.45) continue;
            SCOPED_TRACE(std::to_string(period) + " frames a cycle, step " + std::to_string(step));
            double worse = 0.0;
            for (int32_t mode : kModes) {
                const double thdn = SineThdN(period, step, mode);
                EXPECT_LT(thdn, worse - 3.0) << ModeName(mode);
                worse = thdn;
            }
            if (step > 1.0) {
                EXPECT_LT(SineThdN(period, step, VOXLER_INTERPOLATION_SINC),
                          SineThdN(period, step, VOXLER_INTERPOLATION_CUBIC) - 6.0);
            }
        }
    }
}

// A sine of 2.5 frames a cycle played 1.7 and 2.3 times faster than the
// output rate lies above the output's Nyquist frequency: the interpolations
// without a cutoff fold nearly all of it back as an alias, the sinc keeps it
// out.
TEST(InterpolationQuality, TheSincDoesNotAliasAboveTheOutputBand)
{
    for (double step : {1.7, 2.3, 3.1}) {
        SCOPED_TRACE("step " + std::to_string(step));
        EXPECT_GT(sinequality::AliasLevel(2.5, step, VOXLER_INTERPOLATION_CUBIC), -6.0);
        EXPECT_LT(sinequality::AliasLevel(2.5, step, VOXLER_INTERPOLATION_SINC), -85.0);
    }
}

// --- the edges of the data -----------------------------------------------------

// A sample in the loader's layout, length + 8 values.
struct Data {
    std::vector<int16_t> values;
    TUNORA_SAMPLE s{};
    Data(const std::vector<int16_t> &frames, uint8_t loopmode, uint32_t loopstart,
         uint32_t looplength)
    {
        values = frames;
        values.resize(frames.size() + 8, 0);
        const uint32_t end = loopstart + looplength;
        if (loopmode == 2) values[end] = values[loopstart];
        if (loopmode == 4) values[end] = values[end - 1];
        s.data = values.data();
        s.length = uint32_t(frames.size());
        s.loopmode = loopmode;
        s.loopstart = loopstart;
        s.looplength = looplength;
        s.bits = 16;
    }
};

std::vector<int16_t> Noise(size_t n, uint32_t seed)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = int16_t(seed >> 16);
    }
    return v;
}

// `frames` frames of one settled voice at P and step (32.32), forward.
std::vector<float> Mix(TUNORA_SAMPLE *s, uint64_t p, uint64_t step, int32_t mode, uint32_t frames,
                       bool looped = false)
{
    VOXLER_ENGINE *e = VOXLER_Engine_New(44100);
    VOXLER_EngineSetInterpolation(e, mode);
    VOXLER_CHANNEL &c = e->voices[0];
    c.sample = s;
    c.position = uint32_t(p >> 32);
    c.positionfrac = uint32_t(p);
    c.stepint = uint32_t(step >> 32);
    c.stepfrac = uint32_t(step);
    c.direction = 1;
    c.looped = looped;
    c.leftvol = c.ramplefttarget = 255;
    c.rightvol = c.ramprighttarget = 100;
    c.rampleftvol = 255 * 256;
    c.ramprightvol = 100 * 256;
    std::vector<float> out(2 * size_t(frames), 0.0f);
    VOXLER_Mixer_FPU_Ramp(e, out.data(), int32_t(frames));
    VOXLER_Engine_Delete(e);
    return out;
}

// The frames near an edge read through the loop (or silence) exactly as the
// same values stored out in full read directly: the short sample and the
// long one must mix the same floats, frame for frame, on every path.
struct Edge {
    const char *name;
    // the short sample, and where its voice starts
    std::vector<int16_t> frames;
    uint8_t loopmode;
    uint32_t loopstart, looplength;
    uint64_t position;
    // the long one: its frames, loop and the start that matches
    std::vector<int16_t> longframes;
    uint32_t longloopstart, longlooplength;
    uint64_t longposition;
    uint32_t compare;  // frames that must match
    bool looped;       // the short voice has looped before (the long one is deep in)
};

std::vector<int16_t> Repeat(const std::vector<int16_t> &v, size_t times)
{
    std::vector<int16_t> out;
    for (size_t k = 0; k < times; k++) out.insert(out.end(), v.begin(), v.end());
    return out;
}

std::vector<int16_t> Cat(std::vector<int16_t> a, const std::vector<int16_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Edge> Edges()
{
    const std::vector<int16_t> loop = Noise(37, 1);
    const std::vector<int16_t> tiny = Noise(3, 2);
    const std::vector<int16_t> intro = Noise(20, 3);
    const std::vector<int16_t> body = Noise(50, 4);
    const std::vector<int16_t> silence(64, 0);
    // A ping-pong loop's frames on its way out and back, as the guard
    // frame's mirror (about the loop end less half a frame) has them.
    std::vector<int16_t> bounce = loop;
    bounce.insert(bounce.end(), loop.rbegin(), loop.rend());
    const uint64_t frac = 0x5A3C96F1ull;
    return {
        {"forward loop at 0, many wraps", loop, 2, 0, 37, frac, Repeat(loop, 80), 37 * 79, 37,
         frac, 600, false},
        {"forward loop at 0, looped before", loop, 2, 0, 37, frac, Repeat(loop, 80), 37 * 79, 37,
         (uint64_t(37 * 40) << 32) + frac, 600, true},
        {"forward loop after an intro", Cat(intro, loop), 2, 20, 37, (uint64_t(20) << 32) + frac,
         Cat(intro, Repeat(loop, 80)), 20 + 37 * 79, 37, (uint64_t(20) << 32) + frac, 600, false},
        {"forward loop shorter than the kernel", tiny, 2, 0, 3, frac, Repeat(tiny, 400), 3 * 399,
         3, (uint64_t(3 * 200) << 32) + frac, 300, true},
        {"ping-pong loop up to its first turn", loop, 4, 0, 37, frac, Cat(bounce, bounce), 0, 148,
         frac, 30, false},
        {"no loop: silence after the end", body, 1, 0, 50, frac, Cat(body, silence), 0, 114, frac,
         30, false},
        {"no loop: silence before the start", body, 1, 0, 50, frac, Cat(silence, body), 0, 114,
         (uint64_t(64) << 32) + frac, 40, false},
    };
}

class InterpolationEdges : public mirelo_test::OnEachMixerPath {};

TEST_P(InterpolationEdges, FramesNearTheEdgesReadAsTheDataLaidOutLong)
{
    for (const Edge &edge : Edges()) {
        for (int32_t mode : kModes) {
            for (uint64_t step : {uint64_t(0x2C4A1B37ull), uint64_t(0xB7E15163ull),
                                  uint64_t(0x1A2B3C4D5ull)}) {
                SCOPED_TRACE(std::string(edge.name) + ", " + ModeName(mode) + ", step " +
                             std::to_string(double(step) / 4294967296.0));
                Data a(edge.frames, edge.loopmode, edge.loopstart, edge.looplength);
                Data b(edge.longframes, edge.loopmode, edge.longloopstart, edge.longlooplength);
                // The comparison ends before the short voice turns or stops.
                uint32_t n = edge.compare;
                if (edge.loopmode != 2)
                    n = std::min<uint32_t>(
                        n, uint32_t(((uint64_t(edge.looplength) << 32) - edge.position) / step));
                const std::vector<float> got =
                    Mix(&a.s, edge.position, step, mode, n, edge.looped);
                const std::vector<float> want = Mix(&b.s, edge.longposition, step, mode, n);
                ASSERT_GT(n, 5u);
                for (uint32_t i = 0; i < 2 * n; i++)
                    ASSERT_EQ(got[i], want[i]) << "value " << i << " of " << 2 * n;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, InterpolationEdges, mirelo_test::kMixerPaths,
                         mirelo_test::MixerPathName);

// --- ramps ---------------------------------------------------------------------

// The left values of a constant sample (10000) for one voice triggered at
// volume 255, then, after 400 frames, changed to 64.
std::vector<float> RampScene(int32_t changes, int32_t attacks)
{
    std::vector<int16_t> ones(4000, 10000);
    Data d(ones, 2, 0, 4000);
    VOXLER_ENGINE *e = VOXLER_Engine_New(44100);
    EXPECT_TRUE(VOXLER_EngineSetRamp(e, changes, attacks));
    VOXLER_CHANNEL &c = e->voices[0];
    c.sample = &d.s;
    c.stepint = 1;
    c.direction = 1;
    c.leftvol = c.rightvol = 255;
    std::vector<float> out(2 * 800, 0.0f);
    VOXLER_Mixer_FPU_Ramp(e, out.data(), 400);
    c.leftvol = c.rightvol = 64;
    VOXLER_Mixer_FPU_Ramp(e, out.data() + 800, 400);
    VOXLER_Engine_Delete(e);
    std::vector<float> left(800);
    for (size_t i = 0; i < 800; i++) left[i] = out[2 * i];
    return left;
}

// Frames from `from` on until the value first equals `target`.
int FramesTo(const std::vector<float> &v, size_t from, float target)
{
    for (size_t i = from; i < v.size(); i++)
        if (v[i] == target) return int(i - from);
    return -1;
}

TEST(EngineRamps, EachSettingRampsAttacksAndChangesOverItsLength)
{
    struct Case {
        int32_t changes, attacks;
        int attackframes, changeframes;  // frames until the target is reached
    };
    const Case cases[] = {
        {VOXLER_RAMP_DESIGNED, VOXLER_RAMP_DESIGNED, 128, 128},
        {VOXLER_RAMP_SHORT, VOXLER_RAMP_SHORT, 32, 32},
        {VOXLER_RAMP_NONE, VOXLER_RAMP_NONE, 0, 0},
        {VOXLER_RAMP_DESIGNED, VOXLER_RAMP_NONE, 0, 128},
        {VOXLER_RAMP_DESIGNED, VOXLER_RAMP_SHORT, 32, 128},
        {VOXLER_RAMP_NONE, VOXLER_RAMP_DESIGNED, 128, 0},
    };
    const float full = float(10000.0 * double(float(255.0 / 255.0)));
    const float quarter = float(10000.0 * double(float(64.0 * double(1.0f / 255.0f))));
    for (const Case &c : cases) {
        SCOPED_TRACE("changes " + std::to_string(c.changes) + ", attacks " +
                     std::to_string(c.attacks));
        const std::vector<float> left = RampScene(c.changes, c.attacks);
        EXPECT_EQ(FramesTo(left, 0, full), c.attackframes);
        EXPECT_EQ(FramesTo(left, 400, quarter), c.changeframes);
        // A ramp moves toward its target every frame, never past it.
        for (int i = 1; i < c.attackframes; i++) EXPECT_GT(left[size_t(i)], left[size_t(i) - 1]);
        for (int i = 1; i < c.changeframes; i++)
            EXPECT_LT(left[400 + size_t(i)], left[399 + size_t(i)]);
    }
}

// --- dither ----------------------------------------------------------------------

std::vector<int16_t> RenderSongStart(int32_t dither, uint32_t seed, uint64_t seekframe,
                                     int32_t frames)
{
    std::vector<int16_t> pcm(2 * size_t(frames), 0);
    mirelo_test::InstallMemoryCallbacks();
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(xmw::write(benchsong::Make(8, 2)));
    VOXLER_ENGINE *e = VOXLER_CreateEngine(44100);
    if (!song || !e) return {};
    EXPECT_TRUE(VOXLER_EngineSetDither(e, dither, seed));
    EXPECT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    if (seekframe) {
        EXPECT_TRUE(TUNORA_EngineSeek(e, seekframe));
    }
    EXPECT_EQ(TUNORA_EngineRender(e, pcm.data(), frames), frames);
    VOXLER_FreeEngine(e);
    TUNORA_FreeSong(song);
    return pcm;
}

TEST(EngineDither, TriangularNoiseOfOneStepTheSameForTheSameSeed)
{
    const int32_t frames = 44100;
    const std::vector<int16_t> plain = RenderSongStart(VOXLER_DITHER_NONE, 0, 0, frames);
    const std::vector<int16_t> a = RenderSongStart(VOXLER_DITHER_TRIANGULAR, 7, 0, frames);
    const std::vector<int16_t> again = RenderSongStart(VOXLER_DITHER_TRIANGULAR, 7, 0, frames);
    const std::vector<int16_t> other = RenderSongStart(VOXLER_DITHER_TRIANGULAR, 8, 0, frames);
    ASSERT_EQ(plain.size(), a.size());
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    // Against the plain rounding every value moves by at most one step, on
    // either side alike, and about half of them move (triangular noise over
    // -1 .. 1 leaves the rounding as it was for 1/4 + 1/4 of the values
    // around .5 ... on average half).
    int64_t sum = 0, moved = 0, far = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const int d = int(a[i]) - int(plain[i]);
        sum += d;
        moved += d != 0;
        far += d < -1 || d > 1;
    }
    EXPECT_EQ(far, 0);
    EXPECT_NEAR(double(moved) / double(a.size()), 0.25 + 0.125, 0.05);
    EXPECT_LT(std::abs(double(sum)) / double(a.size()), 0.01);
    // A seek lands on the noise the render from the top has there.
    const uint64_t at = 3 * 882 * 10;
    const std::vector<int16_t> sought = RenderSongStart(VOXLER_DITHER_TRIANGULAR, 7, at, 4410);
    ASSERT_EQ(sought.size(), 2u * 4410u);
    EXPECT_TRUE(std::equal(sought.begin(), sought.end(), a.begin() + 2 * ptrdiff_t(at)));
}

// --- the calls ---------------------------------------------------------------------

TEST(EngineSoundCalls, RefuseNullEnginesAndValuesNotListedAndKeepTheSetting)
{
    VOXLER_ENGINE *e = VOXLER_CreateEngine(44100);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(VOXLER_EngineGetInterpolation(e), VOXLER_INTERPOLATION_LINEAR);
    EXPECT_TRUE(VOXLER_EngineSetInterpolation(e, VOXLER_INTERPOLATION_SINC));
    for (int32_t bad : {-1, 4, 1000})
        EXPECT_FALSE(VOXLER_EngineSetInterpolation(e, bad)) << bad;
    EXPECT_EQ(VOXLER_EngineGetInterpolation(e), VOXLER_INTERPOLATION_SINC);
    EXPECT_FALSE(VOXLER_EngineSetInterpolation(nullptr, VOXLER_INTERPOLATION_CUBIC));
    EXPECT_EQ(VOXLER_EngineGetInterpolation(nullptr), VOXLER_INTERPOLATION_LINEAR);
    EXPECT_FALSE(VOXLER_EngineSetRamp(e, 3, VOXLER_RAMP_NONE));
    EXPECT_FALSE(VOXLER_EngineSetRamp(e, VOXLER_RAMP_NONE, -1));
    EXPECT_FALSE(VOXLER_EngineSetRamp(nullptr, VOXLER_RAMP_NONE, VOXLER_RAMP_NONE));
    EXPECT_FALSE(VOXLER_EngineSetDither(e, 2, 1));
    EXPECT_FALSE(VOXLER_EngineSetDither(nullptr, VOXLER_DITHER_TRIANGULAR, 1));
    VOXLER_FreeEngine(e);
    // The designed forms act on the default engine.
    EXPECT_TRUE(VOXLER_SetInterpolation(VOXLER_INTERPOLATION_CUBIC));
    EXPECT_EQ(VOXLER_EngineGetInterpolation(VOXLER_GetDefaultEngine()),
              VOXLER_INTERPOLATION_CUBIC);
    EXPECT_FALSE(VOXLER_SetInterpolation(9));
    EXPECT_TRUE(VOXLER_SetInterpolation(VOXLER_INTERPOLATION_LINEAR));
    EXPECT_TRUE(VOXLER_SetRamp(VOXLER_RAMP_DESIGNED, VOXLER_RAMP_DESIGNED));
    EXPECT_FALSE(VOXLER_SetRamp(7, VOXLER_RAMP_DESIGNED));
    EXPECT_TRUE(VOXLER_SetDither(VOXLER_DITHER_NONE, 0));
    EXPECT_FALSE(VOXLER_SetDither(5, 0));
}

}  // namespace
