// RTP layer 2 configuration: the dejitter parameters of the B2 configuration
// block, the encapsulation of the B3 configuration block, the upper layer's
// payload configuration (maps and codec parameters) and the codec set-up.
#include "l2/rtp.h"
#include "l2/rtp_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Turns the three configuration blocks into fields of RtpContext and from these derives the sample
// counts, limits and mode words that depend on the codec. The B3 parse has to run before the
// payload configuration, which places its RTP header behind the stored template. The B2 parse
// likewise comes before the context initialisation and the codec set-up, because both convert its
// milliseconds to samples. rtp_configure drives the rest: it parses the maps, picks a primary
// codec and sets it up, falling back to PCMA. The DSP set-up is then built from what these steps
// left in the context.
RtpDspCaps rtp_dsp_caps{};

namespace {

// The zero rate and frame size mark a number with no audio codec behind it; rtp_set_codec refuses
// on exactly these zeros.
constexpr RtpCodecInfo kNoCodec{0, 0, 0, 0};
constexpr RtpCodecInfo kNarrow{8000, 160, 160, 0};
constexpr RtpCodecInfo kG723{8000, 240, 240, 0};
constexpr RtpCodecInfo kWide{16000, 320, 320, 0};

// The codec number is the index, so an entry's position matters and gaps must stay filled with
// kNoCodec.
constexpr RtpCodecInfo kCodecTable[RTP_AUDIO_CODECS] = {
    kNarrow, kG723, kNarrow, kNarrow, kG723, kNarrow, kWide, kNarrow,         // 0-7
    kNarrow, kWide, kNoCodec, kNoCodec, kNarrow, kNoCodec, {8000, 20, 160, 0}, // 8-14
    kNoCodec, kNoCodec, kNoCodec, {8000, 80, 160, 0}, kNoCodec,              // 15-19
    kNoCodec, kNoCodec, kNoCodec, kNoCodec, kNoCodec, kNoCodec, kNoCodec,     // 20-26
    kNoCodec, kNoCodec, kNoCodec, kNarrow, kNarrow,                           // 27-31
};

uint16_t le16(const uint8_t* b) {
    return uint16_t(b[0] | b[1] << 8);
}

void put_le16(uint8_t* b, uint16_t v) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

// Saturates at 65535 instead of wrapping into the 16-bit fields: 200 ms at 8000 Hz gives 1600.
uint16_t msToSamples(uint32_t ms, uint32_t rate) {
    return uint16_t(std::min<uint32_t>(ms * rate / 1000, 0xFFFF));
}

// The RTP header's position in the template for the configured transmit
// encapsulation; it must leave the 12 fixed bytes inside headerLength.
bool templateFits(const RtpContext* c) {
    uint32_t rtp = c->txHeaderOffset;
    // Encapsulation 1 has an 8-byte UDP header before the RTP header, encapsulation 2 an IPv4
    // header as well; with other values RTP starts at the offset itself.
    if (c->txEncap == 1) rtp += 8;
    else if (c->txEncap == 2) {
        // The header length is read from the template, so the offset must lie inside the filled
        // part first.
        if (c->txHeaderOffset >= c->headerLength) return false;
        // An IPv4 header is at least 20 bytes: a shorter IHL would put its
        // total length and checksum on the UDP and RTP headers.
        const uint32_t ihl = c->headerTemplate[c->txHeaderOffset] & 0x0F;
        if (ihl < 5) return false;
        rtp += ihl * 4 + 8;
    }
    // With an IPv4 header of 5 words at offset 0, RTP starts at 28, so a headerLength of 40 passes
    // and 39 is refused.
    return c->headerLength <= kRtpTemplateBytes && rtp + kRtpHeaderBytes <= c->headerLength;
}

// Maps are pairs of payload type and codec. The bound i + 1 < length ignores an odd last byte.
bool inMap(const RtpContext* c, uint8_t offset, uint8_t length, uint8_t codec) {
    for (uint32_t i = 0; i + 1 < length; i += 2)
        if (c->mapTable[offset + i + 1] == codec) return true;
    return false;
}

// Writes PCMA defaults straight into the context. rtp_parse_config starts from them and falls back
// to them, so they must form a complete configuration on their own.
void setDefaultPayloadConfig(RtpContext* c) {
    c->linkOptions = 0;
    c->optionFlags = 0;
    c->expectedSsrc = 0;
    static const uint8_t header[kRtpHeaderBytes] = {0x80, 0x08};
    // Both clamps keep the 12 header bytes inside headerTemplate whatever templateLength holds.
    uint32_t room = kRtpTemplateBytes - std::min<uint32_t>(c->templateLength, kRtpTemplateBytes);
    std::memcpy(c->headerTemplate + c->templateLength, header, std::min<uint32_t>(room, kRtpHeaderBytes));
    c->headerLength = uint8_t(std::min<uint32_t>(c->templateLength + kRtpHeaderBytes, kRtpTemplateBytes));
    // Three parts back to back, matching the offsets below: one receive pair, one transmit pair,
    // then a parameter record of codec, length 4 and four bytes.
    static const uint8_t maps[] = {8, 8, 8, 8, 8, 4, 0xA0, 0, 0, 0};
    std::memset(c->mapTable, 0, sizeof c->mapTable);
    std::memcpy(c->mapTable, maps, sizeof maps);
    // Cached lookups belong to the old map. Keys hold the payload type plus one, so zero means
    // nothing is remembered.
    c->rxLookupKey = 0;
    c->rxQuietKey = 0;
    c->rxMapOffset = 0;
    c->rxMapLength = 2;
    c->txMapOffset = 2;
    c->txMapLength = 2;
    c->codecParamOffset = 4;
    c->codecParamLength = 6;
}

} // namespace

