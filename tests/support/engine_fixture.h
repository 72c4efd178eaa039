// engine_fixture.h - the engine set-ups that the filler, refill and song
// control tests share, as GoogleTest fixtures to derive from. A derived
// SetUp calls the base first and returns when it has failed
// (HasFatalFailure); a derived TearDown calls the base last.
#ifndef MIRELO_TEST_ENGINE_FIXTURE_H
#define MIRELO_TEST_ENGINE_FIXTURE_H

#include "hand_song.h"
#include "memory_file.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelo_test {

// The engine on the offline path at 44100 Hz, with the memory callbacks and
// a fresh hand-song log; closed after the test.
class OfflineEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallMemoryCallbacks();
        ASSERT_TRUE(VOXLER_InitOffline(44100));
        HandLogReset();
    }
    void TearDown() override { VOXLER_Close(); }
};

// The same with songs loaded from modules built in code, freed after the test.
class OfflineSongsTest : public OfflineEngineTest {
protected:
    void TearDown() override
    {
        for (TUNORA_SONG *s : songs) TUNORA_FreeSong(s);
        OfflineEngineTest::TearDown();
    }
    // The module as a song (null on refusal), freed with the others.
    TUNORA_SONG *Load(const xmw::Module &m)
    {
        return Keep(LoadFromBytes(xmw::write(m)));
    }
    // The same for the module file at path.
    TUNORA_SONG *LoadFile(const std::string &path)
    {
        return Keep(LoadFromBytes(ReadFile(path)));
    }
    TUNORA_SONG *Keep(TUNORA_SONG *song)
    {
        if (song) songs.push_back(song);
        return song;
    }
    std::vector<TUNORA_SONG *> songs;
};

// The same with a manual device, which plays nothing until the test sets
// its position (VOXLER_WaveOut_SetManualPosition).
class ManualDeviceTest : public OfflineEngineTest {
protected:
    void SetUp() override
    {
        OfflineEngineTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(VOXLER_WaveOut_OpenManual(&VOXLER_WaveOutHandle, 44100), 0);
    }
};

}  // namespace mirelo_test

#endif
