// Serial numbers read from the board: the PRI flash information block, the
// PLX 9050 configuration registers (with the misalignment workaround that
// swaps a board's two port ranges) and the PCI VPD EEPROM. Every value comes
// from the board: a value out of range gives a serial of 0, never an access
// outside the window.
#include "xdi/board_resources.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <cstring>

namespace {

constexpr char kFlashSignature[] = "VESKserverPR";

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

volatile uint32_t* reg32(uint8_t* base, uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(base + offset);
}

// Reads the information block through the CFG flash access bits and answers
// the serial, or 0 (with the message) when its signature is not the board's.
uint32_t readFlashBlock(uint8_t* cfg, uint8_t* flash) {
    uint8_t block[64];
    WRITE_REGISTER_ULONG(reg32(cfg, 0xC3C), READ_REGISTER_ULONG(reg32(cfg, 0xC3C)) | 0x08);
    WRITE_REGISTER_ULONG(reg32(cfg, 0x440), 0);
    WRITE_REGISTER_ULONG(reg32(cfg, 0x444), 255);
    for (uint32_t i = 0; i < sizeof block; ++i) block[i] = READ_REGISTER_UCHAR(flash + kPriFlashBlock + i);
    WRITE_REGISTER_ULONG(reg32(cfg, 0x440), 252);
    WRITE_REGISTER_ULONG(reg32(cfg, 0x444), 255);
    DBG_B(block, sizeof block);
    if (std::memcmp(block + 48, kFlashSignature, 12) != 0) {
        DBG_F("PCI config: read of serial no. failed");
        return 0;
    }
    uint32_t serial = le32(block + 44);
    int year = block[28] < 91 ? 2000 + block[28] : 1900 + block[28];
    DBG_R("Serial No.          : %ld", long(serial));
    DBG_R("Board Revision      : %d.%02d", int(block[41]), int(block[40]));
    DBG_R("PLD revision        : %d.%02d", int(block[33]), int(block[32]));
    DBG_R("Boot loader version : %d.%02d", int(block[37]), int(block[36]));
    DBG_R("Manufacturing Date  : %d/%02d/%02d  (yyyy/mm/dd)", year, int(block[29]), int(block[30]));
    return serial;
}

uint16_t pciRead16(IoAdapter* a, uint32_t offset) {
    uint16_t v = 0;
    vesk_os_pci_read(0, 0, offset, &v, 2, a);
    return v;
}
uint32_t pciRead32(IoAdapter* a, uint32_t offset) {
    uint32_t v = 0;
    vesk_os_pci_read(0, 0, offset, &v, 4, a);
    return v;
}
void pciWrite16(IoAdapter* a, uint32_t offset, uint16_t v) { vesk_os_pci_write(0, 0, offset, &v, 2, a); }
void pciWrite32(IoAdapter* a, uint32_t offset, uint32_t v) { vesk_os_pci_write(0, 0, offset, &v, 4, a); }

// Size probe of a base address register: all ones written with the command
// register cleared, the answer read back, then `restore` written.
uint32_t probeBar(IoAdapter* a, uint32_t offset, uint32_t restore) {
    uint16_t command = pciRead16(a, 0x04);
    pciWrite16(a, 0x04, 0);
    pciWrite32(a, offset, 0xFFFFFFFF);
    uint32_t value = pciRead32(a, offset);
    pciWrite32(a, offset, restore);
    pciWrite16(a, 0x04, command);
    return uint32_t(-(value & ~7u));
}

// One VPD word; false when the read never completes.
bool vpdWord(IoAdapter* a, uint32_t address, uint32_t* value, uint32_t* last) {
    for (int i = 0; i < 5; ++i) {
        pciWrite32(a, 0x4C, address << 16 | 3);
        NdisMSleep(1000);
        *last = pciRead32(a, 0x4C);
        if (*last & 0x80000000u) {
            *value = pciRead32(a, 0x50);
            return true;
        }
    }
    return false;
}

} // namespace

uint32_t priReadFlash(IoAdapter* a) {
    if (!a->prom || !a->cfgBase) return 0;
    return readFlashBlock(a->cfgBase, a->prom);
}

uint32_t priGetSerial(IoAdapter* a, const CmResourceList* translated) {
    const CmPartialResource* flash = cmResourceFind(translated, CmResourceTypeMemory, 3);
    const CmPartialResource* cfg = cmResourceFind(translated, CmResourceTypeMemory, 4);
    // Only windows the mapping service can reach (32-bit bus addresses).
    if (!flash || !cfg || flash->start >> 32 || cfg->start >> 32) return 0;
    uint64_t cfgSlot = uint32_t(cfg->start);
    uint64_t flashSlot = uint32_t(flash->start);
    wmpMapIoMemory(a->adapterIndex, &cfgSlot, kPriCfgSize);
    wmpMapIoMemory(a->adapterIndex, &flashSlot, kPriFlashSize);
    auto* c = reinterpret_cast<uint8_t*>(uintptr_t(cfgSlot));
    auto* f = reinterpret_cast<uint8_t*>(uintptr_t(flashSlot));
    uint32_t serial = c && f ? readFlashBlock(c, f) : 0;
    if (f) UnmapIoMemory(a->adapterIndex, f, kPriFlashSize);
    if (c) UnmapIoMemory(a->adapterIndex, c, kPriCfgSize);
    return serial;
}

uint32_t plx9050SerialAt(uintptr_t base) {
    return uint32_t(READ_PORT_USHORT(base + 0x22) & 0xFFF) << 16 | (READ_PORT_USHORT(base + 0x26) & 0xFFF);
}

