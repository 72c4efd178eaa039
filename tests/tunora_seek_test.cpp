// Seeking: after TUNORA_Seek the frames are bit for bit those a render from
// the top gives from that frame on, at many frames of a fixture with sample
// loops, envelopes, ramps, pattern loops, finetunes and speed changes, on
// every mixer path and through the device path; a seek past the end or of a
// song that does not play changes nothing. The row walk: its rows against an
// independent walk of the flow effects and against a render's ticks, in both
// modes and over repeat laps, stopped by its callback, leaving the seek
// points and the queries' song as they were.
#include "engine_fixture.h"
#include "flow_walk.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "player_trace.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace {

using mirelo_test::Put;
using xmw::Cell;

constexpr int32_t kRate = 44100;
constexpr int32_t kBlock = 884;  // frames of a block at 44100 Hz

Cell Fx(uint8_t effect, uint8_t param, uint8_t note = 0, uint8_t instrument = 0)
{
    return Cell{.note = note, .instrument = instrument, .effect = effect, .param = param};
}

xmw::Sample Wave(uint32_t frames, uint8_t looptype, uint32_t loopstart, int32_t seed)
{
    xmw::Sample s;
    for (uint32_t i = 0; i < frames; i++)
        s.pcm.push_back(int16_t(((int32_t(i) * (97 + seed)) % 4001 - 2000) * 8));
    s.looptype = looptype;
    s.loopstart = looptype ? loopstart : 0;
    s.looplength = looptype ? frames - loopstart : 0;
    return s;
}

// Three instruments: a forward loop, a ping-pong loop under volume and pan
// envelopes with fade-out, a short unlooped hit; cells that keep the voices'
// volumes ramping, their notes handed over, and the speed changing.
xmw::Module SeekFixture()
{
    xmw::Module m = mirelo_test::OnePatternModule({}, 32, 4);
    m.instruments.clear();
    m.instruments.push_back(xmw::instrument_with(Wave(3000, 1, 1000, 0)));
    xmw::Instrument pp = xmw::instrument_with(Wave(2500, 2, 700, 5));
    pp.vol = xmw::envelope({{0, 64}, {8, 20}, {20, 50}, {40, 0}}, 1 | 2 | 4, 2, 1, 2);
    pp.pan = xmw::envelope({{0, 0}, {10, 64}, {30, 32}}, 1);
    pp.fadeout = 800;
    m.instruments.push_back(pp);
    m.instruments.push_back(xmw::instrument_with(Wave(900, 0, 0, 11)));
    m.add_pattern(32);
    m.orders = {0, 1, 0};
    for (int r = 0; r < 32; r += 4) {
        mirelo_test::PutCells(m, 0, {{r, 0, Fx(xmw::FX_VOLSLIDE, 0x0F, uint8_t(40 + r % 12), 1)},
                                     {r + 2, 2, Fx(xmw::FX_OFFSET, 2, 60, 3)}});
        mirelo_test::PutCells(m, 1, {{r, 1, Fx(xmw::FX_VIBRATO, 0x46, uint8_t(50 + r % 7), 2)},
                                     {r + 1, 3, Fx(xmw::FX_PORTA_UP, 0x08, 45, 1)}});
    }
    mirelo_test::PutCells(m, 0, {{3, 1, Fx(xmw::FX_EXTENDED, 0x60, 49, 2)},
                                 {7, 1, Fx(xmw::FX_EXTENDED, 0x62)},
                                 {9, 3, Fx(xmw::FX_SPEED, 3)},
                                 {12, 3, Fx(xmw::FX_SPEED, 140)},
                                 {14, 2, Fx(xmw::FX_EXTENDED, 0x57)},
                                 {20, 1, Cell{.note = xmw::NOTE_OFF}},
                                 {22, 3, Fx(xmw::FX_GLOBALVOL, 0x20)},
                                 {25, 3, Fx(xmw::FX_EXTENDED, 0xE1)}});
    mirelo_test::PutCells(m, 1, {{0, 0, Fx(xmw::FX_SPEED, 5)}, {16, 2, Fx(xmw::FX_SPEED, 90)},
                                 {18, 0, Fx(xmw::FX_TONEPORTA, 0x20, 70)},
                                 {24, 3, Fx(xmw::FX_GLOBALVOLSLIDE, 0x02)}});
    return m;
}

