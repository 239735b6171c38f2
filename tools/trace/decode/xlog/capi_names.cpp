// Name tables of the CAPI 2.0 message decoder (Info, Reason, CIP values, ...).
#include "tools/trace/decode/xlog/capi.h"

// Each value table here pairs a code with its text and closes with a kCapiEnd row, which marks the
// end since no length is kept beside the table; new rows go in front of it. The mask tables
// further down close with an all-ones mask instead. Texts are not unique in this one: 0x1007 to
// 0x100B read the same as 0x1107 to 0x110B, because CAPI reports the first group when an
// application registers and the second when it exchanges messages. A caller that must tell them
// apart has to print the number too.
const CapiValueName CapiInfoNames[] = {
    {0x0000, "initiated"},
    {0x0001, "NCPI not supported by current protocol"},
    {0x0002, "flags not supported by current protocol"},
    {0x0003, "alert already sent by another application"},
    {0x1001, "too many applications"},
    {0x1002, "logical block size too small"},
    {0x1003, "buffer exceeds 64 kByte"},
    {0x1004, "message buffer size too small"},
    {0x1005, "max. number of logical connections not supported"},
    {0x1006, "reserved"},
    {0x1007, "not accepted because of internal busy situation"},
    {0x1008, "OS resource error"},
    {0x1009, "Common ISDN API not installed"},
    {0x100A, "controller does not support external equipment"},
    {0x100B, "controller does only support external equipment"},
    {0x1101, "illegal application number"},
    {0x1102, "illegal command"},
    {0x1103, "queue full"},
    {0x1104, "queue is empty"},
    {0x1105, "queue overflow, message lost"},
    {0x1106, "unknown notification parameter"},
    {0x1107, "not accepted because of internal busy situation"},
    {0x1108, "OS resource error"},
    {0x1109, "Common ISDN API not installed"},
    {0x110A, "controller does not support external equipment"},
    {0x110B, "controller does only support external equipment"},
    {0x2001, "message not supported in current state"},
    {0x2002, "illegal Controller/PLCI/NCCI"},
    {0x2003, "out of PLCI"},
    {0x2004, "out of NCCI"},
    {0x2005, "out of LISTEN"},
    {0x2006, "out of FAX resources"},
    {0x2007, "illegal message parameter coding"},
    {0x2008, "no interconnection resources available"},
    {0x20FD, "related resource error"},
    {0x20FE, "out of B-resources"},
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP value unknown"},
    {0x300A, "flags not supported"},
    {0x300B, "facility not supported"},
    {0x300C, "data length not supported by current protocol"},
    {0x300D, "reset procedure not supported by current protocol"},
    {0x300E, "supplementary service not supported / TEI assignment failed / overlapping channel masks"},
    {0x300F, "unsupported interoperability"},
    {0x3010, "request not allowed in this state"},
    {0x3011, "facility specific function not supported"},
    {0x3305, "rejected by the call screening security option"},
    {kCapiEnd, "unknown value"},
};

// Reasons for the end of a physical connection. In CAPI a Reason of 0x34xx carries the network's
// own cause in the low byte, and this table has no rows for that range; capiQ850CauseName can name
// such a byte. For 0x3490 the byte 0x90 becomes cause 16, "Normal call clearing".
const CapiValueName CapiReasonNames[] = {
    {0x0000, "no cause available"},
    {0x3301, "protocol error layer 1"},
    {0x3302, "protocol error layer 2"},
    {0x3303, "protocol error layer 3"},
    {0x3304, "another application got that call"},
    {0x3305, "Call rejected by the call screening security option"},
    {0x33FD, "related resource error"},
    {0x33FE, "out of B-resources"},
    {kCapiEnd, "unknown value"},
};

