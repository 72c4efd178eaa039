/* engine_threads_test.c - engines through the public header, from C: songs
 * rendered on engines of their own in threads of their own give, bit for
 * bit, what each gives rendered alone; one song on two engines at once
 * likewise; a song an engine renders is not freed under it. Songs: the
 * modules of the folder given as the first argument (the corpus, when
 * there is one) and small generated ones, in both modes. */
#include "c_module.h"

#include <dirent.h>
#include <pthread.h>

#define SONGS 8
#define RATE 44100
#define FRAMES (RATE * 3)
#define CHUNK 1000

typedef struct {
    TUNORA_SONG *song;
    int32_t mode;      /* the song's mode, set before any render */
    int32_t order;     /* where the render starts */
    uint64_t alone;    /* the hash of its render alone */
    uint64_t together; /* ... and of its render beside the others */
    int failed;
} job;

static unsigned char generated[SONGS][C_MODULE_MAX];

static uint64_t hash_pcm(uint64_t h, const int16_t *pcm, int32_t values)
{
    int32_t i;
    for (i = 0; i < values; i++) {
        h ^= (uint16_t)pcm[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

/* The song on an engine of its own from order, FRAMES frames in chunks. */
/* False when the engine does not start or the song gives no sound at all. */
static int render(TUNORA_SONG *song, int32_t order, uint64_t *hash)
{
    int32_t peak = 0, i;
    static const int32_t chunks[] = {CHUNK, 7, 884, 4096};
    int16_t pcm[2 * 4096];
    int32_t done = 0, k = 0;
    uint64_t h = 0xcbf29ce484222325ull;
    VOXLER_ENGINE *engine = VOXLER_CreateEngine(RATE);
    if (!engine || !TUNORA_EngineStartRender(engine, song, order)) {
        VOXLER_FreeEngine(engine);
        return 0;
    }
    while (done < FRAMES) {
        int32_t want = chunks[k++ % 4], got;
        if (want > FRAMES - done) want = FRAMES - done;
        got = TUNORA_EngineRender(engine, pcm, want);
        h = hash_pcm(h, pcm, 2 * got);
        for (i = 0; i < 2 * got; i++)
            if (pcm[i] > peak || -pcm[i] > peak) peak = pcm[i] < 0 ? -pcm[i] : pcm[i];
        done += want;
        if (got < want) break; /* the song ended */
    }
    VOXLER_FreeEngine(engine);
    *hash = h;
    return peak > 0;
}

static void *render_job(void *arg)
{
    job *j = (job *)arg;
    j->failed = !render(j->song, j->order, &j->together);
    return NULL;
}

/* Loads and frees the song's bytes again and again, never playing them:
 * nothing of any engine is touched. */
typedef struct {
    const unsigned char *bytes;
    size_t size;
    int failed;
} churn;

static void *churn_job(void *arg)
{
    churn *c = (churn *)arg;
    int k;
    for (k = 0; k < 50; k++) {
        TUNORA_SONG *song = TUNORA_LoadSongMemory(c->bytes, c->size, NULL, NULL);
        if (!song || !TUNORA_FreeSong(song)) c->failed = 1;
    }
    return NULL;
}

static TUNORA_SONG *load_file(const char *path)
{
    TUNORA_SONG *song = NULL;
    FILE *f = fopen(path, "rb");
    long size;
    unsigned char *bytes;
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    bytes = (unsigned char *)malloc(size > 0 ? (size_t)size : 1);
    if (bytes && size > 0 && fread(bytes, 1, (size_t)size, f) == (size_t)size)
        song = TUNORA_LoadSongMemory(bytes, (size_t)size, NULL, NULL);
    free(bytes);
    fclose(f);
    return song;
}

/* Up to SONGS modules of the folder, in the order the folder lists them. */
static int load_folder(const char *folder, TUNORA_SONG **songs)
{
    int count = 0;
    struct dirent *entry;
    DIR *dir = folder ? opendir(folder) : NULL;
    if (!dir) return 0;
    while (count < SONGS && (entry = readdir(dir)) != NULL) {
        char path[4096];
        size_t n = strlen(entry->d_name);
        if (n < 4 || strcmp(entry->d_name + n - 3, ".xm") != 0) continue;
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        if ((songs[count] = load_file(path)) != NULL) count++;
    }
    closedir(dir);
    return count;
}

static int check_threads(job *jobs, int count, const char *what)
{
    pthread_t threads[SONGS];
    int i, bad = 0;
    for (i = 0; i < count; i++) pthread_create(&threads[i], NULL, render_job, &jobs[i]);
    for (i = 0; i < count; i++) pthread_join(threads[i], NULL);
    for (i = 0; i < count; i++) {
        if (!jobs[i].failed && jobs[i].together == jobs[i].alone) continue;
        fprintf(stderr, "%s: song %d rendered beside the others differs from alone\n", what, i);
        bad = 1;
    }
    return bad;
}

int main(int argc, char **argv)
{
    TUNORA_SONG *songs[SONGS] = {0};
    job jobs[SONGS];
    int count = load_folder(argc > 1 ? argv[1] : NULL, songs), i, bad = 0;
    VOXLER_ENGINE *holder;
    for (i = count; i < SONGS; i++) {
        c_module_content content = {"generated", NULL, NULL, NULL, 4 + 9 * i};
        c_module_layout at = c_module_write(generated[i], &content);
        songs[i] = TUNORA_LoadSongMemory(generated[i], (size_t)at.size, NULL, NULL);
        if (!songs[i]) {
            fprintf(stderr, "generated song %d does not load\n", i);
            return 1;
        }
    }
    printf("%d corpus songs, %d generated\n", count, SONGS - count);

    /* Eight songs, every other one in tracker mode, each alone and then all
     * on eight threads at once. */
    for (i = 0; i < SONGS; i++) {
        jobs[i].song = songs[i];
        jobs[i].mode = i % 2 ? TUNORA_MODE_TRACKER : TUNORA_MODE_DESIGNED;
        jobs[i].order = 0;
        TUNORA_SetMode(songs[i], jobs[i].mode);
        if (!render(songs[i], 0, &jobs[i].alone)) {
            fprintf(stderr, "song %d does not render on an engine\n", i);
            return 1;
        }
    }
    bad |= check_threads(jobs, SONGS, "eight songs");

    /* One song on two engines at once, from the top and from order 1. */
    for (i = 0; i < 2; i++) {
        jobs[i].song = songs[0];
        jobs[i].order = i;
        if (!render(songs[0], i, &jobs[i].alone)) return 1;
    }
    bad |= check_threads(jobs, 2, "one song on two engines");

    /* Eight threads loading and freeing songs while the default engine
     * renders one: the render is what it is alone. */
    {
        pthread_t threads[SONGS];
        churn churns[SONGS];
        int16_t pcm[2 * CHUNK];
        uint64_t alone = 0xcbf29ce484222325ull, beside = 0xcbf29ce484222325ull;
        int32_t k;
        c_module_content content = {"churned", NULL, NULL, NULL, 16};
        c_module_layout at = c_module_write(generated[0], &content);
        VOXLER_InitOffline(RATE);
        TUNORA_StartRender(songs[2]);
        for (k = 0; k < 100; k++) alone = hash_pcm(alone, pcm, 2 * TUNORA_Render(pcm, CHUNK));
        TUNORA_StartRender(songs[2]);
        for (i = 0; i < SONGS; i++) {
            churns[i].bytes = generated[0];
            churns[i].size = (size_t)at.size;
            churns[i].failed = 0;
            pthread_create(&threads[i], NULL, churn_job, &churns[i]);
        }
        for (k = 0; k < 100; k++) beside = hash_pcm(beside, pcm, 2 * TUNORA_Render(pcm, CHUNK));
        for (i = 0; i < SONGS; i++) {
            pthread_join(threads[i], NULL);
            if (churns[i].failed) bad = 1;
        }
        if (beside != alone) {
            fprintf(stderr, "songs loaded and freed beside a render changed it\n");
            bad = 1;
        }
        TUNORA_StopSong(songs[2]);
    }

    /* A song an engine renders is not freed under it; once the engine
     * stops, it is. */
    holder = VOXLER_CreateEngine(RATE);
    if (!holder || !TUNORA_EngineStartRender(holder, songs[1], 0)) return 1;
    if (TUNORA_FreeSong(songs[1]) || TUNORA_GetLastResult() != TUNORA_ERROR_STATE) {
        fprintf(stderr, "a song an engine renders was freed\n");
        bad = 1;
    }
    TUNORA_EngineStop(holder);
    VOXLER_FreeEngine(holder);

    for (i = 0; i < SONGS; i++) {
        if (!TUNORA_FreeSong(songs[i])) {
            fprintf(stderr, "song %d cannot be freed after its engines\n", i);
            bad = 1;
        }
    }
    printf("%d passed, %d failed\n", bad ? 0 : 1, bad ? 1 : 0);
    return bad;
}
