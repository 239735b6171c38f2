// Card trace of an active controller: its board registration in the
// maintenance driver, the card's trace variables written through a
// management entity as the board mask asks, the card's own trace records
// passed on, and its start-up log copied, all through the controller's real
// request entry and the shared-memory exchange with the simulated card.
#include "tests/xdi/xdi_fixture.h"

#include "records/debug_entry.h"
#include "sim/card_mgmt.h"
#include "sys/base/drv_man.h"
#include "tools/trace/decoders.h"
#include "xdi/card_trace.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte by byte, low byte first, as the card's variables are compared throughout: u32(0x123) gives
// 23 01 00 00 and u32(0x7FFFFFFF) gives FF FF FF 7F.
Bytes u32(uint32_t v) {
    return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// A card trace record: header (first, second, data length, fourth), data.
Bytes record(uint16_t first, uint16_t second, const Bytes& data, uint16_t fourth = 0x44) {
    // The four header words go out low byte first and the length word counts the data alone, not
    // the 8 header bytes. record(0x33, 0x55, {0xB1, 0xB2}) becomes 33 00 55 00 02 00 44 00 B1 B2;
    // a test that wants a false length patches byte 4.
    Bytes r{uint8_t(first), uint8_t(first >> 8), uint8_t(second), uint8_t(second >> 8),
            uint8_t(data.size()), uint8_t(data.size() >> 8), uint8_t(fourth), uint8_t(fourth >> 8)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Stands in for the maintenance interface but does nothing with what it is handed, so a
// registration through it gets no answer and has to fail.
void silentRegistration(const char*, ...) {}

// Fixture with a simulated management entity on the card and at most one live board registration.
// Calls into the trace code only queue requests; run() lets the card answer them. Stop and
// unregister are different: they wait by themselves, so the tests check their result without a
// run() in between.
class CardTraceTest : public XdiExchangeTest {
protected:
    void SetUp() override {
        XdiExchangeTest::SetUp();
        a_->interfaceOffset = 0xEF00;
        // The management model works on a plain pointer to the card, so it is built after the base
        // set-up and destroyed before the base tear-down.
        mgmt_ = std::make_unique<sim::CardManagement>(card_.get());
    }
    void TearDown() override {
        // Unregistering comes first because it sends a REMOVE, which needs the management model to
        // still be there to answer. A test that has unregistered by itself sets handle_ to null so
        // that this is not done twice.
        if (handle_) UnregisterBoardTracing(handle_);
        mgmt_.reset();
        XdiExchangeTest::TearDown();
    }
    void* reg(uint32_t cardType, uint32_t mask = 0, uint32_t controller = 0) {
        // Overwrites handle_, also with null on failure. A test that registers repeatedly must
        // unregister before the next call, or the earlier handle is lost to TearDown. The 4711
        // reappears in the driver's version text as "#4711".
        handle_ = RegisterBoardTracing(dbgGetMaintInterface(), xdiRequestStubs[0], "1234", cardType, controller, 4711,
                                       mask);
        return handle_;
    }
    const platform::Qalvern::Driver* board(const std::string& name) {
        static platform::Qalvern::Driver found;
        for (auto& d : machine().qalvern()->drivers())
            if (d.name == name) {
                // The entry is copied into a static, so the returned pointer stays readable after
                // the loop, but the next successful lookup overwrites what it points to.
                found = d;
                return &found;
            }
        return nullptr;
    }
    uint16_t boardId() {
        // Looks for the exact name, so a board called "Adapter 1234-3" or "Adapter 1234-0" yields
        // 0, as does one already unregistered. setMask, mask and boardRecords depend on this id
        // and need the plain name.
        auto* d = board("Adapter 1234");
        return d ? d->id : 0;
    }
    // The trace tool sets the board's mask.
    void setMask(uint32_t mask) {
        dbgrec::DbgCommand cmd{platform::Qalvern::DBG_SET_MASK, boardId(), mask, 0};
        uint32_t returned = 0;
        // A failed ASSERT leaves this helper but not the calling test, which runs on with the old
        // mask.
        ASSERT_EQ(machine().qalvern()->control(platform::Qalvern::kIoctlCommand, &cmd, sizeof cmd, nullptr, 0,
                                               &returned),
                  0u);
    }
    uint32_t mask() {
        dbgrec::DbgCommand cmd{platform::Qalvern::DBG_GET_MASK, boardId(), 0, 0};
        uint8_t out[64];
        uint32_t returned = 0;
        EXPECT_EQ(machine().qalvern()->control(platform::Qalvern::kIoctlCommand, &cmd, sizeof cmd, out, sizeof out,
                                               &returned),
                  0u);
        // The mask is taken from the last four bytes of the answer, low byte first, located
        // through the returned length: for an answer of 12 bytes these are bytes 8 to 11.
        return uint32_t(out[returned - 4]) | uint32_t(out[returned - 3]) << 8 | uint32_t(out[returned - 2]) << 16 |
               uint32_t(out[returned - 1]) << 24;
    }
    // Writes as (path, value) in order since the last clear.
    std::vector<std::pair<std::string, Bytes>> writes() {
        std::vector<std::pair<std::string, Bytes>> out;
        // requests() leaves out the assign and the REMOVE that ops() lists, so the result holds
        // the variable accesses alone. The event request for the log buffer is among them, with an
        // empty value.
        for (auto& op : mgmt_->requests()) out.emplace_back(op.path, op.value);
        return out;
    }
    // Binary records (class 6) of the board.
    std::vector<Bytes> boardRecords() {
        std::vector<Bytes> out;
        // The id is looked up at the time of the call, so this has to run while the board is still
        // registered.
        for (auto& r : records())
            if (r.driverId == boardId() && r.classNo() == 6) out.push_back(r.data);
        return out;
    }
    std::unique_ptr<sim::CardManagement> mgmt_;
    void* handle_ = nullptr;
};

// The start-up log is copied inside the registration call, which is why its texts and records are
// checked before the first run(). The variables are written afterwards, one request following the
// answer to another, and need the card to run.
TEST_F(CardTraceTest, RegistrationCopiesTheStartUpLogAndWritesEveryVariable) {
    card_->setXlog(Bytes{'V', '9', '.', '1'}, {{Bytes{1, 2, 3}}, {Bytes{4, 5}}});
    ASSERT_NE(reg(23, 0x80001000u), nullptr);
    auto* d = board("Adapter 1234");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, "PRI PCI PM #4711");
    EXPECT_TRUE(traced("[CardTrace 0]: Register Board <Adapter 1234>"));
    EXPECT_TRUE(traced("******** XLOG Startup Sequence (Adapter 1234) ******** "));
    EXPECT_TRUE(traced("Microcode Version: V9.1"));
    EXPECT_TRUE(traced("******** End of XLOG Startup Sequence (Adapter 1234) ******** "));
    EXPECT_EQ(boardRecords(), (std::vector<Bytes>{{1, 2, 3}, {4, 5}}));
    run(100);
    ASSERT_FALSE(mgmt_->ops().empty());
    EXPECT_EQ(mgmt_->ops()[0].value, (Bytes{0x19, 0x08, 0x04, 0, 0, 0, 0, 0, 0xC8, 0x10, 0}));
    Bytes zero8(8, 0);
    // After a registration all twelve variables go out in this fixed order, zeros included,
    // whereas a later mask change writes a selection. Of mask 0x80001000, bit 0x1000 turns on the
    // B-channel variable; the top bit is kept in the mask but shows up in no variable.
    std::vector<std::pair<std::string, Bytes>> expected = {
        {"Trace\\Event Enable", u32(0)},       {"Trace\\B-TS# Enable", zero8},
        {"Trace\\B-Ch# Enable", u32(0x7FFFFFFF)}, {"Trace\\Line Side B-TS#", zero8},
        {"Trace\\Line Side B-Ch#", u32(0)},    {"Trace\\EyeTS# Enable", zero8},
        {"Trace\\EyeCh# Enable", u32(0)},      {"Trace\\AudioTS# Enable", zero8},
        {"Trace\\AudioCh# Enable", u32(0)},    {"Trace\\Misc Txt Mask", u32(0)},
        {"Config\\Robbed Bit\\Debug", u32(0)}, {"Trace\\Log Buffer", {}},
    };
    EXPECT_EQ(writes(), expected);
    // The log buffer comes last and with code 5 in place of a write: it is asked for as an event,
    // so that trace records can arrive once the variables are set.
    EXPECT_EQ(mgmt_->requests().back().code, 5);
    // State 3 is the resting state, reached when no request is outstanding. Later tests use it to
    // tell that a round of writes is complete.
    EXPECT_EQ(cardTraceState(handle_), 3);
    EXPECT_EQ(mask(), 0x80001000u);
    EXPECT_TRUE(traced("[CardTrace 0]: Set 'B-Ch# Enable' to 0x7fffffff"));
    EXPECT_TRUE(traced("[CardTrace 0]: Set 'B-TS# Enable' to 0000000000000000"));
    EXPECT_TRUE(traced("[CardTrace 0]: Set 'Log Buffer' event"));

    UnregisterBoardTracing(handle_);
    handle_ = nullptr;
    EXPECT_EQ(board("Adapter 1234"), nullptr);
    // No run() since the unregister: the REMOVE must have reached the card before the call
    // returned.
    EXPECT_EQ(mgmt_->ops().back().code, REMOVE);
    EXPECT_FALSE(traced("still in State"));
}

// Registration with mask 0 leaves the variables off, and the steps then build on one another: the
// writes expected for a step depend on the mask the previous step left, so steps can't be
// reordered or dropped alone.
TEST_F(CardTraceTest, BoardMaskBecomesTraceVariableWrites) {
    ASSERT_NE(reg(23), nullptr);
    run(100);
    Bytes ones(8, 0xFF), zero8(8, 0);
    // Bit 0x1000 drives the B-channel variables, 0x4000 adds the line side, and 0x8000 adds the TS
    // variants of whichever groups are on. Bit 0x40 switches the eye and audio groups on and also
    // counts in the event value, giving 0x45. In 0x0123D145, bit 0x100 opens the text mask and the
    // upper half, 0x0123, becomes the debug value 0x123; the event value stays 0x45 and is not
    // written again. The bits 0x70000000 are dropped from the kept mask and cause no write.
    struct Step {
        uint32_t mask;
        std::vector<std::pair<std::string, Bytes>> writes;
        uint32_t kept; // the board's mask afterwards
    } steps[] = {
        {0x1000, {{"Trace\\B-Ch# Enable", u32(0x7FFFFFFF)}}, 0x1000},
        {0x9000, {{"Trace\\B-TS# Enable", ones}}, 0x9000},
        {0x1000, {{"Trace\\B-TS# Enable", zero8}, {"Trace\\B-Ch# Enable", u32(0x7FFFFFFF)}}, 0x1000},
        {0x70001000, {}, 0x1000},
        {0x1005, {{"Trace\\Event Enable", u32(5)}}, 0x1005},
        {0x5005, {{"Trace\\Line Side B-Ch#", u32(0x7FFFFFFF)}}, 0x5005},
        {0xD005, {{"Trace\\B-TS# Enable", ones}, {"Trace\\Line Side B-TS#", ones}}, 0xD005},
        {0xD045,
         {{"Trace\\Event Enable", u32(0x45)},
          {"Trace\\EyeTS# Enable", ones},
          {"Trace\\EyeCh# Enable", u32(0x7FFFFFFF)},
          {"Trace\\AudioTS# Enable", ones},
          {"Trace\\AudioCh# Enable", u32(0x7FFFFFFF)}},
         0xD045},
        {0x0123D145, {{"Trace\\Misc Txt Mask", u32(0xFFFFFFFF)}, {"Config\\Robbed Bit\\Debug", u32(0x123)}},
         0x0123D145},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mask);
        // Clearing first limits writes() to this step's requests.
        mgmt_->clear();
        setMask(s.mask);
        run(50);
        EXPECT_EQ(writes(), s.writes);
        EXPECT_EQ(mask(), s.kept);
        EXPECT_EQ(cardTraceState(handle_), 3);
    }
    char text[96];
    // The notification is logged with the mask as it was requested, 70001000, although the kept
    // mask is 0x1000.
    std::snprintf(text, sizeof text, "[CardTrace 0]: Notify from debug driver, mask changed to %x", 0x70001000u);
    EXPECT_TRUE(traced(text));
}

// Type 104 selects the POTS path. Type 0 is reported as missing yet still registers and writes
// everything. A controller number gives the name a suffix, and type 76 gets one even for
// controller 0. Types 0 and 76 skip the start-up log.
TEST_F(CardTraceTest, CardTypesChooseTheRobbedBitPathAndTheName) {
    struct Case {
        uint32_t type;
        uint32_t controller;
        const char* name;
        const char* path;
        bool missing;
        bool xlog;
    } cases[] = {
        {104, 0, "Adapter 1234", "Config\\POTS\\Debug", false, true},
        {0, 0, "Adapter 1234", "Config\\Robbed Bit\\Debug", true, false},
        {22, 3, "Adapter 1234-3", "Config\\Robbed Bit\\Debug", false, true},
        {76, 0, "Adapter 1234-0", "Config\\Robbed Bit\\Debug", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Several checks below expect a text to be absent, so the texts of the previous case have
        // to go first.
        clearRecords();
        mgmt_->clear();
        ASSERT_NE(reg(c.type, 0, c.controller), nullptr);
        run(100);
        EXPECT_NE(board(c.name), nullptr);
        auto w = writes();
        ASSERT_EQ(w.size(), 12u);
        // Index 10 is the debug variable, the one entry of the twelve whose path depends on the
        // card type.
        EXPECT_EQ(w[10].first, c.path);
        EXPECT_EQ(traced("[CardTrace 0]: Missing cardType information!"), c.missing);
        std::string skip = std::string("******** Skip XLOG Startup Sequence (") + c.name + ") ******** ";
        EXPECT_EQ(traced(skip), !c.xlog);
        EXPECT_EQ(traced("End of XLOG Startup Sequence"), c.xlog);
        UnregisterBoardTracing(handle_);
        handle_ = nullptr;
    }
}

// The first record after an assign is swallowed whatever it contains, so each round here sends a
// sacrificial one before the record it wants to see.
TEST_F(CardTraceTest, FirstRecordAfterRegistrationAndResetIsDropped) {
    ASSERT_NE(reg(23), nullptr);
    run(100);
    mgmt_->trace(record(0x11, 0x22, {0xA1}));
    mgmt_->trace(record(0x33, 0x55, {0xB1, 0xB2}));
    run(50);
    // The second comes with its header rewritten to (2, second, first, fourth).
    EXPECT_EQ(boardRecords(), (std::vector<Bytes>{{2, 0, 0x55, 0, 0x33, 0, 0x44, 0, 0xB1, 0xB2}}));

    // Combined indications carry several; a record or element that claims
    // more than arrived is dropped, the rest goes on.
    clearRecords();
    Bytes lying = record(0x66, 1, {0xC1});
    // Byte 4 is the low byte of the length word: the record now claims 50 data bytes and carries
    // one.
    lying[4] = 50;
    // The false record sits between two good ones to show that the walk through the combined
    // indication continues after it. The last one has no data and still arrives, as a bare 8-byte
    // header.
    mgmt_->traceCombined({record(0x61, 1, {0xC0}), lying, record(0x62, 1, {})});
    mgmt_->trace(lying);
    run(50);
    EXPECT_EQ(boardRecords(),
              (std::vector<Bytes>{{2, 0, 1, 0, 0x61, 0, 0x44, 0, 0xC0}, {2, 0, 1, 0, 0x62, 0, 0x44, 0}}));
    // Two, since the false record was sent once inside the combined indication and once alone.
    EXPECT_EQ(countTraced("claims 50 data bytes - dropped"), 2);
    // An element whose length claims 255 bytes in a buffer of 7. Here the walk can't find a next
    // element, so the complaint is about the element and not about a record.
    Bytes broken{4, 0xFF, 0x00, 1, 2, 3, 0};
    mgmt_->indicate(mgmt_->entities().at(0), sim::CardManagement::kCombiInd, broken);
    run(50);
    EXPECT_TRUE(traced("combined element of 255 bytes in 7 - dropped"));

    // After a reset the first record is dropped again, and the variables are
    // written once more.
    StopBoardTracing(handle_);
    EXPECT_EQ(cardTraceState(handle_), 0);
    mgmt_->clear();
    clearRecords();
    ResetBoardTracing(handle_);
    run(100);
    // A reset writes the full set again, not just what differs from the defaults.
    EXPECT_EQ(writes().size(), 12u);
    mgmt_->trace(record(0x70, 0x71, {}));
    mgmt_->trace(record(0x72, 0x73, {}));
    run(50);
    EXPECT_EQ(boardRecords(), (std::vector<Bytes>{{2, 0, 0x73, 0, 0x72, 0, 0x44, 0}}));
}

// The trace tool reads a forwarded record as an adapter log: the rewritten
// header makes it an embedded log entry with the card's time stamp.
TEST_F(CardTraceTest, ForwardedRecordDecodesAsAnAdapterLog) {
    // Follows one record from the card to printed text. The forwarded header starts with 2, and
    // the 3723 given as first word ends up third, where the decoder takes it as the time: 3
    // seconds and 723 thousandths, printed as 0003:723.
    ASSERT_NE(reg(23), nullptr);
    run(100);
    std::string text = "hello from the card";
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    // Used up as the dropped first record.
    mgmt_->trace(record(1, 1, {}));
    mgmt_->trace(record(3723, 0, data, 24));
    run(50);
    auto r = boardRecords();
    ASSERT_EQ(r.size(), 1u);
    DebugEntry e{};
    e.hdr.size = uint16_t(r[0].size());
    std::memcpy(e.data, r[0].data(), r[0].size());
    char* out = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&out, &len);
    ASSERT_NE(f, nullptr);
    multiXlogDecode(f, &e);
    // The stream fills in out and len when it is flushed or closed, so the close must precede
    // their use. The buffer was allocated by the stream and belongs to the caller, hence the free
    // below.
    std::fclose(f);
    std::string decoded(out, len);
    std::free(out);
    EXPECT_EQ(decoded, "0:0003:723 - hello from the card\n");
}

TEST_F(CardTraceTest, StopDuringTheAssignEndsIdleWithoutWaitingOut) {
    ASSERT_NE(reg(23), nullptr);
    // Without a run() the assign is still unanswered, which is state 1. The stop has to wait for
    // that answer before it can remove the entity.
    EXPECT_EQ(cardTraceState(handle_), 1);
    StopBoardTracing(handle_);
    EXPECT_EQ(cardTraceState(handle_), 0);
    EXPECT_TRUE(traced("[CardTrace 0]: Stop Board, State = 1"));
    EXPECT_FALSE(traced("still in State"));
    EXPECT_TRUE(mgmt_->entities().empty());
    // A stop during an assign the card refuses: nothing is left to remove,
    // and nothing more goes to the card.
    mgmt_->refuse(ASSIGN, "", 0xE2);
    ResetBoardTracing(handle_);
    // Counted at the exchange and not in the management model, so that any extra request, such as
    // a REMOVE for an entity that was never assigned, would show.
    size_t sent = card_->requests().total();
    StopBoardTracing(handle_);
    EXPECT_EQ(cardTraceState(handle_), 0);
    EXPECT_EQ(card_->requests().total(), sent + 1) << "only the assign";
    EXPECT_EQ(a_->usedEntities, 0);
    EXPECT_FALSE(traced("still in State"));
    // A card that never answers: the stop gives up after 20 waits.
    mgmt_->clear();
    ResetBoardTracing(handle_);
    run(100);
    // Held back after the assign and the writes are through, so the REMOVE is what stays
    // unanswered; state 5 is the wait for it.
    card_->holdRequests(true);
    StopBoardTracing(handle_);
    EXPECT_TRUE(traced("[CardTrace 0]: Stop Board, still in State = 5"));
    card_->holdRequests(false);
    run(50);
    // The late answer finishes the removal, though the stop had given up long before.
    EXPECT_EQ(cardTraceState(handle_), 0);
}

// A stop or unregister while a variable write is outstanding, still in the
// controller's queue or already at the card: the entity is removed once the
// write is answered, not refused as busy, and the card gives its Id back.
TEST_F(CardTraceTest, StopDuringAWriteRemovesTheEntityAfterTheWritesAnswer) {
    struct Case {
        bool atCard;     // the write has reached the card, its answer comes late
        bool unregister; // unregister in place of stop
    } cases[] = {{true, false}, {false, false}, {true, true}};
    // Each round registers anew and must leave neither a board nor an entity behind, since the
    // next one reuses the same name.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.atCard << c.unregister);
        clearRecords();
        ASSERT_NE(reg(23), nullptr);
        run(100);
        ASSERT_EQ(cardTraceState(handle_), 3);
        ASSERT_EQ(mgmt_->entities().size(), 1u);
        mgmt_->clear();
        if (c.atCard) mgmt_->holdAnswer(sim::CardManagement::kWrite);
        setMask(0x1000);
        // State 4, a write outstanding, holds right after the control call: the mask change is
        // handled within it.
        EXPECT_EQ(cardTraceState(handle_), 4);
        if (c.atCard) {
            run(20);
            ASSERT_EQ(mgmt_->ops().size(), 1u);
            EXPECT_EQ(cardTraceState(handle_), 4);
            // The card answers the write while the stop waits.
            auto& s = platform::Scheduler::instance();
            // The stop below blocks until it is done, so the answer can't be released after it. It
            // is scheduled beforehand, at a time that falls inside the stop's wait.
            s.postDriverWork(s.now() + 120 * 10000, &machine(), nullptr, platform::RunLevel::Dispatch,
                             [this] { mgmt_->releaseHeld(); }, "late write answer");
        }
        if (c.unregister) {
            UnregisterBoardTracing(handle_);
            handle_ = nullptr;
            EXPECT_EQ(board("Adapter 1234"), nullptr);
        } else {
            StopBoardTracing(handle_);
            EXPECT_EQ(cardTraceState(handle_), 0);
        }
        EXPECT_FALSE(traced("busy --> Req"));
        EXPECT_FALSE(traced("still in State"));
        EXPECT_TRUE(traced(c.unregister ? "[CardTrace 0]: Unregister Board, State = 4"
                                        : "[CardTrace 0]: Stop Board, State = 4"));
        // Exactly the write and then the REMOVE: nothing more is written once the stop has begun,
        // and the REMOVE is not sent ahead of the answer.
        ASSERT_EQ(mgmt_->ops().size(), 2u);
        EXPECT_EQ(mgmt_->ops()[0].path, "Trace\\B-Ch# Enable");
        EXPECT_EQ(mgmt_->ops()[1].code, REMOVE);
        EXPECT_TRUE(mgmt_->entities().empty());
        // Both sides are checked: the card holds no entity and the controller counts none as used.
        EXPECT_EQ(a_->usedEntities, 0);
        // A stop leaves the board registered, so it is unregistered here; the other branch has
        // already cleared the handle.
        if (handle_) UnregisterBoardTracing(handle_);
        handle_ = nullptr;
    }
}

