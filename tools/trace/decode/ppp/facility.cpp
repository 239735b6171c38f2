// Supplementary-service facilities: the Facility element's protocol profile,
// its ASN.1 BER contents parsed into a table of elements, and the remote
// operations components (Invoke, ReturnResult, ReturnError, Reject) printed
// with invoke IDs, operation values and names, reject problems, advice-of-
// charge amounts and a generic dump of everything else. Every length is
// checked against the element before it is read.
#include "tools/trace/decode/ppp/facility.h"
#include "tools/trace/decoders.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zorvath::fac {

namespace {

// ------------------------------------------------------------------ tables

const char* const kUniversal[31] = {"unknown",
                                    "Boolean",
                                    "Integer",
                                    "BitString",
                                    "OctetString",
                                    "Null",
                                    "ObjectIdentifier",
                                    "ObjectDescriptor",
                                    "External",
                                    "Real",
                                    "Enumerated",
                                    "reserved",
                                    "reserved",
                                    "reserved",
                                    "reserved",
                                    "reserved",
                                    "Sequence",
                                    "Set",
                                    "CharStringNumeric",
                                    "CharStringPrintable",
                                    "CharStringT61",
                                    "CharStringVideotex",
                                    "CharStringIA5",
                                    "TimeUTC",
                                    "TimeGeneralized",
                                    "CharStringGraphic",
                                    "CharStringISO646",
                                    "CharStringGeneral",
                                    "CharStringUniversalType",
                                    "CharStringBMPType",
                                    "reserved"};

// Indexed by the value octet of an 8B element; printComponent checks that it is below 3 first.
const char* const kInterpretation[] = {"discardAnyUnrecognisedPdu", "clearCallIfAnyInvokePduNotRecognised",
                                       "rejectAnyUnrecognisedPdu"};
// Indexed by the entity octet, which facNfe accepts only as 0 or 1.
const char* const kEntity[] = {"endPINX", "anyTypeOfPINX"};
// This table and the three after it are indexed by the problem octet of a Reject. printReject
// picks the table by the tag, 0x80 to 0x83, and repeats the table sizes as plain numbers, so a new
// entry needs its limit raised there as well.
const char* const kGeneralProblem[] = {"unrecognisedAPDU", "mistypedAPDU", "badlyStructuredAPDU"};
const char* const kInvokeProblem[] = {"duplicateInvokation",      "unrecognisedOperation",
                                      "mistypedArgument",         "resourceLimitation",
                                      "initiatorReleasing",       "inrecognisedLinkedIdentifier",
                                      "linkedResponseUnexpected", "unexpectedChildOperation"};
const char* const kResultProblem[] = {"unrecognisedInvocation", "resultResponseUnexpected", "mistypedResult"};
const char* const kErrorProblem[] = {"unrecognisedInvocation", "errorResponseUnexpected", "unrecognisedError",
                                     "unexpectedError", "mistypedParameter"};
// Indexed by the multiplier octet 0 to 6; facCurrency rejects larger values before it gets here.
const char* const kMultiplier[] = {"oneThousandth", "oneHundredth", "oneTenth", "one",
                                   "ten",           "hundred",      "thousand"};

// Indexed directly by the operation value, so the position of an entry is its meaning: gaps are
// filled with "reserved", and inserting or removing a line would rename the operations behind it.
// facOperationText repeats the last index, 106, as its limit.
const char* const kQsigOps[107] = {"QSIGcallingName",
                                   "QSIGcalledName",
                                   "QSIGconnectedName",
                                   "QSIGbusyName",
                                   "QSIGpathReplacePropose",
                                   "QSIGpathReplaceSetup",
                                   "QSIGpathReplaceRetain",
                                   "QSIGcallTransferIdentify",
                                   "QSIGcallTransferAbandon",
                                   "QSIGcallTransferInitiate",
                                   "QSIGcallTransferSetup",
                                   "QSIGcallTransferActive",
                                   "QSIGcallTransferComplete",
                                   "QSIGcallTransferUpdate",
                                   "QSIGsubaddressTransfer",
                                   "QSIGactivateDiversionQ",
                                   "QSIGdeactivateDiversionQ",
                                   "QSIGinterrogateDiversionQ",
                                   "QSIGcheckRestriction",
                                   "QSIGcallRerouteing",
                                   "QSIGdivertingLegInformation1",
                                   "QSIGdivertingLegInformation2",
                                   "QSIGdivertingLegInformation3",
                                   "QSIGcfnrDivertedLegFailed",
                                   "reserved",
                                   "reserved",
                                   "reserved",
                                   "QSIGccnrRequest",
                                   "QSIGccCancel",
                                   "QSIGccExecPossible",
                                   "QSIGccPathReserve",
                                   "QSIGccRingout",
                                   "QSIGccSuspend",
                                   "QSIGccResume",
                                   "QSIGcallOfferRequest",
                                   "QSIGdoNotDisturbActivateQ",
                                   "QSIGdoNotDisturbDeactivateQ",
                                   "QSIGdoNotDisturbInterrogateQ",
                                   "QSIGdoNotDisturbOverrideQ",
                                   "QSIGdoNotDisturbOvrExecuteQ",
                                   "QSIGccbsRequest",
                                   "QSIGpathRetain",
                                   "QSIGserviceAvailable",
                                   "QSIGcallIntrusionRequest",
                                   "QSIGcallIntrusionGetCIPL",
                                   "QSIGcallIntrusionIsolate",
                                   "QSIGcallIntrusionForcedRelease",
                                   "QSIGcallIntrusionWOBRequest",
                                   "QSIGcallIntrusionCompleted",
                                   "QSIGcfbOverride",
                                   "QSIGlocUpdate",
                                   "QSIGlocDelete",
                                   "QSIGlocDeReg",
                                   "QSIGpisnEnquiry",
                                   "QSIGctmiEnquiry",
                                   "QSIGctmiDivert",
                                   "QSIGctmiInform",
                                   "QSIGrecallAlerting",
                                   "QSIGrecallAnswered",
                                   "QSIGchargeRequest",
                                   "QSIGgetFinalCharge",
                                   "QSIGaocFinal",
                                   "QSIGaocInterim",
                                   "QSIGaocRate",
                                   "QSIGaocComplete",
                                   "QSIGaocDivChargeReq",
                                   "QSIGcintLegInformation1",
                                   "QSIGcintLegInformation2",
                                   "QSIGcintCondition",
                                   "QSIGcintDisable",
                                   "QSIGcintEnable",
                                   "QSIGwtmoCall",
                                   "QSIGauthWtmUser",
                                   "QSIGgetWtatParam",
                                   "QSIGwtatParamEnq",
                                   "QSIGgetWtanParam",
                                   "QSIGwtanParamEnq",
                                   "QSIGtransferAuthParam",
                                   "QSIGsynchronizationRequest",
                                   "QSIGsynchronizationInfo",
                                   "QSIGmwiActivate",
                                   "QSIGmwiDeactivate",
                                   "QSIGmwiInterrogate",
                                   "reserved",
                                   "QSIGcmnRequest",
                                   "QSIGcmnInform",
                                   "QSIGpathReplaceInvite",
                                   "QSIGcallInterruptionRequest",
                                   "QSIGcallProtectionRequest",
                                   "QSIGpumRegistr",
                                   "QSIGpumDelReg",
                                   "QSIGpumDe-reg",
                                   "QSIGpumInterrog",
                                   "QSIGpumiEnquiry",
                                   "QSIGpumiDivert",
                                   "QSIGpumiInform",
                                   "QSIGpumoCall",
                                   "QSIGgetRRCInf",
                                   "QSIGlocInfoCheck",
                                   "QSIGssctInitiate",
                                   "QSIGssctSetup",
                                   "QSIGssctPostDial",
                                   "QSIGssctDigitInfo",
                                   "QSIGdisplay",
                                   "QSIGkeypad",
                                   "QSIGcallIdentificationAssign",
                                   "QSIGcallIdentificationUpdate"};

// Pairs an operation value with its text, for namespaces whose values are too sparse for a
// directly indexed table.
struct OpName {
    int key;
    const char* name;
};
// Both ends belong to the range.
struct OpRange {
    int first, last;
};
// The ranges decide whether a value is accepted at all, the names only supply its text. A value
// inside a range without a name is therefore shown as a number, and a name outside the ranges
// would never be found.
struct OpTable {
    const OpRange* ranges;
    int rangeCount;
    const OpName* names;
    int nameCount;
};

constexpr OpName kEtsiOps[] = {{1, "ETSIuserUserService"},
                               {2, "ETSIcUGCall"},
                               {3, "ETSImCIDRequest"},
                               {4, "ETSIbegin3PTY"},
                               {5, "ETSIend3PTY"},
                               {6, "ETSIectExecute"},
                               {7, "ETSIactivationDiversion"},
                               {8, "ETSIdeactivationDiversion"},
                               {9, "ETSIactivationStatusNotificationDiv"},
                               {10, "ETSIdeactivationStatusNotificationDiv"},
                               {11, "ETSIinterrogationDiversion"},
                               {12, "ETSIdiversionInformation"},
                               {13, "ETSIcallDeflection"},
                               {14, "ETSIcallRerouteing"},
                               {15, "ETSIdivertingLegInformation2"},
                               {17, "ETSIinterrogateServedUserNumbers"},
                               {18, "ETSIdivertingLegInformation1"},
                               {19, "ETSIdivertingLegInformation3"},
                               {20, "ETSIexplicitReservationCreationControl"},
                               {21, "ETSIexplicitReservationManagement"},
                               {22, "ETSIexplicitReservationCancel"},
                               {24, "ETSImLPPLFBquery"},
                               {25, "ETSImLPPCallrequest"},
                               {26, "ETSImLPPCallpreemption"},
                               {30, "ETSIchargingRequest"},
                               {31, "ETSIaOCSCurrency"},
                               {32, "ETSIaOCSSpecialArr"},
                               {33, "ETSIaOCDCurrency"},
                               {34, "ETSIaOCDChargingUnit"},
                               {35, "ETSIaOCECurrency"},
                               {36, "ETSIaOCEChargingUnit"},
                               {40, "ETSIbeginCONF"},
                               {41, "ETSIaddCONF"},
                               {42, "ETSIsplitCONF"},
                               {43, "ETSIdropCONF"},
                               {44, "ETSIisolateCONF"},
                               {45, "ETSIreattachCONF"},
                               {46, "ETSIpartyDISC"}};
// Value 16 lies in this range but has no name above, so its text is "16"; value 47 is outside and
// gets no text.
constexpr OpRange kEtsiRanges[] = {{0, 46}};
constexpr OpName kMwiOps[] = {{1, "ETSImWIActivate"}, {2, "ETSImWIDeactivate"}, {3, "ETSImWIIndicate"}};
constexpr OpRange kMwiRanges[] = {{0, 3}};
// A range without names: 0 is accepted and shown as a number, other values are refused.
constexpr OpRange kCornetRanges[] = {{0, 0}};
constexpr OpName kAlcatelOps[] = {{1, "ALCATELclassmarks"},
                                  {15, "ALCATELdivertingLegInformation2"},
                                  {18, "ALCATELterminateCall"},
                                  {25, "ALCATELminimes"},
                                  {105, "ALCATELtransfert"},
                                  {112, "ALCATELchargingInfo"},
                                  {7021, "ALCATELKeypad"},
                                  {7022, "ALCATELcompression"},
                                  {7023, "ALCATELstationInfo"},
                                  {7042, "ALCATELvmsNotify"},
                                  {7045, "ALCATELvmsRedistribution"},
                                  {7069, "ALCATELdivertionLegInfoCSTA"}};
// Several ranges leave holes between them: 7049 is accepted as a bare number, 7050 is refused, and
// 7069 is accepted and named.
constexpr OpRange kAlcatelRanges[] = {{0, 25}, {100, 120}, {7020, 7049}, {7060, 7069}};
constexpr OpName kCcbsOps[] = {{1, "ETSIcallInfoRetain"},   {2, "ETSIcCBSRequest"},
                               {3, "ETSIcCBSDeactivate"},   {4, "ETSIcCBSInterrogate"},
                               {5, "ETSIcCBSErase"},        {6, "ETSIcCBSRemoteUserFree"},
                               {7, "ETSIcCBSCall"},         {8, "ETSIcCBSStatusRequest"},
                               {9, "ETSIcCBSBFree"},        {10, "ETSIeraseCallLinkageID"},
                               {11, "ETSIcCBSStopAlerting"}};
constexpr OpRange kCcbsRanges[] = {{0, 11}};
constexpr OpName kUsOps[] = {{1, "USMWI"},
                             {4, "USInformationFollowing"},
                             {8, "USEnhancedExplicitEctExecute"},
                             {9, "USDCIRequest"},
                             {10, "USSetCallTag"}};
constexpr OpRange kUsOpsRanges[] = {{0, 10}};
constexpr OpName kUsErrors[] = {{1, "DCINotAssignedByNetwork"},
                                {4, "Missingcustomerrecord"},
                                {7, "Taskrefused"},
                                {14, "UnassingedDN"},
                                {16, "NotificationunavailtodestDN"},
                                {17, "MSRIDdidnotmatchuserprofile"},
                                {101, "Invalidargument"},
                                {103, "Timerexpired"},
                                {104, "Unauthorizedrequest"},
                                {105, "Parameternotsupported"}};
constexpr OpRange kUsErrorRanges[] = {{0, 17}, {100, 105}};
constexpr OpName kUsNotes[] = {{1, "TransferredCallClearing"}};
constexpr OpRange kUsNoteRanges[] = {{0, 1}};
constexpr OpName kTbctOps[] = {{2, "Transfers2"}, {3, "Transfers3"}};
constexpr OpRange kTbctRanges[] = {{0, 3}};
constexpr OpName kEctOps[] = {{1, "ETSIexplicitEctExecute"}, {2, "ETSIrequestSubaddress"},
                              {3, "ETSIsubaddressTransfer"}, {4, "ETSIectLinkIdRequest"},
                              {5, "ETSIectInform"},          {6, "ETSIectLoopTest"}};
constexpr OpRange kEctRanges[] = {{0, 6}};
constexpr OpName kCcnrOps[] = {{1, "ETSIcCNRRequest"}, {2, "ETSIcCNRInterrogate"}};
constexpr OpRange kCcnrRanges[] = {{0, 2}};

// Takes both counts from the array types, so a table can grow without a separate count to keep in
// step.
template <size_t R, size_t N> constexpr OpTable table(const OpRange (&r)[R], const OpName (&n)[N]) {
    return OpTable{r, int(R), n, int(N)};
}
// For a namespace that has accepted values but no names; the name search then runs over zero
// entries.
template <size_t R> constexpr OpTable table(const OpRange (&r)[R]) {
    return OpTable{r, int(R), nullptr, 0};
}

// Index = namespace.
const OpTable kOpTables[15] = {
    OpTable{nullptr, 0, nullptr, 0}, // QSIG: kQsigOps
    table(kEtsiRanges, kEtsiOps),
    table(kMwiRanges, kMwiOps),
    table(kCornetRanges),
    table(kAlcatelRanges, kAlcatelOps),
    table(kCcbsRanges, kCcbsOps),
    table(kUsOpsRanges, kUsOps),
    table(kUsErrorRanges, kUsErrors),
    table(kUsNoteRanges, kUsNotes),
    table(kTbctRanges, kTbctOps),
    OpTable{nullptr, 0, nullptr, 0}, // NORTEL: no table
    table(kEctRanges, kEctOps),
    table(kCcnrRanges, kCcnrOps),
    OpTable{nullptr, 0, nullptr, 0}, // INTERCOM: no table
    OpTable{nullptr, 0, nullptr, 0}, // ERICSSON: no table
};

} // namespace

