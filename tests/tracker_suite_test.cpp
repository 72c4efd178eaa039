// The tracker's own behaviour test cases (MIRELO_CORPUS_FT2_DIR; the test
// skips when the folder is absent), played in tracker mode at 44.1 kHz. Most
// cases are built so that the left channel is the player's and the right a
// recording of the tracker: a player that plays as the tracker did gives
// equal channels. Those are compared 50 ms window by window: both channels
// below -50 dBFS, or levels within 3 dB and dominant pitches within 50 cents;
// a case agrees when at least 90 % of its windows do. The cases whose texts
// say they stay silent must keep every window below -50 dBFS; those whose
// first two channels play the same notes two ways are compared channel
// against channel, each rendered alone, side by side; those on centred
// channels, whose left and right are always equal, by the notes they start
// against their texts, or by their mix holding its level. Every case of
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
// A frame below this (-80 dBFS) is silence to the pitch estimate; it reads
// the whole window when fewer frames than kShortestSpan sound.
constexpr float kSilentFrame = 1e-4f;
constexpr size_t kShortestSpan = 16;
// The song ends after one lap; this caps a case that would not end.
constexpr int32_t kMaxSeconds = 120;

// What a case's texts (title, instrument names) say about how it is built.
enum class Kind {
    LeftRight,     // left = the player, right = the tracker's recording
    Silent,        // "should remain silent": the player's notes cancel or never start
    ChannelsAlike, // "Chn 1 = Chn 2": the first two channels play alike, each side
    Starts,        // the notes heard, in order, as the texts name them
    InPhase,       // "shouldn't phase": two channels of one pitch never drift apart
};

struct Case {
    const char *file;
    Kind kind;
    // Starts: the instruments (or notes) of the notes started in `laps` laps
    std::vector<int> starts = {};
    bool bynote = false;
    int laps = 1;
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
    // Channel 1's pan follows its envelope through sustain and release,
    // channel 2 sets the same pans from its volume column.
    {"PanSustainRelease.xm", Kind::ChannelsAlike},
    // Speech samples on centred channels: "Say 123-123-123-23!" (instrument 1
    // says "say", 2 to 4 the digits); "1 4 2", "1 4 2", "(repeat forever)
    // 3 4 2" (instrument n says n), two laps; "success.wav" (1), never "fail"
    // (2).
    {"PatLoop-Break.xm", Kind::Starts, {1, 2, 3, 4, 2, 3, 4, 2, 3, 4, 3, 4}},
    {"PatLoop-Weird.xm", Kind::Starts, {1, 4, 2, 1, 4, 2, 3, 4, 2, 3, 4, 2, 3}, false, 2},
    {"PatLoop-Overflow.xm", Kind::Starts, {1, 1}},
    // "weird pattern header": its one pattern, read past the odd header, is
    // the scale C-5 to C-6 (then a key off).
    {"pathead.xm", Kind::Starts, {61, 63, 65, 66, 68, 70, 72, 73}, true},
    {"BidiPrecision.xm", Kind::InPhase},
};

// Cases that do not agree yet, with the reason.
struct Disagreeing {
    const char *file;
    const char *why;
};

const Disagreeing kDisagreeing[] = {
    {"3xxins.xm",
     "57 of 76 windows: the tone portamento rows with an instrument number agree (the sounding "
     "sample's volume, 64, not the new instrument's 8); the quiet rows do not. The recording "
     "steps in 1/256 of full volume, truncated twice (the volume, then each side after the pan "
     "split): volume 1 under the falling envelope sounds at 3, 2, 1, 0 steps, a step a row, "
     "where the mixer's steps are two of those (2, 1, 1, 0); and its slow envelope rise of 3 "
     "over 168 ticks reaches 1 only after 64 ticks (a step of 8 fraction bits). Both rules "
     "together make 69 agree, but the truncations leave every note up to a step quieter than "
     "libopenmpt plays it and lower real songs' envelope correlation with it (heroes02 "
     "0.98463 to 0.98441), so neither is taken; libopenmpt agrees with the recording in 53 %"},
    {"NoteLimit.xm",
     "46 of 57 windows: its notes near C-0 (rows 32-44) play the sample's first frames at a "
     "step near 0.01, where the recording's levels follow frames held, not interpolated (2-3 dB "
     "louder than linear; 50 agree rendered without interpolation); at row 38, below the "
     "table, the recording repeats row 36's start of both channels, where channel 2 names its "
     "instrument alone; libopenmpt misses the same windows (86 %)"},
    {"delay1.xm",
     "33 of 38 windows: the levels agree within 3 dB but for two onsets; in the others the "
     "strongest frequency of a noisy sample differs, a few dB between peaks at 6.6-11 kHz and "
     "17-20 kHz deciding it: the recording holds the images of frames held at a step of 0.5 "
     "(rendered without interpolation both sides' bands agree within 2 dB, and still 33 "
     "agree), and its noise is not ours sample by sample (waveform correlation 0.2-0.5); both "
     "reference players agree in 73 %"},
    {"envretrig.xm",
     "10 of 14 windows: the envelope's fall agrees in level, but the noisy sample's strongest "
     "frequency differs in the onset windows (peaks near 7 kHz against peaks near 19 kHz, the "
     "levels within 0.5 dB without interpolation); the recording's noise is not ours sample by "
     "sample (waveform correlation 0.3); both reference players disagree as well (75 %, 57 %)"},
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

    // The pitch of what sounds in the window: silent frames at its ends
    // (below -80 dBFS: a note cut or not started yet) carry none and would
    // smear a short burst's peak, so the Hann window spans the rest.
    double Hz(const std::vector<float> &x)
    {
        std::fill(in_, in_ + kTransform, 0.0f);
        size_t from = 0, to = x.size();
        while (from < to && std::fabs(x[from]) < kSilentFrame) from++;
        while (to > from && std::fabs(x[to - 1]) < kSilentFrame) to--;
        if (to - from < kShortestSpan) {
            from = 0;
            to = x.size();
        }
        const double n = double(to - from);
        for (size_t i = from; i < to; i++) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i - from) / (n - 1));
            in_[i - from] = float(x[i] * w);
        }
        fftwf_execute(plan_);
        const size_t first = size_t(kLowestHz * kTransform / kRate);
        std::vector<double> mag(kTransform / 2 + 1);
        for (size_t k = 0; k < mag.size(); k++) mag[k] = std::hypot(out_[k][0], out_[k][1]);
        // the strongest local maximum: the slope from below 20 Hz down to
        // the first bin is no peak (a window that holds a level's edge)
        size_t peak = 0;
        for (size_t k = first + 1; k + 1 < mag.size(); k++) {
            if (mag[k] < mag[k - 1] || mag[k] < mag[k + 1]) continue;
            if (peak == 0 || mag[k] > mag[peak]) peak = k;
        }
        if (peak == 0) peak = first;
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

