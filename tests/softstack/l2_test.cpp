// Layer-2 instances and channel resources over the software provider.
#include "tests/softstack/softstack_fixture.h"
#include "tests/support/pool_hold.h"

#include <deque>

namespace {

// The layer above one instance: takes what comes up at once (lowering
// held_bytes as the network layer does) and records the flow events.
struct Upper {
    // Handed to B2Assign as the place where the instance puts what goes up. callback() empties it,
    // so a message left here would still hold its chunks and upset the pool counts the tests
    // compare.
    MsgList queue{};
    L2Instance* l2 = nullptr;
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> codes;
    std::vector<uint16_t> params; // of the messages without data
    // Counts L2_EVENT_FLOW_READY only. send() does not look at it; it goes by flow_stopped, which
    // the stack has cleared by the time a test sees this count rise.
    int flowReady = 0;
    static void callback(void* ctx, uint8_t event, uint16_t) {
        auto* u = static_cast<Upper*>(ctx);
        // A flow event brings no message, so it returns before the queue is touched.
        if (event == L2_EVENT_FLOW_READY) {
            ++u->flowReady;
            return;
        }
        // Drains the whole queue, not one message per event, so several messages queued before one
        // callback are all taken in order.
        while (MsgBuf* m = msg_queue_pop(&u->queue)) {
            std::vector<uint8_t> b(msg_length(m));
            msg_read(m, b.data(), 0, nullptr);
            u->got.push_back(std::move(b));
            u->codes.push_back(uint8_t(msg_code(m)));
            // A message without data carries its parameter as a little-endian word at data[4] and
            // data[5]. l2_indicate(l2, DL_RELEASE, 9) therefore adds 9 here, while a message with
            // data adds nothing and params can be shorter than codes.
            if (!msg_length(m)) u->params.push_back(uint16_t(m->data[4] | m->data[5] << 8));
            uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
            // held_bytes counts the payload plus the overhead of each message, so the same sum is
            // taken off here. It stops at 0 because the field is 16 bits wide and a plain
            // subtraction could wrap to a huge load.
            u->l2->held_bytes = uint16_t(u->l2->held_bytes > load ? u->l2->held_bytes - load : 0);
            // A popped message belongs to this callback; without the free, the tests that compare
            // msg_free_count() before and after would fail.
            msg_free(m);
        }
    }
    // Queues a request as the layer above does, unless the instance is over
    // its budget (then it stops and waits for flow ready).
    bool send(const std::vector<uint8_t>& bytes, uint8_t code = DL_DATA) {
        // Once stopped, nothing is queued until the stack clears the flag, even if the load has
        // already dropped.
        if (l2->flow_stopped) return false;
        // The load is what the provider still has plus what waits in request_queue. It is compared
        // before the new message is added and only "over" stops, so the last message accepted may
        // carry the load past tx_budget.
        if (l2->outstanding + l2_queued_load(l2->request_queue.head) > l2->tx_budget) {
            l2->flow_stopped = 1;
            return false;
        }
        MsgBuf* m = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
        // No message could be built. flow_stopped stays as it is, so the caller may simply try
        // again after a later pass.
        if (!m) return false;
        msg_set_code(m, code);
        // This only queues. The frame moves on when pass() runs the service loop, so a test that
        // sends without a pass sees outstanding unchanged.
        msg_queue_append(m, &l2->request_queue);
        return true;
    }
};

class L2Test : public StackTest {
  protected:
    // Takes a fresh Id and ties a channel resource with a 2140 byte frame limit to it. The check
    // is an EXPECT because a fatal gtest assertion cannot be used in a function that returns a
    // value.
    uint8_t newResource(uint16_t kind = 16, uint8_t channel = 1) {
        uint8_t id = CREATEID(0);
        EXPECT_TRUE(BAssign(id, kind, channel, 2140, nullptr, nullptr, nullptr));
        return id;
    }
    // Gives the instance the address of u and of its queue, so u has to stay in place until
    // B2Release. The result is also kept in u.l2, which callback() and send() use; it is null when
    // the assignment is refused, and the tests check that before going on.
    L2Instance* assign(Upper& u, uint8_t id, uint8_t code = 3, const uint8_t* cfg = nullptr, uint8_t kind = 1) {
        u.l2 = B2Assign(id, &u.queue, Upper::callback, &u, code, cfg, kind, nullptr);
        return u.l2;
    }
    void pass() { stack_service(adapter(), 1); }
};

// Builds a frame that can be computed again from its number, so nothing sent has to be stored. The
// length is 1 to 200 bytes: seq 3 with salt 5 gives 1 + (111 + 5) % 200 = 117 bytes, running 3, 8,
// 13 and so on.
std::vector<uint8_t> frameBytes(uint32_t seq, uint32_t salt) {
    std::vector<uint8_t> v(1 + (seq * 37 + salt) % 200);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(seq + i * salt);
    v[0] = uint8_t(seq);
    return v;
}

} // namespace

