// The V.42 layer 2 on a modem connection (B2 code 9 answers, 10 originates):
// the attach with the V.42 configuration, the modem's status records, the
// protocol selection when the line comes up, the LAPM link through the LAPM
// engine, the transparent connection, the connect report and the disconnect.
//
// The instance keeps the V.42 state number in `state` (0 idle, 1 detection
// with the ODP and ADP patterns, 2 to 5 the engine's phases, 7 transparent,
// 8 disconnected, 9 handing over to SDLC); the layer's own record (engine,
// modem values, detection, flags) is taken at attach and its address kept
// in protocol area D. Requests to the modem (framer switches, fallback) are
// queued on their own and leave ahead of every frame.
#include "l2/l2link.h"
#include "l2/l2proto.h"
#include "l2/mnp_link.h"
#include "l2/v42_detect.h"
#include "l2/v42_lapm.h"
#include "l2/v42_setup.h"
#include "l2/v42bis.h"
#include "softstack/bchan.h"
#include "softstack/mif.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kIdle = 0;
constexpr uint8_t kDetect = 1;
constexpr uint8_t kXid = 2;
constexpr uint8_t kMnp = 6;
constexpr uint8_t kTransparent = 7;
constexpr uint8_t kDisconnected = 8;
constexpr uint8_t kToSdlc = 9;

constexpr uint8_t kStatusDcdOff = 1;
constexpr uint8_t kStatusDcdOn = 2;
constexpr uint8_t kStatusCtsOff = 3;
constexpr uint8_t kStatusCtsOn = 4;
constexpr uint8_t kStatusDisconnect = 5;

constexpr uint8_t kConnectCts = 0x01; // status 4 seen
constexpr uint8_t kConnectDcd = 0x02; // status 2 seen
constexpr uint8_t kConnectThrough = 0x04; // modem status passed through
constexpr uint8_t kStatusLoad = 13;

// Framer modes: transmit and receive framer codes of the modem's switch
// request (0 HDLC, 1 raw octets, 2 start-stop characters).
constexpr uint8_t kFramerDetect = 0;   // raw out, start-stop in
constexpr uint8_t kFramerAdp = 1;      // raw out, HDLC in
constexpr uint8_t kFramerStartStop = 2;
constexpr uint8_t kFramerHdlc = 3;
constexpr uint8_t kFramerCodes[4][2] = {{1, 2}, {1, 0}, {2, 2}, {0, 0}};
constexpr uint8_t kDspSwitchFramer = 1;
constexpr uint8_t kDspCleardown = 2;
constexpr uint8_t kDspFastFallback = 7;
// The largest detection chunk: 100 ms of the fastest line, whole cycles.
constexpr uint16_t kPatternChunkMax = 1280;
constexpr const char* kOwner = "V42Layer";

struct V42Layer {
    V42Lapm lapm;
    V42ModemInfo modem{};
    uint8_t connect_bits = 0;
    bool line_up = false;
    bool establish_asked = false;
    bool established_sent = false;
    bool reported = false;
    MsgList dsp{};              // requests to the modem, sent ahead of everything
    uint8_t framer_mode = kFramerStartStop;
    V42PatternTx pattern{};
    V42DetectRx detect{};
    bool owe_odp = false;
    bool owe_adp = false;
    bool adp_sent = false;      // the answerer's ADP is out: the next phase follows once it has left
    uint16_t detect_ticks = 0;  // the detection phase's timer
    uint8_t xid_count = 0;      // selections, XID commands, poll answers with losses; 10 once fallback was asked for
    bool flags_seen = false;    // ten HDLC flags came during detection
    bool report_deferred = false; // the answerer reports a transparent connect a little later
    uint16_t report_ticks = 0;
    uint16_t protocol = 0;      // protocol bits of the connect report
    bool probing = false;       // XID phase on an SDLC modulation: the SDLC probe instead of XID
    uint16_t probe_ticks = 0;
    uint8_t sdlc_frame[2] = {}; // the peer's SDLC frame, for SDLC once it has taken over
    bool sdlc_frame_kept = false;
    L2ReleaseFn sdlc_release = nullptr; // SDLC's release once the connection is handed over
    MnpLink* mnp = nullptr;  // the MNP area of the bulk buffer, once carved
    Mnp5Coder* mnp5 = nullptr;
    uint16_t mnp_taken = 0;  // octets of the head request already in the MNP ring
    uint8_t out[kV42LapmFrameMax];
    uint8_t header[4]; // length word, then a UI frame's address and control
};

// Protocol area D holds the record's address (not aligned for a pointer).
static_assert(sizeof(V42Layer*) <= sizeof(L2Instance::area_d));
V42Layer* layer(L2Instance* l2) {
    V42Layer* v = nullptr;
    std::memcpy(&v, l2->area_d, sizeof v);
    return v;
}

bool lapmPhase(uint8_t state) {
    return state >= 2 && state <= 5;
}

void establishedOnce(L2Instance* l2, V42Layer* v) {
    if (v->established_sent) return;
    v->established_sent = true;
    l2_indicate(l2, DL_ESTABLISH, 0);
}

void mnpReportTrace(V42Layer* v, uint16_t* protocol);
void mnpCarve(L2Instance* l2, const V42BulkLayout& b);
bool mnpEnter(L2Instance* l2);
bool mnpFromDetection(L2Instance* l2, const uint8_t* b, uint16_t n);
bool mnpRequest(L2Instance* l2, MsgBuf* m, uint8_t code);
void mnpPump(L2Instance* l2);


// The connect report: the trace of the protocol, then the modem information
// records (code 4, then 2) to management and up.
void reportConnect(L2Instance* l2, V42Layer* v, uint16_t protocol) {
    if (v->reported) return;
    v->reported = true;
    v->report_deferred = false;
    const V42ModemInfo& m = v->modem;
    if ((protocol & V42_PROTO_LAPM) && v->lapm.compressing()) {
        protocol |= V42_PROTO_V42BIS;
        const XidV42bis& x = l2_v42bis_link(l2)->xid_v42bis;
        // The originator compresses what it sends for P0 bit 0 and what it
        // receives for bit 1; the answerer the other way round.
        const bool tx = l2->role == 1 ? (x.p0 & 1) : (x.p0 & 2);
        const bool rx = l2->role == 1 ? (x.p0 & 2) : (x.p0 & 1);
        dbgMaintEntry("V.42 - LAPM, Bits/s:%dTX/%dRX + V.42bis in %s, P1:%d, P2:%d", int(m.tx_speed),
                      int(m.rx_speed), tx && rx ? "TX/RX" : rx ? "RX" : "TX", int(x.p1), int(x.p2));
    } else if (protocol & V42_PROTO_LAPM) {
        dbgMaintEntry("V.42 - LAPM, Baudrate:%dTX/%dRX", int(m.tx_speed), int(m.rx_speed));
    } else if (l2->state == kMnp) {
        mnpReportTrace(v, &protocol);
    } else
        dbgMaintEntry("V.42 - transparent, Baudrate:%dTX/%dRX", int(m.tx_speed), int(m.rx_speed));
    v->protocol = protocol;
    for (uint8_t code : {kStatusCtsOn, kStatusDcdOn}) {
        uint8_t record[kV42ModemInfoLength];
        v42_modem_info_record(m, code, protocol, record);
        mif_update_modem_info(l2->channel_key, record, kV42ModemInfoLength, 8);
        l2_indicate_data(l2, DL_CONTROL, record, kV42ModemInfoLength);
    }
}

// A connect indication once the connection is reported (after a retrain):
// the new values to management, and up as well when the configuration
// passes modem information up.
void reportModemInfo(L2Instance* l2, V42Layer* v, uint8_t code) {
    uint8_t record[kV42ModemInfoLength];
    v42_modem_info_record(v->modem, code, v->protocol, record);
    mif_update_modem_info(l2->channel_key, record, kV42ModemInfoLength, 8);
    if (l2->private_cfg[3] & V42_MORE_INFO_AS_DATA) l2_indicate_data(l2, DL_CONTROL, record, kV42ModemInfoLength);
}

