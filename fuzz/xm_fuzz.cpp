// xm_fuzz.cpp - libFuzzer target: the fuzzer's bytes are one module file,
// served through memory file callbacks. A module that loads is rendered for a
// few seconds through the offline path, so the loader, every effect routine,
// the sequencer, the hand-over and the mixer all see the mutated data. It is
// loaded and rendered twice, through the portable mixer loops and through a
// vector path, and the two renders must be the same bit for bit. The engine's
// invariants are checked after every tick (below) and, inside the fill, after
// every mixer pass: this build's library aborts when a pass leaves a voice
// outside its sample (MIRELO_MIXER_CHECKS, lib/mixer_fpu_ramp.cpp).
//
// Each input is also loaded from memory with a result, which must say what
// happened, and through the callbacks with one, which must agree.
//
// Bytes 17..21 (the module name, which only names the song) choose how the
// input is played, so the fuzzer mutates playback settings with the module:
//   17: the mix rate, 18: the size of each render call, 19: the start order,
//   20: bit 0 delivers samples through the sample loader hook, bit 1 plays
//       in tracker mode instead of the designed one (the seeds' names put
//       some of them in each mode),
//   21: bit 0 compares with the SSE2 loops instead of the widest ones.
// Per-input work is bounded: at most 8 seconds of audio and 32768 frames, twice.
#include "engine_invariants.h"
#include "memory_file.h"
#include "mirelo.h"
#include "mirelo_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Plain PCM for the hook: the loader hands a zero-filled buffer and the byte
// count the file stores; writing exactly that many bytes checks that the
// buffer really holds them.
int32_t SampleLoader(void *buffer, int32_t size, int32_t bits, int32_t instrument, int32_t sample)
{
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    for (int32_t i = 0; i < size; i++) bytes[i] = uint8_t(i * 7 + bits + instrument + sample);
    return size;
}

// Every tick is followed by the invariant check, before the mixer reads the
// voices: a broken rule is a finding even where it would not crash yet.
TUNORA_SONGHOOK g_tick = nullptr;
void CheckedTick(TUNORA_SONG *song)
{
    g_tick(song);
    const mirelo_check::Problem problem = mirelo_check::EngineProblem(*song);
    if (problem.found()) {
        std::fprintf(stderr, "engine invariant broken after a tick: %s\n", problem.text);
        abort();
    }
}

// Low rates make many ticks per rendered frame and push the step bound; high
// rates exercise long ramps.
constexpr int32_t kRates[] = {400, 1000, 4000, 8000, 22050, 44100};
constexpr int32_t kMaxSeconds = 8;
constexpr int32_t kMaxFrames = 32768;

uint8_t At(const uint8_t *data, size_t size, size_t index) { return index < size ? data[index] : 0; }

struct Settings {
    int32_t rate;
    int32_t chunk;  // frames per render call
    uint8_t start;  // bit 7: start at order (start & 0x7f)
    bool hook;
    int32_t mode;   // TUNORA_MODE_DESIGNED or TUNORA_MODE_TRACKER
};

// Loads and renders the input once; false when the loader refuses it.
// Aborts, which is a finding, when a promise of the queries is broken.
bool RenderOnce(const std::vector<uint8_t> &file, const Settings &s, std::vector<int16_t> &out)
{
    TUNORA_SONG *song =
        TUNORA_LoadSong(mirelo_test::MemoryFileName(file), s.hook ? SampleLoader : nullptr);
    if (!song) return false;

    g_tick = song->ontick;
    if (!g_tick) abort();  // a loaded song always has its tick function
    song->ontick = CheckedTick;
    if (!TUNORA_SetMode(song, s.mode)) abort();  // a known mode, nothing playing

    // Bit 7 of the start byte seeks to an order (any value, also past the end).
    const bool started = (s.start & 0x80) ? TUNORA_StartRenderAt(song, s.start & 0x7f)
                                          : TUNORA_StartRender(song);
    if (!started) abort();

    int64_t frames = int64_t(s.rate) * kMaxSeconds;
    if (frames > kMaxFrames) frames = kMaxFrames;
    out.assign(size_t(frames) * 2, 0);
    uint32_t lastms = 0;
    for (int64_t done = 0; done < frames;) {
        const int32_t n = frames - done < s.chunk ? int32_t(frames - done) : s.chunk;
        if (TUNORA_Render(out.data() + done * 2, n) != n) abort();
        done += n;
        // What the queries promise while a song renders.
        TUNORA_POSITION where;
        if (!TUNORA_GetPosition(song, &where)) abort();
        if (where.ms < lastms) abort();
        if (where.order < 0 || where.order >= song->songlength || where.row < 0 || where.row > 255)
            abort();
        // GetRow is the row counter, which a pattern loop moves back during
        // its own row; the position names the row being played.
        if (TUNORA_GetOrder(song) != where.order) abort();
        if (VOXLER_DefaultEngine.play.samplespertick < 1) abort();
        lastms = where.ms;
        (void)TUNORA_GetTime(song);
    }
    TUNORA_FreeSong(song);
    return true;
}

