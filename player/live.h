// live.h - playing modules through the audio device, with a status line and
// keys.
#ifndef MIRELO_PLAYER_LIVE_H
#define MIRELO_PLAYER_LIVE_H

#include "options.h"

#include <string>
#include <vector>

namespace mirelo_player {

// The keys, as --help and the ? key show them: a heading, then two keys a
// line where cols allow (76 or more), else one.
std::vector<std::string> KeysHelpLines(size_t cols);

// Plays every file in turn; returns the exit status.
int RunPlay(const Options &options);

}  // namespace mirelo_player

#endif
