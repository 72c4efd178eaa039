// Song control: tempo, starting, stopping, freeing, the position queries and
// the offline path, with hand-built songs (tick hook in hand_song.h) on a
// manual device that stays at its first frame, so nothing is refilled.
#include "engine_fixture.h"
#include "hand_song.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "player_trace.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirelo_test::HandLog;
using mirelo_test::MakeHandSong;

constexpr int kFrames = 88400;  // the looping buffer at 44100 Hz

// Ticks the hand song has made by the end of frame count: one every 1378.
int TicksBefore(int frames)
{
    return (frames + 1377) / 1378;
}

class Songs : public mirelo_test::ManualDeviceTest {
protected:
    void TearDown() override
    {
        for (TUNORA_SONG *s : songs) TUNORA_FreeSong(s);
        ManualDeviceTest::TearDown();
    }
    TUNORA_SONG *Make(bool withsample = true)
    {
        songs.push_back(MakeHandSong(80, withsample));
        return songs.back();
    }
    TUNORA_SONG *Load(const xmw::Module &m)
    {
        const std::vector<uint8_t> bytes = xmw::write(m);
        TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
        if (song) songs.push_back(song);
        return song;
    }
    void Free(TUNORA_SONG *s)
    {
        TUNORA_FreeSong(s);
        std::erase(songs, s);
    }
    static std::vector<int16_t> Looped()
    {
        return std::vector<int16_t>(VOXLER_MixBlock.data, VOXLER_MixBlock.data + kFrames * 2);
    }
    static void ExpectStopped()
    {
        EXPECT_EQ(TUNORA_PlayingSong, nullptr);
        EXPECT_EQ(TUNORA_TimeInfo, nullptr);
        EXPECT_EQ(VOXLER_MixBufferMem, nullptr);
        EXPECT_EQ(VOXLER_MixBuffer, nullptr);
        EXPECT_EQ(VOXLER_MixBlock.data, nullptr);
        EXPECT_EQ(VOXLER_Software_hThread, nullptr);
    }
    static void ExpectVoicesFree()
    {
        for (int i = 0; i < VOXLER_CHANNELS; i++) {
            VOXLER_CHANNEL expected{};
            expected.index = i;
            expected.stepint = 1;
            ASSERT_EQ(memcmp(&VOXLER_Channel[i], &expected, sizeof expected), 0) << "voice " << i;
        }
    }
    std::vector<TUNORA_SONG *> songs;
};

TEST(SetBPM, TicksAreFramesIn2Point5OverBPMSeconds)
{
    mirelo_test::InstallMemoryCallbacks();
    ASSERT_TRUE(VOXLER_InitOffline(44100));
    TUNORA_SONG song{};
    const struct {
        int32_t bpm, frames;
    } table[] = {{80, 1378}, {125, 882}, {63, 1750}, {32, 3445}, {255, 432}};
    for (const auto &row : table) {
        TUNORA_SetBPM(&song, row.bpm);
        EXPECT_EQ(song.bpm, row.bpm);
        EXPECT_EQ(song.samplespertick, row.frames) << row.bpm << " BPM";
    }
    // The single-precision constants make it exact at every usual rate,
    // where exact decimal ones fall one short (1749 at 63 BPM, 44100 Hz).
    for (int32_t rate : {11025, 22050, 44100, 48000}) {
        ASSERT_TRUE(VOXLER_InitOffline(rate));
        for (int32_t bpm = 1; bpm <= 1000; bpm++) {
            TUNORA_SetBPM(&song, bpm);
            ASSERT_EQ(song.samplespertick, 5 * rate / (2 * bpm)) << rate << " Hz, " << bpm;
        }
    }
}

TEST(SetBPM, BelowOneIsClampedAndKeptAsRead)
{
    mirelo_test::InstallMemoryCallbacks();
    ASSERT_TRUE(VOXLER_InitOffline(44100));
    TUNORA_SONG song{};
    for (int32_t bpm : {0, -1, -32768}) {
        TUNORA_SetBPM(&song, bpm);
        EXPECT_EQ(song.bpm, bpm);
        EXPECT_EQ(song.samplespertick, 110250) << bpm;  // as at 1 BPM
    }
    // At the lowest rate a fast tempo still leaves one frame per tick.
    ASSERT_TRUE(VOXLER_InitOffline(345));
    TUNORA_SetBPM(&song, 32767);
    EXPECT_EQ(song.samplespertick, 1);
}

