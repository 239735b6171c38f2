// RTP layer 2 reception statistics (source validation, sequence tracking,
// loss and interarrival jitter as RTP's reports need them), the change
// indications of a new source, codec or payload type, and the report record
// the layer above asks for when it builds its RTCP reports.
#include "l2/rtp.h"
#include "l2/rtp_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Decides whether a received packet's source counts as valid and keeps the figures that
// rtp_build_report turns into a 29-byte record. rtp_new_source puts a source on probation;
// rtp_seq_update_full ends it, follows the sequence numbers and passes accepted packets to
// rtp_seq_count. They share the fields of RtpContext, and each report closes one interval for the
// loss fraction. rtp_change_indication stands apart: it reports a change or ends the connection.
constexpr uint32_t kNoBadSeq = 0x10001;
constexpr uint32_t kMaxDropout = kRtpMaxDropout;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint8_t kChangeIndication = 0x41;

void put_be32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}
void put_le32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

// The statistics start over from sequence number s.
void restart(RtpContext* c, uint16_t s, uint32_t T, uint32_t a) {
    c->baseSeq = s;
    c->maxSeq = s;
    c->badSeq = kNoBadSeq;
    c->cycles = 0;
    c->received = c->receivedPrior = c->expectedPrior = 0;
    c->jitter = 0;
    c->transit = int32_t(a - T);
}

} // namespace

void rtp_new_source(RtpContext* c, uint32_t ssrc, uint16_t s, uint32_t T, uint32_t a) {
    c->remoteSsrc = ssrc;
    c->playing = 0;
    c->probation = 2;
    restart(c, s, T, a);
}

bool rtp_seq_update_full(RtpContext* c, uint16_t s, uint32_t T, uint32_t a) {
    // Two packets in a row end the probation: after a new source at 100, 101 and 102 do, and the
    // figures start from 102. After a gap the odd packet counts as the first of the two.
    if (c->probation) {
        if (s != uint16_t(c->maxSeq + 1)) {
            c->probation = 1;
            c->maxSeq = s;
            return false;
        }
        c->maxSeq = s;
        if (--c->probation) return false;
        restart(c, s, T, a);
    } else {
        // The distance is taken modulo 65536: maxSeq 65534 and s = 1 give 3, and s < maxSeq adds a
        // cycle. A duplicate (0) or a late packet (above 65436) passes both branches and is
        // counted without moving maxSeq.
        uint16_t d = uint16_t(s - c->maxSeq);
        if (d >= 1 && d <= kMaxDropout) {
            if (s < c->maxSeq) c->cycles += 65536;
            c->maxSeq = s;
        } else if (d > kMaxDropout && d <= 65536 - kMaxMisorder) {
            // A far jump is believed only when the next number follows it; the first packet is
            // refused and leaves its successor in badSeq.
            if (s != c->badSeq) {
                c->badSeq = uint16_t(s + 1);
                return false;
            }
            restart(c, s, T, a);
        }
    }
    rtp_seq_count(c, T, a);
    return true;
}

bool rtp_change_indication(L2Instance* l2, RtpContext* c, uint32_t bits, uint32_t ssrc, uint8_t pt) {
    uint8_t rec[10];
    put_be32(rec + 5, ssrc);
    rec[9] = uint8_t(pt & 0x7F);
    // Only bits also set in linkOptions end the connection: bits 3 with option 2 puts 2 in the
    // release record. False tells the caller that the connection was ended.
    uint32_t ends = bits & c->linkOptions & 0x07;
    if (ends) {
        RTP_LOG("RTPL2 change disconnect %08lx %08lx %02x", (unsigned long)bits, (unsigned long)ssrc, int(pt & 0x7F));
        if ((l2->link_flags & RTP_ESTABLISHED) && !(l2->link_flags & RTP_RELEASED)) {
            rec[0] = 1;
            put_le32(rec + 1, ends);
            l2_indicate_state(l2, DL_RELEASE, rec, sizeof rec);
        }
        l2->link_flags &= uint8_t(~(RTP_ESTABLISHED | RTP_AUTO_ESTABLISH | RTP_RELEASED));
        rtp_flush(l2, c);
        return false;
    }
    RTP_LOG("RTPL2 change indication %08lx %08lx %02x", (unsigned long)bits, (unsigned long)ssrc, int(pt & 0x7F));
    rec[0] = kChangeIndication;
    put_le32(rec + 1, bits);
    l2_indicate_data(l2, DL_CONTROL, rec, sizeof rec);
    return true;
}

void rtp_build_report(RtpContext* c, uint8_t out[29]) {
    uint32_t extMax = c->cycles + c->maxSeq;
    int64_t expected = int64_t(extMax) - int64_t(c->baseSeq) + 1;
    if (c->baseSeq == 0xFFFFFFFFu) expected = 0; // no valid source yet
    int64_t lost = expected - int64_t(c->received);
    int64_t expInterval = expected - int64_t(c->expectedPrior);
    int64_t recInterval = int64_t(c->received) - int64_t(c->receivedPrior);
    // The totals become the base of the next interval, so an extra call in between shortens that
    // interval.
    c->expectedPrior = uint32_t(expected);
    c->receivedPrior = c->received;
    int64_t lostInterval = expInterval - recInterval;
    // With 50 expected and 45 received in the interval, 5 * 256 / 50 gives 25; more received than
    // expected gives 0.
    uint8_t fraction = expInterval == 0 || lostInterval <= 0 ? 0 : uint8_t((lostInterval << 8) / expInterval);
    int64_t cumulative = std::clamp<int64_t>(lost, -1, 8388607);
    uint32_t jitter = c->jitter / 16;
    RTP_LOG("RTCP SR %08lx %ld %ld", (unsigned long)c->lastTimestampSent, long(c->packetsSent), long(c->octetsSent));
    RTP_LOG("RTCP RR %08lx %d %ld %08lx %ld", (unsigned long)c->remoteSsrc, int(fraction), long(cumulative),
            (unsigned long)extMax, long(jitter));
    out[0] = 1;
    put_be32(out + 1, c->lastTimestampSent);
    put_be32(out + 5, c->packetsSent);
    put_be32(out + 9, c->octetsSent);
    put_be32(out + 13, c->remoteSsrc);
    out[17] = fraction;
    uint32_t cum24 = uint32_t(cumulative) & 0xFFFFFF;
    out[18] = uint8_t(cum24 >> 16);
    out[19] = uint8_t(cum24 >> 8);
    out[20] = uint8_t(cum24);
    put_be32(out + 21, extMax);
    put_be32(out + 25, jitter);
}
