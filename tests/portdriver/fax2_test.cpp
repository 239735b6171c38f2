// Fax class 2 between two ports over the T.30 engine model: the session
// reports of both sides, T.4 lines written by the sending application turned
// into SFF records and back into T.4 lines with EOLs and RTC for the
// receiving one, the parameters and the configuration block, and page data
// or indications that do not fit.
#include "fax_pair_fixture.h"
#include "nl/fax.h"
#include "sim/t30_engine.h"
#include "tests/support/tshark.h"

#include <memory>

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kConnect = "\r\nCONNECT\r\n";
const std::string kError = "\r\nERROR\r\n";

uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r = uint8_t(r | (0x80 >> i));
    return r;
}

class Fax2Test : public FaxPairTest {
protected:
    void SetUp() override {
        FaxPairTest::SetUp();
        engine_ = std::make_unique<sim::T30EnginePair>([this](int side, uint16_t type, const Bytes& d) {
            // the adapter answers from its own context, after the request
            platform::Scheduler::instance().postAfterMs(
                1, nullptr, platform::RunLevel::Dispatch, [this, side, type, d] { deliver(side, type, d); }, "t30");
        });
    }
    void TearDown() override {
        FaxPairTest::TearDown();
        engine_.reset();
    }
    void toModel(int side, uint16_t type, std::span<const uint8_t> data) override {
        engine_->request(side, type, data);
    }
    void connect2(const std::string& setupA = "", const std::string& setupB = "") {
        connect("2", ";+FLID=\"SENDER\"" + setupA, ";+FLID=\"RECEIVER\"" + setupB);
        engine_->configure(0, std::span<const uint8_t>(port(0)->at.protoBlock + 1, kFaxConfigSize));
        engine_->configure(1, std::span<const uint8_t>(port(1)->at.protoBlock + 1, kFaxConfigSize));
        engine_->start();
    }
    // One command line on the front end and every answer it gives within a second.
    std::string cmd(const std::string& line) {
        std::string r = fe().at(line + "\r");
        run(1000);
        return r + fe().read();
    }
    // Both sides up to page data: the sender's CONNECT and the receiver's.
    void toPhaseC() {
        connect2();
        take(0, 1500);
        atTake(0, "AT+FDT\r", 1500);
        take(1, 1500);
        atTake(1, "AT+FDR\r", 1500);
        ASSERT_EQ(port(0)->fax.f2.phase, 3);
        ASSERT_EQ(port(1)->fax.f2.phase, 3);
    }
    // The N_DATA messages port 0 sent after the document start.
    std::vector<Bytes> records() {
        std::vector<Bytes> out;
        bool started = false;
        for (const Msg& m : sent_[0]) {
            if (m.type != 8) continue;
            if (started) out.push_back(m.data);
            started = true;
        }
        return out;
    }

    std::unique_ptr<sim::T30EnginePair> engine_;
};

