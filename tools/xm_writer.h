// xm_writer.h - builds XM module files in memory from a few lines of C++.
// Used by the tests (fixtures next to their assertions), the demo module
// generator and the benchmarks. Header-only; writes what it is told, so a
// test can also build malformed files through the override fields.
#ifndef MIRELO_XM_WRITER_H
#define MIRELO_XM_WRITER_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xmw {

// Effect numbers as stored in a cell (XM letters A..Z are 10..35).
enum Effect : uint8_t {
    FX_ARPEGGIO = 0, FX_PORTA_UP = 1, FX_PORTA_DOWN = 2, FX_TONEPORTA = 3, FX_VIBRATO = 4,
    FX_TONEPORTA_VOLSLIDE = 5, FX_VIBRATO_VOLSLIDE = 6, FX_TREMOLO = 7, FX_PAN = 8,
    FX_OFFSET = 9, FX_VOLSLIDE = 10, FX_JUMP = 11, FX_VOLUME = 12, FX_BREAK = 13,
    FX_EXTENDED = 14, FX_SPEED = 15, FX_GLOBALVOL = 16, FX_GLOBALVOLSLIDE = 17,
    FX_KEYOFF = 20, FX_ENVPOS = 21, FX_PANSLIDE = 25, FX_RETRIG = 27, FX_TREMOR = 29,
    FX_XFINEPORTA = 33, FX_SYNC = 35,
};
constexpr uint8_t NOTE_OFF = 97;  // key off as the file stores it

// C-4 is note 49; octave 0..7, semitone 0..11.
constexpr uint8_t note(int octave, int semitone) { return uint8_t(octave * 12 + semitone + 1); }

struct Cell {
    uint8_t note = 0;        // 0 none, 1..96, 97 key off
    uint8_t instrument = 0;  // 0 none, 1..128
    uint8_t volume = 0;      // volume-column byte
    uint8_t effect = 0;
    uint8_t param = 0;
};

struct Pattern {
    int rows = 64;
    int channels = 0;            // set by Module::add_pattern
    std::vector<Cell> cells;     // rows x channels
    uint8_t packing = 0;         // packing type as written
    // Header length as written (9, or 8 in the old layout); a longer one is
    // padded with zeros, in the old layout one of 9 or more gives the 0x0104
    // form (2-byte rows).
    std::optional<uint32_t> header_length;
    std::optional<uint16_t> rows_override;         // R as written (old layout: R - 1 in a byte)
    std::optional<uint16_t> packed_size_override;  // packed size as written
    std::optional<std::vector<uint8_t>> packed_override;  // packed bytes written instead of cells
    Cell &at(int row, int channel) { return cells.at(size_t(row) * channels + channel); }
};

struct Sample {
    std::vector<int16_t> pcm;  // plain values (8-bit samples use -128..127)
    bool sixteen = true;
    uint32_t loopstart = 0;    // frames
    uint32_t looplength = 0;   // frames
    uint8_t looptype = 0;      // 0 none, 1 forward, 2 ping-pong, 3 both bits
    uint8_t volume = 64;
    int8_t finetune = 0;
    uint8_t pan = 128;
    int8_t relativenote = 0;
    std::string name;
    // 8-bit only: stored 4-bit packed (reserved byte 0xAD): 16 deltas, the
    // first 16 distinct steps of pcm, then an index per frame; a step
    // beyond them takes the nearest delta, so such pcm does not load back.
    bool packed = false;
    // Malformed-file knobs: header values written as given, in bytes.
    std::optional<uint32_t> length_bytes, loopstart_bytes, looplength_bytes;
    std::optional<uint32_t> data_bytes;  // bytes of data actually written
};

struct Envelope {
    std::vector<std::pair<uint16_t, uint16_t>> points;  // (tick, value), at most 12 written
    uint8_t sustain = 0, loopstart = 0, loopend = 0;
    uint8_t flags = 0;                 // bit 0 on, bit 1 sustain, bit 2 loop
    std::optional<uint8_t> count;      // point count as written
};

