// The OID tables and their answers, driven through the framework's request
// path against a live adapter instance of the NDIS/PROXY layer.
#include "oid_fixture.h"

#include <algorithm>
#include <numeric>

namespace {

// Reads a 32-bit word in host byte order at any byte offset; the memcpy avoids an aligned load.
// There is no bounds check, so the caller must make sure that at + 4 does not pass the end of b.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Narrows a UTF-16 text that starts at byte offset at. It stops at the first zero unit or once
// fewer than two bytes of the given size remain, so a size of 0 gives an empty string and an odd
// last byte is ignored. With bytes = 10 it looks at five units, such as four characters and their
// terminator.
std::string wideAt(const std::vector<uint8_t>& b, size_t at, size_t bytes) {
    std::string s;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        char16_t c;
        std::memcpy(&c, b.data() + at + i, 2);
        if (!c) break;
        // Keeps the low byte of the unit, which is enough for the ASCII texts compared here; other
        // characters would come out changed.
        s += char(c);
    }
    return s;
}

// Checks each table's shape: rows in strictly ascending OID order, which also rules out duplicates
// within a table, a handler in each row, and an end row holding kOidTableEnd. The row counts add
// up to 3 + 40 + 0 + 0 + 1 + 4 + 2 + 10 + 1 + 2 = 63, the number SupportedList relies on, so a new
// row means changing both tests.
TEST(OidTables, SortedAndEnded) {
    struct T {
        const OidRow* table;
        size_t rows;
    } tables[] = {{tapiGenSetTable, 3},  {tapiGenQueryTable, 40}, {tapiCmSetTable, 0},
                  {tapiCmQueryTable, 0}, {tapiCoTapiSetTable, 1}, {tapiCoTapiQueryTable, 4},
                  {tapiWanSetTable, 2},  {tapiWanQueryTable, 10}, {tapiPnpSetTable, 1},
                  {tapiPnpQueryTable, 2}};
    for (auto& t : tables) {
        size_t n = 0;
        for (const OidRow* r = t.table; r->oid != kOidTableEnd; ++r, ++n) {
            EXPECT_NE(r->handler, nullptr);
            // The first row has no predecessor to compare with, and an empty table leaves the loop
            // before reaching this.
            if (n) {
                EXPECT_LT(t.table[n - 1].oid, r->oid);
            }
        }
        EXPECT_EQ(n, t.rows);
    }
}

// Class names match without regard to case, and the given length decides how much text counts.
// Text behind an embedded zero is ignored, so the 14-byte "tapi/line\0junk" is still class 2, and
// a name may come without its terminator, as the 9-byte "TAPI/LINE" does. An unknown name or a
// length of 0 gives class 0.
TEST(OidTables, DeviceClasses) {
    struct C {
        const char* text;
        uint32_t length;
        uint32_t cls;
    } cases[] = {
        {"ndis", 5, 1},
        {"TAPI/LINE", 9, 2},
        {"tapi/line\0junk", 14, 2},
        {"Tapi/Phone", 11, 3},
        {"comm", 5, 5},
        {"comm", 4, 6}, // only the given length is compared; the table is searched from 10
        {"comm/datamodem", 15, 6},
        {"wave/in", 8, 7},
        {"MIDI/OUT", 8, 10},
        {"modem", 6, 0},
        {"tapi/line", 0, 0},
    };
    // These tests run without the fixture, so they need a trace capture of their own, and it must
    // exist before the first lookup.
    TraceCapture trace;
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tapiGetDeviceClass("Test", c.text, c.length), c.cls);
    }
    EXPECT_TRUE(trace.contains("Test ==> failed to identify class'modem"));
}

class OidRequestTest : public OidTest {};

TEST_F(OidRequestTest, SupportedList) {
    // 63 rows of 4 bytes each make 252, so the buffer fits the list exactly.
    std::vector<uint8_t> b(252);
    auto a = query(OID_GEN_SUPPORTED_LIST, b.data(), uint32_t(b.size()));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 252u);
    std::vector<uint32_t> expected;
    for (const OidRow* t :
         {tapiGenSetTable, tapiGenQueryTable, tapiCmSetTable, tapiCmQueryTable, tapiCoTapiSetTable,
          tapiCoTapiQueryTable, tapiWanSetTable, tapiWanQueryTable, tapiPnpSetTable, tapiPnpQueryTable})
        for (const OidRow* r = t; r->oid != kOidTableEnd; ++r)
            expected.push_back(r->oid);
    // This has to stop the test on a mismatch: the loop below reads one word of b for each
    // expected entry, and b holds exactly 63.
    ASSERT_EQ(expected.size(), 63u);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(u32(b, 4 * i), expected[i]) << i;
    // The list is the tables one after another, set table before query table in each group, and is
    // not sorted as a whole. It therefore starts with the first row of the general set table and
    // ends at index 62 with the last row of the PnP query table. An OID that stands in two tables
    // is listed twice.
    EXPECT_EQ(u32(b, 0), 0x0001010Eu);
    EXPECT_EQ(u32(b, 4 * 62), OID_PNP_QUERY_POWER);
    // A short buffer gets no partial list as a success: the request fails and the needed size
    // names the whole list.
    a = query(OID_GEN_SUPPORTED_LIST, b.data(), 4);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 252u);
}

// Fixed answers of one 32-bit word, and what a short buffer gets.
TEST_F(OidRequestTest, WordAnswers) {
    struct W {
        NDIS_OID oid;
        uint32_t value;
    } words[] = {
        {0x00010102, 0},
        {0x00010103, 12},
        {0x00010104, 12},
        {0x00010105, 1536},
        {0x00010106, 1500},
        {0x00010108, 1536},
        {0x00010109, 1536},
        {0x0001010A, 1536},
        {0x0001010B, 1536},
        {0x0001010C, kTapiVendorId},
        {0x0001010F, 1536},
        {0x00010111, 1536},
        {0x00010113, 0},
        {0x00010114, 0},
        {0x00010115, 1},
        {0x00010116, 0x00050060},
        {0x00020203, 0},
        {0x00020206, 0},
        {0x00020209, 0},
        {0x0002020C, 0},
        {OID_WAN_MEDIUM_SUBTYPE, 2},
        {OID_WAN_LINE_COUNT, 2},
    };
    for (auto& w : words) {
        SCOPED_TRACE(testing::Message() << std::hex << w.oid);
        // Several of the expected answers are 0, so the word starts with a pattern that shows
        // whether the handler really wrote it.
        uint32_t v = 0xA5A5A5A5;
        auto a = query(w.oid, &v, 4);
        EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a.done, 4u);
        EXPECT_EQ(a.needed, 4u);
        EXPECT_EQ(v, w.value);
        // Two bytes are too few for any of these answers; the needed size must then tell the
        // caller to come back with 4.
        uint8_t small[2];
        a = query(w.oid, small, 2);
        EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(a.needed, 4u);
        // The WAN table reports nothing written for a failing handler.
        if ((w.oid & 0xFF000000) == 0x04000000) {
            EXPECT_EQ(a.done, 0u);
        }
    }
}

