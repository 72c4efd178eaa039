// interpolate.h - the mixer's interpolations besides the designed linear
// one: nearest, cubic (4-point) and windowed sinc, one portable reference
// for every mixer path. Included by the pass logic in mixer_fpu_ramp.cpp;
// implemented in interpolate.cpp.
#ifndef MIRELO_MIXER_INTERPOLATE_H
#define MIRELO_MIXER_INTERPOLATE_H

#include "mixer/kernel.h"

// The loop a run reads through: what the frames past the loop end, and
// before the loop start once the voice has looped, stand for.
struct VOXLER_MIXSAMPLE {
    const int16_t *data;  // length + 8 frames: the guard frame, then silence
    uint32_t length;      // frames of the sample, >= 1
    uint32_t loopstart;   // first frame of the loop
    uint32_t loopend;     // loopstart + looplength, <= length
    int32_t loopmode;     // the loader's: 2 forward, 4 ping-pong, else none
    bool looped;          // the voice has wrapped or turned at the loop since its trigger
};

// The windowed sinc's kernel spans VOXLER_SINCREACH zero crossings on
// either side; at a cutoff a little below the sample's Nyquist frequency
// that takes 10 taps. Played faster than the output rate, its cutoff falls
// with the step, down to a quarter (two octaves above the output rate), the
// kernel and its taps widening to match (38 taps at the most).
constexpr int32_t VOXLER_SINCREACH = 4;
constexpr int32_t VOXLER_SINCMAXSTRETCH = 4;

// A run of one pass (VOXLER_MIXRUN, the same volume rule: frame k at the
// volumes + k x speeds, the speeds added after every frame) through the
// interpolation `mode` (VOXLER_INTERPOLATION_NEAREST, CUBIC or SINC; the
// values in the public header). Frames whose taps all lie inside the data as
// stored read it directly; the few near the data's start and the loop end
// read through the loop (interpolate.cpp). Every whole part of the run must
// be 0 or above (the pass logic gives frames just below 0 the stand-in).
// path: the mixer path (VOXLER_MIXERPATH_...); from AVX2 on the cubic's and
// the sinc's frames take vector forms, and on AVX-512 the cubic's eight
// frames at a time, each giving the same floats.
void VOXLER_MixInterpolatedRun(VOXLER_MIXRUN &run, const VOXLER_MIXSAMPLE &sample, int32_t mode,
                               int32_t path);

#endif
