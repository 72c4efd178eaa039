// xm_loader.cpp - the XM loader: reads one XM file through the file layer into
// a song's record tree (patterns, instruments, 16-bit samples with guard
// frames). Called only by TUNORA_LoadSong, which frees the tree on refusal.
#include "mirelo_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// A forward reader over the file callbacks that knows where the file ends.
// Reads past the end deliver zeros and set shortread; the position never
// leaves 0..size, so no target computed from a module value reaches the
// callbacks outside the file.
struct XM_READER {
    VOXLER_FILE *file;
    int64_t size;      // bytes in the file
    int64_t position;  // where the next read starts, 0..size
    bool shortread;    // some read or seek asked for bytes past the end
};

void XM_ReaderOpen(XM_READER *r, VOXLER_FILE *file)
{
    r->file = file;
    r->shortread = false;
    // The size is found once: seek to the end, tell, and go back.
    const int32_t here = VOXLER_File_Tell(file);
    VOXLER_File_Seek(file, 0, 2);
    const int32_t end = VOXLER_File_Tell(file);
    r->size = end > 0 ? end : 0;
    r->position = here < 0 ? 0 : (here > r->size ? r->size : here);
    VOXLER_File_Seek(file, int32_t(r->position), 0);
}

int64_t XM_Remaining(const XM_READER *r) { return r->size - r->position; }

// Absolute seek; a target past the end stops at the end and counts as short.
void XM_SeekTo(XM_READER *r, int64_t target)
{
    if (target < 0) target = 0;
    if (target > r->size) {
        target = r->size;
        r->shortread = true;
    }
    r->position = target;
    VOXLER_File_Seek(r->file, int32_t(target), 0);
}

void XM_Skip(XM_READER *r, int64_t count) { XM_SeekTo(r, r->position + count); }

