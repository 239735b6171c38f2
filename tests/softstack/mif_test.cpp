// The soft stack's management: a management client over IDI assigns the
// management entity, reads, writes and executes the tree's variables by path,
// subscribes to events and trace records and locks variables; delivery to a
// slow client and the event throttle under a short message pool.
#include "dsp/dsp.h"
#include "platform/ovad_mgmt_client.h"
#include "softstack/mif.h"
#include "tests/softstack/softstack_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::MgmtClient;

// The client passes its record as a plain pointer; this turns it back into the ENTITY the stack
// expects.
void stackRequest(void* record) {
    softtest::softStackRequest(static_cast<ENTITY*>(record));
}

class MifTest : public StackTest {
  protected:
    // A client that is connected but not yet assigned, for tests of the assignment itself. It
    // offers one buffer of 4096 bytes, so an indication is copied to it in one go.
    std::unique_ptr<MgmtClient> client() {
        auto c = std::make_unique<MgmtClient>(machine());
        c->attach(stackRequest);
        c->offerReceiveBuffers(1, 4096);
        return c;
    }
    std::unique_ptr<MgmtClient> assigned() {
        auto c = client();
        // An EXPECT, since a function that returns a value cannot use ASSERT; a failed assignment
        // is reported here and the client is returned all the same.
        EXPECT_EQ(c->assign(), ASSIGN_OK);
        return c;
    }
    static std::vector<std::string> paths(const std::vector<MgmtClient::Element>& els) {
        std::vector<std::string> out;
        for (auto& e : els) out.push_back(e.path);
        return out;
    }
    // Elements of the indications of one code that the client took.
    static std::vector<MgmtClient::Element> taken(const MgmtClient& c, uint8_t code) {
        std::vector<MgmtClient::Element> out;
        for (auto& ind : c.indications()) {
            // An indication the client answered with "not ready" is recorded too, but was never
            // copied. Leaving it out makes "nothing taken" and "nothing offered" two different
            // findings.
            if (ind.code != code || !ind.copied) continue;
            auto part = MgmtClient::parse(ind.data);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    // The value of one variable as the client reads it.
    static MgmtClient::Element readOne(MgmtClient& c, const std::string& path) {
        EXPECT_EQ(c.read(path), OK) << path;
        auto els = taken(c, MgmtClient::kInfoInd);
        // One variable must give exactly one element. A directory path would list its children and
        // fail here.
        EXPECT_EQ(els.size(), 1u) << path;
        // After a failed read the caller gets an empty element, so its own checks fail without an
        // access past the end of the vector.
        return els.empty() ? MgmtClient::Element{} : els[0];
    }
    static std::string counted(const MgmtClient::Element& e) {
        // Counted texts start with their length: {3, '1', '2', '3'} gives "123". An empty value
        // has no length byte to read, so it is handled first.
        if (e.value.empty()) return "";
        return std::string(e.value.begin() + 1, e.value.begin() + 1 + e.value[0]);
    }
    // Elements of the event indications taken since the last request.
    static std::vector<MgmtClient::Element> events(const MgmtClient& c) {
        return taken(c, MgmtClient::kEventInd);
    }
};

// Writes the n low bytes, lowest first, as the variables expect them: 500 in two bytes is 0xF4,
// 0x01.
std::vector<uint8_t> leBytes(uint32_t v, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

} // namespace

// ---- the tree engine -------------------------------------------------------------------------------

TEST_F(MifTest, ReadsListDirectoriesWithoutEnteringThem) {
    auto c = assigned();
    // The empty path stands for the root directory.
    ASSERT_EQ(c->read(""), OK);
    auto root = c->elements();
    EXPECT_EQ(paths(root), (std::vector<std::string>{"MIF Version", "Build", "Events Down", "Info", "Config",
                                                     "Statistics", "State", "Trace", "Test"}));
    EXPECT_EQ(root[0].number(), 0x0115u);
    EXPECT_EQ(root[3].type, MIFT_DIR);
    // A directory in a list shows a single zero byte as its value; its contents need a read of
    // their own.
    EXPECT_EQ(root[3].value, std::vector<uint8_t>{0});

    ASSERT_EQ(c->read("Statistics"), OK);
    EXPECT_EQ(paths(c->elements()),
              (std::vector<std::string>{"Statistics\\Outgoing Calls", "Statistics\\Incoming Calls",
                                        "Statistics\\D-Layer1", "Statistics\\B-Layer1", "Statistics\\D-Layer2",
                                        "Statistics\\B-Layer2", "Statistics\\Modem", "Statistics\\FAX",
                                        "Statistics\\Charges", "Statistics\\Clear Values"}));
    // Numbered names: one element per instance.
    ASSERT_EQ(c->read("Config\\Modem\\Proprietary"), OK);
    auto prop = paths(c->elements());
    // Six plain variables come first, then the eight formats, so format 1 is at index 6 and format
    // 8 at index 13.
    ASSERT_EQ(prop.size(), 14u);
    EXPECT_EQ(prop[6], "Config\\Modem\\Proprietary\\Async Format 1");
    EXPECT_EQ(prop[13], "Config\\Modem\\Proprietary\\Async Format 8");
    // Codecs not registered: the numbered directory has no instance.
    ASSERT_EQ(c->read("State"), OK);
    for (auto& p : paths(c->elements())) EXPECT_EQ(p.find("CODEC"), std::string::npos);
}

TEST_F(MifTest, FindsPathsByNameInstanceAndDirectory) {
    struct Case {
        const char* path;
        bool found;
        // The level counts down as the path gets deeper: two names end at 5, three at 4, four at
        // 3.
        int level;
        int instance; // at the level reached
    };
    // The rows that fail cover an instance above and below the range (B3, B0, Format 9), a name
    // that goes on below a variable, a backslash with nothing after it, and an unknown name.
    const Case cases[] = {
        {"State\\B2\\Line", true, 4, 0},
        {"State\\B2", true, 5, 2},
        {"State\\B3\\Line", false, 0, 0},
        {"State\\B0\\Line", false, 0, 0},
        {"Config\\Protocol\\X", false, 0, 0},
        {"Config\\Modem\\Proprietary\\Async Format 8", true, 3, 8},
        {"Config\\Modem\\Proprietary\\Async Format 9", false, 0, 0},
        {"Config\\SPID-4\\TEI", true, 4, 0},
        {"State\\Modem Event", true, 5, 0},
        {"State\\B1\\L1 Stats\\X-Frames", true, 3, 0},
        {"Statistics\\", false, 0, 0},
        {"Nothing", false, 0, 0},
    };
    for (const Case& k : cases) {
        // Cleared for each path, because mif_find fills in the levels it passes and an old
        // instance number could hide a missing one.
        MifLevel levels[kMifLevels] = {};
        int counter = kMifTopLevel;
        const MifVariable* row = mif_find(mif_root(), k.path, levels, &counter);
        EXPECT_EQ(row != nullptr, k.found) << k.path;
        if (!row || !k.found) continue;
        EXPECT_EQ(counter, k.level) << k.path;
        EXPECT_EQ(levels[counter].instance, k.instance) << k.path;
    }
    MifLevel levels[kMifLevels] = {};
    int counter = kMifTopLevel;
    ASSERT_NE(mif_find(mif_root(), "State\\B2\\Line", levels, &counter), nullptr);
    // The level of the B directory remembers which instance the path named, 2, and its index
    // counted from zero, 1. This holds although the search ended one level further down.
    EXPECT_EQ(levels[5].instance, 2);
    EXPECT_EQ(levels[5].index, 1u);
}

TEST_F(MifTest, WritesAreCheckedForWritabilitySizeAndLocks) {
    auto a = assigned();
    auto b = assigned();
    EXPECT_EQ(a->write("Config\\Version", {0x85}), OK);
    EXPECT_EQ(stack_config.version, 0x85);
    EXPECT_EQ(readOne(*a, "Config\\Version").number(), 0x85u);
    // 2 is the answer to every refused request in this test, whether the variable is read-only,
    // the size is wrong, the path is unknown or another client holds a lock.
    EXPECT_EQ(a->write("Config\\NT", {1}), 2);                    // read-only
    EXPECT_EQ(a->write("Config\\Alert-Timeout", {1, 2, 3}), 2);   // 3 bytes into 2
    // Two bytes, low one first: 0x2710 is 10000.
    EXPECT_EQ(a->write("Config\\Alert-Timeout", {0x10, 0x27}), OK);
    EXPECT_EQ(stack_config.alert_timeout, 10000);
    EXPECT_EQ(a->write("Config\\Nothing", {1}), 2);
    EXPECT_EQ(a->write("Config\\SPID-1\\SPID", {3, '1', '2', '3'}), OK);
    // SPID-1 is endpoint 0. The leading 3 in the value is stored as the length, not as part of the
    // text.
    EXPECT_EQ(std::string(l3_endpoints[0].spid, l3_endpoints[0].spid_length), "123");

    // A lock: only its holder writes; the others see it locked.
    EXPECT_EQ(a->lock("Config\\DID-Length"), OK);
    EXPECT_EQ(b->lock("Config\\DID-Length"), 2);
    EXPECT_EQ(b->write("Config\\DID-Length", {4}), 2);
    EXPECT_EQ(a->write("Config\\DID-Length", {5}), OK);
    // The same lock reads as 4 for the client that holds it and as 1 for others.
    EXPECT_EQ(readOne(*a, "Config\\DID-Length").status, 4);
    EXPECT_EQ(readOne(*b, "Config\\DID-Length").status, 1);
    // Only the holder can take the lock off; b is refused and a's lock is still there for the next
    // line.
    EXPECT_EQ(b->unlock("Config\\DID-Length"), 2);
    EXPECT_EQ(a->unlock("Config\\DID-Length"), OK);
    EXPECT_EQ(b->write("Config\\DID-Length", {6}), OK);
    EXPECT_EQ(stack_config.did_length, 6);
    EXPECT_EQ(a->lock("Config\\NT"), 2); // read-only variables are not locked
    // A handler variable keeps its marker per instance.
    EXPECT_EQ(a->lock("Config\\SPID-2\\Number"), OK);
    EXPECT_EQ(b->write("Config\\SPID-2\\Number", {1, '9'}), 2);
    // SPID-3 uses the same handler as the locked SPID-2 and can still be written.
    EXPECT_EQ(b->write("Config\\SPID-3\\Number", {1, '9'}), OK);
    // A Trace value is each client's own, and so is its lock.
    EXPECT_EQ(a->lock("Trace\\Max Log Length"), OK);
    // b's write is accepted despite a's lock, since each client has its own copy of the value.
    EXPECT_EQ(b->write("Trace\\Max Log Length", leBytes(500, 2)), OK);
    EXPECT_EQ(readOne(*b, "Trace\\Max Log Length").status, 0);
    EXPECT_EQ(readOne(*b, "Trace\\Max Log Length").number(), 500u);
    EXPECT_EQ(b->lock("Trace\\Max Log Length"), OK);
    EXPECT_EQ(readOne(*a, "Trace\\Max Log Length").status, 4);
    // Still the starting value of 30: b's 500 went to b alone.
    EXPECT_EQ(readOne(*a, "Trace\\Max Log Length").number(), 30u);
    EXPECT_EQ(b->unlock("Trace\\Max Log Length"), OK);
    // Removing the client frees its locks.
    EXPECT_EQ(a->remove(), OK);
    EXPECT_EQ(b->write("Config\\SPID-2\\Number", {1, '7'}), OK);
    // The lock on SPID-2 and the one on the Trace variable were not taken off by hand. That every
    // node is free again shows the removal returned them.
    EXPECT_EQ(mif_pool_free(), kMifNodes);
}

TEST_F(MifTest, ExecuteClearsTheCallCounters) {
    auto c = assigned();
    // A call is counted without a call record.
    mif_count_out_call(nullptr);
    mif_count_out_call(nullptr);
    mif_count_out_connected();
    EXPECT_EQ(readOne(*c, "Statistics\\Outgoing Calls\\Calls").number(), 2u);
    EXPECT_EQ(c->execute("Statistics\\Outgoing Calls\\Clear Values"), OK);
    EXPECT_EQ(readOne(*c, "Statistics\\Outgoing Calls\\Calls").number(), 0u);
    EXPECT_EQ(readOne(*c, "Statistics\\Outgoing Calls\\Connected").number(), 0u);
    // Nothing to execute: refused, not reported done.
    for (const char* path : {"Statistics\\Outgoing Calls\\Clear", "Statistics\\Outgoing Calls\\Calls",
                             "Statistics\\Outgoing Calls", ""})
        EXPECT_EQ(c->execute(path), 2) << path;
    // A refused execute is answered by its return code alone and sends no indication.
    EXPECT_TRUE(c->indications().empty());
}

TEST_F(MifTest, ASubscriptionGetsTheValueAtOnceAndEachChange) {
    auto c = assigned();
    // The subscription itself already produces one event with the present value, so a client need
    // not read the variable first.
    ASSERT_EQ(c->eventOn("State\\Layer1"), OK);
    auto first = events(*c);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, "State\\Layer1");
    EXPECT_EQ(first[0].text(), "Down");
    // Bit 2 of the status marks a variable the reading client is subscribed to.
    EXPECT_EQ(first[0].status & 2, 2);
    EXPECT_EQ(c->eventOn("State\\Layer1"), 2); // a second one on the same variable
    EXPECT_EQ(c->eventOn("Config\\Version"), 2); // no events on it

    // Drops the first event, so that what is found after the change can only come from the change.
    c->clearIndications();
    mif_l1_state(7);
    settle(20);
    auto changed = events(*c);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].text(), "Activated");
    // Another client's subscription is its own; switching off ends the events.
    EXPECT_EQ(readOne(*c, "State\\Layer1").status & 2, 2);
    EXPECT_EQ(c->eventOff("State\\Layer1"), OK);
    // There is no subscription left to remove, so the second request is refused.
    EXPECT_EQ(c->eventOff("State\\Layer1"), 2);
    c->clearIndications();
    mif_l1_state(5);
    settle(20);
    EXPECT_TRUE(events(*c).empty());
    // State 5 has no text and reads as empty. The change did take place, so the missing event
    // above is due to the subscription being off.
    EXPECT_EQ(readOne(*c, "State\\Layer1").text(), "");
}

