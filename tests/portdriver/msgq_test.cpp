// The entry ring: its edge cases, and a model-based property test against a
// deque over random put, reserve, commit, peek, free, remove and next.
#include "portdriver/msgq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> payloadOf(const uint8_t* p, uint32_t n) {
    return std::vector<uint8_t>(p, p + n);
}

uint32_t headerLength(const uint8_t* payload) {
    return uint32_t(payload[-2] | (payload[-1] << 8)) & 0x7FFF;
}

TEST(MsgQueue, FootprintsAndTheSixteenByteQueue) {
    EXPECT_EQ(msgqFootprint(5), 8);
    EXPECT_EQ(msgqFootprint(6), 8);
    EXPECT_EQ(msgqFootprint(0), 2);
    uint8_t buf[16];
    MsgQueue q;
    msgqInit(&q, buf, sizeof buf);
    uint8_t data[14] = {1, 2, 3};
    ASSERT_EQ(msgqPut(&q, data, 14), 1);
    EXPECT_EQ(q.write, q.end);
    EXPECT_EQ(q.read, q.base);
    EXPECT_EQ(msgqFits(&q, 0), 0);
    EXPECT_EQ(msgqRoom(&q, 0, nullptr), 0u);
}

TEST(MsgQueue, NullQueueRefusesEverything) {
    MsgQueue q;
    msgqInit(&q, nullptr, 0);
    EXPECT_EQ(msgqFits(&q, 0), 0);
    EXPECT_EQ(msgqPut(&q, "", 0), 0);
    uint32_t entries = 9;
    EXPECT_EQ(msgqRoom(&q, 0, nullptr), 0u);
    EXPECT_EQ(msgqRoom(&q, 4, &entries), 0u);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(msgqPeek(&q, nullptr), nullptr);
    EXPECT_EQ(msgqNext(&q, nullptr), nullptr);
    msgqRemove(&q, nullptr);
}

TEST(MsgQueue, UncommittedEntryBlocksPeekButCounts) {
    uint8_t buf[64];
    MsgQueue q;
    msgqInit(&q, buf, sizeof buf);
    uint8_t* p = msgqReserve(&q, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(q.count, 5u);
    EXPECT_EQ(msgqPeek(&q, nullptr), nullptr);
    EXPECT_EQ(msgqNext(&q, nullptr), p); // iteration does not test the bit
    std::memcpy(p, "hello", 5);
    msgqCommit(p);
    uint32_t n = 0;
    EXPECT_EQ(msgqPeek(&q, &n), p);
    EXPECT_EQ(n, 5u);
    msgqFree(&q);
    EXPECT_EQ(q.read, q.base);
    EXPECT_EQ(q.write, q.base);
    EXPECT_EQ(q.count, 0u);
}

// Fills a 32-byte ring: entries of 6 (footprint 8) at 0, 8, 16; the first is
// freed and one of 10 (footprint 12) does not fit at the top (8 left) but
// does not fit below read either; one of 4 (footprint 6) fits at the top.
TEST(MsgQueue, WrapFullAndIteration) {
    uint8_t buf[32];
    MsgQueue q;
    msgqInit(&q, buf, sizeof buf);
    uint8_t a[6] = {'a'}, b[6] = {'b'}, c[6] = {'c'}, d[6] = {'d'}, e[6] = {'e'};
    ASSERT_TRUE(msgqPut(&q, a, 6));
    ASSERT_TRUE(msgqPut(&q, b, 6));
    ASSERT_TRUE(msgqPut(&q, c, 6));
    ASSERT_TRUE(msgqPut(&q, d, 6)); // write reaches the end
    EXPECT_EQ(q.write, q.end);
    msgqFree(&q);                   // a gone: 8 bytes at the bottom
    ASSERT_TRUE(msgqPut(&q, e, 6)); // wraps to base, exactly filling the gap
    ASSERT_NE(q.wrap, nullptr);
    EXPECT_EQ(q.read, q.write); // full, not empty
    EXPECT_EQ(msgqFits(&q, 0), 0);
    uint32_t n = 0;
    uint8_t* first = msgqPeek(&q, &n);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], 'b');
    std::string order;
    for (uint8_t* p = msgqNext(&q, nullptr); p; p = msgqNext(&q, p)) order += char(p[0]);
    EXPECT_EQ(order, "bcde");
}