struct Instrument {
    std::string name;
    std::vector<Sample> samples;
    std::array<uint8_t, 96> notemap{};  // sample per note, all 0 by default
    Envelope vol, pan;
    uint8_t vibtype = 0, vibsweep = 0, vibdepth = 0, vibrate = 0;
    uint16_t fadeout = 0;               // as the file stores it (the loader doubles)
    std::optional<uint32_t> header_size;         // S as written (fields past it are cut)
    std::optional<uint16_t> samplecount_override;
    // The sample header size as written; each header is padded to it when
    // it is 41..1024 (a larger one is a wrong field only).
    std::optional<uint32_t> sample_header_size;
};

struct Module {
    std::string name = "mirelo test";
    std::string tracker = "mirelo xm writer";
    // 0x0104: patterns, then each instrument with its sample data. Below:
    // the old layout, every instrument with its sample headers, then the
    // patterns (8-byte headers, rows - 1 in a byte), then all sample data.
    uint16_t version = 0x0104;
    int channels = 4;
    uint16_t restart = 0;
    uint16_t flags = 1;  // linear frequency table
    uint16_t tempo = 6;
    uint16_t bpm = 125;
    std::vector<uint8_t> orders;
    std::vector<Pattern> patterns;
    std::vector<Instrument> instruments;
    bool pack = true;    // packed cells (0x80 form) or all five bytes
    // Malformed-file knobs.
    std::optional<uint32_t> header_size;  // H, counted from offset 60
    std::optional<uint16_t> songlength_override, channels_override, patterns_override,
        instruments_override;
    std::optional<std::string> magic;

    Pattern &add_pattern(int rows = 64) {
        Pattern p;
        p.rows = rows;
        p.channels = channels;
        p.cells.assign(size_t(rows) * channels, Cell{});
        patterns.push_back(std::move(p));
        return patterns.back();
    }
};

