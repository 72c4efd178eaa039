// Speed of the mixer VOXLER_Mixer_FPU_Ramp: 32 voices mixed into 884-frame
// blocks (20 ms at 44100 Hz), reported as time per voice-frame.
#include "mirelo_internal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kVoices = 32;
constexpr int32_t kBlock = 884;

enum class Loop { Forward, PingPong, None };
enum class Volume { Settled, Ramp128, RampWhole };

struct Bench {
    std::vector<std::vector<int16_t>> data;
    std::vector<TUNORA_SAMPLE> samples;
    std::vector<float> buffer;
};

// Voices at different steps (about 0.3 to 2.3 frames) over 40000-frame samples;
// forward and ping-pong loops span the last 3000 frames.
void SetUp(Bench &b, Loop loop, Volume volume)
{
    VOXLER_MixRate = 44100;
    mix_volumerampsteps = volume == Volume::RampWhole ? kBlock : 128;
    mix_1overvolumerampsteps = float(1.0 / mix_volumerampsteps);
    VOXLER_ResetChannels();
    b.data.assign(kVoices, std::vector<int16_t>(40000 + 8));
    b.samples.assign(kVoices, TUNORA_SAMPLE{});
    b.buffer.assign(2 * size_t(kBlock), 0.0f);
    uint32_t seed = 12345;
    for (int v = 0; v < kVoices; v++) {
        for (int16_t &x : b.data[v]) {
            seed = seed * 1664525u + 1013904223u;
            x = int16_t(seed >> 16);
        }
        TUNORA_SAMPLE &s = b.samples[v];
        s.data = b.data[v].data();
        s.length = 40000;
        s.bits = 16;
        s.loopmode = loop == Loop::Forward ? 2 : loop == Loop::PingPong ? 4 : 1;
        s.loopstart = loop == Loop::None ? 0 : 37000;
        s.looplength = 40000 - s.loopstart;
        VOXLER_CHANNEL &c = VOXLER_Channel[v];
        c.sample = &s;
        c.direction = 1;
        c.position = uint32_t(v * 1000);
        c.stepint = uint32_t(v % 3);
        c.stepfrac = 0x4CCCCCCDu + uint32_t(v) * 0x01234567u;
        c.leftvol = 40 + 6 * v;
        c.rightvol = 230 - 5 * v;
        c.ramplefttarget = c.leftvol;
        c.ramprighttarget = c.rightvol;
        c.rampleftvol = c.leftvol * 256;
        c.ramprightvol = c.rightvol * 256;
    }
}

// Between blocks: new volumes when ramping, and a fresh start for every voice
// whose unlooped sample ended, so all 32 keep sounding.
void NextBlock(Bench &b, Volume volume, int64_t block)
{
    for (int v = 0; v < kVoices; v++) {
        VOXLER_CHANNEL &c = VOXLER_Channel[v];
        if (c.sample == nullptr) {
            c.sample = &b.samples[v];
            c.direction = 1;
        }
        if (volume != Volume::Settled) {
            const int32_t up = (block + v) & 1;
            c.leftvol = up ? 40 + 6 * v : 20;
            c.rightvol = up ? 230 - 5 * v : 200;
        }
    }
}

void BM_Mixer(benchmark::State &state, Loop loop, Volume volume)
{
    Bench b;
    SetUp(b, loop, volume);
    int64_t block = 0;
    for (auto _ : state) {
        VOXLER_Mixer_FPU_Ramp(b.buffer.data(), kBlock);
        benchmark::DoNotOptimize(b.buffer.data());
        benchmark::ClobberMemory();
        NextBlock(b, volume, ++block);
    }
    state.counters["voice_frame"] = benchmark::Counter(
        double(kVoices) * kBlock, benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Mixer, forward_settled, Loop::Forward, Volume::Settled);
BENCHMARK_CAPTURE(BM_Mixer, forward_ramp128, Loop::Forward, Volume::Ramp128);
BENCHMARK_CAPTURE(BM_Mixer, forward_rampwhole, Loop::Forward, Volume::RampWhole);
BENCHMARK_CAPTURE(BM_Mixer, pingpong_settled, Loop::PingPong, Volume::Settled);
BENCHMARK_CAPTURE(BM_Mixer, pingpong_ramp128, Loop::PingPong, Volume::Ramp128);
BENCHMARK_CAPTURE(BM_Mixer, noloop_settled, Loop::None, Volume::Settled);
BENCHMARK_CAPTURE(BM_Mixer, noloop_ramp128, Loop::None, Volume::Ramp128);

}  // namespace

BENCHMARK_MAIN();
