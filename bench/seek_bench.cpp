// seek_bench.cpp - seeking and the length scan on a generated 5-minute
// 32-channel song: TUNORA_GetLength (the ticks alone), a seek to frames
// spread over the song (the first ones take the seek points), the slowest
// seek, to the frame just
// before a seek point, which walks the most blocks, and seeks far past the
// first lap of the song repeating forever (a million laps in, and the
// largest frame, refused). Then the walks of the fuzz findings and of
// crafted header speeds at their extremes: load, length scan, row walk and
// a start at an order the first lap never reaches, each on its own.
#include "bench_modules.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "regression_modules.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRate = 44100;
constexpr int kFiveMinutes = 40;  // orders: 40 x 7.68 s = 5:07

const std::vector<uint8_t> &Song()
{
    static const std::vector<uint8_t> bytes = xmw::write(benchsong::Make(32, kFiveMinutes));
    return bytes;
}

void BM_Length(benchmark::State &state)
{
    benchbytes::InitOffline(kRate);
    TUNORA_SONG *song = benchbytes::Load(Song());
    TUNORA_LENGTH length{};
    for (auto _ : state) benchmark::DoNotOptimize(TUNORA_GetLength(song, kRate, &length));
    TUNORA_FreeSong(song);
    state.counters["song_s"] = double(length.frames) / kRate;
    state.counters["ms_per_scan"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Where the seeks go: frames spread over the song; the last frame before a
// seek point (one a second), the most blocks walked; on the song repeating
// forever, a million laps in (the laps after the second passed over by
// arithmetic) or the largest frame (refused at once).
enum class Target { Anywhere, BeforeAPoint, MillionLapsIn, Largest };

void BM_Seek(benchmark::State &state, Target where)
{
    benchbytes::InitOffline(kRate);
    TUNORA_SONG *song = benchbytes::Load(Song());
    TUNORA_LENGTH length{};
    TUNORA_GetLength(song, kRate, &length);
    TUNORA_SetRepeat(song, -1);
    TUNORA_StartRender(song);
    std::mt19937_64 random(1);
    const uint64_t interval = 50 * uint64_t(VOXLER_BlockSize);
    int16_t pcm[2 * 64];
    for (auto _ : state) {
        uint64_t target = random() % (length.frames - interval);
        if (where == Target::BeforeAPoint) target = (target / interval + 1) * interval - 1;
        if (where == Target::MillionLapsIn) target += length.frames * 1000000;
        if (where == Target::Largest) target = UINT64_MAX;
        if (TUNORA_Seek(song, target) != (where != Target::Largest))
            state.SkipWithError("seek not as expected");
        state.PauseTiming();
        TUNORA_Render(pcm, 64);
        state.ResumeTiming();
    }
    TUNORA_FreeSong(song);
    state.counters["ms_per_seek"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The modules whose walks are the longest a header can ask for: the fuzz
// findings, and the speeds of the timeouts' shape (every row of a 30-order
// first lap new, order 30 never reached) at their extremes.
struct Extreme {
    std::string name;
    std::vector<uint8_t> bytes;
};

const std::vector<Extreme> &Extremes()
{
    static const std::vector<Extreme> all = [] {
        std::vector<Extreme> list;
        for (const regressions::Named &found : regressions::All())
            list.push_back({std::string("found/") + found.name, found.module()});
        for (const uint16_t tempo : {uint16_t(1), uint16_t(31), uint16_t(32767)})
            for (const uint16_t bpm : {uint16_t(32), uint16_t(255), uint16_t(32767)})
                list.push_back({"speeds/tempo" + std::to_string(tempo) + "_bpm" + std::to_string(bpm),
                                regressions::HeaderSpeedsInTheThousandsBeforeAnUnreachedOrder(tempo, bpm)});
        return list;
    }();
    return all;
}

enum class Walk { Load, Length, Rows, StartAt };

bool CountRow(const TUNORA_ROWEVENT *, void *user)
{
    ++*static_cast<int64_t *>(user);
    return true;
}

void BM_ExtremeWalk(benchmark::State &state, size_t which, Walk walk)
{
    const Extreme &e = Extremes()[which];
    benchbytes::InitOffline(kRate);
    TUNORA_SONG *song = benchbytes::Load(e.bytes);
    if (!song && walk != Walk::Load) {
        state.SkipWithError("does not load");
        return;
    }
    TUNORA_LENGTH length{};
    int64_t rows = 0;
    for (auto _ : state) {
        switch (walk) {
        case Walk::Load: TUNORA_FreeSong(benchbytes::Load(e.bytes)); break;
        case Walk::Length: TUNORA_GetLength(song, kRate, &length); break;
        case Walk::Rows:
            TUNORA_SetRepeat(song, 0);
            TUNORA_WalkRows(song, kRate, CountRow, &rows);
            break;
        case Walk::StartAt: TUNORA_StartRenderAt(song, 30); break;
        }
    }
    if (walk == Walk::Length) state.counters["song_s"] = double(length.frames) / kRate;
    TUNORA_FreeSong(song);
    state.counters["ms_per_call"] = benchmark::Counter(
        1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

int Register()
{
    benchmark::RegisterBenchmark("Length/gen32_5min", BM_Length)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    const std::pair<Target, const char *> targets[] = {
        {Target::Anywhere, "anywhere"}, {Target::BeforeAPoint, "before_a_point"},
        {Target::MillionLapsIn, "forever_a_million_laps_in"},
        {Target::Largest, "forever_largest_frame"}};
    for (const auto &[target, name] : targets)
        benchmark::RegisterBenchmark((std::string("Seek/gen32_5min/") + name).c_str(), BM_Seek,
                                     target)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    const std::pair<Walk, const char *> walks[] = {
        {Walk::Load, "load"}, {Walk::Length, "length"}, {Walk::Rows, "rows"},
        {Walk::StartAt, "start_at_order_30"}};
    for (size_t i = 0; i < Extremes().size(); i++)
        for (const auto &[walk, name] : walks)
            benchmark::RegisterBenchmark(("Walk/" + Extremes()[i].name + "/" + name).c_str(),
                                         BM_ExtremeWalk, i, walk)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.1);
    return 0;
}
const int registered = Register();

}  // namespace
