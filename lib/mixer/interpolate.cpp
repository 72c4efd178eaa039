// interpolate.cpp - nearest, cubic and windowed-sinc frames of a run: the
// one portable form of each, which every mixer path uses (a vector form
// would have to give the same floats; correctness and identity come first).
// Called by the pass logic (mixer_fpu_ramp.cpp) for each run.
#include "mixer/interpolate.h"

#include "mirelo.h"

#include <array>
#include <cstdint>

namespace {

// --- the sinc table ----------------------------------------------------------

// The kernel K(x) = sinc(x) x Kaiser window over |x| < 4, sampled at
// kSteps points a frame from 0 on, one frame of zeros past 4 so that a tap
// at the edge of a stretched kernel reads 0 without a test. Built from
// additions, multiplications, divisions and square roots only, so every
// compiler and optimisation level makes the same table bit for bit.
constexpr int32_t kSteps = 1024;
constexpr int32_t kEntries = (VOXLER_SINCREACH + 1) * kSteps + 2;
constexpr double kPi = 3.14159265358979323846;
// Kaiser's beta and the cutoff, as a share of the sample's Nyquist
// frequency: chosen on the sine measurements (bench/, the interpolation
// test) for the lowest distortion both at 16 and at 4 frames a cycle; a
// cutoff a little below Nyquist keeps the images of high partials, which an
// 8-tap kernel's wide transition would let through, under about -80 dB.
constexpr double kBeta = 9.0;
constexpr double kCutoff = 0.88;

// sin(pi x) for x = whole + r, |r| <= 1/2: a series, terms to r^25.
double SinPi(double x)
{
    double whole = double(int64_t(x + 0.5));  // x >= 0 here
    const double r = x - whole;
    const double a = kPi * r, a2 = a * a;
    double term = a, sum = a;
    for (int k = 1; k <= 12; k++) {
        term = -term * a2 / double((2 * k) * (2 * k + 1));
        sum += term;
    }
    return int64_t(whole) % 2 == 0 ? sum : -sum;
}

// The modified Bessel function I0 by its series, 40 terms (z <= 9).
double BesselI0(double z)
{
    const double q = z * z / 4.0;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 40; k++) {
        term = term * q / double(k * k);
        sum += term;
    }
    return sum;
}

double Sqrt(double v)
{
    return __builtin_sqrt(v);  // correctly rounded by IEEE 754
}

struct SincTable {
    std::array<float, kEntries> k;
};

SincTable BuildSincTable()
{
    SincTable t{};
    const double i0beta = BesselI0(kBeta);
    for (int32_t i = 0; i < VOXLER_SINCREACH * kSteps; i++) {
        const double x = double(i) / double(kSteps);
        const double u = x / double(VOXLER_SINCREACH);
        const double window = BesselI0(kBeta * Sqrt(1.0 - u * u)) / i0beta;
        const double sinc = i == 0 ? 1.0 : SinPi(x) / (kPi * x);
        t.k[size_t(i)] = float(sinc * window);
    }
    return t;  // entries from 4 on stay 0
}

// Built on first use (a function-local constant: thread-safe, never written after).
const float *SincKernel()
{
    static const SincTable table = BuildSincTable();
    return table.k.data();
}

// --- taps ----------------------------------------------------------------------

// Reads the data as stored: every tap index lies inside length + 8 frames.
struct DirectTaps {
    const int16_t *data;
    double operator()(int64_t i) const { return data[i]; }
};

// Reads through the loop: past the loop end the loop goes on (forward, or
// mirrored back for ping-pong, as the guard frame does for one frame), and
// so it does before the loop start once the voice has looped; before that
// the frames before the loop start are the sample's own, and before the
// data there is silence, as past the end of an unlooped sample.
struct LoopTaps {
    const VOXLER_MIXSAMPLE *s;
    double operator()(int64_t i) const
    {
        const int64_t start = s->loopstart, end = s->loopend, len = end - start;
        const bool loop = (s->loopmode & 6) != 0;
        const bool before = i < (s->looped ? start : 0);
        if (!before && i < end) return s->data[i];
        if (!loop) return i >= 0 && i < int64_t(s->length) + 8 ? s->data[i] : 0.0;
        if (before && !s->looped) return 0.0;
        if (s->loopmode & 2) {
            const int64_t u = ((i - start) % len + len) % len;
            return s->data[start + u];
        }
        const int64_t u = ((i - start) % (2 * len) + 2 * len) % (2 * len);
        return s->data[u < len ? start + u : start + 2 * len - 1 - u];
    }
};

// --- one frame's value from its taps ----------------------------------------

inline double Weight(uint32_t frac)
{
    return double(int32_t(frac >> 1)) * double(mix_1over2gig);
}

struct Nearest {
    static constexpr int32_t kBack = 0, kAhead = 1;
    template <class Taps>
    double operator()(const Taps &tap, int64_t whole, uint32_t frac) const
    {
        return tap(whole + int64_t(frac >> 31));
    }
};

// Lagrange: the cubic through the four frames around the position (on the
// sine measurements cleaner than a Catmull-Rom or B-spline cubic, 13 dB at
// 16 frames a cycle).
struct Cubic {
    static constexpr int32_t kBack = 1, kAhead = 2;
    template <class Taps>
    double operator()(const Taps &tap, int64_t whole, uint32_t frac) const
    {
        const double p0 = tap(whole - 1), p1 = tap(whole), p2 = tap(whole + 1),
                     p3 = tap(whole + 2);
        const double t = Weight(frac);
        const double c1 = p2 - p0 / 3.0 - p1 / 2.0 - p3 / 6.0;
        const double c2 = (p0 + p2) / 2.0 - p1;
        const double c3 = (p3 - p0) / 6.0 + (p1 - p2) / 2.0;
        return ((c3 * t + c2) * t + c1) * t + p1;
    }
};

