// A raw trace file with adapter-log records (B- and D-channel data, a Q.931
// message in three fragments, a register dump, XDI request / return-code /
// indication records, a multi-entry record) and a CAPI session, written with
// the trace record writer, read back and decoded record by record.
#include "xlog_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace xlogtest;

namespace {

// Builds a synthetic trace in memory, passes it through a temporary file and compares the whole
// decoded text with an expectation built alongside it. Each block of the test adds records and
// appends the text they must produce, so both have to stay in the same order. decodeAll then walks
// the buffer record by record and picks the decoder from the message class. The decoders remember
// things between records, such as pending fragments, the first half of a register dump and the
// known PLCIs, so blocks that depend on each other can't be swapped.
class RawFile {
public:
    // The default class 5 is decoded by xlogDecode; the test passes 6 for multi-entry records. The
    // buffer is sized by recordLength, the same function decodeAll uses to step forward, so both
    // agree on where the next record begins.
    void add(const Bytes& data, uint8_t classNo = 5) {
        Bytes rec(dbgrec::recordLength(data.size()));
        dbgrec::writeRecord(rec.data(), 0x2000 + seq_, 12, dbgrec::msgType(classNo, dbgrec::KindBinary), seq_, data.data(),
                            data.size());
        ++seq_;
        bytes_.insert(bytes_.end(), rec.begin(), rec.end());
    }
    // Written to a file and read back, as a replay would.
    Bytes roundTrip() const {
        // mkstemp writes the chosen name over the X's, so this must be a writable array, and fopen
        // and unlink below then use the changed name.
        char path[] = "/tmp/xlog_demo_XXXXXX";
        int fd = mkstemp(path);
        // The checks in here are EXPECT because gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes_.data(), bytes_.size()), ssize_t(bytes_.size()));
        close(fd);
        Bytes back(bytes_.size());
        FILE* f = std::fopen(path, "rb");
        EXPECT_NE(f, nullptr);
        // The buffer already has the size that was written, so a short read shows up as a
        // differing count.
        EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
        std::fclose(f);
        unlink(path);
        return back;
    }

private:
    Bytes bytes_;
    // Starts at 1, so the first record is written with 1 and 0x2001, the next with 2 and 0x2002.
    uint32_t seq_ = 1;
};

// Decodes every record of the buffer by its class, as the record parser does.
std::string decodeAll(const Bytes& buf) {
    Capture c;
    size_t pos = 0;
    // The size field may only be read once a whole header fits in what is left; a shorter tail
    // ends the walk.
    while (pos + dbgrec::kHeaderSize <= buf.size()) {
        const auto* e = reinterpret_cast<const DebugEntry*>(buf.data() + pos);
        size_t len = dbgrec::recordLength(e->hdr.size);
        // A record that claims more bytes than remain ends the loop undecoded, so no decoder is
        // handed a cut record.
        if (pos + len > buf.size()) break;
        // The class is the high byte of the message type. Class 6 has its own entry header and
        // needs the multi-entry decoder; every other class is taken as a plain adapter-log record.
        if ((e->hdr.msgType >> 8) == 6)
            multiXlogDecode(c.f(), e);
        else
            xlogDecode(c.f(), e, decoderSettings().compactBData ? 1 : 0);
        pos += len;
    }
    return c.str();
}

// The number in brackets is the message size plus 2, so a 26-byte message prints as 028. The
// decoded text must bring its own trailing blank line, since nothing is added after it.
std::string capiText(bool put, const Bytes& msg, const std::string& decoded) {
    char b[32];
    std::snprintf(b, sizeof b, put ? "CAPI20_PUT(%03ld)" : "CAPI20_GET(%03ld)", long(msg.size() + 2));
    return b + hexDump(msg) + "\n" + decoded;
}

// Pads to the 50-column name field of the management lines, but resize also cuts longer names.
// _VE_MANAGEMENT_INFO_READ_LOGICAL_ADAPTER_NUMBER_IE has exactly 50 characters and gets no space
// before the colon.
std::string pad50(const char* s) {
    std::string t(s);
    t.resize(50, ' ');
    return t;
}

Bytes fragment(unsigned tag, bool cont, unsigned kind, const Bytes& bytes) {
    // The event code 21 (0x15) fills the low byte, the continuation flag is bit 8 and the tag
    // starts at bit 9. Tag 3 gives 0x0615 for the first fragment and 0x0715 for the following
    // ones.
    return cat({le16(21 | tag << 9 | (cont ? 0x100 : 0)), le16(kind), le16(unsigned(bytes.size())), bytes});
}

TEST(XlogDemonstration, RawFileDecodes) {
    // Both resets come first because the decoder state outlives a test: leftover fragments or
    // PLCIs from an earlier one would change the text.
    xlogResetState();
    plciTableReset();
    RawFile raw;
    std::string expected;

    // B- and D-channel data.
    raw.add({0x01, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC});
    // Byte 0 tells transmit (1) from receive (2), byte 1 is the channel and a little-endian length
    // follows. The byte count and hex dump are the normal form, so this expects compactBData to be
    // off.
    expected += "B5-X(003) 3 bytes" + hexDump({0xAA, 0xBB, 0xCC}) + "\n";
    raw.add({0x02, 0xFF, 0x02, 0x00, 0x7E, 0xFF});
    expected += "B-0-R(002) 2 bytes" + hexDump({0x7E, 0xFF}) + "\n";
    raw.add({0x03, 0x00, 0x04, 0x00, 0x02, 0x01, 0x01, 0x00});
    expected += "D-X(004) 02 01 01 00\n";

    // A SETUP in three fragments.
    const Bytes setup = {0x08, 0x01, 0x05, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x70, 0x04, 0x81, 0x31, 0x32, 0x33};
    // Four header bytes precede the Q.931 message, and the 32 in the first word makes the line
    // read SIG-X. The 19 bytes are cut into 8, 6 and 5; the header is not counted in the output,
    // hence SIG-X(015).
    const Bytes collected = cat({le16(32), {0, 0}, setup});
    raw.add(fragment(3, false, 0, Bytes(collected.begin(), collected.begin() + 8)));
    raw.add(fragment(3, true, 0, Bytes(collected.begin() + 8, collected.begin() + 14)));
    // Kind 1 marks the last fragment. The two before it have kind 0 and print just MORE; this one
    // releases the whole message.
    raw.add(fragment(3, true, 1, Bytes(collected.begin() + 14, collected.end())));
    expected += "MORE\nMORE\nSIG-X(015) 08 01 05 05 04 03 80 90 A3 70 04 81 31 32 33\n" + q931(setup) + "\n";

    // A register dump in its two halves.
    Bytes part1 = {0x32, 0x00}, part2 = {0x32, 0x01};
    // Each half holds 20 words after its two-byte prefix. Word 1 of the first half is cr, where
    // 0x10 >> 2 = 4 is the MIPS code for an address error on load. Word 19 of the second half
    // supplies the exception class; word 18 is not printed.
    for (uint32_t i = 0; i < 20; ++i) {
        part1 = cat({part1, le32(i == 1 ? 0x10 : 0x80000000 + i)});
        part2 = cat({part2, le32(i == 19 ? 0x0010 : 0xA0000000 + i)});
    }
    // Part 1 has to come first: it is only stored, and the table is printed when part 2 arrives.
    raw.add(part1);
    raw.add(part2);
    expected += "Register Dump part #1 received.\n"
                "Register Dump part #2 received, printing now:\n"
                "CPU Exception Class: 0010 Code:Address error load         \n"
                "sr  = 80000000\tcr  = 00000010\tepc = 80000002\tvadr= 80000003\n"
                "zero= 80000004\tat  = 80000005\tv0  = 80000006\tv1  = 80000007\n"
                "a0  = 80000008\ta1  = 80000009\ta2  = 8000000a\ta3  = 8000000b\n"
                "t0  = 8000000c\tt1  = 8000000d\tt2  = 8000000e\tt3  = 8000000f\n"
                "t4  = 80000010\tt5  = 80000011\tt6  = 80000012\tt7  = 80000013\n"
                "s0  = a0000000\ts1  = a0000001\ts2  = a0000002\ts3  = a0000003\n"
                "s4  = a0000004\ts5  = a0000005\ts6  = a0000006\ts7  = a0000007\n"
                "t8  = a0000008\tt9  = a0000009\tk0  = a000000a\tk1  = a000000b\n"
                "gp  = a000000c\tsp  = a000000d\ts8  = a000000e\tra  = a000000f\n"
                "mdlo= a0000010\tmdhi= a0000011\n\n";

    // XDI request, return code and indication.
    raw.add({0xDC, 0x00, 0x01, 0x10, 0x00, 0x00, 0x01, 0x00});
    raw.add({0xDD, 0x00, 0x01, 0x11, 0x00, 0x00, 0xEF, 0x00, 0x02, 0x00});
    // Signalling code 1 depends on the id: with id 0 above it is an ASSIGN, with id 5 here it is a
    // CALL_REQ.
    raw.add({0xDC, 0x00, 0x01, 0x12, 0x05, 0x00, 0x01, 0x00});
    raw.add({0xDD, 0x00, 0x01, 0x13, 0x05, 0x00, 0xFF, 0x00, 0x01, 0x00});
    raw.add({0xDE, 0x00, 0x01, 0x14, 0x05, 0x00, 0x01, 0x00, 0x00, 0x03});
    // The last two bytes work together: state 1 selects the RNR form and the byte before it, 2, is
    // the number shown. The previous record has state 3 and prints COMPLETE instead.
    raw.add({0xDE, 0x00, 0x01, 0x15, 0x21, 0x01, 0x08, 0x20, 0x02, 0x01});
    expected += "XDI[10] S-ASSIGN REQ Id:DSIG_ID, Ch:00, A(01)\n"
                "XDI[11] S-RC=ASSIGN_OK Id:00, Ch:00 ASSIGN A(01)\n"
                "XDI[12] S-CALL_REQ REQ Id:05, Ch:00, A(01)\n"
                "XDI[13] S-RC=OK Id:05, Ch:00 CALLBACK A(01)\n"
                "XDI[14] S-CALL_CON IND Id:05, Ch:00 COMPLETE A(01)\n"
                "XDI[15] N-DATA IND Id:21, Ch:01 RNR=2 A(01)\n";

    // A multi-entry record (an adapter's log ring) with a text and an entry.
    raw.add(cat({{0x01, 0x01}, le16(0x0038), le16(0xD6CF), str("L1 up"), {0}}), 6);
    // The time is two little-endian words with the high one first: 0x0038D6D0 is 3,725,008 ms,
    // printed as hour 1, second 125, 008 ms. Class 6 routes the record to multiXlogDecode.
    raw.add(cat({{0x02, 0x01}, le16(0x0038), le16(0xD6D0), {0x14, 0x00, 0x03, 0x00}}), 6);
    expected += "1:0125:007 - P(1) L1 up\n1:0125:008 - P(1) L1_UP\n";

    // The CAPI session.
    const Bytes listen = capiMsg(1, 0x05, 0x80, 1,
                                 cat({le32(1), le32(0x41), le32(0x20010), le32(0), cstruct({}), cstruct({})}));
    raw.add(capiRecordData(true, listen));
    // Masks are spelled out bit by bit: 0x41 is bits 0 and 6, and 0x20010 is bits 4 and 17, where
    // 17 matches the CIP value used by the CONNECT below.
    expected += capiText(true, listen,
                         head("LISTEN REQ", 1, 1) +
                             " CNTR: 0x00000001\n    Info mask: 0x41 (cause, charging)\n"
                             "    CIP mask: 0x20010 (3.1 kHz audio, fax group 2/3)\n    CIP mask 2: 0x0 \n"
                             "    Calling Party Number (0x0): \n    Calling Party Subaddress (0x0): \n\n");

    // Every CAPI struct costs one length byte. The B3 configuration holds 2 + 2 + 12 + 5 = 21
    // bytes (0x15), and the whole B protocol 6 + 9 + 1 + 22 = 38 (0x26), the lengths expected
    // below.
    const Bytes faxB = cat({le16(4), le16(4), le16(4), cstruct(cat({le16(9600), le16(0), le16(0), le16(0)})), cstruct({}),
                            cstruct(cat({le16(1), le16(0), cstruct(str("+49 30 1234")), cstruct(str("Test"))}))});
    const Bytes connectReq =
        capiMsg(1, 0x02, 0x80, 2,
                cat({le32(1), le16(17), cstruct(cat({{0x81}, str("40555")})), cstruct(cat({{0x01, 0x80}, str("301")})),
                     cstruct({}), cstruct({}), cstruct(faxB), cstruct({}), cstruct({}), cstruct({}), cstruct({})}));
    raw.add(capiRecordData(true, connectReq));
    expected += capiText(true, connectReq,
                         head("CONNECT REQ", 1, 2) +
                             " CNTR: 0x00000001\n    CIP value: 17 (fax group 2/3)\n"
                             "    Called Party Number (0x6): 0x81 '40555'\n"
                             "    Calling Party Number (0x5): 0x01 0x80 '301'\n"
                             "    Called Party Subaddress (0x0): \n    Calling Party Subaddress (0x0): \n"
                             "    B protocol (0x26):\n"
                             "      B1 protocol: 4 (T.30 modem for fax group 3 and real-time FAX over IP)\n"
                             "      B2 protocol: 4 (T.30)\n      B3 protocol: 4 (T.30)\n"
                             "      B1 configuration (0x8): \n        Rate: 9600\n        Transmit Level: 0\n"
                             "      B2 configuration (0x0): \n"
                             "      B3 configuration (0x15): \n        Resolution: 0x1\n        Format: 0x0 (SFF)\n"
                             "        Station ID (0xb): '+49 30 1234'\n        Headline (0x4): 'Test'\n"
                             "    BC (0x0): \n    LLC (0x0): \n    HLC (0x0): \n    Additional Info (0x0):\n\n");

    // Repeats message number 2 of the request and brings the PLCI 0x101, which ties that PLCI to
    // the fax protocols requested above.
    const Bytes connectConf = capiMsg(1, 0x02, 0x81, 2, cat({le32(0x101), le16(0)}));
    raw.add(capiRecordData(false, connectConf));
    expected += capiText(false, connectConf, head("CONNECT CONF", 1, 2) + " PLCI: 0x00000101\n    Info: initiated\n\n");

    // The low word of NCCI 0x10101 is PLCI 0x101. Its B3 protocol is T.30, so the NCPI prints as
    // fax fields; its length is 8 + 11 = 19 (0x13).
    const Bytes b3Ind = capiMsg(1, 0x82, 0x82, 3,
                                cat({le32(0x10101), cstruct(cat({le16(14400), le16(1), le16(0), le16(0), cstruct(str("+49 40 555"))}))}));
    raw.add(capiRecordData(false, b3Ind));
    expected += capiText(false, b3Ind,
                         head("CONNECT_B3 IND", 1, 3) +
                             " NCCI: 0x00010101\n    NCPI (0x13): \n        Rate: 14400\n        Resolution: 0x1\n"
                             "        Format: 0x0 (SFF)\n        Pages: 0\n        Receive ID (0xa): '+49 40 555'\n\n");

    // The eight bytes after the flags are the 64-bit data address, read little-endian, so 11 to 88
    // print as 0x8877665544332211. The indication below ends at its flags and gets no Data64 line.
    const Bytes dataReq = capiMsg(1, 0x86, 0x80, 4,
                                  cat({le32(0x10101), le32(0), le16(100), le16(1), le16(0),
                                       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}));
    raw.add(capiRecordData(true, dataReq));
    expected += capiText(true, dataReq,
                         head("DATA_B3 REQ", 1, 4) +
                             " NCCI: 0x00010101\n    Data: 0x00000000\n    Data length: 100\n    Data handle: 0x0001\n"
                             "    Flags: 0x0 \n    Data64: 0x8877665544332211\n\n");

    const Bytes dataInd = capiMsg(1, 0x86, 0x82, 5, cat({le32(0x10101), le32(0x00A01234), le16(64), le16(2), le16(2)}));
    raw.add(capiRecordData(false, dataInd));
    expected += capiText(false, dataInd,
                         head("DATA_B3 IND", 1, 5) +
                             " NCCI: 0x00010101\n    Data: 0x00a01234\n    Data length: 64\n    Data handle: 0x0002\n"
                             "    Flags: 0x2 (more data bit)\n\n");

    // The mask 0x1F has five bits set, and each adds one name to the list.
    const Bytes facReq = capiMsg(1, 0x80, 0x80, 6, cat({le32(1), le16(3), cstruct(cat({le16(1), cstruct(le32(0x1F))}))}));
    raw.add(capiRecordData(true, facReq));
    expected += capiText(true, facReq,
                         head("FACILITY REQ", 1, 6) +
                             " CNTR: 0x00000001\n    Facility selector: 0x3 Supplementary Services\n"
                             "    Facility parameter (0x7): \n      Function: listen\n"
                             "      Supplementary Service parameter (0x4):\n"
                             "        Notification mask: 0x1f (Hold/Retrieve, Terminal portability, ECT/CT, 3PTY, "
                             "Call Forwarding/Call Deflection)\n\n");

    // A confirmation carries an info word ahead of the selector, which the request and the
    // indication don't have.
    const Bytes facConf = capiMsg(1, 0x80, 0x81, 6, cat({le32(1), le16(0), le16(3), cstruct(cat({le16(1), cstruct(le16(0))}))}));
    raw.add(capiRecordData(false, facConf));
    expected += capiText(false, facConf,
                         head("FACILITY CONF", 1, 6) +
                             " CNTR: 0x00000001\n    Info: initiated\n    Facility selector: 0x3 Supplementary Services\n"
                             "    Facility parameter (0x5): \n      Function: listen\n"
                             "      Supplementary Service parameter (0x2):\n        Info: 0x0\n\n");

    const Bytes facInd = capiMsg(1, 0x80, 0x82, 7, cat({le32(0x101), le16(3), cstruct(cat({le16(2), cstruct(le16(0))}))}));
    raw.add(capiRecordData(false, facInd));
    expected += capiText(false, facInd,
                         head("FACILITY IND", 1, 7) +
                             " PLCI: 0x00000101\n    Facility selector: 0x3 Supplementary Services\n"
                             "    Facility parameter (0x5): \n      Function: hold\n"
                             "      Supplementary Service parameter (0x2):\n        Reason: 0x0\n\n");

    // Each element is an id, a length and a little-endian value: 78 56 34 12 is 0x12345678,
    // printed in decimal as 305419896.
    const Bytes adapterElems = {0x01, 0x01, 0x03, 0x02, 0x01, 0x01};
    const Bytes xdiElems = {0x03, 0x04, 0x78, 0x56, 0x34, 0x12, 0x04, 0x02, 0x05, 0x00};
    // The XDI elements are wrapped twice, once for the list and once for the single adapter in it.
    // Info is 5 fixed bytes plus a 20-byte struct, 25 in all (0x19).
    const Bytes manuConf = capiMsg(1, 0xFF, 0x81, 8,
                                   cat({le32(1), le32(0x5645), le16(0x12), le16(0), {0x02},
                                        cstruct(cat({cstruct(adapterElems), cstruct(cstruct(xdiElems))}))}));
    raw.add(capiRecordData(false, manuConf));
    expected += capiText(false, manuConf,
                         head("MANUFACTURER CONF", 1, 8) +
                             " CNTR: 0x00000001\n    Manu ID: 0x00005645\n    Info(0x19):\n"
                             "      Command: 0x0012 _VE_MANAGEMENT_INFO\n         Info: 0x0000 initiated\n"
                             "        command: 0x0002 _VE_MANAGEMENT_INFO_READ\n        info   :\n"
                             "         " + pad50("_VE_MANAGEMENT_INFO_READ_LOGICAL_ADAPTER_NUMBER_IE") + ": 3\n"
                             "         " + pad50("_VE_MANAGEMENT_INFO_READ_VSCAPI_IE") + ": Yes\n"
                             "      XDI adapter:\n"
                             "           " + pad50("_VE_MANAGEMENT_INFO_READ_ADAPTER_SERIAL_NUMBER_IE") + ": 305419896\n"
                             "           " + pad50("_VE_MANAGEMENT_INFO_READ_CARD_TYPE_IE") + ": 5\n\n\n");

    // In a reason of the form 0x34xx the low byte is the network's cause: 0x90 without its top bit
    // is 16, normal call clearing.
    const Bytes disc = capiMsg(1, 0x04, 0x82, 9, cat({le32(0x101), le16(0x3490)}));
    raw.add(capiRecordData(false, disc));
    expected += capiText(false, disc, head("DISCONNECT IND", 1, 9) + " PLCI: 0x00000101\n    Reason: Normal call clearing\n\n");
    // After the release the PLCI's NCPIs are no longer known: hex.
    const Bytes b3After = capiMsg(1, 0x83, 0x82, 10, cat({le32(0x10101), cstruct({0x01, 0x02})}));
    // Reuses NCCI 0x10101 on purpose, so only the DISCONNECT before it explains why these bytes
    // stay undecoded.
    raw.add(capiRecordData(false, b3After));
    expected += capiText(false, b3After, head("CONNECT_B3_ACTIVE IND", 1, 10) + " NCCI: 0x00010101\n    NCPI (0x2): 01 02 \n\n");

    std::string out = decodeAll(raw.roundTrip());
    EXPECT_EQ(out, expected);
    // Line by line, for a readable report when something differs.
    size_t a = 0, b = 0;
    // ASSERT stops at the first differing line. The loop ends with the shorter text, so surplus
    // lines at the end are reported by the full comparison above alone.
    while (a < out.size() && b < expected.size()) {
        size_t ea = out.find('\n', a), eb = expected.find('\n', b);
        ASSERT_EQ(out.substr(a, ea - a), expected.substr(b, eb - b));
        if (ea == std::string::npos || eb == std::string::npos) break;
        a = ea + 1;
        b = eb + 1;
    }
}

} // namespace
