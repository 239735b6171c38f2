// PPP frames in binary trace records: frame recognition, dispatch by protocol
// number, LCP with its options and the shorthold messages in Discard-Request,
// PAP, SPAP, CHAP, the stub names of further link protocols, bridging names
// and the multilink fragment header. Passwords and CHAP values are never shown,
// neither in the decoded text nor in the hex dump under it.
#include "tools/trace/decode/ppp/ppp_text.h"
#include "tools/trace/decoders.h"
#include "tools/trace/text_out.h"

#include <algorithm>
#include <cstring>

namespace zorvath::ppp {

namespace {
// The marker is four characters, but sizeof counts its NUL as well, which is why put() always
// works with sizeof kCut - 1.
constexpr const char kCut[] = " ...";
}

// Appends while len_ stays at or below kSize - 1, so a terminating NUL fits. The first text that
// does not fit ends the buffer with the cut marker, and len_ is then exactly kSize - 1.
void PppText::put(const char* s, size_t n) {
    // Once the marker is written, later text is dropped, even a piece short enough to fit. The
    // marker therefore stays the last thing in the buffer.
    if (cut_) return;
    const size_t room = kSize - 1 - len_; // keep a terminating NUL
    if (n <= room) {
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
        buf_[len_] = 0;
        return;
    }
    // Cut: keep what fits before the marker, then the marker.
    const size_t keep = kSize - 1 - (sizeof kCut - 1);
    // Two cases: with space left before the marker's place, the start of the new text fills it.
    // Otherwise the stored text already reaches into the last four places, and len_ is set back so
    // that the marker overwrites its tail.
    if (len_ < keep) {
        size_t part = std::min(n, keep - len_);
        std::memcpy(buf_ + len_, s, part);
        len_ += part;
    } else {
        len_ = keep;
    }
    std::memcpy(buf_ + len_, kCut, sizeof kCut - 1);
    len_ += sizeof kCut - 1;
    buf_[len_] = 0;
    cut_ = true;
}

// Formats into a local line first, so one call adds at most 511 characters; longer output is
// shortened there without a marker.
void PppText::add(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had, not what it stored. Without the
    // limit, put() would read past the end of line.
    put(line, std::min(size_t(n), sizeof line - 1));
}

void PppText::addRaw(const uint8_t* p, int n) {
    // The test also keeps a negative count from turning into a huge size_t.
    if (n > 0) put(reinterpret_cast<const char*>(p), size_t(n));
}

void PppText::addPrintable(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) {
        char c = pppPrintable(p[i]);
        put(&c, 1);
    }
}

void PppText::addQuoted(const uint8_t* p, int n) {
    put(" '", 2);
    addPrintable(p, n);
    put("'", 1);
}

// Turns a pointer into the record into dump offsets by subtracting base_, so p must point into the
// same record the object was built on. Decoders work on slices of that record, which makes this
// hold at any nesting depth.
void PppText::markSecret(const uint8_t* p, int n) {
    if (!base_ || !p || n <= 0) return;
    long off = long(p - base_);
    // The range is clamped at both ends: to 0 below, and above to the record's own length and the
    // size of the map.
    for (long i = std::max(0L, off); i < off + n && i < count_ && i < long(kMaxBytes); ++i)
        secret_[i] = true;
}

