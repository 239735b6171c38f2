// RTP layer 2 (B2 codes 13 and 14): packet voice between the DSP's voice
// coder and RTP packets for the layer above, optionally wrapped in UDP or in
// IPv4 and UDP. This header holds the per-link record, the configuration it
// takes from the B2 and B3 configuration blocks and the payload
// configuration, the codec and frame-kind tables, and the packet path: coded
// frames turned into packets, and the checks of packets from the layer above.
#pragma once

#include "l2/rtp_log.h"
#include "softstack/bchan.h"
#include "softstack/l2inst.h"

#include <cstddef>
#include <cstdint>

// Telephone events: the DSP's digits going out (16 entries) and the
// events from the network waiting to be played (128 entries), in fixed pools
// linked by index.
constexpr uint8_t kRtpNoEvent = 0xFF;
constexpr uint8_t kRtpOutEvents = 16;
constexpr uint8_t kRtpInEvents = 128;
struct RtpOutEvent {
    uint8_t next;
    uint16_t start;    // DSP clock
    uint16_t duration; // samples
    uint16_t word;     // bits 0-7 the DSP's digit index, 8-13 its level
};
struct RtpInEvent {
    uint8_t next;
    int32_t start; // timestamp on the codec clock
    int32_t duration;
    uint16_t seq;
    uint16_t word;  // event code in the high byte, the volume byte in the low
    uint16_t flags; // bit 0: a tone request was sent for it
};

// Codec ids above the audio codecs name payload formats.
constexpr uint8_t RTP_CODEC_RED = 32;
constexpr uint8_t RTP_CODEC_CN = 33;
constexpr uint8_t RTP_CODEC_EVENTS = 34;
constexpr uint8_t RTP_CODEC_PCMA = 8;
constexpr uint8_t RTP_AUDIO_CODECS = 32;

constexpr uint32_t kRtpTemplateBytes = 128;
constexpr uint32_t kRtpMapBytes = 256;
constexpr uint32_t kRtpPacketBytes = 256;
constexpr uint32_t kRtpContextBytes = 4312;
constexpr uint8_t kRtpHeaderBytes = 12;

// What the DSP code can run, set by the DSP driver when its code is loaded:
// one bit per audio codec id, and feature bit 1 comfort noise, bit 2
// telephone events.
struct RtpDspCaps {
    uint32_t codecMask;
    uint32_t features;
};
extern RtpDspCaps rtp_dsp_caps;
constexpr uint32_t RTP_DSP_CN = 0x02;
constexpr uint32_t RTP_DSP_EVENTS = 0x04;

// One row of the codec table: clock rate, frame granularity, default frame
// size in samples, default options word. A row of rate 0 is no codec.
struct RtpCodecInfo {
    uint16_t rate;
    uint16_t granularity;
    uint16_t frameSize;
    uint16_t options;
};
const RtpCodecInfo& rtp_codec_info(uint8_t codec);
// The payload type of a codec the transmit map does not list.
uint8_t rtp_default_payload_type(uint8_t codec);