TEST_F(Fax2Test, OnePageFromSenderToReceiver) {
    connect2();
    // The sender learns the receiver's capabilities.
    EXPECT_EQ(take(0, 1500), "\r\n+FCON\r\n\r\n+FCSI: \"RECEIVER\"\r\n\r\n+FDIS: 1,3,0,2,0,2,0,0\r\n" + kOk);
    EXPECT_EQ(atTake(0, "AT+FDT\r", 1500), "\r\n+FDCS: 1,3,0,2,0,2,0,0\r\n" + kConnect + "\x11");
    EXPECT_EQ(take(1, 1500), "\r\n+FCON\r\n\r\n+FTSI: SENDER\r\n\r\n+FDCS: 1,3,0,2,0,2,0,0\r\n" + kOk);
    EXPECT_EQ(atTake(1, "AT+FDR\r", 1500), "\r\n+FCFR\r\n\r\n+FDCS: 1,3,0,2,0,2,0,0\r\n" + kConnect);
    // The document start went ahead of the page: "Sfff", version 1, first page at 20;
    // a page header for 1728 pixels.
    Bytes start;
    for (const Msg& m : sent_[0])
        if (m.type == 8 && start.empty()) start = m.data;
    ASSERT_EQ(start.size(), 38u);
    EXPECT_EQ(str(Bytes(start.begin(), start.begin() + 5)), std::string("Sfff\x01"));
    EXPECT_EQ(start[10], 20);
    EXPECT_EQ(start[20], 0xFE);
    EXPECT_EQ(start[21], 16);
    EXPECT_EQ(start[26] | start[27] << 8, 1728);

    // 300 lines of 200 bytes: one-byte length records, never past 256 bytes a message.
    std::vector<Bytes> lines;
    for (int i = 0; i < 300; ++i) lines.push_back(lineOf(200, uint8_t(i)));
    // The receiving application reads while the page comes in.
    Bytes page = t4Page(lines, 0);
    std::string rx;
    for (size_t o = 0; o < page.size(); o += 1024) {
        write(0, Bytes(page.begin() + long(o), page.begin() + long(std::min(page.size(), o + 1024))));
        run(10);
        rx += fe(1).read();
    }
    run(100);
    std::vector<Bytes> recs = records();
    size_t count = 0;
    for (const Bytes& m : recs) {
        EXPECT_LE(m.size(), 256u);
        for (size_t o = 0; o < m.size(); o += 1 + m[o]) {
            EXPECT_EQ(m[o], 200);
            ++count;
        }
    }
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(take(0, 600), kOk);
    EXPECT_EQ(port(0)->fax.f2.eols, 306u);

    // The receiver reads T.4: EOL, the line, every byte reversed (+FBOR 0) and DLE doubled.
    std::string expect;
    auto app = [&](uint8_t b) {
        expect += char(reversed(b));
        if (reversed(b) == 0x10) expect += char(0x10);
    };
    for (const Bytes& l : lines) {
        app(0x00);
        app(0x80);
        for (uint8_t b : l) app(b);
    }
    for (int i = 0; i < 4; ++i) {
        app(0x00);
        app(0x08);
        app(0x80);
    }
    expect += "\x10\x03";
    // The last page: EOP. The sender learns the page's status once the
    // receiver has answered the post-page message (its +FDR).
    EXPECT_EQ(atTake(0, "AT+FET=2\r", 1500), "");
    std::string got = rx + take(1, 1500);
    size_t diff = 0;
    while (diff < got.size() && diff < expect.size() && got[diff] == expect[diff]) ++diff;
    EXPECT_EQ(diff, expect.size()) << "first difference at " << diff << " of " << got.size();
    EXPECT_EQ(got.substr(std::min(diff, got.size())), "\r\n+FPTS: 1,300\r\n\r\n+FET: 2\r\n" + kOk);
    EXPECT_EQ(isdn_.drops, 0);
    EXPECT_EQ(atTake(1, "AT+FDR\r", 1500), "");
    EXPECT_EQ(take(0, 1500), "\r\n+FPTS: 1\r\n\r\n+FHNG: 0\r\n" + kOk);
    EXPECT_EQ(isdn_.drops, 1);
    PortDown(chan_[1], port(1), 0x10, 0);
    EXPECT_EQ(take(1, 1500), "\r\n+FHNG: 0\r\n" + kOk);
    EXPECT_EQ(engine_->pages(), 1u);
}

