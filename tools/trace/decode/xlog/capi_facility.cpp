// CAPI facility and manufacturer printers: selector dispatch, DTMF, V.42bis,
// supplementary services, power-management wakeup, line interconnect, echo
// cancellation, voice over IP, and the adapters' manufacturer commands with
// their management-info elements.
#include "tools/trace/decode/xlog/capi.h"

#include <cstring>

namespace {

// Turns facility and manufacturer messages into indented text on a FILE. capiPrintFacility takes
// the selector and the parameter structure from the split message parameters and passes them to
// the printer for that selector, which cuts the bytes into fields with a capiWalkParams format
// string and looks numbers up in the name tables. capiPrintManufacturer works in a similar way by
// command word and also reports PLCIs from confirmations to plciAssign and plciDropPending.
// Management elements go through capiWalkElements, which hands them to capiPrintMgmtElement as a
// callback. Fields are pointers into the message buffer, so the buffer must stay valid until the
// call returns.
const CapiValueName FacilitySelectorNames[] = {
    {0, "Handset support"},
    {1, "DTMF"},
    {2, "V.42 bis"},
    {3, "Supplementary Services"},
    {4, "Power Management Wakeup"},
    {5, "Line Interconnect"},
    {6, "Broadband Extensions/Echo Cancellation"},
    {7, "Controller Events"},
    {8, "Echo Cancellation"},
    {0xFB, "Resource reservation"},
    {0xFC, "Connect support"},
    {0xFD, "FAX over IP"},
    {0xFE, "Voice over IP"},
    {kCapiEnd, "reserved"},
};

// Looked up by both the DTMF request and the V.42bis request, so the two selectors share one set
// of function numbers. capiValueName gets a table as a bare pointer without a size, which is why
// the kCapiEnd row has to stay last in this and the other value tables.
const CapiValueName FacilityFunctionNames[] = {
    {0, "Get compression info"}, {1, "Start DTMF listen"}, {2, "Stop DTMF listen"}, {3, "Send DTMF digits"},
    {4, "Start DTMF listen, detect edges"}, {kCapiEnd, "reserved"},
};

const CapiValueName DtmfInfoNames[] = {
    {0, "DTMF command initiated"}, {1, "incorrect DTMF digit"}, {2, "unknown  DTMF request"}, {kCapiEnd, "unknown value"}};

// Numbers below 0x8000 are functions an application asks for; rows from 0x8000 up are
// notifications, whose layouts are in suppInd. The same number picks the layout in suppReq,
// suppConf and suppInd, so a new function needs a row here for its name and a case there for its
// parameters.
const CapiValueName SuppServiceFunctionNames[] = {
    {0x0000, "get supported services"},
    {0x0001, "listen"},
    {0x0002, "hold"},
    {0x0003, "retrieve"},
    {0x0004, "suspend"},
    {0x0005, "resume"},
    {0x0006, "ECT"},
    {0x0007, "3PTY begin"},
    {0x0008, "3PTY end"},
    {0x0009, "CF activate"},
    {0x000A, "CF deactivate"},
    {0x000B, "CF interrogate parameters"},
    {0x000C, "CF interrogate numbers"},
    {0x000D, "CD"},
    {0x000E, "MCID"},
    {0x000F, "CCBS request"},
    {0x0010, "CCBS deactivate"},
    {0x0011, "CCBS interrogate"},
    {0x0012, "CCBS call"},
    {0x0013, "MWI activate"},
    {0x0014, "MWI deactivate"},
    {0x0015, "CCNR request"},
    {0x0016, "CCNR interrogate"},
    {0x0017, "CONF Begin"},
    {0x0018, "CONF add"},
    {0x0019, "CONF split"},
    {0x001A, "CONF drop"},
    {0x001B, "CONF isolate"},
    {0x001C, "CONF reattach"},
    {0x8000, "hold notification"},
    {0x8001, "retrieve notification"},
    {0x8002, "suspend notification"},
    {0x8003, "resume notification"},
    {0x8004, "call is diverting notification"},
    {0x8005, "diversion activated notification"},
    {0x8006, "CF activate notification"},
    {0x8007, "CF deactivate notification"},
    {0x8008, "diversion information"},
    {0x8009, "call transfer alerted notification"},
    {0x800A, "call transfer active notification"},
    {0x800B, "conference established notification"},
    {0x800C, "conference disconnect notification"},
    {0x800D, "CCBS erase call linkage ID notification"},
    {0x800E, "CCBS status notification"},
    {0x800F, "CCBS remote user free notification"},
    {0x8010, "CCBS B-free notification"},
    {0x8011, "CCBS erase notification"},
    {0x8012, "CCBS stop alerting notification"},
    {0x8013, "CCBS info retain notification"},
    {0x8014, "MWI indication"},
    {0x8015, "CCNR info retain notification"},
    {0x8016, "CONF partyDISC"},
    {0x8017, "CONF notification"},
    {kCapiEnd, "reserved"},
};

// Bits of the mask in a listen request. The numbering is close to SuppServicesBits but not equal:
// call forwarding and call deflection share 0x10 here, 0x20 is to be ignored, and 0x40 has no row.
// A mask of 0x11 stands for hold/retrieve plus forwarding/deflection.
const CapiBitName SuppNotificationMaskBits[] = {
    {0x1, "Hold/Retrieve"},
    {0x2, "Terminal portability"},
    {0x4, "ECT/CT"},
    {0x8, "3PTY"},
    {0x10, "Call Forwarding/Call Deflection"},
    {0x20, "to be ignored"},
    {0x80, "CCBS"},
    {0x100, "MWI Message Waiting Indication"},
    {0x200, "CCNR"},
    {0x400, "CONF"},
    {0xFFFFFFFF, "unknown value"},
};

// Bits of the confirmation to function 0. Forwarding (0x10), deflection (0x20) and MCID (0x40)
// have a bit of their own, unlike in the notification mask, so the two tables cannot be merged.
const CapiBitName SuppServicesBits[] = {
    {0x1, "Hold/Retrieve"},
    {0x2, "Terminal portability"},
    {0x4, "ECT/CT"},
    {0x8, "3PTY"},
    {0x10, "Call Forwarding"},
    {0x20, "Call Deflection"},
    {0x40, "MCID"},
    {0x80, "CCBS"},
    {0x100, "MWI Message Waiting Indication"},
    {0x200, "CCNR"},
    {0x400, "CONF"},
    {0xFFFFFFFF, "unknown value"},
};

// Counts the forwarding kinds from 0. Diversion reasons use other numbers for the same three
// kinds, see DiversionReasonNames.
const CapiValueName CallForwardingTypeNames[] = {{0, "CFU"}, {1, "CFB"}, {2, "CFNR"}, {kCapiEnd, "reserved"}};

const CapiValueName PresentationNames[] = {
    {0, "Display of own address not allowed"}, {1, "Display of own address allowed"}, {kCapiEnd, "reserved"}};

// CFU, CFB and CFNR are 1, 2 and 3 here because 0 is taken by unknown, while
// CallForwardingTypeNames has them at 0, 1 and 2. The number 1 is therefore CFU as a reason but
// CFB as a type.
const CapiValueName DiversionReasonNames[] = {
    {0, "unknown"}, {1, "CFU"}, {2, "CFB"}, {3, "CFNR"}, {4, "CD alerting"}, {5, "CD immediate"}, {kCapiEnd, "reserved"}};

const CapiValueName LiFunctionNames[] = {
    {0, "Get Supported Services"}, {1, "Connect"}, {2, "Disconnect"}, {kCapiEnd, "reserved"}};

// Service bits of the short, 14-byte confirmation. The longer confirmation gives the same bits
// other meanings: 0x4 is announcements here and monitoring in LiServicesBits2, so the layout must
// be known before a table is picked.
const CapiBitName LiServicesBits[] = {
    {0x1, "Interconnect"}, {0x2, "Monitoring"}, {0x4, "Announcements"}, {0x8, "Mixing"}, {0x10, "Cross controller"},
    {0xFFFFFFFF, "unknown value"}};

// Service bits of the longer confirmation, the one that reports limits per controller and in
// total. Using it on a 14-byte confirmation would misname the bits, for example 0x1 as cross
// controller instead of interconnect.
const CapiBitName LiServicesBits2[] = {
    {0x1, "Cross controller"}, {0x2, "Asymetric connects"}, {0x4, "Monitoring"}, {0x8, "Mixing"},
    {0x10, "Remote monitoring"}, {0x20, "Remote mixing"}, {0x40, "Line loop"}, {0x80, "Data loop"},
    {0x100, "X loop"}, {0xFFFFFFFF, "unknown value"}};

// Bits of the 8-byte connect request, which carries one PLCI and one mask.
const CapiBitName LiMaskBits[] = {
    {0x1, "Conf. A->B"}, {0x2, "Conf. B->A"}, {0x4, "Monitor A"}, {0x8, "Monitor B"}, {0x10, "Announcement A"},
    {0x20, "Announcement B"}, {0x40, "Mix A"}, {0x80, "Mix B"}, {0xFFFFFFFF, "unknown value"}};

// Bits of the mask that stands in front of the participant list in the longer connect request. The
// two lowest bits print as a dash; the connection directions at these positions are named in
// LiParticipantMaskBits.
const CapiBitName LiMainMaskBits[] = {
    {0x1, "-"}, {0x2, "-"}, {0x4, "Monitor A"}, {0x8, "Mix A"}, {0x10, "Monitor X"}, {0x20, "Mix X"},
    {0x40, "Loop A"}, {0x80, "Loop data"}, {0x100, "Loop X"}, {0xFFFFFFFF, "unknown value"}};

// Bits of the mask next to the PLCI in a participant entry. From 0x4 up the positions match
// LiMainMaskBits, with B in place of A: 0x4 is Monitor A in the main mask and Monitor B here.
const CapiBitName LiParticipantMaskBits[] = {
    {0x1, "Conn. A->B"}, {0x2, "Conn. B->A"}, {0x4, "Monitor B"}, {0x8, "Mix B"}, {0x10, "Monitor X"},
    {0x20, "Mix X"}, {0x40, "Loop B"}, {0x80, "Loop data"}, {0x100, "Loop X"}, {0xFFFFFFFF, "unknown value"}};

// Reasons of the two-byte disconnect indication, which has no PLCI in its parameter. The
// indication that does carry a PLCI uses another code range, listed in LiDisconnectReasonNames.
const CapiValueName LiIndReasonNames[] = {
    {0, "User initiated"}, {0x3805, "Line no longer available"}, {0x3806, "Interconnect not established"},
    {0x3807, "Lines not compatible"}, {kCapiEnd, "unknown value"}};

const CapiValueName LiDisconnectReasonNames[] = {
    {0, "User initiated"}, {0x3800, "PLCI has no B-channel"}, {0x3801, "Lines not compatible"},
    {0x3802, "PLCI's are not in any or same interconnection"}, {kCapiEnd, "unknown value"}};

// Function numbers of requests and confirmations. Indications count separately in
// EchoIndFunctionNames, where 1 is a bypass report and not an enable.
const CapiValueName EchoFunctionNames[] = {
    {0, "Get supported services"}, {1, "Enable line echo canceller operation"},
    {2, "Disable line echo canceller operation"}, {kCapiEnd, "reserved"}};

const CapiValueName EchoIndFunctionNames[] = {{0, "reserved"}, {1, "Bypass indication"}, {kCapiEnd, "reserved"}};

const CapiBitName EchoOptionBits[] = {
    {0x1, "Enable NLP"}, {0x2, "Bypass on continuous 2100 Hz"}, {0x4, "Bypass on phase reversed 2100 Hz"},
    {0x8, "Adaptive pre-delay"}, {0xFFFFFFFF, "unknown value"}};

// Same bit positions as EchoOptionBits, worded as capabilities. Bit 0x2 reads as any 2100 Hz here
// and as continuous 2100 Hz in a request, so the texts are kept in two tables.
const CapiBitName EchoSupportedOptionBits[] = {
    {0x1, "NLP"}, {0x2, "Bypass on any 2100 Hz"}, {0x4, "Bypass on phase reversed 2100 Hz"},
    {0x8, "Adaptive pre-delay"}, {0xFFFFFFFF, "unknown value"}};

const CapiValueName EchoBypassNames[] = {
    {0, "reserved"}, {1, "Bypass due to continuous 2100 Hz"}, {2, "Bypass due to phase-reversed 2100 Hz"},
    {3, "Bypass released"}, {kCapiEnd, "reserved"}};

const CapiValueName VoipFunctionNames[] = {
    {1, "Get supported parameters"}, {2, "Get supported payload protocols"}, {3, "Get supported payload options"},
    {4, "Query RTCP report"}, {5, "RTP control"}, {kCapiEnd, "unknown"}};

const CapiValueName RtpControlFunctionNames[] = {{0, "AMR mode request"}, {1, "AMR mode indication"}, {kCapiEnd, "unknown"}};

// The mode is the upper half of a byte, so 0 to 15 covers what capiPrintVoip can look up. The rows
// equal AmrIndicationModeNames except for 15.
const CapiValueName AmrRequestModeNames[] = {
    {0, "4.75 kBit/s"}, {1, "5.15 kBit/s"}, {2, "5.9 kBit/s"},  {3, "6.7 kBit/s"}, {4, "7.4 kBit/s"},
    {5, "7.95 kBit/s"}, {6, "10.2 kBit/s"}, {7, "12.2 kBit/s"}, {8, "reserved"},   {9, "reserved"},
    {10, "reserved"},   {11, "reserved"},   {12, "reserved"},   {13, "reserved"},  {14, "reserved"},
    {15, "reserved"},   {kCapiEnd, "unknown"}};

// Value 15 says no mode change in an indication, while the same value is reserved in a request.
// That one row is why the direction has a table of its own.
const CapiValueName AmrIndicationModeNames[] = {
    {0, "4.75 kBit/s"}, {1, "5.15 kBit/s"}, {2, "5.9 kBit/s"},  {3, "6.7 kBit/s"}, {4, "7.4 kBit/s"},
    {5, "7.95 kBit/s"}, {6, "10.2 kBit/s"}, {7, "12.2 kBit/s"}, {8, "reserved"},   {9, "reserved"},
    {10, "reserved"},   {11, "reserved"},   {12, "reserved"},   {13, "reserved"},  {14, "reserved"},
    {15, "no mode change"}, {kCapiEnd, "unknown"}};

// capiPrintManufacturer decodes the bodies of commands 1 and 0x12 further. For the other commands
// it prints the name from here and, in a request, the remaining bytes in hex.
const CapiValueName ManufacturerCommandNames[] = {
    {1, "Assign PLCI"},        {2, "Advanced Codec control"}, {3, "DSP control"},       {4, "Signaling control"},
    {5, "RXT control"},        {6, "IDI control"},            {7, "Configuration control"}, {8, "Remove Codec"},
    {9, "Options request"},    {10, "reserved"},              {11, "Negotiate B3"},     {12, "Info B3"},
    {0x12, "_VE_MANAGEMENT_INFO"}, {kCapiEnd, "unknown value"}};

const CapiValueName HardwareResourceNames[] = {
    {0, "B channel layer 1"}, {1, "Codec"}, {2, "Advanced codec"}, {3, "Line side"}, {kCapiEnd, "unknown value"}};

const CapiValueName UsageNames[] = {{0, "listen"}, {1, "connect"}, {2, "no connect"}, {kCapiEnd, "unknown value"}};

const CapiValueName MgmtInfoFunctionNames[] = {
    {1, "_VE_MANAGEMENT_INFO_IDENTIFY"}, {2, "_VE_MANAGEMENT_INFO_READ"}, {kCapiEnd, "unknown"}};

// The ids are also the cases of capiPrintMgmtElement, which fixes the value type for each. A new
// id needs a row here for its name and a case there unless a hex dump will do. The longest name
// fills the 50-character column exactly, so a longer one would push its colon out of line.
const CapiValueName MgmtInfoElementNames[] = {
    {1, "_VE_MANAGEMENT_INFO_READ_LOGICAL_ADAPTER_NUMBER_IE"},
    {2, "_VE_MANAGEMENT_INFO_READ_VSCAPI_IE"},
    {3, "_VE_MANAGEMENT_INFO_READ_ADAPTER_SERIAL_NUMBER_IE"},
    {4, "_VE_MANAGEMENT_INFO_READ_CARD_TYPE_IE"},
    {5, "_VE_MANAGEMENT_INFO_READ_CARD_ID_IE"},
    {kCapiEnd, "unknown"}};

// Wrong-format line at the given depth.
void wrongFormat(FILE* out, int depth, const char* format) {
    // Printing an empty string with a width of depth makes the indent. No newline is written
    // first, so if the caller still has a line open the message continues on that line.
    std::fprintf(out, "%*s--> wrong format! (expected %s)\n", depth, "", format);
}

// The label is the printf format itself and must hold exactly one %lx, which takes the field
// length. The line is left open, so the next label has to start with a newline or the caller must
// print one. An empty field shows its label and a length of 0. The kind is passed through to
// capiPrintNumber; callers here use 0 and 2.
void numberField(FILE* out, const char* label, const CapiParam& p, int kind) {
    std::fprintf(out, label, (unsigned long)p.length);
    if (p.length) capiPrintNumber(p.ptr, p.length, out, kind);
}

// Same contract as numberField: one %lx in the label, and the line stays open for the caller to
// end.
void hexField(FILE* out, const char* label, const CapiParam& p) {
    std::fprintf(out, label, (unsigned long)p.length);
    if (p.length) capiPrintHex(p.ptr, p.length, out);
}

// The bytes go out one at a time because the field is bounded by its length, not by a terminating
// zero. An empty field prints no quotes at all, so its label ends the text. The label rules are
// those of numberField.
void quotedField(FILE* out, const char* label, const CapiParam& p) {
    std::fprintf(out, label, (unsigned long)p.length);
    if (!p.length) return;
    std::fprintf(out, "'");
    for (uint32_t i = 0; i < p.length; ++i) std::fputc(p.ptr[i], out);
    std::fprintf(out, "'");
}

void printHexLine(const uint8_t* data, uint32_t length, FILE* out) {
    capiPrintHex(data, length, out);
    std::fprintf(out, "\n");
}

// Entry lists: structures back to back; the walk ends at the first entry
// whose length runs past the list.
struct EntryCursor {
    // Start of the next entry, pointing into the message and not into a copy.
    const uint8_t* pos;
    // Bytes from pos to the end of the list. Zero means the list is done, so this must always
    // change together with pos.
    uint32_t left;
};

// 1 = entry taken, 0 = list done, -1 = entry does not fit.
int nextEntry(EntryCursor& c, CapiParam& entry) {
    // An empty list ends here on the first call, so the caller's loop prints nothing for it and
    // reports no format error.
    if (!c.left) return 0;
    CapiParam q[kCapiMaxParams];
    // In a format string b, w and d take one, two and four bytes, s takes a structure with its
    // length in front, and r takes whatever is left. "sr" thus splits the first entry from the
    // remaining list, and r may be empty when the entry was the last one.
    if (!capiWalkParams(c.pos, c.left, "sr", q)) return -1;
    entry = q[0];
    // The cursor moves just for an entry that fits. After -1 it still stands on the bad entry, so
    // a caller that kept looping would get -1 forever. Example: the list 02 31 32 00 gives the
    // entry 31 32 with one byte left, then an empty entry with none left, then 0.
    c.pos = q[1].ptr;
    c.left = q[1].length;
    return 1;
}

// Leaves the line open; the callers start their next label with a newline. The indent is a
// parameter because the line appears both directly under the service parameter and one step
// deeper, inside a list entry.
void cfTypeLine(FILE* out, const char* indent, unsigned type) {
    std::fprintf(out, "%sCall-Forwarding type: 0x%x (%s)", indent, type, capiValueName(CallForwardingTypeNames, type));
}

// Prints the tail that the CCBS notifications share. The index first is that of BC in q, and the
// others follow in fixed order, so up to q[first + 4] is read, or q[first + 6] with partyB. The
// caller's format string must have at least that many structures from first on, and the walk must
// have succeeded.
void ccbsCommon(FILE* out, const CapiParam* q, int first, bool partyB) {
    // BC, LLC, HLC, called party number and subaddress (and the B party).
    hexField(out, "        BC (0x%lx): ", q[first]);
    hexField(out, "\n        LLC (0x%lx): ", q[first + 1]);
    hexField(out, "\n        HLC (0x%lx): ", q[first + 2]);
    numberField(out, "\n        Called Party Number (0x%lx): ", q[first + 3], 0);
    numberField(out, "\n        Called Party Subaddress (0x%lx): ", q[first + 4], 0);
    if (partyB) {
        numberField(out, "\n        Address of B-party (0x%lx): ", q[first + 5], 2);
        numberField(out, "\n        Subaddress of B-party (0x%lx): ", q[first + 6], 2);
    }
    std::fprintf(out, "\n");
}

// The bytes carry no type information, so the function number alone decides the format string. The
// indexes into q follow the format letters from left to right: with "dwwsss" q[0] is the handle
// and q[3] the first number. Functions without a case, such as hold and retrieve, add nothing to
// the header lines that capiPrintSuppServices has already printed.
void suppReq(unsigned fn, const CapiParam& sp, FILE* out) {
    CapiParam q[kCapiMaxParams];
    const uint8_t* d = sp.ptr;
    uint32_t n = sp.length;
    switch (fn) {
    case 0x0001:
        if (!capiWalkParams(d, n, "d", q)) return wrongFormat(out, 8, "d");
        std::fprintf(out, "        Notification mask: 0x%lx ", (unsigned long)capiDword(q[0]));
        capiBitNames32(SuppNotificationMaskBits, capiDword(q[0]), out);
        std::fprintf(out, "\n");
        return;
    case 0x0004:
    case 0x0005:
        if (!capiWalkParams(d, n, "s", q)) return wrongFormat(out, 8, "s");
        numberField(out, "        Call Identity: (0x%lx): ", q[0], 0);
        std::fprintf(out, "\n");
        return;
    case 0x0006:
    case 0x0007:
    case 0x0008:
    case 0x0018:
        if (!capiWalkParams(d, n, "d", q)) return wrongFormat(out, 8, "d");
        std::fprintf(out, "        PLCI: 0x%08lx\n", (unsigned long)capiDword(q[0]));
        return;
    case 0x0009: {
        // The longer format has to be tried first. A walk accepts bytes left over behind its
        // format, so "dwwsss" would match the longer request as well and the activating user
        // number would be dropped without a trace. When the first walk fails, the second one fills
        // q again from the start.
        bool longer = capiWalkParams(d, n, "dwwssss", q);
        if (!longer && !capiWalkParams(d, n, "dwwsss", q)) return wrongFormat(out, 8, "dwwsss or dwwssss");
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[0]));
        cfTypeLine(out, "        ", capiWord(q[1]));
        std::fprintf(out, "\n        Basic Service: 0x%x\n", capiWord(q[2]));
        numberField(out, "        Served User Number: (0x%lx): ", q[3], 2);
        numberField(out, "\n        Forwarded-to-Number: (0x%lx): ", q[4], 2);
        numberField(out, "\n        Forwarded-to-Subaddress: (0x%lx): ", q[5], 0);
        std::fprintf(out, "\n");
        // q[6] belongs to the longer format alone; after the shorter walk it holds nothing usable.
        if (longer) {
            numberField(out, "        Activating User Number: (0x%lx): ", q[6], 2);
            std::fprintf(out, "\n");
        }
        return;
    }
    case 0x000A:
    case 0x000B: {
        // Longest format first, for the same reason as in the activation. Deactivation and
        // interrogation share the layout and differ just in the label of the optional last number.
        bool longer = capiWalkParams(d, n, "dwwss", q);
        if (!longer && !capiWalkParams(d, n, "dwws", q)) return wrongFormat(out, 8, "dwws or dwwss");
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[0]));
        cfTypeLine(out, "        ", capiWord(q[1]));
        std::fprintf(out, "\n        Basic Service: 0x%x\n", capiWord(q[2]));
        numberField(out, "        Served User Number: (0x%lx): ", q[3], 2);
        std::fprintf(out, "\n");
        if (longer) {
            numberField(out,
                        fn == 0x000A ? "        Deactivating User Number: (0x%lx): "
                                     : "        Interrogating User Number: (0x%lx): ",
                        q[4], 2);
            std::fprintf(out, "\n");
        }
        return;
    }
    case 0x000C:
        if (!capiWalkParams(d, n, "d", q)) return wrongFormat(out, 8, "d");
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[0]));
        return;
    case 0x000D:
        if (!capiWalkParams(d, n, "wss", q)) return wrongFormat(out, 8, "wss");
        std::fprintf(out, "        Presentation Allowed: 0x%x (%s)", capiWord(q[0]),
                     capiValueName(PresentationNames, capiWord(q[0])));
        numberField(out, "\n        Deflected-to-Number: (0x%lx): ", q[1], 2);
        numberField(out, "\n        Deflected-to-Subaddress: (0x%lx): ", q[2], 0);
        std::fprintf(out, "\n");
        return;
    // The CCBS and CCNR requests have the same layout, so both print under CCBS labels.
    case 0x000F:
    case 0x0015:
        if (!capiWalkParams(d, n, "dw", q)) return wrongFormat(out, 8, "dw");
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[0]));
        std::fprintf(out, "        CCBS Call Linkage ID: 0x%x\n", capiWord(q[1]));
        return;
    case 0x0010:
        if (!capiWalkParams(d, n, "dw", q)) return wrongFormat(out, 8, "dw");
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[0]));
        std::fprintf(out, "        CCBS Reference: 0x%x\n", capiWord(q[1]));
        return;
    case 0x0011:
    case 0x0016:
        if (!capiWalkParams(d, n, "dws", q)) return wrongFormat(out, 8, "dws");
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[0]));
        std::fprintf(out, "        CCBS Reference: 0x%x\n", capiWord(q[1]));
        numberField(out, "        Served User Number: (0x%lx): ", q[2], 2);
        std::fprintf(out, "\n");
        return;
    case 0x0012:
        if (!capiWalkParams(d, n, "wwwsssss", q)) return;
        std::fprintf(out, "        CCBS Reference: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        CIP Value: 0x%x\n", capiWord(q[1]));
        std::fprintf(out, "        Reserved: 0x%x\n", capiWord(q[2]));
        // Printed with 0 as the id and without kBProtocolRecord, in contrast to Assign PLCI in
        // capiPrintManufacturer, which passes the id of its message and sets that flag.
        capiPrintBProtocol(q[3].ptr, q[3].length, out, 0, kBProtocolIndent);
        hexField(out, "        BC (0x%lx): ", q[4]);
        hexField(out, "\n        LLC (0x%lx): ", q[5]);
        hexField(out, "\n        HLC (0x%lx): ", q[6]);
        std::fprintf(out, "\n");
        capiPrintAdditionalInfo(q[7].ptr, q[7].length, out, true);
        return;
    case 0x0013:
        if (!capiWalkParams(d, n, "wdwwwssss", q)) return wrongFormat(out, 8, "wdwwwssss");
        std::fprintf(out, "        Basic Service: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Number of Messages: 0x%lx\n", (unsigned long)capiDword(q[1]));
        std::fprintf(out, "        Message Status: 0x%x\n", capiWord(q[2]));
        std::fprintf(out, "        Message Reference: 0x%x\n", capiWord(q[3]));
        std::fprintf(out, "        Invocation Mode: 0x%x\n", capiWord(q[4]));
        numberField(out, "        Receiving User Number: (0x%lx): ", q[5], 2);
        numberField(out, "\n        Controlling User Number: (0x%lx): ", q[6], 2);
        numberField(out, "\n        Controlling User Provided Number: (0x%lx): ", q[7], 2);
        // The time is shown as plain characters between quotes, while the three numbers before it
        // go through capiPrintNumber.
        quotedField(out, "\n        Time: (0x%lx): ", q[8]);
        std::fprintf(out, "\n");
        return;
    case 0x0014:
        if (!capiWalkParams(d, n, "wwss", q)) return wrongFormat(out, 8, "wwss");
        std::fprintf(out, "        Basic Service: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Invocation Mode: 0x%x\n", capiWord(q[1]));
        numberField(out, "        Receiving User Number: (0x%lx): ", q[2], 2);
        numberField(out, "\n        Controlling User Number: (0x%lx): ", q[3], 2);
        std::fprintf(out, "\n");
        return;
    case 0x0017:
        if (!capiWalkParams(d, n, "d", q)) return wrongFormat(out, 8, "d");
        std::fprintf(out, "        Conference Size: (0x%x): ", unsigned(capiDword(q[0])));
        std::fprintf(out, "\n");
        return;
    // These four conference functions name their party by identifier, whereas CONF add (0x0018)
    // takes a PLCI and sits with ECT and 3PTY above.
    case 0x0019:
    case 0x001A:
    case 0x001B:
    case 0x001C:
        if (!capiWalkParams(d, n, "d", q)) return wrongFormat(out, 8, "d");
        std::fprintf(out, "        Party Identifier: (0x%x): ", unsigned(capiDword(q[0])));
        std::fprintf(out, "\n");
        return;
    default: return;
    }
}

