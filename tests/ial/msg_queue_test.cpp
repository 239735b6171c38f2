// The in-place message ring: alignment, sizes, wrap, full, order of take.
#include "ial/msg_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

// Backing memory the tests below share; each test sets up its own MsgQueue over it (the 70000-byte
// case brings its own buffer), so no ring state carries over. A message passes through alloc,
// complete, peek and free in that order, and the tests check pointers into this array to see where
// the ring placed it. The 8-byte alignment makes the offsets in the expectations exact.
alignas(8) uint8_t g_storage[4096];

} // namespace

TEST(MsgQueue, InitAlignsStartAndLowersCapacity) {
    MsgQueue q;
    // Offset 3 is moved up to the next multiple of 8, which costs 5 bytes: 500 - 5 = 495. The
    // capacity itself is not rounded down, so the end may be unaligned.
    queueInit(&q, g_storage + 3, 500);
    EXPECT_EQ(q.start, g_storage + 8);
    EXPECT_EQ(q.capacity, 495u);
    EXPECT_EQ(q.end, q.start + 495);
    EXPECT_EQ(queueIsEmpty(&q), 1);
    // A null queue reports 0, the same answer as a queue that holds messages.
    EXPECT_EQ(queueIsEmpty(nullptr), 0);
    queueInit(nullptr, g_storage, 100); // traced, nothing else
}

// A reservation is an 8-byte header plus the payload rounded up to 8: length 9 gives 8 + 16 = 24,
// and length 0 still takes the header.
TEST(MsgQueue, SizesRoundUpWithHeader) {
    struct Case {
        uint32_t length, size;
    } cases[] = {{0, 8}, {1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}};
    for (auto c : cases) {
        MsgQueue q;
        // A fresh ring per case keeps the reservation clear of the end, so the advance of write is
        // exactly the size taken.
        queueInit(&q, g_storage, 256);
        uint8_t* before = q.write;
        ASSERT_NE(queueAllocMsg(&q, c.length), nullptr) << c.length;
        EXPECT_EQ(static_cast<uint32_t>(q.write - before), c.size) << c.length;
    }
}

TEST(MsgQueue, LengthThatWouldWrapTheReservationIsRefused) {
    alignas(8) static uint8_t big[70000];
    MsgQueue q;
    queueInit(&q, big, sizeof big);
    // 65521 rounds up to 65528, and the header makes that 65536, one more than 16 bits can hold.
    // The buffer has room for it, so lack of space is not the reason for the refusal.
    EXPECT_EQ(queueAllocMsg(&q, 65521), nullptr);
    EXPECT_EQ(queueAllocMsg(&q, 70000), nullptr);
    EXPECT_EQ(queueIsEmpty(&q), 1);
}

TEST(MsgQueue, ExactTailFit) {
    MsgQueue q;
    queueInit(&q, g_storage, 64);
    ASSERT_NE(queueAllocMsg(&q, 24), nullptr); // 32 bytes
    ASSERT_NE(queueAllocMsg(&q, 24), nullptr); // exactly the tail
    // A message may end exactly at the end of the ring; write then stays there rather than moving
    // to the start.
    EXPECT_EQ(q.write, q.end);
    EXPECT_EQ(queueAllocMsg(&q, 0), nullptr);  // no head room: nothing was taken yet
}

TEST(MsgQueue, FullRingRefusesEverything) {
    MsgQueue q;
    queueInit(&q, g_storage, 64);
    void* a = queueAllocMsg(&q, 24);
    void* b = queueAllocMsg(&q, 24);
    queueCompleteMsg(&q, a);
    queueCompleteMsg(&q, b);
    queueFreeMsg(&q, queuePeekMsg(&q, nullptr)); // a freed, reclaimed at next peek
    EXPECT_EQ(queuePeekMsg(&q, nullptr), b);     // reclaims a, takes b
    void* c = queueAllocMsg(&q, 24);             // head room exactly 32
    ASSERT_NE(c, nullptr);
    // Equal read and write pointers occur both in an empty and in a completely full ring; the
    // non-null wrap marks this one as full.
    EXPECT_EQ(q.read, q.write);
    EXPECT_NE(q.wrap, nullptr);
    EXPECT_EQ(queueIsEmpty(&q), 0);
    EXPECT_EQ(queueAllocMsg(&q, 0), nullptr);
}

