// The emulated modem end to end on the real ISDN layer: two ports of the
// loaded driver, each on its own controller, the controllers joined by the
// network model. A dials B's number, B rings and answers, both connect at
// the modems' carrier, data crosses both ways, A hangs up and B hears it.
// A PPP client's negotiation crosses two ports in RNA mode and tshark
// decodes both sides of the port.
#include "isdn_pair_fixture.h"
#include "tests/support/ppp_async.h"
#include "tests/support/tshark.h"

#include <memory>
#include <sstream>

namespace {

using ModemIsdnTest = IsdnPairTest;

TEST_F(ModemIsdnTest, ModemCallDialledAnsweredAndHungUp) {
    startOnIsdn();
    FrontEnd& a = fe(0);
    FrontEnd& b = fe(1);
    std::string gotB, gotA;
    ASSERT_NO_FATAL_FAILURE(dialAnswered("ATZ5\r", "ATZ5\r", &gotB));
    ASSERT_TRUE(until(0, "CONNECT", &gotA)) << gotA;
    ASSERT_TRUE(until(1, "CONNECT", &gotB)) << gotB;
    // Both connect at the carrier's rate, once the modems trained.
    EXPECT_TRUE(until(0, "\r\n", &gotA));
    EXPECT_NE(gotA.find("CONNECT 33600"), std::string::npos) << gotA;
    EXPECT_NE(gotB.find("CONNECT 33600"), std::string::npos) << gotB;
    EXPECT_EQ(port(0)->ModemState, MS_DATA);
    EXPECT_EQ(port(1)->ModemState, MS_DATA);

    // Data both ways.
    const std::string toB = "hello from A", toA(3000, 'b');
    a.write(toB);
    b.write(toA);
    std::string atB, atA;
    ASSERT_TRUE(until(1, toB, &atB)) << atB;
    ASSERT_TRUE(platform::Scheduler::instance().runUntil(
        [&] {
            atA += a.read();
            return atA.size() >= toA.size();
        },
        10000));
    EXPECT_EQ(atA, toA);
    EXPECT_EQ(atB, toB);

    // A escapes to command state and hangs up; B hears NO CARRIER once.
    run(1100);
    a.write("+++");
    std::string esc;
    ASSERT_TRUE(until(0, "OK", &esc, 3000)) << esc;
    std::string hup = a.at("ATH\r");
    run(500);
    hup += a.read();
    EXPECT_NE(hup.find("OK"), std::string::npos) << hup;
    std::string down;
    ASSERT_TRUE(until(1, "NO CARRIER", &down)) << down;
    run(2000);
    down += b.read();
    EXPECT_EQ(down.find("NO CARRIER"), down.rfind("NO CARRIER"));
    EXPECT_EQ(port(0)->channel, nullptr);
    EXPECT_EQ(port(1)->channel, nullptr);
    EXPECT_EQ(port(1)->ModemState, MS_COMMAND);
    // The call request's elements followed their line as a binary record.
    const auto& recs = machine().qalvern()->records();
    bool dumped = false;
    for (size_t i = 0; i + 1 < recs.size(); ++i)
        if (recs[i].kind() == 3 && recs[i].text().find("] netassign: Dial") != std::string::npos)
            dumped = recs[i + 1].kind() == dbgrec::KindBinary && recs[i + 1].classNo() == 0x0E &&
                     recs[i + 1].data.size() > 8;
    EXPECT_TRUE(dumped);
}

using Bytes = std::vector<uint8_t>;

using pppasync::asyncFrames;
using pppasync::hexFrames;

// tshark's fields of the packets, one line each.
std::vector<std::string> decode(const std::string& pcap, const std::string& options, const std::string& fields) {
    std::istringstream in(tshark::run("tshark -n -r " + pcap + " " + options + " -T fields -E separator=, " + fields +
                                      " 2>/dev/null"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST_F(ModemIsdnTest, PppNegotiationCrossesAndTsharkAgrees) {
    TSHARK_REQUIRE();
    const auto client = hexFrames(portdriverFixture("ppp_client.hex"));
    ASSERT_EQ(client.size(), 3u);
    startOnIsdn();
    FrontEnd& a = fe(0);
    FrontEnd& b = fe(1);
    for (FrontEnd* f : {&a, &b}) {
        f->at("ATZ9\r");
        f->at("AT+iF5V1\r"); // result codes as words
    }
    a.write("ATD200\r");
    std::string gotA, gotB;
    ASSERT_TRUE(until(1, "RING", &gotB)) << gotB;
    b.write("ATA\r");
    ASSERT_TRUE(until(0, "CONNECT", &gotA)) << gotA;
    ASSERT_TRUE(until(1, "CONNECT", &gotB)) << gotB;
    run(100);
    a.read();
    b.read();
    ctrls_[0]->clearRequests();

    // As a client negotiates: its LCP request crosses to B's application,
    // which acknowledges what it got; then PAP and IPCP.
    auto write = [&](int i, const Bytes& f) {
        uint32_t n = 0;
        PortWrite(port(i), f.data(), uint32_t(f.size()), &n);
        run(50);
    };
    auto netData = [](sim::IdiController* c) {
        std::vector<Bytes> out;
        for (auto& r : c->requests())
            if ((r.type & 0xE0) == IDI_TYPE_NET && !r.assign && r.req == N_DATA) out.push_back(r.data);
        return out;
    };
    auto appFrames = [&](int i, size_t count, std::string* got) {
        platform::Scheduler::instance().runUntil(
            [&] {
                *got += fe(i).read();
                return asyncFrames(*got).size() >= count;
            },
            5000);
        return asyncFrames(*got);
    };
    ctrls_[1]->clearRequests();
    write(0, client[0]);
    std::string atB, atA;
    ASSERT_EQ(appFrames(1, 1, &atB).size(), 1u);
    // B's application got the request with an ACCM option of 0 added.
    Bytes ack = netData(ctrls_[0].get()).at(0);
    ack[4] = 0x02;
    ack[7] = uint8_t(ack[7] + 6);
    ack.insert(ack.end(), {0x02, 0x06, 0x00, 0x00, 0x00, 0x00});
    write(1, encodeAsync(ack, 0xFFFFFFFF));
    const auto nearApp = appFrames(0, 1, &atA);
    ASSERT_EQ(nearApp.size(), 1u);
    write(0, client[1]);
    write(0, client[2]);
    const auto farApp = appFrames(1, 3, &atB);
    const auto channel = netData(ctrls_[0].get());
    const auto back = netData(ctrls_[1].get());
    ASSERT_EQ(channel.size(), 3u);
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(farApp.size(), 3u);

    tshark::TempDir dir;
    const std::string asyncOpt = "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"ppp_raw_hdlc\",\"0\",\"\",\"0\",\"\"'";
    const std::string fields = "-e ppp.protocol -e lcp.opt.asyncmap -e lcp.opt.magic_number -e pap.peer_id "
                               "-e ipcp.opt.pri_dns_address -e ppp.code";
    std::vector<Bytes> appSide = client;
    appSide.push_back(nearApp[0]);
    ASSERT_TRUE(tshark::writePcap(dir.file("app.pcap"), tshark::kLinkUser0, appSide));
    std::vector<Bytes> channelBoth = channel;
    channelBoth.push_back(back[0]);
    ASSERT_TRUE(tshark::writePcap(dir.file("channel.pcap"), tshark::kLinkPpp, channelBoth));
    ASSERT_TRUE(tshark::writePcap(dir.file("far.pcap"), tshark::kLinkUser0, farApp));
    const auto app = decode(dir.file("app.pcap"), asyncOpt, fields);
    const auto chan = decode(dir.file("channel.pcap"), "", fields);
    const auto far = decode(dir.file("far.pcap"), asyncOpt, fields);
    // The client's request carries the ACCM; towards the channel the option
    // is gone, the magic number stays; the far application sees the same.
    ASSERT_EQ(app.size(), 4u);
    EXPECT_EQ(app[0], "0xc021,0x000a0000,0x12345678,,,1");
    EXPECT_EQ(app[1], "0xc023,,,user,,");
    EXPECT_EQ(app[2], "0x8021,,,,0.0.0.0,1");
    ASSERT_EQ(chan.size(), 4u);
    EXPECT_EQ(chan[0], "0xc021,,0x12345678,,,1");
    EXPECT_EQ(chan[1], app[1]);
    EXPECT_EQ(chan[2], app[2]);
    // B's application sees the request with an ACCM of 0 added (its port's
    // side of the adjustment), then PAP and IPCP as sent.
    ASSERT_EQ(far.size(), 3u);
    EXPECT_EQ(far[0], "0xc021,0x00000000,0x12345678,,,1");
    EXPECT_EQ(far[1], app[1]);
    EXPECT_EQ(far[2], app[2]);
    // Its Ack reaches the channel as an Ack of the request as the channel
    // carried it, and the client gets an Ack of exactly what it sent.
    EXPECT_EQ(chan[3], "0xc021,,0x12345678,,,2");
    EXPECT_EQ(app[3], "0xc021,0x000a0000,0x12345678,,,2");
}

} // namespace
