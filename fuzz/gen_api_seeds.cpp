// gen_api_seeds.cpp - writes the call-sequence fuzzer's seeds into a folder:
// sequences that between them make every call of api_fuzz.cpp's table, on
// the offline path, on the device path under a polling thread, on a module
// carried in the input itself, and row walks on both paths.
#include "xm_writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The call numbers of api_fuzz.cpp.
enum : uint8_t {
    kInitDevice, kInitOffline, kClose, kLoad, kPlay, kPlayAt, kStop, kStart, kStartAt, kRender,
    kRenderFloat, kSeek, kSeekMs, kRepeat, kMute, kBpm, kGain, kSeparation, kLength, kFree,
    kDevicePosition, kPollStart, kPollStop, kMode, kQuery, kWalkRows,
};

struct Seq {
    std::vector<uint8_t> bytes;
    Seq &op(uint8_t call, std::vector<uint8_t> args = {})
    {
        bytes.push_back(call);
        bytes.insert(bytes.end(), args.begin(), args.end());
        return *this;
    }
    Seq &word(uint8_t call, std::vector<uint8_t> before, uint32_t w)
    {
        before.insert(before.end(), {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16)});
        return op(call, before);
    }
};


std::vector<uint8_t> SmallModule()
{
    xmw::Module m;
    m.channels = 2;
    xmw::Sample s;
    for (int i = 0; i < 200; i++) s.pcm.push_back(int16_t(i * 100 - 10000));
    s.looptype = 1;
    s.looplength = 200;
    m.instruments.push_back(xmw::instrument_with(s));
    xmw::Pattern &p = m.add_pattern(4);
    p.at(0, 0) = xmw::Cell{49, 1, 0, 0, 0};
    p.at(2, 1) = xmw::Cell{52, 1, 0, xmw::FX_SPEED, 3};
    m.orders = {0, 0};
    return xmw::write(m);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    Seq offline;
    offline.op(kInitOffline, {3}).op(kLoad, {0, 0}).op(kRepeat, {0, 2}).op(kMode, {0, 1});
    offline.op(kStart, {0});
    offline.word(kRender, {}, 3000).word(kRenderFloat, {}, 1200).word(kSeek, {0}, 20000);
    offline.word(kSeekMs, {0}, 150).op(kMute, {0, 2, 1}).word(kGain, {}, 19400);
    offline.op(kSeparation, {20}).op(kLength, {0, 4}).op(kQuery, {0}).word(kRender, {}, 4999);
    offline.op(kStartAt, {0, 9}).word(kRender, {}, 2000).op(kFree, {0});
    Seq device;
    device.op(kPollStart).op(kInitDevice, {2}).op(kLoad, {1, 1}).op(kLoad, {2, 2}).op(kPlay, {1});
    device.word(kDevicePosition, {}, 3000).op(0, {}).word(kSeek, {1}, 9000).op(kPlayAt, {1, 9});
    device.op(kQuery, {2}).op(kStop, {1}).word(kBpm, {1}, 40).op(kPlay, {2}).op(kFree, {2});
    device.op(kStartAt, {1, 10}).word(kRender, {}, 4000).op(kClose).op(kPollStop).op(kFree, {1});
    Seq carried;
    carried.op(kInitOffline, {1}).op(kPollStart).op(kLoad, {3, 3});
    const std::vector<uint8_t> module = SmallModule();
    carried.bytes.insert(carried.bytes.end(), module.begin(), module.end());
    // Found by this target: the polling thread read the entry of a block a
    // render had named but not yet written (all zero, tempo and BPM 0).
    Seq pulled;
    pulled.op(kPollStart).op(kInitOffline, {1}).op(kLoad, {0, 0}).op(kStart, {0});
    for (int i = 0; i < 40; i++) pulled.word(kRender, {}, 900);
    // Row walks: offline at the engine's rate and another, stopped early and
    // run to the end over laps; beside the device's song under the poller.
    Seq rows;
    rows.op(kInitOffline, {3}).op(kLoad, {0, 0}).op(kWalkRows, {0, 0x80 | 63}).op(kRepeat, {0, 4});
    rows.op(kMode, {0, 1}).op(kWalkRows, {0, 5, 2}).op(kStart, {0}).word(kRender, {}, 3000);
    rows.op(kWalkRows, {0, 0x80 | 40}).word(kRender, {}, 3000).op(kPollStart).op(kInitDevice, {3});
    rows.op(kLoad, {1, 1}).op(kPlay, {1}).word(kDevicePosition, {}, 2000);
    rows.bytes.push_back(1);  // the device's position query does not fail
    rows.op(kWalkRows, {1, 0x80 | 9});
    rows.op(kWalkRows, {0, 30, 4}).op(kStop, {1}).op(kPollStop).op(kFree, {0}).op(kFree, {1});
    bool ok = xmw::save(dir + "/offline", offline.bytes) &&
              xmw::save(dir + "/device", device.bytes) && xmw::save(dir + "/rows", rows.bytes) &&
              xmw::save(dir + "/carried", carried.bytes) &&
              xmw::save(dir + "/regression-pulled-block-reported-after-its-entry", pulled.bytes);
    return ok ? 0 : 1;
}
