// Tests of the effects on the ticks after a row's first
// (lib/xm_tick_effects.cpp), with their tick-0 set-up: each family is a
// table of small modules and the per-tick values of one channel field,
// checked by one shared checker.
#include "memory_module.h"
#include "player_trace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using mirelo_test::Put;
using xmw::Cell;
using namespace xmw;

// Linear periods fall by 64 a semitone from 7680, counted from note 0, so note number 49 gives
// 7680 - 64 x 48 = 4608. The expected periods below rely on a sample without relative note or
// finetune unless a test sets them.
constexpr uint8_t C4 = xmw::note(4, 0);  // 49: period 4608
constexpr uint8_t D4 = xmw::note(4, 2);  // 51: period 4480

using TickCase = mirelo_test::FieldCase;
// A case is a name, a module, a reader of one channel field and the expected values, one a tick
// from the song's first tick. A list may stop in the middle of a row or run on into the empty rows
// after the last given cell.
constexpr auto Check = mirelo_test::CheckFields;

// Rows 0, 1, 2 ... of channel 0 (channel 1 for the extra cells).
xmw::Module Rows(std::vector<Cell> ch0, std::vector<Put> extra = {}, int tempo = 6)
{
    // The index in ch0 becomes the row number, so a row where channel 0 does nothing still needs
    // an explicit empty cell to keep later rows in place. The extra cells carry their own row and
    // channel.
    std::vector<Put> cells;
    for (size_t r = 0; r < ch0.size(); r++) cells.push_back({int(r), 0, ch0[r]});
    cells.insert(cells.end(), extra.begin(), extra.end());
    xmw::Module m = mirelo_test::OnePatternModule(cells);
    // The tempo is the number of ticks in a row: at 6, value k of an expected list belongs to row
    // k / 6, tick k % 6, unless an effect lengthens or repeats a row. At 1 the list shows just the
    // tick-0 work of each row.
    m.tempo = uint16_t(tempo);
    return m;
}

// Names instrument 1, so the cell also brings back the sample's volume 64 and pan 128. In the
// volume column, a byte of 0x10 + v sets volume v (0x30 is 32, 0x4E is 62), and 0 leaves the
// column empty.
Cell Note(uint8_t note, uint8_t effect = 0, uint8_t param = 0, uint8_t volume = 0)
{
    return Cell{.note = note, .instrument = 1, .volume = volume, .effect = effect, .param = param};
}
// Without note and instrument the channel keeps its period, volume and pan from the rows before,
// so a change in the expected values comes from the effect or the volume column.
Cell Fx(uint8_t effect, uint8_t param, uint8_t volume = 0)
{
    return Cell{.volume = volume, .effect = effect, .param = param};
}
Cell Column(uint8_t volume) { return Cell{.volume = volume}; }

