// Symbolic value names: the drivers write values as backquoted tokens
// (`CST_0x100`), which the token printer replaces by their names.
#include "tools/trace/zorvath.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// One name for one bit position. The position must stay within 0 to 31, because it is used as the
// shift count of a 32-bit one.
struct BitName {
    int bit;
    const char* name;
};

// One exact value per name; any other value (several bits too) gives the fallback.
const char* bitTableName(const BitName* table, size_t n, uint32_t v, const char* prefix, char* buf,
                         size_t size) {
    // Compares the whole value rather than testing the bit. With kCallState, 0x100 equals 1u << 8
    // and gives CONNECTED, while 0x101 matches no row. Zero never matches either, since a shift
    // within range leaves one bit set.
    for (size_t i = 0; i < n; ++i)
        if (v == (1u << table[i].bit)) {
            snprintf(buf, size, "%s%s", prefix, table[i].name);
            return buf;
        }
    snprintf(buf, size, "%s???", prefix);
    return buf;
}

// Defines a lookup function with a static buffer of its own. A result lasts until the next call of
// the same function, so copy or print it before asking again; results of two different functions
// can be held together. The table argument must be the array itself, not a pointer to it, or the
// sizeof division gives a wrong row count.
#define NAME_FN(fn, prefix, table)                                                                           \
    const char* fn(uint32_t v) {                                                                             \
        static char buf[96];                                                                                 \
        return bitTableName(table, sizeof table / sizeof table[0], v, prefix, buf, sizeof buf);              \
    }

// Bits 16 to 27 have no row here, so a value such as 0x10000 ends in the fallback.
const BitName kCallState[] = {{0, "IDLE"},
                              {1, "OFFERING"},
                              {2, "ACCEPTED"},
                              {3, "DIALTONE"},
                              {4, "DIALING"},
                              {5, "RINGBACK"},
                              {6, "BUSY"},
                              {7, "SPECIALINFO"},
                              {8, "CONNECTED"},
                              {9, "PROCEEDING"},
                              {10, "ONHOLD"},
                              {11, "CONFERENCED"},
                              {12, "ONHOLDPENDCONF"},
                              {13, "ONHOLDPENDTRANSFER"},
                              {14, "DISCONNECTED"},
                              {15, "UNKNOWN"},
                              {28, "HANGUP"},
                              {29, "DROP"}};
// This table uses all 32 bits. Its last row is why the lookup shifts an unsigned one: bit 31 gives
// 0x80000000, which a signed int can't hold.
const BitName kCallFeature[] = {{0, "ACCEPT"},
                                {1, "ADDTOCONF"},
                                {2, "ANSWER"},
                                {3, "BLINDTRANSFER"},
                                {4, "COMPLETECALL"},
                                {5, "COMPLETETRANSF"},
                                {6, "DIAL"},
                                {7, "DROP"},
                                {8, "GATHERDIGITS"},
                                {9, "GENERATEDIGITS"},
                                {10, "GENERATETONE"},
                                {11, "HOLD"},
                                {12, "MONITORDIGITS"},
                                {13, "MONITORMEDIA"},
                                {14, "MONITORTONES"},
                                {15, "PARK"},
                                {16, "PREPAREADDCONF"},
                                {17, "REDIRECT"},
                                {18, "REMOVEFROMCONF"},
                                {19, "SECURECALL"},
                                {20, "SENDUSERUSER"},
                                {21, "SETCALLPARAMS"},
                                {22, "SETMEDIACONTROL"},
                                {23, "SETTERMINAL"},
                                {24, "SETUPCONF"},
                                {25, "SETUPTRANSFER"},
                                {26, "SWAPHOLD"},
                                {27, "UNHOLD"},
                                {28, "RELEASEUSERUSERINFO"},
                                {29, "SETTREATMENT"},
                                {30, "SETQOS"},
                                {31, "SETCALLDATA"}};
