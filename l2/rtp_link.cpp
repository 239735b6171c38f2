// RTP layer 2 link (B2 codes 13 and 14): the instance binding, link
// establishment and release, the primitives of the layer above and the
// hand-over of frames and control messages to the DSP.
//
// Instance use: link_flags the link flags (bit 0 established, bit 1
// establish with layer 1, bit 2 released); area_d the configuration messages
// and the RtpContext pointer; ack_queue the reorder queue, ready_queue the
// play-out queue, send_queue what the channel holds.
#include "l2/l2proto.h"
#include "l2/rtp.h"
#include "l2/rtp_log.h"

#include <cstring>

namespace {

constexpr uint8_t kIndTimeReport = 8;
constexpr uint8_t kIndIgnored = 22;
constexpr uint8_t kIndDigits = 23;
constexpr uint8_t kFrameVoice = 2;
constexpr uint8_t kFrameIgnored = 5;
constexpr uint8_t kPayloadConfig = 0x40;
constexpr uint8_t kReportRequest = 1;
constexpr uint16_t kReleaseConfirm = 1;

uint8_t emptyFrame[2];

bool channelActive(const L2Instance* l2) {
    return (l2->l1_status & BCH_ACTIVE) != 0;
}

uint8_t firstByte(const MsgBuf* m) {
    return msg_length(m) ? m->data[4] : 0;
}

// A message of the layer above or built here kept as bytes (null when the
// pool cannot hold it).
MsgBuf* keepBlock(const uint8_t* block) {
    if (!block || block[0] == 0) return nullptr;
    return msg_from_bytes(block + 1, block[0], nullptr, 0);
}

// A kept block back in its wire form: the length byte, then its bytes.
bool blockOf(const MsgBuf* m, uint8_t out[256]) {
    if (!m) return false;
    uint16_t n = msg_length(m);
    if (n > 255) n = 255;
    out[0] = uint8_t(n);
    msg_read(m, out + 1, n, nullptr);
    return true;
}

void lowerOutstanding(L2Instance* l2, const MsgBuf* m) {
    uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
    l2->outstanding = uint16_t(l2->outstanding > load ? l2->outstanding - load : 0);
}

void freeQueue(L2Instance* l2, MsgList* q, bool voiceOnly) {
    MsgBuf* m = q->head;
    *q = MsgList{};
    while (m) {
        MsgBuf* next = m->next_msg;
        if (!voiceOnly || rtp_is_voice_frame(m)) {
            if (q == &l2->send_queue && msg_code(m) != 0) BAbort(l2->channel_key, m);
            lowerOutstanding(l2, m);
            msg_free(m);
        } else {
            msg_queue_append(m, q);
        }
        m = next;
    }
    l2_check_flow(l2);
}

// A message built here for the channel: to send_queue, counted. `into`,
// when given, is a chunk taken beforehand for a message that fits in it.
MsgBuf* sendBuilt(L2Instance* l2, const uint8_t* bytes, uint16_t n, MsgBuf* into = nullptr) {
    if (into) msg_set_length(into, 0);
    MsgBuf* m = msg_from_bytes(bytes, n, into, 0);
    if (!m) return nullptr;
    msg_set_code(m, DL_CONTROL);
    msg_queue_append(m, &l2->send_queue);
    l2->outstanding = uint16_t(l2->outstanding + n + kL2MessageOverhead);
    return m;
}

MsgBuf* sendCodecConfig(L2Instance* l2, RtpContext* c, MsgBuf* into = nullptr) {
    uint8_t cfg[10];
    rtp_build_codec_config(c, cfg);
    return sendBuilt(l2, cfg, sizeof cfg, into);
}

void releaseContext(L2Instance* l2) {
    RtpArea a = rtp_area(l2);
    if (a.ctx) free_bulk_buffer(a.ctx);
    a.ctx = nullptr;
    rtp_set_area(l2, a);
}

// The DSP frame kind that plays a codec's payload.
int dspKindOf(uint8_t codec) {
    switch (codec) {
    case 0: return 1;
    case 2: return 6;
    case 3: return 11;
    case 4: return 2;
    case 8: return 0;
    case 14: return 7;
    case 18: return 8;
    case 30: return 14;
    case 31: return 17;
    case RTP_CODEC_CN: return 5;
    default: return -1;
    }
}

void rtpRx(L2Instance* l2, uint8_t* frame, uint8_t) {
    RtpContext* c = rtp_area(l2).ctx;
    if (!c) return;
    uint16_t word = bch_frame_word(frame);
    uint16_t n = word & 0x7FFF;
    const uint8_t* b = frame + 2;
    if (word & BCH_FRAME_INDICATION) {
        uint8_t code = n ? b[0] : 0;
        if (code == kIndTimeReport) rtp_dsp_time_report(l2, c, b, n);
        else if (code == kIndIgnored) return;
        else if (code == kIndDigits) rtp_dsp_digit_report(l2, c, b, n);
        else l2_indicate_data(l2, DL_CONTROL, b, n);
        return;
    }
    uint8_t type = n ? b[n - 1] : 0;
    if (n && type == kFrameVoice) rtp_dsp_voice_frame(l2, c, b, n);
    else if (n && type == kFrameIgnored) return;
    else RTP_LOG("RTPL2 Unhandled packet %02x", int(type));
}

// The layer above's request at the head of request_queue; false when it
// must wait there.
bool serveRequest(L2Instance* l2, MsgBuf* m) {
    RtpContext* c = rtp_area(l2).ctx;
    uint8_t& mode = l2->link_flags;
    bool active = channelActive(l2);
    switch (msg_code(m) & 0x0F) {
    case DL_CONTROL:
        if (active && c) {
            if (firstByte(m) == kPayloadConfig && c->configState == 0) c->configState = 1;
            rtp_forward_request(l2, c);
            return true;
        }
        break;
    case DL_ESTABLISH:
        if (active && rtp_establish(l2)) {
            l2_indicate(l2, DL_ESTABLISH, 0);
            mode = uint8_t((mode | RTP_ESTABLISHED) & ~RTP_RELEASED);
        } else {
            l2_indicate(l2, DL_RELEASE, 0);
            mode = uint8_t((mode & ~RTP_AUTO_ESTABLISH) | RTP_RELEASED);
        }
        break;
    case DL_RELEASE: {
        const uint8_t confirm[1] = {uint8_t(kReleaseConfirm)};
        l2_indicate_state(l2, DL_RELEASE, confirm, 1);
        mode = uint8_t((mode & ~(RTP_ESTABLISHED | RTP_AUTO_ESTABLISH)) | RTP_RELEASED);
        rtp_flush(l2, c);
        break;
    }
    case DL_DATA:
        if (active && c && (mode & RTP_ESTABLISHED) && c->configState != 0) {
            if (!c->dspTimeValid) return false;
            // The packet's message is the link's from here.
            msg_queue_pop(&l2->request_queue);
            rtp_receive_packet(l2, c, m);
            return true;
        }
        break;
    case DL_UNIT_DATA:
        if (active && c) {
            if (firstByte(m) == kReportRequest) {
                uint8_t report[29];
                rtp_build_report(c, report);
                l2_indicate_data(l2, DL_UNIT_DATA, report, sizeof report);
                break;
            }
            rtp_forward_request(l2, c);
            return true;
        }
        break;
    default: break;
    }
    msg_queue_free_head(&l2->request_queue);
    return true;
}

// Packets waiting at the head for the DSP's first time report do not hold
// back a release behind them: they go with the link.
bool releaseWaits(const L2Instance* l2) {
    for (const MsgBuf* m = l2->request_queue.head; m; m = m->next_msg)
        if ((msg_code(m) & 0x0F) == DL_RELEASE) return true;
    return false;
}

void rtpService(L2Instance* l2, uint8_t status) {
    l2->l1_status = status;
    uint8_t& mode = l2->link_flags;
    RtpContext* c = rtp_area(l2).ctx;
    if (!(status & BCH_ACTIVE)) {
        if (mode & RTP_ESTABLISHED) {
            if (!(mode & RTP_RELEASED)) l2_indicate(l2, DL_RELEASE, 0);
            mode &= uint8_t(~(RTP_ESTABLISHED | RTP_AUTO_ESTABLISH));
            rtp_flush(l2, c);
        }
        mode &= uint8_t(~RTP_RELEASED);
        releaseContext(l2);
        c = nullptr;
    } else {
        if ((mode & RTP_AUTO_ESTABLISH) && !(mode & (RTP_ESTABLISHED | RTP_RELEASED))) {
            if (rtp_establish(l2)) {
                l2_indicate(l2, DL_ESTABLISH, 0);
                mode |= RTP_ESTABLISHED;
            } else {
                l2_indicate(l2, DL_RELEASE, 0);
                mode = uint8_t((mode & ~RTP_AUTO_ESTABLISH) | RTP_RELEASED);
            }
            c = rtp_area(l2).ctx;
        }
        if (l2->congested && l2->held_bytes <= kL2CongestionClear) l2->congested = 0;
        if ((status & BCH_EVENT) && c) {
            rtp_purge(l2, c);
            c->playing = 0;
            c->dspTimeValid = 0;
            c->frameHanded = 0;
            c->dspClockValid = 0;
            if (c->configState == 2) {
                c->configState = 3;
                rtp_schedule_tx(l2);
            }
        }
    }
    while (MsgBuf* m = l2->request_queue.head) {
        if (serveRequest(l2, m)) continue;
        if (!releaseWaits(l2)) return;
        // The waiting packets are flushed with the link.
        while ((msg_code(l2->request_queue.head) & 0x0F) != DL_RELEASE) msg_queue_free_head(&l2->request_queue);
    }
}

uint8_t* rtpTx(L2Instance* l2, MsgBuf** cont, uint8_t, uint16_t*) {
    RtpContext* c = rtp_area(l2).ctx;
    if (!c) return nullptr;
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    MsgBuf* m = rtp_next_dsp_frame(l2, c);
    if (!m) {
        if (l2->send_queue.head) rtp_schedule_tx(l2);
        return nullptr;
    }
    *cont = m;
    bch_set_frame_word(emptyFrame, 0);
    return emptyFrame;
}

void rtpRelease(L2Instance* l2) {
    RtpArea a = rtp_area(l2);
    dbgMaintEntry("Release - Layer 2 RTP %08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a.ctx)));
    if (a.dlc) msg_free(a.dlc);
    if (a.nlc) msg_free(a.nlc);
    if (a.ctx) free_bulk_buffer(a.ctx);
    rtp_set_area(l2, RtpArea{});
}

} // namespace

RtpArea rtp_area(const L2Instance* l2) {
    RtpArea a;
    static_assert(sizeof a <= sizeof l2->area_d);
    std::memcpy(&a, l2->area_d, sizeof a);
    return a;
}

void rtp_set_area(L2Instance* l2, const RtpArea& a) {
    std::memcpy(l2->area_d, &a, sizeof a);
}

int RtpAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t, void* extra) {
    l2->rx = rtpRx;
    l2->service = rtpService;
    l2->tx = rtpTx;
    l2->release = rtpRelease;
    l2->link_flags = code == 13 ? RTP_AUTO_ESTABLISH : 0;
    RtpArea a{};
    a.dlc = keepBlock(config);
    a.nlc = keepBlock(static_cast<const uint8_t*>(extra));
    rtp_set_area(l2, a);
    return 1;
}