// Finds the text for a value in a namespace. False means the value is not accepted there, and text
// is then left as it was. Namespace 5 with value 2, for example, gives "ETSIcCBSRequest".
bool facOperationText(int ns, int value, std::string& text) {
    // Namespace 0 has dense values and its own array; its entry in kOpTables is empty and is not
    // consulted.
    if (ns == 0) {
        if (value < 0 || value > 106) return false;
        text = kQsigOps[value];
        return true;
    }
    // Keeps the index inside the 15 entries of kOpTables.
    if (ns < 0 || ns >= 15) return false;
    const OpTable& t = kOpTables[ns];
    bool inRange = false;
    for (int i = 0; i < t.rangeCount; ++i)
        if (value >= t.ranges[i].first && value <= t.ranges[i].last) inRange = true;
    // The namespaces with an empty table have no ranges, so their values end here.
    if (!inRange) return false;
    for (int i = 0; i < t.nameCount; ++i)
        if (t.names[i].key == value) {
            text = t.names[i].name;
            return true;
        }
    // Accepted but nameless: the number itself becomes the text, and the caller prints it twice,
    // as in "OP 16 (16)".
    text = std::to_string(value);
    return true;
}

// ------------------------------------------------------------------- parse

namespace {

// Result of reading one tag and length. The default state is invalid, so an early return from
// facHeader reports failure; contentLength stays 0 for the indefinite form, whose size is found
// later by facParse.
struct Header {
    bool valid = false;
    bool indefinite = false;
    uint8_t headerLength = 0;
    uint32_t contentLength = 0;
};

// `facHeader`: one-octet tag, then the length in short, long (1 to 4 octets)
// or indefinite form. Length octets past the end make the header invalid.
Header facHeader(const uint8_t* p, int pos, int end) {
    Header h;
    // A tag needs at least one length octet behind it, so a lone last octet is no element.
    if (pos + 1 >= end) return h;
    const uint8_t l = p[pos + 1];
    // Short form: the octet is the length itself, 0 to 127.
    if (l < 0x80) {
        h.headerLength = 2;
        h.contentLength = l;
    } else if (l == 0x80) {
        h.headerLength = 2;
        h.indefinite = true;
    } else if (l <= 0x84) {
        // The low bits count the length octets that follow, most significant first. For 82 01 05,
        // k is 2, the length is 0x0105 = 261 and the header takes 4 octets. More than four octets
        // would not fit the 32-bit length and end in the last branch.
        const int k = l - 0x80;
        if (pos + 2 + k > end) return h;
        uint32_t v = 0;
        for (int i = 0; i < k; ++i)
            v = v << 8 | p[pos + 2 + i];
        h.headerLength = uint8_t(2 + k);
        h.contentLength = v;
    } else {
        return h;
    }
    // Says only that the header itself is complete. Whether the contents fit before the end is
    // left to facParse.
    h.valid = true;
    return h;
}

} // namespace