class Seeking : public mirelo_test::OfflineEngineTest {
protected:
    void SetUp() override
    {
        OfflineEngineTest::SetUp();
        bytes = xmw::write(SeekFixture());
    }
    void TearDown() override
    {
        for (TUNORA_SONG *s : songs) TUNORA_FreeSong(s);
        VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO);
        OfflineEngineTest::TearDown();
    }
    TUNORA_SONG *Load()
    {
        TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
        if (song) songs.push_back(song);
        return song;
    }
    // frames of a fresh song rendered from the top with these settings.
    std::vector<int16_t> Reference(int32_t repeat, int32_t frames, int32_t muted = -1,
                                   int32_t mode = TUNORA_MODE_DESIGNED)
    {
        TUNORA_SONG *song = Load();
        EXPECT_NE(song, nullptr);
        if (!song) return {};
        TUNORA_SetRepeat(song, repeat);
        TUNORA_SetMode(song, mode);
        if (muted >= 0) TUNORA_SetChannelMute(song, muted, true);
        EXPECT_TRUE(TUNORA_StartRender(song));
        std::vector<int16_t> pcm(size_t(frames) * 2);
        pcm.resize(size_t(TUNORA_Render(pcm.data(), frames)) * 2);
        return pcm;
    }
    std::vector<uint8_t> bytes;
    std::vector<TUNORA_SONG *> songs;
};

// Block and tick edges, the seek points' spacing, and frames drawn at random.
std::vector<uint64_t> Targets(uint64_t end)
{
    std::vector<uint64_t> t = {0, 1, kBlock - 1, kBlock, kBlock + 1, 882, 883, 881,
                               50 * kBlock - 1, 50 * kBlock, 50 * kBlock + 1, 100 * kBlock + 17};
    std::mt19937_64 random(7);
    for (int i = 0; i < 24; i++) t.push_back(random() % end);
    t.push_back(end - 1);
    std::erase_if(t, [&](uint64_t f) { return f >= end; });
    return t;
}

void ExpectFrom(const std::vector<int16_t> &ref, uint64_t from, const std::vector<int16_t> &got)
{
    ASSERT_LE(from * 2 + got.size(), ref.size()) << "from " << from;
    const auto at = ref.begin() + ptrdiff_t(from * 2);
    const size_t same = size_t(std::mismatch(got.begin(), got.end(), at).first - got.begin());
    EXPECT_EQ(same, got.size()) << "seek to " << from << ": first different frame " << same / 2;
}

TEST_F(Seeking, EveryFrameOnEveryMixerPathIsTheRenderFromTheTop)
{
    for (int32_t path = VOXLER_MIXERPATH_PORTABLE; path <= VOXLER_MIXERPATH_WIDEST; path++) {
        if (!VOXLER_Mixer_SetPath(path)) continue;
        TUNORA_SONG *probe = Load();
        ASSERT_NE(probe, nullptr);
        TUNORA_LENGTH length{};
        ASSERT_TRUE(TUNORA_GetLength(probe, 0, &length));
        const std::vector<int16_t> ref = Reference(0, int32_t(length.frames) + 10);
        ASSERT_EQ(ref.size() / 2, length.frames);
        // The fixture sounds nearly all along, so a wrong frame shows.
        EXPECT_GT(std::count_if(ref.begin(), ref.end(), [](int16_t v) { return v != 0; }),
                  ptrdiff_t(ref.size() * 9 / 10));
        TUNORA_SONG *song = Load();
        ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
        ASSERT_TRUE(TUNORA_StartRender(song));
        std::vector<int16_t> pcm(2 * 3000);
        for (const uint64_t target : Targets(length.frames)) {
            ASSERT_TRUE(TUNORA_Seek(song, target)) << target;
            TUNORA_POSITION where{};
            ASSERT_TRUE(TUNORA_GetPosition(song, &where));
            EXPECT_EQ(where.frames, target);
            pcm.resize(2 * 3000);
            pcm.resize(size_t(TUNORA_Render(pcm.data(), 3000)) * 2);
            EXPECT_EQ(pcm.size() / 2, std::min<uint64_t>(3000, length.frames - target));
            ExpectFrom(ref, target, pcm);
        }
    }
}