void discTrace(const L2Instance* l2, const V42Layer* v);
void oweCleardown(L2Instance* l2, V42Layer* v);

// The reason a link ends with when the modem or the channel ends it: the
// one the disconnecting state was entered with, else `otherwise`.
uint8_t keptReason(const L2Instance* l2, const V42Layer* v, uint8_t otherwise) {
    return l2->state == uint8_t(V42LapmState::Disconnecting) ? v->lapm.disc_reason() : otherwise;
}

void toDisc(L2Instance* l2, uint8_t reason, int caller) {
    dbgMaintEntry("V.42 - to_Disc:0x%02x, %d", unsigned(reason), caller);
    V42Layer* v = layer(l2);
    discTrace(l2, v);
    for (uint8_t t : {0, 1, 2}) l2_timer_stop(l2, t);
    if (l2->state == kDisconnected) return;
    l2_drop_held(l2);
    mif_update_modem_info(l2->channel_key, nullptr, 0, reason);
    l2_flush_tx(l2);
    l2_flush_ack(l2);
    if (!l2->role) establishedOnce(l2, v);
    v->report_deferred = false;
    l2_indicate(l2, DL_RELEASE, reason);
    l2->state = kDisconnected;
    oweCleardown(l2, v);
}

void requestFramer(L2Instance* l2, V42Layer* v, uint8_t mode, bool cancel);

void toTransparent(L2Instance* l2, int caller) {
    dbgMaintEntry("V.42 - to_Transparent, %d", caller);
    V42Layer* v = layer(l2);
    const uint8_t refusal = v42_transparent_refusal(l2->private_cfg, v->modem.modulation, v->modem.connect_speed);
    if (refusal) {
        toDisc(l2, refusal, caller);
        return;
    }
    v->owe_odp = v->owe_adp = v->adp_sent = false;
    v->detect_ticks = 0;
    if (!(v->framer_mode == kFramerStartStop && v->modem.modulation >= 21 && v->modem.modulation <= 69))
        requestFramer(l2, v, kFramerStartStop, false);
    l2->state = kTransparent;
    if (l2->role == 0) {
        // The answerer reports its connect a little later (or with the
        // first data that arrives).
        establishedOnce(l2, v);
        v->report_deferred = !v->reported;
        v->report_ticks = 5;
        return;
    }
    if (!v->establish_asked) return;
    establishedOnce(l2, v);
    reportConnect(l2, v, V42_PROTO_TRANSPARENT);
    l2_release_held(l2);
}

void deferredReport(L2Instance* l2, V42Layer* v) {
    reportConnect(l2, v, V42_PROTO_TRANSPARENT);
    l2_release_held(l2);
}

// The hand-over to SDLC: state 9 until what was handed to the channel has
// gone, then the timer makes the transition (sdlcTransition).
void toSdlc(L2Instance* l2, bool originator) {
    dbgMaintEntry("V.42 - to_SDLC");
    l2->role = originator ? 1 : 0;
    l2->state = kToSdlc;
    l2->resp_pending = 0;
    l2->cmd_pending = 0;
    for (uint8_t t : {0, 1, 2}) l2_timer_stop(l2, t);
    l2_schedule_tx(l2);
}

// ---- detection ------------------------------------------------------------------------------

bool oneOf(uint8_t m, std::initializer_list<uint8_t> set) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

// V.22, V.22bis and Bell 212A: the modulations that retry detection less.
bool slowDetect(const V42Layer* v) {
    return oneOf(v->modem.modulation, {V42_MOD_V22, V42_MOD_V22BIS, V42_MOD_BELL212A});
}

uint16_t restartTicks(const V42Layer* v) {
    return v->modem.tx_speed < 2400 ? 60 : 38;
}

void dspRequest(L2Instance* l2, V42Layer* v, const uint8_t* bytes, uint16_t n) {
    MsgBuf* m = msg_from_bytes(bytes, n, nullptr, 0);
    if (!m) return;
    msg_set_code(m, DL_CONTROL);
    msg_queue_append(m, &v->dsp);
    l2_schedule_tx(l2);
}

void dropDspRequests(V42Layer* v) {
    while (v->dsp.head) msg_queue_free_head(&v->dsp);
}

// Switches the modem's framers (`cancel`: drop every request not yet sent).
void requestFramer(L2Instance* l2, V42Layer* v, uint8_t mode, bool cancel) {
    if (cancel) dropDspRequests(v);
    if (v->framer_mode == mode) return;
    v->framer_mode = mode;
    const uint8_t request[3] = {kDspSwitchFramer, kFramerCodes[mode][0], kFramerCodes[mode][1]};
    dspRequest(l2, v, request, sizeof request);
}

void fastFallback(L2Instance* l2, V42Layer* v) {
    const uint8_t request = kDspFastFallback;
    dspRequest(l2, v, &request, 1);
}

// The originator still owes marks or ODP cycles of its budget.
bool patternShort(const V42Layer* v) {
    return v->pattern.marks_sent < v->pattern.marks_budget || v->pattern.sent < v->pattern.pattern_budget;
}

// Detection chose MNP: the link starts its LR phase, or, when no MNP area
// could be carved, the connection goes on transparent (or is refused when a
// protocol is required).
void enterMnp(L2Instance* l2) {
    if (!mnpEnter(l2)) {
        toTransparent(l2, 9);
        return;
    }
    l2_drop_held(l2); // the detection patterns are not data
}

bool sdlcModulation(const L2Instance* l2, const V42Layer* v) {
    return !(l2->private_cfg[0] & V42_NEG_NO_SDLC) && v->modem.modulation >= 72 && v->modem.modulation <= 75;
}

void sendPattern(L2Instance* l2, const uint8_t* bytes, uint16_t n);

// The SDLC probe phase: SNRM (SNRME for modulo 128) with P to the station
// address from the side that option bit 4 names, repeated by the timer.
bool prober(const L2Instance* l2) {
    const bool optionBit4 = l2->private_cfg[kV42CfgSdlcOptions] & 0x10;
    return l2->role == 1 ? !optionBit4 : optionBit4;
}

void probeEntry(L2Instance* l2, V42Layer* v) {
    if (v->xid_count && prober(l2)) {
        const uint8_t probe[2] = {l2->private_cfg[kV42CfgSdlcAddress],
                                  uint8_t(l2->private_cfg[kV42CfgSdlcModulo] == 127 ? 0xDF : 0x93)};
        sendPattern(l2, probe, sizeof probe);
    }
    v->probe_ticks = v->xid_count ? 50 : 5;
    l2_schedule_tx(l2);
}

void probeTimer(L2Instance* l2, V42Layer* v) {
    if (!v->line_up) {
        v->probe_ticks = 50;
        return;
    }
    ++l2->retry;
    ++v->xid_count;
    if (v->xid_count >= (v->flags_seen ? 6 : 3)) {
        toTransparent(l2, 13);
        return;
    }
    probeEntry(l2, v);
}

// The XID phase after detection: HDLC both ways, the engine negotiates (or
// the SDLC probe runs on the SDLC modulations).
void enterXid(L2Instance* l2, V42Layer* v) {
    v->detect_ticks = 0;
    l2_drop_held(l2);
    if (l2->state < kXid && v->xid_count != 10) v->xid_count = 0;
    requestFramer(l2, v, kFramerHdlc, true);
    v->owe_odp = v->owe_adp = v->adp_sent = false;
    l2->state = kXid;
    v->probing = sdlcModulation(l2, v);
    // The originator (either side when probing) waits for the modem's CTS
    // before it sends: the connect indications start its timer then.
    const bool waiting = !(v->connect_bits & kConnectCts) && (v->probing || l2->role == 1);
    if (v->probing && waiting)
        v->probe_ticks = 0;
    else if (v->probing)
        probeEntry(l2, v);
    else
        v->lapm.start(waiting);
    l2_schedule_tx(l2);
}

