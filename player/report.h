// report.h - the text modes: --info (what a module holds and how long it
// plays) and --timeline (one line per row as playback reaches it).
#ifndef MIRELO_PLAYER_REPORT_H
#define MIRELO_PLAYER_REPORT_H

#include "mirelo.h"
#include "options.h"

#include <string>
#include <vector>

namespace mirelo_player {

int RunInfo(const Options &options);
// The instruments and their samples as --info lists them, one per line;
// within cols columns, sample names shortened first.
std::vector<std::string> InstrumentLines(const TUNORA_SONG *song, size_t cols = SIZE_MAX);
int RunTimeline(const Options &options);

}  // namespace mirelo_player

#endif
