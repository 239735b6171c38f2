/*
 * Each message sits in one contiguous piece, and its header flags carry it from reserved through
 * complete and taken to freed. Freeing only sets flags: the space comes back when a later peek
 * moves read past freed messages at the head, so one freed out of order waits for those before it.
 * The wrap mark shows where the data of the upper part ends, and it tells a full ring from an
 * empty one when read equals write.
 */
#include "ial/msg_queue.h"

#include "ial/ial_trace.h"

#include <cstring>

namespace {

// Room is computed from the low 16 bits of the positions: a ring larger than
// 64 KB sees less room than it has, never more.
uint16_t room(const uint8_t* hi, const uint8_t* lo) {
    return static_cast<uint16_t>(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(hi)) -
                                 static_cast<uint16_t>(reinterpret_cast<uintptr_t>(lo)));
}

void* place(MsgQueue* q, uint32_t length, uint16_t size) {
    auto* h = reinterpret_cast<MsgHeader*>(q->write);
    h->length = static_cast<uint16_t>(length);
    // Clear flags hold the consumer at this message until it is completed, even when later ones
    // are ready.
    h->flags = 0;
    h->unused = 0;
    q->write += size;
    return reinterpret_cast<uint8_t*>(h) + MSGQ_HEADER;
}

} // namespace

void queueInit(MsgQueue* q, void* storage, uint32_t size) {
    if (!q) {
        IAL_F("queueInit - (Null) queue ptr, expect some trouble");
        return;
    }
    q->base = static_cast<uint8_t*>(storage);
    uintptr_t b = reinterpret_cast<uintptr_t>(storage);
    // An address ending in 5 skips 3 bytes; the outer mask turns the 8 of an aligned address into
    // 0.
    uint32_t skip = static_cast<uint32_t>((8 - (b & 7)) & 7);
    q->start = q->base + skip;
    q->capacity = size > skip ? size - skip : 0;
    q->end = q->start + q->capacity;
    q->read = q->write = q->start;
    q->wrap = nullptr;
}

void queueReset(MsgQueue* q) {
    if (!q) return;
    q->read = q->write = q->start;
    q->wrap = nullptr;
}

void* queueAllocMsg(MsgQueue* q, uint32_t length) {
    // A length this large would wrap the 16-bit reservation and the producer
    // would write past the space it got: refuse it.
    if (length > MSGQ_MAX_LENGTH) {
        IAL_F("queueAllocMsg ==> no chance to alloc %u bytes", length);
        return nullptr;
    }
    // Header plus payload, rounded up to 8: 8 bytes take 16, 9 take 24, and the longest payload
    // takes 0xFFF8.
    uint16_t size = static_cast<uint16_t>(queueMsgSize(length));
    if (!q) {
        IAL_F("queueAllocMsg ==> no chance to alloc %d bytes", size);
        return nullptr;
    }
    if (size > q->capacity) {
        IAL_F("queueAllocMsg ==> avail %ld need %d", static_cast<long>(q->capacity), size);
        return nullptr;
    }
    uint16_t a = 0, b = 0;
    if (q->write > q->read) {
        uint16_t tail = room(q->end, q->write);
        if (size <= tail) return place(q, length, size);
        uint16_t head = room(q->read, q->start);
        // An exact fit is allowed: write then meets read with wrap set, which means full.
        if (size <= head) {
            q->wrap = q->write;
            q->write = q->start;
            return place(q, length, size);
        }
        a = head;
        b = tail;
    } else if (q->write == q->read) {
        // An empty ring has both positions at start, so the capacity check above is enough.
        if (!q->wrap) return place(q, length, size);
        a = b = 0; // full
    } else {
        uint16_t r = room(q->read, q->write);
        if (size <= r) return place(q, length, size);
        a = r;
        b = 0;
    }
    IAL_F("queueAllocMsg ==> %d / %d free - need %d", a, b, size);
    return nullptr;
}

void* queuePeekMsg(MsgQueue* q, uint32_t* length) {
    if (!q) {
        IAL_E("queuePeekMsg ==> queue empty");
        return nullptr;
    }
    for (;;) {
        if (q->read == q->write && !q->wrap) return nullptr;
        auto* h = reinterpret_cast<MsgHeader*>(q->read);
        // An unfinished head blocks everything behind it, which keeps the order of reservation.
        if (!(h->flags & MSGQ_COMPLETE)) return nullptr;
        if (h->flags & MSGQ_FREED) {
            h->flags = MSGQ_COMPLETE | MSGQ_FREED;
            q->read += queueMsgSize(h->length);
            if (q->wrap) {
                if (q->read >= q->wrap) {
                    q->read = q->start;
                    q->wrap = nullptr;
                }
            } else if (q->read >= q->write) {
                // Rewinding the emptied ring gives the next message the whole capacity in one
                // piece.
                q->read = q->write = q->start;
            }
            continue;
        }
        // Until the taken head is freed, further peeks return null, so one message is out at a
        // time.
        if (h->flags & MSGQ_TAKEN) return nullptr;
        h->flags |= MSGQ_TAKEN;
        if (length) *length = h->length;
        return q->read + MSGQ_HEADER;
    }
}

void queueVisitMsgs(MsgQueue* q, MsgVisitor visit, void* context) {
    if (!q || !visit || queueIsEmpty(q)) return;
    // From read to the wrap mark (or write), then from start to write.
    uint8_t* p = q->read;
    uint8_t* stop = q->wrap ? q->wrap : q->write;
    bool second = !q->wrap;
    for (;;) {
        if (p >= stop) {
            if (second) return;
            second = true;
            p = q->start;
            stop = q->write;
            continue;
        }
        auto* h = reinterpret_cast<MsgHeader*>(p);
        const uint32_t size = queueMsgSize(h->length);
        // Unlike the peek, the walk steps over unfinished messages and goes on behind them.
        if ((h->flags & (MSGQ_COMPLETE | MSGQ_FREED | MSGQ_TAKEN)) == MSGQ_COMPLETE)
            visit(q, p + MSGQ_HEADER, h->length, context);
        p += size;
    }
}
