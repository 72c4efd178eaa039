// player_process.h - running the mirelo program in tests: a process with
// its standard streams captured, the fixture module whose structure the tests
// know, the library's own offline render to compare with, and a temporary
// directory per test. Header only: each player test includes it with
// MIRELO_PLAYER defined (player_test_support).
#ifndef MIRELO_TEST_PLAYER_PROCESS_H
#define MIRELO_TEST_PLAYER_PROCESS_H

#include "memory_module.h"
#include "mirelo.h"
#include "xm_writer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mirelo_player_test {

// ---------------------------------------------------------------------------
// Running the program
// ---------------------------------------------------------------------------

struct Outcome {
    int status = -1;     // exit status, 128 + N for signal N
    std::string out, err;
    double seconds = 0;  // from start to exit
};

struct RunRequest {
    std::vector<std::string> args;
    std::string input;                 // written to standard input, then closed
    int inputms = 0;                   //   this many ms after the start
    std::string stdinpath;             // standard input from this file instead
    std::vector<std::string> env;      // NAME=value added to the environment
    std::string stdoutpath;            // standard output to this file instead
    bool closedstdout = false;         // standard output a pipe nobody reads
    int signal = 0;                    // sent after signalms, or once signalon
    int signalms = 0;                  //   appears on standard error,
    std::string signalon;
    int signals = 1;                   //   this many times, 2 ms apart
    int timeoutms = 60000;             // then killed: the test fails, it never hangs
    std::vector<std::string> launcher; // runs the player (its path and args follow), if any
};

// The child's end of the standard streams, as the request asks.
inline void SetUpChild(const RunRequest &run, int in[2], int out[2], int err[2])
{
    if (run.stdinpath.empty()) dup2(in[0], 0);
    else dup2(open(run.stdinpath.c_str(), O_RDONLY), 0);
    if (!run.stdoutpath.empty()) {
        dup2(open(run.stdoutpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    } else if (run.closedstdout) {
        int gone[2];
        if (pipe(gone) == 0) {
            dup2(gone[1], 1);
            close(gone[0]);
            close(gone[1]);
        }
    } else {
        dup2(out[1], 1);
    }
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const std::string &e : run.env) putenv(const_cast<char *>(e.c_str()));
    signal(SIGPIPE, SIG_DFL);
}

inline Outcome RunPlayer(const RunRequest &run)
{
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        SetUpChild(run, in, out, err);
        std::vector<char *> argv;
        for (const std::string &a : run.launcher) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(const_cast<char *>(MIRELO_PLAYER));
        for (const std::string &a : run.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    const auto giveinput = [&run, &in] {
        if (in[1] < 0) return;
        if (!run.input.empty()) {
            [[maybe_unused]] ssize_t n = write(in[1], run.input.data(), run.input.size());
        }
        close(in[1]);
        in[1] = -1;
    };
    if (run.inputms == 0) giveinput();
    Outcome r;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool signalled = run.signal == 0;
    const auto elapsedms = [&start] {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    };
    while (open_fds > 0) {
        if (!signalled && (run.signalon.empty() ? elapsedms() >= run.signalms
                                                : r.err.find(run.signalon) != std::string::npos)) {
            for (int i = 0; i < run.signals; i++) {
                // A signal that is still pending would absorb the next one.
                if (i > 0) poll(nullptr, 0, 2);
                kill(pid, run.signal);
            }
            signalled = true;
        }
        if (run.inputms > 0 && elapsedms() >= run.inputms) giveinput();
        if (elapsedms() > run.timeoutms) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the player ran past " << run.timeoutms << " ms; killed";
        }
        if (poll(fds, 2, 10) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buffer, size_t(n));
            }
        }
    }
    giveinput();
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

inline Outcome RunPlayer(std::vector<std::string> args, std::string input = "")
{
    RunRequest run;
    run.args = std::move(args);
    run.input = std::move(input);
    return RunPlayer(run);
}

// ---------------------------------------------------------------------------
// Fixture modules
// ---------------------------------------------------------------------------

inline xmw::Sample Saw(int frames, int16_t step, std::string name, bool sixteen = true)
{
    xmw::Sample s;
    s.sixteen = sixteen;
    for (int i = 0; i < frames; i++) {
        const int v = (i * step) % 65536 - 32768;
        s.pcm.push_back(int16_t(sixteen ? v : v / 256));
    }
    s.looptype = 1;
    s.loopstart = 0;
    s.looplength = uint32_t(frames);
    s.name = std::move(name);
    return s;
}