// Windowed sinc: 2 x reach taps, K at (tap - position) x cutoff, read
// between the table's points by a straight line, and divided by the sum of
// the weights so that a constant stays constant at every fraction.
struct Sinc {
    const float *kernel;
    double scale;   // cutoff x kSteps: table steps per frame of distance
    int32_t reach;  // taps on either side, VOXLER_SINCREACH..VOXLER_SINCMAXREACH
    template <class Taps>
    double operator()(const Taps &tap, int64_t whole, uint32_t frac) const
    {
        const double t = Weight(frac);
        double sum = 0.0, weights = 0.0;
        for (int32_t j = 1 - reach; j <= reach; j++) {
            const double d = double(j) - t;
            const double u = (d < 0.0 ? -d : d) * scale;
            const int32_t i = int32_t(u);
            const double f = u - double(i);
            const double k0 = double(kernel[i]), k1 = double(kernel[i + 1]);
            const double w = k0 + f * (k1 - k0);
            sum += w * tap(whole + j);
            weights += w;
        }
        return sum / weights;
    }
};

// The sinc of a run: full band up to the output rate; faster, the cutoff
// falls with the step (a sample played faster than the output rate would
// alias above it), the taps growing to keep the kernel's shape, held at
// VOXLER_SINCMAXSTRETCH.
Sinc SincFor(uint64_t step)
{
    const uint64_t magnitude = int64_t(step) < 0 ? uint64_t(0) - step : step;
    double stretch = double(magnitude) * (1.0 / 4294967296.0);
    if (stretch < 1.0) stretch = 1.0;
    if (stretch > double(VOXLER_SINCMAXSTRETCH)) stretch = double(VOXLER_SINCMAXSTRETCH);
    stretch /= kCutoff;
    int32_t reach = int32_t(double(VOXLER_SINCREACH) * stretch);
    if (double(reach) < double(VOXLER_SINCREACH) * stretch) reach++;
    return {SincKernel(), double(kSteps) / stretch, reach};
}

// --- frames ------------------------------------------------------------------

// n frames from the run's position at its volumes, through taps; the run
// moves on past them.
template <class Value, class Taps>
void Frames(VOXLER_MIXRUN &run, uint32_t n, const Value &value, const Taps &taps)
{
    uint64_t p = run.position;
    float *out = run.out;
    double lv = run.leftvol, rv = run.rightvol;
    const double sl = run.speedleft, sr = run.speedright;
    for (; n != 0; n--) {
        const double v = value(taps, int64_t(uint32_t(p >> 32)), uint32_t(p));
        out[0] = float(double(out[0]) + v * lv);
        out[1] = float(double(out[1]) + v * rv);
        lv += sl;
        rv += sr;
        out += 2;
        p = (p & ~uint64_t(1)) + run.step;
        run.frames--;
    }
    run.position = p;
    run.out = out;
    run.leftvol = lv;
    run.rightvol = rv;
}

// Of the run's frames from its position on, how many in a row have their
// whole part inside [lo, hi] (the first one does), by the linear form of
// the positions (kernel.h).
uint32_t FramesInside(const VOXLER_MIXRUN &run, int64_t lo, int64_t hi)
{
    const uint64_t q = run.position & ~uint64_t(1);
    const uint64_t s2 = run.step & ~uint64_t(1);
    if (s2 == 0) return run.frames;
    uint64_t n;
    if (int64_t(s2) > 0) {
        const uint64_t limit = uint64_t(hi + 1) << 32;  // first position past hi
        n = (limit - q + s2 - 1) / s2;
    } else {
        const uint64_t down = uint64_t(0) - s2;
        n = (q - (uint64_t(lo) << 32)) / down + 1;
    }
    return n < run.frames ? uint32_t(n) : run.frames;
}

template <class Value>
void MixRun(VOXLER_MIXRUN &run, const VOXLER_MIXSAMPLE &s, const Value &value, int32_t back,
            int32_t ahead)
{
    // Whole parts whose taps all read the stored data as the loop would:
    // from the data's start, or the loop's once the voice has looped, up to
    // the guard frame for a loop, into the silent spare frames without.
    const bool loops = (s.loopmode & 6) != 0;
    const int64_t last = loops ? int64_t(s.loopend) : int64_t(s.length) + 7;
    const int64_t first = loops && s.looped ? int64_t(s.loopstart) : 0;
    const int64_t lo = first + back, hi = last - ahead;
    const DirectTaps direct{s.data};
    const LoopTaps loop{&s};
    while (run.frames != 0) {
        const int64_t whole = int64_t(uint32_t(run.position >> 32));
        if (whole >= lo && whole <= hi)
            Frames(run, FramesInside(run, lo, hi), value, direct);
        else
            Frames(run, 1, value, loop);
    }
}

}  // namespace

void VOXLER_MixInterpolatedRun(VOXLER_MIXRUN &run, const VOXLER_MIXSAMPLE &sample, int32_t mode)
{
    switch (mode) {
    case VOXLER_INTERPOLATION_NEAREST:
        MixRun(run, sample, Nearest{}, Nearest::kBack, Nearest::kAhead);
        break;
    case VOXLER_INTERPOLATION_CUBIC: MixRun(run, sample, Cubic{}, Cubic::kBack, Cubic::kAhead); break;
    default: {
        const Sinc sinc = SincFor(run.step);
        MixRun(run, sample, sinc, sinc.reach - 1, sinc.reach);
        break;
    }
    }
}
