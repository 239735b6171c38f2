// Fax class 1 end to end on the real ISDN layer: two ports of the loaded
// driver, each on its own controller, the controllers joined by the network
// model, whose fax modems carry the channels assigned with the class-1
// block. A dials B in class 1, B answers and sends its DIS, A answers with
// DCS and a page at 9600 bit/s, B confirms the page; the frames and the
// page arrive whole, with DLE doubled.
#include "isdn_pair_fixture.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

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
    EXPECT_NE(a.at("ATE0+FCLASS=1\r").find("OK"), std::string::npos);
    EXPECT_NE(b.at("ATE0+FCLASS=1\r").find("OK"), std::string::npos);
    a.write("ATD200\r");
    std::string gotA, gotB;
    ASSERT_TRUE(until(1, "RING", &gotB)) << gotB;
    b.write("ATA\r");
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

    frame(1, 0, {0xFF, 0x13, 0x8C, 0x00, 0x00}); // MCF, padded: the port drops frames under 5 bytes

    // The fax modems carried the channels; nothing took the data lines.
    const auto& log = net_->log();
    EXPECT_NE(std::find(log.begin(), log.end(), "FAX CLASS 1"), log.end());
    a.write("ATH\r");
    std::string down;
    EXPECT_TRUE(until(1, "NO CARRIER", &down, 5000)) << down;
}

} // namespace
