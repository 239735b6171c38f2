// Entity layer of the soft stack.
#include "softstack/entity.h"

#include "l3/l3.h"
#include "softstack/sched.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <array>
#include <cstring>

// Holds the records of IDI users in numbered slots, queues their requests and carries answers back
// through each record's callback. ent_request links a slot into a ring, and the request at the
// ring head is the current one while cur_valid is set. ent_send_rc consumes that request, or finds
// the entity through id_map when none is current or hold is set. Indications go by id_map and
// share the single buffer ind_buf, which is emptied after delivery. StackLock guards the steps
// that unlink ring entries. The Id table and the two cause maps stand apart from this flow.
EntityTable ent_table;
uint8_t l3_ind_building = 0;
// Zero is not the free mark, so until ent_init_ids has run CREATEID finds no free entry and fails.
int16_t IdTable[256];

namespace {

EntityTable& T = ent_table;

// Slot 0 means "no slot" in the ring and in id_map, so valid slots run from 1 to 39.
constexpr uint8_t kMaxSlot = kEntitySlots - 1;

void callBack(ENTITY* e) {
    if (e->callback) e->callback(e);
}

// The length is stored low byte first whatever the host's byte order: 270 is 0x010E and lies as 0E
// 01.
uint16_t indLength() {
    return uint16_t(T.ind_buf[0] | T.ind_buf[1] << 8);
}

void setIndLength(uint16_t n) {
    T.ind_buf[0] = uint8_t(n);
    T.ind_buf[1] = uint8_t(n >> 8);
}

uint8_t* indData() {
    return T.ind_buf + 2;
}

void emptyIndication() {
    setIndLength(0);
    indData()[0] = 0;
}

// Slot 0 and numbers above 39 are ignored, and count drops only if the slot was occupied, so
// freeing twice does no harm to it. The ring and id_map are left as they are; callers that end an
// Id clear its map entry themselves.
void freeSlot(uint8_t slot) {
    if (!slot || slot > kMaxSlot) return;
    if (T.slots[slot]) {
        T.slots[slot] = nullptr;
        if (T.count) --T.count;
    }
    T.slot_flags[slot] = 0;
    T.slot_type[slot] = 0;
}

// Entity and slot an Id's answer goes to when no current request takes it.
ENTITY* mappedEntity(uint8_t id, uint8_t* slot) {
    // The slot number is handed out even when the result is null, and 0 stands for an Id that is
    // not mapped.
    uint8_t s = T.id_map[id];
    *slot = s;
    if (!s || s > kMaxSlot) return nullptr;
    return T.slots[s];
}

void incrementCount(ENTITY* e) {
    // The count fills the low five bits and stops at 31. One step more would carry into
    // ENT_MORE_TAKEN: 0x5F plus 1 would become 0x60.
    uint8_t count = e->More & ENT_MORE_COUNT;
    if (count < ENT_MORE_COUNT) ++count;
    e->More = uint8_t((e->More & ~ENT_MORE_COUNT) | count);
}

} // namespace

void ent_init() {
    // Wiping the table also resets the ring, hold and req_kind. The records behind the slots are
    // not touched, which is why ent_let_go_all clears them before it calls this.
    std::memset(&T, 0, sizeof T);
    emptyIndication();
    l3_ind_building = 0;
}

void ent_init_ids() {
    // Each block of 32 Ids keeps its first and last entry out of use. Id 0x20 gets owner 0x3F, Id
    // 0x3F gets 0xFE, and 0x21 to 0x3E are free.
    for (int id = 0; id < 256; ++id) {
        if ((id & 0x1F) == 0)
            IdTable[id] = int16_t(id | 0x1F);
        else if ((id & 0x1F) == 0x1F)
            IdTable[id] = 0xFE;
        else
            IdTable[id] = kIdFree;
    }
}

void ent_let_go_all() {
    StackLock();
    for (uint8_t s = 1; s <= kMaxSlot; ++s) {
        if (ENTITY* e = T.slots[s]) {
            e->Id = 0;
            e->More = 0;
        }
    }
    ent_init();
    StackUnlock();
}

