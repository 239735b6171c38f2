// Fax class 1 end to end on the real ISDN layer: two ports of the loaded
// driver, each on its own controller, the controllers joined by the network
// model, whose fax modems carry the channels assigned with the class-1
// block. A dials B in class 1, B answers and sends its DIS, A answers with
// DCS and a page at 9600 bit/s, B confirms the page; the frames and the
// page arrive whole, with DLE doubled. In class 2 the T.30 engines carry a
// one-page document from A to B the same way.
#include "fax_pair_fixture.h"
#include "isdn_pair_fixture.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

class FaxIsdnTest : public IsdnPairTest {
protected:
    // Bytes as the application writes or reads them: DLE doubled, DLE ETX.
    static std::string framed(const Bytes& b, const Bytes& tail = {}) {
        std::string out;
        for (uint8_t x : b) {
            out.push_back(char(x));
            if (x == 0x10) out.push_back(char(0x10));
        }
        for (uint8_t x : tail) out.push_back(char(x));
        return out + "\x10\x03";
    }
    // `from` sends frame `f` with +FTH=3 while `to` receives it with +FRH=3.
    void frame(int from, int to, const Bytes& f) {
        std::string tx, rx;
        fe(from).write("AT+FTH=3\r");
        fe(to).write("AT+FRH=3\r");
        ASSERT_TRUE(until(from, "CONNECT\r\n", &tx)) << tx;
        ASSERT_TRUE(until(to, "CONNECT\r\n", &rx)) << rx;
        fe(from).write(framed(f));
        tx.clear();
        rx.clear();
        ASSERT_TRUE(until(from, "OK\r\n", &tx)) << tx;
        ASSERT_TRUE(until(to, "OK\r\n", &rx)) << rx;
        EXPECT_NE(rx.find(framed(f, {0, 0})), std::string::npos) << rx;
    }
};

TEST_F(FaxIsdnTest, ClassOneExchangeAcrossTheNetwork) {
    startOnIsdn(uint16_t(kFeatModem | kFeatFax));
    FrontEnd& a = fe(0);
    FrontEnd& b = fe(1);
    std::string gotA, gotB;
    ASSERT_NO_FATAL_FAILURE(dialAnswered("ATE0+FCLASS=1\r", "ATE0+FCLASS=1\r", &gotB));
    // The answerer sends V.21 at once, the caller receives it.
    ASSERT_TRUE(until(1, "CONNECT\r\n", &gotB)) << gotB;
    ASSERT_TRUE(until(0, "CONNECT\r\n", &gotA)) << gotA;
    const Bytes dis = {0xFF, 0x13, 0x80, 0x00, 0x46, 0x10};
    b.write(framed(dis));
    gotA.clear();
    gotB.clear();
    ASSERT_TRUE(until(1, "OK\r\n", &gotB)) << gotB;
    ASSERT_TRUE(until(0, "OK\r\n", &gotA)) << gotA;
    EXPECT_NE(gotA.find(framed(dis, {0, 0})), std::string::npos) << gotA;

    frame(0, 1, {0xFF, 0x13, 0x83, 0x00, 0x46}); // DCS

    // A page at 9600 bit/s.
    std::string tx, rx;
    a.write("AT+FTS=8\r");
    a.write("AT+FTM=96\r");
    b.write("AT+FRM=96\r");
    ASSERT_TRUE(until(0, "CONNECT\r\n", &tx)) << tx;
    ASSERT_TRUE(until(1, "CONNECT\r\n", &rx)) << rx;
    Bytes page(4000);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 13);
    const std::string sent = framed(page);
    // The application writes as the port takes it.
    for (size_t o = 0; o < sent.size();) {
        o += a.write(sent.substr(o, 256));
        run(50);
    }
    tx.clear();
    rx.clear();
    ASSERT_TRUE(until(1, "NO CARRIER", &rx, 20000)) << rx.size();
    ASSERT_TRUE(until(0, "OK\r\n", &tx)) << tx;
    EXPECT_EQ(rx, framed(page) + "\r\nNO CARRIER\r\n");

    frame(1, 0, {0xFF, 0x13, 0x8C}); // MCF: three octets, the shortest T.30 frame

    // The fax modems carried the channels; nothing took the data lines.
    const auto& log = net_->log();
    EXPECT_NE(std::find(log.begin(), log.end(), "FAX CLASS 1"), log.end());
    a.write("ATH\r");
    std::string down;
    EXPECT_TRUE(until(1, "NO CARRIER", &down, 5000)) << down;
}

TEST_F(FaxIsdnTest, ClassTwoPageAcrossTheNetwork) {
    startOnIsdn(uint16_t(kFeatModem | kFeatFax));
    FrontEnd& a = fe(0);
    FrontEnd& b = fe(1);
    std::string gotA, gotB;
    ASSERT_NO_FATAL_FAILURE(
        dialAnswered("ATE0+FCLASS=2;+FLID=\"SENDER\"\r", "ATE0+FCLASS=2;+FLID=\"RECEIVER\"\r", &gotB));
    // The sender learns the receiver's capabilities, the receiver the sender's DCS.
    ASSERT_TRUE(until(0, "+FDIS:", &gotA)) << gotA;
    ASSERT_TRUE(until(0, "OK\r\n", &gotA)) << gotA;
    EXPECT_NE(gotA.find("+FCSI: \"RECEIVER\""), std::string::npos) << gotA;
    gotA.clear();
    a.write("AT+FDT\r");
    ASSERT_TRUE(until(0, "CONNECT\r\n", &gotA)) << gotA;
    ASSERT_TRUE(until(1, "+FDCS:", &gotB)) << gotB;
    ASSERT_TRUE(until(1, "OK\r\n", &gotB)) << gotB;
    EXPECT_NE(gotB.find("+FTSI: SENDER"), std::string::npos) << gotB;
    gotB.clear();
    b.write("AT+FDR\r");
    ASSERT_TRUE(until(1, "CONNECT\r\n", &gotB)) << gotB;

    // 40 lines of 100 bytes, the last page.
    std::vector<Bytes> lines;
    for (int i = 0; i < 40; ++i) lines.push_back(lineOf(100, uint8_t(i)));
    Bytes page = t4Page(lines, 0);
    std::string rx;
    for (size_t o = 0; o < page.size();) {
        o += a.write(std::string(page.begin() + long(o), page.begin() + long(std::min(page.size(), o + 512))));
        run(20);
        rx += b.read();
    }
    gotA.clear();
    ASSERT_TRUE(until(0, "OK\r\n", &gotA)) << gotA;
    gotA.clear();
    a.write("AT+FET=2\r");
    ASSERT_TRUE(until(1, "+FET: 2", &rx)) << rx.size();
    // The receiver's +FDR answers the post-page message: the sender hears
    // the page confirmed and the session ends.
    b.write("AT+FDR\r");
    ASSERT_TRUE(until(0, "+FHNG: 0", &gotA)) << gotA;
    EXPECT_NE(gotA.find("+FPTS: 1"), std::string::npos) << gotA;
    EXPECT_NE(rx.find("\r\n+FPTS: 1,40\r\n"), std::string::npos);
    // The receiver's T.4 stream (+FBOR 0: bits reversed): an EOL before each
    // of the 40 lines, and RTC.
    size_t eols = 0;
    for (size_t i = 0; i + 1 < rx.size(); ++i)
        if (rx[i] == 0x00 && uint8_t(rx[i + 1]) == 0x01) ++eols;
    EXPECT_GE(eols, 40u);
    const auto& log = net_->log();
    EXPECT_NE(std::find(log.begin(), log.end(), "FAX CLASS 2"), log.end());
}

} // namespace