TEST_F(OidRequestTest, TextsAndOddSizes) {
    std::vector<uint8_t> b(64, 0xCC);
    // The description has 20 characters and its terminator counts too, so 20 bytes are refused and
    // 21 are just enough.
    auto a = query(OID_GEN_VENDOR_DESCRIPTION, b.data(), 20);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 21u);
    a = query(OID_GEN_VENDOR_DESCRIPTION, b.data(), 21);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data()), "Quorlane Corporation");
    // The driver version is a two-byte answer, unlike the words above. The low byte comes first:
    // 0x01 | 0x05 << 8 gives 0x0501.
    a = query(OID_GEN_DRIVER_VERSION, b.data(), 2);
    EXPECT_EQ(a.done, 2u);
    EXPECT_EQ(b[0] | b[1] << 8, 0x0501);
    // The text of the earlier answer and the 0xCC fill behind it are still in the buffer, so 28
    // zero bytes can only come from this answer.
    a = query(OID_GEN_SUPPORTED_GUIDS, b.data(), 64);
    EXPECT_EQ(a.done, 28u);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 28, [](uint8_t x) { return x == 0; }));
    // NDIS_STATUS_NOT_SUPPORTED differs from the NDIS_STATUS_INVALID_OID that the OIDs in the loop
    // below get, so a caller can tell a refused OID from one that has no row.
    a = query(OID_GEN_CURRENT_PACKET_FILTER, b.data(), 4);
    EXPECT_EQ(a.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(a.needed, 0u);
    a = query(OID_WAN_CO_GET_COMP_INFO, b.data(), 64);
    EXPECT_EQ(a.status, NDIS_STATUS_NOT_SUPPORTED);
    // Between two rows, and in the empty call-manager table.
    for (NDIS_OID oid : {OID_GEN_PROTOCOL_OPTIONS, 0x00020100u, 0xFE000001u, 0x04010103u, 0xFD010103u}) {
        a = query(oid, b.data(), 64);
        EXPECT_EQ(a.status, NDIS_STATUS_INVALID_OID) << std::hex << oid;
        EXPECT_EQ(a.done, 0u);
        EXPECT_EQ(a.needed, 0u);
    }
    // The same holds for sets: the call manager's set table has no rows, so the OID is refused,
    // and the trace names it together with the request length.
    a = set(0xFE000001u, b.data(), 4);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_OID);
    EXPECT_TRUE(trace().contains("CoCMSetInfo - `OID_0xfe000001` unsupported, ReqLen 4"));
}

TEST_F(OidRequestTest, LinkSpeedAndCounters) {
    // The speed queries below need a line with a connected VC, so the address family and an
    // outgoing call are set up first. connectOutgoing reports in onLine which line took the call.
    openWithSaps();
    uint32_t onLine = 0;
    CoVc* vc = connectOutgoing(&onLine);
    ASSERT_NE(vc, nullptr);
    TapiLink* l = link(onLine);
    uint32_t speed[2] = {};
    auto a = query(OID_GEN_LINK_SPEED, speed, 8, l);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // The answer is in units of 100 bit/s, sending direction first: a 64000 bit/s channel reads as
    // 640.
    EXPECT_EQ(speed[0], l->LinkSpeedTx / 100);
    EXPECT_EQ(speed[1], l->LinkSpeedRx / 100);
    EXPECT_EQ(speed[0], 640u);
    // Cleared so that the 640 expected next cannot be left over from the first answer. Without a
    // VC the handler has no line to read; it traces that and still answers 640 for both
    // directions.
    speed[0] = speed[1] = 0;
    a = query(OID_GEN_LINK_SPEED, speed, 8);
    EXPECT_EQ(speed[0], 640u);
    EXPECT_EQ(speed[1], 640u);
    EXPECT_TRUE(trace().contains("wmpCoGetLinkSpeed ==> (Null) Line struct"));
    // Without a VC the minimum speed is refused, where the plain link speed above falls back to a
    // default.
    a = query(OID_GEN_CO_MINIMUM_LINK_SPEED, speed, 8);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_DATA);
    a = query(OID_GEN_CO_MINIMUM_LINK_SPEED, speed, 8, l);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);

    link(0)->stats.TotalPacketsTxOK = 3;
    link(1)->stats.TotalPacketsTxOK = 4;
    link(0)->stats.TotalPacketsRxERR = 5;
    // A value above 32 bits shows that the byte counter is returned in full as 8 bytes. It is
    // placed in the adapter's own statistics, not in a line's.
    adapter_->stats.TotalTxBytes = 0x123456789ULL;
    link(0)->stats.TotalRxPkts = 9;
    uint32_t v = 0;
    query(OID_GEN_XMIT_OK, &v, 4);
    EXPECT_EQ(v, 7u);
    query(OID_GEN_XMIT_OK, &v, 4, link(1));
    EXPECT_EQ(v, 4u);
    query(0x00020104, &v, 4);
    EXPECT_EQ(v, 5u);
    uint64_t bytes = 0;
    a = query(OID_GEN_DIRECTED_BYTES_XMIT, &bytes, 8);
    EXPECT_EQ(a.done, 8u);
    EXPECT_EQ(bytes, 0x123456789ULL);
    query(OID_GEN_DIRECTED_FRAMES_RCV, &v, 4, link(0));
    EXPECT_EQ(v, 9u);
}

