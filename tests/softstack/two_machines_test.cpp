// Two machines, each with its own copy of an image carrying the soft stack:
// a request on one never shows in the other's trace or tables, and both
// unload with an empty pool.
#include "platform/machine.h"
#include "platform/qalvern.h"

#include "records/idi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using RequestFn = void (*)(ENTITY*);
using CountsFn = void (*)(uint32_t*, uint32_t*);

int rcSeen = 0;
uint8_t lastRc = 0;
// Counts return codes and ignores other states, so indications would not disturb rcSeen. The count
// is cumulative: 1 after the assign, 2 after the remove.
void callback(ENTITY* e) {
    if (e->RState == IDI_RSTATE_RC) {
        ++rcSeen;
        lastRc = e->Rc;
    }
}

// Counts matching records, not occurrences: a record holding the text twice adds one.
int linesWith(platform::Qalvern* q, const std::string& text) {
    int n = 0;
    for (auto& r : q->records())
        if (r.text().find(text) != std::string::npos) ++n;
    return n;
}

} // namespace

TEST(SoftStackMachines, EachMachineRunsItsOwnStack) {
    platform::Machine a("A"), b("B");
    a.installQalvern();
    b.installQalvern();
    platform::DriverImage* ia = a.loadImage(STACK_IMAGE_PATH, "stack", "StackA");
    platform::DriverImage* ib = b.loadImage(STACK_IMAGE_PATH, "stack", "StackB");
    ASSERT_TRUE(ia && ib);
    ASSERT_EQ(ia->entryStatus, STATUS_SUCCESS);
    ASSERT_EQ(ib->entryStatus, STATUS_SUCCESS);
    // Symbols are looked up per image, because each loaded copy has its own functions and data;
    // A's counts function cannot stand in for B's.
    auto reqA = reinterpret_cast<RequestFn>(ia->symbol("StackRequest"));
    auto countsA = reinterpret_cast<CountsFn>(ia->symbol("StackCounts"));
    auto countsB = reinterpret_cast<CountsFn>(ib->symbol("StackCounts"));
    ASSERT_TRUE(reqA && countsA && countsB);

    ENTITY e{};
    e.Id = IDI_TYPE_SIG;
    e.Req = ASSIGN;
    e.callback = callback;
    {
        // The scope covers only the direct call into A's image and ends before the scheduler runs.
        platform::MachineScope scope(&a, ia);
        reqA(&e);
    }
    platform::Scheduler::instance().runFor(40);
    EXPECT_EQ(rcSeen, 1);
    EXPECT_EQ(lastRc, ASSIGN_OK);
    uint32_t entA = 0, freeA = 0, entB = 0, freeB = 0;
    {
        platform::MachineScope scope(&a, ia);
        countsA(&entA, &freeA);
    }
    {
        platform::MachineScope scope(&b, ib);
        countsB(&entB, &freeB);
    }
    // Only A received the request, so its entity count is 1 while B's stays 0.
    EXPECT_EQ(entA, 1u);
    EXPECT_EQ(entB, 0u);
    EXPECT_EQ(linesWith(a.qalvern(), "CREATEID ok: context:0 assigned Id:2"), 1);
    EXPECT_EQ(linesWith(b.qalvern(), "CREATEID ok: context:0 assigned Id:2"), 0);

    // Only Req changes; the remove reuses the block as the assign left it. It has to complete
    // before the unload, which expects nothing left in the pool.
    e.Req = REMOVE;
    {
        platform::MachineScope scope(&a, ia);
        reqA(&e);
    }
    platform::Scheduler::instance().runFor(40);
    EXPECT_EQ(rcSeen, 2);
    EXPECT_EQ(lastRc, OK);

    EXPECT_TRUE(a.unloadImage(ia).empty());
    EXPECT_TRUE(b.unloadImage(ib).empty());
    EXPECT_EQ(a.poolBlocks(), 0u);
    EXPECT_EQ(b.poolBlocks(), 0u);
    for (auto& l : platform::verifierTake()) ADD_FAILURE() << "verifier: " << l;
    // The scheduler is a single shared instance, so it is reset to keep this test's state from
    // reaching later ones.
    platform::Scheduler::instance().reset();
}
