// Tests of the tick sequencer and of row processing on tick 0
// (lib/xm_player.cpp): which rows play for how many ticks, and what a row's
// cells do to a music channel on the row's first tick.
#include "memory_module.h"
#include "player_trace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using mirelo_test::Put;
using xmw::Cell;

// Builds small XM modules in memory, loads them as songs, ticks them with TUNORA_UpdateXM and
// compares what the player did with tables of expected values. The tests that drive a song
// themselves serialize a module, load the bytes, change song fields if needed, call StartTicking,
// tick, read the results and then free the song. Channel state is read from the global
// TUNORA_Channel array, so it describes the song being ticked at that moment. The sequencer tests
// look at which row each call plays, the row tests at one channel's fields, and the last table
// runs the same module in two playback modes.
constexpr uint8_t C4 = xmw::note(4, 0);  // 49
// Two semitones above C4. At 64 period units a semitone the linear period is 4608 - 2 x 64 = 4480,
// the value the portamento cases expect.
constexpr uint8_t D4 = xmw::note(4, 2);  // 51

// ---------------------------------------------------------------------------
// The sequencer: a walk of rows, each with the number of ticks it lasted.
// ---------------------------------------------------------------------------

struct RowSpan {
    // Holds the position whose cells were processed and the calls spent on it, so a pattern delay
    // shows up as a larger tick count and not as a repeated row.
    int order, row, ticks;
    // The memberwise comparison is what lets EXPECT_EQ compare whole walks.
    bool operator==(const RowSpan &) const = default;
};

// Used for the failure message, since a mismatch is easier to find in two walks printed one above
// the other: {0, 1, 18} prints as "(0,1)x18 ".
std::string Show(const std::vector<RowSpan> &walk)
{
    std::ostringstream s;
    for (const RowSpan &r : walk) s << "(" << r.order << "," << r.row << ")x" << r.ticks << " ";
    return s.str();
}

// Calls the tick function `calls` times and groups the calls by the row
// that each tick 0 processed.
std::vector<RowSpan> Walk(const xmw::Module &m, int calls, void (*tweak)(TUNORA_SONG *))
{
    // A failed load or start returns an empty walk. Every expected walk has at least one row, so
    // such a failure shows up as a mismatch.
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    std::vector<RowSpan> walk;
    if (!song) return walk;
    // The tweak comes after loading and before the start, so it can give the song values that the
    // module was not written with, and the start already sees them.
    if (tweak) tweak(song);
    if (mirelo_test::StartTicking(song)) {
        for (int i = 0; i < calls; i++) {
            // The tick must be read before the call, because the call moves it on. The position is
            // read after the call, because cellrow names the row whose cells that call processed,
            // even when a jump or loop in the row has already moved the next position.
            const bool first = song->tick == 0;
            TUNORA_UpdateXM(song);
            if (first) walk.push_back({song->order, song->cellrow, 0});
            // Needs the first call to find tick 0, as it does right after the start. Otherwise the
            // walk would still be empty here and back() would have no element.
            walk.back().ticks++;
        }
    }
    TUNORA_FreeSong(song);
    return walk;
}

// A song of `orders` order entries over patterns of the given row counts,
// tempo `tempo`; cells go to the given patterns.
struct PatternCells {
    int pattern;
    std::vector<Put> cells;
};
// The cells are put in last because they go into patterns that must already have been added.
// Modules have two channels, so a case can place two effects in one row and choose which is
// processed first. The default restart of 0 makes the song loop to its beginning.
xmw::Module Song(std::vector<uint8_t> orders, std::vector<int> rows, int tempo,
                 std::vector<PatternCells> cells = {}, uint16_t restart = 0)
{
    xmw::Module m;
    m.channels = 2;
    m.tempo = uint16_t(tempo);
    m.restart = restart;
    m.orders = std::move(orders);
    for (int r : rows) m.add_pattern(r);
    // One looping sample as instrument 1, for the cells that start a note.
    m.instruments.push_back(xmw::instrument_with(mirelo_test::LoopSample()));
    for (const PatternCells &pc : cells) mirelo_test::PutCells(m, pc.pattern, pc.cells);
    return m;
}

// A cell with an effect and nothing else, so it starts no note and leaves the instrument alone.
Cell Fx(uint8_t effect, uint8_t param) { return Cell{.effect = effect, .param = param}; }

struct WalkCase {
    const char *name;
    xmw::Module module;
    // Equals the sum of the ticks in the expected walk. When the calls end inside a row, that last
    // row is expected with just the ticks it got.
    int calls;
    std::vector<RowSpan> expected;
    void (*tweak)(TUNORA_SONG *) = nullptr;  // applied to the loaded song
};

