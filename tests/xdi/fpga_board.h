// Fixture of the FPGA download and memory test tests: a board behind a
// PLX 9054-type bridge model (registers, FPGA on the control half-word,
// control area, card RAM with faults, memory test program) whose windows the
// controller maps, with the bridge operations a family fills filled over
// those windows (or over the bridge's I/O port range).
#pragma once

#include "platform/ndis.h"
#include "sim/bitfile_gen.h"
#include "sim/fpga.h"
#include "sim/plx9054.h"
#include "sys/wmp/slots.h"
#include "tests/xdi/firmware_fixture.h"
#include "xdi/fpga.h"
#include "xdi/memtest.h"

#include <memory>

namespace fpgaboard {

// The windows lie 16 MB apart, so the 512 bytes of bridge registers and the 0x40000 bytes of
// control area cannot run into the next one.
constexpr uint64_t kRstAt = 0xE0000000;
constexpr uint64_t kCtlAt = 0xE1000000;
constexpr uint64_t kRamAt = 0xE2000000;
// Must not be zero: the accessors below take a non-zero port in the adapter as the sign to use
// port I/O.
constexpr uint32_t kPortBase = 0x4000;

// State the bridge operations reach through the adapter's familyState. The pointer to the program
// stays null until a test installs one, and stops counts the calls of the stop routine.
struct Windows {
    uint8_t* rst;
    uint8_t* ctl;
    sim::MemTestProgram* program;
    int stops;
};

// Usable only after board() has set familyState; the cast relies on nothing else being stored
// there.
inline Windows* windows(IoAdapter* a) { return static_cast<Windows*>(a->familyState); }

inline uint16_t readProm(IoAdapter* a) {
    if (a->port) return READ_PORT_USHORT(a->port + PLX9054_PROM);
    return READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(windows(a)->rst + PLX9054_PROM));
}
inline void writeProm(IoAdapter* a, uint16_t v) {
    if (a->port) return WRITE_PORT_USHORT(a->port + PLX9054_PROM, v);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(windows(a)->rst + PLX9054_PROM), v);
}
// Widths 1 and 2 select byte and half-word access, and any other value a 32-bit access. Narrow
// reads come back zero-extended.
inline uint32_t readRst(IoAdapter* a, uint32_t offset, int width) {
    if (a->port) {
        if (width == 1) return READ_PORT_UCHAR(a->port + offset);
        if (width == 2) return READ_PORT_USHORT(a->port + offset);
        return READ_PORT_ULONG(a->port + offset);
    }
    uint8_t* p = windows(a)->rst + offset;
    if (width == 1) return READ_REGISTER_UCHAR(p);
    if (width == 2) return READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(p));
    return READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(p));
}
// The value is cut to the access width, so 0x12345 written with width 2 stores 0x2345.
inline void writeRst(IoAdapter* a, uint32_t offset, int width, uint32_t v) {
    if (a->port) {
        if (width == 1) return WRITE_PORT_UCHAR(a->port + offset, uint8_t(v));
        if (width == 2) return WRITE_PORT_USHORT(a->port + offset, uint16_t(v));
        return WRITE_PORT_ULONG(a->port + offset, v);
    }
    uint8_t* p = windows(a)->rst + offset;
    if (width == 1) return WRITE_REGISTER_UCHAR(p, uint8_t(v));
    if (width == 2) return WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(p), uint16_t(v));
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(p), v);
}
// The control area is reached through its mapped window even when the bridge registers go over the
// port range.
inline uint32_t readCtl(IoAdapter* a, uint32_t offset) {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(windows(a)->ctl + offset));
}
inline void writeCtl(IoAdapter* a, uint32_t offset, uint32_t v) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(windows(a)->ctl + offset), v);
}
// Does nothing on a board without a test program, so downloads can run without one.
inline void startCpu(IoAdapter* a) {
    if (windows(a)->program) windows(a)->program->start();
}
// The call is counted before the program is looked at, so tests can check for a stop on boards
// without a program too.
inline void stop(IoAdapter* a) {
    ++windows(a)->stops;
    if (windows(a)->program) windows(a)->program->stop();
}
// Filled by position, so the order has to follow the fields of XdiBridgeOps. The stop routine is
// not part of it; board() sets it on the adapter directly.
constexpr XdiBridgeOps kOps{readProm, writeProm, readRst, writeRst, readCtl, writeCtl, startCpu};

struct BoardConfig {
    uint32_t cardType = 77;
    uint32_t boardFlags = 0;
    uint32_t ramLength = 0x10000;
    bool viaPort = false;
    sim::FpgaModel::Config fpga;
    sim::Plx9054::Config bridge; // physical, fpga, ram, pci filled by the fixture
    std::vector<uint32_t> interruptRegisters{0x400};
    uint32_t infoAt = 0x800;
    std::vector<uint32_t> info{8, 1, 4, 4, 1, 2, 0, 0x0E030A07, 0x21};
};

