// FPGA bitstream download: the serial protocol shared by the four board
// families, the FPGA test through the bridge's local interrupt, the bridge
// set-up after a download and the Xilinx bit-file reader.
#include "xdi/fpga.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "xdi/firmware.h"
#include "xdi/pcinit.h"

#include <cstring>

namespace {

// NdisMSleep takes microseconds, hence the factor, and it may only be called at PASSIVE_LEVEL, so
// the downloads that use it must run there too.
void sleepMs(uint32_t ms) { NdisMSleep(ms * 1000); }

uint32_t rst32(IoAdapter* a, uint32_t offset) { return a->bridgeOps->readRst(a, offset, 4); }
void setRst32(IoAdapter* a, uint32_t offset, uint32_t value) { a->bridgeOps->writeRst(a, offset, 4, value); }
void orRst32(IoAdapter* a, uint32_t offset, uint32_t bits) { setRst32(a, offset, rst32(a, offset) | bits); }
void andRst32(IoAdapter* a, uint32_t offset, uint32_t mask) { setRst32(a, offset, rst32(a, offset) & mask); }

// Asked by the analog download only; qBri_FPGA_download decides by card type instead.
bool pciExpressBoard(const IoAdapter* a) { return (a->cardProperties.boardFlags & 0x10) != 0; }

// Timings of a family's download (milliseconds).
struct ShiftTiming {
    // Wait between the clear command and the configure command.
    uint32_t afterClear;
    uint32_t afterBitstream;
};
// Applies to both PRI downloads; the analog download shares the slower BRI timing.
constexpr ShiftTiming kPriTiming{5, 100};
constexpr ShiftTiming kBriTiming{50, 120};

// Steps 1 to 4 of the serial download; 0 or the failure code (-1, -2).
int shiftBitstream(IoAdapter* a, const uint8_t* data, uint32_t from, uint32_t length, ShiftTiming t) {
    const XdiBridgeOps* ops = a->bridgeOps;
    // Clearing has to come first: the DONE bit must read 0 before new data is shifted, otherwise a
    // DONE left from the earlier configuration would pass for success at the end.
    ops->writeProm(a, FPGA_CTRL_CLEAR);
    sleepMs(t.afterClear);
    ops->writeProm(a, FPGA_CTRL_CONFIGURE);
    sleepMs(200);
    if (ops->readProm(a) & FPGA_CTRL_DONE) {
        DBG_F("FPGA download: acknowledge for FPGA memory clear missing");
        return -1;
    }
    // CONFIGURE stays set in every word written during the shift; only the data and clock bits
    // change around it.
    uint16_t c = FPGA_CTRL_CONFIGURE;
    for (uint32_t i = from; i < length; ++i) {
        // Most significant bit first: 0xA0 goes out as 1, 0, 1, 0, 0, 0, 0, 0.
        for (int bit = 7; bit >= 0; --bit) {
            c = uint16_t((c & ~FPGA_CTRL_DATA) | (((data[i] >> bit) & 1) ? FPGA_CTRL_DATA : 0));
            // The data bit is put out with the clock low and held through the rising and falling
            // edge. Writing the clock-high word twice lengthens the high phase, so a byte costs 32
            // PROM writes.
            ops->writeProm(a, c);
            ops->writeProm(a, uint16_t(c | FPGA_CTRL_CLOCK));
            ops->writeProm(a, uint16_t(c | FPGA_CTRL_CLOCK));
            ops->writeProm(a, c);
        }
    }
    sleepMs(t.afterBitstream);
    uint16_t v = ops->readProm(a);
    if (!(v & FPGA_CTRL_DONE)) {
        DBG_F("FPGA download: chip remains in busy state (0x%04x)", unsigned(v));
        return -2;
    }
    return 0;
}

// The configured FPGA raises the local interrupt until the card's interrupt
// register is written 0; true when it did (or did not signal at all).
bool fpgaTest(IoAdapter* a, uint32_t interruptRegister) {
    uint32_t intcsr = rst32(a, PLX9054_INTCSR);
    // With the PCI enable off, the local interrupt can be polled here without reaching the host.
    setRst32(a, PLX9054_INTCSR, (intcsr & ~PLX9054_INTCSR_PCI_ENABLE) | PLX9054_INTCSR_LOCAL_ENABLE);
    bool passed = true;
    if (rst32(a, PLX9054_INTCSR) & PLX9054_INTCSR_LOCAL_ACTIVE) {
        a->bridgeOps->writeCtl(a, interruptRegister, 0);
        passed = false;
        // At most 101 reads without a pause, so the bus access time alone sets how long the card
        // has to drop its interrupt.
        for (int i = 0; i < 101 && !passed; ++i)
            passed = !(rst32(a, PLX9054_INTCSR) & PLX9054_INTCSR_LOCAL_ACTIVE);
    } else {
        DBG_L("Skip FPGA test");
    }
    // Reads the register again rather than writing back the first value. On exit the local enable
    // is off and the PCI enable on, whatever they were on entry, and this holds for a failed test
    // too.
    intcsr = rst32(a, PLX9054_INTCSR);
    setRst32(a, PLX9054_INTCSR, (intcsr & ~PLX9054_INTCSR_LOCAL_ENABLE) | PLX9054_INTCSR_PCI_ENABLE);
    return passed;
}

// The FPGA information block at a control-area offset, printed.
void showFpgaInfo(IoAdapter* a, uint32_t offset) {
    uint8_t block[36];
    // Nine 32-bit reads, unpacked low byte first: the word 0x44434241 becomes the bytes 41 42 43
    // 44.
    for (uint32_t i = 0; i < sizeof block; i += 4) {
        uint32_t w = a->bridgeOps->readCtl(a, offset + i);
        for (uint32_t k = 0; k < 4; ++k) block[i + k] = uint8_t(w >> (8 * k));
    }
    xdiFpgaInfoShow(block);
}

// What one download does: the bitstream, the FPGA test (with its interrupt
// register; 0 = no test) and a step between the bitstream and the test.
struct DownloadPlan {
    // Borrowed: the caller keeps the file buffer until downloadWithTest returns, since a
    // repetition shifts it again, and frees it afterwards.
    const uint8_t* data;
    uint32_t from;
    uint32_t length;
    ShiftTiming timing;
    bool test;
    uint32_t interruptRegister;
    int32_t infoBeforeTest; // control-area offset of the information block, -1 none
};

// The download with its repetitions; 1 loaded.
int downloadWithTest(IoAdapter* a, const DownloadPlan& p) {
    // Only a failed FPGA test is repeated, up to three downloads in all; a negative code from
    // shiftBitstream ends the loop at once. If the test fails twice and then passes, the third
    // shift has reset `code` to 0 and the result is 1 with `trial` at 3.
    int code = 0;
    int trial = 1;
    for (;; ++trial) {
        code = shiftBitstream(a, p.data, p.from, p.length, p.timing);
        if (code < 0) break;
        if (p.infoBeforeTest >= 0) showFpgaInfo(a, uint32_t(p.infoBeforeTest));
        if (!p.test || fpgaTest(a, p.interruptRegister)) break;
        code = -3;
        if (trial == 3) break;
    }
    if (code < 0) {
        DBG_F("Failed to start FPGA (%d)", code);
        return 0;
    }
    if (trial > 1) DBG_L("Started FPGA after %d trials", trial);
    return 1;
}

// The memory test is optional: a null hook counts as passed, and a hook reports success with 0.
bool runMemTest(IoAdapter* a) { return !a->memTest || a->memTest(a) == 0; }

// The features word describes the FPGA that is loaded: a download that reads
// them from its file starts without those of an earlier file, and one that
// fails leaves none behind (the file tried next brings its own).
constexpr uint32_t kFileFeatures = FPGA_FEATURE_NEW_GENERATION | FPGA_FEATURE_4BRI_AFTER_2006;
// Returns 0 so that a failing download can clear the features and return in one statement.
int failedWithoutFeatures(IoAdapter* a) {
    a->fpgaFeatures &= ~kFileFeatures;
    return 0;
}

// The steps of the multi-PRI and PRI rev.3 downloads after the bitstream.
void priBridgeSetup(IoAdapter* a, uint32_t infoOffset) {
    sleepMs(200);
    showFpgaInfo(a, infoOffset);
    a->bridgeOps->writeCtl(a, 0x3004, 0xF8000000u);
    orRst32(a, PLX9054_MABR0, 0x030500FF);
    orRst32(a, PLX9054_MABR0, 0x00820000);
    orRst32(a, PLX9054_LBRD0, 0x09000080);
}

// A text field of the bit-file header.
struct Field {
    // Large enough for the longest length byte, 255, and the closing zero.
    char text[256];
    uint32_t length; // the field's length byte (or its default)
};
// A text field: its length in the low byte at `lengthAt` (0: `fallback`), the
// text at `textAt`. A field that would reach `limit` is taken as empty.
Field readField(const uint8_t* d, uint32_t limit, uint32_t lengthAt, uint32_t textAt, uint32_t fallback) {
    // Early returns leave the text empty but keep the length, because the caller computes the next
    // field's offset from it.
    Field f{};
    f.length = fallback;
    if (lengthAt >= limit) return f;
    if (d[lengthAt]) f.length = d[lengthAt];
    // The first comparison keeps `limit - textAt` from wrapping below zero.
    if (textAt >= limit || f.length > limit - textAt) return f;
    uint32_t n = 0;
    while (n < f.length && d[textAt + n]) {
        f.text[n] = char(d[textAt + n]);
        ++n;
    }
    f.text[n] = 0;
    return f;
}

// The first run of digits in `text` whose value is at least 2000; 0 none.
uint32_t yearOf(const char* text) {
    // For "14/03/2007" the runs 14 and 3 are passed over and 2007 is returned.
    for (const char* p = text; *p;) {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        uint32_t v = 0;
        // Digits are dropped once the value reaches 100000, so a long run cannot overflow; it
        // stays below 1000000.
        for (; *p >= '0' && *p <= '9'; ++p) v = v < 100000 ? v * 10 + uint32_t(*p - '0') : v;
        if (v >= 2000) return v;
    }
    return 0;
}

} // namespace

