// mirelo_internal.h - what the library's files share among themselves and
// with the tests: the engine globals, the device layer, the block filler, the
// loader and the player's entry points. Not installed.
#ifndef MIRELO_INTERNAL_H
#define MIRELO_INTERNAL_H

#include "mirelo.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <thread>

// ---------------------------------------------------------------------------
// File layer (system_file.cpp)
// ---------------------------------------------------------------------------
extern VOXLER_FILE_OPENCALLBACK VOXLER_File_OpenCallback;
extern VOXLER_FILE_CLOSECALLBACK VOXLER_File_CloseCallback;
extern VOXLER_FILE_READCALLBACK VOXLER_File_ReadCallback;
extern VOXLER_FILE_SEEKCALLBACK VOXLER_File_SeekCallback;
extern VOXLER_FILE_TELLCALLBACK VOXLER_File_TellCallback;

// Null when there is no callback table, the callback refuses or the handle
// cannot be allocated (then *nomemory, when given, is set).
VOXLER_FILE *VOXLER_File_Open(const char *name, uint8_t openflag, int32_t openvalue,
                              bool *nomemory = nullptr);
void VOXLER_File_Close(VOXLER_FILE *file);
int32_t VOXLER_File_Read(void *buffer, int32_t size, VOXLER_FILE *file);
void VOXLER_File_Seek(VOXLER_FILE *file, int32_t offset, uint8_t mode);
int32_t VOXLER_File_Tell(VOXLER_FILE *file);

// ---------------------------------------------------------------------------
// Device layer (voxler_device.cpp): a looping-buffer output over SDL2 audio
// with the operations the engine relies on. Only Open's result is examined.
// ---------------------------------------------------------------------------
struct VOXLER_WAVEOUT;  // opaque; one open device

// The looping buffer's header, as the engine hands it to the device. The
// device plays every written buffer as one loop until it is reset, so the
// header carries no loop marks or count.
struct VOXLER_WAVEHDR {
    int16_t *lpData;           // the output buffer, interleaved stereo
    uint32_t dwBufferLength;   // bytes, a multiple of 4
    uint32_t dwFlags;          // VOXLER_WHDR_ bits
    const float *lpFloats;     // the same frames as floats before the clip, or null; the
                               // device mixes these where it must mix (streams, gain)
};
constexpr uint32_t VOXLER_WHDR_DONE = 1;      // the device gave the buffer back
constexpr uint32_t VOXLER_WHDR_PREPARED = 2;  // the buffer may be written

// 0 on success, and *handle is the device; anything else is failure,
// VOXLER_WAVEOUT_NOMEMORY when the handle cannot be allocated.
constexpr int32_t VOXLER_WAVEOUT_NOMEMORY = -1;
// periodms: about how long each period of the output is (VOXLER_SetLatency).
// The handle is the device's first stream; closing it closes the device.
int32_t VOXLER_WaveOut_Open(VOXLER_WAVEOUT **handle, int32_t mixrate, int32_t periodms);
// Another stream on the device of first, mixed with the others from its
// first write on; 0 on success. Closed by VOXLER_WaveOut_Close.
int32_t VOXLER_WaveOut_OpenStream(VOXLER_WAVEOUT *first, VOXLER_WAVEOUT **stream);
// The engine whose gain, fades and sounds the device applies to the stream
// as it takes it (null: none, the bytes as written), through the engine's
// own calls handed down: plain says the engine adds nothing now, stage
// adds it to frames of the stream's floats.
typedef bool (*VOXLER_WAVEPLAIN)(VOXLER_ENGINE *engine);
typedef void (*VOXLER_WAVESTAGE)(VOXLER_ENGINE *engine, float *mix, int32_t frames);
int32_t VOXLER_WaveOut_SetEngine(VOXLER_WAVEOUT *handle, VOXLER_ENGINE *engine,
                                 VOXLER_WAVEPLAIN plain, VOXLER_WAVESTAGE stage);
int32_t VOXLER_WaveOut_PrepareHeader(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header);
// Starts playing the header's buffer at its first frame, lap after lap.
int32_t VOXLER_WaveOut_Write(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header);
// The same from byte startbyte of the buffer (a multiple of 4, below its
// length): the byte count then starts at startbyte.
int32_t VOXLER_WaveOut_WriteAt(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header, uint32_t startbyte);
// Bytes played since the write, growing across laps (64-bit: never wraps).
// A failing query reports the last good position.
int32_t VOXLER_WaveOut_GetPosition(VOXLER_WAVEOUT *handle, uint64_t *bytes);
// Sleeps until the device has played `bytes` (the count GetPosition gives),
// the buffer is written or reset, Wake is called (any of these since Wakes
// gave `seen`), or timeoutms passes. The refill thread's wait: it wakes when
// the device has taken a block.
uint32_t VOXLER_WaveOut_Wakes(VOXLER_WAVEOUT *handle);
int32_t VOXLER_WaveOut_WaitPosition(VOXLER_WAVEOUT *handle, uint64_t bytes, uint32_t seen,
                                    int32_t timeoutms);
int32_t VOXLER_WaveOut_Wake(VOXLER_WAVEOUT *handle);
// Bytes the output has taken beyond what GetPosition reports: about a period.
uint32_t VOXLER_WaveOut_Ahead(VOXLER_WAVEOUT *handle);
int32_t VOXLER_WaveOut_UnprepareHeader(VOXLER_WAVEOUT *handle, VOXLER_WAVEHDR *header);
// Stops playback at once and gives the buffer back.
int32_t VOXLER_WaveOut_Reset(VOXLER_WAVEOUT *handle);
int32_t VOXLER_WaveOut_Close(VOXLER_WAVEOUT *handle);
// Holds (true) or resumes (false) the device's clock and output.
int32_t VOXLER_WaveOut_Pause(VOXLER_WAVEOUT *handle, bool paused);

// Seams for tests, defined in voxler_device_manual.cpp, which only the tests
// link. A manual device plays nothing: its position is what
// SetManualPosition last said (fails: queries fail from then on). A monitor
// is called on the audio thread with every piece of the buffer handed out.
int32_t VOXLER_WaveOut_OpenManual(VOXLER_WAVEOUT **handle, int32_t mixrate);
int32_t VOXLER_WaveOut_SetManualPosition(VOXLER_WAVEOUT *handle, uint64_t bytes, bool fails);
typedef void (*VOXLER_WAVEOUT_MONITOR)(const uint8_t *bytes, int32_t count, void *user);
int32_t VOXLER_WaveOut_SetMonitor(VOXLER_WAVEOUT *handle, VOXLER_WAVEOUT_MONITOR monitor,
                                  void *user);
