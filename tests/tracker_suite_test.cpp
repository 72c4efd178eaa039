// The tracker's own behaviour test cases (MIRELO_CORPUS_FT2_DIR; the test
// skips when the folder is absent), played in tracker mode at 44.1 kHz. Most
// cases are built so that the left channel is the player's and the right a
// recording of the tracker: a player that plays as the tracker did gives
// equal channels. Those are compared 50 ms window by window: both channels
// below -50 dBFS, or levels within 3 dB and dominant pitches within 50 cents;
// a case agrees when at least 90 % of its windows do. The cases whose texts
// say they stay silent must keep every window below -50 dBFS; those whose
// first two channels play the same notes two ways are compared channel
// against channel, each rendered alone, side by side. Every case of
// the folder is checked; the ones that do not agree yet are listed in
// kDisagreeing with the reason, and a listed case that agrees fails the test
// too, so the list stays the true one.
#include "memory_module.h"
#include "mirelo.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRate = 44100;
constexpr size_t kWindow = kRate / 20;  // 50 ms
constexpr double kQuietDb = -50;
constexpr double kLevelDb = 3;
constexpr double kPitchCents = 50;
constexpr double kAgreeingShare = 0.9;
// The spectrum is taken over the window zero-padded to 2^15 values (1.35 Hz
// bins), its peak placed between bins by a parabola through the log
// magnitudes: 50 cents are 1.5 Hz at 50 Hz.
constexpr size_t kTransform = 1 << 15;
// Below this no pitch is read (the lowest notes of the cases are far above).
constexpr double kLowestHz = 20;
// The song ends after one lap; this caps a case that would not end.
constexpr int32_t kMaxSeconds = 120;

// What a case's texts (title, instrument names) say about how it is built.
enum class Kind {
    LeftRight,     // left = the player, right = the tracker's recording
    Silent,        // "should remain silent": the player's notes cancel or never start
    ChannelsAlike, // "Chn 1 = Chn 2": the first two channels play alike, each side
};

struct Case {
    const char *file;
    Kind kind;
};

const Case kBuilt[] = {
    {"DelayCombination.xm", Kind::Silent},
    {"DelayVolume.xm", Kind::Silent},
    {"NoteOffFade.xm", Kind::Silent},
    {"PortaResetDirection.xm", Kind::Silent},
    {"SamplePortaInInstrument.xm", Kind::Silent},
    // The same notes twice, one channel leaning on the pan memory, the other
    // setting each pan; PanMemory2 has no text but is PanMemory's sibling.
    {"PanMemory.xm", Kind::ChannelsAlike},
    {"PanMemory2.xm", Kind::ChannelsAlike},
};

// Cases that do not agree yet, with the reason.
struct Disagreeing {
    const char *file;
    const char *why;
};

const Disagreeing kDisagreeing[] = {
    {"3xxins.xm", "not played as the tracker plays it yet"},
    {"NoteLimit.xm", "not played as the tracker plays it yet"},
    {"PanSustainRelease.xm", "not played as the tracker plays it yet"},
    {"Pickup.xm", "not played as the tracker plays it yet"},
    {"Porta-Pickup.xm", "not played as the tracker plays it yet"},
    {"TremorRecover.xm", "not played as the tracker plays it yet"},
    {"delay1.xm", "not played as the tracker plays it yet"},
    {"envretrig.xm", "not played as the tracker plays it yet"},
    {"keyoff+instr.xm", "not played as the tracker plays it yet"},
    {"lowest.xm", "not played as the tracker plays it yet"},
};

template <typename T, size_t N>
const T *Find(const T (&table)[N], const std::string &file)
{
    for (const T &t : table) {
        if (file == t.file) return &t;
    }
    return nullptr;
}

// The channel-alike cases are quiet (about -50 dBFS): they are measured
// 24 dB up, so that their windows are not all below the floor.
constexpr int32_t kQuietCaseGain = 2400;

