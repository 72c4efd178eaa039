// player_test.cpp - the mirelo program end to end: it runs as a process on
// modules written here with the XM writer, and what it writes is read back
// and compared with the library's own offline rendering of the same bytes.
#include "player_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mirelo_player_test;

// Starts the mirelo program as a child process and judges it by its exit status, its two output
// streams, the files it leaves and, for signals and endless input, the time it takes. The modules
// are built or altered with xmw and written to the fixture's temporary directory, which gives each
// test its paths. The usual order is to ask ExpectedTimeline for the rows and the frame count,
// hand that count to OfflineRender for the samples, run the player on the same bytes and compare.
// Sizes are asserted before samples are compared, because the comparisons read as far as those
// sizes say. Status 5 means that no audio device opened, and the tests that play through one skip
// or pass over their checks on it.
class PlayerTest : public PlayerFiles {};

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, VersionAndHelp)
{
    const Outcome version = RunPlayer({"--version"});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, newline included, so any extra line printed by --version fails
    // here; the help text below is only searched for pieces.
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
    // The extra options go after the module's path. laps counts passes through the song, so it is
    // one more than the value given to --loops, and seconds of 0 means no cap.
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
            // A row is listed when it starts before the cap: for 0.5 s capms is 500, so a row at
            // 480 ms stays while one at exactly 500 ms is dropped. The lines are in time order, so
            // popping from the back is enough.
            const int64_t capms = int64_t(c.seconds * 1000);
            while (!lines.empty() && lines.back().ms >= capms) lines.pop_back();
            // If the known song became shorter than the cap, nothing would be popped and the case
            // would pass without testing --seconds at all.
            ASSERT_LT(lines.size(), kKnownLap.size()) << "the cap must cut the song";
        }
        const Outcome r = RunPlayer(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, TimelineText(lines)) << args.back();
    }
}

