// CAPI B protocol, NCPI and additional-info printers. The B protocol printer
// records a PLCI's B2/B3 protocols; the NCPI printer reads the B3 protocol
// back, since an NCPI carries no protocol code of its own.
#include "tools/trace/decode/xlog/capi.h"

#include <cstring>

namespace {

// Of these values, 2, 3, 4, 7, 8, 9 and 31 have a known configuration layout in printB1Config; the
// configuration of the others is dumped as hex. A new layout there does not need a new row here
// unless the value is unnamed.
const CapiValueName B1ProtocolNames[] = {
    {0, "64 kBit/s HDLC"},
    {1, "64 kBit/s transparent"},
    {2, "V.110 async start/stop"},
    {3, "V.110 sync HDLC"},
    {4, "T.30 modem for fax group 3 and real-time FAX over IP"},
    {5, "64 kBit/s inverted HDLC"},
    {6, "56 kBit/s transparent"},
    {7, "Modem with full negotiation"},
    {8, "Modem async start/stop"},
    {9, "Modem sync HDLC"},
    {29, "PIAFS"},
    {31, "Voice codec for packetized voice transfer"},
    {kCapiEnd, "unknown value"},
};

// printB2Config knows no layout for 1, 4, 5, 6 and 29, whose configuration is shown as hex.
const CapiValueName B2ProtocolNames[] = {
    {0, "X.75 SLP (ISO 7776)"},
    {1, "Transparent"},
    {2, "SDLC"},
    {3, "LAPD for D channel X.25"},
    {4, "T.30"},
    {5, "PPP"},
    {6, "Transparent"},
    {7, "Modem with full negotiation"},
    {8, "X.75 SLP (ISO 7776) with V.42bis"},
    {9, "V.120 async"},
    {10, "V.120 async with V.42bis"},
    {11, "V.120 bit transparent"},
    {12, "LAPD Q.921 free SAPI selection"},
    {29, "PIAFS"},
    {30, "T.38 for real-time fax communication"},
    {31, "Packetized voice transfer for voice over IP"},
    {kCapiEnd, "unknown value"},
};

// The value named here is also what capiPrintBProtocol stores for the PLCI, and capiPrintNcpi
// later chooses its layout by it.
const CapiValueName B3ProtocolNames[] = {
    {0, "Transparent"},
    {1, "T.90NL"},
    {2, "ISO 8208 (X.25 DTE-DTE)"},
    {3, "X.25 DCE"},
    {4, "T.30"},
    {5, "T.30 with extensions"},
    {6, "reserved"},
    {7, "Modem"},
    {30, "Transparent protocol for communication over IP"},
    {31, "RTP (Real-time Transport Protocol) for voice and FAX"},
    {kCapiEnd, "unknown value"},
};

const CapiValueName ParityNames[] = {{0, "none"}, {1, "odd"}, {2, "even"}, {kCapiEnd, "reserved"}};

const CapiValueName SpeedNegotiationNames[] = {
    {0, "none"}, {1, "within class of modulation"}, {2, "V.100"}, {3, "V.8"}, {kCapiEnd, "reserved"}};

// Rows of this type hold bit masks, in contrast to the CapiValueName option tables further down,
// which hold bit numbers.
const CapiBitName ModemB2OptionBits[] = {
    {0x1, "disable V.42/V.42bis"},      {0x2, "disable MNP4/MNP5"},   {0x4, "disable transparent mode"},
    {0x8, "disable V.42 negotiation"}, {0x10, "disable compression"}, {0xFFFF, "reserved"},
};

const CapiBitName FaxB3OptionBits[] = {
    {0x1, "enable high resolution"},   {0x2, "accept faxpolling requests"}, {0x400, "enable JPEG negotiation"},
    {0x800, "enable JBIG (T.43)"},     {0x1000, "do not use JBIG progr."},  {0x2000, "do not use MR"},
    {0x4000, "do not use MMR"},        {0x8000, "do not use ECM"},          {0xFFFF, "reserved"},
};

const CapiValueName FaxFormatNames[] = {
    {0, "SFF"},   {1, "Plain FAX format"}, {2, "PCX"}, {3, "DCX"}, {4, "TIFF"}, {5, "ASCII"}, {6, "Extended ANSI"},
    {7, "Binary-File transfer"}, {8, "Native (JPEG/JBIG)"}, {kCapiEnd, "unknown value"},
};

const CapiValueName T38TransportNames[] = {
    {1, "TCP"}, {2, "TCP/TPKT (RFC 1006)"}, {4, "UDP/UDPTL"}, {8, "UDP/RTP"}, {kCapiEnd, "unknown"}};

const CapiValueName T38AsnVersionNames[] = {
    {1, "Version 0 (1998)"},
    {2, "Version 1 (1998, TPKT and IAF support)"},
    {4, "Version 2 (2002 syntax)"},
    {8, "Version 3 (2002, V.34 and V.33 support)"},
    {kCapiEnd, "unknown"},
};

const CapiBitName T38OptionBits[] = {
    {0x1, "Fill bit removal to save bandwidth"},
    {0x2, "MMR transcoding to save bandwidth"},
    {0x4, "JBIG transcoding to save bandwidth"},
    {0x4000, "Data rate management method local TCF"},
    {0x8000, "Data rate management method transferred TCF"},
    {0xFFFF, "reserved"},
};

const CapiBitName T38ErrorCorrectionBits[] = {
    {0x1, "Redundancy through prior IFP messages"}, {0x2, "Redundancy through Parity FEC"}, {0xFFFF, "reserved"}};

const CapiBitName T38T30OptionBits[] = {
    {0x2, "Suppress FAX polling"},         {0x400, "Suppress JPEG"},
    {0x800, "Suppress T.43"},              {0x1000, "Suppress JBIG"},
    {0x2000, "Suppress MR compression"},   {0x4000, "Suppress MMR compression"},
    {0x8000, "Suppress ECM operation"},    {0xFFFF, "reserved"},
};

const CapiBitName T38T30Option2Bits[] = {
    {0x1, "Suppress IAF negotiation"}, {0x2, "Suppress V.34 FAX"}, {0x100, "Allow procedure interrupt requests"},
    {0xFFFF, "reserved"}};

// The values are bit numbers and not masks, because printOptionBits looks up each bit by its
// position: 8 stands for the bit 0x100. Entering a mask here would put the name on the wrong line.
const CapiValueName G723OptionBits[] = {
    {0, "Disable voice activity detection"}, {1, "Disable comfort noise generator"}, {2, "Disable DTMF detection"},
    {3, "Disable DTMF generation"},          {4, "Disable adaptive post-filter"},    {8, "G.723.1 low coding rate"},
    {kCapiEnd, "reserved"},
};

const CapiValueName G729OptionBits[] = {
    {0, "Disable voice activity detection"}, {1, "Disable comfort noise generator"}, {2, "Disable DTMF detection"},
    {3, "Disable DTMF generation"},          {kCapiEnd, "reserved"},
};

const CapiValueName VoiceOptionBits[] = {
    {0, "Disable voice activity detection (if applicable)"},
    {1, "Disable comfort noise generator (if applicable)"},
    {2, "Disable DTMF detection"},
    {3, "Disable DTMF generation"},
    {kCapiEnd, "reserved"},
};

const CapiValueName AmrOptionBits[] = {
    {0, "Disable voice activity detection"}, {2, "Disable DTMF detection"}, {3, "Disable DTMF generation"},
    {kCapiEnd, "reserved"}};

const CapiValueName CnOptionBits[] = {
    {0, "Disable voice activity detection"}, {1, "Disable comfort noise generator (if applicable)"},
    {kCapiEnd, "reserved"}};

const CapiValueName DtmfOptionBits[] = {
    {2, "Disable DTMF detection"}, {3, "Disable DTMF generation"}, {8, "Suppress DTMF in audio signal"},
    {kCapiEnd, "reserved"}};

// Holds rows for the upper byte alone. The lower byte of the AMR options word contains two
// four-bit numbers, which printRtpNcpi prints separately and masks out before it uses this table.
const CapiBitName AmrFormatBits[] = {
    {0x100, "Octet alignment for transmit packets"},
    {0x200, "Octet alignment for receive packets"},
    {0x400, "CRC for transmit packets"},
    {0x800, "CRC for receive packets"},
    {0x1000, "Robust sorting for transmit packets"},
    {0x2000, "Robust sorting for receive packets"},
    {0x4000, "Interleaving for transmit packets"},
    {0x8000, "Storage format for transmit and receive packets"},
    {0xFFFF, "reserved"},
};

const CapiBitName AmrRateBits[] = {
    {0x1, "4.75 kBit/s"}, {0x2, "5.15 kBit/s"}, {0x4, "5.9 kBit/s"},  {0x8, "6.7 kBit/s"},  {0x10, "7.4 kBit/s"},
    {0x20, "7.95 kBit/s"}, {0x40, "10.2 kBit/s"}, {0x80, "12.2 kBit/s"}, {0x8000, "mode change"}, {0xFFFF, "reserved"},
};

const CapiValueName IpEncapsulationNames[] = {
    {0, "none (UDP)"}, {1, "UDP"}, {2, "IP+UDP"}, {8, "none (TCP)"}, {9, "TCP"}, {10, "IP+TCP"},
    {kCapiEnd, "unknown"}};

const CapiValueName RtpEncapsulationNames[] = {{0, "none (UDP)"}, {1, "UDP"}, {2, "IP+UDP"}, {kCapiEnd, "unknown"}};

const CapiValueName BChannelOperationNames[] = {
    {0, "default"}, {1, "DTE, originate"}, {2, "DCE, answer"}, {kCapiEnd, "unknown value"}};

// Looked up with the full 16-bit word, so 0x103 is a value of its own and not a variant of 3; the
// detail lines for 3 are not printed for it.
const CapiValueName BChannelInfoNames[] = {
    {0, "use B channel"},
    {1, "use D channel"},
    {2, "use neither B channel nor D channel"},
    {3, "use channel allocation"},
    {4, "use channel identification info element"},
    {0x103, "use channel allocation, no reservation"},
    {kCapiEnd, "unknown value"},
};

const CapiValueName SendingCompleteNames[] = {
    {0, "do not add sending complete"}, {1, "add sending complete"}, {kCapiEnd, "reserved"}};

// Bit numbers again. Bit 16 lies beyond a 16-bit word, which is why the connect options are read
// as a dword and printed with 32 bits.
const CapiValueName RtpConnectOptionBits[] = {
    {0, "Disconnect B3 on SSRC change"},
    {1, "Disconnect B3 on payload type change"},
    {2, "Disconnect B3 on unknown payload type"},
    {16, "Generate silence information packets"},
    {kCapiEnd, "unknown"},
};

// Cannot be merged with FaxB3OptionBits, although many masks agree: 0x2000 means "do not use MR"
// in the configuration but "MR compression used" in the NCPI.
const CapiBitName FaxNcpiOptionBits[] = {
    {0x1, "enable high resolution"}, {0x2, "faxpolling request/indication"}, {0x4, "poll one more document"},
    {0x400, "JPEG connection"},      {0x800, "JBIG connection"},             {0x1000, "JBIG progr. used"},
    {0x2000, "MR compression used"}, {0x4000, "MMR compression used"},       {0x8000, "not an ECM connection"},
    {0xFFFF, "reserved"},
};

const CapiBitName ModemNcpiProtocolBits[] = {
    {0x1, "V.42/V.42bis"}, {0x2, "MNP4/MNP5"}, {0x4, "transparent mode"}, {0x10, "compression"}, {0xFFFF, "reserved"}};

// One line per bit that is set or has a name, in bit order.
void printOptionBits(FILE* out, const char* lineFmt, const char* prefix, const CapiValueName* table, uint32_t options,
                     int bits) {
    // Named bits are listed whether set or not, unnamed bits just when set. With G723OptionBits
    // and options 0x120, bits 0 to 4 print as off, bit 5 as "reserved: on" and bit 8 as on. The
    // count must not exceed 32, the width of the shifted value.
    for (int b = 0; b < bits; ++b) {
        bool set = (options >> b) & 1;
        if (!set && capiHasNoName32(table, uint32_t(b))) continue;
        // lineFmt is supplied by the caller and must take a string, an int and two strings, in
        // this order; the compiler cannot check that here.
        std::fprintf(out, lineFmt, prefix, b, capiValueName32(table, uint32_t(b)), set ? "on" : "off");
    }
}

// Prints nothing for an empty parameter, not even quotes. The bytes are written by count and
// unchanged, since the field has no terminating zero to rely on.
void printQuoted(FILE* out, const CapiParam& p) {
    if (!p.length) return;
    std::fprintf(out, "'");
    for (uint32_t i = 0; i < p.length; ++i) std::fputc(p.ptr[i], out);
    std::fprintf(out, "'");
}

// Starts on the line that already holds the caller's label. Good data therefore begins with a
// newline, while error texts and hex dumps continue the label's line; each path ends with a
// newline. capiPrintBProtocol does not call it for an empty configuration. The same holds for
// printB2Config and printB3Config.
void printB1Config(FILE* out, const char* P, unsigned b1, const CapiParam& cfg) {
    CapiParam q[kCapiMaxParams];
    switch (b1) {
    case 2:
    case 3:
    case 4:
        // The entries of q may be read only after a successful walk, so a mismatch ends the
        // decoding of this configuration. The caller still goes on with the next one.
        if (!capiWalkParams(cfg.ptr, cfg.length, "wwww", q)) {
            std::fprintf(out, "        --> wrong format! (expected wwww)\n");
            return;
        }
        std::fprintf(out, "\n%s        Rate: %u\n", P, capiWord(q[0]));
        // The three protocols share the four-word layout but use it differently: 2 shows all four
        // words, 4 takes the second word as the transmit level, and 3 shows the rate alone.
        if (b1 == 2) {
            std::fprintf(out, "%s        Bits/char: %d\n", P, int(capiWord(q[1])));
            std::fprintf(out, "%s        Parity: %s\n", P, capiValueName(ParityNames, capiWord(q[2])));
            // The word holds the number of stop bits less one, so 0 prints as 1 and 1 prints as 2.
            std::fprintf(out, "%s        Stop bits: %d\n", P, int(capiWord(q[3])) + 1);
        } else if (b1 == 4) {
            std::fprintf(out, "%s        Transmit Level: %d\n", P, int(capiWord(q[1])));
        }
        return;
    case 7:
    case 8:
    case 9:
        if (!capiWalkParams(cfg.ptr, cfg.length, "wwwwww", q)) {
            std::fprintf(out, "        --> wrong format! (expected wwwwww)\n");
            return;
        }
        std::fprintf(out, "\n%s        Rate: %u\n", P, capiWord(q[0]));
        std::fprintf(out, "%s        Bits/char: %d\n", P, int(capiWord(q[1])));
        std::fprintf(out, "%s        Parity: %s\n", P, capiValueName(ParityNames, capiWord(q[2])));
        std::fprintf(out, "%s        Stop bits: %d\n", P, int(capiWord(q[3])) + 1);
        std::fprintf(out, "%s        Options: 0x%x ", P, capiWord(q[4]));
        capiPrintModemOptions(capiWord(q[4]), out);
        std::fprintf(out, "\n%s        Speed-Negotiation: 0x%x (%s)\n", P, capiWord(q[5]),
                     capiValueName(SpeedNegotiationNames, capiWord(q[5])));
        return;
    case 31: {
        if (!capiWalkParams(cfg.ptr, cfg.length, "bs", q)) {
            std::fprintf(out, "        --> wrong format! (expected bs)\n");
            return;
        }
        unsigned payload = capiByte(q[0]);
        std::fprintf(out, "\n%s        Payload: %d %s\n", P, int(payload), capiValueName(VoicePayloadNames, payload));
        std::fprintf(out, "%s          Payload dependent parameters (0x%02x):\n", P, unsigned(q[1].length));
        // A second array for the nested structure: q[1] describes the bytes being walked, so the
        // results go elsewhere.
        CapiParam r[kCapiMaxParams];
        if (!capiWalkParams(q[1].ptr, q[1].length, "ww", r)) {
            std::fprintf(out, "            --> wrong format! (expected ww)\n");
            return;
        }
        unsigned options = capiWord(r[0]);
        std::fprintf(out, "%s            Options: 0x%04x\n", P, options);
        // The meaning of the option bits depends on the payload: 4 and 18 have tables of their
        // own, and all other payloads share the general voice table.
        const CapiValueName* t = payload == 4 ? G723OptionBits : payload == 18 ? G729OptionBits : VoiceOptionBits;
        printOptionBits(out, "%s              Bit%d %s: %s\n", P, t, options, 16);
        std::fprintf(out, "%s            Packetisation interval in sample times: %d\n", P, int(capiWord(r[1])));
        return;
    }
    default:
        capiPrintHex(cfg.ptr, cfg.length, out);
        std::fprintf(out, "\n");
        return;
    }
}

// Follows the same line rules as printB1Config. Protocols with the same parameter layout share a
// case, and the first byte is then read according to b2.
void printB2Config(FILE* out, const char* P, unsigned b2, const CapiParam& cfg) {
    CapiParam q[kCapiMaxParams];
    switch (b2) {
    case 0:
    case 2:
    case 3:
    case 9:
    case 11:
    case 12: {
        if (!capiWalkParams(cfg.ptr, cfg.length, "bbbbs", q)) {
            std::fprintf(out, "        --> wrong format! (expected bbbbs)\n");
            return;
        }
        unsigned a = capiByte(q[0]);
        // For these two protocols the first byte is a TEI assignment and not an address. Bit 0
        // clear means automatic; otherwise the upper seven bits are the fixed value, so 0x83
        // prints as 65.
        if (b2 == 3 || b2 == 12) {
            std::fprintf(out, "\n%s        TEI assignment: 0x%x ", P, a);
            if (!(a & 1))
                std::fprintf(out, "(automatic)\n");
            else
                std::fprintf(out, "(fixed value %d)\n", int(a >> 1));
        } else {
            std::fprintf(out, "\n%s        Address A: 0x%x\n", P, a);
        }
        std::fprintf(out, "%s        Address B: 0x%x\n", P, capiByte(q[1]));
        std::fprintf(out, "%s        Modulo Mode: 0x%x\n", P, capiByte(q[2]));
        std::fprintf(out, "%s        Window Size: 0x%x\n", P, capiByte(q[3]));
        std::fprintf(out, "%s        XID (0x%lx): ", P, (unsigned long)q[4].length);
        capiPrintHex(q[4].ptr, q[4].length, out);
        std::fprintf(out, "\n");
        return;
    }
    case 7:
        if (!capiWalkParams(cfg.ptr, cfg.length, "w", q)) {
            std::fprintf(out, "        --> wrong format! (expected w)\n");
            return;
        }
        std::fprintf(out, "\n%s        Options: 0x%x ", P, capiWord(q[0]));
        capiBitNames16(ModemB2OptionBits, capiWord(q[0]), out);
        std::fprintf(out, "\n");
        return;
    // These protocols have three words after the four bytes, where the group above has a
    // structure, so the two groups cannot share a walk.
    case 8:
    case 10:
        if (!capiWalkParams(cfg.ptr, cfg.length, "bbbbwww", q)) {
            std::fprintf(out, "        --> wrong format! (expected bbbbwww)\n");
            return;
        }
        std::fprintf(out, "\n%s        Address A: 0x%x\n", P, capiByte(q[0]));
        std::fprintf(out, "%s        Address B: 0x%x\n", P, capiByte(q[1]));
        std::fprintf(out, "%s        Modulo Mode: 0x%x\n", P, capiByte(q[2]));
        std::fprintf(out, "%s        Window Size: 0x%x\n", P, capiByte(q[3]));
        std::fprintf(out, "\n%s        Direction: %d\n", P, int(capiWord(q[4])));
        std::fprintf(out, "%s        Code words: 0x%x\n", P, capiWord(q[5]));
        std::fprintf(out, "%s        Max string length: 0x%x\n", P, capiWord(q[6]));
        return;
    // The longest format in use, eleven words filling q[0] to q[10]; kCapiMaxParams must stay at
    // least that large.
    case 30:
        if (!capiWalkParams(cfg.ptr, cfg.length, "wwwwwwwwwww", q)) {
            std::fprintf(out, "        --> wrong format! (expected wwwwwwwwwww)\n");
            return;
        }
        std::fprintf(out, "\n%s        Transport protocol: %d %s\n", P, int(capiWord(q[0])),
                     capiValueName(T38TransportNames, capiWord(q[0])));
        std::fprintf(out, "%s        ASN.1 version: %d %s\n", P, int(capiWord(q[1])),
                     capiValueName(T38AsnVersionNames, capiWord(q[1])));
        std::fprintf(out, "%s        Maximum bit rate: %d\n", P, int(capiWord(q[2])));
        std::fprintf(out, "%s        T.38 options: 0x%x ", P, capiWord(q[3]));
        capiBitNames16(T38OptionBits, capiWord(q[3]), out);
        std::fprintf(out, "\n%s        Maximum datagram size: %d\n", P, int(capiWord(q[4])));
        std::fprintf(out, "%s        Maximum buffer size: %d\n", P, int(capiWord(q[5])));
        std::fprintf(out, "%s        Error correction: 0x%x ", P, capiWord(q[6]));
        capiBitNames16(T38ErrorCorrectionBits, capiWord(q[6]), out);
        std::fprintf(out, "\n%s        secondaries added in each UDPTL packet: %d\n", P, int(capiWord(q[7])));
        std::fprintf(out, "%s        primaries represented by a FEC field: %d\n", P, int(capiWord(q[8])));
        std::fprintf(out, "%s        T.30 options: 0x%x ", P, capiWord(q[9]));
        capiBitNames16(T38T30OptionBits, capiWord(q[9]), out);
        std::fprintf(out, "\n%s        T.30 options 2: 0x%x ", P, capiWord(q[10]));
        capiBitNames16(T38T30Option2Bits, capiWord(q[10]), out);
        std::fprintf(out, "\n");
        return;
    case 31: {
        // The third word is optional. The long form is tried first, and if it fails the second
        // walk fills q again before anything is read from it.
        bool three = capiWalkParams(cfg.ptr, cfg.length, "www", q);
        if (!three && !capiWalkParams(cfg.ptr, cfg.length, "ww", q)) {
            std::fprintf(out, "        --> wrong format! (expected www or ww)\n");
            return;
        }
        std::fprintf(out, "\n%s        Maximum late packet rate in 1/1000: %d\n", P, int(capiWord(q[0])));
        std::fprintf(out, "%s        Maximum dejitter delay in milliseconds: %d\n", P, int(capiWord(q[1])));
        // After the two-word walk q[2] holds no parameter, so it may be read only when the
        // three-word form matched.
        if (three) std::fprintf(out, "%s        Minimum dejitter delay in milliseconds: %d\n", P, int(capiWord(q[2])));
        return;
    }
    default:
        capiPrintHex(cfg.ptr, cfg.length, out);
        std::fprintf(out, "\n");
        return;
    }
}

// An IPv4 + UDP header template; printed only when it is exactly one.
void printIpv4Lines(FILE* out, const char* P, const char* deeper, unsigned txEnc, unsigned rxEnc, int txOff,
                    int rxOff, const CapiParam& tpl) {
    // 28 bytes are an IPv4 header of 20 plus a UDP header of 8, and 0x45 means version 4 with five
    // 32-bit words, so no IP options. Just this shape puts the addresses and ports at the fixed
    // positions used below. The length is tested before the first byte is read, and an empty
    // template ends here too.
    if (txEnc != 2 || rxEnc != 2 || txOff != 0 || rxOff != 0 || tpl.length != 28 || tpl.ptr[0] != 0x45) return;
    const uint8_t* t = tpl.ptr;
    std::fprintf(out, "%s%s          IPv4\n", P, deeper);
    // Addresses start at 12 and 16 in the IP header, ports at 20 and 22 in the UDP header behind
    // it. They are in network byte order: 13 88 is port 5000, unlike the CAPI words, which go
    // through capiRd16.
    std::fprintf(out, "%s%s            SRC %d.%d.%d.%d PORT %d\n", P, deeper, t[12], t[13], t[14], t[15],
                 t[20] << 8 | t[21]);
    std::fprintf(out, "%s%s            DST %d.%d.%d.%d PORT %d\n", P, deeper, t[16], t[17], t[18], t[19],
                 t[22] << 8 | t[23]);
}

// Walks the longest of the given formats that fits; gives the letters walked.
int walkLongest(const CapiParam& cfg, const char* const* formats, CapiParam* q) {
    // The formats must be listed from longest to shortest and end with nullptr, as the first one
    // that fits wins. Each letter stands for one parameter, so the returned string length is also
    // the number of entries in q that may be read; 0 means that none fitted.
    for (const char* const* f = formats; *f; ++f)
        if (capiWalkParams(cfg.ptr, cfg.length, *f, q)) return int(std::strlen(*f));
    return 0;
}

// Keeps the line rules of printB1Config. Protocols 30 and 31 have optional trailing parameters, so
// their output depends on how many parameters walkLongest found.
void printB3Config(FILE* out, const char* P, unsigned b3, const CapiParam& cfg) {
    CapiParam q[kCapiMaxParams];
    switch (b3) {
    case 1:
    case 2:
    case 3:
        if (!capiWalkParams(cfg.ptr, cfg.length, "wwwwwwww", q)) {
            std::fprintf(out, "        --> wrong format! (expected wwwwwwww)\n");
            return;
        }
        std::fprintf(out, "\n%s        LIC: 0x%x\n", P, capiWord(q[0]));
        std::fprintf(out, "%s        HIC: 0x%x\n", P, capiWord(q[1]));
        std::fprintf(out, "%s        LTC: 0x%x\n", P, capiWord(q[2]));
        std::fprintf(out, "%s        HTC: 0x%x\n", P, capiWord(q[3]));
        std::fprintf(out, "%s        LOC: 0x%x\n", P, capiWord(q[4]));
        std::fprintf(out, "%s        HOC: 0x%x\n", P, capiWord(q[5]));
        std::fprintf(out, "%s        Modulo Mode: 0x%x\n", P, capiWord(q[6]));
        std::fprintf(out, "%s        Window Size: 0x%x\n", P, capiWord(q[7]));
        return;
    case 4:
    case 5:
        if (!capiWalkParams(cfg.ptr, cfg.length, "wwss", q)) {
            std::fprintf(out, "        --> wrong format! (expected wwss)\n");
            return;
        }
        // The first word has two meanings: a plain resolution for protocol 4, a set of option bits
        // for protocol 5. The other three parameters are the same for both.
        if (b3 == 4) {
            std::fprintf(out, "\n%s        Resolution: 0x%x\n", P, capiWord(q[0]));
        } else {
            std::fprintf(out, "\n%s        Options: 0x%x ", P, capiWord(q[0]));
            capiBitNames16(FaxB3OptionBits, capiWord(q[0]), out);
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "%s        Format: 0x%x (%s)\n", P, capiWord(q[1]), capiValueName(FaxFormatNames, capiWord(q[1])));
        std::fprintf(out, "%s        Station ID (0x%lx): ", P, (unsigned long)q[2].length);
        printQuoted(out, q[2]);
        std::fprintf(out, "\n");
        std::fprintf(out, "%s        Headline (0x%lx): ", P, (unsigned long)q[3].length);
        printQuoted(out, q[3]);
        std::fprintf(out, "\n");
        return;
    case 30: {
        static const char* const kForms[] = {"wwwws", "wwww", "www", "ww", nullptr};
        int n = walkLongest(cfg, kForms, q);
        if (!n) {
            std::fprintf(out, "        --> wrong format! (expected one of wwwws, wwww, www, ww)\n");
            return;
        }
        unsigned tx = capiWord(q[0]) & 7, rx = capiWord(q[1]) & 7;
        std::fprintf(out, "\n%s        transmit frame encapsulation: %d %s\n", P, int(tx),
                     capiValueName(IpEncapsulationNames, tx));
        std::fprintf(out, "%s        receive frame encapsulation: %d %s\n", P, int(rx),
                     capiValueName(IpEncapsulationNames, rx));
        // Offsets are signed 16-bit values, so the word 0xFFFC prints as -4 and not as 65532.
        if (n >= 3) std::fprintf(out, "%s        Transmit header offset: %d\n", P, int(int16_t(capiWord(q[2]))));
        if (n >= 4) std::fprintf(out, "%s        Receive  header offset: %d\n", P, int(int16_t(capiWord(q[3]))));
        // n counts the parameters present. Each test of n guards the entry of q with the next
        // lower index, here q[4].
        if (n >= 5) {
            std::fprintf(out, "%s        Encapsulation header template (0x%02x): ", P, unsigned(q[4].length));
            capiPrintHex(q[4].ptr, q[4].length, out);
            std::fprintf(out, "\n");
            // Gets the masked encapsulations and the signed offsets, the same values as printed
            // above; the call adds lines only for a plain IPv4 and UDP template.
            printIpv4Lines(out, P, "", tx, rx, int16_t(capiWord(q[2])), int16_t(capiWord(q[3])), q[4]);
        }
        return;
    }
    case 31: {
        // The order from long to short is required by walkLongest. A new form needs its place in
        // this order, a matching test of n below and a mention in the error text.
        static const char* const kForms[] = {"wwwwsss", "wwwwss", "wwwws", "wwww", "www", "ww", nullptr};
        int n = walkLongest(cfg, kForms, q);
        if (!n) {
            std::fprintf(out, "        --> wrong format! (expected one of wwwwsss, wwwwss, wwwws, wwww, www, ww)\n");
            return;
        }
        // The low three bits select the encapsulation and the others are not shown: 0x12 gives 2,
        // "IP+UDP".
        unsigned tx = capiWord(q[0]) & 7, rx = capiWord(q[1]) & 7;
        std::fprintf(out, "\n%s        Transmit frame encapsulation: %d %s\n", P, int(tx),
                     capiValueName(RtpEncapsulationNames, tx));
        std::fprintf(out, "%s        Receive  frame encapsulation: %d %s\n", P, int(rx),
                     capiValueName(RtpEncapsulationNames, rx));
        if (n >= 3) std::fprintf(out, "%s        Transmit header offset: %d\n", P, int(int16_t(capiWord(q[2]))));
        if (n >= 4) std::fprintf(out, "%s        Receive  header offset: %d\n", P, int(int16_t(capiWord(q[3]))));
        if (n >= 5) {
            std::fprintf(out, "%s        Encapsulation header template (0x%02x): ", P, unsigned(q[4].length));
            capiPrintHex(q[4].ptr, q[4].length, out);
            std::fprintf(out, "\n");
            printIpv4Lines(out, P, "", tx, rx, int16_t(capiWord(q[2])), int16_t(capiWord(q[3])), q[4]);
        }
        if (n >= 6) {
            std::fprintf(out, "%s        RTP transport protocol, reserved (0x%02x): ", P, unsigned(q[5].length));
            capiPrintHex(q[5].ptr, q[5].length, out);
            std::fprintf(out, "\n");
        }
        if (n >= 7) {
            std::fprintf(out, "%s        RTCP transport protocol configuration (0x%02x): ", P, unsigned(q[6].length));
            capiPrintHex(q[6].ptr, q[6].length, out);
            // The RTCP configuration is itself a parameter list with the layout of the first five
            // parameters above. It is walked into r, after its raw bytes have been printed, so a
            // wrong format still leaves the hex dump visible.
            CapiParam r[kCapiMaxParams];
            if (!capiWalkParams(q[6].ptr, q[6].length, "wwwws", r)) {
                std::fprintf(out, "        --> wrong format! (expected wwwws)\n");
                return;
            }
            unsigned ctx = capiWord(r[0]) & 7, crx = capiWord(r[1]) & 7;
            std::fprintf(out, "\n%s          Transmit frame encapsulation: %d %s\n", P, int(ctx),
                         capiValueName(RtpEncapsulationNames, ctx));
            std::fprintf(out, "%s          Receive  frame encapsulation: %d %s\n", P, int(crx),
                         capiValueName(RtpEncapsulationNames, crx));
            std::fprintf(out, "%s          Transmit header offset: %d\n", P, int(int16_t(capiWord(r[2]))));
            std::fprintf(out, "%s          Receive  header offset: %d\n", P, int(int16_t(capiWord(r[3]))));
            std::fprintf(out, "%s          Encapsulation header template (0x%02x): ", P, unsigned(r[4].length));
            capiPrintHex(r[4].ptr, r[4].length, out);
            std::fprintf(out, "\n");
            // The two extra blanks indent the address lines to match the RTCP block, which is
            // nested one step deeper than the RTP template.
            printIpv4Lines(out, P, "  ", ctx, crx, int16_t(capiWord(r[2])), int16_t(capiWord(r[3])), r[4]);
        }
        return;
    }
    default:
        capiPrintHex(cfg.ptr, cfg.length, out);
        std::fprintf(out, "\n");
        return;
    }
}

} // namespace

