// interpolate.cpp - nearest, cubic and windowed-sinc frames of a run: the
// one portable form of each, which every mixer path uses (a vector form
// would have to give the same floats; correctness and identity come first).
// Called by the pass logic (mixer_fpu_ramp.cpp) for each run.
#include "mixer/interpolate.h"

#include "mirelo.h"
#include "mirelo_internal.h"

#include <array>
#include <cstdint>
#include <type_traits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

struct SincKernelTable {
    std::array<float, kEntries> k;
};

SincKernelTable BuildSincTable()
{
    SincKernelTable t{};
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
    static const SincKernelTable table = BuildSincTable();
    return table.k.data();
}

// --- polyphase tables ----------------------------------------------------------

// The weights of a kernel of Taps taps at 2^PhaseBits fractions of a frame,
// in fixed point with kWeightBits fraction bits, each phase's weights
// summing to exactly 1 (the rounding's remainder goes to the largest): a
// frame's value is then an exact integer sum of samples x weights, the same
// in any order and on any processor, and a constant stays constant. 8192
// phases put the error of the fraction's rounding (truncation: a
// 1/16384-frame delay on average) near -95 dB for a sine of 16 frames a
// cycle and -85 dB at 4; the widened kernels, smoother, take 2048.
constexpr int32_t kWeightBits = 23;
constexpr double kWeightUnit = 1.0 / double(1 << kWeightBits);

// Rows hold whole groups of four weights, the last ones 0 past the taps,
// for the vector form that takes four taps at a time.
constexpr int32_t RowOf(int32_t taps)
{
    return (taps + 3) & ~3;
}

template <int32_t Taps, int32_t PhaseBits>
struct Polyphase {
    std::array<std::array<int32_t, size_t(RowOf(Taps))>, size_t(1) << PhaseBits> w;
};

// weight(j, t): the weight of tap j (0 .. Taps - 1) at fraction t.
template <int32_t Taps, int32_t PhaseBits, class Weight>
Polyphase<Taps, PhaseBits> BuildPolyphase(const Weight &weight)
{
    Polyphase<Taps, PhaseBits> table{};
    constexpr int32_t phases = 1 << PhaseBits;
    for (int32_t phase = 0; phase < phases; phase++) {
        const double t = double(phase) / double(phases);
        double w[size_t(Taps)], sum = 0.0;
        for (int32_t j = 0; j < Taps; j++) {
            w[j] = weight(j, t);
            sum += w[j];
        }
        std::array<int32_t, size_t(RowOf(Taps))> &row = table.w[size_t(phase)];
        int64_t total = 0;
        int32_t largest = 0;
        for (int32_t j = 0; j < Taps; j++) {
            const double scaled = w[j] / sum * double(1 << kWeightBits);
            row[size_t(j)] = int32_t(scaled < 0.0 ? scaled - 0.5 : scaled + 0.5);
            total += row[size_t(j)];
            if (w[j] > w[largest]) largest = j;
        }
        row[size_t(largest)] += int32_t((int64_t(1) << kWeightBits) - total);
    }
    return table;
}

// Lagrange's cubic through the frames at -1, 0, 1 and 2.
constexpr int32_t kCubicTaps = 4;
constexpr int32_t kCubicPhaseBits = 13;
const Polyphase<kCubicTaps, kCubicPhaseBits> &CubicTable()
{
    static const auto table =
        BuildPolyphase<kCubicTaps, kCubicPhaseBits>([](int32_t j, double t) {
            const double x[4] = {-1.0, 0.0, 1.0, 2.0};
            double w = 1.0;
            for (int32_t k = 0; k < 4; k++) {
                if (k != j) w *= (t - x[k]) / (x[j] - x[k]);
            }
            return w;
        });
    return table;
}

