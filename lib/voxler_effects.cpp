// voxler_effects.cpp - sound effects over the music: the sounds callers make
// from their PCM (or song control from a song's sample), the queue of
// requests any thread adds to, and the voices above the music's that the
// taker of the engine's audio (the device's audio thread, or a render's
// fill in voxler.cpp) plays them on through the ramping mixer.
#include "mirelo_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kMaxRate = 768000;

// Mono 16-bit data of one side with the 8 spare frames the mixer reads past
// the end, zero.
int16_t *SideData(const void *pcm, int32_t frames, int32_t format, int32_t sides, int32_t side)
{
    int16_t *data = static_cast<int16_t *>(calloc(size_t(frames) + 8, sizeof(int16_t)));
    if (!data) return nullptr;
    for (int32_t i = 0; i < frames; i++) {
        const size_t at = size_t(i) * size_t(sides) + size_t(side);
        int32_t v = 0;
        switch (format) {
        case VOXLER_PCM_S8: v = int32_t(static_cast<const int8_t *>(pcm)[at]) * 256; break;
        case VOXLER_PCM_U8: v = (int32_t(static_cast<const uint8_t *>(pcm)[at]) - 128) * 256; break;
        case VOXLER_PCM_S16: v = static_cast<const int16_t *>(pcm)[at]; break;
        default: {
            // Held to full scale; a NaN is silence.
            const float f = static_cast<const float *>(pcm)[at];
            v = f == f ? int32_t(std::lrint(double(std::clamp(f, -1.0f, 1.0f)) * 32767.0)) : 0;
        }
        }
        data[i] = int16_t(v);
    }
    return data;
}

// The two forms of a side: once (to its end) and looped from loopstart
// (loopstart < 0: none).
void SetSide(VOXLER_EFFECT *s, int32_t side, int16_t *data, uint32_t frames, int32_t loopstart)
{
    TUNORA_SAMPLE &once = s->once[side];
    once = TUNORA_SAMPLE{};
    once.data = data;
    once.length = frames;
    once.looplength = frames;
    once.loopmode = 1;
    once.volume = 64;
    once.pan = 128;
    once.bits = 16;
    s->looped[side] = once;
    if (loopstart >= 0 && uint32_t(loopstart) < frames) {
        s->looped[side].loopstart = uint32_t(loopstart);
        s->looped[side].looplength = frames - uint32_t(loopstart);
        s->looped[side].loopmode = 2;
    } else {
        s->looped[side].length = 0;
    }
}

void FreeData(VOXLER_EFFECT *s)
{
    for (TUNORA_SAMPLE &side : s->once) free(side.data);
}

// The request cells turn as in a bounded queue of sequence numbers: cell
// i's sequence, turn + i, is the position a producer may write it at, and
// that position + 1 once it is written, for the taker; the taker leaves it
// at the position + the queue's length for the producer of the next lap.
// turn is kept less the index, so a zeroed bank is an empty queue.
bool Enqueue(VOXLER_EFFECTBANK &b, const VOXLER_EFFECTREQUEST &r)
{
    uint64_t pos = b.tail.load(std::memory_order_relaxed);
    for (;;) {
        VOXLER_EFFECTREQUEST &cell = b.queue[pos % VOXLER_EFFECTQUEUE];
        const uint64_t seq = cell.turn.load(std::memory_order_acquire) + pos % VOXLER_EFFECTQUEUE;
        if (seq == pos) {
            if (b.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.kind = r.kind;
                cell.id = r.id;
                cell.sound = r.sound;
                cell.volume = r.volume;
                cell.pan = r.pan;
                cell.priority = r.priority;
                cell.stepint = r.stepint;
                cell.stepfrac = r.stepfrac;
                cell.loop = r.loop;
                cell.turn.store(pos + 1 - pos % VOXLER_EFFECTQUEUE, std::memory_order_release);
                return true;
            }
        } else if (seq < pos) {
            return false;  // full: the taker has not come round yet
        } else {
            pos = b.tail.load(std::memory_order_relaxed);
        }
    }
}

bool Dequeue(VOXLER_EFFECTBANK &b, VOXLER_EFFECTREQUEST &r)
{
    const uint64_t pos = b.head;
    VOXLER_EFFECTREQUEST &cell = b.queue[pos % VOXLER_EFFECTQUEUE];
    const uint64_t seq = cell.turn.load(std::memory_order_acquire) + pos % VOXLER_EFFECTQUEUE;
    if (seq != pos + 1) return false;
    r.kind = cell.kind;
    r.id = cell.id;
    r.sound = cell.sound;
    r.volume = cell.volume;
    r.pan = cell.pan;
    r.priority = cell.priority;
    r.stepint = cell.stepint;
    r.stepfrac = cell.stepfrac;
    r.loop = cell.loop;
    cell.turn.store(pos + VOXLER_EFFECTQUEUE - pos % VOXLER_EFFECTQUEUE, std::memory_order_release);
    b.head = pos + 1;
    return true;
}

