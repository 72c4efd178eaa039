// api_fuzz.cpp - libFuzzer target over call sequences: the fuzzer's bytes are
// read as public calls in any order (init, init offline, close, load, play,
// play at, stop, start render, render, render float, seek, repeat, mute,
// BPM, mode, gain, separation, length, row walk, free, position queries),
// with a second
// thread asking for positions meanwhile, under the address and undefined
// sanitizers. After every call the engine's invariants are checked: the
// playing song is a live one, voices read inside their samples, the
// queries report values in range, an ended song renders nothing. The device
// is a manual one (a test seam of the device layer), so a sequence replays
// alike; its refill thread runs as on a real device.
//
// Each call is one byte (the call, modulo the table) and its argument bytes.
// Songs are built in code: three fixtures, or the input's own tail as a
// module, loaded through the file callbacks or from memory. Work per input
// is bounded (frames rendered, calls made).
#include "engine_invariants.h"
#include "memory_file.h"
#include "mirelo.h"
#include "mirelo_internal.h"
#include "default_engine.h"
#include "xm_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kSlots = 4;             // songs held at once
constexpr int kMaxCalls = 64;
constexpr int64_t kMaxFrames = 60000;  // rendered by one input, all calls together
constexpr int32_t kRates[] = {345, 1000, 4000, 8000, 22050};

[[noreturn]] void Finding(const char *what)
{
    std::fprintf(stderr, "api_fuzz: %s\n", what);
    abort();
}

// A reader of the input that gives zeros past its end.
struct Input {
    const uint8_t *data;
    size_t size, at;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t Word() { return uint32_t(Byte()) | uint32_t(Byte()) << 8 | uint32_t(Byte()) << 16; }
    bool Done() const { return at >= size; }
};

xmw::Sample Saw(uint32_t frames, uint8_t looptype)
{
    xmw::Sample s;
    for (uint32_t i = 0; i < frames; i++)
        s.pcm.push_back(int16_t((int32_t(i) * 151) % 2000 * 16 - 16000));
    s.looptype = looptype;
    s.loopstart = looptype ? frames / 4 : 0;
    s.looplength = looptype ? frames - frames / 4 : 0;
    return s;
}

// Fixtures with the flow effects a walk and a seek must follow: a loop, a
// jump back, speed changes, an envelope; short laps so an end comes soon.
std::vector<uint8_t> Fixture(int k)
{
    xmw::Module m;
    m.channels = 3 + k;
    m.tempo = uint16_t(2 + k);
    m.bpm = uint16_t(k == 2 ? 0 : 125 + 30 * k);  // a header BPM of 0 plays as 1
    xmw::Instrument a = xmw::instrument_with(Saw(700, 1));
    a.vol = xmw::envelope({{0, 64}, {6, 10}, {12, 40}}, 1 | 4, 0, 1, 2);
    m.instruments.push_back(a);
    m.instruments.push_back(xmw::instrument_with(Saw(300, 0)));
    m.instruments.push_back(xmw::instrument_with(Saw(500, 2)));
    for (int p = 0; p < 2; p++) {
        xmw::Pattern &pat = m.add_pattern(8 + 4 * p);
        for (int r = 0; r < pat.rows; r += 2)
            pat.at(r, r % m.channels) =
                xmw::Cell{uint8_t(40 + r + p), uint8_t(1 + r % 3), 0, xmw::FX_VOLSLIDE, 0x03};
        pat.at(1, 1) = xmw::Cell{0, 0, 0, xmw::FX_EXTENDED, 0x60};
        pat.at(3, 1) = xmw::Cell{0, 0, 0, xmw::FX_EXTENDED, uint8_t(0x61 + k)};
        pat.at(5, 0) = xmw::Cell{0, 0, 0, xmw::FX_SPEED, uint8_t(p ? 3 : 90)};
        pat.at(6, 2) = xmw::Cell{0, 0, 0, xmw::FX_EXTENDED, 0x53};
    }
    m.orders = {0, 1, 0, 1};
    m.patterns[1].at(7, 2) = xmw::Cell{0, 0, 0, xmw::FX_JUMP, uint8_t(k)};
    // The header's BPM 0 lasts one tick (2.5 s): a lap of minutes would make
    // every scan slow.
    if (k == 2) m.patterns[0].at(0, 2) = xmw::Cell{0, 0, 0, xmw::FX_SPEED, 125};
    return xmw::write(m);
}

// Songs of this input: what the main thread holds, and what the poller asks
// about (any pointer, freed ones too: the queries only compare it).
struct Run {
    std::vector<uint8_t> files[kSlots];
    TUNORA_SONG *songs[kSlots] = {};
    bool raw[kSlots] = {};  // the input's own module: its lap may last hours, so no walks
    std::atomic<TUNORA_SONG *> asked{nullptr};
    std::atomic<bool> polling{false};
    std::thread poller;
    int64_t frames = 0;
};

