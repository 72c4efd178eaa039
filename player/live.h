// live.h - playing modules through the audio device, with a status line and
// keys.
#ifndef MIRELO_PLAYER_LIVE_H
#define MIRELO_PLAYER_LIVE_H

#include "options.h"

namespace mirelo_player {

// The keys, as --help and the ? key show them (lines of at most 80 columns).
const char *KeysHelp();

// Plays every file in turn; returns the exit status.
int RunPlay(const Options &options);

}  // namespace mirelo_player

#endif