TEST_F(Songs, PlayFillsTheRingAndQueriesReportTheFirstBlock)
{
    TUNORA_SONG *song = Make();
    ASSERT_TRUE(TUNORA_PlaySong(song));
    ASSERT_NE(TUNORA_TimeInfo, nullptr);
    EXPECT_NE(VOXLER_Software_hThread, nullptr);
    EXPECT_EQ(VOXLER_Software_FillBlock.load(), 0);  // wrapped once
    EXPECT_EQ(VOXLER_Software_RealBlock.load(), 0);
    EXPECT_EQ(HandLog.calls.load(), TicksBefore(kFrames));
    for (int k = 0; k < 100; k++) {
        const int ticks = TicksBefore(884 * (k + 1));
        EXPECT_EQ(TUNORA_TimeInfo[k].row, ticks) << "block " << k;
        EXPECT_EQ(TUNORA_TimeInfo[k].order, ticks / 10) << "block " << k;
    }
    // The queries report block 0, what is heard first; the song itself is
    // two seconds on.
    EXPECT_EQ(TUNORA_GetRow(song), 1);
    EXPECT_EQ(TUNORA_GetOrder(song), 0);
    EXPECT_EQ(TicksBefore(kFrames), 65);
    TUNORA_POSITION where{};
    ASSERT_TRUE(TUNORA_GetPosition(song, &where));
    EXPECT_EQ(where.order, 0);
    EXPECT_EQ(where.row, 1);
    EXPECT_EQ(where.tempo, 6);
    EXPECT_EQ(where.bpm, 80);
    EXPECT_EQ(where.ms, 20u);
    // The sync marker belongs to the block rendered last.
    EXPECT_EQ(TUNORA_GetTime(song), 65);
    // Every query answers for the song it is given: another gets nothing.
    TUNORA_SONG *other = Make(false);
    EXPECT_EQ(TUNORA_GetRow(other), 0);
    EXPECT_FALSE(TUNORA_GetPosition(other, &where));
}

TEST_F(Songs, PlayAgainRestartsFromTheTop)
{
    TUNORA_SONG *song = Make();
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const std::vector<int16_t> first = Looped();
    std::vector<TUNORA_TIMEINFO> ring(TUNORA_TimeInfo, TUNORA_TimeInfo + 100);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    EXPECT_EQ(HandLog.calls.load(), 2 * TicksBefore(kFrames));
    EXPECT_TRUE(Looped() == first);
    EXPECT_EQ(memcmp(ring.data(), TUNORA_TimeInfo, 100 * sizeof(TUNORA_TIMEINFO)), 0);
    EXPECT_EQ(VOXLER_Software_RealBlock.load(), 0);
}

TEST_F(Songs, StopReleasesEverythingAndTwiceIsHarmless)
{
    TUNORA_SONG *song = Make();
    EXPECT_TRUE(TUNORA_StopSong(song));  // before any play
    ExpectStopped();
    ASSERT_TRUE(TUNORA_PlaySong(song));
    EXPECT_TRUE(TUNORA_StopSong(song));
    ExpectStopped();
    // The device was reset and gave the buffer back before it was freed.
    EXPECT_NE(VOXLER_MixBlock.wavehdr.dwFlags & VOXLER_WHDR_DONE, 0u);
    uint64_t bytes = 0;
    EXPECT_NE(VOXLER_WaveOut_GetPosition(VOXLER_WaveOutHandle, &bytes), 0);  // nothing plays
    EXPECT_TRUE(TUNORA_StopSong(song));
    ExpectStopped();
    EXPECT_EQ(TUNORA_GetOrder(song), 0);
    EXPECT_EQ(TUNORA_GetRow(song), 0);
    TUNORA_POSITION where{7, 7, 7, 7, 7, 7, 7, true};
    EXPECT_FALSE(TUNORA_GetPosition(song, &where));
    EXPECT_EQ(where.order + where.row + where.tempo + where.bpm + int32_t(where.ms), 0);
    EXPECT_EQ(where.frames + uint64_t(where.laps) + uint64_t(where.ended), 0u);
    // A later play works on a fresh buffer.
    ASSERT_TRUE(TUNORA_PlaySong(song));
    EXPECT_NE(VOXLER_MixBlock.data, nullptr);
    EXPECT_EQ(VOXLER_MixBlock.wavehdr.lpData, VOXLER_MixBlock.data);
    EXPECT_NE(VOXLER_MixBlock.wavehdr.dwFlags & VOXLER_WHDR_PREPARED, 0u);
    EXPECT_EQ(VOXLER_MixBlock.wavehdr.dwFlags & VOXLER_WHDR_DONE, 0u);
}

