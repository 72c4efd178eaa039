// Song lengths against an independent reference: every module of the shared
// corpus (MIRELO_CORPUS_DIR; the test skips when it is absent) is timed for
// one lap the way the player's --info times it, in each playback mode, and
// compared with the length that the corpus README lists, which another
// player reports. Where the two differ on purpose, the tables kIntended
// (the designed mode) and kIntendedTracker say by how much and why.
#include "memory_module.h"
#include "mirelo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The README's lengths are those of ticks of whole frames at 48 kHz:
// bit_loader.xm plays 4464 ticks at 132 BPM, each floor(48000 x 2.5 / 132)
// = 909 frames, 84.537 s as listed, where exact ticks of 2.5 / 132 s would
// make 84.545 s. TUNORA_SetBPM also cuts a tick to whole frames, so at
// 48 kHz both count the same frames (at 44.1 kHz the same lap is 835-frame
// ticks, 84.522 s).
constexpr int32_t kRate = 48000;

// The README gives whole milliseconds, cut off (6796.875 ms is listed as
// 6.796), and two laps of exactly 50848 and 186760 ms one lower (50.847,
// 3:06.759), as a sum of ticks in floating point that falls just short
// would be: a difference of up to 1 ms is rounding.
constexpr double kToleranceMs = 1.0;

// One lap in frames at kRate, as the library finds it (TUNORA_GetLength) in
// the mode given: the song's ticks and voices run without output until
// playback comes back to a row it has played with the same pattern-loop
// state, or runs past the last order. Empty when the module does not load.
std::optional<uint64_t> LapFrames(const std::vector<uint8_t> &bytes, int32_t mode)
{
    mirelo_test::InstallMemoryCallbacks();
    if (!VOXLER_InitOffline(kRate)) return {};
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    if (!song) return {};
    TUNORA_LENGTH length{};
    const bool measured = TUNORA_SetMode(song, mode) && TUNORA_GetLength(song, kRate, &length);
    TUNORA_FreeSong(song);
    if (!measured || length.capped) return {};
    return length.frames;
}

// Where our lap differs from the listed one on purpose: ours minus listed.
struct Intended {
    const char *file;
    double ms;
    const char *why;
};

const Intended kIntended[] = {
    // Order 28, the last, names pattern 17, which the file lacks (its 17
    // patterns are 0 to 16). The loader makes it 64 empty rows, which play;
    // the listing player ends the song before it. 64 rows x 6 ticks x 20 ms
    // (BPM 125) = 7680 ms.
    {"satisfy.xm", 7680, "a missing pattern plays as 64 empty rows"},

    // Every next pattern starts at row 0, whatever pattern loop ran in the
    // one before. Order 0 plays rows 0 1 2 1 2 (E60 at row 1, E61 at row 2);
    // order 1 then starts at row 0, whose B07 jumps to order 7, whose row 0
    // (B07 again) jumps to itself: the lap ends after 7 rows of 6 ticks of
    // 20 ms, 840 ms. The listing player starts order 1 at the loop's row 1
    // and so plays on through the module's other loops: 18 rows, 2160 ms.
    {"PatLoop-Various.xm", -1320, "the next pattern does not inherit the loop row"},

    // A row with EEy lasts tempo + rowdelay ticks, rowdelay being y x the
    // tempo in force when the EEy cell is processed (cells in channel order,
    // the last EEy winning); the listing player gives it (1 + y) x the speed
    // at the row's end. In pattern 0, at BPM 32 (78.125 ms a tick):
    //   row 0, F20 EE1 F01 EE2 F10 in channels 1 to 5:
    //          16 + 2 x 1 = 18 ticks, against 3 x 16 = 48 (-30);
    //   row 2, EE2 at speed 16, then F02: 2 + 2 x 16 = 34, against 3 x 2 = 6 (+28);
    //   row 7, EE2 at speed 2, then F03: 3 + 2 x 2 = 7, against 3 x 3 = 9 (-2);
    // the other delayed rows keep their speed and agree. -4 ticks x 78.125 ms
    // = -312.5 ms. (--info at 44.1 kHz shows 316 ms: 3.5 ms more come from
    // ticks of 3445 frames in place of 3445.3.)
    {"pattern-delay.xm", -312.5, "pattern delay times the speed at its cell"},
};

