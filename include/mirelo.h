/*
 * mirelo.h - the public face of the Mirelo XM replay library.
 *
 * Two layers: the sound layer (VOXLER_: file callbacks, output device, mixer
 * voices) and the music layer (TUNORA_: songs, the XM loader and player).
 * Usable from C and C++. Every call runs on the caller's thread; all but the
 * position queries belong to one thread (see "Call order and threads").
 *
 * Playing through the audio device:
 *
 *     VOXLER_File_SetCallbacks(my_open, my_close, my_read, my_seek, my_tell);
 *     if (!VOXLER_Init(44100)) return 1;            // opens the device
 *     TUNORA_SONG *song = TUNORA_LoadSong("tune.xm", NULL);
 *     TUNORA_PlaySong(song);                        // a refill thread plays it
 *     ...                                           // TUNORA_GetOrder/GetRow
 *     TUNORA_FreeSong(song);                        // stops, then frees
 *
 * Pulling PCM yourself (games, engines, file writers): no device, no thread.
 *
 *     VOXLER_File_SetCallbacks(my_open, my_close, my_read, my_seek, my_tell);
 *     VOXLER_InitOffline(48000);
 *     TUNORA_SONG *song = TUNORA_LoadSong("tune.xm", NULL);
 *     TUNORA_StartRender(song);
 *     int16_t pcm[2 * 1024];                        // left, right, left, ...
 *     while (running) {
 *         TUNORA_Render(pcm, 1024);                 // any number of frames
 *         submit(pcm, 1024);
 *     }
 *     TUNORA_FreeSong(song);
 *
 * A whole song to its end, then a seek:
 *
 *     TUNORA_SetRepeat(song, 0);                    // one lap, then the end
 *     TUNORA_StartRender(song);
 *     int32_t n;
 *     while ((n = TUNORA_Render(pcm, 1024)) > 0) submit(pcm, n);
 *     TUNORA_StartRender(song);
 *     TUNORA_SeekMs(song, 90000);                   // 1:30, bit for bit as heard there
 */
#ifndef MIRELO_H
#define MIRELO_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The version of this header. The build takes its version from these lines. */
#define MIRELO_VERSION_MAJOR 1
#define MIRELO_VERSION_MINOR 0
#define MIRELO_VERSION_PATCH 0
#define MIRELO_VERSION_STRING "1.0.0"
/* The three numbers in one, as MIRELO_GetVersion gives them: 0x010000 is 1.0.0. */
#define MIRELO_VERSION \
    ((MIRELO_VERSION_MAJOR << 16) | (MIRELO_VERSION_MINOR << 8) | MIRELO_VERSION_PATCH)

/* Marks what the shared library exports: the calls and records of this header
 * and nothing else. */
#if defined(__GNUC__) || defined(__clang__)
#define MIRELO_API __attribute__((visibility("default")))
#else
#define MIRELO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library linked at run time, (major << 16) | (minor << 8)
 * | patch; compare with MIRELO_VERSION, the header's. Any thread, any time. */
MIRELO_API uint32_t MIRELO_GetVersion(void);

/* ------------------------------------------------------------------------
 * File callbacks. The library reads every byte of a module through these.
 * ------------------------------------------------------------------------ */

/* Opens the named module; null means failure. The name is passed unchanged. */
typedef void *(*VOXLER_FILE_OPENCALLBACK)(const char *name);
/* Releases everything the open created. */
typedef void (*VOXLER_FILE_CLOSECALLBACK)(void *handle);
/* Copies up to size bytes at the current position, advances, returns the count. */
typedef int32_t (*VOXLER_FILE_READCALLBACK)(void *buffer, int32_t size, void *handle);
/* mode 0: from the start, 1: from the current position, 2: from the end. */
typedef int32_t (*VOXLER_FILE_SEEKCALLBACK)(void *handle, int32_t offset, uint8_t mode);
/* The current position in bytes from the start. */
typedef int32_t (*VOXLER_FILE_TELLCALLBACK)(void *handle);

/* The library's handle of one open module. */
typedef struct VOXLER_FILE {
    uint8_t openflag;   /* as given to VOXLER_File_Open; not read */
    void *userhandle;   /* what the open callback returned */
    int32_t openvalue;  /* as given to VOXLER_File_Open; not read */
} VOXLER_FILE;

/* Installs all five callbacks; if any one is null, clears all five. */
MIRELO_API void VOXLER_File_SetCallbacks(VOXLER_FILE_OPENCALLBACK open,
                                         VOXLER_FILE_CLOSECALLBACK close,
                                         VOXLER_FILE_READCALLBACK read,
                                         VOXLER_FILE_SEEKCALLBACK seek,
                                         VOXLER_FILE_TELLCALLBACK tell);

/* ------------------------------------------------------------------------
 * Song records. A loaded song is one tree that the song owns.
 * ------------------------------------------------------------------------ */

/* Mono signed 16-bit sample data with 8 spare frames after it; the frame at
 * loopstart + looplength is the guard frame the interpolation reads. */
typedef struct TUNORA_SAMPLE {
    int16_t *data;        /* length + 8 frames, or null when length is 0 */
    uint32_t length;      /* frames */
    uint32_t loopstart;   /* frames; 0 without a loop */
    uint32_t looplength;  /* frames; equals length without a loop, >= 1 */
    uint8_t volume;       /* default volume 0..64 */
    int8_t finetune;      /* -128..127; the set-finetune effect overwrites it */
    int32_t pan;          /* default pan 0..255, 128 the centre */
    uint8_t bits;         /* 8 or 16 while loading; 16 once in memory */
    uint8_t loopmode;     /* 1 none, 2 forward, 4 ping-pong (0: dummy only) */
    int8_t relativenote;  /* semitones added to the note */
    char name[68];        /* UTF-8, NUL-terminated: rawname with CP437 letters
                             converted, control bytes as spaces, trailing
                             spaces dropped; at most 66 bytes */
    uint8_t rawname[22];  /* the name's bytes as the file stores them */
} TUNORA_SAMPLE;

typedef struct TUNORA_ENVPOINT {
    uint16_t tick;   /* ticks from the envelope's start */
    uint16_t value;  /* 0..64 (volume: 64 full; pan: 32 centre) */
} TUNORA_ENVPOINT;

/* Sample slots of an instrument; a file's samples beyond these are skipped. */
#define TUNORA_SAMPLESLOTS 32

typedef struct TUNORA_INSTRUMENT {
    int32_t samplecount;            /* owned samples, 0..TUNORA_SAMPLESLOTS */
    TUNORA_SAMPLE *sample[TUNORA_SAMPLESLOTS]; /* slots >= samplecount: TUNORA_DummySample */
    uint8_t notemap[96];            /* sample slot per note 0..95; a slot not
                                       held (>= samplecount) plays the dummy */
    TUNORA_ENVPOINT volenv[20];     /* first 12 from the file, rest zero */
    TUNORA_ENVPOINT panenv[20];
    uint8_t volenvcount;            /* points 0..12 */
    uint8_t panenvcount;
    uint8_t volsustain;             /* point indices, below the count */
    uint8_t volloopstart;
    uint8_t volloopend;
    uint8_t pansustain;
    uint8_t panloopstart;
    uint8_t panloopend;
    uint8_t volenvflags;            /* bit 0 on, bit 1 sustain, bit 2 loop */
    uint8_t panenvflags;
    uint8_t vibtype;                /* auto-vibrato waveform 0..3 */
    uint8_t vibsweep;               /* ticks to full depth; 0 = at once */
    uint8_t vibdepth;               /* auto-vibrato depth */
    uint8_t vibrate;                /* position step per tick, 256 a cycle */
    uint16_t fadeout;               /* per tick after key off, 65536 = full */
    char name[68];                  /* UTF-8, cleaned as TUNORA_SAMPLE.name */
    uint8_t rawname[22];            /* the name's bytes as the file stores them */
} TUNORA_INSTRUMENT;

