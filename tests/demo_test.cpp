// End-to-end tests of the demo program as a process: its console texts and
// exit statuses with and without a usable audio driver, the build with a
// damaged module, and the key read on a terminal (raw, unechoed, restored on
// the way out, also when a signal ends the program).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

extern char **environ;

namespace {

// The file the program names: the installed one when it is there, else the
// tree's own.
std::string Existing(const char *installed, const char *built)
{
    return access(installed, R_OK) == 0 ? installed : built;
}

const std::string kGuide = Existing(MIRELO_DEMO_GUIDE_INSTALLED, MIRELO_DEMO_GUIDE_SOURCE);
const std::string kModule = Existing(MIRELO_DEMO_MODULE_INSTALLED, MIRELO_DEMO_MODULE_BUILT);

const std::string kBanner =
    "QEX _.________________ Mirelo example\n\n"
    "Showcase how to embed a module as a resource, and replay it\n"
    "using the mirelo routine ( " + kGuide + " )\n\n"
    "[ Press a key to exit ]\n";

// A safety bound for reads from a child, so a broken program fails the test
// instead of hanging it. Nothing is measured against it.
constexpr int kPatienceMs = 20000;

// The environment with SDL_AUDIODRIVER set to driver.
std::vector<std::string> EnvironmentWith(const char *driver)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "SDL_AUDIODRIVER=", 16) != 0) env.emplace_back(*e);
    env.push_back(std::string("SDL_AUDIODRIVER=") + driver);
    return env;
}

[[noreturn]] void Exec(const char *binary, const std::vector<std::string> &env)
{
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(binary), nullptr};
    execve(binary, argv, envp.data());
    _exit(127);
}

// Reads what the child writes until end of file, or up to the safety bound.
std::string ReadAll(int fd)
{
    std::string out;
    char buffer[512];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kPatienceMs) <= 0) break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or EIO from a pty whose child has gone
        out.append(buffer, size_t(n));
    }
    return out;
}

struct Outcome {
    std::string out;  // standard output
    std::string err;  // standard error, SDL's and ALSA's words included
    int status;       // as waitpid reports it
};

// Runs the program with its standard input fed from `input` (then closed),
// its standard output captured and its standard error kept in a file (no
// pipe that a chatty audio library could fill).
Outcome RunDemo(const char *binary, const char *driver, const std::string &input)
{
    const std::vector<std::string> env = EnvironmentWith(driver);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {"pipe failed", "", -1};
    FILE *err = tmpfile();
    if (!err) return {"tmpfile failed", "", -1};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        Exec(binary, env);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);  // a child that ends early must not end the test
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    Outcome o;
    o.out = ReadAll(out[0]);
    close(out[0]);
    waitpid(pid, &o.status, 0);
    rewind(err);
    for (int c; (c = fgetc(err)) != EOF;) o.err.push_back(char(c));
    fclose(err);
    return o;
}

struct ProcessCase {
    const char *name;
    const char *binary;
    const char *driver;
    std::string input;
    std::string out;
    int exitcode;
    std::vector<std::string> errHas;  // pieces standard error holds, in this order
};

// GoogleTest prints a case by its name, not by its bytes (heap addresses).
void PrintTo(const ProcessCase &c, std::ostream *os) { *os << c.name; }

class DemoProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(DemoProcess, PrintsItsTextsAndEndsWithItsStatus)
{
    const ProcessCase &c = GetParam();
    const Outcome o = RunDemo(c.binary, c.driver, c.input);
    EXPECT_EQ(o.out, c.out);
    ASSERT_TRUE(WIFEXITED(o.status)) << "status " << o.status;
    EXPECT_EQ(WEXITSTATUS(o.status), c.exitcode);
    size_t at = 0;
    for (const std::string &piece : c.errHas) {
        at = o.err.find(piece, at);
        ASSERT_NE(at, std::string::npos) << "no \"" << piece << "\" in order in: " << o.err;
    }
}

