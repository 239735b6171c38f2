// TEI management inside a LAPD instance: the TEI octet (config_byte), the
// management flags (tei_flags), the Ri of the instance (counter_b), the Ai
// kept for an identity remove (byte_a) and timer 2. User side: automatic TEI
// by identity request, check responses, removal. Network side: assignment
// after polling the TEIs in use, over the endpoint records of the line.
#include "l2/l2proto.h"

#include "l3/l3.h"
#include "sys/base/dbg.h"

namespace {

constexpr uint8_t kTeiTimer = 2;

constexpr uint8_t kIdRequest = 1;
constexpr uint8_t kIdAssigned = 2;
constexpr uint8_t kIdDenied = 3;
constexpr uint8_t kIdCheckRequest = 4;
constexpr uint8_t kIdCheckResponse = 5;
constexpr uint8_t kIdRemove = 6;

// User-side flags.
constexpr uint8_t kSendRequest = 0x01;
// The three pending flags are consumed in different places: userTx clears the two send flags,
// userService turns kNeeded into kSendRequest once layer 1 is active.
constexpr uint8_t kSendCheckResponse = 0x02;
constexpr uint8_t kNeeded = 0x04;
// kFailed and kRemoved are only reports for the caller of tei_status, which clears both as it
// reads them.
constexpr uint8_t kFailed = 0x08;
constexpr uint8_t kRemoved = 0x10;
constexpr uint8_t kRequestOutstanding = 0x20;
// Network side: the assignment state in the low nibble, a remove to send.
constexpr uint8_t kNetRemove = 0x10;

constexpr uint8_t kProtocolRetryAtOnce = 8;

// The management frame being handed down: u16 length 8, then the frame.
uint8_t frame[2 + 8];

// With bit 0 of the options set, a network-side line still runs the user procedures; onNetworkLine
// then tells userRx and userTx to swap the address octets.
bool networkProcedures(const L2Instance* l2) {
    return l2->d_channel && l3_line_config.network_side && !(l3_line_config.options & 1);
}

bool onNetworkLine(const L2Instance* l2) {
    return l2->d_channel && l3_line_config.network_side;
}

// Every caller gets the same static buffer, so a frame must be consumed before the next build. Ri
// goes low octet first, as both receive paths read it; ai is the whole octet with its extension
// bit, so TEI 64 is 0x81.
uint8_t* build(uint8_t a1, uint16_t ri, uint8_t type, uint8_t ai) {
    bch_set_frame_word(frame, 8);
    frame[2] = a1;
    frame[3] = 0xFF;
    frame[4] = 0x03;
    frame[5] = 0x0F;
    frame[6] = uint8_t(ri);
    frame[7] = uint8_t(ri >> 8);
    frame[8] = type;
    frame[9] = ai;
    return frame;
}

// The index is not checked. Loops stay in range because tei_record_count() is at most kL3Endpoints
// - 1, which makes running up to and including it valid.
L3TeiRecord& rec(uint8_t i) {
    return l3_line_config.tei[i];
}

void freeRecord(L3TeiRecord& r) {
    r = L3TeiRecord{};
}

// ---- user side ----------------------------------------------------------------------------

void userTimer(L2Instance* l2) {
    // Expiries 1 and 2 repeat the request, the third gives up, so a terminal sends at most three
    // requests before kFailed is reported.
    ++l2->retry;
    if (l2->retry < 3) {
        l2_timer_start(l2, kTeiTimer, kTeiUserTimer);
        l2->tei_flags |= kSendRequest;
        l2_schedule_tx(l2);
    } else {
        // A plain assignment, not an OR: it also drops kRequestOutstanding and any pending send,
        // so a late answer is no longer taken as ours.
        l2->tei_flags = kFailed;
        l2->retry = 0;
        l2->config_byte = 0;
    }
}

void userRx(L2Instance* l2, const uint8_t* b, uint16_t n) {
    if (n != 8) return;
    // SAPI 63 with the C/R bit: the network sends 0xFE and the user 0xFC, so the octet expected
    // here is the opposite of the one userTx sends.
    uint8_t expected = onNetworkLine(l2) ? 0xFC : 0xFE;
    if (b[0] != expected || b[2] != 0x03 || b[3] != 0x0F) return;
    uint16_t ri = uint16_t(b[4] | b[5] << 8);
    uint8_t type = b[6];
    uint8_t ai = b[7];
    // Values of the octet: 0 is no TEI, 2 is a request in progress, an odd value is a TEI. Bits 7
    // and 0 both set mean an automatic one (64 and up), which is what the 0x81 tests below look
    // for.
    uint8_t& tei = l2->config_byte;
    bool ours = (l2->tei_flags & kRequestOutstanding) && ri == l2->counter_b;
    switch (type) {
    case kIdAssigned:
        if (!(ai & 1)) return;
        if (ours) {
            // Cleared before the range check, so an unusable Ai also ends the wait for this Ri.
            // Octet 0x7F (TEI 63) or 0xFF is refused with timer 2 left running, and its expiry
            // asks again; 0x81 (TEI 64) is accepted.
            l2->tei_flags &= uint8_t(~kRequestOutstanding);
            if (ai == 0xFF || ai < 0x80) return;
            l2_timer_stop(l2, kTeiTimer);
            // A repetition that an expiry of timer 2 in this pass asked
            // for is not sent: its answer would replace this TEI.
            l2->tei_flags &= uint8_t(~kSendRequest);
            tei = ai;
        } else if (ai == tei && (tei & 0x81) == 0x81) {
            // Our automatic TEI given to another endpoint.
            l2->tei_flags |= kRemoved | kNeeded;
            // With the octet at 0 and kNeeded set, the next userService call starts a new request.
            tei = 0;
        }
        return;
    case kIdDenied:
        if (!ours) return;
        l2->tei_flags &= uint8_t(~kRequestOutstanding);
        // For other protocols timer 2 just runs on and the repetition waits for it. Here the
        // denial counts as an expiry, so it uses up one of the three tries.
        if (stack_config.protocol == kProtocolRetryAtOnce) {
            // The expiry of timer 2 at once, with the channel's flush.
            l2_timer_stop(l2, kTeiTimer);
            tei_timer(l2);
        }
        return;
    case kIdCheckRequest:
        // Testing bit 0 keeps the values 0 and 2 from being answered for. Fixed TEIs answer too,
        // unlike the removal below, which touches automatic ones only.
        if ((ai == tei || ai == 0xFF) && (tei & 1)) {
            l2->tei_flags |= kSendCheckResponse;
            l2_schedule_tx(l2);
        }
        return;
    case kIdRemove:
        if ((ai == tei || ai == 0xFF) && (tei & 0x81) == 0x81) {
            l2->tei_flags |= kRemoved | kNeeded;
            tei = 0;
        }
        return;
    default: return;
    }
}

void userService(L2Instance* l2, uint8_t status) {
    uint8_t& tei = l2->config_byte;
    if (tei) {
        // Layer 1 went down while a request was running: the attempt ends as failed instead of
        // waiting for timer 2. A real TEI survives the deactivation.
        if (tei == 2 && (status & BCH_DEACT)) {
            l2_timer_stop(l2, kTeiTimer);
            l2->tei_flags = kFailed;
            l2->retry = 0;
            tei = 0;
        }
        return;
    }
    if (!(l2->tei_flags & kNeeded)) return;
    // Three cases without an active layer 1: deactivated fails the request, no event pending asks
    // for activation, and an event pending just waits with kNeeded kept for the next call.
    if (!(status & BCH_ACTIVE)) {
        if (status & BCH_DEACT)
            l2->tei_flags = kFailed;
        else if (!(status & BCH_EVENT))
            l2_channel_activate(l2);
        return;
    }
    l2->retry = 0;
    l2->tei_flags = uint8_t((l2->tei_flags & ~kNeeded) | kSendRequest);
    l2_timer_start(l2, kTeiTimer, kTeiUserTimer);
    // The marker 2 makes the test at the top return early, so further service calls don't start a
    // second request.
    tei = 2;
    l2_schedule_tx(l2);
}

uint8_t* userTx(L2Instance* l2) {
    uint8_t type, ai;
    if (l2->tei_flags & kSendRequest) {
        type = kIdRequest;
        ai = 0xFF;
        l2->tei_flags |= kRequestOutstanding;
    } else if (l2->tei_flags & kSendCheckResponse) {
        type = kIdCheckResponse;
        ai = l2->config_byte;
    } else {
        return nullptr;
    }
    l2->tei_flags &= uint8_t(~(kSendRequest | kSendCheckResponse));
    // Each frame gets a fresh Ri, stored for the comparison in userRx. An answer to an earlier
    // repetition therefore no longer matches.
    l2->counter_b = uint16_t(l2_random());
    return build(onNetworkLine(l2) ? 0xFE : 0xFC, l2->counter_b, type, ai);
}

// ---- network side ---------------------------------------------------------------------------

uint8_t netState(const L2Instance* l2) {
    // States: 0 none, 1 request accepted, 2 check request sent, 3 polling time over, 4 TEI
    // assigned. netRequest sets 1, netTx 2, netTimer 3 and netEvaluate 4, or 0 when it can't
    // assign.
    return l2->tei_flags & 0x0F;
}

void setNetState(L2Instance* l2, uint8_t s) {
    // The remove flag shares the byte and must outlive state changes, so only the low nibble is
    // replaced.
    l2->tei_flags = uint8_t((l2->tei_flags & kNetRemove) | s);
}

void netRequest(L2Instance* l2, uint16_t ri) {
    uint8_t c = tei_record_count();
    // The mask ignores bits 7 and 0, so octet 0x81 passes it; after that TEI is assigned, it is
    // state 4 in tei_flags that keeps the instance from counting as idle.
    bool idle = !(l2->addr_b & 0x7E) && l2->tei_flags == 0;
    if (idle) {
        for (uint8_t i = 0; i <= c; ++i)
            if (rec(i).tei_state != 0 && rec(i).ri == ri) return;
        for (uint8_t i = 0; i <= c; ++i) {
            // The first record without a TEI takes the request. The Ri in counter_b is the only
            // link from the instance to that record; netTx and netEvaluate find it again by this
            // value.
            if (rec(i).tei_octet != 0) continue;
            rec(i).ri = ri;
            rec(i).tei_state = 1;
            rec(i).repeat_count = 0;
            l2->counter_b = ri;
            l2->tei_flags = 1;
            return;
        }
        return;
    }
    for (uint8_t i = 0; i <= c; ++i) {
        L3TeiRecord& r = rec(i);
        if (r.ri != ri || (r.tei_state == 0 && r.repeat_count == 0)) continue;
        ++r.repeat_count;
        // With c = 3, a record that starts at count 0 sets off the assignment on the third
        // repetition under the same Ri.
        if (r.repeat_count >= c) {
            r.tei_state = 1;
            l2->counter_b = ri;
            l2->tei_flags = 1;
        }
        return;
    }
    // A new requester is parked in record c - 1 (none to park in with one
    // record). A terminal sends each repetition of its request with a fresh
    // Ri: while the link is not in multiple-frame operation with the
    // terminal that has the TEI, a request parked before counts on under the
    // new Ri, so that a terminal that lost its TEI is assigned one again.
    if (c > 0) {
        L3TeiRecord& p = rec(uint8_t(c - 1));
        bool parked = p.ri != 0 && p.repeat_count > 0 && l2->state < LAPD_ESTABLISHED;
        p.ri = ri;
        // With c = 1 the first request only sets the count to 1; the second, if parked still
        // holds, makes it 2 and starts the polling. Without parked the count begins again at 1.
        p.repeat_count = uint16_t(parked ? p.repeat_count + 1 : 1);
        if (parked && p.repeat_count >= c) {
            p.tei_state = 1;
            l2->counter_b = ri;
            l2->tei_flags = 1;
        }
    }
}

void netCheckResponse(L2Instance* l2, uint16_t ri, uint8_t ai) {
    if (netState(l2) != 2) return;
    uint8_t c = tei_record_count();
    // A response already counted under this Ri is ignored, so a repeated frame isn't mistaken for
    // a second terminal.
    for (uint8_t i = 0; i <= c; ++i)
        if (rec(i).tei_state != 0 && rec(i).check_count && rec(i).ri_check == ri) return;
    bool allUsed = true;
    for (uint8_t i = 0; i <= c; ++i)
        if (!rec(i).tei_octet || !rec(i).tei_state) allUsed = false;
    if (allUsed) {
        // No record is free, so the poll is abandoned: the first record not in state 4 is given
        // up, and stopping the timer prevents an evaluation.
        for (uint8_t i = 0; i <= c; ++i) {
            if (rec(i).tei_state != 4) {
                freeRecord(rec(i));
                break;
            }
        }
        l2->tei_flags = 0;
        l2_timer_stop(l2, kTeiTimer);
        return;
    }
    for (uint8_t i = 0; i < c; ++i) {
        L3TeiRecord& r = rec(i);
        if (r.tei_state == 0 || r.tei_octet != ai) continue;
        // The first response only records its Ri. A second one with another Ri means two terminals
        // share the TEI, so the record is freed and the TEI removed.
        ++r.check_count;
        if (r.check_count == 1) {
            r.ri_check = ri;
            return;
        }
        freeRecord(r);
        break;
    }
    // Reached for a duplicate TEI and also for one that no searched record holds; in both cases
    // the terminals are told to drop it.
    l2->tei_flags |= kNetRemove;
    l2->byte_a = ai;
}

void netRx(L2Instance* l2, const uint8_t* b, uint16_t n) {
    if (n < 8 || b[3] != 0x0F) return;
    uint16_t ri = uint16_t(b[4] | b[5] << 8);
    uint8_t type = b[6];
    uint8_t ai = b[7];
    if (type == kIdRequest)
        netRequest(l2, ri);
    else if (type == kIdCheckResponse)
        netCheckResponse(l2, ri, ai);
}

void netService(L2Instance* l2) {
    // Polling starts here: the timer bounds the wait for check responses, and netTx sends the
    // check request and moves to state 2.
    if (l2->tei_flags == 1) {
        l2_timer_start(l2, kTeiTimer, kTeiNetworkTimer);
        l2_schedule_tx(l2);
    }
    if (l2->tei_flags & kNetRemove) l2_schedule_tx(l2);
}

void netTimer(L2Instance* l2) {
    if (netState(l2) == 2) {
        // The timer only marks the polling as over. The evaluation runs in netTx, because its
        // result is a frame to hand down.
        setNetState(l2, 3);
        l2_schedule_tx(l2);
    }
}

uint8_t* netEvaluate(L2Instance* l2) {
    uint8_t c = tei_record_count();
    int requester = -1;
    for (uint8_t i = 0; i <= c; ++i) {
        L3TeiRecord& r = rec(i);
        bool isRequester = r.tei_state == 2 && r.ri == l2->counter_b;
        if (isRequester && requester < 0) {
            requester = i;
            continue;
        }
        // Nobody answered for this record during the poll, so its TEI counts as unused and can be
        // assigned again.
        if (!r.check_count) freeRecord(r);
    }
    uint32_t used = 0;
    for (uint8_t i = 0; i <= c; ++i)
        if (rec(i).check_count) ++used;
    dbgMaintEntry("%d TEIs used", int(used));
    // With c = 3, three answered TEIs end the attempt. No denial is sent; the requester simply
    // gets no answer.
    if (used >= c) {
        dbgMaintEntry("out of TEIs");
        setNetState(l2, 0);
        return nullptr;
    }
    if (requester < 0) {
        setNetState(l2, 0);
        return nullptr;
    }
    L3TeiRecord& r = rec(uint8_t(requester));
    // The TEI follows from the record index, so two records can't share one: record 0 gives 0x81
    // (TEI 64), record 3 gives 0x87 (TEI 67).
    uint8_t octet = uint8_t(0x81 + 2 * requester);
    r.tei_octet = octet;
    l2->config_byte = octet;
    l2->addr_b = octet;
    r.tei_state = 4;
    // Clearing the Ri keeps a later request from matching the assigned record by it.
    r.ri = 0;
    setNetState(l2, 4);
    return build(0xFE, l2->counter_b, kIdAssigned, octet);
}

uint8_t* netTx(L2Instance* l2) {
    uint8_t s = netState(l2);
    if (s == 1) {
        uint8_t c = tei_record_count();
        for (uint8_t i = 0; i <= c; ++i) {
            // An Ri of 0 is never searched for, since assigned records carry 0 as well.
            if (l2->counter_b == 0 || rec(i).ri != l2->counter_b) continue;
            setNetState(l2, 2);
            rec(i).tei_state = 2;
            for (uint8_t j = 0; j <= i; ++j) rec(j).check_count = 0;
            return build(0xFE, 0, kIdCheckRequest, 0xFF);
        }
        setNetState(l2, 0); // the requester's record is gone
    } else if (s == 3) {
        // If no TEI can be assigned, control falls through to a pending remove. If one is, the
        // remove flag stays set and goes out on a later call.
        if (uint8_t* f = netEvaluate(l2)) return f;
    }
    if (l2->tei_flags & kNetRemove) {
        l2->tei_flags &= uint8_t(~kNetRemove);
        return build(0xFE, 0, kIdRemove, l2->byte_a);
    }
    return nullptr;
}

} // namespace