// Hands out count bytes of a manual device, as the output's audio thread
// would, into bytes (the device's mix of all its streams).
int32_t VOXLER_WaveOut_PullManual(VOXLER_WAVEOUT *handle, uint8_t *bytes, int32_t count);

// ---------------------------------------------------------------------------
// Mixer voices and music channels: the records of an engine, the library's
// own (tools and tests read them through this header).
// ---------------------------------------------------------------------------

/* One mixer voice. Position and step are 32.32 fixed point. */
typedef struct VOXLER_CHANNEL {
    int32_t index;           /* own position in VOXLER_Channel, 0..255 */
    int32_t actualvolume;    /* copy of volume */
    int32_t frequency;       /* Hz, before the 100 Hz floor */
    int32_t actualpan;       /* copy of pan */
    int32_t volume;          /* 0..255 */
    int32_t pan;             /* 0 left, 128 centre, 255 right */
    uint32_t startoffset;    /* frames; where the next trigger starts */
    TUNORA_SAMPLE *sample;   /* borrowed; null: silent, not mixed */
    int32_t leftvol;         /* target volume of the left value, 0..255 */
    int32_t rightvol;        /* target volume of the right value, 0..255 */
    uint32_t position;       /* whole frames */
    uint32_t positionfrac;   /* 2^-32 frame */
    uint32_t stepfrac;       /* 2^-32 frame per output frame */
    uint32_t stepint;        /* frames per output frame, below 256 */
    int32_t direction;       /* 1 forward, anything else backward */
    int32_t ramplefttarget;  /* leftvol the running ramp aims at */
    int32_t ramprighttarget;
    int32_t rampleftvol;     /* reached left volume x 256 */
    int32_t ramprightvol;
    float rampspeedleft;     /* per frame, 1.0 = volume 255 */
    float rampspeedright;
    int32_t rampcount;       /* frames left in the ramp; 0 none */
    int32_t rampframes;      /* frames of a ramp to a changed volume the player
                                asks for (tracker mode); 0: the engine's */
    int32_t looped;          /* 1 once it wrapped or turned at its loop since its
                                trigger: frames before the loop start are then the
                                loop's (the wide interpolations read them) */
} VOXLER_CHANNEL;

/* One music channel: the player's state for one pattern column. */
typedef struct TUNORA_CHANNEL {
    uint8_t note;                 /* 0..95 (cell note - 1) */
    uint8_t updateflags;          /* UPDATE_ bits of this tick */
    VOXLER_CHANNEL *mixchannel;   /* voice i or i + 32 */
    int32_t period;               /* linear or Amiga units */
    int32_t volume;               /* 0..64, Cxx up to 255 */
    int32_t pan;                  /* 0..255, the volume column may leave it */
    int32_t volumedelta;          /* this tick only (tremolo, tremor) */
    int32_t perioddelta;          /* this tick only (vibrato, arpeggio) */
    int32_t volenvtick;
    int32_t volenvpoint;
    int32_t volenvfrac;           /* 16.16 */
    int32_t volenvvalue;          /* 0..64 */
    int32_t volenvstep;           /* 16.16 per tick */
    uint8_t volenvdone;
    int32_t panenvtick;
    int32_t panenvpoint;
    int32_t panenvfrac;
    int32_t panenvvalue;          /* 0..64, 32 centre */
    int32_t panenvstep;
    uint8_t panenvdone;
    int32_t fadevolume;           /* 0..65536 */
    int32_t autovibpos;           /* 0..255 */
    int32_t autovibsweep;         /* 0..instrument vibsweep */
    uint8_t keyoff;               /* 1 after key off */
    uint8_t instrument;           /* 0-based; >= instrumentcount: dummy */
    uint8_t realnote;             /* note + relativenote - 1, mod 256 */
    int32_t noteperiod;           /* period of realnote */
    uint8_t lasteffect;           /* effect of the previous row */
    int32_t offsetmem;            /* 9xx, units of 256 frames */
    uint8_t portadownmem;         /* 2xx */
    uint8_t portaupmem;           /* 1xx */
    uint8_t xfineportadownmem;    /* X2y */
    uint8_t xfineportaupmem;      /* X1y */
    uint8_t volslidemem;          /* 5xx, 6xx, Axy share it */
    uint8_t panslidemem;          /* Pxy */
    uint8_t retrigvolmode;        /* Rxy x, 0..15 */
    uint8_t retrigticks;          /* Rxy y */
    int32_t portatarget;          /* tone portamento target */
    uint8_t portaspeed;           /* period moves 4 x this per tick */
    int8_t vibpos;                /* -32..31 */
    uint8_t vibspeed;
    uint8_t vibdepth;
    int8_t trempos;               /* -32..31 */
    uint8_t tremspeed;
    uint8_t tremdepth;
    uint8_t tremorpos;
    uint8_t tremoron;             /* ticks on */
    uint8_t tremoroff;            /* ticks off */
    int32_t looprow;              /* E6y loop start row */
    int32_t loopcount;            /* E6y repetitions left */
    uint8_t wavecontrol;          /* low nibble vibrato, high tremolo */
    uint8_t finevolslidemem;      /* EAy, EBy share it */
    uint8_t fineportaupmem;       /* E1y */
    uint8_t fineportadownmem;     /* E2y */
    /* Tracker mode only (TUNORA_SetMode); the designed replay never reads them. */
    uint8_t finevolupmem;         /* EAy, its own memory */
    uint8_t finevoldownmem;       /* EBy, its own memory */
    uint8_t tremorphase;          /* 1 while the tremor's on phase runs (tremorpos: its
                                     ticks left after this one) */
    uint8_t tremorsilent;         /* 1 while the tremor's off phase holds the note silent */
    int32_t tremorvolume;         /* volume when the off phase began; a change ends it */
    uint8_t nextinstrument;       /* instrument (1-based; 0 none) a cell without a note
                                     named: the next note plays it */
    int8_t finetune;              /* the sounding note's: its sample's, or E5y's with it */
    uint8_t portadir;             /* tone portamento: 0 still, 1 the period rises to the
                                     target (also once there), 2 it falls */
    int32_t fadeoutspeed;         /* the fade-out of the instrument last restarted */
    int32_t rampedlevel;          /* volume + volumedelta at the last voice update */
    int32_t rampedglobal;         /* the global volume then */
    int32_t rampedfinal;          /* the voice volume then */
} TUNORA_CHANNEL;

constexpr int VOXLER_CHANNELS = 256;      // voices in the pool
constexpr int VOXLER_MIXEDCHANNELS = 64;  // voices the mixer renders
constexpr int TUNORA_CHANNELS = 32;       // music channels (xm_player.cpp)
// Finetunes an engine keeps for the song it plays: one per sample slot of
// every instrument (E5y writes them there, never into the song).
constexpr int TUNORA_FINETUNES = 128 * TUNORA_SAMPLESLOTS;

