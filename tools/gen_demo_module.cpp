// gen_demo_module.cpp - composes the demo's embedded module, "Paper Lanterns",
// and writes it as an XM file (the build turns it into the array the demo
// serves from memory, and installs it as a plain .xm file).
//
// A downtempo piece in A minor at 80 BPM, tempo 6, one row a sixteenth note:
// intro, two verses, chorus, breakdown, chorus, a swung bridge, final chorus
// and outro, then a jump back to the first verse. Every sample is synthesised
// here (additive and FM tones, a Karplus-Strong pluck, noise drums) from fixed
// seeds and no clock, so the file is the same byte for byte on every run.
//
// Usage: gen_demo_module OUTPUT.xm
#include "xm_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using xmw::Cell;
using xmw::Envelope;
using xmw::Instrument;
using xmw::Pattern;
using xmw::Sample;

constexpr double kPi = 3.14159265358979323846;
constexpr double kC4Rate = 8363.0;  // a sample plays at this rate at C-4, relative note 0
constexpr int kChannels = 10;

// ---------------------------------------------------------------------------
// Synthesis
// ---------------------------------------------------------------------------

// A fixed-seed linear congruential generator: the same noise on every run and
// every platform, which std:: distributions do not promise.
struct Noise {
    uint32_t state;
    double Next()  // uniform in [-1, 1)
    {
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / 8388608.0 - 1.0;
    }
};

// The native rate of a sample whose relative note is rn.
double RateOf(int rn) { return kC4Rate * std::pow(2.0, rn / 12.0); }

// Scales to the given peak (fraction of full scale) and rounds to 8 or 16 bits.
std::vector<int16_t> Quantise(const std::vector<double> &x, double peak, bool sixteen)
{
    double top = 0.0;
    for (double v : x) top = std::max(top, std::fabs(v));
    const double full = sixteen ? 32767.0 : 127.0;
    const double scale = top > 0.0 ? peak * full / top : 0.0;
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); i++) out[i] = int16_t(std::lround(x[i] * scale));
    return out;
}

// One cycle of n frames from harmonic amplitudes (index 0 = fundamental).
// Cosine phase makes the cycle symmetric about 0 and n/2, which is what the
// ping-pong samples rely on.
std::vector<double> Cycle(int n, const std::vector<double> &amps, bool cosine)
{
    std::vector<double> x(size_t(n), 0.0);
    for (int t = 0; t < n; t++) {
        for (size_t h = 0; h < amps.size(); h++) {
            const double phase = 2.0 * kPi * double(h + 1) * t / n;
            x[size_t(t)] += amps[h] * (cosine ? std::cos(phase) : std::sin(phase));
        }
    }
    return x;
}

// A looping single-cycle sample: forward loop over the whole cycle.
Sample ForwardCycle(const std::vector<double> &cycle, bool sixteen, double peak)
{
    Sample s;
    s.pcm = Quantise(cycle, peak, sixteen);
    s.sixteen = sixteen;
    s.looptype = 1;
    s.loopstart = 0;
    s.looplength = uint32_t(cycle.size());
    return s;
}

// Half of a cosine-phase cycle of 2 * half frames under a ping-pong loop: the
// mixer's reflection at both loop ends plays the other half back, so the
// sample stores half the cycle and sounds its full period.
Sample PingPongCycle(int half, const std::vector<double> &amps, bool sixteen, double peak)
{
    std::vector<double> full = Cycle(2 * half, amps, true);
    full.resize(size_t(half));
    Sample s;
    s.pcm = Quantise(full, peak, sixteen);
    s.sixteen = sixteen;
    s.looptype = 2;
    s.loopstart = 0;
    s.looplength = uint32_t(half);
    return s;
}

// A one-shot sample; the last frames fade to 0 so the end never clicks.
Sample OneShot(std::vector<double> x, bool sixteen, double peak)
{
    const size_t fade = std::min<size_t>(x.size() / 16 + 1, 64);
    for (size_t i = 0; i < fade; i++) x[x.size() - 1 - i] *= double(i) / double(fade);
    Sample s;
    s.pcm = Quantise(x, peak, sixteen);
    s.sixteen = sixteen;
    return s;
}

// A one-pole high-pass, for hats and snare noise.
std::vector<double> HighPass(const std::vector<double> &x, double coefficient)
{
    std::vector<double> y(x.size());
    double prevx = 0.0, prevy = 0.0;
    for (size_t i = 0; i < x.size(); i++) {
        prevy = coefficient * (prevy + x[i] - prevx);
        prevx = x[i];
        y[i] = prevy;
    }
    return y;
}

std::vector<double> LowPass(const std::vector<double> &x, double coefficient)
{
    std::vector<double> y(x.size());
    double state = 0.0;
    for (size_t i = 0; i < x.size(); i++) {
        state += coefficient * (x[i] - state);
        y[i] = state;
    }
    return y;
}

// Removes the mean: a looping sample with an offset would thump whenever its
// volume moves.
std::vector<double> WithoutDc(std::vector<double> x)
{
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double &v : x) v -= mean;
    return x;
}

std::vector<double> NoiseBlock(size_t n, uint32_t seed)
{
    Noise noise{seed};
    std::vector<double> x(n);
    for (double &v : x) v = noise.Next();
    return WithoutDc(x);
}

// Kick: a sine whose pitch falls from about 140 Hz to 48 Hz, with a click.
Sample Kick(int rn)
{
    const double rate = RateOf(rn);
    const size_t n = size_t(rate * 0.22);
    Noise noise{0x6b1c4u};
    std::vector<double> x(n);
    double phase = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        const double f = 48.0 + 92.0 * std::exp(-t / 0.032);
        phase += 2.0 * kPi * f / rate;
        const double body = std::sin(phase) * std::exp(-t / 0.15) * std::min(1.0, t / 0.002);
        const double click = noise.Next() * 0.35 * std::exp(-t / 0.004);
        x[i] = std::tanh(1.6 * (body + click));
    }
    return OneShot(x, false, 1.0);
}

// Snare: two body tones and band-limited noise.
Sample Snare(int rn)
{
    const double rate = RateOf(rn);
    const size_t n = size_t(rate * 0.15);
    std::vector<double> noise = LowPass(HighPass(NoiseBlock(n, 0x5a4eu), 0.85), 0.6);
    std::vector<double> x(n);
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        const double body = (std::sin(2 * kPi * 185 * t) + 0.5 * std::sin(2 * kPi * 330 * t)) *
                            std::exp(-t / 0.045);
        x[i] = 0.55 * body + 0.9 * noise[i] * std::exp(-t / 0.06);
    }
    return OneShot(x, false, 1.0);
}

