// Card memory reached through two I/O ports: every accessor first writes the
// offset to the address register; the data register advances the address
// after each access. Offsets outside the card's window read 0 and write
// nothing, and block moves never touch host bytes beyond the caller's
// buffer: an odd length still moves whole words on the card side. On boards
// with a page register (`pagePort`) every access first selects the page of
// the interface area; each access is one sequence under the board's port
// lock, so that a trap dump or a download on another processor never finds
// the page or the address moved under it.
#include "xdi/io_adapter.h"

#include "platform/kernel.h"
#include "platform/ndis.h"

#include <cstring>

namespace {

constexpr uintptr_t kAddressRegister = 4;

bool inside(const XdiIoContext* io, uint32_t offset, uint32_t length) {
    uint32_t window = io->adapter->ramLength;
    return offset <= window && length <= window - offset;
}

void address(XdiIoContext* io, uint32_t offset) {
    IoAdapter* a = io->adapter;
    if (a->pagePort) WRITE_PORT_UCHAR(a->pagePort, a->interfacePage);
    WRITE_PORT_USHORT(a->port + kAddressRegister, static_cast<uint16_t>(offset));
}

uint8_t readByte(XdiIoContext* io, uint32_t offset) {
    XdiPortSequence sequence(io->adapter);
    if (!inside(io, offset, 1)) return 0;
    address(io, offset);
    return READ_PORT_UCHAR(io->adapter->port);
}

uint16_t readWord(XdiIoContext* io, uint32_t offset) {
    XdiPortSequence sequence(io->adapter);
    if (!inside(io, offset, 2)) return 0;
    address(io, offset);
    return READ_PORT_USHORT(io->adapter->port);
}

// Reads `length` bytes into dst starting at the current address, `odd` when
// the offset was odd (one byte access first).
void readData(XdiIoContext* io, uint8_t* dst, uint32_t length, bool odd) {
    uintptr_t data = io->adapter->port;
    uint32_t at = 0;
    if (odd && length) dst[at++] = READ_PORT_UCHAR(data);
    while (at < length) {
        uint16_t w = READ_PORT_USHORT(data);
        dst[at++] = static_cast<uint8_t>(w);
        if (at < length) dst[at++] = static_cast<uint8_t>(w >> 8);
    }
}

void readBlock(XdiIoContext* io, uint32_t offset, void* dst, uint16_t length) {
    XdiPortSequence sequence(io->adapter);
    if (!dst || !length) return;
    if (!inside(io, offset, length)) {
        std::memset(dst, 0, length);
        return;
    }
    address(io, offset);
    readData(io, static_cast<uint8_t*>(dst), length, offset & 1);
}

void readLookAhead(XdiIoContext* io, uint32_t offset, ENTITY* e) {
    XdiPortSequence sequence(io->adapter);
    IoAdapter* a = io->adapter;
    uint16_t length = 0;
    if (inside(io, offset, 2)) {
        address(io, offset);
        length = READ_PORT_USHORT(a->port);
        if (length > kXdiReqDataMax) length = kXdiReqDataMax;
        if (!inside(io, offset + 2, length)) length = 0;
        readData(io, a->lookAhead + 2, length, false);
    }
    a->lookAhead[0] = static_cast<uint8_t>(length);
    a->lookAhead[1] = static_cast<uint8_t>(length >> 8);
    e->RData = a->lookAhead;
}

void writeByte(XdiIoContext* io, uint32_t offset, uint8_t value) {
    XdiPortSequence sequence(io->adapter);
    if (!inside(io, offset, 1)) return;
    address(io, offset);
    WRITE_PORT_UCHAR(io->adapter->port, value);
}

void writeWord(XdiIoContext* io, uint32_t offset, uint16_t value) {
    XdiPortSequence sequence(io->adapter);
    if (!inside(io, offset, 2)) return;
    address(io, offset);
    WRITE_PORT_USHORT(io->adapter->port, value);
}

void writeBlock(XdiIoContext* io, uint32_t offset, const void* src, uint16_t length) {
    XdiPortSequence sequence(io->adapter);
    if (!src || !length || !inside(io, offset, length)) return;
    uintptr_t data = io->adapter->port;
    const auto* p = static_cast<const uint8_t*>(src);
    address(io, offset);
    uint32_t at = 0;
    if (offset & 1) WRITE_PORT_UCHAR(data, p[at++]);
    while (at < length) {
        uint16_t w = p[at++];
        if (at < length) w = static_cast<uint16_t>(w | p[at++] << 8);
        WRITE_PORT_USHORT(data, w);
    }
}

void incByte(XdiIoContext* io, uint32_t offset) {
    XdiPortSequence sequence(io->adapter);
    if (!inside(io, offset, 1)) return;
    address(io, offset);
    uint8_t v = READ_PORT_UCHAR(io->adapter->port);
    address(io, offset);
    WRITE_PORT_UCHAR(io->adapter->port, static_cast<uint8_t>(v + 1));
}

// The DMA-area accessors belong to memory-mapped cards; a port-accessed card
// that names a data area anyway finds nothing there.
uint32_t cardMemBase(XdiIoContext*) {
    return 0;
}
void writeDwords(XdiIoContext*, uint32_t, const uint32_t*, uint32_t) {}
void readDwords(XdiIoContext*, uint32_t, uint32_t* dst, uint32_t count) {
    if (dst) std::memset(dst, 0, sizeof(uint32_t) * count);
}
uint8_t* memAddress(XdiIoContext*, uint32_t) {
    return nullptr;
}

} // namespace

XdiPortSequence::XdiPortSequence(IoAdapter* a) : lock_(&a->portLock), old_(PASSIVE_LEVEL), raised_(false) {
    if (!(lock_->flags & SYS_LOCK_INITIALIZED)) {
        lock_ = nullptr;
        return;
    }
    if (KeGetCurrentIrql() < DEVICE_LEVEL) {
        KeRaiseIrql(DEVICE_LEVEL, &old_);
        raised_ = true;
    }
    KeAcquireSpinLockAtDpcLevel(&lock_->spinLock);
}

XdiPortSequence::~XdiPortSequence() {
    if (!lock_) return;
    KeReleaseSpinLockFromDpcLevel(&lock_->spinLock);
    if (raised_) KeLowerIrql(old_);
}

const XdiMemOps xdiPortAccessors = {readByte,  readWord,  readBlock,  readLookAhead, writeByte,  writeWord,
                                    writeBlock, incByte,  cardMemBase, writeDwords,  readDwords, memAddress};
