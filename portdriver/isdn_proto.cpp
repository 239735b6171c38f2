// Protocols of the ISDN layer: the protocol descriptors, the speed and rate
// tables, the B-channel element, the call request and network assign
// elements, and the reading of an offered call.
#include "portdriver/isdn.h"

#include "portdriver/trace.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The last member of each row is a counted block: its first octet gives the number of octets after
// it, and the next one picks the branch in isdnBuildCai. In the six-octet rows the last two octets
// are a frame length, low octet first, so 0, 0x08 stands for 2048 until the channel sets its own.
// Lookup is by code and takes the first match, so a code must not appear twice.
const ProtocolDesc kProtocols[] = {
    {"HDLC", PROT_HDLC, 0, 0, 3, 2, 4, {1, 0x05}},
    {"X75", PROT_X75, 0, 0, 1, 1, 4, {1, 0x05}},
    {"MODEM", PROT_MODEMS, 0, kFeatModem, 3, 2, 4, {6, 0x12, 0, 0, 0, 0, 0x08}},
    {"MODEM", PROT_MODEM, 0, kFeatModem, 3, 2, 4, {6, 0x11, 0, 0, 0, 0, 0x08}},
    {"V110", PROT_V110S, 0, kFeatV110, 3, 2, 4, {2, 0x0C, 0x05}},
    {"V110", PROT_V110A, 0, kFeatV110, 3, 2, 4, {6, 0x0D, 0x05, 0, 0, 0, 0x08}},
    {"XPARENT", PROT_XPARENT, 0, 0, 3, 2, 4, {6, 0x09, 0, 0, 0, 0, 0x08}},
    {"V120", PROT_V120, 0, kFeatV120, 8, 8, 4, {1, 0x05}},
    {"BTX", PROT_BTX, 0, 0, 1, 1, 3, {1, 0x05}},
    {"FAX", PROT_FAX, 0, kFeatFax, 3, 2, 6, {6, 0x10, 0, 0, 0, 0, 0x08}},
    {"EXT", PROT_EXT, 0, 0, 0, 0, 0, {1, 0x06}},
    {"X25 DTE", PROT_X25, 0, 0, 1, 1, 5, {1, 0x05}},
    {"SDLC", PROT_SDLC, 0, 0, 4, 4, 4, {1, 0x05}},
    {"DTMF", PROT_DTMF, 0, 0, 3, 2, 4, {6, 0x16, 0, 0, 0, 0, 0x08}},
};

// Pairs of speed code and bit rate. Several rates occur under two codes (1200 under 2 and 17,
// 64000 under 10 and 45), so the table can be read from code to rate but not back.
const uint32_t kSpeeds[64][2] = {
    {1, 14400},  {2, 1200},   {3, 2400},   {4, 4800},   {5, 9600},   {6, 19200},  {7, 38000},  {8, 48000},
    {9, 56000},  {10, 64000}, {11, 65536}, {12, 75},    {13, 110},   {14, 150},   {15, 300},   {16, 600},
    {17, 1200},  {18, 2400},  {19, 4800},  {20, 7200},  {21, 9600},  {22, 12000}, {23, 14400}, {24, 16800},
    {25, 19200}, {26, 21600}, {27, 24000}, {28, 26400}, {29, 28800}, {30, 31200}, {31, 33600}, {32, 36000},
    {33, 38400}, {34, 40800}, {35, 43200}, {36, 45600}, {37, 48000}, {38, 50400}, {39, 52800}, {40, 55200},
    {41, 56000}, {42, 57600}, {43, 60000}, {44, 62400}, {45, 64000}, {46, 28000}, {47, 29333}, {48, 30666},
    {49, 32000}, {50, 33333}, {51, 34666}, {52, 37333}, {53, 38666}, {54, 40000}, {55, 41333}, {56, 42666},
    {57, 44000}, {58, 45333}, {59, 46666}, {60, 49333}, {61, 50666}, {62, 52000}, {63, 53333}, {64, 54666},
};

