// Two ports of the loaded driver on the real ISDN layer: COM1 on controller
// "100", COM2 on "200", the controllers joined by the network model.
#pragma once

#include "modem_fixture.h"
#include "portdriver/isdn.h"
#include "sim/idi_controller.h"
#include "sim/network.h"

#include <memory>
#include <string>
#include <vector>

class IsdnPairTest : public ModemTest {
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
    // The controllers offer the adapter features `features` to the ports.
    void startOnIsdn(uint16_t features = kFeatModem) {
        vcommNeighbours.OvadGetAdapterList = OvadGetAdapterList;
        vcommNeighbours.Bind = Bind;
        ovad_->setDirectoryListed(true);
        for (const char* name : {"CTRL-A", "CTRL-B"}) {
            sim::IdiController::Config cfg;
            cfg.name = name;
            cfg.features[0] = 0x01;
            cfg.privateOptions = 0x4;
            ctrls_.push_back(std::make_unique<sim::IdiController>(&machine(), cfg));
            platform::OvadEntry e{1, 2, features, 0,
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
    // Both ports take their set-up commands, A dials B, B answers when it
    // rings; what B gave meanwhile is in `gotB`.
    void dialAnswered(const std::string& setupA, const std::string& setupB, std::string* gotB) {
        EXPECT_NE(fe(0).at(setupA).find("OK"), std::string::npos);
        EXPECT_NE(fe(1).at(setupB).find("OK"), std::string::npos);
        fe(0).write("ATD200\r");
        ASSERT_TRUE(until(1, "RING", gotB)) << *gotB;
        fe(1).write("ATA\r");
    }
    std::vector<std::unique_ptr<sim::IdiController>> ctrls_;
    std::unique_ptr<sim::Network> net_;
};