// A read shows a subscription on the variable itself and on the directories
// above it; a lock shows only on its own variable.
TEST_F(MifTest, ReadStatusShowsASubscriptionOnTheDirectoriesAboveIt) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("State\\B1\\Line"), OK);
    ASSERT_EQ(c->lock("Config\\SPID-2\\Number"), OK);
    struct Case {
        const char* dir;
        const char* path;
        uint8_t status;
    };
    // 2 stands for a subscription and 4 for the client's own lock. The subscription on the Line of
    // B1 shows on State and State\B1 but not on B2 or on its neighbours, while the lock in SPID-2
    // leaves the status of Config\SPID-2 at 0.
    const Case cases[] = {
        {"", "State", 2},
        {"", "Config", 0},
        {"", "Statistics", 0},
        {"State", "State\\B1", 2},
        {"State", "State\\B2", 0},
        {"State", "State\\Layer1", 0},
        {"State\\B1", "State\\B1\\Line", 2},
        {"State\\B1", "State\\B1\\Framing", 0},
        {"State\\B1", "State\\B1\\Modem", 0},
        {"Config", "Config\\SPID-2", 0},
        {"Config\\SPID-2", "Config\\SPID-2\\Number", 4},
    };
    for (const Case& k : cases) {
        c->clearIndications();
        ASSERT_EQ(c->read(k.dir), OK) << k.dir;
        // Without this flag a path that is missing from the list would pass, as no status would be
        // compared.
        bool seen = false;
        for (auto& e : c->elements()) {
            if (e.path != k.path) continue;
            seen = true;
            EXPECT_EQ(e.status, k.status) << k.path;
        }
        EXPECT_TRUE(seen) << k.path;
    }
    // Another client's subscription is not shown.
    auto other = assigned();
    ASSERT_EQ(other->read("State"), OK);
    // The first client's subscription still exists, so a status other than 0 would mean it is
    // shown to the wrong client.
    for (auto& e : other->elements()) EXPECT_EQ(e.status, 0) << e.path;
}