namespace detail {
inline void u8(std::vector<uint8_t> &o, uint32_t v) { o.push_back(uint8_t(v)); }
inline void u16(std::vector<uint8_t> &o, uint32_t v) { u8(o, v); u8(o, v >> 8); }
inline void u32(std::vector<uint8_t> &o, uint32_t v) { u16(o, v); u16(o, v >> 16); }
inline void text(std::vector<uint8_t> &o, const std::string &s, size_t n) {
    for (size_t i = 0; i < n; i++) o.push_back(i < s.size() ? uint8_t(s[i]) : 0);
}
inline void cell(std::vector<uint8_t> &o, const Cell &c, bool pack) {
    if (!pack) {
        o.insert(o.end(), {c.note, c.instrument, c.volume, c.effect, c.param});
        return;
    }
    uint8_t b = 0x80 | (c.note ? 1 : 0) | (c.instrument ? 2 : 0) | (c.volume ? 4 : 0) |
                (c.effect ? 8 : 0) | (c.param ? 16 : 0);
    o.push_back(b);
    if (c.note) o.push_back(c.note);
    if (c.instrument) o.push_back(c.instrument);
    if (c.volume) o.push_back(c.volume);
    if (c.effect) o.push_back(c.effect);
    if (c.param) o.push_back(c.param);
}
inline void envelope(std::vector<uint8_t> &o, const Envelope &e) {
    for (size_t i = 0; i < 12; i++) {
        u16(o, i < e.points.size() ? e.points[i].first : 0);
        u16(o, i < e.points.size() ? e.points[i].second : 0);
    }
}
// 4-bit packed data of an 8-bit sample (see Sample::packed).
inline std::vector<uint8_t> packed_data(const Sample &s) {
    std::vector<int8_t> deltas;
    int8_t prev = 0;
    for (int16_t v : s.pcm) {
        const int8_t step = int8_t(int8_t(v) - prev);
        if (deltas.size() < 16 && std::find(deltas.begin(), deltas.end(), step) == deltas.end())
            deltas.push_back(step);
        prev = int8_t(v);
    }
    deltas.resize(16, 0);
    std::vector<uint8_t> d(deltas.begin(), deltas.end());
    int8_t sum = 0;
    for (size_t k = 0; k < s.pcm.size(); k++) {
        const int8_t want = int8_t(int8_t(s.pcm[k]) - sum);
        size_t best = 0;
        auto miss = [&](size_t i) { return std::abs(int8_t(want - deltas[i])); };
        for (size_t i = 1; i < 16; i++) {
            if (miss(i) < miss(best)) best = i;
        }
        sum = int8_t(sum + deltas[best]);
        if (k % 2 == 0) d.push_back(uint8_t(best));
        else d.back() = uint8_t(d.back() | (best << 4));
    }
    if (s.data_bytes) d.resize(*s.data_bytes, 0);
    return d;
}
// Sample data as stored: delta-coded in the widths the header declares, or packed.
inline std::vector<uint8_t> sample_data(const Sample &s) {
    if (s.packed) return packed_data(s);
    std::vector<uint8_t> d;
    int16_t prev = 0;
    for (int16_t v : s.pcm) {
        if (s.sixteen) {
            u16(d, uint16_t(int16_t(v - prev)));
        } else {
            d.push_back(uint8_t(int8_t(v) - int8_t(prev)));
        }
        prev = v;
    }
    if (s.data_bytes) d.resize(*s.data_bytes, 0);
    return d;
}
inline void song_header(std::vector<uint8_t> &o, const Module &m) {
    text(o, m.magic.value_or("Extended Module: "), 17);
    text(o, m.name, 20);
    u8(o, 0x1a);
    text(o, m.tracker, 20);
    u16(o, m.version);
    const uint32_t h = m.header_size.value_or(276);
    u32(o, h);
    u16(o, m.songlength_override.value_or(uint16_t(m.orders.size())));
    u16(o, m.restart);
    u16(o, m.channels_override.value_or(uint16_t(m.channels)));
    u16(o, m.patterns_override.value_or(uint16_t(m.patterns.size())));
    u16(o, m.instruments_override.value_or(uint16_t(m.instruments.size())));
    u16(o, m.flags);
    u16(o, m.tempo);
    u16(o, m.bpm);
    for (size_t i = 0; i < 256; i++) u8(o, i < m.orders.size() ? m.orders[i] : 0);
    // A header size other than 276 moves the patterns; pad or cut to it.
    o.resize(60 + size_t(h), 0);
}
inline void pattern(std::vector<uint8_t> &o, const Pattern &p, bool pack, bool old) {
    std::vector<uint8_t> packed;
    for (const Cell &c : p.cells) cell(packed, c, pack);
    bool empty = std::all_of(p.cells.begin(), p.cells.end(), [](const Cell &c) {
        return !c.note && !c.instrument && !c.volume && !c.effect && !c.param;
    });
    if (p.packed_override) {
        packed = *p.packed_override;
        empty = packed.empty();
    }
    const uint16_t size = p.packed_size_override.value_or(empty ? 0 : uint16_t(packed.size()));
    const uint32_t length = p.header_length.value_or(old ? 8 : 9);
    const bool shortform = old && length < 9;
    const size_t start = o.size();
    u32(o, length);
    u8(o, p.packing);
    if (shortform) u8(o, p.rows_override.value_or(uint16_t(p.rows - 1)));
    else u16(o, p.rows_override.value_or(uint16_t(p.rows)));
    u16(o, size);
    if (length > o.size() - start) o.resize(start + length, 0);
    if (size) o.insert(o.end(), packed.begin(), packed.end());
}
// An instrument's header and its sample headers.
inline void instrument_headers(std::vector<uint8_t> &o, const Instrument &ins) {
    const size_t start = o.size();
    const uint16_t n = ins.samplecount_override.value_or(uint16_t(ins.samples.size()));
    const uint32_t s = ins.header_size.value_or(n ? 263 : 29);
    const uint32_t sh = ins.sample_header_size.value_or(40);
    u32(o, s);
    text(o, ins.name, 22);
    u8(o, 0);
    u16(o, n);
    if (n) {
        u32(o, sh);
        o.insert(o.end(), ins.notemap.begin(), ins.notemap.end());
        envelope(o, ins.vol);
        envelope(o, ins.pan);
        u8(o, ins.vol.count.value_or(uint8_t(ins.vol.points.size())));
        u8(o, ins.pan.count.value_or(uint8_t(ins.pan.points.size())));
        u8(o, ins.vol.sustain);
        u8(o, ins.vol.loopstart);
        u8(o, ins.vol.loopend);
        u8(o, ins.pan.sustain);
        u8(o, ins.pan.loopstart);
        u8(o, ins.pan.loopend);
        u8(o, ins.vol.flags);
        u8(o, ins.pan.flags);
        u8(o, ins.vibtype);
        u8(o, ins.vibsweep);
        u8(o, ins.vibdepth);
        u8(o, ins.vibrate);
        u16(o, ins.fadeout);
    }
    o.resize(start + s, 0);
    for (const Sample &smp : ins.samples) {
        const size_t at = o.size();
        const uint32_t bytes = smp.sixteen ? 2 : 1;
        u32(o, smp.length_bytes.value_or(uint32_t(smp.pcm.size()) * bytes));
        u32(o, smp.loopstart_bytes.value_or(smp.loopstart * bytes));
        u32(o, smp.looplength_bytes.value_or(smp.looplength * bytes));
        u8(o, smp.volume);
        u8(o, uint8_t(smp.finetune));
        u8(o, smp.looptype | (smp.sixteen ? 0x10 : 0));
        u8(o, smp.pan);
        u8(o, uint8_t(smp.relativenote));
        u8(o, smp.packed ? 0xAD : 0);
        text(o, smp.name, 22);
        if (sh > 40 && sh <= 1024) o.resize(at + sh, 0);
    }
}
inline void instrument_data(std::vector<uint8_t> &o, const Instrument &ins) {
    for (const Sample &smp : ins.samples) {
        std::vector<uint8_t> d = sample_data(smp);
        o.insert(o.end(), d.begin(), d.end());
    }
}
}  // namespace detail