// Prints the options word of the B1 modem protocols in brackets. Bits 0 and 1 are flags, bits 2-3
// the guard tone, 4-5 the speaker and 6-7 the volume. For example, 0x95 gives "(disable retrain,
// guard tone 1800 Hz, speaker on while negotiation, volume high)". Higher bits are not named.
void capiPrintModemOptions(unsigned options, FILE* out) {
    std::fprintf(out, "(");
    bool any = false;
    if (options & 1) {
        std::fprintf(out, "disable retrain");
        any = true;
    }
    if (options & 2) {
        std::fprintf(out, "%sdisable calling tone", any ? ", " : "");
        any = true;
    }
    // The three choices below are printed in every case, so a comma is needed here only if a flag
    // came before them.
    if (any) std::fprintf(out, ", ");
    static const char* const kGuard[4] = {"no guard tone", "guard tone 1800 Hz", "guard tone 550 Hz", ""};
    static const char* const kSpeaker[4] = {"speaker off", "speaker on while negotiation", "speaker on", ""};
    static const char* const kVolume[4] = {"silent", "volume low", "volume high", "volume maximum"};
    std::fprintf(out, "%s, %s, %s)", kGuard[(options >> 2) & 3], kSpeaker[(options >> 4) & 3],
                 kVolume[(options >> 6) & 3]);
}

