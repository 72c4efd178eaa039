// tunora_playback.cpp - an engine's playback of a song: the engine's copy of
// the song record and its own state, and the fresh start of its playback
// fields, music channels and counters. Called by song control's starts and
// by the walks' engines (tunora.cpp, tunora_seek.cpp).
#include "mirelo_internal.h"

#include <algorithm>
#include <cstring>

void TUNORA_ResetPlayback(VOXLER_ENGINE *e, int32_t order, bool hook)
{
    TUNORA_SONG *song = &e->play;
    song->globalvol = song->defaultglobalvol;
    // A start inside the order list (and inside the 256-entry order table,
    // whatever songlength says) moves there on the first tick 0, as a
    // position jump would; anywhere else starts at the top.
    const bool seek = order > 0 && order < song->songlength && order < 256;
    song->nextorder = seek ? order : -1;
    song->nextrow = -1;
    song->tempo = song->defaulttempo;
    song->row = 0;
    song->cellrow = 0;
    song->order = 0;
    song->samplesleft = 0;
    song->tick = 0;
    song->rowdelay = 0;
    song->elapsedms = 0;
    song->syncmarker = 0;
    song->delayrepeats = 0;  // tracker mode's row state starts clean too
    song->loopnextrow = 0;
    song->nextrowlooped = 0;
    if (hook && song->onplay) song->onplay(song);
    TUNORA_PutBPM(song, song->defaultbpm, e->settings.mixrate);

    // The pool and the i / i + 32 pairing hold 32 music channels at most.
    const int channels = std::clamp<int>(song->channelcount, 0, TUNORA_CHANNELS);
    for (int i = 0; i < channels; i++) {
        e->music[i] = TUNORA_CHANNEL{};
        e->music[i].mixchannel = &e->voices[i];
    }
}

void TUNORA_ResetCounters(VOXLER_ENGINE *e)
{
    e->block.rendered = 0;
    e->block.laps = 0;
    e->block.ended = 0;
    e->block.endframe.store(UINT64_MAX, std::memory_order_relaxed);
}

// The finetunes of the song's samples, where the engine's E5y writes them.
void TUNORA_Engine_Finetunes(VOXLER_ENGINE *e, const TUNORA_SONG *song)
{
    memset(e->finetunes, 0, sizeof e->finetunes);
    const int32_t instruments = std::clamp<int32_t>(song->instrumentcount, 0, 128);
    for (int32_t i = 0; song->instrument && i < instruments; i++) {
        const TUNORA_INSTRUMENT &ins = song->instrument[i];
        for (int32_t j = 0; j < std::clamp(ins.samplecount, 0, TUNORA_SAMPLESLOTS); j++)
            if (ins.sample[j]) e->finetunes[i * TUNORA_SAMPLESLOTS + j] = ins.sample[j]->finetune;
    }
}

void TUNORA_Engine_Adopt(VOXLER_ENGINE *e, TUNORA_SONG *song)
{
    e->play = *song;
    e->play.state = &e->state;
    const TUNORA_SONGSTATE *own = song->state;
    e->state.repeat = own ? own->repeat : -1;
    e->state.mutes =
        own ? std::atomic_ref<uint32_t>(const_cast<uint32_t &>(own->mutes)).load(
                  std::memory_order_relaxed)
            : 0;
    e->state.mutesheard = 0;
    // The program's rows, when it asked for them; every engine takes jumps.
    e->state.rows = e->rowevents.on.load(std::memory_order_acquire) ? &e->rowevents.watch : nullptr;
    e->state.jumps = &e->jumps;
    e->state.engine = e;
    e->state.cellrows = 0;
    TUNORA_Engine_Finetunes(e, song);
    if (e != &VOXLER_DefaultEngine && song->state)
        std::atomic_ref<int32_t>(song->state->users).fetch_add(1, std::memory_order_acq_rel);
    e->source = song;
}

