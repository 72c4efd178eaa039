// gen_fuzz_corpus.cpp - writes the fuzzer's seed corpus: the seed modules
// (one small module per effect family and loader feature), each named after
// its family. Run at build time by the fuzz build:
//     gen_fuzz_corpus OUTDIR
#include "seed_modules.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    for (const seeds::Seed &seed : seeds::Seeds()) {
        const std::vector<uint8_t> bytes = xmw::write(seeds::Build(seed));
        const std::string path = std::string(argv[1]) + "/" + seed.name + ".xm";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            std::fprintf(stderr, "%s: cannot write\n", path.c_str());
            if (f) std::fclose(f);
            return 1;
        }
        std::fclose(f);
    }
    return 0;
}