TEST_F(CardTraceTest, StartUpLogLengthsAreBoundedByTheAnswer) {
    Bytes version(128, 'v'); // no terminator inside the block
    // The second member overrides the length the card reports: 129 and -3 are refused, while the
    // full block of 128 is the largest that passes. The version text fills its block without a
    // terminator and must end at 128 characters.
    card_->setXlog(version, {{Bytes{1}, 129}, {Bytes{2}, -3}, {Bytes(128, 7)}});
    ASSERT_NE(reg(23), nullptr);
    EXPECT_TRUE(traced("Microcode Version: " + std::string(128, 'v')));
    EXPECT_TRUE(traced("[CardTrace 0]: XLOG record of 129 bytes - dropped"));
    EXPECT_TRUE(traced("[CardTrace 0]: XLOG record of -3 bytes - dropped"));
    EXPECT_EQ(boardRecords(), (std::vector<Bytes>{Bytes(128, 7)}));
    // All three were fetched, so a bad length drops its record without ending the copy.
    EXPECT_EQ(card_->xlogRecordsServed(), 3u);
}

TEST_F(CardTraceTest, RefusedRegistrationAndWrongHandles) {
    EXPECT_EQ(RegisterBoardTracing(silentRegistration, xdiRequestStubs[0], "1234", 23, 0, 1, 0), nullptr);
    EXPECT_TRUE(traced("[CardTrace 0]: Register Board <Adapter 1234> failed"));
    EXPECT_EQ(RegisterBoardTracing(nullptr, xdiRequestStubs[0], "1234", 23, 0, 1, 0), nullptr);
    int x = 0;
    // The address of an int is no registered board. The three calls have to recognise this by
    // comparing handles, not by reading through the pointer, and report it.
    StopBoardTracing(&x);
    UnregisterBoardTracing(&x);
    ResetBoardTracing(&x);
    EXPECT_TRUE(traced("[CardTrace]: StopBoardTracing called with wrong handle"));
    EXPECT_TRUE(traced("[CardTrace]: UnregisterBoardTracing called with wrong handle"));
    EXPECT_TRUE(traced("[CardTrace]: ResetBoardTracing called with wrong handle"));
}

} // namespace
