// Network control protocols (names of all 0x80xx protocols; IPCP, IPXCP,
// NBFCP and CCP in full) and the callback and bandwidth protocols CBCP, BACP
// and BAP. Every decoder appends to the frame's composed text.
#include "tools/trace/decode/ppp/ppp_text.h"

namespace zorvath::ppp {

namespace {

// Indexed directly by the packet code. Slot 0 is null and the last entry is 7, so a caller must
// rule out every other code before using the table, as ncpLine and bacpDecode do.
const char* const kNcpCodes[] = {nullptr,         "Configure-Request", "Configure-Ack",
                                 "Configure-Nak", "Configure-Reject",  "Terminate-Request",
                                 "Terminate-Ack", "Code-Reject"};

// Walks options by the option rule while at least `minLeft` bytes remain;
// `f` gets the option (with the frame after it) and its length.
template <class F> void walkOptions(Bytes b, int minLeft, F f) {
    int pos = 0;
    // The second test guarantees that the type and length octets are both there, even if a caller
    // passes a smaller minLeft.
    while (b.n - pos >= minLeft && b.n - pos >= 2) {
        // This view runs on to the end of b, not to the end of the option, so a callback has to
        // bound its own reads by len.
        const Bytes o = b.from(pos);
        const int len = o.at(1);
        // The length octet counts the type and length octets too, so 2 is the smallest valid
        // value. A length of 0 would leave pos where it is and loop forever. A length past the
        // remaining bytes ends the walk without showing that option.
        if (len < 2 || len > o.n) break;
        f(o, len);
        pos += len;
    }
}

// Packet line of a network control protocol; returns the code when printed, else 0.
int ncpLine(Bytes b, PppText& t, const char* prefix, const char* prefix7, int lenShown) {
    // The length is passed in because callers differ in what they show: ipxcpDecode subtracts the
    // header, while the others pass the length field unchanged.
    const int code = b.at(0);
    // Codes outside 1 to 7 print nothing. The 0 returned for them also fails the callers' later
    // range checks, so no options are decoded under a missing packet line.
    if (code < 1 || code > 7) return 0;
    t.add("%sid %2d, len %2d ==> %s", code == 7 ? prefix7 : prefix, b.at(1), lenShown, kNcpCodes[code]);
    return code;
}

// Reads the four octets behind the option's type and length, so callers check for an option length
// of 6 first.
void addressLine(PppText& t, const char* name, Bytes o) {
    t.add("\n        - %s %d.%d.%d.%d", name, o.at(2), o.at(3), o.at(4), o.at(5));
}

} // namespace

// Expects b to start at the second octet of the protocol number, with the control packet right
// behind it. Four protocols are handed on to their decoders, the other known ones get a single
// line, and unlisted values print nothing.
void pppNcpName(Bytes b, PppText& t) {
    if (b.n < 1) return;
    const uint8_t second = b.at(0);
    const Bytes pkt = b.from(1);
    // Only odd values up to 0x1F count as reserved here: 0x1F prints the line, while 0x1E goes on
    // to the switch and falls through to its silent default.
    if ((second <= 0x1F && (second & 1)) || second == 0x7D || second == 0xCF || second == 0xFF) {
        t.add("\n  Not Used - reserved           [RFC 1661]");
        return;
    }
    switch (second) {
    case 0x21:
        ipcpDecode(pkt, t);
        break;
    case 0x23:
        t.add("\n  OSI Network Layer Control Protocol");
        break;
    case 0x25:
        t.add("\n  Xerox NS IDP Control Protocol");
        break;
    case 0x27:
        t.add("\n  DECnet Phase IV Control Protocol");
        break;
    case 0x29:
        t.add("\n  Appletalk Control Protocol");
        break;
    case 0x2B:
        ipxcpDecode(pkt, t);
        break;
    case 0x2D:
    case 0x2F:
    case 0x39:
    case 0x3B:
        t.add("\n  reserved");
        break;
    case 0x31:
        t.add("\n  Bridging NCP");
        break;
    case 0x33:
        t.add("\n  Stream Protocol Control Protocol");
        break;
    case 0x35:
        t.add("\n  Banyan Vines Control Protocol");
        break;
    case 0x3D:
        t.add("\n  Multi-Link Control Protocol");
        break;
    case 0x3F:
        nbfcpDecode(pkt, t);
        break;
    case 0x41:
        t.add("\n  Cisco Systems Control Protocol");
        break;
    case 0x43:
        t.add("\n  Ascom Timeplex");
        break;
    case 0x45:
        t.add("\n  Fujitsu LBLB Control Protocol");
        break;
    case 0x47:
        t.add("\n  DCA Remote Lan Network Control Protocol (RLNCP)");
        break;
    case 0x49:
        t.add("\n  Serial Data Control Protocol (PPP-SDCP)");
        break;
    case 0x4B:
        t.add("\n  SNA over 802.2 Control Protocol");
        break;
    case 0x4D:
        t.add("\n  SNA Control Protocol");
        break;
    case 0x4F:
        t.add("\n  IP6 Header Compression Control Protocol");
        break;
    case 0x6F:
        t.add("\n  Stampede Bridging Control Protocol");
        break;
    case 0xFB:
        t.add("\n  compression on single link in multilink group control");
        break;
    case 0xFD:
        ccpDecode(pkt, t);
        break;
    default:
        break;
    }
}

// -------------------------------------------------------------------- IPCP

void ipcpDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    const int code = ncpLine(b, t, "\n  IPCP: ", "\n IPCP : ", b.u16(2));
    const Bytes data = b.from(4);
    // A Code-Reject carries the rejected packet behind its own four-octet header, so the same
    // decoder runs again on the data and prints that packet below the reject line. Each level
    // starts four octets further in.
    if (code == 7) {
        ipcpDecode(data, t);
        return;
    }
    // Only the four Configure codes carry options. This stops the two Terminate codes, and also
    // the 0 that ncpLine returns for an unknown code.
    if (code < 1 || code > 4) return;
    walkOptions(data, 4, [&](Bytes o, int len) {
        const int type = o.at(0);
        switch (type) {
        case 1:
            t.add("\n        - IP Addresses (depredated)");
            break;
        case 2:
            // The 16-bit value at offset 2 is a protocol number; 0x002D gets its name and any
            // other value is shown in hex.
            if (o.u16(2) == 0x002D)
                t.add("\n        - Van Jacobson Compressed TCP/IP");
            else
                t.add("\n        - IP compression Protocol 0x%04X", o.u16(2));
            // The two slot octets are optional and each is printed only if the length covers it.
            // For example, 02 06 00 2D 0F 01 gives Max-Slot-Id 15 and Comp-Slot-Id 1, while a
            // length of 4 gives neither.
            if (len > 4) t.add(" - Max-Slot-Id %d", o.at(4));
            if (len > 5) t.add(" - Comp-Slot-Id %d", o.at(5));
            break;
        case 3:
        case 129:
        case 130:
        case 131:
        case 132: {
            // Two header octets plus a four-octet address make 6. With any other length the option
            // is left out entirely, name included.
            if (len != 6) break;
            const char* name = type == 3     ? "IP Address"
                               : type == 129 ? "Primary   DNS  Address"
                               : type == 130 ? "Primary   NBNS Address"
                               : type == 131 ? "Secondary DNS  Address"
                                             : "Secondary NBNS Address";
            addressLine(t, name, o);
            break;
        }
        default:
            t.add("\n        - Option 0x%02X", type);
            // An unknown option of length 6 has room for exactly one IPv4 address, so it is shown
            // as one. Other lengths are dumped octet by octet, starting behind the two header
            // octets.
            if (len == 6) {
                addressLine(t, "Special   IP   Address", o);
            } else {
                t.add(" - Values:");
                for (int i = 2; i < len; ++i)
                    t.add(" 0x%02X", o.at(i));
            }
            break;
        }
    });
}

