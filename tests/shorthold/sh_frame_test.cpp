// Shorthold frames: the builder and the recogniser over byte tables, and the
// mode-2 frame as tshark decodes it.
#include "shorthold/sh_frame.h"
#include "tests/shorthold/tshark_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

const uint8_t kAddr[6] = {0x40, 0x00, 0x12, 0x34, 0x56, 0x78};
const uint8_t kMagic[4] = {0xDE, 0xAD, 0xBE, 0xEF};

// cap is both the real size of the buffer and the limit told to the builder. A refusal returns 0
// and so yields an empty vector, which the refusal test relies on.
std::vector<uint8_t> build(uint32_t mode, uint8_t type, const uint8_t* addr, bool acfc, uint32_t counter,
                           size_t cap = SH_FRAME_BUFFER_SIZE) {
    std::vector<uint8_t> out(cap);
    size_t n = shBuildFrameBytes(out.data(), cap, mode, type, addr, kMagic, acfc, counter);
    out.resize(n);
    return out;
}

TEST(ShFrameBuild, TraditionalBodyIsNineBytes) {
    auto f = build(SH_MODE_TRADITIONAL, Shorthold_Req, kAddr, false, 0);
    // Two mark bytes 0xAB, the type and the six address bytes: 2 + 1 + 6 = 9.
    std::vector<uint8_t> want = {0xAB, 0xAB, 0x01, 0x40, 0x00, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(f, want);
    auto rej = build(SH_MODE_TRADITIONAL, Resume_Reject, nullptr, false, 0);
    // Without an address the six bytes are still sent, as zeros, so the body keeps its length.
    std::vector<uint8_t> wantRej = {0xAB, 0xAB, 0x06, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(rej, wantRej);
}

TEST(ShFrameBuild, LcpEncapsulatedLayout) {
    auto f = build(SH_MODE_LCP, Resume_Req, kAddr, false, 0x01020304);
    ASSERT_EQ(f.size(), 52u);
    // FF 03 is the PPP address and control field, C0 21 the LCP protocol and 0B the code
    // Discard-Request. The length 0x0030 is 48: 4 bytes of LCP header, 4 of magic number and 40 of
    // data. With the four PPP bytes in front that makes 52.
    std::vector<uint8_t> head = {0xFF, 0x03, 0xC0, 0x21, 0x0B, 0x00, 0x00, 0x30, 0xDE, 0xAD, 0xBE, 0xEF,
                                 0xAB, 0xAB, 0x03, 0x40, 0x00, 0x12, 0x34, 0x56, 0x78, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 22), head);
    for (size_t i = 22; i < 48; ++i) EXPECT_EQ(f[i], 0) << i;
    // The counter fills the last four bytes, most significant byte first.
    EXPECT_EQ(f[48], 0x01);
    EXPECT_EQ(f[49], 0x02);
    EXPECT_EQ(f[50], 0x03);
    EXPECT_EQ(f[51], 0x04);
}

TEST(ShFrameBuild, AcfcDropsAddressAndControlButKeepsLcpLength) {
    auto full = build(SH_MODE_LCP, Shorthold_Ack, kAddr, false, 9);
    auto acfc = build(SH_MODE_LCP, Shorthold_Ack, kAddr, true, 9);
    ASSERT_EQ(acfc.size(), 50u);
    EXPECT_EQ(acfc[0], 0xC0);
    EXPECT_EQ(acfc[1], 0x21);
    // The length field has moved from offset 6 to 4 but still says 48, because an LCP length does
    // not cover the PPP header in front of it.
    EXPECT_EQ(acfc[4], 0x00);
    EXPECT_EQ(acfc[5], 0x30);
    EXPECT_EQ(std::vector<uint8_t>(full.begin() + 2, full.end()), acfc);
}

TEST(ShFrameBuild, RefusesUnknownModeAndSmallBuffers) {
    // The first two rows offer ample room, so only the mode can be the reason for refusal. The
    // others are one byte short of what the frame needs: 8 of 9, 51 of 52 and, with ACFC, 49 of
    // 50.
    struct Case {
        uint32_t mode;
        bool acfc;
        size_t cap;
    } cases[] = {{0, false, 52}, {3, false, 52}, {SH_MODE_TRADITIONAL, false, 8}, {SH_MODE_LCP, false, 51},
                 {SH_MODE_LCP, true, 49}};
    for (const auto& c : cases) {
        EXPECT_TRUE(build(c.mode, Shorthold_Req, kAddr, c.acfc, 0, c.cap).empty())
            << "mode " << c.mode << " cap " << c.cap;
    }
    EXPECT_EQ(shBuildFrameBytes(nullptr, 52, SH_MODE_LCP, 1, kAddr, kMagic, false, 0), 0u);
}

// Each block lives in its own exact-size allocation, so that a read past its
// end is caught by the address sanitizer.
int recognize(const std::vector<uint8_t>& bytes, ShRecognized* r, const uint8_t* magic = kMagic) {
    // An empty input still gets a valid pointer, with length 0; the copy is skipped, since data()
    // of an empty vector may be null.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    return shRecognizeBytes(exact.get(), bytes.size(), magic, r);
}

TEST(ShFrameRecognize, Table) {
    auto body = build(SH_MODE_TRADITIONAL, Shorthold_Req, kAddr, false, 0);
    auto lcp = build(SH_MODE_LCP, Resume_Ack, kAddr, false, 5);
    auto lcpAcfc = build(SH_MODE_LCP, Resume_Ack, kAddr, true, 5);
    std::vector<uint8_t> ffBody = {0xFF, 0x03};
    ffBody.insert(ffBody.end(), body.begin(), body.end());
    auto longBody = body;
    // A body must have exactly nine bytes, so one extra byte turns it into data.
    longBody.push_back(0);
    auto lcpOther = lcp;
    // Offset 4 is the LCP code behind FF 03 C0 21.
    lcpOther[4] = 0x01; // Configure-Request
    auto lcpShort = lcp;
    // 12 bytes of headers and magic number plus 39 of the 40 data bytes: 51, one too few, while
    // the length field still claims 48.
    lcpShort.resize(12 + 39);
    auto lcpNoMark = lcp;
    // Offset 12 is the first mark byte, right behind the magic number.
    lcpNoMark[12] = 0xAC;
    std::vector<uint8_t> ipFrame = {0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00, 0x14, 0, 0, 0, 0, 0x40, 0x11};

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        uint8_t type;
    } cases[] = {
        {"plain body", body, 1, Shorthold_Req},
        {"body behind FF 03", ffBody, 1, Shorthold_Req},
        {"ten bytes", longBody, 0, 0},
        {"mode 2", lcp, 2, Resume_Ack},
        {"mode 2 with ACFC", lcpAcfc, 2, Resume_Ack},
        {"other LCP code", lcpOther, 0, 0},
        {"mode 2 cut short", lcpShort, 0, 0},
        {"no 0xAB mark", lcpNoMark, 0, 0},
        {"IP datagram", ipFrame, 0, 0},
        {"one byte", {0xAB}, 0, 0},
        {"FF 03 only", {0xFF, 0x03}, 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const auto& c : cases) {
        ShRecognized r;
        EXPECT_EQ(recognize(c.bytes, &r), c.result) << c.name;
        // The structure must agree with the return value for rejected blocks as well, even for an
        // empty one.
        EXPECT_EQ(r.result, c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(r.type, c.type) << c.name;
            EXPECT_EQ(std::memcmp(r.address, kAddr, 6), 0) << c.name;
        }
        // No row may report a foreign magic number: the LCP rows carry kMagic, and the rest must
        // not be mistaken for a mismatch.
        EXPECT_FALSE(r.magicMismatch) << c.name;
    }
}

TEST(ShFrameRecognize, ForeignMagicIsDataAndReported) {
    auto lcp = build(SH_MODE_LCP, Shorthold_Req, kAddr, false, 0);
    const uint8_t other[4] = {1, 2, 3, 4};
    ShRecognized r;
    // The frame is well formed, yet a different expected magic number makes it plain data. The
    // mismatch flag and the number found tell this case from an ordinary data block.
    EXPECT_EQ(recognize(lcp, &r, other), 0);
    EXPECT_TRUE(r.magicMismatch);
    EXPECT_EQ(std::memcmp(r.receivedMagic, kMagic, 4), 0);
}

TEST(ShFrameRecognize, ArbitraryBlocksNeverReadOutside) {
    // A fixed seed repeats the same blocks on each run, so a failure can be reproduced.
    std::mt19937 rng(4711);
    auto lcp = build(SH_MODE_LCP, Shorthold_Req, kAddr, false, 0);
    for (int i = 0; i < 4000; ++i) {
        std::vector<uint8_t> b;
        if (i % 3 == 0) {
            // A real frame cut or damaged at a random place.
            b.assign(lcp.begin(), lcp.begin() + long(rng() % (lcp.size() + 1)));
            if (!b.empty()) b[rng() % b.size()] = uint8_t(rng());
        } else {
            b.resize(rng() % 64);
            // About a quarter of the bytes are forced to 0xAB, so that the marks turn up often
            // enough to get past the first checks.
            for (auto& x : b) x = uint8_t(rng() % 4 == 0 ? 0xAB : rng());
        }
        ShRecognized r;
        int res = recognize(b, &r);
        // The contents are random, so only the range of the result is checked; the actual test is
        // the exact-size block in recognize when run under the address sanitizer.
        EXPECT_TRUE(res >= 0 && res <= 2);
    }
}

TEST(ShFrameTshark, ModeTwoFrameIsAnLcpDiscardRequest) {
    TSHARK_REQUIRE();
    auto full = build(SH_MODE_LCP, Shorthold_Req, kAddr, false, 77);
    auto acfc = build(SH_MODE_LCP, Shorthold_Req, kAddr, true, 78);
    std::string out = tsharkDecodePpp({full, acfc});
    ASSERT_FALSE(out.empty());
    size_t first = out.find("Discard Request");
    ASSERT_NE(first, std::string::npos) << out;
    // Searching on behind the first hit demands a second one, so both the full and the ACFC frame
    // have to be decoded.
    EXPECT_NE(out.find("Discard Request", first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("Magic Number: 0xdeadbeef"), std::string::npos) << out;
    EXPECT_NE(out.find("Length: 48"), std::string::npos) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
}

} // namespace