// Reasons for the end of a logical connection, kept apart from CapiReasonNames because equal
// numbers may differ in meaning: 0x0000 is "clearing according to protocol" here but "no cause
// available" there. The rows 0x3311 to 0x3319 come from fax transfers and those from 0x3500 on
// from modem connections. 0x3500 and 0x3509 share one text.
const CapiValueName CapiReasonB3Names[] = {
    {0x0000, "clearing according to protocol"},
    {0x3301, "protocol error layer 1"},
    {0x3302, "protocol error layer 2"},
    {0x3303, "protocol error layer 3"},
    {0x3305, "Call rejected by the call screening security option"},
    {0x3311, "remote station is no fax G3 machine"},
    {0x3312, "training error"},
    {0x3313, "remote station does not support transfer mode"},
    {0x3314, "remote abort"},
    {0x3315, "remote procedure error"},
    {0x3316, "local tx data underrun"},
    {0x3317, "local rx data overflow"},
    {0x3318, "local abort"},
    {0x3319, "illegal parameter coding"},
    {0x3500, "normal end of connection"},
    {0x3501, "carrier lost"},
    {0x3502, "no modem with error correction"},
    {0x3503, "no answer to protocol request"},
    {0x3504, "modem only works in sync mode"},
    {0x3505, "framing fails"},
    {0x3506, "protocol negotiation fails"},
    {0x3507, "modem sends wrong protocol request"},
    {0x3508, "sync information missing"},
    {0x3509, "normal end of connection"},
    {0x350A, "no answer"},
    {0x350B, "protocol error"},
    {0x350C, "error on compression"},
    {0x350D, "no connect"},
    {0x350E, "no fallback allowed"},
    {0x350F, "no modem on requested number"},
    {0x3510, "handshake error"},
    {kCapiEnd, "unknown value"},
};

namespace {
// The position in the array is the cause value, so a row added or left out moves each later text
// to a wrong cause. With the size fixed at 128, missing rows at the end are filled with nullptr
// and the compiler does not complain. A nullptr means that the cause has no text and is shown as a
// number.
const char* const kQ850[128] = {
    nullptr,
    "Unallocated (unassigned) number",
    "No route to specified transit network",
    "No route to destination",
    nullptr,
    nullptr,
    "Channel unacceptable",
    "Call awarded and being deliverd in an established channel",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "Normal call clearing",           // 16
    "User busy",                      // 17
    "No user responding",             // 18
    "No answer from user (user alerted)", // 19
    nullptr,                          // 20
    "Call rejected",                  // 21
    "Number changed",                 // 22
    nullptr, nullptr, nullptr,        // 23-25
    "Non-selected user clearing",     // 26
    "Destination out of order",       // 27
    "Invalid number format",          // 28
    "Facility rejected",              // 29
    "Response to STATUS ENQUIRY",     // 30
    "Normal, unspecified",            // 31
    nullptr, nullptr,                 // 32-33
    "No circuit/channel available",   // 34
    nullptr, nullptr, nullptr,        // 35-37
    "Network out of order",           // 38
    nullptr, nullptr,                 // 39-40
    "Temporary failure",              // 41
    "Switching equipment congestion", // 42
    "Access information discarded",   // 43
    "Requested circuit/channel not available", // 44
    nullptr, nullptr,                 // 45-46
    "Resources unavailable, unspecified", // 47
    nullptr,                          // 48
    "Quality of service unavailable", // 49
    "Requested facility not subscribed", // 50
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 51-56
    "Bearer capability not authorized", // 57
    "Bearer capability not presently available", // 58
    nullptr, nullptr, nullptr, nullptr, // 59-62
    "Service or option not available, unspecified", // 63
    nullptr,                          // 64
    "Bearer capability not implemented", // 65
    "Channel type not implemented",   // 66
    nullptr, nullptr,                 // 67-68
    "Requested facility not implemented", // 69
    "Only restricted digital information bearer capability is available", // 70
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 71-78
    "Service or option not implemented, unspecified", // 79
    nullptr,                          // 80
    "Invalid call reference value",   // 81
    "Identified channel does not exist", // 82
    "A suspended call exists, but this call identity does not", // 83
    "Call identity in use",           // 84
    "No call suspended",              // 85
    "Call having the requested call identity has been cleared", // 86
    nullptr,                          // 87
    "Incompatible destination",       // 88
    nullptr, nullptr,                 // 89-90
    "Invalid transit network selection", // 91
    nullptr, nullptr, nullptr,        // 92-94
    "Invalid message, unspecified",   // 95
    "Mandatory information element is missing", // 96
    "Message type non-existent or not implemented", // 97
    "Message not compatible with call state or not implemented", // 98
    "Information element non-existent or not implemented", // 99
    "Invalid information element contents", // 100
    "Message not compatible with call state", // 101
    "Recovery on timer expiry",       // 102
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 103-110
    "Protocol error, unspecified",    // 111
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 112-118
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 119-126
    "Internetworking, unspecified",   // 127
};
// The size belongs to the mask in capiQ850CauseName: & 0x7F gives 0 to 127, so 128 elements cover
// each possible index and the lookup needs no range check.
static_assert(sizeof kQ850 / sizeof kQ850[0] == 128);
} // namespace

