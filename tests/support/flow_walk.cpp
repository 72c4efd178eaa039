// flow_walk.cpp - the tests' independent walk of the flow effects, and the
// flow fixtures it is compared on.
#include "flow_walk.h"

#include "player_trace.h"

#include <algorithm>
#include <set>

namespace mirelo_test {
namespace {

using xmw::Cell;

Cell Fx(uint8_t effect, uint8_t param)
{
    return Cell{.effect = effect, .param = param};
}

Cell Loop(uint8_t y)
{
    return Fx(xmw::FX_EXTENDED, uint8_t(0x60 | y));
}

// Where the walk stands at the start of a row.
struct Flow {
    int order = 0, row = 0, tempo = 0, bpm = 0;
    std::vector<int> looprow, loopcount;
    int loopnextrow = 0;  // tracker mode: the row the next pattern starts at
    // tracker mode: the row planned next is a loop's, entered even past its
    // pattern's end (where it plays as an empty row)
    bool looped = false;
};

int RowsAt(const xmw::Module &m, int order)
{
    return m.patterns[m.orders[size_t(order)]].rows;
}

// The row's cells: the speed they set, where they send the song (-1: on to
// the next row) and the loops they count. Returns the row's ticks.
int PlayRow(const xmw::Module &m, Flow &f, bool tracker, int &nextorder, int &nextrow)
{
    const int songlength = int(m.orders.size());
    const xmw::Pattern &p = m.patterns[m.orders[size_t(f.order)]];
    // The row's own cells throughout: a loop's jump back moves f.row, and
    // the cells of the channels after it are still this row's.
    const size_t row = size_t(f.row);
    int delay = 0, delayrepeats = 0;
    bool jumped = false;
    f.looped = false;
    // a row past the pattern's end has no cells
    for (int c = 0; c < m.channels && f.row < p.rows; c++) {
        const Cell &cell = p.cells[row * size_t(m.channels) + size_t(c)];
        const int x = cell.param >> 4, y = cell.param & 15;
        // tracker mode: F00 is no speed
        if (cell.effect == xmw::FX_SPEED && !(tracker && cell.param == 0))
            (cell.param < 32 ? f.tempo : f.bpm) = cell.param;
        if (cell.effect == xmw::FX_JUMP) {
            nextrow = 0;
            f.looped = false;
            nextorder = cell.param < songlength ? cell.param : 0;
            jumped = true;
        }
        if (cell.effect == xmw::FX_BREAK) {
            nextrow = 10 * x + y > 63 ? 0 : 10 * x + y;
            f.looped = false;
            if (!jumped) nextorder = f.order + 1;
            if (nextorder >= songlength) nextorder = 0;
        }
        if (cell.effect == xmw::FX_EXTENDED && x == 6 && y == 0) f.looprow[size_t(c)] = f.row;
        if (cell.effect == xmw::FX_EXTENDED && x == 6 && y > 0) {
            int &count = f.loopcount[size_t(c)];
            count = count == 0 ? y : count - 1;
            if (count != 0) f.row = f.looprow[size_t(c)] - 1;
            if (count != 0 && tracker) {
                f.loopnextrow = f.looprow[size_t(c)];
                f.looped = true;
            }
            // tracker mode: after a break or jump in an earlier channel, the
            // loop's row is where the next pattern starts
            if (count != 0 && tracker && nextrow != -1) nextrow = f.looprow[size_t(c)];
        }
        if (cell.effect == xmw::FX_EXTENDED && x == 14) {
            delay = f.tempo * y;
            delayrepeats = y;
        }
    }
    if (tracker) delay = f.tempo * delayrepeats;
    return std::max(1, f.tempo + delay);
}

// On to the row the last one chose: the next row, past the pattern's end the
// next order (after the last, the restart position). A row the pattern lacks
// is row 0, but in tracker mode a loop's row is entered as it is: its jump
// back stays in the pattern, and the next pattern starts there.
void Advance(const xmw::Module &m, Flow &f, bool tracker, int nextorder, int nextrow)
{
    const int songlength = int(m.orders.size());
    if (nextrow != -1) {
        if (tracker) f.loopnextrow = 0;
    } else {
        nextrow = f.row + 1;
        if (nextrow >= RowsAt(m, f.order) && !(tracker && f.looped)) {
            nextorder = f.order + 1 >= songlength ? m.restart : f.order + 1;
            nextrow = tracker ? f.loopnextrow : 0;
            f.looped = tracker;
            f.loopnextrow = 0;
        }
    }
    if (nextorder >= 0) f.order = nextorder;
    f.row = nextrow >= RowsAt(m, f.order) && !f.looped ? 0 : nextrow;
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const FlowRow &r)
{
    return out << "order " << r.order << " row " << r.row << " tempo " << r.tempo
               << " bpm " << r.bpm << " frame " << r.frame << " lap " << r.lap;
}

uint64_t WalkFlow(const xmw::Module &m, int32_t rate, int laps, bool tracker,
                  std::vector<FlowRow> *rows)
{
    Flow f;
    f.tempo = m.tempo;
    f.bpm = m.bpm;
    f.looprow.assign(size_t(m.channels), 0);
    f.loopcount.assign(size_t(m.channels), 0);
    std::set<std::vector<int>> seen;
    uint64_t frames = 0;
    for (int lap = 0;;) {
        std::vector<int> key{f.order, f.row, f.loopnextrow};
        key.insert(key.end(), f.loopcount.begin(), f.loopcount.end());
        if (!seen.insert(key).second) {
            if (++lap == laps) return frames;
            seen = {key};
        }
        const int order = f.order, row = f.row;
        int nextorder = -1, nextrow = -1;
        const int ticks = PlayRow(m, f, tracker, nextorder, nextrow);
        const int bpm = std::max(1, f.bpm);
        if (rows) rows->push_back({order, row, std::max(1, f.tempo), bpm, frames, lap});
        frames += uint64_t(ticks) * uint64_t(5 * rate / (2 * bpm));
        Advance(m, f, tracker, nextorder, nextrow);
    }
}

xmw::Module OrdersModule(std::vector<uint8_t> orders, int patterns, int rows)
{
    xmw::Module m = OnePatternModule({{0, 0, Cell{.note = 49, .instrument = 1}}}, rows, 4);
    for (int p = 1; p < patterns; p++) m.add_pattern(rows);
    m.orders = std::move(orders);
    return m;
}

std::vector<FlowCase> FlowCases()
{
    std::vector<FlowCase> cases;
    cases.push_back({"plain", OrdersModule({0, 1, 0}, 2, 16)});
    xmw::Module speed = OrdersModule({0, 1}, 2, 16);
    PutCells(speed, 0, {{3, 1, Fx(xmw::FX_SPEED, 3)}, {9, 2, Fx(xmw::FX_SPEED, 200)}});
    PutCells(speed, 1, {{5, 0, Fx(xmw::FX_SPEED, 33)}, {6, 3, Fx(xmw::FX_SPEED, 0)}});
    cases.push_back({"speed and BPM", speed});
    xmw::Module brk = OrdersModule({0, 1, 0}, 2, 16);
    PutCells(brk, 0, {{4, 2, Fx(xmw::FX_BREAK, 0x08)}});
    cases.push_back({"pattern break", brk});
    xmw::Module jump = OrdersModule({0, 1, 1}, 2, 16);
    PutCells(jump, 1, {{10, 3, Fx(xmw::FX_JUMP, 0)}});
    cases.push_back({"jump back", jump});
    xmw::Module loops = OrdersModule({0, 1}, 2, 16);
    PutCells(loops, 0, {{2, 1, Loop(0)}, {7, 1, Loop(3)}, {9, 2, Loop(0)}, {12, 2, Loop(2)}});
    cases.push_back({"pattern loops", loops});
    xmw::Module delay = OrdersModule({0}, 1, 16);
    PutCells(delay, 0, {{1, 0, Fx(xmw::FX_EXTENDED, 0xE2)}, {5, 1, Fx(xmw::FX_SPEED, 4)},
                        {5, 2, Fx(xmw::FX_EXTENDED, 0xE3)}});
    cases.push_back({"pattern delay", delay});
    xmw::Module restart = OrdersModule({0, 1, 0, 1}, 2, 8);
    restart.restart = 1;
    PutCells(restart, 1, {{7, 0, Fx(xmw::FX_SPEED, 90)}});
    cases.push_back({"restart position", restart});
    xmw::Module tempo0 = OrdersModule({0}, 1, 16);
    PutCells(tempo0, 0, {{2, 0, Fx(xmw::FX_SPEED, 0)}, {10, 0, Fx(xmw::FX_SPEED, 5)}});
    cases.push_back({"tempo 0", tempo0});
    // The modes part: the delay counts the speed before its cell or after
    // the row's; a break after a loop leaves no start row for the next pattern.
    xmw::Module delayfirst = OrdersModule({0, 0}, 1, 8);
    PutCells(delayfirst, 0, {{3, 0, Fx(xmw::FX_EXTENDED, 0xE2)}, {3, 1, Fx(xmw::FX_SPEED, 3)}});
    cases.push_back({"pattern delay before a speed", delayfirst});
    xmw::Module loopbreak = OrdersModule({0, 1, 0}, 2, 16);
    PutCells(loopbreak, 0, {{4, 1, Loop(0)}, {6, 1, Loop(1)}, {12, 2, Fx(xmw::FX_BREAK, 0x02)}});
    cases.push_back({"pattern loop, then a break", loopbreak});
    // A loop's jump back and a break in a later channel of the same row: the
    // break is that row's (row 3's speed is not), in both modes.
    xmw::Module loopthenbreak = OrdersModule({0, 1, 0}, 2, 16);
    PutCells(loopthenbreak, 0, {{3, 2, Fx(xmw::FX_SPEED, 3)}, {4, 0, Loop(0)}, {6, 0, Loop(1)},
                                {6, 1, Fx(xmw::FX_BREAK, 0x02)}});
    cases.push_back({"pattern loop and a break in one row", loopthenbreak});
    // A break and a loop's jump back in a later channel of the same row: in
    // tracker mode the next pattern starts at the loop's row 4.
    xmw::Module breakthenloop = OrdersModule({0, 1, 0}, 2, 16);
    PutCells(breakthenloop, 0, {{4, 1, Loop(0)}, {6, 0, Fx(xmw::FX_BREAK, 0x02)}, {6, 1, Loop(1)}});
    cases.push_back({"a break and a pattern loop in one row", breakthenloop});
    // In tracker mode a loop's row past a pattern's end plays as an empty
    // row, then the next order: pattern 0's loop at row 5 sends the 4-row
    // pattern 1 to its row 5; pattern 1's loop, with no start row of its
    // own, goes back to pattern 0's row 5, past its end.
    xmw::Module overflow = OrdersModule({0, 1, 1}, 1, 8);
    overflow.add_pattern(4);
    PutCells(overflow, 0, {{5, 1, Loop(0)}, {6, 1, Loop(1)}});
    PutCells(overflow, 1, {{1, 1, Loop(1)}});
    cases.push_back({"a pattern loop's row past the next pattern's end", overflow});
    return cases;
}

}  // namespace mirelo_test