// Walks the octets once and writes one row per element, parents before their children, without
// recursion. Returns 0 when the input fits exactly, 2 when a broken tail was dropped and the
// earlier top-level elements remain usable, 1 when the table ran full within the first top-level
// element, and 255 for other errors. After 1 or 255 the rows are not meant for printing.
int facParse(const uint8_t* p, int end, FacTable& t) {
    // A row with a null tag marks the end of the table for the printer, so rows of an earlier
    // parse have to go first.
    for (auto& r : t.rows)
        r = facElement{};
    // The parent and depth that the next row will get. They change only when an element is entered
    // or closed.
    int pos = 0, parent = kTopLevel, depth = 0, used = 0;

    // Ends the parse at an error inside an element. The last top-level element is taken as the
    // broken one and removed with its descendants: if rows 0 and 3 have depth 0 and row 4 fails,
    // rows 3 and up are cleared and 0 to 2 remain.
    auto fail = [&]() -> int {
        int last = -1;
        // Row 0 is left out of the search: if it is the sole top-level element, nothing complete
        // would remain and the parse fails as a whole.
        for (int i = 1; i < used; ++i)
            if (t.rows[i].depth == 0) last = i;
        if (last > 0) {
            for (int i = last; i < used; ++i)
                t.rows[i] = facElement{};
            return 2;
        }
        return used >= kMaxElements ? 1 : 255;
    };
    auto start = [&](const facElement& r) { return int(r.tag - p); };

    while (pos < end) {
        // At depth 0 the rows stored so far are complete and can be kept. Deeper down the open
        // top-level element lacks some of its children, so fail() has to remove it.
        if (used >= kMaxElements) {
            if (depth == 0) return 2;
            return fail();
        }
        const Header h = facHeader(p, pos, end);
        if (!h.valid) {
            // The broken element has begun: at top level and after the first
            // element it is the one dropped, and the complete ones before it
            // are kept.
            if (depth == 0 && used > 0) return 2;
            return fail();
        }
        facElement& row = t.rows[used];
        // The row points into the caller's octets instead of copying them, so the buffer must
        // outlive the table.
        row.tag = p + pos;
        row.index = uint8_t(used);
        row.parent = uint8_t(parent);
        row.depth = uint8_t(depth);
        row.headerLength = h.headerLength;
        row.contentLength = h.contentLength;
        row.openIndefinite = h.indefinite ? 1 : 0;
        ++used;
        // Bit 0x20 of a BER tag marks an element that holds other elements.
        const bool constructed = (p[pos] & 0x20) != 0;
        // A child takes at least two octets, a tag and a length. A constructed element of definite
        // length 0 or 1 cannot hold one and is stepped over below like a primitive element.
        if (constructed && (h.indefinite || h.contentLength > 1)) {
            parent = row.index;
            ++depth;
            // Moves past the header only, so the next round reads the first child. A definite
            // length that reaches beyond the input is not refused here; it shows up later, when
            // the octets run out while this element is still open.
            pos += h.headerLength;
        } else if (h.indefinite) {
            // A primitive element of indefinite length ends at the first 00 00.
            int q = pos + 2;
            // For 04 80 41 42 00 00 the search starts at offset 2 and stops at 4. The contents are
            // 2 octets long and the next element would begin at offset 6.
            while (q + 1 < end && !(p[q] == 0 && p[q + 1] == 0))
                ++q;
            if (q + 1 >= end) return fail();
            row.contentLength = uint32_t(q - (pos + 2));
            // The length is now known, so the row is handled like one of definite length from here
            // on.
            row.openIndefinite = 0;
            pos = q + 2;
        } else {
            // Summed in 64 bits, since a length near 0xFFFFFFFF would wrap in 32 bits and pass the
            // check against the end.
            const int64_t next = int64_t(pos) + h.headerLength + h.contentLength;
            if (next > end) return fail();
            pos = int(next);
        }
        // Close the enclosing elements that end here.
        while (parent != kTopLevel) {
            facElement& par = t.rows[parent];
            if (par.openIndefinite) {
                // The two zero octets end the parent but are not part of its contents. With 30 80
                // 05 00 00 00 the child ends at offset 4, the parent gets the length 4 - 2 = 2,
                // and reading goes on at offset 6.
                if (pos + 1 < end && p[pos] == 0 && p[pos + 1] == 0) {
                    par.contentLength = uint32_t(pos - (start(par) + 2));
                    par.openIndefinite = 0;
                    pos += 2;
                } else {
                    break;
                }
            } else {
                const int64_t parEnd = int64_t(start(par)) + par.headerLength + par.contentLength;
                if (pos > parEnd) return fail(); // a child ran past its parent
                // The parent has room for another child, so the next element becomes a sibling of
                // the one just read.
                if (pos < parEnd) break;
            }
            // Steps out one level and tests again, because one position can end several elements.
            // In 30 04 A1 02 05 00 offset 6 ends both A1 and 30, and the depth goes from 2 to 1 to
            // 0.
            parent = par.parent;
            depth = par.depth;
        }
    }
    // The octets can run out while a parent is still open, either because its length was too large
    // or because its closing zeros are missing.
    if (pos != end || parent != kTopLevel) return fail();

    // Keep rows up to depth 10; renumber the rest.
    int map[kMaxElements];
    // Rows move down over the removed ones, so indexes change and map holds old to new. kept does
    // not exceed i, which means a row is written only after it was read.
    int kept = 0;
    for (int i = 0; i < used; ++i) {
        if (t.rows[i].depth > 10) {
            map[i] = -1;
            continue;
        }
        map[i] = kept;
        facElement r = t.rows[i];
        r.index = uint8_t(kept);
        // A parent stands before its children and has a smaller depth, so a kept row has a kept
        // parent whose new index is already in map.
        if (r.parent != kTopLevel) r.parent = uint8_t(map[r.parent]);
        t.rows[kept++] = r;
    }
    // Runs up to and including kMaxElements, so an empty row follows even a full table. An element
    // at depth 10 whose children were removed has no child rows and is dumped as plain octets.
    for (int i = kept; i <= kMaxElements; ++i)
        t.rows[i] = facElement{};
    return 0;
}

