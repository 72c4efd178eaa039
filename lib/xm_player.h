// xm_player.h - what the row processing (xm_player.cpp) and the tick effects
// (xm_tick_effects.cpp) share: locating a row's cells, choosing a channel's
// instrument and sample, and the per-tick envelope and fade-out steps.
#ifndef MIRELO_XM_PLAYER_H
#define MIRELO_XM_PLAYER_H

#include "mirelo_internal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

// Points an envelope of a file can hold; counts above it are clamped so that
// no walk reads the zero tail of the 20-entry arrays as if it were data.
constexpr int32_t TUNORA_XM_ENVPOINTS = 12;
// Slides without a limit of their own (period: 2xx, E1y, E2y, X1y, X2y; pan:
// the volume column) stop here: far past any audible period or any pan the
// hand-over does not already limit to 0..255, and short of the 32-bit
// overflow that hours of sliding would reach.
constexpr int32_t TUNORA_XM_SLIDELIMIT = 1 << 30;

// Tracker mode only: the note stops; its voice fades out and the channel
// plays nothing until the next note (a sample offset past the end).
constexpr uint8_t UPDATE_CUT = 0x40;

// The linear periods the tracker has a frequency for: 13 octaves of 768
// units. Past it a note falls silent in tracker mode.
constexpr int32_t TUNORA_XM_TRACKERLASTPERIOD = 13 * 768;

// Tracker mode: the rules that follow FastTracker 2 rather than the design
// (TUNORA_SetMode); each branch that asks this names its rule.
inline bool TUNORA_XM_Tracker(const TUNORA_SONG *song)
{
    return song->mode == TUNORA_MODE_TRACKER;
}

// A tracker-mode effect table: the designed table with the entries that
// differ, so every difference is named where the table is made.
template <typename Effect, size_t N>
constexpr std::array<Effect, N> TUNORA_XM_TrackerTable(
    const Effect (&designed)[N], std::initializer_list<std::pair<size_t, Effect>> differences)
{
    std::array<Effect, N> table{};
    for (size_t i = 0; i < N; i++) table[i] = designed[i];
    for (const auto &[number, effect] : differences) table[number] = effect;
    return table;
}

// XM effect numbers a cell can hold: 0..35 (0..9, then A..Z).
constexpr int TUNORA_XM_EFFECTS = 36;

// The high and low nibble of a byte: x and y of an effect parameter, the
// command and the value of a volume-column byte, the two speeds of a slide.
inline uint8_t TUNORA_XM_HighNibble(uint8_t byte) { return uint8_t(byte >> 4); }
inline uint8_t TUNORA_XM_LowNibble(uint8_t byte) { return uint8_t(byte & 15); }
// x and y of a cell's effect parameter.
inline uint8_t TUNORA_XM_ParamHigh(const TUNORA_NOTE *n) { return TUNORA_XM_HighNibble(n->param); }
inline uint8_t TUNORA_XM_ParamLow(const TUNORA_NOTE *n) { return TUNORA_XM_LowNibble(n->param); }

// EDy with y > 0: the cell's note waits for tick y.
inline bool TUNORA_XM_IsNoteDelay(const TUNORA_NOTE *n)
{
    return n->effect == 14 && TUNORA_XM_ParamHigh(n) == 0xD && TUNORA_XM_ParamLow(n) != 0;
}

// The period of a note (cell note + relative note - 1) at a finetune.
inline int32_t TUNORA_XM_NotePeriod(const TUNORA_SONG *song, uint8_t realnote, int8_t finetune)
{
    if (song->flags & 1) return 7680 - 64 * realnote - finetune / 2;
    return TUNORA_XM_GetAmigaPeriod(realnote, finetune);
}

// What a channel's instrument and note select.
struct TUNORA_XMSOUND {
    TUNORA_INSTRUMENT *instrument;  // never null: the dummy stands in
    TUNORA_SAMPLE *sample;          // never null: the dummy stands in
    int8_t *finetune;               // where the sample's finetune is kept for this
                                    // playback; null for the dummy (finetune 0)
};

// Music channels the song's rows drive: channelcount, at most the pool.
inline int32_t TUNORA_XM_ChannelsInUse(const TUNORA_SONG *song)
{
    if (song->channelcount <= 0) return 0;
    return song->channelcount < TUNORA_CHANNELS ? song->channelcount : TUNORA_CHANNELS;
}

// The pattern an order position names, or null when the position is outside
// the song or names a pattern the song lacks (the loader rules both out; a
// malformed or seeked position must still never read past the arrays).
inline const TUNORA_PATTERN *TUNORA_XM_PatternAt(const TUNORA_SONG *song, int32_t order)
{
    if (order < 0 || order >= song->songlength || order >= 256 || !song->pattern) return nullptr;
    const int32_t number = song->ordertable[order];
    if (number >= song->patterncount) return nullptr;
    return &song->pattern[number];
}

