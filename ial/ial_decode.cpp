// Indication decoder: the information elements of a signalling indication
// become an event record (event code, cause and its text, charge units,
// date, the attributes and numbers of an offered call), and every element is
// written to the trace on the way.
#include "ial/ial_decode.h"
#include "records/le_bytes.h"

#include "ial/ial_trace.h"
#include "ial/idi_binding.h"

#include <cstdio>
#include <cstring>

namespace {

// One row maps a Q.931 cause octet, with its extension bit 0x80 set, to the event's cause class
// and text. Rows 0x08 to 0x0A lie below 0x80 and stand for layer-1 and layer-2 errors. The octet
// field is an int so that the end marker -1 can't equal a cause octet, which is a uint8_t.
struct CauseRow {
    int octet;
    uint32_t cause;
    const char* text;
};

// convertCause searches the rows from the top and stops at the -1 row. The 0xEF row must stay in
// the table: it is the fallback for octets without a row, and without it convertCause would be
// left with a null row.
const CauseRow kCauses[] = {
    {0x08, ISDN_CAUSE_CABLE, "Layer-1 error: check cable/NT!"},
    {0x09, ISDN_CAUSE_SWITCH, "TEI error"},
    {0x0A, ISDN_CAUSE_SWITCH, "Layer-2 error"},
    {0x81, ISDN_CAUSE_UNREACHABLE, "Unassigned number"},
    {0x82, ISDN_CAUSE_UNREACHABLE, "No route to specified transit network"},
    {0x83, ISDN_CAUSE_UNREACHABLE, "No route to destination"},
    {0x84, ISDN_CAUSE_UNKNOWN, "Send special information tone"},
    {0x85, ISDN_CAUSE_UNKNOWN, "Misdialed trunk prefix"},
    {0x86, ISDN_CAUSE_UNAVAIL, "Channel unacceptable"},
    {0x87, ISDN_CAUSE_UNAVAIL, "Call awarded and being delivered in an established channel"},
    {0x8E, ISDN_CAUSE_UNAVAIL, "An exchange detected that the called number was ported out"},
    {0x90, ISDN_CAUSE_NORMAL, "Normal call clearing"},
    {0x91, ISDN_CAUSE_BUSY, "User busy"},
    {0x92, ISDN_CAUSE_NO_ANSWER, "No user responding"},
    {0x93, ISDN_CAUSE_NO_ANSWER, "User alerting, no answer"},
    {0x95, ISDN_CAUSE_REJECT, "Call rejected"},
    {0x96, ISDN_CAUSE_UNKNOWN, "Number changed"},
    {0x97, ISDN_CAUSE_UNKNOWN, "Redirection to new destination"},
    {0x98, ISDN_CAUSE_REJECT, "Call rejected due to feature at the destination"},
    {0x99, ISDN_CAUSE_UNKNOWN, "Exchange Routing Error"},
    {0x9A, ISDN_CAUSE_UNKNOWN, "Non-selected user clearing"},
    {0x9B, ISDN_CAUSE_UNAVAIL, "Destination out of order"},
    {0x9C, ISDN_CAUSE_UNKNOWN, "Invalid number format (incomplete number)"},
    {0x9D, ISDN_CAUSE_UNKNOWN, "Facility rejected"},
    {0x9E, ISDN_CAUSE_UNKNOWN, "Response to STATUS ENQUIRY"},
    {0x9F, ISDN_CAUSE_NORMAL, "Normal, unspecified"},
    {0xA2, ISDN_CAUSE_UNAVAIL, "No circuit/channel available"},
    {0xA6, ISDN_CAUSE_HARDWARE, "Network out of order"},
    {0xA9, ISDN_CAUSE_UNKNOWN, "Temporary failure"},
    {0xAA, ISDN_CAUSE_CONGESTION, "Switching equipment congestion"},
    {0xAB, ISDN_CAUSE_UNKNOWN, "Access information discarded"},
    {0xAC, ISDN_CAUSE_UNAVAIL, "Requested circuit/channel not available"},
    {0xAF, ISDN_CAUSE_UNKNOWN, "Resource unavailable"},
    {0xB1, ISDN_CAUSE_INCOMPATIBLE, "Quality of service unavailable"},
    {0xB2, ISDN_CAUSE_INCOMPATIBLE, "Requested facility not subscribed"},
    {0xB5, ISDN_CAUSE_INCOMPATIBLE, "Outgoing calls barred within CUG"},
    {0xB7, ISDN_CAUSE_INCOMPATIBLE, "Incoming calls barred within CUG"},
    {0xB9, ISDN_CAUSE_INCOMPATIBLE, "Bearer capability not authorized"},
    {0xBA, ISDN_CAUSE_INCOMPATIBLE, "Bearer capability not presently available"},
    {0xBE, ISDN_CAUSE_INCOMPATIBLE, "Inconsistent designated outgoind access info/subscriber class"},
    {0xBF, ISDN_CAUSE_INCOMPATIBLE, "Service or option not available"},
    {0xC1, ISDN_CAUSE_INCOMPATIBLE, "Bearer capability not implemented"},
    {0xC2, ISDN_CAUSE_INCOMPATIBLE, "Channel type not implemented"},
    {0xC5, ISDN_CAUSE_INCOMPATIBLE, "Requested facility not implemented"},
    {0xC6, ISDN_CAUSE_INCOMPATIBLE, "Only restricted digital information bearer capability is available"},
    {0xCF, ISDN_CAUSE_INCOMPATIBLE, "Service or option not implemented"},
    {0xD1, ISDN_CAUSE_INCOMPATIBLE, "Invalid call reference value"},
    {0xD2, ISDN_CAUSE_INCOMPATIBLE, "Identified channel does not exist"},
    {0xD3, ISDN_CAUSE_INCOMPATIBLE, "A suspended call exists but this call identity does not"},
    {0xD4, ISDN_CAUSE_INCOMPATIBLE, "Call identity in use"},
    {0xD5, ISDN_CAUSE_INCOMPATIBLE, "No call suspended"},
    {0xD6, ISDN_CAUSE_INCOMPATIBLE, "Call having the requested call identity has been cleared"},
    {0xD7, ISDN_CAUSE_INCOMPATIBLE, "User not member of CUG"},
    {0xD8, ISDN_CAUSE_INCOMPATIBLE, "Incompatible destination"},
    {0xDA, ISDN_CAUSE_INCOMPATIBLE, "Non existent CUG"},
    {0xDB, ISDN_CAUSE_INCOMPATIBLE, "Invalid transit network selection"},
    {0xDF, ISDN_CAUSE_INCOMPATIBLE, "Invalid message"},
    {0xE0, ISDN_CAUSE_UNKNOWN, "Mandatory information element is missing"},
    {0xE1, ISDN_CAUSE_UNKNOWN, "Message type non-existent/not implemented"},
    {0xE2, ISDN_CAUSE_UNKNOWN, "Message not compatible with call state or non-existent/not implemented"},
    {0xE3, ISDN_CAUSE_UNKNOWN, "Information element non-existent or not implemented"},
    {0xE4, ISDN_CAUSE_UNKNOWN, "Invalid information element contents"},
    {0xE5, ISDN_CAUSE_UNKNOWN, "Message not compatible with call state"},
    {0xE6, ISDN_CAUSE_UNKNOWN, "Recovery on time expiry"},
    {0xE7, ISDN_CAUSE_UNKNOWN, "Parameter non-existent or not implemented/passed on"},
    {0xEE, ISDN_CAUSE_UNKNOWN, "Inconsistency in data"},
    {0xEF, ISDN_CAUSE_UNKNOWN, "Protocol error"},
    {0xFF, ISDN_CAUSE_UNKNOWN, "Interworking error"},
    {-1, ISDN_CAUSE_NORMAL, "Unknown"},
};

// Translates an internal cause index into a Q.931 cause octet for convertCause, which calls it
// when the element carries no Q.931 octet. The flag bit 0x80 is masked off first, so 0xBB becomes
// 59 and gives 0x91, user busy. An index without a case becomes 0x9F, a normal clearing.
uint8_t internalCause(uint8_t index) {
    switch (index & 0x7F) {
    case 1: return 0xD1;
    case 3: return 0xCF;
    case 6: return 0x86;
    case 7: return 0xD3;
    case 8: return 0xD4;
    case 10: return 0x8A;
    case 15: return 0x90;
    case 16: return 0xC5;
    case 17: return 0xB2;
    case 32: case 34: case 37: return 0x82;
    case 33: case 35: return 0x83;
    case 41: return 0xA9;
    case 48: case 49: case 50: return 0xBF;
    case 53: return 0xCF;
    case 56: return 0x96;
    case 57: return 0x9B;
    case 58: return 0x92;
    case 59: return 0x91;
    case 62: return 0x95;
    case 88: return 0xD8;
    case 89: return 0xAA;
    case 96: return 0xE0;
    case 100: return 0xE4;
    case 127: return 0xE2;
    default: return 0x9F;
    }
}

// Speed code of a rate the network names (transfer rate, user rate, service
// indicator): any rate of the speed codes, also those the dial options and
// settings cannot ask for (75/1200 bit/s, 57600, 1536 kbit/s ...). 0: none.
uint32_t rateCode(uint32_t rate) {
    // Without this test a rate of 0 would match a code whose table rate is 0.
    if (!rate) return 0;
    // The search starts at code 4, so codes 1 to 3 are never returned, and the first code with an
    // equal rate wins. A rate that is not in the table gives 0, and a caller that stores the
    // result without a check stores that 0 as the speed.
    for (uint32_t n = 4; n <= ISDN_SPEED_MAX_CODE; ++n)
        if (isdnSpeedRate(ISDN_SPEED(n)) == rate) return ISDN_SPEED(n);
    return 0;
}

// Speed codes of the user rates of octet 5a.
bool userRateSpeeds(uint8_t rate, uint32_t* fwd, uint32_t* back) {
    // A zero b means that both directions run at f. For a code without a case the outputs stay
    // untouched, so the caller may read them only after a true result.
    uint32_t f = 0, b = 0;
    switch (rate & 0x1F) {
    case 1: f = 600; break;
    case 2: f = 1200; break;
    case 3: f = 2400; break;
    case 4: f = 3600; break;
    case 5: f = 4800; break;
    case 6: f = 7200; break;
    case 7: f = 8000; break;
    case 8: f = 9600; break;
    case 9: f = 14400; break;
    case 10: f = 16000; break;
    case 11: f = 19200; break;
    case 12: f = 32000; break;
    case 13: f = 38400; break;
    case 14: f = 48000; break;
    case 15: f = 56000; break;
    case 16: f = 64000; break;
    case 18: f = 57600; break;
    case 19: f = 28800; break;
    case 20: f = 24000; break;
    // Codes 23 and 24 are the split rates: 23 gives 1200 forward and 75 back, 24 the reverse.
    case 23: f = 1200; b = 75; break;
    case 24: f = 75; b = 1200; break;
    case 25: f = 50; break;
    case 26: f = 75; break;
    case 27: f = 110; break;
    case 28: f = 150; break;
    case 30: f = 300; break;
    default: return false;
    }
    *fwd = rateCode(f);
    *back = rateCode(b ? b : f);
    // A rate that has a case here but no speed code also counts as unsupported. In that case the
    // outputs have been written, with 0 in fwd.
    return *fwd != 0;
}

// State handed to the element handlers during one walk over an indication. The walk owns neither
// pointer. The line may be null, so handlers test it before use, while the event is used without a
// test and must be valid.
struct Walk {
    IsdnEvent* ev;
    iLnk* line;
    uint32_t ind;
};

// Gives the short name of a Q.931 message type for the trace. For an unknown type it returns
// nullptr, and parseEsc then prints the hex value instead.
const char* mtName(uint8_t mt) {
    switch (mt) {
    case 0x01: return "ALERT";
    case 0x02: return "CALL_PROC";
    case 0x03: return "PROGRESS";
    case 0x05: return "SETUP";
    case 0x07: return "CONNECT";
    case 0x0D: return "SETUP_ACK";
    case 0x0F: return "CONN_ACK";
    case 0x21: return "SUSP_REJ";
    case 0x22: return "RESUME_REJ";
    case 0x24: return "HOLD";
    case 0x25: return "SUSPEND";
    case 0x26: return "RESUME";
    case 0x28: return "HOLD_ACK";
    case 0x2D: return "SUSP_ACK";
    case 0x2E: return "RESUME_ACK";
    case 0x30: return "HOLD_REJ";
    case 0x45: return "DISC";
    case 0x4D: return "RELEASE";
    case 0x5A: return "RELEASE_COMPLETE";
    case 0x62: return "FACILITY";
    case 0x7B: return "INFO";
    default: return nullptr;
    }
}

// Type of number and numbering plan of octet 3, presentation and screening of
// octet 3a: trace only.
void traceNumberHeader(const uint8_t* c, uint32_t header) {
    static const char* const types[8] = {"Unknown number type", "International number", "National number",
                                         "Network specific number", "Subscriber number", "Unknown number type",
                                         "Abbreviated number", "Unknown number type"};
    // The three type bits index all eight entries, so no range check is needed. An octet 3 of 0xA1
    // gives type 2, national number, and its low four bits give plan 1, E.164.
    IAL_L("  -- %s", types[(c[0] >> 4) & 7]);
    const char* plan = "unknown";
    switch (c[0] & 0x0F) {
    case 1: plan = "E.164"; break;
    case 3: plan = "X.121"; break;
    case 4: plan = "F.69"; break;
    case 8: plan = "national"; break;
    case 9: plan = "private"; break;
    default: break;
    }
    IAL_L("  -- numbering plan %s", plan);
    // A header of one octet means that octet 3a is absent, so c[1] would already be a digit or lie
    // past the element.
    if (header < 2) return;
    static const char* const presentation[4] = {"allowed", "restricted", "not available", "reserved"};
    static const char* const screening[4] = {"user-provided, not screened", "user-provided, verified and passed",
                                             "user-provided, verified and failed", "network provided"};
    // Bits 6 and 7 of octet 3a hold the presentation, the lowest two the screening. With 0xA1 the
    // trace says restricted, and user-provided, verified and passed.
    IAL_L("  -- presentation %s", presentation[(c[1] >> 5) & 3]);
    IAL_L("  -- screening %s", screening[c[1] & 3]);
}

// Progress indicator: coding standard, location, description.
void traceProgress(const uint8_t* c, uint32_t len) {
    IAL_L("- PR_IND (PRogress INDicator)");
    if (len < 1) return;
    IAL_L("  -- coding standard %d", (c[0] >> 5) & 3);
    const char* loc = "reserved";
    // For the content 0x82 0x88 the low four bits give location 2, the public network serving the
    // local user, and the second octet without its extension bit gives 8, in-band information.
    switch (c[0] & 0x0F) {
    case 0: loc = "user"; break;
    case 1: loc = "private network serving the local user"; break;
    case 2: loc = "public network serving the local user"; break;
    case 3: loc = "transit network"; break;
    case 4: loc = "public network serving the remote user"; break;
    case 5: loc = "private network serving the remote user"; break;
    case 7: loc = "international network"; break;
    case 10: loc = "network beyond interworking point"; break;
    default: break;
    }
    IAL_L("  -- location %s", loc);
    if (len < 2) return;
    const char* desc = nullptr;
    switch (c[1] & 0x7F) {
    case 1: desc = "call is not end-to-end ISDN"; break;
    case 2: desc = "destination address is non-ISDN"; break;
    case 3: desc = "origination address is non-ISDN"; break;
    case 4: desc = "call has returned to the ISDN"; break;
    case 5: desc = "interworking has occurred"; break;
    case 8: desc = "in-band information now available"; break;
    default: break;
    }
    if (desc) IAL_L("  -- description %s", desc);
    else IAL_L("  -- description 0x%02X", c[1] & 0x7F);
}

// Signal element.
void traceSignal(const uint8_t* c, uint32_t len) {
    static const char* const tones[10] = {"Dial tone on", "Ring back tone on", "Intercept tone on",
                                          "Network congestion tone on", "Busy tone on", "Confirm tone on",
                                          "Answer tone on", "Call waiting tone", "Off-hook warning tone",
                                          "Preemption tone on"};
    // A missing octet becomes a value outside every range tested below, so it ends in the last
    // branch, which prints 0 for it.
    const uint32_t v = len ? c[0] : 0xFFFFFFFFu;
    if (v < 10) {
        IAL_L("- SIG (Signal) ==> %s", tones[v]);
    } else if (v == 63) {
        IAL_L("- SIG (Signal) ==> %s", "Tones off");
    } else if (v >= 64 && v <= 71) {
        char text[32];
        // Values 64 to 71 are alerting patterns 0 to 7.
        std::snprintf(text, sizeof text, "Alerting on - pattern %u", v - 64);
        IAL_L("- SIG (Signal) ==> %s", text);
    } else if (v == 79) {
        IAL_L("- SIG (Signal) ==> %s", "Alerting off");
    } else {
        IAL_L("- Signal 0x%x not specified within Q.931", len ? v : 0);
    }
}

// User-user information: protocol discriminator, IA5 text shown.
void traceUserUser(const uint8_t* c, uint32_t len) {
    IAL_L("- UserUserInfo - len %d", static_cast<int>(len));
    if (len < 1) return;
    IAL_L("  -- protocol discriminator 0x%02X", c[0]);
    // Discriminator 0x04 marks IA5 characters. Content of another kind is not printed as text; its
    // trace ends with the discriminator.
    if (c[0] != 0x04) return;
    char text[132];
    uint32_t n = 0;
    // The copy stops one short of the buffer so that the terminating zero fits, which cuts longer
    // text at 131 characters. Bytes outside 0x20 to 0x7E become dots, so control characters can't
    // break up the trace line.
    for (uint32_t i = 1; i < len && n < sizeof text - 1; ++i)
        text[n++] = (c[i] >= 0x20 && c[i] < 0x7F) ? static_cast<char>(c[i]) : '.';
    text[n] = 0;
    IAL_L("  -- \"%s\"", text);
}

// Modem type of octet 5d.
void traceModemType(uint8_t o5d) {
    static const char* const names[] = {nullptr, "V.21", "V.22", "V.22 bis", "V.23", "V.26", "V.26 bis",
                                        "V.26 ter", "V.27", "V.27 bis", "V.27 ter", "V.29", "V.32", "V.35",
                                        "V.34"};
    const uint32_t t = o5d & 0x3F;
    // Index 0 has no name and values from 15 up lie past the table; both are traced as hex.
    if (t < sizeof names / sizeof names[0] && names[t]) IAL_L("  -- modem type %s", names[t]);
    else IAL_L("  -- modem type 0x%02X", t);
}

// Number element content {octet 3, [3a], digits}; false when parsing must stop.
bool dumpNumber(const char* name, const uint8_t* c, uint32_t len, IsdnNumber* into) {
    // An element this long is passed over without touching the target number. The result is still
    // true, so the walk goes on with the next element.
    if (len >= 119) {
        IAL_L("- illegal len %d", static_cast<int>(len));
        return true;
    }
    // A clear extension bit in octet 3 says that octet 3a follows, so the digits begin after two
    // octets instead of one.
    uint32_t header = (len && !(c[0] & 0x80)) ? 2 : 1;
    // This also covers empty content, for which header is 1. Past this point octet 3, and 3a if
    // announced, can be read.
    if (len < header) {
        IAL_L("- %s - IE length error", name);
        return false;
    }
    uint32_t digits = len - header;
    const char* d = reinterpret_cast<const char*>(c + header);
    // One closing '#' is taken as an end mark and not as part of the number. The content 0x21 0x83
    // '1' '2' '#' has a header of 2 and three digit characters, and yields "12" as a national
    // number.
    if (digits && d[digits - 1] == '#') --digits;
    char text[ISDN_NUMBER_DIGITS] = {};
    // The comparison is strict so that the last byte of the zeroed buffer stays as the terminator.
    // A number that is too long is not truncated but treated as empty, while its type is still
    // stored below.
    if (digits < ISDN_NUMBER_DIGITS) {
        std::memcpy(text, d, digits);
    } else {
        IAL_L("idiDumpNumber: illegal number size %d", static_cast<int>(digits));
        digits = 0;
    }
    IAL_L("- %s - '%s'", name, text);
    traceNumberHeader(c, header);
    if (into) {
        // The whole field is cleared first so that a shorter number leaves no digits of an earlier
        // one behind. The stored length leaves out the terminator.
        std::memset(into->number, 0, sizeof into->number);
        std::memcpy(into->number, text, digits);
        into->numberLength = static_cast<uint16_t>(digits);
        switch ((c[0] >> 4) & 7) {
        case 1: into->type = ISDN_NUMBER_INTERNATIONAL; break;
        case 2: into->type = ISDN_NUMBER_NATIONAL; break;
        case 3: into->type = ISDN_NUMBER_NETWORK; break;
        case 4: into->type = ISDN_NUMBER_SUBSCRIBER; break;
        default: into->type = ISDN_NUMBER_UNKNOWN; break;
        }
    }
    return true;
}

// Traces a subaddress and, if a target is given, stores its bytes without the type octet. The
// early returns leave the target as it was: empty content, an unsupported NSAP format, and the
// PIAFS marker, which checkPiafs evaluates for the call attributes.
void dumpSubaddress(const char* name, const uint8_t* c, uint32_t len, IsdnNumber* into) {
    if (!len) return;
    const uint8_t type = (c[0] >> 4) & 7;
    const uint8_t* s = c + 1;
    uint32_t n = len - 1;
    if (type == 0) {
        // 0x50 is the only NSAP format accepted here, and the octet itself is dropped. The content
        // 0x80 0x50 '1' '2' is stored as the two bytes "12".
        if (n && s[0] == 0x50) {
            IAL_L("  --  with Local IDI format, ISO/IEC646 chars");
            ++s;
            --n;
        } else {
            IAL_L("  -- NSAP subaddress with unsupported AFI/IDI value");
            return;
        }
    } else if (type == 2 && len == 7 && c[0] == 0xA0 && c[4] == 0x02 && c[6] == '0' && (c[5] == '1' || c[5] == '4')) {
        IAL_L("  -- PIAFS %s", c[5] == '1' ? "2.0" : "2.1");
        return;
    }
    // Longer subaddresses are cut so that at least one zero byte remains after the copy into the
    // cleared field.
    if (n >= ISDN_SUBADDRESS_SIZE) n = ISDN_SUBADDRESS_SIZE - 1;
    IAL_L("- %s - %d bytes", name, static_cast<int>(n));
    if (into) {
        std::memset(into->subaddress, 0, sizeof into->subaddress);
        std::memcpy(into->subaddress, s, n);
        into->subaddressLength = static_cast<uint16_t>(n);
    }
}

// Picks the PIAFS protocol from the caller's subaddress: '1' in c[5] selects the protocol for
// version 2.0, '4' the one for 2.1. The test for the other fixed bytes matches the one in
// dumpSubaddress. The protocol from an earlier bearer element is replaced, otherwise it is left
// alone.
void checkPiafs(const uint8_t* c, uint32_t len, connAttr* attr) {
    if (len != 7) return;
    if (c[0] == 0x80) IAL_L("idiCheckPiafs: type element is 0x%x ==> could be PIAFS", c[0]);
    if (c[0] != 0xA0 || c[4] != 0x02 || c[6] != '0') return;
    if (c[5] == '1') attr->protocol = 0x070A0000;
    if (c[5] == '4') attr->protocol = 0x07010000;
}

// Bearer capability and low-layer compatibility, octet by octet.
void dumpBcLlc(bool isBc, const uint8_t* c, uint32_t len, connAttr* a) {
    // i moves through the content octet by octet. A group such as 5, 5a, 5b runs until an octet
    // with bit 0x80 set, so each step has to leave i at the start of the next group.
    uint32_t i = 0;
    if (i >= len) return;
    // Octet 3: transfer capability.
    switch (c[i] & 0x1F) {
    // Codes 8, 9 and 24 leave the protocol alone, and 8 and 9 also leave the bearer open; the
    // layer-1 octet or a later element can then name it.
    case 0: a->bearerCaps = ISDN_BC_VOICE; a->protocol = 0x07000008; break;
    case 8: case 9: break;
    case 16: case 17: a->bearerCaps = ISDN_BC_MODEM; a->protocol = 0x07000800; break;
    case 24: a->bearerCaps = ISDN_BC_AUDIOVISUAL; break;
    default: break;
    }
    while (i < len && !(c[i] & 0x80)) ++i;
    // If the content ends after the first group, the speeds stay as the caller set them. For an
    // offered call that is ISDN_CLASS_SPEED, which lets the service indicator of codeset 6 supply
    // them.
    if (++i >= len) return;
    // Octet 4: transfer rate.
    const uint8_t rate = c[i] & 0x1F;
    switch (rate) {
    case 16: a->speedBack = rateCode(64000); a->speed = a->speedBack; break;
    case 17: case 19: a->speedBack = rateCode(128000); a->speed = a->speedBack; break;
    case 21: a->speedBack = rateCode(1536000); a->speed = a->speedBack; break;
    case 23: a->speedBack = rateCode(1920000); a->speed = a->speedBack; break;
    case 24:
        // Rate code 24 is followed by an octet holding a multiplier of 64 kbit/s: 0x86 means 6 *
        // 64 = 384 kbit/s. It is only traced and the speeds stay unchanged.
        if (!(c[i] & 0x80) && i + 1 < len) {
            IAL_L("  -- Transfer Rate %d kbit/s", (c[i + 1] & 0x7F) * 64);
            ++i;
        }
        break;
    default: a->speedBack = rateCode(64000); break;
    }
    while (i < len && !(c[i] & 0x80)) ++i;
    ++i;
    // Each branch moves i forward by at least one octet, which is what ends the loop on content of
    // any form.
    while (i < len) {
        const uint8_t layer = (c[i] >> 5) & 3;
        if (layer == 1) {
            // Octet 5: layer-1 protocol.
            switch (c[i] & 0x1F) {
            case 1: a->bearerCaps = ISDN_BC_V110; break;
            // The two speech codings fill in voice only when no bearer is known yet, so a modem
            // call found in octet 3 is not turned back into a voice call.
            case 2: case 3: if (!a->bearerCaps) a->bearerCaps = ISDN_BC_VOICE; break;
            case 8: a->bearerCaps = ISDN_BC_V120; break;
            case 9: a->bearerCaps = 0x06040000; break;
            case 4: case 5: case 7: break;
            default: IAL_L("  -- Undefined layer 1 protocol 0x%02X", c[i] & 0x1F); break;
            }
            const bool ext = !(c[i] & 0x80);
            ++i;
            // The extension octets refine only the four bearers tested below. For another bearer
            // they are passed over by the loop at the end of this branch.
            if (!ext || i >= len) continue;
            // The bearer is remembered as it was before octet 5a: voice becomes modem a few lines
            // down, and later tests need the earlier value.
            const uint32_t bearer = a->bearerCaps;
            if (bearer == ISDN_BC_MODEM || bearer == ISDN_BC_VOICE || bearer == ISDN_BC_V110 ||
                bearer == ISDN_BC_V120) {
                // A voice bearer that comes with a user rate is handled as a modem call.
                if (bearer == ISDN_BC_VOICE) {
                    a->bearerCaps = ISDN_BC_MODEM;
                    a->protocol = 0x07000800;
                }
                // Octet 5a.
                const uint8_t o5a = c[i];
                // A set bit 0x40 means asynchronous and clears the synchronous bit 0x00800000 in
                // the protocol; otherwise that bit is set together with the others of 0x07800000.
                if (o5a & 0x40)
                    a->protocol &= ~0x00800000u;
                else
                    a->protocol |= 0x07800000;
                // The protocol records whether the details came from the bearer capability (0x20)
                // or from the low-layer compatibility (0x40).
                if (bearer != ISDN_BC_V120) a->protocol |= isBc ? 0x07000020 : 0x07000040;
                uint32_t f, b;
                if (userRateSpeeds(o5a, &f, &b)) {
                    a->speed = f;
                    a->speedBack = b;
                } else if (o5a & 0x1F) {
                    IAL_L("  -- Unknown/Unsupported speed 0x%02X", o5a & 0x1F);
                }
                // V.120 takes only the framing and the user rate from 5a,
                // and nothing from 5b.
                const bool v120 = bearer == ISDN_BC_V120;
                // Bit 0x20 says that the rate can be negotiated in-band. 9600 is then used for
                // both directions and replaces the user rate set just above, so this line has to
                // follow it.
                if (!v120 && (o5a & 0x20)) a->speed = a->speedBack = rateCode(9600);
                // V.110 at 56000 is handled as plain data. For a bearer capability with 0x21 0x8F,
                // the first octet selects V.110 with an extension and the second gives rate code
                // 15, 56000; the result is ISDN_BC_DATA with protocol 0x07800001.
                if (a->bearerCaps == ISDN_BC_V110 && a->speed == rateCode(56000)) {
                    a->bearerCaps = ISDN_BC_DATA;
                    a->protocol = 0x07800001;
                } else if (a->bearerCaps == ISDN_BC_V110 && a->speed == rateCode(32000)) {
                    a->bearerCaps = ISDN_BC_DATA;
                    a->protocol = 0x070A0000;
                    IAL_L("  -- V.110 ==> PIAFS with speed fixed");
                }
                // The extension bit of each octet decides whether the next one belongs to the
                // group. It has to be read before i moves on.
                bool more = !(o5a & 0x80);
                ++i;
                if (more && i < len) { // octet 5b
                    // The two bits are the flow control flags of octet 5b; either of them sets
                    // 0x10 in the protocol.
                    if (!v120 && (c[i] & 0x06)) a->protocol |= 0x07000010;
                    more = !(c[i] & 0x80);
                    ++i;
                }
                if (more && i < len) { // octet 5c
                    // Octet 5c turns a V.110 call into GSM. Calls at 56000 or 32000 are no longer
                    // V.110 here, because they became ISDN_BC_DATA above, and so they keep that
                    // bearer.
                    if (a->bearerCaps == ISDN_BC_V110) {
                        a->bearerCaps = ISDN_BC_GSM;
                        IAL_L("  -- V.110 ==> GSM");
                    }
                    more = !(c[i] & 0x80);
                    ++i;
                }
                if (more && i < len) { // octet 5d: modem type, traced only
                    traceModemType(c[i]);
                    ++i;
                }
            }
            while (i < len && !(c[i - 1] & 0x80) && ((c[i] >> 5) & 3) == 0) ++i;
        } else if (layer == 2) {
            switch (c[i] & 0x1F) {
            case 6: case 7: a->bearerCaps = 0x06020000; break;
            // These layer-2 protocols clear the bearer found so far. Unless a later element names
            // a new one, idiIndConvert has no bearer to accept the call with.
            case 1: case 8: case 9: case 10: case 11: case 12: case 17: a->bearerCaps = 0; break;
            // The framing found in octet 5a picks the variant: 0x07800002 for a synchronous
            // protocol, 0x07000002 for an asynchronous one. This works because layer 1 comes
            // before layer 2 in the element.
            case 13: a->protocol = isdnProtocolIsSync(a->protocol) ? 0x07800002 : 0x07000002; break;
            default: break;
            }
            while (i < len && !(c[i] & 0x80)) ++i;
            ++i;
        } else if (layer == 3) {
            switch (c[i] & 0x1F) {
            case 6: case 7: a->bearerCaps = 0x06020000; break;
            case 8: case 10: case 11: a->bearerCaps = 0; break;
            default: break;
            }
            while (i < len && !(c[i] & 0x80)) ++i;
            ++i;
        } else {
            // An octet with layer bits 0 is stepped over alone, so that decoding can pick up again
            // at the next octet that names a layer.
            ++i;
        }
    }
}

// Refines the bearer from the high-layer compatibility and replaces what an earlier element set.
// Content that doesn't start with 0x91 is ignored. The octets 0x91 0x84 give code 0x04 and
// therefore ISDN_BC_FAX3.
void dumpHlc(const uint8_t* c, uint32_t len, connAttr* a) {
    if (len < 2 || c[0] != 0x91) return;
    const uint8_t ch = c[1] & 0x7F;
    const bool has4a = !(c[1] & 0x80) && len > 2;
    switch (ch) {
    case 0x01:
        // A telephony code doesn't turn a call already known as data into a voice call.
        if (a->bearerCaps == ISDN_BC_DATA)
            IAL_L("  -- ignore illegal Telephony code");
        else
            a->bearerCaps = ISDN_BC_VOICE;
        break;
    case 0x04: a->bearerCaps = ISDN_BC_FAX3; break;
    case 0x21: case 0x24: a->bearerCaps = ISDN_BC_FAX4; break;
    case 0x28: case 0x31: a->bearerCaps = 0x06008000; break;
    case 0x32: case 0x33: a->bearerCaps = 0x06004000; break;
    case 0x35: a->bearerCaps = ISDN_BC_TELEX; break;
    case 0x5E: case 0x5F:
        // Codes 0x5E and 0x5F announce an extension octet 4a. If it is present, the bearer stays
        // as it was.
        if (!has4a) a->bearerCaps = ISDN_BC_FAX2;
        break;
    case 0x38: case 0x41: case 0x7F: a->bearerCaps = ISDN_BC_FAX2; break;
    default:
        if (ch >= 0x60 && ch <= 0x6F) a->bearerCaps = ISDN_BC_AUDIOVISUAL;
        break;
    }
}

// Gregorian calendar: 100-ns units from 1601-01-01 00:00:00.
uint64_t timeCount(int year, int month, int day, int hour, int minute, int second) {
    // Counts days in years that begin in March, so that a leap day falls at the end of the year: 1
    // March has day-of-year 0 and 1 January 306. 146097 is the number of days in 400 years. The
    // starting day of the count cancels out in the subtraction below.
    auto daysFromCivil = [](int y, unsigned m, unsigned d) {
        y -= m <= 2;
        const int era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(y - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe);
    };
    // A month or day out of range becomes 1. Day 31 of a shorter month is let through and runs
    // into the next, so 31 April counts as 1 May. Hour, minute and second are added without a
    // check.
    if (month < 1 || month > 12) month = 1;
    if (day < 1 || day > 31) day = 1;
    int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                   daysFromCivil(1601, 1, 1);
    int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
    // One second is 10,000,000 units of 100 ns. 1970-01-01 00:00:00 lies 134774 days after the
    // start and gives 116444736000000000.
    return static_cast<uint64_t>(secs) * 10000000ull;
}

// Finds the cause row for a cause element and stores cause and text in the event. The Q.931 octet
// is used if it is not 0; otherwise a flagged internal octet goes through internalCause, and an
// unflagged or missing one becomes 0xEF.
void convertCause(Walk& w, const uint8_t* c, uint32_t len) {
    // c: {0x08, Q.931 octet, internal octet}
    uint8_t octet = len > 1 ? c[1] : 0;
    if (octet == 0) {
        uint8_t internal = len > 2 ? c[2] : 0;
        octet = (internal & 0x80) ? internalCause(internal) : 0xEF;
    }
    const CauseRow* row = nullptr;
    for (const CauseRow& r : kCauses) {
        if (r.octet < 0) break;
        if (r.octet == octet) {
            row = &r;
            break;
        }
    }
    // An octet without a row, such as 0x94, uses the row for 0xEF, while the trace still shows the
    // octet received.
    if (!row) {
        IAL_L("Mapping cause 0x%x to 'ProtocolError_Unspecified'", octet);
        for (const CauseRow& r : kCauses)
            if (r.octet == 0xEF) row = &r;
    }
    // The cause is stored only while the event is undecided or a disconnect. For other events,
    // such as an offered call, the element is merely traced. A handler that wants the cause stored
    // has to set the event first.
    if (w.ev->event == 0 || w.ev->event == ISDN_EVENT_DISCONNECT) {
        w.ev->cause = row->cause;
        isdnEventSetCauseText(w.ev, row->text);
    }
    IAL_L("- ESC/CAU (Q.931 Cause) - 0x%x/'%s'", octet, row->text);
}

// Copies the adapter's capability words into the card record and derives additional bearer bits
// from them. The length test comes first because the reads go up to offset 62 of the element.
void dumpProfile(Walk& w, const uint8_t* el, uint32_t elLen) {
    // el points at the element's code byte; elLen counts code, length and content.
    if (elLen < 2 + 63) {
        IAL_L("idiDumpProfile ==> buffer to small: %d < %d", static_cast<int>(elLen > 2 ? elLen - 2 : 0), 63);
        return;
    }
    auto u32 = [&](size_t at) { return le::rd32(el + at); };
    if (!w.line || !w.line->card) return;
    HwCardInfo* card = w.line->card;
    card->global_options = u32(7);
    card->b1_protocols = u32(11);
    card->b2_protocols = u32(15);
    card->b3_protocols = u32(19);
    card->manufacturer_features = u32(47);
    card->rtp_prim_payload = u32(51);
    card->rtp_add_payload = u32(55);
    card->manufacturer_features2 = u32(59);
    const uint32_t adapter = ialAdapterIndex(w.line->adapter);
    IAL_L("Adapter %d Line %d ==> idiDumpProfile - BM = 0x%08x", static_cast<int>(adapter), w.line->lineIndex,
          card->bearerMask);
    // Bits are only added, so a repeated profile doesn't take away a bearer that was known before.
    // A b1_protocols value of 0x14 adds 0x40 for bit 0x10 and 0x300 for bit 0x04.
    if (card->b1_protocols & 0x10) card->bearerMask |= 0x40;
    if (card->b1_protocols & 0x380) card->bearerMask |= 0x02;
    if (card->b1_protocols & 0xC) card->bearerMask |= 0x300;
    if (card->b2_protocols & 0xE00) card->bearerMask |= 0x800;
    IAL_L("Adapter %d Line %d ==> idiDumpProfile - Updated BM = 0x%08x", static_cast<int>(adapter),
          w.line->lineIndex, card->bearerMask);
}

// Facility of an adapter change: the request function travels in the element
// from offset 7. It is only compared with the request functions the binding
// knows, never called.
void escFacility(Walk& w, const uint8_t* el, uint32_t elLen) {
    const uint8_t* c = el + 2;
    // The first length test guards the reads of the three marker bytes, and the last makes sure
    // that a whole pointer is present: 15 bytes in all with 8-byte pointers.
    if (elLen > 9 && c[1] == 0x81 && c[2] == 0x01 && c[3] == 0x01 && elLen >= 7 + sizeof(IdiRequestFunc)) {
        IdiRequestFunc f;
        // Copied bytewise because an element can start at any address, so the pointer in it need
        // not be aligned.
        std::memcpy(&f, el + 7, sizeof f);
        IAL_L("- ESC/FTY (Facility) Adapter with request %p is changed", reinterpret_cast<void*>(f));
        if (w.line) ialAdapterChangeNotification(w.line->lineId, 1, f);
        return;
    }
    IAL_L("- ESC/FTY (Facility) unknown");
}

// Handles the escape element, whose first content byte names the real element. That byte can be
// read without a test because idiParseIes does not pass on empty elements.
void parseEsc(Walk& w, const uint8_t* el, uint32_t elLen) {
    const uint8_t* c = el + 2;
    const uint32_t len = elLen - 2;
    IsdnEvent* ev = w.ev;
    switch (c[0]) {
    case ESC_STAT:
        if (len > 1 && c[1] == 0) {
            IAL_L("- ESC/STAT ==> layer 1 not active");
            // A cause that is already known is kept, and then the event code isn't changed either.
            if (ev->cause == 0) {
                ev->event = ISDN_EVENT_DISCONNECT;
                const uint8_t cab[] = {CAU, 0x08, 0x00};
                // The made-up element carries 0x08 as its cause octet and so yields the cable
                // error with its text. The event was set to disconnect before the call because
                // convertCause would otherwise not store the cause over an event of another kind.
                convertCause(w, cab, 3);
            }
        }
        break;
    case CAU: convertCause(w, c, len); break;
    case BC:
        if (len > 1) {
            IAL_L("- ESC/BC (Bearer Capabilities) - use %c-Law", c[1] ? 'u' : 'A');
            if (w.line) ialSetLaw(w.line->lineId, static_cast<uint8_t>(c[1] | 0x80));
        }
        break;
    case CHI: IAL_L("- ESC/CHI%s", (len > 1 && (c[1] & 0x40)) ? " exclusive" : ""); break;
    case FTY: escFacility(w, el, elLen); break;
    case 0x7A:
        if (len > 1) {
            const uint8_t mt = c[1];
            // The message type replaces the event code set so far, and elements that follow are
            // judged by the new code: after a 0x0D the event is proceeding, so a later channel
            // element writes its channel into the value. Types without a test here are only
            // traced.
            if (mt == 0x01 || mt == 0x03) ev->event = ISDN_EVENT_ALERT;
            if (mt == 0x02 || mt == 0x0D) ev->event = ISDN_EVENT_PROCEEDING;
            if (mt == 0x45) ev->event = ISDN_EVENT_DISCONNECT;
            if (const char* n = mtName(mt))
                IAL_L("- ESC/MT (Message) - %s", n);
            else
                IAL_L("- ESC/MT (Message) - Undefined 0x%x", mt);
        }
        break;
    case 0xEF: dumpProfile(w, el, elLen); break;
    default: IAL_L("- ESC/0x%x %d bytes follows", c[0], static_cast<int>(len)); break;
    }
}

// Keeps a facility element whole, with code and length byte, but only for a facility event.
// Content over 80 bytes is not stored, although the cause is still reset.
void facilityElement(Walk& w, const uint8_t* el, uint32_t elLen) {
    if (w.ev->event != ISDN_EVENT_FACILITY) return;
    w.ev->cause = 0;
    if (elLen - 2 <= 80) isdnEventSetFacility(w.ev, el, elLen);
}

// Stores a charge count in the event value. A disconnect or idle event keeps its code and carries
// the units along; an event of another kind becomes a charging event.
void chargeUnits(Walk& w, uint32_t units) {
    IsdnEvent* ev = w.ev;
    if (ev->event != ISDN_EVENT_DISCONNECT && ev->event != ISDN_EVENT_IDLE) ev->event = ISDN_EVENT_CHARGING;
    ev->value = units;
}

void dateEvent(Walk& w, int year, int month, int day, int hour, int minute, int second) {
    // The date is reported only if nothing else has claimed the event, so it never replaces a call
    // event found earlier in the same indication.
    if (w.ev->event != 0) return;
    w.ev->event = ISDN_EVENT_DATE;
    isdnEventSetValue64(w.ev, timeCount(year, month, day, hour, minute, second));
}

// Handles one element of codeset 0. A result of 0 lets idiParseIes go on with the next element, 1
// ends the walk. What is stored often depends on the event code at this moment, so the order of
// the elements matters.
int parseIe0(Walk& w, const uint8_t* el, uint32_t elLen) {
    const uint8_t code = el[0];
    const uint8_t* c = el + 2;
    const uint32_t len = elLen - 2;
    IsdnEvent* ev = w.ev;
    switch (code) {
    case BC:
        dumpBcLlc(true, c, len, &ev->attr);
        // The raw element is kept with its code and length byte, so bcElement has to hold up to 12
        // bytes. Longer elements are decoded above but not kept.
        if (len <= 10) {
            std::memset(ev->attr.bcElement, 0, sizeof ev->attr.bcElement);
            std::memcpy(ev->attr.bcElement, el, elLen);
        }
        break;
    case CAD: return dumpNumber("CAD", c, len, nullptr) ? 0 : 1;
    case CHI: {
        // In the three-octet form with bit 0x20 the channel number is in the last octet: 0xA9 0x83
        // 0x81 gives channel 1. Otherwise it is in the lowest two bits of the first: 0x8A gives
        // channel 2.
        uint32_t channel = (len == 3 && (c[0] & 0x20)) ? (c[2] & 0x7Fu) : (c[0] & 3u);
        IAL_L("- CHI (Channel Identification) - channel %d", static_cast<int>(channel));
        // Only the low 16 bits of the value are replaced, the upper half is kept.
        if (ev->event == ISDN_EVENT_PROCEEDING) ev->value = (ev->value & 0xFFFF0000u) | channel;
        if (ev->event == ISDN_EVENT_RING) ev->attr.lineId = channel;
        break;
    }
    case CHA:
        // Charges in a facility indication are left alone, since chargeUnits would turn the
        // facility event into a charging event.
        if (ev->event == ISDN_EVENT_FACILITY) break;
        if (len > 4 && c[0] == 0x94) {
            const uint32_t units = le::rd32(c + 1);
            IAL_L("- CHA (CHarge Advice) %ld units", static_cast<long>(units));
            chargeUnits(w, units);
            if (ev->event == ISDN_EVENT_DISCONNECT || ev->event == ISDN_EVENT_IDLE) ev->value = units;
        } else {
            IAL_L("- CHA (CHarge Advice) unknown format");
        }
        break;
    case FTY: facilityElement(w, el, elLen); break;
    case PR_IND: traceProgress(c, len); break;
    case DSP:
    case KEY: {
        char text[128];
        // One byte is kept back for the terminator, so the trace shows at most 127 characters.
        uint32_t n = len < sizeof text - 1 ? len : sizeof text - 1;
        std::memcpy(text, c, n);
        text[n] = 0;
        IAL_L("- %s ==> \"%s\"", code == DSP ? "DSP" : "KEY", text);
        break;
    }
    case DT: {
        // Values for octets that are not present. Elements of more than six octets are not copied
        // at all and keep these values.
        int f[6] = {99, 1, 1, 0, 0, 0};
        if (len <= 6)
            for (uint32_t i = 0; i < len; ++i) f[i] = c[i];
        const int year = f[0] <= 89 && len <= 6 ? 2000 + f[0] : 1900 + f[0];
        IAL_L("- DT (ETSI date/time) - %2d.%02d.%d %2d:%02d:%02d", f[2], f[1], year, f[3], f[4], f[5]);
        dateEvent(w, f[0] < 89 ? 2000 + f[0] : 1900 + f[0], f[1], f[2], f[3], f[4], f[5]);
        break;
    }
    case SIG: traceSignal(c, len); break;
    case OAD:
        // The calling number goes into the event only for an offered call. For a connect, the same
        // element is decoded into a local number and handed over as the connected number, so
        // numberA isn't touched; otherwise it is just traced.
        if (ev->event == ISDN_EVENT_RING) return dumpNumber("OAD", c, len, &ev->numberA) ? 0 : 1;
        if (ev->event == ISDN_EVENT_CONNECT) {
            IsdnNumber n{};
            bool ok = dumpNumber("OAD", c, len, &n);
            isdnEventSetConnectNumber(ev, &n);
            return ok ? 0 : 1;
        }
        return dumpNumber("OAD", c, len, nullptr) ? 0 : 1;
    case OSA:
        if (ev->event == ISDN_EVENT_RING) {
            // The same element is looked at twice: as a subaddress to store, and as a possible
            // PIAFS marker that changes the protocol.
            dumpSubaddress("OSA", c, len, &ev->numberA);
            checkPiafs(c, len, &ev->attr);
        } else {
            dumpSubaddress("OSA", c, len, nullptr);
        }
        break;
    case CPN:
        if (!dumpNumber("CPN", c, len, &ev->numberB)) {
            if (len > 2 && c[2] & 0x80) {
                IAL_L(" -- 2 Bytes will be skipped");
                return 2;
            }
            return 1;
        }
        break;
    case DSA: dumpSubaddress("DSA", c, len, &ev->numberB); break;
    case LLC: dumpBcLlc(false, c, len, &ev->attr); break;
    case HLC: dumpHlc(c, len, &ev->attr); break;
    case UUI: traceUserUser(c, len); break;
    case ESC: parseEsc(w, el, elLen); break;
    default: IAL_L("- 0x%x Codeset 0 %d bytes follows", code, static_cast<int>(len)); break;
    }
    return 0;
}

// Sets both speeds from the low bits of the additional service octet. Values without a case mean
// 64000. Value 10 also changes the bearer to data, so the caller must set its own bearer before
// the call.
void sinSpeed(uint8_t add, connAttr* a) {
    uint32_t f = 64000, b = 0;
    switch (add) {
    case 0: f = 1200; break;
    case 1: f = 1200; b = 75; break;
    case 2: f = 75; b = 1200; break;
    case 3: f = 2400; break;
    case 4: f = 4800; break;
    case 5: f = 9600; break;
    case 6: f = 14400; break;
    case 7: f = 19200; break;
    case 8: f = 48000; break;
    case 9: f = 56000; break;
    case 10: f = 56000; a->bearerCaps = ISDN_BC_DATA; break;
    default: break;
    }
    a->speed = rateCode(f);
    a->speedBack = rateCode(b ? b : f);
}

int parseIe6(Walk& w, const uint8_t* el, uint32_t elLen) {
    const uint8_t code = el[0];
    const uint8_t* c = el + 2;
    const uint32_t len = elLen - 2;
    IsdnEvent* ev = w.ev;
    connAttr* a = &ev->attr;
    switch (code) {
    case 0x01: { // SIN
        // The service indicator is only a substitute. idiIndConvert puts ISDN_CLASS_SPEED in place
        // before the walk of an offered call, and once another element has set a speed, this one
        // is ignored.
        if (a->speed != ISDN_CLASS_SPEED || len < 1) break;
        const uint8_t svc = c[0], add = len > 1 ? c[1] : 0;
        a->speed = a->speedBack = rateCode(64000);
        a->protocol = 0x07000001;
        switch (svc) {
        case 1:
            a->bearerCaps = ISDN_BC_VOICE;
            a->speed = a->speedBack = add == 1 ? 0x05000002 : add == 3 ? 0x05000003 : 0x05000001;
            break;
        case 2:
            a->speed = a->speedBack = 0x05000001;
            a->protocol = 0x07000008;
            if (add == 1) a->bearerCaps = ISDN_BC_FAX2;
            if (add == 2) a->bearerCaps = ISDN_BC_FAX3;
            if (add == 3) {
                a->bearerCaps = ISDN_BC_MODEM;
                a->protocol = 0x07000800;
            }
            if (add == 4) a->bearerCaps = ISDN_BC_BTX;
            break;
        case 4: a->bearerCaps = ISDN_BC_FAX4; break;
        case 5: a->bearerCaps = ISDN_BC_DATA; break;
        case 7:
            // Service 7 is split by the additional octet. 0xC3 gives V.110 at 2400 both ways. 0xB9
            // lies between 0xA0 and 0xBF, so the synchronous protocol bits are added, bit 0x10
            // selects V.120, and the low bits 9 give 56000.
            if (add < 0xA0) {
                a->bearerCaps = ISDN_BC_DATA;
            } else if (add >= 0xC0) {
                a->bearerCaps = ISDN_BC_V110;
                sinSpeed(add & 7, a);
            } else {
                a->protocol |= 0x07800000;
                a->bearerCaps = (add & 0x10) ? ISDN_BC_V120 : ISDN_BC_V110;
                sinSpeed(add & 0xF, a);
            }
            break;
        case 9: a->bearerCaps = ISDN_BC_TELEX; break;
        case 15: a->bearerCaps = ISDN_BC_VIDEO; break;
        case 0: case 3: case 8: case 13: break;
        default: IAL_L("  -- Undefined Service Indicator 0x%x/0x%x", svc, add); break;
        }
        break;
    }
    case 0x02: { // CIF
        if (ev->event == ISDN_EVENT_FACILITY) break;
        if (len >= 125 || len < 1) {
            IAL_L("- CIF (Charging Info - Codeset 6) ==> illegal len %d", static_cast<int>(len));
            break;
        }
        // The first octet counts the digits that follow. It is limited to what the element really
        // holds before the digits are read.
        uint32_t count = c[0];
        if (count > len - 1) {
            count = len - 1;
            IAL_L("- CIF (Charging Info - Codeset 6) ==> abbreviate to %d", static_cast<int>(count));
        }
        uint32_t units = 0;
        // Reading stops at the first character that is not a digit, so '1' '2' '5' gives 125 and a
        // text without a leading digit gives 0.
        for (uint32_t i = 0; i < count && c[1 + i] >= '0' && c[1 + i] <= '9'; ++i) units = units * 10 + (c[1 + i] - '0');
        // If the event is already a charging event, for instance from an earlier charge advice,
        // its units stay.
        if (ev->event != ISDN_EVENT_CHARGING) chargeUnits(w, units);
        break;
    }
    case 0x03: { // DATE: day.month.year-hour:minute[:second]
        if (len >= 125) {
            IAL_L("- DATE message (Codeset_6) ==> illegal len %d", static_cast<int>(len));
            break;
        }
        int f[6] = {0, 0, 0, 0, 0, 0};
        int field = 0, digits = 0;
        for (uint32_t i = 0; i < len && field < 6; ++i) {
            if (c[i] >= '0' && c[i] <= '9') {
                // A third digit in a row makes the date invalid. The element is then dropped
                // without an event, and the walk continues.
                if (++digits > 2) {
                    IAL_L("- DATE message (Codeset_6) ==> illegal len %d", static_cast<int>(len));
                    return 0;
                }
                f[field] = f[field] * 10 + (c[i] - '0');
            } else {
                // Any character that is not a digit closes a field, whichever separator it is.
                // Seconds that are not sent stay 0.
                ++field;
                digits = 0;
            }
        }
        // The fields arrive day first, so they are reordered here. "24.12.23-18:05" becomes
        // 2023-12-24 18:05:00. Years below 89 count from 2000, the others from 1900.
        dateEvent(w, f[2] < 89 ? 2000 + f[2] : 1900 + f[2], f[1], f[0], f[3], f[4], f[5]);
        break;
    }
    case 0x07:
        ev->event = ISDN_EVENT_ALERT;
        IAL_L("- ALERT message (Codeset 6)");
        break;
    case FTY: facilityElement(w, el, elLen); break;
    default: IAL_L("- 0x%x Codeset 6 %d bytes follows", code, static_cast<int>(len)); break;
    }
    return 0;
}

} // namespace

