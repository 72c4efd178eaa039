// The shared effect routines on small channel records: tone portamento,
// vibrato, tremolo, tremor, auto-vibrato, the envelope walk, the volume
// column and the instrument reset.
#include "mirelo_internal.h"
#include "default_engine.h"
#include "record_text.h"
#include "xm_player.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using mirelo_test::ChannelText;

// A channel with a different value in every field, so that a routine that
// writes a field it should not shows up in the whole-record comparison.
TUNORA_CHANNEL Busy()
{
    TUNORA_CHANNEL c{};
    c.note = 48;
    c.updateflags = UPDATE_TRIGGER;
    c.period = 4608;
    c.volume = 30;
    c.pan = 100;
    c.volumedelta = 3;
    c.perioddelta = 5;
    c.volenvtick = 7;
    c.volenvpoint = 2;
    c.volenvfrac = 40 << 16;
    c.volenvvalue = 40;
    c.volenvstep = -1000;
    c.volenvdone = 1;
    c.panenvtick = 9;
    c.panenvpoint = 3;
    c.panenvfrac = 20 << 16;
    c.panenvvalue = 20;
    c.panenvstep = 500;
    c.panenvdone = 1;
    c.fadevolume = 1234;
    c.autovibpos = 77;
    c.autovibsweep = 3;
    c.keyoff = 1;
    c.instrument = 2;
    c.realnote = 50;
    c.noteperiod = 1234;
    c.lasteffect = 4;
    c.offsetmem = 6;
    c.portadownmem = 11;
    c.portaupmem = 12;
    c.xfineportadownmem = 13;
    c.xfineportaupmem = 14;
    c.volslidemem = 15;
    c.panslidemem = 16;
    c.retrigvolmode = 17;
    c.retrigticks = 18;
    c.portatarget = 999;
    c.portaspeed = 5;
    c.vibpos = 7;
    c.vibspeed = 3;
    c.vibdepth = 4;
    c.trempos = -9;
    c.tremspeed = 6;
    c.tremdepth = 8;
    c.tremorpos = 2;
    c.tremoron = 3;
    c.tremoroff = 4;
    c.looprow = 19;
    c.loopcount = 20;
    c.wavecontrol = 0;
    c.finevolslidemem = 21;
    c.fineportaupmem = 22;
    c.fineportadownmem = 23;
    return c;
}

// ---------------------------------------------------------------------------
// Tone portamento
// ---------------------------------------------------------------------------

TEST(Portamento, MovesOneStepAndStopsAtTheTarget)
{
    const struct { int32_t period, target; uint8_t speed; int32_t after; } cases[] = {
        {410, 400, 4, 400},  // not 394
        {420, 400, 4, 404}, {390, 400, 4, 400}, {380, 400, 1, 384},
        {400, 400, 9, 400}, {500, 400, 0, 500}, {300, 400, 0, 300},
        {-50, 400, 255, 400},  // period far below (unlimited fine slides): no overshoot
    };
    for (const auto &k : cases) {
        TUNORA_CHANNEL c = Busy();
        c.period = k.period;
        c.portatarget = k.target;
        c.portaspeed = k.speed;
        TUNORA_CHANNEL want = c;
        want.period = k.after;
        want.updateflags |= UPDATE_FREQ;  // also when nothing moved
        TUNORA_XM_Portamento(&c);
        EXPECT_EQ(ChannelText(c), ChannelText(want)) << k.period << " -> " << k.target;
    }
}

// ---------------------------------------------------------------------------
// Vibrato
// ---------------------------------------------------------------------------

int32_t VibratoDelta(uint8_t wavecontrol, int8_t pos, uint8_t depth)
{
    TUNORA_CHANNEL c = Busy();
    c.wavecontrol = wavecontrol;
    c.vibpos = pos;
    c.vibdepth = depth;
    c.perioddelta = 999;  // the routine sets, it does not add
    TUNORA_CHANNEL want = c;
    TUNORA_XM_Vibrato(&c);
    want.perioddelta = c.perioddelta;
    want.updateflags |= UPDATE_FREQ;
    EXPECT_EQ(ChannelText(c), ChannelText(want)) << "only perioddelta and the flag change";
    return c.perioddelta;
}