// Repeats rows first..last of `order`, `ticks` ticks each.
std::vector<RowSpan> Rows(int order, int first, int last, int ticks)
{
    // The range includes both ends, so Rows(0, 4, 7, 1) is four rows; a first above last gives
    // none.
    std::vector<RowSpan> v;
    for (int r = first; r <= last; r++) v.push_back({order, r, ticks});
    return v;
}
std::vector<RowSpan> Join(std::initializer_list<std::vector<RowSpan>> parts)
{
    std::vector<RowSpan> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// A case adds up to its number of calls, and many run a little past the point of interest to show
// where playback goes next. In the cell lists the numbers are row and channel, and the channels of
// a row are processed in ascending order, which the cases with two effects in a row depend on.
std::vector<WalkCase> WalkCases()
{
    using namespace xmw;
    std::vector<WalkCase> v;
    // Four rows of 3 ticks make 12 calls an order and 24 for both; the last 3 calls show the wrap
    // to order 0.
    v.push_back({"plain pattern: every row once, tempo ticks each, then the next order",
                 Song({0, 0}, {4}, 3), 27,
                 Join({Rows(0, 0, 3, 3), Rows(1, 0, 3, 3), {{0, 0, 3}}})});
    // With restart 1 order 0 is heard once: 6 calls play the three orders, and the other 3 play
    // order 1 and the first row of order 2.
    v.push_back({"after the last order playback continues at restartpos",
                 Song({0, 1, 2}, {2, 2, 2}, 1, {}, 1), 9,
                 Join({Rows(0, 0, 1, 1),
                       Rows(1, 0, 1, 1),
                       Rows(2, 0, 1, 1),
                       Rows(1, 0, 1, 1),
                       {{2, 0, 1}}})});
    // The song has orders 0 to 2, so 3 is the smallest position past the end. It is set on the
    // loaded song so that the sequencer meets exactly this value.
    v.push_back({"a restartpos past the song continues at order 0", Song({0, 1, 2}, {2, 2, 2}, 1),
                 8, Join({Rows(0, 0, 1, 1), Rows(1, 0, 1, 1), Rows(2, 0, 1, 1), Rows(0, 0, 1, 1)}),
                 [](TUNORA_SONG *s) { s->restartpos = 3; }});
    v.push_back({"a negative restartpos continues at order 0", Song({0, 1}, {2, 2}, 1), 6,
                 Join({Rows(0, 0, 1, 1), Rows(1, 0, 1, 1), Rows(0, 0, 1, 1)}),
                 [](TUNORA_SONG *s) { s->restartpos = -2; }});
    // F00 in row 0 takes effect in that same row, so it lasts 1 tick and not the header's 6. The
    // four rows take four calls and the pattern wraps on the fifth.
    v.push_back({"tempo 0 (F00) makes every call a new row",
                 Song({0}, {4}, 6, {{0, {{0, 0, Fx(FX_SPEED, 0)}}}}), 6,
                 Join({Rows(0, 0, 3, 1), Rows(0, 0, 1, 1)})});
    // The row is played for its own length plus two repeats: (2 + 1) x 6 = 18. After the wrap, 6
    // calls go to row 0 and the last 6 end inside row 1, which is why it is listed with 6 ticks
    // the second time.
    v.push_back({"EE2 at tempo 6 lasts 18 ticks",
                 Song({0}, {3}, 6, {{0, {{1, 0, Fx(FX_EXTENDED, 0xE2)}}}}),
                 42,
                 {{0, 0, 6}, {0, 1, 18}, {0, 2, 6}, {0, 0, 6}, {0, 1, 6}}});
    // Channel 0 sets tempo 3 before channel 1 reads the delay, so row 1 lasts (2 + 1) x 3 = 9
    // ticks. With the old tempo it would last 18.
    v.push_back({"EE2 after F03 in the same row takes the new tempo",
                 Song({0}, {3}, 6, {{0, {{1, 0, Fx(FX_SPEED, 3)}, {1, 1, Fx(FX_EXTENDED, 0xE2)}}}}),
                 15,
                 {{0, 0, 6}, {0, 1, 9}}});
    // The break sits on the second channel, and its row still plays its full tick before the next
    // order begins at row 5.
    v.push_back({"pattern break to row 5 plays row 5 of the next order",
                 Song({0, 1}, {8, 8}, 1, {{0, {{2, 1, Fx(FX_BREAK, 0x05)}}}}), 6,
                 Join({Rows(0, 0, 2, 1), Rows(1, 5, 7, 1)})});
    v.push_back({"position jump to order 3 plays its row 0",
                 Song({0, 1, 2, 3}, {4, 4, 4, 4}, 1, {{0, {{1, 0, Fx(FX_JUMP, 3)}}}}), 4,
                 Join({Rows(0, 0, 1, 1), Rows(3, 0, 1, 1)})});
    // The parameter counts the jumps back, so E62 gives two repeats after the first pass: 8 rows,
    // then 4, then rows 4 to 9, 18 calls in all. The third pass runs on past row 7 because the
    // count is used up.
    v.push_back(
        {"E60 at row 4 and E62 at row 7 play rows 4..7 three times, then row 8",
         Song({0}, {10}, 1, {{0, {{4, 0, Fx(FX_EXTENDED, 0x60)}, {7, 0, Fx(FX_EXTENDED, 0x62)}}}}),
         18, Join({Rows(0, 0, 7, 1), Rows(0, 4, 7, 1), Rows(0, 4, 9, 1)})});
    // The parameter's digits are read as decimal, so 0x10 means row 10, which a pattern of 4 rows
    // does not have.
    v.push_back({"a break past the next pattern's rows starts that pattern at row 0",
                 Song({0, 1}, {4, 4}, 1, {{0, {{1, 0, Fx(FX_BREAK, 0x10)}}}}), 4,
                 Join({Rows(0, 0, 1, 1), Rows(1, 0, 1, 1)})});
    // Tens in the high nibble and units in the low one: 3 x 10 + 2 = 32. Read as a plain number,
    // 0x32 would be row 50, which this pattern also has, so the walk tells the two readings apart.
    v.push_back({"D32 breaks to row 32",
                 Song({0, 1}, {2, 64}, 1, {{0, {{0, 0, Fx(FX_BREAK, 0x32)}}}}),
                 2,
                 {{0, 0, 1}, {1, 32, 1}}});
    // The pattern has 64 rows, numbered 0 to 63, and 6 x 10 + 4 = 64 is the first value above
    // them.
    v.push_back({"D64 breaks to row 0 (64 is above 63)",
                 Song({0, 1}, {2, 64}, 1, {{0, {{0, 0, Fx(FX_BREAK, 0x64)}}}}),
                 2,
                 {{0, 0, 1}, {1, 0, 1}}});
    // A low nibble above 9 is still added as it is: 1 x 10 + 15 = 25.
    v.push_back({"D1F breaks to row 25",
                 Song({0, 1}, {2, 64}, 1, {{0, {{0, 0, Fx(FX_BREAK, 0x1F)}}}}),
                 2,
                 {{0, 0, 1}, {1, 25, 1}}});
    // The jump is in pattern 1 and its target 9 lies past the three orders. Landing on order 0 and
    // not on order 2 shows that the walk did not just move on to the next order.
    v.push_back({"B beyond songlength jumps to order 0",
                 Song({0, 1, 2}, {2, 2, 2}, 1, {{1, {{0, 0, Fx(FX_JUMP, 9)}}}}),
                 4,
                 {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}}});
    // Restart position 1 is there to be told apart from order 0: following it would make the
    // fourth row (1,1) and not (0,1). The break's own row number, 1, is kept across the wrap.
    v.push_back({"a break in the last order goes to order 0, not restartpos",
                 Song({0, 1}, {2, 4}, 1, {{1, {{0, 0, Fx(FX_BREAK, 0x01)}}}}, 1),
                 5,
                 {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {0, 1, 1}, {1, 0, 1}}});
    // Here the jump is on channel 0 and so comes first. The break then leaves the chosen order 2
    // alone and replaces just the row.
    v.push_back(
        {"a break after a jump keeps the jump's order and sets the row",
         Song({0, 1, 2}, {2, 2, 4}, 1, {{0, {{0, 0, Fx(FX_JUMP, 2)}, {0, 1, Fx(FX_BREAK, 0x03)}}}}),
         2,
         {{0, 0, 1}, {2, 3, 1}}});
    // The same two effects with their channels swapped. The jump now comes last and clears the row
    // 3 that the break had set, so a change in channel order would swap the results of these two
    // cases.
    v.push_back(
        {"a jump after a break sets the order and row 0",
         Song({0, 1, 2}, {2, 2, 4}, 1, {{0, {{0, 0, Fx(FX_BREAK, 0x03)}, {0, 1, Fx(FX_JUMP, 2)}}}}),
         2,
         {{0, 0, 1}, {2, 0, 1}}});
    // The empty pattern still takes one row of tempo 2, reported as row 0, before the next order
    // starts: 4 + 2 + 4 = 10 calls. The row count is set to 0 after loading.
    v.push_back({"a pattern of 0 rows is finished at once", Song({0, 1, 0}, {2, 2}, 2), 10,
                 Join({Rows(0, 0, 1, 2), {{1, 0, 2}}, Rows(2, 0, 1, 2)}),
                 [](TUNORA_SONG *s) { s->pattern[1].rows = 0; }});
    // The song has patterns 0 and 1, so entry 200 names none. The expected walk is that of the
    // empty pattern above.
    v.push_back({"an order naming a pattern the song lacks is finished at once",
                 Song({0, 1, 0}, {2, 2}, 2), 10,
                 Join({Rows(0, 0, 1, 2), {{1, 0, 2}}, Rows(2, 0, 1, 2)}),
                 [](TUNORA_SONG *s) { s->ordertable[1] = 200; }});
    return v;
}

TEST(Sequencer, WalksRowsAsTheirCellsPrescribe)
{
    for (const WalkCase &c : WalkCases()) {
        const std::vector<RowSpan> got = Walk(c.module, c.calls, c.tweak);
        EXPECT_EQ(got, c.expected)
            << c.name << "\n  got:      " << Show(got) << "\n  expected: " << Show(c.expected);
    }
}

// The row-0 cell processing must be skipped for a row without cells: no
// channel is touched, so a note in a zero-row pattern never starts.
TEST(Sequencer, ZeroRowPatternReadsNoCell)
{
    xmw::Module m = Song({0, 1}, {2, 1}, 1, {{1, {{0, 0, Cell{.note = C4, .instrument = 1}}}}});
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    // The note was loaded with the pattern; the row count alone now hides it. If the row were
    // processed all the same, the note would start and raise fadevolume.
    song->pattern[1].rows = 0;
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    // At tempo 1 the first two calls play order 0 and the third reaches the empty order 1, whose
    // successor is order 0 again.
    for (int i = 0; i < 3; i++) TUNORA_UpdateXM(song);
    EXPECT_EQ(TUNORA_Channel[0].fadevolume, 0) << "the note of the skipped row started";
    EXPECT_EQ(song->order, 1);
    EXPECT_EQ(song->nextorder, 0);
    TUNORA_FreeSong(song);
}

// A header song length of 0 names no pattern, but the song still plays its
// first order entry as read (pattern 1 here), over and over.
TEST(Sequencer, SongOfNoOrdersPlaysItsFirstOrderEntry)
{
    // The first entry names pattern 1 and just that pattern has a note, so a song that started
    // with pattern 0 instead would show no trigger.
    xmw::Module m = Song({1, 0}, {2, 2}, 1, {{1, {{0, 0, Cell{.note = C4, .instrument = 1}}}}});
    m.songlength_override = 0;
    // Pattern 1 has two rows of one tick, with the note in its row 0, so a trigger on every second
    // tick means the pattern keeps restarting.
    EXPECT_EQ(mirelo_test::TraceField(m, 5, 0, mirelo_test::Triggered),
              (std::vector<int32_t>{1, 0, 1, 0, 1}));
}

// Two channels with E6y in one row: the later channel sees the row the
// earlier one moved back, and an E60 there stores that moved row.
TEST(Sequencer, LaterLoopStartStoresTheRowAnEarlierLoopMoved)
{
    using namespace xmw;
    // Row 1 sets channel 0's loop start. In row 3 channel 0 loops back first, and channel 1 sets
    // its own loop start afterwards in the same row.
    xmw::Module m = Song({0}, {8}, 1,
                         {{0,
                           {{1, 0, Fx(FX_EXTENDED, 0x60)},
                            {3, 0, Fx(FX_EXTENDED, 0x61)},
                            {3, 1, Fx(FX_EXTENDED, 0x60)}}}});
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    for (int i = 0; i < 4; i++) TUNORA_UpdateXM(song);  // rows 0..3
    EXPECT_EQ(TUNORA_Channel[0].looprow, 1);
    // The loop moved the song's row to 0, one before the loop start 1, so channel 1 stores 0 and
    // not the row 3 it stands in.
    EXPECT_EQ(TUNORA_Channel[1].looprow, 0);
    EXPECT_EQ(song->row, 0);
    // cellrow keeps the row whose cells were processed, while row has been moved back and nextrow
    // already names the loop start. This is why the walks are built from cellrow.
    EXPECT_EQ(song->cellrow, 3);
    EXPECT_EQ(song->nextrow, 1);
    TUNORA_FreeSong(song);
}

