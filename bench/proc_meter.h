// proc_meter.h - measures a program as a process: wall time, CPU time and
// peak memory of a run to its exit, and, while it plays in real time, each
// of its threads' CPU share and wake-ups per second (read from /proc). A
// player that writes its audio to standard output can be paced like a
// device: a reader takes one 20 ms block from the pipe every 20 ms. Used by
// mirelo_bench and by the proc_meter program that tools/bench_peers.sh runs.
#ifndef MIRELO_PROC_METER_H
#define MIRELO_PROC_METER_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace procmeter {

struct Exit {
    bool ok = false;      // exited with status 0
    double wall = 0;      // seconds from fork to exit
    double cpu = 0;       // user + system seconds
    long maxrss_kb = 0;   // peak resident set
};

inline double Seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

// Forks argv with standard input on /dev/null, standard output on the
// descriptor out (or /dev/null when -1) and standard error on /dev/null.
inline pid_t Spawn(const std::vector<std::string> &argv, int out)
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

inline Exit Reap(pid_t pid, std::chrono::steady_clock::time_point start)
{
    Exit r;
    int status = 0;
    rusage usage{};
    if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    r.maxrss_kb = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Runs argv to its exit, its standard output into the file outpath.
inline Exit Run(const std::vector<std::string> &argv, const std::string &outpath = "/dev/null")
{
    const int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(argv, out);
    close(out);
    return Reap(pid, start);
}

// One thread's counters at one moment.
struct ThreadCounters {
    std::string name;        // /proc/PID/task/TID/comm
    uint64_t runtime_ns = 0; // time on a CPU (schedstat)
    uint64_t wakeups = 0;    // voluntary context switches: each sleep ends in a wake-up
};

inline std::map<long, ThreadCounters> SampleThreads(pid_t pid)
{
    std::map<long, ThreadCounters> threads;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(base.c_str());
    if (!dir) return threads;
    while (const dirent *entry = readdir(dir)) {
        const long tid = std::atol(entry->d_name);
        if (tid <= 0) continue;
        const std::string task = base + "/" + entry->d_name;
        ThreadCounters c;
        std::ifstream(task + "/comm") >> c.name;
        std::ifstream(task + "/schedstat") >> c.runtime_ns;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                c.wakeups = std::strtoull(line.c_str() + 24, nullptr, 10);
        threads[tid] = c;
    }
    closedir(dir);
    return threads;
}

// What a thread did between two samples.
struct ThreadRate {
    long tid = 0;
    bool main = false;          // the process's first thread
    std::string name;
    double cpu_percent = 0;     // of one core
    double wakeups_per_s = 0;
};

struct Playback {
    bool ok = false;            // ran through the measured interval
    double seconds = 0;         // the measured interval
    double cpu_percent = 0;     // the whole process
    double wakeups_per_s = 0;
    std::vector<ThreadRate> threads;
};

inline Playback Rates(pid_t pid, const std::map<long, ThreadCounters> &before,
                      const std::map<long, ThreadCounters> &after, double seconds)
{
    Playback p;
    p.ok = seconds > 0;
    p.seconds = seconds;
    for (const auto &[tid, a] : after) {
        const auto b = before.find(tid);
        if (b == before.end()) continue;
        ThreadRate t;
        t.tid = tid;
        t.main = tid == long(pid);
        t.name = a.name;
        t.cpu_percent = 100.0 * double(a.runtime_ns - b->second.runtime_ns) * 1e-9 / seconds;
        t.wakeups_per_s = double(a.wakeups - b->second.wakeups) / seconds;
        p.cpu_percent += t.cpu_percent;
        p.wakeups_per_s += t.wakeups_per_s;
        p.threads.push_back(t);
    }
    return p;
}

inline void SleepUntil(const timespec &at)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

inline timespec Later(timespec t, double seconds)
{
    const int64_t ns = int64_t(t.tv_nsec) + int64_t(seconds * 1e9);
    t.tv_sec += time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

// Plays argv for warmup + seconds and measures the last `seconds` of it, then
// ends the program. bytespersecond > 0: argv writes its audio to standard
// output, which is read at that pace in 20 ms blocks; 0: it plays through a
// device of its own and standard output goes to /dev/null.
inline Playback Play(const std::vector<std::string> &argv, double warmup, double seconds,
                     int64_t bytespersecond)
{
    int fds[2] = {-1, -1};
    if (bytespersecond > 0 && pipe(fds) != 0) return {};
    const pid_t pid = Spawn(argv, fds[1]);
    if (fds[1] >= 0) close(fds[1]);
    if (pid <= 0) return {};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec measure = Later(now, warmup), end = Later(now, warmup + seconds);
    std::map<long, ThreadCounters> before;
    bool sampled = false;
    const size_t block = size_t(bytespersecond / 50);
    std::vector<char> buffer(std::max<size_t>(block, 1));
    bool open = fds[0] >= 0;
    for (timespec next = now;;) {
        next = open ? Later(next, 0.02) : end;
        if (!sampled && (next.tv_sec > measure.tv_sec ||
                         (next.tv_sec == measure.tv_sec && next.tv_nsec >= measure.tv_nsec))) {
            SleepUntil(measure);
            before = SampleThreads(pid);
            sampled = true;
        }
        if (next.tv_sec > end.tv_sec || (next.tv_sec == end.tv_sec && next.tv_nsec >= end.tv_nsec))
            break;
        SleepUntil(next);
        for (size_t got = 0; open && got < block;) {
            const ssize_t n = read(fds[0], buffer.data() + got, block - got);
            if (n <= 0) open = false;
            else got += size_t(n);
        }
    }
    SleepUntil(end);
    const std::map<long, ThreadCounters> after = SampleThreads(pid);
    kill(pid, SIGKILL);
    Reap(pid, std::chrono::steady_clock::now());
    if (fds[0] >= 0) close(fds[0]);
    if (!sampled || after.empty()) return {};
    return Rates(pid, before, after, seconds);
}

}  // namespace procmeter

#endif
