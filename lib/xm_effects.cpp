// xm_effects.cpp - the effect routines that row processing (tick 0) and the
// tick effects share: tone portamento, vibrato, tremolo, tremor, the
// instrument's auto-vibrato, the envelope walk, the volume column and the
// instrument reset. Each changes one music channel and marks what changed in
// its updateflags; none touches a mixer voice.
#include "xm_player.h"
#include "xm_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Vibrato and tremolo sine: 64 positions to a cycle. The constant is taken as
// the decimal 0.049087375 in double precision (a little below 2*pi/128), with
// the product and the sine in double, so the peak at +-16 truncates to 255.
// Computed in single precision throughout, the peak would round up to 256.
constexpr double kModulationSineStep = 0.049087375;

// Auto-vibrato sine: 256 positions to a cycle. The constant is held in single
// precision; product and sine are in double, so the peak truncates to 63.
constexpr float kAutoVibratoSineStep = 0.0245436875f;

constexpr int32_t kEnvelopeEntries = 20;       // point array size of an envelope
constexpr int32_t kFullVolume = 64;
constexpr int32_t kFullFade = 65536;

// The ramp shared by vibrato and tremolo: 0, 8 .. 248 over the positive half,
// 255 down to 7 over the negative half. low8 is the position's low 8 bits x 8.
int32_t ModulationRamp(int32_t pos, int32_t low8)
{
    return pos >= 0 ? low8 : 255 - low8;
}

int32_t VibratoWave(uint8_t wavecontrol, int8_t pos)
{
    switch (wavecontrol & 3) {
    case 0: return TUNORA_XM_ModulationSine(pos);
    case 1: return ModulationRamp(pos, (pos * 8) & 0xFF);
    default: return 255;  // 2 and 3: square
    }
}

// rampside: the position whose sign turns the ramp (the tremolo's own, or in
// tracker mode the vibrato's).
int32_t TremoloWave(uint8_t wavecontrol, int8_t pos, int8_t rampside)
{
    switch ((wavecontrol >> 4) & 3) {
    case 1: return ModulationRamp(rampside, ((pos & 31) * 8) & 0xFF);
    case 2: return 255;  // square
    default: return TUNORA_XM_ModulationSine(pos);  // 0 and 3: sine
    }
}

// The instrument's auto-vibrato waveform, -64..64. A vibtype above 3 does not
// occur in valid files; it plays as the sine (waveform 0).
int32_t AutoVibratoWave(uint8_t vibtype, int32_t pos)
{
    switch (vibtype) {
    case 1: return pos < 128 ? 64 : -64;
    case 2: return (128 - ((pos + 128) & 255)) >> 1;
    case 3: return (128 - ((384 - pos) & 255)) >> 1;
    default: return TUNORA_XM_AutoVibratoSine(pos);
    }
}

}  // namespace

int32_t TUNORA_XM_ModulationSineFormula(int32_t pos)
{
    const double s = std::sin(static_cast<double>(pos) * 2.0 * kModulationSineStep);
    return static_cast<int32_t>(std::fabs(s * 256.0));
}

int32_t TUNORA_XM_ModulationSine(int32_t pos)
{
    static TUNORA_XMTABLE<TUNORA_XM_SINEFIRST, TUNORA_XM_SINECOUNT, 0> table;
    if (!table.Holds(pos)) return TUNORA_XM_ModulationSineFormula(pos);
    return static_cast<int32_t>(table.Get(pos, [](int64_t i) {
        return TUNORA_XM_ModulationSineFormula(static_cast<int32_t>(i));
    }));
}

int32_t TUNORA_XM_AutoVibratoSineFormula(int32_t pos)
{
    const double s = std::sin(static_cast<double>(pos) * static_cast<double>(kAutoVibratoSineStep));
    return static_cast<int32_t>(s * 64.0);
}

int32_t TUNORA_XM_AutoVibratoSine(int32_t pos)
{
    static TUNORA_XMTABLE<TUNORA_XM_AUTOSINEFIRST, TUNORA_XM_AUTOSINECOUNT, -64> table;
    if (!table.Holds(pos)) return TUNORA_XM_AutoVibratoSineFormula(pos);
    return static_cast<int32_t>(table.Get(pos, [](int64_t i) {
        return TUNORA_XM_AutoVibratoSineFormula(static_cast<int32_t>(i));
    }));
}

