// Long-run and cycle tests: load/free cycles of every fixture with no growth
// in memory, play/stop/free cycles of two songs through the device path (the
// thread sanitizer build watches the threads), hours of offline audio whose
// reported position is checked against a model of the song, and a device
// whose position query fails in the middle of playback.
//
// The full counts are the soak: set MIRELO_SOAK=1 (make soak). Without it the
// tests run a bounded slice of the same loops, sized so that the sanitizer
// builds stay fast; each test says what it runs.
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "music.h"
#include "record_text.h"
#include "seed_modules.h"
#include "xm_writer.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace xmw;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool Soak()
{
    const char *soak = std::getenv("MIRELO_SOAK");
    return soak && *soak && std::string(soak) != "0";
}

// The soak count, or the bounded one: plain builds run plain, the sanitized
// ones (several times slower, and leak-checked by the sanitizer itself at
// the end) run sanitized.
int64_t Count(int64_t soak, int64_t plain, int64_t sanitized)
{
    if (Soak()) return soak;
    return kSanitized ? sanitized : plain;
}

std::vector<uint8_t> DemoModule() { return std::vector<uint8_t>(music, music + music_size); }

struct Fixture {
    std::string name;
    std::vector<uint8_t> bytes;
    bool loads;  // false: the loader must refuse it, leaving nothing behind
};

// Every seed module, the demo module, and files the loader refuses after it
// has allocated part of the song.
std::vector<Fixture> Fixtures()
{
    std::vector<Fixture> out;
    for (const seeds::Seed &seed : seeds::Seeds())
        out.push_back({seed.name, write(seeds::Build(seed)), true});
    out.push_back({"demo", DemoModule(), true});

    Module tall = seeds::Build(seeds::Seeds().front());
    tall.add_pattern(4).rows_override = 257;
    out.push_back({"refused: a pattern of 257 rows after a whole one", write(tall), false});

    // A format version whose layout is a guess, cut inside its patterns: the
    // instruments and their samples are built before the refusal.
    Module guessed = seeds::Build(seeds::Seeds().front());
    guessed.version = 0x0103;
    Module heads = guessed;
    heads.patterns.clear();
    for (Instrument &ins : heads.instruments)
        for (Sample &smp : ins.samples) smp.pcm.clear();
    std::vector<uint8_t> cut = write(guessed);
    cut.resize(write(heads).size() + 5);
    out.push_back({"refused: version 0x0103 cut after its instruments", cut, false});

    Fixture bad{"refused: wrong magic", DemoModule(), false};
    bad.bytes[0] = 'e';
    out.push_back(bad);
    return out;
}

// What the process holds: live blocks and their usable bytes, counted by the
// allocation functions below (plain builds). glibc's own figure (mallinfo2)
// counts the chunks its per-thread cache parks as in use and so moves by
// kilobytes between two moments with the same live blocks; the count is
// exact. The sanitized builds have their own allocator, whose leak check
// (address sanitizer) covers them; there the count stays 0.
struct Heap {
    int64_t blocks = 0;
    int64_t bytes = 0;
    int64_t peak = 0;  // the most bytes held since the last HeapResetPeak
};
Heap HeapInUse();
void HeapResetPeak();

// ---------------------------------------------------------------------------
// Load and free
// ---------------------------------------------------------------------------

// Loads and frees f cycles times: it loads every time (or never, for a
// fixture that must not load) and holds no more blocks or bytes after.
void LoadAndFreeHoldsNothing(const Fixture &f, int64_t cycles)
{
    // The first cycles may grow the allocator's own bookkeeping.
    for (int i = 0; i < 3; i++) TUNORA_FreeSong(mirelo_test::LoadFromBytes(f.bytes));
    const Heap before = HeapInUse();
    int64_t loaded = 0;
    for (int64_t i = 0; i < cycles; i++) {
        TUNORA_SONG *song = mirelo_test::LoadFromBytes(f.bytes);
        loaded += song != nullptr;
        TUNORA_FreeSong(song);
    }
    const Heap after = HeapInUse();
    EXPECT_EQ(loaded, f.loads ? cycles : 0) << f.name;
    EXPECT_EQ(after.blocks, before.blocks) << f.name << ": blocks held after " << cycles;
    EXPECT_EQ(after.bytes, before.bytes) << f.name << ": bytes held after " << cycles;
}