// Rows of the pattern at an order position; 0 (finished at once) when there
// is none.
inline int32_t TUNORA_XM_RowsAt(const TUNORA_SONG *song, int32_t order)
{
    const TUNORA_PATTERN *p = TUNORA_XM_PatternAt(song, order);
    return p && p->rows > 0 ? p->rows : 0;
}

// The cells of a row past its pattern's end: empty.
inline constexpr TUNORA_NOTE TUNORA_XM_EMPTYROW[TUNORA_CHANNELS] = {};

// The channelcount cells of one row, or null when the row has none to read:
// no pattern, no cell data, no channels, or a row before 0 or past 255. A
// row past the pattern's end (tracker mode enters one a pattern loop sends
// the song to) reads as empty cells.
inline const TUNORA_NOTE *TUNORA_XM_RowCells(const TUNORA_SONG *song, int32_t order, int32_t row)
{
    const TUNORA_PATTERN *p = TUNORA_XM_PatternAt(song, order);
    if (!p || !p->data || song->channelcount <= 0) return nullptr;
    if (row < 0 || row > 255) return nullptr;
    if (row >= p->rows) return song->channelcount <= TUNORA_CHANNELS ? TUNORA_XM_EMPTYROW : nullptr;
    return &p->data[int64_t(row) * song->channelcount];
}

// The row the sequencer enters for the row planned next in a pattern of rows
// rows: a row the pattern lacks (a break past a shorter pattern) plays row 0,
// but in tracker mode one a pattern loop sent the song to is entered as it
// is, past the pattern's end too, and plays as an empty row.
inline int32_t TUNORA_XM_EnteredRow(const TUNORA_SONG *song, int32_t row, int32_t rows)
{
    if (row >= 0 && row < rows) return row;
    return song->nextrowlooped && row >= 0 && row <= 255 ? row : 0;
}

// The instrument and sample a channel plays: the dummies for an instrument
// number beyond the song's (the dummy's data is cleared again each time),
// the dummy sample for a note map slot past the slots or an empty slot.
// The finetune of the engine's playback (E5y writes it there, so the song
// stays as loaded and any number of engines may play it); a song record
// ticked by itself keeps it in the sample.
inline TUNORA_XMSOUND TUNORA_XM_SelectSound(TUNORA_SONG *song, const TUNORA_CHANNEL *c)
{
    if (c->instrument >= song->instrumentcount || !song->instrument) {
        // Read before written: engines on other threads share the dummy.
        if (TUNORA_DummySample.data) TUNORA_DummySample.data = nullptr;
        return {&TUNORA_DummyInstrument, &TUNORA_DummySample, nullptr};
    }
    TUNORA_INSTRUMENT *ins = &song->instrument[c->instrument];
    // c->note only ever holds a cell note 1..96 minus 1; the bound keeps any
    // other value off the 96-entry map.
    const uint8_t slot = c->note < 96 ? ins->notemap[c->note] : TUNORA_SAMPLESLOTS;
    TUNORA_SAMPLE *s = slot < TUNORA_SAMPLESLOTS ? ins->sample[slot] : nullptr;
    if (!s) return {ins, &TUNORA_DummySample, nullptr};
    VOXLER_ENGINE *e = song->state ? song->state->engine : nullptr;
    int8_t *finetune = e ? &e->finetunes[c->instrument * TUNORA_SAMPLESLOTS + slot] : &s->finetune;
    return {ins, s, finetune};
}

inline int8_t TUNORA_XM_Finetune(const TUNORA_XMSOUND &sound)
{
    return sound.finetune ? *sound.finetune : int8_t(0);
}

inline int32_t TUNORA_XM_EnvelopeCount(uint8_t count)
{
    return count < TUNORA_XM_ENVPOINTS ? count : TUNORA_XM_ENVPOINTS;
}

// A point's value as the envelope walk uses it: at most 64, as a malformed
// file may store more, which keeps every step and fraction within 32 bits.
inline int32_t TUNORA_XM_EnvelopeValue(const TUNORA_ENVPOINT &p)
{
    return p.value < 64 ? p.value : 64;
}

// One tick of the volume envelope, when it is on and not finished.
inline void TUNORA_XM_StepVolumeEnvelope(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins)
{
    if (!(ins->volenvflags & 1) || c->volenvdone) return;
    TUNORA_XM_ProcessEnvelope(c, &c->volenvpoint, &c->volenvtick, ins->volenvflags,
                              TUNORA_XM_EnvelopeCount(ins->volenvcount), ins->volenv,
                              ins->volloopend, ins->volloopstart, ins->volsustain,
                              &c->volenvvalue, &c->volenvfrac, &c->volenvdone, &c->volenvstep,
                              UPDATE_VOLUME);
}

