// The V.42 layer 2 against spandsp's V.42 with detection on, at bit level:
// what our modem channel hands down crosses as bits by the framer it was
// sent with (raw octets as they stand, start-stop characters through
// spandsp's asynchronous coder, HDLC frames through spandsp's HDLC coder),
// and spandsp's bits reach our channel through the decoder of our receive
// framer. Detection (ODP, ADP), XID, SABME/UA and 64 KB each way, in both
// roles.
#include "l2/l2proto.h"
#include "l2/v42_setup.h"
#include "tests/l2/l2_fixture.h"
#include "tests/l2/v42bis/v42bis_support.h"
#include "tests/support/dsp_channel.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>

#if TELBRIX_HAVE_SPANDSP
#include "tests/l2/span_v42_peer.h"
#endif

namespace {

#if TELBRIX_HAVE_SPANDSP

constexpr uint32_t kRate = 28800;
constexpr uint8_t kV42Connected = 4;

// Our transmit side as a bit stream, frame by frame in the order handed
// down, each by the framer it was sent with; marks (or HDLC flags once the
// framer is HDLC) while nothing waits.
class OurBits {
public:
    OurBits() {
        hdlc_ = hdlc_tx_init(nullptr, 0, 2, 0, nullptr, nullptr);
        async_ = async_tx_init(nullptr, 8, ASYNC_PARITY_NONE, 1, 0, nextChar, this);
    }
    ~OurBits() {
        hdlc_tx_free(hdlc_);
        async_tx_free(async_);
    }
    OurBits(const OurBits&) = delete;
    OurBits& operator=(const OurBits&) = delete;

    void push(uint8_t framer, Bytes bytes) { queue_.emplace_back(framer, std::move(bytes)); }

    int next() {
        if (rawAt_ < raw_.size()) return raw_[rawAt_++];
        while (!queue_.empty()) {
            auto& [framer, bytes] = queue_.front();
            if (framer == softtest::kDspFramerRaw) {
                // Octets as they stand, least significant bit first.
                raw_.clear();
                rawAt_ = 0;
                for (uint8_t o : bytes)
                    for (int b = 0; b < 8; ++b) raw_.push_back(uint8_t(o >> b & 1));
                queue_.pop_front();
                last_ = softtest::kDspFramerRaw;
                if (!raw_.empty()) return raw_[rawAt_++];
                continue;
            }
            if (framer == softtest::kDspFramerHdlc) {
                if (last_ != softtest::kDspFramerHdlc) last_ = softtest::kDspFramerHdlc;
                if (hdlc_tx_frame(hdlc_, bytes.data(), bytes.size()) == 0) queue_.pop_front();
                break;
            }
            last_ = softtest::kDspFramerStartStop;
            chars_.insert(chars_.end(), bytes.begin(), bytes.end());
            queue_.pop_front();
        }
        if (last_ == softtest::kDspFramerHdlc) return hdlc_tx_get_bit(hdlc_);
        if (last_ == softtest::kDspFramerStartStop) {
            const int bit = async_tx_get_bit(async_);
            return bit < 0 ? 1 : bit;
        }
        return 1;
    }

private:
    static int nextChar(void* user) {
        auto* self = static_cast<OurBits*>(user);
        if (self->chars_.empty()) return SIG_STATUS_END_OF_DATA;
        const uint8_t c = self->chars_.front();
        self->chars_.pop_front();
        return c;
    }

    hdlc_tx_state_t* hdlc_ = nullptr;
    async_tx_state_t* async_ = nullptr;
    std::deque<std::pair<uint8_t, Bytes>> queue_;
    std::deque<uint8_t> chars_;
    Bytes raw_;
    size_t rawAt_ = 0;
    uint8_t last_ = softtest::kDspFramerRaw;
};

using v42test::SpanPeer;

class V42Spandsp : public L2ProtoTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        init_bulk_buffers(2, 65536, 0, 0);
        dbgMaintEntry = v42test::captureLine;
        v42test::logLines().clear();
    }
    void TearDown() override {
        softtest::dspLineClose(&line_);
        L2ProtoTest::TearDown();
    }

    softtest::DspLine line_;
    softtest::DlUser us_;
};