TEST(Cycles, EveryFixtureLoadsAndFreesWithoutGrowth)
{
    const int64_t cycles = Count(10000, 10000, 100);
    mirelo_test::InstallMemoryCallbacks();
    for (const Fixture &f : Fixtures()) {
        LoadAndFreeHoldsNothing(f, cycles);
        EXPECT_EQ(mirelo_test::OpenMemoryFiles(), 0) << f.name;
    }
}

// The real modules of ../shared/corpus, when that folder is there: fewer
// cycles, since some are megabytes of samples.
TEST(Cycles, CorpusModulesLoadAndFreeWithoutGrowth)
{
    std::vector<Fixture> modules;
    for (const char *name : {"bit_loader", "ceferino_menu", "effect-memory", "endscroll",
                             "global-volume", "heroes02", "jeu2", "libxm-tremor", "libxmp_test",
                             "PanSlideMem", "PatLoop-Various", "pattern-delay",
                             "PatternDelaysRetrig", "satisfy", "vibrato"}) {
        std::vector<uint8_t> bytes =
            mirelo_test::ReadFile(std::string(MIRELO_CORPUS_DIR) + "/" + name + ".xm");
        if (!bytes.empty()) modules.push_back({name, std::move(bytes), true});
    }
    if (modules.empty()) GTEST_SKIP() << "no modules in " << MIRELO_CORPUS_DIR;
    const int64_t cycles = Count(1000, 100, 3);
    mirelo_test::InstallMemoryCallbacks();
    for (const Fixture &f : modules) LoadAndFreeHoldsNothing(f, cycles);
    EXPECT_EQ(mirelo_test::OpenMemoryFiles(), 0);
}

// ---------------------------------------------------------------------------
// Memory a load takes
// ---------------------------------------------------------------------------

// Crafted files that once made the loader allocate far more than they hold:
// every load stays under 64 x the file's size + 1 MB of memory besides the
// sample data, and the sample data under twice the file (four times where
// 4-bit packed samples unpack) with 16 bytes of spare frames a sample.
TEST(LoadMemory, CraftedFilesStayWithinTheirBound)
{
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators are not counted";
    struct Case {
        const char *name;
        Module module;
        int64_t samplefactor;  // sample data per byte of file
    };
    std::vector<Case> cases;
    Module orders;  // 336 bytes: 256 patterns the file lacks, 32 channels
    orders.channels = 32;
    for (int k = 0; k < 256; k++) orders.orders.push_back(uint8_t(k));
    cases.push_back({"an order list of 256 missing patterns", orders, 2});
    Module tall;  // 2,640 bytes: 256 patterns of 256 rows without cells
    tall.channels = 32;
    for (int k = 0; k < 256; k++) tall.add_pattern(256);
    tall.orders = {0};
    cases.push_back({"256 empty patterns of 256 rows", tall, 2});
    Module claims = seeds::Family({});  // 32 samples of 2 GB each, 1000 bytes of data
    Instrument greedy;
    for (int j = 0; j < 32; j++) {
        Sample smp;
        smp.sixteen = false;
        smp.length_bytes = 0x7FFFFFFF;
        if (j == 31) smp.pcm.assign(1000, 3);
        greedy.samples.push_back(smp);
    }
    claims.instruments = {greedy};
    cases.push_back({"samples claiming 2 GB each", claims, 2});
    Module packed = seeds::Family({});  // a packed sample, then one of 2^31 frames
    Instrument unpacks = instrument_with(seeds::Tone(1000, false, 0, 10));
    unpacks.samples[0].packed = true;
    unpacks.samples.push_back(unpacks.samples[0]);
    unpacks.samples[1].length_bytes = 0x7FFFFFFF;
    unpacks.samples[1].data_bytes = 100;
    packed.instruments = {unpacks};
    cases.push_back({"a packed sample claiming 2^31 frames", packed, 4});
    Module crowded = seeds::Family({});  // old layout: 128 instruments of 40 sample headers
    crowded.version = 0x0102;
    Instrument forty;
    forty.samples.assign(40, Sample{});
    crowded.instruments.assign(128, forty);
    cases.push_back({"128 instruments of 40 empty samples", crowded, 2});

    for (const Case &c : cases) {
        const std::vector<uint8_t> bytes = write(c.module);
        const int64_t size = int64_t(bytes.size());
        for (bool callbacks : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (callbacks ? ", through the callbacks" : ""));
            const Heap before = HeapInUse();
            HeapResetPeak();
            TUNORA_SONG *song =
                callbacks ? mirelo_test::LoadFromBytes(bytes)
                          : TUNORA_LoadSongMemory(bytes.data(), bytes.size(), nullptr, nullptr);
            ASSERT_NE(song, nullptr);
            int64_t samplebytes = 0, samples = 0;
            for (int i = 0; i < song->instrumentcount; i++) {
                for (int j = 0; j < song->instrument[i].samplecount; j++, samples++) {
                    const TUNORA_SAMPLE *smp = song->instrument[i].sample[j];
                    if (smp->data) samplebytes += (int64_t(smp->length) + 8) * 2;
                }
            }
            const int64_t peak = HeapInUse().peak - before.bytes;
            EXPECT_LE(peak - samplebytes, 64 * size + (1 << 20)) << size << " bytes of file";
            EXPECT_LE(samplebytes, c.samplefactor * size + 16 * samples) << size << " bytes";
            TUNORA_FreeSong(song);
        }
    }
}

