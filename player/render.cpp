// render.cpp - the render path: one pass of an engine's render to the song's end
// (its length found first only for a progress bar or a fade), into one
// reused buffer, and the output written by sound_file.cpp. Nothing is
// allocated per block.
#include "render.h"

#include "exit_status.h"
#include "module_file.h"
#include "session.h"
#include "terminal.h"
#include "text.h"

#include "mirelo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mirelo_player {
namespace {

constexpr int32_t kBlockFrames = 8192;

std::string DisplayName(const std::string &path)
{
    return path == "-" ? "standard output" : Printable(path);
}

void Complain(const std::string &name, const std::string &reason)
{
    std::fprintf(stderr, "mirelo: %s: %s\n", name.c_str(), reason.c_str());
}

// Linear fade over the last `window` frames before `total`, exact and the
// same everywhere: frame f keeps (total - f) / window, in integers for the
// 16-bit render, in double for the float one.
int16_t Faded(int16_t v, int64_t keep, int64_t window)
{
    return int16_t(int64_t(v) * keep / window);
}

float Faded(float v, int64_t keep, int64_t window)
{
    return float(double(v) * double(keep) / double(window));
}

template <typename Sample>
void Fade(Sample *pcm, int32_t frames, uint64_t first, uint64_t total, uint64_t window)
{
    if (window == 0) return;
    const uint64_t start = total - window;
    for (int32_t i = 0; i < frames; i++) {
        const uint64_t f = first + uint64_t(i);
        if (f < start) continue;
        const int64_t keep = int64_t(total - f);
        pcm[2 * i] = Faded(pcm[2 * i], keep, int64_t(window));
        pcm[2 * i + 1] = Faded(pcm[2 * i + 1], keep, int64_t(window));
    }
}

struct Progress {
    bool shown = false;
    std::chrono::steady_clock::time_point start, last;
};

// "[####......]  45%  0:12.345 / 0:30.000  name", fitted to the terminal:
// the name shortens first, then the bar, and the line never wraps.
void DrawProgress(Progress &p, const std::string &name, uint64_t done, uint64_t total,
                  int32_t rate, bool force)
{
    if (!p.shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - p.last < std::chrono::milliseconds(100)) return;
    p.last = now;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%3d%%  %s / %s", total ? int(done * 100 / total) : 100,
                  FormatMs(FramesToMs(done, rate)).c_str(),
                  FormatMs(FramesToMs(total, rate)).c_str());
    const int64_t cols = int64_t(TerminalColumns(STDERR_FILENO)) - 1;
    const int64_t rest = cols - int64_t(Columns(numbers));
    // A bar of 10 to 30 cells where there is room, leaving some for the name.
    const int64_t namewant = std::min<int64_t>(int64_t(Columns(name)) + 2, 24);
    const int64_t bar = rest >= 14 ? std::clamp<int64_t>(rest - 4 - namewant, 10, 30) : 0;
    std::string line;
    if (bar) {
        const int64_t filled = total ? int64_t(done * uint64_t(bar) / total) : bar;
        line.push_back('[');
        line.append(size_t(filled), '#');
        line.append(size_t(bar - filled), '.');
        line.append("]  ");
    }
    line += numbers;
    const int64_t left = cols - int64_t(Columns(line)) - 2;
    if (left > 1) {
        line.append("  ");
        line.append(FitMiddle(name, size_t(left)));
    }
    line = FitEnd(line, size_t(std::max<int64_t>(cols, 0)));
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
}

void FinishProgress(Progress &p, const std::string &name, uint64_t frames, int32_t rate,
                    bool summary)
{
    if (!p.shown && !summary) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
    const double audio = double(frames) / rate;
    char took[64], speed[48];
    std::snprintf(took, sizeof took, ": %s rendered in %.2f s",
                  FormatMs(FramesToMs(frames, rate)).c_str(), seconds);
    std::snprintf(speed, sizeof speed, " (%.0fx realtime)", seconds > 0 ? audio / seconds : 0.0);
    if (!p.shown) {
        std::fprintf(stderr, "%s%s%s\n", name.c_str(), took, speed);
        return;
    }
    // On the progress bar's line it fits as the bar did, so it never wraps:
    // the name shortens first (keeping a dozen columns), then the speed goes.
    const int64_t cols = int64_t(TerminalColumns(STDERR_FILENO)) - 1;
    std::string figures = std::string(took) + speed;
    if (cols - int64_t(Columns(figures)) < 12) figures = took;
    const int64_t room = std::max<int64_t>(cols - int64_t(Columns(figures)), 1);
    const std::string line =
        FitEnd(FitMiddle(name, size_t(room)) + figures, size_t(std::max<int64_t>(cols, 0)));
    std::fprintf(stderr, "\r\x1b[K%s\n", line.c_str());
}