TEST_F(OidRequestTest, WanInformation) {
    uint8_t addr[6] = {};
    // The same six-byte address answers all four OIDs, two in the 802.3 range and two in the WAN
    // range.
    for (NDIS_OID oid : {0x01010101u, 0x01010102u, 0x04010101u, 0x04010102u}) {
        auto a = query(oid, addr, 6);
        EXPECT_EQ(a.done, 6u);
        EXPECT_EQ(std::memcmp(addr, adapter_->WanAddress, 6), 0);
    }
    uint32_t info[4] = {};
    query(OID_WAN_CO_GET_INFO, info, 16);
    EXPECT_EQ(info[0], 1500u);
    EXPECT_EQ(info[1], 1u);
    EXPECT_EQ(info[2], 0x80000710u);
    EXPECT_EQ(info[3], 0u);

    TapiLinkInfo li{};
    // Link information belongs to a line, so without a VC the query fails and reports nothing
    // written, although the buffer is large enough.
    auto a = query(OID_WAN_CO_GET_LINK_INFO, &li, 32);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(a.done, 0u);
    // Set, then read back on the VC's line.
    std::vector<uint8_t> in(40, 0);
    TapiLinkInfo want{1600, 1500, 1, 2, 3, 4, 0xFFFF, 0xA0000};
    std::memcpy(in.data(), &want, 32);
    // One byte less than the 32-byte record is refused. The 40 bytes sent next are accepted: the
    // first 32 are used, the rest is ignored and the trace mentions the difference.
    a = set(OID_WAN_CO_SET_LINK_INFO, in.data(), 31, link(1));
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 32u);
    a = set(OID_WAN_CO_SET_LINK_INFO, in.data(), 40, link(1));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 32u);
    EXPECT_TRUE(trace().contains("WmpCoSetLinkInfo - different size, use 32 of 40"));
    a = query(OID_WAN_CO_GET_LINK_INFO, &li, 32, link(1));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&li, &want, 32), 0);
    // Frame sizes of 0 take the adapter's maximum frame size only.
    TapiLinkInfo zero{0, 0, 0x55, 0, 0, 0, 0, 0};
    set(OID_WAN_CO_SET_LINK_INFO, &zero, 32, link(1));
    EXPECT_EQ(link(1)->linkInfo.MaxSendFrameSize, 1500u);
    EXPECT_EQ(link(1)->linkInfo.MaxRecvFrameSize, 1500u);
    EXPECT_EQ(link(1)->linkInfo.SendFramingBits, 1u);
    // The buffer is the one accepted above, so the missing VC is what makes this fail.
    a = set(OID_WAN_CO_SET_LINK_INFO, in.data(), 32);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_DATA);

    std::vector<uint8_t> comp(104, 0);
    // The length is checked before the request is turned down: 104 bytes get as far as
    // NDIS_STATUS_NOT_SUPPORTED, while 100 bytes fail on their size.
    a = set(OID_WAN_CO_SET_COMP_INFO, comp.data(), 104, link(1));
    EXPECT_EQ(a.status, NDIS_STATUS_NOT_SUPPORTED);
    a = set(OID_WAN_CO_SET_COMP_INFO, comp.data(), 100, link(1));
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 104u);
}

TEST_F(OidRequestTest, GeneralSets) {
    uint32_t v = 200;
    // The needed size is 4 for each OID found in the set table, even when the set succeeds or is
    // not supported, and 0 for an OID without a row there, such as the query-only vendor id. The
    // length must match exactly: a lookahead of 8 bytes is refused, unlike the longer link
    // information in WanInformation.
    struct S {
        NDIS_OID oid;
        uint32_t length;
        NDIS_STATUS status;
        uint32_t needed;
    } sets[] = {
        {OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_STATUS_NOT_SUPPORTED, 4},
        {OID_GEN_CURRENT_PACKET_FILTER, 3, NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_CURRENT_LOOKAHEAD, 4, NDIS_STATUS_SUCCESS, 4},
        {OID_GEN_CURRENT_LOOKAHEAD, 8, NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_PROTOCOL_OPTIONS, 4, NDIS_STATUS_SUCCESS, 4},
        {OID_GEN_PROTOCOL_OPTIONS, 2, NDIS_STATUS_INVALID_LENGTH, 4},
        {OID_GEN_VENDOR_ID, 4, NDIS_STATUS_INVALID_OID, 0},
    };
    // The first byte is 200 and the rest are 0, which on a little-endian machine makes the word
    // 200 that the lookahead trace below shows.
    uint8_t buf[8] = {200};
    for (auto& s : sets) {
        SCOPED_TRACE(testing::Message() << std::hex << s.oid << " " << s.length);
        auto a = set(s.oid, buf, s.length);
        EXPECT_EQ(a.status, s.status);
        EXPECT_EQ(a.needed, s.needed);
    }
    (void)v;
    EXPECT_TRUE(trace().contains("WmpSetInfo - init lookahead limit to 200"));
    EXPECT_TRUE(trace().contains("WmpSetInfo - `OID_0x0001010e` ==> illegal request length 3"));
}

