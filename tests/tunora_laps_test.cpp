// Where a song's lap ends and what its end does: TUNORA_GetLength against an
// independent walk of the pattern flow (B, D, E6, EE, F) on fixtures and the
// corpus, repeat counts, the end of a render and of the device path, the
// pattern-loop key, the 4-hour ceiling, and a length scan that leaves the
// engine as it found it.
#include "engine_fixture.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "player_trace.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using mirelo_test::Put;
using xmw::Cell;

constexpr int32_t kRate = 44100;

Cell Fx(uint8_t effect, uint8_t param)
{
    return Cell{.effect = effect, .param = param};
}

Cell Loop(uint8_t y)
{
    return Fx(xmw::FX_EXTENDED, uint8_t(0x60 | y));
}

// The test's own reading of the flow effects, sharing nothing with the
// library: rows in order, jumps and breaks, pattern loops, pattern delays,
// speed and BPM; a lap ends at an (order, row, loop counts) already seen, and
// its frames are the ticks times floor(5 x rate / (2 x BPM)).
uint64_t WalkLength(const xmw::Module &m, int32_t rate)
{
    const int songlength = int(m.orders.size());
    int order = 0, row = 0, tempo = m.tempo, bpm = m.bpm;
    std::vector<int> looprow(size_t(m.channels), 0), loopcount(size_t(m.channels), 0);
    std::set<std::vector<int>> seen;
    uint64_t frames = 0;
    for (;;) {
        std::vector<int> key{order, row};
        key.insert(key.end(), loopcount.begin(), loopcount.end());
        if (!seen.insert(key).second) return frames;
        const xmw::Pattern &p = m.patterns[m.orders[size_t(order)]];
        int nextorder = -1, nextrow = -1, delay = 0;
        bool jumped = false;
        for (int c = 0; c < m.channels; c++) {
            const Cell &cell = p.cells[size_t(row) * size_t(m.channels) + size_t(c)];
            const int x = cell.param >> 4, y = cell.param & 15;
            if (cell.effect == xmw::FX_SPEED) (cell.param < 32 ? tempo : bpm) = cell.param;
            if (cell.effect == xmw::FX_JUMP) {
                nextrow = 0;
                nextorder = cell.param < songlength ? cell.param : 0;
                jumped = true;
            }
            if (cell.effect == xmw::FX_BREAK) {
                nextrow = std::min(10 * x + y, 64) > 63 ? 0 : 10 * x + y;
                if (!jumped) nextorder = order + 1;
                if (nextorder >= songlength) nextorder = 0;
            }
            if (cell.effect == xmw::FX_EXTENDED && x == 6 && y == 0) looprow[size_t(c)] = row;
            if (cell.effect == xmw::FX_EXTENDED && x == 6 && y > 0) {
                int &count = loopcount[size_t(c)];
                count = count == 0 ? y : count - 1;
                if (count != 0) row = looprow[size_t(c)] - 1;
            }
            if (cell.effect == xmw::FX_EXTENDED && x == 14) delay = tempo * y;
        }
        frames += uint64_t(std::max(1, tempo + delay)) * uint64_t(5 * rate / (2 * bpm));
        if (nextrow == -1) {
            nextrow = row + 1;
            if (nextrow >= p.rows) {
                nextorder = order + 1 >= songlength ? m.restart : order + 1;
                nextrow = 0;
            }
        }
        if (nextorder >= 0) order = nextorder;
        row = nextrow;
        if (row >= m.patterns[m.orders[size_t(order)]].rows) row = 0;
    }
}

struct FlowCase {
    const char *name;
    xmw::Module module;
};

xmw::Module Orders(std::vector<uint8_t> orders, int patterns, int rows)
{
    xmw::Module m = mirelo_test::OnePatternModule({{0, 0, Cell{.note = 49, .instrument = 1}}}, rows, 4);
    for (int p = 1; p < patterns; p++) m.add_pattern(rows);
    m.orders = std::move(orders);
    return m;
}

