// V.42 setup: configuration block and trace, modem connect values, T401,
// bulk-buffer carving.
#include "l2/v42_setup.h"

#include "dsp/dsp.h"
#include "l2/v42bis.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Turns raw octets into the values a V.42 connection is set up with, and back. A configuration
// block is built once from the B2 element; the trace and the SDLC element are then derived from
// that block, so v42_config_build has to run before them. Connect indications are parsed into a
// V42ModemInfo, which the record writer lays out again in the same octet positions. The T401 and
// bulk-buffer functions are pure calculations on their arguments: the layout yields offsets and
// flags and touches no memory. No state is kept between calls.
static_assert(kV42ConfigSize == kDspCompressionBlock);
// The area offsets behind the dictionaries are fixed constants, so a change in dictionary size has
// to stop the build here rather than let areas overlap.
static_assert(kV42V42bisSize == kV42bisDictionaries);

void v42_config_build(const uint8_t* element, uint8_t* cfg) {
    // This must come first: everything below reads the DLC element out of cfg, not out of
    // `element`.
    dsp_compression_options(element, cfg);
    // The DLC element: N1 (2), address A, address B, modulo mode, window,
    // XID length (2), XID octets, SDLC option octet.
    const uint8_t length = cfg[kV42CfgDlcLength];
    const uint8_t* dlc = cfg + 5;
    // An octet counts only if the length covers it; an address of 0 is treated like a missing one.
    cfg[kV42CfgSdlcAddress] = length > 2 && dlc[2] ? dlc[2] : 0x30;
    cfg[kV42CfgSdlcModulo] = length > 4 && dlc[4] == 127 ? 127 : 7;
    uint8_t options = 27;
    if (length >= 9) {
        const uint32_t xid = uint32_t(dlc[6] | dlc[7] << 8);
        // The option octet follows the XID octets, so its place moves: with 4 XID octets it is
        // dlc[12] and the length must be at least 13. Otherwise 27 stays.
        if (length >= xid + 9) options = dlc[8 + xid];
    }
    cfg[kV42CfgSdlcOptions] = options;
}

namespace {

const char* onOff(bool on) {
    return on ? "TRUE" : "FALSE";
}

} // namespace

void v42_config_trace(const uint8_t* element, const uint8_t* cfg) {
    // Without an element only the block is traced. element[0] counts the octets after itself,
    // hence the + 1.
    if (element) {
        // The element as it came, 16 octets a line.
        const uint32_t n = uint32_t(element[0]) + 1;
        for (uint32_t at = 0; at < n; at += 16) {
            // Each octet prints as a space and two digits, so 16 of them need 48 characters plus
            // the terminator.
            char hex[16 * 3 + 1] = {};
            int o = 0;
            for (uint32_t i = at; i < n && i < at + 16; ++i)
                o += std::snprintf(hex + o, sizeof hex - size_t(o), " %02x", unsigned(element[i]));
            dbgMaintEntry("%s[%02x]%s", "DLC", unsigned(at), hex);
        }
    }
    const uint8_t neg = cfg[0], opt = cfg[1];
    // Bits that switch something off are printed inverted, so TRUE means the feature is on.
    dbgMaintEntry("V42-V42bis:               %s", onOff(!(neg & V42_NEG_NO_LAPM)));
    dbgMaintEntry("MNP-MNP5:                 %s", onOff(!(neg & V42_NEG_NO_MNP)));
    dbgMaintEntry("Require Protocol:         %s", onOff(neg & V42_NEG_REQUIRE));
    dbgMaintEntry("V.42 detection:           %s", onOff(!(neg & V42_NEG_NO_DETECTION)));
    dbgMaintEntry("Compression:              %s", onOff(!(neg & V42_NEG_NO_COMPRESSION)));
    dbgMaintEntry("Require Protocol V.34 up: %s", onOff(neg & V42_NEG_REQUIRE_V34));
    dbgMaintEntry("SDLC:                     %s", onOff(!(neg & V42_NEG_NO_SDLC)));
    dbgMaintEntry("no Protocol if 1200:      %s", onOff(opt & V42_OPT_NONE_AT_1200));
    dbgMaintEntry("buffer in V.42 detection: %s", onOff(opt & V42_OPT_DETECTION_BUFFER));
    dbgMaintEntry("V.42 SREJ:                %s", onOff(!(opt & V42_OPT_SREJ)));
    dbgMaintEntry("MNP3:                     %s", onOff(!(opt & V42_OPT_NO_MNP3)));
    dbgMaintEntry("MNP4:                     %s", onOff(!(opt & V42_OPT_NO_MNP4)));
    dbgMaintEntry("MNP10:                    %s", onOff(!(opt & V42_OPT_MNP10)));
    dbgMaintEntry("no Protocol if V.22bis:   %s", onOff(opt & V42_OPT_NONE_ON_V22BIS));
    dbgMaintEntry("no Protocol if V.32bis:   %s", onOff(opt & V42_OPT_NONE_ON_V32BIS));
    static const char* const kBreak[] = {"DISABLED", "NORMAL", "EXPEDITED", "DESTRUCTIVE"};
    // The mask keeps the index inside the four-entry table whatever the octet holds.
    dbgMaintEntry("break:                    %s", kBreak[cfg[2] & 3]);
}

