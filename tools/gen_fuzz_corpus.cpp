// gen_fuzz_corpus.cpp - writes the fuzzer's generated inputs: the seed modules
// (one small module per effect family and loader feature), each named after
// its family, and the regression modules (every earlier finding), named
// regression-NAME. Run at build time by the fuzz and test builds:
//     gen_fuzz_corpus OUTDIR
#include "regression_modules.h"
#include "seed_modules.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool Write(const std::string &path, const std::vector<uint8_t> &bytes)
{
    const bool written = xmw::save(path, bytes);
    if (!written) std::fprintf(stderr, "%s: cannot write\n", path.c_str());
    return written;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    for (const seeds::Seed &seed : seeds::Seeds()) {
        if (!Write(dir + "/" + seed.name + ".xm", xmw::write(seeds::Build(seed)))) return 1;
    }
    for (const regressions::Named &found : regressions::All()) {
        if (!Write(dir + "/regression-" + found.name + ".xm", found.module())) return 1;
    }
    return 0;
}