TEST_F(MifTest, ThePoolOfThirtyNodesBoundsLocksAndSubscriptions) {
    auto c = assigned();
    const char* writable[] = {"Protocol Neg.", "Protocol Opt.", "Break Config.", "Line Taking Opt.",
                              "Negotiation Mode", "Guard Tone", "Modulation Opt.", "Disabled Mod.", "Enabled Mod.",
                              "TX Min Speed", "TX Max Speed", "RX Min Speed", "RX Max Speed", "Disabled Symb.",
                              "INFO Options", "TX Level Adj.", "Speaker Control", "Speaker Volume",
                              "Carrier Wait sec.", "Carrier Loss 10th", "DCD ON Threshold", "Eye Setup"};
    // These 22 locks and the eight formats below add up to the 30 nodes of the pool.
    for (const char* name : writable) ASSERT_EQ(c->lock(std::string("Config\\Modem\\") + name), OK) << name;
    for (int i = 1; i <= 8; ++i)
        ASSERT_EQ(c->lock("Config\\Modem\\Proprietary\\Async Format " + std::to_string(i)), OK);
    EXPECT_EQ(mif_pool_free(), 0u);
    // Locks and subscriptions take their nodes from the same pool, so 30 locks leave no room for
    // an event either.
    EXPECT_EQ(c->eventOn("State\\Layer1"), 2); // the thirty-first node
    EXPECT_EQ(c->lock("Config\\Version"), 2);
    // One node given back is enough for the subscription that was refused before.
    EXPECT_EQ(c->unlock("Config\\Modem\\Guard Tone"), OK);
    EXPECT_EQ(c->eventOn("State\\Layer1"), OK);
}

// ---- the entity --------------------------------------------------------------------------------------

TEST_F(MifTest, TheNinthAssignIsRefused) {
    std::vector<std::unique_ptr<MgmtClient>> clients;
    // Eight clients fill the places; they are kept in the vector so that none is removed early.
    for (int i = 0; i < 8; ++i) clients.push_back(assigned());
    auto ninth = client();
    // The refused client stays usable: the same object is assigned once another client has left.
    EXPECT_EQ(ninth->assign(), 0xE7);
    EXPECT_EQ(clients[3]->remove(), OK);
    EXPECT_EQ(ninth->assign(), ASSIGN_OK);
    // A request other than ASSIGN on the management type.
    auto other = client();
    // This client never assigned, so its read arrives on the management type itself instead of on
    // an Id of its own.
    EXPECT_EQ(other->send(MgmtClient::kRead, MgmtClient::element("Build")), 0xE2);
}

TEST_F(MifTest, MalformedElementsAreAnsweredTwoWithTheirLogLine) {
    auto c = assigned();
    // Builds an element from a length L, the value length and the path length, filled up with 'A'.
    // It is at least eight bytes long, so the header fields are present even where L claims less.
    auto shaped = [](uint8_t L, uint8_t vlen, uint8_t plen, size_t body) {
        std::vector<uint8_t> el = {0x7F, L, 0x80, 0, 0, 0, vlen, plen};
        el.resize(2 + std::max<size_t>(body, 6), 'A');
        return el;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> element;
    };
    // A valid L is 6 + value length + path length. 5 is less than the fixed part; 128 agrees with
    // its path of 122 and is refused for its size; 10 does not match 6 + 1 + 1 = 8; and 40 claims
    // more bytes than were sent.
    const Case cases[] = {
        {"L 5", shaped(5, 0, 0, 5)},
        {"L 128", shaped(128, 0, 122, 128)},
        {"value length 122", shaped(6 + 1 + 122, 122, 1, 129)},
        {"L disagrees with the lengths", shaped(10, 1, 1, 10)},
        {"element past the buffer", {0x7F, 40, 0x80, 0, 0, 0, 0, 5, 'B', 'u'}},
    };
    for (const Case& k : cases) {
        clearRecords();
        // Each row must be answered, not dropped, and must log exactly one line; the records are
        // cleared before each row so the lines do not add up.
        EXPECT_EQ(c->send(MgmtClient::kRead, k.element), 2) << k.what;
        EXPECT_TRUE(c->indications().empty()) << k.what;
        EXPECT_EQ(countLines(records(), "MIF: got illegal info element("), 1) << k.what;
    }
    EXPECT_EQ(c->read("Build"), OK); // the client is still served
    EXPECT_EQ(c->read("No Such Variable"), 2);
    EXPECT_TRUE(c->indications().empty());
}

TEST_F(MifTest, AStalledClientIsFlushedOnceAndThenServedAgain) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("State\\Layer1"), OK);
    // From here on the client turns down each look-ahead, so the same event is offered again and
    // again.
    c->answerRnr(1);
    c->clearIndications();
    mif_l1_state(7);
    // One attempt is made for every 20, so this covers 99 attempts and stops halfway to the next.
    settle(99 * 20 + 10);
    EXPECT_TRUE(events(*c).empty()); // tried, never taken
    // The refused offers are recorded although nothing was copied, which is how the attempts can
    // be counted.
    EXPECT_EQ(c->indications().size(), 99u);
    settle(20); // the hundredth failure flushes
    mif_l1_state(8); // refused while flushed: nothing more is queued
    settle(20 * 20);
    c->clearIndications();
    c->answerRnr(0);
    // The client accepts again and gets a single notice in place of everything it missed,
    // including the change to 8 while it was flushed.
    settle(40);
    auto got = events(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "Indication Queue");
    EXPECT_EQ(got[0].text(), "Flushed!");
    EXPECT_EQ(got[0].type, MIFT_TEXT);
    // Delivered again: events flow.
    c->clearIndications();
    mif_l1_state(0);
    settle(20);
    got = events(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text(), "Down");
    // Neither the events thrown away nor the notice may keep message chunks.
    EXPECT_EQ(mif_held_chunks(), 0u);
}

TEST_F(MifTest, ASubscriptionRefusedForLackOfItsFirstValueIsNotKept) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("State\\Layer1"), OK);
    c->answerRnr(1);
    mif_l1_state(7);
    // One hundred failed attempts, as many as it takes to flush the client.
    settle(100 * 20 + 10); // flushed: no indication is built for it now
    // A subscription has to deliver the present value at once. That cannot be built for a flushed
    // client, so the request fails as a whole.
    EXPECT_EQ(c->eventOn("Statistics\\Charges"), 2);
    // Only the node of the Layer1 subscription is in use; the one for Charges was given back.
    EXPECT_EQ(mif_pool_free(), kMifNodes - 1);
    c->answerRnr(0);
    settle(40);
    c->clearIndications();
    // Accepted, which also shows that nothing was left from the first try, since a second
    // subscription on the same variable is answered with 2.
    EXPECT_EQ(c->eventOn("Statistics\\Charges"), OK);
    auto got = events(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "Statistics\\Charges");
}

