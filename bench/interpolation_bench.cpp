// interpolation_bench.cpp - what each interpolation costs and how clean it
// is: ns per voice-frame of 32 looping voices at steps from 0.3 to 2.3 on
// the widest mixer path (nearest, cubic and sinc run the one portable form
// on every path), whole-song renders of the generated 32-channel song and
// the demo through each, and (InterpolationQualityRows, printed by
// bench_main) the THD+N of sines at 16 and 4 frames a cycle from C-2 to C-8
// and the alias a sine above the output band leaves.
#include "bench_modules.h"
#include "bench_voices.h"
#include "mirelo_internal.h"
#include "sine_quality.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBlock = 884;
constexpr int32_t kVoices = 32;
const char *const kNames[] = {"nearest", "linear", "cubic", "sinc"};

// 32 settled voices on forward loops of 3000 frames (bench_voices.h).
void BM_Voices(benchmark::State &state, int32_t mode)
{
    VOXLER_ENGINE *e = VOXLER_Engine_New(44100);
    VOXLER_EngineSetInterpolation(e, mode);
    mirelo_bench::BenchVoices b;
    mirelo_bench::SetUpVoices(e->voices, b, kVoices, mirelo_bench::Loop::Forward, kBlock);
    for (auto _ : state) {
        VOXLER_Mixer_FPU_Ramp(e, b.buffer.data(), kBlock);
        benchmark::DoNotOptimize(b.buffer.data());
        benchmark::ClobberMemory();
    }
    VOXLER_Engine_Delete(e);
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        double(kVoices) * kBlock,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Song(benchmark::State &state, const char *module, int32_t mode)
{
    benchbytes::InitOffline(44100);
    TUNORA_SONG *song = benchbytes::Load(benchbytes::Module(module));
    VOXLER_ENGINE *e = VOXLER_CreateEngine(44100);
    if (!song || !e) {
        state.SkipWithError("module did not load");
        return;
    }
    VOXLER_EngineSetInterpolation(e, mode);
    std::vector<int16_t> pcm(2 * 4096);
    int64_t frames = 0;
    for (auto _ : state) {
        frames = 0;
        if (!TUNORA_EngineStartRender(e, song, 0) || !TUNORA_EngineSetRepeat(e, 0)) break;
        for (int32_t n; (n = TUNORA_EngineRender(e, pcm.data(), 4096)) > 0;) {
            frames += n;
            benchmark::DoNotOptimize(pcm.data());
        }
    }
    VOXLER_FreeEngine(e);
    TUNORA_FreeSong(song);
    state.counters["x_realtime"] =
        benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["song_s"] = double(frames) / 44100.0;
}

int Register()
{
    for (int32_t mode = VOXLER_INTERPOLATION_NEAREST; mode <= VOXLER_INTERPOLATION_SINC; mode++) {
        benchmark::RegisterBenchmark((std::string("Interpolation/") + kNames[mode]).c_str(),
                                     BM_Voices, mode)
            ->MinTime(0.2);
        for (const char *module : {"gen32", "demo"}) {
            benchmark::RegisterBenchmark(
                (std::string("InterpolatedRender/") + module + "/" + kNames[mode]).c_str(),
                BM_Song, module, mode)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
    return 0;
}
const int registered = Register();

}  // namespace

// The quality table, measured here rather than timed: one row per
// interpolation and sine, THD+N at each pitch, and one of the alias level.
std::vector<std::vector<std::string>> InterpolationQualityRows()
{
    const double c4 = 8363.0 / 44100.0;
    const double steps[] = {c4 / 4, c4 / 2, c4, c4 * 2, c4 * 4, c4 * 8, c4 * 16};
    std::vector<std::vector<std::string>> rows;
    char text[32];
    for (double period : {16.0, 4.0}) {
        for (int32_t mode = VOXLER_INTERPOLATION_NEAREST; mode <= VOXLER_INTERPOLATION_SINC;
             mode++) {
            std::vector<std::string> row{std::string("THD+N ") + kNames[mode] + ", sine of " +
                                         std::to_string(int(period)) +
                                         " frames, C-2 .. C-8 (dB)"};
            std::string values;
            for (double step : steps) {
                if (step / period >= 0.45) {
                    values += "    -- ";
                    continue;
                }
                std::snprintf(text, sizeof text, "%6.1f ",
                              sinequality::SineThdN(period, step, mode));
                values += text;
            }
            row.push_back(values);
            rows.push_back(row);
        }
    }
    for (int32_t mode = VOXLER_INTERPOLATION_NEAREST; mode <= VOXLER_INTERPOLATION_SINC; mode++) {
        std::string values;
        for (double step : {1.7, 2.3, 3.1}) {
            std::snprintf(text, sizeof text, "%6.1f ", sinequality::AliasLevel(2.5, step, mode));
            values += text;
        }
        rows.push_back({std::string("alias ") + kNames[mode] +
                            ", sine of 2.5 frames at steps 1.7, 2.3, 3.1 (dB)",
                        values});
    }
    return rows;
}
