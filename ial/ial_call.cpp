// Call control of the real lines: CALL_REQ with its service elements, the
// outgoing call's handler, the offer of an incoming call to the listening
// Links, the answer, the network entity's ASSIGN, protocol changes and the
// check of called numbers.
#include "ial/ial_call.h"

#include "ial/ial_decode.h"
#include "ial/ial_trace.h"
#include "ial/idi_binding.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Collects the elements of one request as code, length, content, back to back. Adding BC with 0x88
// 0x90 stores four bytes: the code, 2, 0x88, 0x90. The finished request is the first n bytes of
// buf.
struct Ie {
    uint8_t buf[300];
    size_t n = 0;
    void add(uint8_t code, const uint8_t* content, size_t len) {
        // An element that does not fit whole is dropped without a sign to the caller, so buf holds
        // complete elements only and n stays within its 300 bytes.
        if (n + 2 + len > sizeof buf) return;
        buf[n++] = code;
        buf[n++] = static_cast<uint8_t>(len);
        if (len) std::memcpy(buf + n, content, len);
        n += len;
    }
    // The list is copied to a 64 byte buffer first and must not be longer than that; the callers
    // here pass a few bytes.
    void add(uint8_t code, std::initializer_list<uint8_t> content) {
        uint8_t tmp[64];
        size_t k = 0;
        for (uint8_t b : content) tmp[k++] = b;
        add(code, tmp, k);
    }
};

uint32_t rateOf(uint32_t speed) { return isdnSpeedRate(speed); }

bool isSync(uint32_t protocol) { return isdnProtocolIsSync(protocol); }

// A line without a card reads as 0. That is neither code 1 nor in one of the two tables below, so
// such a line gets a BC instead of the SIN, with A-law and without transparent speech.
uint32_t controllerProtocol(const iLnk* line) { return line->card ? line->card->Protocol : 0; }

// Picks the speech coding octet in buildBc: true gives 0xA2 (mu-law), false gives 0xA3 (A-law).
// Codes outside 5 to 31 count as A-law.
bool muLawProtocol(uint32_t p) {
    if (p < 5 || p > 31) return false;
    switch (p) {
    case 8: case 10: case 12: case 18: case 20: case 21: case 25: case 28: case 30: return false;
    default: return true;
    }
}

// Controllers on which a transparent speech call gets its own BC. The list is that of
// muLawProtocol without codes 7 and 11, so a new protocol code has to be considered in both
// places.
bool dovbsProtocol(uint32_t p) {
    switch (p) {
    case 5: case 6: case 9: case 13: case 14: case 15: case 16: case 17: case 19: case 22: case 23: case 24:
    case 26: case 27: case 29: case 31: return true;
    default: return false;
    }
}

// CAI rate code of V.110 asynchronous and GSM calls.
uint8_t caiRate(const connAttr* a, bool callReq) {
    const uint32_t r = rateOf(a->speed), back = rateOf(a->speedBack);
    switch (r) {
    case 75: return 0x0F;
    case 300: case 24000: return 0x00;
    case 600: return 0x01;
    // 1200 is split by the backward speed: 1200 with 75 back gives 0x0E, 1200 with anything else
    // back gives 0x02.
    case 1200: return back == 75 ? 0x0E : 0x02;
    case 2400: return 0x03;
    case 4800: return 0x04;
    case 7200: return 0x0A;
    case 9600: return 0x05;
    case 12000: return 0x0D;
    case 14400: return 0x0B;
    case 19200: return 0x06;
    case 28800: return 0x0C;
    case 38400: return 0x07;
    case 48000: return 0x08;
    case 56000: return 0x09;
    // Speeds without a code fall back by direction: a call request takes the code of 19200 (0x06),
    // an answer that of 9600 (0x05).
    default: return callReq ? 0x06 : 0x05;
    }
}

// User rate of the V.110 / GSM low-layer octet 5a; 0 for none.
uint8_t userRate(const connAttr* a) {
    // The rates differ from those of caiRate: 57600 has a code only here, while 300 has none here
    // and ends as 0. The callers have to handle that 0 themselves.
    const uint32_t r = rateOf(a->speed), back = rateOf(a->speedBack);
    switch (r) {
    case 75: return 0x17;
    case 600: return 0x01;
    case 1200: return back == 75 ? 0x18 : 0x02;
    case 2400: return 0x03;
    case 4800: return 0x05;
    case 7200: return 0x06;
    case 9600: return 0x08;
    case 12000: return 0x1F;
    case 14400: return 0x09;
    case 19200: return 0x0B;
    case 24000: return 0x14;
    case 28800: return 0x13;
    case 38400: return 0x0D;
    case 48000: return 0x0E;
    case 56000: return 0x0F;
    case 57600: return 0x12;
    default: return 0;
    }
}

// CAI content; 0 when the service has none.
size_t buildCai(const iLnk* line, const connAttr* a, bool callReq, uint8_t* out) {
    // out must have room for 12 bytes, the length of the V.90 form below. ialCallRequest and
    // sendCallRes both pass 16.
    const uint32_t bc = a->bearerCaps;
    const uint8_t tail[] = {0x00, 0x00, 0x00, 0x5C, 0x08};
    // The six byte form: the given first byte followed by the fixed tail. Returning the length
    // lets a case end with it directly.
    auto with = [&](uint8_t first) {
        out[0] = first;
        std::memcpy(out + 1, tail, sizeof tail);
        return size_t{6};
    };
    switch (bc) {
    case ISDN_BC_DATA:
        // PIAFS needs the six byte form. Other data calls share the single rate byte of V.120 and
        // BTX2, where 56000 gives 0x08 and every other speed 0x05.
        if (isdnProtocolIsPiafs(a->protocol)) return with(0x23);
        [[fallthrough]];
    case ISDN_BC_V120:
    case ISDN_BC_BTX2: out[0] = rateOf(a->speed) == 56000 ? 0x08 : 0x05; return 1;
    case ISDN_BC_MODEM: {
        const uint8_t m = isSync(a->protocol) ? 0x12 : 0x11;
        // An outgoing call asks for V.90 only if the card reports bit 0x80 in b2_protocols,
        // otherwise it goes out in the plain modem form. An answer uses the V.90 form without
        // looking at the card.
        const bool v90 = a->protocol == ISDN_PROTO_V90 &&
                         (!callReq || (line->card && (line->card->b2_protocols & 0x80)));
        if (v90) {
            const uint8_t v[] = {m, 0x00, 0x00, 0x00, 0x5C, 0x08, 0, 0, 0, 0, 0, 0x04};
            std::memcpy(out, v, sizeof v);
            return sizeof v;
        }
        const uint8_t v[] = {m, 0x06, 0x00, 0x00, 0x5C, 0x08};
        std::memcpy(out, v, sizeof v);
        return sizeof v;
    }
    case ISDN_BC_VOICE:
        // Only a call request gets the one byte transparent form. The answer to a transparent
        // speech call uses the same six bytes as ordinary voice.
        if (callReq && a->protocol == ISDN_PROTO_SPEECH_TRANSPARENT) {
            out[0] = 0x08;
            return 1;
        }
        return with(0x09);
    case ISDN_BC_FAX3: return with(0x10);
    case ISDN_BC_V110:
        // Synchronous V.110 needs no rate here. The asynchronous kind falls through and shares the
        // GSM form, whose second byte is the code from caiRate.
        if (isSync(a->protocol)) {
            out[0] = 0x0C;
            return 1;
        }
        [[fallthrough]];
    case ISDN_BC_GSM: {
        const uint8_t v[] = {0x0D, caiRate(a, callReq), 0x00, 0x00, 0x5C, 0x08};
        std::memcpy(out, v, sizeof v);
        return sizeof v;
    }
    // A length of 0 stops the caller: ialCallRequest returns 0 without queuing anything, and
    // sendCallRes hangs up.
    default: return 0;
    }
}

