// weak_stubs.h - TEMPORARY stand-ins, so the engine tests link before the
// mixer and the loader land. Include in one test file each; delete this file
// once lib/mixer_fpu_ramp.cpp, lib/xm_loader.cpp and lib/xm_player.cpp
// define them.
#ifndef MIRELO_TEST_WEAK_STUBS_H
#define MIRELO_TEST_WEAK_STUBS_H

#include "mirelo_internal.h"

// The music channel pool, which the player owns.
__attribute__((weak)) TUNORA_CHANNEL TUNORA_Channel[TUNORA_CHANNELS];

// Steps each voice by stepint whole frames, no interpolation, no ramp.
__attribute__((weak)) void VOXLER_Mixer_FPU_Ramp(float *buffer, int32_t length)
{
    for (int v = 0; v < VOXLER_MIXEDCHANNELS; v++) {
        VOXLER_CHANNEL *c = &VOXLER_Channel[v];
        for (int32_t i = 0; i < length && c->sample; i++) {
            const float s = c->sample->data[c->position];
            buffer[2 * i] += s * float(c->leftvol) / 255.0f;
            buffer[2 * i + 1] += s * float(c->rightvol) / 255.0f;
            c->position += c->stepint;
            const uint32_t end = c->sample->loopstart + c->sample->looplength;
            if (c->position >= end) c->position -= c->sample->looplength;
        }
    }
}

// Reads one byte, as any loader would first, and refuses.
__attribute__((weak)) bool TUNORA_LoadXM(TUNORA_SONG *song, VOXLER_FILE *file)
{
    (void)song;
    uint8_t byte = 0;
    VOXLER_File_Read(&byte, 1, file);
    return false;
}

#endif
