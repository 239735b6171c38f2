// Soft-stack messages: random operation sequences against a byte-vector
// model, chunk-boundary cases, pool exhaustion and the message trace.
#include "tests/softstack/softstack_fixture.h"

#include <algorithm>
#include <deque>
#include <random>

namespace {

// -1: a byte whose content the operation leaves undefined (header room).
using Model = std::vector<int>;

// The pointer is a plain handle: dropping a Tracked does not return the chunks, so a test calls
// msg_free before it erases or abandons one.
struct Tracked {
    MsgBuf* msg;
    Model model;
};

uint32_t chainChunks(const MsgBuf* m) {
    uint32_t n = 0;
    for (; m; m = m->next_chunk) ++n;
    return n;
}

// The read size 0 asks msg_read for the whole message, and the null cursor makes it start at the
// first byte.
Model bytesOf(const MsgBuf* m) {
    Model out(msg_length(m));
    std::vector<uint8_t> raw(msg_length(m));
    msg_read(m, raw.data(), 0, nullptr);
    for (size_t i = 0; i < raw.size(); ++i) out[i] = raw[i];
    return out;
}

// The length goes first because the byte loop indexes both vectors by the model's size. An ASSERT
// here leaves only this helper, so a caller that must stop has to ask HasFatalFailure itself.
void expectMatches(const Tracked& t) {
    ASSERT_EQ(msg_length(t.msg), t.model.size());
    // The chain must have exactly the chunks its length calls for. A surplus empty chunk fails
    // here even when every byte is right, and the pool sum in the random test relies on it.
    EXPECT_EQ(chainChunks(t.msg), msg_chunks_for(uint32_t(t.model.size())));
    Model got = bytesOf(t.msg);
    for (size_t i = 0; i < t.model.size(); ++i)
        if (t.model[i] >= 0) {
            ASSERT_EQ(got[i], t.model[i]) << "byte " << i;
        }
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

} // namespace

TEST_F(MsgPoolTest, RandomOperationSequencesMatchAByteVectorModel) {
    // The fixed seed makes a failing step repeatable. Adding, removing or reordering a single
    // rng() draw changes every step after it.
    std::mt19937 rng(20261217);
    std::vector<Tracked> msgs;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        uint32_t op = rng() % 10;
        // The pick is drawn before the operation and used again after it for the content check.
        // With no message it is 0, and each case except the first leaves early then.
        size_t pick = msgs.empty() ? 0 : rng() % msgs.size();
        // An operation that reports failure must have put back whatever chunks it took, so the
        // count is compared with this value on the failing paths.
        uint32_t freeBefore = msg_free_count();
        switch (op) {
        case 0: { // new message with header room
            // Room runs from 0 to 28, and 28 is all the data the first chunk holds, so payload can
            // begin anywhere in that chunk or only in the second.
            uint16_t room = uint16_t(rng() % 29);
            auto bytes = randomBytes(rng, rng() % 300);
            MsgBuf* m = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, room);
            if (!m) {
                EXPECT_EQ(msg_free_count(), freeBefore);
                break;
            }
            // Header room counts towards the message length, so it needs places in the model even
            // though its content is not compared.
            Model model(room, -1);
            model.insert(model.end(), bytes.begin(), bytes.end());
            msgs.push_back({m, model});
            break;
        }
        case 1: { // append
            if (msgs.empty()) break;
            auto bytes = randomBytes(rng, rng() % 200);
            Tracked& t = msgs[pick];
            MsgBuf* r = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), t.msg, 0);
            if (!r) {
                EXPECT_EQ(msg_free_count(), freeBefore);
                break;
            }
            // The model grows only after the append succeeded; after a failure the check at the
            // end of the step still expects the old content.
            t.model.insert(t.model.end(), bytes.begin(), bytes.end());
            break;
        }
        case 2: { // copy
            if (msgs.empty()) break;
            // A random code is set first so that the comparison below shows the copy carrying the
            // source's code and not some default.
            msg_set_code(msgs[pick].msg, uint16_t(rng()));
            MsgBuf* c = msg_copy(msgs[pick].msg);
            if (!c) break;
            EXPECT_EQ(msg_code(c), msg_code(msgs[pick].msg));
            // The braces build a complete Tracked, model included, before the vector grows, so a
            // reallocation cannot disturb the element being copied from.
            msgs.push_back({c, msgs[pick].model});
            break;
        }
        case 3: { // from a cursor
            if (msgs.empty()) break;
            Tracked& src = msgs[pick];
            uint16_t len = uint16_t(src.model.size());
            // The + 1 lets the start fall on the very end. With len 10 and at 10, n is rng() % 1,
            // that is 0: an empty message taken from an exhausted cursor.
            uint16_t at = len ? uint16_t(rng() % (len + 1)) : 0;
            uint16_t n = uint16_t(rng() % (len - at + 1));
            uint16_t room = uint16_t(rng() % 29);
            MsgCursor cur = msg_cursor(src.msg);
            std::vector<uint8_t> skip(at);
            // The bytes are read only to advance the cursor. The guard is needed because a size of
            // 0 means everything: without it, at 0 would move the cursor to the end.
            if (at) msg_read(src.msg, skip.data(), at, &cur);
            MsgBuf* m = msg_from_cursor(&cur, n, room);
            if (!m) break;
            EXPECT_EQ(cur.offset, at + n);
            Model model(room, -1);
            model.insert(model.end(), src.model.begin() + at, src.model.begin() + at + n);
            // src refers to an element of msgs, and this call may move the elements, so src must
            // not be used after it.
            msgs.push_back({m, model});
            break;
        }
        case 4: { // cut
            if (msgs.empty()) break;
            Tracked& t = msgs[pick];
            uint16_t len = uint16_t(t.model.size());
            // The + 40 lets offset and count reach past the end and keeps the divisor from being 0
            // for an empty message.
            uint16_t off = uint16_t(rng() % (len + 40));
            uint16_t n = uint16_t(rng() % (len + 40));
            // Both functions share one signature and must give the same bytes, so one model serves
            // for either.
            auto cut = rng() & 1 ? msg_cut : msg_keep;
            if (!cut(t.msg, off, n)) {
                EXPECT_EQ(msg_free_count(), freeBefore);
                break;
            }
            // Out-of-range values are clipped, not refused. With len 50, off 45 and n 20 give o 45
            // and k 5; off 70 gives o 50 and k 0, an empty message.
            uint16_t o = std::min(off, len);
            uint16_t k = std::min<uint16_t>(n, uint16_t(len - o));
            t.model = Model(t.model.begin() + o, t.model.begin() + o + k);
            break;
        }
        case 5: { // insert room
            if (msgs.empty()) break;
            Tracked& t = msgs[pick];
            uint16_t n = uint16_t(rng() % 100);
            if (!msg_insert_room(t.msg, n)) {
                EXPECT_EQ(msg_free_count(), freeBefore);
                break;
            }
            t.model.insert(t.model.begin(), n, -1);
            break;
        }
        case 6: { // read pieces through a cursor
            if (msgs.empty()) break;
            Tracked& t = msgs[pick];
            MsgCursor cur = msg_cursor(t.msg);
            Model got;
            uint8_t buf[64];
            // The size is drawn anew for each piece and lies between 1 and 63. It must not be 0,
            // which would ask for the whole message and could overrun buf. The loop ends at the
            // first read that returns 0.
            while (uint16_t n = msg_read(t.msg, buf, uint16_t(1 + rng() % 63), &cur))
                got.insert(got.end(), buf, buf + n);
            // A used-up cursor has no chunk but keeps its offset, which equals the message length.
            // This holds for an empty message too, whose first read already returns 0.
            EXPECT_EQ(cur.chunk, nullptr);
            EXPECT_EQ(cur.offset, t.model.size());
            ASSERT_EQ(got.size(), t.model.size());
            for (size_t i = 0; i < got.size(); ++i)
                if (t.model[i] >= 0) {
                    ASSERT_EQ(got[i], t.model[i]);
                }
            break;
        }
        case 7:
        case 8: { // free
            if (msgs.empty()) break;
            msg_free(msgs[pick].msg);
            // After the erase, pick names the following message, or lies past the end if the last
            // one went; the bound check after the switch covers that.
            msgs.erase(msgs.begin() + long(pick));
            break;
        }
        case 9: { // through a queue and back
            if (msgs.empty()) break;
            // A zeroed MsgList is an empty queue. The round trip must hand back the same pointer,
            // and the content check after the switch sees that queueing left the message intact.
            MsgList q{};
            msg_queue_append(msgs[pick].msg, &q);
            EXPECT_EQ(msg_queue_pop(&q), msgs[pick].msg);
            EXPECT_TRUE(msg_queue_empty(&q));
            break;
        }
        }
        // Chunks are counted from the model lengths, not from the chains. Free plus held must give
        // the whole pool after each step, so a leak or a double free shows up at the step that
        // caused it.
        uint32_t held = 0;
        for (auto& t : msgs) held += msg_chunks_for(uint32_t(t.model.size()));
        // Content of the touched message every step, of all every 64 steps.
        if (step % 64 == 0) {
            for (auto& t : msgs) expectMatches(t);
        } else if (pick < msgs.size()) {
            expectMatches(msgs[pick]);
            // New messages are appended, so the last element is the result of a step that created
            // one, while pick is its source.
            expectMatches(msgs.back());
        }
        ASSERT_EQ(msg_free_count() + held, kMsgPoolChunks);
        // A fatal failure inside expectMatches returns only from that helper; without this line
        // the loop would go on with a message already known to be wrong.
        if (testing::Test::HasFatalFailure()) return;
    }
    for (auto& t : msgs) msg_free(t.msg);
    EXPECT_EQ(msg_free_count(), kMsgPoolChunks);
}

