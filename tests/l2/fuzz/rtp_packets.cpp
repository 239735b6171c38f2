// libFuzzer target: the RTP layer 2's outside input. The input is split at
// its first three length bytes into a B2 configuration block, a B3
// configuration block and a payload configuration; what follows are steps,
// each a length byte and that many bytes, alternately a packet from the
// layer above (checked with option flags from the step's first byte) and a
// coded frame of the DSP (classified, and its headers built). Packet
// building must stay inside its buffers whatever the configuration, and
// the checks run on a packet's first bytes agree with those on all of it.
#include "l2/rtp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto take = [&](std::vector<uint8_t>& out) {
        if (at >= size) return false;
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        out.assign(data + at, data + at + n);
        at += n;
        return true;
    };
    std::vector<uint8_t> dlc, nlc, cfg;
    if (!take(dlc) || !take(nlc) || !take(cfg)) return 0;
    // The blocks carry their own length byte: the part's length is it.
    dlc.insert(dlc.begin(), uint8_t(dlc.size()));
    nlc.insert(nlc.begin(), uint8_t(nlc.size()));
    auto ctx = std::make_unique<RtpContext>();
    rtp_dsp_caps = RtpDspCaps{0xFFFFFFFFu, 0x06};
    rtp_parse_dlc(ctx.get(), dlc.data());
    rtp_parse_nlc(ctx.get(), nlc.data());
    rtp_configure(ctx.get(), cfg.data(), uint16_t(cfg.size()));
    uint8_t out[10];
    rtp_build_codec_config(ctx.get(), out);
    std::vector<uint8_t> step;
    for (bool packet = true; take(step); packet = !packet) {
        if (packet) {
            if (!step.empty()) {
                ctx->optionFlags = step[0] & 3;
                ctx->rxEncap = uint8_t((step[0] >> 2) % 3);
            }
            // A copy of exactly the step's size, so that a read past it is seen.
            auto p = std::make_unique<uint8_t[]>(step.size());
            if (!step.empty()) std::memcpy(p.get(), step.data(), step.size());
            RtpRxPacket rx;
            bool passed = rtp_check_packet(ctx.get(), p.get(), uint16_t(step.size()), &rx);
            // The checks on the first chunk's bytes alone, as the link runs
            // them first: they read nothing past them, and unless they ask
            // for the whole packet they come to the same result.
            size_t w = step.size() < kMsgFirstPayload ? step.size() : kMsgFirstPayload;
            auto head = std::make_unique<uint8_t[]>(w);
            if (w) std::memcpy(head.get(), step.data(), w);
            RtpRxPacket hx;
            RtpCheck r = rtp_check_packet_in(ctx.get(), head.get(), uint16_t(w), uint16_t(step.size()), &hx);
            if (r != RtpCheck::needsMore && (r == RtpCheck::passed) != passed) __builtin_trap();
            if (r == RtpCheck::passed && (hx.seq != rx.seq || hx.payloadOffset != rx.payloadOffset ||
                                          hx.payloadLength != rx.payloadLength || hx.codec != rx.codec))
                __builtin_trap();
        } else {
            RtpFrameClass fc;
            if (rtp_classify_frame(ctx.get(), step.data(), uint16_t(step.size()), &fc) && fc.sendBytes)
                rtp_build_headers(ctx.get(), step.data() + 4, 8, fc.sendBytes);
        }
    }
    return 0;
}