VOXLER_CHANNEL *Voice(VOXLER_ENGINE *e, int32_t slot, int32_t side)
{
    return &e->voices[VOXLER_EFFECTVOICE + 2 * slot + side];
}

// Left and right volumes of one side: a mono sound pans as a music channel
// does; a stereo sound's pan is its balance, each side on its own speaker.
void SideVolumes(const VOXLER_EFFECTREQUEST &r, int32_t sides, int32_t side, int32_t *left,
                 int32_t *right)
{
    const int32_t v = std::clamp(r.volume, 0, 255), pan = std::clamp(r.pan, 0, 255);
    if (sides == 1) {
        *left = ((255 - pan) * v + 127) / 255;
        *right = (pan * v + 127) / 255;
    } else if (side == 0) {
        // Both sides whole at the centre (128); one falls away toward the other end.
        *left = v * std::min(128, 256 - pan) / 128;
        *right = 0;
    } else {
        *left = 0;
        *right = v * std::min(128, pan) / 128;
    }
}

// The slot a new sound takes: a free one, else the one of lowest priority,
// the quietest of those, the oldest of those; -1 when every sound playing
// outranks it.
int32_t ChooseSlot(const VOXLER_EFFECTBANK &b, int32_t priority)
{
    int32_t best = -1;
    for (int32_t k = 0; k < VOXLER_EFFECTS; k++) {
        const VOXLER_EFFECTSLOT &s = b.slots[k];
        if (s.id == 0) return k;
        if (best < 0) {
            best = k;
            continue;
        }
        const VOXLER_EFFECTSLOT &o = b.slots[best];
        if (s.priority != o.priority ? s.priority < o.priority
            : s.volume != o.volume   ? s.volume < o.volume
                                     : s.started < o.started)
            best = k;
    }
    return best >= 0 && b.slots[best].priority <= priority ? best : -1;
}

void LetGo(VOXLER_EFFECT *sound)
{
    if (sound) sound->users.fetch_sub(1, std::memory_order_acq_rel);
}