// The pool against a model of its free list: every returned chain goes to
// the front in its own order, every chunk is taken from the front. Chains
// are freed and taken again, whole or in part, with the count asked for
// only now and then, so chunks are reused before anyone counted them.
TEST_F(MsgPoolTest, FreedChainsAreReusedFrontFirstAndCountedExactly) {
    std::mt19937 rng(36);
    // The front is the chunk the pool must hand out next.
    std::deque<MsgBuf*> freeList;
    std::vector<MsgBuf*> held;
    // The pool's order after InitMsgPool: the chunks in address order.
    {
        std::vector<MsgBuf*> all;
        for (uint32_t i = 0; i < kMsgPoolChunks; ++i) all.push_back(msg_alloc());
        ASSERT_EQ(msg_alloc(), nullptr);
        for (uint32_t i = 0; i + 1 < kMsgPoolChunks; ++i) ASSERT_EQ(all[i + 1], all[i] + 1);
        // Each freed chunk goes to the front, so freeing backwards restores address order: for A,
        // B, C the frees of C, B, A leave A, B, C.
        for (auto it = all.rbegin(); it != all.rend(); ++it) msg_free(*it);
        freeList.assign(all.begin(), all.end());
    }
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        uint32_t op = rng() % 8;
        // With nothing held, these values of op fall through to the single allocation below.
        if (op < 3 && !held.empty()) { // free a message of 1 to many chunks
            size_t pick = rng() % held.size();
            std::vector<MsgBuf*> chain;
            // The chain is noted before the free, since its links belong to the pool afterwards.
            for (MsgBuf* c = held[pick]; c; c = c->next_chunk) chain.push_back(c);
            msg_free(held[pick]);
            held.erase(held.begin() + long(pick));
            // A chain X, Y freed onto A, B must give X, Y, A, B, not Y, X, A, B.
            freeList.insert(freeList.begin(), chain.begin(), chain.end());
        } else if (op < 5) { // one chunk
            MsgBuf* m = msg_alloc();
            if (freeList.empty()) {
                ASSERT_EQ(m, nullptr);
                continue;
            }
            ASSERT_EQ(m, freeList.front());
            EXPECT_EQ(m->next_chunk, nullptr);
            EXPECT_EQ(m->next_msg, nullptr);
            freeList.pop_front();
            // The chunk may later be the source of msg_copy, so it is made a proper empty message,
            // which occupies one chunk.
            msg_set_length(m, 0);
            held.push_back(m);
        } else if (op < 7) { // a run of chunks
            std::vector<uint8_t> bytes(rng() % 400, 0x3C);
            uint32_t k = msg_chunks_for(uint32_t(bytes.size()));
            MsgBuf* m = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
            // A request the pool cannot fill must take nothing. The model stays as it is, so a
            // partly taken run put back in another order would fail a later pointer comparison.
            if (freeList.size() < k) {
                ASSERT_EQ(m, nullptr);
                continue;
            }
            ASSERT_NE(m, nullptr);
            uint32_t i = 0;
            // Chunk i of the new chain must be entry i of the free list: the run is taken from the
            // front without reordering.
            for (MsgBuf* c = m; c; c = c->next_chunk, ++i) ASSERT_EQ(c, freeList[i]);
            ASSERT_EQ(i, k);
            freeList.erase(freeList.begin(), freeList.begin() + k);
            held.push_back(m);
        } else if (!held.empty()) { // a copy: fails as a whole when short
            MsgBuf* src = held[rng() % held.size()];
            uint32_t k = 0;
            for (const MsgBuf* c = src; c; c = c->next_chunk) ++k;
            MsgBuf* m = msg_copy(src);
            if (freeList.size() < k) {
                ASSERT_EQ(m, nullptr);
                continue;
            }
            ASSERT_EQ(m, freeList.front());
            freeList.erase(freeList.begin(), freeList.begin() + k);
            held.push_back(m);
        }
        if (rng() % 16 == 0) {
            ASSERT_EQ(msg_free_count(), freeList.size());
        }
    }
    EXPECT_EQ(msg_free_count(), freeList.size());
    for (MsgBuf* m : held) msg_free(m);
    EXPECT_EQ(msg_free_count(), kMsgPoolChunks);
}

