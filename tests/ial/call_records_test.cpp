// Call records and code spaces of the line layers: names, tables and the byte
// overlays of the event record.
#include "ial/call_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the call record helpers one group at a time, each test building its own input, so there
// is no shared state and no order between tests. The first tests run tables of codes through the
// name, protocol and speed lookups, including codes that must fall through to a default. The
// middle ones write packets, numbers, attributes, cause text and facility elements into an
// IsdnEvent, whose fields double as storage, then check both the raw words and what the matching
// getter returns. The last ones pin the values of the event masks and line tags.
TEST(CallRecords, EventNames) {
    struct Case {
        uint32_t event;
        const char* name;
    } cases[] = {
        {ISDN_EVENT_DIALTONE, "ISDN_EVENT_DIALTONE"},
        {ISDN_EVENT_DIALING, "ISDN_EVENT_DIALING"},
        {ISDN_EVENT_PROCEEDING, "ISDN_EVENT_PROCEEDING"},
        {ISDN_EVENT_ALERT, "ISDN_EVENT_ALERT"},
        {ISDN_EVENT_CHARGING, "ISDN_EVENT_CHARGING"},
        {ISDN_EVENT_CHARGETICK, "ISDN_EVENT_CHARGETICK"},
        {ISDN_EVENT_DATE, "ISDN_EVENT_DATE"},
        {ISDN_EVENT_RING, "ISDN_EVENT_RING"},
        {ISDN_EVENT_CONNECT, "ISDN_EVENT_CONNECT"},
        {ISDN_EVENT_DISCONNECT, "ISDN_EVENT_DISCONNECT"},
        {ISDN_EVENT_IDLE, "ISDN_EVENT_IDLE"},
        {ISDN_EVENT_REASSIGN_HW, "ISDN_EVENT_REASSIGN_HW"},
        {ISDN_EVENT_SEND_DONE, "ISDN_EVENT_SEND_DONE"},
        {ISDN_EVENT_RECV_DONE, "ISDN_EVENT_RECV_DONE"},
        {ISDN_EVENT_FACILITY, "ISDN_EVENT_FACILITY"},
        {0x100, "ISDN_EVENT_CONNECT"}, // class byte ignored
        {ISDN_EVENT_PPP_PRIVATE, "ISDN_EVENT_???"},
        {ISDN_EVENT_TRANSFER, "ISDN_EVENT_???"},
        {0x08000000, "ISDN_EVENT_???"},
        {0x08008000, "ISDN_EVENT_???"},
    };
    // The expectations here don't stop the test, so one wrong row does not hide the others; the
    // failing code is printed in hex.
    for (const auto& c : cases)
        EXPECT_STREQ(isdnEventName(c.event), c.name) << std::hex << c.event;
}