TEST_F(Songs, NullSongsAreRefused)
{
    EXPECT_FALSE(TUNORA_FreeSong(nullptr));
    EXPECT_FALSE(TUNORA_PlaySong(nullptr));
    EXPECT_FALSE(TUNORA_PlaySongAt(nullptr, 0));
    EXPECT_FALSE(TUNORA_StopSong(nullptr));
    EXPECT_FALSE(TUNORA_StartRender(nullptr));
    EXPECT_FALSE(TUNORA_StartRenderAt(nullptr, 0));
    TUNORA_SONG *song = Make();
    ASSERT_TRUE(TUNORA_PlaySong(song));
    EXPECT_EQ(TUNORA_GetOrder(nullptr), 0);
    EXPECT_EQ(TUNORA_GetRow(nullptr), 0);
    EXPECT_EQ(TUNORA_GetTime(nullptr), 0);
    TUNORA_POSITION where{};
    EXPECT_FALSE(TUNORA_GetPosition(nullptr, &where));
    EXPECT_FALSE(TUNORA_GetPosition(song, nullptr));
    EXPECT_EQ(TUNORA_PlayingSong, song);  // none of them touched the playback
    // The device path plays: nothing to pull.
    int16_t pcm[8];
    EXPECT_EQ(TUNORA_Render(pcm, 4), 0);
}

TEST_F(Songs, PlayBeforeTheEngineIsSetUpIsRefused)
{
    TUNORA_SONG *song = Make();
    VOXLER_Close();
    VOXLER_BlockSize = 0;  // as before any VOXLER_Init
    EXPECT_FALSE(TUNORA_PlaySong(song));
    EXPECT_FALSE(TUNORA_StartRender(song));
    ExpectStopped();
    ASSERT_TRUE(VOXLER_InitOffline(44100));
}

// Read, seek and tell calls: only the loader makes them.
int g_looks = 0;
void *OpenNothing(const char *) { return nullptr; }
void *OpenSomething(const char *) { return &g_looks; }
void CloseIt(void *) {}
int32_t CountRead(void *, int32_t, void *) { return ++g_looks, 0; }
int32_t CountSeek(void *, int32_t, uint8_t) { return ++g_looks, 0; }
int32_t CountTell(void *) { return ++g_looks, 0; }

TEST_F(Songs, AFailedOpenNeverReachesTheLoader)
{
    g_looks = 0;
    VOXLER_File_SetCallbacks(OpenNothing, CloseIt, CountRead, CountSeek, CountTell);
    EXPECT_EQ(TUNORA_LoadSong("missing.xm", nullptr), nullptr);
    EXPECT_EQ(g_looks, 0);
    // The same empty file opened: the loader looks at it, and refuses.
    VOXLER_File_SetCallbacks(OpenSomething, CloseIt, CountRead, CountSeek, CountTell);
    EXPECT_EQ(TUNORA_LoadSong("empty.xm", nullptr), nullptr);
    EXPECT_GT(g_looks, 0);
}

TEST_F(Songs, FreeingMidNoteLeavesNoVoiceOnItsSamples)
{
    TUNORA_SONG *first = Make();
    ASSERT_TRUE(TUNORA_PlaySong(first));
    ASSERT_EQ(VOXLER_Channel[0].sample, first->instrument[0].sample[0]);  // sounding
    Free(first);
    ExpectVoicesFree();
    // A song that triggers nothing must be silent: mixing the freed sample
    // would sound (and AddressSanitizer would stop it).
    TUNORA_SONG *second = Make(false);
    ASSERT_TRUE(TUNORA_PlaySong(second));
    const std::vector<int16_t> looped = Looped();
    EXPECT_TRUE(std::all_of(looped.begin(), looped.end(), [](int16_t v) { return v == 0; }));
}

