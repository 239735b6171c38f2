// Frames between two machines over their passive adapters, each machine
// with its own copy of the WAN miniport image plus frame hooks, one ISA IPAC
// card each on one S/T bus. A hook queues a frame to a raw layer-2 instance
// on a channel of the started stack; from there the layer-2 pump, the channel
// resources, the IPAC driver, the card's registers and the bus carry it to
// the other machine, whose chip, driver and pump hand it to the instance
// there. The D channel is captured as LAPD for tshark.
#include "passive_station.h"

#include "tests/support/tshark.h"

#include <algorithm>
#include <sstream>

using namespace passive_station;

namespace {

using Bytes = std::vector<uint8_t>;

// The hooks of the test image.
struct Hooks {
    using OpenFn = int (*)(uint8_t, uint16_t, uint16_t);
    using SendFn = int (*)(uint8_t, const uint8_t*, uint16_t);
    using ReceiveFn = int (*)(uint8_t, uint8_t*, uint16_t);
    using CloseFn = void (*)(uint8_t);
    using ChunksFn = void (*)(uint32_t*, uint32_t*);
    using ResetFn = void (*)(uint32_t);

    bool bind(Station& s) {
        st = &s;
        open_ = reinterpret_cast<OpenFn>(s.image->symbol("PassiveOpen"));
        send_ = reinterpret_cast<SendFn>(s.image->symbol("PassiveSend"));
        receive_ = reinterpret_cast<ReceiveFn>(s.image->symbol("PassiveReceive"));
        close_ = reinterpret_cast<CloseFn>(s.image->symbol("PassiveClose"));
        chunks_ = reinterpret_cast<ChunksFn>(s.image->symbol("PassiveChunks"));
        reset_ = reinterpret_cast<ResetFn>(s.image->symbol("PassiveReset"));
        return open_ && send_ && receive_ && close_ && chunks_ && reset_;
    }
    bool open(uint8_t channel, uint16_t kind = 16, uint16_t maxLength = 2048) {
        platform::MachineScope scope(&st->m, st->image);
        return open_(channel, kind, maxLength) == 1;
    }
    bool send(uint8_t channel, const Bytes& b) {
        platform::MachineScope scope(&st->m, st->image);
        return send_(channel, b.data(), uint16_t(b.size())) == 1;
    }
    std::vector<Bytes> received(uint8_t channel) {
        platform::MachineScope scope(&st->m, st->image);
        std::vector<Bytes> out;
        Bytes buf(4096);
        for (int n; (n = receive_(channel, buf.data(), uint16_t(buf.size()))) >= 0;)
            out.emplace_back(buf.begin(), buf.begin() + n);
        return out;
    }
    void close(uint8_t channel) {
        platform::MachineScope scope(&st->m, st->image);
        close_(channel);
    }
    uint32_t freeChunks() {
        platform::MachineScope scope(&st->m, st->image);
        uint32_t now = 0, atStart = 0;
        chunks_(&now, &atStart);
        return now;
    }

