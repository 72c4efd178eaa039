// player_terminal_test.cpp - the player in a real terminal: tmux runs it in
// a pane of a given width, the test types keys with send-keys and reads the
// screen with capture-pane. Every way out must leave the terminal's settings
// as they were (stty -g before and after).
#include "player_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mirelo_player_test;

std::string Quote(const std::string &s)
{
    std::string q(1, '\'');
    for (char c : s) {
        if (c == '\'') q.append("'\\''");
        else q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

std::string Shell(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// A private tmux server with one pane running sh.
class Tmux {
public:
    Tmux(int width, int height, const fs::path &dir) : dir_(dir)
    {
        static int servers = 0;
        socket_ = "mirelo-test-" + std::to_string(getpid()) + "-" + std::to_string(servers++);
        Run("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
            " -e SDL_AUDIODRIVER=dummy -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -c " +
            Quote(dir.string()) + " 'PS1=ready: sh -i'");
        Run("set-option -g status off");
        WaitFor("ready:", 5000);
    }
    // Runs the player through run.sh with these arguments, as a job of the
    // pane's interactive shell (so Ctrl-Z and fg work as for a user).
    // With input, the player's standard input is that file through a pipe.
    void Start(const std::vector<std::string> &args, const std::string &input = "") const
    {
        std::string script = input.empty() ? "exec sh run.sh" : "cat " + Quote(input) + " | sh run.sh";
        for (const std::string &a : args) script.append(" ").append(Quote(a));
        std::ofstream(dir_ / "go.sh") << script << "\n";
        Type("sh go.sh");
        WaitFor("sh go.sh", 2000);
        Keys("Enter");
    }
    ~Tmux() { Run("kill-server"); }
    std::string Run(const std::string &args) const
    {
        return Shell("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
    }
    void Keys(const std::string &keys) const { Run("send-keys -t 0 " + keys); }
    void Type(const std::string &text) const { Run("send-keys -t 0 -l " + Quote(text)); }
    std::string Screen() const { return Run("capture-pane -p -t 0"); }
    // The screen with wrapped lines joined: a line written wider than the
    // pane comes back as one line longer than the width.
    std::string JoinedScreen() const { return Run("capture-pane -p -J -t 0"); }
    // "1 0" while the alternate screen is on with the cursor hidden.
    std::string Modes() const { return Run("display-message -p -t 0 '#{alternate_on} #{cursor_flag}'"); }
    bool WaitForModes(const std::string &modes, int ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Modes() != modes && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return Modes() == modes;
    }
    // Waits until the screen shows text; the screen as last read.
    bool WaitFor(const std::string &text, int ms, std::string *screen = nullptr) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string s;
        do {
            s = Screen();
            if (s.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        } while (std::chrono::steady_clock::now() < end);
        if (screen) *screen = s;
        return s.find(text) != std::string::npos;
    }

private:
    std::string socket_;
    fs::path dir_;
};

class PlayerTerminalTest : public PlayerFiles {
protected:
    void SetUp() override
    {
        PlayerFiles::SetUp();
        if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        // The player between two snapshots of the terminal's settings.
        const std::string script =
            "trap 'echo interrupted' INT\nstty -g < /dev/tty > before\n" + Quote(MIRELO_PLAYER) +
            " \"$@\"\nstatus=$?\nstty -g < /dev/tty > after\necho \"exit=$status\"\n";
        Write("run.sh", std::vector<uint8_t>(script.begin(), script.end()));
        // Long enough to be cut at 120 columns; wide characters and an accent.
        longname = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-une-tr\xc3\xa8s-longue-chanson-"
                   "avec-un-nom-qui-ne-tient-jamais-sur-une-seule-ligne-de-terminal-v2.xm";
        Write(longname, LongSong());
    }
    // The known module's patterns in 24 orders: a minute of music to steer.
    static std::vector<uint8_t> LongSong()
    {
        xmw::Module m = KnownModule();
        m.orders.clear();
        for (int i = 0; i < 24; i++) m.orders.push_back(0);
        m.patterns[0].at(6, 0) = xmw::Cell{};
        return xmw::write(m);
    }
    bool Restored(const Tmux &t) const
    {
        return FileText("before") == FileText("after") && !FileText("after").empty() &&
               t.Modes() == "0 1\n";
    }
    std::string FileText(const std::string &name) const
    {
        std::ifstream f(dir / name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string longname;
};

// Every line on the screen within the width, in columns: read with wrapped
// lines joined, as a line that wrapped would be wider than the pane.
void ExpectFits(const Tmux &t, size_t width)
{
    std::istringstream lines(t.JoinedScreen());
    std::string line;
    while (std::getline(lines, line)) {
        size_t cols = 0;
        // Wide characters take two columns but are one code point here.
        for (unsigned char c : line) cols += (c & 0xC0) != 0x80;
        EXPECT_LE(cols, width) << line;
    }
}

TEST_F(PlayerTerminalTest, KeysWorkAndTheStatusFitsAtEachWidth)
{
    for (int width : {120, 40}) {
        Tmux t(width, 20, dir);
        t.Start({longname, knownpath});
        std::string screen;
        ASSERT_TRUE(t.WaitFor(" / 0:", 5000, &screen)) << width << "\n" << screen;
        ExpectFits(t, size_t(width));
        t.Keys("Space");
        EXPECT_TRUE(t.WaitFor("[paused]", 2000, &screen)) << width << "\n" << screen;
        t.Keys("Space");
        t.Keys("Right");
        t.Keys("Right");
        EXPECT_TRUE(width < 60 || t.WaitFor("order 2/24", 2000, &screen)) << width << "\n" << screen;
        t.Keys("n");
        EXPECT_TRUE(t.WaitFor("Playing 2/2", 2000, &screen)) << width << "\n" << screen;
        t.Keys("p");
        EXPECT_TRUE(t.WaitFor("exit=", 100) == false);
        t.Keys("q");
        EXPECT_TRUE(t.WaitFor("exit=0", 3000, &screen)) << width << "\n" << screen;
        ExpectFits(t, size_t(width));
        EXPECT_TRUE(Restored(t)) << width << t.Modes();
        // The name was shortened in its middle, its end kept.
        EXPECT_NE(screen.find("\xe2\x80\xa6"), std::string::npos) << screen;
    }
}

TEST_F(PlayerTerminalTest, EveryWayOutRestoresTheTerminal)
{
    struct Step {
        std::string keys;   // for send-keys
        std::string until;  // then waited for on the screen, if not empty
    };
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<Step> steps;  // once playing
        std::string exit;
    };
    // Suspended, the shell says so; resumed, the player draws its time again.
    const std::vector<Step> suspend = {{"C-z", "Stopped"}, {"fg", ""}, {"Enter", " / 0:"}, {"q", ""}};
    // From the full-screen view the shell's word may land on the view's
    // screen before the player has left it (run.sh, stopped at once, tells
    // the shell first): the normal screen coming back is what is waited for.
    const std::vector<Step> suspendview = {{"C-z", "@normal"}, {"fg", ""}, {"Enter", " / 0:"}, {"q", ""}};
    const std::vector<Case> cases = {
        {"q", {}, {{"q", ""}}, "exit=0"},
        {"Ctrl-C", {}, {{"C-c", ""}}, "exit=130"},
        {"end of song", {"--seconds", "0.5"}, {}, "exit=0"},
        {"Ctrl-Z and fg", {}, suspend, "exit=0"},
        {"view, q", {"--view"}, {{"q", ""}}, "exit=0"},
        {"view, Ctrl-C", {"--view"}, {{"C-c", ""}}, "exit=130"},
        {"view, end of song", {"--view", "--seconds", "0.5"}, {}, "exit=0"},
        {"view, Ctrl-Z and fg", {"--view"}, suspendview, "exit=0"},
        {"view by key, back by key", {}, {{"v", "? keys"}, {"v", ""}, {"q", ""}}, "exit=0"},
        {"Esc", {}, {{"Escape", ""}}, "exit=0"},
        {"view, Esc", {"--view"}, {{"Escape", ""}}, "exit=0"},
    };
    for (const Case &c : cases) {
        Tmux t(80, 20, dir);
        // The long song: ten seconds, so a slow (sanitized) build is still
        // playing it when the keys come.
        std::vector<std::string> args = c.args;
        args.push_back(longname);
        t.Start(args);
        std::string screen;
        ASSERT_TRUE(t.WaitFor(" / 0:", 5000, &screen)) << c.what << "\n" << screen;
        for (const Step &step : c.steps) {
            t.Keys(step.keys);
            if (step.until == "@normal") {
                EXPECT_TRUE(t.WaitForModes("0 1\n", 5000)) << c.what << ": " << t.Modes();
            } else if (!step.until.empty()) {
                EXPECT_TRUE(t.WaitFor(step.until, 5000, &screen)) << c.what << ": " << step.until << "\n" << screen;
            }
        }
        EXPECT_TRUE(t.WaitFor(c.exit, 5000, &screen)) << c.what << "\n" << screen;
        EXPECT_TRUE(Restored(t)) << c.what << t.Modes();
    }
}

}  // namespace

TEST_F(PlayerTerminalTest, TheFullScreenViewShowsTheRowsAroundTheOneHeard)
{
    for (int width : {120, 40}) {
        Tmux t(width, 24, dir);
        t.Start({"--view", longname});
        std::string screen;
        ASSERT_TRUE(t.WaitFor("? keys", 5000, &screen)) << width << "\n" << screen;
        EXPECT_EQ(t.Modes(), "1 0\n");
        ExpectFits(t, size_t(width));
        // Channel columns for the width, each with its level meter: 4
        // channels at 120, 2 and "+2" at 40; the stereo meter above.
        EXPECT_TRUE(t.WaitFor("     1 #", 2000, &screen)) << screen;
        EXPECT_NE(screen.find(width == 120 ? "  4 " : ".. +2"), std::string::npos) << screen;
        EXPECT_NE(screen.find("L [#"), std::string::npos) << screen;
        EXPECT_NE(screen.find("]  R [#"), std::string::npos) << screen;
        // The known pattern's first row, with its notes: C-4 of instrument 1,
        // C-3 of instrument 2.
        EXPECT_TRUE(t.WaitFor("000 C-4 01 .. ... C-3 02", 3000, &screen)) << screen;
        t.Keys("?");
        EXPECT_TRUE(t.WaitFor("Keys while playing:", 2000, &screen)) << screen;
        // Every key is there at either width, none cut by the screen's edge.
        EXPECT_TRUE(t.WaitFor("q  quit", 2000, &screen)) << width << "\n" << screen;
        EXPECT_NE(screen.find("h / l  10 seconds back / on"), std::string::npos) << screen;
        t.Keys("?");
        t.Keys("i");
        EXPECT_TRUE(t.WaitFor("instrument   2: bass", 2000, &screen)) << screen;
        // A sample's name gives way to its frames and loop.
        EXPECT_TRUE(t.WaitFor("100 frames, forward loop", 2000, &screen)) << width << "\n" << screen;
        t.Keys("v");
        EXPECT_TRUE(t.WaitFor(" / 0:", 2000, &screen)) << screen;
        EXPECT_EQ(t.Modes(), "0 1\n");
        t.Keys("v");
        EXPECT_TRUE(t.WaitFor("? keys", 2000, &screen)) << screen;
        t.Keys("q");
        EXPECT_TRUE(t.WaitFor("exit=0", 3000, &screen)) << screen;
        EXPECT_TRUE(Restored(t)) << width;
    }
}

TEST_F(PlayerTerminalTest, SeekMuteAndGainKeysShowInTheStatus)
{
    Tmux t(120, 20, dir);
    t.Start({longname});
    std::string screen;
    ASSERT_TRUE(t.WaitFor(" / 0:10", 5000, &screen)) << screen;
    struct Step {
        const char *keys;
        const char *shows;  // on the status line afterwards
    };
    for (const Step &s : {Step{"k", "0:01 / 0:10"}, Step{"k", "0:02 / 0:10"}, Step{"j", "0:01 / 0:10"},
                          Step{"2", "mute 2  "}, Step{"4", "mute 2,4  "}, Step{"!", "0:0"},
                          Step{"!", "mute 1-4  "}, Step{"+", "gain +1 dB"}, Step{"-", "0:0"},
                          Step{"-", "gain -1 dB"}}) {
        t.Keys(std::string("'") + s.keys + "'");
        EXPECT_TRUE(t.WaitFor(s.shows, 2000, &screen)) << s.keys << ": " << s.shows << "\n" << screen;
    }
    // "!" with channels muted puts them all back: no mute field left.
    t.Keys("'!'");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(t.Screen().find("mute "), std::string::npos) << t.Screen();
    t.Keys("q");
    EXPECT_TRUE(t.WaitFor("exit=0", 3000, &screen)) << screen;
    EXPECT_TRUE(Restored(t));
}

// The module through a pipe on standard input: the keys come from the
// terminal itself.
TEST_F(PlayerTerminalTest, KeysComeFromTheTerminalWhenTheModuleComesThroughAPipe)
{
    Tmux t(80, 20, dir);
    t.Start({"-"}, longname);
    std::string screen;
    ASSERT_TRUE(t.WaitFor(" / 0:", 5000, &screen)) << screen;
    t.Keys("2");
    EXPECT_TRUE(t.WaitFor("mute 2", 2000, &screen)) << screen;
    t.Keys("q");
    EXPECT_TRUE(t.WaitFor("exit=0", 3000, &screen)) << screen;
    EXPECT_TRUE(Restored(t)) << t.Modes();
}

// At 40 columns the fields give way, but the answer to each key stays on
// the status line beside the time.
TEST_F(PlayerTerminalTest, EveryKeyAnswersOnTheStatusLineAtFortyColumns)
{
    Tmux t(40, 20, dir);
    t.Start({"--loops", "3", longname});  // 40 s: it plays on until the last key
    std::string screen;
    ASSERT_TRUE(t.WaitFor(" / 0:", 5000, &screen)) << screen;
    struct Step {
        const char *keys;   // for send-keys, quoted for its shell
        const char *shows;  // on the status line afterwards, beside the time
    };
    for (const Step &s : {Step{"2", "mute 2 "}, Step{"'!'", "all channels on "}, Step{"'!'", "mute 1-4 "},
                          Step{"'+'", "gain +1 dB "}, Step{"-", "gain +0 dB "},
                          Step{"f", "fade out "}, Step{"f", "fade in "}, Step{"k", "seek to 0:0"},
                          Step{"Right", "seek to order "}, Step{"9", "the song has 4 channels "},
                          Step{"x", "no such key (? lists them) "}, Step{"Up", "up/down: lists in the view "},
                          Step{"Down", "up/down: lists in the view "},
                          Step{"'>'", "< >: channels in the view "}}) {
        t.Keys(s.keys);
        EXPECT_TRUE(t.WaitFor(s.shows, 2000, &screen)) << s.keys << "\n" << screen;
        EXPECT_NE(screen.find(" / 0:4"), std::string::npos) << s.keys << ": the time stays\n" << screen;
        ExpectFits(t, 40);
    }
    t.Keys("q");
    EXPECT_TRUE(t.WaitFor("exit=0", 3000, &screen)) << screen;
}

// At 12 rows the ? list is printed a screenful at a time; in the
// full-screen view the same key shows the next screenful and the arrows
// scroll it a line.
TEST_F(PlayerTerminalTest, TheKeysListPagesAtSmallHeights)
{
    Tmux t(40, 12, dir);
    t.Start({longname});
    std::string screen;
    ASSERT_TRUE(t.WaitFor(" / 0:", 5000, &screen)) << screen;
    struct Step {
        const char *keys;
        std::vector<std::string> shows;
    };
    for (const Step &s : std::vector<Step>{
             {"'?'", {"Keys while playing:", "h / l  10 seconds back", "(lines 1-10 of 16, ? for more)"}},
             {"'?'", {"q  quit (or Esc)", "(lines 11-16 of 16, the end)"}},
             {"v", {"? keys"}},
             {"'?'", {"Keys while playing:", "lines 1-7 of 16 (? more, up/down)"}},
             {"Down", {"  space  pause", "lines 2-8 of 16"}},
             {"Up", {"Keys while playing:", "lines 1-7 of 16"}},
             {"'?'", {"lines 8-14 of 16"}},
             {"'?'", {"q  quit (or Esc)", "lines 15-16 of 16"}},
             {"'?'", {"? keys", "000 C-4 01"}}}) {
        t.Keys(s.keys);
        for (const std::string &text : s.shows)
            EXPECT_TRUE(t.WaitFor(text, 2000, &screen)) << s.keys << ": " << text << "\n" << screen;
        ExpectFits(t, 40);
    }
    t.Keys("q");
    EXPECT_TRUE(t.WaitFor("exit=0", 3000, &screen)) << screen;
    EXPECT_TRUE(Restored(t));
}

// The full-screen view shows the channels that fit and says which; < and >
// move through them all.
TEST_F(PlayerTerminalTest, TheViewScrollsThroughEveryChannel)
{
    Tmux t(40, 20, dir);
    t.Start({"--view", longname});
    std::string screen;
    ASSERT_TRUE(t.WaitFor("channels 1-2 of 4 (< >)", 5000, &screen)) << screen;
    EXPECT_NE(screen.find("     1 "), std::string::npos) << screen;
    for (const auto &[keys, shows, head] : {std::tuple{"'>'", "channels 3-4 of 4", "     3 "},
                                            std::tuple{"'>'", "channels 3-4 of 4", "     3 "},
                                            std::tuple{"'<'", "channels 1-2 of 4", "     1 "}}) {
        t.Keys(keys);
        EXPECT_TRUE(t.WaitFor(shows, 2000, &screen)) << keys << "\n" << screen;
        EXPECT_TRUE(t.WaitFor(head, 2000, &screen)) << keys << "\n" << screen;
    }
    t.Keys("q");
    EXPECT_TRUE(t.WaitFor("exit=0", 3000, &screen)) << screen;
    // Wide enough for all four: no word of channels, and < > say so.
    Tmux wide(120, 20, dir);
    wide.Start({"--view", longname});
    ASSERT_TRUE(wide.WaitFor("? keys", 5000, &screen)) << screen;
    EXPECT_EQ(screen.find("channels "), std::string::npos) << screen;
    wide.Keys("'>'");
    EXPECT_TRUE(wide.WaitFor("all 4 channels shown", 2000, &screen)) << screen;
    wide.Keys("q");
    EXPECT_TRUE(wide.WaitFor("exit=0", 3000, &screen)) << screen;
}

TEST_F(PlayerTerminalTest, ARenderProgressAndItsLastLineFitTheWidth)
{
    for (int width : {120, 40}) {
        {
            Tmux t(width, 20, dir);
            t.Start({"--render", "out.wav", longname});
            std::string screen;
            ASSERT_TRUE(t.WaitFor("exit=0", 10000, &screen)) << width << "\n" << screen;
            screen = t.JoinedScreen();
            EXPECT_NE(screen.find("rendered in"), std::string::npos) << width << "\n" << screen;
            ExpectFits(t, size_t(width));
        }
        // A thousand laps: long enough for the bar to be drawn, then Ctrl-C.
        Tmux t(width, 20, dir);
        t.Start({"--render", "long.wav", "--loops", "1000", longname});
        std::string screen;
        ASSERT_TRUE(t.WaitFor("%  ", 10000, &screen)) << width << "\n" << screen;
        ExpectFits(t, size_t(width));
        t.Keys("C-c");
        EXPECT_TRUE(t.WaitFor("exit=130", 5000, &screen)) << width << "\n" << screen;
        EXPECT_TRUE(Restored(t)) << width;
    }
}