// A confirmation needs just two layouts. Function 0 returns the service bits behind its info word,
// and functions 0x0001 to 0x001C are read as an info word alone. Other numbers, notifications from
// 0x8000 included, print nothing beyond the header lines.
void suppConf(unsigned fn, const CapiParam& sp, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (fn == 0x0000) {
        if (!capiWalkParams(sp.ptr, sp.length, "wd", q)) return wrongFormat(out, 8, "wd");
        std::fprintf(out, "        Info: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Supported Services: 0x%lx ", (unsigned long)capiDword(q[1]));
        capiBitNames32(SuppServicesBits, capiDword(q[1]), out);
        std::fprintf(out, "\n");
    } else if (fn >= 0x0001 && fn <= 0x001C) {
        if (!capiWalkParams(sp.ptr, sp.length, "w", q)) return wrongFormat(out, 8, "w");
        std::fprintf(out, "        Info: 0x%x\n", capiWord(q[0]));
    }
}

// Prints one entry of the "CF interrogate parameters" result, two spaces deeper than the list's
// own label.
void cfInstance(const CapiParam& entry, FILE* out) {
    CapiParam q[kCapiMaxParams];
    // Tried before "wwsss", which would also accept an entry with the extra word behind it and so
    // hide the remote flag.
    bool remote = capiWalkParams(entry.ptr, entry.length, "wwsssw", q);
    if (!remote && !capiWalkParams(entry.ptr, entry.length, "wwsss", q))
        return wrongFormat(out, 10, "wwsss or wwsssw");
    cfTypeLine(out, "          ", capiWord(q[0]));
    std::fprintf(out, "\n          Basic Service: 0x%x\n", capiWord(q[1]));
    numberField(out, "          Served User Number: (0x%lx): ", q[2], 2);
    numberField(out, "\n          Forwarded-to-Number: (0x%lx): ", q[3], 2);
    numberField(out, "\n          Forwarded-to-Subaddress: (0x%lx): ", q[4], 0);
    std::fprintf(out, "\n");
    // q[5] was filled by the longer walk alone, so it may be read just when that one matched.
    if (remote) std::fprintf(out, "          Remote Enabled: 0x%x\n", capiWord(q[5]));
}