TEST_F(MifTest, ARemoveWithADeliveryOutstandingCompletesLater) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("State\\Layer1"), OK);
    c->answerRnr(1);
    mif_l1_state(7);
    settle(20);
    // Makes sure that a delivery really is outstanding when the removal is requested; otherwise
    // this would be an ordinary removal.
    ASSERT_GT(mif_held_chunks(), 0u);
    uint8_t id = c->id();
    // The client still refuses look-aheads, and the removal completes all the same, dropping the
    // undelivered event and its chunks.
    EXPECT_EQ(c->remove(), OK);
    EXPECT_EQ(IdTable[id], kIdFree);
    EXPECT_EQ(mif_held_chunks(), 0u);
    EXPECT_EQ(mif_pool_free(), kMifNodes);
    // Its Id is gone: a request on it is answered 3 by the entity layer.
    auto again = assigned();
    EXPECT_EQ(again->read("Build"), OK);
}

// A removed client's Id is free for any owner: its next owner, here the
// resource of a call, finds no line of the management client left on it.
TEST_F(MifTest, TheIdOfARemovedClientServesItsNextOwner) {
    auto first = assigned();
    // Runs once with a plain removal and once with an event still undelivered, as the two may
    // finish by different ways.
    for (bool outstanding : {false, true}) {
        auto c = assigned();
        uint8_t id = c->id();
        if (outstanding) { // the removal waits for a delivery
            ASSERT_EQ(c->eventOn("State\\Layer1"), OK);
            c->answerRnr(1);
            mif_l1_state(7);
            settle(20);
        }
        ASSERT_EQ(c->remove(), OK) << outstanding;
        settle(20);
        uint8_t next = CREATEID(0);
        // The test only means something if the same Id is handed out again, so it stops here when
        // another one comes.
        ASSERT_EQ(next, id) << outstanding;
        clearRecords();
        // Anything left under this Id from the client would make the assignment fail and log a
        // line.
        EXPECT_TRUE(BAssign(next, 16, 1, 2140, nullptr, nullptr, nullptr)) << outstanding;
        EXPECT_EQ(countLines(records(), "BAssign resource unavailable"), 0) << outstanding;
        BRelease(next);
        // Gives the Id back, so that the second round starts from the same state.
        DELETEID(next);
    }
}

// A UREMOVE gets no answer and lets go of the client's entity at once: its
// slot, Id map entry and Id are free, and nothing reaches the record later
// (neither a return code nor an event of its subscription).
TEST_F(MifTest, AUserRemoveLetsGoOfTheEntityWithoutAnAnswer) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("State\\Layer1"), OK);
    const uint8_t id = c->id();
    // Slot, Id and counts are noted beforehand because the removal clears them in the client's
    // record.
    const uint8_t slot = c->entity().e_no;
    const uint8_t count = ent_table.count;
    const uint32_t calls = c->callbacks();
    // post() and not send(): this request gets no return code, so there is nothing to wait for.
    c->post(UREMOVE, {});
    settle(60);
    // The variable the client was subscribed to changes after the removal. An event for it would
    // raise the callback count checked below.
    mif_l1_state(7);
    settle(60);
    EXPECT_EQ(c->callbacks(), calls);
    // -1 means that no return code has arrived since the request.
    EXPECT_EQ(c->lastRc(), -1);
    EXPECT_EQ(c->entity().Id, 0);
    EXPECT_EQ(ent_table.slots[slot], nullptr);
    EXPECT_EQ(ent_table.id_map[id], 0);
    EXPECT_EQ(ent_table.count, count - 1);
    EXPECT_EQ(ent_table.ring_head, 0);
    EXPECT_EQ(IdTable[id], kIdFree);
    EXPECT_EQ(mif_pool_free(), kMifNodes);
}

TEST_F(MifTest, AShortPoolThrottlesEventsUntilItRecovers) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("Events Down"), OK);
    ASSERT_EQ(c->eventOn("Statistics\\Outgoing Calls\\Calls"), OK);
    ASSERT_EQ(c->eventOn("Trace\\Log Buffer"), OK);
    // Takes chunks until 799 are left, which counts as short. They are kept here to be returned
    // later in the test.
    std::vector<MsgBuf*> held;
    while (msg_free_count() > 799) held.push_back(msg_alloc());
    c->clearIndications();
    mif_count_out_call(nullptr);
    settle(20);
    auto got = events(*c);
    ASSERT_EQ(got.size(), 1u);
    // The call counter changed too, but its event is held off; only the variable that reports the
    // throttling itself goes out.
    EXPECT_EQ(got[0].path, "Events Down");
    EXPECT_EQ(got[0].number(), 1u);
    auto traces = c->traceRecords();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].type, 24);
    // The text ends with a zero byte, which is left out of the comparison.
    EXPECT_EQ(std::string(traces[0].data.begin(), traces[0].data.end() - 1),
              "A: EVENT LOGGING TEMPORARILY SWITCHED OFF!");
    // Still short: nothing more, not even the text again.
    c->clearIndications();
    mif_count_out_call(nullptr);
    settle(20);
    EXPECT_TRUE(c->indications().empty());

    // With the chunks returned the pool is no longer short. The throttle is lifted at the next
    // event, which is why another call is counted before looking.
    for (MsgBuf* m : held) msg_free(m);
    c->clearIndications();
    mif_count_out_call(nullptr);
    settle(20);
    got = events(*c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "Events Down");
    EXPECT_EQ(got[0].number(), 0u);
    EXPECT_EQ(got[1].path, "Statistics\\Outgoing Calls\\Calls");
    // Three calls in all: those made during the throttling sent no events but were still counted.
    EXPECT_EQ(got[1].number(), 3u);
}

TEST_F(MifTest, TraceSubscribersGetFilteredAndCappedRecords) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("Trace\\Log Buffer"), OK);
    ASSERT_EQ(c->traceRecords().size(), 1u); // the current value: an empty record
    EXPECT_EQ(c->traceRecords()[0].length, 0);

    // Longer than the limit, and each byte holds its own position, so the cut can be seen in the
    // data.
    std::vector<uint8_t> frame(100);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
    c->clearIndications();
    trace_record(frame.data(), 4, uint16_t(frame.size())); // a D frame received
    settle(20);
    auto t = c->traceRecords();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].type, 4);
    EXPECT_EQ(t[0].length, 32); // Max Log Length 30 + 2
    EXPECT_EQ(t[0].data, std::vector<uint8_t>(frame.begin(), frame.begin() + 32));

    // Event Enable without bit 0x01: D frames are not delivered; B frames by channel bit.
    ASSERT_EQ(c->write("Trace\\Event Enable", leBytes(0x0010, 2)), OK);
    ASSERT_EQ(c->write("Trace\\B-Ch# Enable", leBytes(0x2, 4)), OK);
    c->clearIndications();
    trace_record(frame.data(), 3, 20);
    // The word holds the channel in its high byte and the type in its low byte. Channel 1 needs
    // bit 0x1 of the channel setting, which is off, while channel 2 has bit 0x2. Of the three
    // records only the last one passes.
    trace_record(frame.data(), uint16_t(1 << 8 | 2), 20);
    trace_record(frame.data(), uint16_t(2 << 8 | 2), 20);
    settle(20);
    t = c->traceRecords();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].channel, 2);
    EXPECT_EQ(t[0].type, 2);
    // The settings are the client's own.
    auto other = assigned();
    // A new client starts from the default and is not affected by what the first one wrote.
    EXPECT_EQ(readOne(*other, "Trace\\Event Enable").number(), 0x00FFu);
    EXPECT_EQ(readOne(*c, "Trace\\Event Enable").number(), 0x0010u);
}

