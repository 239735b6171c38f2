// Raw pass-through layer-2 protocol.
#include "tests/support/raw_l2.h"

namespace softtest {

namespace {

// Passes requests down to the channel and received frames up unchanged, with no link procedure of
// its own. rawService moves data from request_queue to ready_queue; rawTx hands out one message a
// call and parks it on send_queue, where a later rawService drops it once its code is 0. Establish
// and release are answered at once, without any exchange on the line.
constexpr uint8_t kEstablished = 1;

void rawRx(L2Instance* l2, uint8_t* frame, uint8_t) {
    uint16_t word = bch_frame_word(frame);
    // The low 15 bits are the length: word 0x0005 passes up 5 bytes, starting behind the two-byte
    // word.
    uint16_t n = word & 0x7FFF;
    l2_indicate_data(l2, (word & BCH_FRAME_INDICATION) ? DL_CONTROL : DL_DATA, frame + 2, n);
}

void rawService(L2Instance* l2, uint8_t status) {
    l2->l1_status = status;
    // Frames the channel no longer references are done.
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    while (MsgBuf* m = msg_queue_pop(&l2->request_queue)) {
        uint8_t code = msg_code(m) & 0x0F;
        switch (code) {
        case DL_DATA:
        case DL_UNIT_DATA:
        case DL_CONTROL:
            l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
            // Control messages get code 1, by which rawTx leaves them out of the transmit count.
            msg_set_code(m, code == DL_CONTROL ? 1 : code);
            msg_queue_append(m, &l2->ready_queue);
            l2_schedule_tx(l2);
            break;
        case DL_ESTABLISH:
            msg_free(m);
            l2->link_flags = kEstablished;
            l2_indicate(l2, DL_ESTABLISH, 0);
            break;
        case DL_RELEASE:
            msg_free(m);
            l2->link_flags = 0;
            l2_indicate(l2, DL_RELEASE, 0);
            break;
        default:
            msg_free(m);
            break;
        }
    }
    if (l2->congested && l2->held_bytes <= kL2CongestionClear) l2->congested = 0;
    l2_check_flow(l2);
}

uint8_t* rawTx(L2Instance* l2, MsgBuf** cont, uint8_t, uint16_t*) {
    MsgBuf* m = msg_queue_pop(&l2->ready_queue);
    if (!m) return nullptr;
    if (msg_code(m) != 1) l2_count_tx(l2, msg_length(m));
    // The message must stay queued while the channel still refers to it; rawService removes it
    // later.
    msg_queue_append(m, &l2->send_queue);
    *cont = m;
    // No header: a zero count word.
    l2->area_d[0] = 0;
    l2->area_d[1] = 0;
    return l2->area_d;
}

void rawRelease(L2Instance*) {}

} // namespace

int rawL2Attach(L2Instance* l2, uint8_t, const uint8_t*, uint8_t, void*) {
    l2->rx = rawRx;
    l2->service = rawService;
    l2->tx = rawTx;
    l2->release = rawRelease;
    return 1;
}

void rawL2Install(uint8_t code) {
    // Codes beyond the table are ignored. configureL2Stack zeroes this table, so an install made
    // before it is lost.
    if (code < kL2Codes) l2_attach_table[code] = rawL2Attach;
}

} // namespace softtest
