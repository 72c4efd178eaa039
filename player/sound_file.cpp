// sound_file.cpp - the output writers. libsndfile is used here and nowhere
// else in the player, loaded when a file is first written through it.
#include "sound_file.h"

#include "terminal.h"
#include "text.h"

#include <sndfile.h>  // types and constants; the calls come from the loaded library

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirelo_player {

struct SoundFile {
    SNDFILE *handle = nullptr;
    bool plain = false;   // a plain WAV, to become RF64 before it outgrows 4 GiB
    uint64_t frames = 0;  // written so far
};

namespace {

// libsndfile's calls, loaded the first time a file is written through it:
// a render to raw PCM, --info, --timeline and playback never map libsndfile
// and the codec libraries it pulls in, about a millisecond of every start.
struct SndFileCalls {
    bool loaded = false;
    std::string error;  // why not, when not
    decltype(&sf_format_check) format_check = nullptr;
    decltype(&sf_open_fd) open_fd = nullptr;
    decltype(&sf_command) command = nullptr;
    decltype(&sf_strerror) strerror_of = nullptr;
    decltype(&sf_writef_int) writef_int = nullptr;
    decltype(&sf_writef_float) writef_float = nullptr;
    decltype(&sf_writef_short) writef_short = nullptr;
    decltype(&sf_readf_short) readf_short = nullptr;
    decltype(&sf_write_sync) write_sync = nullptr;
    decltype(&sf_error) error_of = nullptr;
    decltype(&sf_close) close = nullptr;
};

template <typename Call>
bool Resolve(void *library, const char *name, Call &call)
{
    call = reinterpret_cast<Call>(dlsym(library, name));
    return call != nullptr;
}

SndFileCalls LoadSndFile()
{
    SndFileCalls c;
    void *library = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        c.error = std::string("WAV, FLAC and Ogg need libsndfile, which could not be loaded (") +
                  (why ? why : "libsndfile.so.1") +
                  "); install it (Debian: libsndfile1), or render raw PCM with --render -";
        return c;
    }
    c.loaded = Resolve(library, "sf_format_check", c.format_check) &&
               Resolve(library, "sf_open_fd", c.open_fd) &&
               Resolve(library, "sf_command", c.command) &&
               Resolve(library, "sf_strerror", c.strerror_of) &&
               Resolve(library, "sf_writef_int", c.writef_int) &&
               Resolve(library, "sf_writef_float", c.writef_float) &&
               Resolve(library, "sf_writef_short", c.writef_short) &&
               Resolve(library, "sf_readf_short", c.readf_short) &&
               Resolve(library, "sf_write_sync", c.write_sync) &&
               Resolve(library, "sf_error", c.error_of) && Resolve(library, "sf_close", c.close);
    if (!c.loaded) c.error = "the libsndfile installed lacks a call the player needs";
    return c;
}

const SndFileCalls &SndFile()
{
    static const SndFileCalls calls = LoadSndFile();
    return calls;
}

// libsndfile's own text for a failed write is often about its codecs; the
// system's reason, when there is one, is what the user can act on.
std::string WriteError(SNDFILE *f, int error)
{
    if (error != 0) return std::string("write failed: ") + std::strerror(error);
    return std::string("write failed: ") + SndFile().strerror_of(f);
}

// The most 16-bit stereo frames a plain WAV holds: its RIFF size (36 bytes
// of header after the size field, then the data) must fit in 32 bits.
constexpr uint64_t kPlainWavFrames = (0xFFFFFFFFull - 36) / 4;

int FormatOf(OutputKind kind, SampleType type, bool plain)
{
    const int sub = type == SampleType::S16   ? SF_FORMAT_PCM_16
                    : type == SampleType::S24 ? SF_FORMAT_PCM_24
                                              : SF_FORMAT_FLOAT;
    // A 16-bit file starts as a plain WAV (format 1, a 44-byte header, which
    // every reader takes) and is copied into RF64 if it outgrows 4 GiB.
    // Otherwise RF64 that libsndfile writes as WAV (with the extensible
    // header) when it stays under 4 GiB: a long render gets a header that
    // can hold its size, never a wrapped one.
    if (kind == OutputKind::Wav) return (plain ? SF_FORMAT_WAV : SF_FORMAT_RF64) | sub;
    if (kind == OutputKind::Flac) return SF_FORMAT_FLAC | sub;
    return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
}

// The template of a temporary sibling of target, for mkostemp: the process
// id in it tells a later run whether the render that wrote it still runs.
std::string TemporaryName(const std::string &target)
{
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base + ".partial-" + std::to_string(getpid()) + "-XXXXXX";
}

// A partial output this program left, ".NAME.partial-PID-XXXXXX": the id of
// the process that wrote it, 0 when the name is not one of those.
pid_t PartialWriter(const char *name)
{
    if (name[0] != '.') return 0;
    const char *mark = std::strstr(name + 1, ".partial-");
    if (!mark || mark == name + 1) return 0;
    const char *digits = mark + std::strlen(".partial-");
    char *end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0 || pid > INT32_MAX || std::strlen(end + 1) != 6)
        return 0;
    return pid_t(pid);
}