// ---------------------------------------------------------------------------
// Row processing: a field of one channel traced tick by tick.
// ---------------------------------------------------------------------------

using mirelo_test::CheckFields;
using mirelo_test::FieldCase;

// Changes the tuning of the first instrument's first sample. The flags select the period table: 1
// gives linear periods, 0 the Amiga ones.
xmw::Module WithSample(std::vector<Put> cells, int8_t finetune, int8_t relativenote = 0,
                       uint16_t flags = 1)
{
    xmw::Module m = mirelo_test::OnePatternModule(cells);
    m.flags = flags;
    m.instruments[0].samples[0].finetune = finetune;
    m.instruments[0].samples[0].relativenote = relativenote;
    return m;
}

std::vector<FieldCase> NoteCases()
{
    using namespace mirelo_test;
    // Linear periods fall by 64 a semitone, and finetune is halved before it is subtracted: 127 /
    // 2 = 63 gives 4608 - 63 = 4545, and -128 / 2 = -64 gives 4672. For -1 the integer division
    // gives 0, where a right shift would give -1 and a period of 4609. A relative note of 12
    // lowers the period by 12 x 64 = 768 to 3840.
    const std::vector<Put> c4 = {{0, 0, Cell{.note = C4, .instrument = 1}}};
    return {
        {"C-4, finetune 0: period 4608", WithSample(c4, 0), NotePeriod, {4608}},
        {"finetune -128: period 4672", WithSample(c4, -128), NotePeriod, {4672}},
        {"finetune 127: period 4545", WithSample(c4, 127), NotePeriod, {4545}},
        {"finetune -1 truncates toward zero: 4608", WithSample(c4, -1), NotePeriod, {4608}},
        {"relative note +12: an octave up", WithSample(c4, 0, 12), NotePeriod, {3840}},
        {"Amiga table: the Amiga period of note 48", WithSample(c4, 0, 0, 0), NotePeriod, {1712}},
        {"a note with an instrument triggers",
         WithSample(c4, 0),
         Flags,
         {UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_TRIGGER}},
    };
}

TEST(RowProcessing, NoteStartsWithItsSamplesPeriod)
{
    CheckFields(NoteCases());
    // realnote and the sample's defaults, read once from a traced start
    xmw::Module m = WithSample({{0, 0, Cell{.note = C4, .instrument = 1}}}, 0);
    // Volume 40 and pan 200 differ from the 64 and 128 that the plain test sample yields, so the
    // checks below can tell values taken from the sample from defaults.
    m.instruments[0].samples[0].volume = 40;
    m.instruments[0].samples[0].pan = 200;
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    TUNORA_UpdateXM(song);
    // The file counts notes from 1 and the player from 0, so 49 becomes 48.
    EXPECT_EQ(TUNORA_Channel[0].realnote, 48);
    EXPECT_EQ(TUNORA_Channel[0].volume, 40);
    EXPECT_EQ(TUNORA_Channel[0].pan, 200);
    // The voice points at the song's own sample, so this comparison has to come before the song is
    // freed.
    EXPECT_EQ(TUNORA_Channel[0].mixchannel->sample, song->instrument[0].sample[0]);
    TUNORA_FreeSong(song);
}

std::vector<FieldCase> LatchCases()
{
    using namespace mirelo_test;
    // The volume column's 0x20 sets volume 16. It differs from the sample's 64, so a volume that
    // was kept and one that was restored look different.
    const Cell c4v16{.note = C4, .instrument = 1, .volume = 0x20};
    const int32_t all = UPDATE_FREQ | UPDATE_VOLUME | UPDATE_PAN | UPDATE_TRIGGER;
    const int32_t fv = UPDATE_FREQ | UPDATE_VOLUME;
    // Puts the two cells in rows 0 and 1 of channel 0. With 6 ticks a row, a trace of seven values
    // covers all of row 0 and the first tick of row 1, so its last value is the effect of the
    // second cell. The flag traces show 1 on the ticks between.
    auto two = [](Cell a, Cell b) { return OnePatternModule({{0, 0, a}, {1, 0, b}}); };
    return {
        {"a note without instrument keeps the volume and restarts the sample",
         two(c4v16, Cell{.note = D4}),
         Volume,
         {16, 16, 16, 16, 16, 16, 16}},
        {"... and triggers with the new period",
         two(c4v16, Cell{.note = D4}),
         Flags,
         {all, 1, 1, 1, 1, 1, fv | UPDATE_TRIGGER}},
        {"an instrument without note restores the volume, no trigger",
         two(c4v16, Cell{.instrument = 1}),
         Volume,
         {16, 16, 16, 16, 16, 16, 64}},
        {"... without a sample start",
         two(c4v16, Cell{.instrument = 1}),
         Flags,
         {all, 1, 1, 1, 1, 1, fv | UPDATE_PAN}},
        {"a tone-portamento cell keeps the note: period stays",
         two(Cell{.note = C4, .instrument = 1},
             Cell{.note = D4, .instrument = 1, .effect = xmw::FX_TONEPORTA}),
         Period,
         {4608, 4608, 4608, 4608, 4608, 4608, 4608}},
        {"... the note becomes the target, the instrument still resets the volume",
         two(c4v16, Cell{.note = D4, .instrument = 1, .effect = xmw::FX_TONEPORTA}),
         Volume,
         {16, 16, 16, 16, 16, 16, 64}},
        {"... and no sample start",
         two(c4v16, Cell{.note = D4, .instrument = 1, .effect = xmw::FX_TONEPORTA}),
         Triggered,
         {1, 0, 0, 0, 0, 0, 0}},
        {"a volume-column portamento with a note jumps to the note's period",
         two(Cell{.note = C4, .instrument = 1}, Cell{.note = D4, .volume = 0xF4}),
         Period,
         {4608, 4608, 4608, 4608, 4608, 4608, 4480}},
        {"... but cancels the sample start",
         two(Cell{.note = C4, .instrument = 1}, Cell{.note = D4, .volume = 0xF4}),
         Triggered,
         {1, 0, 0, 0, 0, 0, 0}},
        {"a note on a channel without an instrument since the start plays silently",
         OnePatternModule({{0, 0, Cell{.note = C4}}}),
         FadeVolume,
         {0, 0}},
        {"notes 98..254 start nothing: the period stays",
         two(Cell{.note = C4, .instrument = 1}, Cell{.note = 120, .instrument = 1}),
         Period,
         {4608, 4608, 4608, 4608, 4608, 4608, 4608}},
        {"... and trigger nothing",
         two(Cell{.note = C4, .instrument = 1}, Cell{.note = 200}),
         Triggered,
         {1, 0, 0, 0, 0, 0, 0}},
    };
}

TEST(RowProcessing, NoteAndInstrumentLatching) { CheckFields(LatchCases()); }

// Note 120 leaves the channel's note alone, so the note map is never read
// past its 96 entries; the file's 97 is a key off.
TEST(RowProcessing, OutOfRangeNotesNeverReachTheNoteMap)
{
    // 254 is the highest note value that does not reach the player as a key off, since the file's
    // 97 is stored as 255. The instrument beside it makes sure that the cell is otherwise an
    // ordinary one.
    xmw::Module m = mirelo_test::OnePatternModule({{0, 0, Cell{.note = C4, .instrument = 1}},
                                                   {1, 0, Cell{.note = 254, .instrument = 1}},
                                                   {2, 0, Cell{.note = xmw::NOTE_OFF}}});
    m.tempo = 1;
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    // Cells lie row after row with channelcount cells a row, so this index is row 2, channel 0.
    EXPECT_EQ(song->pattern[0].data[2 * song->channelcount].note, 255);
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    TUNORA_UpdateXM(song);
    TUNORA_UpdateXM(song);
    // After rows 0 and 1 the channel still holds C-4, counted from 0, and is not released. The
    // third call plays the key off.
    EXPECT_EQ(TUNORA_Channel[0].note, 48);
    EXPECT_EQ(TUNORA_Channel[0].keyoff, 0);
    TUNORA_UpdateXM(song);
    EXPECT_EQ(TUNORA_Channel[0].keyoff, 1);
    TUNORA_FreeSong(song);
}