inline xmw::Cell Note(uint8_t note, uint8_t instrument)
{
    xmw::Cell c;
    c.note = note;
    c.instrument = instrument;
    return c;
}

inline xmw::Cell Effect(uint8_t effect, uint8_t param)
{
    xmw::Cell c;
    c.effect = effect;
    c.param = param;
    return c;
}

// The module whose structure the tests know: two orders, a speed and a BPM
// change, a pattern break into row 1 of order 1, a pattern loop playing rows
// 1 and 2 there three times, and a jump back to order 0, where it ends.
inline xmw::Module KnownModule()
{
    xmw::Module m;
    m.name = "known structure";
    m.channels = 4;
    m.tempo = 6;
    m.bpm = 125;
    m.orders = {0, 1};
    xmw::Pattern &p0 = m.add_pattern(8);
    p0.at(0, 0) = Note(xmw::note(4, 0), 1);
    p0.at(0, 1) = Note(xmw::note(3, 0), 2);
    p0.at(2, 2) = Effect(xmw::FX_SPEED, 3);
    p0.at(4, 3) = Effect(xmw::FX_SPEED, 140);
    p0.at(6, 0) = Effect(xmw::FX_BREAK, 1);
    xmw::Pattern &p1 = m.add_pattern(4);
    p1.at(1, 1) = Effect(xmw::FX_EXTENDED, 0x60);
    p1.at(1, 2) = Note(xmw::note(4, 7), 1);
    p1.at(2, 1) = Effect(xmw::FX_EXTENDED, 0x62);
    p1.at(3, 2) = Effect(xmw::FX_JUMP, 0);
    m.instruments.push_back(xmw::instrument_with(Saw(200, 700, "lead saw"), "lead"));
    xmw::Instrument bass;
    bass.name = "bass";
    bass.samples.push_back(Saw(300, 300, "bass low", false));
    bass.samples.push_back(Saw(100, 900, "bass high"));
    for (int n = 48; n < 96; n++) bass.notemap[size_t(n)] = 1;
    m.instruments.push_back(std::move(bass));
    return m;
}

// The rows the known module plays in one lap, with the speed effects they
// hold (0: none); tempo and BPM carry over from lap to lap.
struct RowPlan {
    int order, row, speed;
};
inline const std::vector<RowPlan> kKnownLap = {
    {0, 0, 0}, {0, 1, 0}, {0, 2, 3}, {0, 3, 0}, {0, 4, 140}, {0, 5, 0}, {0, 6, 0},
    {1, 1, 0}, {1, 2, 0}, {1, 1, 0}, {1, 2, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0},
};

// Frames of one tick: the whole frames in 2.5 / bpm seconds.
inline int64_t TickFrames(int rate, int bpm)
{
    return int64_t(5) * rate / (2 * bpm);
}

struct TimelineLine {
    int64_t ms;
    int order, row, tempo, bpm;
};

// The timeline the known module must give: laps laps of kKnownLap.
inline std::vector<TimelineLine> ExpectedTimeline(int rate, int laps, int64_t *frames_out)
{
    std::vector<TimelineLine> lines;
    int tempo = 6, bpm = 125;
    int64_t frames = 0;
    for (int lap = 0; lap < laps; lap++) {
        for (const RowPlan &r : kKnownLap) {
            if (r.speed > 0 && r.speed < 32) tempo = r.speed;
            if (r.speed >= 32) bpm = r.speed;
            lines.push_back({frames * 1000 / rate, r.order, r.row, tempo, bpm});
            frames += tempo * TickFrames(rate, bpm);
        }
    }
    if (frames_out) *frames_out = frames;
    return lines;
}

inline std::string TimelineText(const std::vector<TimelineLine> &lines)
{
    std::string text = "# time_ms order row tempo bpm\n";
    for (const TimelineLine &l : lines) {
        text += std::to_string(l.ms) + " " + std::to_string(l.order) + " " +
                std::to_string(l.row) + " " + std::to_string(l.tempo) + " " +
                std::to_string(l.bpm) + "\n";
    }
    return text;
}