// Reads up to count bytes into dest; returns how many arrived. The rest of
// dest is left as it was (callers hand in zero-filled memory).
int64_t XM_Bytes(XM_READER *r, void *dest, int64_t count)
{
    if (count <= 0) return 0;
    int64_t want = count;
    if (want > XM_Remaining(r)) {
        want = XM_Remaining(r);
        r->shortread = true;
    }
    int64_t got = 0;
    if (want > 0) {
        got = VOXLER_File_Read(dest, int32_t(want), r->file);
        if (got < 0) got = 0;
        if (got > want) got = want;
    }
    if (got < want) r->shortread = true;
    r->position += got;
    return got;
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

int16_t XM_S16(XM_READER *r) { return int16_t(XM_U16(r)); }

// ---------------------------------------------------------------------------
// File header
// ---------------------------------------------------------------------------

bool XM_CheckMagic(XM_READER *r)
{
    static const char magic[17] = {'E', 'x', 't', 'e', 'n', 'd', 'e', 'd', ' ', 'M',
                                   'o', 'd', 'u', 'l', 'e', ':', ' '};
    uint8_t b[17] = {0};
    XM_SeekTo(r, 0);
    if (XM_Bytes(r, b, 17) != 17) return false;
    return memcmp(b, magic, 17) == 0;
}

// Reads offsets 60..335 into the song and leaves the file at 60 + H.
// Returns the file's pattern count in *patterns and, in *orders, how many
// order entries name patterns: the song length as read, at most 256.
bool XM_ReadHeader(XM_READER *r, TUNORA_SONG *song, int32_t *patterns, int32_t *orders)
{
    XM_SeekTo(r, 60);
    const uint32_t headersize = XM_U32(r);
    song->songlength = XM_S16(r);
    song->restartpos = XM_S16(r);
    song->channelcount = XM_S16(r);
    const uint16_t filepatterns = XM_U16(r);
    song->instrumentcount = XM_S16(r);
    song->flags = XM_U16(r);
    song->defaulttempo = XM_S16(r);
    song->defaultbpm = XM_S16(r);
    XM_Bytes(r, song->ordertable, 256);
    // A file that ends inside its header holds no song worth guessing at.
    if (r->shortread || 60 + int64_t(headersize) > r->size) return false;
    // The player runs one music channel per column and has 32 of them.
    if (song->channelcount < 1 || song->channelcount > TUNORA_CHANNELS) return false;
    // The format stores at most 256 patterns and 128 instruments; more (or a
    // negative count) is not an XM file we can trust.
    if (filepatterns > 256) return false;
    if (song->instrumentcount < 0 || song->instrumentcount > 128) return false;
    // A negative song length is no count at all (lengths of 32768 and up).
    if (song->songlength < 0) return false;
    if (song->songlength > 256) song->songlength = 256;
    *orders = song->songlength;
    // A song of no orders still names no pattern (patternsused 0), but plays
    // its first order entry as read, as the order walk would: the player
    // needs an order to stand at (malformed case "song length 0 plays the
    // first order entry"; a pattern the file lacks plays as silence).
    if (song->songlength == 0) song->songlength = 1;
    // The player jumps to restartpos after the last order: keep it in the song.
    if (song->restartpos < 0 || song->restartpos >= song->songlength) song->restartpos = 0;
    // A negative tempo (values 32768 and up) counts no ticks: it plays as 0,
    // every tick a new row, and is stored so, which keeps the reported tempo
    // and pattern delays (y x tempo) from going negative (regression case
    // NegativeHeaderTempoPlaysAsZero).
    if (song->defaulttempo < 0) song->defaulttempo = 0;
    *patterns = filepatterns;
    XM_SeekTo(r, 60 + int64_t(headersize));
    return true;
}

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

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

bool XM_AllocGrid(TUNORA_PATTERN *p, int32_t rows, int32_t channels)
{
    p->data = static_cast<TUNORA_NOTE *>(calloc(size_t(rows) * size_t(channels),
                                                sizeof(TUNORA_NOTE)));
    p->rows = p->data ? rows : 0;
    return p->data != nullptr;
}

bool XM_ReadPattern(XM_READER *r, TUNORA_PATTERN *p, int32_t channels)
{
    XM_U32(r);  // header length: the header is taken to be 9 bytes
    XM_U8(r);   // packing type
    const int32_t rows = XM_U16(r);
    const uint16_t packedsize = XM_U16(r);
    if (r->shortread) return false;
    // The format allows 1..256 rows; more is refused rather than allocated.
    if (rows > 256) return false;
    const int64_t notes = int64_t(rows) * channels;
    // Every packed note takes at least one byte: refuse a pattern whose notes
    // the rest of the file cannot hold before allocating its grid.
    if (packedsize != 0 && notes > XM_Remaining(r)) return false;
    // A pattern of 0 rows is kept as one empty row, so the player never
    // meets a pattern without rows.
    if (!XM_AllocGrid(p, rows == 0 ? 1 : rows, channels)) return false;
    // The packed size says only whether notes follow; exactly rows x channels
    // notes are decoded, as the pattern's own cells say.
    if (packedsize != 0) {
        for (int64_t k = 0; k < notes; k++) XM_ReadNote(r, &p->data[k]);
    }
    return !r->shortread;
}

bool XM_ReadPatterns(XM_READER *r, TUNORA_SONG *song, int32_t filepatterns, int32_t orders)
{
    song->patternsused = 0;
    for (int k = 0; k < orders; k++) {
        if (song->ordertable[k] >= song->patternsused) song->patternsused = song->ordertable[k] + 1;
    }
    song->patterncount = filepatterns > song->patternsused ? filepatterns : song->patternsused;
    // At least one entry, so that even a song of no patterns has an array.
    const size_t entries = song->patterncount > 0 ? size_t(song->patterncount) : 1;
    song->pattern = static_cast<TUNORA_PATTERN *>(calloc(entries, sizeof(TUNORA_PATTERN)));
    if (!song->pattern) return false;
    for (int32_t i = 0; i < filepatterns; i++) {
        if (!XM_ReadPattern(r, &song->pattern[i], song->channelcount)) return false;
    }
    // Patterns the order table names but the file lacks play as 64 empty rows.
    for (int32_t i = filepatterns; i < song->patternsused; i++) {
        if (!XM_AllocGrid(&song->pattern[i], 64, song->channelcount)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Instruments and samples
// ---------------------------------------------------------------------------

// What one sample header says, before the sample record exists.
struct XM_SAMPLEHEADER {
    TUNORA_SAMPLE fields;  // everything but data, as it will be stored
    uint32_t filebytes;    // bytes of data the file holds for it
};

// The envelope walk indexes the point arrays with the count and the indices:
// keep the count within the 12 points read and every index below the count.
void XM_ClampEnvelope(uint8_t *count, uint8_t *flags, uint8_t *sustain, uint8_t *loopstart,
                      uint8_t *loopend)
{
    if (*count > 12) *count = 12;
    if (*count < 2) *flags = 0;
    const uint8_t last = *count ? uint8_t(*count - 1) : 0;
    if (*sustain > last) *sustain = last;
    if (*loopstart > last) *loopstart = last;
    if (*loopend > last) *loopend = last;
}

void XM_ReadEnvelope(XM_READER *r, TUNORA_ENVPOINT *points)
{
    for (int k = 0; k < 12; k++) {
        points[k].tick = XM_U16(r);
        points[k].value = XM_U16(r);
    }
}

// Offsets 29..240 of an instrument with samples, field by field.
void XM_ReadInstrumentHeader(XM_READER *r, TUNORA_INSTRUMENT *ins)
{
    XM_U32(r);  // sample header size: each header is taken to be 40 bytes
    XM_Bytes(r, ins->notemap, 96);
    XM_ReadEnvelope(r, ins->volenv);
    XM_ReadEnvelope(r, ins->panenv);
    ins->volenvcount = XM_U8(r);
    ins->panenvcount = XM_U8(r);
    ins->volsustain = XM_U8(r);
    ins->volloopstart = XM_U8(r);
    ins->volloopend = XM_U8(r);
    ins->pansustain = XM_U8(r);
    ins->panloopstart = XM_U8(r);
    ins->panloopend = XM_U8(r);
    ins->volenvflags = XM_U8(r);
    ins->panenvflags = XM_U8(r);
    ins->vibtype = XM_U8(r);
    ins->vibsweep = XM_U8(r);
    ins->vibdepth = XM_U8(r);
    ins->vibrate = XM_U8(r);
    ins->fadeout = uint16_t(XM_U16(r) * 2);  // doubled in 16 bits
    XM_ClampEnvelope(&ins->volenvcount, &ins->volenvflags, &ins->volsustain, &ins->volloopstart,
                     &ins->volloopend);
    XM_ClampEnvelope(&ins->panenvcount, &ins->panenvflags, &ins->pansustain, &ins->panloopstart,
                     &ins->panloopend);
}

void XM_ReadSampleHeader(XM_READER *r, XM_SAMPLEHEADER *h)
{
    TUNORA_SAMPLE *s = &h->fields;
    h->filebytes = XM_U32(r);
    s->loopstart = XM_U32(r);
    s->looplength = XM_U32(r);
    s->volume = XM_U8(r);
    s->finetune = int8_t(XM_U8(r));
    const uint8_t type = XM_U8(r);
    s->pan = XM_U8(r);
    s->relativenote = int8_t(XM_U8(r));
    XM_Skip(r, 23);  // reserved byte and name
    s->loopmode = (type & 2) ? 4 : (type & 1) ? 2 : 1;  // ping-pong wins over forward
    s->bits = (type & 0x10) ? 16 : 8;
}

// Turns the header's byte counts into frames and makes the loop safe.
// available: the bytes the file holds after this instrument's sample headers.
void XM_SettleSample(XM_SAMPLEHEADER *h, int64_t available)
{
    TUNORA_SAMPLE *s = &h->fields;
    // A sample cannot be longer than the file that holds it: bytes beyond the
    // file's end are dropped, so a bogus length never sizes an allocation.
    if (int64_t(h->filebytes) > available) h->filebytes = uint32_t(available);
    s->length = h->filebytes;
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
    if (uint64_t(s->loopstart) + s->looplength > s->length) {
        if (s->loopstart < s->length) {
            s->looplength = s->length - s->loopstart;
        } else {
            s->loopstart = 0;
            s->looplength = s->length;
            s->loopmode = 1;
        }
    }
}

// Fills one sample's data (already allocated, zero-filled, length + 8 frames)
// and leaves the file after the sample's bytes.
void XM_ReadSampleData(XM_READER *r, TUNORA_SONG *song, TUNORA_SAMPLE *s, uint32_t filebytes,
                       int32_t instrument, int32_t slot)
{
    const int64_t start = r->position;
    const uint32_t length = s->length;
    if (length != 0) {
        uint8_t *bytes = reinterpret_cast<uint8_t *>(s->data);
        const uint32_t width = s->bits / 8;  // bytes per frame in the file
        const int32_t size = int32_t(uint64_t(width) * length);
        uint32_t delivered = length;         // frames that hold data
        if (song->sampleloader) {
            song->sampleloader(bytes, size, s->bits, instrument, slot);
        } else {
            const int64_t got = XM_Bytes(r, bytes, size);
            // A file cut short inside the data leaves the missing frames
            // silent (0, not held at the last value), half a frame included
            // ("file cut inside sample data: the rest is silence").
            delivered = uint32_t(got / width);
            if (got % width) bytes[got - 1] = 0;
        }
        if (s->bits == 8) {
            // Widen in place from the top down: frame k takes bytes 2k, 2k + 1,
            // which lie at or above byte k, already consumed.
            for (uint32_t k = length; k-- > 0;) s->data[k] = int16_t(uint16_t(bytes[k]) << 8);
        } else if (!song->sampleloader) {
            // The file stores little-endian; the hook delivers machine order.
            for (uint32_t k = 0; k < length; k++) {
                s->data[k] = int16_t(uint16_t(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
            }
        }
        // The spare frames stay silent whatever the hook wrote there.
        memset(s->data + length, 0, 8 * sizeof(int16_t));
        s->bits = 16;
        if (!song->sampleloader) {
            uint16_t sum = 0;  // 16-bit running sum, wrapping
            for (uint32_t k = 0; k < delivered; k++) {
                sum = uint16_t(sum + uint16_t(s->data[k]));
                s->data[k] = int16_t(sum);
            }
        }
        const uint32_t end = s->loopstart + s->looplength;
        if (s->loopmode == 4) s->data[end] = s->data[end - 1];
        if (s->loopmode == 2) s->data[end] = s->data[s->loopstart];
    }
    // Always move on by the header's byte count: the odd byte of a 16-bit
    // sample is skipped, so the next sample starts where the file says
    // ("odd-length 16-bit samples do not put the next one a byte behind").
    XM_SeekTo(r, start + filebytes);
}

enum XM_INSTRUMENTRESULT { XM_INSTRUMENT_LOADED, XM_INSTRUMENT_MISSING, XM_INSTRUMENT_REFUSED };

void XM_PointAtDummy(TUNORA_INSTRUMENT *ins, int32_t from)
{
    for (int32_t j = from; j < 16; j++) ins->sample[j] = &TUNORA_DummySample;
}

// Everything up to the sample data is read into locals first, so that an
// instrument cut short stores nothing and allocates nothing.
XM_INSTRUMENTRESULT XM_ReadInstrument(XM_READER *r, TUNORA_SONG *song, int32_t index)
{
    TUNORA_INSTRUMENT *ins = &song->instrument[index];
    r->shortread = false;
    const int64_t start = r->position;
    const uint32_t headersize = XM_U32(r);
    XM_Skip(r, 23);  // name and type
    const uint16_t samples = XM_U16(r);
    if (r->shortread) return XM_INSTRUMENT_MISSING;
    if (samples > 16) return XM_INSTRUMENT_REFUSED;
    if (samples == 0) {
        XM_PointAtDummy(ins, 0);
        XM_SeekTo(r, start + headersize);
        return XM_INSTRUMENT_LOADED;
    }
    TUNORA_INSTRUMENT header;
    memset(&header, 0, sizeof header);
    XM_ReadInstrumentHeader(r, &header);
    XM_SeekTo(r, start + headersize);
    XM_SAMPLEHEADER sh[16];
    memset(sh, 0, sizeof sh);
    for (int j = 0; j < samples; j++) XM_ReadSampleHeader(r, &sh[j]);
    if (r->shortread) return XM_INSTRUMENT_MISSING;
    // Sample j's data starts where the data before it ends. One that starts
    // at or past the file's end holds nothing; only the one that straddles
    // the end keeps its silent rest, so the samples of an instrument never
    // claim more than twice the bytes the file has left (regression case
    // SamplesClaimingTheWholeFileAllocateWhatItHolds).
    const int64_t available = XM_Remaining(r);
    int64_t offset = 0;
    for (int j = 0; j < samples; j++) {
        XM_SettleSample(&sh[j], offset < available ? available : 0);
        offset += sh[j].filebytes;
    }

    *ins = header;
    ins->samplecount = samples;  // slots stay null until allocated: a free skips them
    for (int j = 0; j < samples; j++) {
        TUNORA_SAMPLE *s = static_cast<TUNORA_SAMPLE *>(calloc(1, sizeof(TUNORA_SAMPLE)));
        if (!s) return XM_INSTRUMENT_REFUSED;
        *s = sh[j].fields;
        ins->sample[j] = s;
        if (s->length != 0) {
            // length + 8 frames: the guard frame and the spare zero frames.
            const uint64_t bytes = uint64_t(s->length) * 2 + 16;
            if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
                if (bytes > uint64_t(SIZE_MAX)) return XM_INSTRUMENT_REFUSED;
            }
            s->data = static_cast<int16_t *>(calloc(1, size_t(bytes)));
            if (!s->data) return XM_INSTRUMENT_REFUSED;
        }
    }
    XM_PointAtDummy(ins, samples);
    for (int j = 0; j < samples; j++) {
        XM_ReadSampleData(r, song, ins->sample[j], sh[j].filebytes, index, j);
    }
    return XM_INSTRUMENT_LOADED;
}

bool XM_ReadInstruments(XM_READER *r, TUNORA_SONG *song)
{
    if (song->instrumentcount == 0) return true;
    song->instrument = static_cast<TUNORA_INSTRUMENT *>(
        calloc(size_t(song->instrumentcount), sizeof(TUNORA_INSTRUMENT)));
    if (!song->instrument) return false;
    for (int32_t i = 0; i < song->instrumentcount; i++) {
        const XM_INSTRUMENTRESULT result = XM_ReadInstrument(r, song, i);
        if (result == XM_INSTRUMENT_REFUSED) return false;
        if (result == XM_INSTRUMENT_MISSING) {
            // Real files are often cut inside their last instruments: what is
            // missing plays as empty instruments rather than refusing the song
            // (the malformed cases "file ends inside ..." an instrument).
            for (int32_t k = i; k < song->instrumentcount; k++) {
                XM_PointAtDummy(&song->instrument[k], 0);
            }
            break;
        }
    }
    return true;
}

}  // namespace

bool TUNORA_LoadXM(TUNORA_SONG *song, VOXLER_FILE *file)
{
    if (!song || !file) return false;
    XM_READER reader;
    XM_ReaderOpen(&reader, file);
    // A wrong magic leaves the song untouched.
    if (!XM_CheckMagic(&reader)) return false;
    song->ontick = TUNORA_UpdateXM;
    song->defaultglobalvol = 64;
    int32_t filepatterns = 0;
    int32_t orders = 0;
    if (!XM_ReadHeader(&reader, song, &filepatterns, &orders)) return false;
    if (!XM_ReadPatterns(&reader, song, filepatterns, orders)) return false;
    return XM_ReadInstruments(&reader, song);
}