// A render that is killed (SIGKILL, a crash, a power cut) leaves its partial
// output behind. Before writing into a directory the player removes those
// there that are its own: named as it names them, by a process that no
// longer runs, the user's own regular files, and not written to for a
// minute (a render on another machine sharing the directory keeps writing).
// Each one removed is named on standard error.
void RemoveStalePartials(const std::string &target)
{
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    const time_t now = std::time(nullptr);
    while (const dirent *e = readdir(d)) {
        const pid_t pid = PartialWriter(e->d_name);
        if (pid == 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        const std::string path = (slash == std::string::npos ? "" : dir) + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            now - st.st_mtime < 60)
            continue;
        if (unlink(path.c_str()) == 0)
            std::fprintf(stderr, "mirelo: removed %s, left by a render that was killed\n",
                         Printable(path).c_str());
    }
    closedir(d);
}

// Where the data goes: a regular file (or a name not there yet) gets a
// temporary sibling of its target; anything else is written as it is.
bool ChooseNames(Output &out, std::string &reason)
{
    out.target = out.path;
    struct stat st {};
    if (stat(out.path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            reason = "cannot create: is a directory";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            out.writing = out.path;
            out.temporary = false;
            return true;
        }
        // Through a symbolic link the file it names is replaced, the link stays.
        if (char *real = realpath(out.path.c_str(), nullptr)) {
            out.target = real;
            std::free(real);
        }
    }
    out.writing = TemporaryName(out.target);
    out.temporary = true;
    RemoveStalePartials(out.target);
    return true;
}

