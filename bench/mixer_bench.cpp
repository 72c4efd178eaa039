// mixer_bench.cpp - speed of the mixer VOXLER_Mixer_FPU_Ramp in ns per
// voice-frame: forward, ping-pong and unlooped voices, settled or ramping,
// 1, 8, 32 and 64 voices, 884-frame blocks (20 ms at 44100 Hz), on every
// inner-loop path, and a plain scalar loop of the same kind (BM_PlainLoop)
// that every path is measured against. VOXLER_Mixer_Advance over the same
// voices and blocks is measured against the widest path's mixing.
#include "bench_voices.h"
#include "default_engine.h"
#include "mirelo_internal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBlock = 884;

using mirelo_bench::Loop;
using Voices = mirelo_bench::BenchVoices;

// The voices of bench_voices.h on the default engine, which the walks use.
void SetUp(Voices &b, int voices, Loop loop)
{
    VOXLER_MixRate = 44100;
    mix_volumerampsteps = 128;
    mix_1overvolumerampsteps = float(1.0 / mix_volumerampsteps);
    VOXLER_ResetChannels();
    mirelo_bench::SetUpVoices(VOXLER_Channel, b, voices, loop, kBlock);
}

// Between blocks: new volumes when ramping (a 128-frame ramp in every
// block), and a fresh start for every voice whose unlooped sample ended, so
// all keep sounding.
void NextBlock(Voices &b, int voices, bool ramp, int64_t block)
{
    for (int v = 0; v < voices; v++) {
        VOXLER_CHANNEL &c = VOXLER_Channel[v];
        if (c.sample == nullptr) {
            c.sample = &b.samples[size_t(v)];
            c.direction = 1;
        }
        if (ramp) {
            const int32_t up = (block + v) & 1;
            c.leftvol = up ? 40 + 3 * v : 20;
            c.rightvol = up ? 230 - 3 * v : 200;
        }
    }
}

