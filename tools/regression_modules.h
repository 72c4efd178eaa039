// regression_modules.h - every input that fuzzing (or a review of the hang
// guard) found to crash, hang, leak or break an engine invariant, rebuilt
// small with the test writer and named after what it exercises. The
// regression tests render each one with the invariants checked, and the fuzz
// gate replays them through the fuzz target (gen_fuzz_corpus writes them).
#ifndef MIRELO_REGRESSION_MODULES_H
#define MIRELO_REGRESSION_MODULES_H

#include "xm_writer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace regressions {

using namespace xmw;

// A one-channel module around one instrument.
inline Module OneChannel(Instrument ins, int rows)
{
    Module m;
    m.channels = 1;
    m.instruments.push_back(std::move(ins));
    m.add_pattern(rows);
    m.orders = {0};
    return m;
}

inline Sample PingPong(int frames, uint32_t loopstart)
{
    Sample s;
    for (int i = 0; i < frames; i++) s.pcm.push_back(int16_t((i % 7) * 1000 - 3000));
    s.looptype = 2;
    s.loopstart = loopstart;
    s.looplength = uint32_t(frames) - loopstart;
    return s;
}

// A sample offset at or past the end rewinds the voice to frame 0. A
// ping-pong voice caught on its way back must then play forward: backward
// from frame 0, below a loop that starts later, it would read before the data.
inline std::vector<uint8_t> OffsetPastEndRewindsABackwardPingPongVoice()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 48);
    m.tempo = 1;
    m.bpm = 255;
    m.patterns[0].at(0, 0) = Cell{note(5, 0), 1, 0, 0, 0};
    // 9xx alone on every later row: offset 256 frames, past the end of 64.
    for (int r = 1; r < 48; r++) m.patterns[0].at(r, 0) = Cell{0, 0, 0, FX_OFFSET, 1};
    return write(m);
}

// A header tempo of 32768 and up (0xFC03), once read as negative, made the
// row delay of a pattern delay negative too. Read unsigned, as the format
// stores it, it is rows of 64515 ticks, the delay 2 x 64515 more.
inline std::vector<uint8_t> HeaderTempoOf64515WithAPatternDelay()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 8);
    m.tempo = 0xFC03;  // -1021
    m.patterns[0].at(0, 0) = Cell{note(4, 0), 1, 0, FX_EXTENDED, 0xE2};
    return write(m);
}

// The hang guard: tempo 0 (every tick a row), pattern delays, a pattern loop
// of 15 repetitions, breaks and position jumps that cycle between orders and
// a pattern of 256 rows, at the highest header BPM. Every tick still spans at
// least one frame, so rendering ends; the checker counts the ticks.
inline std::vector<uint8_t> JumpsLoopsAndDelaysInCyclesStillAdvanceTime()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 4);
    m.channels = 2;
    m.patterns.clear();
    m.bpm = 32767;
    Pattern &a = m.add_pattern(4);
    a.at(0, 0) = Cell{note(4, 0), 1, 0, FX_SPEED, 0};
    a.at(0, 1) = Cell{0, 0, 0, FX_EXTENDED, 0x60};
    a.at(1, 0) = Cell{0, 0, 0, FX_EXTENDED, 0xEF};
    a.at(2, 1) = Cell{0, 0, 0, FX_EXTENDED, 0x6F};
    a.at(3, 0) = Cell{0, 0, 0, FX_JUMP, 1};
    Pattern &b = m.add_pattern(256);
    b.at(0, 0) = Cell{0, 0, 0, FX_BREAK, 0x99};
    b.at(255, 0) = Cell{0, 0, 0, FX_JUMP, 0};
    Pattern &c = m.add_pattern(1);
    c.at(0, 1) = Cell{0, 0, 0, FX_JUMP, 2};
    m.orders = {0, 1, 2, 1};
    m.restart = 3;
    return write(m);
}

