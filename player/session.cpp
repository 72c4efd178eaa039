// session.cpp - loading with reasons, and the dry run. The dry run drives the
// song's tick hook itself after TUNORA_StartRender, without mixing: the tick
// sequence and the frames between ticks are exactly those of a render, at a
// small fraction of its cost.
#include "session.h"

#include "module_file.h"
#include "terminal.h"


#include <cstdio>

namespace mirelo_player {
namespace {

// Facts the library may refuse a module for; named only when it does.
std::string RefusalHint(const ModuleInfo &m)
{
    if (!m.problem.empty()) return m.problem;
    if (m.channels < 1 || m.channels > 32)
        return std::to_string(m.channels) + " channels (1 to 32 can play)";
    if (m.songlength < 1 || m.songlength > 256)
        return "song length " + std::to_string(m.songlength) + " (1 to 256 orders)";
    if (m.instruments < 0 || m.instruments > 128)
        return std::to_string(m.instruments) + " instruments (at most 128)";
    return "the loader refused it";
}

std::string TruncatedReason(const ModuleInfo &m)
{
    return "truncated XM module: its layout needs " + std::to_string(m.needed) +
           " bytes, the file has " + std::to_string(m.size);
}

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

// The song as the loader made it, in the module's playback mode.
TUNORA_SONG *LoadSong(const Module &m)
{
    TUNORA_SONG *song = TUNORA_LoadSong(MemoryName(m.bytes).c_str(), nullptr);
    if (song) TUNORA_SetMode(song, m.mode);
    return song;
}

}  // namespace

Module::~Module()
{
    if (song) {
        if (watch) WatchUninstall(*watch, song);
        TUNORA_FreeSong(song);
    }
}

bool LoadModule(const std::string &path, Module &m, std::string &reason, int32_t mode)
{
    m.path = path;
    m.mode = mode;
    if (!ReadInput(path, m.bytes, reason)) return false;
    m.info = ProbeModule(m.bytes);
    // A file that ends early is refused even where the loader would fill the
    // gap with silence: what plays would not be the module.
    if (m.info.truncated()) {
        reason = TruncatedReason(m.info);
        return false;
    }
    m.song = LoadSong(m);
    if (!m.song) {
        reason = "malformed XM module: " + RefusalHint(m.info);
        return false;
    }
    return true;
}

bool DryRun(Module &m, const Limits &limits, const RowSink &sink, std::string &reason)
{
    if (!m.watch) m.watch = std::make_unique<SongWatch>();
    SongWatch &w = *m.watch;
    w.rate = limits.rate;
    WatchInstall(w, m.song);
    w.recording = true;
    WatchRestart(w, limits.laps);
    TUNORA_StartRender(m.song);
    TUNORA_SONG *song = m.song;
    while (!w.ended && (limits.capframes == 0 || w.frames < limits.capframes) && !StopSignal()) {
        song->ontick(song);
        if (w.rowstarted && sink && !sink(w)) break;
    }
    TUNORA_StopSong(song);
    WatchUninstall(w, song);
    w.recording = false;
    m.capped = !w.ended;
    m.frames = m.capped ? limits.capframes : w.endframe;

    TUNORA_FreeSong(m.song);
    m.song = StopSignal() ? nullptr : LoadSong(m);
    if (!m.song) {
        reason = StopSignal() ? "" : "cannot load it a second time";
        return false;
    }
    return true;
}

}  // namespace mirelo_player
