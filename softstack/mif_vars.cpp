// The soft stack's management tree: its directories and variables, the
// handlers of the variables whose value lives in another record or exists per
// instance, and the update functions that keep statistics and states current.
#include "softstack/mif.h"

#include "dsp/dsp.h"
#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/bchan.h"
#include "softstack/l2inst.h"
#include "softstack/sched.h"
#include "sys/base/dbg.h"

#include <cstddef>
#include <cstring>
#include <iterator>

// Lays out the tree as static row arrays whose rows point straight at a value or name a handler
// that finds it through the level records, and gathers call, modem, fax and charge figures in V.
// The update functions store into V first and then notify the matching chain in C, so that a
// watcher is sent the new value. Rows, handler enums, marker arrays and chain arrays are tied
// together by index and have to change together. mif_vars_init must run before a client sets a
// watch or lock, because it zeroes the chain heads and markers.
MifNode* mif_chain_events_down = nullptr;
MifNode* mif_chain_log_buffer = nullptr;
// Derived from mif_part68_level_lim by mif_part68_derive, so code that sets the level must call
// that function afterwards.
uint8_t mif_part68_flag = 0;
uint8_t mif_part68_level_lim = 0;
// hCodec uses this driver for kinds 3 and 4 and mif_codec_second for other kinds; the function
// pointers may be null and are tested before a call.
MifCodecDriver mif_codec_scout;
MifCodecDriver mif_codec_second;