// What one render needs besides the module: an engine of its own (so that
// renders of a batch run side by side in threads) and the buffers, reused.
struct Renderer {
    const Options &o;
    VOXLER_ENGINE *engine;
    std::vector<int16_t> pcm;
    std::vector<float> pcmf;
    bool summary = false;  // a finish line for each module, also without a terminal
    std::string label;     // what progress and the finish line call the render; empty: the module
    bool startfailed = false;  // the last module ends before --start
    explicit Renderer(const Options &options)
        : o(options), engine(VOXLER_CreateEngine(options.rate))
    {
        VOXLER_EngineSetGain(engine, o.gain);
        VOXLER_EngineSetStereoSeparation(engine, o.stereo);
        VOXLER_EngineSetInterpolation(engine, o.interpolation);
        VOXLER_EngineSetDither(engine, o.dither ? VOXLER_DITHER_TRIANGULAR : VOXLER_DITHER_NONE, 1);
    }
    ~Renderer() { VOXLER_FreeEngine(engine); }
    Renderer(const Renderer &) = delete;
    Renderer &operator=(const Renderer &) = delete;
};

uint64_t CapFrames(const Options &o)
{
    return o.seconds > 0 ? SecondsToFrames(o.seconds, o.rate) : 0;
}

// The next frames of the song, from the float render or the 16-bit one,
// never past the cap; 0 at the end.
int32_t Pull(Renderer &r, bool wantfloat, uint64_t done, uint64_t cap)
{
    int32_t want = kBlockFrames;
    if (cap) want = int32_t(std::min<uint64_t>(uint64_t(want), cap > done ? cap - done : 0));
    if (want <= 0) return 0;
    // Only the buffer of the output's kind is made (the first time): a short
    // song's whole process is mostly start-up, and each page counts.
    if (wantfloat) {
        if (r.pcmf.empty()) r.pcmf.resize(size_t(kBlockFrames) * 2);
        return TUNORA_EngineRenderFloat(r.engine, r.pcmf.data(), want);
    }
    if (r.pcm.empty()) r.pcm.resize(size_t(kBlockFrames) * 2);
    return TUNORA_EngineRender(r.engine, r.pcm.data(), want);
}

// Starts the render where --start says; false when that is past the end.
bool Begin(Renderer &r, const Module &m, std::string &reason)
{
    const Options &o = r.o;
    TUNORA_EngineStartRender(r.engine, m.song, 0);
    if (o.start <= 0 || TUNORA_EngineSeek(r.engine, SecondsToFrames(o.start, o.rate))) return true;
    // The engine lets the song go: a song an engine renders cannot be freed.
    TUNORA_EngineStop(r.engine);
    reason = "--start " + FormatMs(uint64_t(o.start * 1000)) + " is past the song's end";
    return false;
}

// The frames the render will give: one lap's length when the song plays
// once; with more laps (which may differ from the first) a counting pass.
// 0 when a stop signal came meanwhile.
uint64_t ExactFrames(Renderer &r, const Module &m, uint64_t cap)
{
    const Options &o = r.o;
    Span span;
    if (o.loops == 0 && o.start <= 0 && SongSpan(m, o.rate, 0, cap, span)) return span.frames;
    std::string reason;
    if (!Begin(r, m, reason)) return 0;
    uint64_t done = 0;
    for (int32_t n; !StopSignal() && (n = Pull(r, false, done, cap)) > 0;) done += uint64_t(n);
    return StopSignal() ? 0 : done;
}

// Renders one module into the open output; false on a write failure (the
// reason set) or a stop signal (the reason empty).
bool RenderModule(Renderer &r, Module &m, Output &out, std::string &reason)
{
    const Options &o = r.o;
    const uint64_t cap = CapFrames(o);
    const bool wantfloat = WantsFloat(out.kind, out.type);
    Progress progress;
    progress.shown = isatty(STDERR_FILENO) && !r.summary;
    progress.start = progress.last = std::chrono::steady_clock::now();
    TUNORA_SetRepeat(m.song, o.loops);
    MuteChannels(m, o.muted);
    // The length is found only where something needs it before the end: a
    // fade must know it exactly, a progress bar can do with an estimate.
    uint64_t total = 0;
    Span span;
    if (o.fade > 0) total = ExactFrames(r, m, cap);
    else if (progress.shown && SongSpan(m, o.rate, o.loops, cap, span)) total = span.frames;
    const uint64_t fade = o.fade > 0 ? std::min<uint64_t>(SecondsToFrames(o.fade, o.rate), total) : 0;
    if (!Begin(r, m, reason)) {
        r.startfailed = true;
        return false;
    }
    uint64_t done = 0;
    bool ok = true;
    const std::string name = r.label.empty() ? Printable(m.path) : r.label;
    for (int32_t n; !StopSignal() && (n = Pull(r, wantfloat, done, cap)) > 0;) {
        if (wantfloat) Fade(r.pcmf.data(), n, done, total, fade);
        else Fade(r.pcm.data(), n, done, total, fade);
        if (!WriteOutput(out, r.pcm.data(), r.pcmf.data(), n, wantfloat, reason)) {
            ok = false;
            break;
        }
        done += uint64_t(n);
        DrawProgress(progress, name, done, std::max(total, done), o.rate, false);
    }
    TUNORA_EngineStop(r.engine);
    if (ok && !StopSignal()) FinishProgress(progress, name, done, o.rate, r.summary);
    else if (progress.shown) std::fprintf(stderr, "\n");
    if (StopSignal()) reason.clear();
    return ok && !StopSignal();
}

