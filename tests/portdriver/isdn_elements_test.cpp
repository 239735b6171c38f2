// Information elements and signalling of the ISDN layer on one controller
// with no exchange behind it, whose indications the tests script: the element
// search, the cause table, the call request elements per protocol as the
// controller receives them, offered calls read from the incoming-call
// indication, hang-up causes and their letters, a collision, a failed call
// request, and controller names longer than the adapter record holds.
#include "isdn_fixture.h"
#include "tests/support/tshark.h"

#include <algorithm>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class IsdnElementsTest : public IsdnTest {
protected:
    // One controller with every feature, no exchange behind it: requests are
    // answered OK and the call stays where the request left it.
    void SetUp() override {
        IsdnTest::SetUp();
        ctrl_ = addController(a_, "CTRL-A", 2, kFeatModem | kFeatV110 | kFeatV120 | kFeatFax);
        ASSERT_NE(attach(a_), nullptr);
        p_ = &port(a_, "com1");
        on(a_, [&] { return isdnBindPort(a_.isdn.get(), p_->ctx.get(), nullptr); });
        run(1000);
    }
    // The data of the call request that a dial with `parms` sends (empty
    // when the dial failed).
    Bytes callRequest(CallParms parms) {
        ctrl_->clearRequests();
        ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); });
        run(50);
        Bytes out;
        for (auto& r : ctrl_->requests())
            if ((r.type & 0xE0) == IDI_TYPE_SIG && !r.assign && r.req == CALL_REQ) out = r.data;
        if (ch) {
            on(a_, [&] { return Drop(p_->ctx.get(), ch, 'x', 1); });
            released(ch);
        }
        return out;
    }
    // The call parameters that `ring` is given for an incoming call with
    // these elements.
    CallParms offer(const Bytes& elements) {
        ChannelRecord* ch = nullptr;
        for (ChannelRecord* c : channelsOf(adapter(a_, "CTRL-A")))
            if (c->state == ST_IDLE) ch = c;
        EXPECT_NE(ch, nullptr);
        if (!ch) return {};
        size_t before = a_.offered.size();
        on(a_, [&] {
            ctrl_->indicate(&ch->sig, INDICATE_IND, elements);
            return 0;
        });
        run(200);
        EXPECT_EQ(a_.offered.size(), before + 1);
        released(ch);
        return a_.offered.empty() ? CallParms{} : a_.offered.back();
    }
    // The exchange's answer to our hang-up: the channel listens again.
    void released(ChannelRecord* ch) {
        run(50);
        on(a_, [&] {
            ctrl_->indicate(&ch->sig, HANGUP, {});
            return 0;
        });
        run(500);
        EXPECT_EQ(ch->state, ST_IDLE);
    }
    sim::IdiController* ctrl_ = nullptr;
    PortDouble* p_ = nullptr;
};