// The sinc kernels: level 0 up to the output rate, levels 1 .. 8 widened by
// a quarter octave each (2^(level / 4)) for samples played faster, each at
// the cutoff over that width, with taps from 1 - reach to reach around the
// frame before the position: reach = ceil(VOXLER_SINCREACH x width / kCutoff).
constexpr int32_t kSincLevels = 9;
constexpr double kSincWidth[kSincLevels] = {1.0,
                                            1.189207115002721,
                                            1.414213562373095,
                                            1.681792830507429,
                                            2.0,
                                            2.378414230005442,
                                            2.828427124746190,
                                            3.363585661014858,
                                            4.0};
constexpr int32_t kSincReachOf[kSincLevels] = {5, 6, 7, 8, 10, 11, 13, 16, 19};
constexpr bool SincReachesFit()
{
    for (int32_t k = 0; k < kSincLevels; k++) {
        const double need = double(VOXLER_SINCREACH) * kSincWidth[k] / kCutoff;
        if (double(kSincReachOf[k]) < need || double(kSincReachOf[k] - 1) >= need) return false;
    }
    return kSincWidth[kSincLevels - 1] == double(VOXLER_SINCMAXSTRETCH);
}
static_assert(SincReachesFit());

template <int32_t Level>
constexpr int32_t kSincPhaseBits = Level == 0 ? 13 : 11;

template <int32_t Level>
const Polyphase<2 * kSincReachOf[Level], kSincPhaseBits<Level>> &SincTable()
{
    constexpr int32_t reach = kSincReachOf[Level];
    static const auto table =
        BuildPolyphase<2 * reach, kSincPhaseBits<Level>>([](int32_t j, double t) {
            const float *kernel = SincKernel();
            const double d = double(j + 1 - reach) - t;
            const double u = (d < 0.0 ? -d : d) * kCutoff / kSincWidth[Level] * double(kSteps);
            const int32_t i = int32_t(u);
            const double f = u - double(i);
            return double(kernel[i]) + f * (double(kernel[i + 1]) - double(kernel[i]));
        });
    return table;
}

// --- taps ----------------------------------------------------------------------

// Reads the data as stored: every tap index lies inside length + 8 frames.
struct DirectTaps {
    const int16_t *data;
    int32_t operator()(int64_t i) const { return data[i]; }
};

// Reads through the loop: past the loop end the loop goes on (forward, or
// mirrored back for ping-pong, as the guard frame does for one frame), and
// so it does before the loop start once the voice has looped; before that
// the frames before the loop start are the sample's own, and before the
// data there is silence, as past the end of an unlooped sample.
struct LoopTaps {
    const VOXLER_MIXSAMPLE *s;
    int32_t operator()(int64_t i) const
    {
        const int64_t start = s->loopstart, end = s->loopend, len = end - start;
        const bool loop = (s->loopmode & 6) != 0;
        const bool before = i < (s->looped ? start : 0);
        if (!before && i < end) return s->data[i];
        if (!loop) return i >= 0 && i < int64_t(s->length) + 8 ? s->data[i] : 0;
        if (before && !s->looped) return 0;
        if (s->loopmode & 2) {
            const int64_t u = ((i - start) % len + len) % len;
            return s->data[start + u];
        }
        const int64_t u = ((i - start) % (2 * len) + 2 * len) % (2 * len);
        return s->data[u < len ? start + u : start + 2 * len - 1 - u];
    }
};

// --- one frame's value from its taps ----------------------------------------

struct Nearest {
    static constexpr int32_t kBack = 0, kAhead = 1;
    template <class Taps>
    double operator()(const Taps &tap, int64_t whole, uint32_t frac) const
    {
        return double(tap(whole + int64_t(frac >> 31)));
    }
};

