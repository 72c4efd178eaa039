// Tests of the XM loader: the file header, patterns and their packed cells,
// instruments, samples (loops, widths, delta coding, guard frames), the
// sample loader hook, and one table of malformed modules with the refusal or
// clamp each one gets. Fixtures are built with the XM writer next to them.
#include "memory_module.h"
#include "mirelo_internal.h"
#include "record_text.h"
#include "seed_modules.h"
#include "xm_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Frees a song through the library's own TUNORA_FreeSong. With this deleter a failed ASSERT, which
// returns from the test at once, still releases the song. unique_ptr does not call the deleter for
// a null pointer, so a refused load needs no special case.
struct SongDeleter {
    void operator()(TUNORA_SONG *song) const { TUNORA_FreeSong(song); }
};
using Song = std::unique_ptr<TUNORA_SONG, SongDeleter>;

// Loads through the in-memory file helper and hands over ownership. A refused module comes back as
// a null Song, which is why callers test the result with ASSERT_TRUE before they look at a record.
// The result code and the warnings are not visible here; tests that need them use LoadEx.
Song Load(const std::vector<uint8_t> &bytes, TUNORA_SAMPLELOADER hook = nullptr)
{
    Song song(mirelo_test::LoadFromBytes(bytes, hook));
    EXPECT_EQ(mirelo_test::OpenMemoryFiles(), 0) << "the file is closed whatever the outcome";
    return song;
}

Song Load(const xmw::Module &m, TUNORA_SAMPLELOADER hook = nullptr)
{
    return Load(xmw::write(m), hook);
}

// A 64-bit FNV-1a digest of every record field the player and the mixer
// use: the song header, every pattern cell, every instrument and every
// sample with its whole buffer (guard and spare frames included).
struct Digest {
    // The two constants are the standard 64-bit FNV offset basis and prime, and the byte is mixed
    // in before the multiplication, which makes it the 1a variant. The unsigned product wraps by
    // definition. The corpus table near the end stores digests made this way, so a change to a
    // constant or to the order of the two operations invalidates them.
    uint64_t h = 0xcbf29ce484222325ull;
    void Bytes(const void *p, size_t n)
    {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (size_t k = 0; k < n; k++) h = (h ^ b[k]) * 0x100000001b3ull;
    }
    // Hashes the value's bytes as they lie in memory, so the width and byte order of the type are
    // part of the digest. Widening a record field, say from 8 to 32 bits, changes the digest even
    // where the number stays the same. It suits plain scalars; a struct with padding would bring
    // undefined bytes in.
    template <typename T> void Value(T v) { Bytes(&v, sizeof v); }
};

// Walks the records in a fixed order, and that order is part of the value: moving a line changes
// every stored digest. Title, tracker, version and the names of instruments and samples are left
// out, so the tests on versions and metadata check those separately.
uint64_t RecordDigest(const TUNORA_SONG &s)
{
    Digest d;
    d.Value(s.songlength);
    d.Value(s.restartpos);
    d.Value(s.channelcount);
    d.Value(s.patternsused);
    d.Value(s.patterncount);
    d.Value(s.instrumentcount);
    d.Value(s.flags);
    d.Value(s.defaulttempo);
    d.Value(s.defaultbpm);
    // The whole table goes in, with the entries past the song length. Where those entries are only
    // the bytes that follow a short song header, two songs that play alike differ here, and
    // PlayedDigest below blanks them first.
    d.Bytes(s.ordertable, sizeof s.ordertable);
    d.Value(s.defaultglobalvol);
    for (int i = 0; i < s.patterncount; i++) {
        const TUNORA_PATTERN &p = s.pattern[i];
        d.Value(p.rows);
        // The contents of the cells are hashed and not the data pointer, so a pattern that stands
        // on the shared empty grid and one with its own empty cells give the same digest when
        // their row counts agree.
        for (int k = 0; k < p.rows * s.channelcount; k++) d.Bytes(&p.data[k], sizeof(TUNORA_NOTE));
    }
    for (int i = 0; i < s.instrumentcount; i++) {
        const TUNORA_INSTRUMENT &ins = s.instrument[i];
        d.Value(ins.samplecount);
        d.Bytes(ins.notemap, sizeof ins.notemap);
        d.Bytes(ins.volenv, sizeof ins.volenv);
        d.Bytes(ins.panenv, sizeof ins.panenv);
        // The braced list deduces a single element type, so this stops compiling if one of the
        // fields gets a type different from the others. That is useful here, as a silent change of
        // width would otherwise be cut to 8 bits by v.
        for (uint8_t v : {ins.volenvcount, ins.panenvcount, ins.volsustain, ins.volloopstart,
                          ins.volloopend, ins.pansustain, ins.panloopstart, ins.panloopend,
                          ins.volenvflags, ins.panenvflags, ins.vibtype, ins.vibsweep,
                          ins.vibdepth, ins.vibrate})
            d.Value(v);
        d.Value(ins.fadeout);
        // Goes up to samplecount only. The slots after it point at the shared dummy sample, which
        // ExpectSane checks by address, so they add nothing to the digest.
        for (int j = 0; j < ins.samplecount; j++) {
            const TUNORA_SAMPLE &smp = *ins.sample[j];
            d.Value(smp.length);
            d.Value(smp.loopstart);
            d.Value(smp.looplength);
            d.Value(smp.volume);
            d.Value(smp.finetune);
            d.Value(smp.pan);
            d.Value(smp.bits);
            d.Value(smp.loopmode);
            d.Value(smp.relativenote);
            // An empty sample has no buffer, and its length of 0 has already gone into the digest.
            // Otherwise length + 8 frames of two bytes are hashed, so a wrong guard frame or a
            // spare frame that is not silent changes the value too.
            if (smp.data) d.Bytes(smp.data, (size_t(smp.length) + 8) * sizeof(int16_t));
        }
    }
    return d.h;
}

// Compares the message by its text up to the terminator. A plain memcmp of the two results would
// not do, because LoadEx fills one of them with 0x55 beforehand and the bytes after the message's
// end may differ.
bool SameResult(const TUNORA_LOADRESULT &a, const TUNORA_LOADRESULT &b)
{
    return a.code == b.code && a.offset == b.offset && a.warnings == b.warnings &&
           strcmp(a.message, b.message) == 0;
}

std::string Describe(const TUNORA_LOADRESULT &r)
{
    std::ostringstream o;
    o << r.code << " at " << r.offset << " warnings " << r.warnings << ": " << r.message;
    return o.str();
}

// The song together with what the loader said about it. The result is meaningful in both outcomes:
// for a refused module song is null and result holds the code and message, for a repaired one it
// holds the warnings.
struct Loaded {
    Song song;
    TUNORA_LOADRESULT result;
};

// Loads with a result, through the file callbacks and from memory: both
// must come to the same result and the same records.
Loaded LoadEx(const std::vector<uint8_t> &bytes, TUNORA_SAMPLELOADER hook = nullptr)
{
    Loaded l;
    mirelo_test::InstallMemoryCallbacks();
    // The name argument carries the address of the byte vector in place of a file name, and the
    // installed callbacks take that as the file. The vector therefore has to stay alive and
    // unmoved until the load returns.
    l.song.reset(TUNORA_LoadSongEx(reinterpret_cast<const char *>(&bytes), hook, &l.result));
    EXPECT_EQ(mirelo_test::OpenMemoryFiles(), 0) << "the file is closed whatever the outcome";
    TUNORA_LOADRESULT memory;
    memset(&memory, 0x55, sizeof memory);  // every field is written
    Song again(TUNORA_LoadSongMemory(bytes.data(), bytes.size(), hook, &memory));
    // From here the two routes are compared: code, offset, warnings and message must agree, then
    // whether a song came back, then the digests. A test that uses LoadEx thus covers both the
    // callback path and the memory path without saying so.
    EXPECT_TRUE(SameResult(memory, l.result)) << Describe(memory) << " / " << Describe(l.result);
    EXPECT_EQ(bool(again), bool(l.song));
    // The digests need both songs. If just one route loaded, the line above has already recorded
    // the failure, and dereferencing the missing one would end the test program.
    if (again && l.song) {
        EXPECT_EQ(RecordDigest(*again), RecordDigest(*l.song));
    }
    // Ties the two ways of reporting together: a song comes back exactly when the code is
    // TUNORA_OK. A load with repairs counts as OK and shows them in warnings alone.
    EXPECT_EQ(l.song != nullptr, l.result.code == TUNORA_OK) << l.result.message;
    return l;
}

Loaded LoadEx(const xmw::Module &m, TUNORA_SAMPLELOADER hook = nullptr)
{
    return LoadEx(xmw::write(m), hook);
}

// Writes v with its lowest byte first, as the XM format stores its numbers, so 0x0102 becomes 02
// 01 00 00. It overwrites four bytes in place and does not grow the vector: at + 3 has to lie
// inside it.
void PutU32(std::vector<uint8_t> &bytes, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++) bytes[at + size_t(k)] = uint8_t(v >> (8 * k));
}

// The malformed cases' good module (defined with them below).
xmw::Module Good();

// A seed module by its name.
xmw::Module Seed(const std::string &name)
{
    // Looks the seed up by name and builds a fresh module, so a test may change its copy freely.
    // An unknown name records a failure that does not stop the test, and the default module
    // returned after it keeps the caller running.
    for (const seeds::Seed &seed : seeds::Seeds())
        if (name == seed.name) return seeds::Build(seed);
    ADD_FAILURE() << "no seed " << name;
    return xmw::Module{};
}

// One 64-row pattern played once.
xmw::Module Basic(int channels = 4)
{
    xmw::Module m;
    m.channels = channels;
    m.add_pattern();
    m.orders = {0};
    return m;
}

// The values in pcm are at the sample's own width: an 8-bit sample takes -128 to 127 and shows up
// in the loaded record times 256. Loop start and length are given in frames. Tests that need a
// byte count no frame count can express set the fields ending in _bytes afterwards.
xmw::Sample MakeSample(std::vector<int16_t> pcm, bool sixteen, uint8_t looptype = 0,
                       uint32_t loopstart = 0, uint32_t looplength = 0)
{
    xmw::Sample s;
    s.pcm = std::move(pcm);
    s.sixteen = sixteen;
    s.looptype = looptype;
    s.loopstart = loopstart;
    s.looplength = looplength;
    return s;
}

// Frame k holds offset + k x step, so a lost or shifted frame shows up in the values. Ramp(100, 1,
// -50) runs from -50 to 49 and fits an 8-bit sample, which is why so many fixtures use it. The
// cast cuts to 16 bits, so a caller has to keep step and length within range.
std::vector<int16_t> Ramp(size_t frames, int step, int offset = 0)
{
    std::vector<int16_t> v(frames);
    for (size_t k = 0; k < frames; k++) v[k] = int16_t(offset + int(k) * step);
    return v;
}

// The frames of a sample's whole buffer: length + 8 (the guard and the spare
// frames; ASan checks the buffer really is that long).
std::vector<int16_t> Frames(const TUNORA_SAMPLE &s)
{
    if (!s.data) return {};
    return std::vector<int16_t>(s.data, s.data + s.length + 8);
}

// One frame of a sample's buffer; a failure rather than a crash when the
// sample has no such frame.
int16_t At(const TUNORA_SAMPLE &s, uint32_t k)
{
    if (!s.data || k >= s.length + 8) {
        ADD_FAILURE() << "no frame " << k << " in a sample of " << s.length;
        return INT16_MIN;
    }
    return s.data[k];
}

using mirelo_test::InstrumentText;
using mirelo_test::SampleText;

// This overload and the next list the same five fields in the same order, so a loaded note can be
// compared with the cell the writer was given. As vectors of int they also print as numbers when a
// comparison fails.
std::vector<int> Fields(const TUNORA_NOTE &n)
{
    return {n.note, n.instrument, n.volume, n.effect, n.param};
}

std::vector<int> Fields(const xmw::Cell &c)
{
    return {c.note, c.instrument, c.volume, c.effect, c.param};
}

bool Empty(const TUNORA_PATTERN &p, int channels)
{
    // Checks rows x channels cells, so the caller has to pass the channel count of the song the
    // pattern belongs to. A cell counts as empty when all five fields are 0, and a key off, stored
    // as 255, does not.
    return std::all_of(p.data, p.data + size_t(p.rows) * channels, [](const TUNORA_NOTE &n) {
        return Fields(n) == std::vector<int>{0, 0, 0, 0, 0};
    });
}

// What every loaded song must satisfy, whatever its file held: the bounds the
// player and the mixer index with.
void ExpectSane(const TUNORA_SONG &s)
{
    // The ASSERTs in this helper return from the helper alone; the calling test goes on with the
    // failure recorded. The range checks up here are EXPECTs, so that one bad field does not hide
    // the others, while a null pointer that would be dereferenced next is an ASSERT.
    EXPECT_GE(s.channelcount, 1);
    EXPECT_LE(s.channelcount, 32);
    EXPECT_GE(s.songlength, 1);
    EXPECT_LE(s.songlength, 256);
    EXPECT_GE(s.restartpos, 0);
    EXPECT_LT(s.restartpos, s.songlength);
    EXPECT_GE(s.patterncount, s.patternsused);
    EXPECT_EQ(s.ontick, &TUNORA_UpdateXM);
    EXPECT_EQ(s.defaultglobalvol, 64);
    EXPECT_LT(strlen(s.title), sizeof s.title);
    EXPECT_LT(strlen(s.tracker), sizeof s.tracker);
    // Every order names a pattern of the song; only a song of no orders
    // (patternsused 0) may stand at an entry naming none, which plays silence.
    if (s.patternsused > 0) {
        for (int k = 0; k < s.songlength; k++) EXPECT_LT(s.ordertable[k], s.patterncount);
    }
    ASSERT_NE(s.pattern, nullptr);
    for (int i = 0; i < s.patterncount; i++) {
        EXPECT_GE(s.pattern[i].rows, 1) << "pattern " << i;
        EXPECT_LE(s.pattern[i].rows, 256) << "pattern " << i;
        ASSERT_NE(s.pattern[i].data, nullptr) << "pattern " << i;
    }
    EXPECT_GE(s.instrumentcount, 0);
    EXPECT_LE(s.instrumentcount, 128);
    for (int i = 0; i < s.instrumentcount; i++) {
        const TUNORA_INSTRUMENT &ins = s.instrument[i];
        SCOPED_TRACE("instrument " + std::to_string(i));
        EXPECT_GE(ins.samplecount, 0);
        EXPECT_LE(ins.samplecount, TUNORA_SAMPLESLOTS);
        EXPECT_LT(strlen(ins.name), sizeof ins.name);
        EXPECT_LE(ins.volenvcount, 12);
        EXPECT_LE(ins.panenvcount, 12);
        // The highest index an envelope may be entered with is its last point. With 0 points,
        // count - 1 would be -1, and the limit taken instead is 0: that is the value a sustain or
        // loop index must have when there is no envelope.
        const int vlast = std::max(0, ins.volenvcount - 1), plast = std::max(0, ins.panenvcount - 1);
        EXPECT_LE(std::max({ins.volsustain, ins.volloopstart, ins.volloopend}), vlast);
        EXPECT_LE(std::max({ins.pansustain, ins.panloopstart, ins.panloopend}), plast);
        // A walk along an envelope needs a line between two points, so with 0 or 1 points the
        // loader has to have cleared the flags, whatever the file set. The same rule holds for
        // panning below.
        if (ins.volenvcount < 2) {
            EXPECT_EQ(ins.volenvflags, 0);
        }
        if (ins.panenvcount < 2) {
            EXPECT_EQ(ins.panenvflags, 0);
        }
        // Runs over the full slot array and not only the samples held. A slot past samplecount
        // must point at the shared dummy, never at null, because a note map can name a slot the
        // instrument does not fill.
        for (int j = 0; j < TUNORA_SAMPLESLOTS; j++) {
            const TUNORA_SAMPLE *smp = ins.sample[j];
            if (j >= ins.samplecount) {
                EXPECT_EQ(smp, &TUNORA_DummySample) << "slot " << j;
                continue;
            }
            ASSERT_NE(smp, nullptr);
            ASSERT_NE(smp, &TUNORA_DummySample);
            EXPECT_TRUE(smp->loopmode == 1 || smp->loopmode == 2 || smp->loopmode == 4);
            // The sum is formed in 64 bits on purpose. In 32 bits a loop start of 0xFFFFFFF0 and a
            // length of 0x20 would add up to 16 and pass for a loop inside the sample.
            EXPECT_LE(uint64_t(smp->loopstart) + smp->looplength, smp->length) << SampleText(*smp);
            // The two go together both ways: a sample of length 0 has no buffer, and one with
            // frames has one. The checks after the next line read data, so an empty sample has to
            // leave the loop there.
            ASSERT_EQ(smp->data != nullptr, smp->length != 0);
            if (!smp->length) continue;
            EXPECT_EQ(smp->bits, 16);
            EXPECT_GE(smp->looplength, 1u);
            const uint32_t end = smp->loopstart + smp->looplength;
            // Frame end is the first one after the loop. For a forward loop it must repeat the
            // loop's first frame, and for ping-pong, mode 4 below, the loop's last frame. A reader
            // that looks one frame ahead then meets the value playback goes to next.
            if (smp->loopmode == 2) {
                EXPECT_EQ(smp->data[end], smp->data[smp->loopstart]);
            }
            if (smp->loopmode == 4) {
                EXPECT_EQ(smp->data[end], smp->data[end - 1]);
            }
            // Starts at length + 1 because frame length itself may be the guard of a loop that
            // reaches the sample's end. The seven spare frames after it stay silent in every mode.
            for (uint32_t k = smp->length + 1; k < smp->length + 8; k++) EXPECT_EQ(smp->data[k], 0);
        }
    }
}

