// V.42bis coder: round trips over the three operations, the decoder's error
// table, RESET, memory and set-up, and interoperation with spandsp's
// independent V.42bis both ways.
#include "tests/l2/v42bis/v42bis_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#if TELBRIX_HAVE_SPANDSP
extern "C" {
#include <spandsp.h>
}
#endif

using namespace v42test;

namespace {

// Both directions with the two scratch buffers that each encoder call is handed. On the heap
// because the dictionaries alone take 32928 octets.
struct Coder {
    L2_V42BIS_DICTIONARY dict;
    uint8_t tbuf[MAX_PACKET_SIZE];
    uint8_t cbuf[MAX_PACKET_SIZE];
};

// Fixture for one coder pair. SetUp builds a new pool, TearDown compares the free count, so a test
// has to free each message it allocates, even on its last line.
class V42bisTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setUpPool();
        // Taken after the pool is rebuilt, since setUpPool() starts the pool over and an earlier
        // count would belong to the previous test.
        free_at_start_ = msg_free_count();
        coder_ = std::make_unique<Coder>();
    }
    void TearDown() override {
        EXPECT_EQ(msg_free_count(), free_at_start_) << "message chunks lost";
    }
    DICTIONARY* enc() { return &coder_->dict.encoder; }
    DICTIONARY* dec() { return &coder_->dict.decoder; }
    // Sets up both sides with the same parameters and starting mode, without which their
    // dictionaries would differ from the first octet. Whole frames start compressed, both stream
    // operations transparent. Each call logs two set-up lines, which the RESET test counts.
    void init(uint16_t p1, uint8_t p2, uint8_t op) {
        uint8_t mode = op == V42BIS_OP_FRAME ? V42BIS_MODE_COMPRESSED : V42BIS_MODE_TRANSPARENT;
        v42bis_init_dictionary(enc(), p1, p2, op, mode);
        v42bis_init_dictionary(dec(), p1, p2, op, mode);
    }
    // Cuts and flushes go to encodeAll() unchanged. With both empty the data is a single message
    // encoded with more = 0, so nothing is held back for a later call.
    EncodeRun encode(const Bytes& data, const std::vector<size_t>& cuts, const std::vector<bool>& flushes,
                     uint16_t limit = MAX_PACKET_SIZE) {
        return encodeAll(enc(), data, cuts, flushes, limit, coder_->tbuf, coder_->cbuf);
    }
    // Decodes every output (each a frame in whole-frame operation).
    Bytes decode(const EncodeRun& run, uint16_t limit = 2048) {
        // Stops at the first output that does not end with V42BIS_DONE, because the dictionary is
        // then out of step. The caller gets the octets decoded so far, and its comparison with the
        // input fails as well.
        Bytes plain;
        for (auto& o : run.outputs) {
            int r = decodeInto(dec(), o.data(), uint16_t(o.size()), limit, &plain);
            EXPECT_EQ(r, V42BIS_DONE);
            if (r != V42BIS_DONE) break;
        }
        return plain;
    }
    uint32_t free_at_start_ = 0;
    std::unique_ptr<Coder> coder_;
};

// Maps a loop index to a corpus: 0 text, 1 random, 2 runs, anything else escape characters. The
// same seed gives the same octets, so a failing case can be repeated.
Bytes corpus(int kind, size_t n, uint32_t seed) {
    switch (kind) {
    case 0: return textCorpus(n, seed);
    case 1: return randomCorpus(n, seed);
    case 2: return runsCorpus(n, seed);
    default: return escapeCorpus(n, seed);
    }
}

// Ascending offsets strictly between 0 and n, as encodeAll() expects. Each piece, the last one
// included, is 1 to maxPiece octets long. For n of at most 1 there are no cuts and the input stays
// whole.
std::vector<size_t> randomCuts(size_t n, uint32_t seed, size_t maxPiece) {
    std::mt19937 rng(seed);
    std::vector<size_t> cuts;
    for (size_t at = 1 + rng() % maxPiece; at < n; at += 1 + rng() % maxPiece) cuts.push_back(at);
    return cuts;
}

} // namespace

