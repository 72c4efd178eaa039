// memory_module.cpp - in-memory file callbacks for the tests.
#include "memory_module.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace mirelo_test {
namespace {

struct Handle {
    const std::vector<uint8_t> *bytes;
    int64_t position;
};
int g_open = 0;

void *Open(const char *name)
{
    if (!name) return nullptr;
    g_open++;
    return new Handle{reinterpret_cast<const std::vector<uint8_t> *>(name), 0};
}

void Close(void *handle)
{
    g_open--;
    delete static_cast<Handle *>(handle);
}

int32_t Read(void *buffer, int32_t size, void *handle)
{
    Handle *h = static_cast<Handle *>(handle);
    const int64_t length = int64_t(h->bytes->size());
    int64_t n = std::clamp<int64_t>(size, 0, std::max<int64_t>(0, length - h->position));
    if (n) memcpy(buffer, h->bytes->data() + h->position, size_t(n));
    h->position += n;
    return int32_t(n);
}

int32_t Seek(void *handle, int32_t offset, uint8_t mode)
{
    Handle *h = static_cast<Handle *>(handle);
    const int64_t length = int64_t(h->bytes->size());
    if (mode == 0) h->position = offset;
    else if (mode == 1) h->position += offset;
    else if (mode == 2) h->position = length + offset;
    h->position = std::clamp<int64_t>(h->position, 0, length);
    return 0;
}

int32_t Tell(void *handle) { return int32_t(static_cast<Handle *>(handle)->position); }

}  // namespace

void InstallMemoryCallbacks() { VOXLER_File_SetCallbacks(Open, Close, Read, Seek, Tell); }

TUNORA_SONG *LoadFromBytes(const std::vector<uint8_t> &bytes, TUNORA_SAMPLELOADER loader)
{
    InstallMemoryCallbacks();
    return TUNORA_LoadSong(reinterpret_cast<const char *>(&bytes), loader);
}

std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int OpenMemoryFiles() { return g_open; }

}  // namespace mirelo_test
