/* embedded.c - a C program that carries its module as the README's
 * "Embedding your own module" shows: the installed mirelo-bin2header turns
 * the installed demo module into music.h at build time, and the program
 * loads it from memory, renders a tenth of a second offline and checks that
 * it made sound. */
#include <mirelo.h>

#include "music.h"

#include <stdio.h>

/* The engine asks for file callbacks at its start; these open nothing. */
static void *no_open(const char *name) { (void)name; return NULL; }
static void no_close(void *handle) { (void)handle; }
static int32_t no_read(void *buffer, int32_t size, void *handle)
{
    (void)buffer, (void)size, (void)handle;
    return 0;
}
static int32_t no_seek(void *handle, int32_t offset, uint8_t mode)
{
    (void)handle, (void)offset, (void)mode;
    return -1;
}
static int32_t no_tell(void *handle) { (void)handle; return -1; }

int main(void)
{
    static int16_t pcm[2 * 4410];
    TUNORA_LOADRESULT result;
    TUNORA_SONG *song;
    int32_t i, peak = 0;
    VOXLER_File_SetCallbacks(no_open, no_close, no_read, no_seek, no_tell);
    if (!VOXLER_InitOffline(44100)) { fprintf(stderr, "init failed\n"); return 1; }
    song = TUNORA_LoadSongMemory(music, (size_t)music_size, NULL, &result);
    if (!song) { fprintf(stderr, "load failed: %s\n", result.message); return 1; }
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
