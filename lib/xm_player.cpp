// xm_player.cpp - the XM player's music channels, its tick sequencer and the
// processing of a row on its first tick. The block filler calls
// TUNORA_UpdateXM through the song's ontick hook once per tick; the ticks
// after the first go on in xm_tick_effects.cpp.
#include "xm_player.h"


namespace {

// One channel's cell while its row is processed on tick 0.
struct TUNORA_XMROWCELL {
    TUNORA_SONG *song;
    TUNORA_CHANNEL *c;
    const TUNORA_NOTE *n;
    TUNORA_XMSOUND sound;
    int32_t heldvolume;  // volume, period and pan before the cell: note delay
    int32_t heldperiod;  // (EDy) returns to them
    int32_t heldpan;
    uint8_t *jumped;     // the row's position-jump flag, shared by its cells
};

using TUNORA_XMROWEFFECT = void (*)(TUNORA_XMROWCELL &);

// A cell note that starts a note: 1..96. Key off is 255; the values 97..254
// (the loader turns the file's 97 into 255) start nothing, so nothing past
// the 96-entry note map is ever latched.
bool TUNORA_XM_StartsNote(uint8_t note) { return note >= 1 && note <= 96; }
// Tracker mode: a volume-column tone portamento (0xF0-0xFF) makes a
// tone-portamento cell too, so its note is glided to, not jumped to.
// A delayed note is never glided to: it starts on its tick.
bool TUNORA_XM_IsTonePortamento(const TUNORA_SONG *song, const TUNORA_NOTE *n)
{
    if (n->effect == 3 || n->effect == 5) return true;
    return TUNORA_XM_Tracker(song) && n->volume >= 0xF0 && !TUNORA_XM_IsNoteDelay(n);
}

// Tracker mode: K00 takes the place of the cell's note (it is not played),
// unless the cell is a tone portamento's.
bool TUNORA_XM_TrackerKeyOffEffect(const TUNORA_SONG *song, const TUNORA_NOTE *n)
{
    return TUNORA_XM_Tracker(song) && n->effect == 20 && n->param == 0 &&
           !TUNORA_XM_IsTonePortamento(song, n);
}

// The cell's note starts a note (K00 keeps it from doing so in tracker mode).
bool TUNORA_XM_StartsCellNote(const TUNORA_SONG *song, const TUNORA_NOTE *n)
{
    return TUNORA_XM_StartsNote(n->note) && !TUNORA_XM_TrackerKeyOffEffect(song, n);
}

// --- tick-0 actions, by effect number --------------------------------------

void TUNORA_XM_RowNothing(TUNORA_XMROWCELL &) {}

void TUNORA_XM_RowPortaUp(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.c->portaupmem = r.n->param;
}

void TUNORA_XM_RowPortaDown(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.c->portadownmem = r.n->param;
}

void TUNORA_XM_RowTonePorta(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.c->portaspeed = r.n->param;
    r.c->portatarget = r.c->noteperiod;
    r.c->updateflags &= uint8_t(~(UPDATE_FREQ | UPDATE_TRIGGER));
}

// Tracker mode: the target and direction come with a note (StartNote);
// without one the portamento goes on to the target it had.
// A column Fx in the cell sets the speed; 3xx's is not read (both glide on
// the later ticks, at the column's speed).
void TUNORA_XM_TrackerRowTonePorta(TUNORA_XMROWCELL &r)
{
    if (r.n->param && r.n->volume < 0xF0) r.c->portaspeed = r.n->param;
    r.c->updateflags &= uint8_t(~(UPDATE_FREQ | UPDATE_TRIGGER));
}

void TUNORA_XM_TrackerRowTonePortaVolSlide(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.c->volslidemem = r.n->param;
    r.c->updateflags &= uint8_t(~(UPDATE_FREQ | UPDATE_TRIGGER));
}

void TUNORA_XM_RowVibrato(TUNORA_XMROWCELL &r)
{
    if (TUNORA_XM_ParamHigh(r.n)) r.c->vibspeed = TUNORA_XM_ParamHigh(r.n);
    if (TUNORA_XM_ParamLow(r.n)) r.c->vibdepth = TUNORA_XM_ParamLow(r.n);
    TUNORA_XM_Vibrato(r.c);  // the phase moves on the later ticks only
}

void TUNORA_XM_RowTonePortaVolSlide(TUNORA_XMROWCELL &r)
{
    r.c->portatarget = r.c->noteperiod;
    if (r.n->param) r.c->volslidemem = r.n->param;
    r.c->updateflags &= uint8_t(~(UPDATE_FREQ | UPDATE_TRIGGER));
}

void TUNORA_XM_RowVibratoVolSlide(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.c->volslidemem = r.n->param;
    TUNORA_XM_Vibrato(r.c);
}

void TUNORA_XM_RowTremolo(TUNORA_XMROWCELL &r)
{
    if (TUNORA_XM_ParamHigh(r.n)) r.c->tremspeed = TUNORA_XM_ParamHigh(r.n);
    if (TUNORA_XM_ParamLow(r.n)) r.c->tremdepth = TUNORA_XM_ParamLow(r.n);
}

void TUNORA_XM_RowSetPan(TUNORA_XMROWCELL &r)
{
    r.c->pan = r.n->param;
    r.c->updateflags |= UPDATE_PAN;
}

// Tracker mode: an offset at or past the end with a note stops the note
// (silence until the next one) instead of restarting the sample.
void TUNORA_XM_TrackerCutPastEnd(TUNORA_XMROWCELL &r)
{
    if (!TUNORA_XM_Tracker(r.song) || !TUNORA_XM_StartsNote(r.n->note)) return;
    if (!(r.c->updateflags & UPDATE_STOP)) return;
    r.c->updateflags = uint8_t((r.c->updateflags & ~UPDATE_STOP) | UPDATE_CUT);
}

void TUNORA_XM_RowSampleOffset(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.c->offsetmem = r.n->param;
    if (!r.c->mixchannel) return;
    const uint32_t offset = uint32_t(r.c->offsetmem) * 256;
    // 64-bit: a malformed loop must not wrap the end of play below the offset
    const uint64_t end = uint64_t(r.sound.sample->loopstart) + r.sound.sample->looplength;
    if (offset >= end) {
        r.c->updateflags = uint8_t((r.c->updateflags & ~UPDATE_TRIGGER) | UPDATE_STOP);
        TUNORA_XM_TrackerCutPastEnd(r);
    } else {
        r.c->mixchannel->startoffset = offset;
    }
}

// Tracker mode: a tone-portamento cell starts no sample, so its 9xx does
// nothing, not even to the offset's memory.
void TUNORA_XM_TrackerRowSampleOffset(TUNORA_XMROWCELL &r)
{
    if (!TUNORA_XM_IsTonePortamento(r.song, r.n)) TUNORA_XM_RowSampleOffset(r);
}

void TUNORA_XM_RowVolSlide(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.c->volslidemem = r.n->param;
}

// A jump past the order list goes to order 0, not to restartpos.
void TUNORA_XM_RowPositionJump(TUNORA_XMROWCELL &r)
{
    r.song->nextrow = 0;
    r.song->nextrowlooped = 0;
    r.song->nextorder = r.n->param < r.song->songlength ? r.n->param : 0;
    *r.jumped = 1;
}

void TUNORA_XM_RowSetVolume(TUNORA_XMROWCELL &r)
{
    r.c->volume = r.n->param;  // no upper limit: C80 stores 128
    r.c->updateflags |= UPDATE_VOLUME;
}

// The parameter is read as two decimal digits; a jump in an earlier channel
// of the row keeps its order. Rows the next pattern lacks are left to the
// sequencer, which starts that pattern at row 0.
void TUNORA_XM_RowPatternBreak(TUNORA_XMROWCELL &r)
{
    const int32_t row = 10 * TUNORA_XM_ParamHigh(r.n) + TUNORA_XM_ParamLow(r.n);
    r.song->nextrow = row > 63 ? 0 : row;
    r.song->nextrowlooped = 0;
    if (!*r.jumped) r.song->nextorder = r.song->order + 1;
    if (r.song->nextorder >= r.song->songlength) r.song->nextorder = 0;
}

void TUNORA_XM_RowSetSpeed(TUNORA_XMROWCELL &r)
{
    if (r.n->param < 32) {
        r.song->tempo = r.n->param;  // governs this row already; 0 makes every tick a row
    } else {
        TUNORA_PutBPM(r.song, r.n->param, TUNORA_EngineOf(r.song)->settings.mixrate);
    }
}

// Tracker mode: F00 is ignored, as both reference players do (the tracker
// itself stops there); the speed stays.
void TUNORA_XM_TrackerRowSetSpeed(TUNORA_XMROWCELL &r)
{
    if (r.n->param) TUNORA_XM_RowSetSpeed(r);
}

void TUNORA_XM_RowGlobalVolume(TUNORA_XMROWCELL &r)
{
    r.song->globalvol = r.n->param < 64 ? r.n->param : 64;
    r.c->updateflags |= UPDATE_VOLUME;
}

void TUNORA_XM_RowGlobalVolSlide(TUNORA_XMROWCELL &r)
{
    if (r.n->param) r.song->globalvolslide = r.n->param;
}

// One envelope's walk state, as Lxx moves it.
struct TUNORA_XMENVWALK {
    int32_t *point, *tick, *frac, *value, *step;
    uint8_t *done;
};

// Moves an envelope to tick xx. The point search stops at the last point
// there is, so no count read from a file walks it past the 20-entry array
// (TickEffects.EnvelopePositionWithHugeCountStaysInside).
void TUNORA_XM_SetEnvelopePosition(const TUNORA_ENVPOINT *env, uint8_t points, int32_t xx,
                                   const TUNORA_XMENVWALK &w)
{
    const int32_t count = TUNORA_XM_EnvelopeCount(points);
    int32_t j = 0;
    while (j < count && j + 1 < 20 && xx > env[j + 1].tick) j++;
    *w.point = j;
    if (j >= count - 1) {
        *w.value = TUNORA_XM_EnvelopeValue(env[count > 0 ? count - 1 : 0]);
        *w.done = 1;
        return;
    }
    const int32_t v0 = TUNORA_XM_EnvelopeValue(env[j]);
    const int32_t v1 = TUNORA_XM_EnvelopeValue(env[j + 1]);
    const int32_t span = env[j + 1].tick - env[j].tick;
    *w.done = 0;
    *w.tick = xx;
    *w.step = span ? (v1 - v0) * 65536 / span : 0;
    *w.point = j + 1;
    // 64-bit: ticks are 16-bit as read, so (xx - tick) x step can pass 2^31
    *w.frac = int32_t(int64_t(v0) * 65536 + int64_t(xx - env[j].tick) * *w.step);
    *w.value = *w.frac >> 16;
}

// Lxx moves the volume envelope to tick xx, when it is on.
void TUNORA_XM_RowEnvelopePosition(TUNORA_XMROWCELL &r)
{
    const TUNORA_INSTRUMENT *ins = r.sound.instrument;
    if (!(ins->volenvflags & 1)) return;
    TUNORA_CHANNEL *c = r.c;
    TUNORA_XM_SetEnvelopePosition(ins->volenv, ins->volenvcount, r.n->param,
                                  {&c->volenvpoint, &c->volenvtick, &c->volenvfrac,
                                   &c->volenvvalue, &c->volenvstep, &c->volenvdone});
}

// Tracker mode: Lxx to the first point's tick arrives at that point on the
// next tick, so its sustain or loop acts as at a note's start (the walk
// would otherwise go on from inside the first segment, past a sustain
// there).
void TUNORA_XM_TrackerEnvelopeToFirstPoint(const TUNORA_ENVPOINT *env, uint8_t points,
                                           int32_t xx, const TUNORA_XMENVWALK &w)
{
    TUNORA_XM_SetEnvelopePosition(env, points, xx, w);
    if (TUNORA_XM_EnvelopeCount(points) < 2 || xx != env[0].tick) return;
    *w.point = 0;
    *w.tick = xx;
}

// Tracker mode: Lxx moves the panning envelope too, but only when the
// volume envelope has its sustain flag set (the tracker reads that flag).
void TUNORA_XM_TrackerRowEnvelopePosition(TUNORA_XMROWCELL &r)
{
    const TUNORA_INSTRUMENT *ins = r.sound.instrument;
    TUNORA_CHANNEL *c = r.c;
    if (ins->volenvflags & 1) {
        TUNORA_XM_TrackerEnvelopeToFirstPoint(ins->volenv, ins->volenvcount, r.n->param,
                                              {&c->volenvpoint, &c->volenvtick, &c->volenvfrac,
                                               &c->volenvvalue, &c->volenvstep, &c->volenvdone});
    }
    if (!(ins->volenvflags & 2) || !(ins->panenvflags & 1)) return;
    TUNORA_XM_TrackerEnvelopeToFirstPoint(ins->panenv, ins->panenvcount, r.n->param,
                                          {&c->panenvpoint, &c->panenvtick, &c->panenvfrac,
                                           &c->panenvvalue, &c->panenvstep, &c->panenvdone});
    c->updateflags |= UPDATE_PAN;
}

void TUNORA_XM_RowPanSlide(TUNORA_XMROWCELL &r)
{
    if (!r.n->param) return;
    r.c->panslidemem = r.n->param;
    r.c->updateflags |= UPDATE_PAN;
}

void TUNORA_XM_RowMultiRetrig(TUNORA_XMROWCELL &r)
{
    if (!r.n->param) return;
    r.c->retrigticks = TUNORA_XM_ParamLow(r.n);
    r.c->retrigvolmode = TUNORA_XM_ParamHigh(r.n);
}

void TUNORA_XM_RowTremorTimes(TUNORA_XMROWCELL &r)
{
    if (!r.n->param) return;
    r.c->tremoron = uint8_t(TUNORA_XM_ParamHigh(r.n) + 1);
    r.c->tremoroff = uint8_t(TUNORA_XM_ParamLow(r.n) + 1);
}

void TUNORA_XM_RowTremor(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_RowTremorTimes(r);
    TUNORA_XM_Tremor(r.c);
}

void TUNORA_XM_RowExtraFinePorta(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (TUNORA_XM_ParamHigh(r.n) == 1) {
        if (TUNORA_XM_ParamLow(r.n)) c->xfineportaupmem = TUNORA_XM_ParamLow(r.n);
        c->period = TUNORA_XM_SlideUnlimited(c->period, -c->xfineportaupmem);
    } else if (TUNORA_XM_ParamHigh(r.n) == 2) {
        if (TUNORA_XM_ParamLow(r.n)) c->xfineportadownmem = TUNORA_XM_ParamLow(r.n);
        c->period = TUNORA_XM_SlideUnlimited(c->period, c->xfineportadownmem);
    }
}

// --- tick-0 actions of the extended effects, by x --------------------------

void TUNORA_XM_RowFinePortaUp(TUNORA_XMROWCELL &r)
{
    if (TUNORA_XM_ParamLow(r.n)) r.c->fineportaupmem = TUNORA_XM_ParamLow(r.n);
    r.c->period = TUNORA_XM_SlideUnlimited(r.c->period, -4 * r.c->fineportaupmem);
}

void TUNORA_XM_RowFinePortaDown(TUNORA_XMROWCELL &r)
{
    if (TUNORA_XM_ParamLow(r.n)) r.c->fineportadownmem = TUNORA_XM_ParamLow(r.n);
    r.c->period = TUNORA_XM_SlideUnlimited(r.c->period, 4 * r.c->fineportadownmem);
}

void TUNORA_XM_RowVibratoWaveform(TUNORA_XMROWCELL &r)
{
    r.c->wavecontrol = uint8_t((r.c->wavecontrol & 0xF0) | TUNORA_XM_ParamLow(r.n));
}

// Kept for the sample, so every later note of it uses the value (the
// playback's copy: see TUNORA_XM_SelectSound). The shared dummy sample stays
// all zero: it is no sample of this song.
void TUNORA_XM_RowSetFinetune(TUNORA_XMROWCELL &r)
{
    if (!r.sound.finetune) return;
    *r.sound.finetune = int8_t(TUNORA_XM_ParamLow(r.n));
}

// E60 marks the loop start; E6y (y > 0) counts and moves the song's row to
// one before the start, so the sequencer's next row is the start.
void TUNORA_XM_RowPatternLoop(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (!TUNORA_XM_ParamLow(r.n)) {
        c->looprow = r.song->row;
        return;
    }
    c->loopcount = c->loopcount == 0 ? TUNORA_XM_ParamLow(r.n) : c->loopcount - 1;
    if (c->loopcount != 0) r.song->row = c->looprow - 1;
}

// Tracker mode: a loop that went back leaves its start row behind, and the
// next pattern starts there when this one ends without a jump.
// After a break or a jump in an earlier channel of the row, the loop's row
// takes the place of the break's: the next pattern starts there. The start
// row is the channel's, kept from an earlier pattern when this one set none:
// the song goes there even past this pattern's end or the next one's
// (TUNORA_XM_EnteredRow), as a later break or jump in the row does not.
void TUNORA_XM_TrackerRowPatternLoop(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_RowPatternLoop(r);
    if (TUNORA_XM_ParamLow(r.n) && r.c->loopcount != 0) {
        r.song->loopnextrow = TUNORA_XM_Clamp(r.c->looprow, 0, 255);
        r.song->nextrowlooped = 1;
        if (r.song->nextrow != -1) r.song->nextrow = r.song->loopnextrow;
    }
}

// Tracker mode: E90 on a row without a note retriggers on the row's first
// tick (E9y with y > 0 counts on the later ticks, as designed).
void TUNORA_XM_TrackerRowRetrigger(TUNORA_XMROWCELL &r)
{
    if (TUNORA_XM_ParamLow(r.n) || TUNORA_XM_StartsNote(r.n->note)) return;
    r.c->updateflags |= UPDATE_FREQ | UPDATE_VOLUME | UPDATE_TRIGGER;
}

void TUNORA_XM_RowTremoloWaveform(TUNORA_XMROWCELL &r)
{
    r.c->wavecontrol = uint8_t((r.c->wavecontrol & 0x0F) | (TUNORA_XM_ParamLow(r.n) << 4));
}

void TUNORA_XM_RowFinePan(TUNORA_XMROWCELL &r)
{
    r.c->pan = 16 * TUNORA_XM_ParamLow(r.n);
    r.c->updateflags |= UPDATE_PAN;
}

// EAy (up) and EBy (down) with the memory given: y, or the memory for y 0.
void TUNORA_XM_FineVolumeSlide(TUNORA_XMROWCELL &r, uint8_t &memory, bool up)
{
    if (TUNORA_XM_ParamLow(r.n)) memory = TUNORA_XM_ParamLow(r.n);
    if (up) {
        TUNORA_XM_VolumeUp(r.c, memory);
    } else {
        TUNORA_XM_VolumeDown(r.c, memory);
    }
}

// The designed EAy and EBy share one memory.
void TUNORA_XM_RowFineVolSlideUp(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_FineVolumeSlide(r, r.c->finevolslidemem, true);
}

void TUNORA_XM_RowFineVolSlideDown(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_FineVolumeSlide(r, r.c->finevolslidemem, false);
}

// Tracker mode: EAy and EBy keep a memory each.
void TUNORA_XM_TrackerRowFineVolSlideUp(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_FineVolumeSlide(r, r.c->finevolupmem, true);
}

void TUNORA_XM_TrackerRowFineVolSlideDown(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_FineVolumeSlide(r, r.c->finevoldownmem, false);
}

// The note starts on tick y (xm_tick_effects.cpp); until then nothing of
// the cell reaches the mixer.
void TUNORA_XM_RowNoteDelay(TUNORA_XMROWCELL &r)
{
    r.c->volume = r.heldvolume;
    r.c->period = r.heldperiod;
    r.c->pan = r.heldpan;
    r.c->updateflags &= uint8_t(~(UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_TRIGGER));
}

// Tracker mode: ED0 delays nothing; the note starts on tick 0.
void TUNORA_XM_TrackerRowNoteDelay(TUNORA_XMROWCELL &r)
{
    if (TUNORA_XM_IsNoteDelay(r.n)) TUNORA_XM_RowNoteDelay(r);
}

void TUNORA_XM_RowPatternDelay(TUNORA_XMROWCELL &r)
{
    r.song->rowdelay = r.song->tempo * TUNORA_XM_ParamLow(r.n);
}

// Tracker mode: the row's last EEy counts, with the speed in force when the
// row's cells are done (TUNORA_UpdateXMNote turns it into ticks).
void TUNORA_XM_TrackerRowPatternDelay(TUNORA_XMROWCELL &r)
{
    r.song->delayrepeats = TUNORA_XM_ParamLow(r.n);
}

// E0y, E3y, E9y, ECy and EFy do nothing on tick 0.
constexpr TUNORA_XMROWEFFECT TUNORA_XM_Tick0Extended[16] = {
    TUNORA_XM_RowNothing, TUNORA_XM_RowFinePortaUp,                         // E0-E1
    TUNORA_XM_RowFinePortaDown, TUNORA_XM_RowNothing,                       // E2-E3
    TUNORA_XM_RowVibratoWaveform, TUNORA_XM_RowSetFinetune,                 // E4-E5
    TUNORA_XM_RowPatternLoop, TUNORA_XM_RowTremoloWaveform,                 // E6-E7
    TUNORA_XM_RowFinePan, TUNORA_XM_RowNothing,                             // E8-E9
    TUNORA_XM_RowFineVolSlideUp, TUNORA_XM_RowFineVolSlideDown,             // EA-EB
    TUNORA_XM_RowNothing, TUNORA_XM_RowNoteDelay,                           // EC-ED
    TUNORA_XM_RowPatternDelay, TUNORA_XM_RowNothing,                        // EE-EF
};

// Tracker mode's extended effects on tick 0.
constexpr auto TUNORA_XM_TrackerTick0Extended =
    TUNORA_XM_TrackerTable<TUNORA_XMROWEFFECT>(TUNORA_XM_Tick0Extended,
                                               {{0x5, TUNORA_XM_RowNothing},
                                                {0x6, TUNORA_XM_TrackerRowPatternLoop},
                                                {0x9, TUNORA_XM_TrackerRowRetrigger},
                                                {0xA, TUNORA_XM_TrackerRowFineVolSlideUp},
                                                {0xB, TUNORA_XM_TrackerRowFineVolSlideDown},
                                                {0xD, TUNORA_XM_TrackerRowNoteDelay},
                                                {0xE, TUNORA_XM_TrackerRowPatternDelay}});

void TUNORA_XM_RowExtended(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_Tick0Extended[TUNORA_XM_ParamHigh(r.n)](r);
}

void TUNORA_XM_TrackerRowExtended(TUNORA_XMROWCELL &r)
{
    TUNORA_XM_TrackerTick0Extended[TUNORA_XM_ParamHigh(r.n)](r);
}

// Key off (20) acts in the cell's key-off step, the sync marker (35) at the
// start of the cell; the unused numbers do nothing.
constexpr TUNORA_XMROWEFFECT TUNORA_XM_Tick0Effects[TUNORA_XM_EFFECTS] = {
    TUNORA_XM_RowNothing, TUNORA_XM_RowPortaUp,                             // 0-1
    TUNORA_XM_RowPortaDown, TUNORA_XM_RowTonePorta,                         // 2-3
    TUNORA_XM_RowVibrato, TUNORA_XM_RowTonePortaVolSlide,                   // 4-5
    TUNORA_XM_RowVibratoVolSlide, TUNORA_XM_RowTremolo,                     // 6-7
    TUNORA_XM_RowSetPan, TUNORA_XM_RowSampleOffset,                         // 8-9
    TUNORA_XM_RowVolSlide, TUNORA_XM_RowPositionJump,                       // 10-11 (A-B)
    TUNORA_XM_RowSetVolume, TUNORA_XM_RowPatternBreak,                      // 12-13 (C-D)
    TUNORA_XM_RowExtended, TUNORA_XM_RowSetSpeed,                           // 14-15 (E-F)
    TUNORA_XM_RowGlobalVolume, TUNORA_XM_RowGlobalVolSlide,                 // 16-17 (G-H)
    TUNORA_XM_RowNothing, TUNORA_XM_RowNothing,                             // 18-19 (I-J)
    TUNORA_XM_RowNothing, TUNORA_XM_RowEnvelopePosition,                    // 20-21 (K-L)
    TUNORA_XM_RowNothing, TUNORA_XM_RowNothing,                             // 22-23 (M-N)
    TUNORA_XM_RowNothing, TUNORA_XM_RowPanSlide,                            // 24-25 (O-P)
    TUNORA_XM_RowNothing, TUNORA_XM_RowMultiRetrig,                         // 26-27 (Q-R)
    TUNORA_XM_RowNothing, TUNORA_XM_RowTremor,                              // 28-29 (S-T)
    TUNORA_XM_RowNothing, TUNORA_XM_RowNothing,                             // 30-31 (U-V)
    TUNORA_XM_RowNothing, TUNORA_XM_RowExtraFinePorta,                      // 32-33 (W-X)
    TUNORA_XM_RowNothing, TUNORA_XM_RowNothing,                             // 34-35 (Y-Z)
};

// Tracker mode's tick-0 actions. Tremor counts on the later ticks only.
constexpr auto TUNORA_XM_TrackerTick0Effects =
    TUNORA_XM_TrackerTable<TUNORA_XMROWEFFECT>(TUNORA_XM_Tick0Effects,
                                               {{3, TUNORA_XM_TrackerRowTonePorta},
                                                {5, TUNORA_XM_TrackerRowTonePortaVolSlide},
                                                {9, TUNORA_XM_TrackerRowSampleOffset},
                                                {14, TUNORA_XM_TrackerRowExtended},
                                                {15, TUNORA_XM_TrackerRowSetSpeed},
                                                {21, TUNORA_XM_TrackerRowEnvelopePosition},
                                                {29, TUNORA_XM_RowTremorTimes}});

// --- one cell --------------------------------------------------------------

// Tracker mode: an instrument number only takes effect with a note. Without
// one (an instrument alone, or with key off) the sounding note keeps its
// instrument, envelopes and sample, and the number waits for the next note.
void TUNORA_XM_TrackerLatchInstrument(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    const TUNORA_NOTE *n = r.n;
    if (TUNORA_XM_IsTonePortamento(r.song, n)) return;
    if (!TUNORA_XM_StartsCellNote(r.song, n)) {
        if (n->instrument) c->nextinstrument = n->instrument;
        return;
    }
    const uint8_t instrument = n->instrument ? n->instrument : c->nextinstrument;
    if (instrument) c->instrument = uint8_t(instrument - 1);
    c->nextinstrument = 0;
    c->note = uint8_t(n->note - 1);
}

// Latches note and instrument (a tone-portamento cell keeps the channel's)
// and chooses the instrument and sample they select.
void TUNORA_XM_LatchCell(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    const TUNORA_NOTE *n = r.n;
    if (n->effect == 35) r.song->syncmarker = n->param;  // the row's last one wins
    if (TUNORA_XM_Tracker(r.song)) {
        TUNORA_XM_TrackerLatchInstrument(r);
    } else if (!TUNORA_XM_IsTonePortamento(r.song, n)) {
        if (n->instrument) c->instrument = uint8_t(n->instrument - 1);
        if (TUNORA_XM_StartsNote(n->note)) c->note = uint8_t(n->note - 1);
    }
    r.sound = TUNORA_XM_SelectSound(r.song, c);
    r.heldvolume = c->volume;
    r.heldperiod = c->period;
    r.heldpan = c->pan;
    // the last tremolo offset stays in the volume when the tremolo ends
    if (c->lasteffect == 7 && n->effect != 7) c->volume = r.heldvolume + c->volumedelta;
    // Tracker mode: a tremolo that goes on keeps its last offset through the
    // row's first tick, where it does not step.
    const bool tremologoeson = TUNORA_XM_Tracker(r.song) && c->lasteffect == 7 && n->effect == 7;
    c->lasteffect = n->effect;
    if (!tremologoeson) c->volumedelta = 0;
    c->updateflags = 0;
}

// Tracker mode: a note takes its sample's finetune, or E5y's (y x 16 - 128)
// in its own cell, and keeps it; E5y without a note does nothing. A tone
// portamento's target has the sounding note's finetune.
int32_t TUNORA_XM_TrackerNoteFinetune(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    if (TUNORA_XM_IsTonePortamento(r.song, r.n)) return c->finetune;
    const bool e5 = r.n->effect == 14 && TUNORA_XM_ParamHigh(r.n) == 0x5;
    c->finetune = e5 ? int8_t(TUNORA_XM_ParamLow(r.n) * 16 - 128) : r.sound.sample->finetune;
    return c->finetune;
}

// Tracker mode: a tone-portamento note sets the target and the direction
// towards it, none when the period is there already.
void TUNORA_XM_TrackerAimPortamento(TUNORA_CHANNEL *c)
{
    c->portatarget = c->noteperiod;
    c->portadir = c->portatarget == c->period ? 0 : (c->portatarget > c->period ? 1 : 2);
}

// Tracker mode: a note below C-0, or at B-9 or above, once the sample's
// relative note is added is not played: its cell acts as one with the
// instrument number alone (the sounding note goes on at its period).
bool TUNORA_XM_TrackerOutsideTable(const TUNORA_XMROWCELL &r)
{
    if (!TUNORA_XM_Tracker(r.song)) return false;
    const int32_t realnote = r.n->note + r.sound.sample->relativenote - 1;
    return realnote < 0 || realnote >= 119;
}

// Tracker mode: a note outside the table starts its sample again at the
// period the channel had (none before the channel's first note: the sample
// stands still at its first frame, a level, as lowest's recording holds).
void TUNORA_XM_TrackerStartOutsideTable(TUNORA_XMROWCELL &r)
{
    if (r.n->note + r.sound.sample->relativenote - 1 < 0) r.c->updateflags = UPDATE_TRIGGER;
}

// A new note's period; in a tone-portamento cell it becomes the target.
void TUNORA_XM_StartNote(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    const TUNORA_SAMPLE *s = r.sound.sample;
    if (TUNORA_XM_StartsCellNote(r.song, r.n) && !TUNORA_XM_TrackerOutsideTable(r)) {
        c->realnote = uint8_t(r.n->note + s->relativenote - 1);
        const int32_t finetune = TUNORA_XM_Tracker(r.song) ? TUNORA_XM_TrackerNoteFinetune(r)
                                                           : TUNORA_XM_Finetune(r.sound);
        c->noteperiod = TUNORA_XM_NotePeriod(r.song, c->realnote, int8_t(finetune));
        if (!TUNORA_XM_IsTonePortamento(r.song, r.n)) {
            c->period = c->noteperiod;
        } else if (TUNORA_XM_Tracker(r.song)) {
            TUNORA_XM_TrackerAimPortamento(c);
        }
        c->updateflags = UPDATE_TRIGGER;
    } else if (TUNORA_XM_StartsCellNote(r.song, r.n) && !TUNORA_XM_IsTonePortamento(r.song, r.n)) {
        TUNORA_XM_TrackerStartOutsideTable(r);
    }
    c->perioddelta = 0;
    c->updateflags |= UPDATE_FREQ | UPDATE_VOLUME;  // every channel, every row
}

// Tracker mode: the column's volume and pan slides (0x60-0x7F, 0xD0-0xEF)
// skip the row's first tick, like Axy and Pxy.
bool TUNORA_XM_ColumnActsOnFirstTick(const TUNORA_SONG *song, uint8_t volume)
{
    if (!TUNORA_XM_Tracker(song)) return true;
    const uint8_t kind = TUNORA_XM_HighNibble(volume);
    return kind != 0x6 && kind != 0x7 && kind != 0xD && kind != 0xE;
}

// A key-off note or Kxx releases the note on tick 0. Tracker mode: Kxx
// waits for tick xx and a key-off note with EDy for tick y
// (xm_tick_effects.cpp), and a note without a volume envelope falls silent
// through its volume.
void TUNORA_XM_RowKeyOff(TUNORA_XMROWCELL &r)
{
    const TUNORA_NOTE *n = r.n;
    if (!TUNORA_XM_Tracker(r.song)) {
        if (n->note == 255 || n->effect == 20) r.c->keyoff = 1;
        return;
    }
    const bool now = (n->note == 255 && !TUNORA_XM_IsNoteDelay(n)) ||
                     (n->effect == 20 && n->param == 0);
    if (now) TUNORA_XM_TrackerKeyOff(r.c, r.sound.instrument);
}

// Tracker mode: a key-off cell (a key-off note, or K00) releases the note
// before its volume column acts, and an instrument number in it restores the sounding sample's volume
// and panning without restarting the envelopes; a column volume or Cxx of
// the same cell then sets the volume (even without a volume envelope).
void TUNORA_XM_TrackerReleaseFirst(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    const bool keyoffcell = (r.n->note == 255 && !TUNORA_XM_IsNoteDelay(r.n)) ||
                            TUNORA_XM_TrackerKeyOffEffect(r.song, r.n);
    // a delayed cell's instrument restarts on the delay's tick, not before
    if (r.n->instrument && !keyoffcell && !TUNORA_XM_IsNoteDelay(r.n)) {
        TUNORA_XM_TrackerRestart(c, r.sound);
    }
    TUNORA_XM_RowKeyOff(r);
    if (r.n->instrument && keyoffcell) {
        c->volume = r.sound.sample->volume;
        c->pan = r.sound.sample->pan;
        c->updateflags |= UPDATE_VOLUME | UPDATE_PAN;
    }
    // a delayed note's column waits for its tick
    if (r.n->volume && TUNORA_XM_ColumnActsOnFirstTick(r.song, r.n->volume) &&
        !TUNORA_XM_IsNoteDelay(r.n)) {
        const int32_t target = c->portatarget;  // the column's Fx: set with a note only
        TUNORA_XM_ProcessVolumeByte(c, r.n->volume);
        c->portatarget = target;
    }
}

// Instrument trigger, volume column, key off, envelopes and fade-out.
void TUNORA_XM_RestartAndRelease(TUNORA_XMROWCELL &r)
{
    TUNORA_CHANNEL *c = r.c;
    const TUNORA_INSTRUMENT *ins = r.sound.instrument;
    if (TUNORA_XM_Tracker(r.song)) {
        TUNORA_XM_TrackerReleaseFirst(r);
    } else {
        if (r.n->instrument) TUNORA_XM_Resetcptr(c, r.sound.sample);
        if (r.n->volume) TUNORA_XM_ProcessVolumeByte(c, r.n->volume);
        TUNORA_XM_RowKeyOff(r);
    }
    if (ins->volenvflags & 1) {
        TUNORA_XM_StepVolumeEnvelope(c, ins);
    } else if (c->keyoff && !TUNORA_XM_Tracker(r.song)) {
        c->volenvvalue = 0;  // released without a volume envelope: silent at once
    }
    TUNORA_XM_StepPanEnvelopeIn(r.song, c, ins);
    TUNORA_XM_StepFadeOut(c, ins, r.song);
}

void TUNORA_XM_PlayCell(TUNORA_SONG *song, int32_t channel, const TUNORA_NOTE *n, uint8_t *jumped)
{
    TUNORA_XMROWCELL r{};
    r.song = song;
    r.c = &TUNORA_EngineOf(song)->music[channel];
    r.n = n;
    r.jumped = jumped;
    TUNORA_XM_LatchCell(r);
    TUNORA_XM_StartNote(r);
    TUNORA_XM_RestartAndRelease(r);
    const bool tracker = TUNORA_XM_Tracker(song);
    const TUNORA_XMROWEFFECT *effects =
        tracker ? TUNORA_XM_TrackerTick0Effects.data() : TUNORA_XM_Tick0Effects;
    if (n->effect < TUNORA_XM_EFFECTS) effects[n->effect](r);
    TUNORA_XM_InstrumentVibrato(r.c, r.sound.instrument);
    if (tracker) TUNORA_XM_TrackerTremorHold(r.c);
    TUNORA_XM_UpdateFlags(r.c, r.sound.sample, song);
}

// --- the sequencer's row steps ----------------------------------------------

// Moves to the row the last one chose. A position outside the song plays
// order 0; a row the pattern lacks plays as TUNORA_XM_EnteredRow says.
void TUNORA_XM_EnterRow(TUNORA_SONG *song)
{
    if (song->nextorder >= 0) song->order = song->nextorder;
    if (song->nextrow >= 0) song->row = song->nextrow;
    if (song->order < 0 || song->order >= song->songlength || song->order >= 256) song->order = 0;
    song->row = TUNORA_XM_EnteredRow(song, song->row, TUNORA_XM_RowsAt(song, song->order));
}

// Without a jump in the row, the next row follows; after the pattern's last
// (a pattern of no rows counts as finished) comes the next order, and after
// the last order restartpos, or order 0 when restartpos is outside the song.
// Tracker mode: the next pattern starts at the row a pattern loop left
// behind, once; a jump or break in the row takes its place. A loop's jump
// back stays in the pattern even to a row past its end.
void TUNORA_XM_PlanNextRow(TUNORA_SONG *song)
{
    const bool tracker = TUNORA_XM_Tracker(song);
    if (song->nextrow != -1) {
        if (tracker) song->loopnextrow = 0;
        return;
    }
    song->nextrow = song->row + 1;
    if (song->nextrow < TUNORA_XM_RowsAt(song, song->order)) return;
    if (tracker && song->nextrowlooped) return;
    int32_t next = song->order + 1;
    if (next >= song->songlength) {
        next = song->restartpos;
        if (next < 0 || next >= song->songlength) next = 0;
    }
    song->nextorder = next;
    song->nextrow = 0;
    if (tracker) {
        song->nextrow = song->loopnextrow;
        song->nextrowlooped = 1;
        song->loopnextrow = 0;
    }
}

}  // namespace

