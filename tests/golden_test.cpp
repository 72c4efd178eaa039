// Golden renders: fixed spans of small modules (one per group of effects,
// built here with the XM writer) and of the demo module, rendered through
// the offline path at 44100 Hz and hashed, compared with the hashes
// recorded below, once in the designed playback mode and once in tracker
// mode (the same fixtures, named NAME_tracker). Each fixture has two hashes: the 16-bit PCM and a per-tick
// text trace of the player (order, row, tick, then period, volume and pan of
// every channel), so a changed hash says whether the player or only the
// mixing changed. Beside the hashes, tests/golden/NAME.trace holds the
// player's trace as readable text (the ticks where something changed), and
// a changed trace is shown from its first differing line.
//
// Beside them, every fixture in the designed mode through each of the
// engine's other interpolations, ramps and the dither (NAME_SETTING, PCM
// only, the trace being the designed one's), on every mixer path.
//
// Hash: 64-bit FNV-1a over the PCM as little-endian 16-bit samples, left
// first; the trace hash is FNV-1a over the trace text, one '\n' per tick.
//
// Re-deriving after a deliberate change: `make golden` prints every
// fixture's hashes as lines of kRecorded, marks the ones that differ, and
// rewrites tests/golden/*.trace (MIRELO_GOLDEN_WRITE=1), so `git diff`
// shows what the player now does differently. MIRELO_GOLDEN_TRACES=dir also
// writes each whole per-tick trace to dir/NAME.trace and the module to
// dir/NAME.xm, to hear it or play it elsewhere.
#include "memory_module.h"
#include "player_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using xmw::Cell;
using namespace xmw;

constexpr int32_t kRate = 44100;
constexpr int32_t kGoldenSeconds = 60;  // every fixture renders this long

// --- samples and instruments -------------------------------------------------

Sample Saw(uint32_t frames, int8_t relativenote = 0)
{
    Sample s;
    s.pcm.resize(frames);
    for (uint32_t i = 0; i < frames; i++) s.pcm[i] = int16_t((int(i % 32) - 16) * 1500);
    s.looplength = frames;
    s.looptype = 1;
    s.relativenote = relativenote;
    return s;
}

// An 8-bit triangle with a ping-pong loop over its second half.
Sample PingPong()
{
    Sample s;
    s.sixteen = false;
    s.pcm.resize(512);
    for (int i = 0; i < 512; i++)
        s.pcm[size_t(i)] = int16_t((i % 64 < 32 ? i % 32 : 31 - i % 32) * 6 - 96);
    s.loopstart = 256;
    s.looplength = 256;
    s.looptype = 2;
    s.volume = 48;
    s.pan = 96;
    return s;
}

// A decaying noise burst without loop: it ends by itself.
Sample Drum()
{
    Sample s;
    s.pcm.resize(3000);
    uint32_t state = 12345;
    for (size_t i = 0; i < s.pcm.size(); i++) {
        state = state * 1664525u + 1013904223u;
        const int noise = int(state >> 20) - 2048;
        s.pcm[i] = int16_t(noise * 12 * int(3000 - i) / 3000);
    }
    s.volume = 56;
    s.pan = 160;
    return s;
}


// Instrument 1: two saws split at C-4, a looping, sustained volume envelope,
// a panning envelope, fade-out and auto-vibrato. Instrument 2: the drum.
// Instrument 3: the ping-pong triangle.
std::vector<Instrument> Instruments()
{
    Instrument lead;
    lead.samples = {Saw(64, 12), Saw(32, 0)};
    for (int n = 48; n < 96; n++) lead.notemap[size_t(n)] = 1;
    lead.notemap[95] = 20;  // beyond the samples: the dummy
    lead.vol = xmw::envelope({{0, 0}, {4, 64}, {16, 40}, {24, 52}, {40, 0}}, 7, 3, 2, 3);
    lead.pan = xmw::envelope({{0, 32}, {20, 8}, {40, 56}, {60, 32}}, 5, 0, 0, 3);
    lead.fadeout = 0x400;
    lead.vibtype = 0;
    lead.vibsweep = 12;
    lead.vibdepth = 6;
    lead.vibrate = 24;
    std::vector<Instrument> v = {lead, instrument_with(Drum()), instrument_with(PingPong())};
    v[2].vibtype = 2;
    v[2].vibdepth = 4;
    v[2].vibrate = 16;
    return v;
}

Module Base(int channels, int tempo, int bpm, uint16_t flags = 1)
{
    Module m;
    m.channels = channels;
    m.tempo = uint16_t(tempo);
    m.bpm = uint16_t(bpm);
    m.flags = flags;
    m.instruments = Instruments();
    return m;
}

Cell N(uint8_t note, uint8_t ins = 1, uint8_t vol = 0, uint8_t fx = 0, uint8_t param = 0)
{
    return Cell{.note = note, .instrument = ins, .volume = vol, .effect = fx, .param = param};
}
Cell E(uint8_t fx, uint8_t param, uint8_t vol = 0)
{
    return Cell{.volume = vol, .effect = fx, .param = param};
}

// A bass line and a drum on channels 0 and 1 under every fixture, so that
// note starts, hand-overs and key offs run everywhere.
void Backing(Pattern &p, int octave)
{
    for (int r = 0; r < p.rows; r += 8) p.at(r, 0) = N(note(octave, (r / 8) % 2 ? 5 : 0), 3);
    for (int r = 4; r < p.rows; r += 8) p.at(r, 0) = Cell{.note = NOTE_OFF};
    for (int r = 0; r < p.rows; r += 4) p.at(r, 1) = N(note(4, 0), 2, r % 8 ? 0x30 : 0);
}

// --- the fixtures -------------------------------------------------------------

