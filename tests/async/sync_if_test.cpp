// The async/sync conversion layer over the recording lower layer: framing
// choice, conversion in both directions, framing detection of incoming
// synchronous calls, link parameters and the hand-back of blocks.
#include "tests/async/async_layer_fixture.h"
#include "tests/async/trace_capture.h"

namespace {

const Bytes kLcpReq = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0E, 0x02, 0x06,
                       0x00, 0x0A, 0x00, 0x00, 0x05, 0x06, 0x12, 0x34, 0x56, 0x78};

TEST_F(AsyncLayerTest, BadLineIdsAnswerOne) {
    IalListenParam rec{};
    rec.cb = top.cb();
    EXPECT_EQ(async->IfListen(0x220000, &rec), 1u);
    EXPECT_EQ(async->IfListen(MakeLineID(0, 2), &rec), 1u);
    EXPECT_EQ(async->IfListen(MakeLineID(5, 0), &rec), 1u);
    ConfigRequest req{CONFIG_NETWORK_ADDRESS};
    EXPECT_EQ(async->IfConfig(0x220000, &req), 1u);
    EXPECT_TRUE(lower->calls.empty());
}

TEST_F(AsyncLayerTest, RecordsComeBackUnchanged) {
    IalListenParam rec{};
    rec.cb = top.cb(0x08000080);
    rec.listenCaps = 3;
    IalListenParam before = rec;
    ASSERT_EQ(async->IfListen(MakeLineID(0, 0), &rec), 0u);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    // What went down carried the layer's own handler and the caller's mask.
    auto calls = lower->callsOf(RecordingLayer::Entry::Listen);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cb.cbHandler, &asyncCbHandler);
    EXPECT_EQ(calls[0].cb.eventMask, 0x08000080u);

    IalDialParam dial{};
    dial.cb = top.cb(0x08007700);
    dial.attr.bearerCaps = ISDN_BC_DATA;
    dial.attr.protocol = ISDN_PROTO_HDLC_SYNC;
    lower->queueResult(RecordingLayer::Entry::Dial, 2); // refused below: record restored as well
    IalDialParam dialBefore = dial;
    EXPECT_EQ(async->IfDial(MakeLineID(0, 1), &dial), 2u);
    EXPECT_EQ(std::memcmp(&dial, &dialBefore, sizeof dial), 0);
    EXPECT_EQ(line(1).state, ASYNC_LINK_IDLE);
    ASSERT_EQ(async->IfDial(MakeLineID(0, 1), &dial), 0u);
    EXPECT_EQ(std::memcmp(&dial, &dialBefore, sizeof dial), 0);
    auto dials = lower->callsOf(RecordingLayer::Entry::Dial);
    EXPECT_EQ(dials.back().cb.eventMask, 0x08007700u | ISDN_EVENT_DIALING);
}

// A dial that the layer below refuses (no idle channel while a call is being
// offered) leaves the line listening as before: the next ring reaches the
// layer above instead of being ignored under the refused dial's event mask.
TEST_F(AsyncLayerTest, RefusedDialKeepsTheListenRecord) {
    listen(0);
    IalDialParam dial{};
    dial.cb = top.cb(0x0800770C); // no RING in the mask of the dial
    dial.attr.bearerCaps = ISDN_BC_DATA;
    dial.attr.protocol = ISDN_PROTO_HDLC_SYNC;
    isdnNumberSet(&dial.number, "4711", nullptr);
    lower->queueResult(RecordingLayer::Entry::Dial, 1);
    ASSERT_EQ(async->IfDial(MakeLineID(0, 0), &dial), 1u);
    ASSERT_EQ(line(0).state, ASYNC_LINK_IDLE);

    connAttr attr{0, ISDN_SPEED(27), ISDN_SPEED(27), ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}};
    lower->ring(0, attr, "4711", "0815");
    lower->pump();
    EXPECT_EQ(top.count(ISDN_EVENT_RING), 1u);
    EXPECT_EQ(line(0).state, ASYNC_LINK_OFFERING);
}

TEST_F(AsyncLayerTest, DisablingListenPassesTheEmptyRecord) {
    IalListenParam rec{};
    ASSERT_EQ(async->IfListen(MakeLineID(0, 0), &rec), 0u);
    auto calls = lower->callsOf(RecordingLayer::Entry::Listen);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cb.cbHandler, nullptr);
    EXPECT_EQ(calls[0].cb.eventMask, 0u);
}

