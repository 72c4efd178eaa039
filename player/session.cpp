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

// The song as the loader made it, in the module's playback mode; null with
// the reason from the library's load result. A load with repairs is named
// on one line the first time.
TUNORA_SONG *LoadSong(Module &m, std::string &reason)
{
    TUNORA_LOADRESULT result{};
    TUNORA_SONG *song = TUNORA_LoadSongMemory(m.bytes.data(), m.bytes.size(), nullptr, &result);
    const std::string message = result.message[0] ? result.message : TUNORA_ResultText(result.code);
    if (!song) {
        reason = message;
        return nullptr;
    }
    if (result.warnings && !m.warnings)
        std::fprintf(stderr, "mirelo: %s: loaded with repairs: %s\n", Printable(m.path).c_str(),
                     message.c_str());
    m.warnings = result.warnings;
    m.repair = message;
    TUNORA_SetMode(song, m.mode);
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
    m.song = LoadSong(m, reason);
    return m.song != nullptr;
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
    m.song = StopSignal() ? nullptr : LoadSong(m, reason);
    if (!m.song) {
        if (StopSignal()) reason.clear();
        return false;
    }
    return true;
}

}  // namespace mirelo_player