struct VOXLER_ENGINE;

// ---------------------------------------------------------------------------
// Time-info ring (written by the block filler, read by song control's
// queries on any thread: every access goes through std::atomic_ref)
// ---------------------------------------------------------------------------
struct TUNORA_TIMEINFO {
    uint8_t order;       // song order at the end of the block, low 8 bits
    uint8_t row;         // song row at the end of the block, low 8 bits
    uint8_t playingrow;  // the row whose cells play then, low 8 bits (see Note)
    uint32_t ms;         // song elapsedms at the end of the block
    int32_t tempo;       // ticks per row in use at the end of the block, >= 1
    int32_t bpm;         // BPM in use at the end of the block, >= 1
    int32_t syncmarker;  // song syncmarker at the end of the block
    int32_t laps;        // laps completed at the end of the block
    uint64_t frames;     // frames of the song played at the end of the block
    int32_t peakleft;    // largest |value| of the block's mix, 16-bit units
    int32_t peakright;
    uint8_t level[32];   // per music channel, 0..255, from its two voices
};

// Ring entries kept: 100 blocks at every rate with the designed 1000 ms
// buffer (1000 ms / 20 ms x 2 blocks); a longer buffer than 10 s is refused.
constexpr int32_t VOXLER_BLOCKS = 1000;

// ---------------------------------------------------------------------------
// Sound effects (voxler_effects.cpp): sounds over the music on the voices
// above the music's, started and stopped from any thread through a queue
// that whoever takes the engine's audio drains (the device's audio thread,
// or the fill of a render).
// ---------------------------------------------------------------------------
constexpr int32_t VOXLER_EFFECTS = 32;            // sounds an engine plays at once
constexpr int32_t VOXLER_EFFECTVOICE = 64;        // the first of their voices: 2 a sound
constexpr int32_t VOXLER_EFFECTFADES = 16;        // voices a stolen sound ramps out on,
                                                 // after the sounds' own
constexpr int32_t VOXLER_EFFECTVOICES = 2 * VOXLER_EFFECTS + VOXLER_EFFECTFADES;
constexpr int32_t VOXLER_EFFECTQUEUE = 64;        // requests waiting, a power of two
static_assert(VOXLER_EFFECTVOICE + VOXLER_EFFECTVOICES <= VOXLER_CHANNELS);

// A caller's sound: its sides as mono 16-bit samples (8 spare frames each),
// shared by every play; a forward-looped form of each when it has a loop.
struct VOXLER_EFFECT {
    TUNORA_SAMPLE once[2];        // one side (mono) or left and right
    TUNORA_SAMPLE looped[2];      // the same data, looping from loopstart; length 0: none
    int32_t sides;                // 1 or 2
    int32_t rate;                 // Hz it plays at with pitch 1.0
    std::atomic<int32_t> users;   // requests queued and voices playing it
};

// One request: start a sound, stop one, stop all.
constexpr int32_t VOXLER_EFFECT_START = 1;
constexpr int32_t VOXLER_EFFECT_STOP = 2;
constexpr int32_t VOXLER_EFFECT_STOPALL = 3;
struct VOXLER_EFFECTREQUEST {
    std::atomic<uint64_t> turn;  // the cell's sequence less its index (0 at first), see
                                 // voxler_sound.cpp
    int32_t kind;                // VOXLER_SOUND_
    int32_t id;                  // the play's, 1..
    VOXLER_EFFECT *sound;         // START: held (users) until the voice lets go
    int32_t volume;              // 0..255
    int32_t pan;                 // 0..255, 128 the centre
    int32_t priority;
    uint32_t stepint, stepfrac;  // frames of the sound per output frame, 32.32
    uint8_t loop;                // play its loop until stopped
};
// What the taker knows of one sound playing (its voices are
// VOXLER_EFFECTVOICE + 2 x slot and the one after).
struct VOXLER_EFFECTSLOT {
    int32_t id;                  // 0: free
    int32_t priority;
    int32_t volume;              // 0..255
    uint64_t started;            // the taker's count of starts when it began
    VOXLER_EFFECT *sound;
    uint8_t stopping;            // ramping out: freed once silent
};
struct VOXLER_EFFECTBANK {
    VOXLER_EFFECTREQUEST queue[VOXLER_EFFECTQUEUE];
    std::atomic<uint64_t> tail;               // requests ever queued (producers)
    uint64_t head;                            // requests ever taken (the taker)
    std::atomic<int32_t> nextid;              // the last id given
    std::atomic<int32_t> takenid;             // the last start the taker took in
    std::atomic<int32_t> playing[VOXLER_EFFECTS];  // id per slot, 0 free (the taker's, for the queries)
    std::atomic<int32_t> busy;                // slots in use and fades running (the taker's)
    VOXLER_EFFECTSLOT slots[VOXLER_EFFECTS];    // the taker's
    VOXLER_EFFECT *fading[VOXLER_EFFECTFADES];  // the taker's: the sound each fade voice plays
    uint64_t starts;                          // the taker's
};
// Takes the requests queued, mixes the sounds into frames of mix and lets go
// of the voices that have ended. The taker's; allocates and locks nothing.
void VOXLER_Effect_Mix(VOXLER_ENGINE *engine, float *mix, int32_t frames);
// Lets go of every sound the engine holds, queued or playing (its voices
// fall silent): for an engine nothing takes the audio of any more.
void VOXLER_Effect_Release(VOXLER_ENGINE *engine);
// True when nothing is queued and nothing plays (the device may copy bytes).
bool VOXLER_Effect_Idle(VOXLER_ENGINE *engine);
// A sound of one sample of a song at a rate (its data copied, its loop kept).
VOXLER_EFFECT *VOXLER_Effect_FromSample(const TUNORA_SAMPLE *sample, int32_t rate);

