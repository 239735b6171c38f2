// The whole firmware load of one controller, as the board families that load
// their cards the common way run it (kept apart from the single steps, which
// the file tools and fuzzers use without the configuration block).
#include "xdi/board_load.h"
#include "xdi/pcinit.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

int xdiLoadFirmware(IoAdapter* c, const XdiFirmwareLayout& l) {
    if (c->running) {
        DBG_F("A(%d) adapter already running", int(c->adapterIndex));
        return 0;
    }
    if (!c->ram || c->ramLength < l.cardMemory || l.interfaceAt + l.interfaceSize > l.cardMemory) {
        DBG_F("A(%d) can't start, adapter not mapped", int(c->adapterIndex));
        return 0;
    }
    uint8_t* card = c->ram;
    auto enterInterface = [c, card, &l] {
        c->ram = card + l.interfaceAt;
        c->ramLength = l.interfaceSize;
    };
    if (xdiCheckDebugBuffer(c, card + l.interfaceAt)) {
        enterInterface();
        return 1;
    }
    uint32_t length = 0;
    uint8_t* image = xdiLoadArchive(c, &length, 0);
    if (!image) return 0;
    xdiIdentifyProtocol(c, image, length);
    const XdiImagePlacement place{card, l.imageAt, 4, l.cardMemory / 4, 0, 1, int32_t(c->cardType), false};
    int placed = xdiPlaceProtocol(c, place, image, length, c->protocolFile[0] ? c->protocolFile : c->firmwareFile);
    xdiFreeFile(image);
    if (!placed) return 0;
    // A configured DSP file first, then the family's default.
    if (!(c->dspFile[0] && xdiLoadDspTable(c, card, c->dspFile, l.loader)) &&
        !xdiLoadDspTable(c, card, l.defaultDspFile, l.loader))
        return 0;
    enterInterface();
    std::memset(c->ram, 0, 256);
    xdiWritePcInit(c, kPcInitLimit);
    if (l.startCpu) l.startCpu(c);
    return xdiWaitSelftest(c, c->ram, l.selftestPolls);
}