TEST_F(PlayerTest, InfoDescribesTheModule)
{
    // The length expected is that of one lap although the run below passes --loops 3: --info
    // reports the song itself and not how long it would be played.
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    // Whole milliseconds, truncated. The same number is printed twice, split and whole: 44100
    // frames would give "0:01.000 (1000 ms at 44100 Hz)".
    const int64_t ms = frames * 1000 / 44100;
    char length[96];
    std::snprintf(length, sizeof length, "length:      %d:%02d.%03d (%lld ms at 44100 Hz)\n",
                  int(ms / 60000), int(ms / 1000 % 60), int(ms % 1000), (long long)ms);
    const Outcome r = RunPlayer({"--info", knownpath, "--loops", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each line is looked for on its own, so the order of the lines is not checked, but the
    // padding is: the column widths are part of the expected text. Sample lines carry their names,
    // which tells sample 1 of the lead from sample 1 of the bass.
    for (const std::string &line :
         {"file:        " + knownpath + "\n", std::string("title:       known structure\n"),
          std::string("channels:    4\n"), std::string("patterns:    2\n"),
          std::string("instruments: 2\n"), std::string("samples:     3\n"),
          std::string("orders:      2 (restart at 0)\n"), std::string(length),
          std::string("frequency:   linear\n"), std::string("tempo:       6\n"),
          std::string("bpm:         125\n"), std::string("instrument   1: lead\n"),
          std::string("format:      XM 1.04\n"),
          std::string("    sample  1: lead saw               200 frames, forward loop\n"),
          std::string("instrument   2: bass\n"),
          std::string("    sample  1: bass low               300 frames, forward loop\n"),
          std::string("    sample  2: bass high              100 frames, forward loop\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;

    // Clearing the header flags takes away the linear frequency flag, and with no flag set the
    // module uses the Amiga table.
    xmw::Module amiga = KnownModule();
    amiga.flags = 0;
    const Outcome a = RunPlayer({"--info", Write("amiga.xm", xmw::write(amiga))});
    EXPECT_NE(a.out.find("frequency:   Amiga\n"), std::string::npos) << a.out;
}

// A header tempo or BPM the library plays as 1 (0) is reported as 1 by
// --info, in text and JSON, as the first row of --timeline reports it; the
// largest (stored unsigned: 65535, 0x8001) as they are.
TEST_F(PlayerTest, InfoGivesTheTempoAndBPMInUse)
{
    struct Case {
        uint16_t tempo, bpm;
        int wanttempo, wantbpm;
    };
    for (const Case &c : {Case{6, 125, 6, 125}, Case{6, 0, 6, 1}, Case{6, 65535, 6, 65535},
                          Case{0, 125, 1, 125}, Case{0x8001, 125, 0x8001, 125}}) {
        xmw::Module m = KnownModule();
        m.tempo = c.tempo;
        m.bpm = c.bpm;
        const std::string path = Write("speeds.xm", xmw::write(m));
        const std::string what = std::to_string(c.tempo) + "/" + std::to_string(c.bpm);
        const Outcome text = RunPlayer({"--info", path});
        EXPECT_NE(text.out.find("tempo:       " + std::to_string(c.wanttempo) + "\n"),
                  std::string::npos) << what << ":\n" << text.out;
        EXPECT_NE(text.out.find("bpm:         " + std::to_string(c.wantbpm) + "\n"),
                  std::string::npos) << what << ":\n" << text.out;
        const Outcome json = RunPlayer({"--info", "--json", path});
        ASSERT_EQ(json.status, 0) << what << ": " << json.err;
        const nlohmann::json j = nlohmann::json::parse(json.out);
        EXPECT_EQ(j["tempo"], c.wanttempo) << what;
        EXPECT_EQ(j["bpm"], c.wantbpm) << what;
        // The known module's first row changes neither.
        const Outcome timeline = RunPlayer({"--timeline", path});
        std::istringstream lines(timeline.out);
        std::string header, first;
        std::getline(lines, header);
        std::getline(lines, first);
        EXPECT_EQ(first, "0 0 0 " + std::to_string(c.wanttempo) + " " + std::to_string(c.wantbpm))
            << what;
    }
}

// ---------------------------------------------------------------------------
// --render
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, RendersEachFormatWithTheOfflinePathsSamples)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const std::vector<int16_t> offline = OfflineRender(known, 44100, frames);
    // Two samples per frame, left and right. The offline render has to fill all the frames asked
    // for, or the comparisons below would be made against a shorter song.
    ASSERT_EQ(offline.size(), size_t(frames) * 2);
    // Two silent renders would be equal whatever the player did, so at least one sample must
    // differ from zero.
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
            // The index stays within both vectors because a wrong frame count above is reported
            // without ending the test.
            for (size_t i = 0; i < offline.size() && i < s.pcm.size(); i++) {
                error += std::pow(double(s.pcm[i]) - offline[i], 2);
                power += std::pow(double(offline[i]), 2);
            }
            // The squared difference may reach a tenth of the song's own energy. A silent file
            // would have a difference equal to the whole energy, ten times the limit, and an
            // unrelated sound would miss it as well.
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
    // Four bytes per frame, two channels of 16 bits. The exact size also shows that no header and
    // no message got into the sample stream.
    ASSERT_EQ(r.out.size(), size_t(frames) * 4);
    EXPECT_TRUE(Pcm16(r.out) == offline);
}

TEST_F(PlayerTest, LoopsAddLapsAndSecondsCutWithAFade)
{
    int64_t twolaps = 0;
    ExpectedTimeline(44100, 2, &twolaps);
    const Outcome loops = RunPlayer({"--render", Path("loops.wav"), "--loops", "1", knownpath});
    ASSERT_EQ(loops.status, 0) << loops.err;
    const Sound l = ReadSound(Path("loops.wav"));
    EXPECT_EQ(l.frames, twolaps);
    // The reference is one continuous render of two laps, not one lap repeated: notes still
    // sounding at the end of the first lap carry over into the second.
    EXPECT_TRUE(l.pcm == OfflineRender(known, 44100, twolaps));

    // Faded over the last 0.2 s of what is rendered: 0.5 s of a longer
    // song, one lap, two laps (found by a counting pass). Frame f of the
    // window keeps (total - f) / window of the sound, truncated.
    int64_t onelap = 0;
    ExpectedTimeline(44100, 1, &onelap);
    struct FadeCase {
        std::vector<std::string> args;
        int64_t total;
    };
    // 0.5 s at 44100 Hz is 22050 frames. The other two totals come from the timeline, since
    // nothing on their command lines says how long the result is, and the fade has to end on
    // exactly that frame.
    const FadeCase fades[] = {
        {{"--seconds", "0.5"}, 22050},
        {{}, onelap},
        {{"--loops", "1"}, twolaps},
    };
    for (const FadeCase &f : fades) {
        std::vector<std::string> args = {"--render", Path("cut.wav"), "--fade", "0.2", knownpath};
        // end() - 1 is the module's path, so the case's options are inserted before it and the
        // path stays last.
        args.insert(args.end() - 1, f.args.begin(), f.args.end());
        const Outcome cut = RunPlayer(args);
        ASSERT_EQ(cut.status, 0) << cut.err;
        const Sound c = ReadSound(Path("cut.wav"));
        // 0.2 s at 44100 Hz is 8820 frames. The total is asserted before the loop and the
        // comparison so that a wrong length is reported as such and not as a faulty fade.
        const int64_t total = f.total, window = 8820;
        ASSERT_EQ(c.frames, total) << f.args.size();
        std::vector<int16_t> expected = OfflineRender(known, 44100, total);
        // The first frame of the window is multiplied by 8820 / 8820 and stays as it was; halfway,
        // a sample of -1000 becomes -500; the last frame keeps 1 / 8820, which turns a sample of
        // 5000 into 0. Multiplying before dividing matters, as the fraction alone would be 0 in
        // integers. Frames before the window must be untouched.
        for (int64_t k = total - window; k < total; k++)
            for (int side = 0; side < 2; side++)
                expected[size_t(k * 2 + side)] =
                    int16_t(int64_t(expected[size_t(k * 2 + side)]) * (total - k) / window);
        EXPECT_TRUE(c.pcm == expected) << f.args.size();
    }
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
    // The note and the two loop effects sit on different channels. The note makes the render
    // audible, so that the comparison of samples further down means something.
    p0.at(0, 0) = Note(xmw::note(4, 0), 1);
    p0.at(4, 1) = Effect(xmw::FX_EXTENDED, 0x60);
    p0.at(7, 1) = Effect(xmw::FX_EXTENDED, 0x61);
    // p0 is not used after this call, which may move the patterns it refers into. The second
    // pattern is empty: order 1 matters only for the row it starts at.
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
    // The default is listed beside the explicit "tracker" with the same expectations, so a change
    // of default fails the first case alone.
    for (const Case &c : {Case{{}, TUNORA_MODE_TRACKER, 16, "tracker"},
                          Case{{"--mode", "tracker"}, TUNORA_MODE_TRACKER, 16, "tracker"},
                          Case{{"--mode", "designed"}, TUNORA_MODE_DESIGNED, 20, "designed"}}) {
        const std::string what = c.name + (c.mode.empty() ? " (default)" : "");
        std::vector<std::string> args = c.mode;
        args.insert(args.end(), {"--info", path});
        const Outcome info = RunPlayer(args);
        ASSERT_EQ(info.status, 0) << what << ": " << info.err;
        // 16 rows of 120 ms are 1920 ms and 20 rows are 2400 ms, so the length by itself tells the
        // two modes apart.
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
        // One line per row after the header comment.
        EXPECT_EQ(std::count(timeline.out.begin(), timeline.out.end(), '\n'), c.rows + 1) << what;
        // Twelve rows come before this one, the eight of order 0 and the four that the loop
        // repeats, and 12 x 120 ms is 1440. The time is the same in both modes; only the row
        // number differs.
        EXPECT_NE(timeline.out.find(thirteenth), std::string::npos) << what << ": " << timeline.out;

        args = c.mode;
        args.insert(args.end(), {"--render", Path("modes.wav"), path});
        const Outcome render = RunPlayer(args);
        ASSERT_EQ(render.status, 0) << what << ": " << render.err;
        // 16 x 6 x 882 is 84672 frames for tracker mode and 20 x 6 x 882 is 105840 for designed.
        // The offline render has to be given the same mode, or it would follow other rows from the
        // thirteenth on.
        const int64_t frames = int64_t(c.rows) * 6 * 882;
        const Sound s = ReadSound(Path("modes.wav"));
        EXPECT_EQ(s.frames, frames) << what;
        EXPECT_TRUE(s.pcm == OfflineRender(bytes, 44100, frames, c.library)) << what;
    }
    // An unknown mode name is a usage error and does not fall back to the default.
    const Outcome bad = RunPlayer({"--mode", "exact", "--info", path});
    EXPECT_EQ(bad.status, 2);
}

// Each --interpolation renders what the library renders with it; without
// one, sinc, and in designed mode linear (the designed mixer); --dither as
// the library's triangular dither with seed 1.
TEST_F(PlayerTest, InterpolationRendersAsTheLibraryWithIt)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    struct Case {
        std::vector<std::string> args;
        int32_t mode, interpolation;
        bool dither = false;
    };
    const Case cases[] = {
        {{}, TUNORA_MODE_TRACKER, VOXLER_INTERPOLATION_SINC},
        {{"--mode", "designed"}, TUNORA_MODE_DESIGNED, VOXLER_INTERPOLATION_LINEAR},
        {{"--interpolation", "nearest"}, TUNORA_MODE_TRACKER, VOXLER_INTERPOLATION_NEAREST},
        {{"--interpolation", "linear"}, TUNORA_MODE_TRACKER, VOXLER_INTERPOLATION_LINEAR},
        {{"--interpolation", "cubic"}, TUNORA_MODE_TRACKER, VOXLER_INTERPOLATION_CUBIC},
        {{"--mode", "designed", "--interpolation", "sinc"}, TUNORA_MODE_DESIGNED,
         VOXLER_INTERPOLATION_SINC},
        {{"--dither"}, TUNORA_MODE_TRACKER, VOXLER_INTERPOLATION_SINC, true},
    };
    std::vector<std::vector<int16_t>> heard;
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--render", Path("interpolation.wav"), knownpath});
        const Outcome r = RunPlayer(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Listen l;
        l.mode = c.mode;
        l.interpolation = c.interpolation;
        l.dither = c.dither;
        const Sound s = ReadSound(Path("interpolation.wav"));
        EXPECT_TRUE(s.pcm == OfflineRenderWith<int16_t>(known, 44100, frames, l))
            << "interpolation " << c.interpolation << " in mode " << c.mode;
        heard.push_back(s.pcm);
    }
    // The settings are heard: nearest, linear, cubic and sinc all differ.
    EXPECT_NE(heard[0], heard[3]);
    EXPECT_NE(heard[2], heard[3]);
    EXPECT_NE(heard[4], heard[3]);
    EXPECT_NE(heard[4], heard[0]);
    EXPECT_NE(heard[6], heard[0]);
}

// ---------------------------------------------------------------------------
// Bad input and output
// ---------------------------------------------------------------------------

struct BadCase {
    // One run and what it must give. The end of message chooses the comparison: with a closing
    // newline it must be the whole first line of standard error, without one it need only occur in
    // that line.
    const char *what;
    std::vector<std::string> args;  // "@" stands for the temporary directory
    int status;
    std::string message;            // expected on standard error, "@" likewise
    // Where the child's standard output goes when a case needs a special target; the /dev/full
    // cases use it to make writes to standard output fail.
    std::string stdoutpath = "";
};

// Replaces each '@' with the directory, so "@/o.wav" in /tmp/t becomes "/tmp/t/o.wav". The tables
// can then be written before the directory's name is known. Inserted text is not scanned again, so
// an '@' in the directory's own name does no harm.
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
    malformed.channels_override = 0;  // no channels
    Write("malformed.xm", xmw::write(malformed));
    fs::create_directory(dir / "sub.xm");
    std::vector<uint8_t> mod(1084 + 200, 0);
    std::memcpy(mod.data() + 1080, "M.K.", 4);
    Write("song.mod.xm", mod);
    const bool full = fs::exists("/dev/full");
    if (full) fs::create_symlink("/dev/full", dir / "full.wav");

    std::vector<BadCase> cases = {
        {"missing", {"--info", "@/none.xm"}, 3, "mirelo: @/none.xm: cannot open: No such file or directory\n"},
        {"directory", {"--info", "@/sub.xm"}, 3, "mirelo: @/sub.xm: cannot open: is a directory\n"},
        {"not xm", {"--render", "@/o.wav", "@/text.xm"}, 3, "mirelo: @/text.xm: not an XM module"},
        // Another format is named by the library from the first bytes alone.
        {"mod", {"--info", "@/song.mod.xm"}, 3, "MOD"},
        {"empty", {"--timeline", "@/empty.xm"}, 3, "mirelo: @/empty.xm: not an XM module (empty file)\n"},
        // A module the library loads with repairs plays, the repair named.
        {"truncated", {"--info", "@/cut.xm"}, 0, "mirelo: @/cut.xm: loaded with repairs: ends inside the sample data"},
        {"malformed", {"--render", "@/o.wav", "@/malformed.xm"}, 3,
         "mirelo: @/malformed.xm: the song header gives 0 channels"},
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
        {"no value", {"@/known.xm", "--rate"}, 2, "mirelo: --rate needs a value\n"},
        {"twice", {"--rate", "44100", "--rate", "48000", "@/known.xm"}, 2,
         "mirelo: --rate is given more than once\n"},
        {"fade without render", {"--fade", "1", "@/known.xm"}, 2, "mirelo: --fade goes with --render\n"},
        {"format without render", {"--format", "s16", "@/known.xm"}, 2,
         "mirelo: --format goes with --render\n"},
        {"format for ogg", {"--render", "@/o.ogg", "--format", "s24", "@/known.xm"}, 2,
         "mirelo: --format s24: Ogg Vorbis is encoded from the float mix at its own precision; "
         "use a .wav or .flac name\n"},
        {"negative loops", {"--loops", "-1", "@/known.xm"}, 2,
         "mirelo: --loops -1: out of range; use 0 to 1000 laps\n"},
        {"short latency", {"--latency", "14", "@/known.xm"}, 2,
         "mirelo: --latency 14: out of range; use 15 to 2000 ms\n"},
        {"unknown interpolation", {"--interpolation", "spline", "@/known.xm"}, 2,
         "mirelo: --interpolation spline: use nearest, linear, cubic or sinc\n"},
        {"latency with render", {"--latency", "100", "--render", "@/o.wav", "@/known.xm"}, 2,
         "mirelo: --latency goes with playing\n"},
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
    // The file in the middle is missing. It must cost an error line and the exit status but leave
    // no gap in the output.
    const Outcome r = RunPlayer({"--render", Path("two.wav"), knownpath, Path("none.xm"), knownpath});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "mirelo: " + Path("none.xm") + ": cannot open: No such file or directory\n");
    const Sound s = ReadSound(Path("two.wav"));
    // Asserted, since the second comparison below starts one whole render into s.pcm and would
    // read past its end if the file were shorter.
    ASSERT_EQ(s.frames, 2 * frames);
    const std::vector<int16_t> one = OfflineRender(known, 44100, frames);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), s.pcm.begin()));
    // The second module must come out like the first, sample for sample: nothing of the first
    // one's playing state may carry over into it.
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
    // rfind with position 0 matches at the start of the string and nowhere else, so this asks for
    // a message that begins this way. The same form is used throughout the file.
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
        {"seek", {knownpath}, "\x1b[C\x1b[Dq", 0, {"seek to order 1", "seek to order 0"}, {}},
        // Esc quits like q, alone or before another key; the arrows' own
        // sequences (CSI and SS3) start with it and do not.
        {"Esc", {knownpath, knownpath}, "\x1b", 0, {"Playing 1/2"}, {"Playing 2/2"}},
        {"Esc, then n", {knownpath, knownpath}, "\x1bn", 0, {"Playing 1/2"}, {"Playing 2/2"}},
        {"arrows", {knownpath, knownpath}, "\x1b[A\x1b[B\x1bOC\x1b[1;2Hq", 0, {"seek to order 1"},
         {"Playing 2/2"}},
        {"previous", {knownpath, knownpath}, "npq", 0, {"Playing 1/2", "Playing 2/2", "Playing 1/2"}, {}},
        // 10 s on from a song of 0.9 s: it ends as if played there, the next plays.
        {"seek past the end", {knownpath, knownpath}, "l", 0,
         {"Playing 1/2", "seek to 0:10.", "ended", "Playing 2/2", "ended"}, {}},
        {"to the end", {"--seconds", "0.2", knownpath}, "", 0, {"Playing 1/1", "ended"}, {}},
        {"bad file", {none, "--seconds", "0.2", knownpath}, "", 3, {"Playing 2/2", "ended"}, {}},
        {"start past the end", {"--start", "100", knownpath, "--seconds", "0.2", knownpath}, "", 3,
         {}, {"Playing 1/2"}},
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
    // What is shown after a seek is where it went, not the row heard before
    // it: the arrow comes 400 ms in, when order 0 is at row 3. Order 1 is
    // first heard at row 1 (order 0 breaks to it), at speed 3 and BPM 140.
    RunRequest seek;
    seek.args = {"--seconds", "3", knownpath};
    seek.input = "\x1b[C";
    seek.inputms = 400;
    const Outcome s = RunPlayer(seek);
    if (s.status != 5) {
        EXPECT_NE(s.out.find("seek to order 1\norder 1/2  row 1  speed 3  bpm 140  at 0:00.5"),
                  std::string::npos)
            << s.out;
    }
    const Outcome bad = RunPlayer({none, "--seconds", "0.2", knownpath});
    EXPECT_EQ(bad.err, "mirelo: " + none + ": cannot open: No such file or directory\n");
}

