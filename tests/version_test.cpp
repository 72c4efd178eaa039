// The version at run time: MIRELO_GetVersion packs the header's numbers, and
// the header's text spells the same numbers.
#include "mirelo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Version, RunTimeVersionIsTheHeaders)
{
    EXPECT_EQ(MIRELO_GetVersion(), uint32_t(MIRELO_VERSION));
    EXPECT_EQ(MIRELO_GetVersion() >> 16, uint32_t(MIRELO_VERSION_MAJOR));
    EXPECT_EQ((MIRELO_GetVersion() >> 8) & 255, uint32_t(MIRELO_VERSION_MINOR));
    EXPECT_EQ(MIRELO_GetVersion() & 255, uint32_t(MIRELO_VERSION_PATCH));
}

TEST(Version, TextSpellsTheNumbers)
{
    const std::string spelled = std::to_string(MIRELO_VERSION_MAJOR) + "." +
                                std::to_string(MIRELO_VERSION_MINOR) + "." +
                                std::to_string(MIRELO_VERSION_PATCH);
    EXPECT_EQ(spelled, MIRELO_VERSION_STRING);
}

}  // namespace