typedef struct TUNORA_NOTE {
    uint8_t note;        /* 0 none, 1..96, 255 key off */
    uint8_t instrument;  /* 0 none, 1..128 */
    uint8_t volume;      /* volume-column byte */
    uint8_t effect;      /* 0..35 */
    uint8_t param;
} TUNORA_NOTE;

typedef struct TUNORA_PATTERN {
    int32_t rows;        /* rows in data, 1..256 */
    TUNORA_NOTE *data;   /* rows x channelcount cells, row by row; the song's
                            emptygrid for a pattern without cells */
} TUNORA_PATTERN;

typedef struct TUNORA_SONG TUNORA_SONG;
typedef void (*TUNORA_SONGHOOK)(TUNORA_SONG *song);
/* Delivers one sample's plain PCM (8-bit signed, or 16-bit signed in machine
 * order) into buffer in place of the file's data; size is the byte count the
 * file stores (for a 4-bit packed sample: its frames, delivered as 8-bit),
 * bits 8 or 16, instrument counted from 0 in file order, sample the slot from
 * 0. The buffer holds size bytes and more. The result is ignored. */
typedef int32_t (*TUNORA_SAMPLELOADER)(void *buffer, int32_t size, int32_t bits,
                                       int32_t instrument, int32_t sample);

/* One loaded song. What a caller may read while it plays or renders, from
 * any thread: the records the loader built, which nothing writes after the
 * load - the header values (songlength to defaultbpm, ordertable,
 * defaultglobalvol), the names and version, the patterns with their cells
 * and emptygrid, the instruments with everything in them, and the samples'
 * data, lengths, loops, volumes, pans, finetunes and names. Nothing of a
 * loaded song is written while it plays: each engine plays its own copy of
 * this record (the tree shared, the playback fields its own) and keeps the
 * finetunes the set-finetune effect (E5y) sets, so every playback starts
 * from the loaded ones. The shared dummy instrument and sample are never
 * written. The playback fields (samplesleft, samplespertick, globalvol to
 * syncmarker, cellrow, delayrepeats, loopnextrow, nextrowlooped) of this
 * record are not the playback's: read where a song stands through the
 * queries. magic and state are the library's. mode, the hooks and
 * sampleloader are the caller's, to be set while no engine plays the song;
 * the hooks are called with the engine's copy of the record. */
struct TUNORA_SONG {
    TUNORA_PATTERN *pattern;        /* patterncount patterns */
    TUNORA_INSTRUMENT *instrument;  /* instrumentcount instruments */
    int32_t samplesleft;            /* frames still to mix before the next tick */
    int32_t samplespertick;         /* frames per tick, >= 1 */
    uint16_t songlength;            /* order entries played, 1..256 */
    uint16_t restartpos;            /* order after the last one, < songlength */
    uint16_t channelcount;          /* channels per row, 1..32 */
    int32_t patternsused;           /* highest pattern in the order list + 1 */
    int32_t patterncount;           /* entries of pattern */
    uint16_t instrumentcount;       /* entries of instrument, 0..128 */
    uint16_t flags;                 /* bit 0: linear frequency table */
    uint16_t defaulttempo;          /* ticks per row at the start */
    uint16_t defaultbpm;            /* BPM at the start, as read */
    uint8_t ordertable[256];        /* pattern number per order position */
    uint8_t defaultglobalvol;       /* 64 */
    int32_t globalvol;              /* 0..64 */
    uint8_t globalvolslide;         /* global volume slide memory */
    int32_t tick;                   /* tick within the row, from 0 */
    int32_t tempo;                  /* ticks per row */
    int32_t bpm;                    /* beats per minute */
    int32_t row;                    /* current row */
    int32_t order;                  /* current order position */
    int32_t rowdelay;               /* extra ticks of the row (pattern delay) */
    int32_t nextrow;                /* -1: none */
    int32_t nextorder;              /* -1: none */
    int32_t elapsedms;              /* ms of audio rendered since the start */
    int32_t syncmarker;             /* 0 before the first row, -1 or Zxx */
    TUNORA_SONGHOOK onplay;         /* called by TUNORA_PlaySong when set */
    TUNORA_SONGHOOK ontick;         /* one tick of the player */
    TUNORA_SAMPLELOADER sampleloader;
    int32_t cellrow;                /* row whose cells this row's later ticks
                                       continue; a pattern loop moves row, not it */
    int32_t mode;                   /* TUNORA_MODE_DESIGNED or _TRACKER; set it
                                       with TUNORA_SetMode */
    int32_t delayrepeats;           /* tracker mode: EEy of the current row, 0..15;
                                       the row's last one counts */
    int32_t loopnextrow;            /* tracker mode: row the next pattern starts at
                                       after a pattern loop ran in this one, 0..255 */
    int32_t nextrowlooped;          /* tracker mode: 1 when the row planned next is
                                       one a pattern loop sent the song to, entered
                                       even past its pattern's end (an empty row) */
    char title[64];                 /* the module's name, UTF-8, cleaned as
                                       TUNORA_SAMPLE.name; at most 60 bytes */
    char tracker[64];               /* the name of the program that saved it, the same */
    uint16_t version;               /* format version word, 0x0104 for FT2 files,
                                       0x0102 for old ones */
    uint8_t rawtitle[20];           /* the title's bytes as the file stores them */
    uint8_t rawtracker[20];         /* the tracker name's bytes, the same */
    TUNORA_NOTE *emptygrid;         /* 256 x channelcount empty cells that every
                                       pattern without cells shares (read only);
                                       null when none does */
    uint32_t magic;                 /* TUNORA_SONG_FREED once freed; the library's */
    struct TUNORA_SONGSTATE *state; /* the library's own: repeat, mutes, lap
                                       bookkeeping, seek points; null until used */
};

/* The word TUNORA_FreeSong leaves in a song's magic before it releases it. */
#define TUNORA_SONG_FREED 0x0DEADFEEu

/* Stand in for a missing instrument or sample; shared by all songs. */
extern MIRELO_API TUNORA_INSTRUMENT TUNORA_DummyInstrument;
extern MIRELO_API TUNORA_SAMPLE TUNORA_DummySample;

/* ------------------------------------------------------------------------
 * Sound layer.
 *
 * Call order and threads: the calls of this section and the next act on the
 * default engine, and run on one thread at a time, the "main" thread: any
 * thread, where the program orders the calls itself (under its own lock, as
 * from an audio callback's thread, or by handing the work over); the
 * position queries (GetOrder, GetRow, GetPosition, GetLevels) any thread may
 * call at any time: while a song plays, across its stop, restart, seek and
 * free. Loading songs, TUNORA_GetLength and TUNORA_WalkRows may also run on
 * other threads at the same time (they use engines of their own); see
 * "Engines" for the rest. A song plays
 * either on the device (TUNORA_PlaySong, after VOXLER_Init) or is rendered
 * (TUNORA_StartRender, after VOXLER_Init or VOXLER_InitOffline): each has its
 * own calls, and a call of the other kind is refused with
 * TUNORA_ERROR_STATE.
 * ------------------------------------------------------------------------ */