// Sixteen samples whose headers each claim 2 GB, followed by 1000 bytes of
// data: each was cut to the 1000 bytes the file has left, so the instrument
// allocated sixteen times what the file holds (a 1 MB file, 32 MB of frames).
inline std::vector<uint8_t> SamplesClaimingTheWholeFile()
{
    Instrument ins;
    for (int j = 0; j < 16; j++) {
        Sample s;
        s.sixteen = false;
        s.length_bytes = 0x7FFFFFFF;
        if (j == 15) s.pcm.assign(1000, 1);  // the data the file really has
        ins.samples.push_back(s);
    }
    return write(OneChannel(ins, 4));
}

// A header tempo of 32767 ticks a row at 32 BPM over 256 orders of a 256-row
// pattern: every row is new, and the first return comes after 5.3 years of
// audio, so finding the end took a minute of ticks and the render would
// never have ended.
inline std::vector<uint8_t> RowsThatLastForYears()
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 256);
    m.tempo = 32767;
    m.bpm = 32;
    m.patterns[0].at(0, 0) = Cell{note(4, 0), 1, 0, 0, 0};
    m.orders.assign(256, 0);
    return write(m);
}

// Three fuzz timeouts: a header tempo and BPM in the thousands (thousands of
// ticks per second of audio, rows of thousands of ticks) and a start at an
// order the first lap never reaches (order 30, past the jump back in order
// 29): the start walked the whole first lap, every row new, to its 4-hour
// ceiling, a quarter of a billion ticks (9.7 s for the player's --info).
// The name's bytes are the fuzz target's settings: the rate (5: 44100 Hz),
// the render call's size and the start (bit 7: at order 30).
inline std::vector<uint8_t> HeaderSpeedsInTheThousandsBeforeAnUnreachedOrder(uint16_t tempo,
                                                                               uint16_t bpm)
{
    Module m = OneChannel(instrument_with(PingPong(64, 16)), 256);
    m.name = std::string("\x05\x41\x9e") + "tick ceiling";
    m.tempo = tempo;
    m.bpm = bpm;
    m.patterns[0].at(0, 0) = Cell{note(4, 0), 1, 0, 0, 0};
    Pattern &back = m.add_pattern(256);
    back.at(255, 0) = Cell{0, 0, 0, FX_JUMP, 0};
    m.orders.assign(29, 0);
    m.orders.push_back(1);
    m.orders.push_back(0);
    return write(m);
}
inline std::vector<uint8_t> Tempo7967Bpm768BeforeAnUnreachedOrder()
{
    return HeaderSpeedsInTheThousandsBeforeAnUnreachedOrder(7967, 768);
}
inline std::vector<uint8_t> Tempo31129Bpm32764BeforeAnUnreachedOrder()
{
    return HeaderSpeedsInTheThousandsBeforeAnUnreachedOrder(31129, 32764);
}
inline std::vector<uint8_t> Tempo16000Bpm4000BeforeAnUnreachedOrder()
{
    return HeaderSpeedsInTheThousandsBeforeAnUnreachedOrder(16000, 4000);
}

struct Named {
    const char *name;
    std::vector<uint8_t> (*module)();
};

// All of them, for the fuzz gate.
inline const std::vector<Named> &All()
{
    static const std::vector<Named> all = {
        {"OffsetPastEndRewindsABackwardPingPongVoice", OffsetPastEndRewindsABackwardPingPongVoice},
        {"HeaderTempoOf64515WithAPatternDelay", HeaderTempoOf64515WithAPatternDelay},
        {"JumpsLoopsAndDelaysInCyclesStillAdvanceTime",
         JumpsLoopsAndDelaysInCyclesStillAdvanceTime},
        {"SamplesClaimingTheWholeFile", SamplesClaimingTheWholeFile},
        {"RowsThatLastForYears", RowsThatLastForYears},
        {"Tempo7967Bpm768BeforeAnUnreachedOrder", Tempo7967Bpm768BeforeAnUnreachedOrder},
        {"Tempo31129Bpm32764BeforeAnUnreachedOrder", Tempo31129Bpm32764BeforeAnUnreachedOrder},
        {"Tempo16000Bpm4000BeforeAnUnreachedOrder", Tempo16000Bpm4000BeforeAnUnreachedOrder},
    };
    return all;
}

}  // namespace regressions

#endif
