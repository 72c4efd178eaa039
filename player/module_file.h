// module_file.h - reading a module file the player was given, always with
// the signature checked on the first bytes before the rest is read. A named
// file (regular by its size, or a FIFO) is loaded by the library through
// file callbacks that read it in the parts the loader asks for, so no copy
// of the whole file is held while its samples are decoded; standard input
// ("-") is read once into memory, for a second play.
#ifndef MIRELO_PLAYER_MODULE_FILE_H
#define MIRELO_PLAYER_MODULE_FILE_H

#include "mirelo.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mirelo_player {

// More than any XM module needs; a stream past it is refused, not read on.
constexpr uint64_t kMaxModuleBytes = uint64_t(256) << 20;

// Which file an input path names, learnt before anything is read or written.
struct FileIdentity {
    bool known = false;  // stat succeeded
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of path ("-": standard input) without opening it.
FileIdentity IdentityOf(const std::string &path);
// The identity of an open descriptor.
FileIdentity IdentityOfFd(int fd);
bool SameFile(const FileIdentity &a, const FileIdentity &b);

// Reads the module at path ("-": standard input) into bytes; on refusal
// returns false with a one-line reason (without the name).
bool ReadModuleFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &reason);

// Loads the module at path (a file name, not "-") through the callbacks of
// InstallModuleFileCallbacks. False with a one-line reason (without the
// name) when the file is refused before the library reads it, a read fails,
// or a stream goes on past the cap; true with the library's load in song and
// result otherwise (song null when the library refused it).
bool LoadModuleFile(const std::string &path, TUNORA_SONG *&song, TUNORA_LOADRESULT &result,
                    std::string &reason);

// The file callbacks LoadModuleFile loads through; the engine also starts
// only with file callbacks installed.
void InstallModuleFileCallbacks();

}  // namespace mirelo_player

#endif
