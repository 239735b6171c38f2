// The passive adapter on an ISA IPAC card model: add through the card layer
// (configuration, resources, chip driver, stack start, check, start,
// interrupt test, directory entry), the synchronous requests, reset, removal
// and failed adds without leftovers, and layer 1 and the D channel of the
// IPAC driver against the chip model on an S/T bus.
#include "card_fixture.h"
#include "softstack/entity.h"

#include "platform/ndis_interrupt.h"

namespace {

TEST_F(PassiveCard, AddsChecksStartsAndRegistersTheCard) {
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(request_, &cliIdiRequestEntry);
    EXPECT_TRUE(trace().contains("ConnectInterrupt: ISR connected"));
    EXPECT_TRUE(trace().contains("cliAddDevice: successfull"));
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 1);
    // The interrupt test ran the chip's auxiliary interrupt through the ISR.
    EXPECT_EQ(passive_int_seen, 1);
    EXPECT_EQ(card_->reg(0xC5), 0x80);
    EXPECT_EQ(passive_hw.device_present, 1);

    // The directory's descriptor, byte by byte where the card layer sets it.
    const std::vector<uint8_t>* d = platform::ovadOf(machine())->longForm(
        reinterpret_cast<platform::OvadRequestFn>(&cliIdiRequestEntry));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->size(), 263u);
    EXPECT_EQ((*d)[0], 3);
    EXPECT_EQ((*d)[1], 2);
    EXPECT_EQ((*d)[2] | (*d)[3] << 8, 0x0383);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->data() + 16), "S0 ISA IPAC");
    EXPECT_EQ((*d)[48], 1);
    EXPECT_EQ((*d)[49] | (*d)[50] << 8, 263);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->data() + 51), kKey);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->data() + 115), "4711");
    EXPECT_EQ((*d)[131], 44);

    cliRemoveDevice(handle_);
    handle_ = nullptr;
    EXPECT_TRUE(trace().contains("cliRemoveDevice: accepted!"));
    EXPECT_EQ(platform::ovadOf(machine())->longForm(
                  reinterpret_cast<platform::OvadRequestFn>(&cliIdiRequestEntry)),
              nullptr);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    EXPECT_EQ(card_->reg(0xC9), 0x20); // chip held in reset
}

TEST_F(PassiveCard, AnswersTheSynchronousRequests) {
    ASSERT_EQ(add(), 1);
    ENTITY e = sync(IDI_SYNC_REQ_NAME);
    EXPECT_STREQ(reinterpret_cast<const char*>(idiSyncBytes(&e) + 2), "S0 ISA IPAC");
    e = sync(IDI_SYNC_REQ_SERIAL);
    EXPECT_EQ(idiSyncGetU32(&e, 2), 4711u);
    e = sync(IDI_SYNC_REQ_MAN_VERSION);
    EXPECT_EQ(e.Rc, 0xFF);
    EXPECT_EQ(idiSyncBytes(&e)[2], 7);
    e = sync(IDI_SYNC_REQ_XDI_DRIVER_STATUS);
    EXPECT_EQ(e.Rc, 0xFF);
    EXPECT_EQ(idiSyncBytes(&e)[3], 0xA3);
    EXPECT_EQ(idiSyncGetU32(&e, 8), 44u);
    // 131 answers and stores nothing.
    e = sync(IDI_SYNC_REQ_PORTDRV_HOOK, 0x55);
    EXPECT_EQ(e.Rc, 0xFF);
    EXPECT_EQ(idiSyncBytes(&e)[2], 0x55);
    // A trap-mode reset only answers.
    e = sync(IDI_SYNC_REQ_RESET, 0xAE);
    EXPECT_EQ(e.Rc, 0xFF);
    EXPECT_EQ(idiSyncBytes(&e)[3], 0);
    EXPECT_FALSE(trace().contains("cliStopDevice: accepted!"));
    // Extended features are not answered.
    ENTITY before{};
    before.Rc = IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES;
    e = sync(IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES);
    EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
}

