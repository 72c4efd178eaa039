// bench_main.cpp - runs every benchmark of mirelo_bench and prints them as one
// table with the reference each is compared with and the ratio: the mixer
// paths against a plain scalar loop, whole-song renders against the portable
// mixer, and the command-line player's start-up time, peak memory and, per
// thread, the CPU share and wake-ups of realtime playback (dummy audio
// driver), measured on the built `mirelo` program as a process.
//
// Usage: mirelo_bench [--playback-seconds=N] [Google Benchmark flags]
//   --playback-seconds=0 skips the playback measurement (60 s by default;
//   it runs beside the benchmarks, which it barely loads).
#include "bench_modules.h"
#include "mirelo_internal.h"
#include "proc_meter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// interpolation_bench.cpp: label and values of each quality row.
std::vector<std::vector<std::string>> InterpolationQualityRows();

namespace {

struct Row {
    std::string measure, value, unit, reference, ratio;
};
std::vector<Row> rows;

std::string Fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Collects every run; prints nothing until the end. With repetitions
// (--benchmark_repetitions=N) the median of each counter is kept: other
// engineers' builds share this machine, and a median ignores a slow spell.
class Collector : public benchmark::BenchmarkReporter {
public:
    std::map<std::string, std::map<std::string, double>> results;  // name -> counter

    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.str();
            const size_t cut = name.find("/min_time");
            if (cut != std::string::npos) name.erase(cut);
            for (const auto &[counter, value] : run.counters) results[name][counter] = value;
        }
    }
};

// --- the player as a process ------------------------------------------------

// Runs argv through the small proc_meter program, which forks it: a child
// forked from this large process would count this process's pages in its
// peak memory and its fork in its start-up. SDL's dummy audio driver, so
// that playback needs no sound card.
procmeter::Exit Run(const std::vector<std::string> &argv, const std::string &dir)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string report = dir + "/meter.txt";
    std::vector<std::string> meter = {MIRELO_PROC_METER, "run", "/dev/null", "--"};
    meter.insert(meter.end(), argv.begin(), argv.end());
    procmeter::Exit e;
    if (!procmeter::Run(meter, report).ok) return e;
    FILE *in = std::fopen(report.c_str(), "r");
    if (!in) return e;
    int status = 1;
    double wallus = 0, cpuus = 0;
    if (std::fscanf(in, "%d %lf %lf %ld", &status, &wallus, &cpuus, &e.maxrss_kb) == 4) {
        e.ok = status == 0;
        e.wall = wallus * 1e-6;
        e.cpu = cpuus * 1e-6;
    }
    std::fclose(in);
    std::remove(report.c_str());
    return e;
}

std::string WriteTemp(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/" + name + ".xm";
    return xmw::save(path, benchbytes::Module(name)) ? path : "";
}

// The playing player's threads: its main thread, SDL's (named SDL...) and
// the library's own (every other).
void PlaybackRows(const procmeter::Playback &play)
{
    const std::string what = "mirelo demo playback, dummy driver, " + Fixed(play.seconds, 0) + " s: ";
    if (!play.ok) {
        rows.push_back({what + "did not play", "", "", "", ""});
        return;
    }
    double cpu[3] = {0, 0, 0}, wakeups[3] = {0, 0, 0};
    for (const procmeter::ThreadRate &t : play.threads) {
        const int kind = t.main ? 0 : t.name.rfind("SDL", 0) == 0 ? 1 : 2;
        cpu[kind] += t.cpu_percent;
        wakeups[kind] += t.wakeups_per_s;
    }
    const char *kinds[3] = {"player's main thread", "SDL's threads", "library's threads"};
    for (int k : {2, 1, 0}) {
        rows.push_back({what + kinds[k] + ", CPU", Fixed(cpu[k], 3), "% of a core", "", ""});
        rows.push_back({what + kinds[k] + ", wake-ups", Fixed(wakeups[k], 1), "per second", "", ""});
    }
    rows.push_back({what + "whole process, CPU", Fixed(play.cpu_percent, 3), "% of a core", "", ""});
    rows.push_back({what + "whole process, wake-ups", Fixed(play.wakeups_per_s, 1), "per second", "",
                    ""});
}

