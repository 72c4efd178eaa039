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
    /* The module of c_module.h with one pattern of 4 rows. */
    static unsigned char module[C_MODULE_MAX];
    const c_module_content content = {"consumer", NULL, NULL, NULL, 4};
    TUNORA_SONG *song;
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
    return c_render_report(song);
}
