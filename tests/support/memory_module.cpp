// memory_module.cpp - modules from bytes and files for the tests.
#include "memory_module.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace mirelo_test {

// Hands the loader the vector's own address as a file name, so the bytes must stay in place during
// the load; the other helpers find and read module files on disk.
TUNORA_SONG *LoadFromBytes(const std::vector<uint8_t> &bytes, TUNORA_SAMPLELOADER loader)
{
    InstallMemoryCallbacks();
    return TUNORA_LoadSong(MemoryFileName(bytes), loader);
}

std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> CorpusModules()
{
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code error;
    // Passing error makes a missing folder yield the end iterator instead of throwing.
    for (const fs::directory_entry &e : fs::directory_iterator(MIRELO_CORPUS_DIR, error))
        if (e.path().extension() == ".xm") paths.push_back(e.path().string());
    // Directory iteration order is unspecified; sorting makes it repeatable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace mirelo_test