// The whole module as the bytes of an XM file, in the layout of its version.
inline std::vector<uint8_t> write(const Module &m) {
    using namespace detail;
    std::vector<uint8_t> o;
    song_header(o, m);
    if (m.version < 0x0104) {
        for (const Instrument &ins : m.instruments) instrument_headers(o, ins);
        for (const Pattern &p : m.patterns) pattern(o, p, m.pack, true);
        for (const Instrument &ins : m.instruments) instrument_data(o, ins);
        return o;
    }
    for (const Pattern &p : m.patterns) pattern(o, p, m.pack, false);
    for (const Instrument &ins : m.instruments) {
        instrument_headers(o, ins);
        instrument_data(o, ins);
    }
    return o;
}

// An envelope from its points, flags and point indices.
inline Envelope envelope(std::vector<std::pair<uint16_t, uint16_t>> points, uint8_t flags,
                         uint8_t sustain = 0, uint8_t loopstart = 0, uint8_t loopend = 0)
{
    Envelope e;
    e.points = std::move(points);
    e.flags = flags;
    e.sustain = sustain;
    e.loopstart = loopstart;
    e.loopend = loopend;
    return e;
}

// A plain instrument with one sample mapped to every note.
inline Instrument instrument_with(Sample s, std::string name = "") {
    Instrument ins;
    ins.name = std::move(name);
    ins.samples.push_back(std::move(s));
    return ins;
}

// Writes bytes to path: false when the file cannot be written whole.
inline bool save(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace xmw

#endif