std::vector<FlowCase> FlowCases()
{
    std::vector<FlowCase> cases;
    cases.push_back({"plain", Orders({0, 1, 0}, 2, 16)});
    xmw::Module speed = Orders({0, 1}, 2, 16);
    mirelo_test::PutCells(speed, 0, {{3, 1, Fx(xmw::FX_SPEED, 3)}, {9, 2, Fx(xmw::FX_SPEED, 200)}});
    mirelo_test::PutCells(speed, 1, {{5, 0, Fx(xmw::FX_SPEED, 33)}, {6, 3, Fx(xmw::FX_SPEED, 0)}});
    cases.push_back({"speed and BPM", speed});
    xmw::Module brk = Orders({0, 1, 0}, 2, 16);
    mirelo_test::PutCells(brk, 0, {{4, 2, Fx(xmw::FX_BREAK, 0x08)}});
    cases.push_back({"pattern break", brk});
    xmw::Module jump = Orders({0, 1, 1}, 2, 16);
    mirelo_test::PutCells(jump, 1, {{10, 3, Fx(xmw::FX_JUMP, 0)}});
    cases.push_back({"jump back", jump});
    xmw::Module loops = Orders({0, 1}, 2, 16);
    mirelo_test::PutCells(loops, 0, {{2, 1, Loop(0)}, {7, 1, Loop(3)}, {9, 2, Loop(0)}, {12, 2, Loop(2)}});
    cases.push_back({"pattern loops", loops});
    xmw::Module delay = Orders({0}, 1, 16);
    mirelo_test::PutCells(delay, 0, {{1, 0, Fx(xmw::FX_EXTENDED, 0xE2)}, {5, 1, Fx(xmw::FX_SPEED, 4)},
                                     {5, 2, Fx(xmw::FX_EXTENDED, 0xE3)}});
    cases.push_back({"pattern delay", delay});
    xmw::Module restart = Orders({0, 1, 0, 1}, 2, 8);
    restart.restart = 1;
    mirelo_test::PutCells(restart, 1, {{7, 0, Fx(xmw::FX_SPEED, 90)}});
    cases.push_back({"restart position", restart});
    xmw::Module tempo0 = Orders({0}, 1, 16);
    mirelo_test::PutCells(tempo0, 0, {{2, 0, Fx(xmw::FX_SPEED, 0)}, {10, 0, Fx(xmw::FX_SPEED, 5)}});
    cases.push_back({"tempo 0", tempo0});
    return cases;
}

class Laps : public mirelo_test::OfflineEngineTest {
protected:
    void TearDown() override
    {
        for (TUNORA_SONG *s : songs) TUNORA_FreeSong(s);
        OfflineEngineTest::TearDown();
    }
    TUNORA_SONG *Load(const xmw::Module &m)
    {
        TUNORA_SONG *song = mirelo_test::LoadFromBytes(xmw::write(m));
        if (song) songs.push_back(song);
        return song;
    }
    std::vector<TUNORA_SONG *> songs;
};

// Renders until TUNORA_Render gives 0 (or cap frames); the frames it gave.
std::vector<int16_t> RenderToEnd(int32_t chunk, uint64_t cap = uint64_t(kRate) * 600)
{
    std::vector<int16_t> all, pcm(size_t(chunk) * 2);
    while (all.size() / 2 < cap) {
        const int32_t want = int32_t(std::min<uint64_t>(uint64_t(chunk), cap - all.size() / 2));
        const int32_t n = TUNORA_Render(pcm.data(), want);
        if (n == 0) break;
        all.insert(all.end(), pcm.begin(), pcm.begin() + 2 * n);
    }
    return all;
}

TEST_F(Laps, LengthIsTheWalkOfTheFlowEffects)
{
    for (const FlowCase &c : FlowCases()) {
        TUNORA_SONG *song = Load(c.module);
        ASSERT_NE(song, nullptr) << c.name;
        for (const int32_t rate : {kRate, 48000, 8000}) {
            TUNORA_LENGTH length{};
            ASSERT_TRUE(TUNORA_GetLength(song, rate, &length)) << c.name;
            EXPECT_EQ(length.frames, WalkLength(c.module, rate)) << c.name << " at " << rate;
            EXPECT_EQ(length.ms, length.frames * 1000 / uint64_t(rate)) << c.name;
            EXPECT_FALSE(length.capped) << c.name;
        }
        // The table of repeated arrivals is full-sized only where a pattern
        // loop can make one; the lengths above hold with either.
        bool loops = false;
        for (const auto order : c.module.orders)
            for (const Cell &cell : c.module.patterns[size_t(order)].cells)
                loops |= cell.effect == xmw::FX_EXTENDED && (cell.param >> 4) == 6 &&
                         (cell.param & 15) != 0;
        ASSERT_NE(song->state, nullptr) << c.name;
        EXPECT_EQ(song->state->tables.repeats, loops ? TUNORA_LAPREPEATS : TUNORA_LAPREPEATSFEW)
            << c.name;
    }
}

