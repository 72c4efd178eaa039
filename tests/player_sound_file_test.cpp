// player_sound_file_test.cpp - the player where libsndfile cannot be loaded:
// the program runs with a preloaded dlopen that refuses it
// (support/refuse_sndfile.c). A WAV, FLAC or Ogg render fails with one line
// naming the library and leaves no file; raw PCM and playback need none.
#include "player_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mirelo_player_test;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

class WithoutSndFile : public PlayerFiles {
protected:
    // The player with the refusing dlopen preloaded. The address sanitizer
    // wants its runtime first in the list of loaded libraries and would stop
    // the program for the preload ahead of it; the options given to the
    // tests are kept.
    Outcome Run(std::vector<std::string> args, const std::string &stdoutpath = "")
    {
        RunRequest run;
        run.args = std::move(args);
        run.stdoutpath = stdoutpath;
        run.env.push_back(std::string("LD_PRELOAD=") + MIRELO_REFUSE_SNDFILE);
        if (kAddressSanitizer) {
            const char *given = std::getenv("ASAN_OPTIONS");
            run.env.push_back(std::string("ASAN_OPTIONS=") + (given && *given ? given + std::string(":") : "") +
                              "verify_asan_link_order=0");
        }
        return RunPlayer(run);
    }

    // Every name in the test's directory but the module.
    std::vector<std::string> Left() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
            if (e.path() != knownpath) names.push_back(e.path().lexically_relative(dir).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A sanitizer runtime that cannot run the program with the preload says so
// on standard error before the program does anything. Any other report of
// a sanitizer fails the test.
bool SanitizerRefused(const Outcome &r)
{
    for (const char *refusal : {"runtime does not come first in initial library list", "failed to intercept"})
        if (r.err.find(refusal) != std::string::npos) return true;
    return false;
}

#define SKIP_IF_SANITIZER_REFUSED(r)                                                         \
    if (SanitizerRefused(r))                                                                 \
    GTEST_SKIP() << "this sanitizer build cannot run the player with a preloaded library:\n" \
                 << (r).err

TEST_F(WithoutSndFile, AFileRenderFailsWithOneLineAndLeavesNoFile)
{
    struct Case {
        const char *what;
        std::string output;                // --render's argument
        std::string shown;                 // the name the message starts with
        std::vector<std::string> before;   // names in the directory before the render
    };
    const std::string wav = Path("x.wav");
    const std::vector<Case> cases = {
        {"WAV", wav, wav, {}},
        {"FLAC", Path("x.flac"), Path("x.flac"), {}},
        {"Ogg", Path("x.ogg"), Path("x.ogg"), {}},
        {"a WAV already there", wav, wav, {"x.wav"}},
        {"one file per module", Path("out") + "/", Path("out") + "/known.wav", {"out"}},
    };
    for (const Case &c : cases) {
        fs::remove_all(Path("out"));
        fs::remove(wav);
        for (const std::string &name : c.before) {
            if (name == "out") fs::create_directory(Path(name));
            else Write(name, {'o', 'l', 'd'});
        }
        const Outcome r = Run({"--render", c.output, knownpath});
        SKIP_IF_SANITIZER_REFUSED(r);
        EXPECT_EQ(r.status, 4) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        const std::string start = "mirelo: " + c.shown + ": cannot write: ";
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << c.what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.back(), '\n') << c.what;
        for (const char *part : {"need libsndfile", "libsndfile.so.1: cannot open shared object file",
                                 "install it (Debian: libsndfile1)", "--render -"})
            EXPECT_NE(r.err.find(part), std::string::npos) << c.what << ": " << part << " in " << r.err;
        // Nothing new, no partial file; a file that was there stays as it was.
        EXPECT_EQ(Left(), c.before) << c.what;
        if (c.before == std::vector<std::string>{"x.wav"}) {
            std::ifstream in(wav, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old") << c.what;
        }
    }
}

TEST_F(WithoutSndFile, RawPcmNeedsNoLibsndfile)
{
    const Outcome refused = Run({"--render", Path("x.wav"), knownpath});
    SKIP_IF_SANITIZER_REFUSED(refused);
    ASSERT_EQ(refused.status, 4) << "libsndfile was not refused: " << refused.err;
    int64_t frames = 0;
    ExpectedTimeline(44100, 1, &frames);
    const std::vector<int16_t> offline = OfflineRender(known, 44100, frames);
    const std::string raw = Path("x.raw");
    const Outcome r = Run({"--render", "-", knownpath}, raw);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(bytes.size(), size_t(frames) * 4);
    EXPECT_TRUE(Pcm16(bytes) == offline);
}

TEST_F(WithoutSndFile, PlaybackAndReportsNeedNoLibsndfile)
{
    const Outcome refused = Run({"--render", Path("x.wav"), knownpath});
    SKIP_IF_SANITIZER_REFUSED(refused);
    ASSERT_EQ(refused.status, 4) << "libsndfile was not refused: " << refused.err;
    const Outcome played = Run({"--seconds", "0.2", knownpath});
    if (played.status == 5) GTEST_SKIP() << "no audio device even with the dummy driver: " << played.err;
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_NE(played.out.find("Playing 1/1"), std::string::npos) << played.out;
    EXPECT_NE(played.out.find("ended"), std::string::npos) << played.out;
    EXPECT_EQ(played.err.find("libsndfile"), std::string::npos) << played.err;
    const Outcome timeline = Run({"--timeline", knownpath});
    EXPECT_EQ(timeline.status, 0) << timeline.err;
    EXPECT_EQ(timeline.out, TimelineText(ExpectedTimeline(44100, 1, nullptr)));
}

}  // namespace