TEST_F(MsgPoolTest, ChunkCountsFollowTheLength) {
    struct Case {
        uint16_t length;
        uint32_t chunks;
    };
    // The first chunk holds 28 bytes and each further one 32, so the borders lie at 28, 60 and 92.
    // For 3000 bytes, 2972 remain after the first chunk and need 93 more, 94 in all.
    for (const Case c : {Case{0, 1}, {28, 1}, {29, 2}, {60, 2}, {61, 3}, {3000, 94}}) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> bytes(c.length, 0x5A);
        MsgBuf* m = msg_from_bytes(bytes.data(), c.length, nullptr, 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(chainChunks(m), c.chunks);
        EXPECT_EQ(msg_free_count(), kMsgPoolChunks - c.chunks);
        msg_free(m);
    }
}

TEST_F(MsgPoolTest, CutAndInsertAtChunkBoundaries) {
    std::vector<uint8_t> bytes(200);
    // Each byte equals its index, and 200 values do not repeat within a byte, so a cut that lands
    // one place off cannot pass by chance.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    // Every place of the first kept byte within a chunk (offsets 0 to 64),
    // then offsets around the end; counts on both sides of the 28/60/92
    // chunk borders.
    std::vector<uint16_t> offsets;
    for (uint16_t off = 0; off <= 64; ++off) offsets.push_back(off);
    // 92 is the first byte of the fourth chunk, 199 the last byte, 200 the end itself and 250 a
    // place beyond it.
    offsets.insert(offsets.end(), {92, 199, 200, 250});
    for (uint16_t off : offsets) {
        for (uint16_t n : {0, 1, 28, 29, 32, 64, 164, 200}) {
            // msg_cut with its chunk copy, msg_keep in place: the same result.
            for (auto cut : {msg_cut, msg_keep}) {
                SCOPED_TRACE(testing::Message() << (cut == msg_cut ? "cut " : "keep ") << off << "," << n);
                MsgBuf* m = msg_from_bytes(bytes.data(), 200, nullptr, 0);
                msg_set_code(m, 0x1234);
                // The pool's bytes as they were, to see that msg_keep writes
                // nothing outside the data areas of its own chain.
                auto* pool = static_cast<MsgBuf*>(msg_pool_memory());
                // The snapshot is taken after the message is complete and before the cut, so
                // before[i] can be compared directly with pool + i.
                std::vector<MsgBuf> before(pool, pool + kMsgPoolAllocated);
                std::vector<MsgBuf*> chain;
                for (MsgBuf* c = m; c; c = c->next_chunk) chain.push_back(c);
                // The head pointer must survive the cut, because callers go on using the one they
                // hold.
                ASSERT_EQ(cut(m, off, n), m);
                // Only msg_keep is held to this, as msg_cut may take a chunk from outside the
                // chain. Foreign chunks must be identical byte for byte; chunks that stay behind
                // the head must keep next_msg. Chunks of the chain that were released are left
                // out, since the free list relinks them.
                if (cut == msg_keep) {
                    std::vector<MsgBuf*> kept;
                    for (MsgBuf* c = m; c; c = c->next_chunk) kept.push_back(c);
                    for (uint32_t i = 0; i < kMsgPoolAllocated; ++i) {
                        MsgBuf* c = pool + i;
                        bool own = std::find(chain.begin(), chain.end(), c) != chain.end();
                        if (!own) {
                            ASSERT_EQ(std::memcmp(c, &before[i], sizeof(MsgBuf)), 0) << "chunk " << i;
                        } else if (c != m && std::find(kept.begin(), kept.end(), c) != kept.end()) {
                            ASSERT_EQ(c->next_msg, before[i].next_msg) << "chunk " << i;
                        }
                    }
                }
                // The same clipping as in the random test: off 199 with n 28 keeps one byte, and
                // off 250 becomes 200 and keeps none.
                uint16_t o = std::min<uint16_t>(off, 200);
                uint16_t k = std::min<uint16_t>(n, uint16_t(200 - o));
                Tracked t{m, Model(bytes.begin() + o, bytes.begin() + o + k)};
                expectMatches(t);
                EXPECT_EQ(msg_code(m), 0x1234);
                msg_free(m);
                EXPECT_EQ(msg_free_count(), kMsgPoolChunks);
            }
        }
    }
    for (uint16_t len : {0, 27, 28, 29, 60, 61}) {
        // The pairs fall on both sides of a border: 27 + 1 fills the first chunk, 28 + 1 needs a
        // second, 28 + 32 fills two and 28 + 33 needs a third.
        for (uint16_t n : {0, 1, 3, 4, 28, 31, 32, 33, 64}) {
            SCOPED_TRACE(testing::Message() << "insert " << len << "," << n);
            MsgBuf* m = msg_from_bytes(bytes.data(), len, nullptr, 0);
            ASSERT_EQ(msg_insert_room(m, n), m);
            Model model(n, -1);
            model.insert(model.end(), bytes.begin(), bytes.begin() + len);
            expectMatches(Tracked{m, model});
            msg_free(m);
            EXPECT_EQ(msg_free_count(), kMsgPoolChunks);
        }
    }
}