TEST_F(AsyncLayerTest, FramingChosenAtDialAndAccept) {
    struct Case {
        uint32_t bearer;
        uint32_t protocol;
        uint32_t dialMode;
        uint32_t acceptMode;
    } cases[] = {
        {ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 2, 0},
        {ISDN_BC_DATA, ISDN_PROTO_HDLC, 3, 3},
        {ISDN_BC_MODEM, ISDN_PROTO_V90, 3, 3},
        {ISDN_BC_V110, ISDN_PROTO_HDLC_SYNC, 2, 0},
        {ISDN_BC_GSM, ISDN_PROTO_GSM, 3, 3},
        {ISDN_BC_V120, ISDN_PROTO_HDLC_SYNC, 2, 0},
        {ISDN_BC_VOICE, ISDN_PROTO_SPEECH_TRANSPARENT, 2, 1},
        {ISDN_BC_VOICE, ISDN_PROTO_SPEECH, 1, 1},
        {ISDN_BC_FAX3, ISDN_PROTO_FAX3, 1, 1},
    };
    for (const auto& c : cases) {
        IalDialParam dial{};
        dial.cb = top.cb();
        dial.attr.bearerCaps = c.bearer;
        dial.attr.protocol = c.protocol;
        ASSERT_EQ(async->IfDial(MakeLineID(0, 0), &dial), 0u);
        EXPECT_EQ(line(0).framing, c.dialMode) << std::hex << c.bearer << "/" << c.protocol;
        lower->hangUp(0);
        lower->pump();
        ASSERT_EQ(line(0).state, ASYNC_LINK_IDLE);

        listen(1);
        connAttr attr{0, 0, 0, c.bearer, c.protocol, {0, 0, 0}};
        lower->ring(1, attr);
        lower->pump();
        IalAcceptParam acc{};
        acc.cb = top.cb();
        acc.attr = attr;
        ASSERT_EQ(async->IfAccept(MakeLineID(0, 1), &acc), 0u);
        EXPECT_EQ(line(1).framing, c.acceptMode) << std::hex << c.bearer << "/" << c.protocol;
        lower->hangUp(1);
        lower->pump();
    }
}

TEST_F(AsyncLayerTest, StateChecksOfTheCallEntries) {
    IalAcceptParam acc{};
    acc.cb = top.cb();
    EXPECT_EQ(async->IfAccept(MakeLineID(0, 0), &acc), 2u);
    IalDiscParam disc{};
    disc.cb = top.cb();
    EXPECT_EQ(async->IfDisc(MakeLineID(0, 0), &disc), 2u);
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    IalDialParam dial{};
    dial.cb = top.cb();
    EXPECT_EQ(async->IfDial(MakeLineID(0, 0), &dial), 2u);
    IalListenParam rec{};
    rec.cb = top.cb();
    EXPECT_EQ(async->IfListen(MakeLineID(0, 0), &rec), 2u);
    EXPECT_EQ(async->IfDisc(MakeLineID(0, 0), &disc), 0u);
    EXPECT_EQ(lower->callsOf(RecordingLayer::Entry::Disc).back().cb.cbHandler, &asyncCbHandler);
}

TEST_F(AsyncLayerTest, AnalogCallEncodesFramesIntoChunks) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lower->setAutoSendDone(false);
    SendBlock a(kLcpReq);
    Bytes big(1500);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i % 48); // many escapes
    big[0] = 0xFF;
    big[1] = 0x03;
    SendBlock b(big);
    ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
    ASSERT_EQ(async->IfSend(top.id, &b.desc), 0u); // queued behind the frame in progress
    // One chunk below at a time; the upper SEND_DONE only after a frame's last chunk.
    int guard = 0;
    while (lower->sendingCount(0) && guard++ < 20) {
        ASSERT_EQ(lower->sendingCount(0), 1u);
        lower->completeSend(0);
        lower->pump();
    }
    ASSERT_EQ(top.sendDone.size(), 2u);
    EXPECT_EQ(top.sendDone[0], &a.desc);
    EXPECT_EQ(top.sendDone[1], &b.desc);
    for (auto& c : lower->callsOf(RecordingLayer::Entry::Send)) {
        EXPECT_EQ(c.packet, &line(0).sendPkt); // the layer's own chunk, never an upper block
        EXPECT_LE(c.data.size(), ASYNC_CHUNK);
    }
    EXPECT_GT(lower->callsOf(RecordingLayer::Entry::Send).size(),
              2u); // the 1500-byte frame needed two chunks
    Bytes stream = wire();
    // The far end decodes the same frames (ACCM after connect: 0xFFFFFFFF).
    AsyncDecoder dec{};
    dec.state = ASYNC_DEC_HUNT;
    dec.checkFcs = 1;
    Bytes work(2140);
    dec.outStart = dec.out = work.data();
    dec.outCapacity = 2140;
    dec.in = stream.data();
    dec.inCount = static_cast<uint32_t>(stream.size());
    std::vector<Bytes> frames;
    while (dec.inCount) {
        uint32_t n = asyncImplode(&dec);
        if (n) {
            frames.emplace_back(work.begin(), work.begin() + n);
            dec.outStart = dec.out = work.data();
        }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], kLcpReq);
    EXPECT_EQ(frames[1], big);
    for (uint8_t x : stream) {
        if (x < 0x20) ADD_FAILURE() << "unescaped control character with ACCM 0xFFFFFFFF";
    }
}

TEST_F(AsyncLayerTest, V120ChunksCarryTheHeaderOctet) {
    outgoing(ISDN_BC_V120, ISDN_PROTO_HDLC);
    ASSERT_EQ(line(0).framing, ASYNC_FRAMING_ASYNC_PPP);
    lower->setAutoSendDone(false);
    Bytes body(400, 0x41);
    SendBlock a(body);
    ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
    int guard = 0;
    while (lower->sendingCount(0) && guard++ < 10) {
        lower->completeSend(0);
        lower->pump();
    }
    auto chunks = lower->sentData(0);
    ASSERT_GE(chunks.size(), 2u);
    Bytes stream;
    for (const auto& c : chunks) {
        EXPECT_LE(c.size(), ASYNC_CHUNK_V120);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c[0], ASYNC_V120_HEADER);
        stream.insert(stream.end(), c.begin() + 1, c.end());
    }
    EXPECT_EQ(stream, asyncFrame(body));
    EXPECT_EQ(top.sendDone.size(), 1u);
}