struct RtpContext {
    // Dejitter configuration.
    uint16_t maxLateRatio;
    uint16_t minDelayMs;
    uint16_t maxDelayMs;
    // Encapsulation.
    uint8_t rxEncap;
    uint8_t txEncap;
    uint8_t rxHeaderOffset;
    uint8_t txHeaderOffset;
    uint8_t templateLength;
    uint8_t headerLength;
    uint8_t headerTemplate[kRtpTemplateBytes];
    // Payload configuration.
    uint32_t linkOptions;
    uint32_t optionFlags;
    uint32_t expectedSsrc;
    uint8_t rxMapOffset, rxMapLength, txMapOffset, txMapLength, codecParamOffset, codecParamLength;
    uint8_t mapTable[kRtpMapBytes];
    // The last receive-map look-up: payload type + 1 (0: none) and its codec
    // (-1: not in the map); emptied whenever the maps are written.
    mutable uint8_t rxLookupKey;
    mutable int16_t rxLookupCodec;
    // Payload type + 1 (0: none) of the last packet that changed nothing:
    // an audio codec, the active one, its type seen and its source the
    // announced one. Its next packet from that source skips those checks.
    // Emptied wherever the maps, the active codec or what was seen and
    // announced are written.
    uint8_t rxQuietKey;
    // Codec state.
    uint8_t configState;
    uint8_t activeCodec;
    uint16_t codecRate;
    uint16_t frameDuration;
    uint16_t codecDelay;
    uint32_t framesPer10s; // 80000 / frameDuration (1 for 0), kept by rtp_set_frame_duration
    uint8_t configuredCodec;
    uint16_t configuredRate;
    uint16_t frameSize;
    uint16_t codecOptions;
    uint16_t minDelay, maxDelay;
    uint16_t seqWindowAhead, seqWindowBehind;
    uint16_t timeWindowAhead, timeWindowBehind;
    uint16_t weightMax;
    uint16_t streamRate;
    uint8_t playing;
    uint32_t dspClockBase;
    uint32_t lastRawTimestamp;
    uint32_t reorderTsBase;
    uint32_t scheduleTsBase;
    uint8_t packetBuffer[kRtpPacketBytes];
    // Sending state.
    uint8_t silence;
    uint8_t dspClockValid;
    uint16_t dspFrameCounter;
    uint16_t txSeq;
    uint32_t dspTime;
    uint32_t txTimestamp;
    uint32_t txSsrc;
    uint32_t packetsSent, octetsSent;
    uint32_t lastTimestampSent;
    // Payload formats: bit 0 in the transmit map, bit 1 in the receive map.
    uint8_t redFlags, cnFlags, eventFlags;
    uint16_t cnParams;
    uint16_t eventParams;
    uint16_t eventMaxDurationMs;
    uint16_t eventRedundancyMs;
    uint8_t ssrcAnnounced;
    uint32_t announcedSsrc;
    uint8_t payloadTypesSeen[16];
    // Dejitter statistics and schedule.
    uint16_t lateHistogram[10];
    uint16_t earlyHistogram[10];
    uint16_t earlySnapshot[10];
    uint16_t histogramWeight;
    uint8_t dspTimeValid;
    uint8_t frameHanded;
    uint16_t lastPlayTime;
    uint16_t lastArrival;
    uint16_t reorderSeq;
    uint16_t playSeq;
    uint16_t dspLateCount;
    uint16_t nextPlayTime;
    uint16_t reorderCount, playoutCount;
    uint16_t lateCount;
    int16_t stepSum;
    uint32_t schedulePosBase;
    uint32_t dspPlayPos;
    uint32_t dspReportTime;
    uint32_t lastNow; // the DSP clock last read (kept when a query fails)
    // Reception statistics of the remote source.
    uint32_t remoteSsrc;
    uint16_t probation;
    uint16_t maxSeq;
    uint32_t cycles;
    uint32_t baseSeq;
    uint32_t badSeq;
    uint32_t received;
    uint32_t receivedPrior, expectedPrior;
    int32_t transit;
    uint32_t jitter;
    // Telephone events.
    uint16_t eventRedundancy;  // samples
    uint16_t eventMaxDuration; // samples
    uint8_t eventEnded;
    uint16_t lastDigitReportTime;
    uint8_t outHead, outTail, outFree;
    uint8_t inPending, inScheduled, inFree;
    RtpOutEvent outEvents[kRtpOutEvents];
    RtpInEvent inEvents[kRtpInEvents];
    // While a received voice packet is buffered: the whole packet (copied out)
    // whose redundant blocks carry telephone events. On the reorder way its
    // events go to the pending list before a schedule start, so that the start
    // takes them along; null once handed.
    const uint8_t* reorderEvents;
};
static_assert(sizeof(RtpContext) <= kRtpContextBytes);

// frameDuration and the quotient the delay adaptation takes from it.
inline void rtp_set_frame_duration(RtpContext* ctx, uint16_t samples) {
    ctx->frameDuration = samples;
    ctx->framesPer10s = 80000u / (samples ? samples : 1u);
}

