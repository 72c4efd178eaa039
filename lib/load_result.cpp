// load_result.cpp - what a load came to: the result record's one-line
// message, the short text of each result code, and the names of the module
// and archive formats that are not XM, told by their signatures. Called by
// song control and the XM loader; nothing here prints.
#include "mirelo_internal.h"

#include <cstdio>
#include <cstring>

// A null result is accepted here and in TUNORA_SetResultV, so a caller that wants no report passes
// null and needs no check of its own.
void TUNORA_ClearResult(TUNORA_LOADRESULT *result)
{
    if (!result) return;
    *result = TUNORA_LOADRESULT{};
    // Set after the whole-record reset, which would otherwise overwrite it; -1 stands for no
    // position, since 0 could be read as a real one.
    result->offset = -1;
}

// Uses up args: the caller still owns the list, must call va_end on it and must not read from it
// again.
void TUNORA_SetResultV(TUNORA_LOADRESULT *result, TUNORA_RESULT code, int64_t offset,
                       const char *format, va_list args)
{
    if (!result) return;
    result->code = code;
    result->offset = offset;
    vsnprintf(result->message, sizeof result->message, format, args);
    // One line, whatever a formatted value held.
    for (char *c = result->message; *c; c++) {
        // Without the cast, bytes from 0x80 up are negative where char is signed, and UTF-8
        // letters would be blanked too.
        if (static_cast<unsigned char>(*c) < 0x20) *c = ' ';
    }
}

void TUNORA_SetResult(TUNORA_LOADRESULT *result, TUNORA_RESULT code, int64_t offset,
                      const char *format, ...)
{
    va_list args;
    va_start(args, format);
    TUNORA_SetResultV(result, code, offset, format, args);
    va_end(args);
}

