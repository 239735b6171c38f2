// Pieces the HDLC-style link protocols share: see l2link.h.
#include "l2/l2link.h"
#include "l2/xid.h"

#include "softstack/mif.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstdint>

namespace {
// Below this many free chunks, modem indications with code 13 are dropped.
constexpr uint32_t kIndicationFreeChunks = 200;
}

uint8_t l2_link_options(const uint8_t* config) {
    if (!config) return 0;
    uint8_t L = config[0];
    if (L < 9) return 0;
    uint16_t n = uint16_t(config[7] | config[8] << 8);
    // L counts the bytes after itself, so index 9 + n exists only when L reaches it: with n = 6
    // the option byte is config[15] and L must be at least 15.
    return L >= 9 + n ? config[9 + n] : 0;
}

uint16_t l2_frmr_info(const L2Instance* l2, uint8_t* info, bool mod128) {
    const uint8_t* fi = l2->frmr_info;
    if (mod128) {
        info[0] = fi[1];
        // A control octet with both low bits set is a U frame, which has no second control octet.
        info[1] = (fi[1] & 3) == 3 ? 0 : fi[2];
        info[2] = uint8_t(l2->vs << 1);
        info[3] = uint8_t(l2->vr << 1 | (fi[0] ? 1 : 0));
        info[4] = fi[4];
        return 5;
    }
    info[0] = fi[1];
    // V(S) = 3, V(R) = 5 and a set C/R flag give 0x06 | 0xA0 | 0x10 = 0xB6.
    info[1] = uint8_t((l2->vs & 7) << 1 | (l2->vr & 7) << 5 | (fi[0] ? 0x10 : 0));
    info[2] = fi[4];
    return 3;
}

uint8_t l2_s_frame_type(L2Instance* l2) {
    // Own busy goes first and leaves the REJ mark alone, so a pending REJ is still sent once the
    // busy condition has cleared.
    if (l2->cond_flags & 0x01) return 0x05;
    if ((l2->cond_flags & 0x04) && !(l2->cond_flags & 0x08)) {
        l2->cond_flags |= 0x08;
        return 0x09;
    }
    return 0x01;
}

void l2_report_modem(L2Instance* l2, L2ModemLink* m, uint8_t code, bool pass_up, L2ModemDefaults d) {
    uint8_t record[34];
    uint16_t n;
    if (m->modem_info) {
        n = msg_read(m->modem_info, record, sizeof record, nullptr);
    } else {
        const uint8_t def[12] = {0x00, 0x00, 0x00, d.byte3, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00, 0x0A, 0x00};
        std::copy(def, def + sizeof def, record);
        n = sizeof def;
    }
    // A short record is padded to six bytes, because bytes 0 and 5 are written below and must be
    // part of what is reported.
    if (n < 6) {
        std::fill(record + n, record + 6, uint8_t(0));
        n = 6;
    }
    // Replaces the code the kept record came with.
    record[0] = code;
    record[5] |= d.byte5_bit;
    mif_update_modem_info(l2->channel_key, record, n, 8);
    if (pass_up) l2_indicate_data(l2, DL_CONTROL, record, n);
}

