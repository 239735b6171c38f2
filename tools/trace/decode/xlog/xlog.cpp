// Adapter log decoder: the adapters' own event log (B- and D-channel data,
// layer events, signalling messages, register dumps) and the active-adapter
// layer's request / return-code / indication records, one line per entry.
#include "tools/trace/decode/xlog/xlog.h"

#include "tools/trace/decoders.h"
#include "records/le_bytes.h"

#include <cstdarg>
#include <cstring>

namespace {

// Outlives a single entry: xlogFragment collects the pieces of a split message here until the last
// one arrives. Because of this and the register dump below, the output depends on the entries
// decoded before. Entries must therefore be fed in log order, and two logs must not be decoded in
// turns or in parallel without xlogResetState between them.
XlogPending xlogPending;
// Filled by two entries of 20 words each: part 1 goes to words 0 to 19 and part 2 to words 20 to
// 39.
uint32_t xlogRegisterDump[40];
// Shared line buffer of the eye, audio, return-code and XDI printers. Each of them has to clear
// its first byte before use, because appendf continues behind the text it finds.
char g_scratch[kXlogScratchSize];
DebugEntry g_embedded; // multi-entry records hand their embedded entry on in this
// Separate from g_embedded because an embedded CAPI entry is copied from there into this one; with
// a single object the memcpy in xlogDecode would have the same source and target.
DebugEntry g_capiEntry;

using le::rd16;
using le::rd32;
inline unsigned lo(unsigned w) { return w & 0xFF; }
inline unsigned hi(unsigned w) { return (w >> 8) & 0xFF; }

// The code word and the four words of an entry (the decoder's work buffer
// always holds all five, zero-filled behind a short entry).
XlogEntry entryWords(const uint8_t* w) {
    // The values are given in the order in which XlogEntry declares its fields. The offsets follow
    // the struct by themselves when it changes, but this order has to be kept by hand.
    return XlogEntry{rd16(w + offsetof(XlogEntry, code)), rd16(w + offsetof(XlogEntry, w1)),
                     rd16(w + offsetof(XlogEntry, w2)), rd16(w + offsetof(XlogEntry, w3)),
                     rd16(w + offsetof(XlogEntry, w4))};
}

// Appends formatted text to a bounded buffer; output that does not fit is cut.
void appendf(char* text, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* text, size_t cap, const char* fmt, ...) {
    // The text must already end in a NUL, since its length is the place where writing goes on.
    size_t used = std::strlen(text);
    // Stops when only the terminator still fits. With a cap of 8 and seven characters in place, 7
    // + 1 >= 8 holds and the text stays as it is. It also keeps cap - used from wrapping round
    // below.
    if (used + 1 >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text + used, cap - used, fmt, ap);
    va_end(ap);
}

// Indexed by the link-layer code itself. xlogEventDecode lets only 1 to 13 through, so slot 0 just
// keeps the numbering straight.
const char* const kLinkLayerNames[14] = {"",        "LL_UDATA",  "LL_ESTABLISH", "LL_RELEASE", "LL_DATA",
                                         "LL_LOCAL", "LL_REMOTE", "",             "LL_TEST",    "LL_MDATA",
                                         "LL_BUDATA", "",         "LL_XID",       "LL_XID_R"};

// Read only through networkName, which limits the index to 1 to 13.
const char* const kNetworkNames[14] = {"",       "N-MDATA", "N-CONNECT", "N-CONNECT ACK", "N-DISC",
                                       "N-DISC ACK", "N-RESET", "N-RESET ACK", "N-DATA",      "N-EDATA",
                                       "N-UDATA", "N-BDATA", "N-DATA ACK", "N-EDATA ACK"};

const char* const kL1StateNames[11] = {"SYNC_LOST", "SYNC_GAINED", "L1_DOWN", "L1_UP",  "ACTIVATION_REQ", "PS1_DOWN",
                                       "PS1_UP",    "L1_FC1",      "L1_FC2",  "L1_FC3", "L1_FC4"};

// State numbers are those of Q.931 and have gaps. The callers treat 25 as the last state of the
// table and print larger numbers themselves.
const char* callStateName(unsigned i) {
    switch (i) {
    case 0: return "Null state";
    case 1: return "Call initiated";
    case 2: return "Overlap sending";
    case 3: return "Outgoing call proceeding";
    case 4: return "Call delivered";
    case 6: return "Call present";
    case 7: return "Call received";
    case 8: return "Connect request";
    case 9: return "Incoming call proceeding";
    case 10: return "Active";
    case 11: return "Disconnect request";
    case 12: return "Disconnect indication";
    case 15: return "Suspend request";
    case 17: return "Resume request";
    case 19: return "Release request";
    case 25: return "Overlap receiving";
    default: return "";
    }
}

// The argument is a call state, not a timer number: it selects the timer that runs in that state.
// State 1, "Call initiated", gives T303 and state 19, "Release request", gives T308. The cases
// must stay in step with callStateName.
const char* timerName(unsigned i) {
    switch (i) {
    case 1: return "T303";
    case 8: return "T313";
    case 10: return "T309";
    case 11: return "T305";
    case 15: return "T319";
    case 17: return "T318";
    case 19: return "T308";
    case 25: return "T302";
    default: return "";
    }
}

// Network-layer name of a code; the flag bits 0x10..0x40 do not change it.
const char* networkName(unsigned n) {
    // Subtracting 1 before the mask makes code 0 wrap to 15, which is rejected like 14 and 15.
    // Code 0x48 gives 0x47 & 15 = 7 and so slot 8, N-DATA, the same as code 8. The callers must
    // test special codes such as 15 or 255 themselves, since they give nullptr here.
    unsigned i = (n - 1) & 15;
    return i > 12 ? nullptr : kNetworkNames[i + 1];
}

// May return buf, so the result has to be used before buf is written again. The ids passed in are
// single bytes, for which three bytes of buf are enough.
const char* entityIdName(unsigned id, char* buf, size_t cap) {
    switch (id) {
    case 0: return "DSIG_ID";
    case 32: return "NL_ID";
    case 96: return "BLLC_ID";
    case 128: return "TASK_ID";
    case 160: return "TIMER_ID";
    case 192: return "TEL_ID";
    case 224: return "MAN_ID";
    default: std::snprintf(buf, cap, "%02x", id); return buf;
    }
}

// A nullptr tells xlogCapi11 to print the number instead.
const char* capi11CommandName(unsigned cmd) {
    switch (cmd) {
    case 0x01: return "RESET_B3";
    case 0x02: return "CONNECT";
    case 0x03: return "CONNECT_ACTIVE";
    case 0x04: return "DISCONNECT";
    case 0x05: return "LISTEN";
    case 0x06: return "GET_PARMS";
    case 0x07: return "INFO";
    case 0x08: return "DATA";
    case 0x09: return "CONNECT_INFO";
    case 0x40: return "SELECT_B2";
    case 0x80: return "SELECT_B3";
    case 0x81: return "LISTEN_B3";
    case 0x82: return "CONNECT_B3";
    case 0x83: return "CONNECT_B3_ACTIVE";
    case 0x84: return "DISCONNECT_B3";
    case 0x85: return "GET_B3_PARMS";
    case 0x86: return "DATA_B3";
    case 0x87: return "HANDSET";
    default: return nullptr;
    }
}

const char* const kCapi11SubNames[4] = {"REQ", "CON", "IND", "RES"};

// Channel from the high byte of a code word: negative channels print as '-'
// followed by ~c, so 0xFF shows as -0.
void printChannel(FILE* out, const char* fmtPos, const char* fmtNeg, unsigned channelByte) {
    // The sign extension makes 0x80 to 0xFF negative. Both formats are used as they come, so each
    // must contain exactly one conversion for an int.
    int c = int8_t(channelByte);
    if (c >= 0)
        std::fprintf(out, fmtPos, c);
    else
        std::fprintf(out, fmtNeg, ~c);
}

// Expects a channel that is already sign-extended, unlike printChannel. The byte 0x81 arrives as
// -127 and prints as B-126. The declared length is shown as logged, even when it is negative.
void printBChannelHead(FILE* out, int channel, char dir, int declared) {
    if (channel >= 0)
        std::fprintf(out, "B%d-%c(%03d) ", channel, dir, declared);
    else
        std::fprintf(out, "B-%d-%c(%03d) ", ~channel, dir, declared);
}

void hexDumpBlock(FILE* out, const uint8_t* bytes, int count) {
    // The last argument is the number of bytes still left, not the length of the line: 40 bytes
    // give three calls with 40, 24 and 8. A count of zero prints nothing.
    for (int off = 0; off < count; off += 16) hexDumpLine(out, bytes + off, off, count - off);
}

// ---- signalling messages ----------------------------------------------------

void xlogSigMessage(FILE* out) {
    const XlogPending& p = xlogPending;
    // Bytes behind p.collected may be left over from an earlier message, so the kind is built only
    // from bytes that belong to this one: a word, a single byte, or 0 if there is none.
    unsigned kind = p.collected >= 2 ? rd16(p.buffer) : (p.collected == 1 ? p.buffer[0] : 0);
    // Length without the 4-byte header. It goes negative for a shorter message, so it is signed
    // and may be used as a length only inside the check for more than 4 bytes below.
    int m = int(p.collected) - 4;
    switch (kind) {
    case 0: std::fprintf(out, "SIG-x(%03i)", m); break;
    case 16:
    case 19: std::fprintf(out, "SIG-R(%03i)", m); break;
    case 32: std::fprintf(out, "SIG-X(%03i)", m); break;
    default: std::fprintf(out, "SIG-EVENT %04X", kind); break;
    }
    if (p.collected > 4) {
        for (unsigned i = 4; i < p.collected; ++i) std::fprintf(out, " %02X", p.buffer[i]);
        std::fprintf(out, "\n");
        // A message of no more than its 4 header bytes holds no Q.931 octet;
        // the printer is only called when there is at least one.
        if (kind == 0 || kind == 16 || kind == 19 || kind == 32) q931Print(out, p.buffer + 4, m);
    }
}

void xlogCallFailed(FILE* out, unsigned k) {
    const XlogPending& p = xlogPending;
    // The high byte of the event word is the call state in which the call failed.
    unsigned state = hi(k);
    if (state <= 25)
        std::fprintf(out, "EVENT: Call failed in State '%s'\n", callStateName(state));
    else // beyond the call-state table: the number itself
        std::fprintf(out, "EVENT: Call failed in State '%u'\n", state);
    unsigned kind = p.collected >= 2 ? rd16(p.buffer) : (p.collected == 1 ? p.buffer[0] : 0);
    // For these kinds the failed call's message follows the 4-byte header and is decoded like a
    // signalling message. The other two kinds carry no message, only a reason.
    if (kind == 0 || kind == 16 || kind == 32) {
        if (p.collected > 4) q931Print(out, p.buffer + 4, int(p.collected) - 4);
    } else if (kind == 0xFF00) {
        // The timer is found from the call state, because the entry does not name it. The 21
        // blanks indent this second line, as the first one has already ended with a line break.
        if (state <= 25)
            std::fprintf(out, "%21sSignaling Timeout %s", "", timerName(state));
        else
            std::fprintf(out, "%21sSignaling Timeout %u", "", state);
    } else if (kind == 0xFFFF) {
        std::fprintf(out, "%21sLink disconnected", "");
        // The reason byte comes right behind the header, so it exists only from the fifth
        // collected byte on.
        if (p.collected > 4) {
            switch (p.buffer[4]) {
            case 8: std::fprintf(out, ", Layer-1 error (cable or NT)"); break;
            case 9: std::fprintf(out, ", Layer-2 error"); break;
            case 10: std::fprintf(out, ", TEI error"); break;
            default: break;
            }
        }
    }
}

void xlogSpidEvent(FILE* out, unsigned k) {
    const XlogPending& p = xlogPending;
    switch (hi(k)) {
    case 1: std::fprintf(out, "EVENT: SPID rejected"); break;
    case 2: std::fprintf(out, "EVENT: SPID accepted"); break;
    case 3: std::fprintf(out, "EVENT: Timeout, resend SPID"); break;
    case 4: std::fprintf(out, "EVENT: Layer-2 failed, resend SPID"); break;
    case 5: std::fprintf(out, "EVENT: Call attempt on inactive SPID"); break;
    default: break;
    }
    // Byte 0 is the SPID's length; it never reaches past the collected bytes.
    unsigned len = p.collected ? p.buffer[0] : 0;
    // With 5 bytes collected and a length byte of 20, len becomes 4, the bytes that follow the
    // length byte. Testing p.collected first keeps the subtraction from going below zero.
    if (p.collected && len > unsigned(p.collected) - 1) len = unsigned(p.collected) - 1;
    std::fprintf(out, " '");
    for (unsigned i = 0; i < len; ++i) std::fputc(p.buffer[1 + i], out);
    std::fprintf(out, "'");
}

void xlogFragment(FILE* out, const uint8_t* w) {
    XlogPending& p = xlogPending;
    // A fragment has the code word, a kind word, its data length and then the data from offset 6.
    // In the code word the low byte is the event, bit 0x100 marks a continuation, and the bits
    // above it tell messages apart.
    unsigned cw = rd16(w);
    unsigned event = lo(cw);
    unsigned kind = rd16(w + 2);
    unsigned fragLen = rd16(w + 4);
    // A continuation must repeat the last code word with bit 0x100 set. After a first fragment
    // 0x0215 the next ones must be 0x0315; 0x0515 belongs to another message and is refused.
    if ((cw & 0x100) && cw != (p.code | 0x100u)) {
        // A continuation that does not belong to the pending message.
        std::fprintf(out, "MORE");
        // Keeps only the event byte, so the remaining pieces of the refused message do not match
        // either: 0x0515 is compared with 0x0115. This lasts until a new first fragment sets the
        // code again.
        p.code = uint16_t(event);
        p.collected = 0;
        return;
    }
    // A code word without message bits, such as 0x0015, does not clear the buffer, so its data is
    // added to what is already pending.
    if (!(cw & 0x100) && (cw >> 9) != 0) p.collected = 0; // a new message
    // The sum may reach the limit exactly: 900 + 100 bytes are kept, 901 + 100 are dropped. This
    // check must stay in front of the memcpy, as fragLen comes straight from the log and can be up
    // to 65535.
    if (size_t(p.collected) + fragLen > kXlogPendingSize) {
        // The reassembly buffer holds 1000 bytes; a longer message cannot be
        // shown whole, so it is dropped with a marker rather than cut.
        std::fprintf(out, "SIG-FRAGMENT(%03u) message exceeds %u bytes, dropped", fragLen,
                     unsigned(kXlogPendingSize));
        p.code = uint16_t(event);
        p.collected = 0;
        return;
    }
    // fragLen <= 1000, so offset 6 + fragLen stays inside the work buffer.
    std::memcpy(p.buffer + p.collected, w + 6, fragLen);
    p.collected = uint16_t(p.collected + fragLen);
    // A kind of 0 means that more pieces follow. The code word is stored so that the next
    // continuation can be compared with it, and the collected bytes stay; only the last piece has
    // a kind other than 0 and starts the output.
    if (kind == 0) {
        std::fprintf(out, "MORE");
        p.code = uint16_t(cw);
        return;
    }
    // Event 21 carries signalling messages and 22 call events. The low byte of the kind selects
    // the printer, while its high byte is passed on as the call state or SPID result.
    if (event == 21) {
        if (lo(kind) == 1)
            xlogSigMessage(out);
        else {
            std::fprintf(out, "MSG%04X -", kind);
            for (unsigned i = 0; i < p.collected; ++i) std::fprintf(out, " %02X", p.buffer[i]);
        }
    } else {
        if (lo(kind) == 1)
            xlogCallFailed(out, kind);
        else if (lo(kind) == 2)
            xlogSpidEvent(out, kind);
        else {
            std::fprintf(out, "EVENT%04X -", kind);
            for (unsigned i = 0; i < p.collected; ++i) std::fprintf(out, " %02X", p.buffer[i]);
        }
    }
    // Cleared only after printing, because the printers read the message from p.buffer and take
    // its length from p.collected.
    p.code = uint16_t(cw);
    p.collected = 0;
}

// ---- other event lines --------------------------------------------------------

void xlogEye(FILE* out, const uint8_t* w) {
    unsigned count = rd16(w + 2);
    g_scratch[0] = 0;
    // 51 words of 5 characters fill the scratch line exactly and are shown
    // whole; a longer entry shows 50 words and a marker in their place.
    constexpr unsigned kLineWords = 51;
    // An odd byte count is rounded up to a whole word. A count of 102 gives 51 words, all shown;
    // 103 gives 52, so 50 words and " cont" are printed. The marker is five characters long like a
    // word, so both cases need the same 255 characters plus terminator.
    const unsigned words = (count + 1) / 2; // the words at offsets 4, 6, ... below 4 + count
    const unsigned shown = words <= kLineWords ? words : kLineWords - 1;
    for (unsigned i = 0; i < shown; ++i) appendf(g_scratch, sizeof g_scratch, " %04X", rd16(w + 4 + 2 * i));
    if (shown < words) appendf(g_scratch, sizeof g_scratch, " cont");
    int c = int8_t(w[1]);
    if (c >= 0)
        std::fprintf(out, "[*,%d] EYE%s", c, g_scratch);
    else
        std::fprintf(out, "[*,-%d] EYE%s", ~c, g_scratch);
}

uint8_t reverseBits(uint8_t b) {
    // Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x16 becomes 0x68.
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r = uint8_t(r | (0x80u >> i));
    return r;
}

void xlogAudio(FILE* out, const uint8_t* w) {
    unsigned d = rd16(w + 2);
    int c = int8_t(w[1]);
    printChannel(out, "Audio%d", "Audio-%d", w[1]);
    // Prints the length as logged, before it is limited, so the number may be larger than the
    // count of bytes shown below.
    std::fprintf(out, " (%03u)", d);
    // Samples start at offset 4; pairs may read one byte past an odd count,
    // so the count is held to the even bound of the work buffer.
    if (d > kXlogWorkSize - 4) d = kXlogWorkSize - 4;
    // Each line holds 20 bytes, that is ten words. The number in front is the byte offset into the
    // samples.
    for (unsigned off = 0; off < d; off += 20) {
        unsigned n = d - off < 20 ? d - off : 20;
        std::fprintf(out, "\n  (%04u) - ", off);
        g_scratch[0] = 0;
        for (unsigned i = 0; i < n; i += 2) {
            const uint8_t* b = w + 4 + off + i;
            // Both the bytes of a pair and the bits in each byte are reversed, which turns round
            // the bit order of the whole 16-bit word. The bytes 01 02 print as 4080.
            appendf(g_scratch, sizeof g_scratch, " %02X%02X", reverseBits(b[1]), reverseBits(b[0]));
        }
        if (c >= 0)
            std::fprintf(out, "[*,%d] SAMPLE[]%s", c, g_scratch);
        else
            std::fprintf(out, "[*,-%d] SAMPLE[]%s", ~c, g_scratch);
    }
}

// Codes and names are those of the MIPS exception field. The texts are padded to one width.
const char* exceptionText(unsigned code) {
    switch (code) {
    case 0: return "interrupt                  ";
    case 1: return "TLB mod  /IBOUND           ";
    case 2: return "TLB load /DBOUND           ";
    case 3: return "TLB store                  ";
    case 4: return "Address error load         ";
    case 5: return "Address error store        ";
    case 6: return "Instruction load bus error ";
    case 7: return "Data load/store bus error  ";
    case 8: return "Syscall                    ";
    case 9: return "Breakpoint                 ";
    case 10: return "Coprocessor unusable       ";
    case 11: return "Reverd instruction         ";
    case 12: return "Overflow                   ";
    case 23: return "WATCH                      ";
    default: return "Unknown Code               ";
    }
}

// The order is that of the words in the dump, so a name may not be moved on its own. There are 38
// names for 40 words; of the last two, xlogRegisterDumpEvent prints only word 39, as the exception
// class.
const char* const kRegisterNames[38] = {"sr", "cr", "epc", "vadr", "zero", "at", "v0", "v1", "a0", "a1",
                                        "a2", "a3", "t0",  "t1",   "t2",   "t3", "t4", "t5", "t6", "t7",
                                        "s0", "s1", "s2",  "s3",   "s4",   "s5", "s6", "s7", "t8", "t9",
                                        "k0", "k1", "gp",  "sp",   "s8",   "ra", "mdlo", "mdhi"};

void xlogRegisterDumpEvent(FILE* out, const uint8_t* w) {
    // Any high byte other than 0 counts as part 2.
    bool part1 = hi(rd16(w)) == 0;
    uint32_t* dump = xlogRegisterDump + (part1 ? 0 : 20);
    for (int i = 0; i < 20; ++i) dump[i] = rd32(w + 2 + 4 * i);
    if (part1) {
        std::fprintf(out, "Register Dump part #1 received.");
        return;
    }
    // Part 2 starts the output, so part 1 has to be decoded before it: words 0 to 19 are printed
    // as they were last stored, or as zeros after xlogResetState.
    std::fprintf(out, "Register Dump part #2 received, printing now:\n");
    std::fprintf(out, "CPU Exception Class: %04x Code:", unsigned(xlogRegisterDump[39] & 0xFFFF));
    // Word 1 is the cr register, and its bits 2 to 6 hold the exception code. A value of 0x28
    // gives 10, "Coprocessor unusable".
    std::fprintf(out, "%s\n", exceptionText((xlogRegisterDump[1] >> 2) & 0x1F));
    for (int i = 0; i < 38; ++i) {
        std::fprintf(out, "%-4s= %08lx", kRegisterNames[i], static_cast<unsigned long>(xlogRegisterDump[i]));
        // Four registers go on a line. The last index, 37, is not at the end of a full row and
        // needs its own test to get a line break.
        std::fputs((i % 4 == 3 || i == 37) ? "\n" : "\t", out);
    }
}

void xlogCapi11(FILE* out, const uint8_t* w) {
    // The CAPI message starts here and not at offset 0; its length word counts the 8-byte header
    // as well: length, application, command, subcommand and message number.
    unsigned total = rd16(w + 2);
    unsigned appl = rd16(w + 4);
    unsigned cmd = w[6], sub = w[7];
    unsigned msgNo = rd16(w + 8);
    std::fprintf(out, rd16(w) == 130 ? "CAPI11_PUT(%03u) " : "CAPI11_GET(%03u) ", total);
    std::fprintf(out, "APPL %04x ", appl);
    std::fprintf(out, "%04x:", msgNo);
    if (const char* name = capi11CommandName(cmd))
        std::fprintf(out, "%s ", name);
    else
        std::fprintf(out, "CMD(%x) ", cmd);
    if (sub < 4)
        std::fprintf(out, "%s", kCapi11SubNames[sub]);
    else
        std::fprintf(out, "SUB(%x)", sub);
    std::fprintf(out, "\n%46s", "");
    // The message starts at offset 2; its length is held to the work buffer.
    if (total > kXlogWorkSize - 2) total = kXlogWorkSize - 2;
    // Starts behind the header, at w[10]. A total of 12 prints the four bytes w[10] to w[13], and
    // a total of 8 or less prints none.
    for (unsigned i = 8; i < total; ++i) std::fprintf(out, " %02X", w[2 + i]);
}

void xlogNetInd(FILE* out, const uint8_t* w) {
    unsigned w1 = rd16(w + 2), w2 = rd16(w + 4);
    unsigned ind = lo(w1), id = lo(w2), ch = hi(w1), br = hi(w2);
    // Code 15 is tested here because networkName has no name for it and its meaning depends on the
    // direction: N-CDATA in an indication, N-XON in a request.
    const char* name = ind == 15 ? "N-CDATA" : networkName(ind);
    if (name)
        std::fprintf(out, "[%02x] %s IND Id:%02x, Ch:%02x", br, name, id, ch);
    else
        std::fprintf(out, "[%02x] N-UNKNOWN NS IND(%02x) Id:%02x, Ch:%02x", br, ind, id, ch);
}

void xlogNetReq(FILE* out, const uint8_t* w) {
    unsigned w1 = rd16(w + 2), w2 = rd16(w + 4);
    unsigned req = lo(w1), id = lo(w2), ch = hi(w1), br = hi(w2);
    // 0x20 is the id of the network-layer entity itself, not of an assigned instance, so the
    // request is shown as an assign whatever its code is.
    if (id == 0x20) {
        std::fprintf(out, "[%02x] %s REQ Id:%s, Ch:%02x", br, "N-ASSIGN", "NL_ID", ch);
        return;
    }
    // networkName returns nullptr for 255, 15 and 254, so without these tests they would be
    // printed as unknown.
    const char* name = req == 255   ? "N-REMOVE"
                       : req == 15  ? "N-XON"
                       : req == 254 ? "N-UREMOVE"
                                    : networkName(req);
    if (name)
        std::fprintf(out, "[%02x] %s REQ Id:%02x, Ch:%02x", br, name, id, ch);
    else
        std::fprintf(out, "[%02x] N-UNKNOWN NS REQ(%02x) Id:%02x, Ch:%02x", br, req, id, ch);
}

void xlogNetRc(FILE* out, const uint8_t* w) {
    unsigned w1 = rd16(w + 2), w2 = rd16(w + 4);
    // idiRcName appends to its buffer, so the line is put together in g_scratch and written in one
    // go.
    g_scratch[0] = 0;
    appendf(g_scratch, sizeof g_scratch, "[%02x] N-RC=", hi(w2));
    idiRcName(lo(w1), g_scratch, sizeof g_scratch);
    if (lo(w2) == 0x3F)
        appendf(g_scratch, sizeof g_scratch, " Id:%s, Ch:%02x", "NL_ID+GL_ERR_ID", hi(w1));
    else
        appendf(g_scratch, sizeof g_scratch, " Id:%02x, Ch:%02x", lo(w2), hi(w1));
    std::fprintf(out, "%s", g_scratch);
}

// Appends like the idi...Name functions, so that xlogXdi can use them all in the same way.
void xdiNlName(unsigned code, char* text, size_t cap) {
    if (const char* name = networkName(code))
        appendf(text, cap, "%s", name);
    else
        appendf(text, cap, "N-UNKNOWN NS(%02x)", code);
}

void xlogXdi(FILE* out, const uint8_t* w) {
    const XlogEntry e = entryWords(w);
    unsigned code = lo(e.code);
    // The request, return-code and indication records share one layout but do not use each field:
    // info is the callback type in a return code and a count in an indication, and state matters
    // only in an indication.
    unsigned adapter = lo(e.w1), seq = hi(e.w1), id = lo(e.w2), ch = hi(e.w2), value = lo(e.w3),
             kind = hi(e.w3), info = lo(e.w4), state = hi(e.w4);
    char idBuf[8];
    char* s = g_scratch;
    const size_t cap = sizeof g_scratch;
    s[0] = 0;
    appendf(s, cap, "XDI[%02x] ", seq);
    if (code == XDI_TRACE_REQ) {
        // The kinds are the entity ids known to entityIdName: 0 for signalling, 32 for the network
        // layer and 224 for management. An id equal to the kind addresses the entity itself, hence
        // the assign for signalling id 0.
        if (kind == 0) {
            if (id == 0)
                appendf(s, cap, "S-ASSIGN");
            else
                idiSigReqName(value, s, cap, true);
        } else if (kind == 32) {
            // Unlike in xlogNetReq, the code must be 1 as well; other requests to id 32 go on to
            // the tests below.
            if (value == 1 && id == 32)
                appendf(s, cap, "N-ASSIGN");
            else if (value == 255)
                appendf(s, cap, "N-REMOVE");
            else if (value == 15)
                appendf(s, cap, "N-XON");
            else if (value == 254)
                appendf(s, cap, "N-UREMOVE");
            else
                xdiNlName(value, s, cap);
        } else if (kind == 224) {
            idiManReqName(value, s, cap, true);
        } else {
            appendf(s, cap, "?-(%02x)", value);
        }
        appendf(s, cap, " REQ Id:%s, Ch:%02x, A(%02x)", entityIdName(id, idBuf, sizeof idBuf), ch, adapter);
    } else if (code == XDI_TRACE_RC) {
        appendf(s, cap, "%s", kind == 0 ? "S-" : kind == 32 ? "N-" : kind == 224 ? "MAN-" : "");
        appendf(s, cap, "RC=");
        if (value == 253)
            appendf(s, cap, "READY_INT");
        else
            idiRcName(value, s, cap);
        // These ids are the entity id with its low five bits set: 32 + 31 = 63, 0 + 31 = 31 and
        // 224 + 31 = 255. They stand for errors of the entity as a whole and not for one instance.
        const char* special = id == 63 ? "NL_ID+GL_ERR_ID" : id == 31 ? "DSIG_ID+GL_ERR_ID" : id == 255 ? "MAN_ID+GL_ERR_ID" : nullptr;
        if (special)
            appendf(s, cap, " Id:%s, Ch:%02x", special, ch);
        else
            appendf(s, cap, " Id:%02x, Ch:%02x", id, ch);
        switch (info) { // callback type
        case 0: appendf(s, cap, " DELIVERY"); break;
        case 1: appendf(s, cap, " CALLBACK"); break;
        case 2: appendf(s, cap, " ASSIGN"); break;
        default: break;
        }
        appendf(s, cap, " A(%02x)", adapter);
    } else {
        if (kind == 0) {
            idiSigReqName(value, s, cap, false);
        } else if (kind == 32) {
            if (value == 15)
                appendf(s, cap, "N-CDATA");
            else
                xdiNlName(value, s, cap);
        } else if (kind == 224) {
            idiManReqName(value, s, cap, false);
        } else {
            appendf(s, cap, "?-(%02x)", value);
        }
        appendf(s, cap, " IND Id:%s, Ch:%02x ", entityIdName(id, idBuf, sizeof idBuf), ch);
        switch (state) {
        case 0: appendf(s, cap, "DELIVERY"); break;
        case 1: appendf(s, cap, "RNR=%d", int(info)); break;
        case 2: appendf(s, cap, "RNum=0"); break;
        case 3: appendf(s, cap, "COMPLETE"); break;
        default: break;
        }
        appendf(s, cap, " A(%02x)", adapter);
    }
    std::fprintf(out, "%s", s);
}

} // namespace

