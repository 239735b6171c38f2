// LAPD between two machines back to back over their passive adapters on one
// S/T bus. Machine B's line plays the network side ("Role" 1); machine A,
// the user side, obtains TEI 64 from it through TEI management, establishes
// SAPI 0, carries I frames both ways while the bus loses some D frames, and
// releases. The test image's hooks stand above each stack's own D-channel
// link as the data-link user; everything below (LAPD and TEI management, the
// layer-2 pump, the IPAC driver, the card's registers, the bus) is the
// product's code. The D channel is captured as LAPD for tshark.
#include "passive_station.h"

#include "l2/l2proto.h"
#include "tests/support/tshark.h"

#include <sstream>

using namespace passive_station;

namespace {

using Bytes = std::vector<uint8_t>;

struct LapdInfo {
    uint8_t state;
    uint8_t teiOctet;
    uint16_t outstanding;
    uint32_t freeTimers;
};

// The LAPD hooks of one machine's test image.
struct LapdHooks : IndicationLog {
    using OpenFn = int (*)(uint8_t);
    using RequestFn = int (*)(uint16_t, const uint8_t*, uint16_t);
    using IndicationFn = int (*)(uint8_t*, uint16_t*, uint8_t*, uint16_t);
    using InfoFn = void (*)(LapdInfo*);
    using CloseFn = void (*)();
    using ChunksFn = void (*)(uint32_t*, uint32_t*);

    bool bind(Station& s) {
        st = &s;
        open_ = reinterpret_cast<OpenFn>(s.image->symbol("PassiveLapdOpen"));
        request_ = reinterpret_cast<RequestFn>(s.image->symbol("PassiveLapdRequest"));
        indication_ = reinterpret_cast<IndicationFn>(s.image->symbol("PassiveLapdIndication"));
        info_ = reinterpret_cast<InfoFn>(s.image->symbol("PassiveLapdInfoGet"));
        close_ = reinterpret_cast<CloseFn>(s.image->symbol("PassiveLapdClose"));
        chunks_ = reinterpret_cast<ChunksFn>(s.image->symbol("PassiveChunks"));
        return open_ && request_ && indication_ && info_ && close_ && chunks_;
    }
    bool open(uint8_t window) {
        platform::MachineScope scope(&st->m, st->image);
        return open_(window) == 1;
    }
    bool request(uint8_t code, const Bytes& b = {}) {
        platform::MachineScope scope(&st->m, st->image);
        return request_(code, b.data(), uint16_t(b.size())) == 1;
    }
    // Moves what the link indicated into `got`.
    void poll() {
        platform::MachineScope scope(&st->m, st->image);
        Bytes buf(512);
        uint8_t code = 0;
        uint16_t parameter = 0;
        for (int n; (n = indication_(&code, &parameter, buf.data(), uint16_t(buf.size()))) >= 0;)
            got.push_back({code, parameter, Bytes(buf.begin(), buf.begin() + n)});
    }
    LapdInfo info() {
        platform::MachineScope scope(&st->m, st->image);
        LapdInfo i{};
        info_(&i);
        return i;
    }
    void close() {
        platform::MachineScope scope(&st->m, st->image);
        close_();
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
    InfoFn info_ = nullptr;
    CloseFn close_ = nullptr;
    ChunksFn chunks_ = nullptr;
};

Bytes payload(uint32_t i, uint8_t salt) {
    Bytes b(1 + (i * 29 + salt) % 60);
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * salt + k);
    return b;
}

// A TEI management frame: SAPI 63, group TEI, UI, entity 0x0F, Ri, message, Ai.
bool isManagement(const Bytes& f) {
    return f.size() >= 4 && (f[0] & 0xFD) == 0xFC && f[1] == 0xFF && f[2] == 0x03 && f[3] == 0x0F;
}

class PassiveLapd : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::verifierTake();
        pair_.a = std::make_unique<Station>("A", 4711);
        pair_.b = std::make_unique<Station>("B", 4712);
        ASSERT_TRUE(pair_.a->loaded && pair_.b->loaded);
        // B's line is the network side of the D channel.
        std::string err;
        ASSERT_TRUE(pair_.b->m.registry().loadText(std::string("[") + kAdapterKey +
                                                       "\\Line0\\VendorSpecific]\nRole = dword:1\n",
                                                   "", &err))
            << err;
        pair_.start(PASSIVE_TEST_IMAGE_PATH);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ha_.bind(*pair_.a) && hb_.bind(*pair_.b));
        pair_.activate();
        if (HasFatalFailure()) return;
        // A window of 7 rather than the line's 1, so that a lost I frame
        // leaves a gap that the receiver answers with REJ.
        ASSERT_TRUE(ha_.open(7) && hb_.open(7));
        chunksA_ = ha_.freeChunks();
        chunksB_ = hb_.freeChunks();
        timersA_ = ha_.info().freeTimers;
        timersB_ = hb_.info().freeTimers;
        bus_.dDrop = [this](const Bytes&) {
            bool lose = rng_ % 100 < lossPercent_;
            rng_ = rng_ * 1103515245u + 12345u;
            rng_ ^= rng_ >> 16;
            dropped_ += lose;
            return lose;
        };
    }
    void TearDown() override {
        bus_.dDrop = nullptr;
        if (ha_.close_) ha_.close();
        if (hb_.close_) hb_.close();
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
    // A asks for the link; B's network side assigns a TEI, both sides end up
    // established.
    void establish() {
        ASSERT_TRUE(ha_.request(DL_ESTABLISH));
        ASSERT_TRUE(runUntil([&] {
            return ha_.info().state == LAPD_ESTABLISHED && hb_.info().state == LAPD_ESTABLISHED &&
                   ha_.count(DL_ESTABLISH) && hb_.count(DL_ESTABLISH);
        })) << int(ha_.info().state) << " " << int(hb_.info().state);
    }

    StationPair pair_;
    sim::StBus& bus_ = pair_.bus;
    LapdHooks ha_, hb_;
    uint32_t chunksA_ = 0, chunksB_ = 0, timersA_ = 0, timersB_ = 0;
    uint32_t lossPercent_ = 0, rng_ = 2026, dropped_ = 0;
};

