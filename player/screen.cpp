// screen.cpp - the terminal's drawing: the status line's layout and the
// escape sequences (ECMA-48, as every terminal emulator in use reads them).
#include "screen.h"

#include "text.h"

#include <cstdio>

namespace mirelo_player {
namespace {

constexpr size_t kMinName = 12;  // columns a shortened name keeps before fields go

std::string Join(const StatusParts &p, const std::string &name, size_t fields)
{
    std::string line = name;
    const auto add = [&line](const std::string &part) {
        if (part.empty()) return;
        if (!line.empty()) line += "  ";
        line += part;
    };
    for (size_t i = 0; i < fields && i < p.fields.size(); i++) add(p.fields[i]);
    add(p.time);
    add(p.state);
    return line;
}

}  // namespace

std::string StatusLine(const StatusParts &p, size_t cols)
{
    for (size_t fields = p.fields.size() + 1; fields-- > 0;) {
        const size_t without = Columns(Join(p, "", fields));
        const size_t room = cols > without + 2 ? cols - without - 2 : 0;
        const size_t need = Columns(p.name);
        if (need <= room) return Join(p, p.name, fields);
        if (room >= kMinName || (fields == 0 && room > 0))
            return Join(p, FitMiddle(p.name, room), fields);
    }
    // Narrower than the time and the state themselves: they keep the line.
    return FitEnd(Join(p, "", 0), cols);
}

void DrawInPlace(const std::string &line)
{
    std::printf("\r%s\x1b[K", line.c_str());
    std::fflush(stdout);
}

}  // namespace mirelo_player