TEST_F(PassiveCard, ResetRestartsTheHardwareAndKeepsTheStack) {
    ASSERT_EQ(add(), 1);
    uint32_t writesBefore = uint32_t(card_->writes().size());
    ENTITY e = sync(IDI_SYNC_REQ_RESET);
    EXPECT_EQ(e.Rc, 0xFF);
    EXPECT_EQ(idiSyncBytes(&e)[3], 0xA3);
    EXPECT_TRUE(trace().contains("cliStopDevice: accepted!"));
    EXPECT_TRUE(trace().contains("cliResetDevice: successfull"));
    EXPECT_GT(card_->writes().size(), writesBefore);
    EXPECT_EQ(passive_hw.device_present, 1);
    // The stack was not started again: its D-channel link still has its channel.
    EXPECT_NE(dChannel(), nullptr);
    // A card that no longer answers: the reset fails.
    card_->setAbsent(true);
    e = sync(IDI_SYNC_REQ_RESET);
    EXPECT_EQ(idiSyncBytes(&e)[3], 0xAF);
    EXPECT_TRUE(trace().contains("cliStartDevice: Hardware initialization failed!"));
}


// The adapter is removed while IDI users still have entities in its stack:
// one assigned, one whose assign still waits in the request ring. Both are
// let go with their Id 0 (their users may free the records), nothing calls
// them back, and the entity table is empty; a request after the removal
// reaches nothing.
TEST_F(PassiveCard, ARemovalLetsGoOfTheEntitiesStillInTheStack) {
    struct User {
        ENTITY e{};
        int calls = 0;
    };
    static User* users[2];
    User held, queued;
    users[0] = &held;
    users[1] = &queued;
    auto callback = [](ENTITY* e) {
        for (User* u : users)
            if (&u->e == e) ++u->calls;
        e->Req = 0;
    };
    ASSERT_EQ(add(), 1);
    for (User* u : users) {
        u->e.Id = IDI_TYPE_SIG;
        u->e.callback = callback;
    }
    held.e.Req = ASSIGN;
    request_(&held.e);
    settle(40);
    ASSERT_EQ(held.e.Rc, ASSIGN_OK);
    ASSERT_NE(held.e.Id, 0);
    const int heldCalls = held.calls;
    StopTickTimer(static_cast<PassiveAdapter*>(handle_));
    queued.e.Req = ASSIGN;
    StackLock();
    ent_request(&queued.e); // into the ring, no pass
    StackUnlock();
    ASSERT_NE(ent_table.ring_head, 0);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    settle(100);
    EXPECT_EQ(held.e.Id, 0);
    EXPECT_EQ(queued.e.Id, 0);
    EXPECT_EQ(held.calls, heldCalls);
    EXPECT_EQ(queued.calls, 0);
    EXPECT_EQ(ent_table.count, 0);
    EXPECT_EQ(ent_table.ring_head, 0);
    for (uint8_t s = 1; s < kEntitySlots; ++s) EXPECT_EQ(ent_table.slots[s], nullptr) << int(s);
    for (int id = 0; id < 256; ++id) EXPECT_EQ(ent_table.id_map[id], 0) << id;
    held.e.Req = UREMOVE;
    request_(&held.e);
    settle(40);
    EXPECT_EQ(held.calls, heldCalls);
    EXPECT_EQ(ent_table.count, 0);
}

// A reset with resource lists on another interrupt (the card moved to another
// port and line) connects the service routine on the new line: the card's
// interrupts reach it, the interrupt test passes and nothing stays on the old
// line. Lists on the same line keep the connection.
TEST_F(PassiveCard, AResetOntoAnotherInterruptConnectsThatInterrupt) {
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(cliResetDevice(handle_, &raw_, &xlat_, kSlot), 1);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 1);
    constexpr uint32_t kNewPort = 0x340, kNewIrq = 7;
    auto moved = std::make_unique<sim::IpacCard>(machine(), kNewPort, kNewIrq, chip_);
    raw_ = isaList(kNewPort, kNewIrq);
    xlat_ = raw_;
    EXPECT_EQ(cliResetDevice(handle_, &raw_, &xlat_, kSlot), 1);
    card_ = std::move(moved);
    EXPECT_FALSE(trace().contains("TestInterrupt: FAILURE, card does not interrupt!"));
    EXPECT_EQ(passive_hw.device_present, 1);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 1);
    EXPECT_EQ(platform::raiseInterrupt(&machine(), kIrq), 0);
    EXPECT_EQ(platform::raiseInterrupt(&machine(), kNewIrq), 1);
    settle(10);
}