// Prints a B protocol structure and, with kBProtocolRecord, stores its B2 and B3 protocols for the
// PLCI. This must happen before the NCPIs of that connection are printed, because capiPrintNcpi
// gets its layout from the stored B3 value.
void capiPrintBProtocol(const uint8_t* data, uint32_t length, FILE* out, uint32_t id, unsigned flags) {
    const char* P = (flags & kBProtocolIndent) ? "    " : "";
    // The zeros remain when the structure is empty or has a wrong format. Recording then stores
    // protocol 0 for both, which replaces whatever an earlier message had stored in the slot.
    unsigned b2 = 0, b3 = 0;
    std::fprintf(out, "%s    B protocol (0x%lx):\n", P, (unsigned long)length);
    CapiParam q[kCapiMaxParams];
    if (length) {
        // Three protocol numbers, three configurations and the rest. The r at the end takes in the
        // global configuration, which may be missing, so that a structure without it still
        // matches.
        if (!capiWalkParams(data, length, "wwwsssr", q)) {
            std::fprintf(out, "%s      --> wrong format! (expected wwwsss)\n", P);
        } else {
            unsigned b1 = capiWord(q[0]);
            unsigned b2w = capiWord(q[1]), b3w = capiWord(q[2]);
            std::fprintf(out, "%s      B1 protocol: %d (%s)\n", P, int(b1), capiValueName(B1ProtocolNames, b1));
            std::fprintf(out, "%s      B2 protocol: %d (%s)\n", P, int(b2w), capiValueName(B2ProtocolNames, b2w));
            std::fprintf(out, "%s      B3 protocol: %d (%s)\n", P, int(b3w), capiValueName(B3ProtocolNames, b3w));
            std::fprintf(out, "%s      B1 configuration (0x%lx): ", P, (unsigned long)q[3].length);
            // An empty configuration just ends the label's line; the printers are called with at
            // least one byte.
            if (!q[3].length)
                std::fprintf(out, "\n");
            else
                printB1Config(out, P, b1, q[3]);
            std::fprintf(out, "%s      B2 configuration (0x%lx): ", P, (unsigned long)q[4].length);
            if (!q[4].length)
                std::fprintf(out, "\n");
            else
                printB2Config(out, P, b2w, q[4]);
            std::fprintf(out, "%s      B3 configuration (0x%lx): ", P, (unsigned long)q[5].length);
            if (!q[5].length)
                std::fprintf(out, "\n");
            else
                printB3Config(out, P, b3w, q[5]);
            // Whatever follows the six parameters is expected to be one structure. An error in it
            // is reported, but the protocols already read are still recorded below.
            if (q[6].length) {
                CapiParam g[kCapiMaxParams];
                if (!capiWalkParams(q[6].ptr, q[6].length, "s", g)) {
                    std::fprintf(out, "%s        --> wrong format! (expected s)\n", P);
                } else {
                    std::fprintf(out, "%s      Global configuration (0x%lx): ", P, (unsigned long)g[0].length);
                    if (g[0].length) {
                        CapiParam o[kCapiMaxParams];
                        if (!capiWalkParams(g[0].ptr, g[0].length, "w", o))
                            std::fprintf(out, "        --> wrong format! (expected w)\n");
                        else
                            std::fprintf(out, "\n%s        B Channel Operation: %d (%s)\n", P, int(capiWord(o[0])),
                                         capiValueName(BChannelOperationNames, capiWord(o[0])));
                    } else {
                        std::fprintf(out, "\n");
                    }
                }
            }
            // Only the low byte fits into the slot. The full words were used for the names above,
            // so a value above 255 prints as it is but is stored shortened.
            b2 = b2w & 0xFF;
            b3 = b3w & 0xFF;
        }
    }
    if (flags & kBProtocolRecord) {
        // plciFindOrAdd creates the entry if the PLCI is not yet known, so a request that comes
        // before any other message of the connection can be recorded as well.
        PlciSlot& slot = plciTable().slots[plciFindOrAdd(id)];
        slot.b3 = uint8_t(b3);
        slot.b2 = uint8_t(b2);
    }
}

