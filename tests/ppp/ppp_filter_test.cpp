// The PPP filter layer over the recording lower layer: ACCM hiding and
// restoring, link parameters, sequence checks, CCP, CBCP, authentication
// traces without secrets and the feature mask.
#include "tests/ppp/ppp_fixture.h"

namespace {

constexpr uint16_t LCP = 0xC021, PAP = 0xC023, CHAP = 0xC223, CBCP = 0xC029, CCP = 0x80FB, BAP = 0xC02D,
                   SPAP = 0xC027;

TEST_F(PppLayerTest, AccmHiddenFromTheLocalEngine) {
    dial(ISDN_BC_DATA);
    // The peer asks for ACCM 0x000A0000: the local engine sees 0xFFFFFFFF.
    Bytes peerReq = pppFrame(LCP, 1, 1, cat({mruOpt(1500), accmOpt(0x000A0000), magicOpt(0x11223344)}));
    Bytes seen = fromPeer(peerReq);
    ASSERT_EQ(seen.size(), peerReq.size());
    EXPECT_EQ(accmOf(seen), 0xFFFFFFFF);
    EXPECT_EQ(line().remote.requestedAccm, 0x000A0000u);
    // The engine's Ack of it leaves with the real value.
    Bytes localAck = pppFrame(LCP, 2, 1, cat({mruOpt(1500), accmOpt(0xFFFFFFFF), magicOpt(0x11223344)}));
    Bytes below;
    ASSERT_EQ(fromLocal(localAck, &below), 0u);
    EXPECT_EQ(accmOf(below), 0x000A0000);
    // On ISDN data the engine's own request goes out unpatched.
    Bytes localReq = pppFrame(LCP, 1, 7, cat({mruOpt(1500), magicOpt(0x55667788)}));
    ASSERT_EQ(fromLocal(localReq, &below), 0u);
    EXPECT_EQ(below, localReq);
    EXPECT_TRUE(configs(CONFIG_LINK_PARAMETERS).empty());
    // The peer's Ack containing an ACCM reaches the engine 6 bytes shorter.
    Bytes peerAck = pppFrame(LCP, 2, 7, cat({mruOpt(1500), accmOpt(0), magicOpt(0x55667788)}));
    seen = fromPeer(peerAck);
    ASSERT_EQ(seen.size(), peerAck.size() - 6);
    EXPECT_EQ(lcpLength(seen), lcpLength(peerAck) - 6);
    EXPECT_EQ(accmOf(seen), -1);
    // Both directions acknowledged: exactly one link-parameter request.
    auto lp = configs(CONFIG_LINK_PARAMETERS);
    ASSERT_EQ(lp.size(), 1u);
    LinkParamRequest r{};
    std::memcpy(&r, lp[0].config.data(), sizeof r);
    EXPECT_EQ(r.sendAccm, 0x000A0000u);
    EXPECT_EQ(r.maxSendFrame, 1500u);
    EXPECT_EQ(r.sendFramingBits, LINK_FRAMING_PPP);
    EXPECT_EQ(be32(r.localMagic), 0x55667788u);
    EXPECT_EQ(be32(r.remoteMagic), 0x11223344u);
    // Further traffic sends nothing more.
    fromPeer(pppFrame(0x0021, 0x45, 0, Bytes(20, 0)));
    fromLocal(pppFrame(0x0021, 0x45, 0, Bytes(20, 0)));
    EXPECT_EQ(configs(CONFIG_LINK_PARAMETERS).size(), 1u);
}

TEST_F(PppLayerTest, LinkParametersAgainAfterRenegotiation) {
    dial(ISDN_BC_DATA);
    for (uint8_t round = 0; round < 2; ++round) {
        uint8_t id = static_cast<uint8_t>(10 + round);
        fromPeer(pppFrame(LCP, 1, id, cat({mruOpt(1400), opt(7, {}), opt(8, {})})));
        fromLocal(pppFrame(LCP, 2, id, cat({mruOpt(1400), opt(7, {}), opt(8, {})})));
        fromLocal(pppFrame(LCP, 1, id, cat({mruOpt(1500), opt(7, {}), opt(8, {})})));
        fromPeer(pppFrame(LCP, 2, id, cat({mruOpt(1500), opt(7, {}), opt(8, {})})));
        auto lp = configs(CONFIG_LINK_PARAMETERS);
        ASSERT_EQ(lp.size(), round + 1u);
        LinkParamRequest r{};
        std::memcpy(&r, lp.back().config.data(), sizeof r);
        EXPECT_EQ(r.maxSendFrame, 1500u);
        EXPECT_EQ(r.maxRecvFrame, 1400u);
        EXPECT_EQ(r.sendFramingBits, LINK_FRAMING_PPP | LINK_FRAMING_ACFC | LINK_FRAMING_PFC);
        EXPECT_EQ(r.recvFramingBits, LINK_FRAMING_PPP | LINK_FRAMING_ACFC | LINK_FRAMING_PFC);
    }
}

// An MRU the other side Naked or Rejected, asked for again without the
// option, is the default one: the link parameters carry 1500, not 0 (which
// the layers below take for "no parameters").
TEST_F(PppLayerTest, MruNakedOrRejectedFallsBackToTheDefault) {
    for (uint8_t code : {uint8_t(3), uint8_t(4)}) {
        dial(ISDN_BC_DATA);
        const size_t before = configs(CONFIG_LINK_PARAMETERS).size();
        fromLocal(pppFrame(LCP, 1, 1, cat({mruOpt(1524), magicOpt(0x01020304)})));
        fromPeer(pppFrame(LCP, code, 1, code == 3 ? mruOpt(1500) : mruOpt(1524)));
        fromLocal(pppFrame(LCP, 1, 2, magicOpt(0x01020304)));
        fromPeer(pppFrame(LCP, 2, 2, magicOpt(0x01020304)));
        fromPeer(pppFrame(LCP, 1, 5, mruOpt(1400)));
        fromLocal(pppFrame(LCP, code, 5, mruOpt(1400)));
        fromPeer(pppFrame(LCP, 1, 6, magicOpt(0x0A0B0C0D)));
        fromLocal(pppFrame(LCP, 2, 6, magicOpt(0x0A0B0C0D)));
        auto lp = configs(CONFIG_LINK_PARAMETERS);
        ASSERT_EQ(lp.size(), before + 1) << int(code);
        LinkParamRequest r{};
        std::memcpy(&r, lp.back().config.data(), sizeof r);
        EXPECT_EQ(r.maxSendFrame, 1500u) << int(code);
        EXPECT_EQ(r.maxRecvFrame, 1500u) << int(code);
        lower->hangUp(0);
        lower->pump();
    }
}

TEST_F(PppLayerTest, AnalogCallGetsAnAccmInserted) {
    dial(ISDN_BC_MODEM);
    lower->setAutoSendDone(false);
    Bytes localReq =
        pppFrame(LCP, 1, 3, cat({mruOpt(1500), opt(3, {0xC0, 0x23}), magicOpt(0x01020304), opt(7, {})}));
    Bytes below;
    ASSERT_EQ(fromLocal(localReq, &below), 0u);
    ASSERT_EQ(below.size(), localReq.size() + 6);
    EXPECT_EQ(lcpLength(below), lcpLength(localReq) + 6);
    EXPECT_EQ(accmOf(below), 0); // the local block's requested ACCM (none from the peer yet)
    // Inserted before the first option above type 2 (the authentication option).
    EXPECT_EQ(below[12], 2);
    EXPECT_EQ(below[18], 3);
    // SEND_DONE hands back the engine's own block.
    auto sends = lower->callsOf(RecordingLayer::Entry::Send);
    EXPECT_EQ(sends.back().packet, &line().substitute);
    lower->completeSend(0);
    lower->pump();
    ASSERT_EQ(top.sendDone.size(), 1u);
    EXPECT_EQ(top.sendDone[0], &blocks.back()->desc);
    EXPECT_EQ(line().held, nullptr);
}

// A peer whose request carries no ACCM option wants the default map: the
// frames to it escape every control character, whichever request went
// first; the receive map stays the one asked of the peer.
TEST_F(PppLayerTest, APeerAskingForNoMapGetsEveryControlCharacterEscaped) {
    size_t made = 0;
    for (bool peerFirst : {true, false}) {
        SCOPED_TRACE(peerFirst);
        const uint32_t l = peerFirst ? 0 : 1;
        dial(ISDN_BC_MODEM, l);
        auto local = [&] {
            Bytes below;
            ASSERT_EQ(fromLocal(pppFrame(LCP, 1, 5, cat({mruOpt(1500), magicOpt(0x55667788)})), &below, l), 0u);
            const int64_t asked = accmOf(below); // the map asked of the peer
            EXPECT_EQ(asked, peerFirst ? 0xFFFFFFFF : 0);
            fromPeer(pppFrame(LCP, 2, 5, cat({mruOpt(1500), accmOpt(uint32_t(asked)), magicOpt(0x55667788)})), l);
        };
        if (!peerFirst) local();
        fromPeer(pppFrame(LCP, 1, 1, cat({mruOpt(1500), magicOpt(0x11223344)})), l);
        fromLocal(pppFrame(LCP, 2, 1, cat({mruOpt(1500), magicOpt(0x11223344)})), nullptr, l);
        if (peerFirst) local();
        auto lp = configs(CONFIG_LINK_PARAMETERS);
        ASSERT_EQ(lp.size(), ++made);
        LinkParamRequest r{};
        std::memcpy(&r, lp.back().config.data(), sizeof r);
        EXPECT_EQ(r.sendAccm, 0xFFFFFFFFu);
        EXPECT_EQ(r.recvAccm, 0u);
    }
}

TEST_F(PppLayerTest, SubstituteBufferLimits) {
    struct Case {
        size_t lcpLength;
        bool withAccm;
        bool patched;
    } cases[] = {{94, false, true}, {95, false, false}, {100, true, true}, {101, true, false}};
    for (const auto& c : cases) {
        dial(ISDN_BC_MODEM, 1);
        Bytes options = c.withAccm ? cat({accmOpt(0xFFFFFFFF), mruOpt(1500)}) : mruOpt(1500);
        // Pad with a long endpoint-discriminator option to the wanted length.
        size_t pad = c.lcpLength - 4 - options.size();
        Bytes ed = {19, static_cast<uint8_t>(pad), 1};
        ed.resize(pad, 0x41);
        Bytes f = pppFrame(LCP, 1, 9, cat({options, ed}));
        ASSERT_EQ(lcpLength(f), c.lcpLength);
        Bytes below;
        ASSERT_EQ(fromLocal(f, &below, 1), 0u);
        if (c.patched) {
            EXPECT_LE(below.size(), PPP_SUBSTITUTE_SIZE);
            EXPECT_EQ(accmOf(below), 0) << c.lcpLength;
        } else {
            EXPECT_EQ(below, f) << c.lcpLength;
        }
        lower->hangUp(1);
        lower->pump();
    }
}

TEST_F(PppLayerTest, OutOfSequenceReplyDroppedOnIsdnDataOnly) {
    uint32_t r = 99;
    reconfigure(PPP_FEATURE_DISCARD_LCP, 0, 1, &r);
    ASSERT_EQ(r, 0u);
    dial(ISDN_BC_DATA);
    TraceCapture trace;
    fromLocal(pppFrame(LCP, 1, 5, mruOpt(1500)));
    size_t lent = lower->lentCount(0);
    Bytes seen = fromPeer(pppFrame(LCP, 2, 6, mruOpt(1500)));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(trace.contains("silently discarded")) << trace.dump();
    EXPECT_EQ(lower->lentCount(0), lent); // the block went down again
    // The same on an analog call passes.
    dial(ISDN_BC_MODEM, 1);
    fromLocal(pppFrame(LCP, 1, 5, mruOpt(1500)), nullptr, 1);
    lower->completeSend(1);
    lower->pump();
    seen = fromPeer(pppFrame(LCP, 2, 6, mruOpt(1500)), 1);
    EXPECT_FALSE(seen.empty());
}

TEST_F(PppLayerTest, SequenceCheckTable) {
    struct Case {
        const char* name;
        uint32_t features;
        std::vector<std::pair<bool, Bytes>> frames; // (from peer, frame)
        bool lastDelivered;
        const char* message;
    } cases[] = {
        {"first reply, no discard",
         0,
         {{true, pppFrame(LCP, 2, 1, {})}},
         true,
         "LCP: recv ACK 1 in IDLE state"},
        {"first reply, discard",
         0x100,
         {{true, pppFrame(LCP, 2, 1, {})}},
         false,
         "LCP: recv ACK 1 - silently discarded"},
        {"equal id before up",
         0x100,
         {{false, pppFrame(LCP, 1, 4, {})}, {true, pppFrame(LCP, 2, 4, {})}},
         true,
         nullptr},
        {"equal id after up, discard",
         0x100,
         {{false, pppFrame(LCP, 1, 4, {})}, {true, pppFrame(LCP, 2, 4, {})}, {true, pppFrame(LCP, 2, 4, {})}},
         false,
         "silently discarded"},
        {"equal id after up",
         0,
         {{false, pppFrame(LCP, 1, 4, {})}, {true, pppFrame(LCP, 2, 4, {})}, {true, pppFrame(LCP, 2, 4, {})}},
         true,
         "LCP: recv ACK 4 after layer up"},
        {"different id",
         0,
         {{false, pppFrame(LCP, 1, 4, {})}, {true, pppFrame(LCP, 3, 9, {})}},
         true,
         "LCP: recv NAK 9 - last REQ 4"},
        {"request vs previous",
         0x100,
         {{true, pppFrame(LCP, 1, 4, {})}, {true, pppFrame(LCP, 1, 5, {})}},
         false,
         "LCP: REQ 5 silently discarded"},
        {"CHAP response",
         0x200,
         {{false, pppFrame(CHAP, 1, 7, cat({{4, 1, 2, 3, 4}}))},
          {true, pppFrame(CHAP, 2, 8, cat({{1, 9}, {'x'}}))}},
         false,
         "CHAP: RESP 8 silently discarded"},
    };
    for (const auto& c : cases) {
        reconfigure(c.features);
        dial(ISDN_BC_DATA, 2);
        TraceCapture trace;
        size_t before = top.frames.size();
        bool delivered = false;
        for (const auto& [peer, f] : c.frames) {
            before = top.frames.size();
            if (peer)
                fromPeer(f, 2);
            else
                fromLocal(f, nullptr, 2);
            delivered = top.frames.size() > before;
        }
        EXPECT_EQ(delivered, c.lastDelivered) << c.name;
        if (c.message) {
            EXPECT_TRUE(trace.contains(c.message)) << c.name << "\n" << trace.dump();
        }
        lower->hangUp(2);
        lower->pump();
    }
}

// With the discard flags set, a negotiation after layer up is a new one:
// its request and the replies to it reach the other side, in both
// directions and for a CHAP rechallenge, and the link parameters follow it.
TEST_F(PppLayerTest, RenegotiationAfterLayerUpIsFollowedWithDiscardFlags) {
    reconfigure(PPP_FEATURE_DISCARD_LCP | PPP_FEATURE_DISCARD_CHAP);
    dial(ISDN_BC_DATA);
    auto lcpUp = [&](uint8_t localId, uint8_t peerId) {
        fromLocal(pppFrame(LCP, 1, localId, mruOpt(1500)));
        EXPECT_FALSE(fromPeer(pppFrame(LCP, 1, peerId, mruOpt(1400))).empty()) << int(peerId);
        fromLocal(pppFrame(LCP, 2, peerId, mruOpt(1400)));
        EXPECT_FALSE(fromPeer(pppFrame(LCP, 2, localId, mruOpt(1500))).empty()) << int(localId);
    };
    lcpUp(1, 1);
    ASSERT_EQ(configs(CONFIG_LINK_PARAMETERS).size(), 1u);
    // A duplicate of the old Ack is still dropped.
    EXPECT_TRUE(fromPeer(pppFrame(LCP, 2, 1, mruOpt(1500))).empty());
    lcpUp(2, 2); // the local engine and the peer renegotiate
    EXPECT_EQ(configs(CONFIG_LINK_PARAMETERS).size(), 2u);
    // The peer alone starts the next one.
    EXPECT_FALSE(fromPeer(pppFrame(LCP, 1, 3, mruOpt(1400))).empty());

    Bytes value(16, 0x5A);
    fromLocal(pppFrame(CHAP, 1, 1, cat({{16}, value, {'s'}})));
    EXPECT_FALSE(fromPeer(pppFrame(CHAP, 2, 1, cat({{16}, value, {'b'}}))).empty());
    fromLocal(pppFrame(CHAP, 3, 1, {}));
    fromLocal(pppFrame(CHAP, 1, 2, cat({{16}, value, {'s'}}))); // rechallenge
    EXPECT_FALSE(fromPeer(pppFrame(CHAP, 2, 2, cat({{16}, value, {'b'}}))).empty());
}

// A peer that gets no answer and asks again under a new identifier has that
// request dropped as out of sequence, but its retransmissions pass.
TEST_F(PppLayerTest, RetransmittedRequestPassesAfterItsFirstWasDropped) {
    reconfigure(PPP_FEATURE_DISCARD_LCP);
    dial(ISDN_BC_DATA);
    EXPECT_FALSE(fromPeer(pppFrame(LCP, 1, 4, mruOpt(1400))).empty());
    EXPECT_TRUE(fromPeer(pppFrame(LCP, 1, 5, mruOpt(1400))).empty());
    EXPECT_FALSE(fromPeer(pppFrame(LCP, 1, 5, mruOpt(1400))).empty());
    fromLocal(pppFrame(LCP, 2, 5, mruOpt(1400)));
    EXPECT_EQ(line().remote.lcp.phase, PPP_PHASE_UP);
}

TEST_F(PppLayerTest, CorruptFrames) {
    dial(ISDN_BC_DATA);
    Bytes bad = pppFrame(LCP, 1, 1, mruOpt(1500));
    bad[7] += 1; // length field beyond the frame
    {
        TraceCapture trace;
        Bytes seen = fromPeer(bad);
        EXPECT_EQ(seen, bad); // passed on unchanged without feature bit 15
        EXPECT_TRUE(trace.contains("recv corrupted frame (discarded)"));
    }
    Bytes badOption = pppFrame(LCP, 1, 2, cat({{1, 1}, mruOpt(1500)})); // option length 1
    {
        TraceCapture trace;
        EXPECT_EQ(fromPeer(badOption), badOption);
        EXPECT_TRUE(trace.contains("illegal option length 1"));
    }
    Bytes truncated = pppFrame(LCP, 1, 3, {1, 9, 0x05});
    {
        TraceCapture trace;
        fromPeer(truncated);
        EXPECT_TRUE(trace.contains("packet truncated, missing"));
    }
    reconfigure(PPP_FEATURE_DROP_CORRUPT);
    EXPECT_TRUE(fromPeer(bad).empty());
    EXPECT_EQ(fromLocal(bad), 3u);
    EXPECT_TRUE(lower->callsOf(RecordingLayer::Entry::Send).empty());
}

// The filter looks only at frames whose protocol field is one of its table's:
// rows without a parser of their own trace a code they do not know, and
// fields next to them (or a data protocol) pass without a word, both ways.
TEST_F(PppLayerTest, OnlyTheTablesProtocolsAreParsed) {
    dial(ISDN_BC_DATA);
    const struct {
        uint16_t protocol;
        bool parsed;
    } cases[] = {
        {0xC025, true},  {0x8021, true},  {0x802B, true},  {0x803D, true},  {0x803F, true},
        {0xC024, false}, {0xC026, false}, {0x8020, false}, {0x8022, false}, {0x803C, false},
        {0x803E, false}, {0x0021, false}, {0x0025, false}, {0xC125, false}, {0x2180, false},
        {0x81FB, false}, {0xC222, false}, {0x003C, false},
    };
    for (const auto& k : cases) {
        char ignored[64];
        std::snprintf(ignored, sizeof ignored, "proto 0x%04X / req 0x00 ignored", unsigned(k.protocol));
        const Bytes frame = pppFrame(k.protocol, 0, 1, Bytes(12, 0x5A));
        {
            TraceCapture trace;
            EXPECT_EQ(fromPeer(frame), frame) << std::hex << k.protocol;
            EXPECT_EQ(trace.contains(ignored), k.parsed) << std::hex << k.protocol << " received";
        }
        {
            TraceCapture trace;
            Bytes below;
            EXPECT_EQ(fromLocal(frame, &below), 0u) << std::hex << k.protocol;
            EXPECT_EQ(below, frame) << std::hex << k.protocol;
            EXPECT_EQ(trace.contains(ignored), k.parsed) << std::hex << k.protocol << " sent";
        }
    }
}

TEST_F(PppLayerTest, DroppedSendEndsTheChain) {
    reconfigure(PPP_FEATURE_DROP_CORRUPT);
    dial(ISDN_BC_DATA);
    SendBlock a(pppFrame(0x0021, 0x45, 0, Bytes(20, 1)));
    Bytes bad = pppFrame(LCP, 1, 1, mruOpt(1500));
    bad[7] += 3;
    SendBlock b(bad);
    SendBlock c(pppFrame(0x0021, 0x45, 0, Bytes(20, 2)));
    a.desc.next = &b.desc;
    b.desc.next = &c.desc;
    EXPECT_EQ(ppp->IfSend(top.id, &a.desc), 3u);
    auto sends = lower->callsOf(RecordingLayer::Entry::Send);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].packet, &a.desc);
    EXPECT_EQ(a.desc.next, nullptr); // links are cut as the chain is walked
}