void l2_modem_indication(L2Instance* l2, L2ModemLink* m, const uint8_t* frame, const L2ModemHooks& hooks) {
    // Bit 15 only marks the frame as an indication; the rest is the record length, counted from
    // the code byte.
    uint16_t n = bch_frame_word(frame) & 0x7FFF;
    if (n < 1) return;
    const uint8_t* b = frame + 2;
    switch (b[0]) {
    case 1:
    case 3:
        if ((m->options & L2_OPT_STATUS_UP) && (m->status & L2_MODEM_REPORTED)) l2_indicate_data(l2, DL_CONTROL, b, n);
        return;
    case 2:
    case 4: {
        // The link owns one kept record, so the previous one is freed before it is replaced.
        if (m->modem_info) msg_free(m->modem_info);
        m->modem_info = msg_from_bytes(b, n, nullptr, 0);
        // Must be worked out before the next line sets the CTS bit; a repeated code 4 gives false
        // while that bit stays set.
        bool ctsNow = b[0] == 4 && !(m->status & L2_MODEM_CTS);
        m->status |= b[0] == 2 ? L2_MODEM_DCD : L2_MODEM_CTS;
        if (m->status & L2_MODEM_REPORTED) l2_report_modem(l2, m, b[0], (m->options & L2_OPT_STATUS_UP) != 0, hooks.defaults);
        if (hooks.on_connect) hooks.on_connect(l2, b, n, ctsNow);
        return;
    }
    case 5:
        // A record that holds only its code byte reports cause 0.
        if (hooks.on_disconnect) hooks.on_disconnect(l2, n >= 2 ? b[1] : 0);
        return;
    case 13:
        if (msg_free_count() >= kIndicationFreeChunks && !l2->congested) l2_indicate_data(l2, DL_CONTROL, b, n);
        return;
    default: l2_indicate_data(l2, DL_CONTROL, b, n); return;
    }
}

void l2_v42bis_config(L2Instance* l2, MsgBuf* config_copy, const char* who, const char* error_line,
                      const char* none_line) {
    XidV42bis& x = l2_v42bis_link(l2)->xid_v42bis;
    if (!config_copy) {
        dbgMaintEntry("%s", none_line);
        return;
    }
    uint8_t cfg[18] = {};
    uint16_t L = msg_length(config_copy);
    // The copy lacks the length byte, so it is read to cfg + 1 and cfg[0] is rebuilt; the indices
    // then match those of the original configuration.
    msg_read(config_copy, cfg + 1, uint16_t(sizeof cfg - 1), nullptr);
    cfg[0] = uint8_t(std::min<uint16_t>(L, 255));
    // A block of 6 bytes fills bytes 9 to 14, hence a length of at least 14.
    if (L > 13 && (cfg[7] | cfg[8] << 8) == 6) {
        if (cfg[9] & 3) x.p0 = 0;
        uint16_t p1 = uint16_t(cfg[11] | cfg[12] << 8);
        // Configuration can only lower a parameter: 1024 replaces a p1 of 2048, while 4096 leaves
        // it as it is.
        if (p1 < x.p1) x.p1 = p1;
        if (cfg[13] < x.p2) x.p2 = cfg[13];
        // Configured values V.42bis cannot run with switch compression off.
        xid_v42bis_check(&x, who);
        return;
    }
    dbgMaintEntry("%s", error_line);
    // Only the bytes the configuration has; the missing ones show as 00.
    dbgMaintEntry("dlc[0..16]: %02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x %02x %02x  %02x %02x %02x %02x  "
                  "%02x %02x",
                  cfg[0], cfg[1], cfg[2], cfg[3], cfg[4], cfg[5], cfg[6], cfg[7], cfg[8], cfg[9], cfg[10], cfg[11],
                  cfg[12], cfg[13], cfg[14], cfg[15], cfg[16], cfg[17]);
}

void l2_bound_max_frame(L2Instance* l2, const char* who) {
    if (l2->max_frame >= 16) return;
    dbgMaintEntry("%s - N1 %d too small - using 2140", who, int(l2->max_frame));
    l2->max_frame = 2140;
}

uint8_t l2_head_code(const L2Instance* l2) {
    // Only the low four bits of the message code are compared by callers of this function.
    return l2->request_queue.head ? uint8_t(msg_code(l2->request_queue.head) & 0x0F) : 0;
}

void l2_drop_head(L2Instance* l2) {
    if (MsgBuf* m = msg_queue_pop(&l2->request_queue)) msg_free(m);
}