// The row of a --timeline text that is heard ms into the song.
TimelineLine RowAt(const std::string &timeline, int64_t ms)
{
    // Reads the whole text and keeps the latest row that starts at or before ms. With rows at 0,
    // 120 and 240, asking for 200 gives the row at 120. The header does not scan as five numbers
    // and is skipped. If no row qualifies, the result has ms of -1, which no real row has.
    std::istringstream rows(timeline);
    std::string text;
    TimelineLine last{-1, 0, 0, 0, 0};
    while (std::getline(rows, text)) {
        TimelineLine l{};
        if (std::sscanf(text.c_str(), "%lld %d %d %d %d", reinterpret_cast<long long *>(&l.ms),
                        &l.order, &l.row, &l.tempo, &l.bpm) == 5 && l.ms <= ms)
            last = l;
    }
    return last;
}

// A seek by seconds lands where the timeline says that time is: order, row,
// speed and BPM of the row heard there (in a later lap here), and says where
// it went. The key comes 400 ms in; each song plays for seconds after it, so
// that a slow start (a sanitizer build on a busy machine) still takes the key
// long before the end. One test a key: they play in real time, and ctest
// runs them side by side.
struct SeekCase {
    const char *name;
    const char *key;
    int seconds;  // the key's step
    int loops;    // laps after the first: about 0.9 s each
    int cut;      // --seconds
};

void PrintTo(const SeekCase &c, std::ostream *os) { *os << c.name; }

class PlayerSeekTest : public PlayerFiles, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(PlayerSeekTest, SeeksBySecondsLandWhereTheTimelineSays)
{
    const SeekCase &c = GetParam();
    // From anywhere between the start and the cut, with the start clamped.
    const int64_t least = std::max(0, c.seconds) * 1000;
    const int64_t most = std::max(0, c.cut + c.seconds) * 1000;
    RunRequest ahead;
    ahead.args = {"--loops", std::to_string(c.loops), "--seconds", std::to_string(c.cut), knownpath};
    ahead.input = c.key;
    ahead.inputms = 400;
    const Outcome a = RunPlayer(ahead);
    if (a.status == 5) GTEST_SKIP() << "no audio device even with the dummy driver: " << a.err;
    EXPECT_EQ(a.status, 0) << c.key << ": " << a.err;
    const size_t at = a.out.find("seek to ");
    ASSERT_NE(at, std::string::npos) << c.key << ": " << a.out;
    // Where it went, exactly; the status line after it is the row heard
    // a moment later.
    unsigned tm = 0, ts = 0, tms = 0;
    ASSERT_EQ(std::sscanf(a.out.c_str() + at, "seek to %u:%u.%u", &tm, &ts, &tms), 3) << a.out;
    const int64_t target = (tm * 60 + ts) * 1000 + tms;
    EXPECT_GE(target, least) << c.key << ": " << a.out;
    EXPECT_LE(target, most) << c.key << ": " << a.out;
    const size_t line = a.out.find('\n', at) + 1;
    int order = -1, row = -1, speed = -1, bpm = -1;
    unsigned minutes = 0, seconds = 0, ms = 0;
    ASSERT_EQ(std::sscanf(a.out.c_str() + line, "order %d/2  row %d  speed %d  bpm %d  at %u:%u.%u",
                          &order, &row, &speed, &bpm, &minutes, &seconds, &ms),
              7)
        << c.key << ": " << a.out;
    const int64_t heard = (minutes * 60 + seconds) * 1000 + ms;
    EXPECT_GE(heard, target) << c.key << ": " << a.out;
    const TimelineLine last =
        RowAt(RunPlayer({"--timeline", "--loops", std::to_string(c.loops), knownpath}).out, heard);
    EXPECT_EQ(order, last.order) << c.key << ": " << a.out;
    EXPECT_EQ(row, last.row) << c.key << ": " << a.out;
    EXPECT_EQ(speed, last.tempo) << c.key << ": " << a.out;
    EXPECT_EQ(bpm, last.bpm) << c.key << ": " << a.out;
}

