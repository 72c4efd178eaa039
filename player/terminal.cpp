// terminal.cpp - raw keyboard through termios, restored from signal handlers
// too (tcsetattr is async-signal-safe), Ctrl-Z handled on the main thread,
// and the key decoder.
#include "terminal.h"

#include "exit_status.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace mirelo_player {
namespace {

volatile sig_atomic_t StopRequested = 0;
volatile sig_atomic_t KeyboardIsRaw = 0;
volatile sig_atomic_t FullScreenIsOn = 0;
volatile sig_atomic_t RedrawWanted = 0;
// Alternate screen and hidden cursor; normal screen and the cursor back.
constexpr char kEnterFull[] = "\x1b[?1049h\x1b[?25l";
constexpr char kLeaveFull[] = "\x1b[?25h\x1b[?1049l";
struct termios SavedTermios;  // as the user had it
struct termios RawTermios;    // as the player runs it
// Where keys come from: standard input, or the terminal itself (/dev/tty)
// when standard input carries the module.
int KeyFd = STDIN_FILENO;

// write(2) only: this runs in signal handlers too.
void WriteRaw(const char *text, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(STDOUT_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

// Sets the terminal even from the background: on Ctrl-Z the shell may take
// the terminal before this process runs its handler, and a tcsetattr from
// the background would stop it with SIGTTOU instead, leaving the shell a
// terminal without echo.
void SetTerminal(const struct termios &t)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(KeyFd, TCSAFLUSH, &t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void PutKeyboardBack()
{
    if (FullScreenIsOn) WriteRaw(kLeaveFull, sizeof kLeaveFull - 1);
    if (KeyboardIsRaw) SetTerminal(SavedTermios);
}

void OnResize(int)
{
    RedrawWanted = 1;
}

// The partial outputs a stop removes (AtAbandon), one slot per thread that
// writes one (a batch renders up to 64 at once). Read by the signal
// handler: atomic pointers, lock-free, so a handler never sees half of one.
constexpr int kAbandonSlots = 64;
std::atomic<const char *> AbandonedFiles[kAbandonSlots];
std::atomic<int> AbandonSlotsTaken{0};
static_assert(std::atomic<const char *>::is_always_lock_free);

// unlink is async-signal-safe: the handler may call this.
void RemoveAbandoned()
{
    for (std::atomic<const char *> &slot : AbandonedFiles)
        if (const char *partial = slot.load()) unlink(partial);
}

void OnStop(int signal)
{
    if (StopRequested) {
        // Asked twice: the player is stuck somewhere; leave now, without the
        // partial output (unlink is async-signal-safe).
        RemoveAbandoned();
        PutKeyboardBack();
        _exit(128 + signal);
    }
    StopRequested = signal;
}

// Ctrl-Z: give the shell its terminal back, stop, and go raw again on resume.
// Ctrl-Z is acted on by the main thread (SuspendHere), between two draws:
// a handler running on another thread while the main one writes a frame
// would leave part of that frame over the shell's screen.
volatile sig_atomic_t SuspendRequested = 0;
int WakePipe[2] = {-1, -1};  // the handler's byte wakes the key wait

void OnSuspend(int)
{
    const int saved = errno;
    SuspendRequested = 1;
    if (WakePipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = write(WakePipe[1], "z", 1);
    }
    errno = saved;
}

// Gives the shell its terminal back, stops, and goes raw again on resume.
void SuspendHere()
{
    SuspendRequested = 0;
    char drain[16];
    while (read(WakePipe[0], drain, sizeof drain) > 0) {
    }
    PutKeyboardBack();
    struct sigaction dfl {}, mine {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &mine);
    raise(SIGTSTP);
    // Running again after SIGCONT.
    sigaction(SIGTSTP, &mine, nullptr);
    if (KeyboardIsRaw && tcgetpgrp(KeyFd) == getpgrp()) SetTerminal(RawTermios);
    if (FullScreenIsOn) WriteRaw(kEnterFull, sizeof kEnterFull - 1);
    RedrawWanted = 1;
}

void RestoreAtExit()
{
    LeaveFullScreen();
    RestoreKeyboard();
}

void Decode(KeyReader &reader)
{
    std::deque<KeyPress> &keys = reader.keys;
    std::string &s = reader.pending;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\x1b') {
            // Esc alone quits; Esc then [ or O starts a key's sequence (CSI:
            // parameter bytes, then a final byte; SS3: one byte). An Esc at
            // the end of what came waits for the next read (ReadKeys decides
            // when nothing follows).
            if (i + 1 >= s.size()) break;
            const char next = s[i + 1];
            if (next != '[' && next != 'O') {
                keys.push_back({Key::Quit});
                i++;
                continue;
            }
            size_t end = i + 2;
            while (next == '[' && end < s.size() && s[end] >= 0x20 && s[end] <= 0x3F) end++;
            if (end >= s.size()) break;  // the rest may come with the next read
            switch (s[end]) {
            case 'A': keys.push_back({Key::Up}); break;
            case 'B': keys.push_back({Key::Down}); break;
            case 'C': keys.push_back({Key::Forward}); break;
            case 'D': keys.push_back({Key::Back}); break;
            default: keys.push_back({Key::Unused}); break;  // Home, F1, ...
            }
            i = end + 1;
            continue;
        }
        switch (c) {
        case ' ': keys.push_back({Key::Pause}); break;
        case 'n': case 'N': keys.push_back({Key::Next}); break;
        case 'p': case 'P': keys.push_back({Key::Previous}); break;
        case 'q': case 'Q': keys.push_back({Key::Quit}); break;
        case 'v': case 'V': keys.push_back({Key::View}); break;
        case '?': keys.push_back({Key::Help}); break;
        case 'i': case 'I': keys.push_back({Key::Instruments}); break;
        case 'h': keys.push_back({Key::SeekBack, 10}); break;
        case 'l': keys.push_back({Key::SeekForward, 10}); break;
        case 'j': keys.push_back({Key::SeekBack, 1}); break;
        case 'k': keys.push_back({Key::SeekForward, 1}); break;
        case '!': keys.push_back({Key::MuteAll}); break;
        case '+': case '=': keys.push_back({Key::GainUp}); break;
        case '-': keys.push_back({Key::GainDown}); break;
        case 'f': case 'F': keys.push_back({Key::Fade}); break;
        case '1': case '2': case '3': case '4': case '5':
        case '6': case '7': case '8': case '9': keys.push_back({Key::Mute, c - '0'}); break;
        case '0': keys.push_back({Key::Mute, 10}); break;
        case '<': case ',': keys.push_back({Key::ChannelsBack}); break;
        case '>': case '.': keys.push_back({Key::ChannelsOn}); break;
        case '\r': case '\n': case '\t': case '\x7f': break;  // no key of the player's, and no answer
        default: if (uint8_t(c) >= 0x20) keys.push_back({Key::Unused}); break;
        }
        i++;
    }
    s.erase(0, i);
}

void EndPending(KeyReader &reader)
{
    if (reader.pending == "\x1b") reader.keys.push_back({Key::Quit});
    reader.pending.clear();
}

}  // namespace

void InstallSignalHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocked write or wait returns and the loop sees the stop.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

int StopSignal()
{
    return StopRequested;
}

void AtAbandon(const char *path)
{
    // A thread keeps the slot it took first; past 64 threads they share the last.
    thread_local const int slot = std::min(AbandonSlotsTaken.fetch_add(1), kAbandonSlots - 1);
    AbandonedFiles[slot].store(path);
}

// The work's end is a byte in a pipe, waited for with the stop signals
// unblocked only inside ppoll: a signal before the wait is delivered as it
// starts, one during it ends it, so neither is missed and nothing waits for
// a timeout. The worker starts with those signals blocked, so they reach
// this thread.
void RunInterruptibly(void (*work)(void *), void *context)
{
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) {
        work(context);  // no pipe: not interruptible, but done
        return;
    }
    sigset_t stops, old;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    std::thread worker([&] {
        work(context);
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(done[1], &byte, 1);
    });
    for (;;) {
        if (StopSignal()) {
            RemoveAbandoned();
            LeaveFullScreen();
            RestoreKeyboard();
            std::fflush(nullptr);
            _exit(128 + StopSignal());
        }
        struct pollfd p = {done[0], POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &old) > 0) break;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    worker.join();
    close(done[0]);
    close(done[1]);
}