// Pins the sizes the bulk memory is divided by. The total is the dictionary pair plus two packet
// buffers: 32928 + 2 * 3000 = 38928.
TEST(V42bisLayout, RecordsHaveTheirFixedSizes) {
    EXPECT_EQ(sizeof(NODE), 8u);
    EXPECT_EQ(sizeof(DICTIONARY), 16462u);
    EXPECT_EQ(sizeof(L2_V42BIS_DICTIONARY), 32928u);
    EXPECT_EQ(kV42bisMemory, 38928u);
}

// Every operation, parameter pair and corpus survives a round trip with calls
// cut at random places, flushes in between and small output limits; no call
// returns more than its limit.
TEST_F(V42bisTest, RoundTripsAcrossCallBoundariesAndOutputLimits) {
    struct Case {
        uint8_t op;
        uint16_t p1;
        uint8_t p2;
        uint16_t limit;
    };
    // Op 1 is the whole-frame operation and keeps the full limit of 3000. The small limits 200 and
    // 259 are given only to the stream operations, whose output may be split over several calls.
    const Case cases[] = {{0, 512, 6, 3000}, {0, 1024, 32, 200},  {0, 2048, 250, 3000}, {2, 512, 32, 259},
                          {2, 2048, 6, 3000}, {1, 2048, 32, 3000}, {1, 512, 250, 3000},  {1, 1024, 6, 3000}};
    for (const Case& c : cases) {
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE("op " + std::to_string(c.op) + " P1 " + std::to_string(c.p1) + " P2 " +
                         std::to_string(c.p2) + " corpus " + std::to_string(kind));
            init(c.p1, c.p2, c.op);
            // The seeds depend on the corpus kind only, so each operation and parameter pair sees
            // the same data and the same random sequence for the cuts.
            Bytes data = corpus(kind, 12000, 7 + kind);
            // A message of at most 1500 octets is half the 3000 octet limit, which leaves room for
            // data that grows when coded.
            size_t piece = c.op == V42BIS_OP_FRAME ? 1500 : 700;
            auto cuts = randomCuts(data.size(), 11 + kind, piece);
            std::vector<bool> flushes(cuts.size());
            // Messages 0, 3, 6 and so on are flushed. The others are encoded with more = 1, so the
            // coder may carry octets over a message boundary.
            for (size_t i = 0; i < flushes.size(); ++i) flushes[i] = i % 3 == 0;
            EncodeRun run = encode(data, cuts, flushes, c.limit);
            EXPECT_LE(run.largest, c.limit);
            EXPECT_EQ(decode(run), data);
        }
    }
}

// Whole frames of mixed text and binary, each compressed by itself with the
// dictionaries running on from frame to frame, decode frame by frame to what
// was sent, over a megabyte (both renditions are chosen many times and the
// dictionary recovers its entries throughout).
TEST_F(V42bisTest, WholeFramesStayInStepOverAMegabyte) {
    for (uint16_t p1 : {uint16_t(1024), uint16_t(2048)}) {
        SCOPED_TRACE("P1 " + std::to_string(p1));
        // Called once per P1 and not per frame: the dictionaries have to run on from one frame to
        // the next.
        init(p1, 32, V42BIS_OP_FRAME);
        std::mt19937 rng(1);
        Bytes data;
        static const char* words[] = {"telephony ", "adapter ", "channel ", "frame ", "link ", "the ", "and ", "of "};
        while (data.size() < (1u << 20)) {
            // Three draws in four add a word, the fourth a burst of 1 to 40 random octets, so that
            // frames differ in how well they compress.
            if (rng() % 4 < 3) {
                const char* w = words[rng() % 8];
                data.insert(data.end(), w, w + std::strlen(w));
            } else {
                for (uint32_t n = 1 + rng() % 40; n; --n) data.push_back(uint8_t(rng()));
            }
        }
        size_t at = 0;
        int frame = 0;
        while (at < data.size()) {
            // Frames of 1 to 2048 octets, the last one cut to what is left.
            size_t n = std::min<size_t>(1 + rng() % 2048, data.size() - at);
            Bytes piece(data.begin() + long(at), data.begin() + long(at + n));
            EncodeRun run = encode(piece, {}, {});
            // A frame must come out as one output, because the decoder takes each input as a
            // complete frame. The checks in this loop are ASSERTs, since after one mismatch the
            // dictionaries differ and later frames would only repeat the failure.
            ASSERT_EQ(run.outputs.size(), 1u) << "frame " << frame;
            Bytes plain;
            ASSERT_EQ(decodeInto(dec(), run.outputs[0].data(), uint16_t(run.outputs[0].size()), 2048, &plain),
                      V42BIS_DONE)
                << "frame " << frame;
            ASSERT_EQ(plain, piece) << "frame " << frame << " of " << n << " bytes";
            at += n;
            ++frame;
        }
    }
}

