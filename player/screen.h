// screen.h - what the player draws on a terminal: the one-line status,
// fitted to the width in columns. All escape sequences of the player are in
// screen.cpp.
#ifndef MIRELO_PLAYER_SCREEN_H
#define MIRELO_PLAYER_SCREEN_H

#include <cstddef>
#include <string>
#include <vector>

namespace mirelo_player {

// The parts of the status line, most important last: the time and the
// state always stay, the fields go from the right as the width shrinks, and
// the name is shortened in its middle before any field goes.
struct StatusParts {
    std::string name;                 // printable already
    std::vector<std::string> fields;  // "order 3/12", "row 12", ...
    std::string time;                 // "1:02 / 3:45"
    std::string state;                // "[paused]" or empty
};

// The status line in at most cols columns.
std::string StatusLine(const StatusParts &parts, size_t cols);

// Redraws line in place of the previous one (carriage return, erase to the
// end); the caller keeps it one column short of the width so it never wraps.
void DrawInPlace(const std::string &line);

}  // namespace mirelo_player

#endif
