// Engines on the device at once, gain and fades where the device takes the
// audio: on the manual device, whose mix of all its streams the test pulls
// as the output's audio thread would, against the engines' lone renders.
#include "engine_fixture.h"
#include "player_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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

namespace {

// Sounds over a silent song rendered offline: what the render gives is the
// sounds alone.
class SoundEffects : public DeviceMix {
protected:
    void TearDown() override
    {
        for (VOXLER_ENGINE *e : engines) VOXLER_FreeEngine(e);
        engines.clear();
        for (VOXLER_EFFECT *s : sounds) EXPECT_TRUE(VOXLER_FreeEffect(s));
        DeviceMix::TearDown();
    }
    // An engine rendering a song without notes, forever.
    VOXLER_ENGINE *Quiet()
    {
        TUNORA_SONG *song = Load(mirelo_test::OnePatternModule({}, 16, 2));
        VOXLER_ENGINE *e = Engine();
        EXPECT_TRUE(song && e && TUNORA_EngineStartRender(e, song, 0));
        return e;
    }
    VOXLER_EFFECT *Keep(VOXLER_EFFECT *s)
    {
        if (s) sounds.push_back(s);
        return s;
    }
    // frames of the engine's render as floats x 32768.
    static std::vector<float> Render(VOXLER_ENGINE *e, int32_t frames)
    {
        std::vector<float> out(size_t(frames) * 2);
        EXPECT_EQ(TUNORA_EngineRenderFloat(e, out.data(), frames), frames);
        for (float &v : out) v *= 32768.0f;
        return out;
    }
    std::vector<VOXLER_EFFECT *> sounds;
};

// A wave that is no simple function of the frame, so a wrong position shows.
std::vector<int16_t> Wave(int32_t frames)
{
    std::vector<int16_t> w(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; i++)
        w[size_t(i)] = int16_t(std::lround(12000 * std::sin(i * 0.05) + 7000 * std::sin(i * 0.31)));
    return w;
}

// The mixer's pitch as a resampler in its own terms: output frame k reads
// the sound at k x step (32.32), between the two frames around it, linearly.
double Resampled(const std::vector<int16_t> &s, uint64_t step, int64_t k)
{
    const uint64_t p = uint64_t(k) * step;
    const size_t i = size_t(p >> 32);
    const double frac = double(p & 0xFFFFFFFFu) / 4294967296.0;
    const double a = i < s.size() ? s[i] : 0, b = i + 1 < s.size() ? s[i + 1] : 0;
    return a + (b - a) * frac;
}

struct RateCase {
    int32_t format;
    int32_t channels;
    int32_t rate;
    double pitch;
};

TEST_F(SoundEffects, CallerPcmAtSeveralRatesFollowsTheResamplingModel)
{
    const int32_t frames = 3000;
    const std::vector<int16_t> wave = Wave(frames);
    for (const RateCase &c : {RateCase{VOXLER_PCM_S16, 1, 8000, 1.0},
                              RateCase{VOXLER_PCM_S16, 1, 22050, 1.0},
                              RateCase{VOXLER_PCM_S16, 2, 48000, 1.0},
                              RateCase{VOXLER_PCM_S16, 1, 96000, 1.0},
                              RateCase{VOXLER_PCM_S16, 1, 11025, 1.5},
                              RateCase{VOXLER_PCM_F32, 1, 32000, 1.0},
                              RateCase{VOXLER_PCM_S8, 2, 16000, 1.0},
                              RateCase{VOXLER_PCM_U8, 1, 44100, 0.5}}) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.channels
                                        << " channels, " << c.rate << " Hz x " << c.pitch);
        // The same wave in the caller's format; the second side of a stereo
        // sound is the wave reversed. What the sound holds as 16-bit values
        // is the model's input.
        std::vector<int16_t> sides[2];
        std::vector<uint8_t> pcm;
        for (int32_t i = 0; i < frames; i++) {
            for (int32_t side = 0; side < c.channels; side++) {
                const int16_t v = wave[size_t(side ? frames - 1 - i : i)];
                int16_t held = v;
                if (c.format == VOXLER_PCM_S16) {
                    pcm.insert(pcm.end(), reinterpret_cast<const uint8_t *>(&v),
                               reinterpret_cast<const uint8_t *>(&v) + 2);
                } else if (c.format == VOXLER_PCM_F32) {
                    const float f = float(v) / 32767.0f;
                    pcm.insert(pcm.end(), reinterpret_cast<const uint8_t *>(&f),
                               reinterpret_cast<const uint8_t *>(&f) + 4);
                    held = int16_t(std::lrint(double(f) * 32767.0));
                } else {
                    const int8_t b = int8_t(v / 256);
                    pcm.push_back(c.format == VOXLER_PCM_S8 ? uint8_t(b) : uint8_t(b + 128));
                    held = int16_t(b * 256);
                }
                sides[side].push_back(held);
            }
        }
        VOXLER_EFFECT *sound =
            Keep(VOXLER_CreateEffect(pcm.data(), frames, c.format, c.channels, c.rate, -1));
        ASSERT_NE(sound, nullptr);
        VOXLER_ENGINE *e = Quiet();
        // Mono panned hard left: the left side is the sound at full volume.
        const VOXLER_EFFECTPLAY how{255, c.channels == 1 ? 0 : 128, c.pitch, 0, false};
        const int32_t id = VOXLER_EnginePlayEffect(e, sound, &how);
        ASSERT_GT(id, 0);
        EXPECT_TRUE(VOXLER_EngineEffectPlaying(e, id));
        const uint64_t step = uint64_t(std::llround(double(c.rate) * c.pitch / kRate * 4294967296.0));
        const int64_t length = int64_t((uint64_t(frames) << 32) / step);
        const std::vector<float> out = Render(e, int32_t(length) + 2000);
        const double volume = 1.0;
        // After the ramp in (128 frames at this rate) to the last frame.
        for (int64_t k = 130; k < length - 1; k++) {
            for (int32_t side = 0; side < c.channels; side++) {
                const double expected = Resampled(sides[side], step, k) * volume;
                ASSERT_NEAR(out[size_t(2 * k + side)], expected, 0.05) << "frame " << k;
            }
            if (c.channels == 1) {
                ASSERT_EQ(out[size_t(2 * k + 1)], 0.0f);
            }
        }
        // Ended: silence, and the play reports so.
        for (int64_t k = length + 1; k < length + 2000; k++) ASSERT_EQ(out[size_t(2 * k)], 0.0f);
        EXPECT_FALSE(VOXLER_EngineEffectPlaying(e, id));
    }
}

