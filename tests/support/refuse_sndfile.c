// refuse_sndfile.c - preloaded into the player by tests/player_sound_file_test:
// every dlopen of a name holding "sndfile" fails as on a system without
// libsndfile, with the loader's kind of reason for dlerror; every other
// library is opened by the real dlopen.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

// dlerror's text is per thread, as the loader's own is.
static __thread char refusal[512];
static __thread int refused;

void *dlopen(const char *name, int flags)
{
    if (name && strstr(name, "sndfile")) {
        snprintf(refusal, sizeof refusal, "%s: cannot open shared object file: No such file or directory",
                 name);
        refused = 1;
        return NULL;
    }
    refused = 0;
    void *(*real)(const char *, int) = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
    return real ? real(name, flags) : NULL;
}

// The refusal once, as dlerror clears what it returns; then the loader's own.
char *dlerror(void)
{
    if (refused) {
        refused = 0;
        return refusal;
    }
    char *(*real)(void) = (char *(*)(void))dlsym(RTLD_NEXT, "dlerror");
    return real ? real() : NULL;
}
