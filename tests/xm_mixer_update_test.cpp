// The hand-over from a music channel to its mixer voice: the Amiga period
// table, frequency and step for both tables, volume, pan, the trigger with
// the i / i+32 voice swap, the stop update and the order of the steps.
#include "engine_fixture.h"
#include "memory_module.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "player_trace.h"
#include "record_text.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

using mirelo_test::VoiceText;

class MixerUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedrate_ = VOXLER_MixRate;
        VOXLER_MixRate = 44100;
        VOXLER_ResetChannels();
        song_.flags = 1;
        song_.globalvol = 64;
    }
    void TearDown() override
    {
        VOXLER_ResetChannels();
        VOXLER_MixRate = savedrate_;
    }

    // A music channel at full volume, centred, on voice `voice`.
    static TUNORA_CHANNEL Channel(int voice)
    {
        TUNORA_CHANNEL c{};
        c.mixchannel = &VOXLER_Channel[voice];
        c.volume = 64;
        c.volenvvalue = 64;
        c.fadevolume = 65536;
        c.pan = 128;
        c.panenvvalue = 32;
        c.period = 4608;
        return c;
    }

    // A voice in the middle of a note, every field set to something telling.
    static void Sounding(int voice, TUNORA_SAMPLE *sample)
    {
        VOXLER_CHANNEL &v = VOXLER_Channel[voice];
        v.actualvolume = 100;
        v.frequency = 8363;
        v.actualpan = 60;
        v.volume = 100;
        v.pan = 60;
        v.startoffset = 256;  // set by the row's 9xx before the trigger
        v.sample = sample;
        v.leftvol = 76;
        v.rightvol = 23;
        v.position = 1000;
        v.positionfrac = 12345;
        v.stepfrac = 814485521;
        v.stepint = 0;
        v.direction = 2;
        v.ramplefttarget = 76;
        v.ramprighttarget = 23;
        v.rampleftvol = 70 * 256;
        v.ramprightvol = 20 * 256;
        v.rampspeedleft = 0.25f;
        v.rampspeedright = -0.125f;
        v.rampcount = 9;
    }

    TUNORA_SONG song_{};
    int32_t savedrate_ = 0;
};

TUNORA_SAMPLE LoopSample(uint32_t loopstart, uint32_t looplength)
{
    TUNORA_SAMPLE s{};
    s.length = loopstart + looplength;
    s.loopstart = loopstart;
    s.looplength = looplength;
    s.loopmode = 2;
    return s;
}

// ---------------------------------------------------------------------------
// Amiga periods
// ---------------------------------------------------------------------------

TEST(AmigaPeriod, NoteTable)
{
    const struct { int32_t note, period; } cases[] = {
        {0, 27392}, {12, 13696}, {47, 1813}, {48, 1712}, {49, 1615}, {60, 856}, {96, 107}, {132, 13},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(k.note, 0), k.period) << "note " << k.note;
    }
}

TEST(AmigaPeriod, FinetuneMovesTowardTheNeighbour)
{
    const struct { int32_t note, finetune, period; } cases[] = {
        {48, 0, 1712}, {48, -64, 1762}, {48, 64, 1664}, {48, -128, 1813},
        {0, -128, 28930},  // note 0 takes the upper formula: rises by the 0..1 difference
        {48, -1, 1712},    // (101 x 1) / -128 truncates to 0
        {48, 127, 1616},   // 1712 - (97 x 127) / 128
    };
    for (const auto &k : cases) {
        EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(k.note, k.finetune), k.period)
            << "note " << k.note << " finetune " << k.finetune;
    }
}

// With finetune 0 every note gives its own period: falling, an octave halving
// it (within truncation), and every finetune landing between the neighbours.
TEST(AmigaPeriod, EveryNoteIsOrderedAndHalvesPerOctave)
{
    for (int32_t n = 0; n < 132; n++) {
        const int32_t p = TUNORA_XM_GetAmigaPeriod(n, 0);
        // Near the top the periods are small enough for truncation to tie.
        if (n < 120) {
            EXPECT_GT(p, TUNORA_XM_GetAmigaPeriod(n + 1, 0)) << n;
        } else {
            EXPECT_GE(p, TUNORA_XM_GetAmigaPeriod(n + 1, 0)) << n;
        }
        if (n + 12 <= 132) {
            EXPECT_NEAR(2 * TUNORA_XM_GetAmigaPeriod(n + 12, 0), p, 2) << n;
        }
        EXPECT_LE(TUNORA_XM_GetAmigaPeriod(n, 127), p) << n;
        EXPECT_GE(TUNORA_XM_GetAmigaPeriod(n, 127), TUNORA_XM_GetAmigaPeriod(n + 1, 0)) << n;
        if (n > 0) {
            EXPECT_GE(TUNORA_XM_GetAmigaPeriod(n, -128), p) << n;
            EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(n, -128), TUNORA_XM_GetAmigaPeriod(n - 1, 0)) << n;
        }
    }
}

