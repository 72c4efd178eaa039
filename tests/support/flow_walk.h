// flow_walk.h - the tests' own reading of an XM song's flow effects (B, D,
// E6, EE, F), sharing nothing with the library: the rows a playback from the
// top plays, the frame each starts at and where each lap ends, for the length
// and row-walk tests; and the fixtures of flow effects they run it on.
#ifndef MIRELO_TEST_FLOW_WALK_H
#define MIRELO_TEST_FLOW_WALK_H

#include "xm_writer.h"

#include <cstdint>
#include <ostream>
#include <vector>

namespace mirelo_test {

// One row as the walk reaches it; tempo and BPM as in use (at least 1).
struct FlowRow {
    int order, row, tempo, bpm;
    uint64_t frame;  // frames before the row, from the top
    int lap;         // laps completed before it
    bool operator==(const FlowRow &) const = default;
};
std::ostream &operator<<(std::ostream &out, const FlowRow &r);

// Walks laps laps of m from its top at rate and returns their frames; rows,
// when not null, gets every row. A lap ends at an (order, row, loop counts)
// already seen in it and the next lap begins with that row; a row's frames
// are its ticks times floor(5 x rate / (2 x BPM)). tracker: the tracker
// mode's flow (a loop that went back starts the next pattern at its start
// row; the row's last EEy counts, at the speed its cells leave).
uint64_t WalkFlow(const xmw::Module &m, int32_t rate, int laps, bool tracker,
                  std::vector<FlowRow> *rows = nullptr);

// One lap of the designed flow.
inline uint64_t WalkLength(const xmw::Module &m, int32_t rate)
{
    return WalkFlow(m, rate, 1, false);
}

struct FlowCase {
    const char *name;
    xmw::Module module;
};

// A module of 4 channels playing orders of patterns patterns of rows rows,
// a note on the first row of pattern 0.
xmw::Module OrdersModule(std::vector<uint8_t> orders, int patterns, int rows);

// One fixture per flow effect, and their mixes.
std::vector<FlowCase> FlowCases();

}  // namespace mirelo_test

#endif