// The last three rows are codes without a name. They must yield the placeholder text, not a null
// pointer or the name of a neighbouring cause.
TEST(CallRecords, CauseNames) {
    struct Case {
        uint32_t cause;
        const char* name;
    } cases[] = {
        {ISDN_CAUSE_OK, "ISDN_CAUSE_OK"},
        {ISDN_CAUSE_UNKNOWN, "ISDN_CAUSE_UNKNOWN"},
        {ISDN_CAUSE_NORMAL, "ISDN_CAUSE_NORMAL"},
        {ISDN_CAUSE_REJECT, "ISDN_CAUSE_REJECT"},
        {ISDN_CAUSE_IGNORE, "ISDN_CAUSE_IGNORE"},
        {ISDN_CAUSE_BUSY, "ISDN_CAUSE_BUSY"},
        {ISDN_CAUSE_NO_ANSWER, "ISDN_CAUSE_NO_ANSWER"},
        {ISDN_CAUSE_BAD_ADDRESS, "ISDN_CAUSE_BAD_ADDRESS"},
        {ISDN_CAUSE_UNREACHABLE, "ISDN_CAUSE_UNREACHABLE"},
        {ISDN_CAUSE_HARDWARE, "ISDN_CAUSE_HARDWARE"},
        {ISDN_CAUSE_INCOMPATIBLE, "ISDN_CAUSE_INCOMPATIBLE"},
        {ISDN_CAUSE_UNAVAIL, "ISDN_CAUSE_UNAVAIL"},
        {ISDN_CAUSE_CONGESTION, "ISDN_CAUSE_CONGESTION"},
        {ISDN_CAUSE_OUT_OF_SERVICE, "ISDN_CAUSE_OUT_OF_SERVICE"},
        {ISDN_CAUSE_ASSIGN_OK, "ISDN_CAUSE_ASSIGN_OK"},
        {ISDN_CAUSE_ASSIGN_KO, "ISDN_CAUSE_ASSIGN_KO"},
        {ISDN_CAUSE_REMOVE_OK, "ISDN_CAUSE_REMOVE_OK"},
        {ISDN_CAUSE_REMOVE_KO, "ISDN_CAUSE_REMOVE_KO"},
        {ISDN_CAUSE_E_AGAIN, "ISDN_CAUSE_E_AGAIN"},
        {ISDN_CAUSE_E_RETRY, "ISDN_CAUSE_E_RETRY"},
        {ISDN_CAUSE_CABLE, "ISDN_CAUSE_CABLE"},
        {ISDN_CAUSE_SWITCH, "ISDN_CAUSE_SWITCH"},
        {ISDN_CAUSE_FAILURE, "ISDN_CAUSE_FAILURE"},
        {ISDN_CAUSE_TIMEOUT, "ISDN_CAUSE_TIMEOUT"},
        {ISDN_CAUSE_SHUTDOWN, "ISDN_CAUSE_SHUTDOWN"},
        {0x02001000, "ISDN_CAUSE_???"},
        {0x02070000, "ISDN_CAUSE_???"},
        {0x02800000, "ISDN_CAUSE_???"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(isdnCauseName(c.cause), c.name) << std::hex << c.cause;
}

// The bearer is considered before the protocol. HDLC on a V.110 bearer is family "V.110" and on a
// Fax 3 bearer "T.30", while a plain data bearer leaves the choice to the protocol, so HDLC_SYNC
// there gives "HDLC". A change to the order of these decisions shows up as a wrong family in the
// mixed rows.
TEST(CallRecords, ServiceAndProtocolFamily) {
    struct Case {
        uint32_t bc;
        uint32_t protocol;
        const char* service;
        const char* family;
    } cases[] = {
        {ISDN_BC_MODEM, ISDN_PROTO_V90, "Modem", "async"},
        {ISDN_BC_VOICE, ISDN_PROTO_SPEECH_TRANSPARENT, "Voice", "raw"},
        {ISDN_BC_TELEX, ISDN_PROTO_HDLC_SYNC, "Telex", "HDLC"},
        {ISDN_BC_FAX2, ISDN_PROTO_X75, "Fax 2", "X.75"},
        {ISDN_BC_FAX3, ISDN_PROTO_HDLC, "Fax 3", "T.30"},
        {ISDN_BC_FAX4, ISDN_PROTO_X75_UI_SYNC, "Fax 4", "X.75"},
        {ISDN_BC_V110, ISDN_PROTO_HDLC, "Data", "V.110"},
        {ISDN_BC_GSM, ISDN_PROTO_GSM, "GSM", "V.110"},
        {ISDN_BC_V120, ISDN_PROTO_HDLC_SYNC, "Data", "V.120"},
        {ISDN_BC_BTX, ISDN_PROTO_BTX, "BTX", "T.90"},
        {ISDN_BC_BTX2, ISDN_PROTO_BTX, "BTX", "T.90"},
        {ISDN_BC_VIDEO, ISDN_PROTO_SPEECH_TRANSPARENT, "Video", "none"},
        {ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, "Data", "HDLC"},
        {ISDN_BC_DATA, ISDN_PROTO_MODEM_TRANSPARENT, "Data", "async"},
        {ISDN_BC_DATA, ISDN_PROTO_FAX3, "Data", "T.30"},
        {ISDN_BC_DATA, ISDN_PROTO_BTX, "Data", "T.90"},
        {ISDN_BC_DATA, ISDN_PROTO_MODEM, "Data", "V.42"},
        {ISDN_BC_DATA, ISDN_PROTO_V90, "Data", "V.90"},
        {ISDN_BC_DATA, ISDN_PROTO_PIAFS21, "Data", "PIAFS 2.1"},
        {ISDN_BC_DATA, ISDN_PROTO_PIAFS20_FIXED, "Data", "PIAFS 2.0"}, // fixed-speed bit masked off
        {ISDN_BC_DATA, ISDN_PROTO_PIAFS_CHINA_FIXED, "Data", "PIAFS-CHINA"},
        {ISDN_BC_DATA, ISDN_PROTO_GSM3, "Data", "none"}, // 0x70 masked off
        {ISDN_BC_TELETEX, ISDN_PROTO_ASYNC, "Data", "none"},
        {0x0000002, ISDN_PROTO_V90, "Modem", "async"}, // bearer mask bits without class
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(isdnServiceName(c.bc), c.service) << std::hex << c.bc;
        EXPECT_STREQ(isdnProtocolFamily(c.bc, c.protocol), c.family) << std::hex << c.bc << "/" << c.protocol;
    }
}

// The two properties are tested apart: the PIAFS rows must not count as sync, and the sync rows
// must not count as PIAFS. The fixed-speed variants have to be recognised as PIAFS too, and the
// last two rows are codes that are neither.
TEST(CallRecords, ProtocolPredicates) {
    struct Case {
        uint32_t protocol;
        bool sync;
        bool piafs;
    } cases[] = {
        {ISDN_PROTO_HDLC_SYNC, true, false},
        {ISDN_PROTO_HDLC, false, false},
        {ISDN_PROTO_X75_SYNC, true, false},
        {ISDN_PROTO_MODEM, false, false},
        {ISDN_PROTO_PIAFS21, false, true},
        {ISDN_PROTO_PIAFS20_FIXED, false, true},
        {ISDN_PROTO_PIAFS_CHINA, false, true},
        {ISDN_PROTO_PIAFS_CHINA_FIXED, false, true},
        {0x07080000, false, false},
        {0x07000000, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isdnProtocolIsSync(c.protocol), c.sync) << std::hex << c.protocol;
        EXPECT_EQ(isdnProtocolIsPiafs(c.protocol), c.piafs) << std::hex << c.protocol;
    }
}

// Codes do not rise with the rate: 31 is 1920000 but 32 is 12000, so code values must not be
// compared to find the faster speed. Code 0 and codes past the last known one, such as 57, give
// rate 0.
TEST(CallRecords, SpeedCodes) {
    struct Case {
        uint32_t code;
        uint32_t rate;
    } cases[] = {{0, 0},       {1, 3100},    {4, 50},       {19, 16800},   {25, 56000}, {27, 64000},
                 {28, 115200}, {29, 128000}, {30, 1536000}, {31, 1920000}, {32, 12000}, {37, 33600},
                 {39, 29333},  {56, 54666},  {57, 0},       {0x3F, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(isdnSpeedRate(ISDN_SPEED(c.code)), c.rate) << c.code;
}

TEST(CallRecords, IalSpeedTableRowsAgreeWithCodes) {
    int rows = 0;
    // Starts at the largest value so that the first row passes the descending check below.
    uint32_t previous = UINT32_MAX;
    // A row with rate 0 ends the table; without it this loop, and any other that relies on the end
    // mark, would run past the array.
    for (const IsdnSpeedRow* row = ialSpeedTable; row->rate; ++row, ++rows) {
        EXPECT_EQ(row->code & ISDN_CLASS_MASK, ISDN_CLASS_SPEED);
        // Ties the two sources together: a row's code, decoded by the general function, must give
        // back the row's own rate.
        EXPECT_EQ(isdnSpeedRate(row->code), row->rate) << row->rate;
        EXPECT_LT(row->rate, previous); // searched from the fastest down
        previous = row->rate;
    }
    // The count excludes the end row. Adding or removing a speed has to be matched here.
    EXPECT_EQ(rows, 41);
}

// The lookup wants an exact rate: 16600 is not rounded up to 16800. It is also narrower than the
// decoder, since 115200 and 50 have codes (28 and 4) that isdnSpeedRate knows, yet give 0 here.
TEST(CallRecords, IalSpeedLookup) {
    struct Case {
        uint32_t rate;
        uint32_t code; // 0: no row
    } cases[] = {{128000, ISDN_SPEED(29)},
                 {600, ISDN_SPEED(9)},
                 {16800, ISDN_SPEED(19)},
                 {33600, ISDN_SPEED(37)},
                 {38400, ISDN_SPEED(23)},
                 {115200, 0},
                 {3600, 0},
                 {8000, 0},
                 {50, 0},
                 {0, 0},
                 {57600, 0},
                 {16600, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ialSpeedCodeForRate(c.rate), c.code) << c.rate;
}

TEST(CallRecords, NumberIsCutToItsFields) {
    IsdnNumber n{};
    n.type = ISDN_NUMBER_NATIONAL;
    std::string longDigits(80, '7');
    std::string longSub(40, 'S');
    // 80 digits are cut to 59 and 40 subaddress characters to 23, which leaves room for the
    // terminator checked at index 59 and 23. The type set beforehand must survive, as the setter
    // takes none.
    isdnNumberSet(&n, longDigits.c_str(), longSub.c_str());
    EXPECT_EQ(n.type, ISDN_NUMBER_NATIONAL);
    EXPECT_EQ(n.numberLength, 59);
    EXPECT_EQ(n.subaddressLength, 23);
    EXPECT_EQ(n.number[59], 0);
    EXPECT_EQ(n.subaddress[23], 0);
    // The same record is used again on purpose: a null subaddress has to clear the old one, and
    // the shorter number must not keep the tail of the long one.
    isdnNumberSet(&n, "4711", nullptr);
    EXPECT_STREQ(n.number, "4711");
    EXPECT_EQ(n.numberLength, 4);
    EXPECT_EQ(n.subaddressLength, 0);
    EXPECT_STREQ(n.subaddress, "");
}

// A pointer in the value covers connAttr word 0, nothing beyond.
TEST(CallRecords, EventPacketOverlaysWordZero) {
    IsdnEvent ev{};
    // A marker in the word behind the overlaid one; it shows whether storing the pointer writes
    // too far.
    ev.attr.speed = 0x11111111;
    pktDesc pkt{};
    isdnEventSetPacket(&ev, &pkt);
    EXPECT_EQ(isdnEventPacket(&ev), &pkt);
    EXPECT_EQ(ev.attr.speed, 0x11111111u);
    // The low half goes to the value field and the high half to the following word, attr.lineId.
    // Whoever stores a pointer or 64-bit value therefore loses the line ID held in the event.
    isdnEventSetValue64(&ev, 0x0123456789ABCDEFull);
    EXPECT_EQ(ev.value, 0x89ABCDEFu);
    EXPECT_EQ(ev.attr.lineId, 0x01234567u);
    EXPECT_EQ(isdnEventValue64(&ev), 0x0123456789ABCDEFull);
}

TEST(CallRecords, ReassignShiftsAttributesByOneWord) {
    IsdnEvent ev{};
    // The record is stored from the value field on, one word ahead of ev.attr. Its line ID 0 lands
    // in ev.value, the speed in attr.lineId, the back speed in attr.speed and the bearer in
    // attr.speedBack, so readers must use isdnEventGetReassign and not ev.attr.
    connAttr attr{0, ISDN_SPEED(10), ISDN_SPEED(5), ISDN_BC_MODEM, ISDN_PROTO_V90, {0, 0, 0}};
    IsdnNumber number{};
    isdnNumberSet(&number, "0301234", "9");
    isdnEventSetReassign(&ev, &attr, &number);
    // The speeds stand where connAttr words 0 and 1 of the event would be.
    EXPECT_EQ(ev.value, 0u);
    EXPECT_EQ(ev.attr.lineId, ISDN_SPEED(10));
    EXPECT_EQ(ev.attr.speed, ISDN_SPEED(5));
    EXPECT_EQ(ev.attr.speedBack, ISDN_BC_MODEM);
    connAttr back{};
    IsdnNumber numberBack{};
    isdnEventGetReassign(&ev, &back, &numberBack);
    // Compares the whole record, so the protocol and the trailing words, not checked one by one
    // above, must also come back unchanged.
    EXPECT_EQ(std::memcmp(&back, &attr, sizeof attr), 0);
    EXPECT_STREQ(numberBack.number, "0301234");
    EXPECT_STREQ(numberBack.subaddress, "9");
}

TEST(CallRecords, ConnectNumberStartsAtAttributes) {
    IsdnEvent ev{};
    IsdnNumber number{};
    number.type = ISDN_NUMBER_INTERNATIONAL;
    isdnNumberSet(&number, "49301234", nullptr);
    isdnEventSetConnectNumber(&ev, &number);
    // The number's type is its first word and covers attr.lineId, so after this call the event's
    // attributes can no longer be read as such.
    EXPECT_EQ(ev.attr.lineId, ISDN_NUMBER_INTERNATIONAL);
    IsdnNumber back{};
    isdnEventGetConnectNumber(&ev, &back);
    EXPECT_STREQ(back.number, "49301234");
    EXPECT_EQ(back.numberLength, 8);
}

TEST(CallRecords, CauseTextIsBounded) {
    IsdnEvent ev{};
    // Fills the field behind the text area with a pattern; the loop further down proves that
    // neither the short nor the overlong text spilled into it.
    std::memset(&ev.numberB, 0x5A, sizeof ev.numberB);
    isdnEventSetCauseText(&ev, "User busy");
    char buf[100];
    // The returned length leaves out the terminator: "User busy" is 9.
    EXPECT_EQ(isdnEventGetCauseText(&ev, buf, sizeof buf), 9u);
    EXPECT_STREQ(buf, "User busy");
    std::string longText(200, 'x');
    isdnEventSetCauseText(&ev, longText.c_str());
    EXPECT_EQ(isdnEventGetCauseText(&ev, buf, sizeof buf), ISDN_CAUSE_TEXT_MAX);
    EXPECT_EQ(std::string(buf), std::string(ISDN_CAUSE_TEXT_MAX, 'x'));
    // A 5-byte buffer takes 4 characters and the terminator.
    EXPECT_EQ(isdnEventGetCauseText(&ev, buf, 5), 4u); // cut to the reader's buffer
    for (size_t i = 0; i < sizeof ev.numberB; ++i)
        ASSERT_EQ(reinterpret_cast<uint8_t*>(&ev.numberB)[i], 0x5A);
    // A length word beyond the bound (a foreign record) never reads past the text area.
    uint16_t huge = 0xFFFF;
    // Overwrites the 16-bit length in front of the text directly, as the setter would not store
    // such a value. The reader has to limit it itself instead of relying on the writer.
    std::memcpy(isdnEventBytes(&ev) + ISDN_EVENT_ATTR_OFFSET, &huge, 2);
    EXPECT_EQ(isdnEventGetCauseText(&ev, buf, sizeof buf), ISDN_CAUSE_TEXT_MAX);
}

TEST(CallRecords, FacilityElementFromValueField) {
    IsdnEvent ev{};
    uint8_t element[ISDN_FACILITY_MAX];
    // Counting from 1 makes each of the first bytes distinct and non-zero, so a shifted or missing
    // copy is noticed.
    for (size_t i = 0; i < sizeof element; ++i)
        element[i] = static_cast<uint8_t>(i + 1);
    EXPECT_TRUE(isdnEventSetFacility(&ev, element, sizeof element));
    // The cause field carries the element's length for this event, not a release cause.
    EXPECT_EQ(ev.cause, ISDN_FACILITY_MAX);
    EXPECT_EQ(std::memcmp(isdnEventFacility(&ev), element, sizeof element), 0);
    // Bytes 1, 2, 3, 4 read as one little-endian word: the element begins in the value field
    // itself.
    EXPECT_EQ(ev.value, 0x04030201u);
    uint8_t tooLong[ISDN_FACILITY_MAX + 1] = {};
    // One byte too many is refused as a whole, not cut, and the length of the element stored
    // before stays in place.
    EXPECT_FALSE(isdnEventSetFacility(&ev, tooLong, sizeof tooLong));
    EXPECT_EQ(ev.cause, ISDN_FACILITY_MAX);
}

TEST(CallRecords, RequiredEventMasks) {
    // dial/accept need CONNECT, DISCONNECT, IDLE, SEND_DONE, RECV_DONE, FACILITY.
    EXPECT_EQ(ISDN_EVENTS_NEEDED_CALL, (ISDN_EVENT_CONNECT | ISDN_EVENT_DISCONNECT | ISDN_EVENT_IDLE |
                                        ISDN_EVENT_SEND_DONE | ISDN_EVENT_RECV_DONE | ISDN_EVENT_FACILITY) &
                                           ~ISDN_CLASS_MASK);
    // The class bits are stripped because the masks hold event bits alone; left in, they would ask
    // for bits that are no event.
    EXPECT_EQ(ISDN_EVENTS_NEEDED_DATA, (ISDN_EVENT_TRANSFER | ISDN_EVENT_FACILITY) & ~ISDN_CLASS_MASK);
    // Despite its name, ISDN_EVENTS_ALL leaves out REASSIGN_HW and FACILITY, so a listener that
    // wants them must add them itself.
    EXPECT_EQ(ISDN_EVENTS_ALL & (ISDN_EVENT_REASSIGN_HW | ISDN_EVENT_FACILITY) & ~ISDN_CLASS_MASK, 0u);
    // A mask with every event but FACILITY misses one the dial entry needs.
    uint64_t mask = ISDN_EVENTS_ALL | ISDN_EVENT_REASSIGN_HW;
    // The masked result is compared with the full set: a test for non-zero would accept this mask,
    // since the other needed events are present.
    EXPECT_NE(mask & ISDN_EVENTS_NEEDED_CALL, ISDN_EVENTS_NEEDED_CALL);
}

TEST(CallRecords, LineTags) {
    // Takes the tag's four bytes in memory order; the length is given because there is no
    // terminator.
    auto bytes = [](uint32_t tag) { return std::string(reinterpret_cast<const char*>(&tag), 4); };
    // On a little-endian machine the text appears reversed: the value spells "SYNC" from its high
    // byte down, so memory holds "CNYS".
    EXPECT_EQ(bytes(LINE_TAG_ASYNC), "CNYS");
    EXPECT_EQ(bytes(LINE_TAG_PPP), " PPP");
    // Compared as a number, so byte order plays no part: 0x54, 0x61, 0x50, 0x69 are "TaPi" from
    // the high byte down.
    EXPECT_EQ(LINE_TAG_TAPI, 0x54615069u);
}

} // namespace
