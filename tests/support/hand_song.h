// hand_song.h - a song built by hand for the engine's tests: it owns one
// looping 16-bit sample, and its tick hook stands in for the XM player. The
// hook keeps its whole state in the song record, so a restarted song replays
// exactly; it logs every call for the tests to read.
#ifndef MIRELO_TEST_HAND_SONG_H
#define MIRELO_TEST_HAND_SONG_H

#include "mirelo_internal.h"
#include "default_engine.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace mirelo_test {

constexpr uint32_t kHandLoopFrames = 100;  // frames in the sample's forward loop

// What the hook saw, for tests that run the filler on their own thread.
struct HandTickLog {
    std::atomic<int> calls{0};           // every call of every hand song
    std::array<int32_t, 4096> elapsed{}; // song elapsedms at call n
    std::array<int32_t, 4096> block{};   // VOXLER_Software_FillBlock at call n
    int32_t framespertick = 0;           // > 0: the hook sets samplespertick to it
};
inline HandTickLog HandLog;

inline void HandLogReset(int32_t framespertick = 0)
{
    HandLog.calls = 0;
    HandLog.framespertick = framespertick;
}

// One tick: the first triggers voice 0 on the song's sample (as a note would),
// every tick moves the voice's volumes so that where ticks fall shows in the
// output, and row / order / syncmarker count the ticks done.
inline void HandTick(TUNORA_SONG *song)
{
    const int n = HandLog.calls.fetch_add(1, std::memory_order_relaxed);
    if (n < int(HandLog.elapsed.size())) {
        HandLog.elapsed[size_t(n)] = song->elapsedms;
        HandLog.block[size_t(n)] = VOXLER_Software_FillBlock.load(std::memory_order_relaxed);
    }
    const int32_t done = song->syncmarker;  // ticks before this one
    TUNORA_SAMPLE *sample = song->instrumentcount > 0 ? song->instrument[0].sample[0] : nullptr;
    VOXLER_CHANNEL *voice = &VOXLER_Channel[0];
    if (done == 0 && sample) {
        voice->sample = sample;
        voice->position = 0;
        voice->positionfrac = 0;
        voice->stepint = 1;
        voice->stepfrac = 0x40000000u;  // 1.25 frames per output frame
        voice->direction = 1;
        voice->rampleftvol = voice->ramprightvol = voice->rampcount = 0;
    }
    if (voice->sample) {
        voice->leftvol = (done * 37 + 200) % 256;
        voice->rightvol = (done * 91 + 100) % 256;
        voice->volume = voice->leftvol;
    }
    song->syncmarker = done + 1;
    song->row = done + 1;
    song->order = (done + 1) / 10;
    if (HandLog.framespertick > 0) song->samplespertick = HandLog.framespertick;
}

// A zero-filled song as TUNORA_LoadSong would make it, with one instrument
// owning one looping sample (a sawtooth) when withsample is set. Freed with
// TUNORA_FreeSong like any song.
inline TUNORA_SONG *MakeHandSong(int16_t bpm = 80, bool withsample = true)
{
    TUNORA_SONG *song = static_cast<TUNORA_SONG *>(calloc(1, sizeof(TUNORA_SONG)));
    song->songlength = 20;
    song->channelcount = 4;
    song->defaulttempo = 6;
    song->defaultbpm = bpm;
    song->defaultglobalvol = 64;
    song->ontick = HandTick;
    if (!withsample) return song;
    song->instrumentcount = 1;
    song->instrument = static_cast<TUNORA_INSTRUMENT *>(calloc(1, sizeof(TUNORA_INSTRUMENT)));
    TUNORA_SAMPLE *sample = static_cast<TUNORA_SAMPLE *>(calloc(1, sizeof(TUNORA_SAMPLE)));
    song->instrument[0].samplecount = 1;
    song->instrument[0].sample[0] = sample;
    sample->length = kHandLoopFrames;
    sample->loopstart = 0;
    sample->looplength = kHandLoopFrames;
    sample->loopmode = 2;
    sample->bits = 16;
    sample->volume = 64;
    sample->pan = 128;
    sample->data = static_cast<int16_t *>(calloc(kHandLoopFrames + 8, sizeof(int16_t)));
    for (uint32_t i = 0; i < kHandLoopFrames; i++) sample->data[i] = int16_t(int(i) * 600 - 30000);
    sample->data[kHandLoopFrames] = sample->data[0];  // guard frame: where the loop turns
    return song;
}

}  // namespace mirelo_test

#endif