namespace {

// Sizes the per-channel arrays and is also the instance count of the B directory. Charges and
// disconnects on a higher channel still feed the totals but have no record of their own.
constexpr uint32_t kB = 2;        // B channels of the tree
constexpr uint32_t kCodecs = 2;   // registered codecs at most
constexpr uint32_t kLinks = 4;    // Layer2 No instances notified by index
constexpr uint32_t kTextMax = 80; // build texts: 79 characters

// ---- values the tree keeps itself -----------------------------------------------------------
struct OutCalls {
    uint32_t calls, connected, user_busy, no_answer, wrong_number, call_rejected, other;
};
struct InCalls {
    uint32_t calls, connected, user_busy, call_rejected, wrong_number, incompatible, out_of_order, ignored;
};
enum ModemDisc { MD_NORMAL, MD_BUSY, MD_CONGESTION, MD_CARR_WAIT, MD_TRN_TIMEOUT, MD_INCOMPAT, MD_FRAME_REJ,
                 MD_V42BIS, MD_UNSPECIFIED, MD_COUNT };
// The order must match kFaxDiscNames, since tablesReady pairs name and counter by position. A new
// reason goes before FD_COUNT in both lists.
enum FaxDisc { FD_NORMAL, FD_NO_ENERGY, FD_PEER_NO_FAX, FD_NOT_IDENT, FD_NO_RESPONSE, FD_RETRIES, FD_UNEXP_MSG,
               FD_NO_POLLING, FD_TRAINING, FD_UNEXPECTED, FD_APPLICATION, FD_INCOMPAT, FD_NO_COMMAND, FD_LONG_MSG,
               FD_SUPERVISOR, FD_SUB_SEP_PWD, FD_INVALID_MSG, FD_PAGE_CODING, FD_APP_TIMEOUT, FD_MARK_REACT,
               FD_TRN_TIMEOUT, FD_UNEXP_V21, FD_PRIM_CTS_ON, FD_TURNAROUND, FD_INCOMPATIB, FD_PEER_ECM_BUG,
               FD_UNSPECIFIED, FD_COUNT };

// The byte arrays start with a count, which is why some sizes read 1 + n; bc holds a count and up
// to 12 bytes. mif_update_call_info refills the record, while charges accumulates through
// mif_add_charges and survives such a refill.
struct BCallInfo {
    uint8_t remote_address[1 + 47];
    uint8_t remote_subaddr[1 + 23];
    uint8_t local_address[1 + 23];
    uint8_t local_subaddr[1 + 23];
    uint8_t bc[13];
    uint8_t hlc[6];
    uint8_t llc[19];
    uint8_t user_id[9];
    uint32_t charges;
    uint16_t call_reference;
    uint8_t last_cause;
    uint8_t line_type;
};
// Rows reach these fields by offset through hBModem, so a field's type must agree in width with
// its row in tBModem.
struct BModem {
    uint8_t event, norm;
    uint16_t options;
    uint32_t tx_speed, rx_speed;
    uint16_t roundtrip, symbol_rate;
    int8_t rx_level, echo_level;
    uint8_t snr, mae, local_retrains, remote_retrains, local_resyncs, remote_resyncs, disc_reason;
};
struct BFax {
    uint8_t event;
    uint16_t page_counter, features;
    uint8_t station_id[1 + 20];
    uint8_t subaddress[1 + 20];
    uint8_t password[1 + 20];
    uint16_t speed;
    uint8_t resolution, paper_width, paper_length, scanline_time, disc_reason;
};

// Rows and handlers hold addresses inside V, so it is reset by assignment and must stay one static
// object.
struct Values {
    uint32_t charges;
    OutCalls out;
    InCalls in;
    uint32_t modem[MD_COUNT];
    uint32_t fax[FD_COUNT];
    uint8_t l1_state;
    uint8_t modem_event, fax_event, b_event;
    BCallInfo info[kB];
    BModem modem_b[kB];
    BFax fax_b[kB];
};
Values V;

// Heads of the watch lists; null means nobody is watching. They are handed out by address to rows
// and handlers, and nodes enter and leave through the engine.
struct Chains {
    MifNode* charges;
    MifNode* out_calls;
    MifNode* out_connected;
    MifNode* in_calls;
    MifNode* in_connected;
    MifNode* modem_event;
    MifNode* fax_event;
    MifNode* b_event;
    MifNode* layer1;
    MifNode* layer2[kLinks];
    MifNode* line[kB];
    MifNode* b_charges[kB];
    MifNode* b_modem_event[kB];
    MifNode* b_fax_event[kB];
    // Second index 0 to 2 is the device status, 3 the switch status, the same numbering hCodec
    // gets by subtracting CD_STATUS_HDSET1.
    MifNode* codec_status[kCodecs][4];
};
Chains C;

// Configuration the tree stores for others or for itself.
const uint32_t kMifVersion = 0x0115;
char protocolBuild[kTextMax];
char dspBuild[kTextMax];
// The source pointer is kept, not the text, so that mif_vars_init can fill the buffer again; a
// string set later must stay valid.
const char* protocolBuildSource = "Telbrix soft stack";
const char* dspBuildSource = "";
uint8_t liViaHostMem = 0;
uint8_t confAgcEnable = 1;
uint16_t confAgcMinPart = 4;
uint16_t confAgcThresh = 0x100;
uint8_t tscValue = 0;
uint8_t tscEnabled = 0;
uint32_t x75Options = 0;
// Borrowed from the caller of mif_set_cis and parsed anew at each read of the CIS row, so the
// memory must stay valid as long as it is set here.
const uint8_t* cisTuples = nullptr;
uint32_t cisLength = 0;

// Instance counts of the numbered names.
const uint32_t kBCount = kB;
const uint32_t kSpidCount = kL3Endpoints;
const uint32_t kAsyncFormats = 8;
uint32_t layer2Count = 0;
uint32_t codecCount = 0;

// Codec registration.
struct CodecReg {
    uint16_t identifier, kind, devices;
    const char* switch_status[kCodecs];
    const char* device_status[kCodecs][3];
};
CodecReg codec;

// Markers of writable handler rows (per row and instance).
uint8_t markSingle[16];
// The second index is SpidRow, so a further row needs a wider array and a new upper limit in
// hSpid.
uint8_t markSpid[kL3Endpoints][6];
uint8_t markAsync[8];
uint8_t markTrace[kMifClients][10]; // the Trace values are each client's own
// Driver codes 0 to 23 index this; the special rows from 100 up return from hCodec before the
// lookup.
uint8_t markCodec[kCodecs][24];

// A scratch value a read handler hands out (the engine copies it at once).
union Scratch {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    char text[256];
    BchStatistics stats;
};
// One buffer serves the read handlers, so a value is good until the next read. Lock and notify
// requests must not write to it, because the engine asks for the marker between fetching a value
// and passing it on.
Scratch scratch;

// ---- row builders -------------------------------------------------------------------------------
MifVariable row(const char* name, uint8_t type, uint8_t size, uint8_t attributes, void* value) {
    // Zeroing leaves options, parameter, chain and marker empty, so a row starts as plain,
    // unlocked and without a watch list; the other builders add what they need.
    MifVariable r{};
    r.name = name;
    r.type = type;
    r.size = size;
    r.attributes = attributes;
    r.pointer.value = value;
    return r;
}

// A plain value (w: writable).
MifVariable val(const char* name, uint8_t type, uint8_t size, void* value, bool w = false) {
    return row(name, type, size, w ? MIFA_WRITE : 0, value);
}

// A plain value with change events.
MifVariable evt(const char* name, uint8_t type, uint8_t size, void* value, MifNode** chain) {
    MifVariable r = row(name, type, size, MIFA_EVENTS, value);
    r.reserved40 = chain;
    return r;
}

// A handler row; `param` is handed to the handler as the level's index.
MifVariable hdl(const char* name, uint8_t type, uint8_t size, uint8_t attributes, MifHandler h, uint64_t param = 0) {
    MifVariable r = row(name, type, size, attributes, nullptr);
    r.options = MIFO_HANDLER;
    r.pointer.handler = h;
    r.parameter.value = param;
    return r;
}

MifVariable dir(const char* name, MifVariable* table) {
    MifVariable r = row(name, MIFT_DIR, 0, 0, nullptr);
    r.pointer.table = table;
    return r;
}

// The parameter field holds the count here, so the level record gets the instance less one as its
// index: SPID-3 gives 2.
MifVariable numberedDir(const char* name, MifVariable* table, const uint32_t* count) {
    MifVariable r = dir(name, table);
    r.options = MIFO_NUMBERED;
    r.parameter.count = count;
    return r;
}

// Leaves MIFO_HANDLER unset: a listing then shows the command without asking the handler, and
// mif_execute calls it regardless.
MifVariable exec(const char* name, MifHandler h, uint64_t param = 0) {
    MifVariable r = row(name, MIFT_EXEC, 0, 0, nullptr);
    r.pointer.handler = h;
    r.parameter.value = param;
    return r;
}

// ---- helpers ------------------------------------------------------------------------------------
uint8_t chanOfSlot(uint8_t slot) {
    uint8_t ch = slot_to_chan(slot, 0);
    return ch >= 1 && ch <= kB ? ch : 0;
}

uint8_t chanOfSigId(uint8_t sigId) {
    uint8_t slot = 0;
    if (!BGetBChannel(sigId, &slot)) return 0;
    return chanOfSlot(slot);
}

// The resource on B channel n (1-based), 0 when none.
uint8_t resourceOf(uint32_t n) {
    return BFindByBChannel(chan_to_slot(uint8_t(n), 0));
}

// Cuts at 255 characters; strncpy adds no zero when it fills the room, hence the explicit one.
void* text(const char* s) {
    std::strncpy(scratch.text, s, sizeof scratch.text - 1);
    scratch.text[sizeof scratch.text - 1] = 0;
    return scratch.text;
}

void* byteValue(uint8_t v) {
    scratch.u8 = v;
    return &scratch.u8;
}

void notify(MifNode** chain) {
    mif_notify(chain, 0);
}

// Copies a counted source into a counted destination of `size` bytes.
void copyCounted(uint8_t* dst, uint32_t size, const uint8_t* src) {
    uint32_t n = src ? src[0] : 0;
    // The stored count is cut along with the data: a source of 20 bytes in a 13-byte field is
    // stored as count 12 plus 12 bytes. A null source leaves a zeroed field.
    if (n > size - 1) n = size - 1;
    std::memset(dst, 0, size);
    dst[0] = uint8_t(n);
    if (n) std::memcpy(dst + 1, src + 1, n);
}

// The digits of a party-number element: after the type octets (the first
// octet with bit 7 set ends them; a "P" right after it is skipped).
void copyDigits(uint8_t* dst, uint32_t maxDigits, const uint8_t* element, uint32_t elementSize) {
    std::memset(dst, 0, maxDigits + 1);
    if (!element) return;
    // A count larger than the element's own storage is cut to that storage, so the scan stays
    // inside it.
    uint32_t n = element[0] < elementSize ? element[0] : elementSize - 1;
    const uint8_t* p = element + 1;
    uint32_t i = 0;
    while (i < n && !(p[i] & 0x80)) ++i;
    // Example: 6, 0x21, 0x81, then the digits 1234. The scan stops at 0x81, steps over it and
    // copies four digits. If no octet has bit 7 set, the scan reaches the end and the result is
    // empty.
    if (i < n) ++i;
    if (i < n && p[i] == 'P') ++i;
    uint32_t k = 0;
    for (; i < n && k < maxDigits; ++i) dst[1 + k++] = p[i];
    dst[0] = uint8_t(k);
}

// ---- handlers -----------------------------------------------------------------------------------
enum SingleRow : uint64_t { S_CHANNELS, S_ANALOG, S_CIS, S_PROTOCOL, S_PART68, S_LI_HOST, S_TSC_VALUE, S_TSC_ENABLE,
                            S_FIRST_RDN, S_MWI_REG, S_LAYER1 };

// A read returns a pointer to the value, either the live variable or the scratch buffer. A write
// applies the value here and returns null, so the engine copies nothing; this lets a write trigger
// its follow-up work.
void* hSingle(void* value, MifLevel* level, int op, MifClient*) {
    uint64_t which = level->index;
    const uint8_t* v = static_cast<const uint8_t*>(value);
    if (op == MIF_OP_LOCK) return which < std::size(markSingle) ? &markSingle[which] : nullptr;
    if (op == MIF_OP_NOTIFY) return which == S_LAYER1 ? &C.layer1 : nullptr;
    if (op == MIF_OP_READ) {
        switch (which) {
        case S_CHANNELS: return byteValue(BChannelCount);
        case S_ANALOG: {
            uint8_t dsps = 0;
            // w & (w - 1) removes the lowest set bit, so the loop counts the bits in the mask:
            // 0b1011 gives 3. The result is capped at the number of B channels.
            for (uint32_t w = dsp_mgmt.dsp_state; w; w &= w - 1) ++dsps;
            return byteValue(dsps < BChannelCount ? dsps : BChannelCount);
        }
        case S_CIS: {
            // Walks the tuples as code, length, data. The walk must meet the 0xFF end code inside
            // the limit; the text looked for comes directly behind it, after the letters PI:.
            uint32_t limit = cisLength < 254 ? cisLength : 254;
            uint32_t pos = 0;
            bool end = false;
            while (cisTuples && pos < limit) {
                if (cisTuples[pos] == 0xFF) {
                    ++pos;
                    end = true;
                    break;
                }
                // A code without its length byte ends the walk with no end code found, and the
                // answer is "Empty".
                if (pos + 1 >= limit) break;
                // Two header bytes plus the data: a tuple at 0 with length 4 puts the next at 6.
                // The step may pass the limit, which ends the loop.
                pos += 2u + cisTuples[pos + 1];
            }
            if (!end || pos + 3 > limit || std::memcmp(cisTuples + pos, "PI:", 3) != 0) return text("Empty");
            uint32_t n = 0;
            for (pos += 3; pos < limit && cisTuples[pos] && n < 254; ++pos) scratch.text[n++] = char(cisTuples[pos]);
            scratch.text[n] = 0;
            return scratch.text;
        }
        case S_PROTOCOL: return &stack_config.protocol;
        case S_PART68: return &mif_part68_level_lim;
        case S_LI_HOST: return &liViaHostMem;
        case S_TSC_VALUE: return &tscValue;
        case S_TSC_ENABLE: return &tscEnabled;
        // The option bit has the opposite sense: bit 27 set reads as 0. The write branch inverts
        // in the same way, and S_MWI_REG follows the same pattern.
        case S_FIRST_RDN: return byteValue((l3_options.options >> 27) & 1 ? 0 : 1);
        case S_MWI_REG: return byteValue(l3_options.mwi_options & 1 ? 0 : 1);
        case S_LAYER1:
            switch (V.l1_state) {
            case 0: return text("Down");
            case 6: return text("Syncronized");
            case 7: return text("Activated");
            case 8: return text("Lost Framing");
            // A state without a name reads as an empty text, so the row stays listed; null would
            // drop it.
            default: return text("");
            }
        default: return nullptr;
        }
    }
    if (op != MIF_OP_WRITE || !v) return nullptr;
    switch (which) {
    case S_PART68:
        mif_part68_level_lim = v[0];
        mif_part68_derive();
        return nullptr;
    case S_LI_HOST:
        liViaHostMem = v[0];
        dsp_update_exports();
        return nullptr;
    case S_TSC_VALUE:
        tscValue = v[0];
        if (tscEnabled) tsc_cr_set(tscValue);
        return nullptr;
    case S_TSC_ENABLE:
        tscEnabled = v[0] ? 1 : 0;
        if (tscEnabled)
            tsc_cr_set(tscValue);
        else
            tsc_cr_free();
        return nullptr;
    case S_FIRST_RDN:
        if (v[0] == 0)
            l3_options.options |= 1u << 27;
        else
            l3_options.options &= ~(1u << 27);
        return nullptr;
    case S_MWI_REG:
        if (v[0] == 0)
            l3_options.mwi_options |= 1;
        else
            l3_options.mwi_options &= uint8_t(~1u);
        return nullptr;
    default: return nullptr; // CIS: accepted, no effect on the card
    }
}

// Config\SPID-n (endpoint n - 1).
enum SpidRow : uint64_t { SP_AUTO_TEI, SP_TEI, SP_SPID, SP_NUMBER, SP_SUBADR, SP_MWI };

// level points at the variable's own record and level[1] at its parent, since levels count down
// from the root. For SPID-2\TEI level[1].index is 1.
void* hSpid(void* value, MifLevel* level, int op, MifClient*) {
    uint64_t ep = level[1].index;
    uint64_t which = level->index;
    if (ep >= kL3Endpoints || which > SP_MWI) return nullptr;
    L3EndpointRecord& e = l3_endpoints[ep];
    const uint8_t* v = static_cast<const uint8_t*>(value);
    if (op == MIF_OP_LOCK) return &markSpid[ep][which];
    if (op == MIF_OP_READ || op == MIF_OP_WRITE) {
        switch (which) {
        case SP_AUTO_TEI:
            if (op == MIF_OP_WRITE) {
                // Bit 0 of the tei byte set means not automatic. Switching to automatic clears the
                // whole byte, so the former number is lost; switching off sets the bit and keeps
                // the upper bits.
                if (v && v[0])
                    e.tei = 0;
                else
                    e.tei |= 1;
                return nullptr;
            }
            return byteValue(e.tei & 1 ? 0 : 1);
        // The number sits above bit 0: a byte of 0x83 reads as TEI 65 and as not automatic.
        case SP_TEI: return op == MIF_OP_READ ? byteValue(uint8_t(e.tei >> 1)) : nullptr;
        // The address of the length byte serves both ways: a read takes count and characters from
        // there, and a write has the engine copy both to it.
        case SP_SPID: return &e.spid_length;
        case SP_NUMBER: return &e.dn_length;
        case SP_SUBADR: return &e.sub_length;
        case SP_MWI: return op == MIF_OP_READ ? &e.mwi : nullptr;
        default: return nullptr;
        }
    }
    return nullptr;
}

// This is a numbered variable, not a row in a numbered directory, so the instance is in its own
// record and not in level[1]. Format n uses entry n - 1 for marker and value.
void* hAsyncFormat(void*, MifLevel* level, int op, MifClient*) {
    uint64_t i = level->index;
    if (i >= kAsyncFormats) return nullptr;
    if (op == MIF_OP_LOCK) return &markAsync[i];
    if (op == MIF_OP_READ || op == MIF_OP_WRITE) return &dsp_mgmt.modem.async_formats[i];
    return nullptr;
}

// The endpoint state wins when it is nonzero and is shifted up by 3, so 1 reads as 4; otherwise
// the data link's own state is shown.
void* hLayer2No(void*, MifLevel* level, int op, MifClient* client) {
    uint64_t i = level->index;
    // Instances from kLinks up can be read but not watched, as there is no chain for them.
    if (op == MIF_OP_NOTIFY) return i < kLinks ? &C.layer2[i] : nullptr;
    if (op != MIF_OP_READ) return nullptr;
    uint8_t st = l3v_endpoint_state(0, uint8_t(i), 0, client);
    if (st) return byteValue(uint8_t(st + 3));
    return byteValue(dl_link_state(dl_link_find(0, uint32_t(i))));
}

// State\CODEC n.
enum CodecSpecial : uint64_t { CD_STATUS_HDSET1 = 100, CD_STATUS_EXTMIC, CD_STATUS_HDSET2, CD_SWITCH_STATUS,
                               CD_SWITCH };

// Says which rows exist for a codec kind; a missing row reads as null and vanishes from the
// listing. Codes 13 to 19, 22 and 23 need kind 3, codes 20 and 21 need 3 or 4, codes 0 and 3 fit
// any kind, and the remaining ones need a kind other than 2.
bool codecRowAvailable(uint64_t which, uint16_t kind) {
    switch (which) {
    case 0: case 3: return true;
    case CD_STATUS_HDSET1: case CD_STATUS_EXTMIC: case CD_STATUS_HDSET2: case CD_SWITCH_STATUS: case CD_SWITCH:
        return kind != 2;
    case 20: case 21: return kind == 3 || kind == 4;
    case 13: case 14: case 15: case 16: case 17: case 18: case 19: case 22: case 23: return kind == 3;
    default: return which < 24 && kind != 2;
    }
}

void* hCodec(void* value, MifLevel* level, int op, MifClient*) {
    uint64_t n = level[1].index; // codec - 1
    uint64_t which = level->index;
    // This test comes first so that later indexes stay in range: n is bounded by the arrays, and a
    // code that passes is below 24 or one of the special ones.
    if (n >= codecCount || n >= kCodecs || !codecRowAvailable(which, codec.kind)) return nullptr;
    uint16_t number = uint16_t(n + 1);
    MifCodecDriver& drv = codec.kind == 3 || codec.kind == 4 ? mif_codec_scout : mif_codec_second;
    // The status codes are consecutive, so k is 0 to 3 and picks both chain and text. The text is
    // the last status reported; none so far gives an empty text.
    if (which >= CD_STATUS_HDSET1 && which <= CD_SWITCH_STATUS) {
        uint64_t k = which - CD_STATUS_HDSET1;
        if (op == MIF_OP_NOTIFY) return &C.codec_status[n][k];
        if (op != MIF_OP_READ) return nullptr;
        const char* s = k == 3 ? codec.switch_status[n] : codec.device_status[n][k];
        return text(s ? s : "");
    }
    if (which == CD_SWITCH) {
        if (op == MIF_OP_EXECUTE && drv.switch_device) drv.switch_device(1, number);
        // A read returns an empty text to show that the row exists; null would make the engine
        // skip the command.
        return op == MIF_OP_READ ? text("") : nullptr;
    }
    if (op == MIF_OP_LOCK) return &markCodec[n][which];
    if (op == MIF_OP_READ) {
        // Cleared beforehand so the union holds no leftover if the driver succeeds without
        // storing. A driver that is missing or fails makes the row absent.
        scratch.u16 = 0;
        if (!drv.get || !drv.get(1, number, uint16_t(which), &scratch.u16)) return nullptr;
        return &scratch.u16;
    }
    if (op == MIF_OP_WRITE && value && drv.set) {
        const auto* v = static_cast<const uint8_t*>(value);
        // The value arrives as two bytes, low byte first: 0x34, 0x12 is passed on as 0x1234.
        drv.set(1, number, uint16_t(which), uint16_t(v[0] | v[1] << 8));
    }
    return nullptr;
}

// State\Bn.
enum BRow : uint64_t { B_FRAMING, B_LINE, B_LAYER2, B_LAYER3, B_LINE_TYPE, B_REMOTE, B_REMOTE_SUB, B_LOCAL,
                       B_LOCAL_SUB, B_BC, B_HLC, B_LLC, B_CHARGES, B_CALL_REF, B_LAST_CAUSE, B_USER_ID };

// Reads live state from the channel's current resource and the rest from V.info. level[1] is the
// Bn directory, so B1 has index 0, while the channel helpers want 1.
void* hB(void*, MifLevel* level, int op, MifClient*) {
    uint64_t b = level[1].index; // channel - 1
    uint64_t which = level->index;
    if (b >= kB) return nullptr;
    if (op == MIF_OP_NOTIFY) {
        if (which == B_LINE) return &C.line[b];
        if (which == B_CHARGES) return &C.b_charges[b];
        return nullptr;
    }
    if (op != MIF_OP_READ) return nullptr;
    BCallInfo& info = V.info[b];
    uint8_t id = resourceOf(uint32_t(b + 1));
    uint16_t kind = 0;
    uint8_t channel = 0;
    bool resource = id && BGetResource(id, &kind, &channel);
    switch (which) {
    case B_FRAMING: return text(resource ? mif_framing_name(kind) : "Idle");
    case B_LINE:
        // The low six bits of the channel state must be nonzero as well; a resource alone is not
        // shown as a connection.
        if (!(bch_state(chan_to_slot(uint8_t(b + 1), 0)) & 0x3F) || !resource) return text("Idle");
        return text(channel ? "Connected-In" : "Connected-Out");
    case B_LAYER2: {
        // Looks for the layer 2 instance whose channel key is this resource id; the in_use test
        // keeps out entries that are not in use but still hold a key.
        if (resource)
            for (uint32_t i = 0; i < kL2Instances; ++i)
                if (l2_manager.in_use[i] && l2_manager.block.inst[i].channel_key == id)
                    return text(mif_layer2_name(l2_manager.block.inst[i].b2_code));
        return text("-");
    }
    case B_LAYER3: {
        NL_INSTANCE* nl = resource ? nl_find_instance(id) : nullptr;
        return text(nl ? mif_layer3_name(nl->kind) : "-");
    }
    case B_LINE_TYPE: return text(info.line_type == 1 ? "DialUp" : info.line_type == 2 ? "Leased" : "-");
    case B_REMOTE: return info.remote_address;
    case B_REMOTE_SUB: return info.remote_subaddr;
    case B_LOCAL: return info.local_address;
    case B_LOCAL_SUB: return info.local_subaddr;
    case B_BC: return info.bc;
    case B_HLC: return info.hlc;
    case B_LLC: return info.llc;
    case B_CHARGES: return &info.charges;
    case B_CALL_REF: return &info.call_reference;
    case B_LAST_CAUSE: return &info.last_cause;
    case B_USER_ID: return info.user_id;
    default: return nullptr;
    }
}

// State\Bn\L1 Stats and L2 Stats: parameter = (layer 2 ? 0x100 : 0) | field offset.
void* hBStats(void*, MifLevel* level, int op, MifClient*) {
    // Two levels up, because L1 Stats or L2 Stats lies between Bn and the counter.
    uint64_t b = level[2].index;
    if (b >= kB || op != MIF_OP_READ) return nullptr;
    uint8_t id = resourceOf(uint32_t(b + 1));
    // Cleared first, so an idle channel shows zeros rather than the previous scratch contents.
    scratch.stats = BchStatistics{};
    if (id) {
        if (level->index & 0x100)
            l2_get_statistics(id, &scratch.stats);
        else
            BGetStatistics(id, &scratch.stats);
    }
    // An index of 0x104 would mean layer 2 and byte 4 of the record; the low byte limits offsets
    // to 255.
    return reinterpret_cast<uint8_t*>(&scratch.stats) + (level->index & 0xFF);
}

// Modem data stays in V after the call, so no resource is looked up here. The index is the field
// offset in BModem, and the event field is the one that can be watched.
void* hBModem(void*, MifLevel* level, int op, MifClient*) {
    uint64_t b = level[2].index;
    if (b >= kB) return nullptr;
    if (op == MIF_OP_NOTIFY) return level->index == offsetof(BModem, event) ? &C.b_modem_event[b] : nullptr;
    if (op != MIF_OP_READ) return nullptr;
    return reinterpret_cast<uint8_t*>(&V.modem_b[b]) + level->index;
}

void* hBFax(void*, MifLevel* level, int op, MifClient*) {
    uint64_t b = level[2].index;
    if (b >= kB) return nullptr;
    if (op == MIF_OP_NOTIFY) return level->index == offsetof(BFax, event) ? &C.b_fax_event[b] : nullptr;
    if (op != MIF_OP_READ) return nullptr;
    return reinterpret_cast<uint8_t*>(&V.fax_b[b]) + level->index;
}

// Finds the task serving the channel and queues a clear message for it, so this requests the
// clearing and does not wait for it. With no resource, no such task or no free message, nothing
// happens.
void* xClearCall(void*, MifLevel* level, int op, MifClient*) {
    if (op != MIF_OP_EXECUTE) return nullptr;
    uint64_t b = level[1].index;
    if (b >= kB) return nullptr;
    uint8_t id = resourceOf(uint32_t(b + 1));
    if (!id) return nullptr;
    for (uint16_t i = 0; i < stack_sched.task_count; ++i) {
        StackTask* t = stack_sched.tasks[i];
        if (!t || t->id != id) continue;
        if (MsgBuf* m = msg_alloc_append(&t->input)) {
            // Code and length are set before the task is scheduled, so that it finds a complete
            // message.
            msg_set_code(m, kPcdClearCall);
            msg_set_length(m, 0);
            task_schedule(t);
        }
        break;
    }
    return nullptr;
}

enum ClearGroup : uint64_t { CL_STATISTICS, CL_OUT, CL_IN, CL_MODEM, CL_FAX };

// One handler for the Clear Values commands, told apart by the group in the row's parameter.
// Values are zeroed before the notify calls, so watchers see the zeros.
void* xClearValues(void*, MifLevel* level, int op, MifClient*) {
    if (op != MIF_OP_EXECUTE) return nullptr;
    switch (level->index) {
    case CL_OUT:
        V.out = OutCalls{};
        notify(&C.out_calls);
        notify(&C.out_connected);
        break;
    case CL_IN:
        V.in = InCalls{};
        notify(&C.in_calls);
        notify(&C.in_connected);
        break;
    case CL_MODEM:
        std::memset(V.modem, 0, sizeof V.modem);
        V.modem_event = 0;
        notify(&C.modem_event);
        break;
    case CL_FAX:
        std::memset(V.fax, 0, sizeof V.fax);
        V.fax_event = 0;
        notify(&C.fax_event);
        break;
    // CL_STATISTICS lands here and clears the total charges, not the groups below the Statistics
    // directory.
    default:
        V.charges = 0;
        notify(&C.charges);
        break;
    }
    return nullptr;
}

// Trace: the calling client's own settings.
enum TraceRow : uint64_t { T_BCH, T_AUDIO, T_EYE, T_DEBUG, T_DHW, T_BHW, T_MISC, T_EVENT, T_MAXLEN, T_LOG };

// Returns addresses inside the client's own record for read and write alike, so two clients can
// hold different settings. The engine copies a written value there itself.
void* hTrace(void*, MifLevel* level, int op, MifClient* client) {
    uint64_t which = level->index;
    // The log buffer is shared between clients and is therefore answered before the client test.
    if (which == T_LOG) {
        if (op == MIF_OP_READ) return &mif_trace_desc;
        if (op == MIF_OP_NOTIFY) return &mif_chain_log_buffer;
        return nullptr;
    }
    if (!client) return nullptr;
    if (op == MIF_OP_LOCK) {
        // The slot is the client's position in mif_clients, which gives each client its own
        // markers.
        auto slot = size_t(client - mif_clients);
        return slot < kMifClients && which < std::size(markTrace[0]) ? &markTrace[slot][which] : nullptr;
    }
    if (op != MIF_OP_READ && op != MIF_OP_WRITE) return nullptr;
    switch (which) {
    case T_BCH: return &client->b_ch_enable;
    case T_AUDIO: return &client->audio_ch_enable;
    case T_EYE: return &client->eye_ch_enable;
    case T_DEBUG: return &client->debug_level;
    case T_DHW: return &client->d_hw_txt_mask;
    case T_BHW: return &client->b_hw_txt_mask;
    case T_MISC: return &client->misc_txt_mask;
    case T_EVENT: return &client->event_enable;
    case T_MAXLEN: return &client->max_log_length;
    default: return nullptr;
    }
}

constexpr uint8_t W = MIFA_WRITE;
constexpr uint8_t E = MIFA_EVENTS;

// ---- the tables -----------------------------------------------------------------------------------
StackConfig& cfg = stack_config;
DspModemConfig& mdm = dsp_mgmt.modem;

// Rows with W can be written, the others are read-only. A read-only text can have size 0, because
// its length is taken from the text; a writable one such as CIS needs a size, as mif_write refuses
// longer values.
MifVariable tInfo[] = {
    val("CardType", MIFT_UINT, 2, &cfg.card_type),
    val("ProtocolBuild", MIFT_TEXT, 0, protocolBuild),
    val("DSPCodeBuild", MIFT_TEXT, 0, dspBuild),
    val("PRI", MIFT_BOOL, 1, &cfg.pri),
    hdl("Channels", MIFT_UINT, 1, 0, hSingle, S_CHANNELS),
    hdl("AnalogChannels", MIFT_UINT, 1, 0, hSingle, S_ANALOG),
    val("DSPState", MIFT_BITS, 4, &dsp_mgmt.dsp_state),
    hdl("CIS", MIFT_TEXT, 255, W, hSingle, S_CIS),
};

MifVariable tUsEkts[] = {
    val("CACH Appearances", MIFT_UINT, 1, &cfg.cach_appearances, true),
    val("Force-Alert", MIFT_BOOL, 1, &cfg.force_alert, true),
    val("Key BeginConf", MIFT_HEX, 1, &cfg.key_begin_conf, true),
    val("Key DropConf", MIFT_HEX, 1, &cfg.key_drop_conf, true),
    val("Key VoiceMail", MIFT_HEX, 1, &cfg.key_voice_mail, true),
    val("Key CallTransfer", MIFT_HEX, 1, &cfg.key_call_transfer, true),
    val("Disable AutoSPID", MIFT_BOOL, 1, &cfg.disable_auto_spid, true),
};

MifVariable tLayer1[] = {
    hdl("Part68 Level Lim", MIFT_UINT, 1, W, hSingle, S_PART68),
    val("Conf. AGC Enable", MIFT_BOOL, 1, &confAgcEnable, true),
    val("Conf. AGC MinPart", MIFT_UINT, 2, &confAgcMinPart, true),
    val("Conf. AGC Thresh", MIFT_HEX, 2, &confAgcThresh, true),
    hdl("LI Via Host Mem.", MIFT_BOOL, 1, W, hSingle, S_LI_HOST),
    val("L1HuntGroupConf", MIFT_HEX, 1, &cfg.l1_hunt_group_conf),
};

MifVariable tBLayer1Config[] = {
    val("Disabled DSPs", MIFT_BITS, 4, &dsp_mgmt.disabled, true),
};

MifVariable tProprietary[] = {
    val("Options", MIFT_BITS, 2, &mdm.prop_options, true),
    val("Enabled Mod.", MIFT_BITS, 4, &mdm.prop_enabled_mod, true),
    val("Echo Suppress ms", MIFT_UINT, 2, &mdm.echo_suppress_ms, true),
    val("Preamble Time ms", MIFT_UINT, 2, &mdm.preamble_time_ms, true),
    val("Clean Carrier ms", MIFT_UINT, 2, &mdm.clean_carrier_ms, true),
    val("Validation Chars", MIFT_UINT, 2, &mdm.validation_chars, true),
    [] {
        // hdl sets MIFO_HANDLER, and the numbering is added to it. The count takes the parameter's
        // place, so hAsyncFormat gets the instance less one as index.
        MifVariable r = hdl("Async Format ", MIFT_BITS, 2, W, hAsyncFormat);
        r.options |= MIFO_NUMBERED;
        r.parameter.count = &kAsyncFormats;
        return r;
    }(),
};

MifVariable tModem[] = {
    val("Protocol Neg.", MIFT_BITS, 1, &mdm.protocol_neg, true),
    val("Protocol Opt.", MIFT_BITS, 1, &mdm.protocol_opt, true),
    val("Break Config.", MIFT_UINT, 1, &mdm.break_config, true),
    val("Line Taking Opt.", MIFT_BITS, 1, &mdm.line_taking_opt, true),
    val("Negotiation Mode", MIFT_UINT, 1, &mdm.negotiation_mode, true),
    val("Guard Tone", MIFT_UINT, 1, &mdm.guard_tone, true),
    val("Modulation Opt.", MIFT_BITS, 1, &mdm.modulation_opt, true),
    val("Disabled Mod.", MIFT_BITS, 2, &mdm.disabled_mod, true),
    val("Enabled Mod.", MIFT_BITS, 1, &mdm.enabled_mod, true),
    val("TX Min Speed", MIFT_UINT, 2, &mdm.tx_min_speed, true),
    val("TX Max Speed", MIFT_UINT, 2, &mdm.tx_max_speed, true),
    val("RX Min Speed", MIFT_UINT, 2, &mdm.rx_min_speed, true),
    val("RX Max Speed", MIFT_UINT, 2, &mdm.rx_max_speed, true),
    val("Disabled Symb.", MIFT_BITS, 1, &mdm.disabled_symb, true),
    val("INFO Options", MIFT_BITS, 1, &mdm.info_options, true),
    val("TX Level Adj.", MIFT_UINT, 1, &mdm.tx_level_adj, true),
    val("Speaker Control", MIFT_UINT, 1, &mdm.speaker_control, true),
    val("Speaker Volume", MIFT_UINT, 1, &mdm.speaker_volume, true),
    val("Carrier Wait sec.", MIFT_UINT, 1, &mdm.carrier_wait_sec, true),
    val("Carrier Loss 10th", MIFT_UINT, 1, &mdm.carrier_loss_10th, true),
    val("DCD ON Threshold", MIFT_UINT, 1, &mdm.dcd_on_threshold, true),
    val("Eye Setup", MIFT_HEX, 2, &mdm.eye_setup, true),
    dir("Proprietary", tProprietary),
};

MifVariable tFaxConfig[] = {
    val("Options", MIFT_BITS, 2, &nl_fax_config.options, true),
    val("Max Speed", MIFT_UINT, 2, &nl_fax_config.max_speed, true),
    val("Disabled Res.", MIFT_BITS, 1, &nl_fax_config.disabled_res, true),
    val("Record. Width", MIFT_UINT, 1, &nl_fax_config.record_width, true),
    val("Record. Length", MIFT_UINT, 1, &nl_fax_config.record_length, true),
    val("Scanline Time", MIFT_UINT, 1, &nl_fax_config.scanline_time, true),
    val("TX Level Adj.", MIFT_UINT, 1, &nl_fax_config.tx_level_adj, true),
    val("Disabled Symb.", MIFT_BITS, 1, &nl_fax_config.disabled_symb, true),
    val("INFO Options", MIFT_BITS, 1, &nl_fax_config.info_options, true),
};

MifVariable tV110[] = {
    val("Options", MIFT_BITS, 2, &dsp_mgmt.v110.options, true),
    val("Pure Sync Time", MIFT_UINT, 2, &dsp_mgmt.v110.pure_sync_time, true),
    val("Data Start Delay", MIFT_UINT, 2, &dsp_mgmt.v110.data_start_delay, true),
};

MifVariable tX75[] = {val("Options", MIFT_BITS, 4, &x75Options, true)};
MifVariable tX25[] = {val("Options", MIFT_BITS, 4, &nl_x25_options, true)};

// The first four rows go through hSingle because writing them does more than store a byte; CCBS
// Rel Timer is written in place.
MifVariable tSupplementary[] = {
    hdl("TSC-CR-Value", MIFT_UINT, 1, W, hSingle, S_TSC_VALUE),
    hdl("TSC-CR-Enable", MIFT_BOOL, 1, W, hSingle, S_TSC_ENABLE),
    hdl("use first RDN", MIFT_BOOL, 1, W, hSingle, S_FIRST_RDN),
    hdl("ETSI MWI REG", MIFT_BOOL, 1, W, hSingle, S_MWI_REG),
    val("CCBS Rel Timer", MIFT_UINT, 1, &cfg.ccbs_rel_timer, true),
};

// Sizes limit writes: 32 admits a count byte and 31 characters. TEI and Global-MWI lack W, since
// hSpid has no write for them.
MifVariable tSpid[] = {
    hdl("Automatic TEI", MIFT_BOOL, 1, W, hSpid, SP_AUTO_TEI),
    hdl("TEI", MIFT_UINT, 1, 0, hSpid, SP_TEI),
    hdl("SPID", MIFT_CTEXT, 32, W, hSpid, SP_SPID),
    hdl("Number", MIFT_CTEXT, 24, W, hSpid, SP_NUMBER),
    hdl("Sub-Adr", MIFT_CTEXT, 24, W, hSpid, SP_SUBADR),
    hdl("Global-MWI", MIFT_UINT, 2, 0, hSpid, SP_MWI),
};

MifVariable tConfig[] = {
    dir("US-EKTS", tUsEkts),
    dir("Layer1", tLayer1),
    dir("B-Layer1", tBLayer1Config),
    dir("Modem", tModem),
    dir("FAX", tFaxConfig),
    dir("V.110", tV110),
    dir("X.75", tX75),
    dir("X.25", tX25),
    dir("Supplementary Values", tSupplementary),
    hdl("Protocol", MIFT_UINT, 1, 0, hSingle, S_PROTOCOL),
    val("Version", MIFT_UINT, 1, &cfg.version, true),
    val("DID-Length", MIFT_UINT, 1, &cfg.did_length, true),
    val("Ringertone", MIFT_BOOL, 1, &cfg.ringertone, true),
    val("Alert-Timeout", MIFT_UINT, 2, &cfg.alert_timeout, true),
    val("Redial-Timeout", MIFT_UINT, 2, &cfg.redial_timeout, true),
    val("Redial-Attempts", MIFT_UINT, 1, &cfg.redial_attempts, true),
    val("NT", MIFT_BOOL, 1, &cfg.nt),
    val("PRI", MIFT_BOOL, 1, &cfg.pri),
    val("GlobalCRs", MIFT_BOOL, 1, &cfg.global_crs, true),
    val("NoOrderCheck", MIFT_BOOL, 1, &cfg.no_order_check, true),
    val("NT-2", MIFT_BOOL, 1, &cfg.nt2, true),
    val("UnChBMask", MIFT_BITS, 4, &cfg.unch_bmask),
    val("CardType", MIFT_UINT, 2, &cfg.card_type),
    val("SerialNumber", MIFT_UINT, 4, &cfg.serial_number),
    val("DSPState", MIFT_BITS, 4, &dsp_mgmt.dsp_state),
    numberedDir("SPID-", tSpid, &kSpidCount),
    val("L2LinkCount", MIFT_UINT, 1, &cfg.l2_link_count, true),
    val("CPN-Length", MIFT_UINT, 1, &cfg.cpn_length, true),
    val("BChannelCount", MIFT_UINT, 1, &BChannelCount),
};

MifVariable tOutCalls[] = {
    evt("Calls", MIFT_UINT, 4, &V.out.calls, &C.out_calls),
    evt("Connected", MIFT_UINT, 4, &V.out.connected, &C.out_connected),
    val("User Busy", MIFT_UINT, 4, &V.out.user_busy),
    val("No Answer", MIFT_UINT, 4, &V.out.no_answer),
    val("Wrong Number", MIFT_UINT, 4, &V.out.wrong_number),
    val("Call Rejected", MIFT_UINT, 4, &V.out.call_rejected),
    val("Other Failures", MIFT_UINT, 4, &V.out.other),
    exec("Clear Values", xClearValues, CL_OUT),
};

MifVariable tInCalls[] = {
    evt("Calls", MIFT_UINT, 4, &V.in.calls, &C.in_calls),
    evt("Connected", MIFT_UINT, 4, &V.in.connected, &C.in_connected),
    val("User Busy", MIFT_UINT, 4, &V.in.user_busy),
    val("Call Rejected", MIFT_UINT, 4, &V.in.call_rejected),
    val("Wrong Number", MIFT_UINT, 4, &V.in.wrong_number),
    val("Incompatible Dst", MIFT_UINT, 4, &V.in.incompatible),
    val("Out of Order", MIFT_UINT, 4, &V.in.out_of_order),
    val("Ignored", MIFT_UINT, 4, &V.in.ignored),
    exec("Clear Values", xClearValues, CL_IN),
};

// Frame counters: {X-Frames, X-Bytes, X-Errors, R-Frames, R-Bytes, R-Errors}.
#define MIF_COUNTERS(rec)                                          \
    {                                                              \
        val("X-Frames", MIFT_UINT, 4, &(rec).tx_frames),           \
        val("X-Bytes", MIFT_UINT, 4, &(rec).tx_bytes),             \
        val("X-Errors", MIFT_UINT, 2, &(rec).tx_errors),           \
        val("R-Frames", MIFT_UINT, 4, &(rec).rx_frames),           \
        val("R-Bytes", MIFT_UINT, 4, &(rec).rx_bytes),             \
        val("R-Errors", MIFT_UINT, 2, &(rec).rx_errors),           \
    }
MifVariable tDLayer1[] = MIF_COUNTERS(bch_counters.d);
MifVariable tBLayer1Stats[] = MIF_COUNTERS(bch_counters.b);
MifVariable tDLayer2[] = MIF_COUNTERS(l2_manager.d);
MifVariable tBLayer2[] = MIF_COUNTERS(l2_manager.b);
#undef MIF_COUNTERS

MifVariable tModemStats[] = {
    val("Disc Normal", MIFT_UINT, 4, &V.modem[MD_NORMAL]),
    val("Disc Busy Tone", MIFT_UINT, 4, &V.modem[MD_BUSY]),
    val("Disc Congestion", MIFT_UINT, 4, &V.modem[MD_CONGESTION]),
    val("Disc Carr. Wait", MIFT_UINT, 4, &V.modem[MD_CARR_WAIT]),
    val("Disc Trn Timeout", MIFT_UINT, 4, &V.modem[MD_TRN_TIMEOUT]),
    val("Disc Incompat.", MIFT_UINT, 4, &V.modem[MD_INCOMPAT]),
    val("Disc Frame Rej.", MIFT_UINT, 4, &V.modem[MD_FRAME_REJ]),
    val("Disc V42bis", MIFT_UINT, 4, &V.modem[MD_V42BIS]),
    val("Disc Unspecified", MIFT_UINT, 4, &V.modem[MD_UNSPECIFIED]),
    exec("Clear Values", xClearValues, CL_MODEM),
};

const char* const kFaxDiscNames[FD_COUNT] = {
    "Disc Normal", "Disc No Energy", "Disc Peer No FAX", "Disc Not Ident.", "Disc No Response", "Disc Retries",
    "Disc Unexp. Msg.", "Disc No Polling.", "Disc Training", "Disc Unexpected", "Disc Application",
    "Disc Incompat.", "Disc No Command", "Disc Long Msg", "Disc Supervisor", "Disc SUB SEP PWD", "Disc Invalid Msg",
    "Disc Page Coding", "Disc App Timeout", "Disc Mark React.", "Disc Trn Timeout", "Disc Unexp. V.21",
    "Disc Prim CTS ON", "Disc Turnaroundp", "Disc Incompatib.", "Disc Peer ECM Bug", "Disc Unspecified",
};

// Filled by tablesReady at start-up; the extra row is for the clear command. tStatistics takes its
// address before that, which is fine because the array does not move.
MifVariable tFaxStats[FD_COUNT + 1] = {};

MifVariable tStatistics[] = {
    dir("Outgoing Calls", tOutCalls),
    dir("Incoming Calls", tInCalls),
    dir("D-Layer1", tDLayer1),
    dir("B-Layer1", tBLayer1Stats),
    dir("D-Layer2", tDLayer2),
    dir("B-Layer2", tBLayer2),
    dir("Modem", tModemStats),
    dir("FAX", tFaxStats),
    evt("Charges", MIFT_UINT, 4, &V.charges, &C.charges),
    exec("Clear Values", xClearValues, CL_STATISTICS),
};

// The last number is the driver's value code and need not follow the row order; it also indexes
// markCodec and decides in codecRowAvailable whether the row is shown.
MifVariable tCodec[] = {
    hdl("Mic Volume HdSet", MIFT_UINT, 2, W, hCodec, 0),
    hdl("Spk Volume HdSet", MIFT_UINT, 2, W, hCodec, 3),
    hdl("Mic Volume HFree", MIFT_UINT, 2, W, hCodec, 1),
    hdl("Spk Volume HFree", MIFT_UINT, 2, W, hCodec, 4),
    hdl("Spk Volume LoudH", MIFT_UINT, 2, W, hCodec, 9),
    hdl("Transmit Volume", MIFT_UINT, 2, W, hCodec, 2),
    hdl("Receiver Volume", MIFT_UINT, 2, W, hCodec, 5),
    hdl("Sidetone Gain", MIFT_UINT, 2, W, hCodec, 6),
    hdl("Ring Volume Ext", MIFT_UINT, 2, W, hCodec, 7),
    hdl("Ring Melody", MIFT_UINT, 2, W, hCodec, 8),
    hdl("IntrTone Volume", MIFT_UINT, 2, W, hCodec, 12),
    hdl("IntrTone Melody", MIFT_UINT, 2, W, hCodec, 11),
    hdl("Muting on/off", MIFT_UINT, 2, W, hCodec, 10),
    hdl("HdSet 1 Status", MIFT_TEXT, 0, E, hCodec, CD_STATUS_HDSET1),
    hdl("HdSet 1 Hook Emu", MIFT_UINT, 2, W, hCodec, 20),
    hdl("Ext Mic Status", MIFT_TEXT, 0, E, hCodec, CD_STATUS_EXTMIC),
    hdl("Ext Mic Hook Emu", MIFT_UINT, 2, W, hCodec, 21),
    hdl("HdSet 2 Status", MIFT_TEXT, 0, E, hCodec, CD_STATUS_HDSET2),
    hdl("HdSet 2 Hook Emu", MIFT_UINT, 2, W, hCodec, 22),
    hdl("Switch Status", MIFT_TEXT, 0, E, hCodec, CD_SWITCH_STATUS),
    [] {
        MifVariable r = exec("Switch Hdset/Ext", hCodec, CD_SWITCH);
        // With the handler option a listing asks hCodec first, so the command is hidden when the
        // codec kind lacks it.
        r.options = MIFO_HANDLER;
        return r;
    }(),
    hdl("Mic Vol 2 HdSet", MIFT_UINT, 2, W, hCodec, 13),
    hdl("Spk Vol 2 HdSet", MIFT_UINT, 2, W, hCodec, 14),
    hdl("Transmit Vol 2", MIFT_UINT, 2, W, hCodec, 15),
    hdl("Receiver Vol 2", MIFT_UINT, 2, W, hCodec, 16),
    hdl("Sidetone Gain 2", MIFT_UINT, 2, W, hCodec, 17),
    hdl("IntrTone Vol 2", MIFT_UINT, 2, W, hCodec, 19),
    hdl("Muting 2 on/off", MIFT_UINT, 2, W, hCodec, 18),
    hdl("Micro Voltage", MIFT_HEX, 2, W, hCodec, 23),
};

MifVariable tBLayer1State[] = {
    val("Total DSPs", MIFT_BITS, 4, &dsp_mgmt.dsp_state),
    val("Assigned DSPs", MIFT_BITS, 4, &dsp_mgmt.assigned),
    val("Reanimated DSPs", MIFT_BITS, 4, &dsp_mgmt.reanimated),
    val("OutOfService DSPs", MIFT_BITS, 4, &dsp_mgmt.out_of_service),
};

#define MIF_BSTATS(layer2)                                                                          \
    {                                                                                               \
        hdl("X-Frames", MIFT_UINT, 4, 0, hBStats, (layer2) | offsetof(BchStatistics, tx_frames)),   \
        hdl("X-Bytes", MIFT_UINT, 4, 0, hBStats, (layer2) | offsetof(BchStatistics, tx_bytes)),     \
        hdl("X-Errors", MIFT_UINT, 2, 0, hBStats, (layer2) | offsetof(BchStatistics, tx_errors)),   \
        hdl("R-Frames", MIFT_UINT, 4, 0, hBStats, (layer2) | offsetof(BchStatistics, rx_frames)),   \
        hdl("R-Bytes", MIFT_UINT, 4, 0, hBStats, (layer2) | offsetof(BchStatistics, rx_bytes)),     \
        hdl("R-Errors", MIFT_UINT, 2, 0, hBStats, (layer2) | offsetof(BchStatistics, rx_errors)),   \
    }
MifVariable tBL1Stats[] = MIF_BSTATS(0);
MifVariable tBL2Stats[] = MIF_BSTATS(0x100);
#undef MIF_BSTATS

MifVariable tBModem[] = {
    hdl("Event", MIFT_UINT, 1, E, hBModem, offsetof(BModem, event)),
    hdl("Norm", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, norm)),
    hdl("Options", MIFT_BITS, 2, 0, hBModem, offsetof(BModem, options)),
    hdl("TX Speed", MIFT_UINT, 4, 0, hBModem, offsetof(BModem, tx_speed)),
    hdl("RX Speed", MIFT_UINT, 4, 0, hBModem, offsetof(BModem, rx_speed)),
    hdl("Roundtrip ms", MIFT_UINT, 2, 0, hBModem, offsetof(BModem, roundtrip)),
    hdl("Symbol Rate", MIFT_UINT, 2, 0, hBModem, offsetof(BModem, symbol_rate)),
    hdl("RX Level dBm", MIFT_INT, 1, 0, hBModem, offsetof(BModem, rx_level)),
    hdl("Echo Level dBm", MIFT_INT, 1, 0, hBModem, offsetof(BModem, echo_level)),
    hdl("SNR dB", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, snr)),
    hdl("MAE", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, mae)),
    hdl("Local Retrains", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, local_retrains)),
    hdl("Remote Retrains", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, remote_retrains)),
    hdl("Local Resyncs", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, local_resyncs)),
    hdl("Remote Resyncs", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, remote_resyncs)),
    hdl("Disc Reason", MIFT_UINT, 1, 0, hBModem, offsetof(BModem, disc_reason)),
};

