// The DMA exchange of an active controller: request ring, indication ring,
// transmit pages and lent receive buffers (see vidi.h). Everything but the
// start, the stop and the waiting half of the PCM read runs inside the
// controller's data deferred call, which only one caller runs at a time.
#include "xdi/vidi.h"

#include "platform/ndis.h"
#include "records/le_bytes.h"
#include "sys/base/dbg.h"
#include "sys/base/drv_man_os.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/slots.h"
#include "xdi/io_adapter.h"

#include <algorithm>
#include <cstring>

namespace {

// Upper bound on the bytes pcmFragment copies for one read. vidiPcmRead points the destination two
// bytes into its block, so a caller's block needs room for 2 + 144 = 146 bytes.
constexpr uint32_t kPcmAnswer = 144;
// Top bit of pcmPos, set once the first fragment of an answer was taken. The remaining bits hold
// the offset for the next fragment, so 0x80000014 means started, with 20 bytes stored.
constexpr uint32_t kPcmStarted = 0x80000000u;
constexpr uint32_t kReservedPages = 32;

int slotOf(const IoAdapter* a) {
    return static_cast<int>(a->slot);
}

DmaMapEntry* mapOf(IoAdapter* a) {
    return static_cast<DmaMapEntry*>(a->dmaMap);
}

// Counts entries up to the first one with a null va, which ends the table. A null map counts as
// zero.
uint32_t mapCount(const DmaMapEntry* map) {
    uint32_t n = 0;
    if (map)
        while (map[n].va) ++n;
    return n;
}


// ---- queues ----------------------------------------------------------------------------------

void queueClear(VidiQueue& q) {
    q.capacity = kVidiQueueCapacity;
    q.count = 0;
    q.freeCount = kVidiQueueCapacity;
    q.readPos = q.writePos = 0;
}

// Returns false and leaves the queue unchanged when it is full, so the caller decides what happens
// to the value. count and freeCount move in opposite directions and add up to capacity.
bool queuePut(VidiQueue& q, uint16_t v) {
    if (!q.freeCount) return false;
    q.slots[q.writePos] = v;
    q.writePos = static_cast<uint16_t>((q.writePos + 1) % q.capacity);
    ++q.count;
    --q.freeCount;
    return true;
}

// Does not test for an empty queue. A caller must see a nonzero count first, or count and
// freeCount go out of step with the slots.
uint16_t queueGet(VidiQueue& q) {
    uint16_t v = q.slots[q.readPos];
    q.readPos = static_cast<uint16_t>((q.readPos + 1) % q.capacity);
    --q.count;
    ++q.freeCount;
    return v;
}

// A receive buffer the host has done with goes back to the lending queue.
void bufferBack(IoAdapter* a, int index) {
    // Indications with inline data carry index -1, which lets callers hand over their buffer
    // number without testing it.
    if (index < 0) return;
    VidiState& v = a->vidi;
    if (!queuePut(v.bufferAcks, static_cast<uint16_t>(index))) {
        DBG_F("A(%d) ind buffer ack %d lost", slotOf(a), index);
        // The page stays out of use rather than in two places at once.
        return;
    }
    v.pageUse[index] = VIDI_PAGE_RX_HOST;
}

// Queues an Id until acknowledgeIndications puts it into a request entry during the next pass.
// Nothing reaches the card from here directly.
void ackId(IoAdapter* a, uint8_t id) {
    if (!queuePut(a->vidi.indAcks, id)) DBG_F("A(%d) Id:%02x ind ack lost", slotOf(a), id);
}

// ---- transmit pages --------------------------------------------------------------------------

int takeTxPage(IoAdapter* a, uint8_t n) {
    // Takes a page from the shared map and records n as its owner, so that the return code for n
    // can free it. Returns -1 when the map is empty or the page lies outside the tracked range.
    VidiState& v = a->vidi;
    int index = wmpDmaMapAllocEntry(mapOf(a));
    if (index < 0) return -1;
    // Ownership and use are tracked for indices below kVidiTxPages only. A page above that could
    // not be found again by giveBackTxPages or vidiStop, so it goes back at once.
    if (index >= static_cast<int>(kVidiTxPages)) {
        wmpDmaMapFreeEntry(mapOf(a), index);
        return -1;
    }
    v.txOwner[index] = n;
    v.pageUse[index] = VIDI_PAGE_TX;
    ++v.txOut;
    return index;
}

// Every transmit page the card kept for entity number n goes back.
void giveBackTxPages(IoAdapter* a, uint8_t n) {
    VidiState& v = a->vidi;
    // txOut counts the transmit pages still out, which ends the walk early once none are left.
    // Testing pageUse as well as the owner keeps receive buffers, which share the same index
    // range, out of the release.
    for (uint32_t i = 0; i < kVidiTxPages && v.txOut; ++i) {
        if (v.txOwner[i] != n || v.pageUse[i] != VIDI_PAGE_TX) continue;
        v.txOwner[i] = 0;
        v.pageUse[i] = VIDI_PAGE_NONE;
        --v.txOut;
        wmpDmaMapFreeEntry(mapOf(a), static_cast<int>(i));
    }
}

// ---- held indications ------------------------------------------------------------------------

void listAppend(VidiState& v, VidiList& l, uint16_t r) {
    // The lists are chained through record indices in v.rnr, with kVidiNone as the end mark. A
    // record may be in one list at a time because it has a single next field.
    v.rnr[r].next = kVidiNone;
    if (l.tail == kVidiNone)
        l.head = r;
    else
        v.rnr[l.tail].next = r;
    l.tail = r;
}

uint16_t listTake(VidiState& v, VidiList& l) {
    uint16_t r = l.head;
    if (r == kVidiNone) return r;
    l.head = v.rnr[r].next;
    // Taking the last record must reset the tail too. Otherwise the next listAppend would link
    // behind a record that has already left the list.
    if (l.head == kVidiNone) l.tail = kVidiNone;
    v.rnr[r].next = kVidiNone;
    return r;
}

// Puts a record back into the list that fits it: one that owns a block goes to spare with the
// block still attached, the others go to free. Blocks are therefore reused by later long
// indications and freed in vidiStop. The record must already be out of the held list.
void releaseRecord(IoAdapter* a, uint16_t r) {
    VidiState& v = a->vidi;
    RnrEntry& x = v.rnr[r];
    x.retries = 0;
    if (x.block) {
        x.length = 0;
        listAppend(v, v.spare, r);
        return;
    }
    // Only a record whose data stayed in the receive page still owes that page. In the other cases
    // hold() gave it back when it copied the data.
    if (x.length & VIDI_RNR_IN_BUFFER) bufferBack(a, x.buffer);
    x.length = 0;
    listAppend(v, v.free, r);
}

// The flag bits in length tell where hold() put the data: an allocated block, the lent receive
// page, or the record itself.
const uint8_t* recordData(IoAdapter* a, const RnrEntry& x) {
    if (x.length & VIDI_RNR_IN_BLOCK) return x.block;
    if (x.length & VIDI_RNR_IN_BUFFER) return static_cast<const uint8_t*>(mapOf(a)[x.buffer].va);
    return x.data;
}

// Stores a refused indication in a record at the end of the held list and takes over the receive
// buffer, so the caller must not return it again. Short data prefer a free record and fall back to
// a spare one with a block. Long data prefer a spare block, then give a free record a new block.
// The Id is not acknowledged while the record waits; that happens in finish() when a retry
// succeeds. If no record is left, the data are lost and the Id is acknowledged here.
void hold(IoAdapter* a, uint8_t id, uint8_t ind, uint8_t ch, const uint8_t* data, uint16_t length, int buffer) {
    VidiState& v = a->vidi;
    uint16_t r;
    if (length <= sizeof v.rnr[0].data) {
        // The page may go back before the copy below, because bufferBack only queues its index.
        // The card gets the page in lendBuffers, which runs in a later request pass.
        bufferBack(a, buffer);
        if ((r = listTake(v, v.free)) != kVidiNone) {
            std::memcpy(v.rnr[r].data, data, length);
            v.rnr[r].length = length;
        } else if ((r = listTake(v, v.spare)) != kVidiNone) {
            std::memcpy(v.rnr[r].block, data, length);
            v.rnr[r].length = static_cast<uint16_t>(length | VIDI_RNR_IN_BLOCK);
        } else {
            DBG_E("A(%d) ind lost no rnr entrues Id:%02x Ind:%02x IndCh:%02x", slotOf(a), id, ind, ch);
            ackId(a, id);
            return;
        }
    } else if ((r = listTake(v, v.spare)) != kVidiNone) {
        std::memcpy(v.rnr[r].block, data, length);
        v.rnr[r].length = static_cast<uint16_t>(length | VIDI_RNR_IN_BLOCK);
        bufferBack(a, buffer);
    } else if ((r = listTake(v, v.free)) != kVidiNone) {
        // The record keeps this block from now on, so releaseRecord will move it to the spare
        // list. The block has full page size so that it fits any later indication, not just this
        // one.
        v.rnr[r].block = static_cast<uint8_t*>(sys_AllocMem(kVidiPageLength, "vidi"));
        if (v.rnr[r].block) {
            std::memcpy(v.rnr[r].block, data, length);
            v.rnr[r].length = static_cast<uint16_t>(length | VIDI_RNR_IN_BLOCK);
            bufferBack(a, buffer);
        } else {
            // The data wait in the receive buffer, which stays with the host.
            v.rnr[r].buffer = static_cast<uint16_t>(buffer);
            v.rnr[r].length = static_cast<uint16_t>(length | VIDI_RNR_IN_BUFFER);
        }
    } else {
        DBG_E("A(%d) ind lost Id:%02x Ind:%02x IndCh:%02x", slotOf(a), id, ind, ch);
        bufferBack(a, buffer);
        ackId(a, id);
        return;
    }
    RnrEntry& x = v.rnr[r];
    x.id = id;
    x.ind = ind;
    x.indCh = ch;
    listAppend(v, v.held, r);
}

// A removed entity's first held indication goes.
void dropHeld(IoAdapter* a, uint8_t id) {
    VidiState& v = a->vidi;
    uint16_t prev = kVidiNone;
    for (uint16_t r = v.held.head; r != kVidiNone; prev = r, r = v.rnr[r].next) {
        if (v.rnr[r].id != id) continue;
        uint16_t next = v.rnr[r].next;
        if (prev == kVidiNone)
            v.held.head = next;
        else
            v.rnr[prev].next = next;
        // When the removed record was the last one, its predecessor becomes the tail, or kVidiNone
        // if it was also the first.
        if (v.held.tail == r) v.held.tail = prev;
        releaseRecord(a, r);
        // rnrState holds the flow message still to be sent: 1 for not ready, 2 for ready, 0 for
        // none. If the not-ready message is still waiting, the two cancel out and nothing is sent.
        // Otherwise the card may already have been told, so ready must follow.
        if (v.held.head == kVidiNone) v.rnrState = v.rnrState == 1 ? 0 : 2;
        return;
    }
}

// ---- indications -----------------------------------------------------------------------------

// The look-ahead call; returns the user's RNR.
uint8_t offer(IoAdapter* a, ENTITY* e, uint8_t type, uint8_t id, uint8_t ind, uint8_t ch, const uint8_t* data,
              uint16_t length) {
    // Fills the entity for a first callback that shows at most kXdiReqDataMax bytes. RNum and RNR
    // are cleared beforehand, so whatever they hold afterwards is the user's answer: buffers
    // supplied, or a refusal.
    e->Ind = ind;
    e->IndCh = ch;
    e->RDataLen = length;
    e->RNum = 0;
    e->RNR = 0;
    e->RIndex = 0xFF;
    e->RState = length <= kXdiReqDataMax ? IDI_RSTATE_COMPLETE : IDI_RSTATE_MORE;
    uint16_t copy = std::min<uint16_t>(length, kXdiReqDataMax);
    // The look-ahead buffer starts with its byte count, low byte first, and the data follow from
    // offset 2. For 300 bytes shown, the two bytes would be 0x2C and 0x01.
    a->lookAhead[0] = static_cast<uint8_t>(copy);
    a->lookAhead[1] = static_cast<uint8_t>(copy >> 8);
    if (copy) std::memcpy(a->lookAhead + 2, data, copy);
    e->RData = a->lookAhead;
    xdiEntityCallback(e);
    xdiLogInd(&a->io, id, ch, ind, type, e->RNR, 1);
    DBG_V("e->RNR = %d - e->RNum = %d", e->RNR, e->RNum);
    return e->RNR;
}

// Spreads the data over the user's buffers and writes back what was used: each visited buffer's
// length becomes the bytes put in it, and RNum the number visited. With 300 bytes and three
// buffers of 256, the lengths become 256 and 44, RNum becomes 2 and the third buffer is untouched.
void copyToUser(ENTITY* e, const uint8_t* data, uint16_t length) {
    uint32_t left = length, walked = 0;
    for (; walked < e->RNum && left && e->RBufs; ++walked) {
        IdiBuffer& b = e->RBufs[walked];
        uint16_t take = static_cast<uint16_t>(std::min<uint32_t>(left, b.length));
        if (b.data && take) std::memcpy(b.data, data + (length - left), take);
        b.length = take;
        left -= take;
    }
    e->RNum = static_cast<uint8_t>(walked);
    // Empty data visit no buffer, so the first one's length is set to zero here. Otherwise the
    // user would read its capacity as received bytes.
    if (!walked && e->RBufs) e->RBufs[0].length = 0;
}

// Steps after the look-ahead: copy and deliver, or discard. `discard`:
// the user's RNR says the data go.
void finish(IoAdapter* a, ENTITY* e, uint8_t type, uint8_t id, uint8_t ind, uint8_t ch, const uint8_t* data,
            uint16_t length, bool discard) {
    // The second callback comes only when the user supplied buffers and did not discard. With RNum
    // at zero the look-ahead was all the user wanted, and the Id is just acknowledged.
    if (e->RNum && e->RBufs && !discard) {
        ackId(a, id);
        e->Ind = ind;
        copyToUser(e, data, length);
        e->RState = IDI_RSTATE_COPIED;
        xdiLogInd(&a->io, id, ch, ind, type, 0, 3);
        xdiEntityCallback(e);
        return;
    }
    if (!e->RNum) xdiLogInd(&a->io, id, ch, ind, type, 0, 2);
    ackId(a, id);
    e->RNR = 0;
}

// A broken indication entry is dropped. When its Id is an entity's, the
// host is done with it as with a discarded one: the acknowledgement lets the
// card go on with the entity's next indication.
void dropBroken(IoAdapter* a, uint8_t id) {
    if (a->io.idMap[id]) ackId(a, id);
}

// Handles one indication entry: Id, Ind and channel in bytes 0 to 2, and the length in byte 4.
// Inline data start at byte 5. With bit 0x80 set, byte 5 holds a 16-bit length and byte 7 the
// index of a lent page instead. Once a page is claimed, each way out must pass it to bufferBack or
// hold() exactly once, or the card runs short of receive buffers.
void indication(IoAdapter* a, const uint8_t* entry) {
    XdiIoContext* io = &a->io;
    VidiState& v = a->vidi;
    uint8_t id = entry[0], ind = entry[1], ch = entry[2];
    const uint8_t* data = entry + 5;
    uint16_t length = entry[4];
    int buffer = -1;
    if (entry[4] & 0x80) {
        length = le::rd16(entry + 5);
        uint16_t index = le::rd16(entry + 7);
        // The index comes from the card, so it must be in range and name a page that lendBuffers
        // marked as lent. This also catches an index reported twice, since the first report
        // changes the page to VIDI_PAGE_RX_HOST.
        if (index >= kVidiTxPages || v.pageUse[index] != VIDI_PAGE_RX_CARD) {
            DBG_F("A(%d) Ind:%02x for Id:%02x in buffer %u not lent - dropped", slotOf(a), ind, id, index);
            dropBroken(a, id);
            return;
        }
        buffer = index;
        v.pageUse[index] = VIDI_PAGE_RX_HOST;
        if (length > kVidiPageLength) {
            DBG_F("A(%d) Ind:%02x for Id:%02x length %u too long - dropped", slotOf(a), ind, id, length);
            bufferBack(a, buffer);
            dropBroken(a, id);
            return;
        }
        data = static_cast<const uint8_t*>(mapOf(a)[index].va);
    } else if (length > kVidiIndInlineLimit) {
        DBG_F("A(%d) Ind:%02x for Id:%02x inline length %u too long - dropped", slotOf(a), ind, id, length);
        dropBroken(a, id);
        return;
    }
    uint8_t n = io->idMap[id];
    ENTITY* e = n ? xdiEntityGet(io, n) : nullptr;
    if (!e) {
        bufferBack(a, buffer);
        DBG_F("A(%d) unexpected Ind:%02x for Id:%02x", slotOf(a), ind, id);
        return;
    }
    uint8_t type = io->assignType[n];
    xdiLogInd(io, id, ch, ind, type, 0, 0);
    // After a REMOVE was sent, the user is no longer called for indications. The receive buffer
    // still goes back, but no Id acknowledgement is queued.
    if (io->entityFlags[n] & XDI_EFLAG_REMOVE_SENT) {
        bufferBack(a, buffer);
        return;
    }
    uint8_t rnr = offer(a, e, type, id, ind, ch, data, length);
    if (rnr == IDI_RNR_NOT_READY) {
        e->RNR = 0;
        // The card is told not ready only when the held list goes from empty to filled. The list
        // is looked at again afterwards because hold() may have found no record and added nothing.
        bool wasEmpty = v.held.head == kVidiNone;
        hold(a, id, ind, ch, data, length, buffer);
        if (wasEmpty && v.held.head != kVidiNone) v.rnrState = 1;
        return;
    }
    finish(a, e, type, id, ind, ch, data, length, rnr == IDI_RNR_DISCARD || rnr == 3);
    bufferBack(a, buffer);
}

// Offers the held indications again, in their old order. The list is first moved to a local copy,
// so records refused once more can be appended to v.held without being met again in the same run.
// When nothing is held at the end, rnrState 2 makes the next pass report ready.
void retryHeld(IoAdapter* a) {
    XdiIoContext* io = &a->io;
    VidiState& v = a->vidi;
    VidiList list = v.held;
    v.held.head = v.held.tail = kVidiNone;
    for (uint16_t r = listTake(v, list); r != kVidiNone; r = listTake(v, list)) {
        RnrEntry& x = v.rnr[r];
        uint8_t n = io->idMap[x.id];
        ENTITY* e = n ? xdiEntityGet(io, n) : nullptr;
        if (!e) {
            DBG_E("A(%d) failed to map rnrn ind Id:%02x Ind:%02x IndCh:%02x", slotOf(a), x.id, x.ind, x.indCh);
            releaseRecord(a, r);
            continue;
        }
        uint8_t type = io->assignType[n];
        if (type == 0x00) {
            // Entities of type 0x00 are offered only on each fifth retry. The counter goes 1, 2,
            // 3, 4 with the record put back each time, and at 5 it is reset and the offer is made.
            if (++x.retries < 5) {
                listAppend(v, v.held, r);
                continue;
            }
            x.retries = 0;
        }
        uint16_t length = x.length & VIDI_RNR_LENGTH_MASK;
        const uint8_t* data = recordData(a, x);
        uint8_t rnr = offer(a, e, type, x.id, x.ind, x.indCh, data, length);
        if (rnr == IDI_RNR_NOT_READY) {
            e->RNR = 0;
            listAppend(v, v.held, r);
            continue;
        }
        finish(a, e, type, x.id, x.ind, x.indCh, data, length, rnr == IDI_RNR_DISCARD);
        releaseRecord(a, r);
    }
    if (v.held.head == kVidiNone) v.rnrState = 2;
}

// ---- return codes ----------------------------------------------------------------------------

void forget(XdiIoContext* io, uint8_t n, uint8_t id) {
    xdiEntityFree(io, n);
    // A refused assign can carry an Id that belongs to another entity. The comparison keeps that
    // entity's mapping intact.
    if (io->idMap[id] == n) io->idMap[id] = 0;
    io->entityFlags[n] = 0;
}

// Completes a request. An Id found in idMap leads to the entity directly. An unmapped one with a
// return code of 0xE0 to 0xEF is an assign answer, whose channel byte carries the entity number
// that entityRequests put into the request. In both cases the outstanding mark is cleared before
// the callback, so the user may issue its next request from there.
void returnCode(IoAdapter* a, const uint8_t* entry) {
    XdiIoContext* io = &a->io;
    uint8_t id = entry[0], rc = entry[1], ch = entry[2];
    uint8_t length = std::min<uint8_t>(entry[4], kVidiIndInlineLimit);
    uint32_t value = length >= 4 ? le::rd32(entry + 5) : 0;
    uint8_t n = io->idMap[id];
    xdiLogRc(io, id, ch, rc, n ? io->assignType[n] : 0, 0);
    DBG_V("A(%d) e_no = %d, received rc: %02x %x %x %x %x", slotOf(a), n, id, rc, ch, value, length);
    ENTITY* e = n ? xdiEntityGet(io, n) : nullptr;
    if (e) {
        bool removed = false;
        if ((io->entityFlags[n] & XDI_EFLAG_REMOVE_SENT) && rc == OK) {
            // For type 0x20 an OK with a value other than 8 does not finish the removal. The
            // entity, its flag and its pages stay as they are until another return code arrives.
            if (value != 8 && io->assignType[n] == 0x20) {
                DBG_V("XDI: A(%02x) Id:%02x, N-REMOVE ignore RC=OK", slotOf(a), id);
                return;
            }
            io->entityFlags[n] &= static_cast<uint8_t>(~XDI_EFLAG_REMOVE_SENT);
            // Held data must go before the Id is unmapped and the number freed, since a retry
            // looks the entity up through idMap.
            dropHeld(a, id);
            forget(io, n, id);
            e->Id = 0;
            removed = true;
        }
        // Value 11 leaves the entity's transmit pages with the card. Any other value frees all of
        // them at once, not just the page of one request.
        if (value != 11) giveBackTxPages(a, n);
        e->RNR = static_cast<uint8_t>(value);
        e->Rc = rc;
        e->RcCh = ch;
        e->RState = IDI_RSTATE_RC;
        xdiLogRc(io, id, ch, rc, io->assignType[n], 1);
        e->More = static_cast<uint8_t>(e->More & ~IDI_MORE_OUTSTANDING);
        xdiEntityCallback(e);
        // After a removal the entity is not touched again once its callback has run, because its
        // owner may already have released or reused it.
        if (!removed) e->RNR = 0;
        return;
    }
    if ((rc & 0xF0) == 0xE0) {
        n = xdiEntityFind(io, ch);
        e = n ? xdiEntityGet(io, n) : nullptr;
        if (!e) {
            DBG_F("A(%d) unknown assign rc: Id:%02x Rc:%02x RcCh:%02x", slotOf(a), id, rc, ch);
            return;
        }
        if (rc == ASSIGN_OK && (!idiIdAssigned(id) || io->idMap[id])) {
            // An Id the card cannot give: the assign counts as refused.
            DBG_F("A(%d) assign answered with Id:%02x - refused", slotOf(a), id);
            rc = ASSIGN_RC;
        }
        xdiLogRc(io, id, ch, rc, io->assignType[n], 2);
        e->More = static_cast<uint8_t>(e->More & ~IDI_MORE_OUTSTANDING);
        e->Id = id;
        e->Rc = rc;
        e->RState = IDI_RSTATE_RC;
        giveBackTxPages(a, n);
        xdiEntityCallback(e);
        if (rc == ASSIGN_OK)
            io->idMap[id] = n;
        else
            forget(io, n, id);
        return;
    }
    DBG_F("A(%d) unknown rc: Id:%02x Rc:%02x RcCh:%02x", slotOf(a), id, rc, ch);
}

// ---- system messages -------------------------------------------------------------------------

void pcmFragment(IoAdapter* a, uint8_t flags, const uint8_t* data, uint8_t length) {
    // Adds one fragment to the answer vidiPcmRead waits for. With no destination set, the fragment
    // is ignored. The lock is the one vidiPcmRead takes to withdraw its destination, so no copy
    // can run into a block the reader has given up.
    VidiState& v = a->vidi;
    vesk_os_lock_enter(&a->dataLock, nullptr, "vidi_pcm_read");
    if (!v.pcmDest) {
        v.pcmPos = 0;
    } else {
        uint32_t at = v.pcmPos & ~kPcmStarted;
        // A fragment counts only if it is the first or follows one. The tail of an answer whose
        // start was missed is skipped, even if it carries the last mark.
        bool take = (flags & VIDI_PCM_FIRST) || (v.pcmPos & kPcmStarted);
        if (flags & VIDI_PCM_FIRST) at = 0;
        if (take) {
            // Clips the copy to the space left in the answer. At offset 140 a fragment of 20 bytes
            // contributes 4, and at 144 nothing more is copied.
            uint32_t n = std::min<uint32_t>(length, kPcmAnswer - std::min(at, kPcmAnswer));
            if (n) std::memcpy(v.pcmDest + at, data, n);
            v.pcmPos = (at + n) | kPcmStarted;
            if (flags & VIDI_PCM_LAST) {
                // Clearing the destination is the signal of completion that vidiPcmRead polls for.
                v.pcmDest = nullptr;
                v.pcmPos = 0;
            }
        }
    }
    vesk_os_lock_leave(&a->dataLock, nullptr, "vidi_pcm_read");
}

void systemMessage(IoAdapter* a, const uint8_t* entry) {
    VidiState& v = a->vidi;
    uint8_t code = entry[1], flags = entry[2];
    uint8_t length = std::min<uint8_t>(entry[4], kVidiIndInlineLimit);
    const uint8_t* d = entry + 5;
    switch (code) {
    case VIDI_MSG_REQ_ACK: {
        uint32_t n = length >= 4 ? le::rd32(d) : 0;
        DBG_V("A(%d) received ack: %d pending req = %d", slotOf(a), int(n), int(v.unacked));
        // unacked is unsigned and sets the room of each pass. Subtracting more than is outstanding
        // would wrap it to a huge value and block all further requests, so such a count is
        // ignored.
        if (n > v.unacked)
            DBG_F("A(%d) too many requests acknowledged %d > %d", slotOf(a), int(n), int(v.unacked));
        else
            v.unacked -= n;
        break;
    }
    case VIDI_MSG_RETRY:
        retryHeld(a);
        break;
    case VIDI_MSG_STARTED:
        DBG_L("A(%d) adapter started, vidi", slotOf(a));
        // vidiSendReq writes nothing until this is set. Requests and buffers queued earlier go out
        // in the pass that ends the same vidiDpc run.
        v.started = 1;
        break;
    case VIDI_MSG_PCM:
        pcmFragment(a, flags, d, length);
        break;
    case VIDI_MSG_STOPPED:
        if (length >= 4 && d[1] == 'T')
            DBG_E("A(%d) stop due to thermal problem, T=%dC, %dC above max", slotOf(a), d[2], d[3]);
        else
            DBG_E("A(%d) CPU stop message received", slotOf(a));
        // The value 2 is what xdiVidiStopCpu waits for. Any nonzero value also makes vidiDpc and
        // vidiSendReq return early, so ring traffic ends here.
        a->stopReceived = 2;
        break;
    case VIDI_MSG_EVENT: {
        if (length < 4) break;
        bool error = d[0] == 'E' || d[0] == 'e';
        const char* word = error ? "Error, stop" : d[0] == 'W' ? "Warning" : "Unknown";
        if (d[1] == 'T')
            DBG_E("A(%d) %s due to thermal problem, T=%dC, %dC above max", slotOf(a), word, d[2], d[3]);
        else
            DBG_E("A(%d) %s event, info=%02x %02x", slotOf(a), word, d[2], d[3]);
        // The request to stop is only flagged here. vidiSendReq sends it as the first entry of its
        // next pass.
        if (error) v.flags |= VIDI_FLAG_STOP;
        break;
    }
    default:
        DBG_E("A(%d) unknown system message: %02x", slotOf(a), code);
        if (length) DBG_B(d, length);
        break;
    }
}

void process(IoAdapter* a, const uint8_t* entry) {
    // The system Id must be tested first, since its entries use byte 3 differently or not at all.
    // For the rest, zero in byte 3 marks a return code and anything else an indication.
    if (entry[0] == kVidiSystemId)
        systemMessage(a, entry);
    else if (entry[3] == 0)
        returnCode(a, entry);
    else
        indication(a, entry);
}

// ---- request pass ----------------------------------------------------------------------------

struct Pass {
    // State of one run of vidiSendReq. room is the number of entries that may still be written
    // before the card acknowledges some, and written tells whether the card has to be notified at
    // all.
    IoAdapter* a;
    uint32_t room;
    uint32_t written;
    uint8_t* open; // open system entry (2 or 3), null: none
};

// Takes the next ring entry, zeroed so that nothing from the previous lap remains. The caller must
// have checked room, which is unsigned and would wrap. unacked falls again with the card's
// acknowledgements, while reqWritten only counts up and is the value given to the card.
uint8_t* nextEntry(Pass& p) {
    VidiState& v = p.a->vidi;
    uint8_t* e = v.reqPage + v.reqOffset;
    std::memset(e, 0, kVidiEntryLength);
    v.reqOffset = (v.reqOffset + kVidiEntryLength) % kVidiPageLength;
    ++v.unacked;
    ++v.reqWritten;
    --p.room;
    ++p.written;
    return e;
}

uint8_t* systemEntry(Pass& p, uint8_t code) {
    uint8_t* e = nextEntry(p);
    e[0] = kVidiSystemId;
    e[1] = code;
    return e;
}

// Appends `size` bytes to the open system entry `code`, opening a new one
// where the entry would reach 28 bytes; null when no entry is left.
uint8_t* appendTo(Pass& p, uint8_t code, uint8_t size) {
    // Byte 3 is the payload length so far and the payload starts at byte 4. Lend items of 10 bytes
    // fit twice, because a third would make 30. Acknowledgements of one byte fit 27 times.
    if (p.open && (p.open[1] != code || p.open[3] + size >= kVidiInlineLimit)) p.open = nullptr;
    if (!p.open) {
        if (!p.room) return nullptr;
        p.open = systemEntry(p, code);
    }
    uint8_t* at = p.open + 4 + p.open[3];
    p.open[3] = static_cast<uint8_t>(p.open[3] + size);
    return at;
}

void lendBuffers(Pass& p) {
    IoAdapter* a = p.a;
    VidiState& v = a->vidi;
    while (v.bufferAcks.count) {
        // The index is only peeked at until an entry has space for it. If the pass is out of room,
        // it stays queued for the next one.
        uint16_t index = v.bufferAcks.slots[v.bufferAcks.readPos];
        uint8_t* at = appendTo(p, VIDI_REQ_LEND, 10);
        if (!at) return;
        queueGet(v.bufferAcks);
        uint32_t low = 0, high = 0;
        wmpDmaMapGetEntry(mapOf(a), index, nullptr, &low);
        wmpDmaMapGetEntryHigh(mapOf(a), index, &high);
        le::wr16(at, index);
        le::wr32(at + 2, low);
        le::wr32(at + 6, high);
        // From here on the card owns the page, and indication() accepts this index again.
        v.pageUse[index] = VIDI_PAGE_RX_CARD;
    }
    p.open = nullptr;
}

void acknowledgeIndications(Pass& p) {
    VidiState& v = p.a->vidi;
    while (v.indAcks.count) {
        uint8_t* at = appendTo(p, VIDI_REQ_IND_ACK, 1);
        if (!at) return;
        *at = static_cast<uint8_t>(queueGet(v.indAcks));
    }
    p.open = nullptr;
}

uint32_t requestLength(const ENTITY* e) {
    uint32_t total = 0;
    for (uint32_t i = 0; e->XBufs && i < e->XCount; ++i) total += e->XBufs[i].length;
    return total;
}

// Gathers the request's buffers into one run of bytes. dst needs room for requestLength(e) bytes;
// a buffer with null data still advances it by its length.
void copyRequest(const ENTITY* e, uint8_t* dst) {
    for (uint32_t i = 0; e->XBufs && i < e->XCount; ++i) {
        const IdiBuffer& b = e->XBufs[i];
        if (b.data && b.length) std::memcpy(dst, b.data, b.length);
        dst += b.length;
    }
}

void refuse(ENTITY* e, uint8_t rc) {
    e->More = static_cast<uint8_t>(e->More & ~IDI_MORE_OUTSTANDING);
    e->Rc = rc;
    e->RState = IDI_RSTATE_RC;
    xdiEntityCallback(e);
}

// The entity requests of a pass.
void entityRequests(Pass& p) {
    IoAdapter* a = p.a;
    XdiIoContext* io = &a->io;
    VidiState& v = a->vidi;
    while (p.room) {
        uint8_t n = xdiReqQueueHead(io);
        if (!n) return;
        ENTITY* e = xdiEntityGet(io, n);
        if (!e) {
            DBG_F("A(%d) req e_no:%d not found", slotOf(a), n);
            xdiReqQueueNext(io);
            continue;
        }
        uint32_t total = requestLength(e);
        if (total > kVidiPageLength) {
            DBG_F("A(%d) Id:%02x Req:%02x of %u bytes too long - OUT_OF_RESOURCES", slotOf(a), e->Id, e->Req, total);
            xdiReqQueueNext(io);
            // A refused assign leaves nothing assigned: its entity number
            // goes back, or the table would keep the entity for good.
            if (!idiIdAssigned(e->Id)) forget(io, n, e->Id);
            refuse(e, OUT_OF_RESOURCES);
            continue;
        }
        int page = -1;
        // With no transmit page to be had, the request stays at the head of the queue and the pass
        // ends. Later requests wait behind it, which keeps their order, until return codes free
        // pages.
        if (total > v.inlineLimit && (page = takeTxPage(a, n)) < 0) {
            DBG_V("A(%d) req no external buffer", slotOf(a));
            return;
        }
        xdiReqQueueNext(io);
        uint8_t id = e->Id;
        bool assigned = idiIdAssigned(id);
        uint8_t* x = nextEntry(p);
        x[0] = id;
        x[1] = e->Req;
        // An assign has no Id yet, so the entry carries the entity number here. returnCode reads
        // it back as the channel of the assign answer and finds the entity with it.
        x[2] = assigned ? e->ReqCh : n;
        if (page < 0) {
            x[3] = static_cast<uint8_t>(total);
            copyRequest(e, x + 4);
        } else {
            DmaMapEntry& m = mapOf(a)[page];
            // In the external form, byte 3 holds a marker instead of a length. The 16-bit length
            // follows at byte 4 and the page's physical address at bytes 6 (low half) and 10 (high
            // half).
            x[3] = kVidiExternalForm;
            le::wr16(x + 4, static_cast<uint16_t>(total));
            le::wr32(x + 6, m.physLow);
            le::wr32(x + 10, m.physHigh);
            copyRequest(e, static_cast<uint8_t*>(m.va));
        }
        if (assigned) {
            xdiLogReq(io, id, e->ReqCh, e->Req, io->assignType[n]);
            if (e->Req == REMOVE) {
                // Set when the request is written, so that indications arriving before the answer
                // are dropped and an OK is recognised as the end of the entity.
                io->entityFlags[n] |= XDI_EFLAG_REMOVE_SENT;
                dropHeld(a, id);
            } else if (e->Req == UREMOVE) {
                // No answer comes for it: the entity goes now.
                dropHeld(a, id);
                forget(io, n, id);
                e->Id = 0;
                e->More = static_cast<uint8_t>(e->More & ~IDI_MORE_OUTSTANDING);
            }
        } else {
            // In an assign, the Id field holds the type of entity wanted. It is kept here because
            // e->Id is overwritten by the answer, while retryHeld, returnCode and the logs still
            // need the type.
            io->assignType[n] = id;
            xdiLogReq(io, id, e->ReqCh, e->Req, id);
            xdiEntityAssign(io, n, n);
        }
    }
}

} // namespace

