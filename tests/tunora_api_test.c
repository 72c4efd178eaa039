/* tunora_api_test.c - the public calls as a C program sees them, through
 * mirelo.h alone: the modes of the engine and the calls each refuses, the
 * reasons they give, call orders that once broke (init, close or another
 * rate while a song plays or renders), position calls for a song that does
 * not play, a song's end and repeat, the row walk, and a freed song passed
 * back. Runs with SDL's dummy audio driver; prints "N passed, N failed". */
#include <mirelo.h>

#include "support/c_module.h"

#include <stdio.h>

static int passed, failed;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (cond) {                                                          \
            passed++;                                                        \
        } else {                                                             \
            failed++;                                                        \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                    \
    } while (0)

static int16_t pcm[2 * 4096];

/* The rows a walk reports, checked against the module's one pattern of 16
 * rows at speed 6 and 125 BPM (882 frames a tick at 44100 Hz). */
typedef struct {
    int32_t rows;       /* reported so far */
    int32_t stopafter;  /* the callback says stop at this many; 0: never */
    int32_t wrong;      /* rows unlike the module's */
} row_log;

static bool log_row(const TUNORA_ROWEVENT *row, void *user)
{
    row_log *log = (row_log *)user;
    const int32_t n = log->rows++;
    if (row->order != 0 || row->row != n % 16 || row->tempo != 6 || row->bpm != 125 ||
        row->frame != (uint64_t)n * 6u * 882u || row->lap != n / 16)
        log->wrong++;
    return log->stopafter == 0 || log->rows < log->stopafter;
}

/* Before any init: a song loads, but nothing can start. */
static void before_init(void)
{
    TUNORA_SONG *song = TUNORA_LoadSong("module", NULL);
    TUNORA_LENGTH length;
    row_log log = {0, 0, 0};
    CHECK(song != NULL);
    CHECK(!TUNORA_PlaySong(song));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(!TUNORA_StartRender(song));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(TUNORA_Render(pcm, 100) == 0);
    CHECK(!TUNORA_GetLength(song, 0, &length));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(!TUNORA_WalkRows(song, 0, log_row, &log));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(log.rows == 0);
    /* A rate of its own needs no engine. */
    CHECK(TUNORA_GetLength(song, 44100, &length));
    CHECK(TUNORA_WalkRows(song, 44100, log_row, &log));
    CHECK(log.rows == 16 && log.wrong == 0);
    CHECK(length.frames == 16u * 6u * 882u);
    CHECK(length.ms == length.frames * 1000u / 44100u);
    CHECK(!VOXLER_Init(100));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(TUNORA_FreeSong(song));
}

/* Offline: no device calls; another rate stops the render, which then
 * gives nothing (its buffers were of the old size). */
static void offline(void)
{
    TUNORA_SONG *song = TUNORA_LoadSong("module", NULL);
    TUNORA_POSITION where;
    CHECK(VOXLER_InitOffline(44100));
    CHECK(!TUNORA_PlaySong(song));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(TUNORA_StartRender(song));
    CHECK(TUNORA_GetLastResult() == TUNORA_OK);
    CHECK(TUNORA_Render(pcm, 4096) == 4096);
    CHECK(TUNORA_GetPosition(song, &where) && where.frames == 4096 && where.ms == 92);
    CHECK(VOXLER_InitOffline(22050));
    CHECK(TUNORA_Render(pcm, 4096) == 0);
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(!TUNORA_GetPosition(song, &where));
    CHECK(TUNORA_StartRender(song));
    CHECK(TUNORA_Render(pcm, 4096) == 4096);
    CHECK(VOXLER_Init(44100) || TUNORA_GetLastResult() == TUNORA_ERROR_OPEN);
    CHECK(TUNORA_Render(pcm, 4096) == 0);
    CHECK(TUNORA_FreeSong(song));
}

/* One lap, then the end: fewer frames, then none, and the position says so. */
static void end_and_repeat(void)
{
    TUNORA_SONG *song = TUNORA_LoadSong("module", NULL);
    TUNORA_POSITION where;
    uint64_t total = 0;
    int32_t n;
    CHECK(VOXLER_InitOffline(44100));
    CHECK(!TUNORA_SetRepeat(song, -2));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(TUNORA_SetRepeat(song, 1));
    CHECK(TUNORA_StartRender(song));
    while ((n = TUNORA_Render(pcm, 4096)) > 0) total += (uint64_t)n;
    CHECK(total == 2u * 16u * 6u * 882u);
    CHECK(TUNORA_GetPosition(song, &where) && where.ended && where.laps == 1);
    CHECK(where.frames == total && where.tempo == 6 && where.bpm == 125);
    CHECK(TUNORA_FreeSong(song));
}

/* Every row of every lap the repeat asks for, one lap when it plays
 * forever, a stop from the callback, and refusals that report no row. */