namespace {

// A dump line: "\n  0x%04lx  ", the 16 places of hex bytes (a blank after
// each fourth), and the printable characters from place 63 on, 79 characters.
void hexDumpLineTo(TextOut& o, const uint8_t* bytes, int offset, int count, const bool* secret) {
    // A line holds at most 16 octets; a larger count is cut, and zero or less prints no line at
    // all, not even the offset.
    if (count <= 0) return;
    if (count > 16) count = 16;
    if (offset >= 0 && offset <= 0xFFFF) {
        // The head is 5 characters with the newline, 4 hex digits and 2 blanks, together 11. This
        // is why the rest of the line starts at place 11.
        o.text("\n  0x");
        o.hex(uint32_t(offset), 4);
        o.text("  ");
    } else {
        // An offset outside would widen the head: it is cut to its 11
        // characters (records never reach one).
        char head[24];
        int h = std::snprintf(head, sizeof head, "\n  0x%04lx  ", long(offset));
        o.put(head, size_t(std::min(h, 11)));
    }
    // The rest of the line from place 11 on.
    char line[79];
    // Blanks first: a short last line then keeps its printable characters at place 63, below those
    // of the full lines.
    std::memset(line, ' ', sizeof line);
    const char* hex = TextOut::kHexUpper;
    for (int i = 0; i < count; ++i) {
        // Three places per octet plus one extra blank after each group of four. Octet 5 lands at
        // 11 + 15 + 1 = 27, and octet 15 at 11 + 45 + 3 = 59, which leaves places 61 and 62 blank
        // before the characters.
        const int pos = 11 + 3 * i + i / 4;
        // The map is indexed by the offset in the record, not by the place in this line, so offset
        // must count from the same start as the map.
        const bool masked =
            secret && offset + i >= 0 && offset + i < int(PppText::kMaxBytes) && secret[offset + i];
        // Both columns are starred, since either one alone would give the octet away.
        if (masked) {
            line[pos] = '*';
            line[pos + 1] = '*';
            line[63 + i] = '*';
        } else {
            line[pos] = hex[bytes[i] >> 4];
            line[pos + 1] = hex[bytes[i] & 0xF];
            line[63 + i] = pppPrintable(bytes[i]);
        }
    }
    // The head has already been written, so the first 11 places of line are skipped; they only
    // keep the place numbers the same as in the finished line.
    o.put(line + 11, sizeof line - 11);
}

} // namespace

void hexDumpLineMasked(FILE* out, const uint8_t* bytes, int offset, int count, const bool* secret) {
    TextOut o(out);
    hexDumpLineTo(o, bytes, offset, count, secret);
}

// ---------------------------------------------------------------- dispatch

void pppProtocolName(Bytes b, PppText& t) {
    // 0x00xx: only multilink carries text; IP and the other data protocols add none.
    if (b.n >= 1 && b.at(0) == 0x3D) mlpppDecode(b.from(1), t);
}

// Takes the second octet of an 0x02xx protocol number. Other values add no text, and the frame
// then shows only in the dump.
void bpduName(uint8_t second, PppText& t) {
    switch (second) {
    case 0x01:
        t.add("\n  802.1d Hello Packets");
        break;
    case 0x03:
        t.add("\n  IBM Source Routing BPDU");
        break;
    case 0x05:
        t.add("\n  DEC LANBridge100 Spanning Tree");
        break;
    case 0x31:
        t.add("\n  Luxcom");
        break;
    case 0x33:
        t.add("\n  Sigma Network Systems");
        break;
    default:
        break;
    }
}

// Chooses by the first octet of the protocol number. It serves whole frames from pppDecode and
// also the rejected packet inside an LCP Protocol-Reject, so masking of passwords works there too.
void pppDispatch(Bytes b, PppText& t) {
    if (b.n < 1) return;
    switch (b.at(0)) {
    case 0x00:
        pppProtocolName(b.from(1), t);
        break;
    case 0x02:
        if (b.n >= 2) bpduName(b.at(1), t);
        break;
    case 0x80:
        pppNcpName(b.from(1), t);
        break;
    case 0xC0:
    case 0xC2:
    case 0xC4:
        // The slice is passed on whole, because pppLinkDecode needs both octets of the number. The
        // other branches drop the octet they have already used.
        pppLinkDecode(b, t);
        break;
    // Multilink with its protocol number compressed to one octet. The uncompressed form 0x00 0x3D
    // arrives at the same decoder through pppProtocolName.
    case 0x3D:
        mlpppDecode(b.from(1), t);
        break;
    default:
        break;
    }
}

// Gives only the name, and only if at least two octets follow the protocol number. The text goes
// through "%s" so that it is never read as a format.
void pppStubName(Bytes b, const char* text, PppText& t) {
    if (b.n >= 2) t.add("%s", text);
}

void pppLinkDecode(Bytes b, PppText& t) {
    if (b.n < 2) return;
    // Past the two protocol octets: each decoder below gets a slice that starts at the packet's
    // code octet.
    const Bytes pkt = b.from(2);
    switch (b.u16(0)) {
    case 0xC021:
        lcpDecode(pkt, t);
        break;
    case 0xC023:
        papDecode(pkt, t);
        break;
    case 0xC025:
        pppStubName(pkt, "\n  LQR : Link Quality Report", t);
        break;
    case 0xC027:
        spapDecode(pkt, t);
        break;
    case 0xC029:
        cbcpDecode(pkt, t);
        break;
    case 0xC02B:
        bacpDecode(pkt, t);
        break;
    case 0xC02D:
        bapDecode(pkt, t);
        break;
    case 0xC081:
        pppStubName(pkt, "\n  _CCP: Container Control Protocol", t);
        break;
    case 0xC223:
        chapDecode(pkt, t);
        break;
    case 0xC26F:
        pppStubName(pkt, "\n  SBAP: Stampede Bridging Authorization Protocol", t);
        break;
    case 0xC281:
        pppStubName(pkt, "\n  PpAP: Proprietary Authentication Protocol", t);
        break;
    case 0xC481:
        pppStubName(pkt, "\n  PNAP: Proprietary Node ID Authentication Protocol", t);
        break;
    default:
        break;
    }
}