// One tick of the panning envelope, when it is on and not finished.
inline void TUNORA_XM_StepPanEnvelope(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins)
{
    if (!(ins->panenvflags & 1) || c->panenvdone) return;
    TUNORA_XM_ProcessEnvelope(c, &c->panenvpoint, &c->panenvtick, ins->panenvflags,
                              TUNORA_XM_EnvelopeCount(ins->panenvcount), ins->panenv,
                              ins->panloopend, ins->panloopstart, ins->pansustain,
                              &c->panenvvalue, &c->panenvfrac, &c->panenvdone, &c->panenvstep,
                              UPDATE_PAN);
}

// Tracker mode: the panning envelope's tick count runs on while its sustain
// point holds, so a note released a tick or more after it got there never
// meets that point's tick again and keeps the pan it reached (the
// recording of PanSustainRelease); released on the tick it gets there, it
// goes on as designed.
inline void TUNORA_XM_TrackerStepPanEnvelope(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins)
{
    const int32_t tick = c->panenvtick;
    TUNORA_XM_StepPanEnvelope(c, ins);
    // only the sustain's hold leaves the count where it was
    if (!(ins->panenvflags & 1) || c->panenvdone || c->panenvtick != tick) return;
    c->panenvstep = 0;
    c->panenvfrac = c->panenvvalue * 65536;
    c->panenvtick += 1;
}

// The panning envelope's tick in the song's mode.
inline void TUNORA_XM_StepPanEnvelopeIn(const TUNORA_SONG *song, TUNORA_CHANNEL *c,
                                        const TUNORA_INSTRUMENT *ins)
{
    if (TUNORA_XM_Tracker(song)) {
        TUNORA_XM_TrackerStepPanEnvelope(c, ins);
    } else {
        TUNORA_XM_StepPanEnvelope(c, ins);
    }
}

// A released note fades by the instrument's fadeout on every tick; in
// tracker mode by that of the instrument the channel last restarted (a note
// without an instrument number keeps it, whatever instrument it plays).
inline void TUNORA_XM_StepFadeOut(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins,
                                  const TUNORA_SONG *song)
{
    if (!c->keyoff) return;
    c->fadevolume -= TUNORA_XM_Tracker(song) ? c->fadeoutspeed : ins->fadeout;
    if (c->fadevolume < 0) c->fadevolume = 0;
    c->updateflags |= UPDATE_VOLUME;
}

// The volume slides of the effect column (Axy, 5xy, 6xy, EAy, EBy) and of the
// volume column stop at 0 and 64. Up holds a volume above 64 (C80 can store
// one) to 64 even by a step of 0; down leaves it until it is below.
inline void TUNORA_XM_VolumeUp(TUNORA_CHANNEL *c, int32_t amount)
{
    c->volume += amount;
    if (c->volume > 64) c->volume = 64;
    c->updateflags |= UPDATE_VOLUME;
}

inline void TUNORA_XM_VolumeDown(TUNORA_CHANNEL *c, int32_t amount)
{
    c->volume -= amount;
    if (c->volume < 0) c->volume = 0;
    c->updateflags |= UPDATE_VOLUME;
}

// value + delta for the slides that have no limit of their own.
inline int32_t TUNORA_XM_SlideUnlimited(int32_t value, int32_t delta)
{
    const int64_t p = int64_t(value) + delta;
    if (p > TUNORA_XM_SLIDELIMIT) return TUNORA_XM_SLIDELIMIT;
    if (p < -TUNORA_XM_SLIDELIMIT) return -TUNORA_XM_SLIDELIMIT;
    return int32_t(p);
}

inline int32_t TUNORA_XM_Clamp(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Tracker mode: an instrument restart, which also sets the fade-out speed.
inline void TUNORA_XM_TrackerRestart(TUNORA_CHANNEL *c, const TUNORA_XMSOUND &sound)
{
    TUNORA_XM_Resetcptr(c, sound.sample);
    c->fadeoutspeed = sound.instrument->fadeout;
}

// Tracker mode: a global volume change reaches every channel on the tick it
// happens, the channels before the one that made it included.
void TUNORA_XM_TrackerSpreadGlobalVolume(TUNORA_SONG *song, int32_t before);

// Tracker mode: key off as the tracker does it. A note without a volume
// envelope goes silent through its volume (a later volume brings it back);
// one with an envelope is released.
inline void TUNORA_XM_TrackerKeyOff(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins)
{
    c->keyoff = 1;
    if (ins->volenvflags & 1) return;
    c->volume = 0;
    c->updateflags |= UPDATE_VOLUME;
}

// Tracker mode: the silence a tremor's off phase left holds until the volume
// changes (also on the ticks without tremor and on the next rows).
inline void TUNORA_XM_TrackerTremorHold(TUNORA_CHANNEL *c)
{
    if (!c->tremorsilent) return;
    if (c->volume != c->tremorvolume) {
        c->tremorsilent = 0;
        return;
    }
    c->volumedelta = -c->volume;
}

#endif