TEST_F(Songs, StartingASongClearsVoicesLeftFromTheLast)
{
    TUNORA_SONG *first = Make();
    ASSERT_TRUE(TUNORA_PlaySong(first));
    ASSERT_TRUE(TUNORA_StopSong(first));
    ASSERT_NE(VOXLER_Channel[0].sample, nullptr);  // a stop leaves the voice as it was
    TUNORA_SONG *second = Make(false);
    ASSERT_TRUE(TUNORA_StartRender(second));
    ExpectVoicesFree();
}

// The device loops over all its blocks; a render keeps one block of buffers
// (it pulls each before the next is filled) and gives the same samples.
TEST_F(Songs, OfflineGivesExactlyWhatTheDevicePathRenders)
{
    TUNORA_SONG *song = Make();
    ASSERT_TRUE(TUNORA_PlaySong(song));
    EXPECT_EQ(VOXLER_MixBlock.datablocks, VOXLER_BufferSize / VOXLER_BlockSize);
    const std::vector<int16_t> device = Looped();
    ASSERT_TRUE(std::any_of(device.begin(), device.end(), [](int16_t v) { return v != 0; }));
    ASSERT_TRUE(TUNORA_StopSong(song));

    ASSERT_TRUE(TUNORA_StartRender(song));
    EXPECT_EQ(VOXLER_Software_hThread, nullptr);
    EXPECT_EQ(VOXLER_MixBlock.datablocks, 1);
    // Pieces that start and end anywhere inside blocks.
    std::vector<int16_t> offline(kFrames * 2);
    const int32_t pieces[] = {1, 883, 884, 885, 7, 1000, 20000};
    int32_t at = 0;
    for (size_t i = 0; at < kFrames; i++) {
        const int32_t n = std::min(pieces[i % std::size(pieces)], kFrames - at);
        ASSERT_EQ(TUNORA_Render(offline.data() + size_t(at) * 2, n), n);
        at += n;
    }
    EXPECT_TRUE(offline == device);
    EXPECT_EQ(HandLog.calls.load(), 2 * TicksBefore(kFrames));
}

TEST_F(Songs, QueriesFollowTheBlockLastPulled)
{
    TUNORA_SONG *song = Make();
    ASSERT_TRUE(TUNORA_StartRender(song));
    EXPECT_EQ(TUNORA_GetRow(song), 0);  // nothing pulled yet
    int16_t pcm[2 * 884];
    EXPECT_EQ(TUNORA_Render(pcm, 0), 0);
    EXPECT_EQ(TUNORA_Render(pcm, -3), 0);
    EXPECT_EQ(TUNORA_Render(nullptr, 3), 0);
    for (int k = 0; k < 250; k++) {  // past the end of the buffer and round again
        ASSERT_EQ(TUNORA_Render(pcm, 884), 884);
        const int ticks = TicksBefore(884 * (k + 1));
        ASSERT_EQ(TUNORA_GetRow(song), ticks % 256) << "block " << k;
        ASSERT_EQ(TUNORA_GetOrder(song), (ticks / 10) % 256) << "block " << k;
        ASSERT_EQ(TUNORA_GetTime(song), ticks);
    }
    // One more frame starts the next block.
    ASSERT_EQ(TUNORA_Render(pcm, 1), 1);
    EXPECT_EQ(TUNORA_GetRow(song), TicksBefore(884 * 251) % 256);
}

TEST_F(Songs, StartAtAnOrderMovesThereOnTheFirstTick)
{
    TUNORA_SONG *song = Make();  // 20 orders
    const struct {
        int32_t order, next;
    } cases[] = {{5, 5}, {19, 19}, {0, -1}, {20, -1}, {-1, -1}, {1000, -1}};
    for (const auto &c : cases) {
        ASSERT_TRUE(TUNORA_StartRenderAt(song, c.order));
        EXPECT_EQ(TUNORA_Playback()->nextorder, c.next) << c.order;
        EXPECT_EQ(TUNORA_Playback()->order, 0);
        EXPECT_EQ(TUNORA_Playback()->row, 0);
        // The hand hook never takes the jump, so it is still there after
        // the first fill of the device path.
        ASSERT_TRUE(TUNORA_PlaySongAt(song, c.order));
        EXPECT_EQ(TUNORA_Playback()->nextorder, c.next) << c.order;
    }
}