// The load from memory with a result: what the result says must be what
// happened, and the load through the callbacks must come to the same.
void CheckLoadResult(const std::vector<uint8_t> &file)
{
    const size_t size = file.size();
    TUNORA_LOADRESULT r;
    memset(&r, 0x55, sizeof r);
    TUNORA_SONG *song = TUNORA_LoadSongMemory(file.data(), size, nullptr, &r);
    if ((song != nullptr) != (r.code == TUNORA_OK)) abort();
    if (memchr(r.message, 0, sizeof r.message) == nullptr) abort();  // terminated
    if (strchr(r.message, '\n')) abort();                             // one line
    if (r.code != TUNORA_OK && (r.warnings != 0 || r.message[0] == 0)) abort();
    if (r.code == TUNORA_OK && (r.warnings == 0) != (r.message[0] == 0)) abort();
    if (r.offset < -1 || r.offset > int64_t(size)) abort();
    if (song) {
        if (song->channelcount < 1 || song->channelcount > 32) abort();
        if (memchr(song->title, 0, sizeof song->title) == nullptr) abort();
        for (int i = 0; i < song->instrumentcount; i++) {
            const TUNORA_INSTRUMENT &ins = song->instrument[i];
            if (ins.samplecount < 0 || ins.samplecount > TUNORA_SAMPLESLOTS) abort();
            if (memchr(ins.name, 0, sizeof ins.name) == nullptr) abort();
        }
    }
    TUNORA_LOADRESULT viafile;
    TUNORA_SONG *again = TUNORA_LoadSongEx(mirelo_test::MemoryFileName(file), nullptr, &viafile);
    if (size > 0 && (viafile.code != r.code || viafile.warnings != r.warnings)) abort();
    TUNORA_FreeSong(again);
    TUNORA_FreeSong(song);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mirelo_test::InstallMemoryCallbacks();
    const std::vector<uint8_t> file(data, data + size);
    Settings s;
    s.rate = kRates[At(data, size, 17) % (sizeof kRates / sizeof kRates[0])];
    s.chunk = 1 + (At(data, size, 18) * 37) % 3000;
    s.start = At(data, size, 19);
    s.hook = At(data, size, 20) & 1;
    s.mode = (At(data, size, 20) & 2) ? TUNORA_MODE_TRACKER : TUNORA_MODE_DESIGNED;
    if (!VOXLER_InitOffline(s.rate)) abort();
    CheckLoadResult(file);

    // A vector path against the portable one; where the machine lacks the
    // path chosen, the next narrower one stands in.
    int32_t vector = VOXLER_MIXERPATH_SSE2 +
                     At(data, size, 21) % (VOXLER_MIXERPATH_WIDEST - VOXLER_MIXERPATH_SSE2 + 1);
    std::vector<int16_t> portable, fast;
    if (!VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_PORTABLE)) abort();
    const bool loaded = RenderOnce(file, s, portable);
    if (loaded) {
        while (!VOXLER_Mixer_SetPath(vector))
            if (--vector < VOXLER_MIXERPATH_SSE2) abort();
        if (!RenderOnce(file, s, fast)) abort();  // it loaded once
        if (fast != portable) {
            size_t at = 0;
            while (at < fast.size() && fast[at] == portable[at]) at++;
            std::fprintf(stderr, "mixer path %d differs from the portable loops at frame %zu\n",
                         vector, at / 2);
            abort();
        }
    }
    VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO);
    VOXLER_Close();
    return 0;
}
