// Regression cases: every input that fuzzing (or a review of the hang guard)
// found to crash, hang, leak or break an engine invariant, rebuilt small with
// the XM writer and named after what it exercises. Each one is loaded and
// rendered through the offline path with the invariants checked after every
// tick, under whichever sanitizers the build has; the command-line player's
// cases run the built program.
#include "engine_invariants.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "regression_modules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace regressions;

// ---------------------------------------------------------------------------
// The shared checker
// ---------------------------------------------------------------------------

TUNORA_SONGHOOK g_tick = nullptr;
std::string g_problem;
int64_t g_ticks = 0;

void CheckedTick(TUNORA_SONG *song)
{
    g_tick(song);
    g_ticks++;
    if (g_problem.empty()) {
        const mirelo_check::Problem problem = mirelo_check::EngineProblem(*song);
        if (problem.found()) g_problem = "tick " + std::to_string(g_ticks) + ": " + problem.text;
    }
    // Once broken, the voices are silenced so that the case fails with its
    // message rather than with the crash the mixer would run into next.
    if (!g_problem.empty()) {
        for (int i = 0; i < VOXLER_MIXEDCHANNELS; i++) VOXLER_Channel[i].sample = nullptr;
    }
}

struct Outcome {
    bool loaded = false;
    std::string problem;        // first broken invariant, empty when none
    int64_t ticks = 0;          // ticks the render took
    std::vector<int16_t> pcm;   // everything rendered
};

// Loads the bytes and renders frames of them at rate in calls of chunk
// frames, checking the engine after every tick; stops at the first problem.
Outcome Render(const std::vector<uint8_t> &bytes, int32_t rate, int32_t frames,
               int32_t chunk = 1000)
{
    Outcome out;
    mirelo_test::InstallMemoryCallbacks();
    EXPECT_TRUE(VOXLER_InitOffline(rate));
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    out.loaded = song != nullptr;
    if (!song) return out;
    g_tick = song->ontick;
    g_problem.clear();
    g_ticks = 0;
    song->ontick = CheckedTick;
    EXPECT_TRUE(TUNORA_StartRender(song));
    out.pcm.resize(size_t(frames) * 2);
    for (int32_t done = 0; done < frames && g_problem.empty();) {
        const int32_t n = std::min(chunk, frames - done);
        EXPECT_EQ(TUNORA_Render(out.pcm.data() + size_t(done) * 2, n), n);
        done += n;
    }
    out.problem = g_problem;
    out.ticks = g_ticks;
    EXPECT_TRUE(TUNORA_FreeSong(song));
    EXPECT_EQ(mirelo_test::OpenMemoryFiles(), 0);
    return out;
}

// ---------------------------------------------------------------------------
// The cases
// ---------------------------------------------------------------------------

struct Case {
    const char *name;
    std::function<std::vector<uint8_t>()> module;
    int32_t rate;
    int32_t frames;
};