// --------------------------------------------------------------------- LCP

void lcpDecode(Bytes b, PppText& t) {
    if (!packetFits(b)) return;
    const int id = b.at(1), len = b.u16(2);
    const Bytes data = b.from(4);
    static const char* const names[] = {nullptr,
                                        "Configure-Request",
                                        "Configure-Ack",
                                        "Configure-Nak",
                                        "Configure-Reject",
                                        "Terminate-Request",
                                        "Terminate-Ack",
                                        nullptr,
                                        nullptr,
                                        "Echo-Request",
                                        "Echo-Reply",
                                        nullptr,
                                        "Identification (LCP)",
                                        "Time-Remaining (LCP)",
                                        "Reset-Request (CCP)",
                                        "Reset-Reply (CCP)"};
    const int code = b.at(0);
    switch (code) {
    case 7:
        t.add("\n LCP  : id %2d, len %2d ==> Code-Reject", id, len);
        // The rejected packet is itself an LCP packet, so it is decoded by the same function. Each
        // level starts four octets further on.
        lcpDecode(data, t);
        return;
    case 8:
        t.add("\n LCP  : id %2d, len %2d ==> Protocol-Reject", id, len);
        // The data of a Protocol-Reject begins with the rejected protocol number, which is just
        // what pppDispatch expects.
        pppDispatch(data, t);
        return;
    case 11:
        // The whole packet is passed, not data, because eshpDecode reads the id and length again
        // and counts its offsets from the code octet.
        eshpDecode(b, t);
        return;
    default:
        break;
    }
    if (code < 1 || code > 15 || !names[code]) return;
    t.add("\n  LCP : id %2d, len %2d ==> %s", id, len, names[code]);
    // Codes 1 to 4, the Configure packets, carry an option list. For the other named codes the
    // line above is all the text there is.
    if (code >= 1 && code <= 4) lcpOptions(data, t);
}