// ---- interface ---------------------------------------------------------------------------------

int vidiStart(IoAdapter* a) {
    // Sets up the exchange, with one page for each ring and a share of the free pages as receive
    // buffers. Returns 0, or -1 with no pages kept. A non-null indCounter marks a running
    // exchange: it refuses a second start here, and vidiDpc, vidiSendReq and vidiStop test it too.
    VidiState& v = a->vidi;
    DBG_L("A(%d) start vidi, active:%d dma_map:%p counter:%p", slotOf(a), int(a->vidiMode), a->dmaMap,
          static_cast<const void*>(const_cast<const uint32_t*>(v.indCounter)));
    if (!a->vidiMode || !a->dmaMap || v.indCounter) return -1;
    DmaMapEntry* map = mapOf(a);
    std::memset(&v, 0, sizeof v);
    v.entryLength = kVidiEntryLength;
    v.pageLength = kVidiPageLength;
    v.reqLimit = kVidiRequestLimit;
    v.inlineLimit = kVidiInlineLimit;
    v.reqCounterRegister = kVidiReqCounterRegister;
    v.indRingLength = kVidiIndRingLength;
    v.indCounterOffset = kVidiIndCounterOffset;
    int req = wmpDmaMapAllocEntry(map);
    int ind = req < 0 ? -1 : wmpDmaMapAllocEntry(map);
    if (ind < 0) {
        if (req >= 0) wmpDmaMapFreeEntry(map, req);
        DBG_E("Adapter %d VIDI init failed", int(a->adapterIndex));
        return -1;
    }
    void* va = nullptr;
    wmpDmaMapGetEntry(map, req, &va, &v.reqPhysLow);
    wmpDmaMapGetEntryHigh(map, req, &v.reqPhysHigh);
    v.reqPage = static_cast<uint8_t*>(va);
    v.reqPageIndex = static_cast<uint32_t>(req);
    wmpDmaMapGetEntry(map, ind, &va, &v.indPhysLow);
    wmpDmaMapGetEntryHigh(map, ind, &v.indPhysHigh);
    v.indPage = static_cast<uint8_t*>(va);
    v.indPageIndex = static_cast<uint32_t>(ind);
    std::memset(v.reqPage, 0, kVidiPageLength);
    std::memset(v.indPage, 0, kVidiPageLength);
    DBG_L("A(%d) vidi req: %d:(%08x:%08x)%p", slotOf(a), req, v.reqPhysHigh, v.reqPhysLow,
          static_cast<void*>(v.reqPage));
    DBG_L("A(%d) vidi ind: %d:(%08x:%08x):%p", slotOf(a), ind, v.indPhysHigh, v.indPhysLow, va);
    v.indCounter = reinterpret_cast<volatile uint32_t*>(v.indPage + kVidiIndCounterOffset);
    // Without mapped card memory that covers the register, reqCounter stays null and vidiSendReq
    // skips the notification.
    if (a->ram && a->ramLength >= v.reqCounterRegister + 4)
        v.reqCounter = reinterpret_cast<volatile uint32_t*>(a->ram + v.reqCounterRegister);
    *v.indCounter = 0;
    queueClear(v.bufferAcks);
    queueClear(v.indAcks);

    uint32_t total = mapCount(map);
    uint32_t free = wmpDmaMapCountFree(map);
    // If only the two ring pages are in use, 32 pages are left out of the sharing. With 130
    // entries, 128 are free, 96 are shared out, 32 become receive buffers and 64 count as transmit
    // pages. With 32 or fewer free, there are no receive buffers.
    if (total == free + 2) free = free > kReservedPages ? free - kReservedPages : 0;
    uint32_t rx = free / 3;
    DBG_L("A(%d) %d:%d free %d rx %d tx dma entries", slotOf(a), int(total), int(free), int(rx), int(free - rx));
    for (uint32_t i = 0; i < rx; ++i) {
        int index = wmpDmaMapAllocEntry(map);
        if (index < 0) break;
        if (index >= static_cast<int>(kVidiTxPages) || !queuePut(v.bufferAcks, static_cast<uint16_t>(index))) {
            wmpDmaMapFreeEntry(map, index);
            break;
        }
        // The buffers start out queued on the host's side, and the first pass after the card's
        // start message lends them.
        v.pageUse[index] = VIDI_PAGE_RX_HOST;
    }
    v.held = v.spare = v.free = VidiList{kVidiNone, kVidiNone};
    // All records begin without a block, so they belong in the free list. The spare list fills as
    // hold() allocates blocks.
    for (uint16_t r = 0; r < kVidiRnrEntries; ++r) listAppend(v, v.free, r);
    v.started = 0;
    return 0;
}