TEST_F(PppLayerTest, CcpAckGivesCompressionMode) {
    dial(ISDN_BC_DATA);
    // Local asks for deflate-like BSD compress (21) with options; the peer acks.
    Bytes req = pppFrame(CCP, 1, 1, opt(21, {0x2F}));
    fromLocal(req);
    fromPeer(pppFrame(CCP, 2, 1, opt(21, {0x2F})));
    auto cm = configs(CONFIG_COMPRESSION_MODE);
    ASSERT_EQ(cm.size(), 1u);
    CompressionModeRequest r{};
    std::memcpy(&r, cm[0].config.data(), sizeof r);
    EXPECT_EQ(r.local.type, 10u); // bit 0x200 is position 9
    EXPECT_EQ(r.local.length, 1u);
    EXPECT_EQ(r.local.options[0], 0x2F);
    EXPECT_EQ(r.remote.type, 0u);
    // Two types acknowledged: nothing sent.
    fromPeer(pppFrame(CCP, 1, 2, cat({opt(17, {0, 1, 2}), opt(18, {0, 0, 0, 1})})));
    fromLocal(pppFrame(CCP, 2, 2, cat({opt(17, {0, 1, 2}), opt(18, {0, 0, 0, 1})})));
    EXPECT_EQ(configs(CONFIG_COMPRESSION_MODE).size(), 1u);
}

