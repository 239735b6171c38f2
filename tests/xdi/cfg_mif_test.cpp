// Configuration texts applied through the management entity of a running
// controller: each W and E line reaches the card's management tree as one
// request through the real request entry and shared-memory exchange.
#include "tests/xdi/xdi_fixture.h"

#include "sim/card_mgmt.h"
#include "sys/base/drv_man.h"
#include "xdi/cfg_mif.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for texts that are worked off asynchronously: ConfigureViaMIF starts an instance and
// returns, and the requests follow as run() lets the card answer.
class CfgMifTest : public XdiExchangeTest {
protected:
    void SetUp() override {
        XdiExchangeTest::SetUp();
        mgmt_ = std::make_unique<sim::CardManagement>(card_.get());
    }
    void TearDown() override {
        // Time for running instances to remove their entities. FreeCfgMIF returns how many
        // instances it could not free, so 0 proves that a test left none behind; this must happen
        // while the card can still answer.
        run(50);
        EXPECT_EQ(FreeCfgMIF(), 0u);
        mgmt_.reset();
        XdiExchangeTest::TearDown();
    }
    // Applies a text and lets the card answer every request.
    void apply(const std::string& text) {
        // The text is handed over as a bare pointer and is worked off during later run() calls, so
        // a copy is kept until the fixture goes. Holding it through a unique_ptr keeps its address
        // when the vector grows.
        texts_.push_back(std::make_unique<std::string>(text));
        ASSERT_EQ(ConfigureViaMIF(texts_.back()->c_str(), xdiRequestStubs[0]), 1);
        run(100);
    }
    std::unique_ptr<sim::CardManagement> mgmt_;
    std::vector<std::unique_ptr<std::string>> texts_;
};

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The four lines differ on purpose: quoted and bare paths, upper and lower case keywords, blanks
// around the equals sign and both line endings. The M line yields no request, so five operations
// remain: the assign, three requests and the REMOVE. The D value 0x10 travels as four bytes, low
// byte first.
TEST_F(CfgMifTest, EveryLineBecomesOneRequestAndTheEntityGoesAgain) {
    apply("W=\"Config\\Line\\Mode\" D 0x10\r\n  e = Restart\nM x=0x20 B 9\nw=Name S \"isdn 1\"\n");
    auto& ops = mgmt_->ops();
    ASSERT_EQ(ops.size(), 5u);
    EXPECT_EQ(ops[0].code, 1);
    EXPECT_EQ(ops[0].value, (Bytes{0x19, 0x01, 0x02, 0x00}));
    EXPECT_EQ(ops[1].code, MAN_WRITE);
    EXPECT_EQ(ops[1].path, "Config\\Line\\Mode");
    EXPECT_EQ(ops[1].value, (Bytes{0x10, 0, 0, 0}));
    EXPECT_EQ(ops[2].code, MAN_EXECUTE);
    EXPECT_EQ(ops[2].path, "Restart");
    EXPECT_TRUE(ops[2].value.empty());
    EXPECT_EQ(ops[3].path, "Name");
    EXPECT_EQ(ops[3].value, bytes("isdn 1"));
    EXPECT_EQ(ops[4].code, REMOVE);
    EXPECT_TRUE(mgmt_->entities().empty());
    EXPECT_TRUE(traced("[CfgMIF 0]: State 4 ==> 1"));
    EXPECT_TRUE(traced("[CfgMIF 0]: - removed ==> 0 instances running"));
}

