// xm_mixer_update.cpp - the hand-over from a music channel to its mixer
// voice: note start with the i / i+32 voice swap, volume, pan, frequency and
// step, and the stop update; and the Amiga period table. Called by row
// processing and the tick effects as the last step of each channel.
#include "xm_player.h"
#include "xm_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

constexpr float kTwelfth = 1.0f / 12.0f;       // rounded to single precision, used in double
constexpr float kLinearOctave = 1.0f / 768.0f;  // the same for the linear table
constexpr double kAmigaBase = 13.375;           // period of note 132
constexpr double kLinearBaseHz = 8363.0;        // linear period 4608
constexpr int64_t kAmigaClock = 14317056;
constexpr int64_t kFloorHz = 100;
// Tracker mode's floor: the rate at the linear table's last period, 8363 /
// 2^7 Hz; past that period the note is silent. A step this small still
// keeps the mixer's bounds, which need far less than 100 Hz (its stand-in
// frames below a loop start at 0 want a step of some thousand 2^-32 units).
constexpr int64_t kTrackerFloorHz = 65;
constexpr int64_t kStepLimit = 256;             // stepint stays below this
constexpr int32_t kPairDistance = 32;

// Notes below 0 have no period of their own and play as note 0. Above note
// 180 every period truncates to 0, so the upper bound only keeps n + 1
// defined and changes no result.
constexpr int32_t kAmigaTopNote = 1024;

