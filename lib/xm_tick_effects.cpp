// xm_tick_effects.cpp - the XM effects of every tick of a row but the first:
// slides, portamentos, modulations, retriggers, note cut and delay, the
// volume column's running commands, envelopes and fade-out. Called by the
// tick sequencer (xm_player.cpp) whenever the song's tick is not 0.
#include "xm_player.h"

namespace {

// One channel's cell on a tick after the first.
struct TUNORA_XMTICKCELL {
    TUNORA_SONG *song;
    TUNORA_CHANNEL *c;
    const TUNORA_NOTE *n;
    TUNORA_XMSOUND sound;
};

using TUNORA_XMTICKEFFECT = void (*)(TUNORA_XMTICKCELL &);

// The vibrato offset comes from the current phase; then the phase moves.
void TUNORA_XM_VibratoStep(TUNORA_CHANNEL *c)
{
    TUNORA_XM_Vibrato(c);
    int32_t pos = c->vibpos + c->vibspeed;
    if (pos > 31) pos -= 64;
    c->vibpos = int8_t(pos);
}

// The volume slide of Axy, 5xx and 6xx: the high nibble wins.
void TUNORA_XM_VolumeSlideStep(TUNORA_CHANNEL *c)
{
    const uint8_t m = c->volslidemem;
    if (TUNORA_XM_HighNibble(m)) {
        TUNORA_XM_VolumeUp(c, TUNORA_XM_HighNibble(m));
    } else {
        TUNORA_XM_VolumeDown(c, TUNORA_XM_LowNibble(m));
    }
}

// --- the volume column, by the byte's high nibble --------------------------

void TUNORA_XM_ColumnNothing(TUNORA_XMTICKCELL &) {}

void TUNORA_XM_ColumnSlideDown(TUNORA_XMTICKCELL &r)
{
    TUNORA_XM_VolumeDown(r.c, TUNORA_XM_LowNibble(r.n->volume));
}

void TUNORA_XM_ColumnSlideUp(TUNORA_XMTICKCELL &r)
{
    TUNORA_XM_VolumeUp(r.c, TUNORA_XM_LowNibble(r.n->volume));
}

void TUNORA_XM_ColumnVibrato(TUNORA_XMTICKCELL &r)
{
    r.c->vibdepth = TUNORA_XM_LowNibble(r.n->volume);  // stored even when 0
    TUNORA_XM_VibratoStep(r.c);
}

// The column's pan slides have no limits; the hand-over limits the pan.
void TUNORA_XM_ColumnPanLeft(TUNORA_XMTICKCELL &r)
{
    r.c->pan = TUNORA_XM_SlideUnlimited(r.c->pan, -TUNORA_XM_LowNibble(r.n->volume));
    r.c->updateflags |= UPDATE_PAN;
}

void TUNORA_XM_ColumnPanRight(TUNORA_XMTICKCELL &r)
{
    r.c->pan = TUNORA_XM_SlideUnlimited(r.c->pan, TUNORA_XM_LowNibble(r.n->volume));
    r.c->updateflags |= UPDATE_PAN;
}

void TUNORA_XM_ColumnTonePorta(TUNORA_XMTICKCELL &r) { TUNORA_XM_Portamento(r.c); }

// Set volume, the fine slides, vibrato speed and set panning act on tick 0
// only.
constexpr TUNORA_XMTICKEFFECT TUNORA_XM_LaterColumn[16] = {
    TUNORA_XM_ColumnNothing, TUNORA_XM_ColumnNothing,                       // 0x00-0x1F
    TUNORA_XM_ColumnNothing, TUNORA_XM_ColumnNothing,                       // 0x20-0x3F
    TUNORA_XM_ColumnNothing, TUNORA_XM_ColumnNothing,                       // 0x40-0x5F
    TUNORA_XM_ColumnSlideDown, TUNORA_XM_ColumnSlideUp,                     // 0x60-0x7F
    TUNORA_XM_ColumnNothing, TUNORA_XM_ColumnNothing,                       // 0x80-0x9F
    TUNORA_XM_ColumnNothing, TUNORA_XM_ColumnVibrato,                       // 0xA0-0xBF
    TUNORA_XM_ColumnNothing, TUNORA_XM_ColumnPanLeft,                       // 0xC0-0xDF
    TUNORA_XM_ColumnPanRight, TUNORA_XM_ColumnTonePorta,                    // 0xE0-0xFF
};

// Tracker mode: the column's vibrato sets its depth on the row's first tick
// only; on the later ticks it vibrates at the depth the channel has (so with
// a 4xy in the same cell that depth is 4xy's, and the phase moves twice).
void TUNORA_XM_TrackerColumnVibrato(TUNORA_XMTICKCELL &r) { TUNORA_XM_VibratoStep(r.c); }

// Tracker mode: the tone portamento moves the period in the direction its
// note gave; once at the target the direction is "rising", so a period
// that another slide took past the target comes back to it at once, and
// without a direction (no note aimed it) nothing moves.
void TUNORA_XM_TrackerPortamento(TUNORA_CHANNEL *c)
{
    const int32_t speed = c->portaspeed * 4;
    if (c->portadir == 1) {
        c->period = TUNORA_XM_SlideUnlimited(c->period, speed);
        if (c->period >= c->portatarget) c->period = c->portatarget;
    } else if (c->portadir == 2) {
        c->period = TUNORA_XM_SlideUnlimited(c->period, -speed);
        if (c->period <= c->portatarget) c->period = c->portatarget;
    }
    if (c->portadir != 0 && c->period == c->portatarget) c->portadir = 1;
    c->updateflags |= UPDATE_FREQ;
}

void TUNORA_XM_TrackerColumnTonePorta(TUNORA_XMTICKCELL &r) { TUNORA_XM_TrackerPortamento(r.c); }

constexpr auto TUNORA_XM_TrackerLaterColumn = TUNORA_XM_TrackerTable<TUNORA_XMTICKEFFECT>(
    TUNORA_XM_LaterColumn,
    {{0xB, TUNORA_XM_TrackerColumnVibrato}, {0xF, TUNORA_XM_TrackerColumnTonePorta}});

// --- the effects, by number -------------------------------------------------

void TUNORA_XM_TickNothing(TUNORA_XMTICKCELL &) {}

// The arpeggio's offset for phase 0 (none), 1 (x) or 2 (y). The Amiga table
// gets the period difference, which is negative for a higher note.
void TUNORA_XM_ArpeggioStep(TUNORA_XMTICKCELL &r, int32_t phase)
{
    TUNORA_CHANNEL *c = r.c;
    const int32_t offset =
        phase == 1 ? TUNORA_XM_ParamHigh(r.n) : (phase == 2 ? TUNORA_XM_ParamLow(r.n) : 0);
    if (r.song->flags & 1) {
        c->perioddelta = 64 * offset;
    } else {
        const int32_t finetune = TUNORA_XM_Finetune(r.sound);
        c->perioddelta = TUNORA_XM_GetAmigaPeriod(c->realnote + offset, finetune) -
                         TUNORA_XM_GetAmigaPeriod(c->realnote, finetune);
    }
    c->updateflags |= UPDATE_FREQ;
}

// Offsets of x and y semitones on ticks 1 and 2 (mod 3).
void TUNORA_XM_TickArpeggio(TUNORA_XMTICKCELL &r)
{
    if (!r.n->param) return;
    TUNORA_XM_ArpeggioStep(r, r.song->tick % 3);
}

// Tracker mode, linear table: an arpeggio note above the tracker's highest,
// 15/16 of a semitone over B-7 (period 1540), plays that one, also when it
// is below the note the arpeggio starts from.
constexpr int32_t kTrackerArpeggioCeiling = 7680 - 64 * 95 - 4 * 15;
void TUNORA_XM_TrackerArpeggioCeiling(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (!(r.song->flags & 1) || c->perioddelta == 0) return;
    if (int64_t(c->period) - c->perioddelta < kTrackerArpeggioCeiling) {
        c->perioddelta = c->period - kTrackerArpeggioCeiling;
    }
}

// Tracker mode: the phase follows the ticks left in the row, t = speed -
// tick: t mod 3 while t is below 16; past that the tracker's table gives no
// offset at 16 and y above. A pattern delay's repeats count down from the
// speed again, their first tick included.
void TUNORA_XM_TrackerTickArpeggio(TUNORA_XMTICKCELL &r)
{
    if (!r.n->param) return;
    const int32_t tempo = r.song->tempo;
    const int32_t left = tempo > 0 ? tempo - r.song->tick % tempo : 0;
    const int32_t phase = left < 16 ? left % 3 : (left == 16 ? 0 : 2);
    TUNORA_XM_ArpeggioStep(r, phase);
    TUNORA_XM_TrackerArpeggioCeiling(r);
}

// The only pitch slide with a limit: period 56.
void TUNORA_XM_TickPortaUp(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    c->period -= 4 * c->portaupmem;
    c->perioddelta = 0;
    if (c->period < 56) c->period = 56;
    c->updateflags |= UPDATE_FREQ;
}

void TUNORA_XM_TickPortaDown(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    c->period = TUNORA_XM_SlideUnlimited(c->period, 4 * c->portadownmem);
    c->perioddelta = 0;
    c->updateflags |= UPDATE_FREQ;
}

void TUNORA_XM_TickTonePorta(TUNORA_XMTICKCELL &r)
{
    r.c->perioddelta = 0;
    TUNORA_XM_Portamento(r.c);
}

void TUNORA_XM_TrackerTickTonePorta(TUNORA_XMTICKCELL &r)
{
    r.c->perioddelta = 0;
    TUNORA_XM_TrackerPortamento(r.c);
}

void TUNORA_XM_TrackerTickTonePortaVolSlide(TUNORA_XMTICKCELL &r)
{
    TUNORA_XM_TrackerTickTonePorta(r);
    TUNORA_XM_VolumeSlideStep(r.c);
}

void TUNORA_XM_TickVibrato(TUNORA_XMTICKCELL &r) { TUNORA_XM_VibratoStep(r.c); }

void TUNORA_XM_TickTonePortaVolSlide(TUNORA_XMTICKCELL &r)
{
    r.c->perioddelta = 0;
    TUNORA_XM_Portamento(r.c);
    TUNORA_XM_VolumeSlideStep(r.c);
}

void TUNORA_XM_TickVibratoVolSlide(TUNORA_XMTICKCELL &r)
{
    TUNORA_XM_VibratoStep(r.c);
    TUNORA_XM_VolumeSlideStep(r.c);
}

void TUNORA_XM_TickTremolo(TUNORA_XMTICKCELL &r) { TUNORA_XM_Tremolo(r.c); }

void TUNORA_XM_TrackerTickTremolo(TUNORA_XMTICKCELL &r) { TUNORA_XM_TrackerTremolo(r.c); }

void TUNORA_XM_TickVolSlide(TUNORA_XMTICKCELL &r) { TUNORA_XM_VolumeSlideStep(r.c); }

void TUNORA_XM_TickGlobalVolSlide(TUNORA_XMTICKCELL &r)
{
    TUNORA_SONG *song = r.song;
    const uint8_t m = song->globalvolslide;
    if (TUNORA_XM_HighNibble(m)) {
        song->globalvol += TUNORA_XM_HighNibble(m);
        if (song->globalvol > 64) song->globalvol = 64;
    } else if (TUNORA_XM_LowNibble(m)) {
        song->globalvol -= TUNORA_XM_LowNibble(m);
        if (song->globalvol < 0) song->globalvol = 0;
    }
    // no flag: each channel takes the new value at its next volume update
}

void TUNORA_XM_TickPanSlide(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    const uint8_t m = c->panslidemem;
    if (TUNORA_XM_HighNibble(m)) {
        c->pan += TUNORA_XM_HighNibble(m);
        if (c->pan > 255) c->pan = 255;
    } else if (TUNORA_XM_LowNibble(m)) {
        c->pan -= TUNORA_XM_LowNibble(m);
        if (c->pan < 0) c->pan = 0;
    }
    c->updateflags |= UPDATE_PAN;
}

// Rxy's volume change by mode x; 0 and 8 change nothing.
int32_t TUNORA_XM_RetrigVolume(int32_t volume, uint8_t mode)
{
    constexpr int8_t kStep[16] = {0, -1, -2, -4, -8, -16, 0, 0, 0, 1, 2, 4, 8, 16, 0, 0};
    switch (mode) {
    case 6: return volume * 2 / 3;
    case 7: return volume >> 1;
    case 14: return volume * 3 / 2;
    case 15: return volume * 2;
    default: return volume + kStep[mode & 15];
    }
}

void TUNORA_XM_TickMultiRetrig(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (!c->retrigticks || r.song->tick % c->retrigticks != 0) return;
    if (c->retrigvolmode) {
        c->volume = TUNORA_XM_Clamp(TUNORA_XM_RetrigVolume(c->volume, c->retrigvolmode), 0, 64);
        c->updateflags |= UPDATE_VOLUME;
    }
    c->updateflags |= UPDATE_TRIGGER;
}

void TUNORA_XM_TickTremor(TUNORA_XMTICKCELL &r) { TUNORA_XM_Tremor(r.c); }

// Tracker mode: the tremor alternates an on and an off phase, counted on
// the ticks after the first only. A phase is counted down from the times
// in force when it began (x + 1 ticks on, y + 1 off), so a new Txy in
// mid-phase lets the running phase finish first. A tremor never given its
// times reads them from a zero parameter: a tick each. The first tick after
// an instrument's start begins an on phase. The silence of an off phase
// stays once the effect ends, until the volume changes
// (TUNORA_XM_TrackerTremorHold).
void TUNORA_XM_TrackerTickTremor(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (c->tremorpos == 0) {
        c->tremorphase = c->tremorphase ? 0 : 1;  // 1: on
        const uint8_t times = c->tremorphase ? c->tremoron : c->tremoroff;
        c->tremorpos = times ? times : 1;
    }
    c->tremorpos = uint8_t(c->tremorpos - 1);
    const bool off = c->tremorphase == 0;
    if (off) c->volumedelta = -c->volume;
    c->tremorsilent = off ? 1 : 0;
    c->tremorvolume = c->volume;
    c->updateflags |= UPDATE_VOLUME;
}

// Tracker mode: Kxx releases the note on tick xx (K00 on tick 0).
void TUNORA_XM_TrackerTickKeyOff(TUNORA_XMTICKCELL &r)
{
    if (r.song->tick == r.n->param) TUNORA_XM_TrackerKeyOff(r.c, r.sound.instrument);
}

// --- the extended effects, by x ---------------------------------------------

void TUNORA_XM_TickRetrigger(TUNORA_XMTICKCELL &r)
{
    const int32_t y = TUNORA_XM_ParamLow(r.n);
    if (y && r.song->tick % y == 0) {
        r.c->updateflags |= UPDATE_FREQ | UPDATE_VOLUME | UPDATE_TRIGGER;
    }
}

void TUNORA_XM_TickNoteCut(TUNORA_XMTICKCELL &r)
{
    if (r.song->tick != TUNORA_XM_ParamLow(r.n)) return;
    r.c->volume = 0;
    r.c->updateflags |= UPDATE_VOLUME;
}

// The delayed note starts on tick y; on the row's other ticks nothing but
// the auto-vibrato's frequency update reaches the mixer.
void TUNORA_XM_TickNoteDelay(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (r.song->tick != TUNORA_XM_ParamLow(r.n)) {
        c->updateflags &= uint8_t(~(UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_TRIGGER));
        return;
    }
    TUNORA_XM_Resetcptr(c, r.sound.sample);
    c->period = c->noteperiod;
    c->updateflags |= UPDATE_FREQ;
    if (r.n->volume) TUNORA_XM_ProcessVolumeByte(c, r.n->volume);
    c->updateflags |= UPDATE_TRIGGER;
}

// Tracker mode: a delayed note's envelopes take their first step on its
// start tick, as a note on a row's first tick does (the recordings of
// envretrig and delay1 fall a tick sooner than a start from the envelope's
// first point would).
void TUNORA_XM_TrackerDelayedEnvelopeStep(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins)
{
    TUNORA_XM_StepVolumeEnvelope(c, ins);
    TUNORA_XM_TrackerStepPanEnvelope(c, ins);
}

// Tracker mode: a delayed note starts on its tick; without a note in the
// cell the channel's last note starts again (with an instrument the cell
// named). The sample's volume and panning come only with an instrument
// number, the envelopes start over, and of the volume column only a volume
// or a panning acts then (its slides run on the row's other ticks).
void TUNORA_XM_TrackerDelayedNote(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (c->nextinstrument) {
        c->instrument = uint8_t(c->nextinstrument - 1);
        c->nextinstrument = 0;
    }
    r.sound = TUNORA_XM_SelectSound(r.song, c);
    const TUNORA_SAMPLE *s = r.sound.sample;
    c->realnote = uint8_t(c->note + s->relativenote);
    c->finetune = s->finetune;
    c->noteperiod = TUNORA_XM_NotePeriod(r.song, c->realnote, c->finetune);
    const int32_t volume = c->volume, pan = c->pan;
    TUNORA_XM_TrackerRestart(c, r.sound);
    if (!r.n->instrument) {
        c->volume = volume;
        c->pan = pan;
    }
    const uint8_t v = r.n->volume;
    if ((v >= 0x10 && v <= 0x50) || TUNORA_XM_HighNibble(v) == 0xC) TUNORA_XM_ProcessVolumeByte(c, v);
    TUNORA_XM_TrackerDelayedEnvelopeStep(c, r.sound.instrument);
    c->period = c->noteperiod;
    c->updateflags |= UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_TRIGGER;
}

// Tracker mode: a key-off note with EDy goes on sounding until tick y, then
// is released; the envelopes start over without the sample, so a note with
// a volume envelope holds at its sustain point and one without stays silent,
// unless the cell names an instrument: that gives the sounding sample's
// volume and panning back. Other delayed notes start as designed.
void TUNORA_XM_TrackerTickNoteDelay(TUNORA_XMTICKCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    // a pattern delay's repeats count their ticks from 0 again
    const int32_t tempo = r.song->tempo > 0 ? r.song->tempo : 1;
    // ED0 started its note on tick 0; before tick y the column goes on
    if (!TUNORA_XM_IsNoteDelay(r.n) || r.song->tick % tempo != TUNORA_XM_ParamLow(r.n)) return;
    if (r.n->note != 255) {
        TUNORA_XM_TrackerDelayedNote(r);
        return;
    }
    TUNORA_XM_TrackerKeyOff(c, r.sound.instrument);
    const int32_t volume = c->volume, pan = c->pan;
    TUNORA_XM_TrackerRestart(c, r.sound);
    if (!r.n->instrument) {
        c->volume = volume;
        c->pan = pan;
    }
    const uint8_t v = r.n->volume;
    if (v >= 0x10 && v <= 0x50) TUNORA_XM_ProcessVolumeByte(c, v);
}

constexpr TUNORA_XMTICKEFFECT TUNORA_XM_LaterExtended[16] = {
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // E0-E1
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // E2-E3
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // E4-E5
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // E6-E7
    TUNORA_XM_TickNothing, TUNORA_XM_TickRetrigger,                         // E8-E9
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // EA-EB
    TUNORA_XM_TickNoteCut, TUNORA_XM_TickNoteDelay,                         // EC-ED
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // EE-EF
};

// Tracker mode's extended effects on the later ticks.
constexpr auto TUNORA_XM_TrackerLaterExtended = TUNORA_XM_TrackerTable<TUNORA_XMTICKEFFECT>(
    TUNORA_XM_LaterExtended, {{0xD, TUNORA_XM_TrackerTickNoteDelay}});

void TUNORA_XM_TickExtended(TUNORA_XMTICKCELL &r)
{
    TUNORA_XM_LaterExtended[TUNORA_XM_ParamHigh(r.n)](r);
}

void TUNORA_XM_TrackerTickExtended(TUNORA_XMTICKCELL &r)
{
    TUNORA_XM_TrackerLaterExtended[TUNORA_XM_ParamHigh(r.n)](r);
}

constexpr TUNORA_XMTICKEFFECT TUNORA_XM_LaterEffects[TUNORA_XM_EFFECTS] = {
    TUNORA_XM_TickArpeggio, TUNORA_XM_TickPortaUp,                          // 0-1
    TUNORA_XM_TickPortaDown, TUNORA_XM_TickTonePorta,                       // 2-3
    TUNORA_XM_TickVibrato, TUNORA_XM_TickTonePortaVolSlide,                 // 4-5
    TUNORA_XM_TickVibratoVolSlide, TUNORA_XM_TickTremolo,                   // 6-7
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 8-9
    TUNORA_XM_TickVolSlide, TUNORA_XM_TickNothing,                          // 10-11 (A-B)
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 12-13 (C-D)
    TUNORA_XM_TickExtended, TUNORA_XM_TickNothing,                          // 14-15 (E-F)
    TUNORA_XM_TickNothing, TUNORA_XM_TickGlobalVolSlide,                    // 16-17 (G-H)
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 18-19 (I-J)
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 20-21 (K-L)
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 22-23 (M-N)
    TUNORA_XM_TickNothing, TUNORA_XM_TickPanSlide,                          // 24-25 (O-P)
    TUNORA_XM_TickNothing, TUNORA_XM_TickMultiRetrig,                       // 26-27 (Q-R)
    TUNORA_XM_TickNothing, TUNORA_XM_TickTremor,                            // 28-29 (S-T)
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 30-31 (U-V)
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 32-33 (W-X)
    TUNORA_XM_TickNothing, TUNORA_XM_TickNothing,                           // 34-35 (Y-Z)
};

// Tracker mode's later-tick effects.
constexpr auto TUNORA_XM_TrackerLaterEffects =
    TUNORA_XM_TrackerTable<TUNORA_XMTICKEFFECT>(TUNORA_XM_LaterEffects,
                                                {{0, TUNORA_XM_TrackerTickArpeggio},
                                                 {3, TUNORA_XM_TrackerTickTonePorta},
                                                 {5, TUNORA_XM_TrackerTickTonePortaVolSlide},
                                                 {7, TUNORA_XM_TrackerTickTremolo},
                                                 {14, TUNORA_XM_TrackerTickExtended},
                                                 {20, TUNORA_XM_TrackerTickKeyOff},
                                                 {29, TUNORA_XM_TrackerTickTremor}});

void TUNORA_XM_ContinueCell(TUNORA_SONG *song, int32_t channel, const TUNORA_NOTE *n)
{
    TUNORA_XMTICKCELL r{};
    r.song = song;
    r.c = &TUNORA_EngineOf(song)->music[channel];
    r.n = n;
    r.sound = TUNORA_XM_SelectSound(song, r.c);
    TUNORA_CHANNEL *c = r.c;
    c->volumedelta = 0;
    c->perioddelta = 0;
    c->updateflags = 0;
    TUNORA_XM_StepVolumeEnvelope(c, r.sound.instrument);  // nothing when it is off
    TUNORA_XM_StepPanEnvelopeIn(song, c, r.sound.instrument);
    TUNORA_XM_StepFadeOut(c, r.sound.instrument, song);
    const bool tracker = TUNORA_XM_Tracker(song);
    const TUNORA_XMTICKEFFECT *column =
        tracker ? TUNORA_XM_TrackerLaterColumn.data() : TUNORA_XM_LaterColumn;
    column[TUNORA_XM_HighNibble(n->volume)](r);
    const TUNORA_XMTICKEFFECT *effects =
        tracker ? TUNORA_XM_TrackerLaterEffects.data() : TUNORA_XM_LaterEffects;
    if (n->effect < TUNORA_XM_EFFECTS) effects[n->effect](r);
    TUNORA_XM_InstrumentVibrato(c, r.sound.instrument);
    if (tracker) TUNORA_XM_TrackerTremorHold(c);
    TUNORA_XM_UpdateFlags(c, r.sound.sample, song);
}

}  // namespace

void TUNORA_UpdateXMEffects(TUNORA_SONG *song)
{
    if (!song) return;
    // the cells of the row processed on this row's tick 0, wherever a
    // pattern loop has moved row since
    const TUNORA_NOTE *cells = TUNORA_XM_RowCells(song, song->order, song->cellrow);
    if (!cells) return;
    const int32_t globalvol = song->globalvol;
    const int32_t channels = TUNORA_XM_ChannelsInUse(song);
    for (int32_t i = 0; i < channels; i++) TUNORA_XM_ContinueCell(song, i, &cells[i]);
    if (TUNORA_XM_Tracker(song)) TUNORA_XM_TrackerSpreadGlobalVolume(song, globalvol);
}