void rtp_trace_hex(const char* label, const uint8_t* bytes, uint32_t n, int line) {
    // 64 bytes print as 192 characters; the mark for a cut-off dump and the terminator add 4,
    // which fits in 200.
    char text[3 * 64 + 8];
    uint32_t shown = std::min<uint32_t>(n, 64);
    size_t at = 0;
    for (uint32_t i = 0; i < shown; ++i) at += size_t(std::snprintf(text + at, sizeof text - at, " %02x", bytes[i]));
    if (shown < n) std::snprintf(text + at, sizeof text - at, " ..");
    dbgMaintEntry("%s,%d: %s%s", "RTP_L2", line, label, text);
}

// Numbers beyond the table give the same zero entry as unused slots, so callers test the rate or
// frame size and need no range check.
const RtpCodecInfo& rtp_codec_info(uint8_t codec) {
    return codec < RTP_AUDIO_CODECS ? kCodecTable[codec] : kNoCodec;
}

uint8_t rtp_default_payload_type(uint8_t codec) {
    switch (codec) {
    case RTP_CODEC_RED: return 96;
    case RTP_CODEC_CN: return 19;
    case RTP_CODEC_EVENTS: return 97;
    default: return codec;
    }
}

// The first matching pair wins, and -1 means the type is not in the map. The result is cached
// through a const context, so whoever changes the receive map must clear rxLookupKey.
int rtp_rx_codec_find(const RtpContext* c, uint8_t pt) {
    int codec = -1;
    for (uint32_t i = 0; i + 1 < c->rxMapLength; i += 2)
        if (c->mapTable[c->rxMapOffset + i] == pt) {
            codec = c->mapTable[c->rxMapOffset + i + 1];
            break;
        }
    // Payload type 255 has no key of its own: it is never kept.
    c->rxLookupKey = uint8_t(pt + 1);
    // Signed, so that a miss is remembered as -1 too.
    c->rxLookupCodec = int16_t(codec);
    return codec;
}

// The reverse search: when a codec is listed under several payload types, the first one is used
// for sending. Returns -1 when the codec is absent.
int rtp_tx_payload_type(const RtpContext* c, uint8_t codec) {
    for (uint32_t i = 0; i + 1 < c->txMapLength; i += 2)
        if (c->mapTable[c->txMapOffset + i + 1] == codec) return c->mapTable[c->txMapOffset + i];
    return -1;
}

