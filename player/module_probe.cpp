// module_probe.cpp - the player's own walk over an XM file, for the names and
// the reasons the library does not give (it only answers "loaded or not").
// Follows the loader's reading order so both agree on where things are.
#include "module_probe.h"


namespace mirelo_player {
namespace {

constexpr size_t kHeaderEnd = 60 + 4 + 6 + 2 + 264;  // the loader always reads this far

// Bounds-checked little-endian reads over the whole file in memory.
struct Reader {
    const std::vector<uint8_t> &bytes;
    bool has(uint64_t at, uint64_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
    uint8_t u8(uint64_t at) const { return has(at, 1) ? bytes[at] : 0; }
    uint16_t u16(uint64_t at) const { return uint16_t(u8(at) | u8(at + 1) << 8); }
    uint32_t u32(uint64_t at) const { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; }
    std::string name(uint64_t at, size_t n) const
    {
        if (!has(at, n)) return {};
        return CleanName(bytes.data() + at, n);
    }
};

// Bytes one packed pattern takes, decoding notes as the loader does (the
// stored packed size does not bound the reading); stops at the file's end.
uint64_t PatternDataEnd(const Reader &r, uint64_t at, uint64_t notes)
{
    for (uint64_t i = 0; i < notes && at < r.bytes.size(); i++) {
        const uint8_t b = r.bytes[at++];
        if (b & 0x80) {
            for (int bit = 0; bit < 5; bit++) at += (b >> bit) & 1;
        } else {
            at += 4;
        }
    }
    return at;
}

void WalkPatterns(const Reader &r, ModuleInfo &m, uint64_t &at)
{
    const uint64_t channels = m.channels > 0 ? uint64_t(m.channels) : 0;
    for (int32_t i = 0; i < m.patterns; i++) {
        if (!r.has(at, 9)) {
            at += 9;
            return;
        }
        const uint16_t rows = r.u16(at + 5);
        const uint16_t packed = r.u16(at + 7);
        at += 9;
        if (packed != 0) at = PatternDataEnd(r, at, channels * rows);
        if (at > r.bytes.size()) return;
    }
}

void WalkInstruments(const Reader &r, ModuleInfo &m, uint64_t &at)
{
    for (int32_t i = 0; i < m.instruments; i++) {
        const uint64_t start = at;
        if (!r.has(start, 29)) {
            at = start + 29;
            return;
        }
        const uint32_t size = r.u32(start);
        InstrumentInfo ins;
        ins.name = r.name(start + 4, 22);
        const uint16_t count = r.u16(start + 27);
        if (count > 16) {
            m.problem = "instrument " + std::to_string(i + 1) + " has " + std::to_string(count) +
                        " samples (at most 16)";
            at = start + 29;
            m.instrument.push_back(std::move(ins));
            return;
        }
        // With samples the loader reads the header up to the fadeout, whatever
        // size the instrument claims, before it seeks to start + size.
        uint64_t needed = start + (count ? 241 : 29);
        at = start + size;
        uint64_t data = 0;
        for (uint16_t j = 0; j < count; j++) {
            const uint64_t h = at + 40ull * j;
            SampleInfo s;
            const uint32_t length = r.u32(h);
            const uint8_t type = r.u8(h + 14);
            s.bits = (type & 0x10) ? 16 : 8;
            s.frames = s.bits == 16 ? length >> 1 : length;
            s.loop = (type & 2) ? 2 : (type & 1) ? 1 : 0;
            if (r.u32(h + 8) == 0) s.loop = 0;
            s.name = r.name(h + 18, 22);
            data += uint64_t(s.frames) * (s.bits / 8);
            ins.samples.push_back(std::move(s));
        }
        at += 40ull * count + data;
        if (at < needed) at = needed;
        m.instrument.push_back(std::move(ins));
        if (at > r.bytes.size()) return;
    }
}

}  // namespace

std::string CleanName(const uint8_t *bytes, size_t n)
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = bytes[i];
        s[i] = c < 0x20 || c == 0x7f ? ' ' : c > 0x7e ? '?' : char(c);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

ModuleInfo ProbeModule(const std::vector<uint8_t> &bytes)
{
    const Reader r{bytes};
    ModuleInfo m;
    m.size = bytes.size();
    m.title = r.name(17, 20);
    m.tracker = r.name(38, 20);
    m.version = r.u16(58);
    m.songlength = int16_t(r.u16(64));
    m.restart = int16_t(r.u16(66));
    m.channels = int16_t(r.u16(68));
    m.patterns = r.u16(70);
    m.instruments = int16_t(r.u16(72));
    m.flags = r.u16(74);
    m.tempo = int16_t(r.u16(76));
    m.bpm = int16_t(r.u16(78));
    if (!r.has(0, kHeaderEnd)) {
        m.needed = kHeaderEnd;
        return m;
    }
    // Patterns start at 60 + header size, even when that is inside the order
    // table: the loader seeks there unchanged.
    uint64_t at = 60 + uint64_t(r.u32(60));
    WalkPatterns(r, m, at);
    if (at <= r.bytes.size()) WalkInstruments(r, m, at);
    m.needed = at > kHeaderEnd ? at : kHeaderEnd;
    return m;
}

}  // namespace mirelo_player