// The length walks the ticks alone and the points are taken as seeks reach
// them: on a song whose unlooped hits end and are handed over between
// voices while pattern loops, delays and a jump back shape its flow, the
// length is where a render from the top ends, in both modes, and seeks that
// go back and forth after it (the later ones inside points already taken)
// are the render from the top.
TEST_F(Seeking, TheTicksAloneGiveTheLengthAndSeeksStayExact)
{
    xmw::Module m = mirelo_test::OnePatternModule({}, 16, 3);
    m.instruments.clear();
    m.instruments.push_back(xmw::instrument_with(Wave(700, 0, 0, 3)));
    m.instruments.push_back(xmw::instrument_with(Wave(2000, 1, 500, 9)));
    m.add_pattern(16);
    m.orders = {0, 1, 0, 1};
    for (int r = 0; r < 16; r++)
        mirelo_test::PutCells(m, 0, {{r, 0, Fx(0, 0, uint8_t(40 + r % 5), 1)},
                                     {r, 1, Fx(0, 0, r % 3 ? 0 : uint8_t(50 + r), 2)}});
    mirelo_test::PutCells(m, 0, {{0, 2, Fx(xmw::FX_EXTENDED, 0x60)},
                                 {5, 2, Fx(xmw::FX_EXTENDED, 0x62)},
                                 {9, 2, Fx(xmw::FX_EXTENDED, 0xE2)}});
    mirelo_test::PutCells(m, 1, {{2, 2, Fx(xmw::FX_SPEED, 2)}, {11, 2, Fx(xmw::FX_SPEED, 200)},
                                 {15, 2, Fx(xmw::FX_JUMP, 2)}});
    bytes = xmw::write(m);
    for (const int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
        TUNORA_SONG *song = Load();
        ASSERT_NE(song, nullptr);
        ASSERT_TRUE(TUNORA_SetMode(song, mode));
        ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
        TUNORA_LENGTH length{};
        ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
        const std::vector<int16_t> ref = Reference(0, int32_t(length.frames) + 5000, -1, mode);
        ASSERT_EQ(ref.size() / 2, length.frames) << mode;
        // Scanned again while it plays: the seeks begin from that scan.
        ASSERT_TRUE(TUNORA_StartRender(song));
        ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
        ASSERT_GT(length.frames, uint64_t(120 * kBlock)) << "the seeks below cross points";
        std::vector<int16_t> pcm;
        for (const uint64_t target : {uint64_t(60 * kBlock + 5), uint64_t(3), uint64_t(110 * kBlock - 1),
                                      length.frames - 2000, uint64_t(51 * kBlock)}) {
            ASSERT_TRUE(TUNORA_Seek(song, target)) << target;
            pcm.assign(2 * 1500, 0);
            pcm.resize(size_t(TUNORA_Render(pcm.data(), 1500)) * 2);
            ExpectFrom(ref, target, pcm);
        }
    }
}

// Float frames after a seek are those of the 16-bit render before the clip.
TEST_F(Seeking, TheFloatRenderSeeksAlike)
{
    const std::vector<int16_t> ref = Reference(-1, 200000);
    TUNORA_SONG *song = Load();
    ASSERT_TRUE(TUNORA_StartRender(song));
    for (const uint64_t target : {uint64_t(123457), uint64_t(5), uint64_t(60001)}) {
        ASSERT_TRUE(TUNORA_Seek(song, target));
        std::vector<float> floats(2 * 2000);
        ASSERT_EQ(TUNORA_RenderFloat(floats.data(), 2000), 2000);
        std::vector<int16_t> clipped(2 * 2000);
        for (size_t i = 0; i < floats.size(); i++) floats[i] *= 32768.0f;
        VOXLER_MixerClipCopy_Float32(clipped.data(), floats.data(), 2000);
        ExpectFrom(ref, target, clipped);
    }
}

// Laps after the first, and a muted channel: the seek walks on from the
// first lap's points with the song's own settings.
TEST_F(Seeking, LaterLapsAndMutesAreTheRenderFromTheTop)
{
    TUNORA_SONG *probe = Load();
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(probe, 0, &length));
    for (const int32_t muted : {-1, 1}) {
        // Each lap begins with the speed the last one left: three laps are
        // longer than three first laps.
        const std::vector<int16_t> ref = Reference(2, int32_t(length.frames) * 4, muted);
        const int32_t total = int32_t(ref.size() / 2);
        ASSERT_GT(total, int32_t(length.frames) * 2);
        ASSERT_LT(total, int32_t(length.frames) * 4);
        TUNORA_SONG *song = Load();
        ASSERT_TRUE(TUNORA_SetRepeat(song, 2));
        if (muted >= 0) {
            ASSERT_TRUE(TUNORA_SetChannelMute(song, muted, true));
        }
        ASSERT_TRUE(TUNORA_StartRender(song));
        std::vector<int16_t> pcm(2 * 2000);
        for (const uint64_t target : {length.frames + 4000, uint64_t(total) - 1500, uint64_t(777)}) {
            ASSERT_TRUE(TUNORA_Seek(song, target)) << target;
            pcm.resize(size_t(TUNORA_Render(pcm.data(), 2000)) * 2);
            ExpectFrom(ref, target, pcm);
            pcm.resize(2 * 2000);
        }
    }
}