TEST(IsdnFindInfo, Table) {
    struct Case {
        const char* what;
        Bytes data;
        int found;
        // expected per row of {0/8}, {6/1}, {6/8}, {7F/8}, {0/0xA0}: length (255 none)
        uint8_t lengths[5];
        const char* trace;
    } cases[] = {
        {"non-locking shift", {0x9E, 0x01, 0x02, 0x07, 0x00, 0x08, 0x02, 0x80, 0x90}, 2, {2, 2, 255, 255, 255}, nullptr},
        {"locking shift", {0x96, 0x01, 0x02, 0x07, 0x00, 0x08, 0x02, 0x80, 0x90}, 2, {255, 2, 2, 255, 255}, nullptr},
        {"escape-wrapped cause", {0x7F, 0x03, 0x08, 0x91, 0x00}, 1, {255, 255, 255, 2, 255}, nullptr},
        {"single octet", {0xA1, 0x08, 0x01, 0x90}, 2, {1, 255, 255, 255, 128}, nullptr},
        {"element past the end", {0x08, 0x02, 0x90, 0x08, 0x05, 0x90}, 1, {2, 255, 255, 255, 255}, "findinfo: bad elem"},
        {"escape of length 0", {0x7F, 0x00, 0x08, 0x01, 0x90}, 0, {255, 255, 255, 255, 255}, "findinfo: bad elem"},
        {"byte 0 inside", {0x08, 0x01, 0x90, 0x00, 0x96, 0x01, 0x02, 0x07, 0x00}, 1, {1, 255, 255, 255, 255},
         "findinfo: bad type"},
        {"byte 0 at the end", {0x08, 0x01, 0x90, 0x00}, 1, {1, 255, 255, 255, 255}, nullptr},
    };
    std::vector<std::string> lines;
    DbgHandle saved = dbgDriverHandle;
    static std::vector<std::string>* sink;
    sink = &lines;
    dbgDriverHandle.dbgMask = 0xFFFFFFFF;
    dbgDriverHandle.dbg_prt = [](uint16_t, uint32_t, const char* format, va_list args) {
        char line[256];
        vsnprintf(line, sizeof line, format, args);
        sink->emplace_back(line);
    };
    for (auto& k : cases) {
        lines.clear();
        FindInfoRow rows[] = {{0, 0x08, 0, 0, nullptr},    {6, 0x01, 0, 0, nullptr}, {6, 0x08, 0, 0, nullptr},
                              {0x7F, 0x08, 0, 0, nullptr}, {0, 0xA0, 0, 0, nullptr}, {0, 0, 0, 0, nullptr}};
        EXPECT_EQ(findinfo(rows, k.data.data(), uint32_t(k.data.size())), k.found) << k.what;
        for (int r = 0; r < 5; ++r) {
            EXPECT_EQ(rows[r].length, k.lengths[r]) << k.what << " row " << r;
            if (k.lengths[r] == 255) {
                EXPECT_EQ(rows[r].content, nullptr) << k.what << " row " << r;
            }
        }
        bool traced = k.trace && std::find(lines.begin(), lines.end(), k.trace) != lines.end();
        EXPECT_EQ(traced, k.trace != nullptr) << k.what;
    }
    // Contents and positions: the wrapped cause's content follows its code;
    // a single octet's position is its low four bits; a later element of a
    // code replaces the earlier one.
    Bytes wrapped = {0x7F, 0x03, 0x08, 0x91, 0x00, 0xA1, 0x08, 0x01, 0x90, 0x08, 0x01, 0x95};
    FindInfoRow rows[] = {{0x7F, 0x08, 0, 0, nullptr}, {0, 0xA0, 0, 0, nullptr}, {0, 0x08, 0, 0, nullptr},
                          {0, 0, 0, 0, nullptr}};
    EXPECT_EQ(findinfo(rows, wrapped.data(), uint32_t(wrapped.size())), 4);
    ASSERT_EQ(rows[0].length, 2);
    EXPECT_EQ(rows[0].content[0], 0x91);
    EXPECT_EQ(rows[1].position, 1);
    ASSERT_EQ(rows[2].length, 1);
    EXPECT_EQ(rows[2].content[0], 0x95);
    dbgDriverHandle = saved;
}

TEST(IsdnCauses, SixtyFivePairsInOrder) {
    std::vector<std::pair<uint8_t, char>> expected = {{0x05, 'f'}, {0x08, 'f'}, {0x09, 'f'}, {0x0A, 'f'}};
    std::vector<std::pair<uint8_t, char>> rest = {
        {0x90, '@'}, {0x91, 'A'}, {0x95, 'B'}, {0x9B, 'C'}, {0x92, 'D'}, {0x93, 'D'}, {0x9A, 'H'}, {0x9F, 'I'},
        {0x81, 'E'}, {0x82, 'E'}, {0x83, 'E'}, {0x96, 'E'}, {0x9C, 'E'}, {0xB5, 'E'},
        {0xA2, 'F'}, {0xA6, 'F'}, {0xA9, 'F'}, {0xAA, 'F'}, {0xAB, 'F'}, {0xAC, 'F'}, {0xAF, 'F'},
        {0x9D, 'G'}, {0xB1, 'G'}, {0xB2, 'G'}, {0xB9, 'G'}, {0xBA, 'G'}, {0xBE, 'G'}, {0xBF, 'G'},
        {0xC1, 'G'}, {0xC2, 'G'}, {0xC5, 'G'}, {0xC6, 'G'}, {0xCF, 'G'},
        {0x84, 'J'}, {0x85, 'J'}, {0x86, 'J'}, {0x87, 'J'}, {0x9E, 'J'}, {0xB7, 'J'}, {0xFF, 'J'},
        {0xDA, 'f'}, {0xDB, 'f'}, {0xDF, 'f'}, {0xEE, 'f'}, {0xEF, 'f'}};
    for (int c = 0xD1; c <= 0xD8; ++c) rest.push_back({uint8_t(c), 'f'});
    for (int c = 0xE0; c <= 0xE7; ++c) rest.push_back({uint8_t(c), 'f'});
    std::sort(rest.begin(), rest.end());
    expected.insert(expected.end(), rest.begin(), rest.end());
    ASSERT_EQ(expected.size(), 65u);
    std::vector<std::pair<uint8_t, char>> table;
    for (const IsdnCause* c = kIsdnCauses; c->letter; ++c) table.push_back({c->cause, char(c->letter)});
    EXPECT_EQ(table, expected);
    for (auto& [cause, letter] : expected) EXPECT_EQ(isdnCauseLetter(cause), uint8_t(letter)) << int(cause);
    for (uint8_t absent : {0x00, 0x80, 0x94, 0xD0, 0xFE}) EXPECT_EQ(isdnCauseLetter(absent), 0) << int(absent);
}

