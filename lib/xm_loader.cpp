// xm_loader.cpp - the XM loader: reads one XM file, through the file layer or
// from memory, into a song's record tree (patterns, instruments, 16-bit
// samples with guard frames, names) and says in a load result why it refused
// a file or what it repaired. Called only by song control, which frees the
// tree on refusal.
#include "mirelo_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// The file's bytes as far as the loader needs them: all of a memory module,
// or a window over what the file callbacks have delivered, read forward.
// The loader never goes back, so the window drops what lies behind the
// position once it needs room: it holds about the largest part read at once
// (an instrument's sample data), not the whole file. A read or seek past the
// end delivers zeros and sets shortread.
struct XM_READER {
    const uint8_t *data;  // the window: bytes base..have - 1 of the file
    int64_t base;         // the file offset of data[0]; 0 for a memory module
    int64_t have;         // the file offset just past the window
    int64_t position;     // where the next read starts, base..have
    bool complete;        // have is all of the file that can be had
    bool shortread;       // some read or seek asked for bytes past the end
    bool nomemory;        // the window could not grow: its end is not the file's
    bool toolarge;        // the file goes on past what the callbacks address
    char fault[192];      // how the callbacks broke their contract; empty if they did not
    VOXLER_FILE *file;    // null for a memory module
    uint8_t *copy;        // the window's memory (owned); data points here
    int64_t capacity;     // bytes allocated at copy
    int64_t chunk;        // the least a read asks for, once the signature matched
};

// Tell is 32-bit: a file is addressed up to 2^31 - 1 bytes.
constexpr int64_t kCallbackLimit = INT32_MAX;

// Reads up to count bytes at file offset at, where the reads so far left the
// file. What a read delivered is what the position moved by: the callback's
// count may be an item count (as fread(buf, size, 1, f) gives) or anything
// else. Short reads are repeated until the request is met, a read delivers
// nothing, or the count is one no read gives (negative or above the request:
// no more data). A tell that is not where the reads left it, runs backwards
// or ahead of the read, or moves less than a read's count within the
// request says it delivered (a count of 1 may be fread's item count) breaks
// the callbacks' contract: fault says how, and the reading stops.
int64_t XM_ReadFile(VOXLER_FILE *file, int64_t at, uint8_t *dest, int64_t count, char *fault,
                    size_t faultsize)
{
    int64_t done = 0;
    while (done < count) {
        const int32_t ask = int32_t(std::min<int64_t>(count - done, INT32_MAX));
        const int64_t before = VOXLER_File_Tell(file);
        if (before != at + done) {
            std::snprintf(fault, faultsize, "tell gave %s where the reads had delivered %s bytes",
                          TUNORA_Grouped(before).text, TUNORA_Grouped(at + done).text);
            break;
        }
        const int32_t said = VOXLER_File_Read(dest + done, ask, file);
        const int64_t moved = int64_t(VOXLER_File_Tell(file)) - before;
        const bool counted = said > 0 && said <= ask;
        if (moved < 0 || moved > ask || (counted && moved == 0) ||
            (counted && said > 1 && said > moved)) {
            std::snprintf(fault, faultsize,
                          "a read of %s bytes at %s that returned %d moved tell by %s",
                          TUNORA_Grouped(ask).text, TUNORA_Grouped(before).text, int(said),
                          TUNORA_Grouped(moved).text);
            break;
        }
        if (moved == 0) break;
        done += moved;
        if (said < 0 || said > ask) break;
    }
    return done;
}

// Drops the bytes before the position, moving the rest to the front.
void XM_Compact(XM_READER *r)
{
    const int64_t drop = r->position - r->base;
    if (drop <= 0) return;
    memmove(r->copy, r->copy + drop, size_t(r->have - r->position));
    r->base = r->position;
}

// More room for the window: what is asked (the 17-byte signature first, so
// a file that is not XM costs 17 bytes), or twice what it holds, or a chunk,
// but never more than twice what it holds and 4 KB (or a chunk): it grows
// with what arrives, not with what a count in the file asks for, and stays
// under twice the bytes asked for at once.
bool XM_Grow(XM_READER *r, int64_t end)
{
    const int64_t held = r->have - r->base;
    const int64_t wanted = std::max({end - r->base, 2 * held, r->chunk});
    const int64_t most = std::max(2 * held + 4096, r->chunk);
    const int64_t capacity = std::min({wanted, most, kCallbackLimit});
    if (capacity <= r->capacity) return true;
    uint8_t *grown = static_cast<uint8_t *>(realloc(r->copy, size_t(capacity)));
    if (!grown) {
        r->nomemory = true;
        r->complete = true;
        return false;
    }
    r->copy = grown;
    r->data = grown;
    r->capacity = capacity;
    return true;
}

// After a large part (an instrument's sample data) the window gives back
// the room it grew to: kept to the end of the load, that room's pages would
// add the largest instrument's bytes to the samples decoded after it.
void XM_Shrink(XM_READER *r)
{
    if (!r->file || r->capacity <= 16 * r->chunk) return;
    XM_Compact(r);
    const int64_t capacity = std::max(r->have - r->base, r->chunk);
    if (capacity >= r->capacity) return;
    uint8_t *smaller = static_cast<uint8_t *>(realloc(r->copy, size_t(capacity)));
    if (!smaller) return;  // the larger window stays and serves as well
    r->copy = smaller;
    r->data = smaller;
    r->capacity = capacity;
}

// Makes the bytes before end available if the file holds them; false when
// it ends first. Learns where the file ends from a read that comes up short.
bool XM_Fetch(XM_READER *r, int64_t end)
{
    while (!r->complete && r->have < end) {
        if (r->have >= kCallbackLimit) {
            r->complete = true;
            r->toolarge = true;
            break;
        }
        // Room is made by dropping what was read before growing.
        if (r->have - r->base == r->capacity || end - r->base > r->capacity) XM_Compact(r);
        const bool full = r->have - r->base == r->capacity;
        const bool small = r->capacity < r->chunk || end - r->base > r->capacity;
        if ((full || small) && !XM_Grow(r, end)) break;
        const int64_t held = r->have - r->base;
        // What is asked and a chunk more, not the whole room: the room's
        // untouched pages cost nothing.
        const int64_t want = std::min({r->capacity - held, kCallbackLimit - r->have,
                                       std::max(end - r->have, r->chunk)});
        const int64_t got =
            XM_ReadFile(r->file, r->have, r->copy + held, want, r->fault, sizeof r->fault);
        r->have += got;
        if (got < want || r->fault[0]) r->complete = true;
    }
    return r->have >= end;
}