// Orders 0, 1, 2 play patterns 0, 1, 2 of 4 rows; a note starts each one
// on channel 0 (none at all when silent).
xmw::Module ThreeOrders(bool silent = false)
{
    using xmw::Cell;
    xmw::Module m = mirelo_test::OnePatternModule({}, 4, 2);
    m.add_pattern(4);
    m.add_pattern(4);
    m.orders = {0, 1, 2};
    for (int p = 0; p < 3 && !silent; p++)
        mirelo_test::PutCells(m, p, {{0, 0, Cell{.note = uint8_t(xmw::note(4, p)), .instrument = 1}}});
    return m;
}

TEST_F(Songs, AnXMSongRendersTheSameBothWays)
{
    TUNORA_SONG *song = Load(ThreeOrders());
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const std::vector<int16_t> device = Looped();
    ASSERT_TRUE(std::any_of(device.begin(), device.end(), [](int16_t v) { return v != 0; }));
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> offline(kFrames * 2);
    for (int at = 0; at < kFrames; at += 1000)
        ASSERT_EQ(TUNORA_Render(offline.data() + at * 2, std::min(1000, kFrames - at)),
                  std::min(1000, kFrames - at));
    EXPECT_TRUE(offline == device);
}

TEST_F(Songs, AnXMSongStartsAtTheOrderAsked)
{
    TUNORA_SONG *song = Load(ThreeOrders());
    ASSERT_NE(song, nullptr);
    const struct {
        int32_t asked, order;
    } cases[] = {{2, 2}, {1, 1}, {0, 0}, {3, 0}, {-2, 0}};
    int16_t pcm[2 * 884];
    for (const auto &c : cases) {
        ASSERT_TRUE(TUNORA_StartRenderAt(song, c.asked));
        ASSERT_EQ(TUNORA_Render(pcm, 884), 884);
        EXPECT_EQ(TUNORA_GetOrder(song), c.order) << "asked " << c.asked;
        EXPECT_EQ(TUNORA_GetRow(song), 0) << "asked " << c.asked;
        // The device path starts in the same place.
        ASSERT_TRUE(TUNORA_PlaySongAt(song, c.asked));
        EXPECT_EQ(TUNORA_GetOrder(song), c.order) << "asked " << c.asked;
        EXPECT_EQ(TUNORA_GetRow(song), 0) << "asked " << c.asked;
    }
}

TEST_F(Songs, AnXMSongFreedMidNoteLeavesNothingToMix)
{
    TUNORA_SONG *first = Load(ThreeOrders());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(first));
    ASSERT_NE(VOXLER_Channel[0].sample, nullptr);  // the note sounds
    Free(first);
    ExpectVoicesFree();
    TUNORA_SONG *second = Load(ThreeOrders(true));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(second));
    const std::vector<int16_t> looped = Looped();
    EXPECT_TRUE(std::all_of(looped.begin(), looped.end(), [](int16_t v) { return v == 0; }));
}

TEST_F(Songs, AHeaderBPMOfZeroPlaysAtOne)
{
    xmw::Module m = ThreeOrders();
    m.bpm = 0;
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->defaultbpm, 0);
    ASSERT_TRUE(TUNORA_StartRender(song));
    EXPECT_EQ(TUNORA_Playback()->bpm, 0);
    EXPECT_EQ(TUNORA_Playback()->samplespertick, 110250);
    int16_t pcm[2 * 884];
    EXPECT_EQ(TUNORA_Render(pcm, 884), 884);
    TUNORA_POSITION where{};
    ASSERT_TRUE(TUNORA_GetPosition(song, &where));
    EXPECT_EQ(where.bpm, 1);  // what plays, not the header's 0
    EXPECT_EQ(where.tempo, 6);
}