TEST_F(OidRequestTest, RequestChecks) {
    // Calls the request handler directly, since the fixture's query and set helpers give no way to
    // pass a wrong request type, a foreign adapter or a null request.
    NDIS_REQUEST req{};
    req.RequestType = NDIS_REQUEST_TYPE(7);
    req.RequestorRights = NDIS_REQUESTOR_KERNEL;
    EXPECT_EQ(wmpCoRequest(adapter_, nullptr, &req), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(trace().contains("wmpCoRequest: UNKNOWN RequestType=7"));
    EXPECT_EQ(wmpCoRequest(adapter_, nullptr, nullptr), NDIS_STATUS_INVALID_DATA);
    // An adapter structure that was only zeroed is refused like a null adapter, and with a TAPI
    // status where a null request gets NDIS_STATUS_INVALID_DATA.
    TapiAdapter other{};
    EXPECT_EQ(wmpCoRequest(&other, nullptr, &req), NDIS_STATUS_TAPI_INVALPARAM);
    EXPECT_EQ(wmpCoRequest(nullptr, nullptr, &req), NDIS_STATUS_TAPI_INVALPARAM);
    // A VC of another adapter.
    auto foreign = std::make_unique<TapiLink>();
    // The link carries the proper tag, so it passes for a real line and the adapter it points to
    // is the one thing that does not fit.
    foreign->tag = TAPI_LINK_TAG;
    foreign->adapter = &other;
    // The type must be a known one again, or the refusal could come from the type check above.
    req.RequestType = NdisRequestQueryInformation;
    EXPECT_EQ(wmpCoRequest(adapter_, foreign.get(), &req), NDIS_STATUS_INVALID_DATA);
    EXPECT_TRUE(trace().contains("wmpCoRequest: Adapter doesn't match"));
    // The call manager's request handler serves the same OIDs.
    uint32_t lines = 0;
    // Starts from an empty request so that nothing of the refused ones remains. The handler is
    // then reached through the characteristics registered with the framework and takes the adapter
    // as its first context, without a VC or party.
    req = NDIS_REQUEST{};
    req.RequestType = NdisRequestQueryInformation;
    req.RequestorRights = NDIS_REQUESTOR_KERNEL;
    req.DATA.QUERY_INFORMATION.Oid = OID_WAN_LINE_COUNT;
    req.DATA.QUERY_INFORMATION.InformationBuffer = &lines;
    req.DATA.QUERY_INFORMATION.InformationBufferLength = 4;
    auto* state = platform::coAdapterState(mp_, false);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->chars.CmRequestHandler(adapter_, nullptr, nullptr, &req), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lines, 2u);
    // The count is returned inside the request itself, which is where a caller on this path has to
    // look for it.
    EXPECT_EQ(req.DATA.QUERY_INFORMATION.BytesWritten, 4u);
}

// ---- TAPI capabilities
// -------------------------------------------------------------------------------------

TEST_F(OidRequestTest, CallManagerCaps) {
    CO_TAPI_CM_CAPS caps{};
    auto a = query(OID_CO_TAPI_CM_CAPS, &caps, sizeof caps);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(caps.ulCoTapiVersion, 0x00030000u);
    // Must agree with the line count that OID_WAN_LINE_COUNT gives.
    EXPECT_EQ(caps.ulNumLines, 2u);
    EXPECT_EQ(caps.ulFlags, 0u);
}

TEST_F(OidRequestTest, LineCaps) {
    // The smallest valid buffer is 300 bytes: 8 for the line id and flags, then the 292-byte
    // capability record. One byte less is refused.
    std::vector<uint8_t> b(299);
    auto a = query(OID_CO_TAPI_LINE_CAPS, b.data(), 299);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 300u);

    // Sizes in bytes of UTF-16 texts with their terminators: two provider texts of 4 and 13
    // characters make 2 * (5 + 14) = 38, the switch text 34 and the line name 38. That is 110 in
    // all, so the record needs 292 + 110 = 402.
    const uint32_t providerSize = 2 * (5 + 14), switchSize = 2 * 17, nameSize = 2 * 19;
    // Exactly the fixed part: no texts, their sizes in the needed size.
    b.assign(300, 0xEE);
    auto* caps = reinterpret_cast<CO_TAPI_LINE_CAPS*>(b.data());
    caps->ulLineID = 1;
    caps->ulFlags = 77;
    // The request carries its input in the answer buffer: the line id and the total size must be
    // set before the query. A total size of 292 leaves no room for texts, and the flags value 77
    // must come back as 0.
    caps->LineDevCaps.ulTotalSize = 292;
    a = query(OID_CO_TAPI_LINE_CAPS, b.data(), 300);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 300u);
    EXPECT_EQ(caps->ulFlags, 0u);
    const LINE_DEV_CAPS& d = caps->LineDevCaps;
    EXPECT_EQ(d.ulTotalSize, 292u);
    EXPECT_EQ(d.ulUsedSize, 292u);
    // Missing room for texts is no error: the query succeeds with sizes and offsets of 0, and the
    // needed size of 402 tells the caller what to offer next time.
    EXPECT_EQ(d.ulNeededSize, 292 + providerSize + switchSize + nameSize);
    EXPECT_EQ(d.ulProviderInfoSize, 0u);
    EXPECT_EQ(d.ulLineNameOffset, 0u);
    // The caller asks by the adapter's line index, and the answer carries the layer's own line id.
    EXPECT_EQ(d.ulPermanentLineID, lineId(1));
    EXPECT_EQ(d.ulStringFormat, 3u);
    EXPECT_EQ(d.ulAddressModes, 3u);
    EXPECT_EQ(d.ulNumAddresses, 1u);
    EXPECT_EQ(d.ulBearerModes, link(1)->BMCaps);
    EXPECT_EQ(d.ulMaxRate, 64000u);
    EXPECT_EQ(d.ulMediaModes, link(1)->MMCaps | LINEMEDIAMODE_UNKNOWN);
    EXPECT_EQ(d.ulDevCapFlags, 0x20u);
    EXPECT_EQ(d.ulMaxNumActiveCalls, 1u);
    EXPECT_EQ(d.ulAnswerMode, 2u);
    EXPECT_EQ(d.ulRingModes, 1u);
    EXPECT_EQ(d.ulLineStates, 0x40ECEu);
    EXPECT_EQ(d.ulLineFeatures, 8u);
    EXPECT_TRUE(trace().contains("OID_CO_TAPI_LINE_CAPS ProviderInfo need"));
    EXPECT_TRUE(trace().contains("tapiCopyLineName need"));

    // Room for everything.
    b.assign(1000, 0xEE);
    // Growing the vector from 300 to 1000 bytes moves its storage, so the pointer is taken again;
    // the reference d from above must not be used after this.
    caps = reinterpret_cast<CO_TAPI_LINE_CAPS*>(b.data());
    caps->ulLineID = 0;
    caps->LineDevCaps.ulTotalSize = 992;
    a = query(OID_CO_TAPI_LINE_CAPS, b.data(), 1000);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // Bytes written count from the start of the buffer, 8 + 402 = 410, while the used and needed
    // sizes count from the capability record.
    EXPECT_EQ(a.done, 300 + providerSize + switchSize + nameSize);
    const LINE_DEV_CAPS& e = caps->LineDevCaps;
    EXPECT_EQ(e.ulUsedSize, e.ulNeededSize);
    // Offsets are relative to the capability record, which starts at byte 8 of the buffer; hence
    // the 8 + in the reads below. The provider texts lie back to back, the first taking 10 bytes
    // including its terminator.
    EXPECT_EQ(e.ulProviderInfoOffset, 292u);
    EXPECT_EQ(e.ulProviderInfoSize, providerSize);
    EXPECT_EQ(wideAt(b, 8 + 292, 10), "ISDN");
    EXPECT_EQ(wideAt(b, 8 + 292 + 10, 28), "Telbrix-ISDN1");
    EXPECT_EQ(wideAt(b, 8 + e.ulSwitchInfoOffset, e.ulSwitchInfoSize), "Vesk ISDN Switch");
    EXPECT_EQ(wideAt(b, 8 + e.ulLineNameOffset, e.ulLineNameSize), "Vesk ISDN Channel ");

    // A total size larger than the buffer: texts stay inside the buffer (the
    // block is exactly the buffer's size).
    auto* exact = new uint8_t[330];
    std::memset(exact, 0, 330);
    auto* c2 = reinterpret_cast<CO_TAPI_LINE_CAPS*>(exact);
    // The caller claims 5000 bytes but has 330. Behind the head and fixed part only 330 - 300 = 30
    // bytes remain, so the texts must be limited by the buffer and not by the claimed size, while
    // the needed size still counts them in full.
    c2->LineDevCaps.ulTotalSize = 5000;
    a = query(OID_CO_TAPI_LINE_CAPS, exact, 330);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_LE(8 + c2->LineDevCaps.ulUsedSize, 330u);
    EXPECT_EQ(c2->LineDevCaps.ulNeededSize, 292 + providerSize + switchSize + nameSize);
    delete[] exact;

    // No such line, and an id whose upper bits would name another adapter's line.
    for (uint32_t id : {2u, 0x10000u, 0x40001u}) {
        // Index 2 is one past the last line. 0x10000 and 0x40001 have 0 and 1 in their low 16
        // bits, so they would be accepted if the id were cut to 16 bits before the check.
        b.assign(300, 0);
        reinterpret_cast<CO_TAPI_LINE_CAPS*>(b.data())->ulLineID = id;
        a = query(OID_CO_TAPI_LINE_CAPS, b.data(), 300);
        EXPECT_EQ(a.status, NDIS_STATUS_INVALID_DATA) << std::hex << id;
    }
}