// ----------------------------------------------------------------- printer

namespace {

// Prints one Facility element. run() parses it into table_ and hands the top-level rows to
// printComponent. The header methods move the cursor cur_ through the rows and leave the operation
// in op_; the methods that print arguments then work from row indexes.
class Printer {
  public:
    Printer(FILE* out, const uint8_t* lengthOctet) : out_(out) {
        // The first octet counts what follows: one profile octet and then the components. With a
        // count of 20, len_ is 19. A count of 0 leaves the profile at 0, which run() refuses, and
        // the octet behind it is not read.
        total_ = lengthOctet[0];
        profile_ = total_ >= 1 ? lengthOctet[1] : 0;
        base_ = lengthOctet + 2;
        len_ = total_ >= 1 ? total_ - 1 : 0;
    }
    void run();

  private:
    // Line start of a depth: "\n", 29 blanks and one per level.
    const char* facIndent(int depth) {
        // The text is built in the shared member indent_, so the returned pointer holds good until
        // the next call: one call per printf, and no call between taking the pointer and using it.
        // The limit of 200 fits the buffer, with the closing zero at index 230 of 231.
        depth = std::clamp(depth, 0, 200);
        indent_[0] = '\n';
        std::memset(indent_ + 1, ' ', size_t(29 + depth));
        indent_[30 + depth] = 0;
        return indent_;
    }
    const facElement& row(int i) const { return table_.rows[i]; }
    int tagOf(int i) const { return row(i).tag[0]; }
    int depthOf(int i) const { return row(i).depth; }
    // Offset within the components, which lets a row's position be compared with len_.
    int startOf(int i) const { return int(row(i).tag - base_); }
    // Contents of a row, cut at the end of the element.
    const uint8_t* contents(int i) const { return row(i).tag + row(i).headerLength; }
    int contentCount(int i) const {
        // Octets left behind this header. It is computed in 64 bits and cut at 0, so the count
        // cannot turn negative or reach past the element, whatever length the row states.
        const int64_t avail = int64_t(len_) - startOf(i) - row(i).headerLength;
        return int(std::clamp<int64_t>(row(i).contentLength, 0, std::max<int64_t>(avail, 0)));
    }
    // The first contents octet, or -1 for an element without contents (the
    // octets behind it belong to other elements).
    int firstContent(int i) const { return contentCount(i) >= 1 ? contents(i)[0] : -1; }
    // Loops over rows rely on this as their end test: it covers both the size of the table and the
    // first empty row.
    bool hasRow(int i) const { return i >= 0 && i < kMaxElements && row(i).tag; }

    int facFirstChild();
    bool facNextSibling();
    static int32_t facSignedValue(const uint8_t* p, int n);
    int facInvokeHeader();
    int facResultHeader(int kind);
    int facOperationValue();
    void facOperationName(int depth);
    void facCurrency(int arg);
    void facCmnInform(int arg);
    void facNfe(int nfe);
    void facDump(int start);
    void facHexDump(const uint8_t* bytes, int count, const char* label, const char* lineStart);
    void printComponent(int top);
    void printReject(int at);