/* Opens the default audio output for 16-bit stereo at mixrate (Hz) and sets
 * the engine up: 20 ms blocks, a looping buffer of 100 blocks, 2.9 ms ramps.
 * A song that plays or renders is stopped first (its buffers belong to the
 * old rate). False when the file callbacks are not installed, the rate
 * cannot be served (below 345 Hz or above 768000 Hz: TUNORA_ERROR_ARGUMENT)
 * or no device opens (TUNORA_ERROR_OPEN; TUNORA_ERROR_MEMORY when its
 * handle cannot be allocated), and always in a library built
 * without the device (MIRELO_DEVICE=OFF), which plays through
 * VOXLER_InitOffline and TUNORA_Render only; sets the result. */
MIRELO_API bool VOXLER_Init(int32_t mixrate);
/* Why the last VOXLER_Init opened no device, as one line of text for the
 * user: SDL2 is not installed (the library loads it when a device is first
 * opened, so programs that only render never need it), SDL's own reason (no
 * audio server, no such driver), or a build without the device. Never null;
 * meaningful after VOXLER_Init returned false for a device, on the thread
 * that called it (SDL keeps its reason per thread). */
MIRELO_API const char *VOXLER_GetDeviceError(void);
/* Like VOXLER_Init but opens no device (and closes one that is open): for
 * TUNORA_StartRender only. Stops a song that plays or renders first. Needs
 * no file callbacks: a program that loads only with TUNORA_LoadSongMemory
 * installs none (TUNORA_LoadSong then fails, its result saying so). */
MIRELO_API bool VOXLER_InitOffline(int32_t mixrate);
/* Stops a song that plays on the device (the refill thread ends first), then
 * closes the device. A render goes on: it needs no device. */
MIRELO_API void VOXLER_Close(void);
/* Pauses (true) or resumes (false) the device's playback; the refill thread
 * follows the device, so the music pauses with it. */
MIRELO_API void VOXLER_Pause(bool paused);
/* Gain of the mix in millibel (1/100 dB), applied to the float mix before
 * the 16-bit clip: 0 (the default) leaves the output as designed, bit for
 * bit; -600 is half the amplitude. Held to -10000 .. +2400. On the device
 * it applies where the device takes the audio, after the audio rendered
 * ahead: heard within one period of the device (VOXLER_SetLatency); in a
 * render from the next block rendered. VOXLER_EngineFade moves it over a
 * time. */
MIRELO_API void VOXLER_SetGain(int32_t millibel);
/* The device's period in ms, for the next VOXLER_Init (the device open
 * keeps its own): held to 15 .. 2000; 160 by default (7,104 frames at
 * 44.1 kHz, 161 ms: a period is whole 64-frame units at least this long).
 * The device takes this much audio at a time, so a gain
 * change or a fade is heard within about one and a half periods plus what
 * the sound server holds. The cost: each period wakes the device's audio thread once,
 * and a shorter period costs more processor time and drops out sooner
 * when the machine is busy (docs/library.md gives measured costs); a
 * longer one costs a little memory. Main thread. */
MIRELO_API void VOXLER_SetLatency(int32_t ms);
MIRELO_API int32_t VOXLER_GetLatency(void);
/* Stereo separation in percent: 100 (the default) as designed, bit for bit;
 * 0 mono (both sides their mean), 200 twice the difference of the sides.
 * Held to 0 .. 200. Takes effect from the next block rendered; on the
 * device as a mute does (TUNORA_SetChannelMute). */
MIRELO_API void VOXLER_SetStereoSeparation(int32_t percent);
/* The default engine's interpolation, ramps and dither: see
 * VOXLER_EngineSetInterpolation, VOXLER_EngineSetRamp and
 * VOXLER_EngineSetDither under "Engines". False for a value not listed. */
MIRELO_API bool VOXLER_SetInterpolation(int32_t interpolation);
MIRELO_API bool VOXLER_SetRamp(int32_t changes, int32_t attacks);
MIRELO_API bool VOXLER_SetDither(int32_t dither, uint32_t seed);

/* ------------------------------------------------------------------------
 * Songs.
 * ------------------------------------------------------------------------ */

/* Loads an XM module through the file callbacks; name goes to the open
 * callback unchanged. sampleloader may be null. Null on any failure, with
 * nothing left allocated. TUNORA_LoadSongEx without a result. */
MIRELO_API TUNORA_SONG *TUNORA_LoadSong(const char *name, TUNORA_SAMPLELOADER sampleloader);

/* Result of a call that can fail, and why. */
typedef int32_t TUNORA_RESULT;
enum {
    TUNORA_OK = 0,
    TUNORA_ERROR_OPEN,         /* the module could not be opened (no callbacks, open
                                  failed, no data) */
    TUNORA_ERROR_NOT_XM,       /* not an XM module; the message names the format when known */
    TUNORA_ERROR_UNSUPPORTED,  /* an XM variant this library cannot play (more than 32
                                  channels, a format version whose layout does not fit) */
    TUNORA_ERROR_TRUNCATED,    /* ends before the parts needed to play it (inside the
                                  signature or the song header with its order list) */
    TUNORA_ERROR_MALFORMED,    /* counts or sizes no playable module has */
    TUNORA_ERROR_MEMORY,       /* an allocation failed */
    TUNORA_ERROR_ARGUMENT,     /* a null or out-of-range argument (used by other calls too) */
    TUNORA_ERROR_STATE,        /* not allowed in the engine's present state (used by other calls) */
    TUNORA_ERROR_CALLBACK      /* the file callbacks broke their contract (a tell that runs
                                  backwards, ahead of a read or behind it): the file is not
                                  to blame */
};

/* Flags of TUNORA_LOADRESULT.warnings: the module loaded, with repairs. */
/* The file ends inside sample data: each cut sample keeps its frames and the
 * missing ones play as silence (never more than the file's size in all). */
#define TUNORA_WARNING_SAMPLES_CUT         0x0001u
/* The file ends inside pattern data: the patterns that are whole load, the
 * cut one and those after it are empty (the cut one keeps its rows, the
 * others get 64). */
#define TUNORA_WARNING_PATTERNS_CUT        0x0002u
/* The file ends before its last instruments: those play as silence. */
#define TUNORA_WARNING_INSTRUMENTS_MISSING 0x0004u
/* Values out of range were made safe: a song length above 256 or of 0, a
 * restart position outside the song, a negative tempo, envelope point counts
 * above 12 or indices past the points, a sample loop past the sample's end,
 * an instrument header too small for its own fields. */
#define TUNORA_WARNING_CLAMPED             0x0008u
/* An instrument holds more than TUNORA_SAMPLESLOTS samples: the rest are
 * skipped (their data too, so what follows loads). */
#define TUNORA_WARNING_SAMPLES_SKIPPED     0x0010u
/* The order list names patterns the file lacks: they play as 64 empty rows. */
#define TUNORA_WARNING_PATTERNS_MISSING    0x0020u

/* What a load came to. code is TUNORA_OK for a loaded song (warnings then say
 * what was repaired); message is one line naming what and where, "" on a
 * clean load (with warnings it describes the weightiest repair). */