// With 512 codewords a long input uses every entry and goes on recovering
// leaves; text compresses, random data goes transparent and back.
TEST_F(V42bisTest, DictionaryRecoveryKeepsBothSidesAlike) {
    for (uint8_t op : {V42BIS_OP_STREAM_V42, V42BIS_OP_FRAME}) {
        init(512, 250, op);
        Bytes data = textCorpus(20000, 3);
        Bytes noise = randomCorpus(5000, 4);
        // The noise goes in at offset 9000, so there is text before it to fill the dictionary and
        // text after it to compress again. The input is then 25000 octets.
        data.insert(data.begin() + 9000, noise.begin(), noise.end());
        auto cuts = randomCuts(data.size(), 5, 1400);
        // Each message is flushed, so at the end the encoder holds no unfinished input and the two
        // dictionaries can be compared directly.
        EncodeRun run = encode(data, cuts, std::vector<bool>(cuts.size(), true));
        EXPECT_EQ(decode(run), data);
        size_t total = 0;
        for (auto& o : run.outputs) total += o.size();
        // The total covers the noise too, so the gain on the text must outweigh what the random
        // part costs.
        EXPECT_LT(total, data.size());
        // Thousands of strings went through 253 entries: all are in use but
        // the one C1 recovered for the next string.
        int unused = 0;
        // String entries run from 259 to 511, which makes 512 - 259 = 253. A length of 0 marks an
        // entry not in use.
        for (uint16_t i = V42BIS_FIRST_STRING; i < 512; ++i)
            if (enc()->node[i].length == 0) ++unused;
        EXPECT_LE(unused, 1);
        EXPECT_EQ(enc()->C1, dec()->C1);
        // 513 nodes are N2 = 512 and one more. Equal contents show that both sides recovered the
        // same leaves in the same order, which equal output alone would not prove.
        EXPECT_EQ(std::memcmp(enc()->node, dec()->node, 513 * sizeof(NODE)), 0) << "both dictionaries alike";
    }
}

