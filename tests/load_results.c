/* load_results.c - the load results as a C program sees them, through the
 * public header alone: every result code from a crafted file (missing,
 * empty, another format by its signature, cut in the header, in the pattern
 * data and in the sample data, malformed and unsupported counts), each
 * loaded through the file callbacks and from memory, and the metadata of a
 * song that loads. Exits 0 when every check holds, and names each one that
 * does not. */
#include <mirelo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A module of one 4-row pattern over 2 channels and one instrument with a
 * 64-byte 8-bit sample. */
enum { PATTERN_AT = 336, INSTRUMENT_AT = 355, SAMPLE_HEADER_AT = 618, DATA_AT = 658, SIZE = 722 };
static unsigned char good[SIZE];

static void put16(unsigned char *at, unsigned v)
{
    at[0] = (unsigned char)(v & 255);
    at[1] = (unsigned char)(v >> 8);
}
static void put32(unsigned char *at, unsigned long v)
{
    put16(at, (unsigned)(v & 0xffff));
    put16(at + 2, (unsigned)(v >> 16));
}

static void build_good(void)
{
    static const unsigned char cells[10] = {0x83, 49, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    int i;
    memset(good, 0, sizeof good);
    memcpy(good, "Extended Module: ", 17);
    memcpy(good + 17, "C caller \xB0 tune", 15);
    good[37] = 0x1a;
    memcpy(good + 38, "mirelo c test", 13);
    put16(good + 58, 0x0104);
    put32(good + 60, 276);
    put16(good + 64, 1);   /* song length */
    put16(good + 68, 2);   /* channels */
    put16(good + 70, 1);   /* patterns */
    put16(good + 72, 1);   /* instruments */
    put16(good + 74, 1);   /* linear frequencies */
    put16(good + 76, 6);
    put16(good + 78, 125);
    put32(good + PATTERN_AT, 9);
    put16(good + PATTERN_AT + 5, 4);
    put16(good + PATTERN_AT + 7, sizeof cells);
    memcpy(good + PATTERN_AT + 9, cells, sizeof cells);
    put32(good + INSTRUMENT_AT, 263);
    memcpy(good + INSTRUMENT_AT + 4, "square", 6);
    put16(good + INSTRUMENT_AT + 27, 1);
    put32(good + INSTRUMENT_AT + 29, 40);
    put32(good + SAMPLE_HEADER_AT, 64);       /* length */
    put32(good + SAMPLE_HEADER_AT + 8, 64);   /* loop length */
    good[SAMPLE_HEADER_AT + 12] = 64;         /* volume */
    good[SAMPLE_HEADER_AT + 14] = 1;          /* forward loop, 8-bit */
    good[SAMPLE_HEADER_AT + 15] = 128;
    memcpy(good + SAMPLE_HEADER_AT + 18, "edge\x01", 5);
    for (i = 0; i < 64; i++) good[DATA_AT + i] = (unsigned char)(i == 0 ? 64 : i == 32 ? 128 : 0);
}

/* File callbacks over one byte array ("missing" does not open). */
static const unsigned char *served;
static int32_t served_size;
typedef struct { int32_t position; } memfile;

static void *mem_open(const char *name)
{
    if (strcmp(name, "module") != 0) return NULL;
    return calloc(1, sizeof(memfile));
}
static void mem_close(void *h) { free(h); }
static int32_t mem_read(void *buffer, int32_t size, void *h)
{
    memfile *f = h;
    int32_t n = size;
    if (n > served_size - f->position) n = served_size - f->position;
    if (n <= 0) return 0;
    memcpy(buffer, served + f->position, (size_t)n);
    f->position += n;
    return n;
}
static int32_t mem_seek(void *h, int32_t offset, uint8_t mode)
{
    memfile *f = h;
    int32_t to = mode == 1 ? f->position + offset : offset;
    if (mode > 1) return -1; /* the loader needs modes 0 and 1 only */
    f->position = to < 0 ? 0 : to > served_size ? served_size : to;
    return 0;
}
static int32_t mem_tell(void *h) { return ((memfile *)h)->position; }

static int failures;

static void check(int ok, const char *what, const char *detail)
{
    if (ok) return;
    failures++;
    fprintf(stderr, "FAILED: %s (%s)\n", what, detail);
}

typedef struct {
    const char *name;
    int32_t size;           /* bytes of the file (the good one's, or fewer) */
    int32_t patch_at;       /* a 16-bit value written there, when not -1 */
    unsigned patch_value;
    int32_t tag_at;         /* a 4-byte signature written there, when not -1 */
    const char *tag;
    TUNORA_RESULT code;
    uint32_t warnings;
    const char *says;       /* part of the message */
} load_case;

static const load_case cases[] = {
    {"a clean load", SIZE, -1, 0, -1, NULL, TUNORA_OK, 0, ""},
    {"empty", 0, -1, 0, -1, NULL, TUNORA_ERROR_OPEN, 0, "empty"},
    {"a ProTracker module", 1084, -1, 0, 1080, "M.K.", TUNORA_ERROR_NOT_XM, 0,
     "ProTracker MOD module (signature M.K.)"},
    {"a Scream Tracker 3 module", 1084, -1, 0, 44, "SCRM", TUNORA_ERROR_NOT_XM, 0, "(S3M)"},
    {"a zip archive", 1084, -1, 0, 0, "PK\x03\x04", TUNORA_ERROR_NOT_XM, 0, "zip archive"},
    {"cut in the song header", 200, -1, 0, -1, NULL, TUNORA_ERROR_TRUNCATED, 0, "song header"},
    {"cut in the pattern data", PATTERN_AT + 14, -1, 0, -1, NULL, TUNORA_OK,
     TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING, "inside pattern 0"},
    {"cut in the sample data", SIZE - 10, -1, 0, -1, NULL, TUNORA_OK, TUNORA_WARNING_SAMPLES_CUT,
     "54 of 64 bytes"},
    {"no channels", SIZE, 68, 0, -1, NULL, TUNORA_ERROR_MALFORMED, 0, "0 channels"},
    {"200 instruments", SIZE, 72, 200, -1, NULL, TUNORA_ERROR_MALFORMED, 0, "200 instruments"},
    {"a pattern of 300 rows", SIZE, PATTERN_AT + 5, 300, -1, NULL, TUNORA_ERROR_MALFORMED, 0,
     "300 rows"},
    {"33 channels", SIZE, 68, 33, -1, NULL, TUNORA_ERROR_UNSUPPORTED, 0, "at most 32"},
    {"version 0x0103 on the 0x0104 layout", SIZE, 58, 0x0103, -1, NULL, TUNORA_ERROR_UNSUPPORTED, 0,
     "0x0103 is not supported"},
};

static void check_case(const load_case *c)
{
    static unsigned char bytes[1084 > SIZE ? 1084 : SIZE];
    TUNORA_LOADRESULT via_file, via_memory;
    TUNORA_SONG *a, *b;
    memset(bytes, 0, sizeof bytes);
    memcpy(bytes, good, SIZE);
    if (c->patch_at >= 0) put16(bytes + c->patch_at, c->patch_value);
    if (c->tag_at >= 0) {
        memset(bytes, 0, 17);
        memcpy(bytes + c->tag_at, c->tag, 4);
    }
    served = bytes;
    served_size = c->size;
    a = TUNORA_LoadSongEx("module", NULL, &via_file);
    b = TUNORA_LoadSongMemory(bytes, (size_t)c->size, NULL, &via_memory);
    check(via_file.code == c->code, c->name, TUNORA_ResultText(via_file.code));
    check(via_file.warnings == c->warnings, c->name, via_file.message);
    check(strstr(via_file.message, c->says) != NULL, c->name, via_file.message);
    check((a != NULL) == (c->code == TUNORA_OK), c->name, "a song exactly when it loads");
    check(via_memory.code == via_file.code && via_memory.warnings == via_file.warnings &&
              via_memory.offset == via_file.offset &&
              strcmp(via_memory.message, via_file.message) == 0,
          c->name, "the same result from memory");
    check((b != NULL) == (a != NULL), c->name, "the same song from memory");
    check((c->code == TUNORA_OK && c->warnings == 0) == (via_file.message[0] == 0), c->name,
          "a message exactly for a refusal or a repair");
    TUNORA_FreeSong(a);
    TUNORA_FreeSong(b);
}

static void check_metadata(void)
{
    TUNORA_LOADRESULT r;
    TUNORA_SONG *song;
    served = good;
    served_size = SIZE;
    song = TUNORA_LoadSongEx("module", NULL, &r);
    check(song != NULL, "metadata", r.message);
    if (!song) return;
    check(strcmp(song->title, "C caller \xE2\x96\x91 tune") == 0, "title in UTF-8", song->title);
    check(memcmp(song->rawtitle, "C caller \xB0 tune", 15) == 0, "title's raw bytes", "");
    check(strcmp(song->tracker, "mirelo c test") == 0, "tracker", song->tracker);
    check(song->version == 0x0104, "version", "");
    check(strcmp(song->instrument[0].name, "square") == 0, "instrument name", song->instrument[0].name);
    check(strcmp(song->instrument[0].sample[0]->name, "edge") == 0, "sample name, control byte gone",
          song->instrument[0].sample[0]->name);
    TUNORA_FreeSong(song);
}

int main(void)
{
    TUNORA_LOADRESULT r;
    size_t i;
    build_good();
    VOXLER_File_SetCallbacks(mem_open, mem_close, mem_read, mem_seek, mem_tell);
    check(TUNORA_LoadSongEx("missing", NULL, &r) == NULL && r.code == TUNORA_ERROR_OPEN, "missing",
          r.message);
    check(TUNORA_LoadSongMemory(NULL, 10, NULL, &r) == NULL && r.code == TUNORA_ERROR_ARGUMENT,
          "null data", r.message);
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) check_case(&cases[i]);
    check_metadata();
    for (i = 0; i <= TUNORA_ERROR_STATE; i++)
        check(TUNORA_ResultText((TUNORA_RESULT)i)[0] != 0, "a text per code", "");
    if (failures) return 1;
    printf("load results: %u cases\n", (unsigned)(sizeof cases / sizeof cases[0]));
    return 0;
}