// A frame in the probe phase: the peer's SDLC frame hands the connection to
// SDLC (the frame follows the connect records there); a LAPM peer's frame
// starts the negotiation.
void probeReceive(L2Instance* l2, V42Layer* v, const uint8_t* b, uint16_t n) {
    if (n == 2 && (b[0] == l2->private_cfg[kV42CfgSdlcAddress] || b[0] == 0xFF)) {
        const uint8_t control = uint8_t(b[1] & ~0x10);
        const uint8_t snrm = l2->private_cfg[kV42CfgSdlcModulo] == 127 ? 0xCF : 0x83;
        if (oneOf(control, {snrm, 0x07, 0x63, 0x8F, 0xAF, 0xE3})) {
            v->probing = false;
            v->probe_ticks = 0;
            std::memcpy(v->sdlc_frame, b, 2);
            // The side that probed takes the primary's part and opens the
            // link itself; the other hands the probe on.
            v->sdlc_frame_kept = !prober(l2);
            toSdlc(l2, prober(l2));
            return;
        }
    }
    if (n >= 2 && b[0] >= 4) {
        dbgMaintEntry("V.42 - ignoring frame with unknown DLCI");
        return;
    }
    if (n >= 2 && (b[0] == 0x01 || b[0] == 0x03)) {
        v->probing = false;
        v->probe_ticks = 0;
        v->lapm.start();
        v->lapm.receive(b, n);
    }
}

void selectProtocol(L2Instance* l2);

// Detection: the originator sends its ODP 100 ms after the connect (at
// once with its next chunk when the selection runs again), the answerer
// listens for it.
void startDetection(L2Instance* l2, V42Layer* v) {
    v42_detect_reset(&v->detect);
    v42_pattern_start(&v->pattern, v->modem.tx_speed);
    requestFramer(l2, v, kFramerDetect, false);
    v->owe_adp = v->adp_sent = false;
    if (l2->state == kDetect) {
        v->owe_odp = l2->role == 1;
        v->detect_ticks = restartTicks(v);
    } else {
        v->owe_odp = false;
        v->detect_ticks = 5;
        v->xid_count = 0;
    }
    l2->state = kDetect;
    l2_schedule_tx(l2);
}

// Protocol selection when the line comes up (and again while detecting).
void selectProtocol(L2Instance* l2) {
    V42Layer* v = layer(l2);
    V42SelectInput in{};
    in.cfg = l2->private_cfg;
    in.modulation = v->modem.modulation;
    in.line_up = v->line_up;
    in.connect_speed = v->modem.connect_speed;
    in.tx_speed = v->modem.tx_speed;
    in.rx_speed = v->modem.rx_speed;
    in.originator = l2->role == 1;
    in.mnp_state = v->mnp != nullptr;
    switch (v42_select_protocol(in)) {
    case V42Selection::Xid:
        // An answerer with LAPM off waits for the originator's LR.
        if (l2->role == 0 && (l2->private_cfg[0] & V42_NEG_NO_LAPM) && mnpEnter(l2)) return;
        enterXid(l2, v);
        return;
    case V42Selection::Detect: startDetection(l2, v); return;
    case V42Selection::Sdlc: toSdlc(l2, l2->role == 1); return;
    case V42Selection::Mnp:
        if (mnpEnter(l2)) return;
        toTransparent(l2, 1);
        return;
    default: toTransparent(l2, 1); return;
    }
}

// The detection timer: the originator's next ODP chunk, another selection
// while retries remain, then the fallback.
void detectTimer(L2Instance* l2, V42Layer* v) {
    if (!v->line_up) {
        v->detect_ticks = restartTicks(v);
        return;
    }
    ++l2->retry;
    if (l2->role == 1 && patternShort(v)) {
        --l2->retry;
        v->owe_odp = true;
        v->detect_ticks = 5;
        l2_schedule_tx(l2);
        return;
    }
    if (l2->retry <= 2 && !(l2->retry == 2 && slowDetect(v))) {
        ++v->xid_count;
        if (v->modem.modulation == V42_MOD_V90 && l2->role == 1 && v->xid_count == 3) {
            v->xid_count = 10;
            fastFallback(l2, v);
        }
        selectProtocol(l2);
        return;
    }
    // A peer that never answered the ODP may still speak MNP: the
    // originator tries its LR before it gives up on a protocol. What it
    // holds stays held: a transparent connection after the LR phase still
    // passes it up, the MNP data phase drops it.
    if (l2->role == 1 && v->mnp && !(l2->private_cfg[0] & V42_NEG_NO_MNP)) {
        v->owe_odp = false;
        v->detect_ticks = 0;
        if (mnpEnter(l2)) return;
    }
    if (oneOf(v->modem.modulation, {V42_MOD_V90, 19, 20})) l2_drop_held(l2);
    toTransparent(l2, 8);
}

// A detection pattern leaves as raw octets.
void sendPattern(L2Instance* l2, const uint8_t* bytes, uint16_t n) {
    MsgBuf* m = msg_from_bytes(bytes, n, nullptr, 0);
    if (!m) return;
    msg_set_code(m, DL_DATA);
    l2->outstanding = uint16_t(l2->outstanding + n + kL2MessageOverhead);
    msg_queue_append(m, &l2->ready_queue);
}

// The owed pattern chunk, if any, onto `ready_queue` (once the modem
// requests and what was queued before have left).
void owedPattern(L2Instance* l2, V42Layer* v) {
    if (v->dsp.head || l2->ready_queue.head) return;
    uint8_t chunk[kPatternChunkMax];
    const bool lapmOff = l2->private_cfg[0] & V42_NEG_NO_LAPM;
    if (v->owe_adp) {
        const uint16_t n = v42_adp_chunk(&v->pattern, v->modem.tx_speed, lapmOff, chunk, sizeof chunk);
        if (n) sendPattern(l2, chunk, n);
        if (n && !v42_adp_done(&v->pattern, v->modem.tx_speed)) return;
        v->owe_adp = false;
        // Waiting for LR in the MNP phase the answerer only owed the
        // pattern: there is no next phase to follow it.
        v->adp_sent = l2->state != kMnp;
        return;
    }
    if (v->adp_sent) {
        v->adp_sent = false;
        if (lapmOff)
            enterMnp(l2);
        else
            enterXid(l2, v);
        return;
    }
    if (!v->owe_odp) return;
    v->owe_odp = false;
    const uint16_t n = v42_odp_chunk(&v->pattern, v->modem.tx_speed, chunk, sizeof chunk);
    if (n) sendPattern(l2, chunk, n);
    if (patternShort(v))
        v->detect_ticks = 5;
    else
        v->detect_ticks = l2->retry >= 2 || (l2->retry >= 1 && slowDetect(v)) ? 40 : 10;
}

// Characters received while detecting.
void detectReceive(L2Instance* l2, V42Layer* v, const uint8_t* b, uint16_t n) {
    const bool originator = l2->role == 1;
    l2_hold_ind(l2, DL_DATA, b, n);
    if (v->framer_mode == kFramerAdp && n >= 2 && b[0] == 0x03) {
        // The originator's XID or SABME (P bit ignored) ends detection.
        const uint8_t control = uint8_t(b[1] & ~0x10);
        if (control == 0xAF || control == 0x6F) {
            enterXid(l2, v);
            v->lapm.receive(b, n);
            return;
        }
    }
    for (uint16_t i = 0; i < n; ++i) {
        switch (v42_detect_char(&v->detect, originator, b[i])) {
        case V42DetectEvent::AdpRecognised:
            v->owe_odp = false;
            v->detect_ticks = 0;
            l2->retry = 0;
            if (v->detect.adp_kind == 1) {
                enterXid(l2, v);
            } else if (v->detect.adp_kind == 2) {
                enterMnp(l2);
            } else {
                l2_drop_held(l2);
                toTransparent(l2, 10);
            }
            return;
        case V42DetectEvent::OdpRecognised:
            if (v->owe_adp) break;
            dbgMaintEntry("V.42 - enough ODPs waitx:%02x", unsigned(v->pattern.sent));
            v->owe_adp = true;
            requestFramer(l2, v, kFramerAdp, false);
            v->detect_ticks = 0;
            l2_schedule_tx(l2);
            break;
        case V42DetectEvent::Flags:
            v->flags_seen = true;
            v->detect_ticks = 0;
            l2->retry = 0;
            enterXid(l2, v);
            return;
        default: break;
        }
    }
    if (v42_detect_no_protocol(v->detect, false, l2->private_cfg[0] & V42_NEG_REQUIRE, v->modem.modulation))
        toTransparent(l2, 11);
}