std::vector<FieldCase> SettingCases()
{
    using namespace mirelo_test;
    using namespace xmw;
    const Cell c4{.note = C4, .instrument = 1};
    // The note is on channel 0 and the effect on channel 1, so the song-wide settings are seen to
    // work from a channel that plays nothing.
    auto row0 = [&](Cell effect) { return OnePatternModule({{0, 0, c4}, {0, 1, effect}}); };
    // Effect F splits at 0x20: 0x1F still sets the tempo and 0x20 the BPM. Global volume is
    // limited, so 0x50 (80) becomes 64, while the channel volume of effect C is stored as given
    // and 0x80 stays 128. The sync marker belongs to its row: it holds for all 6 ticks of row 1
    // and is -1 again on the first tick of row 2.
    return {
        {"F1F sets tempo 31", row0(Fx(FX_SPEED, 0x1F)), Tempo, {31}},
        {"F20 sets BPM 32", row0(Fx(FX_SPEED, 0x20)), Bpm, {32}},
        {"F00 sets tempo 0", row0(Fx(FX_SPEED, 0)), Tempo, {0}},
        {"G50 sets the global volume to 64", row0(Fx(FX_GLOBALVOL, 0x50)), GlobalVol, {64}},
        {"G20 sets it to 32", row0(Fx(FX_GLOBALVOL, 0x20)), GlobalVol, {32}},
        {"C80 sets the volume to 128",
         OnePatternModule(
             {{0, 0, Cell{.note = C4, .instrument = 1, .effect = FX_VOLUME, .param = 0x80}}}),
         Volume,
         {128, 128}},
        {"rows without effect 35 leave the sync marker at -1", row0(Cell{}), SyncMarker, {-1, -1}},
        {"Z42 sets the sync marker for its row",
         OnePatternModule({{1, 1, Fx(FX_SYNC, 0x42)}}),
         SyncMarker,
         {-1, -1, -1, -1, -1, -1, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, -1}},
        {"of two sync markers in a row the later channel wins",
         OnePatternModule({{0, 0, Fx(FX_SYNC, 7)}, {0, 1, Fx(FX_SYNC, 9)}}),
         SyncMarker,
         {9}},
    };
}

TEST(RowProcessing, SpeedGlobalVolumeVolumeAndSync) { CheckFields(SettingCases()); }

// A pattern delay lengthens the row but plays its cells once: EA1 raises
// the volume once, the note starts once.
TEST(Sequencer, PatternDelayPlaysTheCellsOnce)
{
    using namespace mirelo_test;
    // The volume column 0x30 sets volume 32 and EA1 adds 1, giving 33. If the cells were processed
    // again in each repeat, the volume would not stay the same and the note would trigger again.
    const std::vector<Put> cells = {{0, 0,
                                     Cell{.note = C4,
                                          .instrument = 1,
                                          .volume = 0x30,
                                          .effect = xmw::FX_EXTENDED,
                                          .param = 0xA1}},
                                    {0, 1, Fx(xmw::FX_EXTENDED, 0xE2)}};
    // Row 0 lasts (2 + 1) x 6 = 18 ticks; the 19th value is the first tick of row 1, which has no
    // cells and so changes neither field.
    std::vector<int32_t> once(19, 0);
    once[0] = 1;
    CheckFields({
        {"volume", OnePatternModule(cells), Volume, std::vector<int32_t>(19, 33)},
        {"trigger", OnePatternModule(cells), Triggered, once},
    });
}

// A header tempo of 32768 and up is a tempo like any other (the format
// stores it unsigned): rows of that many ticks, the tick counter counting
// up through them.
TEST(Sequencer, AHeaderTempoAbove32767CountsItsTicks)
{
    using namespace mirelo_test;
    const std::vector<Put> cells = {{0, 0, Cell{.note = C4, .instrument = 1}},
                                    {0, 1, Fx(xmw::FX_EXTENDED, 0xE2)},
                                    {2, 0, Fx(xmw::FX_VOLSLIDE, 0x02)}};
    xmw::Module m = OnePatternModule(cells);
    m.tempo = 0xFC03;
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->defaulttempo, 0xFC03);
    ASSERT_TRUE(StartTicking(song));
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(song->tick, i);
        TUNORA_UpdateXM(song);
        EXPECT_EQ(song->cellrow, 0);
    }
    EXPECT_EQ(song->tempo, 0xFC03);
    TUNORA_FreeSong(song);
}

// The sync marker reaches callers through TUNORA_GetTime: 0 before the
// first row, then the row's value.
TEST(RowProcessing, GetTimeReportsTheSyncMarker)
{
    xmw::Module m = mirelo_test::OnePatternModule({{1, 0, Fx(xmw::FX_SYNC, 0x33)}});
    // One tick a row, so each of the calls below moves to the next row.
    m.tempo = 1;
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    // Before any row has been processed the result is 0, which differs from the -1 of a row
    // without a marker.
    EXPECT_EQ(TUNORA_GetTime(song), 0);
    TUNORA_UpdateXM(song);
    EXPECT_EQ(TUNORA_GetTime(song), -1);
    TUNORA_UpdateXM(song);
    EXPECT_EQ(TUNORA_GetTime(song), 0x33);
    TUNORA_UpdateXM(song);
    EXPECT_EQ(TUNORA_GetTime(song), -1);
    // A null song is accepted and gives 0.
    EXPECT_EQ(TUNORA_GetTime(nullptr), 0);
    TUNORA_FreeSong(song);
}

// E5y writes the sample's finetune: the note in the same cell already has
// its period, later notes of the sample on any channel use the new value.
TEST(RowProcessing, SetFinetuneHoldsForLaterNotesOnEveryChannel)
{
    // The first note carries the effect itself and the second plays the same sample a row later on
    // the other channel.
    xmw::Module m = mirelo_test::OnePatternModule(
        {{0, 0, Cell{.note = C4, .instrument = 1, .effect = xmw::FX_EXTENDED, .param = 0x5F}},
         {1, 1, Cell{.note = C4, .instrument = 1}}});
    m.tempo = 1;
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    TUNORA_UpdateXM(song);
    EXPECT_EQ(TUNORA_Channel[0].noteperiod, 4608);
    // The parameter nibble is stored as it is, so F becomes 15.
    EXPECT_EQ(song->instrument[0].sample[0]->finetune, 15);
    TUNORA_UpdateXM(song);
    // Finetune is halved before it changes the period: 15 / 2 = 7, so the period is 4601. The
    // first note kept 4608 because its period was worked out before the effect ran.
    EXPECT_EQ(TUNORA_Channel[1].noteperiod, 4608 - 7);
    TUNORA_FreeSong(song);
}

// An instrument number beyond the song's selects the dummies: the note
// starts nothing audible, and no effect writes into the shared dummy.
TEST(RowProcessing, MissingInstrumentUsesTheDummies)
{
    // The module has one instrument, so number 5 is missing. E57 would write 7 into the finetune
    // of a real sample, which makes a write into the dummy visible.
    xmw::Module m = mirelo_test::OnePatternModule(
        {{0, 0, Cell{.note = C4, .instrument = 5, .effect = xmw::FX_EXTENDED, .param = 0x57}}});
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(bytes);
    ASSERT_NE(song, nullptr);
    ASSERT_TRUE(mirelo_test::StartTicking(song));
    TUNORA_UpdateXM(song);
    TUNORA_UpdateXM(song);
    // The channel keeps the requested number, counted from 0, although the dummies are played in
    // its place.
    EXPECT_EQ(TUNORA_Channel[0].instrument, 4);
    EXPECT_EQ(TUNORA_Channel[0].volume, 0);
    EXPECT_EQ(TUNORA_Channel[0].mixchannel->sample, &TUNORA_DummySample);
    EXPECT_EQ(TUNORA_DummySample.data, nullptr);
    // The dummy is a global shared by songs, so a finetune left in it would outlast this one.
    EXPECT_EQ(TUNORA_DummySample.finetune, 0);
    TUNORA_FreeSong(song);
}

// ---------------------------------------------------------------------------
// Tracker mode: each of its rules beside the designed one. One fixture per
// rule, traced tick by tick from the song's start in both modes.
// ---------------------------------------------------------------------------

int32_t RowAt(const TUNORA_SONG *s, const TUNORA_CHANNEL *) { return s->order * 100 + s->cellrow; }
int32_t VoiceVolume(const TUNORA_SONG *, const TUNORA_CHANNEL *c)
{
    return c->mixchannel ? c->mixchannel->volume : -1;
}
int32_t VoiceLeft(const TUNORA_SONG *, const TUNORA_CHANNEL *c)
{
    return c->mixchannel ? c->mixchannel->leftvol : -1;
}
// 1 while the channel's voice has a sample and a volume on either side.
int32_t Audible(const TUNORA_SONG *, const TUNORA_CHANNEL *c)
{
    const VOXLER_CHANNEL *e = c->mixchannel;
    return e && e->sample && e->leftvol + e->rightvol > 0 ? 1 : 0;
}
// The rate the voice steps through its sample (Hz, rounded), 0 when silent.
int32_t StepHz(const TUNORA_SONG *s, const TUNORA_CHANNEL *c)
{
    if (!Audible(s, c)) return 0;
    const VOXLER_CHANNEL *e = c->mixchannel;
    const double step = e->stepint + e->stepfrac / 4294967296.0;
    return int32_t(step * 44100 + 0.5);
}
// 1 while the voice sounds with its sample standing still (a step of 0).
int32_t Standing(const TUNORA_SONG *s, const TUNORA_CHANNEL *c)
{
    const VOXLER_CHANNEL *e = c->mixchannel;
    return Audible(s, c) && e->stepint == 0 && e->stepfrac == 0 ? 1 : 0;
}
int32_t PanEnvelope(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->panenvvalue; }
int32_t VolumeEnvelope(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->volenvvalue; }
int32_t Instrument(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->instrument; }
int32_t VibratoDepth(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->vibdepth; }
int32_t OffsetMemory(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->offsetmem; }
int32_t FadeVolume(const TUNORA_SONG *, const TUNORA_CHANNEL *c) { return c->fadevolume; }