// ---------------------------------------------------------------------------
// Block filler and refill thread (voxler.cpp)
// ---------------------------------------------------------------------------
// An engine's gain, moved to a target over a time (a fade) by whoever takes
// its audio: the device's audio thread for an engine on the device (so it is
// heard within a period, not after the audio rendered ahead), the fill for
// a render. Asked on the engine's thread; the taker alone moves it.
struct VOXLER_GAINSTAGE {
    std::atomic<uint64_t> asked{0};    // the last request: serial << 48 | from silence
                                       // << 47 | ms << 16 | (millibel + 10000); one
                                       // word, never torn
    std::atomic<uint64_t> settled{0};  // the request whose target has been reached
    std::atomic<int32_t> reached{0};   // millibel reached, rounded, for the queries
    uint64_t taken;                    // taker: the request it follows
    double now;                        // taker: millibel reached, -10000..2400
    double target;                     // taker: millibel it moves to
    double step;                       // taker: millibel per frame while it moves
    int64_t left;                      // taker: frames it still moves, 0 at rest
};
// Asks for millibel (held to -10000..2400) over ms (0..600000; 0 at once),
// from where the gain stands or (fromsilence) from -10000.
void VOXLER_Gain_Ask(VOXLER_GAINSTAGE *gain, int32_t millibel, int32_t ms, bool fromsilence);
// True when the stage leaves audio as it is (0 mB, at rest, nothing asked).
bool VOXLER_Gain_Unity(VOXLER_GAINSTAGE *gain);
// Takes the last request and applies the gain to frames stereo frames at
// rate (Hz), in place: at rest a constant factor, 10^(mB / 2000) as a float.
void VOXLER_Gain_Apply(VOXLER_GAINSTAGE *gain, int32_t rate, float *mix, int32_t frames);
// The device's audio thread on an engine's stream: true when it adds nothing
// of its own (no gain, no fade, no sound), so the stream's bytes go out as
// rendered; else the stage: the engine's sounds and gain on frames of mix.
bool VOXLER_Engine_DevicePlain(VOXLER_ENGINE *engine);
void VOXLER_Engine_DeviceStage(VOXLER_ENGINE *engine, float *mix, int32_t frames);

// One playback's buffers and its state beside them. The buffers belong to
// one playback; the ring and the atomics live as long as the engine, so a
// query on another thread never reads freed memory.
struct VOXLER_MIXBLOCK {
    VOXLER_WAVEHDR wavehdr;  // through which the device loops the buffer
    int16_t *data;           // datablocks x blocksize interleaved stereo frames
    int32_t datablocks;      // blocks the buffers hold: all of buffersize for the
                             // device, one for a render (it is pulled before the next);
                             // block b lies at b % datablocks
    int32_t pullleft;        // a render: frames of the block being pulled not yet
                             // copied out, 0..blockframes
    int32_t blockframes;     // frames of the song in the block filled last, 0..blocksize;
                             // fewer where the song ended
    uint8_t ended;           // the song ended: fills render silence from here on
    std::atomic<uint8_t> device;  // the playback runs on the device, not pulled
    uint64_t rendered;       // frames of the song played through fills and walks since its start
    int32_t laps;            // laps the song completed, written by its tick
    TUNORA_RESULT lastresult;  // why the last failed call failed; TUNORA_OK after a success
                               // (atomic_ref: a song freed on another thread may set it)
    VOXLER_GAINSTAGE gain;   // the engine's gain and fades
    int32_t separation = 100;  // percent, 0..200; 100 leaves the mix alone (atomic_ref)
    std::atomic<TUNORA_SONG *> heard;    // the song the queries answer for; null: none
    std::atomic<int32_t> heardrate;      // its rate, Hz
    std::atomic<uint64_t> heardframes;   // frames pulled (render)
    std::atomic<uint64_t> endframe{UINT64_MAX};  // frame of the song's end; UINT64_MAX before it
    std::atomic<uint8_t> hold;           // set by the main thread: the refill thread stays out
    std::atomic<uint32_t> generation;    // odd while the main thread starts, stops or seeks
    std::atomic<uint8_t> levels;         // the fills measure the levels: always on the device,
                                         // in a render from its first TUNORA_GetLevels on
    TUNORA_TIMEINFO ring[VOXLER_BLOCKS]; // the engine's timeinfo points here while a song plays
};

// Every setting derived from the rate.
struct VOXLER_ENGINESETTINGS {
    int32_t mixrate;           // Hz, 345..768000
    float oomixrate;           // 1 / mixrate
    int32_t blocksize;         // frames in a block, ~20 ms, multiple of 4
    int32_t buffersize;        // frames in the looping buffer, 100 blocks
    int32_t rampsteps;         // frames in a volume ramp, >= 1
    float oorampsteps;         // 1 / rampsteps
};
// How an engine sounds, set by the caller (VOXLER_EngineSetInterpolation,
// _SetRamp, _SetDither; voxler_sound.cpp) and kept across its starts: the
// defaults give the designed output bit for bit. Written by the engine's
// caller and read by its filling thread, each field through atomic_ref.
struct VOXLER_SOUND {
    int32_t interpolation = VOXLER_INTERPOLATION_LINEAR;  // VOXLER_INTERPOLATION_
    int32_t ramp = VOXLER_RAMP_DESIGNED;    // VOXLER_RAMP_: ramps to a changed volume
    int32_t attack = VOXLER_RAMP_DESIGNED;  // VOXLER_RAMP_: ramps up from silence
    int32_t dither = VOXLER_DITHER_NONE;    // VOXLER_DITHER_ of the 16-bit output
    uint32_t ditherseed;                    // any; the same seed, the same noise
};
struct VOXLER_ENGINE;
// The engine's sound settings as they are now (relaxed loads).
VOXLER_SOUND VOXLER_Sound_Get(const VOXLER_ENGINE *engine);
// Frames of a ramp of kind VOXLER_RAMP_ at the engine's rate: 0 for none.
int32_t VOXLER_Sound_RampSteps(const VOXLER_ENGINE *engine, int32_t ramp);
// 1 / steps as a float, the designed reciprocal for the designed length; 0 for 0.
float VOXLER_Sound_OneOver(const VOXLER_ENGINE *engine, int32_t steps);

// The settings a rate gives with a looping buffer of buffersizems; false for
// a rate an engine cannot serve.
bool VOXLER_SettingsFor(int32_t mixrate, VOXLER_ENGINESETTINGS *settings,
                        int32_t buffersizems = 1000);

// ---------------------------------------------------------------------------
// Mixer (mixer_fpu_ramp.cpp) and clip copy (mixer_clipcopy.cpp)
// ---------------------------------------------------------------------------
// Adds the engine's mixed voices (0..63) into length frames of buffer.
void VOXLER_Mixer_FPU_Ramp(VOXLER_ENGINE *engine, float *buffer, int32_t length);
// The same for voices first..first + count - 1 of the pool (the sounds').
void VOXLER_Mixer_FPU_RampVoices(VOXLER_ENGINE *engine, int32_t first, int32_t count,
                                 float *buffer, int32_t length);
// Changes every mixed voice of the engine exactly as
// VOXLER_Mixer_FPU_Ramp(engine, buffer, length) would, bit for bit, without
// any buffer: the same passes, with positions and ramp volumes by their
// closed forms. For seeking and song length. Nothing when length <= 0.
void VOXLER_Mixer_Advance(VOXLER_ENGINE *engine, int32_t length);