// One held value: every frame of the output is the volume ramp times it.
VOXLER_EFFECT *Held(int16_t value, int32_t frames)
{
    std::vector<int16_t> pcm(size_t(frames), value);
    return VOXLER_CreateEffect(pcm.data(), frames, VOXLER_PCM_S16, 1, kRate, 0);
}

TEST_F(SoundEffects, FortyAtOnceTakeThePlacesOfTheLowestAndQuietest)
{
    VOXLER_EFFECT *held = Keep(Held(100, 1000));
    ASSERT_NE(held, nullptr);
    VOXLER_ENGINE *e = Quiet();
    std::vector<int32_t> ids;
    // 32 looping at priority 1, volumes 10, 15, 20, ...; then 8 at priority 2.
    for (int32_t i = 0; i < 32; i++) {
        const VOXLER_EFFECTPLAY how{10 + 5 * i, 128, 1.0, 1, true};
        ids.push_back(VOXLER_EnginePlayEffect(e, held, &how));
    }
    Render(e, 1000);
    for (int32_t id : ids) EXPECT_TRUE(VOXLER_EngineEffectPlaying(e, id));
    for (int32_t i = 0; i < 8; i++) {
        const VOXLER_EFFECTPLAY how{200, 128, 1.0, 2, true};
        ids.push_back(VOXLER_EnginePlayEffect(e, held, &how));
    }
    // A lower priority than every one playing: it does not play.
    const VOXLER_EFFECTPLAY low{255, 128, 1.0, 0, true};
    const int32_t refused = VOXLER_EnginePlayEffect(e, held, &low);
    Render(e, 1000);
    for (int32_t i = 0; i < 40; i++)
        EXPECT_EQ(VOXLER_EngineEffectPlaying(e, ids[size_t(i)]), i >= 8) << "sound " << i;
    EXPECT_FALSE(VOXLER_EngineEffectPlaying(e, refused));
    // What sounds is the sum of the 32 left: volumes 50..165 at priority 1 and 8 x 200,
    // each half on the left at the centre (after the stolen ones ramped out).
    const std::vector<float> out = Render(e, 500);
    double expected = 0;
    for (int32_t i = 8; i < 32; i++) expected += 100.0 * (((255 - 128) * (10 + 5 * i) + 127) / 255) / 255.0;
    expected += 8 * 100.0 * (((255 - 128) * 200 + 127) / 255) / 255.0;
    EXPECT_NEAR(out[2 * 400], expected, 0.05);
    // Stop one, then all: each ramps out.
    ASSERT_TRUE(VOXLER_EngineStopEffect(e, ids[10]));
    Render(e, 884);
    EXPECT_FALSE(VOXLER_EngineEffectPlaying(e, ids[10]));
    EXPECT_TRUE(VOXLER_EngineEffectPlaying(e, ids[11]));
    ASSERT_TRUE(VOXLER_EngineStopEffect(e, 0));
    Render(e, 884);
    for (int32_t id : ids) EXPECT_FALSE(VOXLER_EngineEffectPlaying(e, id));
}