MifVariable tBFax[] = {
    hdl("Event", MIFT_UINT, 1, E, hBFax, offsetof(BFax, event)),
    hdl("Page Counter", MIFT_UINT, 2, 0, hBFax, offsetof(BFax, page_counter)),
    hdl("Features", MIFT_BITS, 2, 0, hBFax, offsetof(BFax, features)),
    hdl("Station ID", MIFT_CTEXT, 0, 0, hBFax, offsetof(BFax, station_id)),
    hdl("Subaddress", MIFT_CTEXT, 0, 0, hBFax, offsetof(BFax, subaddress)),
    hdl("Password", MIFT_CTEXT, 0, 0, hBFax, offsetof(BFax, password)),
    hdl("Speed", MIFT_UINT, 2, 0, hBFax, offsetof(BFax, speed)),
    hdl("Resolution", MIFT_BITS, 1, 0, hBFax, offsetof(BFax, resolution)),
    hdl("Paper Width", MIFT_UINT, 1, 0, hBFax, offsetof(BFax, paper_width)),
    hdl("Paper Length", MIFT_UINT, 1, 0, hBFax, offsetof(BFax, paper_length)),
    hdl("Scanline Time", MIFT_UINT, 1, 0, hBFax, offsetof(BFax, scanline_time)),
    hdl("Disc Reason", MIFT_UINT, 1, 0, hBFax, offsetof(BFax, disc_reason)),
};

