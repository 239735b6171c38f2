// Dial strings of the IDI abstraction layer: the called number, the
// sub-address after '|', and the options after '^' that change the call's
// service, protocol and speed.
#include "ial/ial.h"

#include "ial/ial_trace.h"

#include <cctype>
#include <cstring>

namespace {

// Letters A to D count as digits in either case and are kept as typed. The test is plain ASCII, so
// the locale plays no part.
bool isNumberChar(char c) {
    return c == '#' || c == '*' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
}

// These characters are dropped from the number silently; ialConvertNumber drops other non-number
// characters too, but logs them.
bool isSkippedChar(char c) {
    switch (c) {
    case ' ': case '!': case '$': case '\'': case ';': case '?': case '@':
    case 'P': case 'T': case 'W': case 'p': case 't': case 'w': return true;
    default: return false;
    }
}

uint16_t lineOf(LineID id) { return static_cast<uint16_t>(id & 0xFFFF); }

// Speed set by a keyword: only where the rate has a code.
void keywordSpeed(connAttr* attr, uint32_t rate) { ialSetSpeed(rate, attr); }

enum class Opt {
    SP, HDLC, X75, ASYNC, SYNC, XP, MODEM, V90, GSM, GSM1, GSM2, GSM3, V120, V110, PIAFS, PIAFS21, PIAFS20,
    PIAFS10, PIAFS_CHINA, FIX, VARIABLE
};

// The keyword is what the user's text is matched against; the name appears only in the log line.
struct OptionRow {
    const char* keyword;
    const char* name;
    Opt opt;
};

// Tried in this order; an option matches every keyword it is a prefix of.
constexpr OptionRow kOptions[] = {
    {"SP", "semi permanent", Opt::SP},
    {"HDLC", "HDLC transparent", Opt::HDLC},
    {"X.75", "X.75", Opt::X75},
    {"ASYNC", "async", Opt::ASYNC},
    {"SYNC", "sync", Opt::SYNC},
    {"XP", "transparent", Opt::XP},
    {"MODEM", "MODEM", Opt::MODEM},
    {"V.90", "V.90", Opt::V90},
    {"GSM", "GSM", Opt::GSM},
    {"GSM1", "GSM1", Opt::GSM1},
    {"GSM2", "GSM2", Opt::GSM2},
    {"GSM3", "GSM3", Opt::GSM3},
    {"V.120", "V.120 async", Opt::V120},
    {"V.110", "V.110 async", Opt::V110},
    {"PIAFS", "PIAFS 2.1", Opt::PIAFS},
    {"PIAFS21", "PIAFS 2.1", Opt::PIAFS21},
    {"PIAFS20", "PIAFS 2.0", Opt::PIAFS20},
    {"PIAFS10", "PIAFS 1.0", Opt::PIAFS10},
    {"PIAFS-CHINA", "PIAFS-CHINA", Opt::PIAFS_CHINA},
    {"FIX", "fixed speed", Opt::FIX},
    {"VARIABLE", "variable speed", Opt::VARIABLE},
};

// Bearer and protocol are replaced whole, so protocol bits set by an earlier option are lost:
// "^FIX^V.120" ends with protocol 0x07000001, while "^V.120^FIX" ends with 0x07080001. The speed
// stays as it was if the rate has no code.
void service(connAttr* a, uint32_t bearer, uint32_t protocol, uint32_t rate) {
    a->bearerCaps = bearer;
    a->protocol = protocol;
    keywordSpeed(a, rate);
}

void applyOption(Opt o, IsdnNumber* number, connAttr* a) {
    switch (o) {
    case Opt::SP:
        // One place is needed for the 's' and one for the terminator. A number already at its full
        // length of ISDN_NUMBER_DIGITS - 1 stays unchanged.
        if (number->numberLength < ISDN_NUMBER_DIGITS - 1) {
            number->number[number->numberLength++] = 's';
            number->number[number->numberLength] = 0;
        }
        break;
    // HDLC and X.75 clear each other's low bit, so the later one wins: 0x07800001 becomes
    // 0x07800002 under X.75. The masks keep 0x00800000 and 0x00080000, so an earlier SYNC or FIX
    // survives.
    case Opt::HDLC: a->protocol = (a->protocol & 0xFFF8D079) | 0x07000001; break;
    case Opt::X75: a->protocol = (a->protocol & 0xFFF8D07A) | 0x07000002; break;
    case Opt::ASYNC: a->protocol = (a->protocol & 0xFF7FFFFF) | 0x07000000; break;
    case Opt::SYNC: a->protocol |= 0x07800000; break;
    case Opt::XP:
        // The result depends on the bearer at this point, set by the caller or by an option
        // further left. A modem bearer keeps its bearer and speed and changes only protocol bits.
        if (a->bearerCaps == ISDN_BC_MODEM)
            a->protocol = (a->protocol & 0xFFF8D178) | 0x07000100;
        else
            service(a, 0x06000001, 0x07800001, 64000);
        break;
    case Opt::MODEM: service(a, 0x06000002, 0x07000800, 33600); break;
    case Opt::V90: service(a, 0x06000002, 0x07002000, 56000); break;
    case Opt::GSM: service(a, 0x06000200, 0x07000080, 9600); break;
    case Opt::GSM1: service(a, 0x06000200, 0x07000040, 9600); break;
    case Opt::GSM2: service(a, 0x06000200, 0x07000050, 9600); break;
    case Opt::GSM3: service(a, 0x06000200, 0x07000030, 9600); break;
    case Opt::V120: service(a, 0x06000800, 0x07000001, 64000); break;
    // Unlike the cases that go through service(), this one keeps the other protocol bits, so an
    // X.75 chosen earlier stays in force.
    case Opt::V110:
        a->protocol = (a->protocol & 0xFF7FFFFF) | 0x07000000;
        a->bearerCaps = 0x06000100;
        keywordSpeed(a, 9600);
        break;
    case Opt::PIAFS:
    case Opt::PIAFS21: service(a, 0x06000001, 0x07010000, 64000); break;
    case Opt::PIAFS20: service(a, 0x06000001, 0x070A0000, 64000); break;
    case Opt::PIAFS10: service(a, 0x06000001, 0x070A0000, 32000); break;
    case Opt::PIAFS_CHINA: service(a, 0x06000001, 0x07040000, 64000); break;
    // FIX and VARIABLE set and clear bit 0x00080000. PIAFS20 and PIAFS10 already contain it, so
    // VARIABLE after them turns 0x070A0000 into 0x07020000.
    case Opt::FIX: a->protocol |= 0x07080000; break;
    case Opt::VARIABLE: a->protocol &= ~0x00080000u; break;
    }
}

// The option's digits as a decimal number; 'K' or 'k' multiplies by 1000 and
// ends it. Saturates instead of wrapping on absurd lengths.
uint32_t optionRate(const char* opt, size_t len) {
    uint64_t rate = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = opt[i];
        if (c == 'K' || c == 'k') {
            rate *= 1000;
            break;
        }
        if (c >= '0' && c <= '9') {
            rate = rate * 10 + uint64_t(c - '0');
            // Clamping after each digit keeps the 64-bit value small enough that neither the next
            // digit nor the factor 1000 can wrap it.
            if (rate > 0xFFFFFFFFull) rate = 0xFFFFFFFFull;
        }
    }
    return rate > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
}

} // namespace

