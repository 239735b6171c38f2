// Throughput of the soft HDLC framer in bytes of frame per second: encoding
// frames into the blocks a chip's transparent B channel takes (transmission
// clocked by received blocks of flags, as on the line), and decoding a line
// cut into 128-byte blocks back into frames.
//
// The frames vary (64 frames of random bytes and lengths around the size
// asked for). Every run checks its result: the encoder's line decodes back
// to the frames, the decoder finds every frame of the line; a wrong result
// fails the program. Beside them, spandsp's hdlc_tx/hdlc_rx on the same
// frames.
#include "prot/lib/softhdlc.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#ifdef TELBRIX_HAVE_SPANDSP
// After the standard headers; telephony.h first: the others build on it.
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/hdlc.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kFrames = 64;

std::vector<Bytes> randomFrames(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> frames(kFrames);
    for (auto& f : frames) {
        f.resize(std::max<size_t>(1, length / 2 + rng() % (length / 2 + 1)));
        for (auto& b : f) b = uint8_t(rng());
    }
    return frames;
}

size_t totalBytes(const std::vector<Bytes>& frames) {
    size_t n = 0;
    for (auto& f : frames) n += f.size();
    return n;
}

// The chip's transparent channel: blocks in from `in`, blocks out onto `line`.
struct Chip {
    std::deque<Bytes> in;
    Bytes current;
    Bytes line;
};
Chip* chip = nullptr;

void chipTxRoom(ProviderChannel* pc) {
    pc->result = 1;
}
void chipTransmit(ProviderChannel* pc) {
    uint16_t hl = bch_frame_word(pc->frame);
    chip->line.insert(chip->line.end(), pc->frame + 2, pc->frame + 2 + hl);
    if (!pc->cont) return;
    size_t at = chip->line.size();
    chip->line.resize(at + msg_length(pc->cont));
    msg_read(pc->cont, chip->line.data() + at, msg_length(pc->cont), nullptr);
    msg_set_code(pc->cont, 0);
}
void chipReceive(ProviderChannel* pc) {
    pc->result = 0;
    if (chip->in.empty()) return;
    chip->current.assign(2, 0);
    bch_set_frame_word(chip->current.data(), uint16_t(chip->in.front().size()));
    chip->current.insert(chip->current.end(), chip->in.front().begin(), chip->in.front().end());
    chip->in.pop_front();
    pc->frame = chip->current.data();
    pc->result = 1;
}
const ChannelOps chipOps = {nullptr,     nullptr, nullptr, nullptr, chipTxRoom, chipTransmit, nullptr,
                            chipReceive, nullptr, nullptr, nullptr, nullptr,    nullptr};

struct Framer {
    Framer() {
        static std::vector<uint8_t> memory(SetMsgPoolMemory(nullptr));
        SetMsgPoolMemory(memory.data());
        InitMsgPool();
        chip = &c;
        softhdlc_init(s.get(), 1);
        pc.ops = &chipOps;
        uint16_t kind = kSoftHdlcKind64, parameter = 0;
        uint8_t channel = 1;
        softhdlc_assign(s.get(), &pc, &kind, &channel, &parameter, nullptr);
        pc.bchannel = 1;
        pc.ops->switch_on(&pc);
    }
    ~Framer() { chip = nullptr; }
    // One block in; frames found are appended to `out` when given.
    void clock(const Bytes& block, std::vector<Bytes>* out) {
        c.in.push_back(block);
        for (;;) {
            pc.ops->receive(&pc);
            if (!pc.result) break;
            if (out) out->emplace_back(pc.frame + 2, pc.frame + 2 + bch_frame_word(pc.frame));
        }
    }
    bool send(const Bytes& f) {
        pc.ops->tx_room(&pc);
        if (!pc.result) return false;
        MsgBuf* m = msg_from_bytes(f.data(), uint16_t(f.size()), nullptr, 0);
        if (!m) return false;
        static uint8_t header[2] = {0, 0};
        pc.frame = header;
        pc.cont = m;
        pc.ops->transmit(&pc);
        pending.push_back(m);
        return true;
    }
    void reap() {
        while (!pending.empty() && msg_code(pending.front()) == 0) {
            msg_free(pending.front());
            pending.pop_front();
        }
    }
    Chip c;
    std::unique_ptr<SoftHdlc> s = std::make_unique<SoftHdlc>();
    ProviderChannel pc{};
    std::deque<MsgBuf*> pending;
};

const Bytes kFlagBlock(kSoftHdlcBlock, 0x7E);

