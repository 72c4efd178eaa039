// seed_modules.h - one small module per effect family and loader feature,
// built with the test writer. They seed the fuzzer (gen_fuzz_corpus) and are
// the fixtures of the cycle tests, so both cover the same ground: every effect
// routine, both frequency tables, all loop modes, envelopes, both pattern
// encodings, empty and odd-sized samples, 32 channels, the old layout,
// packed samples and instruments of more than 32 samples.
#ifndef MIRELO_SEED_MODULES_H
#define MIRELO_SEED_MODULES_H

#include "xm_writer.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace seeds {

using namespace xmw;

// A short tone; small so that each seed loads and mixes quickly.
inline Sample Tone(int frames, bool sixteen, uint8_t looptype, int period)
{
    // The samples are held as 16-bit values for both widths, so an 8-bit tone is kept in range by
    // its amplitude of 90 alone. The period is in frames and must not be 0 when there are frames
    // to make.
    Sample s;
    s.sixteen = sixteen;
    const int amplitude = sixteen ? 12000 : 90;
    for (int i = 0; i < frames; i++) {
        // Taking the remainder first makes each cycle repeat the same values exactly.
        const double phase = 2.0 * 3.14159265358979 * double(i % period) / double(period);
        s.pcm.push_back(int16_t(std::lround(amplitude * std::sin(phase))));
    }
    s.looptype = looptype;
    // Any nonzero type gets a loop from a quarter of the way in to the last frame: 64 frames give
    // start 16 and length 48. With a period of 16 the loop then holds three whole cycles.
    if (looptype) {
        s.loopstart = uint32_t(frames / 4);
        s.looplength = uint32_t(frames - frames / 4);
    }
    return s;
}

// Three instruments: a looped 16-bit tone; an 8-bit ping-pong tone with
// volume and pan envelopes, sustain, loops, auto-vibrato and fade-out; and
// an unlooped 16-bit tone with two samples chosen by the note map.
inline std::vector<Instrument> Instruments()
{
    // The push order fixes the numbers the cells use, which count from 1. Seeds that append their
    // own instruments rely on there being three here and start at 4.
    std::vector<Instrument> out;
    out.push_back(instrument_with(Tone(64, true, 1, 16), "loop16"));

    Instrument env = instrument_with(Tone(48, false, 2, 12), "pingpong8");
    env.vol.points = {{0, 64}, {4, 40}, {10, 48}, {20, 8}, {30, 0}};
    // Sustain and loop bounds are point indices, not ticks: sustain 2 is the point at tick 10,
    // inside the loop from point 1 (tick 4) to point 3 (tick 20).
    env.vol.sustain = 2;
    env.vol.loopstart = 1;
    env.vol.loopend = 3;
    // In the XM flags 1 switches the envelope on, 2 its sustain and 4 its loop. The pan envelope
    // below leaves out 2, so it loops without holding at its sustain point.
    env.vol.flags = 1 | 2 | 4;
    env.pan.points = {{0, 0}, {6, 64}, {12, 32}};
    env.pan.sustain = 1;
    env.pan.loopstart = 0;
    env.pan.loopend = 2;
    env.pan.flags = 1 | 4;
    env.vibtype = 1;
    env.vibsweep = 4;
    env.vibdepth = 8;
    env.vibrate = 40;
    env.fadeout = 800;
    out.push_back(env);

    Instrument two = instrument_with(Tone(200, true, 0, 25), "split");
    // Type 3 is outside XM's none, forward and ping-pong (0 to 2). Tone still gives it a loop,
    // from frame 10 with length 30.
    Sample high = Tone(40, true, 3, 8);
    // One octave up, then half a semitone down, as finetune counts 128ths of a semitone.
    high.relativenote = 12;
    high.finetune = -64;
    high.pan = 32;
    two.samples.push_back(high);
    // XM notes count from 1 and map entries from 0, so note 49 is the first to use the second
    // sample. The "notes" seed plays 48 and 49 to cross this split.
    for (int n = 48; n < 96; n++) two.notemap[size_t(n)] = 1;
    out.push_back(two);
    return out;
}

