// Transparent layer 2 (B2 codes 2 and 3): the layer above's messages go to
// the channel provider unchanged and what it receives goes up; the provider
// frames. Sent data are confirmed on request, the provider's indications are
// interpreted, and silence keeps its transmitter fed while DTMF tones play.
//
// Protocol area A: link_flags the mode (bit 0 connected, bit 1 connect when
// layer 1 comes up, bit 2 released by request or refused), counter_a the
// flushes not yet confirmed, byte_a the idle flag, cmd_outstanding the
// confirmations owed, config_byte the network layer's kind, counter_b the
// DTMF requests not yet reported done.
#include "l2/l2proto.h"

#include "sys/base/dbg.h"

#include <cstring>

namespace {

constexpr uint8_t kConnected = 0x01;
constexpr uint8_t kAutomatic = 0x02;
constexpr uint8_t kReleased = 0x04;

constexpr uint8_t kIndTxDone = 6;
constexpr uint8_t kIndFlushDone = 7;
constexpr uint8_t kIndCongestionA = 13;
constexpr uint8_t kIndCongestionB = 27;
constexpr uint8_t kIndDtmfDone = 16;
constexpr uint8_t kReqFlush = 5;
constexpr uint8_t kReqDtmf = 16;

constexpr uint8_t kKindX25Packet = 4;
constexpr uint8_t kKindFax = 6;
constexpr uint32_t kMinFreeChunks = 200;
// At the 8000 octets a second of a B channel, 188 octets last 23.5 ms.
constexpr uint16_t kSilenceBytes = 188;
constexpr uint16_t kSilenceGate = 400;

// Shared by all instances; trTx writes the same zero word each time, so the sharing does no harm.
uint8_t header[2];

bool receiveBlocked(const L2Instance* l2) {
    return l2->congested || msg_free_count() < kMinFreeChunks;
}

// An empty message gives 0, which matches neither kReqFlush nor kReqDtmf.
uint8_t firstByte(const MsgBuf* m) {
    return msg_length(m) ? m->data[4] : 0;
}

void trRx(L2Instance* l2, uint8_t* frame, uint8_t) {
    uint16_t word = bch_frame_word(frame);
    uint16_t n = word & 0x7FFF;
    const uint8_t* b = frame + 2;
    if (word & BCH_FRAME_INDICATION) {
        uint8_t code = n ? b[0] : 0;
        switch (code) {
        case kIndTxDone:
            if (l2->link_flags & kConnected) l2_indicate(l2, DL_DATA_SENT, 0);
            // The guard matters because a release sets the count to 0 while confirmations may
            // still arrive; without it the counter would wrap.
            if (l2->cmd_outstanding) --l2->cmd_outstanding;
            return;
        case kIndFlushDone:
            if (l2->counter_a) --l2->counter_a;
            break;
        case kIndCongestionA:
        case kIndCongestionB:
            // Congestion reports are held back while receiving is blocked; the other codes that
            // reach the end of the switch go up regardless, even when not connected.
            if (receiveBlocked(l2)) return;
            break;
        case kIndDtmfDone:
            if (l2->counter_b) --l2->counter_b;
            break;
        default: break;
        }
        l2_indicate_data(l2, DL_CONTROL, b, n);
        return;
    }
    // Fax data are passed up even when blocked; for other kinds the frame is lost here.
    if (receiveBlocked(l2) && l2->config_byte != kKindFax) return;
    // A max_frame of 0 means no limit, and a frame of exactly max_frame still passes.
    if (l2->config_byte == kKindX25Packet && l2->max_frame && n > l2->max_frame) {
        dbgMaintEntry("TR L2: discarding too long frame %d %d", int(n), int(l2->max_frame));
        return;
    }
    if (l2->link_flags & kConnected) l2_indicate_data(l2, DL_DATA, b, n);
}

// Empties the ready queue of data but keeps control messages in their order. The list is detached
// first, so kept messages can be appended to the same queue while walking.
void dropQueuedData(L2Instance* l2) {
    MsgBuf* m = l2->ready_queue.head;
    l2->ready_queue = MsgList{};
    while (m) {
        MsgBuf* next = m->next_msg;
        m->next_msg = nullptr;
        if ((msg_code(m) & 0x0F) == DL_DATA) {
            uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
            // Takes back what trService added for this message, stopping at 0 instead of wrapping.
            l2->outstanding = uint16_t(l2->outstanding > load ? l2->outstanding - load : 0);
            msg_free(m);
        } else {
            msg_queue_append(m, &l2->ready_queue);
        }
        m = next;
    }
    l2_check_flow(l2);
}

void trService(L2Instance* l2, uint8_t status) {
    // Stored before the masking below, so l1_status keeps the deactivation bit that the rest of
    // this method ignores.
    l2->l1_status = status;
    // Layer 1 is up when active or activating; the deactivation bit alone
    // (an event, or a device that has gone away, reported on every check)
    // is layer 1 down.
    if (!(status & (BCH_ACTIVE | BCH_EVENT))) status = 0;
    uint8_t& mode = l2->link_flags;
    if (status) {
        // kReleased blocks the automatic connection, so a link released on request isn't reopened
        // by the next status check.
        if ((mode & kAutomatic) && !(mode & (kConnected | kReleased))) {
            l2_indicate(l2, DL_ESTABLISH, 0);
            mode |= kConnected;
        }
        if (l2->held_bytes <= kL2CongestionClear) l2->congested = 0;
        if (status & BCH_EVENT) {
            static const uint8_t flushDone[1] = {kIndFlushDone};
            // Flushes and confirmations still owed are reported as done here, so the layer above
            // doesn't wait for them; the loops leave both counters at 0.
            for (; l2->counter_a; --l2->counter_a) l2_indicate_data(l2, DL_CONTROL, flushDone, 1);
            for (; l2->cmd_outstanding; --l2->cmd_outstanding) l2_indicate(l2, DL_DATA_SENT, 0);
        }
    } else {
        if (mode & kConnected) {
            if (!(mode & kReleased)) l2_indicate(l2, DL_RELEASE, 0);
            // kAutomatic goes too: after layer 1 was lost on a connected link, only a DL_ESTABLISH
            // request connects again.
            mode &= uint8_t(~(kConnected | kAutomatic));
            l2->counter_a = 0;
            l2->cmd_outstanding = 0;
            l2_flush_tx(l2);
        }
        mode &= uint8_t(~kReleased);
    }
    // Establish, release and unknown requests are worked off in a row, but the loop returns after
    // one data or control message has been queued. While layer 1 is down such messages are
    // discarded.
    while (MsgBuf* m = l2->request_queue.head) {
        uint8_t code = uint8_t(msg_code(m) & 0x0F);
        if (code == DL_CONTROL || code == DL_DATA || code == DL_UNIT_DATA) {
            if (!status) {
                msg_queue_free_head(&l2->request_queue);
                continue;
            }
            msg_queue_pop(&l2->request_queue);
            // Counted when queued, not when sent; trRx counts down on kIndDtmfDone, and trTx sends
            // silence in between.
            if (code == DL_CONTROL && firstByte(m) == kReqDtmf && l2->config_byte != kKindFax) ++l2->counter_b;
            l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
            l2_count_tx(l2, msg_length(m));
            msg_queue_append(m, &l2->ready_queue);
            l2_schedule_tx(l2);
            return;
        }
        msg_queue_free_head(&l2->request_queue);
        if (code == DL_ESTABLISH) {
            if (status) {
                // Establishing an already connected link discards data still waiting, but not
                // queued control requests.
                if (mode & kConnected) dropQueuedData(l2);
                l2_indicate(l2, DL_ESTABLISH, 0);
                mode = uint8_t((mode & ~kReleased) | kConnected);
            } else {
                // With layer 1 down the request is refused by a release indication, and the
                // automatic connection is given up.
                l2_indicate(l2, DL_RELEASE, 0);
                mode = uint8_t((mode & ~kAutomatic) | kReleased);
            }
        } else if (code == DL_RELEASE) {
            l2_indicate(l2, DL_RELEASE, 0);
            mode = uint8_t((mode & ~(kConnected | kAutomatic)) | kReleased);
            l2->counter_a = 0;
            l2->cmd_outstanding = 0;
            // Tones still playing need the transmitter fed after the release, so trTx is called
            // again.
            if (l2->counter_b) l2_schedule_tx(l2);
        }
    }
}

uint8_t* trTx(L2Instance* l2, MsgBuf** cont, uint8_t, uint16_t* pending) {
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    if (l2->ready_queue.head) {
        l2->byte_a = 0;
    } else {
        // While the provider still owes a confirmation no silence is added; the idle flag is
        // cleared, so it must be earned again by an empty send queue.
        if (l2->cmd_outstanding || l2->counter_a) {
            l2->byte_a = 0;
            if (l2->send_queue.head) l2_schedule_tx(l2);
            return nullptr;
        }
        // Set only once everything sent is gone, but not cleared by silence itself. Further
        // silence can thus follow while the previous block is still in the send queue.
        if (!l2->send_queue.head) l2->byte_a = 1;
        if (!(l2->counter_b && l2->byte_a)) {
            if (l2->send_queue.head) l2_schedule_tx(l2);
            return nullptr;
        }
        // Enough is already waiting below, so ask for another call instead of building up delay.
        if (pending && *pending >= kSilenceGate) {
            l2_schedule_tx(l2);
            return nullptr;
        }
        uint8_t silence[kSilenceBytes];
        // 0xFF is the mu-law zero code; 0xAB is the A-law zero code 0xD5 with its bit order
        // reversed.
        std::memset(silence, bch_ulaw ? 0xFF : 0xAB, sizeof silence);
        MsgBuf* m = msg_from_bytes(silence, kSilenceBytes, nullptr, 0);
        if (!m) return nullptr;
        msg_set_code(m, DL_DATA);
        msg_queue_append(m, &l2->ready_queue);
        // Silence is charged like a message from above, length plus overhead, so dropQueuedData
        // subtracts the right amount for it.
        l2->outstanding = uint16_t(l2->outstanding + kSilenceBytes + kL2MessageOverhead);
    }
    MsgBuf* m = msg_queue_pop(&l2->ready_queue);
    // The message stays in the send queue after being handed out; a later call drops it from the
    // head once its code is 0.
    msg_queue_append(m, &l2->send_queue);
    uint16_t code = msg_code(m);
    if ((code & 0x0F) == DL_CONTROL && firstByte(m) == kReqFlush) ++l2->counter_a;
    // Counted on handing down, so that the provider's kIndTxDone finds the debt already recorded.
    if (code & DL_CONFIRM) ++l2->cmd_outstanding;
    *cont = m;
    // The header carries no octets of its own; the payload travels in the continuation message.
    bch_set_frame_word(header, 0);
    return header;
}

void trRelease(L2Instance*) {
    dbgMaintEntry("Release - Layer 2 Transparent");
}

} // namespace

// Only code 3 connects by itself when layer 1 comes up; with another code the link waits for
// DL_ESTABLISH. The counters start at 0 because they are compared with the provider's answers from
// the first frame on.
int TransparentAttach(L2Instance* l2, uint8_t code, const uint8_t*, uint8_t l3kind, void*) {
    l2->link_flags = code == 3 ? kAutomatic : 0;
    l2->counter_b = 0;
    l2->byte_a = 0;
    l2->cmd_outstanding = 0;
    l2->counter_a = 0;
    l2->config_byte = l3kind;
    l2->rx = trRx;
    l2->service = trService;
    l2->tx = trTx;
    l2->release = trRelease;
    return 1;
}