TEST_F(Fax2Test, LongLinesAndEolsAtEveryBitOffset) {
    toPhaseC();
    // 300-byte lines take u16 length records; a 3000-byte line does not fit
    // the frame buffer and goes as its own message.
    write(0, t4Page({lineOf(300, 1), lineOf(3000, 2), lineOf(300, 3)}, 0));
    Bytes all;
    for (const Bytes& m : records()) {
        EXPECT_LE(m.size(), size_t(kPortFrameSize));
        all.insert(all.end(), m.begin(), m.end());
    }
    Bytes expect;
    for (auto [n, seed] : {std::pair{300, 1}, std::pair{3000, 2}, std::pair{300, 3}}) {
        Bytes l = lineOf(size_t(n), uint8_t(seed));
        expect.push_back(0);
        expect.push_back(uint8_t(n));
        expect.push_back(uint8_t(n >> 8));
        expect.insert(expect.end(), l.begin(), l.end());
    }
    EXPECT_EQ(all, expect);
    EXPECT_EQ(records().front().size(), 303u); // sent before the long record
    take(0, 300);

    // Lines found across single-byte writes with every fill before the first
    // EOL, in both bit orders; each run a page of its own.
    for (int bor = 0; bor < 2; ++bor)
        for (int fill = 0; fill < 8; ++fill) {
            SCOPED_TRACE("bor " + std::to_string(bor) + " fill " + std::to_string(fill));
            EXPECT_EQ(atTake(0, "AT+FET=0\r", 300), "");
            take(1, 300);
            EXPECT_EQ(atTake(1, "AT+FDR\r", 300), kConnect); // MPS: the next page at once
            EXPECT_EQ(take(0, 1500), "\r\n+FPTS: 1\r\n" + kOk);
            EXPECT_EQ(atTake(0, "AT+FBOR=" + std::to_string(bor) + "\r"), kOk);
            EXPECT_EQ(atTake(0, "AT+FDT\r"), kConnect + "\x11");
            sent_[0].clear();
            sent_[0].push_back({0, 8, {}}); // so that records() keeps every message
            std::vector<Bytes> lines = {lineOf(5, uint8_t(fill)), lineOf(17, 3), lineOf(1, 9)};
            for (uint8_t b : t4Page(lines, bor, fill)) write(0, {b});
            Bytes all;
            for (const Bytes& m : records()) all.insert(all.end(), m.begin(), m.end());
            Bytes expect;
            for (const Bytes& l : lines) {
                expect.push_back(uint8_t(l.size()));
                expect.insert(expect.end(), l.begin(), l.end());
            }
            EXPECT_EQ(all, expect);
            take(0, 300);
        }
}

TEST_F(Fax2Test, CancelWrittenAsData) {
    toPhaseC();
    take(0, 300);
    write(0, Bytes{'A', 't', '+', 'f', 'K', '\r'});
    EXPECT_EQ(take(0, 1500), "\x18\r\n+FHNG: 2\r\n" + kOk);
    EXPECT_EQ(isdn_.drops, 1);
}

// ATO in a fax call without a class-1 call up (class 2, or class 1 chosen
// after the call came up) has no data phase to go on-line to: it is refused
// and the port stays in command mode, so the next command line is answered
// rather than taken as page data.
class Fax2OnlineTest : public Fax2Test, public ::testing::WithParamInterface<const char*> {};

TEST_P(Fax2OnlineTest, RefusedAndCommandModeKept) {
    const std::string cls = GetParam();
    connect2();
    take(0, 1500);
    ASSERT_EQ(atTake(0, "AT+FCLASS=" + cls + "\r"), kOk);
    ASSERT_EQ(port(0)->ModemState, MS_ESCAPE);
    EXPECT_EQ(atTake(0, "ATO\r"), kError);
    EXPECT_EQ(port(0)->ModemState, MS_ESCAPE);
    EXPECT_EQ(atTake(0, "AT+FCLASS?\r"), "\r\n" + cls + "\r\n" + kOk);
}

INSTANTIATE_TEST_SUITE_P(Classes, Fax2OnlineTest, ::testing::Values("2", "1"));

// ATH after the page (each side in its post-page phase) drops the call and
// ends the session with it: the session's next commands are refused at
// once rather than left without an answer, and +FDT sends no CONNECT.
struct AthCase {
    int side;
    const char* command;
};
class Fax2AthTest : public Fax2Test, public ::testing::WithParamInterface<AthCase> {};

TEST_P(Fax2AthTest, EndsTheSession) {
    const AthCase c = GetParam();
    toPhaseC();
    take(0, 300);
    write(0, t4Page({lineOf(10, 1), lineOf(10, 2)}, 0));
    ASSERT_EQ(take(0, 600), kOk);
    ASSERT_EQ(atTake(0, "AT+FET=2\r", 1500), "");
    take(1, 1500);
    ASSERT_EQ(port(c.side)->fax.f2.phase, 4);
    EXPECT_EQ(atTake(c.side, "ATH\r", 1500), kOk);
    EXPECT_EQ(isdn_.drops, 1);
    EXPECT_EQ(atTake(c.side, std::string(c.command) + "\r", 1500), kError);
}