TEST_F(AsyncLayerTest, OutOfServiceEndsTheFrameAndReturnsTheBlock) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lower->setAutoSendDone(false);
    SendBlock a(Bytes(3000, 0x7E)); // several chunks
    SendBlock b(kLcpReq);
    ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
    ASSERT_EQ(async->IfSend(top.id, &b.desc), 0u);
    lower->completeSend(0, ISDN_CAUSE_OUT_OF_SERVICE);
    lower->pump();
    ASSERT_EQ(top.sendDone.size(), 1u);
    EXPECT_EQ(top.sendDone[0], &a.desc);
    EXPECT_EQ(top.sendDoneCause[0], ISDN_CAUSE_OUT_OF_SERVICE);
    EXPECT_EQ(lower->sendingCount(0), 0u); // nothing new started
    // The next frame starts afresh with the next send trigger (IDLE hands it back).
    lower->hangUp(0);
    lower->pump();
    ASSERT_EQ(top.sendDone.size(), 2u);
    EXPECT_EQ(top.sendDone[1], &b.desc);
    EXPECT_EQ(top.sendDoneCause[1], ISDN_CAUSE_SHUTDOWN);
}

TEST_F(AsyncLayerTest, RefusedLaterChunkNeverReachesTheUpperLayer) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lower->setAutoSendDone(false);
    SendBlock a(Bytes(3000, 0x11));
    SendBlock b(kLcpReq);
    ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
    ASSERT_EQ(async->IfSend(top.id, &b.desc), 0u);
    lower->queueResult(RecordingLayer::Entry::Send, 2); // the second chunk of a is refused
    lower->completeSend(0);
    lower->pump();
    ASSERT_GE(top.sendDone.size(), 1u);
    EXPECT_EQ(top.sendDone[0], &a.desc);
    EXPECT_EQ(top.sendDoneCause[0], ISDN_CAUSE_FAILURE);
    for (pktDesc* p : top.sendDone)
        EXPECT_NE(p, &line(0).sendPkt);
    // b went on as the next frame.
    int guard = 0;
    while (lower->sendingCount(0) && guard++ < 10) {
        lower->completeSend(0);
        lower->pump();
    }
    ASSERT_EQ(top.sendDone.size(), 2u);
    EXPECT_EQ(top.sendDone[1], &b.desc);
    EXPECT_EQ(top.sendDoneCause[1], ISDN_CAUSE_OK);
}

// A frame sent in three chunks: a chunk that failed on the way marks the
// whole frame failed, even when the chunks after it went out; the next frame
// starts clean.
TEST_F(AsyncLayerTest, FailedChunkFailsItsWholeFrame) {
    struct Case {
        uint32_t chunk[3];
        uint32_t frame;
    } cases[] = {
        {{ISDN_CAUSE_OK, ISDN_CAUSE_OK, ISDN_CAUSE_OK}, ISDN_CAUSE_OK},
        {{ISDN_CAUSE_FAILURE, ISDN_CAUSE_OK, ISDN_CAUSE_OK}, ISDN_CAUSE_FAILURE},
        {{ISDN_CAUSE_OK, ISDN_CAUSE_TIMEOUT, ISDN_CAUSE_OK}, ISDN_CAUSE_TIMEOUT},
        {{ISDN_CAUSE_FAILURE, ISDN_CAUSE_TIMEOUT, ISDN_CAUSE_OK}, ISDN_CAUSE_FAILURE},
        {{ISDN_CAUSE_OK, ISDN_CAUSE_OK, ISDN_CAUSE_FAILURE}, ISDN_CAUSE_FAILURE},
    };
    for (const auto& c : cases) {
        outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
        lower->setAutoSendDone(false);
        SendBlock a(Bytes(3000, 0x01)); // every byte escaped: three chunks
        SendBlock b(kLcpReq);
        ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
        ASSERT_EQ(async->IfSend(top.id, &b.desc), 0u);
        for (uint32_t cause : c.chunk) {
            ASSERT_EQ(top.sendDone.size(), 0u);
            ASSERT_EQ(lower->sendingCount(0), 1u);
            lower->completeSend(0, cause);
            lower->pump();
        }
        ASSERT_EQ(lower->sendingCount(0), 1u); // b's frame
        lower->completeSend(0);
        lower->pump();
        ASSERT_EQ(top.sendDone.size(), 2u);
        EXPECT_EQ(top.sendDone[0], &a.desc);
        EXPECT_EQ(top.sendDoneCause[0], c.frame) << std::hex << c.chunk[0] << " " << c.chunk[1];
        EXPECT_EQ(top.sendDone[1], &b.desc);
        EXPECT_EQ(top.sendDoneCause[1], ISDN_CAUSE_OK);
        lower->hangUp(0);
        lower->pump();
        top.sendDone.clear();
        top.sendDoneCause.clear();
    }
}

