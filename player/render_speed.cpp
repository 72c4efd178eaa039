// render_speed.cpp - measures how fast the offline path renders, in times
// realtime: a generated 32-channel module, then any modules named on the
// command line (the demo module, for one). Not installed; a measurement, not
// a test: build the target mirelo_render_speed and run it.
#include "stdio_file.h"

#include "mirelo.h"
#include "xm_writer.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// 32 channels busy on every row pair: saw and square samples with forward
// and ping-pong loops, vibrato, volume and portamento slides, 8 patterns.
std::vector<uint8_t> WideModule()
{
    xmw::Module m;
    m.name = "32 channels";
    m.channels = 32;
    for (int p = 0; p < 8; p++) m.orders.push_back(uint8_t(p));
    for (int i = 0; i < 8; i++) {
        xmw::Sample s;
        const int frames = 256 + 128 * i;
        for (int k = 0; k < frames; k++)
            s.pcm.push_back(int16_t(i % 2 ? (k % 64 < 32 ? 9000 : -9000) : (k * 97 % 20000) - 10000));
        s.looptype = uint8_t(i % 3 == 2 ? 2 : 1);
        s.looplength = uint32_t(frames);
        s.sixteen = i % 4 != 3;
        if (!s.sixteen)
            for (int16_t &v : s.pcm) v = int16_t(v / 256);
        m.instruments.push_back(xmw::instrument_with(s, "tone " + std::to_string(i)));
    }
    static const uint8_t kEffects[] = {xmw::FX_VIBRATO, xmw::FX_VOLSLIDE, xmw::FX_PORTA_UP,
                                       xmw::FX_PORTA_DOWN, 0};
    for (int p = 0; p < 8; p++) {
        xmw::Pattern &pat = m.add_pattern(64);
        for (int row = 0; row < 64; row++) {
            for (int ch = 0; ch < 32; ch++) {
                xmw::Cell &c = pat.at(row, ch);
                if ((row + ch) % 2 == 0) {
                    c.note = uint8_t(25 + (row * 5 + ch * 7 + p * 3) % 48);
                    c.instrument = uint8_t(1 + (ch + p) % 8);
                }
                c.effect = kEffects[(row + ch + p) % 5];
                c.param = c.effect ? uint8_t(0x21 + ch % 8) : 0;
            }
        }
    }
    return xmw::write(m);
}

void Measure(const std::string &path, int32_t rate)
{
    TUNORA_SONG *song = TUNORA_LoadSong(path.c_str(), nullptr);
    if (!song) {
        std::printf("%s: not loaded\n", path.c_str());
        return;
    }
    constexpr int32_t kBlock = 8192;
    std::vector<int16_t> pcm(size_t(kBlock) * 2);
    const int64_t frames = int64_t(rate) * 120;  // two minutes of audio
    const auto start = std::chrono::steady_clock::now();
    TUNORA_StartRender(song);
    for (int64_t done = 0; done < frames; done += kBlock) TUNORA_Render(pcm.data(), kBlock);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int channels = song->channelcount;
    TUNORA_FreeSong(song);
    std::printf("%-40s %d ch  %.0f s of audio at %d Hz in %.3f s: %.0fx realtime\n", path.c_str(),
                channels, double(frames) / rate, rate, seconds,
                double(frames) / rate / seconds);
}

}  // namespace

int main(int argc, char **argv)
{
    mirelo_player::InstallStdioCallbacks();
    const int32_t rate = 44100;
    if (!VOXLER_InitOffline(rate)) return 1;
    const std::filesystem::path wide =
        std::filesystem::temp_directory_path() / "mirelo_render_speed_32ch.xm";
    const std::vector<uint8_t> bytes = WideModule();
    std::ofstream(wide, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    Measure(wide.string(), rate);
    std::filesystem::remove(wide);
    for (int i = 1; i < argc; i++) Measure(argv[i], rate);
    return 0;
}