// One lap of the module in tracker mode as interleaved float stereo (1.0 is
// full scale), at a gain (millibel) and with one channel muted (-1: none);
// empty when it does not load or start.
std::vector<float> RenderTracker(const std::vector<uint8_t> &bytes, int32_t gain = 0,
                                 int32_t muted = -1)
{
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_InitOffline(kRate)) return {};
    VOXLER_SetStereoSeparation(100);
    VOXLER_SetGain(gain);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    if (!song) return {};
    std::vector<float> out;
    if (TUNORA_SetMode(song, TUNORA_MODE_TRACKER) && TUNORA_SetRepeat(song, 0) &&
        (muted < 0 || TUNORA_SetChannelMute(song, muted, true)) && TUNORA_StartRender(song)) {
        std::vector<float> block(2 * 4096);
        while (out.size() < size_t(2) * kRate * kMaxSeconds) {
            const int32_t got = TUNORA_RenderFloat(block.data(), 4096);
            out.insert(out.end(), block.begin(), block.begin() + 2 * got);
            if (got < 4096) break;
        }
    }
    TUNORA_FreeSong(song);
    return out;
}

double LevelDb(const std::vector<float> &x)
{
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return 10 * std::log10(sum / double(x.size()) + 1e-24);
}

// The frequency of the strongest peak of a Hann-windowed spectrum.
class Pitch {
public:
    Pitch()
        : in_(fftwf_alloc_real(kTransform)), out_(fftwf_alloc_complex(kTransform / 2 + 1)),
          plan_(fftwf_plan_dft_r2c_1d(int(kTransform), in_, out_, FFTW_ESTIMATE))
    {
    }
    ~Pitch()
    {
        fftwf_destroy_plan(plan_);
        fftwf_free(out_);
        fftwf_free(in_);
    }
    Pitch(const Pitch &) = delete;
    Pitch &operator=(const Pitch &) = delete;

    double Hz(const std::vector<float> &x)
    {
        std::fill(in_, in_ + kTransform, 0.0f);
        const double n = double(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            in_[i] = float(x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / (n - 1))));
        }
        fftwf_execute(plan_);
        const size_t first = size_t(kLowestHz * kTransform / kRate);
        std::vector<double> mag(kTransform / 2 + 1);
        for (size_t k = 0; k < mag.size(); k++) mag[k] = std::hypot(out_[k][0], out_[k][1]);
        size_t peak = first;
        for (size_t k = first; k < mag.size(); k++) {
            if (mag[k] > mag[peak]) peak = k;
        }
        double shift = 0;
        if (peak > 0 && peak + 1 < mag.size()) {
            const double a = std::log(mag[peak - 1] + 1e-20), b = std::log(mag[peak] + 1e-20),
                         c = std::log(mag[peak + 1] + 1e-20);
            if (a - 2 * b + c != 0) shift = 0.5 * (a - c) / (a - 2 * b + c);
        }
        return (double(peak) + shift) * kRate / double(kTransform);
    }

private:
    float *in_;
    fftwf_complex *out_;
    fftwf_plan plan_;
};

struct Verdict {
    size_t windows = 0;
    size_t agreeing = 0;
    std::string firstMiss;  // where and how the first window that does not agree differs
};

std::string Describe(size_t window, double left, double right, double leftHz, double rightHz)
{
    char text[160];
    snprintf(text, sizeof text, "at %.2f s: left %.1f dB, right %.1f dB, pitch %.1f Hz against %.1f Hz",
             double(window * kWindow) / kRate, left, right, leftHz, rightHz);
    return text;
}

// One side of an interleaved stereo render (0 left, 1 right), window w.
std::vector<float> Window(const std::vector<float> &stereo, int side, size_t w)
{
    std::vector<float> x(kWindow);
    for (size_t i = 0; i < kWindow; i++) x[i] = stereo[2 * (w * kWindow + i) + size_t(side)];
    return x;
}

// Whether two windows agree: both below the floor, or levels within 3 dB
// and dominant pitches within 50 cents; what differs when not.
bool WindowsAgree(const std::vector<float> &a, const std::vector<float> &b, Pitch &pitch,
                  size_t w, std::string *why)
{
    const double la = LevelDb(a), lb = LevelDb(b);
    if (la < kQuietDb && lb < kQuietDb) return true;
    double fa = 0, fb = 0;
    if (std::fabs(la - lb) <= kLevelDb) {
        fa = pitch.Hz(a);
        fb = pitch.Hz(b);
        if (std::fabs(1200 * std::log2(fa / fb)) <= kPitchCents) return true;
    }
    if (why->empty()) *why = Describe(w, la, lb, fa, fb);
    return false;
}

// Left against right of one render.
Verdict CompareChannels(const std::vector<float> &stereo, Pitch &pitch)
{
    Verdict v;
    v.windows = stereo.size() / 2 / kWindow;
    for (size_t w = 0; w < v.windows; w++) {
        v.agreeing += WindowsAgree(Window(stereo, 0, w), Window(stereo, 1, w), pitch, w,
                                   &v.firstMiss);
    }
    return v;
}

