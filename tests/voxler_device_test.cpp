// The real SDL path (the dummy driver under ctest): the device plays the
// looping buffer at the mix rate, hands out exactly what the filler rendered,
// pauses, goes silent at a stop, and survives many play / stop / free cycles.
#include "hand_song.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "player_trace.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the device handed out, recorded on SDL's audio thread into storage
// made before playing.
struct Capture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(44100) * 4 * 8);
    std::atomic<size_t> size{0};
};

void Record(const uint8_t *bytes, int32_t count, void *user)
{
    Capture *c = static_cast<Capture *>(user);
    const size_t at = c->size.load(std::memory_order_relaxed);
    const size_t room = std::min(c->bytes.size() - at, size_t(count));
    memcpy(c->bytes.data() + at, bytes, room);
    c->size.store(at + room, std::memory_order_release);
}

uint64_t Position()
{
    uint64_t bytes = 0;
    VOXLER_WaveOut_GetPosition(VOXLER_WaveOutHandle, &bytes);
    return bytes;
}

// Waits (bounded) until the device has played more than bytes.
bool PlaysPast(uint64_t bytes)
{
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Position() <= bytes && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Position() > bytes;
}

class Device : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirelo_test::InstallMemoryCallbacks();
        mirelo_test::HandLogReset();
        if (!VOXLER_Init(44100)) GTEST_SKIP() << "no audio device opens here (SDL_AUDIODRIVER=dummy?)";
    }
    void TearDown() override
    {
        if (song) TUNORA_FreeSong(song);
        VOXLER_Close();
        VOXLER_BufferSizeMs = 1000;
    }
    TUNORA_SONG *song = nullptr;
};

// Plays the hand song for playms with a ring of buffersizems and checks the
// rate, the position reported as the device plays (the block heard, never
// one the refill thread left behind), and that the bytes handed out are
// the song's render from its start.
void PlaysExactlyWhatWasRendered(int32_t buffersizems, int32_t playms, TUNORA_SONG *&song)
{
    VOXLER_BufferSizeMs = buffersizems;
    ASSERT_TRUE(VOXLER_Init(44100));
    ASSERT_EQ(VOXLER_BufferSize, buffersizems / 20 * 2 * 884);
    Capture capture;
    ASSERT_EQ(VOXLER_WaveOut_SetMonitor(VOXLER_WaveOutHandle, Record, &capture), 0);
    song = mirelo_test::MakeHandSong(80);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    ASSERT_TRUE(PlaysPast(0));
    const uint64_t from = Position();
    const auto start = Clock::now();
    // What may lie between the frames reported and the device's count: the
    // period the device holds and the block in play on either side.
    const int64_t slack = int64_t(VOXLER_WaveOut_Ahead(VOXLER_WaveOutHandle)) / 4 + 2 * 884;
    for (int32_t waited = 0; waited < playms; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        TUNORA_POSITION where{};
        const int64_t device = int64_t(Position() / 4);
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        EXPECT_LE(std::llabs(int64_t(where.frames) - device), slack)
            << "reported frame " << where.frames << " with the device at " << device;
    }
    const uint64_t to = Position();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // SDL's clock, not ours, paces the dummy driver; a loose band catches a
    // wrong rate or frame size (a factor of 2 or more), not jitter.
    const double rate = double(to - from) / 4.0 / seconds;
    EXPECT_GT(rate, 44100 * 0.6);
    EXPECT_LT(rate, 44100 * 1.4);
    // The refill thread followed the cursor (ended, after its last refill).
    VOXLER_Software_StopThread(&VOXLER_DefaultEngine);
    EXPECT_EQ(VOXLER_Software_RealBlock.load(), VOXLER_Software_FillBlock.load());

    ASSERT_TRUE(TUNORA_StopSong(song));
    const size_t handed = capture.size.load(std::memory_order_acquire);
    EXPECT_GE(handed, to);
    EXPECT_GT(handed, size_t(VOXLER_BufferSize) * 4 * 2);  // two laps and more
    ASSERT_EQ(handed % 4, 0u);
    // Silent at once: a stopped device hands out nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(capture.size.load(std::memory_order_acquire), handed);
    ASSERT_EQ(VOXLER_WaveOut_SetMonitor(VOXLER_WaveOutHandle, nullptr, nullptr), 0);

    // The same song pulled offline from its start gives the same bytes.
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> offline(handed / 2);
    ASSERT_EQ(TUNORA_Render(offline.data(), int32_t(handed / 4)), int32_t(handed / 4));
    EXPECT_EQ(memcmp(offline.data(), capture.bytes.data(), handed), 0);
    EXPECT_TRUE(std::any_of(offline.begin(), offline.end(), [](int16_t v) { return v != 0; }));
}

