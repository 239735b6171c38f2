// The card's serial number, subtype and additional information, read from
// the VPD EEPROM through the VPD capability of its PCI configuration space;
// the configuration-space access and memory clearing of the adapter code.
#include "xdi/io_adapter.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <cstring>

// Reads the EEPROM 32 bits at a time through PCI configuration space and fills in the adapter's
// identity fields. xdiReadSerial is the entry point: it picks the word order, has xdiReadVpdEeprom
// fetch all 64 words into a local buffer, then decodes serial, subtype and information text from
// the tail. The two PCI wrappers address the card by the adapter's index, ignoring the bus and
// device arguments, and return 0 without an adapter.
uint32_t vesk_os_pci_read(uint32_t, uint32_t, uint32_t offset, void* buffer, uint32_t length, IoAdapter* a) {
    if (!a) {
        DBG_F("PCIread: empty handle!");
        return 0;
    }
    return TelbrixReadPciResources(a->adapterIndex, offset, buffer, length);
}

uint32_t vesk_os_pci_write(uint32_t, uint32_t, uint32_t offset, const void* buffer, uint32_t length, IoAdapter* a) {
    if (!a) {
        DBG_F("PCIread: empty handle!");
        return 0;
    }
    return TelbrixWritePciResources(a->adapterIndex, offset, buffer, length);
}

void xdiClearMemory(void* block, uint32_t length, const char* owner) {
    if (!block) return;
    DBG_M("%s - clear memory %p len %ld", owner ? owner : "XDI", block, long(length));
    std::memset(block, 0, length);
}

// Returns -1 if the buffer is under 256 bytes or a word never becomes ready; words read before
// such a timeout stay in dst.
int xdiReadVpdEeprom(uint32_t* dst, uint32_t length, uint32_t bus, uint32_t device, IoAdapter* a, int swap) {
    constexpr uint32_t kWords = 64;
    if (!dst || length < kWords * 4) return -1;
    dst[kWords - 1] = 0;
    const uint32_t cap = swap ? 0x84 : 0x50;
    for (uint32_t i = 0; i < kWords; ++i) {
        uint16_t address = static_cast<uint16_t>(i * 4);
        uint16_t reg = 0;
        bool ready = false;
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            // Writing the address with bit 15 clear starts a read; the card sets that bit once the
            // data register is valid. Each retry starts the read again.
            vesk_os_pci_write(bus, device, cap + 2, &address, sizeof address, a);
            NdisMSleep(1000);
            reg = 0;
            vesk_os_pci_read(bus, device, cap + 2, &reg, sizeof reg, a);
            ready = (reg & 0x8000) != 0;
        }
        if (!ready) {
            DBG_F("EEPROM[%d] read failed (0x%x)", static_cast<int>(address), reg);
            return -1;
        }
        uint32_t word = 0;
        vesk_os_pci_read(bus, device, cap + 4, &word, sizeof word, a);
        // Exchanges the 16-bit halves: 0x11223344 becomes 0x33441122.
        dst[i] = swap ? (word << 16) | (word >> 16) : word;
    }
    DBG_B(dst, kWords * 4);
    return 0;
}

uint32_t xdiReadSerial(IoAdapter* a) {
    if (!a) return 0;
    uint32_t vpd[64];
    int swap = a->cardType <= 118 && (a->cardProperties.boardFlags & 0x10) ? 1 : 0;
    if (xdiReadVpdEeprom(vpd, sizeof vpd, a->busNumber, a->deviceNumber, a, swap) != 0) return 0;
    uint32_t serial = vpd[63];
    if (serial == 0 || serial == 0xFFFFFFFFu) {
        DBG_L("Wrong Serial Number, create serial number");
        // Bus 2, device 5, slot 1 gives 0x00020501.
        serial = (a->busNumber << 16) | (a->deviceNumber << 8) | a->slot;
    }
    a->serialNumber = serial;
    DBG_L("Serial No.          : %ld", static_cast<long>(serial));
    // A low byte of 0xFF leaves cardSubtype as it was.
    if ((vpd[62] & 0xFF) != 0xFF) {
        a->cardSubtype = static_cast<uint8_t>(vpd[62]);
        DBG_L("CSID                : %x", a->cardSubtype);
    }
    std::memset(a->additionalInfo, 0, sizeof a->additionalInfo);
    uint32_t infoLength = (vpd[48] >> 16) & 0xFF;
    if (infoLength >= 1 && infoLength <= 59) {
        // The extra word makes room for the length byte: length 4 needs 5 bytes, so 2 words. The
        // maximum, 59, gives 15 words, 48 to 62, stopping short of the serial in word 63.
        uint32_t words = infoLength / 4 + 1;
        for (uint32_t w = 0; w < words && 4 * w + 3 < sizeof a->additionalInfo; ++w) {
            uint32_t v = vpd[48 + w];
            const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            // The upper half goes first, putting the length byte at index 0 and the text from
            // index 1.
            a->additionalInfo[4 * w] = b[2];
            a->additionalInfo[4 * w + 1] = b[3];
            a->additionalInfo[4 * w + 2] = b[0];
            a->additionalInfo[4 * w + 3] = b[1];
        }
        DBG_L("Read %d bytes additional information", static_cast<int>(infoLength));
        DBG_B(a->additionalInfo + 1, infoLength);
    } else {
        DBG_L("Additional information length=%d, ignored", static_cast<int>(infoLength));
    }
    return serial;
}