bool rtp_establish(L2Instance* l2) {
    RtpArea a = rtp_area(l2);
    if (a.ctx) return true;
    uint32_t size = kRtpContextBytes;
    void* buffer = alloc_bulk_buffer(&size);
    if (!buffer || size < kRtpContextBytes) {
        RTP_LOG("RTPL2 Cannot get bulk buffer %08lx %ld", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)),
                long(size));
        if (buffer) free_bulk_buffer(buffer);
        return false;
    }
    std::memset(buffer, 0, sizeof(RtpContext));
    auto* c = static_cast<RtpContext*>(buffer);
    uint8_t block[256];
    rtp_parse_dlc(c, blockOf(a.dlc, block) ? block : nullptr);
    rtp_parse_nlc(c, blockOf(a.nlc, block) ? block : nullptr);
    rtp_init_context(c);
    a.ctx = c;
    rtp_set_area(l2, a);
    return true;
}

void rtp_forward_request(L2Instance* l2, RtpContext* c) {
    MsgBuf* m = l2->request_queue.head;
    uint16_t n = msg_length(m);
    l2_count_tx(l2, n);
    while (l2->ack_queue.head && uint32_t(n) + l2->outstanding + kL2MessageOverhead >= l2->tx_budget)
        rtp_reorder_drop_head(l2, c);
    l2->outstanding = uint16_t(l2->outstanding + n + kL2MessageOverhead);
    msg_queue_move_head(&l2->request_queue, &l2->ready_queue);
    rtp_schedule_tx(l2);
}

