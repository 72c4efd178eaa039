/* consumer.c - a tiny C program built against an installed Mirelo: it
 * checks the run-time version against the header's, serves a small module
 * from memory through the file callbacks, renders a tenth of a second
 * offline and checks that it made sound. Given "no-device", it also checks
 * that VOXLER_Init fails cleanly, as in a build without the device. */
#include <mirelo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One pattern of 4 rows, C-4 on row 0 with an 8-bit looped square wave. */
static unsigned char module[1024];
static int32_t module_size;

typedef struct { int32_t position; } memfile;

static void put(int32_t *at, const void *bytes, int32_t n)
{
    memcpy(module + *at, bytes, (size_t)n);
    *at += n;
}
static void put16(int32_t *at, unsigned v) { unsigned char b[2] = {v & 255, v >> 8}; put(at, b, 2); }
static void put32(int32_t *at, unsigned long v)
{
    put16(at, (unsigned)(v & 0xffff));
    put16(at, (unsigned)(v >> 16));
}

static void build_module(void)
{
    int32_t at = 0, i;
    unsigned char square[64];
    put(&at, "Extended Module: ", 17);
    put(&at, "consumer", 8);
    at = 37;
    module[at++] = 0x1a;
    at = 58;
    put16(&at, 0x0104);
    put32(&at, 276);
    put16(&at, 1); put16(&at, 0); put16(&at, 2); put16(&at, 1); put16(&at, 1);
    put16(&at, 1); put16(&at, 6); put16(&at, 125);
    at = 60 + 276;                    /* order table: pattern 0 */
    put32(&at, 9); module[at++] = 0; put16(&at, 4); put16(&at, 10);
    module[at++] = 0x83; module[at++] = 49; module[at++] = 1;  /* C-4, instrument 1 */
    for (i = 0; i < 7; i++) module[at++] = 0x80;
    {
        int32_t start = at;
        put32(&at, 263);
        at = start + 27;
        put16(&at, 1);
        put32(&at, 40);
        at = start + 263;             /* note map, envelopes: all zero */
    }
    put32(&at, 64); put32(&at, 0); put32(&at, 64);
    module[at++] = 64; module[at++] = 0; module[at++] = 1; module[at++] = 128;
    at += 24;
    for (i = 0; i < 64; i++) square[i] = (unsigned char)(i == 0 ? 64 : i == 32 ? 128 : 0);
    put(&at, square, 64);             /* delta-coded +64 ... -64 ... */
    module_size = at;
}

static void *mem_open(const char *name)
{
    memfile *f;
    if (strcmp(name, "module") != 0) return NULL;
    f = calloc(1, sizeof *f);
    return f;
}
static void mem_close(void *h) { free(h); }
static int32_t mem_read(void *buffer, int32_t size, void *h)
{
    memfile *f = h;
    int32_t n = size;
    if (n > module_size - f->position) n = module_size - f->position;
    if (n <= 0) return 0;
    memcpy(buffer, module + f->position, (size_t)n);
    f->position += n;
    return n;
}
static int32_t mem_seek(void *h, int32_t offset, uint8_t mode)
{
    memfile *f = h;
    int32_t base = mode == 1 ? f->position : mode == 2 ? module_size : 0;
    f->position = base + offset < 0 ? 0 : base + offset;
    return 0;
}
static int32_t mem_tell(void *h) { return ((memfile *)h)->position; }

int main(int argc, char **argv)
{
    static int16_t pcm[2 * 4410];
    TUNORA_SONG *song;
    int32_t i, peak = 0;
    if (MIRELO_GetVersion() != MIRELO_VERSION) {
        fprintf(stderr, "library version %#lx, header %#lx\n",
                (unsigned long)MIRELO_GetVersion(), (unsigned long)MIRELO_VERSION);
        return 1;
    }
    build_module();
    VOXLER_File_SetCallbacks(mem_open, mem_close, mem_read, mem_seek, mem_tell);
    if (argc > 1 && strcmp(argv[1], "no-device") == 0 && VOXLER_Init(44100)) {
        fprintf(stderr, "a library without the device opened one\n");
        return 1;
    }
    if (!VOXLER_InitOffline(44100)) { fprintf(stderr, "init failed\n"); return 1; }
    if (TUNORA_LoadSong("missing", NULL) != NULL) { fprintf(stderr, "loaded nothing\n"); return 1; }
    song = TUNORA_LoadSong("module", NULL);
    if (!song) { fprintf(stderr, "load failed\n"); return 1; }
    if (!TUNORA_StartRender(song) || TUNORA_Render(pcm, 4410) != 4410) {
        fprintf(stderr, "render failed\n");
        return 1;
    }
    for (i = 0; i < 2 * 4410; i++) {
        int32_t v = pcm[i] < 0 ? -pcm[i] : pcm[i];
        if (v > peak) peak = v;
    }
    TUNORA_FreeSong(song);
    VOXLER_Close();
    printf("mirelo %s: peak %d\n", MIRELO_VERSION_STRING, (int)peak);
    return peak > 0 ? 0 : 1;
}