// Gives access to the live state, not to a copy, so changes made through it affect the next
// fragment.
XlogPending& xlogPendingState() {
    return xlogPending;
}
uint32_t* xlogRegisterDumpState() {
    return xlogRegisterDump;
}
// Call this before another log is decoded, or its first fragments and register dumps may be mixed
// with remains of the previous one. The scratch buffer and the entry buffers need no reset, as
// they are written anew before each use.
void xlogResetState() {
    std::memset(&xlogPending, 0, sizeof xlogPending);
    std::memset(xlogRegisterDump, 0, sizeof xlogRegisterDump);
}

void xlogDataBytes(FILE* out, const uint8_t* bytes, unsigned count) {
    // The count comes from the entry and may be larger than the data really logged. Bytes behind a
    // short entry then appear as the zeros with which xlogDecode fills the work buffer.
    unsigned n = count > unsigned(kXlogMaxEventBytes) ? unsigned(kXlogMaxEventBytes) : count;
    for (unsigned i = 0; i < n; ++i) std::fprintf(out, " %02X", bytes[i]);
    if (count > unsigned(kXlogMaxEventBytes)) std::fprintf(out, " cont");
}

// Appends the name of a return code to text, which must hold a terminated string already.
void idiRcName(unsigned code, char* text, size_t cap) {
    code &= 0xFF;
    if (code >= 0xF0) {
        switch (code) {
        case 0xFC: appendf(text, cap, "OK_FC"); return;
        case 0xFD: appendf(text, cap, "READY_INT"); return;
        case 0xFE: appendf(text, cap, "TIMER_INT"); return;
        case 0xFF: appendf(text, cap, "OK"); return;
        default: appendf(text, cap, "%02x", code); return;
        }
    }
    if (code == 0xEF) {
        appendf(text, cap, "ASSIGN_OK");
        return;
    }
    if (code == 0xE0) {
        appendf(text, cap, "ASSIGN_RC");
    } else if (code >= 0x20) {
        appendf(text, cap, "%02x", code);
        return;
    }
    // Only the codes 0 to 0x1F and 0xE0 get this far. Code 3 appends " | WRONG_ID", while 0xE0 has
    // ASSIGN_RC in front and no error bits, so it gives "ASSIGN_RC | e0".
    appendf(text, cap, " | ");
    switch (code & 0x1F) {
    case 1: appendf(text, cap, "UNKNOWN_COMMAND"); break;
    case 2: appendf(text, cap, "WRONG_COMMAND"); break;
    case 3: appendf(text, cap, "WRONG_ID"); break;
    case 4: appendf(text, cap, "WRONG_CH"); break;
    case 5: appendf(text, cap, "UNKNOWN_IE"); break;
    case 6: appendf(text, cap, "WRONG_IE"); break;
    case 7: appendf(text, cap, "OUT_OF_RESOURCES"); break;
    case 16: appendf(text, cap, "N_FLOW_CONTROL"); break;
    default: appendf(text, cap, "%02x", code); break;
    }
}