// Channel operations run synchronised with the connected interrupt (at the
// device's level, the service routine held off); without a connection they
// run directly.
TEST_F(PassiveCard, ChannelOperationsRunSynchronisedWithTheInterrupt) {
    static KIRQL seen;
    auto probe = [](void*) { seen = KeGetCurrentIrql(); };
    SyncWithInterrupt(nullptr, probe, nullptr);
    EXPECT_EQ(seen, PASSIVE_LEVEL);
    ASSERT_EQ(add(), 1);
    SyncWithInterrupt(nullptr, probe, nullptr);
    EXPECT_EQ(seen, DEVICE_LEVEL);
    // A channel operation (the D channel's room query) goes the same way.
    static const ChannelOps* original;
    static ChannelOps wrapped;
    ProviderChannel* pc = dChannel();
    ASSERT_NE(pc, nullptr);
    original = pc->ops;
    wrapped = *original;
    wrapped.tx_room = [](ProviderChannel* p) {
        seen = KeGetCurrentIrql();
        original->tx_room(p);
    };
    pc->ops = &wrapped;
    seen = PASSIVE_LEVEL;
    uint16_t pending = 0;
    EXPECT_NE(BTxRoom(l2_line_d_id(0), &pending), 0);
    pc->ops = original;
    EXPECT_EQ(seen, DEVICE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    SyncWithInterrupt(nullptr, probe, nullptr);
    EXPECT_EQ(seen, PASSIVE_LEVEL);
}

// The card layer's and the hardware side's trace lines go to their classes:
// 0x100 for the adapter's life events, 0x400 for the steps, 0x900 for the
// configuration and resource values.
TEST_F(PassiveCard, TraceLinesGoToTheirClasses) {
    ASSERT_EQ(add(), 1);
    sync(IDI_SYNC_REQ_NAME);
    sync(IDI_SYNC_REQ_SERIAL);
    ENTITY reset = sync(IDI_SYNC_REQ_RESET);
    ASSERT_EQ(idiSyncBytes(&reset)[3], 0xA3);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    const struct {
        const char* text;
        uint32_t dbgClass;
    } lines[] = {
        {"GetConfig: Cardtype 44", 0x900},
        {"GetConfig: Protocol=ETSI", 0x900},
        {"Resources List Count 1", 0x400},
        {"GetResources: Port#1 0x300 / len 8", 0x900},
        {"GetResources: IRQ level 5 / vector 5", 0x900},
        {"S0 ISA IPAC: Use Port 0x0300 / IRQ 5", 0x100},
        {"InitHardwareDriver:", 0x400},
        {"CheckHardware: Irq 5 Port 0x300", 0x400},
        {"ConnectInterrupt: ISR connected", 0x400},
        {"Setconfig for S0 ISA IPAC", 0x400},
        {"Adapter Name 'S0 ISA IPAC'", 0x400},
        {"Adapter Serial 4711", 0x400},
        {"IDI_SYNC_REQ_RESET", 0x400},
        {"cliStopDevice: accepted!", 0x100},
        {"cliRemoveDevice: accepted!", 0x100},
    };
    for (const auto& want : lines) {
        bool found = false;
        for (const auto& l : trace().lines)
            if (l.text.find(want.text) != std::string::npos) {
                EXPECT_EQ(l.dbgClass, want.dbgClass) << want.text;
                found = true;
            }
        EXPECT_TRUE(found) << want.text;
    }
}

// The bulk buffers are the adapter's memory: once it is removed the pool
// hands none out (a next adapter, a USB one, sets up no pool of its own).
TEST_F(PassiveCard, TheBulkBuffersGoWithTheAdapter) {
    ASSERT_EQ(add(), 1);
    uint32_t size = 1;
    void* b = alloc_bulk_buffer(&size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, 65536u);
    free_bulk_buffer(b);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    size = 1;
    EXPECT_EQ(alloc_bulk_buffer(&size), nullptr);
    EXPECT_EQ(size, 0u);
    size = 1;
    EXPECT_EQ(lock_bulk_buffer(this, &size), nullptr);
}

TEST_F(PassiveCard, RefusesASecondAdapterAndStaleHandles) {
    ASSERT_EQ(add(), 1);
    void* h2 = nullptr;
    IdiRequestFunc r2 = nullptr;
    EXPECT_EQ(cliAddDevice(&h2, &r2, "\\other", &raw_, &xlat_, kSlot), 0);
    EXPECT_TRUE(trace().contains("cliAddDevice: Only one adapter supported"));
    EXPECT_TRUE(trace().contains(std::string("cliAddDevice: Replace device - ") + kKey + " --> \\other"));
    int stale = 0;
    cliRemoveDevice(&stale);
    EXPECT_TRUE(trace().contains("cliRemoveDevice: bad Adapter"));
    EXPECT_EQ(passive_hw.device_present, 1);
}

struct FailCase {
    const char* name;
    std::function<void(PassiveCard*)> arrange;
    const char* traced;
};

class PassiveCardFailures : public PassiveCard {
  public:
    CmResourceList& raw() { return raw_; }
    CmResourceList& xlat() { return xlat_; }
    sim::IpacCard& card() { return *card_; }
};

TEST_F(PassiveCardFailures, FailedAddsLeaveNothingBehind) {
    const FailCase cases[] = {
        {"no translated interrupt", [](PassiveCard* t) {
             static_cast<PassiveCardFailures*>(t)->xlat() = isaList(kPort, kIrq, true, false);
         }, "S0 ISA IPAC: incomplete resources"},
        {"no port", [](PassiveCard* t) {
             static_cast<PassiveCardFailures*>(t)->xlat() = isaList(kPort, kIrq, false, true);
         }, "S0 ISA IPAC: incomplete resources"},
        {"empty list", [](PassiveCard* t) { static_cast<PassiveCardFailures*>(t)->raw().count = 0; },
         "GetResources: empty list"},
        {"card absent", [](PassiveCard* t) { static_cast<PassiveCardFailures*>(t)->card().setAbsent(true); },
         "TestInterrupt: FAILURE, card does not interrupt!"},
        {"no interrupt", [](PassiveCard* t) { static_cast<PassiveCardFailures*>(t)->card().setNoInterrupt(true); },
         "TestInterrupt: FAILURE, card does not interrupt!"},
    };
    size_t blocks = machine().poolBlocks();
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        raw_ = isaList(kPort, kIrq);
        xlat_ = raw_;
        card_->setAbsent(false);
        card_->setNoInterrupt(false);
        c.arrange(this);
        EXPECT_EQ(add(), 0);
        EXPECT_TRUE(trace().contains(c.traced));
        EXPECT_EQ(passiveRegisteredAdapter(), nullptr);
        EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
        EXPECT_EQ(machine().poolBlocks(), blocks);
        handle_ = nullptr;
    }
}