// The position reports the tempo and BPM that play: a BPM below 1 (header 0,
// or set so) plays as 1, a tempo of 0 as one tick a row; a header BPM of
// 65535 (stored unsigned) plays as 65535.
TEST_F(Songs, ThePositionReportsTheSpeedInUse)
{
    const struct {
        uint16_t tempo, bpm;
        int32_t setbpm;  // 0: none
        int32_t tempoheard, bpmheard;
    } cases[] = {
        {6, 0, 0, 6, 1}, {6, 65535, 0, 6, 65535}, {0, 125, 0, 1, 125},
        {6, 125, INT32_MIN, 6, 1}, {6, 125, -3, 6, 1}, {3, 125, 200, 3, 200},
    };
    for (const auto &c : cases) {
        xmw::Module m = ThreeOrders();
        m.tempo = c.tempo;
        m.bpm = c.bpm;
        TUNORA_SONG *song = Load(m);
        ASSERT_NE(song, nullptr);
        ASSERT_TRUE(TUNORA_StartRender(song));
        if (c.setbpm) TUNORA_SetBPM(song, c.setbpm);
        int16_t pcm[2 * 884];
        ASSERT_EQ(TUNORA_Render(pcm, 884), 884);
        TUNORA_POSITION where{};
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        EXPECT_EQ(where.tempo, c.tempoheard) << c.tempo << "/" << c.bpm << "/" << c.setbpm;
        EXPECT_EQ(where.bpm, c.bpmheard) << c.tempo << "/" << c.bpm << "/" << c.setbpm;
        Free(song);
    }
}