typedef struct TUNORA_LOADRESULT {
    TUNORA_RESULT code;
    char message[256];   /* one line, NUL-terminated, UTF-8 (ASCII in practice) */
    int64_t offset;      /* byte offset in the file concerned, -1 if none */
    uint32_t warnings;   /* TUNORA_WARNING_ flags */
} TUNORA_LOADRESULT;

/* TUNORA_LoadSong, saying why in *result (which may be null). The file is
 * read once, forward, from its start: the callbacks need to serve seek mode
 * 0 (once, to offset 0) and tell, and a read may deliver fewer bytes than
 * asked (how many it did is taken from tell, not from its count); a file is
 * addressed up to 2 GB. Tell must give the bytes delivered so far: 0 after
 * the seek, never less than before, moved by at most what a read asked for,
 * and by at least its count when that is 1 to the size asked for (a count
 * of 1 may be an item count; a count below 0 or above the size says "no
 * more data"). Otherwise the load is refused with TUNORA_ERROR_CALLBACK,
 * whatever the file holds. A file that is not XM costs 17 bytes, or up to 1084
 * when a result is asked for, to name its format. The file is closed
 * whatever the outcome. */
MIRELO_API TUNORA_SONG *TUNORA_LoadSongEx(const char *name, TUNORA_SAMPLELOADER sampleloader,
                                          TUNORA_LOADRESULT *result);
/* Loads a module from size bytes at data: no file callbacks are needed. The
 * bytes are read during the call only (not copied, not kept). Null with
 * TUNORA_ERROR_ARGUMENT for a null data of a size above 0, with
 * TUNORA_ERROR_OPEN for size 0. result may be null. */
MIRELO_API TUNORA_SONG *TUNORA_LoadSongMemory(const void *data, size_t size,
                                              TUNORA_SAMPLELOADER sampleloader,
                                              TUNORA_LOADRESULT *result);
/* A short English text per result code ("truncated module"); never null. */
MIRELO_API const char *TUNORA_ResultText(TUNORA_RESULT code);
/* Why the last call of the engine that failed failed (TUNORA_OK when the
 * last one succeeded). Kept by the engine, not per thread: read it on the
 * thread that makes the calls, right after the call. The calls below that
 * say "sets the result" keep it. */
MIRELO_API TUNORA_RESULT TUNORA_GetLastResult(void);
/* Releases the song's tree; when the default engine plays or renders it,
 * that stops first. Any thread (for a song the default engine plays: its
 * thread). False for null, and for a song that an engine made with
 * VOXLER_CreateEngine still renders (TUNORA_ERROR_STATE: stop that engine
 * first). A song that never played touches no engine. Freeing a song twice is the caller's fault, as with free(); a freed song
 * passed back to any call is refused (false, TUNORA_ERROR_ARGUMENT) while
 * its memory has not been used again: it costs nothing, it is no guard. */
MIRELO_API bool TUNORA_FreeSong(TUNORA_SONG *song);
/* Plays the song from its start on the device; a refill thread keeps about
 * two seconds rendered ahead. Restarts a song that plays, and stops one that
 * renders. False for null, without a device (after VOXLER_InitOffline or
 * before any init: TUNORA_ERROR_STATE), and when its buffers or its refill
 * thread cannot be had (TUNORA_ERROR_MEMORY: nothing plays); sets the
 * result. While it plays,
 * its playback fields are the refill thread's (see TUNORA_SONG for what may
 * be read). */
MIRELO_API bool TUNORA_PlaySong(TUNORA_SONG *song);
/* TUNORA_PlaySong, but the first row played is row 0 of order position
 * order (0..songlength-1; others start at 0). The result is that of a start
 * from the top that jumps there on its first row: the speed and BPM in
 * force where a play from the top first reaches that order (the header's
 * when it never does), and the song ends where that play would have ended
 * (arrivals made before that order count as played). For any frame, see
 * TUNORA_Seek. */
MIRELO_API bool TUNORA_PlaySongAt(TUNORA_SONG *song, int32_t order);
/* Stops whatever plays or renders (any non-null song stops it) and
 * silences the device. False for null. */
MIRELO_API bool TUNORA_StopSong(TUNORA_SONG *song);
/* Sets the tempo: samplespertick = frames in 2.5 / bpm s (at least 1). A
 * BPM below 1 plays as 1 (the song's bpm keeps the value given; the
 * position reports 1). Not for a song that plays on the device: its fields
 * are the refill thread's then. A seek or a length scan does not replay it. */
MIRELO_API void TUNORA_SetBPM(TUNORA_SONG *song, int32_t bpm);
/* Order and row of the block being heard (or last pulled), 0..255; 0 for
 * null or when the song is not the one playing or rendering. Any thread.
 * The row is the player's row counter: during a row whose pattern loop
 * jumps back it already holds the row before the loop's start (255 for a
 * loop from row 0); TUNORA_GetPosition names the row being played. */
MIRELO_API int32_t TUNORA_GetOrder(TUNORA_SONG *song);
MIRELO_API int32_t TUNORA_GetRow(TUNORA_SONG *song);
/* Where the song stands: order and row of the block being heard (or last
 * pulled; the row whose cells play, as TUNORA_WalkRows reports it), the
 * tempo (ticks per row, at least 1) and BPM (at least 1) in use there, the
 * frames since the start (device: up to the end of the block
 * being heard, as order and row; render: the frames handed out, exactly),
 * ms = frames x 1000 / rate, laps completed and whether the song ended.
 * False, with *where zeroed, for null arguments or a song that is not the
 * one playing or rendering (also while another thread starts, stops or
 * seeks it; a length scan or a row walk changes nothing they report). Any
 * thread; the song pointer is compared, never read, so a song freed
 * meanwhile is safe to pass. */
typedef struct TUNORA_POSITION {
    int32_t order;
    int32_t row;
    int32_t tempo;
    int32_t bpm;
    uint32_t ms;         /* low 32 bits of frames x 1000 / rate */
    uint64_t frames;     /* heard (device) or pulled (render) since the start */
    int32_t laps;        /* laps completed, see TUNORA_SetRepeat */
    bool ended;          /* the song has ended and nothing more plays */
} TUNORA_POSITION;
MIRELO_API bool TUNORA_GetPosition(TUNORA_SONG *song, TUNORA_POSITION *where);
/* The song's sync marker: -1, or the parameter of the row's Zxx effect.
 * Main thread. */
MIRELO_API int32_t TUNORA_GetTime(TUNORA_SONG *song);

/* Playback modes. TUNORA_MODE_DESIGNED (the default) is the exact,
 * documented replay. TUNORA_MODE_TRACKER plays a
 * few rules as FastTracker 2 did, for music written in it: a pattern loop
 * carries its start row into the next pattern, pattern delay uses the speed
 * at the end of its row, a sample offset past the end silences the note,
 * very low pitches are not held at 100 Hz, the volume column's slides skip
 * the row's first tick, E90 retriggers, EAy and EBy keep their own
 * memories, Lxx also moves the panning envelope, key off follows the
 * tracker (Kxx on tick xx, with note delay, without a volume envelope), a
 * volume-column tone portamento glides, arpeggio and tremor follow the
 * tracker's tick counting, global volume reaches every channel on the tick
 * it changes, and low volumes round instead of truncating to silence. */
