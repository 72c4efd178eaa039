// screen.cpp - the terminal's drawing: the status line's layout and the
// escape sequences (ECMA-48, as every terminal emulator in use reads them).
#include "screen.h"

#include "text.h"

#include <cmath>
#include <cstdio>

namespace mirelo_player {
namespace {

constexpr size_t kMinName = 12;   // columns a shortened name keeps before fields go
constexpr size_t kCellCols = 14;  // a cell and the space after it
constexpr size_t kRowCols = 4;    // "063 " before the cells
constexpr size_t kHeadLines = 4;  // title, status, stereo meter, channel heads

// A bar of width cells, filled to fraction (0..1).
std::string Bar(double fraction, size_t width)
{
    // The clamp keeps filled within width, so the subtraction below can't wrap; callers may pass a
    // peak above full scale or below the bottom of it.
    const double f = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    const size_t filled = size_t(std::lround(f * double(width)));
    std::string bar(filled, '#');
    bar.append(width - filled, '.');
    return bar;
}

// A peak on a 48 dB scale, 0 dBFS full.
double PeakFraction(int32_t peak)
{
    // The logarithm of zero has no finite value, so silence is answered first. A peak of 16384 is
    // about -6 dB and gives 0.87; peaks under about 131 come out negative and clipped ones above
    // 1, which Bar clamps.
    if (peak <= 0) return 0;
    return (20.0 * std::log10(double(peak) / 32767.0) + 48.0) / 48.0;
}

std::string StereoLine(const ViewModel &v, size_t cols)
{
    // An empty string still takes its line in ViewLines, so the lines below don't move when there
    // is no meter.
    if (v.peakleft < 0 || cols < 16) return "";
    // The labels and brackets take 10 columns and 2 more stay free: 80 columns give two bars of
    // 34, a line of 78.
    const size_t width = (cols - 12) / 2;
    std::string line = "L [";
    line.append(Bar(PeakFraction(v.peakleft), width)).append("]  R [");
    line.append(Bar(PeakFraction(v.peakright), width)).append("]");
    return line;
}

size_t ChannelCount(const ViewModel &v)
{
    return v.song ? size_t(v.song->channelcount) : 0;
}

// The first channel shown, kept where a full screen of channels still fits.
size_t FirstChannel(const ViewModel &v, size_t cols)
{
    const size_t count = ChannelCount(v), fit = ViewChannels(cols);
    // With 10 channels and room for 4, last is 6, so a request to start at index 8 still shows
    // channels 7 to 10.
    const size_t last = count > fit ? count - fit : 0;
    return v.firstchannel < last ? v.firstchannel : last;
}

size_t ChannelsShown(const ViewModel &v, size_t cols)
{
    // FirstChannel never exceeds the channel count, so this unsigned subtraction can't wrap.
    const size_t left = ChannelCount(v) - FirstChannel(v, cols), fit = ViewChannels(cols);
    return left < fit ? left : fit;
}

// Each head is as wide as a pattern cell with its space: 3 columns of number and mute mark, a
// 10-column bar and a space make 14, so it stands above its column in RowText.
std::string ChannelHeads(const ViewModel &v, size_t first, size_t shown)
{
    std::string line(kRowCols, ' ');
    for (size_t c = first; c < first + shown; c++) {
        char head[24];
        const bool muted = c < v.muted.size() && v.muted[c];
        std::snprintf(head, sizeof head, "%2zu%c", c + 1, muted ? 'M' : ' ');
        line += head;
        line += c < v.levels.size() ? Bar(v.levels[c] / 255.0, kCellCols - 4) : std::string(kCellCols - 4, ' ');
        line += ' ';
    }
    const size_t count = ChannelCount(v);
    // Counts only the channels hidden to the right, not those scrolled off to the left.
    if (first + shown < count) line.append("+").append(std::to_string(count - first - shown));
    return line;
}

const TUNORA_PATTERN *HeardPattern(const ViewModel &v)
{
    const TUNORA_SONG *s = v.song;
    if (!s || v.order < 0 || v.order >= s->songlength) return nullptr;
    // An order entry can name a pattern the song doesn't hold; null then makes the view show blank
    // rows.
    const int32_t p = s->ordertable[v.order];
    return p < s->patterncount ? &s->pattern[p] : nullptr;
}

// The row must lie inside the pattern, which ViewLines checks before it calls.
std::string RowText(const ViewModel &v, const TUNORA_PATTERN &p, int32_t row, size_t first,
                    size_t shown)
{
    char number[24];
    std::snprintf(number, sizeof number, "%03d ", row);
    std::string line = number;
    const size_t channels = size_t(v.song->channelcount);
    for (size_t c = first; c < first + shown; c++) {
        // Cells are stored row by row across all the song's channels, so the stride is the full
        // count, not the number shown: row 3, index 2 of 10 channels is cell 32.
        line += CellText(p.data[size_t(row) * channels + c]);
        line += ' ';
    }
    return line;
}

// Joins the name, the first fields parts and the three that always stay, two spaces between; empty
// parts leave no gap.
std::string Join(const StatusParts &p, const std::string &name, size_t fields)
{
    std::string line = name;
    const auto add = [&line](const std::string &part) {
        if (part.empty()) return;
        if (!line.empty()) line += "  ";
        line += part;
    };
    for (size_t i = 0; i < fields && i < p.fields.size(); i++) add(p.fields[i]);
    add(p.note);
    add(p.time);
    add(p.state);
    return line;
}

}  // namespace

size_t ViewChannels(size_t cols)
{
    return cols > kRowCols ? (cols - kRowCols) / kCellCols : 0;
}

size_t ViewAreaRows(size_t rows)
{
    // The head lines and the footer are taken off: 24 rows leave 19, and 5 or fewer leave none.
    return rows > kHeadLines + 1 ? rows - kHeadLines - 1 : 0;
}

std::string ChannelsText(const ViewModel &v, size_t cols)
{
    const size_t count = ChannelCount(v), shown = ChannelsShown(v, cols);
    if (shown >= count) return "";
    const size_t first = FirstChannel(v, cols);
    return "channels " + std::to_string(first + 1) + "-" + std::to_string(first + shown) + " of " +
           std::to_string(count) + " (< >)";
}

std::string StatusLine(const StatusParts &p, size_t cols)
{
    // Tries all the fields first, then one fewer each round, down to none. At 60 columns with a
    // 30-column name and other parts of 50, room is 8, under kMinName, so the last field goes; if
    // that frees 8 columns, room is 16 and the name is shortened to it.
    for (size_t fields = p.fields.size() + 1; fields-- > 0;) {
        const size_t without = Columns(Join(p, "", fields));
        const size_t room = cols > without + 2 ? cols - without - 2 : 0;
        // The full-screen view's status has no name: then only the fields
        // and the time must fit.
        const bool fits = p.name.empty() ? without <= cols : Columns(p.name) <= room;
        if (fits) return Join(p, p.name, fields);
        // With no fields left to drop, even a name shorter than kMinName is better than none.
        if (!p.name.empty() && (room >= kMinName || (fields == 0 && room > 0)))
            return Join(p, FitMiddle(p.name, room), fields);
    }
    // Narrower than the time and the state themselves: they keep the line.
    return FitEnd(Join(p, "", 0), cols);
}

std::string CellText(const TUNORA_NOTE &cell)
{
    static constexpr const char *kNames[12] = {"C-", "C#", "D-", "D#", "E-", "F-",
                                               "F#", "G-", "G#", "A-", "A#", "B-"};
    static constexpr char kVolumeEffects[] = "-+DUSVPLRM";  // 0x60 .. 0xF0
    static constexpr char kEffects[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char note[4] = "...", ins[3] = "..", vol[3] = "..", fx[4] = "...";
    // Notes count from 1, twelve to an octave: 49 gives C-4. Values outside both ranges keep the
    // dots.
    if (cell.note == 97 || cell.note == 255) std::snprintf(note, sizeof note, "===");
    else if (cell.note >= 1 && cell.note <= 96)
        std::snprintf(note, sizeof note, "%s%d", kNames[(cell.note - 1) % 12], (cell.note - 1) / 12);
    if (cell.instrument) std::snprintf(ins, sizeof ins, "%02X", unsigned(cell.instrument));
    // Set volumes are stored 0x10 too high, so 0x50 shows as 40. From 0x60 the high digit picks
    // the letter and the low one is its value: 0xC4 shows as P4. 0x51 to 0x5F keep the dots.
    if (cell.volume >= 0x10 && cell.volume <= 0x50)
        std::snprintf(vol, sizeof vol, "%02X", unsigned(cell.volume - 0x10));
    else if (cell.volume >= 0x60)
        std::snprintf(vol, sizeof vol, "%c%X", kVolumeEffects[(cell.volume >> 4) - 6],
                      unsigned(cell.volume & 15));
    // Effect 0 with a parameter is shown, since only both being zero means an empty field. Effect
    // 10 with 0x0F reads A0F.
    if (cell.effect || cell.param)
        std::snprintf(fx, sizeof fx, "%c%02X", cell.effect < 36 ? kEffects[cell.effect] : '?',
                      unsigned(cell.param));
    char text[16];
    std::snprintf(text, sizeof text, "%s %s %s %s", note, ins, vol, fx);
    return text;
}

int HeardLine(const ViewModel &v, size_t rows)
{
    if (!v.overlay.empty() || !HeardPattern(v) || rows <= kHeadLines + 1) return -1;
    const size_t area = rows - kHeadLines - 1;
    return int(kHeadLines + area / 2);
}

std::vector<std::string> ViewLines(const ViewModel &v, size_t rows, size_t cols)
{
    std::vector<std::string> lines;
    lines.push_back(FitMiddle(v.title, cols));
    lines.push_back(StatusLine(v.status, cols));
    lines.push_back(StereoLine(v, cols));
    const size_t first = FirstChannel(v, cols), shown = ChannelsShown(v, cols);
    lines.push_back(ChannelHeads(v, first, shown));
    const size_t area = ViewAreaRows(rows);
    const TUNORA_PATTERN *p = HeardPattern(v);
    for (size_t i = 0; i < area; i++) {
        if (!v.overlay.empty()) {
            const size_t at = v.overlayfirst + i;
            lines.push_back(at < v.overlay.size() ? v.overlay[at] : "");
            continue;
        }
        // The row being heard in the middle, the rows around it above and below.
        const int32_t row = v.row + int32_t(i) - int32_t(area / 2);
        // Rows before the pattern's start or past its end stay blank, so the heard row keeps its
        // place in the middle.
        lines.push_back(p && row >= 0 && row < p->rows ? RowText(v, *p, row, first, shown) : "");
    }
    // On a screen too short for the head lines there is no footer, and the resize cuts the head
    // itself.
    if (rows > lines.size()) lines.push_back(v.footer);
    lines.resize(rows);
    for (std::string &line : lines) line = FitEnd(line, cols);
    return lines;
}

void DrawFrame(const std::vector<std::string> &lines, int highlight)
{
    // The cursor goes home without clearing the screen, and the frame is written as one string, so
    // old text is overwritten in place.
    std::string frame = "\x1b[H";
    for (size_t i = 0; i < lines.size(); i++) {
        // No line break follows the last line, since one at the bottom of the screen would scroll
        // it.
        if (i) frame += "\r\n";
        const bool lit = int(i) == highlight;
        if (lit) frame += "\x1b[7m";
        frame += lines[i];
        // Reverse video is switched off before the erase, so the rest of the line isn't filled
        // with it.
        frame += lit ? "\x1b[27m\x1b[K" : "\x1b[K";
    }
    std::fputs(frame.c_str(), stdout);
    std::fflush(stdout);
}

void PrintAbove(const std::vector<std::string> &lines, bool tty)
{
    // Clears the status line so that the first printed line takes its place; output that isn't a
    // terminal gets no escape sequences.
    if (tty) std::fputs("\r\x1b[K", stdout);
    for (const std::string &line : lines) std::printf("%s\n", line.c_str());
}

void DrawInPlace(const std::string &line)
{
    // Erasing after the text removes what a longer previous line left. Without a newline the
    // output could stay buffered, hence the flush.
    std::printf("\r%s\x1b[K", line.c_str());
    std::fflush(stdout);
}

}  // namespace mirelo_player