// ---- engine callbacks -----------------------------------------------------------------------

// Received data goes up in messages of at most N1.
void onData(void* c, const uint8_t* bytes, uint16_t length) {
    auto* l2 = static_cast<L2Instance*>(c);
    const uint16_t n1 = l2->max_frame;
    for (uint16_t at = 0; at < length;) {
        const uint16_t n = uint16_t(std::min<uint32_t>(n1, uint32_t(length - at)));
        l2_indicate_data(l2, DL_DATA, bytes + at, n);
        at = uint16_t(at + n);
    }
}
// Message chunks for `octets` received octets going up: pieces of at most
// N1 out of rounds of the decoder's size (a split costs at most two chunks
// more than one message would), and the decoder's working message.
bool onRoom(void* c, uint32_t octets) {
    const auto* l2 = static_cast<const L2Instance*>(c);
    const uint32_t piece = std::clamp<uint32_t>(l2->max_frame, 1, kV42LapmDecodeRound);
    const uint32_t need = msg_chunks_for(octets) + 2 * (octets / piece + 1) + msg_chunks_for(kV42LapmDecodeRound);
    return msg_free_count() >= need;
}
void onEstablished(void* c) {
    auto* l2 = static_cast<L2Instance*>(c);
    V42Layer* v = layer(l2);
    establishedOnce(l2, v);
    reportConnect(l2, v, V42_PROTO_LAPM);
}
void onReleased(void* c, uint8_t reason) {
    toDisc(static_cast<L2Instance*>(c), reason, 2);
}
void onBreak(void* c, uint8_t, uint16_t) {
    static const uint8_t set[1] = {10};
    static const uint8_t clear[1] = {11};
    l2_indicate_data(static_cast<L2Instance*>(c), DL_CONTROL, set, 1);
    l2_indicate_data(static_cast<L2Instance*>(c), DL_CONTROL, clear, 1);
}

void sdlcTransition(L2Instance* l2);

// ---- running out of retries, clearing down ----------------------------------------------------

// The XID timer: more than 20 expiries go on transparent; the SDLC
// modulations give up sooner; on V.90 the fifth count asks the modem to
// fall back (the answerer announces itself with its ADP again).
bool onXidExpired(void* c, uint8_t retry) {
    auto* l2 = static_cast<L2Instance*>(c);
    V42Layer* v = layer(l2);
    if (retry > 20) {
        v->lapm.abandon();
        toTransparent(l2, 14);
        return true;
    }
    ++v->xid_count;
    if (sdlcModulation(l2, v) && v->xid_count >= (v->flags_seen ? 6 : 3)) {
        v->lapm.abandon();
        toTransparent(l2, 15);
        return true;
    }
    if (v->modem.modulation == V42_MOD_V90 && v->xid_count == 5) {
        if (l2->role == 0) {
            v->xid_count = 10;
            requestFramer(l2, v, kFramerAdp, false);
            v->pattern.sent = 0;
            v->owe_adp = true;
            v->adp_sent = false;
        }
        fastFallback(l2, v);
    }
    return false; // the XID phase goes on: XID again, T401 again
}

// Establishment ran out of retries: the connection goes on transparent, or
// is refused when a protocol is required.
void onEstablishExpired(void* c) {
    auto* l2 = static_cast<L2Instance*>(c);
    layer(l2)->lapm.abandon();
    toTransparent(l2, 16);
}

void onFastFallback(void* c) {
    auto* l2 = static_cast<L2Instance*>(c);
    fastFallback(l2, layer(l2));
}

// The data phase ran out of retries: what was unacknowledged is dropped and
// the protocol is chosen afresh on start-stop framing.
void onRetriesOut(void* c) {
    auto* l2 = static_cast<L2Instance*>(c);
    V42Layer* v = layer(l2);
    v->lapm.abandon();
    l2_flush_ack(l2);
    requestFramer(l2, v, kFramerStartStop, false);
    l2->retry = 0;
    l2->state = kIdle;
    selectProtocol(l2);
}

void discTrace(const L2Instance* l2, const V42Layer* v) {
    // MNP's own receiver flow control (an LA with credit 0 went out).
    if (l2->state == kMnp && v->mnp && v->mnp->flow_stopped()) dbgMaintEntry("flowcontrol");
    if (v->lapm.cond_flags() & V42_OWN_BUSY) dbgMaintEntry("ORNR");
    if (v->lapm.cond_flags() & V42_PEER_BUSY) dbgMaintEntry("PRNR");
}

// Once disconnected the modem is owed nothing but the cleardown.
void oweCleardown(L2Instance* l2, V42Layer* v) {
    dropDspRequests(v);
    const uint8_t request = kDspCleardown;
    dspRequest(l2, v, &request, 1);
}

// Both connect indications in the XID phase: an idle timer starts so that
// what waited for the connect goes ahead.
void xidConnected(L2Instance* l2, V42Layer* v) {
    if (l2->state != kXid) return;
    if (!v->probing)
        v->lapm.start_idle_timer(5);
    else if (!v->probe_ticks)
        v->probe_ticks = 5;
}

// The "Buffers:" lines of a bulk buffer setup: the transmit buffers, then the
// V.42bis state (the MNP areas trace their own).
void traceBuffers(const L2Instance* l2, bool v42bis) {
    dbgMaintEntry("Buffers:");
    dbgMaintEntry("this->buffer.transparent_tx:0x%08x",
                  unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin + kV42TransparentTx)));
    dbgMaintEntry("this->buffer.compressed_tx :0x%08x",
                  unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin + kV42CompressedTx)));
    if (v42bis)
        dbgMaintEntry("this->v42bis:               0x%08x",
                      unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin + kV42V42bisState)));
}

// ---- slots ----------------------------------------------------------------------------------

// The modem gets the unused rest of the bulk buffer (at most 14400 octets,
// none when nothing is left) as its bulk memory.
void handMemToDSP(L2Instance* l2) {
    dbgMaintEntry("V.42 - handMemToDSP: begin:0x%08x, unused:0x%08x, unused size:%d",
                  unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin)),
                  unsigned(reinterpret_cast<uintptr_t>(l2->bulk_next)), int(l2->bulk_size));
    const uint32_t length = l2->bulk_next ? std::min<uint32_t>(l2->bulk_size, kV42ModemBulkMax) : 0;
    const uint64_t address = l2->bulk_next ? uint64_t(reinterpret_cast<uintptr_t>(l2->bulk_next)) : 0;
    uint8_t block[18] = {17, 6};
    for (int i = 0; i < 8; ++i) block[2 + i] = uint8_t(address >> (8 * i));
    for (int i = 0; i < 4; ++i) block[10 + i] = uint8_t(length >> (8 * i));
    if (BControl(l2->channel_key, block, nullptr) != 255) dbgMaintEntry("V.42 - fatal error setting modem bulk !!!");
    l2->bulk_next = nullptr;
}

