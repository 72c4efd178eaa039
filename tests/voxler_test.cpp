// Engine settings, the voice pool, the block filler's tick split and the
// refill thread's catch-up, driven through a manual device whose play
// position the test sets.
#include "engine_fixture.h"
#include "hand_song.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "player_trace.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using mirelo_test::HandLog;

struct Settings {
    int32_t rate, block, buffer, ramp;
};

void ExpectSettings(const Settings &s)
{
    EXPECT_EQ(VOXLER_MixRate, s.rate);
    EXPECT_EQ(VOXLER_OOMixRate, float(1.0 / s.rate));
    EXPECT_EQ(VOXLER_BlockSize, s.block);
    EXPECT_EQ(VOXLER_BufferSize, s.buffer);
    EXPECT_EQ(VOXLER_BufferSize / VOXLER_BlockSize, 100);
    EXPECT_EQ(mix_volumerampsteps, s.ramp);
    EXPECT_EQ(mix_1overvolumerampsteps, float(1.0 / s.ramp));
    EXPECT_EQ(VOXLER_BufferSizeMs, 1000);
}

const Settings kTable[] = {
    {11025, 220, 22000, 32}, {22050, 444, 44400, 64}, {44100, 884, 88400, 128},
    {48000, 960, 96000, 139}, {345, 8, 800, 1},       {768000, 15360, 1536000, 2229},
};

TEST(Init, SettingsFollowTheRate)
{
    mirelo_test::InstallMemoryCallbacks();
    for (const Settings &s : kTable) {
        SCOPED_TRACE(s.rate);
        ASSERT_TRUE(VOXLER_InitOffline(s.rate));
        ExpectSettings(s);
        EXPECT_EQ(VOXLER_WaveOutHandle, nullptr);
    }
}

TEST(Init, WithADeviceGivesTheSameTable)
{
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_Init(44100)) GTEST_SKIP() << "no audio device opens here (SDL_AUDIODRIVER=dummy?)";
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(kTable[i].rate);
        ASSERT_TRUE(VOXLER_Init(kTable[i].rate));
        ExpectSettings(kTable[i]);
        EXPECT_NE(VOXLER_WaveOutHandle, nullptr);
    }
    VOXLER_Close();
    EXPECT_EQ(VOXLER_WaveOutHandle, nullptr);
}

TEST(Init, RefusesAndChangesNothing)
{
    mirelo_test::InstallMemoryCallbacks();
    ASSERT_TRUE(VOXLER_InitOffline(22050));
    const int32_t refused[] = {0, -1, -44100, 1, 344, 768001, INT32_MAX, INT32_MIN};
    for (int32_t rate : refused) {
        EXPECT_FALSE(VOXLER_InitOffline(rate)) << rate;
        EXPECT_FALSE(VOXLER_Init(rate)) << rate;
        ExpectSettings(kTable[1]);
    }
    // An incomplete table clears all five callbacks: the device is refused
    // before it opens; offline, memory loads need none.
    VOXLER_File_SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(VOXLER_Init(44100));
    ExpectSettings(kTable[1]);
    EXPECT_EQ(VOXLER_WaveOutHandle, nullptr);
}

// A program that loads only from memory installs no callbacks: offline it
// renders, and a load through the callbacks says why it cannot.
TEST(Init, OfflineNeedsNoCallbacksForMemoryLoads)
{
    VOXLER_File_SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(VOXLER_InitOffline(44100));
    const std::vector<uint8_t> bytes = xmw::write(mirelo_test::OnePatternModule(
        {{0, 0, xmw::Cell{49, 1, 0, 0, 0}}}, 16, 2));
    TUNORA_SONG *song = TUNORA_LoadSongMemory(bytes.data(), bytes.size(), nullptr, nullptr);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> pcm(2 * 4410);
    ASSERT_EQ(TUNORA_Render(pcm.data(), 4410), 4410);
    EXPECT_TRUE(std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return v != 0; }));
    EXPECT_TRUE(TUNORA_FreeSong(song));
    TUNORA_LOADRESULT result{};
    EXPECT_EQ(TUNORA_LoadSongEx("tune.xm", nullptr, &result), nullptr);
    EXPECT_EQ(result.code, TUNORA_ERROR_OPEN);
    EXPECT_STREQ(result.message, "no file callbacks are installed");
}