INSTANTIATE_TEST_SUITE_P(Commands, Fax2AthTest,
                         ::testing::Values(AthCase{1, "AT+FDR"}, AthCase{0, "AT+FET=2"}, AthCase{0, "AT+FDT"},
                                           AthCase{0, "AT+FK"}));

TEST_F(Fax2Test, ReceivedRecordsAndIndicationsFromOutside) {
    toPhaseC();
    take(1, 300);
    // White-line skips and fill never reach the application; a line record
    // split across indications does.
    Bytes sff = {0x02, 0x81, 0x42, 0xE0, 0xFF, 0x02, 0xAA, 0xBB, 0x00, 0x03, 0x00, 0x01};
    Bytes tail = {0x02, 0x03};
    deliver(1, 8, sff);
    deliver(1, 8, tail);
    std::string got = fe(1).read();
    std::string expect = {0x00, 0x01, char(0x81), 0x42, 0x00, 0x01, char(0x80), 0x40, char(0xC0)};
    EXPECT_EQ(got, expect);
    EXPECT_EQ(port(1)->fax.f2.linesReceived, 2u);

    // The peer's station id: at most 20 characters, never beyond the indication.
    Bytes ind(kFaxConfigSize, 0);
    ind[0] = kT30TrainOk;
    ind[kT30IdLength] = 200;
    for (size_t i = kT30Id; i < ind.size(); ++i) ind[i] = 'a';
    port(1)->fax.f2.phase = 2;
    deliver(1, 9, ind);
    EXPECT_STREQ(port(1)->fax.f2.remoteId, "aaaaaaaaaaaaaaaaaaaa");
    ind.resize(kT30Id + 3);
    deliver(1, 9, ind);
    EXPECT_STREQ(port(1)->fax.f2.remoteId, "aaa");
    ind.resize(kT30IdLength + 1); // an id length but no id
    deliver(1, 9, ind);
    EXPECT_STREQ(port(1)->fax.f2.remoteId, "");
    // Too short for the bytes read: ignored.
    std::string before = take(1, 600);
    deliver(1, 9, Bytes{kT30TrainOk, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    EXPECT_EQ(take(1, 600), "");
    EXPECT_EQ(port(1)->fax.f2.phase, 2);
}

TEST_F(Fax2Test, ParametersAndConfigurationBlock) {
    isdn_.caps = 1;
    start();
    fe().at("ATZ\r");
    fe().at("ATE0+FCLASS=2\r");
    EXPECT_EQ(cmd("AT+FDCC=?"), "\r\n(0,1),(0-3),(0-2),(0-2),0,(0-2),0,(0-7)\r\n" + kOk);
    EXPECT_EQ(cmd("AT+FDCC=1,5"), kError);
    EXPECT_EQ(cmd("AT+FDCC?"), "\r\n1,3,0,2,0,2,0,0\r\n" + kOk);
    EXPECT_EQ(cmd("AT+FDCC=,,1"), kOk);
    EXPECT_EQ(cmd("AT+FDCC?"), "\r\n1,3,1,2,0,2,0,0\r\n" + kOk);
    EXPECT_EQ(cmd("AT+FDIS?"), "\r\n1,3,1,2,0,2,0,0\r\n" + kOk);
    EXPECT_EQ(cmd("AT+FDCC=1FF"), kError);
    EXPECT_EQ(cmd("AT+FDCC=40"), kError); // VR bits beyond bit 0 in the eight-value form
    EXPECT_EQ(cmd("AT+FDIS=1,2,1,2,0,0,0,5"), kOk);
    EXPECT_EQ(cmd("AT+FET=1"), kError);   // phase
    EXPECT_EQ(cmd("AT+FK"), kError);      // no session
    EXPECT_EQ(cmd("AT+FLID=\"+49 30 1\""), kOk);
    fe().write("ATD123\r");
    const uint8_t* b = port()->at.protoBlock;
    ASSERT_EQ(b[0], 36);
    const uint8_t* c = b + 1;
    EXPECT_EQ(c[1], 3);             // speed code of BR 2
    EXPECT_EQ(c[2], 0x01);          // VR bit 0
    EXPECT_EQ(c[6], 1);             // class 2
    EXPECT_EQ(c[7] | c[8] << 8, 0x38); // S132 bits 3, 4, 5 (Fax2Options 56)
    EXPECT_EQ(c[11], 0x01 | 0x08 | 0x50);
    EXPECT_EQ(c[14], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c + 16), 8), "+49 30 1");
}