TEST(MsgQueue, RemovalsFromBothRuns) {
    uint8_t buf[32];
    MsgQueue q;
    msgqInit(&q, buf, sizeof buf);
    uint8_t v[6] = {};
    for (char ch : std::string("abcd")) {
        v[0] = uint8_t(ch);
        ASSERT_TRUE(msgqPut(&q, v, 6));
    }
    msgqFree(&q);
    v[0] = 'e';
    ASSERT_TRUE(msgqPut(&q, v, 6)); // lower run: e
    ASSERT_NE(q.wrap, nullptr);
    // Removing the only entry of the lower run makes the queue one run again.
    uint8_t* e = msgqNext(&q, msgqNext(&q, msgqNext(&q, msgqNext(&q, nullptr))));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], 'e');
    uint8_t* oldWrap = q.wrap;
    msgqRemove(&q, e);
    EXPECT_EQ(q.wrap, nullptr);
    EXPECT_EQ(q.write, oldWrap);
    EXPECT_EQ(q.count, 18u);

    // Wrap again, then remove an entry of the upper run: the lower run's
    // entry moves up into the freed top space.
    v[0] = 'f';
    ASSERT_TRUE(msgqPut(&q, v, 6));
    ASSERT_NE(q.wrap, nullptr);
    uint8_t* c = msgqNext(&q, msgqNext(&q, nullptr));
    ASSERT_EQ(c[0], 'c');
    msgqRemove(&q, c);
    EXPECT_EQ(q.wrap, nullptr); // f joined the upper run, the lower run is empty
    std::string order;
    for (uint8_t* p = msgqNext(&q, nullptr); p; p = msgqNext(&q, p)) order += char(p[0]);
    EXPECT_EQ(order, "bdf");
    EXPECT_EQ(q.count, 18u);
}

TEST(MsgQueue, RoomInWholeEntries) {
    uint8_t buf[64];
    MsgQueue q;
    msgqInit(&q, buf, sizeof buf);
    uint32_t entries = 0;
    // Entries of payload 10 (footprint 12): five fit, 4 bytes remain (2 of payload).
    EXPECT_EQ(msgqRoom(&q, 10, &entries), 2u);
    EXPECT_EQ(entries, 5u);
    EXPECT_EQ(msgqRoom(&q, 0, nullptr), 62u);
}

// ---- model-based property test -----------------------------------------------------------------

struct ModelEntry {
    std::vector<uint8_t> data;
    uint8_t* reserved; // payload pointer while not committed
};

void checkAgainstModel(const MsgQueue& q, const std::deque<ModelEntry>& model, int step) {
    uint32_t sum = 0;
    for (auto& m : model) sum += uint32_t(m.data.size());
    ASSERT_EQ(q.count, sum) << "step " << step;
    bool empty = q.read == q.write && !q.wrap;
    ASSERT_EQ(empty, model.empty()) << "step " << step;
    if (empty) {
        ASSERT_EQ(q.read, q.base) << "step " << step;
    }
    size_t i = 0;
    for (uint8_t* p = msgqNext(&q, nullptr); p; p = msgqNext(&q, p), ++i) {
        ASSERT_LT(i, model.size()) << "step " << step;
        uint32_t n = headerLength(p);
        ASSERT_EQ(n, model[i].data.size()) << "step " << step;
        ASSERT_LE(p - 2 + msgqFootprint(n), q.end) << "entry straddles the end, step " << step;
        ASSERT_EQ((p - 2 - q.base) % 2, 0) << "step " << step;
        if (!model[i].reserved) {
            ASSERT_EQ(payloadOf(p, n), model[i].data) << "step " << step;
        }
    }
    ASSERT_EQ(i, model.size()) << "step " << step;
}