TEST_F(AsyncLayerTest, RefusedFirstChunkIsTheCallersResult) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lower->queueResult(RecordingLayer::Entry::Send, 2);
    SendBlock a(kLcpReq);
    EXPECT_EQ(async->IfSend(top.id, &a.desc), 2u);
    lower->pump();
    EXPECT_TRUE(top.sendDone.empty()); // the caller keeps its block
    EXPECT_EQ(line(0).sendQueue, nullptr);
    EXPECT_EQ(line(0).sendInProgress, nullptr);
}

// A synchronous line that still queues an older block (left by the drain
// after detection) and is refused for it: the older block goes up failed and
// the caller's own block is sent, once.
TEST_F(AsyncLayerTest, RefusedOlderBlockDoesNotHoldTheCallersBack) {
    incoming(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC);
    lend(2);
    lower->setAutoSendDone(false);
    SendBlock a(kLcpReq), b(kLcpReq), c(kLcpReq);
    ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
    ASSERT_EQ(async->IfSend(top.id, &b.desc), 0u);
    lower->queueResult(RecordingLayer::Entry::Send, 2); // the drain stops at a
    ASSERT_TRUE(lower->receive(0, kLcpReq));
    lower->pump();
    ASSERT_EQ(line(0).framing, ASYNC_FRAMING_SYNC_PPP);
    ASSERT_EQ(line(0).sendQueue, &b.desc);
    lower->queueResult(RecordingLayer::Entry::Send, 2); // b is refused at c's send
    EXPECT_EQ(async->IfSend(top.id, &c.desc), 0u);
    EXPECT_EQ(line(0).sendQueue, nullptr);
    lower->pump();
    lower->hangUp(0);
    lower->pump();
    size_t aDone = 0, bDone = 0, cDone = 0;
    for (pktDesc* p : top.sendDone) {
        aDone += p == &a.desc;
        bDone += p == &b.desc;
        cDone += p == &c.desc;
    }
    EXPECT_EQ(aDone, 1u);
    EXPECT_EQ(bDone, 1u);
    EXPECT_EQ(cDone, 1u); // sent below, and handed back once when the line ends
}

TEST_F(AsyncLayerTest, AnalogCallDecodesReceivedStream) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lend(4);
    Bytes stream = asyncFrame(kLcpReq);
    Bytes second = asyncFrame(Bytes(200, 0x55));
    stream.insert(stream.end(), second.begin(), second.end());
    // In three blocks split mid-frame.
    ASSERT_TRUE(lower->receive(0, stream.data(), 7));
    ASSERT_TRUE(lower->receive(0, stream.data() + 7, 30));
    ASSERT_TRUE(lower->receive(0, stream.data() + 37, stream.size() - 37));
    lower->pump();
    ASSERT_EQ(top.frames.size(), 2u);
    EXPECT_EQ(top.frames[0], kLcpReq);
    EXPECT_EQ(top.frames[1], Bytes(200, 0x55));
    // Every raw block went down again, and every work block came back.
    EXPECT_EQ(lower->lentCount(0), 4u);
    for (const auto& w : line(0).work) {
        EXPECT_EQ(w.dataLen, 0u);
    }
}

TEST_F(AsyncLayerTest, WorkBlockExhaustionResumesWhenOneReturns) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    top.holdRecv = true;
    lend(6);
    for (int i = 0; i < 5; ++i) {
        Bytes f = asyncFrame(Bytes(10 + i, static_cast<uint8_t>(0x30 + i)));
        ASSERT_TRUE(lower->receive(0, f));
    }
    lower->pump();
    EXPECT_EQ(top.frames.size(), 3u);
    EXPECT_EQ(line(0).curWork, nullptr);
    EXPECT_NE(line(0).recvQueue, nullptr); // raw blocks wait
    // Returning one work block resumes decoding at once.
    pktDesc* back = top.held.front();
    top.held.erase(top.held.begin());
    ASSERT_EQ(async->IfRecv(top.id, back), 0u);
    lower->pump();
    EXPECT_EQ(top.frames.size(), 4u);
    for (pktDesc* p : top.held)
        async->IfRecv(top.id, p);
    top.held.clear();
    top.holdRecv = false;
    lower->pump();
    EXPECT_EQ(top.frames.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(top.frames[i], Bytes(10 + i, static_cast<uint8_t>(0x30 + i)));
}

// The layer above may hold a decoded frame past the end of its call (NDIS
// keeps an indicated packet until the protocol returns it): the next call's
// connect leaves that work block alone and decodes into the other two; the
// block is used again only once it has come back.
TEST_F(AsyncLayerTest, WorkBlockHeldAboveSurvivesTheNextConnect) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    top.holdRecv = true;
    lend(4);
    const Bytes first(30, 0x11);
    ASSERT_TRUE(lower->receive(0, asyncFrame(first)));
    lower->pump();
    ASSERT_EQ(top.held.size(), 1u);
    pktDesc* old = top.held[0];
    lower->hangUp(0);
    lower->pump();
    ASSERT_EQ(line(0).state, ASYNC_LINK_IDLE);

    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lend(4);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(lower->receive(0, asyncFrame(Bytes(20 + i, static_cast<uint8_t>(0x40 + i)))));
    lower->pump();
    // Two work blocks are free for three frames: the third waits.
    ASSERT_EQ(top.held.size(), 3u);
    EXPECT_NE(top.held[1], old);
    EXPECT_NE(top.held[2], old);
    EXPECT_EQ(Bytes(old->data, old->data + old->dataLen), first) << "the old call's frame is untouched";
    EXPECT_EQ(top.frames.size(), 3u);
    // Back from above, it takes the waiting frame.
    ASSERT_EQ(async->IfRecv(top.id, old), 0u);
    lower->pump();
    ASSERT_EQ(top.frames.size(), 4u);
    EXPECT_EQ(top.held.back(), old);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(top.frames[1 + i], Bytes(20 + i, static_cast<uint8_t>(0x40 + i)));
}