void XM_ReaderOpenFile(XM_READER *r, VOXLER_FILE *file)
{
    *r = XM_READER{};
    r->file = file;
    // The one seek: the file is read forward from its start.
    VOXLER_File_Seek(file, 0, 0);
}

void XM_ReaderOpenMemory(XM_READER *r, const void *data, size_t size)
{
    *r = XM_READER{};
    r->data = static_cast<const uint8_t *>(data);
    r->have = int64_t(size);
    r->complete = true;
}

// The byte at a file offset inside the window.
const uint8_t *XM_At(const XM_READER *r, int64_t offset) { return r->data + (offset - r->base); }

// A reader over count bytes from start (in the window) that the file holds:
// reads past its end give zeros, so a header shorter than its fields reads
// as one whose missing fields are zero.
XM_READER XM_View(const XM_READER *r, int64_t start, int64_t count)
{
    XM_READER v{};
    start = std::clamp(start, r->base, r->have);
    v.data = XM_At(r, start);
    v.have = std::clamp<int64_t>(count, 0, r->have - start);
    v.complete = true;
    return v;
}

// Bytes from the position the file holds, at most count.
int64_t XM_Available(XM_READER *r, int64_t count)
{
    if (count <= 0) return 0;
    XM_Fetch(r, r->position + count);
    return std::min(count, r->have - r->position);
}

// The next count bytes in place (valid until the next read); *got says how
// many the file holds. Moves on past those.
const uint8_t *XM_Span(XM_READER *r, int64_t count, int64_t *got)
{
    *got = XM_Available(r, count);
    if (*got < count) r->shortread = true;
    const uint8_t *at = XM_At(r, r->position);
    r->position += *got;
    return at;
}

// Copies up to count bytes into dest; returns how many arrived. The rest of
// dest is left as it was (callers hand in zero-filled memory).
int64_t XM_Bytes(XM_READER *r, void *dest, int64_t count)
{
    int64_t got = 0;
    const uint8_t *from = XM_Span(r, count, &got);
    if (got > 0) memcpy(dest, from, size_t(got));
    return got;
}

// Absolute seek; a target past the end stops at the end and counts as short.
// The loader reads forward: a target behind the window stops at its start.
void XM_SeekTo(XM_READER *r, int64_t target)
{
    if (target < r->base) target = r->base;
    XM_Fetch(r, target);
    if (target > r->have) {
        target = r->have;
        r->shortread = true;
    }
    r->position = target;
}

uint8_t XM_U8(XM_READER *r)
{
    uint8_t b[1] = {0};
    XM_Bytes(r, b, 1);
    return b[0];
}

uint16_t XM_U16(XM_READER *r)
{
    uint8_t b[2] = {0, 0};
    XM_Bytes(r, b, 2);
    return uint16_t(b[0] | (b[1] << 8));
}

uint32_t XM_U32(XM_READER *r)
{
    uint8_t b[4] = {0, 0, 0, 0};
    XM_Bytes(r, b, 4);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
           (uint32_t(b[3]) << 24);
}

// ---------------------------------------------------------------------------
// One load and what it tells
// ---------------------------------------------------------------------------

// What the old layout needs of an instrument between its headers and its
// sample data, which lie apart there.
struct XM_INSTRUMENTPLAN {
    uint32_t packed;     // bit j: sample j is 4-bit packed
    int64_t skipbytes;   // data of the samples past the slots, skipped
};

struct XM_LOAD {
    XM_READER r;
    TUNORA_SONG *song;
    TUNORA_LOADRESULT *result;  // the caller's, or one of the load's own
    bool nameformat;            // on a wrong signature, read on to name the format
    bool oldlayout;             // instruments before the patterns, sample data last
    bool knownlayout;           // a version whose layout is known (0x0102, 0x0104)
    int32_t filepatterns;       // patterns the file holds
    int32_t orders;             // order entries that name patterns, 0..256
    int32_t loadedheads;        // instruments whose headers loaded
    int32_t messagerank;        // weight of what the message describes
    int64_t sampleclaimed;      // sample data bytes the samples claim so far
    XM_INSTRUMENTPLAN plans[128];
};

// The weight of a repair for the message: lost data first, then clamps.
int32_t XM_WarningRank(uint32_t flag)
{
    return (flag & (TUNORA_WARNING_CLAMPED | TUNORA_WARNING_PATTERNS_MISSING)) ? 1 : 2;
}

// Notes a repair; the message describes the first of the weightiest ones.
__attribute__((format(printf, 4, 5))) void XM_Warn(XM_LOAD *L, uint32_t flag, int64_t offset,
                                                   const char *format, ...)
{
    L->result->warnings |= flag;
    const int32_t rank = XM_WarningRank(flag);
    if (rank <= L->messagerank) return;
    L->messagerank = rank;
    va_list args;
    va_start(args, format);
    TUNORA_SetResultV(L->result, TUNORA_OK, offset, format, args);
    va_end(args);
}

// Refuses the file; always false, for the callers' returns.
__attribute__((format(printf, 4, 5))) bool XM_Refuse(XM_LOAD *L, TUNORA_RESULT code,
                                                     int64_t offset, const char *format, ...)
{
    // A refused file has no repairs to tell of.
    L->result->warnings = 0;
    L->messagerank = 3;
    va_list args;
    va_start(args, format);
    TUNORA_SetResultV(L->result, code, offset, format, args);
    va_end(args);
    return false;
}

// "pattern 3 is" or "patterns 3 to 11 are": what a repair covers.
struct XM_RANGE {
    char text[64];
};
XM_RANGE XM_Range(const char *what, int32_t first, int32_t last)
{
    XM_RANGE out{};
    if (first == last) {
        snprintf(out.text, sizeof out.text, "%s %d is", what, first);
    } else {
        snprintf(out.text, sizeof out.text, "%ss %d to %d are", what, first, last);
    }
    return out;
}

bool XM_NoMemory(XM_LOAD *L, const char *what)
{
    return XM_Refuse(L, TUNORA_ERROR_MEMORY, -1, "out of memory for %s", what);
}

// ---------------------------------------------------------------------------
// Signature and file header
// ---------------------------------------------------------------------------