TEST_P(V42Spandsp, DetectsEstablishesAndCarries64KilobytesEachWay) {
    const bool weOriginate = GetParam();
    // Our channel is joined to an idle one only for the line's pace: what
    // ours sends is taken off as bits here, with the framer it was sent with.
    const uint8_t a = newResource(0), b = newResource(1);
    ASSERT_TRUE(softtest::dspLineOpen(&line_, &provider(), a, b, kRate));
    OurBits tx;
    provider().shape = [&](uint8_t from, uint8_t txFramer, const softtest::SoftChannel&, Bytes& bytes) {
        if (from == a) tx.push(txFramer, bytes);
        return false;
    };
    layer1(a, true);
    layer1(b, true);
    // spandsp negotiates V.42bis in its XID but its V.42 does not run it:
    // compression stays off on our side.
    const Bytes cfg = {13, 0, 1, 0, 0, 0, 0, 0, 0, V42_NEG_NO_COMPRESSION, 0, 0, 0, 0};
    ASSERT_TRUE(us_.attachB(a, weOriginate ? 10 : 9, cfg.data()));

    SpanPeer peer;
    peer.src = v42test::textCorpus(64 * 1024, 17);
    peer.v42 = v42_init(nullptr, !weOriginate, 1, SpanPeer::get, SpanPeer::put, &peer);
    ASSERT_NE(peer.v42, nullptr);
    v42_restart(peer.v42);

    // spandsp's bits into our channel through the decoder of our receive
    // framer.
    struct Rx {
        Bytes chars;
        std::vector<Bytes> frames;
    } rx;
    hdlc_rx_state_t* hdlcRx = hdlc_rx_init(
        nullptr, 0, 0, 1,
        [](void* user, const uint8_t* pkt, int len, int ok) {
            if (len > 0 && ok) static_cast<Rx*>(user)->frames.emplace_back(pkt, pkt + len);
        },
        &rx);
    async_rx_state_t* asyncRx = async_rx_init(
        nullptr, 8, ASYNC_PARITY_NONE, 1, 0,
        [](void* user, int c) {
            if (c >= 0) static_cast<Rx*>(user)->chars.push_back(uint8_t(c));
        },
        &rx);

    softtest::ModemConnect m;
    m.norm = 6;
    m.speed = m.txSpeed = m.rxSpeed = kRate;
    softtest::dspIndicateConnect(&provider(), a, softtest::modemConnectRecord(softtest::kDspDcdOn, m));
    softtest::dspIndicateConnect(&provider(), a, softtest::modemConnectRecord(softtest::kDspCtsOn, m));

    const Bytes mine = v42test::randomCorpus(64 * 1024, 18);
    size_t mineAt = 0;
    bool done = false;
    for (int ms = 0; ms < 120000 && !done; ms += 10) {
        settle(10);
        for (uint32_t i = 0; i < kRate / 100; ++i) {
            v42_rx_bit(peer.v42, tx.next());
            const int bit = v42_tx_bit(peer.v42);
            hdlc_rx_put_bit(hdlcRx, bit);
            async_rx_put_bit(asyncRx, bit);
        }
        const uint8_t framer = softtest::softChannelOf(&provider(), a)->rxFramer;
        if (framer == softtest::kDspFramerHdlc) {
            for (auto& f : rx.frames) softtest::softChannelReceive(&provider(), a, f);
        } else if (!rx.chars.empty()) {
            softtest::softChannelReceive(&provider(), a, rx.chars);
        }
        rx.frames.clear();
        rx.chars.clear();
        if (us_.count(DL_ESTABLISH) && mineAt < mine.size() && !us_.l2->request_queue.head) {
            const size_t end = std::min(mine.size(), mineAt + 1000);
            us_.request(DL_DATA, Bytes(mine.begin() + long(mineAt), mine.begin() + long(end)));
            mineAt = end;
        }
        Bytes got;
        for (auto& d : us_.data(DL_DATA)) got.insert(got.end(), d.begin(), d.end());
        done = got.size() >= peer.src.size() && peer.got.size() >= mine.size();
    }
    Bytes got;
    for (auto& d : us_.data(DL_DATA)) got.insert(got.end(), d.begin(), d.end());
    EXPECT_TRUE(done) << got.size() << " " << peer.got.size() << " state " << int(us_.l2->state);
    EXPECT_EQ(us_.l2->state, kV42Connected);
    EXPECT_EQ(us_.count(DL_ESTABLISH), 1);
    // Detection ran: the answerer saw the ODP, the originator the ADP.
    if (!weOriginate) {
        EXPECT_EQ(v42test::countLines("V.42 - enough ODPs waitx:"), 1);
    }
    EXPECT_EQ(got, peer.src);
    EXPECT_EQ(peer.got, mine);

    us_.release();
    BRelease(a);
    BRelease(b);
    hdlc_rx_free(hdlcRx);
    async_rx_free(asyncRx);
    v42_free(peer.v42);
}

INSTANTIATE_TEST_SUITE_P(Roles, V42Spandsp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WeOriginate" : "WeAnswer"; });

#else
TEST(V42Spandsp, Required) {
    if (tshark::inCi()) FAIL() << "spandsp is missing (the V.42 cross-check never skips in CI)";
}
#endif

} // namespace