#define TUNORA_MODE_DESIGNED 0
#define TUNORA_MODE_TRACKER 1
/* Sets the song's playback mode. False for a null song or an unknown mode,
 * and while the song plays through the device (stop it, set the mode, play
 * it again). Set before TUNORA_StartRender or between TUNORA_Render calls:
 * the mode applies from the next tick the library renders; what it has
 * rendered stays as it was (that includes the rest of the block of about
 * 20 ms that the last TUNORA_Render call began). A song keeps its mode
 * across starts and stops. */
MIRELO_API bool TUNORA_SetMode(TUNORA_SONG *song, int32_t mode);

/* Starts the song from its start without device or thread (after
 * VOXLER_Init or VOXLER_InitOffline); a song that plays on the device is
 * stopped first. False for null, before any init (TUNORA_ERROR_STATE) or
 * without memory for its buffers (TUNORA_ERROR_MEMORY: nothing renders);
 * sets the result. */
MIRELO_API bool TUNORA_StartRender(TUNORA_SONG *song);
/* TUNORA_StartRender from row 0 of order position order (see PlaySongAt). */
MIRELO_API bool TUNORA_StartRenderAt(TUNORA_SONG *song, int32_t order);
/* Writes the next frames of the rendering song as interleaved 16-bit stereo
 * (2 x frames values, left first). Returns the frames written: frames, or
 * fewer when the song ends within them and then 0; 0 when no song renders
 * (TUNORA_ERROR_STATE while the device plays) or frames <= 0. The samples
 * are exactly those the device path would play. */
MIRELO_API int32_t TUNORA_Render(int16_t *dest, int32_t frames);
/* TUNORA_Render as 32-bit floats at full scale +-1.0, as float sinks take
 * them: the same mix before the 16-bit clip (after gain and separation),
 * divided by 32768 (the 16-bit value 16384 is 0.5). Rounding each value x
 * 32768 to the nearest integer, ties to even, and holding it to -32768 ..
 * 32767 gives TUNORA_Render's samples exactly. For 24-bit and float output.
 * The two renders share one position: either may follow the other. */
MIRELO_API int32_t TUNORA_RenderFloat(float *dest, int32_t frames);

/* The length of one lap of the song, from its top, at mixrate (Hz; 0: the
 * engine's rate). A lap ends when playback comes back to an order and row
 * already played in this lap with the same pattern-loop state, or runs past
 * the order list; a lap that has not ended within 4 hours of audio, or
 * within 1,500,000 ticks (4 hours at BPM 255: only a header BPM above 255
 * comes to it first), ends there (capped). */
typedef struct TUNORA_LENGTH {
    uint64_t frames;  /* frames of one lap at the rate asked */
    uint64_t ms;      /* frames x 1000 / rate */
    bool capped;      /* the lap was cut at 4 hours or 1,500,000 ticks */
} TUNORA_LENGTH;
/* Runs the song's ticks without output, exactly as rendering would tick
 * them, on an engine of its own: nothing that plays is paused or changed. A
 * lap's length depends on the ticks alone (speed, order and row), not on
 * where the voices stand, so the voices are not moved. For the song the
 * default engine plays at that rate it also hands the length to the seeks,
 * which take their seek points as they need them (TUNORA_Seek). Any thread
 * (for a song the default engine plays: its thread). Costs about 1/30000 of
 * the song's time at 32 channels. False for null arguments, an unusable
 * rate or before any init when mixrate is 0 (sets the result). */
MIRELO_API bool TUNORA_GetLength(TUNORA_SONG *song, int32_t mixrate, TUNORA_LENGTH *length);
/* How often the song plays: -1 (the default) forever, as designed; 0 ends
 * after one lap; n plays n more laps. At the end TUNORA_Render returns fewer
 * frames than asked and then 0, the device goes silent, and the position
 * reports ended. Takes effect for the next start or seek. False for null or
 * laps below -1. */
MIRELO_API bool TUNORA_SetRepeat(TUNORA_SONG *song, int32_t laps);

/* One row as playback reaches it, at the row's first tick. */
typedef struct TUNORA_ROWEVENT {
    int32_t order;   /* order position played, 0..songlength-1 */
    int32_t row;     /* row of its pattern, 0..255; in tracker mode a pattern
                        loop's row may lie past the pattern's end (played as
                        an empty row) */
    int32_t tempo;   /* ticks per row in force for the row, its own Fxx counted, >= 1 */
    int32_t bpm;     /* BPM in force for the row, the same, >= 1 */
    uint64_t frame;  /* frames from the top before the row's first tick: the frame
                        TUNORA_Seek moves to for the row */
    int32_t lap;     /* laps completed before the row, 0 in the first */
} TUNORA_ROWEVENT;
/* Called for each row of a walk with what the walk's caller passed as user;
 * false stops the walk (no later row is reported). */
typedef bool (*TUNORA_ROWCALLBACK)(const TUNORA_ROWEVENT *row, void *user);
/* Walks the song from its top at mixrate (Hz; 0: the engine's rate) without
 * output, exactly as TUNORA_GetLength does and as a render from the top
 * with the song's settings (repeat, mutes, mode) would play it, and calls
 * callback at the first tick of every row in the order they play, a row
 * again each time a loop or a jump plays it again, until the song ends:
 * after the laps TUNORA_SetRepeat asks for, or after one lap when it plays
 * forever (-1); a lap ends as TUNORA_GetLength says, 4 hours (or 1,500,000
 * ticks) at the most.
 * The row whose tick finds the end is not played and not reported. Rows of
 * the library's XM player only: a song whose ontick is another hook that
 * never calls it reports none. Leaves everything as it was, as
 * TUNORA_GetLength does, on an engine of its own (it prepares no seek
 * points). True when the song's end or the callback ended
 * the walk; false, with no row reported, for a null song or callback, an
 * unusable rate, before any init when mixrate is 0, or no memory (sets the
 * result). Any thread. The callback runs on the caller's thread during the
 * call, from within the walk's ticks: it may call the position queries
 * (which answer as before the walk), MIRELO_GetVersion, TUNORA_ResultText
 * and another walk, and nothing else of the library. */
MIRELO_API bool TUNORA_WalkRows(TUNORA_SONG *song, int32_t mixrate, TUNORA_ROWCALLBACK callback,
                                void *user);
/* Moves the song that plays or renders to frame (counted from the top of a
 * start by TUNORA_PlaySong or TUNORA_StartRender): the frames that follow are
 * bit for bit those a playback from the top with the same settings (rate,
 * repeat, mutes, mode) gives from that frame on. Seeks keep seek points:
 * the whole replay state once a second of the first lap (about 16 KB each,
 * at most 1024: a longer lap spaces them wider), taken with the ticks and
 * voices by walking from where the seeks before stopped up to the target's
 * second, anew at another rate, other mutes or another mode. So a seek
 * walks the first lap up to its target once; inside what is walked, at
 * most a second from a seek point (under a millisecond at 32 channels);
 * past the first lap, it walks on through the second lap and passes
 * over the laps after it by arithmetic (each plays the rows of the second
 * and lasts as long), so no seek walks more than the rest of the first lap,
 * the second and one more, whatever the frame. Past the third lap the
 * voices are those of the same point of the third: the playback's own
 * wherever a lap starts its voices as the one before did (notes struck
 * anew), which is what "bit for bit" rests on there. False, with nothing changed,
 * for a song that does not play or render (TUNORA_ERROR_STATE), a frame at
 * or past its end, at or past 2^53 (about 6,500 years at 44.1 kHz) or more
 * than INT32_MAX laps in (TUNORA_ERROR_ARGUMENT), or no memory for the seek
 * (TUNORA_ERROR_MEMORY). On the device path about two
 * seconds are rendered again before the device goes on; when its refill
 * thread cannot be started again the song stops (TUNORA_ERROR_MEMORY). */