// ------------------------------------------------------------------- IPXCP

void ipxcpDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    // The length shown here leaves out the four header octets, so a length field of 10 appears as
    // 6. The other decoders show the field itself.
    const int code = ncpLine(b, t, "\n  IPX : ", "\n IPX  : ", b.u16(2) - 4);
    const Bytes data = b.from(4);
    if (code == 7) {
        ipxcpDecode(data, t);
        return;
    }
    if (code < 1 || code > 4) return;
    // The minimum is 2 because Configuration-Complete consists of nothing but its type and length
    // octets; a larger minimum would lose it at the end of the packet.
    walkOptions(data, 2, [&](Bytes o, int len) {
        switch (o.at(0)) {
        case 1:
            if (len == 6)
                t.add("\n        - IPX-Network-Number %d.%d.%d.%d", o.at(2), o.at(3), o.at(4), o.at(5));
            break;
        case 2:
            if (len == 8)
                t.add("\n        - IPX-Node-Number %02x.%02x.%02x.%02x.%02x.%02x", o.at(2), o.at(3), o.at(4),
                      o.at(5), o.at(6), o.at(7));
            break;
        case 3:
            // The 16-bit value needs a length of at least 4. Values without a name below print
            // nothing, and the same holds for the routing protocol option.
            if (len >= 4) {
                if (o.u16(2) == 2)
                    t.add("\n        - Telebit Compressed IPX");
                else if (o.u16(2) == 0x0235)
                    t.add("\n        - Shiva Compressed NCP/IPX");
            }
            break;
        case 4:
            if (len >= 4) {
                if (o.u16(2) == 0)
                    t.add("\n        - No routing protocol required");
                else if (o.u16(2) == 2)
                    t.add("\n        - Novell RIP/SAP required");
                else if (o.u16(2) == 4)
                    t.add("\n        - Novell NLSP required");
            }
            break;
        case 5:
            // The option's data goes out with no label or line break added here, so it follows
            // directly on the text before it.
            if (len > 2) t.addRaw(o.p + 2, len - 2);
            break;
        case 6:
            if (len == 2) t.add("\n        - IPX-Configuration-Complete");
            break;
        default:
            break;
        }
    });
}