// Walks records of codec, length and parameter bytes. The result points into mapTable, so it holds
// only until the next configuration rewrites the table; *n is written only on success.
const uint8_t* rtp_codec_params(const RtpContext* c, uint8_t codec, uint8_t* n) {
    const uint8_t* p = c->mapTable + c->codecParamOffset;
    uint32_t left = c->codecParamLength;
    while (left >= 2) {
        uint8_t len = p[1];
        // A record reaching past the part ends the search, as nothing after it can be located. The
        // default record has length 4 with 6 bytes left, so it just fits.
        if (uint32_t(len) + 2 > left) return nullptr;
        if (p[0] == codec) {
            *n = len;
            return p + 2;
        }
        p += len + 2;
        left -= uint32_t(len) + 2;
    }
    return nullptr;
}

// Puts the context into its starting state with PCMA active and no schedule running. minDelayMs,
// maxDelayMs and maxLateRatio must already be set, since they are converted here.
void rtp_init_context(RtpContext* c) {
    c->configState = 0;
    c->redFlags = c->cnFlags = c->eventFlags = 0;
    c->cnParams = c->eventParams = 0;
    c->eventMaxDurationMs = 1000;
    c->eventRedundancyMs = 50;
    const RtpCodecInfo& pcma = rtp_codec_info(RTP_CODEC_PCMA);
    c->activeCodec = c->configuredCodec = RTP_CODEC_PCMA;
    c->codecRate = c->configuredRate = c->streamRate = pcma.rate;
    c->frameSize = pcma.frameSize;
    rtp_set_frame_duration(c, pcma.frameSize);
    c->codecOptions = 0;
    c->codecDelay = 0;
    c->minDelay = msToSamples(c->minDelayMs, c->codecRate);
    c->maxDelay = msToSamples(c->maxDelayMs, c->codecRate);
    // The dejitter queues store only the low byte of a sequence number and the low 16 bits of a
    // time, and recover the rest by signed difference. The windows must therefore stay below 128
    // and 32768.
    c->seqWindowAhead = c->seqWindowBehind = 100;
    c->timeWindowAhead = c->timeWindowBehind = 20000;
    c->playing = 0;
    c->silence = c->dspClockValid = 0;
    c->dspFrameCounter = 0;
    c->dspTime = 0;
    c->txSsrc = 0;
    c->packetsSent = c->octetsSent = c->lastTimestampSent = 0;
    // RTP asks for random starting values of the sequence number and timestamp; the 32-bit
    // timestamp is put together from two 16-bit draws.
    c->txSeq = uint16_t(l2_random());
    c->txTimestamp = uint32_t(uint16_t(l2_random())) << 16;
    c->txTimestamp |= uint16_t(l2_random());
    c->ssrcAnnounced = 0;
    c->announcedSsrc = 0;
    c->rxQuietKey = 0;
    std::memset(c->payloadTypesSeen, 0, sizeof c->payloadTypesSeen);
    rtp_clear_histograms(c);
    // With a ratio of 10, a maximum delay of 1600 and frames of 160, the terms are 64, 31 and 11,
    // giving 11000. The cap of 64 keeps the product within 16 bits.
    c->weightMax = uint16_t(1000 * std::min<uint32_t>({64, uint32_t(c->maxLateRatio) * 480 / c->frameSize + 1,
                                                       uint32_t(c->maxDelay) / c->frameSize + 1}));
    c->dspTimeValid = c->frameHanded = 0;
    c->lastPlayTime = c->lastArrival = c->reorderSeq = c->playSeq = c->dspLateCount = c->nextPlayTime = 0;
    c->reorderCount = c->playoutCount = c->lateCount = 0;
    c->stepSum = 0;
    c->dspClockBase = c->lastRawTimestamp = c->reorderTsBase = c->scheduleTsBase = 0;
    c->schedulePosBase = c->dspPlayPos = c->dspReportTime = c->lastNow = 0;
    c->remoteSsrc = 0;
    c->probation = 2;
    c->maxSeq = 0;
    c->cycles = 0;
    c->baseSeq = 0xFFFFFFFFu;
    // 65537 can equal no 16-bit sequence number, so no packet matches it by chance.
    c->badSeq = 0x10001;
    c->received = c->receivedPrior = c->expectedPrior = 0;
    c->transit = 0;
    c->jitter = 0;
    c->eventRedundancy = msToSamples(c->eventRedundancyMs, c->codecRate);
    c->eventMaxDuration = msToSamples(c->eventMaxDurationMs, c->codecRate);
    c->lastDigitReportTime = 0;
    rtp_events_reset(c);
}