const Case kCases[] = {
    {"OffsetPastEndRewindsABackwardPingPongVoice", OffsetPastEndRewindsABackwardPingPongVoice,
     8000, 8000},
    {"HeaderTempoOf64515WithAPatternDelay", HeaderTempoOf64515WithAPatternDelay, 8000, 4000},
    {"JumpsLoopsAndDelaysInCyclesStillAdvanceTime", JumpsLoopsAndDelaysInCyclesStillAdvanceTime,
     44100, 100000},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Regression : public ::testing::TestWithParam<Case> {};

TEST_P(Regression, RendersWithEveryInvariantKept)
{
    const Case &c = GetParam();
    const Outcome out = Render(c.module(), c.rate, c.frames);
    ASSERT_TRUE(out.loaded);
    EXPECT_EQ(out.problem, "");
    // Every tick spans at least one frame: no module makes a render call run
    // ticks without end.
    EXPECT_GT(out.ticks, 0);
    EXPECT_LE(out.ticks, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Found, Regression, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Allocation bounded by the file
// ---------------------------------------------------------------------------

// Sixteen samples whose headers each claim 2 GB, followed by 1000 bytes of
// data (SamplesClaimingTheWholeFile): the first sample takes the bytes; the
// ones that start past the end are empty.
TEST(LoaderBounds, SamplesClaimingTheWholeFileAllocateWhatItHolds)
{
    const std::vector<uint8_t> bytes = SamplesClaimingTheWholeFile();
    mirelo_test::InstallMemoryCallbacks();
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_EQ(song->instrument[0].samplecount, 16);
    uint64_t frames = 0;
    for (int j = 0; j < 16; j++) frames += song->instrument[0].sample[j]->length;
    EXPECT_EQ(song->instrument[0].sample[0]->length, 1000u);
    EXPECT_EQ(frames, 1000u);
    TUNORA_FreeSong(song);
}

// ---------------------------------------------------------------------------
// Walks bounded by ticks
// ---------------------------------------------------------------------------

// The fuzz timeouts of header speeds in the thousands: the first lap, every
// row new, would last over four hours at thousands of ticks a second. It
// ends at TUNORA_LAPTICKS ticks, so the length scan, the row walk and the
// start at the order it never reaches all stop there.
struct TickCase {
    const char *name;
    std::vector<uint8_t> (*module)();
    int32_t tempo, bpm;
};

void PrintTo(const TickCase &c, std::ostream *os) { *os << c.name; }

const TickCase kTickCases[] = {
    {"Tempo7967Bpm768", Tempo7967Bpm768BeforeAnUnreachedOrder, 7967, 768},
    {"Tempo31129Bpm32764", Tempo31129Bpm32764BeforeAnUnreachedOrder, 31129, 32764},
    {"Tempo16000Bpm4000", Tempo16000Bpm4000BeforeAnUnreachedOrder, 16000, 4000},
};

class TickCeiling : public ::testing::TestWithParam<TickCase> {};

bool CountRow(const TUNORA_ROWEVENT *row, void *user)
{
    auto *rows = static_cast<std::vector<TUNORA_ROWEVENT> *>(user);
    rows->push_back(*row);
    return true;
}

TEST_P(TickCeiling, TheFirstLapEndsThereForTheScanTheWalkAndAStartPastIt)
{
    const TickCase &c = GetParam();
    constexpr int32_t kRate = 44100;
    mirelo_test::InstallMemoryCallbacks();
    ASSERT_TRUE(VOXLER_InitOffline(kRate));
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(c.module());
    ASSERT_NE(song, nullptr);
    ASSERT_EQ(song->defaulttempo, c.tempo);
    ASSERT_EQ(song->defaultbpm, c.bpm);
    const uint64_t tick = uint64_t(5) * kRate / (2 * uint64_t(c.bpm));
    TUNORA_LENGTH length{};
    ASSERT_TRUE(TUNORA_GetLength(song, kRate, &length));
    EXPECT_TRUE(length.capped);
    EXPECT_EQ(length.frames, TUNORA_LAPTICKS * tick);
    // One lap: every row the ceiling leaves, the last cut short.
    std::vector<TUNORA_ROWEVENT> rows;
    ASSERT_TRUE(TUNORA_SetRepeat(song, 0));
    ASSERT_TRUE(TUNORA_WalkRows(song, kRate, CountRow, &rows));
    const uint64_t tempo = uint64_t(c.tempo);
    ASSERT_EQ(rows.size(), (TUNORA_LAPTICKS + tempo - 1) / tempo);
    EXPECT_EQ(rows.back().frame, (rows.size() - 1) * tempo * tick);
    EXPECT_EQ(rows.back().lap, 0);
    // Order 30 lies past the jump back of order 29: the start plays it at the
    // header's speed.
    ASSERT_TRUE(TUNORA_SetRepeat(song, -1));
    ASSERT_TRUE(TUNORA_StartRenderAt(song, 30));
    std::vector<int16_t> pcm(2 * 4000);
    ASSERT_EQ(TUNORA_Render(pcm.data(), 4000), 4000);
    TUNORA_POSITION where{};
    ASSERT_TRUE(TUNORA_GetPosition(song, &where));
    EXPECT_EQ(where.order, 30);
    EXPECT_EQ(where.tempo, c.tempo);
    EXPECT_EQ(where.bpm, c.bpm);
    EXPECT_TRUE(TUNORA_FreeSong(song));
}

INSTANTIATE_TEST_SUITE_P(Found, TickCeiling, ::testing::ValuesIn(kTickCases),
                         [](const ::testing::TestParamInfo<TickCase> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The command-line player's song end
// ---------------------------------------------------------------------------

// RowsThatLastForYears: the first return comes after 5.3 years of audio. The
// player ends a lap that has not come back within four hours of audio, at
// the first tick past them.
struct EndCase {
    const char *name;
    std::function<std::vector<uint8_t>()> module;
    long long minms, maxms;  // the length --info must report, maxms excluded
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

const EndCase kEndCases[] = {
    {"PlayerEndsASongWhoseRowsLastForYears", RowsThatLastForYears, 4LL * 3600 * 1000,
     4LL * 3600 * 1000 + 2500 / 32 + 1},
    // An order that jumps to itself after a loop, delays and a break: a
    // return within the first second.
    {"PlayerEndsJumpsThatCycle", JumpsLoopsAndDelaysInCyclesStillAdvanceTime, 1, 1000},
};

class PlayerSongEnd : public ::testing::TestWithParam<EndCase> {};

// The player's length comes from the same dry run that bounds a render.
TEST_P(PlayerSongEnd, InfoReportsAnEnd)
{
    const EndCase &c = GetParam();
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("mirelo_" + std::string(c.name) + "_" +
                                        std::to_string(getpid()) + ".xm");
    {
        const std::vector<uint8_t> bytes = c.module();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    const std::string command = std::string("'") + MIRELO_PLAYER + "' --info '" + path.string() + "'";
    std::FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = pclose(pipe);
    std::filesystem::remove(path);
    ASSERT_EQ(status, 0) << out;
    // "length:      4:00:00.021 (14400021 ms at 44100 Hz)"
    const size_t open = out.find('(', out.find("length:"));
    ASSERT_NE(open, std::string::npos) << out;
    const long long ms = std::atoll(out.c_str() + open + 1);
    EXPECT_GE(ms, c.minms) << out;
    EXPECT_LT(ms, c.maxms) << out;
}

INSTANTIATE_TEST_SUITE_P(Found, PlayerSongEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