// Row and channel count from 0 and must lie inside the pattern that Family makes. If two steps
// name the same place, the later one wins.
struct Step {
    int row, channel;
    Cell cell;
};

// One pattern of 16 rows over two channels, tempo 3 so that a few seconds of
// rendering play it through more than once.
inline Module Family(const std::vector<Step> &steps, int rows = 16)
{
    // At 150 BPM a tick lasts 2.5 / 150 s, about 16.7 ms, so a row of 3 ticks takes 50 ms and 16
    // rows take 0.8 s, unless an effect changes the timing.
    Module m;
    m.name = "seed";
    m.channels = 2;
    m.tempo = 3;
    m.bpm = 150;
    m.instruments = Instruments();
    Pattern &p = m.add_pattern(rows);
    for (const Step &s : steps) p.at(s.row, s.channel) = s.cell;
    m.orders = {0};
    return m;
}

constexpr uint8_t C4 = note(4, 0);
constexpr uint8_t E4 = note(4, 4);
constexpr uint8_t G5 = note(5, 7);

// Takes the volume column last so that most cells can omit it, while Cell wants it before the
// effect. Two adjacent uint8_t arguments swapped by mistake would still compile.
inline Cell N(uint8_t n, uint8_t ins, uint8_t fx = 0, uint8_t param = 0, uint8_t vol = 0)
{
    return Cell{n, ins, vol, fx, param};
}
// Note 0 and instrument 0 mean that neither is given, so the effect acts on whatever the channel
// already plays.
inline Cell Fx(uint8_t fx, uint8_t param, uint8_t vol = 0) { return Cell{0, 0, vol, fx, param}; }

// The name becomes both the module's name and the file name, so it must be unique: two equal names
// would be written to the same path.
struct Seed {
    const char *name;
    std::function<Module()> make;
};