const BitName kCallInfoState[] = {
    {0, "OTHER"},         {1, "DEVSPECIFIC"},   {2, "BEARERMODE"},     {3, "RATE"},
    {4, "MEDIAMODE"},     {5, "APPSPECIFIC"},   {6, "CALLID"},         {7, "RELATEDCALLID"},
    {8, "ORIGIN"},        {9, "REASON"},        {10, "COMPLETIONID"},  {11, "NUMOWNERINCR"},
    {12, "NUMOWNERDECR"}, {13, "NUMMONITORS"},  {14, "TRUNK"},         {15, "CALLERID"},
    {16, "CALLEDID"},     {17, "CONNECTEDID"},  {18, "REDIRECTIONID"}, {19, "REDIRECTINGID"},
    {20, "DISPLAY"},      {21, "USERUSERINFO"}, {22, "HIGHLEVELCOMP"}, {23, "LOWLEVELCOMP"},
    {24, "CHARGINGINFO"}, {25, "TERMINAL"},     {26, "DIALPARAMS"},    {27, "MONITORMODES"},
    {28, "TREATMENT"},    {29, "QOS"},          {30, "CALLDATA"}};
const BitName kCallPrivilege[] = {{0, "NONE"}, {1, "MONITOR"}, {2, "OWNER"}};
const BitName kDevState[] = {
    {0, "OTHER"},       {1, "RINGING"},       {2, "CONNECTED"},        {3, "DISCONNECTED"}, {4, "MSGWAITON"},
    {5, "MSGWAITOFF"},  {6, "INSERVICE"},     {7, "OUTOFSERVICE"},     {8, "MAINTENANCE"},  {9, "OPEN"},
    {10, "CLOSE"},      {11, "NUMCALLS"},     {12, "NUMCOMPLETIONS"},  {13, "TERMINALS"},   {14, "ROAMMODE"},
    {15, "BATTERY"},    {16, "SIGNAL"},       {17, "DEVSPECIFIC"},     {18, "REINIT"},      {19, "LOCK"},
    {20, "CAPSCHANGE"}, {21, "CONFIGCHANGE"}, {22, "TRANSLATECHANGE"}, {23, "COMPLCANCEL"}, {24, "REMOVED"}};
const BitName kAddressState[] = {{0, "OTHER"},    {1, "DEVSPECIFIC"}, {2, "INUSEZERO"},
                                 {3, "INUSEONE"}, {4, "INUSEMANY"},   {5, "NUMCALLS"},
                                 {6, "FORWARD"},  {7, "TERMINALS"},   {8, "CAPSCHANGE"}};
const BitName kAddrFeature[] = {{0, "FORWARD"},         {1, "MAKECALL"},      {2, "PICKUP"},
                                {3, "SETMEDIACONTROL"}, {4, "SETTERMINAL"},   {5, "SETUPCONF"},
                                {6, "UNCOMPLETECALL"},  {7, "UNPARK"},        {8, "PICKUPHELD"},
                                {9, "PICKUPGROUP"},     {10, "PICKUPDIRECT"}, {11, "PICKUPWAITING"},
                                {12, "FORWARDFWD"},     {13, "FORWARDDND"}};
const BitName kBearerMode[] = {{0, "VOICE"},       {1, "SPEECH"},        {2, "MULTIUSE"},
                               {3, "DATA"},        {4, "ALTSPEECHDATA"}, {5, "NONCALLSIGNALING"},
                               {6, "PASSTHROUGH"}, {7, "RESTRICTEDDATA"}};
const BitName kDisconnectMode[] = {
    {0, "NORMAL"},        {1, "UNKNOWN"},     {2, "REJECT"},      {3, "PICKUP"},         {4, "FORWARDED"},
    {5, "BUSY"},          {6, "NOANSWER"},    {7, "BADADDRESS"},  {8, "UNREACHABLE"},    {9, "CONGESTION"},
    {10, "INCOMPATIBLE"}, {11, "UNAVAIL"},    {12, "NODIALTONE"}, {13, "NUMBERCHANGED"}, {14, "OUTOFORDER"},
    {15, "TEMPFAILURE"},  {16, "QOSUNAVAIL"}, {17, "BLOCKED"},    {18, "DONOTDISTURB"},  {19, "CANCELLED"}};
// Rows start at bit 1, so the value 1 has no name and 2 is UNKNOWN.
const BitName kMediaMode[] = {{1, "UNKNOWN"},        {2, "INTERACTIVEVOICE"},
                              {3, "AUTOMATEDVOICE"}, {4, "DATAMODEM"},
                              {5, "G3FAX"},          {6, "TDD"},
                              {7, "G4FAX"},          {8, "DIGITALDATA"},
                              {9, "TELETEX"},        {10, "VIDEOTEX"},
                              {11, "TELEX"},         {12, "MIXED"},
                              {13, "ADSI"},          {14, "VOICEVIEW"}};
