// Async PPP streams from outside the driver's own coder: a recorded stream in
// pppd's record format (made by an independent RFC 1662 encoder, see
// fixtures/) fed through the layer in random block splits, and the layer's
// own output decoded by tshark from a pppdump file.
#include "tests/async/async_layer_fixture.h"
#include "tests/support/tshark.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

// Checks the async PPP path against data the driver's coder did not produce, in both directions.
// Recorded bytes are unpacked into one stream per direction, pushed up through two connected lines
// and compared with a text list of expected frames. For sending, frames go down one line, and the
// bytes that reach the lower layer are wrapped in a record file for tshark to decode. The file
// helpers report no open errors, so the tests check sizes before relying on what was read.
std::string fixtureDir() {
    const char* src = std::getenv("TELBRIX_SOURCE_DIR");
    if (src) return std::string(src) + "/tests/async/fixtures/";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/";
}

// A file that cannot be opened yields an empty result, not an error.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// pppd's record format: 0x01 sent / 0x02 received data (u16 length, bytes),
// 0x03 / 0x04 end of a frame, 0x05 time step (u32), 0x06 short time step (u8),
// 0x07 reset time (u32). A malformed file gives false, never a read past its end.
bool parsePppdRecord(const Bytes& file, Bytes* sent, Bytes* received) {
    // i never passes file.size(), so the unsigned differences below cannot wrap, whereas i + n
    // compared with the size would depend on n.
    size_t i = 0;
    while (i < file.size()) {
        uint8_t type = file[i++];
        switch (type) {
        case 0x01:
        case 0x02: {
            if (file.size() - i < 2) return false;
            size_t n = (size_t(file[i]) << 8) | file[i + 1];
            i += 2;
            if (file.size() - i < n) return false;
            Bytes* to = type == 0x01 ? sent : received;
            // Data is appended, so a frame may span several records. Records read before a
            // malformed one stay in the outputs even though the result is false.
            to->insert(to->end(), file.begin() + i, file.begin() + i + n);
            i += n;
            break;
        }
        case 0x03:
        // End marks carry no payload and are skipped; the flag bytes inside the stream delimit the
        // frames.
        case 0x04:
            break;
        case 0x05:
        case 0x07:
            if (file.size() - i < 4) return false;
            i += 4;
            break;
        case 0x06:
            if (file.size() - i < 1) return false;
            i += 1;
            break;
        default:
            return false;
        }
    }
    return true;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    // Takes whole digit pairs, so a lone last digit is dropped; a pair that does not start with a
    // hex digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads pairs of a tag and a hex string. "S" selects sent and any other tag received; a missing
// file leaves both lists as they were.
void readFrames(const std::string& path, std::vector<Bytes>* sent, std::vector<Bytes>* received) {
    std::ifstream in(path);
    std::string dirTag, hex;
    while (in >> dirTag >> hex)
        (dirTag == "S" ? sent : received)->push_back(fromHex(hex));
}

TEST(PppdRecord, ParserRefusesMalformedFiles) {
    Bytes s, r;
    // The reset time skips four bytes, then length bytes 0, 2 announce the two 0x7E that r
    // receives.
    EXPECT_TRUE(parsePppdRecord({0x07, 0, 0, 0, 1, 0x02, 0, 2, 0x7E, 0x7E}, &s, &r));
    EXPECT_EQ(r.size(), 2u);
    // Announces nine bytes but holds one.
    EXPECT_FALSE(parsePppdRecord({0x02, 0, 9, 0x7E}, &s, &r));
    EXPECT_FALSE(parsePppdRecord({0x07, 0, 0}, &s, &r));
    EXPECT_FALSE(parsePppdRecord({0x42}, &s, &r));
}

class PppStreamTest : public AsyncLayerTest {};

// Both directions of the recording, each through a line of the layer, in random splits.
TEST_F(PppStreamTest, RecordedStreamInRandomSplits) {
    Bytes file = readFile(fixtureDir() + "ppp_record.pppd");
    ASSERT_FALSE(file.empty()) << fixtureDir();
    Bytes sentStream, recvStream;
    ASSERT_TRUE(parsePppdRecord(file, &sentStream, &recvStream));
    std::vector<Bytes> sentFrames, recvFrames;
    readFrames(fixtureDir() + "ppp_record.frames", &sentFrames, &recvFrames);
    // Exact counts catch an absent or truncated list, which readFrames would pass over silently.
    ASSERT_EQ(sentFrames.size(), 10u);
    ASSERT_EQ(recvFrames.size(), 11u);

    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90, 0);
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90, 1);
    // The negotiated receive ACCM: escaped control characters decode under any
    // ACCM, unescaped ones after LCP came up are only kept under this one.
    for (uint32_t l = 0; l < 2; ++l) {
        LinkParamRequest lp{};
        lp.type = CONFIG_LINK_PARAMETERS;
        lp.maxSendFrame = 1500;
        lp.maxRecvFrame = 1500;
        lp.recvAccm = 0x000A0000;
        lp.sendAccm = 0x000A0000;
        ASSERT_EQ(async->IfConfig(MakeLineID(0, l), reinterpret_cast<ConfigRequest*>(&lp)), 0u);
    }
    TopLayer top1;
    top1.id = MakeLineID(0, 1);
    top1.recvEntry = async->IfRecv;
    line(1).upper = top1.cb();

    for (uint32_t seed = 1; seed <= 25; ++seed) {
        std::mt19937 rng(seed);
        top.frames.clear();
        top1.frames.clear();
        lend(6, 1600, 0);
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(async->IfRecv(MakeLineID(0, 1), pool.make(1600)), 0u);
        for (int l = 0; l < 2; ++l) {
            const Bytes& stream = l == 0 ? recvStream : sentStream;
            size_t pos = 0;
            while (pos < stream.size()) {
                // Every third seed cuts pieces of 1 to 8 bytes, so splits often fall inside an
                // escape pair or the FCS; the others use 1 to 400.
                size_t n = 1 + rng() % (seed % 3 == 0 ? 8 : 400);
                n = std::min(n, stream.size() - pos);
                ASSERT_TRUE(lower->receive(l, stream.data() + pos, n));
                lower->pump();
                pos += n;
            }
        }
        EXPECT_EQ(top.frames, recvFrames) << "seed " << seed;
        EXPECT_EQ(top1.frames, sentFrames) << "seed " << seed;
        // Take the lent buffers back for the next round.
        lower->hangUp(0);
        lower->hangUp(1);
        lower->pump();
        outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90, 0);
        outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90, 1);
        line(1).upper = top1.cb();
        // This has to follow the redial: IfConfig refuses link parameters on a line that is not
        // connected.
        for (uint32_t l = 0; l < 2; ++l) {
            LinkParamRequest lp{};
            lp.type = CONFIG_LINK_PARAMETERS;
            lp.maxSendFrame = 1500;
            lp.recvAccm = 0x000A0000;
            lp.sendAccm = 0x000A0000;
            ASSERT_EQ(async->IfConfig(MakeLineID(0, l), reinterpret_cast<ConfigRequest*>(&lp)), 0u);
        }
    }
}