TEST(DemoFiles, TheBannerAndTheNoDeviceMessageNameFilesThatExist)
{
    EXPECT_EQ(access(kGuide.c_str(), R_OK), 0) << kGuide;
    EXPECT_EQ(access(kModule.c_str(), R_OK), 0) << kModule;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoProcess,
    ::testing::Values(
        ProcessCase{"KeyOnStdin", MIRELO_DEMO_BIN, "dummy", "x", kBanner, 0, {}},
        ProcessCase{"EndOfInputCountsAsTheKey", MIRELO_DEMO_BIN, "dummy", "", kBanner, 0, {}},
        // The device's own reason names the driver it could not find, and the
        // way to hear the song names a module file that is there.
        ProcessCase{"NoUsableAudioDriver", MIRELO_DEMO_BIN, "nonexistent", "x",
                    kBanner + "Error : init failed\n", 1,
                    {"mirelo_demo: no audio device could be opened (", "nonexistent", "); ",
                     "without a device", "mirelo --render demo.wav " + kModule + " "}},
        ProcessCase{"DamagedModule", MIRELO_DEMO_CORRUPT_BIN, "dummy", "x",
                    kBanner + "Error : no .mod found\n", 1, {}}),
    [](const ::testing::TestParamInfo<ProcessCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// On a terminal
// ---------------------------------------------------------------------------

struct Terminal {
    int master = -1;
    int slave = -1;  // kept open here to read the terminal's modes
    pid_t pid = -1;
    std::string seen;
};

bool Canonical(int fd)
{
    termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Starts the demo on a new pseudo-terminal and reads until it waits for the
// key in raw mode.
bool StartOnTerminal(Terminal &t)
{
    const std::vector<std::string> env = EnvironmentWith("dummy");
    if (openpty(&t.master, &t.slave, nullptr, nullptr, nullptr) != 0) return false;
    t.pid = fork();
    if (t.pid == 0) {
        close(t.master);
        login_tty(dup(t.slave));  // own session, the pty as controlling terminal
        Exec(MIRELO_DEMO_BIN, env);
    }
    // The banner comes first; the terminal turns raw right after it.
    char buffer[256];
    for (int tries = 0; tries < kPatienceMs / 10; tries++) {
        pollfd p = {t.master, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            const ssize_t n = read(t.master, buffer, sizeof buffer);
            if (n > 0) t.seen.append(buffer, size_t(n));
        }
        if (t.seen.find("[ Press a key to exit ]") != std::string::npos && !Canonical(t.slave))
            return true;
    }
    return false;
}

// Waits for the child (killing it past the safety bound), then takes what it
// left on the terminal. The slave stays open here, so the master never sees
// an end of file: drain it without waiting.
int Finish(Terminal &t)
{
    int status = -1;
    for (int tries = 0; waitpid(t.pid, &status, WNOHANG) == 0; tries++) {
        if (tries == kPatienceMs / 10) kill(t.pid, SIGKILL);
        usleep(10000);
    }
    char buffer[256];
    for (;;) {
        pollfd p = {t.master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        const ssize_t n = read(t.master, buffer, sizeof buffer);
        if (n <= 0) break;
        t.seen.append(buffer, size_t(n));
    }
    return status;
}

TEST(DemoTerminal, OneKeyWithoutEnterEndsItUnechoedAndTheTerminalIsRestored)
{
    Terminal t;
    ASSERT_TRUE(StartOnTerminal(t)) << "seen: " << t.seen;
    // No newline: a line-buffered read would wait for ever.
    ASSERT_EQ(write(t.master, "q", 1), 1);
    const int status = Finish(t);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // After the prompt: the banner before it names the README's path, which
    // may hold the letter (a checkout in a folder named "quality").
    const size_t prompt = t.seen.find("[ Press a key to exit ]");
    ASSERT_NE(prompt, std::string::npos) << t.seen;
    EXPECT_EQ(t.seen.find('q', prompt), std::string::npos) << "the key is not echoed: " << t.seen;
    EXPECT_TRUE(Canonical(t.slave)) << "line mode and echo are back";
    close(t.master);
    close(t.slave);
}

class DemoTerminalSignal : public ::testing::TestWithParam<int> {};

TEST_P(DemoTerminalSignal, RestoresTheTerminalAndDiesOfTheSignal)
{
    Terminal t;
    ASSERT_TRUE(StartOnTerminal(t)) << "seen: " << t.seen;
    kill(t.pid, GetParam());
    const int status = Finish(t);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_TRUE(Canonical(t.slave));
    close(t.master);
    close(t.slave);
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoTerminalSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