TEST(MsgQueue, PeekWaitsForOlderIncompleteAndForFree) {
    MsgQueue q;
    queueInit(&q, g_storage, 256);
    void* a = queueAllocMsg(&q, 10);
    void* b = queueAllocMsg(&q, 10);
    queueCompleteMsg(&q, b);
    // Completion out of order does not let b overtake: the oldest message holds back those behind
    // it.
    EXPECT_EQ(queuePeekMsg(&q, nullptr), nullptr); // a still being filled
    queueCompleteMsg(&q, a);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), a);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), nullptr); // a taken, not freed
    queueFreeMsg(&q, a);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), b);
    queueFreeMsg(&q, b);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), nullptr);
    // Freeing the last message resets the ring to its start.
    EXPECT_EQ(q.read, q.start);
    EXPECT_EQ(q.write, q.start);
    EXPECT_EQ(queueIsEmpty(&q), 1);
    EXPECT_EQ(queuePeekMsg(nullptr, nullptr), nullptr);
}

// The walk sees the live messages of both parts of a wrapped ring in order;
// one it frees is never taken afterwards.
TEST(MsgQueue, VisitWalksAWrappedRingAndMayFree) {
    MsgQueue q;
    // Three messages of 32 bytes fill the 96 exactly, so d can only go to the 32 bytes that a
    // gives back at the start.
    queueInit(&q, g_storage, 96);
    void* a = queueAllocMsg(&q, 24);
    void* b = queueAllocMsg(&q, 24);
    void* c = queueAllocMsg(&q, 24);
    for (void* m : {a, b, c}) queueCompleteMsg(&q, m);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), a);
    queueFreeMsg(&q, a);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), b); // reclaims a, b taken
    void* d = queueAllocMsg(&q, 8);           // wraps to start
    void* e = queueAllocMsg(&q, 8);
    ASSERT_NE(q.wrap, nullptr);
    // An 8-byte payload takes 16 bytes with its header, so d and e together use up the space of a.
    ASSERT_EQ(e, static_cast<uint8_t*>(d) + 16);
    queueCompleteMsg(&q, d);
    queueCompleteMsg(&q, e);
    struct Seen {
        std::vector<void*> order;
        void* drop;
    } seen{{}, d};
    queueVisitMsgs(
        &q,
        [](MsgQueue* mq, void* payload, uint32_t, void* ctx) {
            auto* s = static_cast<Seen*>(ctx);
            s->order.push_back(payload);
            // Frees d during the walk although it was never peeked; e must still be visited after
            // it.
            if (payload == s->drop) queueFreeMsg(mq, payload);
        },
        &seen);
    // The tail part comes first (c), then the messages at the start (d, e), which is the order of
    // allocation and not of address.
    EXPECT_EQ(seen.order, (std::vector<void*>{c, d, e})) << "b is taken";
    queueFreeMsg(&q, b);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), c);
    queueFreeMsg(&q, c);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), e); // d was dropped by the walk
    queueFreeMsg(&q, e);
    EXPECT_EQ(queuePeekMsg(&q, nullptr), nullptr);
    EXPECT_EQ(queueIsEmpty(&q), 1);
    queueVisitMsgs(nullptr, nullptr, nullptr);
}

// Against a plain deque: FIFO order, alignment, no overlap, contents intact.
TEST(MsgQueue, RandomisedAgainstReferenceModel) {
    // The fixed seed repeats the same sequence in each run, so a failing step can be reproduced.
    std::mt19937 rng(7);
    MsgQueue q;
    // Start moves up by 3 and leaves 697 bytes, so the wrap is also exercised with an end that is
    // not a multiple of 8.
    queueInit(&q, g_storage + 5, 700);
    // What the ring should hand back for one message: its payload address, the length asked for
    // and the byte it was filled with.
    struct Live {
        uint8_t* p;
        uint32_t len;
        uint8_t fill;
    };
    std::deque<Live> model;
    uint8_t fill = 1;
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 2) {
            uint32_t len = rng() % 120;
            auto* p = static_cast<uint8_t*>(queueAllocMsg(&q, len));
            // A refused allocation must change nothing, so the model is left as it is and later
            // takes still have to match.
            if (!p) continue;
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            ASSERT_GE(p, q.start + 8);
            ASSERT_LE(p + len, q.end);
            // Filling the whole payload makes an overlap visible: a write into a neighbour that is
            // still queued shows up in the byte check when that one is taken.
            std::memset(p, fill, len);
            queueCompleteMsg(&q, p);
            model.push_back({p, len, fill});
            fill = static_cast<uint8_t>(fill + 1 ? fill + 1 : 1);
        } else {
            uint32_t len = 0;
            auto* p = static_cast<uint8_t*>(queuePeekMsg(&q, &len));
            if (model.empty()) {
                ASSERT_EQ(p, nullptr);
                continue;
            }
            // Each message taken is freed in the same step, so no taken one can block the peek,
            // and it has to return the oldest in the model.
            ASSERT_EQ(p, model.front().p);
            // The length reported is the one requested, not the rounded reservation.
            ASSERT_EQ(len, model.front().len);
            for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(p[i], model.front().fill);
            queueFreeMsg(&q, p);
            model.pop_front();
        }
    }
}