    Station* st = nullptr;
    OpenFn open_ = nullptr;
    SendFn send_ = nullptr;
    ReceiveFn receive_ = nullptr;
    CloseFn close_ = nullptr;
    ChunksFn chunks_ = nullptr;
    ResetFn reset_ = nullptr;
    void reset() {
        platform::MachineScope scope(&st->m, st->image);
        reset_(0);
    }
};

// The frames received against those sent: the first difference, briefly.
::testing::AssertionResult sameFrames(const std::vector<Bytes>& got, const std::vector<Bytes>& sent) {
    for (size_t i = 0; i < std::min(got.size(), sent.size()); ++i)
        if (got[i] != sent[i])
            return ::testing::AssertionFailure() << "frame " << i << " differs: " << got[i].size() << " bytes, sent "
                                                 << sent[i].size();
    if (got.size() != sent.size())
        return ::testing::AssertionFailure() << got.size() << " frames, sent " << sent.size();
    return ::testing::AssertionSuccess();
}

// A LAPD-shaped UI frame: SAPI 0 with the C/R bit, the TEI, control 0x03,
// then `n` bytes numbering the frame.
Bytes lapdFrame(bool cr, uint8_t tei, int seq, size_t n) {
    Bytes f = {uint8_t(cr ? 0x02 : 0x00), uint8_t(tei << 1 | 1), 0x03};
    for (size_t i = 0; i < n; ++i) f.push_back(uint8_t(seq + i * 3));
    return f;
}

// The pair on the bus: two IPAC cards, an IPAC card (A) and an IPACX card
// (B, card type 59), or the ISA card with an ISAC and an HSCX (A, card type
// 26) and the IPACX card.
enum class Pair { TwoIpac, IpacAndIpacx, IsacHscxAndIpacx, TwoIpacx };

class PassiveFrames : public ::testing::TestWithParam<Pair> {
  protected:
    void SetUp() override {
        platform::verifierTake();
        a_ = makeStation("A", 4711);
        b_ = makeStation("B", 4712);
        ASSERT_TRUE(a_->loaded && b_->loaded);
        for (Station* s : {a_.get(), b_.get()}) {
            SCOPED_TRACE(s->m.name());
            bus_.plug(s->card.get());
            ASSERT_TRUE(s->load(PASSIVE_TEST_IMAGE_PATH));
            ASSERT_EQ(s->initialize(), NDIS_STATUS_SUCCESS) << s->trace();
        }
        ASSERT_TRUE(ha_.bind(*a_) && hb_.bind(*b_));
        bus_.activate();
        settle(100);
        ASSERT_TRUE(a_->card->activated() && b_->card->activated());
        chunksA_ = ha_.freeChunks();
        chunksB_ = hb_.freeChunks();
    }
    std::unique_ptr<Station> makeStation(const char* name, uint32_t serial) {
        if (GetParam() == Pair::TwoIpacx || (GetParam() != Pair::TwoIpac && serial == 4712))
            return std::make_unique<Station>(name, serial, 59, sim::IpacChip::Ipacx);
        if (GetParam() == Pair::IsacHscxAndIpacx)
            return std::make_unique<Station>(name, serial, 26, sim::IpacChip::IsacHscx);
        return std::make_unique<Station>(name, serial);
    }
    void TearDown() override {
        for (Station* s : {a_.get(), b_.get()}) {
            if (!s) continue;
            SCOPED_TRACE(s->m.name());
            s->halt();
            bus_.unplug(s->card.get());
            if (s->image) {
                EXPECT_EQ(s->m.unloadImage(s->image), std::vector<std::string>{});
            }
            if (HasFailure()) std::printf("%s trace:\n%s", s->m.name().c_str(), s->trace().c_str());
        }
        a_.reset();
        b_.reset();
        EXPECT_EQ(platform::verifierTake(), std::vector<std::string>{});
    }
    // Runs the clock until both sides hold `count` frames on the channel
    // (or a virtual minute has passed).
    void collect(uint8_t channel, size_t count, std::vector<Bytes>& atA, std::vector<Bytes>& atB) {
        for (int i = 0; i < 600 && (atA.size() < count || atB.size() < count); ++i) {
            settle(100);
            for (auto& f : ha_.received(channel)) atA.push_back(std::move(f));
            for (auto& f : hb_.received(channel)) atB.push_back(std::move(f));
        }
    }
    // `count` LAPD-shaped frames of assorted lengths each way on the open D
    // channels: each side receives the other's, whole and in order.
    void exchangeD(int count) {
        std::vector<Bytes> sentA, sentB;
        for (int i = 0; i < count; ++i) {
            sentA.push_back(lapdFrame(false, 64, i, size_t(1 + i % 120)));
            sentB.push_back(lapdFrame(true, 65, 255 - i, size_t(1 + (i * 7) % 250)));
            ASSERT_TRUE(ha_.send(0, sentA.back()));
            ASSERT_TRUE(hb_.send(0, sentB.back()));
        }
        std::vector<Bytes> atA, atB;
        collect(0, size_t(count), atA, atB);
        EXPECT_TRUE(sameFrames(atB, sentA));
        EXPECT_TRUE(sameFrames(atA, sentB));
    }
    // Both stacks hold as many free message chunks as before the test opened
    // its channels.
    void expectPoolsBack() {
        settle(200);
        EXPECT_EQ(ha_.freeChunks(), chunksA_);
        EXPECT_EQ(hb_.freeChunks(), chunksB_);
    }

