// player_test.cpp - the mirelo program end to end: it runs as a process on
// modules written here with the XM writer, and what it writes is read back
// and compared with the library's own offline rendering of the same bytes.
#include "memory_module.h"
#include "mirelo.h"
#include "xm_writer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Running the program
// ---------------------------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string out, err;
};

struct RunRequest {
    std::vector<std::string> args;
    std::string input;                 // written to standard input, then closed
    std::vector<std::string> env;      // NAME=value added to the environment
    std::string stdoutpath;            // standard output to this file instead
};

Outcome RunPlayer(const RunRequest &run)
{
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        if (run.stdoutpath.empty()) {
            dup2(out[1], 1);
        } else {
            const int fd = open(run.stdoutpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
        }
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        for (const std::string &e : run.env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv{const_cast<char *>(MIRELO_PLAYER)};
        for (const std::string &a : run.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(MIRELO_PLAYER, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!run.input.empty()) {
        [[maybe_unused]] ssize_t n = write(in[1], run.input.data(), run.input.size());
    }
    close(in[1]);
    Outcome r;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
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
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Outcome RunPlayer(std::vector<std::string> args, std::string input = "")
{
    RunRequest run;
    run.args = std::move(args);
    run.input = std::move(input);
    return RunPlayer(run);
}

// ---------------------------------------------------------------------------
// Fixture modules
// ---------------------------------------------------------------------------

xmw::Sample Saw(int frames, int16_t step, std::string name, bool sixteen = true)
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

xmw::Cell Note(uint8_t note, uint8_t instrument)
{
    xmw::Cell c;
    c.note = note;
    c.instrument = instrument;
    return c;
}

xmw::Cell Effect(uint8_t effect, uint8_t param)
{
    xmw::Cell c;
    c.effect = effect;
    c.param = param;
    return c;
}

// The module whose structure the tests know: two orders, a speed and a BPM
// change, a pattern break into row 1 of order 1, a pattern loop playing rows
// 1 and 2 there three times, and a jump back to order 0, where it ends.
xmw::Module KnownModule()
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
const std::vector<RowPlan> kKnownLap = {
    {0, 0, 0}, {0, 1, 0}, {0, 2, 3}, {0, 3, 0}, {0, 4, 140}, {0, 5, 0}, {0, 6, 0},
    {1, 1, 0}, {1, 2, 0}, {1, 1, 0}, {1, 2, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0},
};

// Frames of one tick: the whole frames in 2.5 / bpm seconds.
int64_t TickFrames(int rate, int bpm)
{
    return int64_t(5) * rate / (2 * bpm);
}

struct TimelineLine {
    int64_t ms;
    int order, row, tempo, bpm;
};

// The timeline the known module must give: laps laps of kKnownLap.
std::vector<TimelineLine> ExpectedTimeline(int rate, int laps, int64_t *frames_out)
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

std::string TimelineText(const std::vector<TimelineLine> &lines)
{
    std::string text = "# time_ms order row tempo bpm\n";
    for (const TimelineLine &l : lines) {
        text += std::to_string(l.ms) + " " + std::to_string(l.order) + " " +
                std::to_string(l.row) + " " + std::to_string(l.tempo) + " " +
                std::to_string(l.bpm) + "\n";
    }
    return text;
}

// The library's own offline rendering of the first frames of bytes, in the
// player's default playback mode unless told otherwise.
std::vector<int16_t> OfflineRender(const std::vector<uint8_t> &bytes, int rate, int64_t frames,
                                   int32_t mode = TUNORA_MODE_TRACKER)
{
    std::vector<int16_t> pcm(size_t(frames) * 2);
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_InitOffline(rate)) return {};
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    if (!song) return {};
    TUNORA_SetMode(song, mode);
    TUNORA_StartRender(song);
    for (int64_t done = 0; done < frames;) {
        const int32_t n = int32_t(std::min<int64_t>(4000, frames - done));
        TUNORA_Render(pcm.data() + done * 2, n);
        done += n;
    }
    TUNORA_FreeSong(song);
    return pcm;
}

struct Sound {
    int64_t frames = -1;
    int rate = 0, channels = 0;
    std::vector<int16_t> pcm;
};

Sound ReadSound(const std::string &path)
{
    Sound s;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return s;
    s.frames = info.frames;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.pcm.resize(size_t(info.frames) * size_t(info.channels));
    s.pcm.resize(size_t(sf_readf_short(f, s.pcm.data(), info.frames)) * size_t(info.channels));
    sf_close(f);
    return s;
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "mirelo_player_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        known = xmw::write(KnownModule());
        knownpath = Write("known.xm", known);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        const std::string path = (fs::path(dir) / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    std::string Path(const std::string &name) const { return (fs::path(dir) / name).string(); }

    fs::path dir;
    std::vector<uint8_t> known;
    std::string knownpath;
};

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, VersionAndHelp)
{
    const Outcome version = RunPlayer({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("mirelo ") + MIRELO_VERSION_STRING + "\n");
    const Outcome help = RunPlayer({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *part : {"--render", "--info", "--timeline", "--loops", "--seconds", "--fade",
                             "--rate", "Exit status", "2 usage error", "5 no audio device"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
}

// ---------------------------------------------------------------------------
// --timeline and --info on the known module
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, TimelineFollowsTheSongToItsEnd)
{
    struct Case {
        std::vector<std::string> extra;
        int rate, laps;
        double seconds;
    };
    for (const Case &c : {Case{{}, 44100, 1, 0}, Case{{"--rate", "48000"}, 48000, 1, 0},
                          Case{{"--loops", "1"}, 44100, 2, 0},
                          Case{{"--seconds", "0.5"}, 44100, 1, 0.5}}) {
        std::vector<std::string> args = {"--timeline", knownpath};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::vector<TimelineLine> lines = ExpectedTimeline(c.rate, c.laps, nullptr);
        if (c.seconds > 0) {
            const int64_t capms = int64_t(c.seconds * 1000);
            while (!lines.empty() && lines.back().ms >= capms) lines.pop_back();
            ASSERT_LT(lines.size(), kKnownLap.size()) << "the cap must cut the song";
        }
        const Outcome r = RunPlayer(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, TimelineText(lines)) << args.back();
    }
}

TEST_F(PlayerTest, InfoDescribesTheModule)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const int64_t ms = frames * 1000 / 44100;
    char length[96];
    std::snprintf(length, sizeof length, "length:      %d:%02d.%03d (%lld ms at 44100 Hz)\n",
                  int(ms / 60000), int(ms / 1000 % 60), int(ms % 1000), (long long)ms);
    const Outcome r = RunPlayer({"--info", knownpath, "--loops", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &line :
         {"file:        " + knownpath + "\n", std::string("title:       known structure\n"),
          std::string("channels:    4\n"), std::string("patterns:    2\n"),
          std::string("instruments: 2\n"), std::string("samples:     3\n"),
          std::string("orders:      2 (restart at 0)\n"), std::string(length),
          std::string("frequency:   linear\n"), std::string("tempo:       6\n"),
          std::string("bpm:         125\n"), std::string("instrument   1: lead\n"),
          std::string("    sample  1: lead saw               200 frames, 16-bit, forward loop\n"),
          std::string("instrument   2: bass\n"),
          std::string("    sample  1: bass low               300 frames, 8-bit, forward loop\n"),
          std::string("    sample  2: bass high              100 frames, 16-bit, forward loop\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;

    xmw::Module amiga = KnownModule();
    amiga.flags = 0;
    const Outcome a = RunPlayer({"--info", Write("amiga.xm", xmw::write(amiga))});
    EXPECT_NE(a.out.find("frequency:   Amiga\n"), std::string::npos) << a.out;
}

// ---------------------------------------------------------------------------
// --render
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, RendersEachFormatWithTheOfflinePathsSamples)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const std::vector<int16_t> offline = OfflineRender(known, 44100, frames);
    ASSERT_EQ(offline.size(), size_t(frames) * 2);
    ASSERT_NE(std::count(offline.begin(), offline.end(), 0), std::ptrdiff_t(offline.size()))
        << "the fixture must make sound";
    for (const char *name : {"out.wav", "out.flac", "out.ogg"}) {
        const Outcome r = RunPlayer({"--render", Path(name), knownpath});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        const Sound s = ReadSound(Path(name));
        EXPECT_EQ(s.frames, frames) << name;
        EXPECT_EQ(s.rate, 44100) << name;
        EXPECT_EQ(s.channels, 2) << name;
        if (std::string(name) != "out.ogg") {
            EXPECT_TRUE(s.pcm == offline) << name << " differs from the offline rendering";
        } else {
            // Vorbis is lossy: the same sound, not the same samples.
            double error = 0, power = 0;
            for (size_t i = 0; i < offline.size() && i < s.pcm.size(); i++) {
                error += std::pow(double(s.pcm[i]) - offline[i], 2);
                power += std::pow(double(offline[i]), 2);
            }
            EXPECT_LT(error, power * 0.1) << "the Ogg file is not the song";
        }
    }
}

TEST_F(PlayerTest, RendersRawPcmToStandardOutput)
{
    int64_t frames = 0;
    ExpectedTimeline(48000, 1, &frames);
    const std::vector<int16_t> offline = OfflineRender(known, 48000, frames);
    const Outcome r = RunPlayer({"--render", "-", "--rate", "48000", knownpath});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), size_t(frames) * 4);
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = int16_t(uint8_t(r.out[2 * i]) | uint8_t(r.out[2 * i + 1]) << 8);
    EXPECT_TRUE(pcm == offline);
}

TEST_F(PlayerTest, LoopsAddLapsAndSecondsCutWithAFade)
{
    int64_t twolaps = 0;
    ExpectedTimeline(44100, 2, &twolaps);
    const Outcome loops = RunPlayer({"--render", Path("loops.wav"), "--loops", "1", knownpath});
    ASSERT_EQ(loops.status, 0) << loops.err;
    const Sound l = ReadSound(Path("loops.wav"));
    EXPECT_EQ(l.frames, twolaps);
    EXPECT_TRUE(l.pcm == OfflineRender(known, 44100, twolaps));

    // 0.5 s of a longer song, faded over its last 0.2 s: frame f of the
    // window keeps (total - f) / window of the sound, truncated.
    const Outcome cut = RunPlayer(
        {"--render", Path("cut.wav"), "--seconds", "0.5", "--fade", "0.2", knownpath});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const Sound c = ReadSound(Path("cut.wav"));
    const int64_t total = 22050, window = 8820;
    ASSERT_EQ(c.frames, total);
    std::vector<int16_t> expected = OfflineRender(known, 44100, total);
    for (int64_t f = total - window; f < total; f++)
        for (int k = 0; k < 2; k++)
            expected[size_t(f * 2 + k)] =
                int16_t(int64_t(expected[size_t(f * 2 + k)]) * (total - f) / window);
    EXPECT_TRUE(c.pcm == expected);
}

// A pattern loop over the last rows of order 0's pattern (E60 at row 4,
// E61 at row 7): as designed, order 1 then plays from row 0 (a lap of
// 8 + 4 + 8 rows); in tracker mode from the loop's row 4 (8 + 4 + 4 rows).
// Rows of 6 ticks of 882 frames at 125 BPM: 120 ms.
TEST_F(PlayerTest, ModeChoosesTheRulesOfRendersTimelineAndLength)
{
    xmw::Module m;
    m.channels = 2;
    m.orders = {0, 1};
    xmw::Pattern &p0 = m.add_pattern(8);
    p0.at(0, 0) = Note(xmw::note(4, 0), 1);
    p0.at(4, 1) = Effect(xmw::FX_EXTENDED, 0x60);
    p0.at(7, 1) = Effect(xmw::FX_EXTENDED, 0x61);
    m.add_pattern(8);
    m.instruments.push_back(xmw::instrument_with(Saw(200, 700, "lead saw"), "lead"));
    const std::vector<uint8_t> bytes = xmw::write(m);
    const std::string path = Write("modes.xm", bytes);
    struct Case {
        std::vector<std::string> mode;  // the option as given; none is the default
        int32_t library;
        int rows;
        std::string name;
    };
    for (const Case &c : {Case{{}, TUNORA_MODE_TRACKER, 16, "tracker"},
                          Case{{"--mode", "tracker"}, TUNORA_MODE_TRACKER, 16, "tracker"},
                          Case{{"--mode", "designed"}, TUNORA_MODE_DESIGNED, 20, "designed"}}) {
        const std::string what = c.name + (c.mode.empty() ? " (default)" : "");
        std::vector<std::string> args = c.mode;
        args.insert(args.end(), {"--info", path});
        const Outcome info = RunPlayer(args);
        ASSERT_EQ(info.status, 0) << what << ": " << info.err;
        const std::string ms = std::to_string(c.rows * 120);
        EXPECT_NE(info.out.find("(" + ms + " ms at 44100 Hz)"), std::string::npos)
            << what << ": " << info.out;
        EXPECT_NE(info.out.find("mode:        " + c.name + "\n"), std::string::npos) << what;

        args = c.mode;
        args.insert(args.end(), {"--timeline", path});
        const Outcome timeline = RunPlayer(args);
        ASSERT_EQ(timeline.status, 0) << what << ": " << timeline.err;
        // the 13th row of the lap: order 1 at row 4 or row 0
        const std::string thirteenth = c.library == TUNORA_MODE_TRACKER ? "1440 1 4 6 125\n"
                                                                         : "1440 1 0 6 125\n";
        EXPECT_EQ(std::count(timeline.out.begin(), timeline.out.end(), '\n'), c.rows) << what;
        EXPECT_NE(timeline.out.find(thirteenth), std::string::npos) << what << ": " << timeline.out;

        args = c.mode;
        args.insert(args.end(), {"--render", Path("modes.wav"), path});
        const Outcome render = RunPlayer(args);
        ASSERT_EQ(render.status, 0) << what << ": " << render.err;
        const int64_t frames = int64_t(c.rows) * 6 * 882;
        const Sound s = ReadSound(Path("modes.wav"));
        EXPECT_EQ(s.frames, frames) << what;
        EXPECT_TRUE(s.pcm == OfflineRender(bytes, 44100, frames, c.library)) << what;
    }
    const Outcome bad = RunPlayer({"--mode", "exact", "--info", path});
    EXPECT_EQ(bad.status, 2);
}

// ---------------------------------------------------------------------------
// Bad input and output
// ---------------------------------------------------------------------------

struct BadCase {
    const char *what;
    std::vector<std::string> args;  // "@" stands for the temporary directory
    int status;
    std::string message;            // expected on standard error, "@" likewise
    std::string stdoutpath = "";
};

std::string Expand(const std::string &s, const std::string &dir)
{
    std::string out;
    for (char c : s) out += c == '@' ? dir : std::string(1, c);
    return out;
}

TEST_F(PlayerTest, BadInputAndOutputGiveOneLineAndTheirStatus)
{
    Write("text.xm", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    Write("empty.xm", {});
    std::vector<uint8_t> cut(known.begin(), known.end() - 100);
    Write("cut.xm", cut);
    xmw::Module malformed = KnownModule();
    malformed.songlength_override = 0x8000;  // a negative song length
    Write("malformed.xm", xmw::write(malformed));
    fs::create_directory(dir / "sub.xm");
    const bool full = fs::exists("/dev/full");
    if (full) fs::create_symlink("/dev/full", dir / "full.wav");

    std::vector<BadCase> cases = {
        {"missing", {"--info", "@/none.xm"}, 3, "mirelo: @/none.xm: cannot open: No such file or directory\n"},
        {"directory", {"--info", "@/sub.xm"}, 3, "mirelo: @/sub.xm: cannot open: is a directory\n"},
        {"not xm", {"--render", "@/o.wav", "@/text.xm"}, 3,
         "mirelo: @/text.xm: not an XM module (no \"Extended Module: \" signature)\n"},
        {"empty", {"--timeline", "@/empty.xm"}, 3, "mirelo: @/empty.xm: not an XM module (empty file)\n"},
        {"truncated", {"--info", "@/cut.xm"}, 3,
         "mirelo: @/cut.xm: truncated XM module: its layout needs " + std::to_string(known.size()) +
             " bytes, the file has " + std::to_string(cut.size()) + "\n"},
        {"malformed", {"--render", "@/o.wav", "@/malformed.xm"}, 3,
         "mirelo: @/malformed.xm: malformed XM module: song length -32768 (1 to 256 orders)\n"},
        {"unwritable", {"--render", "@/none/o.wav", "@/known.xm"}, 4,
         "mirelo: @/none/o.wav: cannot create: No such file or directory\n"},
        {"no file", {"--info"}, 2,
         "mirelo: no module given; name one or more XM files ('-' reads standard input)\n"},
        {"low rate", {"--rate", "7999", "@/known.xm"}, 2,
         "mirelo: --rate 7999: out of range; use 8000 to 192000 Hz\n"},
        {"high rate", {"--rate", "192001", "@/known.xm"}, 2, "--rate 192001: out of range"},
        {"format", {"--render", "@/o.mp3", "@/known.xm"}, 2,
         "mirelo: @/o.mp3: unknown output format; use a .wav, .flac or .ogg name, a directory "
         "ending in '/', or '-' for raw PCM\n"},
        {"two modes", {"--info", "--render", "@/o.wav", "@/known.xm"}, 2, "excludes"},
        {"option", {"--bogus", "@/known.xm"}, 2, "mirelo: The following argument was not expected: --bogus"},
        {"negative loops", {"--loops", "-1", "@/known.xm"}, 2,
         "mirelo: --loops -1: out of range; use 0 to 1000 laps\n"},
    };
    if (full) {
        cases.push_back({"disk full", {"--render", "@/full.wav", "@/known.xm"}, 4,
                         "mirelo: @/full.wav: "});
        cases.push_back({"stdout full", {"--render", "-", "@/known.xm"}, 4,
                         "mirelo: standard output: write failed: No space left on device\n", "/dev/full"});
        cases.push_back({"timeline full", {"--timeline", "@/known.xm"}, 4,
                         "mirelo: standard output: write failed: No space left on device\n", "/dev/full"});
    }
    for (const BadCase &c : cases) {
        RunRequest run;
        for (const std::string &a : c.args) run.args.push_back(Expand(a, dir.string()));
        run.stdoutpath = c.stdoutpath;
        const Outcome r = RunPlayer(run);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        // One line naming the file and the reason; usage errors add a hint.
        const std::string message = Expand(c.message, dir.string());
        const std::string first = r.err.substr(0, r.err.find('\n') + 1);
        if (message.back() == '\n') {
            EXPECT_EQ(first, message) << c.what;
        } else {
            EXPECT_NE(first.find(message), std::string::npos) << c.what << ": " << r.err;
        }
        if (c.status != 2) {
            EXPECT_EQ(first, r.err) << c.what << ": more than one line";
        }
    }
    EXPECT_FALSE(fs::exists(dir / "o.wav")) << "bad input alone must leave no output file";
}

TEST_F(PlayerTest, TheOtherFilesStillPlay)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const Outcome r = RunPlayer({"--render", Path("two.wav"), knownpath, Path("none.xm"), knownpath});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "mirelo: " + Path("none.xm") + ": cannot open: No such file or directory\n");
    const Sound s = ReadSound(Path("two.wav"));
    ASSERT_EQ(s.frames, 2 * frames);
    const std::vector<int16_t> one = OfflineRender(known, 44100, frames);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), s.pcm.begin()));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), s.pcm.begin() + std::ptrdiff_t(one.size())));
}