bool XM_CheckSignature(XM_LOAD *L)
{
    static const char magic[17] = {'E', 'x', 't', 'e', 'n', 'd', 'e', 'd', ' ', 'M',
                                   'o', 'd', 'u', 'l', 'e', ':', ' '};
    XM_READER *r = &L->r;
    uint8_t b[17] = {0};
    XM_SeekTo(r, 0);
    const int64_t got = XM_Bytes(r, b, 17);
    if (got == 17 && memcmp(b, magic, 17) == 0) {
        r->chunk = 65536;  // an XM file: read it in chunks from here on
        return true;
    }
    if (got == 0 && !r->nomemory) {
        return XM_Refuse(L, TUNORA_ERROR_OPEN, 0, "the module is empty (0 bytes)");
    }
    if (got < 17 && memcmp(b, magic, size_t(got)) == 0) {
        return XM_Refuse(L, TUNORA_ERROR_TRUNCATED, got,
                         "ends after %d bytes, inside the signature \"Extended Module: \"",
                         int(got));
    }
    char format[128];
    if (L->nameformat) {
        XM_SeekTo(r, 0);  // the window keeps the signature
        XM_Fetch(r, TUNORA_FORMATPROBEBYTES);
        if (TUNORA_NameFormat(XM_At(r, 0), r->have, format, sizeof format))
            return XM_Refuse(L, TUNORA_ERROR_NOT_XM, 0, "%s, not XM", format);
    }
    return XM_Refuse(L, TUNORA_ERROR_NOT_XM, 0,
                     "not an XM module: it does not start with \"Extended Module: \"");
}

// Offsets 17..335 into the song: names, version, the song header and the
// order table. Returns the header size H (counted from 60) and P.
void XM_ReadHeaderFields(XM_READER *r, TUNORA_SONG *song, uint32_t *headersize,
                         uint16_t *filepatterns)
{
    XM_SeekTo(r, 17);
    XM_Bytes(r, song->rawtitle, 20);
    XM_U8(r);  // 0x1A, which ends the title when the file is typed out
    XM_Bytes(r, song->rawtracker, 20);
    song->version = XM_U16(r);
    *headersize = XM_U32(r);
    song->songlength = XM_U16(r);
    song->restartpos = XM_U16(r);
    song->channelcount = XM_U16(r);
    *filepatterns = XM_U16(r);
    song->instrumentcount = XM_U16(r);
    song->flags = XM_U16(r);
    song->defaulttempo = XM_U16(r);
    song->defaultbpm = XM_U16(r);
    XM_Bytes(r, song->ordertable, 256);
    TUNORA_CleanName(song->rawtitle, sizeof song->rawtitle, song->title, sizeof song->title);
    TUNORA_CleanName(song->rawtracker, sizeof song->rawtracker, song->tracker,
                     sizeof song->tracker);
}

// The counts everything later is sized by.
bool XM_CheckCounts(XM_LOAD *L, int32_t filepatterns)
{
    const TUNORA_SONG *song = L->song;
    // The player runs one music channel per column and has 32 of them.
    if (song->channelcount < 1) {
        return XM_Refuse(L, TUNORA_ERROR_MALFORMED, 68, "the song header gives %d channels",
                         song->channelcount);
    }
    if (song->channelcount > TUNORA_CHANNELS) {
        return XM_Refuse(L, TUNORA_ERROR_UNSUPPORTED, 68,
                         "%d channels: this library plays at most %d", song->channelcount,
                         TUNORA_CHANNELS);
    }
    // The format stores at most 256 patterns and 128 instruments; more is not
    // an XM file we can trust.
    if (filepatterns > 256) {
        return XM_Refuse(L, TUNORA_ERROR_MALFORMED, 70, "%d patterns (at most 256)",
                         filepatterns);
    }
    if (song->instrumentcount > 128) {
        return XM_Refuse(L, TUNORA_ERROR_MALFORMED, 72, "%d instruments (at most 128)",
                         song->instrumentcount);
    }
    return true;
}

// Header values the player indexes with, made safe.
void XM_ClampHeader(XM_LOAD *L)
{
    TUNORA_SONG *song = L->song;
    if (song->songlength > 256) {
        XM_Warn(L, TUNORA_WARNING_CLAMPED, 64, "a song length of %d orders plays as 256",
                song->songlength);
        song->songlength = 256;
    }
    L->orders = song->songlength;
    // A song of no orders still names no pattern (patternsused 0), but plays
    // its first order entry as read, as the order walk would: the player
    // needs an order to stand at (malformed case "song length 0 plays the
    // first order entry"; a pattern the file lacks plays as silence).
    if (song->songlength == 0) {
        XM_Warn(L, TUNORA_WARNING_CLAMPED, 64, "a song length of 0 plays the first order");
        song->songlength = 1;
    }
    // The player jumps to restartpos after the last order: keep it in the song.
    if (song->restartpos >= song->songlength) {
        XM_Warn(L, TUNORA_WARNING_CLAMPED, 66, "restart position %d is outside the song: 0",
                song->restartpos);
        song->restartpos = 0;
    }
}

// Reads offsets 17..335 into the song and leaves the file at 60 + H.
bool XM_ReadHeader(XM_LOAD *L)
{
    XM_READER *r = &L->r;
    uint32_t headersize = 0;
    uint16_t filepatterns = 0;
    XM_ReadHeaderFields(r, L->song, &headersize, &filepatterns);
    // A file that ends inside its header holds no song worth guessing at.
    const int64_t end = std::max<int64_t>(336, 60 + int64_t(headersize));
    if (r->shortread || !XM_Fetch(r, end)) {
        return XM_Refuse(L, TUNORA_ERROR_TRUNCATED, r->have,
                         "ends at byte %s, inside the song header, which takes %s bytes",
                         TUNORA_Grouped(r->have).text, TUNORA_Grouped(end).text);
    }
    if (!XM_CheckCounts(L, filepatterns)) return false;
    XM_ClampHeader(L);
    L->filepatterns = filepatterns;
    XM_SeekTo(r, 60 + int64_t(headersize));
    return true;
}

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

enum XM_PART { XM_PART_LOADED, XM_PART_CUT, XM_PART_REFUSED };

void XM_ReadNote(XM_READER *r, TUNORA_NOTE *n)
{
    const uint8_t b = XM_U8(r);
    if (b & 0x80) {
        // Only the fields whose bits are set follow; bits 5 and 6 mean nothing.
        if (b & 0x01) n->note = XM_U8(r);
        if (b & 0x02) n->instrument = XM_U8(r);
        if (b & 0x04) n->volume = XM_U8(r);
        if (b & 0x08) n->effect = XM_U8(r);
        if (b & 0x10) n->param = XM_U8(r);
    } else {
        n->note = b;
        n->instrument = XM_U8(r);
        n->volume = XM_U8(r);
        n->effect = XM_U8(r);
        n->param = XM_U8(r);
    }
    // Notes from 98 up are kept as read; the player guards their use.
    if (n->note == 97) n->note = 255;
    if (n->instrument > 128) n->instrument = 0;
}

