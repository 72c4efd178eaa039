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
            GTEST_SKIP() << "this build or processor has no " << VOXLER_Mixer_PathName(GetParam())
                         << " mixer path";
        ASSERT_EQ(VOXLER_Mixer_GetPath(), GetParam());
    }
    void TearDown() override { VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO); }
};

inline const auto kMixerPaths =
    ::testing::Range(VOXLER_MIXERPATH_PORTABLE, VOXLER_MIXERPATH_WIDEST + 1);

inline std::string MixerPathName(const ::testing::TestParamInfo<int32_t> &info)
{
    return VOXLER_Mixer_PathName(info.param);
}

}  // namespace mirelo_test

#endif
