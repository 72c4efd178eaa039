// The clip copy: nearest with ties to even, limited to 16 bits, left first,
// and the guards that copy nothing.
#include "mirelo_internal.h"
#include "mixer_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct ClipCase {
    float in;
    int16_t out;
};

TEST(ClipCopy, RoundsHalfToEvenThenLimits)
{
    const ClipCase cases[] = {
        {32767.5f, 32767},   // 32768 after rounding, then limited
        {-32768.6f, -32768},
        {2.5f, 2},           {3.5f, 4},          {-2.5f, -2},        {-3.5f, -4},
        {0.5f, 0},           {1.5f, 2},          {-0.5f, 0},         {0.49999997f, 0},
        {32766.5f, 32766},   {32767.4f, 32767},  {-32767.5f, -32768}, {-32768.4f, -32768},
        {1e30f, 32767},      {-1e30f, -32768},   {INFINITY, 32767},  {-INFINITY, -32768},
        {123.75f, 124},      {-123.25f, -123},
    };
    std::vector<float> source;
    for (const ClipCase &c : cases) source.push_back(c.in);
    if (source.size() % 2) source.push_back(0.0f);
    std::vector<int16_t> dest(source.size(), 7);
    VOXLER_MixerClipCopy_Float32(dest.data(), source.data(), int32_t(source.size() / 2));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(dest[i], cases[i].out) << "input " << cases[i].in;
}

// Long runs, as the block filler makes them, against the rule written
// plainly: every value limited after rounding to nearest (ties to even),
// whatever position it has in the run; a NaN gives -32768 as lrintf's
// lowest long does. On every mixer path, each of which has its own loop.
using ClipCopyPath = mirelo_test::OnEachMixerPath;

TEST_P(ClipCopyPath, LongRunsFollowTheRuleAtEveryPosition)
{
    const float tricky[] = {32767.5f, -32768.6f, 2.5f, 3.5f, -2.5f, -0.5f, -0.0f, 0.0f,
                            32766.5f, -32767.5f, 1e30f, -1e30f, INFINITY, -INFINITY, NAN,
                            0.49999997f, 16383.5f, -16384.5f, 12.25f, -7.75f, 40000.0f};
    std::vector<float> source;
    uint32_t seed = 7;
    for (int i = 0; i < 2 * 884 + 3; i++) {
        seed = seed * 1664525u + 1013904223u;
        source.push_back(i % 3 == 0 ? tricky[seed % std::size(tricky)]
                                    : float(int32_t(seed >> 8) % 80000 - 40000) / 4.0f);
    }
    source.push_back(1.0f);  // a whole number of frames
    std::vector<int16_t> dest(source.size() + 2, 9);
    VOXLER_MixerClipCopy_Float32(dest.data(), source.data(), int32_t(source.size() / 2));
    for (size_t i = 0; i < source.size(); i++) {
        const float f = source[i];
        const int16_t want = std::isnan(f)     ? -32768
                             : f >= 32767.0f   ? 32767
                             : f <= -32768.0f  ? -32768
                                               : int16_t(std::nearbyint(f));
        ASSERT_EQ(dest[i], want) << "value " << i << " = " << f;
    }
    EXPECT_EQ(dest[source.size()], 9);  // nothing past the frames
}

INSTANTIATE_TEST_SUITE_P(Paths, ClipCopyPath, mirelo_test::kMixerPaths,
                         mirelo_test::MixerPathName);

TEST(ClipCopy, KeepsTheOrderOfValues)
{
    const float source[6] = {1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -6.0f};
    int16_t dest[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    VOXLER_MixerClipCopy_Float32(dest, source, 3);
    const int16_t expected[8] = {1, -2, 3, -4, 5, -6, 9, 9};  // 3 frames, nothing past them
    for (int i = 0; i < 8; i++) EXPECT_EQ(dest[i], expected[i]) << "value " << i;
}

TEST(ClipCopy, GuardsWriteNothing)
{
    const float source[2] = {100.0f, 200.0f};
    struct Guard {
        bool nulldest, nullsource;
        int32_t count;
    };
    const Guard guards[] = {
        {false, false, 0}, {false, false, -1}, {false, false, INT32_MIN},
        {true, false, 1},  {false, true, 1},   {false, false, int32_t(1) << 30},
        {false, false, INT32_MAX},
    };
    for (const Guard &g : guards) {
        int16_t dest[2] = {-5, -5};
        VOXLER_MixerClipCopy_Float32(g.nulldest ? nullptr : dest, g.nullsource ? nullptr : source,
                                     g.count);
        EXPECT_EQ(dest[0], -5) << "count " << g.count;
        EXPECT_EQ(dest[1], -5) << "count " << g.count;
    }
}

}  // namespace