// V.110 user rates (layer-1 octet 5a): speed code and intermediate-rate bits.
struct UserRate {
    // Speed code as in kSpeeds; 255 marks a user rate with no speed here.
    uint8_t speed;
    uint8_t ir;
};
// Works in both directions: isdnRateIndexOfCode decodes a received rate, and isdnBuildCallReq
// searches all 32 codes for the one that yields the channel's speed. Code 8, for example, gives
// speed code 5 (9600) and bits 0x40.
constexpr UserRate userRate(uint8_t code) {
    constexpr uint8_t speeds[32] = {255, 16, 2,  3,   255, 4,   20,  255, 5,   23,  255, 6,   255, 33,  8,  9,
                                    10,  255, 42, 29, 27,  255, 255, 255, 255, 255, 12,  13,  14,  255, 15, 22};
    uint8_t ir = 0;
    // Codes in none of these ranges, such as 0 and 12 to 20, keep 0. The tests use the unmasked
    // code, so callers pass 0 to 31.
    if ((code >= 1 && code <= 5) || (code >= 21 && code <= 30)) ir = 0x20;
    if (code >= 6 && code <= 8) ir = 0x40;
    if ((code >= 9 && code <= 11) || code == 31) ir = 0x60;
    return UserRate{speeds[code & 31], ir};
}

// V.110 speeds the adapter runs, with its rate codes.
const uint8_t kV110Rates[13][2] = {{16, 1}, {2, 2},  {3, 3},  {4, 4},   {5, 5},   {6, 6},  {33, 7},
                                   {8, 8},  {9, 9},  {20, 10}, {23, 11}, {29, 12}, {22, 13}};

// Speed codes indexed by the low bits of the sub-service octet of a SIN element; 255 means no
// speed. Index 7 gives code 6, which is 19200.
const uint8_t kSinRates[16] = {2, 255, 255, 3, 4, 5, 23, 6, 8, 9, 9, 255, 255, 255, 255, 255};

// Advances the caller's cursor and checks no limit, so the caller must have made sure of the room
// beforehand.
void put(uint8_t*& p, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) *p++ = b;
}

// An element of code with the characters of a text, behind a leading octet
// (0xFF for subaddresses).
void putText(uint8_t*& p, uint8_t code, uint8_t lead, const char* text, size_t max) {
    // The length octet counts the leading octet too: the text "12" with lead 0xFF becomes code, 3,
    // 0xFF, '1', '2'. No terminating zero is written.
    size_t n = strnlen(text, max);
    *p++ = code;
    *p++ = uint8_t(n + 1);
    *p++ = lead;
    std::memcpy(p, text, n);
    p += n;
}

// A number element: octet 3 (and octet 3a unless octet 3 has bit 7), the digits.
void putNumber(uint8_t*& p, uint8_t code, uint8_t low, uint8_t high, const char* digits, size_t max) {
    size_t n = strnlen(digits, max);
    *p++ = code;
    // Bit 7 is the extension bit: when set, octet 3 ends its group and no octet 3a may follow. The
    // length is therefore digits plus one, otherwise digits plus two.
    if (low & 0x80) {
        *p++ = uint8_t(n + 1);
        *p++ = low;
    } else {
        *p++ = uint8_t(n + 2);
        *p++ = low;
        *p++ = high;
    }
    std::memcpy(p, digits, n);
    p += n;
}

// A number or subaddress of an offered call: the first content octet is
// skipped, the second too when it has bit 7 set.
void takeNumber(const FindInfoRow& r, char* out, size_t size) {
    // A length of 255 marks an element that was not found. On this exit the output stays as it
    // was, so the caller has to clear it first.
    if (r.length == 255 || r.length < 2 || r.length > size) return;
    // Digits have bit 7 clear, so a set bit in the second octet means an octet 3a. 21 83 31 32
    // skips two octets and 81 31 32 skips one; both give "12".
    uint32_t skip = (r.content[1] & 0x80) ? 2 : 1;
    uint32_t n = r.length - skip;
    if (n >= size) n = uint32_t(size - 1);
    std::memcpy(out, r.content + skip, n);
    out[n] = 0;
}