// Returns 0 and leaves both speed fields untouched when the rate has no code; otherwise sets both
// and returns 1.
uint32_t ialSetSpeed(uint32_t rate, connAttr* attr) {
    uint32_t code = ialSpeedCodeForRate(rate);
    if (!code) return 0;
    attr->speed = attr->speedBack = code;
    return 1;
}

// Options apply from left to right, each working on what the previous ones left in attr. The
// number must already be filled in, because SP appends to it. Unknown options are logged and
// skipped without failing the call.
void ialDialOptions(LineID id, const char* options, IsdnNumber* number, connAttr* attr) {
    attr->bcElement[0] = attr->bcElement[1] = attr->bcElement[2] = 0;
    const uint16_t line = lineOf(id);
    const char* p = options ? options : "";
    while (*p) {
        while (*p == '^') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != '^') ++p;
        const size_t len = static_cast<size_t>(p - start);
        char text[64];
        // This copy is for the log and may be cut to 63 characters; matching uses the full text at
        // start.
        const size_t shown = len < sizeof text - 1 ? len : sizeof text - 1;
        std::memcpy(text, start, shown);
        text[shown] = 0;

        if (start[0] >= '0' && start[0] <= '9') {
            uint32_t rate = optionRate(start, len);
            if (ialSetSpeed(rate, attr)) {
                IAL_L("Line %d - option 'speed %ld' found", line, static_cast<long>(rate));
            } else {
                IAL_L("Line %d ==> unsupported option '^%s'", line, text);
            }
            continue;
        }
        const OptionRow* hit = nullptr;
        // The first match wins, so table order decides short forms: "X" selects X.75 rather than
        // XP, "V" selects V.90, and "GSM" selects the plain GSM row although GSM1 would match too.
        for (const OptionRow& row : kOptions) {
            if (std::strlen(row.keyword) < len) continue;
            if (strncasecmp(start, row.keyword, len) == 0) {
                hit = &row;
                break;
            }
        }
        if (!hit) {
            IAL_L("Line %d ==> unsupported option '^%s'", line, text);
            continue;
        }
        IAL_L("Line %d - option '%s' found", line, hit->name);
        applyOption(hit->opt, number, attr);
    }
    IAL_L("Line %d - BC 0x%lx Proto 0x%lx Speed 0x%lx", line, static_cast<unsigned long>(attr->bearerCaps),
          static_cast<unsigned long>(attr->protocol), static_cast<unsigned long>(attr->speed));
}