// Out-of-range arguments stay defined: notes below 0 play as note 0, high
// notes fall to period 0, finetunes are held to the 8-bit range.
TEST(AmigaPeriod, HostileArgumentsStayDefined)
{
    EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(-5, 0), 27392);
    EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(kMin32, kMin32), TUNORA_XM_GetAmigaPeriod(0, -128));
    EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(kMax32, kMax32), 0);
    EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(48, 1000), TUNORA_XM_GetAmigaPeriod(48, 127));
    EXPECT_EQ(TUNORA_XM_GetAmigaPeriod(300, 0), 0);
}

// ---------------------------------------------------------------------------
// Frequency and step
// ---------------------------------------------------------------------------

struct FrequencyCase {
    bool linear;
    int32_t period;
    int32_t perioddelta;
    int32_t mixrate;
    int32_t frequency;  // the voice's frequency field
    uint32_t stepint;
    uint32_t stepfrac;
};

void CheckFrequency(const FrequencyCase &k)
{
    VOXLER_ResetChannels();
    VOXLER_MixRate = k.mixrate;
    TUNORA_SONG song{};
    song.flags = k.linear ? 1 : 0;
    song.globalvol = 64;
    TUNORA_CHANNEL c{};
    c.mixchannel = &VOXLER_Channel[0];
    c.period = k.period;
    c.perioddelta = k.perioddelta;
    c.updateflags = UPDATE_FREQ;
    TUNORA_XM_UpdateFlags(&c, nullptr, &song);
    const std::string where = std::string(k.linear ? "linear" : "amiga") + " period " +
                              std::to_string(k.period) + " delta " + std::to_string(k.perioddelta) +
                              " at " + std::to_string(k.mixrate);
    EXPECT_EQ(VOXLER_Channel[0].frequency, k.frequency) << where;
    EXPECT_EQ(VOXLER_Channel[0].stepint, k.stepint) << where;
    EXPECT_EQ(VOXLER_Channel[0].stepfrac, k.stepfrac) << where;
    EXPECT_EQ(c.updateflags, UPDATE_FREQ) << where;
}

TEST_F(MixerUpdate, FrequencyTables)
{
    // The step of each frequency here is f / 44100 with 32 fraction bits.
    auto frac = [](uint64_t hz) { return static_cast<uint32_t>(((hz % 44100) << 32) / 44100); };
    const FrequencyCase cases[] = {
        {true, 4608, 0, 44100, 8363, 0, 814485521},
        {true, 3840, 0, 44100, 16726, 0, frac(16726)},
        {true, 7680, 0, 44100, 522, 0, frac(522)},
        {true, 4608, 64, 44100, 8860, 0, frac(8860)},
        {false, 1712, 0, 44100, 8362, 0, frac(8362)},
        {false, 856, 0, 44100, 16725, 0, frac(16725)},
        {false, 428, 0, 44100, 33451, 0, frac(33451)},
        // The Amiga delta lowers the pitch: it adds to the period.
        {false, 800, 56, 44100, 16725, 0, frac(16725)},
        // The linear delta raises it.
        {true, 4672, 64, 44100, 8363, 0, 814485521},
    };
    for (const auto &k : cases) CheckFrequency(k);
}

// Only 1/768 is single precision; the exponent's product is in double. These
// periods sit where a single-precision product would cross an integer:
// 8363 x 2^(703 / 768) is 15772.99994 in double and 15773.00007 in single.
TEST_F(MixerUpdate, LinearExponentIsTakenInDouble)
{
    const FrequencyCase cases[] = {
        {true, 4608 - 703, 0, 44100, 15772, 0, static_cast<uint32_t>((15772ull << 32) / 44100)},
        {true, 4608 - 2014, 0, 44100, 51496, 1, static_cast<uint32_t>(((51496ull - 44100) << 32) / 44100)},
        {true, 4608, 2595, 44100, 86999, 1, static_cast<uint32_t>(((86999ull - 44100) << 32) / 44100)},
    };
    for (const auto &k : cases) CheckFrequency(k);
}

TEST_F(MixerUpdate, StepAtTheMixRate)
{
    // A frequency at half the rate, at the rate, and below the 100 Hz floor
    // (which keeps the computed frequency in the field).
    const FrequencyCase cases[] = {
        {true, 4608, 0, 16726, 8363, 0, 1u << 31},
        {true, 4608, 0, 8363, 8363, 1, 0},
        {true, 13056, 0, 44100, 4, 0, 9739154},
        {false, 1712, 0, 8362, 8362, 1, 0},
        {false, 14317056 / 100, 0, 44100, 100, 0, 9739154},
        {false, 14317056 / 100 + 1, 0, 44100, 99, 0, 9739154},
        // Amiga period sum 1 at 96000 Hz: 149.136 frames a frame, no limit.
        {false, 1, 0, 96000, 14317056, 149, static_cast<uint32_t>((13056ull << 32) / 96000)},
    };
    for (const auto &k : cases) CheckFrequency(k);
}