void vidiStop(IoAdapter* a) {
    VidiState& v = a->vidi;
    for (auto& r : v.rnr) {
        if (!r.block) continue;
        void* block = r.block;
        sys_FreeMem(&block, "vidi");
        r.block = nullptr;
    }
    // The pages go back to the map, which outlives a reset.
    if (DmaMapEntry* map = mapOf(a); map && v.indCounter) {
        wmpDmaMapFreeEntry(map, static_cast<int>(v.reqPageIndex));
        wmpDmaMapFreeEntry(map, static_cast<int>(v.indPageIndex));
        // Covers transmit pages and receive buffers on either side. The ring pages are not marked
        // in pageUse, which is why they are freed by index above.
        for (uint32_t i = 0; i < kVidiTxPages; ++i)
            if (v.pageUse[i] != VIDI_PAGE_NONE) wmpDmaMapFreeEntry(map, static_cast<int>(i));
    }
    std::memset(&v, 0, sizeof v);
    a->vidiMode = 0;
    a->stopReceived = 0;
}

bool vidiDpc(XdiIoContext* io) {
    IoAdapter* a = io->adapter;
    VidiState& v = a->vidi;
    if (a->stopReceived || !v.indCounter) return true;
    uint32_t counter = *v.indCounter;
    // Unsigned subtraction stays right when the card's counter wraps: 2 after 0xFFFFFFFE gives 4
    // new entries.
    uint32_t fresh = counter - v.indCounterSeen;
    v.indCounterSeen = counter;
    v.consumed += fresh;
    DBG_V("A(%d) local ind: %d", slotOf(a), int(fresh));
    constexpr uint32_t kRing = kVidiIndRingLength / kVidiEntryLength;
    if (fresh > kRing) {
        // More than the ring holds: the older ones are overwritten already.
        DBG_F("A(%d) indication counter advanced by %u - %u entries taken", slotOf(a), fresh, kRing);
        // Skips the overwritten entries so that reading starts at the oldest one still present. If
        // the counter moved by the ring size plus 3, the offset goes 3 entries on and one full
        // ring is read.
        v.indOffset = (v.indOffset + (fresh - kRing) % kRing * kVidiEntryLength) % kVidiIndRingLength;
        fresh = kRing;
    }
    for (uint32_t i = 0; i < fresh; ++i) {
        uint8_t entry[kVidiEntryLength];
        // Works on a copy, so the handlers see one consistent entry even if the card writes to the
        // ring meanwhile.
        std::memcpy(entry, v.indPage + v.indOffset, sizeof entry);
        process(a, entry);
        v.indOffset = (v.indOffset + kVidiEntryLength) % kVidiIndRingLength;
    }
    // Handling the entries may have queued acknowledgements, returned buffers and freed request
    // room, so a pass follows each run.
    vidiSendReq(io);
    return true;
}

