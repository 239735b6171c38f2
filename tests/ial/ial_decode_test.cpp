// Indication decoder: causes and their texts, offered calls' attributes,
// numbers, dates, shifts, and element lists that are too short or name
// functions that are not ours.
#include "ial/ial_decode.h"
#include "ial/idi_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

IsdnEvent convert(uint32_t ind, std::vector<uint8_t> data, uint32_t presetBearer = 0) {
    IsdnEvent ev{};
    ev.attr.bearerCaps = presetBearer; // an offered call starts with the adapter's defaults
    IalIndication rec{nullptr, ind, 0, static_cast<uint32_t>(data.size()), data.empty() ? nullptr : data.data()};
    idiIndConvert(&rec, &ev, nullptr);
    return ev;
}

std::string causeText(const IsdnEvent& ev) {
    char buf[80];
    isdnEventGetCauseText(&ev, buf, sizeof buf);
    return buf;
}

uint64_t timeOf(int y, int mo, int d, int h, int mi, int s) {
    // Days from 1601-01-01, proleptic Gregorian.
    auto days = [](int yy, int mm, int dd) {
        yy -= mm <= 2;
        const int era = yy / 400;
        const int yoe = yy - era * 400;
        const int doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        return era * 146097LL + yoe * 365 + yoe / 4 - yoe / 100 + doy;
    };
    const long long secs = (days(y, mo, d) - days(1601, 1, 1)) * 86400LL + h * 3600 + mi * 60 + s;
    return static_cast<uint64_t>(secs) * 10000000ull;
}

TEST(IalDecode, HangupCauses) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t cause;
        const char* text;
    } cases[] = {
        {{}, ISDN_CAUSE_NORMAL, "Normal call clearing"},
        {{0x00, 0x01}, ISDN_CAUSE_NORMAL, "Normal call clearing"},
        {{ESC, 0x03, CAU, 0x91, 0x00}, ISDN_CAUSE_BUSY, "User busy"},
        {{ESC, 0x03, CAU, 0x00, 0x8F}, ISDN_CAUSE_NORMAL, "Normal call clearing"}, // internal 15 -> 0x90
        {{ESC, 0x03, CAU, 0x00, 0x3B}, ISDN_CAUSE_UNKNOWN, "Protocol error"},      // no bit 7 -> 0xEF
        {{ESC, 0x03, CAU, 0xF5, 0x00}, ISDN_CAUSE_UNKNOWN, "Protocol error"},      // unknown octet
        {{ESC, 0x03, CAU, 0x08, 0x00}, ISDN_CAUSE_CABLE, "Layer-1 error: check cable/NT!"},
    };
    for (auto& c : cases) {
        IsdnEvent ev = convert(ISDN_IND_HANGUP, c.data);
        EXPECT_EQ(ev.event, ISDN_EVENT_IDLE);
        EXPECT_EQ(ev.cause, c.cause) << c.text;
        EXPECT_EQ(causeText(ev), c.text);
    }
}

TEST(IalDecode, OfferedCallAttributes) {
    // Speech: presented as a modem call.
    IsdnEvent ev = convert(ISDN_IND_INDICATE, {BC, 0x03, 0x80, 0x90, 0xA3});
    EXPECT_EQ(ev.event, ISDN_EVENT_RING);
    EXPECT_EQ(ev.cause, ISDN_CAUSE_OK);
    EXPECT_EQ(ev.attr.bearerCaps, ISDN_BC_MODEM);
    EXPECT_EQ(ev.attr.protocol, 0x07000820u);
    EXPECT_EQ(ev.attr.speed, 0x05000001u);
    EXPECT_EQ(ev.attr.speedBack, 0x05000001u);
    // The BC element is kept in words 5 to 7.
    uint8_t raw[12];
    std::memcpy(raw, ev.attr.bcElement, sizeof raw);
    EXPECT_EQ(raw[0], BC);
    EXPECT_EQ(raw[1], 3);
    // V.110 with octet 5c: GSM.
    ev = convert(ISDN_IND_INDICATE, {BC, 0x06, 0x88, 0x90, 0x21, 0x48, 0x00, 0xBB});
    EXPECT_EQ(ev.attr.bearerCaps, ISDN_BC_GSM);
    // Unrestricted digital data with numbers.
    ev = convert(ISDN_IND_INDICATE,
                 {BC, 0x02, 0x88, 0x90, CPN, 0x05, 0x81, '4', '7', '1', '1', OAD, 0x06, 0x21, 0x83, '1', '2', '3', '4'},
                 ISDN_BC_DATA);
    EXPECT_EQ(ev.attr.bearerCaps, ISDN_BC_DATA);
    EXPECT_EQ(ev.attr.speed, ialSpeedCodeForRate(64000));
    EXPECT_STREQ(ev.numberB.number, "4711");
    EXPECT_STREQ(ev.numberA.number, "1234");
    EXPECT_EQ(ev.numberA.type, ISDN_NUMBER_NATIONAL);
    // No bearer at all: incompatible.
    ev = convert(ISDN_IND_INDICATE, {CPN, 0x02, 0x81, '1'});
    EXPECT_EQ(ev.cause, ISDN_CAUSE_INCOMPATIBLE);
}