void TUNORA_XM_Portamento(TUNORA_CHANNEL *c)
{
    const int32_t speed = c->portaspeed * 4;
    if (c->period < c->portatarget) {
        c->period = std::min(c->period + speed, c->portatarget);
    } else if (c->period > c->portatarget) {
        c->period = std::max(c->period - speed, c->portatarget);
    }
    c->updateflags |= UPDATE_FREQ;  // also at the target
}

void TUNORA_XM_Vibrato(TUNORA_CHANNEL *c)
{
    const int32_t v = VibratoWave(c->wavecontrol, c->vibpos);
    const int32_t d = ((v * c->vibdepth) >> 5) & ~3;
    c->perioddelta = c->vibpos < 0 ? d : -d;  // sets, does not add
    c->updateflags |= UPDATE_FREQ;
}

void TUNORA_XM_Tremolo(TUNORA_CHANNEL *c)
{
    TUNORA_XM_TremoloBy(c, c->trempos);
}

// Tracker mode: the ramp-down waveform turns at the vibrato position's
// sign, not the tremolo's (the tracker reads the other field).
void TUNORA_XM_TrackerTremolo(TUNORA_CHANNEL *c)
{
    TUNORA_XM_TremoloBy(c, c->vibpos);
}

void TUNORA_XM_TremoloBy(TUNORA_CHANNEL *c, int8_t rampside)
{
    const int32_t v = TremoloWave(c->wavecontrol, c->trempos, rampside);
    int32_t delta = (v * c->tremdepth) >> 6;
    if (c->trempos >= 0) {
        if (c->volume + delta > kFullVolume) delta = kFullVolume - c->volume;
    } else {
        if (c->volume - delta < 0) delta = c->volume;
        delta = -delta;
    }
    c->volumedelta = delta;
    int8_t pos = static_cast<int8_t>(c->trempos + c->tremspeed);  // signed 8-bit sum
    if (pos > 31) pos = static_cast<int8_t>(pos - 64);
    c->trempos = pos;
    c->updateflags |= UPDATE_VOLUME;
}

void TUNORA_XM_Tremor(TUNORA_CHANNEL *c)
{
    if (c->tremorpos >= c->tremoron) c->volumedelta = -c->volume;  // the off part
    c->tremorpos = static_cast<uint8_t>(c->tremorpos + 1);
    if (c->tremorpos >= c->tremoron + c->tremoroff) c->tremorpos = 0;
    c->updateflags |= UPDATE_VOLUME;
}

void TUNORA_XM_InstrumentVibrato(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins)
{
    int32_t d = AutoVibratoWave(ins->vibtype, c->autovibpos) * ins->vibdepth;
    // The sweep counter is used before it is raised: with a sweep the first
    // tick after an instrument reset adds nothing.
    if (ins->vibsweep != 0) d = d * c->autovibsweep / ins->vibsweep;
    c->perioddelta += d >> 6;
    c->autovibsweep = std::min<int32_t>(c->autovibsweep + 1, ins->vibsweep);
    c->autovibpos += ins->vibrate;
    if (c->autovibpos > 255) c->autovibpos -= 256;
    c->updateflags |= UPDATE_FREQ;
}

