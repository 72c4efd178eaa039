// sine_quality.h - how cleanly the mixer plays a pure sine: one voice of
// an engine playing a looped sine sample at a given step through one
// interpolation, and the total harmonic distortion plus noise of what it
// mixes (everything but the sine, against the sine), or, for a sine the
// step puts above the output's Nyquist frequency, how loud its alias is.
// Shared by tests/mixer_interpolation_test.cpp and bench/.
#ifndef MIRELO_TOOLS_SINE_QUALITY_H
#define MIRELO_TOOLS_SINE_QUALITY_H

#include "mirelo_internal.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace sinequality {

constexpr int32_t kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

// A looped sine of `period` frames a cycle (any real number above 2), over
// `cycles` whole cycles, in the loader's layout (length + 8 frames, guard
// frame at the loop end).
struct SineSample {
    std::vector<int16_t> data;
    TUNORA_SAMPLE sample{};
};

inline void MakeSine(SineSample &s, double period, uint32_t cycles, double amplitude = 30000.0)
{
    const uint32_t length = uint32_t(std::lround(period * cycles));
    s.data.assign(size_t(length) + 8, 0);
    for (uint32_t i = 0; i < length; i++)
        s.data[i] = int16_t(std::lround(amplitude * std::sin(2.0 * kPi * double(i) / period)));
    s.data[length] = s.data[0];
    s.sample = TUNORA_SAMPLE{};
    s.sample.data = s.data.data();
    s.sample.length = length;
    s.sample.loopstart = 0;
    s.sample.looplength = length;
    s.sample.loopmode = 2;
    s.sample.bits = 16;
}

// The left side of `frames` frames of the sample at `step` (frames of the
// sample per output frame) through `interpolation`, at full volume and
// without a ramp, after `skip` frames mixed and dropped.
inline std::vector<double> Play(const TUNORA_SAMPLE &sample, double step, int32_t interpolation,
                                uint32_t frames, uint32_t skip = 256)
{
    std::vector<double> out;
    VOXLER_ENGINE *e = VOXLER_Engine_New(kRate);
    if (!e) return out;
    VOXLER_EngineSetInterpolation(e, interpolation);
    VOXLER_CHANNEL &c = e->voices[0];
    c.sample = const_cast<TUNORA_SAMPLE *>(&sample);
    const uint64_t s = uint64_t(std::llround(step * 4294967296.0));
    c.stepint = uint32_t(s >> 32);
    c.stepfrac = uint32_t(s);
    c.direction = 1;
    c.leftvol = c.rightvol = c.ramplefttarget = c.ramprighttarget = 255;
    c.rampleftvol = c.ramprightvol = 255 * 256;
    std::vector<float> mix(2 * size_t(skip + frames), 0.0f);
    VOXLER_Mixer_FPU_Ramp(e, mix.data(), int32_t(skip + frames));
    VOXLER_Engine_Delete(e);
    out.resize(frames);
    for (uint32_t i = 0; i < frames; i++) out[i] = double(mix[2 * size_t(skip + i)]);
    return out;
}

// 10 log10 of the energy left after the best fit of a sine of `cycles`
// cycles per frame (and a constant) over the fit's energy: THD+N in dB.
inline double ThdN(const std::vector<double> &y, double cycles)
{
    // Normal equations of y ~ a sin + b cos + c.
    double m[3][4] = {};
    for (size_t n = 0; n < y.size(); n++) {
        const double w = 2.0 * kPi * cycles * double(n);
        const double f[3] = {std::sin(w), std::cos(w), 1.0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) m[i][j] += f[i] * f[j];
            m[i][3] += f[i] * y[n];
        }
    }
    for (int i = 0; i < 3; i++) {
        for (int k = i + 1; k < 3; k++) {
            const double r = m[k][i] / m[i][i];
            for (int j = i; j < 4; j++) m[k][j] -= r * m[i][j];
        }
    }
    double x[3];
    for (int i = 2; i >= 0; i--) {
        double v = m[i][3];
        for (int j = i + 1; j < 3; j++) v -= m[i][j] * x[j];
        x[i] = v / m[i][i];
    }
    double signal = 0.0, rest = 0.0;
    for (size_t n = 0; n < y.size(); n++) {
        const double w = 2.0 * kPi * cycles * double(n);
        const double fit = x[0] * std::sin(w) + x[1] * std::cos(w);
        signal += fit * fit;
        const double r = y[n] - fit - x[2];
        rest += r * r;
    }
    return 10.0 * std::log10(rest / signal);
}

// THD+N of a sine of `period` frames a cycle played at `step`.
inline double SineThdN(double period, double step, int32_t interpolation, uint32_t frames = 16384)
{
    SineSample s;
    MakeSine(s, period, 64);
    return ThdN(Play(s.sample, step, interpolation, frames), step / period);
}

// The level, in dB against the sine's own, of what a sine that the step
// puts above the output's Nyquist frequency leaves in the output: its alias
// (0 dB: all of it).
inline double AliasLevel(double period, double step, int32_t interpolation,
                         uint32_t frames = 16384)
{
    SineSample s;
    MakeSine(s, period, 64);
    const std::vector<double> y = Play(s.sample, step, interpolation, frames);
    double energy = 0.0;
    for (double v : y) energy += v * v;
    const double amplitude = 30000.0;
    return 10.0 * std::log10(energy / (double(frames) * amplitude * amplitude / 2.0));
}

}  // namespace sinequality

#endif
