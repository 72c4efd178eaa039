// Where a song's lap ends and what its end does: TUNORA_GetLength against an
// independent walk of the pattern flow (B, D, E6, EE, F) on fixtures and the
// corpus, repeat counts, the end of a render and of the device path, the
// pattern-loop key, the 4-hour ceiling, and a length scan or row walk that
// leaves the engine as it found it.
#include "engine_fixture.h"
#include "flow_walk.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "player_trace.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using mirelo_test::FlowCase;
using mirelo_test::FlowCases;
using mirelo_test::OrdersModule;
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

class Laps : public mirelo_test::OfflineSongsTest {};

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
            EXPECT_EQ(length.frames, mirelo_test::WalkLength(c.module, rate)) << c.name << " at " << rate;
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
        ASSERT_TRUE(TUNORA_StartRender(song)) << c.name;
        EXPECT_EQ(TUNORA_Playback()->state->tables.repeats, loops ? TUNORA_LAPREPEATS : TUNORA_LAPREPEATSFEW)
            << c.name;
    }
}

// The effects of a loaded song's cells, in a module for the independent
// walk: the header's tempo, BPM and restart, the order list, and a pattern
// the order list names past the file's as the 64 empty rows it plays.
xmw::Module FlowOf(const TUNORA_SONG *song)
{
    xmw::Module m;
    m.channels = song->channelcount;
    m.tempo = uint16_t(song->defaulttempo);
    m.bpm = uint16_t(song->defaultbpm);
    m.restart = uint16_t(song->restartpos);
    m.orders.assign(song->ordertable, song->ordertable + song->songlength);
    for (int32_t i = 0; i < std::max(song->patterncount, song->patternsused); i++) {
        const bool held = i < song->patterncount;
        xmw::Pattern &p = m.add_pattern(held ? song->pattern[i].rows : 64);
        for (size_t k = 0; held && k < p.cells.size(); k++)
            p.cells[k] = Fx(song->pattern[i].data[k].effect, song->pattern[i].data[k].param);
    }
    return m;
}

// The real modules (MIRELO_CORPUS_DIR; skipped when absent), in both modes.
TEST_F(Laps, CorpusLengthsAreTheWalkOfTheirFlowEffects)
{
    const std::vector<std::string> corpus = mirelo_test::CorpusModules();
    if (corpus.empty()) GTEST_SKIP() << "no module corpus at " << MIRELO_CORPUS_DIR;
    for (const std::string &path : corpus) {
        TUNORA_SONG *song = LoadFile(path);
        ASSERT_NE(song, nullptr) << path;
        const xmw::Module flow = FlowOf(song);
        for (const int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
            SCOPED_TRACE(path + (mode ? " (tracker)" : ""));
            ASSERT_TRUE(TUNORA_SetMode(song, mode));
            TUNORA_LENGTH length{};
            ASSERT_TRUE(TUNORA_GetLength(song, kRate, &length));
            ASSERT_FALSE(length.capped);
            EXPECT_EQ(length.frames, mirelo_test::WalkFlow(flow, kRate, 1, mode == TUNORA_MODE_TRACKER));
        }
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
    xmw::Module top = OrdersModule({0, 1}, 2, 8);
    mirelo_test::PutCells(top, 1, {{2, 0, Loop(0)}, {4, 0, Loop(2)}});
    xmw::Module late = OrdersModule({0}, 1, 8);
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
    xmw::Module m = OrdersModule({0}, 1, 1);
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
    xmw::Module m = OrdersModule({0}, 1, 8);  // 48 ticks of 882 frames: 42336, within the buffer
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

// The walks that must leave the engine as they found it: a length scan and
// a row walk, at the rate given (0: the engine's).
struct Walk {
    const char *name;
    bool (*run)(TUNORA_SONG *song, int32_t rate);
};
const Walk kWalks[] = {
    {"length scan",
     [](TUNORA_SONG *song, int32_t rate) {
         TUNORA_LENGTH length{};
         return TUNORA_GetLength(song, rate, &length);
     }},
    {"row walk",
     [](TUNORA_SONG *song, int32_t rate) {
         int rows = 0;
         const auto count = [](const TUNORA_ROWEVENT *, void *user) {
             ++*static_cast<int *>(user);
             return true;
         };
         return TUNORA_WalkRows(song, rate, count, &rows) && rows > 0;
     }},
};

// Everything of the replay a walk touches is as it was: the voices, the
// music channels, the song's fields and the finetunes E5y wrote, so the
// render goes on bit for bit as without the walk.
TEST_F(Laps, AWalkLeavesTheRenderAsItWas)
{
    xmw::Module m = FlowCases()[4].module;
    mirelo_test::PutCells(m, 1, {{3, 1, Fx(xmw::FX_EXTENDED, 0x5C)}});
    mirelo_test::PutCells(m, 1, {{4, 1, Cell{.note = 52, .instrument = 1}}});
    for (const Walk &walk : kWalks) {
        // Two loads: the finetune E5C writes stays in a song's sample.
        TUNORA_SONG *fresh = Load(m);
        TUNORA_SONG *song = Load(m);
        ASSERT_NE(song, nullptr);
        ASSERT_NE(fresh, nullptr);
        ASSERT_TRUE(TUNORA_StartRender(fresh));
        const std::vector<int16_t> plain = RenderToEnd(1000, 300000);
        ASSERT_TRUE(TUNORA_StartRender(song));
        std::vector<int16_t> pcm(2 * 1000), walked;
        for (int i = 0; i < 300; i++) {
            if (i % 37 == 5) {
                const TUNORA_CHANNEL music = TUNORA_Channel[1];
                const VOXLER_CHANNEL voice = VOXLER_Channel[33];
                const int32_t row = song->row, left = song->samplesleft;
                const int8_t finetune = song->instrument[0].sample[0]->finetune;
                ASSERT_TRUE(walk.run(song, i % 2 ? 22050 : 0)) << walk.name;
                EXPECT_EQ(memcmp(&music, &TUNORA_Channel[1], sizeof music), 0) << walk.name;
                EXPECT_EQ(memcmp(&voice, &VOXLER_Channel[33], sizeof voice), 0) << walk.name;
                EXPECT_EQ(song->row, row) << walk.name;
                EXPECT_EQ(song->samplesleft, left) << walk.name;
                EXPECT_EQ(song->instrument[0].sample[0]->finetune, finetune) << walk.name;
                EXPECT_EQ(VOXLER_MixRate, kRate) << walk.name;
            }
            ASSERT_EQ(TUNORA_Render(pcm.data(), 1000), 1000) << walk.name;
            walked.insert(walked.end(), pcm.begin(), pcm.end());
        }
        ASSERT_EQ(walked.size(), plain.size());
        const size_t differ =
            size_t(std::mismatch(walked.begin(), walked.end(), plain.begin()).first - walked.begin());
        EXPECT_EQ(differ, walked.size()) << walk.name << ": first different value at frame " << differ / 2;
    }
}

// A start inside the order list is a start from the top that jumps there:
// the speed and BPM a play from the top has there, and the same end.
TEST_F(Laps, AStartAtAnOrderHasTheSpeedAndEndOfAPlayFromTheTop)
{
    xmw::Module m = OrdersModule({0, 1, 2}, 3, 8);
    mirelo_test::PutCells(m, 0, {{1, 2, Fx(xmw::FX_SPEED, 3)}, {2, 3, Fx(xmw::FX_SPEED, 150)}});
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, 0, &length));
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    ASSERT_TRUE(TUNORA_StartRenderAt(song, 1));
    EXPECT_EQ(TUNORA_Playback()->tempo, 3);
    EXPECT_EQ(TUNORA_Playback()->bpm, 150);
    const uint64_t first = 6 * 882 + 3 * 882 + 6 * 3 * 735;  // order 0: rows 0, 1, then 2..7
    EXPECT_EQ(RenderToEnd(4096).size() / 2, length.frames - first);
}

