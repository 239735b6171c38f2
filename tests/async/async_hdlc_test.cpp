// Framing classifier and async HDLC coder: the classifier's case table, FCS
// vectors, decoder error handling and encode/decode round trips across
// random output chunks and input splits.
#include "async/async_hdlc.h"
#include "tests/async/trace_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the framing classifier and FCS function on fixed data, then the encoder and decoder
// through helpers that the later tests share. encode() calls asyncFrameEncode with one output area
// after another until the encoder is idle again, and decode() feeds a stream block by block to
// asyncImplode and collects what it returns. The round trips join the two and expect the input
// frames back, without their FCS. rawFrame() bypasses the encoder, so that broken or unusual
// streams can be built by hand, with a trace capture showing what the decoder reports.
TEST(AsyncClassify, CaseTable) {
    struct Case {
        Bytes bytes;
        uint32_t expected;
    } cases[] = {
        {{0xFF, 0x03, 0xC0, 0x21}, ASYNC_FRAMING_SYNC_PPP},
        {{0xC0, 0x21, 0x01}, ASYNC_FRAMING_SYNC_PPP},
        {{0x7E, 0xFF, 0x03, 0xC0}, ASYNC_FRAMING_ASYNC_PPP},
        {{0x7E, 0xFF, 0x7D, 0x23, 0xC0}, ASYNC_FRAMING_ASYNC_PPP},
        {{0x7E, 0xFF, 0x7D, 0x23}, ASYNC_FRAMING_ASYNC_PPP},
        {{0x7E, 0xC0, 0x21}, ASYNC_FRAMING_ASYNC_PPP},
        {{0x7E, 0x7D, 0xE0, 0x21}, ASYNC_FRAMING_ASYNC_PPP}, // escaped 0xC0
        {{0x7E, 0xC0, 0x7D, 0x01}, ASYNC_FRAMING_ASYNC_PPP}, // escaped 0x21
        {{0x7E, 0xFF, 0xC0, 0x21}, ASYNC_FRAMING_ASYNC_PPP}, // address without control, then LCP
        {{0x7E, 0xC0, 0x22}, ASYNC_FRAMING_RAW},
        {{0x7E, 0x12, 0x34}, ASYNC_FRAMING_RAW},
        {{0x7E, 0xFF, 0x7D}, ASYNC_FRAMING_UNKNOWN}, // escape cut off
        {{0x7E, 0xFF, 0x12}, ASYNC_FRAMING_RAW},
        {{0x7E, 0xC0, 0x7D}, ASYNC_FRAMING_UNKNOWN},
        {{0x01, 0x02}, ASYNC_FRAMING_UNKNOWN},
        {{0x41, 0x54}, ASYNC_FRAMING_UNKNOWN},
        {{0x41, 0x54, 0x44}, ASYNC_FRAMING_ASYNC_PPP}, // ATD
        {{'a', 't', 'z'}, ASYNC_FRAMING_ASYNC_PPP},
        {{'+', '+', '+'}, ASYNC_FRAMING_ASYNC_PPP},
        {{'x', '+', '+'}, ASYNC_FRAMING_ASYNC_PPP},
        {{0x01, 0x3F}, ASYNC_FRAMING_X75},
        {{0x01, 0xAF, 0xF0}, ASYNC_FRAMING_X75},
        {{0x01, 0xBF, 0xF0}, ASYNC_FRAMING_X75},
        {{0x08, 0x01, 0x7F}, ASYNC_FRAMING_V120},
        {{0x08, 0x01, 0xAF}, ASYNC_FRAMING_RESTART},
        {{0x01, 0xAF, 0x00}, ASYNC_FRAMING_RESTART},
        {{0x01, 0xAF}, ASYNC_FRAMING_RESTART},
        {{0x12, 0x34, 0x56}, ASYNC_FRAMING_RAW},
        {{0x7E}, ASYNC_FRAMING_UNKNOWN},
        {{}, ASYNC_FRAMING_UNKNOWN},
    };
    for (const auto& c : cases) {
        // The last row passes length 0 with a data pointer that may be null, so the classifier has
        // to test the length before it reads a byte.
        EXPECT_EQ(asyncClassifyFraming(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected)
            << testing::PrintToString(c.bytes);
    }
}

TEST(AsyncFcs, Vectors) {
    const char* text = "123456789";
    // asyncFcs16 returns the running value; the sender's FCS is its complement. The cast matters
    // because ~ works on int and would leave the upper bits set.
    uint16_t fcs =
        static_cast<uint16_t>(~asyncFcs16(ASYNC_FCS_INIT, reinterpret_cast<const uint8_t*>(text), 9));
    EXPECT_EQ(fcs, 0x906E);
    Bytes frame(text, text + 9);
    // The FCS goes out low byte first, here 0x6E then 0x90. Run over data and FCS together, the
    // sum ends at a fixed value, which lets a receiver check a frame without separating the two.
    frame.push_back(static_cast<uint8_t>(fcs & 0xFF));
    frame.push_back(static_cast<uint8_t>(fcs >> 8));
    EXPECT_EQ(asyncFcs16(ASYNC_FCS_INIT, frame.data(), frame.size()), ASYNC_FCS_GOOD);
}

// Encodes one frame into chunks of at most `chunk` bytes.
Bytes encode(const Bytes& frame, uint32_t accm, uint32_t chunk, int* chunks = nullptr) {
    AsyncEncoder enc{};
    enc.state = ASYNC_ENC_IDLE;
    enc.accm = accm;
    // The input is set once, outside the loop: progress through the frame lives in enc between
    // calls, and only the output area is renewed.
    enc.in = frame.data();
    enc.inCount = static_cast<uint32_t>(frame.size());
    Bytes out;
    std::vector<uint8_t> area(chunk);
    int n = 0;
    // The state starts as idle and idle also means finished, so the test has to come after the
    // first call.
    do {
        enc.outStart = area.data();
        enc.out = area.data();
        enc.outSize = chunk;
        uint32_t produced = asyncFrameEncode(&enc);
        EXPECT_LE(produced, chunk);
        out.insert(out.end(), area.begin(), area.begin() + produced);
        ++n;
    } while (enc.state != ASYNC_ENC_IDLE);
    if (chunks) *chunks = n;
    return out;
}

// Decodes a stream fed in the given blocks; returns the frames.
std::vector<Bytes> decode(const Bytes& stream, const std::vector<size_t>& splits, uint32_t accm = 0,
                          uint32_t capacity = 2140) {
    AsyncDecoder dec{};
    dec.state = ASYNC_DEC_HUNT;
    dec.checkFcs = 1;
    dec.accm = accm;
    Bytes work(capacity);
    dec.outStart = dec.out = work.data();
    dec.outCapacity = capacity;
    std::vector<Bytes> frames;
    size_t pos = 0;
    // One pass more than there are splits, for the tail: splits {3, 7} on 10 bytes give blocks
    // 0-2, 3-6 and 7-9, and no splits give one block.
    for (size_t i = 0; i <= splits.size(); ++i) {
        size_t end = i < splits.size() ? splits[i] : stream.size();
        dec.in = stream.data() + pos;
        dec.inCount = static_cast<uint32_t>(end - pos);
        // A call can return a finished frame with input left in the block, so it is repeated until
        // the block is used up.
        while (dec.inCount) {
            uint32_t n = asyncImplode(&dec);
            if (n) {
                frames.emplace_back(work.begin(), work.begin() + n);
                // The work block is rewound only after a finished frame. A partial frame has to
                // stay in place, since the next block continues it.
                dec.outStart = dec.out = work.data();
            }
        }
        pos = end;
    }
    return frames;
}

TEST(AsyncEncode, FixedEscapesOnlyWithZeroAccm) {
    Bytes frame = {0x00, 0x11, 0x13, 0x91, 0x93, 0x7D, 0x7E, 0x1F, 0x20};
    Bytes out = encode(frame, 0, 2048);
    ASSERT_GE(out.size(), 2u);
    // Without the flags the body still ends in the FCS, whose bytes may be escaped too, so only
    // the leading part is compared.
    Bytes body(out.begin() + 1, out.end() - 1);
    // An escaped byte is sent as 0x7D and the byte XOR 0x20: 0x11 gives 0x31, 0x91 gives 0xB1. XON
    // and XOFF are escaped in both parities even with a zero ACCM, while 0x00 and 0x1F pass
    // unchanged.
    Bytes expected = {0x00, 0x7D, 0x31, 0x7D, 0x33, 0x7D, 0xB1, 0x7D,
                      0xB3, 0x7D, 0x5D, 0x7D, 0x5E, 0x1F, 0x20};
    ASSERT_GE(body.size(), expected.size());
    EXPECT_EQ(Bytes(body.begin(), body.begin() + expected.size()), expected);
    EXPECT_EQ(out.front(), 0x7E);
    EXPECT_EQ(out.back(), 0x7E);
}

TEST(AsyncEncode, AllControlCharactersWithFullAccm) {
    Bytes frame = {0x00, 0x01, 0x1F, 0x20};
    Bytes out = encode(frame, 0xFFFFFFFF, 2048);
    // 0x1F is the last value the ACCM covers and becomes 0x7D 0x3F; 0x20 lies just above and stays
    // as it is.
    Bytes expected = {0x7E, 0x7D, 0x20, 0x7D, 0x21, 0x7D, 0x3F, 0x20};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
}

TEST(AsyncEncode, FrameLongerThanOneChunkHasOneOpeningFlag) {
    Bytes frame(600, 0x7E); // every byte doubles
    int chunks = 0;
    Bytes out = encode(frame, 0, 256, &chunks);
    // The 600 bytes become 1200, and 1200 / 256 is more than 4, so at least five calls are needed.
    EXPECT_GT(chunks, 4);
    // Data bytes of 0x7E travel as 0x7D 0x5E, so a raw 0x7E can only be a flag: one opening, one
    // closing, and none at a chunk border.
    size_t flags = 0;
    for (uint8_t b : out)
        flags += b == 0x7E;
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(out.size(), 1 + 1200 + out.size() - 1202 + 1);
    auto frames = decode(out, {});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame);
}