TEST_F(SoundEffects, AStopRampsOutWithoutAJump)
{
    VOXLER_EFFECT *held = Keep(Held(20000, 1000));
    ASSERT_NE(held, nullptr);
    VOXLER_ENGINE *e = Quiet();
    const VOXLER_EFFECTPLAY how{255, 0, 1.0, 0, true};
    const int32_t id = VOXLER_EnginePlayEffect(e, held, &how);
    // A whole number of blocks, so that the stop lands on the next one's first frame.
    const std::vector<float> in = Render(e, 884 * 2);
    ASSERT_TRUE(VOXLER_EngineStopEffect(e, id));
    const std::vector<float> out = Render(e, 884);
    // In and out over the ramp: no step between two frames larger than
    // one ramp step (20000 / 128 frames), and silence once it has ramped.
    const double stepmax = 20000.0 / 128 + 1;
    double last = 0;
    for (size_t k = 0; k < in.size() / 2; k++) {
        ASSERT_LE(std::fabs(in[2 * k] - last), stepmax) << k;
        last = in[2 * k];
    }
    EXPECT_NEAR(last, 20000.0, 0.5);
    for (size_t k = 0; k < out.size() / 2; k++) {
        ASSERT_LE(std::fabs(out[2 * k] - last), stepmax) << k;
        last = out[2 * k];
    }
    EXPECT_EQ(out[out.size() - 2], 0.0f);
    EXPECT_GT(out[0], 19000.0f);
    EXPECT_FALSE(VOXLER_EngineEffectPlaying(e, id));
}

TEST_F(SoundEffects, ASongsInstrumentPlaysAtItsNote)
{
    TUNORA_SONG *song = Load(Tune(0));
    ASSERT_NE(song, nullptr);
    // C-4: the sample's own rate, 8363 Hz; C-5 an octave up.
    VOXLER_EFFECT *c4 = Keep(TUNORA_CreateEffectFromSong(song, 1, 49));
    VOXLER_EFFECT *c5 = Keep(TUNORA_CreateEffectFromSong(song, 1, 61));
    ASSERT_TRUE(c4 && c5);
    EXPECT_EQ(TUNORA_CreateEffectFromSong(song, 2, 49), nullptr);
    EXPECT_EQ(TUNORA_CreateEffectFromSong(song, 1, 97), nullptr);
    EXPECT_EQ(TUNORA_CreateEffectFromSong(nullptr, 1, 49), nullptr);
    // Once through the 4096 frames of its sample: 4096 x 44100 / 8363
    // output frames, half that an octave up.
    for (const auto &[sound, frames] : {std::pair{c4, 4096.0 * kRate / 8363},
                                        std::pair{c5, 4096.0 * kRate / 16726}}) {
        VOXLER_ENGINE *e = Quiet();
        const VOXLER_EFFECTPLAY how{255, 0, 1.0, 0, false};
        const int32_t id = VOXLER_EnginePlayEffect(e, sound, &how);
        const std::vector<float> out = Render(e, 30000);
        int64_t last = -1;
        for (size_t k = 0; k < out.size() / 2; k++)
            if (out[2 * k] != 0.0f) last = int64_t(k);
        EXPECT_NEAR(double(last), frames, 2.0);
        EXPECT_FALSE(VOXLER_EngineEffectPlaying(e, id));
    }
}

