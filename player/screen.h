// screen.h - what the player draws on a terminal: the one-line status and
// the full-screen view, fitted to the width in columns. The escape sequences
// that draw are here; those that switch the terminal's modes are in
// terminal.cpp, beside the signal handlers that must undo them.
#ifndef MIRELO_PLAYER_SCREEN_H
#define MIRELO_PLAYER_SCREEN_H

#include "mirelo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_player {

// The parts of the status line, most important last: the note, the time
// and the state always stay, the fields go from the right as the width
// shrinks, and the name is shortened in its middle before any field goes.
struct StatusParts {
    std::string name;                 // printable already
    std::vector<std::string> fields;  // "order 3/12", "row 12", ...
    std::string note;                 // the answer to the last key, kept like the time; or empty
    std::string time;                 // "1:02 / 3:45"
    std::string state;                // "[paused]" or empty
};

// The status line in at most cols columns.
std::string StatusLine(const StatusParts &parts, size_t cols);

// Prints lines above the status line (which the next draw puts back).
void PrintAbove(const std::vector<std::string> &lines, bool tty);

// Redraws line in place of the previous one (carriage return, erase to the
// end); the caller keeps it one column short of the width so it never wraps.
void DrawInPlace(const std::string &line);

// What the full-screen view shows at one moment.
struct ViewModel {
    std::string title;                  // first line: file and song title, printable
    StatusParts status;                 // second line
    const TUNORA_SONG *song = nullptr;  // its patterns are shown
    int32_t order = 0, row = 0;         // the row being heard
    std::vector<int32_t> levels;        // per channel 0..255; empty: no channel meters
    std::vector<bool> muted;            // per channel; empty: none muted
    int32_t peakleft = -1;              // 0..32767 (more when clipped); -1: no stereo meter
    int32_t peakright = -1;
    std::vector<std::string> overlay;   // shown in place of the patterns (keys, instruments)
    size_t overlayfirst = 0;            // the overlay's line at the top of the area
    size_t firstchannel = 0;            // 0: channel 1 is the leftmost shown
    std::string footer;                 // last line
};

// How many channels the view shows side by side in cols columns, and how
// many lines the patterns (or an overlay) take in rows.
size_t ViewChannels(size_t cols);
size_t ViewAreaRows(size_t rows);
// "channels 3-6 of 10 (< >)" when not every channel is shown, else empty.
std::string ChannelsText(const ViewModel &view, size_t cols);

// The view as one frame of rows lines of at most cols columns each.
std::vector<std::string> ViewLines(const ViewModel &view, size_t rows, size_t cols);
// Draws the lines from the top of the screen, each erased to its end; the
// line at highlight (or none, -1) in reverse video.
void DrawFrame(const std::vector<std::string> &lines, int highlight);
// The line of ViewLines that holds the row being heard, -1 if none.
int HeardLine(const ViewModel &view, size_t rows);

// One pattern cell as the view shows it: "C-4 01 40 A0F" (13 columns).
std::string CellText(const TUNORA_NOTE &cell);

}  // namespace mirelo_player

#endif