// Prints one entry of the CCBS or CCNR interrogation list. A bad entry costs one wrong-format line
// here; the caller's cursor has already moved past it, so the entries behind it are still shown.
void ccbsInstance(const CapiParam& entry, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (!capiWalkParams(entry.ptr, entry.length, "wwssssss", q)) return wrongFormat(out, 10, "wwssssss");
    std::fprintf(out, "          CCBS Reference: 0x%x\n", capiWord(q[0]));
    std::fprintf(out, "          CIP Value: 0x%x\n", capiWord(q[1]));
    hexField(out, "          BC (0x%lx): ", q[2]);
    hexField(out, "\n          LLC (0x%lx): ", q[3]);
    hexField(out, "\n          HLC (0x%lx): ", q[4]);
    numberField(out, "\n          Address of B-party: (0x%lx): ", q[5], 2);
    numberField(out, "\n          Subaddress of B-party: (0x%lx): ", q[6], 0);
    numberField(out, "\n          Subaddress of A-party: (0x%lx): ", q[7], 0);
    std::fprintf(out, "\n");
}

// Handles two groups of numbers. Below 0x8000 the indication brings the outcome of an earlier
// request and starts with a reason word; from 0x8000 up it is a notification with a layout of its
// own. Numbers found in neither the range test nor the switch print nothing further.
void suppInd(unsigned fn, const CapiParam& sp, FILE* out) {
    CapiParam q[kCapiMaxParams];
    const uint8_t* d = sp.ptr;
    uint32_t n = sp.length;
    // These functions carry a reason word and nothing else that is printed. The gaps in the ranges
    // are deliberate in effect: 0x0009 to 0x000C, 0x000F to 0x0011 and 0x0015 to 0x0019 have more
    // fields and reach the switch. Extending a range over one of them would cut its output to the
    // reason.
    if ((fn >= 0x0002 && fn <= 0x0008) || fn == 0x000D || fn == 0x000E || (fn >= 0x0012 && fn <= 0x0014) ||
        (fn >= 0x001A && fn <= 0x001C)) {
        if (!capiWalkParams(d, n, "w", q)) return wrongFormat(out, 8, "w");
        std::fprintf(out, "        Reason: 0x%x\n", capiWord(q[0]));
        return;
    }
    switch (fn) {
    case 0x0009:
    case 0x000A:
    case 0x0010:
        if (!capiWalkParams(d, n, "wd", q)) return wrongFormat(out, 8, "wd");
        std::fprintf(out, "        Reason: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[1]));
        return;
    case 0x000B:
    case 0x000C: {
        if (!capiWalkParams(d, n, "wds", q)) return wrongFormat(out, 8, "wds");
        std::fprintf(out, "        Reason: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Handle: 0x%lx\n", (unsigned long)capiDword(q[1]));
        std::fprintf(out, fn == 0x000B ? "        Instances: (0x%lx):\n" : "        Served User Numbers: (0x%lx):\n",
                     (unsigned long)q[2].length);
        // The list is a structure inside the service parameter, so the cursor is bounded by that
        // structure and not by the message. An entry whose length byte points beyond the list is
        // therefore noticed even if more message bytes follow.
        EntryCursor c{q[2].ptr, q[2].length};
        CapiParam entry;
        int more;
        while ((more = nextEntry(c, entry)) == 1) {
            // The two lists differ in what an entry is: for 0x000B a structure with several
            // fields, for 0x000C the number itself.
            if (fn == 0x000B) {
                cfInstance(entry, out);
            } else {
                std::fprintf(out, "          ");
                // An entry of length 0 counts as taken and leaves a blank line, so the output
                // still has one line per entry.
                if (entry.length) capiPrintNumber(entry.ptr, entry.length, out, 2);
                std::fprintf(out, "\n");
            }
        }
        if (more < 0) wrongFormat(out, 8, "s"); // an entry runs past the list
        return;
    }
    case 0x000F:
    case 0x0015:
        if (!capiWalkParams(d, n, "wdww", q)) return wrongFormat(out, 8, "wdww");
        std::fprintf(out, "        Reason: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Handle: 0x%08lx\n", (unsigned long)capiDword(q[1]));
        std::fprintf(out, "        CCBS Recall Mode: 0x%x\n", capiWord(q[2]));
        std::fprintf(out, "        Reference: 0x%x\n", capiWord(q[3]));
        return;
    case 0x0011:
    case 0x0016: {
        if (!capiWalkParams(d, n, "wdws", q)) return wrongFormat(out, 8, "wdws");
        std::fprintf(out, "        Reason: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Handle: 0x%08lx\n", (unsigned long)capiDword(q[1]));
        std::fprintf(out, "        CCBS Recall Mode: 0x%x\n", capiWord(q[2]));
        std::fprintf(out, "        CCBS Instances: (0x%lx):\n", (unsigned long)q[3].length);
        EntryCursor c{q[3].ptr, q[3].length};
        CapiParam entry;
        int more;
        while ((more = nextEntry(c, entry)) == 1) ccbsInstance(entry, out);
        if (more < 0) wrongFormat(out, 8, "s"); // an entry runs past the list
        return;
    }
    case 0x0017:
    case 0x0018:
        if (!capiWalkParams(d, n, "wd", q)) return wrongFormat(out, 8, "wd");
        std::fprintf(out, "        Reason: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Party Identifier: 0x%x\n", unsigned(capiDword(q[1])));
        return;
    // Needs a case of its own although the format equals that of CONF begin and add, because the
    // second value is a PLCI here and a party identifier there.
    case 0x0019:
        if (!capiWalkParams(d, n, "wd", q)) return wrongFormat(out, 8, "wd");
        std::fprintf(out, "        Reason: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        PLCI: 0x%08lx\n", (unsigned long)capiDword(q[1]));
        return;
    case 0x8006:
        if (!capiWalkParams(d, n, "wwsss", q)) return wrongFormat(out, 8, "wwsss");
        cfTypeLine(out, "        ", capiWord(q[0]));
        std::fprintf(out, "\n        Basic Service: 0x%x\n", capiWord(q[1]));
        numberField(out, "        Served User Number: (0x%lx): ", q[2], 2);
        numberField(out, "\n        Forwarded-to-Number: (0x%lx): ", q[3], 2);
        numberField(out, "\n        Forwarded-to-Subaddress: (0x%lx): ", q[4], 0);
        std::fprintf(out, "\n");
        return;
    case 0x8007:
        if (!capiWalkParams(d, n, "wws", q)) return wrongFormat(out, 8, "wws");
        cfTypeLine(out, "        ", capiWord(q[0]));
        std::fprintf(out, "\n        Basic Service: 0x%x\n", capiWord(q[1]));
        numberField(out, "        Served User Number: (0x%lx): ", q[2], 2);
        std::fprintf(out, "\n");
        return;
    // Both reason words use DiversionReasonNames, not the forwarding type table, whose numbers are
    // lower by one for the same kinds.
    case 0x8008:
        if (!capiWalkParams(d, n, "wwwsssss", q)) return wrongFormat(out, 8, "wwwsssss");
        std::fprintf(out, "        Basic Service: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Diversion reason: 0x%x (%s)\n", capiWord(q[1]),
                     capiValueName(DiversionReasonNames, capiWord(q[1])));
        std::fprintf(out, "        Last divertiing reason: 0x%x (%s)\n", capiWord(q[2]),
                     capiValueName(DiversionReasonNames, capiWord(q[2])));
        numberField(out, "        Served User Subaddress: (0x%lx): ", q[3], 0);
        numberField(out, "\n        Calling Number: (0x%lx): ", q[4], 2);
        numberField(out, "\n        Calling Subaddress: (0x%lx): ", q[5], 0);
        numberField(out, "\n        Original called number: (0x%lx): ", q[6], 2);
        numberField(out, "\n        Last diverting number: (0x%lx): ", q[7], 2);
        std::fprintf(out, "\n");
        return;
    case 0x800D:
        if (!capiWalkParams(d, n, "wss", q)) return;
        std::fprintf(out, "        CCBS Call Linkage ID: 0x%x\n", capiWord(q[0]));
        numberField(out, "        Called Party Number (0x%lx): ", q[1], 0);
        numberField(out, "\n        Called Party Subaddress: (0x%lx): ", q[2], 0);
        std::fprintf(out, "\n");
        return;
    case 0x800E:
    case 0x800F:
    case 0x8010:
    case 0x8011: {
        // The four notifications differ in two points. 0x8011 has an erase reason as an extra
        // word, and 0x800E ends after the called party subaddress while the others add two
        // structures for the B party. That gives 8, 11 and 10 parameters, so q must have room for
        // at least 11.
        const char* fmt = fn == 0x800E ? "wwwsssss" : fn == 0x8011 ? "wwwwsssssss" : "wwwsssssss";
        if (!capiWalkParams(d, n, fmt, q)) return;
        std::fprintf(out, "        CCBS Recall Mode: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        CCBS Reference: 0x%x\n", capiWord(q[1]));
        // i points at the next unread parameter and absorbs the extra word of 0x8011. There the
        // erase reason is q[2], the CIP value q[3] and BC q[4]; for the other three the CIP value
        // is q[2] and BC q[3].
        int i = 2;
        if (fn == 0x8011) std::fprintf(out, "        CCBS Erase Reason: 0x%x\n", capiWord(q[i++]));
        std::fprintf(out, "        CIP Value: 0x%x\n", capiWord(q[i++]));
        // For 0x800E the format has just five structures, q[3] to q[7]. Asking for the B party
        // there would read q[8] and q[9], which the walk did not fill.
        ccbsCommon(out, q, i, fn != 0x800E);
        return;
    }
    case 0x8012:
        if (!capiWalkParams(d, n, "w", q)) return wrongFormat(out, 8, "w");
        std::fprintf(out, "        CCBS Reference: 0x%x\n", capiWord(q[0]));
        return;
    case 0x8013:
    case 0x8015:
        if (!capiWalkParams(d, n, "w", q)) return wrongFormat(out, 8, "w");
        std::fprintf(out, "        CCBS Call Linkage ID: 0x%x\n", capiWord(q[0]));
        return;
    case 0x8014: {
        // Longest format first again: the shorter one would accept the longer indication too, and
        // the called party number at its end would go unprinted.
        bool longer = capiWalkParams(d, n, "wdwwssss", q);
        if (!longer && !capiWalkParams(d, n, "wdwwsss", q)) return wrongFormat(out, 8, "wdwwsss");
        std::fprintf(out, "        Basic Service: 0x%x\n", capiWord(q[0]));
        std::fprintf(out, "        Number of Messages: 0x%lx\n", (unsigned long)capiDword(q[1]));
        std::fprintf(out, "        Message Status: 0x%x\n", capiWord(q[2]));
        std::fprintf(out, "        Message Reference: 0x%x\n", capiWord(q[3]));
        numberField(out, "        Controlling User Number: (0x%lx): ", q[4], 2);
        numberField(out, "\n        Controlling User Provided Number: (0x%lx): ", q[5], 2);
        quotedField(out, "\n        Time: (0x%lx): ", q[6]);
        if (longer) {
            const CapiParam& c = q[7];
            std::fprintf(out, "\n        Called Party Number (0x%lx): ", (unsigned long)c.length);
            if (c.length) {
                uint32_t i = 0;
                // The octets ahead of the digits are shown in hex up to and including the first
                // one with bit 7 set, which marks the last of them. For 01 81 31 32 the output is
                // 01 81 '12'. If no octet has bit 7 set, the loop stops at the length, the whole
                // field appears in hex and the quotes stay empty.
                while (i < c.length) {
                    std::fprintf(out, " %02x", c.ptr[i]);
                    if (c.ptr[i++] & 0x80) break;
                }
                std::fprintf(out, " '");
                // i carries on from the loop above, so no octet is printed twice or left out.
                for (; i < c.length; ++i) std::fputc(c.ptr[i], out);
                std::fprintf(out, "'");
            }
        }
        std::fprintf(out, "\n");
        return;
    }
    case 0x8016:
        if (!capiWalkParams(d, n, "d", q)) return wrongFormat(out, 8, "d");
        std::fprintf(out, "        Party Identifier: 0x%x\n", unsigned(capiDword(q[0])));
        return;
    case 0x8017:
        if (!capiWalkParams(d, n, "d", q)) return wrongFormat(out, 8, "d");
        std::fprintf(out, "        Notification Identifier: 0x%x\n", unsigned(capiDword(q[0])));
        return;
    default: return;
    }
}

// Prints a DTMF request in one of three depths: the function alone, the function with durations
// and digits, or that plus the characteristics. It starts with a newline because capiPrintFacility
// has left the parameter line open.
void dtmfRequest(const uint8_t* d, uint32_t n, FILE* out) {
    CapiParam q[kCapiMaxParams];
    // A request can be as short as its function word, for example to stop listening. If the full
    // layout does not fit, the word by itself is tried, and the wrong-format line appears only
    // when fewer than two bytes are there. The trailing r makes the optional characteristics
    // visible as a remainder.
    if (!capiWalkParams(d, n, "wwwsr", q)) {
        if (!capiWalkParams(d, n, "w", q)) return wrongFormat(out, 6, "wwws");
        std::fprintf(out, "\n      Function: %s\n", capiValueName(FacilityFunctionNames, capiWord(q[0])));
        return;
    }
    std::fprintf(out, "\n      Function: %s\n", capiValueName(FacilityFunctionNames, capiWord(q[0])));
    std::fprintf(out, "      Tone-Duration: %d ms\n", int(capiWord(q[1])));
    std::fprintf(out, "      Gap-Duration: %d ms\n", int(capiWord(q[2])));
    std::fprintf(out, "      DTMF-Digits (0x%lx): ", (unsigned long)q[3].length);
    capiPrintChars(q[3].ptr, q[3].length, out);
    std::fprintf(out, "\n");
    // Nothing behind the digits means the request has no characteristics structure, which is not
    // an error.
    if (!q[4].length) return;
    CapiParam s[kCapiMaxParams];
    // Two walks are needed because the selectivity word lies inside a structure: the first removes
    // the length prefix, the second reads the word. An empty structure is accepted and shown with
    // length 0.
    if (!capiWalkParams(q[4].ptr, q[4].length, "s", s)) return wrongFormat(out, 6, "s");
    std::fprintf(out, "      DTMF-Characteristics (0x%lx):\n", (unsigned long)s[0].length);
    if (!s[0].length) return;
    CapiParam w[kCapiMaxParams];
    if (!capiWalkParams(s[0].ptr, s[0].length, "w", w)) return wrongFormat(out, 6, "w");
    std::fprintf(out, "        DTMF Selectivity: %d\n", int(capiWord(w[0])));
}

} // namespace