// Tracker mode has its own flow (a loop's start row carries into the next
// pattern) and effects: a seek follows the mode the song renders in, and a
// change of mode between renders takes new seek points.
TEST_F(Seeking, TrackerModeSeeksAsItRenders)
{
    const std::vector<int16_t> tracker = Reference(-1, 300000, -1, TUNORA_MODE_TRACKER);
    const std::vector<int16_t> designed = Reference(-1, 300000);
    TUNORA_SONG *song = Load();
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> pcm(2 * 2000);
    for (const int32_t mode : {TUNORA_MODE_TRACKER, TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
        ASSERT_TRUE(TUNORA_SetMode(song, mode));
        for (const uint64_t target : {uint64_t(250000), uint64_t(44199), uint64_t(3)}) {
            ASSERT_TRUE(TUNORA_Seek(song, target)) << target;
            pcm.resize(size_t(TUNORA_Render(pcm.data(), 2000)) * 2);
            ExpectFrom(mode == TUNORA_MODE_TRACKER ? tracker : designed, target, pcm);
            pcm.resize(2 * 2000);
        }
    }
    EXPECT_FALSE(tracker == designed);
}

// Past the end, or a song not playing: false, and the render goes on as if
// nothing had been asked.
TEST_F(Seeking, RefusedSeeksChangeNothing)
{
    TUNORA_SONG *probe = Load();
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(probe, 0, &length));
    const std::vector<int16_t> ref = Reference(0, 40000);
    TUNORA_SONG *song = Load();
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> pcm(2 * 20000);
    ASSERT_EQ(TUNORA_Render(pcm.data(), 20000), 20000);
    EXPECT_FALSE(TUNORA_Seek(song, length.frames));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
    EXPECT_FALSE(TUNORA_Seek(song, UINT64_MAX));
    EXPECT_FALSE(TUNORA_Seek(probe, 100));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_STATE);
    EXPECT_FALSE(TUNORA_Seek(nullptr, 100));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
    ASSERT_EQ(TUNORA_Render(pcm.data(), 20000), 20000);
    ExpectFrom(ref, 20000, pcm);
    TUNORA_POSITION where{};
    ASSERT_TRUE(TUNORA_GetPosition(song, &where));
    EXPECT_EQ(where.frames, 40000u);
    EXPECT_TRUE(TUNORA_SeekMs(song, 500));
    EXPECT_EQ(TUNORA_GetPosition(song, &where) ? where.frames : 0, uint64_t(kRate / 2));
}

// Laps after the second are passed over by arithmetic: from the third on
// each plays the second's rows and lasts as long, so a seek anywhere in them
// (laps 3 to 6 of a song repeated 5 times, or a billion laps into one that
// repeats forever) lands where a render from the top is, the frames after
// it those the render gives, and the position counts every lap (the targets
// keep a few blocks from a lap's start, where the block reported straddles
// two laps).
TEST_F(Seeking, FarLapsLandByArithmeticAsTheRenderFromTheTop)
{
    TUNORA_SONG *probe = Load();
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(probe, 0, &length));
    const std::vector<int16_t> ref = Reference(5, int32_t(length.frames) * 8);
    const uint64_t first = length.frames, total = ref.size() / 2;
    // The second lap starts with the speed the first left: longer or shorter.
    ASSERT_NE((total - first) / 5, first);
    ASSERT_EQ((total - first) % 5, 0u);
    const uint64_t lap = (total - first) / 5;
    struct Case {
        int32_t repeat;
        uint64_t target;   // the frame sought
        uint64_t same;     // the frame of ref that sounds the same
        int32_t laps;      // laps completed there
    };
    const uint64_t billion = 1000000000;
    const Case cases[] = {
        {5, first + 3 * lap + 4000, first + 3 * lap + 4000, 4},
        {5, total - 1500, total - 1500, 5},
        {5, first + 4 * lap + 3000, first + 4 * lap + 3000, 5},
        {-1, first + 2 * lap + 5000, first + 2 * lap + 5000, 3},
        {-1, first + billion * lap + 5000, first + 2 * lap + 5000, int32_t(billion) + 1},
        {-1, first + billion * lap - 3000, first + 2 * lap - 3000, int32_t(billion)},
    };
    std::vector<int16_t> pcm(2 * 2000);
    for (const Case &c : cases) {
        TUNORA_SONG *song = Load();
        ASSERT_TRUE(TUNORA_SetRepeat(song, c.repeat));
        ASSERT_TRUE(TUNORA_StartRender(song));
        ASSERT_TRUE(TUNORA_Seek(song, c.target)) << c.target;
        TUNORA_POSITION where{};
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        EXPECT_EQ(where.frames, c.target);
        pcm.resize(size_t(TUNORA_Render(pcm.data(), 2000)) * 2);
        EXPECT_EQ(pcm.size() / 2, std::min<uint64_t>(2000, total - c.same)) << c.target;
        ExpectFrom(ref, c.same, pcm);
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        EXPECT_EQ(where.laps, c.laps) << c.target;
        pcm.resize(2 * 2000);
    }
    // Past the last of five laps: the end.
    TUNORA_SONG *song = Load();
    ASSERT_TRUE(TUNORA_SetRepeat(song, 5));
    ASSERT_TRUE(TUNORA_StartRender(song));
    EXPECT_FALSE(TUNORA_Seek(song, total));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
}