// The snapshot is cleared with the early histogram because the adaptation compares the two.
void rtp_clear_histograms(RtpContext* c) {
    std::memset(c->lateHistogram, 0, sizeof c->lateHistogram);
    std::memset(c->earlyHistogram, 0, sizeof c->earlyHistogram);
    std::memset(c->earlySnapshot, 0, sizeof c->earlySnapshot);
    // Not zero: the delay steps when a first bin reaches the weight, and from zero the first late
    // packet would already do that. From 1000 it raises the weight to 1500 but the bin only to
    // 1000, provided weightMax allows it.
    c->histogramWeight = 1000;
}

// Stores defaults first, so a null or short block leaves a usable set. Otherwise the result keeps
// minDelayMs <= maxDelayMs <= 1000 and a late ratio of 1 to 1000 per mille.
void rtp_parse_dlc(RtpContext* c, const uint8_t* block) {
    c->maxLateRatio = 10;
    c->minDelayMs = 0;
    c->maxDelayMs = 200;
    if (!block) return;
    uint32_t L = block[0];
    if (L < 9) return;
    // block[0] counts the bytes after itself, so the block is L + 1 bytes long. The word at 7
    // gives the size of a part to skip: with L = 16 and a size of 2, start is 11 and 6 bytes
    // remain, enough for all three words.
    uint32_t start = 9u + le16(block + 7);
    if (start + 2 > L + 1) return;
    uint32_t left = L + 1 - start;
    const uint8_t* p = block + start;
    rtp_trace_hex("DLC", p, left, __LINE__);
    uint16_t late = le16(p);
    bool hasMax = left >= 4;
    uint16_t maxMs = hasMax ? le16(p + 2) : 0;
    uint16_t minMs = left >= 6 ? le16(p + 4) : 0;
    if (minMs > 1000) {
        RTP_LOG("RTPL2 Min dejitter delay too long, correcting %d 1000", int(minMs));
        minMs = 1000;
    }
    // Zero or a missing word selects the default, so it is tested before the lower limit.
    if (maxMs == 0) maxMs = 200;
    else if (maxMs < 20) {
        RTP_LOG("RTPL2 Max dejitter delay too short, correcting %d 20", int(maxMs));
        maxMs = 20;
    } else if (maxMs > 1000) {
        RTP_LOG("RTPL2 Max dejitter delay too long, correcting %d 1000", int(maxMs));
        maxMs = 1000;
    }
    // Runs after both values are limited: a minimum of 1500 with a maximum of 300 first becomes
    // 1000, then 300.
    if (hasMax && maxMs < minMs) {
        RTP_LOG("RTPL2 Min > Max dejitter delay, correcting %d %d", int(minMs), int(maxMs));
        minMs = maxMs;
    }
    if (late == 0) late = 10;
    else if (late > 1000) {
        RTP_LOG("RTPL2 Max late packet ratio out of range, correcting %d 1000", int(late));
        late = 1000;
    }
    c->maxLateRatio = late;
    c->maxDelayMs = maxMs;
    c->minDelayMs = minMs;
}

