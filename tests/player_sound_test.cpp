// player_sound_test.cpp - the player through a real sound server: a private
// PulseAudio daemon with a null sink, started in a temporary runtime
// directory, its monitor recorded with parec. What the sink was given must
// be the offline render bit for bit, its tail included.
#include "player_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sched.h>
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

// The frames of 16-bit stereo PCM as one value each.
std::vector<uint32_t> Frames(const std::vector<int16_t> &pcm)
{
    std::vector<uint32_t> frames(pcm.size() / 2);
    for (size_t i = 0; i < frames.size(); i++)
        frames[i] = uint16_t(pcm[2 * i]) | uint32_t(uint16_t(pcm[2 * i + 1])) << 16;
    return frames;
}

// How a recording differs from the render it should be, after both are
// lined up at their first sound.
struct Gaps {
    size_t dropouts = 0;      // places where the recording left the render
    std::string where;        // the first few: render frame, silence put in, frames skipped
    bool lost = false;        // a place the recording never came back from
    bool shortened = false;   // the recording ends before the render
    size_t tail = 0;          // first recorded frame after the song's end
    bool tailsilent = true;   // nothing but silence after the song's end
};

// A dropout is silence put in (the sink had nothing to play) and frames
// skipped or played again: at each mismatch the silence in the recording is
// passed over and the render is searched up to a second either side, the
// nearest first (the song repeats: a lap away the same frames come again),
// for the run of frames that comes next.
Gaps CountGaps(const std::vector<int16_t> &heardpcm, const std::vector<int16_t> &offlinepcm)
{
    const std::vector<uint32_t> heard = Frames(heardpcm), offline = Frames(offlinepcm);
    Gaps g;
    const size_t a = FirstSound(heardpcm) / 2, b = FirstSound(offlinepcm) / 2;
    constexpr size_t kRun = 32, kReach = 44100;
    size_t i = a, j = b;
    while (j < offline.size()) {
        if (i >= heard.size()) {
            g.shortened = true;
            return g;
        }
        if (heard[i] == offline[j]) {
            i++, j++;
            continue;
        }
        g.dropouts++;
        const size_t left = i;
        while (i < heard.size() && heard[i] == 0) i++;
        const size_t silence = i - left;
        const auto found = [&](int64_t k) {
            return k >= int64_t(b) && size_t(k) + kRun <= offline.size() &&
                   std::equal(heard.begin() + ptrdiff_t(i), heard.begin() + ptrdiff_t(i + kRun),
                              offline.begin() + ptrdiff_t(k));
        };
        // The first run of the recording from here (within 2,048 frames)
        // that the render has near j.
        const auto nearest = [&]() -> std::optional<int64_t> {
            for (int64_t d = 0; d <= int64_t(kReach); d++) {
                if (found(int64_t(j) + d)) return d;
                if (d > 0 && found(int64_t(j) - d)) return -d;
            }
            return std::nullopt;
        };
        std::optional<int64_t> shift;
        for (const size_t end = std::min(heard.size(), i + 2048); !shift && i + kRun <= end; i++)
            if ((shift = nearest())) break;
        if (g.dropouts <= 5)
            g.where += " [frame " + std::to_string(j - b) + ": " + std::to_string(silence) +
                       " silent, " + (shift ? std::to_string(*shift) : "?") + " skipped]";
        if (!shift) {
            g.lost = true;
            return g;
        }
        j = size_t(int64_t(j) + *shift);
    }
    g.tail = i;
    for (size_t t = i; t < heard.size() && g.tailsilent; t++) g.tailsilent = heard[t] == 0;
    return g;
}

// A private PulseAudio daemon with one null sink, and parec recording its
// monitor, both ended when the record goes.
struct LoadCase;

