// text.h - text as the terminal shows it: file names with their control
// characters escaped, widths in columns (UTF-8 aware), shortening to fit,
// and the player's time formats.
#ifndef MIRELO_PLAYER_TEXT_H
#define MIRELO_PLAYER_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirelo_player {

// s with control characters (C0, DEL, C1) and bytes that are not UTF-8
// written as \n, \t, \\ or \xNN, so a name can neither move the cursor nor
// split a one-line message.
std::string Printable(const std::string &s);

// Columns a valid UTF-8 string takes on a terminal (wide characters 2,
// combining marks 0).
size_t Columns(const std::string &s);

// s cut to at most cols columns: at its end, or with an ellipsis in its
// middle (keeping both ends of a file name readable).
std::string FitEnd(const std::string &s, size_t cols);
std::string FitMiddle(const std::string &s, size_t cols);

// "m:ss.mmm" (or "h:mm:ss.mmm"), and the short "m:ss" of the status line.
std::string FormatMs(uint64_t ms);
std::string Clock(uint64_t ms);

inline uint64_t FramesToMs(uint64_t frames, int32_t rate)
{
    return frames * 1000 / uint64_t(rate);
}

}  // namespace mirelo_player

#endif
