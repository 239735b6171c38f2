// XID information fields (ISO/IEC 8885: format identifier, parameter
// negotiation group, private group with the V.42bis parameters) for V.42,
// X.75/LAPB with V.42bis and V.120, and the frame-length adaptation of V.42.
// The parameters live in the link's protocol area (L2V42bisLink).
#pragma once

#include "l2/v42bis.h"
#include "softstack/l2inst.h"

#include <cstdint>

// Room an XID information field of ours needs.
constexpr uint16_t kXidMaxLength = 48;

constexpr uint8_t XID_FORMAT_ID = 0x82;
constexpr uint8_t XID_GROUP_PARAMETERS = 0x80;
constexpr uint8_t XID_GROUP_PRIVATE = 0xF0;
constexpr uint8_t XID_GROUP_USER_DATA = 0xFF;

// T401 limits in ms.
constexpr uint16_t kXidT401Min = 38;
constexpr uint16_t kXidT401Max = 5000;

// Loads the defaults of the instance's B2 code; for V.42 `role` 1 is the
// originator. V.42bis parameters only when the link has a V.42bis state.
void xid_defaults(L2Instance* l2);
// The information field for the instance's B2 code; *length 0 when nothing is
// to be sent. `buffer` holds kXidMaxLength octets.
void xid_build(uint8_t* buffer, uint16_t* length, L2Instance* l2);
// Lowers the instance's parameters to what the peer's field offers.
void xid_parse(const uint8_t* info, uint16_t length, L2Instance* l2);
// V.42bis parameters V.42bis cannot run with switch compression off (P0 0,
// logged with `who`); true when they are usable or compression is off anyway.
bool xid_v42bis_check(XidV42bis* p, const char* who);
// V.42 after an XID: T401 from the larger N401, the window and the slower of
// the two modem speeds (bit/s) plus the round trip; n401_tx by direction.
void xid_timers(L2Instance* l2, uint32_t tx_speed, uint32_t rx_speed, uint16_t roundtrip_ms, bool originator);

// Frame-length adaptation: eight rows of lengths, stepping by the counts of
// sent frames and errors, never above the negotiated maximum.
struct FrameLengthRow {
    uint16_t length;
    uint8_t frames;
    uint8_t step1_above;
    uint8_t back_below;
    uint8_t step2_above;
};
extern const FrameLengthRow kFrameLengthTable[8];
uint16_t frame_length_init(L2Instance* l2, uint16_t negotiated);
uint16_t frame_length_step(L2Instance* l2, bool sent, bool error);