// ---- request side -------------------------------------------------------------------------

void ent_request(ENTITY* e) {
    if (!e) return;
    uint8_t slot = 0;
    if (idiIdAssigned(e->Id)) {
        // The slot number and the Id come from the caller's record: only a
        // slot that holds this very entity, under the Id it was assigned, is
        // taken (a request under another entity's Id would be served on that
        // entity's connection).
        slot = e->e_no;
        if (slot < 1 || slot > kMaxSlot || T.slots[slot] != e || T.id_map[e->Id] != slot) {
            dbgMaintEntry("ent_request FATAL Id %02x e_no %d: no such entity", unsigned(e->Id), int(e->e_no));
            // A refusal is told only through Rc: nothing is queued and the callback is not run.
            // The same holds for OUT_OF_RESOURCES below.
            e->Rc = WRONG_ID;
            return;
        }
    } else {
        // An assign whose entity already holds a slot is a second request of
        // a pending assign.
        for (uint8_t s = 1; s <= kMaxSlot && !slot; ++s)
            if (T.slots[s] == e) slot = s;
        if (!slot) {
            // The lowest free slot is taken. It stays with the entity until a failed assign or a
            // removal frees it.
            for (uint8_t s = 1; s <= kMaxSlot && !slot; ++s)
                if (!T.slots[s]) slot = s;
            if (!slot) {
                dbgMaintEntry("VEOutOfEntities ");
                e->Rc = OUT_OF_RESOURCES;
                return;
            }
            T.slots[slot] = e;
            ++T.count;
            e->e_no = slot;
            e->More = 0;
        }
    }
    // A return code can end the pending state while the slot still waits in
    // the ring (the final OK of an OK_FC before the next request is handed
    // out, or an immediate entity's answer): that entry serves the request
    // now in the record. Linking the slot a second time would cut the ring
    // behind it.
    const bool inRing = T.ring_head && (T.ring_tail == slot || T.ring_next[slot]);
    if (e->More & ENT_MORE_PENDING) {
        // A request taken from the ring whose answer is still owed holds
        // back the entity's further requests, but not its UREMOVE: that
        // answer may never come (a final OK behind a stopped line), and the
        // user lets the record go once the Id is 0. Still in the ring, the
        // entry serves the UREMOVE now in the record.
        if (e->Req != UREMOVE || inRing) return;
    } else {
        // A new request starts sending from its first buffer. Dropping TAKEN matters for
        // ent_send_rc, which otherwise could count an answer to an earlier request as the answer
        // to this one; the count of owed answers is kept.
        e->XIndex = 0;
        e->XPos = 0;
        e->More = uint8_t((e->More & ~ENT_MORE_TAKEN) | ENT_MORE_PENDING);
        if (inRing) return;
    }
    // A next link of 0 marks the last entry and also a slot outside the ring, hence the extra
    // comparison with ring_tail above. Slots 3 and then 7 put into an empty ring give head 3, next
    // of 3 equal to 7, and tail 7.
    T.ring_next[slot] = 0;
    if (T.ring_head)
        T.ring_next[T.ring_tail] = slot;
    else
        T.ring_head = slot;
    T.ring_tail = slot;
}

// ---- consuming ----------------------------------------------------------------------------

void ent_clear_current() {
    // Only the hand-out fields are cleared. The ring head stays where it is, so this alone does
    // not consume a request.
    T.cur_valid = 0;
    T.cur_req = 0;
    T.cur_id = 0;
    T.cur_ch = 0;
}

ENTITY* ent_current_entity() {
    // cur_valid is not looked at: between two hand-outs the result is the entity that waits next.
    uint8_t s = T.ring_head;
    if (!s || s > kMaxSlot) return nullptr;
    return T.slots[s];
}