// One lap renders exactly the length; n more laps n + 1 times it for a song
// whose every lap starts alike; the render then gives 0, and the position
// says ended with the laps done.
TEST_F(Laps, RepeatCountsEndTheRenderAtTheirLaps)
{
    const xmw::Module m = FlowCases()[0].module;  // back to the top at the same speed
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
    for (const int32_t laps : {0, 1, 3}) {
        ASSERT_TRUE(TUNORA_SetRepeat(song, laps));
        for (const int32_t chunk : {1000, 884, 4096}) {
            ASSERT_TRUE(TUNORA_StartRender(song));
            const std::vector<int16_t> pcm = RenderToEnd(chunk);
            EXPECT_EQ(pcm.size() / 2, length.frames * uint64_t(laps + 1)) << laps << " laps";
            int16_t more[8];
            EXPECT_EQ(TUNORA_Render(more, 4), 0);
            TUNORA_POSITION where{};
            ASSERT_TRUE(TUNORA_GetPosition(song, &where));
            EXPECT_TRUE(where.ended);
            EXPECT_EQ(where.laps, laps);
            EXPECT_EQ(where.frames, pcm.size() / 2);
        }
    }
    EXPECT_FALSE(TUNORA_SetRepeat(song, -2));
    EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
}

// Forever, as designed: the render goes on past the lap, laps counted, and
// its samples are those of a song without any end bookkeeping.
TEST_F(Laps, ForeverPlaysOnAndCountsLaps)
{
    const xmw::Module m = FlowCases()[0].module;
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
    ASSERT_TRUE(TUNORA_StartRender(song));
    const std::vector<int16_t> pcm = RenderToEnd(4096, length.frames * 5 / 2);
    EXPECT_EQ(pcm.size() / 2, length.frames * 5 / 2);
    TUNORA_POSITION where{};
    ASSERT_TRUE(TUNORA_GetPosition(song, &where));
    EXPECT_FALSE(where.ended);
    EXPECT_EQ(where.laps, 2);
}

// A song whose loop start row (E60) stays set when it comes back to its top
// ends after one lap; a loop back (E61) that comes before its E60 in the
// pattern uses a start row set elsewhere, and the same rows then play on
// differently, so that arrival is a new one.
TEST_F(Laps, TheLoopStartRowCountsWhereALoopBackUsesIt)
{
    xmw::Module top = Orders({0, 1}, 2, 8);
    mirelo_test::PutCells(top, 1, {{2, 0, Loop(0)}, {4, 0, Loop(2)}});
    xmw::Module late = Orders({0}, 1, 8);
    mirelo_test::PutCells(late, 0, {{2, 0, Loop(1)}, {3, 0, Loop(0)}, {4, 1, Fx(xmw::FX_JUMP, 0)}});
    // Rows of each lap, tempo 6, one frame count per tick at 125 BPM.
    const uint64_t tick = 5 * kRate / (2 * 125);
    const struct {
        const xmw::Module *module;
        uint64_t rows;
    } cases[] = {
        {&top, 8 + 8 + 2 * 3},  // order 0, order 1 with rows 2..4 twice more
        // r0 r1 r2 (loop to 0) r0 r1 r2 r3 r4 (jump) r0 r1 r2 (loop to 3) r3 r4 (jump) r0 r1 r2;
        // then r3 with no loop pending, as before: its E60 sets the start row
        // again, so what follows is what followed then
        {&late, 3 + 5 + 3 + 2 + 3},
    };
    for (const auto &c : cases) {
        TUNORA_SONG *song = Load(*c.module);
        ASSERT_NE(song, nullptr);
        TUNORA_LENGTH length{};
        ASSERT_TRUE(TUNORA_GetLength(song, kRate, &length));
        EXPECT_EQ(length.frames, c.rows * 6 * tick);
    }
}