void BM_Mixer(benchmark::State &state, int32_t path, Loop loop, bool ramp)
{
    const int voices = int(state.range(0));
    if (!VOXLER_Mixer_SetPath(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    Voices b;
    SetUp(b, voices, loop);
    int64_t block = 0;
    for (auto _ : state) {
        // The sums just grow (the block filler's clearing is its own cost,
        // measured with it); floats take no longer for large values.
        VOXLER_Mixer_FPU_Ramp(b.buffer.data(), kBlock);
        benchmark::DoNotOptimize(b.buffer.data());
        benchmark::ClobberMemory();
        NextBlock(b, voices, ramp, ++block);
    }
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        double(voices) * kBlock,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO);
}

// A plain scalar mixing loop of the mixer's kind, the yardstick of its
// paths: voice by voice, frame by frame, the 32.32 position, linear
// interpolation in doubles, the stereo sums rounded to floats after each
// voice's add, the loop end tested every frame.
void PlainLoop(float *out, int32_t frames, int voices, bool ramp)
{
    for (int v = 0; v < voices; v++) {
        VOXLER_CHANNEL &c = VOXLER_Channel[v];
        if (c.sample == nullptr) continue;
        const TUNORA_SAMPLE &s = *c.sample;
        const int16_t *data = s.data;
        const uint64_t step = (uint64_t(c.stepint) << 32) | c.stepfrac;
        const uint64_t start = uint64_t(s.loopstart) << 32;
        const uint64_t end = uint64_t(s.loopstart + s.looplength) << 32;
        uint64_t p = (uint64_t(c.position) << 32) | c.positionfrac;
        int32_t direction = c.direction;
        double lv = c.leftvol * (1.0 / 255.0), rv = c.rightvol * (1.0 / 255.0);
        const double speed = ramp ? -1.0 / (255.0 * 128.0) : 0.0;
        int32_t rampleft = ramp ? 128 : 0;
        float *o = out;
        for (int32_t i = 0; i < frames; i++, o += 2) {
            if (direction == 1 && p >= end) {
                if (s.loopmode == 2) {
                    p -= end - start;
                } else if (s.loopmode == 4) {
                    p = 2 * end - p - 1;
                    direction = -1;
                } else {
                    c.sample = nullptr;  // ended: the voice starts again at 0 (NextBlock)
                    p = 0;
                    break;
                }
            } else if (direction != 1 && p < start) {
                p = 2 * start - p;
                direction = 1;
            }
            const uint32_t pos = uint32_t(p >> 32);
            const double s0 = data[pos];
            const double w = double(uint32_t(p) >> 1) * (1.0 / 2147483648.0);
            const double value = s0 + w * (double(data[pos + 1]) - s0);
            o[0] = float(double(o[0]) + value * lv);
            o[1] = float(double(o[1]) + value * rv);
            if (rampleft > 0) {
                lv += speed;
                rv += speed;
                rampleft--;
            }
            p = direction == 1 ? p + step : p - step;
        }
        c.direction = direction;
        c.position = uint32_t(p >> 32);
        c.positionfrac = uint32_t(p);
    }
}

// The voices of a benchmark case moved on block by block by walk, without
// the mixer's set-up: the plain loop, or the advance without a buffer.
template <typename Walk>
void BM_Walk(benchmark::State &state, Loop loop, bool ramp, Walk walk)
{
    const int voices = int(state.range(0));
    Voices b;
    SetUp(b, voices, loop);
    int64_t block = 0;
    for (auto _ : state) {
        walk(b, voices);
        benchmark::DoNotOptimize(b.buffer.data());
        benchmark::ClobberMemory();
        NextBlock(b, voices, ramp, ++block);
    }
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        double(voices) * kBlock,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same voices and blocks, advanced without mixing (the seek and the song
// length walk them so).
void BM_Advance(benchmark::State &state, Loop loop, bool ramp)
{
    BM_Walk(state, loop, ramp, [](Voices &, int) { VOXLER_Mixer_Advance(kBlock); });
}

void BM_PlainLoop(benchmark::State &state, Loop loop, bool ramp)
{
    BM_Walk(state, loop, ramp,
            [ramp](Voices &b, int voices) { PlainLoop(b.buffer.data(), kBlock, voices, ramp); });
}

int Register()
{
    static const std::pair<const char *, Loop> kLoops[] = {
        {"forward", Loop::Forward}, {"pingpong", Loop::PingPong}, {"noloop", Loop::None}};
    for (const auto &[loopname, loop] : kLoops)
        for (bool ramp : {false, true}) {
            const std::string name =
                std::string("Advance/") + loopname + (ramp ? "/ramp" : "/settled");
            benchmark::RegisterBenchmark(name.c_str(), BM_Advance, loop, ramp)
                ->Arg(1)->Arg(8)->Arg(32)->Arg(64)
                ->MinTime(0.05);
        }
    for (int32_t path = VOXLER_MIXERPATH_PORTABLE; path <= VOXLER_MIXERPATH_WIDEST; path++)
        for (const auto &[loopname, loop] : kLoops)
            for (bool ramp : {false, true}) {
                const std::string name = std::string("Mixer/") + VOXLER_Mixer_PathName(path) + "/" + loopname +
                                         (ramp ? "/ramp" : "/settled");
                benchmark::RegisterBenchmark(name.c_str(), BM_Mixer, path, loop, ramp)
                    ->Arg(1)->Arg(8)->Arg(32)->Arg(64)
                    ->MinTime(0.05);
            }
    for (const auto &[loopname, loop] : kLoops)
        for (bool ramp : {false, true}) {
            const std::string name =
                std::string("Mixer/plain/") + loopname + (ramp ? "/ramp" : "/settled");
            benchmark::RegisterBenchmark(name.c_str(), BM_PlainLoop, loop, ramp)
                ->Arg(1)->Arg(8)->Arg(32)->Arg(64)
                ->MinTime(0.05);
        }
    return 0;
}
const int registered = Register();

}  // namespace
