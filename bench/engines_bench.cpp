// engines_bench.cpp - several songs at once: 8 songs (the demo and the
// generated 4-, 16- and 32-channel songs, twice) rendered whole on 8 engines
// in 8 threads of one process, against the same 8 renders in 8 processes
// (the way to run renders side by side before engines) and one after
// another on one engine; and one song on an engine made for it against the
// default engine's designed calls, the cost of the engine step itself.
#include "bench_modules.h"
#include "mirelo_internal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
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

}  // namespace

BENCHMARK(BM_EightEnginesInThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneSong, default_engine, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneSong, own_engine, true)->Unit(benchmark::kMillisecond);
