// PPP frame decoder: frame recognition, LCP and its options, shorthold
// messages, authentication protocols (secrets masked in text and dump),
// multilink and the hex dump layout.
#include "decode_test_util.h"

#include <gtest/gtest.h>

using namespace decode_test;

namespace {

// Feeds PPP records, most of them written as hex text, through the decoder and compares the output
// with literal strings. hex() turns such text into bytes, pppOut() yields the whole output and
// pppTextOf() the part between size and dump. The frame rows check that middle part, while the
// secret rows walk the dump byte by byte. Other tests build records by hand for the line layout,
// shorthold messages, overlong text and a header size beyond the record. Column numbers used here
// rest on one layout: a dump line is 79 characters, its newline first.
struct TextCase {
    const char* name;
    // Begins at the optional FF 03 or at the protocol number. The packet's own length field counts
    // from its code byte, so C0 21 01 01 00 04 states 4 in a record of 6 bytes. LCP rows whose
    // field disagrees with that count expect no text, so adding an option means changing the
    // length too.
    const char* frame;
    const char* text; // decoded text between the size and the dump
};

class PppText : public testing::TestWithParam<TextCase> {};

TEST_P(PppText, DecodesTheFrame) {
    const TextCase& c = GetParam();
    // Compares the full text, so a row with an empty string demands that nothing stands between
    // size and dump, as for IP frames, an unknown LCP code or an LCP length that does not fit.
    EXPECT_EQ(pppTextOf(hex(c.frame)), c.text);
}

// Options are type, length and value, and the length includes its own two header bytes. 01 04 05
// DC gives unit 1500, and a quality period of 0x64, 100, shows as 1000 ms. The walk keeps the
// lines already written when it meets a length of 1 or one that runs past the packet: after 07 02,
// both 08 01 and 08 05 end it. SPAP rows tolerate bytes after the packet but not a packet cut
// short. In the multilink rows C0 00 00 05 carries sequence 5, and C1 07 carries 263, the low four
// bits of C1 followed by 07.
const TextCase kFrames[] = {
    {"LcpRequestAfterFF03", "FF 03 C0 21 01 01 00 04", "\n  LCP : id  1, len  4 ==> Configure-Request"},
    {"LcpAfterEscapedControl", "FF 7D 23 C0 21 01 01 00 04", "\n  LCP : id  1, len  4 ==> Configure-Request"},
    {"LcpAfterBothEscaped", "7D DF 7D 23 C0 21 01 01 00 04", "\n  LCP : id  1, len  4 ==> Configure-Request"},
    {"LcpWithoutPrefix", "C0 21 05 10 00 04", "\n  LCP : id 16, len  4 ==> Terminate-Request"},
    {"LengthFieldBelowBytes", "C0 21 01 01 00 06 00 00 00 00", ""},
    {"LengthFieldAboveBytes", "C0 21 01 01 00 09 00 00 00 00", ""},
    {"IpFrame", "FF 03 00 21 45 00 00 14 00 00", ""},
    {"CompressedIp", "21 45 00 00 14 00 00", ""},
    {"PrefixOnly", "FF 03", ""},
    {"ProtocolBitsAlike", "C1 21 01 01 00 04", ""},
    {"MruAndMagic", "C0 21 01 02 00 0E 01 04 05 DC 05 06 12 34 56 78",
     "\n  LCP : id  2, len 14 ==> Configure-Request\n        - Maximum-Receive-Unit 1500"
     "\n        - Magic-Number 0x12345678"},
    {"QualityPeriod", "C0 21 02 03 00 0C 04 08 C0 25 00 00 00 64",
     "\n  LCP : id  3, len 12 ==> Configure-Ack\n        - Quality-Protocol 0xC025 - Period 1000 ms"},
    {"QualityShort", "C0 21 03 03 00 08 04 04 C0 25",
     "\n  LCP : id  3, len  8 ==> Configure-Nak\n        - Quality-Protocol 0xC025"},
    {"QualityOtherLength", "C0 21 04 03 00 0A 04 06 C0 25 00 00",
     "\n  LCP : id  3, len 10 ==> Configure-Reject"},
    {"AccmAndIllegalAccm", "C0 21 01 01 00 0E 02 06 00 0A 00 00 02 04 00 00",
     "\n  LCP : id  1, len 14 ==> Configure-Request\n        - Async-CC-Map 0x000A0000"
     "\n        - Async-CC-Map illegal"},
    {"FlagOptions", "C0 21 01 01 00 16 07 02 08 02 0A 02 0B 02 0C 02 0E 02 0F 02 10 02 12 02",
     "\n  LCP : id  1, len 22 ==> Configure-Request\n        - Protocol-Field-Compression"
     "\n        - Addr-and-Control-Field-Compression\n        - Self-Describing-Pad\n        - Numbered-Mode"
     "\n        - Multi-Link-Procedure\n        - Connect-Time\n        - Compound-Frames"
     "\n        - Nominal-Data-Encapsulation\n        - Multilink-Short-Sequence-Number-Header-Format"},
    {"FcsAlternatives", "C0 21 01 01 00 0D 09 03 01 09 03 02 09 03 04",
     "\n  LCP : id  1, len 13 ==> Configure-Request\n        - FCS-Alternatives ==> Null FCS"
     "\n        - FCS-Alternatives ==> CCITT 16-Bit FCS\n        - FCS-Alternatives ==> CCITT 32-Bit FCS"},
    {"MrruAndBapAndVendorOptions", "C0 21 01 01 00 13 11 04 05 F4 17 04 00 07 17 03 01 14 02 15 02",
     "\n  LCP : id  1, len 19 ==> Configure-Request\n        - Multilink-MRRU 1524"
     "\n        - BAP Link Discriminator 0x0007\n        - Proprietary                [ORV]"
     "\n        - DCE-Identifier       [TELMASONE]"},
    {"UnknownOption", "C0 21 01 01 00 08 06 04 00 00",
     "\n  LCP : id  1, len  8 ==> Configure-Request\n        - Unknown Option 0x6, len 4"},
    {"OptionWalkStopsAtShortLength", "C0 21 01 01 00 0A 07 02 08 01 0A 02",
     "\n  LCP : id  1, len 10 ==> Configure-Request\n        - Protocol-Field-Compression"},
    {"OptionWalkStopsAtLongLength", "C0 21 01 01 00 0A 07 02 08 05 0A 02",
     "\n  LCP : id  1, len 10 ==> Configure-Request\n        - Protocol-Field-Compression"},
    {"EndpointDiscriminators",
     "C0 21 01 01 00 1D 13 03 00 13 07 02 C0 A8 01 02 13 09 03 00 11 22 33 44 55 13 03 01 13 03 05",
     "\n  LCP : id  1, len 29 ==> Configure-Request\n        - Multilink-Endpoint-Discriminator\n          "
     "-- Null Class"
     "\n        - Multilink-Endpoint-Discriminator\n          -- IP-Address 192.168.1.2"
     "\n        - Multilink-Endpoint-Discriminator\n          -- IEEE 802.1 MAC Addr 00.11.22.33.44.55"
     "\n        - Multilink-Endpoint-Discriminator\n          -- Locally Assigned Address"
     "\n        - Multilink-Endpoint-Discriminator\n          -- Public Switched Network Directory Number"},
    {"CallbackOperations", "C0 21 01 01 00 13 0D 03 00 0D 06 01 31 32 33 0D 03 06 0D 03 03",
     "\n  LCP : id  1, len 19 ==> Configure-Request\n        - Callback ==> Location determined by user "
     "authentication"
     "\n        - Callback ==> Dialing string = 123\n        - Callback ==> Location is determined during "
     "CBCP negotiation"
     "\n        - Callback ==> E.164 Number"},
    {"AuthPapAndChap", "C0 21 01 01 00 0D 03 04 C0 23 03 05 C2 23 05",
     "\n  LCP : id  1, len 13 ==> Configure-Request\n        - Authentication-Protocol ==> PAP"
     "\n        - Authentication-Protocol ==> CHAP-MD5"},
    {"AuthChapOtherAlgorithmAndOddLengths",
     "C0 21 01 01 00 14 03 05 C2 23 80 03 06 C2 23 05 00 03 05 C0 23 00",
     "\n  LCP : id  1, len 20 ==> Configure-Request\n        - Authentication-Protocol ==> CHAP-128"},
    {"AuthSpapFull", "C0 21 01 01 00 10 03 0C C0 27 01 02 00 03 80 00 00 01",
     "\n  LCP : id  1, len 16 ==> Configure-Request\n        - Authentication-Protocol ==> SPAP"
     "\n          -- Capability Bitmask 0x80000001\n          -- SPAP Version 0x0003\n          -- Padding 2"
     "\n          -- Encryption 0x01"},
    {"AuthSpapPartialBitmask", "C0 21 01 01 00 0D 03 09 C0 27 01 02 00 03 80",
     "\n  LCP : id  1, len 13 ==> Configure-Request\n        - Authentication-Protocol ==> SPAP"
     "\n          -- Capability Bitmask 0x80000000\n          -- SPAP Version 0x0003\n          -- Padding 2"
     "\n          -- Encryption 0x01"},
    {"AuthSpapThreeBytes", "C0 21 01 01 00 0B 03 07 C0 27 01 02 00",
     "\n  LCP : id  1, len 11 ==> Configure-Request\n        - Authentication-Protocol ==> SPAP"
     "\n          -- Padding 2\n          -- Encryption 0x01"},
    {"AuthOther", "C0 21 01 01 00 0C 03 04 C2 81 03 04 12 34",
     "\n  LCP : id  1, len 12 ==> Configure-Request\n        - Proprietary Authentication Protocol"
     "\n        - Authentication-Protocol ==> 0x1234"},
    // A Magic-Number option too short for its value: inside the frame the
    // following bytes are shown, at the end of the record zeros.
    {"ShortMagicInsideFrame", "C0 21 01 01 00 0A 05 02 07 02 08 02",
     "\n  LCP : id  1, len 10 ==> Configure-Request\n        - Magic-Number 0x07020802"
     "\n        - Protocol-Field-Compression\n        - Addr-and-Control-Field-Compression"},
    {"ShortMagicAtEnd", "C0 21 01 01 00 06 05 02",
     "\n  LCP : id  1, len  6 ==> Configure-Request\n        - Magic-Number 0x00000000"},
    {"OtherCodes", "C0 21 06 09 00 04", "\n  LCP : id  9, len  4 ==> Terminate-Ack"},
    {"EchoRequest", "C0 21 09 01 00 08 12 34 56 78", "\n  LCP : id  1, len  8 ==> Echo-Request"},
    {"EchoReply", "C0 21 0A 01 00 08 12 34 56 78", "\n  LCP : id  1, len  8 ==> Echo-Reply"},
    {"Identification", "C0 21 0C 01 00 04", "\n  LCP : id  1, len  4 ==> Identification (LCP)"},
    {"TimeRemaining", "C0 21 0D 01 00 04", "\n  LCP : id  1, len  4 ==> Time-Remaining (LCP)"},
    {"ResetRequest", "C0 21 0E 01 00 04", "\n  LCP : id  1, len  4 ==> Reset-Request (CCP)"},
    {"ResetReply", "C0 21 0F 01 00 04", "\n  LCP : id  1, len  4 ==> Reset-Reply (CCP)"},
    {"UnknownCode", "C0 21 10 01 00 04", ""},
    {"CodeReject", "C0 21 07 05 00 0C 01 01 00 08 07 02 08 02",
     "\n LCP  : id  5, len 12 ==> Code-Reject\n  LCP : id  1, len  8 ==> Configure-Request"
     "\n        - Protocol-Field-Compression\n        - Addr-and-Control-Field-Compression"},
    {"ProtocolRejectOfIpxcp", "C0 21 08 04 00 0E 80 2B 01 02 00 08 06 02 00 00",
     "\n LCP  : id  4, len 14 ==> Protocol-Reject\n  IPX : id  2, len  4 ==> Configure-Request"
     "\n        - IPX-Configuration-Complete"},
    {"ProtocolRejectOfBpdu", "C0 21 08 04 00 08 02 01 00 00",
     "\n LCP  : id  4, len  8 ==> Protocol-Reject\n  802.1d Hello Packets"},
    {"DiscardRequestPlain", "C0 21 0B 01 00 08 00 00 00 00", "\n  LCP : id  1, len  8 ==> Discard-Request"},
    {"LinkStubs", "C0 25 00 00", "\n  LQR : Link Quality Report"},
    {"ContainerStub", "C0 81 00 00", "\n  _CCP: Container Control Protocol"},
    {"StampedeStub", "C2 6F 00 00", "\n  SBAP: Stampede Bridging Authorization Protocol"},
    {"ProprietaryAuthStub", "C2 81 00 00", "\n  PpAP: Proprietary Authentication Protocol"},
    {"NodeIdStub", "C4 81 00 00", "\n  PNAP: Proprietary Node ID Authentication Protocol"},
    {"UnknownLinkProtocol", "C0 99 00 00", ""},
    {"BpduNames", "02 03 00 00", "\n  IBM Source Routing BPDU"},
    {"BpduDec", "02 05 00 00", "\n  DEC LANBridge100 Spanning Tree"},
    {"BpduLuxcom", "02 31 00 00", "\n  Luxcom"},
    {"BpduSigma", "02 33 00 00", "\n  Sigma Network Systems"},
    {"BpduOther", "02 07 00 00", ""},
    {"PapRequest", "C0 23 01 07 00 10 04 75 73 65 72 06 73 65 63 72 65 74",
     "\n  PAP : id  7, len 16 ==> Authenticate-Req\n      - Peer-Id : user\n      - Password: ******"},
    {"PapRequestPeerIdPrintable", "C0 23 01 07 00 0B 03 41 0A C1 02 78 79",
     "\n  PAP : id  7, len 11 ==> Authenticate-Req\n      - Peer-Id : A.A\n      - Password: **"},
    {"PapRequestLengthsBeyondPacket", "C0 23 01 07 00 09 03 41 42 43 09",
     "\n  PAP : id  7, len  9 ==> Authenticate-Req\n      - Peer-Id : ABC\n      - Password: "},
    {"PapAckWithMessage", "C0 23 02 07 00 08 03 4F 4B 21",
     "\n  PAP : id  7, len  8 ==> Authenticate-Ack\n      - OK!"},
    {"PapNakWithOddMessage", "C0 23 03 07 00 08 09 4E 4F 21",
     "\n  PAP : id  7, len  8 ==> Authenticate-Nak\n      - .NO!"},
    {"PapAckShort", "C0 23 02 07 00 05 00", "\n  PAP : id  7, len  5 ==> Authenticate-Ack"},
    {"SpapRequest", "C0 27 06 02 00 15 01 06 6A 6F 65 00 02 05 70 77 31 07 02 0B 04 12 34",
     "\n  SPAP: id  2, len 21 ==> Authenticate-Req\n      - Username: joe.\n      - Password: ***"
     "\n      - Resuming Virtual Connection\n      - Capability Bitmask 0x1234"},
    {"SpapMoreBytesThanLength", "C0 27 02 02 00 04 00 00", "\n  SPAP: id  2, len  4 ==> Authenticate-Ack"},
    {"SpapFewerBytesThanLength", "C0 27 02 02 00 08 00 00", ""},
    {"SpapDialog", "C0 27 0E 02 00 11 01 09 48 65 6C 6C 6F 21 00 01 04 41 42",
     "\n  SPAP: id  2, len 17 ==> Dialog-Request\n      - Hello!."},
    {"SpapOtherCodes", "C0 27 03 02 00 04", "\n  SPAP: id  2, len  4 ==> Authenticate-Callback"},
    {"SpapUnknownCode", "C0 27 01 02 00 04", ""},
    {"ChapChallenge", "C2 23 01 01 00 0F 04 11 22 33 44 73 65 72 76 65 72",
     "\n  CHAP: id  1, len 15 ==> Challenge - 'server'"},
    {"ChapResponseWithoutName", "C2 23 02 01 00 09 04 11 22 33 44", "\n  CHAP: id  1, len  9 ==> Response"},
    {"ChapSuccess", "C2 23 03 01 00 08 57 65 6C 63", "\n  CHAP: id  1, len  8 ==> Success - 'Welc'"},
    {"ChapFailureNoMessage", "C2 23 04 01 00 04", "\n  CHAP: id  1, len  4 ==> Failure"},
    {"MultilinkLongHeader", "00 3D C0 00 00 05 C0 21 01 01 00 04",
     "\nML_PPP: id  5, len 10\n  LCP : id  1, len  4 ==> Configure-Request"},
    {"MultilinkShortHeader", "00 3D C1 07 80 21 01 01 00 04",
     "\nML_PPP: id 263, len  8\n  IPCP: id  1, len  4 ==> Configure-Request"},
    {"MultilinkCompressedProtocol", "3D C0 00 00 05 C0 21 01 01 00 04",
     "\nML_PPP: id  5, len 10\n  LCP : id  1, len  4 ==> Configure-Request"},
    {"MultilinkDataFragment", "00 3D C0 00 00 05 00 21 45 00", ""},
    {"MultilinkTooShort", "00 3D C0 00 00 05 C0 21", ""},
};

// The row's name becomes the suffix of the test name, so names must be unique within the table and
// use only letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Frames, PppText, testing::ValuesIn(kFrames),
                         [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

// Builds the expected form of one dump line. head is the newline, the indent, the offset and two
// blanks, 11 characters in all. The first resize pads the hex part up to the character column at
// 63, the second pads the line to 79, so a short line expects trailing blanks: FF 03 fills columns
// 11 to 15 and its two characters stand at 63 and 64.
std::string dumpLine(const std::string& head, const std::string& hexPart, const std::string& chars) {
    std::string line = head + hexPart;
    line.resize(63, ' ');
    line += chars;
    line.resize(79, ' ');
    return line;
}

// Pins the joints between the parts: no extra newline precedes the dump because a dump line starts
// with its own, and one newline closes the record. In the character column C0 loses bit 7 and
// shows as 0x40, '@', while FF becomes 0x7F and shows as a dot.
TEST(PppDecode, PrintsSizeTextAndDump) {
    const std::string out = pppOut(hex("FF 03 C0 21 01 01 00 04"));
    EXPECT_EQ(out, "8 bytes\n  LCP : id  1, len  4 ==> Configure-Request" +
                       dumpLine("\n  0x0000  ", "FF 03 C0 21  01 01 00 04", "..@!....") + "\n");
}

TEST(PppDecode, PrefixOnlyShowsSizeAndDump) {
    EXPECT_EQ(pppOut(hex("FF 03")), "2 bytes" + dumpLine("\n  0x0000  ", "FF 03", "..") + "\n");
}

TEST(PppDecode, EmptyRecordShowsSizeOnly) {
    EXPECT_EQ(pppOut({}), "0 bytes\n");
}

// The offset argument only labels the line; the pointer must already stand at the first byte to
// show. So b.data() with 0x120 prints from b[0], and the short line passes b.data() + 16 together
// with 16. The 20 bytes give one full line and four over, and let the later call with count 20
// stay inside the buffer.
TEST(HexDumpLine, ColumnsOfAFullAndAShortLine) {
    Bytes b;
    for (int i = 0; i < 20; ++i)
        b.push_back(uint8_t(0x3C + i));
    b[3] = 0x7F;
    b[4] = 0xB1; // bit 7 cleared: '1'
    const std::string full = capture([&](FILE* f) { hexDumpLine(f, b.data(), 0x120, 16); });
    ASSERT_EQ(full.size(), 79u);
    EXPECT_EQ(full.substr(0, 11), "\n  0x0120  ");
    for (int i = 0; i < 16; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b[size_t(i)]);
        // Three columns per byte plus one extra blank after each group of four: byte 5 stands at
        // 11 + 15 + 1 = 27.
        EXPECT_EQ(full.substr(size_t(11 + 3 * i + i / 4), 2), two) << i;
    }
    EXPECT_EQ(full.substr(63), "<=>.1ABCDEFGHIJK");
    const std::string shortLine = capture([&](FILE* f) { hexDumpLine(f, b.data() + 16, 16, 4); });
    EXPECT_EQ(shortLine, dumpLine("\n  0x0010  ", "4C 4D 4E 4F", "LMNO"));
    // Counts above 16 are cut; zero and negative counts print nothing.
    EXPECT_EQ(capture([&](FILE* f) { hexDumpLine(f, b.data(), 0, 20); }).size(), 79u);
    EXPECT_EQ(capture([&](FILE* f) { hexDumpLine(f, b.data(), 0, 0); }), "");
    EXPECT_EQ(capture([&](FILE* f) { hexDumpLine(f, b.data(), 0, -3); }), "");
}

TEST(RawDecode, SizeAndDumpOfEveryByte) {
    Bytes data;
    for (int i = 0; i < 17; ++i)
        data.push_back(uint8_t(i));
    DebugEntry e = entry(data);
    const std::string out = capture([&](FILE* f) { rawDecode(f, &e); });
    EXPECT_EQ(out, "17 bytes" +
                       dumpLine("\n  0x0000  ", "00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F",
                                "................") +
                       dumpLine("\n  0x0010  ", "10", ".") + "\n");
}

// Secrets: the decoded text shows asterisks and the dump masks the same bytes.
struct SecretCase {
    const char* name;
    const char* frame;
    // Searched for as text, so it can only be found where it lies on one dump line. PapPassword
    // therefore repeats the word: the first copy starts at byte 14 and breaks over two lines, the
    // second fills bytes 20 to 25 on the second line.
    const char* secret; // bytes that must not appear in the dump
    // Counted with prefix and protocol included. In PapPassword these take 4 bytes, the packet
    // header 4, the peer id with its length 5 and the password length 1, which makes 14.
    int firstMasked;    // record offset of the first masked byte
    // Counts bytes present in the record, not the length the packet claims: PapPasswordCutByRecord
    // announces 6 and holds 3. SPAP item lengths include their two header bytes, so 02 08 means 6.
    int maskedCount;
};

class PppSecrets : public testing::TestWithParam<SecretCase> {};

// Checks both directions: bytes in the row's range must be masked, and the bytes around it must
// keep their hex value, so masking too much fails as well as masking too little.
TEST_P(PppSecrets, NeverShownInTheDump) {
    const SecretCase& c = GetParam();
    const Bytes frame = hex(c.frame);
    const std::string out = pppOut(frame);
    // Drops size and text so that positions count from the dump's first newline. Without a dump,
    // find returns npos and substr throws, which fails the test.
    const std::string dump = out.substr(out.find("\n  0x0000  "));
    EXPECT_EQ(dump.find(c.secret), std::string::npos) << dump;
    // Walk the dump lines: masked bytes are "**" and '*', the others as they are.
    for (int i = 0; i < int(frame.size()); ++i) {
        // Each earlier line takes 79 characters with its newline. Byte 20 gives line offset 79 and
        // column 4, its hex digits at 79 + 11 + 12 + 1 = 103 and its character at 79 + 63 + 4 =
        // 146.
        const size_t line = size_t(i / 16) * 79;
        const int col = i % 16;
        const std::string hexCol = dump.substr(line + size_t(11 + 3 * col + col / 4), 2);
        const char ch = dump[line + size_t(63 + col)];
        const bool masked = i >= c.firstMasked && i < c.firstMasked + c.maskedCount;
        if (masked) {
            EXPECT_EQ(hexCol, "**") << i;
            EXPECT_EQ(ch, '*') << i;
        } else {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", frame[size_t(i)]);
            // Only the hex column is compared here, since the character column does not keep the
            // value: it drops bit 7 and turns control codes into dots.
            EXPECT_EQ(hexCol, two) << i;
        }
    }
}

// The ranges leave the neighbours readable: the PAP peer id, the length bytes and the CHAP name
// after its 8-byte value lie outside them. In the multilink row the inner protocol starts at byte
// 6 behind the fragment header, which moves the password to byte 15.
const SecretCase kSecrets[] = {
    {"PapPassword", "FF 03 C0 23 01 07 00 16 04 75 73 65 72 0C 73 65 63 72 65 74 73 65 63 72 65 74", "secret",
     14, 12},
    // A PAP request whose length field is wrong still masks its password.
    {"PapPasswordOfBadPacket", "C0 23 01 07 00 99 04 75 73 65 72 06 73 65 63 72 65 74", "secret", 12, 6},
    {"PapPasswordCutByRecord", "C0 23 01 07 00 99 04 75 73 65 72 06 73 65 63", "sec", 12, 3},
    {"SpapPassword", "C0 27 06 02 00 12 01 06 6A 6F 65 00 02 08 68 75 6E 74 65 72", "hunter", 14, 6},
    {"SpapChangePassword", "C0 27 07 02 00 0E 02 05 6F 6C 64 01 05 6E 65 77", "old", 8, 3},
    // An SPAP request cut short by the record masks what is present of its password.
    {"SpapPasswordCutByRecord", "C0 27 06 02 00 12 01 06 6A 6F 65 00 02 08 68 75 6E", "hun", 14, 3},
    {"ChapValue", "C2 23 02 01 00 11 08 41 42 43 44 45 46 47 48 75 73 65 72", "ABCDEFGH", 7, 8},
    {"PapInMultilinkFragment", "00 3D C0 00 00 05 C0 23 01 07 00 0D 01 75 06 73 65 63 72 65 74", "secret", 15,
     6},
};

INSTANTIATE_TEST_SUITE_P(Auth, PppSecrets, testing::ValuesIn(kSecrets),
                         [](const testing::TestParamInfo<SecretCase>& i) {
                             return std::string(i.param.name);
                         });

// The first check alone would pass if the password line were missing, so the second demands that
// line with twelve asterisks, one for each of the 0C password bytes.
TEST(PppDecode, PasswordsStayOutOfTheText) {
    const std::string text =
        pppTextOf(hex("C0 23 01 07 00 16 04 75 73 65 72 0C 73 65 63 72 65 74 73 65 63 72 65 74"));
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("Password: ************"), std::string::npos);
}

