// session.cpp - loading with reasons, and the dry run. The dry run drives the
// song's tick hook itself after TUNORA_StartRender, without mixing: the tick
// sequence and the frames between ticks are exactly those of a render, at a
// small fraction of its cost.
#include "session.h"

#include "mirelo_internal.h"  // VOXLER_ResetChannels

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

// The song as the loader made it, in the module's playback mode.
TUNORA_SONG *LoadSong(const Module &m)
{
    TUNORA_SONG *song = TUNORA_LoadSong(m.path.c_str(), nullptr);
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
    Probe probe = ProbeModule(path);
    if (probe.status != ProbeStatus::Ok) {
        reason = probe.reason;
        return false;
    }
    m.info = std::move(probe.info);
    m.song = LoadSong(m);
    // A file that ends early is refused even where the loader would fill the
    // gap with silence: what plays would not be the module.
    if (m.info.truncated()) {
        reason = TruncatedReason(m.info);
        return false;
    }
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
    while (!w.ended && (limits.capframes == 0 || w.frames < limits.capframes)) {
        song->ontick(song);
        if (w.rowstarted && sink) sink(w);
    }
    TUNORA_StopSong(song);
    WatchUninstall(w, song);
    w.recording = false;
    // The ticks left voices pointing into this song's samples; the next
    // playback must start from silence, as a fresh render does.
    VOXLER_ResetChannels();
    m.capped = !w.ended;
    m.frames = m.capped ? limits.capframes : w.endframe;

    TUNORA_FreeSong(m.song);
    m.song = LoadSong(m);
    if (!m.song) {
        reason = "cannot read it a second time";
        return false;
    }
    return true;
}

std::string FormatMs(uint64_t ms)
{
    char text[48];
    const uint64_t s = ms / 1000, h = s / 3600;
    if (h)
        std::snprintf(text, sizeof text, "%llu:%02u:%02u.%03u", (unsigned long long)h,
                      unsigned(s / 60 % 60), unsigned(s % 60), unsigned(ms % 1000));
    else
        std::snprintf(text, sizeof text, "%u:%02u.%03u", unsigned(s / 60), unsigned(s % 60),
                      unsigned(ms % 1000));
    return text;
}

}  // namespace mirelo_player