int CreateWritten(Output &out)
{
    if (!out.temporary) return open(out.writing.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int fd = mkostemp(out.writing.data(), O_CLOEXEC);
    if (fd < 0) return fd;
    // mkostemp makes it private; the finished file gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

bool WriteRaw(Output &out, const int16_t *pcm16, const float *pcmf, int32_t frames,
              std::string &reason)
{
    const size_t values = size_t(frames) * 2;
    const size_t width = out.type == SampleType::S16 ? 2 : out.type == SampleType::S24 ? 3 : 4;
    // 16-bit little-endian is what a little-endian machine holds already: a
    // value-by-value copy cost a third of a whole render.
    const bool asheld = out.type == SampleType::S16 && std::endian::native == std::endian::little;
    if (!asheld) out.bytes.resize(values * width);
    const void *bytes = asheld ? static_cast<const void *>(pcm16) : out.bytes.data();
    uint8_t *b = out.bytes.data();
    for (size_t i = 0; !asheld && i < values; i++) {
        uint32_t v;
        if (out.type == SampleType::S16) v = uint16_t(pcm16[i]);
        else if (out.type == SampleType::S24) v = uint32_t(out.wide[i]) >> 8;
        else v = std::bit_cast<uint32_t>(pcmf[i]);
        for (size_t k = 0; k < width; k++) *b++ = uint8_t(v >> (8 * k));
    }
    if (std::fwrite(bytes, width, values, stdout) != values) {
        out.pipeclosed = errno == EPIPE;
        reason = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// 24-bit values from the float render (full scale 1.0), left in the top
// bits as libsndfile takes integers: rounded to nearest, ties to even, held
// to the range, as the library rounds its 16-bit samples.
void ToWide(Output &out, const float *pcmf, int32_t frames)
{
    out.wide.resize(size_t(frames) * 2);
    for (size_t i = 0; i < out.wide.size(); i++) {
        const double v = std::nearbyint(double(pcmf[i]) * 8388608.0);
        const double held = v < -8388608.0 ? -8388608.0 : v > 8388607.0 ? 8388607.0 : v;
        out.wide[i] = int32_t(uint32_t(int32_t(held)) << 8);
    }
}

// Creates out.writing (a new temporary name for a file of its own) and opens
// libsndfile's writer on it in format; null with the reason on failure.
SNDFILE *OpenWriter(Output &out, int format, std::string &reason)
{
    SF_INFO info{};
    info.samplerate = out.rate;
    info.channels = 2;
    info.format = format;
    if (!SndFile().format_check(&info)) {
        reason = "cannot write: this libsndfile cannot encode the format";
        return nullptr;
    }
    const int fd = CreateWritten(out);
    if (fd < 0) {
        reason = std::string("cannot create: ") + std::strerror(errno);
        return nullptr;
    }
    errno = 0;
    SNDFILE *handle = SndFile().open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!handle) {
        const int error = errno;
        reason = std::string("cannot write: ") +
                 (error ? std::strerror(error) : SndFile().strerror_of(nullptr));
        if (out.temporary) unlink(out.writing.c_str());
        return nullptr;
    }
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
        SndFile().command(handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (out.temporary) AtAbandon(out.writing.c_str());
    return handle;
}

// The plain WAV is full: it is finished, and its frames copied into a new
// RF64 file, which takes the rest. Only renders past 4 GiB come here.
bool MoveToRf64(Output &out, std::string &reason)
{
    SoundFile &f = *out.file;
    if (SndFile().close(f.handle) != 0) {
        reason = "write failed: cannot finish the file";
        f.handle = nullptr;
        return false;
    }
    f.handle = nullptr;
    const std::string full = out.writing;
    out.writing = TemporaryName(out.target);
    SNDFILE *rf64 = OpenWriter(out, FormatOf(out.kind, out.type, false), reason);
    const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    SF_INFO info{};
    SNDFILE *from = fd >= 0 ? SndFile().open_fd(fd, SFM_READ, &info, SF_TRUE) : nullptr;
    bool ok = rf64 && from;
    if (rf64 && !from) reason = "cannot read back the file written: " + std::string(std::strerror(errno));
    std::vector<int16_t> block(2 * 65536);
    for (sf_count_t n; ok && (n = SndFile().readf_short(from, block.data(), 65536)) > 0;) {
        if (SndFile().writef_short(rf64, block.data(), n) != n) {
            reason = WriteError(rf64, errno);
            ok = false;
        }
    }
    if (from) SndFile().close(from);
    else if (fd >= 0) close(fd);
    unlink(full.c_str());
    f.handle = rf64;
    f.plain = false;
    return ok;
}

}  // namespace

bool OutputKindFor(const std::string &path, OutputKind &kind)
{
    if (path == "-") {
        kind = OutputKind::Raw;
        return true;
    }
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    const std::string ext = path.substr(dot + 1);
    if (strcasecmp(ext.c_str(), "wav") == 0) kind = OutputKind::Wav;
    else if (strcasecmp(ext.c_str(), "flac") == 0) kind = OutputKind::Flac;
    else if (strcasecmp(ext.c_str(), "ogg") == 0) kind = OutputKind::Ogg;
    else return false;
    return true;
}

bool KindTakes(OutputKind kind, SampleType type)
{
    if (kind == OutputKind::Flac) return type != SampleType::F32;
    // Vorbis codes the float mix whatever the sample type: a wider one
    // asked for would be ignored without a word.
    if (kind == OutputKind::Ogg) return type == SampleType::S16;
    return true;
}

bool WantsFloat(OutputKind kind, SampleType type)
{
    return kind == OutputKind::Ogg || type != SampleType::S16;
}

bool OpenOutput(Output &out, std::string &reason)
{
    if (out.kind == OutputKind::Raw) {
        out.open = true;
        return true;
    }
    if (!SndFile().loaded) {
        reason = "cannot write: " + SndFile().error;
        return false;
    }
    if (!ChooseNames(out, reason)) return false;
    // Only a file of its own can be copied into RF64 later; a FIFO or a
    // device gets the RF64 header that holds any size from the start.
    const bool plain = out.kind == OutputKind::Wav && out.type == SampleType::S16 && out.temporary;
    SNDFILE *handle = OpenWriter(out, FormatOf(out.kind, out.type, plain), reason);
    if (!handle) return false;
    out.file = new SoundFile{handle, plain, 0};
    out.open = true;
    return true;
}

bool WriteOutput(Output &out, const int16_t *pcm16, const float *pcmf, int32_t frames,
                 bool isfloat, std::string &reason)
{
    if (!isfloat) pcmf = nullptr;
    if (out.type == SampleType::S24) ToWide(out, pcmf, frames);
    if (out.kind == OutputKind::Raw) return WriteRaw(out, pcm16, pcmf, frames, reason);
    SNDFILE *f = out.file->handle;
    sf_count_t written;
    errno = 0;
    if (out.type == SampleType::S24) {
        written = SndFile().writef_int(f, out.wide.data(), frames);
    } else if (pcmf) {
        // Full scale is 1.0 for both; values past it are kept, not clipped.
        written = SndFile().writef_float(f, pcmf, frames);
    } else {
        if (out.file->plain && out.file->frames + uint64_t(frames) > kPlainWavFrames) {
            if (!MoveToRf64(out, reason)) return false;
            f = out.file->handle;
        }
        written = SndFile().writef_short(f, pcm16, frames);
    }
    out.file->frames += uint64_t(written > 0 ? written : 0);
    if (written != frames) {
        reason = WriteError(f, errno);
        return false;
    }
    return true;
}

bool CloseOutput(Output &out, bool complete, std::string &reason)
{
    if (!out.open) return true;
    out.open = false;
    if (out.kind == OutputKind::Raw) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            out.pipeclosed = out.pipeclosed || errno == EPIPE;
            reason = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Closing writes the header (the sizes) and the last FLAC/Vorbis frames.
    SNDFILE *f = out.file->handle;
    delete out.file;
    out.file = nullptr;
    // No writer left: the copy into RF64 failed, and said why.
    bool ok = f != nullptr;
    if (ok && complete) {
        errno = 0;
        SndFile().write_sync(f);
        if (SndFile().error_of(f)) {
            reason = WriteError(f, errno);
            ok = false;
        }
    }
    if (f && SndFile().close(f) != 0 && ok && complete) {
        reason = "write failed: cannot finish the file";
        ok = false;
    }
    if (!out.temporary) return ok;
    if (ok && complete && rename(out.writing.c_str(), out.target.c_str()) != 0) {
        reason = std::string("cannot rename the finished file: ") + std::strerror(errno);
        ok = false;
    }
    if (!ok || !complete) unlink(out.writing.c_str());
    // Only now: a stop signal before this still removes the partial file.
    AtAbandon(nullptr);
    return ok;
}

}  // namespace mirelo_player
