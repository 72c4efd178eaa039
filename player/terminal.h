// terminal.h - signals, the raw keyboard and key decoding for the player.
// The terminal is put back as it was on every way out: normal return, exit,
// Ctrl-C, SIGTERM, SIGHUP, and across Ctrl-Z suspends.
#ifndef MIRELO_PLAYER_TERMINAL_H
#define MIRELO_PLAYER_TERMINAL_H

#include <cstddef>
#include <deque>
#include <string>

namespace mirelo_player {

// SIGINT, SIGTERM and SIGHUP ask the player to stop (a second one ends it at
// once, after removing the partial output registered with AtAbandon);
// SIGPIPE is ignored so a closed pipe is a write error with a message.
void InstallSignalHandlers();
// 0, or the signal that asked the player to stop.
int StopSignal();

// For work that cannot be cut short (a length scan inside the library):
// runs it on a thread of its own and waits for its end (woken by it, not
// polling); a stop signal meanwhile ends the process at once, after the
// files registered with AtAbandon are removed and the terminal is put back. The library stays untouched then:
// the thread is still inside it.
void RunInterruptibly(void (*work)(void *), void *context);
// The partial output to remove if the process is abandoned (null: none).
void AtAbandon(const char *path);

// The status a failed write ends the player with. A reader that went away
// (a closed pipe) ends every mode the same way: quietly, with the status of
// the broken pipe's signal. Any other failure prints "mirelo: NAME: REASON"
// and gives EXIT_OUTPUT.
int WriteFailureStatus(const std::string &name, const std::string &reason, bool pipeclosed);

// Columns of the terminal on fd (80 when it cannot tell).
size_t TerminalColumns(int fd);
size_t TerminalRows(int fd);

// When standard input is a terminal (or, fromterminal, the process's own
// terminal, /dev/tty, for a standard input that carries the module): no
// echo, no line buffering, until RestoreKeyboard or exit; the keys are read
// from there. False when it is not a terminal or not in the foreground.
bool EnterRawKeyboard(bool fromterminal);
void RestoreKeyboard();

// The full-screen view: the terminal's alternate screen with the cursor
// hidden, left again by LeaveFullScreen, at exit, on a fatal second signal
// and around a Ctrl-Z suspend (entered again on resume).
void EnterFullScreen();
void LeaveFullScreen();
// True once after a resume from Ctrl-Z or a change of the terminal's size:
// the screen must be drawn anew.
bool TakeRedraw();

enum class Key {
    Pause, Next, Previous, Back, Forward, Quit, View, Help, Instruments,
    SeekBack, SeekForward,  // arg: seconds
    Mute,                   // arg: channel 1..10
    MuteAll, GainUp, GainDown,
    Fade,                        // f: fade out, or back in
    Up, Down,                    // the arrows: scroll the ? and i lists
    ChannelsBack, ChannelsOn,    // < and >: the channels the full-screen view shows
    Unused,                      // a key the player has no use for
};

struct KeyPress {
    Key key;
    int arg = 0;
};

struct KeyReader {
    bool closed = false;     // standard input ended: only waiting from now on
    std::string pending;     // an escape sequence cut between two reads
    std::deque<KeyPress> keys;  // decoded, not yet acted on (they may outlive a file)
};

// Waits up to timeoutms for input (not at all while keys are queued) and
// queues what it decodes: space, n, p, q (and Esc), v, ?, i, h/l and j/k (10
// and 1 seconds back and on), the digits and !, + (or =) and -, < and > (or
// , and .), the four arrow keys, and any other printable key as Unused.
// Bytes from a pipe count like key presses.
void ReadKeys(KeyReader &reader, int timeoutms);

}  // namespace mirelo_player

#endif