TEST(Init, ResetsEveryVoice)
{
    mirelo_test::InstallMemoryCallbacks();
    memset(VOXLER_Channel, 0x5A, sizeof(VOXLER_Channel));
    ASSERT_TRUE(VOXLER_InitOffline(44100));
    for (int i = 0; i < VOXLER_CHANNELS; i++) {
        VOXLER_CHANNEL expected{};
        expected.index = i;
        expected.stepint = 1;
        EXPECT_EQ(memcmp(&VOXLER_Channel[i], &expected, sizeof expected), 0) << "voice " << i;
    }
    const VOXLER_CHANNEL &v = VOXLER_Channel[37];
    EXPECT_EQ(v.index, 37);
    EXPECT_EQ(v.stepint, 1u);
    EXPECT_EQ(v.stepfrac, 0u);
    EXPECT_EQ(v.direction, 0);
    EXPECT_EQ(v.sample, nullptr);
}

// The filler on this thread, through an offline start (buffers, no device).
class Filler : public mirelo_test::OfflineEngineTest {
protected:
    void TearDown() override
    {
        if (song) TUNORA_FreeSong(song);
        OfflineEngineTest::TearDown();
    }
    TUNORA_SONG *song = nullptr;
};

TEST_F(Filler, SplitsBlocksAtTicks)
{
    mirelo_test::HandLogReset();
    song = mirelo_test::MakeHandSong(80);  // 1378 frames per tick
    ASSERT_TRUE(TUNORA_StartRender(song));
    EXPECT_EQ(TUNORA_Playback()->samplespertick, 1378);

    VOXLER_Software_Fill();
    ASSERT_EQ(HandLog.calls.load(), 1);  // the first tick, at frame 0 of block 0
    EXPECT_EQ(HandLog.elapsed[0], 0);
    EXPECT_EQ(HandLog.block[0], 0);
    EXPECT_EQ(TUNORA_Playback()->samplesleft, 494);
    EXPECT_EQ(TUNORA_Playback()->elapsedms, 20);  // 884 frames: 20.04 ms truncated
    EXPECT_EQ(VOXLER_Software_FillBlock.load(), 1);

    VOXLER_Software_Fill();
    ASSERT_EQ(HandLog.calls.load(), 2);
    EXPECT_EQ(HandLog.block[1], 1);
    EXPECT_EQ(HandLog.elapsed[1], 20 + 11);  // after the 494-frame piece (11.2 ms)
    EXPECT_EQ(TUNORA_Playback()->samplesleft, 988);
    EXPECT_EQ(TUNORA_Playback()->elapsedms, 20 + 11 + 8);  // then 390 frames, 8.8 ms
    EXPECT_EQ(VOXLER_Software_FillBlock.load(), 2);
}

TEST_F(Filler, TickAtTheBlockEndWaitsForTheNextFill)
{
    mirelo_test::HandLogReset(884);  // every tick exactly one block long
    song = mirelo_test::MakeHandSong(80);
    ASSERT_TRUE(TUNORA_StartRender(song));
    VOXLER_Software_Fill();
    EXPECT_EQ(HandLog.calls.load(), 1);
    EXPECT_EQ(TUNORA_Playback()->samplesleft, 0);
    VOXLER_Software_Fill();
    ASSERT_EQ(HandLog.calls.load(), 2);
    EXPECT_EQ(HandLog.block[1], 1);
    EXPECT_EQ(HandLog.elapsed[1], 20);  // at frame 0 of the second block
    EXPECT_EQ(TUNORA_Playback()->samplesleft, 0);
}

TEST_F(Filler, RecordsTheBlockEndInTheRingAndWraps)
{
    mirelo_test::HandLogReset();
    song = mirelo_test::MakeHandSong(80);
    ASSERT_TRUE(TUNORA_StartRender(song));
    for (int k = 0; k < 100; k++) {
        VOXLER_Software_Fill();
        // Ticks start at frames 0, 1378, 2756 ...: those before the block's end.
        const int ticks = (884 * (k + 1) + 1377) / 1378;
        const TUNORA_TIMEINFO &e = TUNORA_TimeInfo[k];
        ASSERT_EQ(e.row, uint8_t(ticks)) << "block " << k;
        ASSERT_EQ(e.order, uint8_t(ticks / 10)) << "block " << k;
        ASSERT_EQ(e.ms, uint32_t(TUNORA_Playback()->elapsedms)) << "block " << k;
        ASSERT_EQ(e.tempo, 6);
        ASSERT_EQ(e.bpm, 80);
        ASSERT_EQ(e.syncmarker, ticks);
    }
    EXPECT_EQ(VOXLER_Software_FillBlock.load(), 0);
}

