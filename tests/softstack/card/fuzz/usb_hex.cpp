// libFuzzer target: a firmware file image for the first-generation USB
// adapter's download, written over the USB bus stand-in into a controller
// memory that refuses writes outside its window. The image is the input
// exactly: nothing may be read past it, nothing written past the window.
#include "platform/usb.h"
#include "softstack/card/usb_v1.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Controller {
    uint8_t memory[kUsbV1MemoryEnd + 1];
};

USBD_STATUS noDescriptor(void*, uint8_t, uint8_t, uint16_t, uint8_t*, uint32_t, uint32_t*) {
    return USBD_STATUS_STALL_PID;
}
USBD_STATUS write(void* model, uint8_t request, uint16_t value, uint16_t, const uint8_t* data, uint32_t length) {
    auto* c = static_cast<Controller*>(model);
    if (request != kUsbV1VendorRequest) __builtin_trap();
    if (value == kUsbV1CpuControl) return length == 1 ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    // The driver checks the range before it writes.
    if (uint32_t(value) + length > sizeof c->memory) __builtin_trap();
    std::memcpy(c->memory + value, data, length);
    return USBD_STATUS_SUCCESS;
}
USBD_STATUS noBulk(void*, uint8_t, const uint8_t*, uint32_t) {
    return USBD_STATUS_STALL_PID;
}
const platform::UsbDeviceOps kOps{noDescriptor, write, noBulk};

struct Env : TracedMachine {
    Controller controller{};
    Env() { UsbV1UseDevice(platform::usbBusDevice(platform::usbAttach(machine, "fuzz", &kOps, &controller))); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    std::vector<uint8_t> image(data, data + size); // exactly the file's bytes
    DownloadIntelHex(image.data(), uint32_t(image.size()));
    env.forget();
    return 0;
}