INSTANTIATE_TEST_SUITE_P(Keys, PlayerSeekTest,
                         ::testing::Values(SeekCase{"OneSecondOn", "k", 1, 5, 6},
                                           SeekCase{"TenSecondsOn", "l", 10, 20, 14},
                                           // from at most 5 s in: the start
                                           SeekCase{"TenSecondsBack", "h", -10, 5, 5}),
                         [](const ::testing::TestParamInfo<SeekCase> &info) { return info.param.name; });

}  // namespace

// ---------------------------------------------------------------------------
// Files, streams, signals and pipes
// ---------------------------------------------------------------------------

namespace {

// A FIFO made at path and a thread that writes size bytes into it once a
// reader opens it (all of them, unless the reader goes away).
std::thread WriteThroughFifo(const std::string &path, const void *data, size_t size)
{
    fs::remove(path);
    if (mkfifo(path.c_str(), 0600) != 0) return std::thread();
    return std::thread([path, data, size] {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd, static_cast<const char *>(data) + done, size - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(fd);
    });
}

// A song whose lap lasts about 20 minutes (speed 31, BPM 32): its length
// scan and its render both take long enough to be interrupted.
std::vector<uint8_t> SlowModule()
{
    xmw::Module m = KnownModule();
    // A tick lasts 2.5 / BPM seconds, so at BPM 32 it is about 78 ms and a row of 31 ticks about
    // 2.4 s.
    m.tempo = 31;
    m.bpm = 32;
    m.orders = {0, 0, 0, 0, 0, 0, 0, 0};
    xmw::Pattern &p = m.patterns[0];
    // The known pattern's effects change the speed and leave the pattern early, and either would
    // undo the length set above. Effect and parameter are both cleared; the notes stay, so there
    // is still sound to mix.
    for (int row = 0; row < p.rows; row++)
        for (int ch = 0; ch < m.channels; ch++) p.at(row, ch).effect = 0, p.at(row, ch).param = 0;
    return xmw::write(m);
}

// 256 orders of a 256-row pattern at speed 31, BPM 255: more than four
// hours before any row comes back, so a scan runs to its four-hour limit.
std::vector<uint8_t> LongLapModule()
{
    xmw::Module m = KnownModule();
    m.tempo = 31;
    m.bpm = 255;
    // A row takes 31 x 2.5 / 255 s, about 0.304 s, and 256 x 256 rows come to some 19900 s, about
    // five and a half hours. The orders all name pattern 0, so the old patterns are cleared before
    // the new one is added and it gets that number.
    m.orders.assign(256, 0);
    m.patterns.clear();
    m.add_pattern(256).at(0, 0) = Note(xmw::note(4, 0), 1);
    return xmw::write(m);
}

// Names of the half-written outputs in this directory, subdirectories not searched. An empty
// result after a failed or interrupted render means that its temporary file was removed.
std::vector<std::string> Partials(const fs::path &dir)
{
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".partial-") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

// A file that is missing or cannot be opened gives an empty string, so comparing the result with
// known content also proves that the file is there.
std::string FileText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST_F(PlayerTest, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten)
{
    // The module under a name the render accepts as an output.
    const std::string in = Write("song.wav", known);
    // A hard link is a second name for the same file. Comparing paths, even resolved ones, would
    // not show that the two are one.
    fs::create_hard_link(in, dir / "link.wav");
    struct Case {
        const char *what;
        std::string out;
        std::vector<std::string> inputs;
    };
    // Each case reaches the input by another route. In the last, %n stands for the input's name
    // without its extension, so song.wav would be written over song.wav. In the fourth the clash
    // is with the second input, so checking the first alone is not enough.
    const std::vector<Case> cases = {
        {"same name", in, {in}},
        {"through ./", "./song.wav", {in}},
        {"hard link", Path("link.wav"), {in}},
        {"second input", in, {knownpath, "./song.wav"}},
        {"batch output", Path("%n.wav"), {in}},
    };
    // "./song.wav" needs the temporary directory as working directory. That setting belongs to the
    // whole test process, so it is put back after the loop, and the loop uses EXPECT and not
    // ASSERT, which would return before that.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--render", c.out};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const Outcome r = RunPlayer(args);
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("refusing to overwrite it"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(FileText(in) == std::string(known.begin(), known.end())) << c.what;
        EXPECT_TRUE(Partials(dir).empty()) << c.what;
    }
    fs::current_path(cwd);
}

TEST_F(PlayerTest, StreamsAreReadOnceAndPlayLikeTheFile)
{
    const Outcome file = RunPlayer({"--render", "-", knownpath});
    ASSERT_EQ(file.status, 0) << file.err;
    ASSERT_FALSE(file.out.empty());

    const Outcome stdin_ = RunPlayer({"--render", "-", "-"}, std::string(known.begin(), known.end()));
    EXPECT_EQ(stdin_.status, 0) << stdin_.err;
    EXPECT_TRUE(stdin_.out == file.out) << "standard input";

    // A FIFO is opened once and read to its end; the writer sees it read.
    const std::string fifo = Path("song.xm");
    std::thread writer = WriteThroughFifo(fifo, known.data(), known.size());
    ASSERT_TRUE(writer.joinable());
    const Outcome f = RunPlayer({"--render", "-", fifo});
    writer.join();
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(f.out == file.out) << "FIFO";
}

TEST_F(PlayerTest, StreamsAreCappedAndFilesJudgedByTheirModule)
{
    const Outcome zero = RunPlayer({"--info", "/dev/zero"});
    EXPECT_EQ(zero.status, 3);
    EXPECT_EQ(zero.err.rfind("mirelo: /dev/zero: not an XM module", 0), 0u) << zero.err;
    EXPECT_EQ(std::count(zero.err.begin(), zero.err.end(), '\n'), 1) << zero.err;
    EXPECT_LT(zero.seconds, 2.0) << "the signature comes first";

    // A stream that starts like a module and goes on past 256 MB.
    std::string endless(std::string(known.begin(), known.begin() + 60));
    endless.resize((size_t(256) << 20) + 4096, '\0');
    const Outcome big = RunPlayer({"--info", "-"}, endless);
    EXPECT_EQ(big.status, 3);
    EXPECT_EQ(big.err, "mirelo: -: not read: larger than 256 MB, more than any XM module needs\n");
    // The same from a FIFO, which the library reads in the parts it asks
    // for: the stream is still read on past them, and refused past the cap.
    const std::string fifo = Path("endless.xm");
    std::thread writer = WriteThroughFifo(fifo, endless.data(), endless.size());
    ASSERT_TRUE(writer.joinable());
    const Outcome viafifo = RunPlayer({"--info", fifo});
    writer.join();
    EXPECT_EQ(viafifo.status, 3);
    EXPECT_EQ(viafifo.err, "mirelo: " + fifo +
                               ": not read: larger than 256 MB, more than any XM module needs\n");

    // A regular file past the cap (sparse: nothing is written) is judged by
    // its module, not its size: a module followed by junk plays as the
    // module alone does (the junk is never read), a header with no
    // channels is refused on its header, and a file of another format is
    // named, each at once.
    struct Large {
        std::string start, says;
    };
    for (const Large &c : {Large{std::string(known.begin(), known.end()), ""},
                           Large{std::string(known.begin(), known.begin() + 60),
                                 "the song header gives 0 channels"},
                           Large{"PK\x03\x04", "a zip archive, not XM"}}) {
        const std::string path = Path("large.bin");
        Write("large.bin", std::vector<uint8_t>(c.start.begin(), c.start.end()));
        fs::resize_file(path, (uintmax_t(1) << 30) + 4096);
        const Outcome r = c.says.empty() ? RunPlayer({"--render", "-", path})
                                         : RunPlayer({"--info", path});
        EXPECT_LT(r.seconds, 2.0) << c.says;
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            const Outcome alone = RunPlayer({"--render", "-", knownpath});
            EXPECT_TRUE(r.out == alone.out) << "the module followed by 1 GB of zeros";
            continue;
        }
        EXPECT_EQ(r.status, 3) << c.says;
        EXPECT_EQ(r.err, "mirelo: " + path + ": " + c.says + "\n");
    }
}