void PlayerRows(const std::string &dir)
{
    const std::string player = MIRELO_PLAYER;
    if (access(player.c_str(), X_OK) != 0) {
        rows.push_back({"mirelo --render", "not built", "", "", ""});
        return;
    }
    const std::string demo = MIRELO_DEMO_XM;
    // Start-up: exec to exit of --version and of a render of 10 ms of the
    // demo; median of 21 each.
    const std::pair<const char *, std::vector<std::string>> starts[] = {
        {"mirelo --version start-up", {player, "--version"}},
        {"mirelo --render start-up (10 ms of demo)", {player, "-o", "-", "-s", "0.01", demo}}};
    for (const auto &[what, argv] : starts) {
        std::vector<double> walls;
        for (int i = 0; i < 21; i++) {
            const procmeter::Exit p = Run(argv, dir);
            if (p.ok) walls.push_back(p.wall);
        }
        if (walls.empty()) continue;
        std::sort(walls.begin(), walls.end());
        rows.push_back({what, Fixed(walls[walls.size() / 2] * 1e3, 2), "ms", "", ""});
    }
    // Peak memory over a whole render of the 32-channel song and of one with
    // 60 MB of samples.
    for (const char *name : {"gen32", "big60"}) {
        const std::string path = WriteTemp(dir, name);
        TUNORA_SONG *song = benchbytes::Load(benchbytes::Module(name));
        const double samplemb = song ? double(benchbytes::SampleBytes(song)) / 1048576.0 : 0.0;
        TUNORA_FreeSong(song);
        const procmeter::Exit peak = Run({player, "-o", "-", path}, dir);
        std::remove(path.c_str());
        if (!peak.ok) continue;
        const double mb = double(peak.maxrss_kb) / 1024.0;
        rows.push_back({std::string("mirelo --render ") + name + " peak memory", Fixed(mb, 2),
                        "MiB", "sample data " + Fixed(samplemb, 2) + " MiB",
                        Fixed(mb - samplemb, 2) + " MiB beyond it"});
    }
}

// --- the table ---------------------------------------------------------------

// The advance of the same case, against mixing it on the widest path there is.
void AdvanceRow(const Collector &c, const std::string &kase)
{
    auto it = c.results.find("Advance/" + kase);
    if (it == c.results.end()) return;
    const double ns = it->second.at("ns_per_voice_frame") * 1e9;
    Row row{"mixer advance (no buffer) " + kase, Fixed(ns, 3), "ns/voice-frame", "", ""};
    for (const char *path : {"avx512", "avx2", "sse2", "portable"}) {
        auto mix = c.results.find(std::string("Mixer/") + path + "/" + kase);
        if (mix == c.results.end()) continue;
        const double base = mix->second.at("ns_per_voice_frame") * 1e9;
        row.reference = std::string(path) + " mixing " + Fixed(base, 3);
        row.ratio = Fixed(base / ns, 0) + "x";
        break;
    }
    rows.push_back(row);
}

// Mixer rows case by case (loop, volume, voices), each path under the other,
// each with its ratio to the plain scalar loop, and the advance; then the
// widest path's geometric means over the plain loop and over the portable
// path.
void MixerRows(const Collector &c)
{
    double logplain = 0, logportable = 0;
    int cases = 0;
    auto ns = [&c](const std::string &name) {
        auto it = c.results.find(name);
        return it == c.results.end() ? 0.0 : it->second.at("ns_per_voice_frame") * 1e9;
    };
    for (const char *loop : {"forward", "pingpong", "noloop"}) {
        for (const char *volume : {"settled", "ramp"}) {
            for (const char *voices : {"1", "8", "32", "64"}) {
                const std::string kase = std::string(loop) + "/" + volume + "/" + voices;
                const double plain = ns("Mixer/plain/" + kase);
                const double portable = ns("Mixer/portable/" + kase);
                double widest = 0;
                for (const char *path : {"plain", "portable", "sse2", "avx2", "avx512"}) {
                    const double t = ns(std::string("Mixer/") + path + "/" + kase);
                    if (t <= 0) continue;
                    Row row{std::string("mixer ") + loop + " " + volume + ", " + voices +
                                " voices, " + (std::string(path) == "plain" ? "plain loop" : path),
                            Fixed(t, 3), "ns/voice-frame", "", ""};
                    if (std::string(path) != "plain" && plain > 0) {
                        row.reference = "plain loop " + Fixed(plain, 3);
                        row.ratio = Fixed(plain / t, 2) + "x";
                    }
                    if (std::string(path) != "plain") widest = t;
                    rows.push_back(row);
                }
                if (widest > 0 && plain > 0 && portable > 0) {
                    logplain += std::log(plain / widest);
                    logportable += std::log(portable / widest);
                    cases++;
                }
                AdvanceRow(c, kase);
            }
        }
    }
    if (cases == 0) return;
    const std::string over = "mixer widest path over the ";
    const std::string mean = ", geometric mean of " + std::to_string(cases) + " cases";
    rows.push_back({over + "plain loop" + mean, Fixed(std::exp(logplain / cases), 2), "x", "", ""});
    rows.push_back(
        {over + "portable path" + mean, Fixed(std::exp(logportable / cases), 2), "x", "", ""});
}

