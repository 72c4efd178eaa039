// portable.cpp - the mixer's portable path: the one-frame forms of kernel.h
// over the whole run, plain C++ for any processor. The reference the other
// paths are measured against (tests/mixer_fpu_ramp_test.cpp, bench/).
#include "mixer/kernel.h"

void VOXLER_MixKernel_Portable(VOXLER_MIXRUN &run)
{
    VOXLER_MixPlainRun(run);
}
