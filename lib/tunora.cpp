// tunora.cpp - song control: loading and freeing songs, starting and stopping
// playback, tempo, the position queries and offline rendering. The public
// face of the music layer; called by the demo, the player and embedders.
#include "mirelo_internal.h"

#include <cstdlib>

TUNORA_INSTRUMENT TUNORA_DummyInstrument;  // zero-filled: no samples, envelopes off
TUNORA_SAMPLE TUNORA_DummySample;          // zero-filled: ends at 0, plays nothing

TUNORA_SONG *TUNORA_PlayingSong = nullptr;
TUNORA_TIMEINFO *TUNORA_TimeInfo = nullptr;

// Releases the tree in the one order every song is released in; slots at or
// above samplecount hold the shared dummy and are never released.
static void TUNORA_FreeTree(TUNORA_SONG *song)
{
    if (song->instrument) {
        for (int i = 0; i < song->instrumentcount; i++) {
            TUNORA_INSTRUMENT *ins = &song->instrument[i];
            for (int j = 0; j < ins->samplecount && j < 16; j++) {
                if (!ins->sample[j]) continue;
                free(ins->sample[j]->data);
                free(ins->sample[j]);
            }
        }
        free(song->instrument);
    }
    if (song->pattern) {
        for (int i = 0; i < song->patterncount; i++) free(song->pattern[i].data);
        free(song->pattern);
    }
    free(song);
}

TUNORA_SONG *TUNORA_LoadSong(const char *name, TUNORA_SAMPLELOADER sampleloader)
{
    TUNORA_SONG *song = static_cast<TUNORA_SONG *>(calloc(1, sizeof(TUNORA_SONG)));
    if (!song) return nullptr;
    VOXLER_FILE *file = VOXLER_File_Open(name, 0, 0);
    if (!file) {
        free(song);
        return nullptr;
    }
    song->sampleloader = sampleloader;
    const bool loaded = TUNORA_LoadXM(song, file);
    VOXLER_File_Close(file);
    if (!loaded) {
        TUNORA_FreeSong(song);
        return nullptr;
    }
    return song;
}

bool TUNORA_FreeSong(TUNORA_SONG *song)
{
    if (!song) return false;
    while (VOXLER_Software_UpdateMutex.load(std::memory_order_acquire)) {
    }
    TUNORA_StopSong(song);
    TUNORA_FreeTree(song);
    return true;
}

void TUNORA_SetBPM(TUNORA_SONG *song, int32_t bpm)
{
    song->bpm = bpm;
    // A header BPM of 0 or below would give no tick length at all; the block
    // filler needs at least one frame per tick.
    if (bpm < 1) bpm = 1;
    // Single-precision constants widened to double: exactly floor(5 * rate /
    // (2 * bpm)) at the usual rates, which exact decimal constants miss.
    const double tick = 1000.0 / (double(bpm) * double(0.4f)) * double(VOXLER_MixRate) *
                        double(0.001f);
    song->samplespertick = tick < 1.0 ? 1 : int32_t(tick);
}

// Nothing plays before the refill thread and the device exist; until the
// sound layer lands, stopping only forgets the playing song.
bool TUNORA_StopSong(TUNORA_SONG *song)
{
    if (!song) return false;
    TUNORA_PlayingSong = nullptr;
    return true;
}