// Frames of a pppdump file as tshark decodes them: bytes (FCS removed) and FCS verdict.
struct TsharkFrame {
    Bytes bytes;
    bool fcsGood;
};
// Runs tshark twice, once for bytes and once for FCS verdicts, and joins the results by position,
// so both runs must list the same packets in the same order.
std::vector<TsharkFrame> tsharkFrames(const std::string& path) {
    std::vector<TsharkFrame> out;
    std::istringstream hexDump(tshark::run("tshark -r '" + path + "' -o ppp.fcs_type:16-Bit -x 2>/dev/null"));
    Bytes current;
    // Skipping an empty packet keeps consecutive separator lines from adding frames. The verdict
    // stays false until the second run supplies one.
    auto flush = [&] {
        if (!current.empty()) out.push_back({current, false});
        current.clear();
    };
    std::string line;
    while (std::getline(hexDump, line)) {
        // A dump row has a four-digit offset and two spaces; any other line ends the packet. The
        // length test comes first so that the indexing stays in range.
        if (line.size() < 6 || line[4] != ' ' || line[5] != ' ') {
            flush();
            continue;
        }
        // The hex column is padded to its full width; the text column follows it.
        for (size_t k = 0; k < 16; ++k) {
            // Byte k starts at column 6 + 3k, so the sixteenth is at column 51, before the text
            // column. A short row stops at its padding.
            size_t at = 6 + 3 * k;
            if (at + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[at])) ||
                !std::isxdigit(static_cast<unsigned char>(line[at + 1])))
                break;
            current.push_back(static_cast<uint8_t>(std::stoi(line.substr(at, 2), nullptr, 16)));
        }
    }
    // The last packet may have no separator after it.
    flush();
    std::istringstream status(
        tshark::run("tshark -r '" + path + "' -o ppp.fcs_type:16-Bit -T fields -e ppp.fcs.status 2>/dev/null"));
    size_t i = 0;
    while (i < out.size() && std::getline(status, line)) out[i++].fcsGood = line.rfind("1", 0) == 0;
    // The dump still includes the two FCS bytes: a 20-byte frame arrives as 22.
    for (auto& f : out)
        if (f.bytes.size() >= 2) f.bytes.resize(f.bytes.size() - 2);
    return out;
}