TEST_F(Filler, ClampsATickOfNoFrames)
{
    // A hook that leaves samplespertick at 0 would stall the block forever.
    mirelo_test::HandLogReset();
    song = mirelo_test::MakeHandSong(80);
    ASSERT_TRUE(TUNORA_StartRender(song));
    song->ontick = [](TUNORA_SONG *s) { s->samplespertick = 0; };
    VOXLER_Software_Fill();
    EXPECT_EQ(song->samplesleft, 0);
    EXPECT_EQ(VOXLER_Software_FillBlock.load(), 1);
}

// The refill thread against a manual device: the test says where it plays.
class Refill : public mirelo_test::ManualDeviceTest {
protected:
    void SetUp() override
    {
        ManualDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        song = mirelo_test::MakeHandSong(80);
        ASSERT_TRUE(TUNORA_PlaySong(song));
    }
    void TearDown() override
    {
        TUNORA_FreeSong(song);
        ManualDeviceTest::TearDown();
    }
    static void Play(int64_t bytes, bool fails = false)
    {
        ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, uint64_t(bytes), fails),
                  0);
    }
    // Waits for the thread to have caught up with the position just set.
    static void CaughtUpTo(int32_t block)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (VOXLER_Software_RealBlock.load(std::memory_order_acquire) != block &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(VOXLER_Software_RealBlock.load(std::memory_order_acquire), block);
        while (VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) {
        }
        EXPECT_EQ(VOXLER_Software_FillBlock.load(std::memory_order_acquire), block);
    }
    TUNORA_SONG *song = nullptr;
};

constexpr int64_t kBlockBytes = 884 * 4;

TEST_F(Refill, CatchesUpThreeBlocksWithWhatTheSongPlaysNext)
{
    const int ticksbefore = HandLog.calls.load();
    EXPECT_EQ(ticksbefore, 65);  // ticks at 0 .. 64 x 1378 < 88400
    Play(3 * kBlockBytes);
    CaughtUpTo(3);
    EXPECT_EQ(HandLog.calls.load(), 67);  // 91052 frames now: ticks 65 and 66 at 89570, 90948
    // The heard block is 3, rendered on the first lap: 3 ticks by its end.
    EXPECT_EQ(TUNORA_GetRow(song), 3);
    EXPECT_EQ(TUNORA_TimeInfo[2].row, 67);  // block 2 again, second lap

    // What the thread wrote is the song's next 3 blocks, as offline rendering
    // gives them.
    std::vector<int16_t> looped(VOXLER_MixBlock.data, VOXLER_MixBlock.data + 88400 * 2);
    ASSERT_TRUE(TUNORA_StopSong(song));
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> offline((88400 + 3 * 884) * 2);
    ASSERT_EQ(TUNORA_Render(offline.data(), int32_t(offline.size() / 2)),
              int32_t(offline.size() / 2));
    EXPECT_TRUE(std::equal(looped.begin(), looped.begin() + 3 * 884 * 2, offline.begin() + 88400 * 2))
        << "blocks 0..2 after the catch-up";
    EXPECT_TRUE(std::equal(looped.begin() + 3 * 884 * 2, looped.end(), offline.begin() + 3 * 884 * 2))
        << "blocks 3..99 from the first lap";
}

// The thread refills the block the device has left with the song two
// seconds on; a query meanwhile reports the block heard, never that entry.
// A poller queries without pause while the device moves on block by block
// through twenty laps of the buffer.
TEST_F(Refill, QueriesDuringARefillReportTheBlockHeard)
{
    std::atomic<int64_t> deviceblock{0};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> ahead{0};  // the most frames any answer lay past its bound
    std::atomic<int64_t> answers{0};
    std::thread poller([&] {
        while (!done.load()) {
            TUNORA_POSITION where{};
            const bool ok = TUNORA_GetPosition(song, &where);
            // Read after the answer: the device was at this block or before.
            const uint64_t bound = uint64_t(deviceblock.load() + 1) * 884;
            if (!ok) continue;
            answers++;
            if (where.frames > bound && where.frames - bound > ahead.load())
                ahead.store(where.frames - bound);
        }
    });
    for (int64_t block = 1; block <= 2000 && !HasFatalFailure(); block++) {
        deviceblock.store(block);
        Play(block * kBlockBytes);
        CaughtUpTo(int32_t(block % 100));
    }
    done.store(true);
    poller.join();
    EXPECT_EQ(ahead.load(), 0u) << "frames past the block the device plays";
    EXPECT_GT(answers.load(), 300);
}