TEST_F(PppLayerTest, CcpTerminateAckBecomesLcpProtocolReject) {
    dial(ISDN_BC_DATA);
    Bytes req = pppFrame(CCP, 1, 1, opt(18, {0, 0, 0, 1}));
    fromLocal(req);
    TraceCapture trace;
    Bytes seen = fromPeer(pppFrame(CCP, 6, 1, {}));
    ASSERT_FALSE(seen.empty());
    // FF 03 C0 21 08 00 len, then the stored request with its protocol field.
    size_t storedLen = req.size() - 2; // without the address field
    ASSERT_EQ(seen.size(), 2 + 2 + 4 + storedLen);
    EXPECT_EQ(seen[2], 0xC0);
    EXPECT_EQ(seen[3], 0x21);
    EXPECT_EQ(seen[4], 8);
    EXPECT_EQ(seen[5], 0);
    EXPECT_EQ(lcpLength(seen), storedLen + 4);
    EXPECT_EQ(Bytes(seen.begin() + 8, seen.end()), Bytes(req.begin() + 2, req.end()));
    EXPECT_TRUE(trace.contains("patch CCP-TERM-ACK to LCP-PROTO-REJ"));
}

TEST_F(PppLayerTest, CcpRequestAfterTerminationIsDropped) {
    dial(ISDN_BC_DATA);
    fromLocal(pppFrame(CCP, 5, 1, {}));
    fromPeer(pppFrame(CCP, 5, 2, {}));
    TraceCapture trace;
    EXPECT_TRUE(fromPeer(pppFrame(CCP, 1, 3, opt(17, {0, 1, 2}))).empty());
    EXPECT_TRUE(trace.contains("CCP - skip Config-Request after Termination"));
}

