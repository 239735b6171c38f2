// libFuzzer target: an application's requests on an open COM device of the
// port driver. The driver is loaded once on a machine of its own; each input
// opens the device, issues its steps and closes it again. A step is four
// bytes and data:
//   kind: 0-5 a device control, 6 a read, 7 run the clock, 8 cancel the
//         oldest pending request, 9 a flush
//   code: low byte of the control code (bit 7 of kind chooses a code of the
//         serial table by index, else 0x1B0000 | code << 2, or 0x2B002C)
//   input length, output length (the data follows, as far as the input has it)
// Every request must complete once by close, and the platform's verifier
// (locks, levels, completion, pool) must stay silent.
#include "platform/cfglib.h"
#include "platform/machine.h"
#include "platform/ovad.h"
#include "platform/qalvern.h"
#include "platform/serial_io.h"
#include "portdriver/at.h"
#include "portdriver/serial_int.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel";

constexpr uint32_t kCodes[] = {
    0x1B0004, 0x1B0050, 0x1B000C, 0x1B0054, 0x1B001C, 0x1B0020, 0x1B005C, 0x1B0058, 0x1B0024,
    0x1B0028, 0x1B002C, 0x1B0030, 0x1B0034, 0x1B0038, 0x1B003C, 0x1B0010, 0x1B0014, 0x1B0008,
    0x1B0044, 0x1B0040, 0x1B0048, 0x1B0018, 0x1B004C, 0x1B0064, 0x1B0060, 0x1B0068, 0x1B0078,
    0x1B006C, 0x1B0074, 0x1B0070, 0x1B007C, 0x1B0080, 0x1B008C, 0x1B0090, 0x2B002C, 0x1B0084,
};

struct Driver {
    platform::Machine machine{"fuzz"};
    platform::MachineScope scope{&machine};
    Driver() {
        machine.installQalvern();
        platform::installOvad(machine);
        platform::installCfglib(machine);
        std::string err;
        if (!machine.registry().loadText("Logging = sz:\"3\"\nComPort = sz:\"COM1\"\n",
                                         std::string(kService) + "\\Parameters", &err))
            __builtin_trap();
        vcommStandinsReset();
        // Writes reach the AT interpreter, so its state is set up and torn
        // down by its own entries, as in the driver.
        vcommNeighbours.atInit = atInit;
        vcommNeighbours.atClose = atClose;
        vcommNeighbours.atHangup = atHangup;
        vcommNeighbours.atResult = atResult;
        image = machine.attachStaticImage("sarnel", DriverEntry, kService);
        if (!image || image->entryStatus != STATUS_SUCCESS) __builtin_trap();
        dbgDriverHandle.dbgMask = 0xFFFFFFFF; // every trace line is formatted
    }
    ~Driver() {
        machine.unloadImage(image);
        platform::uninstallCfglib(machine);
        platform::uninstallOvad(machine);
        platform::verifierTake();
    }
    platform::DriverImage* image = nullptr;
};

void settle(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver driver;
    platform::UserFile* f = platform::fileOpen("COM1");
    if (!f) __builtin_trap();
    std::deque<IRP*> pending;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t kind = data[pos], code = data[pos + 1], inLength = data[pos + 2], outLength = data[pos + 3];
        pos += 4;
        std::vector<uint8_t> in(inLength, 0);
        const size_t n = inLength < size - pos ? inLength : size - pos;
        if (n) std::memcpy(in.data(), data + pos, n);
        pos += n;
        IRP* irp = nullptr;
        switch ((kind & 0x7F) % 10) {
        case 6: irp = platform::fileRead(f, outLength); break;
        case 7: settle(1u + code * 4u); break;
        case 8:
            while (!pending.empty() && pending.front()->completed) pending.pop_front();
            if (!pending.empty()) {
                platform::fileCancel(pending.front());
                pending.pop_front();
            }
            break;
        case 9: irp = platform::fileFlush(f); break;
        default: {
            uint32_t c = (kind & 0x80) ? kCodes[code % (sizeof kCodes / sizeof kCodes[0])] : 0x1B0000u | (code << 2);
            irp = platform::fileIoctl(f, c, in.data(), inLength, outLength);
        }
        }
        if (irp && !irp->completed) pending.push_back(irp);
    }
    settle(5);
    platform::fileClose(f);
    settle(5);
    if (!platform::verifierTake().empty()) __builtin_trap();
    driver.machine.qalvern()->clear();
    return 0;
}
