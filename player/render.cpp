// render.cpp - the render path: dry run for the length, then TUNORA_Render
// into one reused buffer, an optional fade at the cap, and libsndfile or raw
// little-endian PCM on standard output. Nothing is allocated per block.
#include "render.h"

#include "exit_status.h"
#include "session.h"
#include "terminal.h"

#include "mirelo.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace mirelo_player {
namespace {

constexpr int32_t kBlockFrames = 8192;

struct Output {
    std::string path;
    OutputKind kind = OutputKind::Raw;
    SNDFILE *file = nullptr;
    bool open = false;
    std::vector<uint8_t> swapped;  // raw PCM on a big-endian machine
};

std::string DisplayName(const std::string &path)
{
    return path == "-" ? "standard output" : path;
}

bool OpenOutput(Output &out, int32_t rate, std::string &reason)
{
    if (out.kind == OutputKind::Raw) {
        out.open = true;
        return true;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = out.kind == OutputKind::Wav    ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                  : out.kind == OutputKind::Flac ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                                                 : SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    if (!sf_format_check(&info)) {
        reason = "cannot write: this libsndfile cannot encode the format";
        return false;
    }
    // Opened here for errno's wording ("Permission denied"), then handed over.
    const int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    out.file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!out.file) {
        reason = std::string("cannot write: ") + sf_strerror(nullptr);
        return false;
    }
    out.open = true;
    return true;
}

bool WriteOutput(Output &out, const int16_t *pcm, int32_t frames, std::string &reason)
{
    if (out.kind != OutputKind::Raw) {
        if (sf_writef_short(out.file, pcm, frames) != frames) {
            reason = std::string("write failed: ") + sf_strerror(out.file);
            return false;
        }
        return true;
    }
    const void *bytes = pcm;
    const size_t count = size_t(frames) * 4;
    if constexpr (std::endian::native != std::endian::little) {
        out.swapped.resize(count);
        for (size_t i = 0; i < size_t(frames) * 2; i++) {
            out.swapped[2 * i] = uint8_t(uint16_t(pcm[i]));
            out.swapped[2 * i + 1] = uint8_t(uint16_t(pcm[i]) >> 8);
        }
        bytes = out.swapped.data();
    }
    if (std::fwrite(bytes, 1, count, stdout) != count) {
        reason = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool CloseOutput(Output &out, std::string &reason)
{
    if (!out.open) return true;
    out.open = false;
    if (out.kind == OutputKind::Raw) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            reason = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Closing writes the header (WAV sizes) and the last FLAC/Vorbis frames.
    sf_write_sync(out.file);
    const int error = sf_error(out.file);
    std::string message = error ? sf_strerror(out.file) : "";
    if (sf_close(out.file) != 0 && !error) message = "cannot finish the file";
    out.file = nullptr;
    if (error || !message.empty()) {
        reason = "write failed: " + message;
        return false;
    }
    return true;
}

// Linear fade over the last `window` frames before `total`, in integers so
// the result is the same everywhere: frame f keeps (total - f) / window.
void Fade(int16_t *pcm, int32_t frames, uint64_t first, uint64_t total, uint64_t window)
{
    if (window == 0) return;
    const uint64_t start = total - window;
    for (int32_t i = 0; i < frames; i++) {
        const uint64_t f = first + uint64_t(i);
        if (f < start) continue;
        const int64_t keep = int64_t(total - f);
        pcm[2 * i] = int16_t(int64_t(pcm[2 * i]) * keep / int64_t(window));
        pcm[2 * i + 1] = int16_t(int64_t(pcm[2 * i + 1]) * keep / int64_t(window));
    }
}

struct Progress {
    bool shown = false;
    std::chrono::steady_clock::time_point start, last;
};

void DrawProgress(Progress &p, const std::string &name, uint64_t done, uint64_t total,
                  int32_t rate, bool force)
{
    if (!p.shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - p.last < std::chrono::milliseconds(100)) return;
    p.last = now;
    constexpr int kWidth = 30;
    const int filled = total ? int(done * kWidth / total) : kWidth;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; i++) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = 0;
    std::fprintf(stderr, "\r[%s] %3d%%  %s / %s  %s\x1b[K", bar,
                 total ? int(done * 100 / total) : 100, FormatMs(FramesToMs(done, rate)).c_str(),
                 FormatMs(FramesToMs(total, rate)).c_str(), name.c_str());
    std::fflush(stderr);
}

void FinishProgress(Progress &p, const std::string &name, uint64_t frames, int32_t rate)
{
    if (!p.shown) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
    const double audio = double(frames) / rate;
    std::fprintf(stderr, "\r\x1b[K%s: %s rendered in %.2f s (%.0fx realtime)\n", name.c_str(),
                 FormatMs(FramesToMs(frames, rate)).c_str(), seconds,
                 seconds > 0 ? audio / seconds : 0.0);
}

// Renders one prepared module into the output; false on a write failure.
bool RenderModule(Module &m, const Options &o, Output &out, std::vector<int16_t> &pcm,
                  std::string &reason)
{
    const uint64_t total = m.frames;
    const uint64_t fade = m.capped ? std::min<uint64_t>(uint64_t(o.fade * o.rate), total) : 0;
    Progress progress;
    progress.shown = isatty(STDERR_FILENO);
    progress.start = progress.last = std::chrono::steady_clock::now();
    TUNORA_StartRender(m.song);
    uint64_t done = 0;
    bool ok = true;
    while (done < total && !StopSignal()) {
        const int32_t n = int32_t(std::min<uint64_t>(kBlockFrames, total - done));
        TUNORA_Render(pcm.data(), n);
        Fade(pcm.data(), n, done, total, fade);
        if (!WriteOutput(out, pcm.data(), n, reason)) {
            ok = false;
            break;
        }
        done += uint64_t(n);
        DrawProgress(progress, m.path, done, total, o.rate, false);
    }
    TUNORA_StopSong(m.song);
    if (ok && !StopSignal()) FinishProgress(progress, m.path, total, o.rate);
    else if (progress.shown) std::fprintf(stderr, "\n");
    return ok;
}

}  // namespace

bool OutputKindFor(const std::string &path, OutputKind &kind)
{
    if (path == "-") {
        kind = OutputKind::Raw;
        return true;
    }
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    const std::string ext = path.substr(dot + 1);
    if (strcasecmp(ext.c_str(), "wav") == 0) kind = OutputKind::Wav;
    else if (strcasecmp(ext.c_str(), "flac") == 0) kind = OutputKind::Flac;
    else if (strcasecmp(ext.c_str(), "ogg") == 0) kind = OutputKind::Ogg;
    else return false;
    return true;
}

int RunRender(const Options &o)
{
    Output out;
    out.path = o.render;
    OutputKindFor(o.render, out.kind);
    if (!VOXLER_InitOffline(o.rate)) {
        std::fprintf(stderr, "mirelo: the engine cannot run at %d Hz\n", o.rate);
        return EXIT_INTERNAL;
    }
    Limits limits;
    limits.rate = o.rate;
    limits.laps = o.loops;
    limits.capframes = o.seconds > 0 ? uint64_t(std::floor(o.seconds * o.rate)) : 0;
    std::vector<int16_t> pcm(size_t(kBlockFrames) * 2);
    int status = EXIT_OK;
    std::string reason;
    for (const std::string &path : o.files) {
        if (StopSignal()) break;
        Module m;
        if (!LoadModule(path, m, reason, o.mode) || !DryRun(m, limits, nullptr, reason)) {
            std::fprintf(stderr, "mirelo: %s: %s\n", path.c_str(), reason.c_str());
            status = EXIT_INPUT;
            continue;
        }
        // Opened at the first good module: bad input alone leaves no file behind.
        if (!out.open && !OpenOutput(out, o.rate, reason)) {
            std::fprintf(stderr, "mirelo: %s: %s\n", DisplayName(o.render).c_str(), reason.c_str());
            return EXIT_OUTPUT;
        }
        if (!RenderModule(m, o, out, pcm, reason)) {
            std::fprintf(stderr, "mirelo: %s: %s\n", DisplayName(o.render).c_str(), reason.c_str());
            CloseOutput(out, reason);
            return EXIT_OUTPUT;
        }
    }
    if (!CloseOutput(out, reason)) {
        std::fprintf(stderr, "mirelo: %s: %s\n", DisplayName(o.render).c_str(), reason.c_str());
        return EXIT_OUTPUT;
    }
    if (StopSignal()) return 128 + StopSignal();
    return status;
}

}  // namespace mirelo_player