// A RESET in transparent data re-initialises the decoder; decoding goes on.
TEST_F(V42bisTest, ResetInTransparentDataReinitialisesTheDecoder) {
    // This sets up the encoder as well, although the first part feeds the decoder by hand. Its log
    // line is one of the three counted below.
    init(2048, 32, V42BIS_OP_STREAM_V42);
    Bytes text = textCorpus(400, 9);
    Bytes plain;
    // In transparent mode plain text is already a valid stream as long as the escape character
    // does not occur in it. It starts as 0 and the text corpus has no zero octet.
    ASSERT_EQ(decodeInto(dec(), text.data(), uint16_t(text.size()), 2048, &plain), V42BIS_DONE);
    ASSERT_EQ(plain, text);
    // The text must have added more than 41 strings to the start value 259. Only then does the
    // small C1 checked below show that the dictionary was emptied.
    ASSERT_GT(dec()->C1, 300);
    // After the reset the escape character is 0 again: 0x00 0x01 stands for 0.
    const uint8_t reset[] = {dec()->escape, V42BIS_RESET, 'a', 'b', 0x00, 0x01, 'c'};
    Bytes after;
    EXPECT_EQ(decodeInto(dec(), reset, sizeof reset, 2048, &after), V42BIS_DONE);
    EXPECT_EQ(after, (Bytes{'a', 'b', 0x00, 'c'}));
    EXPECT_EQ(countLines("V42bis - RESET found, character:02"), 1);
    EXPECT_EQ(countLines("V.42bis - P1: 800, P2:  20, Oper:0, Mode:2"), 3); // both set-ups and the reset
    // The escaped 0 moved the escape character on by 51, from 0 to 51.
    EXPECT_EQ(dec()->escape, 51);
    EXPECT_EQ(dec()->C1, 262); // ab, b<0>, <0>c

    // Decoding goes on after a reset: a fresh encoder's stream right behind it.
    const uint8_t reset2[] = {dec()->escape, V42BIS_RESET};
    Bytes none;
    EXPECT_EQ(decodeInto(dec(), reset2, sizeof reset2, 2048, &none), V42BIS_DONE);
    EXPECT_TRUE(none.empty());
    // The encoder must start from the state the RESET gave the decoder: empty dictionary,
    // transparent mode, escape character 0.
    v42bis_init_dictionary(enc(), 2048, 32, V42BIS_OP_STREAM_V42, V42BIS_MODE_TRANSPARENT);
    Bytes more = textCorpus(3000, 10);
    EXPECT_EQ(decode(encode(more, {}, {})), more);
}