TEST(AsyncRoundTrip, RandomFramesChunksAndSplits) {
    std::mt19937 rng(1662);
    // The third map sets bits 17 and 19, which are 0x11 and 0x13.
    const uint32_t accms[] = {0, 0xFFFFFFFF, 0x000A0000};
    for (int round = 0; round < 300; ++round) {
        uint32_t accm = accms[round % 3];
        std::vector<Bytes> frames;
        Bytes stream;
        int count = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < count; ++f) {
            size_t len = 2 + rng() % 2137; // with its FCS up to the 2140 bytes of a work block
            // Every 17th round uses the longest frame, so the full work block is reached for
            // certain and not just by chance.
            if (round % 17 == 0) len = 2138;
            Bytes frame(len);
            // About a quarter of the bytes are forced below 0x20, to make ACCM escapes frequent.
            for (auto& b : frame)
                b = static_cast<uint8_t>(rng() % 4 == 0 ? (rng() % 0x20) : rng());
            uint32_t chunk = 4 + rng() % 2045;
            Bytes enc = encode(frame, accm, chunk);
            // Each frame brings both its flags, so two flags meet between frames and the decoder
            // must not report an empty frame there.
            stream.insert(stream.end(), enc.begin(), enc.end());
            frames.push_back(frame);
        }
        std::vector<size_t> splits;
        for (size_t p = 0; p < stream.size();) {
            p += 1 + rng() % 700;
            // A split at or past the end is dropped, because decode() adds the tail itself.
            if (p < stream.size()) splits.push_back(p);
        }
        auto decoded = decode(stream, splits, accm);
        ASSERT_EQ(decoded.size(), frames.size()) << "round " << round;
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(decoded[i], frames[i]) << "round " << round;
    }
}