Module Notes()
{
    Module m = Base(4, 6, 125);
    m.orders = {0, 1, 0};
    Pattern &a = m.add_pattern(32);
    Backing(a, 2);
    const uint8_t melody[8] = {note(4, 0),  note(4, 3), note(4, 7),  note(5, 0),
                               note(3, 10), note(4, 2), note(7, 11), note(4, 5)};
    for (int r = 0; r < 32; r += 4) a.at(r, 2) = N(melody[r / 4]);
    a.at(2, 2) = Cell{.note = note(4, 7)};  // a note without instrument
    a.at(6, 2) = Cell{.instrument = 1};     // an instrument without note
    a.at(14, 2) = Cell{.note = NOTE_OFF};   // released: fade-out and envelope
    a.at(22, 2) = N(note(4, 0), 9);         // an instrument the song lacks
    for (int r = 0; r < 32; r += 2) a.at(r, 3) = N(note(5, r % 12), 1, uint8_t(0x10 + r * 2));
    Pattern &b = m.add_pattern(32);
    Backing(b, 3);
    for (int r = 0; r < 32; r += 3) b.at(r, 2) = N(note(3, r % 12), 3);
    b.at(1, 3) = N(note(4, 9), 1, 0, FX_KEYOFF, 0);
    b.at(9, 3) = N(note(4, 9), 1, 0, FX_ENVPOS, 20);
    b.at(17, 3) = N(note(2, 4), 1);
    return m;
}

Module Pitch(uint16_t flags)
{
    Module m = Base(6, 6, 125, flags);
    m.orders = {0, 1};
    Pattern &a = m.add_pattern(32);
    Backing(a, 2);
    a.at(0, 2) = N(note(4, 0), 1, 0, FX_PORTA_UP, 3);
    a.at(4, 2) = E(FX_PORTA_UP, 0);
    a.at(8, 2) = E(FX_PORTA_DOWN, 6);
    a.at(12, 2) = E(FX_PORTA_DOWN, 0);
    a.at(16, 2) = N(note(4, 7), 1, 0, FX_EXTENDED, 0x13);
    a.at(18, 2) = E(FX_EXTENDED, 0x24);
    a.at(20, 2) = E(FX_XFINEPORTA, 0x15);
    a.at(22, 2) = E(FX_XFINEPORTA, 0x27);
    a.at(24, 2) = E(FX_PORTA_UP, 0xF0);  // far up, to the period limit
    a.at(0, 3) = N(note(3, 0), 3);
    a.at(4, 3) = N(note(3, 7), 3, 0, FX_TONEPORTA, 0x08);
    a.at(8, 3) = N(note(2, 0), 3, 0, FX_TONEPORTA, 0x20);
    a.at(12, 3) = E(FX_TONEPORTA_VOLSLIDE, 0x02);
    a.at(16, 3) = N(note(4, 0), 0, 0xF6);
    a.at(20, 3) = E(0, 0, 0xF3);
    a.at(0, 4) = N(note(5, 0), 1, 0, FX_VIBRATO, 0x48);
    a.at(8, 4) = E(FX_EXTENDED, 0x41);
    a.at(9, 4) = E(FX_VIBRATO, 0x6C);
    a.at(16, 4) = E(FX_EXTENDED, 0x42);
    a.at(17, 4) = E(FX_VIBRATO_VOLSLIDE, 0x01);
    a.at(24, 4) = N(note(5, 2), 1, 0xA6, FX_EXTENDED, 0x44);
    a.at(25, 4) = E(0, 0, 0xB8);
    for (int r = 0; r < 32; r += 4) a.at(r, 5) = N(note(4, r % 5), 3, 0, FX_ARPEGGIO, 0x37);
    a.at(2, 5) = E(FX_ARPEGGIO, 0x4C);
    Pattern &b = m.add_pattern(16);
    Backing(b, 3);
    for (int r = 0; r < 16; r++) b.at(r, 2) = E(FX_PORTA_DOWN, uint8_t(r * 16));
    b.at(0, 3) = N(note(6, 0), 1, 0, FX_EXTENDED, 0x1F);
    for (int r = 1; r < 16; r++) b.at(r, 3) = E(FX_EXTENDED, 0x10);  // far down
    return m;
}

Module Volume()
{
    Module m = Base(6, 5, 140);
    m.orders = {0};
    Pattern &a = m.add_pattern(48);
    Backing(a, 2);
    a.at(0, 2) = N(note(4, 0), 3, 0, FX_VOLSLIDE, 0x04);
    a.at(8, 2) = E(FX_VOLSLIDE, 0x30);
    a.at(12, 2) = E(FX_VOLSLIDE, 0);
    a.at(16, 2) = E(FX_EXTENDED, 0xB8);
    a.at(17, 2) = E(FX_EXTENDED, 0xA3);
    a.at(18, 2) = E(FX_EXTENDED, 0xA0);
    a.at(20, 2) = E(FX_VOLUME, 0x90);
    a.at(24, 2) = E(FX_EXTENDED, 0xC3);
    a.at(28, 2) = N(note(4, 5), 3, 0x64);
    a.at(30, 2) = E(0, 0, 0x75);
    a.at(32, 2) = E(0, 0, 0x83);
    a.at(34, 2) = E(0, 0, 0x92);
    a.at(0, 3) = N(note(5, 0), 3, 0x30, FX_TREMOLO, 0x6F);
    a.at(8, 3) = E(FX_EXTENDED, 0x71);
    a.at(9, 3) = E(FX_TREMOLO, 0);
    a.at(16, 3) = E(FX_EXTENDED, 0x72);
    a.at(17, 3) = E(FX_TREMOLO, 0x38);
    a.at(24, 3) = E(0, 0, 0);  // the carry-over of the last tremolo offset
    a.at(28, 3) = N(note(5, 3), 3, 0, FX_TREMOR, 0x21);
    a.at(32, 3) = E(FX_TREMOR, 0);
    a.at(0, 4) = N(note(3, 7), 1);
    a.at(8, 4) = E(FX_GLOBALVOL, 0x20);
    a.at(12, 4) = E(FX_GLOBALVOLSLIDE, 0x10);
    a.at(24, 4) = E(FX_GLOBALVOLSLIDE, 0x03);
    a.at(36, 4) = E(FX_GLOBALVOL, 0x40);
    for (int r = 0; r < 48; r += 6) a.at(r, 5) = N(note(4, 7), 3, 0x20, FX_VOLSLIDE, 0x11);
    return m;
}

