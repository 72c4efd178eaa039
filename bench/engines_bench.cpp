// engines_bench.cpp - several songs at once: 8 songs (the demo and the
// generated 4-, 16- and 32-channel songs, twice) rendered whole on 8 engines
// in 8 threads of one process, against the same 8 renders in 8 processes
// (the way to run renders side by side before engines) and one after
// another on one engine; one song on an engine made for it against the
// default engine's designed calls, the cost of the engine step itself; and
// a song playing on the device (SDL's dummy driver) while another thread
// scans, walks and seeks other songs: how far ahead the refill stays.
#include "bench_modules.h"
#include "mirelo_internal.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kRate = 44100;
constexpr const char *kSongs[] = {"demo", "gen4", "gen16", "gen32",
                                  "demo", "gen4", "gen16", "gen32"};

// One lap of the song on the engine; the frames rendered.
int64_t RenderLap(VOXLER_ENGINE *engine, TUNORA_SONG *song)
{
    std::vector<int16_t> pcm(2 * 4096);
    if (!TUNORA_SetRepeat(song, 0) || !TUNORA_EngineStartRender(engine, song, 0)) return 0;
    int64_t frames = 0;
    for (int32_t n; (n = TUNORA_EngineRender(engine, pcm.data(), 4096)) > 0;) {
        frames += n;
        benchmark::DoNotOptimize(pcm.data());
    }
    TUNORA_EngineStop(engine);
    return frames;
}

struct Loaded {
    std::vector<TUNORA_SONG *> songs;
    Loaded()
    {
        benchbytes::InitOffline(kRate);
        for (const char *name : kSongs) songs.push_back(benchbytes::Load(benchbytes::Module(name)));
    }
    ~Loaded()
    {
        for (TUNORA_SONG *song : songs) TUNORA_FreeSong(song);
    }
    bool ok() const
    {
        for (TUNORA_SONG *song : songs)
            if (!song) return false;
        return true;
    }
};

void Report(benchmark::State &state, int64_t frames)
{
    state.counters["x_realtime"] =
        benchmark::Counter(double(frames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EightEnginesInThreads(benchmark::State &state)
{
    Loaded loaded;
    if (!loaded.ok()) return state.SkipWithError("a module did not load");
    std::vector<VOXLER_ENGINE *> engines;
    for (size_t i = 0; i < loaded.songs.size(); i++) engines.push_back(VOXLER_CreateEngine(kRate));
    int64_t frames = 0;
    for (auto _ : state) {
        std::vector<int64_t> done(engines.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < engines.size(); i++)
            threads.emplace_back([&, i] { done[i] = RenderLap(engines[i], loaded.songs[i]); });
        for (std::thread &t : threads) t.join();
        frames = 0;
        for (const int64_t n : done) frames += n;
    }
    for (VOXLER_ENGINE *engine : engines) VOXLER_FreeEngine(engine);
    Report(state, frames);
}

// The processes are forked with the songs loaded, as a batch render that
// forks after loading would be: the cost compared is that of the renders
// and the processes, not of the loads.
void BM_EightProcesses(benchmark::State &state)
{
    Loaded loaded;
    if (!loaded.ok()) return state.SkipWithError("a module did not load");
    int64_t frames = 0;
    for (auto _ : state) {
        std::vector<pid_t> children;
        for (TUNORA_SONG *song : loaded.songs) {
            const pid_t pid = fork();
            if (pid == 0) _exit(RenderLap(VOXLER_GetDefaultEngine(), song) > 0 ? 0 : 1);
            children.push_back(pid);
        }
        for (const pid_t pid : children) waitpid(pid, nullptr, 0);
        frames = 0;
        for (TUNORA_SONG *song : loaded.songs) {
            TUNORA_LENGTH length{};
            if (TUNORA_GetLength(song, kRate, &length)) frames += int64_t(length.frames);
        }
    }
    Report(state, frames);
}

void BM_EightOneAfterAnother(benchmark::State &state)
{
    Loaded loaded;
    if (!loaded.ok()) return state.SkipWithError("a module did not load");
    VOXLER_ENGINE *engine = VOXLER_CreateEngine(kRate);
    int64_t frames = 0;
    for (auto _ : state) {
        frames = 0;
        for (TUNORA_SONG *song : loaded.songs) frames += RenderLap(engine, song);
    }
    VOXLER_FreeEngine(engine);
    Report(state, frames);
}

// One song, the designed calls (the default engine) against an engine of
// its own: the same work, so the same time.
void BM_OneSong(benchmark::State &state, bool own)
{
    Loaded loaded;
    if (!loaded.ok()) return state.SkipWithError("a module did not load");
    TUNORA_SONG *song = loaded.songs[3];  // the 32-channel song
    VOXLER_ENGINE *engine = own ? VOXLER_CreateEngine(kRate) : VOXLER_GetDefaultEngine();
    int64_t frames = 0;
    for (auto _ : state) frames = RenderLap(engine, song);
    if (own) VOXLER_FreeEngine(engine);
    Report(state, frames);
}

// The fewest blocks rendered ahead of the one heard, sampled every 0.2 ms
// for the run, with busy working on another thread meanwhile (or idle): a
// refill that waited for the work would show as a drop.
int32_t FewestAhead(TUNORA_SONG *song, bool busy, TUNORA_SONG *other)
{
    VOXLER_ENGINE *e = VOXLER_GetDefaultEngine();
    if (!TUNORA_PlaySong(song)) return -1;
    const int32_t blocks = e->settings.buffersize / e->settings.blocksize;
    std::atomic<bool> done{false};
    std::thread work([&] {
        VOXLER_ENGINE *engine = VOXLER_CreateEngine(kRate);
        if (!engine || !TUNORA_EngineStartRender(engine, other, 0)) return;
        while (busy && !done.load()) {
            TUNORA_LENGTH length{};
            TUNORA_GetLength(other, kRate, &length);
            TUNORA_WalkRows(other, kRate, [](const TUNORA_ROWEVENT *, void *) { return true; },
                            nullptr);
            TUNORA_EngineSeek(engine, length.frames / 2);
        }
        VOXLER_FreeEngine(engine);
    });
    // Two seconds in: the device has gone round its buffer once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    int32_t fewest = blocks;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        const int32_t heard = e->realblock.load(std::memory_order_acquire);
        const int32_t next = e->fillblock.load(std::memory_order_acquire);
        fewest = std::min(fewest, (next - heard - 1 + blocks) % blocks);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    work.join();
    TUNORA_StopSong(song);
    return fewest;
}

void BM_DeviceAheadWhileWalking(benchmark::State &state, bool busy)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    VOXLER_File_SetCallbacks(benchbytes::Open, benchbytes::Close, benchbytes::Read,
                             benchbytes::Seek, benchbytes::Tell);
    if (!VOXLER_Init(kRate)) return state.SkipWithError("no device (SDL's dummy driver)");
    TUNORA_SONG *song = benchbytes::Load(benchbytes::Module("gen16"));
    TUNORA_SONG *other = benchbytes::Load(benchbytes::Module("gen32"));
    int32_t fewest = 0;
    if (song && other)
        for (auto _ : state) fewest = FewestAhead(song, busy, other);
    TUNORA_FreeSong(song);
    TUNORA_FreeSong(other);
    VOXLER_Close();
    benchbytes::InitOffline(kRate);
    state.counters["blocks_ahead_min"] = fewest;
}

}  // namespace

BENCHMARK(BM_EightEnginesInThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneSong, default_engine, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneSong, own_engine, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeviceAheadWhileWalking, idle, false)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeviceAheadWhileWalking, walking, true)->Iterations(1);