// A pattern without cells: the song's one grid of empty cells, made the
// first time a pattern needs it, so empty patterns cost no memory each.
bool XM_SetEmpty(TUNORA_SONG *song, TUNORA_PATTERN *p, int32_t rows)
{
    if (!song->emptygrid) {
        song->emptygrid = static_cast<TUNORA_NOTE *>(
            calloc(256 * size_t(song->channelcount), sizeof(TUNORA_NOTE)));
    }
    p->data = song->emptygrid;
    p->rows = p->data ? std::clamp(rows, 1, 256) : 0;
    return p->data != nullptr;
}

// Decodes rows x channels notes into a grid of their own; false (nothing
// kept) when the file ends first.
XM_PART XM_ReadCells(XM_LOAD *L, TUNORA_PATTERN *p, int32_t rows)
{
    XM_READER *r = &L->r;
    // rows 1..256, channels 1..32 (both checked before).
    const int64_t notes =
        int64_t(std::clamp(rows, 1, 256)) * std::clamp<int32_t>(L->song->channelcount, 1, 32);
    // Every packed note takes at least one byte: a pattern whose notes the
    // rest of the file cannot hold is cut before its grid is allocated.
    if (XM_Available(r, notes) < notes) return XM_PART_CUT;
    TUNORA_NOTE *grid = static_cast<TUNORA_NOTE *>(calloc(size_t(notes), sizeof(TUNORA_NOTE)));
    if (!grid) {
        XM_NoMemory(L, "a pattern");
        return XM_PART_REFUSED;
    }
    // The packed size says only whether notes follow; exactly rows x channels
    // notes are decoded, as the pattern's own cells say.
    for (int64_t k = 0; k < notes; k++) XM_ReadNote(r, &grid[k]);
    if (r->shortread) {
        free(grid);
        return XM_PART_CUT;
    }
    p->rows = rows;
    p->data = grid;
    return XM_PART_LOADED;
}

// Pattern p as the empty grid of rows rows, as part; refused, saying so,
// when the grid cannot be made.
XM_PART XM_EmptyPattern(XM_LOAD *L, TUNORA_PATTERN *p, int32_t rows, XM_PART part)
{
    if (XM_SetEmpty(L->song, p, rows)) return part;
    XM_NoMemory(L, "a pattern");
    return XM_PART_REFUSED;
}

// One pattern: its header, then its cells. A pattern the file ends inside is
// left empty with its rows (64 when its header is cut too).
XM_PART XM_ReadPattern(XM_LOAD *L, int32_t index)
{
    XM_READER *r = &L->r;
    TUNORA_PATTERN *p = &L->song->pattern[index];
    const int64_t start = r->position;
    const uint32_t headerlength = XM_U32(r);
    XM_U8(r);  // packing type: there is only one packing
    // Old files store the rows less one in a byte, in an 8-byte header.
    const bool shortform = L->oldlayout && headerlength < 9;
    const int32_t rows = shortform ? XM_U8(r) + 1 : XM_U16(r);
    const uint16_t packedsize = XM_U16(r);
    const int32_t fieldbytes = shortform ? 8 : 9;
    // A longer header is skipped; a shorter length than the fields' own is wrong.
    if (!r->shortread && headerlength > uint32_t(fieldbytes)) XM_SeekTo(r, start + headerlength);
    if (r->shortread) return XM_EmptyPattern(L, p, 64, XM_PART_CUT);
    // The format allows 1..256 rows; more is refused rather than allocated.
    if (rows > 256) {
        XM_Refuse(L, TUNORA_ERROR_MALFORMED, start + 5, "pattern %d has %d rows (at most 256)",
                  index, rows);
        return XM_PART_REFUSED;
    }
    // A pattern of 0 rows is kept as one empty row, so the player never
    // meets a pattern without rows; a packed size of 0 means no cells.
    if (packedsize == 0 || rows == 0) {
        return XM_EmptyPattern(L, p, rows, XM_PART_LOADED);
    }
    const XM_PART part = XM_ReadCells(L, p, rows);
    return part == XM_PART_CUT ? XM_EmptyPattern(L, p, rows, part) : part;
}

// The file ended inside pattern index: it and the ones after it are empty.
bool XM_PatternsCut(XM_LOAD *L, int32_t index)
{
    TUNORA_SONG *song = L->song;
    // Nothing after the patterns is there either: what follows starts at the end.
    XM_SeekTo(&L->r, L->r.have);
    for (int32_t i = index + 1; i < L->filepatterns; i++) {
        if (!XM_SetEmpty(song, &song->pattern[i], 64)) return XM_NoMemory(L, "a pattern");
    }
    XM_Warn(L, TUNORA_WARNING_PATTERNS_CUT, L->r.have,
            "ends at byte %s, inside pattern %d of %d: %s empty", TUNORA_Grouped(L->r.have).text,
            index, L->filepatterns, XM_Range("pattern", index, L->filepatterns - 1).text);
    return true;
}

// Patterns the order table names but the file lacks play as 64 empty rows.
bool XM_PatternsMissing(XM_LOAD *L)
{
    TUNORA_SONG *song = L->song;
    for (int32_t i = L->filepatterns; i < song->patternsused; i++) {
        if (!XM_SetEmpty(song, &song->pattern[i], 64)) return XM_NoMemory(L, "a pattern");
    }
    if (song->patternsused > L->filepatterns) {
        int32_t k = 0;
        while (song->ordertable[k] < L->filepatterns) k++;
        // Patterns are numbered from 0: a file of 17 holds 0 to 16.
        if (L->filepatterns == 0)
            XM_Warn(L, TUNORA_WARNING_PATTERNS_MISSING, 80 + k,
                    "order %d names pattern %d, and the file holds no pattern: it plays as 64 "
                    "empty rows", k, song->ordertable[k]);
        else
            XM_Warn(L, TUNORA_WARNING_PATTERNS_MISSING, 80 + k,
                    "order %d names pattern %d, past the file's last pattern, %d: it plays as 64 "
                    "empty rows", k, song->ordertable[k], L->filepatterns - 1);
    }
    return true;
}

