// render.h - rendering modules to a file or to standard output through the
// library's offline path, as fast as the machine allows.
#ifndef MIRELO_PLAYER_RENDER_H
#define MIRELO_PLAYER_RENDER_H

#include "options.h"

#include <string>

namespace mirelo_player {

enum class OutputKind { Wav, Flac, Ogg, Raw };

// The format an output path asks for by its extension ("-": raw PCM).
bool OutputKindFor(const std::string &path, OutputKind &kind);

// Renders every file, one after the other, into options.render. Returns the
// exit status.
int RunRender(const Options &options);

}  // namespace mirelo_player

#endif
