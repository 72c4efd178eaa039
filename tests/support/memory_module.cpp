// memory_module.cpp - modules from bytes and files for the tests.
#include "memory_module.h"

#include <fstream>
#include <iterator>

namespace mirelo_test {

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

}  // namespace mirelo_test