// Configuration -------------------------------------------------------------------------------
// Both blocks are given as B2Assign passes them: a length byte L, then L bytes.
void rtp_parse_dlc(RtpContext* ctx, const uint8_t* block);
// A block whose template does not fit (longer than the template, beyond the
// bytes given, or leaving no room for the RTP header where the encapsulation
// places it) is refused with a log line: the encapsulation stays 0.
void rtp_parse_nlc(RtpContext* ctx, const uint8_t* block);
// Installs the payload configuration of an "RTPCFG" message (first byte
// 0x40) and returns the primary codec. A message whose parts run past its
// end, whose maps exceed the map table or whose RTP header does not fit the
// template is refused with a log line and the defaults apply.
uint8_t rtp_parse_config(RtpContext* ctx, const uint8_t* msg, uint16_t n);
// The payload configuration and the set-up of its primary codec; a primary
// codec that cannot be set up gives codec 8 (PCMA) with its log line.
uint8_t rtp_configure(RtpContext* ctx, const uint8_t* msg, uint16_t n);
// Sets the codec up for the DSP's encoder and decoder. A codec whose frame
// size or rate comes out as 0 cannot be run: false, nothing changed.
bool rtp_set_codec(RtpContext* ctx, uint8_t codec);
// The 10-byte codec configuration message; stores the codec delay.
void rtp_build_codec_config(RtpContext* ctx, uint8_t out[10]);

// Map look-ups: -1 when absent.
int rtp_rx_codec_find(const RtpContext* ctx, uint8_t payloadType);
inline int rtp_rx_codec(const RtpContext* ctx, uint8_t payloadType) {
    // The type looked up last (every packet of a stream has the same) needs
    // no walk of the map.
    if (ctx->rxLookupKey == uint8_t(payloadType + 1)) return ctx->rxLookupCodec;
    return rtp_rx_codec_find(ctx, payloadType);
}
int rtp_tx_payload_type(const RtpContext* ctx, uint8_t codec);
// The codec parameter entry of a codec: its n and a pointer to its n bytes.
const uint8_t* rtp_codec_params(const RtpContext* ctx, uint8_t codec, uint8_t* n);

// The fields a new link starts from (everything but the configuration blocks).
void rtp_init_context(RtpContext* ctx);

// Sending -------------------------------------------------------------------------------------
// What a coded frame from the DSP carries, by its frame kind.
struct RtpFrameClass {
    uint8_t codec;     // codec id whose payload type the packet gets
    uint32_t samples;  // samples the frame spans
    uint16_t sendBytes; // coded bytes to send, from the frame's byte 4
    bool silence;
    bool comfortNoise; // a comfort-noise frame proper
};
// False, after "Unhandled packet type", for an unknown kind.
bool rtp_classify_frame(const RtpContext* ctx, const uint8_t* frame, uint16_t n, RtpFrameClass* out);
void rtp_dsp_voice_frame(L2Instance* l2, RtpContext* ctx, const uint8_t* frame, uint16_t n);
// Builds the headers of a packet of n coded bytes in packetBuffer (payload
// type, sequence number, timestamp, UDP and IPv4 lengths and checksums) and
// returns their length; txSeq advances.
uint16_t rtp_build_headers(RtpContext* ctx, const uint8_t* data, uint8_t payloadType, uint16_t n);
// The same with `extra` bytes already placed behind the template (event
// blocks) and the packet's timestamp.
uint16_t rtp_build_packet_headers(RtpContext* ctx, const uint8_t* data, uint8_t payloadType, uint16_t n,
                                  uint16_t extra, uint32_t timestamp);
// Builds the packet's headers in packetBuffer and sends header and data up
// as a DL_DATA message. Returns false when nothing was sent.
bool rtp_send_packet(L2Instance* l2, RtpContext* ctx, const uint8_t* data, uint8_t payloadType, uint16_t n);
// The same at a packet time (DSP clock) other than the last frame's: the
// event packets of digit reports.
bool rtp_send_packet_at(L2Instance* l2, RtpContext* ctx, const uint8_t* data, uint8_t payloadType, uint16_t n,
                        uint16_t time);

// Receiving -----------------------------------------------------------------------------------
constexpr uint32_t kRtpMaxRedBlocks = 16;
struct RtpRedBlock {
    uint8_t payloadType;
    uint16_t timestampOffset;
    uint16_t offset;
    uint16_t length;
};
struct RtpRxPacket {
    uint16_t rtpOffset;
    uint8_t payloadType; // with the marker bit in bit 7
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    uint16_t payloadOffset;
    uint16_t payloadLength;
    int codec; // of the (primary) payload type, -1 when the receive map lacks it
    uint8_t redCount; // redundant blocks kept (at most kRtpMaxRedBlocks)
    RtpRedBlock red[kRtpMaxRedBlocks];
};
bool rtp_check_length(uint32_t needed, uint32_t actual, int line);
// The header checks of a packet from the layer above; false after the
// failed check's log line. Every field is read only after the packet is
// known to hold it.
bool rtp_check_packet(const RtpContext* ctx, const uint8_t* p, uint16_t n, RtpRxPacket* out);
// The same checks on the first `avail` bytes of a packet of n: needsMore,
// before any log line, when a check reads beyond them (the checksums, RED
// headers, padding, or headers that reach further), and the caller checks
// the whole packet again.
enum class RtpCheck : uint8_t { failed, passed, needsMore };
RtpCheck rtp_check_packet_in(const RtpContext* ctx, const uint8_t* p, uint16_t avail, uint16_t n, RtpRxPacket* out);

