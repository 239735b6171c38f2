// Pieces the HDLC-style link protocols of the B channels share (X.75/LAPB,
// SDLC, V.120): the link's part of protocol area C beside the V.42bis/XID
// record, the option byte of the B2 configuration, the FRMR information field,
// the choice of the S frame, the modem indications of a DSP channel and the
// V.42bis block of the configuration.
#pragma once

#include "l2/v42bis.h"
#include "softstack/l2inst.h"

#include <cstddef>
#include <cstdint>

// The modem state a link keeps (modem links: X.75 and SDLC).
struct L2ModemLink {
    MsgBuf* modem_info; // last DCD-on or CTS-on indication, from its code byte on
    uint8_t options;    // option byte of the B2 configuration
    uint8_t status;     // L2_MODEM_* bits
};

// The link's own part of protocol area C, after the V.42bis/XID record.
struct L2LinkArea {
    MsgCursor compress_cursor; // encoder position in the data message being compressed
    MsgBuf* config_copy;       // B2 configuration bytes 1..L
    L2ModemLink modem;
    uint8_t channel;    // channel number of the last received frame
    uint16_t line_rate; // SDLC: line speed in bit/s for the timer formulas
};
constexpr size_t kL2LinkPlace = kL2V42bisLinkPlace + (sizeof(L2V42bisLink) + 7) / 8 * 8;
static_assert(kL2LinkPlace + sizeof(L2LinkArea) <= sizeof(L2Instance::area_c));

inline L2LinkArea* l2_link_area(L2Instance* l2) {
    return reinterpret_cast<L2LinkArea*>(l2->area_c + kL2LinkPlace);
}

// Option bits shared by the modem links.
constexpr uint8_t L2_OPT_MODEM = 0x01;      // wait for CTS, report modem data to management
constexpr uint8_t L2_OPT_CONNECT_UP = 0x02; // pass the connect data up at establishment
constexpr uint8_t L2_OPT_STATUS_UP = 0x04;  // pass modem status indications up
// L2ModemLink::status
constexpr uint8_t L2_MODEM_CTS = 0x01;
constexpr uint8_t L2_MODEM_DCD = 0x02;
constexpr uint8_t L2_MODEM_REPORTED = 0x04;

// The option byte of a B2 configuration: byte 9 + n (n the u16 at bytes 7-8)
// when the length L is at least 9 and at least 9 + n; else 0.
uint8_t l2_link_options(const uint8_t* config);

// The FRMR information field from `frmr_info` (C/R, control, second octet,
// P/F, W/X/Y/Z) and the link's V(S), V(R): 5 octets modulo 128, 3 modulo 8.
uint16_t l2_frmr_info(const L2Instance* l2, uint8_t* info, bool mod128);

// The S frame to send (RR, RNR when own receiver busy, REJ once per sequence
// error); marks REJ sent. cond_flags bits: 0x01 own busy, 0x04 sequence error,
// 0x08 REJ sent.
uint8_t l2_s_frame_type(L2Instance* l2);

// Modem connect data for the management entity (and the layer above when
// `pass_up`): the last DCD-on or CTS-on record, else the link's default
// record; code in byte 0, `byte5_bit` set in byte 5.
struct L2ModemDefaults {
    uint8_t byte3;
    uint8_t byte5_bit;
};
void l2_report_modem(L2Instance* l2, L2ModemLink* m, uint8_t code, bool pass_up, L2ModemDefaults d);

// Provider indications of a DSP channel (the frame with bit 15 of its length
// word): codes 1 and 3 go up with the status option once connect data were
// reported; 2 and 4 are kept (`on_connect` learns of them), reported when
// connect data were already reported; 5 calls `on_disconnect` with the
// modem's cause; 13 goes up only with room in the message pool and no
// congestion; other codes go up.
struct L2ModemHooks {
    L2ModemDefaults defaults;
    void (*on_connect)(L2Instance* l2, const uint8_t* record, uint16_t n, bool cts_now);
    void (*on_disconnect)(L2Instance* l2, uint8_t cause);
};
void l2_modem_indication(L2Instance* l2, L2ModemLink* m, const uint8_t* frame, const L2ModemHooks& hooks);

// The V.42bis block of a kept configuration (bytes 1..L in `config_copy`):
// lowers the link's XID V.42bis parameters. `who` prefixes the checks' log
// lines; `error_line` and `none_line` are logged for a configuration without
// the block and for no configuration at all (the error with the dump of the
// bytes it has).
void l2_v42bis_config(L2Instance* l2, MsgBuf* config_copy, const char* who, const char* error_line,
                      const char* none_line);

// The frame length N1 a link runs with: a configured N1 below 16 (which would
// cut received data into empty or wrapping pieces) is replaced by the default
// 2140, with a log line prefixed with `who`.
void l2_bound_max_frame(L2Instance* l2, const char* who);

// The primitive at the head of the request queue (0 when empty), and its drop.
uint8_t l2_head_code(const L2Instance* l2);
void l2_drop_head(L2Instance* l2);

// Releases the frames N(R) acknowledges (V(A) + 1 .. V(S), counted with
// `modulo`); false for an N(R) outside V(A)..V(S). *released tells whether
// any frame was released.
bool l2_ack_release(L2Instance* l2, uint8_t nr, bool* released);

// The first steps of a service pass: the fatal lines ("<who> - fatal: ...")
// when the message pool runs short or the flow count went negative (true
// then), else the queued load taken off `outstanding`.
bool l2_service_fatal(L2Instance* l2, const char* who);
// UI requests (DL_UNIT_DATA, and DL_CONTROL when `control_too`) at the head
// of the request queue move to the ready queue.
void l2_service_ready_ui(L2Instance* l2, bool control_too);
// The last step of a service pass: `inq` and `outstanding` from the request
// queue, and the flow check.
void l2_service_end(L2Instance* l2);

// A received UI frame (address, control, information): too long for N1 or
// while own receiver busy it is dropped; address 0xFF gives DL_UNIT_DATA,
// `own` DL_CONTROL.
void l2_rx_ui(L2Instance* l2, const uint8_t* b, uint16_t n, uint8_t own, bool own_busy);

// Ends the link's V.42bis (statistics when owed: link_flags bit 0) and forgets
// the encoder position.
void l2_end_v42bis(L2Instance* l2);
// Gives the link's bulk buffer back, logging "<who> - free buffer pointer:%08x".
void l2_free_bulk(L2Instance* l2, const char* who);