// Resets to no encapsulation and a bare 12-byte RTP header first; every refusal below simply
// returns and leaves that state.
void rtp_parse_nlc(RtpContext* c, const uint8_t* block) {
    c->rxEncap = c->txEncap = c->rxHeaderOffset = c->txHeaderOffset = c->templateLength = 0;
    std::memset(c->headerTemplate, 0, sizeof c->headerTemplate);
    c->headerLength = kRtpHeaderBytes;
    if (!block) return;
    uint32_t L = block[0];
    rtp_trace_hex("NLC", block + 1, L, __LINE__);
    // Bytes past the block's length read as zero, so a short block means no encapsulation rather
    // than a read beyond its end.
    auto at = [&](uint32_t i) -> uint8_t { return i <= L ? block[i] : 0; };
    // Values are collected aside, so the context never holds an offset or length from a template
    // that is then refused.
    RtpContext probe{};
    probe.rxEncap = at(1);
    probe.txEncap = at(3);
    probe.rxHeaderOffset = at(5);
    probe.txHeaderOffset = at(7);
    probe.templateLength = at(9);
    uint32_t given = L > 9 ? L - 9 : 0;
    // Bounds the copy below, requires the stated template to be really present and keeps room for
    // the RTP header behind it.
    if (L > 9 + kRtpTemplateBytes || probe.templateLength > given ||
        uint32_t(probe.templateLength) + kRtpHeaderBytes > kRtpTemplateBytes) {
        RTP_LOG("RTPL2 NLC template refused %d %d", int(probe.templateLength), int(given));
        return;
    }
    std::memcpy(probe.headerTemplate, block + 10, given);
    probe.headerLength = uint8_t(probe.templateLength + kRtpHeaderBytes);
    if (!templateFits(&probe)) {
        RTP_LOG("RTPL2 NLC template refused %d %d", int(probe.templateLength), int(given));
        return;
    }
    c->rxEncap = probe.rxEncap;
    c->txEncap = probe.txEncap;
    c->rxHeaderOffset = probe.rxHeaderOffset;
    c->txHeaderOffset = probe.txHeaderOffset;
    c->templateLength = probe.templateLength;
    std::memcpy(c->headerTemplate, probe.headerTemplate, sizeof c->headerTemplate);
    c->headerLength = probe.headerLength;
}