Module Panning()
{
    Module m = Base(4, 6, 110);
    m.orders = {0};
    Pattern &a = m.add_pattern(40);
    Backing(a, 2);
    a.at(0, 2) = N(note(4, 0), 3, 0, FX_PAN, 0x10);
    a.at(4, 2) = E(FX_PANSLIDE, 0x40);
    a.at(10, 2) = E(FX_PANSLIDE, 0);
    a.at(14, 2) = E(FX_PANSLIDE, 0x0F);
    a.at(20, 2) = E(FX_EXTENDED, 0x8C);
    a.at(22, 2) = E(0, 0, 0xC2);
    a.at(24, 2) = E(0, 0, 0xDF);          // below 0
    a.at(28, 2) = E(FX_PAN, 0xF0, 0xEF);  // past 255
    a.at(0, 3) = N(note(5, 0), 1);
    a.at(20, 3) = N(note(5, 7), 1, 0xC4);
    return m;
}

Module Retrigger()
{
    Module m = Base(4, 6, 125);
    m.orders = {0};
    Pattern &a = m.add_pattern(48);
    Backing(a, 2);
    const uint8_t modes[8] = {0x03, 0x12, 0x63, 0x74, 0x82, 0xB3, 0xE2, 0xF4};
    for (int i = 0; i < 8; i++) a.at(i * 2, 2) = N(note(4, 0), 3, 0x28, FX_RETRIG, modes[i]);
    a.at(16, 2) = N(note(4, 0), 2, 0, FX_EXTENDED, 0x92);
    a.at(18, 2) = E(FX_EXTENDED, 0x93);
    a.at(20, 2) = N(note(4, 7), 3, 0x20, FX_EXTENDED, 0xD3);
    a.at(22, 2) = N(note(4, 5), 3, 0, FX_EXTENDED, 0xD0);
    a.at(24, 2) = N(note(4, 3), 3, 0, FX_EXTENDED, 0xD9);  // later than the row
    a.at(26, 2) = N(note(4, 3), 3, 0, FX_EXTENDED, 0xC2);
    a.at(0, 3) = N(note(4, 0), 1, 0, FX_OFFSET, 0x01);
    a.at(4, 3) = E(FX_OFFSET, 0);  // waits for the next note
    a.at(8, 3) = N(note(4, 2), 1);
    a.at(12, 3) = N(note(4, 2), 3, 0, FX_OFFSET, 0x40);  // past the end: stop
    a.at(16, 3) = N(note(5, 0), 1, 0, FX_EXTENDED, 0x50 | 0x8);
    a.at(20, 3) = N(note(5, 0), 1);
    return m;
}

Module Sequence()
{
    Module m = Base(4, 6, 125);
    m.orders = {0, 1, 2, 1, 3};
    m.restart = 1;
    Pattern &a = m.add_pattern(16);
    Backing(a, 2);
    a.at(0, 2) = N(note(4, 0), 3, 0, FX_SPEED, 0x04);
    a.at(4, 2) = E(FX_SPEED, 0x90);
    a.at(6, 2) = E(FX_EXTENDED, 0x60);
    a.at(9, 2) = E(FX_EXTENDED, 0x62);
    a.at(10, 3) = E(FX_EXTENDED, 0xE3);
    a.at(12, 3) = E(FX_SYNC, 0x42);
    a.at(13, 2) = E(FX_BREAK, 0x00);
    Pattern &b = m.add_pattern(8);
    Backing(b, 3);
    b.at(0, 2) = N(note(4, 7), 3, 0, FX_SPEED, 0x00);  // tempo 0: a row per tick
    b.at(5, 2) = E(FX_SPEED, 0x03);
    b.at(6, 3) = E(FX_SPEED, 0x50);
    Pattern &c = m.add_pattern(12);
    Backing(c, 2);
    c.at(2, 2) = E(FX_JUMP, 3);
    c.at(2, 3) = E(FX_BREAK, 0x06);  // after the jump: its order, this row
    Pattern &d = m.add_pattern(20);
    Backing(d, 2);
    d.at(7, 2) = N(note(5, 0), 1, 0, FX_SPEED, 0x7D);
    d.at(10, 2) = E(FX_EXTENDED, 0x61);  // loops back to the start set in pattern 0
    return m;                            // after order 4: restartpos 1
}

struct Fixture {
    const char *name;
    std::function<std::vector<uint8_t>()> bytes;
};

std::vector<Fixture> Fixtures()
{
    std::vector<Fixture> v = {
        {"notes", [] { return write(Notes()); }},
        {"pitch_linear", [] { return write(Pitch(1)); }},
        {"pitch_amiga", [] { return write(Pitch(0)); }},
        {"volume", [] { return write(Volume()); }},
        {"panning", [] { return write(Panning()); }},
        {"retrigger", [] { return write(Retrigger()); }},
        {"sequence", [] { return write(Sequence()); }},
    };
#ifdef MIRELO_DEMO_MODULE
    // generated at build time (tools/gen_demo_module)
    v.push_back({"demo", [] { return mirelo_test::ReadFile(MIRELO_DEMO_MODULE); }});
#endif
    return v;
}