TEST(Vibrato, DesignedValues)
{
    const struct { uint8_t wave; int8_t pos; uint8_t depth; int32_t delta; } cases[] = {
        {0, 16, 15, -116},  // v 255: (255 x 15) >> 5 = 119, cleared to 116
        {0, -16, 15, 116},
        {0, 0, 15, 0},
        {2, 5, 15, -116}, {3, -3, 15, 116}, {2, 0, 7, -52},  // square: 255
        {1, 0, 128, 0}, {1, 31, 128, -992}, {1, -32, 128, 1020}, {1, -1, 128, 28},  // ramp
        {0x30, 16, 15, -116},  // the high nibble is the tremolo's
    };
    for (const auto &k : cases) {
        EXPECT_EQ(VibratoDelta(k.wave, k.pos, k.depth), k.delta)
            << "wave " << int{k.wave} << " pos " << int{k.pos} << " depth " << int{k.depth};
    }
}

// Depth 128 turns the delta into 4 x v, so the whole sine can be read back.
// v = |sin(pos x 2 x 0.049087375) x 256| truncated, for positions -32 to 31,
// worked out apart from the library (in double precision and again with
// 200-bit arithmetic, which agree; every value but the exact ones lies at
// least 0.019 from an integer). The peaks at +-16 are 255.9999999999..., so
// 255, not 256.
constexpr int32_t kVibratoSine[64] = {
      0,  25,  49,  74,  97, 120, 142, 162, 181, 197, 212, 225, 236, 244, 251, 254,
    255, 254, 251, 244, 236, 225, 212, 197, 181, 162, 142, 120,  97,  74,  49,  25,
      0,  25,  49,  74,  97, 120, 142, 162, 181, 197, 212, 225, 236, 244, 251, 254,
    255, 254, 251, 244, 236, 225, 212, 197, 181, 162, 142, 120,  97,  74,  49,  25,
};

TEST(Vibrato, SineOverAllPositions)
{
    for (int pos = -32; pos < 32; pos++) {
        const int32_t v = kVibratoSine[pos + 32];
        EXPECT_EQ(VibratoDelta(0, static_cast<int8_t>(pos), 128), pos < 0 ? 4 * v : -4 * v) << pos;
    }
}

// ---------------------------------------------------------------------------
// Tremolo
// ---------------------------------------------------------------------------

struct TremoloCase {
    uint8_t wavecontrol;
    int8_t pos;
    uint8_t speed, depth;
    int32_t volume;
    int32_t delta;
    int8_t posafter;
};

TEST(Tremolo, ValuesLimitsAndWrap)
{
    const TremoloCase cases[] = {
        {0x00, 16, 0, 15, 60, 4, 16},    // 59 limited to 64 - 60
        {0x00, -16, 0, 15, 10, -10, -16},  // 59 limited to the volume
        {0x00, -16, 0, 4, 40, -15, -16},
        {0x30, 16, 0, 15, 0, 59, 16},    // waveform 3 is the sine
        {0x10, -1, 0, 64, 40, -7, -1},   // ramp
        {0x10, 31, 0, 16, 0, 62, 31},
        {0x10, -32, 0, 16, 64, -63, -32},
        {0x20, 3, 0, 8, 10, 31, 3},      // square
        {0x00, 0, 0, 15, 64, 0, 0},
        {0x00, 28, 8, 0, 30, 0, -28},    // 28 + 8 = 36 wraps to -28
        {0x00, 31, 1, 0, 30, 0, -32},
        {0x00, -32, 15, 0, 30, 0, -17},
        {0x00, 20, 11, 0, 30, 0, 31},    // 31 is not above 31
        {0x00, 16, 0, 15, 128, -64, 16},  // a set volume above 64 is pulled to 64
    };
    for (const auto &k : cases) {
        TUNORA_CHANNEL c = Busy();
        c.wavecontrol = k.wavecontrol;
        c.trempos = k.pos;
        c.tremspeed = k.speed;
        c.tremdepth = k.depth;
        c.volume = k.volume;
        TUNORA_CHANNEL want = c;
        want.volumedelta = k.delta;
        want.trempos = k.posafter;
        want.updateflags |= UPDATE_VOLUME;
        TUNORA_XM_Tremolo(&c);
        EXPECT_EQ(ChannelText(c), ChannelText(want))
            << "wave " << int{k.wavecontrol} << " pos " << int{k.pos} << " volume " << k.volume;
    }
}