// Whether a block cut into pieces fits is answered without touching the
// queue, and it agrees with reserving the pieces one after another, in every
// position of the ring.
TEST(MsgQueue, SplitBlockFitsExactlyWhenItsPiecesCanBeReserved) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        uint8_t buf[128];
        const uint8_t data[30] = {};
        MsgQueue q;
        msgqInit(&q, buf, sizeof buf);
        // A ring moved on by a few puts and frees.
        int steps = int(rng() % 12);
        for (int i = 0; i < steps; ++i) {
            if (rng() % 3 && msgqPeek(&q, nullptr))
                msgqFree(&q);
            else
                msgqPut(&q, data, rng() % 30);
        }
        uint32_t n = rng() % 140, piece = 1 + rng() % 40;
        uint8_t before[sizeof buf];
        std::memcpy(before, buf, sizeof buf);
        MsgQueue kept = q;
        int fits = msgqFitsSplit(&q, n, piece, 2);
        EXPECT_EQ(std::memcmp(before, buf, sizeof buf), 0);
        EXPECT_EQ(std::memcmp(&kept, &q, sizeof q), 0);
        bool all = true;
        for (uint32_t left = n; left && all;) {
            uint32_t k = left < piece ? left : piece;
            uint8_t* e = msgqReserve(&q, k + 2);
            all = e != nullptr;
            if (e) msgqCommit(e);
            left -= k;
        }
        EXPECT_EQ(fits != 0, all) << "round " << round << ": " << n << " in pieces of " << piece;
    }
}

TEST(MsgQueue, BehavesLikeADequeUnderRandomOperations) {
    std::mt19937 rng(20261217);
    const uint32_t sizes[] = {16, 30, 64, 100, 257};
    for (uint32_t size : sizes) {
        std::vector<uint8_t> buf(size);
        MsgQueue q;
        msgqInit(&q, buf.data(), size);
        std::deque<ModelEntry> model;
        uint8_t stamp = 0;
        bool peeked = false;
        for (int step = 0; step < 4000; ++step) {
            int op = int(rng() % 7);
            uint32_t n = rng() % (size / 2 + 1);
            bool anyReserved = false;
            for (auto& m : model) anyReserved = anyReserved || m.reserved;
            switch (op) {
            case 0:
            case 1: { // put or reserve
                uint32_t room = msgqRoom(&q, 0, nullptr);
                int fits = msgqFits(&q, n);
                if (fits)
                    ASSERT_LE(n, room);
                else
                    ASSERT_TRUE(n > room || room == 0);
                std::vector<uint8_t> data(n, ++stamp);
                if (op == 0) {
                    ASSERT_EQ(msgqPut(&q, data.data(), n), fits);
                    if (fits) model.push_back({data, nullptr});
                } else {
                    uint8_t* p = msgqReserve(&q, n);
                    ASSERT_EQ(p != nullptr, fits != 0);
                    if (p) {
                        if (n) std::memcpy(p, data.data(), n);
                        model.push_back({data, p});
                    }
                }
                break;
            }
            case 2: // commit a random reserved entry
                for (auto& m : model)
                    if (m.reserved && rng() % 2) {
                        msgqCommit(m.reserved);
                        m.reserved = nullptr;
                        break;
                    }
                break;
            case 3: { // peek
                uint32_t len = 0;
                uint8_t* p = msgqPeek(&q, &len);
                if (model.empty() || model.front().reserved) {
                    ASSERT_EQ(p, nullptr);
                    peeked = false;
                } else {
                    ASSERT_NE(p, nullptr);
                    ASSERT_EQ(payloadOf(p, len), model.front().data);
                    peeked = true;
                }
                break;
            }
            case 4: // free after a successful peek
                if (peeked) {
                    msgqFree(&q);
                    model.pop_front();
                    peeked = false;
                }
                break;
            case 5: { // remove any entry (entries only move while none is being written)
                if (model.empty() || anyReserved) break;
                size_t k = rng() % model.size();
                uint8_t* p = msgqNext(&q, nullptr);
                for (size_t i = 0; i < k; ++i) p = msgqNext(&q, p);
                ASSERT_NE(p, nullptr);
                msgqRemove(&q, p);
                model.erase(model.begin() + long(k));
                peeked = false;
                break;
            }
            default: // next: checked below for every step
                break;
            }
            checkAgainstModel(q, model, step);
            if (HasFatalFailure()) return;
        }
    }
}

} // namespace