// An incoming synchronous call whose first blocks arrive while every work
// block is still held above from the previous call: the blocks wait, and the
// framing is found from them as soon as a work block comes back.
TEST_F(AsyncLayerTest, FirstBlocksWaitingForAWorkBlockAreClassifiedWhenOneReturns) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    top.holdRecv = true;
    lend(4);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(lower->receive(0, asyncFrame(Bytes(20 + i, static_cast<uint8_t>(0x40 + i)))));
    lower->pump();
    ASSERT_EQ(top.held.size(), 3u);
    std::vector<pktDesc*> old = top.held;
    top.held.clear();
    top.frames.clear();
    lower->hangUp(0);
    lower->pump();

    incoming(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC);
    lend(4);
    ASSERT_TRUE(lower->receive(0, asyncFrame(kLcpReq)));
    ASSERT_TRUE(lower->receive(0, asyncFrame(Bytes(30, 0x22))));
    lower->pump();
    EXPECT_TRUE(top.frames.empty());
    ASSERT_EQ(async->IfRecv(top.id, old[0]), 0u);
    lower->pump();
    EXPECT_EQ(line(0).framing, uint32_t(ASYNC_FRAMING_ASYNC_PPP));
    ASSERT_EQ(top.frames.size(), 1u);
    EXPECT_EQ(top.frames[0], kLcpReq);
    ASSERT_EQ(async->IfRecv(top.id, old[1]), 0u);
    lower->pump();
    ASSERT_EQ(top.frames.size(), 2u);
    EXPECT_EQ(top.frames[1], Bytes(30, 0x22));
    // Every raw block went down again.
    EXPECT_EQ(line(0).recvQueue, nullptr);
    EXPECT_EQ(lower->lentCount(0), 4u);
}

TEST_F(AsyncLayerTest, IncomingSyncCallDetectsAsyncPpp) {
    incoming(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC);
    ASSERT_EQ(line(0).framing, ASYNC_FRAMING_UNKNOWN);
    TraceCapture trace;
    lend(3);
    Bytes stream = asyncFrame(kLcpReq);
    ASSERT_EQ(stream[0], 0x7E);
    ASSERT_EQ(stream[1], 0xFF);
    ASSERT_EQ(stream[2], 0x7D);
    ASSERT_EQ(stream[3], 0x23);
    ASSERT_TRUE(lower->receive(0, stream));
    lower->pump();
    EXPECT_EQ(line(0).framing, ASYNC_FRAMING_ASYNC_PPP);
    EXPECT_TRUE(trace.contains("Line 0 ==> detect ASYNC_PPP framing"));
    int reassign = top.indexOf(ISDN_EVENT_REASSIGN_HW);
    int recv = top.indexOf(ISDN_EVENT_RECV_DONE);
    ASSERT_GE(reassign, 0);
    ASSERT_GE(recv, 0);
    EXPECT_LT(reassign, recv);
    connAttr a{};
    isdnEventGetReassign(&top.events[reassign], &a, nullptr);
    EXPECT_EQ(a.protocol, ISDN_PROTO_HDLC); // switched to asynchronous
    EXPECT_EQ(top.events[reassign].cause, 0u);
    ASSERT_EQ(top.frames.size(), 1u);
    EXPECT_EQ(top.frames[0], kLcpReq);
}

TEST_F(AsyncLayerTest, ShortFirstBlockIsKeptAndClassifiedWithTheNext) {
    incoming(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC);
    lend(3);
    Bytes stream = asyncFrame(kLcpReq);
    ASSERT_TRUE(lower->receive(0, stream.data(), 2));
    lower->pump();
    EXPECT_EQ(line(0).framing, ASYNC_FRAMING_UNKNOWN);
    EXPECT_EQ(line(0).curWork->dataLen, 2u);
    EXPECT_EQ(lower->lentCount(0), 3u); // lent down again
    ASSERT_TRUE(lower->receive(0, stream.data() + 2, stream.size() - 2));
    lower->pump();
    EXPECT_EQ(line(0).framing, ASYNC_FRAMING_ASYNC_PPP);
    ASSERT_EQ(top.frames.size(), 1u);
    EXPECT_EQ(top.frames[0], kLcpReq);
}