// The largest frames and times, on songs that end after one lap, after six
// and never: refused (past the end, or past 2^53 frames or INT32_MAX laps),
// and the render goes on where it was.
TEST_F(Seeking, TheLargestFramesAndTimesAreRefusedAtOnce)
{
    const std::vector<int16_t> ref = Reference(-1, 40000);
    struct Case {
        int32_t repeat;
        uint64_t value;
        bool ms;
    };
    const Case cases[] = {
        {-1, UINT64_MAX, false}, {0, UINT64_MAX, false}, {5, UINT64_MAX, false},
        {-1, UINT64_MAX, true},  {0, UINT64_MAX, true},  {5, UINT64_MAX, true},
        {-1, (uint64_t(1) << 53), false}, {-1, (uint64_t(1) << 53) - 1, false},
    };
    std::vector<int16_t> pcm(2 * 20000);
    for (const Case &c : cases) {
        TUNORA_SONG *song = Load();
        ASSERT_TRUE(TUNORA_SetRepeat(song, c.repeat));
        ASSERT_TRUE(TUNORA_StartRender(song));
        ASSERT_EQ(TUNORA_Render(pcm.data(), 20000), 20000);
        EXPECT_FALSE(c.ms ? TUNORA_SeekMs(song, c.value) : TUNORA_Seek(song, c.value))
            << c.repeat << " " << c.value;
        EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
        TUNORA_POSITION where{};
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        EXPECT_EQ(where.frames, 20000u);
        ASSERT_EQ(TUNORA_Render(pcm.data(), 20000), 20000);
        ExpectFrom(ref, 20000, pcm);
    }
}

// The device path: the buffer is rendered again from the target's block,
// the device starts at the target inside it, and the queries report it.
TEST_F(Seeking, TheDevicePathStartsAtTheFrame)
{
    const std::vector<int16_t> ref = Reference(-1, 600000);
    ASSERT_EQ(VOXLER_WaveOut_OpenManual(&VOXLER_WaveOutHandle, kRate), 0);
    TUNORA_SONG *song = Load();
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const int32_t buffer = VOXLER_BufferSize;
    for (const uint64_t target : {uint64_t(250001), uint64_t(884 * 3), uint64_t(9)}) {
        ASSERT_TRUE(TUNORA_Seek(song, target)) << target;
        const uint64_t offset = target % kBlock;
        uint64_t bytes = 0;
        EXPECT_EQ(VOXLER_WaveOut_GetPosition(VOXLER_WaveOutHandle, &bytes), 0);
        EXPECT_EQ(bytes, offset * 4);
        const std::vector<int16_t> heard(VOXLER_MixBlock.data + offset * 2,
                                         VOXLER_MixBlock.data + size_t(buffer) * 2);
        ExpectFrom(ref, target, heard);
        TUNORA_POSITION where{};
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        EXPECT_EQ(where.frames, target - offset + kBlock);  // the end of the block heard
    }
    TUNORA_StopSong(song);
}

// ---------------------------------------------------------------------------
// The row walk
// ---------------------------------------------------------------------------

using mirelo_test::FlowRow;

FlowRow RowOf(const TUNORA_ROWEVENT &e)
{
    return FlowRow{e.order, e.row, e.tempo, e.bpm, e.frame, e.lap};
}