void Poll(Run *run)
{
    while (run->polling.load()) {
        TUNORA_SONG *song = run->asked.load();
        TUNORA_POSITION where;
        TUNORA_LEVELS levels;
        if (TUNORA_GetPosition(song, &where) &&
            (where.order > 255 || where.row > 255 || where.bpm < 1 || where.tempo < 1)) {
            std::fprintf(stderr, "order %d row %d tempo %d bpm %d\n", where.order, where.row,
                         where.tempo, where.bpm);
            Finding("a position out of range on the polling thread");
        }
        TUNORA_GetLevels(song, &levels);
        if (TUNORA_GetOrder(song) > 255 || TUNORA_GetRow(song) > 255)
            Finding("an order or row out of range on the polling thread");
    }
}

void StopPolling(Run &run)
{
    run.polling.store(false);
    if (run.poller.joinable()) run.poller.join();
}

bool Live(const Run &run, const TUNORA_SONG *song)
{
    for (TUNORA_SONG *s : run.songs)
        if (s && s == song) return true;
    return false;
}

// What must hold after every call.
void Check(const Run &run)
{
    if (TUNORA_PlayingSong && !Live(run, TUNORA_PlayingSong))
        Finding("a song plays that was freed");
    // The voices and channels are the refill thread's while the device
    // plays: they are looked at between renders only.
    if (TUNORA_PlayingSong && !VOXLER_Software_hThread) {
        const mirelo_check::Problem problem = mirelo_check::EngineProblem(*TUNORA_Playback());
        if (problem.found()) Finding(problem.text);
    }
    for (TUNORA_SONG *song : run.songs) {
        TUNORA_POSITION where;
        if (!song || !TUNORA_GetPosition(song, &where)) continue;
        if (song != TUNORA_PlayingSong) Finding("a song that does not play reports a position");
        if (where.bpm < 1 || where.tempo < 1 || where.order > 255 || where.row > 255) {
            std::fprintf(stderr, "order %d row %d tempo %d bpm %d\n", where.order, where.row,
                         where.tempo, where.bpm);
            Finding("a position out of range");
        }
    }
}

void Render(Run &run, Input &in, bool floats)
{
    const int32_t n = int32_t(in.Word() % 5000);
    if (run.frames + n > kMaxFrames) return;
    run.frames += n;
    TUNORA_POSITION before;
    const bool ended = TUNORA_GetPosition(TUNORA_PlayingSong, &before) && before.ended;
    std::vector<int16_t> pcm(size_t(n) * 2 + 2);
    std::vector<float> fl(size_t(n) * 2 + 2);
    const int32_t got = floats ? TUNORA_RenderFloat(fl.data(), n) : TUNORA_Render(pcm.data(), n);
    if (got < 0 || got > n) Finding("a render gave more frames than asked");
    if (ended && got != 0) Finding("an ended song rendered");
}

TUNORA_SONG *&Slot(Run &run, Input &in) { return run.songs[in.Byte() % kSlots]; }

// A fixture song of the slot named next, or null: the calls that walk the
// song (seek, length, a start inside the order list).
TUNORA_SONG *Walkable(Run &run, Input &in)
{
    const int k = in.Byte() % kSlots;
    return run.raw[k] ? nullptr : run.songs[k];
}

void Load(Run &run, Input &in)
{
    const int k = in.Byte() % kSlots;
    if (run.songs[k]) return;
    const uint8_t kind = in.Byte();
    run.raw[k] = kind % 4 == 3;
    if (!run.raw[k]) {
        run.files[k] = Fixture(kind % 4);
    } else {
        // The rest of the input as a module: the calls end here.
        run.files[k].assign(in.data + in.at, in.data + in.size);
        in.at = in.size;
    }
    // Through the file callbacks, or straight from memory with a result.
    TUNORA_LOADRESULT result;
    run.songs[k] = kind & 4 ? TUNORA_LoadSongMemory(run.files[k].data(), run.files[k].size(),
                                                    nullptr, &result)
                            : TUNORA_LoadSong(mirelo_test::MemoryFileName(run.files[k]), nullptr);
    if (kind & 4 && (run.songs[k] != nullptr) != (result.code == TUNORA_OK))
        Finding("a load from memory and its result disagree");
    run.asked.store(run.songs[k]);
}

void Free(Run &run, Input &in)
{
    TUNORA_SONG *&song = Slot(run, in);
    if (!song) return;
    if (!TUNORA_FreeSong(song)) Finding("a live song was not freed");
    song = nullptr;
}

// What a row walk must report: rows in range, each later than the one
// before, laps counted up from 0; and no position while it runs.
struct RowCheck {
    int32_t left;        // rows to take before the callback says stop
    int32_t songlength;  // of the walked song
    uint64_t frame = 0;  // of the row before
    int32_t lap = 0;
    bool first = true;
};

bool CheckRow(const TUNORA_ROWEVENT *row, void *user)
{
    RowCheck &c = *static_cast<RowCheck *>(user);
    if (row->order < 0 || row->order >= c.songlength || row->row < 0 || row->row > 255 ||
        row->tempo < 1 || row->bpm < 1 || row->lap < 0)
        Finding("a walked row out of range");
    if (!c.first && (row->frame <= c.frame || row->lap < c.lap))
        Finding("walked rows out of order");
    c.first = false;
    c.frame = row->frame;
    c.lap = row->lap;
    return --c.left > 0;
}

