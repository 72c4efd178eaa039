// latency_probe.cpp - how soon a gain change and a fade are heard through
// the device, for tools/bench_pulse.sh: a steady tone (a looping sound
// effect on an engine attached to the device, public calls only) plays
// through SDL into the sound server while parec records the sink's
// monitor into this program, which stamps each piece it reads with the
// clock. Then the gain drops by 60 dB and comes back, eight times at
// calls spread over the device's period, and later a fade to -60 dB over a
// second runs: prints the time from the calls to the first frame heard
// changed (the median and the longest of the drops), and the fade's
// largest departure from its curve in dB.
//   latency_probe LATENCY_MS MONITOR
#include "mirelo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kRate = 44100;

// What parec delivered: frames of the left side and when each piece came.
struct Recording {
    std::vector<int16_t> left;
    std::vector<std::pair<size_t, Clock::time_point>> stamps;  // frame count after a piece
    std::atomic<size_t> frames{0};                               // left.size(), for other threads
};

void Record(FILE *pipe, Recording *r, const std::atomic<bool> *stop)
{
    int16_t piece[2 * 64];
    while (!*stop) {
        const size_t n = std::fread(piece, 4, 64, pipe);
        if (n == 0) break;
        for (size_t i = 0; i < n; i++) r->left.push_back(piece[2 * i]);
        r->stamps.push_back({r->left.size(), Clock::now()});
        r->frames.store(r->left.size(), std::memory_order_release);
    }
}

// The time the frame was read, from the stamp of the piece holding it.
Clock::time_point When(const Recording &r, size_t frame)
{
    for (const auto &[count, at] : r.stamps)
        if (count > frame) return at;
    return r.stamps.back().second;
}

// The peak of |value| over the window of frames from frame on.
double Peak(const Recording &r, size_t frame, size_t frames)
{
    int32_t peak = 0;
    for (size_t i = frame; i < std::min(r.left.size(), frame + frames); i++)
        peak = std::max(peak, std::abs(int32_t(r.left[i])));
    return peak;
}

// The first frame at or after from whose window of one period of the tone
// is below level.
size_t FirstBelow(const Recording &r, size_t from, double level)
{
    for (size_t f = from; f + 100 < r.left.size(); f++)
        if (Peak(r, f, 100) < level) return f;
    return r.left.size();
}

size_t FrameAt(const Recording &r, Clock::time_point t)
{
    for (const auto &[count, at] : r.stamps)
        if (at >= t) return count;
    return r.left.size();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: latency_probe LATENCY_MS MONITOR\n");
        return 2;
    }
    const std::string command = std::string("parec --latency-msec=2 --format=s16le --rate=44100 "
                                            "--channels=2 -d ") + argv[2];
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return 1;
    Recording rec;
    rec.left.reserve(size_t(kRate) * 20);
    rec.stamps.reserve(size_t(kRate) * 20 / 64);
    std::atomic<bool> stop{false};
    std::thread recorder(Record, pipe, &rec, &stop);
    // The monitor's stream takes a moment to connect: the tone starts once it delivers.
    for (int i = 0; i < 500 && rec.frames.load(std::memory_order_acquire) < 4410; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VOXLER_SetLatency(std::atoi(argv[1]));
    // The file callbacks are never used: nothing is loaded from a file.
    VOXLER_File_SetCallbacks([](const char *) -> void * { return nullptr; }, [](void *) {},
                             [](void *, int32_t, void *) { return int32_t(0); },
                             [](void *, int32_t, uint8_t) { return int32_t(0); },
                             [](void *) { return int32_t(0); });
    if (!VOXLER_Init(kRate)) {
        std::fprintf(stderr, "latency_probe: no device: %s\n", VOXLER_GetDeviceError());
        return 1;
    }
    // 441 Hz: 100 frames a cycle, looped.
    std::vector<int16_t> tone(100);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = int16_t(20000 * std::sin(i * 2 * M_PI / 100));
    VOXLER_EFFECT *effect = VOXLER_CreateEffect(tone.data(), 100, VOXLER_PCM_S16, 1, kRate, 0);
    VOXLER_ENGINE *engine = VOXLER_CreateEngine(kRate);
    VOXLER_EnginePlay(engine, true);
    const VOXLER_EFFECTPLAY how = {255, 0, 1.0, 0, true};
    VOXLER_EnginePlayEffect(engine, effect, &how);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The calls fall at eight points of the period (a period's audio is
    // taken at once, so a call just after a take waits longest).
    constexpr int kDrops = 8;
    const int32_t periodus = std::max(VOXLER_GetLatency(), 1) * 1000;
    std::vector<Clock::time_point> dropped;
    for (int i = 0; i < kDrops; i++) {
        dropped.push_back(Clock::now());
        VOXLER_EngineSetGain(engine, -6000);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        VOXLER_EngineSetGain(engine, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(400) +
                                    std::chrono::microseconds(periodus / kDrops * (i + 1) + 700));
    }
    const Clock::time_point faded = Clock::now();
    VOXLER_EngineFade(engine, -6000, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    stop = true;
    VOXLER_FreeEngine(engine);
    VOXLER_Close();
    recorder.join();
    pclose(pipe);
    VOXLER_FreeEffect(effect);

    // The level before the first call, and for each call the first frame
    // heard below a twentieth of it (-26 dB), looking from 200 ms before the
    // call (the recording's stamps come late by its own buffering, never
    // early by more).
    const size_t firstframe = FrameAt(rec, dropped[0]);
    const double full = Peak(rec, firstframe > 4410 ? firstframe - 4410 : 0, 4410);
    std::vector<double> heard;
    for (const Clock::time_point &at : dropped) {
        const size_t frame = FrameAt(rec, at);
        const size_t drop = FirstBelow(rec, frame > 8820 ? frame - 8820 : 0, full / 20);
        heard.push_back(Ms(When(rec, drop) - at));
    }
    std::sort(heard.begin(), heard.end());
    const size_t fadeframe = FrameAt(rec, faded);
    // The fade's start: the first window 1 dB under full level (a 60 dB fade
    // over a second is there 17 ms after it began).
    const size_t fadestart = FirstBelow(rec, fadeframe > 8820 ? fadeframe - 8820 : 0, full * 0.89);
    double worst = 0;
    for (size_t w = fadestart; w + 441 < fadestart + size_t(kRate) && w + 441 < rec.left.size(); w += 441) {
        const double db = 20 * std::log10(std::max(Peak(rec, w, 441), 1.0) / full);
        // The line at the window's start (its peak is its first cycle, the
        // loudest); the start was found where the fade had reached -1 dB.
        const double expected = -1.0 - 60.0 * double(w - fadestart) / kRate;
        if (expected > -50) worst = std::max(worst, std::fabs(db - expected));
    }
    std::printf("gain heard after %.1f ms (median of %d), %.1f ms at most\n"
                "fade heard after %.1f ms\nfade off its curve by %.2f dB at most\n",
                (heard[kDrops / 2 - 1] + heard[kDrops / 2]) / 2, kDrops, heard.back(),
                Ms(When(rec, fadestart) - faded) - 1000.0 / 60.0, worst);
    return 0;
}