// A kernel of fixed taps from its polyphase table: frames whole - Back ..
// whole + Taps - 1 - Back, the phase the fraction's upper bits.
template <int32_t Taps, int32_t Back, int32_t PhaseBits>
struct Tabled {
    static_assert(Taps % 2 == 0, "the sum below takes the taps in pairs");
    static constexpr int32_t kTaps = Taps, kBack = Back, kAhead = Taps - 1 - Back;
    static constexpr int32_t kPad = RowOf(Taps) - Taps;  // frames the vector form reads past
    const Polyphase<Taps, PhaseBits> *table;
    template <class Reader>
    double operator()(const Reader &tap, int64_t whole, uint32_t frac) const
    {
        const std::array<int32_t, size_t(RowOf(Taps))> &w = table->w[frac >> (32 - PhaseBits)];
        // Exact integers: the sum is the same in any order, so the loop is
        // unrolled into two sums for the processor to run side by side.
        int64_t even = 0, odd = 0;
#pragma GCC unroll 40
        for (int32_t j = 0; j + 1 < Taps; j += 2) {
            even += int64_t(w[size_t(j)]) * tap(whole + j - Back);
            odd += int64_t(w[size_t(j) + 1]) * tap(whole + j + 1 - Back);
        }
        return double(even + odd) * kWeightUnit;
    }
};

#if defined(__x86_64__)
// The direct frames of a run on the AVX2 and AVX-512 paths: four taps at a
// time in doubles. Every product (below 2^39) and every partial sum (below
// 2^45) is an integer a double holds exactly, so the value is the integer
// sum of the one-frame form, and the floats are the same bit for bit.
template <int32_t Taps, int32_t Back, int32_t PhaseBits>
__attribute__((target("avx2"))) inline __m256d TapSums(const Polyphase<Taps, PhaseBits> &table,
                                                       const int16_t *data, uint64_t q)
{
    const int32_t *w = table.w[uint32_t(q) >> (32 - PhaseBits)].data();
    const int16_t *at = data + (int64_t(uint32_t(q >> 32)) - Back);
    __m256d sum = _mm256_setzero_pd();
    for (int32_t j = 0; j < Taps; j += 4) {
        const __m128i values = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(at + j));
        const __m256d s = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(values));
        const __m256d weights =
            _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + j)));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(s, weights));
    }
    return sum;
}

// out[0..7] += the values of four frames (v0 .. v3) times the fixed volumes.
__attribute__((target("avx2"))) inline void AddFourFixed(float *out, __m256d v, __m256d volumes)
{
    const __m256d v01 = _mm256_permute4x64_pd(v, 0x50);  // v0 v0 v1 v1
    const __m256d v23 = _mm256_permute4x64_pd(v, 0xFA);  // v2 v2 v3 v3
    const __m256d o01 = _mm256_cvtps_pd(_mm_loadu_ps(out));
    const __m256d o23 = _mm256_cvtps_pd(_mm_loadu_ps(out + 4));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(o01, _mm256_mul_pd(v01, volumes))));
    _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(_mm256_add_pd(o23, _mm256_mul_pd(v23, volumes))));
}

// Frames at fixed volumes four at a time, at the positions' linear form
// (kernel.h): the four frames' tap sums reduced side by side into one
// vector of values; the rest of the run is left to the one-frame loop.
template <int32_t Taps, int32_t Back, int32_t PhaseBits>
__attribute__((target("avx2"))) uint32_t WideFixedQuads(VOXLER_MIXRUN &run, uint32_t n,
                                                        const Polyphase<Taps, PhaseBits> &table,
                                                        const int16_t *data)
{
    const uint64_t s2 = run.step & ~uint64_t(1);
    uint64_t q = run.position & ~uint64_t(1);
    const __m256d volumes = _mm256_setr_pd(run.leftvol, run.rightvol, run.leftvol, run.rightvol);
    const __m256d unit = _mm256_set1_pd(kWeightUnit);
    float *out = run.out;
    for (uint32_t quads = n >> 2; quads != 0; quads--) {
        const __m256d a = TapSums<Taps, Back, PhaseBits>(table, data, q);
        const __m256d b = TapSums<Taps, Back, PhaseBits>(table, data, q + s2);
        const __m256d c = TapSums<Taps, Back, PhaseBits>(table, data, q + 2 * s2);
        const __m256d d = TapSums<Taps, Back, PhaseBits>(table, data, q + 3 * s2);
        // (a0+a1, b0+b1, a2+a3, b2+b3) and the same of c, d; then the halves.
        const __m256d ab = _mm256_hadd_pd(a, b), cd = _mm256_hadd_pd(c, d);
        const __m256d sums = _mm256_add_pd(_mm256_permute2f128_pd(ab, cd, 0x20),
                                           _mm256_permute2f128_pd(ab, cd, 0x31));
        AddFourFixed(out, _mm256_mul_pd(sums, unit), volumes);
        out += 8;
        q += 4 * s2;
    }
    const uint32_t done = n & ~3u;
    run.position = VOXLER_MixAdvancedBy(run.position, run.step, done);
    run.out = out;
    run.frames -= done;
    return n - done;
}