// Values set after the application chose the nine-value form (S131 bit 0)
// are kept in that form: the port set its parameters up in the eight-value
// form, and the block must read EC 1 as error correction on (option bit 1),
// not as the eight-value EC 1 (bits 1 and 2).
TEST_F(Fax2Test, ParametersSetInTheNineValueForm) {
    isdn_.caps = 1;
    start();
    fe().at("ATZ\r");
    fe().at("ATE0+FCLASS=2\r");
    EXPECT_EQ(cmd("ATS131=1"), kOk);
    EXPECT_EQ(cmd("AT+FDCC?"), "\r\n1,3,0,2,0,1,0,0,0\r\n" + kOk);
    EXPECT_EQ(cmd("AT+FDCC=1,3,0,0,0,1,0,0,0"), kOk);
    EXPECT_EQ(cmd("AT+FDIS?"), "\r\n1,3,0,0,0,1,0,0,0\r\n" + kOk);
    fe().write("ATD123\r");
    const uint8_t* c = port()->at.protoBlock + 1;
    EXPECT_EQ(c[1], 4);                       // speed code of BR 3
    EXPECT_EQ(c[7] | c[8] << 8, 0x38 | 0x02); // EC 1 of the nine-value form, S132 bits 3, 4, 5
    EXPECT_EQ(c[11], 0x00);                   // WD 0, LN 0, ST 0
}

} // namespace

namespace {

// A sending port's transmit queue grows by the smaller of 4 x (size / 5) + 4
// and 10000, plus 2048, when the session starts; a receiving port's stays
// (both ports were opened alike).
TEST_F(Fax2Test, SenderTransmitQueueEnlarged) {
    connect2();
    const uint32_t s = port(1)->txQueue.size;
    ASSERT_GT(s, 0u);
    EXPECT_EQ(port(0)->txQueue.size, std::min<uint32_t>(s + std::min<uint32_t>(4 * (s / 5) + 4, 10000) + 2048, 65536));
    EXPECT_EQ(port(0)->tx.buffer, port(0)->txQueue.base);
}

// A transmit queue that cannot grow for want of memory stays on the block it
// uses: the block is neither given up nor freed a second time at the close.
TEST_F(Fax2Test, SenderTransmitQueueStaysWhenItCannotGrow) {
    connect2();
    PortContext* p = port(0);
    uint8_t* base = p->txQueue.base;
    const uint32_t size = p->txQueue.size;
    ASSERT_LT(size, 65536u); // another call would enlarge it once more
    machine().failPoolAllocation(0);
    fax2Up(p);
    EXPECT_EQ(countLines("fax2Up: W "), 1u); // "[com1] fax2Up: W 25156 nomem"
    EXPECT_EQ(p->txQueue.base, base);
    EXPECT_EQ(p->txQueue.size, size);
    EXPECT_EQ(p->txInternal, base);
    // The block is still the port's: the queue takes a record into it.
    const uint8_t rec[] = {1, 2, 3, 4};
    EXPECT_TRUE(msgqPut(&p->txQueue, rec, sizeof rec));
}

// The connect acknowledgement with data (0x8003) carries the negotiated
// parameters: in phase 2 the sender reports them and goes to page data with
// the document start; in other phases, or too short, it is ignored.
TEST_F(Fax2Test, ConnectAcknowledgementStartsThePage) {
    connect2();
    take(0, 1500);
    ASSERT_EQ(port(0)->fax.f2.phase, 2);
    Bytes ack(kFaxConfigSize, 0);
    ack[kT30Code] = kT30TrainOk;
    ack[kT30Speed] = 2; // 4800 bit/s: BR 1
    deliver(0, 0x8003, Bytes(ack.begin(), ack.begin() + 10)); // too short
    EXPECT_EQ(take(0, 300), "");
    sent_[0].clear();
    deliver(0, 0x8003, ack);
    EXPECT_EQ(take(0, 1500), "\r\n+FDCS: 0,1,0,0,0,0,0,0\r\n" + kConnect + "\x11");
    EXPECT_EQ(port(0)->fax.f2.phase, 3);
    ASSERT_FALSE(sent_[0].empty());
    EXPECT_EQ(sent_[0].front().data.size(), 38u); // document header and the first page header
    deliver(0, 0x8003, ack);                       // phase 3: ignored
    EXPECT_EQ(take(0, 300), "");
}

} // namespace