// Noise with a decay, high-passed: closed hat and shaker.
Sample Hiss(int rn, double seconds, double attack, double decay, double hp, uint32_t seed)
{
    const double rate = RateOf(rn);
    const size_t n = size_t(rate * seconds);
    std::vector<double> x = HighPass(HighPass(NoiseBlock(n, seed), hp), hp);
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        x[i] *= std::min(1.0, t / attack) * std::exp(-t / decay);
    }
    return OneShot(x, false, 1.0);
}

// Looping noise: the volume envelope shapes it (open hat, crash, riser).
Sample NoiseLoop(size_t frames, double hp, double lp, uint32_t seed)
{
    std::vector<double> x = WithoutDc(LowPass(HighPass(NoiseBlock(frames, seed), hp), lp));
    Sample s;
    s.pcm = Quantise(x, 0.9, false);
    s.sixteen = false;
    s.looptype = 1;
    s.loopstart = 0;
    s.looplength = uint32_t(frames);
    return s;
}

// A pitched sine drum (tom, conga) with a short downward bend.
Sample Drum(int rn, double freq, double bend, double seconds, double decay)
{
    const double rate = RateOf(rn);
    const size_t n = size_t(rate * seconds);
    std::vector<double> x(n);
    double phase = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        phase += 2.0 * kPi * freq * (1.0 + bend * std::exp(-t / 0.03)) / rate;
        x[i] = std::sin(phase) * std::exp(-t / decay) * std::min(1.0, t / 0.002);
    }
    return OneShot(x, false, 1.0);
}

// A struck resonance from a few partials (rim, woodblock, cowbell).
Sample Knock(int rn, const std::vector<double> &freqs, double seconds, double decay,
             uint32_t seed)
{
    const double rate = RateOf(rn);
    const size_t n = size_t(rate * seconds);
    Noise noise{seed};
    std::vector<double> x(n);
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / rate;
        double v = 0.0;
        for (size_t k = 0; k < freqs.size(); k++)
            v += std::sin(2 * kPi * freqs[k] * t) / double(k + 1);
        x[i] = (v * std::exp(-t / decay) + 0.3 * noise.Next() * std::exp(-t / 0.002)) *
               std::min(1.0, t / 0.0008);
    }
    return OneShot(x, false, 1.0);
}

// Karplus-Strong plucked string of period p frames: a noise burst recirculated
// through a symmetric three-tap low-pass, which delays nothing, so the pitch is
// exactly rate / p. The last period loops; the volume envelope ends the note.
Sample Pluck(int p, size_t frames)
{
    std::vector<double> x(frames, 0.0);
    // The recirculation keeps whatever mean the burst has, so it starts at 0.
    std::vector<double> burst = WithoutDc(LowPass(NoiseBlock(size_t(p) + 1, 0x91u), 0.7));
    for (int i = 0; i <= p; i++) x[size_t(i)] = burst[size_t(i)];
    for (size_t i = size_t(p) + 1; i < frames; i++)
        x[i] = 0.997 * (0.25 * x[i - p - 1] + 0.5 * x[i - p] + 0.25 * x[i - p + 1]);
    Sample s;
    s.pcm = Quantise(x, 1.0, false);
    s.sixteen = false;
    s.looptype = 1;
    s.loopstart = uint32_t(frames) - uint32_t(p);
    s.looplength = uint32_t(p);
    return s;
}

// FM bell of period p frames: carrier 1, modulators 2 and 7, all harmonic, so
// the tail is periodic and its last period loops without a seam once the
// modulation has died away.
Sample Bell(int p, size_t frames, int rn)
{
    const double rate = RateOf(rn);
    std::vector<double> x(frames);
    for (size_t i = 0; i < frames; i++) {
        const double t = double(i) / rate;
        const double w = 2.0 * kPi * double(i) / p;
        const double index = 0.35 + 2.2 * std::exp(-t / 0.02);
        const double tine = 1.2 * std::exp(-t / 0.006);
        x[i] = std::sin(w + index * std::sin(2.0 * w) + tine * std::sin(7.0 * w));
    }
    // The looping last period is what sounds longest: take its mean out.
    double mean = 0.0;
    for (size_t i = frames - size_t(p); i < frames; i++) mean += x[i] / p;
    for (double &v : x) v -= mean;
    Sample s;
    s.pcm = Quantise(x, 1.0, false);
    s.sixteen = false;
    s.looptype = 1;
    s.loopstart = uint32_t(frames) - uint32_t(p);
    s.looplength = uint32_t(p);
    return s;
}

// Harmonic amplitudes of a band-limited sawtooth, pulse and string-like tone.
std::vector<double> Saw(int harmonics, double rolloff)
{
    std::vector<double> a;
    for (int k = 1; k <= harmonics; k++) a.push_back(1.0 / k * std::exp(-rolloff * (k - 1)));
    return a;
}

std::vector<double> Pulse(int harmonics, double duty)
{
    std::vector<double> a;
    for (int k = 1; k <= harmonics; k++) a.push_back(std::sin(kPi * k * duty) / k);
    return a;
}

// A sung "ah": formant peaks near harmonics 3, 5 and 11 of the low notes.
std::vector<double> Choir()
{
    std::vector<double> a;
    for (int k = 1; k <= 24; k++) {
        const double f = 1.0 + 2.0 * std::exp(-std::pow((k - 3) / 1.2, 2)) +
                         1.2 * std::exp(-std::pow((k - 5) / 1.5, 2)) +
                         0.5 * std::exp(-std::pow((k - 11) / 2.0, 2));
        a.push_back(f / std::pow(double(k), 1.1));
    }
    return a;
}

constexpr uint8_t kEnvOn = 1, kEnvSustain = 2, kEnvLoop = 4;

Sample Tuned(Sample s, int rn, uint8_t volume, uint8_t pan, const char *name)
{
    s.relativenote = int8_t(rn);
    s.volume = volume;
    s.pan = pan;
    s.name = name;
    return s;
}

// Instrument numbers as the patterns use them (1-based).
enum Ins : uint8_t {
    KICK = 1, SNARE, HAT, OPENHAT, CRASH, BASS, PAD, LEAD, PLUCK, EPIANO, BELL, ORGAN,
    FLUTE, ARP, TOM, RISER, SHAKER, SUB, CHOIR, RIM, PERC, GLASS,
};

// Relative notes that make a cycle of n frames sound the written note.
int RnForCycle(int n) { return int(std::lround(12.0 * std::log2(n / 32.0))); }