// The list is built once, on the first call, and the reference stays valid until the program
// exits. It holds only functions; a module is made anew each time one is called.
inline const std::vector<Seed> &Seeds()
{
    static const std::vector<Seed> seeds = {
        {"arpeggio", [] {
             // Both offsets, then only the first, then only the second. Three ticks a row give the
             // base note and each offset one tick.
             return Family({{0, 0, N(C4, 1, FX_ARPEGGIO, 0x37)}, {1, 0, Fx(FX_ARPEGGIO, 0xF0)},
                            {2, 1, N(G5, 3, FX_ARPEGGIO, 0x0C)}, {4, 0, Fx(FX_ARPEGGIO, 0)}});
         }},
        {"portamento", [] {
             // In XM a zero parameter repeats the last slide, so rows 1 and 3 test that memory.
             // With linear frequencies 0xFF is about 16 semitones a tick; over the two later ticks
             // of rows 4 and 5 it adds up to about 64.
             return Family({{0, 0, N(C4, 1, FX_PORTA_UP, 0x08)}, {1, 0, Fx(FX_PORTA_UP, 0)},
                            {2, 0, Fx(FX_PORTA_DOWN, 0x20)}, {3, 0, Fx(FX_PORTA_DOWN, 0)},
                            {4, 1, N(E4, 2, FX_PORTA_UP, 0xFF)}, {5, 1, Fx(FX_PORTA_UP, 0xFF)}});
         }},
        {"toneporta", [] {
             // A note beside a tone portamento sets the target instead of starting the sample
             // again. Rows 6 and 7 do the same through the volume column, where 0xF0 has speed 0.
             return Family({{0, 0, N(C4, 1)}, {1, 0, N(G5, 0, FX_TONEPORTA, 0x10)},
                            {2, 0, Fx(FX_TONEPORTA, 0)}, {3, 0, Fx(FX_TONEPORTA_VOLSLIDE, 0x04)},
                            {4, 0, N(C4, 1, FX_TONEPORTA, 0xFF)},
                            {5, 0, Fx(FX_TONEPORTA_VOLSLIDE, 0x40)},
                            {6, 0, N(E4, 0, 0, 0, 0xF8)}, {7, 0, Fx(0, 0, 0xF0)}});
         }},
        {"vibrato", [] {
             // A cell holds one effect, so each waveform change (0x4x) has its own row and the
             // next vibrato uses it. Row 7 puts vibrato in the effect and the volume column at
             // once.
             return Family({{0, 0, N(C4, 1, FX_VIBRATO, 0x48)}, {1, 0, Fx(FX_VIBRATO, 0)},
                            {2, 0, Fx(FX_EXTENDED, 0x41)}, {3, 0, Fx(FX_VIBRATO, 0xF3)},
                            {4, 0, Fx(FX_EXTENDED, 0x42)}, {5, 0, Fx(FX_VIBRATO_VOLSLIDE, 0x02)},
                            {6, 0, Fx(FX_EXTENDED, 0x47)}, {7, 0, Fx(FX_VIBRATO, 0x1F, 0xB4)},
                            {8, 0, Fx(0, 0, 0xA6)}});
         }},
        {"tremolo", [] {
             return Family({{0, 0, N(C4, 1, FX_TREMOLO, 0x48)}, {1, 0, Fx(FX_TREMOLO, 0)},
                            {2, 0, Fx(FX_EXTENDED, 0x71)}, {3, 0, Fx(FX_TREMOLO, 0xFF)},
                            {4, 0, Fx(FX_EXTENDED, 0x72)}, {5, 0, Fx(FX_TREMOLO, 0x11)},
                            {6, 0, Fx(FX_EXTENDED, 0x74)}});
         }},
        {"panning", [] {
             // Row 4 sets the pan twice in one cell, by volume column and by effect. Row 8 adds
             // the instrument that has a pan envelope.
             return Family({{0, 0, N(C4, 1, FX_PAN, 0x00)}, {1, 0, Fx(FX_PANSLIDE, 0xF0)},
                            {2, 0, Fx(FX_PANSLIDE, 0)}, {3, 0, Fx(FX_PANSLIDE, 0x0F)},
                            {4, 0, Fx(FX_PAN, 0xFF, 0xC4)}, {5, 0, Fx(0, 0, 0xDF)},
                            {6, 0, Fx(0, 0, 0xE3)}, {7, 0, Fx(FX_EXTENDED, 0x8F)},
                            {8, 1, N(E4, 2)}});
         }},
        {"offset", [] {
             // Offsets count in steps of 256 frames, and the longest sample here has 200, so even
             // 0x01 lies past the end. Row 3 gives channel 1 an offset before it has played a
             // note.
             return Family({{0, 0, N(C4, 1, FX_OFFSET, 0x01)}, {1, 0, N(C4, 1, FX_OFFSET, 0)},
                            {2, 0, N(C4, 3, FX_OFFSET, 0xFF)}, {3, 1, Fx(FX_OFFSET, 0x10)},
                            {4, 1, N(E4, 3)}});
         }},
        {"volume", [] {
             // Volume runs from 0 to 64, so 0xFF on row 7 is above the range and 0x40 on row 8 is
             // exactly its top.
             return Family({{0, 0, N(C4, 1, FX_VOLUME, 0x20)}, {1, 0, Fx(FX_VOLSLIDE, 0x0F)},
                            {2, 0, Fx(FX_VOLSLIDE, 0)}, {3, 0, Fx(FX_VOLSLIDE, 0xF0)},
                            {4, 0, Fx(FX_EXTENDED, 0xA4)}, {5, 0, Fx(FX_EXTENDED, 0xA0)},
                            {6, 0, Fx(FX_EXTENDED, 0xB8)}, {7, 0, Fx(FX_VOLUME, 0xFF)},
                            {8, 0, Fx(FX_VOLUME, 0x40)}});
         }},
        {"volumecolumn", [] {
             std::vector<Step> steps;
             // One byte for each of the 16 rows. 0x10 to 0x50 set volume 0 to 64 and 0x51 is just
             // past that; from 0x60 on the high digit picks the command.
             const uint8_t bytes[] = {0x10, 0x30, 0x50, 0x51, 0x65, 0x7A, 0x83, 0x95,
                                      0xA4, 0xB2, 0xC0, 0xCF, 0xD4, 0xE4, 0xF4, 0xFF};
             // Rows alternate between the channels, and the notes on rows 0, 4, 8 and 12 all fall
             // on channel 0. Channel 1 gets its volume bytes without a note.
             for (int r = 0; r < 16; r++)
                 steps.push_back({r, r % 2, N(r % 4 == 0 ? C4 : 0, r % 4 == 0 ? 1 : 0, 0, 0,
                                              bytes[r])});
             return Family(steps);
         }},
        {"jumps", [] {
             // 0x60 marks row 0 and 0x62 on row 3 repeats from there twice, so rows 0 to 3 play
             // three times. The break on row 4 then enters the next order at row 2, where pattern
             // 1 has its jump.
             Module m = Family({{0, 0, N(C4, 1, FX_EXTENDED, 0x60)}, {3, 0, Fx(FX_EXTENDED, 0x62)},
                                {4, 1, Fx(FX_BREAK, 0x02)}});
             // Each pattern is filled before the next is added, so no reference is used after the
             // pattern list has grown.
             Pattern &p = m.add_pattern(8);
             p.at(0, 0) = N(E4, 2, FX_EXTENDED, 0xE2);
             p.at(2, 0) = Fx(FX_JUMP, 0x00);
             // Shares its row with the jump to order 0. Break parameters are read as decimal
             // digits, so 0x63 asks for row 63, beyond the 16 rows of pattern 0.
             p.at(2, 1) = Fx(FX_BREAK, 0x63);
             Pattern &q = m.add_pattern(4);
             // Order 255 is far past the end of the four-entry order list.
             q.at(1, 0) = Fx(FX_JUMP, 0xFF);
             m.orders = {0, 1, 2, 1};
             m.restart = 1;
             return m;
         }},
        {"speed", [] {
             // Values below 0x20 set the ticks per row and the rest set the BPM, so 0x1F and 0x20
             // test both sides of the border.
             return Family({{0, 0, N(C4, 1, FX_SPEED, 0x01)}, {2, 0, Fx(FX_SPEED, 0x20)},
                            {4, 0, Fx(FX_SPEED, 0xFF)}, {6, 0, Fx(FX_SPEED, 0x1F)},
                            {8, 0, Fx(FX_SPEED, 0x00)}, {9, 0, Fx(FX_SPEED, 0x06)}});
         }},
        {"globalvolume", [] {
             // The last step comes from channel 1, since global volume is shared by the channels.
             return Family({{0, 0, N(C4, 1, FX_GLOBALVOL, 0x20)}, {1, 0, Fx(FX_GLOBALVOLSLIDE, 0x0F)},
                            {2, 0, Fx(FX_GLOBALVOLSLIDE, 0)}, {3, 0, Fx(FX_GLOBALVOLSLIDE, 0xF0)},
                            {4, 0, Fx(FX_GLOBALVOL, 0xFF)}, {5, 1, Fx(FX_GLOBALVOL, 0x40)}});
         }},
        {"envelopes", [] {
             // Position 8 falls between the volume points at ticks 4 and 10; 0xFF is past the last
             // one at 30. The key is released by note and by effect, the latter on the first and
             // on the last tick of a row.
             return Family({{0, 0, N(C4, 2)}, {3, 0, Fx(FX_ENVPOS, 0x08)},
                            {5, 0, Fx(FX_KEYOFF, 0x00)}, {6, 1, N(E4, 2)},
                            {8, 1, N(NOTE_OFF, 0)}, {9, 0, N(C4, 2, FX_ENVPOS, 0xFF)},
                            {11, 0, Fx(FX_KEYOFF, 0x02)}, {12, 1, N(G5, 2, FX_EXTENDED, 0x50)}});
         }},
        {"retrigger", [] {
             // With 3 ticks a row, a delay of 2 (0xD2) starts the note on the last tick, while
             // 0xDF asks for a tick the row does not have. From row 9 the high digit of the
             // retrigger varies its volume change.
             return Family({{0, 0, N(C4, 1, FX_RETRIG, 0x11)}, {1, 0, Fx(FX_RETRIG, 0)},
                            {2, 0, Fx(FX_RETRIG, 0x9F)}, {3, 0, Fx(FX_EXTENDED, 0x91)},
                            {4, 0, N(C4, 1, FX_EXTENDED, 0x90)}, {5, 0, N(E4, 1, FX_EXTENDED, 0xC1)},
                            {6, 0, N(E4, 1, FX_EXTENDED, 0xD2)}, {7, 0, N(E4, 1, FX_EXTENDED, 0xDF)},
                            {8, 1, N(C4, 2, FX_EXTENDED, 0xC0)}, {9, 1, Fx(FX_RETRIG, 0xF1)},
                            {10, 1, Fx(FX_RETRIG, 0x71)}, {11, 1, Fx(FX_RETRIG, 0xE1)},
                            {12, 1, Fx(FX_RETRIG, 0x62)}, {13, 1, Fx(FX_RETRIG, 0xB1)}});
         }},
        {"tremor", [] {
             return Family({{0, 0, N(C4, 1, FX_TREMOR, 0x21)}, {2, 0, Fx(FX_TREMOR, 0)},
                            {3, 0, Fx(FX_TREMOR, 0xFF)}, {4, 1, N(E4, 3, FX_TREMOR, 0x00)}});
         }},
        {"finepitch", [] {
             return Family({{0, 0, N(C4, 1, FX_EXTENDED, 0x1F)}, {1, 0, Fx(FX_EXTENDED, 0x10)},
                            {2, 0, Fx(FX_EXTENDED, 0x2F)}, {3, 0, Fx(FX_XFINEPORTA, 0x1F)},
                            {4, 0, Fx(FX_XFINEPORTA, 0x10)}, {5, 0, Fx(FX_XFINEPORTA, 0x2F)},
                            {6, 0, Fx(FX_EXTENDED, 0x31)}, {7, 0, N(E4, 1, FX_EXTENDED, 0x5F)},
                            {8, 1, N(G5, 3, FX_EXTENDED, 0x57)}});
         }},
        {"sync", [] {
             return Family({{0, 0, N(C4, 1, FX_SYNC, 0x01)}, {4, 1, Fx(FX_SYNC, 0xFF)},
                            {5, 0, Fx(FX_SYNC, 0)}});
         }},
        {"amiga", [] {
             Module m = Family({{0, 0, N(C4, 1, FX_PORTA_UP, 0x40)}, {2, 0, Fx(FX_PORTA_DOWN, 0x40)},
                                {3, 0, N(G5, 3, FX_VIBRATO, 0x8F)}, {4, 1, N(note(0, 0), 1)},
                                {5, 1, N(note(7, 11), 2, FX_ARPEGGIO, 0x7C)}});
             // Clearing bit 0 selects the Amiga frequency table instead of the linear one. The
             // steps above include the lowest and highest notes.
             m.flags = 0;
             return m;
         }},
        {"notes", [] {
             // Covers both ends of the note range, an instrument number the module does not have
             // (4), a note without an instrument and an instrument without a note.
             return Family({{0, 0, N(1, 1)}, {1, 0, N(96, 1)}, {2, 0, N(NOTE_OFF, 1)},
                            {3, 1, N(48, 3)}, {4, 1, N(49, 3)}, {5, 0, N(60, 4)},
                            {6, 0, N(C4, 0)}, {7, 1, N(0, 2)}});
         }},
        {"unpacked", [] {
             Module m = Family({{0, 0, N(C4, 1, FX_VOLSLIDE, 0x01)}, {1, 1, N(E4, 2, FX_SPEED, 2)}});
             m.pack = false;
             return m;
         }},
        {"samples", [] {
             Module m = Family({{0, 0, N(C4, 1)}, {0, 1, N(E4, 2)}, {4, 0, N(C4, 3)},
                                {4, 1, N(G5, 3)}, {8, 0, N(C4, 4)}, {8, 1, N(C4, 5)},
                                {12, 0, N(G5, 6)}, {12, 1, N(C4, 7)}});
             Instrument empty;  // no samples at all
             m.instruments.push_back(empty);
             // Loops that start at frame 0, forward and ping-pong: the mixer's
             // pass can end a few fraction units short of them.
             for (uint8_t looptype : {uint8_t(1), uint8_t(2)}) {
                 Sample zero = Tone(24, true, looptype, 6);
                 // Tone would start the loop at frame 6, so both bounds are replaced to cover all
                 // 24 frames.
                 zero.loopstart = 0;
                 zero.looplength = 24;
                 m.instruments.push_back(instrument_with(zero, "loop at 0"));
             }
             // Last: its header claims one byte more than its data has.
             Instrument odd = instrument_with(Tone(30, true, 1, 10), "odd");
             // 30 frames of 16 bits take 60 bytes. The sample added next has no frames, so that it
             // cannot supply the missing byte.
             odd.samples[0].length_bytes = 61;  // an odd byte count for 16-bit data
             Sample silent;
             silent.pcm.clear();
             odd.samples.push_back(silent);
             m.instruments.push_back(odd);
             return m;
         }},
        {"oldlayout", [] {
             // The 0x0102 layout: instruments, then patterns, then sample data.
             Module m = Family({{0, 0, N(C4, 1)}, {2, 1, N(E4, 2, FX_VOLSLIDE, 0x0F)},
                                {4, 0, N(G5, 3)}, {8, 1, N(NOTE_OFF, 0)}});
             m.version = 0x0102;
             return m;
         }},
        {"packed", [] {
             // 4-bit packed samples, looped and not, beside a plain one.
             Module m = Family({{0, 0, N(C4, 4)}, {0, 1, N(E4, 5)}, {4, 0, N(G5, 1)},
                                {6, 1, N(C4, 5, FX_OFFSET, 0x01)}});
             Sample looped = Tone(96, false, 1, 12);
             looped.packed = true;
             m.instruments.push_back(instrument_with(looped, "packed loop"));
             // An odd count on purpose: at 4 bits a frame, 41 frames end in the middle of a byte.
             Sample plain = Tone(41, false, 0, 8);
             plain.packed = true;
             m.instruments.push_back(instrument_with(plain, "packed"));
             return m;
         }},
        {"largeinstrument", [] {
             // 34 samples: the note map reaches slots past 16, the last two
             // are skipped with their data, and the instrument after loads.
             Module m = Family({{0, 0, N(note(1, 0), 4)}, {1, 0, N(note(3, 5), 4)},
                                {2, 1, N(note(6, 11), 4)}, {3, 1, N(C4, 5)}});
             Instrument big;
             for (int j = 0; j < 34; j++) {
                 // Lengths run from 16 to 49 frames and the loop types cycle through 0, 1 and 2,
                 // so neighbouring slots differ and a wrong data position would show.
                 Sample smp = Tone(16 + j, j % 2 == 0, uint8_t(j % 3), 4 + j % 5);
                 // Slots 1, 5, 9 and so on up to 33. All are odd, so Tone has already given them
                 // the 8-bit amplitude.
                 smp.packed = j % 4 == 1;
                 if (smp.packed) smp.sixteen = false;
                 big.samples.push_back(smp);
             }
             // The map wraps round the 34 slots: entry 33 gives slot 33, 34 gives 0 and 95 gives
             // 27. Entries 32, 33, 66 and 67 name the last two slots.
             for (int n = 0; n < 96; n++) big.notemap[size_t(n)] = uint8_t(n % 34);
             m.instruments.push_back(big);
             m.instruments.push_back(instrument_with(Tone(32, true, 1, 8), "after"));
             return m;
         }},
        {"channels32", [] {
             // Built by hand because Family is fixed at two channels.
             Module m;
             m.name = "seed";
             m.channels = 32;
             m.tempo = 2;
             m.instruments = Instruments();
             Pattern &p = m.add_pattern(4);
             // All channels start on row 0, each a semitone above the one before, with instruments
             // 1, 2 and 3 in turn.
             for (int c = 0; c < 32; c++) p.at(0, c) = N(uint8_t(C4 + c), uint8_t(1 + c % 3));
             m.orders = {0, 0};
             return m;
         }},
    };
    return seeds;
}

// The seed's module, named after its family: the fuzzer takes its playback
// settings (rate, render call size, start order) from the name bytes, so the
// seeds start from different ones.
inline Module Build(const Seed &seed)
{
    // The name is set after make has run, because make fills in its own.
    Module m = seed.make();
    m.name = seed.name;
    return m;
}

}  // namespace seeds

#endif