// Real modules from the corpus: the device path's first lap and half a lap
// of refills are the samples offline rendering gives, effects and all.
TEST_F(Songs, CorpusModulesRefillAsTheyRenderOffline)
{
    const std::string dir = MIRELO_CORPUS_DIR;
    int played = 0;
    for (const char *name : {"ceferino_menu.xm", "satisfy.xm", "PatternDelaysRetrig.xm"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = mirelo_test::ReadFile(dir + "/" + name);
        if (bytes.empty()) continue;
        TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
        ASSERT_NE(song, nullptr);
        songs.push_back(song);
        ASSERT_TRUE(TUNORA_PlaySong(song));
        // The device moves on 50 blocks; the thread refills them.
        ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, 50 * 884 * 4, false), 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The block heard moves on before the refill of the one left: the
        // fill counter says when that refill is written.
        while (VOXLER_Software_FillBlock.load(std::memory_order_acquire) != 50 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(VOXLER_Software_FillBlock.load(std::memory_order_acquire), 50);
        ASSERT_EQ(VOXLER_Software_RealBlock.load(std::memory_order_acquire), 50);
        const std::vector<int16_t> device = Looped();
        ASSERT_TRUE(TUNORA_StartRender(song));
        std::vector<int16_t> offline((kFrames + 50 * 884) * 2);
        ASSERT_EQ(TUNORA_Render(offline.data(), int32_t(offline.size() / 2)),
                  int32_t(offline.size() / 2));
        const size_t half = 50 * 884 * 2;
        EXPECT_TRUE(std::equal(device.begin(), device.begin() + half, offline.begin() + kFrames * 2))
            << "blocks 0..49, second lap";
        EXPECT_TRUE(std::equal(device.begin() + half, device.end(), offline.begin() + half))
            << "blocks 50..99, first lap";
        EXPECT_TRUE(std::any_of(device.begin(), device.end(), [](int16_t v) { return v != 0; }));
        played++;
    }
    if (played == 0) GTEST_SKIP() << "corpus not found at " << dir;
}

xmw::Module ModeSensitive();

// Length scans, row walks and engine seeks of other songs on another thread,
// while the device plays and refills: they run on engines of their own, so
// the song heard is bit for bit what it is undisturbed.
TEST_F(Songs, WalksAndSeeksElsewhereLeaveThePlayingSongAlone)
{
    TUNORA_SONG *heard = Load(ThreeOrders());
    TUNORA_SONG *other = Load(ModeSensitive());
    ASSERT_NE(heard, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(heard));
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    std::thread busy([&] {
        VOXLER_ENGINE *engine = VOXLER_CreateEngine(48000);
        if (!engine || !TUNORA_EngineStartRender(engine, other, 0)) return;
        int16_t pcm[2 * 512];
        while (!done.load()) {
            TUNORA_LENGTH length{};
            int rows = 0;
            const bool walked =
                TUNORA_GetLength(other, 22050, &length) &&
                TUNORA_WalkRows(heard, 0, [](const TUNORA_ROWEVENT *, void *n) {
                    ++*static_cast<int *>(n);
                    return true;
                }, &rows) &&
                TUNORA_EngineSeek(engine, length.frames / 3 * 2) &&
                TUNORA_EngineRender(engine, pcm, 512) == 512;
            if (walked && rows > 0) walks++;
        }
        VOXLER_FreeEngine(engine);
    });
    // The device moves on 50 blocks; the thread refills them meanwhile.
    ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, 50 * 884 * 4, false), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((VOXLER_Software_FillBlock.load(std::memory_order_acquire) != 50 || walks.load() < 3) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    busy.join();
    ASSERT_GE(walks.load(), 3);
    ASSERT_EQ(VOXLER_Software_FillBlock.load(std::memory_order_acquire), 50);
    const std::vector<int16_t> device = Looped();
    ASSERT_TRUE(TUNORA_StartRender(heard));
    std::vector<int16_t> offline((kFrames + 50 * 884) * 2);
    ASSERT_EQ(TUNORA_Render(offline.data(), int32_t(offline.size() / 2)),
              int32_t(offline.size() / 2));
    const size_t half = 50 * 884 * 2;
    EXPECT_TRUE(std::equal(device.begin(), device.begin() + half, offline.begin() + kFrames * 2));
    EXPECT_TRUE(std::equal(device.begin() + half, device.end(), offline.begin() + half));
}

// An engine's own settings of what it renders give what the song's settings
// give through the designed calls; without a song they are refused.
TEST_F(Songs, EngineSettingsRenderAsTheSongsSettings)
{
    TUNORA_SONG *song = Load(ModeSensitive());
    ASSERT_NE(song, nullptr);
    const struct {
        const char *name;
        bool (*song)(TUNORA_SONG *);
        bool (*engine)(VOXLER_ENGINE *);
    } cases[] = {
        {"one lap", [](TUNORA_SONG *s) { return TUNORA_SetRepeat(s, 0); },
         [](VOXLER_ENGINE *e) { return TUNORA_EngineSetRepeat(e, 0); }},
        {"channel 0 muted", [](TUNORA_SONG *s) { return TUNORA_SetChannelMute(s, 0, true); },
         [](VOXLER_ENGINE *e) { return TUNORA_EngineSetChannelMute(e, 0, true); }},
        {"tracker mode", [](TUNORA_SONG *s) { return TUNORA_SetMode(s, TUNORA_MODE_TRACKER); },
         [](VOXLER_ENGINE *e) { return TUNORA_EngineSetMode(e, TUNORA_MODE_TRACKER); }},
    };
    auto pull = [](VOXLER_ENGINE *e) {
        std::vector<int16_t> pcm(2 * 200000);
        pcm.resize(2 * size_t(TUNORA_EngineRender(e, pcm.data(), 200000)));
        return pcm;
    };
    VOXLER_ENGINE *engine = VOXLER_CreateEngine(44100);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(TUNORA_EngineStartRender(engine, song, 0));
    const std::vector<int16_t> plain = pull(engine);
    TUNORA_EngineStop(engine);
    for (const auto &c : cases) {
        EXPECT_FALSE(c.engine(engine)) << c.name;
        EXPECT_EQ(TUNORA_EngineGetLastResult(engine), TUNORA_ERROR_STATE) << c.name;
        ASSERT_TRUE(TUNORA_EngineStartRender(engine, song, 0));
        ASSERT_TRUE(c.engine(engine)) << c.name;
        const std::vector<int16_t> set = pull(engine);
        TUNORA_EngineStop(engine);
        ASSERT_TRUE(c.song(song));
        ASSERT_TRUE(TUNORA_EngineStartRender(engine, song, 0));
        const std::vector<int16_t> designed = pull(engine);
        TUNORA_EngineStop(engine);
        EXPECT_EQ(set, designed) << c.name;
        EXPECT_NE(set, plain) << c.name;  // the setting is heard
        ASSERT_TRUE(TUNORA_SetRepeat(song, -1));
        ASSERT_TRUE(TUNORA_SetChannelMute(song, 0, false));
        ASSERT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_DESIGNED));
    }
    VOXLER_FreeEngine(engine);
    EXPECT_FALSE(TUNORA_EngineSetRepeat(nullptr, 0));
    EXPECT_EQ(TUNORA_EngineGetLastResult(nullptr), TUNORA_ERROR_ARGUMENT);
    EXPECT_EQ(VOXLER_CreateEngine(344), nullptr);
    EXPECT_EQ(VOXLER_CreateEngine(768001), nullptr);
}