bool XM_ReadPatterns(XM_LOAD *L)
{
    TUNORA_SONG *song = L->song;
    song->patternsused = 0;
    for (int k = 0; k < L->orders; k++) {
        if (song->ordertable[k] >= song->patternsused) song->patternsused = song->ordertable[k] + 1;
    }
    song->patterncount = std::max(L->filepatterns, song->patternsused);
    // At least one entry, so that even a song of no patterns has an array.
    const size_t entries = song->patterncount > 0 ? size_t(song->patterncount) : 1;
    song->pattern = static_cast<TUNORA_PATTERN *>(calloc(entries, sizeof(TUNORA_PATTERN)));
    if (!song->pattern) return XM_NoMemory(L, "the pattern list");
    for (int32_t i = 0; i < L->filepatterns; i++) {
        const XM_PART part = XM_ReadPattern(L, i);
        if (part == XM_PART_REFUSED) return false;
        if (part == XM_PART_CUT) {
            if (!XM_PatternsCut(L, i)) return false;
            break;
        }
    }
    return XM_PatternsMissing(L);
}

// ---------------------------------------------------------------------------
// Instrument and sample headers
// ---------------------------------------------------------------------------

// The envelope walk indexes the point arrays with the count and the indices:
// keep the count within the 12 points read and every index below the count.
// True when a value had to change.
bool XM_ClampEnvelope(uint8_t *count, uint8_t *flags, uint8_t *sustain, uint8_t *loopstart,
                      uint8_t *loopend)
{
    const uint8_t was[4] = {*count, *sustain, *loopstart, *loopend};
    if (*count > 12) *count = 12;
    if (*count < 2) *flags = 0;
    const uint8_t last = *count ? uint8_t(*count - 1) : 0;
    if (*sustain > last) *sustain = last;
    if (*loopstart > last) *loopstart = last;
    if (*loopend > last) *loopend = last;
    return was[0] != *count || was[1] != *sustain || was[2] != *loopstart || was[3] != *loopend;
}

void XM_ReadEnvelope(XM_READER *r, TUNORA_ENVPOINT *points)
{
    for (int k = 0; k < 12; k++) {
        points[k].tick = XM_U16(r);
        points[k].value = XM_U16(r);
    }
}

// Offsets 29..240 of an instrument with samples, field by field; returns
// the sample header size it gives. *clamped: an envelope value was clamped.
uint32_t XM_ReadInstrumentFields(XM_READER *r, TUNORA_INSTRUMENT *ins, bool *clamped)
{
    const uint32_t sampleheadersize = XM_U32(r);
    XM_Bytes(r, ins->notemap, 96);
    XM_ReadEnvelope(r, ins->volenv);
    XM_ReadEnvelope(r, ins->panenv);
    uint8_t *bytes[] = {&ins->volenvcount, &ins->panenvcount, &ins->volsustain,
                        &ins->volloopstart, &ins->volloopend, &ins->pansustain,
                        &ins->panloopstart, &ins->panloopend, &ins->volenvflags,
                        &ins->panenvflags, &ins->vibtype, &ins->vibsweep,
                        &ins->vibdepth, &ins->vibrate};
    for (uint8_t *b : bytes) *b = XM_U8(r);
    ins->fadeout = uint16_t(XM_U16(r) * 2);  // doubled in 16 bits
    const bool vol = XM_ClampEnvelope(&ins->volenvcount, &ins->volenvflags, &ins->volsustain,
                                      &ins->volloopstart, &ins->volloopend);
    const bool pan = XM_ClampEnvelope(&ins->panenvcount, &ins->panenvflags, &ins->pansustain,
                                      &ins->panloopstart, &ins->panloopend);
    *clamped = vol || pan;
    return sampleheadersize;
}

// One sample header as read: counts still in bytes, data not yet allocated.
// *packed: the data is 4-bit packed (reserved byte 0xAD; 8-bit samples only).
void XM_ReadSampleHeader(XM_READER *r, TUNORA_SAMPLE *s, bool *packed)
{
    s->length = XM_U32(r);
    s->loopstart = XM_U32(r);
    s->looplength = XM_U32(r);
    s->volume = XM_U8(r);
    s->finetune = int8_t(XM_U8(r));
    const uint8_t type = XM_U8(r);
    s->pan = XM_U8(r);
    s->relativenote = int8_t(XM_U8(r));
    const uint8_t reserved = XM_U8(r);
    XM_Bytes(r, s->rawname, 22);
    TUNORA_CleanName(s->rawname, sizeof s->rawname, s->name, sizeof s->name);
    s->loopmode = (type & 2) ? 4 : (type & 1) ? 2 : 1;  // ping-pong wins over forward
    s->bits = (type & 0x10) ? 16 : 8;
    *packed = reserved == 0xAD && s->bits == 8;
}

// Bytes the file stores for a sample whose header is as read: a packed one
// holds 16 deltas, then two frames to a byte.
int64_t XM_StoredBytes(const TUNORA_SAMPLE *s, bool packed)
{
    return packed ? 16 + (int64_t(s->length) + 1) / 2 : int64_t(s->length);
}

// The instrument's header size S as used: one too small for the fields the
// instrument has (29 bytes, 33 with samples, which hold the sample header
// size) would put the sample headers or the next instrument inside them.
uint32_t XM_SettleHeaderSize(XM_LOAD *L, int32_t index, int64_t start, uint32_t headersize,
                             uint16_t samples)
{
    const uint32_t least = samples ? 33 : 29;
    if (headersize >= least) return headersize;
    XM_Warn(L, TUNORA_WARNING_CLAMPED, start, "instrument %d: a header size of %u is taken as %u",
            index + 1, headersize, least);
    return least;
}

// The spacing of the sample headers: the size the instrument gives when it
// is larger than the 40 bytes of fields and the file holds headers so
// spaced, else 40 (a smaller size cannot be, a larger one that runs past the
// file is taken as wrong).
int64_t XM_SampleHeaderSpacing(XM_READER *r, uint32_t declared, uint16_t samples)
{
    if (declared <= 40) return 40;
    const int64_t span = int64_t(declared) * samples;
    return XM_Available(r, span) == span ? int64_t(declared) : 40;
}

void XM_PointAtDummy(TUNORA_INSTRUMENT *ins, int32_t from)
{
    for (int32_t j = from; j < TUNORA_SAMPLESLOTS; j++) ins->sample[j] = &TUNORA_DummySample;
}