// Byte 0 is not read; then come four option bytes and five counted fields: further options, RTP
// header, receive map, transmit map and codec parameters. The message may end before any counted
// field, which then keeps its default. Returns the primary transmit codec but does not set it up;
// rtp_configure does that.
uint8_t rtp_parse_config(RtpContext* c, const uint8_t* m, uint16_t n) {
    rtp_trace_hex("RTPCFG", m, n, __LINE__);
    setDefaultPayloadConfig(c);
    // Parse into a copy; a configuration that does not fit leaves the defaults.
    RtpContext copy = *c;
    RtpContext* w = &copy;
    bool ok = true;
    uint32_t pos = 1;
    auto fail = [&](uint32_t needed) {
        RTP_LOG("RTPL2 payload configuration refused %d %d", int(needed), int(n));
        ok = false;
    };
    // One byte or none is an empty configuration and valid; 2 to 4 bytes cut the options short and
    // are refused.
    if (n >= 5) {
        w->linkOptions = uint32_t(m[1]) | uint32_t(m[2]) << 8 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 24;
        pos = 5;
    } else if (n > 1) fail(5);
    if (ok && pos < n) {
        uint8_t count = m[pos];
        if (pos + 1u + count > n) fail(pos + 1u + count);
        else {
            const uint8_t* o = m + pos + 1;
            if (count >= 4) w->optionFlags = uint32_t(o[0]) | uint32_t(o[1]) << 8 | uint32_t(o[2]) << 16 | uint32_t(o[3]) << 24;
            // The SSRC comes in network byte order, unlike the little-endian option words around
            // it.
            if (count >= 8) w->expectedSsrc = uint32_t(o[4]) << 24 | uint32_t(o[5]) << 16 | uint32_t(o[6]) << 8 | o[7];
            pos += 1u + count;
        }
    }
    if (ok && pos < n) {
        uint8_t h = m[pos];
        if (pos + 1u + h > n) fail(pos + 1u + h);
        else if (h) {
            if (uint32_t(w->templateLength) + h > kRtpTemplateBytes) fail(uint32_t(w->templateLength) + h);
            else {
                std::memcpy(w->headerTemplate + w->templateLength, m + pos + 1, h);
                // A given header replaces the 12 default bytes and may be longer; templateFits
                // refuses it if the fixed RTP header no longer fits inside.
                w->headerLength = uint8_t(w->templateLength + h);
                if (!templateFits(w)) fail(w->headerLength);
            }
        }
        pos += 1u + h;
    }
    // The three maps: receive, transmit, codec parameters.
    uint8_t buf[3][255];
    // The buffers start with the default maps, so a part that is missing or has length zero keeps
    // its current content.
    uint8_t len[3] = {w->rxMapLength, w->txMapLength, w->codecParamLength};
    std::memcpy(buf[0], c->mapTable + c->rxMapOffset, len[0]);
    std::memcpy(buf[1], c->mapTable + c->txMapOffset, len[1]);
    std::memcpy(buf[2], c->mapTable + c->codecParamOffset, len[2]);
    for (int part = 0; part < 3 && ok && pos < n; ++part) {
        uint8_t l = m[pos];
        if (pos + 1u + l > n) {
            fail(pos + 1u + l);
            break;
        }
        if (l) {
            std::memcpy(buf[part], m + pos + 1, l);
            len[part] = l;
            // The defaults of later parts belong to the default map and would not match a new one.
            // A message ending after a 4-byte receive map thus gives lengths 4, 0 and 0.
            for (int later = part + 1; later < 3; ++later) len[later] = 0;
        }
        pos += 1u + l;
    }
    if (ok && uint32_t(len[0]) + len[1] + len[2] > kRtpMapBytes) fail(uint32_t(len[0]) + len[1] + len[2]);
    if (ok) {
        // The parts are packed without gaps: lengths 4, 4 and 12 give offsets 0, 4 and 8. Cached
        // lookups are dropped with the old map.
        std::memset(w->mapTable, 0, sizeof w->mapTable);
        w->rxLookupKey = 0;
        w->rxQuietKey = 0;
        w->rxMapOffset = 0;
        w->rxMapLength = len[0];
        w->txMapOffset = len[0];
        w->txMapLength = len[1];
        w->codecParamOffset = uint8_t(len[0] + len[1]);
        w->codecParamLength = len[2];
        std::memcpy(w->mapTable, buf[0], len[0]);
        std::memcpy(w->mapTable + w->txMapOffset, buf[1], len[1]);
        std::memcpy(w->mapTable + w->codecParamOffset, buf[2], len[2]);
        // The one point where the parsed values reach the context, so a refusal anywhere above
        // leaves the defaults whole.
        std::memcpy(c, w, sizeof *c);
    }

    // Bit 1 means the codec is in the transmit map, bit 2 in the receive map;
    // rtp_build_codec_config tests the event flags this way.
    auto flags = [&](uint8_t codec) {
        return uint8_t((inMap(c, c->txMapOffset, c->txMapLength, codec) ? 1 : 0) |
                       (inMap(c, c->rxMapOffset, c->rxMapLength, codec) ? 2 : 0));
    };
    c->redFlags = flags(RTP_CODEC_RED);
    c->cnFlags = flags(RTP_CODEC_CN);
    c->eventFlags = flags(RTP_CODEC_EVENTS);

    uint8_t pn = 0;
    const uint8_t* pp = rtp_codec_params(c, RTP_CODEC_CN, &pn);
    c->cnParams = pp && pn >= 2 ? le16(pp) : 0;
    if (c->cnFlags && !pp) RTP_LOG("RTPL2 payload CN parms not found");
    // A feature the DSP lacks is switched off here, so that later code need only look at the
    // flags.
    if (c->cnFlags && !(rtp_dsp_caps.features & RTP_DSP_CN)) {
        RTP_LOG("RTPL2 payload CN not supported by DSP code");
        c->cnFlags = 0;
        c->cnParams = 0;
    }
    pp = rtp_codec_params(c, RTP_CODEC_EVENTS, &pn);
    c->eventParams = pp && pn >= 2 ? le16(pp) : 0;
    c->eventMaxDurationMs = 1000;
    // A zero duration counts as not given and keeps 1000 ms; longer values are cut to 1000.
    if (pp && pn >= 4 && le16(pp + 2)) c->eventMaxDurationMs = std::min<uint16_t>(le16(pp + 2), 1000);
    if (c->eventFlags && !pp) RTP_LOG("RTPL2 DTMF parms not found");
    if (c->eventFlags && !(rtp_dsp_caps.features & RTP_DSP_EVENTS)) {
        RTP_LOG("RTPL2 DTMF payload not supported by DSP code");
        c->eventFlags = 0;
        c->eventParams = 0;
        c->eventMaxDurationMs = 1000;
    }
    if ((c->eventParams | c->codecOptions) & 0x04) c->eventMaxDurationMs = 0;

    c->ssrcAnnounced = 0;
    c->rxQuietKey = 0;
    // An SSRC known in advance counts as already announced, so its first packet raises no change
    // of source in rtp_receive_packet.
    if (c->optionFlags & 1) {
        c->ssrcAnnounced = 1;
        c->announcedSsrc = c->expectedSsrc;
    }
    std::memset(c->payloadTypesSeen, 0, sizeof c->payloadTypesSeen);
    // Marks configured types as seen, so only unlisted ones are reported as new. Type 97 sets bit
    // 1 of byte 12.
    for (uint32_t i = 0; i + 1 < c->rxMapLength; i += 2) {
        uint8_t pt = c->mapTable[c->rxMapOffset + i] & 0x7F;
        c->payloadTypesSeen[pt >> 3] = uint8_t(c->payloadTypesSeen[pt >> 3] | 1u << (pt & 7));
    }
    const uint8_t* h = c->headerTemplate + c->templateLength;
    uint32_t ssrc = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
    // The counts belong to one sending source, so they restart only when the SSRC changes.
    if (ssrc != c->txSsrc) c->packetsSent = c->octetsSent = 0;
    c->txSsrc = ssrc;

    for (uint32_t i = 0; i + 1 < c->txMapLength; i += 2) {
        uint8_t pt = c->mapTable[c->txMapOffset + i];
        uint8_t codec = c->mapTable[c->txMapOffset + i + 1];
        // Types from 32 up are passed over: a map of 97 and then 8 yields the codec listed under
        // 8. Entry order decides between several candidates.
        if (pt < 32) return codec;
    }
    RTP_LOG("RTPL2 no primary payload found, using PCMA_8000");
    return RTP_CODEC_PCMA;
}