TEST_F(MifTest, AChainedBFrameIsFlattenedForItsTraceSubscriber) {
    auto c = assigned();
    // Raised from the default of 30, which would cut the record before the continuation is
    // reached.
    ASSERT_EQ(c->write("Trace\\Max Log Length", leBytes(3000, 2)), OK);
    ASSERT_EQ(c->eventOn("Trace\\Log Buffer"), OK);
    // A frame of 3500 bytes: 4 header bytes and 28 continuation bytes inline,
    // the rest in the continuation's further chunks.
    std::vector<uint8_t> body(3500 - 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 13 + 1);
    MsgBuf* cont = msg_from_bytes(body.data(), uint16_t(body.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    MifBTxTraceRecord rec{};
    // The full frame length, not that of the bytes stored in the record: 4 + 3496 = 3500.
    rec.total = 3500;
    const uint8_t head[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    std::memcpy(rec.bytes, head, 4);
    std::memcpy(rec.bytes + 4, body.data(), 28);
    rec.cont = cont;
    c->clearIndications();
    // The length given covers only the length word and the 32 inline bytes. The rest is reached
    // through cont.
    trace_record(&rec, uint16_t(1 << 8 | 1), 2 + 32);
    settle(20);
    auto t = c->traceRecords();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].length, kMifTraceMax); // the 3001-byte copy, capped on delivery
    // The two length bytes come first, 0xAC and 0x0D for 3500, then the four header bytes, then
    // the body. The 28 inline body bytes must not appear a second time when the continuation is
    // added.
    std::vector<uint8_t> expect = {uint8_t(3500 & 0xFF), uint8_t(3500 >> 8), 0xAA, 0xBB, 0xCC, 0xDD};
    expect.insert(expect.end(), body.begin(), body.begin() + (kMifTraceMax - 6));
    EXPECT_EQ(t[0].data, expect);
    // The trace only copies from the continuation; the message still belongs to the test.
    msg_free(cont);
}

TEST_F(MifTest, ATracedDFrameReachesTheDebugTraceAndTheSubscriber) {
    auto c = assigned();
    ASSERT_EQ(c->eventOn("Trace\\Log Buffer"), OK);
    const std::vector<uint8_t> frame = {4, 0, 0x02, 0x01, 0x7F, 0x53}; // {u16 length, frame}
    // Picks the records of class 5 from the debug trace, so that ordinary log lines do not count.
    auto debugRecords = [&] {
        std::vector<std::vector<uint8_t>> out;
        for (auto& r : records())
            if (r.classNo() == 5) out.push_back(r.data);
        return out;
    };
    for (bool maskBit : {true, false}) {
        // The second round clears bit 18 alone and leaves all other debug output on.
        dbgSetMask(maskBit ? 0xFFFFFFFFu : ~(1u << 18));
        clearRecords();
        c->clearIndications();
        trace_record(frame.data(), 3, uint16_t(frame.size()));
        settle(20);
        // The debug trace: the type word, then the record; only with mask bit 18.
        auto recs = debugRecords();
        ASSERT_EQ(recs.size(), maskBit ? 1u : 0u);
        if (maskBit) {
            // The type is written in front as two bytes, low one first. The subscriber below gets
            // the type as a field of its own, and its data is the bare frame.
            std::vector<uint8_t> expect = {3, 0};
            expect.insert(expect.end(), frame.begin(), frame.end());
            EXPECT_EQ(recs[0], expect);
        }
        // The subscriber, whatever the debug mask.
        auto t = c->traceRecords();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].type, 3);
        EXPECT_EQ(t[0].data, frame);
    }
    // Sets the mask back to all bits, since the second round leaves bit 18 off.
    dbgSetMask(0xFFFFFFFFu);
}

// ---- the variables -----------------------------------------------------------------------------------

TEST_F(MifTest, NameTablesAndScanLineTimes) {
    struct Name {
        uint16_t kind;
        const char* name;
    };
    const Name framing[] = {{0x12, "Transparent"}, {0x54, "V.110 ASYNC 4800 bit/s"}, {0x30, "Extern"},
                            {0xD3, "RTP"}, {0x1F, "SIG"}, {0x00, "Idle"}, {0xC0, "Voice"}, {0x5E, "V.110 ASYNC 1200/75 bit/s"}};
    for (const Name& n : framing) EXPECT_STREQ(mif_framing_name(n.kind), n.name) << n.kind;
    EXPECT_STREQ(mif_layer2_name(12), "X.75/V.42bis");
    EXPECT_STREQ(mif_layer2_name(29), "PIAFS");
    // The first number past the table gives "-" and does not read beyond it; the same holds for
    // layer 3 in the second line below.
    EXPECT_STREQ(mif_layer2_name(30), "-");
    EXPECT_STREQ(mif_layer3_name(6), "T.30");
    EXPECT_STREQ(mif_layer3_name(7), "-");
    // The tables are indexed by the upper half of the first argument. Code 4, passed as 0x40,
    // takes 10 with bit 0x02 or 0x01 and 20 with neither; code 11 takes 5 only with bit 0x02.
    const uint8_t with06[16] = {0, 5, 5, 10, 10, 20, 20, 40, 0, 5, 5, 5, 5, 10, 10, 20};
    const uint8_t with11[16] = {0, 5, 5, 10, 10, 20, 20, 40, 0, 5, 5, 10, 10, 20, 20, 40};
    const uint8_t neither[16] = {0, 5, 10, 10, 20, 20, 40, 40, 0, 5, 10, 10, 20, 20, 40, 40};
    for (uint8_t cc = 0; cc < 16; ++cc) {
        EXPECT_EQ(mif_scanline_time(uint8_t(cc << 4), 0x02), with06[cc]) << int(cc);
        EXPECT_EQ(mif_scanline_time(uint8_t(cc << 4), 0x01), with11[cc]) << int(cc);
        EXPECT_EQ(mif_scanline_time(uint8_t(cc << 4), 0x00), neither[cc]) << int(cc);
    }
}

TEST_F(MifTest, TheBChannelShowsItsResourceAndCall) {
    auto c = assigned();
    EXPECT_EQ(readOne(*c, "State\\B1\\Framing").text(), "Idle");
    EXPECT_EQ(readOne(*c, "State\\B1\\Line").text(), "Idle");
    uint8_t sigId = CREATEID(IDI_TYPE_SIG);
    ASSERT_TRUE(BAssign(sigId, 0x54, 0, 2140, nullptr, nullptr, nullptr));
    // The resource was assigned without a channel; this ties it to channel 1, and from then on
    // State\B1 shows its kind.
    BSwitchOn(sigId, 1, nullptr);
    bch_use(1);
    EXPECT_EQ(readOne(*c, "State\\B1\\Framing").text(), "V.110 ASYNC 4800 bit/s");
    EXPECT_EQ(readOne(*c, "State\\B1\\Line").text(), "Connected-Out");
    EXPECT_EQ(readOne(*c, "State\\B1\\Layer2").text(), "-");
    // Channel 2 has no resource and must not pick up what belongs to channel 1.
    EXPECT_EQ(readOne(*c, "State\\B2\\Framing").text(), "Idle");

    // A call's data.
    ASSERT_EQ(c->eventOn("State\\B1\\Line"), OK);
    cr_proc cr{};
    cr.call_reference = 0x1234;
    cr.state = 10;
    pc_d pcd{};
    pcd.timeslot = 1;
    pcd.cr = &cr;
    pcd.last_cause = 0x90;
    // The first byte is the length, 6. The two bytes after it and the leading 'P' are not shown,
    // so the address reads "123".
    const uint8_t remote[] = {6, 0x21, 0x83, 'P', '1', '2', '3'};
    std::memcpy(pcd.remote_number, remote, sizeof remote);
    const uint8_t bc[] = {3, 0x88, 0x90, 0xA1};
    std::memcpy(pcd.bc, bc, sizeof bc);
    c->clearIndications();
    mif_update_call_info(&pcd);
    settle(20);
    ASSERT_EQ(events(*c).size(), 1u);
    EXPECT_EQ(events(*c)[0].path, "State\\B1\\Line");
    EXPECT_EQ(readOne(*c, "State\\B1\\Line Type").text(), "DialUp");
    EXPECT_EQ(counted(readOne(*c, "State\\B1\\Remote Address")), "123");
    EXPECT_EQ(readOne(*c, "State\\B1\\BC").value, std::vector<uint8_t>(bc, bc + 4));
    EXPECT_EQ(readOne(*c, "State\\B1\\Call Reference").number(), 0x1234u);
    // Shows the number of the channel that changed last, so one subscription is enough to watch
    // all of them.
    EXPECT_EQ(readOne(*c, "State\\B Event").number(), 1u);
    mif_add_charges(1, 7);
    EXPECT_EQ(readOne(*c, "State\\B1\\Charges").number(), 7u);
    EXPECT_EQ(readOne(*c, "Statistics\\Charges").number(), 7u);
    mif_add_charges(9, 1); // not a B channel: only the total
    EXPECT_EQ(readOne(*c, "State\\B1\\Charges").number(), 7u);
    EXPECT_EQ(readOne(*c, "Statistics\\Charges").number(), 8u);
    // A leased line has no caller to show: the same number is still in the record, but the address
    // becomes empty.
    pcd.flags = kPcdLeasedLine;
    mif_update_call_info(&pcd);
    EXPECT_EQ(readOne(*c, "State\\B1\\Line Type").text(), "Leased");
    EXPECT_EQ(counted(readOne(*c, "State\\B1\\Remote Address")), "");
}