// ---------------------------------------------------------------------------
// Tremor
// ---------------------------------------------------------------------------

TEST(Tremor, OnThreeOffTwo)
{
    TUNORA_CHANNEL c = Busy();
    c.volume = 40;
    c.tremorpos = 0;
    c.tremoron = 3;
    c.tremoroff = 2;
    const int32_t deltas[] = {0, 0, 0, -40, -40, 0, 0, 0, -40, -40};
    const uint8_t positions[] = {1, 2, 3, 4, 0, 1, 2, 3, 4, 0};
    for (int call = 0; call < 10; call++) {
        c.volumedelta = 0;  // as every tick starts
        c.updateflags = 0;
        TUNORA_XM_Tremor(&c);
        EXPECT_EQ(c.volumedelta, deltas[call]) << "call " << call;
        EXPECT_EQ(c.tremorpos, positions[call]) << "call " << call;
        EXPECT_EQ(c.updateflags, UPDATE_VOLUME);
        EXPECT_EQ(c.volume, 40);
    }
}

// Without a tremor parameter yet (both times 0) the channel stays silent.
TEST(Tremor, ZeroTimesSilence)
{
    TUNORA_CHANNEL c = Busy();
    c.tremorpos = 0;
    c.tremoron = 0;
    c.tremoroff = 0;
    for (int call = 0; call < 3; call++) {
        c.volumedelta = 0;
        TUNORA_XM_Tremor(&c);
        EXPECT_EQ(c.volumedelta, -30);
        EXPECT_EQ(c.tremorpos, 0);
    }
}

// ---------------------------------------------------------------------------
// Instrument auto-vibrato
// ---------------------------------------------------------------------------

// With depth 64 and no sweep the added offset is the waveform value itself.
int32_t AutoWave(uint8_t vibtype, int32_t pos)
{
    TUNORA_INSTRUMENT ins{};
    ins.vibtype = vibtype;
    ins.vibdepth = 64;
    TUNORA_CHANNEL c = Busy();
    c.autovibpos = pos;
    c.perioddelta = 0;
    TUNORA_XM_InstrumentVibrato(&c, &ins);
    return c.perioddelta;
}

TEST(InstrumentVibrato, Waveforms)
{
    const struct { uint8_t type; int32_t pos, v; } cases[] = {
        {0, 0, 0}, {0, 64, 63}, {0, 128, 0}, {0, 192, -63}, {0, 32, 45}, {0, 224, -45},
        {1, 0, 64}, {1, 127, 64}, {1, 128, -64}, {1, 255, -64},
        {2, 0, 0}, {2, 1, -1}, {2, 127, -64}, {2, 128, 64}, {2, 255, 0}, {2, 85, -43},
        {3, 0, 0}, {3, 1, 0}, {3, 127, 63}, {3, 128, 64}, {3, 129, -64}, {3, 255, -1},
        // Decision: types above 3 play as the sine.
        {4, 64, 63}, {7, 192, -63}, {255, 32, 45},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(AutoWave(k.type, k.pos), k.v) << "type " << int{k.type} << " pos " << k.pos;
    }
}

// v = sin(pos x 0.0245436875f) x 64 truncated toward zero, the constant
// rounded to single precision, for positions 0 to 255; worked out apart from
// the library as the vibrato's table above (the product in single precision
// gives the same values; all but the exact ones lie at least 0.019 from an
// integer). The peaks at 64 and 192 are just inside +-64: 63 and -63.
constexpr int32_t kAutoVibratoSine[256] = {
      0,   1,   3,   4,   6,   7,   9,  10,  12,  14,  15,  17,  18,  20,  21,  23,
     24,  25,  27,  28,  30,  31,  32,  34,  35,  36,  38,  39,  40,  41,  42,  44,
     45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  54,  55,  56,  57,  57,  58,
     59,  59,  60,  60,  61,  61,  62,  62,  62,  63,  63,  63,  63,  63,  63,  63,
     63,  63,  63,  63,  63,  63,  63,  63,  62,  62,  62,  61,  61,  60,  60,  59,
     59,  58,  57,  57,  56,  55,  54,  54,  53,  52,  51,  50,  49,  48,  47,  46,
     45,  44,  42,  41,  40,  39,  38,  36,  35,  34,  32,  31,  30,  28,  27,  25,
     24,  23,  21,  20,  18,  17,  15,  14,  12,  10,   9,   7,   6,   4,   3,   1,
      0,  -1,  -3,  -4,  -6,  -7,  -9, -10, -12, -14, -15, -17, -18, -20, -21, -23,
    -24, -25, -27, -28, -30, -31, -32, -34, -35, -36, -38, -39, -40, -41, -42, -44,
    -45, -46, -47, -48, -49, -50, -51, -52, -53, -54, -54, -55, -56, -57, -57, -58,
    -59, -59, -60, -60, -61, -61, -62, -62, -62, -63, -63, -63, -63, -63, -63, -63,
    -63, -63, -63, -63, -63, -63, -63, -63, -62, -62, -62, -61, -61, -60, -60, -59,
    -59, -58, -57, -57, -56, -55, -54, -54, -53, -52, -51, -50, -49, -48, -47, -46,
    -45, -44, -42, -41, -40, -39, -38, -36, -35, -34, -32, -31, -30, -28, -27, -25,
    -24, -23, -21, -20, -18, -17, -15, -14, -12, -10,  -9,  -7,  -6,  -4,  -3,  -1,
};