// The bulk buffer, taken once the line is up and carved as the
// configuration allows: the V.42bis state, or the MNP areas over the same
// octets, and the rest for the modem.
void takeBulk(L2Instance* l2) {
    if (l2->bulk_begin || !l2_take_bulk_buffer(l2)) return;
    uint8_t* const begin = l2->bulk_begin;
    dbgMaintEntry("begin:0x%08x, unused:0x%08x, unused size:%d", unsigned(reinterpret_cast<uintptr_t>(begin)),
                  unsigned(reinterpret_cast<uintptr_t>(begin)), int(l2->bulk_size));
    const uint8_t neg = l2->private_cfg[0];
    const V42BulkLayout layout = v42_bulk_layout(l2->bulk_size, !(neg & (V42_NEG_NO_LAPM | V42_NEG_NO_COMPRESSION)),
                                                 !(neg & V42_NEG_NO_MNP), !(neg & V42_NEG_NO_COMPRESSION));
    // One carving for the whole buffer: the transmit buffers first, the
    // V.42bis state behind them, the MNP areas over the same octets.
    L2V42bisLink* link = l2_v42bis_link(l2);
    link->v42bis = nullptr;
    if (layout.v42bis) {
        link->transparent_tx = begin + kV42TransparentTx;
        link->compressed_tx = begin + kV42CompressedTx;
        link->v42bis = reinterpret_cast<L2_V42BIS_DICTIONARY*>(begin + kV42V42bisState);
    }
    if (layout.tx_buffers && !(neg & (V42_NEG_NO_LAPM | V42_NEG_NO_COMPRESSION))) traceBuffers(l2, layout.v42bis);
    if (layout.mnp) traceBuffers(l2, false);
    mnpCarve(l2, layout);
    l2->bulk_size = layout.unused_size;
    l2->bulk_next = layout.unused_size ? begin + layout.unused_offset : nullptr;
    dbgMaintEntry("V.42 this->buffer.unused:   0x%08x", unsigned(reinterpret_cast<uintptr_t>(l2->bulk_next)));
    dbgMaintEntry("V.42 unused:                  % 8d", int(l2->bulk_size));
    handMemToDSP(l2);
}

// The channel went down after the line had come up: the connection ends,
// nothing more leaves, the bulk buffer goes back.
void channelDown(L2Instance* l2, V42Layer* v) {
    if (l2->state != kDisconnected) toDisc(l2, keptReason(l2, v, 8), 12);
    l2_flush_tx(l2);
    dropDspRequests(v);
    if (l2_v42bis_link(l2)->v42bis) {
        v42bis_statistics();
        l2_v42bis_link(l2)->v42bis = nullptr;
    }
    dbgMaintEntry("V.42 - free buffer pointer:%08x", unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin)));
    free_bulk_buffer(l2->bulk_begin);
    l2->bulk_begin = l2->bulk_next = nullptr;
    l2->bulk_size = 0;
}

// A status record for the layer above: up as code 1 once the connection is
// reported, held as code 1 before.
void statusUp(L2Instance* l2, V42Layer* v, const uint8_t* b, uint16_t n) {
    if (v->reported)
        l2_indicate_data(l2, DL_CONTROL, b, n);
    else
        l2_hold_ind(l2, DL_CONTROL, b, n);
}

void v42Status(L2Instance* l2, V42Layer* v, const uint8_t* b, uint16_t n) {
    const uint8_t code = n ? b[0] : 0;
    const bool through = (v->connect_bits & kConnectThrough) != 0;
    switch (code) {
    case kStatusDcdOff:
    case kStatusCtsOff:
        if (!(through && v->modem.connect_speed)) {
            v->connect_bits &= uint8_t(code == kStatusDcdOff ? ~kConnectDcd : ~kConnectCts);
            v->modem.connect_speed = 0;
        }
        if (l2->state == kDisconnected) break;
        if (through)
            statusUp(l2, v, b, n);
        else if (v->reported && (l2->private_cfg[3] & V42_MORE_INFO_AS_DATA))
            l2_indicate_data(l2, DL_CONTROL, b, n);
        break;
    case kStatusDcdOn:
    case kStatusCtsOn:
        v42_modem_info_parse(b, n, &v->modem);
        v->connect_bits |= code == kStatusCtsOn ? kConnectCts : kConnectDcd;
        if (!through && v->reported && l2->state != kDisconnected) reportModemInfo(l2, v, code);
        if (through) {
            if (l2->state != kDisconnected) {
                mif_update_modem_info(l2->channel_key, b, n, 8);
                statusUp(l2, v, b, n);
            }
        } else if ((v->connect_bits & (kConnectCts | kConnectDcd)) == (kConnectCts | kConnectDcd)) {
            // Modulations 21 and 38 pass their status through from now on.
            if (v->modem.modulation == 21 || v->modem.modulation == 38) v->connect_bits |= kConnectThrough;
            xidConnected(l2, v);
        } else if (!(v->connect_bits & kConnectDcd) || v->modem.connect_speed > 2400) {
            // A lone DCD at 2400 bit/s or less counts as connected already.
            v->modem.connect_speed = 0;
        }
        if (v->modem.connect_speed)
            v->lapm.set_line(v->modem.tx_speed, v->modem.rx_speed, v->modem.roundtrip);
        break;
    case kStatusDisconnect:
        if (l2->state != kDisconnected) {
            v->modem.connect_speed = 0;
            toDisc(l2, keptReason(l2, v, n > 1 ? b[1] : 0), 3);
        }
        return;
    case kStatusLoad:
        if (msg_free_count() < 200 || l2->congested) return;
        [[fallthrough]];
    default:
        if (l2->state == kDisconnected) return;
        if (l2->private_cfg[3] & V42_MORE_EARLY_ESTABLISH) establishedOnce(l2, v);
        l2_indicate_data(l2, DL_CONTROL, b, n);
        return;
    }
    if (v->modem.connect_speed && !v->line_up) {
        v->line_up = true;
        takeBulk(l2);
        if (l2->state == kIdle) selectProtocol(l2);
    } else if (!v->modem.connect_speed) {
        v->line_up = false;
        // A release waiting for its answer ends once the line is gone.
        if (l2->state == uint8_t(V42LapmState::Disconnecting)) toDisc(l2, keptReason(l2, v, 8), 16);
    }
}

void v42Rx(L2Instance* l2, uint8_t* frame, uint8_t) {
    V42Layer* v = layer(l2);
    const uint16_t word = bch_frame_word(frame);
    const uint16_t n = word & 0x7FFF;
    const uint8_t* b = frame + 2;
    if (word & BCH_FRAME_INDICATION) {
        v42Status(l2, v, b, n);
        return;
    }
    switch (l2->state) {
    case kIdle: l2_hold_ind(l2, DL_DATA, b, n); return;
    case kTransparent:
        if (l2->congested || msg_free_count() < 200) return;
        if (v->report_deferred) deferredReport(l2, v);
        if (l2->role == 1 && !v->reported)
            l2_hold_ind(l2, DL_DATA, b, n);
        else
            l2_indicate_data(l2, DL_DATA, b, n);
        return;
    case kDetect:
        if (mnpFromDetection(l2, b, n)) return;
        detectReceive(l2, v, b, n);
        break;
    case kXid:
        if (v->probing) {
            probeReceive(l2, v, b, n);
            break;
        }
        // An answerer waiting for LAPM may get the originator's LR instead.
        if (mnpFromDetection(l2, b, n)) return;
        v->lapm.receive(b, n);
        break;
    case kMnp:
        v->mnp->receive(b, n);
        mnpPump(l2);
        return;
    default:
        if (lapmPhase(l2->state)) v->lapm.receive(b, n);
        break;
    }
    if (lapmPhase(uint8_t(v->lapm.state())) || v->lapm.state() == V42LapmState::Disconnected)
        if (l2->state != kDisconnected) l2->state = uint8_t(v->lapm.state());
}

// A modem control request (code 1: 10 sends a BREAK, 11 ends one, others go
// to the modem) or unit data, which leaves raw.
void controlRequest(L2Instance* l2, V42Layer* v, MsgBuf* m) {
    const uint8_t code = uint8_t(msg_code(m) & 0x0F);
    uint8_t head[4] = {};
    MsgCursor cursor = msg_cursor(m);
    const uint16_t n = msg_read(m, head, sizeof head, &cursor);
    const uint8_t request = n ? head[0] : 0;
    if (code == DL_CONTROL && request == 10 && l2->state != kTransparent) {
        // Optional octets: the type, then the length in ms (low octet first).
        const uint8_t type = n > 1 ? head[1] : 0;
        const uint16_t ms = uint16_t(n > 3 ? head[2] | head[3] << 8 : n > 2 ? head[2] : 0);
        if (v->lapm.state() == V42LapmState::Connected) v->lapm.request_break(type, ms);
        if (l2->state == kMnp) {
            dbgMaintEntry("MNP - BREAK TO SEND");
            v->mnp->request_break(type);
        }
        msg_queue_free_head(&l2->request_queue);
        return;
    }
    if (code == DL_CONTROL && request == 11 && l2->state != kTransparent) {
        msg_queue_free_head(&l2->request_queue);
        return;
    }
    msg_queue_pop(&l2->request_queue);
    // Unit data leaves raw, or as a UI frame while LAPM runs (see v42Tx).
    if (code == DL_UNIT_DATA && !lapmPhase(l2->state)) msg_set_code(m, DL_DATA);
    l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
    msg_queue_append(m, &l2->ready_queue);
    l2_schedule_tx(l2);
}