// ---- modem connect values ---------------------------------------------------------------------

namespace {

// Built octet by octet, low one first, so neither alignment nor the host's byte order matters.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

} // namespace

void v42_modem_info_parse(const uint8_t* r, uint16_t n, V42ModemInfo* out) {
    // Filled locally and copied at the end, so *out is overwritten completely, even by a record
    // too short to give a value.
    V42ModemInfo m{};
    m.modulation = 6;
    m.options = 1;
    m.connect_speed = m.tx_speed = m.rx_speed = 33600;
    m.roundtrip = 10;
    std::memset(m.octets, 128, sizeof m.octets);
    // Each threshold is the end of the fields it guards. With n = 12 the roundtrip is read, while
    // both directions keep the connect speed from octets 6 to 9.
    if (n > 9) {
        m.options = le16(r + 1);
        m.modulation = r[3];
        m.options2 = le16(r + 4);
        m.connect_speed = m.tx_speed = m.rx_speed = le32(r + 6);
    }
    if (n > 11) m.roundtrip = le16(r + 10);
    if (n >= 20) {
        m.tx_speed = le32(r + 12);
        m.rx_speed = le32(r + 16);
    }
    if (n > 33) {
        for (int i = 0; i < 3; ++i) m.values[i] = le16(r + 20 + 2 * i);
        std::memcpy(m.octets, r + 26, sizeof m.octets);
    }
    *out = m;
}

void v42_modem_info_record(const V42ModemInfo& m, uint8_t code, uint16_t protocol, uint8_t* out) {
    out[0] = code;
    put16(out + 1, m.options);
    out[3] = m.modulation;
    put16(out + 4, uint16_t(m.options2 | protocol));
    // A connect speed of 0 is replaced by the faster direction.
    put32(out + 6, m.connect_speed ? m.connect_speed : std::max(m.tx_speed, m.rx_speed));
    put16(out + 10, m.roundtrip);
    put32(out + 12, m.tx_speed);
    put32(out + 16, m.rx_speed);
    for (int i = 0; i < 3; ++i) put16(out + 20 + 2 * i, m.values[i]);
    std::memcpy(out + 26, m.octets, sizeof m.octets);
}

// ---- hand-over to SDLC ------------------------------------------------------------------------

uint32_t v42_sdlc_element(const uint8_t* cfg, uint16_t max_frame, uint8_t* out) {
    // The cap keeps the copy within cfg[5] to cfg[35], clear of the SDLC octets at 37 to 39.
    const uint8_t L = std::min<uint8_t>(cfg[kV42CfgDlcLength], 31);
    const uint8_t* e = cfg + kV42CfgDlcLength; // e[0] the length, e[1..L] the element
    uint8_t n = 0;
    // Four octets end after the addresses, so only modulo and window are added. Any other length
    // below 6, including 5, is dropped whole for the defaults.
    if (L >= 6 || L == 4) {
        std::copy(e + 1, e + 1 + L, out + 1);
        n = L;
        if (L == 4) {
            out[5] = 7;
            out[6] = 7;
            n = 6;
        }
    } else {
        put16(out + 1, max_frame);
        out[3] = 0x30;
        out[4] = 0;
        out[5] = 7;
        out[6] = 7;
        n = 6;
    }
    uint16_t xid = n >= 8 ? uint16_t(out[7] | out[8] << 8) : 0;
    // The XID length cannot exceed what follows its own two octets: n = 12 claiming 20 is cut to
    // 4. Below 8 octets it becomes 0.
    xid = uint16_t(std::min<uint32_t>(xid, n >= 8 ? n - 8u : 0u));
    put16(out + 7, xid);
    n = std::max<uint8_t>(n, uint8_t(8 + xid));
    // True only when the element ends right after the XID octets. A 6-octet element grows to 8
    // with the empty XID length, then to 9 with the option octet, and 10 is returned.
    if (n < 9 + xid) {
        out[9 + xid] = (cfg[3] & V42_MORE_INFO_AS_DATA) ? 31 : 27;
        n = uint8_t(9 + xid);
    }
    out[0] = n;
    return n + 1u;
}