// ---------------------------------------------------------------------------
// Playing through the device
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, WithoutAnAudioDeviceItSuggestsRender)
{
    RunRequest run;
    run.args = {knownpath};
    run.env = {"SDL_AUDIODRIVER=mirelo_no_such_driver"};
    const Outcome r = RunPlayer(run);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err.rfind("mirelo: no audio device could be opened", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--render"), std::string::npos) << r.err;
}

// With the dummy driver (ctest's environment) the player runs for real;
// keys come from standard input like key presses.
TEST_F(PlayerTest, PlaysWithTheDummyDriverAndTakesKeys)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string keys;
        int status;
        std::vector<std::string> out;  // lines that must appear, in order
        std::vector<std::string> absent;
    };
    const std::string none = Path("none.xm");
    const std::vector<Case> cases = {
        {"quit", {knownpath, knownpath}, "q", 0,
         {"Playing 1/2: " + knownpath + " \"known structure\" (4 channels, "}, {"Playing 2/2"}},
        {"next", {knownpath, knownpath}, "nq", 0, {"Playing 1/2", "Playing 2/2"}, {"ended"}},
        {"pause", {knownpath}, "  q", 0, {"Playing 1/1", "paused", "resumed"}, {}},
        {"seek", {knownpath}, "\x1b[C\x1b[Dq", 0,
         {"seek to order 1", "seek to order 0"}, {}},
        {"previous", {knownpath, knownpath}, "npq", 0, {"Playing 1/2", "Playing 2/2", "Playing 1/2"}, {}},
        {"to the end", {"--seconds", "0.2", knownpath}, "", 0, {"Playing 1/1", "ended"}, {}},
        {"bad file", {none, "--seconds", "0.2", knownpath}, "", 3, {"Playing 2/2", "ended"}, {}},
    };
    for (const Case &c : cases) {
        const Outcome r = RunPlayer(c.args, c.keys);
        if (r.status == 5) GTEST_SKIP() << "no audio device even with the dummy driver: " << r.err;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        size_t at = 0;
        for (const std::string &line : c.out) {
            const size_t found = r.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": " << line << " in\n" << r.out;
            if (found != std::string::npos) at = found + line.size();
        }
        for (const std::string &line : c.absent)
            EXPECT_EQ(r.out.find(line), std::string::npos) << c.what << ": " << line;
    }
    const Outcome bad = RunPlayer({none, "--seconds", "0.2", knownpath});
    EXPECT_EQ(bad.err, "mirelo: " + none + ": cannot open: No such file or directory\n");
}

}  // namespace