void v42Service(L2Instance* l2, uint8_t status) {
    V42Layer* v = layer(l2);
    l2->l1_status = status;
    if (!status && l2->bulk_begin) channelDown(l2, v);
    // Out of message chunks, or more taken off the queue than was counted.
    if (l2_service_fatal(l2, "V.42") && l2->state != kDisconnected) toDisc(l2, 0, 7);
    if (l2->held_bytes <= kL2CongestionClear) l2->congested = 0;
    // Own receiver busy while the layer above holds more than it may.
    if (l2->held_bytes > kL2HeldLimit)
        v->lapm.set_busy(true);
    else if (l2->held_bytes < kL2CongestionClear)
        v->lapm.set_busy(false);
    while (MsgBuf* m = l2->request_queue.head) {
        const uint8_t code = uint8_t(msg_code(m) & 0x0F);
        if (l2->state == kMnp && code != DL_CONTROL && code != DL_UNIT_DATA) {
            if (mnpRequest(l2, m, code)) continue;
            break;
        }
        if (code == DL_CONTROL || code == DL_UNIT_DATA) {
            controlRequest(l2, v, m);
            continue;
        }
        if (code == DL_DATA && (lapmPhase(l2->state) || l2->state == kTransparent)) {
            if (l2->state == kTransparent) {
                msg_queue_pop(&l2->request_queue);
                l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
                msg_queue_append(m, &l2->ready_queue);
                l2_schedule_tx(l2);
                continue;
            }
            if (v->lapm.state() != V42LapmState::Connected) break;
            if (v->lapm.queued() + msg_length(m) > kV42LapmQueueLimit) break;
            uint8_t chunk[256];
            MsgCursor cursor = msg_cursor(m);
            for (uint16_t got; (got = msg_read(m, chunk, sizeof chunk, &cursor)) > 0;) v->lapm.write(chunk, got);
            msg_queue_free_head(&l2->request_queue);
            l2_schedule_tx(l2);
            continue;
        }
        if (code == DL_DATA && (l2->state < 2 || l2->state == kToSdlc)) break; // kept until a link carries it
        msg_queue_free_head(&l2->request_queue);
        if (code == DL_ESTABLISH) {
            v->establish_asked = true;
            if (l2->state == kDisconnected) {
                l2_indicate(l2, DL_RELEASE, 8);
            } else if (!status) {
                toDisc(l2, 8, 4);
            } else if (l2->state == kTransparent || v->lapm.state() == V42LapmState::Connected) {
                establishedOnce(l2, v);
                reportConnect(l2, v, l2->state == kTransparent ? V42_PROTO_TRANSPARENT : V42_PROTO_LAPM);
                l2_release_held(l2);
            }
        } else if (code == DL_RELEASE) {
            if (l2->state == kDisconnected)
                l2_indicate(l2, DL_RELEASE, 4);
            else if (v->lapm.state() == V42LapmState::Connected)
                v->lapm.release();
            else if (!lapmPhase(l2->state) || v->lapm.state() != V42LapmState::Disconnecting)
                toDisc(l2, 4, 5);
        }
    }
    if (l2->state == kMnp) mnpPump(l2);
    // The configuration may ask for the established indication as soon as
    // the channel is up (on the originating side once it was asked for).
    if ((l2->private_cfg[3] & V42_MORE_EARLY_ESTABLISH) && status && l2->state != kDisconnected &&
        (v->establish_asked || l2->role == 0))
        establishedOnce(l2, v);
    if (status && l2->timer_count[0] == 0 && l2->state != kDisconnected) l2_timer_start(l2, 0, 1);
    l2_service_end(l2);
    l2_schedule_tx(l2);
}

// The answerer in the MNP phase still waiting for the originator's LR owes
// its ADP once it has seen the ODP; an LR taken ends the debt.
bool mnpOwesAdp(L2Instance* l2, V42Layer* v) {
    if (l2->state != kMnp || !v->owe_adp) return false;
    if (v->mnp && v->mnp->phase() == 1 && v->mnp->lr_role() == 0) return true;
    v->owe_adp = false;
    return false;
}

uint8_t* v42Tx(L2Instance* l2, MsgBuf** cont, uint8_t, uint16_t*) {
    V42Layer* v = layer(l2);
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    MsgBuf* m = nullptr;
    uint16_t header = 0;
    if ((l2->state == kDetect || (l2->state == kXid && (v->owe_adp || v->adp_sent)) || mnpOwesAdp(l2, v)) &&
        v->line_up)
        owedPattern(l2, v);
    // An octet-framed MNP link runs on the modem's HDLC framer.
    if (l2->state == kMnp && v->mnp->phase() == MNP_PHASE_DATA && v->mnp->negotiated().octet_framing)
        requestFramer(l2, v, kFramerHdlc, false);
    if (v->dsp.head) {
        m = msg_queue_pop(&v->dsp);
        l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
    } else if (l2->ready_queue.head) {
        m = msg_queue_pop(&l2->ready_queue);
        if ((msg_code(m) & 0x0F) == DL_UNIT_DATA) {
            msg_set_code(m, DL_DATA);
            if (lapmPhase(l2->state)) {
                // A UI command: the originator's commands carry address 0x03.
                v->header[2] = l2->role == 1 ? 0x03 : 0x01;
                v->header[3] = 0x03;
                header = 2;
            }
        }
    } else if (lapmPhase(l2->state) && v->line_up && !v->probing) {
        const uint16_t n = v->lapm.transmit(v->out);
        if (n == 0) return nullptr;
        m = msg_from_bytes(v->out, n, nullptr, 0);
        if (!m) return nullptr;
        msg_set_code(m, DL_DATA);
        l2->outstanding = uint16_t(l2->outstanding + n + kL2MessageOverhead);
    } else {
        return nullptr;
    }
    msg_queue_append(m, &l2->send_queue);
    *cont = m;
    bch_set_frame_word(v->header, header);
    return v->header;
}

void v42Timer(L2Instance* l2) {
    V42Layer* v = layer(l2);
    if (l2->state == kDisconnected) return;
    if (l2->state == kToSdlc) {
        if (!l2->send_queue.head) {
            sdlcTransition(l2);
            return;
        }
        l2_timer_start(l2, 0, 1);
        return;
    }
    if (l2->state == kDetect && v->detect_ticks && --v->detect_ticks == 0) detectTimer(l2, v);
    if (l2->state == kXid && v->probing && v->probe_ticks && --v->probe_ticks == 0) probeTimer(l2, v);
    if (l2->state == kTransparent && v->report_deferred && --v->report_ticks == 0) deferredReport(l2, v);
    if (l2->state == kMnp) {
        v->mnp->tick(v->line_up);
        mnpPump(l2);
    }
    // While the line is down (retraining) the link's timers stand still.
    if (lapmPhase(l2->state) && v->line_up && !v->probing) {
        v->lapm.tick();
        if (l2->state != kDisconnected && (lapmPhase(uint8_t(v->lapm.state())) || v->lapm.state() == V42LapmState::Disconnected))
            l2->state = uint8_t(v->lapm.state());
    }
    if (l2->state != kDisconnected) l2_timer_start(l2, 0, 1);
    l2_schedule_tx(l2);
}