TEST_F(PppLayerTest, CbcpAckGivesCallbackNumber) {
    struct Case {
        uint8_t optType;
        const char* address;
        uint8_t delay;
        bool fromPeerAck;
        bool sent;
        uint32_t mode;
    } cases[] = {
        {2, "0301234", 5, false, true, 1},  {3, "0301234", 5, true, true, 2}, {2, "", 5, false, false, 0},
        {2, "0301234", 0, false, false, 0}, {1, "", 5, false, false, 0},
    };
    for (const auto& c : cases) {
        dial(ISDN_BC_DATA, 1);
        size_t before = configs(CONFIG_CALLBACK_NUMBER).size();
        Bytes o = {c.optType, static_cast<uint8_t>(4 + std::strlen(c.address) + 1), c.delay, 1};
        for (const char* p = c.address; *p; ++p)
            o.push_back(static_cast<uint8_t>(*p));
        o.push_back(0);
        Bytes ack = pppFrame(CBCP, 3, 1, o);
        if (c.fromPeerAck) {
            fromLocal(pppFrame(CBCP, 2, 1, o), nullptr, 1);
            fromPeer(ack, 1);
        } else {
            fromPeer(pppFrame(CBCP, 2, 1, o), 1);
            fromLocal(ack, nullptr, 1);
        }
        auto cb = configs(CONFIG_CALLBACK_NUMBER);
        ASSERT_EQ(cb.size(), before + (c.sent ? 1 : 0)) << int(c.optType) << c.address;
        if (c.sent) {
            CallbackNumberRequest r{};
            std::memcpy(&r, cb.back().config.data(), sizeof r);
            const CallbackHalf& h = r.half[c.fromPeerAck ? 0 : 1];
            EXPECT_EQ(h.mode, c.mode);
            EXPECT_EQ(h.delay, c.delay);
            EXPECT_STREQ(h.address, c.address);
            EXPECT_EQ(r.half[c.fromPeerAck ? 1 : 0].mode, 0u);
        }
        lower->hangUp(1);
        lower->pump();
    }
}

