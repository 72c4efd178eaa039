// bench_voices.h - the voices the mixer benchmarks mix: 40000-frame samples
// of noise, at steps from about 0.3 to 2.3 frames, settled at their volumes;
// forward and ping-pong loops span the last 3000 frames.
#pragma once

#include "mirelo_internal.h"

#include <cstdint>
#include <vector>

namespace mirelo_bench {

enum class Loop { Forward, PingPong, None };

struct BenchVoices {
    std::vector<std::vector<int16_t>> data;
    std::vector<TUNORA_SAMPLE> samples;
    std::vector<float> buffer;  // one block of stereo floats
};

// count voices from channels[0] on, and a buffer of blockframes frames.
inline void SetUpVoices(VOXLER_CHANNEL *channels, BenchVoices &b, int count, Loop loop,
                        int32_t blockframes)
{
    b.data.assign(size_t(count), std::vector<int16_t>(40000 + 8));
    b.samples.assign(size_t(count), TUNORA_SAMPLE{});
    b.buffer.assign(2 * size_t(blockframes), 0.0f);
    uint32_t seed = 12345;
    for (int v = 0; v < count; v++) {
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
        // A forward loop's guard frame: what the loop's start holds.
        if (loop == Loop::Forward) s.data[40000] = s.data[37000];
        VOXLER_CHANNEL &c = channels[v];
        c.sample = &s;
        c.direction = 1;
        c.position = uint32_t(v * 600);
        c.stepint = uint32_t(v % 3);
        c.stepfrac = 0x4CCCCCCDu + uint32_t(v) * 0x01234567u;
        c.leftvol = c.ramplefttarget = 40 + 3 * v;
        c.rightvol = c.ramprighttarget = 230 - 3 * v;
        c.rampleftvol = c.leftvol * 256;
        c.ramprightvol = c.rightvol * 256;
    }
}

}  // namespace mirelo_bench