// Rows a walk reports, until the callback has taken stopafter of them.
struct RowLog {
    std::vector<FlowRow> rows;
    size_t stopafter = SIZE_MAX;
};

bool LogRow(const TUNORA_ROWEVENT *row, void *user)
{
    RowLog &log = *static_cast<RowLog *>(user);
    log.rows.push_back(RowOf(*row));
    return log.rows.size() < log.stopafter;
}

std::vector<FlowRow> WalkedRows(TUNORA_SONG *song, int32_t rate)
{
    RowLog log;
    EXPECT_TRUE(TUNORA_WalkRows(song, rate, LogRow, &log));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_OK);
    return log.rows;
}

class RowWalk : public mirelo_test::OfflineSongsTest {};

// Every row, its frame, speed and lap as the flow effects give them, in each
// mode, for one lap (repeat 0, and forever, which walks one) and for more.
TEST_F(RowWalk, RowsAreTheWalkOfTheFlowEffects)
{
    int modesdiffer = 0;
    for (const mirelo_test::FlowCase &c : mirelo_test::FlowCases()) {
        TUNORA_SONG *song = Load(c.module);
        ASSERT_NE(song, nullptr) << c.name;
        for (const int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
            ASSERT_TRUE(TUNORA_SetMode(song, mode));
            const bool tracker = mode == TUNORA_MODE_TRACKER;
            for (const int32_t repeat : {-1, 0, 2}) {
                ASSERT_TRUE(TUNORA_SetRepeat(song, repeat));
                for (const int32_t rate : {kRate, 8000}) {
                    std::vector<FlowRow> expected;
                    const int laps = repeat < 0 ? 1 : repeat + 1;
                    mirelo_test::WalkFlow(c.module, rate, laps, tracker, &expected);
                    EXPECT_EQ(WalkedRows(song, rate), expected) << c.name << ", mode " << mode
                        << ", repeat " << repeat << ", " << rate << " Hz";
                }
            }
        }
        std::vector<FlowRow> designed, tracker;
        mirelo_test::WalkFlow(c.module, kRate, 1, false, &designed);
        mirelo_test::WalkFlow(c.module, kRate, 1, true, &tracker);
        modesdiffer += designed != tracker;
    }
    // The fixtures hold flows the modes play apart (a loop into the next
    // pattern, a delay before a speed).
    EXPECT_GE(modesdiffer, 2);
}

// What a render from the top plays: each row's first tick, as the filler
// runs it with the voices mixed, at the frame the walk gives.
std::vector<FlowRow> g_heard;
void HearingTick(TUNORA_SONG *song)
{
    const bool first = song->tick == 0;
    const uint64_t frame = VOXLER_MixBlock.rendered;
    TUNORA_UpdateXM(song);
    if (first && !VOXLER_MixBlock.ended)
        g_heard.push_back({song->order, song->cellrow, std::max<int32_t>(song->tempo, 1),
                           std::max<int32_t>(song->bpm, 1), frame, VOXLER_MixBlock.laps});
}

TEST_F(RowWalk, RowsAreThoseARenderPlays)
{
    for (const int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
        TUNORA_SONG *song = Load(SeekFixture());
        ASSERT_NE(song, nullptr);
        ASSERT_TRUE(TUNORA_SetMode(song, mode));
        ASSERT_TRUE(TUNORA_SetRepeat(song, 1));
        const std::vector<FlowRow> walked = WalkedRows(song, 0);
        g_heard.clear();
        song->ontick = HearingTick;
        ASSERT_TRUE(TUNORA_StartRender(song));
        std::vector<int16_t> pcm(2 * 4096);
        while (TUNORA_Render(pcm.data(), 4096) > 0) {
        }
        song->ontick = TUNORA_UpdateXM;
        EXPECT_EQ(walked, g_heard) << "mode " << mode;
        ASSERT_FALSE(walked.empty());
        EXPECT_EQ(walked.back().lap, 1);
    }
}

