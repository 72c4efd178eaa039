// xm_bench_song.h - the generated modules the benchmarks time: songs of 4 to 32
// channels in which most channels hold long notes of looping samples (forward
// and ping-pong, 8- and 16-bit) under envelopes, with drums of unlooped
// samples and a steady use of effects (vibrato, slides, portamento,
// arpeggio, pan, retrigger), and one module with several MB of samples for
// the load time. Built with the XM writer from fixed seeds: the same bytes on
// every run, so mirelo and the peer players render the same files.
#ifndef MIRELO_XM_BENCH_SONG_H
#define MIRELO_XM_BENCH_SONG_H

#include "xm_writer.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace benchsong {

// Fixed-seed generator: the same samples on every platform.
struct Lcg {
    uint32_t state;
    double Next()  // uniform in [-1, 1)
    {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / 8388608.0 - 1.0;
    }
};

inline int16_t Clamp16(double v)
{
    return int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

// frames values of a tone with a few harmonics, period `cycle` frames.
inline std::vector<int16_t> Tone(uint32_t frames, double cycle, int harmonics, double peak,
                                 uint32_t seed)
{
    Lcg noise{seed};
    std::vector<int16_t> pcm(frames);
    const double kTwoPi = 6.283185307179586;
    for (uint32_t i = 0; i < frames; i++) {
        double v = 0.0;
        for (int h = 1; h <= harmonics; h++) v += std::sin(kTwoPi * h * i / cycle) / h;
        pcm[i] = Clamp16(peak * (0.8 * v / 1.6 + 0.02 * noise.Next()));
    }
    return pcm;
}

// A decaying unlooped sound: tone (or noise) under an exponential decay.
inline std::vector<int16_t> Hit(uint32_t frames, double cycle, double noisy, double peak,
                                uint32_t seed)
{
    Lcg noise{seed};
    std::vector<int16_t> pcm(frames);
    for (uint32_t i = 0; i < frames; i++) {
        const double env = std::exp(-6.0 * i / frames);
        const double tone = std::sin(6.283185307179586 * i / (cycle * (1.0 + 2.0 * env)));
        pcm[i] = Clamp16(peak * env * ((1.0 - noisy) * tone + noisy * noise.Next()));
    }
    return pcm;
}

inline xmw::Sample Looped(std::vector<int16_t> pcm, uint32_t loopstart, uint8_t looptype,
                          bool sixteen, int8_t relativenote)
{
    xmw::Sample s;
    s.loopstart = loopstart;
    s.looplength = uint32_t(pcm.size()) - loopstart;
    s.pcm = std::move(pcm);
    s.looptype = looptype;
    s.sixteen = sixteen;
    s.relativenote = relativenote;
    if (!sixteen)
        for (int16_t &v : s.pcm) v = int16_t(v / 256);
    return s;
}

inline xmw::Sample Unlooped(std::vector<int16_t> pcm, bool sixteen)
{
    xmw::Sample s = Looped(std::move(pcm), 0, 0, sixteen, 0);
    s.looplength = 0;
    return s;
}

// An instrument with a volume envelope that holds at a sustain point and
// fades after key off.
inline xmw::Instrument Sustained(xmw::Sample s, std::string name)
{
    xmw::Instrument ins = xmw::instrument_with(std::move(s), std::move(name));
    ins.vol.points = {{0, 0}, {4, 64}, {20, 48}, {60, 40}, {90, 0}};
    ins.vol.sustain = 3;
    ins.vol.flags = 1 | 2;
    ins.fadeout = 800;
    ins.vibtype = 0;
    ins.vibsweep = 20;
    ins.vibdepth = 2;
    ins.vibrate = 10;
    return ins;
}

// Instruments 1..10: five looping melodic sounds, two more looping pads,
// three drums. sampleframes scales the melodic samples (the load-time
// module uses long ones).
inline void AddInstruments(xmw::Module &m, uint32_t sampleframes)
{
    const uint32_t n = sampleframes;
    m.instruments.push_back(Sustained(Looped(Tone(n, 50.0, 6, 14000, 1), n / 2, 1, true, 12), "bass"));
    m.instruments.push_back(Sustained(Looped(Tone(n, 25.0, 3, 9000, 2), n / 4, 2, true, 24), "strings"));
    m.instruments.push_back(Sustained(Looped(Tone(n / 2 + 64, 32.0, 8, 12000, 3), 64, 1, false, 24), "lead"));
    m.instruments.push_back(Sustained(Looped(Tone(n, 100.0 / 3.0, 4, 8000, 4), n / 3, 1, true, 19), "pad"));
    m.instruments.push_back(Sustained(Looped(Tone(n / 4 + 16, 16.0, 2, 10000, 5), 16, 2, false, 36), "organ"));
    m.instruments.push_back(Sustained(Looped(Tone(n, 40.0, 5, 9000, 6), n / 5, 1, true, 17), "choir"));
    m.instruments.push_back(Sustained(Looped(Tone(n / 2, 20.0, 7, 7000, 7), n / 8, 2, true, 29), "bell"));
    m.instruments.push_back(xmw::instrument_with(Unlooped(Hit(5000, 120.0, 0.1, 30000, 8), true), "kick"));
    m.instruments.push_back(xmw::instrument_with(Unlooped(Hit(6000, 60.0, 0.7, 20000, 9), true), "snare"));
    m.instruments.push_back(xmw::instrument_with(Unlooped(Hit(2000, 8.0, 0.95, 12000, 10), false), "hat"));
}

// A song of `channels` channels (1..32), `orders` order entries of 64 rows
// at tempo 6 and 125 BPM: 7.68 s per order entry. Channel c plays role
// c % 8: drums, hats, bass, then five melodic voices; only the drum and hat
// channels use unlooped samples, so three channels in four hold looping
// notes most of the time.
inline xmw::Module Make(int channels, int orders, uint32_t sampleframes = 12000)
{
    xmw::Module m;
    m.name = "bench " + std::to_string(channels) + " ch";
    m.channels = channels;
    m.tempo = 6;
    m.bpm = 125;
    AddInstruments(m, sampleframes);
    static const int kChord[4][3] = {{0, 3, 7}, {-4, 0, 3}, {3, 7, 10}, {-2, 2, 5}};  // Am F C G
    const int kPatterns = 8;
    for (int p = 0; p < kPatterns; p++) {
        xmw::Pattern &pat = m.add_pattern(64);
        for (int ch = 0; ch < channels; ch++) {
            const int role = ch % 8, layer = ch / 8;
            const int span = role >= 3 ? 16 : role == 2 ? 8 : 4;  // rows per note
            for (int row = 0; row < 64; row++) {
                xmw::Cell &c = pat.at(row, ch);
                const int bar = row / 16;
                const int *chord = kChord[(p + bar) % 4];
                const bool onset = (row + layer * 2) % span == 0;
                if (role == 0) {  // kick and snare
                    if (row % 8 == 0) c = {xmw::note(3, 9), 8, 0, 0, 0};
                    if (row % 8 == 4) c = {xmw::note(4, 2), 9, uint8_t(0x10 + 40 + layer * 8), 0, 0};
                } else if (role == 1) {  // hats, some retriggered
                    if (row % 2 == 0) c = {xmw::note(5, 0), 10, uint8_t(0x10 + 20 + (row % 4) * 8), 0, 0};
                    if (row % 16 == 14) c = {xmw::note(5, 0), 10, 0, xmw::FX_RETRIG, 0x03};
                } else if (onset) {
                    const int tone = chord[(role + layer + row / span) % 3];
                    const int octave = role == 2 ? 2 : 3 + (role + layer) % 2;
                    c.note = uint8_t(octave * 12 + 9 + tone + 1);
                    c.instrument = uint8_t(role == 2 ? 1 : 2 + (role + layer * 3) % 6);
                    c.volume = uint8_t(0x10 + 36 + (role * 5 + layer * 7) % 24);
                    if (role == 7) c.effect = xmw::FX_PAN, c.param = uint8_t(32 + 48 * layer);
                } else if ((row + layer) % span == span - 1 && role != 2 && (p + ch) % 3 == 0) {
                    c.note = xmw::NOTE_OFF;  // envelope release, the voice goes on fading
                } else {
                    // Effects on the held notes, different per role.
                    const int k = row % span;
                    switch (role) {
                    case 2: if (k == 2) c.effect = xmw::FX_PORTA_UP, c.param = 0x02; break;
                    case 3: if (k >= 4) c.effect = xmw::FX_VIBRATO, c.param = 0x46; break;
                    case 4: if (k >= 8) c.effect = xmw::FX_VOLSLIDE, c.param = 0x02; break;
                    case 5: if (k < 8) c.effect = xmw::FX_ARPEGGIO, c.param = 0x37; break;
                    case 6:
                        if (k == 8) {
                            c.effect = xmw::FX_TONEPORTA;
                            c.param = 0x08;
                            c.note = uint8_t(c.note ? c.note : 4 * 12 + 9 + chord[1] + 1);
                        }
                        break;
                    default: if (k >= 2) c.effect = xmw::FX_PANSLIDE, c.param = (row & 16) ? 0x20 : 0x02; break;
                    }
                }
            }
        }
    }
    for (int i = 0; i < orders; i++) m.orders.push_back(uint8_t(i % kPatterns));
    return m;
}

// Seconds that Make(..., orders) plays once through.
inline double Seconds(int orders) { return orders * 64 * 6 * 2.5 / 125.0; }

}  // namespace benchsong

#endif
