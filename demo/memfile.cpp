// memfile.cpp - the demo's in-memory module file (see memfile.h). The library
// calls these through its file table while it loads the embedded module.
#include "memfile.h"

#include <cstdlib>
#include <cstring>

void *memopen(const char *)
{
    MEMFILE *file = static_cast<MEMFILE *>(calloc(1, sizeof(MEMFILE)));
    if (!file) return nullptr;
    file->length = music_size;
    file->data = static_cast<uint8_t *>(malloc(size_t(file->length)));
    // A failed copy fails the open: the library then reports that no module
    // was found instead of reading through a null buffer.
    if (!file->data) {
        free(file);
        return nullptr;
    }
    file->position = 0;
    memcpy(file->data, music, size_t(file->length));
    return file;
}

void memclose(void *handle)
{
    MEMFILE *file = static_cast<MEMFILE *>(handle);
    if (!file) return;
    free(file->data);
    free(file);
}

int32_t memread(void *buffer, int32_t size, void *handle)
{
    MEMFILE *file = static_cast<MEMFILE *>(handle);
    // The position never leaves 0..length (memseek clamps both ends), so the
    // remainder is never negative and no copy starts outside the data.
    const int32_t left = file->length - file->position;
    if (size < 0) size = 0;
    if (size >= left) size = left;
    if (size > 0) memcpy(buffer, file->data + file->position, size_t(size));
    file->position += size;
    return size;
}

int32_t memseek(void *handle, int32_t offset, uint8_t mode)
{
    MEMFILE *file = static_cast<MEMFILE *>(handle);
    // 64 bits: a relative seek by a huge offset must not wrap around.
    int64_t position = file->position;
    if (mode == 0) position = offset;
    else if (mode == 1) position += offset;
    else if (mode == 2) position = int64_t(file->length) + offset;
    if (position > file->length) position = file->length;
    // A negative position clamps to 0: only a malformed module asks for one,
    // and a later read must not copy from before the data.
    if (position < 0) position = 0;
    file->position = int32_t(position);
    return 0;
}

int32_t memtell(void *handle) { return static_cast<MEMFILE *>(handle)->position; }