TEST_F(PppLayerTest, PapUserNamesButNoPasswordInAnyTrace) {
    dial(ISDN_BC_DATA);
    TraceCapture trace;
    Bytes secret = {'s', '3', 'c', 'r', 'e', 't', '!', '#'};
    Bytes auth = cat({{5, 'a', 'l', 'i', 'c', 'e', static_cast<uint8_t>(secret.size())}, secret});
    fromPeer(pppFrame(PAP, 1, 1, auth));
    EXPECT_STREQ(line().remote.userName, "alice");
    fromLocal(pppFrame(PAP, 2, 1, {0}));
    EXPECT_TRUE(trace.contains("Line 0 ==> AUTH for user 'alice' ok"));
    fromLocal(pppFrame(PAP, 3, 2, {0}));
    EXPECT_TRUE(trace.contains("Line 0 ==> AUTH for user 'alice' failed"));
    // A corrupt PAP frame is block-dumped too: still without the password.
    reconfigure(0);
    Bytes broken = pppFrame(PAP, 1, 2, cat({{5, 'a', 'l', 'i', 'c', 'e', 40}, secret}));
    fromPeer(broken);
    EXPECT_FALSE(trace.containsBytes(secret)) << trace.dump();
    EXPECT_TRUE(trace.contains("secret bytes left out"));
}

