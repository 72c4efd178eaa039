// game.cpp - Mirelo in a game, in a few lines: the demo's music on an
// engine of its own, a jingle of the song's bell over it, a move to another
// part at the end of a pattern, then a fade out. Plays through the audio
// device, or with --render FILE renders the same to raw 16-bit stereo PCM.
// It prints what it hears, as a game would act on it. Public header only.
#include "memfile.h"
#include "music.h"

#include <mirelo.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

constexpr int32_t kRate = 44100;
constexpr int32_t kPart = 4;  // the order the music moves to

int main(int argc, char **argv)
{
    const char *render = argc == 3 && std::strcmp(argv[1], "--render") == 0 ? argv[2] : nullptr;
    VOXLER_File_SetCallbacks(memopen, memclose, memread, memseek, memtell);
    if (!render && !VOXLER_Init(kRate)) {
        std::fprintf(stderr, "no audio device (%s); try --render FILE\n", VOXLER_GetDeviceError());
        return 5;
    }
    TUNORA_SONG *song = TUNORA_LoadSong("music", nullptr);
    VOXLER_EFFECT *bell = TUNORA_CreateEffectFromSong(song, 11, 61);  // the bell at C-5
    VOXLER_ENGINE *game = VOXLER_CreateEngine(kRate);
    FILE *out = render ? std::fopen(render, "wb") : nullptr;
    TUNORA_EngineWatchRows(game, true);
    if (!bell || !game || (render && !out) ||
        !(render ? TUNORA_EngineStartRender(game, song, 0) : TUNORA_EnginePlaySong(game, song, 0))) {
        std::fprintf(stderr, "cannot start the music\n");
        return 1;
    }
    int32_t jingled = -1, bellplay = 0;  // the jingle's note and the play sounding it
    bool queued = false, fading = false;
    for (uint64_t heard = 0;;) {
        if (render) {
            int16_t pcm[2 * 1024];
            const int32_t n = TUNORA_EngineRender(game, pcm, 1024);
            if (n <= 0 || std::fwrite(pcm, 4, size_t(n), out) != size_t(n)) break;
            heard += uint64_t(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            TUNORA_POSITION where;
            if (TUNORA_EngineGetPosition(game, &where)) heard = where.frames;
        }
        // From 2 s a jingle over the music: the bell's looped sample rising
        // in three notes of a quarter of a second, each stopped by the next.
        const int32_t note = heard < 2 * kRate ? -1 : int32_t((heard - 2 * kRate) / (kRate / 4));
        if (note != jingled && note >= 0 && note <= 3) {
            if (bellplay) VOXLER_EngineStopEffect(game, bellplay);
            const VOXLER_EFFECTPLAY how = {160, 128, 1.0 + note / 4.0, 1, true};
            bellplay = note < 3 ? VOXLER_EnginePlayEffect(game, bell, &how) : 0;
            if (note == 0) std::printf("jingle at frame %llu\n", (unsigned long long)heard);
            jingled = note;
        }
        // At 3 s the next part, once this pattern has ended.
        if (!queued && heard >= 3 * kRate) {
            TUNORA_EngineQueueJump(game, kPart, 0, TUNORA_JUMP_PATTERN);
            queued = true;
        }
        TUNORA_ROWEVENT rows[64];
        const int32_t n = TUNORA_EnginePollRows(game, rows, 64);
        for (int32_t i = 0; i < n; i++) {
            if (rows[i].row != 0) continue;
            std::printf("order %d heard at frame %llu\n", rows[i].order,
                        (unsigned long long)rows[i].frame);
            // In the new part: two seconds to silence.
            if (queued && !fading && rows[i].order == kPart) {
                VOXLER_EngineFade(game, -6000, 2000);
                fading = true;
            }
        }
        VOXLER_FADE fade;
        if (fading && VOXLER_EngineGetFade(game, &fade) && !fade.moving) {
            std::printf("faded out at frame %llu\n", (unsigned long long)heard);
            break;
        }
    }
    VOXLER_FreeEngine(game);
    VOXLER_FreeEffect(bell);
    TUNORA_FreeSong(song);
    VOXLER_Close();
    return out && std::fclose(out) != 0 ? 4 : 0;
}