// Returns the codec actually set up, which may differ from the configured one.
uint8_t rtp_configure(RtpContext* c, const uint8_t* msg, uint16_t n) {
    uint8_t codec = rtp_parse_config(c, msg, n);
    // A failed rtp_set_codec has written nothing, so the PCMA set-up below starts from an
    // unchanged context.
    if (codec != RTP_CODEC_PCMA && !rtp_set_codec(c, codec)) {
        RTP_LOG("RTPL2 Unsupported payload protocol %02x %02x", rtp_tx_payload_type(c, codec) & 0xFF, int(codec));
        RTP_LOG("RTPL2 no primary payload found, using PCMA_8000");
        codec = RTP_CODEC_PCMA;
    } else if (codec != RTP_CODEC_PCMA) {
        return codec;
    }
    rtp_set_codec(c, codec);
    return codec;
}

// The frame size comes from the table, is overridden by the codec's parameters and is then
// rounded. Everything counted in samples or frames is recomputed from it, so rate and frame size
// must not be changed elsewhere without these steps.
bool rtp_set_codec(RtpContext* c, uint8_t codec) {
    const RtpCodecInfo& info = rtp_codec_info(codec);
    uint16_t frame = info.frameSize;
    uint16_t options = info.options;
    uint8_t pn = 0;
    const uint8_t* pp = rtp_codec_params(c, codec, &pn);
    if (pp) {
        if (pn >= 2) options = le16(pp);
        // A zero word keeps the table's frame size.
        if (pn >= 4 && le16(pp + 2)) frame = le16(pp + 2);
    } else {
        RTP_LOG("RTPL2 primary payload parms not found for %d", int(codec));
    }
    // Rounds down, 161 to 160 here and 163 to 160 for codec 14. A value too small for one unit
    // becomes zero and is refused below.
    if (codec == 2) frame = uint16_t(frame & ~1u);
    if (codec == 14) frame = uint16_t(frame - frame % 5);
    // A codec without a rate or a frame size cannot be set up: the delay
    // arithmetic divides by both.
    if (info.rate == 0 || frame == 0) return false;
    c->configuredCodec = codec;
    c->configuredRate = info.rate;
    c->frameSize = frame;
    c->codecOptions = options;
    c->activeCodec = codec;
    // The short way for known packets assumes the payload type maps to the active codec, which is
    // changing.
    c->rxQuietKey = 0;
    c->codecRate = info.rate;
    rtp_set_frame_duration(c, frame);
    // The sender's clock is taken to be the codec's until rtp_schedule_start estimates another
    // rate.
    c->streamRate = info.rate;
    c->silence = 0;
    // Without a running schedule, new packets gather in the reorder queue until a schedule is
    // started from them.
    c->playing = 0;
    c->minDelay = msToSamples(c->minDelayMs, c->codecRate);
    c->maxDelay = msToSamples(c->maxDelayMs, c->codecRate);
    uint32_t w = std::min<uint32_t>({64, uint32_t(c->maxLateRatio) * 480 / frame + 1, uint32_t(c->maxDelay) / frame + 1});
    c->weightMax = uint16_t(1000 * w);
    c->eventRedundancy = msToSamples(c->eventRedundancyMs, c->codecRate);
    c->eventMaxDuration = msToSamples(c->eventMaxDurationMs, c->codecRate);
    // The bins count steps of one frame duration, so old counts mean nothing for a new frame size.
    rtp_clear_histograms(c);
    return true;
}