TEST_F(IsdnElementsTest, CallRequestElementsByProtocol) {
    struct Case {
        const char* what;
        uint8_t protocol;
        uint8_t speed;
        uint16_t callingOctets;
        std::vector<Bytes> present;
    } cases[] = {
        {"V.110 synchronous at 38400", PROT_V110S, 33, 0,
         {{0x10, 0x02, 0x0C, 0x07}, {0x7C, 0x05, 0x88, 0x90, 0x21, 0x8D, 0x00}, {0x04, 0x02, 0x88, 0x90}}},
        {"V.110 asynchronous at 9600", PROT_V110A, 5, 0,
         {{0x0D, 0x05}, {0x7C, 0x06, 0x88, 0x90, 0x21, 0x48, 0x40, 0xBB}}},
        {"HDLC at 56k", PROT_HDLC, 9, 0, {{0x10, 0x01, 0x08}, {0x7C, 0x04, 0x88, 0x90, 0x21, 0x0F}}},
        {"HDLC at 64k", PROT_HDLC, 10, 0, {{0x10, 0x01, 0x05}, {0x04, 0x02, 0x88, 0x90}}},
        {"restricted presentation without a number", PROT_HDLC, 10, 0x2000, {{0x6C, 0x02, 0x00, 0x20}}},
    };
    for (auto& k : cases) {
        CallParms p = dialParms("200", k.protocol);
        p.speedCode = k.speed;
        p.callingOctets = k.callingOctets;
        Bytes req = callRequest(p);
        ASSERT_FALSE(req.empty()) << k.what;
        for (auto& el : k.present) EXPECT_TRUE(contains(req, el)) << k.what << " element " << int(el[0]);
        // Called number (octet 3 has bit 7: no octet 3a), the port's name last.
        EXPECT_TRUE(contains(req, {0x70, 0x04, 0x81, '2', '0', '0'})) << k.what;
        Bytes name = {0x2D, 0x04, 'c', 'o', 'm', '1'};
        ASSERT_GE(req.size(), name.size());
        EXPECT_EQ(Bytes(req.end() - 6, req.end()), name) << k.what;
    }
    // 38000 bit/s has no V.110 rate: refused before anything is sent.
    CallParms p = dialParms("200", PROT_V110S);
    p.speedCode = 7;
    EXPECT_TRUE(callRequest(p).empty());
    EXPECT_TRUE(traced("[com1] Dial: V.110S 38000 bps not supported"));
    // A service other than data goes as a codeset-6 service indicator.
    p = dialParms("200", PROT_MODEM);
    p.service = 1;
    EXPECT_TRUE(contains(callRequest(p), {0x96, 0x01, 0x02, 0x01, 0x00}));
}