// --- the playback mode -----------------------------------------------------------

// A song that sounds different in the two modes from its second row on: the
// volume column's slide also acts on the first tick of each row as designed.
xmw::Module ModeSensitive()
{
    xmw::Module m = mirelo_test::OnePatternModule(
        {{0, 0, xmw::Cell{.note = xmw::note(4, 0), .instrument = 1}},
         {1, 0, xmw::Cell{.volume = 0x62}}, {2, 0, xmw::Cell{.volume = 0x62}}},
        8, 1);
    return m;
}

TEST_F(Songs, SetModeRefusesNullAndUnknownModes)
{
    TUNORA_SONG *song = Load(ModeSensitive());
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->mode, TUNORA_MODE_DESIGNED);  // the default
    EXPECT_FALSE(TUNORA_SetMode(nullptr, TUNORA_MODE_TRACKER));
    EXPECT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_TRACKER));
    EXPECT_EQ(song->mode, TUNORA_MODE_TRACKER);
    for (int32_t unknown : {-1, 2, 1000}) {
        EXPECT_FALSE(TUNORA_SetMode(song, unknown)) << unknown;
        EXPECT_EQ(song->mode, TUNORA_MODE_TRACKER) << unknown;
    }
    EXPECT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_DESIGNED));
    EXPECT_EQ(song->mode, TUNORA_MODE_DESIGNED);
}

// The refill thread reads the mode on every tick; the device path refuses a
// change until the song stops, and keeps the mode across starts.
TEST_F(Songs, SetModeIsRefusedWhileTheDevicePlays)
{
    TUNORA_SONG *song = Load(ModeSensitive());
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_TRACKER));
    ASSERT_TRUE(TUNORA_PlaySong(song));
    EXPECT_FALSE(TUNORA_SetMode(song, TUNORA_MODE_DESIGNED));
    EXPECT_EQ(song->mode, TUNORA_MODE_TRACKER);
    ASSERT_TRUE(TUNORA_StopSong(song));
    EXPECT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_DESIGNED));
}

std::vector<int16_t> RenderFrames(int32_t frames)
{
    std::vector<int16_t> pcm(size_t(frames) * 2);
    EXPECT_EQ(TUNORA_Render(pcm.data(), frames), frames);
    return pcm;
}

// Between renders the mode applies from the next tick: what was rendered
// stays as the designed replay made it, what follows is the tracker's.
TEST_F(Songs, ModeChangedBetweenRendersAppliesFromThere)
{
    TUNORA_SONG *song = Load(ModeSensitive());
    ASSERT_NE(song, nullptr);
    constexpr int32_t kRow = 6 * 882;  // a row: 6 ticks at 125 BPM
    std::vector<int16_t> full[2];
    for (int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
        ASSERT_TRUE(TUNORA_SetMode(song, mode));
        ASSERT_TRUE(TUNORA_StartRender(song));
        full[mode] = RenderFrames(3 * kRow);
    }
    ASSERT_NE(full[0], full[1]);
    ASSERT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_DESIGNED));
    ASSERT_TRUE(TUNORA_StartRender(song));
    const std::vector<int16_t> first = RenderFrames(kRow);
    ASSERT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_TRACKER));
    const std::vector<int16_t> rest = RenderFrames(2 * kRow);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), full[0].begin()));
    EXPECT_FALSE(std::equal(rest.begin(), rest.end(), full[0].begin() + kRow * 2));
}

// Tracker mode plays the same on the device path as offline.
TEST_F(Songs, TrackerModeRendersTheSameBothWays)
{
    TUNORA_SONG *song = Load(ModeSensitive());
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_SetMode(song, TUNORA_MODE_TRACKER));
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const std::vector<int16_t> device = Looped();
    ASSERT_TRUE(TUNORA_StartRender(song));
    EXPECT_TRUE(RenderFrames(kFrames) == device);
}

}  // namespace