// Runs one request pass. Control entries are written before entity requests, so a busy request
// queue cannot keep acknowledgements and buffers from the card. Whatever finds no room keeps its
// flag, count or queue place for a later pass.
void vidiSendReq(XdiIoContext* io) {
    IoAdapter* a = io->adapter;
    VidiState& v = a->vidi;
    if (!v.indCounter) return;
    if (!v.started) {
        DBG_E("A(%d) vidi not started", slotOf(a));
        return;
    }
    if (a->stopReceived) return;
    if (v.unacked >= v.reqLimit) {
        DBG_V("A(%d) not_ready, all entries occupied", slotOf(a));
        return;
    }
    Pass p{a, v.reqLimit - v.unacked, 0, nullptr};
    if (v.flags & VIDI_FLAG_STOP) {
        // No room check is needed for this first entry, because unacked was found below the limit
        // just above.
        systemEntry(p, VIDI_REQ_STOP);
        v.flags &= ~VIDI_FLAG_STOP;
        v.rnrState = 0;
    }
    // A single consumed entry is not reported yet. It stays in the count and is added to what the
    // next run consumes.
    if (p.room && v.consumed > 1) {
        uint8_t* e = systemEntry(p, VIDI_REQ_CONSUMED);
        e[3] = 4;
        le::wr32(e + 4, v.consumed);
        v.consumed = 0;
    }
    if (p.room && v.rnrState) {
        systemEntry(p, v.rnrState == 1 ? VIDI_REQ_NOT_READY : VIDI_REQ_READY);
        v.rnrState = 0;
    }
    lendBuffers(p);
    acknowledgeIndications(p);
    if (p.room && (v.flags & VIDI_FLAG_PCM)) {
        systemEntry(p, VIDI_REQ_PCM);
        v.flags &= ~VIDI_FLAG_PCM;
    }
    entityRequests(p);
    if (!p.written) return;
    DBG_V("A(%d) sent req, nr:%d", slotOf(a), int(v.unacked));
    // The card is notified once per pass, after all entries are filled in. It gets the running
    // total of entries written, not the number added.
    if (volatile uint32_t* reg = v.reqCounter) {
        (void)*reg;
        *reg = v.reqWritten;
    }
}