// On the device a sound plays from the next period of an attached engine
// with no song, while other threads start sounds on it all the time.
TEST_F(SoundEffects, OnTheDeviceAnyThreadStartsSounds)
{
    VOXLER_EFFECT *held = Keep(Held(3000, 400));
    ASSERT_NE(held, nullptr);
    VOXLER_ENGINE *e = Engine();
    ASSERT_TRUE(VOXLER_EnginePlay(e, true));
    EXPECT_EQ(Pull(512), std::vector<int16_t>(1024, 0));
    const VOXLER_EFFECTPLAY how{255, 0, 1.0, 0, false};
    const int32_t id = VOXLER_EnginePlayEffect(e, held, &how);
    const std::vector<int16_t> first = Pull(512);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[2 * 300], 3000);  // ramped in, left only
    EXPECT_EQ(first[2 * 300 + 1], 0);
    Pull(512);
    EXPECT_FALSE(VOXLER_EngineEffectPlaying(e, id));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::atomic<int32_t> started{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            const VOXLER_EFFECTPLAY quiet{8, 128, 1.0, 0, false};
            while (!done.load()) {
                if (VOXLER_EnginePlayEffect(e, held, &quiet) > 0) started.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    // The device takes periods while they start sounds, until a few
    // hundred have been asked for (10 s at most on a slow machine).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 400 && std::chrono::steady_clock::now() < until) Pull(256);
    done = true;
    for (std::thread &t : threads) t.join();
    EXPECT_GT(started.load(), 32);
    // The queue may still be full of the threads' requests: the next periods drain it.
    Pull(256);
    ASSERT_TRUE(VOXLER_EngineStopEffect(e, 0));
    for (int i = 0; i < 4; i++) Pull(512);
    // Every voice let go of the sound: it may be freed (TearDown checks).
    EXPECT_EQ(Pull(256), std::vector<int16_t>(512, 0));
}

}  // namespace