// Code-set-6 service indicator for controllers with protocol code 1; false
// when the service cannot be coded.
bool buildSin(const iLnk* line, const connAttr* a, Ie* ie) {
    const uint32_t r = rateOf(a->speed), back = rateOf(a->speedBack);
    uint8_t svc = 0, add = 0;
    switch (a->bearerCaps) {
    case ISDN_BC_DATA:
        svc = 0x07;
        // 56000 has its own additional code. 64000 and speeds that are not supported both leave it
        // 0, the latter with a trace line, so the call goes on as 64 kBit/s.
        if (r == 56000) {
            add = 0xAA;
        } else if (r != 64000) {
            IAL_L("Line %d ==> Speed 0x%lx, default to 64 kBit/s", line->lineIndex, static_cast<unsigned long>(a->speed));
        }
        break;
    case ISDN_BC_MODEM: case ISDN_BC_VOICE: case ISDN_BC_FAX3: svc = 0x01; add = 0x02; break;
    case ISDN_BC_V110:
        svc = 0x07;
        if (isSync(a->protocol)) {
            switch (r) {
            case 75: add = 0xA2; break;
            // Equal speeds both ways give 0xA0. Any other backward speed, such as 75, gives 0xA1.
            case 1200: add = back == 1200 ? 0xA0 : 0xA1; break;
            case 2400: add = 0xA3; break;
            case 4800: add = 0xA4; break;
            case 9600: add = 0xA5; break;
            case 14400: add = 0xA6; break;
            case 19200: add = 0xA7; break;
            case 38400: add = 0xA8; break;
            case 56000: add = 0xA9; break;
            default: add = 0xAF; break;
            }
        } else {
            // Same rates as the synchronous table with 0xC0 based codes, but 38400 and 56000 are
            // missing here and end as 0.
            switch (r) {
            case 75: add = 0xC2; break;
            case 1200: add = back == 1200 ? 0xC0 : 0xC1; break;
            case 2400: add = 0xC3; break;
            case 4800: add = 0xC4; break;
            case 9600: add = 0xC5; break;
            case 14400: add = 0xC6; break;
            case 19200: add = 0xC7; break;
            default: add = 0x00; break;
            }
        }
        break;
    case ISDN_BC_GSM:
        svc = 0x07;
        switch (r) {
        case 75: add = 0xC2; break;
        case 1200: add = back == 1200 ? 0xC0 : 0xC1; break;
        case 2400: add = 0xC3; break;
        case 4800: add = 0xC4; break;
        case 9600: add = 0xC5; break;
        case 14400: add = 0xC6; break;
        case 19200: add = 0xC7; break;
        case 38400: add = 0x60; break;
        default:
            IAL_L("ialCallRequest - Line %d ==> unsupported speed 0x%lx", line->lineIndex,
                  static_cast<unsigned long>(a->speed));
            // Leaving before the shift is written matters: true with nothing added lets
            // ialCallRequest carry on with the remaining elements.
            return true; // no SIN, the call goes on
        }
        break;
    case ISDN_BC_V120:
        svc = 0x07;
        switch (r) {
        case 2400: add = 0xB3; break;
        case 4800: add = 0xB4; break;
        case 9600: add = 0xB5; break;
        case 14400: add = 0xB6; break;
        case 19200: add = 0xB7; break;
        case 38400: add = 0xB8; break;
        case 56000: add = 0xB9; break;
        default: add = 0xBF; break;
        }
        break;
    case ISDN_BC_BTX2: svc = 0x06; add = 0x00; break;
    case ISDN_BC_TELEX: case ISDN_BC_FAX2: case ISDN_BC_FAX4: case ISDN_BC_BTX: case ISDN_BC_VIDEO: return false;
    default: return true;
    }
    // A non-locking shift: the elements behind stay in code set 0.
    if (ie->n + 5 > sizeof ie->buf) return false;
    // Room for all five bytes (shift, code, length, service, additional code) is checked
    // beforehand. Otherwise add could drop the element and leave a shift that would act on
    // whatever element comes next.
    ie->buf[ie->n++] = 0x9E;
    ie->add(0x01, {svc, add});
    return true;
}

// BC and LLC of the call; false when the service cannot be coded.
bool buildBc(const iLnk* line, const connAttr* a, Ie* ie) {
    const uint32_t r = rateOf(a->speed);
    // The last octet of the default speech and modem BC, chosen by the controller's protocol.
    const uint8_t law = muLawProtocol(controllerProtocol(line)) ? 0xA2 : 0xA3;
    const bool async = !isSync(a->protocol);
    // BC for modem, fax and voice. A BC supplied with the call attributes is preferred; if it is
    // not flagged or not usable, the default with the controller's speech coding is sent.
    auto modemBc = [&]() {
        if (a->protocol & ISDN_PROTO_RAW_BC & 0x00FFFFFF) {
            uint8_t raw[12];
            std::memcpy(raw, a->bcElement, sizeof raw);
            // The supplied element is laid out as code, length, content. Twelve bytes are copied,
            // so after the two leading bytes the content can be 10 at most; a length of 3 sends
            // raw[2] to raw[4].
            if (raw[1] != 0 && raw[1] <= 10) {
                ie->add(raw[0], raw + 2, raw[1]);
                return;
            }
            // Without a usable length the content may still start at raw[2], recognised by its top
            // bit. Three octets are taken, and the last gets 0x80, the extension bit that ends its
            // octet group.
            if (raw[2] & 0x80) {
                ie->add(BC, {raw[2], raw[3], static_cast<uint8_t>(raw[4] | 0x80)});
                return;
            }
        }
        ie->add(BC, {0x80, 0x90, law});
    };
    switch (a->bearerCaps) {
    case ISDN_BC_DATA:
    case ISDN_BC_BTX2:
        // 56000 and PIAFS at 32000 have to name their rate in two further octets, 0x8F or 0x8C
        // being the rate. A full 64 kBit/s channel is described by the first two octets alone.
        if (r == 56000) {
            ie->add(BC, {0x88, 0x90, 0x21, 0x8F});
        } else if (r == 32000 && isdnProtocolIsPiafs(a->protocol)) {
            ie->add(BC, {0x88, 0x90, 0x21, 0x8C});
        } else {
            if (r != 64000)
                IAL_L("Line %d ==> Speed 0x%lx, default to 64 kBit/s", line->lineIndex,
                      static_cast<unsigned long>(a->speed));
            ie->add(BC, {0x88, 0x90});
        }
        return true;
    case ISDN_BC_MODEM:
    case ISDN_BC_FAX3: modemBc(); return true;
    case ISDN_BC_VOICE:
        // On a controller outside the list the call is not refused: the trace is written and it
        // goes out with the ordinary voice BC.
        if (a->protocol == ISDN_PROTO_SPEECH_TRANSPARENT) {
            if (dovbsProtocol(controllerProtocol(line))) {
                ie->add(BC, {0x80, 0x90, 0xA2});
                return true;
            }
            IAL_L("Line %d ==> DOVBS not supported in Europe", line->lineIndex);
        }
        modemBc();
        return true;
    case ISDN_BC_V110: {
        uint8_t ur = userRate(a);
        // The user rate with 0x80 on top, and 0x40 for asynchronous calls: 9600 (0x08) gives 0xC8
        // asynchronous and 0x88 synchronous. A speed without a user rate is sent as 0xC8 or 0xA0.
        uint8_t u = ur ? static_cast<uint8_t>(0x80 | (async ? 0x40 : 0) | ur) : (async ? 0xC8 : 0xA0);
        ie->add(BC, {0x88, 0x90});
        ie->add(LLC, {0x88, 0x90, 0x21, u});
        return true;
    }
    case ISDN_BC_GSM: {
        const uint8_t ur = userRate(a);
        uint8_t i;
        // Chosen by speed range: 4800 gives 0x20, 14400 gives 0x60, 28800 gives 0x00. 7200, 9600
        // and speeds without a user rate in the outer ranges end in the last branch as 0x40.
        if (r >= 75 && r <= 4800 && ur) i = 0x20;
        else if (r == 12000 || r == 14400 || r == 19200) i = 0x60;
        else if (r >= 24000 && ur) i = 0x00;
        else i = 0x40;
        const uint8_t f = (a->protocol == ISDN_PROTO_GSM2 || a->protocol == ISDN_PROTO_GSM3) ? 0x06 : 0;
        // The three kinds differ in where the rate goes. GSM sends no rate, GSM3 puts it into the
        // BC itself, and the others send a plain data BC with the rate in the LLC. GSM2 at 9600
        // gives 0x48, 0x46, 0xBB there.
        if (a->protocol == ISDN_PROTO_GSM) {
            ie->add(BC, {0x88, 0x90, 0xA1});
        } else if (a->protocol == ISDN_PROTO_GSM3) {
            ie->add(BC, {0x88, 0x90, 0x21, static_cast<uint8_t>(0x40 | ur), static_cast<uint8_t>(i | f), 0xBB});
        } else {
            ie->add(BC, {0x88, 0x90});
            ie->add(LLC, {0x88, 0x90, 0x21, static_cast<uint8_t>(0x40 | ur), static_cast<uint8_t>(i | f), 0xBB});
        }
        return true;
    }
    case ISDN_BC_V120: {
        uint8_t v = 0;
        switch (r) {
        case 2400: v = 0x03; break;
        case 4800: v = 0x05; break;
        case 9600: v = 0x08; break;
        case 14400: v = 0x09; break;
        case 19200: v = 0x0B; break;
        case 38400: v = 0x0D; break;
        case 48000: v = 0x0E; break;
        case 56000: v = 0x0F; break;
        case 64000: v = 0x10; break;
        default: v = 0x00; break;
        }
        ie->add(BC, {0x88, 0x90});
        // The top bit marks the last octet of a group. An asynchronous call goes on to 0xBB, so
        // 0x02 leaves that bit clear; a synchronous one ends there and sends 0x82. At 64000 the
        // rate octet is 0x50 asynchronous and 0x10 synchronous.
        if (async)
            ie->add(LLC, {0x88, 0x90, 0x28, static_cast<uint8_t>(v | 0x40), 0x02, 0xBB});
        else
            ie->add(LLC, {0x88, 0x90, 0x28, v, 0x82});
        return true;
    }
    default: return false;
    }
}