// The direction changes the name only for the codes 1, 2, 10 and 13. Code 2, for example, is
// S-LISTEN_REQ as a request and S-CALL_IND as an indication.
void idiSigReqName(unsigned code, char* text, size_t cap, bool request) {
    const char* name = nullptr;
    switch (code & 0xFF) {
    case 1: name = request ? "CALL_REQ" : "CALL_CON"; break;
    case 2: name = request ? "LISTEN_REQ" : "CALL_IND"; break;
    case 3: name = "HANGUP"; break;
    case 4: name = "SUSPEND"; break;
    case 5: name = "RESUME"; break;
    case 6: name = "SUSPEND_REJ"; break;
    case 8: name = "USER_DATA"; break;
    case 9: name = "CONGESTION"; break;
    case 10: name = request ? "INDICATE_REQ" : "INDICATE_IND"; break;
    case 11: name = "CALL_RES"; break;
    case 12: name = "CALL_ALERT"; break;
    case 13: name = request ? "INFO_REQ" : "INFO_IND"; break;
    case 14: name = "REJECT"; break;
    case 15: name = "RESOURCES"; break;
    case 16: name = "TEL_CTRL"; break;
    case 17: name = "STATUS_REQ"; break;
    case 18: name = "FAC_REG_REQ"; break;
    case 19: name = "FAC_REG_ACK"; break;
    case 20: name = "FAC_REG_REJ"; break;
    case 21: name = "CALL_COMPLETE"; break;
    case 25: name = "FACILITY_REQ"; break;
    case 26: name = "FACILITY_IND"; break;
    case 29: name = "SIG_CTRL"; break;
    case 30: name = "DSP_CTRL"; break;
    case 31: name = "LAW_REQ"; break;
    case 41: name = "S_SERVICE"; break;
    case 42: name = "S_SERVICE_REJ"; break;
    case 43: name = "S_SUPPORTED"; break;
    case 44: name = "STATUS_ENQ"; break;
    case 48: name = "SSEXT_REQ"; break;
    case 49: name = "SSEXT_IND"; break;
    case 65: name = "VSWITCH_REQ"; break;
    case 66: name = "VSWITCH_IND"; break;
    case 67: name = "MWI_POLL"; break;
    case 68: name = "CALL_PEND_NOTIFY"; break;
    case 254: name = "UREMOVE"; break;
    case 255: name = "REMOVE"; break;
    default: break;
    }
    if (name)
        appendf(text, cap, "S-%s", name);
    else
        appendf(text, cap, "S-UNKNOWN(%02x)", code & 0xFF);
}

