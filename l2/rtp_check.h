// The header checks of a packet from the layer above, expanded where a
// packet arrives (the record they fill stays in the receive path's
// registers) and behind rtp_check_packet_in for everyone else.
#pragma once

#include "l2/inet_checksum.h"
#include "l2/rtp.h"
#include "l2/rtp_log.h"

#include <cstddef>
#include <cstring>

constexpr uint8_t kRtpMarker = 0x80;

inline uint16_t rtp_be16(const uint8_t* b) {
    return uint16_t(b[0] << 8 | b[1]);
}
inline uint32_t rtp_be32(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The pseudo-header of the UDP checksum: both addresses of the IPv4 header,
// the protocol (UDP, 17) and the UDP length.
inline uint32_t rtp_pseudo_sum(const uint8_t* ip, uint16_t udpLength) {
    return inet_sum(ip + 12, 8) + 17u + udpLength;
}

// A length check; only its failure (the log line) is a call.
[[gnu::always_inline]] inline bool rtp_length_holds(uint32_t needed, uint32_t actual, int line) {
    return actual >= needed || rtp_check_length(needed, actual, line);
}

[[gnu::always_inline]] inline RtpCheck rtp_check_packet_inline(const RtpContext* c, const uint8_t* p, uint16_t avail,
                                                                uint16_t n, RtpRxPacket* out) {
    constexpr RtpCheck failed = RtpCheck::failed;
    constexpr RtpCheck more = RtpCheck::needsMore;
    // Every field is written on the way to a pass but the block count; of
    // the redundant blocks only those counted are ever read.
    out->redCount = 0;
    uint32_t off = c->rxHeaderOffset;
    uint32_t rtp = off;
    if (c->rxEncap == 1) {
        rtp = off + 8;
    } else if (c->rxEncap == 2) {
        if (!rtp_length_holds(off + 20, n, __LINE__)) return failed;
        if (off + 1 > avail) return more;
        uint32_t ihl = uint32_t(p[off] & 0x0F) * 4;
        if ((c->optionFlags & 2) != 0) {
            if (!rtp_length_holds(off + ihl + 20, n, __LINE__)) return failed;
            if (avail < n) return more; // the sums run over the whole packet
            if (inet_fold(inet_sum(p + off, ihl)) != 0xFFFF) {
                RTP_LOG("RTPL2 wrong IP checksum packet");
                return failed;
            }
            uint32_t udp = off + ihl;
            uint16_t udpLength = uint16_t(n - udp);
            // A datagram sent without a checksum (field 0) does not pass.
            if (rtp_be16(p + udp + 6) == 0 ||
                inet_fold(inet_sum(p + udp, udpLength, rtp_pseudo_sum(p + off, udpLength))) != 0xFFFF) {
                RTP_LOG("RTPL2 wrong UDP checksum packet");
                return failed;
            }
        }
        rtp = off + ihl + 8;
    }
    if (!rtp_length_holds(rtp + kRtpHeaderBytes, n, __LINE__)) return failed;
    if (rtp + kRtpHeaderBytes > avail) return more;
    const uint8_t* h = p + rtp;
    // The usual first byte: version 2 with no padding, extension or CSRCs.
    const bool plain = h[0] == 0x80;
    if ((!plain && (h[0] & 0xC0) != 0x80) || (h[1] & 0xFE) == 0xC8) { // RTCP's sender and receiver reports: 0xC8, 0xC9
        RTP_LOG("RTPL2 invalid packet fields %02x %02x", int(h[0]), int(h[1]));
        return failed;
    }
    uint32_t ssrc = rtp_be32(h + 8);
    if ((c->optionFlags & 1) && ssrc != c->expectedSsrc) {
        RTP_LOG("RTPL2 unknown SSRC packet %08lx %08lx", (unsigned long)ssrc, (unsigned long)c->expectedSsrc);
        return failed;
    }
    uint32_t pos = rtp + kRtpHeaderBytes;
    if (!plain) {
        pos += uint32_t(h[0] & 0x0F) * 4;
        if (!rtp_length_holds(pos, n, __LINE__)) return failed;
        if (h[0] & 0x10) {
            if (!rtp_length_holds(pos + 4, n, __LINE__)) return failed;
            if (pos + 4 > avail) return more;
            pos += 4 + uint32_t(rtp_be16(p + pos + 2)) * 4;
            if (!rtp_length_holds(pos, n, __LINE__)) return failed;
        }
    }
    out->rtpOffset = uint16_t(rtp);
    out->payloadType = h[1];
    out->seq = rtp_be16(h + 2);
    out->timestamp = rtp_be32(h + 4);
    out->ssrc = ssrc;
    out->codec = rtp_rx_codec(c, h[1] & 0x7F);
    if (out->codec == RTP_CODEC_RED) {
        if (avail < n) return more;
        // RFC 2198: 4-byte headers while the F bit is set, then the primary's
        // one-byte header; the blocks follow in the same order.
        uint32_t hp = pos;
        uint32_t blocks = 0;
        while (true) {
            if (!rtp_length_holds(hp + 1, n, __LINE__)) return failed;
            if (!(p[hp] & 0x80)) break;
            if (!rtp_length_holds(hp + 4, n, __LINE__)) return failed;
            hp += 4;
        }
        uint32_t primaryHeader = hp;
        uint32_t at = primaryHeader + 1;
        for (uint32_t b = pos; b < primaryHeader; b += 4) {
            uint16_t length = uint16_t((p[b + 2] & 0x03) << 8 | p[b + 3]);
            if (blocks < kRtpMaxRedBlocks) {
                RtpRedBlock& r = out->red[blocks++];
                r.payloadType = uint8_t(p[b] & 0x7F);
                r.timestampOffset = uint16_t(p[b + 1] << 6 | p[b + 2] >> 2);
                r.offset = uint16_t(at);
                r.length = length;
            }
            at += length;
        }
        if (!rtp_length_holds(at, n, __LINE__)) return failed;
        out->redCount = uint8_t(blocks);
        out->payloadType = uint8_t((p[primaryHeader] & 0x7F) | (h[1] & kRtpMarker));
        out->codec = rtp_rx_codec(c, p[primaryHeader] & 0x7F);
        pos = at;
    }
    uint32_t end = n;
    if (!plain && (h[0] & 0x20)) {
        if (avail < n) return more;
        uint8_t pad = end > pos ? p[end - 1] : 0;
        if (end <= pos || pad > end - pos) {
            dbgMaintEntry("%s,%d: RTPL2 invalid packet %d %d", "RTP_L2", __LINE__, int(pos + (pad ? pad : 1)), int(n));
            return failed;
        }
        end -= pad;
    }
    out->payloadOffset = uint16_t(pos);
    out->payloadLength = uint16_t(end - pos);
    return RtpCheck::passed;
}