namespace {

// Two documents in one call: +FET=1 (EOM) after the first page; the
// receiver's +FDR answers it, the sender goes back to phase B ("OK"), its
// +FDT starts the second document with a new training, which gives the
// receiver "+FCFR" and "CONNECT"; the second document's page ends with EOP.
// The sender's SFF stream has one document header: the second training
// report goes on to page data without another.
// A page whose data has not drained owes its OK; a hang-up (the line
// dropped, or +FK) ends with the end report's OK alone.
class Fax2HangupTest : public Fax2Test {
protected:
    void pageOwingItsOk() {
        toPhaseC();
        take(0, 300);
        port(0)->txStopped = 1; // the adapter holds the page data back
        write(0, t4Page({lineOf(10, 1), lineOf(10, 2)}, 0));
        ASSERT_GE(port(0)->fax.f2.pendingResult, 0);
    }
};

TEST_F(Fax2HangupTest, LineDropWhileAPageOwesItsOkAnswersOnce) {
    pageOwingItsOk();
    PortDown(chan_[0], port(0), 0x10, 0);
    EXPECT_EQ(take(0, 1500), "\r\n+FHNG: 50\r\n\r\nOK\r\n");
}

TEST_F(Fax2HangupTest, FkWhileAPageOwesItsOkAnswersOnce) {
    pageOwingItsOk();
    EXPECT_EQ(atTake(0, "AT+FK\r", 1500), "\r\n+FHNG: 2\r\n\r\nOK\r\n");
}

TEST_F(Fax2Test, EndOfMessageStartsASecondDocument) {
    toPhaseC();
    take(0, 300);
    take(1, 300);
    std::string rx;
    auto page = [&](uint8_t seed) {
        std::vector<Bytes> lines;
        for (int i = 0; i < 10; ++i) lines.push_back(lineOf(50, uint8_t(seed + i)));
        write(0, t4Page(lines, 0));
        run(500);
        EXPECT_EQ(take(0, 600), kOk);
    };
    page(1);
    EXPECT_EQ(atTake(0, "AT+FET=1\r", 600), "");
    rx = take(1, 1500);
    EXPECT_NE(rx.find("\r\n+FPTS: 1,10\r\n\r\n+FET: 1\r\n" + kOk), std::string::npos) << rx;
    EXPECT_EQ(atTake(1, "AT+FDR\r", 600), ""); // the CONNECT follows the next training
    EXPECT_EQ(take(0, 1500), "\r\n+FPTS: 1\r\n" + kOk);
    EXPECT_EQ(port(0)->fax.f2.phase, 2);

    // The second document.
    std::string a = atTake(0, "AT+FDT\r", 1500);
    EXPECT_NE(a.find("+FDCS: "), std::string::npos) << a;
    EXPECT_NE(a.find(kConnect), std::string::npos) << a;
    rx = take(1, 1500);
    EXPECT_NE(rx.find("\r\n+FCFR\r\n"), std::string::npos) << rx;
    EXPECT_NE(rx.find(kConnect), std::string::npos) << rx;
    page(40);
    EXPECT_EQ(atTake(0, "AT+FET=2\r", 600), "");
    rx = take(1, 1500);
    EXPECT_NE(rx.find("\r\n+FPTS: 1,10\r\n\r\n+FET: 2\r\n" + kOk), std::string::npos) << rx;
    EXPECT_EQ(atTake(1, "AT+FDR\r", 600), "");
    EXPECT_EQ(take(0, 1500), "\r\n+FPTS: 1\r\n\r\n+FHNG: 0\r\n" + kOk);
    EXPECT_EQ(engine_->pages(), 2u);
    int headers = 0;
    for (const Msg& m : sent_[0])
        headers += m.type == 8 && m.data.size() >= 4 && std::memcmp(m.data.data(), "Sfff", 4) == 0;
    EXPECT_EQ(headers, 1);
}

} // namespace

