// bench_main.cpp - runs every benchmark of mirelo_bench and prints them as one
// table with the reference each is compared with and the ratio: the mixer
// paths against the portable loop, whole-song renders against the portable
// mixer, and the command-line player's start-up time, peak memory and the
// CPU share of realtime playback (dummy audio driver), measured on the
// built `mirelo` program as a process.
//
// Usage: mirelo_bench [--playback-seconds=N] [Google Benchmark flags]
//   --playback-seconds=0 skips the playback measurement (60 s by default;
//   it runs beside the benchmarks, which it barely loads).
#include "bench_modules.h"
#include "mirelo_internal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// Collects every run; prints nothing until the end.
class Collector : public benchmark::BenchmarkReporter {
public:
    std::map<std::string, std::map<std::string, double>> results;  // name -> counter

    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            std::string name = run.benchmark_name();
            const size_t cut = name.find("/min_time");
            if (cut != std::string::npos) name.erase(cut);
            for (const auto &[counter, value] : run.counters) results[name][counter] = value;
        }
    }
};

// --- the player as a process ------------------------------------------------

struct Process {
    bool ok = false;
    double wall = 0, cpu = 0;  // seconds
    long maxrss_kb = 0;
};

// Runs argv with standard input and output on /dev/null; SDL_AUDIODRIVER
// dummy so that playback needs no sound card.
Process Run(const std::vector<std::string> &argv)
{
    Process r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    r.maxrss_kb = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

std::string WriteTemp(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/" + name + ".xm";
    const std::vector<uint8_t> &bytes = benchbytes::Module(name);
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) return "";
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    return path;
}

void PlayerRows(const std::string &dir, pid_t playback, double playbackseconds,
                std::chrono::steady_clock::time_point playstart)
{
    const std::string player = MIRELO_PLAYER;
    if (access(player.c_str(), X_OK) != 0) {
        rows.push_back({"mirelo --render", "not built", "", "", ""});
        return;
    }
    const std::string demo = MIRELO_DEMO_XM;
    // Start-up: a render of 10 ms of the demo, exec to exit; median of 21.
    std::vector<double> walls;
    for (int i = 0; i < 21; i++) {
        const Process p = Run({player, "-o", "-", "-s", "0.01", demo});
        if (p.ok) walls.push_back(p.wall);
    }
    if (!walls.empty()) {
        std::sort(walls.begin(), walls.end());
        const double ms = walls[walls.size() / 2] * 1e3;
        rows.push_back({"mirelo --render start-up (10 ms of demo)", Fixed(ms, 2), "ms", "", ""});
    }
    // Peak memory over a whole render of the 32-channel song.
    const std::string gen32 = WriteTemp(dir, "gen32");
    TUNORA_SONG *song = benchbytes::Load(benchbytes::Module("gen32"));
    const double samplemb = song ? double(benchbytes::SampleBytes(song)) / 1048576.0 : 0.0;
    TUNORA_FreeSong(song);
    const Process peak = Run({player, "-o", "-", gen32});
    if (peak.ok) {
        const double mb = double(peak.maxrss_kb) / 1024.0;
        rows.push_back({"mirelo --render gen32 peak memory", Fixed(mb, 2), "MiB",
                        "sample data " + Fixed(samplemb, 2) + " MiB",
                        Fixed(mb - samplemb, 2) + " MiB beyond it"});
    }
    if (playback > 0) {
        int status = 0;
        rusage usage{};
        if (wait4(playback, &status, 0, &usage) == playback && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0) {
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - playstart).count();
            const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
            const double percent = 100.0 * cpu / wall;
            rows.push_back({"mirelo demo playback, " + Fixed(playbackseconds, 0) +
                                " s, dummy driver: CPU",
                            Fixed(percent, 3), "% of a core", "", ""});
        } else {
            rows.push_back({"mirelo demo playback", "failed", "", "", ""});
        }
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
    for (const char *path : {"avx2", "sse2", "portable"}) {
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
// the wide paths with their ratio to the portable loop, and the advance.
void MixerRows(const Collector &c)
{
    double logsum = 0;
    int cases = 0;
    for (const char *loop : {"forward", "pingpong", "noloop"}) {
        for (const char *volume : {"settled", "ramp"}) {
            for (const char *voices : {"1", "8", "32", "64"}) {
                const std::string kase = std::string(loop) + "/" + volume + "/" + voices;
                auto ref = c.results.find("Mixer/portable/" + kase);
                if (ref == c.results.end()) continue;
                const double base = ref->second.at("ns_per_voice_frame") * 1e9;
                double widest = 0;
                for (const char *path : {"portable", "sse2", "avx2"}) {
                    auto it = c.results.find(std::string("Mixer/") + path + "/" + kase);
                    if (it == c.results.end()) continue;
                    const double ns = it->second.at("ns_per_voice_frame") * 1e9;
                    Row row{std::string("mixer ") + loop + " " + volume + ", " + voices +
                                " voices, " + path,
                            Fixed(ns, 3), "ns/voice-frame", "", ""};
                    if (std::string(path) != "portable") {
                        row.reference = "portable " + Fixed(base, 3);
                        row.ratio = Fixed(base / ns, 2) + "x";
                        widest = base / ns;
                    }
                    rows.push_back(row);
                }
                if (widest > 0) {
                    logsum += std::log(widest);
                    cases++;
                }
                AdvanceRow(c, kase);
            }
        }
    }
    if (cases)
        rows.push_back({"mixer widest path over portable, geometric mean of " +
                            std::to_string(cases) + " cases",
                        Fixed(std::exp(logsum / cases), 2), "x", "", ""});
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
        if (name == "Load/bigsamples")
            rows.push_back({"load bigsamples (" + Fixed(counters.at("file_MB"), 1) + " MB file)",
                            Fixed(counters.at("ms_per_load"), 2), "ms",
                            Fixed(counters.at("file_MB") * 1e3 / counters.at("ms_per_load"), 0) +
                                " MB/s",
                            ""});
    }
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

    // Realtime playback of the demo runs beside everything else.
    pid_t playback = -1;
    const auto playstart = std::chrono::steady_clock::now();
    if (playbackseconds > 0 && access(MIRELO_PLAYER, X_OK) == 0) {
        playback = fork();
        if (playback == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            const std::string seconds = Fixed(playbackseconds, 0);
            execl(MIRELO_PLAYER, MIRELO_PLAYER, "-s", seconds.c_str(), MIRELO_DEMO_XM,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
    }

    std::fprintf(stderr, "mirelo_bench: running (mixer path in use: %s)...\n",
                 VOXLER_Mixer_GetPath() == VOXLER_MIXERPATH_AVX2   ? "avx2"
                 : VOXLER_Mixer_GetPath() == VOXLER_MIXERPATH_SSE2 ? "sse2"
                                                                   : "portable");
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    MixerRows(collector);
    RenderRows(collector);
    PlayerRows(dir, playback, playbackseconds, playstart);
    PrintTable();
    const std::string cleanup = std::string(dir) + "/gen32.xm";
    std::remove(cleanup.c_str());
    rmdir(dir);
    return 0;
}
