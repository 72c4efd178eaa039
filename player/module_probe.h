// module_probe.h - what the player reads from a module file itself: the
// names the song record does not keep (title, instruments, samples), and a
// walk of the file's layout that tells a truncated file from a refused one.
#ifndef MIRELO_PLAYER_MODULE_PROBE_H
#define MIRELO_PLAYER_MODULE_PROBE_H

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_player {

struct SampleInfo {
    std::string name;
    uint32_t frames = 0;   // length in frames
    uint8_t bits = 8;      // 8 or 16 as stored
    uint8_t loop = 0;      // 0 none, 1 forward, 2 ping-pong
};

struct InstrumentInfo {
    std::string name;
    std::vector<SampleInfo> samples;
};

struct ModuleInfo {
    std::string title;                    // 20-byte module name, cleaned
    std::string tracker;                  // 20-byte tracker name, cleaned
    uint16_t version = 0;                 // format version, 0x0104 for FT2 files
    int32_t songlength = 0;               // order entries, as stored (signed 16-bit)
    int32_t restart = 0;
    int32_t channels = 0;
    int32_t patterns = 0;                 // patterns stored in the file
    int32_t instruments = 0;
    uint16_t flags = 0;                   // bit 0: linear frequency table
    int32_t tempo = 0;
    int32_t bpm = 0;
    std::vector<InstrumentInfo> instrument;
    uint64_t size = 0;                    // bytes in the file
    uint64_t needed = 0;                  // bytes the layout asks for (walk stops at a refusal)
    std::string problem;                  // first layout fault found, empty if none
    bool truncated() const { return needed > size; }
};

// Walks the module's bytes (its signature already checked) the way the XM
// loader reads them: the header at 0, patterns from 60 + header size, each
// instrument after the previous one's sample data. Never trusts a count
// beyond the bytes there are.
ModuleInfo ProbeModule(const std::vector<uint8_t> &bytes);

// Cleans a fixed-width name field: control bytes become spaces, bytes above
// 0x7E become '?', trailing spaces go.
std::string CleanName(const uint8_t *bytes, size_t n);

}  // namespace mirelo_player

#endif
