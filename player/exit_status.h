// exit_status.h - the player's exit statuses, one per kind of failure, so
// scripts can tell a bad command line from a bad module or a full disk.
#ifndef MIRELO_PLAYER_EXIT_STATUS_H
#define MIRELO_PLAYER_EXIT_STATUS_H

namespace mirelo_player {

constexpr int EXIT_OK = 0;
constexpr int EXIT_INTERNAL = 1;   // the engine refused to start (should not happen)
constexpr int EXIT_USAGE = 2;      // bad option, value or missing file argument
constexpr int EXIT_INPUT = 3;      // a module could not be read or is not a valid XM module
constexpr int EXIT_OUTPUT = 4;     // the output could not be created or written
constexpr int EXIT_NO_DEVICE = 5;  // no audio device: play with --render instead
// A signal ends the player with 128 + its number, as shells report it.

}  // namespace mirelo_player

#endif
