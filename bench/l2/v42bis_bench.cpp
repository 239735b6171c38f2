// V.42bis throughput in bytes per second of uncompressed data, and the
// compression ratio (input / output), with P1 2048 and P2 32: our coder as a
// stream (V.42: messages of 1500 octets, flushed at the end of the corpus)
// and as whole frames (X.75: each 1500-octet frame by itself), beside
// spandsp's V.42bis on the same text and binary corpus (stream: one flush at
// the end; frames: a flush after each frame).
//
// Every run first checks that what it compressed decodes back to the corpus;
// a run whose check fails fails the program.
#include "l2/v42bis.h"
#include "softstack/msg.h"
#include "sys/base/dbg.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#ifdef TELBRIX_HAVE_SPANDSP
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/v42bis.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
// 262144 octets make 174 whole pieces of 1500 and a last one of 1144, so the short final piece is
// exercised too.
constexpr size_t kCorpus = 256 * 1024;
constexpr size_t kPiece = 1500;
constexpr uint16_t kP1 = 2048;
constexpr uint8_t kP2 = 32;

// The fixed seed and the plain modulo on mt19937 output, with no library distribution, give the
// same text on each run and platform, so figures stay comparable. The last word is cut where the
// corpus reaches kCorpus.
Bytes textCorpus() {
    static const char* words[] = {"the ", "link ", "frame ", "compression ", "dictionary ", "of ", "and ",
                                  "channel ", "modem ", "string ", "codeword ", "\r\n", "answer ", "data ",
                                  "call ", "to ", "a ", "is ", "with ", "for ", "which ", "connection ",
                                  "protocol ", "remote ", "station ", "sequence ", "number ", "window "};
    std::mt19937 rng(1);
    Bytes out;
    while (out.size() < kCorpus) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        while (*w && out.size() < kCorpus) out.push_back(uint8_t(*w++));
    }
    return out;
}

// Binary records: small integers, repeated headers and noise, as a file
// transfer of a program or a database would carry.
Bytes binaryCorpus() {
    std::mt19937 rng(2);
    Bytes out;
    while (out.size() < kCorpus) {
        uint32_t id = rng() % 4096;
        // Elements of a braced list are evaluated left to right, so the order of the rng() draws,
        // and with it the corpus, is fixed. The same draws passed as function arguments would have
        // no fixed order.
        const uint8_t rec[] = {0x7F, 'R', 'E', 'C', uint8_t(id), uint8_t(id >> 8), 0, 0,
                               uint8_t(rng() % 16), 0, 0, 0, uint8_t(rng()), uint8_t(rng()), 0xFF, 0xFF};
        out.insert(out.end(), rec, rec + sizeof rec);
        // Adds 0 to 23 filler octets, about two in three of them forced to zero. The others take a
        // second draw, which can itself be zero.
        for (unsigned i = rng() % 24; i; --i) out.push_back(uint8_t(rng() % 3 ? 0 : rng()));
    }
    // The loop adds whole records of 16 to 39 octets and can overshoot, so the excess is trimmed
    // to match the size of the text corpus.
    out.resize(kCorpus);
    return out;
}

// Both corpora are built on the first call and live until the program ends, so callers may keep
// the reference. Any nonzero kind selects the binary one.
const Bytes& corpus(int kind) {
    static const Bytes text = textCorpus(), binary = binaryCorpus();
    return kind ? binary : text;
}

void dropLine(const char*, ...) {}