namespace {

// Each mapping is a pair of bytes, RTP payload type and then payload protocol: 60 12 prints as
// "RTP 96 - 18" with the name of 18. An odd last byte is not shown, so 5 bytes give 2 mappings.
// The label must take the byte count, the pair count and the plural ending.
void printRtpPayloads(FILE* out, const char* label, const CapiParam& p) {
    unsigned pairs = p.length / 2;
    std::fprintf(out, label, unsigned(p.length), int(pairs), pairs == 1 ? "" : "s");
    for (unsigned i = 0; i < pairs; ++i) {
        unsigned type = p.ptr[2 * i], proto = p.ptr[2 * i + 1];
        std::fprintf(out, "        RTP %2d - %2d %s\n", int(type), int(proto), capiValueName(VoicePayloadNames, proto));
    }
}

// Decodes the NCPI of B3 protocol 31, an options dword followed by five structures. It begins with
// a newline because capiPrintNcpi has left its label line open.
void printRtpNcpi(const uint8_t* data, uint32_t length, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (!capiWalkParams(data, length, "dsssss", q)) {
        std::fprintf(out, "        --> wrong format! (expected dsssss)\n");
        return;
    }
    uint32_t options = capiDword(q[0]);
    std::fprintf(out, "\n      Connect options: 0x%08x\n", unsigned(options));
    printOptionBits(out, "%s        Bit%d %s: %s\n", "", RtpConnectOptionBits, options, 32);
    std::fprintf(out, "      RTP packet filter configuration (0x%02x): ", unsigned(q[1].length));
    capiPrintHex(q[1].ptr, q[1].length, out);
    std::fprintf(out, "\n");
    const CapiParam& tpl = q[2];
    std::fprintf(out, "      RTP header template in network byte order (0x%02x): ", unsigned(tpl.length));
    capiPrintHex(tpl.ptr, tpl.length, out);
    std::fprintf(out, "\n");
    // 12 bytes are the fixed part of an RTP header. A shorter template is shown as hex only, since
    // the fields below would lie beyond its end.
    if (tpl.length >= 12) {
        const uint8_t* t = tpl.ptr;
        // The first byte packs several fields: 0x92 is version 2, extension bit 1 and CSRC count
        // 2.
        unsigned csrcCount = t[0] & 0x0F;
        std::fprintf(out, "        Version     : %d\n", t[0] >> 6);
        std::fprintf(out, "        X, Extension: %d\n", (t[0] >> 4) & 1);
        std::fprintf(out, "        CSRC count  : %d\n", int(csrcCount));
        std::fprintf(out, "        SSRC        : 0x%02x%02x%02x%02x\n", t[8], t[9], t[10], t[11]);
        // The count comes from the data and may promise more than is there, so the end of each
        // entry, 16 + 4 * i, is compared with the length. With 20 bytes and a count of 3, entries
        // 0 and 1 are printed and the loop stops at 2.
        for (unsigned i = 0; i < csrcCount && 16 + 4 * i <= tpl.length; ++i) {
            const uint8_t* c = t + 12 + 4 * i;
            std::fprintf(out, "        CSRC        : 0x%02x%02x%02x%02x\n", c[0], c[1], c[2], c[3]);
        }
    }
    printRtpPayloads(out, "      RTP supported transmit payloads (0x%02x): %d mapping%s\n", q[3]);
    printRtpPayloads(out, "      RTP active receive payloads (0x%02x): %d mapping%s\n", q[4]);
    std::fprintf(out, "      RTP payload protocol settings (0x%02x):\n", unsigned(q[5].length));
    const uint8_t* p = q[5].ptr;
    uint32_t left = q[5].length;
    // Each round takes one entry, a selector byte and a structure, and leaves the rest in e[2] for
    // the next round. The test is at the end, so an empty settings structure also goes through the
    // walk once.
    do {
        CapiParam e[kCapiMaxParams];
        if (!capiWalkParams(p, left, "bsr", e)) {
            std::fprintf(out, "            --> wrong format! (expected bs)\n");
            return;
        }
        unsigned selector = capiByte(e[0]);
        std::fprintf(out, "        payload protocol selector: %d %s\n", int(selector),
                     capiValueName(VoicePayloadNames, selector));
        // An entry without parameters shows its selector alone, and so does selector 32, whose
        // parameters are not decoded.
        if (e[1].length && selector != 32) {
            // Selector 28 has eight words, 33 just the options word, and all others two. The reads
            // of s below must match this choice.
            const char* fmt = selector == 28 ? "wwwwwwww" : selector == 33 ? "w" : "ww";
            CapiParam s[kCapiMaxParams];
            if (!capiWalkParams(e[1].ptr, e[1].length, fmt, s)) {
                std::fprintf(out, "              --> wrong format! (expected %s)\n", fmt);
                // Ends the whole list and not just this entry, so later entries are not printed
                // after a wrong one.
                return;
            }
            unsigned opt = capiWord(s[0]);
            std::fprintf(out, "          Options: 0x%04x\n", opt);
            const CapiValueName* t = selector == 4    ? G723OptionBits
                                     : selector == 18 ? G729OptionBits
                                     : selector == 28 ? AmrOptionBits
                                     : selector == 33 ? CnOptionBits
                                     : selector == 34 ? DtmfOptionBits
                                                      : VoiceOptionBits;
            printOptionBits(out, "%s            Bit%d %s: %s\n", "", t, opt, 16);
            // The second word is a redundancy time for selector 34 and a packet interval for the
            // rest. Selector 33 is left out because its one-word format does not fill s[1].
            if (selector == 34)
                std::fprintf(out, "          Redundancy time in milliseconds: %d\n", int(capiWord(s[1])));
            else if (selector != 33)
                std::fprintf(out, "          Packetisation interval in sample times: %d\n", int(capiWord(s[1])));
            if (selector == 28) {
                // One word with three parts. 0x0452 gives initial mode 2, interleaving length 5
                // and, in the upper byte, 0x400 for "CRC for transmit packets".
                unsigned amr = capiWord(s[2]);
                std::fprintf(out, "          AMR options: 0x%04x\n", amr);
                std::fprintf(out, "            Bits[3:0] Initial mode for receive direction: %u %s\n", amr & 0xF,
                             capiValueName(AmrModeNames, amr & 0xF));
                std::fprintf(out, "            Bits[7:4] Interleaving length for receive packets: %u\n", (amr >> 4) & 0xF);
                std::fprintf(out, "            Bits[15:8] ");
                // The upper byte is masked but not shifted down, so that it matches the masks in
                // AmrFormatBits and the two numbers in the lower byte are not taken for option
                // bits.
                capiBitNames16(AmrFormatBits, amr & 0xFF00, out);
                std::fprintf(out, "\n");
                std::fprintf(out, "          AMR reserved: 0x%04x\n", capiWord(s[3]));
                std::fprintf(out, "          AMR rx mode: ");
                capiBitNames16(AmrRateBits, capiWord(s[4]), out);
                std::fprintf(out, "\n");
                std::fprintf(out, "          AMR rx mode change period: %u\n", capiWord(s[5]));
                std::fprintf(out, "          AMR tx mode: ");
                capiBitNames16(AmrRateBits, capiWord(s[6]), out);
                std::fprintf(out, "\n");
                std::fprintf(out, "          AMR indication mode change period: %u\n", capiWord(s[7]));
            }
        }
        // Continues behind the entry just printed. The selector takes at least one byte each
        // round, so the remaining length falls until the loop ends.
        p = e[2].ptr;
        left = e[2].length;
    } while (left);
}

} // namespace