class PlayerSoundTest : public PlayerFiles {
protected:
    void PlaysThroughUnderLoad(const LoadCase &c, int seconds);
    // False (with the reason) when the daemon or its tools are missing.
    bool StartSink(std::string &why)
    {
        if (!Installed("pulseaudio") || !Installed("parec")) {
            why = "pulseaudio and parec (Debian pulseaudio, pulseaudio-utils) are not installed";
            return false;
        }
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
        // The stream's buffer is the library's own choice: no latency asked
        // for through the environment.
        env = {"XDG_RUNTIME_DIR=" + run.string(), "HOME=" + home.string(),
               "PULSE_RUNTIME_PATH=" + (run / "pulse").string(), "PULSE_SERVER=unix:" + socket,
               "SDL_AUDIODRIVER=pulseaudio",
               "LSAN_OPTIONS=suppressions=" + Path("lsan.supp") + ":print_suppressions=0",
               "TSAN_OPTIONS=halt_on_error=1:suppressions=" + Path("tsan.supp")};
        // No configuration file, no autospawn, no idle exit; a sink without
        // rewinds, so the monitor hears each frame once, as it was written.
        daemon = std::make_unique<Child>(
            std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disable-shm=yes", "--use-pid-file=no", "-F", "/dev/null",
                                     "--load=module-null-sink sink_name=mirelo_null rate=44100 "
                                     "channels=2 format=s16le norewinds=1",
                                     "--load=module-native-protocol-unix"},
            env, (dir / "daemon.out").string(), (dir / "daemon.log").string());
        for (int i = 0; i < 100 && !fs::exists(socket) && daemon->Running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(socket)) {
            std::ifstream log(dir / "daemon.log");
            why = "the PulseAudio daemon did not start:\n" +
                  std::string(std::istreambuf_iterator<char>(log), {});
            return false;
        }
        parec = std::make_unique<Child>(
            std::vector<std::string>{"parec", "-d", "mirelo_null.monitor", "--format=s16le",
                                     "--rate=44100", "--channels=2", "--raw",
                                     "--latency-msec=10"},
            env, Path("monitor.raw"), (dir / "parec.log").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return true;
    }

    // What the monitor heard, once the sink has played out.
    std::vector<int16_t> StopRecording()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        parec->Stop();
        daemon->Stop();
        return ReadPcm(Path("monitor.raw"));
    }

    std::vector<std::string> env;
    std::unique_ptr<Child> daemon, parec;
};

TEST_F(PlayerSoundTest, ThroughPulseAudioTheSinkGetsTheOfflineRenderTailIncluded)
{
    std::string why;
    if (!StartSink(why)) GTEST_SKIP() << why;
    RunRequest play;
    play.args = {knownpath};
    play.env = env;
    const Outcome r = RunPlayer(play);
    const std::vector<int16_t> heard = StopRecording();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("ended"), std::string::npos) << r.out;

    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const std::vector<int16_t> offline = OfflineRender(known, 44100, frames);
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

// The CPUs the player and the load are held to: the last two this process
// may run on, or the last one on a machine of fewer than four, so that the
// tests running beside this one keep a CPU of their own.
std::vector<int> BusyCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    const size_t want = CPU_COUNT(&set) >= 4 ? 2 : 1;
    for (int c = CPU_SETSIZE - 1; c >= 0 && cpus.size() < want; c--)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// How a playback under load is set up: the latency given to the player
// (empty: its default) and where the CPU-bound processes run.
struct LoadCase {
    std::vector<std::string> latency;
    bool owncores;  // four processes on the two CPUs the player is held to;
                    // else one on every CPU, the player free to move
    bool raise;     // the player may raise its threads' priority, as a
                    // desktop's real-time service lets audio threads
};

