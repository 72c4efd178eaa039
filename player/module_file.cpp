// module_file.cpp - input files: identity, the signature check on the first
// bytes, the file callbacks the library loads a file through, and reading
// standard input by size or once as a stream.
#include "module_file.h"

#include "mirelo.h"

#include <algorithm>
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

// A regular file is refused by what its module's parts take, not by its
// size: bytes after the module (junk, zeros) are never read.
std::string ModuleTooLarge()
{
    return "its module runs past " + std::to_string(kMaxModuleBytes >> 20) +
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

// The first bytes of an open file, with its signature checked; false with
// the reason for a file refused on them.
bool ReadHead(int fd, const struct stat &st, std::vector<uint8_t> &bytes, std::string &reason)
{
    if (S_ISDIR(st.st_mode)) {
        reason = "cannot open: is a directory";
        return false;
    }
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
    return true;
}

// Standard input, read whole into memory for a second play: by its size
// when it is a regular file, refused past the cap either way.
bool ReadOpen(int fd, const struct stat &st, std::vector<uint8_t> &bytes, std::string &reason)
{
    if (!ReadHead(fd, st, bytes, reason)) return false;
    const bool regular = S_ISREG(st.st_mode);
    // The size after the signature: a large file of another kind is named.
    if (regular && uint64_t(st.st_size) > kMaxModuleBytes) {
        reason = TooLarge();
        return false;
    }
    if (bytes.size() < kHeadSize) return true;  // the whole file is read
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

// A file the library reads through the callbacks: its first bytes, kept
// from the checks, then the descriptor, up to the size a regular file had
// when it was opened (one that grows keeps that size), and at most one byte
// past the cap: a module whose parts run past it is refused, whatever lies
// in the file after a smaller one.
struct Source {
    int fd = -1;
    bool regular = false;
    uint64_t size = 0;           // a regular file's size at the open
    std::vector<uint8_t> head;   // the first bytes
    bool ended = false;          // the head holds the whole file
    uint64_t position = 0;       // bytes delivered
    bool toolarge = false;       // the reads went past the cap
    int readerror = 0;           // errno of a failed read, 0 if none
};

// The name a load passes to the open callback: the address of its source,
// so that loads on several threads at once (a batch render's) each read
// their own. The library passes the name unchanged.
std::string SourceName(const Source *s)
{
    char name[32];
    std::snprintf(name, sizeof name, "source:%p", static_cast<const void *>(s));
    return name;
}

// Up to n bytes from the descriptor at the source's position (past the head).
size_t ReadBody(Source &s, uint8_t *to, size_t n)
{
    if (s.ended || s.toolarge || s.readerror) return 0;
    const uint64_t limit =
        s.regular ? std::min(s.size, kMaxModuleBytes + 1) : kMaxModuleBytes + 1;
    if (s.position >= limit) return 0;
    n = size_t(std::min<uint64_t>(n, limit - s.position));
    const ssize_t got = ReadFull(s.fd, to, n);
    if (got < 0) {
        s.readerror = errno;
        return 0;
    }
    if (size_t(got) < n) s.ended = true;
    if (s.position + uint64_t(got) > kMaxModuleBytes) s.toolarge = true;
    return size_t(got);
}

void *OpenSource(const char *name)
{
    void *source = nullptr;
    if (std::sscanf(name, "source:%p", &source) != 1) return nullptr;
    return source;
}
void CloseSource(void *) {}
int32_t ReadSource(void *buffer, int32_t size, void *handle)
{
    Source &s = *static_cast<Source *>(handle);
    uint8_t *to = static_cast<uint8_t *>(buffer);
    const size_t want = size > 0 ? size_t(size) : 0;
    size_t done = 0;
    if (s.position < s.head.size()) {
        done = std::min(want, size_t(s.head.size() - s.position));
        std::memcpy(to, s.head.data() + s.position, done);
        s.position += done;
    }
    if (done < want) {
        const size_t got = ReadBody(s, to + done, want - done);
        s.position += got;
        done += got;
    }
    return int32_t(done);
}
// The library seeks once, to the start, before it reads.
int32_t SeekSource(void *handle, int32_t offset, uint8_t mode)
{
    Source &s = *static_cast<Source *>(handle);
    if (mode != 0 || offset != 0) return -1;
    if (s.position > s.head.size()) {
        if (!s.regular || lseek(s.fd, off_t(s.head.size()), SEEK_SET) < 0) return -1;
        s.ended = false;
    }
    s.position = 0;
    return 0;
}
int32_t TellSource(void *handle)
{
    return int32_t(static_cast<Source *>(handle)->position);
}

// The rest of a stream after the load, read and dropped: one that goes on
// past the cap is refused as when it is read whole.
void DrainStream(Source &s)
{
    uint8_t chunk[65536];
    while (!s.regular && ReadBody(s, chunk, sizeof chunk) == sizeof chunk) s.position += sizeof chunk;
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

bool LoadModuleFile(const std::string &path, TUNORA_SONG *&song, TUNORA_LOADRESULT &result,
                    std::string &reason)
{
    song = nullptr;
    Source s;
    s.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) {
        reason = Failure("cannot open");
        return false;
    }
    struct stat st {};
    bool ok = fstat(s.fd, &st) == 0;
    if (!ok) reason = Failure("cannot open");
    if (ok) ok = ReadHead(s.fd, st, s.head, reason);
    if (ok) {
        s.regular = S_ISREG(st.st_mode);
        s.size = uint64_t(st.st_size);
        s.ended = s.head.size() < kHeadSize;
        s.position = 0;
        song = TUNORA_LoadSongEx(SourceName(&s).c_str(), nullptr, &result);
        if (s.position < s.head.size()) s.position = s.head.size();  // a refusal on the head
        DrainStream(s);
        if (s.readerror || s.toolarge) {
            errno = s.readerror;
            reason = s.readerror  ? Failure("cannot read")
                     : s.regular ? ModuleTooLarge()
                                 : TooLarge();
            if (song) TUNORA_FreeSong(song);
            song = nullptr;
            ok = false;
        }
    }
    close(s.fd);
    return ok;
}

void InstallModuleFileCallbacks()
{
    VOXLER_File_SetCallbacks(OpenSource, CloseSource, ReadSource, SeekSource, TellSource);
}

}  // namespace mirelo_player
