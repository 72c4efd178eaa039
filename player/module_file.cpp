// module_file.cpp - input files: identity, the signature check on the first
// bytes, reading by size or once from a stream, and the library's file
// callbacks over the bytes read.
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
    if (regular && uint64_t(st.st_size) > kMaxModuleBytes) {
        reason = TooLarge();
        return false;
    }
    bytes.assign(kMagicSize, 0);
    const ssize_t head = ReadFull(fd, bytes.data(), kMagicSize);
    if (head < 0) {
        reason = Failure("cannot read");
        return false;
    }
    if (size_t(head) < kMagicSize || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0) {
        reason = head == 0 ? "not an XM module (empty file)"
                           : "not an XM module (no \"Extended Module: \" signature)";
        return false;
    }
    if (!regular) return ReadStream(fd, bytes, reason);
    // A regular file is read by the size it has; one that grows meanwhile
    // keeps the size it had, one that shrinks is as short as it became.
    bytes.resize(size_t(st.st_size) > kMagicSize ? size_t(st.st_size) : kMagicSize);
    const ssize_t rest = ReadFull(fd, bytes.data() + kMagicSize, bytes.size() - kMagicSize);
    if (rest < 0) {
        reason = Failure("cannot read");
        return false;
    }
    bytes.resize(kMagicSize + size_t(rest));
    return true;
}

struct MemoryHandle {
    const std::vector<uint8_t> *bytes;
    size_t at;
};

void *MemoryOpen(const char *name)
{
    void *address = nullptr;
    if (!name || std::sscanf(name, "memory:%p", &address) != 1 || !address) return nullptr;
    return new MemoryHandle{static_cast<const std::vector<uint8_t> *>(address), 0};
}

void MemoryClose(void *handle)
{
    delete static_cast<MemoryHandle *>(handle);
}

int32_t MemoryRead(void *buffer, int32_t size, void *handle)
{
    auto *h = static_cast<MemoryHandle *>(handle);
    if (!h || !buffer || size <= 0 || h->at >= h->bytes->size()) return 0;
    const size_t n = std::min(size_t(size), h->bytes->size() - h->at);
    std::memcpy(buffer, h->bytes->data() + h->at, n);
    h->at += n;
    return int32_t(n);
}

int32_t MemorySeek(void *handle, int32_t offset, uint8_t mode)
{
    auto *h = static_cast<MemoryHandle *>(handle);
    if (!h || mode > 2) return -1;
    const int64_t base = mode == 0 ? 0 : mode == 1 ? int64_t(h->at) : int64_t(h->bytes->size());
    const int64_t to = base + offset;
    // Past the end is allowed, as with a file: reads there return nothing.
    if (to < 0) return -1;
    h->at = size_t(to);
    return 0;
}

int32_t MemoryTell(void *handle)
{
    auto *h = static_cast<MemoryHandle *>(handle);
    if (!h) return 0;
    return h->at > size_t(INT32_MAX) ? INT32_MAX : int32_t(h->at);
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

void InstallMemoryCallbacks()
{
    VOXLER_File_SetCallbacks(MemoryOpen, MemoryClose, MemoryRead, MemorySeek, MemoryTell);
}

std::string MemoryName(const std::vector<uint8_t> &bytes)
{
    char name[48];
    std::snprintf(name, sizeof name, "memory:%p", static_cast<const void *>(&bytes));
    return name;
}

}  // namespace mirelo_player