void idiManReqName(unsigned code, char* text, size_t cap, bool request) {
    const char* name = nullptr;
    code &= 0xFF;
    // Here the two directions have separate lists, because the same number means something else in
    // each: 3 is MAN_WRITE as a request and MAN_EVENT_IND as an indication.
    if (request) {
        switch (code) {
        case 1: name = "ASSIGN"; break;
        case 2: name = "MAN_READ"; break;
        case 3: name = "MAN_WRITE"; break;
        case 4: name = "MAN_EXECUTE"; break;
        case 5: name = "MAN_EVENT_ON"; break;
        case 6: name = "MAN_EVENT_OFF"; break;
        case 7: name = "MAN_LOCK"; break;
        case 8: name = "MAN_UNLOCK"; break;
        case 254: name = "UREMOVE"; break;
        case 255: name = "REMOVE"; break;
        default: break;
        }
    } else {
        switch (code) {
        case 1: name = "MAN_MDATA"; break;
        case 2: name = "MAN_INFO_IND"; break;
        case 3: name = "MAN_EVENT_IND"; break;
        case 4: name = "MAN_TRACE_IND"; break;
        case 9: name = "MAN_COMBI_IND"; break;
        default: break;
        }
    }
    if (name)
        appendf(text, cap, "M-%s", name);
    else
        appendf(text, cap, "M-UNKNOWN(%02x)", code);
}