TEST_F(PlayerTest, AnInterruptEndsPromptlyAndKeepsTheOldOutput)
{
    const std::string slow = Write("slow.xm", SlowModule());
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        int signals;
    };
    // --fade makes the render find the song's length first: the signal
    // lands in that scan; without it, in the render itself. A second signal
    // (Ctrl-C pressed twice; timeout(1) signals the process and then its
    // group) ends it at once, and without the partial file either.
    const std::vector<Case> cases = {
        {"length scan", {"--fade", "1", "--loops", "1000"}, 1},
        {"render", {"--loops", "1000"}, 1},
        {"length scan, twice", {"--fade", "1", "--loops", "1000"}, 2},
        {"render, twice", {"--loops", "1000"}, 2},
    };
    for (const Case &c : cases) {
        for (const char *name : {"old.wav", "old.ogg"}) {
            const std::string out = Path(name);
            Write(name, {'o', 'l', 'd'});
            RunRequest run;
            run.args = {"--render", out, slow};
            run.args.insert(run.args.end(), c.extra.begin(), c.extra.end());
            run.signal = SIGINT;
            run.signalms = 300;
            run.signals = c.signals;
            const Outcome r = RunPlayer(run);
            EXPECT_EQ(r.status, 128 + SIGINT) << c.what << " " << name << ": " << r.err;
            EXPECT_LT(r.seconds, 1.5) << c.what << " " << name;
            EXPECT_EQ(FileText(out), "old") << c.what << " " << name;
            EXPECT_TRUE(Partials(dir).empty()) << c.what << " " << name;
        }
    }
    // Info and timeline end as promptly in their scans, on a lap that runs
    // to the four hours a scan looks for its end (the ticks alone: a few tens
    // of milliseconds each, so enough of them to be still scanning).
    const std::string longlap = Write("longlap.xm", LongLapModule());
    for (const char *mode : {"--info", "--timeline"}) {
        RunRequest run;
        run.args = {mode};
        run.args.insert(run.args.end(), 64, longlap);
        run.signal = SIGTERM;
        run.signalms = 300;
        const Outcome r = RunPlayer(run);
        EXPECT_EQ(r.status, 128 + SIGTERM) << mode;
        EXPECT_LT(r.seconds, 1.5) << mode;
    }
}

// A render killed outright leaves its partial output, named with its
// process id; the next render into that directory removes it once the
// process is gone and the file has not been written to for a minute, and
// says so. Partial files of a process that runs, written to lately, or
// named otherwise (no id, no leading dot) stay.
TEST_F(PlayerTest, AKilledRendersPartialOutputGoesWithTheNextRenderThere)
{
    const std::string slow = Write("slow.xm", SlowModule());
    RunRequest run;
    run.args = {"--render", Path("killed.wav"), "--loops", "1000", slow};
    run.signal = SIGKILL;
    run.signalms = 300;
    EXPECT_EQ(RunPlayer(run).status, 128 + SIGKILL);
    const std::vector<std::string> left = Partials(dir);
    ASSERT_EQ(left.size(), 1u);
    const std::string prefix = ".killed.wav.partial-";
    ASSERT_EQ(left[0].rfind(prefix, 0), 0u) << left[0];
    const long pid = std::atol(left[0].c_str() + prefix.size());
    ASSERT_GT(pid, 0) << left[0];
    EXPECT_NE(kill(pid_t(pid), 0), 0) << "the killed render is gone";
    // Written to lately: kept, even though its process is gone.
    const Outcome fresh = RunPlayer({"--render", Path("a.wav"), knownpath});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(Partials(dir), left);
    const std::string alive = "." + std::string("b.wav.partial-") + std::to_string(getpid()) +
                              "-abc123";
    for (const std::string &name : {alive, std::string(".b.wav.partial-abc123"),
                                    "b.wav.partial-" + std::to_string(pid) + "-abc123"})
        Write(name, {'x'});
    const auto minutesago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".partial-") != std::string::npos)
            fs::last_write_time(e.path(), minutesago);
    const Outcome next = RunPlayer({"--render", Path("a.wav"), knownpath});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "mirelo: removed " + Path(left[0]) + ", left by a render that was killed\n");
    std::vector<std::string> kept = Partials(dir);
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> want = {alive, ".b.wav.partial-abc123",
                                     "b.wav.partial-" + std::to_string(pid) + "-abc123"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
    EXPECT_TRUE(fs::exists(Path("a.wav")));
}

TEST_F(PlayerTest, SecondsAndFadeTakeOneFrameToADay)
{
    struct Case {
        const char *option, *value;
        bool accepted;
    };
    // At 44100 Hz a frame lasts about 0.0000227 s: that value times the rate is just over 1 and is
    // taken, while 0.00001 gives 0.44 of a frame and is refused. 86400 s is one day, accepted
    // itself but not exceeded. The accepted maximum does not make the render long, as the song
    // ends first.
    const std::vector<Case> cases = {
        {"--seconds", "0", false},       {"--seconds", "0.00001", false},
        {"--seconds", "1e-9", false},    {"--seconds", "nan", false},
        {"--seconds", "inf", false},     {"--seconds", "1e300", false},
        {"--seconds", "-1", false},      {"--seconds", "86400.5", false},
        {"--seconds", "2s", false},      {"--fade", "1e300", false},
        {"--fade", "nan", false},        {"--fade", "0", false},
        {"--seconds", "0.0000227", true}, {"--seconds", "86400", true},
        {"--fade", "0.0000227", true},   {"--fade", "86400", true},
    };
    for (const Case &c : cases) {
        const Outcome r = RunPlayer({"--render", "-", c.option, c.value, knownpath});
        if (!c.accepted) {
            EXPECT_EQ(r.status, 2) << c.option << " " << c.value;
            // The message must open with the option and the value as they were typed, so that
            // "1e300" is not shown back as some other number.
            EXPECT_EQ(r.err.rfind(std::string("mirelo: ") + c.option + " " + c.value + ": ", 0), 0u)
                << r.err;
            EXPECT_TRUE(r.out.empty());
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.option << " " << c.value << ": " << r.err;
    }
    // One frame is one frame.
    const Outcome one = RunPlayer({"--render", "-", "--seconds", "0.0000227", knownpath});
    // One frame of two 16-bit samples. An output of 0 bytes would mean that the length was rounded
    // down to nothing.
    EXPECT_EQ(one.out.size(), 4u);
}

TEST_F(PlayerTest, AClosedPipeEndsEveryModeQuietly)
{
    // Together these write far more and far less than a pipe holds: a short --info has to notice
    // the closed pipe just as a long render does.
    const std::vector<std::vector<std::string>> modes = {
        {"--render", "-", "--loops", "50", knownpath},
        {"--timeline", "--loops", "1000", knownpath},
        {"--info", knownpath, knownpath},
        {"--info", "--json", knownpath},
        {"--loops", "1000", knownpath},  // playing: the status lines go to the pipe
    };
    for (const std::vector<std::string> &args : modes) {
        RunRequest run;
        run.args = args;
        run.closedstdout = true;
        run.env = {"SDL_AUDIODRIVER=dummy"};
        const Outcome r = RunPlayer(run);
        // Each mode is a case of its own, so a missing device passes over that one instead of
        // ending the test as a skip would.
        if (r.status == 5) continue;  // no dummy driver for the playing case
        // 128 + 13, as when the signal itself ends a program in a pipeline. Nothing may be said on
        // standard error, since a reader that stops early, as head does, is not a fault.
        EXPECT_EQ(r.status, 128 + SIGPIPE) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST_F(PlayerTest, FileNamesAreShownWithTheirControlCharactersEscaped)
{
    // No such file is made: the name is shown through the error for the missing file. It holds an
    // escape sequence that would turn a terminal red, a newline that would split the message, DEL,
    // and a byte that is not valid UTF-8.
    const std::string name = Path("a\x1b[31m\nb\x7f\xff.xm");
    const Outcome r = RunPlayer({"--info", name});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "mirelo: " + Path("a\\x1B[31m\\nb\\x7F\\xFF.xm") +
                         ": cannot open: No such file or directory\n");
}

TEST_F(PlayerTest, AFullDiskFailsEveryFormatWithoutWritingToStandardOutput)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // libvorbis keeps its encoder's memory when a write fails and the file
    // is closed (Debian 12's libsndfile 1.2.0): not the player's to free.
    const std::string vorbis = "leak:libvorbis.so\nleak:libvorbisenc.so\nleak:libogg.so\n";
    Write("lsan.supp", std::vector<uint8_t>(vorbis.begin(), vorbis.end()));
    for (const char *name : {"full.wav", "full.flac", "full.ogg"}) {
        fs::create_symlink("/dev/full", dir / name);
        RunRequest run;
        run.args = {"--render", Path(name), knownpath};
        run.env = {"LSAN_OPTIONS=suppressions=" + Path("lsan.supp") + ":print_suppressions=0"};
        const Outcome r = RunPlayer(run);
        EXPECT_EQ(r.status, 4) << name;
        EXPECT_EQ(r.out, "") << name;
        // The WAV case has a wording of its own for the failure; the other two share one. The
        // reason after it is the same for all three.
        EXPECT_EQ(r.err, "mirelo: " + Path(name) + ": " +
                             (std::string(name) == "full.wav" ? "cannot write" : "write failed") +
                             ": No space left on device\n")
            << name;
    }
}

// ---------------------------------------------------------------------------
// One output per module, several at once
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, BatchRendersOneFilePerModuleOnSeveralProcesses)
{
    // Three different modules: tempo and BPM changed, so each render differs.
    std::vector<std::string> inputs;
    // The bytes are kept as well as the paths, because the two modules of one name further down
    // need the content of song1 under the name song0.
    std::vector<std::vector<uint8_t>> modules;
    for (int i = 0; i < 3; i++) {
        xmw::Module m = KnownModule();
        m.tempo = uint16_t(4 + i);
        m.bpm = uint16_t(110 + 10 * i);
        modules.push_back(xmw::write(m));
        inputs.push_back(Write("song" + std::to_string(i) + ".xm", modules.back()));
    }
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string pattern;  // output of song N: # replaced by N
    };
    fs::create_directory(dir / "out");
    // The path's closing slash asks for one file per module in that directory, named after the
    // module with .wav; a %n pattern sets the rest of the name and, by its extension, the format.
    const std::vector<Case> cases = {
        {"directory", {"--render", Path("out/")}, Path("out/song#.wav")},
        {"directory, -j 3", {"--render", Path("out") + "/", "-j", "3"}, Path("out/song#.wav")},
        {"pattern, -j 2", {"--render", Path("out/%n-x.flac"), "--jobs", "2"}, Path("out/song#-x.flac")},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Outcome r = RunPlayer(args);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        for (int i = 0; i < 3; i++) {
            std::string path = c.pattern;
            path.replace(path.find('#'), 1, std::to_string(i));
            // The reference is a run for this module alone. The batch must give the same samples
            // whatever the number of jobs and whichever one finishes first.
            const Outcome one = RunPlayer({"--render", "-", inputs[size_t(i)]});
            const Sound s = ReadSound(path);
            // pcm holds 16-bit samples and out holds bytes, hence the factor 2. This is asserted
            // because memcmp below reads out.size() bytes from both.
            ASSERT_EQ(s.pcm.size() * 2, one.out.size()) << c.what << " " << path << ": " << r.err << one.err;
            EXPECT_EQ(std::memcmp(s.pcm.data(), one.out.data(), one.out.size()), 0) << c.what << " " << path;
            // Not on a terminal: one summary line per module.
            EXPECT_NE(r.err.find(inputs[size_t(i)] + ": "), std::string::npos) << c.what << ": " << r.err;
            // The first two cases write the same names, so files left by the first would let the
            // second pass without having written anything.
            fs::remove(path);
        }
    }
    // A bad module among them fails alone; the others are written.
    const Outcome bad = RunPlayer({"--render", Path("out/"), "-j", "2", inputs[0], Path("none.xm")});
    EXPECT_EQ(bad.status, 3) << bad.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "song0.wav"));
    EXPECT_FALSE(fs::exists(dir / "out" / "none.wav"));
    // Two modules of one name would write one file twice.
    fs::create_directory(dir / "b");
    const std::string twin = (dir / "b" / "song0.xm").string();
    // The content differs from song0's, so the refusal has to come from the output name the two
    // share and not from their being the same module.
    Write("b/song0.xm", modules[1]);
    const Outcome same = RunPlayer({"--render", Path("out/"), inputs[0], twin});
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("would be written for both"), std::string::npos) << same.err;
    // A fixed output name takes all inputs into one file, which leaves nothing to divide among
    // several jobs.
    const Outcome jobs = RunPlayer({"--render", Path("one.wav"), "-j", "2", inputs[0]});
    EXPECT_EQ(jobs.status, 2);
    EXPECT_NE(jobs.err.find("--jobs renders one file per module"), std::string::npos) << jobs.err;
}

