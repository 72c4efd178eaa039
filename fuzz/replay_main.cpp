// replay_main.cpp - runs a fuzz target's entry point once over every input it
// is given (files, or folders read recursively), in name order, without
// libFuzzer: the deterministic gate of make test, with any compiler and
// under the build's sanitizers. A finding aborts (the target's checks or a
// sanitizer report), which fails the run; so does an input that cannot be
// read, a folder that is missing, or no input at all.
//     NAME_fuzz_replay INPUT...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional in a target, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fs = std::filesystem;

namespace {

// Every regular file under the inputs, sorted; false when one is missing.
bool Collect(int argc, char **argv, std::vector<fs::path> &files)
{
    for (int i = 1; i < argc; i++) {
        const fs::path input = argv[i];
        std::error_code error;
        if (fs::is_regular_file(input, error)) {
            files.push_back(input);
        } else if (fs::is_directory(input, error)) {
            for (const fs::directory_entry &entry : fs::recursive_directory_iterator(input, error))
                if (entry.is_regular_file(error)) files.push_back(entry.path());
        } else {
            std::fprintf(stderr, "replay: %s: no such file or folder\n", input.c_str());
            return false;
        }
        if (error) {
            std::fprintf(stderr, "replay: %s: %s\n", input.c_str(), error.message().c_str());
            return false;
        }
    }
    std::sort(files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> files;
    if (!Collect(argc, argv, files)) return 1;
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs: the gate would pass without running\n");
        return 1;
    }
    uintmax_t bytes = 0;
    for (const fs::path &file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: %s: cannot read\n", file.c_str());
            return 1;
        }
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        // Named first, so a crash report follows the name of its input.
        std::fprintf(stderr, "replay: %s\n", file.c_str());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        bytes += data.size();
    }
    std::fprintf(stderr, "replay: %zu inputs, %ju bytes, no finding\n", files.size(), bytes);
    return 0;
}
