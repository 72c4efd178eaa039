// Whole renders on every mixer path: a busy generated 32-channel song (long
// looping notes under envelopes, hand-overs, slides, vibrato, portamento,
// arpeggio, retriggered drums) rendered through the offline path must give
// the same 16-bit PCM on each inner-loop path as on the portable one, at the
// demo's rate and at one with other ramp lengths and steps.
#include "memory_module.h"
#include "mirelo_internal.h"
#include "xm_bench_song.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Seconds of the song from order position `order` at `rate`, on `path`.
std::vector<int16_t> Render(const std::vector<uint8_t> &bytes, int32_t rate, int32_t path,
                            int32_t order, int seconds)
{
    std::vector<int16_t> pcm;
    if (!VOXLER_Mixer_SetPath(path)) return pcm;
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_InitOffline(rate)) return pcm;
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    if (!song) return pcm;
    pcm.resize(2 * size_t(rate) * size_t(seconds));
    if (!TUNORA_StartRenderAt(song, order) ||
        TUNORA_Render(pcm.data(), int32_t(pcm.size() / 2)) != int32_t(pcm.size() / 2))
        pcm.clear();
    TUNORA_FreeSong(song);
    VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO);
    return pcm;
}

// The first differing frame, or -1.
int64_t FirstDifference(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i]) return int64_t(i / 2);
    return a.size() == b.size() ? -1 : int64_t(std::min(a.size(), b.size()) / 2);
}

TEST(MixerPathRender, EveryPathRendersTheSamePcm)
{
    const std::vector<uint8_t> bytes = xmw::write(benchsong::Make(32, 4));
    struct Span {
        int32_t rate, order;
    };
    for (const Span span : {Span{44100, 1}, Span{31000, 2}}) {
        SCOPED_TRACE("rate " + std::to_string(span.rate) + " from order " +
                     std::to_string(span.order));
        const std::vector<int16_t> portable =
            Render(bytes, span.rate, VOXLER_MIXERPATH_PORTABLE, span.order, 6);
        ASSERT_FALSE(portable.empty());
        // Not silence: the comparison means something.
        int64_t loud = 0;
        for (int16_t v : portable) loud += v > 2000 || v < -2000;
        EXPECT_GT(loud, int64_t(portable.size() / 20));
        int compared = 0;
        for (int32_t path = VOXLER_MIXERPATH_SSE2; path <= VOXLER_MIXERPATH_WIDEST; path++) {
            if (!VOXLER_Mixer_SetPath(path)) {
                std::printf("no %s mixer path on this build or processor: not compared\n",
                            VOXLER_Mixer_PathName(path));
                continue;
            }
            const std::vector<int16_t> pcm = Render(bytes, span.rate, path, span.order, 6);
            EXPECT_EQ(FirstDifference(pcm, portable), -1) << VOXLER_Mixer_PathName(path);
            compared++;
        }
        if (compared == 0) GTEST_SKIP() << "only the portable mixer path exists here";
    }
}

}  // namespace