namespace {

// Three patterns of 16 rows, a note on a channel every few rows, a third
// channel for the jump written in; orders 0, 1, 2. Speed 6 at 125 BPM: a
// tick is 882 frames at 44.1 kHz, a row 5292.
xmw::Module Transitions()
{
    xmw::Module m = mirelo_test::OnePatternModule({}, 16, 3);
    m.add_pattern(16);
    m.add_pattern(16);
    m.orders = {0, 1, 2};
    for (int p = 0; p < 3; p++)
        for (int r = 0; r < 16; r += 3)
            mirelo_test::PutCells(
                m, p, {{r, r % 2, Cell{.note = xmw::note(3 + p, r % 12), .instrument = 1, .volume = 0x30}}});
    return m;
}

using Walk = std::vector<TUNORA_ROWEVENT>;
bool Collect(const TUNORA_ROWEVENT *row, void *user)
{
    static_cast<Walk *>(user)->push_back(*row);
    return true;
}

struct JumpCase {
    int32_t when;
    int pattern, at;  // where the jump lands: after this row of this pattern
    int32_t mode;
};

class Jumps : public DeviceMix {
protected:
    // frames of song on an engine of its own, from the top, in its mode;
    // with a jump queued after the first `before` frames (whole blocks).
    std::vector<int16_t> RenderJumping(TUNORA_SONG *song, int32_t mode, int32_t before,
                                       int32_t frames, const JumpCase *jump, Walk *rows)
    {
        VOXLER_ENGINE *e = Engine();
        EXPECT_TRUE(TUNORA_SetMode(song, mode));
        EXPECT_TRUE(TUNORA_SetRepeat(song, 0));
        EXPECT_TRUE(TUNORA_EngineWatchRows(e, true));
        EXPECT_TRUE(TUNORA_EngineStartRender(e, song, 0));
        std::vector<int16_t> out(size_t(frames) * 2);
        EXPECT_EQ(TUNORA_EngineRender(e, out.data(), before), before);
        if (jump) {
            EXPECT_TRUE(TUNORA_EngineQueueJump(e, 1, 4, jump->when));
            TUNORA_JUMP queued{};
            EXPECT_TRUE(TUNORA_EngineGetJump(e, &queued));
            EXPECT_TRUE(queued.queued);
            EXPECT_EQ(queued.order, 1);
            EXPECT_EQ(queued.row, 4);
        }
        const int32_t n = TUNORA_EngineRender(e, out.data() + 2 * before, frames - before);
        out.resize(size_t(before + n) * 2);
        if (jump) {
            TUNORA_JUMP done{};
            EXPECT_TRUE(TUNORA_EngineGetJump(e, &done));
            EXPECT_FALSE(done.queued);
        }
        TUNORA_ROWEVENT got[64];
        for (int32_t k; (k = TUNORA_EnginePollRows(e, got, 64)) > 0;)
            rows->insert(rows->end(), got, got + k);
        return out;
    }
};

// A jump queued while the song renders gives the samples of the song with
// that jump written into the row where it lands (both modes), and the rows
// reported are those the written song's walk reports.
TEST_F(Jumps, AQueuedJumpPlaysAsTheJumpWrittenWhereItLands)
{
    // Queued after ten blocks (8840 frames): the next tick the filler runs is
    // tick 11 at frame 9702, the last of row 1.
    const int32_t before = 10 * 884, frames = kRate * 12;
    for (const JumpCase &c : {JumpCase{TUNORA_JUMP_ROW, 0, 1, TUNORA_MODE_DESIGNED},
                              JumpCase{TUNORA_JUMP_PATTERN, 0, 15, TUNORA_MODE_DESIGNED},
                              JumpCase{TUNORA_JUMP_LAP, 2, 15, TUNORA_MODE_DESIGNED},
                              JumpCase{TUNORA_JUMP_ROW, 0, 1, TUNORA_MODE_TRACKER},
                              JumpCase{TUNORA_JUMP_PATTERN, 0, 15, TUNORA_MODE_TRACKER}}) {
        SCOPED_TRACE(testing::Message() << "when " << c.when << ", mode " << c.mode);
        xmw::Module written = Transitions();
        written.channels = 4;
        for (xmw::Pattern &p : written.patterns) {
            std::vector<Cell> wide(size_t(p.rows) * 4);
            for (int r = 0; r < p.rows; r++)
                for (int ch = 0; ch < 3; ch++) wide[size_t(r * 4 + ch)] = p.at(r, ch);
            p.cells = wide;
            p.channels = 4;
        }
        written.patterns[size_t(c.pattern)].at(c.at, 2) = Cell{.effect = xmw::FX_JUMP, .param = 1};
        written.patterns[size_t(c.pattern)].at(c.at, 3) = Cell{.effect = xmw::FX_BREAK, .param = 4};
        xmw::Module plain = written;
        for (xmw::Pattern &p : plain.patterns) p.at(c.at, 2) = p.at(c.at, 3) = Cell{};
        TUNORA_SONG *song = Load(plain);
        TUNORA_SONG *reference = Load(written);
        ASSERT_TRUE(song && reference);
        Walk jumped, expected;
        const std::vector<int16_t> heard = RenderJumping(song, c.mode, before, frames, &c, &jumped);
        const std::vector<int16_t> wanted = RenderJumping(reference, c.mode, before, frames, nullptr, &expected);
        ASSERT_EQ(heard.size(), wanted.size());
        EXPECT_TRUE(heard == wanted);
        // The rows as played, and as the written song's walk has them.
        Walk walk;
        ASSERT_TRUE(TUNORA_SetMode(reference, c.mode));
        ASSERT_TRUE(TUNORA_WalkRows(reference, kRate, Collect, &walk));
        ASSERT_EQ(jumped.size(), expected.size());
        ASSERT_LE(jumped.size(), walk.size());
        ASSERT_GT(jumped.size(), 20u);
        for (size_t i = 0; i < jumped.size(); i++) {
            EXPECT_EQ(jumped[i].order, walk[i].order) << "row " << i;
            EXPECT_EQ(jumped[i].row, walk[i].row) << "row " << i;
            EXPECT_EQ(jumped[i].frame, walk[i].frame) << "row " << i;
            EXPECT_EQ(jumped[i].tempo, walk[i].tempo) << "row " << i;
            EXPECT_EQ(jumped[i].lap, walk[i].lap) << "row " << i;
        }
        // The landing: the row after the jump's is row 4 of order 1 (a jump
        // back at the lap's end comes back to a row played: the lap, and
        // with it the song, ends there).
        if (c.when == TUNORA_JUMP_LAP) {
            EXPECT_EQ(walk.back().order, 2);
            EXPECT_EQ(walk.back().row, 15);
            continue;
        }
        const auto landed = std::find_if(walk.begin(), walk.end(), [&](const TUNORA_ROWEVENT &r) {
            return r.order == (c.pattern == 2 ? 2 : 0) && r.row == c.at;
        });
        ASSERT_NE(landed, walk.end());
        ASSERT_NE(landed + 1, walk.end());
        EXPECT_EQ((landed + 1)->order, 1);
        EXPECT_EQ((landed + 1)->row, 4);
    }
}

TEST_F(Jumps, ACancelledJumpLeavesTheSongAsItWas)
{
    TUNORA_SONG *song = Load(Transitions());
    ASSERT_NE(song, nullptr);
    VOXLER_ENGINE *e = Engine();
    ASSERT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    std::vector<int16_t> a(size_t(kRate) * 2 * 4), b(a.size());
    ASSERT_EQ(TUNORA_EngineRender(e, a.data(), 884), 884);
    ASSERT_TRUE(TUNORA_EngineQueueJump(e, 2, 0, TUNORA_JUMP_PATTERN));
    ASSERT_TRUE(TUNORA_EngineCancelJump(e));
    TUNORA_JUMP jump{};
    ASSERT_TRUE(TUNORA_EngineGetJump(e, &jump));
    EXPECT_FALSE(jump.queued);
    ASSERT_EQ(TUNORA_EngineRender(e, a.data() + 2 * 884, kRate * 4 - 884), kRate * 4 - 884);
    ASSERT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    ASSERT_EQ(TUNORA_EngineRender(e, b.data(), kRate * 4), kRate * 4);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(TUNORA_EngineQueueJump(e, 1, 0, 7));
    EXPECT_FALSE(TUNORA_EngineQueueJump(e, 256, 0, TUNORA_JUMP_ROW));
    EXPECT_FALSE(TUNORA_EngineQueueJump(nullptr, 1, 0, TUNORA_JUMP_ROW));
}

// On the device the rows come once they are heard, each with its frame,
// in order, as the row walk has them.
TEST_F(Jumps, OnTheDeviceRowsArriveAsTheyAreHeard)
{
    TUNORA_SONG *song = Load(Transitions());
    ASSERT_NE(song, nullptr);
    VOXLER_ENGINE *d = VOXLER_GetDefaultEngine();
    ASSERT_TRUE(TUNORA_EngineWatchRows(d, true));
    ASSERT_TRUE(TUNORA_PlaySong(song));
    TUNORA_ROWEVENT got[256];
    // Nothing heard yet: the row at frame 0 only.
    int32_t n = TUNORA_EnginePollRows(d, got, 256);
    EXPECT_LE(n, 1);
    Walk rows(got, got + n);
    ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, uint64_t(kRate) * 4, false), 0);
    TUNORA_POSITION where{};
    for (int i = 0; i < 2000 && (!TUNORA_GetPosition(song, &where) || where.frames < uint64_t(kRate)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(where.frames, uint64_t(kRate));
    while ((n = TUNORA_EnginePollRows(d, got, 256)) > 0) rows.insert(rows.end(), got, got + n);
    Walk walk;
    ASSERT_TRUE(TUNORA_WalkRows(song, kRate, Collect, &walk));
    ASSERT_GE(rows.size(), 8u);  // a second: 8 rows of 5292 frames and more
    ASSERT_LE(rows.size(), walk.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].frame, walk[i].frame) << i;
        EXPECT_EQ(rows[i].row, walk[i].row) << i;
        EXPECT_LE(rows[i].frame, where.frames + 20000) << i;
    }
    TUNORA_StopSong(song);
    ASSERT_TRUE(TUNORA_EngineWatchRows(d, false));
}

}  // namespace

