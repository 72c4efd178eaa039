// live.cpp - the device path. The library renders about two seconds ahead of
// what is heard, so the song's end is found by the watch long before it is
// heard; the main thread waits until the block being heard reaches it. The
// position shown is the library's heard position; the time is mapped from
// its elapsed milliseconds to exact frames through the rows the watch saw.
#include "live.h"

#include "exit_status.h"
#include "report.h"
#include "session.h"
#include "terminal.h"

#include "screen.h"
#include "text.h"

#include "mirelo.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace mirelo_player {
namespace {

// The main thread sleeps until a key comes or the next redraw is due: the
// full-screen view moves about 25 times a second, the status line 10 times,
// and nothing moves while paused.
constexpr int kViewMs = 40;
constexpr int kLineMs = 100;
constexpr int kPausedMs = 500;

// After the last frame has left the library, the device and the sound
// server still hold some of it: the device stays open this long so the
// song's tail is heard, not cut by the close.
constexpr int kDrainMs = 250;

// How long the answer to a key stays on the status line.
constexpr auto kNoteTime = std::chrono::seconds(2);

// Unplayable: --start lies past the song's end, so nothing of it plays.
enum class Outcome { Ended, Next, Previous, Quit, Unplayable };

// What the keys set that carries from file to file.
struct Listening {
    uint32_t muted = 0;  // bit 0: channel 1
    int32_t gain = 0;    // millibel
};

enum class Overlay { None, Keys, Instruments };

struct Screen {
    bool tty = false;         // status redrawn in place
    bool closed = false;      // standard output is a pipe nobody reads any more
    bool view = false;        // the full-screen view is on (tty only)
    Overlay overlay = Overlay::None;  // in the view, in place of the patterns
    size_t overlayfirst = 0;  // its line at the top of the view's area
    size_t firstchannel = 0;  // the view's leftmost channel, 0: channel 1
    Overlay paged = Overlay::None;    // in the one-line view, the list printed in pages
    size_t pagefirst = 0;     // its next page's first line
    std::string last;         // what was drawn last (tty) or printed last (lines)
    std::vector<std::string> lastframe;  // the view as drawn last
    int32_t lastorder = -1;   // plain lines: one per heard order
};

int RedrawMs(const Screen &screen, bool paused)
{
    return paused ? kPausedMs : screen.view ? kViewMs : kLineMs;
}

// The columns text printed above the status line may take: the terminal's
// less one, so nothing wraps; a pipe takes every line whole.
size_t TextColumns(const Screen &screen)
{
    return screen.tty ? TerminalColumns(STDOUT_FILENO) - 1 : SIZE_MAX;
}

// Flushes standard output; a reader that went away ends the playback as
// it ends the other modes.
void Flush(Screen &screen)
{
    if (std::fflush(stdout) != 0 && errno == EPIPE) screen.closed = true;
}

struct Heard {
    TUNORA_POSITION pos{};
    TUNORA_LEVELS levels{};
};

// One file's playback as the key loop sees it.
struct Playback {
    Module &m;
    Screen &screen;
    const Options &o;
    Span span;                          // one lap, and the whole playback estimated
    OrderStarts orders{};               // frame each order is first reached
    uint64_t endframe = 0;              // where --seconds ends it, 0: the song does
    uint32_t muted = 0;                 // bit 0: channel 1
    int32_t gain = 0;                   // millibel
    bool paused = false;
    bool cut = false;                   // --seconds ended it, not the song
    std::string note;                   // the answer to the last key (terminal only)
    std::chrono::steady_clock::time_point noteuntil{};
    bool faded = false;                 // f faded the music out
};

// On a terminal, the answer to a key stays on the status line (which keeps
// it at any width) for a moment.
void Note(Playback &p, const std::string &text)
{
    if (!p.screen.tty) return;
    p.note = text;
    p.noteuntil = std::chrono::steady_clock::now() + kNoteTime;
}

// "1,3,5-7" for the channels muted.
std::string ChannelList(uint32_t bits)
{
    std::string list;
    for (int c = 0; c < 32; c++) {
        if (!((bits >> c) & 1)) continue;
        int last = c;
        while (last + 1 < 32 && ((bits >> (last + 1)) & 1)) last++;
        if (!list.empty()) list += ",";
        list += std::to_string(c + 1);
        if (last > c) list.append(last > c + 1 ? "-" : ",").append(std::to_string(last + 1));
        c = last;
    }
    return list;
}

uint64_t TotalFrames(const Playback &p)
{
    return p.endframe ? p.endframe : p.span.frames;
}

StatusParts Status(const Playback &p, const Heard &h)
{
    const Module &m = p.m;
    StatusParts parts;
    parts.name = Printable(m.path);
    parts.fields = {"order " + std::to_string(h.pos.order) + "/" + std::to_string(m.song->songlength),
                    "row " + std::to_string(h.pos.row), "speed " + std::to_string(h.pos.tempo),
                    "bpm " + std::to_string(h.pos.bpm)};
    const uint32_t muted = p.muted & ((m.song->channelcount >= 32) ? ~0u : (1u << m.song->channelcount) - 1);
    if (muted) parts.fields.push_back("mute " + ChannelList(muted));
    if (p.gain) {
        char gain[32];
        std::snprintf(gain, sizeof gain, "gain %+d dB", p.gain / 100);
        parts.fields.push_back(gain);
    }
    if (!p.note.empty() && std::chrono::steady_clock::now() < p.noteuntil) {
        parts.note = p.note;
        // The field the note repeats makes room for it.
        std::erase(parts.fields, p.note);
    }
    parts.time = Clock(FramesToMs(h.pos.frames, p.o.rate)) + " / " +
                 Clock(FramesToMs(TotalFrames(p), p.o.rate));
    parts.state = p.paused ? "[paused]" : "";
    return parts;
}

// The list shown in place of the patterns, if any.
std::vector<std::string> OverlayLines(const Screen &screen, const Module &m, size_t cols)
{
    if (screen.overlay == Overlay::Keys) return KeysHelpLines(cols);
    if (screen.overlay == Overlay::Instruments) return InstrumentLines(m.song, cols);
    return {};
}

// The view's last line: which channels are shown when not all are, which
// lines of a list taller than the screen, and the keys that move on.
std::string Footer(const Screen &screen, const ViewModel &v, size_t rows, size_t cols)
{
    if (screen.overlay == Overlay::None) {
        const std::string channels = ChannelsText(v, cols);
        return (channels.empty() ? "" : channels + "  ") + "? keys  i instruments  v one-line view  q quit";
    }
    const size_t area = ViewAreaRows(rows), count = v.overlay.size();
    if (count <= area) return "the same key again: back to the patterns";
    const size_t last = std::min(count, v.overlayfirst + area);
    return "lines " + std::to_string(v.overlayfirst + 1) + "-" + std::to_string(last) + " of " +
           std::to_string(count) + " (" + (screen.overlay == Overlay::Keys ? "?" : "i") + " more, up/down)";
}

void DrawView(Screen &screen, const Playback &p, const Heard &h)
{
    const Module &m = p.m;
    ViewModel v;
    v.title = Printable(m.path) + (m.song->title[0] ? "  \"" + std::string(m.song->title) + "\"" : "");
    v.status = Status(p, h);
    v.status.name.clear();
    v.song = m.song;
    v.order = h.pos.order;
    v.row = h.pos.row;
    for (int32_t c = 0; c < m.song->channelcount && c < 32; c++) {
        v.levels.push_back(h.levels.channel[c]);
        v.muted.push_back((p.muted >> c) & 1);
    }
    v.peakleft = h.levels.peakleft;
    v.peakright = h.levels.peakright;
    const size_t rows = TerminalRows(STDOUT_FILENO), cols = TerminalColumns(STDOUT_FILENO);
    v.overlay = OverlayLines(screen, m, cols);
    v.overlayfirst = screen.overlayfirst;
    v.firstchannel = screen.firstchannel;
    v.footer = Footer(screen, v, rows, cols);
    const std::vector<std::string> lines = ViewLines(v, rows, cols);
    if (lines == screen.lastframe) return;
    screen.lastframe = lines;
    DrawFrame(lines, HeardLine(v, rows));
}

void Draw(Screen &screen, const Playback &p, const Heard &h)
{
    const TUNORA_SONG *s = p.m.song;
    if (screen.view) return DrawView(screen, p, h);
    if (screen.tty) {
        // One column short of the width, so the line never wraps and the
        // carriage return always goes back to its start.
        const std::string line = StatusLine(Status(p, h), TerminalColumns(STDOUT_FILENO) - 1);
        if (line == screen.last) return;
        screen.last = line;
        DrawInPlace(line);
        return;
    }
    if (h.pos.order == screen.lastorder) return;
    screen.lastorder = h.pos.order;
    std::printf("order %d/%d  row %d  speed %d  bpm %d  at %s\n", h.pos.order, s->songlength,
                h.pos.row, h.pos.tempo, h.pos.bpm, FormatMs(FramesToMs(h.pos.frames, p.o.rate)).c_str());
    Flush(screen);
}

// In the one-line view, text goes above the status line, a screenful at a
// time on a terminal too short for it (the same key again prints the next);
// in the full-screen view it takes the place of the patterns, and the same
// key again shows its next screenful, then the patterns again.
void Show(Screen &screen, Overlay which, const std::vector<std::string> &lines)
{
    const size_t rows = TerminalRows(STDOUT_FILENO);
    if (screen.view) {
        const size_t area = ViewAreaRows(rows);
        if (screen.overlay != which) {
            screen.overlay = which;
            screen.overlayfirst = 0;
        } else if (screen.overlayfirst + area < lines.size()) {
            screen.overlayfirst += area;
        } else {
            screen.overlay = Overlay::None;
        }
        return;
    }
    // One line for the status, one for the word that more is to come.
    const size_t page = rows > 3 ? rows - 2 : 1;
    if (!screen.tty || lines.size() < rows) {
        PrintAbove(lines, screen.tty);
    } else {
        if (screen.paged != which) screen.pagefirst = 0;
        const size_t first = screen.pagefirst, last = std::min(lines.size(), first + page);
        std::vector<std::string> shown(lines.begin() + long(first), lines.begin() + long(last));
        const std::string more = last < lines.size() ? std::string(", ") + (which == Overlay::Keys ? "?" : "i") +
                                                           " for more)"
                                                     : ", the end)";
        shown.push_back(FitEnd("(lines " + std::to_string(first + 1) + "-" + std::to_string(last) + " of " +
                                   std::to_string(lines.size()) + more,
                               TextColumns(screen)));
        PrintAbove(shown, true);
        screen.paged = which;
        screen.pagefirst = last < lines.size() ? last : 0;
    }
    screen.last.clear();
    Flush(screen);
}

// The arrows up and down scroll the list the full-screen view shows.
void Scroll(Playback &p, int by)
{
    Screen &screen = p.screen;
    if (!screen.view || screen.overlay == Overlay::None) {
        Note(p, "up/down: lists in the view");
        return;
    }
    const size_t rows = TerminalRows(STDOUT_FILENO), cols = TerminalColumns(STDOUT_FILENO);
    const size_t count = OverlayLines(screen, p.m, cols).size(), area = ViewAreaRows(rows);
    const size_t last = count > area ? count - area : 0;
    if (by < 0) screen.overlayfirst = screen.overlayfirst > 0 ? std::min(screen.overlayfirst, last) - 1 : 0;
    else screen.overlayfirst = std::min(screen.overlayfirst + 1, last);
}

// < and > move the full-screen view's channels by a screenful.
void ScrollChannels(Playback &p, bool on)
{
    Screen &screen = p.screen;
    if (!screen.view) {
        Note(p, "< >: channels in the view");
        return;
    }
    const size_t count = size_t(p.m.song->channelcount);
    const size_t fit = std::max<size_t>(ViewChannels(TerminalColumns(STDOUT_FILENO)), 1);
    if (fit >= count) {
        Note(p, "all " + std::to_string(count) + " channels shown");
        return;
    }
    const size_t last = count - fit;
    const size_t first = std::min(screen.firstchannel, last);
    screen.firstchannel = on ? std::min(first + fit, last) : (first > fit ? first - fit : 0);
}

void ToggleView(Screen &screen)
{
    if (!screen.tty) return;
    screen.view = !screen.view;
    screen.overlay = Overlay::None;
    screen.overlayfirst = 0;
    if (screen.view) {
        // The status line goes first: the normal screen comes back without it,
        // and whatever follows starts on a clean line.
        DrawInPlace("");
        EnterFullScreen();
        screen.lastframe.clear();
    } else {
        LeaveFullScreen();
        screen.last.clear();
    }
}

void Say(Screen &screen, const char *text)
{
    if (screen.tty) return;
    std::printf("%s\n", text);
    Flush(screen);
}

// What a key did: a plain line where the output is no terminal, the note of
// the status line on one.
void Answer(Playback &p, const std::string &text)
{
    Say(p.screen, text.c_str());
    Note(p, text);
}


// Moves to frame (clamped at the start); false when it is past the song's end.
bool SeekTo(Playback &p, Heard &h, uint64_t frame)
{
    if (!TUNORA_Seek(p.m.song, frame)) return false;
    TUNORA_GetPosition(p.m.song, &h.pos);
    p.screen.lastorder = -1;
    return true;
}

bool SeekSeconds(Playback &p, Heard &h, int seconds)
{
    const uint64_t delta = uint64_t(std::abs(seconds)) * uint64_t(p.o.rate);
    const uint64_t now = h.pos.frames;
    const uint64_t frame = seconds < 0 ? (now > delta ? now - delta : 0) : now + delta;
    char line[64];
    std::snprintf(line, sizeof line, "seek to %s", FormatMs(FramesToMs(frame, p.o.rate)).c_str());
    Answer(p, line);
    return SeekTo(p, h, frame);
}

// The nearest order before or after the one heard that the first lap
// reaches; on the first order, back means its start.
bool SeekOrder(Playback &p, Heard &h, bool forward)
{
    const int32_t last = std::min<int32_t>(p.m.song->songlength, 256) - 1;
    int32_t target = h.pos.order;
    do target += forward ? 1 : -1;
    while (target >= 0 && target <= last && p.orders[size_t(target)] == kNeverReached);
    if (target > last) {  // no later order: the song plays on
        Note(p, "no later order");
        return true;
    }
    if (target < 0) target = 0;
    const uint64_t frame = p.orders[size_t(target)] == kNeverReached ? 0 : p.orders[size_t(target)];
    char line[64];
    std::snprintf(line, sizeof line, "seek to order %d", target);
    Answer(p, line);
    SeekTo(p, h, frame);
    return true;
}

// The library renders again what it had rendered ahead: heard within a
// period of the device and two blocks.
void ToggleMute(Playback &p, uint32_t bits)
{
    const uint32_t all = p.m.song->channelcount >= 32 ? ~0u : (1u << p.m.song->channelcount) - 1;
    bits &= all;
    if (!bits) {
        Note(p, "the song has " + std::to_string(p.m.song->channelcount) + " channels");
        return;
    }
    p.muted ^= bits;
    MuteChannels(p.m, p.muted);
    const std::string list = ChannelList(p.muted & all);
    Answer(p, list.empty() ? "all channels on" : "mute " + list);
}

// The device applies the gain as it takes the audio: heard within a period,
// with nothing rendered again.
void ChangeGain(Playback &p, int32_t step)
{
    p.faded = false;
    p.gain = std::clamp(p.gain + step, -10000, 2400);
    VOXLER_SetGain(p.gain);
    char line[32];
    std::snprintf(line, sizeof line, "gain %+d dB", p.gain / 100);
    Answer(p, line);
}

// f: the music fades to silence over two seconds, or back to the gain the
// keys set; heard from the device's next period, as the gain is.
void ToggleFade(Playback &p)
{
    p.faded = !p.faded;
    VOXLER_EngineFade(VOXLER_GetDefaultEngine(), p.faded ? -10000 : p.gain, 2000);
    Answer(p, p.faded ? "fade out" : "fade in");
}

// Acts on a key that changes what is heard; false for the others.
bool HandleListening(Playback &p, const KeyPress &k, Heard &h, Outcome &outcome, bool &done)
{
    switch (k.key) {
    case Key::SeekBack:
    case Key::SeekForward:
        if (!SeekSeconds(p, h, k.key == Key::SeekBack ? -k.arg : k.arg)) {
            outcome = Outcome::Ended;  // past the end: as if it had played there
            done = true;
        }
        return true;
    case Key::Back:
    case Key::Forward: SeekOrder(p, h, k.key == Key::Forward); return true;
    case Key::Mute: ToggleMute(p, 1u << (k.arg - 1)); return true;
    case Key::MuteAll: {
        const uint32_t all = p.m.song->channelcount >= 32 ? ~0u : (1u << p.m.song->channelcount) - 1;
        // All back on when any is muted, else all muted.
        ToggleMute(p, (p.muted & all) ? p.muted & all : all);
        return true;
    }
    case Key::GainUp: ChangeGain(p, 100); return true;
    case Key::GainDown: ChangeGain(p, -100); return true;
    case Key::Fade: ToggleFade(p); return true;
    default: return false;
    }
}

// Acts on one key; true when the key ends this file's playback.
bool HandleKey(Playback &p, const KeyPress &k, Heard &h, Outcome &outcome)
{
    bool done = false;
    if (HandleListening(p, k, h, outcome, done)) return done;
    switch (k.key) {
    case Key::Pause:
        p.paused = !p.paused;
        VOXLER_Pause(p.paused);
        Say(p.screen, p.paused ? "paused" : "resumed");
        return false;
    case Key::View: ToggleView(p.screen); return false;
    case Key::Help: Show(p.screen, Overlay::Keys, KeysHelpLines(TextColumns(p.screen))); return false;
    case Key::Instruments:
        Show(p.screen, Overlay::Instruments, InstrumentLines(p.m.song, TextColumns(p.screen)));
        return false;
    case Key::Up:
    case Key::Down: Scroll(p, k.key == Key::Up ? -1 : 1); return false;
    case Key::ChannelsBack:
    case Key::ChannelsOn: ScrollChannels(p, k.key == Key::ChannelsOn); return false;
    case Key::Unused: Note(p, "no such key (? lists them)"); return false;
    case Key::Next: outcome = Outcome::Next; return true;
    case Key::Previous: outcome = Outcome::Previous; return true;
    default: outcome = Outcome::Quit; return true;
    }
}

// The song's length as it plays (its laps), and where --seconds cuts it.
void Announce(Screen &screen, const Module &m, size_t index, size_t count, uint64_t songms,
              uint64_t cutms)
{
    const std::string path = Printable(m.path);
    const std::string title = m.song->title[0] ? " \"" + std::string(m.song->title) + "\"" : "";
    char head[64], tail[160];
    std::snprintf(head, sizeof head, "Playing %zu/%zu: ", index + 1, count);
    const std::string cut = cutms ? ", playing " + FormatMs(cutms) : "";
    std::snprintf(tail, sizeof tail, " (%d channels, %s%s)", m.song->channelcount,
                  FormatMs(songms).c_str(), cut.c_str());
    std::string name = path + title;
    // On a terminal the line fits its width: the path gives way in its
    // middle (down to a dozen columns), then the title goes whole (never
    // half a quotation), then the figures.
    if (screen.tty) {
        constexpr size_t kMinPath = 12;
        const size_t cols = TerminalColumns(STDOUT_FILENO) - 1;
        size_t fixed = Columns(head) + Columns(tail);
        const auto fits = [&](size_t namecols) { return fixed + namecols <= cols; };
        const size_t least = std::min(Columns(path), kMinPath);
        if (!fits(Columns(name)) && fits(least + Columns(title))) {
            name = FitMiddle(path, cols - fixed - Columns(title)) + title;
        } else if (!fits(Columns(name))) {
            if (!fits(least)) {
                tail[0] = '\0';
                fixed = Columns(head);
            }
            name = FitMiddle(path, cols > fixed ? cols - fixed : 0);
        }
    }
    screen.last.clear();
    screen.lastorder = -1;
    std::printf("%s%s%s\n", head, name.c_str(), tail);
    Flush(screen);
}

// Sets the file's playback up: its span and orders, repeat, mutes, the
// start; false (with the reason) when --start is past its end.
bool StartPlayback(Playback &p, std::string &reason)
{
    const Options &o = p.o;
    const uint64_t start = SecondsToFrames(o.start, o.rate);
    const uint64_t cap = o.seconds > 0 ? SecondsToFrames(o.seconds, o.rate) : 0;
    SongSpan(p.m, o.rate, o.loops, 0, p.span, &p.orders);
    p.endframe = cap ? start + cap : 0;
    TUNORA_SetRepeat(p.m.song, o.loops);
    MuteChannels(p.m, p.muted);
    TUNORA_PlaySong(p.m.song);
    if (start == 0 || TUNORA_Seek(p.m.song, start)) return true;
    reason = "--start " + FormatMs(uint64_t(o.start * 1000)) + " is past the song's end";
    return false;
}

// The key loop until the song ends, a key ends it or a signal comes.
Outcome KeyLoop(Playback &p, KeyReader &keys)
{
    Screen &screen = p.screen;
    Outcome outcome = Outcome::Ended;
    Heard h;
    TUNORA_GetPosition(p.m.song, &h.pos);
    for (bool done = false; !done;) {
        ReadKeys(keys, RedrawMs(screen, p.paused));
        if (TakeRedraw()) {
            screen.lastframe.clear();
            screen.last.clear();
        }
        // Keys first: what is drawn after a seek is where the seek went, not
        // the row heard before it.
        while (!done && !keys.keys.empty()) {
            const KeyPress k = keys.keys.front();
            keys.keys.pop_front();
            done = HandleKey(p, k, h, outcome);
        }
        TUNORA_GetPosition(p.m.song, &h.pos);
        if (screen.view) TUNORA_GetLevels(p.m.song, &h.levels);
        if (!done && (StopSignal() || screen.closed)) {
            outcome = Outcome::Quit;
            done = true;
        }
        if (!done && h.pos.ended) done = true;
        if (!done && p.endframe && h.pos.frames >= p.endframe) done = p.cut = true;
        if (!done) Draw(screen, p, h);
    }
    if (p.paused) VOXLER_Pause(false);
    p.paused = false;
    // The line left on the terminal shows where it stopped, not a stale pause.
    if (screen.tty && !screen.view) Draw(screen, p, h);
    return outcome;
}

Outcome PlayModule(Module &m, const Options &o, size_t index, size_t count, Screen &screen,
                   KeyReader &keys, Listening &l)
{
    Playback p{m, screen, o, {}, {}, 0, l.muted, l.gain, false, false, "", {}};
    // A file faded out by f starts at the gain the keys set.
    VOXLER_SetGain(p.gain);
    std::string reason;
    if (!StartPlayback(p, reason)) {
        std::fprintf(stderr, "mirelo: %s: %s\n", Printable(m.path).c_str(), reason.c_str());
        TUNORA_StopSong(m.song);
        return Outcome::Unplayable;
    }
    Announce(screen, m, index, count, FramesToMs(p.span.frames, o.rate),
             p.endframe ? FramesToMs(p.endframe - SecondsToFrames(o.start, o.rate), o.rate) : 0);
    const Outcome outcome = KeyLoop(p, keys);
    // Mutes and gain stay as the keys left them for the next file.
    l.muted = p.muted;
    l.gain = p.gain;
    // The song's end is in the device and the sound server still: heard,
    // then stopped. --seconds cuts where it says.
    if (outcome == Outcome::Ended && !p.cut && !StopSignal()) poll(nullptr, 0, kDrainMs);
    TUNORA_StopSong(m.song);
    if (screen.tty && !screen.view) std::printf("\n");
    if (outcome == Outcome::Ended) Say(screen, "ended");
    Flush(screen);
    return outcome;
}

}  // namespace