// Walks the elements of one indication and hands each to the parser of its codeset. A zero code
// byte ends the list before n is reached. Elements without a parser for their codeset are stepped
// over. The event is changed in place, so what was decoded before an early stop remains in it.
void idiParseIes(const uint8_t* p, uint32_t n, IsdnEvent* ev, iLnk* line, uint32_t ind) {
    if (!p) return;
    Walk w{ev, line, ind};
    uint8_t locked = 0;
    int once = -1;
    uint32_t i = 0;
    while (i < n && p[i] != 0) {
        const uint8_t b = p[i];
        // Codes with the top bit set are single octets without a length byte, so only one byte is
        // consumed.
        if (b & 0x80) {
            if ((b & 0xF0) == 0x90) {
                // Bit 0x08 marks a shift for the next element only, otherwise the new codeset
                // holds until the next shift. 0x96 switches to codeset 6 for good, 0x9E just for
                // one element.
                if (b & 0x08)
                    once = b & 7;
                else
                    locked = b & 7;
            } else if ((b & 0xF0) == 0xA0) {
                IAL_L("- more flag %d", b & 0xF);
            } else if ((b & 0xF0) == 0xB0) {
                IAL_L("- congestion level %d", b & 0xF);
            }
            ++i;
            continue;
        }
        // At least a code and a length byte must remain. This test also keeps n - i - 2 below from
        // wrapping around.
        if (n - i < 2) break;
        const uint32_t len = p[i + 1];
        if (len > n - i - 2) {
            IAL_L("- IND 0x%x ==> insufficient buffer length %d < %d", ind, static_cast<int>(n - i - 2),
                  static_cast<int>(len));
            break;
        }
        const uint8_t codeset = once >= 0 ? static_cast<uint8_t>(once) : locked;
        // The one-time codeset is used up here, even if the element turns out to be empty.
        once = -1;
        // The parsers read the first content byte without looking at the length, so empty elements
        // must not reach them.
        if (len == 0) {
            i += 2;
            continue;
        }
        int r = 0;
        if (codeset == 0)
            r = parseIe0(w, p + i, len + 2);
        else if (codeset == 6)
            r = parseIe6(w, p + i, len + 2);
        if (r == 1) {
            IAL_L("- IND 0x%x ==> stop processing IE's", ind);
            break;
        }
        if (r == 2) {
            IAL_L("- IND 0x%x ==> IE is skipped (2 Bytes)", ind);
            i += 2;
            continue;
        }
        i += len + 2;
    }
}