// In tracker mode the next pattern starts at a pattern loop's row (also
// when the loop jumps back after a break in an earlier channel of its row)
// and pattern delay counts with the speed at the row's end, as for the
// listing player; the missing pattern still plays.
const Intended kIntendedTracker[] = {
    {"satisfy.xm", 7680, "a missing pattern plays as 64 empty rows"},
};

template <size_t N>
const Intended *IntendedFor(const Intended (&table)[N], const std::string &file)
{
    for (const Intended &i : table) {
        if (file == i.file) return &i;
    }
    return nullptr;
}

struct Listed {
    std::string file;
    double ms;
};

// The rows of the README's table whose first column names an .xm file and
// whose last gives the length as m:ss.mmm.
std::vector<Listed> ListedLengths(const std::string &readme)
{
    std::vector<Listed> out;
    std::istringstream in(readme);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        std::string cell;
        while (std::getline(row, cell, '|')) {
            const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            if (a != std::string::npos) cells.push_back(cell.substr(a, b - a + 1));
        }
        unsigned minutes = 0, seconds = 0, millis = 0;
        char tail = 0;
        if (cells.size() < 2 || !cells.front().ends_with(".xm") ||
            sscanf(cells.back().c_str(), "%u:%u.%u%c", &minutes, &seconds, &millis, &tail) != 3)
            continue;
        out.push_back({cells.front(), (minutes * 60.0 + seconds) * 1000 + millis});
    }
    return out;
}

std::string Ms(double ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f ms", ms);
    return text;
}

template <size_t N>
void CheckLaps(int32_t mode, const Intended (&table)[N])
{
    namespace fs = std::filesystem;
    const fs::path dir = MIRELO_CORPUS_DIR;
    const std::vector<uint8_t> readme = mirelo_test::ReadFile((dir / "README.md").string());
    if (readme.empty()) GTEST_SKIP() << "no module corpus (README.md) at " << dir;
    const std::vector<Listed> listed = ListedLengths(std::string(readme.begin(), readme.end()));
    ASSERT_FALSE(listed.empty()) << "no lengths in " << dir / "README.md";
    int timed = 0;
    for (const Listed &l : listed) {
        const std::vector<uint8_t> bytes = mirelo_test::ReadFile((dir / l.file).string());
        if (bytes.empty()) continue;  // listed but not there: nothing to time
        const std::optional<uint64_t> frames = LapFrames(bytes, mode);
        ASSERT_TRUE(frames) << l.file << " does not load";
        const double ms = double(*frames) * 1000 / kRate;
        const Intended *intended = IntendedFor(table, l.file);
        const double expected = l.ms + (intended ? intended->ms : 0);
        EXPECT_LE(std::fabs(ms - expected), kToleranceMs)
            << l.file << ": one lap lasts " << Ms(ms) << ", the README lists " << Ms(l.ms)
            << (intended ? ", and " + Ms(intended->ms) + " are intended (" + intended->why + ")"
                         : std::string(", and no difference is intended"));
        timed++;
    }
    EXPECT_GT(timed, 0) << "none of the listed modules is in " << dir;
    for (const Intended &i : table) {
        bool found = false;
        for (const Listed &l : listed) found = found || l.file == i.file;
        EXPECT_TRUE(found) << "an intended difference for " << i.file
                           << ", which the README does not list";
    }
}

TEST(Conformance, OneLapLastsAsTheCorpusListsOrAsIntended)
{
    CheckLaps(TUNORA_MODE_DESIGNED, kIntended);
}

TEST(Conformance, InTrackerModeOneLapLastsAsTheCorpusListsOrAsIntended)
{
    CheckLaps(TUNORA_MODE_TRACKER, kIntendedTracker);
}

}  // namespace