const char* serviceName(uint32_t bc) { return isdnServiceName(bc); }

void traceCall(iLnk* line, const char* what, const Link* l, const char* number) {
    IAL_L("Line %d ==> %s '%s' - %s - %s - %s", line->lineIndex, what, number, serviceName(l->attr.bearerCaps),
          isdnProtocolFamily(l->attr.bearerCaps, l->attr.protocol), ialSpeedName(l->attr.speed));
}

// Group 0 makes a Link fit every line; otherwise both groups must be equal.
bool groupFits(const Link* l, const iLnk* line) { return l->group == 0 || l->group == line->group; }

// The byte R that netAssign places in the PIAFS parameters. Every speed except 32000 counts as 64
// kBit/s.
uint8_t piafsR(const connAttr* a, bool outgoing) {
    const bool at64 = rateOf(a->speed) != 32000;
    const bool fixed = (a->protocol & ISDN_PROTO_FIXED_SPEED) != 0;
    // This variant is tested first because its values 4 to 7 hold for both directions: 5 and 4 for
    // fixed speed, 7 and 6 for variable, the higher one at 64 kBit/s.
    if ((a->protocol & 0x07040000) == 0x07040000) return fixed ? (at64 ? 5 : 4) : (at64 ? 7 : 6);
    if (outgoing) return fixed ? (at64 ? 1 : 0) : (at64 ? 3 : 2);
    // On an incoming call the fixed speed bit plays no part. At 64 kBit/s the variant with
    // 0x07010000 gives 3 and the rest 1; at 32000 both give 0.
    if ((a->protocol & 0x07010000) == 0x07010000) return at64 ? 3 : 0;
    return at64 ? 1 : 0;
}

// Builds the ASSIGN that creates the network entity for the B channel. The service of the Link's
// current attributes selects the two LLC bytes and the optional BCF, so a protocol change must
// store its new attributes before it gets here.
void netAssign(iLnk* line, bool outgoing) {
    Link* l = line->link;
    const connAttr* a = l ? &l->attr : nullptr;
    Ie ie;
    // The CAI ties the new network entity to the signalling entity of this call. A wide id goes
    // out high byte first: 0x0123 becomes 0x01 0x23.
    if (ialWideId(line))
        ie.add(CAI, {static_cast<uint8_t>(line->sigId >> 8), static_cast<uint8_t>(line->sigId & 0xFF)});
    else
        ie.add(CAI, {static_cast<uint8_t>(line->sigId & 0xFF)});
    // Defaults by direction. They stay in force for services that need nothing special, such as
    // voice, V.110 and GSM.
    uint8_t p2 = outgoing ? 0x02 : 0x03, p3 = 0x04;
    const uint8_t* bcf = nullptr;
    size_t bcfLen = 0;
    static const uint8_t kX75[] = {0x5A, 0x08};
    static const uint8_t kV120[] = {0x5A, 0x08, 0x08, 0x01, 0x7F, 0x07};
    uint8_t piafs[18];
    uint8_t modem[9] = {0x03, 0x01, 0x07, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
    const char* fn = outgoing ? "ialNetAssignID" : "ialNetAssign";
    // Without a Link the entity is assigned as plain data with protocol 0, so that no attribute is
    // read through a null pointer.
    const uint32_t bc = a ? a->bearerCaps : ISDN_BC_DATA;
    const uint32_t proto = a ? a->protocol : 0;
    if (bc == ISDN_BC_DATA && isdnProtocolIsPiafs(proto)) {
        p2 = 0x1D;
        const bool fixed = (proto & ISDN_PROTO_FIXED_SPEED) != 0;
        IAL_L("%s: speed %s", fn, fixed ? "fixed" : "variable");
        const uint8_t R = piafsR(a, outgoing);
        const uint8_t v[] = {0x5C, 0x08, 0x00, 0x00, 0x80, 0x7F, 0x0A, 0x00, R, 0x03, 0, 0, 0, 0, 0, 0x02, 0x80, 0x01};
        std::memcpy(piafs, v, sizeof v);
        // Byte 6 equals the number of bytes sent behind byte 7: 15 - 8 = 7 for fixed speed, 18 - 8
        // = 10 for variable. It and bcfLen have to change together.
        if (fixed) {
            piafs[6] = 0x07;
            bcfLen = 15;
        } else {
            bcfLen = 18;
        }
        bcf = piafs;
    } else if (bc == ISDN_BC_DATA && (proto & 0x6) && !isdnProtocolIsPiafs(proto)) {
        // Reached for data calls with one of the protocol bits in 0x6. Without them a data call
        // keeps the default p2 and sends no BCF.
        p2 = 0x01;
        bcf = kX75;
        bcfLen = sizeof kX75;
    } else if (bc == ISDN_BC_FAX3) {
        p3 = 0x06;
    } else if (bc == ISDN_BC_V120) {
        p2 = 0x08;
        bcf = kV120;
        bcfLen = sizeof kV120;
    } else if (bc == ISDN_BC_BTX2) {
        p2 = 0x01;
        p3 = 0x03;
        bcf = kX75;
        bcfLen = sizeof kX75;
    } else if (bc == ISDN_BC_MODEM && (proto == ISDN_PROTO_MODEM || proto == ISDN_PROTO_V90) && line->card &&
               (line->card->b2_protocols & 0x80)) {
        // Only the calling side sends modem parameters, with byte 6 set to 0x20 for V.90. The
        // answering side differs in p2 alone, and for V.90 that is the default again.
        if (outgoing) {
            p2 = 0x0A;
            modem[6] = proto == ISDN_PROTO_V90 ? 0x20 : 0x00;
            bcf = modem;
            bcfLen = sizeof modem;
        } else {
            p2 = proto == ISDN_PROTO_MODEM ? 0x09 : 0x03;
        }
    } else if (bc != ISDN_BC_DATA && bc != ISDN_BC_MODEM && bc != ISDN_BC_VOICE && bc != ISDN_BC_V110 &&
               bc != ISDN_BC_GSM) {
        // Trace only: the ASSIGN still goes out with the default LLC bytes.
        IAL_L("%s - Line %d ==> unsupported service 0x%lx", fn, line->lineIndex, static_cast<unsigned long>(bc));
    }
    ie.add(LLC, {p2, p3});
    if (bcf) ie.add(BCF, bcf, bcfLen);
    ie.add(0x19 /* LLP */, {0x01});
    // The answer has to reach the handler of the call's direction, since ialIndDialing and
    // ialIndAccept each wait for ISDN_CAUSE_ASSIGN_OK in state PROCEED and go on differently from
    // there.
    idiNetReqEnque(line, ASSIGN, ie.buf, static_cast<int32_t>(ie.n), outgoing ? ialIndDialing : ialIndAccept);
}

// Sends the service of the Link's attributes either as the answer to a call (CALL_RES) or, after a
// protocol change, as RESOURCES. The line must have a Link; both callers check that first.
void sendCallRes(iLnk* line, uint8_t code) {
    Link* l = line->link;
    uint8_t cai[16];
    size_t n = buildCai(line, &l->attr, false, cai);
    if (!n) {
        IAL_E("Line %d ==> ACCEPT - unsupported BC 0x%lx", line->lineIndex, static_cast<unsigned long>(l->attr.bearerCaps));
        ialSigHangup(line);
        return;
    }
    Ie ie;
    ie.add(CAI, cai, n);
    char tag[16];
    size_t tl = ialOriginTag(ialAdapterIndex(line->adapter), l->lineIndex, line->lineIndex, tag);
    ie.add(TAG, reinterpret_cast<const uint8_t*>(tag), tl);
    // Used for RESOURCES as well, so that its return code runs through the CALL_RES case of
    // ialIndAccept and a new network entity is assigned from there.
    line->state = ISDN_LINK_CALL_RES;
    idiSigEnque(line, code, ie.buf, static_cast<uint32_t>(ie.n), ialIndAccept);
}

// Services that ialReassign may exchange for one another by replacing only the network entity,
// provided the speeds stay the same.
bool isDataLike(uint32_t bc) { return bc == ISDN_BC_DATA || bc == ISDN_BC_V120 || bc == ISDN_BC_BTX2; }

// Posts an event that carries nothing but its code and cause; the other fields are zero.
void postSimple(Link* l, uint32_t event, uint32_t cause) {
    IsdnEvent ev{};
    ev.event = event;
    ev.cause = cause;
    ialPostEvent(l, &ev);
}

} // namespace

size_t ialOriginTag(uint32_t adapter, uint32_t linkLine, uint32_t line, char* out) {
    std::snprintf(out, 12, "WMP%02X%03X%03X", adapter & 0xFF, linkLine & 0xFFF, line & 0xFFF);
    return 11;
}