// ---- T401 -------------------------------------------------------------------------------------

uint16_t v42_t401_ticks(uint8_t state, uint32_t tx_speed, uint16_t roundtrip, uint16_t t401_ms) {
    // Rounded up to whole 20 ms ticks, so 1001 ms gives 51; 0 selects 25 ticks, or 500 ms.
    const uint16_t configured = t401_ms ? uint16_t((t401_ms + 19) / 20) : 25;
    // Also keeps a zero speed away from the division below.
    if (tx_speed == 0 || state >= 4) return configured;
    if (state <= 1) return uint16_t((roundtrip + 419) / 20);
    // The speed term matters on slow links: with a 10 ms roundtrip, 33600 bit/s gives 22 ticks and
    // 1200 bit/s gives 54. States 0 and 1 leave it out and give 21.
    return uint16_t((800000 / tx_speed + roundtrip + 419) / 20);
}

// ---- bulk buffer ------------------------------------------------------------------------------

V42BulkLayout v42_bulk_layout(uint32_t size, bool v42bis_allowed, bool mnp_allowed, bool mnp5_allowed) {
    V42BulkLayout b{};
    b.unused_offset = 0;
    b.unused_size = size;
    if (v42bis_allowed && size >= kV42TxBuffersEnd) {
        b.tx_buffers = true;
        // Subtracting is safe from wrapping because size was checked above; in total 38928 octets
        // are needed.
        if (size - kV42TxBuffersEnd >= kV42V42bisSize) {
            b.v42bis = true;
            b.unused_offset = kV42V42bisEnd;
            b.unused_size = size - kV42V42bisEnd;
            dbgMaintEntry("V.42 this->buffer.unused:0x%08x, %d", unsigned(b.unused_offset), int(b.unused_size));
        } else {
            dbgMaintEntry("V.42bis - not enough memory for compression");
            dbgMaintEntry("needed:%d, granted:%d, MAX_PACKET_SIZE:%d, sizeof(NODE):%d", int(kV42V42bisEnd),
                          int(size - kV42TxBuffersEnd), int(MAX_PACKET_SIZE), int(sizeof(NODE)));
            dbgMaintEntry("sizeof(L2_V42BIS_DICTIONARY):%d, sizeof(DICTIONARY):%d", int(kV42bisDictionaries),
                          int(kV42bisDictionary));
        }
    }
    // The MNP areas start at the same offset as the V.42bis state, so the two overlap and are
    // alternatives, not neighbours.
    if (mnp_allowed && size >= kV42TxBuffersEnd) {
        b.tx_buffers = true;
        uint32_t end = kV42TxBuffersEnd;
        // Packet and AsyncMNP from 9312 octets, the MNP state from 15584:
        // without the state MNP cannot run and none of its areas is kept.
        if (size >= 15584) {
            b.mnp = true;
            end = kV42Mnp5State;
            if (mnp5_allowed) {
                // With the MNP state ending at 15580, class 5 needs a buffer of at least 17157
                // octets.
                if (size - end >= kV42Mnp5Size + 1) {
                    b.mnp5 = true;
                    end += kV42Mnp5Size;
                } else {
                    dbgMaintEntry("MNP5 disabled due to lack of memory, required:%dBytes - available:%d",
                                  int(kV42Mnp5Size), int(size - end));
                }
            }
        }
        // The smaller remainder wins, so the unused part starts behind whichever set reaches
        // further. For 50000 octets with everything allowed, V.42bis leaves 11072 and MNP 32844,
        // so offset 38928 stays.
        if (size - end < b.unused_size) {
            b.unused_offset = end;
            b.unused_size = size - end;
        }
    }
    b.modem_length = std::min(b.unused_size, kV42ModemBulkMax);
    return b;
}