std::vector<std::string> KeysHelpLines(size_t cols)
{
    struct KeyDoc {
        const char *keys, *does;
    };
    // In pairs, as two columns show them.
    static constexpr KeyDoc kKeys[] = {
        {"space", "pause or resume"},          {"h / l", "10 seconds back / on"},
        {"n / p", "next / previous file"},     {"j / k", "1 second back / on"},
        {"left / right", "previous / next order"}, {"1 ... 9, 0", "mute channel 1 ... 10"},
        {"!", "all channels on (or all muted)"},   {"+ / -", "gain up / down by 1 dB"},
        {"f", "fade out over 2 s (or back in)"},
        {"v", "full-screen view on and off"},  {"i", "instruments and samples"},
        {"< / >", "move the view's channels"}, {"up / down", "scroll the ? and i lists"},
        {"?", "these keys"},                   {"q", "quit (or Esc)"},
    };
    // The left entry padded to this; both columns need 76, below that each
    // key takes a line of its own, so none is cut in a narrow terminal.
    constexpr size_t kLeft = 39;
    const bool two = cols >= 76;
    std::vector<std::string> lines = {"Keys while playing:"};
    for (size_t i = 0; i < std::size(kKeys); i++) {
        const std::string entry = std::string(kKeys[i].keys) + "  " + kKeys[i].does;
        if (two && i % 2 == 1) lines.back().append(kLeft - lines.back().size(), ' ').append(entry);
        else lines.push_back("  " + entry);
    }
    return lines;
}

