// Tests of the demo's in-memory module file (demo/memfile.cpp), of the
// embedded module being exactly what the generator writes, and of that module
// loading through those callbacks with the header and the engine features the
// demo is meant to exercise.
#include "memfile.h"
#include "mirelo_internal.h"
#include "music.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// One call on a handle and what it must give: the result (reads only) and the
// position afterwards.
struct Step {
    enum Op { READ, SEEK } op;
    int32_t amount;  // read: size; seek: offset
    uint8_t mode;    // seek only
    int32_t result;  // read only: bytes copied
    int32_t position;
};

struct MemfileCase {
    const char *name;
    std::vector<Step> steps;
};

constexpr int32_t L = music_size;

Step Read(int32_t size, int32_t result, int32_t position)
{
    return {Step::READ, size, 0, result, position};
}
Step Seek(int32_t offset, uint8_t mode, int32_t position)
{
    return {Step::SEEK, offset, mode, 0, position};
}

// Runs the steps on a fresh handle. Every read must copy exactly the module's
// bytes at the position it started from and leave the rest of the buffer
// untouched.
void Check(const MemfileCase &c)
{
    SCOPED_TRACE(c.name);
    void *handle = memopen("ignored");
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step &s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const int32_t before = memtell(handle);
        if (s.op == Step::READ) {
            std::vector<uint8_t> buffer(size_t(std::max(s.amount, 0)) + 8, 0xa5);
            EXPECT_EQ(memread(buffer.data(), s.amount, handle), s.result);
            EXPECT_EQ(memcmp(buffer.data(), music + before, size_t(s.result)), 0);
            for (size_t k = size_t(s.result); k < buffer.size(); k++) ASSERT_EQ(buffer[k], 0xa5);
        } else {
            memseek(handle, s.amount, s.mode);
        }
        EXPECT_EQ(memtell(handle), s.position);
    }
    memclose(handle);
}

// GoogleTest prints a case by its name, not by its bytes (heap addresses).
void PrintTo(const MemfileCase &c, std::ostream *os) { *os << c.name; }

class Memfile : public ::testing::TestWithParam<MemfileCase> {};