TEST_F(L2Test, StartAssignsTheDChannelResourceAndTheProfileWords) {
    uint8_t d = l2_line_d_id(0);
    EXPECT_EQ(d, 0x01);
    uint16_t kind = 0;
    // Starts at 9 so that the 0 expected below must have been written by BGetResource.
    uint8_t ch = 9;
    ASSERT_TRUE(BGetResource(d, &kind, &ch));
    EXPECT_EQ(kind, kBchKindD);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(provider().inits, 1u);
    // Masks first, so every bit of 0x1F4F has to be set while other bits of the word may have
    // either value.
    EXPECT_EQ(stack_profile[PROFILE_B2] & 0x1F4F, 0x1F4Fu);
    EXPECT_TRUE(stack_profile[PROFILE_PRIV_OPTIONS2] & 0x20);
    EXPECT_TRUE(traced("manufacturer features: 0x"));
    EXPECT_EQ(l2_manager.free_at_init, kMsgPoolChunks);
}

TEST_F(L2Test, TenThousandFramesEachWayAcrossTwoJoinedResources) {
    uint8_t a = newResource(), b = newResource(16, 2);
    // Joined channels feed each other: what goes out on a comes in on b and the reverse.
    ASSERT_TRUE(softtest::softChannelJoin(&provider(), a, b));
    Upper ua, ub;
    ASSERT_NE(assign(ua, a), nullptr);
    ASSERT_NE(assign(ub, b), nullptr);
    // Taken after both assignments, so chunks they may hold are already out of the count and the
    // comparison at the end sees only what the traffic left behind.
    uint32_t freeAtStart = msg_free_count();
    const uint32_t kFrames = 10000;
    uint32_t sentA = 0, sentB = 0;
    int passes = 0;
    // The limit on passes turns a stalled flow into a failed size check below instead of a test
    // that never ends.
    while ((ua.got.size() < kFrames || ub.got.size() < kFrames) && passes < 200000) {
        while (sentA < kFrames && ua.send(frameBytes(sentA, 3))) ++sentA;
        while (sentB < kFrames && ub.send(frameBytes(sentB, 5))) ++sentB;
        if (ua.l2->flow_stopped && ua.flowReady) ua.flowReady = 0;
        if (ub.l2->flow_stopped && ub.flowReady) ub.flowReady = 0;
        pass();
        ++passes;
    }
    // The sizes are asserted first because the loop below indexes both vectors up to kFrames.
    ASSERT_EQ(ub.got.size(), kFrames);
    ASSERT_EQ(ua.got.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        // Salt 3 marks the frames of a and salt 5 those of b. A frame that came back to its own
        // sender, was lost or changed places would not match.
        ASSERT_EQ(ub.got[i], frameBytes(i, 3)) << i;
        ASSERT_EQ(ua.got[i], frameBytes(i, 5)) << i;
    }
    // One more pass lets the service loop take the completions of the last frames before
    // outstanding is expected to be 0.
    pass();
    EXPECT_EQ(ua.l2->outstanding, 0);
    EXPECT_EQ(ub.l2->outstanding, 0);
    EXPECT_EQ(ua.l2->tx_frames, kFrames);
    EXPECT_EQ(ua.l2->rx_frames, kFrames);
    // The manager adds up all B channel instances, hence the frames of both directions, while the
    // counters above belong to one instance.
    EXPECT_EQ(l2_manager.b.tx_frames, 2 * kFrames);
    BchStatistics st{};
    ASSERT_TRUE(BGetStatistics(a, &st));
    EXPECT_EQ(st.tx_frames, kFrames);
    EXPECT_EQ(st.rx_frames, kFrames);
    EXPECT_EQ(msg_free_count(), freeAtStart);
}

