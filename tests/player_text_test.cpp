// player_text_test.cpp - the player's text helpers (player/text.cpp): names
// escaped, widths in columns, fitting in the middle and at the end.
#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mirelo_player;

TEST(PlayerText, PrintableEscapesControlsAndNonUtf8)
{
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain.xm", "plain.xm"},
        {"tab\there", "tab\\there"},
        {"line\nbreak", "line\\nbreak"},
        {"esc\x1b[2J", "esc\\x1B[2J"},
        {"del\x7f", "del\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xc2\x9b", "c1 \\xC2\\x9B"},                 // CSI as a C1 control
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // UTF-8 stays
        {"latin1 \xe9t\xe9", "latin1 \\xE9t\\xE9"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"cut \xe6\x97", "cut \\xE6\\x97"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
    };
    for (const Case &c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.in;
}

TEST(PlayerText, ColumnsCountCharactersNotBytes)
{
    EXPECT_EQ(Columns("abc"), 3u);
    EXPECT_EQ(Columns("caf\xc3\xa9"), 4u);                  // é: 2 bytes, 1 column
    EXPECT_EQ(Columns("\xe6\x97\xa5\xe6\x9c\xac"), 4u);     // two wide characters
    EXPECT_EQ(Columns("e\xcc\x81"), 1u);                    // e + combining acute
    EXPECT_EQ(Columns("\xf0\x9f\x8e\xb5"), 2u);             // an emoji
    EXPECT_EQ(Columns(""), 0u);
}

TEST(PlayerText, FittingKeepsWholeCharactersWithinTheColumns)
{
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac-caf\xc3\xa9-long-module-name-07.xm";
    for (size_t cols = 0; cols <= Columns(name) + 2; cols++) {
        for (const std::string &fit : {FitEnd(name, cols), FitMiddle(name, cols)}) {
            EXPECT_LE(Columns(fit), cols) << cols;
            // Whole characters only: nothing is escaped, so nothing was split.
            EXPECT_EQ(Printable(fit), fit) << cols;
        }
        if (cols >= Columns(name)) {
            EXPECT_EQ(FitMiddle(name, cols), name);
        }
    }
    // The middle goes first: both ends stay readable.
    const std::string mid = FitMiddle(name, 20);
    EXPECT_NE(mid.find("\xe2\x80\xa6"), std::string::npos);
    EXPECT_EQ(mid.rfind("\xe6\x97\xa5", 0), 0u) << mid;
    EXPECT_EQ(mid.substr(mid.size() - 6), "-07.xm") << mid;
    EXPECT_EQ(FitEnd("abcdef", 3), "abc");
    EXPECT_EQ(FitEnd("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5");
}

TEST(PlayerText, TimesReadAsMinutesAndHours)
{
    EXPECT_EQ(FormatMs(0), "0:00.000");
    EXPECT_EQ(FormatMs(61005), "1:01.005");
    EXPECT_EQ(FormatMs(3600000 + 62003), "1:01:02.003");
    EXPECT_EQ(Clock(59999), "0:59");
    EXPECT_EQ(Clock(3600000), "60:00");
}

}  // namespace
