// player_trace.cpp - tick-by-tick driving of the XM player for the tests.
#include "player_trace.h"

#include <gtest/gtest.h>

#include "memory_module.h"

#include <cstdio>

namespace mirelo_test {

// Builds small XM modules in memory and runs the player on them one tick at a time, so tests can
// compare its state with known values. TraceField and TraceTicks share one path: write the module
// to bytes, load it, set the mode, call StartTicking, then read the state after each
// TUNORA_UpdateXM and free the song. The channel and voice pools are global, so StartTicking
// resets them and only one song can be stepped at a time.
xmw::Sample LoopSample()
{
    xmw::Sample s;
    s.pcm.resize(4096);
    // A saw of period 64, from (0 - 32) * 512 = -16384 up to 31 * 512 = 15872; 4096 frames hold 64
    // whole periods, so the loop joins without a jump.
    for (size_t i = 0; i < s.pcm.size(); i++) s.pcm[i] = int16_t((int(i % 64) - 32) * 512);
    s.loopstart = 0;
    s.looplength = 4096;
    s.looptype = 1;
    return s;
}

void PutCells(xmw::Module &m, int pattern, const std::vector<Put> &cells)
{
    // When two entries name the same cell, the later one wins.
    for (const Put &p : cells) m.patterns.at(size_t(pattern)).at(p.row, p.channel) = p.cell;
}

xmw::Module OnePatternModule(const std::vector<Put> &cells, int rows, int channels)
{
    xmw::Module m;
    m.channels = channels;
    m.orders = {0};
    m.add_pattern(rows);
    m.instruments.push_back(xmw::instrument_with(LoopSample()));
    PutCells(m, 0, cells);
    return m;
}

bool StartTicking(TUNORA_SONG *song)
{
    if (!song || !VOXLER_InitOffline(44100)) return false;
    VOXLER_ResetChannels();
    // what TUNORA_PlaySong does before its first fill
    song->globalvol = song->defaultglobalvol;
    song->nextorder = -1;
    song->nextrow = -1;
    song->tempo = song->defaulttempo;
    song->row = song->order = song->samplesleft = song->tick = song->rowdelay = 0;
    song->elapsedms = song->syncmarker = 0;
    song->delayrepeats = song->loopnextrow = song->nextrowlooped = 0;
    TUNORA_SetBPM(song, song->defaultbpm);
    for (int i = 0; i < song->channelcount && i < TUNORA_CHANNELS; i++) {
        // The reset drops what an earlier trace left, and must come before the voice link, which
        // it would clear.
        TUNORA_Channel[i] = TUNORA_CHANNEL{};
        TUNORA_Channel[i].mixchannel = &VOXLER_Channel[i];
    }
    return true;
}

std::vector<int32_t> TraceField(const xmw::Module &m, int ticks, int channel, Field field,
                                int32_t mode)
{
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = LoadFromBytes(bytes);
    std::vector<int32_t> out;
    if (!song) return out;
    // A failure here leaves the trace empty, but the song is still freed below.
    if (TUNORA_SetMode(song, mode) && StartTicking(song)) {
        for (int i = 0; i < ticks; i++) {
            TUNORA_UpdateXM(song);
            // Entry 0 is the state after the first tick; channel must be below the song's channel
            // count, as only those are reset.
            out.push_back(field(song, &TUNORA_Channel[channel]));
        }
    }
    TUNORA_FreeSong(song);
    return out;
}

std::string TraceLine(const TUNORA_SONG *song, int32_t order, int32_t row, int32_t tick,
                      int channels)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%3d %3d %2d |", int(order), int(row), int(tick));
    std::string line = buffer;
    for (int i = 0; i < channels && i < song->channelcount && i < TUNORA_CHANNELS; i++) {
        const TUNORA_CHANNEL &c = TUNORA_Channel[i];
        snprintf(buffer, sizeof buffer, " %5d %3d %3d", int(c.period), int(c.volume), int(c.pan));
        line += buffer;
    }
    return line;
}

std::string TraceTicks(const xmw::Module &m, int ticks, int channels, int32_t mode)
{
    const std::vector<uint8_t> bytes = xmw::write(m);
    TUNORA_SONG *song = LoadFromBytes(bytes);
    std::string out;
    if (!song) return out;
    if (TUNORA_SetMode(song, mode) && StartTicking(song)) {
        for (int i = 0; i < ticks; i++) {
            // Read before the update, which moves the tick on; the first line therefore shows tick
            // 0.
            const int32_t tick = song->tick;
            TUNORA_UpdateXM(song);
            out += TraceLine(song, song->order, song->cellrow, tick, channels) + "\n";
        }
    }
    TUNORA_FreeSong(song);
    return out;
}

uint64_t Fnv1a64(const int16_t *samples, size_t count, uint64_t h)
{
    for (size_t i = 0; i < count; i++) {
        // Shifting an unsigned value makes the hash independent of host byte order: -2 is 0xFFFE,
        // hashed as FE, then FF.
        const uint16_t v = uint16_t(samples[i]);
        for (int b = 0; b < 2; b++) {
            h ^= uint8_t(v >> (8 * b));
            h *= 0x100000001b3ull;
        }
    }
    // Passing this result as the next h hashes consecutive blocks as one stream.
    return h;
}

void CheckFields(const std::vector<FieldCase> &cases)
{
    for (const FieldCase &c : cases) {
        // The expected list sets the number of ticks, so an empty one checks nothing.
        const std::vector<int32_t> got = TraceField(c.module, int(c.expected.size()), c.channel,
                                                    c.field);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace mirelo_test