// Negative Amiga sums give negative frequencies: they play at 100 Hz.
TEST_F(MixerUpdate, NegativeAmigaSumPlaysAtTheFloor)
{
    const FrequencyCase cases[] = {
        {false, -1712, 0, 44100, -8362, 0, 9739154},
        {false, 10, -11, 44100, -14317056, 0, 9739154},
        {false, kMin32, kMin32, 44100, 0, 0, 9739154},  // the sum needs 64 bits
    };
    for (const auto &k : cases) CheckFrequency(k);
}

// Decision: frequencies of 256 x mixrate or more (periods driven to 1, or far
// below zero with the linear table, by unlimited fine portamento) are held to
// 256 x mixrate - 1, so stepint stays at most 255 for every module. The
// frequency field keeps the computed value, saturated to 32 bits.
TEST_F(MixerUpdate, StepStaysBelow256Frames)
{
    auto top = [](uint64_t rate) { return static_cast<uint32_t>(((rate - 1) << 32) / rate); };
    const FrequencyCase cases[] = {
        {false, 1, 0, 44100, 14317056, 255, top(44100)},
        {false, 1, 0, 48000, 14317056, 255, top(48000)},
        {false, 2, 0, 22050, 7158528, 255, top(22050)},
        {false, 0, 1, 44100, 14317056, 255, top(44100)},
        {true, -100000, 0, 44100, kMax32, 255, top(44100)},
        {true, kMin32, kMax32, 44100, kMax32, 255, top(44100)},
        {false, 100, 0, 345, 143170, 255, top(345)},
        // Far above: the linear frequency falls to 0 and plays at 100 Hz.
        {true, kMax32, kMin32, 44100, 0, 0, 9739154},
    };
    for (const auto &k : cases) CheckFrequency(k);
}

// A period sum of 0 has no frequency: the flag is dropped, the step stays,
// the other steps still run.
TEST_F(MixerUpdate, PeriodSumZeroKeepsTheStep)
{
    for (uint16_t flags : {uint16_t{0}, uint16_t{1}}) {
        VOXLER_ResetChannels();
        song_.flags = flags;
        VOXLER_CHANNEL &v = VOXLER_Channel[4];
        v.frequency = 12345;
        v.stepint = 3;
        v.stepfrac = 77;
        TUNORA_CHANNEL c = Channel(4);
        c.period = 100;
        c.perioddelta = -100;
        c.updateflags = UPDATE_FREQ | UPDATE_VOLUME;
        TUNORA_XM_UpdateFlags(&c, nullptr, &song_);
        EXPECT_EQ(c.updateflags, UPDATE_VOLUME);
        EXPECT_EQ(v.frequency, 12345);
        EXPECT_EQ(v.stepint, 3u);
        EXPECT_EQ(v.stepfrac, 77u);
        EXPECT_EQ(v.volume, 127);  // the volume step ran
    }
}

// ---------------------------------------------------------------------------
// Volume and pan
// ---------------------------------------------------------------------------

struct VolumeCase {
    int32_t volume, volumedelta, volenvvalue, fadevolume, globalvol;
    int32_t v;
};

