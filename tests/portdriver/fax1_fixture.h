// Two ports in a class-1 call over the fax modem model (sim/fax_modem):
// the application's framing of frames and the messages a port sent.
#pragma once

#include "fax_pair_fixture.h"
#include "sim/fax_modem.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

class Fax1Fixture : public FaxPairTest {
protected:
    void SetUp() override {
        FaxPairTest::SetUp();
        modem_ = std::make_unique<sim::FaxModemPair>(
            nullptr, [this](int side, uint16_t type, const Bytes& d) { deliver(side, type, d); });
    }
    void TearDown() override {
        modem_.reset();
        FaxPairTest::TearDown();
    }
    void toModel(int side, uint16_t type, std::span<const uint8_t> data) override {
        modem_->request(side, type, data);
    }
    // Both ports in class 1 ("1") or 1.0 ("1.0").
    void connect(const std::string& setupA = "", const std::string& setupB = "", const std::string& cls = "1") {
        FaxPairTest::connect(cls, setupA, setupB);
    }
    // A frame as the application writes it: DLE doubled, DLE ETX.
    static Bytes framed(const Bytes& frame) {
        Bytes out;
        for (uint8_t b : frame) {
            out.push_back(b);
            if (b == 0x10) out.push_back(0x10);
        }
        out.push_back(0x10);
        out.push_back(0x03);
        return out;
    }
    // The mode and sync messages port `i` sent (N_UDATA).
    std::vector<Bytes> modes(int i) {
        std::vector<Bytes> out;
        for (const Msg& m : sent_[i])
            if (m.type == 10) out.push_back(m.data);
        return out;
    }
    // Port 0 waits in +FRM=96 when port 1 starts sending V.21.
    void v21DuringFrm() {
        run(100);
        write(1, framed({0xFF, 0x13, 0x80}));
        run(1000);
        take(0);
        take(1);
        EXPECT_EQ(fe(0).at("AT+FRM=96\r"), "");
        run(200);
        EXPECT_EQ(fe(1).at("AT+FTH=3\r"), "");
    }

    std::unique_ptr<sim::FaxModemPair> modem_;
};