uint32_t plx9050_fix_bars(IoAdapter* a, const CmResourceList* translated, uintptr_t registers) {
    uint32_t serial = plx9050SerialAt(registers);
    if (serial) return serial;
    uint8_t config[256];
    uint32_t got = TelbrixReadPciResources(a->adapterIndex, 0, config, sizeof config);
    if (got < 64) {
        DBG_F("PCI config: PLX 9050 - NdisReadPciSlotInformation");
        return 0;
    }
    DBG_B(config, 64);
    const CmPartialResource* r1 = cmResourceFind(translated, CmResourceTypePort, 0);
    const CmPartialResource* r2 = cmResourceFind(translated, CmResourceTypePort, 1);
    if (!r1 || !r2) return 0;
    uint32_t a1 = uint32_t(r1->start);
    uint32_t a2 = uint32_t(r2->start);
    void* mapped = nullptr;
    NDIS_HANDLE mp = wmpGetMiniportHandle(a->adapterIndex);
    bool mappedOk = mp && NdisMRegisterIoPortRange(&mapped, mp, a2 & ~3u, 128) == NDIS_STATUS_SUCCESS;
    // A reload hands over the resource lists from before the swap: when the
    // base address registers already hold the two ranges swapped, the
    // registers are at range 2 and the card's ports at range 1 (probing and
    // swapping again would break the board).
    if (mappedOk && (le32(config + 0x14) & ~3u) == (a2 & ~3u) && (le32(config + 0x18) & ~3u) == (a1 & ~3u)) {
        a->portPhysical = a1;
        a->bridgePhysical = a2;
        return plx9050SerialAt(reinterpret_cast<uintptr_t>(mapped));
    }
    uint32_t size = probeBar(a, 0x18, a2);
    if (!mappedOk || size != 0x100) {
        DBG_F("PCI config: PLX 9050 - misalignment workaround impossible");
        return 0;
    }
    if ((a1 & 0xF0) != 0x80 || (a2 & 0xF0) != 0) return 0;
    WRITE_PORT_ULONG(registers, 0xFFFFFF81);
    uint16_t command = pciRead16(a, 0x04);
    pciWrite16(a, 0x04, 0);
    pciWrite32(a, 0x18, 0xFFFFFFFF);
    uint32_t size2 = uint32_t(-(pciRead32(a, 0x18) & ~7u));
    pciWrite32(a, 0x18, a1);
    pciWrite32(a, 0x14, 0xFFFFFFFF);
    uint32_t size1 = uint32_t(-(pciRead32(a, 0x14) & ~7u));
    pciWrite32(a, 0x14, a2);
    pciWrite16(a, 0x04, command);
    DBG_R("PCI config: PLX 9050 - addr1 0x%lX size %d", (unsigned long)(a2 & 0xFFF8), int(size1));
    DBG_R("PCI config: PLX 9050 - addr2 0x%lX size %d", (unsigned long)(a1 & 0xFFF8), int(size2));
    a->portPhysical = a1;
    a->bridgePhysical = a2;
    return plx9050SerialAt(reinterpret_cast<uintptr_t>(mapped));
}

uint32_t briGetSerial(IoAdapter* a, const CmResourceList* translated) {
    uint32_t serial = 0;
    if (const CmPartialResource* regs = cmResourceFind(translated, CmResourceTypePort, 0)) {
        void* mapped = nullptr;
        NDIS_HANDLE mp = wmpGetMiniportHandle(a->adapterIndex);
        if (mp && NdisMRegisterIoPortRange(&mapped, mp, uint32_t(regs->start), 128) == NDIS_STATUS_SUCCESS)
            serial = plx9050_fix_bars(a, translated, reinterpret_cast<uintptr_t>(mapped));
    }
    if (!serial) {
        // The register copy in memory range 1, when the mapping service can
        // reach it (32-bit bus addresses).
        const CmPartialResource* mem = cmResourceFind(translated, CmResourceTypeMemory, 0);
        if (mem && !(mem->start >> 32)) {
            uint64_t slot = uint32_t(mem->start);
            wmpMapIoMemory(a->adapterIndex, &slot, 128);
            if (auto* regs = reinterpret_cast<uint8_t*>(uintptr_t(slot))) {
                serial = uint32_t(READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(regs + 0x22)) & 0xFFF)
                             << 16 |
                         (READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(regs + 0x26)) & 0xFFF);
                UnmapIoMemory(a->adapterIndex, regs, 128);
            }
        }
    }
    if (serial)
        DBG_L("PLX 9050 - Serial No. %ld", long(serial));
    else
        DBG_L("PLX 9050 - no Serial No. present");
    return serial;
}

uint32_t read_vpd_serial(IoAdapter* a) {
    uint32_t words[64] = {};
    uint32_t last = 0;
    for (uint32_t address = 0; address < 256; address += 4) {
        if (vpdWord(a, address, &words[address / 4], &last)) continue;
        DBG_F("EEPROM[%d] read failed (0x%x)", int(address), unsigned(last));
        std::memset(words, 0xFF, sizeof words);
        if (!vpdWord(a, 0xFC, &words[63], &last)) words[63] = 0xFFFFFFFF;
        if (!vpdWord(a, 0x80, &words[32], &last)) words[32] = 0xFFFFFFFF;
        break;
    }
    DBG_B(words, sizeof words);
    if (words[63] != 0xFFFFFFFF && words[63] != 0) return words[63];
    return words[32] == 0xFFFFFFFF ? 0 : words[32];
}