TEST_F(MifTest, ClearCallSendsAnEmptyCodeThirtyThreeToTheCallsTask) {
    auto c = assigned();
    pc_d* pcd = l3_pcd(1);
    ASSERT_NE(pcd, nullptr);
    uint8_t sigId = CREATEID(IDI_TYPE_SIG);
    // Without a resource on the channel nothing happens.
    pcd->task->id = sigId;
    // Execute reports success even with nothing to clear, so the request count is what shows
    // whether the call was reached.
    EXPECT_EQ(c->execute("State\\B1\\Clear Call"), OK);
    settle(20);
    EXPECT_EQ(pcd->clear_requests, 0u);
    ASSERT_TRUE(BAssign(sigId, 0x12, 0, 2140, nullptr, nullptr, nullptr));
    BSwitchOn(sigId, 1, nullptr);
    EXPECT_EQ(c->execute("State\\B1\\Clear Call"), OK);
    settle(20);
    EXPECT_EQ(pcd->clear_requests, 1u);
    // Channel 2 has no resource, so the call on channel 1 must not get a second request.
    EXPECT_EQ(c->execute("State\\B2\\Clear Call"), OK);
    settle(20);
    EXPECT_EQ(pcd->clear_requests, 1u);
}

TEST_F(MifTest, ModemRecordsFillAsFarAsTheyReach) {
    auto c = assigned();
    uint8_t sigId = CREATEID(IDI_TYPE_SIG);
    ASSERT_TRUE(BAssign(sigId, 0x80, 0, 2140, nullptr, nullptr, nullptr));
    BSwitchOn(sigId, 2, nullptr);
    uint8_t rec[34];
    // Each byte is its position plus one, so a value tells where it was read: 0x0C0B comes from
    // offsets 10 and 11.
    for (int i = 0; i < 34; ++i) rec[i] = uint8_t(i + 1);
    struct Case {
        uint16_t length;
        uint32_t norm, tx, rx, roundtrip, level, resyncs, event;
    };
    // A record of 10 bytes reaches the one speed at offset 6, used for both directions. With 34
    // bytes there are separate speeds at 12 and 16, the level at 26 and the resyncs at 33.
    // Whatever lies past the end reads as 0, even if an earlier record had it. Length 0 means a
    // disconnect and gives event 3.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 3},
        {10, 4, 0x0A090807, 0x0A090807, 0, 0, 0, 1},
        {12, 4, 0x0A090807, 0x0A090807, 0x0C0B, 0, 0, 1},
        {34, 4, 0x100F0E0D, 0x14131211, 0x0C0B, 27, 34, 1},
    };
    for (const Case& k : cases) {
        mif_update_modem_info(sigId, rec, k.length, 6);
        std::string b = "State\\B2\\Modem\\";
        EXPECT_EQ(readOne(*c, b + "Norm").number(), k.norm) << k.length;
        EXPECT_EQ(readOne(*c, b + "TX Speed").number(), k.tx) << k.length;
        EXPECT_EQ(readOne(*c, b + "RX Speed").number(), k.rx) << k.length;
        EXPECT_EQ(readOne(*c, b + "Roundtrip ms").number(), k.roundtrip) << k.length;
        EXPECT_EQ(readOne(*c, b + "RX Level dBm").number(), k.level) << k.length;
        EXPECT_EQ(readOne(*c, b + "Remote Resyncs").number(), k.resyncs) << k.length;
        EXPECT_EQ(readOne(*c, b + "Event").number(), k.event) << k.length;
        EXPECT_EQ(readOne(*c, b + "Disc Reason").number(), 6u) << k.length;
        EXPECT_EQ(readOne(*c, "State\\Modem Event").number(), 2u);
    }
    // Only the disconnect (length 0) is counted: reason 6 is Carr. Wait.
    EXPECT_EQ(readOne(*c, "Statistics\\Modem\\Disc Carr. Wait").number(), 1u);
    // A null record is fine together with length 0. 99 is not a known reason and goes to the
    // counter for unspecified ones.
    mif_update_modem_info(sigId, nullptr, 0, 99);
    EXPECT_EQ(readOne(*c, "Statistics\\Modem\\Disc Unspecified").number(), 1u);
}

TEST_F(MifTest, FaxRecordsAreReadOnlyAsFarAsTheyGo) {
    auto c = assigned();
    uint8_t sigId = CREATEID(IDI_TYPE_SIG);
    ASSERT_TRUE(BAssign(sigId, 0x70, 0, 2140, nullptr, nullptr, nullptr));
    BSwitchOn(sigId, 1, nullptr);
    // Wraps the record in a message for one call and frees it directly afterwards.
    auto send = [&](uint8_t type, const std::vector<uint8_t>& rec) {
        MsgBuf* m = msg_from_bytes(rec.data(), uint16_t(rec.size()), nullptr, 0);
        ASSERT_NE(m, nullptr);
        mif_update_fax_info(sigId, type, m);
        msg_free(m);
    };
    std::vector<uint8_t> rec(60, 0);
    rec[1] = 6;      // 14400
    rec[2] = 0x02;
    rec[4] = 3;      // pages
    // 0x35 holds three fields: bits 0 and 1 give width 1, bits 2 and 3 give length 1, and the
    // upper half gives scan line code 3. With the 0x02 in rec[2] that code means 10.
    rec[11] = 0x35;  // width 1, length 1, code 3
    rec[14] = 5;
    std::memcpy(&rec[16], "STATN", 5);
    // The texts follow one another, each behind its length: 36 + 2 = 38 holds the 3 of the
    // subaddress, 39 + 3 = 42 the 12 of the password, and 43 + 12 = 55 is where the record ends.
    rec[15] = 2;     // the further field at 36 is 2 bytes long
    rec[38] = 3;
    std::memcpy(&rec[39], "SUB", 3);
    rec[42] = 12;
    std::memcpy(&rec[43], "secret123456", 12);
    rec.resize(55);
    send(1, rec);
    std::string b = "State\\B1\\FAX\\";
    EXPECT_EQ(readOne(*c, b + "Speed").number(), 14400u);
    EXPECT_EQ(readOne(*c, b + "Page Counter").number(), 3u);
    EXPECT_EQ(readOne(*c, b + "Paper Width").number(), 1u);
    EXPECT_EQ(readOne(*c, b + "Paper Length").number(), 1u);
    EXPECT_EQ(readOne(*c, b + "Scanline Time").number(), 10u);
    EXPECT_EQ(counted(readOne(*c, b + "Station ID")), "STATN");
    EXPECT_EQ(counted(readOne(*c, b + "Subaddress")), "SUB");
    // The password itself is not shown, only as many stars as it has characters.
    EXPECT_EQ(counted(readOne(*c, b + "Password")), std::string(12, '*'));
    EXPECT_EQ(readOne(*c, b + "Event").number(), 1u);
    EXPECT_EQ(readOne(*c, b + "Disc Reason").number(), 11u);

    // Texts that reach past the bytes read are shown empty.
    rec.resize(50);
    send(1, rec);
    EXPECT_EQ(counted(readOne(*c, b + "Subaddress")), "SUB");
    EXPECT_EQ(counted(readOne(*c, b + "Password")), "");
    // 36 + 255 = 291 as the place of the next length byte.
    rec[15] = 255; // the subaddress would start far behind the 128 bytes
    rec[14] = 200;
    send(1, rec);
    EXPECT_EQ(counted(readOne(*c, b + "Subaddress")), "");
    EXPECT_EQ(counted(readOne(*c, b + "Station ID")), "");

    // Disconnects count their reason.
    struct Reason {
        uint8_t reason;
        const char* counter;
    };
    const Reason reasons[] = {{30, "Disc No Response"}, {200, "Disc Unspecified"}, {48, "Disc Not Ident."},
                              {0, "Disc Normal"}, {22, "Disc Unspecified"}};
    for (const Reason& r : reasons) {
        // Compared with the value before because two of the reasons, 200 and 22, share a counter.
        uint32_t before = readOne(*c, std::string("Statistics\\FAX\\") + r.counter).number();
        // Only the reason changes from round to round; type 4 is what marks the record as a
        // disconnect.
        rec[0] = r.reason;
        send(4, rec);
        EXPECT_EQ(readOne(*c, std::string("Statistics\\FAX\\") + r.counter).number(), before + 1) << int(r.reason);
        EXPECT_EQ(readOne(*c, b + "Disc Reason").number(), r.reason);
        EXPECT_EQ(readOne(*c, b + "Event").number(), 3u);
    }
}