const char* ialSpeedName(uint32_t speed) {
    static const char* const names[] = {
        "unknown", "voice", "3.1 kHz", "7 kHz", "50 baud", "75 baud", "110 baud", "150 baud", "300 baud",
        "600 baud", "1200 baud", "2400 baud", "3600 baud", "4800 baud", "7200 baud", "8 kbit/s", "9600 baud",
        "14400 baud", "16 kbit/s", "16800 baud", "19200 baud", "28800 baud", "32 kbit/s", "38400 baud",
        "48 kBit/s", "56 kBit/s", "57600 baud", "64 kBit/s", "115200 baud", "128 kBit/s", "1536 kBit/s",
        "1920 kBit/s", "12 kbit/s", "21600 baud", "24 kbit/s", "26400 baud", "31200 baud", "33600 baud",
        "28 kbit/s", "29333 baud", "30666 baud", "33333 baud", "34666 baud", "36 kbit/s", "37333 baud",
        "38666 baud", "40 kBit/s", "41333 baud", "42666 baud", "44 kBit/s", "45333 baud", "46666 baud",
        "49333 baud", "50666 baud", "52 kBit/s", "53333 baud", "54666 baud"};
    // The low six bits are the position in the table, so its order must not change: 27 is 64
    // kBit/s. The table has 57 names while the mask allows up to 63, hence the bounds check.
    const uint32_t i = speed & 0x3F;
    return i < sizeof names / sizeof names[0] ? names[i] : "unknown";
}

// Traces what a timed-out line was waiting for. If an indication was awaited it is named;
// otherwise the line's state tells which request got no return code.
void ialTraceMissing(iLnk* line, uint32_t awaited) {
    const char* what = nullptr;
    switch (awaited) {
    case ISDN_IND_CALL_CONF: what = "CALL_CONF"; break;
    case ISDN_IND_CALL_IND: what = "CALL_IND"; break;
    case ISDN_IND_HANGUP: what = "HANGUP"; break;
    // ialIndDialing awaits INFO after a CALL_REQ to learn that the call is proceeding, so the
    // trace names it CALL_PROC.
    case ISDN_IND_INFO: what = "CALL_PROC"; break;
    case ISDN_IND_N_CONNECT: what = "N_CONNECT"; break;
    case ISDN_IND_N_CONNECT_ACK: what = "N_CONN_ACK"; break;
    case ISDN_IND_N_DISC: what = "N_DISC"; break;
    case ISDN_IND_N_DISC_ACK: what = "N_DISC_ACK"; break;
    default: break;
    }
    if (what) {
        IAL_E("Line %d ==> missing %s indication", line->lineIndex, what);
        return;
    }
    const char* req;
    switch (line->state) {
    case ISDN_LINK_LISTEN_REQ: req = "LISTEN"; break;
    case ISDN_LINK_DIALING: case ISDN_LINK_CALL_REQ: req = "CALL_REQ"; break;
    case ISDN_LINK_HANGUP_REQ: case ISDN_LINK_IDLE: req = "HANGUP"; break;
    case ISDN_LINK_PROCEED: req = "N_ASSIGN"; break;
    case ISDN_LINK_N_CONNECT_WAIT: case ISDN_LINK_N_CONNECT: req = "N_CONNECT"; break;
    case ISDN_LINK_CALL_RES: req = "CALL_RES"; break;
    case ISDN_LINK_N_CONN_ACK: req = "N_CONN_ACK"; break;
    case ISDN_LINK_DISC_REQ: req = "N_DISC"; break;
    case ISDN_LINK_DISC_ACK: req = "N_DISC_ACK"; break;
    case ISDN_LINK_REMOVE: req = "N_REMOVE"; break;
    // States without a request of their own, such as a connected line, are reported as a data
    // request.
    default: req = "N_DATA"; break;
    }
    IAL_E("Line %d ==> missing IDI response for %s request", line->lineIndex, req);
}

// kind selects the wording: 0 for a return code or indication, 1 for an event, anything else for
// an indication.
void ialTraceSkipped(const char* fn, iLnk* line, int kind, uint32_t code) {
    const char* fmt = kind == 0 ? "%s - Line %d ==> skipped `ISDN_RC_IND_0x%lx`"
                      : kind == 1 ? "%s - Line %d ==> skipped `ISDN_EV_0x%lx`"
                                  : "%s - Line %d ==> skipped `ISDN_IND_0x%lx`";
    IAL_L(fmt, fn, line->lineIndex, static_cast<unsigned long>(code));
}

// ---- outgoing call -------------------------------------------------------------------------------

int ialCallRequest(iLnk* line) {
    // Returns 1 once CALL_REQ is queued. It returns 0 when there is no Link or the service cannot
    // be coded; the line's state is then unchanged and nothing was queued.
    Link* l = line->link;
    if (!l) return 0;
    const connAttr* a = &l->attr;
    Ie ie;
    uint8_t cai[16];
    size_t caiLen = buildCai(line, a, true, cai);
    if (!caiLen) {
        IAL_E("ialCallRequest - Line %d ==> unsupported service 0x%lx", line->lineIndex,
              static_cast<unsigned long>(a->bearerCaps));
        return 0;
    }
    ie.add(CAI, cai, caiLen);
    uint8_t num[1 + ISDN_NUMBER_DIGITS];
    num[0] = 0xFF;
    // The search is bounded, so a number that fills its field without a terminator is cut to
    // ISDN_NUMBER_DIGITS - 1 digits and fits num behind the leading 0xFF.
    const size_t numLen = strnlen(l->number.number, ISDN_NUMBER_DIGITS - 1);
    std::memcpy(num + 1, l->number.number, numLen);
    ie.add(CPN, num, 1 + numLen);
    const size_t subLen = strnlen(l->number.subaddress, ISDN_SUBADDRESS_SIZE - 1);
    // An empty subaddress sends no DSA at all, whereas the CPN goes out even with an empty number.
    if (subLen) {
        uint8_t sub[1 + ISDN_SUBADDRESS_SIZE];
        sub[0] = 0xFF;
        std::memcpy(sub + 1, l->number.subaddress, subLen);
        ie.add(DSA, sub, 1 + subLen);
    }
    // Service elements, the SIN behind a non-locking shift so that every
    // element after it stays in code set 0.
    const bool ok = controllerProtocol(line) == 1 ? buildSin(line, a, &ie) : buildBc(line, a, &ie);
    if (!ok) {
        IAL_E("ialCallRequest - Line %d ==> unsupported service 0x%lx", line->lineIndex,
              static_cast<unsigned long>(a->bearerCaps));
        return 0;
    }
    // The Link's own number is sent as the calling number only if a number check is configured and
    // a number is set. oadLen must not exceed the size of l->oad, as it is used as the copy
    // length.
    if (l->flag_range_check && l->oadLen) {
        uint8_t oad[1 + sizeof l->oad];
        oad[0] = 0xFF;
        std::memcpy(oad + 1, l->oad, l->oadLen);
        ie.add(OAD, oad, 1u + l->oadLen);
        line->relistenOad = 1;
        IAL_L("ialCallRequest - Line %d ==> set OAD '%s'", line->lineIndex, l->oad);
    }
    // PIAFS 2.1 or 2.0 whatever its speed and sync bits (a fixed-speed 2.1
    // call is 2.1 as well); the Chinese variant carries no sub-address.
    if (((a->protocol & ISDN_PROTO_PIAFS21) == ISDN_PROTO_PIAFS21 || a->protocol == ISDN_PROTO_PIAFS20_FIXED ||
         (a->protocol & 0x07020000) == 0x07020000) &&
        rateOf(a->speed) == 64000 && (a->protocol & 0x07040000) != 0x07040000) {
        // The same protocol bits that make piafsR answer 3 for an incoming call at 64 kBit/s. Only
        // this one byte of the sub-address differs, '4' for that variant and '1' for the others.
        const uint8_t c = (a->protocol & 0x07010000) == 0x07010000 ? '4' : '1';
        ie.add(OSA, {0xA0, 0x00, 0x81, 0x01, 0x02, c, 0x30});
        IAL_L("ialCallRequest - Line %d ==> set OSA for PIAFS", line->lineIndex);
    }
    char tag[16];
    size_t tl = ialOriginTag(ialAdapterIndex(line->adapter), l->lineIndex, line->lineIndex, tag);
    ie.add(TAG, reinterpret_cast<const uint8_t*>(tag), tl);
    traceCall(line, "Dialing", l, l->number.number);
    // Set before the request is queued, because ialIndDialing recognises the return code of
    // CALL_REQ by this state.
    line->state = ISDN_LINK_CALL_REQ;
    if (l->stats) l->stats->state = HW_LINE_DIALLING;
    idiSigEnque(line, CALL_REQ, ie.buf, static_cast<uint32_t>(ie.n), ialIndDialing);
    return 1;
}