void writePppdump(const std::string& path, const Bytes& stream) {
    // The fixed time record makes the file depend on the stream alone.
    Bytes rec = {0x07, 0x69, 0x41, 0x2C, 0x80};
    // The length field has 16 bits, so 70000 bytes become records of 65535 and 4465.
    for (size_t pos = 0; pos < stream.size(); pos += 0xFFFF) {
        size_t n = std::min<size_t>(0xFFFF, stream.size() - pos);
        rec.push_back(0x01);
        rec.push_back(static_cast<uint8_t>(n >> 8));
        rec.push_back(static_cast<uint8_t>(n));
        rec.insert(rec.end(), stream.begin() + pos, stream.begin() + pos + n);
    }
    // The temporary stream is closed at the end of this statement, so tshark can read the whole
    // file once the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rec.data()), rec.size());
}

TEST_F(PppStreamTest, TsharkDecodesTheLayersOutput) {
    TSHARK_REQUIRE();
    std::vector<Bytes> frames, dummy;
    readFrames(fixtureDir() + "ppp_record.frames", &frames, &dummy);
    frames.insert(frames.end(), dummy.begin(), dummy.end());
    std::mt19937 rng(2026);
    for (int i = 0; i < 10; ++i) {
        Bytes f = {0xFF, 0x03, 0x00, 0x21};
        // Gives 5 to 1404 bytes, so at least one random byte follows the four header bytes. Random
        // payloads bring in flags, escapes and control characters.
        f.resize(4 + 1 + rng() % 1400);
        for (size_t k = 4; k < f.size(); ++k)
            f[k] = static_cast<uint8_t>(rng());
        frames.push_back(f);
    }
    outgoing(ISDN_BC_MODEM, ISDN_PROTO_V90);
    // The layer gets pointers to the descriptors, so each block is allocated separately and keeps
    // its address as the vector grows.
    std::vector<std::unique_ptr<SendBlock>> blocks;
    for (const auto& f : frames) {
        blocks.push_back(std::make_unique<SendBlock>(f));
        ASSERT_EQ(async->IfSend(top.id, &blocks.back()->desc), 0u);
        lower->pump();
    }
    // Once all blocks are back, the last frame has been sent in full and wire() is complete.
    ASSERT_EQ(top.sendDone.size(), frames.size());
    std::string path = testing::TempDir() + "async_layer_output.pppd";
    writePppdump(path, wire());
    auto decoded = tsharkFrames(path);
    ASSERT_EQ(decoded.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(decoded[i].bytes, frames[i]) << "frame " << i;
        EXPECT_TRUE(decoded[i].fcsGood) << "frame " << i;
    }
    std::remove(path.c_str());
}

// Tests the recording and tshark without the layer, which helps tell a bad fixture or tool from a
// layer fault. Only the frame count and FCS verdicts are compared, not the bytes.
TEST(PppdRecord, TsharkAgreesWithTheFixture) {
    TSHARK_REQUIRE();
    std::vector<Bytes> sent, received;
    readFrames(fixtureDir() + "ppp_record.frames", &sent, &received);
    auto decoded = tsharkFrames(fixtureDir() + "ppp_record.pppd");
    ASSERT_EQ(decoded.size(), sent.size() + received.size());
    for (const auto& d : decoded)
        EXPECT_TRUE(d.fcsGood);
}

} // namespace
