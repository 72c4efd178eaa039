// Regression cases: every input that fuzzing (or a review of the hang guard)
// found to crash, hang, leak or break an engine invariant, rebuilt small with
// the XM writer and named after what it exercises. Each one is loaded and
// rendered through the offline path with the invariants checked after every
// tick, under whichever sanitizers the build has; the command-line player's
// cases run the built program.
#include "engine_invariants.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "xm_writer.h"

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

using namespace xmw;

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
        const std::string problem = mirelo_check::EngineProblem(*song);
        if (!problem.empty()) g_problem = "tick " + std::to_string(g_ticks) + ": " + problem;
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

// A one-channel module around one instrument.
Module OneChannel(Instrument ins, int rows)
{
    Module m;
    m.channels = 1;
    m.instruments.push_back(std::move(ins));
    m.add_pattern(rows);
    m.orders = {0};
    return m;
}

Sample PingPong(int frames, uint32_t loopstart)
{
    Sample s;
    for (int i = 0; i < frames; i++) s.pcm.push_back(int16_t((i % 7) * 1000 - 3000));
    s.looptype = 2;
    s.loopstart = loopstart;
    s.looplength = uint32_t(frames) - loopstart;
    return s;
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

// A sample offset at or past the end rewinds the voice to frame 0. A
// ping-pong voice caught on its way back must then play forward: backward
// from frame 0, below a loop that starts later, it would read before the data.
std::vector<uint8_t> OffsetPastEndRewindsABackwardPingPongVoice()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 48);
    m.tempo = 1;
    m.bpm = 255;
    m.patterns[0].at(0, 0) = Cell{note(5, 0), 1, 0, 0, 0};
    // 9xx alone on every later row: offset 256 frames, past the end of 64.
    for (int r = 1; r < 48; r++) m.patterns[0].at(r, 0) = Cell{0, 0, 0, FX_OFFSET, 1};
    return write(m);
}

// A header tempo of 32768 and up reads as negative; with a pattern delay it
// made the row delay negative too. It plays as tempo 0: a row every tick.
std::vector<uint8_t> NegativeHeaderTempoPlaysAsZero()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 8);
    m.tempo = 0xFC03;  // -1021
    m.patterns[0].at(0, 0) = Cell{note(4, 0), 1, 0, FX_EXTENDED, 0xE2};
    return write(m);
}

// The hang guard: tempo 0 (every tick a row), pattern delays, a pattern loop
// of 15 repetitions, breaks and position jumps that cycle between orders and
// a pattern of 256 rows, at the highest header BPM. Every tick still spans at
// least one frame, so rendering ends; the checker counts the ticks.
std::vector<uint8_t> JumpsLoopsAndDelaysInCyclesStillAdvanceTime()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 4);
    m.channels = 2;
    m.patterns.clear();
    m.bpm = 32767;
    Pattern &a = m.add_pattern(4);
    a.at(0, 0) = Cell{note(4, 0), 1, 0, FX_SPEED, 0};
    a.at(0, 1) = Cell{0, 0, 0, FX_EXTENDED, 0x60};
    a.at(1, 0) = Cell{0, 0, 0, FX_EXTENDED, 0xEF};
    a.at(2, 1) = Cell{0, 0, 0, FX_EXTENDED, 0x6F};
    a.at(3, 0) = Cell{0, 0, 0, FX_JUMP, 1};
    Pattern &b = m.add_pattern(256);
    b.at(0, 0) = Cell{0, 0, 0, FX_BREAK, 0x99};
    b.at(255, 0) = Cell{0, 0, 0, FX_JUMP, 0};
    Pattern &c = m.add_pattern(1);
    c.at(0, 1) = Cell{0, 0, 0, FX_JUMP, 2};
    m.orders = {0, 1, 2, 1};
    m.restart = 3;
    return write(m);
}

const Case kCases[] = {
    {"OffsetPastEndRewindsABackwardPingPongVoice", OffsetPastEndRewindsABackwardPingPongVoice,
     8000, 8000},
    {"NegativeHeaderTempoPlaysAsZero", NegativeHeaderTempoPlaysAsZero, 8000, 4000},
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
// data: each was cut to the 1000 bytes the file has left, so the instrument
// allocated sixteen times what the file holds (a 1 MB file, 32 MB of frames).
// The first sample takes the bytes; the ones that start past the end are
// empty.
TEST(LoaderBounds, SamplesClaimingTheWholeFileAllocateWhatItHolds)
{
    Instrument ins;
    for (int j = 0; j < 16; j++) {
        Sample s;
        s.sixteen = false;
        s.length_bytes = 0x7FFFFFFF;
        if (j == 15) s.pcm.assign(1000, 1);  // the data the file really has
        ins.samples.push_back(s);
    }
    Module m = OneChannel(ins, 4);
    const std::vector<uint8_t> bytes = write(m);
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
// The command-line player's song end
// ---------------------------------------------------------------------------

// A header tempo of 32767 ticks a row at 32 BPM over 256 orders of a 256-row
// pattern: every row is new, and the first return comes after 5.3 years of
// audio, so finding the end took a minute of ticks and the render would
// never have ended. The player ends a lap that has not come back within four
// hours of audio, at the first tick past them.
std::vector<uint8_t> RowsThatLastForYears()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 256);
    m.tempo = 32767;
    m.bpm = 32;
    m.patterns[0].at(0, 0) = Cell{note(4, 0), 1, 0, 0, 0};
    m.orders.assign(256, 0);
    return write(m);
}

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