void ent_consume(uint8_t ch, bool flowStep) {
    StackLock();
    uint8_t s = T.ring_head;
    if (s && s <= kMaxSlot) {
        if (ENTITY* e = T.slots[s]) {
            // Only requests under an assigned Id are counted as owing an answer; assign answers
            // take their own path in ent_send_rc and need no count.
            if (idiIdAssigned(e->Id)) {
                incrementCount(e);
                // Records that the user went on after an OK_FC on this channel, so that
                // ent_send_rc can keep back the late final OK.
                if (flowStep && T.fc_wait[ch] == e->Id) T.fc_overtaken[ch] = 1;
            }
            e->More |= ENT_MORE_TAKEN;
        }
        // The head moves on even if its slot is empty, or the ring would stall there. After the
        // last entry the head is 0 while ring_tail keeps an old value; ent_request tests the head
        // first and does not use that tail as a link.
        T.ring_head = T.ring_next[s];
        T.ring_next[s] = 0;
    }
    ent_clear_current();
    StackUnlock();
}

void ent_req_done() {
    if (!T.cur_valid) return;
    // The request ends without a return code and, with flowStep false, without marking an OK_FC as
    // overtaken.
    ent_consume(T.cur_ch, false);
}

void ent_user_removed() {
    if (!T.cur_valid) return;
    StackLock();
    uint8_t s = T.ring_head;
    if (s && s <= kMaxSlot) {
        if (ENTITY* e = T.slots[s]) {
            // The Id is saved because the map and the flow-control table are cleaned by it before
            // the record loses it.
            const uint8_t id = e->Id;
            // The map entry is cleared only if it still leads to this slot, so an Id mapped to
            // another entity stays mapped.
            if (T.id_map[id] == s) T.id_map[id] = 0;
            for (auto& w : T.fc_wait)
                if (w == id) w = 0;
            freeSlot(s);
            e->More = 0;
            // This is the last access to the record, since its user may let it go once the Id is
            // 0.
            e->Id = 0;
        }
        T.ring_head = T.ring_next[s];
        T.ring_next[s] = 0;
    }
    ent_clear_current();
    StackUnlock();
}

// ---- return codes ---------------------------------------------------------------------------

