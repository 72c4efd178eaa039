// player_sound_test.cpp - the player through a real sound server: a private
// PulseAudio daemon with a null sink, started in a temporary runtime
// directory, its monitor recorded with parec. What the sink was given must
// be the offline render bit for bit, its tail included.
#include "player_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mirelo_player_test;

// A child process with extra environment, standard output to a file, ended
// (SIGTERM, then waited for) when the record goes.
struct Child {
    pid_t pid = -1;
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &outpath, const std::string &errpath)
    {
        pid = fork();
        if (pid != 0) return;
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ~Child() { Stop(); }
    void Stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    bool Running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
};

bool Installed(const char *program)
{
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::vector<int16_t> ReadPcm(const fs::path &path)
{
    std::ifstream f(path, std::ios::binary);
    return Pcm16(std::string(std::istreambuf_iterator<char>(f), {}));
}

size_t FirstSound(const std::vector<int16_t> &pcm)
{
    size_t i = 0;
    while (i < pcm.size() && pcm[i] == 0) i++;
    return i & ~size_t(1);
}

class PlayerSoundTest : public PlayerFiles {};

TEST_F(PlayerSoundTest, ThroughPulseAudioTheSinkGetsTheOfflineRenderTailIncluded)
{
    if (!Installed("pulseaudio") || !Installed("parec"))
        GTEST_SKIP() << "pulseaudio and parec (Debian pulseaudio, pulseaudio-utils) are not installed";
    const fs::path run = dir / "run", home = dir / "home";
    fs::create_directories(run / "pulse");
    fs::create_directories(home);
    fs::permissions(run, fs::perms::owner_all);
    const std::string socket = (run / "pulse" / "native").string();
    // libpulse keeps some of its client's memory to the end of a process
    // that used it (Debian 12's libpulse 16.1): not the player's to free.
    const std::string pulse = "leak:libpulse.so\nleak:libpulsecommon\n";
    Write("lsan.supp", std::vector<uint8_t>(pulse.begin(), pulse.end()));
    // The thread sanitizer sees libpulse's own threads (not instrumented)
    // through SDL's pulseaudio driver; the library's threads are checked by
    // its own tests.
    const std::string races = "race:libpulse.so\nrace:libpulsecommon\nrace:libSDL2\n";
    Write("tsan.supp", std::vector<uint8_t>(races.begin(), races.end()));
    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + run.string(), "HOME=" + home.string(),
        "PULSE_RUNTIME_PATH=" + (run / "pulse").string(), "PULSE_SERVER=unix:" + socket,
        "SDL_AUDIODRIVER=pulseaudio",
        // A deeper buffer than a desktop needs: a test machine busy with other
        // builds must not leave the sink a gap to fill with silence.
        "PULSE_LATENCY_MSEC=150",
        "LSAN_OPTIONS=suppressions=" + Path("lsan.supp") + ":print_suppressions=0",
        "TSAN_OPTIONS=halt_on_error=1:suppressions=" + Path("tsan.supp")};
    // No configuration file, no autospawn, no idle exit; a sink without
    // rewinds, so the monitor hears each frame once, as it was written.
    Child daemon({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                  "--disable-shm=yes", "--use-pid-file=no", "-F", "/dev/null",
                  "--load=module-null-sink sink_name=mirelo_null rate=44100 channels=2 "
                  "format=s16le norewinds=1",
                  "--load=module-native-protocol-unix"},
                 env, (dir / "daemon.out").string(), (dir / "daemon.log").string());
    for (int i = 0; i < 100 && !fs::exists(socket) && daemon.Running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(socket)) {
        std::ifstream log(dir / "daemon.log");
        GTEST_SKIP() << "the PulseAudio daemon did not start:\n"
                     << std::string(std::istreambuf_iterator<char>(log), {});
    }
    const fs::path recording = dir / "monitor.raw";
    Child parec({"parec", "-d", "mirelo_null.monitor", "--format=s16le", "--rate=44100",
                 "--channels=2", "--raw", "--latency-msec=10"},
                env, recording.string(), (dir / "parec.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    RunRequest play;
    play.args = {knownpath};
    play.env = env;
    const Outcome r = RunPlayer(play);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    parec.Stop();
    daemon.Stop();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("ended"), std::string::npos) << r.out;

    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const std::vector<int16_t> offline = OfflineRender(known, 44100, frames);
    const std::vector<int16_t> heard = ReadPcm(recording);
    // The recording starts in the silence before the player; both are
    // lined up at their first sound.
    const size_t a = FirstSound(heard), b = FirstSound(offline);
    ASSERT_LT(b, offline.size());
    ASSERT_GE(heard.size() - a, offline.size() - b) << "the recording ends before the song";
    size_t same = 0;
    while (b + same < offline.size() && heard[a + same] == offline[b + same]) same++;
    EXPECT_EQ(same, offline.size() - b) << "the sink heard something else from frame "
                                        << (b + same) / 2 << " of " << frames;
    for (size_t i = a + (offline.size() - b); i < heard.size(); i++)
        ASSERT_EQ(heard[i], 0) << "sound after the song's end, frame " << i / 2;
}

}  // namespace