void lcpOptions(Bytes b, PppText& t) {
    int pos = 0;
    while (b.n - pos >= 2) {
        const Bytes o = b.from(pos); // the option and the frame after it
        const int type = o.at(0), len = o.at(1);
        // The length octet counts the type and itself, so 2 is the smallest valid value. A length
        // of 0 would leave pos standing still and loop forever; one beyond the octets present ends
        // the walk.
        if (len < 2 || len > o.n) break;
        switch (type) {
        case 1:
            t.add("\n        - Maximum-Receive-Unit %d", o.u16(2));
            break;
        case 2:
            if (len == 6)
                t.add("\n        - Async-CC-Map 0x%08X", o.u32(2));
            else
                t.add("\n        - Async-CC-Map illegal");
            break;
        case 3:
            lcpAuthOption(o, t);
            break;
        case 4:
            // Length 4 is the protocol number alone; length 8 adds a four-octet period. The period
            // is in hundredths of a second, so 500 becomes 5000 ms.
            if (len == 4)
                t.add("\n        - Quality-Protocol 0x%04X", o.u16(2));
            else if (len == 8)
                t.add("\n        - Quality-Protocol 0x%04X - Period %ld ms", o.u16(2),
                      long(int32_t(o.u32(4) * 10u)));
            break;
        case 5:
            t.add("\n        - Magic-Number 0x%02X%02X%02X%02X", o.at(2), o.at(3), o.at(4), o.at(5));
            break;
        case 7:
            t.add("\n        - Protocol-Field-Compression");
            break;
        case 8:
            t.add("\n        - Addr-and-Control-Field-Compression");
            break;
        case 9:
            t.add("\n        - FCS-Alternatives ==> %s FCS",
                  o.at(2) == 1 ? "Null" : (o.at(2) == 2 ? "CCITT 16-Bit" : "CCITT 32-Bit"));
            break;
        case 10:
            t.add("\n        - Self-Describing-Pad");
            break;
        case 11:
            t.add("\n        - Numbered-Mode");
            break;
        case 12:
            t.add("\n        - Multi-Link-Procedure");
            break;
        case 13: {
            t.add("\n        - Callback ==> ");
            // The message follows type, length and operation octet: an option of length 8 has 5
            // message octets. With length 2 or 3 the count is 0, and the min keeps the pointer
            // from passing the end of the slice.
            const Bytes msg{o.p + std::min(3, o.n), len > 3 ? len - 3 : 0};
            switch (o.at(2)) {
            case 0:
                t.add("Location determined by user authentication");
                break;
            case 1:
                t.add("Dialing string = ");
                t.addRaw(msg.p, msg.n);
                break;
            case 2:
                t.add("Location Identifier = ");
                t.addRaw(msg.p, msg.n);
                break;
            case 3:
                t.add("E.164 Number");
                break;
            case 4:
                t.add("X.500 distinguished name");
                break;
            case 6:
                t.add("Location is determined during CBCP negotiation");
                break;
            default:
                break;
            }
            break;
        }
        case 14:
            t.add("\n        - Connect-Time");
            break;
        case 15:
            t.add("\n        - Compound-Frames");
            break;
        case 16:
            t.add("\n        - Nominal-Data-Encapsulation");
            break;
        case 17:
            t.add("\n        - Multilink-MRRU %d", o.u16(2));
            break;
        case 18:
            t.add("\n        - Multilink-Short-Sequence-Number-Header-Format");
            break;
        case 19:
            t.add("\n        - Multilink-Endpoint-Discriminator");
            switch (o.at(2)) {
            case 0:
                t.add("\n          -- Null Class");
                break;
            case 1:
                t.add("\n          -- Locally Assigned Address");
                break;
            case 2:
                t.add("\n          -- IP-Address %d.%d.%d.%d", o.at(3), o.at(4), o.at(5), o.at(6));
                break;
            case 3:
                t.add("\n          -- IEEE 802.1 MAC Addr %02X.%02X.%02X.%02X.%02X.%02X", o.at(3), o.at(4),
                      o.at(5), o.at(6), o.at(7), o.at(8));
                break;
            case 4:
                t.add("\n          -- PPP Magic-Number Block");
                break;
            case 5:
                t.add("\n          -- Public Switched Network Directory Number");
                break;
            default:
                break;
            }
            break;
        case 20:
            t.add("\n        - Proprietary                [ORV]");
            break;
        case 21:
            t.add("\n        - DCE-Identifier       [TELMASONE]");
            break;
        case 23:
            if (len == 4) t.add("\n        - BAP Link Discriminator 0x%04X", o.u16(2));
            break;
        default:
            t.add("\n        - Unknown Option 0x%X, len %d", type, len);
            break;
        }
        // Since len is at least 2 and at most o.n, each round moves forward and pos never passes
        // b.n.
        pos += len;
    }
}

// Takes the slice from the option's type octet on. The protocol number is at offset 2 and
// protocol-specific data at offset 4, so an option without such data has length 4.
void lcpAuthOption(Bytes o, PppText& t) {
    const int len = o.at(1);
    switch (o.u16(2)) {
    case 0xC023:
        if (len == 4) t.add("\n        - Authentication-Protocol ==> PAP");
        break;
    case 0xC027: {
        t.add("\n        - Authentication-Protocol ==> SPAP");
        // Number of SPAP data octets after the protocol number. Fields are listed from the last to
        // the first, each only if k reaches it: k = 2 prints padding and encryption, k = 4 the
        // version as well.
        const int k = len - 4;
        const Bytes d = o.from(4).first(k > 0 ? k : 0);
        if (k >= 5)
            t.add("\n          -- Capability Bitmask 0x%08X",
                  uint32_t(d.at(4)) << 24 | uint32_t(d.at(5)) << 16 | uint32_t(d.at(6)) << 8 | d.at(7));
        if (k >= 4) t.add("\n          -- SPAP Version 0x%02X%02X", d.at(2), d.at(3));
        if (k >= 2) t.add("\n          -- Padding %d", d.at(1));
        if (k >= 1) t.add("\n          -- Encryption 0x%02X", d.at(0));
        break;
    }
    case 0xC223:
        // Length 5 is the four octets before it plus one algorithm octet, where 5 stands for MD5.
        // Another algorithm is shown by its number.
        if (len == 5) {
            if (o.at(4) == 5)
                t.add("\n        - Authentication-Protocol ==> CHAP-MD5");
            else
                t.add("\n        - Authentication-Protocol ==> CHAP-%d", o.at(4));
        }
        break;
    case 0xC281:
        t.add("\n        - Proprietary Authentication Protocol");
        break;
    default:
        t.add("\n        - Authentication-Protocol ==> 0x%04X", o.u16(2));
        break;
    }
}