// Dejitter arithmetic ---------------------------------------------------------------------------
uint32_t rtp_isqrt(uint64_t v);
// The level E of a late-packet ratio (in 1/1000) and the factor Z of the
// target delay: Z x sigma / 10 samples.
int rtp_late_level(uint16_t maxLateRatio);
uint16_t rtp_delay_factor(uint16_t maxLateRatio);
// The target delay for an arrival jitter sigma, within minDelay..maxDelay.
uint32_t rtp_target_delay(const RtpContext* ctx, uint32_t sigma);
// An RTP timestamp from the sender's clock (streamRate) to the codec clock,
// relative to scheduleTsBase; the _save form relative to reorderTsBase, and
// it keeps the raw value.
// (rtp_ts_scaled: the conversion of unequal clocks.)
uint32_t rtp_ts_scaled(const RtpContext* ctx, uint32_t ts);
inline uint32_t rtp_ts_to_codec(const RtpContext* ctx, uint32_t ts) {
    return ctx->streamRate == ctx->codecRate ? ts : rtp_ts_scaled(ctx, ts);
}
uint32_t rtp_ts_to_codec_save(RtpContext* ctx, uint32_t ts);
// The DSP's clock (8000 per second) to the codec clock.
uint32_t rtp_dsp_to_codec(RtpContext* ctx, uint32_t clock);
// Samples a payload of n bytes spans for a codec: 0 unknown, -1 invalid.
int32_t rtp_payload_samples_of(uint8_t codec, const uint8_t* payload, uint32_t n);
inline int32_t rtp_payload_samples(uint8_t codec, const uint8_t* payload, uint32_t n) {
    // G.711, a sample per byte, inline: the usual frame.
    if (codec == 0 || codec == 8) return int32_t(n);
    return rtp_payload_samples_of(codec, payload, n);
}
// A stream-rate estimate from two consecutive frames: their timestamp
// difference scaled by the current rate over the first frame's duration. An
// estimate of 0 or one beyond 16 bits cannot be a rate: 0.
uint16_t rtp_rate_estimate(uint16_t streamRate, uint16_t tsDiff, int32_t duration);

// The link ------------------------------------------------------------------------------------
// What protocol area D of the instance holds: the two configuration
// messages kept at attach and the link's record while it is established.
struct RtpArea {
    MsgBuf* dlc;
    MsgBuf* nlc;
    RtpContext* ctx;
};
RtpArea rtp_area(const L2Instance* l2);
void rtp_set_area(L2Instance* l2, const RtpArea& a);

// Link flags (the instance's mode flags byte).
constexpr uint8_t RTP_ESTABLISHED = 0x01;
constexpr uint8_t RTP_AUTO_ESTABLISH = 0x02;
constexpr uint8_t RTP_RELEASED = 0x04;

// B2 codes 13 (establishes with layer 1) and 14 (waits for DL_ESTABLISH);
// `extra` is the B3 configuration block.
int RtpAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);
bool rtp_establish(L2Instance* l2);
// Moves the request at the head of request_queue to the play-out queue.
void rtp_forward_request(L2Instance* l2, RtpContext* ctx);
void rtp_flush(L2Instance* l2, RtpContext* ctx);
void rtp_purge(L2Instance* l2, RtpContext* ctx);
// The DSP's sample clock in codec samples; false (now unchanged) when the
// query fails. Asked for every packet and every time report: inline, with
// the failure's log line out of the way.
[[gnu::cold]] void rtp_sample_time_failed();
inline bool rtp_query_sample_time(L2Instance* l2, RtpContext* ctx, uint32_t* now) {
    // The control block {5, 4} and the four clock bytes behind it, with two
    // bytes to spare so that it is cleared by one store.
    uint8_t block[8] = {5, 4};
    if (BControl(l2->channel_key, block, nullptr) != 255) [[unlikely]] {
        if (rtp_log_on()) rtp_sample_time_failed();
        return false;
    }
    uint32_t clock = uint32_t(block[2]) | uint32_t(block[3]) << 8 | uint32_t(block[4]) << 16 | uint32_t(block[5]) << 24;
    *now = ctx->codecRate == 8000 ? clock : rtp_dsp_to_codec(ctx, clock);
    ctx->lastNow = *now;
    return true;
}
// The next message for the channel (a voice frame due, a codec
// configuration, a forwarded request), or null: the whole way, and below it
// the usual cases expanded where the channel asks.
MsgBuf* rtp_next_dsp_frame_full(L2Instance* l2, RtpContext* ctx);
inline MsgBuf* rtp_next_dsp_frame(L2Instance* l2, RtpContext* ctx);
// A DL_DATA packet from the layer above, taken off request_queue: the link
// owns the message from here (it becomes the voice frame, or is freed).
void rtp_receive_packet(L2Instance* l2, RtpContext* ctx, MsgBuf* m);