// The elements of a call request, wrapped into a Q.931 SETUP, as tshark's
// q931 dissector reads them: transfer capability, layer-1 protocol, user and
// intermediate rate, number octets and digits agree with what the layer built.
TEST_F(IsdnElementsTest, CallRequestElementsDecodeInTshark) {
    TSHARK_REQUIRE();
    struct Case {
        const char* what;
        uint8_t protocol;
        uint8_t speed;
        uint16_t callingOctets;
        const char* fields; // tshark's fields of the SETUP, tab-separated
    } cases[] = {
        // Bearer and low-layer compatibility: unrestricted digital at 64 kbit/s; V.110 at 38400.
        // (user rate 0x0D: 38.4 kbit/s; no intermediate rate)
        {"V.110 synchronous at 38400", PROT_V110S, 33, 0, "0x08,0x08\t0x10,0x10\t0x01\t0x0d\t\t200\t"},
        // (user rate 0x08: 9.6 kbit/s over the 16 kbit/s intermediate rate)
        {"V.110 asynchronous at 9600", PROT_V110A, 5, 0, "0x08,0x08\t0x10,0x10\t0x01\t0x08\t0x02\t200\t"},
        {"HDLC at 56k", PROT_HDLC, 9, 0, "0x08,0x08\t0x10,0x10\t0x01\t0x0f\t\t200\t"},
        // Calling number without digits: octet 3a says presentation restricted.
        {"restricted presentation without a number", PROT_HDLC, 10, 0x2000, "0x08\t0x10\t\t\t\t200\t0x01"},
    };
    tshark::TempDir dir;
    std::vector<std::vector<uint8_t>> frames;
    for (auto& k : cases) {
        CallParms p = dialParms("200", k.protocol);
        p.speedCode = k.speed;
        p.callingOctets = k.callingOctets;
        Bytes req = callRequest(p);
        ASSERT_FALSE(req.empty()) << k.what;
        // Protocol discriminator, call reference 1, SETUP; then the codeset-0
        // elements of the request (bearer, calling and called number, LLC).
        Bytes setup = {0x08, 0x01, 0x01, 0x05};
        for (size_t i = 0; i < req.size();) {
            const uint8_t id = req[i];
            if (id & 0x80) { // single-octet element
                ++i;
                continue;
            }
            ASSERT_LT(i + 1, req.size()) << k.what;
            const size_t end = i + 2 + req[i + 1];
            ASSERT_LE(end, req.size()) << k.what;
            if (id == 0x04 || id == 0x6C || id == 0x70 || id == 0x7C) setup.insert(setup.end(), req.begin() + long(i), req.begin() + long(end));
            i = end;
        }
        frames.push_back(setup);
    }
    const std::string pcap = dir.file("setup.pcap");
    ASSERT_TRUE(tshark::writePcap(pcap, tshark::kLinkUser0, frames));
    const std::string out = tshark::run(
        std::string("tshark -n -r ") + pcap + " " + tshark::kUser0AsQ931 +
        " -T fields -e q931.information_transfer_capability -e q931.information_transfer_rate -e q931.uil1"
        " -e q931.bearer_capability.user_rate -e q931.bearer_capability.intermediate_rate"
        " -e q931.called_party_number.digits -e q931.presentation_ind 2>/dev/null");
    const std::vector<std::string> lines = tshark::lines(out);
    ASSERT_EQ(lines.size(), std::size(cases)) << out;
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].fields) << cases[i].what << "\n" << out;
}

