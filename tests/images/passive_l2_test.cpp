// Layer-2 protocols of the stack between two machines over their passive
// adapters, on an HDLC B channel of each machine's IPAC card, one S/T bus
// between them. SDLC (B2 code 4): a primary with XID information and a
// secondary go through XID, SNRM/UA, 100 I frames each way with the turn
// passed by P/F (option bit 3 clear and set) and DISC/UA; the frames taken off the bus
// decode in tshark's sdlc dissector. V.120 with V.42bis (B2 code 15):
// SABME/UA, XID, some KB each way. The test image's hooks stand where the
// network layer sits above each link; everything below (SDLC, the layer-2
// pump, the channel resources, the IPAC driver, the card's registers, the
// bus) is the product's code.
#include "passive_station.h"

#include "l2/l2proto.h"
#include "tests/support/tshark.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace passive_station;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddr = 0xC1;
constexpr uint8_t kChannel = 1; // B1 on both cards
constexpr uint16_t kHdlc = 16;  // the chip's HDLC channel kind

// The B-channel protocol hooks of one machine's test image.
struct B2Hooks : IndicationLog {
    using OpenFn = int (*)(uint8_t, uint16_t, uint16_t, uint8_t, const uint8_t*);
    using RequestFn = int (*)(uint8_t, uint16_t, const uint8_t*, uint16_t);
    using IndicationFn = int (*)(uint8_t, uint8_t*, uint16_t*, uint8_t*, uint16_t);
    using StateFn = void (*)(uint8_t, uint8_t*, uint8_t*);
    using CloseFn = void (*)(uint8_t);
    using ChunksFn = void (*)(uint32_t*, uint32_t*);

    bool bind(Station& s) {
        st = &s;
        open_ = reinterpret_cast<OpenFn>(s.image->symbol("PassiveOpenB2"));
        request_ = reinterpret_cast<RequestFn>(s.image->symbol("PassiveRequest"));
        indication_ = reinterpret_cast<IndicationFn>(s.image->symbol("PassiveIndication"));
        state_ = reinterpret_cast<StateFn>(s.image->symbol("PassiveLinkState"));
        close_ = reinterpret_cast<CloseFn>(s.image->symbol("PassiveClose"));
        chunks_ = reinterpret_cast<ChunksFn>(s.image->symbol("PassiveChunks"));
        return open_ && request_ && indication_ && state_ && close_ && chunks_;
    }
    bool open(uint8_t b2code, const Bytes& config) {
        platform::MachineScope scope(&st->m, st->image);
        return open_(kChannel, kHdlc, 2048, b2code, config.empty() ? nullptr : config.data()) == 1;
    }
    bool request(uint16_t code, const Bytes& b = {}) {
        platform::MachineScope scope(&st->m, st->image);
        return request_(kChannel, code, b.data(), uint16_t(b.size())) == 1;
    }
    void poll() {
        platform::MachineScope scope(&st->m, st->image);
        Bytes buf(4096);
        uint8_t code = 0;
        uint16_t parameter = 0;
        for (int n; (n = indication_(kChannel, &code, &parameter, buf.data(), uint16_t(buf.size()))) >= 0;)
            got.push_back({code, parameter, Bytes(buf.begin(), buf.begin() + n)});
    }
    uint8_t state() {
        platform::MachineScope scope(&st->m, st->image);
        uint8_t s = 0, idle = 0;
        state_(kChannel, &s, &idle);
        return s;
    }
    bool idle() {
        platform::MachineScope scope(&st->m, st->image);
        uint8_t s = 0, i = 0;
        state_(kChannel, &s, &i);
        return i != 0;
    }
    void close() {
        platform::MachineScope scope(&st->m, st->image);
        close_(kChannel);
    }
    uint32_t freeChunks() {
        platform::MachineScope scope(&st->m, st->image);
        uint32_t now = 0, atStart = 0;
        chunks_(&now, &atStart);
        return now;
    }

    Station* st = nullptr;
    OpenFn open_ = nullptr;
    RequestFn request_ = nullptr;
    IndicationFn indication_ = nullptr;
    StateFn state_ = nullptr;
    CloseFn close_ = nullptr;
    ChunksFn chunks_ = nullptr;
};

Bytes payload(uint32_t i, uint8_t salt) {
    Bytes b(1 + (i * 37 + salt) % 120);
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * salt + k);
    return b;
}