// Reads the frame common to all supplementary service messages, a function word and a parameter
// structure, then leaves the inside to the routine for the message direction. The function name is
// looked up in one table for all directions, since the numbers do not overlap.
void capiPrintSuppServices(unsigned sub, const uint8_t* data, uint32_t length, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (!capiWalkParams(data, length, "ws", q)) return wrongFormat(out, 6, "ws");
    unsigned fn = capiWord(q[0]);
    std::fprintf(out, "\n      Function: %s\n", capiValueName(SuppServiceFunctionNames, fn));
    std::fprintf(out, "      Supplementary Service parameter (0x%lx):\n", (unsigned long)q[1].length);
    // An empty parameter stops here, so the direction routines can count on at least one byte and
    // no format error is printed for a service without parameters.
    if (!q[1].length) return;
    // The low four bits of sub hold the message direction; the upper bits are masked off
    // throughout these printers.
    switch (sub & 0x0F) {
    case CapiReq: suppReq(fn, q[1], out); break;
    case CapiConf: suppConf(fn, q[1], out); break;
    case CapiInd: suppInd(fn, q[1], out); break;
    case CapiResp:
        // Of the responses, just the one to the CCBS status notification has its parameter
        // decoded. Others show the header lines alone.
        if (fn == 0x800E) {
            CapiParam w[kCapiMaxParams];
            if (!capiWalkParams(q[1].ptr, q[1].length, "w", w)) return wrongFormat(out, 8, "w");
            std::fprintf(out, "        CCBS Status Report: 0x%x\n", capiWord(w[0]));
        }
        break;
    default: break;
    }
}