// Reads the sample headers from the position into slots (those past the
// slots count only their data bytes, into the plan).
void XM_ReadSampleHeaders(XM_READER *r, int64_t spacing, uint16_t samples, TUNORA_SAMPLE *slots,
                          XM_INSTRUMENTPLAN *plan)
{
    const int64_t first = r->position;
    for (int32_t j = 0; j < samples && !r->shortread; j++) {
        XM_SeekTo(r, first + j * spacing);
        TUNORA_SAMPLE skipped{};
        TUNORA_SAMPLE *s = j < TUNORA_SAMPLESLOTS ? &slots[j] : &skipped;
        bool packed = false;
        XM_ReadSampleHeader(r, s, &packed);
        if (j >= TUNORA_SAMPLESLOTS) {
            plan->skipbytes += XM_StoredBytes(s, packed);
        } else if (packed) {
            plan->packed |= 1u << j;
        }
    }
    XM_SeekTo(r, first + samples * spacing);
}

// Stores an instrument read whole: the header, its samples' records (data
// comes later) and the dummy in the other slots.
bool XM_StoreInstrument(XM_LOAD *L, int32_t index, const TUNORA_INSTRUMENT &header,
                        const TUNORA_SAMPLE *slots, uint16_t samples)
{
    TUNORA_INSTRUMENT *ins = &L->song->instrument[index];
    const int32_t kept = std::min<int32_t>(samples, TUNORA_SAMPLESLOTS);
    *ins = header;
    ins->samplecount = kept;  // slots stay null until allocated: a free skips them
    for (int32_t j = 0; j < kept; j++) {
        TUNORA_SAMPLE *s = static_cast<TUNORA_SAMPLE *>(calloc(1, sizeof(TUNORA_SAMPLE)));
        if (!s) return XM_NoMemory(L, "a sample");
        *s = slots[j];
        ins->sample[j] = s;
    }
    XM_PointAtDummy(ins, kept);
    if (samples > TUNORA_SAMPLESLOTS) {
        XM_Warn(L, TUNORA_WARNING_SAMPLES_SKIPPED, L->r.position,
                "instrument %d holds %d samples: the %d past the first %d are skipped",
                index + 1, samples, samples - TUNORA_SAMPLESLOTS, TUNORA_SAMPLESLOTS);
    }
    return true;
}

// An instrument up to its sample data. Everything is read into locals first,
// so that an instrument cut short stores nothing and allocates nothing.
XM_PART XM_ReadInstrumentHead(XM_LOAD *L, int32_t index)
{
    XM_READER *r = &L->r;
    r->shortread = false;
    const int64_t start = r->position;
    uint32_t headersize = XM_U32(r);
    TUNORA_INSTRUMENT header{};
    XM_Bytes(r, header.rawname, 22);
    XM_U8(r);  // type
    const uint16_t samples = XM_U16(r);
    if (r->shortread) return XM_PART_CUT;
    headersize = XM_SettleHeaderSize(L, index, start, headersize, samples);
    TUNORA_CleanName(header.rawname, sizeof header.rawname, header.name, sizeof header.name);
    uint32_t sampleheadersize = 40;
    if (samples > 0) {
        // Fields past a header shorter than 241 bytes are not there: zero.
        const int64_t fields = std::min<int64_t>(headersize, 241);
        if (!XM_Fetch(r, start + fields)) return XM_PART_CUT;
        XM_READER view = XM_View(r, start + 29, fields - 29);
        bool clamped = false;
        sampleheadersize = XM_ReadInstrumentFields(&view, &header, &clamped);
        if (clamped) {
            XM_Warn(L, TUNORA_WARNING_CLAMPED, start,
                    "instrument %d: envelope points or indices past its points are clamped",
                    index + 1);
        }
    }
    XM_SeekTo(r, start + headersize);
    // An instrument without samples is whole once its count is read; where
    // the file ends after it, the next one is the one missing.
    if (samples == 0) {
        return XM_StoreInstrument(L, index, header, nullptr, 0) ? XM_PART_LOADED : XM_PART_REFUSED;
    }
    if (r->shortread) return XM_PART_CUT;
    XM_INSTRUMENTPLAN *plan = &L->plans[index];
    *plan = XM_INSTRUMENTPLAN{};
    TUNORA_SAMPLE slots[TUNORA_SAMPLESLOTS];
    memset(slots, 0, sizeof slots);
    const int64_t spacing = XM_SampleHeaderSpacing(r, sampleheadersize, samples);
    XM_ReadSampleHeaders(r, spacing, samples, slots, plan);
    if (r->shortread) return XM_PART_CUT;
    return XM_StoreInstrument(L, index, header, slots, samples) ? XM_PART_LOADED
                                                                : XM_PART_REFUSED;
}

// The file ended inside (or right before) instrument index: it and the ones
// after it play as silence.
void XM_InstrumentsMissing(XM_LOAD *L, int32_t index, int64_t start)
{
    TUNORA_SONG *song = L->song;
    for (int32_t k = index; k < song->instrumentcount; k++) {
        XM_PointAtDummy(&song->instrument[k], 0);
    }
    XM_Warn(L, TUNORA_WARNING_INSTRUMENTS_MISSING, L->r.have,
            "ends at byte %s, %s instrument %d of %d: %s empty", TUNORA_Grouped(L->r.have).text,
            start >= L->r.have ? "before" : "inside", index + 1, song->instrumentcount,
            XM_Range("instrument", index + 1, song->instrumentcount).text);
}

// ---------------------------------------------------------------------------
// Sample data
// ---------------------------------------------------------------------------

// Turns a header's byte counts into frames and makes the loop safe. claim:
// the bytes of data the sample keeps. True when the loop had to be clamped.
bool XM_SettleSample(TUNORA_SAMPLE *s, int64_t claim, bool packed)
{
    if (packed) {
        // Two frames a byte after the 16 deltas: never more than the bytes kept hold.
        const int64_t frames = claim > 16 ? 2 * (claim - 16) : 0;
        if (frames < int64_t(s->length)) s->length = uint32_t(frames);
    } else {
        s->length = uint32_t(claim);
    }
    if (s->loopmode == 1) {
        s->loopstart = 0;
        s->looplength = s->length;
    }
    if (s->bits == 16) {
        s->length >>= 1;
        s->loopstart >>= 1;
        s->looplength >>= 1;
    }
    if (s->looplength == 0) {
        s->loopstart = 0;
        s->looplength = s->length;
        s->loopmode = 1;
    }
    // The mixer plays up to loopstart + looplength and the guard frame lies
    // there: a loop running past the sample ends at the sample's end, and one
    // that starts beyond it is no loop at all.
    if (uint64_t(s->loopstart) + s->looplength <= s->length) return false;
    if (s->loopstart < s->length) {
        s->looplength = s->length - s->loopstart;
    } else {
        s->loopstart = 0;
        s->looplength = s->length;
        s->loopmode = 1;
    }
    return true;
}