// Size 0 is enough for texts and counted values, whose length comes with the data; numeric rows
// must give the exact width of the field.
MifVariable tB[] = {
    hdl("Framing", MIFT_TEXT, 0, 0, hB, B_FRAMING),
    hdl("Line", MIFT_TEXT, 0, E, hB, B_LINE),
    hdl("Layer2", MIFT_TEXT, 0, 0, hB, B_LAYER2),
    hdl("Layer3", MIFT_TEXT, 0, 0, hB, B_LAYER3),
    hdl("Line Type", MIFT_TEXT, 0, 0, hB, B_LINE_TYPE),
    hdl("Remote Address", MIFT_CTEXT, 0, 0, hB, B_REMOTE),
    hdl("Remote SubAddr", MIFT_CTEXT, 0, 0, hB, B_REMOTE_SUB),
    hdl("Local Address", MIFT_CTEXT, 0, 0, hB, B_LOCAL),
    hdl("Local SubAddr", MIFT_CTEXT, 0, 0, hB, B_LOCAL_SUB),
    hdl("BC", MIFT_CELEM, 0, 0, hB, B_BC),
    hdl("HLC", MIFT_CELEM, 0, 0, hB, B_HLC),
    hdl("LLC", MIFT_CELEM, 0, 0, hB, B_LLC),
    hdl("Charges", MIFT_UINT, 4, E, hB, B_CHARGES),
    hdl("Call Reference", MIFT_HEX, 2, 0, hB, B_CALL_REF),
    hdl("Last Disc Cause", MIFT_HEX, 1, 0, hB, B_LAST_CAUSE),
    hdl("User ID", MIFT_CTEXT, 0, 0, hB, B_USER_ID),
    dir("L1 Stats", tBL1Stats),
    dir("L2 Stats", tBL2Stats),
    dir("Modem", tBModem),
    dir("FAX", tBFax),
    exec("Clear Call", xClearCall),
};

