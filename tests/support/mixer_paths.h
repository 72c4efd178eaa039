// mixer_paths.h - tests that run once on every mixer path this build and
// processor have: a fixture that forces the path of its parameter (and
// skips the paths that are not there), the paths, and their names for the
// test names.
#ifndef MIRELO_TEST_MIXER_PATHS_H
#define MIRELO_TEST_MIXER_PATHS_H

#include "mirelo_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace mirelo_test {

class OnEachMixerPath : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override
    {
        if (!VOXLER_Mixer_SetPath(GetParam()))
            GTEST_SKIP() << "this build or processor has no such mixer path";
        ASSERT_EQ(VOXLER_Mixer_GetPath(), GetParam());
    }
    void TearDown() override { VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO); }
};

inline const auto kMixerPaths =
    ::testing::Values(VOXLER_MIXERPATH_PORTABLE, VOXLER_MIXERPATH_SSE2, VOXLER_MIXERPATH_AVX2);

inline std::string MixerPathName(const ::testing::TestParamInfo<int32_t> &info)
{
    return info.param == VOXLER_MIXERPATH_PORTABLE ? "portable"
           : info.param == VOXLER_MIXERPATH_SSE2   ? "sse2"
                                                   : "avx2";
}

}  // namespace mirelo_test

#endif