TEST_F(MsgPoolTest, KeepLeavesAChainShorterThanItsLengthAlone) {
    std::vector<uint8_t> bytes(20, 5);
    MsgBuf* m = msg_from_bytes(bytes.data(), 20, nullptr, 0); // one chunk
    // The length now claims seven chunks while the chain has one, so offset 100 lies beyond the
    // last real chunk. The call must refuse and leave the length untouched.
    msg_set_length(m, 200);
    EXPECT_EQ(msg_keep(m, 100, 10), nullptr);
    EXPECT_EQ(msg_length(m), 200);
    // The true length goes back first, because expectMatches compares length and chunk count.
    msg_set_length(m, 20);
    expectMatches(Tracked{m, Model(bytes.begin(), bytes.end())});
    msg_free(m);
    EXPECT_EQ(msg_free_count(), kMsgPoolChunks);
}

TEST_F(MsgPoolTest, ReadingEdgesAndQueueHeads) {
    std::vector<uint8_t> bytes(40, 7);
    MsgBuf* m = msg_from_bytes(bytes.data(), 40, nullptr, 0);
    uint8_t buf[64];
    MsgCursor c = msg_cursor(m);
    EXPECT_EQ(msg_read(m, buf, 40, &c), 40);
    EXPECT_EQ(c.chunk, nullptr);
    EXPECT_EQ(c.offset, 40);
    EXPECT_EQ(msg_read(m, buf, 0, nullptr), 40); // max 0: everything
    msg_free(m);

    MsgList q{};
    for (int i = 0; i < 3; ++i) {
        // The new message already belongs to the queue, so it is released through the queue and
        // not by its pointer.
        MsgBuf* x = msg_alloc_append(&q);
        ASSERT_NE(x, nullptr);
        msg_set_length(x, 0);
    }
    msg_queue_free_head(&q);
    int left = 0;
    // next_msg links the messages of a queue, next_chunk the chunks of one message; this count
    // must follow the former.
    for (MsgBuf* x = q.head; x; x = x->next_msg) ++left;
    EXPECT_EQ(left, 2);
    while (q.head) msg_queue_free_head(&q);
    EXPECT_EQ(msg_free_count(), kMsgPoolChunks);

    // Empty message, then an append that starts a new chunk.
    MsgBuf* e = msg_from_bytes(nullptr, 0, nullptr, 0);
    EXPECT_EQ(msg_length(e), 0);
    EXPECT_EQ(chainChunks(e), 1u);
    // The 28 bytes exactly fill the chunk the empty message already had; the single byte after
    // them opens the second.
    msg_from_bytes(bytes.data(), 28, e, 0);
    EXPECT_EQ(chainChunks(e), 1u);
    msg_from_bytes(bytes.data(), 1, e, 0);
    EXPECT_EQ(chainChunks(e), 2u);
    msg_free(e);
}