// Returns either a constant string or buf, so the caller must keep buf alive as long as it uses
// the result and must not expect buf to be filled. Four bytes are enough for buf, since the
// longest number has three digits plus the terminator.
const char* capiQ850CauseName(unsigned cause, char* buf, size_t cap) {
    // The top bit of a Q.931 cause octet is the extension flag and not part of the cause. Removing
    // it lets a raw octet be passed as it is: 0x91 becomes 17, "User busy".
    cause &= 0x7F;
    if (kQ850[cause]) return kQ850[cause];
    // Reached for causes without a text. The octet 0x94, for example, is cause 20 after masking,
    // its slot is nullptr, and the result is "20".
    std::snprintf(buf, cap, "%u", cause);
    return buf;
}

// CIP values as plain numbers; CapiCipMaskBits uses the same number as a bit position, so a
// profile added here normally needs its bit there as well. The values 10 to 15 have rows of their
// own that say "reserved", which sets them apart from numbers above 28, for which only the closing
// row is left.
const CapiValueName CapiCipNames[] = {
    {0, "no predefined profile"},
    {1, "speech"},
    {2, "unrestricted digital information"},
    {3, "restricted digital information"},
    {4, "3.1 kHz audio"},
    {5, "7 kHz audio"},
    {6, "video"},
    {7, "packet mode"},
    {8, "56 kBit/s rate adaption"},
    {9, "unrestricted digital information with tones"},
    {10, "reserved"},
    {11, "reserved"},
    {12, "reserved"},
    {13, "reserved"},
    {14, "reserved"},
    {15, "reserved"},
    {16, "telephony"},
    {17, "fax group 2/3"},
    {18, "fax group 4 class 1"},
    {19, "teletex basic/mixed and fax group 4 class 2/3"},
    {20, "teletex basic/processable"},
    {21, "teletex basic"},
    {22, "interworking for videotex"},
    {23, "telex"},
    {24, "message handling systems X.400"},
    {25, "OSI application X.200"},
    {26, "7 kHz telephony"},
    {27, "video telephony, first connection"},
    {28, "video telephony, second connection"},
    {kCapiEnd, "unknown value"},
};

const CapiValueName CapiRejectNames[] = {
    {0, "accept call"},
    {1, "ignore call"},
    {2, "reject call, normal call clearing"},
    {3, "reject call, user busy"},
    {4, "reject call, requested channel not available"},
    {5, "reject call, facility rejected"},
    {6, "reject call, channel unacceptable"},
    {7, "reject call, incompatible destination"},
    {8, "reject call, destination out of order"},
    {kCapiEnd, "unknown value"},
};

// Each row but the last stands for a single bit. The last mask covers all 32 bits and so overlaps
// the rows above it, which is why specific bits must be listed first. Bit 0x800 has no row: in the
// mask 0x880, 0x80 is "called party number" and 0x800 is covered by the closing row alone.
const CapiBitName CapiInfoMaskBits[] = {
    {0x1, "cause"},
    {0x2, "date/time"},
    {0x4, "display"},
    {0x8, "user-user info"},
    {0x10, "call progression"},
    {0x20, "facility"},
    {0x40, "charging"},
    {0x80, "called party number"},
    {0x100, "channel identification"},
    {0x200, "early B3 connect"},
    {0x400, "redirected/redirecting number"},
    {0x1000, "sending complete"},
    {0xFFFFFFFF, "reserved"},
};