TEST_F(PppLayerTest, ChapValuesNeverTraced) {
    dial(ISDN_BC_DATA);
    TraceCapture trace;
    Bytes challenge = {0xC1, 0xA2, 0x93, 0x84, 0x75, 0x66, 0x57, 0x48,
                       0x39, 0x2A, 0x1B, 0x0C, 0xFD, 0xEE, 0xDF, 0xD0};
    Bytes response = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                      0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    fromLocal(pppFrame(CHAP, 1, 1, cat({{16}, challenge, {'s', 'r', 'v'}})));
    fromPeer(pppFrame(CHAP, 2, 1, cat({{16}, response, {'b', 'o', 'b'}})));
    EXPECT_STREQ(line().remote.userName, "bob");
    fromLocal(pppFrame(CHAP, 3, 1, {'W', 'e', 'l', 'c', 'o', 'm', 'e'}));
    EXPECT_TRUE(trace.contains("Line 0 ==> AUTH for user 'bob' ok"));
    EXPECT_EQ(line().remote.chap.phase, PPP_PHASE_UP);
    EXPECT_FALSE(trace.containsBytes(challenge)) << trace.dump();
    EXPECT_FALSE(trace.containsBytes(response)) << trace.dump();
    // A response without a name is corrupt.
    TraceCapture t2;
    fromPeer(pppFrame(CHAP, 2, 1, cat({{16}, response})));
    EXPECT_TRUE(t2.contains("CHAP_AUTH - no user name found"));
    EXPECT_FALSE(t2.containsBytes(response)) << t2.dump();
}

TEST_F(PppLayerTest, MultilinkPapPasswordNeverTraced) {
    dial(ISDN_BC_DATA);
    TraceCapture trace;
    Bytes secret = {'s', '3', 'c', 'r', 'e', 't', '!', '#'};
    Bytes auth = cat({{5, 'a', 'l', 'i', 'c', 'e', static_cast<uint8_t>(secret.size())}, secret});
    // A fragment whose sequence number ends in C0 23, carrying a whole PAP request.
    fromPeer(cat({{0xFF, 0x03, 0x00, 0x3D, 0xC0, 0x00, 0xC0, 0x23}, pppFrame(PAP, 1, 1, auth, false)}));
    EXPECT_STREQ(line().remote.userName, "alice");
    EXPECT_FALSE(trace.containsBytes(secret)) << trace.dump();
    EXPECT_TRUE(trace.contains("secret bytes left out"));
}

TEST_F(PppLayerTest, SpapUserNameAndMaskedAttributes) {
    dial(ISDN_BC_DATA);
    TraceCapture trace;
    Bytes pw = {'h', 'u', 'n', 't', 'e', 'r', '2', '2'};
    Bytes attrs = cat({{1, 7, 'c', 'a', 'r', 'o', 'l'}, {2, static_cast<uint8_t>(2 + pw.size())}, pw});
    fromPeer(pppFrame(SPAP, 6, 1, attrs));
    EXPECT_STREQ(line().remote.userName, "carol");
    fromLocal(pppFrame(SPAP, 2, 1, {}));
    EXPECT_TRUE(trace.contains("AUTH for user 'carol' ok"));
    EXPECT_FALSE(trace.containsBytes(pw)) << trace.dump();
}

TEST_F(PppLayerTest, MaskedCopyTable) {
    struct Case {
        const char* name;
        Bytes frame;
        Bytes secret;
    };
    Bytes s = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    Case cases[] = {
        {"PAP", pppFrame(PAP, 1, 1, cat({{1, 'u', 5}, s})), s},
        {"PAP without address field", pppFrame(PAP, 1, 1, cat({{1, 'u', 5}, s}), false), s},
        {"PAP with a lying password length", pppFrame(PAP, 1, 1, cat({{1, 'u', 200}, s})), s},
        {"CHAP challenge", pppFrame(CHAP, 1, 1, cat({{5}, s, {'n'}})), s},
        {"CHAP response", pppFrame(CHAP, 2, 1, cat({{5}, s, {'n'}})), s},
        {"CHAP with a lying value size", pppFrame(CHAP, 2, 1, cat({{90}, s})), s},
        {"EAP MD5 response", pppFrame(0xC227, 2, 1, cat({{4, 5}, s})), s},
        {"multilink PAP",
         cat({{0xFF, 0x03, 0x00, 0x3D, 0xC0, 0x00, 0x00, 0x01},
              Bytes(pppFrame(PAP, 1, 1, cat({{1, 'u', 5}, s}), false))}),
         s},
        // Sequence bytes of a long multilink header that read like the PAP protocol field.
        {"multilink PAP behind a look-alike sequence number",
         cat({{0xFF, 0x03, 0x00, 0x3D, 0xC0, 0x00, 0xC0, 0x23},
              Bytes(pppFrame(PAP, 1, 1, cat({{1, 'u', 5}, s}), false))}),
         s},
        {"PAP in nested multilink",
         cat({{0xFF, 0x03, 0x00, 0x3D, 0xC0, 0x00, 0x00, 0x01, 0x00, 0x3D, 0xC0, 0x00, 0x00, 0x02},
              Bytes(pppFrame(PAP, 1, 1, cat({{1, 'u', 5}, s}), false))}),
         s},
        {"short-header multilink CHAP response",
         cat({{0x3D, 0xC0, 0x01}, Bytes(pppFrame(CHAP, 2, 1, cat({{5}, s, {'n'}}), false))}), s},
    };
    for (const auto& c : cases) {
        uint8_t out[256];
        uint32_t hidden = 0;
        uint32_t n =
            pppMaskedCopy(c.frame.data(), static_cast<uint32_t>(c.frame.size()), out, sizeof out, &hidden);
        std::string kept(reinterpret_cast<char*>(out), n);
        std::string secret(c.secret.begin(), c.secret.end());
        EXPECT_EQ(kept.find(secret), std::string::npos) << c.name;
        EXPECT_GE(hidden, c.secret.size()) << c.name;
        EXPECT_EQ(n + hidden, c.frame.size()) << c.name;
    }
    // Frames without secrets are copied whole.
    Bytes lcp = pppFrame(LCP, 1, 1, mruOpt(1500));
    uint8_t out[64];
    uint32_t hidden = 1;
    EXPECT_EQ(pppMaskedCopy(lcp.data(), static_cast<uint32_t>(lcp.size()), out, sizeof out, &hidden),
              lcp.size());
    EXPECT_EQ(hidden, 0u);
}