void WalkRows(Run &run, Input &in)
{
    TUNORA_SONG *song = Walkable(run, in);
    if (!song) return;
    const uint8_t how = in.Byte();
    RowCheck check{how % 64 + 1, song->songlength};
    const int32_t rate = how & 0x80 ? 0 : kRates[in.Byte() % 5];
    if (TUNORA_WalkRows(song, rate, CheckRow, &check)) return;
    const TUNORA_RESULT result = TUNORA_GetLastResult();
    if (result != TUNORA_ERROR_MEMORY && !(rate == 0 && result == TUNORA_ERROR_STATE))
        Finding("a row walk of a live song failed");
}

void InitDevice(Input &in)
{
    // The manual device plays nothing by itself: its position moves when a
    // call says so.
    if (!VOXLER_InitOffline(kRates[in.Byte() % 5])) return;
    VOXLER_WaveOut_OpenManual(&VOXLER_WaveOutHandle, VOXLER_MixRate);
}

void Call(Run &run, Input &in)
{
    TUNORA_SONG *song = nullptr;
    TUNORA_LENGTH length;
    switch (in.Byte() % 26) {
    case 0: InitDevice(in); break;
    case 1: VOXLER_InitOffline(kRates[in.Byte() % 5]); break;
    case 2: VOXLER_Close(); break;
    case 3: Load(run, in); break;
    case 4: if ((song = Slot(run, in))) TUNORA_PlaySong(song); break;
    case 5: if ((song = Walkable(run, in))) TUNORA_PlaySongAt(song, int32_t(in.Byte()) - 8); break;
    case 6: if ((song = Slot(run, in))) TUNORA_StopSong(song); break;
    case 7: if ((song = Slot(run, in))) TUNORA_StartRender(song); break;
    case 8:
        if ((song = Walkable(run, in))) TUNORA_StartRenderAt(song, int32_t(in.Byte()) - 8);
        break;
    case 9: Render(run, in, false); break;
    case 10: Render(run, in, true); break;
    // Past the first lap a seek walks from its last seek point: targets stay
    // within 20 s of audio, so that one input stays quick.
    case 11:
        if ((song = Walkable(run, in)))
            TUNORA_Seek(song, in.Word() % (20 * uint32_t(std::max(VOXLER_MixRate, 1))));
        break;
    case 12: if ((song = Walkable(run, in))) TUNORA_SeekMs(song, in.Word() % 4000); break;
    case 13: if ((song = Slot(run, in))) TUNORA_SetRepeat(song, int32_t(in.Byte() % 5) - 2); break;
    case 14:
        if ((song = Slot(run, in)))
            TUNORA_SetChannelMute(song, int32_t(in.Byte() % 8) - 1, in.Byte() & 1);
        break;
    case 15:
        if ((song = Slot(run, in)) && song != TUNORA_PlayingSong)
            TUNORA_SetBPM(song, int32_t(in.Word()) - 100);
        break;
    case 16: VOXLER_SetGain(int32_t(in.Word() % 40000) - 20000); break;
    case 17: VOXLER_SetStereoSeparation(int32_t(in.Byte()) * 2 - 100); break;
    case 18:
        if ((song = Walkable(run, in)) && !TUNORA_GetLength(song, kRates[in.Byte() % 5], &length) &&
            TUNORA_GetLastResult() != TUNORA_ERROR_MEMORY)
            Finding("a length scan of a live song failed");
        break;
    case 19: Free(run, in); break;
    case 20:
        if (VOXLER_WaveOutHandle)
            VOXLER_WaveOut_SetManualPosition(VOXLER_WaveOutHandle, uint64_t(in.Word()) * 4,
                                             in.Byte() == 0);
        break;
    case 21:
        if (!run.polling.load()) {
            run.polling.store(true);
            run.poller = std::thread(Poll, &run);
        }
        break;
    case 22: StopPolling(run); break;
    case 23: if ((song = Slot(run, in))) TUNORA_SetMode(song, int32_t(in.Byte() % 3)); break;
    case 25: WalkRows(run, in); break;
    default: {
        TUNORA_POSITION where;
        TUNORA_SONG *asked = Slot(run, in);
        TUNORA_GetPosition(asked, &where);
        if (asked) TUNORA_GetTime(asked);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    mirelo_test::InstallMemoryCallbacks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mirelo_test::InstallMemoryCallbacks();
    Run run;
    Input in{data, size, 0};
    for (int calls = 0; calls < kMaxCalls && !in.Done(); calls++) {
        Call(run, in);
        Check(run);
    }
    StopPolling(run);
    for (TUNORA_SONG *&song : run.songs) {
        if (song) TUNORA_FreeSong(song);
        song = nullptr;
    }
    VOXLER_Close();
    VOXLER_SetGain(0);
    VOXLER_SetStereoSeparation(100);
    if (TUNORA_PlayingSong || VOXLER_Software_hThread)
        Finding("something plays after every song was freed");
    return 0;
}
