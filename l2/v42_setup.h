// The setup pieces of the V.42 layer 2 on a modem connection (B2 codes 9,
// answering, and 10, originating): the V.42 configuration block and its
// trace, the modem's connect values and the modem information record built
// from them, T401 by state, and the carving of the instance's bulk buffer
// into the V.42bis, MNP and class 5 areas and the part the modem gets.
#pragma once

#include <cstdint>

// ---- configuration (40 octets, the instance's private configuration) ------------------------
constexpr uint32_t kV42ConfigSize = 40;
// Octet 0: protocol negotiation bits.
constexpr uint8_t V42_NEG_NO_LAPM = 0x01;         // LAPM and V.42bis off
constexpr uint8_t V42_NEG_NO_MNP = 0x02;
constexpr uint8_t V42_NEG_REQUIRE = 0x04;         // a protocol is required
constexpr uint8_t V42_NEG_NO_DETECTION = 0x08;
constexpr uint8_t V42_NEG_NO_COMPRESSION = 0x10;
constexpr uint8_t V42_NEG_REQUIRE_V34 = 0x20;     // required from V.34 up
constexpr uint8_t V42_NEG_NO_SDLC = 0x40;
// Octet 1: protocol option bits.
constexpr uint8_t V42_OPT_NONE_AT_1200 = 0x01;
constexpr uint8_t V42_OPT_DETECTION_BUFFER = 0x02;
constexpr uint8_t V42_OPT_SREJ = 0x04;
constexpr uint8_t V42_OPT_NO_MNP3 = 0x08;
constexpr uint8_t V42_OPT_NO_MNP4 = 0x10;
constexpr uint8_t V42_OPT_MNP10 = 0x20;
constexpr uint8_t V42_OPT_NONE_ON_V22BIS = 0x40;
constexpr uint8_t V42_OPT_NONE_ON_V32BIS = 0x80;
// Octet 3.
constexpr uint8_t V42_MORE_EARLY_ESTABLISH = 0x01;
constexpr uint8_t V42_MORE_INFO_AS_DATA = 0x02;
// Octets 4 on: the DLC element; 37 to 39 the SDLC station address, modulo, options.
constexpr uint8_t kV42CfgDlcLength = 4;
constexpr uint8_t kV42CfgSdlcAddress = 37;
constexpr uint8_t kV42CfgSdlcModulo = 38;
constexpr uint8_t kV42CfgSdlcOptions = 39;

// The block from the B2 configuration element (or null): the DSP driver's
// compression options, then the SDLC station address (0x30 by default),
// modulo (7 or 127) and options (27 by default).
void v42_config_build(const uint8_t* element, uint8_t* cfg);
// The configuration trace: the element as hex lines, then one line per item.
void v42_config_trace(const uint8_t* element, const uint8_t* cfg);

// The DLC element SDLC takes over a connection with (length octet first,
// then max_frame, addresses, modulo, window, XID length and octets, option
// octet), completed from the block's element: a short one gets the defaults
// (`max_frame`, station 0x30, modulo and window 7), the XID length is held
// to what the element holds and the option octet (27, or 31 when modem
// information goes up as data) is added when missing. Returns the octets
// written (at most kV42SdlcElementMax).
constexpr uint32_t kV42SdlcElementMax = 41;
uint32_t v42_sdlc_element(const uint8_t* cfg, uint16_t max_frame, uint8_t* out);

// ---- modem connect values -------------------------------------------------------------------
struct V42ModemInfo {
    uint16_t options;        // modem status word
    uint8_t modulation;
    uint16_t options2;
    uint32_t connect_speed;  // bit/s
    uint32_t tx_speed;
    uint32_t rx_speed;
    uint16_t roundtrip;      // ms
    uint16_t values[3];
    uint8_t octets[8];
};
// The values of a connect indication (status 2 or 4) of `n` octets from its
// code on: the defaults (V.34, 33600 bit/s, 10 ms), then what the record
// reaches.
void v42_modem_info_parse(const uint8_t* record, uint16_t n, V42ModemInfo* out);

// Protocol bits of the modem information record.
constexpr uint16_t V42_PROTO_TRANSPARENT = 0x0002;
constexpr uint16_t V42_PROTO_LAPM = 0x0004;
constexpr uint16_t V42_PROTO_V42BIS = 0x0020;
constexpr uint16_t V42_PROTO_MNP2 = 0x0040;
constexpr uint16_t V42_PROTO_MNP3 = 0x0080;
constexpr uint16_t V42_PROTO_MNP4 = 0x00C0;
constexpr uint16_t V42_PROTO_MNP5 = 0x0100;
constexpr uint16_t V42_PROTO_SDLC = 0x0400;
constexpr uint16_t kV42ModemInfoLength = 34;
// The 34-octet record for management and the layer above, with `code` (4 or
// 2) and the protocol bits ORed into the second options.
void v42_modem_info_record(const V42ModemInfo& m, uint8_t code, uint16_t protocol, uint8_t* out);

// ---- T401 -----------------------------------------------------------------------------------
// Timer 1 in 20 ms ticks for a V.42 state (0 idle ... 4 connected and on).
uint16_t v42_t401_ticks(uint8_t state, uint32_t tx_speed, uint16_t roundtrip, uint16_t t401_ms);

// ---- bulk buffer ----------------------------------------------------------------------------
// Offsets of the areas carved from the bulk buffer.
constexpr uint32_t kV42TransparentTx = 0;
constexpr uint32_t kV42CompressedTx = 3000;
constexpr uint32_t kV42TxBuffersEnd = 6000;
constexpr uint32_t kV42V42bisState = 6000;
constexpr uint32_t kV42V42bisSize = 32928;
constexpr uint32_t kV42V42bisEnd = kV42V42bisState + kV42V42bisSize;
constexpr uint32_t kV42Packet = 6000;
constexpr uint32_t kV42AsyncMnp = 9004;
constexpr uint32_t kV42MnpState = 9308;
constexpr uint32_t kV42MnpStateSize = 6272;
constexpr uint32_t kV42Mnp5State = kV42MnpState + kV42MnpStateSize;
constexpr uint32_t kV42Mnp5Size = 1576;
constexpr uint32_t kV42ModemBulkMax = 14400;

struct V42BulkLayout {
    bool tx_buffers;       // transparent_tx and compressed_tx
    bool v42bis;
    bool mnp;              // Packet, AsyncMNP and the MNP state
    bool mnp5;
    uint32_t unused_offset;
    uint32_t unused_size;
    uint32_t modem_length; // handed to the modem: the unused size, at most 14400
};
// The areas a bulk buffer of `size` octets holds. `mnp5_allowed` is
// compression with class 4 allowed.
V42BulkLayout v42_bulk_layout(uint32_t size, bool v42bis_allowed, bool mnp_allowed, bool mnp5_allowed);