void ent_send_rc(uint8_t id, uint8_t ch, uint8_t rc) {
    ENTITY* e = nullptr;
    uint8_t slot = 0;
    // With a request handed out and no hold, the answer belongs to the ring head whatever Id was
    // passed. Slot and entity are read first, because ent_consume moves the head.
    if (T.cur_valid && !T.hold) {
        slot = T.ring_head;
        e = ent_current_entity();
        ent_consume(ch, true);
    } else {
        e = mappedEntity(id, &slot);
    }
    if (!e) {
        dbgMaintEntry("ent_send_rc - no entity for Id %02x (rc %02x) dropped", unsigned(id), unsigned(rc));
        return;
    }

    // Codes 0xE0 to 0xEF answer an assign. ASSIGN_OK binds the Id to the slot and any other code
    // of the range gives the slot back; the record gets the passed Id and a callback in both
    // cases.
    if (rc >= 0xE0 && rc <= 0xEF) {
        if (rc == ASSIGN_OK)
            T.id_map[id] = slot;
        else
            freeSlot(slot);
        e->More &= uint8_t(~ENT_MORE_PENDING);
        e->Id = id;
        e->RcCh = ch;
        e->Rc = rc;
        e->RState = IDI_RSTATE_RC;
        callBack(e);
        return;
    }

    // The entity may have left its slot by now, so the slot's flags count only while it still
    // holds this record.
    bool slotHeld = slot && slot <= kMaxSlot && T.slots[slot] == e;
    if (slotHeld && (T.slot_flags[slot] & ENT_SLOT_REMOVING) && rc == OK) {
        // The network layer completes its REMOVE itself, with kind 8.
        if (T.slot_type[slot] == IDI_TYPE_NET && T.req_kind != ENT_KIND_REMOVE_DONE) return;
        freeSlot(slot);
        slotHeld = false;
        for (auto& w : T.fc_wait)
            if (w == id) w = 0;
        T.id_map[id] = 0;
        e->Id = 0;
        // An OK to a removal is the last answer the entity gets. A count of 3 is cut to 1, so the
        // decrement below reaches 0 and the code is delivered instead of being taken for an
        // intermediate one.
        if ((e->More & ENT_MORE_COUNT) > 1) e->More = uint8_t((e->More & ~ENT_MORE_COUNT) | 1);
    }

    // OK_FC ends the pending state at once, so the user may send the next request, while fc_wait
    // remembers that this Id is still owed a final code on the channel.
    if (rc == OK_FC) {
        T.fc_wait[ch] = id;
        T.fc_overtaken[ch] = 0;
        e->More &= uint8_t(~(ENT_MORE_COUNT | ENT_MORE_PENDING));
        e->Rc = rc;
        e->RcCh = ch;
        e->RState = IDI_RSTATE_RC;
        callBack(e);
        return;
    }

    // The code is delivered at once but the request stays pending and counted. The slot flag lets
    // a later code complete it even if the request was never marked as taken.
    if (T.req_kind == ENT_KIND_IMMEDIATE) {
        if (slotHeld) T.slot_flags[slot] |= ENT_SLOT_IMMEDIATE;
        e->Rc = rc;
        e->RState = IDI_RSTATE_RC;
        callBack(e);
        return;
    }

    bool immediate = slotHeld && (T.slot_flags[slot] & ENT_SLOT_IMMEDIATE);
    if (!immediate && id && T.fc_wait[ch] == id) {
        // The final answer to an OK_FC.
        T.fc_wait[ch] = 0;
        // Once a further request has been taken, a late OK tells the user nothing new and is
        // dropped. Other codes are still delivered.
        if (rc == OK && T.fc_overtaken[ch]) return;
        e->Rc = rc;
        e->RcCh = ch;
        // The pending state belongs to the channel of the latest request. A final code for another
        // channel is reported without ending it.
        if (ch == e->ReqCh) {
            e->More &= uint8_t(~(ENT_MORE_COUNT | ENT_MORE_PENDING));
            e->RState = IDI_RSTATE_RC;
        }
        callBack(e);
        return;
    }

    // Each code pays for one taken request and only the last is reported: with three taken, the
    // codes that bring the count to 2 and 1 are swallowed and the one that brings it to 0 is
    // delivered. A count of 0 is not lowered.
    uint8_t count = e->More & ENT_MORE_COUNT;
    if (count) {
        --count;
        e->More = uint8_t((e->More & ~ENT_MORE_COUNT) | count);
    }
    if (count == 0 && (immediate || (e->More & ENT_MORE_TAKEN))) {
        e->More &= uint8_t(~ENT_MORE_PENDING);
        e->RcCh = ch;
        e->Rc = rc;
        e->RState = IDI_RSTATE_RC;
        callBack(e);
    }
}

void ent_send_rc_ex(uint8_t id, uint8_t ch, uint8_t rc, uint32_t kind, uint32_t) {
    // The old kind is restored rather than zeroed, so a call made from inside a callback leaves
    // the outer call's kind in place.
    uint32_t saved = T.req_kind;
    T.req_kind = kind;
    ent_send_rc(id, ch, rc);
    T.req_kind = saved;
}

// ---- indications ----------------------------------------------------------------------------

