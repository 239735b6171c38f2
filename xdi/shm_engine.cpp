// The host side of the exchange with an active card through its shared
// memory: queued requests go into the card's request buffers, return codes
// and indications come back in the card's own buffers and reach the IDI
// users through their entity callbacks. Card memory is written by the
// card's firmware: every link, count, length and address read from it is
// checked before use, and a bad one is logged and its buffer handed back.
#include "xdi/io_adapter.h"

#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <cstring>
#include <type_traits>

namespace {

// ---- memory-mapped accessors, bounded by the mapped window ------------------------------------

bool inRam(const XdiIoContext* io, uint32_t offset, uint32_t length) {
    const IoAdapter* a = io->adapter;
    return a->ram && offset <= a->ramLength && length <= a->ramLength - offset;
}

// The engine's bounds (port-accessed cards have no `ram`: their window is
// `ramLength` bytes behind the ports).
bool inWindow(const XdiIoContext* io, uint32_t offset, uint32_t length) {
    const IoAdapter* a = io->adapter;
    return (a->ram || a->port) && offset <= a->ramLength && length <= a->ramLength - offset;
}

uint8_t memReadByte(XdiIoContext* io, uint32_t offset) {
    return inRam(io, offset, 1) ? io->adapter->ram[offset] : 0;
}
uint16_t memReadWord(XdiIoContext* io, uint32_t offset) {
    if (!inRam(io, offset, 2)) return 0;
    const uint8_t* p = io->adapter->ram + offset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void memReadBlock(XdiIoContext* io, uint32_t offset, void* dst, uint16_t length) {
    if (inRam(io, offset, length))
        std::memcpy(dst, io->adapter->ram + offset, length);
    else
        std::memset(dst, 0, length);
}
void memReadLookAhead(XdiIoContext* io, uint32_t offset, ENTITY* e) {
    IoAdapter* a = io->adapter;
    uint16_t length = memReadWord(io, offset);
    if (length > kXdiReqDataMax) length = kXdiReqDataMax;
    if (!inRam(io, offset + 2, length)) length = 0;
    a->lookAhead[0] = static_cast<uint8_t>(length);
    a->lookAhead[1] = static_cast<uint8_t>(length >> 8);
    if (length) std::memcpy(a->lookAhead + 2, a->ram + offset + 2, length);
    e->RData = a->lookAhead;
}
void memWriteByte(XdiIoContext* io, uint32_t offset, uint8_t value) {
    if (inRam(io, offset, 1)) io->adapter->ram[offset] = value;
}
void memWriteWord(XdiIoContext* io, uint32_t offset, uint16_t value) {
    if (!inRam(io, offset, 2)) return;
    uint8_t* p = io->adapter->ram + offset;
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
void memWriteBlock(XdiIoContext* io, uint32_t offset, const void* src, uint16_t length) {
    if (inRam(io, offset, length) && length) std::memcpy(io->adapter->ram + offset, src, length);
}
void memIncByte(XdiIoContext* io, uint32_t offset) {
    if (inRam(io, offset, 1)) ++io->adapter->ram[offset];
}
uint32_t memCardBase(XdiIoContext*) {
    return 0; // the card sees its shared memory from address 0
}
void memWriteDwords(XdiIoContext* io, uint32_t offset, const uint32_t* src, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b[4] = {uint8_t(src[i]), uint8_t(src[i] >> 8), uint8_t(src[i] >> 16), uint8_t(src[i] >> 24)};
        if (inRam(io, offset + 4 * i, 4)) std::memcpy(io->adapter->ram + offset + 4 * i, b, 4);
    }
}
void memReadDwords(XdiIoContext* io, uint32_t offset, uint32_t* dst, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        dst[i] = 0;
        if (!inRam(io, offset + 4 * i, 4)) continue;
        const uint8_t* p = io->adapter->ram + offset + 4 * i;
        dst[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
}
uint8_t* memAddress(XdiIoContext* io, uint32_t offset) {
    return inRam(io, offset, 1) ? io->adapter->ram + offset : nullptr;
}

constexpr XdiMemOps kMemoryMapped = {memReadByte,  memReadWord,  memReadBlock,   memReadLookAhead,
                                     memWriteByte, memWriteWord, memWriteBlock,  memIncByte,
                                     memCardBase,  memWriteDwords, memReadDwords, memAddress};

uint32_t readU32(XdiIoContext* io, uint32_t offset) {
    uint32_t v = 0;
    io->mem.readDwords(io, offset, &v, 1);
    return v;
}

// The mapped window as the memory-mapped accessors see it. With those
// accessors installed, the fields of a card buffer that lies wholly inside
// the window are loaded and stored in place, each at the moment it is asked
// for, exactly as the accessors would do it, without a call through the
// table per field; any other set of accessors (port-accessed cards) gives no
// window and every access goes through the table. A window is taken once
// per pass and afresh after an entity's callback ran: the window is the
// adapter's, only the adapter's code moves it, and a callback may call the
// request function.
class Window {
public:
    explicit Window(const XdiIoContext* io)
        : ram_(io->mem.memAddress == memAddress ? io->adapter->ram : nullptr),
          blocks_(io->mem.readBlock == memReadBlock ? ram_ : nullptr), length_(io->adapter->ramLength),
          engine_(io->adapter->ram || io->adapter->port) {}
    // The place of `length` bytes at `base`, null when they are not all
    // inside the mapped window (or there is none).
    uint8_t* view(uint32_t base, uint32_t length) const { return ram_ && fits(base, length) ? ram_ + base : nullptr; }
    // The same for bytes that the block accessor would read (null: read
    // them through it).
    const uint8_t* blockView(uint32_t base, uint32_t length) const {
        return blocks_ && fits(base, length) ? blocks_ + base : nullptr;
    }
    // The engine's bounds: inside the window of a memory-mapped card or
    // inside the `ramLength` bytes behind the ports.
    bool holds(uint32_t base, uint32_t length) const { return engine_ && fits(base, length); }
    // view() and blockView() of bytes that holds() has found inside.
    uint8_t* place(uint32_t base) const { return ram_ ? ram_ + base : nullptr; }
    const uint8_t* blockPlace(uint32_t base) const { return blocks_ ? blocks_ + base : nullptr; }

private:
    bool fits(uint32_t base, uint32_t length) const { return base <= length_ && length <= length_ - base; }

    uint8_t* ram_;
    const uint8_t* blocks_;
    uint32_t length_;
    bool engine_;
};

// One card buffer (or the interface area) read and written field by field,
// in place when the window holds it whole, else through the accessors.
class CardBuffer {
public:
    CardBuffer(XdiIoContext* io, const Window& w, uint32_t base, uint32_t length)
        : io_(io), base_(base), p_(w.view(base, length)) {}
    CardBuffer(XdiIoContext* io, uint32_t base, uint32_t length) : CardBuffer(io, Window(io), base, length) {}
    // A buffer that the window holds (Window::holds).
    static CardBuffer held(XdiIoContext* io, const Window& w, uint32_t base) {
        return CardBuffer(Part{}, io, base, w.place(base));
    }
    // The part of this buffer from `at` on.
    CardBuffer from(uint32_t at) const { return CardBuffer(Part{}, io_, base_ + at, p_ ? p_ + at : nullptr); }

    uint8_t byte(uint32_t at) const { return p_ ? p_[at] : io_->mem.readByte(io_, base_ + at); }
    uint16_t word(uint32_t at) const {
        return p_ ? static_cast<uint16_t>(p_[at] | (p_[at + 1] << 8)) : io_->mem.readWord(io_, base_ + at);
    }
    uint32_t dword(uint32_t at) const {
        if (!p_) return readU32(io_, base_ + at);
        return uint32_t(p_[at]) | uint32_t(p_[at + 1]) << 8 | uint32_t(p_[at + 2]) << 16 | uint32_t(p_[at + 3]) << 24;
    }
    void setByte(uint32_t at, uint8_t value) const {
        if (p_)
            p_[at] = value;
        else
            io_->mem.writeByte(io_, base_ + at, value);
    }
    void write(uint32_t at, const void* src, uint16_t length) const {
        if (p_)
            std::memcpy(p_ + at, src, length);
        else
            io_->mem.writeBlock(io_, base_ + at, src, length);
    }
    void setWord(uint32_t at, uint16_t value) const {
        if (!p_) return io_->mem.writeWord(io_, base_ + at, value);
        p_[at] = static_cast<uint8_t>(value);
        p_[at + 1] = static_cast<uint8_t>(value >> 8);
    }

private:
    struct Part {};
    CardBuffer(Part, XdiIoContext* io, uint32_t base, uint8_t* p) : io_(io), base_(base), p_(p) {}

    XdiIoContext* io_;
    uint32_t base_;
    uint8_t* p_;
};

// A card buffer that the window holds whole: its fields in place.
struct InPlace {
    uint8_t* p;
    uint8_t byte(uint32_t at) const { return p[at]; }
    uint16_t word(uint32_t at) const { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
    uint32_t dword(uint32_t at) const {
        return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
    }
    void setByte(uint32_t at, uint8_t value) const { p[at] = value; }
    void setWord(uint32_t at, uint16_t value) const {
        p[at] = static_cast<uint8_t>(value);
        p[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    void write(uint32_t at, const void* src, uint16_t length) const { std::memcpy(p + at, src, length); }
};

// A card buffer reached through the accessors (port-accessed cards).
struct ThroughAccessors {
    XdiIoContext* io;
    uint32_t base;
    uint8_t byte(uint32_t at) const { return io->mem.readByte(io, base + at); }
    uint16_t word(uint32_t at) const { return io->mem.readWord(io, base + at); }
    uint32_t dword(uint32_t at) const { return readU32(io, base + at); }
    void setByte(uint32_t at, uint8_t value) const { io->mem.writeByte(io, base + at, value); }
    void setWord(uint32_t at, uint16_t value) const { io->mem.writeWord(io, base + at, value); }
    void write(uint32_t at, const void* src, uint16_t length) const { io->mem.writeBlock(io, base + at, src, length); }
};

// The block accessors, called directly when the table holds the
// memory-mapped ones (the same functions, without the call through it).
void readBlock(XdiIoContext* io, uint32_t offset, void* dst, uint16_t length) {
    if (io->mem.readBlock == memReadBlock)
        memReadBlock(io, offset, dst, length);
    else
        io->mem.readBlock(io, offset, dst, length);
}
void readLookAhead(XdiIoContext* io, uint32_t offset, ENTITY* e) {
    if (io->mem.readLookAhead == memReadLookAhead)
        memReadLookAhead(io, offset, e);
    else
        io->mem.readLookAhead(io, offset, e);
}

// ---- trace records -------------------------------------------------------------------------

// One counter for the records of all controllers; its low byte is the
// record's sequence number (a wider counter than the byte it gives keeps
// its updates from looking like stores to any byte of the engine's state).
uint32_t g_xlogSequence;

uint8_t nextSequence() {
    return static_cast<uint8_t>(g_xlogSequence++);
}

// The bytes of one record, made only when the trace asks for it (the
// sequence counter counts every record all the same).
struct Record {
    uint8_t bytes[8];
};

uint8_t slotOf(const XdiIoContext* io) {
    return static_cast<uint8_t>(io->adapter->slot);
}

// ---- helpers -----------------------------------------------------------------------------------

uint32_t bufferAt(uint16_t link) {
    return uint32_t(link) + XDI_BUF_BASE;
}

uint8_t typeOf(const XdiIoContext* io, uint8_t n) {
    return io->assignType[n];
}

void forgetId(XdiIoContext* io, uint8_t id) {
    for (auto& owner : io->channelOwner)
        if (owner == id) owner = 0;
    io->idMap[id] = 0;
}

// Releases an entity the card does not answer for (UREMOVE).
void releaseWithoutAnswer(XdiIoContext* io, uint8_t n, ENTITY* e) {
    uint8_t id = e->Id;
    xdiEntityFree(io, n);
    forgetId(io, id);
    io->entityFlags[n] = 0;
    io->dmaHigh[id] = io->dmaLow[id] = 0;
    e->Id = 0;
}

void deliverRefusal(ENTITY* e, uint8_t rc) {
    e->More = static_cast<uint8_t>(e->More & ~(IDI_MORE_OUTSTANDING | IDI_MORE_XMORE | IDI_MORE_COUNT_MASK));
    e->Rc = rc;
    e->RState = IDI_RSTATE_RC;
    xdiEntityCallback(e);
}

uint32_t bytesLeft(const ENTITY* e) {
    uint32_t total = 0;
    for (uint32_t i = e->XIndex; i < e->XCount; ++i) total += e->XBufs[i].length;
    return total >= e->XPos ? total - e->XPos : 0;
}

// Whether a fresh request can be written at all: the low four bits of More
// count at most 15 buffers, and a transmit area must hold the whole request.
[[gnu::noinline]] bool freshRequestFits(XdiIoContext* io, ENTITY* e) {
    uint32_t total = bytesLeft(e);
    uint32_t area = io->dmaLow[e->Id];
    if (area && e->Req == N_DATA) {
        IoAdapter* a = io->adapter;
        return area <= a->ramLength && a->ramLength - area >= 4 && total <= a->ramLength - area - 4;
    }
    return !e->MoreInd || total <= 15u * kXdiReqDataMax;
}

bool requestFits(XdiIoContext* io, ENTITY* e) {
    if (!idiIdAssigned(e->Id) || (e->More & IDI_MORE_XMORE)) return true;
    return freshRequestFits(io, e);
}

// Copies the next piece of the request's data into the request buffer at
// `req`; returns the length written.
template <class Buf> [[gnu::noinline]] uint16_t copyRequestDataAcross(ENTITY* e, const Buf& req) {
    uint16_t done = 0;
    uint8_t index = e->XIndex;
    uint16_t pos = e->XPos;
    const uint8_t count = e->XCount;
    while (index < count && done < kXdiReqDataMax) {
        const IdiBuffer& b = e->XBufs[index];
        uint16_t left = b.length > pos ? static_cast<uint16_t>(b.length - pos) : 0;
        uint16_t take = left < kXdiReqDataMax - done ? left : static_cast<uint16_t>(kXdiReqDataMax - done);
        if (take && b.data) req.write(XDI_BUF_DATA + done, b.data + pos, take);
        done = static_cast<uint16_t>(done + take);
        pos = static_cast<uint16_t>(pos + take);
        if (pos >= b.length) {
            ++index;
            pos = 0;
        }
    }
    e->XIndex = index;
    e->XPos = pos;
    return done;
}

// The same, in line for the usual piece: one that the current transmit
// buffer fills on its own (it holds a full piece, or it is the last).
template <class Buf> [[gnu::always_inline]] inline uint16_t copyRequestData(ENTITY* e, const Buf& req) {
    const uint8_t index = e->XIndex;
    if (index < e->XCount) {
        const IdiBuffer& b = e->XBufs[index];
        const uint16_t pos = e->XPos;
        const uint16_t left = b.length > pos ? static_cast<uint16_t>(b.length - pos) : 0;
        if (left >= kXdiReqDataMax || index + 1 == e->XCount) {
            const uint16_t take = left < kXdiReqDataMax ? left : kXdiReqDataMax;
            if (take && b.data) req.write(XDI_BUF_DATA, b.data + pos, take);
            if (pos + take >= b.length) {
                e->XIndex = static_cast<uint8_t>(index + 1);
                e->XPos = 0;
            } else {
                e->XPos = static_cast<uint16_t>(pos + take);
            }
            return take;
        }
    }
    return copyRequestDataAcross(e, req);
}

// Writes the remaining transmit buffers into the entity's transmit area.
[[gnu::noinline]] void copyToTransmitArea(XdiIoContext* io, ENTITY* e, uint32_t area) {
    uint32_t total = 0;
    while (e->XIndex < e->XCount) {
        const IdiBuffer& b = e->XBufs[e->XIndex];
        if (b.data && b.length) io->mem.writeBlock(io, area + 4 + total, b.data, b.length);
        total += b.length;
        ++e->XIndex;
    }
    e->XPos = 0;
    io->mem.writeDwords(io, area, &total, 1);
}

} // namespace

void xdiLogReq(XdiIoContext* io, uint8_t id, uint8_t ch, uint8_t req, uint8_t type) {
    const uint8_t sequence = nextSequence();
    DBG_XLOG("", Record{{slotOf(io), sequence, id, ch, req, type}}.bytes, static_cast<uint32_t>(XDI_LOG_REQ), 6u);
}

void xdiLogRc(XdiIoContext* io, uint8_t id, uint8_t ch, uint8_t rc, uint8_t type, uint8_t delivery) {
    const uint8_t sequence = nextSequence();
    DBG_XLOG("", Record{{slotOf(io), sequence, id, ch, rc, type, delivery, 0}}.bytes, static_cast<uint32_t>(XDI_LOG_RC),
             8u);
}

void xdiLogInd(XdiIoContext* io, uint8_t id, uint8_t ch, uint8_t ind, uint8_t type, uint8_t info, uint8_t state) {
    const uint8_t sequence = nextSequence();
    DBG_XLOG("", Record{{slotOf(io), sequence, id, ch, ind, type, info, state}}.bytes,
             static_cast<uint32_t>(XDI_LOG_IND), 8u);
}

// ---- request pass -------------------------------------------------------------------------------

namespace {

[[gnu::noinline, gnu::cold]] void skipMissingEntity(XdiIoContext* io) {
    xdiReqQueueNext(io);
    DBG_F("XDI: [%02x] !A%d ==> NULL entity ptr - try to ignore", nextSequence(),
          static_cast<int>(io->adapter->slot));
}

[[gnu::noinline, gnu::cold]] void refuseRequest(XdiIoContext* io, ENTITY* e) {
    xdiReqQueueNext(io);
    DBG_F("XDI: A%d Id=0x%x Req=0x%x too long for the card - OUT_OF_RESOURCES", static_cast<int>(io->adapter->slot),
          e->Id, e->Req);
    deliverRefusal(e, OUT_OF_RESOURCES);
}

[[gnu::noinline, gnu::cold]] void stopAtBadLink(XdiIoContext* io, uint16_t link) {
    // The card's link leaves the window: the request waits for a sane one.
    DBG_F("XDI: A%d bad request buffer link 0x%x - pass stopped", static_cast<int>(io->adapter->slot), link);
    xdiReqQueueRequeue(io);
}

// An assign written: the entity waits in the assign list under the
// reference the card gives the buffer.
template <class Buf>
[[gnu::noinline]] void writeAssign(XdiIoContext* io, ENTITY* e, uint8_t n, uint8_t id, uint8_t ch, const Buf& req) {
    xdiReqQueueNext(io);
    e->MoreInd = idiContinuationCode(id);
    io->assignType[n] = id;
    xdiLogReq(io, id, ch, e->Req, id);
    e->More = static_cast<uint8_t>((e->More & ~IDI_MORE_XMORE) | IDI_MORE_WRITTEN);
    req.setByte(XDI_BUF_CODE, e->Req);
    xdiEntityAssign(io, n, req.word(XDI_BUF_REF));
}

// Entities released without an answer in a pass (every UREMOVE written).
struct Released {
    uint8_t n[kXdiMaxEntitySlots];
    ENTITY* e[kXdiMaxEntitySlots];
    uint32_t count = 0;
};

// One piece of the request of entity n written into the request buffer
// `req`, and the interface's next-request link moved on to the buffer's own.
template <class Buf>
[[gnu::always_inline]] inline void writePiece(XdiIoContext* io, ENTITY* e, uint8_t n, const Buf& req,
                                              const CardBuffer& com, Released& released) {
    const uint8_t id = e->Id;
    const uint8_t ch = e->ReqCh;
    uint16_t length = 0;
    if (idiIdAssigned(id) && io->dmaLow[id] && e->Req == N_DATA) [[unlikely]]
        copyToTransmitArea(io, e, io->dmaLow[id]);
    else
        length = copyRequestData(e, req);
    req.setWord(XDI_BUF_LENGTH, length);
    req.setByte(XDI_BUF_ID, id);
    req.setByte(XDI_BUF_CH, ch);
    if (idiIdAssigned(id)) [[likely]] {
        const uint8_t more = e->More;
        const uint8_t counted =
            static_cast<uint8_t>((more & ~IDI_MORE_COUNT_MASK) | ((more + 1) & IDI_MORE_COUNT_MASK));
        if (e->XIndex < e->XCount && e->MoreInd) {
            const uint8_t code = e->MoreInd;
            xdiLogReq(io, id, ch, code, typeOf(io, n));
            req.setByte(XDI_BUF_CODE, code);
            e->More = static_cast<uint8_t>(counted | IDI_MORE_XMORE);
            xdiReqQueueRequeue(io);
        } else {
            xdiReqQueueNext(io);
            const uint8_t code = e->Req;
            xdiLogReq(io, id, ch, code, typeOf(io, n));
            e->More = static_cast<uint8_t>((counted | IDI_MORE_WRITTEN) & ~IDI_MORE_XMORE);
            req.setByte(XDI_BUF_CODE, code);
            if (io->channelOwner[ch] == id) io->channelBusy[ch] = 1;
            if (code == REMOVE) io->entityFlags[n] |= XDI_EFLAG_REMOVE_SENT;
            if (code == UREMOVE) {
                released.n[released.count] = n;
                released.e[released.count++] = e;
            }
        }
    } else {
        writeAssign(io, e, n, id, ch, req);
    }
    com.setWord(XDI_COM_REQ_NEXT, req.word(XDI_BUF_LINK));
}

[[gnu::noinline]] void writePieceThroughAccessors(XdiIoContext* io, ENTITY* e, uint8_t n, uint32_t base,
                                                  const CardBuffer& com, Released& released) {
    writePiece(io, e, n, ThroughAccessors{io, base}, com, released);
}

// One ready interrupt asked from a card without a free request buffer; its
// answer runs the next pass.
void askReadyInterrupt(XdiIoContext* io) {
    if (io->readyIntRequested) return;
    io->mem.incByte(io, XDI_COM_READY_INT);
    ++io->readyIntRequested;
}

} // namespace

void xdiSendReq(XdiIoContext* io) {
    IoAdapter* a = io->adapter;
    uint8_t n = xdiReqQueueHead(io);
    if (!n) {
        DBG_0("XDI: A%d no_req", static_cast<int>(a->slot));
        return;
    }
    Window w(io);
    CardBuffer com(io, w, 0, XDI_COM_READY_INT + 1);
    uint8_t free = static_cast<uint8_t>(com.byte(XDI_COM_REQ_IN) - com.byte(XDI_COM_REQ_OUT));
    if (!free) {
        askReadyInterrupt(io);
        DBG_0("XDI: A%d not_ready", static_cast<int>(a->slot));
        return;
    }
    uint8_t written = 0;
    Released released;
    // n stays at the head of the queue until its piece is written: a piece
    // whose request continues goes to the tail in the same hold of the data
    // lock that takes it off the head.
    // The entity of the last head: a request that continues comes back to
    // the head at once when it is the only one queued (nothing but a
    // callback changes the entity table while the pass runs).
    uint8_t lastN = 0;
    ENTITY* lastE = nullptr;
    while (free && n) {
        ENTITY* e = n == lastN ? lastE : xdiEntityGet(io, n);
        lastN = n;
        lastE = e;
        if (!e) [[unlikely]] {
            skipMissingEntity(io);
            n = xdiReqQueueHead(io);
            continue;
        }
        DBG_R(">A%d Id=0x%x Req=0x%x", static_cast<int>(a->slot), e->Id, e->Req);
        if (!requestFits(io, e)) [[unlikely]] {
            lastN = 0;
            refuseRequest(io, e);
            w = Window(io); // the callback called out
            com = CardBuffer(io, w, 0, XDI_COM_READY_INT + 1);
            n = xdiReqQueueHead(io);
            continue;
        }
        uint16_t link = com.word(XDI_COM_REQ_NEXT);
        uint32_t base = bufferAt(link);
        if (!w.holds(base, XDI_BUF_SIZE)) [[unlikely]] {
            stopAtBadLink(io, link);
            break;
        }
        if (uint8_t* p = w.place(base))
            writePiece(io, e, n, InPlace{p}, com, released);
        else
            writePieceThroughAccessors(io, e, n, base, com, released);
        --free;
        ++written;
        n = xdiReqQueueHead(io);
    }
    com.setByte(XDI_COM_REQ_OUT, static_cast<uint8_t>(com.byte(XDI_COM_REQ_OUT) + written));
    // A pass that fills the card with requests still queued asks for the
    // card's ready interrupt as well: requests answered by nothing (every
    // UREMOVE) bring no return code that would run the next pass.
    if (!free && n) askReadyInterrupt(io);
    for (uint32_t i = 0; i < released.count; ++i) releaseWithoutAnswer(io, released.n[i], released.e[i]);
}

// ---- return codes ---------------------------------------------------------------------------------

namespace {

// The entity of the Id whose buffer came last in a pass, kept while no
// callback has run since it was looked up: nothing else changes the maps or
// the entity table while the deferred call runs.
struct Known {
    int id = -1;
    uint8_t n = 0;
    uint8_t type = 0;
    ENTITY* e = nullptr;
};

void deliverRc(XdiIoContext* io, ENTITY* e, uint8_t type, uint8_t id, uint8_t ch, uint8_t rc) {
    e->More = static_cast<uint8_t>(e->More & ~IDI_MORE_OUTSTANDING);
    e->Rc = rc;
    e->RState = IDI_RSTATE_RC;
    xdiLogRc(io, id, ch, rc, type, 1);
    xdiEntityCallback(e);
}

// The answer to an assign: set the entity's data areas up from the value and
// card address of its ASSIGN_OK.
void setUpDataAreas(XdiIoContext* io, uint8_t n, uint8_t id, uint32_t value, uint32_t address) {
    IoAdapter* a = io->adapter;
    io->dmaLow[id] = io->dmaHigh[id] = 0;
    io->entityFlags[n] &= static_cast<uint8_t>(~XDI_EFLAG_RX_DMA);
    const uint8_t kind = typeOf(io, n) & 0xE0;
    if (value == 12 && !a->dmaMap) {
        DBG_F("XDI: A%d Id=0x%x receive by DMA offered without a DMA map - data in buffers",
              static_cast<int>(a->slot), id);
        return;
    }
    if (value == 12 && kind == 0xE0) {
        // The address is the DMA map entry the card receives into.
        io->dmaHigh[id] = address;
        io->entityFlags[n] |= XDI_EFLAG_RX_DMA;
        DBG_L("Id=0x%x management RxDMA=%08x:%08x", id, 0u, address);
        return;
    }
    const bool rxDma = value == 12 && kind == 0x20;
    if ((value != 10 || kind != 0x20) && !rxDma) return;
    uint32_t base = io->mem.cardMemBase(io);
    uint32_t at = address - base;
    uint32_t words[2] = {0, 0};
    if (address < base || !inWindow(io, at, 8)) {
        DBG_F("XDI: A%d Id=0x%x %s descriptor 0x%x outside the window - ignored", static_cast<int>(a->slot), id,
              rxDma ? "RxDMA" : "CMA", address);
        return;
    }
    io->mem.readDwords(io, at, words, 2);
    uint32_t tx = words[0] - base, rx = words[1] - base;
    if (rxDma) {
        // The transmit area in card memory, the receive area a DMA map
        // entry (its index, checked when an indication names it).
        if (words[0] < base || !inWindow(io, tx, 4)) {
            DBG_F("XDI: A%d Id=0x%x RxDMA=%08x:%08x outside the window - ignored", static_cast<int>(a->slot), id,
                  words[0], words[1]);
            return;
        }
        io->dmaLow[id] = tx;
        io->dmaHigh[id] = words[1];
        io->entityFlags[n] |= XDI_EFLAG_RX_DMA;
        DBG_L("Id=0x%x RxDMA=%08x:%08x", id, words[0], words[1]);
        return;
    }
    if (words[0] < base || words[1] < base || !inWindow(io, tx, 4) || !inWindow(io, rx, 4) || !tx || !rx) {
        DBG_F("XDI: A%d Id=0x%x CMA=%08x:%08x outside the window - ignored", static_cast<int>(a->slot), id, words[0],
              words[1]);
        return;
    }
    io->dmaLow[id] = tx;
    io->dmaHigh[id] = rx;
    DBG_L("Id=0x%x CMA=%08x:%08x", id, words[0], words[1]);
}

// A return code of a mapped entity once the removal, OK_FC and the
// flow-control value are out of the way: it answers the request on the
// channel the entity owns, or counts down the request's buffers, delivered
// with the last of them.
// `calledBack` is set when the entity's callback ran.
[[gnu::always_inline]] inline void settleRc(XdiIoContext* io, ENTITY* e, uint8_t type, uint8_t rc, uint8_t id,
                                            uint8_t ch, bool flowOk, bool removed, bool& calledBack) {
    if (!flowOk && !removed && io->channelOwner[ch] == id) {
        io->channelOwner[ch] = 0;
        // A request still queued, or not yet written to its last piece,
        // cannot be answered: an OK now is the channel's release, as when
        // the request was written.
        const bool unwritten = (e->More & (IDI_MORE_OUTSTANDING | IDI_MORE_WRITTEN)) == IDI_MORE_OUTSTANDING;
        if (!(rc == OK && (io->channelBusy[ch] || unwritten))) {
            e->Rc = rc;
            if (ch == e->ReqCh) {
                e->More = static_cast<uint8_t>(e->More & ~(IDI_MORE_OUTSTANDING | IDI_MORE_COUNT_MASK));
                e->RState = IDI_RSTATE_RC;
            }
            xdiLogRc(io, id, ch, rc, type, 1);
            calledBack = true;
            xdiEntityCallback(e);
        }
    } else {
        if (e->More & IDI_MORE_COUNT_MASK) --e->More;
        bool swallow = (!flowOk && !(e->More & IDI_MORE_WRITTEN)) || (e->More & 0x1F);
        if (!swallow) {
            calledBack = true;
            deliverRc(io, e, type, id, ch, rc);
        }
    }
}

// The answer to a removal, OK_FC and a return code with the flow-control
// value, for a mapped entity whose RNR is kept aside in `rnr`.
[[gnu::noinline]] int specialRc(XdiIoContext* io, ENTITY* e, uint8_t n, uint8_t type, uint8_t rc, uint8_t id,
                                uint8_t ch, uint32_t value, uint8_t rnr) {
    IoAdapter* a = io->adapter;
    bool removed = false;
    if ((io->entityFlags[n] & XDI_EFLAG_REMOVE_SENT) && rc == OK) {
        if ((type & 0xE0) == 0x20) {
            if (value == 8) {
                io->removeOkSeen = 1;
            } else if (io->removeOkSeen) {
                DBG_0("XDI: N-REMOVE, A(%02x) Id:%02x, ignore RC=OK", static_cast<int>(a->slot), id);
                e->RNR = rnr;
                return 0;
            }
        }
        io->entityFlags[n] = 0;
        xdiEntityFree(io, n);
        forgetId(io, id);
        io->dmaHigh[id] = io->dmaLow[id] = 0;
        e->Id = 0;
        if ((e->More & IDI_MORE_COUNT_MASK) > 1) {
            e->More = static_cast<uint8_t>((e->More & ~IDI_MORE_COUNT_MASK) | 1);
            DBG_L("XDI: correct MORE on REMOVE A(%02x) Id:%02x", static_cast<int>(a->slot), id);
        }
        removed = true;
    } else if (rc == OK_FC) {
        io->channelOwner[ch] = id;
        io->channelBusy[ch] = 0;
        e->More = static_cast<uint8_t>(e->More & ~(IDI_MORE_OUTSTANDING | IDI_MORE_COUNT_MASK));
        e->Rc = OK_FC;
        e->RState = IDI_RSTATE_RC;
        xdiLogRc(io, id, ch, rc, type, 1);
        xdiEntityCallback(e);
        e->RNR = rnr;
        return 0;
    }
    bool flowOk = (io->entityFlags[n] & XDI_EFLAG_FLOW_OK) != 0;
    if (value == 11) {
        if (!removed) io->entityFlags[n] |= XDI_EFLAG_FLOW_OK;
        e->RNR = 11;
        e->Rc = rc;
        e->RState = IDI_RSTATE_RC;
        xdiLogRc(io, id, ch, rc, type, 1);
        DBG_L("XDI OK_FC A(%02x) Id:%02x Ch:%02x Rc:%02x", static_cast<int>(a->slot), id, ch, rc);
        xdiEntityCallback(e);
        if (!removed) e->RNR = rnr;
        return 0;
    }
    bool calledBack = false;
    settleRc(io, e, type, rc, id, ch, flowOk, removed, calledBack);
    if (!removed) e->RNR = rnr;
    return 0;
}

// A return code for an Id that is not mapped: only the answer to an assign
// is taken (looked for in the assign list under its reference).
[[gnu::noinline]] int unmappedRc(XdiIoContext* io, uint8_t rc, uint8_t id, uint8_t ch, uint16_t ref, uint32_t value,
                                 uint32_t address) {
    IoAdapter* a = io->adapter;
    if ((rc & 0xF0) != 0xE0) return 2;
    uint8_t n = xdiEntityFind(io, ref);
    ENTITY* e = n ? xdiEntityGet(io, n) : nullptr;
    if (!e) return 2;
    if (rc == ASSIGN_OK && (!idiIdAssigned(id) || io->idMap[id])) {
        // An Id the card cannot give: the assign counts as refused.
        DBG_F("XDI: A%d assign answered with Id 0x%x - refused", static_cast<int>(a->slot), id);
        rc = ASSIGN_RC;
    }
    e->Id = id;
    xdiLogRc(io, id, ch, rc, typeOf(io, n), 2);
    e->More = static_cast<uint8_t>(e->More & ~IDI_MORE_OUTSTANDING);
    e->Rc = rc;
    e->RState = IDI_RSTATE_RC;
    if (rc == ASSIGN_OK) {
        setUpDataAreas(io, n, id, value, address);
        xdiEntityCallback(e);
        io->idMap[id] = n;
        return 1;
    }
    io->dmaLow[id] = io->dmaHigh[id] = 0;
    io->entityFlags[n] = 0;
    xdiEntityCallback(e);
    xdiEntityFree(io, n);
    for (auto& owner : io->channelOwner)
        if (owner == id) owner = 0;
    return 1;
}

[[gnu::noinline]] int readyInterruptRc(XdiIoContext* io, uint8_t rc, uint8_t id, uint8_t ch) {
    xdiLogRc(io, id, ch, rc, 0, 0);
    if (io->readyIntRequested) {
        --io->readyIntRequested;
        return 0;
    }
    return 2;
}

// The fields of a return-code buffer beyond its code and Id, as the
// handler asks for them: read in place, or read before (through the
// accessors, or given).
struct RcInPlace {
    const uint8_t* p;
    uint8_t ch() const { return p[XDI_BUF_CH]; }
    uint16_t ref() const { return static_cast<uint16_t>(p[XDI_BUF_REF] | (p[XDI_BUF_REF + 1] << 8)); }
    uint32_t value() const { return InPlace{const_cast<uint8_t*>(p)}.dword(XDI_BUF_RC_VALUE); }
    uint32_t address() const { return InPlace{const_cast<uint8_t*>(p)}.dword(XDI_BUF_RC_ADDR); }
};
struct RcRead {
    uint8_t ch_;
    uint16_t ref_;
    uint32_t value_, address_;
    uint8_t ch() const { return ch_; }
    uint16_t ref() const { return ref_; }
    uint32_t value() const { return value_; }
    uint32_t address() const { return address_; }
};

// The return-code handler; the dispatcher has it in line, the rare answers
// out of it. `calledBack` is set when an entity's callback may have run.
template <class Fields>
[[gnu::always_inline]] inline int handleRc(XdiIoContext* io, uint8_t rc, uint8_t id, const Fields& f, Known& known,
                                           bool& calledBack) {
    DBG_R("<A%d Id=0x%x Rc=0x%x", static_cast<int>(io->adapter->slot), id, rc);
    const uint8_t ch = f.ch();
    if (rc == READY_INT) [[unlikely]]
        return readyInterruptRc(io, rc, id, ch);
    if (known.id != id) {
        const uint8_t n = io->idMap[id];
        ENTITY* const e = n ? xdiEntityGet(io, n) : nullptr;
        if (!e) [[unlikely]] {
            calledBack = true;
            return unmappedRc(io, rc, id, ch, f.ref(), f.value(), f.address());
        }
        known = Known{id, n, typeOf(io, n), e};
    }
    const uint8_t n = known.n;
    ENTITY* const e = known.e;
    const uint8_t type = known.type;
    const uint8_t rnr = e->RNR;
    e->RNR = 0;
    xdiLogRc(io, id, ch, rc, type, 0);
    e->RcCh = ch;
    const uint8_t flags = io->entityFlags[n];
    const uint32_t value = f.value();
    if (((flags & XDI_EFLAG_REMOVE_SENT) && rc == OK) || rc == OK_FC || value == 11) [[unlikely]] {
        calledBack = true;
        return specialRc(io, e, n, type, rc, id, ch, value, rnr);
    }
    settleRc(io, e, type, rc, id, ch, (flags & XDI_EFLAG_FLOW_OK) != 0, false, calledBack);
    e->RNR = rnr;
    return 0;
}

// One return-code buffer at `b`, which the window holds: handled and
// handed back to the card. The link of the next.
template <class Buf>
[[gnu::always_inline]] inline uint16_t rcBuffer(XdiIoContext* io, Window& w, const Buf& buf, uint32_t b,
                                                Known& known) {
    uint8_t rc = buf.byte(XDI_BUF_CODE);
    if (!rc) return buf.word(XDI_BUF_LINK);
    bool calledBack = false;
    if constexpr (std::is_same_v<Buf, InPlace>) {
        handleRc(io, rc, buf.byte(XDI_BUF_ID), RcInPlace{buf.p}, known, calledBack);
    } else {
        const uint8_t id = buf.byte(XDI_BUF_ID);
        const RcRead f{buf.byte(XDI_BUF_CH), buf.word(XDI_BUF_REF), buf.dword(XDI_BUF_RC_VALUE),
                       buf.dword(XDI_BUF_RC_ADDR)};
        handleRc(io, rc, id, f, known, calledBack);
    }
    if (!calledBack) {
        buf.setByte(XDI_BUF_CODE, 0);
        return buf.word(XDI_BUF_LINK);
    }
    known = Known{};
    w = Window(io);
    const CardBuffer after(io, w, b, XDI_BUF_RC_ADDR + 4);
    after.setByte(XDI_BUF_CODE, 0);
    return after.word(XDI_BUF_LINK);
}

[[gnu::noinline]] uint16_t rcBufferThroughAccessors(XdiIoContext* io, Window& w, uint32_t b, Known& known) {
    return rcBuffer(io, w, ThroughAccessors{io, b}, b, known);
}

} // namespace

int xdiRcHandler(XdiIoContext* io, uint8_t rc, uint8_t id, uint8_t ch, uint16_t ref, uint32_t value,
                 uint32_t address) {
    bool calledBack = false;
    Known known;
    return handleRc(io, rc, id, RcRead{ch, ref, value, address}, known, calledBack);
}

// ---- indications ---------------------------------------------------------------------------------

namespace {

[[gnu::noinline, gnu::cold]] int dropArea(const XdiIoContext* io, uint8_t id, uint32_t length) {
    DBG_F("XDI: A%d Id=0x%x receive area length %u outside the window - dropped",
          static_cast<int>(io->adapter->slot), id, length);
    return 0;
}

[[gnu::noinline, gnu::cold]] int dropLength(const XdiIoContext* io, uint8_t id, uint32_t length) {
    DBG_F("XDI: A%d Id=0x%x indication length %u too long - dropped", static_cast<int>(io->adapter->slot), id, length);
    return 0;
}

// The page of the DMA map entry that an entity receiving by DMA names, with
// its data length checked against the page; null (logged) when the entry or
// the length is bad: the card's word is outside input.
[[gnu::noinline]] const uint8_t* rxDmaPage(const XdiIoContext* io, uint8_t id, uint32_t entry, uint32_t& length) {
    auto* map = static_cast<DmaMapEntry*>(io->adapter->dmaMap);
    const auto* page = entry <= 0x7FFFFFFFu ? static_cast<const uint8_t*>(
                                                  wmpDmaMapGetEntry(map, static_cast<int>(entry), nullptr, nullptr))
                                            : nullptr;
    if (!page) {
        DBG_F("XDI: A%d Id=0x%x receive DMA entry %u not in the map - dropped", static_cast<int>(io->adapter->slot),
              id, entry);
        return nullptr;
    }
    length = static_cast<uint32_t>(page[0] | (page[1] << 8));
    if (length > kDmaPageSize - 4) {
        DBG_F("XDI: A%d Id=0x%x receive DMA entry %u length %u too long - dropped",
              static_cast<int>(io->adapter->slot), id, entry, length);
        return nullptr;
    }
    return page + 4;
}

// The look-ahead call for the first buffer of an indication: the entity
// sees what the look-ahead holds and answers with its RNR and receive
// buffers. The handler's answer, or -1 when the data are to be copied.
[[gnu::noinline]] int lookAheadCall(XdiIoContext* io, ENTITY* e, uint8_t ind, uint8_t id, uint8_t ch, uint8_t type,
                                    bool continues, uint8_t realInd, uint16_t total, bool area,
                                    const uint8_t* hostData, uint32_t src, uint32_t length, uint32_t lengthOffset) {
    IoAdapter* a = io->adapter;
    if (continues) {
        e->Ind = realInd;
        e->RState = IDI_RSTATE_MORE;
    } else {
        e->Ind = ind;
        e->RState = IDI_RSTATE_COMPLETE;
    }
    e->RDataLen = total;
    if (area) {
        uint16_t copy = length > kXdiReqDataMax ? kXdiReqDataMax : static_cast<uint16_t>(length);
        e->RDataLen = static_cast<uint16_t>(length);
        a->lookAhead[0] = static_cast<uint8_t>(copy);
        a->lookAhead[1] = static_cast<uint8_t>(copy >> 8);
        if (hostData)
            std::memcpy(a->lookAhead + 2, hostData, copy);
        else
            readBlock(io, src, a->lookAhead + 2, copy);
        e->RState = copy == length ? IDI_RSTATE_COMPLETE : IDI_RSTATE_MORE;
        e->RData = a->lookAhead;
    } else {
        readLookAhead(io, lengthOffset, e);
    }
    e->RNum = 0;
    xdiEntityCallback(e);
    xdiLogInd(io, id, ch, ind, type, e->RNR, 1);
    if (e->RNR == IDI_RNR_NOT_READY) {
        e->RNR = 0;
        return 1;
    }
    if (e->RNR == IDI_RNR_ACCEPT && e->RNum == 0) {
        xdiLogInd(io, id, ch, ind, type, 0, 2);
        return 0;
    }
    e->RIndex = 0;
    e->RPos = 0;
    return -1;
}

// The last buffer of an indication is in: the entity gets it whole.
[[gnu::noinline]] void completeInd(XdiIoContext* io, ENTITY* e, uint8_t ind, uint8_t id, uint8_t ch, uint8_t type) {
    const uint8_t index = e->RIndex, num = e->RNum;
    const uint16_t pos = e->RPos;
    if (index < num && e->RBufs) e->RBufs[index].length = pos;
    uint8_t filled = index < num ? static_cast<uint8_t>(index + (pos ? 1 : 0)) : num;
    e->RNum = filled;
    e->RIndex = 0xFF;
    e->Ind = ind;
    e->RState = IDI_RSTATE_COPIED;
    xdiLogInd(io, id, ch, ind, type, 0, 3);
    xdiEntityCallback(e);
}

// Copies a buffer's data (`length` bytes at `src`, in place at `data`
// when the window holds them) into the entity's receive buffers from where
// the last copy stopped.
[[gnu::noinline]] void copyInAcross(XdiIoContext* io, ENTITY* e, uint32_t src, const uint8_t* data,
                                    uint32_t length) {
    IdiBuffer* const bufs = e->RBufs;
    const uint8_t num = e->RNum;
    uint8_t index = e->RIndex;
    uint16_t pos = e->RPos;
    uint32_t done = 0;
    while (done < length && bufs) {
        if (index < num && pos >= bufs[index].length) {
            ++index;
            pos = 0;
        }
        if (index >= num) break;
        IdiBuffer& b = bufs[index];
        uint32_t room = b.length - pos;
        uint32_t take = room < length - done ? room : length - done;
        if (b.data) {
            if (data)
                std::memcpy(b.data + pos, data + done, take);
            else
                readBlock(io, src + done, b.data + pos, static_cast<uint16_t>(take));
        }
        pos = static_cast<uint16_t>(pos + take);
        done += take;
    }
    e->RIndex = index;
    e->RPos = pos;
}

// The same, in line for the usual case of data that the current receive
// buffer holds whole: one copy, and the buffer's position moves on.
[[gnu::always_inline]] inline void copyIn(XdiIoContext* io, ENTITY* e, uint32_t src, const uint8_t* data,
                                          uint32_t length) {
    IdiBuffer* const bufs = e->RBufs;
    const uint8_t index = e->RIndex;
    if (length && bufs && index < e->RNum) {
        IdiBuffer& b = bufs[index];
        const uint16_t pos = e->RPos;
        if (pos < b.length && static_cast<uint32_t>(b.length - pos) >= length) {
            if (b.data) {
                if (data)
                    std::memcpy(b.data + pos, data, length);
                else
                    readBlock(io, src, b.data + pos, static_cast<uint16_t>(length));
            }
            e->RPos = static_cast<uint16_t>(pos + length);
            return;
        }
    }
    copyInAcross(io, e, src, data, length);
}

// The fields of an indication buffer beyond its code and Id, as the
// handler asks for them: read in place, or read before (through the
// accessors, or given) but for the buffer's length, read from `lengthField`.
struct IndInPlace {
    const uint8_t* p;
    uint8_t code() const { return p[XDI_BUF_CODE]; }
    uint8_t id() const { return p[XDI_BUF_ID]; }
    uint8_t ch() const { return p[XDI_BUF_CH]; }
    uint8_t realInd() const { return p[XDI_BUF_IND_REAL]; }
    uint16_t total() const { return static_cast<uint16_t>(p[XDI_BUF_IND_TOTAL] | (p[XDI_BUF_IND_TOTAL + 1] << 8)); }
    uint16_t length() const { return static_cast<uint16_t>(p[XDI_BUF_LENGTH] | (p[XDI_BUF_LENGTH + 1] << 8)); }
};
template <class LengthField> struct IndRead {
    uint8_t code_, id_, ch_, realInd_;
    uint16_t total_;
    LengthField lengthField;
    uint8_t code() const { return code_; }
    uint8_t id() const { return id_; }
    uint8_t ch() const { return ch_; }
    uint8_t realInd() const { return realInd_; }
    uint16_t total() const { return total_; }
    uint16_t length() const { return lengthField.word(0); }
};

// The indication handler; the dispatcher has it in line and hands it the
// window its buffer was found in and the buffer's fields, its length at
// card offset `lengthOffset`. Fields read in place are read where they are
// used (the buffer is the host's until it is handed back). `calledBack` is
// set when the entity's callback ran.
template <class Fields>
[[gnu::always_inline]] inline int handleInd(XdiIoContext* io, const Window& w, const Fields& f,
                                            uint32_t lengthOffset, Known& known, bool& calledBack) {
    DBG_R("<A%d Id=0x%x Ind=0x%x", static_cast<int>(io->adapter->slot), f.id(), f.code());
    if (known.id != f.id()) {
        const uint8_t n = io->idMap[f.id()];
        ENTITY* const e = n ? xdiEntityGet(io, n) : nullptr;
        if (!e) [[unlikely]]
            return 2;
        known = Known{f.id(), n, typeOf(io, n), e};
    }
    ENTITY* const e = known.e;
    const uint8_t type = known.type;
    e->IndCh = f.ch();
    xdiLogInd(io, f.id(), f.ch(), f.code(), type, 0, 0);
    const uint8_t cont = e->MoreInd;
    const bool continues = cont && f.code() == cont;

    // Where this buffer's data are: a DMA map entry's page, the receive
    // area or the buffer itself.
    uint32_t src = lengthOffset + 2;
    uint32_t length = f.length();
    const uint32_t area = io->dmaHigh[f.id()];
    const uint8_t* dmaData = nullptr;
    if (io->entityFlags[known.n] & XDI_EFLAG_RX_DMA) [[unlikely]] {
        dmaData = rxDmaPage(io, f.id(), area, length);
        if (!dmaData) return 0;
    } else if (area) [[unlikely]] {
        length = readU32(io, area) & 0xFFFF;
        src = area + 4;
        if (!w.holds(src, length)) return dropArea(io, f.id(), length);
    } else if (length > kXdiReqDataMax || !w.holds(src, length)) [[unlikely]] {
        return dropLength(io, f.id(), length);
    }

    const uint8_t* data = dmaData ? dmaData : w.blockPlace(src);
    if (e->RIndex == 0xFF) {
        calledBack = true;
        int r = lookAheadCall(io, e, f.code(), f.id(), f.ch(), type, continues, f.realInd(), f.total(),
                              dmaData || area, dmaData, src, length, lengthOffset);
        if (r >= 0) return r;
        // The window is taken again after the callback (the page stays).
        if (!dmaData) data = Window(io).blockView(src, length);
    }
    if (e->RNR == IDI_RNR_DISCARD) {
        if (!continues) {
            e->RIndex = 0xFF;
            e->RNR = 0;
        }
        return 0;
    }
    copyIn(io, e, src, data, length);
    if (!continues) {
        calledBack = true;
        completeInd(io, e, f.code(), f.id(), f.ch(), type);
    }
    return 0;
}

// One waiting indication buffer at `b`, which the window holds: handled, or
// handed back for the entity that answered not ready. The link of the next.
template <class Buf>
[[gnu::always_inline]] inline uint16_t indBuffer(XdiIoContext* io, Window& w, const Buf& buf, uint32_t b,
                                                 int& notReadyId, Known& known) {
    uint8_t id = buf.byte(XDI_BUF_ID);
    if (notReadyId == id) {
        buf.setByte(XDI_BUF_CODE, 0);
        buf.setByte(XDI_BUF_RNR, 1);
        return buf.word(XDI_BUF_LINK);
    }
    uint8_t ind = buf.byte(XDI_BUF_CODE);
    if (!ind) return buf.word(XDI_BUF_LINK);
    notReadyId = -1;
    bool calledBack = false;
    int r;
    if constexpr (std::is_same_v<Buf, InPlace>) {
        r = handleInd(io, w, IndInPlace{buf.p}, b + XDI_BUF_LENGTH, known, calledBack);
    } else {
        const IndRead<ThroughAccessors> f{ind,
                                          id,
                                          buf.byte(XDI_BUF_CH),
                                          buf.byte(XDI_BUF_IND_REAL),
                                          buf.word(XDI_BUF_IND_TOTAL),
                                          ThroughAccessors{io, b + XDI_BUF_LENGTH}};
        r = handleInd(io, w, f, b + XDI_BUF_LENGTH, known, calledBack);
    }
    if (!calledBack) {
        if (r == 1) {
            DBG_0("RNR");
            buf.setByte(XDI_BUF_CODE, 0);
            notReadyId = id;
            buf.setByte(XDI_BUF_RNR, 1);
        }
        return buf.word(XDI_BUF_LINK);
    }
    known = Known{};
    w = Window(io);
    const CardBuffer after(io, w, b, XDI_BUF_DATA);
    if (r == 1) {
        DBG_0("RNR");
        after.setByte(XDI_BUF_CODE, 0);
        notReadyId = id;
        after.setByte(XDI_BUF_RNR, 1);
    }
    return after.word(XDI_BUF_LINK);
}

[[gnu::noinline]] uint16_t indBufferThroughAccessors(XdiIoContext* io, Window& w, uint32_t b, int& notReadyId,
                                                    Known& known) {
    return indBuffer(io, w, ThroughAccessors{io, b}, b, notReadyId, known);
}

} // namespace

int xdiIndHandler(XdiIoContext* io, uint8_t ind, uint8_t id, uint8_t ch, uint32_t lengthOffset, uint8_t realInd,
                  uint16_t total) {
    const Window w(io);
    bool calledBack = false;
    const IndRead<CardBuffer> f{ind, id, ch, realInd, total, CardBuffer(io, w, lengthOffset, 2)};
    Known known;
    return handleInd(io, w, f, lengthOffset, known, calledBack);
}

// ---- dispatch ------------------------------------------------------------------------------------

namespace {

// The waiting return codes, `count` of them from the link at offset 2.
[[gnu::noinline]] void returnCodePass(XdiIoContext* io, Window& w, uint8_t count) {
    DBG_0("#Rc=%x", count);
    Known known;
    uint16_t link = CardBuffer(io, w, 0, XDI_COM_IND_COUNT + 1).word(XDI_COM_RC_FIRST);
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t b = bufferAt(link);
        if (!w.holds(b, XDI_BUF_RC_ADDR + 4)) [[unlikely]] {
            DBG_F("XDI: A%d bad return code link 0x%x - dropped", static_cast<int>(io->adapter->slot), link);
            break;
        }
        if (uint8_t* p = w.place(b))
            link = rcBuffer(io, w, InPlace{p}, b, known);
        else
            link = rcBufferThroughAccessors(io, w, b, known);
    }
    CardBuffer(io, w, 0, XDI_COM_IND_COUNT + 1).setByte(XDI_COM_RC_COUNT, 0);
}

// The waiting indications, `count` of them from `link`.
[[gnu::noinline]] void indicationPass(XdiIoContext* io, Window& w, uint8_t count, uint16_t link) {
    DBG_0("#Ind=%x", count);
    int notReadyId = -1;
    Known known;
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t b = bufferAt(link);
        if (!w.holds(b, XDI_BUF_DATA)) [[unlikely]] {
            DBG_F("XDI: A%d bad indication link 0x%x - dropped", static_cast<int>(io->adapter->slot), link);
            break;
        }
        if (uint8_t* p = w.place(b))
            link = indBuffer(io, w, InPlace{p}, b, notReadyId, known);
        else
            link = indBufferThroughAccessors(io, w, b, notReadyId, known);
    }
    CardBuffer(io, w, 0, XDI_COM_IND_COUNT + 1).setByte(XDI_COM_IND_COUNT, 0);
}

} // namespace

int xdiDpcDispatch(XdiIoContext* io) {
    Window w(io);
    if (uint8_t count = CardBuffer(io, w, 0, XDI_COM_IND_COUNT + 1).byte(XDI_COM_RC_COUNT)) {
        returnCodePass(io, w, count);
        xdiSendReq(io);
        w = Window(io); // the request pass called out
    }
    const CardBuffer inds(io, w, 0, XDI_COM_IND_COUNT + 1);
    if (uint8_t count = inds.byte(XDI_COM_IND_COUNT)) indicationPass(io, w, count, inds.word(XDI_COM_IND_FIRST));
    return 0;
}

namespace {

// The interrupt flag in place on a memory-mapped card (null: through the
// accessors).
uint8_t* interruptFlag(const XdiIoContext* io) {
    return io->mem.memAddress == memAddress && inRam(io, XDI_COM_INT_FLAG, 1) ? io->adapter->ram + XDI_COM_INT_FLAG
                                                                               : nullptr;
}

} // namespace

uint8_t xdiTestInterrupt(XdiIoContext* io) {
    if (const uint8_t* flag = interruptFlag(io)) return *flag;
    return io->mem.readByte(io, XDI_COM_INT_FLAG);
}

void xdiClearInterrupt(XdiIoContext* io) {
    if (uint8_t* flag = interruptFlag(io))
        *flag = 0;
    else
        io->mem.writeByte(io, XDI_COM_INT_FLAG, 0);
}

// ---- deferred calls -----------------------------------------------------------------------------

void xdiDataDpc(IoAdapter* a) {
    if (__atomic_add_fetch(&a->dpcRunCount, 1, __ATOMIC_SEQ_CST) != 1) return;
    XdiIoContext* io = &a->io;
    do {
        // The shared-memory engine's own operations are called directly.
        const XdiIoByteOp test = a->testInterrupt;
        if (test && (test == xdiTestInterrupt ? xdiTestInterrupt(io) : test(io))) {
            if (!a->notAvailable && !a->stopReceived && a->dispatch) a->dispatch(io);
            const XdiIoOp clear = a->clearInterrupt;
            if (clear == xdiClearInterrupt)
                xdiClearInterrupt(io);
            else if (clear)
                clear(io);
        }
        const XdiIoOp out = a->requestOut;
        if (out == xdiSendReq)
            xdiSendReq(io);
        else if (out)
            out(io);
    } while (__atomic_sub_fetch(&a->dpcRunCount, 1, __ATOMIC_SEQ_CST) > 0);

    // Only a waiting PCM request (states 1 and 2) has anything to exchange.
    // Its state is set under the data lock before the deferred call is
    // queued, so a run that reads another state here leaves the exchange to
    // the run that request queues.
    uint32_t pending = __atomic_load_n(&a->pcmState, __ATOMIC_ACQUIRE);
    if (pending != 1 && pending != 2) return;
    vesk_os_lock_enter(&a->dataLock, nullptr, "data_dpc");
    uint32_t at = static_cast<uint32_t>(a->interfaceOffset);
    if (a->pcmState == 1 && a->pcmRequest) {
        io->mem.writeByte(io, at + 1, 0);
        io->mem.writeByte(io, at, a->pcmRequest[2]);
        a->pcmState = 2;
    } else if (a->pcmState == 2 && a->pcmRequest && io->mem.readByte(io, at + 1)) {
        io->mem.readBlock(io, at, a->pcmRequest + 2, 144);
        a->pcmState = 3;
    }
    vesk_os_lock_leave(&a->dataLock, nullptr, "data_dpc");
}

void xdiDpcRoutine(VeskDpc*, void* context) {
    auto* a = static_cast<IoAdapter*>(context);
    if (!a) {
        DBG_F("XDI:xdiDpcRoutine - Parameter error");
        return;
    }
    if (!a->features) {
        DBG_L("XDI:xdiDpcRoutine - %s runs as debugbuffer", a->Name);
        return;
    }
    xdiDataDpc(a);
}

void xdiUseSharedMemory(IoAdapter* a) {
    a->io.adapter = a;
    a->io.mem = kMemoryMapped;
    a->requestOut = xdiSendReq;
    a->dispatch = [](XdiIoContext* io) { xdiDpcDispatch(io); };
    a->testInterrupt = xdiTestInterrupt;
    a->clearInterrupt = xdiClearInterrupt;
}