// Delta decoding from the file's bytes; frames past those the file holds
// stay silent (0, not held at the last value), half a frame included.
void XM_Decode8(int16_t *frames, uint32_t length, const uint8_t *bytes, int64_t got)
{
    uint8_t sum = 0;  // 8-bit running sum, wrapping, then widened
    const int64_t n = std::min<int64_t>(length, got);
    for (int64_t k = 0; k < n; k++) {
        sum = uint8_t(sum + bytes[k]);
        frames[k] = int16_t(uint16_t(sum << 8));
    }
}

void XM_Decode16(int16_t *frames, uint32_t length, const uint8_t *bytes, int64_t got)
{
    uint16_t sum = 0;  // 16-bit running sum, wrapping; the file is little-endian
    const int64_t n = std::min<int64_t>(length, got / 2);
    for (int64_t k = 0; k < n; k++) {
        sum = uint16_t(sum + uint16_t(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
        frames[k] = int16_t(sum);
    }
}

// 4-bit packed: 16 signed deltas, then one 4-bit index into them per frame,
// the low nibble first; the frames are the 8-bit running sum of the deltas.
void XM_DecodePacked(int16_t *frames, uint32_t length, const uint8_t *bytes, int64_t got)
{
    uint8_t deltas[16] = {0};
    memcpy(deltas, bytes, size_t(std::clamp<int64_t>(got, 0, 16)));
    const int64_t n = std::min<int64_t>(length, got > 16 ? 2 * (got - 16) : 0);
    uint8_t sum = 0;
    for (int64_t k = 0; k < n; k++) {
        const uint8_t b = bytes[16 + k / 2];
        sum = uint8_t(sum + deltas[(k & 1) ? b >> 4 : b & 15]);
        frames[k] = int16_t(uint16_t(sum << 8));
    }
}

// Fills one settled sample's data (allocated, zero-filled, length + 8
// frames) from the claim bytes at the position, or through the sample
// loader hook, which delivers plain PCM in place of the file's.
void XM_FillSample(XM_LOAD *L, TUNORA_SAMPLE *s, int64_t claim, bool packed, int32_t instrument,
                   int32_t slot)
{
    TUNORA_SONG *song = L->song;
    const uint32_t length = s->length;
    if (song->sampleloader) {
        uint8_t *bytes = reinterpret_cast<uint8_t *>(s->data);
        const uint8_t bits = packed ? 8 : s->bits;
        song->sampleloader(bytes, int32_t(uint64_t(bits / 8) * length), bits, instrument, slot);
        // 8-bit PCM widens in place from the top down: frame k takes bytes
        // 2k, 2k + 1, which lie at or above byte k, already consumed.
        if (bits == 8) {
            for (uint32_t k = length; k-- > 0;) s->data[k] = int16_t(uint16_t(bytes[k] << 8));
        }
    } else {
        int64_t got = 0;
        const uint8_t *bytes = XM_Span(&L->r, claim, &got);
        if (packed) {
            XM_DecodePacked(s->data, length, bytes, got);
        } else if (s->bits == 8) {
            XM_Decode8(s->data, length, bytes, got);
        } else {
            XM_Decode16(s->data, length, bytes, got);
        }
    }
    // The spare frames stay silent whatever the hook wrote there.
    memset(s->data + length, 0, 8 * sizeof(int16_t));
    s->bits = 16;
    const uint32_t end = s->loopstart + s->looplength;
    if (s->loopmode == 4) s->data[end] = s->data[end - 1];
    if (s->loopmode == 2) s->data[end] = s->data[s->loopstart];
}

// The bytes of data a sample keeps. One that starts at or past the file's
// end holds nothing; the one the end cuts keeps its silent rest, but only so
// far that the samples never claim more bytes than the file has: sample
// data stays under twice the file's size (regression case
// SamplesClaimingTheWholeFileAllocateWhatItHolds).
int64_t XM_Claim(XM_LOAD *L, int64_t stored, int64_t offset, int64_t available)
{
    if (offset >= available) return 0;
    int64_t claim = std::min(stored, available);
    if (offset + stored > available) claim = std::min(claim, L->r.have - L->sampleclaimed);
    // The hook's size and the frame counts are 32-bit.
    return std::clamp<int64_t>(claim, 0, 0x7FFFFFF0);
}

// Sets one sample up from its header and fills it; the file stands at its
// data. whole: the file holds all the data its header gives.
bool XM_ReadSample(XM_LOAD *L, int32_t index, int32_t slot, int64_t claim, bool packed, bool whole)
{
    TUNORA_SAMPLE *s = L->song->instrument[index].sample[slot];
    // A loop is only worth a warning on a sample with frames that is not cut.
    if (XM_SettleSample(s, claim, packed) && whole && s->length != 0) {
        XM_Warn(L, TUNORA_WARNING_CLAMPED, L->r.position,
                "instrument %d, sample %d: a loop past the sample's end is cut to it", index + 1,
                slot);
    }
    L->sampleclaimed += claim;
    if (s->length == 0) return true;
    // length + 8 frames: the guard frame and the spare zero frames.
    s->data = static_cast<int16_t *>(calloc(size_t(s->length) + 8, sizeof(int16_t)));
    if (!s->data) return XM_NoMemory(L, "sample data");
    XM_FillSample(L, s, claim, packed, index, slot);
    return true;
}

// The data of every sample of instrument index, from the position; the data
// of samples past the slots is skipped.
bool XM_ReadInstrumentData(XM_LOAD *L, int32_t index)
{
    XM_READER *r = &L->r;
    const TUNORA_INSTRUMENT *ins = &L->song->instrument[index];
    const XM_INSTRUMENTPLAN &plan = L->plans[index];
    const int64_t start = r->position;
    int64_t declared = plan.skipbytes;
    for (int32_t j = 0; j < ins->samplecount; j++)
        declared += XM_StoredBytes(ins->sample[j], (plan.packed >> j) & 1);
    const int64_t available = XM_Available(r, declared);
    int64_t offset = 0;
    bool silent = false;  // a cut sample keeps frames the file lacks
    for (int32_t j = 0; j < ins->samplecount; j++) {
        const bool packed = (plan.packed >> j) & 1;
        const int64_t stored = XM_StoredBytes(ins->sample[j], packed);
        const int64_t claim = XM_Claim(L, stored, offset, available);
        const int64_t present = std::clamp<int64_t>(available - offset, 0, stored);
        silent = silent || claim > present;
        XM_SeekTo(r, start + offset);
        if (!XM_ReadSample(L, index, j, claim, packed, present == stored)) return false;
        offset += stored;
    }
    // Always move on by the headers' byte counts: the odd byte of a 16-bit
    // sample is skipped, so the next sample starts where the file says
    // ("odd-length 16-bit samples do not put the next one a byte behind").
    XM_SeekTo(r, start + declared);
    XM_Shrink(r);
    if (available < declared) {
        XM_Warn(L, TUNORA_WARNING_SAMPLES_CUT, r->have,
                "ends inside the sample data of instrument %d: %s of %s bytes, %s", index + 1,
                TUNORA_Grouped(available).text, TUNORA_Grouped(declared).text,
                silent ? "the missing frames play as silence"
                       : "the samples end where the file does");
    }
    return true;
}

// ---------------------------------------------------------------------------
// The two layouts
// ---------------------------------------------------------------------------

bool XM_AllocateInstruments(XM_LOAD *L)
{
    TUNORA_SONG *song = L->song;
    if (song->instrumentcount == 0) return true;
    song->instrument = static_cast<TUNORA_INSTRUMENT *>(
        calloc(size_t(song->instrumentcount), sizeof(TUNORA_INSTRUMENT)));
    return song->instrument != nullptr || XM_NoMemory(L, "the instrument list");
}

// Every instrument's header and sample headers, one after the other, up to
// the first one the file ends inside.
bool XM_ReadInstrumentHeads(XM_LOAD *L, bool withdata)
{
    for (int32_t i = 0; i < L->song->instrumentcount; i++) {
        const int64_t start = L->r.position;
        const XM_PART part = XM_ReadInstrumentHead(L, i);
        if (part == XM_PART_REFUSED) return false;
        if (part == XM_PART_CUT) {
            // Real files are often cut inside their last instruments: what is
            // missing plays as empty instruments rather than refusing the song
            // (the malformed cases "file ends inside ..." an instrument).
            XM_InstrumentsMissing(L, i, start);
            break;
        }
        L->loadedheads = i + 1;
        if (withdata && !XM_ReadInstrumentData(L, i)) return false;
    }
    return true;
}

// FastTracker 2's layout (0x0104): the patterns, then each instrument with
// its sample headers and its sample data.
bool XM_ReadNewLayout(XM_LOAD *L)
{
    if (!XM_ReadPatterns(L)) return false;
    if (!XM_AllocateInstruments(L)) return false;
    return XM_ReadInstrumentHeads(L, true);
}

// The older layout (0x0102 and below): every instrument with its sample
// headers, then the patterns, then the sample data of every sample in
// instrument order.
bool XM_ReadOldLayout(XM_LOAD *L)
{
    if (!XM_AllocateInstruments(L)) return false;
    if (!XM_ReadInstrumentHeads(L, false)) return false;
    if (!XM_ReadPatterns(L)) return false;
    for (int32_t i = 0; i < L->loadedheads; i++) {
        if (!XM_ReadInstrumentData(L, i)) return false;
    }
    return true;
}

// A version whose layout is a guess (neither 0x0102 nor 0x0104) is taken to
// have the one its number suggests; where that walk does not fit the file,
// the file is refused as a variant this library does not know.
bool XM_CheckGuessedLayout(XM_LOAD *L, bool built)
{
    const uint32_t unfit = TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING;
    if (L->knownlayout || L->result->code == TUNORA_ERROR_MEMORY) return built;
    if (built && !(L->result->warnings & unfit)) return true;
    char why[sizeof L->result->message];
    memcpy(why, L->result->message, sizeof why);
    return XM_Refuse(L, TUNORA_ERROR_UNSUPPORTED, L->result->offset,
                     "XM format version 0x%04X is not supported (read in the %s layout: %s)",
                     L->song->version, L->oldlayout ? "0x0102" : "0x0104", why);
}

bool XM_Load(XM_LOAD *L)
{
    if (!XM_CheckSignature(L)) return false;
    TUNORA_SONG *song = L->song;
    song->ontick = TUNORA_UpdateXM;
    song->defaultglobalvol = 64;
    if (!XM_ReadHeader(L)) return false;
    L->oldlayout = song->version < 0x0104;
    L->knownlayout = song->version == 0x0102 || song->version == 0x0104;
    const bool built = L->oldlayout ? XM_ReadOldLayout(L) : XM_ReadNewLayout(L);
    return XM_CheckGuessedLayout(L, built);
}

}  // namespace

bool TUNORA_LoadXMFrom(TUNORA_SONG *song, VOXLER_FILE *file, const void *data, size_t size,
                       TUNORA_LOADRESULT *result)
{
    TUNORA_LOADRESULT own;
    if (!song || (!file && !data && size > 0)) {
        TUNORA_SetResult(result, TUNORA_ERROR_ARGUMENT, -1, "no song or no data to load");
        return false;
    }
    XM_LOAD *L = static_cast<XM_LOAD *>(calloc(1, sizeof(XM_LOAD)));
    if (!L) {
        TUNORA_SetResult(result, TUNORA_ERROR_MEMORY, -1, "out of memory for the loader");
        return false;
    }
    L->result = result ? result : &own;
    TUNORA_ClearResult(L->result);
    L->nameformat = result != nullptr;
    L->song = song;
    if (file) {
        XM_ReaderOpenFile(&L->r, file);
    } else {
        XM_ReaderOpenMemory(&L->r, data, size);
    }
    bool loaded = XM_Load(L);
    // Callbacks that broke their contract ended the reads early: whatever the
    // load made of the bytes, the file is not to blame.
    if (L->r.fault[0]) {
        loaded = XM_Refuse(L, TUNORA_ERROR_CALLBACK, L->r.have,
                           "the file callbacks broke their contract: %s", L->r.fault);
    } else if (L->r.nomemory) {
        loaded = XM_Refuse(L, TUNORA_ERROR_MEMORY, L->r.have,
                           "out of memory for the file's bytes (%s held)",
                           TUNORA_Grouped(L->r.have).text);
    } else if (L->r.toolarge && (!loaded || L->result->warnings)) {
        // What looks cut may lie past what the callbacks can address.
        char why[sizeof own.message];
        memcpy(why, L->result->message, sizeof why);
        TUNORA_SetResult(L->result, L->result->code, L->result->offset,
                         "beyond 2 GB, which the file callbacks cannot address: %s", why);
    }
    free(L->r.copy);
    free(L);
    return loaded;
}

bool TUNORA_LoadXM(TUNORA_SONG *song, VOXLER_FILE *file)
{
    if (!song || !file) return false;
    return TUNORA_LoadXMFrom(song, file, nullptr, 0, nullptr);
}