TEST_F(L2Test, TheLayerAboveStopsAtTheBudgetAndResumesBelowTheThreshold) {
    uint8_t a = newResource();
    Upper u;
    ASSERT_NE(assign(u, a), nullptr);
    EXPECT_EQ(u.l2->tx_budget, 3000);
    EXPECT_EQ(u.l2->flow_threshold, 2500);
    // With the line stopped the provider keeps each frame it is given, so no completion lowers
    // outstanding.
    provider().lineRunning = false;
    std::vector<uint8_t> frame(400, 0x42);
    int queued = 0;
    while (u.send(frame)) ++queued;
    EXPECT_TRUE(u.l2->flow_stopped);
    // Each frame weighs 400 + 128 = 528. After five the load is 2640, not over 3000, so a sixth is
    // taken.
    EXPECT_EQ(queued, 6); // 6 x 528 = 3168 is over 3000 before the 7th
    pass();
    EXPECT_EQ(u.flowReady, 0);
    // The pass only moves the load from the request queue to the provider, 3168 in all, so the
    // layer above must not be told to resume yet.
    EXPECT_GE(u.l2->outstanding, 3000);
    provider().lineRunning = true;
    // Two completed frames are enough to get below the threshold: 3168 - 2 x 528 = 2112, under
    // 2500. The loop ends at the first flow ready event.
    for (int i = 0; i < 10 && !u.flowReady; ++i) pass();
    EXPECT_EQ(u.flowReady, 1);
    EXPECT_FALSE(u.l2->flow_stopped);
    EXPECT_LT(u.l2->outstanding, u.l2->flow_threshold);
}

TEST_F(L2Test, AssignConfigurationTable) {
    for (uint8_t code : {1, 4, 8, 12}) softtest::rawL2Install(code);
    struct Case {
        const char* name;
        uint8_t code;
        std::vector<uint8_t> cfg; // with its length byte
        uint16_t max;
        uint8_t a, b, modulo, window, xid;
    };
    // The first two bytes after the length byte of the code 1 rows are the frame length, low byte
    // first: 0x00, 0x04 gives 1024. For code 6 they are the two addresses, and 0x43 is kept as
    // 0x40. A value that is out of range leaves the default of that one field in place, so the
    // other fields of the same row still count.
    const Case cases[] = {
        {"LAPD without configuration", 6, {0}, 270, 0, 1, 7, 7, 0},
        {"LAPD addresses, modulo and window", 6, {4, 0x43, 0x05, 127, 3}, 270, 0x40, 0x05, 127, 3, 0},
        {"LAPD window above the modulo is ignored", 6, {4, 0, 1, 7, 9}, 270, 0, 1, 7, 7, 0},
        {"LAPD window 0 is ignored", 6, {4, 0, 1, 7, 0}, 270, 0, 1, 7, 7, 0},
        {"LAPD modulo 5 is ignored", 6, {3, 0, 1, 5}, 270, 0, 1, 7, 7, 0},
        {"X.75 frame length and addresses", 1, {6, 0x00, 0x04, 1, 3, 127, 20}, 1024, 1, 3, 127, 20, 0},
        {"X.75 zero addresses keep the defaults", 1, {4, 0x00, 0x01, 0, 0}, 256, 3, 1, 7, 7, 0},
        {"station id of four bytes", 1, {14, 0, 8, 0, 0, 0, 0, 6, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4}, 2048, 3, 1, 7, 7,
         4},
        {"station id too long for the configuration", 1, {12, 0, 8, 0, 0, 0, 0, 6, 0, 0, 0, 0xA1, 0xA2}, 2048, 3, 1,
         7, 7, 0},
        {"code 12 takes no station id", 12, {14, 0, 8, 0, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3, 4}, 2048, 3, 1, 7, 7, 0},
        {"SDLC without address", 4, {2, 0, 1}, 256, 0xC1, 1, 7, 7, 0},
        {"V.120 without address", 8, {0}, 2140, 0, 1, 7, 7, 0},
    };
    // All rows use this one resource, which works because each instance is released before the
    // next row assigns again.
    uint8_t id = newResource();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upper u;
        L2Instance* l2 = assign(u, id, c.code, c.cfg.data());
        ASSERT_NE(l2, nullptr);
        EXPECT_EQ(l2->max_frame, c.max);
        EXPECT_EQ(l2->addr_a, c.a);
        EXPECT_EQ(l2->addr_b, c.b);
        EXPECT_EQ(l2->modulo, c.modulo);
        EXPECT_EQ(l2->window, c.window);
        EXPECT_EQ(l2->xid_len, c.xid);
        // The bytes are looked at only for the row that yields an Id. In the row cut short after
        // 0xA2 the length is 0, not 2: a part of an Id is not taken.
        if (c.xid == 4) {
            EXPECT_EQ(l2->xid_data[0], 0xA1);
        }
        B2Release(l2);
    }
}

