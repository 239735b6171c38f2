// The port driver's entry ring.
#include "portdriver/msgq.h"

#include "records/le_bytes.h"

#include <cstring>

namespace {

// Keeps variable-length entries in order inside a buffer lent by the caller, moving only pointers
// and two-byte headers. A writer reserves space, fills it and commits it; the reader peeks at the
// oldest entry and frees it when done. Entries lie in one run from read to write, or, once wrap is
// set, in an upper run from read to wrap followed by a lower run from base to write. Equal read
// and write pointers therefore mean empty without wrap and full with it.
uint16_t lengthAt(const uint8_t* p) {
    return le::rd16(p) & kMsgqMaxPayload;
}

bool isEmpty(const MsgQueue* q) {
    return q->read == q->write && !q->wrap;
}

bool isFull(const MsgQueue* q) {
    return q->read == q->write && q->wrap;
}

} // namespace

// A null buffer gives size 0, so msgqFits refuses even an empty entry, whose footprint is 2.
void msgqInit(MsgQueue* q, void* buffer, uint32_t size) {
    q->size = buffer ? size : 0;
    q->base = static_cast<uint8_t*>(buffer);
    q->end = q->base + q->size;
    q->read = q->write = q->base;
    q->wrap = nullptr;
    q->count = 0;
}

void msgqReset(MsgQueue* q) {
    q->read = q->write = q->base;
    q->end = q->base + q->size;
    q->wrap = nullptr;
    q->count = 0;
}

int msgqFits(const MsgQueue* q, uint32_t n) {
    if (n > kMsgqMaxPayload) return 0;
    uint32_t d = msgqFootprint(n);
    // An empty queue has both pointers back at base, so the whole buffer is on offer here.
    if (isEmpty(q)) return d <= q->size;
    if (isFull(q)) return 0;
    if (q->write > q->read) return uint32_t(q->end - q->write) >= d || uint32_t(q->read - q->base) >= d;
    return uint32_t(q->read - q->write) >= d;
}

namespace {

// Moves the write side over an entry of payload n that msgqFits has allowed;
// returns where the entry's header goes.
uint8_t* place(MsgQueue* q, uint32_t n) {
    uint32_t d = msgqFootprint(n);
    // Entries stay contiguous: if the top is too short, the tail is left unused and wrap marks
    // where the upper run ends. In a wrapped queue this branch is not taken, because msgqFits has
    // already found d bytes below read.
    if (uint32_t(q->end - q->write) < d) {
        q->wrap = q->write;
        q->write = q->base;
    }
    uint8_t* at = q->write;
    q->write += d;
    q->count += n;
    return at;
}

} // namespace

uint8_t* msgqReserve(MsgQueue* q, uint32_t n) {
    if (!msgqFits(q, n)) return nullptr;
    uint8_t* at = place(q, n);
    le::wr16(at, uint16_t(n | kMsgqPending));
    return at + 2;
}

int msgqFitsSplit(const MsgQueue* q, uint32_t n, uint32_t piece, uint32_t extra) {
    if (!piece) return 0;
    // The trial runs on a copy of the record; place changes pointers and counts but does not touch
    // the buffer, so the real queue stays as it was.
    MsgQueue c = *q;
    while (n) {
        uint32_t k = n < piece ? n : piece;
        if (!msgqFits(&c, k + extra)) return 0;
        place(&c, k + extra);
        n -= k;
    }
    return 1;
}

void msgqCommit(uint8_t* payload) {
    // The header is little-endian, so the byte just before the payload holds bit 15.
    payload[-1] &= 0x7F;
}

int msgqPut(MsgQueue* q, const void* data, uint32_t n) {
    uint8_t* p = msgqReserve(q, n);
    if (!p) return 0;
    if (n) std::memcpy(p, data, n);
    msgqCommit(p);
    return 1;
}

uint8_t* msgqPeek(const MsgQueue* q, uint32_t* length) {
    if (isEmpty(q)) return nullptr;
    uint16_t h = le::rd16(q->read);
    // A pending entry at the head hides committed ones behind it, which keeps the order of
    // reservation.
    if (h & kMsgqPending) return nullptr;
    if (length) *length = h;
    return q->read + 2;
}