// ---------------------------------------------------------------------------
// Play, stop and free through the device
// ---------------------------------------------------------------------------

// Two songs, loaded, played, restarted, played over each other, stopped and
// freed in every order the calls allow, each cycle anew. The refill thread
// and the device's own thread run throughout; the thread sanitizer build
// checks that nothing is shared without order.
TEST(Cycles, PlayStopFreeAcrossTwoSongs)
{
    const int64_t cycles = Count(1000, 100, 20);
    mirelo_test::InstallMemoryCallbacks();
    // A low rate keeps each start's first fill of the whole buffer short.
    if (!VOXLER_Init(4000)) GTEST_SKIP() << "no audio device opens here (SDL_AUDIODRIVER=dummy?)";
    const std::vector<uint8_t> demo = DemoModule();
    const std::vector<uint8_t> wide = write(seeds::Build(seeds::Seeds().back()));
    for (int64_t i = 0; i < cycles; i++) {
        TUNORA_SONG *a = mirelo_test::LoadFromBytes(demo);
        TUNORA_SONG *b = mirelo_test::LoadFromBytes(wide);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(TUNORA_PlaySong(a));
        TUNORA_POSITION where;
        ASSERT_TRUE(TUNORA_GetPosition(a, &where));
        EXPECT_LT(where.order, a->songlength);
        ASSERT_TRUE(TUNORA_PlaySongAt(b, int32_t(i % 3)));  // stops a
        EXPECT_EQ(TUNORA_PlayingSong, b);
        ASSERT_TRUE(TUNORA_PlaySong(b));                     // restarts b
        switch (i % 4) {
        case 0:  // free the one not playing, then the playing one
            ASSERT_TRUE(TUNORA_FreeSong(a));
            ASSERT_TRUE(TUNORA_FreeSong(b));
            break;
        case 1:  // stop first, twice
            ASSERT_TRUE(TUNORA_StopSong(b));
            ASSERT_TRUE(TUNORA_StopSong(a));
            ASSERT_TRUE(TUNORA_FreeSong(b));
            ASSERT_TRUE(TUNORA_FreeSong(a));
            break;
        case 2:  // back to a, then free b while a plays: a plays on
            ASSERT_TRUE(TUNORA_PlaySong(a));
            ASSERT_TRUE(TUNORA_FreeSong(b));
            EXPECT_EQ(TUNORA_PlayingSong, a);
            ASSERT_TRUE(TUNORA_PlaySong(a));
            ASSERT_TRUE(TUNORA_FreeSong(a));
            break;
        default:  // pause and resume around the frees
            VOXLER_Pause(true);
            ASSERT_TRUE(TUNORA_FreeSong(b));
            VOXLER_Pause(false);
            ASSERT_TRUE(TUNORA_FreeSong(a));
            break;
        }
        ASSERT_EQ(TUNORA_PlayingSong, nullptr);
        ASSERT_EQ(VOXLER_Software_hThread, nullptr);
        ASSERT_EQ(TUNORA_TimeInfo, nullptr);
    }
    EXPECT_EQ(mirelo_test::OpenMemoryFiles(), 0);
    VOXLER_Close();
}