TEST_F(L2Test, FlowBudgetTable) {
    softtest::rawL2Install(1);
    struct Case {
        const char* name;
        uint32_t freeAtInit;
        uint8_t code, kind;
        uint16_t budget, threshold;
    };
    // The threshold is 500 below the budget in each row. The large budget needs everything at
    // once: code 1, kind 1 and a large pool; changing any one of them falls back to 3000.
    const Case cases[] = {
        {"2000 chunks, kind 1", 2000, 1, 1, 15760, 15260},
        {"2000 chunks, kind 2", 2000, 1, 2, 3000, 2500},
        {"2000 chunks, kind 5", 2000, 1, 5, 3000, 2500},
        {"transparent", 2000, 3, 1, 3000, 2500},
        {"a small pool", 300, 1, 1, 3000, 2500},
    };
    uint8_t id = newResource();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the free count recorded at start, which the assignment uses to size the
        // budget, so the small pool row needs no chunks taken away.
        l2_manager.free_at_init = c.freeAtInit;
        Upper u;
        L2Instance* l2 = assign(u, id, c.code, nullptr, c.kind);
        ASSERT_NE(l2, nullptr);
        EXPECT_EQ(l2->tx_budget, c.budget);
        EXPECT_EQ(l2->flow_threshold, c.threshold);
        if (c.code == 1) {
            EXPECT_EQ(l2->t1_ticks, 151);
        }
        B2Release(l2);
    }
    EXPECT_TRUE(traced("Assign L2:1 L3:1 free:"));
    EXPECT_TRUE(traced("l:2140 d:15760 fc:15760/15260"));
}

TEST_F(L2Test, HeldQueueTable) {
    struct Case {
        const char* name;
        uint8_t heldCode;    // code of the held messages
        uint16_t heldLength; // ten of them
        uint8_t newCode;
        uint16_t heldAfter;
        int countAfter;
    };
    // Each held message weighs its length plus 128. Ten of 162 make 2900, and 328 more would be
    // 3228; dropping one old data message of 290 leaves 2610, and 2938 fits. Non-data messages are
    // not dropped to make room: 2900 of them still let the new one in, at 3100 a data message is
    // refused, and a non-data message is queued regardless.
    const Case cases[] = {
        {"2900 in data: the oldest go until 200 more fit", DL_DATA, 162, DL_DATA, 2610 + 328, 10},
        {"2900 in non-data: the data message is still queued", DL_CONTROL, 162, DL_DATA, 3228, 11},
        {"3100 in non-data: a data message is dropped", DL_CONTROL, 182, DL_DATA, 3100, 10},
        {"3100 in non-data: a non-data message is queued", DL_CONTROL, 182, DL_CONTROL, 3428, 11},
    };
    uint8_t id = newResource();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upper u;
        L2Instance* l2 = assign(u, id);
        ASSERT_NE(l2, nullptr);
        std::vector<uint8_t> held(c.heldLength, 1), fresh(200, 2);
        for (int i = 0; i < 10; ++i) l2_hold_ind(l2, c.heldCode, held.data(), c.heldLength);
        l2_hold_ind(l2, c.newCode, fresh.data(), 200);
        EXPECT_EQ(l2->held_bytes, c.heldAfter);
        int n = 0;
        for (MsgBuf* m = l2->held_queue.head; m; m = m->next_msg) ++n;
        EXPECT_EQ(n, c.countAfter);
        // Hands up what was held; the callback empties the queue, so the number of messages
        // received must match the number counted in it.
        l2_release_held(l2);
        EXPECT_EQ(u.got.size(), size_t(c.countAfter));
        B2Release(l2);
    }
}