// Rows of 32767 ticks of 2.5 s (header BPM 0 plays as 1) never come back
// within four hours: the lap ends at the first tick past them.
TEST_F(Laps, ALapEndsAtFourHours)
{
    xmw::Module m = Orders({0}, 1, 1);
    m.tempo = 32767;
    m.bpm = 0;
    m.instruments.clear();
    m.patterns[0].cells.assign(m.patterns[0].cells.size(), Cell{});
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    const int32_t rate = 8000;
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, rate, &length));
    const uint64_t tick = 5 * uint64_t(rate) / 2;
    const uint64_t ceiling = 4 * 3600 * uint64_t(rate);
    EXPECT_TRUE(length.capped);
    EXPECT_EQ(length.frames, (ceiling + tick - 1) / tick * tick);
}

// The end on the device path: the buffer holds the song and then silence,
// and the block being heard at the end reports it.
TEST_F(Laps, TheDeviceGoesSilentAtTheEnd)
{
    xmw::Module m = Orders({0}, 1, 8);  // 48 ticks of 882 frames: 42336, within the buffer
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    ASSERT_TRUE(TUNORA_StartRender(song));
    const std::vector<int16_t> offline = RenderToEnd(884);
    ASSERT_EQ(offline.size() / 2, length.frames);
    ASSERT_EQ(VOXLER_WaveOut_OpenManual(&VOXLER_WaveOutHandle, kRate), 0);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const int16_t *buffer = VOXLER_MixBlock.data;
    EXPECT_TRUE(std::equal(offline.begin(), offline.end(), buffer));
    EXPECT_TRUE(std::all_of(buffer + offline.size(), buffer + size_t(VOXLER_BufferSize) * 2,
                            [](int16_t v) { return v == 0; }));
    TUNORA_POSITION where{};
    ASSERT_TRUE(TUNORA_GetPosition(song, &where));
    EXPECT_FALSE(where.ended);  // the first block is heard
    const int32_t last = int32_t(length.frames / uint64_t(VOXLER_BlockSize));
    VOXLER_Software_RealBlock.store(last);
    ASSERT_TRUE(TUNORA_GetPosition(song, &where));
    EXPECT_TRUE(where.ended);
    EXPECT_EQ(where.frames, length.frames);
    TUNORA_StopSong(song);
}

// Everything of the replay a scan touches is as it was: the voices, the
// music channels, the song's fields and the finetunes E5y wrote, so the
// render goes on bit for bit as without the scan.
TEST_F(Laps, ALengthScanLeavesTheRenderAsItWas)
{
    xmw::Module m = FlowCases()[4].module;
    mirelo_test::PutCells(m, 1, {{3, 1, Fx(xmw::FX_EXTENDED, 0x5C)}});
    mirelo_test::PutCells(m, 1, {{4, 1, Cell{.note = 52, .instrument = 1}}});
    // Two loads: the finetune E5C writes stays in a song's sample.
    TUNORA_SONG *fresh = Load(m);
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(TUNORA_StartRender(fresh));
    const std::vector<int16_t> plain = RenderToEnd(1000, 300000);
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> pcm(2 * 1000), scanned;
    for (int i = 0; i < 300; i++) {
        if (i % 37 == 5) {
            const TUNORA_CHANNEL music = TUNORA_Channel[1];
            const VOXLER_CHANNEL voice = VOXLER_Channel[33];
            const int32_t row = song->row, left = song->samplesleft;
            const int8_t finetune = song->instrument[0].sample[0]->finetune;
            TUNORA_LENGTH length{};
            ASSERT_TRUE(TUNORA_GetLength(song, i % 2 ? 22050 : 0, &length));
            EXPECT_EQ(memcmp(&music, &TUNORA_Channel[1], sizeof music), 0);
            EXPECT_EQ(memcmp(&voice, &VOXLER_Channel[33], sizeof voice), 0);
            EXPECT_EQ(song->row, row);
            EXPECT_EQ(song->samplesleft, left);
            EXPECT_EQ(song->instrument[0].sample[0]->finetune, finetune);
            EXPECT_EQ(VOXLER_MixRate, kRate);
        }
        ASSERT_EQ(TUNORA_Render(pcm.data(), 1000), 1000);
        scanned.insert(scanned.end(), pcm.begin(), pcm.end());
    }
    ASSERT_EQ(scanned.size(), plain.size());
    const size_t differ = size_t(std::mismatch(scanned.begin(), scanned.end(), plain.begin()).first - scanned.begin());
    EXPECT_EQ(differ, scanned.size()) << "first different value at frame " << differ / 2;
}