TEST(InstrumentVibrato, SineOverAllPositions)
{
    for (int pos = 0; pos < 256; pos++) EXPECT_EQ(AutoWave(0, pos), kAutoVibratoSine[pos]) << pos;
}

TEST(InstrumentVibrato, SweepGrowsToFullDepthAndAdds)
{
    TUNORA_INSTRUMENT ins{};
    ins.vibtype = 1;  // square: 64
    ins.vibdepth = 64;
    ins.vibsweep = 4;
    TUNORA_CHANNEL c = Busy();
    c.autovibpos = 0;
    c.autovibsweep = 0;
    const int32_t added[] = {0, 16, 32, 48, 64, 64};
    const int32_t sweep[] = {1, 2, 3, 4, 4, 4};
    for (int call = 0; call < 6; call++) {
        c.perioddelta = 100;  // what the effect column set: the vibrato adds to it
        c.updateflags = 0;
        TUNORA_XM_InstrumentVibrato(&c, &ins);
        EXPECT_EQ(c.perioddelta, 100 + added[call]) << call;
        EXPECT_EQ(c.autovibsweep, sweep[call]) << call;
        EXPECT_EQ(c.updateflags, UPDATE_FREQ);
    }
}

// The sweep's division truncates toward zero before the arithmetic shift:
// -129 / 2 = -64, then >> 6 = -1 (a floor division would give -2).
TEST(InstrumentVibrato, NegativeSweepTruncatesThenShifts)
{
    TUNORA_INSTRUMENT ins{};
    ins.vibtype = 2;
    ins.vibdepth = 3;
    ins.vibsweep = 2;
    TUNORA_CHANNEL c = Busy();
    c.autovibpos = 85;  // v = -43, d = -129
    c.autovibsweep = 1;
    c.perioddelta = 0;
    TUNORA_XM_InstrumentVibrato(&c, &ins);
    EXPECT_EQ(c.perioddelta, -1);
    EXPECT_EQ(c.autovibsweep, 2);
}

TEST(InstrumentVibrato, PositionWraps)
{
    const struct { int32_t pos; uint8_t rate; int32_t after; } cases[] = {
        {250, 10, 4}, {255, 1, 0}, {0, 255, 255}, {100, 0, 100},
    };
    for (const auto &k : cases) {
        TUNORA_INSTRUMENT ins{};
        ins.vibrate = k.rate;
        TUNORA_CHANNEL c = Busy();
        c.autovibpos = k.pos;
        TUNORA_CHANNEL want = c;
        want.autovibpos = k.after;
        want.autovibsweep = 0;  // limited to the instrument's sweep of 0
        want.updateflags |= UPDATE_FREQ;
        TUNORA_XM_InstrumentVibrato(&c, &ins);  // depth 0: no offset
        EXPECT_EQ(ChannelText(c), ChannelText(want)) << k.pos << " + " << int{k.rate};
    }
}

// ---------------------------------------------------------------------------
// Envelopes
// ---------------------------------------------------------------------------

// Points held on the heap in exactly 20 entries, so that a read past the
// array is caught by the address sanitizer.
struct Envelope {
    std::vector<TUNORA_ENVPOINT> points = std::vector<TUNORA_ENVPOINT>(20);
    int32_t count = 0;
    uint8_t flags = 1;
    uint8_t sustain = 0, loopstart = 0, loopend = 0;