// Link-state indications that find the pool empty are kept and go up, in
// order and before anything later of the instance, once chunks are free:
// at the next indication or data, or at the pump's next cycle. A full record
// keeps the newest in place of the last; a released instance drops them.
TEST_F(L2Test, IndicationsTheEmptyPoolHeldBackGoUpInOrderLater) {
    uint8_t id = newResource();
    softtest::PoolHold pool;
    const std::vector<uint8_t> data = {7, 8, 9};
    {
        SCOPED_TRACE("kept, then the pump hands them up before held data");
        Upper u;
        L2Instance* l2 = assign(u, id);
        ASSERT_NE(l2, nullptr);
        // Queued while chunks are still free, so this message already has its storage when the
        // pool is emptied.
        l2_hold_ind(l2, DL_DATA, data.data(), 3);
        pool.take();
        l2_indicate(l2, DL_ESTABLISH, 1);
        l2_indicate(l2, DL_RELEASE, 9);
        // Must hand up nothing: the data is ready, but the two indications before the pool
        // recovered would otherwise be overtaken by it.
        l2_release_held(l2);
        // Data is refused, not kept, when there is no chunk; the false return is how the caller
        // learns of it.
        EXPECT_FALSE(l2_indicate_data(l2, DL_DATA, data.data(), 3));
        EXPECT_TRUE(u.codes.empty());
        pool.give();
        pass();
        ASSERT_EQ(u.codes.size(), 3u);
        EXPECT_EQ(u.codes[0], DL_ESTABLISH);
        EXPECT_EQ(u.codes[1], DL_RELEASE);
        EXPECT_EQ(u.codes[2], DL_DATA);
        // Only the two link states are without data, so params has two entries for three messages.
        EXPECT_EQ(u.params, (std::vector<uint16_t>{1, 9}));
        EXPECT_EQ(u.got[2], data);
        EXPECT_EQ(l2->kept_count, 0);
        B2Release(l2);
    }
    {
        SCOPED_TRACE("the next indication hands the kept ones up first; a full record makes room");
        Upper u;
        L2Instance* l2 = assign(u, id);
        ASSERT_NE(l2, nullptr);
        pool.take();
        l2_indicate(l2, DL_RELEASE, 8);
        l2_indicate(l2, DL_ESTABLISH, 0);
        l2_indicate(l2, DL_RELEASE, 9);
        l2_indicate(l2, DL_ESTABLISH, 0);
        l2_indicate(l2, DL_RELEASE, 10); // with the establishment before it, back to released: both go
        // The record holds release 8, establish 0 and release 9. The second establish 0 was kept
        // for a moment, then cancelled out with release 10, since the link ends in the state
        // release 9 already reported.
        EXPECT_EQ(l2->kept_count, 3);
        l2_indicate(l2, DL_ESTABLISH, 2);
        l2_indicate(l2, DL_ESTABLISH, 3); // the newer takes the last one's place
        l2_indicate(l2, DL_DATA_SENT, 0); // not a link state: lost with the pool empty
        // Establish 2 filled the fourth and last place and establish 3 replaced it, so the count
        // does not grow. The params below show 3 and not 2.
        EXPECT_EQ(l2->kept_count, 4);
        EXPECT_TRUE(u.codes.empty());
        pool.give();
        const uint8_t bytes[2] = {1, 2};
        // This indication carries two bytes and comes fifth, behind the four kept ones; having
        // data, it leaves no entry in params.
        l2_indicate_state(l2, DL_RELEASE, bytes, 2);
        EXPECT_EQ(u.codes, (std::vector<uint8_t>{DL_RELEASE, DL_ESTABLISH, DL_RELEASE, DL_ESTABLISH, DL_RELEASE}));
        EXPECT_EQ(u.params, (std::vector<uint16_t>{8, 0, 9, 3}));
        EXPECT_EQ(u.got[4], (std::vector<uint8_t>{1, 2}));
        B2Release(l2);
    }
    {
        SCOPED_TRACE("a released instance drops them");
        Upper u;
        L2Instance* l2 = assign(u, id);
        ASSERT_NE(l2, nullptr);
        pool.take();
        l2_indicate(l2, DL_RELEASE, 9);
        B2Release(l2);
        pool.give();
        Upper v;
        // The new instance must be the very slot just released. Otherwise a leftover record would
        // sit elsewhere and the checks below would pass without proving anything.
        ASSERT_EQ(assign(v, id), l2);
        pass();
        EXPECT_TRUE(u.codes.empty());
        EXPECT_TRUE(v.codes.empty());
        B2Release(l2);
    }
}

TEST_F(L2Test, ReleaseWithFramesInTheProviderAbortsThem) {
    uint8_t id = newResource();
    Upper u;
    L2Instance* l2 = assign(u, id);
    uint32_t freeAtStart = msg_free_count();
    provider().lineRunning = false;
    std::vector<uint8_t> frame(300, 9);
    for (int i = 0; i < 3; ++i) u.send(frame);
    pass();
    softtest::SoftChannel* ch = softtest::softChannelOf(&provider(), id);
    ASSERT_EQ(ch->tx.size(), 3u);
    // Three frames of 300 + 128 = 428 bytes are with the provider and none has completed.
    EXPECT_EQ(l2->outstanding, 3 * 428);
    B2Release(l2);
    EXPECT_TRUE(ch->tx.empty());
    EXPECT_GE(ch->aborts, 1u);
    EXPECT_EQ(l2->outstanding, 0);
    EXPECT_EQ(msg_free_count(), freeAtStart);
    clearRecords();
    // Releasing an instance that is not in use only logs. It is number 1 because layer 3's data
    // link has number 0.
    B2Release(l2);
    EXPECT_EQ(countLines(records(), "B2Release FATAL L2 1 not in use"), 1);
}