// The mixer's inner loops exist in several forms that give the same floats
// bit for bit: the portable C++ loop, SSE2 (the x86-64 baseline), AVX2 and
// AVX-512.
// The widest one the processor runs is chosen at start-up; tests and
// benchmarks force one to compare them. Process-wide; not while any engine
// fills a block.
constexpr int32_t VOXLER_MIXERPATH_AUTO = 0;
constexpr int32_t VOXLER_MIXERPATH_PORTABLE = 1;
constexpr int32_t VOXLER_MIXERPATH_SSE2 = 2;
constexpr int32_t VOXLER_MIXERPATH_AVX2 = 3;
constexpr int32_t VOXLER_MIXERPATH_AVX512 = 4;
constexpr int32_t VOXLER_MIXERPATH_WIDEST = VOXLER_MIXERPATH_AVX512;  // the last there is
// A path's short name ("portable", "sse2", "avx2", "avx512"; "unknown").
inline const char *VOXLER_Mixer_PathName(int32_t path)
{
    return path == VOXLER_MIXERPATH_PORTABLE ? "portable"
           : path == VOXLER_MIXERPATH_SSE2   ? "sse2"
           : path == VOXLER_MIXERPATH_AVX2   ? "avx2"
           : path == VOXLER_MIXERPATH_AVX512 ? "avx512"
                                             : "unknown";
}
// False, and nothing changes, when this build or processor lacks the path.
bool VOXLER_Mixer_SetPath(int32_t path);
// The path in use (never AUTO).
int32_t VOXLER_Mixer_GetPath(void);
void VOXLER_MixerClipCopy_Float32(int16_t *dest, const float *source, int32_t count);
// The clip copy with triangular dither of one step's height added to every
// value before it is rounded: the noise of value v of frame f is a function
// of (seed, f, v) alone, so the same render gives the same bytes, and a seek
// lands on the noise a render from the top has there. first: the frame
// number of source[0] in the render.
void VOXLER_MixerClipCopy_Dither(int16_t *dest, const float *source, int32_t count,
                                 uint32_t seed, uint64_t first);

// ---------------------------------------------------------------------------
// Song control (tunora.cpp)
// ---------------------------------------------------------------------------
// Lap bookkeeping (tunora_laps.cpp). An arrival is the row a tick 0 runs,
// keyed by its order, row and the pattern-loop state of every channel; a lap
// ends at an arrival already made in it, past the order list, at 4 hours of
// audio or when the table of repeated rows overflows.
struct TUNORA_LAPENTRY {
    uint64_t serial;  // arrival that made the entry, 1.. ; valid from the lap's first
    uint64_t key;     // loop state (first visits) or slot and loop state (repeats)
};
struct TUNORA_LAPCOUNT {
    int32_t lapsleft;    // laps to play after this one; -1 forever
    uint64_t serial;     // arrivals made since the start
    uint64_t lapserial;  // serial of this lap's first arrival
    uint64_t lapframe;   // song frame where this lap began
    uint64_t lapticks;   // ticks played in this lap
    int32_t repeatsused; // repeat entries made in this lap
    uint8_t fresh;       // the next arrival begins a lap: never a return
};
struct TUNORA_LAPTABLES {
    int32_t orders;          // order positions covered, songlength held to 1..256
    int32_t slots;           // first-visit slots: the rows of every order position and
                             // one after each order's for the rows past its end
    int32_t *rowbase;        // orders + 1 entries: slot of row 0 of each order
    uint32_t *loopmask;      // per slot: channels whose loop start row is part of the key
    TUNORA_LAPENTRY *first;  // per slot, the first visit of this lap
    int32_t repeats;         // slots of repeat: a power of two, TUNORA_LAPREPEATS for a
                             // song with pattern loops, TUNORA_LAPREPEATSFEW without
    TUNORA_LAPENTRY *repeat; // repeats slots, open addressing
};
constexpr int32_t TUNORA_LAPREPEATS = 16384;         // slots, a power of two
constexpr int32_t TUNORA_LAPREPEATSMAX = 12288;      // entries per lap, then it ends
// Without a pattern loop (E6y) in the order list every arrival at a row has
// the same key, so no repeat entry is ever made: a few slots stand by.
constexpr int32_t TUNORA_LAPREPEATSFEW = 16;
constexpr uint64_t TUNORA_LAPSECONDS = 4 * 3600;      // audio per lap, then it ends
// Ticks per lap, then it ends: what four hours hold at BPM 255 (the most a
// speed effect sets), at any rate from 8,000 Hz; only a higher BPM, which
// only a header gives, reaches it first. It bounds the cost of every walk of
// a lap (a few frames a tick at BPM 32,767 would make 4 hours 200 million
// ticks).
constexpr uint64_t TUNORA_LAPTICKS = 1500000;
// Seeks go below this frame (about 6,500 years at 44.1 kHz): frame counts
// and their milliseconds stay far from overflowing.
constexpr uint64_t TUNORA_SEEKFRAMES = uint64_t(1) << 53;

// The caller's callback of a row walk (TUNORA_WalkRows), which the XM tick
// tells of every row it starts while the walk runs.
struct TUNORA_ROWWATCH {
    void (*row)(TUNORA_SONG *song);  // the walk's own: the XM tick calls it at each row
    TUNORA_ROWCALLBACK callback;
    void *user;               // passed to the callback
    bool stopped;             // the callback said stop: no more rows
};

// Musical transitions and row events of an engine's playback
// (tunora_jumps.cpp). A jump is asked for from any thread in one word and
// taken by the tick; row events go from the tick to the program's thread
// through a ring of one writer and one reader.
struct TUNORA_JUMPS {
    std::atomic<uint64_t> asked{0};   // serial << 32 | when << 16 | order << 8 | row
    std::atomic<uint64_t> done{0};    // the request the tick has carried out (or dropped)
    uint64_t taken;                   // the tick's: the request it follows
    std::atomic<uint8_t> moved{0};    // a jump was carried out since the playback's start
                                      // or last seek: no walk from the top finds its state
};
constexpr int32_t TUNORA_ROWEVENTS = 1024;  // rows kept for the program, a power of two
struct TUNORA_ROWQUEUE {
    TUNORA_ROWWATCH watch;                   // what the tick calls at each row
    std::atomic<uint8_t> on{0};              // the program asked for the rows
    std::atomic<uint64_t> tail{0};           // rows written (the tick)
    std::atomic<uint64_t> head{0};           // rows read (the program)
    std::atomic<uint64_t> lost{0};           // rows the ring had no room for
    TUNORA_ROWEVENT ring[TUNORA_ROWEVENTS];
};
// Called by the XM tick at the start of every tick: carries out a queued
// jump whose moment has come by planning the row after this one.
void TUNORA_Jump_Tick(TUNORA_SONG *song);
// The row watch of an engine whose rows the program asked for.
void TUNORA_Events_Row(TUNORA_SONG *song);