template <int32_t Taps, int32_t Back, int32_t PhaseBits>
__attribute__((target("avx2"))) void WideFrames(VOXLER_MIXRUN &run, uint32_t n,
                                                const Polyphase<Taps, PhaseBits> &table,
                                                const int16_t *data)
{
    if (run.speedleft == 0.0 && run.speedright == 0.0 && n >= 4)
        n = WideFixedQuads<Taps, Back, PhaseBits>(run, n, table, data);
    uint64_t p = run.position;
    float *out = run.out;
    double lv = run.leftvol, rv = run.rightvol;
    const double sl = run.speedleft, sr = run.speedright;
    for (uint32_t k = n; k != 0; k--) {
        const __m256d sum = TapSums<Taps, Back, PhaseBits>(table, data, p);
        const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(sum), _mm256_extractf128_pd(sum, 1));
        const double v = _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half))) * kWeightUnit;
        out[0] = float(double(out[0]) + v * lv);
        out[1] = float(double(out[1]) + v * rv);
        lv += sl;
        rv += sr;
        out += 2;
        p = (p & ~uint64_t(1)) + run.step;
    }
    run.frames -= n;
    run.position = p;
    run.out = out;
    run.leftvol = lv;
    run.rightvol = rv;
}
#endif

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their results from a self-initialised
// "undefined" vector, which its uninitialised-use check reports wherever
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define MIRELO_INTERP_AVX512 __attribute__((target("avx512f,avx512bw")))

// The cubic's weights split for 16-bit multiplies: w = hi x 2^12 + lo with
// lo in 0 .. 4095 and hi in -2048 .. 2048 (|w| <= 2^23), a phase's four hi
// then its four lo in one row of 16 bytes. Sixteen-bit samples times either
// half, summed over the four taps, stay far inside 32 bits, and
// H x 2^12 + L in doubles (below 2^40) is the integer sum of the one-frame
// form exactly, so the floats are the same.
struct CubicSplit {
    std::array<std::array<int16_t, 8>, size_t(1) << kCubicPhaseBits> w;
};

const CubicSplit &CubicSplitTable()
{
    static const CubicSplit split = [] {
        CubicSplit t{};
        const Polyphase<kCubicTaps, kCubicPhaseBits> &table = CubicTable();
        for (size_t phase = 0; phase < t.w.size(); phase++) {
            for (size_t j = 0; j < 4; j++) {
                const int32_t w = table.w[phase][j];
                t.w[phase][j] = int16_t(w >> 12);
                t.w[phase][j + 4] = int16_t(w & 4095);
            }
        }
        return t;
    }();
    return split;
}