    sim::StBus bus_;
    std::unique_ptr<Station> a_, b_;
    Hooks ha_, hb_;
    uint32_t chunksA_ = 0, chunksB_ = 0;
};

TEST_P(PassiveFrames, TwoHundredDFramesEachWay) {
    ASSERT_TRUE(ha_.open(0) && hb_.open(0));
    exchangeD(200);
    ha_.close(0);
    hb_.close(0);
    expectPoolsBack();

    // The bus carried every frame once; tshark's LAPD dissector reads the
    // SAPI, TEI, C/R and control octets sent.
    ASSERT_EQ(bus_.dFrames().size(), 400u);
    TSHARK_REQUIRE();
    tshark::TempDir dir;
    std::string pcap = dir.file("d.pcap");
    ASSERT_TRUE(tshark::writePcap(pcap, 203, bus_.dFrames()));
    std::string out = tshark::run("tshark -r " + pcap +
                                  " -T fields -E separator=/t -E occurrence=f -e lapd.sapi -e lapd.tei -e lapd.cr"
                                  " -e lapd.control.u_modifier_cmd -e _ws.malformed --disable-protocol q931"
                                  " 2>/dev/null");
    std::vector<std::string> rows = tshark::lines(out);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_EQ(rows.size(), bus_.dFrames().size()) << out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Bytes& f = bus_.dFrames()[i];
        std::vector<std::string> col;
        std::istringstream cells(rows[i]);
        for (std::string c; std::getline(cells, c, '\t');) col.push_back(c);
        col.resize(5);
        SCOPED_TRACE("frame " + std::to_string(i) + ": " + rows[i]);
        EXPECT_EQ(col[0], std::to_string(f[0] >> 2));
        EXPECT_EQ(col[1], std::to_string(f[1] >> 1));
        EXPECT_EQ(col[2], std::to_string((f[0] >> 1) & 1));
        EXPECT_EQ(col[3], "0x00"); // UI
        EXPECT_EQ(col[4], "");
    }
}

TEST_P(PassiveFrames, HdlcFramesOnBothBChannelsBothWays) {
    for (uint8_t ch : {1, 2}) ASSERT_TRUE(ha_.open(ch) && hb_.open(ch)) << int(ch);
    std::vector<Bytes> sentA[3], sentB[3];
    for (int i = 0; i < 30; ++i) {
        for (uint8_t ch : {1, 2}) {
            Bytes fa(size_t(1 + (i * 37 + ch) % 600)), fb(size_t(1 + (i * 53 + ch) % 1500));
            for (size_t k = 0; k < fa.size(); ++k) fa[k] = uint8_t(ch * 16 + i + k);
            for (size_t k = 0; k < fb.size(); ++k) fb[k] = uint8_t(ch * 32 - i + k * 5);
            sentA[ch].push_back(fa);
            sentB[ch].push_back(fb);
            ASSERT_TRUE(ha_.send(ch, fa));
            ASSERT_TRUE(hb_.send(ch, fb));
        }
    }
    for (uint8_t ch : {1, 2}) {
        SCOPED_TRACE(int(ch));
        std::vector<Bytes> atA, atB;
        collect(ch, 30, atA, atB);
        EXPECT_TRUE(sameFrames(atB, sentA[ch]));
        EXPECT_TRUE(sameFrames(atA, sentB[ch]));
    }
    // Each frame went out on its own B channel.
    size_t onB1 = 0, onB2 = 0;
    for (auto& [ch, f] : bus_.bFrames()) (ch == 1 ? onB1 : onB2) += 1;
    EXPECT_EQ(onB1, 60u);
    EXPECT_EQ(onB2, 60u);
    for (uint8_t ch : {1, 2}) {
        ha_.close(ch);
        hb_.close(ch);
    }
    expectPoolsBack();
}

} // namespace