MIRELO_API bool TUNORA_Seek(TUNORA_SONG *song, uint64_t frame);
/* TUNORA_Seek to the frame where ms milliseconds begin: ms x rate / 1000. */
MIRELO_API bool TUNORA_SeekMs(TUNORA_SONG *song, uint64_t ms);
/* Mutes (true) or unmutes music channel channel (0..channelcount-1): its
 * voices ramp to silence through the ordinary volume ramp from the first
 * tick of the next block rendered, and come back the same way. On the
 * device what was rendered ahead is rendered again from two blocks past
 * what the device has taken (as a seek walks there, without a gap), so the
 * change is heard within a period of the device and 40 ms; the playback
 * from there is that of a render with the mute set at that block. After a
 * queued jump (TUNORA_EngineQueueJump) has been carried out, until the
 * next start or seek, it takes effect from the next block rendered. A setting of the song, kept
 * across starts; playback with no channel muted is as designed. Main thread,
 * also while the song plays. False for null or a channel out of range. */
MIRELO_API bool TUNORA_SetChannelMute(TUNORA_SONG *song, int32_t channel, bool muted);

/* Levels of the block being heard (or last pulled), for meters: the stereo
 * peak of the mix after gain and separation (0 .. 32767, above it when the
 * clip cut), and per music channel an estimate 0 .. 255 from its voices'
 * volumes and the sample data around their positions. False, zeroed, as
 * TUNORA_GetPosition. Any thread. Playback on the device measures every
 * block; a render (TUNORA_StartRender) measures the blocks filled after the
 * first call for it, so that a render nobody meters pays nothing for them:
 * a caller that meters a render calls this once right after the start (the
 * blocks before the first call report zero levels). */
typedef struct TUNORA_LEVELS {
    int32_t peakleft;
    int32_t peakright;
    uint8_t channel[32];
} TUNORA_LEVELS;
MIRELO_API bool TUNORA_GetLevels(TUNORA_SONG *song, TUNORA_LEVELS *levels);

/* ------------------------------------------------------------------------
 * Engines: any number of songs playing and rendering at once.
 *
 * An engine holds everything one playback needs: its rate and settings, its
 * voices and music channels, the song it renders with its position, its
 * gain, separation, mutes, repeat and mode. The calls above act on the
 * default engine (VOXLER_Init / VOXLER_InitOffline set it up); engines made
 * here render offline, pulled by the program, on any thread.
 *
 * Threads: an engine's calls belong to one thread at a time (any thread: a
 * program that moves an engine between threads orders the calls itself, by
 * its own lock or a hand-over); TUNORA_EngineGetPosition and
 * TUNORA_EngineGetLevels may be called from any thread at any time.
 * Different engines share no state: N engines on N threads render exactly
 * what each renders alone. A loaded song is never written while it plays
 * (each engine keeps its own playback state, finetunes included), so one
 * song may be rendered by any number of engines at once, and songs may be
 * loaded and freed on any thread. A song that an engine made here renders
 * cannot be freed (TUNORA_FreeSong refuses it with TUNORA_ERROR_STATE)
 * until the engine stops, starts another song or is freed.
 *
 * Process-wide and shared by all engines: the read-only tables, the dummy
 * instrument and sample, the file callbacks of TUNORA_LoadSong, the mixer
 * path chosen at start-up, and the default engine itself.
 *
 *     VOXLER_ENGINE *music = VOXLER_CreateEngine(48000);
 *     VOXLER_ENGINE *jingle = VOXLER_CreateEngine(48000);
 *     TUNORA_EngineStartRender(music, song_a, 0);
 *     TUNORA_EngineStartRender(jingle, song_b, 0);
 *     TUNORA_EngineRender(music, pcm_a, 1024);   // each on any thread
 *     TUNORA_EngineRender(jingle, pcm_b, 1024);
 *     VOXLER_FreeEngine(jingle);
 *     VOXLER_FreeEngine(music);
 * ------------------------------------------------------------------------ */
typedef struct VOXLER_ENGINE VOXLER_ENGINE;

/* A new engine at mixrate (Hz, 345 .. 768000), without a device. Null for
 * a rate out of range or no memory. About 110 KB, more while it renders. */
MIRELO_API VOXLER_ENGINE *VOXLER_CreateEngine(int32_t mixrate);
/* Stops what the engine renders and releases it. Null does nothing; the
 * default engine is not released (it is stopped). */
MIRELO_API void VOXLER_FreeEngine(VOXLER_ENGINE *engine);
/* The engine of the designed calls, for the engine forms below. Never null. */
MIRELO_API VOXLER_ENGINE *VOXLER_GetDefaultEngine(void);
/* VOXLER_SetGain and VOXLER_SetStereoSeparation for one engine: the gain
 * within a period on the device, from the next block rendered in a render;
 * the separation from the next block rendered. Kept across its starts.
 * False for a null engine. */
MIRELO_API bool VOXLER_EngineSetGain(VOXLER_ENGINE *engine, int32_t millibel);
MIRELO_API bool VOXLER_EngineSetStereoSeparation(VOXLER_ENGINE *engine, int32_t percent);
/* Moves the engine's gain from where it stands to millibel (held to -10000
 * .. +2400) over ms milliseconds (0: at once, as VOXLER_EngineSetGain; held
 * to 600000), evenly in decibels; a new fade or gain takes over from where
 * the last one stands. It moves as the engine's audio is taken: on the
 * device from the next period, in a render from the next block rendered,
 * and not while the engine plays nothing. Any thread may ask for it (the
 * last request wins). False for a null engine or ms below 0. */
MIRELO_API bool VOXLER_EngineFade(VOXLER_ENGINE *engine, int32_t millibel, int32_t ms);
/* Where the engine's gain stands: millibel reached (rounded), the target
 * of the last request, and whether it is still moving toward it (a fade
 * has ended when moving turns false). Any thread, any time. */
typedef struct VOXLER_FADE {
    int32_t millibel;  /* reached, -10000 .. 2400 */
    int32_t target;    /* asked for last */
    bool moving;       /* the target is not reached yet */
} VOXLER_FADE;
MIRELO_API bool VOXLER_EngineGetFade(VOXLER_ENGINE *engine, VOXLER_FADE *fade);
/* A crossfade over ms: from fades to silence (-10000 mB) from where its
 * gain stands, to starts from silence and fades up to 0 mB, both from
 * their next audio taken (on one device: the same period). Stop from once
 * VOXLER_EngineGetFade says it no longer moves. False for a null or the
 * same engine twice, or ms below 0. */
MIRELO_API bool VOXLER_EngineCrossfade(VOXLER_ENGINE *from, VOXLER_ENGINE *to, int32_t ms);

/* Attaches the engine to the device that VOXLER_Init opened (true), so that
 * what it plays there is mixed into the device's one output with the other
 * engines', each through its own gain; or detaches it (false: what it plays
 * there stops). The engine must run at the device's rate
 * (TUNORA_ERROR_ARGUMENT). At most 16 engines share a device, the default
 * engine's included (TUNORA_ERROR_STATE beyond, and without a device). A
 * render the engine runs is stopped. VOXLER_Close and VOXLER_FreeEngine
 * detach it. The default engine is always attached while a device is open
 * (false for detaching it). Main thread; the engine's thread for the
 * engine. */