TEST_F(PppLayerTest, BapTextStaysInItsBuffer) {
    Bytes opts;
    for (int i = 0; i < 40; ++i)
        opts = cat({opts, opt(1, {0, 64, 1})}); // many "(ISDN)"
    Bytes delta = {2, 0};
    for (int i = 0; i < 3; ++i) {
        Bytes sub = {static_cast<uint8_t>(1 + i), 2 + 60};
        sub.resize(62, static_cast<uint8_t>('0' + i));
        delta = cat({delta, sub});
    }
    delta[1] = static_cast<uint8_t>(delta.size());
    opts = cat({opts, delta, {3, 2}});
    char text[PPP_BAP_TEXT + 8];
    std::memset(text, 0x5A, sizeof text);
    BAPoptions(opts.data(), static_cast<uint32_t>(opts.size()), text, PPP_BAP_TEXT);
    EXPECT_LT(std::strlen(text), PPP_BAP_TEXT);
    for (size_t i = PPP_BAP_TEXT; i < sizeof text; ++i)
        EXPECT_EQ(text[i], 0x5A);
    // Short texts: link type, phone delta (each sub-option over the one before, the
    // text going on behind the longest), no phone number needed.
    Bytes small = cat({opt(1, {0, 64, 4}), {2, 2 + 5 + 3, 2, 5, '1', '2', '3', 1, 3, '9'}, {3, 2}});
    BAPoptions(small.data(), static_cast<uint32_t>(small.size()), text, PPP_BAP_TEXT);
    EXPECT_STREQ(text, "(Analog)923*****");
    // Through the layer: a Call-Response Ack.
    dial(ISDN_BC_DATA);
    TraceCapture trace;
    fromPeer(pppFrame(BAP, 2, 1, cat({{0}, opts})));
    EXPECT_TRUE(trace.contains("BAP : Call-Request-Response-Ack to '"));
}

TEST_F(PppLayerTest, FeatureMaskReconfiguration) {
    dial(ISDN_BC_DATA, 0);
    dial(ISDN_BC_DATA, 1);
    uint32_t r = 0;
    reconfigure(0xF00, 0, 1, &r);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(line(0).remote.lcp.discard, 1);
    EXPECT_EQ(line(1).remote.ccp.discard, 1);
    reconfigure(0, 1, 1, &r); // one line only: the addressed line
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(line(0).remote.lcp.discard, 0);
    EXPECT_EQ(line(1).remote.lcp.discard, 1);
    reconfigure(0x100, 0, 4, &r);
    EXPECT_EQ(r, 11u);
    uint32_t f = 0;
    ASSERT_TRUE(pppGetFeatures(0, &f));
    EXPECT_EQ(f, 0u);
    // Other names go down.
    ConfigValueRequest other{};
    other.type = CONFIG_RECONFIGURE_VALUE;
    other.name = "YalmoFeaturesX";
    other.value = 1;
    size_t before = lower->calls.size();
    ppp->IfConfig(top.id, reinterpret_cast<ConfigRequest*>(&other));
    EXPECT_EQ(lower->calls.size(), before + 1);
    EXPECT_EQ(ppp->IfConfig(top.id, nullptr), 3u);
    EXPECT_EQ(ppp->IfConfig(0x220000, reinterpret_cast<ConfigRequest*>(&other)), 1u);
}

TEST_F(PppLayerTest, RecordsComeBackUnchangedAndMasksGrow) {
    IalDialParam d{};
    d.cb = top.cb(0x08007700);
    d.attr.bearerCaps = ISDN_BC_DATA;
    IalDialParam before = d;
    ASSERT_EQ(ppp->IfDial(top.id, &d), 0u);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
    EXPECT_EQ(lower->callsOf(RecordingLayer::Entry::Dial).back().cb.eventMask, 0x08007700u | 0x08010002u);
    EXPECT_EQ(lower->callsOf(RecordingLayer::Entry::Dial).back().cb.cbHandler, &pppCbHandler);
    lower->hangUp(0);
    lower->pump();
    // A ring the mask does not select is ignored.
    IalListenParam l{};
    l.cb = top.cb(0x08000100);
    ASSERT_EQ(ppp->IfListen(top.id, &l), 0u);
    uint32_t answer = 0;
    lower->ring(0, connAttr{0, 0, 0, ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}}, "1", "2", &answer);
    lower->pump();
    EXPECT_EQ(answer, ISDN_CAUSE_IGNORE);
    EXPECT_EQ(line().state, PPP_LINE_IDLE);
}