// An output must not be one of the inputs: it is checked by device and
// inode before anything is opened for writing (./x and hard links too).
bool OutputIsAnInput(const std::string &out, const std::vector<std::string> &inputs)
{
    const FileIdentity o = out == "-" ? IdentityOfFd(STDOUT_FILENO) : IdentityOf(out);
    if (!o.known) return false;
    for (const std::string &in : inputs) {
        if (!SameFile(o, IdentityOf(in))) continue;
        Complain(DisplayName(out), "is the input " + Printable(in) + "; refusing to overwrite it");
        return true;
    }
    return false;
}

// Every file into one output, one after the other.
int RenderInto(const Options &o, const std::string &path, const std::vector<std::string> &files,
               bool summary, const std::string &label = "")
{
    Output out;
    out.path = path;
    out.rate = o.rate;
    out.type = o.format;
    OutputKindFor(path, out.kind);
    Renderer r(o);
    if (!r.engine) {
        Complain(DisplayName(path), "no memory for an engine");
        return EXIT_INTERNAL;
    }
    r.summary = summary;
    r.label = label;
    int status = EXIT_OK;
    size_t rendered = 0;
    std::string reason;
    for (const std::string &file : files) {
        if (StopSignal()) break;
        Module m;
        if (!LoadModule(file, m, reason, o.mode)) {
            if (StopSignal()) break;
            Complain(Printable(file), reason);
            status = EXIT_INPUT;
            continue;
        }
        // Opened at the first good module: bad input alone leaves no file behind.
        if (!out.open && !OpenOutput(out, reason)) {
            Complain(DisplayName(path), reason);
            return EXIT_OUTPUT;
        }
        if (RenderModule(r, m, out, reason)) {
            rendered++;
        } else {
            if (StopSignal()) break;
            if (r.startfailed) {
                r.startfailed = false;
                Complain(Printable(file), reason);
                status = EXIT_INPUT;
                continue;
            }
            CloseOutput(out, false, reason);
            return WriteFailureStatus(DisplayName(path), reason, out.pipeclosed);
        }
    }
    // An interrupted render is removed, and so is one that no module got
    // into; a file of that name stays as it was.
    if (!CloseOutput(out, !StopSignal() && rendered > 0, reason)) return WriteFailureStatus(DisplayName(path), reason, out.pipeclosed);
    if (StopSignal()) return 128 + StopSignal();
    return status;
}

// The worst of two statuses: a signal, then an output, input and usage
// failure, in that order.
int Worse(int a, int b)
{
    const auto rank = [](int s) {
        return s > 128 ? 5 : s == EXIT_OUTPUT ? 4 : s == EXIT_INPUT ? 3 : s ? 2 : 0;
    };
    return rank(b) > rank(a) ? b : a;
}

// One output of a batch: a module, with the channels it mutes.
struct RenderJob {
    std::string file;
    std::string output;
    uint32_t muted = 0;  // bit 0: channel 1
    std::string label;   // for a stem: the module and its channel
};

// One job's render, as a render of that module alone with those mutes.
int RenderJobAlone(const Options &o, const RenderJob &job, bool summary)
{
    Options alone = o;
    alone.muted = job.muted;
    return RenderInto(alone, job.output, {job.file}, summary, job.label);
}

// Every job, in up to o.jobs threads at once, each render on an engine of
// its own: the bytes of each are those of its render alone.
int RenderEach(const Options &o, const std::vector<RenderJob> &jobs)
{
    const size_t count = jobs.size();
    int status = EXIT_OK;
    if (o.jobs <= 1) {
        for (size_t i = 0; i < count && !StopSignal(); i++)
            status = Worse(status, RenderJobAlone(o, jobs[i], count > 1 && !isatty(STDERR_FILENO)));
        return StopSignal() ? 128 + StopSignal() : status;
    }
    std::atomic<size_t> next{0};
    std::vector<int> statuses(count, EXIT_OK);
    std::vector<std::thread> workers;
    const size_t threads = std::min(size_t(o.jobs), count);
    // The stop signals reach the main thread, which waits below; the
    // workers see the stop through StopSignal between blocks.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    try {
        for (size_t t = 0; t < threads; t++)
            workers.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < count && !StopSignal();)
                    statuses[i] = RenderJobAlone(o, jobs[i], true);
            });
    } catch (...) {
        std::fprintf(stderr, "mirelo: cannot start a render thread\n");
        status = EXIT_INTERNAL;
        next = count;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (std::thread &w : workers) w.join();
    for (const int s : statuses) status = Worse(status, s);
    return StopSignal() ? 128 + StopSignal() : status;
}