// value n times, then the next run: Runs({{64, 3}, {62, 1}}) is 64 64 64 62.
std::vector<int32_t> Runs(std::initializer_list<std::pair<int32_t, int>> runs)
{
    std::vector<int32_t> v;
    for (const auto &[value, n] : runs) v.insert(v.end(), size_t(n), value);
    return v;
}

// Like OnePatternModule, but with the tempo chosen by the case, because many rules differ in what
// happens on a row's first tick and on its later ones.
xmw::Module Tune(const std::vector<Put> &cells, int rows, int channels, int tempo)
{
    xmw::Module m = mirelo_test::OnePatternModule(cells, rows, channels);
    m.tempo = uint16_t(tempo);
    return m;
}

// The instrument is fixed at 1, so such a note also resets the channel to the sample's volume and
// pan before the volume column or effect changes them.
Cell Note(uint8_t note, uint8_t volume = 0, uint8_t effect = 0, uint8_t param = 0)
{
    return Cell{.note = note, .instrument = 1, .volume = volume, .effect = effect, .param = param};
}

// The instrument of the Lxx cases: a volume envelope (with or without its
// sustain flag) and a panning envelope from 0 to 64 over 64 ticks.
xmw::Module EnvelopeTune(uint8_t volumeflags)
{
    // Row 0 takes ticks 0 and 1; L20 in row 1 asks for position 32 on tick 2.
    xmw::Module m = Tune({{0, 0, Note(C4)}, {1, 0, Fx(xmw::FX_ENVPOS, 0x20)}}, 4, 1, 2);
    m.instruments[0].vol = xmw::envelope({{0, 64}, {10, 64}}, volumeflags, 1);
    // The panning envelope rises by 1 a tick, so its value is also its position: 0, 1, then 32 if
    // Lxx moved it or 2 if it did not. The volume envelope stays flat at 64.
    m.instruments[0].pan = xmw::envelope({{0, 0}, {64, 64}}, 1);
    return m;
}

// Two orders of 8-row patterns, one tick a row, the pattern loops given in
// the first.
xmw::Module LoopIntoNextPattern(std::vector<Put> loops)
{
    // The list is a copy, so adding the note does not change the caller's. The second pattern has
    // no cells, so the row it starts at comes from what the first pattern left behind.
    loops.insert(loops.begin(), Put{0, 0, Note(C4)});
    return Song({0, 1}, {8, 8}, 1, {{0, loops}});
}

// Instrument 1 with a volume envelope that falls over 64 ticks, sample
// volume 64 (fadeout 0: a released note holds its envelope's value), and
// instrument 2 without samples, or with a sample at volume 16.
xmw::Module TwoInstruments(const std::vector<Put> &cells, int rows, bool secondhassample)
{
    xmw::Module m = Tune(cells, rows, 1, 2);
    m.instruments[0].vol = xmw::envelope({{0, 64}, {64, 0}}, 1);
    xmw::Instrument second = m.instruments[0];
    second.vol = {};
    if (secondhassample) {
        second.samples[0].volume = 16;
    } else {
        second.samples.clear();
    }
    m.instruments.push_back(second);
    return m;
}

// C-4 with ED2 under a volume envelope falling from 64 by 4 a tick.
xmw::Module DelayedFall()
{
    xmw::Module m = Tune({{0, 0, Note(C4, 0, xmw::FX_EXTENDED, 0xD2)}}, 1, 1, 6);
    m.instruments[0].vol = xmw::envelope({{0, 64}, {16, 0}}, 1);
    return m;
}

// C-4 under a volume envelope from 64 to 0 in two ticks, then on row 1
// the instrument number alone with ED2; four ticks a row.
xmw::Module FallThenDelayedInstrument()
{
    xmw::Module m =
        Tune({{0, 0, Note(C4)}, {1, 0, Cell{.instrument = 1, .effect = xmw::FX_EXTENDED, .param = 0xD2}}},
             2, 1, 4);
    m.instruments[0].vol = xmw::envelope({{0, 64}, {2, 0}}, 1);
    return m;
}

// C-4 whose panning envelope falls from 32 to its sustain point, 0, on
// tick 2 and rises back to 32 by tick 6 once released; row 1's key off
// releases it, at `tempo` ticks a row.
xmw::Module PanSustainThenRelease(int tempo)
{
    xmw::Module m = Tune({{0, 0, Note(C4)}, {1, 0, Cell{.note = xmw::NOTE_OFF}}}, 6, 1, tempo);
    m.instruments[0].pan = xmw::envelope({{0, 32}, {2, 0}, {6, 32}}, 3, 1);
    return m;
}

// A note sustained at its volume envelope's first point (64, falling to 0
// over 10 ticks once released), and L00 on the next row.
xmw::Module SustainAtTheStart()
{
    xmw::Module m = Tune({{0, 0, Note(C4)}, {1, 0, Fx(xmw::FX_ENVPOS, 0)}}, 2, 1, 3);
    m.instruments[0].vol = xmw::envelope({{0, 64}, {10, 0}}, 3, 0);
    return m;
}

// Instrument 1 fading out slowly (100, loaded as 200 a tick), instrument 2
// fast (1000); the note starts with instrument 2, the cell of row 1 names
// instrument 1 alone, row 2's note plays it, row 3 releases it.
xmw::Module FadeOfTheLastRestart()
{
    xmw::Module m = Tune({{0, 0, Cell{.note = C4, .instrument = 2}}, {1, 0, Cell{.instrument = 1}},
                          {2, 0, Cell{.note = C4}}, {3, 0, Cell{.note = xmw::NOTE_OFF}}},
                         6, 1, 1);
    m.instruments[0].fadeout = 100;
    xmw::Instrument second = m.instruments[0];
    second.fadeout = 1000;
    m.instruments.push_back(second);
    return m;
}

// C-4, then on row 1 a note the sample's relative note takes outside the
// table: C-0 two semitones down, or B-7 thirty up.
xmw::Module OutsideTheTable(uint8_t second, int8_t relativenote)
{
    xmw::Module m = Tune({{0, 0, Note(C4)}, {1, 0, Note(second)}}, 2, 1, 2);
    m.instruments[0].samples[0].relativenote = relativenote;
    return m;
}

// C-0 with relative note -1 as the channel's first note.
xmw::Module FirstNoteBelowTheTable()
{
    xmw::Module m = Tune({{0, 0, Note(xmw::note(0, 0))}}, 1, 1, 2);
    m.instruments[0].samples[0].relativenote = -1;
    return m;
}

// The first case of rule 30 with a volume envelope falling 1 a tick.
xmw::Module LoopPastTheEnd()
{
    xmw::Module m = Song({0, 1}, {4, 2}, 1, {{0, {{0, 0, Note(C4)}, {2, 1, Fx(xmw::FX_EXTENDED, 0x60)},
                                                  {3, 1, Fx(xmw::FX_EXTENDED, 0x61)}}}});
    m.instruments[0].vol = xmw::envelope({{0, 64}, {64, 0}}, 1);
    return m;
}

// One module with the values of one field in both modes. The number that begins a name is the
// rule's, so several cases can share it.
struct ModeCase {
    const char *name;
    xmw::Module module;
    // Function that reads the traced value from the song and the channel after a tick.
    mirelo_test::Field field;
    // Its length is also the number of ticks to run.
    std::vector<int32_t> designed;  // after each tick from the start
    std::vector<int32_t> tracker;
    // Every case reads channel 0, so effects placed on other channels act on the traced one just
    // through the song.
    int channel = 0;
};

