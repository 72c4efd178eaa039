// stdio_file.cpp - file callbacks over FILE*. The library reads every byte of
// a module through these; the name it passes is the path as typed.
#include "stdio_file.h"

#include "mirelo.h"

#include <climits>
#include <cstdio>

namespace mirelo_player {
namespace {

void *StdioOpen(const char *name)
{
    return name ? std::fopen(name, "rb") : nullptr;
}

void StdioClose(void *handle)
{
    if (handle) std::fclose(static_cast<FILE *>(handle));
}

int32_t StdioRead(void *buffer, int32_t size, void *handle)
{
    if (!handle || !buffer || size <= 0) return 0;
    return int32_t(std::fread(buffer, 1, size_t(size), static_cast<FILE *>(handle)));
}

int32_t StdioSeek(void *handle, int32_t offset, uint8_t mode)
{
    if (!handle || mode > 2) return -1;
    static constexpr int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return std::fseek(static_cast<FILE *>(handle), offset, kWhence[mode]) == 0 ? 0 : -1;
}

int32_t StdioTell(void *handle)
{
    if (!handle) return 0;
    const long position = std::ftell(static_cast<FILE *>(handle));
    // The library counts in 32 bits; a position past that cannot be a module.
    if (position < 0) return 0;
    return position > INT32_MAX ? INT32_MAX : int32_t(position);
}

}  // namespace

void InstallStdioCallbacks()
{
    VOXLER_File_SetCallbacks(StdioOpen, StdioClose, StdioRead, StdioSeek, StdioTell);
}

}  // namespace mirelo_player