// The two differ in the LLC defaults, the PIAFS and modem parameters and the handler that gets the
// answer. ialIndReassign uses the incoming form, so after a protocol change ialIndAccept takes
// over.
void ialNetAssignID(iLnk* line) { netAssign(line, true); }
void ialNetAssign(iLnk* line) { netAssign(line, false); }

// Steps an outgoing call through CALL_REQ, DIALING, PROCEED, N_CONNECT_WAIT, N_CONNECT,
// CONN_ACK_WAIT and CONNECTED. A return code comes with ind 0, an indication with its code and
// error 0. A case that returns has dealt with the input; one that breaks hands it to ialException.
void ialIndDialing(iLnk* line, IalIndication* ind) {
    Link* l = line->link;
    const uint32_t err = ind->error, code = ind->ind;
    switch (line->state) {
    case ISDN_LINK_CALL_REQ:
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> CALL_REQ request OK", line->lineIndex);
            line->state = ISDN_LINK_DIALING;
            ialAwaitInd(line, ISDN_IND_INFO, static_cast<int32_t>(line->reqTimeout));
            if (l) {
                postSimple(l, ISDN_EVENT_DIALTONE, ISDN_CAUSE_OK);
                postSimple(l, ISDN_EVENT_DIALING, ISDN_CAUSE_OK);
            }
            return;
        }
        // Refused for the moment (out of resources) the call is over as
        // well: nothing retries it, and the network knows no call to end.
        if (err == ISDN_CAUSE_FAILURE || err == ISDN_CAUSE_E_RETRY) {
            IAL_E("Line %d ==> CALL_REQ request Failure", line->lineIndex);
            // Only the return code itself leads to the hang-up. An indication that carries one of
            // these errors is just traced.
            if (!code) ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_DIALING:
        if (code == ISDN_IND_INFO && !err) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            if (ev.event == ISDN_EVENT_PROCEEDING) {
                // The network has taken the call, so the network entity is requested now, while
                // the far end may still be ringing. The state comes first, because the ASSIGN's
                // answer is handled under PROCEED.
                line->state = ISDN_LINK_PROCEED;
                ialNetAssignID(line);
                if (l) ialPostEvent(l, &ev);
                return;
            }
            if (ev.event == ISDN_EVENT_DISCONNECT) {
                // Only the cause is kept here; the call is not ended by this event. The first
                // cause recorded wins, so a later hang-up does not replace it.
                if (l && !l->cause) l->cause = ev.cause;
                return;
            }
            if ((ev.event == ISDN_EVENT_ALERT || ev.event == ISDN_EVENT_CHARGING || ev.event == ISDN_EVENT_DATE) && l)
                ialPostEvent(l, &ev);
            return;
        }
        if (code == ISDN_IND_CALL_CONF && !err) {
            IAL_L("Line %d ==> CALL_CONF instead of INFO_IND indication", line->lineIndex);
            line->state = ISDN_LINK_PROCEED;
            ialClearAwait(line);
            // The confirmation came early and will not come again. Noting it lets the ialAwaitInd
            // that follows the ASSIGN return 0, so that N_CONNECT goes out at once.
            ialNoteInd(line, ISDN_IND_CALL_CONF);
            ialNetAssignID(line);
            return;
        }
        break;
    case ISDN_LINK_PROCEED:
        if (err == ISDN_CAUSE_ASSIGN_OK) {
            IAL_L("Line %d ==> N_ASSIGN request OK - netId %d", line->lineIndex, line->netId);
            // N_CONNECT needs both the assigned network entity and CALL_CONF, which may arrive in
            // either order. A result of 0 means that CALL_CONF has been noted already; otherwise
            // the line waits for it in N_CONNECT_WAIT.
            if (ialAwaitInd(line, ISDN_IND_CALL_CONF, static_cast<int32_t>(line->reqTimeout)) == 0) {
                IAL_L("Line %d ==> CALL_CONF indication was before", line->lineIndex);
                line->state = ISDN_LINK_N_CONNECT;
                idiNetReqEnque(line, N_CONNECT, nullptr, 0, ialIndDialing);
            } else {
                line->state = ISDN_LINK_N_CONNECT_WAIT;
            }
            return;
        }
        if (code == ISDN_IND_HANGUP && !err) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            // A normal hang-up at this point, with a network entity present, is taken as a lack of
            // resources. The entity has to be removed before the line can go idle, which
            // ialIndIdle continues. Other hang-ups go to ialException.
            if (ev.cause == ISDN_CAUSE_NORMAL && line->netId != IAL_ID_NONE) {
                IAL_L("Line %d ==> no DSP available", line->lineIndex);
                line->state = ISDN_LINK_RESOURCES;
                IAL_L("Line %d ==> ialIndDialing: ISDN_LINK_RESOURCES --> ISDN_LINK_REMOVE", line->lineIndex);
                if (l && !l->cause) l->cause = ev.cause;
                postDisconnectFrom(line, ISDN_LINK_PROCEED);
                line->state = ISDN_LINK_REMOVE;
                idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
                return;
            }
            break;
        }
        if (code == ISDN_IND_CALL_CONF && !err) {
            IAL_L("Todo:Line %d ==> CALL_CONF indication before ASSIGN_OK", line->lineIndex);
            // The entity has no id yet, so N_CONNECT cannot be sent. The note is picked up when
            // ASSIGN_OK arrives.
            ialNoteInd(line, ISDN_IND_CALL_CONF);
            return;
        }
        break;
    case ISDN_LINK_N_CONNECT_WAIT:
        if (code == ISDN_IND_CALL_CONF && !err) {
            IAL_L("Line %d ==> CALL_CONF indication", line->lineIndex);
            line->state = ISDN_LINK_N_CONNECT;
            idiNetReqEnque(line, N_CONNECT, nullptr, 0, ialIndDialing);
            return;
        }
        if (code == ISDN_IND_HANGUP && !err) {
            IAL_L("Line %d ==> HANGUP indication instead of CALL_CONF", line->lineIndex);
            // The wait for CALL_CONF is still running and has to end here, otherwise its time-out
            // would hit a line that is already being released.
            ialClearAwait(line);
            if (l && !l->cause) {
                IsdnEvent ev{};
                idiIndConvert(ind, &ev, line);
                l->cause = ev.cause;
            }
            postDisconnectFrom(line, ISDN_LINK_N_CONNECT_WAIT);
            line->state = ISDN_LINK_REMOVE;
            idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
            return;
        }
        if (err == ISDN_CAUSE_TIMEOUT && code == ISDN_IND_CALL_CONF) {
            IAL_E("Line %d ==> Timeout CALL_CONF indication", line->lineIndex);
            // Unlike the hang-up cases this replaces a cause recorded earlier, so the Link is told
            // about the time-out.
            if (l) l->cause = ISDN_CAUSE_TIMEOUT;
            ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_N_CONNECT:
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> N_CONNECT request OK", line->lineIndex);
            line->state = ISDN_LINK_CONN_ACK_WAIT;
            // The far end may take long to set up the data connection, so this wait is 60000
            // longer than that for an ordinary answer. ialIndAccept allows the same extra time for
            // N_CONNECT.
            ialAwaitInd(line, ISDN_IND_N_CONNECT_ACK, static_cast<int32_t>(line->reqTimeout + 60000));
            return;
        }
        if ((err == ISDN_CAUSE_FAILURE || err == ISDN_CAUSE_E_RETRY) && !code) {
            // Refused: no connection follows and nothing is awaited any more.
            IAL_E("Line %d ==> N_CONNECT request failed", line->lineIndex);
            ialSigHangup(line);
            return;
        }
        if (code == ISDN_IND_N_DISC && !err) {
            // The connection went before the N_CONNECT's return code (the
            // line was lost): no N_CONNECT_ACK follows. Released as when it
            // goes while the acknowledgement is awaited, not after that
            // wait's time-out.
            IAL_E("Line %d ==> N_DISC before N_CONNECT completed", line->lineIndex);
            postDisconnectFrom(line, ISDN_LINK_CONN_ACK_WAIT);
            line->state = ISDN_LINK_REMOVE;
            idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
            return;
        }
        break;
    case ISDN_LINK_CONN_ACK_WAIT:
        if (code == ISDN_IND_N_CONNECT_ACK && !err) {
            IAL_L("Line %d ==> Connected with '%s'", line->lineIndex, l ? l->number.number : "");
            // The data phase starts here. The application hears of the connection only now, not
            // when the far end answered with CALL_CONF.
            line->state = ISDN_LINK_CONNECTED;
            if (l) postSimple(l, ISDN_EVENT_CONNECT, ISDN_CAUSE_OK);
            return;
        }
        if (code == ISDN_IND_N_DISC && !err) {
            IAL_E("Line %d ==> missing N_CONNECT_ACK ind", line->lineIndex);
            ialClearAwait(line);
            postDisconnectFrom(line, ISDN_LINK_CONN_ACK_WAIT);
            line->state = ISDN_LINK_REMOVE;
            idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
            return;
        }
        // Data ahead of the acknowledgement is not passed up. The indication goes to
        // ialRecvBufBack and the line keeps waiting for N_CONNECT_ACK.
        if (ialIsDataInd(code)) {
            IAL_E("Line %d ==> missing N_CONNECT_ACK ind, recv data discarded", line->lineIndex);
            ialRecvBufBack(line, ind);
            return;
        }
        break;
    case ISDN_LINK_CONNECTED:
        if (code == ISDN_IND_HANGUP || code == ISDN_IND_N_DISC || code == ISDN_IND_N_DATA ||
            code == ISDN_IND_N_UDATA || code == ISDN_IND_N_EDATA || code == ISDN_IND_N_BDATA ||
            code == ISDN_IND_N_SEND_DONE) {
            ialTransfer(line, ind);
            return;
        }
        break;
    case ISDN_LINK_DISC_REQ:
    case ISDN_LINK_DISC_ACK:
        // The network's N_DISC crossed ours before its return code put the
        // idle handler in place: the call is released as that handler
        // releases it (N_DISC_ACK), no N_DISC_ACK will come for ours.
        if (code == ISDN_IND_N_DISC && !err && line->state == ISDN_LINK_DISC_REQ) {
            ialTransfer(line, ind);
            return;
        }
        // Data sent earlier may complete after the disconnect was requested. ialTransfer still has
        // to see it to finish that send.
        if (code == ISDN_IND_N_SEND_DONE) {
            IAL_L("Line %d ==> send completion while disconnecting", line->lineIndex);
            ialTransfer(line, ind);
            return;
        }
        break;
    case ISDN_LINK_REMOVE:
        // The call was given up while the ASSIGN was out. The entity exists now although nobody
        // needs it, and without this REMOVE it would stay assigned.
        if (err == ISDN_CAUSE_ASSIGN_OK) {
            IAL_L("Line %d ==> Client removes unnecessary NL entity in state ISDN_LINK_REMOVE", line->lineIndex);
            idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
            return;
        }
        break;
    case ISDN_LINK_RESOURCES:
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> N_CONNECT without resources", line->lineIndex);
            return;
        }
        break;
    default: break;
    }
    // INFO and HANGUP are left out of the trace only; they go to ialException like the rest.
    if (code != ISDN_IND_INFO && code != ISDN_IND_HANGUP)
        IAL_L("Todo3:ialIndDialing:Line %d ==> Ind->ind=0x%x, Ind->error=0x%x, state=0x%x", line->lineIndex, code, err,
              line->state);
    ialException(line, ind);
}