// The numbered directory B stands beside names that begin with B, which works because mif_find
// wants a digit after a numbered name.
MifVariable tState[] = {
    hdl("Layer1", MIFT_TEXT, 0, E, hSingle, S_LAYER1),
    [] {
        MifVariable r = hdl("Layer2 No", MIFT_STATE, 1, E, hLayer2No);
        r.options |= MIFO_NUMBERED;
        r.parameter.count = &layer2Count;
        return r;
    }(),
    numberedDir("CODEC ", tCodec, &codecCount),
    dir("B-Layer1", tBLayer1State),
    evt("Modem Event", MIFT_UINT, 1, &V.modem_event, &C.modem_event),
    evt("FAX Event", MIFT_UINT, 1, &V.fax_event, &C.fax_event),
    evt("B Event", MIFT_UINT, 1, &V.b_event, &C.b_event),
    numberedDir("B", tB, &kBCount),
};

MifVariable tTrace[] = {
    hdl("B-Ch# Enable", MIFT_BITS, 4, W, hTrace, T_BCH),
    hdl("AudioCh# Enable", MIFT_BITS, 4, W, hTrace, T_AUDIO),
    hdl("EyeCh# Enable", MIFT_BITS, 4, W, hTrace, T_EYE),
    hdl("Debug Level", MIFT_HEX, 2, W, hTrace, T_DEBUG),
    hdl("D-HW Txt Mask", MIFT_BITS, 4, W, hTrace, T_DHW),
    hdl("B-HW Txt Mask", MIFT_BITS, 4, W, hTrace, T_BHW),
    hdl("Misc Txt Mask", MIFT_BITS, 4, W, hTrace, T_MISC),
    hdl("Event Enable", MIFT_BITS, 2, W, hTrace, T_EVENT),
    hdl("Max Log Length", MIFT_UINT, 2, W, hTrace, T_MAXLEN),
    hdl("Log Buffer", MIFT_TRACE, 0, E, hTrace, T_LOG),
};

