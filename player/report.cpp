// report.cpp - --info (as text or JSON) and --timeline. Both come from the
// library's walks without output (the length scan, the row walk), so they
// give the same text for the same file and rate.
#include "report.h"

#include "exit_status.h"
#include "session.h"
#include "terminal.h"
#include "text.h"

#include "mirelo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mirelo_player {
namespace {

const char *LoopName(uint8_t loopmode)
{
    return loopmode == 4 ? "ping-pong" : loopmode == 2 ? "forward" : "none";
}

const char *ModeName(int32_t mode)
{
    return mode == TUNORA_MODE_DESIGNED ? "designed" : "tracker";
}

size_t SampleCount(const TUNORA_SONG *s)
{
    size_t samples = 0;
    for (int32_t i = 0; i < s->instrumentcount; i++) samples += size_t(s->instrument[i].samplecount);
    return samples;
}

std::string VersionText(uint16_t version)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", unsigned(version >> 8), unsigned(version & 0xFF));
    return text;
}

// The repairs a load made, by name.
std::vector<std::string> WarningNames(uint32_t warnings)
{
    static constexpr struct {
        uint32_t flag;
        const char *name;
    } kNames[] = {
        {TUNORA_WARNING_SAMPLES_CUT, "samples cut"},
        {TUNORA_WARNING_PATTERNS_CUT, "patterns cut"},
        {TUNORA_WARNING_INSTRUMENTS_MISSING, "instruments missing"},
        {TUNORA_WARNING_CLAMPED, "values clamped"},
        {TUNORA_WARNING_SAMPLES_SKIPPED, "samples skipped"},
        {TUNORA_WARNING_PATTERNS_MISSING, "patterns missing"},
    };
    std::vector<std::string> names;
    for (const auto &n : kNames)
        if (warnings & n.flag) names.push_back(n.name);
    return names;
}

// The header's tempo and BPM as the song starts with them: the library
// plays a value of 0 as 1, and its position reports that.
int32_t InUse(int32_t headervalue)
{
    return std::max(headervalue, 1);
}

void PrintInfo(const Module &m, const Span &span, int32_t rate)
{
    const TUNORA_SONG *s = m.song;
    std::printf("file:        %s\n", Printable(m.path).c_str());
    std::printf("title:       %s\n", s->title);
    std::printf("tracker:     %s\n", s->tracker);
    std::printf("format:      XM %s\n", VersionText(s->version).c_str());
    std::printf("channels:    %d\n", s->channelcount);
    std::printf("patterns:    %d\n", s->patterncount);
    std::printf("instruments: %d\n", s->instrumentcount);
    std::printf("samples:     %zu\n", SampleCount(s));
    std::printf("orders:      %d (restart at %d)\n", s->songlength, s->restartpos);
    std::printf("length:      %s (%llu ms at %d Hz)%s\n",
                FormatMs(FramesToMs(span.lap, rate)).c_str(),
                (unsigned long long)FramesToMs(span.lap, rate), rate,
                span.endless ? ", no end found" : "");
    std::printf("mode:        %s\n", ModeName(m.mode));
    std::printf("frequency:   %s\n", (s->flags & 1) ? "linear" : "Amiga");
    std::printf("tempo:       %d\n", InUse(s->defaulttempo));
    std::printf("bpm:         %d\n", InUse(s->defaultbpm));
    if (m.warnings) std::printf("repairs:     %s\n", m.repair.c_str());
    for (const std::string &line : InstrumentLines(s)) std::printf("%s\n", line.c_str());
}

// One object on one line; names that are not UTF-8 get U+FFFD in place of
// their odd bytes rather than failing the whole line.
void PrintJson(const Module &m, const Span &span, int32_t rate)
{
    const TUNORA_SONG *s = m.song;
    nlohmann::ordered_json instruments = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < s->instrumentcount; i++) {
        const TUNORA_INSTRUMENT &ins = s->instrument[i];
        nlohmann::ordered_json samples = nlohmann::ordered_json::array();
        for (int32_t k = 0; k < ins.samplecount; k++)
            samples.push_back({{"name", ins.sample[k]->name},
                               {"frames", ins.sample[k]->length},
                               {"loop", LoopName(ins.sample[k]->loopmode)}});
        instruments.push_back({{"name", ins.name}, {"samples", std::move(samples)}});
    }
    nlohmann::ordered_json j = {
        {"file", m.path},
        {"title", s->title},
        {"tracker", s->tracker},
        {"version", VersionText(s->version)},
        {"channels", s->channelcount},
        {"patterns", s->patterncount},
        {"orders", s->songlength},
        {"restart", s->restartpos},
        {"frequency", (s->flags & 1) ? "linear" : "amiga"},
        {"mode", ModeName(m.mode)},
        {"tempo", InUse(s->defaulttempo)},
        {"bpm", InUse(s->defaultbpm)},
        {"length_ms", FramesToMs(span.lap, rate)},
        {"length_frames", span.lap},
        {"rate", rate},
        {"length_capped", span.endless},
        {"instruments", std::move(instruments)},
        {"warnings", WarningNames(m.warnings)},
    };
    const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