// Four frames' values, one to each 128-bit lane and there in both halves
// (v0 v0 v1 v1 v2 v2 v3 v3, the layout the output takes): each lane holds a
// frame's four samples twice and its split row, so one multiply-add gives
// its pair sums of the hi and the lo halves. H x 2^12 + L is formed in
// 64-bit integers and becomes a double through the bits of 1.5 x 2^52
// (exact below 2^51 in magnitude).
MIRELO_INTERP_AVX512 inline __m512d CubicValues(__m512i samples, __m512i rows)
{
    const __m512i pairs = _mm512_madd_epi16(samples, rows);         // h01 h23 l01 l23
    const __m512i sums = _mm512_add_epi32(pairs, _mm512_srli_epi64(pairs, 32));  // H . L .
    const __m512i wide = _mm512_srai_epi64(_mm512_slli_epi64(sums, 32), 32);
    const __m512i scaled = _mm512_sllv_epi64(wide, _mm512_setr_epi64(12, 0, 12, 0, 12, 0, 12, 0));
    const __m512i total = _mm512_add_epi64(scaled, _mm512_shuffle_epi32(scaled, _MM_PERM_BADC));
    constexpr double kMagic = 6755399441055744.0;  // 1.5 x 2^52
    const __m512i bits = _mm512_add_epi64(total, _mm512_castpd_si512(_mm512_set1_pd(kMagic)));
    return _mm512_mul_pd(_mm512_sub_pd(_mm512_castsi512_pd(bits), _mm512_set1_pd(kMagic)),
                         _mm512_set1_pd(kWeightUnit));
}

// The split rows of the four frames from position q on.
MIRELO_INTERP_AVX512 inline __m512i CubicRows(const int16_t *split, uint64_t q, uint64_t s2)
{
    const auto row = [&](uint64_t k) {
        const uint32_t phase = uint32_t(q + k * s2) >> (32 - kCubicPhaseBits);
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(split + 8 * size_t(phase)));
    };
    __m512i rows = _mm512_castsi128_si512(row(0));
    rows = _mm512_inserti32x4(rows, row(1), 1);
    rows = _mm512_inserti32x4(rows, row(2), 2);
    return _mm512_inserti32x4(rows, row(3), 3);
}

// Word indices into a window from `base` on of each frame's four samples
// (whole part - 1 .. + 2), twice in its 128-bit lane (positions `at`, one
// frame to each pair of 64-bit lanes).
MIRELO_INTERP_AVX512 inline __m512i CubicTapIndices(__m512i at, uint32_t base)
{
    const __m512i rel =
        _mm512_sub_epi64(_mm512_srli_epi64(at, 32), _mm512_set1_epi64(int64_t(base) + 1));
    const __m512i twice = _mm512_or_si512(rel, _mm512_slli_epi64(rel, 16));
    const __m512i four = _mm512_or_si512(twice, _mm512_slli_epi64(twice, 32));
    return _mm512_add_epi16(four, _mm512_set1_epi64(0x0003000200010000ll));
}