// A test calls board() first and then, as needed, program(), dmaPages() and expect(), which work
// on the models and the adapter that board() sets up.
class FpgaBoardTest : public FirmwareTest {
protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        mp_ = machine().createMiniportAdapter("\\Registry\\Machine\\Fpga\\Adapter0", nullptr);
        mp_->pci = machine().addPciFunction();
        wmpAdapters[0].mpHandle = mp_;
    }
    void TearDown() override {
        // The mapping goes first, while the miniport adapter still exists. The models follow with
        // users before what they point to: program before RAM, bridge and control area before the
        // FPGA. All of this has to happen before the adapter is destroyed and the base class takes
        // down the machine.
        if (dma_) wmpFreeDmaMapping(dma_, 0);
        program_.reset();
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
        fpga_.reset();
        machine().destroyMiniportAdapter(mp_);
        FirmwareTest::TearDown();
    }
    uint8_t* map(uint64_t pa, uint32_t length) {
        NDIS_PHYSICAL_ADDRESS phys{};
        // The address is split into halves: 0xE1000000 gives a low part of 0xE1000000 and a high
        // part of 0.
        phys.LowPart = uint32_t(pa);
        phys.HighPart = uint32_t(pa >> 32);
        void* va = nullptr;
        // A failed mapping marks the test as failed but does not end it; the caller then goes on
        // with whatever address was left in va.
        EXPECT_EQ(NdisMMapIoSpace(&va, mp_, phys, length), NDIS_STATUS_SUCCESS);
        return static_cast<uint8_t*>(va);
    }
    // Builds the board and the controller that drives it.
    void board(BoardConfig c) {
        cfg_ = c;
        fpga_ = std::make_unique<sim::FpgaModel>(c.fpga);
        ram_ = std::make_unique<sim::FpgaCardRam>(&machine(), kRamAt, c.ramLength);
        sim::FpgaControlArea::Config cc;
        cc.physical = kCtlAt;
        cc.interruptRegisters = c.interruptRegisters;
        cc.infoAt = c.infoAt;
        cc.info = c.info;
        ctl_ = std::make_unique<sim::FpgaControlArea>(&machine(), fpga_.get(), cc);
        // Works on a copy of the bridge settings; address, FPGA, RAM and PCI function are
        // overwritten here, so values a test puts there have no effect.
        sim::Plx9054::Config bc = c.bridge;
        bc.physical = kRstAt;
        bc.fpga = fpga_.get();
        bc.ram = ram_.get();
        bc.pci = mp_->pci;
        if (c.viaPort) bc.portBase = kPortBase;
        bridge_ = std::make_unique<sim::Plx9054>(&machine(), bc);
        // Clears everything a previous setup left in the adapter, including the DMA map, so
        // dmaPages() has to come after board().
        a_ = IoAdapter{};
        a_.cardType = c.cardType;
        a_.cardProperties.boardFlags = c.boardFlags;
        a_.cardProperties.modelName = "Test board";
        a_.serialNumber = 4711;
        a_.bridgeOps = &kOps;
        // Also drops the pointer to a test program, which is why program() has to be called after
        // board().
        win_ = Windows{map(kRstAt, 512), map(kCtlAt, 0x40000), nullptr, 0};
        a_.familyState = &win_;
        a_.ram = map(kRamAt, c.ramLength);
        a_.ramLength = c.ramLength;
        a_.memoryLength = c.ramLength;
        a_.stop = stop;
        // Switches the bridge register accessors to port I/O; left at zero they use the mapped
        // window.
        if (c.viaPort) a_.port = kPortBase;
    }
    // The card's test program at the start of the test area.
    void program(sim::MemTestProgram::Config pc, uint32_t areaOffset = 0) {
        program_ = std::make_unique<sim::MemTestProgram>(&machine(), ram_.get(), areaOffset, pc);
        win_.program = program_.get();
        ram_->setWord(areaOffset, 0x3C1C0000); // first word of the program
    }
    void dmaPages(uint32_t n) {
        dma_ = wmpAllocDmaMapping(0, n, 0);
        // Ends only this helper on failure; the calling test continues with no DMA map set in the
        // adapter.
        ASSERT_NE(dma_, nullptr);
        a_.dmaMap = dma_;
    }
    // The FPGA expects `bitstream` (the bytes from the data start).
    void expect(const sim::Bytes& bitstream) { fpga_->config().expectedBytes = uint32_t(bitstream.size()); }

    platform::MiniportAdapter* mp_ = nullptr;
    BoardConfig cfg_;
    std::unique_ptr<sim::FpgaModel> fpga_;
    std::unique_ptr<sim::FpgaCardRam> ram_;
    std::unique_ptr<sim::FpgaControlArea> ctl_;
    std::unique_ptr<sim::Plx9054> bridge_;
    std::unique_ptr<sim::MemTestProgram> program_;
    DmaMapEntry* dma_ = nullptr;
    // The adapter's familyState points at this member, so changes made here, such as installing a
    // program, are seen by the bridge operations at once.
    Windows win_{};
    IoAdapter a_{};
};

} // namespace fpgaboard
