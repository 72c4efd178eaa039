// render_bench.cpp - the render path: the block filler's cost per block,
// whole-song offline rendering in times realtime (the demo module and the
// generated 4-, 16- and 32-channel songs), on the widest mixer path, on
// AVX2 (where the widest is wider) and on the portable one, and the load time of a module with several MB of
// samples.
#include "bench_modules.h"
#include "mirelo_internal.h"
#include "default_engine.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRate = 44100;

// Renders one pass of the song (its first lap: the library ends it); the
// frames rendered.
int64_t RenderPass(TUNORA_SONG *song, std::vector<int16_t> &pcm)
{
    if (!TUNORA_SetRepeat(song, 0) || !TUNORA_StartRender(song)) return 0;
    const int32_t chunk = int32_t(pcm.size() / 2);
    int64_t frames = 0;
    for (int32_t n; (n = TUNORA_Render(pcm.data(), chunk)) > 0;) {
        frames += n;
        benchmark::DoNotOptimize(pcm.data());
    }
    TUNORA_StopSong(song);
    return frames;
}

void BM_Render(benchmark::State &state, const char *module, int32_t path)
{
    if (!VOXLER_Mixer_SetPath(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    benchbytes::InitOffline(kRate);
    TUNORA_SONG *song = benchbytes::Load(benchbytes::Module(module));
    if (!song) {
        state.SkipWithError("module did not load");
        return;
    }
    std::vector<int16_t> pcm(2 * 4096);
    int64_t frames = 0;
    for (auto _ : state) frames = RenderPass(song, pcm);
    TUNORA_FreeSong(song);
    VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO);
    // Seconds of audio per second of rendering.
    state.counters["x_realtime"] =
        benchmark::Counter(double(frames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["song_s"] = double(frames) / kRate;
}

// One block (884 frames at 44100 Hz) of a playing song per iteration: the
// ticks that fall in it, the mixing, the ring entry and the clip copy.
void BM_Fill(benchmark::State &state, const char *module)
{
    benchbytes::InitOffline(kRate);
    TUNORA_SONG *song = benchbytes::Load(benchbytes::Module(module));
    if (!song) {
        state.SkipWithError("module did not load");
        return;
    }
    TUNORA_StartRender(song);
    // Into the song, where every channel has started.
    for (int i = 0; i < 500; i++) VOXLER_Software_Fill();
    for (auto _ : state) VOXLER_Software_Fill();
    TUNORA_FreeSong(song);
    state.counters["us_per_block"] = benchmark::Counter(
        1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Load(benchmark::State &state)
{
    benchbytes::InitOffline(kRate);
    const std::vector<uint8_t> &bytes = benchbytes::Module("bigsamples");
    for (auto _ : state) {
        TUNORA_SONG *song = benchbytes::Load(bytes);
        benchmark::DoNotOptimize(song);
        TUNORA_FreeSong(song);
    }
    state.counters["file_MB"] = double(bytes.size()) / 1e6;
    state.counters["ms_per_load"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

int Register()
{
    for (const char *module : {"demo", "gen4", "gen16", "gen32"}) {
        benchmark::RegisterBenchmark((std::string("Fill/") + module).c_str(), BM_Fill, module)
            ->MinTime(0.2);
    }
    for (const char *module : {"demo", "gen4", "gen16", "gen32"}) {
        for (int32_t path : {VOXLER_MIXERPATH_AUTO, VOXLER_MIXERPATH_AVX2,
                             VOXLER_MIXERPATH_PORTABLE}) {
            const std::string name =
                std::string("Render/") + module + "/" +
                (path == VOXLER_MIXERPATH_AUTO ? "widest" : VOXLER_Mixer_PathName(path));
            benchmark::RegisterBenchmark(name.c_str(), BM_Render, module, path)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
    benchmark::RegisterBenchmark("Load/bigsamples", BM_Load)->Unit(benchmark::kMillisecond);
    return 0;
}
const int registered = Register();

}  // namespace
