// allocation_failure_test.cpp - every allocation the library makes, failed one
// at a time: a load refuses with TUNORA_ERROR_MEMORY, a length scan, a row
// walk, a start or a seek reports the failure; each releases what it took and
// leaves the song as it was. And a song that plays allocates nothing while it
// fills. The program is linked with --wrap for malloc, calloc, realloc and
// free (tests/CMakeLists.txt), so the library's own objects call the
// wrappers here; operator new comes here too.
#include "engine_fixture.h"
#include "memory_file.h"
#include "player_trace.h"
#include "record_text.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void __real_free(void *block);
}

namespace {

// The allocations made while a watch is on: how many, which one fails, and
// the blocks still held (a small open-addressed set; the library holds a few
// dozen at a time).
struct AllocationWatch {
    static constexpr size_t kSlots = size_t(1) << 14;
    std::atomic<bool> on{false};
    std::atomic<int64_t> made{0};    // allocation calls since the watch began
    std::atomic<int64_t> calls{0};   // of them malloc, calloc and realloc
    std::atomic<int64_t> failat{0};  // the one of those that fails, 1-based; 0: none
    std::atomic<bool> failed{false};
    std::atomic<bool> news{false};   // operator new is failed too (it throws)
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    std::array<void *, kSlots> held{};
    int64_t live = 0;
    bool overflow = false;
};
AllocationWatch Watch;
void *const kGone = reinterpret_cast<void *>(uintptr_t(1));

size_t SlotOf(void *block)
{
    return (reinterpret_cast<uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15ull >> 50;
}

struct WatchLock {
    WatchLock()
    {
        while (Watch.lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~WatchLock() { Watch.lock.clear(std::memory_order_release); }
};

void Hold(void *block)
{
    if (!block || !Watch.on.load(std::memory_order_relaxed)) return;
    WatchLock guard;
    for (size_t i = 0, s = SlotOf(block); i < AllocationWatch::kSlots; i++) {
        void *&slot = Watch.held[(s + i) % AllocationWatch::kSlots];
        if (slot && slot != kGone) continue;
        slot = block;
        Watch.live++;
        return;
    }
    Watch.overflow = true;
}

void Release(void *block)
{
    if (!block) return;
    WatchLock guard;
    for (size_t i = 0, s = SlotOf(block); i < AllocationWatch::kSlots; i++) {
        void *&slot = Watch.held[(s + i) % AllocationWatch::kSlots];
        if (!slot) return;
        if (slot != block) continue;
        slot = kGone;
        Watch.live--;
        return;
    }
}

// Counts the call; true when it is the one to fail.
bool Fails(bool failable)
{
    if (!Watch.on.load(std::memory_order_relaxed)) return false;
    Watch.made.fetch_add(1, std::memory_order_relaxed);
    if (!failable) return false;
    const int64_t n = Watch.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != Watch.failat.load(std::memory_order_relaxed)) return false;
    Watch.failed.store(true, std::memory_order_relaxed);
    return true;
}

// Starts a watch that fails allocation call failat (0: none); news: a
// call of operator new counts and fails too, else only the C heap's.
void Begin(int64_t failat, bool news = false)
{
    {
        WatchLock guard;
        Watch.held.fill(nullptr);
        Watch.live = 0;
        Watch.overflow = false;
    }
    Watch.made = 0;
    Watch.calls = 0;
    Watch.failat = failat;
    Watch.failed = false;
    Watch.news = news;
    Watch.on = true;
}

// Ends the watch: what is freed later still leaves the held set.
void End()
{
    Watch.on = false;
}

int64_t Live()
{
    WatchLock guard;
    return Watch.live;
}

}  // namespace

extern "C" {
void *__wrap_malloc(size_t size)
{
    if (Fails(true)) return nullptr;
    void *block = __real_malloc(size);
    Hold(block);
    return block;
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (Fails(true)) return nullptr;
    void *block = __real_calloc(count, size);
    Hold(block);
    return block;
}

void *__wrap_realloc(void *block, size_t size)
{
    if (Fails(true)) return nullptr;
    void *moved = __real_realloc(block, size);
    if (moved || size == 0) {
        Release(block);
        Hold(moved);
    }
    return moved;
}

void __wrap_free(void *block)
{
    Release(block);
    __real_free(block);
}
}

// The C++ allocations of the whole program are counted as well, so that a
// fill that made one would show, and fail when the watch says so (the
// library's only ones start the refill thread).
// Every form is replaced, so that no block goes from one heap to another
// (the address sanitizer provides each of them).
namespace {
void *NewBlock(size_t size)
{
    if (Fails(Watch.news.load(std::memory_order_relaxed))) return nullptr;
    return __real_malloc(size ? size : 1);
}

void *NewOrThrow(size_t size)
{
    void *block = NewBlock(size);
    if (!block) throw std::bad_alloc();
    return block;
}
}  // namespace

void *operator new(size_t size) { return NewOrThrow(size); }
void *operator new[](size_t size) { return NewOrThrow(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return NewBlock(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return NewBlock(size); }
void operator delete(void *block) noexcept { __real_free(block); }
void operator delete[](void *block) noexcept { __real_free(block); }
void operator delete(void *block, size_t) noexcept { __real_free(block); }
void operator delete[](void *block, size_t) noexcept { __real_free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { __real_free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { __real_free(block); }

namespace mirelo_test {
namespace {

constexpr int kChannels = 4;

xmw::Sample Tone(bool sixteen, uint32_t frames, uint8_t looptype)
{
    xmw::Sample s;
    s.sixteen = sixteen;
    for (uint32_t i = 0; i < frames; i++)
        s.pcm.push_back(int16_t((int(i * 37 % 200) - 100) * (sixteen ? 200 : 1)));
    s.looptype = looptype;
    s.loopstart = looptype ? frames / 4 : 0;
    s.looplength = looptype ? frames / 2 : 0;
    return s;
}

// Several patterns (one without cells), instruments with several samples,
// one of them packed; version picks the layout (below 0x0104: the old one).
xmw::Module Fixture(uint16_t version)
{
    xmw::Module m;
    m.version = version;
    m.channels = kChannels;
    m.tempo = 3;
    m.bpm = 150;
    m.orders = {0, 1, 2, 1, 0};
    for (int p = 0; p < 3; p++) {
        xmw::Pattern &pat = m.add_pattern(16 + 8 * p);
        if (p == 2) continue;
        for (int r = 0; r < pat.rows; r += 2) {
            xmw::Cell &c = pat.at(r, r / 2 % kChannels);
            c.note = xmw::note(3 + p, r % 12);
            c.instrument = uint8_t(1 + r / 2 % 2);
            c.volume = uint8_t(0x10 + r * 2);
            if (r % 6 == 0) {
                c.effect = 0x0A;  // volume slide
                c.param = 0x21;
            }
        }
        // A pattern loop (E6x): the lap tables of a song with loops.
        xmw::Cell &last = pat.at(pat.rows - 1, 0);
        last.effect = 0x0E;
        last.param = uint8_t(0x60 | p);
    }
    xmw::Instrument first = xmw::instrument_with(Tone(true, 400, 1), "two samples");
    first.samples.push_back(Tone(false, 300, 2));
    for (size_t n = 48; n < first.notemap.size(); n++) first.notemap[n] = 1;
    first.vol = xmw::envelope({{0, 64}, {10, 32}, {30, 48}}, 3, 1);
    m.instruments.push_back(first);
    xmw::Sample packed = Tone(false, 256, 1);
    for (int16_t &v : packed.pcm) v = int16_t(v / 16 * 2);  // few distinct steps
    packed.packed = true;
    m.instruments.push_back(xmw::instrument_with(packed, "packed"));
    return m;
}

uint64_t HashBytes(const void *data, size_t size)
{
    uint64_t h = kFnvOffset;
    for (size_t i = 0; i < size; i++)
        h = (h ^ static_cast<const uint8_t *>(data)[i]) * 0x100000001b3ull;
    return h;
}

// Everything a load gives, as text: the header, every cell, every
// instrument and sample with a hash of its data.
std::string SongText(const TUNORA_SONG &s)
{
    std::string t = "length " + std::to_string(s.songlength) + " restart " +
                    std::to_string(s.restartpos) + " channels " + std::to_string(s.channelcount) +
                    " patterns " + std::to_string(s.patterncount) + " instruments " +
                    std::to_string(s.instrumentcount) + " flags " + std::to_string(s.flags) +
                    " tempo " + std::to_string(s.defaulttempo) + " bpm " +
                    std::to_string(s.defaultbpm) + " version " + std::to_string(s.version) +
                    " title " + s.title + " tracker " + s.tracker + "\norders";
    for (int o = 0; o < s.songlength; o++) t += " " + std::to_string(s.ordertable[o]);
    for (int p = 0; p < s.patterncount; p++) {
        const TUNORA_PATTERN &pat = s.pattern[p];
        const size_t bytes = size_t(pat.rows) * size_t(s.channelcount) * sizeof(TUNORA_NOTE);
        t += "\npattern rows " + std::to_string(pat.rows) + " cells " +
             std::to_string(HashBytes(pat.data, bytes));
    }
    for (int i = 0; i < s.instrumentcount; i++) {
        const TUNORA_INSTRUMENT &ins = s.instrument[i];
        t += "\n" + InstrumentText(ins);
        for (int k = 0; k < ins.samplecount; k++) {
            const TUNORA_SAMPLE &smp = *ins.sample[k];
            t += "\n" + SampleText(smp) + " pcm " +
                 std::to_string(Fnv1a64(smp.data, size_t(smp.length) + 8));
        }
    }
    return t;
}

// The first frames a render from the top gives, as one hash.
constexpr int32_t kRenderFrames = 20000;
uint64_t RenderHash(int32_t frames = kRenderFrames)
{
    std::vector<int16_t> pcm(size_t(frames) * 2);
    const int32_t got = TUNORA_Render(pcm.data(), frames);
    pcm.resize(size_t(std::max(got, 0)) * 2);
    return Fnv1a64(pcm.data(), pcm.size());
}

uint64_t FreshRenderHash(TUNORA_SONG *song)
{
    if (!TUNORA_StartRender(song)) return 0;
    const uint64_t hash = RenderHash();
    TUNORA_StopSong(song);
    return hash;
}

bool CountRow(const TUNORA_ROWEVENT *, void *user)
{
    ++*static_cast<int *>(user);
    return true;
}

// Failing calls past this many means the operation never stops allocating.
constexpr int64_t kMostCalls = 400;

// Runs run with allocation 1, 2, ... failing (news: operator new's too)
// until a run meets no failure, each after prepare (unwatched; false: it
// failed); failed checks each run that met one, succeeded the last. Each
// leaves nothing held.
template <typename Prepare, typename Run, typename Failed, typename Succeeded>
void FailEachAllocation(bool news, Prepare prepare, Run run, Failed failed, Succeeded succeeded)
{
    int64_t failat = 1;
    for (; failat <= kMostCalls; failat++) {
        SCOPED_TRACE("allocation " + std::to_string(failat) + " fails");
        ASSERT_TRUE(prepare());
        Begin(failat, news);
        run();
        End();
        const bool met = Watch.failed;
        if (met) failed();
        else succeeded();
        EXPECT_EQ(Live(), 0);
        ASSERT_FALSE(Watch.overflow);
        if (!met || ::testing::Test::HasFailure()) break;
    }
    EXPECT_LE(failat, kMostCalls);
    EXPECT_GT(failat, 1) << "no allocation the watch saw";
}

// Loads fail at every allocation in turn
struct LoadCase {
    const char *name;
    uint16_t version;
    bool callbacks;  // through the file callbacks, else from memory
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class AllocationFailureLoad : public OfflineEngineTest,
                              public ::testing::WithParamInterface<LoadCase> {};

TUNORA_SONG *LoadCaseSong(const LoadCase &c, const std::vector<uint8_t> &bytes,
                          TUNORA_LOADRESULT *result)
{
    if (c.callbacks) return TUNORA_LoadSongEx(MemoryFileName(bytes), nullptr, result);
    return TUNORA_LoadSongMemory(bytes.data(), bytes.size(), nullptr, result);
}

TEST_P(AllocationFailureLoad, RefusesWithMemoryAndLeavesNothing)
{
    const LoadCase &c = GetParam();
    const std::vector<uint8_t> bytes = xmw::write(Fixture(c.version));
    TUNORA_LOADRESULT result{};
    TUNORA_SONG *reference = LoadCaseSong(c, bytes, &result);
    ASSERT_NE(reference, nullptr) << result.message;
    const std::string want = SongText(*reference);
    const uint64_t render = FreshRenderHash(reference);
    ASSERT_TRUE(TUNORA_FreeSong(reference));

    TUNORA_SONG *song = nullptr;
    FailEachAllocation(
        false, [] { return true; }, [&] { song = LoadCaseSong(c, bytes, &result); },
        [&] {
            EXPECT_EQ(song, nullptr);
            EXPECT_EQ(result.code, TUNORA_ERROR_MEMORY) << result.message;
            EXPECT_EQ(memory_file::OpenHandles, 0);
            if (song) TUNORA_FreeSong(song);
        },
        [&] {
            ASSERT_NE(song, nullptr) << result.message;
            EXPECT_EQ(SongText(*song), want);
            EXPECT_EQ(FreshRenderHash(song), render);
            TUNORA_FreeSong(song);
        });
}

INSTANTIATE_TEST_SUITE_P(Layouts, AllocationFailureLoad,
                         ::testing::Values(LoadCase{"Memory", 0x0104, false},
                                           LoadCase{"Callbacks", 0x0104, true},
                                           LoadCase{"OldLayoutMemory", 0x0102, false},
                                           LoadCase{"OldLayoutCallbacks", 0x0102, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Calls on a loaded song fail at every allocation in turn
enum class Before { Rest, Rendering, Playing };  // what the song does at the call

struct SongCall {
    const char *name;
    Before before;
    bool goeson;  // a failed call leaves the render going on as before
    bool (*call)(TUNORA_SONG *song);
};

constexpr int32_t kRenderedBefore = 9000;  // frames rendered before a call while rendering

const SongCall kSongCalls[] = {
    {"GetLength", Before::Rest, false,
     [](TUNORA_SONG *s) {
         TUNORA_LENGTH length{};
         return TUNORA_GetLength(s, 0, &length);
     }},
    {"GetLengthWhileRendering", Before::Rendering, true,
     [](TUNORA_SONG *s) {
         TUNORA_LENGTH length{};
         return TUNORA_GetLength(s, 0, &length);
     }},
    {"WalkRows", Before::Rest, false,
     [](TUNORA_SONG *s) {
         int rows = 0;
         return TUNORA_WalkRows(s, 0, CountRow, &rows);
     }},
    {"WalkRowsWhileRendering", Before::Rendering, true,
     [](TUNORA_SONG *s) {
         int rows = 0;
         return TUNORA_WalkRows(s, 0, CountRow, &rows);
     }},
    {"StartRender", Before::Rest, false, [](TUNORA_SONG *s) { return TUNORA_StartRender(s); }},
    {"StartRenderAt", Before::Rest, false,
     [](TUNORA_SONG *s) { return TUNORA_StartRenderAt(s, 2); }},
    {"StartRenderWhileRendering", Before::Rendering, false,
     [](TUNORA_SONG *s) { return TUNORA_StartRender(s); }},
    {"Seek", Before::Rendering, true, [](TUNORA_SONG *s) { return TUNORA_Seek(s, 30000); }},
    {"PlaySong", Before::Rest, false, [](TUNORA_SONG *s) { return TUNORA_PlaySong(s); }},
    {"PlaySongAt", Before::Rest, false, [](TUNORA_SONG *s) { return TUNORA_PlaySongAt(s, 3); }},
    {"PlaySongWhilePlaying", Before::Playing, false,
     [](TUNORA_SONG *s) { return TUNORA_PlaySong(s); }},
    {"SeekWhilePlaying", Before::Playing, false,
     [](TUNORA_SONG *s) { return TUNORA_Seek(s, 30000); }},
};

void PrintTo(const SongCall &c, std::ostream *os) { *os << c.name; }

class AllocationFailureCall : public ManualDeviceTest,
                              public ::testing::WithParamInterface<SongCall> {
protected:
    void TearDown() override
    {
        End();
        ManualDeviceTest::TearDown();
    }
};

// The song loaded and rendering (frames already pulled) or playing as
// before says; null when that fails.
TUNORA_SONG *Prepared(const std::vector<uint8_t> &bytes, Before before)
{
    TUNORA_SONG *song = TUNORA_LoadSongMemory(bytes.data(), bytes.size(), nullptr, nullptr);
    bool ready = song != nullptr;
    if (ready && before == Before::Rendering)
        ready = TUNORA_StartRender(song) && RenderHash(kRenderedBefore) != 0;
    if (ready && before == Before::Playing) ready = TUNORA_PlaySong(song);
    if (song && !ready) TUNORA_FreeSong(song);
    return ready ? song : nullptr;
}

TEST_P(AllocationFailureCall, ReportsMemoryAndLeavesTheSongUsable)
{
    const SongCall &c = GetParam();
    const std::vector<uint8_t> bytes = xmw::write(Fixture(0x0104));
    // What a fresh song renders from the top, and what a render goes on
    // with after kRenderedBefore frames.
    TUNORA_SONG *fresh = Prepared(bytes, Before::Rendering);
    ASSERT_NE(fresh, nullptr);
    const uint64_t goeson = RenderHash();
    const uint64_t render = FreshRenderHash(fresh);
    TUNORA_FreeSong(fresh);

    TUNORA_SONG *song = nullptr;
    bool done = false;
    TUNORA_RESULT result = TUNORA_OK;
    // The test allocates nothing while the call runs: its operator new
    // fails as well.
    FailEachAllocation(
        true, [&] { return (song = Prepared(bytes, c.before)) != nullptr; },
        [&] {
            done = c.call(song);
            result = TUNORA_GetLastResult();
        },
        [&] {
            EXPECT_FALSE(done);
            EXPECT_EQ(result, TUNORA_ERROR_MEMORY);
            if (c.goeson) {
                EXPECT_EQ(TUNORA_PlayingSong, song);
                EXPECT_EQ(RenderHash(), goeson);
            }
            EXPECT_EQ(FreshRenderHash(song), render);
            TUNORA_FreeSong(song);
        },
        [&] {
            EXPECT_TRUE(done);
            EXPECT_EQ(result, TUNORA_OK);
            TUNORA_FreeSong(song);
        });
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocationFailureCall, ::testing::ValuesIn(kSongCalls),
                         [](const auto &info) { return std::string(info.param.name); });

// The device's handle fails, and nothing else: SDL allocates on its own heap
TEST(AllocationFailureInit, RefusesWithMemoryAndLeavesNothing)
{
    InstallMemoryCallbacks();
    if (!VOXLER_Init(44100)) {
        const std::string why = VOXLER_GetDeviceError();
        VOXLER_Close();
        GTEST_SKIP() << "no audio device opens here: " << why;
    }
    VOXLER_Close();
    bool opened = false;
    TUNORA_RESULT result = TUNORA_OK;
    FailEachAllocation(
        true, [] { return true; },
        [&] {
            opened = VOXLER_Init(44100);
            result = TUNORA_GetLastResult();
        },
        [&] {
            EXPECT_FALSE(opened);
            EXPECT_EQ(result, TUNORA_ERROR_MEMORY);
            EXPECT_EQ(VOXLER_WaveOutHandle, nullptr);
            VOXLER_Close();
        },
        [&] {
            EXPECT_TRUE(opened);
            EXPECT_EQ(result, TUNORA_OK);
            VOXLER_Close();
        });
}

// Playing allocates nothing
class AllocationWhilePlaying : public ManualDeviceTest {
protected:
    void TearDown() override
    {
        End();
        ManualDeviceTest::TearDown();
    }
};

TEST_F(AllocationWhilePlaying, RenderAllocatesNothing)
{
    const std::vector<uint8_t> bytes = xmw::write(Fixture(0x0104));
    TUNORA_SONG *song = Prepared(bytes, Before::Rendering);
    ASSERT_NE(song, nullptr);
    std::vector<int16_t> pcm(4096 * 2);
    Begin(0);
    int32_t frames = 0;
    for (int i = 0; i < 60; i++) frames += TUNORA_Render(pcm.data(), 4096);
    End();
    EXPECT_EQ(frames, 60 * 4096);
    EXPECT_EQ(Watch.made, 0);
    TUNORA_FreeSong(song);
}

TEST_F(AllocationWhilePlaying, RefillThreadAllocatesNothing)
{
    const std::vector<uint8_t> bytes = xmw::write(Fixture(0x0104));
    TUNORA_SONG *song = Prepared(bytes, Before::Rest);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(TUNORA_PlaySong(song));
    const int32_t blocks = VOXLER_BufferSize / VOXLER_BlockSize;
    const int32_t target = blocks / 2;
    Begin(0);
    // The device moves on half the buffer; the thread refills those blocks.
    VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle,
                                     uint64_t(target) * uint64_t(VOXLER_BlockSize) * 4, false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (VOXLER_Software_RealBlock.load(std::memory_order_acquire) != target &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The block heard moves before its last refill: that refill ends first.
    while (VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) {
    }
    End();
    EXPECT_EQ(VOXLER_Software_RealBlock.load(std::memory_order_acquire), target);
    EXPECT_EQ(Watch.made, 0);
    TUNORA_FreeSong(song);
}

}  // namespace
}  // namespace mirelo_test
