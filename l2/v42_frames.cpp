// LAPM frames of the V.42 data phase.
#include "l2/v42_frames.h"

#include "l2/hdlc_control.h"
#include "sys/base/dbg.h"

using namespace l2ctl;

uint16_t v42_build_i(uint8_t* out, uint8_t address, uint8_t ns, uint8_t nr) {
    out[0] = address;
    out[1] = uint8_t(ns << 1);
    out[2] = uint8_t(nr << 1);
    return 3;
}

uint16_t v42_build_s(uint8_t* out, uint8_t address, uint8_t control, uint8_t nr, bool pf) {
    out[0] = address;
    out[1] = control;
    out[2] = uint8_t(nr << 1 | (pf ? 1 : 0));
    return 3;
}

uint16_t v42_build_u(uint8_t* out, uint8_t address, uint8_t control) {
    out[0] = address;
    out[1] = control;
    return 2;
}

uint16_t v42_build_break(uint8_t* out, uint8_t address, uint8_t seq, uint8_t type, uint16_t length_ms) {
    out[0] = address;
    out[1] = kUi;
    out[2] = uint8_t(0x40 | (seq & 1) << 7);
    out[3] = type == 1 ? kV42BreakDestructive : type == 2 ? kV42BreakExpedited : 0x00;
    // The length goes out in units of 10 ms and saturates: 400 ms is 40, and from 2550 ms on it is
    // 255, which v42_classify reads as 5000 ms.
    const uint32_t units = length_ms / 10u;
    out[4] = uint8_t(units > 255 ? 255 : units);
    return 5;
}

uint16_t v42_build_break_ack(uint8_t* out, uint8_t address, uint8_t seq) {
    out[0] = address;
    out[1] = kUi;
    out[2] = uint8_t(0x60 | (seq & 1) << 7);
    return 3;
}

uint16_t v42_build_frmr(uint8_t* out, uint8_t address, const uint8_t* info, uint8_t vs, uint8_t vr) {
    out[0] = address;
    out[1] = uint8_t(kFrmr | (info[3] ? kPf : 0));
    out[2] = info[1];
    out[3] = info[2];
    out[4] = uint8_t(vs << 1);
    out[5] = uint8_t(vr << 1 | (info[0] ? 0x02 : 0));
    out[6] = info[4];
    return 7;
}

namespace {

// Works on a copy, so fields parsed so far, such as the P/F bit, travel with the reject. The
// second control octet is read only when the caller has seen that it exists.
V42RxFrame reject(V42RxFrame r, uint8_t reasons, const uint8_t* control, bool twoOctets, bool showCommand) {
    r.kind = V42RxKind::Frmr;
    r.reasons = reasons;
    r.rejected[0] = control[0];
    r.rejected[1] = twoOctets ? control[1] : 0;
    r.show_command = showCommand;
    return r;
}

} // namespace