MIRELO_API bool VOXLER_EnginePlay(VOXLER_ENGINE *engine, bool play);
/* TUNORA_PlaySongAt on the engine: attaches it (VOXLER_EnginePlay) and
 * plays song from row 0 of order position order on the device, with its
 * own refill thread rendering about two seconds ahead, mixed sample for
 * sample with every other engine there (each starts at a period of the
 * device). A device that plays the default engine alone at 0 mB gives the
 * bytes it gave before any other engine played. Stop it with
 * TUNORA_EngineStop; the engine's calls (seek, mutes, position) act on it
 * as on the default engine's playback. False as TUNORA_PlaySongAt and
 * VOXLER_EnginePlay (sets the engine's result). */
MIRELO_API bool TUNORA_EnginePlaySong(VOXLER_ENGINE *engine, TUNORA_SONG *song, int32_t order);

/* How an engine sounds. Each setting takes effect from the engine's next
 * block rendered and is kept across its starts; the defaults give the
 * designed output bit for bit. Every mixer path gives the same output for
 * every setting. False, and nothing changes, for a null engine or a value
 * not listed. docs/library.md says what each one sounds like and costs.
 *
 * Interpolation, how a sample is read between its frames:
 *   NEAREST  the nearest frame: no filtering, the hard, grainy sound of
 *            early trackers, and the cheapest;
 *   LINEAR   a straight line between two frames (the designed mixer and
 *            the default): soft highs, audible aliasing on low samples;
 *   CUBIC    a 4-point cubic (Lagrange): far less aliasing than linear,
 *            a little brighter;
 *   SINC     a 10-tap Kaiser-windowed sinc whose cutoff falls with the step,
 *            a quarter octave at a time, when a sample plays faster than the
 *            output rate (up to two octaves above it, with up to 38 taps),
 *            so it does not alias: the cleanest, and the dearest. */
#define VOXLER_INTERPOLATION_NEAREST 0
#define VOXLER_INTERPOLATION_LINEAR 1
#define VOXLER_INTERPOLATION_CUBIC 2
#define VOXLER_INTERPOLATION_SINC 3
MIRELO_API bool VOXLER_EngineSetInterpolation(VOXLER_ENGINE *engine, int32_t interpolation);
/* The engine's interpolation; VOXLER_INTERPOLATION_LINEAR for null. */
MIRELO_API int32_t VOXLER_EngineGetInterpolation(VOXLER_ENGINE *engine);
/* Volume ramps, which keep volume steps from clicking: changes for every
 * change of a voice's volume or pan, attacks for a ramp that rises from
 * silence (a new note). DESIGNED: 128 frames at 44100 Hz (2.9 ms, in
 * proportion at other rates); SHORT: a quarter of it (0.7 ms), which keeps a
 * drum's attack sharp and still rounds the step off; NONE: the volume jumps,
 * which clicks wherever a sample does not start or stop at 0. A short or no
 * attack with the designed ramp for changes keeps transients and lets old
 * notes fade out smoothly. */
#define VOXLER_RAMP_DESIGNED 0
#define VOXLER_RAMP_SHORT 1
#define VOXLER_RAMP_NONE 2
MIRELO_API bool VOXLER_EngineSetRamp(VOXLER_ENGINE *engine, int32_t changes, int32_t attacks);
/* Dither of the 16-bit output (TUNORA_Render, the device, 16-bit files; not
 * TUNORA_RenderFloat): NONE (the default) rounds the float mix; TRIANGULAR
 * adds triangular noise of one step's height before rounding, which turns
 * the rounding's distortion of quiet passages into a steady hiss of half a
 * step rms (-93 dB against a full-scale sine). The noise is deterministic:
 * the same seed gives the same bytes for the same render, and a seek the
 * same as a render from the top. */
#define VOXLER_DITHER_NONE 0
#define VOXLER_DITHER_TRIANGULAR 1
MIRELO_API bool VOXLER_EngineSetDither(VOXLER_ENGINE *engine, int32_t dither, uint32_t seed);

/* TUNORA_StartRenderAt on the engine: song from row 0 of order position
 * order (0 for the top), with the song's own repeat, mutes and mode as they
 * are set now; whatever the engine rendered is stopped first. False for a
 * null engine or song (TUNORA_ERROR_ARGUMENT), no memory
 * (TUNORA_ERROR_MEMORY); sets the engine's result. */
MIRELO_API bool TUNORA_EngineStartRender(VOXLER_ENGINE *engine, TUNORA_SONG *song,
                                         int32_t order);
/* TUNORA_Render and TUNORA_RenderFloat of the engine's song. */
MIRELO_API int32_t TUNORA_EngineRender(VOXLER_ENGINE *engine, int16_t *dest, int32_t frames);
MIRELO_API int32_t TUNORA_EngineRenderFloat(VOXLER_ENGINE *engine, float *dest, int32_t frames);
/* TUNORA_Seek and TUNORA_SeekMs of the engine's song, with the engine's
 * repeat, mutes and mode. The walk to the frame runs on an engine of its
 * own: other engines, and this one until the walk lands, are untouched. */
MIRELO_API bool TUNORA_EngineSeek(VOXLER_ENGINE *engine, uint64_t frame);
MIRELO_API bool TUNORA_EngineSeekMs(VOXLER_ENGINE *engine, uint64_t ms);
/* Stops what the engine renders (the song may be freed then). False for null. */
MIRELO_API bool TUNORA_EngineStop(VOXLER_ENGINE *engine);
/* Settings of what the engine renders now, from the next tick or block it
 * renders (its song's own settings stay as they are; the next start takes
 * those again). Repeat: laps after the first as TUNORA_SetRepeat, counted
 * from the playback's start (laps already played count). False for a null
 * engine, an engine that renders nothing (TUNORA_ERROR_STATE) and values out
 * of range (TUNORA_ERROR_ARGUMENT: laps below -1, a channel outside the
 * song, an unknown mode). */
MIRELO_API bool TUNORA_EngineSetRepeat(VOXLER_ENGINE *engine, int32_t laps);
MIRELO_API bool TUNORA_EngineSetChannelMute(VOXLER_ENGINE *engine, int32_t channel, bool muted);
MIRELO_API bool TUNORA_EngineSetMode(VOXLER_ENGINE *engine, int32_t mode);
/* TUNORA_GetPosition and TUNORA_GetLevels of whatever the engine renders
 * (false, zeroed, when it renders nothing). Any thread, any time. */