bool xdiIsQBri2(uint32_t t) {
    return t == 53 || t == 55 || t == 60 || t == 61 || t == 63 || t == 87 || t == 88 || (t >= 99 && t <= 103);
}

void xdiPciExpressAdjust(IoAdapter* a) {
    uint32_t v = 0;
    vesk_os_pci_read(a->busNumber, a->deviceNumber, 0x54, &v, 4, a);
    // Bits 12 to 14 hold the PCI Express maximum read request size, where 2 stands for 512 bytes.
    // A value of 0x5810 has field 5 and is written back as 0x2810.
    uint32_t field = (v >> 12) & 7;
    if (field == 2) return;
    DBG_L("PEDEVCR:%08x, MaxReadReq:%02x", v, field);
    v = (v & ~0x7000u) | 0x2000u;
    vesk_os_pci_write(a->busNumber, a->deviceNumber, 0x54, &v, 4, a);
}

// On success the caller owns the returned block and frees it with xdiFreeFile; `dataOffset` is the
// position of the first 0xFF. On null both outputs are left untouched and there is nothing to
// free.
uint8_t* fpga_parse_bitfile(IoAdapter* a, const char* file, uint32_t* length, uint32_t* dataOffset) {
    uint32_t len = 0;
    uint8_t* d = xdiLoadFile(file, &len, kFpgaFileMax);
    if (!d) return nullptr;
    uint32_t start = 0;
    if (len == 0 || d[0] != 0xFF) {
        start = 1;
        while (start < len && d[start] != 0xFF) ++start;
        if (start >= len) {
            DBG_F("FPGA download: start of data header not found");
            xdiFreeFile(d);
            return nullptr;
        }
    }
    // A high nibble of 2 after the 0xFF marks the format with a 24-bit length count. Other values,
    // or a file ending here, take the new-format path, which reads no header texts.
    uint8_t p = start + 1 < len ? d[start + 1] : 0;
    if (p < 0x20 || p > 0x2F) {
        if (xdiIsQBri2(a->cardType)) a->fpgaFeatures |= FPGA_FEATURE_NEW_GENERATION;
        DBG_L("FPGA[%s] download: use new file format", file);
        *length = len;
        *dataOffset = start;
        return d;
    }
    // The count straddles byte borders: 21 23 45 6F gives 0x123456 bits, so at least 149130 bytes
    // must follow the 0xFF.
    uint32_t bits = 0;
    if (start + 4 < len)
        bits = uint32_t(p & 0x0F) << 20 | uint32_t(d[start + 2]) << 12 | uint32_t(d[start + 3]) << 4 |
               uint32_t(d[start + 4]) >> 4;
    if (start + 4 >= len || uint64_t(len) < uint64_t(start) + 1 + bits / 8) {
        DBG_F("FPGA download: '%s' file too small (%ld < %ld)", file, long(len), long(start) + long((bits + 7) / 8));
        xdiFreeFile(d);
        return nullptr;
    }
    // Header texts must lie before `start`. Three bytes separate neighbouring texts, the last
    // being the length byte: with the default lengths the texts begin at 16, 31, 44 and 58.
    Field design = readField(d, start, 15, 16, 12);
    uint32_t partAt = 19 + design.length;
    Field part = readField(d, start, 18 + design.length, partAt, 10);
    uint32_t dateAt = partAt + part.length + 3;
    Field date = readField(d, start, dateAt - 1, dateAt, 11);
    uint32_t timeAt = dateAt + date.length + 3;
    Field time = readField(d, start, timeAt - 1, timeAt, 11);
    uint32_t year = yearOf(date.text);
    // Year 2000 itself does not count, nor does a missing date, which yields 0. A 2007 file for
    // type 53 gets both features.
    if (a->cardType != 61 && a->cardType != 103 && year > 2000) a->fpgaFeatures |= FPGA_FEATURE_NEW_GENERATION;
    if ((a->cardType == 53 || a->cardType == 55 || a->cardType == 88) && year > 2006)
        a->fpgaFeatures |= FPGA_FEATURE_4BRI_AFTER_2006;
    DBG_L("FPGA[%s] file %s %s (%s %s) len %d", part.text, file, design.text, date.text, time.text, int(bits));
    *length = len;
    *dataOffset = start;
    return d;
}