// The whole check runs before anything is released, so a bad N(R) changes nothing. `modulo` is
// used as a mask: with 7, V(A) = 6 and V(S) = 1, the values 6, 7, 0 and 1 are accepted and 2 is
// refused.
bool l2_ack_release(L2Instance* l2, uint8_t nr, bool* released) {
    *released = false;
    if (nr == l2->va) return true;
    bool ok = false;
    for (uint8_t x = l2->va; x != l2->vs;) {
        x = uint8_t((x + 1) & l2->modulo);
        if (x == nr) {
            ok = true;
            break;
        }
    }
    if (!ok) return false;
    while (l2->va != nr) {
        // The retransmission position must leave the head before the head is released, or it would
        // point to a message that is gone.
        if (l2->retx_next == l2->ack_queue.head && l2->retx_next) l2->retx_next = l2->retx_next->next_msg;
        l2_ack_head(l2);
        l2->va = uint8_t((l2->va + 1) & l2->modulo);
    }
    *released = true;
    return true;
}

// Both conditions are tested even when the first has failed, so each gets its log line.
bool l2_service_fatal(L2Instance* l2, const char* who) {
    uint32_t freeChunks = msg_free_count();
    bool fatal = false;
    if (freeChunks < 100) {
        dbgMaintEntry("%s - fatal: free_buffer:%d < 100", who, int(freeChunks));
        fatal = true;
    }
    if (l2->outstanding < l2->inq) {
        dbgMaintEntry("%s - fatal: X:%d < InQ:%d", who, int(l2->outstanding), int(l2->inq));
        fatal = true;
    } else {
        // Takes off the load that l2_service_end added in the previous pass; it is counted afresh
        // at the end of this one.
        l2->outstanding = uint16_t(l2->outstanding - l2->inq);
    }
    return fatal;
}

// Stops at the first request of another kind, so UI requests never overtake what was queued before
// them.
void l2_service_ready_ui(L2Instance* l2, bool control_too) {
    for (;;) {
        uint8_t code = l2_head_code(l2);
        if (code != DL_UNIT_DATA && !(control_too && code == DL_CONTROL)) return;
        MsgBuf* m = msg_queue_pop(&l2->request_queue);
        msg_set_code(m, DL_DATA);
        // A moved message no longer counts in the queued load, so its length and overhead are
        // added here.
        l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
        l2_count_tx(l2, msg_length(m));
        msg_queue_append(m, &l2->ready_queue);
        l2_schedule_tx(l2);
    }
}

// Needs l2_service_fatal earlier in the same pass, otherwise the old queued load would be counted
// twice. Both sums stop at 0xFFFF instead of wrapping.
void l2_service_end(L2Instance* l2) {
    l2->inq = uint16_t(std::min<uint32_t>(0xFFFF, l2_queued_load(l2->request_queue.head)));
    l2->outstanding = uint16_t(std::min<uint32_t>(0xFFFF, uint32_t(l2->outstanding) + l2->inq));
    l2_check_flow(l2);
}

void l2_rx_ui(L2Instance* l2, const uint8_t* b, uint16_t n, uint8_t own, bool own_busy) {
    // N1 covers the information only, so address and control add 2: with N1 = 260, 262 bytes pass
    // and 263 are dropped. n must be at least 2 for the subtractions below.
    if (n > l2->max_frame + 2 || own_busy) return;
    if (b[0] == 0xFF)
        l2_indicate_data(l2, DL_UNIT_DATA, b + 2, uint16_t(n - 2));
    else if (b[0] == own)
        l2_indicate_data(l2, DL_CONTROL, b + 2, uint16_t(n - 2));
}

void l2_end_v42bis(L2Instance* l2) {
    if (l2->link_flags & 0x01) v42bis_statistics();
    // Clearing the bit keeps a second call from writing the statistics again.
    l2->link_flags &= uint8_t(~0x01);
    l2_v42bis_link(l2)->v42bis = nullptr;
    l2_link_area(l2)->compress_cursor = MsgCursor{nullptr, 0};
}

void l2_free_bulk(L2Instance* l2, const char* who) {
    if (!l2->bulk_begin) return;
    dbgMaintEntry("%s - free buffer pointer:%08x", who, unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin)));
    free_bulk_buffer(l2->bulk_begin);
    // With the pointers cleared, another call returns at the first test and the buffer is not
    // freed twice.
    l2->bulk_begin = l2->bulk_next = nullptr;
    l2->bulk_size = 0;
}
