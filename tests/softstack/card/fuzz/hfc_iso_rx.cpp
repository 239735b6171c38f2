// libFuzzer target: isochronous receive requests of the HFC-S USB adapter as
// the receive completion parses them (packet offsets, lengths, status and
// fill bytes, headerless continuations) into the receive rings, which are
// then read as the receive routine reads them. Nothing may be written past
// a ring or read past the request's buffer.
#include "softstack/card/dusb.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {
struct Env {
    Env() {
        DusbDevice* dev = UsbV4Device();
        std::memset(static_cast<void*>(dev), 0, sizeof *dev);
        dev->connected = 1;
        const uint8_t endpoints[3] = {0x85, 0x86, 0x87};
        for (uint8_t ep : endpoints) {
            DusbFifo* f = &dev->fifo[(ep & 0x0F) == 5 ? 1 : (ep & 0x0F) == 6 ? 3 : 5];
            dusb_init_fifo(dev, f, ep);
            f->active = 1;
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    DusbDevice* dev = UsbV4Device();
    // Each request: the FIFO (1, 3 or 5 from the low bits), ten packet
    // lengths, ten packet offsets, then up to 160 bytes of buffer.
    size_t at = 0;
    while (size - at >= 21) {
        DusbFifo* f = &dev->fifo[1 + 2 * (data[at] % 3)];
        uint32_t lengths[10], offsets[10];
        for (int i = 0; i < 10; ++i) {
            lengths[i] = data[at + 1 + i] % 24;
            offsets[i] = data[at + 11 + i];
        }
        at += 21;
        uint8_t buffer[kDusbSlotBytes] = {};
        size_t n = std::min<size_t>(sizeof buffer, size - at);
        std::memcpy(buffer, data + at, n);
        at += n;
        vesk_rx_packets(f, buffer, sizeof buffer, offsets, lengths, 10);
        if (f->count > f->ring_size || f->frames > kDusbFrameEnds) __builtin_trap();
    }
    // The receive routine's reads: whole frames or everything there is.
    static uint8_t out[2063];
    for (uint32_t i : {1u, 3u, 5u}) {
        DusbFifo* f = &dev->fifo[i];
        uint8_t end = 0;
        while (dusb_read_user_data(f, out, sizeof out, &end)) {
        }
        if (f->count != 0) __builtin_trap();
    }
    return 0;
}