TEST_F(MifTest, CallCountersByCause) {
    auto c = assigned();
    struct Out {
        uint8_t state, cause;
        const char* counter;
    };
    const Out outs[] = {{3, 0x81, "Wrong Number"}, {4, 0x9C, "Wrong Number"}, {1, 0x91, "User Busy"},
                        {17, 0x93, "No Answer"}, {2, 0x95, "Call Rejected"}, {3, 0xAF, "Other Failures"}};
    for (const Out& o : outs) {
        std::string path = std::string("Statistics\\Outgoing Calls\\") + o.counter;
        uint32_t before = readOne(*c, path).number();
        // The 1 says that a failure was recorded. The first record below has 0 there and is not
        // counted.
        cr_proc cr{nullptr, 0, o.state, 1, o.cause};
        mif_count_out_failure(&cr);
        EXPECT_EQ(readOne(*c, path).number(), before + 1) << o.counter;
    }
    // Not counted: no failure recorded, or a state of 6 and above other than 17.
    cr_proc none{nullptr, 0, 3, 0, 0x91}, late{nullptr, 0, 10, 1, 0x91};
    mif_count_out_failure(&none);
    mif_count_out_failure(&late);
    // Still the one from the table above, though both extra records carry the user busy cause
    // 0x91.
    EXPECT_EQ(readOne(*c, "Statistics\\Outgoing Calls\\User Busy").number(), 1u);

    const std::pair<uint8_t, const char*> ins[] = {{0x00, "Ignored"}, {0x91, "User Busy"}, {0x95, "Call Rejected"},
                                                   {0x9B, "Out of Order"}, {0x9C, "Wrong Number"},
                                                   {0xD8, "Incompatible Dst"}};
    for (auto& [cause, counter] : ins) {
        mif_count_in_failure(cause);
        EXPECT_EQ(readOne(*c, std::string("Statistics\\Incoming Calls\\") + counter).number(), 1u) << counter;
    }
    mif_count_in_failure(0x90); // counts nothing
    ASSERT_EQ(c->read("Statistics\\Incoming Calls"), OK);
    uint32_t total = 0;
    for (auto& e : c->elements()) total += e.number();
    // Six causes counted once each. Adding up the whole directory also shows that 0x90 did not
    // land in some other counter.
    EXPECT_EQ(total, 6u);
}

TEST_F(MifTest, HandlerVariablesOfConfiguration) {
    auto c = assigned();
    // use first RDN and ETSI MWI REG show their bits inverted and set them.
    l3_options = L3Options{};
    EXPECT_EQ(readOne(*c, "Config\\Supplementary Values\\use first RDN").number(), 1u);
    EXPECT_EQ(c->write("Config\\Supplementary Values\\use first RDN", {0}), OK);
    // Writing 0 sets the bit, as the variable shows the opposite of what is stored.
    EXPECT_EQ(l3_options.options, 1u << 27);
    EXPECT_EQ(readOne(*c, "Config\\Supplementary Values\\use first RDN").number(), 0u);
    EXPECT_EQ(c->write("Config\\Supplementary Values\\ETSI MWI REG", {0}), OK);
    EXPECT_EQ(l3_options.mwi_options, 1);
    EXPECT_EQ(c->write("Config\\Supplementary Values\\ETSI MWI REG", {1}), OK);
    EXPECT_EQ(l3_options.mwi_options, 0);
    // TSC call reference.
    EXPECT_EQ(c->write("Config\\Supplementary Values\\TSC-CR-Value", {42}), OK);
    // The value is remembered but has no effect until the enable variable is set, which then puts
    // 42 in place.
    EXPECT_EQ(l3_tsc_cr, 0);
    EXPECT_EQ(c->write("Config\\Supplementary Values\\TSC-CR-Enable", {1}), OK);
    EXPECT_EQ(l3_tsc_cr, 42);
    EXPECT_EQ(c->write("Config\\Supplementary Values\\TSC-CR-Value", {43}), OK);
    // While enabled, a new value takes effect at once.
    EXPECT_EQ(l3_tsc_cr, 43);
    EXPECT_EQ(c->write("Config\\Supplementary Values\\TSC-CR-Enable", {0}), OK);
    EXPECT_EQ(l3_tsc_cr, 0);
    // Part 68 flag: 1 forces it, 0 takes the protocol's default, others clear it.
    struct P68 {
        uint8_t value, protocolDefault, flag;
    };
    for (const P68& p : {P68{1, 0, 1}, P68{0, 1, 1}, P68{0, 0, 0}, P68{2, 1, 0}}) {
        stack_config.part68_default = p.protocolDefault;
        EXPECT_EQ(c->write("Config\\Layer1\\Part68 Level Lim", {p.value}), OK);
        EXPECT_EQ(mif_part68_flag, p.flag) << int(p.value) << "/" << int(p.protocolDefault);
    }
    // Automatic TEI of endpoint 2.
    l3_endpoints[1].tei = 0x81; // TEI 64, fixed
    // 0x81 holds the TEI above its lowest bit: 0x81 >> 1 is 64.
    EXPECT_EQ(readOne(*c, "Config\\SPID-2\\Automatic TEI").number(), 0u);
    EXPECT_EQ(readOne(*c, "Config\\SPID-2\\TEI").number(), 64u);
    EXPECT_EQ(c->write("Config\\SPID-2\\Automatic TEI", {1}), OK);
    EXPECT_EQ(l3_endpoints[1].tei, 0);
    // With the TEI now automatic, writing a fixed one is refused.
    EXPECT_EQ(c->write("Config\\SPID-2\\TEI", {3}), 2);
    // Channels and analog channels.
    dsp_mgmt.dsp_state = 0x1;
    EXPECT_EQ(readOne(*c, "Info\\Channels").number(), 2u);
    EXPECT_EQ(readOne(*c, "Info\\AnalogChannels").number(), 1u);
    // This is a driver-wide record, so it is put back for the tests that follow.
    dsp_mgmt.dsp_state = 0;
}