namespace {

// B1 in transparent mode (kind 18, receive buffers of N1 2048) both ways:
// the channel runs at 8000 bytes/s on the virtual clock whether data flows or
// not (idle reads 0xFF); the receiving driver hands up a buffer each time it
// holds more than 2016 bytes, so every buffer carries 2048; each side's
// bytes arrive whole and in order between idle fill.
TEST_P(PassiveFrames, TransparentBChannelStreamsBothWays) {
    ASSERT_TRUE(ha_.open(1, 18, 2048) && hb_.open(1, 18, 2048));
    // The line runs before anyone sends: 4096 ms carry 32768 bytes.
    settle(500);
    ha_.received(1);
    hb_.received(1);
    std::vector<Bytes> atA, atB;
    auto total = [](const std::vector<Bytes>& v) {
        size_t n = 0;
        for (auto& b : v) n += b.size();
        return n;
    };
    settle(4096);
    std::vector<Bytes> idle = hb_.received(1);
    size_t carried = total(idle);
    EXPECT_GE(carried, 32768u - 2048u);
    EXPECT_LE(carried, 32768u + 2048u);
    for (auto& b : idle) EXPECT_EQ(b, Bytes(2048, 0xFF));

    // Sixteen kilobytes from A, twelve from B, in blocks of 1000 bytes.
    Bytes fromA, fromB;
    for (size_t i = 0; i < 16000; ++i) fromA.push_back(uint8_t((i * 7 + 1) % 251));
    for (size_t i = 0; i < 12000; ++i) fromB.push_back(uint8_t((i * 13 + 5) % 239));
    for (size_t at = 0; at < fromA.size(); at += 1000)
        ASSERT_TRUE(ha_.send(1, Bytes(fromA.begin() + long(at), fromA.begin() + long(at + 1000))));
    for (size_t at = 0; at < fromB.size(); at += 1000)
        ASSERT_TRUE(hb_.send(1, Bytes(fromB.begin() + long(at), fromB.begin() + long(at + 1000))));
    // Two seconds for A's bytes, and two more buffers' worth of idle after.
    for (int i = 0; i < 30; ++i) {
        settle(100);
        for (auto& b : ha_.received(1)) atA.push_back(std::move(b));
        for (auto& b : hb_.received(1)) atB.push_back(std::move(b));
    }
    auto stream = [](const std::vector<Bytes>& v) {
        Bytes s;
        for (auto& b : v) {
            EXPECT_EQ(b.size(), 2048u);
            s.insert(s.end(), b.begin(), b.end());
        }
        return s;
    };
    // What arrived: idle, the other side's bytes unbroken, idle.
    auto check = [](const Bytes& got, const Bytes& sent) {
        size_t start = 0;
        while (start < got.size() && got[start] == 0xFF) ++start;
        ASSERT_GE(got.size(), start + sent.size());
        auto diff = std::mismatch(sent.begin(), sent.end(), got.begin() + long(start));
        EXPECT_EQ(size_t(diff.first - sent.begin()), sent.size()) << "first byte that differs, after " << start
                                                                  << " idle bytes";
        for (size_t i = start + sent.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0xFF) << i;
    };
    {
        SCOPED_TRACE("A to B");
        check(stream(atB), fromA);
    }
    {
        SCOPED_TRACE("B to A");
        check(stream(atA), fromB);
    }
    ha_.close(1);
    hb_.close(1);
    expectPoolsBack();
}

} // namespace

