// mixer_bench.cpp - speed of the mixer VOXLER_Mixer_FPU_Ramp in ns per
// voice-frame: forward, ping-pong and unlooped voices, settled or ramping,
// 1, 8, 32 and 64 voices, 884-frame blocks (20 ms at 44100 Hz), on every
// inner-loop path. The portable path is the plain scalar loop the others
// are measured against. VOXLER_Mixer_Advance over the same voices and blocks
// is measured against the widest path's mixing.
#include "mirelo_internal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBlock = 884;

enum class Loop { Forward, PingPong, None };

struct Voices {
    std::vector<std::vector<int16_t>> data;
    std::vector<TUNORA_SAMPLE> samples;
    std::vector<float> buffer;
};

// Voices at different steps (about 0.3 to 2.3 frames) over 40000-frame samples;
// forward and ping-pong loops span the last 3000 frames.
void SetUp(Voices &b, int voices, Loop loop)
{
    VOXLER_MixRate = 44100;
    mix_volumerampsteps = 128;
    mix_1overvolumerampsteps = float(1.0 / mix_volumerampsteps);
    VOXLER_ResetChannels();
    b.data.assign(size_t(voices), std::vector<int16_t>(40000 + 8));
    b.samples.assign(size_t(voices), TUNORA_SAMPLE{});
    b.buffer.assign(2 * size_t(kBlock), 0.0f);
    uint32_t seed = 12345;
    for (int v = 0; v < voices; v++) {
        for (int16_t &x : b.data[size_t(v)]) {
            seed = seed * 1664525u + 1013904223u;
            x = int16_t(seed >> 16);
        }
        TUNORA_SAMPLE &s = b.samples[size_t(v)];
        s.data = b.data[size_t(v)].data();
        s.length = 40000;
        s.bits = 16;
        s.loopmode = loop == Loop::Forward ? 2 : loop == Loop::PingPong ? 4 : 1;
        s.loopstart = loop == Loop::None ? 0 : 37000;
        s.looplength = 40000 - s.loopstart;
        VOXLER_CHANNEL &c = VOXLER_Channel[v];
        c.sample = &s;
        c.direction = 1;
        c.position = uint32_t(v * 600);
        c.stepint = uint32_t(v % 3);
        c.stepfrac = 0x4CCCCCCDu + uint32_t(v) * 0x01234567u;
        c.leftvol = 40 + 3 * v;
        c.rightvol = 230 - 3 * v;
        c.ramplefttarget = c.leftvol;
        c.ramprighttarget = c.rightvol;
        c.rampleftvol = c.leftvol * 256;
        c.ramprightvol = c.rightvol * 256;
    }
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

// The same voices and blocks, advanced without mixing (the seek and the song
// length walk them so).
void BM_Advance(benchmark::State &state, Loop loop, bool ramp)
{
    const int voices = int(state.range(0));
    Voices b;
    SetUp(b, voices, loop);
    int64_t block = 0;
    for (auto _ : state) {
        VOXLER_Mixer_Advance(kBlock);
        benchmark::ClobberMemory();
        NextBlock(b, voices, ramp, ++block);
    }
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        double(voices) * kBlock,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const char *PathName(int32_t path)
{
    return path == VOXLER_MIXERPATH_PORTABLE ? "portable"
           : path == VOXLER_MIXERPATH_SSE2   ? "sse2"
                                             : "avx2";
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
    for (int32_t path : {VOXLER_MIXERPATH_PORTABLE, VOXLER_MIXERPATH_SSE2, VOXLER_MIXERPATH_AVX2})
        for (const auto &[loopname, loop] : kLoops)
            for (bool ramp : {false, true}) {
                const std::string name = std::string("Mixer/") + PathName(path) + "/" + loopname +
                                         (ramp ? "/ramp" : "/settled");
                benchmark::RegisterBenchmark(name.c_str(), BM_Mixer, path, loop, ramp)
                    ->Arg(1)->Arg(8)->Arg(32)->Arg(64)
                    ->MinTime(0.05);
            }
    return 0;
}
const int registered = Register();

}  // namespace