MifVariable tTest[] = {val("Loopback", MIFT_BOOL, 1, &cfg.loopback, true)};

MifVariable tRoot[] = {
    val("MIF Version", MIFT_HEX, 4, const_cast<uint32_t*>(&kMifVersion)),
    val("Build", MIFT_TEXT, 0, protocolBuild),
    evt("Events Down", MIFT_UINT, 1, &mif_events_down, &mif_chain_events_down),
    dir("Info", tInfo),
    dir("Config", tConfig),
    dir("Statistics", tStatistics),
    dir("State", tState),
    dir("Trace", tTrace),
    dir("Test", tTest),
};

struct TableRef {
    MifVariable* rows;
    size_t count;
};
#define MIF_TABLE(t) TableRef{t, std::size(t)}
// A table left out of this list would get no MIFO_LAST, and the engine would run past its end.
// mif_vars_init also uses the list to clear the markers kept in rows.
const TableRef kTables[] = {
    MIF_TABLE(tInfo), MIF_TABLE(tUsEkts), MIF_TABLE(tLayer1), MIF_TABLE(tBLayer1Config), MIF_TABLE(tProprietary),
    MIF_TABLE(tModem), MIF_TABLE(tFaxConfig), MIF_TABLE(tV110), MIF_TABLE(tX75), MIF_TABLE(tX25),
    MIF_TABLE(tSupplementary), MIF_TABLE(tSpid), MIF_TABLE(tConfig), MIF_TABLE(tOutCalls), MIF_TABLE(tInCalls),
    MIF_TABLE(tDLayer1), MIF_TABLE(tBLayer1Stats), MIF_TABLE(tDLayer2), MIF_TABLE(tBLayer2), MIF_TABLE(tModemStats),
    MIF_TABLE(tFaxStats), MIF_TABLE(tStatistics), MIF_TABLE(tCodec), MIF_TABLE(tBLayer1State), MIF_TABLE(tBL1Stats),
    MIF_TABLE(tBL2Stats), MIF_TABLE(tBModem), MIF_TABLE(tBFax), MIF_TABLE(tB), MIF_TABLE(tState), MIF_TABLE(tTrace),
    MIF_TABLE(tTest), MIF_TABLE(tRoot),
};
#undef MIF_TABLE