// A row in times realtime, against another result's (named by what) when
// there is one, with the ratio to digits places.
template <typename Counters>
Row AgainstRow(const Collector &c, const std::string &measure, const Counters &counters,
               const std::string &other, const std::string &what, int digits)
{
    Row row{measure, Fixed(counters.at("x_realtime"), 0), "x realtime", "", ""};
    auto ref = c.results.find(other);
    if (ref != c.results.end()) {
        const double base = ref->second.at("x_realtime");
        row.reference = what + " " + Fixed(base, 0);
        row.ratio = Fixed(counters.at("x_realtime") / base, digits) + "x";
    }
    return row;
}

void RenderRows(const Collector &c)
{
    for (const auto &[name, counters] : c.results) {
        if (name.rfind("Fill/", 0) == 0) {
            const double us = counters.at("us_per_block");
            const double blockus = 884.0 / 44100.0 * 1e6;
            rows.push_back({"block filler " + name.substr(5) + ", 884 frames", Fixed(us, 2),
                            "us/block", "block plays " + Fixed(blockus, 0) + " us",
                            Fixed(blockus / us, 0) + "x realtime"});
        }
        if (name.rfind("Render/", 0) == 0 && name.find("/widest") != std::string::npos) {
            const std::string module = name.substr(7, name.find("/widest") - 7);
            Row row{"whole-song render " + module + " (" + Fixed(counters.at("song_s"), 0) + " s)",
                    Fixed(counters.at("x_realtime"), 0), "x realtime", "", ""};
            auto ref = c.results.find("Render/" + module + "/portable");
            if (ref != c.results.end()) {
                const double base = ref->second.at("x_realtime");
                row.reference = "portable mixer " + Fixed(base, 0);
                row.ratio = Fixed(counters.at("x_realtime") / base, 2) + "x";
            }
            rows.push_back(row);
            auto avx2 = c.results.find("Render/" + module + "/avx2");
            if (avx2 != c.results.end() && VOXLER_Mixer_GetPath() != VOXLER_MIXERPATH_AVX2) {
                const double base = avx2->second.at("x_realtime");
                rows.push_back({"  the same on the avx2 path", Fixed(base, 0), "x realtime",
                                std::string(VOXLER_Mixer_PathName(VOXLER_Mixer_GetPath())) +
                                    " over it",
                                Fixed(counters.at("x_realtime") / base, 2) + "x"});
            }
        }
        if (name == "Length/gen32_5min") {
            const double songms = counters.at("song_s") * 1e3, ms = counters.at("ms_per_scan");
            rows.push_back({"length scan gen32", Fixed(ms, 1), "ms",
                            "song plays " + Fixed(songms / 1e3, 0) + " s",
                            Fixed(songms / ms, 0) + "x realtime"});
        }
        if (name.rfind("Seek/gen32_5min/", 0) == 0)
            rows.push_back({"seek gen32 5 min, " + name.substr(16),
                            Fixed(counters.at("ms_per_seek"), 2), "ms", "", ""});
        if (name.rfind("Walk/", 0) == 0) {
            const auto song = counters.find("song_s");
            rows.push_back({"walk " + name.substr(5), Fixed(counters.at("ms_per_call"), 2), "ms",
                            song == counters.end() ? ""
                                                   : "lap plays " + Fixed(song->second, 0) + " s",
                            ""});
        }
        if (name.rfind("BM_EightEnginesInThreads", 0) == 0)
            rows.push_back(AgainstRow(c, "8 songs on 8 engines, 8 threads", counters,
                                      "BM_EightProcesses/real_time", "8 processes", 2));
        if (name.rfind("BM_EightOneAfterAnother", 0) == 0)
            rows.push_back({"8 songs one after another, 1 engine",
                            Fixed(counters.at("x_realtime"), 0), "x realtime", "", ""});
        if (name.rfind("BM_DeviceAheadWhileWalking/walking", 0) == 0) {
            Row row{"device: blocks ahead, fewest, others walked",
                    Fixed(counters.at("blocks_ahead_min"), 0), "blocks", "", ""};
            for (const auto &[other, values] : c.results)
                if (other.rfind("BM_DeviceAheadWhileWalking/idle", 0) == 0)
                    row.reference = "idle " + Fixed(values.at("blocks_ahead_min"), 0);
            rows.push_back(row);
        }
        if (name == "BM_OneSong/own_engine")
            rows.push_back(AgainstRow(c, "gen32 on an engine of its own", counters,
                                      "BM_OneSong/default_engine", "default engine", 3));
        if (name == "Load/bigsamples")
            rows.push_back({"load bigsamples (" + Fixed(counters.at("file_MB"), 1) + " MB file)",
                            Fixed(counters.at("ms_per_load"), 2), "ms",
                            Fixed(counters.at("file_MB") * 1e3 / counters.at("ms_per_load"), 0) +
                                " MB/s",
                            ""});
    }
}