// Splits the dial string in one pass. "0 123|45+x^64K" gives the number "0123", the sub-address
// "45" and the option "64K", with "+x" ignored. A result of 0 for an empty or overlong part comes
// before number and attr are touched.
uint32_t ialConvertNumber(LineID id, const char* dial, IsdnNumber* number, connAttr* attr) {
    char digits[ISDN_NUMBER_DIGITS] = {};
    char sub[ISDN_SUBADDRESS_SIZE] = {};
    size_t n = 0;
    size_t s = 0;
    const char* p = dial ? dial : "";
    for (; *p && *p != '\n' && *p != '\r' && *p != '^' && *p != '|'; ++p) {
        const char c = *p;
        if (isNumberChar(c)) {
            // An overlong number is refused rather than cut, since a shortened one could reach a
            // different subscriber.
            if (n >= ISDN_NUMBER_DIGITS - 1) return 0;
            digits[n++] = c;
        } else if (!isSkippedChar(c)) {
            IAL_L("ialConvertNumber - Line %d ==> ill. char 0x%x = '%c'", lineOf(id), static_cast<unsigned char>(c),
                  std::isprint(static_cast<unsigned char>(c)) ? c : '.');
        }
    }
    if (!n) return 0;
    if (*p == '|') {
        // The sub-address is taken as written, without the character filter used for the number.
        // It ends at '+' or a second '|', and the text from there up to '^' is dropped.
        for (++p; *p && *p != '\n' && *p != '\r' && *p != '+' && *p != '^' && *p != '|'; ++p) {
            if (s >= ISDN_SUBADDRESS_SIZE - 1) return 0;
            sub[s++] = *p;
        }
        while (*p && *p != '\n' && *p != '\r' && *p != '^') ++p;
    }
    isdnNumberSet(number, digits, sub);
    // Must follow isdnNumberSet, as SP extends the stored number; the length returned below then
    // includes the added 's'.
    if (*p == '^') ialDialOptions(id, p + 1, number, attr);
    return number->numberLength;
}

// The length counts char16_t units, and the text needs no terminator within it. Null text or a
// zero length becomes an empty string, for which ialConvertNumber returns 0.
uint32_t ialConvertWideNumber(LineID id, const char16_t* text, uint32_t length, IsdnNumber* number, connAttr* attr) {
    char dial[ISDN_NUMBER_DIGITS] = {};
    uint32_t n = 0;
    for (; text && n < length && n < ISDN_NUMBER_DIGITS - 1; ++n) {
        dial[n] = static_cast<char>(text[n] & 0xFF);
        if (!dial[n]) break;
    }
    dial[n] = 0;
    return ialConvertNumber(id, dial, number, attr);
}