// Completes the tables: the fax counters from their names, the last-row marks.
bool tablesReady = [] {
    for (uint32_t i = 0; i < FD_COUNT; ++i) tFaxStats[i] = val(kFaxDiscNames[i], MIFT_UINT, 4, &V.fax[i]);
    tFaxStats[FD_COUNT] = exec("Clear Values", xClearValues, CL_FAX);
    // The mark is added, not assigned, since the last row can already carry a handler option.
    for (const TableRef& t : kTables) t.rows[t.count - 1].options |= MIFO_LAST;
    return true;
}();

void copyText(char* dst, const char* src) {
    std::strncpy(dst, src ? src : "", kTextMax - 1);
    dst[kTextMax - 1] = 0;
}

// Maps a reported reason to its counter. Unlisted codes, 0 among them, fall under Unspecified
// rather than being dropped.
uint8_t modemDiscIndex(uint8_t reason) {
    switch (reason) {
    case 1: return MD_BUSY;
    case 2: return MD_CONGESTION;
    case 3: return MD_INCOMPAT;
    case 5: return MD_TRN_TIMEOUT;
    case 6: return MD_CARR_WAIT;
    case 9: return MD_FRAME_REJ;
    case 10: return MD_V42BIS;
    case 4: case 7: case 8: return MD_NORMAL;
    default: return MD_UNSPECIFIED;
    }
}

// Folds the fax reasons into fewer counters: 2, 3 and 25, for instance, count as No Response. New
// codes land in Unspecified until they are added here.
uint8_t faxDiscIndex(uint8_t r) {
    switch (r) {
    case 0: return FD_NORMAL;
    case 1: return FD_NO_ENERGY;
    case 2: case 3: case 25: case 26: case 29: case 30: case 31: case 32: return FD_NO_RESPONSE;
    case 4: return FD_RETRIES;
    case 5: return FD_UNEXP_MSG;
    case 6: case 11: return FD_UNEXPECTED;
    case 7: return FD_NO_POLLING;
    case 8: case 9: return FD_TRAINING;
    case 10: case 37: case 38: case 39: return FD_PAGE_CODING;
    case 12: return FD_APPLICATION;
    case 13: case 14: return FD_INCOMPAT;
    case 15: case 16: case 23: case 24: case 27: case 28: return FD_NO_COMMAND;
    case 17: case 18: case 21: return FD_LONG_MSG;
    case 19: return FD_PEER_NO_FAX;
    case 20: return FD_SUPERVISOR;
    case 33: case 34: case 35: return FD_SUB_SEP_PWD;
    case 36: return FD_INVALID_MSG;
    case 40: return FD_APP_TIMEOUT;
    case 41: return FD_MARK_REACT;
    case 42: return FD_TRN_TIMEOUT;
    case 43: return FD_UNEXP_V21;
    case 44: return FD_PRIM_CTS_ON;
    case 45: return FD_TURNAROUND;
    case 46: return FD_INCOMPATIB;
    case 47: return FD_PEER_ECM_BUG;
    case 48: return FD_NOT_IDENT;
    default: return FD_UNSPECIFIED;
    }
}

// A counted text of the fax record at `pos` (at most 20 characters kept);
// empty when it does not lie inside the bytes read.
void faxText(uint8_t* dst, const uint8_t* rec, uint32_t read, uint32_t pos, uint32_t length) {
    std::memset(dst, 0, 21);
    // Testing against read - pos instead of adding pos and length avoids wraparound. With read 40,
    // pos 37 and length 4 the text is refused, since 3 bytes remain.
    if (pos > read || length > read - pos) return;
    uint32_t n = length < 20 ? length : 20;
    dst[0] = uint8_t(n);
    std::memcpy(dst + 1, rec + pos, n);
}

// Built from single bytes, so the field may be unaligned and the host's byte order does not
// matter.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// ---- names ----------------------------------------------------------------------------------------
const char* mif_framing_name(uint16_t kind) {
    static const char* const tableD[16] = {"Idle", "-", "Codec", "Extern", "V.110 HDLC", "V.110 ASYNC", "V.110 COM",
                                           "Fax", "Modem ASYNC", "Modem HDLC", "Modem ASYNC-HDLC",
                                           "V.110 ASYNC-HDLC", "Voice", "-", "-", "-"};
    static const char* const tableA[16] = {"HDLC 64k", "HDLC 56k", "Transparent", "-", "HDLC 128k", "HDLC 128k",
                                           "Transp. DTMF", "Transp. DTMF VI", "Transp. DTMF VL", "Transparent VL",
                                           "HDLC 64k VI", "HDLC 56k VI", "-", "-", "-", "SIG"};
    static const char* const tableB[16] = {
        "V.110 ASYNC 24000 bit/s", "V.110 ASYNC 600 bit/s", "V.110 ASYNC 1200 bit/s", "V.110 ASYNC 2400 bit/s",
        "V.110 ASYNC 4800 bit/s", "V.110 ASYNC 9600 bit/s", "V.110 ASYNC 19200 bit/s", "V.110 ASYNC 38400 bit/s",
        "V.110 ASYNC 48000 bit/s", "V.110 ASYNC 56000 bit/s", "V.110 ASYNC 7200 bit/s", "V.110 ASYNC 14400 bit/s",
        "V.110 ASYNC 28800 bit/s", "V.110 ASYNC 12000 bit/s", "V.110 ASYNC 1200/75 bit/s",
        "V.110 ASYNC 75/1200 bit/s"};
    static const char* const tableC[16] = {"Transp. LEC", "Transp. LEC VI", "Transp. LEC VL", "RTP", "RTP VI",
                                           "RTP VL", "Transp. Tone", "Transp. Tone VI", "Transp. Tone VL", "PIAFS",
                                           "-", "-", "-", "-", "-", "-"};
    uint8_t k = uint8_t(kind);
    switch (k & 0xF0) {
    case 0x10: return tableA[k & 0x0F];
    case 0x50: return tableB[k & 0x0F];
    case 0xD0: return tableC[k & 0x0F];
    default: return tableD[k >> 4];
    }
}

const char* mif_layer2_name(uint8_t code) {
    static const char* const names[30] = {
        "-", "X.75", "Transparent", "Transparent", "SDLC", "X.75", "LAPD", "LAPB", "V.120", "V.42",
        "V.42", "AT Parser", "X.75/V.42bis", "RTP", "RTP", "V.120", "-", "-", "-", "-",
        "-", "-", "-", "-", "-", "-", "-", "-", "-", "PIAFS"};
    return code < 30 ? names[code] : "-";
}

const char* mif_layer3_name(uint8_t kind) {
    static const char* const names[7] = {"PIAFS", "T.70NL", "X.25PLP", "T.70NLX", "Transparent", "ISO8208", "T.30"};
    return kind < 7 ? names[kind] : "-";
}

// Turns the code in the high half of byte11 into 0, 5, 10, 20 or 40. byte2 shifts some codes by
// one step: code 2 gives 10 when byte2 is 0, but 5 when it is 1.
uint8_t mif_scanline_time(uint8_t byte11, uint8_t byte2) {
    int c = byte11 >> 4;
    int a = 0;
    if ((byte2 & 0x06) && c >= 11 && c <= 15)
        a = 1;
    else if (!(byte2 & 0x06) && !(byte2 & 0x11) &&
             (c == 2 || c == 4 || c == 6 || c == 10 || c == 12 || c == 14))
        a = -1;
    // The value 40 is halved s times, and an s of 4 or more gives 0. Code 7 leads to s = 0 and 40,
    // code 0 to s = 4 and 0.
    int s = (((8 - (c & 7)) >> 1) + a) & 0x1F;
    return uint8_t(5 * (s < 4 ? 8 >> s : 0));
}

// ---- the tree -------------------------------------------------------------------------------------
const MifVariable* mif_root() {
    (void)tablesReady;
    return tRoot;
}

bool mif_is_trace_row(const MifVariable* r) {
    return r == &tTrace[T_LOG];
}

// Resets counters, states, chains and markers, but leaves configuration values, codec registration
// and the CIS pointer as they are. The chain heads are just cleared, so nodes still on them are
// not returned to the pool here.
void mif_vars_init() {
    V = Values{};
    C = Chains{};
    mif_chain_events_down = nullptr;
    mif_chain_log_buffer = nullptr;
    // Plain rows carry their marker in themselves, so the tables are walked; the arrays below hold
    // the markers of handler rows.
    for (const TableRef& t : kTables)
        for (size_t i = 0; i < t.count; ++i) t.rows[i].reserved36 = 0;
    std::memset(markSingle, 0, sizeof markSingle);
    std::memset(markSpid, 0, sizeof markSpid);
    std::memset(markAsync, 0, sizeof markAsync);
    std::memset(markTrace, 0, sizeof markTrace);
    std::memset(markCodec, 0, sizeof markCodec);
    copyText(protocolBuild, protocolBuildSource);
    copyText(dspBuild, dspBuildSource);
    layer2Count = dl_link_count();
}

void mif_set_build_texts(const char* protocol, const char* dsp) {
    protocolBuildSource = protocol ? protocol : "";
    dspBuildSource = dsp ? dsp : "";
    copyText(protocolBuild, protocolBuildSource);
    copyText(dspBuild, dspBuildSource);
}

void mif_set_cis(const uint8_t* tuples, uint32_t length) {
    cisTuples = tuples;
    cisLength = tuples ? length : 0;
}

// Level 1 turns the flag on, 0 follows the configured default, other values turn it off. The
// result depends on part68_default, so call this again when that changes.
void mif_part68_derive() {
    mif_part68_flag = mif_part68_level_lim == 1 || (mif_part68_level_lim == 0 && stack_config.part68_default) ? 1 : 0;
}

// ---- updates ---------------------------------------------------------------------------------------
void mif_l1_state(uint8_t state) {
    V.l1_state = state;
    notify(&C.layer1);
}

namespace {
// A new call starts with zero charges on its channel, while the total in V.charges goes on. A call
// with no pcd record or a channel outside the tree is passed over.
void clearCallCharges(const cr_proc* cr) {
    if (!cr || !cr->pcd) return;
    if (uint8_t ch = chanOfSlot(cr->pcd->timeslot)) V.info[ch - 1].charges = 0;
}
} // namespace

void mif_count_out_call(void* crProc) {
    clearCallCharges(static_cast<const cr_proc*>(crProc));
    ++V.out.calls;
    notify(&C.out_calls);
}

void mif_count_in_call(void* crProc) {
    clearCallCharges(static_cast<const cr_proc*>(crProc));
    ++V.in.calls;
    notify(&C.in_calls);
}

void mif_count_out_connected() {
    ++V.out.connected;
    notify(&C.out_connected);
}

void mif_count_in_connected() {
    ++V.in.connected;
    notify(&C.in_connected);
}