// A program may query the capabilities through the statistics device into a
// buffer that starts at any byte; the answer is the same.
TEST_F(OidRequestTest, CapabilitiesIntoAProgramsBufferOffItsAlignment) {
    platform::UserDevice* dev =
        platform::userOpenDevice(std::string("\\\\.\\") + kInstanceId, false, nullptr);
    ASSERT_NE(dev, nullptr);
    // Two results are kept apart: the device control itself must succeed with 0, and the NDIS
    // status of the query is handed back for the caller to check. The OID is the input buffer; the
    // line id and total size travel in the output buffer, which therefore has to be filled before
    // the call.
    auto ask = [&](NDIS_OID oid, uint8_t* out, uint32_t length, uint32_t* returned) {
        NDIS_STATUS status = 0;
        EXPECT_EQ(platform::userDeviceIoControl(dev, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, out,
                                                length, returned, &status),
                  0u);
        return status;
    };
    std::vector<uint8_t> b(1 + 600, 0xEE);
    uint8_t* out = b.data() + 1;
    // Built in an aligned local and copied in and out with memcpy, because a structure pointer to
    // the odd address would itself be a misaligned access in the test.
    CO_TAPI_LINE_CAPS line{};
    line.ulLineID = 1;
    line.ulFlags = 77;
    line.LineDevCaps.ulTotalSize = 592;
    std::memcpy(out, &line, sizeof line);
    uint32_t returned = 0;
    EXPECT_EQ(ask(OID_CO_TAPI_LINE_CAPS, out, 600, &returned), NDIS_STATUS_SUCCESS);
    std::memcpy(&line, out, sizeof line);
    const uint32_t texts = 2 * (5 + 14) + 2 * 17 + 2 * 19;
    // 300 bytes of head and fixed part plus 110 bytes of texts, 410 as on the kernel path.
    EXPECT_EQ(returned, 300 + texts);
    EXPECT_EQ(line.ulFlags, 0u);
    EXPECT_EQ(line.LineDevCaps.ulTotalSize, 592u);
    EXPECT_EQ(line.LineDevCaps.ulNeededSize, 292 + texts);
    EXPECT_EQ(line.LineDevCaps.ulPermanentLineID, lineId(1));
    EXPECT_EQ(line.LineDevCaps.ulProviderInfoOffset, 292u);
    // Drops the leading byte so that offsets count from the start of the answer again.
    std::vector<uint8_t> copy(b.begin() + 1, b.end());
    EXPECT_EQ(wideAt(copy, 8 + line.LineDevCaps.ulLineNameOffset, line.LineDevCaps.ulLineNameSize),
              "Vesk ISDN Channel ");

    CO_TAPI_ADDRESS_CAPS address{};
    // The address record follows a 12-byte head of line id, address id and flags, so 300 stays
    // within the 400 bytes offered.
    address.LineAddressCaps.ulTotalSize = 300;
    std::memcpy(out, &address, sizeof address);
    EXPECT_EQ(ask(OID_CO_TAPI_ADDRESS_CAPS, out, 400, &returned), NDIS_STATUS_SUCCESS);
    std::memcpy(&address, out, sizeof address);
    // 12 + 228 = 240 bytes of head and fixed part, then the 9-character address with its
    // terminator as 10 units of 2 bytes.
    EXPECT_EQ(returned, 240u + 2 * 10);
    EXPECT_EQ(address.LineAddressCaps.ulLineDeviceID, lineId(0));
    EXPECT_EQ(address.LineAddressCaps.ulAddressOffset, 228u);
    copy.assign(b.begin() + 1, b.end());
    EXPECT_EQ(wideAt(copy, 12 + 228, address.LineAddressCaps.ulAddressSize), "ISDN1-0-3");
    platform::userCloseDevice(dev);
}