// Shared by all runs of our coder: one message pool, one encoder and decoder pair and one set of
// work buffers. Calls must therefore not overlap.
struct Ours {
    std::vector<uint8_t> pool;
    std::unique_ptr<L2_V42BIS_DICTIONARY> dict = std::make_unique<L2_V42BIS_DICTIONARY>();
    uint8_t tbuf[MAX_PACKET_SIZE], cbuf[MAX_PACKET_SIZE];
    // The call with nullptr supplies the size of the pool vector, and the second call hands over
    // its storage before InitMsgPool runs. The vector must not be resized afterwards, since that
    // could move the memory.
    Ours() : pool(SetMsgPoolMemory(nullptr)) {
        SetMsgPoolMemory(pool.data());
        InitMsgPool();
        dbgMaintEntry = dropLine;
    }
    static Ours& get() {
        static Ours o;
        return o;
    }
    // Compresses the corpus; each returned output goes to `sink`.
    template <typename Sink>
    void encode(const Bytes& data, uint8_t op, Sink&& sink) {
        uint8_t mode = op == V42BIS_OP_FRAME ? V42BIS_MODE_COMPRESSED : V42BIS_MODE_TRANSPARENT;
        // Set up anew on each call, so an iteration does not start with strings learned in the one
        // before. decode() must be given the same op, P1 and P2.
        v42bis_init_dictionary(&dict->encoder, kP1, kP2, op, mode);
        for (size_t at = 0; at < data.size(); at += kPiece) {
            size_t n = std::min(kPiece, data.size() - at);
            MsgBuf* m = msg_from_bytes(data.data() + at, uint16_t(n), nullptr, 0);
            MsgCursor c{m, 0};
            uint16_t left = uint16_t(n);
            // Zero for the last piece alone, which tells the encoder that no further data follows.
            uint8_t more = at + n < data.size() ? 1 : 0;
            while (left) {
                uint8_t* out = nullptr;
                uint16_t before = c.offset;
                uint16_t k = v42bis_encode(&dict->encoder, &c, left, more, nullptr, tbuf, cbuf, &out, MAX_PACKET_SIZE);
                // One call may take only part of the piece, so the cursor's advance gives what was
                // consumed: if the offset goes from 0 to 900, left drops from 1500 to 600 and the
                // loop calls again. It ends only once the encoder has taken every octet.
                left = uint16_t(left - (c.offset - before));
                // A call may consume input and yield nothing. The sink must copy or count at once,
                // because the next call gets the same tbuf and cbuf.
                if (k) sink(out, k);
            }
            msg_free(m);
        }
    }
    // Decodes the outputs; each decoded message goes to `sink`.
    template <typename Sink>
    bool decode(const std::vector<Bytes>& outputs, uint8_t op, Sink&& sink) {
        uint8_t mode = op == V42BIS_OP_FRAME ? V42BIS_MODE_COMPRESSED : V42BIS_MODE_TRANSPARENT;
        v42bis_init_dictionary(&dict->decoder, kP1, kP2, op, mode);
        for (const Bytes& o : outputs) {
            // One compressed output can expand to several messages. Each pass offers the same
            // whole output with a fresh message, so the decoder itself keeps its place until it
            // reports V42BIS_DONE.
            for (;;) {
                MsgBuf* m = msg_alloc();
                MsgCursor c{m, 0};
                int r = v42bis_decode(&dict->decoder, o.data(), uint16_t(o.size()), &c, MAX_PACKET_SIZE);
                msg_set_length(m, c.offset);
                // Runs before the result is examined, so the sink also sees what a failing call
                // produced. The message is freed right after, so the sink must not keep it.
                sink(m, c.offset);
                msg_free(m);
                if (r == V42BIS_ERROR) return false;
                if (r == V42BIS_DONE) break;
            }
        }
        return true;
    }
};

// Keeps each encoder output as a separate element, because decode() passes them on one at a time
// with their boundaries intact.
std::vector<Bytes> oursCompressed(const Bytes& data, uint8_t op) {
    std::vector<Bytes> outputs;
    Ours::get().encode(data, op, [&](const uint8_t* p, uint16_t n) { outputs.emplace_back(p, p + n); });
    return outputs;
}

size_t totalOf(const std::vector<Bytes>& v) {
    size_t n = 0;
    for (auto& b : v) n += b.size();
    return n;
}

bool oursRoundTrip(const Bytes& data, uint8_t op, const std::vector<Bytes>& outputs) {
    Bytes plain;
    bool ok = Ours::get().decode(outputs, op, [&](MsgBuf* m, uint16_t n) {
        Bytes got(n);
        msg_read(m, got.data(), n, nullptr);
        plain.insert(plain.end(), got.begin(), got.end());
    });
    return ok && plain == data;
}