// ---------------------------------------------------------------------------
// --info --json and --help
// ---------------------------------------------------------------------------

TEST_F(PlayerTest, InfoAsJsonParsesBackToTheModule)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const Outcome r = RunPlayer({"--info", "--json", knownpath, Path("none.xm"), knownpath});
    EXPECT_EQ(r.status, 3);
    std::istringstream lines(r.out);
    std::string line;
    int objects = 0;
    while (std::getline(lines, line)) {
        // The output is one object per line and not an array. A line that does not parse throws,
        // and the test fails there.
        const nlohmann::json j = nlohmann::json::parse(line);
        objects++;
        EXPECT_EQ(j["file"], knownpath);
        EXPECT_EQ(j["title"], "known structure");
        EXPECT_EQ(j["version"], "1.04");
        EXPECT_EQ(j["channels"], 4);
        EXPECT_EQ(j["patterns"], 2);
        EXPECT_EQ(j["orders"], 2);
        EXPECT_EQ(j["tempo"], 6);
        EXPECT_EQ(j["bpm"], 125);
        EXPECT_EQ(j["frequency"], "linear");
        EXPECT_EQ(j["mode"], "tracker");
        EXPECT_EQ(j["length_frames"], frames);
        EXPECT_EQ(j["length_ms"], frames * 1000 / 44100);
        // Asserted before indexing: reading an element past the end of a constant json array is
        // undefined behaviour, not an error that could be reported.
        ASSERT_EQ(j["instruments"].size(), 2u);
        EXPECT_EQ(j["instruments"][1]["name"], "bass");
        ASSERT_EQ(j["instruments"][1]["samples"].size(), 2u);
        EXPECT_EQ(j["instruments"][1]["samples"][0]["name"], "bass low");
        EXPECT_EQ(j["instruments"][1]["samples"][1]["frames"], 100);
        EXPECT_TRUE(j["warnings"].is_array());
    }
    // The missing file adds to the exit status and to standard error, but puts no object in the
    // output, not even an empty one.
    EXPECT_EQ(objects, 2);
    const Outcome alone = RunPlayer({"--json", knownpath});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err.rfind("mirelo: --json goes with --info\n", 0), 0u) << alone.err;
}

TEST_F(PlayerTest, HelpFitsEightyColumnsInGroups)
{
    const Outcome r = RunPlayer({"--help"});
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
    size_t at = 0;
    for (const char *group : {"Usage: mirelo", "Playing and rendering:", "Rendering:", "Information:",
                              "Keys while playing:", "Exit status:"}) {
        // Each group is searched from where the last was found, which checks their order. The
        // search minds capitals, so "Rendering:" is not found inside "Playing and rendering:".
        const size_t found = r.out.find(group, at);
        EXPECT_NE(found, std::string::npos) << group;
        if (found != std::string::npos) at = found;
    }
    // The man page names every option and key the help names.
    std::ifstream page(MIRELO_MAN_PAGE);
    const std::string man(std::istreambuf_iterator<char>(page), {});
    std::istringstream words(r.out);
    std::string word;
    while (words >> word) {
        // Takes the words that start with two dashes and have something after them. Punctuation
        // that the help puts behind an option is cut off below, so "--rate," is looked up as
        // "--rate".
        if (word.rfind("--", 0) != 0 || word.size() < 3) continue;
        const std::string option = word.substr(0, word.find_first_of(",:;)"));
        std::string escaped;
        // Man pages write a literal dash as "\-", so "--rate" is searched for as "\-\-rate"; the
        // plain form would not be found.
        for (char ch : option) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(man.find(escaped), std::string::npos) << option << " is not in mirelo.1";
    }
    for (const char *key : {".B space", ".BR n \" / \" p", ".B v", ".B ?", ".B i", ".B q"})
        EXPECT_NE(man.find(key), std::string::npos) << key;
    // An unknown option is named, not taken for a missing file.
    const Outcome bogus = RunPlayer({"--bogus"});
    EXPECT_EQ(bogus.status, 2);
    EXPECT_NE(bogus.err.find("--bogus"), std::string::npos) << bogus.err;
}

// ---------------------------------------------------------------------------
// WAV past 4 GiB
// ---------------------------------------------------------------------------

