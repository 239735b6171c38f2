// Layer-2 protocols of the soft stack: LAPD with TEI management (D channel
// and B2 code 6) and transparent layer 2 (B2 codes 2 and 3). Each plugs into
// an L2Instance through its attach; the pump drives it through the
// instance's rx, service and tx slots and its timers.
#pragma once

#include "softstack/l2inst.h"

#include <cstddef>
#include <cstdint>

// The per-state handlers of a balanced link protocol: the receive, service
// and timer tables, one entry per value of the instance's state byte, stored
// one after the other. An empty entry holds stub_nop.
using L2StateRxFn = void (*)(L2Instance* l2, uint8_t* frame);
using L2StateServiceFn = void (*)(L2Instance* l2, uint8_t status, uint16_t value);
using L2StateTimerFn = void (*)(L2Instance* l2);

template <size_t N>
struct L2StateTable {
    L2StateRxFn rx[N];
    L2StateServiceFn service[N];
    L2StateTimerFn timer[N];
};

// ---- LAPD ------------------------------------------------------------------------------------
constexpr uint8_t kLapdStates = 5;
constexpr uint8_t LAPD_TEI_UNASSIGNED = 0;
constexpr uint8_t LAPD_TEI_ASSIGNED = 1;
constexpr uint8_t LAPD_AWAIT_ESTABLISH = 2;
constexpr uint8_t LAPD_ESTABLISHED = 3;
constexpr uint8_t LAPD_AWAIT_RELEASE = 4;

// cond_flags
constexpr uint8_t LAPD_OWN_BUSY = 0x01;
constexpr uint8_t LAPD_PEER_BUSY = 0x02;
constexpr uint8_t LAPD_REJECT = 0x04;
constexpr uint8_t LAPD_REJ_SENT = 0x08;
constexpr uint8_t LAPD_TIMER_RECOVERY = 0x10;

// Timer values in 20 ms ticks.
constexpr uint16_t kLapdT200 = 50;
constexpr uint16_t kLapdT203 = 500;
constexpr uint16_t kLapdSapi16Timer = 200;
constexpr uint16_t kLapdTeiLossWait = 100;
constexpr uint16_t kTeiUserTimer = 101;
constexpr uint16_t kTeiNetworkTimer = 50;

// Release causes of DL_RELEASE indications.
constexpr uint8_t LAPD_CAUSE_LAYER1 = 8;
constexpr uint8_t LAPD_CAUSE_TEI = 9;
constexpr uint8_t LAPD_CAUSE_RELEASED = 10;

// Binary trace record type of an MDL error: {letter, 0}.
constexpr uint16_t kTraceMdlError = 9;

int LapdAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);
// The network side of an instance: a D-channel instance from the line
// configuration of layer 3, a B-channel one from what it learned of the peer.
bool lapd_network_side(const L2Instance* l2);
// An MDL error: the trace record, and for C, D, G and H the drop of an
// automatically assigned TEI.
void lapd_mdl_error(L2Instance* l2, char letter);

// ---- TEI management ---------------------------------------------------------------------------
// TEI management flags (user side): 0x01 send identity request, 0x02 send check
// response, 0x04 TEI needed, 0x08 assignment failed (event), 0x10 TEI removed
// (event), 0x20 request outstanding. Network side: low nibble the assignment
// state (1 request received, 2 check running, 3 evaluation, 4 assigned), 0x10
// an identity remove to send.
void tei_rx(L2Instance* l2, const uint8_t* bytes, uint16_t n);
void tei_service(L2Instance* l2, uint8_t status);
uint16_t tei_status(L2Instance* l2);
uint8_t* tei_tx(L2Instance* l2);
void tei_request_start(L2Instance* l2);
void tei_timer(L2Instance* l2);
// The endpoint records in use: the count byte c of the line configuration,
// bounded by the records the store holds (records 0 to c are used).
uint8_t tei_record_count();

// ---- transparent -------------------------------------------------------------------------------
int TransparentAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);

// ---- X.75, LAPB and X.25 layer 2 -----------------------------------------------------------
// States: 0 disconnected, 1 establishing, 2 connected, 3 releasing, 4 frame
// rejected, 5 negotiating (XID).
constexpr uint8_t kX75States = 6;
constexpr uint8_t X75_DISCONNECTED = 0;
constexpr uint8_t X75_ESTABLISHING = 1;
constexpr uint8_t X75_CONNECTED = 2;
constexpr uint8_t X75_RELEASING = 3;
constexpr uint8_t X75_FRAME_REJECTED = 4;
constexpr uint8_t X75_NEGOTIATING = 5;

int X75Attach(L2Instance* l2, uint8_t code, const uint8_t* config);
// X75Attach, and the link may compress with V.42bis (a copy of the
// configuration is kept for the V.42bis parameters).
int X75AttachTryV42bis(L2Instance* l2, uint8_t code, const uint8_t* config);
// The attach of B2 codes 1, 5, 7 and 12: the V.42bis trial variant except for
// X.25 layer 2 and under the layer-3 kinds 2 and 5.
int X75AttachByCode(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);

// Fills the attach table with the protocols of this directory (codes 1 to 8, 12 to 15).
void l2_install_protocols();

// ---- RTP layer 2 (codes 13 and 14; the rest of its interface is l2/rtp.h) ---------------------
int RtpAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);

// ---- SDLC (B2 code 4; V.42 hands a modem connection over through SdlcAttach) -------------------
// States: 0 disconnected, 1 initialisation, 2 XID exchange, 3 SNRM sent,
// 4 connected, 5 disconnecting, 6 frame rejected.
constexpr uint8_t SDLC_DISCONNECTED = 0;
constexpr uint8_t SDLC_INITIALISATION = 1;
constexpr uint8_t SDLC_XID_EXCHANGE = 2;
constexpr uint8_t SDLC_SNRM_SENT = 3;
constexpr uint8_t SDLC_CONNECTED = 4;
constexpr uint8_t SDLC_DISCONNECTING = 5;
constexpr uint8_t SDLC_FRAME_REJECTED = 6;
int SdlcAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind = 0, void* extra = nullptr);
// The link's timers in 20 ms ticks (frame, turn, XID) from N1, the XID
// length and the line rate, held to the timer's range; the line rate in bit/s.
uint16_t sdlc_tframe(L2Instance* l2);
uint16_t sdlc_tturn(L2Instance* l2);
uint16_t sdlc_txid(L2Instance* l2);
uint16_t sdlc_line_rate(L2Instance* l2);

// ---- V.120 (B2 code 8; code 15 with V.42bis negotiated by XID) ----------------------------------
// States: 0 disconnected, 1 establishing, 2 connected, 3 releasing, 4 frame
// rejected, 5 negotiating (XID after SABME/UA).
constexpr uint8_t V120_DISCONNECTED = 0;
constexpr uint8_t V120_ESTABLISHING = 1;
constexpr uint8_t V120_CONNECTED = 2;
constexpr uint8_t V120_RELEASING = 3;
constexpr uint8_t V120_FRAME_REJECTED = 4;
constexpr uint8_t V120_NEGOTIATING = 5;
int V120Attach(L2Instance* l2, uint8_t code, const uint8_t* config = nullptr, uint8_t l3kind = 0,
               void* extra = nullptr);
int V120V42bisAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind = 0, void* extra = nullptr);
int V120AttachByCode(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);

// ---- V.42 on modem connections (B2 codes 9, answering, and 10, originating) ---------------------
int V42Attach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind = 0, void* extra = nullptr);