// V.120: the first block's stream bytes are kept without their header; they
// are decoded together with the next block (whose header is skipped once),
// and later blocks have their own header skipped as usual.
TEST_F(AsyncLayerTest, V120KeptBytesAreDecodedWithTheNextBlock) {
    const Bytes second = Bytes(30, 0x42);
    for (size_t kept : {1u, 2u}) {
        incoming(ISDN_BC_V120, ISDN_PROTO_HDLC_SYNC);
        ASSERT_EQ(line(0).framing, ASYNC_FRAMING_UNKNOWN);
        lend(3);
        Bytes stream = asyncFrame(kLcpReq);
        Bytes b1 = {ASYNC_V120_HEADER};
        b1.insert(b1.end(), stream.begin(), stream.begin() + kept);
        Bytes b2 = {ASYNC_V120_HEADER};
        b2.insert(b2.end(), stream.begin() + kept, stream.end());
        Bytes b3 = {ASYNC_V120_HEADER};
        Bytes f2 = asyncFrame(second);
        b3.insert(b3.end(), f2.begin(), f2.end());
        ASSERT_TRUE(lower->receive(0, b1));
        lower->pump();
        EXPECT_EQ(line(0).curWork->dataLen, kept);
        ASSERT_TRUE(lower->receive(0, b2));
        ASSERT_TRUE(lower->receive(0, b3));
        lower->pump();
        EXPECT_EQ(top.count(ISDN_EVENT_REASSIGN_HW), 1u) << kept;
        ASSERT_EQ(top.frames.size(), 2u) << kept;
        EXPECT_EQ(top.frames[0], kLcpReq);
        EXPECT_EQ(top.frames[1], second);
        EXPECT_EQ(lower->lentCount(0), 3u);
        lower->hangUp(0);
        lower->pump();
        top.events.clear();
        top.frames.clear();
    }
}

TEST_F(AsyncLayerTest, IncomingSyncPppPassesUnchanged) {
    incoming(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC);
    lend(2);
    SendBlock queued(kLcpReq);
    ASSERT_EQ(async->IfSend(top.id, &queued.desc), 0u); // waits for the framing
    EXPECT_TRUE(lower->callsOf(RecordingLayer::Entry::Send).empty());
    ASSERT_TRUE(lower->receive(0, kLcpReq));
    lower->pump();
    EXPECT_EQ(line(0).framing, ASYNC_FRAMING_SYNC_PPP);
    ASSERT_EQ(top.frames.size(), 1u);
    EXPECT_EQ(top.frames[0], kLcpReq);
    EXPECT_EQ(top.count(ISDN_EVENT_REASSIGN_HW), 0u);
    auto sends = lower->callsOf(RecordingLayer::Entry::Send);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].packet, &queued.desc); // the block itself went down
}

TEST_F(AsyncLayerTest, ReacceptOnX75AndV120) {
    struct Case {
        Bytes first;
        uint32_t bearer;
        uint32_t protocol;
        const char* text;
    } cases[] = {
        {{0x01, 0x3F}, ISDN_BC_DATA, ISDN_PROTO_X75_SYNC, "Line 0 ==> detect X.75 framing"},
        {{0x08, 0x01, 0x7F}, ISDN_BC_V120, ISDN_PROTO_HDLC_SYNC, "Line 0 ==> detect V.120 framing"},
    };
    for (const auto& c : cases) {
        TraceCapture trace;
        incoming(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC);
        lend(2);
        size_t acceptsBefore = lower->callsOf(RecordingLayer::Entry::Accept).size();
        ASSERT_TRUE(lower->receive(0, c.first));
        lower->pump();
        EXPECT_TRUE(trace.contains(c.text));
        auto accepts = lower->callsOf(RecordingLayer::Entry::Accept);
        ASSERT_EQ(accepts.size(), acceptsBefore + 1);
        const auto& re = accepts.back();
        EXPECT_EQ(re.attr.bearerCaps, c.bearer);
        EXPECT_EQ(re.attr.protocol, c.protocol);
        EXPECT_EQ(re.cb.cbHandler, nullptr);
        EXPECT_EQ(re.cb.context, nullptr);
        EXPECT_EQ(re.cb.eventMask, 0u);
        EXPECT_EQ(line(0).framing, ASYNC_FRAMING_UNKNOWN);
        EXPECT_TRUE(top.frames.empty());
        EXPECT_EQ(lower->lentCount(0), 2u);
        // The layer below reports CONNECT again: REASSIGN_HW goes up with the new attributes.
        lower->connect(0);
        lower->pump();
        const IsdnEvent* ev = top.first(ISDN_EVENT_REASSIGN_HW);
        ASSERT_NE(ev, nullptr);
        connAttr a{};
        isdnEventGetReassign(ev, &a, nullptr);
        EXPECT_EQ(a.protocol, c.protocol);
        lower->hangUp(0);
        lower->pump();
        top.events.clear();
        top.frames.clear();
    }
}

TEST_F(AsyncLayerTest, RestartDropsKeptBytes) {
    incoming(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC);
    lend(2);
    ASSERT_TRUE(lower->receive(0, Bytes{0x01, 0xAF, 0x00, 0x00}));
    lower->pump();
    EXPECT_EQ(line(0).framing, ASYNC_FRAMING_UNKNOWN);
    EXPECT_EQ(line(0).curWork->dataLen, 0u);
    ASSERT_TRUE(lower->receive(0, kLcpReq));
    lower->pump();
    EXPECT_EQ(line(0).framing, ASYNC_FRAMING_SYNC_PPP);
}