// DISCONNECT of a call that ends before its data phase, posted while the
// line is still in a state that lets it through once.
void postDisconnectFrom(iLnk* line, uint32_t state) {
    Link* l = line->link;
    if (!l) return;
    // The line's real state is put back after the event, so the release under way is not
    // disturbed. If no cause was recorded, the Link is told ISDN_CAUSE_NORMAL.
    const uint32_t keep = line->state;
    line->state = state;
    postSimple(l, ISDN_EVENT_DISCONNECT, l->cause ? l->cause : ISDN_CAUSE_NORMAL);
    line->state = keep;
}

// ---- incoming call -----------------------------------------------------------------------------------------

namespace {

// True for a free Link of a fitting group that has a handler, asks for ring events and listens for
// this bearer. The called number is not looked at, so a call counted here may still find no taker
// in ialIndOffer.
bool linkWantsCall(const Link* l, const iLnk* line, uint32_t bearer) {
    return !l->ilnk && groupFits(l, line) && l->cb.cbHandler && (l->cb.eventMask & ISDN_EVENT_RING & 0x7FFF) &&
           (l->listenCaps & bearer & 0x7FFFF);
}

} // namespace

void ialOfferCall(iLnk* line, IsdnEvent* ev) {
    IAL_CONTEXT* a = line->adapter;
    // The state for the case that nobody listens: the hang-up below then runs on a line marked as
    // rejecting. It becomes ALERTING once a listener is found.
    line->state = ISDN_LINK_REJECTING;
    int count = 0;
    for (uint32_t i = 0; i < a->numLines; ++i)
        if (linkWantsCall(&a->links[i], line, ev->attr.bearerCaps)) ++count;
    IAL_L("Line %d ==> BC 0x%x / 0x%x - %d lines listening", line->lineIndex, ev->attr.bearerCaps, ev->attr.protocol,
          count);
    if (!count) {
        ialSigHangup(line);
        return;
    }
    // The event belongs to the caller, but the Links are asked only after the return code of
    // CALL_ALERT. The copy in the line keeps the offer until then.
    std::memcpy(&line->offer, ev, sizeof line->offer);
    line->state = ISDN_LINK_ALERTING;
    idiSigEnque(line, CALL_ALERT, nullptr, 0, ialIndOffer);
}

// Runs when CALL_ALERT is answered and offers the call to one Link after another until one keeps
// it. Any other input, a hang-up by the caller included, ends the call.
void ialIndOffer(iLnk* line, IalIndication* ind) {
    IAL_CONTEXT* a = line->adapter;
    if (!(line->state == ISDN_LINK_ALERTING && ind->error == ISDN_CAUSE_OK && !ind->ind)) {
        if (ind->ind == ISDN_IND_HANGUP) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            if (line->link && !line->link->cause) line->link->cause = ev.cause;
        }
        ialSigHangup(line);
        return;
    }
    IAL_L("Line %d ==> CALL_ALERT request OK", line->lineIndex);
    line->state = ISDN_LINK_OFFERING;
    IsdnEvent* offer = &line->offer;
    bool refused = false;
    // The first pass rings with value 1. If a Link refused, a second pass asks all fitting Links
    // again with value 0, including those that refused. If none was asked at all, the second pass
    // is skipped.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && !refused) break;
        for (uint32_t i = 0; i < a->numLines; ++i) {
            Link* l = &a->links[i];
            if (l->ilnk || !groupFits(l, line)) continue;
            if (!ialCheckNumber(l, offer)) {
                IAL_L("ialIndOffer: Line %d ==> number mismatch", l->lineIndex);
                continue;
            }
            if (!l->cb.cbHandler || !(l->cb.eventMask & ISDN_EVENT_RING & 0x7FFF)) continue;
            if (!(l->listenCaps & offer->attr.bearerCaps & 0x7FFFF)) {
                IAL_L("ialIndOffer: Link->listenCaps=0x%x event->connAttr.bearerCaps=0x%x", l->listenCaps,
                      offer->attr.bearerCaps);
                IAL_L("Line %d ==> Call from '%s' - %s / %s ignored", l->lineIndex, offer->numberA.number,
                      serviceName(offer->attr.bearerCaps),
                      isdnProtocolFamily(offer->attr.bearerCaps, offer->attr.protocol));
                continue;
            }
            sys_AcquireLock(&a->lock);
            // The test above ran without the lock, and the Link may have got a line of its own
            // since. Only this second test under the lock decides, and both pointers are set
            // before the lock is released.
            if (l->ilnk) {
                sys_ReleaseLock(&a->lock);
                continue;
            }
            // Each Link gets its own copy, because the handler answers by changing ev.cause. The
            // offer in the line must stay as it was for the next Link and the second pass.
            IsdnEvent ev;
            std::memcpy(&ev, offer, sizeof ev);
            ev.cause = ISDN_CAUSE_OK;
            ev.value = pass == 0 ? 1 : 0;
            ev.attr.lineId = l->lineId;
            l->attr = ev.attr;
            // The Link's number becomes the caller's number (numberA), while the check above
            // compared the called one (numberB).
            std::memcpy(&l->number, &ev.numberA, sizeof l->number);
            l->cause = 0;
            if (l->stats) l->stats->state = HW_LINE_OFFERING;
            l->ilnk = line;
            line->link = l;
            sys_ReleaseLock(&a->lock);
            // Looks at the first byte of group in memory and passes its top bit on in the event.
            // The copy in line->offer stays as it is, so other Links do not see the change.
            if (reinterpret_cast<const uint8_t*>(&l->group)[0] & 0x80) ev.numberB.type |= 0x80;
            traceCall(line, "Offering", l, ev.numberA.number);
            // The ring starts the frame counts of a new call; a Link that
            // refuses it keeps those of its last call.
            const uint32_t sentFrames = l->stats ? l->stats->sendFrames : 0;
            const uint32_t receivedFrames = l->stats ? l->stats->recvFrames : 0;
            ialPostEvent(l, &ev);
            // An unchanged cause means that the Link keeps the call. Line and Link stay bound in
            // state OFFERING, where ialCallResponse expects them for the answer.
            if (ev.cause == ISDN_CAUSE_OK) return;
            refused = true;
            sys_AcquireLock(&a->lock);
            // A refusal undoes the binding from both sides under the lock. Only then can the next
            // Link be bound to this line and the refusing one take another call.
            l->ilnk = nullptr;
            line->link = nullptr;
            sys_ReleaseLock(&a->lock);
            if (l->stats) {
                l->stats->state = HW_LINE_IDLE;
                l->stats->sendFrames = sentFrames;
                l->stats->recvFrames = receivedFrames;
            }
        }
    }
    // Reached when no Link kept the call: all refused, were busy, did not match the number or did
    // not listen for the service.
    ialSigHangup(line);
}