    Envelope(std::initializer_list<TUNORA_ENVPOINT> given)
    {
        for (const auto &p : given) points[count++] = p;
    }
};

// One tick of the volume envelope on the channel's volume fields.
int32_t VolumeStep(TUNORA_CHANNEL &c, const Envelope &e)
{
    TUNORA_XM_ProcessEnvelope(&c, &c.volenvpoint, &c.volenvtick, e.flags, e.count, e.points.data(),
                              e.loopend, e.loopstart, e.sustain, &c.volenvvalue, &c.volenvfrac,
                              &c.volenvdone, &c.volenvstep, UPDATE_VOLUME);
    return c.volenvvalue;
}

TUNORA_CHANNEL FreshChannel()
{
    TUNORA_CHANNEL c = Busy();
    TUNORA_SAMPLE s{};
    TUNORA_XM_Resetcptr(&c, &s);
    c.updateflags = 0;
    return c;
}

TEST(Envelope, FallingLineToItsEnd)
{
    const Envelope e({{0, 64}, {10, 0}});
    TUNORA_CHANNEL c = FreshChannel();
    const int32_t values[] = {64, 57, 51, 44, 38, 32, 25, 19, 12, 6, 0};
    for (int call = 0; call < 11; call++) {
        c.updateflags = 0;
        EXPECT_EQ(VolumeStep(c, e), values[call]) << "call " << call;
        EXPECT_EQ(c.updateflags, UPDATE_VOLUME);
        EXPECT_EQ(c.volenvdone, call == 10 ? 1 : 0) << "call " << call;
    }
    EXPECT_EQ(c.volenvpoint, 1);
    EXPECT_EQ(c.volenvtick, 10);  // the last point keeps its tick
}

// The panning walk uses the pan fields and flag and leaves the volume ones.
TEST(Envelope, PanningWalkUsesItsOwnFields)
{
    const Envelope e({{0, 32}, {4, 64}});
    TUNORA_CHANNEL c = FreshChannel();
    const TUNORA_CHANNEL before = c;
    const int32_t values[] = {32, 40, 48, 56, 64};
    for (int call = 0; call < 5; call++) {
        c.updateflags = 0;
        TUNORA_XM_ProcessEnvelope(&c, &c.panenvpoint, &c.panenvtick, e.flags, e.count, e.points.data(),
                                  e.loopend, e.loopstart, e.sustain, &c.panenvvalue, &c.panenvfrac,
                                  &c.panenvdone, &c.panenvstep, UPDATE_PAN);
        EXPECT_EQ(c.panenvvalue, values[call]) << call;
        EXPECT_EQ(c.updateflags, UPDATE_PAN);
    }
    EXPECT_EQ(c.panenvdone, 1);
    TUNORA_CHANNEL want = before;
    want.panenvvalue = c.panenvvalue;
    want.panenvtick = c.panenvtick;
    want.panenvpoint = c.panenvpoint;
    want.panenvfrac = c.panenvfrac;
    want.panenvstep = c.panenvstep;
    want.panenvdone = c.panenvdone;
    want.updateflags = c.updateflags;
    EXPECT_EQ(ChannelText(c), ChannelText(want));
}

TEST(Envelope, SustainAtTheFirstPointHoldsUntilKeyOff)
{
    Envelope e({{0, 64}, {10, 0}});
    e.flags = 3;
    e.sustain = 0;
    TUNORA_CHANNEL c = FreshChannel();
    for (int call = 0; call < 3; call++) {
        EXPECT_EQ(VolumeStep(c, e), 64);
        EXPECT_EQ(c.volenvtick, 0);
        EXPECT_EQ(c.volenvpoint, 0);
        EXPECT_EQ(c.volenvdone, 0);
    }
    c.keyoff = 1;
    const int32_t values[] = {64, 57, 51, 44};
    for (int32_t v : values) EXPECT_EQ(VolumeStep(c, e), v);
    EXPECT_EQ(c.volenvtick, 4);
}