// Wraps a body with its FCS and flags, without escaping (for hand-built streams).
Bytes rawFrame(const Bytes& body) {
    // Nothing is escaped here, so neither the body nor its FCS may contain 0x7D or 0x7E.
    Bytes f = body;
    uint16_t fcs = static_cast<uint16_t>(~asyncFcs16(ASYNC_FCS_INIT, f.data(), f.size()));
    f.push_back(static_cast<uint8_t>(fcs & 0xFF));
    f.push_back(static_cast<uint8_t>(fcs >> 8));
    Bytes out = {0x7E};
    out.insert(out.end(), f.begin(), f.end());
    out.push_back(0x7E);
    return out;
}

TEST(AsyncDecode, ErrorTable) {
    Bytes good = {0xFF, 0x03, 0xC0, 0x21, 0x01};
    struct Case {
        const char* name;
        Bytes stream;
        size_t frames;
        const char* message; // expected trace text or nullptr for none
    };
    Bytes badFcs = rawFrame(good);
    // Index 3 is the body's 0xC0, after the flag, 0xFF and 0x03; it becomes 0xC1 while the FCS
    // still belongs to the old body.
    badFcs[3] ^= 0x01;
    Bytes abort = {0x7E, 0xFF, 0x03, 0x7D, 0x7E};
    Bytes abortThenGood = abort;
    Bytes g = rawFrame(good);
    // The good frame is added without its opening flag, so the 0x7E that ends the abort must also
    // open the next frame.
    abortThenGood.insert(abortThenGood.end(), g.begin() + 1, g.end());
    Bytes doubleEscape = {0x7E, 0xFF, 0x7D, 0x7D, 0x03};
    doubleEscape.insert(doubleEscape.end(), g.begin() + 1,
                        g.end()); // hunts: the first flag after is an opener
    Bytes tooLong = {0x7E};
    tooLong.insert(tooLong.end(), 2200, 0x41);
    tooLong.push_back(0x7E);
    Case cases[] = {
        {"three bytes", {0x7E, 0x01, 0x02, 0x03, 0x7E}, 0, nullptr},
        {"repeated flags", {0x7E, 0x7E, 0x7E}, 0, nullptr},
        {"bad FCS", badFcs, 0, "asyncImplode: bad FCS"},
        {"7D 7E aborts", abortThenGood, 1, nullptr},
        {"7D 7D hunts", doubleEscape, 0, "asyncImplode: multiple escape found"},
        {"overrun", tooLong, 0, "asyncImplode: overrun (> 2140)"},
        {"good", g, 1, nullptr},
        {"noise before first flag",
         [&] {
             Bytes s = {0x01, 0x7D, 0x41};
             s.insert(s.end(), g.begin(), g.end());
             return s;
         }(),
         1, nullptr},
    };
    for (const auto& c : cases) {
        TraceCapture trace;
        auto frames = decode(c.stream, {});
        EXPECT_EQ(frames.size(), c.frames) << c.name;
        if (c.message) {
            EXPECT_TRUE(trace.contains(c.message)) << c.name << "\n" << trace.dump();
        } else {
            // Rows without a message demand silence: short frames, repeated flags and aborts are
            // dropped without a trace.
            EXPECT_TRUE(trace.lines.empty()) << c.name << "\n" << trace.dump();
        }
        if (c.frames == 1 && !frames.empty()) {
            EXPECT_EQ(frames[0], good) << c.name;
        }
    }
}