TEST_F(OidRequestTest, AddressCaps) {
    std::vector<uint8_t> b(400, 0xEE);
    auto* caps = reinterpret_cast<CO_TAPI_ADDRESS_CAPS*>(b.data());
    caps->ulLineID = 1;
    // Each line has one address, so 1 is the first id out of range.
    caps->ulAddressID = 1;
    auto a = query(OID_CO_TAPI_ADDRESS_CAPS, b.data(), 400);
    EXPECT_EQ(a.status, NDIS_STATUS_TAPI_INVALADDRESSID);
    EXPECT_TRUE(trace().contains("TapiGetAddrCaps - AddrID 1 >= MAX_ADDR 1"));
    // The address id is still the bad one, yet the answer is about the length: the buffer size is
    // checked first, before the fields in it are used.
    a = query(OID_CO_TAPI_ADDRESS_CAPS, b.data(), 239);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 240u);

    const std::string address = "ISDN1-1-3";
    const uint32_t addrSize = uint32_t(2 * (address.size() + 1));
    caps->ulAddressID = 0;
    // The buffer has 400 bytes, but a total size of 228 covers the fixed part alone. The text is
    // left out although the buffer could take it, so the claimed size limits the answer as well.
    caps->LineAddressCaps.ulTotalSize = 228;
    a = query(OID_CO_TAPI_ADDRESS_CAPS, b.data(), 400);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 240u);
    const LINE_ADDRESS_CAPS& l = caps->LineAddressCaps;
    EXPECT_EQ(l.ulNeededSize, 228 + addrSize);
    EXPECT_EQ(l.ulUsedSize, 228u);
    EXPECT_EQ(l.ulAddressSize, 0u);
    EXPECT_EQ(l.ulLineDeviceID, lineId(1));
    EXPECT_EQ(l.ulAddressSharing, 1u);
    EXPECT_EQ(l.ulAddressStates, 0x3Du);
    EXPECT_EQ(l.ulCallStates, 0xC3D7u);
    EXPECT_EQ(l.ulDialToneModes, 1u);
    EXPECT_EQ(l.ulDisconnectModes, 0x767u);
    EXPECT_EQ(l.ulMaxNumActiveCalls, 1u);
    EXPECT_EQ(l.ulAddrCapFlags, 0x20u);
    EXPECT_EQ(l.ulCallFeatures, 0xC5u);
    EXPECT_EQ(l.ulAddressFeatures, 2u);
    // 388 is the buffer's 400 less the 12-byte head. The vector keeps its size throughout, so the
    // reference l stays valid and shows the new answer.
    caps->LineAddressCaps.ulTotalSize = 388;
    a = query(OID_CO_TAPI_ADDRESS_CAPS, b.data(), 400);
    EXPECT_EQ(a.done, 240 + addrSize);
    EXPECT_EQ(l.ulAddressOffset, 228u);
    EXPECT_EQ(wideAt(b, 12 + 228, addrSize), address);

    auto* exact = new uint8_t[244];
    std::memset(exact, 0, 244);
    // Only 4 bytes follow the 240 of head and fixed part, too few for the 20-byte address, so it
    // is dropped whole and the query still succeeds.
    reinterpret_cast<CO_TAPI_ADDRESS_CAPS*>(exact)->LineAddressCaps.ulTotalSize = 4000;
    a = query(OID_CO_TAPI_ADDRESS_CAPS, exact, 244);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<CO_TAPI_ADDRESS_CAPS*>(exact)->LineAddressCaps.ulAddressSize, 0u);
    delete[] exact;
}

// The whole record the caller's total size names is cleared before it is
// filled, up to the end of the buffer: behind the texts no byte of what the
// buffer held before is left; past the total size the buffer is untouched.
TEST_F(OidRequestTest, CapabilitiesClearTheRecordOfTheirTotalSize) {
    struct C {
        NDIS_OID oid;
        uint32_t head;  // bytes before the capability record
        uint32_t total; // the record's ulTotalSize
        uint32_t size;  // the buffer
    } cases[] = {
        {OID_CO_TAPI_LINE_CAPS, 8, 592, 700},
        {OID_CO_TAPI_LINE_CAPS, 8, 5000, 640},
        {OID_CO_TAPI_ADDRESS_CAPS, 12, 400, 500},
        {OID_CO_TAPI_ADDRESS_CAPS, 12, 5000, 450},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.oid << std::dec << " total " << c.total);
        std::vector<uint8_t> b(c.size, 0xEE);
        // The fill of 0xEE would make an invalid line and address id, so the input fields are
        // written over it. The word at head - 4 is the flags field in both layouts, and the total
        // size is the record's first word.
        put32(b, 0, 1); // line 1
        if (c.oid == OID_CO_TAPI_ADDRESS_CAPS) put32(b, 4, 0);
        put32(b, c.head - 4, 0); // ulFlags
        put32(b, c.head, c.total);
        auto a = query(c.oid, b.data(), c.size);
        // The ranges below are built from the reported count, so the test must not go on after a
        // failed query.
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        // Example for the first case: the cleared part ends at min(8 + 592, 700) = 600. The answer
        // takes 410 bytes, so 410 to 599 must be 0 and 600 to 699 must still hold 0xEE. Where the
        // total size exceeds the buffer, the end is the buffer's own and the untouched range is
        // empty.
        const uint32_t end = std::min(c.head + c.total, c.size);
        EXPECT_EQ(a.done, c.head + u32(b, c.head + 8)); // the head and the used size
        EXPECT_TRUE(std::all_of(b.begin() + a.done, b.begin() + end, [](uint8_t x) { return x == 0; }));
        EXPECT_TRUE(std::all_of(b.begin() + end, b.end(), [](uint8_t x) { return x == 0xEE; }));
    }
}

// ---- device configuration
// ----------------------------------------------------------------------------------

