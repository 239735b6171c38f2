// libFuzzer target: transfers from the first-generation USB adapter as the
// receive deferred routine takes them (pipe, the transfer's length and its
// bytes), through the transport's checks and reordering into the chip
// driver's message handling. Nothing may be read past the transfer.
#include "softstack/bchan.h"
#include "softstack/card/usb_chip.h"
#include "softstack/card/usb_v1.h"
#include "softstack/os_services.h"
#include "tests/support/traced_machine.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {
UsbChipDriver* chip;
PassiveAdapter adapter;

void sink(const uint8_t* frame) {
    usb_recv(chip, frame);
}

struct Env : TracedMachine {
    Env() {
        BInitTables();
        passive_hw = PassiveHw{};
        passive_hw.adapter = &adapter; // the receive buffers are remembered there
        chip = usb_init(&passive_hw);
        if (!chip) __builtin_trap();
        // Both B channels on, one transparent: every receive path is open.
        BAssign(0x70, 16, 1, 2048, nullptr, nullptr, nullptr);
        BAssign(0x71, 18, 2, 256, nullptr, nullptr, nullptr);
        BSwitchOn(0x70, 1, nullptr);
        BSwitchOn(0x71, 2, nullptr);
        UsbV1SetFrameSink(sink);
    }
    ~Env() {
        BInitTables();
        veskFreeMemory(&adapter);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    // Each transfer: a byte with the pipe (low 2 bits) and the length (high
    // 6 bits, up to 63; the buffer holds 64), then that many bytes.
    size_t at = 0;
    while (at < size) {
        uint8_t head = data[at++];
        uint32_t pipe = head & 3;
        uint32_t length = std::min<size_t>(head >> 2, size - at);
        std::vector<uint8_t> transfer(data + at, data + at + length);
        at += length;
        UsbV1RecvFrame(pipe, transfer.data(), uint32_t(transfer.size()));
    }
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    while (BReceive(&frame, &id, &ch) == 1) {
    }
    env.forget();
    return 0;
}