// A start inside the order list is a start from the top that jumps there:
// the speed and BPM a play from the top has there, and the same end.
TEST_F(Laps, AStartAtAnOrderHasTheSpeedAndEndOfAPlayFromTheTop)
{
    xmw::Module m = Orders({0, 1, 2}, 3, 8);
    mirelo_test::PutCells(m, 0, {{1, 2, Fx(xmw::FX_SPEED, 3)}, {2, 3, Fx(xmw::FX_SPEED, 150)}});
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    ASSERT_TRUE(TUNORA_StartRenderAt(song, 1));
    EXPECT_EQ(song->tempo, 3);
    EXPECT_EQ(song->bpm, 150);
    const uint64_t first = 6 * 882 + 3 * 882 + 6 * 3 * 735;  // order 0: rows 0, 1, then 2..7
    EXPECT_EQ(RenderToEnd(4096).size() / 2, length.frames - first);
}

// A length scan while the song plays on the device: the refill thread waits,
// and the blocks it fills after the scan are those it would have filled
// without it (the offline render of the same song).
TEST_F(Laps, ALengthScanDuringDevicePlayChangesNothingHeard)
{
    const xmw::Module m = FlowCases()[4].module;
    TUNORA_SONG *reference = Load(m);
    ASSERT_TRUE(TUNORA_StartRender(reference));
    const std::vector<int16_t> offline = RenderToEnd(884, 884 * 110);
    ASSERT_EQ(VOXLER_WaveOut_OpenManual(&VOXLER_WaveOutHandle, kRate), 0);
    TUNORA_SONG *song = Load(m);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    TUNORA_LENGTH length{};
    for (int block = 1; block <= 8; block++) {
        // The device moves on one block; the scan may come before or during
        // the thread's refill of the block it left.
        ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, uint64_t(block) * 884 * 4, false), 0);
        ASSERT_TRUE(TUNORA_GetLength(song, block % 2 ? 0 : 22050, &length));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (VOXLER_Software_FillBlock.load() != block && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(VOXLER_Software_FillBlock.load(), block);
    }
    // The thread has nothing left to fill: the buffer is read in peace.
    const std::vector<int16_t> buffer(VOXLER_MixBlock.data, VOXLER_MixBlock.data + 8 * 884 * 2);
    TUNORA_StopSong(song);
    // Buffer block b (b < 8) holds global block 100 + b.
    for (int b = 0; b < 8; b++) {
        const size_t at = size_t(b) * 884 * 2, from = size_t(100 + b) * 884 * 2;
        EXPECT_TRUE(std::equal(offline.begin() + ptrdiff_t(from), offline.begin() + ptrdiff_t(from + 884 * 2),
                               buffer.begin() + ptrdiff_t(at)))
            << "buffer block " << b;
    }
}

// Ticks through a counting hook, for what a start costs.
int g_ticks = 0;
void CountedTick(TUNORA_SONG *song)
{
    g_ticks++;
    TUNORA_UpdateXM(song);
}

// An order the first lap never reaches (a jump back keeps the song before
// it): a start there has the header's speed, and learning that runs the
// first lap's ticks and no more (a song played forever once walked four
// hours of them), whatever the repeat.
TEST_F(Laps, AStartAtAnOrderNeverReachedWalksOneLap)
{
    xmw::Module m = Orders({0, 1, 2}, 3, 8);
    mirelo_test::PutCells(m, 0, {{0, 1, Fx(xmw::FX_SPEED, 4)}});
    mirelo_test::PutCells(m, 1, {{7, 0, Fx(xmw::FX_JUMP, 0)}});
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    song->ontick = CountedTick;
    for (const int32_t repeat : {-1, 0, 5}) {
        ASSERT_TRUE(TUNORA_SetRepeat(song, repeat));
        g_ticks = 0;
        ASSERT_TRUE(TUNORA_StartRenderAt(song, 2));
        EXPECT_EQ(song->tempo, 6) << repeat;
        EXPECT_LE(g_ticks, 16 * 4 + 1) << repeat;  // orders 0 and 1 at tempo 4, then the return
    }
    // Every arrival of that lap counts as played: order 2, then 0, which ends it.
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    ASSERT_TRUE(TUNORA_StartRenderAt(song, 2));
    EXPECT_EQ(RenderToEnd(4096).size() / 2, uint64_t(8 * 6 * 882));
}

}  // namespace