TEST_F(MixerUpdate, VolumeTable)
{
    const VolumeCase cases[] = {
        {64, 0, 64, 65536, 64, 127},
        {32, 0, 64, 65536, 64, 63},
        {64, 0, 32, 65536, 64, 63},
        {64, 0, 64, 32768, 64, 63},
        {64, 0, 64, 65536, 32, 63},
        {60, 4, 64, 65536, 64, 127},   // tremolo's delta counts
        {10, -10, 64, 65536, 64, 0},   // tremor's silence
        {40, 0, 0, 65536, 64, 0},
        {40, 0, 64, 65536, 0, 0},
        {1, 0, 1, 1, 1, 0},
        // Set volume stores up to 255; the formula gives 255 at 128 and 508
        // at 255. Decision: the result is limited to 0..255, so volumes up to
        // 128 keep the formula's value and louder ones play at full scale.
        {128, 0, 64, 65536, 64, 255},
        {129, 0, 64, 65536, 64, 255},
        {255, 0, 64, 65536, 64, 255},
        {200, 0, 32, 65536, 64, 199},
        {255, 0, 64, 65536, 16, 127},
        // Inputs outside their ranges are held to them first.
        {10, -20, 64, 65536, 64, 0},
        {64, 0, 1000, 65536, 64, 127},
        {64, 0, 64, 1 << 30, 64, 127},
        {64, 0, 64, 65536, 1000, 127},
        {64, 0, -5, 65536, 64, 0},
        {kMax32, kMax32, kMax32, kMax32, 64, 255},
        {kMin32, kMin32, 64, 65536, 64, 0},
    };
    for (const auto &k : cases) {
        VOXLER_ResetChannels();
        VOXLER_Channel[0].pan = 128;
        TUNORA_CHANNEL c = Channel(0);
        c.volume = k.volume;
        c.volumedelta = k.volumedelta;
        c.volenvvalue = k.volenvvalue;
        c.fadevolume = k.fadevolume;
        song_.globalvol = k.globalvol;
        c.updateflags = UPDATE_VOLUME;
        TUNORA_XM_UpdateFlags(&c, nullptr, &song_);
        const VOXLER_CHANNEL &v = VOXLER_Channel[0];
        EXPECT_EQ(v.volume, k.v) << k.volume << "+" << k.volumedelta << " env " << k.volenvvalue
                                 << " fade " << k.fadevolume << " global " << k.globalvol;
        EXPECT_EQ(v.actualvolume, k.v);
        EXPECT_EQ(v.leftvol, (127 * k.v) / 255);
        EXPECT_EQ(v.rightvol, (128 * k.v) / 255);
        EXPECT_EQ(v.pan, 128);  // the volume step reads the voice's pan, writes none
    }
}

TEST_F(MixerUpdate, VolumeSidesFollowTheVoicePan)
{
    const struct { int32_t pan, left, right; } cases[] = {{0, 127, 0}, {128, 63, 63}, {255, 0, 127}};
    for (const auto &k : cases) {
        VOXLER_ResetChannels();
        VOXLER_Channel[0].pan = k.pan;
        TUNORA_CHANNEL c = Channel(0);
        c.updateflags = UPDATE_VOLUME;
        TUNORA_XM_UpdateFlags(&c, nullptr, &song_);
        EXPECT_EQ(VOXLER_Channel[0].leftvol, k.left) << k.pan;
        EXPECT_EQ(VOXLER_Channel[0].rightvol, k.right) << k.pan;
    }
}

struct PanCase {
    int32_t pan, panenvvalue;
    int32_t p;
};

TEST_F(MixerUpdate, PanTable)
{
    const PanCase cases[] = {
        {128, 32, 128}, {128, 64, 255}, {128, 0, 0},
        {100, 40, 124},  // weight 3
        {31, 0, 31},     // weight 0
        {32, 0, 0},      // weight 1
        {0, 64, 0},      {255, 0, 255}, {200, 48, 216},
        // Slides of the volume column leave pan outside 0..255.
        {300, 32, 255}, {-20, 32, 0}, {300, 0, 255}, {300, 64, 255}, {-20, 0, 0}, {-20, 64, 0},
        {kMax32, 64, 255}, {kMin32, 0, 0},
        {128, 100, 255},  // an envelope value past 64 is held to 64
    };
    for (const auto &k : cases) {
        VOXLER_ResetChannels();
        VOXLER_Channel[0].volume = 127;
        TUNORA_CHANNEL c = Channel(0);
        c.pan = k.pan;
        c.panenvvalue = k.panenvvalue;
        c.updateflags = UPDATE_PAN;
        TUNORA_XM_UpdateFlags(&c, nullptr, &song_);
        const VOXLER_CHANNEL &v = VOXLER_Channel[0];
        EXPECT_EQ(v.pan, k.p) << "pan " << k.pan << " envelope " << k.panenvvalue;
        EXPECT_EQ(v.actualpan, k.p);
        EXPECT_EQ(v.leftvol, ((255 - k.p) * 127) / 255);
        EXPECT_EQ(v.rightvol, (k.p * 127) / 255);
        EXPECT_EQ(v.volume, 127);
    }
}

// With both flags the pan step's sides stand, from the new volume and pan.
TEST_F(MixerUpdate, VolumeThenPan)
{
    VOXLER_Channel[2].pan = 128;
    TUNORA_CHANNEL c = Channel(2);
    c.pan = 0;
    c.updateflags = UPDATE_VOLUME | UPDATE_PAN;
    TUNORA_XM_UpdateFlags(&c, nullptr, &song_);
    EXPECT_EQ(VOXLER_Channel[2].volume, 127);
    EXPECT_EQ(VOXLER_Channel[2].pan, 0);
    EXPECT_EQ(VOXLER_Channel[2].leftvol, 127);
    EXPECT_EQ(VOXLER_Channel[2].rightvol, 0);
}

// ---------------------------------------------------------------------------
// Trigger, hand-over and stop
// ---------------------------------------------------------------------------

