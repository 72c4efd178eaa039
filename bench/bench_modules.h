// bench_modules.h - the modules the benchmarks use, as file bytes, and their
// loading through in-memory file callbacks: the demo module (composed at
// build time), the generated 4-, 16- and 32-channel songs and the
// several-MB sample module.
#ifndef MIRELO_BENCH_MODULES_H
#define MIRELO_BENCH_MODULES_H

#include "xm_bench_song.h"
#include "mirelo.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace benchbytes {

constexpr int kOrders = 24;  // 3:04 per generated song

inline std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// "demo", "gen4", "gen16", "gen32" or "bigsamples"; empty for anything else.
inline const std::vector<uint8_t> &Module(const std::string &name)
{
    static std::map<std::string, std::vector<uint8_t>> made;
    auto found = made.find(name);
    if (found != made.end()) return found->second;
    std::vector<uint8_t> bytes;
    if (name == "demo") bytes = ReadFile(MIRELO_DEMO_XM);
    if (name == "gen4") bytes = xmw::write(benchsong::Make(4, kOrders));
    if (name == "gen16") bytes = xmw::write(benchsong::Make(16, kOrders));
    if (name == "gen32") bytes = xmw::write(benchsong::Make(32, kOrders));
    if (name == "bigsamples") bytes = xmw::write(benchsong::Make(8, 2, 400000));
    if (name == "big60") bytes = xmw::write(benchsong::Make(8, 2, 6150000));  // 60 MB of samples
    return made.emplace(name, std::move(bytes)).first->second;
}

// In-memory file callbacks: the name is the address of the byte vector.
struct Handle {
    const std::vector<uint8_t> *bytes;
    int32_t position;
};

inline void *Open(const char *name)
{
    return new Handle{reinterpret_cast<const std::vector<uint8_t> *>(name), 0};
}
inline void Close(void *h) { delete static_cast<Handle *>(h); }
inline int32_t Read(void *buffer, int32_t size, void *h)
{
    Handle *f = static_cast<Handle *>(h);
    const int32_t left = int32_t(f->bytes->size()) - f->position;
    const int32_t n = size < 0 ? 0 : size < left ? size : left;
    if (n > 0) std::memcpy(buffer, f->bytes->data() + f->position, size_t(n));
    f->position += n;
    return n;
}
inline int32_t Seek(void *h, int32_t offset, uint8_t mode)
{
    Handle *f = static_cast<Handle *>(h);
    const int32_t size = int32_t(f->bytes->size());
    int32_t to = mode == 0 ? offset : mode == 1 ? f->position + offset : size + offset;
    f->position = to < 0 ? 0 : to > size ? size : to;
    return 0;
}
inline int32_t Tell(void *h) { return static_cast<Handle *>(h)->position; }

// The engine offline at rate, with these callbacks (it wants them first).
inline bool InitOffline(int32_t rate)
{
    VOXLER_File_SetCallbacks(Open, Close, Read, Seek, Tell);
    return VOXLER_InitOffline(rate);
}

inline TUNORA_SONG *Load(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty()) return nullptr;
    VOXLER_File_SetCallbacks(Open, Close, Read, Seek, Tell);
    return TUNORA_LoadSong(reinterpret_cast<const char *>(&bytes), nullptr);
}

// Bytes of 16-bit sample data the song holds in memory.
inline int64_t SampleBytes(const TUNORA_SONG *song)
{
    int64_t bytes = 0;
    for (int i = 0; i < song->instrumentcount; i++)
        for (int j = 0; j < song->instrument[i].samplecount && j < TUNORA_SAMPLESLOTS; j++)
            if (song->instrument[i].sample[j])
                bytes += (int64_t(song->instrument[i].sample[j]->length) + 8) * 2;
    return bytes;
}

}  // namespace benchbytes

#endif