TEST(Envelope, SustainInTheMiddleHoldsThenFalls)
{
    Envelope e({{0, 0}, {4, 64}, {8, 0}});
    e.flags = 3;
    e.sustain = 1;
    TUNORA_CHANNEL c = FreshChannel();
    const int32_t rising[] = {0, 16, 32, 48, 64, 64, 64};
    for (int32_t v : rising) EXPECT_EQ(VolumeStep(c, e), v);
    EXPECT_EQ(c.volenvtick, 4);
    EXPECT_EQ(c.volenvpoint, 1);
    c.keyoff = 1;
    const int32_t falling[] = {64, 48, 32, 16, 0};
    for (int32_t v : falling) EXPECT_EQ(VolumeStep(c, e), v);
    EXPECT_EQ(c.volenvdone, 1);
}

// Loop 0..2 where point 2 is the last: the walk returns to point 0 and its
// tick every time and never sets its done flag.
TEST(Envelope, LoopToTheLastPointNeverEnds)
{
    Envelope e({{0, 64}, {4, 32}, {8, 0}});
    e.flags = 5;
    e.loopstart = 0;
    e.loopend = 2;
    TUNORA_CHANNEL c = FreshChannel();
    const int32_t lap[] = {64, 56, 48, 40, 32, 24, 16, 8};
    for (int round = 0; round < 3; round++) {
        for (int32_t v : lap) {
            EXPECT_EQ(VolumeStep(c, e), v) << "round " << round;
            EXPECT_EQ(c.volenvdone, 0);
        }
    }
    EXPECT_EQ(c.volenvtick, 8);
}

// A loop whose end lies before the last point, with sustain off, loops
// between its points; after the loop the rest of the envelope is never read.
TEST(Envelope, LoopInsideTheEnvelope)
{
    Envelope e({{0, 0}, {2, 64}, {4, 32}, {20, 0}});
    e.flags = 5;
    e.loopstart = 1;
    e.loopend = 2;
    TUNORA_CHANNEL c = FreshChannel();
    const int32_t values[] = {0, 32, 64, 48, 64, 48, 64, 48};
    for (int32_t v : values) EXPECT_EQ(VolumeStep(c, e), v);
    EXPECT_EQ(c.volenvdone, 0);
}

// A twelve-point envelope (the most the loader fills) walks to its last point.
TEST(Envelope, TwelvePointsReachTheEnd)
{
    Envelope e({});
    for (int i = 0; i < 12; i++) e.points[i] = {static_cast<uint16_t>(2 * i), static_cast<uint16_t>(64 - 5 * i)};
    e.count = 12;
    TUNORA_CHANNEL c = FreshChannel();
    int calls = 0;
    while (!c.volenvdone && calls < 100) {
        VolumeStep(c, e);
        calls++;
    }
    EXPECT_EQ(calls, 23);
    EXPECT_EQ(c.volenvvalue, 64 - 55);
    EXPECT_EQ(c.volenvpoint, 11);
}

// Malformed counts and indices never read outside the 20 entries.
TEST(Envelope, HostileCountsAndIndicesStayInside)
{
    Envelope e({});
    for (int i = 0; i < 20; i++) e.points[i] = {static_cast<uint16_t>(i), static_cast<uint16_t>(3 * i)};
    e.count = 255;
    {  // at most 20 points are walked: index 19 is the end
        TUNORA_CHANNEL c = FreshChannel();
        for (int call = 0; call < 40 && !c.volenvdone; call++) VolumeStep(c, e);
        EXPECT_EQ(c.volenvdone, 1);
        EXPECT_EQ(c.volenvpoint, 19);
        EXPECT_EQ(c.volenvvalue, 57);
    }
    for (int32_t point : {19, 20, 25, 255, -3, std::numeric_limits<int32_t>::min()}) {
        TUNORA_CHANNEL c = FreshChannel();
        c.volenvpoint = point;
        c.volenvtick = point == 19 ? 19 : 0;
        c.volenvfrac = 10 << 16;
        VolumeStep(c, e);
        EXPECT_EQ(c.volenvvalue, point == 19 ? 57 : 10) << point;
        EXPECT_EQ(c.volenvdone, point == 19 ? 1 : 0) << point;
    }
    {  // a loop start outside the points is not taken
        Envelope looped = e;
        looped.count = 4;
        looped.flags = 5;
        looped.loopend = 1;
        looped.loopstart = 200;
        TUNORA_CHANNEL c = FreshChannel();
        for (int call = 0; call < 10 && !c.volenvdone; call++) VolumeStep(c, looped);
        EXPECT_EQ(c.volenvdone, 1);
        EXPECT_EQ(c.volenvvalue, 9);
    }
    {  // the tick counter saturates instead of overflowing
        TUNORA_CHANNEL c = FreshChannel();
        c.volenvpoint = 100;
        c.volenvtick = std::numeric_limits<int32_t>::max();
        VolumeStep(c, e);
        EXPECT_EQ(c.volenvtick, std::numeric_limits<int32_t>::max());
    }
}