// A second thread asks where the song stands, all the time, while the main
// thread plays, seeks, mutes, stops, frees, closes and opens the device:
// the queries answer for the song they name (that song or nothing), never
// read freed memory, and race with nothing (the thread sanitizer build).
TEST(Cycles, PlayStopSeekFreeUnderAPollingThread)
{
    // The first seek of each song scans it: about 50 ms a cycle.
    const int64_t cycles = Count(1000, 60, 15);
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_Init(4000)) GTEST_SKIP() << "no audio device opens here (SDL_AUDIODRIVER=dummy?)";
    const std::vector<uint8_t> demo = DemoModule();
    std::atomic<TUNORA_SONG *> asked{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int64_t> answers{0}, wrong{0};
    std::thread poll([&] {
        while (!done.load()) {
            TUNORA_SONG *song = asked.load();
            TUNORA_POSITION where;
            TUNORA_LEVELS levels;
            if (TUNORA_GetPosition(song, &where)) {
                answers++;
                if (where.order > 255 || where.row > 255 || where.bpm < 1 || where.tempo < 1) wrong++;
            }
            TUNORA_GetLevels(song, &levels);
            if (TUNORA_GetOrder(song) > 255 || TUNORA_GetRow(song) > 255) wrong++;
        }
    });
    for (int64_t i = 0; i < cycles; i++) {
        TUNORA_SONG *song = mirelo_test::LoadFromBytes(demo);
        ASSERT_NE(song, nullptr);
        asked.store(song);
        ASSERT_TRUE(TUNORA_PlaySong(song));
        ASSERT_TRUE(TUNORA_SetChannelMute(song, int32_t(i % 4), i % 3 == 0));
        ASSERT_TRUE(TUNORA_Seek(song, uint64_t(i * 977 % 40000)));
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
        switch (i % 4) {
        case 0:
            ASSERT_TRUE(TUNORA_StopSong(song));
            break;
        case 1:
            ASSERT_TRUE(TUNORA_PlaySongAt(song, 1));
            break;
        case 2:
            VOXLER_Close();  // stops the song first
            ASSERT_TRUE(VOXLER_Init(4000));
            break;
        default:
            break;
        }
        ASSERT_TRUE(TUNORA_FreeSong(song));  // the poller may still name it
        ASSERT_EQ(VOXLER_Software_hThread, nullptr);
    }
    done.store(true);
    poll.join();
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    VOXLER_Close();
}

// ---------------------------------------------------------------------------
// Hours of offline audio
// ---------------------------------------------------------------------------

// A song whose position is known at every frame: tempo 6 at 125 BPM (882
// frames a tick at 44100 Hz), orders 0, 1 over patterns of 64 and 32 rows,
// no jumps, one looped note held throughout.
constexpr int32_t kRate = 44100;
constexpr int32_t kTickFrames = 882;
constexpr int32_t kBlockFrames = 884;

std::vector<uint8_t> KnownSong()
{
    Module m;
    m.channels = 2;
    m.tempo = 6;
    m.bpm = 125;
    m.instruments.push_back(instrument_with(seeds::Tone(64, true, 1, 16)));
    m.add_pattern(64).at(0, 0) = Cell{note(4, 0), 1, 0x20, 0, 0};
    m.add_pattern(32);
    m.orders = {0, 1};
    return write(m);
}

// Where the song stands at the end of frame count frames, by the song's rules
// alone: ticks start at frames 0, 882, 1764, ...; six ticks a row; 96 rows a
// lap; the position's milliseconds exact from the frames, and the song's own
// clock summed piece by piece as the filler cuts them (at block ends and tick
// starts), each truncated from the float reciprocal.
struct Model {
    int64_t frames = 0;
    uint32_t ms = 0;
    const double msperframe = double(float(1.0 / kRate)) * 1000.0;

    void Advance(int64_t to)  // to: a block end
    {
        while (frames < to) {
            const int64_t blockend = (frames / kBlockFrames + 1) * kBlockFrames;
            const int64_t tickend = (frames / kTickFrames + 1) * kTickFrames;
            const int64_t end = std::min({blockend, tickend, to});
            ms += uint32_t(double(end - frames) * msperframe);
            frames = end;
        }
    }
    TUNORA_POSITION Position() const
    {
        const int64_t ticks = (frames + kTickFrames - 1) / kTickFrames;
        const int64_t lap = ((ticks - 1) / 6) % 96;
        TUNORA_POSITION p{};
        p.order = lap < 64 ? 0 : 1;
        p.row = int32_t(lap < 64 ? lap : lap - 64);
        p.tempo = 6;
        p.bpm = 125;
        p.ms = uint32_t(frames * 1000 / kRate);
        return p;
    }
};

using mirelo_test::PositionText;

