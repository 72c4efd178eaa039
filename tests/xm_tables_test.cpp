// The tick's tables (lib/xm_tables.h) against the formulas they hold: every
// entry of each table's domain, read while it is computed and read again
// from the table, plus a margin on both sides where the formula itself is
// computed; and a concurrent first use, which must give the same values.
#include "xm_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TableCase {
    const char *name;
    int64_t first, count;          // the table's domain
    int64_t (*table)(int64_t);     // the tabled call
    int64_t (*formula)(int64_t);   // the expression the rules give
};

const TableCase kTables[] = {
    {"ModulationSine", TUNORA_XM_SINEFIRST, int64_t(TUNORA_XM_SINECOUNT),
     [](int64_t i) -> int64_t { return TUNORA_XM_ModulationSine(int32_t(i)); },
     [](int64_t i) -> int64_t { return TUNORA_XM_ModulationSineFormula(int32_t(i)); }},
    {"AutoVibratoSine", TUNORA_XM_AUTOSINEFIRST, int64_t(TUNORA_XM_AUTOSINECOUNT),
     [](int64_t i) -> int64_t { return TUNORA_XM_AutoVibratoSine(int32_t(i)); },
     [](int64_t i) -> int64_t { return TUNORA_XM_AutoVibratoSineFormula(int32_t(i)); }},
    {"AmigaNotePeriod", TUNORA_XM_AMIGAFIRST, int64_t(TUNORA_XM_AMIGACOUNT),
     [](int64_t i) -> int64_t { return TUNORA_XM_AmigaNotePeriod(int32_t(i)); },
     [](int64_t i) -> int64_t { return TUNORA_XM_AmigaNotePeriodFormula(int32_t(i)); }},
    {"LinearFrequency", TUNORA_XM_LINEARFIRST, int64_t(TUNORA_XM_LINEARCOUNT),
     [](int64_t i) -> int64_t { return TUNORA_XM_LinearFrequency(i); },
     [](int64_t i) -> int64_t { return TUNORA_XM_LinearFrequencyFormula(i); }},
};

class Tables : public ::testing::TestWithParam<TableCase> {};

TEST_P(Tables, EveryEntryIsItsFormula)
{
    const TableCase &t = GetParam();
    constexpr int64_t kMargin = 300;
    for (int64_t i = t.first - kMargin; i < t.first + t.count + kMargin; i++) {
        const int64_t expected = t.formula(i);
        ASSERT_EQ(t.table(i), expected) << t.name << " at " << i << ", first use";
        ASSERT_EQ(t.table(i), expected) << t.name << " at " << i << ", from the table";
    }
}

// Threads racing to fill the same entries all read the formula's values
// (under the thread sanitizer: without a data race).
TEST_P(Tables, ConcurrentFirstUseAgrees)
{
    const TableCase &t = GetParam();
    std::vector<std::vector<int64_t>> seen(4);
    std::vector<std::thread> threads;
    for (std::vector<int64_t> &values : seen)
        threads.emplace_back([&t, &values] {
            for (int64_t i = t.first + t.count - 1; i >= t.first; i--) values.push_back(t.table(i));
        });
    for (std::thread &thread : threads) thread.join();
    for (const std::vector<int64_t> &values : seen)
        for (int64_t k = 0; k < t.count; k++)
            ASSERT_EQ(values[size_t(k)], t.formula(t.first + t.count - 1 - k)) << t.name;
}

INSTANTIATE_TEST_SUITE_P(All, Tables, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<TableCase> &info) {
                             return std::string(info.param.name);
                         });

// The ranges the tables' encodings rely on hold at their ends: the sines'
// peaks, the lowest note's period and the frequencies' saturation.
TEST(TablesRange, ValuesAtTheEdges)
{
    EXPECT_EQ(TUNORA_XM_ModulationSine(-16), 255);
    EXPECT_EQ(TUNORA_XM_ModulationSine(16), 255);
    EXPECT_EQ(TUNORA_XM_AutoVibratoSine(64), 63);
    EXPECT_EQ(TUNORA_XM_AutoVibratoSine(192), -63);
    EXPECT_EQ(TUNORA_XM_AmigaNotePeriod(0), 27392);
    EXPECT_EQ(TUNORA_XM_AmigaNotePeriod(255), 0);
    EXPECT_EQ(TUNORA_XM_LinearFrequency(4608), 8363);
    EXPECT_EQ(TUNORA_XM_LinearFrequency(-20000), 2147483647);
}

}  // namespace