// ---------------------------------------------------------------------------
// File header
// ---------------------------------------------------------------------------

TEST(XmHeader, AnyDifferentMagicByteIsRefusedWithTheSongUntouched)
{
    const std::vector<uint8_t> good = xmw::write(Basic());
    ASSERT_TRUE(Load(good));
    struct Case {
        const char *name;
        size_t at;
        uint8_t value;
    };
    // The signature is the 17 characters of "Extended Module: ", so the offsets 0, 9, 15 and 16
    // hit the E, the M, the colon and the closing space. The last one matters because a comparison
    // of the visible text alone would miss it.
    for (const Case &c : {Case{"first letter", 0, 'F'}, Case{"lower-case m", 9, 'm'},
                          Case{"semicolon", 15, ';'}, Case{"no trailing space", 16, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        bytes[c.at] = c.value;
        EXPECT_FALSE(Load(bytes));

        // Straight through the loader: nothing past the magic is read and
        // nothing in the song changes.
        mirelo_test::InstallMemoryCallbacks();
        VOXLER_FILE *f = VOXLER_File_Open(reinterpret_cast<const char *>(&bytes), 0, 0);
        ASSERT_NE(f, nullptr);
        TUNORA_SONG song;
        // memset, and not an empty initialiser, so that padding bytes are zero as well. The memcmp
        // further down compares the struct whole, and a stray padding byte would fail it although
        // no field was written.
        memset(&song, 0, sizeof song);
        const std::vector<uint8_t> zero(sizeof song, 0);
        EXPECT_FALSE(TUNORA_LoadXM(&song, f));
        EXPECT_EQ(VOXLER_File_Tell(f), 17);
        EXPECT_EQ(memcmp(&song, zero.data(), sizeof song), 0);
        VOXLER_File_Close(f);
    }
    EXPECT_FALSE(Load(std::vector<uint8_t>(good.begin(), good.begin() + 12))) << "shorter than the magic";
}

TEST(XmHeader, FieldsAsReadAndHeaderBeyondTheOrderTableSkipped)
{
    xmw::Module m = Basic(6);
    // The usual header size is 276: 20 bytes of fields and 256 order entries. The patterns have to
    // be looked for at 60 plus the size the file gives, here at 360, or the 24 extra bytes would
    // be read as a pattern header.
    m.header_size = 300;  // 24 bytes the loader must skip before the patterns
    m.restart = 2;
    m.flags = 0;
    m.tempo = 3;
    m.bpm = 150;
    m.add_pattern(8).at(7, 5) = {xmw::note(4, 0), 1, 0x40, xmw::FX_SPEED, 4};
    m.orders = {1, 0, 1};
    m.instruments.push_back(xmw::instrument_with(MakeSample(Ramp(10, 3), true)));
    Song s = Load(m);
    ASSERT_TRUE(s);
    ExpectSane(*s);
    EXPECT_EQ(s->songlength, 3);
    EXPECT_EQ(s->restartpos, 2);
    EXPECT_EQ(s->channelcount, 6);
    EXPECT_EQ(s->instrumentcount, 1);
    EXPECT_EQ(s->flags, 0);
    EXPECT_EQ(s->defaulttempo, 3);
    EXPECT_EQ(s->defaultbpm, 150);
    // Four entries are compared for a song of three orders: the fourth lies past the song and must
    // be 0, as the rest of the table in the file is. patternsused is the highest pattern named
    // plus one, here 1 + 1 = 2.
    EXPECT_EQ((std::vector<int>{s->ordertable[0], s->ordertable[1], s->ordertable[2],
                                s->ordertable[3]}),
              (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(s->patternsused, 2);
    EXPECT_EQ(s->patterncount, 2);
    EXPECT_EQ(s->pattern[0].rows, 64);
    ASSERT_EQ(s->pattern[1].rows, 8);
    // Cells lie row by row, so row 7 of channel 5 with six channels is index 7 x 6 + 5 = 47, the
    // last cell of the eight rows. The note is 4 x 12 + 0 + 1 = 49, since note numbers start at 1.
    EXPECT_EQ(Fields(s->pattern[1].data[7 * 6 + 5]), (std::vector<int>{49, 1, 0x40, 15, 4}));
    EXPECT_EQ(s->instrument[0].sample[0]->length, 10u);
}

TEST(XmHeader, NoInstrumentsLoadsWithoutAnInstrumentArray)
{
    Song s = Load(Basic());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->instrumentcount, 0);
    EXPECT_EQ(s->instrument, nullptr);
}

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

// One channel, pattern 0 is one row of hand-packed bytes; pattern 1 follows
// with a known cell, so a wrong byte count shows there.
TEST(XmPatterns, PackedFormsAndNoteInstrumentMapping)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        xmw::Cell want;
    };
    // A first byte with the top bit set is a mask: bits 0 to 4 say whether note, instrument,
    // volume, effect and parameter follow, so 0x9F is followed by five bytes and 0x90 by the
    // parameter alone. Without the top bit the byte is the note itself, and four more follow
    // whatever its value, 0 included.
    const Case cases[] = {
        {"0x80 alone is an empty note", {0x80}, {}},
        {"note only", {0x81, 49}, {49}},
        {"all five fields", {0x9F, 49, 3, 0x40, 12, 0x20}, {49, 3, 0x40, 12, 0x20}},
        {"param only", {0x90, 0xFF}, {0, 0, 0, 0, 0xFF}},
        {"bits 5 and 6 ignored", {0xE2, 5}, {0, 5}},
        {"unpacked note 0 still reads four bytes", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        {"unpacked note", {61, 2, 0x10, 8, 0x80}, {61, 2, 0x10, 8, 0x80}},
        {"note 97 is key off", {0x81, 97}, {255}},
        {"unpacked 97 is key off", {97, 0, 0, 0, 0}, {255}},
        {"note 96 as read", {0x81, 96}, {96}},
        {"note 98 as read", {0x81, 98}, {98}},
        {"note 200 as read", {0x81, 200}, {200}},
        {"instrument 128 as read", {0x82, 128}, {0, 128}},
        {"instrument 129 is none", {0x82, 129}, {0, 0}},
        {"instrument 255 is none", {0x83, 1, 255}, {1, 0}},
    };
    // The marker cell of the second pattern. It has five different values other than 0, so a
    // decoder that took a byte too many or too few from the first pattern cannot meet it again by
    // chance.
    const xmw::Cell after{xmw::note(2, 3), 7, 0x30, xmw::FX_VOLUME, 0x22};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xmw::Module m = Basic(1);
        // Basic already holds a 64-row pattern. It has to go first, or the hand-packed bytes would
        // land in pattern 1 and the checks on patterns 0 and 1 would look at the wrong ones.
        m.patterns.clear();
        xmw::Pattern &p = m.add_pattern(1);
        p.packed_override = c.bytes;
        m.add_pattern(2).at(1, 0) = after;
        Song s = Load(m);
        ASSERT_TRUE(s);
        EXPECT_EQ(Fields(s->pattern[0].data[0]), Fields(c.want));
        EXPECT_EQ(Fields(s->pattern[1].data[1]), Fields(after));
    }
}

// Three patterns in a row: one without data, one whose packed size is wrong and one after it. The
// third can only be right if the loader moves on by the bytes it really decoded. Had it gone on
// after the single byte the size claims, it would have started inside the second pattern's notes.
TEST(XmPatterns, PackedSizeOnlySaysWhetherNotesFollow)
{
    xmw::Module m = Basic(2);
    m.patterns.clear();
    m.add_pattern(32);  // empty: written with packed size 0 and no data
    xmw::Pattern &p1 = m.add_pattern(4);
    p1.at(3, 1) = {xmw::note(5, 0), 2, 0, 0, 0};
    p1.packed_size_override = 1;  // wrong, yet all 4 x 2 notes are decoded
    m.add_pattern(3).at(0, 0) = {xmw::note(1, 1), 1, 0, xmw::FX_JUMP, 0};
    m.orders = {0, 1, 2};
    Song s = Load(m);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->pattern[0].rows, 32);
    EXPECT_TRUE(Empty(s->pattern[0], 2));
    EXPECT_EQ(Fields(s->pattern[1].data[3 * 2 + 1]), (std::vector<int>{61, 2, 0, 0, 0}));
    EXPECT_EQ(Fields(s->pattern[2].data[0]), (std::vector<int>{14, 1, 0, 11, 0}));
}

TEST(XmPatterns, OrderTableNamesPatternsTheFileLacks)
{
    xmw::Module m = Basic(3);
    m.patterns.clear();
    // Patterns 0 to 8 each carry their own number plus one as a note, in row 0 of channel 2, which
    // is index 2 in the cells. They show that adding the missing pattern 9 leaves those from the
    // file in place.
    for (int i = 0; i < 9; i++) m.add_pattern(16).at(0, 2) = {uint8_t(i + 1), 1, 0, 0, 0};
    m.orders = {9, 0};
    Song s = Load(m);
    ASSERT_TRUE(s);
    ExpectSane(*s);
    // The highest order names pattern 9, so 10 patterns are used and patterncount grows from the
    // file's 9 to match. The added pattern has 64 rows, not the 16 of its neighbours.
    EXPECT_EQ(s->patternsused, 10);
    EXPECT_EQ(s->patterncount, 10);
    ASSERT_EQ(s->pattern[9].rows, 64);
    EXPECT_TRUE(Empty(s->pattern[9], 3));
    for (int i = 0; i < 9; i++) EXPECT_EQ(s->pattern[i].data[2].note, i + 1) << "pattern " << i;

    // The warning names the first order concerned and the file's last
    // pattern (numbered from 0), or says it has none.
    EXPECT_STREQ(LoadEx(m).result.message,
                 "order 0 names pattern 9, past the file's last pattern, 8: it plays as 64 empty rows");
    xmw::Module none = Basic(3);
    none.patterns.clear();
    none.orders = {2};
    EXPECT_STREQ(LoadEx(none).result.message,
                 "order 0 names pattern 2, and the file holds no pattern: it plays as 64 empty rows");

    // Orders beyond the song do not count.
    xmw::Module n = Basic();
    // The writer puts both entries into the table but gives a song length of 1. If the loader
    // searched all 256 entries for the highest pattern, the 40 would make it add 40 patterns that
    // nothing plays.
    n.orders = {0, 40};
    n.songlength_override = 1;
    Song t = Load(n);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->patternsused, 1);
    EXPECT_EQ(t->patterncount, 1);
}

// ---------------------------------------------------------------------------
// Samples
// ---------------------------------------------------------------------------