// Used both as the highest record index and as the limit of TEIs in use, hence the cap one below
// kL3Endpoints.
uint8_t tei_record_count() {
    uint8_t c = l3_line_config.tei_count;
    return c < kL3Endpoints ? c : uint8_t(kL3Endpoints - 1);
}

void tei_rx(L2Instance* l2, const uint8_t* bytes, uint16_t n) {
    // Management frames shorter than 8 octets are dropped on both sides.
    if (n < 8) return;
    if (networkProcedures(l2))
        netRx(l2, bytes, n);
    else
        userRx(l2, bytes, n);
}

void tei_service(L2Instance* l2, uint8_t status) {
    if (networkProcedures(l2))
        netService(l2);
    else
        userService(l2, status);
}

// Reading has a side effect: removed (0x100) and failed (0x200) are reported once. After a TEI is
// removed the first call gives 0x102, the next 0x002 while the request still waits for layer 1.
uint16_t tei_status(L2Instance* l2) {
    if (networkProcedures(l2)) return l2->config_byte;
    uint16_t v = (l2->tei_flags & kNeeded) ? 2 : l2->config_byte;
    if (l2->tei_flags & kRemoved) v |= 0x100;
    if (l2->tei_flags & kFailed) v |= 0x200;
    l2->tei_flags &= uint8_t(~(kRemoved | kFailed));
    return v;
}

uint8_t* tei_tx(L2Instance* l2) {
    return networkProcedures(l2) ? netTx(l2) : userTx(l2);
}

// Only marks the need; userService sends the request. Nothing happens while a TEI is held or a
// request is running.
void tei_request_start(L2Instance* l2) {
    if (networkProcedures(l2)) return;
    if (l2->config_byte == 0) l2->tei_flags |= kNeeded;
}

void tei_timer(L2Instance* l2) {
    if (networkProcedures(l2))
        netTimer(l2);
    else
        userTimer(l2);
    // Comes last, after the branch above has set its flags and scheduled its frame.
    l2_channel_flush(l2);
}
