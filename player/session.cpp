// session.cpp - loading with reasons, the song's span from the library's own
// length scan, and where its orders start from the library's row walk.
#include "session.h"

#include "module_file.h"
#include "terminal.h"

#include <cstdio>
#include <mutex>

namespace mirelo_player {
namespace {

// Standard input can be read only once; a second play of "-" takes these.
std::vector<uint8_t> &StandardInputBytes()
{
    static std::vector<uint8_t> bytes;
    return bytes;
}

// The song as the loader made it (song and result from the library's
// load), in the playback mode given; null with the reason from the result.
TUNORA_SONG *Loaded(Module &m, TUNORA_SONG *song, const TUNORA_LOADRESULT &result,
                    std::string &reason)
{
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

// The first lap's rows from the library's walk: where each order starts
// first. A signal ends the walk at once.
bool NoteOrder(const TUNORA_ROWEVENT *r, void *user)
{
    if (r->lap > 0 || StopSignal()) return false;
    uint64_t &first = (*static_cast<OrderStarts *>(user))[size_t(r->order)];
    if (first == kNeverReached) first = r->frame;
    return true;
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
    TUNORA_LOADRESULT result{};
    TUNORA_SONG *song = nullptr;
    if (path != "-") {
        if (!LoadModuleFile(path, song, result, reason)) return false;
    } else {
        // The renders of a batch (the stems of "-") load it on several threads.
        static std::mutex reading;
        const std::lock_guard<std::mutex> hold(reading);
        std::vector<uint8_t> &kept = StandardInputBytes();
        if (kept.empty() && !ReadModuleFile(path, kept, reason)) return false;
        song = TUNORA_LoadSongMemory(kept.data(), kept.size(), nullptr, &result);
    }
    m.song = Loaded(m, song, result, reason);
    return m.song != nullptr;
}

void MuteChannels(const Module &m, uint32_t muted)
{
    for (int32_t c = 0; c < m.song->channelcount && c < 32; c++)
        TUNORA_SetChannelMute(m.song, c, (muted >> c) & 1);
}

bool SongSpan(const Module &m, int32_t rate, int32_t laps, uint64_t capframes, Span &span,
              OrderStarts *orders)
{
    TUNORA_LENGTH length{};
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
    if (!scan.measured) return false;
    if (orders) {
        orders->fill(kNeverReached);
        TUNORA_WalkRows(m.song, rate, NoteOrder, orders);
    }
    span.lap = length.frames;
    span.endless = length.capped;
    span.frames = length.frames * uint64_t(laps + 1);
    span.capped = capframes > 0 && capframes < span.frames;
    if (span.capped) span.frames = capframes;
    return true;
}

}  // namespace mirelo_player