// At 44100 Hz a 32-bit count of bytes played wraps after 2^30 frames, 6 h
// 45 min 51 s. The soak renders eight hours (16 s in Release); otherwise 20
// minutes, 5 in the sanitized builds, of the same loop.
TEST(LongRun, LongOfflineRenderReportsItsPositionExactly)
{
    const int64_t hours8 = int64_t(8) * 3600 * kRate;
    const int64_t total = Count(hours8, int64_t(20) * 60 * kRate, int64_t(5) * 60 * kRate);
    mirelo_test::InstallMemoryCallbacks();
    ASSERT_TRUE(VOXLER_InitOffline(kRate));
    const std::vector<uint8_t> bytes = KnownSong();
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_StartRender(song));
    ASSERT_EQ(TUNORA_Playback()->samplespertick, kTickFrames);
    ASSERT_EQ(VOXLER_BlockSize, kBlockFrames);

    constexpr int32_t kChunk = kBlockFrames * 50;  // about one second
    std::vector<int16_t> pcm(size_t(kChunk) * 2);
    Model model;
    int64_t checks = 0;
    bool heard = true;  // the held note sounds all along
    for (int64_t done = 0; done < total; done += kChunk) {
        ASSERT_EQ(TUNORA_Render(pcm.data(), kChunk), kChunk);
        model.Advance(done + kChunk);
        TUNORA_POSITION where;
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        const TUNORA_POSITION want = model.Position();
        ASSERT_EQ(PositionText(where), PositionText(want))
            << "after " << done + kChunk << " frames";
        ASSERT_EQ(where.frames, uint64_t(done + kChunk));
        ASSERT_EQ(uint32_t(TUNORA_Playback()->elapsedms), model.ms) << "after " << done + kChunk << " frames";
        ASSERT_EQ(TUNORA_GetOrder(song), want.order);
        ASSERT_EQ(TUNORA_GetRow(song), want.row);
        heard = heard && std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return v != 0; });
        checks++;
    }
    EXPECT_TRUE(heard) << "the held note fell silent";
    if (total == hours8) {
        EXPECT_GT(model.frames, int64_t(1) << 30);
    }
    EXPECT_EQ(checks, (total + kChunk - 1) / kChunk);
    TUNORA_FreeSong(song);
}

// ---------------------------------------------------------------------------
// A device whose position query fails mid-play
// ---------------------------------------------------------------------------

// Reference: the song pulled offline block by block, the position reported
// after each block and the block's samples.
struct Reference {
    std::vector<TUNORA_POSITION> where;  // after global block g
    std::vector<int16_t> pcm;            // every block, one after another
};

Reference Offline(const std::vector<uint8_t> &bytes, int32_t blocks)
{
    Reference ref;
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    EXPECT_NE(song, nullptr);
    if (!song) return ref;
    EXPECT_TRUE(TUNORA_StartRender(song));
    ref.pcm.resize(size_t(blocks) * kBlockFrames * 2);
    for (int32_t g = 0; g < blocks; g++) {
        TUNORA_Render(ref.pcm.data() + size_t(g) * kBlockFrames * 2, kBlockFrames);
        TUNORA_POSITION p;
        TUNORA_GetPosition(song, &p);
        ref.where.push_back(p);
    }
    TUNORA_FreeSong(song);
    return ref;
}

class FailingDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirelo_test::InstallMemoryCallbacks();
        ASSERT_TRUE(VOXLER_InitOffline(kRate));
        bytes = DemoModule();
        ref = Offline(bytes, kLaps * 100);
        ASSERT_EQ(VOXLER_WaveOut_OpenManual(&VOXLER_WaveOutHandle, kRate), 0);
        song = mirelo_test::LoadFromBytes(bytes);
        ASSERT_NE(song, nullptr);
        ASSERT_TRUE(TUNORA_PlaySong(song));
    }
    void TearDown() override
    {
        TUNORA_FreeSong(song);
        VOXLER_Close();
    }
    static void Play(int64_t block, bool fails)
    {
        ASSERT_EQ(VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle,
                                                   uint64_t(block) * kBlockFrames * 4, fails),
                  0);
    }
    // Waits (with a deadline, not a timing) until the thread has refilled up
    // to the block the device plays.
    static void CaughtUpTo(int64_t block)
    {
        const int32_t k = int32_t(block % 100);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((VOXLER_Software_RealBlock.load(std::memory_order_acquire) != k ||
                VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(VOXLER_Software_RealBlock.load(std::memory_order_acquire), k);
        ASSERT_EQ(VOXLER_Software_FillBlock.load(std::memory_order_acquire), k);
    }
    // What is heard is the song's global block, and the looping buffer holds
    // the 100 blocks from there on, each as offline rendering made it.
    void ExpectHeard(int64_t block) const
    {
        TUNORA_POSITION where;
        ASSERT_TRUE(TUNORA_GetPosition(song, &where));
        EXPECT_EQ(PositionText(where), PositionText(ref.where[size_t(block)]))
            << "global block " << block;
        for (int64_t g = block; g < block + 100; g++) {
            const int16_t *want = ref.pcm.data() + size_t(g) * kBlockFrames * 2;
            const int16_t *have = VOXLER_MixBlock.data + size_t(g % 100) * kBlockFrames * 2;
            ASSERT_TRUE(std::equal(want, want + kBlockFrames * 2, have))
                << "buffer block " << g % 100 << " is not global block " << g;
        }
    }
    static constexpr int32_t kLaps = 4;
    std::vector<uint8_t> bytes;
    Reference ref;
    TUNORA_SONG *song = nullptr;
};

TEST_F(FailingDevice, PlaybackHoldsAndResumesWithoutASkippedBlock)
{
    // Three laps in steps of 37 blocks, the query failing for one step in
    // three: the thread keeps to the last good position meanwhile, and the
    // step after the failure resumes as if it had never happened.
    int64_t good = 0;
    for (int64_t block = 37; block + 100 <= kLaps * 100; block += 37) {
        const bool fails = (block / 37) % 3 == 2;
        Play(block, fails);
        if (fails) {
            // Long enough for several 5 ms polls; the check holds either way.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            CaughtUpTo(good);
            ExpectHeard(good);
            continue;
        }
        CaughtUpTo(block);
        ExpectHeard(block);
        good = block;
    }
    EXPECT_GT(good, 200);
}

TEST_F(FailingDevice, StopAndFreeEndWhileTheQueryFails)
{
    Play(20, false);
    CaughtUpTo(20);
    Play(60, true);
    ASSERT_TRUE(TUNORA_StopSong(song));
    EXPECT_EQ(VOXLER_Software_hThread, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(song));  // again, from the start, still failing
    ExpectHeard(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// The counting allocation functions (plain builds)
// ---------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
namespace {
Heap HeapInUse() { return Heap{}; }
void HeapResetPeak() {}
}  // namespace
#else
// Every allocation function of the process comes here and goes on to
// glibc's own; whatever calls them (the library, the test, SDL) is counted.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {
std::atomic<int64_t> g_blocks{0};
std::atomic<int64_t> g_bytes{0};
std::atomic<int64_t> g_peak{0};

void Grown(int64_t added)
{
    const int64_t now = g_bytes.fetch_add(added, std::memory_order_relaxed) + added;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void *Held(void *block)
{
    if (block) {
        g_blocks.fetch_add(1, std::memory_order_relaxed);
        Grown(int64_t(malloc_usable_size(block)));
    }
    return block;
}

void Released(void *block)
{
    if (block) {
        g_blocks.fetch_sub(1, std::memory_order_relaxed);
        g_bytes.fetch_sub(int64_t(malloc_usable_size(block)), std::memory_order_relaxed);
    }
}

Heap HeapInUse()
{
    return Heap{g_blocks.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed),
                g_peak.load(std::memory_order_relaxed)};
}

void HeapResetPeak()
{
    g_peak.store(g_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *malloc(size_t size) { return Held(__libc_malloc(size)); }
void *calloc(size_t count, size_t size) { return Held(__libc_calloc(count, size)); }
void free(void *block)
{
    Released(block);
    __libc_free(block);
}
void *realloc(void *block, size_t size)
{
    if (!block) return malloc(size);
    const int64_t old = int64_t(malloc_usable_size(block));
    void *moved = __libc_realloc(block, size);
    if (moved) {
        Grown(int64_t(malloc_usable_size(moved)) - old);
    } else if (size == 0) {  // freed
        g_blocks.fetch_sub(1, std::memory_order_relaxed);
        g_bytes.fetch_sub(old, std::memory_order_relaxed);
    }
    return moved;
}
void *reallocarray(void *block, size_t count, size_t size)
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}
void *memalign(size_t alignment, size_t size) { return Held(__libc_memalign(alignment, size)); }
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *block = memalign(alignment, size);
    if (!block && size) return ENOMEM;
    *out = block;
    return 0;
}
void *valloc(size_t size) { return memalign(size_t(sysconf(_SC_PAGESIZE)), size); }
void *pvalloc(size_t size)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}
}
#endif
