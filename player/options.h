// options.h - what the command line asked for.
#ifndef MIRELO_PLAYER_OPTIONS_H
#define MIRELO_PLAYER_OPTIONS_H

#include "mirelo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo_player {

struct Options {
    std::vector<std::string> files;
    std::string render;      // output path, "-" for raw PCM on standard output
    bool info = false;
    bool timeline = false;
    int32_t rate = 44100;    // Hz
    int32_t loops = 0;       // extra laps after the first
    double seconds = 0.0;    // cap per song, 0: none
    double fade = 0.0;       // fade-out at the cap (renders)
    int32_t mode = TUNORA_MODE_TRACKER;  // playback mode: songs play as their tracker did
};

}  // namespace mirelo_player

#endif