void v42Release(L2Instance* l2) {
    if (l2->bulk_begin) {
        if (l2_v42bis_link(l2)->v42bis) v42bis_statistics();
        dbgMaintEntry("V.42 - free buffer pointer:%08x", unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin)));
        free_bulk_buffer(l2->bulk_begin);
        l2->bulk_begin = l2->bulk_next = nullptr;
        l2->bulk_size = 0;
        l2_v42bis_link(l2)->v42bis = nullptr;
    }
    if (V42Layer* v = layer(l2)) {
        dropDspRequests(v);
        v->~V42Layer();
        void* block = v;
        sys_FreeMem(&block, kOwner);
    }
    std::memset(l2->area_d, 0, sizeof(V42Layer*));
    dbgMaintEntry("Release - Layer 2 V.42");
}

// After the hand-over: the bulk buffer and the layer's record go first, then
// SDLC's own release.
void v42SdlcRelease(L2Instance* l2) {
    V42Layer* v = layer(l2);
    const L2ReleaseFn sdlc = v ? v->sdlc_release : nullptr;
    v42Release(l2);
    if (sdlc) sdlc(l2);
}

// The transition: SDLC takes the instance over with the DLC element of the
// configuration, the connect records already received and a pending
// establish request.
void sdlcTransition(L2Instance* l2) {
    V42Layer* v = layer(l2);
    uint8_t element[kV42SdlcElementMax];
    v42_sdlc_element(l2->private_cfg, l2->max_frame, element);
    uint8_t records[2][2 + kV42ModemInfoLength];
    uint8_t count = 0;
    for (uint8_t code : {kStatusCtsOn, kStatusDcdOn}) {
        if (!(v->connect_bits & (code == kStatusCtsOn ? kConnectCts : kConnectDcd))) continue;
        bch_set_frame_word(records[count], uint16_t(BCH_FRAME_INDICATION | kV42ModemInfoLength));
        v42_modem_info_record(v->modem, code, V42_PROTO_SDLC, records[count] + 2);
        ++count;
    }
    if (l2->bulk_begin && l2_v42bis_link(l2)->v42bis) {
        v42bis_statistics();
        l2_v42bis_link(l2)->v42bis = nullptr;
    }
    if (l2->rx_pending) {
        msg_free(l2->rx_pending);
        l2->rx_pending = nullptr;
    }
    l2_drop_held(l2);
    for (uint8_t t = 0; t < 4; ++t) l2_timer_stop(l2, t);
    dbgMaintEntry("V.42 - transition to SDLC");

    const uint16_t n1 = uint16_t(element[1] | element[2] << 8);
    if (n1) l2->max_frame = n1;
    l2->addr_a = element[3] ? element[3] : 0x30;
    l2->addr_b = element[4];
    l2->modulo = element[5] == 127 ? 127 : 7;
    l2->window = element[6] == 0 || element[6] > l2->modulo ? 7 : element[6];
    l2->xid_len = 0;
    if (element[7] >= 2 && element[7] <= 8 && element[0] >= element[7] + 8) {
        l2->xid_len = uint8_t(element[7] - 2);
        std::memcpy(l2->xid_data, element + 11, l2->xid_len);
    }
    l2->tx_budget = 3000;
    l2->flow_threshold = 2500;
    const bool answerer = l2->role == 0;
    const bool establish = v->establish_asked;
    SdlcAttach(l2, 4, element);
    v->sdlc_release = l2->release;
    l2->release = v42SdlcRelease;
    if (establish) {
        if (MsgBuf* m = msg_alloc()) {
            msg_set_code(m, DL_ESTABLISH);
            msg_queue_push(m, &l2->request_queue);
        }
    }
    l2->service(l2, 1);
    for (uint8_t i = 0; i < count; ++i) l2->rx(l2, records[i], answerer ? 1 : 0);
    if (v->sdlc_frame_kept) {
        v->sdlc_frame_kept = false;
        uint8_t frame[4];
        bch_set_frame_word(frame, 2);
        std::memcpy(frame + 2, v->sdlc_frame, 2);
        l2->rx(l2, frame, answerer ? 1 : 0);
    }
}


// ---- MNP -----------------------------------------------------------------------------------------
// The fallback to MNP: its record and the class 5 state live in the bulk
// buffer's MNP areas; the link's frames go out as raw messages through
// ready_queue like every other raw octet string of the layer.

void mnpCarve(L2Instance* l2, const V42BulkLayout& b) {
    V42Layer* v = layer(l2);
    if (!l2->bulk_begin || !b.mnp) return;
    const bool compression = !(l2->private_cfg[1] & V42_OPT_NO_MNP4);
    // The record starts at the area's first address aligned for it.
    static_assert(sizeof(MnpLink) + alignof(MnpLink) - 1 <= kV42MnpStateSize);
    const uintptr_t area = reinterpret_cast<uintptr_t>(l2->bulk_begin + kV42MnpState);
    v->mnp = reinterpret_cast<MnpLink*>((area + alignof(MnpLink) - 1) & ~uintptr_t(alignof(MnpLink) - 1));
    v->mnp5 = b.mnp5 && compression ? reinterpret_cast<Mnp5Coder*>(l2->bulk_begin + kV42Mnp5State) : nullptr;
    dbgMaintEntry("this->buffer.Packet:        0x%08x", unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin + kV42Packet)));
    dbgMaintEntry("this->buffer.AsyncMNP:      0x%08x",
                  unsigned(reinterpret_cast<uintptr_t>(l2->bulk_begin + kV42AsyncMnp)));
    dbgMaintEntry("this->v42.MNP:              0x%08x", unsigned(reinterpret_cast<uintptr_t>(v->mnp)));
}

void mnpSend(void* c, const uint8_t* bytes, uint16_t length) {
    auto* l2 = static_cast<L2Instance*>(c);
    MsgBuf* m = msg_from_bytes(bytes, length, nullptr, 0);
    if (!m) return; // lost like a frame on the line: the link recovers it
    msg_set_code(m, DL_DATA);
    l2->outstanding = uint16_t(l2->outstanding + length + kL2MessageOverhead);
    msg_queue_append(m, &l2->ready_queue);
    l2_schedule_tx(l2);
}
uint16_t mnpWaiting(void* c, uint32_t* octets) {
    uint16_t frames = 0;
    for (MsgBuf* m = static_cast<L2Instance*>(c)->ready_queue.head; m; m = m->next_msg) {
        ++frames;
        *octets += msg_length(m);
    }
    return frames;
}
void mnpEstablished(void* c) {
    auto* l2 = static_cast<L2Instance*>(c);
    V42Layer* v = layer(l2);
    // A destructive BREAK restarts the data phase: the part of the head
    // request already taken stays taken (it was sent or dropped in transit).
    establishedOnce(l2, v);
    reportConnect(l2, v, 0);
    l2_drop_held(l2); // detection patterns and what came before the LR
}
void mnpReleased(void* c, uint8_t reason) {
    toDisc(static_cast<L2Instance*>(c), reason, 8);
}
void mnpTransparent(void* c) {
    toTransparent(static_cast<L2Instance*>(c), 9);
}
void mnpBreak(void* c, uint8_t type) {
    onBreak(c, type, 0);
}
// The answerer waiting for LR scans what is no frame as detection does: a
// V.22, V.22bis or Bell 212A peer sending stray characters, and no ODP, gets
// a transparent connection unless a protocol is required.
bool mnpLrOctets(void* c, const uint8_t* b, uint16_t n, bool assembling) {
    auto* l2 = static_cast<L2Instance*>(c);
    V42Layer* v = layer(l2);
    l2_hold_ind(l2, DL_DATA, b, n);
    for (uint16_t i = 0; i < n; ++i)
        if (v42_detect_char(&v->detect, false, b[i]) == V42DetectEvent::OdpRecognised && !v->owe_adp &&
            !v->pattern.sent) {
            dbgMaintEntry("V.42 - enough ODPs waitx:%02x", unsigned(v->pattern.sent));
            v->owe_adp = true;
            l2_schedule_tx(l2);
        }
    return v42_detect_no_protocol(v->detect, assembling, l2->private_cfg[0] & V42_NEG_REQUIRE, v->modem.modulation);
}
// DL_ESTABLISH's timer 2 in state 6: it only runs on until the disconnect.
void mnpEstablishTimer(L2Instance* l2) {
    if (l2->state == kMnp) l2_timer_start(l2, 2, 25);
}
void mnpFramer(void* c, uint8_t mode) {
    auto* l2 = static_cast<L2Instance*>(c);
    V42Layer* v = layer(l2);
    requestFramer(l2, v, mode, false);
    l2_schedule_tx(l2);
}