// The calling name of a name container: sub-elements {code, length, content};
// one that runs past the container ends the walk without a name.
void takeName(const FindInfoRow& r, char* out, size_t size) {
    // The smallest useful container is six octets: a two-octet sub-element header and the four
    // content octets the name test asks for.
    if (r.length == 255 || r.length < 6 || r.length > 127) return;
    uint32_t i = 0;
    while (i + 2 <= r.length) {
        uint8_t code = r.content[i];
        uint8_t len = r.content[i + 1];
        // Checked before the content is touched, so a wrong inner length cannot lead the walk
        // outside the container.
        if (i + 2 + len > r.length) return;
        const uint8_t* s = r.content + i + 2;
        // The name follows three leading octets, of which the first two must be 7 and 0. Content
        // 07 00 xx 'A' 'B' has length 5 and gives n = 2, "AB".
        if (code == 0x31 && len >= 4 && s[0] == 7 && s[1] == 0) {
            uint32_t n = len - 3u;
            // A name that does not fit with its terminator is dropped, not cut, and the walk still
            // ends here.
            if (n < size) {
                std::memcpy(out, s + 3, n);
                out[n] = 0;
            }
            return;
        }
        // Moves on by at least two octets, so the loop ends even on sub-elements of length 0.
        i += 2 + len;
    }
}

} // namespace

const ProtocolDesc* isdnFindProtocol(uint8_t code) {
    for (const auto& d : kProtocols)
        if (d.code == code) return &d;
    // Codes without a row, such as PROT_DETECT, end here. The result needs a test before use,
    // since isdnBuildCai and netassign dereference the descriptor unchecked.
    return nullptr;
}

const char* isdnProtocolName(uint8_t code) {
    // Indexed directly by protocol code, so the order must follow the PROT_ values.
    static const char* const names[] = {"DETECT", "X75",  "V110S",  "V110A", "MODEMS",  "MODEM",   "V120",
                                        "FAX",    "XPARENT", "HDLC", "BTX",   "EXT0",    "X25-DTE", "SDLC",
                                        "DTMF",   "FCLASS1", "FCLASS2", "MODEM_RAW", "MODEM_V42"};
    if (code < sizeof names / sizeof names[0]) return names[code];
    // One buffer shared by all calls: the text of an unknown code lasts until the next unknown
    // code is formatted. Code 19, the first past the table, gives "<undefine> (19)".
    static char buffer[24];
    snprintf(buffer, sizeof buffer, "<undefine> (%d)", code);
    return buffer;
}

uint32_t isdnSpeedOfIndex(uint32_t code) {
    for (const auto& s : kSpeeds)
        if (s[0] == code) return s[1];
    // Codes outside the table, including 255 for "no speed", count as 64000.
    return 64000;
}

uint8_t isdnRateIndexOfCode(uint8_t rate) {
    // The mask drops the flag bits above the five-bit rate. Rate 15 gives speed code 9 (56000); a
    // rate without a speed gives 255.
    return userRate(rate & 31).speed;
}

uint8_t isdnV110RateCode(uint8_t speed) {
    for (const auto& r : kV110Rates)
        if (r[0] == speed) return r[1];
    // No row has rate code 0, so 0 can only mean that the speed is not supported. These codes
    // differ from the user rates of userRate: speed code 6 is 6 here but 11 there.
    return 0;
}