// Each interpolation's cost per voice-frame and whole-song renders, against
// linear, the designed default; then the quality table
// (interpolation_bench.cpp).
void InterpolationRows(const Collector &c)
{
    const char *const names[] = {"nearest", "linear", "cubic", "sinc"};
    auto value = [&c](const std::string &name, const char *counter) {
        auto it = c.results.find(name);
        return it == c.results.end() ? 0.0 : it->second.at(counter);
    };
    const double linear = value("Interpolation/linear", "ns_per_voice_frame") * 1e9;
    for (const char *mode : names) {
        const double ns = value(std::string("Interpolation/") + mode, "ns_per_voice_frame") * 1e9;
        if (ns <= 0) continue;
        rows.push_back({std::string("interpolation ") + mode + ", 32 voices, widest path",
                        Fixed(ns, 3), "ns/voice-frame", "linear " + Fixed(linear, 3),
                        Fixed(ns / linear, 2) + "x"});
    }
    for (const char *module : {"gen32", "demo"}) {
        const std::string base = std::string("InterpolatedRender/") + module + "/";
        const double reference = value(base + "linear", "x_realtime");
        for (const char *mode : names) {
            const double x = value(base + mode, "x_realtime");
            if (x <= 0) continue;
            rows.push_back({std::string("whole-song render ") + module + ", " + mode,
                            Fixed(x, 0), "x realtime", "linear " + Fixed(reference, 0),
                            Fixed(x / reference, 2) + "x"});
        }
    }
    for (const std::vector<std::string> &q : InterpolationQualityRows())
        rows.push_back({q[0], q[1], "", "", ""});
}

void PrintTable()
{
    size_t w[5] = {7, 5, 4, 9, 5};
    for (const Row &r : rows) {
        w[0] = std::max(w[0], r.measure.size());
        w[1] = std::max(w[1], r.value.size());
        w[2] = std::max(w[2], r.unit.size());
        w[3] = std::max(w[3], r.reference.size());
        w[4] = std::max(w[4], r.ratio.size());
    }
    auto line = [&](const Row &r) {
        std::printf("%-*s  %*s  %-*s  %-*s  %s\n", int(w[0]), r.measure.c_str(), int(w[1]),
                    r.value.c_str(), int(w[2]), r.unit.c_str(), int(w[3]), r.reference.c_str(),
                    r.ratio.c_str());
    };
    line({"measure", "value", "unit", "reference", "ratio"});
    std::printf("%s\n", std::string(w[0] + w[1] + w[2] + w[3] + w[4] + 8, '-').c_str());
    for (const Row &r : rows) line(r);
}

}  // namespace

int main(int argc, char **argv)
{
    double playbackseconds = 60;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (std::strncmp(argv[i], "--playback-seconds=", 19) == 0)
            playbackseconds = std::atof(argv[i] + 19);
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());

    char dirtemplate[] = "/tmp/mirelo_bench_XXXXXX";
    const char *dir = mkdtemp(dirtemplate);
    if (!dir) return 1;

    // Realtime playback of the demo runs beside everything else, measured
    // after 3 s of warm-up; it barely loads the machine.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    procmeter::Playback play;
    std::thread playback;
    if (playbackseconds > 0 && access(MIRELO_PLAYER, X_OK) == 0)
        playback = std::thread([&play, playbackseconds] {
            const std::string seconds = Fixed(playbackseconds + 10, 0);
            play = procmeter::Play({MIRELO_PLAYER, "-s", seconds, MIRELO_DEMO_XM}, 3.0,
                                   playbackseconds, 0);
        });

    std::fprintf(stderr, "mirelo_bench: running (mixer path in use: %s)...\n",
                 VOXLER_Mixer_PathName(VOXLER_Mixer_GetPath()));
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    MixerRows(collector);
    RenderRows(collector);
    InterpolationRows(collector);
    PlayerRows(dir);
    if (playback.joinable()) {
        playback.join();
        PlaybackRows(play);
    }
    PrintTable();
    rmdir(dir);
    return 0;
}