// A confirmation carries one count and is finished after it. A request has the count followed by
// entries of a called party number and a CIP mask. capiPrintFacility calls this for these two
// directions only, so what is not a confirmation is treated as a request.
void capiPrintPowerWakeup(unsigned sub, const uint8_t* data, uint32_t length, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (!capiWalkParams(data, length, "w", q)) return wrongFormat(out, 8, "w");
    if ((sub & 0x0F) == CapiConf) {
        std::fprintf(out, "\n      Accepted awake request parameters: %d\n", int(capiWord(q[0])));
        return;
    }
    std::fprintf(out, "\n      Number of awake request parameters: %d\n", int(capiWord(q[0])));
    // The walk above has proved that two bytes exist, so skipping the count cannot move past the
    // end and the subtraction cannot wrap.
    const uint8_t* p = data + 2;
    uint32_t left = length - 2;
    // Runs on the bytes left, not on the count printed above, so a count that disagrees with the
    // data cannot lead the loop out of the buffer. Each round takes at least the four bytes of the
    // mask, which guarantees an end.
    while (left) {
        CapiParam e[kCapiMaxParams];
        // The r at the end is the list behind this entry and becomes the start of the next round.
        // The message names just "sd", as that is the part an entry must supply.
        if (!capiWalkParams(p, left, "sdr", e)) return wrongFormat(out, 8, "sd");
        numberField(out, "        Called Party Number (0x%lx): ", e[0], 0);
        uint32_t mask = capiDword(e[1]);
        std::fprintf(out, "\n        CIP mask: 0x%lx ", (unsigned long)mask);
        // An empty mask has a meaning of its own, no incoming calls signalled, and would give no
        // bit names to print.
        if (mask == 0) {
            std::fprintf(out, "(signalling of incoming calls disabled)\n");
        } else {
            capiBitNames32(CapiCipMaskBits, mask, out);
            std::fprintf(out, "\n");
        }
        p = e[2].ptr;
        left = e[2].length;
    }
}

