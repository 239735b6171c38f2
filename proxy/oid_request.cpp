// OID requests: the CoRequest handler of the miniport (also reached through
// the call manager's request handler), the dispatch by request type and OID
// class into the sorted tables, and every supported OID.
#include "proxy/oid_request.h"

#include "proxy/priv_oid.h"
#include "sys/base/dbg.h"

#include <cstring>

namespace {

// Expands to two arguments, so one use fills a pair of %d fields such as "Adapter %d Line %d". The
// argument is evaluated twice and dereferenced, so it must be a non-null link without side
// effects.
#define AL(link) int((link)->instance), int((link)->lineNo)

// The adapter number sits in the upper 16 bits of lineIdBase: a base of 0x00030000 gives 3. In the
// code here the result is used for traces alone.
int adapterIndex(const TapiAdapter* a) {
    return int(a->lineIdBase >> 16);
}

// A line of this adapter named by a TAPI line id from the request: an id
// with bits above the line index would name a line of another adapter.
TapiLink* lineOfAdapter(TapiAdapter* adapter, uint32_t tapiLineId, const char* caller) {
    // Ids up to 0xFFFF pass on to the lookup; 0x00010000 is refused before it, because its upper
    // half would be read as an adapter number.
    if (tapiLineId > 0xFFFF) return nullptr;
    TapiLink* link = GetLinkFromLineID(adapter, tapiLineId, caller);
    // The owner is compared as well, so a link that belongs to a different adapter comes back as
    // null, the same result as an unknown id. Callers need one null test for all these cases.
    return link && link->adapter == adapter ? link : nullptr;
}

// Common tail of the fixed-size query handlers and the contract they share: *length enters as the
// buffer size and leaves as the bytes written, or, on a short buffer, as the bytes needed with
// nothing copied. A longer buffer is accepted. With 2 bytes offered for a 4-byte value, *length
// becomes 4 and the status is NDIS_STATUS_INVALID_LENGTH.
NDIS_STATUS putBytes(void* buffer, uint32_t* length, const void* src, uint32_t n) {
    if (*length < n) {
        *length = n;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // A byte copy, since the caller's buffer need not be aligned for the value's type.
    std::memcpy(buffer, src, n);
    *length = n;
    return NDIS_STATUS_SUCCESS;
}

// Fixes the answer at 4 bytes whatever integer type the caller started from; wider values are
// truncated by the parameter before they get here.
NDIS_STATUS putU32(void* buffer, uint32_t* length, uint32_t v) {
    return putBytes(buffer, length, &v, sizeof v);
}

// The 8-byte counterpart of putU32: a caller that offers 4 bytes gets NDIS_STATUS_INVALID_LENGTH
// and a needed size of 8, not the low half.
NDIS_STATUS putU64(void* buffer, uint32_t* length, uint64_t v) {
    return putBytes(buffer, length, &v, sizeof v);
}

// ASCII text as 16-bit characters with the terminating NUL; the size in bytes.
uint32_t wideSize(const char* text) {
    // The NUL counts too: "ISDN" is (4 + 1) * 2 = 10 bytes. putWide writes exactly this many, so
    // room must be checked against this size first, as appendText does.
    return uint32_t(std::strlen(text) + 1) * 2;
}
void putWide(uint8_t* dst, const char* text) {
    size_t n = std::strlen(text) + 1;
    for (size_t i = 0; i < n; ++i) {
        // The cast through uint8_t zero-extends. Where char is signed, byte 0xE9 would otherwise
        // widen to 0xFFE9 instead of 0x00E9.
        char16_t c = char16_t(uint8_t(text[i]));
        // Copied as bytes because dst may be an odd address inside the caller's buffer.
        std::memcpy(dst + 2 * i, &c, 2);
    }
}

// ---- general query ----------------------------------------------------------------------------------

NDIS_STATUS qSupportedList(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    // Builds the list by walking the dispatch tables themselves, so a row added to one of them is
    // reported without a change here. An OID with both a set and a query row, such as 0x0001010E,
    // is listed twice. Rows whose handler answers NDIS_STATUS_NOT_SUPPORTED are listed too.
    static const OidRow* const order[] = {
        tapiGenSetTable,      tapiGenQueryTable, tapiCmSetTable,    tapiCmQueryTable, tapiCoTapiSetTable,
        tapiCoTapiQueryTable, tapiWanSetTable,   tapiWanQueryTable, tapiPnpSetTable,  tapiPnpQueryTable};
    uint32_t count = 0;
    // The first pass only counts, so that a short buffer is refused with the full size and nothing
    // written. The tables here hold 63 rows before their end markers, which makes 252 bytes.
    for (const OidRow* t : order)
        for (const OidRow* r = t; r->oid != kOidTableEnd; ++r)
            ++count;
    uint32_t size = count * 4;
    DBG_n("WmpQueryInfo - OID_GEN_CO_SUPPORTED_LIST, Size=%d", int(*length));
    if (*length < size) {
        *length = size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t at = 0;
    // Same tables, same order and same end test as the counting pass; if the two loops differed,
    // the copy could run past the size checked above.
    for (const OidRow* t : order)
        for (const OidRow* r = t; r->oid != kOidTableEnd; ++r, at += 4)
            std::memcpy(out + at, &r->oid, 4);
    *length = size;
    DBG_n("WmpQueryInfo - OID_GEN_CO_SUPPORTED_LIST Written=%d", int(size));
    return NDIS_STATUS_SUCCESS;
}

// The constant is a template argument so that each value gives a function with the plain
// OidHandler signature, and a table row can name it directly, as in qConst<1536>. The answer is 4
// bytes wide for all of them.
template <uint32_t V>
NDIS_STATUS qConst(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    return putU32(buffer, length, V);
}

// Answers with two 32-bit values, transmit then receive, in units of 100 bit/s: 64000 bit/s
// becomes 640. A request without a VC still succeeds and gets 640 for both directions, unlike
// qMinimumLinkSpeed, which refuses it.
NDIS_STATUS qLinkSpeed(TapiAdapter*, TapiLink* link, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    DBG_n("QueryInfo - OID_GEN_CO_LINK_SPEED Size=%d", int(*length));
    uint32_t speed[2] = {640, 640};
    if (link) {
        speed[0] = link->LinkSpeedTx / 100;
        speed[1] = link->LinkSpeedRx / 100;
    } else {
        DBG_E("wmpCoGetLinkSpeed ==> (Null) Line struct");
    }
    NDIS_STATUS st = putBytes(buffer, length, speed, sizeof speed);
    if (st == NDIS_STATUS_SUCCESS)
        DBG_n("WmpQueryInfo - OID_GEN_CO_LINK_SPEED Tx=%d Rx=%d Written=%d", int(speed[0]), int(speed[1]),
              int(*length));
    return st;
}

// Returns the same pair and the same scaling as qLinkSpeed, but has no default: without a line the
// request fails.
NDIS_STATUS qMinimumLinkSpeed(TapiAdapter*, TapiLink* link, void* buffer, uint32_t* length,
                              const NDIS_REQUEST*) {
    DBG_n("WmpQueryInfo - OID_GEN_CO_MINIMUM_LINK_SPEED, Size=%d", int(*length));
    if (!link) {
        // Zero length tells runClass that no larger buffer would help, in contrast to the
        // short-buffer case in putBytes.
        DBG_F("WmpGetMinimumLinkSpeed ==> (Null) Line struct");
        *length = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    uint32_t speed[2] = {link->LinkSpeedTx / 100, link->LinkSpeedRx / 100};
    NDIS_STATUS st = putBytes(buffer, length, speed, sizeof speed);
    if (st == NDIS_STATUS_SUCCESS)
        DBG_n("WmpQueryInfo - OID_GEN_CO_MINIMUM_LINK_SPEED Tx=%d Rx=%d Written=%d", int(speed[0]),
              int(speed[1]), int(*length));
    return st;
}

NDIS_STATUS qVendorDescription(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    static const char kText[] = "Quorlane Corporation";
    // Pins the answer at 20 characters plus the NUL; a changed text stops the build until this
    // size is changed with it.
    static_assert(sizeof kText == 21);
    return putBytes(buffer, length, kText, sizeof kText);
}

// The row exists, so the OID is found and listed as supported, but the query is declined with no
// bytes instead of ending as an unknown OID in runClass.
NDIS_STATUS qPacketFilter(TapiAdapter*, TapiLink*, void*, uint32_t* length, const NDIS_REQUEST*) {
    DBG_n("WmpQueryInfo - OID_GEN_CURRENT_PACKET_FILTER ignored, Size=%d", int(*length));
    *length = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS qDriverVersion(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    // The answer is 2 bytes wide, not 4. The variable's type sets the reported length, so widening
    // it would change what callers receive.
    uint16_t v = 0x0501;
    return putBytes(buffer, length, &v, sizeof v);
}

// Answers with a block of 28 zero bytes; a shorter buffer gets 28 as the needed size.
NDIS_STATUS qSupportedGuids(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    uint8_t zero[28] = {};
    return putBytes(buffer, length, zero, sizeof zero);
}

// The packet counters: the VC's line, without VC the sum over the adapter's lines.
template <uint32_t TapiStats::*Field>
NDIS_STATUS qPdus(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                  const NDIS_REQUEST* request) {
    // The OID serves only to pick the name for the trace; the counter itself is fixed by the
    // template argument. A null request is therefore allowed and yields the generic name.
    const NDIS_OID oid = request ? request->DATA.QUERY_INFORMATION.Oid : 0;
    static const char* const names[] = {"OID_GEN_CO_XMIT_PDUS_OK", "OID_GEN_CO_RCV_PDUS_OK",
                                        "OID_GEN_CO_XMIT_PDUS_ERROR", "OID_GEN_CO_RCV_PDUS_ERROR",
                                        "OID_GEN_CO_RCV_PDUS_NO_BUFFER"};
    // The range test guards the array index: 0x00020103 gives names[2], and an OID outside the
    // five falls back to the generic name.
    const char* name = (oid >= 0x00020101 && oid <= 0x00020105) ? names[oid - 0x00020101] : "OID_GEN_CO_PDUS";
    DBG_n("WmpQueryInfo - %s, Size=%d", name, int(*length));
    uint32_t v = 0;
    if (link) {
        v = link->stats.*Field;
    } else {
        // The sum is 32 bits wide and wraps around like the single counters. It covers the first
        // numLines entries of the adapter's line array.
        for (uint32_t i = 0; i < adapter->numLines; ++i)
            v += adapter->lines[i].stats.*Field;
    }
    NDIS_STATUS st = putU32(buffer, length, v);
    if (st == NDIS_STATUS_SUCCESS) DBG_n("WmpQueryInfo - %s %d Written=%d", name, int(v), int(*length));
    return st;
}

// Byte counters, 8 bytes wide. Without a VC the value comes from the adapter's own statistics
// block, not from a sum over the lines as in qPdus, so the two families depend on different
// counters being kept up to date.
template <uint64_t TapiStats::*Field>
NDIS_STATUS qDirected64(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                        const NDIS_REQUEST*) {
    return putU64(buffer, length, link ? link->stats.*Field : adapter->stats.*Field);
}

// For packet counters kept in 64 bits but answered in 32: the upper half is dropped, so
// 0x100000005 is reported as 5.
template <uint64_t TapiStats::*Field>
NDIS_STATUS qDirected32(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                        const NDIS_REQUEST*) {
    return putU32(buffer, length, uint32_t(link ? link->stats.*Field : adapter->stats.*Field));
}

// ---- WAN query --------------------------------------------------------------------------------------------

NDIS_STATUS qWanAddress(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length,
                        const NDIS_REQUEST*) {
    // Four WAN OIDs share this handler, so they all return the same address bytes. The size
    // follows the declared field.
    return putBytes(buffer, length, adapter->WanAddress, sizeof adapter->WanAddress);
}

NDIS_STATUS qWanLineCount(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length,
                          const NDIS_REQUEST*) {
    // The same numLines that qCmCaps reports and qPdus uses as its loop bound.
    return putU32(buffer, length, adapter->numLines);
}

NDIS_STATUS qWanGetInfo(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length,
                        const NDIS_REQUEST*) {
    // The structure is copied out raw, so its size is part of the answer's format; the assertion
    // stops the build if a field changes it.
    static_assert(sizeof(TapiWanInfo) == 16);
    return putBytes(buffer, length, &adapter->wanInfo, sizeof adapter->wanInfo);
}

// Copies out the link settings that sLinkInfo stores. They belong to one line, so a request
// without a VC is refused with zero length.
NDIS_STATUS qWanGetLinkInfo(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                            const NDIS_REQUEST* request) {
    static_assert(sizeof(TapiLinkInfo) == 32);
    DBG_n("GET_LINK_INFO - Size %ld / Info %ld", long(*length), long(sizeof(TapiLinkInfo)));
    DBG_V("GET_LINK_INFO - Adapter %p / Req %p / Link %p", (void*)adapter, (const void*)request, (void*)link);
    // wmpCoRequest compares the owner already, but lets a null link through, and wmpCoQueryInfo
    // can also be called directly; hence the full test here, before linkInfo is touched.
    if (!link || link->adapter != adapter) {
        DBG_F("NDIS_WAN_CO_GET_LINK_INFO - Link %p / Adapter %p->%p", (void*)link, (void*)adapter,
              link ? (void*)link->adapter : nullptr);
        *length = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    return putBytes(buffer, length, &link->linkInfo, sizeof link->linkInfo);
}

// Declines the query whatever the buffer size. sCompInfo keeps no compression parameters that
// could be returned here.
NDIS_STATUS qWanGetCompInfo(TapiAdapter*, TapiLink*, void*, uint32_t* length, const NDIS_REQUEST*) {
    DBG_n("WmpQueryInfo - OID_WAN_CO_GET_COMP_INFO ignored, Size=%d", int(*length));
    *length = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// ---- CO TAPI query ---------------------------------------------------------------------------------------

// The device class text of a device-configuration request, taken from the
// buffer once: it is checked and traced from this copy, whatever the answer
// later writes over it or the caller changes in its buffer. A class that does
// not lie inside the buffer gives an empty text. Past the longest class name
// the comparison decides nothing more, so the copy's bound changes no result.
struct ClassText {
    // copyClass zero-fills this and copies at most 63 bytes, so the text is NUL-terminated and can
    // be printed with %s.
    char text[64];
    uint32_t length;
};
ClassText copyClass(const uint8_t* b, uint32_t bufLen, uint32_t offset, uint32_t size) {
    ClassText c{};
    // The sum is formed in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with size 0x20 gives
    // 0x100000010 and is rejected, where a 32-bit sum would give 0x10 and pass. The empty text is
    // then refused by tapiGetDeviceClass.
    if (uint64_t(offset) + size > bufLen) return c;
    c.length = size < sizeof c.text - 1 ? size : uint32_t(sizeof c.text - 1);
    std::memcpy(c.text, b + offset, c.length);
    return c;
}

// Works in place: the buffer holds a 16-byte request head followed by a VAR_STRING, which is
// overwritten with the answer. The checks run from head to class, fixed part, line and total size,
// each reading only what the previous length test covered. Their order decides which status a
// request with several errors gets, so keep it when adding a check.
NDIS_STATUS qDevConfig(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    // *length is overwritten on the way out, so the size of the buffer is kept separately for the
    // bounds tests.
    const uint32_t bufLen = *length;
    auto* b = static_cast<uint8_t*>(buffer);
    DBG_t("WmpQueryInfo - OID_TAPI_GET_DEV_CONFIG Size=%d", int(bufLen));
    constexpr uint32_t kFixed = sizeof(NDIS_TAPI_GET_DEV_CONFIG); // 40
    constexpr uint32_t kWhole = kFixed + 16;                      // with the device configuration
    // The class text and every field are read only inside the buffer.
    if (bufLen < offsetof(NDIS_TAPI_GET_DEV_CONFIG, DeviceConfig)) {
        *length = kWhole;
        return NDIS_STATUS_TAPI_STRUCTURETOOSMALL;
    }
    NDIS_TAPI_GET_DEV_CONFIG req;
    // Only the 16 bytes in front of DeviceConfig are filled. The rest of req stays uninitialised
    // and must not be read; the VAR_STRING is fetched on its own once the buffer is known to hold
    // it.
    std::memcpy(&req, b, offsetof(NDIS_TAPI_GET_DEV_CONFIG, DeviceConfig));
    const ClassText cls = copyClass(b, bufLen, req.ulDeviceClassOffset, req.ulDeviceClassSize);
    if (!tapiGetDeviceClass("TapiGetDevConf", cls.text, cls.length)) {
        *length = 0;
        return NDIS_STATUS_TAPI_INVALDEVICECLASS;
    }
    if (bufLen < kFixed) {
        *length = kWhole;
        return NDIS_STATUS_TAPI_STRUCTURETOOSMALL;
    }
    TapiLink* link = lineOfAdapter(adapter, req.ulDeviceID, "TapiGetDevConf");
    if (!link) {
        DBG_F("OID_TAPI_GET_DEV_CONFIG ==> (Null) Line struct %d", int(req.ulDeviceID));
        *length = 0;
        return NDIS_STATUS_TAPI_NODRIVER;
    }
    VAR_STRING vs;
    std::memcpy(&vs, b + 16, sizeof vs);
    // The caller's declared capacity for the VAR_STRING, counted from byte 16. It is independent
    // of bufLen and may be larger, so it does not serve as a memory bound by itself.
    const uint32_t total = vs.ulTotalSize;
    // The answer needs the whole configuration inside the buffer.
    if (total >= 40 && bufLen < kWhole) {
        *length = kWhole;
        return NDIS_STATUS_TAPI_STRUCTURETOOSMALL;
    }
    // Clears the answer area up to the declared size but never past the buffer. With total 100 and
    // bufLen 56 the end moves from 116 to 56, and bytes 16 to 55 are cleared. A total of 0 clears
    // nothing. The class text may lie in this area, which is why it was copied beforehand.
    uint64_t zeroEnd = 16 + uint64_t(total);
    if (zeroEnd > bufLen) zeroEnd = bufLen;
    if (zeroEnd > 16) std::memset(b + 16, 0, size_t(zeroEnd - 16));
    vs = VAR_STRING{};
    // The declared size is handed back unchanged. The needed size of 40 is the 24-byte VAR_STRING
    // plus 16 configuration bytes.
    vs.ulTotalSize = total;
    vs.ulNeededSize = 40;
    vs.ulStringFormat = 4;
    // A small total is not a failure: the request succeeds with needed above total, and the caller
    // sees from that that it must retry. For total 30 it reads used 24, needed 40 and string size
    // 0.
    vs.ulUsedSize = total < 24 ? total : 24;
    const char* classText = cls.text;
    uint32_t out = kFixed;
    if (total >= 40) {
        vs.ulUsedSize = 40;
        vs.ulStringSize = 16;
        // The offset counts from the start of the VAR_STRING, so 24 means buffer byte 16 + 24 =
        // 40, which is kFixed, where the configuration is copied.
        vs.ulStringOffset = 24;
        // Sixteen bytes: the magic first, then twelve zeros. sDevConfig compares the first four
        // bytes against the same constant, so both sides must change together.
        uint8_t config[16] = {};
        std::memcpy(config, &kTapiDevConfigMagic, 4);
        std::memcpy(b + kFixed, config, sizeof config);
        DBG_t("TapiGetDevConf - Adapter %d Line %d, DevID 0x%lx, Class '%s'", AL(link), long(req.ulDeviceID),
              classText);
        out = kWhole;
    } else {
        DBG_E("TapiGetDevConf - Adapter %d Line %d, '%s' - need %ld >= total %ld", AL(link), classText,
              long(40), long(total));
    }
    // Written last, when used size, string size and offset are final. All 24 bytes go out even for
    // a smaller total; the kFixed test above made sure they fit.
    std::memcpy(b + 16, &vs, sizeof vs);
    *length = out;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS qCmCaps(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    DBG_t("WmpQueryInfo - OID_CO_TAPI_CM_CAPS Size=%d", int(*length));
    // Version, line count and flags, 32 bits each. The line count is the one field that depends on
    // the adapter.
    CO_TAPI_CM_CAPS caps{0x00030000, adapter->numLines, 0};
    DBG_t("Adapter %d ==> TapiVersion=0x%x, NumLines=%d, Flags=0x%x", adapterIndex(adapter),
          unsigned(caps.ulCoTapiVersion), int(caps.ulNumLines), unsigned(caps.ulFlags));
    NDIS_STATUS st = putBytes(buffer, length, &caps, sizeof caps);
    if (st == NDIS_STATUS_SUCCESS) DBG_t("WmpQueryInfo - OID_CO_TAPI_CM_CAPS Written=%ld", long(*length));
    return st;
}

// Appends a text behind a capability record when it fits below `limit`
// (bytes from the record's start); sets offset and size when it does. Every
// text counts in the needed size.
bool appendText(uint8_t* record, uint32_t limit, uint32_t* needed, uint32_t* used, const char* text,
                uint32_t* offset, uint32_t* size) {
    // Adding to *needed comes before the room test, so a text that does not fit still raises the
    // size the caller is told to provide. "ISDN" adds 10 either way.
    uint32_t n = wideSize(text);
    *needed += n;
    if (uint64_t(*used) + n > limit) return false;
    putWide(record + *used, text);
    // An offset of 0 means "not set yet", which works because texts start behind a non-empty fixed
    // record. Two calls with the same offset and size fields therefore form one run: the first
    // sets the offset, both add to the size.
    if (offset && !*offset) *offset = *used;
    if (size) *size += n;
    *used += n;
    return true;
}

// The line id comes from the request structure, not from the VC. The fixed part is built in a
// local copy while the texts go straight into the caller's buffer; both share the used and needed
// counts. Texts that do not fit are left out and the request still succeeds, with ulNeededSize
// above ulUsedSize.
NDIS_STATUS qLineCaps(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    const uint32_t bufLen = *length;
    DBG_t("WmpQueryInfo - OID_CO_TAPI_LINE_CAPS Size=%d", int(bufLen));
    if (bufLen < sizeof(CO_TAPI_LINE_CAPS)) {
        *length = sizeof(CO_TAPI_LINE_CAPS);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The fixed part is filled in a copy and written back: a program's
    // buffer (through the statistics device) may start at any byte.
    CO_TAPI_LINE_CAPS copy;
    std::memcpy(&copy, buffer, sizeof copy);
    CO_TAPI_LINE_CAPS* caps = &copy;
    caps->ulFlags = 0;
    TapiLink* link = lineOfAdapter(adapter, caps->ulLineID, "OID_CO_TAPI_LINE_CAPS");
    if (!link) {
        DBG_F("OID_CO_TAPI_LINE_CAPS ==> (Null) Line struct %d", int(caps->ulLineID));
        // On this path the only change to the buffer is the cleared ulFlags; the zero length tells
        // the caller that there is no answer.
        std::memcpy(buffer, &copy, sizeof copy);
        *length = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    LINE_DEV_CAPS* d = &caps->LineDevCaps;
    // The texts go behind the fixed part, straight into the buffer.
    auto* rec = static_cast<uint8_t*>(buffer) + offsetof(CO_TAPI_LINE_CAPS, LineDevCaps);
    // Must be read before the record is cleared and texts are placed. It is the caller's claim
    // about its space, which limit then cuts down to the real room.
    const uint32_t total = d->ulTotalSize;
    const uint32_t room = bufLen - offsetof(CO_TAPI_LINE_CAPS, LineDevCaps);
    // Zeroing and texts stay inside the buffer whatever the caller's total size says.
    const uint32_t limit = total < room ? total : room;
    // Starts 4 bytes in to keep ulTotalSize, the record's first field, which goes back to the
    // caller as received. This clears the local copy; the next step clears the text area in the
    // caller's buffer.
    std::memset(reinterpret_cast<uint8_t*>(d) + 4, 0, sizeof(LINE_DEV_CAPS) - 4);
    if (limit > sizeof(LINE_DEV_CAPS))
        std::memset(rec + sizeof(LINE_DEV_CAPS), 0, limit - sizeof(LINE_DEV_CAPS));
    d->ulNeededSize = d->ulUsedSize = sizeof(LINE_DEV_CAPS);
    d->ulPermanentLineID = tapiLineId(link);
    d->ulStringFormat = 3;
    d->ulAddressModes = 3;
    d->ulNumAddresses = 1;
    d->ulBearerModes = link->BMCaps;
    // Full rate, not divided by 100 as in the link speed OIDs.
    d->ulMaxRate = link->LinkSpeedTx;
    // LINEMEDIAMODE_UNKNOWN is added to whatever the line supports, so the reported mask is not
    // empty even when MMCaps is 0.
    d->ulMediaModes = link->MMCaps | LINEMEDIAMODE_UNKNOWN;
    DBG_t("Adapter %d Line %d ==> OID_CO_TAPI_LINE_CAPS - BMCaps 0x%lx MMCaps 0x%lx", AL(link),
          long(link->BMCaps), long(d->ulMediaModes));
    d->ulDevCapFlags = 0x20;
    d->ulMaxNumActiveCalls = 1;
    d->ulAnswerMode = 2;
    d->ulRingModes = 1;
    d->ulLineStates = link->LineStateCaps;
    d->ulLineFeatures = 8;

    // Both counts start behind the fixed record, so the first text lands right after it. They
    // separate once a text fails to fit: needed keeps growing, used does not.
    uint32_t used = sizeof(LINE_DEV_CAPS), needed = sizeof(LINE_DEV_CAPS);
    // This text and the adapter's ProviderInfo share one offset and size pair, so the caller finds
    // two NUL-terminated strings in one block. If the first does not fit but a shorter second one
    // does, the block starts with the second.
    if (!appendText(rec, limit, &needed, &used, "ISDN", &d->ulProviderInfoOffset, &d->ulProviderInfoSize))
        DBG_E("Adapter %d Line %d ==> OID_CO_TAPI_LINE_CAPS ProviderInfo need %ld > total %ld", AL(link),
              long(needed), long(total));
    if (!appendText(rec, limit, &needed, &used, adapter->ProviderInfo, &d->ulProviderInfoOffset,
                    &d->ulProviderInfoSize))
        DBG_E("Adapter %d Line %d ==> OID_CO_TAPI_LINE_CAPS ProviderInfo2 need %ld > total %ld", AL(link),
              long(needed), long(total));
    if (!appendText(rec, limit, &needed, &used, "Vesk ISDN Switch", &d->ulSwitchInfoOffset,
                    &d->ulSwitchInfoSize))
        DBG_E("Adapter %d Line %d ==> OID_CO_TAPI_LINE_CAPS SwitchInfo need %ld > total %ld", AL(link),
              long(needed), long(total));
    if (!appendText(rec, limit, &needed, &used, tapiLineName, &d->ulLineNameOffset, &d->ulLineNameSize))
        DBG_E("Adapter %d Line %d ==> tapiCopyLineName need %ld > total %ld", AL(link), long(needed),
              long(total));
    d->ulNeededSize = needed;
    d->ulUsedSize = used;
    // Puts the finished fixed part in front of the texts, which lie behind it and stay untouched.
    // Changes to caps after this point would not reach the caller.
    std::memcpy(buffer, &copy, sizeof copy);
    *length = offsetof(CO_TAPI_LINE_CAPS, LineDevCaps) + used;
    DBG_t("WmpQueryInfo - OID_CO_TAPI_LINE_CAPS Line %d Written=%d", int(link->lineNo), int(*length));
    return NDIS_STATUS_SUCCESS;
}

// Same scheme as qLineCaps: line id from the structure, fixed part in a copy, text behind it in
// the caller's buffer. It has one text, the line's address, and an additional check of the address
// id.
NDIS_STATUS qAddressCaps(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length,
                         const NDIS_REQUEST*) {
    const uint32_t bufLen = *length;
    DBG_t("WmpQueryInfo - OID_CO_TAPI_ADDRESS_CAPS Size=%d", int(bufLen));
    if (bufLen < sizeof(CO_TAPI_ADDRESS_CAPS)) {
        *length = sizeof(CO_TAPI_ADDRESS_CAPS);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Filled in a copy and written back, as the line capabilities.
    CO_TAPI_ADDRESS_CAPS copy;
    std::memcpy(&copy, buffer, sizeof copy);
    CO_TAPI_ADDRESS_CAPS* caps = &copy;
    caps->ulFlags = 0;
    TapiLink* link = lineOfAdapter(adapter, caps->ulLineID, "OID_CO_TAPI_ADDRESS_CAPS");
    if (!link) {
        DBG_F("OID_CO_TAPI_ADDRESS_CAPS ==> (Null) Line struct %d", int(caps->ulLineID));
        std::memcpy(buffer, &copy, sizeof copy);
        *length = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    // A line has one address, numbered 0, in agreement with the ulNumAddresses of 1 in qLineCaps.
    // The line is checked first, so a request with both ids wrong is refused for its line.
    if (caps->ulAddressID != 0) {
        DBG_F("TapiGetAddrCaps - AddrID %ld >= MAX_ADDR %ld", long(caps->ulAddressID), long(1));
        std::memcpy(buffer, &copy, sizeof copy);
        *length = 0;
        return NDIS_STATUS_TAPI_INVALADDRESSID;
    }
    LINE_ADDRESS_CAPS* a = &caps->LineAddressCaps;
    auto* rec = static_cast<uint8_t*>(buffer) + offsetof(CO_TAPI_ADDRESS_CAPS, LineAddressCaps);
    const uint32_t total = a->ulTotalSize;
    const uint32_t room = bufLen - offsetof(CO_TAPI_ADDRESS_CAPS, LineAddressCaps);
    // The smaller of declared and real space. It may be below the record size; then the text is
    // left out, while the fixed part still fits thanks to the length test at the top.
    const uint32_t limit = total < room ? total : room;
    std::memset(reinterpret_cast<uint8_t*>(a) + 4, 0, sizeof(LINE_ADDRESS_CAPS) - 4);
    if (limit > sizeof(LINE_ADDRESS_CAPS))
        std::memset(rec + sizeof(LINE_ADDRESS_CAPS), 0, limit - sizeof(LINE_ADDRESS_CAPS));
    a->ulNeededSize = a->ulUsedSize = sizeof(LINE_ADDRESS_CAPS);
    a->ulLineDeviceID = tapiLineId(link);
    a->ulAddressSharing = 1;
    a->ulAddressStates = link->AddrStateCaps;
    a->ulCallStates = link->CallStateCaps;
    a->ulDialToneModes = 1;
    a->ulDisconnectModes = 0x767;
    a->ulMaxNumActiveCalls = 1;
    a->ulAddrCapFlags = 0x20;
    a->ulCallFeatures = link->CallFeatureCaps;
    a->ulAddressFeatures = 2;
    uint32_t used = sizeof(LINE_ADDRESS_CAPS), needed = sizeof(LINE_ADDRESS_CAPS);
    // One byte longer than the field, so the text has a terminator even when the address fills all
    // of LineAddress. appendText relies on strlen and needs it.
    char address[kTapiLineAddressSize + 1];
    std::memcpy(address, link->LineAddress, kTapiLineAddressSize);
    address[kTapiLineAddressSize] = 0;
    if (!appendText(rec, limit, &needed, &used, address, &a->ulAddressOffset, &a->ulAddressSize))
        DBG_E("Adapter %d Line %d ==> TapiGetAddrCaps - %s need %ld / total %ld", AL(link), address,
              long(needed), long(total));
    a->ulNeededSize = needed;
    a->ulUsedSize = used;
    std::memcpy(buffer, &copy, sizeof copy);
    *length = offsetof(CO_TAPI_ADDRESS_CAPS, LineAddressCaps) + used;
    DBG_t("WmpQueryInfo - OID_CO_TAPI_ADDRESS_CAPS Line %d Written=%d", int(link->lineNo), int(*length));
    return NDIS_STATUS_SUCCESS;
}

// ---- PnP query --------------------------------------------------------------------------------------------

NDIS_STATUS qPnpCapabilities(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    DBG_n("WmpQueryInfo - OID_PNP_CAPABILITIES, Size=%d", int(*length));
    uint8_t caps[16] = {}; // flags and the three wake-up states: unspecified
    NDIS_STATUS st = putBytes(buffer, length, caps, sizeof caps);
    if (st == NDIS_STATUS_SUCCESS) DBG_n("WmpQueryInfo - OID_PNP_CAPABILITIES Written=%d", int(*length));
    return st;
}

// The power state is an input here: the handler reads it from the buffer, traces it and leaves it
// as it was. Unknown states are traced and also answered with success, so a short buffer is the
// only reason for refusal.
NDIS_STATUS qPnpQueryPower(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    DBG_n("WmpQueryInfo - _QUERY_POWER, Size=%d", int(*length));
    if (*length < 4) {
        *length = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    uint32_t s;
    std::memcpy(&s, buffer, 4);
    if (s == NdisDeviceStateD1)
        DBG_V("WmpQueryInfo - NdisDeviceStateD1");
    else if (s == NdisDeviceStateD2)
        DBG_V("WmpQueryInfo - NdisDeviceStateD2");
    else if (s == NdisDeviceStateD3)
        DBG_V("WmpQueryInfo - NdisDeviceStateD3");
    else
        DBG_E("WmpQueryInfo - NdisDeviceState %d ???", int(s));
    *length = 4;
    return NDIS_STATUS_SUCCESS;
}

// ---- general set ------------------------------------------------------------------------------------------

uint32_t requestOid(const NDIS_REQUEST* r) {
    return r ? r->DATA.SET_INFORMATION.Oid : 0;
}

// Two different refusals: a well-formed 4-byte filter is declined as not supported, while another
// length, longer ones included, gets NDIS_STATUS_INVALID_LENGTH and a needed size of 4.
NDIS_STATUS sPacketFilter(TapiAdapter*, TapiLink*, void*, uint32_t* length, const NDIS_REQUEST* r) {
    if (*length == 4) return NDIS_STATUS_NOT_SUPPORTED;
    DBG_F("WmpSetInfo - `OID_0x%08lx` ==> illegal request length %ld", long(requestOid(r)), long(*length));
    *length = 4;
    return NDIS_STATUS_INVALID_LENGTH;
}

// Accepts the value and traces it, but stores nothing; the 1536 reported for 0x0001010F by the
// query table stays the same after a set. The length must be exactly 4.
NDIS_STATUS sLookahead(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST* r) {
    if (*length == 4) {
        uint32_t v;
        std::memcpy(&v, buffer, 4);
        DBG_n("WmpSetInfo - init lookahead limit to %ld", long(v));
        return NDIS_STATUS_SUCCESS;
    }
    DBG_F("WmpSetInfo - `OID_0x%08lx` - illegal request length %ld", long(requestOid(r)), long(*length));
    *length = 4;
    return NDIS_STATUS_INVALID_LENGTH;
}

NDIS_STATUS sProtocolOptions(TapiAdapter*, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST* r) {
    if (*length == 4) {
        uint32_t v;
        std::memcpy(&v, buffer, 4);
        DBG_n("WmpCoSetInfo - TODO: set protocol options to 0x%lx", long(v));
        return NDIS_STATUS_SUCCESS;
    }
    DBG_F("WmpCoSetInfo - `OID_0x%08lx` - illegal request length %ld", long(requestOid(r)), long(*length));
    *length = 4;
    return NDIS_STATUS_INVALID_LENGTH;
}

// ---- WAN set
// ------------------------------------------------------------------------------------------------

NDIS_STATUS sLinkInfo(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                      const NDIS_REQUEST*) {
    constexpr uint32_t kSize = sizeof(TapiLinkInfo);
    if (*length < kSize) {
        DBG_E("WmpCoSetLinkInfo - different size, need %ld(%ld) != total %ld", long(kSize), long(kSize),
              long(*length));
        *length = kSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // A longer buffer is accepted and its tail ignored; of 40 bytes the first 32 are used, and 32
    // is reported as read.
    if (*length > kSize)
        DBG_E("WmpCoSetLinkInfo - different size, use %ld of %ld", long(kSize), long(*length));
    if (!link || link->adapter != adapter) {
        DBG_F("WmpCoSetLinkInfo - Link %p / Adapter %p<>%p", (void*)link, (void*)adapter,
              link ? (void*)link->adapter : nullptr);
        *length = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    // Taken into an aligned local first, so both frame sizes can be judged before a field of the
    // link changes.
    TapiLinkInfo info;
    std::memcpy(&info, buffer, kSize);
    // Both frame sizes must be nonzero for the structure to be taken over as a whole. If either is
    // 0, as in 1500 and 0, the new settings are dropped.
    if (info.MaxSendFrameSize && info.MaxRecvFrameSize) {
        link->linkInfo = info;
        DBG_n("Adapter %d Line %d ==> WmpCoSetLinkInfo - FrameSize %ld / %ld", AL(link),
              long(info.MaxSendFrameSize), long(info.MaxRecvFrameSize));
        DBG_n("Adapter %d Line %d ==> WmpCoSetLinkInfo - FramingBits 0x%lx / 0x%lx", AL(link),
              long(info.SendFramingBits), long(info.RecvFramingBits));
        DBG_n("Adapter %d Line %d ==> WmpCoSetLinkInfo - CompressionBits 0x%lx / 0x%lx", AL(link),
              long(info.SendCompressionBits), long(info.RecvCompressionBits));
        DBG_n("Adapter %d Line %d ==> WmpCoSetLinkInfo - ACCM 0x%lx / 0x%lx", AL(link), long(info.SendACCM),
              long(info.RecvACCM));
    } else {
        // Only the two frame sizes go back to the adapter's default here; framing, compression and
        // ACCM fields of the link keep their earlier values.
        link->linkInfo.MaxSendFrameSize = link->linkInfo.MaxRecvFrameSize = adapter->wanInfo.MaxFrameSize;
        DBG_n("Adapter %d Line %d ==> WmpCoSetLinkInfo - size 0 features 0x%lx accm 0x%lx", AL(link),
              long(info.SendFramingBits), long(info.SendACCM));
    }
    *length = kSize;
    return NDIS_STATUS_SUCCESS;
}

// Traces the parameters and then declines, with nothing stored in the link. A short buffer is
// answered with the needed 104 bytes; a longer one passes the check and only its first 104 bytes
// are looked at.
NDIS_STATUS sCompInfo(TapiAdapter*, TapiLink* link, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    constexpr uint32_t kSize = 104; // send and receive compression parameters, 52 bytes each
    if (*length != kSize) {
        DBG_E("WmpCoSetCompInfo - different size, need %ld != total %ld", long(kSize), long(*length));
        if (*length < kSize) {
            *length = kSize;
            return NDIS_STATUS_INVALID_LENGTH;
        }
    }
    // The link serves as a switch for the trace: without a VC the parameters are not read, and the
    // answer is the same.
    if (link) {
        const auto* b = static_cast<const uint8_t*>(buffer);
        for (int dir = 0; dir < 2; ++dir) {
            // Send parameters start at byte 0, receive parameters at byte 52. The highest byte
            // read is 52 + 19 = 71, inside the 104 bytes checked above.
            const uint8_t* c = b + 52 * dir;
            uint32_t msType;
            uint16_t compLength;
            std::memcpy(&msType, c + 8, 4);
            std::memcpy(&compLength, c + 14, 2);
            if (dir == 0)
                DBG_V("CoSetCompInfo - SendComp 0x%lX / 0x%lX - %02X %02X %02X %02X", long(msType),
                      long(compLength), c[16], c[17], c[18], c[19]);
            else
                DBG_V("SetCompInfo - RecvComp 0x%lX / 0x%lX - %02X %02X %02X %02X", long(msType),
                      long(compLength), c[16], c[17], c[18], c[19]);
        }
    }
    *length = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// ---- CO TAPI set
// ----------------------------------------------------------------------------------------------

NDIS_STATUS sDevConfig(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length, const NDIS_REQUEST*) {
    const uint32_t bufLen = *length;
    auto* b = static_cast<const uint8_t*>(buffer);
    DBG_t("WmpSetInfo - OID_TAPI_SET_DEV_CONFIG Size=%d", int(bufLen));
    constexpr uint32_t kHead = offsetof(NDIS_TAPI_SET_DEV_CONFIG, DeviceConfig); // 20
    if (bufLen < 16) {
        *length = 40;
        return NDIS_STATUS_TAPI_STRUCTURETOOSMALL;
    }
    NDIS_TAPI_SET_DEV_CONFIG req{};
    // Copies only the 16 bytes whose presence has been checked. ulDeviceConfigSize stays 0 from
    // the initialiser until it is read after the next length test.
    std::memcpy(&req, b, 16);
    const ClassText cls = copyClass(b, bufLen, req.ulDeviceClassOffset, req.ulDeviceClassSize);
    if (!tapiGetDeviceClass("TapiSetDevConfig", cls.text, cls.length)) {
        *length = 0;
        return NDIS_STATUS_TAPI_NODRIVER;
    }
    if (bufLen < 24) {
        *length = 40;
        return NDIS_STATUS_TAPI_STRUCTURETOOSMALL;
    }
    std::memcpy(&req.ulDeviceConfigSize, b + 16, 4);
    TapiLink* link = lineOfAdapter(adapter, req.ulDeviceID, "TapiSetDevConfig");
    if (!link) {
        DBG_F("OID_TAPI_GET_DEV_CONFIG ==> (Null) Line struct %d", int(req.ulDeviceID));
        *length = 0;
        return NDIS_STATUS_TAPI_NODRIVER;
    }
    const char* classText = cls.text;
    *length = 24;
    if (req.ulDeviceConfigSize == 0) return NDIS_STATUS_SUCCESS;
    // A configuration has to be exactly the 16 bytes that qDevConfig hands out; other nonzero
    // sizes are refused with zero length.
    if (req.ulDeviceConfigSize != 16) {
        DBG_F("TapiSetDevConfig - Adapter %d Line %d, DevID 0x%lx '%s' ConfSz %ld/%ld", AL(link),
              long(req.ulDeviceID), classText, long(req.ulDeviceConfigSize), long(16));
        *length = 0;
        return NDIS_STATUS_TAPI_INVALPARAM;
    }
    // The 16 configuration bytes are read only when the buffer holds them.
    if (bufLen < kHead + 16) {
        *length = 40;
        return NDIS_STATUS_TAPI_STRUCTURETOOSMALL;
    }
    DBG_t("TapiSetDevConfig - Adapter %d Line %d, DevID 0x%lx, Class '%s'", AL(link), long(req.ulDeviceID),
          classText);
    uint32_t magic;
    std::memcpy(&magic, b + kHead, 4);
    if (magic != kTapiDevConfigMagic)
        DBG_F("TapiSetDevConfig - Adapter %d Line %d, wrong configuration magic!", AL(link));
    *length = kHead + 16;
    return NDIS_STATUS_SUCCESS;
}

// ---- PnP set
// ----------------------------------------------------------------------------------------------------

void resetInstance(TapiAdapter* adapter, uint32_t kind) {
    TapiLink* link = tapiGetLine(adapter->lineIdBase, nullptr);
    if (!link) return;
    ConfigValueRequest req{};
    req.type = CONFIG_RESET_INSTANCE;
    req.data.number = kind;
    tapiIfConfig(link, reinterpret_cast<ConfigRequest*>(&req));
}

// Only two states cause an action: D0 sends the load reset and D3 the unload reset, both through
// resetInstance. D1, D2 and unknown values are just traced. All of them return success, so the
// status does not tell whether a reset took place.
NDIS_STATUS sPnpSetPower(TapiAdapter* adapter, TapiLink*, void* buffer, uint32_t* length,
                         const NDIS_REQUEST*) {
    if (*length < 4) {
        *length = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    DBG_n("WmpSetInfo - _SET_POWER, InfoLength %d", int(*length));
    uint32_t s;
    std::memcpy(&s, buffer, 4);
    *length = 4;
    // Evaluated before the switch so that the reset trace appears only when there is a line to
    // address. resetInstance looks the line up again for itself.
    const bool hasLine0 = tapiGetLine(adapter->lineIdBase, nullptr) != nullptr;
    switch (s) {
    case NdisDeviceStateD0:
        DBG_V("WmpSetInfo - NdisDeviceStateD0 - full power");
        if (hasLine0) {
            DBG_R("WmpSetInfo - Adapter %d ==> reset load", adapterIndex(adapter));
            resetInstance(adapter, CONFIG_RESET_KIND_LOAD);
        }
        break;
    case NdisDeviceStateD1:
        DBG_V("WmpSetInfo - NdisDeviceStateD1");
        break;
    case NdisDeviceStateD2:
        DBG_V("WmpSetInfo - NdisDeviceStateD2");
        break;
    case NdisDeviceStateD3:
        DBG_V("WmpSetInfo - NdisDeviceStateD3 - power off");
        if (hasLine0) {
            DBG_R("WmpSetInfo - Adapter %d ==> reset unload", adapterIndex(adapter));
            resetInstance(adapter, CONFIG_RESET_KIND_UNLOAD);
        }
        break;
    default:
        DBG_E("WmpSetInfo - NdisDeviceState %d ???", int(s));
        break;
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- lookup
// --------------------------------------------------------------------------------------------------------

struct OidClass {
    // Must ascend by OID and end with kOidTableEnd; lookup depends on both.
    const OidRow* table;
    // Null means that a found OID is not traced, as in kCmSet. Both format strings receive two
    // long arguments.
    const char* found;       // trace with OID and length
    const char* unsupported; // likewise
    uint32_t foundBit;       // debug-mask bit of the found trace
};

// Linear search that stops at the first row not below the OID. The end marker bounds the walk, and
// the ascending order allows the early stop: a row placed too late in the table would be missed.
// The result is null when no row matches, and also for the marker's own value, whose row has a
// null handler.
OidHandler lookup(const OidRow* table, NDIS_OID oid) {
    const OidRow* r = table;
    while (r->oid != kOidTableEnd && r->oid < oid)
        ++r;
    return r->oid == oid ? r->handler : nullptr;
}

// The trace macros have their level fixed by name, so a level chosen at run time needs this
// branch. Values other than DBG_BIT_t use the DBG_n level.
void traceFound(uint32_t bit, const char* fmt, NDIS_OID oid, uint32_t length) {
    if (bit == DBG_BIT_t)
        DBG_t(fmt, long(oid), long(length));
    else
        DBG_n(fmt, long(oid), long(length));
}

// Runs one request against one class table: find the handler, trace, call it, translate its
// length. Both counters are zeroed first, so an unknown OID returns with 0 done and 0 needed. The
// handler sees a single in/out length, which is split here into the request's two counters.
NDIS_STATUS runClass(const OidClass& c, TapiAdapter* adapter, TapiLink* link, NDIS_OID oid, void* buffer,
                     uint32_t length, uint32_t* done, uint32_t* needed, const NDIS_REQUEST* request,
                     bool wan) {
    *done = *needed = 0;
    OidHandler h = lookup(c.table, oid);
    if (!h) {
        DBG_E(c.unsupported, long(oid), long(length));
        return NDIS_STATUS_INVALID_OID;
    }
    if (c.found) traceFound(c.foundBit, c.found, oid, length);
    // A null buffer is presented as length 0, whatever the request says. The handlers here test
    // the length before they touch the buffer, so it is not dereferenced.
    uint32_t len = buffer ? length : 0;
    NDIS_STATUS st = h(adapter, link, buffer, &len, request);
    *needed = len;
    *done = len < length ? len : length;
    // The WAN class reports 0 done bytes on failure; the other classes keep the cut value, with
    // needed left as it is in both cases.
    if (wan && st != NDIS_STATUS_SUCCESS) *done = 0;
    return st;
}

// One descriptor per table ties it to its trace texts and trace level. The general and CO TAPI
// queries trace at level t, while the PnP, CM and WAN queries use level n.
const OidClass kGenQuery{tapiGenQueryTable, "CoGenQueryInfo - `OID_0x%08lx` - ReqLen %ld",
                         "CoGenQueryInfo - `OID_0x%08lx` unsupported, ReqLen %ld", DBG_BIT_t};
const OidClass kCoTapiQuery{tapiCoTapiQueryTable, "CoTapiQueryInfo - `OID_0x%08lx` - ReqLen %ld",
                            "CoTapiQueryInfo - `OID_0x%08lx` unsupported, ReqLen %ld", DBG_BIT_t};
const OidClass kPnpQuery{tapiPnpQueryTable, "PnpQueryInfo - `OID_0x%08lx` - ReqLen %ld",
                         "PnpQueryInfo - `OID_0x%08lx` unsupported, ReqLen %ld", DBG_BIT_n};
const OidClass kCmQuery{tapiCmQueryTable, "CoCMQueryInfo - `OID_0x%08lx` - ReqLen %ld",
                        "CoCMQueryInfo - `OID_0x%08lx` unsupported, ReqLen %ld", DBG_BIT_n};
const OidClass kWanQuery{tapiWanQueryTable, "wmpCoQueryInfo - `OID_0x%lx` - ReqLen %ld",
                         "wmpCoQueryInfo - `OID_0x%lx` unsupported, ReqLen %ld", DBG_BIT_n};
const OidClass kGenSet{tapiGenSetTable, "CoGenSetInfo - `OID_0x%08lx` - ReqLen %ld",
                       "CoGenSetInfo - `OID_0x%08lx` unsupported, ReqLen %ld", DBG_BIT_n};
const OidClass kCoTapiSet{tapiCoTapiSetTable, "CoTapiSetInfo - `OID_0x%08lx` - ReqLen %ld",
                          "CoTapiSetInfo - `OID_0x%08lx` unsupported, ReqLen %ld", DBG_BIT_t};
const OidClass kPnpSet{tapiPnpSetTable, "PnpSetInfo - `OID_0x%08lx` - ReqLen %ld",
                       "PnpSetInfo - `OID_0x%08lx` unsupported, ReqLen %ld", DBG_BIT_n};
const OidClass kCmSet{tapiCmSetTable, nullptr, "CoCMSetInfo - `OID_0x%08lx` unsupported, ReqLen %ld",
                      DBG_BIT_n};
const OidClass kWanSet{tapiWanSetTable, "CoWanSetInfo - `OID_0x%lx` - ReqLen %ld",
                       "CoWanSetInfo - `OID_0x%lx` unsupported, ReqLen %ld", DBG_BIT_n};

} // namespace

// ---- the tables (sorted, ended by kOidTableEnd)
// --------------------------------------------------------------

const OidRow tapiGenQueryTable[] = {
    {0x00010101, qSupportedList},
    {0x00010102, qConst<0>},
    {0x00010103, qConst<12>},
    {0x00010104, qConst<12>},
    {0x00010105, qConst<1536>},
    {0x00010106, qConst<1500>},
    {0x00010107, qLinkSpeed},
    {0x00010108, qConst<1536>},
    {0x00010109, qConst<1536>},
    {0x0001010A, qConst<1536>},
    {0x0001010B, qConst<1536>},
    {0x0001010C, qConst<kTapiVendorId>},
    {0x0001010D, qVendorDescription},
    {0x0001010E, qPacketFilter},
    {0x0001010F, qConst<1536>},
    {0x00010110, qDriverVersion},
    {0x00010111, qConst<1536>},
    {0x00010113, qConst<0>},
    {0x00010114, qConst<0>},
    {0x00010115, qConst<1>},
    {0x00010116, qConst<0x00050060>},
    {0x00010117, qSupportedGuids},
    {0x00020101, qPdus<&TapiStats::TotalPacketsTxOK>},
    {0x00020102, qPdus<&TapiStats::TotalPacketsRxOK>},
    {0x00020103, qPdus<&TapiStats::TotalPacketsTxERR>},
    {0x00020104, qPdus<&TapiStats::TotalPacketsRxERR>},
    {0x00020105, qPdus<&TapiStats::TotalPacketsRxNoBuffer>},
    {0x00020120, qMinimumLinkSpeed},
    {0x00020201, qDirected64<&TapiStats::TotalTxBytes>},
    {0x00020202, qDirected32<&TapiStats::TotalTxPkts>},
    {0x00020203, qConst<0>},
    {0x00020204, qConst<0>},
    {0x00020205, qConst<0>},
    {0x00020206, qConst<0>},
    {0x00020207, qDirected64<&TapiStats::TotalRxBytes>},
    {0x00020208, qDirected32<&TapiStats::TotalRxPkts>},
    {0x00020209, qConst<0>},
    {0x0002020A, qConst<0>},
    {0x0002020B, qConst<0>},
    {0x0002020C, qConst<0>},
    {kOidTableEnd, nullptr},
};

// Rows in all these tables must stay in ascending OID order in front of the end marker. A new row
// must also belong to a class that the dispatch switch sends to this table, or lookup will not see
// it.
const OidRow tapiGenSetTable[] = {
    {0x0001010E, sPacketFilter},
    {0x0001010F, sLookahead},
    {0x00010112, sProtocolOptions},
    {kOidTableEnd, nullptr},
};

// Empty, but the end marker has to stay: lookup and qSupportedList walk until they meet it. OIDs
// of the class 0xFE000000 therefore end as NDIS_STATUS_INVALID_OID.
const OidRow tapiCmQueryTable[] = {{kOidTableEnd, nullptr}};
const OidRow tapiCmSetTable[] = {{kOidTableEnd, nullptr}};

// Holds rows of two classes, 0x07030100 and 0xFE001000, which both dispatch functions route to the
// CO TAPI tables.
const OidRow tapiCoTapiQueryTable[] = {
    {0x07030111, qDevConfig},   {0xFE001001, qCmCaps},   {0xFE001002, qLineCaps},
    {0xFE001003, qAddressCaps}, {kOidTableEnd, nullptr},
};

// The set side of the device configuration; its query partner is 0x07030111.
const OidRow tapiCoTapiSetTable[] = {
    {0x07030120, sDevConfig},
    {kOidTableEnd, nullptr},
};

// Table behind the default branch of the query dispatch. It mixes several classes, which is fine
// as long as the OIDs ascend. OID_YALMO_PRIV is passed to tapiPrivOid, which has the same handler
// signature.
const OidRow tapiWanQueryTable[] = {
    {0x01010101, qWanAddress},     {0x01010102, qWanAddress},     {0x04010101, qWanAddress},
    {0x04010102, qWanAddress},     {0x04010105, qConst<2>},       {0x0401010A, qWanLineCount},
    {0x04010180, qWanGetInfo},     {0x04010182, qWanGetLinkInfo}, {0x04010280, qWanGetCompInfo},
    {OID_YALMO_PRIV, tapiPrivOid}, {kOidTableEnd, nullptr},
};

// Link information is set with 0x04010181 and read back with 0x04010182 from the query table.
const OidRow tapiWanSetTable[] = {
    {0x04010181, sLinkInfo},
    {0x04010281, sCompInfo},
    {kOidTableEnd, nullptr},
};

// The power query and the power set are separate OIDs, 0xFD010102 here and 0xFD010101 in the set
// table, so asking for one through the wrong request type gives NDIS_STATUS_INVALID_OID.
const OidRow tapiPnpQueryTable[] = {
    {0xFD010100, qPnpCapabilities},
    {0xFD010102, qPnpQueryPower},
    {kOidTableEnd, nullptr},
};

const OidRow tapiPnpSetTable[] = {
    {0xFD010101, sPnpSetPower},
    {kOidTableEnd, nullptr},
};

// ---- dispatch
// -------------------------------------------------------------------------------------------------------

NDIS_STATUS wmpCoQueryInfo(TapiAdapter* adapter, TapiLink* link, NDIS_OID oid, void* buffer, uint32_t length,
                           uint32_t* written, uint32_t* needed, const NDIS_REQUEST* request) {
    // The low byte is masked off to get the class: 0x00010104 becomes 0x00010100 and goes to the
    // general table. The exact OID is matched later by lookup, so a known class does not mean a
    // known OID.
    switch (oid & 0xFFFFFF00) {
    case 0x00010100:
    case 0x00020100:
    case 0x00020200:
        return runClass(kGenQuery, adapter, link, oid, buffer, length, written, needed, request, false);
    case 0x07030100:
    case 0xFE001000:
        return runClass(kCoTapiQuery, adapter, link, oid, buffer, length, written, needed, request, false);
    case 0xFD010100:
    case 0xFD020200:
        return runClass(kPnpQuery, adapter, link, oid, buffer, length, written, needed, request, false);
    case 0xFE000000:
        return runClass(kCmQuery, adapter, link, oid, buffer, length, written, needed, request, false);
    // Classes without a case of their own are tried in the WAN table, among them 0x01010100 and
    // 0x04010100. The last argument selects the WAN rule for the done count in runClass.
    default:
        return runClass(kWanQuery, adapter, link, oid, buffer, length, written, needed, request, true);
    }
}

// Despite its name this dispatches set requests of all classes, as wmpCoQueryInfo does for
// queries. The statistics classes 0x00020100 and 0x00020200 have no case here, so a set on them
// falls to the WAN table, finds no row and is refused.
NDIS_STATUS CoWanSetInfo(TapiAdapter* adapter, TapiLink* link, NDIS_OID oid, void* buffer, uint32_t length,
                         uint32_t* read, uint32_t* needed, const NDIS_REQUEST* request) {
    switch (oid & 0xFFFFFF00) {
    case 0x00010100:
        return runClass(kGenSet, adapter, link, oid, buffer, length, read, needed, request, false);
    case 0x07030100:
    case 0xFE001000:
        return runClass(kCoTapiSet, adapter, link, oid, buffer, length, read, needed, request, false);
    case 0xFD010100:
    case 0xFD020200:
        return runClass(kPnpSet, adapter, link, oid, buffer, length, read, needed, request, false);
    case 0xFE000000:
        return runClass(kCmSet, adapter, link, oid, buffer, length, read, needed, request, false);
    default:
        return runClass(kWanSet, adapter, link, oid, buffer, length, read, needed, request, true);
    }
}

// Entry point for a request: validates the three handles and pointers, then hands the request's
// own counters to the dispatch function, which fills them in place. The adapter is checked before
// the request and the link, since the link is compared against it. Failures in these checks leave
// the counters as they came in.
NDIS_STATUS wmpCoRequest(NDIS_HANDLE h, NDIS_HANDLE vcContext, NDIS_REQUEST* request) {
    auto* adapter = static_cast<TapiAdapter*>(h);
    if (tapiGetAdapterIndex(adapter, "wmpCoRequest") < 0) return NDIS_STATUS_TAPI_INVALPARAM;
    if (!request) {
        DBG_F("wmpCoRequest ==> (Null) NdisRequest");
        return NDIS_STATUS_INVALID_DATA;
    }
    auto* link = static_cast<TapiLink*>(vcContext);
    // A null VC context is valid and means an adapter-wide request; the handlers decide what that
    // gives. Otherwise the tag is compared first, so the adapter field is only read from something
    // marked as a link.
    if (link && (link->tag != TAPI_LINK_TAG || link->adapter != adapter)) {
        DBG_F("wmpCoRequest: Adapter doesn't match");
        return NDIS_STATUS_INVALID_DATA;
    }
    switch (request->RequestType) {
    // Statistics queries take the same path and the same tables as information queries.
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
        auto& q = request->DATA.QUERY_INFORMATION;
        return wmpCoQueryInfo(adapter, link, q.Oid, q.InformationBuffer, q.InformationBufferLength,
                              &q.BytesWritten, &q.BytesNeeded, request);
    }
    case NdisRequestSetInformation: {
        auto& s = request->DATA.SET_INFORMATION;
        return CoWanSetInfo(adapter, link, s.Oid, s.InformationBuffer, s.InformationBufferLength,
                            &s.BytesRead, &s.BytesNeeded, request);
    }
    default:
        DBG_E("wmpCoRequest: UNKNOWN RequestType=%d", int(request->RequestType));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// ---- device classes
// -----------------------------------------------------------------------------------------------------

uint32_t tapiGetDeviceClass(const char* caller, const char* text, uint32_t length) {
    // The index in this list is the returned class number, and 0 is kept for "not found", so its
    // entry is null and the search stops at 1. The names must be in lower case, because only the
    // request's text is folded before the comparison.
    static const char* const classes[] = {nullptr,         "ndis",    "tapi/line",      "tapi/phone",
                                          "tapi/terminal", "comm",    "comm/datamodem", "wave/in",
                                          "wave/out",      "midi/in", "midi/out"};
    // An empty class names nothing.
    if (text && length) {
        // A text without its NUL matches as a prefix, and the search runs from the highest number
        // down, so the order decides. "comm" with length 4 gives 6 (comm/datamodem), while with
        // its NUL, length 5, it differs there at the slash and gives 5.
        for (uint32_t c = 10; c >= 1; --c) {
            const char* name = classes[c];
            uint32_t i = 0;
            for (; i < length; ++i) {
                char a = text[i], b = name[i];
                if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
                // Also ends the comparison when the text is longer than the name: the name's NUL
                // differs from the text's next character, so the name is not read past its end.
                if (a != b) break;
                if (!b) {
                    // Both strings ended together. Setting i to length marks the match for the
                    // test below, even if the text's length covers bytes behind its NUL.
                    i = length;
                    break;
                }
            }
            if (i == length) return c;
        }
    }
    // The text need not be NUL-terminated, so at most 63 bytes go into a zero-filled array for the
    // trace. A null text shows as empty.
    char shown[64] = {};
    if (text) {
        uint32_t n = length < sizeof shown - 1 ? length : sizeof shown - 1;
        std::memcpy(shown, text, n);
    }
    DBG_F("%s ==> failed to identify class'%s'", caller ? caller : "", shown);
    return 0;
}