// Song control's own state of one song (tunora.cpp), made when first needed.
struct TUNORA_SEEKINDEX;  // tunora_seek.cpp
struct TUNORA_SONGSTATE {
    int32_t repeat;           // laps after the first; -1 forever
    uint32_t mutes;           // bit i: music channel i muted (atomic_ref: set on the main thread)
    uint32_t mutesheard;      // the bits the voices' volumes were last set with (tick path)
    TUNORA_LAPCOUNT lap;      // the current playback's (or scan's) lap state
    TUNORA_LAPTABLES tables;  // its arrivals; allocated at the start of a playback or scan
    TUNORA_SEEKINDEX *index;  // seek points of the first lap, or null
    TUNORA_ROWWATCH *rows;    // the row walk running on the playback, or null
    TUNORA_JUMPS *jumps;      // the engine's queued jump, or null (the tick's)
    VOXLER_ENGINE *engine;    // the engine whose playback this is; null for a song's own
                              // settings (repeat and mutes its starts begin with)
    int32_t users;            // a song's own: engines but the default one that play it
                              // (atomic_ref); a song in use is not freed
    uint8_t cellrows;         // the tick keeps cellrow (the XM player's): the position
                              // names it as the row being played
};

// Allocates the tables for the song as it is loaded (false: no memory);
// keeps them when they fit already.
bool TUNORA_Laps_Create(TUNORA_SONG *song, TUNORA_LAPTABLES *tables);
void TUNORA_Laps_Free(TUNORA_LAPTABLES *tables);
bool TUNORA_Laps_Copy(TUNORA_LAPTABLES *to, const TUNORA_LAPTABLES *from);
// A new playback: no arrival made, laps to play after the first.
void TUNORA_Laps_Restart(TUNORA_LAPCOUNT *lap, int32_t repeat);
// Called by the XM tick first: false at the song's end, when this tick and
// everything after it is not played (the end flag and frame are set).
bool TUNORA_Laps_Tick(TUNORA_SONG *song);

// The replay state of one moment of a playback: everything a tick or a mix
// changes, and the playback's counters. Music channels name their voices by
// index, so a state taken on one engine goes onto another.
struct TUNORA_REPLAYSAVE {
    TUNORA_SONG song;                                // the playback fields
    TUNORA_CHANNEL music[TUNORA_CHANNELS];           // mixchannel left null: see mixindex
    int16_t mixindex[TUNORA_CHANNELS];               // voice of each channel, -1 none
    VOXLER_CHANNEL voices[VOXLER_MIXEDCHANNELS];     // the only voices the player links
    int8_t *finetunes;                               // the engine's, instrumentcount x slots
    TUNORA_LAPCOUNT lap;
    TUNORA_LAPTABLES tables;                         // copies; null when none were made
    uint32_t mutesheard;
    uint64_t rendered;
    int32_t laps;
    uint8_t ended;
};

// ---------------------------------------------------------------------------
// The engine: everything one playback needs. The default engine serves the
// designed calls; VOXLER_CreateEngine makes others. Its calls belong to one
// thread at a time, but for the queries (any thread) and its refill thread.
// ---------------------------------------------------------------------------
struct VOXLER_ENGINE {
    VOXLER_ENGINESETTINGS settings;      // all 0 before the first init
    int32_t buffersizems = 1000;         // the looping buffer, ms
    // The device's period the next VOXLER_Init asks for, 20..2000 ms (the
    // default engine's only). SDL's PulseAudio stream asks the server to
    // hold one period and refills it when half is free, so half a period is
    // what a stall of SDL's thread (a busy machine, the thread at a user's
    // normal priority) may last before the listener hears a gap. Under four
    // CPU-bound processes on the player's cores, periods of 512 frames at
    // 44.1 kHz dropped out within seconds, of 2,048 and 4,096 within minutes
    // on a machine busy besides; 8,192 (186 ms) did not. A music player's
    // latency: the position queries account for it, and gain and fades are
    // heard within it.
    int32_t periodms = 160;
    VOXLER_WAVEOUT *waveout;             // the open device, or null
    VOXLER_CHANNEL voices[VOXLER_CHANNELS];   // 0..63 mixed
    TUNORA_CHANNEL music[TUNORA_CHANNELS];
    TUNORA_SONG *source;                 // the caller's song that plays or renders, or null
    TUNORA_SONG play;                    // its header and tree with this engine's playback
                                         // fields: what the ticks run on (play.state == &state)
    TUNORA_SONGSTATE state;              // the playback's repeat, mutes, laps, seek points
    int8_t finetunes[TUNORA_FINETUNES];  // instrument x 32 + slot; the song's at the start
    TUNORA_TIMEINFO *timeinfo;           // block.ring while a song plays, or null
    float *mixbuffer;                    // datablocks x blocksize float frames, 16-aligned
    void *mixbuffermem;                  // the allocation behind it
    VOXLER_MIXBLOCK block;
    std::atomic<int32_t> fillblock{0};   // next block to fill
    std::atomic<int32_t> realblock{0};   // block being heard
    std::atomic<uint8_t> exit{0};        // the refill thread is asked to end
    std::atomic<uint8_t> updatemutex{0}; // the refill thread renders a block
    std::atomic<uint8_t> threadfinished{1};
    std::thread *thread;                 // the refill thread, or null
    VOXLER_SOUND sound;                  // interpolation, ramps, dither
    VOXLER_EFFECTBANK effects;           // sound effects over the music
    TUNORA_JUMPS jumps;                  // the jump queued for what it plays
    TUNORA_ROWQUEUE rowevents;           // the rows it plays, for the program
};

// The engine of the designed calls. Process-wide, with the mixer path, the
// file callbacks and the read-only tables.
extern VOXLER_ENGINE VOXLER_DefaultEngine;

// The tempo: samplespertick = frames in 2.5 / bpm s at the rate, at least 1.
// A BPM below 1 plays as 1 (bpm keeps the value given; the position reports
// 1). Single-precision constants widened to double: exactly floor(5 * rate /
// (2 * bpm)) at the usual rates, which exact decimal constants miss.
inline void TUNORA_PutBPM(TUNORA_SONG *song, int32_t bpm, int32_t mixrate)
{
    song->bpm = bpm;
    if (bpm < 1) bpm = 1;
    const double tick = 1000.0 / (double(bpm) * double(0.4f)) * double(mixrate) *
                        double(0.001f);
    song->samplespertick = tick < 1.0 ? 1 : int32_t(tick);
}