// Two generations of the message layout share the same function numbers and carry no version mark,
// so the parameter length n decides between them. The short layouts name one PLCI, the longer ones
// a list of participants. The matching bit or reason table must be chosen together with the
// layout, because the same bit means different things in each.
void capiPrintLineInterconnect(unsigned sub, const uint8_t* data, uint32_t length, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (!capiWalkParams(data, length, "ws", q)) return wrongFormat(out, 6, "ws");
    unsigned fn = capiWord(q[0]);
    std::fprintf(out, "\n      Function: %s\n", capiValueName(LiFunctionNames, fn));
    std::fprintf(out, "      Line Interconnect parameter (0x%lx):\n", (unsigned long)q[1].length);
    const uint8_t* d = q[1].ptr;
    uint32_t n = q[1].length;
    if (!n) return;
    CapiParam r[kCapiMaxParams];
    // Declared ahead of the switch because the cases share it, and C++ does not allow a jump to a
    // case label past an initialised variable in the same scope.
    EntryCursor c{};
    CapiParam entry;
    int more;
    switch (sub & 0x0F) {
    case CapiReq:
        // Eight bytes are a PLCI and a mask. A well-formed list request cannot have this length:
        // mask and list prefix make 5 bytes with no participant, and a participant adds its length
        // byte plus 8, giving 14 for one and 23 for two.
        if (fn == 1 && n == 8) {
            if (!capiWalkParams(d, n, "dd", r)) return wrongFormat(out, 8, "dd");
            std::fprintf(out, "        PLCI: 0x%08lx\n", (unsigned long)capiDword(r[0]));
            std::fprintf(out, "        Mask: 0x%08lx ", (unsigned long)capiDword(r[1]));
            capiBitNames32(LiMaskBits, capiDword(r[1]), out);
            std::fprintf(out, "\n");
        } else if (fn == 1) {
            if (!capiWalkParams(d, n, "ds", r)) return wrongFormat(out, 8, "ds");
            std::fprintf(out, "        Mask: 0x%08lx ", (unsigned long)capiDword(r[0]));
            capiBitNames32(LiMainMaskBits, capiDword(r[0]), out);
            std::fprintf(out, "\n");
            c = {r[1].ptr, r[1].length};
            // Two kinds of error are treated differently. An entry running past the list ends the
            // output, since the start of the next one is unknown. An entry that fits but is too
            // short for its two values is reported and skipped, because nextEntry has already
            // moved on.
            while ((more = nextEntry(c, entry)) != 0) {
                if (more < 0) return wrongFormat(out, 8, "s");
                CapiParam e[kCapiMaxParams];
                if (!capiWalkParams(entry.ptr, entry.length, "dd", e)) {
                    wrongFormat(out, 8, "dd");
                    continue;
                }
                std::fprintf(out, "          PLCI: 0x%08lx\n", (unsigned long)capiDword(e[0]));
                std::fprintf(out, "          Mask: 0x%08lx ", (unsigned long)capiDword(e[1]));
                capiBitNames32(LiParticipantMaskBits, capiDword(e[1]), out);
                std::fprintf(out, "\n");
            }
        } else if (fn == 2 && n == 4) {
            if (!capiWalkParams(d, n, "d", r)) return wrongFormat(out, 8, "d");
            std::fprintf(out, "        PLCI: 0x%08lx\n", (unsigned long)capiDword(r[0]));
        } else if (fn == 2) {
            if (!capiWalkParams(d, n, "s", r)) return wrongFormat(out, 8, "s");
            c = {r[0].ptr, r[0].length};
            while ((more = nextEntry(c, entry)) != 0) {
                if (more < 0) return wrongFormat(out, 8, "s");
                CapiParam e[kCapiMaxParams];
                if (!capiWalkParams(entry.ptr, entry.length, "d", e)) {
                    wrongFormat(out, 8, "d");
                    continue;
                }
                std::fprintf(out, "          PLCI: 0x%08lx\n", (unsigned long)capiDword(e[0]));
            }
        }
        return;
    case CapiConf:
        // Fourteen is the word and three double words of the short layout. The other layout has
        // five double words and needs 22 bytes.
        if (fn == 0 && n == 14) {
            if (!capiWalkParams(d, n, "wddd", r)) return wrongFormat(out, 8, "wddd");
            std::fprintf(out, "        Info: 0x%04x (%s)\n", capiWord(r[0]), capiValueName(CapiInfoNames, capiWord(r[0])));
            std::fprintf(out, "        Supported Services: 0x%08lx ", (unsigned long)capiDword(r[1]));
            capiBitNames32(LiServicesBits, capiDword(r[1]), out);
            // Going through int32_t keeps the sign whatever the width of long: 0xFFFFFFFF prints
            // as -1 and not as 4294967295.
            std::fprintf(out, "\n        Supported Interconnects: %ld\n", long(int32_t(capiDword(r[2]))));
            std::fprintf(out, "        Supported Branches: %ld\n", long(int32_t(capiDword(r[3]))));
        } else if (fn == 0) {
            if (!capiWalkParams(d, n, "wddddd", r)) return wrongFormat(out, 8, "wddddd");
            std::fprintf(out, "        Info: 0x%04x (%s)\n", capiWord(r[0]), capiValueName(CapiInfoNames, capiWord(r[0])));
            std::fprintf(out, "        Supported Services: 0x%08lx ", (unsigned long)capiDword(r[1]));
            capiBitNames32(LiServicesBits2, capiDword(r[1]), out);
            std::fprintf(out, "\n        Supported Interconnects (Ctlr.): %ld\n", long(int32_t(capiDword(r[2]))));
            std::fprintf(out, "        Supported Branches (Ctlr.): %ld\n", long(int32_t(capiDword(r[3]))));
            std::fprintf(out, "        Supported Interconnects (Total): %ld\n", long(int32_t(capiDword(r[4]))));
            std::fprintf(out, "        Supported Branches (Total): %ld\n", long(int32_t(capiDword(r[5]))));
        } else if ((fn == 1 || fn == 2) && n == 6) {
            // The short confirmation has the PLCI first and the info behind it, 6 bytes in all.
            // The list layout starts with an overall info word instead, followed by one PLCI and
            // info pair per participant, and takes 10 bytes for one participant.
            if (!capiWalkParams(d, n, "dw", r)) return wrongFormat(out, 8, "dw");
            std::fprintf(out, "        PLCI: 0x%08lx\n", (unsigned long)capiDword(r[0]));
            std::fprintf(out, "        Info: 0x%04x (%s)\n", capiWord(r[1]), capiValueName(CapiInfoNames, capiWord(r[1])));
        } else if (fn == 1 || fn == 2) {
            if (!capiWalkParams(d, n, "ws", r)) return wrongFormat(out, 8, "ws");
            std::fprintf(out, "        Info: 0x%04x (%s)\n", capiWord(r[0]), capiValueName(CapiInfoNames, capiWord(r[0])));
            c = {r[1].ptr, r[1].length};
            // Same rule as for the request lists: a bad length ends the walk, a short entry costs
            // one line.
            while ((more = nextEntry(c, entry)) != 0) {
                if (more < 0) return wrongFormat(out, 8, "s");
                CapiParam e[kCapiMaxParams];
                if (!capiWalkParams(entry.ptr, entry.length, "dw", e)) {
                    wrongFormat(out, 8, "dw");
                    continue;
                }
                std::fprintf(out, "          PLCI: 0x%08lx\n", (unsigned long)capiDword(e[0]));
                std::fprintf(out, "          Info: 0x%04x (%s)\n", capiWord(e[1]),
                             capiValueName(CapiInfoNames, capiWord(e[1])));
            }
        }
        return;
    case CapiInd:
        if (fn == 1) {
            if (!capiWalkParams(d, n, "d", r)) return wrongFormat(out, 8, "d");
            std::fprintf(out, "        PLCI: 0x%08lx\n", (unsigned long)capiDword(r[0]));
        } else if (fn == 2 && n == 2) {
            if (!capiWalkParams(d, n, "w", r)) return wrongFormat(out, 8, "w");
            std::fprintf(out, "        Reason: 0x%04x (%s)\n", capiWord(r[0]),
                         capiValueName(LiIndReasonNames, capiWord(r[0])));
        } else if (fn == 2) {
            if (!capiWalkParams(d, n, "dw", r)) return wrongFormat(out, 8, "dw");
            std::fprintf(out, "        PLCI: 0x%08lx\n", (unsigned long)capiDword(r[0]));
            std::fprintf(out, "        Reason: 0x%04x (%s)\n", capiWord(r[1]),
                         capiValueName(LiDisconnectReasonNames, capiWord(r[1])));
        }
        return;
    default: return;
    }
}

