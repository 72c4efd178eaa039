// gen_bench_modules.cpp - writes the generated benchmark songs as XM files
// (gen4.xm, gen16.xm, gen32.xm, bigsamples.xm and big60.xm) into a directory, for
// `make bench-peers` to render with mirelo and the peer players.
//
// Usage: gen_bench_modules DIRECTORY
#include "xm_bench_song.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kOrders = 24;  // as bench_modules.h


}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    for (int channels : {4, 16, 32})
        ok = xmw::save(dir + "/gen" + std::to_string(channels) + ".xm",
                       xmw::write(benchsong::Make(channels, kOrders))) && ok;
    ok = xmw::save(dir + "/bigsamples.xm", xmw::write(benchsong::Make(8, 2, 400000))) && ok;
    // About 60 MB of sample data in seven melodic instruments and three drums,
    // for the players' peak memory.
    ok = xmw::save(dir + "/big60.xm", xmw::write(benchsong::Make(8, 2, 6150000))) && ok;
    if (!ok) std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], dir.c_str());
    return ok ? 0 : 1;
}