// The engine a ticking song record belongs to: an engine's playback, or
// (a record ticked by hand, as the tests do) the default engine.
inline VOXLER_ENGINE *TUNORA_EngineOf(const TUNORA_SONG *song)
{
    if (song && song->state && song->state->engine) return song->state->engine;
    return &VOXLER_DefaultEngine;
}

// The row the XM tick has just started, as a row walk and the row events
// report it.
inline TUNORA_ROWEVENT TUNORA_RowEventOf(const TUNORA_SONG *song)
{
    const VOXLER_ENGINE *e = TUNORA_EngineOf(song);
    TUNORA_ROWEVENT row{};
    row.order = song->order;
    row.row = song->cellrow;  // a pattern loop on this row has moved row already
    // The values in use: a row of tempo 0 lasts one tick, a BPM below 1 plays as 1.
    row.tempo = song->tempo > 1 ? song->tempo : 1;
    row.bpm = song->bpm > 1 ? song->bpm : 1;
    // The filler counts a tick's frames as it plays them: the tick starts here.
    row.frame = e->block.rendered;
    row.lap = e->block.laps;
    return row;
}

// An engine record on the heap at the rate's settings with a fresh voice
// pool (null: no memory or a rate no engine serves), and its release, which
// stops what the engine renders first (tunora_seek.cpp: it holds seek points).
VOXLER_ENGINE *VOXLER_Engine_New(int32_t mixrate);
void VOXLER_Engine_Delete(VOXLER_ENGINE *engine);
// The rate's settings and a fresh voice pool; false for a rate no engine serves.
bool VOXLER_Engine_Set(VOXLER_ENGINE *engine, int32_t mixrate);
// Clears the voices below the sounds' (VOXLER_EFFECTVOICE): index = position,
// stepint = 1, everything else 0.
void VOXLER_ResetChannels(VOXLER_ENGINE *engine);

void VOXLER_Software_Fill(VOXLER_ENGINE *engine);
uint32_t VOXLER_Software_DoubleBufferThread(VOXLER_ENGINE *engine);
// The tick and piece loop every render, walk and seek shares: plays up to
// frames frames of the engine's song from where it stands, ticking where the
// previous tick's frames run out, mixing each piece into mix (null: the
// voices only move on, as mixing would move them). Returns the frames
// played: fewer when the song ends within them.
int32_t VOXLER_Software_Play(VOXLER_ENGINE *engine, float *mix, int32_t frames);
// One block of the song without output, on the block grid of a render.
int32_t VOXLER_Software_Walk(VOXLER_ENGINE *engine);
// The same block with the ticks alone: the voices are set by the ticks but
// never move on, so only what the ticks decide (order, row, speed, the song's
// end and laps) comes out as a render has it.
int32_t VOXLER_Software_WalkTicks(VOXLER_ENGINE *engine);
// Renders the blocks of the buffer from the next to fill up to the last,
// starts the device on it at byte startbyte and the refill thread behind it
// at the priority the system grants. False when the thread cannot be
// started (no memory or no thread left); the caller stops the playback.
bool VOXLER_Software_StartDevice(VOXLER_ENGINE *engine, uint32_t startbyte);
// Stops what the engine plays on the device and takes its stream off the
// device (nothing for an engine without one; the default engine's stream
// closes the device).
void VOXLER_Engine_Detach(VOXLER_ENGINE *engine);
// Ends the refill thread (it finishes its catch-up first).
void VOXLER_Software_StopThread(VOXLER_ENGINE *engine);
// The same; silence false leaves the device playing what is rendered.
void VOXLER_Software_EndThread(VOXLER_ENGINE *engine, bool silence);
// Holds (true) or lets go of (false) the engine's device: while held its
// audio thread takes nothing, so blocks rewritten meanwhile are whole when
// it comes to them. Briefly: every engine on the device waits.
void VOXLER_Software_HoldDevice(VOXLER_ENGINE *engine, bool hold);
// Blocks the device's audio thread takes at a time, and one more for a
// period that starts inside a block.
int32_t VOXLER_Software_PeriodBlocks(VOXLER_ENGINE *engine);
// Starts the refill thread behind a device that plays the engine's buffer
// (false: no thread could be had).
bool VOXLER_Software_StartThread(VOXLER_ENGINE *engine);
// Ends the playback: the queries let go of the song, the thread ends, the
// device is silenced and gives the buffer back, the buffers are released.
void VOXLER_Software_Stop(VOXLER_ENGINE *engine);
// The largest |value| of the left and the right side of frames frames of a
// mix (the levels' peaks); a NaN is passed over.
void VOXLER_Software_Peaks(const float *mix, int32_t frames, float *left, float *right);
// The largest |value| of count 16-bit sample values (the levels' voices).
int32_t VOXLER_Software_SamplePeak(const int16_t *data, int32_t count);
// The queries' view of the playback: Unpublish before the engine's thread
// starts, stops or moves it (queries then answer false), Publish when song plays.
void VOXLER_Software_Unpublish(VOXLER_ENGINE *engine);
void VOXLER_Software_Publish(VOXLER_ENGINE *engine, TUNORA_SONG *song);
// Silence of the time-info ring, written entry by entry as queries read it.
void VOXLER_Software_ClearRing(VOXLER_ENGINE *engine);
// Notes where the engine's song stands in a ring entry: at the end of the
// block whose floats mix holds, or (mix null) where it starts, before any block.
void VOXLER_Software_Note(VOXLER_ENGINE *engine, TUNORA_TIMEINFO *info, const float *mix);

// Seek points and the song's walks (tunora_seek.cpp), each on an engine of
// its own.
void TUNORA_Seek_FreeIndex(TUNORA_SONGSTATE *state);
// The speed, BPM and arrivals a start from the top has when it first reaches
// order, on the engine being started (its song freshly reset); the caller
// resets it again after.
void TUNORA_Seek_PrepareOrder(VOXLER_ENGINE *engine, int32_t order, int32_t *tempo,
                              int32_t *bpm);
// Tells the row walk of the playback of the row its tick 0 has just started
// (called by the XM tick while state->rows is set).
void TUNORA_Seek_Row(TUNORA_SONG *song);
// TUNORA_GetLength, TUNORA_WalkRows and TUNORA_Seek for any engine; the
// results are those of the public calls (the engine's result is set).
bool TUNORA_Seek_Length(VOXLER_ENGINE *engine, TUNORA_SONG *song, int32_t mixrate,
                        TUNORA_LENGTH *length);