// The layout depends on direction and function together. Pairs without a branch, such as a disable
// request, show the two header lines and nothing of their parameter. Selectors 6 and 8 both lead
// here.
void capiPrintEchoCanceller(unsigned sub, const uint8_t* data, uint32_t length, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (!capiWalkParams(data, length, "ws", q)) return wrongFormat(out, 6, "ws");
    unsigned fn = capiWord(q[0]);
    unsigned kind = sub & 0x0F;
    // An indication has its own function numbers: 1 is the bypass indication there and an enable
    // in a request. The table has to follow the direction or the function would be misnamed.
    std::fprintf(out, "\n      Function: %s\n",
                 capiValueName(kind == CapiInd ? EchoIndFunctionNames : EchoFunctionNames, fn));
    std::fprintf(out, "      Echo Canceller parameter (0x%lx):\n", (unsigned long)q[1].length);
    if (!q[1].length) return;
    CapiParam r[kCapiMaxParams];
    const uint8_t* d = q[1].ptr;
    uint32_t n = q[1].length;
    if (kind == CapiReq && fn == 1) {
        if (!capiWalkParams(d, n, "www", r)) return wrongFormat(out, 8, "www");
        std::fprintf(out, "        Options: 0x%04x ", capiWord(r[0]));
        capiBitNames32(EchoOptionBits, capiWord(r[0]), out);
        std::fprintf(out, "\n        Tail Length: %d\n", int(capiWord(r[1])));
        std::fprintf(out, "        Pre-Delay Length: %d\n", int(capiWord(r[2])));
    } else if (kind == CapiConf && fn == 0) {
        if (!capiWalkParams(d, n, "wwww", r)) return wrongFormat(out, 8, "wwww");
        std::fprintf(out, "        Info: 0x%04x (%s)\n", capiWord(r[0]), capiValueName(CapiInfoNames, capiWord(r[0])));
        std::fprintf(out, "        Supported Options: 0x%04x ", capiWord(r[1]));
        capiBitNames32(EchoSupportedOptionBits, capiWord(r[1]), out);
        std::fprintf(out, "\n        Supported Tail Length: %d\n", int(capiWord(r[2])));
        std::fprintf(out, "        Supported Pre-Delay Length: %d\n", int(capiWord(r[3])));
    } else if (kind == CapiConf && (fn == 1 || fn == 2)) {
        if (!capiWalkParams(d, n, "w", r)) return wrongFormat(out, 8, "w");
        std::fprintf(out, "        Info: 0x%04x (%s)\n", capiWord(r[0]), capiValueName(CapiInfoNames, capiWord(r[0])));
    } else if (kind == CapiInd && fn == 1) {
        if (!capiWalkParams(d, n, "w", r)) return wrongFormat(out, 8, "w");
        std::fprintf(out, "        Info: 0x%04x (%s)\n", capiWord(r[0]), capiValueName(EchoBypassNames, capiWord(r[0])));
    }
}

// Requests and confirmations differ in the layout of RTP control and in which functions are
// decoded. Functions without a layout of their own are dumped in hex, so their bytes remain
// visible. The else branch stands for the confirmation, as capiPrintFacility passes no other
// direction.
void capiPrintVoip(unsigned sub, const uint8_t* data, uint32_t length, FILE* out) {
    CapiParam q[kCapiMaxParams];
    if (!capiWalkParams(data, length, "ws", q)) return wrongFormat(out, 6, "ws");
    unsigned fn = capiWord(q[0]);
    const CapiParam& par = q[1];
    CapiParam r[kCapiMaxParams];
    std::fprintf(out, "\n      Function: %s\n", capiValueName(VoipFunctionNames, fn));
    if ((sub & 0x0F) == CapiReq) {
        std::fprintf(out, "      VoIP request parameter (0x%lx):\n", (unsigned long)par.length);
        if (fn == 3) {
            if (!capiWalkParams(par.ptr, par.length, "b", r)) return wrongFormat(out, 8, "b");
            std::fprintf(out, "        Payload (%u): %s\n", capiByte(r[0]), capiValueName(VoicePayloadNames, capiByte(r[0])));
        } else if (fn == 5) {
            // The first byte selects the RTP control function and the structure behind it holds
            // that function's data. It takes a second walk to reach the mode byte inside.
            if (!capiWalkParams(par.ptr, par.length, "bs", r)) return wrongFormat(out, 8, "bs");
            unsigned rtpFn = capiByte(r[0]);
            std::fprintf(out, "        Function (%u): %s\n", rtpFn, capiValueName(RtpControlFunctionNames, rtpFn));
            if (rtpFn == 0 || rtpFn == 1) {
                CapiParam b[kCapiMaxParams];
                if (!capiWalkParams(r[1].ptr, r[1].length, "b", b)) return wrongFormat(out, 10, "b");
                // One byte holds both values. For 0x70 the reserved part is 0 and the mode is 7,
                // printed as 12.2 kBit/s. For 0xF0 the mode is 15, which reads as reserved in a
                // request and as no mode change in an indication.
                unsigned v = capiByte(b[0]);
                std::fprintf(out, "          Bits[3:0] (0x%02x): reserved\n", v & 0xF);
                std::fprintf(out, "          Bits[7:4] Codec mode (%d): %s\n", int(v >> 4),
                             capiValueName(rtpFn == 0 ? AmrRequestModeNames : AmrIndicationModeNames, v >> 4));
            }
        } else if (par.length) {
            printHexLine(par.ptr, par.length, out);
        }
    } else {
        std::fprintf(out, "      VoIP confirmation parameter (0x%lx):\n", (unsigned long)par.length);
        if (fn == 5) {
            if (!capiWalkParams(par.ptr, par.length, "wb", r)) return wrongFormat(out, 8, "wb");
            std::fprintf(out, "        Voice over IP info (0x%04x): %s\n", capiWord(r[0]),
                         capiValueName(CapiInfoNames, capiWord(r[0])));
            std::fprintf(out, "        RTP control function (%u): %s\n", capiByte(r[1]),
                         capiValueName(RtpControlFunctionNames, capiByte(r[1])));
        } else if (par.length) {
            printHexLine(par.ptr, par.length, out);
        }
    }
}

// Entry point for facility messages. The label line is left open on purpose: a decoding printer
// begins with a newline and goes on below, while a hex dump continues on the same line. Inside the
// switch a return means the parameter has been dealt with, and a break sends it to the dump at the
// end.
void capiPrintFacility(unsigned sub, const CapiParam* p, FILE* out) {
    unsigned kind = sub & 0x0F;
    unsigned selector;
    const CapiParam* par;
    // A confirmation has an info word ahead of the selector, so selector and parameter each sit
    // one place further back in p than in the other directions.
    if (kind == CapiConf) {
        std::fprintf(out, "    Info: %s\n", capiValueName(CapiInfoNames, capiWord(p[1])));
        selector = capiWord(p[2]);
        par = &p[3];
    } else {
        selector = capiWord(p[1]);
        par = &p[2];
    }
    std::fprintf(out, "    Facility selector: 0x%x %s\n", selector, capiValueName(FacilitySelectorNames, selector));
    std::fprintf(out, "    Facility parameter (0x%lx): ", (unsigned long)par->length);
    const uint8_t* d = par->ptr;
    uint32_t n = par->length;
    // Without parameter bytes there is nothing to decode. The open line is ended here, and the
    // printers below can rely on n being at least 1.
    if (!n) {
        std::fprintf(out, "\n");
        return;
    }
    CapiParam q[kCapiMaxParams];
    switch (selector) {
    case 0:
        if (kind == CapiInd) {
            std::fprintf(out, "\n      Handset digits: ");
            capiPrintChars(d, n, out);
            std::fprintf(out, "\n");
            return;
        }
        break;
    case 1:
        if (kind == CapiReq) return dtmfRequest(d, n, out);
        if (kind == CapiConf) {
            if (!capiWalkParams(d, n, "w", q)) return wrongFormat(out, 6, "w");
            std::fprintf(out, "\n      DTMF information: %s\n", capiValueName(DtmfInfoNames, capiWord(q[0])));
            return;
        }
        if (kind == CapiInd) {
            std::fprintf(out, "\n      DTMF digits: ");
            capiPrintChars(d, n, out);
            std::fprintf(out, "\n");
            return;
        }
        break;
    case 2:
        if (kind == CapiReq) {
            if (!capiWalkParams(d, n, "w", q)) return wrongFormat(out, 6, "w");
            std::fprintf(out, "\n      Function: %s\n", capiValueName(FacilityFunctionNames, capiWord(q[0])));
            return;
        }
        if (kind == CapiConf) {
            if (!capiWalkParams(d, n, "wwwwdddd", q)) return wrongFormat(out, 6, "wwwwdddd");
            std::fprintf(out, "\n      V.42bis info: 0x%x\n", capiWord(q[0]));
            std::fprintf(out, "      Compression mode: 0x%x\n", capiWord(q[1]));
            std::fprintf(out, "      Code words: 0x%x\n", capiWord(q[2]));
            std::fprintf(out, "      Max string length: 0x%x\n", capiWord(q[3]));
            std::fprintf(out, "      Tx total: 0x%lx\n", (unsigned long)capiDword(q[4]));
            std::fprintf(out, "      Tx compressed: 0x%lx\n", (unsigned long)capiDword(q[5]));
            std::fprintf(out, "      Rx total: 0x%lx\n", (unsigned long)capiDword(q[6]));
            std::fprintf(out, "      Rx uncompressed: 0x%lx\n", (unsigned long)capiDword(q[7]));
            return;
        }
        break;
    // Passes all four directions on, responses included, because the response to a CCBS status
    // notification has a parameter worth decoding.
    case 3: return capiPrintSuppServices(sub, d, n, out);
    case 4:
        if (kind == CapiReq || kind == CapiConf) return capiPrintPowerWakeup(sub, d, n, out);
        break;
    case 5:
        // Responses have no layout in the line interconnect printer, so they go to the dump
        // instead of showing up as an undecoded function.
        if (kind != CapiResp) return capiPrintLineInterconnect(sub, d, n, out);
        break;
    case 6:
    case 8:
        if (kind != CapiResp) return capiPrintEchoCanceller(sub, d, n, out);
        break;
    case 0xFE:
        if (kind == CapiReq || kind == CapiConf) return capiPrintVoip(sub, d, n, out);
        break;
    default: break;
    }
    // Reached for selectors without a printer and for directions that a selector does not decode,
    // so that their parameter bytes are still shown.
    printHexLine(d, n, out);
}