// Asks the card for an answer, waits for it and returns 0 when it arrived whole, -1 on timeout. It
// sleeps, so it must not be called from the deferred call that has to deliver the answer.
int vidiPcmRead(IoAdapter* a, uint8_t* block) {
    VidiState& v = a->vidi;
    vesk_os_lock_enter(&a->dataLock, nullptr, "vidi_pcm");
    v.pcmDest = block + 2;
    v.flags |= VIDI_FLAG_PCM;
    v.pcmPos = 0;
    vesk_os_lock_leave(&a->dataLock, nullptr, "vidi_pcm");
    // The controller's deferred call runs the pass that sends the request.
    vesk_os_schedule_soft_isr(&a->dpc);
    // NdisMSleep counts microseconds. 31 rounds are 30 of 10 ms and a last one of 2 ms, about 0.3
    // seconds in total; a trapped card gets 301 rounds, about 3 seconds.
    uint32_t rounds = a->trapped ? 301 : 31;
    bool done = false;
    for (uint32_t i = 0; i < rounds && !done; ++i) {
        NdisMSleep(i + 1 == rounds ? 2000 : 10000);
        vesk_os_lock_enter(&a->dataLock, nullptr, "vidi_pcm");
        done = v.pcmDest == nullptr;
        vesk_os_lock_leave(&a->dataLock, nullptr, "vidi_pcm");
    }
    vesk_os_lock_enter(&a->dataLock, nullptr, "vidi_pcm");
    // After a timeout this withdraws a request not yet sent and takes the destination away, so a
    // late fragment cannot write into the caller's block.
    v.flags &= ~VIDI_FLAG_PCM;
    v.pcmDest = nullptr;
    v.pcmPos = 0;
    vesk_os_lock_leave(&a->dataLock, nullptr, "vidi_pcm");
    return done ? 0 : -1;
}