TEST_F(MsgPoolTest, PoolExhaustionAndCleanFailures) {
    std::vector<MsgBuf*> all;
    for (uint32_t i = 0; i < kMsgPoolChunks; ++i) {
        MsgBuf* m = msg_alloc();
        ASSERT_NE(m, nullptr);
        all.push_back(m);
    }
    EXPECT_EQ(msg_alloc(), nullptr);
    EXPECT_EQ(msg_free_count(), 0u);
    // One chunk returned to an exhausted pool must be available again at once.
    msg_free(all.back());
    all.pop_back();
    MsgBuf* again = msg_alloc();
    EXPECT_NE(again, nullptr);
    all.push_back(again);

    // With two chunks free, operations needing more leave everything as it was.
    msg_free(all.back());
    all.pop_back();
    msg_free(all.back());
    all.pop_back();
    std::vector<uint8_t> bytes(100, 0x11);
    MsgBuf* m = msg_from_bytes(bytes.data(), 50, nullptr, 0); // two chunks
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(msg_free_count(), 0u);
    // The second chunk holds 22 of its 32 bytes, so 10 of the 100 would still fit. The append must
    // not leave those behind: it takes all or nothing.
    EXPECT_EQ(msg_from_bytes(bytes.data(), 100, m, 0), nullptr);
    EXPECT_EQ(msg_length(m), 50);
    // The resulting 60 bytes would fit in two chunks, yet the call is expected to fail while the
    // pool is empty. The final size alone does not tell whether an operation needs a free chunk.
    EXPECT_EQ(msg_insert_room(m, 10), nullptr);
    EXPECT_EQ(msg_cut(m, 5, 10), nullptr);
    EXPECT_EQ(msg_copy(m), nullptr);
    MsgCursor c = msg_cursor(m);
    EXPECT_EQ(msg_from_cursor(&c, 10, 0), nullptr);
    // A failed call leaves the cursor where it was, so the same cursor can be used for another
    // try.
    EXPECT_EQ(c.offset, 0);
    expectMatches(Tracked{m, Model(bytes.begin(), bytes.begin() + 50)});
    EXPECT_EQ(msg_cut(m, 0, 10), m); // offset 0 needs no chunk
    EXPECT_EQ(msg_keep(m, 3, 5), m);   // nor does a cut in place
    // Cutting to 10 bytes gave back the second chunk; the keep after it worked within the first
    // and changed no count.
    EXPECT_EQ(msg_free_count(), 1u);
    expectMatches(Tracked{m, Model(bytes.begin() + 3, bytes.begin() + 8)});
    msg_free(m);
    for (MsgBuf* x : all) msg_free(x);
    EXPECT_EQ(msg_free_count(), kMsgPoolChunks);
}