int RunPlay(const Options &o)
{
    if (o.latency) VOXLER_SetLatency(o.latency);
    if (!VOXLER_Init(o.rate)) {
        const char *why = VOXLER_GetDeviceError();
        std::fprintf(stderr,
                     "mirelo: no audio device could be opened (%s); choose one with SDL's "
                     "SDL_AUDIODRIVER (pulseaudio, pipewire, alsa, ...) and AUDIODEV, or render "
                     "to a file instead: mirelo --render out.wav FILE...\n",
                     why);
        return EXIT_NO_DEVICE;
    }
    Screen screen;
    screen.tty = isatty(STDOUT_FILENO);
    // A module read from standard input (a pipe) leaves the keys to the
    // terminal itself, /dev/tty, when the player has one.
    const bool modulein = std::find(o.files.begin(), o.files.end(), "-") != o.files.end();
    const bool fromterminal = modulein && !isatty(STDIN_FILENO);
    const bool raw = EnterRawKeyboard(fromterminal);
    if (o.view) ToggleView(screen);
    KeyReader keys;
    // A terminal that is not ours (started in the background) is not read:
    // reading it would stop the player.
    keys.closed = modulein ? !(raw && fromterminal) : !raw && isatty(STDIN_FILENO);
    VOXLER_SetGain(o.gain);
    VOXLER_SetStereoSeparation(o.stereo);
    VOXLER_SetInterpolation(o.interpolation);
    VOXLER_SetDither(o.dither ? VOXLER_DITHER_TRIANGULAR : VOXLER_DITHER_NONE, 1);
    Listening listening{o.muted, o.gain};
    const size_t count = o.files.size();
    std::vector<bool> bad(count, false);
    int status = EXIT_OK;
    size_t i = 0;
    int direction = 1;
    while (i < count && !StopSignal() && !screen.closed) {
        Outcome outcome = direction > 0 ? Outcome::Next : Outcome::Previous;
        if (!bad[i]) {
            Module m;
            std::string reason;
            if (LoadModule(o.files[i], m, reason, o.mode)) {
                outcome = PlayModule(m, o, i, count, screen, keys, listening);
                // As a render says: a file of which nothing played is a failure.
                if (outcome == Outcome::Unplayable) {
                    bad[i] = true;
                    status = EXIT_INPUT;
                    outcome = direction > 0 ? Outcome::Next : Outcome::Previous;
                }
            } else {
                if (StopSignal()) break;
                std::fprintf(stderr, "mirelo: %s: %s\n", Printable(o.files[i]).c_str(), reason.c_str());
                bad[i] = true;
                status = EXIT_INPUT;
            }
        }
        if (outcome == Outcome::Quit) break;
        if (outcome == Outcome::Previous) {
            if (i > 0) {
                i--;
                direction = -1;
            } else {
                // Nothing before the first file: play it again (or go on past it).
                direction = 1;
                if (bad[0]) i++;
            }
        } else {
            direction = 1;
            i++;
        }
    }
    LeaveFullScreen();
    RestoreKeyboard();
    VOXLER_Close();
    if (StopSignal()) return 128 + StopSignal();
    if (screen.closed) return WriteFailureStatus("standard output", "", true);
    return status;
}

}  // namespace mirelo_player