// Prints an NCPI by the B3 protocol stored for the PLCI in id. The result therefore depends on
// earlier messages: the same bytes print differently after another B protocol was recorded.
void capiPrintNcpi(const uint8_t* data, uint32_t length, FILE* out, uint32_t id) {
    unsigned slot = plciLookup(id);
    // An unknown PLCI counts as protocol 0, which has no layout below, so its NCPI is dumped as
    // hex and not guessed at.
    unsigned b3 = slot ? plciTable().slots[slot].b3 : 0;
    std::fprintf(out, "    NCPI (0x%lx): ", (unsigned long)length);
    if (!length) {
        std::fprintf(out, "\n");
        return;
    }
    CapiParam q[kCapiMaxParams];
    switch (b3) {
    case 2:
    case 3:
        // The r accepts whatever follows the three bytes, including nothing, and it is shown as
        // hex.
        if (!capiWalkParams(data, length, "bbbr", q)) {
            std::fprintf(out, "        --> wrong format! (expected bbbl)\n");
            return;
        }
        if (capiByte(q[0]))
            std::fprintf(out, "\n      D-Bit: on\n");
        else
            std::fprintf(out, "\n      D-Bit: off\n");
        std::fprintf(out, "      PVC group number: 0x%x\n", capiByte(q[1]));
        std::fprintf(out, "      PVC number: 0x%x\n", capiByte(q[2]));
        std::fprintf(out, "      Bytes following id field (0x%lx): ", (unsigned long)q[3].length);
        capiPrintHex(q[3].ptr, q[3].length, out);
        std::fprintf(out, "\n");
        return;
    case 4:
    case 5:
        if (!capiWalkParams(data, length, "wwwws", q)) {
            std::fprintf(out, "        --> wrong format! (expected wwwws)\n");
            return;
        }
        std::fprintf(out, "\n        Rate: %d\n", int(capiWord(q[0])));
        // As in the B3 configuration, protocol 4 has a resolution here and protocol 5 a set of
        // bits, but the bits are named from the NCPI's own table.
        if (b3 == 4) {
            std::fprintf(out, "        Resolution: 0x%x\n", capiWord(q[1]));
        } else {
            std::fprintf(out, "        Options: 0x%x ", capiWord(q[1]));
            capiBitNames16(FaxNcpiOptionBits, capiWord(q[1]), out);
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "        Format: 0x%x (%s)\n", capiWord(q[2]), capiValueName(FaxFormatNames, capiWord(q[2])));
        std::fprintf(out, "        Pages: %d\n", int(capiWord(q[3])));
        std::fprintf(out, "        Receive ID (0x%lx): ", (unsigned long)q[4].length);
        printQuoted(out, q[4]);
        std::fprintf(out, "\n");
        return;
    case 7:
        if (!capiWalkParams(data, length, "ww", q)) {
            std::fprintf(out, "        --> wrong format! (expected ww)\n");
            return;
        }
        std::fprintf(out, "\n        Rate: %d\n", int(capiWord(q[0])));
        std::fprintf(out, "        Protocol: 0x%x ", capiWord(q[1]));
        capiBitNames16(ModemNcpiProtocolBits, capiWord(q[1]), out);
        std::fprintf(out, "\n");
        return;
    case 31: printRtpNcpi(data, length, out); return;
    default:
        capiPrintHex(data, length, out);
        std::fprintf(out, "\n");
        return;
    }
}