// A trigger while voice 5 sounds moves the channel to 37 with a copy of the
// whole record; 5 keeps sample, position, step, pan and ramp and is silenced.
// The next trigger moves it back, overwriting 5 with a copy of 37.
TEST_F(MixerUpdate, HandOverToThePartnerAndBack)
{
    TUNORA_SAMPLE first = LoopSample(0, 2000);
    TUNORA_SAMPLE second = LoopSample(0, 1000);
    TUNORA_SAMPLE third = LoopSample(0, 800);
    Sounding(5, &first);
    VOXLER_Channel[37].position = 999;  // whatever 37 held is overwritten
    const VOXLER_CHANNEL old5 = VOXLER_Channel[5];

    TUNORA_CHANNEL c = Channel(5);
    c.updateflags = UPDATE_TRIGGER;
    TUNORA_XM_UpdateFlags(&c, &second, &song_);

    VOXLER_CHANNEL want37 = old5;
    want37.index = 37;
    want37.sample = &second;
    want37.position = 256;  // the start offset travelled with the copy
    want37.positionfrac = 0;
    want37.direction = 1;
    want37.startoffset = 0;
    want37.rampleftvol = 0;
    want37.ramprightvol = 0;
    want37.rampcount = 0;
    VOXLER_CHANNEL want5 = old5;
    want5.volume = 0;
    want5.actualvolume = 0;
    want5.leftvol = 0;
    want5.rightvol = 0;
    EXPECT_EQ(c.mixchannel, &VOXLER_Channel[37]);
    EXPECT_EQ(VoiceText(VOXLER_Channel[37]), VoiceText(want37));
    EXPECT_EQ(VoiceText(VOXLER_Channel[5]), VoiceText(want5));

    const VOXLER_CHANNEL old37 = VOXLER_Channel[37];
    c.updateflags = UPDATE_TRIGGER;
    TUNORA_XM_UpdateFlags(&c, &third, &song_);

    VOXLER_CHANNEL back5 = old37;
    back5.index = 5;
    back5.sample = &third;
    back5.position = 0;
    back5.direction = 1;
    VOXLER_CHANNEL left37 = old37;
    left37.volume = 0;
    left37.actualvolume = 0;
    left37.leftvol = 0;
    left37.rightvol = 0;
    EXPECT_EQ(c.mixchannel, &VOXLER_Channel[5]);
    EXPECT_EQ(VoiceText(VOXLER_Channel[5]), VoiceText(back5));
    EXPECT_EQ(VoiceText(VOXLER_Channel[37]), VoiceText(left37));
}

// A trigger on a free voice (its sample ended) reuses it; the partner is not
// touched.
TEST_F(MixerUpdate, FreeVoiceIsReused)
{
    TUNORA_SAMPLE s = LoopSample(0, 500);
    Sounding(3, nullptr);
    VOXLER_Channel[35].position = 42;
    const VOXLER_CHANNEL old3 = VOXLER_Channel[3];
    const VOXLER_CHANNEL old35 = VOXLER_Channel[35];

    TUNORA_CHANNEL c = Channel(3);
    c.updateflags = UPDATE_TRIGGER;
    TUNORA_XM_UpdateFlags(&c, &s, &song_);

    VOXLER_CHANNEL want3 = old3;
    want3.sample = &s;
    want3.position = 256;
    want3.positionfrac = 0;
    want3.direction = 1;
    want3.startoffset = 0;
    want3.rampleftvol = 0;
    want3.ramprightvol = 0;
    want3.rampcount = 0;
    EXPECT_EQ(c.mixchannel, &VOXLER_Channel[3]);
    EXPECT_EQ(VoiceText(VOXLER_Channel[3]), VoiceText(want3));
    EXPECT_EQ(VoiceText(VOXLER_Channel[35]), VoiceText(old35));
}

// A trigger that also carries volume, pan and frequency applies them to the
// new voice, after the hand-over; the voice left behind stays silenced.
TEST_F(MixerUpdate, NoteStartUpdatesTheNewVoice)
{
    TUNORA_SAMPLE s = LoopSample(0, 500);
    Sounding(40, &s);
    TUNORA_CHANNEL c = Channel(40);
    c.pan = 255;
    c.updateflags = UPDATE_TRIGGER | UPDATE_VOLUME | UPDATE_PAN | UPDATE_FREQ;
    TUNORA_XM_UpdateFlags(&c, &s, &song_);
    const VOXLER_CHANNEL &now = VOXLER_Channel[8];
    EXPECT_EQ(c.mixchannel, &now);
    EXPECT_EQ(now.index, 8);
    EXPECT_EQ(now.volume, 127);
    EXPECT_EQ(now.pan, 255);
    EXPECT_EQ(now.leftvol, 0);
    EXPECT_EQ(now.rightvol, 127);
    EXPECT_EQ(now.stepfrac, 814485521u);
    EXPECT_EQ(VOXLER_Channel[40].leftvol, 0);
    EXPECT_EQ(VOXLER_Channel[40].rightvol, 0);
    EXPECT_EQ(VOXLER_Channel[40].pan, 60);
}