// Writes the CAI element at *cursor and moves the cursor behind it. Up to 36 octets are touched,
// including the closing zero. The speed is in and out: an unsupported V.110 speed is replaced in
// the caller's variable. A null modem block counts as 28 zero octets.
void isdnBuildCai(uint8_t** cursor, const ProtocolDesc* d, uint8_t* speed, uint16_t frameLength,
                  const uint8_t* modem) {
    static const uint8_t noModem[28] = {};
    if (!modem) modem = noModem;
    uint8_t* p = *cursor;
    p[0] = CAI;
    std::memset(p + 1, 0, 35);
    // Copies the count octet along with the content. The count is provisional, as some branches
    // below lengthen the element, and is overwritten at the end.
    std::memcpy(p + 1, d->cai, size_t(d->cai[0]) + 1);
    uint8_t len = d->cai[0];
    // From here c[0] is the first content octet and selects the branch.
    uint8_t* c = p + 2;
    switch (c[0]) {
    case 0x05:
        // Speed code 9 is 56000, which takes a different first octet than the other speeds.
        if (*speed == 9) c[0] = 0x08;
        break;
    case 0x0C:
    case 0x0D: {
        uint8_t rate = isdnV110RateCode(*speed);
        if (!rate) {
            *speed = c[0] == 0x0C ? 9 : 33;
            rate = isdnV110RateCode(*speed);
        }
        c[1] = rate;
        break;
    }
    case 0x10:
        // Covers c[0] to c[28], so that the octet from modem[27] is the last one.
        len = 29;
        std::memset(c + 6, 0, 22);
        c[28] = modem[27];
        break;
    case 0x11:
    case 0x12: {
        // Covers c[0] to c[25]; the optional tail below adds seven octets and brings it to 33.
        len = 26;
        c[2] = modem[0];
        c[6] = modem[1];
        c[7] = modem[2];
        c[8] = modem[3];
        c[9] = modem[4];
        c[10] = modem[5];
        c[11] = modem[6];
        std::memcpy(c + 12, modem + 7, 8);
        c[20] = modem[15];
        c[21] = modem[16];
        c[22] = 0;
        c[23] = 0;
        c[24] = modem[19];
        c[25] = modem[20];
        uint32_t flags = uint32_t(modem[21]) | uint32_t(modem[22]) << 8 | uint32_t(modem[23]) << 16 |
                         uint32_t(modem[24]) << 24;
        // The tail is a counted block of its own: c[26] holds 6 for the six octets after it, two
        // from modem[25] and modem[26] and the four flag octets in their stored order.
        if (flags) {
            c[26] = 6;
            c[27] = modem[25];
            c[28] = modem[26];
            std::memcpy(c + 29, modem + 21, 4);
            len = uint8_t(len + 7);
            if (flags == 2 || flags == 4) c[8] |= 0x40;
        }
        break;
    }
    default: break;
    }
    // A frame length of 0 keeps the descriptor's value. Blocks shorter than six octets have no
    // place for it, so they are left alone. 256 is stored as 0x00, 0x01.
    if (frameLength && d->cai[0] >= 6) {
        c[4] = uint8_t(frameLength);
        c[5] = uint8_t(frameLength >> 8);
    }
    // The length excludes the two header octets. The zero written behind the element is not part
    // of it and is overwritten by whatever is appended next.
    p[1] = len;
    *cursor = p + 2 + len;
    **cursor = 0;
}