int WriteFailureStatus(const std::string &name, const std::string &reason, bool pipeclosed)
{
    if (pipeclosed) return 128 + SIGPIPE;
    std::fprintf(stderr, "mirelo: %s: %s\n", name.c_str(), reason.c_str());
    return EXIT_OUTPUT;
}

size_t TerminalColumns(int fd)
{
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col;
    return 80;
}

size_t TerminalRows(int fd)
{
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 1) return ws.ws_row;
    return 24;
}

bool EnterRawKeyboard(bool fromterminal)
{
    if (fromterminal) {
        const int fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;  // no terminal: the keys are not read
        KeyFd = fd;
    }
    // Started in the background (mirelo song.xm &): the terminal is the
    // shell's; keys are read only once in the foreground.
    if (!isatty(KeyFd) || tcgetattr(KeyFd, &SavedTermios) != 0 || tcgetpgrp(KeyFd) != getpgrp()) {
        if (KeyFd != STDIN_FILENO) close(KeyFd);
        KeyFd = STDIN_FILENO;
        return false;
    }
    RawTermios = SavedTermios;
    // Signals stay on: Ctrl-C reaches OnStop, Ctrl-Z OnSuspend.
    RawTermios.c_lflag &= tcflag_t(~(ICANON | ECHO));
    // Reads come after poll says there is input. VMIN 1, not 0: a shell that
    // reads the terminal before this process has put it back (Ctrl-Z races
    // with the handler) then waits for a key instead of reading an end.
    RawTermios.c_cc[VMIN] = 1;
    RawTermios.c_cc[VTIME] = 0;
    static bool registered = false;
    if (!registered) {
        std::atexit(RestoreAtExit);
        struct sigaction sa {};
        if (pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0) WakePipe[0] = WakePipe[1] = -1;
        sa.sa_handler = OnSuspend;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTSTP, &sa, nullptr);
        sa.sa_handler = OnResize;
        sigaction(SIGWINCH, &sa, nullptr);
        registered = true;
    }
    if (tcsetattr(KeyFd, TCSAFLUSH, &RawTermios) != 0) return false;
    KeyboardIsRaw = 1;
    return true;
}