// A WAV stays RIFF while it fits; past 4 GiB it becomes RF64 with the true
// size. The long render (93 minutes at 192 kHz, 4.3 GB on disk) runs in the
// soak (MIRELO_SOAK=1); the short one always.
TEST_F(PlayerTest, WavSwitchesToRf64OnlyPastFourGiB)
{
    const char *soak = std::getenv("MIRELO_SOAK");
    // The long case is off when the variable is unset, empty or "0"; any other value turns it on.
    const bool longrun = soak && *soak && std::string(soak) != "0";
    struct Case {
        const char *seconds;
        const char *container;
        bool run;
    };
    // A frame takes 4 bytes, so 5600 s x 192000 x 4 is 4,300,800,000 bytes, just above the
    // 4,294,967,296 that a 32-bit size can count to. One second stays far below it.
    for (const Case &c : {Case{"1", "RIFF", true}, Case{"5600", "RF64", longrun}}) {
        if (!c.run) continue;
        const std::string out = Path("long.wav");
        const std::string slow = Write("slow.xm", SlowModule());
        const Outcome r = RunPlayer({"--render", out, "--rate", "192000", "--loops", "1000",
                                     "--seconds", c.seconds, slow});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream f(out, std::ios::binary);
        // Bytes 0 to 3 name the container, 4 to 7 are its size field and 8 to 11 say "WAVE".
        // Reading them directly matters, as the library that opens the file next accepts both
        // containers.
        char head[12] = {};
        f.read(head, sizeof head);
        EXPECT_EQ(std::string(head, 4), c.container) << c.seconds;
        EXPECT_EQ(std::string(head + 8, 4), "WAVE") << c.seconds;
        SF_INFO info{};
        SNDFILE *s = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
        // Checks the length that the header declares. Had the size wrapped at 32 bits, the long
        // file would open with far fewer frames than were rendered.
        EXPECT_EQ(info.frames, int64_t(std::atoi(c.seconds)) * 192000) << c.seconds;
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        sf_close(s);
        fs::remove(out);
    }
    if (!longrun) std::printf("the 4 GiB render runs with MIRELO_SOAK=1\n");
}

// The header's bytes as a strict reader (one that knows format 1 alone)
// takes them: a 16-bit WAV is RIFF, a 16-byte fmt chunk of format 1 and the
// data chunk, 44 bytes before the samples, with exact sizes; 24-bit and
// float keep the extensible format (0xFFFE), which says what they hold.
TEST_F(PlayerTest, WavHeadersAreWhatStrictReadersTake)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const std::vector<int16_t> pcm16 = OfflineRender(known, 44100, frames);
    const auto u16 = [](const std::vector<uint8_t> &b, size_t at) { return uint32_t(b[at] | b[at + 1] << 8); };
    const auto u32 = [&](const std::vector<uint8_t> &b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
    struct Case {
        const char *format;
        uint32_t tag, bits, fmtsize;
    };
    for (const Case &c : {Case{"s16", 1, 16, 16}, Case{"s24", 0xFFFE, 24, 40}, Case{"f32", 0xFFFE, 32, 40}}) {
        const std::string out = Path(std::string(c.format) + ".wav");
        const Outcome r = RunPlayer({"--render", out, "--format", c.format, knownpath});
        ASSERT_EQ(r.status, 0) << c.format << ": " << r.err;
        const std::vector<uint8_t> b = mirelo_test::ReadFile(out);
        ASSERT_GT(b.size(), 44u) << c.format;
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF") << c.format;
        EXPECT_EQ(u32(b, 4), b.size() - 8) << c.format;
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WAVE") << c.format;
        // The chunks in turn (the extensible files keep a JUNK chunk first,
        // the room RF64's ds64 would take).
        size_t f = 12;
        while (f + 8 <= b.size() && std::string(b.begin() + long(f), b.begin() + long(f) + 4) != "fmt ")
            f += 8 + u32(b, f + 4) + (u32(b, f + 4) & 1);
        ASSERT_LE(f + 24, b.size()) << c.format << ": no fmt chunk";
        EXPECT_EQ(u32(b, f + 4), c.fmtsize) << c.format;
        EXPECT_EQ(u16(b, f + 8), c.tag) << c.format;
        EXPECT_EQ(u16(b, f + 10), 2u) << c.format;
        EXPECT_EQ(u32(b, f + 12), 44100u) << c.format;
        EXPECT_EQ(u32(b, f + 16), 44100u * 2 * c.bits / 8) << c.format;
        EXPECT_EQ(u16(b, f + 20), 2 * c.bits / 8) << c.format;
        EXPECT_EQ(u16(b, f + 22), c.bits) << c.format;
        if (c.tag != 1) continue;
        EXPECT_EQ(f, 12u) << "the fmt chunk first";
        ASSERT_EQ(b.size(), 44 + size_t(frames) * 4) << "nothing but the header and the samples";
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(u32(b, 40), uint32_t(frames) * 4);
        std::vector<int16_t> samples(size_t(frames) * 2);
        std::memcpy(samples.data(), b.data() + 44, samples.size() * 2);
        EXPECT_TRUE(samples == pcm16) << "the samples are the library's 16-bit render";
    }
}

// ---------------------------------------------------------------------------
// Output formats, mutes, gain, separation, start
// ---------------------------------------------------------------------------

namespace {

// Four channels of notes and nothing else: a channel emptied changes only
// what that channel plays, so a mute can be compared with it.
xmw::Module NotesOnly(uint32_t emptied = 0)
{
    xmw::Module m;
    m.name = "notes only";
    m.channels = 4;
    m.orders = {0, 0};
    xmw::Pattern &p = m.add_pattern(16);
    for (int ch = 0; ch < 4; ch++) {
        // Bit 0 stands for channel 1. An emptied channel loses its notes but is still there: the
        // module keeps four channels, so the others are mixed as before.
        if ((emptied >> ch) & 1) continue;
        // Channel ch plays on rows ch, ch + 4, ch + 8 and ch + 12, so each row starts one note.
        // Pitches all differ and the two instruments alternate, which makes silencing the wrong
        // channel change the samples.
        for (int row = ch; row < 16; row += 4) p.at(row, ch) = Note(xmw::note(3 + ch % 2, ch * 2), uint8_t(1 + ch % 2));
    }
    m.instruments.push_back(xmw::instrument_with(Saw(200, 700, "saw"), "saw"));
    m.instruments.push_back(xmw::instrument_with(Saw(150, 1300, "buzz"), "buzz"));
    return m;
}

}  // namespace

