// session.cpp - loading with reasons, and the song's span from the library's
// own length scan.
#include "session.h"

#include "module_file.h"
#include "row_clock.h"
#include "terminal.h"

#include <cstdio>

namespace mirelo_player {
namespace {

// Standard input can be read only once; a second play of "-" takes these.
std::vector<uint8_t> &StandardInputBytes()
{
    static std::vector<uint8_t> bytes;
    return bytes;
}

bool ReadInput(const std::string &path, std::vector<uint8_t> &bytes, std::string &reason)
{
    if (path != "-") return ReadModuleFile(path, bytes, reason);
    std::vector<uint8_t> &kept = StandardInputBytes();
    if (kept.empty() && !ReadModuleFile(path, kept, reason)) return false;
    bytes = kept;
    return true;
}

// The song as the loader made it, in the playback mode given; null with
// the reason from the library's load result.
TUNORA_SONG *LoadSong(Module &m, const std::vector<uint8_t> &bytes, std::string &reason)
{
    TUNORA_LOADRESULT result{};
    TUNORA_SONG *song = TUNORA_LoadSongMemory(bytes.data(), bytes.size(), nullptr, &result);
    const std::string message = result.message[0] ? result.message : TUNORA_ResultText(result.code);
    if (!song) {
        reason = message;
        return nullptr;
    }
    m.warnings = result.warnings;
    m.repair = message;
    if (result.warnings)
        std::fprintf(stderr, "mirelo: %s: loaded with repairs: %s\n", Printable(m.path).c_str(),
                     message.c_str());
    TUNORA_SetMode(song, m.mode);
    return song;
}

}  // namespace

Module::~Module()
{
    if (song) TUNORA_FreeSong(song);
}

bool LoadModule(const std::string &path, Module &m, std::string &reason, int32_t mode)
{
    m.path = path;
    m.mode = mode;
    std::vector<uint8_t> bytes;
    if (!ReadInput(path, bytes, reason)) return false;
    m.song = LoadSong(m, bytes, reason);
    return m.song != nullptr;
}

void MuteChannels(const Module &m, uint32_t muted)
{
    for (int32_t c = 0; c < m.song->channelcount && c < 32; c++)
        TUNORA_SetChannelMute(m.song, c, (muted >> c) & 1);
}

bool SongSpan(const Module &m, int32_t rate, int32_t laps, uint64_t capframes, Span &span,
              std::array<uint64_t, 256> *orders)
{
    TUNORA_LENGTH length{};
    // The library's scan runs the song's ticks: the clock learns the orders
    // on the way, at no cost of its own.
    static RowClock clock;
    if (orders) ClockStart(clock, m.song);
    // A long song's scan takes a while, and the library cannot cut it short.
    struct Scan {
        TUNORA_SONG *song;
        int32_t rate;
        TUNORA_LENGTH *length;
        bool measured;
    } scan{m.song, rate, &length, false};
    RunInterruptibly(
        [](void *c) {
            Scan &s = *static_cast<Scan *>(c);
            s.measured = TUNORA_GetLength(s.song, s.rate, s.length);
        },
        &scan);
    const bool measured = scan.measured;
    if (orders) {
        ClockStop(clock, m.song);
        *orders = clock.orderfirst;
    }
    if (!measured) return false;
    span.lap = length.frames;
    span.endless = length.capped;
    span.frames = length.frames * uint64_t(laps + 1);
    span.capped = capframes > 0 && capframes < span.frames;
    if (span.capped) span.frames = capframes;
    return true;
}

}  // namespace mirelo_player
