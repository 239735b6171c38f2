// The exchange on a memory-mapped card reads and writes the buffers the
// mapped window holds in place; with any other set of accessors every field
// goes through the accessor table. The same traffic over both must give the
// same answers, the same trace (records and texts) and the same card memory.
#include "tests/xdi/xdi_fixture.h"

#include <array>

namespace {

// The memory-mapped accessors with the view of the window hidden: the
// engine cannot tell them from port accessors and goes through the table.
XdiMemOps g_mapped;
uint8_t* noView(XdiIoContext*, uint32_t) {
    return nullptr;
}

struct Transcript {
    std::vector<std::string> trace;
    std::vector<std::vector<uint8_t>> rcs, inds, lookAheads;
    std::vector<uint8_t> ram;
};

struct Traffic {
    const char* name;
    bool cma;          // network entity with data areas in card memory
    int notReadyFirst; // look-aheads the network entity answers not ready
    size_t sendBytes;  // N_DATA of the network entity
    size_t indBytes;   // N_DATA indicated to it
};

class XdiPathsTest : public XdiExchangeTest, public ::testing::WithParamInterface<Traffic> {
protected:
    void SetUp() override {
        cardConfig_.cmaForNetwork = GetParam().cma;
        XdiExchangeTest::SetUp();
    }

    // A fresh card and controller in slot 0; `throughAccessors` hides the window.
    void startController(bool throughAccessors) {
        if (a_) {
            xdiAdapterTable[0] = nullptr;
            xdiAdapterCleanup(a_.get());
        }
        card_ = std::make_unique<sim::SharedMemoryCard>(&machine(), cardConfig_);
        a_ = std::make_unique<IoAdapter>();
        std::strcpy(a_->Name, "XDI-TEST");
        a_->ram = card_->ram();
        a_->ramLength = card_->ramSize();
        a_->features = 1;
        xdiUseSharedMemory(a_.get());
        if (throughAccessors) {
            g_mapped = a_->io.mem;
            g_mapped.memAddress = noView;
            a_->io.mem = g_mapped;
        }
        ASSERT_EQ(xdiAdapterInit(a_.get(), table_, 32), 0);
        std::memset(table_, 0, sizeof table_);
        xdiAdapterClearTables(a_.get());
        a_->running = 1;
        xdiAdapterTable[0] = a_.get();
        card_->onInterrupt([this] {
            auto& s = platform::Scheduler::instance();
            s.postDriverWork(s.now(), &machine(), nullptr, platform::RunLevel::Dispatch,
                             [this] { vesk_os_schedule_soft_isr(&a_->dpc); }, "card interrupt");
        });
    }

    Transcript traffic(bool throughAccessors) {
        const Traffic& t = GetParam();
        startController(throughAccessors);
        clearRecords();
        Transcript out;
        {
            User sig(IDI_TYPE_SIG), net(IDI_TYPE_NET);
            sig.send(ASSIGN, {});
            run();
            net.send(ASSIGN, {});
            run();
            std::vector<uint8_t> data(t.sendBytes);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
            net.send(N_DATA, data);
            sig.send(STATUS_REQ, {1, 2, 3});
            run();
            net.notReadyLeft = t.notReadyFirst;
            std::vector<uint8_t> in(t.indBytes);
            for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + 1);
            card_->indicate(net.e.Id, N_DATA, in);
            card_->indicate(sig.e.Id, INFO_IND, {9, 8, 7});
            // (one receive area holds one indication at a time)
            if (!t.cma) card_->indicate(net.e.Id, N_DATA, {4, 5});
            run(100);
            net.send(REMOVE, {});
            sig.send(REMOVE, {});
            run();
            for (User* u : {&sig, &net}) {
                out.rcs.push_back(u->rcs);
                out.lookAheads.push_back(u->lookAheadStates);
                for (auto& i : u->inds) out.inds.push_back(i);
            }
        }
        // Record texts and bytes; the sequence numbers of the records are
        // counted from the first record of the run.
        int first = -1;
        for (auto& r : records()) {
            std::string line = std::to_string(r.classNo()) + ":" + r.text();
            if (r.classNo() == 5 && r.data.size() >= 4) {
                if (first < 0) first = r.data[3];
                std::vector<uint8_t> bytes = r.data;
                bytes[3] = static_cast<uint8_t>(bytes[3] - first);
                for (uint8_t b : bytes) line += " " + std::to_string(b);
            }
            out.trace.push_back(line);
        }
        out.ram.assign(card_->ram(), card_->ram() + card_->ramSize());
        return out;
    }
};

TEST_P(XdiPathsTest, InPlaceAndThroughTheAccessorsAlike) {
    Transcript inPlace = traffic(false);
    Transcript through = traffic(true);
    ASSERT_FALSE(inPlace.rcs.empty());
    EXPECT_EQ(inPlace.rcs, through.rcs);
    EXPECT_EQ(inPlace.inds, through.inds);
    EXPECT_EQ(inPlace.lookAheads, through.lookAheads);
    EXPECT_EQ(inPlace.trace, through.trace);
    EXPECT_TRUE(inPlace.ram == through.ram);
    // The traffic did reach the users: the long indication arrived whole.
    size_t longest = 0;
    for (auto& i : inPlace.inds) longest = std::max(longest, i.size());
    EXPECT_EQ(longest, GetParam().indBytes);
}

INSTANTIATE_TEST_SUITE_P(Traffic, XdiPathsTest,
                         ::testing::Values(Traffic{"pieces", false, 0, 600, 1500},
                                           Traffic{"short", false, 0, 40, 200},
                                           Traffic{"notReady", false, 1, 1500, 700},
                                           Traffic{"cma", true, 0, 600, 300}),
                         [](const ::testing::TestParamInfo<Traffic>& i) { return std::string(i.param.name); });

} // namespace