TEST_F(PppLayerTest, DroppedReceiveRefusedBelowGoesUpAsShutdown) {
    reconfigure(PPP_FEATURE_DISCARD_LCP);
    dial(ISDN_BC_DATA);
    lower->queueResult(RecordingLayer::Entry::Recv, 2);
    lower->receive(0, pppFrame(LCP, 2, 9, {}));
    lower->pump();
    const IsdnEvent* ev = top.first(ISDN_EVENT_RECV_DONE);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->cause, ISDN_CAUSE_SHUTDOWN);
    EXPECT_EQ(isdnEventPacket(ev)->dataLen, 0u);
}

} // namespace

namespace {

// Two ISDN data lines negotiating the same endpoint discriminators form one bundle.
TEST_F(PppLayerTest, MultilinkBundleDetection) {
    TraceCapture trace;
    Bytes ed = opt(19, {3, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    Bytes mrru = opt(17, {0x05, 0xDC});
    for (uint32_t l = 0; l < 2; ++l) {
        dial(ISDN_BC_DATA, l);
        fromPeer(pppFrame(0xC021, 1, 1, cat({mrru, ed})), l);
        fromLocal(pppFrame(0xC021, 2, 1, cat({mrru, ed})), nullptr, l);
        fromLocal(pppFrame(0xC021, 1, 1, cat({mrru, ed})), nullptr, l);
        fromPeer(pppFrame(0xC021, 2, 1, cat({mrru, ed})), l);
    }
    EXPECT_EQ(line(0).local.bundleId, 256u);
    EXPECT_EQ(line(1).local.bundleId, 257u);
    EXPECT_TRUE(trace.contains("Line 1 ==> detect multilink with line 0")) << trace.dump();
    // A multilink fragment without both begin and end bits passes as a fragment;
    // a whole one has its inner packet parsed (here a CCP request from the peer).
    Bytes fragment = {0xFF, 0x03, 0x00, 0x3D, 0x80, 0x00, 0x00, 0x01, 0x80, 0xFD, 0x01, 0x01, 0x00, 0x04};
    EXPECT_EQ(fromPeer(fragment), fragment);
    Bytes whole = fragment;
    whole[4] = 0xC0;
    fromPeer(whole);
    EXPECT_EQ(line(0).remote.ccp.lastId, 1);
}

// Short sequence numbers are asked for by the side that receives them: when
// only the peer asks, the peer sends long multilink headers and is sent short
// ones. Each header is skipped by its real length, so a peer's sequence
// number that reads like the LCP protocol is not taken for a broken LCP
// packet (and dropped as corrupt), and the local engine's CCP request inside
// a short header is seen.
TEST_F(PppLayerTest, MultilinkHeaderLengthFollowsTheReceiversRequest) {
    reconfigure(PPP_FEATURE_DROP_CORRUPT);
    dial(ISDN_BC_DATA);
    Bytes ed = opt(19, {1, 0x10, 0x20, 0x30, 0x40});
    Bytes mrru = opt(17, {0x05, 0xDC});
    Bytes ssn = opt(18, {});
    fromPeer(pppFrame(LCP, 1, 1, cat({mrru, ssn, ed})));
    fromLocal(pppFrame(LCP, 2, 1, cat({mrru, ssn, ed})));
    fromLocal(pppFrame(LCP, 1, 1, cat({mrru, ed})));
    fromPeer(pppFrame(LCP, 2, 1, cat({mrru, ed})));
    ASSERT_EQ(line().remote.mlFlags & 1u, 1u);
    ASSERT_EQ(line().local.mlFlags & 1u, 0u);
    // From the peer: a long header (begin and end, sequence number 0x00C021)
    // around an IP packet.
    Bytes fromThePeer = {0xFF, 0x03, 0x00, 0x3D, 0xC0, 0x00, 0xC0, 0x21, 0x00, 0x21, 0x45, 0x00, 0x00, 0x14,
                         0x00, 0x01, 0x00, 0x00, 0x40, 0x11};
    EXPECT_EQ(fromPeer(fromThePeer), fromThePeer);
    // From the local engine: a short header (begin and end, sequence number 1)
    // around a CCP Configure-Request.
    Bytes below;
    fromLocal({0xFF, 0x03, 0x00, 0x3D, 0xC0, 0x01, 0x80, 0xFD, 0x01, 0x05, 0x00, 0x04}, &below);
    EXPECT_FALSE(below.empty());
    EXPECT_EQ(line().local.ccp.lastId, 5);
}

} // namespace

namespace {

TEST_F(PppLayerTest, ManagementValues) {
    dial(ISDN_BC_DATA, 1);
    uint32_t state = 0, features = 1;
    ASSERT_TRUE(pppLineState(0, 1, &state));
    EXPECT_EQ(state, PPP_LINE_CONNECTED);
    EXPECT_FALSE(pppLineState(0, 3, &state));
    EXPECT_FALSE(pppLineState(34, 0, &state));
    ASSERT_TRUE(pppSetFeatures(0, PPP_FEATURE_DISCARD_CBCP));
    ASSERT_TRUE(pppGetFeatures(0, &features));
    EXPECT_EQ(features, PPP_FEATURE_DISCARD_CBCP);
    EXPECT_EQ(line(1).remote.cbcp.discard, 1); // re-applied to the call in progress
    EXPECT_FALSE(pppSetFeatures(5, 0));
}

} // namespace
