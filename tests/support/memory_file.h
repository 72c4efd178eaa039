// memory_file.h - the library's five file callbacks over bytes held in
// memory: the name given to the open callback is the address of a
// std::vector<uint8_t> holding the file. Header-only, so that the fuzz
// target, which builds without the test support library, serves its input
// through the same callbacks as the tests.
#ifndef MIRELO_TEST_MEMORY_FILE_H
#define MIRELO_TEST_MEMORY_FILE_H

#include "mirelo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mirelo_test {
namespace memory_file {

struct Handle {
    const std::vector<uint8_t> *bytes;
    int64_t position;  // 0..size
};
inline int OpenHandles = 0;  // opened and not yet closed

inline void *Open(const char *name)
{
    if (!name) return nullptr;
    OpenHandles++;
    return new Handle{reinterpret_cast<const std::vector<uint8_t> *>(name), 0};
}

inline void Close(void *handle)
{
    OpenHandles--;
    delete static_cast<Handle *>(handle);
}

// Copies what the file still holds, at most size bytes; nothing for a size
// of 0 or below.
inline int32_t Read(void *buffer, int32_t size, void *handle)
{
    Handle *h = static_cast<Handle *>(handle);
    const int64_t length = int64_t(h->bytes->size());
    const int64_t n = std::clamp<int64_t>(size, 0, std::max<int64_t>(0, length - h->position));
    if (n) memcpy(buffer, h->bytes->data() + h->position, size_t(n));
    h->position += n;
    return int32_t(n);
}

// Modes 0 (from the start), 1 (from the position) and 2 (from the end); the
// position stays within the file, and an unknown mode does not move it.
inline int32_t Seek(void *handle, int32_t offset, uint8_t mode)
{
    Handle *h = static_cast<Handle *>(handle);
    const int64_t length = int64_t(h->bytes->size());
    if (mode == 0) h->position = offset;
    else if (mode == 1) h->position += offset;
    else if (mode == 2) h->position = length + offset;
    h->position = std::clamp<int64_t>(h->position, 0, length);
    return 0;
}

inline int32_t Tell(void *handle) { return int32_t(static_cast<Handle *>(handle)->position); }

}  // namespace memory_file

// Installs the in-memory callbacks.
inline void InstallMemoryCallbacks()
{
    VOXLER_File_SetCallbacks(memory_file::Open, memory_file::Close, memory_file::Read,
                             memory_file::Seek, memory_file::Tell);
}

// Handles of the memory callbacks that are open now.
inline int OpenMemoryFiles() { return memory_file::OpenHandles; }

// The name that opens the bytes through these callbacks.
inline const char *MemoryFileName(const std::vector<uint8_t> &bytes)
{
    return reinterpret_cast<const char *>(&bytes);
}

}  // namespace mirelo_test

#endif