// ------------------------------------------------------------------- NBFCP

namespace {

// Returns null for a result without a text, and the caller then prints the number. The texts begin
// with a space because they are appended right behind the quoted name.
const char* nbfcpResult(uint8_t r) {
    switch (r) {
    case 0x00:
        return " Successfully added";
    case 0x0D:
        return " Duplicate name in local table";
    case 0x0E:
        return " Name table full";
    case 0x15:
        return " Name not fount";
    case 0x16:
        return " Name in use on remote NetBIOS";
    case 0x19:
        return " Name conflict detected";
    case 0x30:
        return " Name defined by another environment";
    case 0x35:
        return " Required system resources exhausted";
    default:
        return nullptr;
    }
}

// Gives a text for every value, so the result can go straight into a %s.
const char* nbfcpClass(int c) {
    switch (c) {
    case 1:
    case 3:
    case 5:
    case 7:
        return "Reserved ...";
    case 2:
        return "PPP NetBIOS Gateway Server";
    case 4:
        return "PPP Local Access Only Server";
    case 6:
        return "PPP NBF Bridge";
    case 8:
        return "PPP End-System";
    default:
        return "Undefined ...";
    }
}

} // namespace

void nbfcpDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    const int code = ncpLine(b, t, "\n  NBCP: ", "\n NBCP : ", b.u16(2));
    const Bytes data = b.from(4);
    if (code == 7) {
        nbfcpDecode(data, t);
        return;
    }
    if (code < 1 || code > 4) return;
    // Request and Ack use the last octet of a name entry as the name's kind, whereas Nak and
    // Reject use it as a result code. This flag selects the reading for the whole packet.
    const bool request = code <= 2;
    walkOptions(data, 4, [&](Bytes o, int len) {
        const int type = o.at(0);
        switch (type) {
        case 1:
            t.add("\n        - Name-Projection");
            // Entries are 17 octets long: the first 15 are quoted, the one at offset 15 is not
            // shown, and the one at offset 16 is the kind or result. An option of length 36
            // therefore holds two entries, at offsets 2 and 19.
            for (int e = 2; e < len; e += 17) {
                const Bytes name = o.from(e).first(15);
                const uint8_t last = o.at(e + 16);
                if (request) {
                    t.add("\n          -- %s Name", last == 1 ? "Unique" : "Group ");
                    t.addQuoted(name.p, name.n);
                } else {
                    t.add("\n          --");
                    t.addQuoted(name.p, name.n);
                    if (const char* r = nbfcpResult(last))
                        t.add("%s", r);
                    else
                        t.add(" Undefined result 0x%02X", last);
                }
            }
            break;
        case 2:
            // The peer name starts at offset 8, behind the class and two version fields of two
            // octets each, so a length below 9 leaves no name to quote. A length of 12 gives a
            // name of four octets.
            if (len < 9) {
                t.add("\n        - Peer Information");
            } else {
                t.add("\n        - Peer Information for ");
                t.addQuoted(o.p + 8, len - 8);
            }
            t.add("\n          -- Class '%s' Version 0x%04X / 0x%04X", nbfcpClass(o.u16(2)), o.u16(4),
                  o.u16(6));
            break;
        case 3:
            if (len == 5) t.add("\n        - Multicast-Filtering - Period %d - Prior %d", o.u16(2), o.at(4));
            break;
        case 4:
            t.add("\n        - IEEE-MAC-Address-Required");
            break;
        default:
            t.add("\n        - Unknown NBFCP Option 0x%02X", type);
            break;
        }
    });
}