// Dejitter buffer -----------------------------------------------------------------------------
// The DSP's time report (indication code 8, its n bytes from the code on):
// the whole way, and below it the usual report expanded where it arrives.
void rtp_dsp_time_report_full(L2Instance* l2, RtpContext* ctx, const uint8_t* ind, uint16_t n);
inline void rtp_dsp_time_report(L2Instance* l2, RtpContext* ctx, const uint8_t* ind, uint16_t n);
// The packet's message m (its payload pk.payloadLength bytes at
// pk.payloadOffset, at least 4) becomes the voice frame in place and is
// queued, or freed when dropped; pk is the packet's checked record.
// True when the packet went the direct way into the play-out queue.
bool rtp_buffer_packet(L2Instance* l2, RtpContext* ctx, MsgBuf* m, const RtpRxPacket& pk, uint32_t now);
bool rtp_ready_to_schedule(L2Instance* l2, RtpContext* ctx, bool forced);
void rtp_schedule_start(L2Instance* l2, RtpContext* ctx, uint32_t now);
int32_t rtp_adapt_delay(L2Instance* l2, RtpContext* ctx, uint32_t playTime, uint32_t now);
void rtp_shift_schedule(L2Instance* l2, RtpContext* ctx, int32_t step, uint32_t now);
int32_t rtp_step_down(L2Instance* l2, RtpContext* ctx, uint32_t now);
uint16_t rtp_estimate_ts_rate(L2Instance* l2, RtpContext* ctx);
void rtp_reorder_drop_head(L2Instance* l2, RtpContext* ctx);
void rtp_playout_drop_head(L2Instance* l2, RtpContext* ctx);
void rtp_clear_histograms(RtpContext* ctx);
// The largest payload a packet from the layer above may carry.
constexpr uint16_t kRtpMaxPayload = 4096;
// The play-out queue's voice frame at its head: play time and sequence byte.
inline bool rtp_is_voice_frame(const MsgBuf* m) {
    return msg_code(m) == DL_DATA;
}
// playSeq takes the sequence number of the play-out queue's first voice frame.
inline void rtp_follow_playout_head(RtpContext* ctx, const MsgList* playout) {
    for (const MsgBuf* m = playout->head; m; m = m->next_msg) {
        if (!rtp_is_voice_frame(m)) continue;
        ctx->playSeq = uint16_t(ctx->playSeq + int8_t(uint8_t(m->data[6] - uint8_t(ctx->playSeq))));
        return;
    }
}

// l2_schedule_tx for a link that may already wait on the ready list (every
// packet and time report asks).
inline void rtp_schedule_tx(L2Instance* l2) {
    if (!l2->on_ready_list) l2_schedule_tx(l2);
}

// The queue steps of the per-packet path, expanded in place: the same
// linking as msg_queue_append, msg_queue_pop and msg_queue_move_head.
inline void rtp_queue_append(MsgBuf* m, MsgList* q) {
    m->next_msg = nullptr;
    if (q->head) q->tail->next_msg = m;
    else q->head = m;
    q->tail = m;
}
inline MsgBuf* rtp_queue_pop(MsgList* q) {
    MsgBuf* m = q->head;
    if (!m) return nullptr;
    q->head = m->next_msg;
    m->next_msg = nullptr;
    return m;
}
inline void rtp_queue_move_head(MsgList* src, MsgList* dst) {
    if (MsgBuf* m = rtp_queue_pop(src)) rtp_queue_append(m, dst);
}

