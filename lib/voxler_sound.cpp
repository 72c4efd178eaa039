// voxler_sound.cpp - how an engine sounds: its interpolation, volume ramps
// and dither, set by the public engine calls (the default engine's forms
// are in voxler.cpp) and read by the mixer and the block filler at each
// call. Called by programs (any engine's thread) and by the engine's
// filling thread.
#include "mirelo_internal.h"

#include <algorithm>
#include <atomic>

namespace {

// The fields are only ever read here: the atomic_ref needs them writable.
int32_t Load(const int32_t &field)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(field)).load(std::memory_order_relaxed);
}

void Store(int32_t &field, int32_t value)
{
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

bool IsRamp(int32_t ramp)
{
    return ramp == VOXLER_RAMP_DESIGNED || ramp == VOXLER_RAMP_SHORT || ramp == VOXLER_RAMP_NONE;
}

}  // namespace

VOXLER_SOUND VOXLER_Sound_Get(const VOXLER_ENGINE *e)
{
    VOXLER_SOUND s;
    s.interpolation = Load(e->sound.interpolation);
    s.ramp = Load(e->sound.ramp);
    s.attack = Load(e->sound.attack);
    s.dither = Load(e->sound.dither);
    s.ditherseed = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(e->sound.ditherseed))
                       .load(std::memory_order_relaxed);
    return s;
}

int32_t VOXLER_Sound_RampSteps(const VOXLER_ENGINE *e, int32_t ramp)
{
    const int32_t designed = e->settings.rampsteps;
    if (ramp == VOXLER_RAMP_NONE) return 0;
    if (ramp == VOXLER_RAMP_SHORT) return std::max(designed / 4, 1);
    return designed;
}

float VOXLER_Sound_OneOver(const VOXLER_ENGINE *e, int32_t steps)
{
    if (steps == e->settings.rampsteps) return e->settings.oorampsteps;
    return steps > 0 ? float(1.0 / steps) : 0.0f;
}

bool VOXLER_EngineSetInterpolation(VOXLER_ENGINE *engine, int32_t interpolation)
{
    if (!engine || interpolation < VOXLER_INTERPOLATION_NEAREST ||
        interpolation > VOXLER_INTERPOLATION_SINC)
        return false;
    Store(engine->sound.interpolation, interpolation);
    return true;
}

int32_t VOXLER_EngineGetInterpolation(VOXLER_ENGINE *engine)
{
    return engine ? Load(engine->sound.interpolation) : VOXLER_INTERPOLATION_LINEAR;
}

bool VOXLER_EngineSetRamp(VOXLER_ENGINE *engine, int32_t changes, int32_t attacks)
{
    if (!engine || !IsRamp(changes) || !IsRamp(attacks)) return false;
    Store(engine->sound.ramp, changes);
    Store(engine->sound.attack, attacks);
    return true;
}

bool VOXLER_EngineSetDither(VOXLER_ENGINE *engine, int32_t dither, uint32_t seed)
{
    if (!engine || (dither != VOXLER_DITHER_NONE && dither != VOXLER_DITHER_TRIANGULAR))
        return false;
    std::atomic_ref<uint32_t>(engine->sound.ditherseed).store(seed, std::memory_order_relaxed);
    Store(engine->sound.dither, dither);
    return true;
}