TEST(XmSamples, LoopModesAndWidths)
{
    struct Case {
        const char *name;
        xmw::Sample in;
        std::string want;  // Dump of the loaded sample
    };
    // Sets the loop length in bytes directly, for a length that is no whole number of frames. One
    // byte of a 16-bit sample halves to 0 frames, and a loop of 0 frames has to load as no loop.
    auto withlooplength = [](xmw::Sample s, uint32_t bytes) {
        s.looplength_bytes = bytes;
        return s;
    };
    // A sample without a loop loads with the loop 0 + length and mode 1, so the loop start and
    // length in the file are dropped, as in the first case. Lengths and loops are bytes in the
    // file and frames in the record: the 16-bit cases come out at half the byte numbers.
    const Case cases[] = {
        {"8-bit 100 bytes, no loop", MakeSample(Ramp(100, 1, -50), false, 0, 10, 20),
         "length 100 loop 0+100 mode 1"},
        {"16-bit 100 bytes is 50 frames", MakeSample(Ramp(50, 300), true),
         "length 50 loop 0+50 mode 1"},
        {"forward", MakeSample(Ramp(100, 1, -50), false, 1, 8, 60), "length 100 loop 8+60 mode 2"},
        {"16-bit loop halves its bytes", MakeSample(Ramp(100, 100), true, 1, 10, 40),
         "length 100 loop 10+40 mode 2"},
        {"ping-pong", MakeSample(Ramp(100, 1, -50), false, 2, 8, 60), "length 100 loop 8+60 mode 4"},
        {"both bits is ping-pong", MakeSample(Ramp(100, 1, -50), false, 3, 8, 60),
         "length 100 loop 8+60 mode 4"},
        {"loop length 0 is no loop", MakeSample(Ramp(100, 1, -50), false, 1, 30, 0),
         "length 100 loop 0+100 mode 1"},
        {"16-bit loop of 1 byte is no loop", withlooplength(MakeSample(Ramp(20, 9), true, 2, 4), 1),
         "length 20 loop 0+20 mode 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xmw::Module m = Basic();
        m.instruments.push_back(xmw::instrument_with(c.in));
        Song s = Load(m);
        ASSERT_TRUE(s);
        ExpectSane(*s);
        const TUNORA_SAMPLE &smp = *s->instrument[0].sample[0];
        // The tail of the text is the same for all cases: the writer's default volume, finetune,
        // pan and relative note. The width reads 16 for 8-bit samples too, because their frames
        // are widened while loading.
        EXPECT_EQ(SampleText(smp), c.want + " bits 16 vol 64 fine 0 pan 128 rel 0 data");
        // The frames as written, widened for 8-bit, then the guard frame.
        std::vector<int16_t> want(smp.length + 8, 0);
        for (size_t k = 0; k < c.in.pcm.size(); k++) {
            want[k] = int16_t(c.in.sixteen ? c.in.pcm[k] : c.in.pcm[k] * 256);
        }
        const uint32_t end = smp.loopstart + smp.looplength;
        // Traced for the 8-bit "forward" case: the loop 8 + 60 ends at frame 68, which held 18 x
        // 256 and now repeats frame 8, -42 x 256 = -10752. For ping-pong the same frame takes over
        // frame 67, 17 x 256 = 4352. The expectation has to be overwritten just as the loader
        // overwrites the buffer.
        if (smp.loopmode == 2) want[end] = want[smp.loopstart];
        if (smp.loopmode == 4) want[end] = want[end - 1];
        EXPECT_EQ(Frames(smp), want);
    }
}

TEST(XmSamples, DeltaDecodingWrapsInSixteenBits)
{
    struct Case {
        const char *name;
        xmw::Sample in;
        std::vector<uint8_t> filebytes;  // the delta stream the writer must produce
        std::vector<int16_t> want;
    };
    // Each stored value is the difference from the frame before. 0x10, 0xF0, 0x05 gives 16, then
    // 16 - 16 = 0, then 5, each times 256. In the wrapping case 127 + 1 becomes -128. With 16 bits
    // the step from 1000 to -1000 is -2000, stored as 30 F8, and -32768 - 32767 wraps to 1.
    const Case cases[] = {
        {"8-bit 0x10 0xF0 0x05", MakeSample({16, 0, 5}, false), {0x10, 0xF0, 0x05}, {4096, 0, 1280}},
        {"8-bit wraps", MakeSample({127, -128}, false), {0x7F, 0x01}, {32512, -32768}},
        {"16-bit wraps",
         MakeSample({1000, -1000, 32767, -32768}, true),
         {0xE8, 0x03, 0x30, 0xF8, 0xE7, 0x83, 0x01, 0x00},
         {1000, -1000, 32767, -32768}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xmw::Module m = Basic();
        m.instruments.push_back(xmw::instrument_with(c.in));
        const std::vector<uint8_t> bytes = xmw::write(m);
        // Checks the fixture before the loader. The sample's data are the last bytes of the file,
        // so comparing backwards from the end needs no offset. Without this, a writer and a loader
        // wrong in the same way would agree with each other.
        ASSERT_TRUE(std::equal(c.filebytes.rbegin(), c.filebytes.rend(), bytes.rbegin()));
        Song s = Load(bytes);
        ASSERT_TRUE(s);
        std::vector<int16_t> want = c.want;
        want.resize(want.size() + 8, 0);
        EXPECT_EQ(Frames(*s->instrument[0].sample[0]), want);
    }
}

TEST(XmSamples, GuardFrameAtTheLoopEnd)
{
    struct Case {
        const char *name;
        uint8_t looptype;
        size_t frames;
        int guardfrom;  // frame the guard at 104 copies; -1: stays as it was
    };
    // The loop is 8 + 96, so it ends at frame 104. A sample of 104 frames has its guard in the
    // first spare frame; one of 120 frames loses a real frame to it, since nothing past the loop
    // is played once the loop runs. The last number names the frame copied: the loop's first, or
    // its last for ping-pong.
    const Case cases[] = {
        {"forward, guard in the spare frames", 1, 104, 8},
        {"forward, guard over a frame past the loop", 1, 120, 8},
        {"ping-pong, guard in the spare frames", 2, 104, 103},
        {"ping-pong, guard over a frame past the loop", 2, 120, 103},
        {"no loop leaves the spare frame silent", 0, 104, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xmw::Module m = Basic();
        const std::vector<int16_t> pcm = Ramp(c.frames, 211, -11000);
        m.instruments.push_back(xmw::instrument_with(MakeSample(pcm, true, c.looptype, 8, 96)));
        Song s = Load(m);
        ASSERT_TRUE(s);
        const TUNORA_SAMPLE &smp = *s->instrument[0].sample[0];
        // What frame 104 holds when no guard is written: the sample's own frame if it is long
        // enough, otherwise a silent spare frame. The check after next makes sure that the guard
        // did not land one frame too early, on the loop's last frame.
        const int16_t before = c.frames > 104 ? pcm[104] : 0;
        EXPECT_EQ(At(smp, 104), c.guardfrom < 0 ? before : pcm[size_t(c.guardfrom)]);
        EXPECT_EQ(At(smp, 103), pcm[103]);
    }
}

// ---------------------------------------------------------------------------
// Instruments
// ---------------------------------------------------------------------------

TEST(XmInstruments, EmptyInstrumentThenAFullOne)
{
    xmw::Module m = Basic();
    // An instrument without samples has no sample headers, but its own header still has the size
    // it gives. Here that is 100 bytes, and the two instruments after it come out right only if
    // the loader goes on from the header's start plus 100.
    xmw::Instrument empty;
    empty.header_size = 100;  // the next instrument starts at start + 100
    m.instruments.push_back(empty);

    xmw::Instrument ins;
    ins.samples.push_back(MakeSample(Ramp(30, 2, -30), false, 1, 4, 20));
    ins.samples.push_back(MakeSample(Ramp(40, 500, -9000), true, 2, 10, 12));
    ins.samples[0].volume = 48;
    ins.samples[0].finetune = -16;
    ins.samples[0].pan = 0;
    ins.samples[0].relativenote = -12;
    ins.samples[1].volume = 7;
    ins.samples[1].finetune = 127;
    ins.samples[1].pan = 255;
    ins.samples[1].relativenote = 24;
    // Keys from 90 on name sample 20, which this instrument does not hold. The note map has to be
    // kept as read, since the unfilled slots stand on the dummy; the copy into want below demands
    // just that.
    for (int k = 0; k < 96; k++) ins.notemap[size_t(k)] = k < 48 ? 0 : (k < 90 ? 1 : 20);
    ins.vol.points = {{0, 64}, {10, 32}, {30, 16}, {60, 0}};
    ins.vol.sustain = 1;
    ins.vol.loopstart = 1;
    ins.vol.loopend = 2;
    ins.vol.flags = 7;
    ins.pan.points = {{0, 32}};
    ins.pan.flags = 1;  // one point is no envelope
    ins.vibtype = 2;
    ins.vibsweep = 10;
    ins.vibdepth = 4;
    ins.vibrate = 20;
    ins.fadeout = 0x9000;  // doubled in 16 bits: 0x2000
    m.instruments.push_back(ins);
    m.instruments.push_back(xmw::instrument_with(MakeSample({5, 6}, false)));
    Song s = Load(m);
    ASSERT_TRUE(s);
    ExpectSane(*s);
    ASSERT_EQ(s->instrumentcount, 3);

    TUNORA_INSTRUMENT want;
    // A record zeroed whole stands for the empty instrument. The same record is then filled in for
    // the second one, so a field the loader sets and the test does not mention appears as a
    // difference in the text.
    memset(&want, 0, sizeof want);
    EXPECT_EQ(InstrumentText(s->instrument[0]), InstrumentText(want));
    for (int j = 0; j < 16; j++) EXPECT_EQ(s->instrument[0].sample[j], &TUNORA_DummySample);

    want.samplecount = 2;
    std::copy(ins.notemap.begin(), ins.notemap.end(), want.notemap);
    want.volenv[0] = {0, 64};
    want.volenv[1] = {10, 32};
    want.volenv[2] = {30, 16};
    want.volenv[3] = {60, 0};
    // The single panning point is still stored and counted. What makes it no envelope is
    // panenvflags, which the test expects to be 0 although the file says 1.
    want.panenv[0] = {0, 32};
    want.volenvcount = 4;
    want.panenvcount = 1;
    want.volsustain = 1;
    want.volloopstart = 1;
    want.volloopend = 2;
    want.volenvflags = 7;
    want.panenvflags = 0;
    want.vibtype = 2;
    want.vibsweep = 10;
    want.vibdepth = 4;
    want.vibrate = 20;
    want.fadeout = 0x2000;
    const TUNORA_INSTRUMENT &got = s->instrument[1];
    EXPECT_EQ(InstrumentText(got), InstrumentText(want));
    EXPECT_EQ(SampleText(*got.sample[0]), "length 30 loop 4+20 mode 2 bits 16 vol 48 fine -16 pan 0 rel -12 data");
    EXPECT_EQ(SampleText(*got.sample[1]), "length 40 loop 10+12 mode 4 bits 16 vol 7 fine 127 pan 255 rel 24 data");
    // The last frame of a ramp shows that the delta sum came through whole: -30 + 29 x 2 = 28,
    // widened to 28 x 256. In the second sample it is -9000 + 39 x 500 = 10500. That sample also
    // starts right behind the first one's 30 bytes.
    EXPECT_EQ(At(*got.sample[0], 29), 28 * 256);
    EXPECT_EQ(At(*got.sample[1], 39), 10500);
    EXPECT_EQ(Frames(*s->instrument[2].sample[0]), (std::vector<int16_t>{1280, 1536, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// One call as the hook saw it. size is in bytes, so the 4-frame 16-bit sample appears as 8;
// instrument and sample count from 0. The defaulted comparison lets a test compare the whole list
// of calls at once, order and number included.
struct HookCall {
    int32_t size, bits, instrument, sample;
    bool operator==(const HookCall &) const = default;
};
// The hook gets no pointer of the caller's, so its calls are collected in a global. A test has to
// clear it before its load, or it would find the calls of the test before.
std::vector<HookCall> g_hookcalls;

// Plain PCM, not delta-coded: bytes 1, 2, 3 ... or 16-bit 100, 200 ...; the
// spare bytes of the buffer are scribbled on to show they end up silent.
int32_t RecordingHook(void *buffer, int32_t size, int32_t bits, int32_t instrument, int32_t sample)
{
    g_hookcalls.push_back({size, bits, instrument, sample});
    uint8_t *b = static_cast<uint8_t *>(buffer);
    // The number of frames, whatever the width. The buffer is one for 16-bit frames with eight
    // spare ones, hence frames x 2 + 16 bytes in the line below. For an 8-bit sample the hook
    // fills the first size bytes only, and the loader has to widen them in place.
    const int32_t frames = bits == 16 ? size / 2 : size;
    memset(b, 0x55, size_t(frames) * 2 + 16);
    if (bits == 8) {
        for (int32_t k = 0; k < size; k++) b[k] = uint8_t(k + 1);
    } else {
        int16_t *d = static_cast<int16_t *>(buffer);
        for (int32_t k = 0; k < frames; k++) d[k] = int16_t(100 * (k + 1));
    }
    // A value that matches neither the size nor the frame count. The tests that use this hook
    // expect a normal load all the same, so the loader must not take the return value as a length
    // or as a failure.
    return 12345;
}

TEST(XmInstruments, SampleLoaderHookDeliversPlainPcm)
{
    xmw::Module m = Basic();
    xmw::Instrument a;
    a.samples.push_back(MakeSample(Ramp(5, 7), false));
    a.samples.push_back(MakeSample({}, false));  // length 0: the hook never sees it
    a.samples.push_back(MakeSample(Ramp(4, 999), true));
    m.instruments.push_back(a);
    m.instruments.push_back(xmw::instrument_with(MakeSample(Ramp(3, 1), false)));
    m.instruments[1].samples[0].volume = 33;  // read after the skipped data
    g_hookcalls.clear();
    Song s = Load(m, RecordingHook);
    ASSERT_TRUE(s);
    ExpectSane(*s);
    // Three calls for four samples: the empty one is passed over but keeps its number, so the next
    // is sample 2 and not 1. The first sample's bytes 1, 2, 3, 4, 5 must then come out as they
    // are, times 256. Summed as deltas they would be 1, 3, 6, 10, 15.
    EXPECT_EQ(g_hookcalls, (std::vector<HookCall>{{5, 8, 0, 0}, {8, 16, 0, 2}, {3, 8, 1, 0}}));
    const TUNORA_INSTRUMENT &ins = s->instrument[0];
    EXPECT_EQ(Frames(*ins.sample[0]),
              (std::vector<int16_t>{256, 512, 768, 1024, 1280, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ins.sample[1]->data, nullptr);
    EXPECT_EQ(ins.sample[1]->bits, 8) << "an empty sample keeps the header's width";
    EXPECT_EQ(Frames(*ins.sample[2]),
              (std::vector<int16_t>{100, 200, 300, 400, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s->instrument[1].sample[0]->volume, 33);
    EXPECT_EQ(Frames(*s->instrument[1].sample[0]),
              (std::vector<int16_t>{256, 512, 768, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A sample of its own for slot j: a ramp that starts at 100 x (j + 1).
xmw::Sample SlotSample(int j, bool packed = false)
{
    // The length 10 + j and the start value differ from slot to slot, so two slots swapped are
    // noticed. A packed slot is an 8-bit ramp with step 1: its deltas are j and then 1, well
    // within the 16 a packed sample can hold. For j = 39 it ends at 87, still within 8 bits.
    xmw::Sample smp = MakeSample(Ramp(size_t(10 + j), packed ? 1 : 3, packed ? j : 100 * (j + 1)),
                                 packed ? false : true);
    smp.packed = packed;
    smp.name = "slot " + std::to_string(j);
    return smp;
}

// 23 samples load with their note map; of 40, the first 32 load and the data
// of the other 8 is skipped, so the instrument after them loads as written.
TEST(XmInstruments, UpToThirtyTwoSamplesLoadTheRestAreSkipped)
{
    xmw::Module m = Basic(1);
    xmw::Instrument a;
    for (int j = 0; j < 23; j++) a.samples.push_back(SlotSample(j));
    for (int n = 0; n < 96; n++) a.notemap[size_t(n)] = uint8_t(n % 23);
    xmw::Instrument b;
    // Every third sample is packed, and that includes 33, 36 and 39 among the skipped ones. Their
    // data take 16 + (frames + 1) / 2 bytes and not one byte a frame: slot 33 has 43 frames in 38
    // bytes. Skipping by the frame count would put the instrument after them out of step.
    for (int j = 0; j < 40; j++) b.samples.push_back(SlotSample(j, j % 3 == 0));
    m.instruments = {a, b, xmw::instrument_with(MakeSample({7, 8, 9}, false), "after")};
    m.instruments[2].samples[0].volume = 21;
    Loaded l = LoadEx(m);
    ASSERT_TRUE(l.song) << l.result.message;
    ExpectSane(*l.song);
    EXPECT_EQ(l.result.warnings, TUNORA_WARNING_SAMPLES_SKIPPED);
    EXPECT_STREQ(l.result.message,
                 "instrument 2 holds 40 samples: the 8 past the first 32 are skipped");
    const TUNORA_SONG &s = *l.song;
    ASSERT_EQ(s.instrument[0].samplecount, 23);
    ASSERT_EQ(s.instrument[1].samplecount, 32);
    for (int n = 0; n < 96; n++) EXPECT_EQ(s.instrument[0].notemap[n], n % 23);
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < s.instrument[i].samplecount; j++) {
            SCOPED_TRACE("instrument " + std::to_string(i) + " slot " + std::to_string(j));
            const TUNORA_SAMPLE &smp = *s.instrument[i].sample[j];
            const xmw::Sample &w = m.instruments[size_t(i)].samples[size_t(j)];
            EXPECT_STREQ(smp.name, w.name.c_str());
            ASSERT_EQ(smp.length, w.pcm.size());
            for (size_t k = 0; k < w.pcm.size(); k++)
                ASSERT_EQ(smp.data[k], w.sixteen ? w.pcm[k] : w.pcm[k] * 256) << k;
        }
    }
    EXPECT_STREQ(s.instrument[2].name, "after");
    EXPECT_EQ(s.instrument[2].sample[0]->volume, 21);
    EXPECT_EQ(Frames(*s.instrument[2].sample[0]),
              (std::vector<int16_t>{7 * 256, 8 * 256, 9 * 256, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A note mapped to slot 22 plays that sample; one mapped past the samples
// held plays the dummy, silent.
TEST(XmInstruments, TheNoteMapReachesSlotsPastSixteen)
{
    // Slot 22 is the last sample held. 23 is the first empty slot, 31 the last slot of the array
    // and 200 lies beyond the array altogether, so the player must check the map's value before it
    // uses it as an index.
    for (uint8_t slot : {uint8_t(22), uint8_t(23), uint8_t(31), uint8_t(200)}) {
        SCOPED_TRACE(int(slot));
        xmw::Module m = Basic(1);
        m.patterns[0].at(0, 0) = {xmw::note(4, 0), 1, 0, 0, 0};
        xmw::Instrument ins;
        for (int j = 0; j < 23; j++)
            ins.samples.push_back(MakeSample(std::vector<int16_t>(64, 0), true, 1, 0, 64));
        // Slot 22 is the only sample that is not silent. Sound in the render therefore proves that
        // this slot was chosen, and silence for the other values proves that no neighbour was
        // taken instead.
        ins.samples[22].pcm.assign(64, 20000);
        ins.notemap.fill(slot);
        m.instruments.push_back(ins);
        Song s = Load(m);
        ASSERT_TRUE(s);
        ASSERT_TRUE(VOXLER_InitOffline(44100));
        ASSERT_TRUE(TUNORA_StartRender(s.get()));
        // Two values a frame, for left and right: 4410 frames at 44100 Hz are a tenth of a second.
        // StopSong has to come before the end of the loop body, where the Song is freed.
        std::vector<int16_t> pcm(2 * 4410);
        ASSERT_EQ(TUNORA_Render(pcm.data(), 4410), 4410);
        const bool sounds = std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return v != 0; });
        EXPECT_EQ(sounds, slot == 22);
        TUNORA_StopSong(s.get());
    }
}

// ---------------------------------------------------------------------------
// Load results
// ---------------------------------------------------------------------------

// A file of size bytes, zero but for the signature at offset.
std::vector<uint8_t> Signed(size_t offset, const std::string &signature, size_t size = 1084)
{
    // Grows the file when the signature would not fit, so the copy below stays inside. The default
    // size of 1084 is the smallest that holds a MOD tag, four bytes from offset 1080 on.
    std::vector<uint8_t> bytes(std::max(size, offset + signature.size()), 0);
    std::copy(signature.begin(), signature.end(), bytes.begin() + long(offset));
    return bytes;
}

TEST(XmResults, WrongSignaturesNameTheFormatWhenKnown)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        TUNORA_RESULT code;
        const char *message;
    };
    const char *unknown = "not an XM module: it does not start with \"Extended Module: \"";
    // Signatures with a zero byte inside are built with an explicit length, as a plain literal
    // would end at that byte. A split literal such as "\xFD" "7zXZ" stops the hex escape from
    // swallowing the digit after it.
    const Case cases[] = {
        {"empty", {}, TUNORA_ERROR_OPEN, "the module is empty (0 bytes)"},
        {"cut inside the signature", Signed(0, "Extended Mod", 12), TUNORA_ERROR_TRUNCATED,
         "ends after 12 bytes, inside the signature \"Extended Module: \""},
        {"text", Signed(0, "hello\n", 6), TUNORA_ERROR_NOT_XM, unknown},
        {"lower case", Signed(0, "Extended module: "), TUNORA_ERROR_NOT_XM, unknown},
        {"ProTracker", Signed(1080, "M.K."), TUNORA_ERROR_NOT_XM,
         "a ProTracker MOD module (signature M.K.), not XM"},
        {"ProTracker, more patterns", Signed(1080, "M!K!"), TUNORA_ERROR_NOT_XM,
         "a ProTracker MOD module (signature M!K!), not XM"},
        {"StarTrekker", Signed(1080, "FLT8"), TUNORA_ERROR_NOT_XM,
         "a StarTrekker MOD module (signature FLT8), not XM"},
        {"six channels", Signed(1080, "6CHN"), TUNORA_ERROR_NOT_XM,
         "a multichannel MOD module (signature 6CHN), not XM"},
        {"sixteen channels", Signed(1080, "16CH"), TUNORA_ERROR_NOT_XM,
         "a multichannel MOD module (signature 16CH), not XM"},
        {"a MOD tag needs 1084 bytes", [] {
             // The same MOD file one byte shorter. The tag's last byte is gone, so the loader may
             // not name the format and falls back to the general message.
             std::vector<uint8_t> b = Signed(1080, "M.K.");
             b.resize(1083);
             return b;
         }(), TUNORA_ERROR_NOT_XM, unknown},
        {"S3M", Signed(44, "SCRM"), TUNORA_ERROR_NOT_XM, "a Scream Tracker 3 module (S3M), not XM"},
        {"IT", Signed(0, "IMPM"), TUNORA_ERROR_NOT_XM, "an Impulse Tracker module (IT), not XM"},
        {"MTM", Signed(0, "MTM\x10"), TUNORA_ERROR_NOT_XM, "a MultiTracker module (MTM), not XM"},
        {"MO3", Signed(0, "MO3\x05"), TUNORA_ERROR_NOT_XM, "a compressed module (MO3), not XM"},
        {"MED", Signed(0, "MMD1"), TUNORA_ERROR_NOT_XM, "an OctaMED module (MED), not XM"},
        {"UMX", Signed(0, "\xC1\x83\x2A\x9E"), TUNORA_ERROR_NOT_XM,
         "an Unreal package (UMX), not XM"},
        {"XI", Signed(0, "Extended Instrument: "), TUNORA_ERROR_NOT_XM,
         "an XM instrument (XI), not XM"},
        {"zip", Signed(0, "PK\x03\x04"), TUNORA_ERROR_NOT_XM, "a zip archive, not XM"},
        {"gzip", Signed(0, "\x1F\x8B\x08"), TUNORA_ERROR_NOT_XM, "a gzip archive, not XM"},
        {"bzip2", Signed(0, "BZh9"), TUNORA_ERROR_NOT_XM, "a bzip2 archive, not XM"},
        {"xz", Signed(0, std::string("\xFD" "7zXZ\0", 6)), TUNORA_ERROR_NOT_XM,
         "an xz archive, not XM"},
        {"7z", Signed(0, "7z\xBC\xAF\x27\x1C"), TUNORA_ERROR_NOT_XM, "a 7z archive, not XM"},
        {"RAR", Signed(0, "Rar!\x1A\x07"), TUNORA_ERROR_NOT_XM, "a RAR archive, not XM"},
        {"WAV", Signed(0, std::string("RIFF\x10\0\0\0WAVE", 12)), TUNORA_ERROR_NOT_XM,
         "a WAV audio file, not XM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = LoadEx(c.bytes);
        EXPECT_FALSE(l.song);
        EXPECT_EQ(l.result.code, c.code);
        EXPECT_STREQ(l.result.message, c.message);
        EXPECT_EQ(l.result.warnings, 0u);
        EXPECT_EQ(Load(c.bytes), nullptr) << "TUNORA_LoadSong refuses it too";

        // Through the file callbacks, no more than the bytes the signatures
        // need are read, and 17 when no result is asked for, however long
        // the file.
        mirelo_test::InstallMemoryCallbacks();
        std::vector<uint8_t> longer = c.bytes;
        // Files of up to 17 bytes are left alone, since there the short length is what the case is
        // about. Longer ones are stretched to 100000 bytes, so a loader that read on to the end of
        // the file would be caught by the position checked below.
        if (longer.size() > 17) longer.resize(100000, 0x20);
        for (bool asked : {true, false}) {
            VOXLER_FILE *f = VOXLER_File_Open(reinterpret_cast<const char *>(&longer), 0, 0);
            ASSERT_NE(f, nullptr);
            TUNORA_SONG song{};
            TUNORA_LOADRESULT result;
            EXPECT_FALSE(TUNORA_LoadXMFrom(&song, f, nullptr, 0, asked ? &result : nullptr));
            // The farthest signature ends at byte 1084, so a load that has to name the format may
            // read that far. Without a result there is nobody to tell the name to, and the 17
            // bytes of the XM signature settle the matter.
            EXPECT_LE(VOXLER_File_Tell(f), asked ? 1084 : 17);
            VOXLER_File_Close(f);
        }
    }
}

TEST(XmResults, OpeningFailuresAndArguments)
{
    TUNORA_LOADRESULT r;
    // Takes the callbacks away for the first part of the test. The order below depends on it: the
    // refusal without callbacks and the load from memory must both run before
    // InstallMemoryCallbacks puts a set back.
    VOXLER_File_SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(TUNORA_LoadSongEx("song.xm", nullptr, &r), nullptr);
    EXPECT_EQ(r.code, TUNORA_ERROR_OPEN);
    EXPECT_STREQ(r.message, "no file callbacks are installed");
    EXPECT_EQ(r.offset, -1);
    const std::vector<uint8_t> module = xmw::write(Seed("envelopes"));
    Song uncalled(TUNORA_LoadSongMemory(module.data(), module.size(), nullptr, &r));
    EXPECT_TRUE(uncalled) << "a load from memory needs no callbacks: " << r.message;
    mirelo_test::InstallMemoryCallbacks();
    EXPECT_EQ(TUNORA_LoadSongEx(nullptr, nullptr, &r), nullptr);  // the memory open refuses null
    EXPECT_EQ(r.code, TUNORA_ERROR_OPEN);
    EXPECT_STREQ(r.message, "the open callback could not open the module");
    EXPECT_EQ(TUNORA_LoadSongEx(nullptr, nullptr, nullptr), nullptr) << "a null result is fine";

    const std::vector<uint8_t> good = xmw::write(Basic());
    // Two different mistakes with two codes. A null pointer with a length is a wrong argument. A
    // valid pointer with length 0 is an empty module and gets the same code as an empty file. A
    // null pointer with length 0 is refused as well, without a result to write to.
    EXPECT_EQ(TUNORA_LoadSongMemory(nullptr, good.size(), nullptr, &r), nullptr);
    EXPECT_EQ(r.code, TUNORA_ERROR_ARGUMENT);
    EXPECT_EQ(TUNORA_LoadSongMemory(good.data(), 0, nullptr, &r), nullptr);
    EXPECT_EQ(r.code, TUNORA_ERROR_OPEN);
    EXPECT_EQ(TUNORA_LoadSongMemory(nullptr, 0, nullptr, nullptr), nullptr);
    Song s(TUNORA_LoadSongMemory(good.data(), good.size(), nullptr, nullptr));
    EXPECT_TRUE(s) << "a null result is fine";
}

TEST(XmResults, EveryCodeHasItsOwnText)
{
    std::set<std::string> texts;
    // Counts through the codes, which relies on their being consecutive integers from TUNORA_OK to
    // TUNORA_ERROR_CALLBACK. A code added after the last one has to be named here and in the
    // checks below, which expect the number after TUNORA_ERROR_CALLBACK to be unknown.
    for (TUNORA_RESULT code = TUNORA_OK; code <= TUNORA_ERROR_CALLBACK; code++) {
        const char *text = TUNORA_ResultText(code);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(strlen(text), 0u);
        texts.insert(text);
    }
    // The set drops duplicates, so its size equals the number of codes only if no two codes share
    // a text. Adding 1 to the last code gives that number because the codes start at 0.
    EXPECT_EQ(texts.size(), size_t(TUNORA_ERROR_CALLBACK + 1));
    for (TUNORA_RESULT code : {-1, TUNORA_ERROR_CALLBACK + 1, INT32_MAX})
        EXPECT_STREQ(TUNORA_ResultText(code), "unknown result");
    EXPECT_STREQ(TUNORA_ResultText(TUNORA_ERROR_TRUNCATED), "truncated module");
}

// The real song that ends 5 bytes early, as a fixture: eleven instruments,
// the last of which has two samples of 13,000 and 325 bytes.
TEST(XmResults, ASongCutInsideItsLastSampleLoadsAndSaysWhere)
{
    xmw::Module m = Basic();
    for (int i = 0; i < 10; i++)
        m.instruments.push_back(xmw::instrument_with(MakeSample(Ramp(20, 1), false)));
    xmw::Instrument last = xmw::instrument_with(MakeSample(std::vector<int16_t>(13000, 5), false));
    last.samples.push_back(MakeSample(std::vector<int16_t>(325, -3), false, 1, 0, 325));
    m.instruments.push_back(last);
    std::vector<uint8_t> bytes = xmw::write(m);
    // Only the last sample loses bytes: of 13,000 + 325 = 13,325 there remain 13,320, which leaves
    // 320 of its 325 frames.
    bytes.resize(bytes.size() - 5);
    Loaded l = LoadEx(bytes);
    ASSERT_TRUE(l.song);
    EXPECT_EQ(l.result.code, TUNORA_OK);
    EXPECT_EQ(l.result.warnings, TUNORA_WARNING_SAMPLES_CUT);
    EXPECT_STREQ(l.result.message, "ends inside the sample data of instrument 11: 13,320 of 13,325 "
                                   "bytes, the missing frames play as silence");
    EXPECT_EQ(l.result.offset, int64_t(bytes.size()));
    const TUNORA_SAMPLE &cut = *l.song->instrument[10].sample[1];
    ASSERT_EQ(cut.length, 325u);
    EXPECT_EQ(cut.looplength, 325u) << "the loop stays as written";
    EXPECT_EQ(At(cut, 319), -3 * 256);
    // The missing frames must be silent. The sample is a constant -3, so all its deltas after the
    // first are 0. A decoder that went on with zero deltas past the end of the file would hold
    // -768 here instead of 0.
    for (uint32_t k = 320; k < 325; k++) EXPECT_EQ(At(cut, k), 0) << k;
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

TEST(XmMetadata, NamesAreCleanedIntoUtf8)
{
    struct Case {
        const char *name;
        std::string raw;
        const char *text;
    };
    const Case cases[] = {
        {"plain", "piano", "piano"},
        {"NUL padding and trailing spaces go", std::string("bass  \0\0 \0", 10), "bass"},
        {"leading spaces stay", "   lead", "   lead"},
        {"controls as spaces", "a\tb\nc\x1b[2Jd\x7F" "e", "a b c [2Jd e"},
        {"a NUL inside is a space", std::string("ab\0cd", 5), "ab cd"},
        {"CP437 letters", "\x80\x81\x82\x9B\xE1", "\xC3\x87\xC3\xBC\xC3\xA9\xC2\xA2\xC3\x9F"},
        {"box drawing", "\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},
        {"0xFF is a no-break space", "x\xFF", "x\xC2\xA0"},
        {"all spaces", "      ", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A name field is 22 bytes, padded with zeros as in a file, so a case's text may not be
        // longer than that. The buffer for the result is filled with X first, so a missing
        // terminator shows up in the comparison.
        std::vector<uint8_t> raw(22, 0);
        std::copy(c.raw.begin(), c.raw.end(), raw.begin());
        char text[68];
        memset(text, 'X', sizeof text);
        TUNORA_CleanName(raw.data(), raw.size(), text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // 22 three-byte characters fill 66 bytes and the NUL; a buffer too short
    // for them holds whole characters only.
    const std::vector<uint8_t> shades(22, 0xB1);
    char text[68];
    TUNORA_CleanName(shades.data(), shades.size(), text, sizeof text);
    EXPECT_EQ(strlen(text), 66u);
    // Eight bytes hold two characters of three bytes and the terminator, 7 in all. A third would
    // need 10, and the function must then stop before it and not cut it in the middle, which would
    // leave invalid UTF-8.
    char small[8];
    TUNORA_CleanName(shades.data(), shades.size(), small, sizeof small);
    EXPECT_STREQ(small, "\xE2\x96\x92\xE2\x96\x92");
}

TEST(XmMetadata, TitleTrackerVersionAndEveryNameWithItsRawBytes)
{
    xmw::Module m = Basic();
    m.name = "Song \x01of\x84";
    m.tracker = "FastTracker v2.00   ";
    xmw::Instrument ins = xmw::instrument_with(MakeSample(Ramp(10, 1), false), "lead \x80");
    // Given with its length, because the name has a zero byte inside. The cleaned name shows that
    // byte as a space, while the raw bytes keep it, so the check on rawname uses memcmp and not a
    // string comparison.
    ins.samples[0].name = std::string("attack\0x", 8);
    ins.samples.push_back(MakeSample(Ramp(4, 1), true));
    // Fills the 22 bytes to the last one and so leaves no terminator in the file. The cleaned name
    // must still end after the 22nd character.
    ins.samples[1].name = std::string(22, 'z');
    m.instruments = {ins, xmw::Instrument{}};
    m.instruments[1].name = "empty one";
    Loaded l = LoadEx(m);
    ASSERT_TRUE(l.song);
    const TUNORA_SONG &s = *l.song;
    EXPECT_STREQ(s.title, "Song  of\xC3\xA4");
    EXPECT_STREQ(s.tracker, "FastTracker v2.00");
    EXPECT_EQ(s.version, 0x0104);
    EXPECT_EQ(memcmp(s.rawtitle, "Song \x01of\x84\0", 11), 0);
    EXPECT_EQ(memcmp(s.rawtracker, "FastTracker v2.00   ", 20), 0);
    EXPECT_STREQ(s.instrument[0].name, "lead \xC3\x87");
    EXPECT_EQ(memcmp(s.instrument[0].rawname, "lead \x80\0", 7), 0);
    EXPECT_STREQ(s.instrument[0].sample[0]->name, "attack x");
    EXPECT_EQ(memcmp(s.instrument[0].sample[0]->rawname, "attack\0x\0", 9), 0);
    EXPECT_EQ(s.instrument[0].sample[1]->name, std::string(22, 'z'));
    EXPECT_STREQ(s.instrument[1].name, "empty one") << "without samples, still a name";
    m.version = 0x0102;
    Loaded old = LoadEx(m);
    ASSERT_TRUE(old.song);
    EXPECT_EQ(old.song->version, 0x0102);
    EXPECT_STREQ(old.song->instrument[0].sample[0]->name, "attack x");
}

// ---------------------------------------------------------------------------
// The file callbacks: only what their contract promises
// ---------------------------------------------------------------------------

// Callbacks over a byte vector that serve seek modes 0 and 1 only, and
// whose reads deliver and count in one of the ways the contract allows.
enum class Reads { Counted, ItemCount, ThreeBytes, NegativeWhenShort, AboveWhenShort };
// Picks the style in which StrictRead answers. Like g_tells it is a global, since the callbacks
// have no other way to get at it, and a test that changes either has to set it back for the tests
// that follow.
Reads g_reads = Reads::Counted;
bool g_seekfromend = false;
// Tells that break the contract: a byte behind, one read behind, back by
// 500 bytes past byte 1000, 100 bytes ahead, 5 bytes from the start on.
enum class Tells { Honest, LagsByOne, OneReadBehind, JumpsBack, RunsAhead, StartsAt5 };
Tells g_tells = Tells::Honest;
int64_t g_beforeread = 0;  // the position before the last read

// The handle is a heap pair: a pointer to the file's bytes, taken from the name argument, and the
// current position, starting at 0. The pair does not own the bytes; StrictClose frees the pair
// alone. A null name is refused, as an open that fails.
void *StrictOpen(const char *name)
{
    return name ? new std::pair<const std::vector<uint8_t> *, int64_t>(
                      reinterpret_cast<const std::vector<uint8_t> *>(name), 0)
                : nullptr;
}
void StrictClose(void *h)
{
    delete static_cast<std::pair<const std::vector<uint8_t> *, int64_t> *>(h);
}
int32_t StrictRead(void *buffer, int32_t size, void *handle)
{
    auto *h = static_cast<std::pair<const std::vector<uint8_t> *, int64_t> *>(handle);
    g_beforeread = h->second;
    // The bytes that can be served: what is left from the position on, at most size, and 0 at the
    // end of the file. ThreeBytes then limits this to 3, so a single call may deliver less than
    // asked for long before the end.
    int64_t n = std::clamp<int64_t>(int64_t(h->first->size()) - h->second, 0, size);
    if (g_reads == Reads::ThreeBytes) n = std::min<int64_t>(n, 3);
    if (n > 0) memcpy(buffer, h->first->data() + h->second, size_t(n));
    // The position moves by the bytes really copied in every style, whatever the return value
    // says. A loader can therefore trust the change of the position, and the two tests below build
    // on that.
    h->second += n;
    // With 4 bytes left and 10 asked for, Counted returns 4, ItemCount 0, NegativeWhenShort -1 and
    // AboveWhenShort 110, and each has copied the same 4 bytes. A read in full returns the size in
    // all styles but ItemCount, which gives 1, and ThreeBytes, which gives 3 at most.
    switch (g_reads) {
    case Reads::ItemCount: return n == size ? 1 : 0;  // fread(buffer, size, 1, f)
    case Reads::NegativeWhenShort: return n < size ? -1 : int32_t(n);
    case Reads::AboveWhenShort: return n < size ? size + 100 : int32_t(n);
    default: return int32_t(n);
    }
}
int32_t StrictSeek(void *handle, int32_t offset, uint8_t mode)
{
    auto *h = static_cast<std::pair<const std::vector<uint8_t> *, int64_t> *>(handle);
    // A seek from the end is refused and noted. ExpectLoadsAlike checks the note after each load,
    // so the loader has to find the file's length in some other way.
    if (mode > 1) {
        g_seekfromend = true;
        return -1;
    }
    // Mode 0 counts from the start and mode 1 from the current position. A target outside the file
    // is pulled to its nearest end and still reported as a success, so the loader cannot learn
    // from the return value that it went past the end.
    h->second = std::clamp<int64_t>(mode == 0 ? offset : h->second + offset, 0,
                                    int64_t(h->first->size()));
    return 0;
}
int32_t StrictTell(void *handle)
{
    // Each style but Honest is wrong in its own place. LagsByOne and RunsAhead are right at
    // position 0 and wrong after the first read; JumpsBack is right up to byte 1000 and gives 501
    // at 1001; StartsAt5 is wrong before anything is read.
    const int64_t at = static_cast<std::pair<const std::vector<uint8_t> *, int64_t> *>(handle)->second;
    switch (g_tells) {
    case Tells::LagsByOne: return int32_t(at > 0 ? at - 1 : 0);
    case Tells::OneReadBehind: return int32_t(g_beforeread);
    case Tells::JumpsBack: return int32_t(at > 1000 ? at - 500 : at);
    case Tells::RunsAhead: return int32_t(at > 0 ? at + 100 : 0);
    case Tells::StartsAt5: return int32_t(at + 5);
    default: return int32_t(at);
    }
}

// Every read style loads every module to the records and the result of a
// load from memory.
void ExpectLoadsAlike(const std::vector<uint8_t> &bytes)
{
    // The load from memory uses no callbacks, so it serves as the yardstick for all five styles.
    // The module may just as well be one that is refused: then the results must agree and neither
    // side may have a song.
    TUNORA_LOADRESULT want;
    Song reference(TUNORA_LoadSongMemory(bytes.data(), bytes.size(), nullptr, &want));
    for (Reads reads : {Reads::Counted, Reads::ItemCount, Reads::ThreeBytes,
                        Reads::NegativeWhenShort, Reads::AboveWhenShort}) {
        SCOPED_TRACE(int(reads));
        g_reads = reads;
        g_seekfromend = false;
        VOXLER_File_SetCallbacks(StrictOpen, StrictClose, StrictRead, StrictSeek, StrictTell);
        TUNORA_LOADRESULT got;
        Song s(TUNORA_LoadSongEx(reinterpret_cast<const char *>(&bytes), nullptr, &got));
        EXPECT_FALSE(g_seekfromend);
        EXPECT_TRUE(SameResult(got, want)) << Describe(got) << " / " << Describe(want);
        ASSERT_EQ(bool(s), bool(reference));
        if (s) {
            EXPECT_EQ(RecordDigest(*s), RecordDigest(*reference));
        }
    }
    g_reads = Reads::Counted;
}

TEST(XmCallbacks, EveryReadStyleTheContractAllowsLoadsTheSameSong)
{
    std::vector<std::vector<uint8_t>> files;
    for (const seeds::Seed &seed : seeds::Seeds()) files.push_back(xmw::write(seeds::Build(seed)));
    std::vector<uint8_t> cut = xmw::write(Good());
    // The last sample of the good module has 100 bytes of data, of which 41 stay: 20 frames and
    // half of one. This tests a short read at the end of the file in every style, where the return
    // values differ.
    cut.resize(cut.size() - 59);  // ends inside sample data
    files.push_back(cut);
    cut.resize(400);  // inside the patterns
    files.push_back(cut);
    files.push_back(Signed(1080, "M.K."));
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE("file " + std::to_string(i));
        ExpectLoadsAlike(files[i]);
    }
}

// A tell that breaks the contract is the callbacks' fault, not the file's:
// the load is refused with TUNORA_ERROR_CALLBACK and says how, where it was
// refused as "not an XM module", "the module is empty" or a cut file; the
// same bytes load through honest callbacks, whatever the read style.
TEST(XmCallbacks, ATellThatBreaksTheContractIsACallbackFault)
{
    const std::vector<uint8_t> bytes = xmw::write(Good());
    // The JumpsBack style shows its fault past byte 1000 only. On a shorter file it would be
    // honest all the way through and the load would rightly succeed.
    ASSERT_GT(bytes.size(), 1500u);
    VOXLER_File_SetCallbacks(StrictOpen, StrictClose, StrictRead, StrictSeek, StrictTell);
    for (const Tells tells : {Tells::LagsByOne, Tells::OneReadBehind, Tells::JumpsBack,
                              Tells::RunsAhead, Tells::StartsAt5}) {
        for (const Reads reads : {Reads::Counted, Reads::ThreeBytes}) {
            SCOPED_TRACE(std::to_string(int(tells)) + " " + std::to_string(int(reads)));
            g_tells = tells;
            g_reads = reads;
            TUNORA_LOADRESULT got;
            Song s(TUNORA_LoadSongEx(reinterpret_cast<const char *>(&bytes), nullptr, &got));
            EXPECT_FALSE(s);
            EXPECT_EQ(got.code, TUNORA_ERROR_CALLBACK) << got.message;
            // rfind with position 0 asks whether the message begins with this text. What follows
            // it depends on the fault and is left open.
            EXPECT_EQ(std::string(got.message).rfind("the file callbacks broke their contract: ", 0),
                      0u)
                << got.message;
            EXPECT_STREQ(TUNORA_ResultText(got.code), "file callback fault");
        }
    }
    // Back to honest answers before the same bytes are loaded again. The last check shows that the
    // file was sound and that the refusals above came from the tells alone.
    g_tells = Tells::Honest;
    g_reads = Reads::Counted;
    ExpectLoadsAlike(bytes);
}

TEST(XmCorpus, EveryModuleLoadsAlikeWithEveryReadStyle)
{
    namespace fs = std::filesystem;
    const fs::path dir = MIRELO_CORPUS_DIR;
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no module corpus at " << dir;
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        // Other files may lie in the directory and are passed over. No result is expected for a
        // module here: the load from memory defines it, whether it loads or not.
        if (e.path().extension() != ".xm") continue;
        SCOPED_TRACE(e.path().filename().string());
        ExpectLoadsAlike(mirelo_test::ReadFile(e.path().string()));
    }
}

// The bytes of a memory module are read during the load only: a song loaded
// from a buffer since scribbled over and freed renders as one loaded through
// the callbacks (AddressSanitizer watches the freed buffer).
TEST(XmMemory, TheBytesAreNotKept)
{
    const std::vector<uint8_t> bytes = xmw::write(Seed("envelopes"));
    // A second copy of the module, so that it can be overwritten and freed while the original
    // stays for the load through the callbacks. Both happen before the render, which is when a
    // pointer kept into the buffer would be followed.
    auto buffer = std::make_unique<std::vector<uint8_t>>(bytes);
    Song fromMemory(TUNORA_LoadSongMemory(buffer->data(), buffer->size(), nullptr, nullptr));
    std::fill(buffer->begin(), buffer->end(), 0xAA);
    buffer.reset();
    Song fromFile = Load(bytes);
    ASSERT_TRUE(fromMemory && fromFile);
    ASSERT_TRUE(VOXLER_InitOffline(44100));
    std::vector<int16_t> pcm[2];
    TUNORA_SONG *songs[2] = {fromMemory.get(), fromFile.get()};
    for (int k = 0; k < 2; k++) {
        pcm[k].assign(2 * 44100, 0);
        ASSERT_TRUE(TUNORA_StartRender(songs[k]));
        ASSERT_EQ(TUNORA_Render(pcm[k].data(), 44100), 44100);
        TUNORA_StopSong(songs[k]);
    }
    EXPECT_EQ(pcm[0], pcm[1]);
    // Two silent renders would be equal too, so the comparison above proves something only if
    // there is sound.
    EXPECT_TRUE(std::any_of(pcm[0].begin(), pcm[0].end(), [](int16_t v) { return v != 0; }));
}

// ---------------------------------------------------------------------------
// Format versions and header sizes
// ---------------------------------------------------------------------------

// The records a song plays: the digest with the order entries past the song
// left out (they are whatever bytes follow a short song header).
uint64_t PlayedDigest(const TUNORA_SONG &s)
{
    // A shallow copy: the patterns and instruments are still those of s, and the copy must not be
    // freed. The order table is an array inside the struct, so blanking its end leaves the song
    // itself untouched.
    TUNORA_SONG copy = s;
    std::fill(copy.ordertable + s.songlength, copy.ordertable + 256, uint8_t(0));
    return RecordDigest(copy);
}

TEST(XmVersions, TheOldLayoutGivesTheRecordsOfTheNewOne)
{
    for (const seeds::Seed &seed : seeds::Seeds()) {
        SCOPED_TRACE(seed.name);
        xmw::Module m = seeds::Build(seed);
        Loaded now = LoadEx(m);
        m.version = 0x0102;
        Loaded old = LoadEx(m);
        ASSERT_TRUE(now.song && old.song) << old.result.message;
        EXPECT_EQ(old.result.warnings, now.result.warnings) << old.result.message;
        // The two layouts store the same parts in a different order in the file, and the loaded
        // records must not show it. The digest leaves the version out, so the version is checked
        // on its own in the next line.
        EXPECT_EQ(RecordDigest(*old.song), RecordDigest(*now.song));
        EXPECT_EQ(old.song->version, 0x0102);
    }
}

TEST(XmVersions, TheOldLayoutRendersAsTheNewOne)
{
    xmw::Module m = Seed("envelopes");  // envelopes and key offs
    const std::vector<uint8_t> now = xmw::write(m);
    m.version = 0x0102;
    const std::vector<uint8_t> old = xmw::write(m);
    ASSERT_NE(old, now);
    mirelo_test::InstallMemoryCallbacks();  // the engine wants a table before it starts
    ASSERT_TRUE(VOXLER_InitOffline(48000));
    std::vector<int16_t> pcm[2];
    const std::vector<uint8_t> *files[2] = {&now, &old};
    for (int k = 0; k < 2; k++) {
        Song s = Load(*files[k]);
        ASSERT_TRUE(s);
        // 96000 frames at 48000 Hz, two seconds of the song. The vector is set to silence first
        // and the count that Render returns is checked, so leftover zeros cannot pass for a
        // matching end.
        pcm[k].assign(2 * 96000, 0);
        ASSERT_TRUE(TUNORA_StartRender(s.get()));
        ASSERT_EQ(TUNORA_Render(pcm[k].data(), 96000), 96000);
        TUNORA_StopSong(s.get());
    }
    EXPECT_EQ(pcm[0], pcm[1]);
}

void PutU16(std::vector<uint8_t> &bytes, size_t at, uint16_t v)
{
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
}

// Versions other than 0x0102 and 0x0104 are read in the layout their number
// suggests (below 0x0104 the old one); a file that layout does not fit is a
// variant this library does not know.
TEST(XmVersions, GuessedLayoutsLoadWhereTheyFitAndAreRefusedWhereNot)
{
    struct Case {
        const char *name;
        uint16_t written;  // the layout the writer uses
        uint16_t version;  // the version word patched in
        size_t keep;       // bytes after the patterns' start kept (0: all)
        TUNORA_RESULT code;
        const char *message;  // its start
    };
    // Where the old layout's patterns start: after the song header and the
    // instruments' headers.
    xmw::Module heads = Seed("jumps");
    heads.version = 0x0102;
    heads.patterns.clear();
    for (xmw::Instrument &ins : heads.instruments)
        for (xmw::Sample &smp : ins.samples) smp.pcm.clear();
    // Measures an offset by writing a file that stops there. In the old layout the patterns follow
    // the headers and the sample data follow the patterns; with both emptied, the file's length is
    // the place where the first pattern begins.
    const size_t patterns = xmw::write(heads).size();
    const Case cases[] = {
        {"0x0103 in the old layout", 0x0102, 0x0103, 0, TUNORA_OK, ""},
        {"0x0100 in the old layout", 0x0102, 0x0100, 0, TUNORA_OK, ""},
        {"0x0105 in the new layout", 0x0104, 0x0105, 0, TUNORA_OK, ""},
        {"0x0103 on the new layout", 0x0104, 0x0103, 0, TUNORA_ERROR_UNSUPPORTED,
         "XM format version 0x0103 is not supported (read in the 0x0102 layout: "},
        {"0x0200 on the old layout", 0x0102, 0x0200, 0, TUNORA_ERROR_UNSUPPORTED,
         "XM format version 0x0200 is not supported (read in the 0x0104 layout: "},
        {"0x0103 cut inside its patterns", 0x0102, 0x0103, 20, TUNORA_ERROR_UNSUPPORTED,
         "XM format version 0x0103 is not supported (read in the 0x0102 layout: ends at byte "},
        {"0x0102 cut inside its patterns loads", 0x0102, 0x0102, 20, TUNORA_OK, "ends at byte "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xmw::Module m = Seed("jumps");  // jumps: three patterns
        m.version = c.written;
        std::vector<uint8_t> bytes = xmw::write(m);
        PutU16(bytes, 58, c.version);
        // 20 bytes past that point are a pattern's 9-byte header and 11 bytes of its notes. The
        // same cut is loaded with a repair under 0x0102 and refused under 0x0103: for a guessed
        // layout, a file that does not fit means the guess was wrong.
        if (c.keep) bytes.resize(patterns + c.keep);
        Loaded l = LoadEx(bytes);
        EXPECT_EQ(l.result.code, c.code) << l.result.message;
        // An empty text in the table matches whatever the message holds, so the first three cases
        // do not look at it.
        EXPECT_EQ(std::string(l.result.message).rfind(c.message, 0), 0u) << l.result.message;
        if (l.song) {
            ExpectSane(*l.song);
            EXPECT_EQ(l.song->version, c.version);
        }
    }
}

// A refusal after the instruments are built leaves them for the free, which
// releases everything (the leak checkers see the rest).
TEST(XmVersions, ARefusalAfterTheInstrumentsReleasesEverything)
{
    xmw::Module m = Seed("jumps");
    m.version = 0x0103;
    xmw::Module heads = m;
    heads.patterns.clear();
    for (xmw::Instrument &ins : heads.instruments)
        for (xmw::Sample &smp : ins.samples) smp.pcm.clear();
    std::vector<uint8_t> bytes = xmw::write(m);
    bytes.resize(xmw::write(heads).size() + 20);  // inside the first pattern
    // Allocated with calloc and not held in a Song, because the loader is called directly and the
    // test has to look at what a refusal leaves behind. Zeroed memory matters: pointers the loader
    // did not get to stay null for the free at the end.
    TUNORA_SONG *song = static_cast<TUNORA_SONG *>(calloc(1, sizeof(TUNORA_SONG)));
    TUNORA_LOADRESULT r;
    EXPECT_FALSE(TUNORA_LoadXMFrom(song, nullptr, bytes.data(), bytes.size(), &r));
    EXPECT_EQ(r.code, TUNORA_ERROR_UNSUPPORTED);
    // The refusal comes while reading the patterns, after the instruments of the old layout were
    // built. The checks make sure that there is something to release; without them the leak test
    // would also pass if nothing had been allocated.
    ASSERT_NE(song->instrument, nullptr);
    EXPECT_EQ(song->instrument[2].samplecount, 2);
    EXPECT_NE(song->instrument[2].sample[1], nullptr);
    ASSERT_NE(song->pattern, nullptr);
    EXPECT_NE(song->emptygrid, nullptr);
    EXPECT_TRUE(TUNORA_FreeSong(song));
}

// Header sizes real files show, each loading the same song as the plain file.
TEST(XmHeaderSizes, VariationsLoadTheRecordsOfThePlainFile)
{
    using M = xmw::Module;
    using B = std::vector<uint8_t>;
    // A variation is made in one of two places: build changes the module before it is written,
    // patch changes the finished bytes for values the writer does not take. Either may be empty,
    // and both are tested before they are called.
    struct Case {
        const char *name;
        std::function<void(M &)> build;
        std::function<void(B &)> patch;
        uint32_t warnings;
    };
    // The variation on every instrument with samples, or on every pattern.
    auto instrumentheaders = [](uint32_t size) {
        return [size](M &m) {
            for (xmw::Instrument &i : m.instruments) if (!i.samples.empty()) i.header_size = size;
        };
    };
    auto sampleheaders = [](uint32_t size) {
        return [size](M &m) {
            for (xmw::Instrument &i : m.instruments) i.sample_header_size = size;
        };
    };
    auto patternheaders = [](uint32_t length) {
        return [length](M &m) {
            for (xmw::Pattern &p : m.patterns) p.header_length = length;
        };
    };
    // Where the samples seed's empty instrument (its fourth) starts.
    M three = Seed("samples");
    three.instruments.resize(3);
    // The length of the file with the first three instruments is the offset of the fourth, as
    // instruments come last in the new layout. In the old layout the patterns and sample data
    // follow, so the case that uses this offset is left out there.
    const size_t emptyat = xmw::write(three).size();
    const Case cases[] = {
        {"instrument headers of 300 bytes", instrumentheaders(300), {}, 0},
        {"instrument headers of 243 bytes", instrumentheaders(243), {}, 0},
        {"instrument headers of 241 bytes", instrumentheaders(241), {}, 0},
        {"sample header size 0", sampleheaders(0), {}, 0},
        {"sample header size 44", sampleheaders(44), {}, 0},
        {"sample header size 0xFFFFFFFF", sampleheaders(0xFFFFFFFF), {}, 0},
        {"pattern headers of 12 bytes", patternheaders(12), {}, 0},
        {"pattern header length 5", patternheaders(5), {}, 0},
        {"pattern header length 0", patternheaders(0), {}, 0},
        {"packing type 1", [](M &m) { for (xmw::Pattern &p : m.patterns) p.packing = 1; }, {}, 0},
        {"song header of 300 bytes", [](M &m) { m.header_size = 300; }, {}, 0},
        {"song header just holding the orders",
         [](M &m) { m.header_size = uint32_t(20 + m.orders.size()); }, {}, 0},
        // The samples seed's empty instrument: a header size below its own
        // 29 bytes is taken as 29.
        {"instrument header size below its fields", {},
         [&](B &b) { PutU32(b, emptyat, 5); }, TUNORA_WARNING_CLAMPED},
    };
    for (bool old : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (old ? ", old layout" : ""));
            M m = Seed("samples");  // several samples an instrument, an empty instrument
            if (old) m.version = 0x0102;
            // The unchanged module is loaded in the same layout as the varied one, so a difference
            // can only come from the header size. Its warnings are the base to which a case adds
            // its own.
            Loaded plain = LoadEx(m);
            ASSERT_TRUE(plain.song);
            if (c.build) c.build(m);
            B bytes = xmw::write(m);
            if (c.patch) {
                if (old) continue;  // the offset is the new layout's
                c.patch(bytes);
            }
            Loaded l = LoadEx(bytes);
            ASSERT_TRUE(l.song) << l.result.message;
            ExpectSane(*l.song);
            EXPECT_EQ(l.result.warnings, plain.result.warnings | c.warnings) << l.result.message;
            // PlayedDigest and not RecordDigest, since a song header that just holds the orders
            // leaves the rest of the table to whatever bytes come next.
            EXPECT_EQ(PlayedDigest(*l.song), PlayedDigest(*plain.song));
        }
    }
}

// An instrument header shorter than its fields: the fields past it are not
// there and read as zero; its samples start where its size says.
TEST(XmHeaderSizes, FieldsPastAShortInstrumentHeaderAreZero)
{
    // The note map starts at byte 33 of the instrument header, its 96 entries end before byte 129,
    // and the volume points follow. So 33 leaves no entry, 100 leaves the first 67, and 200 holds
    // the whole map and the points but ends before the envelope's count and the fadeout.
    for (uint32_t size : {33u, 100u, 200u}) {
        SCOPED_TRACE(size);
        xmw::Module m = Basic();
        xmw::Instrument ins = xmw::instrument_with(MakeSample(Ramp(30, 2), false));
        for (int k = 0; k < 96; k++) ins.notemap[size_t(k)] = uint8_t(k % 2);
        ins.samples.push_back(MakeSample(Ramp(3, 1000), true));
        ins.vol = xmw::envelope({{0, 64}, {10, 0}}, 1);
        ins.fadeout = 100;
        ins.header_size = size;
        m.instruments.push_back(ins);
        Loaded l = LoadEx(m);
        ASSERT_TRUE(l.song) << l.result.message;
        ExpectSane(*l.song);
        EXPECT_EQ(l.result.warnings, 0u);
        const TUNORA_INSTRUMENT &got = l.song->instrument[0];
        for (int k = 0; k < 96; k++) {
            EXPECT_EQ(got.notemap[k], 33 + k < int(size) ? k % 2 : 0) << k;
        }
        // 0 for all three sizes, even for 200, where both points were read: the count lies past
        // the header's end. This is why the tick of point 1 can be 10 while the envelope does not
        // exist.
        EXPECT_EQ(got.volenvcount, 0);
        EXPECT_EQ(got.volenv[1].tick, size >= 135 ? 10 : 0);  // bytes 133 and 134
        EXPECT_EQ(got.fadeout, 0);
        // Both samples are read to their last frame, 29 x 2 x 256 and 2 x 1000. They show that the
        // sample headers were taken from the place the short size gives and not from the usual
        // 263.
        EXPECT_EQ(At(*got.sample[0], 29), 29 * 2 * 256);
        EXPECT_EQ(At(*got.sample[1], 2), 2000);
    }
}

// ---------------------------------------------------------------------------
// Packed 4-bit samples
// ---------------------------------------------------------------------------

xmw::Sample Packed(std::vector<int16_t> pcm, uint8_t looptype = 0, uint32_t loopstart = 0,
                   uint32_t looplength = 0)
{
    xmw::Sample smp = MakeSample(std::move(pcm), false, looptype, loopstart, looplength);
    smp.packed = true;
    return smp;
}

// pcm as 8-bit values whose steps take at most 16 different deltas, so the
// writer packs them exactly.
std::vector<int16_t> Steps(size_t frames)
{
    static const int8_t steps[] = {3, -7, 12, 0, -1, 5, -128, 127, 64, -64, 9, -9};
    std::vector<int16_t> v(frames);
    int8_t at = 0;
    // 7 and 12 have no common factor, so k x 7 % 12 goes through all twelve steps before it
    // repeats. The sum wraps in 8 bits: the first frame is 3, the second 3 + 127 = 130, which is
    // -126, the third -126 + 12 = -114.
    for (size_t k = 0; k < frames; k++) v[k] = at = int8_t(at + steps[k * 7 % 12]);
    return v;
}

std::vector<int16_t> Widened(const std::vector<int16_t> &pcm, size_t frames)
{
    // Values past the end of pcm and the eight spare frames stay 0. frames may be smaller than
    // pcm, for a sample cut by the end of the file. Loop guards are not filled in here; callers
    // with loops add them.
    std::vector<int16_t> want(frames + 8, 0);
    for (size_t k = 0; k < pcm.size() && k < frames; k++) want[k] = int16_t(pcm[k] * 256);
    return want;
}

TEST(XmSamples, PackedFourBitSamplesUnpackToWhatWasPacked)
{
    struct Case {
        const char *name;
        xmw::Sample in;
        size_t heard;        // frames the data holds
        uint32_t warnings;
    };
    const Case cases[] = {
        {"even length", Packed(Steps(200)), 200, 0},
        {"odd length: the last byte's high nibble is unused", Packed(Steps(201)), 201, 0},
        {"one frame", Packed(Steps(1)), 1, 0},
        {"forward loop", Packed(Steps(120), 1, 20, 80), 120, 0},
        {"ping-pong loop", Packed(Steps(120), 2, 20, 100), 120, 0},
        {"a loop past the end is cut to it", Packed(Steps(64), 1, 10, 100), 64,
         TUNORA_WARNING_CLAMPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xmw::Module m = Basic();
        m.instruments.push_back(xmw::instrument_with(c.in));
        // The instrument after it starts where the packed data ends.
        m.instruments.push_back(xmw::instrument_with(MakeSample({11, 22}, false)));
        const std::vector<uint8_t> bytes = xmw::write(m);
        // Checks that the writer really packed the sample: two instruments with 263 + 40 bytes of
        // headers, a table of 16 deltas, half a byte a frame rounded up, and the 2 bytes of the
        // second sample. For 201 frames that is 16 + 101 = 117 bytes of packed data.
        ASSERT_EQ(bytes.size(), xmw::write(Basic()).size() + 2 * (263 + 40) + 16 +
                                    (c.in.pcm.size() + 1) / 2 + 2);
        Loaded l = LoadEx(bytes);
        ASSERT_TRUE(l.song) << l.result.message;
        ExpectSane(*l.song);
        EXPECT_EQ(l.result.warnings, c.warnings) << l.result.message;
        const TUNORA_SAMPLE &smp = *l.song->instrument[0].sample[0];
        std::vector<int16_t> want = Widened(c.in.pcm, c.heard);
        // The guard is worked out from the loop as loaded, so the clamped case fits in too: the
        // loop 10 + 100 of 64 frames becomes 10 + 54, ends at frame 64 and has its guard in the
        // first spare frame.
        const uint32_t end = smp.loopstart + smp.looplength;
        if (smp.loopmode == 2) want[end] = want[smp.loopstart];
        if (smp.loopmode == 4) want[end] = want[end - 1];
        EXPECT_EQ(Frames(smp), want);
        EXPECT_EQ(Frames(*l.song->instrument[1].sample[0]),
                  (std::vector<int16_t>{11 * 256, 22 * 256, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

// A packed sample the file ends inside is cut as any sample: behind another
// sample of its instrument it keeps its length with the missing frames
// silent; alone it ends where the file does. One cut inside its 16 deltas
// has no frame to decode.
TEST(XmSamples, PackedSamplesCutByTheFileEnd)
{
    struct Case {
        const char *name;
        bool alone;      // the only sample of its instrument
        size_t missing;  // bytes cut off the file's end
        size_t heard;    // frames of the 300 whose bytes remain
        uint32_t length;
    };
    // The 300 frames take 16 + 150 = 166 bytes. Cutting 50 leaves 100 bytes of frames, two in
    // each, so 200; cutting 1 leaves 298; cutting 156 leaves 10 bytes, not even the table. The
    // last column differs for the sample that stands alone, which is shortened to what the file
    // holds.
    const Case cases[] = {
        {"inside the frames", false, 50, 200, 300},
        {"one byte", false, 1, 298, 300},
        {"inside the deltas", false, 156, 0, 300},
        {"alone, inside the frames", true, 50, 200, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xmw::Module m = Basic();
        const std::vector<int16_t> pcm = Steps(300);
        xmw::Instrument ins = xmw::instrument_with(Packed(pcm));
        if (!c.alone) ins.samples.insert(ins.samples.begin(), MakeSample(Ramp(100, 5), true));
        m.instruments = {xmw::instrument_with(MakeSample({1, 2, 3}, true)), ins};
        std::vector<uint8_t> bytes = xmw::write(m);
        bytes.resize(bytes.size() - c.missing);
        Loaded l = LoadEx(bytes);
        ASSERT_TRUE(l.song) << l.result.message;
        ExpectSane(*l.song);
        EXPECT_EQ(l.result.warnings, TUNORA_WARNING_SAMPLES_CUT);
        EXPECT_EQ(l.result.offset, int64_t(bytes.size()));
        const size_t declared = c.alone ? 166 : 366;  // 16 deltas + 150 bytes, after 200 bytes
        const std::string want = "ends inside the sample data of instrument 2: " +
                                 std::to_string(declared - c.missing) + " of " +
                                 std::to_string(declared) + " bytes, " +
                                 (c.alone ? "the samples end where the file does"
                                          : "the missing frames play as silence");
        EXPECT_EQ(l.result.message, want);
        const TUNORA_SAMPLE &smp = *l.song->instrument[1].sample[c.alone ? 0 : 1];
        ASSERT_EQ(smp.length, c.length);
        std::vector<int16_t> frames = Widened(pcm, c.length);
        // Silences the expectation from the first lost frame on. For the sample that stands alone
        // this only touches the spare frames, which are 0 already, as its length is the number of
        // frames heard.
        std::fill(frames.begin() + long(c.heard), frames.end(), 0);
        EXPECT_EQ(Frames(smp), frames);
    }
}

// The hook delivers a packed sample's frames as 8-bit PCM: its size is the
// frame count, and the packed bytes in the file are skipped.
TEST(XmSamples, ThePackedSampleHookGetsItsFramesAsEightBitPcm)
{
    xmw::Module m = Basic();
    m.instruments.push_back(xmw::instrument_with(Packed(Steps(9))));
    m.instruments.push_back(xmw::instrument_with(MakeSample(Ramp(3, 1), false)));
    m.instruments[1].samples[0].volume = 33;  // read after the skipped data
    g_hookcalls.clear();
    Song s = Load(m, RecordingHook);
    ASSERT_TRUE(s);
    // 9 is the number of frames, not the 16 + 5 = 21 bytes the packed data take in the file. The
    // second call and the volume of 33 show that the loader still stepped over those 21 bytes.
    EXPECT_EQ(g_hookcalls, (std::vector<HookCall>{{9, 8, 0, 0}, {3, 8, 1, 0}}));
    EXPECT_EQ(Frames(*s->instrument[0].sample[0]),
              (std::vector<int16_t>{256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, 0, 0, 0, 0,
                                    0, 0, 0, 0}));
    EXPECT_EQ(s->instrument[1].sample[0]->volume, 33);
}

// ---------------------------------------------------------------------------
// Malformed modules: each gets a refusal (check is null) or a safe clamp.
// ---------------------------------------------------------------------------

// Two patterns, two instruments of one sample each (8-bit 100 frames, then
// 16-bit 50 frames, the last bytes of the file).
xmw::Module Good()
{
    // The case table below counts on this exact shape. Its cuts are given as offsets from the
    // start or the end of the written file, so another row, note, instrument or sample length here
    // would move them to places the cases are not meant for.
    xmw::Module m;
    m.channels = 4;
    m.add_pattern(64).at(0, 0) = {xmw::note(4, 0), 1, 0, 0, 0};
    m.add_pattern(64).at(63, 3) = {xmw::note(3, 0), 2, 0x30, 0, 0};
    m.orders = {0, 1};
    xmw::Instrument a = xmw::instrument_with(MakeSample(Ramp(100, 1, -50), false, 1, 10, 50));
    a.vol.points = {{0, 64}, {8, 40}, {16, 0}};
    a.vol.flags = 3;
    a.vol.sustain = 1;
    m.instruments.push_back(a);
    m.instruments.push_back(xmw::instrument_with(MakeSample(Ramp(50, 400, -10000), true)));
    return m;
}

// Counted back from the file's end this is the start of the second instrument, whose first four
// bytes are its header size. It holds for the unchanged good module only, since a case that
// lengthens the last instrument moves that start.
constexpr size_t kLastInstrumentBytes = 263 + 40 + 100;  // header, sample header, data

// The good module with every pattern widened to the given channel count, so
// that only the count itself can make it fail.
void SetChannels(xmw::Module &m, int channels)
{
    m.channels = channels;
    for (xmw::Pattern &p : m.patterns) {
        p.channels = channels;
        p.cells.assign(size_t(p.rows) * size_t(channels), xmw::Cell{});
        // One note in the very last cell. It can be found at index 64 x channels - 1 only if the
        // loader took the right width for each row; a wrong channel count would move it.
        p.at(p.rows - 1, channels - 1) = {xmw::note(6, 0), 1, 0, 0, 0};
    }
}

// Pattern 1 of the good module with the given number of rows, its last row
// holding a note.
void SetRows(xmw::Module &m, int rows)
{
    xmw::Pattern &p = m.patterns[1];
    p.rows = rows;
    p.cells.assign(size_t(rows) * size_t(p.channels), xmw::Cell{});
    p.at(rows - 1, 2) = {12, 1, 0, 0, 0};
}

// One case and what is expected of it. A case that loads needs a check, because the test calls it
// without asking whether it is there, and an empty std::function throws when called. The refused
// ones leave it empty.
struct Malformed {
    const char *name;
    std::function<void(xmw::Module &)> build;
    std::function<void(std::vector<uint8_t> &)> patch;  // after writing; may be empty
    TUNORA_RESULT code;                                 // what the load comes to
    uint32_t warnings;                                  // the repairs of one that loads
    std::function<void(const TUNORA_SONG &)> check;     // the records of one that loads
};

const TUNORA_SAMPLE &Smp(const TUNORA_SONG &s, int i, int j = 0) { return *s.instrument[i].sample[j]; }

// Compares with a zeroed record and then looks at all slots, as the text of the instrument is not
// relied on for the sample pointers. An instrument the file lacks must be as usable as one that
// was written empty.
void ExpectEmptyInstrument(const TUNORA_INSTRUMENT &ins)
{
    TUNORA_INSTRUMENT zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(InstrumentText(ins), InstrumentText(zero));
    for (int j = 0; j < TUNORA_SAMPLESLOTS; j++) EXPECT_EQ(ins.sample[j], &TUNORA_DummySample);
}

// Patterns from index on are empty on the shared grid (the cut one with its
// 64 rows, as written), and no instrument loaded.
void ExpectCutFromPattern(const TUNORA_SONG &s, int index)
{
    for (int i = index; i < s.patterncount; i++) {
        EXPECT_EQ(s.pattern[i].rows, 64) << "pattern " << i;
        // Compares pointers: a pattern without data must share the song's single empty grid and
        // not hold cells of its own. The grid has to be large enough for it, which the check on
        // the cut pattern's cells then uses.
        EXPECT_EQ(s.pattern[i].data, s.emptygrid) << "pattern " << i;
    }
    ASSERT_NE(s.emptygrid, nullptr);
    EXPECT_TRUE(Empty(s.pattern[index], s.channelcount));
    for (int i = 0; i < s.instrumentcount; i++) ExpectEmptyInstrument(s.instrument[i]);
}

void ExpectGoodFirstInstrument(const TUNORA_SONG &s)
{
    EXPECT_EQ(SampleText(Smp(s, 0)), "length 100 loop 10+50 mode 2 bits 16 vol 64 fine 0 pan 128 rel 0 data");
    EXPECT_EQ(At(Smp(s, 0), 99), 49 * 256);
}

const std::vector<Malformed> &MalformedModules()
{
    using M = xmw::Module;
    using B = std::vector<uint8_t>;
    using S = TUNORA_SONG;
    const TUNORA_RESULT bad = TUNORA_ERROR_MALFORMED, cut = TUNORA_ERROR_TRUNCATED;
    // A static inside the function, so the list is built once and the reference returned stays
    // valid. The lambdas capture nothing and can be called in any order.
    static const std::vector<Malformed> cases = {
        // Refusals.
        {"no channels", [](M &m) { m.channels_override = 0; }, {}, bad, 0, {}},
        {"33 channels", [](M &m) { SetChannels(m, 33); }, {}, TUNORA_ERROR_UNSUPPORTED, 0, {}},
        {"32768 channels", [](M &m) { m.channels_override = 0x8000; }, {},
         TUNORA_ERROR_UNSUPPORTED, 0, {}},
        {"257 patterns", [](M &m) { m.patterns_override = 257; }, {}, bad, 0, {}},
        {"129 instruments", [](M &m) { m.instruments_override = 129; }, {}, bad, 0, {}},
        {"65535 instruments", [](M &m) { m.instruments_override = 0xFFFF; }, {}, bad, 0, {}},
        {"pattern of 257 rows", [](M &m) { SetRows(m, 257); }, {}, bad, 0, {}},
        {"file ends inside the order table", {}, [](B &b) { b.resize(200); }, cut, 0, {}},
        {"file ends inside a long header",
         [](M &m) { m.header_size = 400; }, [](B &b) { b.resize(60 + 400 - 1); }, cut, 0, {}},

        // Files cut inside their patterns: the whole patterns load, the rest
        // are empty on the shared grid; the instruments after them are missing.
        {"rows the file cannot hold",
         [](M &m) {
             m.instruments.clear();
             // The header promises 256 x 4 = 1024 cells while the 64 rows written hold 256. With
             // the instruments removed the file ends there, so the decoder runs out of bytes;
             // otherwise it would read the instruments as notes.
             m.patterns[1].rows_override = 256;
         },
         {}, TUNORA_OK, TUNORA_WARNING_PATTERNS_CUT,
         [](const S &s) {
             EXPECT_EQ(s.pattern[0].data[0].note, 49);
             EXPECT_NE(s.pattern[0].data, s.emptygrid);
             ASSERT_EQ(s.pattern[1].rows, 256) << "the cut pattern keeps its rows";
             EXPECT_EQ(s.pattern[1].data, s.emptygrid);
             EXPECT_TRUE(Empty(s.pattern[1], 4));
         }},
        {"file ends inside a pattern header", {}, [](B &b) { b.resize(60 + 276 + 5); },
         TUNORA_OK, TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) { ExpectCutFromPattern(s, 0); }},
        {"file ends inside packed notes", {}, [](B &b) { b.resize(60 + 276 + 9 + 100); },
         TUNORA_OK, TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) { ExpectCutFromPattern(s, 0); }},
        {"file ends inside unpacked notes", [](M &m) { m.pack = false; },
         [](B &b) { b.resize(60 + 276 + 9 + 600); },
         TUNORA_OK, TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) { ExpectCutFromPattern(s, 0); }},
        {"file ends inside the second pattern's notes", {},
         [](B &b) { b.resize(60 + 276 + 9 + 258 + 9 + 50); },  // pattern 0 takes 9 + 258
         TUNORA_OK, TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) {
             EXPECT_EQ(s.pattern[0].data[0].note, 49) << "the whole pattern loads";
             ExpectCutFromPattern(s, 1);
         }},

        // Sample counts whose headers the file does not hold: the instrument
        // and those after it are missing (up to 32 samples load, see
        // XmInstruments.UpToThirtyTwoSamplesLoadTheRestAreSkipped).
        {"17 samples", [](M &m) { m.instruments[1].samplecount_override = 17; }, {},
         TUNORA_OK, TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) {
             // 17 sample headers would take 17 x 40 = 680 bytes, and after the instrument's own
             // header only 40 + 100 are left in the file. The instrument is dropped whole, with no
             // part of it loaded, while the one before it stays.
             ExpectGoodFirstInstrument(s);
             ExpectEmptyInstrument(s.instrument[1]);
         }},
        {"65535 samples", [](M &m) { m.instruments[0].samplecount_override = 0xFFFF; }, {},
         TUNORA_OK, TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) {
             ExpectEmptyInstrument(s.instrument[0]);
             ExpectEmptyInstrument(s.instrument[1]);
         }},

        // Bounds that still load.
        {"32 channels", [](M &m) { SetChannels(m, 32); }, {},
         TUNORA_OK, 0,
         [](const S &s) {
             EXPECT_EQ(s.channelcount, 32);
             EXPECT_EQ(s.pattern[1].data[64 * 32 - 1].note, 73);
         }},
        {"256 rows", [](M &m) { SetRows(m, 256); }, {},
         TUNORA_OK, 0,
         [](const S &s) {
             ASSERT_EQ(s.pattern[1].rows, 256);
             EXPECT_EQ(s.pattern[1].data[255 * 4 + 2].note, 12);
         }},
        {"128 empty instruments",
         [](M &m) { m.instruments.assign(128, xmw::Instrument{}); },
         {}, TUNORA_OK, 0,
         [](const S &s) {
             ASSERT_EQ(s.instrumentcount, 128);
             ExpectEmptyInstrument(s.instrument[127]);
         }},

        // Clamps.
        // The orders name no pattern (patternsused 0, patterncount the file's),
        // and the player stands at order 0, which names pattern 1 as read.
        {"song length 0 plays the first order entry",
         [](M &m) {
             m.orders = {1, 0};
             m.songlength_override = 0;
         },
         {}, TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) {
             EXPECT_EQ(s.songlength, 1);
             EXPECT_EQ(s.ordertable[0], 1);
             EXPECT_EQ(s.ordertable[1], 0);
             EXPECT_EQ(s.patternsused, 0);
             EXPECT_EQ(s.patterncount, 2);
         }},
        {"song length 0 of a file without patterns has no pattern",
         [](M &m) {
             m.patterns.clear();
             m.orders = {3};
             m.songlength_override = 0;
         },
         {}, TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) {
             EXPECT_EQ(s.songlength, 1);
             EXPECT_EQ(s.patternsused, 0);
             EXPECT_EQ(s.patterncount, 0);
             EXPECT_NE(s.pattern, nullptr);
         }},
        {"song length 300 is 256",
         [](M &m) {
             m.orders.assign(256, 1);
             m.songlength_override = 300;
         },
         {}, TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) {
             EXPECT_EQ(s.songlength, 256);
             EXPECT_EQ(s.patternsused, 2);
         }},
        {"restart at the song length is 0", [](M &m) { m.restart = 2; }, {},
         TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) { EXPECT_EQ(s.restartpos, 0); }},
        {"negative restart is 0", [](M &m) { m.restart = 0xFFFF; }, {},
         TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) { EXPECT_EQ(s.restartpos, 0); }},
        {"restart inside the song stays", [](M &m) { m.restart = 1; }, {},
         TUNORA_OK, 0,
         [](const S &s) { EXPECT_EQ(s.restartpos, 1); }},
        {"pattern of 0 rows is one empty row",
         [](M &m) {
             // The cells are emptied so that the pattern is written without note data. The header
             // of pattern 1 then follows at once, and its note 37 in the last cell shows that the
             // row count of 0 did not upset the reading.
             m.patterns[0].cells.assign(m.patterns[0].cells.size(), xmw::Cell{});
             m.patterns[0].rows_override = 0;
         },
         {}, TUNORA_OK, 0,
         [](const S &s) {
             ASSERT_EQ(s.pattern[0].rows, 1);
             EXPECT_TRUE(Empty(s.pattern[0], 4));
             EXPECT_EQ(s.pattern[1].data[63 * 4 + 3].note, 37);
         }},
        {"13 volume points and indices past them",
         [](M &m) {
             xmw::Envelope &e = m.instruments[0].vol;
             // The file has room for 12 points, so 12 is the limit for the count and 11 for the
             // indices: 20, 12 and 255 all become 11. Entry 12 of the record must stay 0, which
             // shows that the bytes after the points were not taken for a thirteenth.
             e.points.assign(12, {4, 40});
             e.count = 13;
             e.sustain = 20;
             e.loopstart = 12;
             e.loopend = 255;
             e.flags = 7;
         },
         {}, TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) {
             const TUNORA_INSTRUMENT &ins = s.instrument[0];
             EXPECT_EQ(ins.volenvcount, 12);
             EXPECT_EQ(ins.volenvflags, 7);
             EXPECT_EQ(ins.volsustain, 11);
             EXPECT_EQ(ins.volloopstart, 11);
             EXPECT_EQ(ins.volloopend, 11);
             EXPECT_EQ(ins.volenv[12].tick, 0);
         }},
        {"255 panning points",
         [](M &m) {
             m.instruments[0].pan.points = {{0, 10}, {5, 50}};
             m.instruments[0].pan.count = 255;
             m.instruments[0].pan.loopend = 200;
             m.instruments[0].pan.flags = 5;
         },
         {}, TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) {
             EXPECT_EQ(s.instrument[0].panenvcount, 12);
             EXPECT_EQ(s.instrument[0].panloopend, 11);
             EXPECT_EQ(s.instrument[0].panenvflags, 5);
         }},
        {"no volume points: flags off, indices 0",
         [](M &m) {
             m.instruments[0].vol = {};
             m.instruments[0].vol.sustain = 5;
             m.instruments[0].vol.loopend = 3;
             m.instruments[0].vol.flags = 7;
         },
         {}, TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) {
             EXPECT_EQ(s.instrument[0].volenvflags, 0);
             EXPECT_EQ(s.instrument[0].volsustain, 0);
             EXPECT_EQ(s.instrument[0].volloopend, 0);
         }},
        {"loop past the end ends at the sample's end",
         [](M &m) { m.instruments[0].samples[0].looplength = 200; }, {},
         TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) {
             // The start of 10 is kept and the length cut from 200 to 90, so that the loop ends at
             // frame 100. The guard then lies in the first spare frame and repeats frame 10.
             EXPECT_EQ(SampleText(Smp(s, 0)), "length 100 loop 10+90 mode 2 bits 16 vol 64 fine 0 pan 128 rel 0 data");
             EXPECT_EQ(At(Smp(s, 0), 100), At(Smp(s, 0), 10));
         }},
        {"loop starting past the end is no loop",
         [](M &m) { m.instruments[0].samples[0].loopstart = 150; }, {},
         TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) { EXPECT_EQ(SampleText(Smp(s, 0)), "length 100 loop 0+100 mode 1 bits 16 vol 64 fine 0 pan 128 rel 0 data"); }},
        {"loop whose end wraps in 32 bits is no loop",
         [](M &m) {
             // As 32-bit numbers the two add up to 16, which is below the length of 100. A check
             // of the sum alone would accept the loop and then start reading far outside the
             // buffer.
             m.instruments[0].samples[0].loopstart_bytes = 0xFFFFFFF0u;
             m.instruments[0].samples[0].looplength_bytes = 0x20;  // sum 16 in 32 bits
         },
         {}, TUNORA_OK, TUNORA_WARNING_CLAMPED,
         [](const S &s) { EXPECT_EQ(SampleText(Smp(s, 0)), "length 100 loop 0+100 mode 1 bits 16 vol 64 fine 0 pan 128 rel 0 data"); }},
        {"sample longer than the file is cut to the file",
         [](M &m) { m.instruments[1].samples[0].length_bytes = 100000; }, {},
         TUNORA_OK, TUNORA_WARNING_SAMPLES_CUT,
         [](const S &s) {
             // The header claims 100000 bytes and the file holds 100, which is 50 frames. As the
             // only sample of its instrument it is shortened to them, unlike the sample in the
             // next case, which follows another one and keeps its length.
             EXPECT_EQ(Smp(s, 1).length, 50u);
             EXPECT_EQ(At(Smp(s, 1), 49), -10000 + 49 * 400);
         }},
        {"file cut inside sample data: the rest is silence",
         [](M &m) { m.instruments[1].samples.insert(m.instruments[1].samples.begin(), MakeSample(Ramp(100, 60), true)); },
         [](B &b) { b.resize(b.size() - 59); },  // 20 frames and half of one remain
         TUNORA_OK, TUNORA_WARNING_SAMPLES_CUT,
         [](const S &s) {
             ExpectGoodFirstInstrument(s);
             EXPECT_EQ(At(Smp(s, 1, 0), 99), 99 * 60);
             const TUNORA_SAMPLE &cut = Smp(s, 1, 1);
             EXPECT_EQ(cut.length, 50u);
             EXPECT_EQ(At(cut, 19), -10000 + 19 * 400);
             for (int k = 20; k < 50; k++) EXPECT_EQ(At(cut, k), 0) << k;
         }},
        {"instruments missing at the end are empty",
         [](M &m) { m.instruments_override = 4; }, {},
         TUNORA_OK, TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) {
             ASSERT_EQ(s.instrumentcount, 4);
             ExpectGoodFirstInstrument(s);
             EXPECT_EQ(Smp(s, 1).length, 50u);
             ExpectEmptyInstrument(s.instrument[2]);
             ExpectEmptyInstrument(s.instrument[3]);
         }},
        {"file ends inside an instrument header",
         {}, [](B &b) { b.resize(b.size() - kLastInstrumentBytes + 100); },
         TUNORA_OK, TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) {
             ExpectGoodFirstInstrument(s);
             ExpectEmptyInstrument(s.instrument[1]);
         }},
        {"file ends inside a sample header",
         {}, [](B &b) { b.resize(b.size() - 100 - 20); },
         TUNORA_OK, TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) {
             ExpectGoodFirstInstrument(s);
             ExpectEmptyInstrument(s.instrument[1]);
         }},
        {"instrument header size past the end of the file",
         {}, [](B &b) { PutU32(b, b.size() - kLastInstrumentBytes, 0xFFFFFF00u); },
         TUNORA_OK, TUNORA_WARNING_INSTRUMENTS_MISSING,
         [](const S &s) {
             ExpectGoodFirstInstrument(s);
             ExpectEmptyInstrument(s.instrument[1]);
         }},
        {"odd-length 16-bit samples do not put the next one a byte behind",
         [](M &m) {
             xmw::Instrument &ins = m.instruments[0];
             ins.samples.insert(ins.samples.begin(), MakeSample({1000, 2000, 3000, 4000}, true));
             // Seven bytes are three frames and half a fourth, and a single byte is no frame at
             // all. Both are rounded down for the length, but the loader has to step over 7 + 1
             // bytes in the file. If it stepped over 6 + 0, the sample after them would start two
             // bytes early and its delta sum would be wrong to the end.
             ins.samples[0].length_bytes = 7;
             ins.samples[0].data_bytes = 7;
             ins.samples.insert(ins.samples.begin() + 1, MakeSample({7}, true));
             ins.samples[1].length_bytes = 1;
             ins.samples[1].data_bytes = 1;
         },
         {}, TUNORA_OK, 0,
         [](const S &s) {
             EXPECT_EQ(Frames(Smp(s, 0, 0)), (std::vector<int16_t>{1000, 2000, 3000, 0, 0, 0, 0, 0, 0, 0, 0}));
             EXPECT_EQ(Smp(s, 0, 1).length, 0u);
             EXPECT_EQ(Smp(s, 0, 1).data, nullptr);
             EXPECT_EQ(SampleText(Smp(s, 0, 2)), "length 100 loop 10+50 mode 2 bits 16 vol 64 fine 0 pan 128 rel 0 data");
             EXPECT_EQ(At(Smp(s, 0, 2), 99), 49 * 256);
             EXPECT_EQ(At(Smp(s, 1), 49), -10000 + 49 * 400);
         }},
    };
    return cases;
}

TEST(XmMalformed, EachIsRefusedOrClamped)
{
    for (const Malformed &c : MalformedModules()) {
        SCOPED_TRACE(c.name);
        // A fresh good module for each case, changed first as a module and then as bytes. The load
        // goes through LoadEx, so each case is tried through the callbacks and from memory.
        xmw::Module m = Good();
        if (c.build) c.build(m);
        std::vector<uint8_t> bytes = xmw::write(m);
        if (c.patch) c.patch(bytes);
        Loaded l = LoadEx(bytes);
        EXPECT_EQ(l.result.code, c.code) << l.result.message;
        EXPECT_EQ(l.result.warnings, c.warnings) << l.result.message;
        if (c.code != TUNORA_OK) {
            EXPECT_FALSE(l.song) << "should be refused";
            EXPECT_STRNE(l.result.message, "");
            continue;
        }
        // A load that took a repair has to say so, and one without must leave the message empty.
        // The text itself is checked in the tests on results, not here.
        EXPECT_EQ(c.warnings == 0, l.result.message[0] == 0) << l.result.message;
        ASSERT_TRUE(l.song) << "should load";
        ExpectSane(*l.song);
        c.check(*l.song);
    }
}

// Every shorter length of a good file is a file that ends early somewhere:
// each loads sanely or is refused, never anything else (ASan watches reads).
TEST(XmMalformed, EveryTruncationLoadsSanelyOrIsRefused)
{
    const std::vector<uint8_t> full = xmw::write(Good());
    // Stops one byte short of the full file, so there is something missing in every pass. That is
    // why a load that succeeds must carry at least one warning further down.
    for (size_t n = 0; n < full.size(); n++) {
        SCOPED_TRACE(n);
        Loaded l = LoadEx(std::vector<uint8_t>(full.begin(), full.begin() + long(n)));
        // Nothing; the signature; the song header with its order list: those
        // refuse. From there on every cut loads, with the repair it took.
        const TUNORA_RESULT want = n == 0 ? TUNORA_ERROR_OPEN : n < 336 ? TUNORA_ERROR_TRUNCATED
                                                                        : TUNORA_OK;
        EXPECT_EQ(l.result.code, want) << l.result.message;
        EXPECT_EQ(l.result.offset, n == 0 ? 0 : int64_t(n)) << l.result.message;
        if (!l.song) continue;
        ExpectSane(*l.song);
        EXPECT_NE(l.result.warnings, 0u) << l.result.message;
        // The repairs a shorter file can call for. Any other bit, such as the one for a clamped
        // value, would mean that the loader took the end of the file for a bad number in it.
        const uint32_t cuts = TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING |
                              TUNORA_WARNING_SAMPLES_CUT;
        EXPECT_EQ(l.result.warnings & ~cuts, 0u) << l.result.message;
    }
}

// Single bytes of a good file set to extreme values: whatever a header,
// count or length becomes, the load is sane or refused.
TEST(XmMalformed, EveryByteSetTo0xFFOr0x80LoadsSanelyOrIsRefused)
{
    const std::vector<uint8_t> full = xmw::write(Good());
    for (uint8_t value : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01)}) {
        // Starts behind the 17 bytes of the signature, where a change would just repeat the
        // refusal tested at the top. Load is used in place of LoadEx, so each of these many files
        // is read once, through the callbacks.
        for (size_t at = 17; at < full.size(); at++) {
            std::vector<uint8_t> bytes = full;
            bytes[at] = value;
            Song s = Load(bytes);
            if (!s) continue;
            SCOPED_TRACE(at);
            ExpectSane(*s);
        }
    }
}

// ---------------------------------------------------------------------------
// Real modules
// ---------------------------------------------------------------------------

TEST(XmCorpus, EveryModuleLoadsWithSaneRecords)
{
    namespace fs = std::filesystem;
    const fs::path dir = MIRELO_CORPUS_DIR;
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no module corpus at " << dir;
    // Channels, patterns and instruments as the corpus's notes list them, a
    // digest of the records as they always loaded (RecordDigest), and the
    // repairs each load takes (satisfy.xm's order list names a pattern it
    // lacks).
    struct Known {
        const char *file;
        int channels, patterns, instruments;
        uint64_t digest;
        // Holds the warning bits expected from the load. It defaults to 0, so a row without
        // repairs can leave it out.
        uint32_t warnings = 0;
    };
    const Known known[] = {
        {"bit_loader.xm", 4, 23, 4, 0x55c811da284b9b41ull},
        {"ceferino_menu.xm", 8, 25, 3, 0xe5b86cd4377cae3full},
        {"effect-memory.xm", 2, 4, 1, 0xa8e959b2ac0c55fcull},
        {"endscroll.xm", 14, 18, 21, 0xec0f124f8c3edd43ull},
        {"global-volume.xm", 4, 2, 2, 0x4283f217493b2ff7ull},
        {"heroes02.xm", 10, 39, 16, 0x90b63975458bccf9ull},
        {"jeu2.xm", 32, 35, 60, 0x5193f1c90eedea1aull},
        {"libxm-tremor.xm", 2, 2, 1, 0xbfb6f3b5c6484038ull},
        {"libxmp_test.xm", 4, 1, 2, 0xe98aa13f7bd72fecull},
        {"PanSlideMem.xm", 2, 1, 2, 0x8f922b3188e1d6c9ull},
        {"PatLoop-Various.xm", 4, 8, 3, 0xf3369fe0f78b36f3ull},
        {"pattern-delay.xm", 6, 2, 1, 0x36366893e7d4a898ull},
        {"PatternDelaysRetrig.xm", 4, 1, 2, 0xbec955338952a53eull},
        {"satisfy.xm", 4, 17, 10, 0xa97c734f4bf046bbull, TUNORA_WARNING_PATTERNS_MISSING},
        {"vibrato.xm", 2, 6, 1, 0x493bc1324985248full},
    };
    int loaded = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".xm") continue;
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = mirelo_test::ReadFile(e.path().string());
        ASSERT_FALSE(bytes.empty());
        Loaded l = LoadEx(bytes);
        const Song &s = l.song;
        ASSERT_TRUE(s) << l.result.message;
        ExpectSane(*s);
        for (int i = 0; i < s->patterncount; i++) {
            const TUNORA_PATTERN &p = s->pattern[i];
            for (int k = 0; k < p.rows * s->channelcount; k++) {
                // The corpus modules use notes up to 96 and the key off, stored as 255. A higher
                // value is allowed by the loader, which keeps it as read, so here it would hint at
                // a pattern decoded out of step.
                ASSERT_TRUE(p.data[k].note <= 96 || p.data[k].note == 255) << "pattern " << i;
            }
        }
        for (const Known &k : known) {
            if (name != k.file) continue;
            EXPECT_EQ(s->channelcount, k.channels);
            // At least the listed number and not exactly it, since the loader adds patterns when
            // the order list names more than the file has. The digest in the line after next fixes
            // the exact count.
            EXPECT_GE(s->patterncount, k.patterns);
            EXPECT_EQ(s->instrumentcount, k.instruments);
            EXPECT_EQ(RecordDigest(*s), k.digest);
            EXPECT_EQ(l.result.warnings, k.warnings) << l.result.message;
            loaded++;
        }
    }
    // Catches a listed module that is absent from the directory or has another name; the loop
    // alone would pass it over. Modules that are not in the table are welcome and get the general
    // checks only.
    EXPECT_EQ(loaded, int(std::size(known))) << "every module the notes list";
}


}  // namespace
namespace {

// Every 16-bit field of the song header at 0, 1, its largest value as
// signed (32767) and its largest (65535): the format stores them unsigned,
// so the records hold what the file says (or the documented clamp) and no
// message gives a negative number. The header size (32 bits) the same at
// 0, 1, 2^31 - 1 and 2^32 - 1.
TEST(XmHeader, EveryFieldAtItsEdgesReadsUnsigned)
{
    // Short names for the warnings that the rows share, to keep the table readable. A field that
    // moves the place where the patterns are read, or changes their width, sets the reading off
    // course until the file runs out, and the instruments are then missing too.
    constexpr uint32_t clamped = TUNORA_WARNING_CLAMPED;
    constexpr uint32_t cutpattern = TUNORA_WARNING_PATTERNS_CUT | TUNORA_WARNING_INSTRUMENTS_MISSING;
    // Fewer patterns than the order list names: the rest are missing (and
    // play as silence), the file read on as instruments.
    constexpr uint32_t fewpatterns = TUNORA_WARNING_INSTRUMENTS_MISSING |
                                     TUNORA_WARNING_PATTERNS_MISSING | TUNORA_WARNING_CLAMPED;
    using Field = uint32_t (*)(const TUNORA_SONG &);
    struct Case {
        const char *name;
        size_t at;         // offset in the file
        uint32_t value;
        TUNORA_RESULT code;
        uint32_t warnings;
        Field field;       // the record's field (null: none to look at)
        uint32_t record;   // what it holds after the load
        const char *says;  // part of the message ("" for none)
    };
    // Lambdas without captures, so they convert to plain function pointers. Each widens its record
    // field to 32 bits unsigned, so a field that had gone negative would show as a very large
    // number and not match.
    const Field songlength = [](const TUNORA_SONG &s) { return uint32_t(s.songlength); };
    const Field restartpos = [](const TUNORA_SONG &s) { return uint32_t(s.restartpos); };
    const Field channels = [](const TUNORA_SONG &s) { return uint32_t(s.channelcount); };
    const Field instruments = [](const TUNORA_SONG &s) { return uint32_t(s.instrumentcount); };
    const Field flags = [](const TUNORA_SONG &s) { return uint32_t(s.flags); };
    const Field tempo = [](const TUNORA_SONG &s) { return uint32_t(s.defaulttempo); };
    const Field bpm = [](const TUNORA_SONG &s) { return uint32_t(s.defaultbpm); };
    const Field version = [](const TUNORA_SONG &s) { return uint32_t(s.version); };
    const TUNORA_RESULT ok = TUNORA_OK, bad = TUNORA_ERROR_MALFORMED,
                        unsupported = TUNORA_ERROR_UNSUPPORTED, cut = TUNORA_ERROR_TRUNCATED;
    // The patterns start at 60 plus the header size, a sum that has to be formed in 64 bits:
    // 0xFFFFFFFF + 60 = 4,294,967,355, as the message says. In 32 bits it would wrap to 59, inside
    // the file, and the loader would read on from there.
    const Case cases[] = {
        {"version", 58, 0, unsupported, 0, nullptr, 0, "version 0x0000 is not supported"},
        {"version", 58, 1, unsupported, 0, nullptr, 0, "version 0x0001 is not supported"},
        {"version", 58, 32767, ok, 0, version, 32767, ""},
        {"version", 58, 65535, ok, 0, version, 65535, ""},
        {"header size", 60, 0, ok, cutpattern, nullptr, 0, "inside pattern 1 of 2"},
        {"header size", 60, 1, ok, cutpattern, nullptr, 0, "inside pattern 0 of 2"},
        {"header size", 60, 0x7FFFFFFF, cut, 0, nullptr, 0, "which takes 2,147,483,707 bytes"},
        {"header size", 60, 0xFFFFFFFF, cut, 0, nullptr, 0, "which takes 4,294,967,355 bytes"},
        {"song length", 64, 0, ok, clamped, songlength, 1, "a song length of 0 plays the first"},
        {"song length", 64, 1, ok, 0, songlength, 1, ""},
        {"song length", 64, 32767, ok, clamped, songlength, 256, "of 32767 orders plays as 256"},
        {"song length", 64, 65535, ok, clamped, songlength, 256, "of 65535 orders plays as 256"},
        {"restart", 66, 0, ok, 0, restartpos, 0, ""},
        {"restart", 66, 1, ok, 0, restartpos, 1, ""},
        {"restart", 66, 32767, ok, clamped, restartpos, 0, "restart position 32767 is outside"},
        {"restart", 66, 65535, ok, clamped, restartpos, 0, "restart position 65535 is outside"},
        {"channels", 68, 0, bad, 0, nullptr, 0, "the song header gives 0 channels"},
        {"channels", 68, 1, ok, cutpattern, channels, 1, "inside pattern 1 of 2"},
        {"channels", 68, 32767, unsupported, 0, nullptr, 0, "32767 channels: this library plays"},
        {"channels", 68, 65535, unsupported, 0, nullptr, 0, "65535 channels: this library plays"},
        {"patterns", 70, 0, ok, fewpatterns, nullptr, 0, "inside instrument 1 of 2"},
        {"patterns", 70, 1, ok, fewpatterns, nullptr, 0, "inside instrument 1 of 2"},
        {"patterns", 70, 32767, bad, 0, nullptr, 0, "32767 patterns (at most 256)"},
        {"patterns", 70, 65535, bad, 0, nullptr, 0, "65535 patterns (at most 256)"},
        {"instruments", 72, 0, ok, 0, instruments, 0, ""},
        {"instruments", 72, 1, ok, 0, instruments, 1, ""},
        {"instruments", 72, 32767, bad, 0, nullptr, 0, "32767 instruments (at most 128)"},
        {"instruments", 72, 65535, bad, 0, nullptr, 0, "65535 instruments (at most 128)"},
        {"flags", 74, 0, ok, 0, flags, 0, ""},
        {"flags", 74, 1, ok, 0, flags, 1, ""},
        {"flags", 74, 32767, ok, 0, flags, 32767, ""},
        {"flags", 74, 65535, ok, 0, flags, 65535, ""},
        {"tempo", 76, 0, ok, 0, tempo, 0, ""},
        {"tempo", 76, 1, ok, 0, tempo, 1, ""},
        {"tempo", 76, 32767, ok, 0, tempo, 32767, ""},
        {"tempo", 76, 65535, ok, 0, tempo, 65535, ""},
        {"bpm", 78, 0, ok, 0, bpm, 0, ""},
        {"bpm", 78, 1, ok, 0, bpm, 1, ""},
        {"bpm", 78, 32767, ok, 0, bpm, 32767, ""},
        {"bpm", 78, 65535, ok, 0, bpm, 65535, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        std::vector<uint8_t> bytes = xmw::write(Good());
        // The header size is the one field of four bytes. The others have two, and writing four
        // there would overwrite the field that follows.
        if (c.at == 60) {
            PutU32(bytes, c.at, c.value);
        } else {
            bytes[c.at] = uint8_t(c.value);
            bytes[c.at + 1] = uint8_t(c.value >> 8);
        }
        const Loaded l = LoadEx(bytes);
        EXPECT_EQ(l.result.code, c.code) << l.result.message;
        EXPECT_EQ(l.result.warnings, c.warnings) << l.result.message;
        // An empty text is found in every message, so rows that end in "" do not look at it; their
        // warnings of 0 are compared just above.
        EXPECT_NE(std::string(l.result.message).find(c.says), std::string::npos)
            << l.result.message;
        // Looks for a minus sign with a digit right after it, the mark of a 16-bit or 32-bit value
        // printed as signed. A minus in front of a word is let through.
        for (const char *p = l.result.message; *p; p++)
            EXPECT_FALSE(p[0] == '-' && p[1] >= '0' && p[1] <= '9') << l.result.message;
        ASSERT_EQ(bool(l.song), c.code == TUNORA_OK);
        // A row names a field only when it expects the load to succeed, and the ASSERT before it
        // has made sure that there is a song. A row with a field and a refusal would dereference
        // null here.
        if (c.field) {
            EXPECT_EQ(c.field(*l.song), c.record);
        }
    }
}

}  // namespace
