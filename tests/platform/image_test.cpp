// Two machines in one process, each with its own copy of a driver image:
// separate driver-wide state, separate record stores, clean unload, and a
// leak that the unload reports.
#include "platform/machine.h"
#include "platform/qalvern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Counters = void (*)(uint32_t*, uint32_t*, uint32_t*);

struct Runs {
    uint32_t oneShot, periodic, work;
};

// The symbol is looked up in the given image, so the numbers come from that copy's own globals. If
// the lookup fails, the expectation is recorded and the zeroed counts are returned.
Runs counters(platform::DriverImage* img) {
    Runs r{};
    auto fn = reinterpret_cast<Counters>(img->symbol("TestCounters"));
    EXPECT_TRUE(fn);
    if (fn) fn(&r.oneShot, &r.periodic, &r.work);
    return r;
}

// Searching backwards from position 0 can match only at the start of the text, so this keeps
// records that begin with "Drv". A non-null driverId receives the id of the last match and is left
// untouched when nothing matches.
std::vector<std::string> texts(platform::Qalvern* q, uint16_t* driverId) {
    std::vector<std::string> out;
    for (auto& r : q->records()) {
        if ((r.kind() == 1 || r.kind() == 3) && r.text().rfind("Drv", 0) == 0) {
            out.push_back(r.text());
            if (driverId) *driverId = r.driverId;
        }
    }
    return out;
}

} // namespace

TEST(DriverImages, TwoMachinesKeepSeparateDriverState) {
    platform::Machine a("A"), b("B");
    a.installQalvern();
    b.installQalvern();
    ASSERT_TRUE(a.qalvern() && b.qalvern());
    platform::DriverImage* ia = a.loadImage(TEST_IMAGE_PATH, "test", "DrvA");
    ASSERT_TRUE(ia);
    // This head start makes the two timer counts differ: A lives 130 ms and ticks 6 times at 20
    // ms, B lives 100 ms and ticks 5 times. Shared globals would break both counts.
    platform::Scheduler::instance().runFor(30);
    platform::DriverImage* ib = b.loadImage(TEST_IMAGE_PATH, "test", "DrvB");
    ASSERT_TRUE(ib);
    EXPECT_EQ(ia->entryStatus, STATUS_SUCCESS);
    EXPECT_EQ(ib->entryStatus, STATUS_SUCCESS);
    EXPECT_NE(ia->symbol("TestCounters"), ib->symbol("TestCounters"));

    platform::Scheduler::instance().runFor(100);
    Runs ra = counters(ia), rb = counters(ib);
    // The timer is set for 50 ms, so A's is still pending after the first 30 ms and fires within
    // the second run.
    EXPECT_EQ(ra.oneShot, 1u);
    EXPECT_EQ(rb.oneShot, 1u);
    EXPECT_EQ(ra.work, 1u) << "two schedules before the run make one run";
    EXPECT_EQ(rb.work, 1u);
    EXPECT_EQ(ra.periodic, 6u); // 130 ms at 20 ms
    EXPECT_EQ(rb.periodic, 5u); // 100 ms

    // Each store holds only its own machine's records, in order, with the
    // right classes.
    for (auto [m, name] : {std::pair{&a, "DrvA"}, std::pair{&b, "DrvB"}}) {
        auto recs = m->qalvern()->records();
        std::vector<uint8_t> classes;
        uint32_t lastSeq = 0;
        for (auto& r : recs) {
            EXPECT_GT(r.sequence, lastSeq);
            lastSeq = r.sequence;
            const char* other = std::string(name) == "DrvA" ? "DrvB" : "DrvA";
            if (r.kind() != 4 && r.text().find(other) != std::string::npos)
                ADD_FAILURE() << "foreign record in " << name << ": " << r.text();
            classes.push_back(r.classNo());
        }
        auto has = [&](uint8_t c) { return std::find(classes.begin(), classes.end(), c) != classes.end(); };
        for (uint8_t c : {1, 2, 3, 4, 9, 10, 28, 14, 6}) EXPECT_TRUE(has(c)) << name << " class " << int(c);
        bool binary = false;
        for (auto& r : recs)
            if (r.classNo() == 14) {
                // DriverEntry traces the six-byte block with DBG_B. The flag makes the test fail
                // if no record of this class exists, since the checks below would then never run.
                binary = true;
                EXPECT_EQ(r.kind(), 4);
                EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
            }
        EXPECT_TRUE(binary);
        ASSERT_FALSE(m->eventLog().empty());
        EXPECT_EQ(m->eventLog()[0].code, 0x400703E8u);
    }
    uint16_t idA = 0, idB = 0;
    EXPECT_FALSE(texts(a.qalvern(), &idA).empty());
    EXPECT_FALSE(texts(b.qalvern(), &idB).empty());

    EXPECT_TRUE(a.unloadImage(ia).empty());
    // Taking the reports here empties the list, so the single report expected at the end can only
    // come from B.
    EXPECT_TRUE(platform::verifierTake().empty());

    // A deliberate leak is reported by the unload.
    {
        // The test calls into the image directly, outside the scheduler, so the scope sets the
        // machine and image that the allocation is charged to.
        platform::MachineScope scope(&b, ib);
        reinterpret_cast<void (*)()>(ib->symbol("TestLeak"))();
    }
    auto report = b.unloadImage(ib);
    // The driver's unload routine frees its own 128-byte block, which leaves only the 40 bytes
    // from TestLeak.
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].find("40 bytes, tag 'Vesk'"), std::string::npos) << report[0];
    EXPECT_EQ(platform::verifierTake().size(), 1u);
}