TEST_F(Refill, AMillionBytesIsBlock82)
{
    // Frame 250000, frame 73200 of the buffer, block 82.
    Play(1000000);
    CaughtUpTo(82);
}

TEST_F(Refill, PositionsPastFourGigabytesDoNotWrap)
{
    // 12147 laps and 7 blocks: 4,295,203,952 bytes. A 32-bit count would
    // have wrapped to block 66.
    Play(int64_t(88400) * 4 * 12147 + 7 * kBlockBytes);
    CaughtUpTo(7);
}

TEST_F(Refill, AFailingQueryReportsTheLastGoodPosition)
{
    Play(3 * kBlockBytes);
    CaughtUpTo(3);
    Play(10 * kBlockBytes, true);
    uint64_t bytes = 0;
    EXPECT_NE(VOXLER_WaveOut_GetPosition(VOXLER_WaveOutHandle, &bytes), 0);
    EXPECT_EQ(bytes, uint64_t(3 * kBlockBytes));
    Play(10 * kBlockBytes);
    EXPECT_EQ(VOXLER_WaveOut_GetPosition(VOXLER_WaveOutHandle, &bytes), 0);
    EXPECT_EQ(bytes, uint64_t(10 * kBlockBytes));
    CaughtUpTo(10);
}

TEST_F(Refill, StopEndsTheThreadAndReleasesTheBuffers)
{
    Play(5 * kBlockBytes);
    CaughtUpTo(5);
    ASSERT_TRUE(TUNORA_StopSong(song));
    EXPECT_EQ(VOXLER_Software_hThread, nullptr);
    EXPECT_EQ(VOXLER_Software_ThreadFinished.load(), 1);
    EXPECT_EQ(VOXLER_Software_Exit.load(), 1);
    EXPECT_EQ(VOXLER_Software_UpdateMutex.load(), 0);
    EXPECT_EQ(VOXLER_MixBufferMem, nullptr);
    EXPECT_EQ(VOXLER_MixBuffer, nullptr);
    EXPECT_EQ(VOXLER_MixBlock.data, nullptr);
    EXPECT_EQ(VOXLER_MixBlock.wavehdr.lpData, nullptr);
    EXPECT_EQ(VOXLER_MixBlock.wavehdr.dwFlags & VOXLER_WHDR_PREPARED, 0u);
    EXPECT_NE(VOXLER_MixBlock.wavehdr.dwFlags & VOXLER_WHDR_DONE, 0u);  // given back
    EXPECT_EQ(TUNORA_TimeInfo, nullptr);
    EXPECT_EQ(TUNORA_PlayingSong, nullptr);
    // Both counters stay where the stop found them.
    EXPECT_EQ(VOXLER_Software_FillBlock.load(), 5);
    EXPECT_EQ(VOXLER_Software_RealBlock.load(), 5);
}


// --- listening settings: gain, separation, the float render, levels -------

// Four channels panned apart, each a looping saw, so both sides differ.
xmw::Module Panned()
{
    xmw::Module m = mirelo_test::OnePatternModule({}, 16, 4);
    for (int c = 0; c < 4; c++)
        mirelo_test::PutCells(m, 0, {{0, c, xmw::Cell{.note = uint8_t(40 + 5 * c), .instrument = 1,
                                                      .effect = xmw::FX_PAN, .param = uint8_t(c * 80)}}});
    return m;
}

class Listening : public mirelo_test::OfflineEngineTest {
protected:
    void SetUp() override
    {
        OfflineEngineTest::SetUp();
        bytes = xmw::write(Panned());
    }
    void TearDown() override
    {
        VOXLER_SetGain(0);
        VOXLER_SetStereoSeparation(100);
        for (TUNORA_SONG *s : songs) TUNORA_FreeSong(s);
        OfflineEngineTest::TearDown();
    }
    // frames of a fresh song through render (TUNORA_Render or TUNORA_RenderFloat).
    template <typename T>
    std::vector<T> Fresh(int32_t frames, int32_t (*render)(T *, int32_t))
    {
        TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
        songs.push_back(song);
        EXPECT_TRUE(TUNORA_StartRender(song));
        std::vector<T> out(size_t(frames) * 2);
        EXPECT_EQ(render(out.data(), frames), frames);
        return out;
    }
    std::vector<float> Floats(int32_t frames) { return Fresh(frames, TUNORA_RenderFloat); }
    std::vector<int16_t> Pcm(int32_t frames) { return Fresh(frames, TUNORA_Render); }
    std::vector<uint8_t> bytes;
    std::vector<TUNORA_SONG *> songs;
};

