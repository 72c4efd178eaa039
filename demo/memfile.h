// memfile.h - the demo's in-memory module file: five callbacks for the
// library's file table that serve the module embedded in the program.
// Each open makes its own copy of the array, so handles never share a
// position or a buffer.
#ifndef MIRELO_DEMO_MEMFILE_H
#define MIRELO_DEMO_MEMFILE_H

#include <cstdint>

// The embedded module. Defined by the generated header that the program
// including it compiles in (music.h), once per program.
extern const uint8_t music[];
extern const int32_t music_size;

// One open handle.
struct MEMFILE {
    int32_t length;    // bytes in data; always music_size
    int32_t position;  // read offset in bytes, 0..length
    uint8_t *data;     // private copy of the module, owned by the record
};

// The name is ignored: every open serves the embedded module. Null only when
// memory for the record or its copy cannot be had.
void *memopen(const char *name);
void memclose(void *handle);
// Copies up to size bytes from the position on; shortened at the end, never
// refused. Returns the bytes copied.
int32_t memread(void *buffer, int32_t size, void *handle);
// mode 0 from the start, 1 from the position, 2 from the end; other modes do
// not move. The result is clamped into 0..length. Always returns 0.
int32_t memseek(void *handle, int32_t offset, uint8_t mode);
int32_t memtell(void *handle);

#endif