// The recorded hashes; `make golden` prints this table's lines anew.
struct Recorded {
    const char *name;
    uint64_t pcm;
    uint64_t trace;
};
constexpr Recorded kRecorded[] = {
    {"notes", 0x102f7f3114c913a2ull, 0x1227f7cf008b6143ull},
    {"pitch_linear", 0x8465635de8c34eceull, 0x0e3cfa24298f0249ull},
    {"pitch_amiga", 0xd8adf79ff51d361aull, 0x708a78c8dfdacbd9ull},
    {"volume", 0x677d46791f8efd6eull, 0xdef393092bdaf5f6ull},
    {"panning", 0xb27e2ad4a94d9892ull, 0x59fb3566f7a169c6ull},
    {"retrigger", 0xe60bc6fecd1ea778ull, 0x76b3fc3a7436404dull},
    {"sequence", 0xb8f98074052ba4e1ull, 0xa068ad9e59e6ebb6ull},
    {"demo", 0xa3dfc1830ad7bd30ull, 0x1582646f1f13f503ull},
    {"notes_tracker", 0xab6d475c3a8064a9ull, 0xc1f4fe8534c2c90bull},
    {"pitch_linear_tracker", 0x57c6be29cb3d93c5ull, 0x9b0b249f3c2884efull},
    {"pitch_amiga_tracker", 0xd2fa0f34a9b32daaull, 0x5e4866cafc422c2dull},
    {"volume_tracker", 0xf83d5cca935ccdb1ull, 0x694dd789da993896ull},
    {"panning_tracker", 0x0baad50f92ea19a6ull, 0x13038aee0ba8313dull},
    {"retrigger_tracker", 0x0a7d7e8cf7b40ca2ull, 0x9149d89a6224b826ull},
    {"sequence_tracker", 0xce80e477ca1e136aull, 0x9f502edfaa2f63e7ull},
    {"demo_tracker", 0x2a7a2ae9a2398ba9ull, 0x06c1f668dca3039eull},
};

const Recorded *RecordedFor(const std::string &name)
{
    for (const Recorded &r : kRecorded) {
        if (name == r.name) return &r;
    }
    return nullptr;
}

// --- rendering ----------------------------------------------------------------

// The committed trace: a line at the first tick of every row and at every
// other tick on which the speed or a channel's period, volume or pan
// changed, naming only the channels that changed:
//   order row tick tempo bpm | channel:period/volume/pan ...
struct ChangeTrace {
    std::string text;
    int32_t tempo = -1, bpm = -1;
    int32_t last[TUNORA_CHANNELS][3] = {};
    bool started = false;
};

void AddChanges(ChangeTrace &t, const TUNORA_SONG *song, int32_t row, int32_t tick)
{
    char buffer[64];
    std::string changed;
    const int channels = std::clamp<int>(song->channelcount, 0, TUNORA_CHANNELS);
    for (int i = 0; i < channels; i++) {
        const TUNORA_CHANNEL &c = TUNORA_Channel[i];
        const int32_t now[3] = {c.period, c.volume, c.pan};
        if (t.started && std::equal(now, now + 3, t.last[i])) continue;
        std::copy(now, now + 3, t.last[i]);
        snprintf(buffer, sizeof buffer, " %d:%d/%d/%d", i, int(now[0]), int(now[1]), int(now[2]));
        changed += buffer;
    }
    if (tick != 0 && changed.empty() && song->tempo == t.tempo && song->bpm == t.bpm) return;
    t.started = true;
    t.tempo = song->tempo;
    t.bpm = song->bpm;
    snprintf(buffer, sizeof buffer, "%3d %3d %3d %2d %3d |", int(song->order), int(row), int(tick),
             int(song->tempo), int(song->bpm));
    t.text += buffer + changed + "\n";
}

// The tick hook while a golden render runs: the player's tick, then one
// line of the hashed trace and the changes for the committed one.
// Test-only state; renders run one at a time.
struct TraceState {
    uint64_t hash = mirelo_test::kFnvOffset;
    ChangeTrace changes;
    std::string *keep = nullptr;  // the whole per-tick text, when it is to be written out
};
TraceState g_trace;

void TracingTick(TUNORA_SONG *song)
{
    const int32_t tick = song->tick;
    TUNORA_UpdateXM(song);
    const std::string line =
        mirelo_test::TraceLine(song, song->order, song->cellrow, tick, song->channelcount) + "\n";
    for (char ch : line) {
        g_trace.hash ^= uint8_t(ch);
        g_trace.hash *= 0x100000001b3ull;
    }
    AddChanges(g_trace.changes, song, song->cellrow, tick);
    if (g_trace.keep) *g_trace.keep += line;
}

struct Rendered {
    bool ok = false;
    uint64_t pcm = mirelo_test::kFnvOffset;
    uint64_t trace = mirelo_test::kFnvOffset;
    std::string changes;  // the committed trace's text
};

// How the default engine sounds for a render: its interpolation, ramps
// for changes and attacks, and dither (seed 1).
struct SoundSetting {
    const char *name;
    int32_t interpolation, ramp, attack, dither;
};
constexpr SoundSetting kDesignedSound = {"designed", VOXLER_INTERPOLATION_LINEAR,
                                         VOXLER_RAMP_DESIGNED, VOXLER_RAMP_DESIGNED,
                                         VOXLER_DITHER_NONE};

void SetSound(const SoundSetting &s)
{
    VOXLER_SetInterpolation(s.interpolation);
    VOXLER_SetRamp(s.ramp, s.attack);
    VOXLER_SetDither(s.dither, 1);
}