// Builds the elements in a fixed order: CAI, the numbers and subaddresses, the channel, the
// service description and last the port name. Returns the octets used, or 0 when the room is too
// small, in which case nothing is written.
uint32_t isdnBuildCallReq(ChannelRecord* ch, const CallParms* call, const ProtocolDesc* d, uint8_t assignProtocol,
                          const char* portName, uint8_t* out, uint32_t room) {
    (void)assignProtocol;
    size_t nameLength = strnlen(portName ? portName : "", kPortNameSize);
    // The one check of the room; the helpers below write without testing, so a new element has to
    // be covered by kIsdnCallReqSize.
    if (room < kIsdnCallReqSize + nameLength + 1) return 0;
    uint8_t* p = out;
    // Must come before the service elements: it may replace ch->speed, and the LLC below is
    // derived from that speed.
    isdnBuildCai(&p, d, &ch->speed, ch->info.frameSize, ch->modem);
    uint8_t low = uint8_t(call->callingOctets);
    uint8_t high = uint8_t(call->callingOctets >> 8);
    // The mask tests that octet 3a is present and its presentation bits say "restricted". The
    // element is then sent even without digits, so that the restriction reaches the network.
    if (call->ownNumber[0] || (call->callingOctets & 0x6080) == 0x2000)
        putNumber(p, OAD, low, high, call->ownNumber, sizeof call->ownNumber - 1);
    if (call->ownSub[0]) putText(p, OSA, 0xFF, call->ownSub, sizeof call->ownSub - 1);
    if (call->number[0]) putNumber(p, CPN, call->calledOctet, 0, call->number, sizeof call->number - 1);
    if (call->calledSub[0]) putText(p, DSA, 0xFF, call->calledSub, sizeof call->calledSub - 1);
    // Takes the lowest set bit, counted from 1: mask 0x4 gives channel 3 and octet 0x43. The loop
    // ends because the mask is not zero.
    if (ch->channelMask) {
        int n = 1;
        while (!(ch->channelMask & (1u << (n - 1)))) ++n;
        PT(3, "[%s] isdnDial: physical channel: %d", ch->name, n);
        put(p, {ESC, 0x02, CHI, uint8_t(n | 0x40)});
    }
    if (call->bc[0]) {
        // The limits of 11 here and 19 for the LLC match what isdnReadOffer stores, so elements
        // kept from an offered call pass through whole. LLC and HLC are sent only along with a BC.
        uint8_t n = call->bc[0] > 11 ? 11 : call->bc[0];
        *p++ = BC;
        *p++ = n;
        std::memcpy(p, call->bc + 1, n);
        p += n;
        if (call->llc[0]) {
            n = call->llc[0] > 19 ? 19 : call->llc[0];
            *p++ = LLC;
            *p++ = n;
            std::memcpy(p, call->llc + 1, n);
            p += n;
        }
        if (call->hlc[0]) {
            n = call->hlc[0] > 3 ? 3 : call->hlc[0];
            *p++ = HLC;
            *p++ = n;
            std::memcpy(p, call->hlc + 1, n);
            p += n;
        }
    } else if (call->service != 7 || call->subService != 0) {
        // 0x96 is the Q.931 locking shift to codeset 6, to which the SIN element belongs.
        put(p, {0x96, SIN, 0x02, call->service, call->subService});
    } else {
        put(p, {BC, 0x02, 0x88, 0x90});
        uint8_t rate = 0;
        // Finds the first user rate with the channel's speed; rate 0 means none. Code 0 itself
        // maps to 255, hence the test that keeps an unset speed from matching.
        for (uint8_t r = 0; r < 32 && !rate; ++r)
            if (ch->speed != 255 && userRate(r).speed == ch->speed) rate = r;
        // Bit 6 of the rate octet tells asynchronous from synchronous, and isdnParseBearer reads
        // it back. PROT_V110A at speed code 5 finds rate 8 and sends 88 90 21 48 40 BB.
        if (ch->protocol == PROT_V110S && rate)
            put(p, {LLC, 0x05, 0x88, 0x90, 0x21, uint8_t(rate | 0x80), userRate(rate).ir});
        else if (ch->protocol == PROT_V110A && rate)
            put(p, {LLC, 0x06, 0x88, 0x90, 0x21, uint8_t(rate | 0x40), userRate(rate).ir, 0xBB});
        else if (ch->protocol != PROT_V110S && ch->protocol != PROT_V110A && ch->speed == 9)
            put(p, {LLC, 0x04, 0x88, 0x90, 0x21, 15});
    }
    *p++ = TAG;
    *p++ = uint8_t(nameLength);
    // The name goes out without a terminator; a null name gives an element of length 0.
    std::memcpy(p, portName ? portName : "", nameLength);
    p += nameLength;
    return uint32_t(p - out);
}

