// mixer_path.cpp - prints the mixer path the library chooses at start-up on
// this processor (portable, sse2, avx2 or avx512), the one every program
// linking this build runs: for `make bench-peers` to name it.
#include "mirelo_internal.h"

#include <cstdio>

int main()
{
    std::printf("%s\n", VOXLER_Mixer_PathName(VOXLER_Mixer_GetPath()));
    return 0;
}