// An SDLC B2 configuration: N1, no addresses (0xC1), modulo 8, window 7, XID
// information and the option byte.
Bytes sdlcConfig(const Bytes& xid, uint8_t options) {
    Bytes c = {0, 0x00, 0x04, 0, 0, 7, 7, uint8_t(xid.size() + 2), 0, 0, 0};
    c.insert(c.end(), xid.begin(), xid.end());
    c.resize(9 + xid.size() + 2, 0);
    c.push_back(options);
    c[0] = uint8_t(c.size() - 1);
    return c;
}

struct Sent {
    uint8_t from; // 0 machine A (primary), 1 machine B (secondary)
    Bytes f;
    uint64_t ms = 0;
};

class PassiveB2 : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::verifierTake();
        pair_.a = std::make_unique<Station>("A", 4711);
        pair_.b = std::make_unique<Station>("B", 4712);
        ASSERT_TRUE(pair_.a->loaded && pair_.b->loaded);
        pair_.start(PASSIVE_TEST_IMAGE_PATH);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ha_.bind(*pair_.a) && hb_.bind(*pair_.b));
        pair_.activate();
        if (HasFatalFailure()) return;
        chunksA_ = ha_.freeChunks();
        chunksB_ = hb_.freeChunks();
        pair_.bus.bTap = [this](const sim::IpacCard* from, int bchannel, const Bytes& f) {
            if (bchannel == kChannel) line_.push_back({uint8_t(from == pair_.a->card.get() ? 0 : 1), f, platform::Scheduler::instance().nowMs()});
        };
    }
    void TearDown() override {
        pair_.bus.bTap = nullptr;
        if (ha_.close_) ha_.close();
        if (hb_.close_) hb_.close();
        if (ha_.chunks_ && hb_.chunks_) {
            settle(200);
            EXPECT_EQ(ha_.freeChunks(), chunksA_);
            EXPECT_EQ(hb_.freeChunks(), chunksB_);
        }
        pair_.stop(HasFailure());
        EXPECT_EQ(platform::verifierTake(), std::vector<std::string>{});
    }
    // Runs the clock in steps of 20 ms until `done` holds (or a virtual
    // two minutes have passed).
    template <typename Done> bool runUntil(Done done) {
        for (int i = 0; i < 6000; ++i) {
            ha_.poll();
            hb_.poll();
            if (done()) return true;
            settle(20);
        }
        return false;
    }

    StationPair pair_;
    B2Hooks ha_, hb_;
    std::vector<Sent> line_;
    uint32_t chunksA_ = 0, chunksB_ = 0;
};

// The option byte of the SDLC links: bit 3 clear, I frames without P/F and
// the turn handed back by an RR with F; set, P/F on every I frame.
class PassiveSdlc : public PassiveB2, public ::testing::WithParamInterface<uint8_t> {};

std::string hex(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

} // namespace