// A GET_DEV_CONFIG request of `size` bytes with the class text at `classAt`.
std::vector<uint8_t> getDevConfig(uint32_t size, uint32_t device, const std::string& cls, uint32_t classAt,
                                  uint32_t total, uint32_t classSize = UINT32_MAX) {
    std::vector<uint8_t> b(size, 0xEE);
    NDIS_TAPI_GET_DEV_CONFIG r{};
    r.ulDeviceID = device;
    // By default the class size counts the text and its terminator; an explicit value lets a test
    // claim a size that does not match the text.
    r.ulDeviceClassSize = classSize == UINT32_MAX ? uint32_t(cls.size() + 1) : classSize;
    r.ulDeviceClassOffset = classAt;
    r.DeviceConfig.ulTotalSize = total;
    // A request shorter than the record gets just the front part of it, as the 39-byte case in
    // DevConfigBounds needs.
    std::memcpy(b.data(), &r, size < sizeof r ? size : sizeof r);
    // Copied after the record so that the text may lie on top of it. When it would not fit, it is
    // left out and the offset points at fill bytes or past the end, which is what the out-of-range
    // cases want.
    if (classAt + cls.size() + 1 <= size) std::memcpy(b.data() + classAt, cls.c_str(), cls.size() + 1);
    return b;
}

TEST_F(OidRequestTest, DevConfigRoundTrip) {
    // The answer takes 16 bytes of head, a 24-byte VAR_STRING and 16 bytes of configuration, 56 in
    // all. The class text starts right behind it at 56 and ends at 66, so the two do not touch.
    auto b = getDevConfig(66, 1, "TAPI/LINE", 56, 40);
    auto a = query(OID_TAPI_GET_DEV_CONFIG, b.data(), uint32_t(b.size()));
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 56u);
    VAR_STRING vs;
    std::memcpy(&vs, b.data() + 16, sizeof vs);
    EXPECT_EQ(vs.ulTotalSize, 40u);
    EXPECT_EQ(vs.ulNeededSize, 40u);
    EXPECT_EQ(vs.ulUsedSize, 40u);
    EXPECT_EQ(vs.ulStringFormat, 4u);
    EXPECT_EQ(vs.ulStringSize, 16u);
    // Offset 24 counts from the VAR_STRING at byte 16, which places the configuration at byte 40
    // of the buffer, where it is cut out below.
    EXPECT_EQ(vs.ulStringOffset, 24u);
    std::vector<uint8_t> config(b.begin() + 40, b.begin() + 56);
    EXPECT_EQ(u32(config, 0), kTapiDevConfigMagic);
    EXPECT_TRUE(std::all_of(config.begin() + 4, config.end(), [](uint8_t x) { return x == 0; }));

    // The configuration goes back unchanged.
    std::vector<uint8_t> s(48, 0);
    // The set request is laid out as a 20-byte head, the 16 configuration bytes from 20 to 35 and
    // the class text from 36 to 45.
    NDIS_TAPI_SET_DEV_CONFIG r{};
    r.ulDeviceID = 1;
    r.ulDeviceClassSize = 10;
    r.ulDeviceClassOffset = 36;
    r.ulDeviceConfigSize = 16;
    std::memcpy(s.data(), &r, 20);
    std::memcpy(s.data() + 20, config.data(), 16);
    std::memcpy(s.data() + 36, "tapi/line", 10);
    a = set(OID_TAPI_SET_DEV_CONFIG, s.data(), uint32_t(s.size()));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // Checked here because the next request sends a wrong magic, which does produce this message.
    EXPECT_FALSE(trace().contains("wrong configuration magic"));
    // A wrong magic is traced and still succeeds; a size other than 0 and 16 is refused.
    s[20] = 0;
    a = set(OID_TAPI_SET_DEV_CONFIG, s.data(), uint32_t(s.size()));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(trace().contains("TapiSetDevConfig - Adapter 3 Line 1, wrong configuration magic!"));
    // Offset 16 is the configuration size. The magic is still broken, but with a size of 0 there
    // is no configuration to look at and the set succeeds.
    put32(s, 16, 0);
    EXPECT_EQ(set(OID_TAPI_SET_DEV_CONFIG, s.data(), uint32_t(s.size())).status, NDIS_STATUS_SUCCESS);
    put32(s, 16, 8);
    EXPECT_EQ(set(OID_TAPI_SET_DEV_CONFIG, s.data(), uint32_t(s.size())).status, NDIS_STATUS_TAPI_INVALPARAM);
}