bool TUNORA_Seek_Rows(VOXLER_ENGINE *engine, TUNORA_SONG *song, int32_t mixrate,
                      TUNORA_ROWCALLBACK callback, void *user);
bool TUNORA_Seek_To(VOXLER_ENGINE *engine, uint64_t frame);
// Renders what an engine plays on the device and the device has not taken
// yet again in place, with these mutes and separation from a block or two
// past what its audio thread takes; false (nothing changed) where it cannot.
bool TUNORA_Seek_Rerender(VOXLER_ENGINE *engine, uint32_t mutes, int32_t separation);

bool TUNORA_Replay_Save(const VOXLER_ENGINE *engine, TUNORA_REPLAYSAVE *save, bool tables);
void TUNORA_Replay_Load(VOXLER_ENGINE *engine, const TUNORA_REPLAYSAVE *save);
void TUNORA_Replay_Free(TUNORA_REPLAYSAVE *save);
// Song control's fresh start of the engine's playback fields and music
// channels, as every start does it (tunora.cpp); hook: call the song's onplay.
void TUNORA_ResetPlayback(VOXLER_ENGINE *engine, int32_t order, bool hook);
// The engine's playback counters of a fresh start.
void TUNORA_ResetCounters(VOXLER_ENGINE *engine);
// Points the engine's playback at song: its record copied, the engine's own
// state, the song's repeat, mutes and mode, the finetunes of its samples
// (tunora_playback.cpp, with the two resets above).
void TUNORA_Engine_Adopt(VOXLER_ENGINE *engine, TUNORA_SONG *song);
// The finetunes of the song's samples, where the engine's E5y writes them.
void TUNORA_Engine_Finetunes(VOXLER_ENGINE *engine, const TUNORA_SONG *song);
TUNORA_SONGSTATE *TUNORA_State(TUNORA_SONG *song);

// ---------------------------------------------------------------------------
// Load results (load_result.cpp) and names from module files (module_text.cpp)
// ---------------------------------------------------------------------------
// A clean load's result: TUNORA_OK, "", offset -1, no warnings.
void TUNORA_ClearResult(TUNORA_LOADRESULT *result);
// Sets *result (when not null): code, offset, and the message formatted as
// printf would, cut to the message's size and kept on one line.
void TUNORA_SetResult(TUNORA_LOADRESULT *result, TUNORA_RESULT code, int64_t offset,
                      const char *format, ...) __attribute__((format(printf, 4, 5)));
void TUNORA_SetResultV(TUNORA_LOADRESULT *result, TUNORA_RESULT code, int64_t offset,
                       const char *format, va_list args) __attribute__((format(printf, 4, 0)));
// A number with its thousands grouped by commas ("13,325").
struct TUNORA_NUMBERTEXT {
    char text[32];
};
TUNORA_NUMBERTEXT TUNORA_Grouped(int64_t value);
// Names a module or archive format that is not XM by its signature among
// the first size bytes of the file (1084 cover every signature known), as
// "a ProTracker MOD module (signature M.K.)"; false when none matches.
bool TUNORA_NameFormat(const uint8_t *bytes, int64_t size, char *text, size_t textsize);
constexpr int64_t TUNORA_FORMATPROBEBYTES = 1084;
// A fixed-width name field as UTF-8 that prints right: CP437 letters
// converted, control bytes as spaces, trailing spaces dropped, always
// NUL-terminated within textsize (whole characters only).
void TUNORA_CleanName(const uint8_t *raw, size_t size, char *text, size_t textsize);

// ---------------------------------------------------------------------------
// XM loader (xm_loader.cpp)
// ---------------------------------------------------------------------------
// Reads the XM file through the file layer into the song (the design's call).
bool TUNORA_LoadXM(TUNORA_SONG *song, VOXLER_FILE *file);
// The one loader behind every load call: from an open file, or, when file is
// null, from size bytes at data. result may be null; when it is not, it says
// why a load failed or what it repaired, and a file with a wrong signature
// is read on (up to TUNORA_FORMATPROBEBYTES) to name its format.
bool TUNORA_LoadXMFrom(TUNORA_SONG *song, VOXLER_FILE *file, const void *data, size_t size,
                       TUNORA_LOADRESULT *result);

// ---------------------------------------------------------------------------
// XM player: music channels, sequencer and rows (xm_player.cpp), tick effects
// (xm_tick_effects.cpp), effect routines (xm_effects.cpp), hand-over to the
// mixer (xm_mixer_update.cpp)
// ---------------------------------------------------------------------------
constexpr uint8_t UPDATE_FREQ = 1;
constexpr uint8_t UPDATE_VOLUME = 2;
constexpr uint8_t UPDATE_PAN = 4;
constexpr uint8_t UPDATE_TRIGGER = 8;
constexpr uint8_t UPDATE_STOP = 0x20;

void TUNORA_UpdateXM(TUNORA_SONG *song);
void TUNORA_UpdateXMNote(TUNORA_SONG *song);
void TUNORA_UpdateXMEffects(TUNORA_SONG *song);

void TUNORA_XM_Portamento(TUNORA_CHANNEL *c);
void TUNORA_XM_Vibrato(TUNORA_CHANNEL *c);
void TUNORA_XM_Tremolo(TUNORA_CHANNEL *c);
void TUNORA_XM_TrackerTremolo(TUNORA_CHANNEL *c);
// The tremolo with the ramp turning at the sign of rampside.
void TUNORA_XM_TremoloBy(TUNORA_CHANNEL *c, int8_t rampside);
void TUNORA_XM_Tremor(TUNORA_CHANNEL *c);
void TUNORA_XM_InstrumentVibrato(TUNORA_CHANNEL *c, const TUNORA_INSTRUMENT *ins);
void TUNORA_XM_ProcessEnvelope(TUNORA_CHANNEL *c, int32_t *point, int32_t *tick, uint8_t flags,
                               int32_t count, const TUNORA_ENVPOINT *env, uint8_t loopend,
                               uint8_t loopstart, uint8_t sustain, int32_t *value, int32_t *frac,
                               uint8_t *done, int32_t *step, uint8_t updateflag);
void TUNORA_XM_ProcessVolumeByte(TUNORA_CHANNEL *c, uint8_t volume);
void TUNORA_XM_Resetcptr(TUNORA_CHANNEL *c, const TUNORA_SAMPLE *sample);

int32_t TUNORA_XM_GetAmigaPeriod(int32_t note, int32_t finetune);
void TUNORA_XM_UpdateFlags(TUNORA_CHANNEL *c, TUNORA_SAMPLE *sample, TUNORA_SONG *song);

#endif