// Assembles the ASSIGN request for the B channel and queues it. Returns 1 on success and 0 when
// fax parameters are missing or Enq refuses. It also sets c->protocol, which for modems ends up
// different from the protocol passed in.
int netassign(ChannelRecord* c, uint8_t protocol, const ProtocolDesc* d, const uint8_t* ec, const uint8_t* proto) {
    uint8_t buffer[160];
    uint8_t* p = buffer;
    c->netChannel = 0;
    if (c->sig.Id == 0xFF)
        put(p, {CAI, 0x02, c->sig.reserved2, c->sig.e_no});
    else
        put(p, {CAI, 0x01, c->sig.Id});
    put(p, {LLP, 0x01, 0x00});
    bool outgoing = c->direction == 1;
    // The two ends of a link need opposite layer 2 roles. Dialling takes l2b and answering l2a,
    // and a set reverse swaps them.
    bool useB = outgoing != (c->reverse != 0);
    // Points at the layer 2 octet of the LLC written next, behind its code and length. It has to
    // be taken before put moves p, as the modem case changes that octet later.
    uint8_t* l2 = p + 2;
    put(p, {LLC, 0x02, useB ? d->l2b : d->l2a, d->l3});
    c->protocol = protocol;
    auto addBlock = [&p](uint8_t code, const uint8_t* block, uint8_t max) {
        // The first octet of a block is its count. It is cut to the block's maximum so that the
        // element cannot outgrow the local buffer.
        uint8_t n = block[0] > max ? max : block[0];
        *p++ = code;
        *p++ = n;
        std::memcpy(p, block + 1, n);
        p += n;
    };
    static const uint8_t defaultL2[] = {2, 0x5A, 0x08};
    static const uint8_t defaultV120[] = {6, 0x5A, 0x08, 0x08, 0x01, 0x7F, 0x07};
    // A block with count 0 is treated like a missing one, so the defaults apply to both.
    bool hasEc = ec && ec[0];
    bool hasProto = proto && proto[0];
    switch (d->code) {
    case PROT_X75:
    case PROT_BTX:
    case PROT_SDLC: addBlock(BCF, hasEc ? ec : defaultL2, kEcBlockSize - 1); break;
    case PROT_MODEMS:
    case PROT_MODEM:
        // The channel leaves with PROT_MODEM_RAW or PROT_MODEM_V42, which is why the switch tests
        // d->code. With V.42 the layer 2 value of the descriptor is replaced by 10 or 9, depending
        // on the role.
        c->protocol = PROT_MODEM_RAW;
        if (c->features & kFeatV42) {
            c->protocol = PROT_MODEM_V42;
            *l2 = useB ? 10 : 9;
        }
        if (hasEc) addBlock(BCF, ec, kEcBlockSize - 1);
        break;
    case PROT_V120: addBlock(BCF, hasEc ? ec : defaultV120, kEcBlockSize - 1); break;
    case PROT_FAX:
        addBlock(BCF, hasEc ? ec : defaultL2, kEcBlockSize - 1);
        // Fax has no default for layer 3. This exit comes before netState is set and before
        // anything is queued.
        if (!hasProto) {
            PT(1, "[%s] netassign: missing layer 3 parameter for protocol fax!", c->name);
            return 0;
        }
        addBlock(0x21, proto, kProtoBlockSize - 1);
        break;
    // Counts as success although no request is queued and netState stays as it was.
    case PROT_EXT: return 1;
    case PROT_X25:
        if (hasEc) addBlock(BCF, ec, kEcBlockSize - 1);
        if (hasProto) addBlock(0x21, proto, kProtoBlockSize - 1);
        break;
    default: break;
    }
    uint32_t n = uint32_t(p - buffer);
    PT(18, "[%s] netassign: %s", c->name, outgoing ? "Dial" : "Answer");
    isdnDump(13, 13, buffer, n);
    // Set before the request is queued, so it reads NS_ASSIGN even when Enq refuses and 0 is
    // returned.
    c->netState = NS_ASSIGN;
    if (!Enq(c, KIND_NET, ASSIGN, buffer, n)) return 0;
    return 1;
}

uint8_t isdnFaxKind(const uint8_t* protoBlock, const char* label) {
    if (!protoBlock || protoBlock[0] == 0) {
        PT(1, "%s: miss FAX info", label);
        return 0;
    }
    // The kind is the seventh content octet, so a shorter block counts as kind 0 and is reported
    // as bad. The numbering is crosswise: 1 selects PROT_FCLASS2 and 2 selects PROT_FCLASS1.
    uint8_t kind = protoBlock[0] >= 7 ? protoBlock[7] : 0;
    if (kind == 1) return PROT_FCLASS2;
    if (kind == 2) return PROT_FCLASS1;
    PT(1, "%s: bad FAX arg (%d)", label, kind);
    return 0;
}

