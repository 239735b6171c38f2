/*
 * Builds shorthold frames and recognises them in received bytes. shBuildFrameBytes prepares the
 * nine-byte body and either copies it out alone or places it inside an LCP Discard-Request.
 * shRecognizeBytes goes the other way: it peels off the optional headers, then judges the rest by
 * its mark and length. No state is kept here, so the caller supplies the magic numbers and
 * advances the counter between frames.
 */
#include "shorthold/sh_frame.h"

#include <cstring>

size_t shBuildFrameBytes(uint8_t* out, size_t cap, uint32_t mode, uint8_t type, const uint8_t* address,
                         const uint8_t localMagic[4], bool acfc, uint32_t counter) {
    if (!out) return 0;
    uint8_t body[SH_FRAME_BODY_SIZE] = {SH_FRAME_MARK, SH_FRAME_MARK, type};
    if (address) std::memcpy(body + 3, address, SH_NETADDR_SIZE);

    if (mode == SH_MODE_TRADITIONAL) {
        if (cap < SH_FRAME_BODY_SIZE) return 0;
        std::memcpy(out, body, sizeof body);
        return SH_FRAME_BODY_SIZE;
    }
    if (mode != SH_MODE_LCP) return 0;

    size_t need = acfc ? SH_FRAME_BUFFER_SIZE - 2 : SH_FRAME_BUFFER_SIZE;
    if (cap < need) return 0;
    uint8_t* p = out;
    if (!acfc) {
        *p++ = 0xFF; // address
        *p++ = 0x03; // control
    }
    // From here the layout is the same with and without ACFC: 50 bytes.
    std::memset(p, 0, 50);
    p[0] = 0xC0;
    p[1] = 0x21;
    p[2] = SH_LCP_DISCARD_REQUEST;
    p[3] = 0; // identifier
    // The LCP length leaves out the two protocol bytes before it: 50 - 2 = 48.
    p[4] = uint8_t(SH_LCP_LENGTH >> 8);
    p[5] = uint8_t(SH_LCP_LENGTH & 0xFF);
    if (localMagic) std::memcpy(p + 6, localMagic, 4);
    std::memcpy(p + 10, body, sizeof body);
    p[19] = 0x01;
    // p[20..45] stay zero
    p[46] = uint8_t(counter >> 24);
    p[47] = uint8_t(counter >> 16);
    p[48] = uint8_t(counter >> 8);
    p[49] = uint8_t(counter);
    return need;
}

int shRecognizeBytes(const uint8_t* data, size_t len, const uint8_t remoteMagic[4], ShRecognized* out) {
    ShRecognized r;
    if (!data) {
        if (out) *out = r;
        return 0;
    }
    const uint8_t* p = data;
    size_t left = len;
    if (left >= 2 && p[0] == 0xFF && p[1] == 0x03) {
        p += 2;
        left -= 2;
    }
    bool skipped = false;
    // Ten bytes cover the protocol, code, identifier, length and magic number, so the reads up to
    // p[9] stay inside the block.
    if (left >= 10 && p[0] == 0xC0 && p[1] == 0x21) {
        if (p[2] != SH_LCP_DISCARD_REQUEST) {
            if (out) *out = r;
            return 0; // an ordinary LCP packet
        }
        static const uint8_t zero[4] = {};
        // Without a known remote magic the frame must carry four zero bytes, which is what the
        // builder writes when it gets no local magic.
        const uint8_t* expect = remoteMagic ? remoteMagic : zero;
        if (std::memcmp(p + 6, expect, 4) != 0) {
            r.magicMismatch = true;
            std::memcpy(r.receivedMagic, p + 6, 4);
            if (out) *out = r;
            return 0;
        }
        p += 10;
        left -= 10;
        skipped = true;
    }
    if (left < 2 || p[0] != SH_FRAME_MARK || p[1] != SH_FRAME_MARK) {
        if (out) *out = r;
        return 0;
    }
    // A full mode-2 frame has 52 - 2 - 10 = 40 bytes left here. Without the LCP header the length
    // must be exactly 9, so longer data that happens to start with the mark is not taken for a
    // frame.
    if (!skipped && left == SH_FRAME_BODY_SIZE) {
        r.result = 1;
    } else if (skipped && left >= 40) {
        r.result = 2;
    } else {
        if (out) *out = r;
        return 0;
    }
    // The type is passed on unchecked, so a caller must test its range. Both length tests above
    // guarantee the nine bytes read here.
    r.type = p[2];
    std::memcpy(r.address, p + 3, SH_NETADDR_SIZE);
    if (out) *out = r;
    return r.result;
}

const char* shFrameName(uint8_t type) {
    switch (type) {
    case Shorthold_Req: return "Shorthold_Req";
    case Shorthold_Ack: return "Shorthold_Ack";
    case Resume_Req: return "Resume_Req";
    case Resume_Ack: return "Resume_Ack";
    case Shorthold_Reject: return "Shorthold_Reject";
    case Resume_Reject: return "Resume_Reject";
    case Shorthold_Reconnect: return "Shorthold_Reconnect";
    default: return "unknown";
    }
}
