// report.cpp - --info and --timeline. Both come from the dry run, so they
// cost no mixing and give the same text for the same file and rate.
#include "report.h"

#include "exit_status.h"
#include "session.h"
#include "terminal.h"

#include "mirelo.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace mirelo_player {
namespace {

const char *LoopName(uint8_t loop)
{
    return loop == 2 ? "ping-pong loop" : loop == 1 ? "forward loop" : "no loop";
}

void PrintInfo(const Module &m, int32_t rate)
{
    const ModuleInfo &i = m.info;
    const TUNORA_SONG *s = m.song;
    size_t samples = 0;
    for (const InstrumentInfo &ins : i.instrument) samples += ins.samples.size();
    std::printf("file:        %s\n", m.path.c_str());
    std::printf("title:       %s\n", i.title.c_str());
    std::printf("tracker:     %s\n", i.tracker.c_str());
    std::printf("channels:    %d\n", s->channelcount);
    std::printf("patterns:    %d\n", s->patterncount);
    std::printf("instruments: %d\n", s->instrumentcount);
    std::printf("samples:     %zu\n", samples);
    std::printf("orders:      %d (restart at %d)\n", s->songlength, s->restartpos);
    std::printf("length:      %s (%llu ms at %d Hz)%s\n",
                FormatMs(FramesToMs(m.frames, rate)).c_str(),
                (unsigned long long)FramesToMs(m.frames, rate), rate,
                m.capped ? ", no end found" : "");
    std::printf("mode:        %s\n", m.mode == TUNORA_MODE_DESIGNED ? "designed" : "tracker");
    std::printf("frequency:   %s\n", (s->flags & 1) ? "linear" : "Amiga");
    std::printf("tempo:       %d\n", s->defaulttempo);
    std::printf("bpm:         %d\n", s->defaultbpm);
    for (size_t n = 0; n < i.instrument.size(); n++) {
        const InstrumentInfo &ins = i.instrument[n];
        std::printf("instrument %3zu: %s\n", n + 1, ins.name.c_str());
        for (size_t k = 0; k < ins.samples.size(); k++) {
            const SampleInfo &smp = ins.samples[k];
            std::printf("    sample %2zu: %-22s %u frames, %d-bit, %s\n", k + 1, smp.name.c_str(),
                        smp.frames, smp.bits, LoopName(smp.loop));
        }
    }
}

// The text modes write to standard output; a failed write is an output failure.
int FinishStdout(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // A reader that stopped reading (`| head`) is not an error to report:
        // end as a process killed by the broken pipe would.
        if (errno == EPIPE) return 128 + SIGPIPE;
        std::fprintf(stderr, "mirelo: standard output: write failed: %s\n", std::strerror(errno));
        return EXIT_OUTPUT;
    }
    if (StopSignal()) return 128 + StopSignal();
    return status;
}

Limits LimitsFor(const Options &o, bool oneLap)
{
    Limits limits;
    limits.rate = o.rate;
    limits.laps = oneLap ? 0 : o.loops;
    limits.capframes = oneLap || o.seconds <= 0 ? 0 : uint64_t(std::floor(o.seconds * o.rate));
    return limits;
}

}  // namespace

int RunInfo(const Options &o)
{
    if (!VOXLER_InitOffline(o.rate)) return EXIT_INTERNAL;
    int status = EXIT_OK;
    bool first = true;
    std::string reason;
    for (const std::string &path : o.files) {
        if (StopSignal()) break;
        Module m;
        // The length is one pass of the song, whatever --loops and --seconds say.
        if (!LoadModule(path, m, reason, o.mode) || !DryRun(m, LimitsFor(o, true), nullptr, reason)) {
            std::fprintf(stderr, "mirelo: %s: %s\n", path.c_str(), reason.c_str());
            status = EXIT_INPUT;
            continue;
        }
        if (!first) std::printf("\n");
        first = false;
        PrintInfo(m, o.rate);
    }
    return FinishStdout(status);
}

int RunTimeline(const Options &o)
{
    if (!VOXLER_InitOffline(o.rate)) return EXIT_INTERNAL;
    int status = EXIT_OK;
    std::string reason;
    const bool several = o.files.size() > 1;
    for (const std::string &path : o.files) {
        if (StopSignal()) break;
        Module m;
        if (!LoadModule(path, m, reason, o.mode)) {
            std::fprintf(stderr, "mirelo: %s: %s\n", path.c_str(), reason.c_str());
            status = EXIT_INPUT;
            continue;
        }
        if (several) std::printf("# %s\n", path.c_str());
        const int32_t rate = o.rate;
        const auto line = [rate](const SongWatch &w) {
            std::printf("%llu %d %d %d %d\n",
                        (unsigned long long)FramesToMs(w.rowframe, rate), w.order, w.row,
                        w.tempo, w.bpm);
        };
        if (!DryRun(m, LimitsFor(o, false), line, reason)) {
            std::fprintf(stderr, "mirelo: %s: %s\n", path.c_str(), reason.c_str());
            status = EXIT_INPUT;
        }
    }
    return FinishStdout(status);
}

}  // namespace mirelo_player
