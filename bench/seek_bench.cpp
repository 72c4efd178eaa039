// seek_bench.cpp - seeking and the length scan on a generated 5-minute
// 32-channel song: TUNORA_GetLength (which also takes the seek points), a
// seek to frames spread over the song, and the slowest seek, to the frame
// just before a seek point, which walks the most blocks.
#include "bench_modules.h"
#include "mirelo_internal.h"
#include "default_engine.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int32_t kRate = 44100;
constexpr int kFiveMinutes = 40;  // orders: 40 x 7.68 s = 5:07

const std::vector<uint8_t> &Song()
{
    static const std::vector<uint8_t> bytes = xmw::write(benchsong::Make(32, kFiveMinutes));
    return bytes;
}

void BM_Length(benchmark::State &state)
{
    benchbytes::InitOffline(kRate);
    TUNORA_SONG *song = benchbytes::Load(Song());
    TUNORA_LENGTH length{};
    for (auto _ : state) benchmark::DoNotOptimize(TUNORA_GetLength(song, kRate, &length));
    TUNORA_FreeSong(song);
    state.counters["song_s"] = double(length.frames) / kRate;
    state.counters["ms_per_scan"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// worst: each target is the last frame before a seek point (one a second).
void BM_Seek(benchmark::State &state, bool worst)
{
    benchbytes::InitOffline(kRate);
    TUNORA_SONG *song = benchbytes::Load(Song());
    TUNORA_LENGTH length{};
    TUNORA_GetLength(song, kRate, &length);
    TUNORA_StartRender(song);
    std::mt19937_64 random(1);
    const uint64_t interval = 50 * uint64_t(VOXLER_BlockSize);
    int16_t pcm[2 * 64];
    for (auto _ : state) {
        uint64_t target = random() % (length.frames - interval);
        if (worst) target = (target / interval + 1) * interval - 1;
        if (!TUNORA_Seek(song, target)) state.SkipWithError("seek refused");
        state.PauseTiming();
        TUNORA_Render(pcm, 64);
        state.ResumeTiming();
    }
    TUNORA_FreeSong(song);
    state.counters["ms_per_seek"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

int Register()
{
    benchmark::RegisterBenchmark("Length/gen32_5min", BM_Length)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("Seek/gen32_5min/anywhere", BM_Seek, false)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark("Seek/gen32_5min/before_a_point", BM_Seek, true)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    return 0;
}
const int registered = Register();

}  // namespace