// --------------------------------------------------------------------- CCP

void ccpDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    const int code = b.at(0);
    // These two codes exist only in CCP and lie beyond the range of kNcpCodes, so they are handled
    // before ncpLine, which would reject them. They carry no options to walk.
    if (code == 14 || code == 15) {
        t.add("\n  CCP : id %2d, len %2d ==> %s", b.at(1), b.u16(2),
              code == 14 ? "Reset-Request" : "Reset-Reply");
        return;
    }
    // Unlike IPCP, IPXCP and NBFCP, a Code-Reject gets only its packet line here; the rejected
    // packet inside is not decoded.
    if (ncpLine(b, t, "\n  CCP : ", "\n  CCP : ", b.u16(2)) == 0 || code > 4) return;
    walkOptions(b.from(4), 2, [&](Bytes o, int len) {
        const int type = o.at(0);
        switch (type) {
        case 0:
            if (len < 3)
                t.add("\n        - OUI ==> no Subtype/Values");
            else
                t.add("\n        - OUI ==> %02X%02X%02X - Subtype 0x%02X", o.at(2), o.at(3), o.at(4),
                      o.at(5));
            break;
        case 1:
        case 2:
            t.add("\n        - Predictor type %d", type);
            break;
        case 3:
            t.add("\n        - Puddle Jumper");
            break;
        case 16:
            t.add("\n        - Hewlett-Packard PPC");
            break;
        case 17:
            t.add("\n        - Stac Electronics LZS");
            break;
        case 18:
            t.add("\n        - Microsoft PPC");
            break;
        case 19:
            t.add("\n        - Gandalf FZA");
            break;
        case 20:
            t.add("\n        - V.42bis compression");
            break;
        case 21:
            t.add("\n        - BSD LZW Compress");
            break;
        default:
            t.add("\n        - Unknown Compression Type 0x%02X/len %d", type, len);
            break;
        }
        // Appends one to eight data octets to the line just printed; longer options show only
        // their name. For example, 15 03 2C ends in "==> values: 0x2C". Type 0 is excluded because
        // its branch has already printed its own fields.
        if (type != 0 && len >= 3 && len <= 10) {
            t.add(" ==> values:");
            for (int i = 2; i < len; ++i)
                t.add(" 0x%02X", o.at(i));
        }
    });
}