// The sink must hear every frame of the song once, in order, with no
// silence put in, while the load runs for the whole playback.
void PlayerSoundTest::PlaysThroughUnderLoad(const LoadCase &c, int seconds)
{
    std::string why;
    if (!StartSink(why)) GTEST_SKIP() << why;
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    std::vector<int> cpus;
    if (c.owncores) cpus = BusyCpus();
    else
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &before)) cpus.push_back(cpu);
    ASSERT_FALSE(cpus.empty());
    std::string list;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        CPU_SET(cpu, &set);
    }
    int laps = 1;
    int64_t frames = 0;
    while (ExpectedTimeline(44100, laps, &frames), frames < int64_t(seconds) * 44100) laps++;
    Child load({"stress-ng", "--cpu", std::to_string(c.owncores ? 4 : cpus.size()), "--taskset",
                list, "--timeout", std::to_string(seconds + 10) + "s", "--quiet"},
               {}, (dir / "stress.out").string(), (dir / "stress.log").string());
    // The player inherits the affinity of the thread that starts it.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    RunRequest play;
    play.args = c.latency;
    for (const std::string &arg : {std::string("--loops"), std::to_string(laps - 1), knownpath})
        play.args.push_back(arg);
    play.env = env;
    play.timeoutms = (seconds + 30) * 1000;
    // Else as a user's player runs without such a service: no privilege to
    // raise its threads above the load (a test run as root would have it).
    if (!c.raise && Installed("setpriv")) play.launcher = {"setpriv", "--bounding-set", "-sys_nice", "--"};
    const Outcome r = RunPlayer(play);
    sched_setaffinity(0, sizeof before, &before);
    load.Stop();
    const std::vector<int16_t> heard = StopRecording();
    ASSERT_EQ(r.status, 0) << r.err;

    Listen l;
    l.repeat = laps - 1;
    const std::vector<int16_t> offline = OfflineRenderWith<int16_t>(known, 44100, frames, l);
    ASSERT_EQ(offline.size(), size_t(frames) * 2);
    const Gaps g = CountGaps(heard, offline);
    EXPECT_EQ(g.dropouts, 0u) << "in " << frames << " frames (" << seconds << " s, load on CPUs "
                              << list << "):" << g.where;
    EXPECT_FALSE(g.lost) << "the recording never came back to the song after " << g.dropouts
                         << " dropouts";
    EXPECT_FALSE(g.shortened) << "the recording ends before the song";
    EXPECT_TRUE(g.tailsilent) << "sound after the song's end, recorded frame " << g.tail;
}

bool Soak()
{
    const char *soak = std::getenv("MIRELO_SOAK");
    return soak && *soak && std::string(soak) != "0";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MIRELO_SKIP_SANITIZED()                                                              \
    GTEST_SKIP() << "a sanitized player runs several times slower: its gaps under load say " \
                    "nothing of the device's buffer (the Release build plays this)"
#else
#define MIRELO_SKIP_SANITIZED() (void)0
#endif

// The default latency with four CPU-bound processes on the CPUs the player
// is held to. 30 s here, five minutes under MIRELO_SOAK.
TEST_F(PlayerSoundTest, UnderCpuLoadOnItsCoresTheSinkHearsNoDropout)
{
    MIRELO_SKIP_SANITIZED();
    if (!Installed("stress-ng")) GTEST_SKIP() << "stress-ng (Debian stress-ng) is not installed";
    PlaysThroughUnderLoad(LoadCase{{}, true, false}, Soak() ? 300 : 30);
}

// Short latencies on a machine with every CPU busy: the lowest setting
// with its threads raised, and 20 ms without. Their margins are a few
// milliseconds, so they run with the soak (make soak), five minutes each.
TEST_F(PlayerSoundTest, AtShortLatenciesOnABusyMachineTheSinkHearsNoDropout)
{
    MIRELO_SKIP_SANITIZED();
    if (!Soak()) GTEST_SKIP() << "runs under MIRELO_SOAK=1 (make soak)";
    if (!Installed("stress-ng")) GTEST_SKIP() << "stress-ng (Debian stress-ng) is not installed";
    for (const LoadCase &c : {LoadCase{{"--latency", "15"}, false, true},
                              LoadCase{{"--latency", "20"}, false, false}}) {
        SCOPED_TRACE(c.latency[1] + (c.raise ? " ms, threads raised" : " ms, normal priority"));
        PlaysThroughUnderLoad(c, 300);
        if (HasFatalFailure() || IsSkipped()) return;
    }
}

}  // namespace