// Reception statistics --------------------------------------------------------------------------
// A packet of the tracked source; true when it is counted.
// Sequence numbers up to this many ahead of the highest are in order.
constexpr uint16_t kRtpMaxDropout = 3001;
bool rtp_seq_update_full(RtpContext* ctx, uint16_t seq, uint32_t timestamp, uint32_t arrival);
// A packet counted: the interarrival jitter (times 16) follows its transit.
inline void rtp_seq_count(RtpContext* ctx, uint32_t timestamp, uint32_t arrival) {
    ++ctx->received;
    int32_t transit = int32_t(arrival - timestamp);
    int32_t D = int32_t(uint32_t(transit) - uint32_t(ctx->transit));
    ctx->transit = transit;
    uint32_t absD = uint32_t(D < 0 ? -int64_t(D) : D);
    ctx->jitter = ctx->jitter + absD - (ctx->jitter + 8) / 16;
}
inline bool rtp_seq_update(RtpContext* ctx, uint16_t seq, uint32_t timestamp, uint32_t arrival) {
    // The usual packet, inline: a valid source, in order up to 3001 ahead.
    uint16_t d = uint16_t(seq - ctx->maxSeq);
    if (ctx->probation || d == 0 || d > kRtpMaxDropout) return rtp_seq_update_full(ctx, seq, timestamp, arrival);
    if (seq < ctx->maxSeq) ctx->cycles += 65536;
    ctx->maxSeq = seq;
    rtp_seq_count(ctx, timestamp, arrival);
    return true;
}
void rtp_new_source(RtpContext* ctx, uint32_t ssrc, uint16_t seq, uint32_t timestamp, uint32_t arrival);
// The 29-byte report record for the layer above.
void rtp_build_report(RtpContext* ctx, uint8_t out[29]);
// Reports changes (bit 1 a new source, 2 another audio codec, 4 a payload
// type not seen before) up, or ends the link when linkOptions selects one of
// them: false then.
bool rtp_change_indication(L2Instance* l2, RtpContext* ctx, uint32_t bits, uint32_t ssrc, uint8_t payloadType);
void rtp_rescale_reorder(L2Instance* l2, RtpContext* ctx, uint16_t rate, uint32_t base);

// Telephone events ------------------------------------------------------------------------------
void rtp_events_reset(RtpContext* ctx);
void rtp_dsp_digit_report(L2Instance* l2, RtpContext* ctx, const uint8_t* ind, uint16_t n);
bool rtp_event_record(RtpContext* ctx, uint16_t time, uint16_t word);
void rtp_event_prune_out(RtpContext* ctx, uint16_t time);
bool rtp_event_covers(const RtpContext* ctx, uint16_t time, uint32_t samples);
// Writes the event data of a packet at `time` to `out` (room bytes); may set
// the payload type and, for a packet without coded data (timestamp given),
// the timestamp. Returns the bytes written.
uint16_t rtp_event_payload(RtpContext* ctx, uint16_t time, uint8_t* out, uint16_t room, uint8_t* payloadType,
                           uint32_t* timestamp);
// The events of a received packet (its own payload or its redundant
// blocks); false when a change ended the link.
bool rtp_receive_events(L2Instance* l2, RtpContext* ctx, bool playing, const uint8_t* packet, const RtpRxPacket& pk);
void rtp_event_in_activate(L2Instance* l2, RtpContext* ctx);
void rtp_event_in_rescale(RtpContext* ctx, uint16_t rate, uint32_t base);
// A tone request for the scheduled events now due, queued on send_queue; null
// when there is none.
MsgBuf* rtp_tone_request(L2Instance* l2, RtpContext* ctx, uint32_t now);
inline bool rtp_events_scheduled(const RtpContext* ctx) {
    return ctx->inScheduled != kRtpNoEvent;
}
// Whether a packet fits the running schedule (its relative play time in R).
bool rtp_fits_schedule(L2Instance* l2, RtpContext* ctx, uint16_t seq, uint32_t T, uint32_t now, int32_t* R);

// Play-out ----------------------------------------------------------------------------------
// True when the voice frame with this play time comes too late: not after
// the frame handed last, or not after the DSP's reported position.
[[gnu::always_inline]] inline bool rtp_plays_late(const RtpContext* c, uint16_t play) {
    return (c->frameHanded && int16_t(uint16_t(play - c->lastPlayTime)) <= 0) ||
           int16_t(uint16_t(play - uint16_t(c->dspPlayPos))) <= 0;
}