void mnpReportTrace(V42Layer* v, uint16_t* protocol) {
    const V42ModemInfo& m = v->modem;
    const MnpNegotiated& n = v->mnp->negotiated();
    const char* tail = v->mnp->compressing() ? " + MNP5" : "";
    if (n.octet_framing && n.optimisation) {
        *protocol = V42_PROTO_MNP4;
        dbgMaintEntry("V.42 - MNP4, Bits/s:%dTX/%dRX%s", int(m.tx_speed), int(m.rx_speed), tail);
    } else if (n.octet_framing) {
        *protocol = V42_PROTO_MNP3;
        dbgMaintEntry("V.42 - MNP3, Bits/s:%dTX/%dRX%s", int(m.tx_speed), int(m.rx_speed), tail);
    } else {
        *protocol = V42_PROTO_MNP2;
        dbgMaintEntry("V.42 - MNP2, Bits/s:%dTX/%dRX%s", int(m.tx_speed), int(m.rx_speed), tail);
    }
    if (v->mnp->compressing()) *protocol |= V42_PROTO_MNP5;
}

// State 6: the link starts its LR phase (the originator sends LR, the
// answerer waits for one). False when no MNP area could be carved.
bool mnpEnter(L2Instance* l2) {
    V42Layer* v = layer(l2);
    if (!v->mnp) {
        dbgMaintEntry("NO MNP!");
        return false;
    }
    if (l2->state == kMnp) return true;
    // The MNP areas overlap the V.42bis state, which LAPM no longer needs.
    if (l2->bulk_begin && l2_v42bis_link(l2)->v42bis) {
        v42bis_statistics();
        l2_v42bis_link(l2)->v42bis = nullptr;
    }
    const uint8_t* cfg = l2->private_cfg;
    MnpLinkConfig c;
    c.originator = l2->role == 1;
    c.k = l2->window;
    c.class3 = !(cfg[1] & V42_OPT_NO_MNP3);
    c.class4 = !(cfg[1] & V42_OPT_NO_MNP4);
    c.compression = !(cfg[0] & V42_NEG_NO_COMPRESSION) && v->mnp5;
    c.require = cfg[0] & V42_NEG_REQUIRE;
    c.modulation = v->modem.modulation;
    c.tx_speed = v->modem.tx_speed;
    c.rx_speed = v->modem.rx_speed;
    c.roundtrip = v->modem.roundtrip;
    c.max_frame = l2->max_frame;
    MnpLinkUser u;
    u.context = l2;
    u.send = mnpSend;
    u.frames_waiting = mnpWaiting;
    u.data = onData;
    u.established = mnpEstablished;
    u.released = mnpReleased;
    u.transparent = mnpTransparent;
    u.break_received = mnpBreak;
    u.framer = mnpFramer;
    u.lr_octets = mnpLrOctets;
    u.free_chunks = [](void*) { return msg_free_count(); };
    l2->timer_fn[2] = mnpEstablishTimer;
    v42_detect_reset(&v->detect);
    new (v->mnp) MnpLink;
    v->mnp->init(c, u, c.compression ? v->mnp5 : nullptr);
    l2->state = kMnp;
    v->mnp->start();
    l2_schedule_tx(l2);
    return true;
}

// An answerer waiting for LAPM that receives a start-stop MNP frame instead
// goes over to MNP with it. The frame may follow other characters in the
// same block (the end of the originator's patterns).
bool mnpFromDetection(L2Instance* l2, const uint8_t* b, uint16_t n) {
    V42Layer* v = layer(l2);
    if (!v->mnp || l2->role != 0) return false;
    uint16_t at = 0;
    while (at + 2 < n && !(b[at] == MNP_SYN && b[at + 1] == MNP_DLE && b[at + 2] == MNP_STX)) ++at;
    if (at + 2 >= n) return false;
    if (!mnpEnter(l2)) return false;
    l2_drop_held(l2); // what came before the LR were detection patterns
    v->mnp->receive(b + at, uint16_t(n - at));
    mnpPump(l2);
    return true;
}

// A request of the layer above in state 6: true when it was taken.
bool mnpRequest(L2Instance* l2, MsgBuf* m, uint8_t code) {
    V42Layer* v = layer(l2);
    if (code == DL_DATA) {
        if (v->mnp->phase() != MNP_PHASE_DATA) return false;
        uint8_t chunk[512];
        MsgCursor cursor = msg_cursor(m);
        // Skip what an earlier pass took already.
        for (uint16_t skip = v->mnp_taken; skip;) {
            const uint16_t got = msg_read(m, chunk, uint16_t(std::min<uint32_t>(skip, sizeof chunk)), &cursor);
            if (!got) break;
            skip = uint16_t(skip - got);
        }
        const uint16_t left = uint16_t(msg_length(m) - v->mnp_taken);
        // A request goes into the ring whole when it fits; one longer than
        // the ring goes in as the ring empties.
        if (left && !v->mnp->compressing() && !v->mnp->can_write(std::min<uint32_t>(left, kMnpRing))) return false;
        for (uint16_t got; (got = msg_read(m, chunk, sizeof chunk, &cursor)) > 0;) {
            const uint32_t took = v->mnp->write(chunk, got);
            v->mnp_taken = uint16_t(v->mnp_taken + took);
            if (took < got) return false;
        }
        v->mnp_taken = 0;
        msg_queue_free_head(&l2->request_queue);
        return true;
    }
    msg_queue_free_head(&l2->request_queue);
    if (code == DL_ESTABLISH) {
        v->establish_asked = true;
        l2_timer_start(l2, 2, 25);
        if (v->mnp->phase() == MNP_PHASE_DATA) mnpEstablished(l2);
    } else if (code == DL_RELEASE) {
        v->mnp->release();
    }
    return true;
}

void mnpPump(L2Instance* l2) {
    V42Layer* v = layer(l2);
    if (l2->state != kMnp) return;
    if (l2->held_bytes > kL2HeldLimit)
        v->mnp->set_busy(true);
    else if (l2->held_bytes < kL2CongestionClear)
        v->mnp->set_busy(false);
    v->mnp->pump();
}

} // namespace

int V42Attach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t, void*) {
    v42_config_build(config, l2->private_cfg);
    l2_bound_max_frame(l2, "V.42");
    void* memory = sys_AllocMem(sizeof(V42Layer), kOwner);
    if (!memory) {
        dbgMaintEntry("V.42 - no memory for the layer");
        return 0;
    }
    auto* v = new (memory) V42Layer;
    std::memcpy(l2->area_d, &v, sizeof v);
    l2->b2_code = code;
    l2->window = 15;
    l2->state = kIdle;
    l2->role = code == 9 ? 0 : 1;
    l2->retry = 0;
    l2->rx = v42Rx;
    l2->service = v42Service;
    l2->tx = v42Tx;
    l2->release = v42Release;
    for (auto& fn : l2->timer_fn) fn = v42Timer;
    V42LapmUser user;
    user.context = l2;
    user.data = onData;
    user.room = onRoom;
    user.established = onEstablished;
    user.released = onReleased;
    user.break_received = onBreak;
    user.xid_expired = onXidExpired;
    user.retries_out = onRetriesOut;
    user.establish_expired = onEstablishExpired;
    user.xid_count = &v->xid_count;
    user.fast_fallback = onFastFallback;
    // The engine takes its speeds when the line comes up.
    v->lapm.init(l2, l2->role == 1, user, 0, 0, 0);
    l2->b2_code = code;
    v42_config_trace(config, l2->private_cfg);
    return 1;
}