namespace {

// Bits as written ("0" and "1" in transmission order) into line bytes, the
// first bit in bit 0.
Bytes lineBits(const std::string& bits) {
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] = uint8_t(out[i / 8] | 1 << (i % 8));
    return out;
}

// The T.4 stream the receiving application reads (+FBOR 0) is a page that
// libtiff's fax2tiff decodes (modified Huffman, bits from the most
// significant down) into a TIFF with the page's lines, without a bad code.
TEST_F(Fax2Test, ReceivedStreamDecodedByFax2tiff) {
    if (std::system("command -v fax2tiff >/dev/null 2>&1 && command -v tiffinfo >/dev/null 2>&1") != 0) {
        if (tshark::inCi()) FAIL() << "fax2tiff is not installed (a cross-check never skips in CI)";
        GTEST_SKIP() << "fax2tiff is not installed";
    }
    toPhaseC();
    take(1, 300);
    // 1728 white (makeup 1728, terminating 0); all black (white 0, black
    // makeup 1728, black 0); white 864 + black 864 (makeups 832 and 832,
    // terminating 32 and 32).
    const Bytes white = lineBits("010011011" "00110101");
    const Bytes black = lineBits("00110101" "0000001100101" "0000110111");
    const Bytes half = lineBits("011010010" "00011011" "0000001001101" "000001101010");
    std::vector<Bytes> lines;
    for (int i = 0; i < 30; ++i) lines.push_back(i % 3 == 0 ? white : i % 3 == 1 ? black : half);
    write(0, t4Page(lines, 0));
    run(2000);
    std::string rx = take(1, 1500);
    EXPECT_EQ(atTake(0, "AT+FET=2\r", 600), "");
    rx += take(1, 1500);
    // The page up to DLE ETX, DLE doubling undone.
    std::string page;
    bool ended = false;
    for (size_t i = 0; i < rx.size() && !ended; ++i) {
        if (rx[i] != 0x10) {
            page += rx[i];
        } else if (i + 1 < rx.size()) {
            if (rx[i + 1] == 0x03) ended = true;
            else page += rx[i + 1];
            ++i;
        }
    }
    ASSERT_TRUE(ended) << rx.size();
    // The page ends with RTC (EOLs only); fax2tiff would count the rows
    // between its EOLs, so the lines are decoded without it.
    const std::string rtc("\x00\x10\x01\x00\x10\x01\x00\x10\x01\x00\x10\x01", 12);
    ASSERT_GT(page.size(), rtc.size());
    EXPECT_EQ(page.substr(page.size() - rtc.size()), rtc);
    page.resize(page.size() - rtc.size());
    tshark::TempDir dir;
    std::ofstream(dir.file("page.raw"), std::ios::binary) << page;
    const std::string conv = tshark::run("fax2tiff -M -1 -o " + dir.file("page.tif") + " " + dir.file("page.raw") + " 2>&1");
    EXPECT_EQ(conv.find("Bad"), std::string::npos) << conv;
    const std::string info = tshark::run("tiffinfo " + dir.file("page.tif") + " 2>&1");
    EXPECT_NE(info.find("Image Width: 1728 Image Length: 30"), std::string::npos) << info;
}

} // namespace