TEST(IalDecode, OfferedCallSpeedsOutsideTheDialTable) {
    // Rates the network names but no dial option or setting asks for still
    // have their speed codes: 75, 1200, 57600 bit/s and 1536 kbit/s.
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t bearer;
        uint32_t speed, speedBack;
    } cases[] = {
        {"V.110 57600", {BC, 0x04, 0x88, 0x90, 0x21, 0xD2}, ISDN_BC_V110, 0x0500001A, 0x0500001A},
        {"V.110 75/1200", {BC, 0x04, 0x88, 0x90, 0x21, 0xD8}, ISDN_BC_V110, 0x05000005, 0x0500000A},
        {"V.110 1200/75", {BC, 0x04, 0x88, 0x90, 0x21, 0xD7}, ISDN_BC_V110, 0x0500000A, 0x05000005},
        {"V.110 300", {BC, 0x04, 0x88, 0x90, 0x21, 0xDE}, ISDN_BC_V110, 0x05000008, 0x05000008},
        {"data 1536 kbit/s", {BC, 0x02, 0x88, 0x95}, ISDN_BC_DATA, 0x0500001E, 0x0500001E},
        {"SIN V.110 1200/75", {0x96, 0x01, 0x02, 0x07, 0xC1}, ISDN_BC_V110, 0x0500000A, 0x05000005},
    };
    for (auto& c : cases) {
        IsdnEvent ev = convert(ISDN_IND_INDICATE, c.data, ISDN_BC_DATA);
        EXPECT_EQ(ev.cause, ISDN_CAUSE_OK) << c.what;
        EXPECT_EQ(ev.attr.bearerCaps, c.bearer) << c.what;
        EXPECT_EQ(ev.attr.speed, c.speed) << c.what;
        EXPECT_EQ(ev.attr.speedBack, c.speedBack) << c.what;
    }
}

TEST(IalDecode, OfferedV120CallTakesFramingAndUserRateOnly) {
    // V.120, octet 5a asynchronous with the in-band negotiation bit and
    // 19200 bit/s, octet 5b with the assignor and in-band bits: the call is
    // asynchronous HDLC at the user rate.
    const std::vector<uint8_t> data = {BC, 0x05, 0x88, 0x90, 0x28, 0x6B, 0x86};
    IsdnEvent ev{};
    ev.attr.bearerCaps = ISDN_BC_DATA;
    ev.attr.protocol = 0x07800001; // the adapter default
    IalIndication rec{nullptr, ISDN_IND_INDICATE, 0, static_cast<uint32_t>(data.size()),
                      const_cast<uint8_t*>(data.data())};
    idiIndConvert(&rec, &ev, nullptr);
    EXPECT_EQ(ev.cause, ISDN_CAUSE_OK);
    EXPECT_EQ(ev.attr.bearerCaps, ISDN_BC_V120);
    EXPECT_EQ(ev.attr.protocol, 0x07000001u);
    EXPECT_EQ(ev.attr.speed, ialSpeedCodeForRate(19200));
    EXPECT_EQ(ev.attr.speedBack, ialSpeedCodeForRate(19200));
}

TEST(IalDecode, NonLockingShiftToCodeSet6) {
    // SIN behind a non-locking shift, then a code-set-0 number.
    IsdnEvent ev = convert(ISDN_IND_INDICATE, {0x9E, 0x01, 0x02, 0x07, 0x00, CPN, 0x03, 0x81, '4', '2'}, ISDN_BC_DATA);
    EXPECT_EQ(ev.attr.bearerCaps, ISDN_BC_DATA);
    EXPECT_STREQ(ev.numberB.number, "42");
    // Behind a locking shift the number is a code-set-6 element and is not read.
    ev = convert(ISDN_IND_INDICATE, {0x96, 0x01, 0x02, 0x07, 0x00, CPN, 0x03, 0x81, '4', '2'});
    EXPECT_STREQ(ev.numberB.number, "");
}

TEST(IalDecode, DateAndCharges) {
    IsdnEvent ev = convert(ISDN_IND_INFO, {DT, 0x06, 5, 1, 2, 3, 4, 5});
    EXPECT_EQ(ev.event, ISDN_EVENT_DATE);
    EXPECT_EQ(isdnEventValue64(&ev), timeOf(2005, 1, 2, 3, 4, 5));
    ev = convert(ISDN_IND_INFO, {0x96, 0x03, 0x0E, '2', '4', '.', '1', '2', '.', '9', '9', '-', '2', '3', ':', '5', '9'});
    EXPECT_EQ(ev.event, ISDN_EVENT_DATE);
    EXPECT_EQ(isdnEventValue64(&ev), timeOf(1999, 12, 24, 23, 59, 0));
    ev = convert(ISDN_IND_INFO, {CHA, 0x05, 0x94, 0x07, 0x00, 0x00, 0x00});
    EXPECT_EQ(ev.event, ISDN_EVENT_CHARGING);
    EXPECT_EQ(ev.value, 7u);
    // Digits counted past the element are cut to what is there.
    ev = convert(ISDN_IND_INFO, {0x96, 0x02, 0x03, 0x09, '1', '2'});
    EXPECT_EQ(ev.event, ISDN_EVENT_CHARGING);
    EXPECT_EQ(ev.value, 12u);
}

