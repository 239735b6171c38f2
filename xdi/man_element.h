// The management request element that names one variable of a card's
// management tree (path and value), as the card trace, the configuration
// through the management entity and the multiplexer management send it:
// 0x7F, length, 0x80, 0, 0, 0, value length, path length, the path without
// terminator, the value, and one 0 byte that ends the element list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Bytes a request element adds to path and value.
constexpr size_t kXdiManElementFrame = 9;
// One management request fits this transmit area.
constexpr size_t kXdiManTransmitArea = 128;

// Writes the element into out (room for cap bytes); returns its length, or 0
// when it does not fit.
inline size_t xdiManElement(uint8_t* out, size_t cap, const char* path, size_t pathLength, const uint8_t* value,
                            size_t valueLength) {
    size_t total = kXdiManElementFrame + pathLength + valueLength;
    if (!out || total > cap || pathLength + valueLength + 6 > 0xFF) return 0;
    out[0] = 0x7F;
    out[1] = uint8_t(pathLength + valueLength + 6);
    out[2] = 0x80;
    out[3] = out[4] = out[5] = 0;
    out[6] = uint8_t(valueLength);
    out[7] = uint8_t(pathLength);
    if (pathLength) std::memcpy(out + 8, path, pathLength);
    if (valueLength) std::memcpy(out + 8 + pathLength, value, valueLength);
    out[8 + pathLength + valueLength] = 0;
    return total;
}

#include "records/idi.h"

// An answer for an entity whose owner is gone: nothing is kept, an
// indication is discarded.
inline void xdiManDiscard(ENTITY* e) {
    e->Rc = e->Ind = e->RNum = 0;
    if (e->RState != IDI_RSTATE_COPIED) e->RNR = IDI_RNR_DISCARD;
}

// The look-ahead of an indication with more data to come: the receive area
// is offered; false (and the indication discarded) when it is too small.
inline bool xdiManOfferArea(ENTITY* e, IdiBuffer* buffer, uint8_t* area, size_t size) {
    if (e->RDataLen > size) {
        e->RNR = IDI_RNR_DISCARD;
        return false;
    }
    *buffer = IdiBuffer{uint16_t(size), {}, area};
    e->RBufs = buffer;
    e->RNum = 1;
    return true;
}

// The bytes of a look-ahead that holds the whole indication (its u16 length
// first), bounded by what a look-ahead can hold.
inline uint32_t xdiManLookAheadLength(const ENTITY* e) {
    if (!e->RData) return 0;
    uint32_t n = uint32_t(e->RData[0] | e->RData[1] << 8);
    return n > IDI_LOOKAHEAD_MAX ? uint32_t(IDI_LOOKAHEAD_MAX) : n;
}

// Prepares the ASSIGN of a management entity (type 0xE0): the entity is
// cleared; the transmit buffer holds `assignLength` bytes of the transmit
// area, the receive buffer `receiveLength` bytes of the receive area; the
// owner's instance goes into the first user word.
inline void xdiManPrepareAssign(ENTITY* e, IdiCallbackFunc callback, uint32_t instance, IdiBuffer* xbuf,
                                uint8_t* xarea, uint16_t assignLength, IdiBuffer* rbuf, uint8_t* rarea,
                                uint16_t receiveLength) {
    std::memset(e, 0, sizeof *e);
    e->Req = ASSIGN;
    e->ReqCh = 0;
    e->Id = 0xE0;
    e->XCount = 1;
    e->RNum = 1;
    e->callback = callback;
    e->user[0] = uint16_t(instance);
    *xbuf = IdiBuffer{assignLength, {}, xarea};
    *rbuf = IdiBuffer{receiveLength, {}, rarea};
    e->XBufs = xbuf;
    e->RBufs = rbuf;
}