// A Discard-Request counts as a shorthold message when its four magic bytes are followed by AB AB
// and a message byte from 1 to 7. The negative cases change one condition each: AB AC, message 8,
// length 47. They keep record size and length field in step, because a mismatch would suppress the
// text altogether.
TEST(PppDecode, EshpMessagesInDiscardRequest) {
    const char* names[] = {"Shorthold-Request", "Shorthold-Ack", "Resume-Request",  "Resume-Ack",
                           "Shorthold-Reject",  "Resume-Reject", "Resume-Reconnect"};
    for (int msg = 1; msg <= 7; ++msg) {
        Bytes f = hex("C0 21 0B 09 00 30 DE AD BE EF AB AB");
        f.push_back(uint8_t(msg));
        // The length field 0x30 is 48 and the two protocol bytes come on top, so the record needs
        // 50 bytes; zeros fill what follows the message byte.
        f.resize(2 + 48, 0);
        EXPECT_EQ(pppTextOf(f),
                  std::string("\n  ESHP: id  9, len 48 ==> ") + names[msg - 1] + "\n      - Magic 0xDEADBEEF")
            << msg;
    }
    // Other marker, other message byte or fewer than 48 bytes: a plain Discard-Request.
    Bytes other = hex("C0 21 0B 09 00 30 DE AD BE EF AB AC 01");
    other.resize(50, 0);
    EXPECT_EQ(pppTextOf(other), "\n  LCP : id  9, len 48 ==> Discard-Request");
    Bytes eight = hex("C0 21 0B 09 00 30 DE AD BE EF AB AB 08");
    eight.resize(50, 0);
    EXPECT_EQ(pppTextOf(eight), "\n  LCP : id  9, len 48 ==> Discard-Request");
    Bytes shortOne = hex("C0 21 0B 09 00 2F DE AD BE EF AB AB 01");
    shortOne.resize(49, 0);
    EXPECT_EQ(pppTextOf(shortOne), "\n  LCP : id  9, len 47 ==> Discard-Request");
}