// Sends the frames through a fresh framer; the line it put out.
Bytes encodeAll(const std::vector<Bytes>& frames) {
    Framer f;
    f.clock(kFlagBlock, nullptr);
    softhdlc_tick(f.s.get());
    size_t next = 0;
    for (int guard = 0; guard < 1000000 && (next < frames.size() || f.s->encoding || !f.pending.empty()); ++guard) {
        if (next < frames.size() && f.send(frames[next])) ++next;
        f.clock(kFlagBlock, nullptr);
        f.reap();
    }
    for (int i = 0; i < 20; ++i) f.clock(kFlagBlock, nullptr);
    return std::move(f.c.line);
}

std::vector<Bytes> decodeAll(const Bytes& line) {
    Framer f;
    std::vector<Bytes> out;
    for (size_t at = 0; at < line.size(); at += kSoftHdlcBlock)
        f.clock(Bytes(line.begin() + long(at), line.begin() + long(std::min(line.size(), at + kSoftHdlcBlock))), &out);
    return out;
}

void BM_SoftHdlcEncode(benchmark::State& state) {
    auto frames = randomFrames(size_t(state.range(0)), 1);
    if (decodeAll(encodeAll(frames)) != frames) return bench::fail(state, "encoded frames do not decode back");
    for (auto _ : state) benchmark::DoNotOptimize(encodeAll(frames).size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(frames)));
}

void BM_SoftHdlcDecode(benchmark::State& state) {
    auto frames = randomFrames(size_t(state.range(0)), 2);
    Bytes line = encodeAll(frames);
    if (decodeAll(line) != frames) return bench::fail(state, "frames lost in decoding");
    for (auto _ : state) benchmark::DoNotOptimize(decodeAll(line).size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(frames)));
}

BENCHMARK(BM_SoftHdlcEncode)->Arg(64)->Arg(400)->Arg(1500);
BENCHMARK(BM_SoftHdlcDecode)->Arg(64)->Arg(400)->Arg(1500);

#ifdef TELBRIX_HAVE_SPANDSP
Bytes spanEncode(const std::vector<Bytes>& frames) {
    hdlc_tx_state_t* tx = hdlc_tx_init(nullptr, false, 1, false, nullptr, nullptr);
    Bytes block(kSoftHdlcBlock);
    Bytes all(4, 0x7E); // its coder starts with the frame: flags first for the receiver
    auto put = [&] {
        int n = hdlc_tx_get(tx, block.data(), int(block.size()));
        if (n > 0) all.insert(all.end(), block.begin(), block.begin() + n);
    };
    for (const Bytes& f : frames) {
        if (f.size() > HDLC_MAXFRAME_LEN) continue;
        while (hdlc_tx_frame(tx, f.data(), f.size()) != 0) put();
    }
    for (int i = 0; i < 30; ++i) put();
    hdlc_tx_free(tx);
    return all;
}

std::vector<Bytes> spanDecode(const Bytes& line) {
    std::vector<Bytes> out;
    hdlc_rx_state_t* rx = hdlc_rx_init(
        nullptr, false, false, 1,
        [](void* user, const uint8_t* pkt, int len, int ok) {
            if (len > 0 && ok) static_cast<std::vector<Bytes>*>(user)->emplace_back(pkt, pkt + len);
        },
        &out);
    hdlc_rx_set_max_frame_len(rx, 3000);
    for (size_t at = 0; at < line.size(); at += kSoftHdlcBlock)
        hdlc_rx_put(rx, line.data() + at, int(std::min<size_t>(kSoftHdlcBlock, line.size() - at)));
    hdlc_rx_free(rx);
    return out;
}

void BM_SpandspEncode(benchmark::State& state) {
    auto frames = randomFrames(size_t(state.range(0)), 1);
    if (spanDecode(spanEncode(frames)) != frames) return bench::fail(state, "spandsp's round trip failed");
    for (auto _ : state) benchmark::DoNotOptimize(spanEncode(frames).size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(frames)));
}

void BM_SpandspDecode(benchmark::State& state) {
    auto frames = randomFrames(size_t(state.range(0)), 2);
    Bytes line = spanEncode(frames);
    if (spanDecode(line) != frames) return bench::fail(state, "spandsp lost frames");
    for (auto _ : state) benchmark::DoNotOptimize(spanDecode(line).size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes(frames)));
}

// spandsp's coder takes frames of up to HDLC_MAXFRAME_LEN (400) bytes.
BENCHMARK(BM_SpandspEncode)->Arg(64)->Arg(400);
BENCHMARK(BM_SpandspDecode)->Arg(64)->Arg(400);
#endif

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