void rtp_flush(L2Instance* l2, RtpContext* c) {
    freeQueue(l2, &l2->ready_queue, false);
    freeQueue(l2, &l2->ack_queue, false);
    freeQueue(l2, &l2->send_queue, false);
    if (!c) return;
    rtp_clear_histograms(c);
    c->reorderCount = 0;
    c->playoutCount = 0;
    c->playing = 0;
}

void rtp_purge(L2Instance* l2, RtpContext* c) {
    freeQueue(l2, &l2->ready_queue, true);
    freeQueue(l2, &l2->ack_queue, false);
    rtp_clear_histograms(c);
    c->reorderCount = 0;
    c->playoutCount = 0;
    c->playing = 0;
    rtp_events_reset(c);
}

void rtp_sample_time_failed() {
    RTP_LOG("RTPL2 Failed to query sample time");
}

namespace {

// A G.723.1 frame's duration, read from the frame kinds of its payload.
int32_t g723Duration(const MsgBuf* m, uint16_t len) {
    uint8_t payload[kRtpMaxPayload];
    MsgCursor at{const_cast<MsgBuf*>(m), 4};
    if (len) msg_read(m, payload, len, &at);
    return rtp_payload_samples(4, payload, len);
}

MsgBuf* nextDspFrame(L2Instance* l2, RtpContext* c) {
    if (c->configState == 3) {
        // A configuration the pool cannot hold now goes on a later pass.
        MsgBuf* cfg = sendCodecConfig(l2, c);
        if (cfg) c->configState = 2;
        return cfg;
    }
    // The DSP's clock is read only when something may be due: a scheduled
    // telephone event, or a voice frame that is neither late nor the
    // next one without a gap.
    uint32_t now = c->lastNow;
    bool clockRead = false;
    if (rtp_events_scheduled(c)) {
        rtp_query_sample_time(l2, c, &now);
        clockRead = true;
        if (MsgBuf* tone = rtp_tone_request(l2, c, now)) return tone;
    }
    while (MsgBuf* m = l2->ready_queue.head) {
        if (!rtp_is_voice_frame(m)) {
            if ((msg_code(m) & 0x0F) == DL_CONTROL && firstByte(m) == kPayloadConfig) {
                uint16_t n = msg_length(m);
                uint8_t cfg[256];
                uint16_t take = n < sizeof cfg ? n : uint16_t(sizeof cfg);
                msg_read(m, cfg, take, nullptr);
                msg_queue_pop(&l2->ready_queue);
                lowerOutstanding(l2, m);
                msg_free(m);
                if (n > sizeof cfg) RTP_LOG("RTPL2 payload configuration refused %d %d", int(sizeof cfg), int(n));
                else rtp_configure(c, cfg, take);
                c->configState = 2;
                l2_check_flow(l2);
                return sendCodecConfig(l2, c);
            }
            msg_queue_move_head(&l2->ready_queue, &l2->send_queue);
            return m;
        }
        uint16_t play = uint16_t(m->data[4] | m->data[5] << 8);
        uint8_t pt = m->data[7];
        if (rtp_plays_late(c, play)) {
            RTP_LOG("RTPL2 Dropping late packet %04x %04x", int(play), int(c->lastPlayTime));
            rtp_playout_drop_head(l2, c);
            rtp_adapt_delay(l2, c, c->dspPlayPos, c->dspReportTime);
            continue;
        }
        // A frame that follows the last one handed without a gap goes at
        // once; only another one needs the DSP's current position.
        if (play != c->nextPlayTime) {
            if (!clockRead) {
                rtp_query_sample_time(l2, c, &now);
                clockRead = true;
            }
            uint16_t position = uint16_t(c->dspPlayPos + (now - c->dspReportTime));
            if (int16_t(uint16_t(play - position)) > int16_t(c->frameDuration)) {
                rtp_schedule_tx(l2);
                return nullptr;
            }
        }
        int codec = rtp_rx_codec(c, pt & 0x7F);
        if (codec < 0) {
            RTP_LOG("RTPL2 Unknown payload type %02x", int(pt & 0x7F));
            rtp_playout_drop_head(l2, c);
            continue;
        }
        if (codec != c->activeCodec && codec < RTP_AUDIO_CODECS) {
            if (rtp_dsp_caps.codecMask >> codec & 1) {
                // The link changes codec only with the configuration on its
                // way to the DSP: without a message for it the frame waits
                // at the head for a later pass.
                MsgBuf* cfg = msg_alloc();
                if (!cfg) return nullptr;
                if (rtp_set_codec(c, uint8_t(codec))) return sendCodecConfig(l2, c, cfg);
                msg_free(cfg);
            }
            RTP_LOG("RTPL2 Unsupported payload protocol %02x %02x", int(pt & 0x7F), codec);
            rtp_playout_drop_head(l2, c);
            continue;
        }
        int kind = dspKindOf(uint8_t(codec));
        if (codec == RTP_CODEC_CN) {
            bool playable = !(c->codecOptions & 2) && (c->cnFlags & 2) && !(c->cnParams & 2);
            if (!playable) {
                if (!(c->cnFlags & 2)) RTP_LOG("RTPL2 payload CN unsupported");
                rtp_playout_drop_head(l2, c);
                continue;
            }
        }
        if (kind < 0) {
            RTP_LOG("RTPL2 Unsupported payload protocol %02x %02x", int(pt & 0x7F), codec);
            rtp_playout_drop_head(l2, c);
            continue;
        }
        uint16_t n = msg_length(m);
        uint16_t len = n > 4 ? uint16_t(n - 4) : 0;
        if (len > kRtpMaxPayload) len = kRtpMaxPayload;
        // Only G.723.1's duration depends on the bytes (its frame kinds);
        // the other codecs' follows from the length.
        int32_t duration = codec == 4 ? g723Duration(m, len) : rtp_payload_samples(uint8_t(codec), nullptr, len);
        if (duration < 0) {
            RTP_LOG("RTPL2 invalid packet");
            rtp_playout_drop_head(l2, c);
            continue;
        }
        return rtp_hand_over(l2, c, m, play, kind, duration);
    }
    return nullptr;
}

} // namespace

MsgBuf* rtp_next_dsp_frame_full(L2Instance* l2, RtpContext* c) {
    return nextDspFrame(l2, c);
}
