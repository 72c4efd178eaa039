// Engines on the device at once, gain and fades where the device takes the
// audio: on the manual device, whose mix of all its streams the test pulls
// as the output's audio thread would, against the engines' lone renders.
#include "engine_fixture.h"
#include "player_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using mirelo_test::Put;
using xmw::Cell;

constexpr int32_t kRate = 44100;

// Two channels of a looping saw, a note on each every 8 rows: steady
// sound at half volume, so that two songs summed never reach the clip.
xmw::Module Tune(int semitone)
{
    std::vector<Put> cells;
    for (int r = 0; r < 64; r += 8) {
        cells.push_back({r, 0, Cell{.note = xmw::note(4, semitone), .instrument = 1, .volume = 0x30}});
        cells.push_back({r + 4, 1, Cell{.note = xmw::note(3, semitone + 3), .instrument = 1, .volume = 0x28}});
    }
    return mirelo_test::OnePatternModule(cells, 64, 2);
}

// frames of the song rendered alone on an engine of its own, as floats x 32768.
std::vector<float> LoneRender(TUNORA_SONG *song, int32_t frames)
{
    VOXLER_ENGINE *e = VOXLER_CreateEngine(kRate);
    std::vector<float> out(size_t(frames) * 2);
    EXPECT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    EXPECT_EQ(TUNORA_EngineRenderFloat(e, out.data(), frames), frames);
    VOXLER_FreeEngine(e);
    for (float &v : out) v *= 32768.0f;
    return out;
}

// The clip every output goes through: nearest, ties to even, held to 16 bits.
int16_t Clip(float v)
{
    const float r = std::nearbyint(v);
    return int16_t(std::fmax(-32768.0f, std::fmin(32767.0f, r)));
}

class DeviceMix : public mirelo_test::ManualDeviceTest {
protected:
    void TearDown() override
    {
        for (VOXLER_ENGINE *e : engines) VOXLER_FreeEngine(e);
        for (TUNORA_SONG *s : songs) TUNORA_FreeSong(s);
        VOXLER_SetGain(0);
        ManualDeviceTest::TearDown();
    }
    TUNORA_SONG *Load(const xmw::Module &m)
    {
        TUNORA_SONG *s = mirelo_test::LoadFromBytes(xmw::write(m));
        if (s) songs.push_back(s);
        return s;
    }
    VOXLER_ENGINE *Engine()
    {
        VOXLER_ENGINE *e = VOXLER_CreateEngine(kRate);
        if (e) engines.push_back(e);
        return e;
    }
    // The next frames the device hands out, pulled in periods of `period`.
    std::vector<int16_t> Pull(int32_t frames, int32_t period = 1024)
    {
        std::vector<int16_t> out(size_t(frames) * 2);
        for (int32_t at = 0; at < frames; at += period) {
            const int32_t n = std::min(period, frames - at);
            EXPECT_EQ(VOXLER_WaveOut_PullManual(VOXLER_WaveOutHandle,
                                                reinterpret_cast<uint8_t *>(out.data() + 2 * at),
                                                n * 4),
                      0);
        }
        return out;
    }
    std::vector<TUNORA_SONG *> songs;
    std::vector<VOXLER_ENGINE *> engines;
};

TEST_F(DeviceMix, TheDefaultEngineAloneGivesItsRenderedBytes)
{
    TUNORA_SONG *a = Load(Tune(0));
    ASSERT_NE(a, nullptr);
    // An engine attached with nothing to play changes nothing either.
    VOXLER_ENGINE *idle = Engine();
    ASSERT_TRUE(VOXLER_EnginePlay(idle, true));
    ASSERT_TRUE(TUNORA_PlaySong(a));
    const std::vector<int16_t> heard = Pull(kRate, 1000);
    TUNORA_StopSong(a);
    ASSERT_TRUE(TUNORA_StartRender(a));
    std::vector<int16_t> rendered(size_t(kRate) * 2);
    ASSERT_EQ(TUNORA_Render(rendered.data(), kRate), kRate);
    EXPECT_EQ(heard, rendered);
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](int16_t v) { return v != 0; }));
}

TEST_F(DeviceMix, TwoEnginesGiveTheSumOfTheirLoneRenders)
{
    TUNORA_SONG *a = Load(Tune(0));
    TUNORA_SONG *b = Load(Tune(7));
    ASSERT_TRUE(a && b);
    VOXLER_ENGINE *second = Engine();
    ASSERT_TRUE(TUNORA_PlaySong(a));
    ASSERT_TRUE(TUNORA_EnginePlaySong(second, b, 0));
    const std::vector<int16_t> heard = Pull(kRate);
    const std::vector<float> la = LoneRender(a, kRate), lb = LoneRender(b, kRate);
    size_t differ = 0;
    for (size_t i = 0; i < heard.size(); i++) differ += heard[i] != Clip(la[i] + lb[i]);
    EXPECT_EQ(differ, 0u);
    // Each engine reports its own song's position.
    TUNORA_POSITION where{};
    EXPECT_TRUE(TUNORA_EngineGetPosition(second, &where));
    EXPECT_TRUE(TUNORA_GetPosition(a, &where));
    // Stopped, the second engine leaves the default engine's bytes alone.
    ASSERT_TRUE(TUNORA_EngineStop(second));
    const std::vector<int16_t> alone = Pull(2048);
    const std::vector<float> longer = LoneRender(a, kRate + 2048);
    for (size_t i = 0; i < alone.size(); i++)
        ASSERT_EQ(alone[i], Clip(longer[size_t(kRate) * 2 + i])) << "value " << i;
}