void ent_send_ind(uint8_t id, uint8_t ch, uint8_t code, EntIndCompletion done, uint8_t arg) {
    uint8_t slot;
    ENTITY* e = mappedEntity(id, &slot);
    if (!e) {
        dbgMaintEntry("ent_send_ind - no entity for Id %02x (ind %02x) dropped", unsigned(id), unsigned(code));
        emptyIndication();
        return;
    }
    // The length is read before the callback runs and is used again for the copy. RData points at
    // the two length bytes, with the data behind them.
    uint16_t len = indLength();
    e->RDataLen = len;
    e->RData = T.ind_buf;
    e->IndCh = ch;
    e->Ind = code;
    e->RNum = 0;
    e->RState = IDI_RSTATE_COMPLETE;
    callBack(e);
    switch (e->RNR) {
    case IDI_RNR_ACCEPT:
        if (e->RNum && e->RBufs) {
            // Never more than the user's buffer holds.
            IdiBuffer& b = e->RBufs[0];
            // The buffer's length goes in as capacity and comes back as the bytes copied: 100
            // bytes offered to a buffer of 64 give 64, and the rest is dropped.
            uint16_t n = b.data ? std::min(len, b.length) : 0;
            if (n) std::memcpy(b.data, indData(), n);
            b.length = n;
            e->Ind = code;
            e->RState = IDI_RSTATE_COPIED;
            callBack(e);
        }
        if (done) done(1, arg);
        break;
    case IDI_RNR_NOT_READY:
        if (done) done(0, arg);
        break;
    case IDI_RNR_DISCARD:
        if (done) done(1, arg);
        break;
    default:
        break;
    }
    // RNR is reset so that this answer is not read as the answer to the next indication.
    e->RNR = 0;
    emptyIndication();
}

namespace {

// Advances a cursor by up to n bytes; returns the count skipped.
uint16_t skipBytes(const MsgBuf* msg, uint16_t n, MsgCursor* c) {
    // The cursor advances through msg_read, so skipped bytes are read into a scratch area, 64 at a
    // time. A read of 0 ends the loop when the message is shorter than n.
    uint8_t scratch[64];
    uint16_t done = 0;
    while (done < n) {
        uint16_t step = uint16_t(std::min<uint32_t>(sizeof scratch, n - done));
        uint16_t got = msg_read(msg, scratch, step, c);
        if (!got) break;
        done = uint16_t(done + got);
    }
    return done;
}

} // namespace

void ent_send_ind_msg(MsgBuf* msg, MsgCursor* cursor, uint8_t id, uint8_t ch, uint8_t code, uint32_t,
                      uint8_t* status, EntIndCompletion done, uint8_t arg) {
    if (status) *status = 0x81;
    if (!msg || !cursor) return;
    uint16_t len = msg_length(msg);
    // The pieces are offered with a copy of the cursor. The caller's cursor keeps the start, from
    // which the user's buffers are filled later.
    MsgCursor copy = *cursor;
    auto markDone = [&] {
        cursor->chunk = nullptr;
        cursor->offset = len;
    };
    ENTITY* e = nullptr;
    for (;;) {
        uint8_t slot;
        // The entity is looked up anew for each piece, because the callback for the piece before
        // may have removed it.
        e = mappedEntity(id, &slot);
        if (!e) {
            dbgMaintEntry("ent_send_ind_msg - no entity for Id %02x (ind %02x) dropped", unsigned(id),
                          unsigned(code));
            markDone();
            emptyIndication();
            if (done) done(1, arg);
            return;
        }
        // RDataLen is what remains before this piece is read. A message of 600 bytes read in full
        // pieces is offered as 600, 330 and 60, with IDI_RSTATE_COMPLETE only on the last.
        e->RDataLen = uint16_t(copy.offset < len ? len - copy.offset : 0);
        uint16_t n = msg_read(msg, indData(), kIndicationMax, &copy);
        setIndLength(n);
        e->RState = copy.offset >= len ? IDI_RSTATE_COMPLETE : IDI_RSTATE_MORE;
        e->RData = T.ind_buf;
        e->IndCh = ch;
        e->Ind = code;
        e->RNum = 0;
        callBack(e);
        if (copy.offset >= len || e->RNR || e->RNum) break;
    }
    if (e->RNR) {
        markDone();
        uint8_t rnr = e->RNR;
        e->RNR = 0;
        if (done) done(rnr == IDI_RNR_NOT_READY ? 0 : 1, arg);
        emptyIndication();
        return;
    }
    if (e->RNum && e->RBufs) {
        MsgCursor c = *cursor;
        uint8_t used = 0;
        if (c.offset >= len || !c.chunk) {
            e->RBufs[0].length = 0;
            used = 1;
        } else {
            // Buffers fill in order until the message ends. One without a data pointer skips as
            // many message bytes as its length, and RNum returns how many buffers were used.
            for (uint8_t i = 0; i < e->RNum && c.offset < len; ++i) {
                IdiBuffer& b = e->RBufs[i];
                if (b.data) {
                    b.length = b.length ? msg_read(msg, b.data, b.length, &c) : 0;
                } else {
                    skipBytes(msg, b.length, &c);
                }
                used = uint8_t(i + 1);
            }
        }
        e->RNum = used;
        e->RState = IDI_RSTATE_COPIED;
        e->Ind = code;
        callBack(e);
    }
    markDone();
    if (done) done(1, arg);
    emptyIndication();
}