// Each option adds a line of 37 characters, so 300 of them come to 11100, while the frame itself
// stays small and valid.
TEST(PppDecode, LongTextIsCutAndMarked) {
    // 300 one-line options overflow the 1024-byte text.
    Bytes f = hex("C0 21 01 01");
    const int optBytes = 2 * 300;
    // The length is 600 + 4 = 604, 0x025C, high byte first. With the two protocol bytes the record
    // has 606 bytes, which puts its last dump line at 0x0250.
    f.push_back(uint8_t((optBytes + 4) >> 8));
    f.push_back(uint8_t((optBytes + 4) & 0xFF));
    for (int i = 0; i < 300; ++i) {
        f.push_back(0x07);
        f.push_back(0x02);
    }
    const std::string text = pppTextOf(f);
    // 1023 leaves one byte of the buffer for the terminating zero. The mark must end the text, and
    // the heading at its start must survive the cut.
    EXPECT_LE(text.size(), 1023u);
    EXPECT_EQ(text.substr(text.size() - 4), " ...");
    EXPECT_EQ(text.rfind("\n  LCP : id  1, len 604 ==> Configure-Request", 0), 0u);
    // The dump still covers the whole record.
    EXPECT_NE(pppOut(f).find("\n  0x0250  "), std::string::npos);
}

TEST(PppDecode, SizeAboveTheRecordLimitDumpsOnlyTheRecord) {
    DebugEntry e = entry(hex("C0 21 01 01 00 04"));
    e.hdr.size = 0xFFFF;
    const std::string out = capture([&](FILE* f) { pppDecode(f, &e); });
    EXPECT_EQ(out.rfind("65535 bytes", 0), 0u);
    EXPECT_NE(out.find("\n  0x0860  "), std::string::npos);
    EXPECT_EQ(out.find("\n  0x0870  "), std::string::npos);
}

} // namespace