TEST_F(AsyncLayerTest, ShortFramesAreDiscarded) {
    struct Case {
        uint32_t bearer, protocol;
        uint32_t recvFraming;
        size_t length;
        bool discarded;
    } cases[] = {
        {ISDN_BC_VOICE, ISDN_PROTO_SPEECH, 0, 2, true},
        {ISDN_BC_VOICE, ISDN_PROTO_SPEECH, 0, 3, false},
        {ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 0, 4, true},
        {ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 0, 5, false},
        {ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 0x300, 3, false},
        {ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 0x300, 2, true},
    };
    for (const auto& c : cases) {
        TraceCapture trace;
        outgoing(c.bearer, c.protocol);
        if (c.recvFraming) {
            LinkParamRequest lp{};
            lp.type = CONFIG_LINK_PARAMETERS;
            lp.maxSendFrame = 1500;
            lp.recvFramingBits = c.recvFraming;
            ASSERT_EQ(async->IfConfig(top.id, reinterpret_cast<ConfigRequest*>(&lp)), 0u);
        }
        lend(1);
        Bytes data(c.length, 0xFF);
        ASSERT_TRUE(lower->receive(0, data));
        lower->pump();
        EXPECT_EQ(top.frames.empty(), c.discarded) << c.length;
        EXPECT_EQ(trace.contains("Discard short Frame"), c.discarded);
        if (c.discarded) {
            EXPECT_EQ(lower->lentCount(0), 1u);
        }
        lower->hangUp(0);
        lower->pump();
        top.frames.clear();
    }
}

TEST_F(AsyncLayerTest, LinkParameters) {
    LinkParamRequest lp{};
    lp.type = CONFIG_LINK_PARAMETERS;
    lp.maxSendFrame = 1500;
    lp.maxRecvFrame = 1500;
    EXPECT_EQ(async->IfConfig(top.id, reinterpret_cast<ConfigRequest*>(&lp)), 2u); // not connected
    EXPECT_TRUE(lower->callsOf(RecordingLayer::Entry::Config).empty());

    outgoing(ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC); // mode 2
    ASSERT_EQ(async->IfConfig(top.id, reinterpret_cast<ConfigRequest*>(&lp)), 0u);
    auto cfg = lower->callsOf(RecordingLayer::Entry::Config).back();
    LinkParamRequest down{};
    std::memcpy(&down, cfg.config.data(), sizeof down);
    EXPECT_EQ(down.maxSendFrame, 1508u);
    EXPECT_EQ(down.maxRecvFrame, 1508u);

    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90, 1); // mode 3
    lp.maxSendFrame = 1500;
    lp.maxRecvFrame = 1500;
    lp.sendAccm = 0x000A0000;
    lp.recvAccm = 0;
    lp.sendFramingBits = LINK_FRAMING_PPP | LINK_FRAMING_ACFC;
    ASSERT_EQ(async->IfConfig(MakeLineID(0, 1), reinterpret_cast<ConfigRequest*>(&lp)), 0u);
    std::memcpy(&down, lower->callsOf(RecordingLayer::Entry::Config).back().config.data(), sizeof down);
    EXPECT_EQ(down.maxSendFrame, 2140u);
    EXPECT_EQ(down.maxRecvFrame, 2140u);
    EXPECT_EQ(line(1).enc.accm, 0x000A0000u);
    EXPECT_EQ(line(1).dec.accm, 0u);
    // The encoder now escapes only what the negotiated ACCM asks.
    SendBlock a(Bytes{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x11, 0x13, 0x02});
    ASSERT_EQ(async->IfSend(MakeLineID(0, 1), &a.desc), 0u);
    Bytes out = wire(1);
    EXPECT_EQ(out, asyncFrame(a.bytes, 0x000A0000));

    ConfigRequest reserved{0x9000005};
    EXPECT_EQ(async->IfConfig(top.id, &reserved), 3u);
    reserved.type = 0x9000009;
    EXPECT_EQ(async->IfConfig(top.id, &reserved), 3u);
    EXPECT_EQ(async->IfConfig(top.id, nullptr), 3u);
    ConfigNetworkAddressRequest other{CONFIG_NETWORK_ADDRESS, {1, 2, 3, 4, 5, 6}};
    size_t before = lower->calls.size();
    EXPECT_EQ(async->IfConfig(top.id, reinterpret_cast<ConfigRequest*>(&other)), 0u);
    EXPECT_EQ(lower->calls.size(), before + 1); // passed down unchanged
}

TEST_F(AsyncLayerTest, IdleReturnsQueuedSendsAndHeldBlocks) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lower->setAutoSendDone(false);
    SendBlock a(kLcpReq), b(kLcpReq), c(kLcpReq);
    ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
    ASSERT_EQ(async->IfSend(top.id, &b.desc), 0u);
    ASSERT_EQ(async->IfSend(top.id, &c.desc), 0u);
    lower->hangUp(0);
    lower->pump();
    EXPECT_EQ(line(0).state, ASYNC_LINK_IDLE);
    ASSERT_EQ(top.sendDone.size(), 3u);
    for (uint32_t cause : top.sendDoneCause)
        EXPECT_EQ(cause, ISDN_CAUSE_SHUTDOWN);
    std::vector<pktDesc*> expect = {&a.desc, &b.desc, &c.desc};
    EXPECT_EQ(top.sendDone, expect);
    EXPECT_EQ(top.count(ISDN_EVENT_DISCONNECT), 1u);
    EXPECT_EQ(top.count(ISDN_EVENT_IDLE), 1u);
    EXPECT_EQ(line(0).number.numberLength, 0u);
}