// Derives service and protocol from the content of a BC or LLC element. Empty input changes
// nothing. Where the content stops early, protocol and speed keep the caller's values, so the
// caller has to preset them.
void isdnParseBearer(ChannelRecord* c, const uint8_t* content, uint32_t length, uint8_t* service,
                     uint8_t* subService) {
    if (!content || length == 0) return;
    uint8_t b[32];
    if (length > sizeof b) length = sizeof b;
    std::memcpy(b, content, length);
    uint8_t itc = b[0] & 0x1F;
    // The low five bits are the Q.931 transfer capability. 8, 9 and 0x11 are the digital ones; the
    // rest, speech and audio among them, is taken as a modem call.
    if (itc != 8 && itc != 9 && itc != 0x11) {
        *service = 1;
        *subService = 0;
        c->protocol = PROT_MODEM;
        return;
    }
    *service = 7;
    *subService = 0;
    uint32_t i = 0;
    int marks = 0;
    // Bit 7 ends an octet group, so two marks skip the capability and the transfer mode with their
    // extensions. In 88 90 21 48 the loop stops at i = 2, on the layer 1 octet 0x21.
    while (i < length && marks < 2) {
        if (b[i] & 0x80) ++marks;
        ++i;
    }
    if (marks < 2 || i >= length) return;
    uint8_t l1 = b[i];
    switch (l1 & 0x1F) {
    case 1: {
        // Bit 7 in the layer 1 octet means that no rate octet follows.
        if ((l1 & 0x80) || i + 1 >= length) return;
        uint8_t r = b[i + 1];
        if (r == 0) return;
        // Relies on PROT_V110A being PROT_V110S + 1. Octet 0x48 has bit 6 set and rate 8, giving
        // PROT_V110A at speed code 5 (9600).
        c->protocol = uint8_t(PROT_V110S + ((r >> 6) & 1));
        c->speed = isdnRateIndexOfCode(r & 0x1F);
        // Synchronous 56000 is not kept as V.110: the protocol is left to detection, while the
        // speed stays 9 and sub-service 0xAA marks the case.
        if (c->protocol == PROT_V110S && c->speed == 9) {
            c->protocol = PROT_DETECT;
            *service = 7;
            *subService = 0xAA;
        }
        break;
    }
    case 2:
    case 3:
        *service = 1;
        *subService = 0;
        c->protocol = PROT_MODEM;
        break;
    case 8:
        c->protocol = PROT_V120;
        // Only 56000 is taken over for V.120; any other rate leaves the speed as the caller preset
        // it.
        if (!(l1 & 0x80) && i + 1 < length && b[i + 1] != 0 && isdnRateIndexOfCode(b[i + 1] & 0x1F) == 9)
            c->speed = 9;
        break;
    default: break;
    }
}