// The start offset against the sample's end (loopstart + looplength = 500).
TEST_F(MixerUpdate, StartOffsetAgainstTheLoopEnd)
{
    TUNORA_SAMPLE s = LoopSample(100, 400);
    const struct { uint32_t offset, position; } cases[] = {
        {500, 0}, {499, 499}, {0, 0}, {100, 100}, {0xFFFFFFFFu, 0},
    };
    for (const auto &k : cases) {
        VOXLER_ResetChannels();
        VOXLER_Channel[1].startoffset = k.offset;
        TUNORA_CHANNEL c = Channel(1);
        c.updateflags = UPDATE_TRIGGER;
        TUNORA_XM_UpdateFlags(&c, &s, &song_);
        EXPECT_EQ(c.mixchannel, &VOXLER_Channel[1]);
        EXPECT_EQ(VOXLER_Channel[1].position, k.position) << k.offset;
        EXPECT_EQ(VOXLER_Channel[1].startoffset, 0u) << k.offset;
        EXPECT_EQ(VOXLER_Channel[1].sample, &s);
    }
    // A trigger with no sample leaves the voice free, at 0.
    VOXLER_ResetChannels();
    VOXLER_Channel[1].startoffset = 10;
    TUNORA_CHANNEL c = Channel(1);
    c.updateflags = UPDATE_TRIGGER;
    TUNORA_XM_UpdateFlags(&c, nullptr, &song_);
    EXPECT_EQ(VOXLER_Channel[1].sample, nullptr);
    EXPECT_EQ(VOXLER_Channel[1].position, 0u);
}

// The stop update alone rewinds a looping voice to play forward from frame 0
// (this one was on its way back) and changes nothing else.
TEST_F(MixerUpdate, StopAloneRewinds)
{
    TUNORA_SAMPLE s = LoopSample(10, 1000);
    Sounding(6, &s);
    VOXLER_Channel[6].position = 1234;
    VOXLER_Channel[6].startoffset = 77;
    VOXLER_CHANNEL want = VOXLER_Channel[6];
    want.position = 0;
    want.positionfrac = 0;
    want.startoffset = 0;
    want.direction = 1;
    const VOXLER_CHANNEL partner = VOXLER_Channel[38];
    TUNORA_CHANNEL c = Channel(6);
    c.updateflags = UPDATE_STOP;
    TUNORA_XM_UpdateFlags(&c, &s, &song_);
    EXPECT_EQ(c.mixchannel, &VOXLER_Channel[6]);
    EXPECT_EQ(VoiceText(VOXLER_Channel[6]), VoiceText(want));
    EXPECT_EQ(VoiceText(VOXLER_Channel[38]), VoiceText(partner));
}

// No flags, no change; no voice, nothing stored (and no crash).
TEST_F(MixerUpdate, NothingFlaggedOrNoVoice)
{
    TUNORA_SAMPLE s = LoopSample(0, 100);
    Sounding(7, &s);
    const VOXLER_CHANNEL old = VOXLER_Channel[7];
    TUNORA_CHANNEL c = Channel(7);
    c.updateflags = 0;
    TUNORA_XM_UpdateFlags(&c, &s, &song_);
    EXPECT_EQ(VoiceText(VOXLER_Channel[7]), VoiceText(old));

    TUNORA_CHANNEL none = Channel(7);
    none.mixchannel = nullptr;
    none.updateflags = UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_TRIGGER | UPDATE_STOP;
    TUNORA_XM_UpdateFlags(&none, &s, &song_);
    EXPECT_EQ(none.mixchannel, nullptr);
    EXPECT_EQ(VoiceText(VOXLER_Channel[7]), VoiceText(old));
    TUNORA_XM_UpdateFlags(nullptr, &s, &song_);
    TUNORA_XM_UpdateFlags(&c, &s, nullptr);
}

// ---------------------------------------------------------------------------
// Property: whatever a channel holds, the voice stays within the mixer's
// contract; volumes and pans in their normal ranges keep the exact formulas.
// ---------------------------------------------------------------------------