// Bit n stands for CIP value n of CapiCipNames. A mask of 0x00010012 has bits 1, 4 and 16 set and
// so selects speech, 3.1 kHz audio and telephony. Bits 10 to 15 and 29 to 31 have no row of their
// own and are covered only by the closing mask.
const CapiBitName CapiCipMaskBits[] = {
    {1u << 0, "no predefined profile"},
    {1u << 1, "speech"},
    {1u << 2, "unrestricted digital information"},
    {1u << 3, "restricted digital information"},
    {1u << 4, "3.1 kHz audio"},
    {1u << 5, "7 kHz audio"},
    {1u << 6, "video"},
    {1u << 7, "packet mode"},
    {1u << 8, "56 kBit/s rate adaption"},
    {1u << 9, "unrestricted digital information with tones"},
    {1u << 16, "telephony"},
    {1u << 17, "fax group 2/3"},
    {1u << 18, "fax group 4 class 1"},
    {1u << 19, "teletex basic/mixed and fax group 4 class 2/3"},
    {1u << 20, "teletex basic/processable"},
    {1u << 21, "teletex basic"},
    {1u << 22, "interworking for videotex"},
    {1u << 23, "telex"},
    {1u << 24, "message handling systems X.400"},
    {1u << 25, "OSI application X.200"},
    {1u << 26, "7 kHz telephony"},
    {1u << 27, "video telephony F.721, first connection"},
    {1u << 28, "video telephony F.721, second connection"},
    {0xFFFFFFFF, "reserved"},
};

// The second CIP mask has no named bits, so the closing row is also the only one. It keeps the
// table in the same form as CapiCipMaskBits.
const CapiBitName CapiCipMask2Bits[] = {
    {0xFFFFFFFF, "reserved"},
};

// Flags of a data request. The closing mask is 0xFFFF and not 32 bits wide because the CAPI flags
// field is a 16-bit word.
const CapiBitName DataB3ReqFlagBits[] = {
    {0x1, "qualifier bit"},
    {0x2, "more data bit"},
    {0x4, "delivery confirmation bit"},
    {0x8, "expedited data"},
    {0x10, "UI frame"},
    {0xFFFF, "reserved"},
};

// Flags of a data indication need their own table because the direction changes the meaning: 0x10
// is "break" here but "UI frame" in a request, and 0x8000 reports a framing error only on received
// data.
const CapiBitName DataB3IndFlagBits[] = {
    {0x1, "qualifier bit"},
    {0x2, "more data bit"},
    {0x4, "delivery confirmation bit"},
    {0x8, "expedited data"},
    {0x10, "break"},
    {0x8000, "framing error bit"},
    {0xFFFF, "reserved"},
};

// Q.931 information elements, not sorted by number, so a lookup has to walk the rows. The first
// four keys have bit 7 set, which in Q.931 marks an element of a single octet without a length
// byte. For 0xB0 and 0xD0 the low four bits of that octet hold the element's value, while the key
// here has them zero; an octet such as 0xB3 therefore equals no key.
const CapiValueName InfoElementNames[] = {
    {0xA1, "Sending complete"},
    {0xA0, "MORE"},
    {0xB0, "Congestion level"},
    {0xD0, "Repeat indicator"},
    {0x00, "SMSG"},
    {0x04, "Bearer Capability"},
    {0x08, "Cause"},
    {0x0C, "Connected Address"},
    {0x10, "Call Identity"},
    {0x14, "Call State"},
    {0x18, "Channel Id"},
    {0x1A, "Advice of Charge"},
    {0x1C, "Facility"},
    {0x1E, "Progress Indicator"},
    {0x20, "NSF"},
    {0x27, "Notify Indicator"},
    {0x28, "Display"},
    {0x29, "Date"},
    {0x2C, "Key "},
    {0x34, "Signal"},
    {0x3A, "SPID"},
    {0x3B, "Endpoint Id"},
    {0x4C, "Connected Number"},
    {0x6C, "Calling Party Number"},
    {0x6D, "Calling Party Subaddress"},
    {0x70, "Called Party Number"},
    {0x71, "Called Party Subaddress"},
    {0x74, "Redirecting Number"},
    {0x76, "Redirection Number"},
    {0x78, "TNET"},
    {0x79, "Restart Indicator"},
    {0x7C, "LLC"},
    {0x7D, "HLC"},
    {0x7E, "User User Info"},
    {0x7F, "ESC"},
    {kCapiEnd, ""},
};