// A quarter of the usual ring (24 blocks, 0.48 s), so that a second of
// playing goes round it twice: the ring is short against the device's
// period (8 blocks).
TEST_F(Device, PlaysAtTheMixRateExactlyWhatWasRendered)
{
    PlaysExactlyWhatWasRendered(250, 1000, song);
}

// The usual ring (two seconds): 4.5 s go round it twice.
TEST_F(Device, WithTheUsualRingPlaysWhatWasRenderedAndReportsWhatIsHeard)
{
    PlaysExactlyWhatWasRendered(1000, 4500, song);
}

TEST_F(Device, PauseHoldsThePosition)
{
    song = mirelo_test::MakeHandSong(80);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    ASSERT_TRUE(PlaysPast(0));
    VOXLER_Pause(true);
    const uint64_t held = Position();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(Position(), held);
    VOXLER_Pause(false);
    EXPECT_TRUE(PlaysPast(held));
}

TEST_F(Device, InitAgainReopensAtTheNewRate)
{
    ASSERT_TRUE(VOXLER_Init(48000));
    EXPECT_EQ(VOXLER_BlockSize, 960);
    song = mirelo_test::MakeHandSong(80);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    EXPECT_TRUE(PlaysPast(0));
}

TEST_F(Device, AFailedOpenKeepsTheOldSettings)
{
    ASSERT_TRUE(VOXLER_InitOffline(44100));
    const char *driver = getenv("SDL_AUDIODRIVER");
    const std::string saved = driver ? driver : "";
    setenv("SDL_AUDIODRIVER", "mirelo-no-such-driver", 1);
    const bool opened = VOXLER_Init(22050);
    if (driver) setenv("SDL_AUDIODRIVER", saved.c_str(), 1);
    else unsetenv("SDL_AUDIODRIVER");
    EXPECT_FALSE(opened);
    EXPECT_EQ(VOXLER_WaveOutHandle, nullptr);
    EXPECT_EQ(VOXLER_MixRate, 22050);  // stored before the open, as always
    EXPECT_EQ(VOXLER_BlockSize, 884);
    EXPECT_EQ(VOXLER_BufferSize, 88400);
    EXPECT_EQ(mix_volumerampsteps, 128);
    EXPECT_EQ(VOXLER_OOMixRate, float(1.0 / 44100));
}

TEST_F(Device, ManyCyclesOfPlayStopFreeLoad)
{
    using xmw::Cell;
    // Two notes and a tempo change, so that ticks, voices and the BPM move;
    // the same without notes for the cycles that stop at once (no voice to
    // mix keeps the sanitizer builds quick).
    const std::vector<mirelo_test::Put> cells = {
        {0, 0, Cell{.note = xmw::note(4, 0), .instrument = 1}},
        {2, 1, Cell{.note = xmw::note(5, 7), .instrument = 1, .effect = xmw::FX_SPEED, .param = 90}}};
    const std::vector<uint8_t> sounding = xmw::write(mirelo_test::OnePatternModule(cells, 8, 2));
    const std::vector<uint8_t> quiet = xmw::write(mirelo_test::OnePatternModule({}, 8, 2));
    for (int cycle = 0; cycle < 200; cycle++) {
        // Now and then the device and the refill thread run against the
        // queries of this thread.
        const bool listen = cycle % 20 == 0;
        song = mirelo_test::LoadFromBytes(listen ? sounding : quiet);
        ASSERT_NE(song, nullptr);
        ASSERT_TRUE(TUNORA_PlaySong(song));
        if (listen) {
            const int32_t start = VOXLER_Software_FillBlock.load();
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (VOXLER_Software_FillBlock.load() == start && Clock::now() < until) {
                TUNORA_POSITION where{};
                EXPECT_TRUE(TUNORA_GetPosition(song, &where));
                EXPECT_LE(TUNORA_GetRow(song), 7);
                EXPECT_EQ(TUNORA_GetTime(song), -1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_NE(VOXLER_Software_FillBlock.load(), start) << "cycle " << cycle;
        }
        EXPECT_EQ(TUNORA_GetOrder(song), 0);
        if (cycle % 2) {
            ASSERT_TRUE(TUNORA_StopSong(song));
        }
        ASSERT_TRUE(TUNORA_FreeSong(song));
        song = nullptr;
        ASSERT_EQ(TUNORA_PlayingSong, nullptr);
        ASSERT_EQ(VOXLER_Software_hThread, nullptr);
    }
    EXPECT_EQ(mirelo_test::OpenMemoryFiles(), 0);
}

}  // namespace