// Expects the zero-filled work buffer and not the raw record, because the printers read words at
// fixed offsets without knowing how long the entry was. The low byte of the code word selects the
// printer and the high byte is the channel in those that have one.
void xlogEventDecode(FILE* out, const uint8_t* w) {
    const XlogEntry e = entryWords(w);
    unsigned code = lo(e.code);
    unsigned ch = hi(e.code);
    unsigned w1 = e.w1, w2 = e.w2;
    switch (code) {
    case 1:
    case 2:
        printChannel(out, code == 1 ? "B%d-X" : "B%d-R", code == 1 ? "B-%d-X" : "B-%d-R", ch);
        std::fprintf(out, "(%03u)", w1);
        xlogDataBytes(out, w + 4, w1);
        break;
    case 3:
        std::fprintf(out, "D-X(%03u)", w1);
        xlogDataBytes(out, w + 4, w1);
        break;
    case 4:
        std::fprintf(out, "D-R(%03u)", w1);
        xlogDataBytes(out, w + 4, w1);
        break;
    case 5:
        // This layout differs from the plain data events: w1 is the event code, the length is in
        // w2 and the data starts one word later, at offset 6. Code 8 is built the same way.
        std::fprintf(out, "SIG-EVENT(%03u)%04X -", w2, w1);
        xlogDataBytes(out, w + 6, w2);
        break;
    case 6:
    case 7:
        if (w1 >= 1 && w1 <= 13)
            std::fprintf(out, "%s %s", kLinkLayerNames[w1], code == 6 ? "IND" : "REQ");
        else
            std::fprintf(out, "UNKNOWN LL %s", code == 6 ? "IND" : "REQ");
        break;
    case 8:
        std::fprintf(out, "DEBUG%04X -", w1);
        xlogDataBytes(out, w + 6, w2);
        break;
    case 9: {
        char text[3] = {char(lo(w1)), char(hi(w1)), 0};
        if (!text[0]) text[1] = 0;
        std::fprintf(out, "MDL-ERROR(%s)", text);
        break;
    }
    case 10: std::fprintf(out, "UTASK->PC(%02X)", w1); break;
    case 11: std::fprintf(out, "PC->UTASK(%02X)", w1); break;
    case 12:
        std::fprintf(out, "X-X(%03u)", w1);
        xlogDataBytes(out, w + 4, w1);
        break;
    case 13:
        std::fprintf(out, "X-R(%03u)", w1);
        xlogDataBytes(out, w + 4, w1);
        break;
    case 14: xlogNetInd(out, w); break;
    case 15: xlogNetReq(out, w); break;
    // The text is printed up to its first NUL, which the zero fill supplies when a short entry has
    // none. The same holds for code 24, whose text starts at offset 2.
    case 16: std::fprintf(out, "TASK %02u: %s", w1, reinterpret_cast<const char*>(w + 6)); break;
    case 18: std::fprintf(out, "IO-REQ %02x", w1); break;
    case 19: std::fprintf(out, "IO-CON %02x", w1); break;
    case 20:
        if (w1 < 11)
            std::fprintf(out, "%s", kL1StateNames[w1]);
        else
            std::fprintf(out, "UNKNOWN L1 STATE (0x%04x)", w1);
        break;
    case 21:
    case 22: xlogFragment(out, w); break;
    case 23: xlogEye(out, w); break;
    case 24: std::fprintf(out, "%s", reinterpret_cast<const char*>(w + 2)); break;
    case 25: xlogAudio(out, w); break;
    case 50:
        xlogRegisterDumpEvent(out, w);
        break;
    case 130:
    case 131: xlogCapi11(out, w); break;
    case 201: xlogNetRc(out, w); break;
    case 202: std::fprintf(out, "[%02x] N-RNR Id:%02x, Ch:%02x", hi(w2), lo(w2), hi(w1)); break;
    case XDI_TRACE_REQ:
    case XDI_TRACE_RC:
    case XDI_TRACE_IND:
        xlogXdi(out, w);
        break;
    default: break;
    }
    // Ends the line for all cases, so the printers above leave out the final line break. A code
    // without a case gives just an empty line.
    std::fprintf(out, "\n");
}

