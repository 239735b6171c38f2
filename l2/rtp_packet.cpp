// RTP layer 2 packet path: coded frames of the DSP become RTP packets (in
// UDP or IPv4 and UDP when configured) for the layer above, and packets from
// the layer above pass the header checks before their voice is played.
#include "l2/inet_checksum.h"
#include "l2/rtp.h"
#include "l2/rtp_check.h"
#include "l2/rtp_log.h"

#include <cstddef>
#include <cstring>

namespace {

// Turns each DSP voice frame into at most one RTP packet and vets received packets.
// rtp_dsp_voice_frame has rtp_classify_frame work out codec, samples and sendable bytes, moves the
// transmit clock on, picks the payload type and calls rtp_send_packet. That path lets event data
// in first, then builds the headers in c->packetBuffer and queues one message for the layer above.
// RtpContext carries txSeq, txTimestamp, dspTime and the silence flag from call to call; the
// receive checks only read it.
constexpr uint32_t kMinFreeChunks = 200;

void put_be16(uint8_t* b, uint16_t v) {
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
void put_be32(uint8_t* b, uint32_t v) {
    put_be16(b, uint16_t(v >> 16));
    put_be16(b + 2, uint16_t(v));
}

// Frames of N bytes spanning S samples each; every remainder byte is
// dropped, counts S samples and makes the frame silence.
void fixedFrames(RtpFrameClass* c, uint16_t d, uint16_t bytes, uint32_t samples) {
    uint16_t whole = uint16_t(d / bytes);
    uint16_t rest = uint16_t(d % bytes);
    c->samples = uint32_t(whole) * samples + uint32_t(rest) * samples;
    c->sendBytes = uint16_t(whole * bytes);
    c->silence = rest != 0;
}

// A silence frame of one codec frame: the last byte is dropped.
void silenceFrame(RtpFrameClass* c, uint16_t d, uint32_t samples) {
    c->samples = samples;
    c->sendBytes = d ? uint16_t(d - 1) : 0;
    c->silence = true;
}

} // namespace

// Sorts a DSP frame by the type in frame[3]. The data start at frame + 4 and five bytes of n are
// not counted as data, so n = 165 gives d = 160. On false, out holds only its defaults.
bool rtp_classify_frame(const RtpContext* ctx, const uint8_t* frame, uint16_t n, RtpFrameClass* out) {
    *out = RtpFrameClass{};
    if (n < 5) {
        RTP_LOG("RTPL2 invalid packet %d %d", 5, int(n));
        return false;
    }
    uint8_t kind = frame[3];
    uint16_t d = uint16_t(n - 5);
    const uint8_t* data = frame + 4;
    switch (kind) {
    case 0:
    case 1:
        out->codec = kind == 0 ? 8 : 0;
        out->samples = d;
        out->sendBytes = d;
        break;
    case 2: {
        out->codec = 4;
        static constexpr uint8_t kG723Bytes[3] = {24, 20, 4};
        uint16_t i = 0;
        while (i < d) {
            uint8_t t = data[i] & 3;
            if (t == 3) {
                // It and all bytes after it are dropped.
                out->samples += uint32_t(d - i) * 240;
                out->silence = true;
                break;
            }
            out->samples += 240;
            if (i + kG723Bytes[t] > d) break; // a frame cut short is not sent
            i = uint16_t(i + kG723Bytes[t]);
            out->sendBytes = i;
        }
        break;
    }
    case 4: out->codec = 4; silenceFrame(out, d, 240); break;
    case 5: {
        out->codec = RTP_CODEC_CN;
        out->samples = ctx->frameSize;
        if ((ctx->codecOptions & 1) || !(ctx->cnFlags & 1) || (ctx->cnParams & 1)) {
            out->sendBytes = d ? uint16_t(d - 1) : 0;
            out->silence = true;
        } else {
            out->sendBytes = d;
            out->comfortNoise = true;
        }
        break;
    }
    case 6: out->codec = 2; out->samples = uint32_t(d) * 2; out->sendBytes = d; break;
    case 7: out->codec = 14; out->samples = uint32_t(d) * 4; out->sendBytes = d; break;
    case 8: {
        out->codec = 18;
        uint16_t whole = uint16_t(d / 10);
        uint16_t rest = uint16_t(d % 10);
        out->samples = uint32_t(whole) * 80;
        out->sendBytes = uint16_t(whole * 10);
        // Two bytes left over after the 10-byte frames count as a short frame of 80 samples and
        // are sent. For d = 25: 160 samples and 20 bytes, then 240 and 22, and the last 3 bytes
        // add 240 more and set silence.
        if (rest >= 2) {
            out->samples += 80;
            out->sendBytes = uint16_t(out->sendBytes + 2);
            rest = uint16_t(rest - 2);
        }
        out->samples += uint32_t(rest) * 80;
        out->silence = rest != 0;
        break;
    }
    case 10: out->codec = 18; silenceFrame(out, d, 80); break;
    case 11: out->codec = 3; fixedFrames(out, d, 33, 160); break;
    case 13: out->codec = 3; silenceFrame(out, d, 160); break;
    case 14: out->codec = 30; fixedFrames(out, d, 14, 160); break;
    case 16: out->codec = 30; silenceFrame(out, d, 160); break;
    case 17: out->codec = 31; fixedFrames(out, d, 31, 160); break;
    case 19: out->codec = 31; silenceFrame(out, d, 160); break;
    default:
        RTP_LOG("RTPL2 Unhandled packet type %02x", int(kind));
        return false;
    }
    return true;
}

void rtp_dsp_voice_frame(L2Instance* l2, RtpContext* c, const uint8_t* frame, uint16_t n) {
    RtpFrameClass fc;
    if (!rtp_classify_frame(c, frame, n, &fc)) return;
    // Widens the 8-bit counter of the DSP by the signed difference: from 0x00FE a frame[2] of 0x01
    // gives +3 and so 0x0101.
    c->dspFrameCounter = uint16_t(c->dspFrameCounter + int8_t(uint8_t(frame[2] - uint8_t(c->dspFrameCounter))));
    uint16_t clock = uint16_t(frame[0] | frame[1] << 8);
    int16_t step = int16_t(uint16_t(clock - uint16_t(c->dspTime)));
    // While dspClockValid is 0 there is no earlier clock to measure from, so the sample count is
    // used. After that the signed 16-bit step counts: dspTime ending in 0xFFF0 and a clock of
    // 0x0090 make 160 across the wrap.
    c->txTimestamp += c->dspClockValid ? uint32_t(int32_t(step)) : fc.samples;
    c->dspTime += uint32_t(int32_t(step));
    c->dspClockValid = 1;
    int mapped = rtp_tx_payload_type(c, fc.codec);
    uint8_t pt = mapped >= 0 ? uint8_t(mapped) : rtp_default_payload_type(fc.codec);
    const uint8_t* data = frame + 4;
    if (fc.silence) {
        c->silence = 1;
        if (fc.sendBytes == 0) rtp_send_packet(l2, c, nullptr, pt, 0);
        else rtp_send_packet(l2, c, data, pt, fc.sendBytes);
        return;
    }
    if (fc.comfortNoise) {
        bool after = c->silence;
        c->silence = 1;
        // The first comfort noise frame of a pause is sent with its data. Later ones pass none
        // unless link option 0x10000 is set.
        if (after && !(c->linkOptions & 0x10000)) {
            rtp_send_packet(l2, c, nullptr, pt, 0);
            return;
        }
    } else {
        // Voice after silence carries the marker bit. The flag is cleared even when an event then
        // takes the place of the voice, so the frame after it goes unmarked.
        if (c->silence) pt |= kRtpMarker;
        c->silence = 0;
        if (rtp_event_covers(c, uint16_t(c->dspTime), fc.samples)) {
            rtp_send_packet(l2, c, nullptr, pt, 0);
            return;
        }
    }
    rtp_send_packet(l2, c, data, pt, fc.sendBytes);
}

uint16_t rtp_build_headers(RtpContext* c, const uint8_t* data, uint8_t pt, uint16_t n) {
    return rtp_build_packet_headers(c, data, pt, n, 0, c->txTimestamp);
}

// Fills in the template headers for one packet and returns their length including extra. The extra
// bytes of event data must already lie behind headerLength; only the template's own length is
// copied over the buffer, so they survive.
uint16_t rtp_build_packet_headers(RtpContext* c, const uint8_t* data, uint8_t pt, uint16_t n, uint16_t extra,
                                  uint32_t timestamp) {
    uint8_t* p = c->packetBuffer;
    uint32_t hl = c->headerLength;
    std::memcpy(p, c->headerTemplate, hl);
    hl += extra;
    uint32_t udp = c->txHeaderOffset;
    uint32_t ihl = 0;
    if (c->txEncap == 2) {
        ihl = uint32_t(p[udp] & 0x0F) * 4;
        udp += ihl;
    }
    uint32_t rtp = c->txEncap == 1 || c->txEncap == 2 ? udp + 8 : c->txHeaderOffset;
    p[rtp + 1] = pt;
    // Each built header uses up a sequence number, even if rtp_send_packet_at then drops the
    // packet.
    put_be16(p + rtp + 2, c->txSeq++);
    put_be32(p + rtp + 4, timestamp);
    if (c->txEncap == 1 || c->txEncap == 2) {
        // With IPv4 at offset 0, a 20-byte IP header, hl = 40 and n = 160 the UDP length is 40 -
        // 20 + 160 = 180, and the IP total length below becomes 200.
        uint16_t udpLength = uint16_t(hl - udp + n);
        put_be16(p + udp + 4, udpLength);
        if (c->txEncap == 2) {
            uint8_t* ip = p + c->txHeaderOffset;
            put_be16(p + udp + 6, 0);
            // The data follow the headers: after an odd header length its
            // bytes sit in the other halves of the words, and the sum of a
            // byte-shifted piece is its own sum byte-swapped.
            uint32_t tail = hl - udp;
            uint32_t sum = inet_sum(p + udp, tail, rtp_pseudo_sum(ip, udpLength));
            uint16_t dataSum = inet_fold(inet_sum(data, n));
            if (tail & 1) dataSum = uint16_t(dataSum << 8 | dataSum >> 8);
            uint16_t check = uint16_t(~inet_fold(sum + dataSum));
            // A UDP checksum of zero means that none was computed, so a result of zero goes out as
            // 0xFFFF.
            put_be16(p + udp + 6, check ? check : 0xFFFF);
            put_be16(ip + 2, uint16_t(udpLength + ihl));
            // The IP checksum comes after the total length, which it covers, and is taken with its
            // own field cleared.
            put_be16(ip + 10, 0);
            put_be16(ip + 10, inet_checksum(ip, ihl));
        }
    }
    return uint16_t(hl);
}

bool rtp_send_packet(L2Instance* l2, RtpContext* c, const uint8_t* data, uint8_t pt, uint16_t n) {
    return rtp_send_packet_at(l2, c, data, pt, n, uint16_t(c->dspTime));
}

bool rtp_send_packet_at(L2Instance* l2, RtpContext* c, const uint8_t* data, uint8_t pt, uint16_t n, uint16_t time) {
    if (!data) n = 0;
    uint32_t ts = c->txTimestamp;
    uint16_t room = uint16_t(kRtpPacketBytes - c->headerLength);
    // Event data are written behind the room for the headers, before these are built. Only a
    // packet without coded data lets the event change the timestamp; voice keeps txTimestamp.
    uint16_t extra = rtp_event_payload(c, time, c->packetBuffer + c->headerLength, room, &pt, n ? nullptr : &ts);
    // Without coded data and without event data there is nothing to send.
    if (n == 0 && extra == 0) return false;
    uint16_t hl = rtp_build_packet_headers(c, data, pt, n, extra, ts);
    const uint8_t* p = c->packetBuffer;
    l2_deliver_pending(l2);
    if (l2->congested || msg_free_count() < kMinFreeChunks || !(l2->link_flags & 0x01)) return false;
    MsgBuf* m = msg_from_bytes(p, uint16_t(hl), nullptr, 0);
    // Headers without their data must not go up, so a failed append frees the message and drops
    // the packet.
    if (m && n && !msg_from_bytes(data, n, m, 0)) {
        msg_free(m);
        m = nullptr;
    }
    if (!m) return false;
    msg_set_code(m, DL_DATA);
    uint16_t len = msg_length(m);
    l2_count_rx(l2, len);
    l2->held_bytes = uint16_t(l2->held_bytes + len + kL2MessageOverhead);
    msg_queue_append(m, l2->upper_queue);
    if (l2->held_bytes > kL2HeldLimit) l2->congested = 1;
    l2_signal_upper(l2, L2_EVENT_MESSAGE);
    // Packets with event data alone leave the sender counts and lastTimestampSent as they are;
    // octetsSent takes the coded bytes without headers.
    if (n) {
        ++c->packetsSent;
        c->octetsSent += n;
        c->lastTimestampSent = ts;
    }
    return true;
}

bool rtp_check_length(uint32_t needed, uint32_t actual, int line) {
    if (actual >= needed) return true;
    dbgMaintEntry("%s,%d: RTPL2 invalid packet %d %d", "RTP_L2", line, int(needed), int(actual));
    return false;
}

bool rtp_check_packet(const RtpContext* c, const uint8_t* p, uint16_t n, RtpRxPacket* out) {
    return rtp_check_packet_in(c, p, n, n, out) == RtpCheck::passed;
}

RtpCheck rtp_check_packet_in(const RtpContext* c, const uint8_t* p, uint16_t avail, uint16_t n, RtpRxPacket* out) {
    // A failed check leaves no field of an earlier packet behind.
    std::memset(out, 0, offsetof(RtpRxPacket, red));
    return rtp_check_packet_inline(c, p, avail, n, out);
}
