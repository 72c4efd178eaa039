// module_file.h - reading a module file the player was given: a regular file
// by its size, a FIFO, pipe or standard input ("-") once into memory, always
// with the signature checked on the first bytes before the rest is read.
// The library then loads the bytes from memory, so nothing is opened twice.
#ifndef MIRELO_PLAYER_MODULE_FILE_H
#define MIRELO_PLAYER_MODULE_FILE_H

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

// The engine starts only with file callbacks installed, although modules
// come to it from memory: these open nothing.
void InstallNoFileCallbacks();

}  // namespace mirelo_player

#endif