// Decoder errors: result 2, their counter, the line and both dumps.
TEST_F(V42bisTest, DecoderErrorsGiveResultTwoCountersAndDumps) {
    struct Case {
        const char* name;
        uint8_t op;
        uint16_t p1;
        Bytes input;
        // A pointer to member, so that each row names the counter it expects to rise and one loop
        // can check them all.
        uint32_t V42bisCounters::*counter;
        const char* line;
    };
    // Compressed-mode inputs with 9-bit codewords, low bits first.
    auto bits9 = [](std::vector<uint16_t> codes, bool pad = true) {
        Bytes out;
        uint32_t acc = 0;
        int n = 0;
        for (uint16_t c : codes) {
            acc |= uint32_t(c) << n;
            n += 9;
            while (n >= 8) {
                out.push_back(uint8_t(acc));
                acc >>= 8;
                n -= 8;
            }
        }
        if (n && pad) out.push_back(uint8_t(acc));
        return out;
    };
    // With P1 512 codewords are already at their 9-bit maximum, so a STEPUP has nowhere to go.
    // After 'a' and 'b' the string "ab" takes 259 and C1 is 260, hence the 0x0104 row. Three
    // codewords fill 27 bits of 4 octets and leave 5 bits over. The input 0x64 0x00 holds one
    // codeword and 7 bits, too few for another.
    const Case cases[] = {
        {"stepup past N2", 1, 512, bits9({'a' + 3, V42BIS_STEPUP}), &V42bisCounters::stepup,
         "received stepup which would cause C2 exceed N1"},
        {"unused codeword", 1, 2048, bits9({'a' + 3, 300}), &V42bisCounters::empty, "received empty code:012c"},
        {"codeword beyond N2", 1, 512, bits9({'a' + 3, 511, 3}), &V42bisCounters::empty, "received empty code"},
        {"codeword equal to C1", 1, 2048, bits9({'a' + 3, 'b' + 3, 260}), &V42bisCounters::c1,
         "received C1:0104"},
        {"reserved command", 0, 2048, Bytes{'x', 0x00, 0x07}, &V42bisCounters::reserv,
         "reserved command code (07) in transparent data"},
        {"frame not aligned", 1, 2048, bits9({'a' + 3, 'b' + 3, 'c' + 3}), &V42bisCounters::align,
         "in_ofs(4) != in_length(4) or not aligned 5"},
        {"frame not consumed", 1, 2048, Bytes{0x64, 0x00}, &V42bisCounters::align, "or not aligned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row so that the exact count of 1 below refers to this row alone.
        logLines().clear();
        // A new dictionary for each row: the expected codes rely on no strings being present, and
        // the previous row ended in an error.
        v42bis_init_dictionary(dec(), c.p1, 32, c.op,
                               c.op == V42BIS_OP_FRAME ? V42BIS_MODE_COMPRESSED : V42BIS_MODE_TRANSPARENT);
        // The counters are global and keep their values between rows and tests, so the check is
        // for a rise of one.
        uint32_t before = v42bis_counters.*(c.counter);
        Bytes plain;
        EXPECT_EQ(decodeInto(dec(), c.input.data(), uint16_t(c.input.size()), 2048, &plain), V42BIS_ERROR);
        EXPECT_EQ(v42bis_counters.*(c.counter), before + 1);
        EXPECT_EQ(countLines(c.line), 1);
        EXPECT_GE(countLines("COMPR[00]"), 1);
        // A plain-text dump is demanded only if the decoder delivered octets before the error.
        // With nothing delivered the condition holds for any count.
        EXPECT_GE(countLines("MSG PLAIN[0000]"), plain.empty() ? 0 : 1);
    }
    v42bis_statistics();
    EXPECT_EQ(countLines("V.42bis empty "), 1);
}

TEST_F(V42bisTest, DumpsWriteSixteenOctetsALine) {
    Bytes data(20);
    // Multiples of 17 give 00, 11 up to ff for the first 16 octets. Then the value wraps: 16 * 17
    // = 272 is stored as 0x10, which starts the second line.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 17);
    v42bis_dump_bytes("COMPR", data.data(), uint16_t(data.size()));
    ASSERT_GE(logLines().size(), 2u);
    EXPECT_EQ(logLines()[0], "COMPR[00] 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
    EXPECT_EQ(logLines()[1], "COMPR[10] 10 21 32 43");
    logLines().clear();
    MsgBuf* m = message(data.data(), 20);
    MsgCursor c{m, 0};
    // Asks for 24 octets of a message that holds 20: the octets present are still dumped, and the
    // excess is reported.
    v42bis_dump_message("PLAIN", &c, 24);
    EXPECT_EQ(countLines("MSG PLAIN[0010] 10 21 32 43"), 1);
    EXPECT_EQ(countLines("MSG PLAIN length too big"), 1);
    logLines().clear();
    // Asking for 8 of the 20 octets is the opposite mismatch and has its own line.
    v42bis_dump_message("PLAIN", &c, 8);
    EXPECT_EQ(countLines("MSG PLAIN length too small"), 1);
    msg_free(m);
}

// Memory from the bulk buffer and the directions P0 and the role switch on.
TEST_F(V42bisTest, MemoryAndSetUp) {
    std::vector<uint8_t> bulk(kV42bisMemory + 64);
    L2Instance l2{};
    l2.bulk_begin = bulk.data();
    // One octet less than needed: the request must be refused as a whole, with no pointer set and
    // both sizes logged.
    l2.bulk_size = kV42bisMemory - 1;
    v42bis_check_memory(&l2);
    EXPECT_EQ(l2_v42bis_link(&l2)->v42bis, nullptr);
    EXPECT_EQ(countLines("V.42bis - not enough memory for compression"), 1);
    EXPECT_EQ(countLines("needed:38928, granted:38927, MAX_PACKET_SIZE:3000, sizeof(NODE):8"), 1);
    EXPECT_EQ(countLines("sizeof(L2_V42BIS_DICTIONARY):32928, sizeof(DICTIONARY):16462"), 1);

    // Exactly enough must do. The block is laid out as the dictionaries, then the transparent
    // buffer at 32928, then the compressed one 3000 octets further at 35928.
    l2.bulk_size = kV42bisMemory;
    v42bis_check_memory(&l2);
    L2V42bisLink* link = l2_v42bis_link(&l2);
    ASSERT_EQ(link->v42bis, reinterpret_cast<L2_V42BIS_DICTIONARY*>(bulk.data()));
    EXPECT_EQ(link->transparent_tx, bulk.data() + 32928);
    EXPECT_EQ(link->compressed_tx, bulk.data() + 35928);
    // The whole grant is used up, so the bulk buffer is left with no size and no next position.
    EXPECT_EQ(l2.bulk_size, 0u);
    EXPECT_EQ(l2.bulk_next, nullptr);

    struct Case {
        uint8_t b2, role, p0;
        uint8_t enc, dec; // active flags expected
        uint8_t op;
    };
    // P0 bit 0 compresses from role 1 to role 0, bit 1 the other way. So role 1 with P0 1 only
    // encodes, role 0 with P0 1 only decodes, and P0 3 switches both on. The active flag is 1 for
    // codes in whole-frame operation and 2 for the stream codes. Code 7 does not use V.42bis.
    const Case cases[] = {{12, 1, 1, 1, 0, 1}, {1, 0, 1, 0, 1, 1},  {5, 1, 3, 1, 1, 1},  {9, 1, 2, 0, 2, 0},
                          {10, 0, 2, 2, 0, 0}, {15, 0, 3, 2, 2, 2}, {7, 1, 3, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.b2));
        l2.b2_code = c.b2;
        l2.role = c.role;
        link->xid_v42bis.p0 = c.p0;
        link->xid_v42bis.p1 = 1024;
        link->xid_v42bis.p2 = 32;
        // 9 is neither flag value, so a 0 found afterwards was written by v42bis_setup() and is
        // not left from the row before.
        link->v42bis->encoder_active = link->v42bis->decoder_active = 9;
        v42bis_setup(&l2);
        if (c.b2 == 7) {
            EXPECT_EQ(link->v42bis->encoder_active, 0) << "other codes initialise nothing";
            EXPECT_EQ(link->v42bis->decoder_active, 0);
            continue;
        }
        EXPECT_EQ(link->v42bis->encoder_active, c.enc);
        EXPECT_EQ(link->v42bis->decoder_active, c.dec);
        // Looks at a direction that was switched on, the encoder if both were. The other
        // dictionary may still hold the set-up of an earlier row.
        DICTIONARY* d = c.enc ? &link->v42bis->encoder : &link->v42bis->decoder;
        EXPECT_EQ(d->operation, c.op);
        EXPECT_EQ(d->N2, 1024);
        // 259 is the first string entry, so the dictionary is empty.
        EXPECT_EQ(d->C1, 259);
    }
    // Parameters V.42bis cannot run with initialise nothing.
    l2.b2_code = 12;
    // Below the minimum of 512. Role 1 and P0 3 remain from the last row, so both directions are
    // requested and only P1 can be the reason that they stay off.
    link->xid_v42bis.p1 = 258;
    link->v42bis->encoder_active = 9;
    v42bis_setup(&l2);
    EXPECT_EQ(link->v42bis->encoder_active, 0);
    EXPECT_EQ(link->v42bis->decoder_active, 0);
}

// The allowance bounds the input one call takes and is lowered by it; the
// rest of the message goes in the next call.
TEST_F(V42bisTest, AllowanceLimitsTheInputTaken) {
    init(2048, 32, V42BIS_OP_FRAME);
    Bytes data = textCorpus(1000, 12);
    MsgBuf* m = message(data.data(), data.size());
    // The cursor is shared by both calls: the second goes on at offset 300, where the first
    // stopped.
    MsgCursor c{m, 0};
    EncodeRun run;
    uint16_t allowance = 300;
    uint8_t* out = nullptr;
    uint16_t n = v42bis_encode(enc(), &c, 1000, 0, &allowance, coder_->tbuf, coder_->cbuf, &out, MAX_PACKET_SIZE);
    // The allowance counts input octets, not coded ones: 300 taken leaves 0, whatever the length
    // of the output.
    EXPECT_EQ(allowance, 0);
    EXPECT_EQ(c.offset, 300);
    ASSERT_NE(out, nullptr);
    // Copied before the next call, which is given the same tbuf and cbuf and may overwrite what
    // out points to.
    run.outputs.emplace_back(out, out + n);
    allowance = 32000;
    n = v42bis_encode(enc(), &c, 700, 0, &allowance, coder_->tbuf, coder_->cbuf, &out, MAX_PACKET_SIZE);
    EXPECT_EQ(allowance, 32000 - 700);
    EXPECT_EQ(c.offset, 1000);
    run.outputs.emplace_back(out, out + n);
    msg_free(m);
    EXPECT_EQ(decode(run), data);
}

// A decoder stopped at its output limit goes on with the same input.
TEST_F(V42bisTest, DecoderContinuesAfterTheOutputLimit) {
    for (uint8_t op : {V42BIS_OP_STREAM_V120, V42BIS_OP_FRAME}) {
        init(2048, 250, op);
        Bytes data = runsCorpus(6000, 2);
        EncodeRun run = encode(data, {}, {});
        // At 37 octets a message the 6000 octets take at least 163 decoder calls, and with strings
        // of up to 250 octets allowed the limit can fall inside a string. The decoder has to
        // remember where it was.
        EXPECT_EQ(decode(run, 37), data);
    }
}

#if TELBRIX_HAVE_SPANDSP
namespace {

// Output callback for both directions of spandsp. The user pointer must be a Bytes, to which the
// octets are appended, so several calls build one stream.
void collect(void* user, const uint8_t* msg, int len) {
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), msg, msg + len);
}