void xlogDecode(FILE* out, const DebugEntry* entry, int compact) {
    size_t n = entry->hdr.size;
    if (n > dbgrec::kMaxData) n = dbgrec::kMaxData; // never past the record's own data
    const uint8_t* d = entry->data;
    if (n == 0) {
        std::fprintf(out, "- malformed empty xlog format\n");
        return;
    }
    if (n == 1) {
        std::fprintf(out, "- malformed xlog format: 0x%02X\n", d[0]);
        return;
    }
    if (n == 2) {
        std::fprintf(out, "- malformed xlog format: 0x%02X 0x%02X\n", d[0], d[1]);
        return;
    }
    // The first byte is the low byte of the code word. B-channel data, raw dumps and CAPI messages
    // are picked out here; the rest goes to xlogEventDecode.
    unsigned e = d[0];
    // A B-channel entry of only 3 bytes has no complete length word. It is passed on to
    // xlogEventDecode, where the missing byte reads as zero.
    if ((e == 1 || e == 2) && n >= 4) {
        int channel = int8_t(d[1]);
        int declared = int16_t(rd16(d + 2));
        printBChannelHead(out, channel, e == 1 ? 'X' : 'R', declared);
        // Unsigned on purpose: a negative declared length is larger than any size.
        unsigned present = unsigned(n - 4);
        // Shows the smaller of declared and present length. A declared length of -1 turns into
        // 4294967295, so the bytes really present decide.
        unsigned shown = unsigned(declared) < present ? unsigned(declared) : present;
        if (shown == 0) {
            std::fprintf(out, " 0 bytes\n");
            return;
        }
        if (shown > unsigned(kXlogMaxBBytes)) shown = kXlogMaxBBytes;
        if (compact) {
            for (unsigned i = 0; i < shown; ++i) std::fprintf(out, "%02X ", d[4 + i]);
            // The marker appears both when the display limit cut the data and when the record
            // holds fewer bytes than declared.
            if (shown < unsigned(declared)) std::fprintf(out, "cont");
            std::fprintf(out, "\n");
        } else {
            std::fprintf(out, "%u bytes", shown);
            hexDumpBlock(out, d + 4, int(shown));
            std::fprintf(out, "\n");
        }
        return;
    }
    if (e == 0) {
        // Entries of code 0 are dumped whole, including the code word itself.
        std::fprintf(out, "%d bytes", int(n));
        hexDumpBlock(out, d, int(n));
        std::fprintf(out, "\n");
        return;
    }
    size_t copy = n < kXlogCopyMax ? n : kXlogCopyMax;
    if (e == 128 || e == 129) {
        DebugEntry& c = g_capiEntry;
        c.hdr = entry->hdr;
        // The size has to match the bytes copied, since the copy may be shorter than the original
        // record. The rest of the data is zeroed so that nothing of the previous CAPI entry
        // remains.
        c.hdr.size = uint16_t(copy);
        std::memcpy(c.data, d, copy);
        std::memset(c.data + copy, 0, sizeof c.data - copy);
        capiDecode(out, &c);
        return;
    }
    static uint8_t work[kXlogWorkSize];
    std::memcpy(work, d, copy);
    // The buffer is static and keeps its contents between calls, so the rest must be cleared each
    // time. The printers rely on these zeros for missing words and text ends.
    std::memset(work + copy, 0, sizeof work - copy);
    xlogEventDecode(out, work);
}