// Writes 32, the codec and four little-endian words. Needs the results of rtp_set_codec and
// rtp_parse_config, and also stores the codec's delay in the context.
void rtp_build_codec_config(RtpContext* c, uint8_t out[10]) {
    uint16_t o = c->codecOptions;
    uint16_t mode = 0;
    uint16_t delay = 0;
    switch (c->configuredCodec) {
    case 0: case 2: case 8: case 14:
        // The options are inverted: a set option bit turns the mode bit off. Only while mode bit 2
        // is on does the delay of 356 apply.
        if (!(o & 1)) mode |= 1;
        if (!(o & 2)) {
            mode |= 2;
            delay = 356;
        }
        break;
    case 3: case 30: case 31:
        if (!(o & 1)) mode |= 1;
        delay = 160;
        break;
    case 18:
        // Options 0 give mode 3; options 0x11 give 2, from which the next line clears bit 2,
        // leaving 0.
        mode = (o & 1) ? 2 : 3;
        if (o & 0x10) mode &= uint16_t(~2u);
        delay = 80;
        break;
    case 4:
        // Options 0 give 11, 0x10 gives 9 and 0x101 gives 7.
        mode = (o & 1) ? 3 : 11;
        if (o & 0x10) mode &= uint16_t(~2u);
        if (o & 0x100) mode |= 4;
        delay = 200;
        break;
    // Other codecs pass their options through unchanged, with a delay of zero.
    default: mode = o; break;
    }
    uint16_t events = 0;
    // Bit 0x04 in either word stops sending events unless eventParams has 0x100. With both flags
    // set and options 0, eventParams 0x04 yields 2 and 0x104 yields 3.
    if ((c->eventFlags & 1) && ((c->eventParams & 0x100) || !((c->eventParams | o) & 0x04))) events |= 1;
    if ((c->eventFlags & 2) && !((c->eventParams | o) & 0x08)) events |= 2;
    c->codecDelay = delay;
    out[0] = 32;
    out[1] = c->configuredCodec;
    put_le16(out + 2, mode);
    put_le16(out + 4, c->frameSize);
    put_le16(out + 6, events);
    put_le16(out + 8, c->eventMaxDurationMs);
}