// A link on the D channel shares it with layer 3's links: its release
// withdraws its own frames from the channel and leaves the others' there.
TEST_F(L2Test, ReleaseOfADChannelLinkWithdrawsOnlyItsOwnFrames) {
    const uint8_t d = l2_line_d_id(0);
    softtest::SoftChannel* ch = softtest::softChannelOf(&provider(), d);
    ASSERT_NE(ch, nullptr);
    Upper x;
    x.l2 = D2Assign(0, &x.queue, Upper::callback, &x, 64, 3, 1, 1);
    ASSERT_NE(x.l2, nullptr);
    provider().lineRunning = false;
    const uint32_t freeAtStart = msg_free_count();
    // The D channel may already hold frames of layer 3, so the checks below count from here, not
    // from zero.
    const size_t before = ch->tx.size();
    // Goes straight to BTransmit with a two byte header and the message as its continuation,
    // leaving out the link, so the test decides which link a frame seems to come from.
    auto handDown = [&](uint8_t tag) {
        const uint8_t bytes[3] = {tag, 1, 2};
        MsgBuf* m = msg_from_bytes(bytes, sizeof bytes, nullptr, 0);
        uint8_t header[2] = {0, 0};
        BTransmit(d, header, m);
        return m;
    };
    // Another link's frame, then one of the releasing link's, both still
    // held by the channel.
    MsgBuf* others = handDown(1);
    MsgBuf* own = handDown(2);
    // Puts the second frame on the link's send queue and sets outstanding to its load, 3 + 128, by
    // hand. That is the state in which a release finds frames the link itself has sent.
    msg_queue_append(own, &x.l2->send_queue);
    x.l2->outstanding = 3 + kL2MessageOverhead;
    ASSERT_EQ(ch->tx.size(), before + 2);
    B2Release(x.l2);
    ASSERT_EQ(ch->tx.size(), before + 1);
    EXPECT_EQ(ch->tx.back().cont, others);
    EXPECT_EQ(msg_code(others), 1);
    EXPECT_EQ(x.l2->outstanding, 0);
    // The channel still refers to this message. It has to be withdrawn before the free, or the
    // channel would be left with a pointer to a freed chunk.
    BAbort(d, others);
    msg_free(others);
    EXPECT_EQ(msg_free_count(), freeAtStart);
}

TEST_F(L2Test, AssignRefusals) {
    uint8_t id = newResource();
    clearRecords();
    for (uint8_t code : {0, 11, 16}) {
        Upper u;
        EXPECT_EQ(assign(u, id, code), nullptr);
        EXPECT_TRUE(traced("Layer 2 unknown Protocol " + std::to_string(code)));
    }
    // A refused protocol code must leave no instance behind: number 1 is still free after three
    // refusals.
    EXPECT_EQ(l2_manager.in_use[1], 0); // 0 is layer 3's data link
    // One instance is the data link of layer 3: eleven more fit.
    std::vector<std::unique_ptr<Upper>> ups;
    for (int i = 0; i < 11; ++i) {
        // Each Upper is allocated on its own because its instance keeps pointers to it; stored by
        // value they would move when the vector grows.
        ups.push_back(std::make_unique<Upper>());
        ASSERT_NE(assign(*ups.back(), id), nullptr);
    }
    Upper extra;
    EXPECT_EQ(assign(extra, id), nullptr);
    EXPECT_EQ(countLines(records(), "B2Assign FATAL L2's exhaustet"), 1);
    // The D channel assignment draws on the same twelve instances, so it is refused as well, with
    // its own log line.
    EXPECT_EQ(D2Assign(0, &extra.queue, Upper::callback, &extra, 0, 1, 1, 0), nullptr);
    EXPECT_EQ(countLines(records(), "D2Assign FATAL L2's exhaustet"), 1);
    for (auto& u : ups) B2Release(u->l2);
    // An X.25 link on the D channel refuses a TEI already taken.
    Upper x, y;
    x.l2 = D2Assign(0, &x.queue, Upper::callback, &x, 64, 3, 1, 1);
    ASSERT_NE(x.l2, nullptr);
    EXPECT_EQ(x.l2->d_channel, 1);
    EXPECT_EQ(x.l2->max_frame, 260);
    EXPECT_EQ(x.l2->modulo, 127);
    // Same port and TEI 3 as x, which is still assigned.
    EXPECT_EQ(D2Assign(0, &y.queue, Upper::callback, &y, 64, 3, 1, 1), nullptr);
    EXPECT_TRUE(traced("D2Assign - X.25 requested TEI(3) already in use"));
    B2Release(x.l2);
    EXPECT_EQ(D2Assign(1, &y.queue, Upper::callback, &y, 64, 3, 1, 1), nullptr);
    EXPECT_TRUE(traced("D2Assign FATAL d_id=01, port=1"));
}

