// The emulated modem end to end on the real ISDN layer: two ports of the
// loaded driver, each on its own controller, the controllers joined by the
// network model. A dials B's number, B rings and answers, both connect at
// the modems' carrier, data crosses both ways, A hangs up and B hears it.
#include "modem_fixture.h"
#include "portdriver/isdn.h"
#include "sim/idi_controller.h"
#include "sim/network.h"

#include <memory>

namespace {

class ModemIsdnTest : public ModemTest {
protected:
    void TearDown() override {
        for (PortContext* p : open_) Close(p);
        open_.clear();
        if (loaded_) unload();
        platform::Scheduler::instance().runFor(100);
        net_.reset();
        ctrls_.clear();
        ModemTest::TearDown();
    }
    // The driver with two ports on the real ISDN layer; COM1 on controller
    // "100", COM2 on "200".
    void startOnIsdn() {
        vcommNeighbours.OvadGetAdapterList = OvadGetAdapterList;
        vcommNeighbours.Bind = Bind;
        ovad_->setDirectoryListed(true);
        const char* names[2] = {"CTRL-A", "CTRL-B"};
        for (const char* name : names) {
            sim::IdiController::Config cfg;
            cfg.name = name;
            cfg.features[0] = 0x01;
            cfg.privateOptions = 0x4;
            ctrls_.push_back(std::make_unique<sim::IdiController>(&machine(), cfg));
            platform::OvadEntry e{1, 2, kFeatModem, 0,
                                  reinterpret_cast<platform::OvadRequestFn>(ctrls_.back()->requestFunc())};
            ovad_->addEntry(e);
        }
        net_ = std::make_unique<sim::Network>();
        net_->attach(ctrls_[0].get(), {"100"});
        net_->attach(ctrls_[1].get(), {"200"});
        params("Logging = sz:\"3\"\nComPort = sz:\"COM1,COM2\"\n");
        ASSERT_EQ(load(), STATUS_SUCCESS);
        dbgDriverHandle.dbgMask = 0xFFFFFFFF; // the hex dumps of the ISDN layer too
        ASSERT_EQ(Vcomm.isdnOps, &kIsdnOps);
        const char* ports[2] = {"COM1", "COM2"};
        for (int i = 0; i < 2; ++i) {
            int32_t err = 0;
            PortContext* p = Open(ports[i], nullptr, &err);
            ASSERT_NE(p, nullptr) << err;
            open_.push_back(p);
            fe_[i].attach(p);
            Esc(p, 3, nullptr, nullptr); // RTS on: the application takes data
            Esc(p, 5, nullptr, nullptr); // DTR on
        }
        run(1000);
    }
    // Runs until the port has answered `text` (collected into `got`).
    bool until(int i, const std::string& text, std::string* got, uint64_t ms = 10000) {
        return platform::Scheduler::instance().runUntil(
            [&] {
                *got += fe(i).read();
                return got->find(text) != std::string::npos;
            },
            ms);
    }
    std::vector<std::unique_ptr<sim::IdiController>> ctrls_;
    std::unique_ptr<sim::Network> net_;
};

TEST_F(ModemIsdnTest, ModemCallDialledAnsweredAndHungUp) {
    startOnIsdn();
    FrontEnd& a = fe(0);
    FrontEnd& b = fe(1);
    EXPECT_NE(a.at("ATZ5\r").find("OK"), std::string::npos);
    EXPECT_NE(b.at("ATZ5\r").find("OK"), std::string::npos);
    a.write("ATD200\r");
    std::string gotB, gotA;
    ASSERT_TRUE(until(1, "RING", &gotB)) << gotB;
    b.write("ATA\r");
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

} // namespace