namespace {

// A crossfade between two engines on the device: the sum follows both
// curves, and ends on the second alone.
TEST_F(DeviceMix, ACrossfadeEndsOnTheSecondEngineAlone)
{
    TUNORA_SONG *a = Load(Tune(0));
    TUNORA_SONG *b = Load(Tune(5));
    ASSERT_TRUE(a && b);
    VOXLER_ENGINE *first = Engine(), *second = Engine();
    ASSERT_TRUE(TUNORA_EnginePlaySong(first, a, 0));
    ASSERT_TRUE(TUNORA_EnginePlaySong(second, b, 0));
    ASSERT_TRUE(VOXLER_EngineCrossfade(first, second, 200));
    const std::vector<int16_t> heard = Pull(kRate / 2);
    const std::vector<float> la = LoneRender(a, kRate / 2), lb = LoneRender(b, kRate / 2);
    // The first frame: the first at full level, the second silent.
    EXPECT_EQ(heard[0], Clip(la[0] + lb[0] * float(std::pow(10.0, -5.0))));
    // Half way, each 50 dB down; from 200 ms on the second alone (the first
    // 100 dB down is below half a unit).
    for (size_t i = size_t(kRate) / 5 * 2 + 2; i < heard.size(); i++)
        ASSERT_NEAR(heard[i], Clip(lb[i]), 1) << i;
    VOXLER_FADE fade{};
    ASSERT_TRUE(VOXLER_EngineGetFade(first, &fade));
    EXPECT_FALSE(fade.moving);
    EXPECT_EQ(fade.millibel, -10000);
    ASSERT_TRUE(VOXLER_EngineGetFade(second, &fade));
    EXPECT_EQ(fade.millibel, 0);
    EXPECT_FALSE(VOXLER_EngineCrossfade(first, first, 100));
}

}  // namespace