TEST_P(PassiveSdlc, PrimaryAndSecondaryBetweenTwoMachines) {
    const uint8_t options = GetParam();
    const Bytes cfgP = sdlcConfig({0x01, 0x02, 0x03}, options);
    const Bytes cfgS = sdlcConfig({0x11, 0x22, 0x33, 0x44}, options);
    ASSERT_TRUE(ha_.open(4, cfgP));
    ASSERT_TRUE(hb_.open(4, cfgS));
    ASSERT_TRUE(ha_.request(DL_ESTABLISH));
    ASSERT_TRUE(runUntil([&] { return ha_.state() == SDLC_CONNECTED && hb_.state() == SDLC_CONNECTED; }))
        << int(ha_.state()) << " " << int(hb_.state());
    ASSERT_GE(line_.size(), 4u);
    EXPECT_EQ(line_[0].f, (Bytes{kAddr, 0xBF}));                         // XID with P
    EXPECT_EQ(line_[1].f, (Bytes{kAddr, 0xBF, 0x11, 0x22, 0x33, 0x44})); // the secondary's XID data, F
    EXPECT_EQ(line_[2].f, (Bytes{kAddr, 0x93}));                         // SNRM with P
    EXPECT_EQ(line_[3].f, (Bytes{kAddr, 0x73}));                         // UA with F
    EXPECT_EQ(line_[0].from, 0);
    EXPECT_EQ(line_[1].from, 1);
    EXPECT_EQ(hb_.count(DL_ESTABLISH), 1);

    for (uint32_t i = 0; i < 100;) {
        for (uint32_t k = 0; k < 20 && i < 100; ++k, ++i) {
            ASSERT_TRUE(ha_.request(DL_DATA, payload(i, 3)));
            ASSERT_TRUE(hb_.request(DL_DATA, payload(i, 7)));
        }
        ASSERT_TRUE(runUntil([&] { return ha_.idle() && hb_.idle(); })) << i;
    }
    ASSERT_TRUE(runUntil([&] { return ha_.data().size() >= 100 && hb_.data().size() >= 100; }));
    ASSERT_EQ(hb_.data().size(), 100u);
    ASSERT_EQ(ha_.data().size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(hb_.data()[i], payload(i, 3)) << i;
        ASSERT_EQ(ha_.data()[i], payload(i, 7)) << i;
    }
    EXPECT_EQ(ha_.count(DL_ESTABLISH), 1); // the primary's at the first I or S frame
    ASSERT_TRUE(ha_.request(DL_RELEASE));
    ASSERT_TRUE(runUntil([&] { return ha_.count(DL_RELEASE) && hb_.count(DL_RELEASE); }));
    EXPECT_EQ(ha_.parameters(DL_RELEASE), std::vector<uint16_t>{0});
    EXPECT_EQ(hb_.parameters(DL_RELEASE), std::vector<uint16_t>{0});
    EXPECT_EQ(line_[line_.size() - 2].f, (Bytes{kAddr, 0x53})); // DISC with P
    EXPECT_EQ(line_.back().f, (Bytes{kAddr, 0x73}));            // UA with F

    // The turn: the primary holds it first; every frame comes from the
    // holder (the primary may start a command at any time); a frame with
    // P/F hands it over.
    uint8_t holder = 0;
    int iFrames = 0, iWithPf = 0, turnBacks = 0, repolls = 0;
    for (size_t k = 0; k < line_.size(); ++k) {
        const Sent& s = line_[k];
        SCOPED_TRACE(k);
        ASSERT_GE(s.f.size(), 2u);
        ASSERT_EQ(s.f[0], kAddr);
        const bool command = s.from == 0 && (s.f[1] & 3) == 3;
        // A poll the primary repeats after the secondary stayed silent for
        // its frame timer.
        const bool repoll = s.from == 0 && holder == 1 && (s.f[1] & 0x1F) == 0x11 && k > 0 &&
                            line_[k - 1].from == 0 && s.ms - line_[k - 1].ms >= 1000;
        repolls += repoll;
        if (!command && !repoll) {
            ASSERT_EQ(s.from, holder);
        }
        const bool pf = (s.f[1] & 0x10) != 0;
        if ((s.f[1] & 1) == 0) {
            ++iFrames;
            iWithPf += pf;
        }
        if ((s.f[1] & 0x0F) == 0x01 && pf && k > 0 && line_[k - 1].from == s.from && (line_[k - 1].f[1] & 1) == 0)
            ++turnBacks;
        if (pf) holder = s.from ^ 1;
    }
    EXPECT_GE(iFrames, 200);
    // Nothing is lost between the cards, bursts of short I frames without
    // P/F included (several of them end within a millisecond of line): no
    // REJ, and no poll repeated after the frame timer.
    int rejects = 0;
    for (auto& s : line_) rejects += (s.f[1] & 0x0F) == 0x09;
    EXPECT_EQ(repolls, 0);
    EXPECT_EQ(rejects, 0);
    if (options & 0x08) {
        EXPECT_EQ(iWithPf, iFrames);
    } else {
        EXPECT_EQ(iWithPf, 0);
        EXPECT_GT(turnBacks, 0);
    }

    // tshark: link type 268 (SDLC), SNA off (I-frame data would be taken
    // for it); address and control fields as they crossed the bus.
    TSHARK_REQUIRE();
    tshark::TempDir dir;
    const std::string pcap = dir.file("sdlc.pcap");
    std::vector<Bytes> packets;
    for (auto& s : line_) packets.push_back(s.f);
    ASSERT_TRUE(tshark::writePcap(pcap, 268, packets));
    const std::string out = tshark::run("tshark -n -r " + pcap +
                                        " --disable-protocol sna -T fields -E separator=, -e sdlc.address"
                                        " -e sdlc.control.ftype -e sdlc.control.n_s -e sdlc.control.n_r"
                                        " -e sdlc.control.s_ftype 2>/dev/null");
    auto rows = tshark::lines(out);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_EQ(rows.size(), line_.size()) << out;
    for (size_t k = 0; k < rows.size(); ++k) {
        const uint8_t c = line_[k].f[1];
        std::string want = "0xc1,";
        if ((c & 1) == 0)
            want += "0x00," + std::to_string((c >> 1) & 7) + "," + std::to_string(c >> 5) + ",";
        else if ((c & 3) == 1)
            want += "0x01,," + std::to_string(c >> 5) + "," + hex((c >> 2) & 3); // RR 0, RNR 1, REJ 2
        else
            want += "0x03,,,";
        EXPECT_EQ(rows[k], want) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, PassiveSdlc, ::testing::Values(uint8_t(0x00), uint8_t(0x08)));

namespace {

// V.120 data of the layer above: a header octet, then the bytes.
Bytes v120Message(const Bytes& data) {
    Bytes m{0x83};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Text-like bytes (compressible) of `size` octets.
Bytes v120Text(uint32_t size, uint32_t seed) {
    static const char* words[] = {"terminal ", "adaption ", "segment ", "link ", "the ", "of ", "data "};
    Bytes out;
    while (out.size() < size) {
        seed = seed * 1103515245u + 12345u;
        const char* w = words[(seed >> 16) % 7];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

// The data of the DL_DATA messages (header octets dropped), joined.
Bytes joined(const B2Hooks& h) {
    Bytes all;
    for (auto& m : h.data())
        if (!m.empty()) all.insert(all.end(), m.begin() + 1, m.end());
    return all;
}

} // namespace

// V.120 with V.42bis (B2 code 15, modulo 128, window 7, N1 2140) between the
// two machines: SABME/UA, the initiator's XID answered, 6 KB each way in
// messages of assorted sizes, release.
TEST_F(PassiveB2, V120WithV42bisBetweenTwoMachines) {
    const Bytes cfg = {6, 0x5C, 0x08, 0, 0, 127, 7};
    ASSERT_TRUE(ha_.open(15, cfg));
    ASSERT_TRUE(hb_.open(15, cfg));
    ASSERT_TRUE(ha_.request(DL_ESTABLISH));
    ASSERT_TRUE(runUntil([&] { return ha_.count(DL_ESTABLISH) && hb_.count(DL_ESTABLISH); }));
    ASSERT_GE(line_.size(), 4u);
    EXPECT_EQ(line_[0].f, (Bytes{0x00, 0x01, 0x7F})); // SABME with P
    EXPECT_EQ(line_[1].f, (Bytes{0x02, 0x01, 0x73})); // UA with F
    ASSERT_GE(line_[2].f.size(), 3u);
    ASSERT_GE(line_[3].f.size(), 3u);
    EXPECT_EQ(Bytes(line_[2].f.begin(), line_[2].f.begin() + 3), (Bytes{0x00, 0x01, 0xAF})); // XID command
    EXPECT_EQ(line_[2].from, 0);
    EXPECT_EQ(Bytes(line_[3].f.begin(), line_[3].f.begin() + 3), (Bytes{0x02, 0x01, 0xAF})); // XID response
    EXPECT_EQ(line_[3].from, 1);

    const Bytes fromA = v120Text(6000, 3), fromB = v120Text(6000, 4);
    for (uint32_t at = 0, piece = 0, n = 0; at < fromA.size(); at += piece, ++n) {
        piece = std::min<uint32_t>(50 + at % 700, uint32_t(fromA.size() - at));
        ASSERT_TRUE(ha_.request(DL_DATA, v120Message(Bytes(fromA.begin() + at, fromA.begin() + at + piece))));
        ASSERT_TRUE(hb_.request(DL_DATA, v120Message(Bytes(fromB.begin() + at, fromB.begin() + at + piece))));
        if (n % 8 == 7) {
            ASSERT_TRUE(runUntil([&] { return ha_.idle() && hb_.idle(); }));
        }
    }
    ASSERT_TRUE(runUntil([&] { return joined(hb_).size() >= fromA.size() && joined(ha_).size() >= fromB.size(); }));
    EXPECT_EQ(joined(hb_), fromA);
    EXPECT_EQ(joined(ha_), fromB);

    ASSERT_TRUE(ha_.request(DL_RELEASE));
    ASSERT_TRUE(runUntil([&] { return ha_.count(DL_RELEASE) && hb_.count(DL_RELEASE); }));
    EXPECT_EQ(hb_.parameters(DL_RELEASE), std::vector<uint16_t>{0});
}