// --stems: one file per channel, each byte for byte the file that --solo of
// that channel renders, in a directory or by a name pattern, one process a
// channel or several at once; nothing for channels the song lacks.
TEST_F(PlayerTest, StemsAreTheSoloRendersOfEachChannel)
{
    const std::string notes = Write("notes.xm", xmw::write(NotesOnly()));
    std::vector<std::vector<uint8_t>> solo;
    for (int c = 1; c <= 4; c++) {
        const std::string out = Path("solo" + std::to_string(c) + ".wav");
        const Outcome r = RunPlayer({"--render", out, "--solo", std::to_string(c), notes});
        ASSERT_EQ(r.status, 0) << r.err;
        solo.push_back(mirelo_test::ReadFile(out));
    }
    ASSERT_NE(solo[0], solo[1]) << "the channels play different notes";
    fs::create_directory(dir / "d1");
    fs::create_directory(dir / "d2");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string pattern;  // the stem of channel N: # replaced by 0N
    };
    const std::vector<Case> cases = {
        {"directory", {"--render", Path("d1/")}, Path("d1/notes-#.wav")},
        {"directory, -j 3", {"--render", Path("d2/"), "-j", "3"}, Path("d2/notes-#.wav")},
        {"pattern, -j 4", {"--render", Path("%n.%c.wav"), "--jobs", "4"}, Path("notes.#.wav")},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--stems", notes});
        const Outcome r = RunPlayer(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        for (int ch = 1; ch <= 5; ch++) {
            std::string path = c.pattern;
            path.replace(path.find('#'), 1, "0" + std::to_string(ch));
            if (ch == 5) {
                EXPECT_FALSE(fs::exists(path)) << c.what << ": the song has four channels";
                continue;
            }
            EXPECT_TRUE(mirelo_test::ReadFile(path) == solo[size_t(ch - 1)]) << c.what << ": " << path;
            EXPECT_NE(r.err.find("notes.xm channel " + std::to_string(ch) + ": "), std::string::npos)
                << c.what << ": " << r.err;
        }
    }
    struct Refusal {
        std::vector<std::string> args;
        const char *says;
    };
    for (const Refusal &c : std::vector<Refusal>{
             {{"--render", Path("one.wav"), "--stems", notes}, "give --render DIR/ or a name with %c"},
             {{"--stems", notes}, "give --render DIR/ or a name with %c"},
             {{"--render", Path("d1/"), "--stems", "--solo", "1", notes}, "--mute and --solo do not go"},
             {{"--render", Path("d1/"), "--stems", "-"}, "give a file, not '-'"}}) {
        const Outcome r = RunPlayer(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(PlayerTest, EachFormatHoldsTheLibrarysRender)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const std::vector<int16_t> pcm16 = OfflineRender(known, 44100, frames);
    const std::vector<float> pcmf = OfflineRenderWith<float>(known, 44100, frames, Listen{});
    ASSERT_EQ(pcmf.size(), pcm16.size());
    // 24 bits as the player rounds them: to nearest, ties to even, held.
    std::vector<float> pcm24(pcmf.size());
    for (size_t i = 0; i < pcmf.size(); i++)
        pcm24[i] = float(std::clamp(std::nearbyint(double(pcmf[i]) * 8388608.0), -8388608.0, 8388607.0) / 8388608.0);
    struct Case {
        const char *name, *format;
        int container, subtype;
        const std::vector<float> *floats;  // exact floats; null: 16-bit or lossy
    };
    const std::vector<Case> cases = {
        // A 16-bit WAV is plain PCM (WavHeadersAreWhatStrictReadersTake
        // reads its bytes); the others are RF64 that stays RIFF below 4 GiB,
        // with the extensible format header.
        {"s16.wav", "s16", SF_FORMAT_WAV, SF_FORMAT_PCM_16, nullptr},
        {"s24.wav", "s24", SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, &pcm24},
        {"f32.wav", "f32", SF_FORMAT_WAVEX, SF_FORMAT_FLOAT, &pcmf},
        {"s16.flac", "s16", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, nullptr},
        {"s24.flac", "s24", SF_FORMAT_FLAC, SF_FORMAT_PCM_24, &pcm24},
        {"vorbis.ogg", "s16", SF_FORMAT_OGG, SF_FORMAT_VORBIS, nullptr},
    };
    for (const Case &c : cases) {
        const Outcome r = RunPlayer({"--render", Path(c.name), "--format", c.format, knownpath});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const Sound s = ReadSound(Path(c.name));
        EXPECT_EQ(s.rate, 44100) << c.name;
        EXPECT_EQ(s.channels, 2) << c.name;
        EXPECT_EQ(s.frames, frames) << c.name;
        EXPECT_EQ(s.format & SF_FORMAT_TYPEMASK, c.container) << c.name;
        EXPECT_EQ(s.format & SF_FORMAT_SUBMASK, c.subtype) << c.name;
        if (c.floats) {
            EXPECT_TRUE(s.pcmf == *c.floats) << c.name << " is not the library's float render";
        } else if (c.subtype == SF_FORMAT_PCM_16) {
            EXPECT_TRUE(s.pcm == pcm16) << c.name << " is not the library's 16-bit render";
        }
    }
    // Raw output in each sample type: little-endian, interleaved.
    for (const char *format : {"s16", "s24", "f32"}) {
        const Outcome r = RunPlayer({"--render", "-", "--format", format, knownpath});
        ASSERT_EQ(r.status, 0) << format << ": " << r.err;
        const size_t width = format[1] == '1' ? 2 : format[1] == '2' ? 3 : 4;
        ASSERT_EQ(r.out.size(), size_t(frames) * 2 * width) << format;
        for (size_t i = 0; i < pcm16.size(); i += 997) {
            uint32_t v = 0;
            for (size_t k = 0; k < width; k++) v |= uint32_t(uint8_t(r.out[i * width + k])) << (8 * k);
            const double got = width == 2   ? double(int16_t(v))
                               : width == 3 ? double(int32_t(v << 8) >> 8) / 8388608.0
                                            : double(std::bit_cast<float>(v));
            const double want = width == 2 ? double(pcm16[i]) : width == 3 ? double(pcm24[i]) : double(pcmf[i]);
            EXPECT_EQ(got, want) << format << " " << i;
        }
    }
    const Outcome flac = RunPlayer({"--render", Path("f32.flac"), "--format", "f32", knownpath});
    EXPECT_EQ(flac.status, 2);
    EXPECT_NE(flac.err.find("FLAC holds s16 or s24"), std::string::npos) << flac.err;
}

TEST_F(PlayerTest, MuteAndSoloSilenceTheirChannelsAsIfEmpty)
{
    const std::vector<uint8_t> bytes = xmw::write(NotesOnly());
    const std::string path = Write("notes.xm", bytes);
    struct Case {
        std::vector<std::string> option;
        uint32_t emptied;  // bit 0: channel 1
    };
    // The masks follow from the options: "1,3-4" sets bits 0, 2 and 3, which is 1 + 4 + 8 = 0xD.
    // Solo turns the list round: 1 and 3 heard leaves 2 and 4, 0xA. Solo 4 with mute 1 silences 1,
    // 2 and 3, 0x7.
    for (const Case &c : {Case{{"--mute", "2"}, 0x2}, Case{{"--mute", "1,3-4"}, 0xD},
                          Case{{"--solo", "1,3"}, 0xA}, Case{{"--solo", "4", "--mute", "1"}, 0x7}}) {
        std::vector<std::string> args = {"--render", "-"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        args.push_back(path);
        const Outcome r = RunPlayer(args);
        ASSERT_EQ(r.status, 0) << c.option[1] << ": " << r.err;
        Listen once;
        once.repeat = 0;
        // With repeat at 0 the render stops at the song's end, so 1 << 20 frames is just a limit
        // far above the length of its 32 rows. The size compared next is then the song's own.
        const std::vector<int16_t> empty =
            OfflineRenderWith<int16_t>(xmw::write(NotesOnly(c.emptied)), 44100, 1 << 20, once);
        ASSERT_EQ(r.out.size(), empty.size() * 2) << c.option[1];
        EXPECT_EQ(std::memcmp(r.out.data(), empty.data(), r.out.size()), 0)
            << c.option[0] << " " << c.option[1] << " differs from the module with those channels empty";
    }
    // Below the range, above it, a range that runs backwards, an empty item, a word, and a dash
    // with no first channel.
    for (const char *bad : {"0", "33", "2-1", "1,,2", "x", "-3"}) {
        const Outcome r = RunPlayer({"--render", "-", "--mute", bad, path});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err.rfind(std::string("mirelo: --mute ") + bad + ": give channels 1 to 32", 0), 0u) << r.err;
    }
}

TEST_F(PlayerTest, GainSeparationAndStartAreTheLibrarysOwn)
{
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    struct Case {
        std::vector<std::string> option;
        Listen listen;
    };
    Listen half, mono, wide, later;
    for (Listen *l : {&half, &mono, &wide, &later}) l->repeat = 0;
    // The library's gain is in hundredths of a decibel, so -6 on the command line is -600 here.
    half.gain = -600;
    mono.stereo = 0;
    wide.stereo = 200;
    // The start is given in frames: 0.5 s at 44100 Hz is 22050.
    later.start = 22050;
    for (const Case &c : {Case{{"--gain", "-6"}, half}, Case{{"--stereo", "0"}, mono},
                          Case{{"--stereo", "200"}, wide}, Case{{"--start", "0.5"}, later}}) {
        std::vector<std::string> args = {"--render", "-"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        args.push_back(knownpath);
        const Outcome r = RunPlayer(args);
        ASSERT_EQ(r.status, 0) << c.option[0] << ": " << r.err;
        // Twice the lap's frames is room to spare. The render must stop by itself at the end of
        // the one pass, and its size shows whether the program stopped at the same frame.
        const std::vector<int16_t> expected = OfflineRenderWith<int16_t>(known, 44100, 2 * frames, c.listen);
        ASSERT_EQ(r.out.size(), expected.size() * 2) << c.option[0];
        EXPECT_EQ(std::memcmp(r.out.data(), expected.data(), r.out.size()), 0) << c.option[0];
        if (c.listen.stereo == 0) {
            // At a separation of 0 both sides must be equal. This looks at the library's samples,
            // which the comparison above has just tied to the program's output.
            for (size_t i = 0; i + 1 < expected.size(); i += 2) ASSERT_EQ(expected[i], expected[i + 1]) << i;
        }
    }
    // The effect as documented: -6 dB is about half the amplitude.
    const std::vector<int16_t> full = OfflineRenderWith<int16_t>(known, 44100, frames, Listen{});
    const std::vector<int16_t> quiet = OfflineRenderWith<int16_t>(known, 44100, frames, half);
    const auto peak = [](const std::vector<int16_t> &v) {
        int p = 0;
        // The value is widened to int before abs, because -32768 has no positive counterpart in 16
        // bits.
        for (int16_t x : v) p = std::max(p, std::abs(int(x)));
        return p;
    };
    // 10 to the power of -6 / 20 is 0.501. The margin leaves room for rounding to whole samples.
    EXPECT_NEAR(double(peak(quiet)) / peak(full), 0.501, 0.01);
    const Outcome past = RunPlayer({"--render", Path("past.wav"), "--start", "100", knownpath});
    EXPECT_EQ(past.status, 3);
    // The 100 s given are shown as 1:40.000, and the file is named, since whether a start is too
    // late depends on the song. It counts as a module that cannot be played, status 3, and not as
    // a usage error.
    EXPECT_EQ(past.err, "mirelo: " + knownpath + ": --start 1:40.000 is past the song's end\n");
    EXPECT_FALSE(fs::exists(Path("past.wav")));
}