// Prints the additional info structure, whose parts are structures that may each be empty. With
// indent set, the lines move four columns to the right, for use inside another block.
void capiPrintAdditionalInfo(const uint8_t* data, uint32_t length, FILE* out, bool indent) {
    const char* P = indent ? "    " : "";
    std::fprintf(out, "%s    Additional Info (0x%lx):\n", P, (unsigned long)length);
    if (!length) return;
    CapiParam q[kCapiMaxParams];
    // Four structures are required. The r collects a possible fifth, the sending complete part, so
    // its absence is not a format error.
    if (!capiWalkParams(data, length, "ssssr", q)) {
        std::fprintf(out, "%s      --> wrong format! (expected ssss)\n", P);
        return;
    }
    const CapiParam& bci = q[0];
    std::fprintf(out, "%s      B channel info (0x%lx): ", P, (unsigned long)bci.length);
    if (bci.length) {
        // The B channel info is read directly and not by a walk, because its length depends on the
        // first word. So the two bytes of that word have to be checked for here. No branch ends
        // its line; the newline comes with the keypad label below.
        if (bci.length < 2) {
            std::fprintf(out, "\n        --> wrong format! (expected w)");
        } else {
            unsigned kind = capiRd16(bci.ptr);
            std::fprintf(out, "%s", capiValueName(BChannelInfoNames, kind));
            if (kind == 3) {
                // Two bytes for the kind, two for the operation and 3 to 32 for the channel mask,
                // hence 7 to 36. The check also covers the reads at offsets 2 and 4.
                if (bci.length < 7 || bci.length > 36) {
                    std::fprintf(out, "\n%s        --> wrong format! (expected 7..36 bytes)", P);
                } else {
                    std::fprintf(out, "\n%s        Operation: %s mode", P, capiRd16(bci.ptr + 2) == 0 ? "DTE" : "DCE");
                    std::fprintf(out, "\n%s        Channel mask array: ", P);
                    capiPrintHex(bci.ptr + 4, bci.length - 4, out);
                }
            } else if (kind == 4) {
                std::fprintf(out, "\n%s        Channel identification: ", P);
                // All bytes after the kind word belong to the identification; there may be none,
                // as the length was checked for 2 only.
                capiPrintHex(bci.ptr + 2, bci.length - 2, out);
            }
        }
    }
    std::fprintf(out, "\n%s      Keypad facility (0x%lx): ", P, (unsigned long)q[1].length);
    capiPrintHex(q[1].ptr, q[1].length, out);
    std::fprintf(out, "\n%s      User user data (0x%lx): ", P, (unsigned long)q[2].length);
    capiPrintHex(q[2].ptr, q[2].length, out);
    std::fprintf(out, "\n%s      Facility data array (0x%lx):\n", P, (unsigned long)q[3].length);
    const uint8_t* fa = q[3].ptr;
    uint32_t left = q[3].length;
    while (left) {
        // An element with bit 8 set is a single byte; others have an identifier, a length and that
        // many bytes, so 1C 03 91 A1 00 gives 5. The length byte is read only when at least two
        // bytes are left. The result is at least 1, so the loop ends.
        uint32_t n = (fa[0] & 0x80) || left < 2 ? 1 : uint32_t(fa[1]) + 2;
        // A length that points past the array is cut to what is left: with 4 bytes left and a
        // length byte of 9, n falls from 11 to 4 and this is the last line.
        if (n > left) n = left;
        std::fprintf(out, "%s        ", P);
        capiPrintHex(fa, n, out);
        std::fprintf(out, "\n");
        fa += n;
        left -= n;
    }
    if (q[4].length) {
        CapiParam s[kCapiMaxParams];
        // The rest has to be unpacked twice: first the structure itself, then the mode word inside
        // it. An empty structure is accepted and prints its label with length 0.
        if (!capiWalkParams(q[4].ptr, q[4].length, "s", s)) {
            std::fprintf(out, "%s        --> wrong format! (expected s)\n", P);
            return;
        }
        std::fprintf(out, "%s      Sending complete (0x%lx):\n", P, (unsigned long)s[0].length);
        if (s[0].length) {
            CapiParam w[kCapiMaxParams];
            if (!capiWalkParams(s[0].ptr, s[0].length, "w", w))
                std::fprintf(out, "%s        --> wrong format! (expected w)\n", P);
            else
                std::fprintf(out, "%s        Mode: %d (%s)\n", P, int(capiWord(w[0])),
                             capiValueName(SendingCompleteNames, capiWord(w[0])));
        }
    }
}