TEST_F(MsgPoolTest, TraceRecordsAndTheSequenceByte) {
    // Records reach the trace as class 5 binary records: u16 type word, then
    // the record {u16 flag, u16 count, bytes}.
    std::vector<uint8_t> bytes(60);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x80 + i);
    MsgBuf* empty = msg_from_bytes(nullptr, 0, nullptr, 0);
    msg_set_code(empty, 0x0102);
    MsgBuf* two = msg_from_bytes(bytes.data(), 60, nullptr, 0);
    msg_set_code(two, 0x0304);
    clearRecords();
    // The sequence byte is read before tracing because the expected type words are built from it.
    uint8_t s = msg_trace_sequence();
    msg_trace(empty, 21, 0x0101);
    msg_trace(two, 22, 1);
    msg_trace(nullptr, 22, 1);
    std::vector<std::vector<uint8_t>> recs;
    for (auto& r : records())
        if (r.classNo() == 5) recs.push_back(r.data);
    // The empty message gives one record, the two-chunk message one for each chunk, and the null
    // message none.
    ASSERT_EQ(recs.size(), 3u);
    // Words are stored low byte first: 0x02, 0x01 reads as 0x0102.
    auto word = [](const std::vector<uint8_t>& r, size_t at) { return unsigned(r[at] | r[at + 1] << 8); };
    EXPECT_EQ(word(recs[0], 0), unsigned(s << 8 | 21));
    EXPECT_EQ(word(recs[0], 2), 0x0101u); // flag on the last (only) record
    EXPECT_EQ(word(recs[0], 4), 4u);
    // 2 bytes of type word, 4 of flag and count, then 4 of message code and length; an empty
    // message still carries those last four.
    EXPECT_EQ(recs[0].size(), 2u + 4 + 4);
    EXPECT_EQ(word(recs[0], 6), 0x0102u);
    EXPECT_EQ(word(recs[0], 8), 0u);
    // The empty message used s, yet the next one starts at s + 2, not s + 1. Its second record has
    // s + 3, and the null message does not move the byte, which leaves s + 4.
    EXPECT_EQ(word(recs[1], 0), unsigned((s + 2) << 8 | 22));
    EXPECT_EQ(word(recs[1], 2), 0u);
    // The first record counts 4 bytes of code and length plus the 28 data bytes of the first
    // chunk. The length word that follows is the whole message's 60, not this record's share.
    EXPECT_EQ(word(recs[1], 4), 32u);
    EXPECT_EQ(word(recs[1], 6), 0x0304u);
    EXPECT_EQ(word(recs[1], 8), 60u);
    EXPECT_EQ(recs[1][10], 0x80);
    EXPECT_EQ(word(recs[2], 0), unsigned((s + 3) << 8 | 22));
    EXPECT_EQ(word(recs[2], 2), 1u);
    EXPECT_EQ(word(recs[2], 4), 32u);
    // Later records do not repeat code and length, so data starts at byte 6 instead of 10, with
    // the first byte of the second chunk.
    EXPECT_EQ(recs[2][6], 0x80 + 28);
    EXPECT_EQ(msg_trace_sequence(), uint8_t(s + 4));
    // Around the wrap: 254 is followed by 2.
    while (msg_trace_sequence() != 254) msg_trace(empty, 21, 1);
    // The wrap goes to 2, so 0 is passed over.
    msg_trace(empty, 21, 1);
    EXPECT_EQ(msg_trace_sequence(), 2);
    msg_free(empty);
    msg_free(two);
}