// The callback's false ends the walk at once: no row after it (rows of one
// tick at 255 BPM, two to a block), and the walk still counts as done; the
// next walk reports every row again.
// The position names the row being played at the end of the block last
// pulled (a row that starts right there has begun), as the walk reports it,
// also while a pattern loop jumps back: a loop to row 0 (whose jump leaves
// the song's row at -1, which GetRow reports as 255, as designed) and one to
// row 5, in both modes, block after block.
TEST_F(RowWalk, ThePositionsRowIsTheRowPlaying)
{
    xmw::Module m = mirelo_test::OrdersModule({0, 1}, 2, 12);
    mirelo_test::PutCells(m, 0, {{0, 0, Fx(xmw::FX_EXTENDED, 0x60)}, {2, 0, Fx(xmw::FX_EXTENDED, 0x62)}});
    mirelo_test::PutCells(m, 1, {{5, 1, Fx(xmw::FX_EXTENDED, 0x60)}, {7, 1, Fx(xmw::FX_EXTENDED, 0x61)}});
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    for (const int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
        ASSERT_TRUE(TUNORA_SetMode(song, mode));
        const std::vector<FlowRow> rows = WalkedRows(song, 0);
        ASSERT_TRUE(TUNORA_StartRender(song));
        std::vector<int16_t> pcm(2 * 1000);
        int blocks = 0;
        for (int32_t n; (n = TUNORA_Render(pcm.data(), 1000)) > 0; blocks++) {
            TUNORA_POSITION where{};
            ASSERT_TRUE(TUNORA_GetPosition(song, &where));
            const uint64_t block = uint64_t(VOXLER_BlockSize);
            const uint64_t end = (where.frames + block - 1) / block * block;
            const auto playing = std::find_if(rows.rbegin(), rows.rend(),
                                              [&](const FlowRow &r) { return r.frame <= end; });
            ASSERT_NE(playing, rows.rend());
            EXPECT_EQ(std::tie(where.order, where.row), std::tie(playing->order, playing->row))
                << "mode " << mode << ", frame " << where.frames;
        }
        EXPECT_GT(blocks, 50);
    }
}

TEST_F(RowWalk, TheCallbackStopsTheWalk)
{
    xmw::Module m = mirelo_test::FlowCases()[4].module;
    m.tempo = 1;
    m.bpm = 255;
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    const std::vector<FlowRow> all = WalkedRows(song, 0);
    ASSERT_GT(all.size(), 20u);
    for (const size_t stop : {size_t(1), size_t(2), size_t(17), all.size()}) {
        RowLog log;
        log.stopafter = stop;
        EXPECT_TRUE(TUNORA_WalkRows(song, 0, LogRow, &log));
        EXPECT_EQ(log.rows, std::vector<FlowRow>(all.begin(), all.begin() + ptrdiff_t(stop)));
    }
    EXPECT_EQ(WalkedRows(song, 0), all);
}

// A walk prepares no seek points and drops none: a seek after it walks as
// little as one after the length scan alone, though the walk ran at another
// rate.
int g_ticks = 0;
void CountedTick(TUNORA_SONG *song)
{
    g_ticks++;
    TUNORA_UpdateXM(song);
}

TEST_F(RowWalk, AWalkLeavesTheSeekPointsAlone)
{
    TUNORA_SONG *song = Load(SeekFixture());
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_StartRender(song));
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
    // The first seek this far takes the points up to its target.
    ASSERT_TRUE(TUNORA_Seek(song, length.frames - 1000));
    song->ontick = CountedTick;
    int ticks[2] = {};
    for (int &seek : ticks) {
        g_ticks = 0;
        ASSERT_TRUE(TUNORA_Seek(song, length.frames - 1000));
        seek = g_ticks;
        ASSERT_FALSE(WalkedRows(song, 22050).empty());
    }
    song->ontick = TUNORA_UpdateXM;
    EXPECT_EQ(ticks[1], ticks[0]);
    EXPECT_LT(ticks[0], 100);  // about a second of ticks from the last point
}

// A walk runs on an engine of its own: while it runs, the queries answer for
// the song heard exactly as before it (an ended render stays ended).
struct Heard {
    TUNORA_SONG *song;
    TUNORA_POSITION before;
    int asked = 0, unchanged = 0;
};

bool AskPosition(const TUNORA_ROWEVENT *, void *user)
{
    Heard &h = *static_cast<Heard *>(user);
    TUNORA_POSITION where{};
    h.asked++;
    if (TUNORA_GetPosition(h.song, &where) && where.frames == h.before.frames &&
        where.laps == h.before.laps && where.order == h.before.order &&
        where.row == h.before.row && where.ended == h.before.ended)
        h.unchanged++;
    return true;
}