std::vector<int16_t> Clip(const std::vector<float> &floats)
{
    std::vector<float> scaled(floats);
    for (float &v : scaled) v *= 32768.0f;
    std::vector<int16_t> pcm(floats.size());
    VOXLER_MixerClipCopy_Float32(pcm.data(), scaled.data(), int32_t(floats.size() / 2));
    return pcm;
}

// The 16-bit render is the clip copy of the float render, in any pieces.
TEST_F(Listening, TheSixteenBitRenderIsTheFloatRenderClipped)
{
    const std::vector<int16_t> pcm = Pcm(20000);
    EXPECT_TRUE(Clip(Floats(20000)) == pcm);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    songs.push_back(song);
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> mixed;
    const int32_t pieces[] = {1, 7, 884, 1000, 3, 2048, 883};
    for (int32_t done = 0, k = 0; done < 20000; done += pieces[k % 7], k++) {
        const int32_t n = std::min(pieces[k % 7], 20000 - done);
        std::vector<float> f(size_t(n) * 2);
        std::vector<int16_t> p(size_t(n) * 2);
        if (k % 2) {
            ASSERT_EQ(TUNORA_RenderFloat(f.data(), n), n);
            p = Clip(f);
        } else {
            ASSERT_EQ(TUNORA_Render(p.data(), n), n);
        }
        mixed.insert(mixed.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(mixed == pcm);
}

// The defaults leave the mix alone bit for bit, also after other settings;
// a gain multiplies every value by 10^(mB / 2000), held to its range.
TEST_F(Listening, GainMultipliesAndItsDefaultChangesNothing)
{
    const std::vector<float> plain = Floats(8000);
    VOXLER_SetGain(-600);
    VOXLER_SetGain(0);
    EXPECT_TRUE(Floats(8000) == plain);
    const struct {
        int32_t asked, used;
    } cases[] = {{-600, -600}, {1200, 1200}, {99999, 2400}, {-99999, -10000}};
    for (const auto &c : cases) {
        VOXLER_SetGain(c.asked);
        const std::vector<float> got = Floats(8000);
        const float factor = float(std::pow(10.0, double(c.used) / 2000.0));
        size_t same = 0;
        for (size_t i = 0; i < got.size(); i++) same += got[i] == (plain[i] * 32768.0f) * factor / 32768.0f;
        EXPECT_EQ(same, got.size()) << c.asked << " mB";
    }
}

// 100 % as designed; 0 % both sides their mean; 200 % twice the difference;
// the range held to 0..200.
TEST_F(Listening, SeparationWidensAndNarrowsAroundTheMean)
{
    const std::vector<float> plain = Floats(8000);
    VOXLER_SetStereoSeparation(40);
    VOXLER_SetStereoSeparation(100);
    EXPECT_TRUE(Floats(8000) == plain);
    const struct {
        int32_t asked, used;
    } cases[] = {{0, 0}, {-5, 0}, {150, 150}, {200, 200}, {500, 200}};
    for (const auto &c : cases) {
        VOXLER_SetStereoSeparation(c.asked);
        const std::vector<float> got = Floats(8000);
        size_t same = 0;
        for (size_t i = 0; i < got.size(); i += 2) {
            const float l = plain[i] * 32768.0f, r = plain[i + 1] * 32768.0f;
            const float mid = (l + r) * 0.5f, side = (l - r) * 0.5f * (float(c.used) / 100.0f);
            same += got[i] == (mid + side) / 32768.0f && got[i + 1] == (mid - side) / 32768.0f;
        }
        EXPECT_EQ(same, got.size() / 2) << c.asked << " %";
    }
    VOXLER_SetStereoSeparation(0);
    const std::vector<float> mono = Floats(4000);
    for (size_t i = 0; i < mono.size(); i += 2) ASSERT_EQ(mono[i], mono[i + 1]);
}

// Levels of the block last pulled: the stereo peak of its mix, and per
// channel a level from its voice; nothing for a channel without a note. A
// render measures the blocks filled after its first TUNORA_GetLevels: the
// block before it reports zeros, though it sounds.
TEST_F(Listening, LevelsFollowTheVoicesAndTheMix)
{
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    songs.push_back(song);
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<float> f(2 * 884);
    ASSERT_EQ(TUNORA_RenderFloat(f.data(), 884), 884);
    ASSERT_NE(*std::max_element(f.begin(), f.end()), 0.0f);
    TUNORA_LEVELS levels{};
    ASSERT_TRUE(TUNORA_GetLevels(song, &levels));
    EXPECT_EQ(levels.peakleft + levels.peakright, 0);
    for (int c = 0; c < 32; c++) EXPECT_EQ(levels.channel[c], 0) << c;
    ASSERT_EQ(TUNORA_RenderFloat(f.data(), 884), 884);
    ASSERT_TRUE(TUNORA_GetLevels(song, &levels));
    float left = 0, right = 0;
    for (size_t i = 0; i < f.size(); i += 2) {
        left = std::max(left, std::fabs(f[i] * 32768.0f));
        right = std::max(right, std::fabs(f[i + 1] * 32768.0f));
    }
    EXPECT_EQ(levels.peakleft, int32_t(left));
    EXPECT_EQ(levels.peakright, int32_t(right));
    for (int c = 0; c < 4; c++) EXPECT_GT(levels.channel[c], 0) << c;
    for (int c = 4; c < 32; c++) EXPECT_EQ(levels.channel[c], 0) << c;
    // Channel 0 muted: silent once its ramp is done, the others go on.
    ASSERT_TRUE(TUNORA_SetChannelMute(song, 0, true));
    ASSERT_EQ(TUNORA_RenderFloat(f.data(), 884), 884);
    ASSERT_EQ(TUNORA_RenderFloat(f.data(), 884), 884);
    ASSERT_TRUE(TUNORA_GetLevels(song, &levels));
    EXPECT_EQ(levels.channel[0], 0);
    EXPECT_GT(levels.channel[1], 0);
    TUNORA_SONG *other = mirelo_test::LoadFromBytes(bytes);
    songs.push_back(other);
    EXPECT_FALSE(TUNORA_GetLevels(other, &levels));
    EXPECT_EQ(levels.peakleft + levels.peakright + levels.channel[1], 0);
}

// The peaks of a mix against the rule value by value, peak = max(peak, |x|):
// every count from 0 to 41 frames (the two-frame steps and the one-frame
// tail), NaNs (passed over), infinities, -0.0 and the largest floats,
// wherever they stand.
TEST(Peaks, FollowTheRuleValueByValue)
{
    const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, -0.0f, 3.4e38f, -3.4e38f,
                              1e-45f, -1e-45f, 32767.5f, -32768.0f};
    uint32_t seed = 99;
    for (int32_t frames = 0; frames <= 41; frames++) {
        for (int round = 0; round < 20; round++) {
            std::vector<float> mix(2 * size_t(frames));
            for (float &v : mix) {
                seed = seed * 1664525u + 1013904223u;
                v = seed % 7 == 0 ? specials[(seed >> 8) % std::size(specials)]
                                  : float(int32_t(seed >> 4) % 200000 - 100000) / 3.0f;
            }
            float wantl = 0.0f, wantr = 0.0f;
            for (int32_t i = 0; i < frames; i++) {
                wantl = std::max(wantl, std::fabs(mix[2 * size_t(i)]));
                wantr = std::max(wantr, std::fabs(mix[2 * size_t(i) + 1]));
            }
            float left = -1.0f, right = -1.0f;
            VOXLER_Software_Peaks(mix.data(), frames, &left, &right);
            ASSERT_EQ(std::memcmp(&left, &wantl, sizeof left), 0) << frames << " frames, " << left;
            ASSERT_EQ(std::memcmp(&right, &wantr, sizeof right), 0) << frames << " frames";
        }
    }
}

// A voice's sample peak against the rule value by value, max |x| as a 32-bit
// number: every count up to 40 from every start, with the extremes (-32768
// has the largest magnitude) anywhere.
TEST(Peaks, SampleValuesFollowTheRule)
{
    std::vector<int16_t> data(64);
    uint32_t seed = 5;
    for (int round = 0; round < 50; round++) {
        for (int16_t &v : data) {
            seed = seed * 1664525u + 1013904223u;
            v = seed % 11 == 0 ? int16_t(seed % 2 ? -32768 : 32767) : int16_t(seed >> 17);
        }
        for (int32_t start = 0; start < 20; start++)
            for (int32_t count = 0; count <= 40; count++) {
                int32_t want = 0;
                for (int32_t i = 0; i < count; i++)
                    want = std::max(want, std::abs(int32_t(data[size_t(start + i)])));
                ASSERT_EQ(VOXLER_Software_SamplePeak(data.data() + start, count), want)
                    << "start " << start << ", " << count << " values";
            }
    }
}

}  // namespace
