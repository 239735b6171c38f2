// Network control, compression, callback and bandwidth protocol decoders.
#include "decode_test_util.h"

#include <gtest/gtest.h>

using namespace decode_test;

namespace {

// Checks the decoder's text for single packets given as hex, one table row per packet; pppTextOf()
// keeps the size line and the dump out of the comparison. Within a packet the protocol number
// picks the label, the code picks the heading, and the options follow on lines of their own, with
// details indented below them. Some rows hold malformed or unknown input and state how much is
// still shown, from a heading without option lines down to nothing.
struct NcpCase {
    const char* name;
    // Starts at the protocol number, here without FF 03. The length field after code and id counts
    // from the code byte: IpcpAddress has 0A, 10, for a header of 4 and an address option of 6.
    // IpcpLengthMismatch sends the same option with 0B and expects nothing. Option lengths include
    // the type and length bytes, so both levels must change when a value grows.
    const char* frame;
    // Line breaks come only from the newline escapes, not from where the literals are split. An
    // empty string means no text at all, as for 80 57 or an unknown IPCP code. Protocols known by
    // name only show just that name, without id or length. An IPCP or IPXCP Code-Reject prints the
    // rejected packet below its own heading, while the CCP one stops at the heading.
    const char* text;
};

class NcpText : public testing::TestWithParam<NcpCase> {};

TEST_P(NcpText, DecodesThePacket) {
    const NcpCase& c = GetParam();
    // The match is exact, so an option the decoder passes over must leave no trace:
    // IpcpAddressOfLength4 has length 4 where an address needs 6, and expects the heading alone.
    EXPECT_EQ(pppTextOf(hex(c.frame)), c.text);
}

// NBFCP name entries take 17 bytes: 15 characters shown, a sixteenth left out, and a last byte
// that tells unique (01) from group (02) in a request but is a result in a Nak or Reject. One name
// thus makes an option of 2 + 17 = 0x13 bytes. A CBCP address ends at its zero or, as with '999',
// at the end of the option. BAP link type 05 has two bits set and gives two lines, ISDN and
// Analog. BAP responses carry a response byte before their options: 03 adds Full-Nak, 09 adds
// nothing. CCP lists four value bytes but not nine.
const NcpCase kPackets[] = {
    // Names of the 0x80xx protocols.
    {"ReservedOdd", "80 07 00 00", "\n  Not Used - reserved           [RFC 1661]"},
    {"ReservedCF", "80 CF 00 00", "\n  Not Used - reserved           [RFC 1661]"},
    {"ReservedFF", "80 FF 00 00", "\n  Not Used - reserved           [RFC 1661]"},
    {"Osi", "80 23 00 00", "\n  OSI Network Layer Control Protocol"},
    {"Appletalk", "80 29 00 00", "\n  Appletalk Control Protocol"},
    {"Reserved2D", "80 2D 00 00", "\n  reserved"},
    {"Bridging", "80 31 00 00", "\n  Bridging NCP"},
    {"MultiLinkCp", "80 3D 00 00", "\n  Multi-Link Control Protocol"},
    {"Rlncp", "80 47 00 00", "\n  DCA Remote Lan Network Control Protocol (RLNCP)"},
    {"Ip6Hc", "80 4F 00 00", "\n  IP6 Header Compression Control Protocol"},
    {"SingleLinkCompression", "80 FB 00 00", "\n  compression on single link in multilink group control"},
    {"UnnamedNcp", "80 57 00 00", ""},
    // IPCP.
    {"IpcpAddress", "80 21 01 01 00 0A 03 06 C0 A8 01 01",
     "\n  IPCP: id  1, len 10 ==> Configure-Request\n        - IP Address 192.168.1.1"},
    {"IpcpNameServers",
     "80 21 03 02 00 1C 81 06 0A 00 00 01 82 06 0A 00 00 02 83 06 0A 00 00 03 84 06 0A 00 00 04",
     "\n  IPCP: id  2, len 28 ==> Configure-Nak\n        - Primary   DNS  Address 10.0.0.1"
     "\n        - Primary   NBNS Address 10.0.0.2\n        - Secondary DNS  Address 10.0.0.3"
     "\n        - Secondary NBNS Address 10.0.0.4"},
    {"IpcpVanJacobson", "80 21 01 01 00 0A 02 06 00 2D 0F 01",
     "\n  IPCP: id  1, len 10 ==> Configure-Request\n        - Van Jacobson Compressed TCP/IP - Max-Slot-Id "
     "15"
     " - Comp-Slot-Id 1"},
    {"IpcpOtherCompression", "80 21 01 01 00 08 02 04 00 61",
     "\n  IPCP: id  1, len  8 ==> Configure-Request\n        - IP compression Protocol 0x0061"},
    {"IpcpAddressOfLength4", "80 21 01 01 00 08 03 04 C0 A8",
     "\n  IPCP: id  1, len  8 ==> Configure-Request"},
    {"IpcpOldAddresses", "80 21 04 01 00 0E 01 0A C0 A8 01 01 C0 A8 01 02",
     "\n  IPCP: id  1, len 14 ==> Configure-Reject\n        - IP Addresses (depredated)"},
    {"IpcpSpecialAndValues", "80 21 01 01 00 0F 90 06 01 02 03 04 91 05 AA BB CC",
     "\n  IPCP: id  1, len 15 ==> Configure-Request\n        - Option 0x90\n        - Special   IP   Address "
     "1.2.3.4"
     "\n        - Option 0x91 - Values: 0xAA 0xBB 0xCC"},
    {"IpcpTerminate", "80 21 05 03 00 04", "\n  IPCP: id  3, len  4 ==> Terminate-Request"},
    {"IpcpCodeReject", "80 21 07 03 00 0E 01 01 00 0A 03 06 C0 A8 01 01",
     "\n IPCP : id  3, len 14 ==> Code-Reject\n  IPCP: id  1, len 10 ==> Configure-Request"
     "\n        - IP Address 192.168.1.1"},
    {"IpcpLengthMismatch", "80 21 01 01 00 0B 03 06 C0 A8 01 01", ""},
    {"IpcpUnknownCode", "80 21 09 01 00 04", ""},
    // IPXCP shows the length field minus 4.
    {"IpxcpOptions",
     "80 2B 01 01 00 2A 01 06 00 00 00 2A 02 08 00 11 22 33 44 55 03 04 00 02 04 04 00 02 05 06 72 74 72 31 "
     "06 02 03 04 "
     "02 35 04 04 00 04",
     "\n  IPX : id  1, len 38 ==> Configure-Request\n        - IPX-Network-Number 0.0.0.42"
     "\n        - IPX-Node-Number 00.11.22.33.44.55\n        - Telebit Compressed IPX"
     "\n        - Novell RIP/SAP requiredrtr1\n        - IPX-Configuration-Complete\n        - Shiva "
     "Compressed NCP/IPX"
     "\n        - Novell NLSP required"},
    {"IpxcpLength10", "80 2B 01 01 00 0A 04 04 00 00 06 02",
     "\n  IPX : id  1, len  6 ==> Configure-Request\n        - No routing protocol required"
     "\n        - IPX-Configuration-Complete"},
    {"IpxcpCodeReject", "80 2B 07 01 00 0A 05 01 00 06 06 02",
     "\n IPX  : id  1, len  6 ==> Code-Reject\n  IPX : id  1, len  2 ==> Terminate-Request"},
    // NBFCP.
    {"NbfcpRequestNames",
     "80 3F 01 01 00 28 01 24 "
     "53 45 52 56 45 52 20 20 20 20 20 20 20 20 20 00 01 "
     "47 52 4F 55 50 20 20 20 20 20 20 20 20 20 20 00 02",
     "\n  NBCP: id  1, len 40 ==> Configure-Request\n        - Name-Projection"
     "\n          -- Unique Name 'SERVER         '\n          -- Group  Name 'GROUP          '"},
    {"NbfcpNakDuplicate", "80 3F 03 01 00 17 01 13 53 45 52 56 45 52 20 20 20 20 20 20 20 20 20 00 0D",
     "\n  NBCP: id  1, len 23 ==> Configure-Nak\n        - Name-Projection"
     "\n          -- 'SERVER         ' Duplicate name in local table"},
    {"NbfcpRejectUndefinedResult",
     "80 3F 04 01 00 17 01 13 41 20 20 20 20 20 20 20 20 20 20 20 20 20 20 00 77",
     "\n  NBCP: id  1, len 23 ==> Configure-Reject\n        - Name-Projection"
     "\n          -- 'A              ' Undefined result 0x77"},
    {"NbfcpPeerInformation",
     "80 3F 01 01 00 1C 02 0B 00 08 00 01 00 02 50 43 31 02 08 00 02 00 03 00 04 03 05 00 10 02",
     "\n  NBCP: id  1, len 28 ==> Configure-Request\n        - Peer Information for  'PC1'"
     "\n          -- Class 'PPP End-System' Version 0x0001 / 0x0002\n        - Peer Information"
     "\n          -- Class 'PPP NetBIOS Gateway Server' Version 0x0003 / 0x0004"
     "\n        - Multicast-Filtering - Period 16 - Prior 2"},
    {"NbfcpOtherOptions", "80 3F 01 01 00 0A 04 02 09 02 02 02",
     "\n  NBCP: id  1, len 10 ==> Configure-Request"
     "\n        - IEEE-MAC-Address-Required"
     "\n        - Unknown NBFCP Option 0x09"},
    // CCP.
    {"CcpStac", "80 FD 01 01 00 09 11 05 00 01 02",
     "\n  CCP : id  1, len  9 ==> Configure-Request\n        - Stac Electronics LZS ==> values: 0x00 0x01 "
     "0x02"},
    {"CcpTypes", "80 FD 02 01 00 19 00 06 00 00 0C 01 01 02 03 02 15 05 01 02 03 12 06 00 00 00 41",
     "\n  CCP : id  1, len 25 ==> Configure-Ack\n        - OUI ==> 00000C - Subtype 0x01"
     "\n        - Predictor type 1\n        - Puddle Jumper\n        - BSD LZW Compress ==> values: 0x01 "
     "0x02 0x03"
     "\n        - Microsoft PPC ==> values: 0x00 0x00 0x00 0x41"},
    {"CcpOuiShortAndUnknown", "80 FD 01 01 00 0A 00 02 40 04 01 02",
     "\n  CCP : id  1, len 10 ==> Configure-Request\n        - OUI ==> no Subtype/Values"
     "\n        - Unknown Compression Type 0x40/len 4 ==> values: 0x01 0x02"},
    {"CcpLongOptionValuesNotShown", "80 FD 01 01 00 0F 14 0B 01 02 03 04 05 06 07 08 09",
     "\n  CCP : id  1, len 15 ==> Configure-Request\n        - V.42bis compression"},
    {"CcpResetRequest", "80 FD 0E 05 00 04", "\n  CCP : id  5, len  4 ==> Reset-Request"},
    {"CcpResetReply", "80 FD 0F 05 00 04", "\n  CCP : id  5, len  4 ==> Reset-Reply"},
    {"CcpCodeReject", "80 FD 07 05 00 08 01 01 00 04", "\n  CCP : id  5, len  8 ==> Code-Reject"},
    // CBCP.
    {"CbcpUserSpecified", "C0 29 01 01 00 09 02 05 0A 01 00",
     "\n  CBCP: id  1, len  9 ==> Callback Request\n        - Callback to user specified #"
     "\n          -- Callback delay 10\n          -- PSTN/ISDN Addr ==> ''"},
    {"CbcpAddresses", "C0 29 02 01 00 14 04 0E 05 01 31 32 00 07 33 34 35 00 02 00 01 02",
     "\n  CBCP: id  1, len 20 ==> Callback Response\n        - Callback to any of a list of #"
     "\n          -- Callback delay 5\n          -- PSTN/ISDN Addr ==> '12'\n          -- Addr Type 0x07 ==> "
     "'345'"
     "\n          -- Addr Type 0x02 ==> ''\n        - No callback"},
    {"CbcpUnterminatedAddress", "C0 29 03 01 00 0B 03 07 00 01 39 39 39",
     "\n  CBCP: id  1, len 11 ==> Callback Ack\n        - Callback to pre-specified #"
     "\n          -- Callback delay 0\n          -- PSTN/ISDN Addr ==> '999'"},
    {"CbcpUnknownOption", "C0 29 01 01 00 06 09 02",
     "\n  CBCP: id  1, len  6 ==> Callback Request\n        - Unknown CBCP Option 0x09"},
    // BACP.
    {"BacpMagic", "C0 2B 01 01 00 0C 01 06 11 22 33 44 02 02",
     "\n  BACP: id  1, len 12 ==> Configure-Request\n        - Favored Peer Magic # 0x11223344"
     "\n        - Unknown BACP Option 0x02/len 2"},
    {"BacpTerminateAck", "C0 2B 06 01 00 04", "\n  BACP: id  1, len  4 ==> Terminate-Ack"},
    // BAP.
    {"BapCallResponseAck", "C0 2D 02 07 00 05 00", "\n  BAP : id  7, len  5 ==> Call-Response-Ack"},
    {"BapResponseCodes", "C0 2D 04 07 00 05 03", "\n  BAP : id  7, len  5 ==> Callback-Response-Full-Nak"},
    {"BapResponseOtherCode", "C0 2D 06 07 00 05 09", "\n  BAP : id  7, len  5 ==> Link-Drop-Query-Response"},
    {"BapCallRequestOptions",
     "C0 2D 01 07 00 25 01 05 00 40 05 02 0D 01 03 32 02 05 31 32 33 03 03 00 03 02 05 04 00 07 06 04 01 01 "
     "04 05 61 62 "
     "00",
     "\n  BAP : id  7, len 37 ==> Call-Request\n        - Link Type\n          -- Speed 64 kBit/s\n          "
     "-- ISDN"
     "\n          -- Analog\n        - Phone Delta\n          -- Unique Digits ...'2'\n          -- "
     "Subscriber Number '123'"
     "\n          -- Phone Number Sub-Address ''\n        - No Phone Number needed\n        - BAP Link "
     "Discriminator 0x0007"
     "\n        - BAP Call Status 0x01 - Retry\n        - Reason 'ab'"},
    {"BapStatusOkAndUnknown", "C0 2D 07 07 00 0B 06 04 00 00 09 03 00",
     "\n  BAP : id  7, len 11 ==> Call-Status-Request\n        - BAP Call Status OK\n        - Unknown BAP "
     "Option 0x09/len 3"},
    {"BapLengthMismatch", "C0 2D 02 07 00 09 00", ""},
    {"BapUnknownType", "C0 2D 09 07 00 04", ""},
};

// Lists each row as Packets/NcpText.DecodesThePacket/ plus its name, so one packet can be run
// alone with --gtest_filter. GoogleTest refuses a name that occurs twice in kPackets or holds a
// blank or hyphen.
INSTANTIATE_TEST_SUITE_P(Packets, NcpText, testing::ValuesIn(kPackets),
                         [](const testing::TestParamInfo<NcpCase>& i) { return std::string(i.param.name); });

} // namespace