TEST_F(CfgMifTest, LineCases) {
    std::string b70 = "W=p B";
    std::string h70 = "W=p H";
    Bytes first63, first64;
    for (int i = 1; i <= 70; ++i) {
        b70 += " " + std::to_string(i);
        h70 += " " + std::to_string(i);
        if (i <= 63) first63.push_back(uint8_t(i));
        if (i <= 64) first64.push_back(uint8_t(i));
    }
    // A B value starts with a count byte, so 63 numbers fill the 64-byte buffer; an H value has no
    // count and takes 64. Of the 70 numbers given, the rest is cut off.
    Bytes b63{63};
    b63.insert(b63.end(), first63.begin(), first63.end());
    std::string longPath(110, 'p');
    // yields is false for a line that must be skipped without any request; code, path and value
    // are then not looked at.
    struct Case {
        std::string line;
        bool yields;
        uint8_t code;
        std::string path;
        Bytes value;
    };
    // A number too big for its type rejects a single value (Y 300, W 65536) but merely ends a
    // list: B 1 2 300 4 keeps 1 and 2 and sends 2, 1, 2. The type letter's case matters for S,
    // where s is refused, while d works like D. The last two lines mark the size limit: a path of
    // 110 characters fits with 9 bytes of value, 119 together, and is refused with 10.
    const Case cases[] = {
        {"W=\"p\" Y 300", false, 0, "", {}},
        {"W=\"p\" Y 0x2A", true, MAN_WRITE, "p", {42}},
        {"W=p B 1 2 3", true, MAN_WRITE, "p", {3, 1, 2, 3}},
        {"W=p H 1 2 3", true, MAN_WRITE, "p", {1, 2, 3}},
        {"W=p B 1 2 300 4", true, MAN_WRITE, "p", {2, 1, 2}},
        {"W=p H 7 junk 8", true, MAN_WRITE, "p", {7}},
        {b70, true, MAN_WRITE, "p", b63},
        {h70, true, MAN_WRITE, "p", first64},
        {"W=p B \"abc\"", true, MAN_WRITE, "p", {3, 'a', 'b', 'c'}},
        {"W=p S \"abc\"", true, MAN_WRITE, "p", bytes("abc")},
        {"W=p S abc\r", true, MAN_WRITE, "p", bytes("abc")},
        {"W=p s abc", false, 0, "", {}},
        {"W=p Q 1", false, 0, "", {}},
        {"W=p W 0xFFFF", true, MAN_WRITE, "p", {0xFF, 0xFF}},
        {"W=p W 65536", false, 0, "", {}},
        {"W=p D", false, 0, "", {}},
        {"W=p D 1x5", true, MAN_WRITE, "p", {0, 0, 0, 0}},
        {"W=p D 0x", false, 0, "", {}},
        {"W=p d 4294967295", true, MAN_WRITE, "p", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"W=p d 4294967296", false, 0, "", {}},
        {"E=\"Do it\"", true, MAN_EXECUTE, "Do it", {}},
        {"X=p D 1", false, 0, "", {}},
        {"W p D 1", false, 0, "", {}},
        {"W=\"p D 1", false, 0, "", {}},
        {"W=" + longPath + " S " + std::string(9, 's'), true, MAN_WRITE, longPath, Bytes(9, 's')},
        {"W=" + longPath + " S " + std::string(10, 's'), false, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        mgmt_->clear();
        // The second line is always valid, so its arrival shows that a skipped or shortened line
        // does not stop the rest of the text.
        apply(c.line + "\nW=next Y 1\n");
        auto r = mgmt_->requests();
        ASSERT_EQ(r.size(), c.yields ? 2u : 1u);
        if (c.yields) {
            EXPECT_EQ(r[0].code, c.code);
            EXPECT_EQ(r[0].path, c.path);
            EXPECT_EQ(r[0].value, c.value);
        }
        EXPECT_EQ(r.back().path, "next");
        EXPECT_EQ(mgmt_->ops().back().code, REMOVE);
    }
    // Records are not cleared between the cases, so these texts may come from any of them; the
    // spelling is the one the driver logs.
    EXPECT_TRUE(traced("Temporay buffersize 64 reached"));
    EXPECT_TRUE(traced("does not fit a request"));
}

// The entity is assigned before the text yields its first request, so a text without lines still
// costs an assign and a REMOVE.
TEST_F(CfgMifTest, EmptyTextAssignsAndRemoves) {
    apply("");
    ASSERT_EQ(mgmt_->ops().size(), 2u);
    EXPECT_EQ(mgmt_->ops()[0].code, 1);
    EXPECT_EQ(mgmt_->ops()[1].code, REMOVE);
}

// The two refusals end differently. A refused write is logged and the next line follows; a refused
// assign leaves no entity to work with, so neither the line nor a REMOVE is sent and one operation
// is all the card sees.
TEST_F(CfgMifTest, RefusedWriteGoesOnAndRefusedAssignGivesUp) {
    mgmt_->refuse(MAN_WRITE, "a", 0xE4);
    apply("W=a Y 1\nW=b Y 2\n");
    auto r = mgmt_->requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].path, "b");
    EXPECT_TRUE(traced("[CfgMIF 0]: Request failed with 0xe4"));

    mgmt_->clear();
    mgmt_->refuse(1, "", 0xE3);
    apply("W=a Y 1\n");
    EXPECT_EQ(mgmt_->ops().size(), 1u);
    EXPECT_TRUE(traced("[CfgMIF 0] - Failed to assign management entity"));
}