std::vector<Instrument> Instruments()
{
    std::vector<Instrument> list;
    auto add = [&](const char *name, Sample s) {
        list.push_back(xmw::instrument_with(std::move(s), name));
        return &list.back();
    };

    add("kick", Tuned(Kick(-12), -12, 64, 128, "kick"));
    add("snare", Tuned(Snare(5), 5, 56, 120, "snare"));
    add("closed hat", Tuned(Hiss(12, 0.045, 0.0005, 0.011, 0.6, 0x4a7u), 12, 40, 150, "hat"));

    Instrument *oh = add("open hat", Tuned(NoiseLoop(512, 0.55, 0.9, 0x0b4u), 12, 36, 160, "oh"));
    oh->vol = xmw::envelope({{0, 64}, {3, 44}, {10, 22}, {20, 8}, {30, 0}}, kEnvOn);

    Instrument *crash = add("crash", Tuned(NoiseLoop(1024, 0.7, 0.75, 0xc5au), 12, 40, 96, "crash"));
    crash->vol = xmw::envelope({{0, 64}, {4, 46}, {16, 28}, {48, 12}, {96, 4}, {140, 0}}, kEnvOn);
    crash->fadeout = 512;

    Instrument *bass = add("bass", Tuned(ForwardCycle(Cycle(128, Saw(20, 0.12), false), true, 0.55),
                                         RnForCycle(128), 36, 128, "bass"));
    bass->vol = xmw::envelope({{0, 64}, {8, 48}, {40, 40}}, kEnvOn | kEnvSustain, 1);
    bass->fadeout = 2048;

    // The pad: sustains until key off; a looping pan envelope sways it slowly.
    std::vector<double> strings = Saw(22, 0.09);
    Instrument *pad = add("pad", Tuned(PingPongCycle(128, strings, true, 0.6), RnForCycle(256), 40,
                                       128, "pad"));
    pad->vol = xmw::envelope({{0, 0}, {14, 48}, {24, 42}}, kEnvOn | kEnvSustain, 2);
    pad->pan = xmw::envelope({{0, 32}, {48, 44}, {96, 20}, {144, 32}}, kEnvOn | kEnvLoop, 0, 0, 3);
    pad->vibtype = 0, pad->vibsweep = 30, pad->vibdepth = 3, pad->vibrate = 12;
    pad->fadeout = 1024;

    Instrument *lead = add("lead", Tuned(ForwardCycle(Cycle(64, Pulse(14, 0.3), false), false, 0.9),
                                         RnForCycle(64), 44, 128, "lead"));
    lead->vol = xmw::envelope({{0, 64}, {3, 54}, {30, 46}}, kEnvOn | kEnvSustain, 1);
    lead->vibtype = 0, lead->vibsweep = 40, lead->vibdepth = 5, lead->vibrate = 20;
    lead->fadeout = 1536;

    Instrument *pluck = add("pluck", Tuned(Pluck(64, 1000), RnForCycle(64), 48, 100, "pluck"));
    pluck->vol = xmw::envelope({{0, 64}, {4, 52}, {16, 32}, {40, 12}, {64, 0}}, kEnvOn);

    // Three samples across the keyboard, darker as the notes rise, so the
    // high notes stay below the output's Nyquist limit and sound even.
    Instrument *ep = add("e-piano low", Tuned(ForwardCycle(Cycle(64, {1, 0.55, 0.3, 0.22, 0.12,
                                                                     0.08, 0.05, 0.04},
                                                                 false),
                                                           false, 0.9),
                                              RnForCycle(64), 48, 128, "ep low"));
    ep->samples.push_back(Tuned(ForwardCycle(Cycle(64, {1, 0.4, 0.16, 0.1, 0.04}, false), false,
                                             0.9),
                                RnForCycle(64), 46, 128, "ep mid"));
    ep->samples.push_back(Tuned(ForwardCycle(Cycle(64, {1, 0.22, 0.06}, false), false, 0.9),
                                RnForCycle(64), 44, 128, "ep high"));
    for (int n = 0; n < 96; n++) ep->notemap[size_t(n)] = n < 48 ? 0 : n < 60 ? 1 : 2;
    ep->vol = xmw::envelope({{0, 64}, {2, 50}, {12, 36}, {40, 24}}, kEnvOn | kEnvSustain, 3);
    ep->fadeout = 2048;

    Instrument *bell = add("bell", Tuned(Bell(32, 608, 0), 0, 40, 176, "bell"));
    bell->vol = xmw::envelope({{0, 64}, {10, 40}, {40, 16}, {100, 0}}, kEnvOn);

    Instrument *organ = add("organ", Tuned(PingPongCycle(32, {1, 0.7, 0.5, 0.4, 0, 0.3, 0, 0.25},
                                                         false, 0.9),
                                           RnForCycle(64), 36, 128, "organ"));
    organ->vol = xmw::envelope({{0, 56}, {1, 64}, {4, 56}}, kEnvOn | kEnvSustain, 2);
    organ->fadeout = 3072;

    Instrument *flute = add("flute", Tuned(ForwardCycle(Cycle(64, {1, 0.25, 0.08, 0.03}, false),
                                                        true, 0.65),
                                           RnForCycle(64), 38, 140, "flute"));
    flute->vol = xmw::envelope({{0, 0}, {4, 56}, {8, 64}, {14, 56}}, kEnvOn | kEnvSustain, 3);
    flute->vibtype = 0, flute->vibsweep = 24, flute->vibdepth = 6, flute->vibrate = 20;
    flute->fadeout = 1536;

    Instrument *arp = add("arp", Tuned(ForwardCycle(Cycle(32, Saw(10, 0.1), false), false, 0.9),
                                       RnForCycle(32), 32, 150, "arp"));
    arp->vol = xmw::envelope({{0, 64}, {6, 36}, {14, 16}, {24, 0}}, kEnvOn);

    add("tom", Tuned(Drum(-12, 110, 0.6, 0.24, 0.1), -12, 56, 128, "tom"));

    Instrument *riser = add("riser", Tuned(NoiseLoop(512, 0.9, 0.8, 0x215eu), 0, 18, 64, "riser"));
    riser->vol = xmw::envelope({{0, 4}, {96, 44}, {160, 64}}, kEnvOn | kEnvSustain, 2);
    riser->fadeout = 4096;

    add("shaker", Tuned(Hiss(12, 0.035, 0.005, 0.012, 0.5, 0x5ae4u), 12, 32, 190, "shaker"));

    Instrument *sub = add("sub", Tuned(PingPongCycle(64, {1}, true, 0.5), RnForCycle(128), 32,
                                       128, "sub"));
    sub->vol = xmw::envelope({{0, 64}, {20, 56}}, kEnvOn | kEnvSustain, 1);
    sub->fadeout = 1024;

    // The choir breathes through a looping volume envelope; its pan envelope
    // holds at a sustain point and drifts back to the centre after key off.
    Instrument *choir = add("choir", Tuned(PingPongCycle(128, Choir(), true, 0.9), RnForCycle(256),
                                           40, 112, "choir"));
    choir->vol = xmw::envelope({{0, 0}, {16, 56}, {28, 46}, {40, 56}}, kEnvOn | kEnvLoop, 0, 2, 3);
    choir->pan = xmw::envelope({{0, 32}, {20, 22}, {40, 32}}, kEnvOn | kEnvSustain, 1);
    choir->vibtype = 0, choir->vibsweep = 20, choir->vibdepth = 3, choir->vibrate = 16;
    choir->fadeout = 1024;

    add("rim", Tuned(Knock(12, {1700, 820}, 0.03, 0.008, 0x77u), 12, 40, 140, "rim"));

    // Hand percussion: conga below C-4, woodblock up to B-4, cowbell above.
    Instrument *perc = add("hand perc", Tuned(Drum(0, 220, 0.25, 0.09, 0.04), 12, 48, 80, "conga"));
    perc->samples.push_back(Tuned(Knock(12, {1000, 2400}, 0.035, 0.009, 0x3du), 12, 40, 80, "block"));
    perc->samples.push_back(Tuned(Knock(12, {540, 800, 1620}, 0.05, 0.02, 0x1cbu), 0, 30, 80,
                                  "cowbell"));
    for (int n = 0; n < 96; n++) perc->notemap[size_t(n)] = n < 48 ? 0 : n < 60 ? 1 : 2;

    Instrument *glass = add("glass", Tuned(ForwardCycle(Cycle(32, {1, 0, 0.35, 0, 0.2, 0, 0.1},
                                                              false),
                                                        false, 0.9),
                                           RnForCycle(32), 36, 176, "glass"));
    glass->vol = xmw::envelope({{0, 64}, {6, 30}, {24, 10}, {48, 0}}, kEnvOn);
    return list;
}

