/* consumer.c - a tiny C program built against an installed Mirelo: it
 * checks the run-time version against the header's, serves the small module
 * of the tests' c_module.h from memory through the file callbacks, renders
 * a tenth of a second offline and checks that it made sound. Given
 * "no-device", it also checks that VOXLER_Init fails cleanly, as in a build
 * without the device. */
#include <mirelo.h>

#include "../support/c_module.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    static int16_t pcm[2 * 4410];
    /* The module of c_module.h with one pattern of 4 rows. */
    static unsigned char module[C_MODULE_MAX];
    const c_module_content content = {"consumer", NULL, NULL, NULL, 4};
    TUNORA_SONG *song;
    int32_t i, peak = 0;
    if (MIRELO_GetVersion() != MIRELO_VERSION) {
        fprintf(stderr, "library version %#lx, header %#lx\n",
                (unsigned long)MIRELO_GetVersion(), (unsigned long)MIRELO_VERSION);
        return 1;
    }
    c_file_serve(module, c_module_write(module, &content).size);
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