int qPri_FPGA_download(IoAdapter* a, const char* file) {
    uint32_t len = 0;
    uint8_t* d = xdiLoadFile(file, &len, kFpgaFileMax);
    if (!d) return 0;
    int ok = downloadWithTest(a, DownloadPlan{d, 0, len, kPriTiming, false, 0, -1});
    xdiFreeFile(d);
    if (!ok) return 0;
    priBridgeSetup(a, 0x9000);
    a->bridgeOps->writeCtl(a, 0x7000, 0);
    // Alternates two patterns eight times, which takes about 800 ms.
    for (int i = 0; i < 8; ++i) {
        a->bridgeOps->writeCtl(a, 0x7000, 0x2121);
        sleepMs(50);
        a->bridgeOps->writeCtl(a, 0x7000, 0x8484);
        sleepMs(50);
    }
    a->bridgeOps->writeCtl(a, 0x7000, 0);
    return runMemTest(a) ? 1 : 0;
}

int pri3_FPGA_download(IoAdapter* a, const char* file) {
    uint32_t len = 0;
    uint8_t* d = xdiLoadFile(file, &len, kFpgaFileMax);
    if (!d) return 0;
    // Skips the file header; shifting starts with the first 0xFF.
    uint32_t from = 0;
    while (from < len && d[from] != 0xFF) ++from;
    if (from >= len) {
        DBG_F("FPGA download: start of data header not found");
        xdiFreeFile(d);
        return 0;
    }
    int ok = downloadWithTest(a, DownloadPlan{d, from, len, kPriTiming, false, 0, -1});
    xdiFreeFile(d);
    if (!ok) return 0;
    priBridgeSetup(a, 0x30000);
    const XdiBridgeOps* ops = a->bridgeOps;
    ops->writeCtl(a, 0x20000, 0);
    // Within the mask 0x78 these values leave one bit clear, moving from bit 3 to bit 6.
    static const uint32_t kLeds[] = {0x70, 0x68, 0x58, 0x38};
    for (int i = 0; i < 4; ++i)
        for (uint32_t led : kLeds) {
            ops->writeCtl(a, 0x20000, led);
            sleepMs(50);
        }
    ops->writeCtl(a, 0x20000, ops->readCtl(a, 0x20000) & ~0x78u);
    // The card RAM answers after the FPGA came up.
    static const char kHello[14] = "Hallo World!";
    // The comparison covers 14 bytes: twelve characters and two zeros.
    uint8_t back[14] = {};
    if (!a->ram || a->ramLength < sizeof kHello) {
        DBG_F("Memory test failed");
        return 0;
    }
    for (uint32_t i = 0; i < sizeof kHello; ++i) WRITE_REGISTER_UCHAR(a->ram + i, uint8_t(kHello[i]));
    for (uint32_t i = 0; i < sizeof back; ++i) back[i] = READ_REGISTER_UCHAR(a->ram + i);
    if (std::memcmp(back, kHello, sizeof back) != 0) {
        char text[15] = {};
        std::memcpy(text, back, sizeof back);
        DBG_F("Memory test failed (%s)", text);
        DBG_B(back, sizeof back);
        return 0;
    }
    return runMemTest(a) ? 1 : 0;
}