MsgBuf* ent_ind_buf_to_msg() {
    MsgBuf* m = msg_from_bytes(indData(), indLength(), nullptr, 0);
    return m;
}

uint16_t ent_msg_to_ind_buf(const MsgBuf* msg) {
    uint16_t n = msg ? msg_read(msg, indData(), kIndicationMax, nullptr) : 0;
    setIndLength(n);
    return n;
}

uint16_t ent_ind_length() {
    return indLength();
}

const uint8_t* ent_ind_data() {
    return indData();
}

uint16_t ent_ind_add_ie(uint8_t id, const uint8_t* value) {
    if (!l3_ind_building) {
        u_add_p(id, value);
        return indLength();
    }
    uint16_t len = indLength();
    // The elements end with a zero byte that counts in the length, and a new element overwrites
    // it. With length 6 and an element of 3 content bytes, writing starts at 5 and the new length
    // is 11.
    uint32_t pos = len ? len - 1u : 0u;
    uint8_t l = value ? value[0] : 0;
    bool write = l != 0 && l != 0xFF;
    uint32_t end = pos + (write ? 2u + l : 0u) + 1u;
    if (end > kIndicationMax) {
        dbgMaintEntry("ent_ind_add_ie - element %02x (%d bytes) does not fit", unsigned(id), int(l));
        return len;
    }
    uint8_t* d = indData();
    if (write) {
        d[pos++] = id;
        d[pos++] = l;
        std::memcpy(d + pos, value + 1, l);
        pos += l;
    }
    d[pos] = 0;
    setIndLength(uint16_t(pos + 1));
    return indLength();
}

uint16_t ent_ind_add_octet(uint8_t octet) {
    if (!l3_ind_building) {
        u_single_p(octet);
        return indLength();
    }
    uint16_t len = indLength();
    uint32_t pos = len ? len - 1u : 0u;
    // Only octets with the top bit set are single-octet elements; for others just the closing zero
    // is written.
    bool write = (octet & 0x80) != 0;
    if (pos + (write ? 1u : 0u) + 1u > kIndicationMax) {
        dbgMaintEntry("ent_ind_add_octet - element %02x does not fit", unsigned(octet));
        return len;
    }
    uint8_t* d = indData();
    if (write) d[pos++] = octet;
    d[pos] = 0;
    setIndLength(uint16_t(pos + 1));
    return indLength();
}

// ---- request data --------------------------------------------------------------------------

MsgBuf* ent_req_to_msg(MsgBuf* msg, uint16_t room) {
    ENTITY* e = ent_current_entity();
    if (!e) return msg;
    MsgBuf* m = msg;
    for (uint8_t i = 0; e->XBufs && i < e->XCount; ++i) {
        const IdiBuffer& b = e->XBufs[i];
        // A buffer with a length but no data is passed over, while one with neither still goes
        // through as an empty part.
        if (!b.data && b.length) continue;
        MsgBuf* r = msg_from_bytes(b.data, b.data ? b.length : 0, m, room);
        // Only a message started here is freed; one passed in stays with the caller, who must
        // handle the null result.
        if (!r) {
            // Pool short: nothing half-built is handed out.
            if (m && m != msg) msg_free(m);
            return nullptr;
        }
        m = r;
    }
    if (!m) m = msg_from_bytes(nullptr, 0, nullptr, room);
    return m;
}