// Shorthold messages travel inside LCP Discard-Request. A packet counts as one only with at least
// 48 octets, 0xAB 0xAB at offsets 8 and 9, and a message number from 1 to 7; otherwise it is
// reported as a plain Discard-Request.
void eshpDecode(Bytes b, PppText& t) {
    static const char* const names[] = {nullptr,          "Shorthold-Request", "Shorthold-Ack",
                                        "Resume-Request", "Resume-Ack",        "Shorthold-Reject",
                                        "Resume-Reject",  "Resume-Reconnect"};
    const int id = b.at(1), len = b.u16(2);
    // Read before the length is tested, so this relies on at() accepting an index past the end of
    // b.
    const int msg = b.at(10);
    if (b.n >= 48 && b.at(8) == 0xAB && b.at(9) == 0xAB && msg >= 1 && msg <= 7) {
        t.add("\n  ESHP: id %2d, len %2d ==> %s", id, len, names[msg]);
        t.add("\n      - Magic 0x%02X%02X%02X%02X", b.at(4), b.at(5), b.at(6), b.at(7));
        return;
    }
    t.add("\n  LCP : id %2d, len %2d ==> Discard-Request", id, len);
}

// ---------------------------------------------------------- authentication

void papDecode(Bytes b, PppText& t) {
    const int code = b.at(0);
    // The password is masked in the dump whether or not the packet decodes.
    if (code == 1 && b.n >= 6) {
        // Layout after the four-octet header: peer length, peer id, password length, password.
        // With a peer id of 3 octets the password length is at 8 and the password starts at 9.
        // Both lengths are limited to the octets present.
        const int peerLen = std::min<int>(b.at(4), b.n - 5);
        const int pwLenAt = 5 + peerLen;
        if (pwLenAt < b.n) t.markSecret(b.p + pwLenAt + 1, std::min<int>(b.at(pwLenAt), b.n - pwLenAt - 1));
    }
    if (!packetFits(b)) return;
    const int id = b.at(1), len = b.u16(2);
    switch (code) {
    case 1: {
        t.add("\n  PAP : id %2d, len %2d ==> Authenticate-Req", id, len);
        if (b.n < 6) return;
        const int peerLen = std::min<int>(b.at(4), b.n - 5);
        t.add("\n      - Peer-Id : ");
        t.addPrintable(b.p + 5, peerLen);
        t.add("\n      - Password: ");
        const int pwLenAt = 5 + peerLen;
        const int pwLen = pwLenAt < b.n ? std::min<int>(b.at(pwLenAt), b.n - pwLenAt - 1) : 0;
        // One star for each password octet present; the octets themselves never enter the text.
        for (int i = 0; i < pwLen; ++i)
            t.add("*");
        return;
    }
    case 2:
    case 3: {
        t.add("\n  PAP : id %2d, len %2d ==> %s", id, len,
              code == 2 ? "Authenticate-Ack" : "Authenticate-Nak");
        if (b.n < 6) return;
        t.add("\n      - ");
        // If the packet length is exactly header, length octet and message, octet 4 is a message
        // length: len 12 with octet 4 equal to 7. Otherwise octet 4 is taken as the first
        // character of the message.
        if (len == b.at(4) + 5)
            t.addPrintable(b.p + 5, b.at(4));
        else
            t.addPrintable(b.p + 4, b.n - 4);
        return;
    }
    default:
        return;
    }
}

namespace {
// Walks SPAP attributes by the option rule; with `cut`, an attribute running
// past the bytes present is walked as far as they go.
template <class F> void spapWalk(Bytes attrs, F f, bool cut = false) {
    int pos = 0;
    while (attrs.n - pos >= 2) {
        const Bytes a = attrs.from(pos);
        const int len = a.at(1);
        // A length below 2 ends the walk in both modes, as it could not move pos forward. With
        // cut, an overlong attribute is still handed over, and adding its len then ends the loop.
        if (len < 2 || (len > a.n && !cut)) break;
        // f gets the slice from the attribute's type octet on and a length that includes the two
        // header octets, so the value is alen - 2 octets from a.p + 2.
        f(a, std::min(len, a.n));
        pos += len;
    }
}
} // namespace

