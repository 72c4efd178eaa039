// The device's SDL2 output loads SDL2 only when a device first opens: an
// offline render maps no SDL2 at all, a missing SDL2 is a clear failure of
// VOXLER_Init with a reason, and an open device (the dummy driver under
// ctest) has it loaded. The loader's dlopen is replaced here, so that a test
// can make libSDL2 missing in this process alone.
#include "memory_module.h"
#include "mirelo.h"
#include "xm_bench_song.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool refuse_sdl = false;  // the replaced dlopen finds no SDL2

bool SDLMapped()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libSDL2") != std::string::npos) return true;
    return false;
}

}  // namespace

// Every dlopen of this program, the library's included: SDL2 refused on
// request, anything else passed to the C library's.
extern "C" void *dlopen(const char *file, int mode)
{
    if (refuse_sdl && file && std::strstr(file, "libSDL2")) return nullptr;
    using Dlopen = void *(*)(const char *, int);
    static const Dlopen real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
    return real ? real(file, mode) : nullptr;
}

namespace {

TEST(DeviceLibrary, OfflineRenderingLoadsNoSDL)
{
    ASSERT_FALSE(SDLMapped()) << "SDL2 mapped before anything ran";
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(xmw::write(benchsong::Make(4, 1)));
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(VOXLER_InitOffline(44100));
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> pcm(2 * 4410);
    EXPECT_EQ(TUNORA_Render(pcm.data(), 4410), 4410);
    TUNORA_FreeSong(song);
    VOXLER_Close();
    EXPECT_FALSE(SDLMapped()) << "an offline render mapped SDL2";
}

// In a child process, so that this one's first open stays for the test below.
TEST(DeviceLibrary, MissingSDLFailsInitWithAReason)
{
    EXPECT_EXIT(
        {
            refuse_sdl = true;
            // A load installs the file callbacks, which VOXLER_Init asks for.
            TUNORA_FreeSong(mirelo_test::LoadFromBytes(xmw::write(benchsong::Make(4, 1))));
            const bool opened = VOXLER_Init(44100);
            const std::string why = VOXLER_GetDeviceError();
            std::fprintf(stderr, "reason: %s\n", why.c_str());
            std::exit(!opened && why.find("SDL2 is not installed") == 0 && !SDLMapped() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "reason: SDL2 is not installed");
}

TEST(DeviceLibrary, AnOpenedDeviceHasSDLLoaded)
{
    TUNORA_FreeSong(mirelo_test::LoadFromBytes(xmw::write(benchsong::Make(4, 1))));
    if (!VOXLER_Init(44100))
        GTEST_SKIP() << "no audio device here: " << VOXLER_GetDeviceError();
    EXPECT_TRUE(SDLMapped());
    VOXLER_Close();
}

}  // namespace
