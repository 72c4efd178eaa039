/* load_results.c - the load results as a C program sees them, through the
 * public header alone: every result code from a crafted file (missing,
 * empty, another format by its signature, cut in the header, in the pattern
 * data and in the sample data, malformed and unsupported counts), each
 * loaded through the file callbacks and from memory, and the metadata of a
 * song that loads. Exits 0 when every check holds, and names each one that
 * does not. */
#include <mirelo.h>

#include "support/c_module.h"

#include <stdio.h>
#include <string.h>

/* The module of c_module.h with 4 rows and names in its header, instrument
 * and sample. The cases below cut and patch it at these offsets, which
 * main checks against the layout written. */
enum { PATTERN_AT = 336, SIZE = 722 };
static unsigned char good[C_MODULE_MAX];

static c_module_layout build_good(void)
{
    const c_module_content content = {"C caller \xB0 tune", "mirelo c test", "square", "edge\x01",
                                      4};
    return c_module_write(good, &content);
}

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
    if (c->patch_at >= 0) c_module_put16(bytes + c->patch_at, c->patch_value);
    if (c->tag_at >= 0) {
        memset(bytes, 0, 17);
        memcpy(bytes + c->tag_at, c->tag, 4);
    }
    c_file_serve(bytes, c->size);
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
    c_file_serve(good, SIZE);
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
    const c_module_layout layout = build_good();
    if (layout.pattern_at != PATTERN_AT || layout.size != SIZE) {
        fprintf(stderr, "FAILED: the module's layout moved (pattern at %d, %d bytes)\n",
                (int)layout.pattern_at, (int)layout.size);
        return 1;
    }
    c_file_serve(good, SIZE);
    check(TUNORA_LoadSongEx("missing", NULL, &r) == NULL && r.code == TUNORA_ERROR_OPEN, "missing",
          r.message);
    check(TUNORA_LoadSongMemory(NULL, 10, NULL, &r) == NULL && r.code == TUNORA_ERROR_ARGUMENT,
          "null data", r.message);
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) check_case(&cases[i]);
    check_metadata();
    for (i = 0; i <= TUNORA_ERROR_CALLBACK; i++)
        check(TUNORA_ResultText((TUNORA_RESULT)i)[0] != 0, "a text per code", "");
    if (failures) return 1;
    printf("load results: %u cases\n", (unsigned)(sizeof cases / sizeof cases[0]));
    return 0;
}