int xdiVidiStopCpu(IoAdapter* a) {
    VidiState& v = a->vidi;
    vesk_os_lock_enter(&a->dataLock, nullptr, "stop");
    v.flags |= VIDI_FLAG_STOP;
    vesk_os_lock_leave(&a->dataLock, nullptr, "stop");
    vesk_os_schedule_soft_isr(&a->dpc);
    // Waits up to about 100 ms for a pass to write the stop entry, which clears the flag.
    for (int i = 0; i < 10 && (v.flags & VIDI_FLAG_STOP); ++i) NdisMSleep(10000);
    // The controllers no longer run while the board stops, so no doorbell
    // schedules the deferred call: look at the ring here for the card's stop.
    for (int i = 0; i < 10 && a->stopReceived != 2; ++i) {
        NdisMSleep(10000);
        // dpcRunCount lets one caller at a time into vidiDpc. If the count was not zero, someone
        // else is inside and this round only sleeps. The call also sends the stop entry if it is
        // still pending.
        if (__atomic_add_fetch(&a->dpcRunCount, 1, __ATOMIC_SEQ_CST) == 1) vidiDpc(&a->io);
        __atomic_sub_fetch(&a->dpcRunCount, 1, __ATOMIC_SEQ_CST);
    }
    if (a->stopReceived == 2) return 0;
    DBG_E("A(%d) vidi, failed to stop CPU", slotOf(a));
    return -1;
}

void xdiUseVidi(IoAdapter* a) {
    // The card memory stays reachable (load, configuration block, dumps).
    xdiUseSharedMemory(a);
    // These hooks are set after the shared memory setup so that they replace its versions.
    // Requests then go through the ring, and the interrupt test reports success without touching
    // the card.
    a->requestOut = vidiSendReq;
    a->dispatch = [](XdiIoContext* io) { vidiDpc(io); };
    a->testInterrupt = [](XdiIoContext*) -> uint8_t { return 1; };
    a->clearInterrupt = [](XdiIoContext*) {};
}

// Describes the rings in six words: two physical addresses, then the entry, page and ring lengths
// and the counter offset. The addresses are valid between a successful vidiStart and vidiStop,
// which zeroes them.
void xdiVidiRingGeometry(const IoAdapter* a, uint32_t words[6]) {
    const VidiState& v = a->vidi;
    words[0] = v.reqPhysLow;
    words[1] = v.indPhysLow;
    words[2] = kVidiEntryLength;
    words[3] = kVidiPageLength;
    words[4] = kVidiIndRingLength;
    words[5] = kVidiIndCounterOffset;
}