TEST_F(PassiveLapd, TeiAssignmentEstablishmentDataWithLossAndRelease) {
    establish();
    if (HasFatalFailure()) return;
    // TEI 64 for A, its frames carry it.
    EXPECT_EQ(ha_.info().teiOctet, 0x81);
    std::vector<Bytes> mgmt;
    for (auto& f : bus_.dFrames())
        if (isManagement(f)) mgmt.push_back(f);
    ASSERT_GE(mgmt.size(), 3u);
    // A's identity request with its Ri, B's check of every TEI, then the
    // identity assigned for that Ri: TEI 64.
    const Bytes& req = mgmt.front();
    ASSERT_EQ(req.size(), 8u);
    EXPECT_EQ(req, (Bytes{0xFC, 0xFF, 0x03, 0x0F, req[4], req[5], 0x01, 0xFF}));
    EXPECT_EQ(mgmt.back(), (Bytes{0xFE, 0xFF, 0x03, 0x0F, req[4], req[5], 0x02, 0x81}));
    for (size_t i = 1; i + 1 < mgmt.size(); ++i)
        EXPECT_EQ(mgmt[i], (Bytes{0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x04, 0xFF})) << i;
    // SABME and UA on SAPI 0, TEI 64.
    bool sabme = false, ua = false;
    for (auto& f : bus_.dFrames()) {
        if (f.size() != 3 || f[1] != 0x81) continue;
        sabme = sabme || (f[0] == 0x00 && (f[2] & 0xEF) == 0x6F);
        ua = ua || (f[0] == 0x00 && (f[2] & 0xEF) == 0x63);
    }
    EXPECT_TRUE(sabme);
    EXPECT_TRUE(ua);

    // Fifty I frames each way, 5 % of the D frames lost on the bus.
    const size_t before = bus_.dFrames().size();
    lossPercent_ = 5;
    constexpr uint32_t kFrames = 50;
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(ha_.request(DL_DATA, payload(i, 3)));
        ASSERT_TRUE(hb_.request(DL_DATA, payload(i, 7)));
    }
    ASSERT_TRUE(runUntil([&] {
        return hb_.count(DL_DATA) >= int(kFrames) && ha_.count(DL_DATA) >= int(kFrames) &&
               !ha_.info().outstanding && !hb_.info().outstanding;
    })) << hb_.count(DL_DATA) << " " << ha_.count(DL_DATA);
    lossPercent_ = 0;
    std::vector<Bytes> atB = hb_.data(), atA = ha_.data();
    ASSERT_EQ(atB.size(), kFrames);
    ASSERT_EQ(atA.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(atB[i], payload(i, 3)) << i;
        EXPECT_EQ(atA[i], payload(i, 7)) << i;
    }
    EXPECT_GT(dropped_, 0u);
    // Recovery went through REJ and through T200 (an S frame with P/F set).
    uint32_t rej = 0, enquiries = 0;
    for (size_t i = before; i < bus_.dFrames().size(); ++i) {
        const Bytes& f = bus_.dFrames()[i];
        if (f.size() != 4 || (f[2] & 3) != 1) continue;
        rej += f[2] == 0x09;
        enquiries += f[3] & 1;
    }
    EXPECT_GT(rej, 0u);
    EXPECT_GT(enquiries, 0u);

    // DISC/UA.
    ASSERT_TRUE(ha_.request(DL_RELEASE));
    ASSERT_TRUE(runUntil([&] { return ha_.count(DL_RELEASE) && hb_.count(DL_RELEASE); }));
    EXPECT_EQ(ha_.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
    EXPECT_EQ(hb_.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
    settle(500);
    for (LapdHooks* h : {&ha_, &hb_}) {
        LapdInfo i = h->info();
        EXPECT_EQ(i.state, LAPD_TEI_ASSIGNED);
        EXPECT_EQ(i.outstanding, 0);
    }
    EXPECT_EQ(ha_.info().freeTimers, timersA_);
    EXPECT_EQ(hb_.info().freeTimers, timersB_);
    EXPECT_EQ(ha_.freeChunks(), chunksA_);
    EXPECT_EQ(hb_.freeChunks(), chunksB_);

    // The capture decodes in tshark's lapd and tei_management dissectors,
    // nothing malformed, the fields as sent.
    TSHARK_REQUIRE();
    const std::vector<Bytes>& frames = bus_.dFrames();
    tshark::TempDir dir;
    std::string pcap = dir.file("d.pcap");
    ASSERT_TRUE(tshark::writePcap(pcap, 203, frames));
    std::string out = tshark::run("tshark -r " + pcap +
                                  " -T fields -E separator=/t -E occurrence=f -e lapd.sapi -e lapd.tei -e lapd.cr"
                                  " -e lapd.control.ftype -e lapd.control.s_ftype -e lapd.control.n_s -e lapd.control.n_r"
                                  " -e lapd.control.p -e lapd.control.f -e lapd.control.u_modifier_cmd"
                                  " -e lapd.control.u_modifier_resp -e tei.msg -e tei.reference -e tei.action"
                                  " -e _ws.malformed --disable-protocol q931 2>/dev/null");
    std::vector<std::string> rows = tshark::lines(out);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_EQ(rows.size(), frames.size()) << out;
    auto hex = [](unsigned v, int digits) {
        char s[12];
        std::snprintf(s, sizeof s, "0x%0*x", digits, v);
        return std::string(s);
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Bytes& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i) + ": " + rows[i]);
        std::vector<std::string> col;
        std::istringstream cells(rows[i]);
        for (std::string c; std::getline(cells, c, '\t');) col.push_back(c);
        col.resize(15);
        EXPECT_EQ(col[14], "");
        EXPECT_EQ(col[0], std::to_string(f[0] >> 2));
        EXPECT_EQ(col[1], std::to_string(f[1] >> 1));
        EXPECT_EQ(col[2], std::to_string((f[0] >> 1) & 1));
        // The P/F bit: the dissector shows a set bit as 1 in one of its two fields.
        auto pf = [&](bool set) { EXPECT_EQ(col[7] + col[8], set ? "1" : ""); };
        if ((f[2] & 1) == 0) { // I
            EXPECT_EQ(col[3], "0x0000");
            EXPECT_EQ(col[5], std::to_string(f[2] >> 1));
            EXPECT_EQ(col[6], std::to_string(f[3] >> 1));
            pf(f[3] & 1);
        } else if ((f[2] & 3) == 1) { // S
            EXPECT_EQ(col[3], "0x0001");
            EXPECT_EQ(col[4], hex((f[2] >> 2) & 3, 4));
            EXPECT_EQ(col[6], std::to_string(f[3] >> 1));
            pf(f[3] & 1);
        } else { // U: the modifier bits (shown shifted right by two)
            EXPECT_EQ(col[3], "0x03");
            std::string mod = hex((f[2] & 0xEC) >> 2, 2);
            EXPECT_TRUE(col[9] == mod || col[10] == mod) << mod;
            pf(f[2] & 0x10);
        }
        if (isManagement(f)) {
            EXPECT_EQ(col[11], std::to_string(f[6]));
            EXPECT_EQ(col[12], std::to_string(f[4] << 8 | f[5])); // shown as a big-endian number
            EXPECT_EQ(col[13], std::to_string(f[7] >> 1));
        }
    }
}

// Layer 1 goes down while A establishes the link a second time: the link
// reports DL_RELEASE with cause 8 (layer-1 loss).
TEST_F(PassiveLapd, LayerOneLossDuringSecondEstablishment) {
    establish();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ha_.request(DL_RELEASE));
    ASSERT_TRUE(runUntil([&] { return ha_.count(DL_RELEASE) && hb_.count(DL_RELEASE); }));
    ha_.got.clear();
    // The SABME gets lost; A waits for UA when the bus goes down.
    lossPercent_ = 100;
    ASSERT_TRUE(ha_.request(DL_ESTABLISH));
    ASSERT_TRUE(runUntil([&] { return ha_.info().state == LAPD_AWAIT_ESTABLISH; }));
    settle(100);
    bus_.deactivate();
    ASSERT_TRUE(runUntil([&] { return ha_.count(DL_RELEASE) > 0; }));
    EXPECT_EQ(ha_.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_LAYER1});
    EXPECT_EQ(ha_.count(DL_ESTABLISH), 0);
    lossPercent_ = 0;
    settle(3000);
    EXPECT_EQ(ha_.freeChunks(), chunksA_);
    EXPECT_EQ(hb_.freeChunks(), chunksB_);
}

} // namespace