// A request may put its class text where the answer goes: the trace still
// names the class that was checked.
TEST_F(OidRequestTest, DevConfigTracesTheClassItChecked) {
    // The class text covers bytes 44 to 53, inside the 40 to 55 where the configuration is
    // written. A trace that read the text after the answer was stored would show something else.
    auto b = getDevConfig(66, 1, "tapi/line", 44, 40);
    EXPECT_EQ(query(OID_TAPI_GET_DEV_CONFIG, b.data(), uint32_t(b.size())).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(trace().contains("TapiGetDevConf - Adapter 3 Line 1, DevID 0x1, Class 'tapi/line'"))
        << trace().dump();
    // Here the text lies at bytes 30 to 34, inside the VAR_STRING, without touching its total size
    // at 16. That total of 30 is below the 40 needed, so only the sizes are answered and the query
    // still succeeds.
    b = getDevConfig(66, 1, "comm", 30, 30);
    EXPECT_EQ(query(OID_TAPI_GET_DEV_CONFIG, b.data(), uint32_t(b.size())).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(trace().contains("TapiGetDevConf - Adapter 3 Line 1, 'comm' - need 40 >= total 30"))
        << trace().dump();
}

TEST_F(OidRequestTest, DevConfigBounds) {
    // The class size 0xFFFFFFF0 is chosen for its overflow: 56 + 0xFFFFFFF0 wraps to 40 in 32
    // bits, which would seem to lie inside the 66-byte buffer. A total size that is too small
    // counts as success with the needed size given, while a buffer that cannot hold the 56-byte
    // answer is an error.
    struct G {
        const char* what;
        std::vector<uint8_t> request;
        NDIS_STATUS status;
        uint32_t done;
        uint32_t needed;
    } cases[] = {
        {"class of another name", getDevConfig(66, 1, "modem", 56, 40), NDIS_STATUS_TAPI_INVALDEVICECLASS, 0,
         0},
        {"class outside the buffer", getDevConfig(66, 1, "tapi/line", 60, 40),
         NDIS_STATUS_TAPI_INVALDEVICECLASS, 0, 0},
        {"class size reaching past the buffer", getDevConfig(66, 1, "ndis", 56, 40, 0xFFFFFFF0),
         NDIS_STATUS_TAPI_INVALDEVICECLASS, 0, 0},
        {"below 40 bytes", getDevConfig(39, 1, "ndis", 30, 40), NDIS_STATUS_TAPI_STRUCTURETOOSMALL, 39, 56},
        {"configuration would not fit", getDevConfig(48, 1, "ndis", 40, 40),
         NDIS_STATUS_TAPI_STRUCTURETOOSMALL, 48, 56},
        {"small total size", getDevConfig(48, 1, "ndis", 40, 24), NDIS_STATUS_SUCCESS, 40, 40},
        {"no such line", getDevConfig(66, 5, "ndis", 56, 40), NDIS_STATUS_TAPI_NODRIVER, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the request's size, so a write or read past it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.request.size()]);
        std::memcpy(exact.get(), c.request.data(), c.request.size());
        auto a = query(OID_TAPI_GET_DEV_CONFIG, exact.get(), uint32_t(c.request.size()));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.done, c.done);
        EXPECT_EQ(a.needed, c.needed);
    }
    // Set: the 16 configuration bytes must lie inside the buffer.
    std::unique_ptr<uint8_t[]> s(new uint8_t[24]);
    // The head fills bytes 0 to 19 and the four class characters, without a terminator, bytes 20
    // to 23. The class can be read, but the 16 configuration bytes that should start at 20 would
    // end at 36, past the buffer.
    NDIS_TAPI_SET_DEV_CONFIG r{};
    r.ulDeviceID = 0;
    r.ulDeviceClassSize = 4;
    r.ulDeviceClassOffset = 20;
    r.ulDeviceConfigSize = 16;
    std::memcpy(s.get(), &r, 20);
    std::memcpy(s.get() + 20, "ndis", 4);
    auto a = set(OID_TAPI_SET_DEV_CONFIG, s.get(), 24);
    EXPECT_EQ(a.status, NDIS_STATUS_TAPI_STRUCTURETOOSMALL);
    EXPECT_EQ(a.needed, 40u);
    // With 20 bytes the class text lies outside the buffer.
    a = set(OID_TAPI_SET_DEV_CONFIG, s.get(), 20);
    // The class is checked before the configuration, which does not fit either. Set answers a bad
    // class with NDIS_STATUS_TAPI_NODRIVER, where the get request above uses
    // NDIS_STATUS_TAPI_INVALDEVICECLASS.
    EXPECT_EQ(a.status, NDIS_STATUS_TAPI_NODRIVER);
    // 12 bytes do not even hold the head, so the size is refused before the class offset is read.
    a = set(OID_TAPI_SET_DEV_CONFIG, s.get(), 12);
    EXPECT_EQ(a.status, NDIS_STATUS_TAPI_STRUCTURETOOSMALL);
    r.ulDeviceClassOffset = 200;
    std::memcpy(s.get(), &r, 20);
    EXPECT_EQ(set(OID_TAPI_SET_DEV_CONFIG, s.get(), 24).status, NDIS_STATUS_TAPI_NODRIVER);
}

// ---- power
// -----------------------------------------------------------------------------------------------------

TEST_F(OidRequestTest, PowerStates) {
    // Must be in place before the first request: it records in seen what reaches the layer below
    // and makes each reset wait as the real layer would.
    watchConfig();
    uint8_t caps[16];
    std::memset(caps, 0xEE, sizeof caps);
    auto a = query(OID_PNP_CAPABILITIES, caps, 16);
    EXPECT_EQ(a.done, 16u);
    EXPECT_TRUE(std::all_of(caps, caps + 16, [](uint8_t x) { return x == 0; }));
    uint32_t state = NdisDeviceStateD3;
    EXPECT_EQ(query(OID_PNP_QUERY_POWER, &state, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query(OID_PNP_QUERY_POWER, &state, 3).status, NDIS_STATUS_INVALID_LENGTH);
    // Asking about capabilities or a power state sends nothing to the layer below; only setting
    // one can.
    EXPECT_TRUE(seen.empty());

    // D3 unloads and D0 loads the adapter by one reset request below. D1, D2 and even the unknown
    // state 9 are traced and accepted without a reset.
    struct P {
        uint32_t state;
        bool reset;
        uint32_t kind;
        const char* text;
    } cases[] = {
        {NdisDeviceStateD3, true, CONFIG_RESET_KIND_UNLOAD, "WmpSetInfo - Adapter 3 ==> reset unload"},
        {NdisDeviceStateD0, true, CONFIG_RESET_KIND_LOAD, "WmpSetInfo - Adapter 3 ==> reset load"},
        {NdisDeviceStateD1, false, 0, "WmpSetInfo - NdisDeviceStateD1"},
        {NdisDeviceStateD2, false, 0, "WmpSetInfo - NdisDeviceStateD2"},
        {9, false, 0, "WmpSetInfo - NdisDeviceState 9 ???"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.state);
        seen.clear();
        uint32_t s = c.state;
        a = set(OID_PNP_SET_POWER, &s, 4);
        EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(trace().contains(c.text));
        ASSERT_EQ(seen.size(), c.reset ? 1u : 0u);
        if (c.reset) {
            EXPECT_EQ(seen[0].type, uint32_t(CONFIG_RESET_INSTANCE));
            EXPECT_EQ(seen[0].number, c.kind);
            EXPECT_EQ(seen[0].line, lineId(0));
        }
    }
    EXPECT_EQ(set(OID_PNP_SET_POWER, &state, 2).status, NDIS_STATUS_INVALID_LENGTH);
    // The unload waits for a work item below: at dispatch level the platform reports that wait.
    seen.clear();
    // Repeats the unload at DISPATCH_LEVEL, where a thread must not block. The request still goes
    // down, and the wait with a timeout in the watchConfig hook is what the platform reports,
    // once, with DISPATCH_LEVEL shown as level 2.
    state = NdisDeviceStateD3;
    set(OID_PNP_SET_POWER, &state, 4, nullptr, DISPATCH_LEVEL);
    EXPECT_EQ(seen.size(), 1u);
    auto reports = platform::verifierTake();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("KeWaitForSingleObject called at level 2"), std::string::npos) << reports[0];
}

} // namespace