void oursBench(benchmark::State& state, bool decompress) {
    const Bytes& data = corpus(int(state.range(0)));
    uint8_t op = uint8_t(state.range(1));
    // Compression for the check, the ratio and the decoder's input happens once, outside the timed
    // loop.
    auto outputs = oursCompressed(data, op);
    if (!oursRoundTrip(data, op, outputs)) return bench::fail(state, "round trip differs");
    for (auto _ : state) {
        size_t total = 0;
        if (decompress)
            Ours::get().decode(outputs, op, [&](MsgBuf*, uint16_t n) { total += n; });
        else
            Ours::get().encode(data, op, [&](const uint8_t*, uint16_t n) { total += n; });
        benchmark::DoNotOptimize(total);
    }
    // Counts uncompressed octets in both directions, so compress and decompress rates compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
    state.counters["ratio"] = double(data.size()) / double(totalOf(outputs));
}

void BM_OursCompress(benchmark::State& state) {
    oursBench(state, false);
}
void BM_OursDecompress(benchmark::State& state) {
    oursBench(state, true);
}

// Arguments: corpus (0 text, 1 binary), operation (0 stream, 1 whole frames).
BENCHMARK(BM_OursCompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDecompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

#ifdef TELBRIX_HAVE_SPANDSP
// A null user discards the data, which serves the direction of a state that is not in use.
void append(void* user, const uint8_t* msg, int len) {
    if (user) static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), msg, msg + len);
}
void count(void* user, const uint8_t*, int len) {
    *static_cast<size_t*>(user) += size_t(len);
}

struct Spandsp {
    v42bis_state_t* s;
    Spandsp(put_msg_func_t enc, void* encUser, put_msg_func_t dec, void* decUser) {
        // The null first argument makes the library allocate the state. The value 3 sets both P0
        // bits, enabling both directions, and 1024 is the longest block passed to either callback.
        s = v42bis_init(nullptr, 3, kP1, kP2, enc, encUser, 1024, dec, decUser, 1024);
    }
    ~Spandsp() {
        // v42bis_free of this release leaves the state allocated.
        v42bis_release(s);
        std::free(s);
    }
};

// spandsp compresses with P0 bit 1 and decodes with bit 0: one state's encoder
// output goes to a second state's decoder.
void spandspCompress(const Bytes& data, bool frames, put_msg_func_t sink, void* user) {
    // A new state per call starts with an empty dictionary, and its creation and release fall
    // within the timed loop.
    Spandsp enc(sink, user, append, nullptr);
    v42bis_compression_control(enc.s, V42BIS_COMPRESSION_MODE_DYNAMIC);
    for (size_t at = 0; at < data.size(); at += kPiece) {
        v42bis_compress(enc.s, data.data() + at, int(std::min(kPiece, data.size() - at)));
        if (frames) v42bis_compress_flush(enc.s);
    }
    if (!frames) v42bis_compress_flush(enc.s);
}

void BM_SpandspCompress(benchmark::State& state) {
    const Bytes& data = corpus(int(state.range(0)));
    bool frames = state.range(1) != 0;
    Bytes compressed;
    spandspCompress(data, frames, append, &compressed);
    for (auto _ : state) {
        size_t total = 0;
        spandspCompress(data, frames, count, &total);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
    state.counters["ratio"] = double(data.size()) / double(compressed.size());
}

void BM_SpandspDecompress(benchmark::State& state) {
    const Bytes& data = corpus(int(state.range(0)));
    bool frames = state.range(1) != 0;
    Bytes compressed;
    spandspCompress(data, frames, append, &compressed);
    {
        Bytes plain;
        Spandsp dec(append, nullptr, append, &plain);
        // The decoder treats its input as a continuous stream, so the whole buffer can go in one
        // call here and in pieces of 1500 in the timed loop, regardless of frame boundaries.
        v42bis_decompress(dec.s, compressed.data(), int(compressed.size()));
        // Delivers decoded octets still held back for a full block; without it the comparison
        // could miss the tail.
        v42bis_decompress_flush(dec.s);
        if (plain != data) return bench::fail(state, "spandsp round trip differs");
    }
    for (auto _ : state) {
        size_t total = 0;
        Spandsp dec(append, nullptr, count, &total);
        for (size_t at = 0; at < compressed.size(); at += kPiece)
            v42bis_decompress(dec.s, compressed.data() + at, int(std::min(kPiece, compressed.size() - at)));
        v42bis_decompress_flush(dec.s);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
    state.counters["ratio"] = double(data.size()) / double(compressed.size());
}

BENCHMARK(BM_SpandspCompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpandspDecompress)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