// Turns one indication into an event; the result is 0 on every path. The caller should pass a
// cleared record, because the cause and date handlers act on an event code of 0 and values that no
// element sets stay as they are.
int idiIndConvert(const IalIndication* ind, IsdnEvent* ev, iLnk* line) {
    // Stands in for the elements of a hangup that brings none: one element of length 3 whose cause
    // octet 0x90 means normal call clearing. The zero behind it ends the walk.
    static const uint8_t kNormalClearing[] = {0x7F, 0x03, 0x08, 0x90, 0x00, 0x00};
    switch (ind->ind) {
    case ISDN_IND_CALL_CONF:
    case ISDN_IND_CALL_IND:
    case ISDN_IND_INFO:
    case ISDN_IND_CHARGEFAC: idiParseIes(ind->data, ind->length, ev, line, ind->ind); return 0;
    case ISDN_IND_HANGUP:
        if (!ind->data || ind->length == 0 || ind->data[0] == 0)
            idiParseIes(kNormalClearing, sizeof kNormalClearing, ev, line, ind->ind);
        else
            idiParseIes(ind->data, ind->length, ev, line, ind->ind);
        // Set after the walk on purpose: convertCause would not store a cause if the event were
        // already idle. It also replaces an event code that an element set on the way.
        ev->event = ISDN_EVENT_IDLE;
        return 0;
    case ISDN_IND_INDICATE: {
        // Event and speed must be in place before the walk, because the handlers store the calling
        // number, subaddress and channel only for a ring event, and the service indicator looks
        // for ISDN_CLASS_SPEED.
        ev->event = ISDN_EVENT_RING;
        ev->attr.speed = ISDN_CLASS_SPEED;
        idiParseIes(ind->data, ind->length, ev, line, ind->ind);
        connAttr* a = &ev->attr;
        // First the protocol is settled for each bearer, then the next switch settles speed and
        // acceptance. A bearer capability of 0x80 0x90 0xA3 is decoded as voice, becomes a modem
        // call with protocol 0x07000820 here, and gets speed 0x05000001 below.
        switch (a->bearerCaps) {
        case ISDN_BC_MODEM: a->protocol |= 0x07000020; break;
        case ISDN_BC_VOICE: a->bearerCaps = ISDN_BC_MODEM; a->protocol = 0x07000800 | 0x07000020; break;
        case ISDN_BC_FAX3: a->protocol = 0x07000200; break;
        case ISDN_BC_BTX: case ISDN_BC_BTX2: a->protocol = 0x07000400; break;
        default: break;
        }
        switch (a->bearerCaps) {
        case ISDN_BC_DATA: case ISDN_BC_V110: case ISDN_BC_GSM: case ISDN_BC_V120: case ISDN_BC_BTX2:
        case ISDN_BC_FAX4: ev->cause = ISDN_CAUSE_OK; break;
        case ISDN_BC_MODEM: case ISDN_BC_BTX:
            a->speed = a->speedBack = 0x05000001;
            a->bearerCaps = ISDN_BC_MODEM;
            ev->cause = ISDN_CAUSE_OK;
            break;
        case ISDN_BC_FAX3:
            // A fax call is also passed on with the modem bearer. The protocol 0x07000200 from the
            // first switch still tells it apart, so the two switches can't change places.
            a->speed = a->speedBack = 0x05000010;
            a->bearerCaps = ISDN_BC_MODEM;
            ev->cause = ISDN_CAUSE_OK;
            break;
        // A call whose bearer is not listed above, such as ISDN_BC_TELEX, is still reported as a
        // ring event, but with the cause incompatible.
        default: ev->cause = ISDN_CAUSE_INCOMPATIBLE; break;
        }
        return 0;
    }
    case ISDN_IND_N_DISC:
        // This indication is not searched for elements: cause and value are fixed, and a text left
        // in the event is replaced.
        ev->event = ISDN_EVENT_DISCONNECT;
        ev->cause = ISDN_CAUSE_NORMAL;
        ev->value = 0;
        isdnEventSetCauseText(ev, nullptr);
        return 0;
    case ISDN_IND_SUSPEND: case ISDN_IND_RESUME: case ISDN_IND_SUSPEND_REJ: case ISDN_IND_SIG7:
    case ISDN_IND_USER_DATA: case ISDN_IND_CONGESTION: case ISDN_IND_CALL_RES: case ISDN_IND_CALL_ALERT:
    case ISDN_IND_REJECT: case ISDN_IND_RESOURCES: case ISDN_IND_TEL_CTRL:
        IAL_L("idiIndConvert ==> unexpected `ISDN_IND_0x%lx`", static_cast<unsigned long>(ind->ind));
        return 0;
    default:
        // Codes 0x03200000 to 0x032FFFFF and the send confirmation leave the event unchanged and
        // are not traced as illegal.
        if ((ind->ind & 0xFFF00000u) == 0x03200000u || ind->ind == ISDN_IND_N_SEND_DONE) return 0;
        IAL_L("idiIndConvert ==> illegal indication 0x%lx", static_cast<unsigned long>(ind->ind));
        return 0;
    }
}