TEST_F(IsdnElementsTest, OfferedCallsAreRead) {
    a_.ringTo = nullptr;
    a_.ringCause = 0;
    struct Case {
        const char* what;
        Bytes elements;
        uint8_t protocol, service, subService;
    } cases[] = {
        {"V.110 56k bearer", {0x04, 0x04, 0x88, 0x90, 0x21, 0x8F}, PROT_DETECT, 7, 0xAA},
        {"speech", {0x04, 0x03, 0x80, 0x90, 0xA3}, PROT_MODEM, 1, 0},
        {"V.110 asynchronous bearer", {0x04, 0x05, 0x88, 0x90, 0x21, 0x48, 0xBB}, PROT_V110A, 7, 0},
        {"V.120 bearer", {0x04, 0x03, 0x88, 0x90, 0x28}, PROT_V120, 7, 0},
        {"low-layer compatibility beats the bearer",
         {0x04, 0x03, 0x80, 0x90, 0xA3, 0x7C, 0x05, 0x88, 0x90, 0x21, 0x8D, 0x00}, PROT_V110S, 7, 0},
        {"service indicator before the bearer", {0x9E, 0x01, 0x02, 0x07, 0x88, 0x04, 0x02, 0x88, 0x90}, PROT_V110S,
         7, 0x88},
        {"digital without a layer-1 octet", {0x04, 0x02, 0x88, 0x90}, PROT_DETECT, 7, 0},
    };
    for (auto& k : cases) {
        CallParms c = offer(k.elements);
        EXPECT_EQ(c.protocol, k.protocol) << k.what;
        EXPECT_EQ(c.service, k.service) << k.what;
        EXPECT_EQ(c.subService, k.subService) << k.what;
        EXPECT_STREQ(c.adapter, "CTRL-A");
    }
    EXPECT_EQ(tracedCount("] s_ring_ind: LLC - Service=7/0 Prot=2 Baud=33"), 1u);

    // Numbers, subaddresses, the caller's name and the channel.
    Bytes full = {0x70, 0x04, 0x81, '2', '0', '0',                    // called: one octet skipped
                  0x71, 0x04, 0xA0, 0x50, 'x', 'y',                   // called subaddress
                  0x6C, 0x05, 0x01, 0x80, '1', '2', '3',              // calling: octets 3 and 3a skipped
                  0x6D, 0x03, 0x80, 'a', 'b',                         // calling subaddress
                  0x7F, 0x0C, 0xEE, 0x10, 0x01, 0x00,                 // name container: a sub-element first
                  0x31, 0x06, 0x07, 0x00, 0x00, 'A', 'n', 'n',        // then the name
                  0x7F, 0x02, 0x18, 0x82,                             // channel 2
                  0x04, 0x03, 0x80, 0x90, 0xA3};
    CallParms c = offer(full);
    EXPECT_STREQ(c.number, "200");
    EXPECT_STREQ(c.calledSub, "Pxy");
    EXPECT_STREQ(c.ownNumber, "123");
    EXPECT_STREQ(c.ownSub, "ab");
    EXPECT_STREQ(c.callingName, "Ann");
    EXPECT_EQ(c.channelMask, 0x2u);

    // A name sub-element that runs past its container gives no name; a
    // number of one octet gives none either.
    Bytes overrun = {0x70, 0x01, 0x81, 0x7F, 0x08, 0xEE, 0x31, 0x09, 0x07, 0x00, 0x00, 'A', 'n', 0x04, 0x03,
                     0x80, 0x90, 0xA3};
    c = offer(overrun);
    EXPECT_STREQ(c.callingName, "");
    EXPECT_STREQ(c.number, "");
    EXPECT_EQ(c.protocol, PROT_MODEM);
}

TEST_F(IsdnElementsTest, HangupCausesBecomeLetters) {
    struct Case {
        const char* what;
        bool connected; // CALL_CONF came first
        Bytes elements;
        char letter;
    } cases[] = {
        {"user busy, escape-wrapped", false, {0x7F, 0x03, 0x08, 0x91, 0x00}, 'A'},
        {"a letter itself", false, {0x7F, 0x03, 0x08, 0x4C, 0x00}, 'L'},
        {"normal clearing", false, {0x7F, 0x03, 0x08, 0x90, 0x00}, '@'},
        {"not in the table", false, {0x7F, 0x03, 0x08, 0x80, 0x00}, 'f'},
        {"no cause in Dial", false, {}, 'f'},
        {"no cause once connected", true, {}, 'I'},
        {"redial restriction", false, {0x08, 0x02, 0xE0, 0xAA}, 'h'},
    };
    for (auto& k : cases) {
        p_->calls.clear();
        CallParms parms = dialParms("200");
        ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); });
        ASSERT_NE(ch, nullptr) << k.what;
        run(50);
        on(a_, [&] {
            if (k.connected) ctrl_->indicate(&ch->sig, CALL_CONF, {});
            ctrl_->indicate(&ch->sig, HANGUP, k.elements);
            return 0;
        });
        run(500);
        EXPECT_EQ(p_->calls, (std::vector<std::string>{std::string("down ") + k.letter})) << k.what;
        EXPECT_EQ(ch->state, ST_IDLE) << k.what;
    }
    // A redial restriction announced earlier holds for a hang-up without a cause.
    p_->calls.clear();
    CallParms parms = dialParms("200");
    ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); });
    ASSERT_NE(ch, nullptr);
    run(50);
    on(a_, [&] {
        ctrl_->indicate(&ch->sig, INFO_IND, {0x08, 0x02, 0xE0, 0xAA});
        ctrl_->indicate(&ch->sig, HANGUP, {});
        return 0;
    });
    run(500);
    EXPECT_TRUE(p_->saw("down h"));
}