// -------------------------------------------------------------------- CBCP

void cbcpDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    const int code = b.at(0);
    // CBCP has its own three codes, so it neither shares kNcpCodes nor uses ncpLine. The range
    // check below must stay ahead of the lookup.
    static const char* const names[] = {nullptr, "Callback Request", "Callback Response", "Callback Ack"};
    if (code < 1 || code > 3) return;
    t.add("\n  CBCP: id %2d, len %2d ==> %s", b.at(1), b.u16(2), names[code]);
    walkOptions(b.from(4), 2, [&](Bytes o, int len) {
        const int type = o.at(0);
        switch (type) {
        case 1:
            t.add("\n        - No callback");
            break;
        case 2:
            t.add("\n        - Callback to user specified #");
            break;
        case 3:
            t.add("\n        - Callback to pre-specified #");
            break;
        case 4:
            t.add("\n        - Callback to any of a list of #");
            break;
        default:
            t.add("\n        - Unknown CBCP Option 0x%02X", type);
            break;
        }
        // Leaves only the callback, so the walk goes on with the next option. A length of 2 means
        // there is neither a delay nor an address.
        if (len <= 2) return;
        t.add("\n          -- Callback delay %d", o.at(2));
        int pos = 3;
        // Each address is a type octet followed by a NUL-terminated string. For 02 08 05 01 31 32
        // 33 00, the delay is 5, the type at offset 3 is 1, the scan runs from 4 to 7, and "123"
        // is quoted.
        while (pos < len) {
            const int addrType = o.at(pos++);
            const int start = pos;
            // The length test also ends the string when its NUL is missing, so the scan cannot run
            // into the next option.
            while (pos < len && o.at(pos) != 0)
                ++pos;
            if (addrType == 1)
                t.add("\n          -- PSTN/ISDN Addr ==>");
            else
                t.add("\n          -- Addr Type 0x%02X ==>", addrType);
            t.addQuoted(o.p + start, pos - start);
            ++pos; // past the NUL
        }
    });
}

// -------------------------------------------------------------------- BACP

void bacpDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    const int code = b.at(0);
    if (code < 1 || code > 7) return;
    t.add("\n  BACP: id %2d, len %2d ==> %s", b.at(1), b.u16(2), kNcpCodes[code]);
    // Terminate and Code-Reject packets end with their packet line; only the Configure codes have
    // options.
    if (code > 4) return;
    walkOptions(b.from(4), 2, [&](Bytes o, int len) {
        // The length is part of the match, so a type 1 option of another length is reported as
        // unknown, together with its length.
        if (o.at(0) == 1 && len == 6)
            t.add("\n        - Favored Peer Magic # 0x%02X%02X%02X%02X", o.at(2), o.at(3), o.at(4), o.at(5));
        else
            t.add("\n        - Unknown BACP Option 0x%02X/len %d", o.at(0), len);
    });
}

// --------------------------------------------------------------------- BAP

void bapQuote(Bytes value, PppText& t) {
    int n = value.n;
    // Strips NUL padding from the end only; a NUL inside the value stays. Testing n first keeps an
    // empty value from being read at index -1, and a value of nothing but NULs comes out as ''.
    while (n > 0 && value.p[n - 1] == 0)
        --n;
    t.add("'");
    t.addRaw(value.p, n);
    t.add("'");
}

void bapDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    const int type = b.at(0), id = b.at(1), len = b.u16(2);
    const char* name = nullptr;
    // Types come in pairs that share a name, the odd one being the request and the even one the
    // response. Types outside 1 to 8 print nothing.
    switch (type) {
    case 1:
    case 2:
        name = "Call";
        break;
    case 3:
    case 4:
        name = "Callback";
        break;
    case 5:
    case 6:
        name = "Link-Drop-Query";
        break;
    case 7:
    case 8:
        name = "Call-Status";
        break;
    default:
        return;
    }
    Bytes opts;
    if (type & 1) {
        t.add("\n  BAP : id %2d, len %2d ==> %s-Request", id, len, name);
        opts = b.from(4);
    } else {
        t.add("\n  BAP : id %2d, len %2d ==> %s-Response", id, len, name);
        // A response has one more octet than a request, the response code at offset 4, so its
        // options start at 5 instead of 4. Codes above 3 add no suffix to the line.
        if (b.n > 4) {
            static const char* const codes[] = {"-Ack", "-Nak", "-Reject", "-Full-Nak"};
            if (b.at(4) < 4) t.add("%s", codes[b.at(4)]);
        }
        opts = b.from(5);
    }
    walkOptions(opts, 2, [&](Bytes o, int olen) {
        const int otype = o.at(0);
        switch (otype) {
        case 1:
            if (olen > 3) t.add("\n        - Link Type\n          -- Speed %d kBit/s", o.u16(2));
            if (olen > 4) {
                static const char* const bits[] = {
                    "\n          -- ISDN", "\n          -- X.25", "\n          -- Analog",
                    "\n          -- Switched Digital (non ISDN)", "\n          -- Data Over Voice"};
                // The octet is a bit mask, so several link types can be listed: 0x05 prints ISDN
                // and Analog. The upper three bits are ignored.
                for (int bit = 0; bit < 5; ++bit)
                    if (o.at(4) & (1 << bit)) t.add("%s", bits[bit]);
            }
            break;
        case 2:
            if (olen > 4) {
                t.add("\n        - Phone Delta");
                // Phone Delta holds nested sub-options with the same type and length layout.
                // Because o runs past this option, first(olen) must cut it before the inner walk,
                // or the options that follow would be taken for sub-options.
                walkOptions(o.first(olen).from(2), 2, [&](Bytes s, int slen) {
                    const char* label = nullptr;
                    switch (s.at(0)) {
                    case 1:
                        label = "\n          -- Unique Digits ...";
                        break;
                    case 2:
                        label = "\n          -- Subscriber Number ";
                        break;
                    case 3:
                        label = "\n          -- Phone Number Sub-Address ";
                        break;
                    default:
                        // Skips just this unknown sub-option; the inner walk continues with the
                        // next one.
                        return;
                    }
                    t.add("%s", label);
                    // The sub-option length includes its two header octets, so the value is slen -
                    // 2 long. Cutting it there keeps the following sub-option out of the quotes.
                    bapQuote(s.from(2).first(slen - 2), t);
                });
            }
            break;
        case 3:
            if (olen == 2) t.add("\n        - No Phone Number needed");
            break;
        case 4:
            t.add("\n        - Reason ");
            bapQuote(o.from(2).first(olen - 2), t);
            break;
        case 5:
            if (olen == 4) t.add("\n        - BAP Link Discriminator 0x%04X", o.u16(2));
            break;
        case 6:
            if (olen == 4) {
                // A status of 0 is reported as OK without looking at the action octet. Otherwise
                // any nonzero action means a retry: 06 04 11 01 prints status 0x11 with "Retry".
                if (o.at(2) == 0)
                    t.add("\n        - BAP Call Status OK");
                else
                    t.add("\n        - BAP Call Status 0x%02X - %s", o.at(2), o.at(3) ? "Retry" : "No Retry");
            }
            break;
        default:
            t.add("\n        - Unknown BAP Option 0x%02X/len %d", otype, olen);
            break;
        }
    });
}

} // namespace zorvath::ppp