void ialCallResponse(iLnk* line) {
    Link* l = line->link;
    // Only a call that was offered and still has its Link can be answered. In any other state the
    // request ends the call.
    if (line->state != ISDN_LINK_OFFERING || !l) {
        ialSigHangup(line);
        return;
    }
    traceCall(line, "Called by", l, l->number.number);
    sendCallRes(line, CALL_RES);
}

// Steps an answered call through CALL_RES, PROCEED, N_CONNECT_WAIT, N_CONN_ACK and CONNECTED, with
// N_CONNECT in between if CALL_IND comes first. A call whose protocol was changed enters again at
// PROCEED or CALL_RES. What is not handled here goes to ialException.
void ialIndAccept(iLnk* line, IalIndication* ind) {
    Link* l = line->link;
    const uint32_t err = ind->error, code = ind->ind;
    switch (line->state) {
    case ISDN_LINK_CALL_RES:
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> CALL_RES request OK", line->lineIndex);
            line->state = ISDN_LINK_PROCEED;
            ialNetAssign(line);
            return;
        }
        if ((err == ISDN_CAUSE_FAILURE || err == ISDN_CAUSE_E_RETRY) && !code) {
            // Refused (CALL_RES or RESOURCES): the call goes no further.
            IAL_E("Line %d ==> CALL_RES request failed", line->lineIndex);
            ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_PROCEED:
        if (err == ISDN_CAUSE_ASSIGN_OK) {
            IAL_L("Line %d ==> N_ASSIGN request OK - netId %d", line->lineIndex, line->netId);
            line->state = ISDN_LINK_N_CONNECT_WAIT;
            ialAwaitInd(line, ISDN_IND_N_CONNECT, static_cast<int32_t>(line->reqTimeout + 60000));
            return;
        }
        // CALL_IND ahead of the assignment is converted, but no event is posted and the state
        // stays, since ASSIGN_OK has to be handled under PROCEED.
        if (code == ISDN_IND_CALL_IND && !err) {
            IAL_L("Todo1:ialIndAccept:Line %d ==> skipped ISDN_IND_0x%lx (CALL_IND) in state ISDN_LINK_PROCEED, "
                  "Ind->error=0x%x",
                  line->lineIndex, static_cast<unsigned long>(code), err);
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            return;
        }
        break;
    case ISDN_LINK_N_CONNECT_WAIT:
    // Both states accept the same input, so it does not matter whether CALL_IND comes before
    // N_CONNECT or is left out.
    case ISDN_LINK_N_CONNECT:
        if (code == ISDN_IND_CALL_IND && !err) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            IAL_L("Line %d ==> CALL_IND received", line->lineIndex);
            line->state = ISDN_LINK_N_CONNECT;
            return;
        }
        if (code == ISDN_IND_HANGUP && !err) {
            IAL_L("Line %d ==> HANGUP indication, skip next N_CONNECT/N_DISC indication", line->lineIndex);
            ialClearAwait(line);
            // The cause of the hang-up is taken only if none was recorded before.
            if (l && !l->cause) {
                IsdnEvent ev{};
                idiIndConvert(ind, &ev, line);
                l->cause = ev.cause;
            }
            ialSigHangup(line);
            return;
        }
        if (code == ISDN_IND_CHARGEFAC && !err) {
            IAL_L("Line %d ==> ISDN_IND_CHARGEFAC received", line->lineIndex);
            return;
        }
        if (code == ISDN_IND_N_CONNECT && !err) {
            IAL_L("Line %d ==> N_CONNECT indication", line->lineIndex);
            // The line does not count as connected yet. CONNECT is posted when the return code of
            // this N_CONNECT_ACK arrives.
            line->state = ISDN_LINK_N_CONN_ACK;
            idiNetReqEnque(line, N_CONNECT_ACK, nullptr, 0, ialIndAccept);
            return;
        }
        break;
    case ISDN_LINK_N_CONN_ACK:
    // CALL_IND may set CONNECTED before the return code of N_CONNECT_ACK is in. The return code is
    // therefore accepted in both states, otherwise the application would get no CONNECT in that
    // order of events.
    case ISDN_LINK_CONNECTED:
        if (err == ISDN_CAUSE_OK && !code) {
            line->state = ISDN_LINK_CONNECTED;
            if (l) postSimple(l, ISDN_EVENT_CONNECT, ISDN_CAUSE_OK);
            return;
        }
        if (line->state == ISDN_LINK_N_CONN_ACK && (err == ISDN_CAUSE_FAILURE || err == ISDN_CAUSE_E_RETRY) &&
            !code) {
            // Our N_CONNECT_ACK refused: the call never reached its data
            // phase. It ends as one that is not connected yet: DISCONNECT
            // up, the network entity removed, HANGUP. Left here, nothing
            // was out or awaited and the call stayed up until the far end
            // gave up.
            IAL_E("Line %d ==> N_CONNECT_ACK request failed", line->lineIndex);
            ialClearAwait(line);
            postDisconnectFrom(line, ISDN_LINK_N_CONN_ACK);
            line->state = ISDN_LINK_REMOVE;
            idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
            return;
        }
        if (code == ISDN_IND_CALL_IND && !err) {
            IAL_L("Line %d ==> CALL_IND received", line->lineIndex);
            // Changes the state without posting CONNECT; that is left to the return code of
            // N_CONNECT_ACK.
            line->state = ISDN_LINK_CONNECTED;
            return;
        }
        if (code == ISDN_IND_HANGUP || code == ISDN_IND_N_DISC || code == ISDN_IND_N_DATA ||
            code == ISDN_IND_N_UDATA || code == ISDN_IND_N_EDATA || code == ISDN_IND_N_BDATA ||
            code == ISDN_IND_N_SEND_DONE) {
            ialTransfer(line, ind);
            return;
        }
        break;
    case ISDN_LINK_DISC_REQ:
    case ISDN_LINK_DISC_ACK:
        // The network's N_DISC crossed ours before its return code put the
        // idle handler in place: the call is released as that handler
        // releases it (N_DISC_ACK), no N_DISC_ACK will come for ours.
        if (code == ISDN_IND_N_DISC && !err && line->state == ISDN_LINK_DISC_REQ) {
            ialTransfer(line, ind);
            return;
        }
        if (code == ISDN_IND_N_SEND_DONE) {
            IAL_L("Line %d ==> send completion while disconnecting", line->lineIndex);
            ialTransfer(line, ind);
            return;
        }
        // A refused N_DISC_ACK is only traced, and the state stays as it is.
        if (line->state == ISDN_LINK_DISC_ACK && err == ISDN_CAUSE_FAILURE) {
            IAL_E("Line %d ==> N_DISC_ACK failed", line->lineIndex);
            return;
        }
        break;
    case ISDN_LINK_REMOVE:
        // The call ended while its ASSIGN was out, so the entity that arrives now is removed at
        // once.
        if (err == ISDN_CAUSE_ASSIGN_OK) {
            IAL_L("Line %d ==> remove unnecessary NL entity", line->lineIndex);
            idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
            return;
        }
        // The return code of an earlier request can still come in after the release began.
        // Connection indications are skipped below for the same reason, as neither may reach
        // ialException here.
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> skipped ISDN_CAUSE_OK", line->lineIndex);
            return;
        }
        if ((code == ISDN_IND_N_CONNECT || code == ISDN_IND_N_DISC) && !err) {
            IAL_L("Line %d ==> skipped ISDN_IND_0x%lx", line->lineIndex, static_cast<unsigned long>(code));
            return;
        }
        break;
    default: break;
    }
    IAL_L("ialIndAccept: Line %d ==> Ind 0x%x error 0x%x in state 0x%x", line->lineIndex, code, err, line->state);
    ialException(line, ind);
}

// ---- protocol change ----------------------------------------------------------------------------------------