TEST_F(PassiveCardFailures, AnAllocationFailureAtEachStepFailsTheAddCleanly) {
    size_t blocks = machine().poolBlocks();
    bool added = false;
    for (int skip = 0; skip < 400 && !added; ++skip) {
        machine().failPoolAllocation(skip);
        added = add() == 1;
        machine().failPoolAllocation(-1);
        if (!added) {
            EXPECT_EQ(passiveRegisteredAdapter(), nullptr) << skip;
            EXPECT_EQ(platform::connectedInterrupts(&machine()), 0) << skip;
            EXPECT_EQ(machine().poolBlocks(), blocks) << skip;
        }
    }
    EXPECT_TRUE(added);
    // One of them was a receive buffer of the IPAC driver.
    EXPECT_TRUE(trace().contains("InitHardwareDriver: chip driver init failed"));
}

TEST(PassiveProtocol, AdjustProtocolKeepsTheFamily) {
    passiveForgetProtocol();
    EXPECT_EQ(AdjustProtocol(1, 1), 0); // 1TR6 is not supported
    EXPECT_EQ(AdjustProtocol(0, 1), 1);
    EXPECT_STREQ(ProtocolName(), "ETSI");
    EXPECT_EQ(AdjustProtocol(10, 0), 1); // ITALY: family 1
    EXPECT_STREQ(ProtocolName(), "ITALY");
    EXPECT_EQ(AdjustProtocol(0, 0), 0);  // 10 is no family of its own
    passiveForgetProtocol();
    EXPECT_EQ(AdjustProtocol(0, 1), 1);
    EXPECT_EQ(AdjustProtocol(9, 0), 0);  // US until reload
    EXPECT_EQ(AdjustProtocol(-1, 0), 1); // keeps the current one
    EXPECT_EQ(AdjustProtocol(99, 1), 0);
    EXPECT_EQ(ProtocolCode(), 1);
    passiveForgetProtocol();
}

} // namespace

