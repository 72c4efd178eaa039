// player_screen_test.cpp - the status line's layout (player/screen.cpp): at
// every width the time and the state stay, the name shortens first, and the
// line never passes the width.
#include "screen.h"
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace mirelo_player;

TEST(PlayerScreen, StatusLineFitsEveryWidthAndKeepsTimeAndState)
{
    StatusParts p;
    p.name = "\xe6\x97\xa5\xe6\x9c\xac-a-rather-long-module-file-name-with-caf\xc3\xa9.xm";
    p.fields = {"order 12/40", "row 63", "speed 6", "bpm 125"};
    p.time = "1:02 / 3:45";
    p.state = "[paused]";
    const std::string full = StatusLine(p, 200);
    EXPECT_EQ(full, p.name + "  order 12/40  row 63  speed 6  bpm 125  1:02 / 3:45  [paused]");
    for (size_t cols = 21; cols <= 120; cols++) {
        const std::string line = StatusLine(p, cols);
        EXPECT_LE(Columns(line), cols) << cols;
        EXPECT_NE(line.find("1:02 / 3:45  [paused]"), std::string::npos) << cols << ": " << line;
        EXPECT_EQ(Printable(line), line) << "a character was split at " << cols;
        // A field goes only when a name of 12 columns and that field would
        // not fit beside the time and the state.
        size_t shown = 0, with = 12 + Columns("  1:02 / 3:45  [paused]");
        while (shown < p.fields.size() && line.find(p.fields[shown]) != std::string::npos) shown++;
        for (size_t f = 0; f <= shown && f < p.fields.size(); f++) with += 2 + Columns(p.fields[f]);
        if (shown < p.fields.size()) {
            EXPECT_GT(with, cols) << cols << ": " << line;
        }
    }
    // 40 columns: a shortened name, the time and the state.
    const std::string narrow = StatusLine(p, 39);
    EXPECT_NE(narrow.find("\xe2\x80\xa6"), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("[paused]"), std::string::npos) << narrow;
    // Narrower than the time and the state: the line is cut, never wrapped.
    EXPECT_LE(Columns(StatusLine(p, 10)), 10u);
    // The full-screen view's status, without a name: fields go, not the time.
    p.name.clear();
    for (size_t cols = 21; cols <= 120; cols++) {
        const std::string line = StatusLine(p, cols);
        EXPECT_LE(Columns(line), cols) << cols;
        EXPECT_NE(line.find("1:02 / 3:45  [paused]"), std::string::npos) << cols << ": " << line;
    }
    EXPECT_EQ(StatusLine(p, 200), "order 12/40  row 63  speed 6  bpm 125  1:02 / 3:45  [paused]");
}

}  // namespace