TEST_F(IsdnElementsTest, IncomingCallCollidesWithTheDial) {
    a_.ringTo = nullptr;
    a_.ringCause = 'A'; // busy: the offered call is rejected
    CallParms parms = dialParms("200");
    ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); });
    ASSERT_NE(ch, nullptr);
    run(50);
    ctrl_->clearRequests();
    on(a_, [&] {
        ctrl_->indicate(&ch->sig, INDICATE_IND, {0x70, 0x04, 0x81, '1', '0', '0', 0x04, 0x02, 0x88, 0x90});
        return 0;
    });
    run(200);
    EXPECT_EQ(p_->calls, (std::vector<std::string>{"down A"})); // the port let the channel go
    EXPECT_EQ(tracedCount("] s_ring_ind: outgoing call collide with incoming call"), 1u);
    ASSERT_EQ(a_.offered.size(), 1u);
    EXPECT_STREQ(a_.offered[0].number, "100");
    // Offered as usual and rejected as busy (cause 17).
    bool rejected = false;
    for (auto& r : ctrl_->requests())
        if ((r.type & 0xE0) == IDI_TYPE_SIG && r.req == REJECT) {
            rejected = true;
            EXPECT_EQ(r.data, (Bytes{0x7F, 0x03, 0x08, 0x91, 0x00}));
        }
    EXPECT_TRUE(rejected);
}

// In-band dialling after "\": the first indication naming the B-channel
// connects it early; a later one (the call proceeding after the set-up
// acknowledgement) does not connect it again.
TEST_F(IsdnElementsTest, EarlyConnectForInBandDiallingOnce) {
    CallParms parms = dialParms("200\\5");
    parms.digitalLine = 1;
    parms.pause = 1;
    ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); });
    ASSERT_NE(ch, nullptr);
    run(50);
    ASSERT_EQ(ch->state, ST_DIALDTMF);
    ASSERT_EQ(ch->dtmfMode, 2);
    ctrl_->clearRequests();
    for (int i = 0; i < 2; ++i) {
        on(a_, [&] {
            ctrl_->indicate(&ch->sig, INFO_IND, {CHI, 0x01, 0x89});
            return 0;
        });
        run(50);
    }
    auto net = requests(ctrl_, 0x20);
    EXPECT_EQ(std::count(net.begin(), net.end(), int(N_CONNECT)), 1);
    EXPECT_EQ(ch->state, ST_DIALDTMF);
}

// A fax class 2 call dialled in-band: once the digits are sent the network
// connection is cleared with N_DISC before the B-channel is given the fax
// protocol; the controller's acknowledgement of that disconnect carries the
// reassign on, and the call comes up.
TEST_F(IsdnElementsTest, InBandDialledFaxClassTwoReassignsAfterTheDisconnect) {
    uint8_t faxBlock[kProtoBlockSize] = {};
    faxBlock[0] = 8;
    faxBlock[7] = 1; // class 2
    CallParms parms = dialParms("200,5", PROT_FAX);
    parms.digitalLine = 1;
    parms.tone[0] = 10;
    parms.tone[1] = 10;
    ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, faxBlock); });
    ASSERT_NE(ch, nullptr);
    run(50);
    ASSERT_EQ(ch->state, ST_DIALDTMF);
    auto ind = [&](ENTITY* e, uint8_t code, Bytes data) {
        on(a_, [&] {
            ctrl_->indicate(e, code, std::move(data));
            return 0;
        });
        run(200);
    };
    ind(&ch->sig, CALL_CONF, {});
    ind(&ch->net, N_CONNECT_ACK, {}); // the digit goes, the controller reports it sent
    ASSERT_EQ(ch->reassignStep, 2);
    auto net = requests(ctrl_, IDI_TYPE_NET);
    ASSERT_NE(std::find(net.begin(), net.end(), int(N_DISC)), net.end());
    EXPECT_TRUE(p_->ups.empty());
    ind(&ch->net, N_DISC_ACK, {});
    auto sig = requests(ctrl_, IDI_TYPE_SIG);
    EXPECT_NE(std::find(sig.begin(), sig.end(), int(RESOURCES)), sig.end());
    EXPECT_EQ(ch->reassignStep, 0);
    EXPECT_EQ(ch->state, ST_TRANSFER);
    EXPECT_EQ(ch->protocol, PROT_FCLASS2);
    EXPECT_EQ(p_->ups.size(), 1u);
    on(a_, [&] { return Drop(p_->ctx.get(), ch, 'c', 1); });
    released(ch);
}