// A refusal for each way an engine cannot join the device.
TEST_F(DeviceMix, EnginesThatCannotJoinAreRefused)
{
    VOXLER_ENGINE *other = VOXLER_CreateEngine(48000);
    ASSERT_NE(other, nullptr);
    engines.push_back(other);
    EXPECT_FALSE(VOXLER_EnginePlay(other, true));
    EXPECT_EQ(TUNORA_EngineGetLastResult(other), TUNORA_ERROR_ARGUMENT);
    EXPECT_FALSE(VOXLER_EnginePlay(nullptr, true));
    EXPECT_FALSE(VOXLER_EnginePlay(VOXLER_GetDefaultEngine(), false));
    // Fifteen more streams beside the default engine's, then no room.
    for (int i = 0; i < 15; i++) ASSERT_TRUE(VOXLER_EnginePlay(Engine(), true)) << i;
    VOXLER_ENGINE *last = Engine();
    EXPECT_FALSE(VOXLER_EnginePlay(last, true));
    EXPECT_EQ(TUNORA_EngineGetLastResult(last), TUNORA_ERROR_STATE);
    // One that leaves makes room.
    ASSERT_TRUE(VOXLER_EnginePlay(engines[1], false));
    EXPECT_TRUE(VOXLER_EnginePlay(last, true));
}

// A gain asked for between two periods shows in the whole of the next one:
// the device applies it to the audio rendered ahead as it takes it.
TEST_F(DeviceMix, AGainChangeShowsInTheNextPeriod)
{
    TUNORA_SONG *a = Load(Tune(0));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(a));
    const std::vector<int16_t> before = Pull(3000);
    VOXLER_SetGain(-1200);
    const std::vector<int16_t> after = Pull(3000);
    const std::vector<float> lone = LoneRender(a, 6000);
    const float factor = float(std::pow(10.0, -1200 / 2000.0));
    for (size_t i = 0; i < before.size(); i++) ASSERT_EQ(before[i], Clip(lone[i])) << i;
    for (size_t i = 0; i < after.size(); i++)
        ASSERT_EQ(after[i], Clip(lone[before.size() + i] * factor)) << i;
}

// A fade follows a straight line in decibels from the first frame of the
// next period to its end, then holds its target; the query follows it.
TEST_F(DeviceMix, AFadeFollowsItsCurveAndReportsItsEnd)
{
    TUNORA_SONG *a = Load(Tune(0));
    VOXLER_ENGINE *second = Engine();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(TUNORA_EnginePlaySong(second, a, 0));
    Pull(1000);
    ASSERT_TRUE(VOXLER_EngineFade(second, -4000, 500));
    VOXLER_FADE fade{};
    ASSERT_TRUE(VOXLER_EngineGetFade(second, &fade));
    EXPECT_EQ(fade.target, -4000);
    EXPECT_TRUE(fade.moving);
    const int32_t frames = kRate * 3 / 4;
    const std::vector<int16_t> heard = Pull(frames, 512);
    ASSERT_TRUE(VOXLER_EngineGetFade(second, &fade));
    EXPECT_FALSE(fade.moving);
    EXPECT_EQ(fade.millibel, -4000);
    const std::vector<float> lone = LoneRender(a, 1000 + frames);
    // The gain each window of 441 frames heard, as the ratio of its energy
    // to the lone render's, against the line at the window's middle.
    for (int32_t w = 0; w + 441 <= frames; w += 441) {
        double heardpower = 0, lonepower = 0;
        for (int32_t i = 2 * w; i < 2 * (w + 441); i++) {
            heardpower += double(heard[size_t(i)]) * heard[size_t(i)];
            const double v = lone[size_t(2000 + i)];
            lonepower += v * v;
        }
        ASSERT_GT(lonepower, 1e6);
        const double db = 10.0 * std::log10(heardpower / lonepower);
        const double t = (w + 220.5) / kRate;
        const double expected = t < 0.5 ? -40.0 * t / 0.5 : -40.0;
        EXPECT_NEAR(db, expected, 0.2) << "window at frame " << w;
    }
}

// The same fade on an engine that renders offline moves as the blocks are
// rendered, and a gain at once goes back to the designed bytes at 0.
TEST_F(DeviceMix, AFadeInARenderMovesWithTheBlocks)
{
    TUNORA_SONG *a = Load(Tune(0));
    ASSERT_NE(a, nullptr);
    VOXLER_ENGINE *e = Engine();
    ASSERT_TRUE(TUNORA_EngineStartRender(e, a, 0));
    ASSERT_TRUE(VOXLER_EngineFade(e, -6000, 100));
    std::vector<int16_t> faded(size_t(kRate) * 2);
    ASSERT_EQ(TUNORA_EngineRender(e, faded.data(), kRate), kRate);
    VOXLER_FADE fade{};
    ASSERT_TRUE(VOXLER_EngineGetFade(e, &fade));
    EXPECT_FALSE(fade.moving);
    EXPECT_EQ(fade.millibel, -6000);
    const std::vector<float> lone = LoneRender(a, kRate);
    // 100 ms in, -60 dB holds: every value within a unit of the factor's.
    const float factor = float(std::pow(10.0, -6000 / 2000.0));
    for (size_t i = 2 * 4410 + 2 * 884; i < faded.size(); i++)
        ASSERT_EQ(faded[i], Clip(lone[i] * factor)) << i;
    // The first frame is at full level, the middle about -30 dB.
    EXPECT_EQ(faded[0], Clip(lone[0]));
    ASSERT_TRUE(VOXLER_EngineSetGain(e, 0));
    std::vector<int16_t> back(2000);
    ASSERT_TRUE(TUNORA_EngineStartRender(e, a, 0));
    ASSERT_EQ(TUNORA_EngineRender(e, back.data(), 1000), 1000);
    for (size_t i = 0; i < back.size(); i++) ASSERT_EQ(back[i], Clip(lone[i])) << i;
}

}  // namespace