// Two renders side by side: each side of one against the same side of the
// other, a window agreeing when both sides do.
Verdict CompareRenders(const std::vector<float> &a, const std::vector<float> &b, Pitch &pitch)
{
    Verdict v;
    v.windows = std::min(a.size(), b.size()) / 2 / kWindow;
    for (size_t w = 0; w < v.windows; w++) {
        const bool left = WindowsAgree(Window(a, 0, w), Window(b, 0, w), pitch, w, &v.firstMiss);
        const bool right = WindowsAgree(Window(a, 1, w), Window(b, 1, w), pitch, w, &v.firstMiss);
        v.agreeing += left && right;
    }
    // two silent renders would agree in every window and show nothing
    for (const std::vector<float> *x : {&a, &b}) {
        bool sounds = false;
        for (size_t w = 0; w < v.windows && !sounds; w++) {
            sounds = LevelDb(Window(*x, 0, w)) >= kQuietDb || LevelDb(Window(*x, 1, w)) >= kQuietDb;
        }
        if (!sounds) {
            v.agreeing = 0;
            v.firstMiss = "a channel alone stays below the floor throughout";
        }
    }
    return v;
}

Verdict CheckSilent(const std::vector<float> &stereo)
{
    Verdict v;
    v.windows = stereo.size() / 2 / kWindow;
    for (size_t w = 0; w < v.windows; w++) {
        const double l = LevelDb(Window(stereo, 0, w)), r = LevelDb(Window(stereo, 1, w));
        if (l < kQuietDb && r < kQuietDb) {
            v.agreeing++;
        } else if (v.firstMiss.empty()) {
            v.firstMiss = Describe(w, l, r, 0, 0);
        }
    }
    return v;
}

// The verdict of a case by the way it is built.
Verdict Check(const std::vector<uint8_t> &bytes, Kind kind, Pitch &pitch)
{
    switch (kind) {
    case Kind::Silent: return CheckSilent(RenderTracker(bytes));
    case Kind::ChannelsAlike:
        return CompareRenders(RenderTracker(bytes, kQuietCaseGain, 1),
                              RenderTracker(bytes, kQuietCaseGain, 0), pitch);
    default: return CompareChannels(RenderTracker(bytes), pitch);
    }
}

TEST(TrackerSuite, EveryCaseAgreesWithTheTrackerOrIsListedWithItsReason)
{
    namespace fs = std::filesystem;
    const fs::path dir = MIRELO_CORPUS_FT2_DIR;
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, error)) {
        if (e.path().extension() == ".xm") files.push_back(e.path());
    }
    if (files.empty()) GTEST_SKIP() << "no tracker test cases (.xm) at " << dir;
    std::sort(files.begin(), files.end());
    Pitch pitch;
    for (const fs::path &path : files) {
        const std::string file = path.filename().string();
        const Case *built = Find(kBuilt, file);
        const Kind kind = built ? built->kind : Kind::LeftRight;
        const bool silent = kind == Kind::Silent;
        const Verdict v = Check(mirelo_test::ReadFile(path.string()), kind, pitch);
        ASSERT_GT(v.windows, 0u) << file << " does not load, or renders less than one window";
        // silent cases agree in every window; the others in 90 % of them
        const bool agrees = silent ? v.agreeing == v.windows
                                   : double(v.agreeing) >= kAgreeingShare * double(v.windows);
        const Disagreeing *listed = Find(kDisagreeing, file);
        const std::string share = std::to_string(v.agreeing) + " of " + std::to_string(v.windows) +
                                  " windows agree";
        printf("%-28s %s %s\n", file.c_str(), agrees ? "agrees   " : "disagrees", share.c_str());
        if (listed) {
            EXPECT_FALSE(agrees) << file << " agrees now (" << share
                                 << "): take it off the list (listed: " << listed->why << ")";
        } else {
            EXPECT_TRUE(agrees) << file << (silent ? " is not silent: " : ": ") << share
                                << "; the first that does not, " << v.firstMiss;
        }
    }
    for (const Disagreeing &d : kDisagreeing) {
        EXPECT_TRUE(fs::exists(dir / d.file)) << d.file << " is listed but not in " << dir;
    }
    for (const Case &c : kBuilt) {
        EXPECT_TRUE(fs::exists(dir / c.file)) << c.file << " is listed but not in " << dir;
    }
}

}  // namespace
