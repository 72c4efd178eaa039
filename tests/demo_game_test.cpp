// The game example (demo/game.cpp) run offline: its jingle, its move to
// another part at the end of a pattern and its fade out, against the
// library's own render and row walk of the same module.
#include "memory_module.h"
#include "mirelo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRate = 44100;

bool Collect(const TUNORA_ROWEVENT *row, void *user)
{
    static_cast<std::vector<TUNORA_ROWEVENT> *>(user)->push_back(*row);
    return true;
}

// The number after `prefix` on the line that starts with it, or -1.
long long After(const std::string &text, const std::string &prefix)
{
    const size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + prefix.size());
}

TEST(DemoGame, RendersItsJingleTransitionAndFade)
{
    const std::filesystem::path raw =
        std::filesystem::temp_directory_path() / ("mirelo_game_" + std::to_string(getpid()) + ".raw");
    const std::string command = std::string(MIRELO_GAME_BIN) + " --render " + raw.string();
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) printed += line;
    ASSERT_EQ(pclose(pipe), 0) << printed;
    std::ifstream file(raw, std::ios::binary);
    std::vector<int16_t> heard((std::istreambuf_iterator<char>(file)), {});
    file.close();
    std::vector<int16_t> pcm(heard.size() / 2);
    {
        std::ifstream again(raw, std::ios::binary);
        again.read(reinterpret_cast<char *>(pcm.data()), std::streamsize(pcm.size() * 2));
    }
    std::filesystem::remove(raw);
    const long long jingle = After(printed, "jingle at frame ");
    const long long part = After(printed, "order 4 heard at frame ");
    const long long end = After(printed, "faded out at frame ");
    ASSERT_TRUE(jingle > 0 && part > jingle && end > part) << printed;
    EXPECT_EQ(uint64_t(end) * 2, pcm.size());

    // The music as the library renders it alone, and where its first pattern ends.
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(mirelo_test::ReadFile(MIRELO_DEMO_MODULE));
    ASSERT_NE(song, nullptr);
    std::vector<TUNORA_ROWEVENT> walk;
    ASSERT_TRUE(TUNORA_WalkRows(song, kRate, Collect, &walk));
    const auto second = std::find_if(walk.begin(), walk.end(),
                                     [](const TUNORA_ROWEVENT &r) { return r.order != 0; });
    ASSERT_NE(second, walk.end());
    // The move waited for the end of the pattern that played at 3 s.
    EXPECT_EQ(uint64_t(part), second->frame);
    EXPECT_GT(second->frame, uint64_t(3 * kRate));
    VOXLER_ENGINE *e = VOXLER_CreateEngine(kRate);
    ASSERT_TRUE(TUNORA_EngineStartRender(e, song, 0));
    std::vector<int16_t> alone(size_t(part) * 2);
    ASSERT_EQ(TUNORA_EngineRender(e, alone.data(), int32_t(part)), int32_t(part));
    VOXLER_FreeEngine(e);
    TUNORA_FreeSong(song);
    // Until the jingle the music alone, bit for bit; then the jingle over it.
    EXPECT_TRUE(std::equal(alone.begin(), alone.begin() + 2 * jingle, pcm.begin()));
    size_t differ = 0;
    for (size_t i = size_t(2 * jingle); i < size_t(2 * (jingle + kRate / 2)); i++)
        differ += alone[i] != pcm[i];
    EXPECT_GT(differ, size_t(kRate) / 2);
    // The last tenth of a second at -60 dB: within a thousandth of full scale.
    int32_t tail = 0;
    for (size_t i = pcm.size() - size_t(kRate) / 5; i < pcm.size(); i++)
        tail = std::max<int32_t>(tail, std::abs(int32_t(pcm[i])));
    EXPECT_LE(tail, 34);
    int32_t before = 0;
    for (size_t i = size_t(2 * part) - size_t(kRate); i < size_t(2 * part); i++)
        before = std::max<int32_t>(before, std::abs(int32_t(pcm[i])));
    EXPECT_GT(before, 1000);
}

}  // namespace