int32_t Pick(std::mt19937 &rng, int32_t lo, int32_t hi)
{
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

int32_t Wild(std::mt19937 &rng, int32_t lo, int32_t hi)
{
    switch (Pick(rng, 0, 9)) {
    case 0: return Pick(rng, kMin32, kMax32);
    case 1: return Pick(rng, 0, 1) ? kMin32 : kMax32;
    default: return Pick(rng, lo, hi);
    }
}

TEST_F(MixerUpdate, PropertyVoiceStaysInContract)
{
    std::mt19937 rng(20240611u);
    const int32_t rates[] = {345, 8000, 11025, 22050, 44100, 48000, 96000, 192000, 768000};
    TUNORA_SAMPLE s = LoopSample(0, 3000);
    for (int iteration = 0; iteration < 20000; iteration++) {
        VOXLER_MixRate = rates[Pick(rng, 0, 8)];
        song_.flags = static_cast<uint16_t>(Pick(rng, 0, 1));
        song_.globalvol = Wild(rng, -5, 80);
        const int voice = Pick(rng, 0, 63);
        VOXLER_CHANNEL &e = VOXLER_Channel[voice];
        e.sample = Pick(rng, 0, 1) ? &s : nullptr;
        e.pan = Pick(rng, 0, 255);
        e.startoffset = static_cast<uint32_t>(Pick(rng, 0, 4000));
        TUNORA_CHANNEL c = Channel(voice);
        c.period = Wild(rng, -2000, 40000);
        c.perioddelta = Wild(rng, -1500, 1500);
        c.volume = Wild(rng, -10, 255);
        c.volumedelta = Wild(rng, -64, 64);
        c.volenvvalue = Wild(rng, -4, 70);
        c.fadevolume = Wild(rng, -100, 66000);
        c.pan = Wild(rng, -400, 700);
        c.panenvvalue = Wild(rng, -4, 70);
        c.updateflags = static_cast<uint8_t>(Pick(rng, 0, 15) | (Pick(rng, 0, 1) ? UPDATE_STOP : 0));
        const int64_t sum = static_cast<int64_t>(c.period) + c.perioddelta;
        const uint8_t asked = c.updateflags;

        TUNORA_XM_UpdateFlags(&c, &s, &song_);
        const VOXLER_CHANNEL &v = *c.mixchannel;
        const std::string where = "iteration " + std::to_string(iteration);
        ASSERT_LT(v.stepint, 256u) << where;
        ASSERT_TRUE(v.stepint != 0 || v.stepfrac != 0) << where;
        ASSERT_TRUE(v.volume >= 0 && v.volume <= 255) << where;
        ASSERT_EQ(v.actualvolume, v.volume) << where;
        ASSERT_TRUE(v.pan >= 0 && v.pan <= 255) << where;
        ASSERT_TRUE(v.leftvol >= 0 && v.leftvol <= 255) << where;
        ASSERT_TRUE(v.rightvol >= 0 && v.rightvol <= 255) << where;
        ASSERT_EQ(c.updateflags & UPDATE_FREQ, (asked & UPDATE_FREQ) && sum != 0 ? UPDATE_FREQ : 0)
            << where;
        if (asked & UPDATE_FREQ && sum != 0) {
            // S = floor(f' x 2^32 / rate), f' the frequency held to 100 .. 256 x rate - 1.
            const int64_t rate = VOXLER_MixRate;
            const int64_t f = std::clamp<int64_t>(v.frequency, 100, 256 * rate - 1);
            // Both sides stay below 2^60: step < 2^40, rate < 2^20, f < 2^28.
            const uint64_t step = (static_cast<uint64_t>(v.stepint) << 32) | v.stepfrac;
            const uint64_t scaled = static_cast<uint64_t>(f) << 32;
            ASSERT_TRUE(step * static_cast<uint64_t>(rate) <= scaled && scaled < (step + 1) * static_cast<uint64_t>(rate)) << where;
        }
        const int64_t vol = static_cast<int64_t>(c.volume) + c.volumedelta;
        if ((asked & UPDATE_VOLUME) && vol >= 0 && vol <= 128 && c.volenvvalue >= 0 && c.volenvvalue <= 64 &&
            c.fadevolume >= 0 && c.fadevolume <= 65536 && song_.globalvol >= 0 && song_.globalvol <= 64) {
            ASSERT_EQ(v.volume, (vol * c.volenvvalue * c.fadevolume * song_.globalvol * 255) / (int64_t{1} << 35))
                << where;
        }
        if ((asked & UPDATE_PAN) && c.panenvvalue >= 0 && c.panenvvalue <= 64) {
            // The pan formula on the unlimited pan, in 64 bits, then limited.
            const int64_t pan = c.pan;
            const int64_t p = pan + ((128 - std::llabs(pan - 128)) / 32) * (c.panenvvalue - 32);
            ASSERT_EQ(v.pan, std::clamp<int64_t>(p, 0, 255)) << where;
            ASSERT_EQ(v.leftvol, ((255 - v.pan) * v.volume) / 255) << where;
            ASSERT_EQ(v.rightvol, (v.pan * v.volume) / 255) << where;
        }
        if (Pick(rng, 0, 99) == 0) VOXLER_ResetChannels();
    }
}


// --- mutes (TUNORA_SetChannelMute) -----------------------------------------

// Three channels of looping notes, new notes every 4 rows, volume slides.
xmw::Module MuteFixture(bool withoutchannel1)
{
    xmw::Module m = mirelo_test::OnePatternModule({}, 16, 3);
    for (int r = 0; r < 16; r += 4)
        for (int c = 0; c < 3; c++) {
            if (withoutchannel1 && c == 1) continue;
            mirelo_test::PutCells(m, 0, {{r, c, xmw::Cell{.note = uint8_t(45 + 3 * c + r / 4), .instrument = 1,
                                                          .effect = xmw::FX_VOLSLIDE, .param = 0x02}}});
        }
    return m;
}

std::vector<int16_t> RenderFresh(const xmw::Module &m, int32_t frames, int32_t muted)
{
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(xmw::write(m));
    EXPECT_NE(song, nullptr);
    if (muted >= 0) {
        EXPECT_TRUE(TUNORA_SetChannelMute(song, muted, true));
    }
    EXPECT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> pcm(size_t(frames) * 2);
    EXPECT_EQ(TUNORA_Render(pcm.data(), frames), frames);
    TUNORA_FreeSong(song);
    return pcm;
}

class Mutes : public mirelo_test::OfflineEngineTest {};

// Muted from the start, a channel is as if its notes were not there; the
// others, and a song with no mute, play as designed.
TEST_F(Mutes, AMutedChannelIsSilentAndTheRestAsDesigned)
{
    const std::vector<int16_t> without = RenderFresh(MuteFixture(true), 60000, -1);
    EXPECT_TRUE(RenderFresh(MuteFixture(false), 60000, 1) == without);
    EXPECT_FALSE(RenderFresh(MuteFixture(false), 60000, -1) == without);
}

// A mute set while the song renders reaches the voice at the first tick of
// the next block rendered as a volume of 0 through the ordinary ramp; once
// the ramp is over the output is that of the song without the channel.
// Unmuted, it ramps back and then plays as if it had never been muted.
TEST_F(Mutes, AMuteRampsOutAndBack)
{
    const int32_t tick = 882, total = 60000;
    const std::vector<int16_t> plain = RenderFresh(MuteFixture(false), total, -1);
    const std::vector<int16_t> without = RenderFresh(MuteFixture(true), total, -1);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(xmw::write(MuteFixture(false)));
    ASSERT_TRUE(TUNORA_StartRender(song));
    std::vector<int16_t> pcm(size_t(total) * 2);
    const int32_t mute = 10 * 884, unmute = 40 * 884;  // block ends: ticks 11 and 41 follow
    ASSERT_EQ(TUNORA_Render(pcm.data(), mute), mute);
    ASSERT_TRUE(TUNORA_SetChannelMute(song, 1, true));
    const int32_t next = 11 * tick + 1;  // the next tick, then one frame of its ramp
    ASSERT_EQ(TUNORA_Render(pcm.data() + size_t(mute) * 2, next - mute), next - mute);
    const VOXLER_CHANNEL *voice = TUNORA_Channel[1].mixchannel;
    EXPECT_EQ(voice->leftvol + voice->rightvol, 0);
    EXPECT_GT(voice->rampcount, 0);  // fading, not cut
    ASSERT_EQ(TUNORA_Render(pcm.data() + size_t(next) * 2, unmute - next), unmute - next);
    ASSERT_TRUE(TUNORA_SetChannelMute(song, 1, false));
    ASSERT_EQ(TUNORA_Render(pcm.data() + size_t(unmute) * 2, total - unmute), total - unmute);
    TUNORA_FreeSong(song);
    const auto same = [&](const std::vector<int16_t> &ref, int32_t from, int32_t to) {
        return std::equal(pcm.begin() + 2 * from, pcm.begin() + 2 * to, ref.begin() + 2 * from);
    };
    EXPECT_TRUE(same(plain, 0, 11 * tick));
    EXPECT_FALSE(same(without, 11 * tick, 11 * tick + 128));
    EXPECT_TRUE(same(without, 12 * tick, 40 * tick));
    EXPECT_TRUE(same(plain, 42 * tick, total));
}

TEST_F(Mutes, ChannelsOutsideTheSongAreRefused)
{
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(xmw::write(MuteFixture(false)));
    ASSERT_NE(song, nullptr);
    for (const int32_t channel : {-1, 3, 32, 1000}) {
        EXPECT_FALSE(TUNORA_SetChannelMute(song, channel, true)) << channel;
        EXPECT_EQ(TUNORA_GetLastResult(), TUNORA_ERROR_ARGUMENT);
    }
    EXPECT_FALSE(TUNORA_SetChannelMute(nullptr, 0, true));
    EXPECT_TRUE(TUNORA_SetChannelMute(song, 2, true));
    TUNORA_FreeSong(song);
}

}  // namespace