const BitName kIsdnEvent[] = {{0, "DIALTONE"},   {1, "DIALING"},    {2, "PROCEEDING"}, {3, "ALERT"},
                              {4, "CHARGING"},   {5, "CHARGETICK"}, {6, "DATE"},       {7, "RING"},
                              {8, "CONNECT"},    {9, "DISCONNECT"}, {10, "IDLE"},      {11, "REASSIGN_HW"},
                              {12, "SEND_DONE"}, {13, "RECV_DONE"}};

// Pairs a name with a complete value instead of a bit position, for sets where zero has a name and
// where some values have several bits set.
struct ValueName {
    uint32_t value;
    const char* name;
};
// 0x30000 is a value of its own, REMOVE_OK, and not ASSIGN_OK together with ASSIGN_KO. A lookup by
// single bits would miss it, and would miss OK at zero too.
const ValueName kIsdnCause[] = {{0, "OK"},
                                {1, "UNKNOWN"},
                                {2, "NORMAL"},
                                {4, "REJECT"},
                                {8, "IGNORE"},
                                {0x10, "BUSY"},
                                {0x20, "NO_ANSWER"},
                                {0x40, "BAD_ADDRESS"},
                                {0x80, "UNREACHABLE"},
                                {0x100, "HARDWARE"},
                                {0x200, "INCOMPATIBLE"},
                                {0x400, "UNAVAIL"},
                                {0x800, "CONGESTION"},
                                {0x8000, "OUT_OF_SERVICE"},
                                {0x10000, "ASSIGN_OK"},
                                {0x20000, "ASSIGN_KO"},
                                {0x30000, "REMOVE_OK"},
                                {0x40000, "REMOVE_KO"},
                                {0x50000, "E_AGAIN"},
                                {0x60000, "E_RETRY"},
                                {0x90000, "CABLE"},
                                {0xA0000, "SWITCH"},
                                {0x100000, "FAILURE"},
                                {0x200000, "TIMEOUT"},
                                {0x400000, "SHUTDOWN"}};

} // namespace

// Each line defines one function of the external interface, which kPrefixes below refers to by
// address. For example, lineMediaModeName(0x10) finds bit 4 and returns
// "LINE_MEDIA_MODE__DATAMODEM".
NAME_FN(lineCallStateName, "LINE_CALL_STATE__", kCallState)
NAME_FN(lineCallFeatureName, "LINE_CALL_FEATURE__", kCallFeature)
NAME_FN(lineCallInfoStateName, "LINE_CALL_INFO_STATE__", kCallInfoState)
NAME_FN(lineCallPrivilegeName, "LINE_CALL_PRIVILEGE__", kCallPrivilege)
NAME_FN(lineDevStateName, "LINE_DEV_STATE__", kDevState)
NAME_FN(lineAddressStateName, "LINE_ADDRESS_STATE__", kAddressState)
NAME_FN(lineAddrFeatureName, "LINE_ADDR_FEATURE__", kAddrFeature)
NAME_FN(lineBearerModeName, "LINE_BEARER_MODE__", kBearerMode)
NAME_FN(lineDisconnectModeName, "LINE_DISCONNECT_MODE__", kDisconnectMode)
NAME_FN(lineMediaModeName, "LINE_MEDIA_MODE__", kMediaMode)

const char* isdnEventName(uint32_t v) {
    static char buf[64];
    // This bit is dropped before any comparison, so a value reads the same with or without it:
    // 0x08000008 becomes 8, bit 3, and gives ISDN_EVENT_ALERT.
    v &= ~0x08000000u;
    // The two combined values need their own tests ahead of the table, which knows single bits
    // only. 0x3000 is bits 12 and 13 together and would otherwise come out as the fallback.
    if (v == 0x3000) return "ISDN_EVENT_TRANSFER";
    if (v == 0x37FF) return "ISDN_EVENTS_ALL";
    return bitTableName(kIsdnEvent, sizeof kIsdnEvent / sizeof kIsdnEvent[0], v, "ISDN_EVENT_", buf,
                        sizeof buf);
}