// The text modes write to standard output; a failed write is an output
// failure, a reader that went away ends them quietly.
int FinishStdout(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const bool closed = errno == EPIPE;
        return WriteFailureStatus("standard output",
                                  std::string("write failed: ") + std::strerror(errno), closed);
    }
    if (StopSignal()) return 128 + StopSignal();
    return status;
}

// A line per row as the library's walk reaches it, until the song ends, the
// cap, a signal or a failed write.
struct TimelineWalk {
    int32_t rate;
    uint64_t cap;  // frames; 0: none
};

bool PrintRow(const TUNORA_ROWEVENT *r, void *user)
{
    const TimelineWalk &walk = *static_cast<const TimelineWalk *>(user);
    if (StopSignal() || std::ferror(stdout) || (walk.cap && r->frame >= walk.cap)) return false;
    std::printf("%llu %d %d %d %d\n", (unsigned long long)FramesToMs(r->frame, walk.rate), r->order,
                r->row, r->tempo, r->bpm);
    return true;
}

void PrintTimeline(const Module &m, const Options &o)
{
    TUNORA_SetRepeat(m.song, o.loops);
    TimelineWalk walk{o.rate, o.seconds > 0 ? SecondsToFrames(o.seconds, o.rate) : 0};
    TUNORA_WalkRows(m.song, o.rate, PrintRow, &walk);
}

void Complain(const std::string &path, const std::string &reason)
{
    std::fprintf(stderr, "mirelo: %s: %s\n", Printable(path).c_str(), reason.c_str());
}

}  // namespace

std::vector<std::string> InstrumentLines(const TUNORA_SONG *s, size_t cols)
{
    std::vector<std::string> lines;
    char line[200];
    for (int32_t n = 0; n < s->instrumentcount; n++) {
        const TUNORA_INSTRUMENT &ins = s->instrument[n];
        std::snprintf(line, sizeof line, "instrument %3d: ", n + 1);
        lines.push_back(line + FitMiddle(ins.name, cols > Columns(line) ? cols - Columns(line) : 0));
        for (int32_t k = 0; k < ins.samplecount; k++) {
            const TUNORA_SAMPLE &smp = *ins.sample[k];
            char head[32], tail[64];
            std::snprintf(tail, sizeof tail, " %u frames, %s", smp.length,
                          smp.loopmode == 4   ? "ping-pong loop"
                          : smp.loopmode == 2 ? "forward loop"
                                              : "no loop");
            // Padded by columns, not bytes: the names are UTF-8. Where the
            // line would not fit, the word "sample" goes, then the name
            // gives way to the figures.
            std::snprintf(head, sizeof head, "    sample %2d: ", k + 1);
            if (Columns(head) + 8 + Columns(tail) > cols) std::snprintf(head, sizeof head, "  %2d: ", k + 1);
            const size_t fixed = Columns(head) + Columns(tail);
            std::string name = FitMiddle(smp.name, cols > fixed ? cols - fixed : 0);
            const size_t pad = std::min<size_t>(22, cols > fixed ? cols - fixed : 0);
            name.append(Columns(name) < pad ? pad - Columns(name) : 0, ' ');
            lines.push_back(FitEnd(head + name + tail, cols));
        }
    }
    return lines;
}

int RunInfo(const Options &o)
{
    if (!VOXLER_InitOffline(o.rate)) return EXIT_INTERNAL;
    int status = EXIT_OK;
    bool first = true;
    std::string reason;
    for (const std::string &path : o.files) {
        if (StopSignal()) break;
        Module m;
        // The length is one lap of the song, whatever --loops and --seconds say.
        Span span;
        if (!LoadModule(path, m, reason, o.mode) || !SongSpan(m, o.rate, 0, 0, span)) {
            if (StopSignal()) break;
            Complain(path, reason);
            status = EXIT_INPUT;
            continue;
        }
        if (o.json) {
            PrintJson(m, span, o.rate);
        } else {
            if (!first) std::printf("\n");
            PrintInfo(m, span, o.rate);
        }
        first = false;
        if (std::ferror(stdout)) break;
    }
    return FinishStdout(status);
}

int RunTimeline(const Options &o)
{
    if (!VOXLER_InitOffline(o.rate)) return EXIT_INTERNAL;
    int status = EXIT_OK;
    std::string reason;
    const bool several = o.files.size() > 1;
    std::printf("# time_ms order row tempo bpm\n");
    for (const std::string &path : o.files) {
        if (StopSignal() || std::ferror(stdout)) break;
        Module m;
        if (!LoadModule(path, m, reason, o.mode)) {
            if (StopSignal()) break;
            Complain(path, reason);
            status = EXIT_INPUT;
            continue;
        }
        if (several) std::printf("# %s\n", Printable(path).c_str());
        PrintTimeline(m, o);
    }
    return FinishStdout(status);
}

}  // namespace mirelo_player