TEST_F(L2Test, BulkMemoryIsCarvedInEightByteSteps) {
    init_bulk_buffers(2, 4096, 0, 0);
    // The size goes in as the wish and comes back as what was given: 100 asked for returns a whole
    // buffer of 4096.
    uint32_t size = 100;
    void* buf = alloc_bulk_buffer(&size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 4096u);
    uint32_t none = 1;
    alloc_bulk_buffer(&none);
    // The second buffer went to the call above, so the third request gets null and its size is set
    // to 0.
    EXPECT_EQ(alloc_bulk_buffer(&none), nullptr);
    EXPECT_EQ(none, 0u);
    Upper u;
    L2Instance* l2 = assign(u, newResource());
    l2->bulk_begin = l2->bulk_next = static_cast<uint8_t*>(buf);
    l2->bulk_size = 64;
    // 13 is rounded up to 16, which leaves 64 - 16 = 48.
    void* a = getMEM(l2, "window", 13);
    EXPECT_EQ(a, buf);
    EXPECT_EQ(l2->bulk_size, 48u);
    EXPECT_EQ(getMEM(l2, "too much", 49), nullptr);
    EXPECT_EQ(l2->bulk_size, 48u);
    // An exact fit uses up the memory and sets bulk_next to null, after which even one byte is
    // refused.
    EXPECT_NE(getMEM(l2, "rest", 48), nullptr);
    EXPECT_EQ(l2->bulk_next, nullptr);
    EXPECT_EQ(getMEM(l2, "empty", 1), nullptr);
    EXPECT_TRUE(traced("memory request failed"));
    free_bulk_buffer(buf);
    // A freed buffer still counts as valid; the pointer that unlock_bulk_buffer returns does not.
    EXPECT_TRUE(bulk_buffer_valid(buf));
    EXPECT_FALSE(bulk_buffer_valid(unlock_bulk_buffer(buf)));
    B2Release(l2);
}

// ---- channel resources ------------------------------------------------------------------------

TEST_F(L2Test, ResourceAssignTable) {
    // The D channel holds slot 1: four more, then the sixth is refused quietly.
    std::vector<uint8_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(newResource(16, uint8_t(1 + i % 2)));
    uint8_t sixth = CREATEID(0);
    clearRecords();
    EXPECT_FALSE(BAssign(sixth, 16, 1, 2140, nullptr, nullptr, nullptr));
    EXPECT_FALSE(traced("BAssign"));
    // Kind 2 needs no resource and takes no slot.
    EXPECT_TRUE(BAssign(sixth, kBchKindNone, 1, 0, nullptr, nullptr, nullptr));
    uint16_t kind;
    uint8_t ch;
    EXPECT_FALSE(BGetResource(sixth, &kind, &ch));
    EXPECT_EQ(BCheck(sixth), 0);
    for (uint8_t id : ids) BRelease(id);

    // A refusing provider falls through to the next; none accepting is logged.
    softtest::SoftProvider second;
    softtest::softProviderRegister(&second);
    provider().refuse = true;
    uint8_t id = CREATEID(0);
    EXPECT_TRUE(BAssign(id, 16, 1, 2140, nullptr, nullptr, nullptr));
    // With the first provider refusing, the same request ends up at the second one.
    EXPECT_EQ(bch_provider_channel(id)->provider_ctx, &second);
    BRelease(id);
    second.refuse = true;
    clearRecords();
    EXPECT_FALSE(BAssign(id, 0x10, 2, 2140, nullptr, nullptr, nullptr));
    char line[64];
    // The Id is only known at run time, so the expected line is formatted with it; kind 0x10 is
    // printed as 0010.
    std::snprintf(line, sizeof line, "BAssign resource unavailable %02x 0010 2 2140", unsigned(id));
    EXPECT_EQ(countLines(records(), line), 1);
    EXPECT_FALSE(BGetResource(id, &kind, &ch));
    provider().refuse = false;
}