void isdnReadOffer(ChannelRecord* c, const uint8_t* data, uint32_t length, CallParms* p) {
    // These names index rows, so their order must match the initialisers below. The all-zero row
    // at the end closes the list for findinfo.
    enum { CALLED, CALLED_SUB, CALLING, CALLING_SUB, SERVICE, BEARER, LOWLAYER, NAME, CHANNEL };
    FindInfoRow rows[] = {{0, CPN, 0, 0, nullptr}, {0, DSA, 0, 0, nullptr},    {0, OAD, 0, 0, nullptr},
                          {0, OSA, 0, 0, nullptr}, {6, SIN, 0, 0, nullptr},    {0, BC, 0, 0, nullptr},
                          {0, LLC, 0, 0, nullptr}, {0x7F, 0xEE, 0, 0, nullptr}, {0x7F, CHI, 0, 0, nullptr},
                          {0, 0, 0, 0, nullptr}};
    findinfo(rows, data, length);
    // Has to precede the take calls, which leave their output alone when an element is missing;
    // the cleared fields then read as empty strings.
    std::memset(p, 0, sizeof *p);
    AdapterRecord* a = c->adapter;
    sysStrNCpyZ(p->adapter, a->name, sizeof p->adapter);
    p->adapterIndex = a->index;
    takeNumber(rows[CALLED], p->number, sizeof p->number);
    takeNumber(rows[CALLED_SUB], p->calledSub, sizeof p->calledSub);
    takeNumber(rows[CALLING], p->ownNumber, sizeof p->ownNumber);
    takeNumber(rows[CALLING_SUB], p->ownSub, sizeof p->ownSub);
    takeName(rows[NAME], p->callingName, sizeof p->callingName);
    const FindInfoRow& sin = rows[SERVICE];
    bool hasSin = sin.length == 2;
    if (hasSin) {
        p->service = sin.content[0];
        p->subService = sin.content[1];
    }
    if (rows[CHANNEL].length == 1) {
        uint8_t ch = rows[CHANNEL].content[0] & 0x3F;
        PT(3, "[%s] s_ring_ind: physical channel %d", c->name, ch);
        // The reverse of the channel element in isdnBuildCallReq: octet 0x83 is channel 3 and sets
        // mask 0x4. Channel 0 or one above 32 leaves the mask empty.
        if (ch >= 1 && ch <= 32) p->channelMask = 1u << (ch - 1);
    }
    const FindInfoRow& bc = rows[BEARER];
    const FindInfoRow& llc = rows[LOWLAYER];
    // Turns "not found" into length 0, so that the length comparisons below do not take 255 for a
    // long element.
    uint8_t bcLength = bc.length == 255 ? 0 : bc.length;
    uint8_t llcLength = llc.length == 255 ? 0 : llc.length;
    // An element too long for its field is left out of p, but its content is still used below to
    // find the protocol.
    if (bcLength && bcLength < 12) {
        p->bc[0] = bcLength;
        std::memcpy(p->bc + 1, bc.content, bcLength);
    }
    if (llcLength && llcLength < 20) {
        p->llc[0] = llcLength;
        std::memcpy(p->llc + 1, llc.content, llcLength);
    }
    // Preset for every path below: isdnParseBearer may return without setting either.
    c->protocol = PROT_DETECT;
    c->speed = 255;
    const char* label;
    // SIN decides only when it comes before a BC. Otherwise the longer of LLC and BC is parsed, BC
    // on a tie, and its service replaces the one from SIN; if both are missing, the SIN values
    // stay.
    if (hasSin && bcLength && sin.position < bc.position) {
        label = "SIN";
        uint8_t s = p->subService;
        if (p->service == 7) {
            // The top two bits choose the protocol and the low bits the speed. 0xC5 gives
            // PROT_V110A with speed code 5, 0xB9 gives PROT_V120 with speed code 9. With both top
            // bits clear the protocol stays PROT_DETECT.
            switch (s & 0xC0) {
            case 0x40:
                c->protocol = PROT_V110A;
                if ((s & 7) == 0) c->speed = 33;
                break;
            case 0x80:
                if ((s & 0x30) == 0x30) {
                    c->protocol = PROT_V120;
                    if (kSinRates[s & 0x0F] == 9) c->speed = 9;
                } else {
                    c->protocol = PROT_V110S;
                    c->speed = kSinRates[s & 0x0F];
                    if (c->speed == 9) c->protocol = PROT_DETECT;
                }
                break;
            case 0xC0:
                c->protocol = PROT_V110A;
                c->speed = kSinRates[s & 7];
                break;
            default: break;
            }
        }
    } else if (llcLength > bcLength) {
        label = "LLC";
        isdnParseBearer(c, llc.content, llcLength, &p->service, &p->subService);
    } else {
        label = "BC";
        isdnParseBearer(c, bcLength ? bc.content : nullptr, bcLength, &p->service, &p->subService);
    }
    // Copied after the parsing, so that the call parameters and the channel carry the same result.
    p->protocol = c->protocol;
    p->speedCode = c->speed;
    p->protocolDetail = 0;
    PT(18, "[%s] s_ring_ind: %s - Service=%d/%d Prot=%d Baud=%d", c->name, label, p->service, p->subService,
       p->protocol, p->speedCode);
    PT(3, "[%s] s_ring_ind: Called Party Address: %s", c->name, p->number);
    PT(3, "[%s] s_ring_ind: Called Party Subaddress: %s", c->name, p->calledSub);
    PT(3, "[%s] s_ring_ind: Calling Party Address: %s", c->name, p->ownNumber);
    PT(3, "[%s] s_ring_ind: Calling Party Subaddress: %s", c->name, p->ownSub);
    PT(3, "[%s] s_ring_ind: Calling Party Name: %s", c->name, p->callingName);
}