int ent_walk_ies(const uint8_t* buf, uint32_t length, uint32_t count, IeWant* wants) {
    constexpr uint32_t kMaxWants = 64;
    if (count > kMaxWants) count = kMaxWants;
    // Each wanted entry is filled once, so listing a code twice collects the first two elements
    // with that code. Entries beyond 64 are ignored.
    bool filled[kMaxWants] = {};
    uint8_t locked = 0;
    int next = -1;
    uint32_t pos = 0;
    while (pos < length) {
        uint8_t b = buf[pos];
        if (b == 0 && pos + 1 == length) break;
        uint32_t key;
        const uint8_t* content = nullptr;
        uint32_t contentLen = 0;
        if (b & 0x80) {
            // Octets 0x90 to 0x9F switch the codeset: 0x96 selects codeset 6 for all that follows,
            // 0x9E selects it for the next element only.
            if ((b & 0xF0) == 0x90) {
                if (b & 0x08)
                    next = b & 7;
                else
                    locked = b & 7;
                ++pos;
                continue;
            }
            uint8_t codeset = next >= 0 ? uint8_t(next) : locked;
            next = -1;
            key = uint32_t(codeset) << 8 | (b & 0xF0);
            for (uint32_t i = 0; i < count; ++i) {
                if (filled[i] || (wants[i].code & 0xFFF) != key) continue;
                if (wants[i].out && wants[i].size) wants[i].out[0] = b;
                filled[i] = true;
                break;
            }
            ++pos;
            continue;
        }
        if (pos + 1 >= length) return 1;
        contentLen = buf[pos + 1];
        // The walk stops at an element that runs past the end, but entries filled before it keep
        // their values.
        if (pos + 2 + contentLen > length) return 1;
        content = buf + pos + 2;
        uint8_t codeset = next >= 0 ? uint8_t(next) : locked;
        next = -1;
        key = uint32_t(codeset) << 8 | b;
        if (b == ESC && contentLen >= 1) key = uint32_t(codeset) << 8 | 0x800 | content[0];
        for (uint32_t i = 0; i < count; ++i) {
            if (filled[i] || (wants[i].code & 0xFFF) != key) continue;
            if (wants[i].out && wants[i].size) {
                // The copy starts at the length byte, which is then corrected to what fits: 10
                // content bytes for a size of 4 give a length byte of 3 and 3 content bytes.
                uint32_t n = std::min<uint32_t>(wants[i].size, contentLen + 1);
                std::memcpy(wants[i].out, buf + pos + 1, n);
                wants[i].out[0] = uint8_t(n - 1);
            }
            filled[i] = true;
            break;
        }
        pos += 2 + contentLen;
    }
    return 0;
}

int ent_get_req_ies(uint32_t count, IeWant* wants) {
    // Clearing comes before the look for request data, so marked entries read as empty even when
    // there is no current request.
    for (uint32_t i = 0; i < count; ++i)
        if ((wants[i].code & 0x1000) && wants[i].out && wants[i].size) wants[i].out[0] = 0;
    ENTITY* e = ent_current_entity();
    if (!e || !e->XCount || !e->XBufs || !e->XBufs[0].data) return 0;
    return ent_walk_ies(e->XBufs[0].data, e->XBufs[0].length, count, wants);
}

// ---- Ids ------------------------------------------------------------------------------------------

namespace {
unsigned freeIds() {
    unsigned n = 0;
    for (int16_t v : IdTable)
        if (v == kIdFree) ++n;
    return n;
}
} // namespace

// The lowest free Id is taken. On failure the result is the owner with its low five bits set, such
// as 0x3F for owner 0x20, a value ent_init_ids marks as reserved.
uint8_t CREATEID(uint8_t owner) {
    unsigned free = freeIds();
    for (int id = 0; id < 256; ++id) {
        if (IdTable[id] != kIdFree) continue;
        IdTable[id] = int16_t(owner);
        dbgMaintEntry("CREATEID ok: context:%x assigned Id:%x freeIds=%x", unsigned(owner), unsigned(id), free);
        return uint8_t(id);
    }
    dbgMaintEntry("CREATEID failed: context:%x", unsigned(owner));
    return uint8_t(owner | 0x1F);
}