void TUNORA_UpdateXMNote(TUNORA_SONG *song)
{
    if (!song) return;
    song->nextorder = -1;
    song->nextrow = -1;
    song->nextrowlooped = 0;
    song->syncmarker = -1;
    const TUNORA_NOTE *cells = TUNORA_XM_RowCells(song, song->order, song->row);
    if (!cells) return;  // no cell data: no channel is processed on this tick
    uint8_t jumped = 0;
    const int32_t globalvol = song->globalvol;
    song->delayrepeats = 0;
    const int32_t channels = TUNORA_XM_ChannelsInUse(song);
    for (int32_t i = 0; i < channels; i++) TUNORA_XM_PlayCell(song, i, &cells[i], &jumped);
    if (TUNORA_XM_Tracker(song)) {
        // the row's last EEy, with the speed in force at the end of the row
        song->rowdelay = song->tempo * song->delayrepeats;
        TUNORA_XM_TrackerSpreadGlobalVolume(song, globalvol);
    }
}


void TUNORA_UpdateXM(TUNORA_SONG *song)
{
    if (!song) return;
    if (song->state) song->state->cellrows = 1;
    // The song's end (tunora_laps.cpp): neither this tick nor any later plays.
    // A queued jump plans the next row before the lap bookkeeping reads the plan.
    if (song->state && song->state->jumps) TUNORA_Jump_Tick(song);
    if (!TUNORA_Laps_Tick(song)) return;
    if (song->tick != 0) {
        TUNORA_UpdateXMEffects(song);
    } else {
        TUNORA_XM_EnterRow(song);
        // the later ticks continue these cells even when a pattern loop
        // moves row during this tick
        song->cellrow = song->row;
        TUNORA_UpdateXMNote(song);
        TUNORA_XM_PlanNextRow(song);
        // A row walk hears of the row once its cells set the speed it plays at.
        if (song->state && song->state->rows) song->state->rows->row(song);
    }
    song->tick++;
    if (song->tick >= song->tempo + song->rowdelay) {
        song->tick = 0;
        song->rowdelay = 0;
    }
}
