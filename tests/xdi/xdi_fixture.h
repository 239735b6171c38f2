// Fixture of the active-controller tests: one controller (adapter slot 0)
// whose shared-memory window is a simulated card's RAM, the card's interrupt
// scheduling the controller's deferred call, and IDI users that record what
// reaches their entity callbacks.
#pragma once

#include "sim/shm_card.h"
#include "tests/sys/sys_fixture.h"
#include "xdi/io_adapter.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>


struct User;
inline std::map<const ENTITY*, User*> g_users;

// One IDI user entity with the answers it saw.
struct User {
    ENTITY e{};
    std::vector<uint8_t> rcs;
    std::vector<std::vector<uint8_t>> inds; // complete indications
    std::vector<uint8_t> lookAheadStates;
    uint8_t rnr = 0;      // answer to the next look-ahead
    int notReadyLeft = 0; // look-aheads answered RNR 1
    uint8_t rx[2048] = {};
    IdiBuffer rbuf{};
    IdiBuffer xbuf{};
    std::vector<uint8_t> tx;
    std::function<void(User*)> onRc;

    explicit User(uint8_t type) {
        e.Id = type;
        e.callback = callback;
        g_users[&e] = this;
    }
    ~User() { g_users.erase(&e); }
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    static void callback(ENTITY* ent) {
        User* u = g_users.at(ent);
        if (ent->RState == IDI_RSTATE_RC) {
            u->rcs.push_back(ent->Rc);
            if (u->onRc) u->onRc(u);
            return;
        }
        if (ent->RNum == 0 && ent->RIndex == 0xFF) { // look-ahead
            u->lookAheadStates.push_back(ent->RState);
            if (u->notReadyLeft > 0) {
                --u->notReadyLeft;
                ent->RNR = IDI_RNR_NOT_READY;
                return;
            }
            ent->RNR = u->rnr;
            u->rbuf = IdiBuffer{static_cast<uint16_t>(sizeof u->rx), {}, u->rx};
            ent->RBufs = &u->rbuf;
            ent->RNum = 1;
            return;
        }
        if (ent->RState == IDI_RSTATE_COPIED) u->inds.emplace_back(u->rx, u->rx + u->rbuf.length);
    }
    void send(uint8_t req, std::vector<uint8_t> data, uint8_t ch = 0) {
        tx = std::move(data);
        xbuf = IdiBuffer{static_cast<uint16_t>(tx.size()), {}, tx.data()};
        e.XBufs = &xbuf;
        e.XCount = tx.empty() ? 0 : 1;
        e.Req = req;
        e.ReqCh = ch;
        xdiRequestStubs[0](&e);
    }
};

inline int g_miniport;

class XdiExchangeTest : public SysTest {
protected:
    void SetUp() override {
        SysTest::SetUp();
        wmpAdapters[0].mpHandle = &g_miniport;
        card_ = std::make_unique<sim::SharedMemoryCard>(&machine(), cardConfig_);
        a_ = std::make_unique<IoAdapter>();
        std::strcpy(a_->Name, "XDI-TEST");
        a_->ram = card_->ram();
        a_->ramLength = card_->ramSize();
        a_->features = 1;
        a_->cardType = 42;
        a_->serialNumber = 4711;
        xdiUseSharedMemory(a_.get());
        ASSERT_EQ(xdiAdapterInit(a_.get(), table_, 32), 0);
        a_->running = 1;
        xdiAdapterTable[0] = a_.get();
        // The interrupt's deferred routine schedules the controller's deferred call.
        card_->onInterrupt([this] {
            auto& s = platform::Scheduler::instance();
            s.postDriverWork(s.now(), &machine(), nullptr, platform::RunLevel::Dispatch,
                             [this] { vesk_os_schedule_soft_isr(&a_->dpc); }, "card interrupt");
        });
    }
    void TearDown() override {
        xdiAdapterTable[0] = nullptr;
        xdiAdapterCleanup(a_.get());
        card_.reset();
        SysTest::TearDown();
    }
    sim::SharedMemoryCard::Config cardConfig_;
    void run(uint64_t ms = 20) { platform::Scheduler::instance().runFor(ms); }
    void assign(User& u) {
        u.send(ASSIGN, {});
        run();
        ASSERT_EQ(u.rcs.size(), 1u);
        ASSERT_EQ(u.rcs.back(), ASSIGN_OK);
        u.rcs.clear();
    }

    std::unique_ptr<sim::SharedMemoryCard> card_;
    std::unique_ptr<IoAdapter> a_;
    XdiEntitySlot table_[32] = {};
};

// The same controller with a DMA map of its own, as the shared-memory boards
// with a large memory and the bridge boards have one: IDI users may take its
// pages, and the card may receive into them.
class XdiDmaMapTest : public XdiExchangeTest {
protected:
    static constexpr uint32_t kDmaPages = 4;
    void SetUp() override {
        XdiExchangeTest::SetUp();
        if (HasFatalFailure()) return;
        wmpAdapters[1].mpHandle = machine().createMiniportAdapter("\\Registry\\Machine\\DmaMap1", nullptr);
        map_ = wmpAllocDmaMapping(1, kDmaPages, 0);
        ASSERT_NE(map_, nullptr);
        a_->dmaMap = map_;
    }
    void TearDown() override {
        a_->dmaMap = nullptr;
        wmpFreeDmaMapping(map_, 0);
        XdiExchangeTest::TearDown();
    }
    sim::SharedMemoryCard::DmaPage page(uint32_t index) const { return {index, map_[index].physLow}; }
    uint32_t freePages() const { return wmpDmaMapCountFree(map_); }

    DmaMapEntry* map_ = nullptr;
};