// Frames of the cubic eight at a time at the positions' linear form
// (kernel.h), at fixed volumes or along a ramp whose volumes are exactly
// v0 + k x speed (VOXLER_MixRampIsLinear), for steps of at most 4 frames
// either way: the eight frames' 32 or fewer samples come in one masked load,
// spread by a word permute. The rest of the run (below eight frames) is
// left to the other forms.
template <bool Ramp>
MIRELO_INTERP_AVX512 uint32_t CubicEights(VOXLER_MIXRUN &run, uint32_t n, const int16_t *data)
{
    const int16_t *split = CubicSplitTable().w[0].data();
    const uint64_t s2 = run.step & ~uint64_t(1);
    const bool forward = int64_t(s2) >= 0;
    uint64_t q = run.position & ~uint64_t(1);
    const __m512i lanes03 = _mm512_setr_epi64(0, 0, int64_t(s2), int64_t(s2), int64_t(2 * s2),
                                              int64_t(2 * s2), int64_t(3 * s2), int64_t(3 * s2));
    const __m512i lanes47 = _mm512_add_epi64(lanes03, _mm512_set1_epi64(int64_t(4 * s2)));
    const __m512d volumes =
        _mm512_setr_pd(run.leftvol, run.rightvol, run.leftvol, run.rightvol, run.leftvol,
                       run.rightvol, run.leftvol, run.rightvol);
    const __m512d speeds =
        _mm512_setr_pd(run.speedleft, run.speedright, run.speedleft, run.speedright,
                       run.speedleft, run.speedright, run.speedleft, run.speedright);
    __m512d k03 = _mm512_setr_pd(0, 0, 1, 1, 2, 2, 3, 3);
    __m512d k47 = _mm512_setr_pd(4, 4, 5, 5, 6, 6, 7, 7);
    const __m512d by8 = _mm512_set1_pd(8.0);
    float *out = run.out;
    for (uint32_t groups = n >> 3; groups != 0; groups--) {
        // Taps from the lowest frame's whole part - 1 to the highest's + 2
        // (the first and the last, in the order of the step's direction):
        // at most 28 + 4 words with a step of at most 4.
        const uint32_t first = uint32_t(q >> 32), last = uint32_t((q + 7 * s2) >> 32);
        const uint32_t base = (forward ? first : last) - 1;
        const uint32_t words = (forward ? last : first) + 3 - base;
        const __mmask32 readable = words >= 32 ? ~__mmask32(0) : __mmask32((1u << words) - 1);
        const __m512i window = _mm512_maskz_loadu_epi16(readable, data + base);
        const __m512i at = _mm512_set1_epi64(int64_t(q));
        const __m512i s03 = _mm512_permutexvar_epi16(
            CubicTapIndices(_mm512_add_epi64(at, lanes03), base), window);
        const __m512i s47 = _mm512_permutexvar_epi16(
            CubicTapIndices(_mm512_add_epi64(at, lanes47), base), window);
        const __m512d v03 = CubicValues(s03, CubicRows(split, q, s2));
        const __m512d v47 = CubicValues(s47, CubicRows(split, q + 4 * s2, s2));
        __m512d vol03 = volumes, vol47 = volumes;
        if (Ramp) {
            vol03 = _mm512_add_pd(volumes, _mm512_mul_pd(k03, speeds));
            vol47 = _mm512_add_pd(volumes, _mm512_mul_pd(k47, speeds));
            k03 = _mm512_add_pd(k03, by8);
            k47 = _mm512_add_pd(k47, by8);
        }
        const __m512d o03 = _mm512_cvtps_pd(_mm256_loadu_ps(out));
        const __m512d o47 = _mm512_cvtps_pd(_mm256_loadu_ps(out + 8));
        _mm256_storeu_ps(out, _mm512_cvtpd_ps(_mm512_add_pd(o03, _mm512_mul_pd(v03, vol03))));
        _mm256_storeu_ps(out + 8, _mm512_cvtpd_ps(_mm512_add_pd(o47, _mm512_mul_pd(v47, vol47))));
        out += 16;
        q += 8 * s2;
    }
    const uint32_t done = n & ~7u;
    VOXLER_MixRunTake<Ramp>(run, out, done);
    return n - done;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Lagrange: the cubic through the four frames around the position (on the
// sine measurements cleaner than a Catmull-Rom cubic, by 13 dB at 16 frames
// a cycle).
using Cubic = Tabled<kCubicTaps, 1, kCubicPhaseBits>;

template <int32_t Level>
using Sinc = Tabled<2 * kSincReachOf[Level], kSincReachOf[Level] - 1, kSincPhaseBits<Level>>;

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

// The direct frames: the vector form where there is one and the path has
// AVX2, else the one-frame form.
template <class Value>
void DirectFrames(VOXLER_MIXRUN &run, uint32_t n, const Value &value, const DirectTaps &direct,
                  int32_t path)
{
#if defined(__x86_64__)
    if constexpr (std::is_same_v<Value, Cubic>) {
        const uint64_t s2 = run.step & ~uint64_t(1);
        const uint64_t size = int64_t(s2) < 0 ? uint64_t(0) - s2 : s2;
        if (path >= VOXLER_MIXERPATH_AVX512 && n >= 8 && size <= (uint64_t(4) << 32)) {
            if (VOXLER_MixFixedRun(run))
                n = CubicEights<false>(run, n, direct.data);
            else if (VOXLER_MixRampIsLinear(run.leftvol, run.speedleft, n) &&
                     VOXLER_MixRampIsLinear(run.rightvol, run.speedright, n))
                n = CubicEights<true>(run, n, direct.data);
        }
    }
    if constexpr (requires { value.table; }) {
        if (path >= VOXLER_MIXERPATH_AVX2) {
            WideFrames<Value::kTaps, Value::kBack>(run, n, *value.table, direct.data);
            return;
        }
    }
#endif
    (void)path;
    Frames(run, n, value, direct);
}

template <class Value>
constexpr int32_t PadOf()
{
    if constexpr (requires { Value::kPad; })
        return Value::kPad;
    return 0;
}

template <class Value>
void MixRun(VOXLER_MIXRUN &run, const VOXLER_MIXSAMPLE &s, const Value &value, int32_t back,
            int32_t ahead, int32_t path)
{
    // Whole parts whose taps all read the stored data as the loop would:
    // from the data's start, or the loop's once the voice has looped, up to
    // the guard frame for a loop, into the silent spare frames without (the
    // vector form's reads past the taps, at weight 0, included).
    const bool loops = (s.loopmode & 6) != 0;
    const int64_t last = loops ? int64_t(s.loopend) : int64_t(s.length) + 7 - PadOf<Value>();
    const int64_t first = loops && s.looped ? int64_t(s.loopstart) : 0;
    const int64_t lo = first + back, hi = last - ahead;
    const DirectTaps direct{s.data};
    const LoopTaps loop{&s};
    while (run.frames != 0) {
        const int64_t whole = int64_t(uint32_t(run.position >> 32));
        if (whole >= lo && whole <= hi)
            DirectFrames(run, FramesInside(run, lo, hi), value, direct, path);
        else
            Frames(run, 1, value, loop);
    }
}

// The sinc of a run: its level the narrowest width at or above the step
// (a sample played faster than the output rate would alias above its
// Nyquist frequency: the cutoff falls with the step), held at the widest.
int32_t SincLevel(uint64_t step)
{
    const uint64_t magnitude = int64_t(step) < 0 ? uint64_t(0) - step : step;
    const double width = double(magnitude) * (1.0 / 4294967296.0);
    int32_t level = 0;
    while (level < kSincLevels - 1 && kSincWidth[level] < width) level++;
    return level;
}

template <int32_t Level>
void MixSinc(VOXLER_MIXRUN &run, const VOXLER_MIXSAMPLE &sample, int32_t path)
{
    const Sinc<Level> sinc{&SincTable<Level>()};
    MixRun(run, sample, sinc, Sinc<Level>::kBack, Sinc<Level>::kAhead, path);
}

}  // namespace

void VOXLER_MixInterpolatedRun(VOXLER_MIXRUN &run, const VOXLER_MIXSAMPLE &sample, int32_t mode,
                               int32_t path)
{
    if (mode == VOXLER_INTERPOLATION_NEAREST) {
        MixRun(run, sample, Nearest{}, Nearest::kBack, Nearest::kAhead, VOXLER_MIXERPATH_PORTABLE);
        return;
    }
    if (mode == VOXLER_INTERPOLATION_CUBIC) {
        const Cubic cubic{&CubicTable()};
        MixRun(run, sample, cubic, Cubic::kBack, Cubic::kAhead, path);
        return;
    }
    switch (SincLevel(run.step)) {
    case 0: MixSinc<0>(run, sample, path); break;
    case 1: MixSinc<1>(run, sample, path); break;
    case 2: MixSinc<2>(run, sample, path); break;
    case 3: MixSinc<3>(run, sample, path); break;
    case 4: MixSinc<4>(run, sample, path); break;
    case 5: MixSinc<5>(run, sample, path); break;
    case 6: MixSinc<6>(run, sample, path); break;
    case 7: MixSinc<7>(run, sample, path); break;
    default: MixSinc<8>(run, sample, path); break;
    }
}