const char* isdnCauseName(uint32_t v) {
    static char buf[64];
    // Cleared first because the table holds the values without this bit: 0x02000010 is looked up
    // as 0x10 and gives ISDN_CAUSE_BUSY.
    v &= ~0x02000000u;
    for (const auto& c : kIsdnCause)
        if (c.value == v) {
            snprintf(buf, sizeof buf, "ISDN_CAUSE_%s", c.name);
            return buf;
        }
    // A literal, so unlike a found name this result isn't overwritten by a later call.
    return "ISDN_CAUSE_???";
}

// Doesn't give a name yet, but the fixed form that expandOidNamesTo looks for: the prefix, exactly
// eight digits and an underscore, 15 characters in all. A token `OID_0x10203` becomes
// OID_0x00010203_, and the second pass of expandTokenText puts the name in.
const char* oidToken(uint32_t v) {
    static char buf[32];
    snprintf(buf, sizeof buf, "OID_0x%08lX_", (unsigned long)v);
    return buf;
}

// The result points either into the name table or at the static buffer, which the next unnamed
// value overwrites; callers here copy it at once.
const char* oidName(uint32_t v) {
    static char buf[32];
    // Values from 0xFF000000 up are not looked up and are always written as a number.
    if (v < 0xFF000000u) {
        size_t n = 0;
        const OidNameEntry* t = oidNameTable(&n);
        // Lower-bound search over the half-open range [lo, hi). It ends with lo at the first entry
        // whose value is not below v, or at n when there is none, which also covers an empty
        // table.
        size_t lo = 0, hi = n;
        while (lo < hi) { // the table is sorted by value
            size_t mid = (lo + hi) / 2;
            if (t[mid].value < v)
                lo = mid + 1;
            else
                hi = mid;
        }
        // The bound must be tested before the entry is read, as lo may equal n. The search only
        // finds where v would stand, so equality is still to be checked.
        if (lo < n && t[lo].value == v) return t[lo].name;
    }
    snprintf(buf, sizeof buf, "OID_0x%08X", v);
    return buf;
}

namespace {

// The length must be the exact character count of the text: it limits the comparison and also
// marks where the hex digits start.
struct Prefix {
    const char* text;
    size_t length;
    const char* (*name)(uint32_t);
};
// Searched in order and the first match wins. No prefix here begins with another one, so the order
// doesn't affect the result; a new row that breaks this would have to put the longer prefix first.
const Prefix kPrefixes[] = {
    {"OID_0x", 6, oidToken},
    {"AST_0x", 6, lineAddressStateName},
    {"CST_0x", 6, lineCallStateName},
    {"CIS_0x", 6, lineCallInfoStateName},
    {"DST_0x", 6, lineDevStateName},
    {"LDM_0x", 6, lineDisconnectModeName},
    {"LAF_0x", 6, lineAddrFeatureName},
    {"LBM_0x", 6, lineBearerModeName},
    {"LCF_0x", 6, lineCallFeatureName},
    {"LCP_0x", 6, lineCallPrivilegeName},
    {"LMM_0x", 6, lineMediaModeName},
    {"ISDN_EV_0x", 10, isdnEventName},
    {"ISDN_CAUSE_0x", 13, isdnCauseName},
};

// Returns -1 for anything but a hex digit, the terminating zero included, so loops over digits
// stop at the end of a string by themselves.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends to a bounded output, cutting at its size.
struct Out {
    char* buf;
    // Size counts the terminating zero, so at most size - 1 characters are kept.
    size_t size;
    size_t len = 0;
    void add(const char* p, size_t n) {
        if (size == 0) return;
        // Can't wrap below zero, because len never exceeds size - 1. With size 8 and len 5 there
        // is room for 2 more characters, and the zero goes at index 7 at the latest.
        size_t room = size - 1 - len;
        if (n > room) n = room;
        std::memcpy(buf + len, p, n);
        len += n;
        buf[len] = 0;
    }
    void add(const char* p) { add(p, std::strlen(p)); }
};

// Work buffers: a record holds at most 2156 bytes; every name is at most 43
// characters longer than its token, and a token is at least 8 characters
// (backquotes and a prefix), so six times the record fits every expansion.
constexpr size_t kExpandSize = 6 * (dbgrec::kMaxData + 1);

} // namespace