// Collects the digits lowest first, then writes them out backwards with the commas. The longest
// result, for INT64_MIN, is a sign, 19 digits and 6 commas, which fits the 32-byte text with its
// terminator.
TUNORA_NUMBERTEXT TUNORA_Grouped(int64_t value)
{
    TUNORA_NUMBERTEXT out{};
    char digits[24];
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined: it becomes 2^63, which int64_t
    // cannot hold.
    uint64_t v = negative ? 0 - uint64_t(value) : uint64_t(value);
    int count = 0;
    // Runs at least once, so 0 gives "0" and not an empty text.
    do {
        digits[count++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t at = 0;
    if (negative) out.text[at++] = '-';
    for (int i = count - 1; i >= 0; i--) {
        out.text[at++] = digits[i];
        // i is the number of digits still to come: 13325 gets its comma after i = 3, giving
        // "13,325", and i > 0 prevents a trailing one.
        if (i > 0 && i % 3 == 0) out.text[at++] = ',';
    }
    out.text[at] = 0;
    return out;
}

// Returns string literals, so the caller never frees them; a value outside the list still gets a
// text.
const char *TUNORA_ResultText(TUNORA_RESULT code)
{
    switch (code) {
    case TUNORA_OK: return "no error";
    case TUNORA_ERROR_OPEN: return "cannot open the module";
    case TUNORA_ERROR_NOT_XM: return "not an XM module";
    case TUNORA_ERROR_UNSUPPORTED: return "unsupported XM variant";
    case TUNORA_ERROR_TRUNCATED: return "truncated module";
    case TUNORA_ERROR_MALFORMED: return "malformed module";
    case TUNORA_ERROR_MEMORY: return "out of memory";
    case TUNORA_ERROR_ARGUMENT: return "invalid argument";
    case TUNORA_ERROR_STATE: return "not allowed in the present state";
    case TUNORA_ERROR_CALLBACK: return "file callback fault";
    default: return "unknown result";
    }
}

namespace {

// A signature of another format: bytes at an offset of the file, '#' in
// them standing for any decimal digit.
struct TUNORA_SIGNATURE {
    int32_t offset;
    const char *bytes;
    // Given explicitly because a signature may include a zero byte, where strlen would stop.
    int32_t length;
    const char *name;
    bool quotetag;  // the name quotes the 4 bytes found (the MOD tags)
};

// Searched in order, first match wins. The xz entry's length of 6 takes in its literal's
// terminating zero as the last byte; its literal is split so that the 7 is not read as part of the
// hex escape. An entry reaching past byte 1084 would also need a larger TUNORA_FORMATPROBEBYTES.
constexpr TUNORA_SIGNATURE kSignatures[] = {
    {0, "Extended Instrument: ", 21, "an XM instrument (XI)", false},
    {0, "IMPM", 4, "an Impulse Tracker module (IT)", false},
    {0, "MTM", 3, "a MultiTracker module (MTM)", false},
    {0, "MO3", 3, "a compressed module (MO3)", false},
    {0, "MMD#", 4, "an OctaMED module (MED)", false},
    {0, "\xC1\x83\x2A\x9E", 4, "an Unreal package (UMX)", false},
    {0, "PK\x03\x04", 4, "a zip archive", false},
    {0, "\x1F\x8B", 2, "a gzip archive", false},
    {0, "BZh", 3, "a bzip2 archive", false},
    {0, "\xFD" "7zXZ", 6, "an xz archive", false},
    {0, "7z\xBC\xAF\x27\x1C", 6, "a 7z archive", false},
    {0, "Rar!\x1A\x07", 6, "a RAR archive", false},
    {0, "OggS", 4, "an Ogg audio file", false},
    {0, "fLaC", 4, "a FLAC audio file", false},
    {0, "ID3", 3, "an MP3 audio file", false},
    {0, "MThd", 4, "a MIDI file", false},
    {8, "WAVE", 4, "a WAV audio file", false},
    {44, "SCRM", 4, "a Scream Tracker 3 module (S3M)", false},
    {1080, "M.K.", 4, "a ProTracker MOD module", true},
    {1080, "M!K!", 4, "a ProTracker MOD module", true},
    {1080, "M&K!", 4, "a ProTracker MOD module", true},
    {1080, "FLT#", 4, "a StarTrekker MOD module", true},
    {1080, "#CHN", 4, "a multichannel MOD module", true},
    {1080, "##CH", 4, "a multichannel MOD module", true},
    {1080, "CD81", 4, "a multichannel MOD module", true},
    {1080, "OKTA", 4, "a multichannel MOD module", true},
    {1080, "OCTA", 4, "a multichannel MOD module", true},
    {1080, "TDZ#", 4, "a TakeTracker MOD module", true},
};

bool TUNORA_SignatureMatches(const TUNORA_SIGNATURE &s, const uint8_t *bytes, int64_t size)
{
    // A file too short for the signature is no match, which keeps the loop inside bytes: a tag at
    // 1080 needs a size of at least 1084.
    if (int64_t(s.offset) + s.length > size) return false;
    for (int32_t k = 0; k < s.length; k++) {
        const uint8_t want = static_cast<uint8_t>(s.bytes[k]);
        const uint8_t got = bytes[s.offset + k];
        // "MMD#" accepts MMD0 to MMD9; a literal '#' in the file does not match.
        if (want == '#' ? (got < '0' || got > '9') : got != want) return false;
    }
    return true;
}

}  // namespace

// On false, text is left unwritten, so the caller must not print it then.
bool TUNORA_NameFormat(const uint8_t *bytes, int64_t size, char *text, size_t textsize)
{
    if (!bytes || !text || textsize == 0) return false;
    for (const TUNORA_SIGNATURE &s : kSignatures) {
        if (!TUNORA_SignatureMatches(s, bytes, size)) continue;
        if (s.quotetag) {
            // The file's bytes carry no terminator, so the precision of 4 bounds the read; every
            // entry with quotetag set therefore needs a length of 4.
            snprintf(text, textsize, "%s (signature %.4s)", s.name,
                     reinterpret_cast<const char *>(bytes + s.offset));
        } else {
            snprintf(text, textsize, "%s", s.name);
        }
        return true;
    }
    return false;
}