    FILE* out_;
    int total_ = 0, profile_ = 0, len_ = 0;
    const uint8_t* base_ = nullptr;
    FacTable table_;
    // Row the header methods have reached. Callers read it after a successful return to find the
    // argument, error value or problem.
    int cur_ = 0;
    uint32_t op_ = 0; // `facOperation`: namespace << 16 | value
    // Line feed, 29 blanks, up to 200 more and the closing zero.
    char indent_[1 + 29 + 200 + 1] = {};
};

// Parents are stored directly before their first child, so looking at the next row is enough. The
// cursor moves only on 0; 1 means there is no further row and 255 that the next row is not a
// child.
int Printer::facFirstChild() {
    const int next = cur_ + 1;
    if (!hasRow(next)) return 1;
    if (depthOf(next) != depthOf(cur_) + 1) return 255;
    cur_ = next;
    return 0;
}

// Searches forward for a row with the same parent, which passes over the descendants of the
// current one. On failure the cursor ends on the last used row, not where it was, so a caller that
// still needs its old position has to keep it.
bool Printer::facNextSibling() {
    const int parent = row(cur_).parent;
    int i = cur_ + 1;
    for (; hasRow(i); ++i)
        if (row(i).parent == parent) {
            cur_ = i;
            return true;
        }
    cur_ = std::max(0, i - 1);
    return false;
}

int32_t Printer::facSignedValue(const uint8_t* p, int n) {
    if (n < 1 || n > 4) return 0;
    // Starting with ones for a negative first octet extends the sign: the single octet 0x80
    // becomes 0xFFFFFF80, which is -128 and prints as 0xffffff80 with %x. Counts outside 1 to 4
    // give 0.
    uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return int32_t(v);
}

// Step 5 of the invoke header: the operation value at the current position.
int Printer::facOperationValue() {
    // Accepts an object identifier or a short integer and turns it into a namespace and a value in
    // op_. 0 means success with the cursor on the argument; 12 (identifier) and 13 (integer) mean
    // success without a following element. 10 and 14 report an unknown identifier with and without
    // one, and -1 a different tag. op_ is set for 0, 12 and 13 only.
    const int at = cur_;
    const int depth = depthOf(at);
    const int tag = tagOf(at);
    const uint8_t* c = contents(at);
    const int n = contentCount(at);
    const bool p9f = profile_ == 0x9F, p91 = profile_ == 0x91;

    if (tag == 0x06) {
        // One more place than the 20 arcs that can be printed. Identifiers of 20 or more arcs are
        // not looked up below.
        uint32_t arcs[21];
        int kept = 0;
        if (n >= 1) {
            // BER packs the first two arcs into one number as 40 times the first plus the second,
            // with the first at most 2. 0x2B is 43 and gives 1 and 3; 0x04 gives 0 and 4.
            const uint32_t a1 = std::min<uint32_t>(c[0] / 40u, 2u);
            arcs[kept++] = a1;
            arcs[kept++] = c[0] - 40u * a1;
            uint32_t v = 0;
            bool open = false;
            for (int i = 1; i < n; ++i) {
                // Seven bits per octet, the top bit set on all but the last octet of an arc: 88 53
                // gives 8 * 128 + 83 = 1107.
                v = v << 7 | (c[i] & 0x7F);
                open = true;
                if (!(c[i] & 0x80)) {
                    if (kept < 21) arcs[kept++] = v;
                    v = 0;
                    open = false;
                }
            }
            if (open && kept < 21) arcs[kept++] = v; // last arc without its end octet
        }
        // "OI (a)(b)(c)...": within 79 characters and at most 20 arcs.
        const char* ls = facIndent(depth);
        // The line feed at the start takes no column and is not counted.
        int width = int(std::strlen(ls)) - 1;
        std::string line = "OI ";
        for (int i = 0; i < kept && i < 20; ++i) {
            char arc[16];
            std::snprintf(arc, sizeof arc, "(%u)", arcs[i]);
            // The first two arcs are printed regardless of the width. Cutting the line does not
            // affect the lookup, which works on the arcs themselves.
            if (i >= 2 && width + int(line.size() + std::strlen(arc)) > 79) break;
            line += arc;
        }
        std::fprintf(out_, "%s%s", ls, line.c_str());

        // The last arc is the operation value; the arcs before it name the numbering it belongs
        // to.
        const uint32_t last = kept ? arcs[kept - 1] : 0;
        // Compares the leading arcs. The count covers the whole identifier, so five prefix arcs
        // and the value make 6; -1 leaves the length open, as long as the prefix is there.
        auto is = [&](std::initializer_list<uint32_t> prefix, int count) {
            if (count >= 0 && kept != count) return false;
            if (kept < int(prefix.size())) return false;
            int i = 0;
            for (uint32_t a : prefix)
                if (arcs[i++] != a) return false;
            return true;
        };
        int ns = -1;
        // Set where the protocol line can be named but the operation cannot; the line is printed
        // and "OI unknown" follows it.
        bool unknownAfterLine = false;
        const char* lineText = nullptr;
        // Picks the wording for the two profiles. Under 0x90 no protocol line is printed, though
        // the namespace may still be set.
        auto pick = [&](const char* l9f, const char* l91) { lineText = p9f ? l9f : (p91 ? l91 : nullptr); };
        // op_ keeps 16 bits for the value, so a larger last arc cannot be stored and is treated as
        // unknown.
        if (kept < 20 && last <= 0xFFFF) {
            if (p91 && is({0, 4, 0, 359, 1}, 6)) {
                // Identifier 0 4 0 359 1 2 ends up here with namespace 5 and value 2, which
                // facOperationName prints as ETSIcCBSRequest.
                ns = 0x5;
                lineText = "Protocol Type ETSI Suppl. Services";
            } else if (p91 && is({0, 4, 0, 369, 1}, 6)) {
                ns = 0xB;
                lineText = "Protocol Type ETSI Suppl. Services";
            } else if (p91 && is({0, 4, 0, 745, 1}, 6)) {
                ns = 0x2;
                lineText = "Protocol Type ETSI Suppl. Services";
            } else if (p91 && is({0, 4, 0, 1065, 1}, 6)) {
                ns = 0xC;
                lineText = "Protocol Type ETSI Suppl. Services";
            } else if (p91 && is({1, 3, 12, 9}, 5)) {
                ns = 0x0;
                lineText = "Protocol Type ECMA QSIG";
            } else if (is({1, 3, 12, 2, 1107, 2, 1}, 8)) {
                ns = 0x3;
                pick("Protocol Type ISO QSIG + CornetNQ", "Protocol Type Siemens ECMA1");
            } else if (is({1, 3, 12, 2, 1106}, 6)) {
                ns = 0x4;
                pick("Protocol Type ISO QSIG + Alcatelextensions", "Protocol Type ECMA + Alcatelextensions");
            } else if (is({1, 3, 12, 2, 1015, 1, 4}, 7)) {
                ns = 0xA;
                pick("Protocol Type ISO QSIG + NORTEL extensions", "Protocol Type ECMA + NORTEL extensions");
            } else if (is({1, 3, 12, 2, 1015}, -1) && kept >= 6) {
                // This test leaves the length open and would match the longer form above too, so
                // it has to stand after it.
                unknownAfterLine = true;
                pick("Protocol Type ISO QSIG + NORTEL extensions", "Protocol Type ECMA + NORTEL extensions");
            } else if (is({1, 3, 12, 2, 1113}, 6)) {
                ns = 0xE;
                pick("Protocol Type ISO QSIG + ERICSSON extensions",
                     "Protocol Type ECMA + ERICSSON extensions");
            } else if (is({1, 3, 12, 2, 1005}, -1) && kept >= 6) {
                // No namespace is assigned for this prefix, so its operations are reported as
                // unknown after the protocol line.
                unknownAfterLine = true;
                pick("Protocol Type ISO QSIG + TENOVIS extensions",
                     "Protocol Type ECMA + TENOVIS extensions");
            } else if (is({1, 3, 17, 102, 3}, 6)) {
                ns = 0x9;
                lineText = "Protocol Type US TBCT Operations";
            } else if (is({1, 2, 840, 10005, 0}, 6)) {
                ns = 0x6;
                lineText = "Protocol Type US Telcordia0 Operations";
            } else if (is({1, 2, 840, 10005, 1}, 6)) {
                ns = 0x7;
                lineText = "Protocol Type US Telcordia1 Errors";
            } else if (is({1, 2, 840, 10005, 2}, 6)) {
                ns = 0x8;
                lineText = "Protocol Type US Telcordia2 Notifications";
            }
        }
        if (lineText) std::fprintf(out_, "%s%s", facIndent(depth), lineText);
        // Moves the cursor to the argument. From here on the saved depth is used for the lines
        // that belong to the identifier.
        const bool follows = facNextSibling();
        if (ns >= 0 && !unknownAfterLine) {
            // Namespace 5 and value 2 become 0x00050002. facOperationName takes the two halves
            // apart again.
            op_ = uint32_t(ns) << 16 | (last & 0xFFFF);
            return follows ? 0 : 12;
        }
        std::fprintf(out_, "%sOI unknown", facIndent(depth));
        return follows ? 10 : 14;
    }
    if (tag == 0x02 && (n == 1 || n == 2)) {
        // Read as unsigned, unlike the invoke ID: a single octet 0x80 is operation 128. An integer
        // of three or more octets does not get here and is reported as unknown.
        const uint32_t v = n == 1 ? c[0] : uint32_t(c[0] << 8 | c[1]);
        int ns;
        if (profile_ == 0x90) {
            // Namespace 0xD has no table, so the operation will appear as a bare number.
            ns = 0xD;
            std::fprintf(out_, "%sProtocol Type INTERCOM", facIndent(depth));
        } else if (profile_ == 0x9F) {
            ns = 0x0;
            std::fprintf(out_, "%sProtocol Type ISO QSIG", facIndent(depth));
        } else if (v < 50) {
            // Without an identifier the value alone decides under profile 0x91: 34 is taken as
            // ETSI (ETSIaOCDChargingUnit), while 61 goes to namespace 0 and becomes QSIGaocFinal.
            ns = 0x1;
            std::fprintf(out_, "%sProtocol Type ETSI Suppl. Services", facIndent(depth));
        } else {
            ns = 0x0;
            std::fprintf(out_, "%sProtocol Type ECMA QSIG without OID", facIndent(depth));
        }
        op_ = uint32_t(ns) << 16 | v;
        // The cursor moves on to the argument if there is one; 13 tells the caller to print the
        // name and stop.
        return facNextSibling() ? 0 : 13;
    }
    std::fprintf(out_, "%sunknown", facIndent(depth));
    return -1;
}

// Walks through the invoke ID, an optional linked ID and the operation value, printing them on the
// way. It returns 1 for an Invoke without child rows, -1 without a usable invoke ID, 11 when
// nothing follows that ID and 3 when nothing follows the linked ID; otherwise the result is that
// of facOperationValue.
int Printer::facInvokeHeader() {
    if (facFirstChild() != 0) return 1;
    const int n = contentCount(cur_);
    // An ID longer than two octets counts as missing and ends the header.
    if (tagOf(cur_) == 0x02 && row(cur_).contentLength <= 2) {
        std::fprintf(out_, "%sInvokeID 0x%x", facIndent(depthOf(cur_)),
                     unsigned(facSignedValue(contents(cur_), n)));
    } else {
        std::fprintf(out_, "%sno InvokeID", facIndent(depthOf(cur_)));
        return -1;
    }
    if (!facNextSibling()) return 11;
    // The linked ID is optional, so another tag here is already the operation value and the cursor
    // stays put.
    if (tagOf(cur_) == 0x80) {
        // facSignedValue takes up to four octets. A longer linked ID is passed over without a
        // line, and decoding goes on.
        if (row(cur_).contentLength < 5)
            std::fprintf(out_, "%sLinkedID 0x%x", facIndent(depthOf(cur_)),
                         unsigned(facSignedValue(contents(cur_), contentCount(cur_))));
        if (!facNextSibling()) return 3;
    }
    return facOperationValue();
}

// kind: 0xA2 ReturnResult, 0xA3 ReturnError, 0xA4 Reject.
int Printer::facResultHeader(int kind) {
    // Reads the invoke ID shared by the three kinds of answer. On 0 the cursor stands on the
    // result, the error value or the reject problem. A missing child gives 1, an unusable ID -1,
    // and 11 means that nothing follows the ID.
    if (facFirstChild() != 0) return 1;
    int32_t id;
    if (tagOf(cur_) == 0x02 && row(cur_).contentLength <= 2)
        id = facSignedValue(contents(cur_), contentCount(cur_));
    else if (kind == 0xA4 && tagOf(cur_) == 0x05)
        id = 0;
    else
        return -1;
    std::fprintf(out_, "%sInvokeID 0x%x", facIndent(depthOf(cur_)), unsigned(id));
    if (!facNextSibling()) return 11;
    // For errors and rejects the next element is already what the caller prints. A ReturnResult
    // has a sequence in between.
    if (kind != 0xA2) return 0;
    // The sequence holds the operation value and then the result. Without it the output ends after
    // the invoke ID.
    if (tagOf(cur_) != 0x30 || row(cur_).contentLength == 0) return 3;
    if (facFirstChild() != 0) return 4;
    // Sets op_ and leaves the cursor on the result, just as for an Invoke, so its return codes
    // reach printComponent unchanged.
    return facOperationValue();
}

// Prints the value left in op_, so it may follow only a header that returned 0, 12 or 13. An
// accepted value gives "OP ETSIcCBSRequest (2)", a refused one "OP (47)".
void Printer::facOperationName(int depth) {
    const int ns = int(op_ >> 16), value = int(op_ & 0xFFFF);
    std::string text;
    if (facOperationText(ns, value, text))
        std::fprintf(out_, "%sOP %s (%d)", facIndent(depth), text.c_str(), value);
    else
        std::fprintf(out_, "%sOP (%d)", facIndent(depth), value);
}

// Prints amount and multiplier of a charge argument. The expected nesting is 30 { 30 { A1 { 81
// currency, A2 { 81 amount, 82 multiplier } } } }, or 30 with 80 or 81 as its first child. Where
// the structure differs, the method returns before it prints anything.
void Printer::facCurrency(int arg) {
    if (!hasRow(arg) || tagOf(arg) != 0x30) return;
    // The search stays inside the parent: rows of the same or a smaller depth end it. Comparing
    // the parent index skips grandchildren.
    auto childOf = [&](int parent, int from) {
        for (int i = from; hasRow(i) && depthOf(i) > depthOf(parent); ++i)
            if (row(i).parent == parent) return i;
        return -1;
    };
    auto nextChild = [&](int parent, int after) {
        for (int i = after + 1; hasRow(i) && depthOf(i) > depthOf(parent); ++i)
            if (row(i).parent == parent) return i;
        return -1;
    };
    // These defaults are what the form without an amount prints: 0x0 and "oneThousandth".
    int32_t amount = 0;
    int multiplier = 0;
    const int first = childOf(arg, arg + 1);
    if (first < 0) return;
    if (tagOf(first) == 0x80 || tagOf(first) == 0x81) {
        // No amount: amount 0 and the first multiplier are shown.
    } else if (tagOf(first) == 0x30) {
        const int a1 = childOf(first, first + 1);
        if (a1 < 0 || tagOf(a1) != 0xA1) return;
        const int currency = childOf(a1, a1 + 1);
        // The currency text has to be present, but it is used only as the starting point for the
        // next search and is not printed.
        if (currency < 0 || tagOf(currency) != 0x81) return;
        const int a2 = nextChild(a1, currency);
        if (a2 < 0 || tagOf(a2) != 0xA2) return;
        const int amt = childOf(a2, a2 + 1);
        if (amt < 0 || tagOf(amt) != 0x81) return;
        const int an = contentCount(amt);
        if (an < 1 || an > 4) return;
        amount = facSignedValue(contents(amt), an);
        // Amounts are limited to 24 bits, and a set sign bit makes the amount negative and ends
        // the decoding. The octets 00 FA give 250.
        if (amount < 0 || amount > 0xFFFFFF) return;
        const int mul = nextChild(a2, amt);
        if (mul < 0 || tagOf(mul) != 0x82 || contentCount(mul) != 1) return;
        multiplier = contents(mul)[0];
        // Keeps the index inside the seven entries of kMultiplier.
        if (multiplier > 6) return;
    } else {
        return;
    }
    // One level deeper than the argument. Amount 250 with multiplier 1 prints "CurrencyAmount
    // 0xfa" and "Multiplier oneHundredth".
    const int d = depthOf(arg) + 1;
    std::fprintf(out_, "%sCurrencyAmount 0x%x", facIndent(d), unsigned(amount));
    std::fprintf(out_, "%sMultiplier %s", facIndent(d), kMultiplier[multiplier]);
}

// `facBitString`: a primitive BIT STRING of at most 8 data octets, stored
// with its whole bit sequence reversed.
static bool facBitString(const uint8_t* c, int n, uint8_t* outBytes, int& outCount) {
    outCount = 0;
    // One octet with the number of unused bits and at most 8 of data; the caller's buffer has to
    // hold 8.
    if (n < 1 || n > 9) return false;
    const int unused = c[0];
    if (unused > 7) return false;
    // A bit string without data octets is valid when it claims no unused bits. It succeeds with a
    // count of 0.
    if (n == 1) return unused == 0;
    uint8_t data[8];
    std::memcpy(data, c + 1, size_t(n - 1));
    // The unused bits are the low ones of the last octet. They are cleared because the reversal
    // would otherwise turn them into the highest bits of the result.
    data[n - 2] &= uint8_t(0xFF << unused);
    for (int i = 0; i < n - 1; ++i) {
        // Octets are taken from the last to the first and the bits of each are mirrored, so bit n
        // of the string becomes bit n of the number in outBytes. With 05 A0 the mask keeps A0 and
        // the result is 05; with 07 C0 80 it is 01 03.
        uint8_t b = data[n - 2 - i], r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1 << bit)) r |= uint8_t(0x80 >> bit);
        outBytes[i] = r;
    }
    outCount = n - 1;
    return true;
}