// Copies the text in runs: start marks the first character not yet written, and p moves ahead
// until a complete OID form is found. The inserted names are not scanned again. The output must
// not overlap the text, which is still being read while the output is written.
void expandOidNamesTo(const char* text, char* outBuf, size_t outSize) {
    Out out{outBuf, outSize};
    if (outSize) outBuf[0] = 0;
    const char* p = text;
    const char* start = p;
    while (*p) {
        // The form needs no backquotes, so one standing in plain text is replaced too. The length
        // test comes before p[14] is read, which could otherwise lie past the end of the text.
        if (*p == 'O' && std::strncmp(p, "OID_0x", 6) == 0 && std::strlen(p) >= 15 && p[14] == '_') {
            uint32_t v = 0;
            bool ok = true;
            // Indexes 6 to 13 are the eight digits, which fill the 32 bits of v exactly.
            for (int i = 6; i < 14; ++i) {
                int h = hexValue(p[i]);
                if (h < 0) {
                    ok = false;
                    break;
                }
                v = v << 4 | uint32_t(h);
            }
            if (ok) {
                // Writes the plain text before the form first, then the name, then steps over all
                // 15 characters, underscore included.
                out.add(start, size_t(p - start));
                out.add(oidName(v));
                p += 15;
                start = p;
                continue;
            }
        }
        // Also reached when a digit was bad: nothing has been written then, so those characters
        // simply remain part of the current run.
        ++p;
    }
    out.add(start, size_t(p - start));
}

void expandOidNames(FILE* out, const char* text) {
    static char buf[kExpandSize];
    expandOidNamesTo(text, buf, sizeof buf);
    std::fprintf(out, "%s\n", buf);
}

// Works in two passes: backquoted tokens are replaced into a work buffer, then the OID forms in
// that buffer are replaced into the caller's output. The work buffer is static and shared by all
// calls, so calls must not overlap.
void expandTokenText(const char* text, char* outBuf, size_t outSize) {
    static char first[kExpandSize];
    Out out{first, sizeof first};
    first[0] = 0;
    const char* p = text;
    for (;;) {
        const char* open = std::strchr(p, '`');
        if (!open) break;
        const char* close = std::strchr(open + 1, '`');
        // An opening backquote without a partner ends the loop with p still before it, so the rest
        // is copied unchanged, backquote included.
        if (!close) break;
        out.add(p, size_t(open - p));
        const char* tok = open + 1;
        size_t tokLen = size_t(close - tok);
        const Prefix* match = nullptr;
        // The length test keeps a token shorter than the prefix from matching on characters beyond
        // its closing backquote.
        for (const auto& pre : kPrefixes)
            if (tokLen >= pre.length && std::strncmp(tok, pre.text, pre.length) == 0) {
                match = &pre;
                break;
            }
        if (match) {
            // A value beyond 32 bits reads as the largest one, not as its low bits.
            uint64_t v = 0;
            // Stops at the first character that isn't a hex digit, and whatever follows it in the
            // token is dropped. No digits at all leave v at zero. Capping at every step keeps v
            // within 32 bits, so the next shift by four can't overflow the 64-bit value however
            // long the token is.
            for (const char* d = tok + match->length; d < close && hexValue(*d) >= 0; ++d)
                v = std::min<uint64_t>(v << 4 | uint64_t(hexValue(*d)), 0xFFFFFFFFu);
            // Copied right away, so the next token may reuse the same function's static buffer.
            // `CST_0x100` adds "LINE_CALL_STATE__CONNECTED".
            out.add(match->name(uint32_t(v)));
        } else {
            // An unknown token keeps its text but loses its backquotes.
            out.add(tok, tokLen);
        }
        p = close + 1;
    }
    out.add(p);
    expandOidNamesTo(first, outBuf, outSize);
}

// Prints one record's text as a line. The data is copied first because the expansion needs a
// terminating zero, which the copy always gets. A zero byte within the data ends the printed text
// there.
void expandTokens(FILE* out, const DebugEntry* entry) {
    static char text[dbgrec::kMaxData + 1];
    static char expanded[kExpandSize];
    size_t n = entry->hdr.size;
    // The size comes from the record itself, so it is limited to what the buffer holds; the extra
    // byte of the buffer is for the terminator.
    if (n > dbgrec::kMaxData) n = dbgrec::kMaxData;
    std::memcpy(text, entry->data, n);
    text[n] = 0;
    expandTokenText(text, expanded, sizeof expanded);
    std::fprintf(out, "%s\n", expanded);
}