TEST_F(MifTest, TheCardInformationWalkFindsThePiText) {
    auto c = assigned();
    EXPECT_EQ(readOne(*c, "Info\\CIS").text(), "Empty");
    // Entries are a type, a length and that many bytes: 0x01 with two, 0x15 with one, then 0xFF
    // ends the list. Only behind that end is "PI:" looked for, and the text after it is shown up
    // to its zero byte.
    const uint8_t withPi[] = {0x01, 2, 0xAA, 0xBB, 0x15, 1, 0x00, 0xFF, 'P', 'I', ':', 'X', '1', 0};
    mif_set_cis(withPi, sizeof withPi);
    EXPECT_EQ(readOne(*c, "Info\\CIS").text(), "X1");
    const uint8_t without[] = {0x01, 1, 0xAA, 0xFF, 'Q', 'I', ':'};
    mif_set_cis(without, sizeof without);
    EXPECT_EQ(readOne(*c, "Info\\CIS").text(), "Empty");
    // The entry claims 200 bytes where one is left. The walk has to stop at the size given and
    // report nothing found.
    const uint8_t runsPast[] = {0x01, 200, 0xAA};
    mif_set_cis(runsPast, sizeof runsPast);
    EXPECT_EQ(readOne(*c, "Info\\CIS").text(), "Empty");
    EXPECT_EQ(c->write("Info\\CIS", {'a', 0}), OK); // accepted, no effect
    mif_set_cis(nullptr, 0);
}

TEST_F(MifTest, LayerStatesAndEventsByDataLink) {
    auto c = assigned();
    ASSERT_NE(l3_data_link(), nullptr);
    l3_data_link()->state = 4;
    EXPECT_EQ(readOne(*c, "State\\Layer2 No1").number(), 4u);
    l3_endpoint_states[0] = 2;
    // The state of the endpoint takes part as well: the link state is still 4, yet the variable
    // now reads 5.
    EXPECT_EQ(readOne(*c, "State\\Layer2 No1").number(), 5u);
    ASSERT_EQ(c->eventOn("State\\Layer2 No1"), OK);
    c->clearIndications();
    // Number 4 belongs to no variable that reports events here, while 0 stands for the first data
    // link.
    mif_notify_event(4); // nothing
    settle(20);
    EXPECT_TRUE(events(*c).empty());
    mif_notify_event(0);
    settle(20);
    ASSERT_EQ(events(*c).size(), 1u);
    EXPECT_EQ(events(*c)[0].path, "State\\Layer2 No1");
    EXPECT_EQ(events(*c)[0].type, MIFT_STATE);
}

namespace {
// A codec driver that answers with numbers made from its arguments, so a value read shows which
// codec and row were asked for, and that records what is written.
struct FakeCodec {
    static inline std::vector<std::vector<uint16_t>> sets;
    static inline int switches = 0;
    static int get(uint16_t, uint16_t codec, uint16_t index, uint16_t* value) {
        *value = uint16_t(codec * 100 + index);
        return 1;
    }
    static int set(uint16_t, uint16_t codec, uint16_t index, uint16_t value) {
        sets.push_back({codec, index, value});
        return 1;
    }
    static void switchDevice(uint16_t, uint16_t) { ++switches; }
};
} // namespace

TEST_F(MifTest, CodecDirectoriesShowTheRowsOfTheirKind) {
    auto c = assigned();
    // Both drivers are replaced, so whichever one a kind uses, the calls end up in the fake.
    mif_codec_scout = MifCodecDriver{FakeCodec::get, FakeCodec::set, FakeCodec::switchDevice};
    mif_codec_second = MifCodecDriver{FakeCodec::get, FakeCodec::set, FakeCodec::switchDevice};
    struct Kind {
        uint16_t kind;
        size_t rows;
    };
    for (const Kind& k : {Kind{3, 29}, Kind{4, 20}, Kind{1, 18}, Kind{2, 2}}) {
        // Registering again replaces the kind, and the same directory then lists a different
        // number of rows.
        mif_codec_register(0x10, 1, 1, k.kind, 3);
        ASSERT_EQ(c->read("State\\CODEC 1"), OK) << k.kind;
        EXPECT_EQ(taken(*c, MgmtClient::kInfoInd).size(), k.rows) << k.kind;
    }
    EXPECT_EQ(c->read("State\\CODEC 2"), 2); // one codec registered
    // The loop ended with kind 2, which has only two rows; the variables used below need kind 3.
    mif_codec_register(0x10, 1, 1, 3, 3);
    // 108 is codec 1 x 100 + index 8.
    EXPECT_EQ(readOne(*c, "State\\CODEC 1\\Ring Melody").number(), 108u);
    EXPECT_EQ(c->write("State\\CODEC 1\\Ring Volume Ext", leBytes(0x1234, 2)), OK);
    EXPECT_EQ(FakeCodec::sets.back(), (std::vector<uint16_t>{1, 7, 0x1234}));
    EXPECT_EQ(c->execute("State\\CODEC 1\\Switch Hdset/Ext"), OK);
    EXPECT_EQ(FakeCodec::switches, 1);
    // Status texts are kept by pointer and notified.
    ASSERT_EQ(c->eventOn("State\\CODEC 1\\HdSet 1 Status"), OK);
    static const char kOffHook[] = "Off Hook";
    c->clearIndications();
    mif_codec_device_status(1, 1, kOffHook, 1);
    // Must leave no second event, which the count below would show.
    mif_codec_device_status(1, 1, kOffHook, 4); // no such device: nothing
    settle(20);
    ASSERT_EQ(events(*c).size(), 1u);
    EXPECT_EQ(events(*c)[0].text(), "Off Hook");
    // Not present: the directory is gone.
    mif_codec_register(0, 0, 0, 0, 0);
    EXPECT_EQ(c->read("State\\CODEC 1"), 2);
    // Removes the fake functions again, so later tests start without a codec driver.
    mif_codec_scout = MifCodecDriver{};
    mif_codec_second = MifCodecDriver{};
}

TEST_F(MifTest, AudioAndEyeTracesFollowTheSubscribersChannelBits) {
    auto c = assigned();
    // Bit 0x2 stands for channel 2. The setting alone does not switch the trace on; the
    // subscription below is needed as well.
    ASSERT_EQ(c->write("Trace\\AudioCh# Enable", leBytes(0x2, 4)), OK);
    EXPECT_EQ(mif_audio_trace_on(2), 0); // not subscribed yet
    ASSERT_EQ(c->eventOn("Trace\\Log Buffer"), OK);
    EXPECT_EQ(mif_audio_trace_on(2), 1);
    EXPECT_EQ(mif_audio_trace_on(1), 0);
    // Channel 0 asks whether the trace is on for any channel.
    EXPECT_EQ(mif_audio_trace_on(0), 1);
    EXPECT_EQ(mif_eye_trace_on(0), 0);
    const uint8_t sample[4] = {1, 2, 3, 4};
    c->clearIndications();
    trace_record(sample, uint16_t(1 << 8 | 25), 4);
    trace_record(sample, uint16_t(2 << 8 | 25), 4);
    trace_record(sample, uint16_t(2 << 8 | 23), 4); // eye: bit 0x40 and no channel bit
    trace_record(sample, 99, 4);                    // other types: bit 0x8000
    settle(20);
    auto t = c->traceRecords();
    // Only the audio record of channel 2 is left: channel 1 has no bit set, and the eye record and
    // the unknown type need event bits the default of 0x00FF does not provide in full.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].type, 25);
    EXPECT_EQ(t[0].channel, 2);
    EXPECT_EQ(t[0].length, 4); // type 25 is not capped by Max Log Length
}