void spapDecode(Bytes b, PppText& t) {
    // Password attributes of Authenticate-Req and Change Password are masked in
    // the dump whether or not the packet decodes; a packet cut short by the
    // record masks what is present of them.
    if (b.n >= 4 && (b.at(0) == 6 || b.at(0) == 7))
        spapWalk(
            b.first(b.u16(2)).from(4),
            [&](Bytes a, int alen) {
                if (a.at(0) == 2) t.markSecret(a.p + 2, alen - 2);
            },
            true);
    // From here on the packet must be complete by its own length field. This comes after the
    // masking, so a packet cut short prints no text but has its password octets starred.
    if (b.n < 4 || b.n < b.u16(2)) return;
    const int code = b.at(0), id = b.at(1), len = b.u16(2);
    // Attributes lie within the length field; bytes after it are accepted and ignored.
    const Bytes attrs = b.first(len).from(4);
    const char* name = nullptr;
    switch (code) {
    case 2:
        name = "Authenticate-Ack";
        break;
    case 3:
        name = "Authenticate-Callback";
        break;
    case 4:
        name = "Authenticate-Nak";
        break;
    case 5:
        name = "Request-Authentication";
        break;
    case 6:
        name = "Authenticate-Req";
        break;
    case 7:
        name = "Change Password";
        break;
    case 8:
        name = "Alert";
        break;
    case 9:
        name = "Alert-Ack";
        break;
    case 14:
        name = "Dialog-Request";
        break;
    case 15:
        name = "Dialog-Response";
        break;
    default:
        return;
    }
    t.add("\n  SPAP: id %2d, len %2d ==> %s", id, len, name);
    // Attributes are listed for codes 6, 14 and 15 only. Change Password shows just its name,
    // while its password attributes are masked in the dump.
    if (code == 6) {
        spapWalk(attrs, [&](Bytes a, int alen) {
            switch (a.at(0)) {
            case 1:
                t.add("\n      - Username: ");
                t.addPrintable(a.p + 2, alen - 2);
                break;
            case 2:
                t.add("\n      - Password: ");
                for (int i = 2; i < alen; ++i)
                    t.add("*");
                break;
            case 7:
                t.add("\n      - Resuming Virtual Connection");
                break;
            case 11:
                t.add("\n      - Capability Bitmask 0x%02X%02X", a.at(2), a.at(3));
                break;
            default:
                break;
            }
        });
    } else if (code == 14 || code == 15) {
        spapWalk(attrs, [&](Bytes a, int alen) {
            // Only attributes with at least five value octets are printed.
            if (alen > 6) {
                t.add("\n      - ");
                t.addPrintable(a.p + 2, alen - 2);
            }
        });
    }
}

// Challenge and Response hold a value size at offset 4, the value from offset 5, and then a name
// up to the packet length. Only the name is put in the text.
void chapDecode(Bytes b, PppText& t) {
    const int code = b.at(0);
    // Challenge and response values are masked in the dump like passwords.
    if ((code == 1 || code == 2) && b.n >= 5) t.markSecret(b.p + 5, std::min<int>(b.at(4), b.n - 5));
    if (!packetFits(b)) return;
    const int id = b.at(1), len = b.u16(2);
    switch (code) {
    case 1:
    case 2: {
        t.add("\n  CHAP: id %2d, len %2d ==> %s", id, len, code == 1 ? "Challenge" : "Response");
        const int vs = b.at(4);
        // True only if at least one name octet follows the value. With len 26 and a 16-octet
        // value, the name starts at 21 and has 26 - 5 - 16 = 5 octets.
        if (len >= 7 && vs + 5 < len) {
            t.add(" - '");
            t.addPrintable(b.p + 5 + vs, len - 5 - vs);
            t.add("'");
        }
        return;
    }
    case 3:
    case 4:
        t.add("\n  CHAP: id %2d, len %2d ==> %s", id, len, code == 3 ? "Success" : "Failure");
        if (b.n > 4) {
            t.add(" - '");
            t.addPrintable(b.p + 4, b.n - 4);
            t.add("'");
        }
        return;
    default:
        return;
    }
}