// Owns one spandsp state and collects what it produces. The state keeps the addresses of encoded
// and decoded, so an object must stay where it was constructed and must not be copied.
struct Spandsp {
    v42bis_state_t* s = nullptr;
    Bytes encoded, decoded;
    Spandsp(int p0, int p1, int p2) {
        s = v42bis_init(nullptr, p0, p1, p2, collect, &encoded, 1024, collect, &decoded, 1024);
    }
    ~Spandsp() {
        // v42bis_free of this release leaves the state allocated.
        if (s) {
            v42bis_release(s);
            std::free(s);
        }
    }
};

} // namespace

// Our encoder's output decoded by spandsp (which decodes the initiator's
// direction with P0 bit 0), and spandsp's encoder in its three modes decoded
// by ours, over the corpus for every P1 and P2; whole frames too.
TEST_F(V42bisTest, InteroperatesWithSpandspBothWays) {
    const uint16_t p1s[] = {512, 1024, 2048};
    const uint8_t p2s[] = {6, 32, 250};
    for (uint16_t p1 : p1s)
        for (uint8_t p2 : p2s)
            for (int kind = 0; kind < 4; ++kind) {
                // Seeds depend on the corpus kind only, so all parameter pairs and both directions
                // work on the same octets and cuts.
                Bytes data = corpus(kind, 9000, 100 + kind);
                auto cuts = randomCuts(data.size(), 17 + kind, 900);
                std::vector<bool> flushes(cuts.size());
                for (size_t i = 0; i < flushes.size(); ++i) flushes[i] = i % 2 == 1;
                for (uint8_t op : {V42BIS_OP_STREAM_V42, V42BIS_OP_FRAME, V42BIS_OP_STREAM_V120}) {
                    SCOPED_TRACE("ours to spandsp P1 " + std::to_string(p1) + " P2 " + std::to_string(p2) +
                                 " corpus " + std::to_string(kind) + " op " + std::to_string(op));
                    init(p1, p2, op);
                    EncodeRun run = encode(data, cuts, flushes);
                    Spandsp peer(1, p1, p2);
                    ASSERT_NE(peer.s, nullptr);
                    // spandsp starts transparent; whole frames start compressed.
                    if (op == V42BIS_OP_FRAME) {
                        // A new spandsp decoder has escape character 0, so these two octets are
                        // the command that switches it to compressed mode before the first frame.
                        const uint8_t ecm[] = {0x00, V42BIS_ECM};
                        v42bis_decompress(peer.s, ecm, 2);
                    }
                    // The outputs are fed one after another as a single stream, and the final
                    // flush hands over the octets spandsp still holds before the comparison.
                    for (auto& o : run.outputs) v42bis_decompress(peer.s, o.data(), int(o.size()));
                    v42bis_decompress_flush(peer.s);
                    EXPECT_EQ(peer.decoded, data);
                }
                static const int modes[] = {V42BIS_COMPRESSION_MODE_ALWAYS, V42BIS_COMPRESSION_MODE_DYNAMIC,
                                            V42BIS_COMPRESSION_MODE_NEVER};
                for (int mode : modes)
                    for (uint8_t op : {V42BIS_OP_STREAM_V42, V42BIS_OP_FRAME}) {
                        SCOPED_TRACE("spandsp to ours P1 " + std::to_string(p1) + " P2 " + std::to_string(p2) +
                                     " corpus " + std::to_string(kind) + " mode " + std::to_string(mode) + " op " +
                                     std::to_string(op));
                        // P0 2 selects the other direction, so here the same kind of peer encodes.
                        Spandsp peer(2, p1, p2);
                        ASSERT_NE(peer.s, nullptr);
                        v42bis_compression_control(peer.s, mode);
                        // spandsp starts transparent; as whole frames every message is flushed.
                        v42bis_init_dictionary(dec(), p1, p2, op, V42BIS_MODE_TRANSPARENT);
                        Bytes plain;
                        size_t at = 0;
                        bool ok = true;
                        for (size_t k = 0; k <= cuts.size() && ok; ++k) {
                            size_t end = k < cuts.size() ? cuts[k] : data.size();
                            v42bis_compress(peer.s, data.data() + at, int(end - at));
                            // In stream operation the odd messages are flushed, the same ones as
                            // in the flushes vector above, and the last always. Unflushed octets
                            // come out with a later message.
                            if (op == V42BIS_OP_FRAME || k % 2 == 1 || k == cuts.size())
                                v42bis_compress_flush(peer.s);
                            at = end;
                            // A failure ends the loop through ok, since the decoder could not
                            // follow the rest of the stream.
                            ok = decodeInto(dec(), peer.encoded.data(), uint16_t(peer.encoded.size()), 2048,
                                            &plain) == V42BIS_DONE;
                            // Without this the next round would decode the same octets again and
                            // put the dictionary out of step.
                            peer.encoded.clear();
                        }
                        EXPECT_TRUE(ok);
                        EXPECT_EQ(plain, data);
                    }
            }
}

// Checks the edges of the valid range, P1 from 512 and P2 from 6 to 250, and that spandsp also
// turns down a P1 of 511.
TEST(V42bisSpandsp, RefusesTheParametersWeSwitchOff) {
    EXPECT_FALSE(v42bis_params_valid(511, 32));
    EXPECT_FALSE(v42bis_params_valid(2048, 5));
    EXPECT_FALSE(v42bis_params_valid(2048, 251));
    EXPECT_TRUE(v42bis_params_valid(512, 6));
    v42bis_state_t* s = v42bis_init(nullptr, 3, 511, 32, collect, nullptr, 1024, collect, nullptr, 1024);
    EXPECT_EQ(s, nullptr);
    // Reached with a state only if the check above failed. It is then released like in ~Spandsp().
    if (s) {
        v42bis_release(s);
        std::free(s);
    }
}
#else
// Stands in for the cross-check when spandsp is not built in. FAIL() returns from the test, so the
// skip is reached only outside CI, where the gap still shows in the report.
TEST(V42bisSpandsp, IsInstalled) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "spandsp is missing: the V.42bis cross-check needs it";
    GTEST_SKIP() << "spandsp not installed";
}
#endif