void msgqFree(MsgQueue* q) {
    if (isEmpty(q)) return;
    uint16_t n = lengthAt(q->read);
    q->read += msgqFootprint(n);
    q->count -= n;
    if (q->wrap) {
        if (q->read >= q->wrap) {
            q->read = q->base;
            q->wrap = nullptr;
        }
    } else if (q->read >= q->write) {
        q->read = q->write = q->base;
    }
    if (!q->wrap && q->read == q->write) q->read = q->write = q->base;
}

// Steps from payload to payload, starting at the oldest for a null entry. Unlike msgqPeek it also
// returns pending entries.
uint8_t* msgqNext(const MsgQueue* q, const uint8_t* entry) {
    if (!entry) return isEmpty(q) ? nullptr : q->read + 2;
    const uint8_t* p = entry - 2;
    const uint8_t* next = p + msgqFootprint(lengthAt(p));
    if (q->wrap && p >= q->read) {
        if (next < q->wrap) return const_cast<uint8_t*>(next) + 2;
        next = q->base;
    }
    if (next >= q->write) return nullptr;
    return const_cast<uint8_t*>(next) + 2;
}

// Takes an entry out of the middle by sliding later ones down, so payload pointers to those
// entries must be fetched again afterwards.
void msgqRemove(MsgQueue* q, uint8_t* entry) {
    if (isEmpty(q) || !entry) return;
    uint8_t* p = entry - 2;
    uint16_t n = lengthAt(p);
    uint16_t d = msgqFootprint(n);
    if (p == q->read) {
        msgqFree(q);
        return;
    }
    if (p < q->read || !q->wrap) {
        // The lower run of a wrapped queue, or a queue in one run.
        std::memmove(p, p + d, size_t(q->write - (p + d)));
        q->write -= d;
        q->count -= n;
        // The lower run is now empty, so the upper run alone becomes the queue again.
        if (q->wrap && q->write <= q->base) {
            q->write = q->wrap;
            q->wrap = nullptr;
        }
        return;
    }
    // The upper run of a wrapped queue: close the gap, then pull as many whole
    // entries of the lower run up into the free top as fit.
    std::memmove(p, p + d, size_t(q->wrap - (p + d)));
    q->wrap -= d;
    q->count -= n;
    uint16_t gap = uint16_t(q->end - q->wrap);
    uint32_t s = 0;
    while (q->base + s < q->write) {
        uint32_t ed = msgqFootprint(lengthAt(q->base + s));
        if (s + ed > gap) break;
        s += ed;
    }
    if (s) {
        std::memcpy(q->wrap, q->base, s);
        q->wrap += s;
        uint16_t rest = uint16_t(q->write - q->base - s);
        std::memmove(q->base, q->base + s, rest);
        q->write -= s;
    }
    if (q->write <= q->base) {
        q->write = q->wrap;
        q->wrap = nullptr;
    }
}

uint32_t msgqRoom(const MsgQueue* q, uint32_t a, uint32_t* entries) {
    uint32_t f = 0;
    uint32_t t = 0, b = 0;
    bool oneRun = false;
    if (isEmpty(q)) {
        f = q->size & ~1u;
    } else if (isFull(q)) {
        f = 0;
    } else if (q->wrap) {
        f = uint32_t(q->read - q->write);
    } else {
        oneRun = true;
        t = uint32_t(q->end - q->write) & ~1u;
        b = uint32_t(q->read - q->base);
        f = t;
    }
    if (a == 0) {
        if (oneRun) f = t > b ? t : b;
        return f > 2 ? f - 2 : 0;
    }
    uint32_t d = msgqFootprint(a);
    if (oneRun) {
        // The tail r of the top is too short for another entry, so it is swapped for the bottom
        // space if that is larger. With t 100, b 50 and a 30, d is 32 and r is 4; f becomes 146,
        // which gives 4 entries and a rest of 18, or 16 payload bytes.
        uint32_t r = t % d;
        f = b > r ? t - r + b : t;
    }
    if (entries) *entries = f / d;
    uint32_t rest = f % d;
    return rest > 2 ? rest - 2 : 0;
}