// Prints the whole argument as a dump and adds the feature bits decoded from its first usable
// child with tag 0x82. An argument that is not a sequence, or has no children, prints nothing.
void Printer::facCmnInform(int arg) {
    if (!hasRow(arg) || tagOf(arg) != 0x30) return;
    if (!hasRow(arg + 1) || row(arg + 1).parent != arg) return;
    uint8_t feature[8];
    int featureCount = 0;
    bool decoded = false;
    for (int i = arg + 1; hasRow(i) && depthOf(i) > depthOf(arg); ++i) {
        // The loop also meets deeper descendants; the parent test leaves just the direct children.
        if (row(i).parent != arg || tagOf(i) != 0x82) continue;
        const int n = contentCount(i);
        if (n >= 1 && n <= 9 && facBitString(contents(i), n, feature, featureCount)) {
            decoded = true;
            break;
        }
    }
    // The dump comes first so that the decoded line stands below it. Decoding before that is
    // harmless to the output, as it prints nothing.
    facDump(arg);
    if (decoded) facHexDump(feature, featureCount, "featureIdentifier", facIndent(depthOf(arg) + 1));
}

// Expects source entity 80, an optional address A1, destination entity 82 and an optional address
// A3, in this order. The entities are both checked before the first line is printed, so an
// incomplete element shows only the heading from printComponent.
void Printer::facNfe(int nfe) {
    auto child = [&](int after) {
        for (int i = after + 1; hasRow(i) && depthOf(i) > depthOf(nfe); ++i)
            if (row(i).parent == nfe) return i;
        return -1;
    };
    // Accepts the row only if its single octet is 0 or 1, which is what makes the lookups in
    // kEntity below valid. It also covers -1 from child().
    auto entity = [&](int i, int tag) {
        return i >= 0 && tagOf(i) == tag && contentCount(i) == 1 && contents(i)[0] <= 1;
    };
    const int src = child(nfe);
    if (!entity(src, 0x80)) return;
    int next = child(src);
    int srcAddr = -1, dstAddr = -1;
    // If the address is absent, next is already the candidate for the destination and must not be
    // advanced.
    if (next >= 0 && tagOf(next) == 0xA1) {
        srcAddr = next;
        next = child(next);
    }
    const int dst = next;
    if (!entity(dst, 0x82)) return;
    next = child(dst);
    if (next >= 0 && tagOf(next) == 0xA3) dstAddr = next;

    std::fprintf(out_, "%s80 Source Entity %s", facIndent(depthOf(src)), kEntity[contents(src)[0]]);
    if (srcAddr >= 0) {
        std::fprintf(out_, "%sA1 Source Entity Address ", facIndent(depthOf(srcAddr)));
        // The rows below the address are dumped from its first child on. An address without child
        // rows leaves just its label.
        if (hasRow(srcAddr + 1) && row(srcAddr + 1).parent == srcAddr) facDump(srcAddr + 1);
    }
    std::fprintf(out_, "%s82 Destination Entity %s", facIndent(depthOf(src)), kEntity[contents(dst)[0]]);
    if (dstAddr >= 0) {
        std::fprintf(out_, "%sA3 Destination Entity Address ", facIndent(depthOf(dstAddr)));
        if (hasRow(dstAddr + 1) && row(dstAddr + 1).parent == dstAddr) facDump(dstAddr + 1);
    }
}