MIRELO_API bool TUNORA_EngineGetPosition(VOXLER_ENGINE *engine, TUNORA_POSITION *where);
MIRELO_API bool TUNORA_EngineGetLevels(VOXLER_ENGINE *engine, TUNORA_LEVELS *levels);
/* ------------------------------------------------------------------------
 * Sound effects: one-shot or looping sounds over whatever an engine plays,
 * on voices the music never uses, through the same ramping mixer (a sound
 * ramps in and out over about 3 ms: nothing clicks).
 *
 * Threads: any thread may start and stop sounds on any engine at any time,
 * also while the engine plays on the device or renders on another thread:
 * the requests go through a lock-free queue of 64 that whoever takes the
 * engine's audio drains (the device's audio thread, every 512 frames at
 * most, so a sound starts within a period of the device; a render at the
 * start of each block it renders, about 20 ms). On the device a sound plays
 * as soon as the engine is attached, song or none; offline it plays over
 * the song the engine renders. Up to 32 sounds play at once on an engine;
 * a 33rd takes the place of the one of lowest priority, the quietest of
 * those, the oldest of those (which ramps out), unless every one playing
 * has a higher priority than it (then it does not play). The engine's gain
 * and fades apply to its sounds too.
 *
 *     VOXLER_EFFECT *coin = VOXLER_CreateEffect(pcm, frames, VOXLER_PCM_S16, 1, 22050, -1);
 *     VOXLER_EFFECTPLAY how = {255, 128, 1.0, 0, false};
 *     int32_t id = VOXLER_EnginePlayEffect(VOXLER_GetDefaultEngine(), coin, &how);
 * ------------------------------------------------------------------------ */
typedef struct VOXLER_EFFECT VOXLER_EFFECT;
#define VOXLER_PCM_S8 1   /* signed 8-bit */
#define VOXLER_PCM_U8 2   /* unsigned 8-bit, 128 the middle (as WAV files store it) */
#define VOXLER_PCM_S16 3  /* signed 16-bit in machine order */
#define VOXLER_PCM_F32 4  /* 32-bit float, -1.0 .. 1.0 (held there) */
/* A sound from frames frames of interleaved PCM in format, channels 1
 * (mono) or 2 (stereo: left, right), recorded at rate Hz (1 .. 768000);
 * loopstart (0 .. frames - 1) is where a looping play comes back to, -1 for
 * none (a looping play of it then plays once). The data is copied (as
 * 16-bit); pcm may be freed after the call. Null for a null pcm, a value
 * out of range or no memory. Any thread. */
MIRELO_API VOXLER_EFFECT *VOXLER_CreateEffect(const void *pcm, int32_t frames, int32_t format,
                                            int32_t channels, int32_t rate, int32_t loopstart);
/* A sound of the sample that instrument (1 .. instrumentcount) of a loaded
 * song plays for note (1 .. 96 as in a cell, C-4 is 49), at that note's
 * pitch, with the sample's loop; its data copied (the song may be freed
 * then). Null for a null song, an instrument or note out of range or one
 * that plays no sample, no memory. Any thread. */
MIRELO_API VOXLER_EFFECT *TUNORA_CreateEffectFromSong(TUNORA_SONG *song, int32_t instrument,
                                                    int32_t note);
/* Releases a sound; false (and nothing released) while a request for it is
 * queued or a voice plays it (stop it and wait until
 * VOXLER_EngineEffectPlaying says no, or free the engine first). */
MIRELO_API bool VOXLER_FreeEffect(VOXLER_EFFECT *sound);
/* How a sound plays. */
typedef struct VOXLER_EFFECTPLAY {
    int32_t volume;    /* 0 .. 255, 255 as recorded */
    int32_t pan;       /* 0 left .. 255 right, 128 the centre; a stereo sound's balance */
    double pitch;      /* rate factor: 1.0 as recorded, 2.0 an octave up; held
                          below 256 frames of the sound per output frame; <= 0: 1.0 */
    int32_t priority;  /* a higher one takes the place of a lower one when all 32 play */
    bool loop;         /* play the sound's loop until stopped */
} VOXLER_EFFECTPLAY;
/* Starts the sound on the engine (play null: volume 255, centre, pitch 1,
 * priority 0, once). Returns the play's id (> 0), 0 for a null engine or
 * sound, an engine without a rate, or a full queue. */
MIRELO_API int32_t VOXLER_EnginePlayEffect(VOXLER_ENGINE *engine, VOXLER_EFFECT *sound,
                                          const VOXLER_EFFECTPLAY *play);
/* Stops the play id (0: every sound of the engine): it ramps out. False for
 * a null engine, an id below 0 or a full queue. */
MIRELO_API bool VOXLER_EngineStopEffect(VOXLER_ENGINE *engine, int32_t id);
/* True while the play id is queued or sounds (false once it ended, was
 * stopped and ramped out, was taken over or never played). Any thread. */
MIRELO_API bool VOXLER_EngineEffectPlaying(VOXLER_ENGINE *engine, int32_t id);

/* ------------------------------------------------------------------------
 * Musical transitions and row events.
 *
 * A queued jump moves the engine's playback to row row (0 .. 255; a row the
 * pattern lacks plays row 0) of order position order (past the song's
 * last: its last) as a position jump with a pattern break in the row would
 * (the notes playing go on into it): after the row being rendered
 * (TUNORA_JUMP_ROW), after the last row of its pattern, where the song
 * leaves the pattern (TUNORA_JUMP_PATTERN), or where the song goes back to
 * an order played before or the same one: the end of a lap
 * (TUNORA_JUMP_LAP). Carried out by the engine's tick, the same in both
 * modes and on both paths: a render with a jump queued gives the samples
 * of the song with that jump written into its row. On the device the tick
 * runs as the refill thread renders, about two seconds ahead of what is
 * heard: a jump lands at the end of the row or pattern rendered then. One
 * jump is queued at a time (the last asked wins); any thread.
 * ------------------------------------------------------------------------ */
#define TUNORA_JUMP_ROW 1
#define TUNORA_JUMP_PATTERN 2
#define TUNORA_JUMP_LAP 3
typedef struct TUNORA_JUMP {
    int32_t when;    /* TUNORA_JUMP_ of the last request, 0 after a cancel */
    int32_t order;
    int32_t row;
    bool queued;     /* asked for and not carried out (nor cancelled) yet */
} TUNORA_JUMP;
/* False for a null engine, when out of range, order or row outside 0 ..
 * 255 (TUNORA_ERROR_ARGUMENT). */
MIRELO_API bool TUNORA_EngineQueueJump(VOXLER_ENGINE *engine, int32_t order, int32_t row,
                                       int32_t when);
MIRELO_API bool TUNORA_EngineCancelJump(VOXLER_ENGINE *engine);
/* The last request and whether it still waits. Any thread. */
MIRELO_API bool TUNORA_EngineGetJump(VOXLER_ENGINE *engine, TUNORA_JUMP *jump);
/* Collects (true) the rows the engine plays from now on, or stops (false);
 * either drops the rows not read yet (call it again after a seek or a
 * start, whose rows ahead the program has no use for). A playback that its
 * own refill thread renders on the device collects from its next start. A
 * ring of 1024 rows: rows that find it full are dropped. The program's
 * thread. */
MIRELO_API bool TUNORA_EngineWatchRows(VOXLER_ENGINE *engine, bool watch);
/* Copies up to max rows, in the order they play, each as TUNORA_WalkRows
 * reports it (frame: frames from the start before the row's first tick),
 * that have been heard (device: the position's frames) or pulled (render);
 * returns the count. The program's thread (one reader); never calls back. */
MIRELO_API int32_t TUNORA_EnginePollRows(VOXLER_ENGINE *engine, TUNORA_ROWEVENT *rows,
                                         int32_t max);

/* Why the engine's last call that failed failed (TUNORA_OK after a success);
 * TUNORA_ERROR_ARGUMENT for a null engine. */
MIRELO_API TUNORA_RESULT TUNORA_EngineGetLastResult(VOXLER_ENGINE *engine);

#ifdef __cplusplus
}
#endif

#endif