TEST_F(L2Test, ReceiveGoesRoundTheSlots) {
    uint8_t a = newResource(), b = newResource(16, 2);
    softtest::softChannelReceive(&provider(), a, {1});
    softtest::softChannelReceive(&provider(), a, {2});
    softtest::softChannelReceive(&provider(), b, {3});
    softtest::softChannelIndicate(&provider(), b, {4});
    std::vector<uint8_t> order;
    // Four frames are waiting, so the fifth call must find nothing. That call returns 0 and leaves
    // frame null, which ends the loop.
    for (int i = 0; i < 5; ++i) {
        uint8_t* frame = nullptr;
        uint8_t id = 0, chn = 0;
        uint8_t r = BReceive(&frame, &id, &chn);
        if (!frame) {
            EXPECT_EQ(r, 0);
            break;
        }
        // The payload follows a two byte word, so the tag is the third byte.
        order.push_back(frame[2]);
        bch_set_frame_word(frame, 0);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3, 4}));
    BchStatistics st{};
    BGetStatistics(b, &st);
    EXPECT_EQ(st.rx_frames, 1u); // the indication is not counted
    EXPECT_EQ(provider().posts > 0, true);
}

TEST_F(L2Test, ControlPresets) {
    uint8_t id = newResource();
    uint8_t empty[1] = {0};
    uint8_t known[3] = {2, 1, 0};
    uint8_t unknown[3] = {2, 9, 0};
    uint8_t mode[3] = {1, 0, 2};
    // No resource has the Id 0x77, which gives 3. An empty request and one the provider accepts
    // both give 255, one it does not know gives 6, and a provider without a control function gives
    // 7.
    EXPECT_EQ(BControl(0x77, known, nullptr), 3);
    EXPECT_EQ(BControl(id, empty, nullptr), 255);
    EXPECT_EQ(BControl(id, known, mode), 255);
    uint8_t bch = 0;
    BGetBChannel(id, &bch);
    // The resource was created on channel 1; the 2 comes from the mode bytes of the call above.
    EXPECT_EQ(bch, 2);
    EXPECT_EQ(BControl(id, unknown, nullptr), 6);
    // A copy of the operations without control stands in for a moment. It lives on this stack
    // frame, so the saved pointer has to go back before the test ends.
    ChannelOps noControl = *bch_provider_channel(id)->ops;
    const ChannelOps* saved = bch_provider_channel(id)->ops;
    noControl.control = nullptr;
    bch_provider_channel(id)->ops = &noControl;
    EXPECT_EQ(BControl(id, known, nullptr), 7);
    EXPECT_EQ(BControl(id, empty, nullptr), 255);
    bch_provider_channel(id)->ops = saved;
    // A DL_CONTROL request in the transmit path reaches the provider and is
    // not counted as a frame.
    Upper u;
    assign(u, id);
    u.send({5, 1, 2}, DL_CONTROL);
    pass();
    pass();
    softtest::SoftChannel* c = softtest::softChannelOf(&provider(), id);
    ASSERT_EQ(c->controls.size(), 3u);
    EXPECT_EQ(c->controls.back(), (std::vector<uint8_t>{5, 1, 2}));
    BchStatistics st{};
    BGetStatistics(id, &st);
    EXPECT_EQ(st.tx_frames, 0u);
    EXPECT_EQ(u.l2->outstanding, 0);
}

TEST_F(L2Test, ChannelUseTable) {
    EXPECT_EQ(bch_alloc(0), 1);
    EXPECT_EQ(bch_state(1), 1);
    EXPECT_EQ(bch_alloc(0x40), 2);
    EXPECT_EQ(bch_state(2), 0x40);
    EXPECT_EQ(bch_alloc(0), 0);
    // The state is a use count with flags on top: the reserved channel 2 goes from 0x40 to 0x41.
    // The argument 0x82 means channel 2 and adds flag 0x80, giving 0xC2. 7 is not a channel and
    // comes back unchanged.
    EXPECT_EQ(bch_use(2), 0x41);
    EXPECT_EQ(bch_use(0x82), 0xC2);
    EXPECT_EQ(bch_use(7), 7);
    bch_release(2);
    EXPECT_EQ(bch_state(2), 0xC1);
    bch_release(2);
    // When the count reaches zero the flags go too, so the channel is completely free again.
    EXPECT_EQ(bch_state(2), 0);
    EXPECT_EQ(bch_state(9), 0);
    // Reserved channel 2 (flag 0x40, count below 8), no resource switched to it.
    bch_use(0x42);
    EXPECT_EQ(bch_find_reserved(), 2);
    bch_release(2);
    EXPECT_EQ(bch_find_reserved(), 0);
    bch_release(1);
    EXPECT_EQ(bch_state(1), 0);
}