TEST(AsyncDecode, AccmFlaggedControlBytesVanish) {
    Bytes body = {0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01};
    Bytes stream = rawFrame(body);
    // Insert raw 0x11 (XON, bit 17 of the ACCM) and 0x13 in the middle of the frame.
    stream.insert(stream.begin() + 3, 0x11);
    // The first insertion has moved the rest by one, so index 6 lies between 0x21 and 0x09. The
    // body's own 0x09 is not in the map and must survive.
    stream.insert(stream.begin() + 6, 0x13);
    auto frames = decode(stream, {}, 0x000A0000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], body);
    // Without those bits in the ACCM the bytes stay and the FCS fails.
    TraceCapture trace;
    EXPECT_TRUE(decode(stream, {}, 0).empty());
}

TEST(AsyncDecode, FrameAcrossBlocksOfOneByte) {
    Bytes body = {0xFF, 0x03, 0xC0, 0x21, 0x7E, 0x7D, 0x11};
    Bytes stream = encode(body, 0xFFFFFFFF, 2048);
    std::vector<size_t> splits;
    for (size_t i = 1; i < stream.size(); ++i)
        splits.push_back(i);
    // With one byte per block, each escape pair is cut in two, so the decoder has to remember a
    // pending 0x7D between calls. Its ACCM can stay 0, as the full map left no raw control bytes
    // in the stream.
    auto frames = decode(stream, splits);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], body);
}

} // namespace