// Values above 64 are taken as 64; points whose ticks run backwards are never
// reached, and the line toward them runs on: its 32-bit sum stops at the
// bounds instead of overflowing, and the hand-over holds what reaches the
// mixer to the envelope's 0..64.
TEST(Envelope, HostileValuesAndTicksStayInRange)
{
    {
        const Envelope e({{0, 65535}, {2, 0}});
        TUNORA_CHANNEL c = FreshChannel();
        EXPECT_EQ(VolumeStep(c, e), 64);
        EXPECT_EQ(VolumeStep(c, e), 32);
        EXPECT_EQ(VolumeStep(c, e), 0);
    }
    for (uint16_t last : {uint16_t{0}, uint16_t{64}}) {
        SCOPED_TRACE(last);
        const Envelope e({{0, 0}, {2, static_cast<uint16_t>(64 - last)}, {1, last}});
        TUNORA_CHANNEL c = FreshChannel();
        const bool rising = last == 0;  // the line from point 1 away from point 2
        int32_t previous = VolumeStep(c, e);
        for (int call = 1; call < 5000; call++) {
            const int32_t v = VolumeStep(c, e);
            ASSERT_TRUE(rising ? v >= previous : v <= previous) << "call " << call;
            previous = v;
        }
        EXPECT_EQ(c.volenvfrac, rising ? std::numeric_limits<int32_t>::max()
                                       : std::numeric_limits<int32_t>::min());
        EXPECT_EQ(c.volenvdone, 0);
        // Full volume, fade and global volume: the voice gets 127 or 0.
        VOXLER_ResetChannels();
        TUNORA_SONG song{};
        song.globalvol = 64;
        c.volume = 64;
        c.volumedelta = 0;
        c.fadevolume = 65536;
        c.mixchannel = &VOXLER_Channel[0];
        c.updateflags = UPDATE_VOLUME;
        TUNORA_XM_UpdateFlags(&c, nullptr, &song);
        EXPECT_EQ(VOXLER_Channel[0].volume, rising ? 127 : 0);
    }
}

// ---------------------------------------------------------------------------
// Volume column
// ---------------------------------------------------------------------------

struct VolumeByteCase {
    uint8_t byte;
    int32_t volume0, pan0;    // before
    int32_t volume, pan;      // after
    uint8_t vibspeed, vibdepth, portaspeed;
    int32_t portatarget;
    uint8_t updateflags;      // before: UPDATE_TRIGGER
};