namespace {

// NI lines run one terminal endpoint per SPID (at most two).
const char* kNi = "IsdnSwitchType = dword:0x4\n";
const char* kNiOneSpid = "[Line0\\0]\nIsdnSpid = sz:\"0123456789\"\nIsdnPhoneNumber = sz:\"5551000\"\n"
                         "[Line0\\1]\nIsdnSpid = sz:\"\"\nIsdnPhoneNumber = sz:\"\"\n";
const char* kNiTwoSpids = "[Line0\\0]\nIsdnSpid = sz:\"0123456789\"\n"
                          "IsdnPhoneNumber = sz:\"5551000\"\n[Line0\\1]\nIsdnSpid = sz:\"0123456790\"\n"
                          "IsdnPhoneNumber = sz:\"5551001\"\n";

class PassiveNiOne : public PassiveCard {
  protected:
    PassiveNiOne() : PassiveCard(44, kNi, kNiOneSpid) {}
};
class PassiveNiTwo : public PassiveCard {
  protected:
    PassiveNiTwo() : PassiveCard(44, kNi, kNiTwoSpids) {}
};

TEST_F(PassiveNiOne, OneSpidRunsOneEndpoint) {
    ASSERT_EQ(add(), 1);
    EXPECT_STREQ(ProtocolName(), "NI");
    EXPECT_EQ(passiveRegisteredAdapter()->terminal_endpoints, 1);
    EXPECT_EQ(stack_config.stable_l2, 2);
    EXPECT_EQ(std::string(l3_endpoints[0].spid, l3_endpoints[0].spid_length), "0123456789");
    EXPECT_EQ(std::string(l3_endpoints[0].dn, l3_endpoints[0].dn_length), "5551000");
}

TEST_F(PassiveNiTwo, TwoSpidsRunTwoEndpoints) {
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(passiveRegisteredAdapter()->terminal_endpoints, 2);
    EXPECT_EQ(std::string(l3_endpoints[1].spid, l3_endpoints[1].spid_length), "0123456790");
    EXPECT_EQ(std::string(l3_endpoints[1].dn, l3_endpoints[1].dn_length), "5551001");
    EXPECT_TRUE(trace().contains("GetNumbers: SPID[1]=0123456790 OAD[1]=5551001"));
}

} // namespace

namespace {

// A line configured without the built-in D channel: the stack starts without
// its data link and call processes.
class PassiveNoDChannel : public PassiveCard {
  protected:
    PassiveNoDChannel() : PassiveCard(44, "", "[Line0\\VendorSpecific]\nDisableSignalling = dword:1\n") {}
};

TEST_F(PassiveNoDChannel, TheStackStartsWithoutItsDataLink) {
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(stack_config.dchannel_disabled, 1);
    EXPECT_EQ(l3_terminal_endpoints, 0);
    size_t traced = 0;
    for (const auto& l : trace().lines)
        if (l.text.find("Built-in D channel disabled! (1)") != std::string::npos) {
            EXPECT_EQ(l.dbgClass, 0x100u);
            ++traced;
        }
    EXPECT_EQ(traced, 1u);
}

TEST_F(PassiveCard, TheBuiltInDChannelRunsUnlessDisabled) {
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(stack_config.dchannel_disabled, 0);
    EXPECT_EQ(l3_terminal_endpoints, 1);
    EXPECT_FALSE(trace().contains("Built-in D channel disabled!"));
}

} // namespace