int analog_FPGA_download(IoAdapter* a, const char* file) {
    uint32_t len = 0;
    uint32_t from = 0;
    uint8_t* d = nullptr;
    uint32_t t = a->cardType;
    // Must precede fpga_parse_bitfile, which only adds feature bits.
    a->fpgaFeatures &= ~kFileFeatures;
    if (t == 77 || t == 78 || t == 89 || t == 90)
        d = fpga_parse_bitfile(a, file, &len, &from);
    else
        d = xdiLoadFile(file, &len, kFpgaFileMax);
    if (!d) return 0;
    // Set for every analog type, including those whose file is loaded without parsing.
    a->fpgaFeatures |= FPGA_FEATURE_NEW_GENERATION;
    bool express = pciExpressBoard(a);
    int ok = downloadWithTest(a, DownloadPlan{d, from, len, kBriTiming, !express, 0x400, -1});
    xdiFreeFile(d);
    if (!ok) return failedWithoutFeatures(a);
    if (express) {
        xdiPciExpressAdjust(a);
        showFpgaInfo(a, 0x800);
        orRst32(a, PLX9054_MABR0, 0x00200000);
        orRst32(a, PLX9054_MABR0, 0x00040000);
        andRst32(a, PLX9054_LBRD0, ~0x01000000u);
        orRst32(a, PLX9054_LBRD0, 0x100);
        orRst32(a, PLX9054_LBRD0, 0x40);
    } else {
        andRst32(a, PLX9054_MABR0, ~0xFFu);
        orRst32(a, PLX9054_MABR0, 0x03010000);
        orRst32(a, PLX9054_MABR0, 0x00800000);
        // Clears bits 24 and 7 and keeps the rest.
        andRst32(a, PLX9054_LBRD0, 0xFEFFFF7F);
        orRst32(a, PLX9054_LBRD0, 0x08000000);
    }
    if (!runMemTest(a)) return failedWithoutFeatures(a);
    DBG_T("FPGA download successful");
    return 1;
}