// What a render asks of the library besides the module and the rate.
struct Listen {
    int32_t mode = TUNORA_MODE_TRACKER;  // the player's default
    int32_t gain = 0;                    // millibel
    int32_t stereo = 100;                // percent
    uint32_t muted = 0;                  // bit 0: channel 1
    uint64_t start = 0;                  // frame to seek to first
    int32_t repeat = -1;                 // TUNORA_SetRepeat: forever, or laps after the first
    int32_t interpolation = -1;          // -1: the player's default for the mode
    bool dither = false;                 // --dither: triangular, seed 1
};

inline int32_t RenderSome(int16_t *to, int32_t n) { return TUNORA_Render(to, n); }
inline int32_t RenderSome(float *to, int32_t n) { return TUNORA_RenderFloat(to, n); }

// The library's own offline rendering of the first frames of bytes (fewer
// when the song ends first), 16-bit or float.
template <typename Sample = int16_t>
std::vector<Sample> OfflineRenderWith(const std::vector<uint8_t> &bytes, int rate, int64_t frames,
                                      const Listen &l)
{
    std::vector<Sample> pcm(size_t(frames) * 2);
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_InitOffline(rate)) return {};
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    if (!song) return {};
    TUNORA_SetMode(song, l.mode);
    TUNORA_SetRepeat(song, l.repeat);
    VOXLER_SetGain(l.gain);
    VOXLER_SetStereoSeparation(l.stereo);
    // The player's default: sinc, linear (the designed mixer) in designed mode.
    VOXLER_SetInterpolation(l.interpolation >= 0                 ? l.interpolation
                            : l.mode == TUNORA_MODE_DESIGNED ? VOXLER_INTERPOLATION_LINEAR
                                                             : VOXLER_INTERPOLATION_SINC);
    VOXLER_SetDither(l.dither ? VOXLER_DITHER_TRIANGULAR : VOXLER_DITHER_NONE, 1);
    for (int32_t c = 0; c < song->channelcount; c++) TUNORA_SetChannelMute(song, c, (l.muted >> c) & 1);
    TUNORA_StartRender(song);
    if (l.start) TUNORA_Seek(song, l.start);
    int64_t done = 0;
    for (int32_t n = 1; done < frames && n > 0; done += n)
        n = RenderSome(pcm.data() + done * 2, int32_t(std::min<int64_t>(4000, frames - done)));
    pcm.resize(size_t(done) * 2);
    TUNORA_FreeSong(song);
    VOXLER_SetGain(0);
    VOXLER_SetStereoSeparation(100);
    VOXLER_SetInterpolation(VOXLER_INTERPOLATION_LINEAR);
    VOXLER_SetDither(VOXLER_DITHER_NONE, 0);
    return pcm;
}

// The same in a playback mode alone, 16-bit.
inline std::vector<int16_t> OfflineRender(const std::vector<uint8_t> &bytes, int rate, int64_t frames,
                                          int32_t mode = TUNORA_MODE_TRACKER)
{
    Listen l;
    l.mode = mode;
    return OfflineRenderWith<int16_t>(bytes, rate, frames, l);
}

// Raw 16-bit little-endian PCM, as --render - writes it, as samples.
inline std::vector<int16_t> Pcm16(const std::string &bytes)
{
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    return pcm;
}

struct Sound {
    int64_t frames = -1;
    int rate = 0, channels = 0;
    int format = 0;                // libsndfile's SF_FORMAT_ bits
    std::vector<int16_t> pcm;
    std::vector<float> pcmf;       // the same samples as libsndfile's floats
};

inline Sound ReadSound(const std::string &path)
{
    Sound s;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return s;
    s.frames = info.frames;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.format = info.format;
    s.pcm.resize(size_t(info.frames) * size_t(info.channels));
    s.pcm.resize(size_t(sf_readf_short(f, s.pcm.data(), info.frames)) * size_t(info.channels));
    sf_seek(f, 0, SEEK_SET);
    s.pcmf.resize(size_t(info.frames) * size_t(info.channels));
    s.pcmf.resize(size_t(sf_readf_float(f, s.pcmf.data(), info.frames)) * size_t(info.channels));
    sf_close(f);
    return s;
}

class PlayerFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirelo_player_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        known = xmw::write(KnownModule());
        knownpath = Write("known.xm", known);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        const std::string path = (std::filesystem::path(dir) / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    std::string Path(const std::string &name) const { return (std::filesystem::path(dir) / name).string(); }

    std::filesystem::path dir;
    std::vector<uint8_t> known;
    std::string knownpath;
};

}  // namespace mirelo_player_test

#endif
