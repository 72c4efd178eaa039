// text.cpp - escaping, UTF-8 widths and fitting. The width table is the
// player's own, so the layout is the same whatever locale the user runs.
#include "text.h"

#include <cstdio>
#include <vector>

namespace mirelo_player {
namespace {

// One decoded character: its code point and the bytes it took; 0 bytes for
// an invalid sequence.
struct Decoded {
    // A code of 0 alone does not mean failure, since a NUL byte decodes to {0, 1}; callers test
    // bytes instead.
    uint32_t code;
    size_t bytes;
};

// Needs at < s.size(). The lead byte gives the length n and the top bits, then each continuation
// byte adds six: E2 80 A6 starts as 2, becomes 0x80, then 0x2026.
Decoded Decode(const std::string &s, size_t at)
{
    const auto byte = [&](size_t i) { return uint8_t(s[i]); };
    const uint8_t b = byte(at);
    if (b < 0x80) return {b, 1};
    // C0 and C1 could only start overlong forms and F5 upward only values past 0x10FFFF, so they
    // get length 0, as does a stray continuation byte.
    const size_t n = b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    // A sequence cut off by the end of the string is refused before the loop reads past it.
    if (n == 0 || at + n > s.size()) return {0, 0};
    uint32_t code = b & (0x7F >> n);
    for (size_t i = 1; i < n; i++) {
        if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[n] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) return {0, 0};
    return {code, n};
}

struct Range {
    uint32_t first, last;
};

// Both tables are searched linearly with inclusive bounds; a code in neither takes one column.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
};
constexpr Range kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool InRanges(uint32_t code, const Range *r, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (code >= r[i].first && code <= r[i].last) return true;
    return false;
}

size_t Width(uint32_t code)
{
    if (InRanges(code, kZeroWidth, std::size(kZeroWidth))) return 0;
    return InRanges(code, kWide, std::size(kWide)) ? 2 : 1;
}

// The characters of a valid UTF-8 string with their widths.
struct Piece {
    size_t at, bytes, cols;
};

// The pieces cover s without gaps, so any piece boundary is a valid place to cut. A byte that does
// not decode becomes a piece of its own, one column wide.
std::vector<Piece> Pieces(const std::string &s)
{
    std::vector<Piece> pieces;
    for (size_t i = 0; i < s.size();) {
        const Decoded d = Decode(s, i);
        const size_t n = d.bytes ? d.bytes : 1;
        pieces.push_back({i, n, d.bytes ? Width(d.code) : 1});
        i += n;
    }
    return pieces;
}

}  // namespace

std::string Printable(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Decoded d = Decode(s, i);
        const bool control = d.bytes && (d.code < 0x20 || (d.code >= 0x7F && d.code < 0xA0));
        // The backslash is escaped too, so a name that really contains \n as two characters reads
        // differently from one with a line feed.
        if (d.bytes && !control && d.code != '\\') {
            out.append(s, i, d.bytes);
            i += d.bytes;
            continue;
        }
        const uint8_t b = uint8_t(s[i]);
        if (b == '\n') out += "\\n";
        else if (b == '\t') out += "\\t";
        else if (b == '\\') out += "\\\\";
        else {
            // A C1 control is two bytes in UTF-8; both are shown.
            const size_t n = d.bytes ? d.bytes : 1;
            // U+0085 is C2 85 and comes out as \xC2\x85.
            for (size_t k = 0; k < n; k++) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(uint8_t(s[i + k])));
                out += hex;
            }
            i += n;
            continue;
        }
        i++;
    }
    return out;
}

size_t Columns(const std::string &s)
{
    size_t cols = 0;
    for (const Piece &p : Pieces(s)) cols += p.cols;
    return cols;
}

// Cuts only between characters: a wide one that would straddle the limit is dropped, leaving the
// result a column short, while combining marks after the last one kept cost nothing and stay.
std::string FitEnd(const std::string &s, size_t cols)
{
    size_t used = 0, end = 0;
    for (const Piece &p : Pieces(s)) {
        if (used + p.cols > cols) break;
        used += p.cols;
        end = p.at + p.bytes;
    }
    return s.substr(0, end);
}

// For "abcdefghij" in 6 columns, room is 5 and headroom 2, giving "ab…hij".
std::string FitMiddle(const std::string &s, size_t cols)
{
    if (Columns(s) <= cols) return s;
    if (cols == 0) return "";
    const std::vector<Piece> pieces = Pieces(s);
    // The end of a name (its extension, its number) tells files apart more
    // often than its start: it keeps the larger half.
    const size_t room = cols - 1, headroom = room / 2;
    size_t head = 0, used = 0;
    while (head < pieces.size() && used + pieces[head].cols <= headroom) used += pieces[head++].cols;
    size_t tail = pieces.size(), tailused = 0;
    // Measured against room rather than the other half, so the tail also gets columns the head
    // left unused, as when a wide character did not fit there.
    while (tail > head && used + tailused + pieces[tail - 1].cols <= room)
        tailused += pieces[--tail].cols;
    const size_t headbytes = head ? pieces[head - 1].at + pieces[head - 1].bytes : 0;
    const size_t tailat = tail < pieces.size() ? pieces[tail].at : s.size();
    return s.substr(0, headbytes) + "\xE2\x80\xA6" + s.substr(tailat);
}

// Fractions are cut, not rounded: 3723004 gives s = 3723, h = 1 and "1:02:03.004". Below an hour
// the minutes are not padded.
std::string FormatMs(uint64_t ms)
{
    char text[48];
    const uint64_t s = ms / 1000, h = s / 3600;
    if (h)
        std::snprintf(text, sizeof text, "%llu:%02u:%02u.%03u", (unsigned long long)h,
                      unsigned(s / 60 % 60), unsigned(s % 60), unsigned(ms % 1000));
    else
        std::snprintf(text, sizeof text, "%u:%02u.%03u", unsigned(s / 60), unsigned(s % 60),
                      unsigned(ms % 1000));
    return text;
}

// Minutes run on past 59 instead of turning into hours: 3723004 gives "62:03".
std::string Clock(uint64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02u", (unsigned long long)(ms / 60000),
                  unsigned(ms / 1000 % 60));
    return text;
}

}  // namespace mirelo_player