// Prints from the start row on until a row is less deep than it. This includes the descendants and
// the later siblings with theirs, so one call with the first argument element shows the rest of
// the argument list too.
void Printer::facDump(int start) {
    if (!hasRow(start)) return;
    const int minDepth = depthOf(start);
    for (int i = start; hasRow(i) && depthOf(i) >= minDepth; ++i) {
        const int tag = tagOf(i);
        // Removes the constructed bit, so both forms of a tag share a name: 0x30 becomes 0x10 =
        // 16, "Sequence". Universal tags up to 30 stay inside the table; the class bits push other
        // tags above it.
        const int v = tag & 0xDF;
        const char* name;
        if (v > 30) {
            // 31 is the BER escape for longer tags and has no name of its own. It is tested first,
            // since the last branch would call it "Application".
            if (tag == 0x1F || tag == 0x3F)
                name = "";
            else if (tag >= 0xC0)
                name = "Private";
            else if (tag >= 0x80)
                name = "Context specific";
            else
                name = "Application";
        } else {
            name = kUniversal[v];
        }
        // Shows the length stated in the row, whereas the octets printed below are limited by
        // contentCount.
        std::fprintf(out_, "%s%2.2x %s(%.3d):", facIndent(depthOf(i)), unsigned(tag), name,
                     int(row(i).contentLength));
        const int n = contentCount(i);
        if (v == 0x06 && n > 0) {
            // Arcs on one line of at most 96 characters; further arcs are cut and marked.
            const uint8_t* c = contents(i);
            const char* ls = facIndent(depthOf(i) + 1);
            const int width = int(std::strlen(ls)) - 1;
            // The same split of the first octet as in facOperationValue. Here the arcs go straight
            // into the text, without a limit on their number.
            const uint32_t a1 = std::min<uint32_t>(c[0] / 40u, 2u);
            // GCC 12 at -O2 and above reports an overlapping copy inside
            // libstdc++'s operator+(const char*, std::string&&) that cannot
            // happen (GCC bug 105329); off for these lines only.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            std::string line = "(" + std::to_string(a1) + ")(" + std::to_string(c[0] - 40u * a1) + ")";
            uint32_t acc = 0;
            bool open = false;
            for (int k = 1; k < n; ++k) {
                acc = acc << 7 | (c[k] & 0x7F);
                open = true;
                // The top bit says that the arc goes on in the next octet, so nothing is added to
                // the line yet.
                if (c[k] & 0x80) continue;
                std::string arc = "(" + std::to_string(acc) + ")";
                acc = 0;
                open = false;
                // The three columns held back leave room for the dots, so even a cut line stays
                // within 96.
                if (width + int(line.size() + arc.size()) > 96 - 3) {
                    line += "...";
                    break;
                }
                line += arc;
            }
#pragma GCC diagnostic pop
            (void)open;
            std::fprintf(out_, "%s%s", ls, line.c_str());
        }
        const bool constructed = (tag & 0x20) != 0;
        // The child rows follow in this same loop and show the contents, so a hex dump would
        // repeat them. Elements without child rows are dumped, including object identifiers, whose
        // arcs were just printed.
        if (constructed && hasRow(i + 1) && row(i + 1).parent == i) continue;
        facHexDump(contents(i), n, nullptr, facIndent(depthOf(i) + 1));
    }
}

// Prints 16 octets per line with their offset, in hex and as characters. A count of 0 prints
// nothing, not even the label. The label and line start are repeated on each line.
void Printer::facHexDump(const uint8_t* bytes, int count, const char* label, const char* lineStart) {
    std::string ls = lineStart ? lineStart : "";
    for (int off = 0; off < count; off += 16) {
        const int n = std::min(16, count - off);
        // An octet takes three characters, a blank and two digits, so 16 of them and the closing
        // zero need 49.
        char hex[16 * 3 + 1], chars[17];
        int h = 0;
        for (int i = 0; i < 16; ++i) {
            if (i < n)
                h += std::snprintf(hex + h, sizeof hex - size_t(h), " %02x", bytes[off + i]);
            else
                h += std::snprintf(hex + h, sizeof hex - size_t(h), "   ");
        }
        for (int i = 0; i < n; ++i) {
            const uint8_t b = bytes[off + i];
            // Characters below 0x30, such as the blank and the hyphen, appear as dots, as do
            // octets from 0x80 up.
            chars[i] = (b >= 0x30 && b <= 0x7F) ? char(b) : '.';
        }
        chars[n] = 0;
        if (lineStart && label)
            std::fprintf(out_, "%s%s[%04x]%s %s", ls.c_str(), label, unsigned(off), hex, chars);
        else if (lineStart || label)
            std::fprintf(out_, "%s[%04x]%s %s", lineStart ? ls.c_str() : label, unsigned(off), hex, chars);
        else
            std::fprintf(out_, "[%04x]%s %s", unsigned(off), hex, chars);
    }
}

