// stdio_file.h - the player's file callbacks: modules are read from disk
// through C stdio, one FILE per open module.
#ifndef MIRELO_PLAYER_STDIO_FILE_H
#define MIRELO_PLAYER_STDIO_FILE_H

namespace mirelo_player {

// Installs the five stdio callbacks with VOXLER_File_SetCallbacks.
void InstallStdioCallbacks();

}  // namespace mirelo_player

#endif