int32_t SaturateToInt32(double hz)
{
    if (hz >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (hz <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(hz);  // truncates toward zero
}

int32_t LinearFrequency(int64_t period, int64_t perioddelta)
{
    return TUNORA_XM_LinearFrequency(period - perioddelta);
}

// 14317056 / (period + perioddelta), truncated; the caller has ruled out 0.
int32_t AmigaFrequency(int64_t sum)
{
    return static_cast<int32_t>(kAmigaClock / sum);
}

// Voice i pairs with i + 32 below 32 and with i - 32 from 32 on. The old voice
// is copied whole into its partner and silenced, so it fades out through the
// mixer's ramp while the partner takes the new note.
VOXLER_CHANNEL *HandOver(VOXLER_CHANNEL *voices, TUNORA_CHANNEL *c, VOXLER_CHANNEL *e)
{
    const int32_t i = e->index;
    if (i < 0 || i >= VOXLER_CHANNELS) return e;  // not a pool voice: retrigger in place
    const int32_t j = i < kPairDistance ? i + kPairDistance : i - kPairDistance;
    VOXLER_CHANNEL *partner = &voices[j];
    if (partner == e) return e;
    *partner = *e;
    partner->index = j;
    e->volume = 0;
    e->actualvolume = 0;
    e->leftvol = 0;
    e->rightvol = 0;
    e->rampframes = 0;  // the old note goes at the engine's ramp
    c->mixchannel = partner;
    return partner;
}

void Trigger(VOXLER_CHANNEL *voices, TUNORA_CHANNEL *c, VOXLER_CHANNEL *e, TUNORA_SAMPLE *sample)
{
    if (e->sample) e = HandOver(voices, c, e);
    e->sample = sample;
    const uint64_t end = sample ? static_cast<uint64_t>(sample->loopstart) + sample->looplength : 0;
    if (e->startoffset >= end) e->startoffset = 0;  // at or past the end: from the start
    e->position = e->startoffset;
    e->positionfrac = 0;
    e->direction = 1;
    e->looped = 0;
    e->startoffset = 0;
    e->rampleftvol = 0;
    e->ramprightvol = 0;
    e->rampcount = 0;
}

// Tracker mode rounds the sides to nearest: a note at volume 1 of 64 keeps
// a step of the mixer's scale instead of truncating to silence.
void SetSides(VOXLER_CHANNEL *e, int32_t pan, int32_t volume, bool nearest)
{
    pan = std::clamp(pan, 0, 255);
    volume = std::clamp(volume, 0, 255);
    const int32_t half = nearest ? 127 : 0;
    e->leftvol = ((255 - pan) * volume + half) / 255;
    e->rightvol = (pan * volume + half) / 255;
}

// (volume + volumedelta) x envelope x fade x global x 255 / 2^35, truncated,
// as one 64-bit product. Each factor is first held to its range (the sum to
// 0..255, which covers set-volume parameters), and the result is limited to
// the mixer's 0..255: volumes up to 128 keep the formula's value (128 at full
// envelope, fade and global volume gives 255), larger ones play at 255.
// Tracker mode rounds to nearest: low volumes keep their level (volume 1
// of 64 sounds) instead of truncating toward silence.
int32_t FinalVolume(const TUNORA_CHANNEL *c, const TUNORA_SONG *song)
{
    const int64_t volume = std::clamp<int64_t>(static_cast<int64_t>(c->volume) + c->volumedelta, 0, 255);
    const int64_t envelope = std::clamp<int32_t>(c->volenvvalue, 0, 64);
    const int64_t fade = std::clamp<int32_t>(c->fadevolume, 0, 65536);
    const int64_t global = std::clamp<int32_t>(song->globalvol, 0, 64);
    const int64_t half = TUNORA_XM_Tracker(song) ? int64_t(1) << 34 : 0;
    const int64_t v = (volume * envelope * fade * global * 255 + half) >> 35;
    return static_cast<int32_t>(std::min<int64_t>(v, 255));
}

// Tracker mode: a voice volume moved by the envelope or the fade-out alone
// glides over the tick, at most 20 ms (a tick at 125 BPM), as the tracker's
// recordings fall; a change of the note's own volume, of the global volume
// or of the pan keeps the engine's short ramp, as do new notes (measured on
// the tracker's own cases against its recordings, and kept so on real songs
// beside libopenmpt). Returns the voice's ramp length, 0 for the engine's.
int32_t TrackerRampFrames(TUNORA_CHANNEL *c, const TUNORA_SONG *song)
{
    const int32_t level = c->volume + c->volumedelta;
    const int32_t final = FinalVolume(c, song);
    const bool moved = level == c->rampedlevel && song->globalvol == c->rampedglobal &&
                       final != c->rampedfinal;
    c->rampedlevel = level;
    c->rampedglobal = song->globalvol;
    c->rampedfinal = final;
    if (!moved) return 0;
    return std::max(std::min(song->samplespertick, TUNORA_EngineOf(song)->settings.mixrate / 50), 1);
}

// pan + ((128 - |pan - 128|) / 32) x (panenvvalue - 32), limited to 0..255.
// A pan outside 0..255 always ends at the nearer bound (the weight there is 0
// or pushes further out), so holding it to 0..255 first changes no result and
// keeps the arithmetic small.
int32_t FinalPan(const TUNORA_CHANNEL *c)
{
    const int32_t pan = std::clamp(c->pan, 0, 255);
    const int32_t envelope = std::clamp(c->panenvvalue, 0, 64);
    const int32_t weight = (128 - std::abs(pan - 128)) / 32;
    return std::clamp(pan + weight * (envelope - 32), 0, 255);
}

// The step f' / mixrate with 32 fraction bits. f' is at least the floor (100
// Hz as designed) and below 256 x mixrate, so that stepint stays below 256
// for any period, as the mixer needs (fine portamentos have no limit and can
// drive the period to 1).
void SetStep(VOXLER_CHANNEL *e, int32_t frequency, int64_t floor, int64_t rate)
{
    if (rate <= 0) return;  // no engine rate yet: keep the step
    const int64_t hz = std::clamp<int64_t>(frequency, floor, kStepLimit * rate - 1);
    e->stepint = static_cast<uint32_t>(hz / rate);
    e->stepfrac = static_cast<uint32_t>((static_cast<uint64_t>(hz % rate) << 32) / static_cast<uint64_t>(rate));
}

void UpdateFrequency(const TUNORA_CHANNEL *c, VOXLER_CHANNEL *e, const TUNORA_SONG *song,
                     int64_t rate)
{
    int32_t f;
    if (song->flags & 1) {
        f = LinearFrequency(c->period, c->perioddelta);
    } else {
        // A zero sum never comes here (step 1 drops the flag); a negative sum
        // gives a negative frequency, which plays at the 100 Hz floor.
        f = AmigaFrequency(static_cast<int64_t>(c->period) + c->perioddelta);
    }
    e->frequency = f;  // before the floor and the limit
    SetStep(e, f, kFloorHz, rate);
}

// Tracker mode, linear table, past the last period: the tracker takes
// 9983 - period in 16 bits as octaves (q) and 768ths (r), and its rate is
// the table's value for r shifted right by (14 - q) mod 32. Up to period
// 14847 that shift is 25 or more and the rate 0; from 14848 (q 78, shift
// 0) the note sounds again, at the top, and falls an octave every 768.
// The table's value shifted is the rate of period 5375 - r + 768 x
// (shift - 8) (0 when nothing is left of it).
int32_t TrackerWrappedFrequency(int64_t period)
{
    const int64_t inverted = (9983 - period) & 0xFFFF;
    const int64_t q = inverted / 768, r = inverted % 768;
    const int64_t shift = (14 - q) & 31;
    if (shift > 21) return 0;  // the table's values are below 2^22
    return TUNORA_XM_LinearFrequency(5375 - r + 768 * (shift - 8));
}

// Tracker mode, linear table: a low note is not held at 100 Hz but plays at
// its true rate down to the table's last period; past it at the rate the
// tracker's wrapped arithmetic gives, and where that is 0 the note falls
// silent until the next volume update finds it back. (With the Amiga table
// the design's rule stands: the reference players disagree there.)
void TrackerUpdateFrequency(const TUNORA_CHANNEL *c, VOXLER_CHANNEL *e, const TUNORA_SONG *song,
                            int64_t rate)
{
    if (!(song->flags & 1)) {
        UpdateFrequency(c, e, song, rate);
        return;
    }
    const int64_t period = static_cast<int64_t>(c->period) - c->perioddelta;
    const bool wrapped = period > TUNORA_XM_TRACKERLASTPERIOD;
    const int32_t f =
        wrapped ? TrackerWrappedFrequency(period) : LinearFrequency(c->period, c->perioddelta);
    e->frequency = f;
    SetStep(e, f, kTrackerFloorHz, rate);
    if (wrapped && f == 0) {
        e->volume = 0;
        e->actualvolume = 0;
        e->leftvol = 0;
        e->rightvol = 0;
    }
}

// A muted channel (TUNORA_SetChannelMute) hands its voice volume 0, which the
// mixer reaches through its ordinary ramp; a change of the mute forces a
// volume update, so it is heard from the next tick. No mute: no change.
bool Muted(const TUNORA_CHANNEL *music, const TUNORA_CHANNEL *c, const TUNORA_SONG *song,
           uint8_t &flags)
{
    TUNORA_SONGSTATE *state = song->state;
    const uintptr_t at = reinterpret_cast<uintptr_t>(c);
    const uintptr_t pool = reinterpret_cast<uintptr_t>(music);
    if (!state || at < pool || at >= pool + sizeof(TUNORA_CHANNEL) * TUNORA_CHANNELS) return false;
    const uint32_t bit = 1u << ((at - pool) / sizeof(TUNORA_CHANNEL));
    const uint32_t mutes = std::atomic_ref<uint32_t>(state->mutes).load(std::memory_order_relaxed);
    if ((mutes ^ state->mutesheard) & bit) {
        flags |= UPDATE_VOLUME;
        state->mutesheard ^= bit;
    }
    return (mutes & bit) != 0;
}

}  // namespace

// The exponent's product, the power and the final product are in double;
// only 1/12 is single.
int64_t TUNORA_XM_AmigaNotePeriodFormula(int32_t k)
{
    const double exponent = static_cast<double>(132 - k) * static_cast<double>(kTwelfth);
    return static_cast<int64_t>(kAmigaBase * std::pow(2.0, exponent));
}

int64_t TUNORA_XM_AmigaNotePeriod(int32_t k)
{
    static TUNORA_XMTABLE<TUNORA_XM_AMIGAFIRST, TUNORA_XM_AMIGACOUNT, 0> table;
    if (!table.Holds(k)) return TUNORA_XM_AmigaNotePeriodFormula(k);
    return table.Get(k, [](int64_t i) {
        return TUNORA_XM_AmigaNotePeriodFormula(static_cast<int32_t>(i));
    });
}

// 1/768 is single; the exponent's product, the power and the final product
// are in double.
int32_t TUNORA_XM_LinearFrequencyFormula(int64_t sum)
{
    const int64_t units = 4608 - sum;
    const double exponent = static_cast<double>(units) * static_cast<double>(kLinearOctave);
    return SaturateToInt32(kLinearBaseHz * std::pow(2.0, exponent));
}

int32_t TUNORA_XM_LinearFrequency(int64_t sum)
{
    static TUNORA_XMTABLE<TUNORA_XM_LINEARFIRST, TUNORA_XM_LINEARCOUNT, 0> table;
    if (!table.Holds(sum)) return TUNORA_XM_LinearFrequencyFormula(sum);
    return static_cast<int32_t>(table.Get(sum, TUNORA_XM_LinearFrequencyFormula));
}

int32_t TUNORA_XM_GetAmigaPeriod(int32_t note, int32_t finetune)
{
    const int32_t n = std::clamp(note, 0, kAmigaTopNote);
    const int64_t f = std::clamp(finetune, -128, 127);  // a sample's finetune is 8-bit
    const int64_t p = TUNORA_XM_AmigaNotePeriod(n);
    int64_t period;
    if (f < 0 && n != 0) {
        period = p + ((p - TUNORA_XM_AmigaNotePeriod(n - 1)) * -f) / -128;
    } else {
        period = p + ((p - TUNORA_XM_AmigaNotePeriod(n + 1)) * f) / -128;
    }
    return static_cast<int32_t>(period);
}

void TUNORA_XM_UpdateFlags(TUNORA_CHANNEL *c, TUNORA_SAMPLE *sample, TUNORA_SONG *song)
{
    if (!c || !song) return;
    // A period sum of 0 has no frequency: the voice keeps its step.
    if (static_cast<int64_t>(c->period) + c->perioddelta == 0) {
        c->updateflags &= static_cast<uint8_t>(~UPDATE_FREQ);
    }
    VOXLER_ENGINE *engine = TUNORA_EngineOf(song);
    uint8_t flags = c->updateflags;
    const bool muted = Muted(engine->music, c, song, flags);
    // The note starts first, so that volume, pan and step go to the voice
    // that plays it: after a hand-over, the other voice of the pair.
    if ((flags & UPDATE_TRIGGER) && c->mixchannel) Trigger(engine->voices, c, c->mixchannel, sample);
    // Tracker mode's stop: a note start without a sample. The old sound
    // hands over and fades out; the channel's voice plays nothing until the
    // next note.
    if ((flags & UPDATE_CUT) && c->mixchannel) Trigger(engine->voices, c, c->mixchannel, nullptr);
    const bool tracker = TUNORA_XM_Tracker(song);
    // Tracker mode: past the last period the wrapped rate decides tick by
    // tick whether the note sounds, so its volume is set again with it.
    if (tracker && (flags & UPDATE_FREQ) &&
        static_cast<int64_t>(c->period) - c->perioddelta > TUNORA_XM_TRACKERLASTPERIOD) {
        flags |= UPDATE_VOLUME;
    }
    VOXLER_CHANNEL *e = c->mixchannel;  // the voice from here on
    if (tracker && e && (flags & (UPDATE_VOLUME | UPDATE_PAN))) {
        e->rampframes = TrackerRampFrames(c, song);
    }
    // Volume before pan: the pan's sides are taken from the volume stored
    // here. A channel without a voice has nothing to store.
    if (flags & UPDATE_VOLUME) {
        const int32_t v = muted ? 0 : FinalVolume(c, song);
        if (e) {
            e->volume = v;
            e->actualvolume = v;
            SetSides(e, e->pan, v, tracker);
        }
    }
    // With both flags the sides set here stand: the new pan with the new volume.
    if (flags & UPDATE_PAN) {
        const int32_t p = FinalPan(c);
        if (e) {
            e->pan = p;
            e->actualpan = p;
            SetSides(e, p, e->volume, tracker);
        }
    }
    // Tracker mode: a channel whose notes never set a period (a note outside
    // the table as its first) plays at the tracker's rate for it, 0: the
    // sample stands still at its frame.
    if (tracker && e && c->period == 0 && (c->updateflags & UPDATE_FREQ) == 0 &&
        (flags & UPDATE_TRIGGER)) {
        e->stepint = 0;
        e->stepfrac = 0;
    }
    if ((flags & UPDATE_FREQ) && e) {
        if (tracker) {
            TrackerUpdateFrequency(c, e, song, engine->settings.mixrate);
        } else {
            UpdateFrequency(c, e, song, engine->settings.mixrate);
        }
    }
    // Stop: back to the start of the sample; sample and volume stay. The
    // voice plays forward from there: a ping-pong voice caught on its way back
    // would otherwise run backward from frame 0, before the data, when its
    // loop starts later (regression case OffsetPastEndRewindsABackwardPingPongVoice).
    if ((flags & UPDATE_STOP) && e) {
        e->position = 0;
        e->positionfrac = 0;
        e->startoffset = 0;
        e->direction = 1;
        e->looped = 0;
    }
}

// Tracker mode: a global volume change reaches every channel on the tick it
// is made (called by the row processing and the tick effects).
void TUNORA_XM_TrackerSpreadGlobalVolume(TUNORA_SONG *song, int32_t before)
{
    if (song->globalvol == before) return;
    const int32_t channels = TUNORA_XM_ChannelsInUse(song);
    TUNORA_CHANNEL *music = TUNORA_EngineOf(song)->music;
    for (int32_t i = 0; i < channels; i++) {
        // a volume update alone; the flags of the tick stay as they were
        TUNORA_CHANNEL *c = &music[i];
        const uint8_t flags = c->updateflags;
        c->updateflags = UPDATE_VOLUME;
        TUNORA_XM_UpdateFlags(c, nullptr, song);
        c->updateflags = flags;
    }
}
