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

#include <cerrno>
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

enum class Outcome { Ended, Next, Previous, Quit };

enum class Overlay { None, Keys, Instruments };

struct Screen {
    bool tty = false;         // status redrawn in place
    bool closed = false;      // standard output is a pipe nobody reads any more
    bool view = false;        // the full-screen view is on (tty only)
    Overlay overlay = Overlay::None;  // in the view, in place of the patterns
    std::string last;         // what was drawn last (tty) or printed last (lines)
    std::vector<std::string> lastframe;  // the view as drawn last
    int32_t lastorder = -1;   // plain lines: one per heard order
};

int RedrawMs(const Screen &screen, bool paused)
{
    return paused ? kPausedMs : screen.view ? kViewMs : kLineMs;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// Flushes standard output; a reader that went away ends the playback as
// it ends the other modes.
void Flush(Screen &screen)
{
    if (std::fflush(stdout) != 0 && errno == EPIPE) screen.closed = true;
}

struct Heard {
    TUNORA_POSITION pos{};
    uint64_t ms = 0;  // exact playback time
};

StatusParts Status(const Module &m, const Heard &h, uint64_t totalms, bool paused)
{
    StatusParts parts;
    parts.name = Printable(m.path);
    parts.fields = {"order " + std::to_string(h.pos.order) + "/" + std::to_string(m.song->songlength),
                    "row " + std::to_string(h.pos.row), "speed " + std::to_string(h.pos.tempo),
                    "bpm " + std::to_string(h.pos.bpm)};
    parts.time = Clock(h.ms) + " / " + Clock(totalms);
    parts.state = paused ? "[paused]" : "";
    return parts;
}

void DrawView(Screen &screen, const Module &m, const Heard &h, uint64_t totalms, bool paused)
{
    ViewModel v;
    v.title = Printable(m.path) + (m.song->title[0] ? "  \"" + std::string(m.song->title) + "\"" : "");
    v.status = Status(m, h, totalms, paused);
    v.status.name.clear();
    v.song = m.song;
    v.order = h.pos.order;
    v.row = h.pos.row;
    if (screen.overlay == Overlay::Keys) v.overlay = SplitLines(KeysHelp());
    if (screen.overlay == Overlay::Instruments) v.overlay = InstrumentLines(m.song);
    v.footer = screen.overlay == Overlay::None ? "? keys  i instruments  v one-line view  q quit"
                                               : "the same key again: back to the patterns";
    const size_t rows = TerminalRows(STDOUT_FILENO), cols = TerminalColumns(STDOUT_FILENO);
    const std::vector<std::string> lines = ViewLines(v, rows, cols);
    if (lines == screen.lastframe) return;
    screen.lastframe = lines;
    DrawFrame(lines, HeardLine(v, rows));
}

void Draw(Screen &screen, const Module &m, const Heard &h, uint64_t totalms, bool paused)
{
    const TUNORA_SONG *s = m.song;
    if (screen.view) return DrawView(screen, m, h, totalms, paused);
    if (screen.tty) {
        // One column short of the width, so the line never wraps and the
        // carriage return always goes back to its start.
        const std::string line =
            StatusLine(Status(m, h, totalms, paused), TerminalColumns(STDOUT_FILENO) - 1);
        if (line == screen.last) return;
        screen.last = line;
        DrawInPlace(line);
        return;
    }
    if (h.pos.order == screen.lastorder) return;
    screen.lastorder = h.pos.order;
    std::printf("order %d/%d  row %d  speed %d  bpm %d  at %s\n", h.pos.order, s->songlength,
                h.pos.row, h.pos.tempo, h.pos.bpm, FormatMs(h.ms).c_str());
    Flush(screen);
}

// In the one-line view, text goes above the status line; in the full-screen
// view it takes the place of the patterns until the same key comes again.
void Show(Screen &screen, Overlay which, const std::vector<std::string> &lines)
{
    if (screen.view) {
        screen.overlay = screen.overlay == which ? Overlay::None : which;
        return;
    }
    PrintAbove(lines, screen.tty);
    screen.last.clear();
    Flush(screen);
}

void ToggleView(Screen &screen)
{
    if (!screen.tty) return;
    screen.view = !screen.view;
    screen.overlay = Overlay::None;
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

// Restarts playback at row 0 of order, with the end still where the song's
// first lap put it; returns the time the order was first reached.
uint64_t Seek(Module &m, int32_t order, uint64_t nowms)
{
    SongWatch &w = *m.watch;
    TUNORA_StopSong(m.song);
    WatchRestart(w, w.lapsleft);
    WatchSeedBefore(w, order);
    TUNORA_PlaySongAt(m.song, order);
    const int32_t first = w.orderfirst[size_t(order)];
    return first >= 0 ? FramesToMs(w.orderframe[size_t(order)], w.rate) : nowms;
}

// One file's playback as the key loop sees it.
struct Playback {
    Module &m;
    Screen &screen;
    uint64_t totalms = 0;  // the length the dry run found (or the cap)
    uint64_t basems = 0;   // where the last seek started, in song time
    bool paused = false;
};

// Acts on one key; true when the key ends this file's playback.
bool HandleKey(Playback &p, Key k, Heard &h, Outcome &outcome)
{
    if (k == Key::Pause) {
        p.paused = !p.paused;
        VOXLER_Pause(p.paused);
        Say(p.screen, p.paused ? "paused" : "resumed");
        return false;
    }
    if (k == Key::Back || k == Key::Forward) {
        if (p.paused) VOXLER_Pause(p.paused = false);
        const int32_t last = p.m.song->songlength > 0 ? p.m.song->songlength - 1 : 0;
        int32_t target = h.pos.order + (k == Key::Forward ? 1 : -1);
        target = target < 0 ? 0 : target > last ? last : target;
        p.basems = Seek(p.m, target, h.ms);
        // A second arrow in the same read goes on from here.
        h.pos.order = target;
        h.ms = p.basems;
        p.screen.lastorder = -1;
        char line[64];
        std::snprintf(line, sizeof line, "seek to order %d", target);
        Say(p.screen, line);
        return false;
    }
    if (k == Key::View) {
        ToggleView(p.screen);
        return false;
    }
    if (k == Key::Help || k == Key::Instruments) {
        if (k == Key::Help) Show(p.screen, Overlay::Keys, SplitLines(KeysHelp()));
        else Show(p.screen, Overlay::Instruments, InstrumentLines(p.m.song));
        return false;
    }
    outcome = k == Key::Next ? Outcome::Next : k == Key::Previous ? Outcome::Previous : Outcome::Quit;
    return true;
}

void Announce(Screen &screen, const Module &m, size_t index, size_t count, uint64_t totalms)
{
    const std::string title = m.song->title[0] ? " \"" + std::string(m.song->title) + "\"" : "";
    char head[64], tail[96];
    std::snprintf(head, sizeof head, "Playing %zu/%zu: ", index + 1, count);
    std::snprintf(tail, sizeof tail, " (%d channels, %s)", m.song->channelcount,
                  FormatMs(totalms).c_str());
    std::string name = Printable(m.path) + title;
    // On a terminal the line fits its width: the name gives way, in its middle.
    if (screen.tty) {
        const size_t cols = TerminalColumns(STDOUT_FILENO) - 1;
        const size_t fixed = Columns(head) + Columns(tail);
        name = FitMiddle(name, cols > fixed ? cols - fixed : 0);
    }
    screen.last.clear();
    screen.lastorder = -1;
    std::printf("%s%s%s\n", head, name.c_str(), tail);
    Flush(screen);
}

Outcome PlayModule(Module &m, const Options &o, size_t index, size_t count, Screen &screen,
                   KeyReader &keys)
{
    SongWatch &w = *m.watch;
    Playback p{m, screen};
    p.totalms = FramesToMs(m.frames, o.rate);
    Announce(screen, m, index, count, p.totalms);
    WatchInstall(w, m.song);
    WatchRestart(w, o.loops);
    TUNORA_PlaySong(m.song);
    Outcome outcome = Outcome::Ended;
    Heard h;
    for (bool done = false; !done;) {
        ReadKeys(keys, RedrawMs(screen, p.paused));
        if (TakeRedraw()) {
            screen.lastframe.clear();
            screen.last.clear();
        }
        // Keys first: what is drawn after a seek is where the seek went, not
        // the row heard before it.
        while (!done && !keys.keys.empty()) {
            const Key k = keys.keys.front();
            keys.keys.pop_front();
            done = HandleKey(p, k, h, outcome);
        }
        TUNORA_GetPosition(m.song, &h.pos);
        h.ms = p.basems + WatchHeardMs(w, h.pos.ms);
        if (!done && (StopSignal() || screen.closed)) {
            outcome = Outcome::Quit;
            done = true;
        }
        // Ended once the block being heard has reached the end tick.
        const int64_t endms = w.endms.load(std::memory_order_acquire);
        if (!done && ((endms >= 0 && int64_t(h.pos.ms) >= endms) || (m.capped && h.ms >= p.totalms)))
            done = true;
        if (!done) Draw(screen, m, h, p.totalms, p.paused);
    }
    if (p.paused) VOXLER_Pause(false);
    // The line left on the terminal shows where it stopped, not a stale pause.
    if (screen.tty && !screen.view) Draw(screen, m, h, p.totalms, false);
    TUNORA_StopSong(m.song);
    WatchUninstall(w, m.song);
    if (screen.tty && !screen.view) std::printf("\n");
    if (outcome == Outcome::Ended) Say(screen, "ended");
    Flush(screen);
    return outcome;
}

}  // namespace

const char *KeysHelp()
{
    return "Keys while playing:\n"
           "  space  pause or resume           v  full-screen view on and off\n"
           "  n / p  next / previous file      ?  these keys\n"
           "  left / right  previous / next order\n"
           "  i  instruments and samples       q  quit\n";
}

int RunPlay(const Options &o)
{
    if (!VOXLER_Init(o.rate)) {
        std::fprintf(stderr,
                     "mirelo: no audio device could be opened; choose one with SDL's "
                     "SDL_AUDIODRIVER (pulseaudio, pipewire, alsa, ...) and AUDIODEV, or render "
                     "to a file instead: mirelo --render out.wav FILE...\n");
        return EXIT_NO_DEVICE;
    }
    Screen screen;
    screen.tty = isatty(STDOUT_FILENO);
    const bool raw = EnterRawKeyboard();
    if (o.view) ToggleView(screen);
    KeyReader keys;
    // A terminal that is not ours (started in the background) is not read:
    // reading it would stop the player.
    keys.closed = !raw && isatty(STDIN_FILENO);
    // A module read from standard input leaves no keys to read there.
    for (const std::string &f : o.files) keys.closed = keys.closed || f == "-";
    Limits limits;
    limits.rate = o.rate;
    limits.laps = o.loops;
    limits.capframes = o.seconds > 0 ? SecondsToFrames(o.seconds, o.rate) : 0;
    const size_t count = o.files.size();
    std::vector<bool> bad(count, false);
    int status = EXIT_OK;
    size_t i = 0;
    int direction = 1;
    Outcome last = Outcome::Quit;
    while (i < count && !StopSignal() && !screen.closed) {
        Outcome outcome = direction > 0 ? Outcome::Next : Outcome::Previous;
        if (!bad[i]) {
            Module m;
            std::string reason;
            if (LoadModule(o.files[i], m, reason, o.mode) && DryRun(m, limits, nullptr, reason)) {
                outcome = last = PlayModule(m, o, i, count, screen, keys);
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
    if (last == Outcome::Ended && !StopSignal()) poll(nullptr, 0, kDrainMs);
    VOXLER_Close();
    if (StopSignal()) return 128 + StopSignal();
    if (screen.closed) return WriteFailureStatus("standard output", "", true);
    return status;
}

}  // namespace mirelo_player