std::vector<ModeCase> ModeCases()
{
    using namespace xmw;
    using mirelo_test::PeriodDelta;
    const Cell keyoff{.note = NOTE_OFF};
    return {
        {"1 the next pattern starts at the row a pattern loop went back to",
         LoopIntoNextPattern({{4, 1, Fx(FX_EXTENDED, 0x60)}, {7, 1, Fx(FX_EXTENDED, 0x61)}}),
         RowAt, {0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 100, 101, 102, 103, 104, 105, 106, 107},
         {0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 104, 105, 106, 107, 0, 1, 2, 3}},
        // These three last as one reference player plays them; the other plays
        // each as designed.
        {"1 after two loops in turn the next pattern starts at the later one's row",
         LoopIntoNextPattern({{1, 1, Fx(FX_EXTENDED, 0x60)}, {2, 1, Fx(FX_EXTENDED, 0x61)},
                              {5, 1, Fx(FX_EXTENDED, 0x60)}, {6, 1, Fx(FX_EXTENDED, 0x61)}}),
         RowAt, {0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7, 100, 101, 102, 103, 104, 105, 106, 107},
         {0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7, 105, 106, 107, 0, 1, 2, 1, 2}},
        {"1 after a loop played three times the next pattern starts at its row",
         LoopIntoNextPattern({{3, 1, Fx(FX_EXTENDED, 0x60)}, {6, 1, Fx(FX_EXTENDED, 0x62)}}), RowAt,
         {0, 1, 2, 3, 4, 5, 6, 3, 4, 5, 6, 3, 4, 5, 6, 7, 100, 101, 102, 103},
         {0, 1, 2, 3, 4, 5, 6, 3, 4, 5, 6, 3, 4, 5, 6, 7, 103, 104, 105, 106}},
        {"1 a loop inside another's: the next pattern starts at the inner loop's row",
         LoopIntoNextPattern({{0, 0, Fx(FX_EXTENDED, 0x60)}, {7, 0, Fx(FX_EXTENDED, 0x61)},
                              {4, 1, Fx(FX_EXTENDED, 0x60)}, {5, 1, Fx(FX_EXTENDED, 0x61)}}),
         RowAt, {0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 100, 101, 102, 103},
         {0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 104, 105, 106, 107}},
        // EE1 F03 EE2 F04 in one row: 4 + 3 x 2 ticks as designed, 4 x 3 in the tracker
        {"2 pattern delay: the row's last EEy at the speed its row ends with",
         Tune({{0, 0, Note(C4)}, {0, 1, Fx(FX_EXTENDED, 0xE1)}, {0, 2, Fx(FX_SPEED, 3)},
               {0, 3, Fx(FX_EXTENDED, 0xE2)}, {0, 4, Fx(FX_SPEED, 4)}}, 4, 5, 6),
         RowAt, Runs({{0, 10}, {1, 4}, {2, 2}}), Runs({{0, 12}, {1, 4}})},
        // offset 16 x 256 = 4096 frames, the sample's end
        {"3 a sample offset at the end with a note stops the note",
         Tune({{0, 0, Note(C4)}, {1, 0, Note(C4, 0, FX_OFFSET, 0x10)}, {2, 0, Note(C4)}}, 3, 1, 2),
         Audible, Runs({{1, 6}}), Runs({{1, 2}, {0, 2}, {1, 2}})},
        // 2FF from C-0: 522, 208, 82 and 33 Hz; the last is past period 9984
        {"4 low linear pitches play at their rate, and past the table not at all",
         Tune({{0, 0, Note(note(0, 0), 0, FX_PORTA_DOWN, 0xFF)}}, 1, 1, 6), StepHz,
         {522, 208, 100, 100, 100, 100}, {522, 208, 82, 0, 0, 0}},
        {"5 the column's volume slide skips the row's first tick",
         Tune({{0, 0, Note(C4)}, {1, 0, Cell{.volume = 0x62}}}, 2, 1, 3), mirelo_test::Volume,
         {64, 64, 64, 62, 60, 58}, {64, 64, 64, 64, 62, 60}},
        {"5 the column's pan slide skips the row's first tick",
         Tune({{0, 0, Note(C4)}, {1, 0, Cell{.volume = 0xE4}}}, 2, 1, 3), mirelo_test::Pan,
         {128, 128, 128, 132, 136, 140}, {128, 128, 128, 128, 132, 136}},
        {"6 E90 without a note retriggers on the first tick",
         Tune({{0, 0, Note(C4)}, {1, 0, Fx(FX_EXTENDED, 0x90)}}, 2, 1, 3), mirelo_test::Triggered,
         {1, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0}},
        {"7 EAy and EBy keep a memory each",
         Tune({{0, 0, Note(C4, 0x30)}, {1, 0, Fx(FX_EXTENDED, 0xA4)}, {2, 0, Fx(FX_EXTENDED, 0xB2)},
               {3, 0, Fx(FX_EXTENDED, 0xA0)}, {4, 0, Fx(FX_EXTENDED, 0xB0)}}, 5, 1, 1),
         mirelo_test::Volume, {32, 36, 34, 36, 34}, {32, 36, 34, 38, 36}},
        {"8 Lxx moves the panning envelope when the volume envelope sustains",
         EnvelopeTune(3), PanEnvelope, {0, 1, 2, 3}, {0, 1, 32, 33}},
        {"8 Lxx leaves the panning envelope without the sustain flag", EnvelopeTune(1),
         PanEnvelope, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"9 K02 releases on tick 2", Tune({{0, 0, Note(C4)}, {1, 0, Fx(FX_KEYOFF, 2)}}, 2, 1, 4),
         VoiceVolume, Runs({{127, 4}, {0, 4}}), Runs({{128, 6}, {0, 2}})},
        {"9 a key off delayed by ED2 sounds until tick 2, then is released",
         Tune({{0, 0, Note(C4)}, {1, 0, Cell{.note = NOTE_OFF, .effect = FX_EXTENDED, .param = 0xD2}}},
              2, 1, 4),
         Audible, Runs({{1, 8}}), Runs({{1, 6}, {0, 2}})},
        {"9 a note released without a volume envelope sounds again at a new volume",
         Tune({{0, 0, Note(C4)}, {1, 0, keyoff}, {2, 0, Fx(FX_VOLUME, 0x40)}}, 3, 1, 2), VoiceVolume,
         Runs({{127, 2}, {0, 4}}), Runs({{128, 2}, {0, 2}, {128, 2}})},
        // C-4 to C-5 with speed 1 x 16: 64 units a tick
        {"10 a note with the column's tone portamento glides to it",
         Tune({{0, 0, Note(C4)}, {1, 0, Cell{.note = note(5, 0), .volume = 0xF1}}}, 2, 1, 3),
         mirelo_test::Period, Runs({{4608, 3}, {3840, 3}}), {4608, 4608, 4608, 4608, 4544, 4480}},
        // 012 at speed 18: x = 64, y = 128 units
        {"11 arpeggio follows the ticks left in the row",
         Tune({{0, 0, Note(C4, 0, FX_ARPEGGIO, 0x12)}}, 1, 1, 18), PeriodDelta,
         {0, 64, 128, 0, 64, 128, 0, 64, 128, 0, 64, 128, 0, 64, 128, 0, 64, 128},
         {0, 128, 0, 0, 128, 64, 0, 128, 64, 0, 128, 64, 0, 128, 64, 0, 128, 64}},
        // 012 at speed 5 with EE1: the repeat counts down from 5 again
        {"11 arpeggio in a pattern delay's repeat counts from the speed again",
         Tune({{0, 0, Note(C4, 0, FX_ARPEGGIO, 0x12)}, {0, 1, Fx(FX_EXTENDED, 0xE1)}}, 1, 2, 5),
         PeriodDelta, {0, 64, 128, 0, 64, 128, 0, 64, 128, 0},
         {0, 64, 0, 128, 64, 128, 64, 0, 128, 64}},
        // T01: one tick on, two off
        {"12 tremor counts the later ticks and its silence holds",
         Tune({{0, 0, Note(C4, 0, FX_TREMOR, 0x01)}, {1, 0, Fx(FX_TREMOR, 0)}}, 3, 1, 4), Audible,
         {1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1}, {1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"13 global volume reaches the channels before its own on the same tick",
         Tune({{0, 0, Note(C4)}, {1, 1, Fx(FX_GLOBALVOL, 0x20)}}, 3, 2, 2), VoiceVolume,
         Runs({{127, 4}, {63, 2}}), Runs({{128, 2}, {64, 4}})},
        // global volume 64, 62, 60: 255 x g / 128, truncated or rounded
        {"13 a global volume slide reaches every channel on every tick",
         Tune({{0, 0, Note(C4)}, {1, 1, Fx(FX_GLOBALVOLSLIDE, 0x02)}}, 3, 2, 3), VoiceVolume,
         Runs({{127, 6}, {119, 3}}), {128, 128, 128, 128, 124, 120, 120, 120, 120}},
        {"15 a key-off cell's own volume sets the note's volume",
         Tune({{0, 0, Note(C4)}, {1, 0, Cell{.note = NOTE_OFF, .volume = 0x30}}}, 2, 1, 2),
         VoiceVolume, Runs({{127, 2}, {0, 2}}), Runs({{128, 2}, {64, 2}})},
        {"15 a key-off cell's Cxx sets the note's volume",
         Tune({{0, 0, Note(C4)}, {1, 0, Cell{.note = NOTE_OFF, .effect = FX_VOLUME, .param = 0x20}}},
              2, 1, 2),
         VoiceVolume, Runs({{127, 2}, {0, 2}}), Runs({{128, 2}, {64, 2}})},
        {"15 a key off with an instrument number gives the sample's volume back",
         Tune({{0, 0, Note(C4, 0x20)}, {1, 0, Cell{.note = NOTE_OFF, .instrument = 1}}}, 2, 1, 2),
         VoiceVolume, Runs({{31, 2}, {0, 2}}), Runs({{32, 2}, {128, 2}})},
        // the envelope goes on falling after the key off (tick 2 on)
        {"15 a key off naming an empty instrument releases the sounding one",
         TwoInstruments({{0, 0, Note(C4)}, {1, 0, Cell{.note = NOTE_OFF, .instrument = 2}}}, 3, false),
         VolumeEnvelope, {64, 63, 0, 0, 0, 0}, {64, 63, 62, 61, 60, 59}},
        {"15 an instrument number alone keeps the sounding sample's volume",
         TwoInstruments({{0, 0, Note(C4)}, {1, 0, Cell{.instrument = 2}}}, 2, true),
         mirelo_test::Volume, {64, 64, 16, 16}, {64, 64, 64, 64}},
        {"15 the next note plays the instrument a cell without a note named",
         TwoInstruments({{0, 0, Note(C4)}, {1, 0, Cell{.instrument = 2}}, {2, 0, Cell{.note = C4}}},
                        3, true),
         Instrument, {0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1}},
        {"15 K00 keeps the cell's note from starting",
         Tune({{0, 0, Note(C4)}, {1, 0, Note(note(5, 0), 0, FX_KEYOFF, 0)}}, 2, 1, 2),
         mirelo_test::Period, Runs({{4608, 2}, {3840, 2}}), Runs({{4608, 4}})},
        // ED3 at speed 3 with EE1: tick 3 is the repeat's tick 0, not the cell's tick 3
        {"16 a note delayed past the speed never starts, a pattern delay or not",
         Tune({{0, 0, Note(C4, 0, FX_EXTENDED, 0xD3)}, {0, 1, Fx(FX_EXTENDED, 0xE1)}}, 1, 2, 3),
         Audible, {0, 0, 0, 1, 1, 1}, Runs({{0, 6}})},
        {"16 a delayed note without an instrument number keeps the volume",
         Tune({{0, 0, Note(C4, 0x20)}, {1, 0, Cell{.note = C4, .effect = FX_EXTENDED, .param = 0xD1}}},
              2, 1, 3),
         mirelo_test::Volume, {16, 16, 16, 16, 64, 64}, Runs({{16, 6}})},
        {"16 ED0 starts its note on tick 0",
         Tune({{0, 0, Note(C4, 0, FX_EXTENDED, 0xD0)}}, 1, 1, 3), Audible, {0, 0, 0}, {1, 1, 1}},
        {"16 the column's volume slide acts in a cell with a note delay",
         Tune({{0, 0, Note(C4)}, {1, 0, Cell{.volume = 0x62, .effect = FX_EXTENDED, .param = 0xD2}}},
              2, 1, 4),
         VoiceVolume, Runs({{127, 6}, {123, 2}}), {128, 128, 128, 128, 128, 124, 120, 116}},
        // E5F: finetune 15 x 16 - 128 = 112, 56 period units; the sample's stays 0
        {"17 E5y sets its own note's finetune, and without a note nothing",
         Tune({{0, 0, Note(C4, 0, FX_EXTENDED, 0x5F)}, {1, 0, Fx(FX_EXTENDED, 0x5F)},
               {2, 0, Note(C4)}, {3, 0, Note(C4, 0, FX_EXTENDED, 0x58)}}, 4, 1, 1),
         mirelo_test::Period, {4608, 4608, 4601, 4601}, {4552, 4552, 4608, 4608}},
        {"18 F00 leaves the speed as it was",
         Tune({{0, 0, Note(C4)}, {1, 0, Fx(FX_SPEED, 0)}}, 3, 1, 2), RowAt, {0, 0, 1, 2},
         {0, 0, 1, 1, 2, 2}},
        // D00 in channel 0, then E61 in channel 1 going back to row 1
        {"19 a loop's jump back after a break in its row starts the next pattern at the loop's row",
         Song({0, 1}, {4, 4}, 1, {{0, {{0, 0, Note(C4)}, {1, 1, Fx(FX_EXTENDED, 0x60)},
                                       {2, 0, Fx(FX_BREAK, 0)}, {2, 1, Fx(FX_EXTENDED, 0x61)}}}}),
         RowAt, {0, 1, 2, 100, 101, 102}, {0, 1, 2, 101, 102, 103}},
        {"20 a key off delayed by EDy leaves the column's panning alone",
         Tune({{0, 0, Note(C4)},
               {1, 0, Cell{.note = NOTE_OFF, .volume = 0xC0, .effect = FX_EXTENDED, .param = 0xD1}}},
              2, 1, 2),
         mirelo_test::Pan, {128, 128, 128, 0}, Runs({{128, 4}})},
        {"21 the column's vibrato keeps the depth of a 4xy in its cell",
         Tune({{0, 0, Note(C4, 0xB8, FX_VIBRATO, 0x4F)}}, 1, 1, 3), VibratoDepth, {15, 8, 8},
         {15, 15, 15}},
        // C-7 (period 2304) an octave up would be 1536, past the ceiling 1540
        {"22 an arpeggio note past the highest plays the highest",
         Tune({{0, 0, Note(note(7, 0), 0, FX_ARPEGGIO, 0xC0)}}, 1, 1, 3), PeriodDelta,
         {0, 768, 0}, {0, 0, 764}},
        // 310 to C#4 (4544) arrives in a tick; 202 then pushes the period past it
        {"23 a tone portamento at its target takes a period pushed past it back at once",
         Tune({{0, 0, Note(C4)}, {1, 0, Note(note(4, 1), 0, FX_TONEPORTA, 0x10)},
               {2, 0, Fx(FX_PORTA_DOWN, 0x02)}, {3, 0, Fx(FX_TONEPORTA, 0x01)}}, 4, 1, 2),
         mirelo_test::Period, {4608, 4608, 4608, 4544, 4544, 4552, 4552, 4548},
         {4608, 4608, 4608, 4544, 4544, 4552, 4552, 4544}},
        {"23 a tone portamento no note aimed moves nothing",
         Tune({{0, 0, Note(C4)}, {1, 0, Fx(FX_PORTA_DOWN, 0x10)}, {2, 0, Fx(FX_TONEPORTA, 0x01)}},
              3, 1, 2),
         mirelo_test::Period, {4608, 4608, 4608, 4672, 4672, 4668},
         {4608, 4608, 4608, 4672, 4672, 4672}},
        {"24 9xx in a tone-portamento cell leaves the offset's memory",
         Tune({{0, 0, Note(C4)},
               {1, 0, Cell{.note = C4, .instrument = 1, .volume = 0xF1, .effect = FX_OFFSET,
                           .param = 0x10}}},
              2, 1, 1),
         OffsetMemory, {0, 16}, {0, 0}},
        // 64 falling 4 a tick; the note starts on tick 2 (the cell's
        // instrument runs its envelope before): 64 60 56 from there, as a
        // note on a row's first tick goes, not 64 64 60
        {"27 a delayed note's envelope takes its first step on its start tick", DelayedFall(),
         VolumeEnvelope, {64, 60, 64, 64, 60, 56}, {64, 60, 64, 60, 56, 52}},
        // the note's envelope falls to 0 in two ticks; row 1 names its
        // instrument alone with ED2: the envelope starts over on tick 2
        {"27 a delayed cell's instrument restarts nothing before the delay's tick",
         FallThenDelayedInstrument(), VolumeEnvelope, {64, 32, 0, 0, 64, 32, 64, 64},
         {64, 32, 0, 0, 0, 0, 64, 32}},
        // the pan envelope reaches its sustain (0) on tick 2: released by
        // row 1's key off on tick 4 it holds there; released on tick 2 (two
        // ticks a row) it goes on to 32
        {"28 a pan envelope released after its sustain held keeps that pan",
         PanSustainThenRelease(4), PanEnvelope, {32, 16, 0, 0, 0, 8, 16, 24, 32, 32},
         {32, 16, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"28 a pan envelope released on its sustain's tick goes on", PanSustainThenRelease(2),
         PanEnvelope, {32, 16, 0, 8, 16, 24, 32, 32, 32, 32}, {32, 16, 0, 8, 16, 24, 32, 32, 32, 32}},
        {"25 L00 arrives at the first point again, and its sustain holds", SustainAtTheStart(),
         VolumeEnvelope, {64, 64, 64, 64, 57, 51}, Runs({{64, 6}})},
        // ramp down, speed 15: the tremolo position goes 0 15 30 -19 -4; the
        // vibrato's stays 0
        {"26 the tremolo's ramp turns at the vibrato position's sign",
         Tune({{0, 0, Note(C4, 0x30, FX_EXTENDED, 0x71)}, {1, 0, Fx(FX_TREMOLO, 0xF8)}}, 2, 1, 6),
         mirelo_test::VolumeDelta, {0, 0, 0, 0, 0, 0, 0, 0, 15, 30, -18, -3},
         {0, 0, 0, 0, 0, 0, 0, 0, 15, 30, -13, -28}},
        {"26 a tremolo that goes on keeps its offset on the row's first tick",
         Tune({{0, 0, Note(C4, 0x30, FX_TREMOLO, 0x48)}, {1, 0, Fx(FX_TREMOLO, 0x48)}}, 2, 1, 3),
         mirelo_test::VolumeDelta, {0, 0, 12, 0, 22, 29}, {0, 0, 12, 12, 22, 29}},
        {"27 a released note fades at the speed of the instrument last restarted",
         FadeOfTheLastRestart(), FadeVolume, {65536, 65536, 65536, 65336, 65136, 64936},
         {65536, 65536, 65536, 63536, 61536, 59536}},
        // T31 (4 on, 2 off) has run 2 of its on ticks when T01 (1 on, 2 off) comes
        {"12 a new tremor in mid-phase lets the running phase finish first",
         Tune({{0, 0, Note(C4, 0, FX_TREMOR, 0x31)}, {1, 0, Fx(FX_TREMOR, 0x01)}}, 2, 1, 3),
         Audible, {1, 1, 1, 0, 1, 0}, {1, 1, 1, 1, 1, 1}},
        // F1 (16) and 302 in one cell: two steps of 64 a tick in the tracker
        {"23 the column's tone portamento with 3xx glides twice at the column's speed",
         Tune({{0, 0, Note(C4)},
               {1, 0, Cell{.note = note(5, 0), .instrument = 1, .volume = 0xF1,
                           .effect = FX_TONEPORTA, .param = 0x02}}},
              2, 1, 3),
         mirelo_test::Period, {4608, 4608, 4608, 4608, 4592, 4576},
         {4608, 4608, 4608, 4608, 4480, 4352}},
        // 2FF from C-0 on: period 15840 after 8 ticks, past the wrap at 14848
        {"4 far past the table the tracker's wrapped rate sounds again",
         Tune({{0, 0, Note(note(0, 0), 0, FX_PORTA_DOWN, 0xFF)}}, 1, 1, 9), StepHz,
         {522, 208, 100, 100, 100, 100, 100, 100, 100}, {522, 208, 82, 0, 0, 0, 0, 0, 874523}},
        // below the table the sample starts again, at the period the channel had
        {"29 a note below C-0 with its relative note starts its sample at the old period",
         OutsideTheTable(xmw::note(0, 0), -2), mirelo_test::Triggered, {1, 0, 1, 0}, {1, 0, 1, 0}},
        {"29 a note below C-0 with its relative note keeps the channel's period",
         OutsideTheTable(xmw::note(0, 0), -2), mirelo_test::Period, {4736, 4736, -8576, -8576},
         {4736, 4736, 4736, 4736}},
        // as a channel's first note: the tracker's rate for no period is 0
        {"29 a first note below the table holds its sample still at its first frame",
         FirstNoteBelowTheTable(), Standing, {0, 0}, {1, 1}},
        {"29 a note at B-9 or above with its relative note is not played",
         OutsideTheTable(xmw::note(7, 11), 30), mirelo_test::Triggered, {1, 0, 1, 0},
         {1, 0, 0, 0}},
        // pattern 0's loop goes back to row 2: the 2-row pattern 1 starts at
        // its row 2, an empty row, then the song goes on to order 0
        {"30 the next pattern starts at a loop's row past its end, an empty row",
         Song({0, 1}, {4, 2}, 1, {{0, {{0, 0, Note(C4)}, {2, 1, Fx(FX_EXTENDED, 0x60)},
                                       {3, 1, Fx(FX_EXTENDED, 0x61)}}}}),
         RowAt, {0, 1, 2, 3, 2, 3, 100, 101, 0}, {0, 1, 2, 3, 2, 3, 102, 0, 1}},
        // the empty row's cells are played: the envelope steps on through it
        {"30 a loop's row past the pattern's end plays its channels' envelopes on",
         LoopPastTheEnd(), VolumeEnvelope, {64, 63, 62, 61, 60, 59, 58, 57, 64},
         {64, 63, 62, 61, 60, 59, 58, 64, 63}},
        // pattern 1's loop back, with the start row pattern 0 left (row 2),
        // goes to row 2 of its 2 rows: empty, then the next order, which
        // starts at that row too
        {"30 a loop goes back to a start row past its own pattern's end",
         Song({0, 1, 1}, {4, 2}, 1, {{0, {{0, 0, Note(C4)}, {2, 1, Fx(FX_EXTENDED, 0x60)}}},
                                     {1, {{1, 1, Fx(FX_EXTENDED, 0x61)}}}}),
         RowAt, {0, 1, 2, 3, 100, 101, 200, 201, 0, 1},
         {0, 1, 2, 3, 100, 101, 102, 202, 0, 1}},
        // volume 1 of 64: 1.99 of the mixer's 255, half of it on each side
        {"14 volume 1 keeps a step of the mixer's scale", Tune({{0, 0, Note(C4, 0x11)}}, 1, 1, 6),
         VoiceLeft, {0, 0}, {1, 1}},
    };
}

// The left side of a render, in the mode given (1.0 full scale).
std::vector<float> RenderLeft(const xmw::Module &m, int32_t mode, size_t frames)
{
    mirelo_test::InstallMemoryCallbacks();
    std::vector<float> left;
    if (!VOXLER_InitOffline(44100)) return left;
    TUNORA_SONG *song = mirelo_test::LoadFromBytes(xmw::write(m));
    if (!song) return left;
    std::vector<float> out(2 * frames);
    if (TUNORA_SetMode(song, mode) && TUNORA_StartRender(song) &&
        TUNORA_RenderFloat(out.data(), int32_t(frames)) == int32_t(frames)) {
        for (size_t i = 0; i < frames; i++) left.push_back(out[2 * i]);
    }
    TUNORA_FreeSong(song);
    return left;
}

// Tracker mode: a fall of the volume envelope glides across its tick (the
// tick is 882 frames at 125 BPM), where the designed replay takes the
// engine's short ramp; a change of the note's own volume (C20) takes the
// short ramp in both modes.
TEST(TrackerMode, AnEnvelopeStepGlidesOverItsTickANewVolumeDoesNot)
{
    xmw::Module m = mirelo_test::OnePatternModule(
        {{0, 0, Cell{C4, 1, 0, 0, 0}}, {1, 0, Cell{0, 0, 0, 0xC, 0x20}}}, 4, 1);
    xmw::Sample &s = m.instruments[0].samples[0];
    s.pcm.assign(4096, 16000);  // a level, so that each frame shows the volume
    // 64 over ticks 0 and 1, 16 from tick 2 on
    m.instruments[0].vol = xmw::envelope({{0, 64}, {1, 64}, {2, 16}, {40, 16}}, 1);
    constexpr size_t kTick = 882;
    for (int32_t mode : {TUNORA_MODE_DESIGNED, TUNORA_MODE_TRACKER}) {
        const bool tracker = mode == TUNORA_MODE_TRACKER;
        const std::vector<float> left = RenderLeft(m, mode, 8 * kTick);
        ASSERT_EQ(left.size(), 8 * kTick) << mode;
        const float full = left[kTick + kTick / 2];
        ASSERT_GT(full, 0.05f) << mode;
        // mid-way through the envelope's tick: half-way down, or there already
        const float envelope = left[2 * kTick + kTick / 2] / full;
        if (tracker) {
            EXPECT_NEAR(envelope, 0.625f, 0.05f);
        } else {
            EXPECT_NEAR(envelope, 0.25f, 0.02f);
        }
        // row 1 (tick 6): the C20 halves the volume within the tick's first quarter
        const float before = left[6 * kTick - 10];
        EXPECT_NEAR(left[6 * kTick + kTick / 4] / before, 0.5f, 0.05f) << mode;
    }
}

TEST(TrackerMode, EachRuleBesideTheDesignedOne)
{
    for (const ModeCase &c : ModeCases()) {
        const int ticks = int(c.designed.size());
        // Both runs take the same module, so a difference between the traces comes from the mode
        // alone. The failure text names the mode, since both checks share the case's name.
        EXPECT_EQ(mirelo_test::TraceField(c.module, ticks, c.channel, c.field, TUNORA_MODE_DESIGNED),
                  c.designed)
            << "designed: " << c.name;
        // The tracker run takes its tick count from its own vector, so the two expectations need
        // not be equally long.
        EXPECT_EQ(mirelo_test::TraceField(c.module, int(c.tracker.size()), c.channel, c.field,
                                          TUNORA_MODE_TRACKER),
                  c.tracker)
            << "tracker: " << c.name;
    }
}

}  // namespace