static void row_walk(void)
{
    TUNORA_SONG *song = TUNORA_LoadSong("module", NULL);
    row_log log = {0, 0, 0};
    CHECK(VOXLER_InitOffline(44100));
    CHECK(TUNORA_WalkRows(song, 0, log_row, &log));
    CHECK(log.rows == 16 && log.wrong == 0);
    CHECK(TUNORA_SetRepeat(song, 2));
    log.rows = 0;
    CHECK(TUNORA_WalkRows(song, 44100, log_row, &log));
    CHECK(log.rows == 48 && log.wrong == 0);
    log.rows = 0;
    log.stopafter = 20;
    CHECK(TUNORA_WalkRows(song, 0, log_row, &log));
    CHECK(TUNORA_GetLastResult() == TUNORA_OK);
    CHECK(log.rows == 20 && log.wrong == 0);
    log.rows = 0;
    CHECK(!TUNORA_WalkRows(NULL, 0, log_row, &log));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(!TUNORA_WalkRows(song, 0, NULL, &log));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(!TUNORA_WalkRows(song, 100, log_row, &log));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(!TUNORA_WalkRows(song, -44100, log_row, &log));
    CHECK(log.rows == 0);
    CHECK(TUNORA_FreeSong(song));
}

/* The device (SDL's dummy driver): a render is refused while it plays;
 * init, another rate or close while it plays stop it first. */
static void device(void)
{
    TUNORA_SONG *song = TUNORA_LoadSong("module", NULL);
    TUNORA_SONG *other = TUNORA_LoadSong("module", NULL);
    TUNORA_POSITION where;
    if (!VOXLER_Init(44100)) {
        printf("no audio device: the device cases are skipped\n");
        TUNORA_FreeSong(song);
        TUNORA_FreeSong(other);
        return;
    }
    CHECK(TUNORA_PlaySong(song));
    CHECK(TUNORA_Render(pcm, 100) == 0);
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(TUNORA_GetPosition(song, &where) && where.bpm == 125);
    CHECK(!TUNORA_GetPosition(other, &where));
    CHECK(TUNORA_GetOrder(other) == 0 && TUNORA_GetRow(other) == 0);
    CHECK(!TUNORA_Seek(other, 10));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(TUNORA_Seek(song, 30000));
    CHECK(VOXLER_Init(48000));
    CHECK(!TUNORA_GetPosition(song, &where));
    CHECK(TUNORA_PlaySong(song));
    VOXLER_Close();
    CHECK(!TUNORA_GetPosition(song, &where));
    CHECK(!TUNORA_PlaySong(song));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_STATE);
    CHECK(VOXLER_Init(44100));
    CHECK(TUNORA_PlaySong(other));
    CHECK(TUNORA_StartRender(song)); /* stops the device's song */
    CHECK(!TUNORA_GetPosition(other, &where));
    CHECK(TUNORA_Render(pcm, 100) == 100);
    CHECK(TUNORA_FreeSong(other));
    CHECK(TUNORA_FreeSong(song));
    VOXLER_Close();
}

/* Arguments out of range are refused with a reason. */
static void arguments(void)
{
    TUNORA_SONG *song = TUNORA_LoadSong("module", NULL);
    TUNORA_LENGTH length;
    TUNORA_LEVELS levels;
    CHECK(VOXLER_InitOffline(44100));
    CHECK(!TUNORA_GetLength(NULL, 0, &length));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(!TUNORA_GetLength(song, 0, NULL));
    CHECK(!TUNORA_GetLength(song, 100, &length));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(!TUNORA_SetChannelMute(song, 2, true)); /* two channels */
    CHECK(!TUNORA_SetChannelMute(song, -1, true));
    CHECK(TUNORA_SetChannelMute(song, 1, true));
    CHECK(!TUNORA_SetRepeat(NULL, 0));
    CHECK(!TUNORA_Seek(song, 0));
    CHECK(!TUNORA_GetLevels(song, &levels));
    CHECK(TUNORA_StartRender(song));
    CHECK(TUNORA_Render(NULL, 10) == 0);
    CHECK(TUNORA_RenderFloat(NULL, 10) == 0);
    CHECK(TUNORA_Render(pcm, -5) == 0);
    CHECK(TUNORA_GetLevels(song, &levels) || TUNORA_Render(pcm, 10) == 10);
    CHECK(!TUNORA_GetLevels(song, NULL));
    CHECK(TUNORA_FreeSong(song));
}

/* A freed song passed back is refused while its memory says so. The case
 * reads freed memory on purpose (as a careless caller would): the address
 * and thread sanitizers report that read themselves, so it is not run in
 * their builds. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define API_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define API_TEST_SANITIZED 1
#endif
#endif

static void freed_song(void)
{
#if !defined(API_TEST_SANITIZED)
    TUNORA_SONG *song = TUNORA_LoadSong("module", NULL);
    CHECK(VOXLER_InitOffline(44100));
    CHECK(TUNORA_FreeSong(song));
    CHECK(!TUNORA_StartRender(song));
    CHECK(TUNORA_GetLastResult() == TUNORA_ERROR_ARGUMENT);
    CHECK(!TUNORA_FreeSong(song));
    CHECK(!TUNORA_PlaySong(song));
#endif
}

int main(void)
{
    /* The module of c_module.h with one pattern of 16 rows. */
    static unsigned char module[C_MODULE_MAX];
    const c_module_content content = {"api test", NULL, NULL, NULL, 16};
    c_file_serve(module, c_module_write(module, &content).size);
    before_init();
    offline();
    end_and_repeat();
    row_walk();
    device();
    arguments();
    freed_song();
    VOXLER_Close();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