Rendered Render(const std::vector<uint8_t> &bytes, std::string *keep, int32_t mode,
                const SoundSetting &sound = kDesignedSound, int32_t seconds = kGoldenSeconds)
{
    Rendered out;
    mirelo_test::InstallMemoryCallbacks();  // the engine wants the file table first
    if (!VOXLER_InitOffline(kRate)) return out;
    SetSound(sound);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    if (!song) return out;
    if (!TUNORA_SetMode(song, mode)) {
        TUNORA_FreeSong(song);
        return out;
    }
    song->ontick = TracingTick;
    g_trace = TraceState{};
    g_trace.keep = keep;
    if (TUNORA_StartRender(song)) {
        std::vector<int16_t> block(2 * 4410);
        for (int32_t done = 0; done < seconds * kRate; done += 4410) {
            if (TUNORA_Render(block.data(), 4410) != 4410) break;
            out.pcm = mirelo_test::Fnv1a64(block.data(), block.size(), out.pcm);
        }
        out.ok = true;
    }
    TUNORA_FreeSong(song);
    SetSound(kDesignedSound);
    out.trace = g_trace.hash;
    out.changes = std::move(g_trace.changes.text);
    g_trace = TraceState{};
    return out;
}

std::string Hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%016llxull", static_cast<unsigned long long>(v));
    return b;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// Where two traces part: the first differing line, with the line before it
// and a few after, from both.
std::string FirstDifference(const std::string &committed, const std::string &now)
{
    const std::vector<std::string> a = Lines(committed), b = Lines(now);
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    std::string out = "first difference at line " + std::to_string(at + 1) + " (" +
                      std::to_string(a.size()) + " lines committed, " + std::to_string(b.size()) +
                      " now)\n";
    const auto show = [&out, at](const char *what, const std::vector<std::string> &lines) {
        out += what;
        for (size_t i = at > 0 ? at - 1 : 0; i < lines.size() && i < at + 4; i++)
            out += (i == at ? "  > " : "    ") + std::to_string(i + 1) + ": " + lines[i] + "\n";
    };
    show("committed:\n", a);
    show("now:\n", b);
    return out;
}