// The parentheses matter: with braces the vector would take the two numbers as its elements
// instead of a count and a value.
std::vector<int32_t> Repeat(int32_t v, int n) { return std::vector<int32_t>(size_t(n), v); }
// A part may be a plain braced list, so {64} here is a single value of 64; a run of equal values
// needs Repeat.
std::vector<int32_t> Cat(std::initializer_list<std::vector<int32_t>> parts)
{
    std::vector<int32_t> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// No mixing happens between the ticks, so the position stays at the frame where the last trigger
// put it.
int32_t Position(const TUNORA_SONG *, const TUNORA_CHANNEL *c)
{
    return int32_t(c->mixchannel->position);
}
// A sample offset without a note is parked here until the next trigger uses it up, which is why
// the expected values go 0, 1024 and back to 0.
int32_t StartOffset(const TUNORA_SONG *, const TUNORA_CHANNEL *c)
{
    return int32_t(c->mixchannel->startoffset);
}

using mirelo_test::FadeVolume;
using mirelo_test::Flags;
using mirelo_test::GlobalVol;
using mirelo_test::Pan;
using mirelo_test::Period;
using mirelo_test::PeriodDelta;
using mirelo_test::Triggered;
using mirelo_test::VolEnvValue;
using mirelo_test::Volume;
using mirelo_test::VolumeDelta;

// The parameters of 1xx, 2xx, 3xx, E1y and E2y count 4 period units each, those of X1y and X2y
// one. The sliding forms skip tick 0, so the last value of a row appears again at the start of the
// next: 107 goes 4608, 4580 ... 4468, then 4468, 4440. F1 in the volume column equals 310: 64 a
// tick.
TEST(TickEffects, Portamentos)
{
    // The start lies just above the lower limit, so the first slide of 0x10 x 4 = 64 would reach
    // 36 and has to be held at 56.
    xmw::Module at100 = Rows({Note(96, FX_PORTA_UP, 0x10)});
    // realnote 118 and finetune 56: 7680 - 64 x 118 - 28 = period 100
    at100.instruments[0].samples[0].relativenote = 23;
    at100.instruments[0].samples[0].finetune = 56;
    Check({
        {"104 lowers the period by 16 a tick",
         Rows({Note(C4, FX_PORTA_UP, 4)}),
         Period,
         {4608, 4592, 4576, 4560, 4544, 4528}},
        {"100 slides with the memory of 107",
         Rows({Note(C4, FX_PORTA_UP, 7), Fx(FX_PORTA_UP, 0)}),
         Period,
         {4608, 4580, 4552, 4524, 4496, 4468, 4468, 4440, 4412, 4384, 4356, 4328}},
        {"110 from period 100 stops at 56", at100, Period, {100, 56, 56, 56, 56, 56}},
        {"2FF has no upper limit",
         Rows({Note(C4, FX_PORTA_DOWN, 0xFF)}),
         Period,
         {4608, 5628, 6648, 7668, 8688, 9708}},
        {"1xx and 2xx keep memories of their own",
         Rows({Note(C4, FX_PORTA_UP, 2), Fx(FX_PORTA_DOWN, 3), Fx(FX_PORTA_UP, 0),
               Fx(FX_PORTA_DOWN, 0)},
              {}, 2),
         Period,
         {4608, 4600, 4600, 4612, 4612, 4604, 4604, 4616}},
        {"E1y and E2y act once on tick 0, each with its memory",
         Rows({Note(C4, FX_EXTENDED, 0x12), Fx(FX_EXTENDED, 0x10), Fx(FX_EXTENDED, 0x23),
               Fx(FX_EXTENDED, 0x20)},
              {}, 2),
         Period,
         {4600, 4600, 4592, 4592, 4604, 4604, 4616, 4616}},
        {"X1y and X2y move by y, each with its memory",
         Rows({Note(C4, FX_XFINEPORTA, 0x13), Fx(FX_XFINEPORTA, 0x10), Fx(FX_XFINEPORTA, 0x22),
               Fx(FX_XFINEPORTA, 0x20)},
              {}, 2),
         Period,
         {4605, 4605, 4602, 4602, 4604, 4604, 4606, 4606}},
        {"308 moves 32 a tick to the target and stops there",
         Rows({Note(C4), Note(D4, FX_TONEPORTA, 0x08)}), Period,
         Cat({Repeat(4608, 7), {4576, 4544, 4512, 4480, 4480}})},
        {"310 from below stops at the target", Rows({Note(D4), Note(C4, FX_TONEPORTA, 0x10)}),
         Period, Cat({Repeat(4480, 7), {4544, 4608, 4608, 4608, 4608}})},
        {"5xx keeps the speed of 3xx",
         Rows({Note(C4), Note(D4, FX_TONEPORTA, 0x04), Fx(FX_TONEPORTA_VOLSLIDE, 0x01)}), Period,
         Cat({Repeat(4608, 7),
              {4592, 4576, 4560, 4544, 4528, 4528, 4512, 4496, 4480, 4480, 4480}})},
        {"volume-column portamento F1 slides 64 a tick",
         Rows({Note(C4), Note(D4, FX_TONEPORTA, 0), Column(0xF1)}), Period,
         Cat({Repeat(4608, 13), {4544, 4480, 4480, 4480, 4480}})},
    });
}

// Slides without a limit of their own saturate at +-2^30 instead of
// overflowing after hours: the sound is the same (the hand-over already
// floors such a frequency and limits the pan), the arithmetic stays defined.
TEST(TickEffects, UnlimitedSlidesSaturate)
{
    // Per tick after the first, row 0 adds 255 x 4 = 1020 to the period; its column adds 15 to the
    // pan. Row 1 takes 60 off the period on tick 0 and 15 off the pan on each tick.
    const xmw::Module m =
        Rows({Note(C4, FX_PORTA_DOWN, 0xFF, 0xEF), Fx(FX_EXTENDED, 0x1F, 0xDF)}, {}, 3);
    const std::vector<uint8_t> bytes = xmw::write(m);
    // The ticks are driven by hand instead of through Check because the channel's state has to be
    // overwritten between them.
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    TUNORA_CHANNEL &c = TUNORA_Channel[0];
    constexpr int32_t kLimit = 1 << 30;
    // Tick 0 starts the note and sets period and pan, so the values near the limit must be written
    // after it or they would be lost.
    TUNORA_UpdateXM(song);
    // The first slide ends 480 below the limit and the second would pass it by 540. The pan
    // likewise goes from 20 below to 5 below, then would pass by 10. A bound of 2^30 leaves room
    // in 32 bits to add a step before limiting the sum.
    c.period = kLimit - 1500;
    c.pan = kLimit - 20;
    TUNORA_UpdateXM(song);
    TUNORA_UpdateXM(song);
    EXPECT_EQ(c.period, kLimit);
    EXPECT_EQ(c.pan, kLimit);
    // The period starts 30 above the lower limit and falls by 60, the pan starts 5 above it and
    // falls by 15, so both would pass it on the very first tick of row 1.
    c.period = -kLimit + 30;
    c.pan = -kLimit + 5;
    TUNORA_UpdateXM(song);  // row 1: E1F lowers the period by 60 once
    EXPECT_EQ(c.pan, -kLimit) << "the column's tick-0 slide keeps the same bound";
    // On the remaining ticks the column goes on pushing the pan against its bound, while the fine
    // slide does not act again.
    TUNORA_UpdateXM(song);
    TUNORA_UpdateXM(song);
    EXPECT_EQ(c.period, -kLimit);
    EXPECT_EQ(c.pan, -kLimit);
    TUNORA_FreeSong(song);
}

// Speed 8 on a cycle of 64 steps gives phases 0, 8, 16, 24 and 32 on ticks 1 to 5, with the peak
// of 116 at 16. Tick 0 applies the current phase without moving it: the 600 row starts at phase
// 40, shows 84 on ticks 0 and 1, and then goes on to 116 at phase 48.
TEST(TickEffects, VibratoAndTremolo)
{
    // In the tremolo cases the offset is kept apart from the volume while the effect runs. From
    // volume 32 it may reach at most 32, so the offsets grow 0, 22 and then stay at 32; the row
    // after the tremolo shows 32 + 32 = 64.
    Check({
        {"48F: offset of the phase, then the phase moves; tick 0 and 1 share it",
         Rows({Note(C4, FX_VIBRATO, 0x8F)}),
         PeriodDelta,
         {0, 0, -84, -116, -84, 0}},
        {"600 continues the vibrato from its phase",
         Rows({Note(C4, FX_VIBRATO, 0x8F), Fx(FX_VIBRATO_VOLSLIDE, 0x01)}),
         PeriodDelta,
         {0, 0, -84, -116, -84, 0, 84, 84, 116, 84, 0, -84}},
        {"volume column A8 then BF vibrates on the ticks after the first",
         Rows({Note(C4, 0, 0, 0xA8), Column(0xBF)}), PeriodDelta,
         Cat({Repeat(0, 6), {0, 0, -84, -116, -84, 0}})},
        {"74F at volume 32 is limited to 64",
         Rows({Note(C4, FX_TREMOLO, 0x4F, 0x30)}),
         VolumeDelta,
         {0, 0, 22, 32, 32, 32}},
        {"the last tremolo offset stays in the volume when the tremolo ends",
         Rows({Note(C4, FX_TREMOLO, 0x4F, 0x30), Cell{}}), mirelo_test::Volume,
         Cat({Repeat(32, 6), {64}})},
    });
}

// Axy and Hxy skip tick 0, while the column's slides act on it as well: 62 already shows 62 on the
// first tick, and 73 shows 35.
TEST(TickEffects, VolumeSlides)
{
    // The limit of 64 is applied by the slide and not when the volume is set, so C80 stays at 128
    // until the first slide brings it down to 64. The H20 case needs a second channel because one
    // cell holds a single effect: channel 0 sets 60 and channel 1 slides from there.
    Check({
        {"A04 slides down 4 a tick",
         Rows({Note(C4, FX_VOLSLIDE, 0x04)}),
         Volume,
         {64, 60, 56, 52, 48, 44}},
        {"A11: the high nibble wins",
         Rows({Note(C4, FX_VOLSLIDE, 0x11, 0x30)}),
         Volume,
         {32, 33, 34, 35, 36, 37}},
        {"A10 stops at 64",
         Rows({Note(C4, FX_VOLSLIDE, 0x10, 0x4E)}),
         Volume,
         {62, 63, 64, 64, 64, 64}},
        {"5xx and 6xx share the memory of Axy",
         Rows({Note(C4, FX_VOLSLIDE, 0x02), Fx(FX_TONEPORTA_VOLSLIDE, 0),
               Fx(FX_VIBRATO_VOLSLIDE, 0)}),
         Volume,
         {64, 62, 60, 58, 56, 54, 54, 52, 50, 48, 46, 44, 44, 42, 40, 38, 36, 34}},
        {"EAy and EBy act once, sharing one memory",
         Rows({Note(C4, FX_EXTENDED, 0xA2, 0x30), Fx(FX_EXTENDED, 0xB3), Fx(FX_EXTENDED, 0xA0)}, {},
              1),
         Volume,
         {34, 31, 34}},
        {"volume column 62 slides on tick 0 too",
         Rows({Note(C4, 0, 0, 0x62)}),
         Volume,
         {62, 60, 58, 56, 54, 52}},
        {"volume column 73 slides up", Rows({Note(C4, 0, 0, 0x30), Column(0x73)}), Volume,
         Cat({Repeat(32, 6), {35, 38, 41, 44, 47, 50}})},
        {"a slide up from C80 stops at 64",
         Rows({Note(C4, FX_VOLUME, 0x80), Fx(FX_VOLSLIDE, 0x10)}), Volume,
         Cat({Repeat(128, 7), {64, 64}})},
        {"H20 raises the global volume by 2 a tick up to 64",
         Rows({Note(C4, FX_GLOBALVOL, 0x3C)}, {{0, 1, Fx(FX_GLOBALVOLSLIDE, 0x20)}}),
         GlobalVol,
         {60, 62, 64, 64, 64, 64}},
        {"H02 lowers it, H00 goes on with the memory",
         Rows({Note(C4, FX_GLOBALVOLSLIDE, 0x02), Fx(FX_GLOBALVOLSLIDE, 0)}, {}, 3),
         GlobalVol,
         {64, 62, 60, 60, 58, 56}},
    });
}

// The tick modulo 3 picks no offset, the high nibble or the low nibble. In the linear table a
// semitone is 64 units, so 3 and 7 semitones give 192 and 448.
TEST(TickEffects, Arpeggio)
{
    xmw::Module amiga = Rows({Note(C4, FX_ARPEGGIO, 0x37)});
    // Clearing the flags drops the bit that selects linear periods. An Amiga semitone has no fixed
    // size, so the offsets become differences of two note periods: note 48 has 27392 / 16 = 1712.
    amiga.flags = 0;
    Check({
        {"037 at tempo 6, linear table",
         Rows({Note(C4, FX_ARPEGGIO, 0x37)}),
         PeriodDelta,
         {0, 192, 448, 0, 192, 448}},
        {"037, Amiga table: period differences of notes 51 and 55 to 48",
         amiga,
         PeriodDelta,
         {0, 1439 - 1712, 1142 - 1712, 0, 1439 - 1712, 1142 - 1712}},
        {"000 is no arpeggio", Rows({Note(C4)}), PeriodDelta, {0, 0, 0, 0, 0, 0}},
    });
}

// The retrigger acts on ticks divisible by the low nibble, tick 0 excluded; the high nibble
// changes the volume each time. Mode 6 keeps two thirds, rounded down: 64, 42, 28, 18. Mode E
// takes one and a half times, limited to 64, and mode 1 takes off 1.
TEST(TickEffects, Retriggers)
{
    // The row delay sits on channel 1, since channel 0's effect is already used by the retrigger.
    // It stretches the row to 12 ticks, and the tick count runs on through them.
    const Put ee1{0, 1, Fx(FX_EXTENDED, 0xE1)};
    const int32_t freq = UPDATE_FREQ;
    Check({
        {"R03 restarts the sample on tick 3",
         Rows({Note(C4, FX_RETRIG, 0x03)}),
         Triggered,
         {1, 0, 0, 1, 0, 0}},
        {"R03 in a row lengthened by EE1: ticks 3, 6 and 9",
         Rows({Note(C4, FX_RETRIG, 0x03)}, {ee1}),
         Triggered,
         {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}},
        {"R63: volume 64 to 42, then 28",
         Rows({Note(C4, FX_RETRIG, 0x63)}, {ee1}),
         Volume,
         {64, 64, 64, 42, 42, 42, 28, 28, 28, 18, 18, 18}},
        {"RE3: 50 to 64 (75 limited)",
         Rows({Note(C4, FX_RETRIG, 0xE3, 0x42)}),
         Volume,
         {50, 50, 50, 64, 64, 64}},
        {"RE3: 30 to 45",
         Rows({Note(C4, FX_RETRIG, 0xE3, 0x2E)}),
         Volume,
         {30, 30, 30, 45, 45, 45}},
        {"mode 0 sets no volume update",
         Rows({Note(C4, FX_RETRIG, 0x03)}),
         Flags,
         {15, freq, freq, freq | UPDATE_TRIGGER, freq, freq}},
        {"mode 8 changes nothing but updates the volume",
         Rows({Note(C4, FX_RETRIG, 0x83)}),
         Flags,
         {15, freq, freq, freq | UPDATE_VOLUME | UPDATE_TRIGGER, freq, freq}},
        {"R00 goes on with the memory of R13",
         Rows({Note(C4, FX_RETRIG, 0x13), Fx(FX_RETRIG, 0)}),
         Volume,
         {64, 64, 64, 63, 63, 63, 63, 63, 63, 62, 62, 62}},
        {"E92 retriggers on ticks 2 and 4",
         Rows({Note(C4, FX_EXTENDED, 0x92)}),
         Triggered,
         {1, 0, 1, 0, 1, 0}},
        {"E90 does nothing", Rows({Note(C4, FX_EXTENDED, 0x90)}), Triggered, {1, 0, 0, 0, 0, 0}},
    });
}

// With 6 ticks a row, tick 3 of row 1 is value 9, so the delayed note must leave the nine values
// before it as they were.
TEST(TickEffects, NoteDelayAndCut)
{
    // A tick on which nothing else changes still hands the frequency to the mixer, so this flag
    // alone marks a quiet tick.
    const int32_t freq = UPDATE_FREQ;
    const int32_t all = UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_TRIGGER;
    Check({
        {"ED3: only the frequency reaches the mixer, but on tick 3",
         Rows({Note(C4), Cell{.note = D4, .effect = FX_EXTENDED, .param = 0xD3}}),
         Flags,
         {all, freq, freq, freq, freq, freq, freq, freq, freq, all, freq, freq}},
        {"ED3: the period is set on tick 3",
         Rows({Note(C4), Cell{.note = D4, .effect = FX_EXTENDED, .param = 0xD3}}), Period,
         Cat({Repeat(4608, 9), Repeat(4480, 3)})},
        {"ED3: the instrument restarts and the volume column applies again on tick 3",
         Rows({Note(C4), Note(D4, FX_EXTENDED, 0xD3, 0x20)}), Volume,
         Cat({Repeat(64, 9), Repeat(16, 3)})},
        {"EC2 silences on tick 2, and the volume stays 0",
         Rows({Note(C4, FX_EXTENDED, 0xC2), Cell{}}),
         Volume,
         {64, 64, 0, 0, 0, 0, 0}},
        {"EC0 does nothing", Rows({Note(C4, FX_EXTENDED, 0xC0)}), Volume, Repeat(64, 6)},
    });
}


xmw::Module WithVolumeEnvelope(std::vector<Cell> ch0, xmw::Envelope env, uint16_t fadeout = 0)
{
    xmw::Module m = Rows(std::move(ch0));
    m.instruments[0].vol = std::move(env);
    // Once the key is off, each tick takes twice this value from a full scale of 65536: 0x800 is
    // 2048, so the first step gives 65536 - 4096 = 61440.
    m.instruments[0].fadeout = fadeout;
    return m;
}

TEST(TickEffects, KeyOffAndEnvelopePosition)
{
    // Flags 3 switch the envelope and its sustain on, and the sustain point is index 1, at tick 4
    // with value 32. The walk falls by 8 a tick, waits at 32 until the key off in row 1 and then
    // goes on to 0.
    const xmw::Envelope sustained = xmw::envelope({{0, 64}, {4, 32}, {8, 0}}, 3, 1);
    // This line falls by 6.4 a tick, rounded down when read: 64, 57, 51. It reaches 32 at tick 5,
    // so after L05 a second 32 in the list shows the move; without it the next value would be 25.
    const xmw::Envelope falling = xmw::envelope({{0, 64}, {10, 0}}, 1);
    const Cell off{.note = NOTE_OFF};
    Check({
        {"key off without volume envelope silences at once", Rows({Note(C4), off}), VolEnvValue,
         Cat({Repeat(64, 6), {0}})},
        {"key off effect K00 likewise", Rows({Note(C4), Fx(FX_KEYOFF, 0)}), VolEnvValue,
         Cat({Repeat(64, 6), {0}})},
        {"key off lets the envelope pass its sustain point",
         WithVolumeEnvelope({Note(C4), off}, sustained),
         VolEnvValue,
         {64, 56, 48, 40, 32, 32, 32, 24, 16, 8, 0, 0}},
        {"key off starts the fade-out, tick 0 included",
         WithVolumeEnvelope({Note(C4), off}, sustained, 0x800), FadeVolume,
         Cat({Repeat(65536, 6), {61440, 57344, 53248, 49152, 45056, 40960}})},
        {"L05 moves the envelope to tick 5",
         WithVolumeEnvelope({Note(C4), Fx(FX_ENVPOS, 5)}, falling),
         VolEnvValue,
         {64, 57, 51, 44, 38, 32, 32, 25, 19, 12, 6, 0}},
        {"L20 past the last point holds its value",
         WithVolumeEnvelope({Note(C4), Fx(FX_ENVPOS, 0x20)}, falling), VolEnvValue,
         Cat({{64, 57, 51, 44, 38, 32}, Repeat(0, 6)})},
        {"L05 without envelope does nothing", Rows({Note(C4), Fx(FX_ENVPOS, 5)}), VolEnvValue,
         Repeat(64, 12)},
    });
}

// Reads what the hand-over gives the voice, after the envelope factor is limited, whereas
// VolEnvValue shows the envelope before that.
int32_t VoiceVolume(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->mixchannel->volume; }

// L00 before the first point's tick (5): the walk starts on the line through
// the first two points, above 64, and comes down it; the voice, whose
// envelope factor the hand-over holds to 64, stays at full volume (127) until
// the line passes the first point and then fades.
TEST(TickEffects, EnvelopePositionBeforeTheFirstPoint)
{
    // The slope is -6.4 a tick, which puts the line at 89.6 on tick 1 and at 64 on tick 5. From
    // there the voice follows as 127 x value / 64: 57 gives 113 and 32 gives 63.
    const xmw::Module m = WithVolumeEnvelope({Note(C4, FX_ENVPOS, 0)},
                                             xmw::envelope({{5, 64}, {15, 0}, {30, 0}}, 1));
    Check({
        {"the envelope follows the line", m, VolEnvValue,
         {95, 89, 83, 76, 70, 64, 57, 51, 44, 38, 32, 25}},
        {"the voice holds full volume, then fades", m, VoiceVolume,
         {127, 127, 127, 127, 127, 127, 113, 101, 87, 75, 63, 49}},
    });
}

// A point count read as 255 must not let Lxx search past the 20-entry
// array (the sanitizer build watches the reads).
TEST(TickEffects, EnvelopePositionWithHugeCountStaysInside)
{
    // Position 255 lies past both points, so the search finds no segment that holds it and runs as
    // far as the point count lets it.
    xmw::Module m =
        WithVolumeEnvelope({Note(C4), Fx(FX_ENVPOS, 0xFF)}, xmw::envelope({{0, 64}, {10, 0}}, 1));
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    // The count is changed in the loaded song, before ticking starts, so that the player meets it
    // whatever the loader does with such a number.
    song->instrument[0].volenvcount = 255;
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    // Twelve ticks cover both rows: the seventh runs Lxx, and the rest walk the envelope from
    // where it landed.
    for (int i = 0; i < 12; i++) TUNORA_UpdateXM(song);
    EXPECT_EQ(TUNORA_Channel[0].volenvdone, 1);
    EXPECT_EQ(TUNORA_Channel[0].volenvvalue, 0);
    EXPECT_LE(TUNORA_Channel[0].volenvpoint, 19);
    TUNORA_FreeSong(song);
}

// The parameter counts 256 frames: 4 is frame 1024 and 0x10 is frame 4096, where nothing is left
// to play, so the flags carry a stop in place of the trigger.
TEST(TickEffects, SampleOffset)
{
    Check({
        {"904 starts the note at frame 1024", Rows({Note(C4, FX_OFFSET, 4)}), Position, {1024}},
        {"910 at the sample's end stops instead of starting",
         Rows({Note(C4, FX_OFFSET, 0x10)}),
         Flags,
         {UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_STOP}},
        {"900 uses the memory of 902",
         Rows({Note(C4, FX_OFFSET, 2), Note(C4, FX_OFFSET, 0)}, {}, 1),
         Position,
         {512, 512}},
        {"904 without a note waits in the voice's start offset",
         Rows({Note(C4), Fx(FX_OFFSET, 4), Note(C4)}, {}, 1),
         StartOffset,
         {0, 1024, 0}},
        {"... and the next note starts there",
         Rows({Note(C4), Fx(FX_OFFSET, 4), Note(C4)}, {}, 1),
         Position,
         {0, 0, 1024}},
    });
}

// The column's slides act on tick 0 and are not held to 0..255, while Pxx starts on tick 1 and is.
// When a cell has both, the effect's pan replaces the column's first slide: 808 with D5 shows 8,
// then 3 and -2.
TEST(TickEffects, Panning)
{
    Check({
        {"volume column D5 slides left on every tick, tick 0 included",
         Rows({Note(C4, 0, 0, 0xD5)}),
         Pan,
         {123, 118, 113, 108, 103, 98}},
        {"D5 can take the pan below 0",
         Rows({Note(C4, FX_PAN, 0x08, 0xD5)}),
         Pan,
         {8, 3, -2, -7, -12, -17}},
        {"E5 can take it past 255",
         Rows({Note(C4, FX_PAN, 0xFA, 0xE5)}),
         Pan,
         {250, 255, 260, 265, 270, 275}},
        {"P05 stops at 0", Rows({Note(C4, FX_PAN, 0x0C), Fx(FX_PANSLIDE, 0x05)}), Pan,
         Cat({Repeat(12, 7), {7, 2, 0, 0, 0}})},
        {"P50 stops at 255", Rows({Note(C4, FX_PAN, 0xFA), Fx(FX_PANSLIDE, 0x50)}), Pan,
         Cat({Repeat(250, 7), {255, 255, 255, 255, 255}})},
        {"8C0 sets 192", Rows({Note(C4, FX_PAN, 0xC0)}), Pan, {192}},
        {"E84 sets 64", Rows({Note(C4, FX_EXTENDED, 0x84)}), Pan, {64}},
    });
}

// Each nibble counts one tick more than its value, so T21 is a cycle of 3 + 2 ticks. The offset of
// -64 cancels the full volume without changing it, and the 12-tick row shows the cycle repeating.
TEST(TickEffects, Tremor)
{
    Check({
        {"T21: on 3 ticks, off 2",
         Rows({Note(C4, FX_TREMOR, 0x21)}, {}, 12),
         VolumeDelta,
         {0, 0, 0, -64, -64, 0, 0, 0, -64, -64, 0, 0}},
    });
}

// The whole state of two channels, tick by tick: a portamento up, then a
// tone portamento in a cell with an instrument (the volume and pan reset,
// the period does not), beside a volume-column pan slide and a volume slide.
TEST(TickEffects, TwoChannelTrace)
{
    // Channel 0 slides by 32 a tick to 4544, exactly one 64-unit step from D4, so the tone
    // portamento arrives on tick 1 and tick 2 shows that it stays there.
    const xmw::Module m = Rows({Note(C4, FX_PORTA_UP, 0x08), Note(D4, FX_TONEPORTA, 0x10)},
                               {{0, 1, Note(D4, 0, 0, 0xD2)}, {1, 1, Fx(FX_VOLSLIDE, 0x02)}}, 3);
    // Seven ticks cover two rows of 3 and the first tick of row 2, which shows that both channels
    // keep their state once the effects end.
    EXPECT_EQ(mirelo_test::TraceTicks(m, 7, 2),
              // order row tick | ch0 period volume pan | ch1 period volume pan
              "  0   0  0 |  4608  64 128  4480  64 126\n"
              "  0   0  1 |  4576  64 128  4480  64 124\n"
              "  0   0  2 |  4544  64 128  4480  64 122\n"
              "  0   1  0 |  4544  64 128  4480  64 122\n"
              "  0   1  1 |  4480  64 128  4480  62 122\n"
              "  0   1  2 |  4480  64 128  4480  60 122\n"
              "  0   2  0 |  4480  64 128  4480  60 122\n");
}

// After E61 jumps back, the rest of the row still continues its own cells
// (A04 here), not those of the row the loop moved to.
TEST(TickEffects, LoopedRowContinuesItsCells)
{
    // The rows run 0, 1, 0, 1, 2 at 3 ticks each. The loop jump is taken on tick 0 of row 1, yet
    // ticks 1 and 2 must still slide to 60 and 56. The note of row 0 then brings the volume back
    // to 64 for the second pass.
    Check({
        {"A04 in the row of E61",
         Rows({Note(C4), Fx(FX_VOLSLIDE, 0x04)},
              {{0, 1, Fx(FX_EXTENDED, 0x60)}, {1, 1, Fx(FX_EXTENDED, 0x61)}}, 3),
         Volume,
         {64, 64, 64, 64, 60, 56, 64, 64, 64, 64, 60, 56, 56, 56, 56}},
    });
}

}  // namespace