namespace {

// A mute on the device renders again what was rendered ahead, from two
// blocks past what the device took: from there the output is the song's
// render with the mute set at that block, bit for bit, and before it the
// song as it was.
TEST_F(DeviceMix, AMuteIsHeardTwoBlocksAfterWhatTheDeviceTook)
{
    TUNORA_SONG *song = Load(Tune(0));
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const int32_t taken = 3 * 884 + 100;  // inside block 3
    const std::vector<int16_t> before = Pull(taken);
    ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, uint64_t(taken) * 4, false), 0);
    ASSERT_TRUE(TUNORA_SetChannelMute(song, 0, true));
    // Two seconds in all: the manual device stays where the test set it, so
    // nothing past the buffer's lap is rendered.
    const std::vector<int16_t> after = Pull(kRate * 2 - taken);
    TUNORA_StopSong(song);
    ASSERT_TRUE(TUNORA_SetChannelMute(song, 0, false));
    // The reference: a render muted from block 5 (frame 4420) on.
    VOXLER_ENGINE *e = Engine();
    ASSERT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    std::vector<int16_t> reference(size_t(kRate) * 2 * 2);
    ASSERT_EQ(TUNORA_EngineRender(e, reference.data(), 5 * 884), 5 * 884);
    ASSERT_TRUE(TUNORA_EngineSetChannelMute(e, 0, true));
    ASSERT_EQ(TUNORA_EngineRender(e, reference.data() + 2 * 5 * 884, kRate * 2 - 5 * 884),
              kRate * 2 - 5 * 884);
    std::vector<int16_t> heard = before;
    heard.insert(heard.end(), after.begin(), after.end());
    size_t differ = 0;
    size_t firstdiff = heard.size();
    for (size_t i = 0; i < heard.size(); i++) {
        differ += heard[i] != reference[i];
        if (heard[i] != reference[i] && firstdiff == heard.size()) firstdiff = i;
    }
    EXPECT_EQ(differ, 0u) << "first at value " << firstdiff;
    // The mute is heard: the reference differs from the song unmuted after frame 4420.
    ASSERT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    std::vector<int16_t> unmuted(reference.size());
    ASSERT_EQ(TUNORA_EngineRender(e, unmuted.data(), kRate * 2), kRate * 2);
    EXPECT_TRUE(std::equal(unmuted.begin(), unmuted.begin() + 2 * 5 * 884, reference.begin()));
    EXPECT_FALSE(std::equal(unmuted.begin() + 2 * 5 * 884, unmuted.end(), reference.begin() + 2 * 5 * 884));
}

