/* c_module.h - what the C test programs share (load_results.c,
 * tunora_api_test.c and tests/consumer/consumer.c and embedded.c, which build
 * it against an installed Mirelo): a small XM module written byte by byte,
 * file callbacks that serve one byte array under the name "module", and the
 * consumers' render check. The public header alone; C11. */
#ifndef MIRELO_TEST_C_MODULE_H
#define MIRELO_TEST_C_MODULE_H

#include <mirelo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Room for a module of c_module_write at any row count. */
#define C_MODULE_MAX 2048

/* What the module holds besides its fixed parts. */
typedef struct {
    const char *title;       /* at most 20 bytes, or NULL */
    const char *tracker;     /* at most 20 bytes, or NULL */
    const char *instrument;  /* its name, at most 22 bytes, or NULL */
    const char *sample;      /* its name, at most 22 bytes, or NULL */
    int32_t rows;            /* of the one pattern, 1..256 */
} c_module_content;

/* Where the module's parts lie, in bytes from its start. */
typedef struct {
    int32_t pattern_at;        /* the pattern header */
    int32_t instrument_at;     /* the instrument header */
    int32_t sample_header_at;  /* the sample's header */
    int32_t data_at;           /* the sample's 64 bytes */
    int32_t size;              /* the whole module */
} c_module_layout;

static inline void c_module_put16(unsigned char *at, unsigned v)
{
    at[0] = (unsigned char)(v & 255);
    at[1] = (unsigned char)(v >> 8);
}

static inline void c_module_put32(unsigned char *at, unsigned long v)
{
    c_module_put16(at, (unsigned)(v & 0xffff));
    c_module_put16(at + 2, (unsigned)(v >> 16));
}

static inline void c_module_name(unsigned char *at, const char *name)
{
    if (name) memcpy(at, name, strlen(name));
}

/* Writes into module (C_MODULE_MAX bytes) a song of one pattern over two
 * channels at speed 6 and 125 BPM, linear frequencies: C-4 of instrument 1
 * on row 0 of channel 0, the rest empty. The instrument holds one sample,
 * 64 frames of an 8-bit square wave looped forward. */
static inline c_module_layout c_module_write(unsigned char *module,
                                             const c_module_content *content)
{
    c_module_layout at;
    const int32_t cells = 2 * content->rows;
    int32_t i;
    memset(module, 0, C_MODULE_MAX);
    memcpy(module, "Extended Module: ", 17);
    c_module_name(module + 17, content->title);
    module[37] = 0x1a;
    c_module_name(module + 38, content->tracker);
    c_module_put16(module + 58, 0x0104);
    c_module_put32(module + 60, 276);
    c_module_put16(module + 64, 1);   /* song length */
    c_module_put16(module + 68, 2);   /* channels */
    c_module_put16(module + 70, 1);   /* patterns */
    c_module_put16(module + 72, 1);   /* instruments */
    c_module_put16(module + 74, 1);   /* linear frequencies */
    c_module_put16(module + 76, 6);
    c_module_put16(module + 78, 125);
    at.pattern_at = 60 + 276;         /* after the order table: pattern 0 */
    c_module_put32(module + at.pattern_at, 9);
    c_module_put16(module + at.pattern_at + 5, (unsigned)content->rows);
    c_module_put16(module + at.pattern_at + 7, (unsigned)(3 + cells - 1));
    module[at.pattern_at + 9] = 0x83;  /* note and instrument follow */
    module[at.pattern_at + 10] = 49;   /* C-4 */
    module[at.pattern_at + 11] = 1;
    for (i = 1; i < cells; i++) module[at.pattern_at + 11 + i] = 0x80;  /* empty */
    at.instrument_at = at.pattern_at + 9 + 3 + cells - 1;
    c_module_put32(module + at.instrument_at, 263);
    c_module_name(module + at.instrument_at + 4, content->instrument);
    c_module_put16(module + at.instrument_at + 27, 1);   /* samples */
    c_module_put32(module + at.instrument_at + 29, 40);  /* sample header size */
    at.sample_header_at = at.instrument_at + 263;        /* note map, envelopes: all zero */
    c_module_put32(module + at.sample_header_at, 64);      /* length */
    c_module_put32(module + at.sample_header_at + 8, 64);  /* loop length */
    module[at.sample_header_at + 12] = 64;                 /* volume */
    module[at.sample_header_at + 14] = 1;                  /* forward loop, 8-bit */
    module[at.sample_header_at + 15] = 128;                /* pan */
    c_module_name(module + at.sample_header_at + 18, content->sample);
    at.data_at = at.sample_header_at + 40;
    /* Delta-coded: +64 at the start, -128 halfway, a square wave. */
    module[at.data_at] = 64;
    module[at.data_at + 32] = 128;
    at.size = at.data_at + 64;
    return at;
}

/* The bytes the file callbacks serve, set by c_file_serve. */
static const unsigned char *c_file_bytes;
static int32_t c_file_size;

static inline void *c_file_open(const char *name)
{
    if (strcmp(name, "module") != 0) return NULL;
    return calloc(1, sizeof(int32_t)); /* the position */
}

static inline void c_file_close(void *handle) { free(handle); }

static inline int32_t c_file_read(void *buffer, int32_t size, void *handle)
{
    int32_t *position = (int32_t *)handle;
    int32_t n = size;
    if (n > c_file_size - *position) n = c_file_size - *position;
    if (n <= 0) return 0;
    memcpy(buffer, c_file_bytes + *position, (size_t)n);
    *position += n;
    return n;
}

static inline int32_t c_file_seek(void *handle, int32_t offset, uint8_t mode)
{
    int32_t *position = (int32_t *)handle;
    const int64_t base = mode == 1 ? *position : mode == 2 ? c_file_size : 0;
    const int64_t to = base + offset;
    if (mode > 2) return -1;
    *position = to < 0 ? 0 : to > c_file_size ? c_file_size : (int32_t)to;
    return 0;
}

static inline int32_t c_file_tell(void *handle) { return *(int32_t *)handle; }

/* Serves size bytes at bytes as "module" from now on, through the callbacks
 * it installs. */
static inline void c_file_serve(const unsigned char *bytes, int32_t size)
{
    c_file_bytes = bytes;
    c_file_size = size;
    VOXLER_File_SetCallbacks(c_file_open, c_file_close, c_file_read, c_file_seek, c_file_tell);
}

/* Renders a tenth of a second of song offline, frees it, closes the engine
 * and prints "mirelo VERSION: peak N", which the packaging test reads; the
 * exit status: 0 when it made sound. */
static inline int c_render_report(TUNORA_SONG *song)
{
    static int16_t pcm[2 * 4410];
    int32_t i, peak = 0;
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

#endif