// Splits a block of elements made of an id, a length byte and a value, and returns how many were
// passed to the callback. An id of 0 or one with bit 7 set is a single byte without length. The
// callback gets a pointer to the id, and the length it gets includes the header. Example: 01 01 05
// 00 gives id 1 with 3 bytes, then id 0 with 1 byte, and returns 2.
int capiWalkElements(const uint8_t* data, uint32_t length, CapiElementCallback callback, void* context) {
    int count = 0;
    uint32_t pos = 0;
    while (pos < length) {
        unsigned id = data[pos];
        bool oneByte = (id & 0x80) || id == 0;
        // An id that needs a length byte but is the last byte of the block is also passed on with
        // a length of 1, since reading its length would go past the end. In that case oneByte
        // stays false, so a callback can tell the two apart.
        uint32_t n = oneByte || pos + 1 >= length ? 1 : uint32_t(data[pos + 1]) + 2;
        // An element running past the structure is cut there and ends the walk.
        if (n > length - pos) n = length - pos;
        callback(context, id, data + pos, n, oneByte);
        ++count;
        // n is at least 1 and never more than what is left, so the walk always moves forward and
        // pos stops exactly at length.
        pos += n;
    }
    return count;
}

// Callback for capiWalkElements; context must point to a CapiMgmtContext, which supplies the
// output and the indent. The value starts at e + 2 behind id and length byte. The name is padded
// to 50 characters so that the colons line up.
void capiPrintMgmtElement(void* context, unsigned id, const uint8_t* e, uint32_t length, bool) {
    const CapiMgmtContext& c = *static_cast<const CapiMgmtContext*>(context);
    std::fprintf(c.out, "%s%-50s: ", c.indent, capiValueName(MgmtInfoElementNames, id));
    // Two header bytes and at least one value byte are needed before e[2] may be read. Single-byte
    // elements and elements with an empty value end here.
    if (length < 3) {
        std::fprintf(c.out, "%s--> wrong i.e. format!\n", c.indent);
        return;
    }
    switch (id) {
    case 1: std::fprintf(c.out, "%d\n", int(e[2])); return;
    case 2: std::fprintf(c.out, "%s\n", e[2] ? "Yes" : "No"); return;
    case 3:
        // Six is the two header bytes plus a 32-bit value. The length passed in is already cut to
        // the structure, so this check also covers an element that claims more bytes than it has.
        // The cast to void lets the print call stand in a return of a void function.
        if (length >= 6) return (void)std::fprintf(c.out, "%d\n", int(int32_t(capiRd32(e + 2))));
        break;
    case 4:
        if (length >= 4) return (void)std::fprintf(c.out, "%d\n", int(capiRd16(e + 2)));
        break;
    case 5:
        if (length >= 6) return (void)std::fprintf(c.out, "0x%08x\n", unsigned(capiRd32(e + 2)));
        break;
    default: break;
    }
    // Other ids, and values shorter than their type: the bytes as they are.
    capiPrintHex(e + 2, length - 2, c.out);
    std::fprintf(c.out, "\n");
}

// Prints the manufacturer id and then the body, which starts with a command word. Confirmations
// also feed the PLCI bookkeeping, so this printer has an effect beyond its output and should see
// messages in the order they were sent.
void capiPrintManufacturer(unsigned sub, const CapiParam* p, FILE* out) {
    unsigned kind = sub & 0x0F;
    uint32_t id = capiDword(p[0]);
    const CapiParam& rest = p[2];
    std::fprintf(out, "    Manu ID: 0x%08lx\n", (unsigned long)capiDword(p[1]));
    if (kind == CapiConf) {
        // Only Assign PLCI hands out a PLCI; the confirmation of any other
        // command names a PLCI that is in use already (or a controller).
        bool assign = rest.length >= 2 && capiRd16(rest.ptr) == 1;
        // A confirmation too short to hold a command is treated like an Assign PLCI as far as the
        // id is concerned. For a known other command the call is skipped.
        if (rest.length < 2 || assign) plciAssign(id);
        // A refused Assign PLCI comes back with only its controller.
        if (assign) plciDropPending(id);
        // Command and info take two bytes each, so fewer than four cannot be decoded and just the
        // manufacturer id is shown.
        if (rest.length > 3) {
            unsigned cmd = capiRd16(rest.ptr), info = capiRd16(rest.ptr + 2);
            std::fprintf(out, "    Info(0x%02x):\n", unsigned(rest.length));
            std::fprintf(out, "      Command: 0x%04x %s\n", cmd, capiValueName(ManufacturerCommandNames, cmd));
            std::fprintf(out, "         Info: 0x%04x %s\n", info, capiValueName(CapiInfoNames, info));
            CapiParam q[kCapiMaxParams];
            // The management answer follows the two words directly: a function byte and a
            // structure. If these do not fit, the command and info lines stand alone.
            if (cmd == 0x12 && capiWalkParams(rest.ptr + 4, rest.length - 4, "bs", q)) {
                unsigned fn = capiByte(q[0]);
                std::fprintf(out, "        command: 0x%04x %s\n", fn, capiValueName(MgmtInfoFunctionNames, fn));
                if (fn == 1) {
                    // The identify answer is a single byte with the number of controllers, so
                    // another length is reported as a format error.
                    if (q[1].length == 1)
                        std::fprintf(out, "       Controllers: %d\n", int(q[1].ptr[0]));
                    else
                        std::fprintf(out, "       --> wrong format! (expected b)\n");
                } else if (fn == 2) {
                    std::fprintf(out, "        info   :\n");
                    CapiParam s[kCapiMaxParams];
                    // The read answer has two structures. The first is a flat element list for the
                    // adapter itself, and the second holds one structure per XDI adapter, each
                    // with an element list of its own.
                    if (!capiWalkParams(q[1].ptr, q[1].length, "ss", s)) {
                        wrongFormat(out, 6, "ss");
                    } else {
                        CapiMgmtContext adapterCtx{"         ", out};
                        capiWalkElements(s[0].ptr, s[0].length, capiPrintMgmtElement, &adapterCtx);
                        const uint8_t* x = s[1].ptr;
                        uint32_t left = s[1].length;
                        CapiMgmtContext xdiCtx{"           ", out};
                        while (left) {
                            CapiParam e[kCapiMaxParams];
                            // On an entry that does not fit, x has not moved, so the loop must be
                            // left; going round again would fail on the same bytes.
                            if (!capiWalkParams(x, left, "sr", e)) {
                                wrongFormat(out, 9, "s");
                                break;
                            }
                            std::fprintf(out, "      XDI adapter:\n");
                            capiWalkElements(e[0].ptr, e[0].length, capiPrintMgmtElement, &xdiCtx);
                            x = e[1].ptr;
                            left = e[1].length;
                        }
                    }
                }
            }
        }
    } else if (kind == CapiReq && rest.length > 1) {
        unsigned cmd = capiRd16(rest.ptr);
        const uint8_t* behind = rest.ptr + 2;
        // The branch condition guarantees the two bytes of the command, so this cannot wrap. It
        // may be 0 when the request is a bare command.
        uint32_t left = rest.length - 2;
        std::fprintf(out, "    Info(0x%02x):\n", unsigned(rest.length));
        std::fprintf(out, "      Command: 0x%04x %s\n", cmd, capiValueName(ManufacturerCommandNames, cmd));
        CapiParam q[kCapiMaxParams];
        if (cmd == 1 && left >= 2) {
            CapiParam a[kCapiMaxParams];
            // Assign PLCI wraps its fields in one more structure. The outer walk removes that
            // wrapper and the inner one reads hardware resource, channel, usage and the B protocol
            // structure; the two messages name the layer that failed.
            if (!capiWalkParams(behind, left, "s", q)) {
                wrongFormat(out, 6, "s");
            } else if (!capiWalkParams(q[0].ptr, q[0].length, "wbbs", a)) {
                wrongFormat(out, 6, "wbbs");
            } else {
                unsigned hw = capiWord(a[0]), usage = capiByte(a[2]);
                std::fprintf(out, "      Hardware resource: %d %s\n", int(hw), capiValueName(HardwareResourceNames, hw));
                std::fprintf(out, "      B-channel ID: %d\n", int(capiByte(a[1])));
                std::fprintf(out, "      Usage: %d %s\n", int(usage), capiValueName(UsageNames, usage));
                // Passes the id of this message together with kBProtocolRecord, where the CCBS
                // call passes 0 and leaves the flag out.
                capiPrintBProtocol(a[3].ptr, a[3].length, out, id, kBProtocolRecord | kBProtocolIndent);
            }
        } else if (cmd == 0x12) {
            // In a request one more byte stands between command and function, so the walk starts
            // at behind + 1. The test for left comes first, since left - 1 would wrap to a huge
            // length when nothing follows the command. The hex dumps below start at behind and
            // thus include that byte.
            bool fits = left >= 1 && capiWalkParams(behind + 1, left - 1, "bs", q);
            if (fits) {
                unsigned fn = capiByte(q[0]);
                std::fprintf(out, "        command: 0x%04x %s\n", fn, capiValueName(MgmtInfoFunctionNames, fn));
                if (fn == 1 || fn == 2) {
                    std::fprintf(out, "        info   : ");
                    capiPrintChars(q[1].ptr, q[1].length, out);
                } else {
                    capiPrintHex(behind, left, out);
                }
            } else {
                wrongFormat(out, 6, "bs");
                capiPrintHex(behind, left, out);
            }
        } else {
            // Also taken by an Assign PLCI request with fewer than two bytes behind its command.
            capiPrintHex(behind, left, out);
        }
    } else if (rest.length) {
        // Indications, responses and requests too short for a command land here and are shown
        // undecoded.
        std::fprintf(out, "    Manufacturer specific (0x%lx): ", (unsigned long)rest.length);
        capiPrintHex(rest.ptr, rest.length, out);
    }
    // Ends the line that a dump or character print leaves open. After output that already ended
    // its line, this adds an empty line.
    std::fprintf(out, "\n");
}
