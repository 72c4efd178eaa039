// proc_meter.cpp - the process measurements of proc_meter.h for scripts
// (tools/bench_peers.sh). Prints one line of numbers per measurement.
//
//   proc_meter run OUT -- PROGRAM ARGS...
//     runs to the exit, standard output into the file OUT; prints
//     "STATUS WALL_US CPU_US MAXRSS_KB" (STATUS 0: exited with 0)
//   proc_meter play WARMUP SECONDS BYTES_PER_S -- PROGRAM ARGS...
//     plays, measures SECONDS after WARMUP seconds, then ends the program;
//     BYTES_PER_S > 0 reads its standard output at that pace. Prints
//     "process CPU_PERCENT WAKEUPS_PER_S", then for each thread
//     "thread TID NAME main|other CPU_PERCENT WAKEUPS_PER_S"
#include "proc_meter.h"

#include <cstring>

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: proc_meter run OUT -- PROGRAM ARGS...\n"
                         "       proc_meter play WARMUP SECONDS BYTES_PER_S -- PROGRAM ARGS...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int dashes = 0;
    while (dashes < argc && std::strcmp(argv[dashes], "--") != 0) dashes++;
    if (argc < 3 || dashes + 1 >= argc) return Usage();
    const std::vector<std::string> program(argv + dashes + 1, argv + argc);
    const std::string mode = argv[1];
    if (mode == "run" && dashes == 3) {
        const procmeter::Exit e = procmeter::Run(program, argv[2]);
        std::printf("%d %.0f %.0f %ld\n", e.ok ? 0 : 1, e.wall * 1e6, e.cpu * 1e6, e.maxrss_kb);
        return 0;
    }
    if (mode == "play" && dashes == 5) {
        const procmeter::Playback p = procmeter::Play(program, std::atof(argv[2]),
                                                      std::atof(argv[3]), std::atoll(argv[4]));
        if (!p.ok) {
            std::fprintf(stderr, "proc_meter: %s did not play through the interval\n", argv[dashes + 1]);
            return 1;
        }
        std::printf("process %.4f %.2f\n", p.cpu_percent, p.wakeups_per_s);
        for (const procmeter::ThreadRate &t : p.threads)
            std::printf("thread %ld %s %s %.4f %.2f\n", t.tid, t.name.c_str(),
                        t.main ? "main" : "other", t.cpu_percent, t.wakeups_per_s);
        return 0;
    }
    return Usage();
}