TEST_F(RowWalk, TheQueriesAnswerThroughAWalk)
{
    TUNORA_SONG *heard = Load(mirelo_test::OrdersModule({0}, 1, 4));
    TUNORA_SONG *walked = Load(mirelo_test::FlowCases()[0].module);
    ASSERT_TRUE(TUNORA_SetRepeat(heard, 0));
    ASSERT_TRUE(TUNORA_StartRender(heard));
    std::vector<int16_t> pcm(2 * 4096);
    while (TUNORA_Render(pcm.data(), 4096) > 0) {
    }
    TUNORA_POSITION before{}, after{};
    ASSERT_TRUE(TUNORA_GetPosition(heard, &before));
    ASSERT_TRUE(before.ended);
    for (TUNORA_SONG *song : {walked, heard}) {
        Heard h{heard, before};
        ASSERT_TRUE(TUNORA_WalkRows(song, 0, AskPosition, &h));
        EXPECT_GT(h.asked, 0);
        EXPECT_EQ(h.unchanged, h.asked);
        ASSERT_TRUE(TUNORA_GetPosition(heard, &after));
        EXPECT_EQ(after.frames, before.frames);
        EXPECT_EQ(after.laps, before.laps);
        EXPECT_EQ(after.order, before.order);
        EXPECT_EQ(after.row, before.row);
        EXPECT_TRUE(after.ended);
    }
    EXPECT_EQ(TUNORA_Render(pcm.data(), 4096), 0);
}

// Real modules in both modes: the rows start at the top, in time order, and
// the second lap's first row starts where the length scan ends the first.
TEST_F(RowWalk, CorpusLapsEndWhereTheNextLapsFirstRowStarts)
{
    const std::vector<std::string> corpus = mirelo_test::CorpusModules();
    if (corpus.empty()) GTEST_SKIP() << "no module corpus at " << MIRELO_CORPUS_DIR;
    int walked = 0;
    for (const std::string &path : corpus) {
        TUNORA_SONG *song = LoadFile(path);
        ASSERT_NE(song, nullptr) << path;
        ASSERT_TRUE(TUNORA_SetRepeat(song, 1));
        for (const int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
            SCOPED_TRACE(path + (mode ? " (tracker)" : ""));
            ASSERT_TRUE(TUNORA_SetMode(song, mode));
            TUNORA_LENGTH length{};
            ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
            const std::vector<FlowRow> rows = WalkedRows(song, 0);
            ASSERT_FALSE(rows.empty());
            const FlowRow &top = rows.front();
            EXPECT_EQ(std::tie(top.order, top.row, top.frame, top.lap),
                      std::make_tuple(0, 0, uint64_t(0), 0));
            const auto earlier = [](const FlowRow &a, const FlowRow &b) { return a.frame < b.frame; };
            EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), earlier));
            const auto second =
                std::find_if(rows.begin(), rows.end(), [](const FlowRow &r) { return r.lap == 1; });
            if (length.capped) continue;
            ASSERT_NE(second, rows.end());
            EXPECT_EQ(second->frame, length.frames);
            EXPECT_LT(std::prev(second)->frame, length.frames);
            walked++;
        }
    }
    EXPECT_GT(walked, 0);
}

// Refusals: no song or callback, a rate the engine cannot serve. A walk of
// the song from inside its own walk's callback runs on an engine of its
// own: both walks report every row.
struct Nested {
    TUNORA_SONG *song;
    int rows = 0;
    bool refused = false;
    TUNORA_RESULT result = TUNORA_OK;
};

bool WalkAgain(const TUNORA_ROWEVENT *, void *user)
{
    Nested &n = *static_cast<Nested *>(user);
    RowLog inner;
    if (n.rows++ == 0) {
        n.refused = !TUNORA_WalkRows(n.song, 0, LogRow, &inner) && inner.rows.empty();
        n.result = TUNORA_GetLastResult();
    }
    return true;
}

TEST_F(RowWalk, RefusalsReportNoRow)
{
    TUNORA_SONG *song = Load(mirelo_test::FlowCases()[0].module);
    ASSERT_NE(song, nullptr);
    RowLog log;
    EXPECT_FALSE(TUNORA_WalkRows(nullptr, 0, LogRow, &log));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
    EXPECT_FALSE(TUNORA_WalkRows(song, 0, nullptr, &log));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
    for (const int32_t rate : {100, 344, 768001, -5}) {
        EXPECT_FALSE(TUNORA_WalkRows(song, rate, LogRow, &log)) << rate;
        EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT) << rate;
    }
    EXPECT_TRUE(log.rows.empty());
    Nested nested{song};
    EXPECT_TRUE(TUNORA_WalkRows(song, 0, WalkAgain, &nested));
    EXPECT_FALSE(nested.refused);
    EXPECT_EQ(nested.result, TUNORA_OK);
    EXPECT_EQ(size_t(nested.rows), WalkedRows(song, 0).size());
}

}  // namespace