TEST_F(IsdnElementsTest, FailedCallRequestLeavesTheChannelIdle) {
    ctrl_->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* answer) {
        if ((r.type & 0xE0) != IDI_TYPE_SIG || r.assign || r.req != CALL_REQ) return false;
        answer->rcs = {0x03};
        return true;
    });
    CallParms parms = dialParms("200");
    ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); });
    ASSERT_NE(ch, nullptr);
    run(500);
    EXPECT_EQ(p_->calls, (std::vector<std::string>{"down A"})); // the port let the channel go
    EXPECT_EQ(ch->state, ST_IDLE);
    EXPECT_EQ(ch->port, nullptr);
    ctrl_->setResponder(nullptr);
    // The channel takes the next call.
    EXPECT_EQ(on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); }), ch);
}

TEST_F(IsdnElementsTest, ModemIndicationsBringTheCallUp) {
    auto le32 = [](Bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    Bytes mid(12, 0), full(20, 0);
    mid[0] = full[0] = 2;
    mid[3] = 4;                     // norm
    mid[4] = 0x03;                  // error-correction flags
    le32(mid, 6, 9600);
    full[3] = 6;
    le32(full, 6, 31200);
    le32(full, 12, 28800);          // transmit
    le32(full, 16, 33600);          // receive
    struct Case {
        const char* what;
        Bytes carrier;
        uint32_t rx, tx;
        uint8_t norm;
        uint16_t ec;
    } cases[] = {
        {"short form", Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0}, 14400, 14400, 0, 0},
        {"one rate", mid, 9600, 9600, 4, 0x03},
        {"both rates", full, 33600, 28800, 6, 0},
    };
    for (auto& k : cases) {
        p_->calls.clear();
        p_->ups.clear();
        CallParms parms = dialParms("200", PROT_MODEM);
        parms.service = 1;
        ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p_->ctx.get(), &parms, nullptr, nullptr); });
        ASSERT_NE(ch, nullptr) << k.what;
        run(50);
        auto ind = [&](ENTITY* e, uint8_t code, Bytes data) {
            on(a_, [&] {
                ctrl_->indicate(e, code, std::move(data));
                return 0;
            });
            run(50);
        };
        ind(&ch->sig, CALL_CONF, {});
        ind(&ch->net, N_CONNECT_ACK, {});
        EXPECT_EQ(ch->state, ST_WAIT) << k.what; // the modems are still training
        EXPECT_EQ(ch->protocol, PROT_MODEM_RAW);
        // Line changes before the carrier are dropped.
        ind(&ch->net, N_UDATA, {1, 0, 0});
        ind(&ch->net, N_UDATA, {3, 0, 0});
        EXPECT_EQ(tracedCount("]: Discard DCD off indication. Modem is not up."), 1u);
        EXPECT_EQ(tracedCount("]: Discard CTS off indication. Modem is not up."), 1u);
        EXPECT_TRUE(p_->calls.empty()) << k.what;
        ind(&ch->net, N_UDATA, k.carrier);
        ASSERT_EQ(p_->ups.size(), 1u) << k.what;
        EXPECT_EQ(p_->ups[0].rxRate, k.rx) << k.what;
        EXPECT_EQ(p_->ups[0].txRate, k.tx) << k.what;
        EXPECT_EQ(p_->ups[0].norm, k.norm) << k.what;
        EXPECT_EQ(p_->ups[0].ecFlags, k.ec) << k.what;
        EXPECT_EQ(ch->state, ST_TRANSFER);
        // Once up, the line changes reach the port.
        ind(&ch->net, N_UDATA, {4, 0, 0});
        ind(&ch->net, N_UDATA, {3, 0, 0});
        ind(&ch->net, N_UDATA, {1, 0, 0});
        ind(&ch->net, N_UDATA, k.carrier);
        EXPECT_EQ(p_->calls, (std::vector<std::string>{"up " + std::to_string(k.rx), "cts 1", "cts 0", "dcd 0", "dcd 1"}))
            << k.what;
        EXPECT_EQ(p_->ups.size(), 1u);
        on(a_, [&] { return Drop(p_->ctx.get(), ch, 'x', 1); });
        released(ch);
        EXPECT_EQ(tracedCount("NetDataInd[DCD]"), 1u) << k.what;
        traceLines().clear();
    }
}