TEST(VolumeByte, Commands)
{
    constexpr uint8_t T = UPDATE_TRIGGER, V = UPDATE_VOLUME, P = UPDATE_PAN;
    // The base channel has vibspeed 3, vibdepth 4, portaspeed 5, portatarget
    // 999 and noteperiod 1234.
    const VolumeByteCase cases[] = {
        {0x00, 30, 100, 30, 100, 3, 4, 5, 999, T},
        {0x0F, 30, 100, 30, 100, 3, 4, 5, 999, T},
        {0x10, 30, 100, 0, 100, 3, 4, 5, 999, T | V},
        {0x30, 30, 100, 32, 100, 3, 4, 5, 999, T | V},
        {0x50, 30, 100, 64, 100, 3, 4, 5, 999, T | V},
        {0x51, 30, 100, 30, 100, 3, 4, 5, 999, T},
        {0x5F, 30, 100, 30, 100, 3, 4, 5, 999, T},
        {0x65, 30, 100, 25, 100, 3, 4, 5, 999, T | V},
        {0x6F, 10, 100, 0, 100, 3, 4, 5, 999, T | V},
        {0x75, 30, 100, 35, 100, 3, 4, 5, 999, T | V},
        {0x7F, 60, 100, 64, 100, 3, 4, 5, 999, T | V},
        {0x7F, 128, 100, 64, 100, 3, 4, 5, 999, T | V},  // not above 64
        {0x83, 2, 100, 0, 100, 3, 4, 5, 999, T | V},
        {0x9A, 30, 100, 40, 100, 3, 4, 5, 999, T | V},
        {0xA7, 30, 100, 30, 100, 7, 4, 5, 999, T},
        {0xA0, 30, 100, 30, 100, 0, 4, 5, 999, T},
        {0xB9, 30, 100, 30, 100, 3, 9, 5, 999, T},
        {0xB0, 30, 100, 30, 100, 3, 0, 5, 999, T},  // stored even when 0
        {0xC8, 30, 100, 30, 128, 3, 4, 5, 999, T | P},
        {0xCF, 30, 100, 30, 240, 3, 4, 5, 999, T | P},
        {0xD5, 30, 2, 30, -3, 3, 4, 5, 999, T | P},     // no limit
        {0xE5, 30, 254, 30, 259, 3, 4, 5, 999, T | P},
        {0xF0, 30, 100, 30, 100, 3, 4, 5, 1234, 0},     // speed kept, target set
        {0xF3, 30, 100, 30, 100, 3, 4, 48, 1234, 0},
        // an endless slide saturates, at the bound of the later ticks' slides
        {0xDF, 30, -TUNORA_XM_SLIDELIMIT + 3, 30, -TUNORA_XM_SLIDELIMIT, 3, 4, 5, 999, T | P},
        {0xEF, 30, TUNORA_XM_SLIDELIMIT - 3, 30, TUNORA_XM_SLIDELIMIT, 3, 4, 5, 999, T | P},
    };
    for (const auto &k : cases) {
        TUNORA_CHANNEL c = Busy();
        c.volume = k.volume0;
        c.pan = k.pan0;
        TUNORA_CHANNEL want = c;
        want.volume = k.volume;
        want.pan = k.pan;
        want.vibspeed = k.vibspeed;
        want.vibdepth = k.vibdepth;
        want.portaspeed = k.portaspeed;
        want.portatarget = k.portatarget;
        want.updateflags = k.updateflags;
        TUNORA_XM_ProcessVolumeByte(&c, k.byte);
        EXPECT_EQ(ChannelText(c), ChannelText(want)) << "byte 0x" << std::hex << int{k.byte};
    }
}

// ---------------------------------------------------------------------------
// Instrument reset
// ---------------------------------------------------------------------------

TEST(Resetcptr, ResetsTheChannelForANewInstrument)
{
    TUNORA_SAMPLE s{};
    s.volume = 48;
    s.pan = 200;
    const struct { uint8_t wavecontrol; int8_t vibpos, trempos; } cases[] = {
        {0x44, 7, -9},  // both nibbles 4 or more: both phases kept
        {0x00, 0, 0},
        {0x40, 0, -9},
        {0x04, 7, 0},
        {0x73, 0, -9},
        {0x3F, 7, 0},
    };
    for (const auto &k : cases) {
        TUNORA_CHANNEL c = Busy();
        c.wavecontrol = k.wavecontrol;
        TUNORA_CHANNEL want = c;
        want.volume = 48;
        want.pan = 200;
        want.volenvvalue = 64;
        want.volenvpoint = 0;
        want.volenvtick = 0;
        want.volenvstep = 0;
        want.volenvdone = 0;
        want.panenvvalue = 32;
        want.panenvpoint = 0;
        want.panenvtick = 0;
        want.panenvstep = 0;
        want.panenvdone = 0;
        want.keyoff = 0;
        want.fadevolume = 65536;
        want.autovibsweep = 0;
        want.autovibpos = 0;
        want.vibpos = k.vibpos;
        want.trempos = k.trempos;
        want.tremorpos = 0;
        want.updateflags = UPDATE_TRIGGER | UPDATE_VOLUME | UPDATE_PAN;
        TUNORA_XM_Resetcptr(&c, &s);  // the envelope fractions stay
        EXPECT_EQ(ChannelText(c), ChannelText(want)) << "wavecontrol 0x" << std::hex << int{k.wavecontrol};
    }
}

TEST(Resetcptr, MissingSampleActsAsTheDummy)
{
    TUNORA_CHANNEL c = Busy();
    TUNORA_XM_Resetcptr(&c, nullptr);
    EXPECT_EQ(c.volume, 0);
    EXPECT_EQ(c.pan, 0);
    EXPECT_EQ(c.fadevolume, 65536);
}

}  // namespace