void ialReassign(iLnk* line, const connAttr* attr) {
    // Changes the service of a call that is up. The old network entity is removed first, and the
    // handler given with the REMOVE decides how the call goes on. Without an entity or a Link
    // nothing is changed.
    Link* l = line->link;
    if (line->netId == IAL_ID_NONE) {
        IAL_E("Line %d ==> REASSIGN - NetId uninitialized", line->lineIndex);
        return;
    }
    if (!l) {
        IAL_E("Line %d ==> REASSIGN - no Link structure", line->lineIndex);
        return;
    }
    IAL_L("Line %d ==> REASSIGN - BC 0x%lx/0x%lx - proto 0x%lx/0x%lx", line->lineIndex,
          static_cast<unsigned long>(l->attr.bearerCaps), static_cast<unsigned long>(attr->bearerCaps),
          static_cast<unsigned long>(l->attr.protocol), static_cast<unsigned long>(attr->protocol));
    // Only the network entity has to be replaced if both services are data services at the same
    // speeds: DATA to V.120 at 64000 goes through ialIndReassign to a new ASSIGN. DATA to MODEM
    // takes the longer way below, with RESOURCES in between.
    if (isDataLike(l->attr.bearerCaps) && isDataLike(attr->bearerCaps) && l->attr.speed == attr->speed &&
        l->attr.speedBack == attr->speedBack) {
        l->attr.bearerCaps = attr->bearerCaps;
        l->attr.protocol = attr->protocol;
        line->state = ISDN_LINK_REMOVE;
        idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndReassign);
        return;
    }
    // Trace only: the change is carried out all the same.
    if (l->attr.bearerCaps != ISDN_BC_MODEM && attr->bearerCaps != ISDN_BC_MODEM && !isDataLike(attr->bearerCaps))
        IAL_L("Line %d ==> Reassign BC 0x%lx -> 0x%lx not supported", line->lineIndex,
              static_cast<unsigned long>(l->attr.bearerCaps), static_cast<unsigned long>(attr->bearerCaps));
    // Stored before the REMOVE is queued, because sendCallRes and netAssign later build their
    // requests from the Link's attributes.
    l->attr.bearerCaps = attr->bearerCaps;
    l->attr.protocol = attr->protocol;
    l->attr.speed = attr->speed;
    l->attr.speedBack = attr->speedBack;
    line->state = ISDN_LINK_REMOVE;
    idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndResources);
}

namespace {

// The answer to the old network entity's removal when a release (a hang-up)
// overtook the protocol change while the removal was out: the entity is
// given up either way, and the release, which has queued its own requests,
// goes on. A new network entity or RESOURCES for a
// call that has ended would leave the line waiting for a connection that
// never comes.
bool changeOvertaken(iLnk* line, IalIndication* ind, const char* fn) {
    // State REMOVE means that the change is still under way, so the caller handles the answer
    // itself. Any other state means that a release has moved the line on.
    if (line->state == ISDN_LINK_REMOVE) return false;
    if (ind->error != ISDN_CAUSE_REMOVE_OK && ind->error != ISDN_CAUSE_REMOVE_KO) return false;
    IAL_L("%s - Line %d ==> REMOVE 'ISDN_CAUSE_0x%x' in state 0x%lx, protocol change dropped", fn, line->lineIndex,
          ind->error, static_cast<unsigned long>(line->state));
    line->netId = IAL_ID_NONE;
    return true;
}

} // namespace

// Second half of the short protocol change. Once the old entity is gone the line returns to
// PROCEED with a new ASSIGN, and ialIndAccept brings it up to CONNECTED again, whichever side had
// placed the call.
void ialIndReassign(iLnk* line, IalIndication* ind) {
    if (changeOvertaken(line, ind, "ialIndReassign")) return;
    if (ind->error == ISDN_CAUSE_REMOVE_OK) {
        line->netId = IAL_ID_NONE;
        line->state = ISDN_LINK_PROCEED;
        ialNetAssign(line);
        return;
    }
    if (ind->error == ISDN_CAUSE_REMOVE_KO || ind->error == ISDN_CAUSE_TIMEOUT) {
        IAL_E("ialIndReassign - Line %d ==> REMOVE 'ISDN_CAUSE_0x%x'", line->lineIndex, ind->error);
        ialSigHangup(line);
        return;
    }
    ialException(line, ind);
}

// Second half of the long protocol change: RESOURCES with the new service has to be accepted
// before a network entity is assigned again.
void ialIndResources(iLnk* line, IalIndication* ind) {
    if (changeOvertaken(line, ind, "ialIndResources")) return;
    if (ind->error == ISDN_CAUSE_REMOVE_OK) {
        line->netId = IAL_ID_NONE;
        // The Link may have gone while the REMOVE was out. sendCallRes reads its attributes, so
        // the call is ended instead.
        if (!line->link) {
            ialSigHangup(line);
            return;
        }
        sendCallRes(line, RESOURCES);
        return;
    }
    if (ind->error == ISDN_CAUSE_REMOVE_KO || ind->error == ISDN_CAUSE_TIMEOUT) {
        IAL_E("ialIndResources - Line %d ==> REMOVE 'ISDN_CAUSE_0x%x'", line->lineIndex, ind->error);
        ialSigHangup(line);
        return;
    }
    ialException(line, ind);
}

// ---- number check -------------------------------------------------------------------------------------------

uint32_t ialCheckNumber(Link* link, const IsdnEvent* ev) {
    // Returns 1 if the Link may take a call to this number. Numbers are compared from their right
    // end over the shorter length, since the network may deliver more or fewer leading digits than
    // were configured.
    const char* cpn = ev->numberB.number;
    const size_t clen = strnlen(cpn, ISDN_NUMBER_DIGITS - 1);
    switch (link->flag_range_check) {
    case 0: IAL_L("Line %d ==> number check inactive", link->lineIndex); return 1;
    case 1: {
        const IalNumberEntry* t = link->numberTable;
        // Both bounds are needed; with one missing the Link takes no calls.
        if (!t || !t[0].length || !t[1].length) {
            IAL_L("Line %d ==> no range was configured", link->lineIndex);
            return 0;
        }
        const size_t d = t[0].length;
        char lo[32] = {}, hi[32] = {}, num[ISDN_NUMBER_DIGITS] = {};
        const size_t hl = strnlen(t[1].number, sizeof t[1].number);
        const size_t ll = strnlen(t[0].number, sizeof t[0].number);
        // A short number is compared with the last digits of the bounds: 50 against 100 to 199
        // becomes 50 against 00 to 99 and fits. An empty number leaves all three strings empty and
        // fits too, unlike in the two checks below.
        if (clen < d) {
            std::memcpy(num, cpn, clen);
            std::memcpy(lo, t[0].number + (ll > clen ? ll - clen : 0), ll > clen ? clen : ll);
            std::memcpy(hi, t[1].number + (hl > clen ? hl - clen : 0), hl > clen ? clen : hl);
        } else {
            // A longer number is cut to the length of the first bound: 0301234150 is checked as
            // 150 against 100 to 199.
            std::memcpy(num, cpn + clen - d, d);
            std::memcpy(lo, t[0].number, ll);
            std::memcpy(hi, t[1].number, hl);
        }
        const int a = std::strcmp(num, lo), b = std::strcmp(num, hi);
        // Strings of equal length sort like numbers. The last condition accepts bounds entered in
        // reverse, so 199 to 100 covers 150 as well.
        if (a == 0 || b == 0 || (a > 0 && b < 0) || (a < 0 && b > 0)) {
            IAL_L("Line %d ==> range OK", link->lineIndex);
            return 1;
        }
        IAL_L("Line %d ==> range NOK", link->lineIndex);
        return 0;
    }
    case 2: {
        const IalNumberEntry* t = link->numberTable;
        // A list of single numbers, where one match is enough. Entries without a length or digits
        // are skipped, and a missing table matches nothing.
        for (uint32_t i = 0; t && i < IAL_NUMBER_ENTRIES; ++i) {
            const size_t el = strnlen(t[i].number, sizeof t[i].number);
            if (!t[i].length || !el) continue;
            const size_t n = el < clen ? el : clen;
            // The shorter of the two decides: entry 4711 fits a call to 0304711 and also one
            // delivered as 11. An empty called number fits no entry.
            if (clen && std::memcmp(cpn + clen - n, t[i].number + el - n, n) == 0) {
                IAL_L("Line %d ==> number %s/%s at pos %d OK", link->lineIndex, cpn, t[i].number, static_cast<int>(i));
                return 1;
            }
            IAL_L("Line %d ==> number %s at pos %d NOK", link->lineIndex, cpn, static_cast<int>(i));
        }
        return 0;
    }
    case 3: {
        // Without a configured number the Link takes every call. With one, the same comparison
        // from the right applies, and an empty called number is turned down.
        if (!link->oadLen) {
            IAL_L("Line %d ==> empty single number OK", link->lineIndex);
            return 1;
        }
        const size_t ol = strnlen(link->oad, sizeof link->oad);
        const size_t n = ol < clen ? ol : clen;
        if (!clen || std::memcmp(cpn + clen - n, link->oad + ol - n, n) != 0) {
            IAL_L("Line %d ==> number %s NOK", link->lineIndex, cpn);
            return 0;
        }
        IAL_L("Line %d ==> single number %s/%s OK", link->lineIndex, cpn, link->oad);
        return 1;
    }
    // An unknown setting lets the call through, just as 0 does, but leaves a trace.
    default: IAL_L("ialCheckNumber: Line %d illegal Flag ==> no number check!!", link->lineIndex); return 1;
    }
}