V42RxFrame v42_classify(const uint8_t* f, uint16_t n, bool originator, uint16_t max_info, uint16_t max_frame) {
    V42RxFrame r{};
    r.kind = V42RxKind::Ignore;
    if (n == 0) return r;
    if (f[0] >= 4) {
        dbgMaintEntry("V.42 - ignoring frame with unknown DLCI");
        return r;
    }
    if (n == 1) {
        dbgMaintEntry("V.42 - ignoring invalid frame (1 Byte, %02x)", unsigned(f[0]));
        return r;
    }
    // A second address octet when the first has its extension bit clear.
    const uint16_t at = (f[0] & 1) ? 1 : 2;
    if (n <= at) return r;
    const uint8_t* c = f + at;
    const uint16_t rest = uint16_t(n - at); // control octets and information
    // The C/R bit means the opposite at the two ends: 0x03 is a response to the originator and a
    // command to the answerer.
    r.response = ((f[0] & 0x02) != 0) == originator;
    const bool command = !r.response;

    if ((c[0] & 1) == 0) { // I frame
        if (r.response) return reject(r, V42_FRMR_W, c, rest >= 2, false);
        if (rest < 2) return r; // shorter than its header
        r.ns = uint8_t(c[0] >> 1);
        r.nr = uint8_t(c[1] >> 1);
        r.pf = c[1] & 1;
        r.info = c + 2;
        r.info_length = uint16_t(rest - 2);
        if (r.info_length > max_info) return reject(r, V42_FRMR_Y, c, true, true);
        r.kind = V42RxKind::I;
        return r;
    }
    if ((c[0] & 3) == 1) { // S frame
        if (rest != 2) return reject(r, V42_FRMR_W | V42_FRMR_X, c, rest >= 2, command);
        r.control = c[0];
        r.nr = uint8_t(c[1] >> 1);
        r.pf = c[1] & 1;
        if (c[0] != kRr && c[0] != kRnr && c[0] != kRej) return reject(r, V42_FRMR_W, c, true, command);
        r.kind = V42RxKind::S;
        return r;
    }
    // Unnumbered.
    r.control = uint8_t(c[0] & ~kPf);
    r.pf = c[0] & kPf;
    const bool withInfo = rest > 1;
    if (r.response) {
        // In the data phase no unnumbered response without information is accepted, so a late UA
        // or DM draws a reject too.
        if (!withInfo) {
            if (r.control == kFrmr) return reject(r, V42_FRMR_W | V42_FRMR_X, c, false, false);
            return reject(r, V42_FRMR_W, c, false, false);
        }
        if (r.control == kUi) {
            if (n > max_frame) return reject(r, V42_FRMR_W | V42_FRMR_X, c, false, false);
            if ((c[1] & 0x7F) == 0x60 && rest == 2) {
                dbgMaintEntry("V.42 - BREAK ACK");
                r.kind = V42RxKind::BreakAck;
                r.seq = uint8_t(c[1] >> 7);
            }
            return r;
        }
        if (r.control == kFrmr) {
            // Address, control and five octets of information, the length v42_build_frmr produces.
            if (n != 7) return reject(r, V42_FRMR_W | V42_FRMR_X, c, false, false);
            r.kind = V42RxKind::FrmrResponse;
            return r;
        }
        return reject(r, V42_FRMR_W | V42_FRMR_X, c, false, false);
    }
    if (r.control == kXid) {
        dbgMaintEntry("V.42 - Error - XID in connected state received, igoring frame");
        return r;
    }
    if (withInfo) {
        if (r.control != kUi) return reject(r, V42_FRMR_W, c, false, true);
        if (n > max_frame) return reject(r, V42_FRMR_W | V42_FRMR_X, c, false, true);
        // The mask drops the sequence bit. With a one-octet address at most 5 octets qualify:
        // address, control, identifier, type and length. The last two may be missing; other UI
        // frames stay Ignore.
        if ((c[1] & 0x7F) == 0x40 && n <= at + 4) {
            dbgMaintEntry("V.42 - BREAK");
            r.kind = V42RxKind::Break;
            r.seq = uint8_t(c[1] >> 7);
            r.break_type = rest >= 3 ? c[2] : 0;
            r.destructive = rest >= 3 && (c[2] & 0x80);
            const bool haveLength = rest >= 4;
            const uint8_t length = haveLength ? c[3] : 0;
            // A missing or zero length counts as 2500 ms and 255 as 5000 ms; 40 gives 400 ms.
            r.break_ms = uint16_t(!haveLength || length == 0 ? 2500 : length == 255 ? 5000 : length * 10);
        }
        return r;
    }
    if (r.control == kDisc) {
        r.kind = V42RxKind::Disc;
        return r;
    }
    if (r.control == kSabme) {
        r.kind = V42RxKind::Sabme;
        return r;
    }
    // An unknown two-octet command: the FRMR does not mark it a command.
    return reject(r, V42_FRMR_W | V42_FRMR_X, c, false, false);
}

V42NrCheck v42_nr_check(uint8_t va, uint8_t vs, uint8_t nr, uint8_t window) {
    va &= 0x7F;
    vs &= 0x7F;
    nr &= 0x7F;
    if (nr == va) return {true, va};
    // Differences modulo 128 keep the order across the wrap. With V(A) 126, V(S) 2 and window 15,
    // N(R) 0 is 2 ahead of 4 outstanding and is taken; 5 is 7 ahead and acknowledges up to 2; 20
    // is 22 ahead and invalid.
    const uint8_t ahead = uint8_t((nr - va) & 0x7F);
    const uint8_t outstanding = uint8_t((vs - va) & 0x7F);
    if (ahead <= outstanding) return {true, nr};
    if (ahead > window) return {false, va};
    return {true, vs};
}
