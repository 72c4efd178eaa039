// render.h - rendering modules to files or to standard output through the
// library's offline path, as fast as the machine allows: into one output
// one after the other, or one output per module (several at once with -j).
#ifndef MIRELO_PLAYER_RENDER_H
#define MIRELO_PLAYER_RENDER_H

#include "options.h"
#include "sound_file.h"

#include <string>

namespace mirelo_player {

// Whether OUT names one output per module: a directory (ending in '/' or
// existing) or a name with %n.
bool IsBatchOutput(const std::string &out);
// The output a module gets from a batch OUT: %n is the module's file name
// without directory and extension ("stdin" for "-"); a directory gets
// NAME.wav in it.
std::string BatchOutputFor(const std::string &out, const std::string &module);

// Whether OUT can name the stems of modules: it has %c, or it is a directory
// (which gets NAME-%c.wav in it).
bool IsStemsOutput(const std::string &out);
// The output of one channel's stem (1..32) from a stems OUT: %c is the
// channel in two digits, %n the module's name as above.
std::string StemOutputFor(const std::string &out, const std::string &module, int32_t channel);

// Renders every file as options.render says. Returns the exit status.
int RunRender(const Options &options);

}  // namespace mirelo_player

#endif
