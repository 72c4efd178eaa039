// memory_module.h - loads modules from bytes held in the test, through the
// library's file callbacks, so each test states its fixture in code.
#ifndef MIRELO_TEST_MEMORY_MODULE_H
#define MIRELO_TEST_MEMORY_MODULE_H

#include "mirelo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_test {

// Installs the in-memory callbacks: the open callback's name is the address
// of a std::vector<uint8_t> holding the file's bytes.
void InstallMemoryCallbacks();

// Installs the callbacks and loads the bytes as a song (null on refusal).
TUNORA_SONG *LoadFromBytes(const std::vector<uint8_t> &bytes,
                           TUNORA_SAMPLELOADER loader = nullptr);

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string &path);

// Open handles of the memory callbacks that are not closed yet.
int OpenMemoryFiles();

}  // namespace mirelo_test

#endif