// The tag selects the kind of problem and the octet the text within it. A value past the end of
// its table prints no line, while a tag outside 80 to 83 is reported as unknown.
void Printer::printReject(int at) {
    const int t = tagOf(at);
    const int v = firstContent(at);
    // Kept in a variable and used once further down; there is no other facIndent call in between
    // that would overwrite it.
    const char* ls = facIndent(depthOf(at));
    // An element without contents gives -1, which would pass the upper limits below and index in
    // front of the tables.
    if (v < 0 && t >= 0x80 && t <= 0x83) return; // no problem value
    switch (t) {
    case 0x80:
        if (v < 3) std::fprintf(out_, "%s%2.2x GeneralProblem %s", ls, unsigned(t), kGeneralProblem[v]);
        break;
    case 0x81:
        if (v < 8) std::fprintf(out_, "%s%2.2x InvokeProblem %s", ls, unsigned(t), kInvokeProblem[v]);
        break;
    case 0x82:
        if (v < 3) std::fprintf(out_, "%s%2.2x ReturnResultProblem %s", ls, unsigned(t), kResultProblem[v]);
        break;
    case 0x83:
        if (v < 5) std::fprintf(out_, "%s%2.2x ReturnErrorProblem %s", ls, unsigned(t), kErrorProblem[v]);
        break;
    default:
        std::fprintf(out_, "%s%2.2x unknown value ", ls, unsigned(t));
        break;
    }
}

// Decodes one top-level element by its tag. The cursor starts on it and is moved by the header
// methods, so run() has to restore it afterwards.
void Printer::printComponent(int top) {
    cur_ = top;
    const int depth = depthOf(top);
    const int len = int(row(top).contentLength);
    switch (tagOf(top)) {
    case 0x8B: {
        std::fprintf(out_, "%s8B Interpretation(%.3d):", facIndent(depth), len);
        const int v = firstContent(top);
        // An empty element has no value octet; what follows it in memory belongs to the next
        // element.
        if (v < 0) return; // no value to show
        if (v < 3)
            std::fprintf(out_, "%s%2.2x %s", facIndent(depth + 1), unsigned(v), kInterpretation[v]);
        else
            std::fprintf(out_, "%sunknown Interpretation %x", facIndent(depth + 1), unsigned(v));
        return;
    }
    case 0xA1: {
        std::fprintf(out_, "%sA1 Invoke(%.3d):", facIndent(depth), len);
        // The result decides how much can be shown: name and argument, name alone, the remaining
        // rows undecoded, or the raw octets.
        const int r = facInvokeHeader();
        switch (r) {
        case 0:
        case 12:
        case 13: {
            facOperationName(depthOf(cur_));
            // With 12 and 13 there is no argument, so the cursor does not stand on one and must
            // not be dumped.
            if (r != 0) return;
            const int arg = cur_;
            // Compares the packed value, so only namespace 0 matches: 61 and 62 are QSIGaocFinal
            // and QSIGaocInterim, 85 is QSIGcmnInform. The value 85 in namespace 4 would be
            // 0x00040055 and goes to the plain dump.
            if (op_ == 61 || op_ == 62)
                facCurrency(arg);
            else if (op_ == 85)
                facCmnInform(arg);
            else
                facDump(arg);
            return;
        }
        case 10:
        case 14:
            facDump(cur_);
            return;
        default: {
            // The code printed is the one from the header methods: 1 for no children, 3 or 11 for
            // a missing operation value. -1 appears as ffffffff.
            std::fprintf(out_, "%sParse Error2 %x", facIndent(depth), unsigned(r));
            // Header and contents together, limited to what remains of the Facility element, so
            // the dump shows the whole Invoke from its tag.
            const int whole =
                std::min<int>(int(row(top).headerLength) + contentCount(top), len_ - startOf(top));
            facHexDump(row(top).tag, whole, nullptr, facIndent(depth));
            return;
        }
        }
    }
    case 0xA2: {
        std::fprintf(out_, "%sA2 ReturnResult APDU(%.3d):", facIndent(depth), len);
        const int r = facResultHeader(0xA2);
        // On 0 the cursor is on the result, which is dumped below the name. An unknown identifier
        // has already printed its own line and adds nothing here.
        if (r == 0 || r == 12) facOperationName(depthOf(cur_));
        if (r == 0) facDump(cur_);
        return;
    }
    case 0xA3:
        std::fprintf(out_, "%sA3 ReturnError APDU(%.3d):", facIndent(depth), len);
        // The cursor is on the error value; the dump also shows the parameters that follow at the
        // same level.
        if (facResultHeader(0xA3) == 0) facDump(cur_);
        return;
    case 0xA4:
        std::fprintf(out_, "%sA4 Reject APDU(%.3d):", facIndent(depth), len);
        // Anything but 0 leaves the cursor short of the problem element, so nothing is decoded
        // from it.
        if (facResultHeader(0xA4) == 0) printReject(cur_);
        return;
    case 0xAA:
        std::fprintf(out_, "%sAA NFE(%.3d):", facIndent(depth), len);
        facNfe(top);
        return;
    default:
        facDump(top);
        return;
    }
}

// Checks the profile, parses, then prints the top-level elements in order. Other profiles end
// after one line, since the parser and the operation numbering are used for these three alone.
void Printer::run() {
    if (profile_ != 0x90 && profile_ != 0x91 && profile_ != 0x9F) {
        std::fprintf(out_, "%sUnknown Protocol Profile %2x", facIndent(0), unsigned(profile_));
        return;
    }
    // Parses from base_, the same origin that startOf subtracts, so row offsets and len_ agree.
    const int r = facParse(base_, len_, table_);
    // Code 2 is only a warning: the rows still in the table are complete, and they are printed
    // below it.
    if (r == 2)
        std::fprintf(out_, "%s!!!!!Syntaxerror detected!!!!!", facIndent(0));
    else if (r != 0) {
        std::fprintf(out_, "%sParse Error1 %x", facIndent(0), unsigned(r));
        return;
    }
    std::fprintf(out_, "%s%2x Protocol Profile ", facIndent(0), unsigned(profile_));
    // A Facility element with nothing behind the profile parses without error but has no rows.
    if (!hasRow(0)) return;
    int top = 0;
    for (;;) {
        printComponent(top);
        // printComponent leaves the cursor somewhere inside the component or at the end of the
        // table. Without going back to top, the sibling search would run at the wrong level or
        // miss elements.
        cur_ = top;
        if (!facNextSibling()) break;
        top = cur_;
    }
}

} // namespace

} // namespace zorvath::fac

// Expects a pointer to the length octet, with as many readable octets behind it as it states. That
// count is the sole limit the decoder knows; it cannot tell whether the caller's buffer is
// shorter.
void facilityDecode(FILE* out, const uint8_t* lengthOctet) {
    // The printer holds the element table; one per element, never shared.
    zorvath::fac::Printer printer(out, lengthOctet);
    printer.run();
}
