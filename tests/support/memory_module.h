// memory_module.h - loads modules from bytes held in the test, through the
// library's file callbacks (memory_file.h), so each test states its fixture
// in code.
#ifndef MIRELO_TEST_MEMORY_MODULE_H
#define MIRELO_TEST_MEMORY_MODULE_H

#include "memory_file.h"
#include "mirelo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_test {

// Installs the callbacks and loads the bytes as a song (null on refusal).
TUNORA_SONG *LoadFromBytes(const std::vector<uint8_t> &bytes,
                           TUNORA_SAMPLELOADER loader = nullptr);

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string &path);

// The paths of the .xm files in MIRELO_CORPUS_DIR, by name; empty when the
// folder is not there (the test then skips, saying so).
std::vector<std::string> CorpusModules();

}  // namespace mirelo_test

#endif