// ---------------------------------------------------------------------------
// Composition helpers
// ---------------------------------------------------------------------------

// "A4", "C#5": octave 0..7; C-4 is note 49.
uint8_t N(const char *name)
{
    static const int semis[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    int s = semis[name[0] - 'A'];
    int i = 1;
    if (name[i] == '#') s++, i++;
    return xmw::note(name[i] - '0', s);
}

constexpr uint8_t V(int volume) { return uint8_t(0x10 + volume); }  // volume column: set volume
constexpr uint8_t kOff = xmw::NOTE_OFF;

void Put(Pattern &p, int row, int ch, uint8_t note, uint8_t ins, uint8_t vol = 0)
{
    if (row < 0 || row >= p.rows) return;
    Cell &c = p.at(row, ch);
    c.note = note;
    c.instrument = ins;
    if (vol) c.volume = vol;
}

void Fx(Pattern &p, int row, int ch, uint8_t effect, uint8_t param)
{
    if (row < 0 || row >= p.rows) return;
    p.at(row, ch).effect = effect;
    p.at(row, ch).param = param;
}

void Vol(Pattern &p, int row, int ch, uint8_t vol)
{
    if (row >= 0 && row < p.rows) p.at(row, ch).volume = vol;
}

// One note or key off of a melodic line.
struct Event {
    int row;
    uint8_t note;  // kOff for key off
};

// Places a line written as "E5:6 C5:2 .:2 ^:2" (note or rest "." or key off
// "^", then its length in rows) from row `start`; every note names the
// instrument, so its envelopes restart.
std::vector<Event> Line(Pattern &p, int ch, int start, uint8_t ins, uint8_t vol, const char *text)
{
    std::vector<Event> events;
    int row = start;
    const char *s = text;
    while (*s) {
        while (*s == ' ') s++;
        if (!*s) break;
        char name[4] = {};
        int n = 0;
        while (*s && *s != ':' && n < 3) name[n++] = *s++;
        if (*s != ':') {
            std::fprintf(stderr, "bad line token near '%s'\n", s);
            std::exit(1);
        }
        const int length = int(std::strtol(s + 1, const_cast<char **>(&s), 10));
        if (name[0] == '^') {
            Put(p, row, ch, kOff, 0);
            events.push_back({row, kOff});
        } else if (name[0] != '.') {
            Put(p, row, ch, N(name), ins, vol);
            events.push_back({row, N(name)});
        }
        row += length;
    }
    return events;
}

// A quieter copy of a line a dotted eighth (three rows) later, on another
// channel and instrument: the echo of a tape delay.
void Echo(Pattern &p, int ch, uint8_t ins, uint8_t vol, const std::vector<Event> &line, int delay)
{
    for (const Event &e : line) {
        if (e.note == kOff) Put(p, e.row + delay, ch, kOff, 0);
        else Put(p, e.row + delay, ch, e.note, ins, vol);
    }
}

struct Chord {
    uint8_t bass;        // root in the bass register (E2..D#3)
    uint8_t pad[3];      // close voicing around C-4
    uint8_t ep[3];       // spread voicing, one note per e-piano range
    uint8_t tones[5];    // chord tones upward from the fourth octave
    uint8_t arp;         // arpeggio base note
    uint8_t arpparam;    // 0xy: 0x37 minor, 0x47 major
};

Chord MakeChord(const char *bass, const char *p0, const char *p1, const char *p2, const char *e0,
                const char *e1, const char *e2, const char *t0, const char *t1, const char *t2,
                const char *arp, bool minor)
{
    Chord c;
    c.bass = N(bass);
    c.pad[0] = N(p0), c.pad[1] = N(p1), c.pad[2] = N(p2);
    c.ep[0] = N(e0), c.ep[1] = N(e1), c.ep[2] = N(e2);
    c.tones[0] = N(t0), c.tones[1] = N(t1), c.tones[2] = N(t2);
    c.tones[3] = uint8_t(c.tones[0] + 12), c.tones[4] = uint8_t(c.tones[1] + 12);
    c.arp = N(arp);
    c.arpparam = minor ? 0x37 : 0x47;
    return c;
}

const Chord Am = MakeChord("A2", "A3", "C4", "E4", "A3", "E4", "C5", "A4", "C5", "E5", "A4", true);
const Chord F = MakeChord("F2", "A3", "C4", "F4", "A3", "F4", "C5", "F4", "A4", "C5", "F4", false);
const Chord C = MakeChord("C3", "G3", "C4", "E4", "G3", "E4", "C5", "G4", "C5", "E5", "C5", false);
const Chord G = MakeChord("G2", "G3", "B3", "D4", "G3", "D4", "B4", "G4", "B4", "D5", "G4", false);
const Chord Em = MakeChord("E2", "G3", "B3", "E4", "G3", "E4", "B4", "E4", "G4", "B4", "E4", true);
const Chord Dm = MakeChord("D2", "A3", "D4", "F4", "A3", "F4", "D5", "D4", "F4", "A4", "D4", true);
const Chord E = MakeChord("E2", "G#3", "B3", "E4", "G#3", "E4", "B4", "E4", "G#4", "B4", "E4", false);

// Channels.
enum Ch { KICKS = 0, SNARES, HATS, BASSLINE, PAD1, PAD2, PAD3, MELODY, ARPS, COLOUR };

uint8_t Fifth(uint8_t root) { return root + 7 <= N("D#3") ? uint8_t(root + 7) : uint8_t(root - 5); }

// ---------------------------------------------------------------------------
// Parts of the arrangement; `bar` counts bars of 16 rows within the pattern.
// ---------------------------------------------------------------------------

enum class Groove { Main, Busy };  // Busy: sixteenth hats, an extra kick, hat rolls

void Drums(Pattern &p, int bar, Groove g, bool fill)
{
    const int r = bar * 16;
    Put(p, r + 0, KICKS, N("C4"), KICK, V(64));
    Put(p, r + 7, KICKS, N("C4"), KICK, V(40));
    Put(p, r + 10, KICKS, N("C4"), KICK, V(56));
    if (g == Groove::Busy && bar % 2 == 1) Put(p, r + 13, KICKS, N("C4"), KICK, V(36));

    Put(p, r + 4, SNARES, N("C4"), SNARE, V(56));
    Put(p, r + 12, SNARES, N("C4"), SNARE, V(60));
    if (bar % 2 == 1) {
        // A ghost note: the sample offset skips the crack and leaves the rattle.
        Put(p, r + 15, SNARES, N("C4"), SNARE, V(20));
        Fx(p, r + 15, SNARES, xmw::FX_OFFSET, 0x04);
    }

    for (int i = 0; i < 16; i++) {
        const bool eighth = i % 2 == 0;
        if (!eighth && g != Groove::Busy) continue;
        const uint8_t vol = i % 4 == 0 ? V(38) : eighth ? V(26) : V(16);
        Put(p, r + i, HATS, N("C4"), HAT, vol);
        // A little stereo movement: off-beat eighths lean right.
        if (eighth) Fx(p, r + i, HATS, xmw::FX_PAN, i % 4 == 2 ? 0xa8 : 0x78);
    }
    if (fill) {
        Put(p, r + 14, HATS, N("C4"), OPENHAT, V(40));
        Fx(p, r + 14, HATS, 0, 0);
    } else if (g == Groove::Busy && bar % 2 == 1) {
        // A hat roll: retrigger every second tick.
        Fx(p, r + 14, HATS, xmw::FX_EXTENDED, 0x92);
    }
}

// Bass: root, root, octave, root, fifth, with an optional glide into the bar.
void Bass(Pattern &p, int bar, const Chord &c, bool glide, bool staccato)
{
    const int r = bar * 16;
    if (glide) {
        // Tone portamento from the previous bar's last note: no retrigger.
        Put(p, r, BASSLINE, c.bass, 0, V(60));
        Fx(p, r, BASSLINE, xmw::FX_TONEPORTA, 0x10);
    } else {
        Put(p, r, BASSLINE, c.bass, BASS, V(60));
    }
    if (staccato) Put(p, r + 4, BASSLINE, kOff, 0);
    Put(p, r + 6, BASSLINE, c.bass, BASS, V(52));
    if (staccato) Put(p, r + 9, BASSLINE, kOff, 0);
    Put(p, r + 10, BASSLINE, uint8_t(c.bass + 12), BASS, V(44));
    Put(p, r + 12, BASSLINE, c.bass, BASS, V(52));
    Put(p, r + 14, BASSLINE, Fifth(c.bass), BASS, V(44));
}

// Pad chord: the first bar triggers the three voices, later bars glide the
// voices to the next chord with a fast tone portamento, so the sound never
// restarts and the envelopes keep sustaining.
void Pad(Pattern &p, int bar, const Chord &c, bool start, uint8_t vol)
{
    const int r = bar * 16;
    static const uint8_t pans[3] = {0xc4, 0xc8, 0xcb};  // volume column: set panning
    for (int v = 0; v < 3; v++) {
        if (start) {
            // Spread across the field by the volume column; the level by Cxx.
            Put(p, r, PAD1 + v, c.pad[v], PAD, pans[v]);
            Fx(p, r, PAD1 + v, xmw::FX_VOLUME, vol);
        } else {
            Put(p, r, PAD1 + v, c.pad[v], 0);
            Fx(p, r, PAD1 + v, xmw::FX_TONEPORTA, 0x30);
        }
    }
}

// E-piano comping on rows 0, 6 and 10, strummed upward by note delays.
void Comp(Pattern &p, int bar, const Chord &c, uint8_t vol)
{
    const int r = bar * 16;
    static const int hits[3] = {0, 6, 10};
    static const uint8_t accents[3] = {0, 8, 4};
    for (int h = 0; h < 3; h++) {
        for (int v = 0; v < 3; v++) {
            Put(p, r + hits[h], PAD1 + v, c.ep[v], EPIANO, uint8_t(vol - accents[h]));
            if (v > 0) Fx(p, r + hits[h], PAD1 + v, xmw::FX_EXTENDED, uint8_t(0xd0 | v));
        }
    }
    for (int v = 0; v < 3; v++) Put(p, r + 14, PAD1 + v, kOff, 0);
}

// Pluck arpeggio in eighths over the chord tones.
void PluckArp(Pattern &p, int bar, const Chord &c, uint8_t vol, bool soft)
{
    static const int order[8] = {0, 1, 2, 3, 4, 3, 2, 1};
    const int r = bar * 16;
    for (int i = 0; i < 8; i++) {
        const uint8_t v = i % 2 == 0 ? vol : uint8_t(vol - 6);
        Put(p, r + 2 * i, ARPS, c.tones[order[i]], PLUCK, v);
        // Every other off-beat starts past the attack for a softer touch.
        if (soft && i % 4 == 3) Fx(p, r + 2 * i, ARPS, xmw::FX_OFFSET, 0x02);
    }
}

// Chiptune arpeggio stabs: the 0xy effect on every row the stab sounds.
void ArpStabs(Pattern &p, int bar, const Chord &c, bool sixteenths)
{
    const int r = bar * 16;
    static const int stabs[5] = {0, 3, 6, 10, 12};
    for (int s = 0; s < 5; s++) {
        Put(p, r + stabs[s], ARPS, c.arp, ARP, V(s == 0 ? 32 : 24));
        const int len = sixteenths ? 1 : 2;
        for (int k = 0; k < len + 1 && stabs[s] + k < 16; k++)
            Fx(p, r + stabs[s] + k, ARPS, xmw::FX_ARPEGGIO, c.arpparam);
    }
    if (sixteenths) {
        for (int k = 14; k < 16; k++) {
            Put(p, r + k, ARPS, c.arp, ARP, V(20));
            Fx(p, r + k, ARPS, xmw::FX_ARPEGGIO, c.arpparam);
        }
    }
}

// ---------------------------------------------------------------------------
// The nine patterns
// ---------------------------------------------------------------------------

// The chorus melody over F G Em Am, with its expression effects.
std::vector<Event> ChorusLead(Pattern &p, bool last)
{
    std::vector<Event> line = Line(p, MELODY, 0, LEAD, V(48),
                                   "A5:6 G5:2 F5:4 E5:2 F5:2 "
                                   "G5:8 D5:4 G5:2 A5:2 "
                                   "B5:6 A5:2 G5:4 E5:4 "
                                   "A5:10 .:6");
    // Vibrato on the held G; parameter 0 continues with the memory.
    for (int row = 17; row < 24; row++) Fx(p, row, MELODY, xmw::FX_VIBRATO, row == 17 ? 0x62 : 0);
    Put(p, 30, MELODY, N("A5"), 0, V(48));        // the A glides up from the G
    Fx(p, 30, MELODY, xmw::FX_TONEPORTA, 0x08);
    Fx(p, 50, MELODY, xmw::FX_VIBRATO, 0x62);
    for (int row = 51; row < 58; row++) Fx(p, row, MELODY, xmw::FX_VIBRATO_VOLSLIDE, 0x01);
    Fx(p, 58, MELODY, xmw::FX_KEYOFF, 0);         // release into the fade-out
    if (last) {
        // Pick-up into the next section; the volume-column portamento with a
        // note changes the pitch legato, without restarting the sample.
        Put(p, 60, MELODY, N("E5"), LEAD, V(36));
        Put(p, 62, MELODY, N("G5"), 0, 0xf6);
    }
    return line;
}

void Intro(Pattern &p)
{
    // Fade in with the global volume: start low, slide up every second row.
    Fx(p, 0, KICKS, xmw::FX_GLOBALVOL, 0x0a);
    for (int row = 1; row < 24; row += 2) Fx(p, row, KICKS, xmw::FX_GLOBALVOLSLIDE, 0x10);

    const Chord *chords[4] = {&Am, &F, &C, &G};
    for (int bar = 0; bar < 4; bar++) {
        Pad(p, bar, *chords[bar], bar == 0, 0x20);
        PluckArp(p, bar, *chords[bar], uint8_t(V(30 + 4 * bar)), true);
    }
    for (int v = 0; v < 3; v++) Put(p, 60, PAD1 + v, kOff, 0);

    // Glass sparkles over the first two bars.
    Line(p, COLOUR, 4, GLASS, V(28), "E6:8 C6:8 A5:8 C6:8");

    // The flute previews the verse melody.
    Line(p, MELODY, 32, FLUTE, V(44), "G4:4 C5:4 E5:8 D5:10 ^:6");
    for (int row = 52; row < 58; row++) Fx(p, row, MELODY, xmw::FX_VIBRATO, row == 52 ? 0x41 : 0);

    // Hats and bass come in for the second half.
    for (int i = 32; i < 64; i += 2) Put(p, i, HATS, N("C4"), HAT, V(i < 48 ? 18 : 26));
    Put(p, 32, BASSLINE, C.bass, BASS, V(48));
    Put(p, 48, BASSLINE, G.bass, BASS, V(48));
    Vol(p, 49, BASSLINE, 0x72);  // volume column slide up, +2 per tick

    // A riser from the middle: noise pitched up by portamento, panned across.
    Put(p, 32, COLOUR, N("C4"), RISER, 0xc2);
    for (int row = 33; row < 63; row++) {
        Fx(p, row, COLOUR, xmw::FX_PORTA_UP, 0x01);
        Vol(p, row, COLOUR, 0xe1);  // pan slide right by 1 per tick
    }
    Put(p, 63, COLOUR, kOff, 0);

    // A tom fill across the stereo field, each hit bending down a little.
    static const char *toms[4] = {"G4", "E4", "C4", "A3"};
    for (int t = 0; t < 4; t++) {
        Put(p, 56 + 2 * t, SNARES, N(toms[t]), TOM, uint8_t(0xc3 + 3 * t));
        Fx(p, 56 + 2 * t, SNARES, xmw::FX_PORTA_DOWN, 0x03);
        Fx(p, 57 + 2 * t, SNARES, xmw::FX_PORTA_DOWN, 0x00);
    }
    Put(p, 62, KICKS, N("C4"), KICK, V(48));
}

void VerseA(Pattern &p)
{
    // The restart point: the outro slows and fades, so set both back here.
    Fx(p, 0, KICKS, xmw::FX_GLOBALVOL, 0x40);
    Fx(p, 0, SNARES, xmw::FX_SPEED, 80);

    const Chord *chords[4] = {&Am, &F, &C, &G};
    for (int bar = 0; bar < 4; bar++) {
        Drums(p, bar, Groove::Main, bar == 3);
        Bass(p, bar, *chords[bar], false, true);
        Comp(p, bar, *chords[bar], V(32));
        PluckArp(p, bar, *chords[bar], V(38), true);
        for (int i = 0; i < 16; i++) {
            // Shaker sixteenths, alternating sides through the volume column.
            if (bar == 0 && i < 4) continue;
            Put(p, bar * 16 + i, COLOUR, N("C4"), SHAKER, i % 2 ? uint8_t(0xcb) : uint8_t(0xc5));
        }
    }
    Put(p, 0, HATS, N("C4"), CRASH, V(44));
    Fx(p, 0, HATS, 0, 0);
}

void VerseB(Pattern &p)
{
    const Chord *chords[4] = {&Am, &F, &C, &G};
    for (int bar = 0; bar < 4; bar++) {
        Drums(p, bar, Groove::Main, bar == 3);
        Bass(p, bar, *chords[bar], bar > 0, false);
        Pad(p, bar, *chords[bar], bar == 0, 0x30);
    }
    std::vector<Event> lead = Line(p, MELODY, 0, LEAD, V(44),
                                   "E5:6 C5:2 D5:2 E5:6 "
                                   "F5:4 E5:4 C5:4 A4:4 "
                                   "G4:6 C5:2 E5:4 G5:4 "
                                   "F5:2 E5:2 D5:8 E5:2 G5:2");
    // Vibrato through the volume column (speed, then depth) on the held D.
    Vol(p, 54, MELODY, 0xa6);
    for (int row = 55; row < 60; row++) Vol(p, row, MELODY, 0xb3);
    // Fine volume slides shape the phrase, in the effect and volume columns.
    Fx(p, 6, MELODY, xmw::FX_EXTENDED, 0xa2);
    Fx(p, 40, MELODY, xmw::FX_EXTENDED, 0xb4);
    Vol(p, 3, MELODY, 0x82);
    Vol(p, 13, MELODY, 0x92);
    // Glass echoes of the melody a dotted eighth later, on the other side.
    Echo(p, COLOUR, GLASS, V(22), lead, 3);
    // The pluck only answers on the off-beats now.
    for (int bar = 0; bar < 4; bar++) {
        for (int i = 2; i < 16; i += 4) Put(p, bar * 16 + i, ARPS, chords[bar]->tones[i / 4 % 3 + 1],
                                             PLUCK, V(32));
    }
}

void Chorus(Pattern &p, int variant)
{
    const Chord *chords[4] = {&F, &G, &Em, &Am};
    for (int bar = 0; bar < 4; bar++) {
        Drums(p, bar, Groove::Busy, bar == 3);
        Bass(p, bar, *chords[bar], bar == 1 || bar == 3, false);
        // After the second verse the pad glides on; after the breakdown and
        // the bridge, whose chords sit on the same channels, it starts anew.
        Pad(p, bar, *chords[bar], bar == 0 && variant != 0, 0x34);
        ArpStabs(p, bar, *chords[bar], variant == 1);
    }
    Put(p, 0, HATS, N("C4"), CRASH, V(48));
    Fx(p, 0, HATS, 0, 0);
    std::vector<Event> lead = ChorusLead(p, variant == 2);
    if (variant == 0) {
        // Bell sparkles on the backbeats, an octave above the pad.
        static const char *bells[8] = {"C6", "A5", "D6", "B5", "B5", "G5", "C6", "E6"};
        for (int bar = 0; bar < 4; bar++) {
            Put(p, bar * 16 + 4, COLOUR, N(bells[2 * bar]), BELL, V(24));
            Put(p, bar * 16 + 12, COLOUR, N(bells[2 * bar + 1]), BELL, V(20));
        }
    } else if (variant == 1) {
        Echo(p, COLOUR, GLASS, V(20), lead, 3);
    } else {
        // Final chorus: the choir holds a counter line of chord tones.
        Line(p, COLOUR, 0, CHOIR, V(40), "C5:16 D5:16 B4:16 C5:12 ^:4");
        Fx(p, 0, SNARES, xmw::FX_SPEED, 6);  // back to straight time after the bridge
    }
    if (variant != 2) {  // the outro's pad glides on from the final chorus
        for (int v = 0; v < 3; v++) Put(p, 62, PAD1 + v, kOff, 0);
    }
}

void Breakdown(Pattern &p)
{
    // Rows 0..15 play twice (pattern loop), then F and G; the pattern breaks
    // at row 47 after a one-beat pause, straight into the second chorus.
    Fx(p, 0, KICKS, xmw::FX_EXTENDED, 0x60);
    Fx(p, 15, KICKS, xmw::FX_EXTENDED, 0x61);

    const Chord *chords[3] = {&Am, &F, &G};
    for (int bar = 0; bar < 3; bar++) {
        const int r = bar * 16;
        // Organ chords with tremolo.
        for (int v = 0; v < 3; v++) {
            Put(p, r, PAD1 + v, chords[bar]->pad[v], ORGAN, V(30));
            for (int row = r; row < r + 16; row++) Fx(p, row, PAD1 + v, xmw::FX_TREMOLO, 0x44);
        }
        // Sub bass, one long note a bar.
        Put(p, r, BASSLINE, uint8_t(chords[bar]->bass - 12), SUB, V(56));
        // Rim clicks on the backbeats.
        if (bar < 2) {
            Put(p, r + 4, SNARES, N("C4"), RIM, V(36));
            Put(p, r + 12, SNARES, N("C4"), RIM, V(40));
        }
        // A pluck motif with its own echo: the same notes half a row later
        // (note delay) and quieter, one row behind.
        static const int motif[4] = {0, 3, 6, 10};
        for (int m = 0; m < 4; m++) {
            const uint8_t note = chords[bar]->tones[(m + 1) % 5];
            Put(p, r + motif[m], ARPS, note, PLUCK, V(40));
            Put(p, r + motif[m] + 1, MELODY, note, PLUCK, V(18));
            Fx(p, r + motif[m] + 1, MELODY, xmw::FX_EXTENDED, 0xd3);
        }
    }
    // Widen the organ in the F bar: outer voices slide apart.
    for (int row = 16; row < 32; row++) {
        Fx(p, row, PAD1, xmw::FX_PANSLIDE, 0x01);
        Fx(p, row, PAD3, xmw::FX_PANSLIDE, 0x10);
    }
    // Hats return in the F bar, then sixteenths.
    for (int row = 16; row < 47; row += row < 32 ? 2 : 1) Put(p, row, HATS, N("C4"), HAT, V(20));
    // Toms under the build.
    for (int row = 40; row < 47; row += 2) Put(p, row, KICKS, N(row < 44 ? "D4" : "A3"), TOM, V(44));

    // Snare roll with multi-retrigger: each retrigger adds 4 to the volume,
    // thirty-seconds first, then faster.
    Put(p, 32, SNARES, N("C4"), SNARE, V(8));
    for (int row = 32; row < 47; row++) {
        if (row > 32) Put(p, row, SNARES, N("C4"), 0);
        Fx(p, row, SNARES, xmw::FX_RETRIG, row < 40 ? 0xb3 : 0xb2);
    }
    // The riser over the last bar.
    Put(p, 32, COLOUR, N("G3"), RISER, V(40));
    for (int row = 33; row < 47; row++) {
        Fx(p, row, COLOUR, xmw::FX_PORTA_UP, 0x02);
        Vol(p, row, COLOUR, 0xd1);  // drifting left, against the intro's riser
    }
    // The sub dives into the pause.
    for (int row = 44; row < 47; row++) Fx(p, row, BASSLINE, xmw::FX_PORTA_DOWN, 0x08);

    // Row 47: everything lets go, the row lasts a beat, then the break.
    for (int ch = 0; ch < kChannels; ch++) {
        if (ch != KICKS && ch != SNARES) Put(p, 47, ch, kOff, 0);
    }
    Fx(p, 47, SNARES, xmw::FX_EXTENDED, 0xe3);
    Fx(p, 47, KICKS, xmw::FX_BREAK, 0x00);
}

void Bridge(Pattern &p)
{
    // Swing: rows alternate seven and five ticks, six on average, so the bar
    // keeps its length while the sixteenths shuffle.
    for (int row = 0; row < 64; row++) Fx(p, row, COLOUR, xmw::FX_SPEED, row % 2 ? 5 : 7);

    const Chord *chords[4] = {&Dm, &Em, &F, &E};
    for (int bar = 0; bar < 4; bar++) {
        const int r = bar * 16;
        const Chord &c = *chords[bar];
        Put(p, r, KICKS, N("C4"), KICK, V(60));
        Put(p, r + 10, KICKS, N("C4"), KICK, V(48));
        Put(p, r + 4, SNARES, N("C4"), RIM, V(40));
        Put(p, r + 12, SNARES, N("C4"), SNARE, V(52));
        for (int i = 0; i < 16; i += 2) {
            Put(p, r + i, HATS, N("C4"), HAT, V(i % 4 ? 20 : 30));
            // Staccato off-beats: the note cut ends them after two ticks.
            if (i % 4) Fx(p, r + i, HATS, xmw::FX_EXTENDED, 0xc2);
        }
        Bass(p, bar, c, false, true);
        Comp(p, bar, c, V(30));
        // Hand percussion: congas low, woodblock, a cowbell on the last beat.
        static const char *perc[8] = {"C3", ".", "G2", "C3", "C4", ".", "C3", "C5"};
        for (int i = 0; i < 8; i++) {
            if (perc[i][0] == '.') continue;
            Put(p, r + 2 * i + 1, COLOUR, N(perc[i]), PERC, V(i == 7 ? 24 : 34));
        }
    }
    Line(p, MELODY, 0, FLUTE, V(46),
         "D5:2 F5:2 A5:8 G5:2 F5:2 "
         "E5:8 B4:4 D5:2 E5:2 "
         "F5:2 A5:2 C6:8 B5:2 A5:2 "
         "B5:4 G#5:4 E5:4 G#5:2 B5:2");
    for (int row = 5; row < 12; row++) Fx(p, row, MELODY, xmw::FX_VIBRATO, row == 5 ? 0x52 : 0);
    for (int row = 37; row < 44; row++) Fx(p, row, MELODY, xmw::FX_VIBRATO, row == 37 ? 0x52 : 0);
    // Light pluck answers, an octave up on the off-beats.
    for (int bar = 0; bar < 4; bar++) {
        Put(p, bar * 16 + 6, ARPS, chords[bar]->tones[3], PLUCK, V(22));
        Put(p, bar * 16 + 14, ARPS, chords[bar]->tones[4], PLUCK, V(18));
    }
}

void Outro(Pattern &p)
{
    const Chord *chords[4] = {&Am, &F, &G, &Am};
    for (int bar = 0; bar < 4; bar++) {
        if (bar < 2) Drums(p, bar, Groove::Main, false);
        if (bar < 3) Bass(p, bar, *chords[bar], bar > 0, false);
        Pad(p, bar, *chords[bar], false, 0x30);  // glides on from the final chorus
    }
    for (int i = 32; i < 48; i += 2) Put(p, i, HATS, N("C4"), HAT, V(i % 4 ? 14 : 22));
    Put(p, 48, BASSLINE, Am.bass, BASS, V(56));
    Put(p, 48, KICKS, N("C4"), KICK, V(48));
    Put(p, 48, HATS, N("C4"), CRASH, V(20));

    std::vector<Event> lead = Line(p, MELODY, 0, LEAD, V(40),
                                   "E5:8 C5:4 D5:4 "
                                   "C5:8 A4:8 "
                                   "B4:8 D5:8 "
                                   "A4:16");
    Fx(p, 52, MELODY, xmw::FX_VIBRATO, 0x41);
    for (int row = 53; row < 63; row++) Fx(p, row, MELODY, xmw::FX_VIBRATO_VOLSLIDE, 0x01);
    Echo(p, ARPS, GLASS, V(18), lead, 3);
    // A slide and fade into the last note: tone portamento with volume slide.
    Put(p, 40, MELODY, N("D5"), 0, 0);
    Fx(p, 40, MELODY, xmw::FX_TONEPORTA_VOLSLIDE, 0x01);
    Fx(p, 41, MELODY, xmw::FX_TONEPORTA, 0x04);
    Line(p, COLOUR, 32, CHOIR, V(36), "D5:16 C5:16");
    for (int row = 52; row < 63; row += 3) Vol(p, row, COLOUR, 0x62);  // the choir fades first
    for (int row = 50; row < 63; row++) Fx(p, row, BASSLINE, xmw::FX_VOLSLIDE, 0x01);

    // Ritardando and fade over the last bar, then back to the first verse.
    static const uint8_t slower[4] = {76, 72, 68, 64};
    for (int i = 0; i < 4; i++) Fx(p, 48 + 4 * i, SNARES, xmw::FX_SPEED, slower[i]);
    for (int row = 50; row < 63; row++) Fx(p, row, KICKS, xmw::FX_GLOBALVOLSLIDE, 0x01);
    Fx(p, 63, KICKS, xmw::FX_JUMP, 0x01);
}

xmw::Module Compose()
{
    xmw::Module m;
    m.name = "Paper Lanterns";
    m.channels = kChannels;
    m.restart = 1;
    m.flags = 1;  // linear frequency table
    m.tempo = 6;
    m.bpm = 80;
    m.instruments = Instruments();
    for (int i = 0; i < 9; i++) m.add_pattern(64);
    Intro(m.patterns[0]);
    VerseA(m.patterns[1]);
    VerseB(m.patterns[2]);
    Chorus(m.patterns[3], 0);
    Breakdown(m.patterns[4]);
    Chorus(m.patterns[5], 1);
    Bridge(m.patterns[6]);
    Chorus(m.patterns[7], 2);
    Outro(m.patterns[8]);
    m.orders = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    return m;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.xm\n", argv[0]);
        return 2;
    }
    if (!xmw::save(argv[1], xmw::write(Compose()))) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