// A stolen sound goes on ramping to silence on a fade voice, so the steal
// does not click; a fade voice still busy is cut (the oldest, by turns).
void FadeOut(VOXLER_ENGINE *e, int32_t slot)
{
    VOXLER_EFFECTBANK &b = e->effects;
    for (int32_t side = 0; side < 2; side++) {
        VOXLER_CHANNEL *v = Voice(e, slot, side);
        if (!v->sample) continue;
        int32_t f = 0;
        while (f < VOXLER_EFFECTFADES && e->voices[VOXLER_EFFECTVOICE + 2 * VOXLER_EFFECTS + f].sample)
            f++;
        if (f == VOXLER_EFFECTFADES) f = int32_t(b.starts % VOXLER_EFFECTFADES);
        VOXLER_CHANNEL *fade = &e->voices[VOXLER_EFFECTVOICE + 2 * VOXLER_EFFECTS + f];
        if (fade->sample) LetGo(b.fading[f]);
        const int32_t index = fade->index;
        *fade = *v;
        fade->index = index;
        fade->leftvol = fade->rightvol = 0;
        b.fading[f] = b.slots[slot].sound;
        b.slots[slot].sound->users.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ClearSlot(VOXLER_ENGINE *e, int32_t slot)
{
    VOXLER_EFFECTBANK &b = e->effects;
    for (int32_t side = 0; side < 2; side++) {
        VOXLER_CHANNEL *v = Voice(e, slot, side);
        const int32_t index = v->index;
        *v = VOXLER_CHANNEL{};
        v->index = index;
        v->stepint = 1;
    }
    LetGo(b.slots[slot].sound);
    b.slots[slot] = VOXLER_EFFECTSLOT{};
    b.playing[slot].store(0, std::memory_order_release);
}

void Start(VOXLER_ENGINE *e, const VOXLER_EFFECTREQUEST &r)
{
    VOXLER_EFFECTBANK &b = e->effects;
    b.takenid.store(r.id, std::memory_order_release);
    const int32_t slot = ChooseSlot(b, r.priority);
    if (slot < 0) {
        LetGo(r.sound);
        return;
    }
    if (b.slots[slot].id != 0) {
        FadeOut(e, slot);
        ClearSlot(e, slot);
    }
    const VOXLER_EFFECT *s = r.sound;
    for (int32_t side = 0; side < s->sides; side++) {
        VOXLER_CHANNEL *v = Voice(e, slot, side);
        TUNORA_SAMPLE *sample = const_cast<TUNORA_SAMPLE *>(
            r.loop && s->looped[side].length ? &s->looped[side] : &s->once[side]);
        // From silence, so the mixer's ramp brings it in without a click.
        v->sample = sample;
        v->position = v->positionfrac = 0;
        v->direction = 1;
        v->stepint = r.stepint;
        v->stepfrac = r.stepfrac;
        v->rampleftvol = v->ramprightvol = v->rampcount = 0;
        SideVolumes(r, s->sides, side, &v->leftvol, &v->rightvol);
        v->volume = r.volume;
        v->pan = r.pan;
    }
    b.slots[slot] = VOXLER_EFFECTSLOT{r.id, r.priority, r.volume, b.starts++, r.sound, 0};
    b.playing[slot].store(r.id, std::memory_order_release);
}

void Stop(VOXLER_ENGINE *e, int32_t slot)
{
    for (int32_t side = 0; side < 2; side++) {
        VOXLER_CHANNEL *v = Voice(e, slot, side);
        v->leftvol = v->rightvol = 0;
    }
    e->effects.slots[slot].stopping = 1;
}

void Take(VOXLER_ENGINE *e, const VOXLER_EFFECTREQUEST &r)
{
    VOXLER_EFFECTBANK &b = e->effects;
    if (r.kind == VOXLER_EFFECT_START) {
        Start(e, r);
        return;
    }
    for (int32_t k = 0; k < VOXLER_EFFECTS; k++)
        if (b.slots[k].id != 0 && (r.kind == VOXLER_EFFECT_STOPALL || b.slots[k].id == r.id))
            Stop(e, k);
}

// A voice is done when its sample ended (the mixer let go of it) or it was
// stopped and its ramp reached silence.
bool Silent(const VOXLER_CHANNEL *v)
{
    return v->rampcount == 0 && v->rampleftvol == 0 && v->ramprightvol == 0;
}

void Settle(VOXLER_ENGINE *e)
{
    VOXLER_EFFECTBANK &b = e->effects;
    int32_t busy = 0;
    for (int32_t k = 0; k < VOXLER_EFFECTS; k++) {
        if (b.slots[k].id == 0) continue;
        const VOXLER_CHANNEL *l = Voice(e, k, 0), *r = Voice(e, k, 1);
        const bool ended = !l->sample && !r->sample;
        if (ended || (b.slots[k].stopping && Silent(l) && Silent(r))) ClearSlot(e, k);
        else busy++;
    }
    for (int32_t f = 0; f < VOXLER_EFFECTFADES; f++) {
        VOXLER_CHANNEL *v = &e->voices[VOXLER_EFFECTVOICE + 2 * VOXLER_EFFECTS + f];
        if (v->sample && Silent(v)) v->sample = nullptr;
        if (!v->sample && b.fading[f]) {
            LetGo(b.fading[f]);
            b.fading[f] = nullptr;
        }
        busy += b.fading[f] ? 1 : 0;
    }
    b.busy.store(busy, std::memory_order_release);
}

}  // namespace

void VOXLER_Effect_Mix(VOXLER_ENGINE *e, float *mix, int32_t frames)
{
    VOXLER_EFFECTBANK &b = e->effects;
    VOXLER_EFFECTREQUEST r;
    while (Dequeue(b, r)) Take(e, r);
    if (b.busy.load(std::memory_order_relaxed) == 0 && !std::any_of(
            std::begin(b.slots), std::end(b.slots), [](const VOXLER_EFFECTSLOT &s) { return s.id; }))
        return;
    VOXLER_Mixer_FPU_RampVoices(e, VOXLER_EFFECTVOICE, VOXLER_EFFECTVOICES, mix, frames);
    Settle(e);
}

void VOXLER_Effect_Release(VOXLER_ENGINE *e)
{
    VOXLER_EFFECTBANK &b = e->effects;
    VOXLER_EFFECTREQUEST r;
    while (Dequeue(b, r))
        if (r.kind == VOXLER_EFFECT_START) LetGo(r.sound);
    for (int32_t k = 0; k < VOXLER_EFFECTS; k++)
        if (b.slots[k].id != 0) ClearSlot(e, k);
    for (int32_t f = 0; f < VOXLER_EFFECTFADES; f++) {
        e->voices[VOXLER_EFFECTVOICE + 2 * VOXLER_EFFECTS + f].sample = nullptr;
        LetGo(b.fading[f]);
        b.fading[f] = nullptr;
    }
    b.busy.store(0, std::memory_order_release);
}

bool VOXLER_Effect_Idle(VOXLER_ENGINE *e)
{
    VOXLER_EFFECTBANK &b = e->effects;
    const bool queued = b.tail.load(std::memory_order_acquire) != b.head;
    if (queued) return false;
    if (b.busy.load(std::memory_order_acquire) != 0) return false;
    return std::none_of(std::begin(b.slots), std::end(b.slots),
                        [](const VOXLER_EFFECTSLOT &s) { return s.id != 0; });
}

VOXLER_EFFECT *VOXLER_CreateEffect(const void *pcm, int32_t frames, int32_t format,
                                 int32_t channels, int32_t rate, int32_t loopstart)
{
    if (!pcm || frames <= 0 || frames > (INT32_MAX - 8) || channels < 1 || channels > 2 ||
        rate < 1 || rate > kMaxRate || format < VOXLER_PCM_S8 || format > VOXLER_PCM_F32)
        return nullptr;
    VOXLER_EFFECT *s = new (std::nothrow) VOXLER_EFFECT{};
    if (!s) return nullptr;
    s->sides = channels;
    s->rate = rate;
    for (int32_t side = 0; side < channels; side++) {
        int16_t *data = SideData(pcm, frames, format, channels, side);
        if (!data) {
            FreeData(s);
            delete s;
            return nullptr;
        }
        SetSide(s, side, data, uint32_t(frames), loopstart);
    }
    return s;
}

VOXLER_EFFECT *VOXLER_Effect_FromSample(const TUNORA_SAMPLE *sample, int32_t rate)
{
    if (!sample || !sample->data || sample->length == 0) return nullptr;
    const uint32_t end = std::min<uint32_t>(sample->length, sample->loopstart + sample->looplength);
    if (end == 0 || end > uint32_t(INT32_MAX - 8)) return nullptr;
    VOXLER_EFFECT *s = VOXLER_CreateEffect(sample->data, int32_t(end), VOXLER_PCM_S16, 1,
                                         std::clamp(rate, 1, kMaxRate),
                                         sample->loopmode & 6 ? int32_t(sample->loopstart) : -1);
    return s;
}

bool VOXLER_FreeEffect(VOXLER_EFFECT *sound)
{
    if (!sound) return false;
    // A voice or a queued request still reads it.
    if (sound->users.load(std::memory_order_acquire) != 0) return false;
    FreeData(sound);
    delete sound;
    return true;
}

int32_t VOXLER_EnginePlayEffect(VOXLER_ENGINE *engine, VOXLER_EFFECT *sound,
                               const VOXLER_EFFECTPLAY *play)
{
    if (!engine || !sound || engine->settings.mixrate <= 0) return 0;
    const VOXLER_EFFECTPLAY how = play ? *play : VOXLER_EFFECTPLAY{255, 128, 1.0, 0, false};
    const double pitch = how.pitch > 0.0 && how.pitch < 1e6 ? how.pitch : 1.0;
    // Frames of the sound per output frame, held below 256 as the mixer needs.
    const double step = std::min(double(sound->rate) * pitch / double(engine->settings.mixrate),
                                  255.999);
    const uint64_t fixed = uint64_t(std::llround(step * 4294967296.0));
    VOXLER_EFFECTREQUEST r{};
    r.kind = VOXLER_EFFECT_START;
    r.id = engine->effects.nextid.fetch_add(1, std::memory_order_relaxed) + 1;
    // Ids stay positive: after 2^31 plays they start again from 1.
    if (r.id <= 0) {
        engine->effects.nextid.store(1, std::memory_order_relaxed);
        r.id = 1;
    }
    r.sound = sound;
    r.volume = std::clamp(how.volume, 0, 255);
    r.pan = std::clamp(how.pan, 0, 255);
    r.priority = how.priority;
    r.stepint = uint32_t(fixed >> 32);
    r.stepfrac = uint32_t(fixed);
    r.loop = how.loop ? 1 : 0;
    sound->users.fetch_add(1, std::memory_order_acq_rel);
    if (!Enqueue(engine->effects, r)) {
        LetGo(sound);
        return 0;
    }
    return r.id;
}

bool VOXLER_EngineStopEffect(VOXLER_ENGINE *engine, int32_t id)
{
    if (!engine || id < 0) return false;
    VOXLER_EFFECTREQUEST r{};
    r.kind = id == 0 ? VOXLER_EFFECT_STOPALL : VOXLER_EFFECT_STOP;
    r.id = id;
    return Enqueue(engine->effects, r);
}

bool VOXLER_EngineEffectPlaying(VOXLER_ENGINE *engine, int32_t id)
{
    if (!engine || id <= 0) return false;
    // Queued and not taken in yet: it is about to sound (ids grow, but for
    // the wrap after 2^31 plays).
    const int32_t taken = engine->effects.takenid.load(std::memory_order_acquire);
    if (id > taken && id <= engine->effects.nextid.load(std::memory_order_acquire)) return true;
    for (const std::atomic<int32_t> &p : engine->effects.playing)
        if (p.load(std::memory_order_acquire) == id) return true;
    return false;
}