// Q.931 message types, grouped by the phase of a call and not by number, so this table too has to
// be searched row by row. Each acknowledge is its request plus 8, which helps to check a row:
// setup 0x05 and 0x0D, suspend 0x25 and 0x2D, restart 0x46 and 0x4E.
const CapiValueName NetworkEventNames[] = {
    {0x01, "alerting"},
    {0x02, "call proceeding"},
    {0x07, "connect"},
    {0x0F, "connect acknowledge"},
    {0x03, "progress"},
    {0x05, "setup"},
    {0x0D, "setup acknowledge"},
    {0x26, "resume"},
    {0x2E, "resume acknowledge"},
    {0x22, "resume reject"},
    {0x25, "suspend"},
    {0x2D, "suspend acknowledge"},
    {0x21, "suspend reject"},
    {0x20, "user information"},
    {0x45, "disconnect"},
    {0x4D, "release"},
    {0x5A, "release complete"},
    {0x46, "restart"},
    {0x4E, "restart acknowledge"},
    {0x60, "segment"},
    {0x79, "congestion control"},
    {0x7B, "information"},
    {0x62, "facility"},
    {0x6E, "notify"},
    {0x7D, "status"},
    {0x75, "status enquiry"},
    {kCapiEnd, "unknown value"},
};

// The closing row reads "reserved" and not "unknown value", as in the voice payload and AMR tables
// below.
const CapiValueName PortabilitySelectorNames[] = {
    {0, "suspend"},
    {1, "resume"},
    {kCapiEnd, "reserved"},
};

// Keys up to 18 agree with the static RTP payload types. From 27 on they are only selectors for
// formats whose RTP number is negotiated ("dyn") or given in the text: key 33 is comfort noise,
// which RTP carries as type 19. Do not take a key from the upper range for the payload type in a
// packet. Gaps such as 10, 11 and 19 to 26 are left to the closing row.
const CapiValueName VoicePayloadNames[] = {
    {0, "PCMU  G.711, u-law coded PCM"},
    {1, "1016  CELP according to FED-STD 1016"},
    {2, "G726  G.726, 32 kBit/s"},
    {3, "GSM   GSM 06.10 / ETS 300 961 full rate"},
    {4, "G723  G.723.1"},
    {5, "DVI4"},
    {6, "DVI4  16000 samples/s"},
    {7, "LPC"},
    {8, "PCMA  G.711, A-law coded PCM"},
    {9, "G722  G.722, 16000 samples/s"},
    {12, "QCELP TIA IS-733"},
    {15, "G728  G.728"},
    {18, "G729  G.729"},
    {27, "iLBC, iLBC dyn"},
    {28, "AMR-NR, AMR NB dyn"},
    {29, "T38\tdyn, reserved"},
    {30, "GSM-HR dyn, GSM 06.20 / ETS 300 969 half rate"},
    {31, "GSM-EFR dyn, GSM 06.60 / ETS 300 969 en. full rate"},
    {32, "Additional, RED dyn, redundancy scheme (RFC 2198)"},
    {33, "Additional, CN, PT 19, Comfort noise"},
    {34, "Additional, DTMF dyn, DTMF as redundant data (RFC 2833)"},
    {35, "Additional, FEC dyn, forward error correction (RFC 2733)"},
    {kCapiEnd, "reserved"},
};

// The keys are the eight AMR speech modes in order of rising bit rate. Numbers from 8 on have no
// row of their own.
const CapiValueName AmrModeNames[] = {
    {0, "4.75 kBit/s"}, {1, "5.15 kBit/s"}, {2, "5.9 kBit/s"},  {3, "6.7 kBit/s"},
    {4, "7.4 kBit/s"},  {5, "7.95 kBit/s"}, {6, "10.2 kBit/s"}, {7, "12.2 kBit/s"},
    {kCapiEnd, "reserved"},
};