// One tick of an envelope. The walk reads only points inside the 20-entry
// array, whatever count and indices say: at most 20 points are walked, a
// point index outside them only holds the value, a loop whose start lies
// outside them is not taken, and the next point is read only when the
// current one is not the last. The guards never fire for valid envelopes
// (counts up to 12, indices below the count), so these walk by the plain
// rule.
void TUNORA_XM_ProcessEnvelope(TUNORA_CHANNEL *c, int32_t *point, int32_t *tick, uint8_t flags,
                               int32_t count, const TUNORA_ENVPOINT *env, uint8_t loopend,
                               uint8_t loopstart, uint8_t sustain, int32_t *value, int32_t *frac,
                               uint8_t *done, int32_t *step, uint8_t updateflag)
{
    const int32_t points = std::min(count, kEnvelopeEntries);
    if (*point >= 0 && *point < points) {
        if (*tick == env[*point].tick) {
            if ((flags & 4) && *point == loopend && loopstart < points) {
                *point = loopstart;
                *tick = env[loopstart].tick;
            }
            const TUNORA_ENVPOINT &cur = env[*point];
            if (*point == points - 1) {  // the end: hold the last value for good
                *value = TUNORA_XM_EnvelopeValue(cur);
                *done = 1;
                c->updateflags |= updateflag;
                return;
            }
            if ((flags & 2) && *point == sustain && c->keyoff == 0) {  // hold until key off
                *value = TUNORA_XM_EnvelopeValue(cur);
                c->updateflags |= updateflag;
                return;
            }
            const TUNORA_ENVPOINT &next = env[*point + 1];
            const int32_t ticks = next.tick - cur.tick;
            // values held to 64 (xm_player.h) keep step and fraction in 32 bits
            const int32_t from = TUNORA_XM_EnvelopeValue(cur);
            const int32_t to = TUNORA_XM_EnvelopeValue(next);
            *step = ticks != 0 ? (to - from) * 65536 / ticks : 0;
            *frac = from * 65536;
            *point += 1;
        } else {
            // The value follows the segment's line, also outside 0..64: an
            // Lxx target before the first point's tick starts above the
            // point and comes down the line to it (the hand-over limits what
            // reaches the mixer). Only the 32-bit sum is held, for points
            // whose ticks run backwards, which are never reached and whose
            // line runs on (TickEffects.EnvelopePositionBeforeTheFirstPoint).
            *frac = static_cast<int32_t>(std::clamp<int64_t>(
                static_cast<int64_t>(*frac) + *step, std::numeric_limits<int32_t>::min(),
                std::numeric_limits<int32_t>::max()));
        }
    }
    *value = *frac >> 16;
    if (*tick < std::numeric_limits<int32_t>::max()) *tick += 1;
    c->updateflags |= updateflag;
}

void TUNORA_XM_ProcessVolumeByte(TUNORA_CHANNEL *c, uint8_t volume)
{
    const uint8_t x = TUNORA_XM_LowNibble(volume);
    if (volume >= 0x10 && volume <= 0x50) {
        c->volume = volume - 0x10;
        c->updateflags |= UPDATE_VOLUME;
        return;
    }
    switch (TUNORA_XM_HighNibble(volume)) {
    case 0x6:
    case 0x8: TUNORA_XM_VolumeDown(c, x); break;
    case 0x7:
    case 0x9: TUNORA_XM_VolumeUp(c, x); break;
    case 0xA: c->vibspeed = x; break;
    case 0xB: c->vibdepth = x; break;  // stored even when 0
    case 0xC:
        c->pan = x * 16;
        c->updateflags |= UPDATE_PAN;
        break;
    case 0xD:
        c->pan = TUNORA_XM_SlideUnlimited(c->pan, -x);  // no limit but the slides' own
        c->updateflags |= UPDATE_PAN;
        break;
    case 0xE:
        c->pan = TUNORA_XM_SlideUnlimited(c->pan, x);
        c->updateflags |= UPDATE_PAN;
        break;
    case 0xF:
        if (x != 0) c->portaspeed = static_cast<uint8_t>(x * 16);
        c->portatarget = c->noteperiod;
        c->updateflags &= static_cast<uint8_t>(~UPDATE_TRIGGER);
        break;
    default: break;  // 0x00-0x0F and 0x51-0x5F do nothing
    }
}

void TUNORA_XM_Resetcptr(TUNORA_CHANNEL *c, const TUNORA_SAMPLE *sample)
{
    // Callers pass the dummy sample when there is none; a null acts the same.
    c->volume = sample ? sample->volume : 0;
    c->pan = sample ? sample->pan : 0;

    c->volenvvalue = kFullVolume;
    c->volenvpoint = 0;
    c->volenvtick = 0;
    c->volenvstep = 0;
    c->volenvdone = 0;
    c->panenvvalue = 32;
    c->panenvpoint = 0;
    c->panenvtick = 0;
    c->panenvstep = 0;
    c->panenvdone = 0;
    // volenvfrac and panenvfrac stay: the walk sets them at the first point.

    c->keyoff = 0;
    c->fadevolume = kFullFade;
    c->autovibsweep = 0;
    c->autovibpos = 0;
    if ((c->wavecontrol & 0x0F) < 4) c->vibpos = 0;   // 4 or more keeps the phase
    if ((c->wavecontrol & 0xF0) < 0x40) c->trempos = 0;
    c->tremorpos = 0;
    c->tremorphase = 0;   // tracker mode's tremor starts over in its on phase,
    c->tremorsilent = 0;  // and a held silence ends with a new instrument
    c->updateflags |= UPDATE_VOLUME | UPDATE_PAN;
}