// A V.42 modem call that the port drops disconnects the network layer first;
// when the far end's disconnect comes instead of the acknowledgement (both
// ends clear at once), or the controller refuses the disconnect, the call is
// hung up all the same.
TEST_F(IsdnTest, NetworkDisconnectNotAcknowledged) {
    sim::IdiController* ctrl = addController(a_, "CTRL-A", 2, kFeatModem | kFeatV42);
    ASSERT_NE(attach(a_), nullptr);
    PortDouble& p = port(a_, "com1");
    on(a_, [&] { return isdnBindPort(a_.isdn.get(), p.ctx.get(), nullptr); });
    run(1000);
    auto ind = [&](ENTITY* e, uint8_t code, Bytes data) {
        on(a_, [&] {
            ctrl->indicate(e, code, std::move(data));
            return 0;
        });
        run(50);
    };
    for (bool refused : {false, true}) {
        p.calls.clear();
        CallParms parms = dialParms("200", PROT_MODEM);
        parms.service = 1;
        ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), p.ctx.get(), &parms, nullptr, nullptr); });
        ASSERT_NE(ch, nullptr) << refused;
        run(50);
        ind(&ch->sig, CALL_CONF, {});
        ind(&ch->net, N_CONNECT_ACK, {});
        ind(&ch->net, N_UDATA, {2, 0, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_EQ(ch->state, ST_TRANSFER) << refused;
        ASSERT_EQ(ch->protocol, PROT_MODEM_V42);
        ctrl->clearRequests();
        if (refused)
            ctrl->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* answer) {
                if ((r.type & 0xE0) != IDI_TYPE_NET || r.assign || r.req != N_DISC) return false;
                answer->rcs = {0x03};
                return true;
            });
        EXPECT_EQ(on(a_, [&] { return Drop(p.ctx.get(), ch, 'x', 0); }), 0);
        run(50);
        if (!refused) {
            EXPECT_EQ(ch->state, ST_DISCX_NET);
            ind(&ch->net, N_DISC, {});
            EXPECT_FALSE(p.saw("down e")); // not taken as a disconnect out of place
        }
        ctrl->setResponder(nullptr);
        auto sig = requests(ctrl, IDI_TYPE_SIG);
        EXPECT_EQ(std::count(sig.begin(), sig.end(), int(HANGUP)), 1) << refused;
        ind(&ch->sig, HANGUP, {});
        run(200);
        EXPECT_EQ(ch->state, ST_IDLE) << refused;
        EXPECT_EQ(ch->netState, NS_DOWN) << refused;
        EXPECT_EQ(ch->port, nullptr);
        EXPECT_EQ(ctrl->assignedEntities(), 1u) << refused; // the listening signalling entity
    }
}

TEST_F(IsdnTest, ControllerNameLongerThanTheRecordHolds) {
    const std::string longName(40, 'N');
    addController(a_, longName, 2, kFeatModem);
    ASSERT_NE(attach(a_), nullptr);
    run(1000);
    const std::string stored(31, 'N');
    AdapterRecord* a = adapter(a_, stored);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::strlen(a->name), 31u);
    // Ports bind by the stored name and get their channel.
    PortDouble& p = port(a_, "com1");
    EXPECT_EQ(on(a_, [&] { return isdnBindPort(a_.isdn.get(), p.ctx.get(), stored.c_str()); }), 1);
    run(1000);
    EXPECT_EQ(channelsOf(a).size(), 1u);
    EXPECT_EQ(on(a_, [&] { return isdnCapabilities(a_.isdn.get(), stored.c_str()); }), kFeatModem);
}

} // namespace