// The notes a tracker-mode walk of the rows starts, as instruments or notes.
struct StartLog {
    const TUNORA_SONG *song;
    bool bynote;
    std::vector<int> starts;
};

bool LogStarts(const TUNORA_ROWEVENT *row, void *user)
{
    StartLog &log = *static_cast<StartLog *>(user);
    const TUNORA_SONG *song = log.song;
    const TUNORA_PATTERN &p = song->pattern[song->ordertable[row->order]];
    // a pattern loop's row past the pattern's end plays empty
    if (row->row >= p.rows) return true;
    for (int32_t c = 0; c < song->channelcount; c++) {
        const TUNORA_NOTE &n = p.data[size_t(row->row) * song->channelcount + size_t(c)];
        if (n.note >= 1 && n.note <= 96) log.starts.push_back(log.bynote ? n.note : n.instrument);
    }
    return true;
}

std::string Listed(const std::vector<int> &v)
{
    std::string text;
    for (int x : v) text += (text.empty() ? "" : " ") + std::to_string(x);
    return text;
}

// Each note started is a "window": the same as the text's at its place.
Verdict CheckStarts(const std::vector<uint8_t> &bytes, const Case &c)
{
    Verdict v;
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_InitOffline(kRate)) return v;
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    if (!song) return v;
    StartLog log{song, c.bynote, {}};
    const bool walked = TUNORA_SetMode(song, TUNORA_MODE_TRACKER) &&
                        TUNORA_SetRepeat(song, c.laps - 1) &&
                        TUNORA_WalkRows(song, kRate, LogStarts, &log);
    TUNORA_FreeSong(song);
    if (!walked) return v;
    v.windows = std::max(log.starts.size(), c.starts.size());
    for (size_t i = 0; i < std::min(log.starts.size(), c.starts.size()); i++) {
        v.agreeing += log.starts[i] == c.starts[i];
    }
    if (log.starts != c.starts) {
        v.firstMiss = "the notes started are " + Listed(log.starts) + ", the text's " + Listed(c.starts);
    }
    return v;
}

// The mix (both sides) of every window within 3 dB of the loudest: two
// channels of one pitch that drifted apart would beat.
Verdict CheckInPhase(const std::vector<float> &stereo)
{
    Verdict v;
    v.windows = stereo.size() / 2 / kWindow;
    std::vector<double> levels;
    for (size_t w = 0; w < v.windows; w++) {
        std::vector<float> mix = Window(stereo, 0, w);
        const std::vector<float> right = Window(stereo, 1, w);
        for (size_t i = 0; i < kWindow; i++) mix[i] += right[i];
        levels.push_back(LevelDb(mix));
    }
    const double loudest = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
    for (size_t w = 0; w < v.windows; w++) {
        if (loudest >= kQuietDb && loudest - levels[w] <= kLevelDb) {
            v.agreeing++;
        } else if (v.firstMiss.empty()) {
            v.firstMiss = Describe(w, levels[w], loudest, 0, 0) + " (the mix against its loudest)";
        }
    }
    return v;
}

// The verdict of a case by the way it is built.
Verdict Check(const std::vector<uint8_t> &bytes, const Case &c, Pitch &pitch)
{
    switch (c.kind) {
    case Kind::Silent: return CheckSilent(RenderTracker(bytes));
    case Kind::ChannelsAlike:
        return CompareRenders(RenderTracker(bytes, kQuietCaseGain, 1),
                              RenderTracker(bytes, kQuietCaseGain, 0), pitch);
    case Kind::Starts: return CheckStarts(bytes, c);
    case Kind::InPhase: return CheckInPhase(RenderTracker(bytes));
    default: return CompareChannels(RenderTracker(bytes), pitch);
    }
}

// The kinds whose every window (or note) must agree.
bool Exact(Kind kind)
{
    return kind == Kind::Silent || kind == Kind::Starts || kind == Kind::InPhase;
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
        const Case plain{file.c_str(), Kind::LeftRight};
        const Case &c = built ? *built : plain;
        const bool silent = c.kind == Kind::Silent;
        const Verdict v = Check(mirelo_test::ReadFile(path.string()), c, pitch);
        ASSERT_GT(v.windows, 0u) << file << " does not load, or renders less than one window";
        // silent, note-order and phase cases agree throughout; the others in
        // 90 % of their windows
        const bool agrees = Exact(c.kind) ? v.agreeing == v.windows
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