// The layer below may hand a chunk back only after the call went idle (it
// returns what it still held when the line listens again): the chunk
// descriptor is the layer's own and never goes up as a block of the layer
// above, whose block already came back with the IDLE.
TEST_F(AsyncLayerTest, ChunkReturnedAfterIdleNeverReachesTheUpperLayer) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lower->setAutoSendDone(false);
    SendBlock a(Bytes(3000, 0x55)); // several chunks; the first stays below
    ASSERT_EQ(async->IfSend(top.id, &a.desc), 0u);
    ASSERT_EQ(lower->sendingCount(0), 1u);
    lower->post(0, ISDN_EVENT_IDLE);
    lower->pump();
    ASSERT_EQ(line(0).state, ASYNC_LINK_IDLE);
    ASSERT_EQ(top.sendDone.size(), 1u);
    EXPECT_EQ(top.sendDone[0], &a.desc);
    EXPECT_EQ(top.sendDoneCause[0], ISDN_CAUSE_SHUTDOWN);
    listen();
    ASSERT_TRUE(lower->completeSend(0, ISDN_CAUSE_SHUTDOWN));
    lower->pump();
    for (pktDesc* p : top.sendDone)
        EXPECT_NE(p, &line(0).sendPkt);
    EXPECT_EQ(top.sendDone.size(), 1u);
    EXPECT_EQ(lower->sendingCount(0), 0u); // nothing more of the old frame went down
}

// A frame cut short by IDLE is over: its block went back up (and may be
// gone), so the next send encodes its own frame from the start instead of
// going on with the bytes of the returned one.
TEST_F(AsyncLayerTest, SendAfterIdleStartsItsOwnFrame) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    lower->setAutoSendDone(false);
    auto a = std::make_unique<SendBlock>(Bytes(3000, 0x55)); // several chunks; the first stays below
    ASSERT_EQ(async->IfSend(top.id, &a->desc), 0u);
    lower->post(0, ISDN_EVENT_IDLE);
    lower->pump();
    ASSERT_EQ(top.sendDone.size(), 1u);
    ASSERT_EQ(top.sendDone[0], &a->desc);
    a.reset(); // the layer above frees the block it got back
    size_t before = lower->callsOf(RecordingLayer::Entry::Send).size();
    SendBlock b(kLcpReq);
    async->IfSend(top.id, &b.desc);
    auto sends = lower->callsOf(RecordingLayer::Entry::Send);
    ASSERT_EQ(sends.size(), before + 1);
    EXPECT_EQ(sends.back().data, asyncFrame(kLcpReq));
}

TEST_F(AsyncLayerTest, RingRefusedAboveReturnsToIdle) {
    listen();
    top.ringAnswer = ISDN_CAUSE_REJECT;
    uint32_t answer = 0;
    lower->ring(0, connAttr{0, 0, 0, ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}}, "4711", "0815", &answer);
    lower->pump();
    EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
    EXPECT_EQ(line(0).state, ASYNC_LINK_IDLE);
    // A ring the mask does not select is ignored.
    IalListenParam rec{};
    rec.cb = top.cb(0x08000100);
    ASSERT_EQ(async->IfListen(MakeLineID(0, 1), &rec), 0u);
    lower->ring(1, connAttr{0, 0, 0, ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}}, "4711", "0815", &answer);
    lower->pump();
    EXPECT_EQ(answer, ISDN_CAUSE_IGNORE);
    EXPECT_EQ(line(1).state, ASYNC_LINK_IDLE);
}

TEST_F(AsyncLayerTest, ReassignTakesTheSpeeds) {
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    connAttr a{0, ISDN_SPEED(10), ISDN_SPEED(5), 0, 0, {0, 0, 0}};
    lower->reassign(0, a);
    lower->pump();
    EXPECT_EQ(line(0).attr.speed, ISDN_SPEED(10));
    EXPECT_EQ(line(0).attr.speedBack, ISDN_SPEED(5));
    const IsdnEvent* ev = top.first(ISDN_EVENT_REASSIGN_HW);
    ASSERT_NE(ev, nullptr);
    connAttr up{};
    isdnEventGetReassign(ev, &up, nullptr);
    EXPECT_EQ(up.bearerCaps, ISDN_BC_MODEM); // the line's whole attributes
    EXPECT_EQ(up.speed, ISDN_SPEED(10));
}

} // namespace

namespace {

TEST_F(AsyncLayerTest, ManagementValues) {
    uint32_t state = 0;
    uint8_t send = 9, recv = 9;
    ASSERT_TRUE(asyncLineValues(0, 1, &state, &send, &recv));
    EXPECT_EQ(state, ASYNC_LINK_IDLE);
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90, 1);
    lend(1, 1600, 1);
    ASSERT_TRUE(lower->receive(1, Bytes{0x7E, 0xFF}));
    lower->pump();
    ASSERT_TRUE(asyncLineValues(0, 1, &state, &send, &recv));
    EXPECT_EQ(state, ASYNC_LINK_CONNECTED);
    EXPECT_EQ(recv, ASYNC_DEC_FRAME);
    EXPECT_FALSE(asyncLineValues(0, 2, &state, &send, &recv));
    EXPECT_FALSE(asyncLineValues(1, 0, &state, &send, &recv));
    EXPECT_FALSE(asyncLineValues(34, 0, &state, &send, &recv));
}

} // namespace