void DELETEID(uint8_t id) {
    IdTable[id] = kIdFree;
    dbgMaintEntry("DELETEID ok: deleted Id:%x freeIds=%x", unsigned(id), freeIds());
}

uint8_t ent_id_owner(uint8_t id) {
    return uint8_t(IdTable[id] & 0xFF);
}

// ---- cause maps ---------------------------------------------------------------------------------

namespace {

struct CausePair {
    uint8_t from;
    uint8_t to;
};

constexpr CausePair k1tr6ToEtsi[] = {
    {0x81, 0xD1}, {0x83, 0xC1}, {0x87, 0xD3}, {0x8A, 0xA2}, {0x90, 0xC5}, {0x91, 0xB2}, {0xA0, 0xB9}, {0xA1, 0xAF},
    {0xA2, 0xAF}, {0xA5, 0xAF}, {0xB5, 0x81}, {0xB8, 0x96}, {0xB9, 0x9B}, {0xBA, 0x92}, {0xBB, 0x91}, {0xBD, 0xAF},
    {0xBE, 0x95}, {0xD9, 0xAA}, {0xDA, 0x95}, {0xF0, 0xEF}, {0xF1, 0x9F}, {0xF2, 0x9F}, {0xFF, 0xAB},
};

constexpr CausePair kEtsiTo1tr6[] = {
    {0x81, 0xB5}, {0x82, 0xB5}, {0x83, 0xB5}, {0x86, 0x8A}, {0x87, 0x8A}, {0x88, 0x08}, {0x89, 0x09}, {0x8A, 0x0A},
    {0x90, 0x80}, {0x91, 0xBB}, {0x92, 0xBA}, {0x93, 0xBA}, {0x95, 0xBE}, {0x96, 0xB8}, {0x9A, 0xBE}, {0x9B, 0xB9},
    {0x9C, 0xB5}, {0x9D, 0x91}, {0x9E, 0x01}, {0x9F, 0x01}, {0xA2, 0x8A}, {0xA6, 0xB5}, {0xA9, 0x01}, {0xAA, 0xD9},
    {0xAD, 0xFF}, {0xAE, 0x8A}, {0xAF, 0x8A}, {0xB1, 0x83}, {0xB2, 0x91}, {0xB9, 0x83}, {0xBA, 0x83}, {0xBF, 0x83},
    {0xC1, 0x83}, {0xC2, 0x8A}, {0xC5, 0x90}, {0xC6, 0x83}, {0xCF, 0x90}, {0xD1, 0x81}, {0xD2, 0x8A}, {0xD3, 0x87},
    {0xD4, 0x88}, {0xD5, 0x87}, {0xD6, 0x87}, {0xD8, 0xB5}, {0xDB, 0xB5}, {0xDF, 0x01}, {0xE0, 0xE6}, {0xEF, 0xF0},
    {0xFF, 0x01},
};

// Builds the table at compile time, indexed by the low seven bits: the pair 0x81, 0xD1 puts 0xD1
// at index 1. Causes without a pair stay 0.
template <size_t N>
constexpr std::array<uint8_t, 128> causeMap(const CausePair (&pairs)[N]) {
    std::array<uint8_t, 128> m{};
    for (const auto& p : pairs) m[p.from & 0x7F] = p.to;
    return m;
}

constexpr auto kMap1tr6ToEtsi = causeMap(k1tr6ToEtsi);
constexpr auto kMapEtsiTo1tr6 = causeMap(kEtsiTo1tr6);

} // namespace

// A cause without the top bit passes through unchanged; one with it that has no pair gives 0.
uint8_t cause_1tr6_to_etsi(uint8_t cause) {
    return (cause & 0x80) ? kMap1tr6ToEtsi[cause & 0x7F] : cause;
}

uint8_t cause_etsi_to_1tr6(uint8_t cause) {
    return (cause & 0x80) ? kMapEtsiTo1tr6[cause & 0x7F] : cause;
}