void mif_count_out_failure(void* crProc) {
    const auto* cr = static_cast<const cr_proc*>(crProc);
    // Counts a failure just when a cause was recorded and the call is in a state below 6 or in 17;
    // a failure in state 10, for example, is not counted.
    if (!cr || !cr->failure_recorded || !(cr->state < 6 || cr->state == 17)) return;
    switch (cr->failure_cause) {
    // The causes carry bit 7: 0x91 is 0x80 plus 17. An unlisted cause goes to Other Failures.
    case 0x81: case 0x82: case 0x83: case 0x96: case 0x9C: ++V.out.wrong_number; break;
    case 0x91: ++V.out.user_busy; break;
    case 0x92: case 0x93: ++V.out.no_answer; break;
    case 0x95: ++V.out.call_rejected; break;
    default: ++V.out.other; break;
    }
}

// Unlike outgoing failures, a cause not listed here is not counted; 0 counts as ignored. These
// counters change without a notify.
void mif_count_in_failure(uint8_t cause) {
    switch (cause) {
    case 0x00: ++V.in.ignored; break;
    case 0x91: ++V.in.user_busy; break;
    case 0x95: ++V.in.call_rejected; break;
    case 0x9B: ++V.in.out_of_order; break;
    case 0x9C: ++V.in.wrong_number; break;
    case 0xD8: ++V.in.incompatible; break;
    default: break;
    }
}

void mif_add_charges(uint8_t slot, int32_t units) {
    // The cast makes negative units subtract modulo 2^32: 10 plus -3 gives 7.
    V.charges += uint32_t(units);
    if (uint8_t ch = chanOfSlot(slot)) {
        V.info[ch - 1].charges += uint32_t(units);
        notify(&C.b_charges[ch - 1]);
    }
    notify(&C.charges);
}

// Refreshes the channel's call record from the pcd and announces it. The fields are rewritten
// together, so values the pcd no longer has disappear.
void mif_update_call_info(void* pcdRecord) {
    const auto* pcd = static_cast<const pc_d*>(pcdRecord);
    if (!pcd) return;
    uint8_t ch = chanOfSlot(pcd->timeslot);
    if (!ch) return;
    BCallInfo& info = V.info[ch - 1];
    // Saved around the refill because the leased branch clears the record, charges included.
    uint32_t charges = info.charges;
    if (pcd->flags & kPcdLeasedLine) {
        info = BCallInfo{};
        info.line_type = 2;
    } else {
        // 1 is shown as DialUp and requires a call that has left state 0; 0 is shown as a dash.
        info.line_type = pcd->cr && pcd->cr->state != 0 ? 1 : 0;
        info.call_reference = pcd->cr ? pcd->cr->call_reference : 0;
        info.last_cause = pcd->last_cause;
        copyCounted(info.bc, sizeof info.bc, pcd->bc);
        copyCounted(info.hlc, sizeof info.hlc, pcd->hlc);
        copyCounted(info.llc, sizeof info.llc, pcd->llc);
        copyCounted(info.user_id, sizeof info.user_id, pcd->user_id);
        copyDigits(info.remote_address, 47, pcd->remote_number, sizeof pcd->remote_number);
        copyDigits(info.remote_subaddr, 23, pcd->remote_subaddr, sizeof pcd->remote_subaddr);
        copyDigits(info.local_address, 23, pcd->local_number, sizeof pcd->local_number);
        copyDigits(info.local_subaddr, 23, pcd->local_subaddr, sizeof pcd->local_subaddr);
    }
    info.charges = charges;
    // A call change makes the last modem and fax events stale, so both go back to 0, without a
    // notify.
    V.modem_b[ch - 1].event = 0;
    V.fax_b[ch - 1].event = 0;
    // B Event holds the number of the channel that changed last. It is set before the notify, so
    // the watcher can tell which Bn to read.
    V.b_event = ch;
    notify(&C.line[ch - 1]);
    notify(&C.b_event);
}

void mif_notify_call_info(void* pcdRecord) {
    const auto* pcd = static_cast<const pc_d*>(pcdRecord);
    if (!pcd) return;
    uint8_t ch = chanOfSlot(pcd->timeslot);
    if (!ch) return;
    V.b_event = ch;
    notify(&C.b_event);
}

// An empty record is taken as a disconnect: it is counted under its reason and stored as event 3.
// A record with data is stored as event 1.
void mif_update_modem_info(uint8_t sigId, const uint8_t* info, uint16_t length, uint8_t reason) {
    if (!info) length = 0;
    // Counted before the channel lookup, so disconnects outside the tree's channels are in the
    // totals too.
    if (length == 0) ++V.modem[modemDiscIndex(reason)];
    uint8_t ch = chanOfSigId(sigId);
    if (!ch) return;
    BModem& m = V.modem_b[ch - 1];
    m.disc_reason = reason;
    uint32_t L = length;
    // Bytes 6 to 9 give a common speed; longer records replace it below with separate send and
    // receive speeds.
    if (L >= 10) {
        m.norm = info[3];
        m.options = le16(info + 4);
        m.tx_speed = m.rx_speed = le32(info + 6);
    } else {
        m.norm = 0;
        m.options = 0;
        m.tx_speed = m.rx_speed = 0;
    }
    // Cleared first because a short record may stop before these fields; values from an earlier
    // record would otherwise remain.
    m.roundtrip = 0;
    m.symbol_rate = 0;
    m.rx_level = m.echo_level = 0;
    m.snr = m.mae = 0;
    m.local_retrains = m.remote_retrains = m.local_resyncs = m.remote_resyncs = 0;
    // Each test asks for the end of its field: roundtrip takes bytes 10 and 11, so 12 bytes are
    // needed. A short record thus fills what it has and leaves the rest at 0.
    if (L >= 12) m.roundtrip = le16(info + 10);
    if (L >= 16) m.tx_speed = le32(info + 12);
    if (L >= 20) m.rx_speed = le32(info + 16);
    if (L >= 26) m.symbol_rate = le16(info + 24);
    if (L >= 27) m.rx_level = int8_t(info[26]);
    if (L >= 28) m.echo_level = int8_t(info[27]);
    if (L >= 29) m.snr = info[28];
    if (L >= 30) m.mae = info[29];
    if (L >= 31) m.local_retrains = info[30];
    if (L >= 32) m.remote_retrains = info[31];
    if (L >= 33) m.local_resyncs = info[32];
    if (L >= 34) m.remote_resyncs = info[33];
    m.event = L == 0 ? 3 : 1;
    V.modem_event = ch;
    notify(&C.b_modem_event[ch - 1]);
    notify(&C.modem_event);
}

void mif_update_fax_info(uint8_t sigId, uint8_t eventType, const MsgBuf* message) {
    // Zeroed so that fields behind the end of a short message read as 0.
    uint8_t rec[kNlFaxInfoMax] = {};
    // A missing message counts as nothing read, and with the zeroed record a disconnect is then
    // counted as reason 0, Disc Normal.
    uint32_t read = message ? msg_read(message, rec, sizeof rec, nullptr) : 0;
    bool disconnect = eventType == 4 || eventType == 5;
    if (disconnect) ++V.fax[faxDiscIndex(rec[0])];
    uint8_t ch = chanOfSigId(sigId);
    if (!ch) return;
    BFax& f = V.fax_b[ch - 1];
    f.resolution = rec[2];
    f.page_counter = le16(rec + 4);
    f.features = le16(rec + 9);
    f.speed = uint16_t(rec[1] * 2400);
    // Byte 11 packs three codes: 0x25 gives width 1, length 1 and scanline code 2.
    f.paper_width = rec[11] & 3;
    f.paper_length = (rec[11] >> 2) & 3;
    f.scanline_time = mif_scanline_time(rec[11], rec[2]);
    // Every text is taken only where it lies inside the bytes read.
    faxText(f.station_id, rec, read, 16, rec[14]);
    std::memset(f.subaddress, 0, sizeof f.subaddress);
    std::memset(f.password, 0, sizeof f.password);
    // Two texts, each with a length byte in front, start at 36 plus rec[15]. With rec[15] = 0 and
    // rec[36] = 4 the subaddress is at 37 to 40 and the password length at 41.
    uint32_t sub = 36u + rec[15];
    if (read > sub) {
        faxText(f.subaddress, rec, read, sub + 1, rec[sub]);
        uint32_t pwd = sub + 1 + rec[sub];
        // A subaddress length that runs past the message puts pwd beyond the bytes read, so the
        // password stays empty too.
        if (read > pwd) {
            faxText(f.password, rec, read, pwd + 1, rec[pwd]);
            // The characters are masked while the count stays, so a reader sees the password's
            // length but not its text.
            for (uint32_t i = 1; i <= f.password[0]; ++i) f.password[i] = '*';
        }
    }
    f.event = disconnect ? 3 : 1;
    f.disc_reason = disconnect ? rec[0] : 11;
    V.fax_event = ch;
    notify(&C.b_fax_event[ch - 1]);
    notify(&C.fax_event);
}

void mif_notify_event(uint8_t index) {
    if (index < kLinks) notify(&C.layer2[index]);
}

// Starts from scratch: status texts of an earlier registration are forgotten, and present = 0
// removes the codec directories by leaving the count at 0. Chain heads are not touched.
void mif_codec_register(uint16_t identifier, uint16_t count, uint16_t present, uint16_t kind,
                        uint16_t devicesPerCodec) {
    codec = CodecReg{};
    codecCount = 0;
    if (!present) return;
    codec.identifier = identifier;
    codecCount = count < kCodecs ? count : kCodecs;
    codec.kind = kind;
    codec.devices = devicesPerCodec;
}

// The text is kept by pointer, so it must remain valid until the next status or registration.
// Numbers start at 1, and a number outside the registered codecs is ignored.
void mif_codec_switch_status(uint16_t one, uint16_t number, const char* status) {
    if (one != 1 || number < 1 || number > codecCount) return;
    codec.switch_status[number - 1] = status;
    notify(&C.codec_status[number - 1][3]);
}

void mif_codec_device_status(uint16_t one, uint16_t number, const char* status, uint16_t device) {
    // Two upper limits apply to device: the registered number of devices, and 3, which is the size
    // of the status array.
    if (one != 1 || number < 1 || number > codecCount || device < 1 || device > codec.devices || device > 3) return;
    codec.device_status[number - 1][device - 1] = status;
    notify(&C.codec_status[number - 1][device - 1]);
}

uint32_t mif_x75_options() {
    return x75Options;
}
