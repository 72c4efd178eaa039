// player_trace.h - drives the XM player tick by tick for the tests: small
// modules built with the XM writer, a song started through the offline
// path, per-tick traces of a channel field or of the whole position, and
// the FNV-1a hash of rendered PCM that the golden renders compare.
#ifndef MIRELO_TEST_PLAYER_TRACE_H
#define MIRELO_TEST_PLAYER_TRACE_H

#include "mirelo_internal.h"
#include "default_engine.h"
#include "xm_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_test {

// One cell of a fixture pattern.
struct Put {
    int row;
    int channel;
    xmw::Cell cell;
};

// A looping 16-bit sample of 4096 frames (a saw wave), volume 64, pan 128.
xmw::Sample LoopSample();

// A module with `channels` channels, tempo 6, 125 BPM, linear table, one
// instrument (LoopSample) and one pattern of `rows` rows holding the cells.
xmw::Module OnePatternModule(const std::vector<Put> &cells, int rows = 16, int channels = 2);

// Writes the cells into pattern `pattern` of the module.
void PutCells(xmw::Module &m, int pattern, const std::vector<Put> &cells);

// Starts a loaded song for stepping: the offline engine at 44100 Hz and
// TUNORA_StartRender, which resets the position and links music channel i
// to voice i as playback does. The caller then calls TUNORA_UpdateXM.
bool StartTicking(TUNORA_SONG *song);

// What a trace reads after each tick.
using Field = int32_t (*)(const TUNORA_SONG *song, const TUNORA_CHANNEL *c);

// The fields the traces read most.
inline int32_t Period(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->period; }
inline int32_t PeriodDelta(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->perioddelta; }
inline int32_t NotePeriod(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->noteperiod; }
inline int32_t Volume(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->volume; }
inline int32_t VolumeDelta(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->volumedelta; }
inline int32_t Pan(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->pan; }
inline int32_t Flags(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->updateflags; }
inline int32_t Triggered(const TUNORA_SONG *, const TUNORA_CHANNEL *c)
{
    return (c->updateflags & UPDATE_TRIGGER) ? 1 : 0;
}
inline int32_t VolEnvValue(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->volenvvalue; }
inline int32_t FadeVolume(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->fadevolume; }
inline int32_t GlobalVol(const TUNORA_SONG *s, const TUNORA_CHANNEL *) { return s->globalvol; }
inline int32_t Tempo(const TUNORA_SONG *s, const TUNORA_CHANNEL *) { return s->tempo; }
inline int32_t Bpm(const TUNORA_SONG *s, const TUNORA_CHANNEL *) { return s->bpm; }
inline int32_t SyncMarker(const TUNORA_SONG *s, const TUNORA_CHANNEL *) { return s->syncmarker; }

// Loads the module, sets its playback mode, starts it and returns `field`
// of music channel `channel` after each of `ticks` calls of TUNORA_UpdateXM.
// Empty when the module does not load.
std::vector<int32_t> TraceField(const xmw::Module &m, int ticks, int channel, Field field,
                                int32_t mode = TUNORA_MODE_DESIGNED);

// One line per tick: "order row tick |" and, for each channel,
// "period volume pan" (the state after the tick). The position is the one
// the tick processed: the row's cells, not a row a pattern loop moved to.
std::string TraceLine(const TUNORA_SONG *song, int32_t order, int32_t row, int32_t tick,
                      int channels);

// Loads the module, sets its playback mode, starts it and returns the
// TraceLine of each of `ticks` calls of TUNORA_UpdateXM for its first
// `channels` channels.
std::string TraceTicks(const xmw::Module &m, int ticks, int channels,
                       int32_t mode = TUNORA_MODE_DESIGNED);

// 64-bit FNV-1a over the samples as little-endian bytes, continued from h.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
uint64_t Fnv1a64(const int16_t *samples, size_t count, uint64_t h = kFnvOffset);

// One channel field traced tick by tick from the song's start, as a table row.
struct FieldCase {
    const char *name;
    xmw::Module module;
    Field field;
    std::vector<int32_t> expected;  // after each tick from the song's start
    int channel = 0;
};

// Checks every row of the table, naming the failing case.
void CheckFields(const std::vector<FieldCase> &cases);

}  // namespace mirelo_test

#endif
