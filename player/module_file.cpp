// module_file.cpp - input files: identity, the signature check on the first
// bytes, reading by size or once from a stream.
#include "module_file.h"

#include "mirelo.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirelo_player {
namespace {

constexpr char kMagic[] = "Extended Module: ";
constexpr size_t kMagicSize = 17;
// Enough of the start of a file for the library to name another format
// (a MOD's signature sits at byte 1080).
constexpr size_t kHeadSize = 1084;

// Reads up to n bytes, going on after short reads and interruptions;
// returns the count read, or -1 with errno set.
ssize_t ReadFull(int fd, uint8_t *to, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read(fd, to + done, n - done);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += size_t(got);
    }
    return ssize_t(done);
}

std::string Failure(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

std::string TooLarge()
{
    return "not read: larger than " + std::to_string(kMaxModuleBytes >> 20) +
           " MB, more than any XM module needs";
}

// The rest of a stream after its first bytes, to its end or past the cap.
bool ReadStream(int fd, std::vector<uint8_t> &bytes, std::string &reason)
{
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ReadFull(fd, chunk, sizeof chunk);
        if (got < 0) {
            reason = Failure("cannot read");
            return false;
        }
        if (bytes.size() + size_t(got) > kMaxModuleBytes) {
            reason = TooLarge();
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (size_t(got) < sizeof chunk) return true;
    }
}

bool ReadOpen(int fd, const struct stat &st, std::vector<uint8_t> &bytes, std::string &reason)
{
    if (S_ISDIR(st.st_mode)) {
        reason = "cannot open: is a directory";
        return false;
    }
    const bool regular = S_ISREG(st.st_mode);
    bytes.assign(kHeadSize, 0);
    const ssize_t head = ReadFull(fd, bytes.data(), kHeadSize);
    if (head < 0) {
        reason = Failure("cannot read");
        return false;
    }
    bytes.resize(size_t(head));
    if (size_t(head) < kMagicSize || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0) {
        // Refused on these bytes alone: the library says what they are.
        TUNORA_LOADRESULT result{};
        TUNORA_SONG *song = TUNORA_LoadSongMemory(bytes.data(), bytes.size(), nullptr, &result);
        if (song) TUNORA_FreeSong(song);
        reason = head == 0 ? "not an XM module (empty file)"
                 : result.message[0] ? std::string(result.message)
                                     : "not an XM module (no \"Extended Module: \" signature)";
        return false;
    }
    // The size after the signature: a large file of another kind is named.
    if (regular && uint64_t(st.st_size) > kMaxModuleBytes) {
        reason = TooLarge();
        return false;
    }
    if (size_t(head) < kHeadSize) return true;  // the whole file is read
    if (!regular) return ReadStream(fd, bytes, reason);
    // A regular file is read by the size it has; one that grows meanwhile
    // keeps the size it had, one that shrinks is as short as it became.
    bytes.resize(size_t(st.st_size) > kHeadSize ? size_t(st.st_size) : kHeadSize);
    const ssize_t rest = ReadFull(fd, bytes.data() + kHeadSize, bytes.size() - kHeadSize);
    if (rest < 0) {
        reason = Failure("cannot read");
        return false;
    }
    bytes.resize(kHeadSize + size_t(rest));
    return true;
}

void *OpenNothing(const char *)
{
    return nullptr;
}
void CloseNothing(void *) {}
int32_t ReadNothing(void *, int32_t, void *)
{
    return 0;
}
int32_t SeekNothing(void *, int32_t, uint8_t)
{
    return -1;
}
int32_t TellNothing(void *)
{
    return 0;
}

}  // namespace

FileIdentity IdentityOf(const std::string &path)
{
    if (path == "-") return IdentityOfFd(STDIN_FILENO);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

FileIdentity IdentityOfFd(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

bool SameFile(const FileIdentity &a, const FileIdentity &b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

bool ReadModuleFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &reason)
{
    const bool standard = path == "-";
    const int fd = standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = Failure("cannot open");
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) reason = Failure("cannot open");
    if (ok) ok = ReadOpen(fd, st, bytes, reason);
    if (!standard) close(fd);
    if (!ok) bytes.clear();
    return ok;
}

void InstallNoFileCallbacks()
{
    VOXLER_File_SetCallbacks(OpenNothing, CloseNothing, ReadNothing, SeekNothing, TellNothing);
}

}  // namespace mirelo_player