TEST_F(CfgMifTest, TwoTextsAtOnceTakeTwoInstances) {
    std::string a = "W=a Y 1\n", b = "W=b Y 2\n";
    ASSERT_EQ(ConfigureViaMIF(a.c_str(), xdiRequestStubs[0]), 1);
    // Started before any run(), while the first text is still in progress, so it can't share
    // instance 0 and takes instance 1.
    ASSERT_EQ(ConfigureViaMIF(b.c_str(), xdiRequestStubs[0]), 1);
    EXPECT_TRUE(traced("[CfgMIF 1]: - assigned ==> 2 instances running"));
    run(100);
    EXPECT_EQ(mgmt_->requests().size(), 2u);
    EXPECT_EQ(FreeCfgMIF(), 0u);
}

// A refused REMOVE is followed by an unconditional one. A card without a
// free request buffer keeps that request in the controller's queue: the
// instance is not used again nor freed until the controller wrote it.
TEST_F(CfgMifTest, RefusedRemoveKeepsTheInstanceUntilTheUnconditionalRemoveIsWritten) {
    mgmt_->refuse(REMOVE, "", 0xE2);
    // The buffers run out at the moment the REMOVE arrives. Any earlier and the REMOVE itself
    // would be stuck; any later and the unconditional one would already be through.
    mgmt_->onRequest([this](const sim::CardManagement::Op& op) {
        if (op.code == REMOVE) card_->starveRequestBuffers(true);
    });
    std::string text = "W=a Y 1\n";
    ASSERT_EQ(ConfigureViaMIF(text.c_str(), xdiRequestStubs[0]), 1);
    run(50);
    ASSERT_TRUE(traced("[CfgMIF 0]: Remove M-Entity failed"));
    // The UREMOVE waits in the controller's queue: the instance is neither
    // used again nor freed.
    mgmt_->onRequest(nullptr);
    std::string other = "W=b Y 2\n";
    ASSERT_EQ(ConfigureViaMIF(other.c_str(), xdiRequestStubs[0]), 1);
    EXPECT_TRUE(traced("[CfgMIF 1]: - assigned"));
    // Both instances count: the first waits in state 6 for its queued request, the second has just
    // started.
    EXPECT_EQ(FreeCfgMIF(), 2u);
    EXPECT_TRUE(traced("[CfgMIF 0]: FreeCfgMIF - Don't freeable in state 6"));
    card_->starveRequestBuffers(false);
    run(100);
    auto r = mgmt_->requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].path, "b");
    // Once the card has buffers again the queued requests are written, both instances finish and
    // can be freed.
    EXPECT_EQ(FreeCfgMIF(), 0u);
    EXPECT_TRUE(traced("[CfgMIF 0]: - removed ==> "));
}

} // namespace
