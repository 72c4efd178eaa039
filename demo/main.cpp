// main.cpp - the demo: prints its banner, serves the embedded module to the
// library through the in-memory file callbacks, plays it on the default audio
// output and stops at the first key press.
#include "memfile.h"
#include "mirelo.h"
#include "music.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal as it was before the key wait, for the restore on every way
// out. File-scope because a signal handler must reach it.
termios g_savedterminal;
volatile sig_atomic_t g_terminalraw = 0;  // the terminal is in raw mode now
volatile sig_atomic_t g_waiting = 0;      // the key wait wants raw mode

void RestoreTerminal()
{
    if (!g_terminalraw) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedterminal);  // async-signal-safe
    g_terminalraw = 0;
}

// Raw, unechoed, unbuffered: one key ends the wait, without Enter. Signals
// stay on, so Ctrl-C still ends the program (through OnSignal).
bool MakeTerminalRaw()
{
    termios raw = g_savedterminal;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    g_terminalraw = 1;
    return true;
}

void OnSignal(int signum);

void Catch(int signum, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, nullptr);
}

// A terminating signal restores the terminal, then takes its default course,
// so the process still ends as that signal says. A stop (Ctrl-Z) restores it
// too and makes it raw again on continuing.
void OnSignal(int signum)
{
    const int saved = errno;
    if (signum == SIGCONT) {
        if (g_waiting) MakeTerminalRaw();
        Catch(SIGTSTP, OnSignal);
    } else {
        RestoreTerminal();
        Catch(signum, SIG_DFL);
        raise(signum);  // delivered when this handler returns
    }
    errno = saved;
}

// Waits for one key. On a terminal the key is read raw; otherwise (a pipe, a
// file, /dev/null) one byte or the end of the input counts as the key.
void WaitForKey()
{
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_savedterminal) == 0;
    if (terminal) {
        static const int terminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
        for (int signum : terminating) Catch(signum, OnSignal);
        Catch(SIGCONT, OnSignal);
        atexit(RestoreTerminal);
        g_waiting = 1;
        MakeTerminalRaw();
    }
    unsigned char key;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    g_waiting = 0;
    RestoreTerminal();
}

// The installed file when this program runs from an installation, else the
// one of the tree it was built from: what the program names must exist.
const char *Existing(const char *installed, const char *built)
{
    return access(installed, R_OK) == 0 ? installed : built;
}

}  // namespace

int main()
{
    printf("QEX _.________________ Mirelo example\n\n");
    printf("Showcase how to embed a module as a resource, and replay it\n"
           "using the mirelo routine ( ");
    printf("%s", Existing(MIRELO_DEMO_GUIDE_INSTALLED, MIRELO_DEMO_GUIDE_SOURCE));
    printf(" )\n\n");
    printf("[ Press a key to exit ]\n");
    // The banner must be seen while the program waits, also through a pipe.
    fflush(stdout);

    VOXLER_File_SetCallbacks(memopen, memclose, memread, memseek, memtell);

    if (!VOXLER_Init(44100)) {
        printf("Error : init failed\n");
        fflush(stdout);  // the designed text first, then the reason
        fprintf(stderr,
                "mirelo_demo: no audio device could be opened (%s); SDL_AUDIODRIVER and "
                "AUDIODEV choose one. To hear the song without a device, render it to a file: "
                "mirelo --render demo.wav %s (in the sources: make demo.wav)\n",
                VOXLER_GetDeviceError(),
                Existing(MIRELO_DEMO_MODULE_INSTALLED, MIRELO_DEMO_MODULE_BUILT));
        exit(1);
    }

    TUNORA_SONG *song = TUNORA_LoadSong(reinterpret_cast<const char *>(music), nullptr);
    if (!song) {
        printf("Error : no .mod found\n");
        exit(1);
    }

    TUNORA_PlaySong(song);
    WaitForKey();
    TUNORA_FreeSong(song);
    return 0;
}