namespace {

// A reset of A's lines (as a management client asks for it) reaches the card
// layer through the IDI binding's reset request: the hardware restarts, the
// soft stack with its channels and layer-2 instances stays, and D frames flow
// again both ways.
TEST_P(PassiveFrames, ResetThroughTheBindingKeepsTheStack) {
    ASSERT_TRUE(ha_.open(0) && hb_.open(0));
    size_t writes = a_->card->writes().size();
    ha_.reset();
    // The reset work item takes some 600 ms (the card's restart) to report.
    settle(1000);
    // (The request's own "IDI_SYNC_REQ_RESET" line is of class 0x400, which
    // the station's trace mask leaves out.)
    std::string trace = a_->trace();
    EXPECT_NE(trace.find("cliResetDevice: successfull"), std::string::npos);
    // The chip went through reset and was set up again (the IPAC's reset
    // pin; the ISAC's start-up table ends with its mask).
    if (GetParam() == Pair::IsacHscxAndIpacx) {
        const auto& w = a_->card->writes();
        ASSERT_GT(w.size(), writes);
        EXPECT_NE(std::find(w.begin() + long(writes), w.end(), std::make_pair(uint8_t(0xA0), uint8_t(0x08))),
                  w.end());
    } else {
        bool reset = false;
        for (size_t i = writes; i < a_->card->writes().size(); ++i)
            reset = reset || (a_->card->writes()[i].first == 0xC9 && (a_->card->writes()[i].second & 0x20));
        EXPECT_TRUE(reset);
        EXPECT_NE(a_->card->reg(0xC9), 0x20);
    }
    exchangeD(20);
    ha_.close(0);
    hb_.close(0);
    expectPoolsBack();
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Cards, PassiveFrames,
                         ::testing::Values(Pair::TwoIpac, Pair::IpacAndIpacx, Pair::IsacHscxAndIpacx),
                         [](const ::testing::TestParamInfo<Pair>& i) {
                             return i.param == Pair::TwoIpac        ? "TwoIpac"
                                    : i.param == Pair::IpacAndIpacx ? "IpacAndIpacx"
                                                                    : "IsacHscxAndIpacx";
                         });

namespace {

// Two IPACX cards run a V.110 B channel (kind 0x55: asynchronous, 9600
// bit/s 8N1 by default) over a transparent time slot through the soft
// framer: after the idle blocks, the sync frames and the S/X handshake, the
// characters of each side arrive whole and in order on the other.
class PassiveV110 : public PassiveFrames {};

TEST_P(PassiveV110, AsynchronousCharactersBothWays) {
    ASSERT_TRUE(ha_.open(1, 0x55, 2048) && hb_.open(1, 0x55, 2048));
    Bytes fromA, fromB;
    for (size_t i = 0; i < 6000; ++i) fromA.push_back(uint8_t((i * 7 + 1) % 251));
    for (size_t i = 0; i < 5000; ++i) fromB.push_back(uint8_t((i * 13 + 5) % 239));
    size_t atA = 0, atB = 0;
    Bytes gotA, gotB;
    for (int i = 0; i < 400 && (gotB.size() < fromA.size() || gotA.size() < fromB.size()); ++i) {
        // Blocks of 500 bytes, queued as the framers take them.
        if (atA < fromA.size() && ha_.send(1, Bytes(fromA.begin() + long(atA), fromA.begin() + long(atA + 500))))
            atA += 500;
        if (atB < fromB.size() && hb_.send(1, Bytes(fromB.begin() + long(atB), fromB.begin() + long(atB + 500))))
            atB += 500;
        settle(100);
        for (auto& b : ha_.received(1)) gotA.insert(gotA.end(), b.begin(), b.end());
        for (auto& b : hb_.received(1)) gotB.insert(gotB.end(), b.begin(), b.end());
    }
    EXPECT_EQ(gotB, fromA);
    EXPECT_EQ(gotA, fromB);
    ha_.close(1);
    hb_.close(1);
    expectPoolsBack();
}

INSTANTIATE_TEST_SUITE_P(Cards, PassiveV110, ::testing::Values(Pair::TwoIpacx),
                         [](const ::testing::TestParamInfo<Pair>&) { return std::string("TwoIpacx"); });

} // namespace

namespace {

// V.110 between the two IPACX cards at other rates and modes: a parameter
// block as switch-on data selects the user rate and character format; each
// side's bytes arrive whole and in order on the other (asynchronous: as
// characters in receive blocks; synchronous: as HDLC frames, one block each).
// 64 KiB each way, but 8 KiB at 600 bit/s (64 KiB would take 18 virtual
// minutes there).
struct V110Case {
    uint16_t kind;    // 0x5x asynchronous, 0x4x synchronous
    uint8_t rateCode; // 1: 600, 3: 2400, 6: 19200 bit/s
    uint8_t format;   // character format (0x65: 7 data bits, even parity, two stop bits)
    uint8_t mask;     // the data bits a character carries
    size_t bytes;     // each way
    size_t block;     // bytes a send carries (synchronous: one frame)
    uint32_t rate;    // bit/s
    uint32_t bits;    // line bits a byte takes at least (start, data, parity, stop bits)
    const char* name;
};

class PassiveV110Rates : public PassiveFrames {
  protected:
    using OpenSwitchedFn = int (*)(uint8_t, uint16_t, uint16_t, const uint8_t*);
    bool openSwitched(Hooks& h, uint8_t channel, uint16_t kind, const Bytes& data) {
        auto fn = reinterpret_cast<OpenSwitchedFn>(h.st->image->symbol("PassiveOpenSwitched"));
        if (!fn) return false;
        platform::MachineScope scope(&h.st->m, h.st->image);
        return fn(channel, kind, 2048, data.data()) == 1;
    }
};

TEST_P(PassiveV110Rates, BytesBothWaysIntact) {
    for (const V110Case& c : {V110Case{0x55, 3, 0x65, 0x7F, 65536, 500, 2400, 11, "Async2400_7E2"},
                              V110Case{0x55, 1, 0x00, 0xFF, 8192, 200, 600, 10, "Async600"},
                              V110Case{0x45, 6, 0x00, 0xFF, 65536, 512, 19200, 8, "SyncHdlc19200"}}) {
        SCOPED_TRACE(c.name);
        const Bytes block = {6, 0, c.rateCode, c.format, 0, 0, 0};
        ASSERT_TRUE(openSwitched(ha_, 1, c.kind, block) && openSwitched(hb_, 1, c.kind, block));
        Bytes fromA(c.bytes), fromB(c.bytes);
        for (size_t i = 0; i < c.bytes; ++i) {
            fromA[i] = uint8_t(((i * 7 + 1) % 251) & c.mask);
            fromB[i] = uint8_t(((i * 13 + 5) % 239) & c.mask);
        }
        size_t atA = 0, atB = 0;
        Bytes gotA, gotB;
        size_t framesA = 0, framesB = 0, badFrames = 0;
        // Two blocks in flight each way at most; a virtual hour at most.
        int i = 0;
        for (; i < 36000 && (gotB.size() < fromA.size() || gotA.size() < fromB.size()); ++i) {
            if (atA < fromA.size() && atA < gotB.size() + 2 * c.block) {
                size_t n = std::min(c.block, fromA.size() - atA);
                if (ha_.send(1, Bytes(fromA.begin() + long(atA), fromA.begin() + long(atA + n)))) atA += n;
            }
            if (atB < fromB.size() && atB < gotA.size() + 2 * c.block) {
                size_t n = std::min(c.block, fromB.size() - atB);
                if (hb_.send(1, Bytes(fromB.begin() + long(atB), fromB.begin() + long(atB + n)))) atB += n;
            }
            settle(100);
            for (auto& b : ha_.received(1)) {
                badFrames += c.kind < 0x50 && b.size() != c.block;
                ++framesA;
                gotA.insert(gotA.end(), b.begin(), b.end());
            }
            for (auto& b : hb_.received(1)) {
                badFrames += c.kind < 0x50 && b.size() != c.block;
                ++framesB;
                gotB.insert(gotB.end(), b.begin(), b.end());
            }
        }
        // The bytes took the time of the rate and format the block selected.
        EXPECT_GE(uint64_t(i) * 100, uint64_t(c.bytes) * c.bits * 1000 / c.rate);
        EXPECT_TRUE(gotB == fromA) << gotB.size() << " of " << fromA.size() << " bytes";
        EXPECT_TRUE(gotA == fromB) << gotA.size() << " of " << fromB.size() << " bytes";
        if (c.kind < 0x50) {
            EXPECT_EQ(badFrames, 0u);
            EXPECT_EQ(framesA, c.bytes / c.block);
            EXPECT_EQ(framesB, c.bytes / c.block);
        }
        ha_.close(1);
        hb_.close(1);
        settle(200);
    }
    expectPoolsBack();
}

INSTANTIATE_TEST_SUITE_P(Cards, PassiveV110Rates, ::testing::Values(Pair::TwoIpacx),
                         [](const ::testing::TestParamInfo<Pair>&) { return std::string("TwoIpacx"); });

} // namespace