// The module's file name without directory and extension ("stdin" for "-").
std::string ModuleName(const std::string &module)
{
    std::string name = module == "-" ? "stdin" : module;
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// out with %n replaced by name and, where channel > 0, %c by the channel in
// two digits (so that the stems of a song sort in their order).
std::string Expand(const std::string &out, const std::string &name, int32_t channel)
{
    char number[16];
    std::snprintf(number, sizeof number, "%02d", channel);
    std::string path;
    for (size_t i = 0; i < out.size(); i++) {
        if (out.compare(i, 2, "%n") == 0) {
            path += name;
            i++;
        } else if (channel > 0 && out.compare(i, 2, "%c") == 0) {
            path += number;
            i++;
        } else {
            path += out[i];
        }
    }
    return path;
}

// What to render: one job per output, or, with --stems, one per channel of
// each module (each loaded here once to count its channels; one that does
// not load is said and sets status).
std::vector<RenderJob> Jobs(const Options &o, bool batch, int &status)
{
    // Every module into the one output: checked as one.
    if (!batch) return {{o.files.front(), o.render, o.muted, ""}};
    std::vector<RenderJob> jobs;
    for (const std::string &file : o.files) {
        if (!o.stems) {
            jobs.push_back({file, BatchOutputFor(o.render, file), o.muted, ""});
            continue;
        }
        Module m;
        std::string reason;
        if (!LoadModule(file, m, reason, o.mode)) {
            if (StopSignal()) break;
            Complain(Printable(file), reason);
            status = EXIT_INPUT;
            continue;
        }
        for (int32_t c = 1; c <= m.song->channelcount && c <= 32; c++)
            jobs.push_back({file, StemOutputFor(o.render, file, c), ~(1u << (c - 1)),
                            Printable(file) + " channel " + std::to_string(c)});
    }
    return jobs;
}

}  // namespace

bool IsBatchOutput(const std::string &out)
{
    if (out.empty() || out == "-") return false;
    if (out.back() == '/' || out.find("%n") != std::string::npos) return true;
    struct stat st {};
    return stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BatchOutputFor(const std::string &out, const std::string &module)
{
    const std::string name = ModuleName(module);
    if (out.find("%n") == std::string::npos)
        return out + (out.back() == '/' ? "" : "/") + name + ".wav";
    return Expand(out, name, 0);
}

bool IsStemsOutput(const std::string &out)
{
    return out.find("%c") != std::string::npos || (IsBatchOutput(out) && out.find("%n") == std::string::npos);
}

std::string StemOutputFor(const std::string &out, const std::string &module, int32_t channel)
{
    if (out.find("%c") == std::string::npos)
        return Expand(out + (out.back() == '/' ? "" : "/") + "%n-%c.wav", ModuleName(module), channel);
    return Expand(out, ModuleName(module), channel);
}

int RunRender(const Options &o)
{
    if (!VOXLER_InitOffline(o.rate)) {
        std::fprintf(stderr, "mirelo: the engine cannot run at %d Hz\n", o.rate);
        return EXIT_INTERNAL;
    }
    const bool batch = o.stems || IsBatchOutput(o.render);
    int status = EXIT_OK;
    const std::vector<RenderJob> jobs = Jobs(o, batch, status);
    if (StopSignal()) return 128 + StopSignal();
    for (size_t i = 0; i < jobs.size(); i++) {
        OutputKind kind;
        if (!OutputKindFor(jobs[i].output, kind)) {
            Complain(DisplayName(jobs[i].output), "unknown output format; use a .wav, .flac or .ogg name");
            return EXIT_USAGE;
        }
        if (OutputIsAnInput(jobs[i].output, o.files)) return EXIT_USAGE;
        for (size_t k = 0; k < i; k++) {
            if (jobs[k].output != jobs[i].output) continue;
            Complain(DisplayName(jobs[i].output), "would be written for both " + Printable(jobs[k].file) +
                                                      " and " + Printable(jobs[i].file));
            return EXIT_USAGE;
        }
    }
    // libsndfile and its codecs may print; standard output carries nothing
    // of a file render, so nothing of theirs can reach a reader of it.
    if (o.render != "-") {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    if (!batch) return RenderInto(o, o.render, o.files, false);
    return Worse(status, RenderEach(o, jobs));
}

}  // namespace mirelo_player
