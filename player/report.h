// report.h - the text modes: --info (what a module holds and how long it
// plays) and --timeline (one line per row as playback reaches it).
#ifndef MIRELO_PLAYER_REPORT_H
#define MIRELO_PLAYER_REPORT_H

#include "options.h"

namespace mirelo_player {

int RunInfo(const Options &options);
int RunTimeline(const Options &options);

}  // namespace mirelo_player

#endif