// --------------------------------------------------------------- multilink

void mlpppDecode(Bytes b, PppText& t) {
    if (b.n < 4) return;
    long seq;
    Bytes data;
    // A non-zero second octet is taken as the short header with a 12-bit sequence number: 0xC1
    // 0x23 gives 0x123, or 291. Zero is taken as the long header, where it is the top octet of a
    // 24-bit number, so the next two octets hold the value: 0xC0 0x00 0x01 0x05 gives 261.
    if (b.at(1) != 0) {
        seq = long(((b.at(0) << 8) & 0xFFF) | b.at(1));
        data = b.from(2);
    } else {
        seq = long(b.at(2) << 8 | b.at(3));
        data = b.from(4);
    }
    if (data.n < 4) return;
    const uint8_t first = data.at(0);
    if (first == 0x80) {
        // The length counts the multilink header and the fragment data, without the 0x3D octet.
        t.add("\nML_PPP: id %2ld, len %2ld", seq, long(b.n));
        pppNcpName(data.from(1), t);
    } else if (first == 0xC0 || first == 0xC2 || first == 0xC4) {
        t.add("\nML_PPP: id %2ld, len %2ld", seq, long(b.n));
        pppLinkDecode(data, t);
    }
}

namespace {

// The size in the header may be larger than the data area of an entry, so everything that reads
// the data uses this limited value. The printed byte count is still the one from the header.
int recordSize(const DebugEntry* e) {
    return std::min<int>(e->hdr.size, int(dbgrec::kMaxData));
}

void dumpAll(TextOut& o, const uint8_t* data, int size, const bool* secret) {
    // The data pointer moves along with off, but the map is passed from its start, because it is
    // indexed by record offset. A size of 20 gives a line of 16 and a line of 4.
    for (int off = 0; off < size; off += 16)
        hexDumpLineTo(o, data + off, off, std::min(16, size - off), secret);
}

} // namespace

} // namespace zorvath::ppp

using namespace zorvath::ppp;

void hexDumpLine(FILE* out, const uint8_t* bytes, int offset, int count) {
    hexDumpLineMasked(out, bytes, offset, count, nullptr);
}

// Prints the byte count and the dump without looking at any protocol; with no map, no octet is
// starred.
void rawDecode(FILE* out, const DebugEntry* entry) {
    const int size = recordSize(entry);
    TextOut o(out);
    o.dec(entry->hdr.size);
    o.text(" bytes");
    dumpAll(o, entry->data, size, nullptr);
    o.put('\n');
}

// Decodes into a text buffer first and writes afterwards. The order matters: the decoders fill the
// secret map that the dump reads, so dispatch has to be finished before dumpAll runs.
void pppDecode(FILE* out, const DebugEntry* entry) {
    const int size = recordSize(entry);
    const Bytes rec{entry->data, size};
    // Built on the start of the whole record, not on the slice after the address octets, so that
    // marked offsets match those of the dump.
    PppText text(entry->data, size);
    Bytes f = rec;
    // Skips the address and control octets 0xFF 0x03 in plain or escaped form. In asynchronous
    // framing 0x7D announces an octet XORed with 0x20, so 0x03 may appear as 0x7D 0x23 and 0xFF as
    // 0x7D 0xDF. A frame without them is taken as it stands.
    if (f.n >= 2 && f.at(0) == 0xFF && f.at(1) == 0x03)
        f = f.from(2);
    else if (f.n >= 3 && f.at(0) == 0xFF && f.at(1) == 0x7D && f.at(2) == 0x23)
        f = f.from(3);
    else if (f.n >= 4 && f.at(0) == 0x7D && f.at(1) == 0xDF && f.at(2) == 0x7D && f.at(3) == 0x23)
        f = f.from(4);
    // In a two-octet PPP protocol number the first octet is even and the second odd, so their
    // lowest bits differ: 0xC0 ^ 0x21 = 0xE1, which is odd. Records that fail this test, or have
    // fewer than four octets left, get the dump without decoded text.
    if (f.n >= 4 && ((f.at(0) ^ f.at(1)) & 1)) pppDispatch(f, text);
    TextOut o(out);
    o.dec(entry->hdr.size);
    o.text(" bytes");
    o.put(text.data(), text.size());
    dumpAll(o, entry->data, size, text.secretMap());
    o.put('\n');
}