void EnterFullScreen()
{
    if (FullScreenIsOn) return;
    std::fflush(stdout);
    FullScreenIsOn = 1;
    WriteRaw(kEnterFull, sizeof kEnterFull - 1);
}

void LeaveFullScreen()
{
    if (!FullScreenIsOn) return;
    std::fflush(stdout);
    WriteRaw(kLeaveFull, sizeof kLeaveFull - 1);
    FullScreenIsOn = 0;
}

bool TakeRedraw()
{
    const bool wanted = RedrawWanted;
    RedrawWanted = 0;
    return wanted;
}

void RestoreKeyboard()
{
    PutKeyboardBack();
    KeyboardIsRaw = 0;
    FullScreenIsOn = 0;
}

void ReadKeys(KeyReader &reader, int timeoutms)
{
    if (!reader.keys.empty()) timeoutms = 0;
    if (SuspendRequested) {
        SuspendHere();
        timeoutms = 0;
    }
    struct pollfd p[2] = {{reader.closed ? -1 : KeyFd, POLLIN, 0}, {WakePipe[0], POLLIN, 0}};
    const int ready = poll(p, 2, timeoutms);
    if (SuspendRequested) SuspendHere();
    if (reader.closed) return;
    if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP))) {
        // Nothing more came after an escape: a lone one was the Esc key, the
        // start of a sequence is dropped.
        if (ready <= 0) EndPending(reader);
        return;
    }
    char bytes[64];
    const ssize_t n = read(KeyFd, bytes, sizeof bytes);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        reader.closed = true;
        Decode(reader);
        EndPending(reader);
        return;
    }
    if (n > 0) reader.pending.append(bytes, size_t(n));
    Decode(reader);
}

}  // namespace mirelo_player