// Reads a code word and a time stamp, prints the time as a prefix and then handles the rest as
// text or as an ordinary entry through xlogDecode.
void multiXlogDecode(FILE* out, const DebugEntry* entry) {
    size_t n = entry->hdr.size;
    if (n > dbgrec::kMaxData) n = dbgrec::kMaxData;
    const uint8_t* d = entry->data;
    if (n < sizeof(MultiXlogEntry)) {
        // Too short for the code word and the time stamp.
        std::fprintf(out, "- malformed multi xlog format:");
        for (size_t i = 0; i < n; ++i) std::fprintf(out, " 0x%02X", d[i]);
        std::fprintf(out, "\n");
        return;
    }
    const MultiXlogEntry h{rd16(d + offsetof(MultiXlogEntry, code)),
                           rd16(d + offsetof(MultiXlogEntry, stampHigh)),
                           rd16(d + offsetof(MultiXlogEntry, stampLow))};
    const size_t at = sizeof(MultiXlogEntry);
    // The stamp is in milliseconds with the high word first, and is printed as hours, seconds
    // within the hour and milliseconds: 3725042 becomes 1:0125:042.
    unsigned long t = (unsigned long)h.stampHigh << 16 | h.stampLow;
    unsigned sub = h.code & 0xFF, proc = h.code >> 8;
    if (proc)
        std::fprintf(out, "%lu:%04ld:%03ld - P(%d) ", t / 3600000, long((t / 1000) % 3600), long(t % 1000),
                     int(proc));
    else
        std::fprintf(out, "%lu:%04ld:%03ld - ", t / 3600000, long((t / 1000) % 3600), long(t % 1000));
    if (sub == kMultiXlogText) {
        const char* text = reinterpret_cast<const char*>(d + at);
        // The text may fill the record without a terminator, so strnlen keeps the length within
        // the remaining n - at bytes. An entry without text prints an empty line behind the time.
        std::fprintf(out, "%.*s\n", int(strnlen(text, n - at)), text);
    } else if (sub == kMultiXlogEmbedded) {
        DebugEntry& e = g_embedded;
        e.hdr = entry->hdr;
        // The size must shrink by the header just removed, or xlogDecode would count bytes that
        // are not part of the embedded entry.
        e.hdr.size = uint16_t(n - at);
        std::memcpy(e.data, d + at, n - at);
        // Compact mode keeps B-channel data on the same line as the time stamp.
        xlogDecode(out, &e, 1);
    } else {
        std::fprintf(out, "unknown message type 0x%02x\n", sub);
    }
}