// A walk while the song plays on the device: the refill thread waits, and
// the blocks it fills after the walk are those it would have filled without
// it (the offline render of the same song).
TEST_F(Laps, AWalkDuringDevicePlayChangesNothingHeard)
{
    const xmw::Module m = FlowCases()[4].module;
    TUNORA_SONG *reference = Load(m);
    ASSERT_TRUE(TUNORA_StartRender(reference));
    const std::vector<int16_t> offline = RenderToEnd(884, 884 * 110);
    ASSERT_EQ(VOXLER_WaveOut_OpenManual(&VOXLER_WaveOutHandle, kRate), 0);
    for (const Walk &walk : kWalks) {
        TUNORA_SONG *song = Load(m);
        ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, 0, false), 0);
        ASSERT_TRUE(TUNORA_PlaySong(song));
        for (int block = 1; block <= 8; block++) {
            // The device moves on one block; the walk may come before or
            // during the thread's refill of the block it left.
            ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, uint64_t(block) * 884 * 4, false), 0);
            ASSERT_TRUE(walk.run(song, block % 2 ? 0 : 22050)) << walk.name;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (VOXLER_Software_FillBlock.load() != block && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(VOXLER_Software_FillBlock.load(), block) << walk.name;
        }
        // The thread has nothing left to fill: the buffer is read in peace.
        const std::vector<int16_t> buffer(VOXLER_MixBlock.data, VOXLER_MixBlock.data + 8 * 884 * 2);
        TUNORA_StopSong(song);
        // Buffer block b (b < 8) holds global block 100 + b.
        for (int b = 0; b < 8; b++) {
            const size_t at = size_t(b) * 884 * 2, from = size_t(100 + b) * 884 * 2;
            EXPECT_TRUE(std::equal(offline.begin() + ptrdiff_t(from), offline.begin() + ptrdiff_t(from + 884 * 2),
                                   buffer.begin() + ptrdiff_t(at)))
                << walk.name << ": buffer block " << b;
        }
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
    xmw::Module m = OrdersModule({0, 1, 2}, 3, 8);
    mirelo_test::PutCells(m, 0, {{0, 1, Fx(xmw::FX_SPEED, 4)}});
    mirelo_test::PutCells(m, 1, {{7, 0, Fx(xmw::FX_JUMP, 0)}});
    TUNORA_SONG *song = Load(m);
    ASSERT_NE(song, nullptr);
    song->ontick = CountedTick;
    for (const int32_t repeat : {-1, 0, 5}) {
        ASSERT_TRUE(TUNORA_SetRepeat(song, repeat));
        g_ticks = 0;
        ASSERT_TRUE(TUNORA_StartRenderAt(song, 2));
        EXPECT_EQ(TUNORA_Playback()->tempo, 6) << repeat;
        EXPECT_LE(g_ticks, 16 * 4 + 1) << repeat;  // orders 0 and 1 at tempo 4, then the return
    }
    // Every arrival of that lap counts as played: order 2, then 0, which ends it.
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    ASSERT_TRUE(TUNORA_StartRenderAt(song, 2));
    EXPECT_EQ(RenderToEnd(4096).size() / 2, uint64_t(8 * 6 * 882));
}

}  // namespace
