/* embedded.c - a C program that carries its module as the README's
 * "Embedding your own module" shows: the installed mirelo-bin2header turns
 * the installed demo module into music.h at build time, and the program
 * loads it from memory, renders a tenth of a second offline and checks that
 * it made sound. */
#include <mirelo.h>

#include "../support/c_module.h"
#include "music.h"

#include <stdio.h>

int main(void)
{
    TUNORA_LOADRESULT result;
    TUNORA_SONG *song;
    /* The engine asks for file callbacks at its start; these serve nothing. */
    c_file_serve(NULL, 0);
    if (!VOXLER_InitOffline(44100)) { fprintf(stderr, "init failed\n"); return 1; }
    song = TUNORA_LoadSongMemory(music, (size_t)music_size, NULL, &result);
    if (!song) { fprintf(stderr, "load failed: %s\n", result.message); return 1; }
    return c_render_report(song);
}