TEST_P(Memfile, PositionAndCopies) { Check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Memfile,
    ::testing::Values(
        MemfileCase{"reads from the start", {Read(17, 17, 17), Read(3, 3, 20)}},
        MemfileCase{"a read at the end copies nothing", {Seek(0, 2, L), Read(16, 0, L)}},
        MemfileCase{"a read across the end copies what remains",
                    {Seek(L - 10, 0, L - 10), Read(64, 10, L), Read(1, 0, L)}},
        MemfileCase{"a read of exactly the rest", {Seek(L - 4, 0, L - 4), Read(4, 4, L)}},
        MemfileCase{"reads of size 0 and below copy nothing",
                    {Seek(5, 0, 5), Read(0, 0, 5), Read(-3, 0, 5)}},
        MemfileCase{"a seek beyond the end stops at the end",
                    {Seek(L + 100, 0, L), Seek(5, 0, 5), Seek(L, 1, L), Seek(1, 2, L)}},
        MemfileCase{"mode 2 counts from the end", {Seek(0, 2, L), Seek(-17, 2, L - 17)}},
        MemfileCase{"mode 1 counts from the position",
                    {Seek(10, 0, 10), Seek(5, 1, 15), Seek(-3, 1, 12), Read(4, 4, 16)}},
        MemfileCase{"an unknown mode does not move",
                    {Seek(100, 0, 100), Seek(5, 3, 100), Seek(-50, 255, 100)}},
        MemfileCase{"a negative seek clamps to 0, and the next read starts there",
                    {Seek(-5, 0, 0), Seek(10, 0, 10), Seek(-50, 1, 0), Seek(-L - 1, 2, 0),
                     Read(4, 4, 4)}},
        MemfileCase{"huge offsets do not wrap",
                    {Seek(L - 1, 0, L - 1), Seek(INT32_MAX, 1, L), Seek(INT32_MIN, 1, 0),
                     Seek(INT32_MIN, 2, 0)}}),
    [](const ::testing::TestParamInfo<MemfileCase> &info) {
        std::string name;
        for (const char *p = info.param.name; *p; p++)
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

TEST(MemfileOpen, EachHandleHasItsOwnCopyAndPosition)
{
    MEMFILE *a = static_cast<MEMFILE *>(memopen(nullptr));
    MEMFILE *b = static_cast<MEMFILE *>(memopen("another name"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->length, music_size);
    EXPECT_EQ(b->length, music_size);
    EXPECT_NE(a->data, b->data);
    EXPECT_NE(a->data, music);
    EXPECT_EQ(memcmp(a->data, music, size_t(music_size)), 0);
    EXPECT_EQ(memcmp(b->data, music, size_t(music_size)), 0);

    uint8_t buffer[100];
    EXPECT_EQ(memread(buffer, 100, a), 100);
    EXPECT_EQ(memtell(a), 100);
    EXPECT_EQ(memtell(b), 0);
    a->data[0] ^= 0xff;  // a write through one copy is not seen through the other
    EXPECT_EQ(memread(buffer, 1, b), 1);
    EXPECT_EQ(buffer[0], music[0]);
    memclose(a);
    memclose(b);
}

// The embedded array is the generator's output, and the generator writes the
// same bytes on every run (fixed seeds, no clock).
TEST(DemoModule, GeneratorRunAgainWritesTheEmbeddedBytes)
{
    const std::string path = ::testing::TempDir() + "/mirelo_demo_again.xm";
    const std::string command = std::string("'") + MIRELO_GEN_DEMO_MODULE_BIN + "' '" + path + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> again(size_t(music_size) + 1);
    const size_t got = std::fread(again.data(), 1, again.size(), f);
    std::fclose(f);
    std::remove(path.c_str());
    ASSERT_EQ(got, size_t(music_size));
    EXPECT_EQ(memcmp(again.data(), music, size_t(music_size)), 0);
}

TEST(DemoModule, SizeIsAboutThirtyKilobytes)
{
    EXPECT_GE(music_size, 28 * 1024);
    EXPECT_LE(music_size, 32 * 1024);
    EXPECT_EQ(memcmp(music, "Extended Module: ", 17), 0);
}

// ---------------------------------------------------------------------------
// The module as the library loads it through the demo's callbacks
// ---------------------------------------------------------------------------

struct SongDeleter {
    void operator()(TUNORA_SONG *song) const { TUNORA_FreeSong(song); }
};
using Song = std::unique_ptr<TUNORA_SONG, SongDeleter>;

Song LoadDemo(TUNORA_SAMPLELOADER hook = nullptr)
{
    VOXLER_File_SetCallbacks(memopen, memclose, memread, memseek, memtell);
    return Song(TUNORA_LoadSong(reinterpret_cast<const char *>(music), hook));
}

TEST(DemoModule, LoadsWithTheHeaderOfTheDemo)
{
    Song song = LoadDemo();
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->channelcount, 10);
    EXPECT_EQ(song->patterncount, 9);
    EXPECT_EQ(song->patternsused, 9);
    EXPECT_EQ(song->instrumentcount, 22);
    EXPECT_EQ(song->songlength, 9);
    EXPECT_EQ(song->flags & 1, 1) << "linear frequency table";
    EXPECT_EQ(song->defaulttempo, 6);
    EXPECT_EQ(song->defaultbpm, 80);
    for (int i = 0; i < 9; i++) EXPECT_EQ(song->ordertable[i], i) << "each pattern once";
    EXPECT_EQ(memcmp(music + 58, "\x04\x01", 2), 0) << "version 1.04";
    for (int i = 0; i < song->patterncount; i++) EXPECT_EQ(song->pattern[i].rows, 64);
}

// Which widths the file stores, seen by the sample loader hook (which must
// then deliver the data itself; zeros do for this).
std::vector<int> g_bits;
int32_t RecordBits(void *, int32_t, int32_t bits, int32_t, int32_t)
{
    g_bits.push_back(bits);
    return 0;
}

TEST(DemoModule, SamplesUseBothWidthsAllLoopModesAndSeveralPerInstrument)
{
    g_bits.clear();
    ASSERT_NE(LoadDemo(RecordBits), nullptr);
    std::multiset<int> widths(g_bits.begin(), g_bits.end());
    EXPECT_GT(widths.count(8), 0u);
    EXPECT_GT(widths.count(16), 0u);

    Song song = LoadDemo();
    ASSERT_NE(song, nullptr);
    std::set<int> modes;
    size_t slot = 0;
    int multisample = 0;
    for (int i = 0; i < song->instrumentcount; i++) {
        const TUNORA_INSTRUMENT &ins = song->instrument[i];
        ASSERT_GE(ins.samplecount, 1) << "instrument " << i + 1;
        std::set<int> mapped(ins.notemap, ins.notemap + 96);
        if (ins.samplecount > 1 && int(mapped.size()) == ins.samplecount) multisample++;
        for (int j = 0; j < ins.samplecount; j++, slot++) {
            const TUNORA_SAMPLE *s = ins.sample[j];
            ASSERT_NE(s->data, nullptr);
            modes.insert(s->loopmode);
            // An 8-bit source is widened into the upper byte of every frame.
            bool lowbytes = false;
            for (uint32_t k = 0; k < s->length; k++) lowbytes |= (s->data[k] & 0xff) != 0;
            ASSERT_LT(slot, g_bits.size());
            EXPECT_EQ(lowbytes, g_bits[slot] == 16) << "instrument " << i + 1 << " sample " << j;
        }
    }
    EXPECT_EQ(slot, g_bits.size());
    EXPECT_EQ(modes, (std::set<int>{1, 2, 4})) << "no loop, forward and ping-pong";
    EXPECT_GE(multisample, 1) << "an instrument whose note map uses several samples";
}

TEST(DemoModule, InstrumentsUseEnvelopesWithSustainAndLoopsAndAutoVibrato)
{
    Song song = LoadDemo();
    ASSERT_NE(song, nullptr);
    bool volsustain = false, volloop = false, pansustain = false, panloop = false, vibrato = false;
    for (int i = 0; i < song->instrumentcount; i++) {
        const TUNORA_INSTRUMENT &ins = song->instrument[i];
        const bool vol = ins.volenvflags & 1, pan = ins.panenvflags & 1;
        volsustain |= vol && (ins.volenvflags & 2);
        volloop |= vol && (ins.volenvflags & 4) && ins.volloopend > ins.volloopstart;
        pansustain |= pan && (ins.panenvflags & 2);
        panloop |= pan && (ins.panenvflags & 4) && ins.panloopend > ins.panloopstart;
        vibrato |= ins.vibdepth > 0 && ins.vibrate > 0;
    }
    EXPECT_TRUE(volsustain);
    EXPECT_TRUE(volloop);
    EXPECT_TRUE(pansustain);
    EXPECT_TRUE(panloop);
    EXPECT_TRUE(vibrato);
}

// Every instrument plays, and the patterns use the effect set the demo is
// meant to exercise.
TEST(DemoModule, PatternsPlayEveryInstrumentWithABroadSetOfEffects)
{
    Song song = LoadDemo();
    ASSERT_NE(song, nullptr);
    std::set<int> instruments, effects, extended, volumecolumn;
    bool keyoffnote = false, tempo = false, bpm = false, arpeggio = false, jumptorestart = false;
    for (int p = 0; p < song->patterncount; p++) {
        const TUNORA_PATTERN &pat = song->pattern[p];
        for (int k = 0; k < pat.rows * song->channelcount; k++) {
            const TUNORA_NOTE &n = pat.data[k];
            if (n.instrument) instruments.insert(n.instrument);
            keyoffnote |= n.note == 255;
            if (n.volume) volumecolumn.insert(n.volume >> 4);
            if (n.effect == 0 && n.param) arpeggio = true;
            if (n.effect) effects.insert(n.effect);
            if (n.effect == 14) extended.insert(n.param >> 4);
            if (n.effect == 15) (n.param < 32 ? tempo : bpm) = true;
            jumptorestart |= n.effect == 11 && n.param == song->restartpos;
        }
    }
    EXPECT_EQ(instruments.size(), 22u);
    EXPECT_TRUE(keyoffnote);
    EXPECT_TRUE(arpeggio);
    EXPECT_TRUE(tempo);
    EXPECT_TRUE(bpm);
    EXPECT_TRUE(jumptorestart) << "the piece loops back to its restart position";
    // 1 2 3 4 5 6 7 8 9 A B C D E F G H K P R
    for (int e : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 25, 27})
        EXPECT_EQ(effects.count(e), 1u) << "effect " << e;
    // E6 loop, E9 retrigger, EA/EB fine volume, EC cut, ED delay, EE pattern delay
    for (int x : {6, 9, 10, 11, 12, 13, 14}) EXPECT_EQ(extended.count(x), 1u) << "E" << x;
    // set volume, slides, fine slides, vibrato speed and depth, panning,
    // panning slides, tone portamento
    for (int v : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        EXPECT_EQ(volumecolumn.count(v), 1u) << "volume column " << v << "x";
}

}  // namespace