TEST(IalDecode, MessageTypes) {
    EXPECT_EQ(convert(ISDN_IND_INFO, {ESC, 0x02, 0x7A, 0x02}).event, ISDN_EVENT_PROCEEDING);
    EXPECT_EQ(convert(ISDN_IND_INFO, {ESC, 0x02, 0x7A, 0x01}).event, ISDN_EVENT_ALERT);
    EXPECT_EQ(convert(ISDN_IND_INFO, {ESC, 0x02, 0x7A, 0x45}).event, ISDN_EVENT_DISCONNECT);
    IsdnEvent ev = convert(ISDN_IND_INFO, {ESC, 0x02, 0x00, 0x00});
    EXPECT_EQ(ev.event, ISDN_EVENT_DISCONNECT);
    EXPECT_EQ(ev.cause, ISDN_CAUSE_CABLE);
}

// Lists that end inside an element or carry one too short for its kind give
// nothing for an information indication, and an offered call without a
// usable bearer, refused as incompatible.
TEST(IalDecode, BadElementListsStaySafe) {
    struct Case {
        const char* what;
        std::vector<uint8_t> list;
        uint32_t infoEvent, infoCause; // of ISDN_IND_INFO
        uint32_t ringCause;            // of ISDN_IND_INDICATE (always a RING)
    };
    const Case cases[] = {
        {"number longer than the data", {CPN, 0x40, 0x81}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
        {"header cut", {CPN}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
        {"shift with nothing behind", {0x9E}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
        {"facility without content", {ESC, 0x01, FTY}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
        {"too short for a function pointer", {ESC, 0x0A, FTY, 0x81, 0x01, 0x01, 1, 2, 3, 4, 5, 6}, 0, 0,
         ISDN_CAUSE_INCOMPATIBLE},
        {"oversized number header", {CPN, 0x77, 0x81}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
        {"profile far too small", {ESC, 0x02, 0xEF, 0x00}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
        {"bearer without rate octet", {BC, 0x01, 0x88}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
        {"CIF with a count and no digits", {0x96, 0x02, 0x00}, 0, 0, ISDN_CAUSE_INCOMPATIBLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IsdnEvent ev = convert(ISDN_IND_INFO, c.list);
        EXPECT_EQ(ev.event, c.infoEvent);
        EXPECT_EQ(ev.cause, c.infoCause);
        ev = convert(ISDN_IND_INDICATE, c.list);
        EXPECT_EQ(ev.event, ISDN_EVENT_RING);
        EXPECT_EQ(ev.cause, c.ringCause);
        EXPECT_EQ(ev.attr.bearerCaps, 0u);
    }
}

TEST(IalDecode, NumberShorterThanItsHeaderEndsTheWalk) {
    // Octet 3 without bit 7 announces octet 3a, which is missing: the walk
    // ends there for every number element, the connected address too, and
    // the cause behind it is not taken.
    const std::vector<uint8_t> cause{ESC, 0x03, CAU, 0x91, 0x00};
    for (uint8_t code : {CAD, OAD, CPN}) {
        SCOPED_TRACE(static_cast<int>(code));
        std::vector<uint8_t> list{code, 0x01, 0x21};
        list.insert(list.end(), cause.begin(), cause.end());
        IsdnEvent ev = convert(ISDN_IND_INFO, list);
        EXPECT_EQ(ev.cause, 0u);
        EXPECT_EQ(causeText(ev), "");
    }
    // A sound connected address lets the walk go on.
    std::vector<uint8_t> list{CAD, 0x03, 0x81, '1', '2'};
    list.insert(list.end(), cause.begin(), cause.end());
    EXPECT_EQ(convert(ISDN_IND_INFO, list).cause, ISDN_CAUSE_BUSY);
}

int g_called;
void notOurs(ENTITY*) { ++g_called; }

TEST(IalDecode, AdapterChangeWithUnknownFunctionIsNeverCalled) {
    IdiRequestFunc f = notOurs;
    std::vector<uint8_t> el{ESC, 0, FTY, 0x81, 0x01, 0x01, 0x00};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&f);
    el.insert(el.end(), p, p + sizeof f);
    el[1] = static_cast<uint8_t>(el.size() - 2);
    IsdnEvent ev{};
    IalIndication rec{nullptr, ISDN_IND_INFO, 0, static_cast<uint32_t>(el.size()), el.data()};
    idiIndConvert(&rec, &ev, nullptr);
    EXPECT_EQ(g_called, 0);
    EXPECT_EQ(ialAdapterChangeNotification(0, 1, notOurs), 3u);
    EXPECT_EQ(g_called, 0);
}

} // namespace