// The fixture's trace as committed beside this file; empty when there is none.
std::string CommittedTrace(const std::string &name)
{
    std::ifstream in(std::string(MIRELO_GOLDEN_DIR) + "/" + name + ".trace", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteTrace(const std::string &name, const std::string &text)
{
    std::ofstream(std::string(MIRELO_GOLDEN_DIR) + "/" + name + ".trace", std::ios::binary)
        << text;
}

// The committed trace compared with this render's, or rewritten from it
// (MIRELO_GOLDEN_WRITE).
void CheckTrace(const std::string &name, const std::string &now)
{
    const std::string header = std::string("# ") + name +
                               ": a line at each row's first tick and at every tick that changed "
                               "something\n# order row tick tempo bpm | "
                               "channel:period/volume/pan of the channels that changed\n";
    if (getenv("MIRELO_GOLDEN_WRITE")) {
        WriteTrace(name, header + now);
        return;
    }
    const std::string committed = CommittedTrace(name);
    ASSERT_FALSE(committed.empty()) << "fixture " << name << ": no trace in " << MIRELO_GOLDEN_DIR
                                    << "; `make golden` writes it";
    if (committed != header + now)
        ADD_FAILURE() << "fixture " << name << ": the player's trace differs from tests/golden/"
                      << name << ".trace (`make golden` rewrites it after a deliberate change); "
                      << FirstDifference(committed, header + now);
}

// A fixture in one playback mode; tracker mode's are named NAME_tracker.
struct GoldenCase {
    size_t fixture;
    int32_t mode;
};
std::string CaseName(const GoldenCase &c)
{
    const std::string name = Fixtures()[c.fixture].name;
    return c.mode == TUNORA_MODE_TRACKER ? name + "_tracker" : name;
}

// One test per fixture and mode, named after them, so that ctest runs them
// side by side.
class Golden : public ::testing::TestWithParam<GoldenCase> {
protected:
    const Fixture &fixture() const { return kFixtures[GetParam().fixture]; }
    int32_t mode() const { return GetParam().mode; }
    std::string name() const { return CaseName(GetParam()); }
    static const std::vector<Fixture> kFixtures;
};
const std::vector<Fixture> Golden::kFixtures = Fixtures();

std::vector<GoldenCase> AllCases()
{
    std::vector<GoldenCase> v;
    for (int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
        for (size_t i = 0; i < Fixtures().size(); i++) v.push_back({i, mode});
    }
    return v;
}
std::string TestName(const ::testing::TestParamInfo<GoldenCase> &info)
{
    return CaseName(info.param);
}

TEST_P(Golden, RenderMatchesTheRecordedHashes)
{
    const Fixture &f = fixture();
    const std::string name = this->name();
    const char *traces = getenv("MIRELO_GOLDEN_TRACES");
    const std::vector<uint8_t> bytes = f.bytes();
    ASSERT_FALSE(bytes.empty()) << "fixture " << name << ": no module bytes";
    std::string text;
    const Rendered r = Render(bytes, traces ? &text : nullptr, mode());
    ASSERT_TRUE(r.ok) << "fixture " << name << " did not load or render";
    if (traces) {
        const std::string base = std::string(traces) + "/" + name;
        std::ofstream(base + ".trace") << text;
        std::ofstream(base + ".xm", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    CheckTrace(name, r.changes);
    const Recorded *rec = RecordedFor(name);
    ASSERT_NE(rec, nullptr) << "fixture " << name << " has no recorded hashes";
    if (getenv("MIRELO_GOLDEN_PRINT")) {
        // a line of the table above, marked when it differs from it
        const char *note = r.trace != rec->trace ? "  // CHANGED: player trace and PCM"
                           : r.pcm != rec->pcm   ? "  // CHANGED: PCM only (mixing side)"
                                                 : "";
        printf("    {\"%s\", %s, %s},%s\n", name.c_str(), Hex(r.pcm).c_str(), Hex(r.trace).c_str(),
               note);
        return;
    }
    EXPECT_EQ(r.trace, rec->trace)
        << "fixture " << name << ": the player's per-tick trace changed (got " << Hex(r.trace)
        << "); `make golden` re-derives the hashes and rewrites tests/golden";
    EXPECT_EQ(r.pcm, rec->pcm) << "fixture " << name << ": the rendered PCM changed (got "
                               << Hex(r.pcm) << ")"
                               << (r.trace == rec->trace
                                       ? "; the player's trace did not: the change is on the "
                                         "mixing side"
                                       : "");
}

// Every mixer path, the portable loops first, must give the same PCM as the
// one chosen at start-up: the hashes above hold on every machine. A path
// this build or processor lacks is named and left out.
TEST_P(Golden, EveryMixerPathGivesTheRecordedPcm)
{
    const Fixture &f = fixture();
    const std::string name = this->name();
    const Recorded *rec = RecordedFor(name);
    ASSERT_NE(rec, nullptr) << "fixture " << name << " has no recorded hashes";
    const std::vector<uint8_t> bytes = f.bytes();
    for (int32_t path = VOXLER_MIXERPATH_PORTABLE; path <= VOXLER_MIXERPATH_WIDEST; path++) {
        const char *pathname = VOXLER_Mixer_PathName(path);
        if (!VOXLER_Mixer_SetPath(path)) {
            if (GetParam().fixture == 0 && mode() == TUNORA_MODE_DESIGNED)
                printf("no %s mixer path on this build or processor: not checked\n", pathname);
            continue;
        }
        const Rendered r = Render(bytes, nullptr, mode());
        VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO);
        ASSERT_TRUE(r.ok) << "fixture " << name << " did not load or render on " << pathname;
        EXPECT_EQ(r.pcm, rec->pcm) << "fixture " << name << ": the " << pathname
                                   << " mixer's PCM differs (got " << Hex(r.pcm) << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Golden, ::testing::ValuesIn(AllCases()), TestName);

// --- the engine's sound settings ----------------------------------------------

// Every fixture in the designed mode through each interpolation, ramp
// setting and the dither, 10 seconds: NAME_SETTING below. The designed
// setting is the table above.
constexpr int32_t kSoundSeconds = 10;
constexpr SoundSetting kSoundSettings[] = {
    {"nearest", VOXLER_INTERPOLATION_NEAREST, VOXLER_RAMP_DESIGNED, VOXLER_RAMP_DESIGNED,
     VOXLER_DITHER_NONE},
    {"cubic", VOXLER_INTERPOLATION_CUBIC, VOXLER_RAMP_DESIGNED, VOXLER_RAMP_DESIGNED,
     VOXLER_DITHER_NONE},
    {"sinc", VOXLER_INTERPOLATION_SINC, VOXLER_RAMP_DESIGNED, VOXLER_RAMP_DESIGNED,
     VOXLER_DITHER_NONE},
    {"ramp_short", VOXLER_INTERPOLATION_LINEAR, VOXLER_RAMP_SHORT, VOXLER_RAMP_SHORT,
     VOXLER_DITHER_NONE},
    {"ramp_none", VOXLER_INTERPOLATION_LINEAR, VOXLER_RAMP_NONE, VOXLER_RAMP_NONE,
     VOXLER_DITHER_NONE},
    {"attack_none", VOXLER_INTERPOLATION_LINEAR, VOXLER_RAMP_DESIGNED, VOXLER_RAMP_NONE,
     VOXLER_DITHER_NONE},
    {"sinc_dither", VOXLER_INTERPOLATION_SINC, VOXLER_RAMP_DESIGNED, VOXLER_RAMP_SHORT,
     VOXLER_DITHER_TRIANGULAR},
};

struct RecordedSound {
    const char *name;
    uint64_t pcm;
};
constexpr RecordedSound kRecordedSound[] = {
    {"notes_nearest", 0xb3bd858ad705aafeull},
    {"notes_cubic", 0xccdd79fb9de4305dull},
    {"notes_sinc", 0xdf0ae3aa263ce011ull},
    {"notes_ramp_short", 0x9ae6bd833fb2d617ull},
    {"notes_ramp_none", 0xad0475d09b913c09ull},
    {"notes_attack_none", 0x50a6ca3a2b64fae9ull},
    {"notes_sinc_dither", 0x0793dc6d005fb03full},
    {"pitch_linear_nearest", 0x99e9373f6ada2f2full},
    {"pitch_linear_cubic", 0x9fbf282746387dd4ull},
    {"pitch_linear_sinc", 0x0313d6c4e623dc4eull},
    {"pitch_linear_ramp_short", 0xdcef8f8bcb550f30ull},
    {"pitch_linear_ramp_none", 0xf4cbd4a8f72d3073ull},
    {"pitch_linear_attack_none", 0x855a76e3d5e049dfull},
    {"pitch_linear_sinc_dither", 0x55bf39bdcdda7ee7ull},
    {"pitch_amiga_nearest", 0xa60bd38162450425ull},
    {"pitch_amiga_cubic", 0x24326f319e29ed29ull},
    {"pitch_amiga_sinc", 0x10d880ac9dde4b0dull},
    {"pitch_amiga_ramp_short", 0xe7251237b0a1c950ull},
    {"pitch_amiga_ramp_none", 0xc481f5b60eec74ccull},
    {"pitch_amiga_attack_none", 0x0441d8a7cef0fc1aull},
    {"pitch_amiga_sinc_dither", 0x13532545cf52318full},
    {"volume_nearest", 0x21b461fb54427f21ull},
    {"volume_cubic", 0xd87523d3dd09b3d4ull},
    {"volume_sinc", 0x36d3652313933c3full},
    {"volume_ramp_short", 0x2e00941f4100ded3ull},
    {"volume_ramp_none", 0x0a413c86539bbbb7ull},
    {"volume_attack_none", 0x9333256a245efd96ull},
    {"volume_sinc_dither", 0xe4a304a949baf9c1ull},
    {"panning_nearest", 0x84a8996d2f751d9cull},
    {"panning_cubic", 0xb2ba350eb3a65161ull},
    {"panning_sinc", 0x9688ff9101e06717ull},
    {"panning_ramp_short", 0x0e876e04958d0fafull},
    {"panning_ramp_none", 0x0669e36f0d7d83aeull},
    {"panning_attack_none", 0x9131b719474ad8d0ull},
    {"panning_sinc_dither", 0x0ecbd99669c054a4ull},
    {"retrigger_nearest", 0xfc894e1ce3bef013ull},
    {"retrigger_cubic", 0x47a769886640058eull},
    {"retrigger_sinc", 0xa732fc35de25f6f9ull},
    {"retrigger_ramp_short", 0x16b3b82ae32de3e2ull},
    {"retrigger_ramp_none", 0xd40a17afc1f7aeffull},
    {"retrigger_attack_none", 0xac006523189278d9ull},
    {"retrigger_sinc_dither", 0xc6cab5cdfddca58cull},
    {"sequence_nearest", 0xa0dc63ae8517f541ull},
    {"sequence_cubic", 0xc9dead52e22d7ed3ull},
    {"sequence_sinc", 0x346acf8bba630c3bull},
    {"sequence_ramp_short", 0xb088a8219de02764ull},
    {"sequence_ramp_none", 0x9819830379443603ull},
    {"sequence_attack_none", 0x30db626f86df4baaull},
    {"sequence_sinc_dither", 0xa6d32b5b76e42e9full},
    {"demo_nearest", 0x8d8eb47c46027f9cull},
    {"demo_cubic", 0x637cd54c431fb5edull},
    {"demo_sinc", 0xf756ed8eac16b6d2ull},
    {"demo_ramp_short", 0xf4ae3dbab17b228full},
    {"demo_ramp_none", 0x330856384edd8177ull},
    {"demo_attack_none", 0xe0431440073d1fa4ull},
    {"demo_sinc_dither", 0x300772344d0c9e8cull},
};

struct SoundCase {
    size_t fixture;
    size_t setting;
};
std::string SoundCaseName(const SoundCase &c)
{
    return std::string(Fixtures()[c.fixture].name) + "_" + kSoundSettings[c.setting].name;
}

class GoldenSound : public ::testing::TestWithParam<SoundCase> {};

std::vector<SoundCase> AllSoundCases()
{
    std::vector<SoundCase> v;
    for (size_t i = 0; i < Fixtures().size(); i++) {
        for (size_t k = 0; k < std::size(kSoundSettings); k++) v.push_back({i, k});
    }
    return v;
}

// The recorded hash on every mixer path, the path chosen at start-up first;
// each setting's PCM differs from the designed one (it is heard).
TEST_P(GoldenSound, EveryMixerPathGivesTheRecordedPcm)
{
    const std::string name = SoundCaseName(GetParam());
    const SoundSetting &sound = kSoundSettings[GetParam().setting];
    const std::vector<uint8_t> bytes = Fixtures()[GetParam().fixture].bytes();
    const Rendered r = Render(bytes, nullptr, TUNORA_MODE_DESIGNED, sound, kSoundSeconds);
    ASSERT_TRUE(r.ok) << "fixture " << name << " did not load or render";
    const RecordedSound *rec = nullptr;
    for (const RecordedSound &k : kRecordedSound) {
        if (name == k.name) rec = &k;
    }
    if (getenv("MIRELO_GOLDEN_PRINT")) {
        printf("    {\"%s\", %s},%s\n", name.c_str(), Hex(r.pcm).c_str(),
               rec && rec->pcm == r.pcm ? "" : "  // CHANGED");
        return;
    }
    ASSERT_NE(rec, nullptr) << "fixture " << name << " has no recorded hash";
    EXPECT_EQ(r.pcm, rec->pcm) << "fixture " << name << ": the rendered PCM changed (got "
                               << Hex(r.pcm) << ")";
    const Rendered designed =
        Render(bytes, nullptr, TUNORA_MODE_DESIGNED, kDesignedSound, kSoundSeconds);
    EXPECT_NE(r.pcm, designed.pcm) << "fixture " << name << " sounds as designed";
    for (int32_t path = VOXLER_MIXERPATH_PORTABLE; path <= VOXLER_MIXERPATH_WIDEST; path++) {
        if (!VOXLER_Mixer_SetPath(path)) continue;
        const Rendered p = Render(bytes, nullptr, TUNORA_MODE_DESIGNED, sound, kSoundSeconds);
        VOXLER_Mixer_SetPath(VOXLER_MIXERPATH_AUTO);
        EXPECT_EQ(p.pcm, rec->pcm) << "fixture " << name << ": the "
                                   << VOXLER_Mixer_PathName(path) << " mixer's PCM differs (got "
                                   << Hex(p.pcm) << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Sound, GoldenSound, ::testing::ValuesIn(AllSoundCases()),
                         [](const ::testing::TestParamInfo<SoundCase> &info) {
                             return SoundCaseName(info.param);
                         });

// --- the order/row sequence against the pattern data ----------------------------

struct RowSpan {
    int order, row, ticks;
    bool operator==(const RowSpan &) const = default;
};

// An independent walk of the pattern data: speed (Fxx below 32), pattern
// delay, position jump, pattern break and pattern loop, channel by channel,
// until the song has gone back `laps` times (past its end, or by a jump or
// break to an earlier position). In tracker mode the row's last EEy counts
// with the speed the row ends with, a pattern that ends after a loop went
// back starts the next one at the loop's row, as does a break or jump that
// an earlier channel of the loop's row holds, and F00 sets no speed.
std::vector<RowSpan> PrescribedWalk(const TUNORA_SONG *song, int laps, int32_t mode)
{
    const bool tracker = mode == TUNORA_MODE_TRACKER;
    std::vector<RowSpan> walk;
    int order = 0, row = 0, tempo = song->defaulttempo, carry = 0;
    int looprow[32] = {}, loopcount[32] = {};
    while (laps > 0 && walk.size() < 200000) {
        const TUNORA_PATTERN &p = song->pattern[song->ordertable[order]];
        int nextorder = -1, nextrow = -1, delay = 0, repeats = 0, moved = row;
        bool jumped = false;
        for (int ch = 0; ch < song->channelcount && ch < 32; ch++) {
            const TUNORA_NOTE &n = p.data[row * song->channelcount + ch];
            const int x = n.param >> 4, y = n.param & 15;
            if (n.effect == FX_SPEED && n.param < 32 && !(tracker && n.param == 0)) tempo = n.param;
            if (n.effect == FX_JUMP) {
                nextrow = 0;
                nextorder = n.param < song->songlength ? n.param : 0;
                jumped = true;
            }
            if (n.effect == FX_BREAK) {
                nextrow = 10 * x + y > 63 ? 0 : 10 * x + y;
                if (!jumped) nextorder = order + 1;
                if (nextorder >= song->songlength) nextorder = 0;
            }
            if (n.effect == FX_EXTENDED && x == 6 && y == 0) looprow[ch] = moved;
            if (n.effect == FX_EXTENDED && x == 6 && y != 0) {
                loopcount[ch] = loopcount[ch] ? loopcount[ch] - 1 : y;
                if (loopcount[ch]) moved = looprow[ch] - 1;
                if (loopcount[ch]) carry = looprow[ch];
                if (loopcount[ch] && tracker && nextrow >= 0) nextrow = looprow[ch];
            }
            if (n.effect == FX_EXTENDED && x == 14) delay = tempo * y;
            if (n.effect == FX_EXTENDED && x == 14) repeats = y;
        }
        if (tracker) delay = tempo * repeats;
        walk.push_back({order, row, tempo + delay > 0 ? tempo + delay : 1});
        if (nextrow < 0) {
            nextrow = moved + 1;
            if (nextrow >= p.rows) {
                nextorder = order + 1 < song->songlength ? order + 1 : song->restartpos;
                nextrow = tracker ? carry : 0;
                carry = 0;
            }
        } else {
            carry = 0;
        }
        if (nextorder >= 0 && (nextorder < order || (nextorder == order && nextrow <= row))) laps--;
        if (nextorder >= 0) order = nextorder;
        row = nextrow < song->pattern[song->ordertable[order]].rows ? nextrow : 0;
    }
    return walk;
}

// The tick hook that records which row each tick belongs to.
std::vector<RowSpan> *g_walk = nullptr;
void WalkingTick(TUNORA_SONG *song)
{
    const bool first = song->tick == 0;
    TUNORA_UpdateXM(song);
    if (first) g_walk->push_back({song->order, song->cellrow, 0});
    g_walk->back().ticks++;
}

// Renders through the offline path until `rows` rows have started.
std::vector<RowSpan> RenderedWalk(TUNORA_SONG *song, size_t rows)
{
    std::vector<RowSpan> walk;
    g_walk = &walk;
    song->ontick = WalkingTick;
    std::vector<int16_t> block(2 * 1024);
    if (TUNORA_StartRender(song)) {
        while (walk.size() <= rows && TUNORA_Render(block.data(), 1024) == 1024) {
        }
    }
    song->ontick = TUNORA_UpdateXM;
    g_walk = nullptr;
    if (walk.size() > rows) walk.resize(rows);  // the last may still be running
    return walk;
}

// The demo module and the sequencing fixture, rendered through the offline
// path for two laps, play the rows their pattern data prescribe, in each
// playback mode.
class GoldenWalk : public Golden {};

TEST_P(GoldenWalk, OrderRowSequenceFollowsThePatternDataForTwoLaps)
{
    const Fixture &f = fixture();
    mirelo_test::InstallMemoryCallbacks();
    ASSERT_TRUE(VOXLER_InitOffline(kRate));
    const std::vector<uint8_t> bytes = f.bytes();
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr) << f.name;
    ASSERT_TRUE(TUNORA_SetMode(song, mode()));
    const std::vector<RowSpan> expected = PrescribedWalk(song, 2, mode());
    const std::vector<RowSpan> got = RenderedWalk(song, expected.size());
    TUNORA_FreeSong(song);
    ASSERT_EQ(got.size(), expected.size()) << name();
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i], expected[i])
            << name() << ": row " << i << " of the walk: played order " << got[i].order << " row "
            << got[i].row << " for " << got[i].ticks << " ticks, the pattern data say order "
            << expected[i].order << " row " << expected[i].row << " for " << expected[i].ticks;
    }
}

std::vector<GoldenCase> WalkedCases()
{
    std::vector<GoldenCase> v;
    for (const GoldenCase &c : AllCases()) {
        const std::string name = Fixtures()[c.fixture].name;
        if (name == "sequence" || name == "demo") v.push_back(c);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenWalk, ::testing::ValuesIn(WalkedCases()), TestName);

}  // namespace