// Separation the same way, on an engine of the program's own.
TEST_F(DeviceMix, ASeparationChangeIsHeardTwoBlocksAfterWhatTheDeviceTook)
{
    TUNORA_SONG *song = Load(Tune(0));
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const std::vector<int16_t> before = Pull(884);
    ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, 884 * 4, false), 0);
    VOXLER_SetStereoSeparation(0);
    const std::vector<int16_t> after = Pull(kRate - 884);
    TUNORA_StopSong(song);
    VOXLER_SetStereoSeparation(100);
    VOXLER_ENGINE *e = Engine();
    ASSERT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    std::vector<int16_t> reference(size_t(kRate) * 2);
    ASSERT_EQ(TUNORA_EngineRender(e, reference.data(), 3 * 884), 3 * 884);
    ASSERT_TRUE(VOXLER_EngineSetStereoSeparation(e, 0));
    ASSERT_EQ(TUNORA_EngineRender(e, reference.data() + 2 * 3 * 884, kRate - 3 * 884), kRate - 3 * 884);
    std::vector<int16_t> heard = before;
    heard.insert(heard.end(), after.begin(), after.end());
    EXPECT_TRUE(heard == reference);
    // Mono from there: both sides the same.
    for (size_t i = 2 * 3 * 884; i < heard.size(); i += 2) ASSERT_EQ(heard[i], heard[i + 1]) << i;
}

}  // namespace

namespace {

// Once a queued jump has been carried out (here in the audio rendered
// ahead) a walk from the top no longer knows where the playback is: a
// mute then waits for the blocks still to be rendered, and what was
// rendered ahead plays on as it was.
TEST_F(DeviceMix, AfterAJumpAMuteWaitsForTheNextBlocks)
{
    TUNORA_SONG *song = Load(Transitions());
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    VOXLER_ENGINE *d = VOXLER_GetDefaultEngine();
    ASSERT_TRUE(TUNORA_EngineQueueJump(d, 2, 0, TUNORA_JUMP_ROW));
    // The device takes a block: the refill thread renders one more, two
    // seconds ahead, and carries the jump out there.
    const std::vector<int16_t> first = Pull(884);
    ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, 884 * 4, false), 0);
    TUNORA_JUMP jump{};
    for (int i = 0; i < 2000 && TUNORA_EngineGetJump(d, &jump) && jump.queued; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(jump.queued);
    ASSERT_TRUE(TUNORA_SetChannelMute(song, 0, true));
    const std::vector<int16_t> rest = Pull(kRate - 884);
    TUNORA_StopSong(song);
    ASSERT_TRUE(TUNORA_SetChannelMute(song, 0, false));
    const std::vector<float> lone = LoneRender(song, kRate);
    std::vector<int16_t> heard = first;
    heard.insert(heard.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < heard.size(); i++) ASSERT_EQ(heard[i], Clip(lone[i])) << i;
}

}  // namespace