// The play-out queue's head m, a due voice frame of DSP frame kind `kind`
// lasting `duration` samples (0: unknown), goes to the channel.
[[gnu::always_inline]] inline MsgBuf* rtp_hand_over(L2Instance* l2, RtpContext* c, MsgBuf* m, uint16_t play, int kind,
                                                    int32_t duration) {
    // Frames of one stream keep their duration: the quotient of a new one only.
    if (duration > 0 && duration != c->frameDuration) rtp_set_frame_duration(c, uint16_t(duration));
    m->data[7] = uint8_t(kind);
    c->lastPlayTime = play;
    c->frameHanded = 1;
    c->nextPlayTime = uint16_t(play + c->frameDuration);
    // From the head of the play-out queue to the end of send_queue.
    MsgBuf* next = m->next_msg;
    l2->ready_queue.head = next;
    rtp_queue_append(m, &l2->send_queue);
    if (c->playoutCount) --c->playoutCount;
    if (next) rtp_follow_playout_head(c, &l2->ready_queue);
    return m;
}

inline MsgBuf* rtp_next_dsp_frame(L2Instance* l2, RtpContext* c) {
    if (c->configState != 3 && !rtp_events_scheduled(c)) {
        // Nothing to give: an empty play-out queue (the usual pass after
        // the last frame was taken).
        MsgBuf* m = l2->ready_queue.head;
        if (!m) return nullptr;
        // The usual frame: the next voice frame of a G.711 stream in the
        // active codec, following the last one handed without a gap, so due
        // without a look at the DSP's clock; the payload type is the one
        // looked up last. Anything else takes the whole way.
        if (rtp_is_voice_frame(m)) {
            uint16_t play = uint16_t(m->data[4] | m->data[5] << 8);
            uint8_t pt = m->data[7] & 0x7F;
            int codec = c->rxLookupCodec;
            uint16_t n = msg_length(m);
            if (play == c->nextPlayTime && !rtp_plays_late(c, play) && c->rxLookupKey == uint8_t(pt + 1) &&
                codec == c->activeCodec && (codec == 0 || codec == 8) && n > 4 && n - 4 <= kRtpMaxPayload)
                return rtp_hand_over(l2, c, m, play, codec == 8 ? 0 : 1, n - 4);
        }
    }
    return rtp_next_dsp_frame_full(l2, c);
}

// Time reports -------------------------------------------------------------------------------
// A report of frames that came too late at the DSP while the schedule runs
// (event kind 1 or 2 and the late-frame counter moved): it feeds the delay
// adaptation.
inline bool rtp_late_report(const RtpContext* c, const uint8_t* b) {
    return (b[4] == 1 || b[4] == 2) && c->playing && b[3] != uint8_t(c->dspLateCount);
}
// A report of at least 5 bytes that is not a late one: the play-out
// position and the late-frame counter follow it, the next expected play
// time does not fall behind the position, the link asks for its turn to
// send, and the report's time is read from the DSP's clock (last, with
// nothing else to keep across the query).
[[gnu::always_inline]] inline void rtp_time_report(L2Instance* l2, RtpContext* c, const uint8_t* b) {
    const uint16_t pos = uint16_t(b[1] | b[2] << 8);
    const uint32_t playPos = c->dspPlayPos + uint32_t(int32_t(int16_t(uint16_t(pos - uint16_t(c->dspPlayPos)))));
    c->dspPlayPos = playPos;
    c->dspLateCount = uint16_t(c->dspLateCount + int8_t(uint8_t(b[3] - uint8_t(c->dspLateCount))));
    if (int16_t(uint16_t(playPos - c->nextPlayTime)) > 0) c->nextPlayTime = uint16_t(playPos);
    rtp_schedule_tx(l2);
    uint32_t now = c->lastNow;
    rtp_query_sample_time(l2, c, &now);
    c->dspReportTime = now;
    c->dspTimeValid = 1;
}
inline void rtp_dsp_time_report(L2Instance* l2, RtpContext* ctx, const uint8_t* ind, uint16_t n) {
    if (n >= 5 && !rtp_late_report(ctx, ind)) rtp_time_report(l2, ctx, ind);
    else rtp_dsp_time_report_full(l2, ctx, ind, n);
}
