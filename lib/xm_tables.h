// xm_tables.h - the values of the tick's functions of one small integer (the
// vibrato and auto-vibrato sines, the Amiga note periods, the linear
// table's frequencies) as tables, and the formulas they hold, which the
// tests compare them with over each table's whole domain. Each entry is
// computed by its formula the first time a tick asks for it and kept: no
// sin or pow call for a value met before, and no start-up cost for values
// never met. Entries are atomics, as the length scan may tick beside the
// filling thread; both compute the same value.
#ifndef MIRELO_XM_TABLES_H
#define MIRELO_XM_TABLES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Entries First .. First + Count - 1 of a function whose values lie in
// Low .. Low + 2^32 - 2, each stored as value - Low + 1; 0 marks an entry
// not computed yet, so a zero-filled table needs no start-up.
template <int64_t First, size_t Count, int64_t Low>
struct TUNORA_XMTABLE {
    std::atomic<uint32_t> entry[Count];  // 0: not computed; else value - Low + 1

    static bool Holds(int64_t i) { return i >= First && i < First + int64_t(Count); }

    template <typename Formula>
    int64_t Get(int64_t i, Formula formula)
    {
        std::atomic<uint32_t> &e = entry[static_cast<size_t>(i - First)];
        uint32_t stored = e.load(std::memory_order_relaxed);
        if (stored == 0) {
            stored = static_cast<uint32_t>(formula(i) - Low + 1);
            e.store(stored, std::memory_order_relaxed);
        }
        return static_cast<int64_t>(stored) - 1 + Low;
    }
};

// |sin(pos x 2 x 0.049087375) x 256|, truncated: 0..255 (vibrato, tremolo).
int32_t TUNORA_XM_ModulationSineFormula(int32_t pos);
int32_t TUNORA_XM_ModulationSine(int32_t pos);
// sin(pos x 0.0245436875f) x 64, truncated: -64..64 (auto-vibrato).
int32_t TUNORA_XM_AutoVibratoSineFormula(int32_t pos);
int32_t TUNORA_XM_AutoVibratoSine(int32_t pos);
// 13.375 x 2^((132 - k) x 1/12), truncated: the Amiga period of note k.
int64_t TUNORA_XM_AmigaNotePeriodFormula(int32_t k);
int64_t TUNORA_XM_AmigaNotePeriod(int32_t k);
// 8363 x 2^((4608 - sum) x 1/768), truncated and held to 32 bits: the linear
// table's frequency of the period sum period - perioddelta.
int32_t TUNORA_XM_LinearFrequencyFormula(int64_t sum);
int32_t TUNORA_XM_LinearFrequency(int64_t sum);

// The tables' domains: the vibrato positions (signed 8-bit), the
// auto-vibrato positions (0..255), the notes a song can ask for with their
// arpeggio offsets, and the period sums of the tracker's 13 octaves with a
// margin for arpeggios and vibratos below the lowest period. Outside them
// the formula is computed.
constexpr int64_t TUNORA_XM_SINEFIRST = -128;
constexpr size_t TUNORA_XM_SINECOUNT = 256;
constexpr int64_t TUNORA_XM_AUTOSINEFIRST = 0;
constexpr size_t TUNORA_XM_AUTOSINECOUNT = 256;
constexpr int64_t TUNORA_XM_AMIGAFIRST = 0;
constexpr size_t TUNORA_XM_AMIGACOUNT = 256;
constexpr int64_t TUNORA_XM_LINEARFIRST = -1024;
constexpr size_t TUNORA_XM_LINEARCOUNT = 11264;

#endif
