// libFuzzer target: arbitrary configuration texts (M, P, W and E lines) and
// adapter blocks through the configuration-block writer. The first byte
// chooses the window size, the rest is the text (and, read as bytes, the
// adapter block). Nothing may be written outside the window; the written
// element list must decode and end inside it.
#include "sim/pcinit_decode.h"
#include "tests/support/traced_machine.h"
#include "xdi/pcinit.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kGuard = 64;

TracedMachine& env() {
    static TracedMachine m;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    env().forget();
    if (size < 1) return 0;
    const uint32_t window = 256 + uint32_t(data[0]) * 16;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint8_t> ram(window + kGuard, 0xA5);
    std::memset(ram.data(), 0, window);
    IoAdapter a{};
    a.ram = ram.data();
    a.ramLength = window;
    a.io.adapter = &a;
    a.cardProperties.cardFamily = CARD_FAMILY_ACTIVE;
    a.cardProperties.bChannels = 2;
    a.channels = 2;
    a.protocolId = 0;
    xdiUseSharedMemory(&a);
    a.mgmtConfig = text.data();
    a.mgmtConfig2 = text.data();
    // The same bytes as a saved adapter block when long enough.
    std::vector<uint8_t> block(data + 1, data + size);
    if (block.size() >= kPcInitFixedSize) {
        a.savedConfig = block.data();
        a.savedConfigLength = uint32_t(block.size());
    }
    xdiWritePcInit(&a, kPcInitLimit);
    for (uint32_t i = window; i < ram.size(); ++i)
        if (ram[i] != 0xA5) std::abort();
    sim::PcInitDecoded d = sim::decodePcInit(ram.data(), window);
    // A saved block brings its own list, which may be malformed; the host's
    // own list must decode.
    if (!a.savedConfig && !d.error.empty()) std::abort();
    // Straight through the line parser at an arbitrary position and limit.
    std::memset(ram.data(), 0, window);
    uint32_t limit = window - (data[0] & 0x0F);
    uint32_t end = CopyCfgBuffer(&a.io, text.c_str(), kPcInitFixedSize, limit);
    if (end >= limit && end != kPcInitFixedSize) std::abort();
    for (uint32_t i = window; i < ram.size(); ++i)
        if (ram[i] != 0xA5) std::abort();
    return 0;
}