int qBri_FPGA_download(IoAdapter* a, const char* file) {
    uint32_t len = 0;
    uint32_t from = 0;
    a->fpgaFeatures &= ~kFileFeatures;
    uint8_t* d = fpga_parse_bitfile(a, file, &len, &from);
    if (!d) return 0;
    uint32_t t = a->cardType;
    // Type 103 is outside this range, so it runs the FPGA test, with register 0x400.
    bool express = t >= 99 && t <= 102;
    bool info = !a->port && (a->cardProperties.boardFlags & 0x02);
    uint32_t interruptRegister = xdiIsQBri2(t) ? 0x400 : 0x608;
    int ok = downloadWithTest(a, DownloadPlan{d, from, len, kBriTiming, !express, interruptRegister, info ? 0x800 : -1});
    xdiFreeFile(d);
    // Here the memory test runs before the bridge registers are changed; the analog download runs
    // it after.
    if (!ok || !runMemTest(a)) return failedWithoutFeatures(a);
    if (express) {
        xdiPciExpressAdjust(a);
        andRst32(a, PLX9054_LBRD0, 0xFEFFFF7F);
        orRst32(a, PLX9054_LBRD0, 0x08000100);
        // All ones is what a PCI read typically returns when no device answers.
        if (rst32(a, PLX9054_LBRD0) == 0xFFFFFFFFu) {
            DBG_F("PLX9054_LBRD0 is not accessable!");
            return failedWithoutFeatures(a);
        }
    }
    DBG_T("FPGA download successful");
    return 1;
}
