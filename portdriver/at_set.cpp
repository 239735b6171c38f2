// AT settings: the built-in profiles, S-registers, the &, \, #CID, +I, +M and
// +A8 commands, the name tables and the number parsers and printers.
#include "portdriver/at.h"

#include "portdriver/portfn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"
#include "sys/base/dbg.h"

#include <cstdio>
#include <cstring>

namespace {

// Every profile starts from this base. `r{}` zeroes the whole record first, so any field not
// assigned here is 0 in all the profiles; rnaRow, row4 and faxRow call this and then change only
// the fields that differ. Being constexpr, it lets kProfiles be built without start-up code.
constexpr AtProfileRow row(uint8_t n, uint8_t mode, uint8_t prot, uint8_t svc, uint8_t sub, uint8_t speed) {
    AtProfileRow r{};
    r.number = n;
    r.mode = mode;
    r.protocol = prot;
    r.service = svc;
    r.subService = sub;
    r.calledOctet = 0xFF;
    // Two octets packed in one value, low byte first: 0xFF low and 0 high. +iN goes back to this
    // same value when no second number is given, and &V prints it as 255/0.
    r.callingOctets = 0x00FF;
    r.speedSel = speed;
    r.dataAtConnect = 1;
    r.E = 1;
    r.V = 1;
    r.X = 4;
    r.ampD = 2;
    r.ampK = 3;
    r.bsN = 3;
    r.pctC = 3;
    r.dashJ = 1;
    r.x25Num1 = 1;
    r.x25Num2 = 1;
    r.x25Modulus = 8;
    r.x25Window = 2;
    return r;
}

// Framed-HDLC rows (mode 4, protocol 9). They switch echo and verbose results off, unlike the base
// row, and use framing 5, the highest value +iF accepts.
constexpr AtProfileRow rnaRow(uint8_t n, uint8_t sub, uint8_t speed) {
    AtProfileRow r = row(n, 4, 9, 7, sub, speed);
    r.E = 0;
    r.V = 0;
    r.rnaFraming = 5;
    return r;
}

constexpr AtProfileRow row4() {
    AtProfileRow r = row(4, 1, 4, 1, 2, 255);
    r.bsN = 0;
    r.pctC = 0;
    return r;
}

constexpr AtProfileRow faxRow() {
    AtProfileRow r = row(13, 2, 7, 1, 2, 255);
    r.dataAtConnect = 0;
    r.ampK = 6;
    r.protLock = 2;
    r.rspDelay = 25;
    return r;
}

// atProfileRow indexes this table by profile number, so each row must sit at the position equal to
// its first argument. Inserting a row in the middle would shift every later profile.
constexpr AtProfileRow kProfiles[kAtProfileCount] = {
    row(0, 7, 11, 1, 2, 255), row(1, 1, 1, 7, 0, 255),   row(2, 1, 2, 7, 0, 255),    row(3, 1, 3, 7, 0, 7),
    row4(),                   row(5, 1, 5, 1, 2, 255),   row(6, 1, 6, 7, 0, 255),    row(7, 1, 6, 7, 170, 9),
    row(8, 3, 8, 7, 0, 255),  rnaRow(9, 0, 255),         rnaRow(10, 170, 9),         row(11, 5, 10, 7, 0, 255),
    row(12, 6, 10, 7, 0, 255), faxRow(),                 row(14, 1, 0, 255, 255, 255), row(15, 1, 12, 9, 0, 255),
    row(16, 1, 13, 7, 0, 255),
};

// A register and its start value. Registers without an entry stay 0, because atLoadProfile clears
// the whole S array before applying the list.
struct SDefault {
    uint8_t reg, value;
};
constexpr SDefault kSDefaults[] = {{2, 43}, {3, 13}, {4, 10}, {5, 8}, {6, 2}, {7, 60},
                                   {8, 2},  {9, 6},  {10, 14}, {11, 95}, {12, 50}};
// The registers a user may select. Others, such as S3 or S12, have defaults but ATS refuses to
// select them. S134 can be selected and read, but atSReg rejects writes to it.
constexpr uint8_t kSelectable[] = {0, 2, 7, 8, 10, 11, 14, 23, 131, 132, 134, 140, 160, 162, 172};

// One modulation and its modem settings. In the two-element arrays, index 0 applies with automode
// off and index 1 with automode on. For V32 the first mask, 0xFFEF, clears bit 4 alone, while the
// second, 0xFCE0, also clears bits 0 to 3, 8 and 9.
struct Modulation {
    uint16_t number;
    const char* name;
    uint16_t mask[2];
    uint8_t option[2];
    uint32_t flags[2];
};
// msLookup takes the first match, so order matters where a number repeats: 69 finds B212A, and
// B212 is reached by name with the same settings. V90 and V90A share their masks and differ only
// in the option byte.
constexpr Modulation kModulations[] = {
    {0, "V21", {0xFFFE, 0xFEFE}, {0, 0}, {0, 0}},        {1, "V22", {0xFFFB, 0xFCF8}, {0, 0}, {0, 0}},
    {2, "V22B", {0xFFF7, 0xFCF0}, {0, 0}, {0, 0}},       {3, "V23C", {0xFFFD, 0xFEFC}, {0, 0}, {0, 0}},
    {9, "V32", {0xFFEF, 0xFCE0}, {0, 0}, {0, 0}},        {10, "V32B", {0xFFDF, 0xFCC0}, {0, 0}, {0, 0}},
    {11, "V34", {0xFFBF, 0xFC80}, {0, 0}, {0, 0}},       {12, "V90", {0xFF7F, 0xFC00}, {0, 0}, {0, 0}},
    {13, "V90A", {0xFF7F, 0xFC00}, {4, 4}, {0, 0}},      {14, "V23HDX", {0xFFFF, 0xFFFF}, {0, 0}, {2, 6}},
    {15, "V23HDXON", {0xFFFF, 0xFFFF}, {0, 0}, {4, 6}},  {16, "V22F", {0xFFFF, 0xFFFF}, {8, 8}, {0, 0}},
    {17, "V22BF", {0xFFFF, 0xFFFF}, {16, 24}, {0, 0}},   {18, "V29F", {0xFFFF, 0xFFFF}, {32, 56}, {0, 0}},
    {19, "V23S", {0xFFFF, 0xFFFF}, {0, 0}, {8, 8}},      {64, "B103", {0xFEFF, 0xFEFF}, {0, 0}, {0, 0}},
    {69, "B212A", {0xFDFF, 0xFCFF}, {0, 0}, {0, 0}},     {69, "B212", {0xFDFF, 0xFCFF}, {0, 0}, {0, 0}},
    {216, "USER16", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 0, 0x10000u << 0}},
    {217, "USER17", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 1, 0x10000u << 1}},
    {218, "USER18", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 2, 0x10000u << 2}},
    {219, "USER19", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 3, 0x10000u << 3}},
    {220, "USER20", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 4, 0x10000u << 4}},
    {221, "USER21", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 5, 0x10000u << 5}},
    {222, "USER22", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 6, 0x10000u << 6}},
    {223, "USER23", {0xFFFF, 0xFFFF}, {0, 0}, {0x10000u << 7, 0x10000u << 7}},
};
static_assert(sizeof kModulations / sizeof kModulations[0] == 26);

// A code and its printable name. The codes have gaps in kNorms (41 is followed by 54), so these
// tables are searched by code and must not be indexed.
struct Name {
    uint8_t code;
    const char* name;
};
constexpr Name kModes[] = {{1, "MODEM"}, {2, "FAX"}, {3, "XPARENT"}, {4, "RNA"}, {5, "BTX"}, {6, "FRAME"}, {7, "SERIAL"}};
constexpr Name kProtocols[] = {{0, "DETECT"}, {1, "X75"},     {2, "V110S"},    {3, "V110A"}, {4, "MODEMS"},
                               {5, "MODEM"},  {6, "V120"},    {7, "FAX"},      {8, "XPARENT"}, {9, "HDLC"},
                               {10, "BTX"},   {11, "EXT0"},   {12, "X25-DTE"}, {13, "SDLC"}};
constexpr Name kNorms[] = {
    {1, "V21"},        {2, "V23C"},        {3, "V22"},         {4, "V22BIS"},     {5, "V32BIS"},
    {6, "V34"},        {7, "V8"},          {8, "BELL212A"},    {9, "BELL103"},    {10, "V29LL"},
    {11, "V33LL"},     {12, "V90"},        {13, "V21ch2"},     {14, "V27ter"},    {15, "V29"},
    {16, "V33LL"},     {17, "V17"},        {18, "V32"},        {19, "K56FLEX"},   {20, "X2"},
    {21, "V18"},       {22, "V18LH"},      {23, "V18HL"},      {24, "V21LH"},     {25, "V21HL"},
    {26, "BELL103LH"}, {27, "BELL103HL"},  {28, "V23LH"},      {29, "V23HL"},     {30, "EDT110"},
    {31, "BAUDOT45"},  {32, "BAUDOT47"},   {33, "BAUDOT50"},   {34, "DTMF"},      {35, "V18_RESERVED_13"},
    {36, "V18_RESERVED_13"}, {37, "V18_RESERVED_13"}, {38, "V23S"}, {39, "V23HDX"}, {40, "V23HDXON"},
    {41, "AUTO_FRAMER"}, {54, "USER16"},   {55, "USER17"},     {56, "USER18"},    {57, "USER19"},
    {58, "USER20"},    {59, "USER21"},     {60, "USER22"},     {61, "USER23"},    {70, "V34FAX_CONTROL"},
    {71, "V34FAX_PRIMARY"}, {72, "V22FC"}, {73, "V22BISFC"},   {74, "V29FC"},
};
static_assert(sizeof kNorms / sizeof kNorms[0] == 54 || sizeof kNorms / sizeof kNorms[0] == 55);

// Linear search that hands back the caller's fallback text for an unknown code, so the result can
// go straight into a printf without a null test. Deducing N from the array keeps the loop in step
// with the table.
template <size_t N> const char* lookup(const Name (&table)[N], uint32_t code, const char* undef) {
    for (const Name& n : table)
        if (n.code == code) return n.name;
    return undef;
}

// Maps a +iB selector, 0 to 14, to a speed code. The codes count from 1 in kSpeeds: selector 7
// gives code 33, and kSpeeds[32] is 38400. Selector 0 gives 255, which lies outside that table.
constexpr uint8_t kSpeedSelectors[15] = {255, 16, 2, 3, 4, 5, 6, 33, 8, 9, 10, 20, 22, 23, 29};
// Several speeds occur twice, for example 1200 at index 1 and again at index 16. Code to speed is
// therefore unique, but speed to code is not.
constexpr uint32_t kSpeeds[64] = {
    14400, 1200,  2400,  4800,  9600,  19200, 38000, 48000, 56000, 64000, 65536, 75,    110,
    150,   300,   600,   1200,  2400,  4800,  7200,  9600,  12000, 14400, 16800, 19200, 21600,
    24000, 26400, 28800, 31200, 33600, 36000, 38400, 40800, 43200, 45600, 48000, 50400, 52800,
    55200, 56000, 57600, 60000, 62400, 64000, 28000, 29333, 30666, 32000, 33333, 34666, 37333,
    38666, 40000, 41333, 42666, 44000, 45333, 46666, 49333, 50666, 52000, 53333, 54666};

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked isHexDigit first, since other characters give meaningless values.
// OR with 0x20 folds upper case to lower, so 'B' and 'b' both yield 11.
int hexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Cuts the text to fit and always terminates it. The size must be at least 1, because the
// terminator is written in any case.
void setText(char* field, size_t size, const char* from, size_t n) {
    if (n >= size) n = size - 1;
    std::memcpy(field, from, n);
    field[n] = 0;
}

// Relies on the numeric order of the modem states: everything from MS_COMMAND to MS_ANSWERED
// counts. A state inserted between them in the enum joins this range. It decides whether a changed
// profile mode may also change the port's live mode.
bool stateCommandToAnswered(const PortContext* p) {
    return p->ModemState >= MS_COMMAND && p->ModemState <= MS_ANSWERED;
}

} // namespace

const AtProfileRow& atProfileRow(uint32_t n) {
    // An unknown number falls back to profile 1 instead of failing, so callers that must reject
    // bad numbers check the range themselves, as &F does.
    return kProfiles[n < kAtProfileCount ? n : 1];
}

const char* modeName(uint32_t code) {
    return lookup(kModes, code, "<mode-undef>");
}
const char* protName(uint32_t code) {
    return lookup(kProtocols, code, "<prot-undef>");
}
const char* normName(uint32_t code) {
    return lookup(kNorms, code, "<norm-undef>");
}

// The order of the tests carries the meaning, as several bits may be set at once. 0x3C0 includes
// 0x100, so MNP5 must be tested before plain MNP or it would never be reported. Likewise 0x20
// comes before 0x4, so LAPM with compression gets its fuller name.
const char* ecName(uint32_t flags) {
    if (flags & 0x20) return "LAPM/V42BIS";
    if (flags & 0x4) return "LAPM";
    if (flags & 0x100) return "MNP5";
    if (flags & 0x3C0) return "MNP";
    if (flags & 0x400) return "SDLC";
    return "NONE";
}

uint8_t atSpeedCode(uint32_t selector) {
    return selector < 15 ? kSpeedSelectors[selector] : 255;
}

uint32_t atSpeedOfCode(uint32_t code) {
    // Codes count from 1, hence the subtraction. Code 0, the 255 from atSpeedCode and anything
    // above 64 all yield 64000.
    return code >= 1 && code <= 64 ? kSpeeds[code - 1] : 64000;
}

// Returns a zero-based index, one less than the code atSpeedOfCode takes, or -1 for an unlisted
// speed. For a speed that occurs twice the first position is returned: 1200 gives 1, not 16.
int atSpeedIndex(uint32_t speed) {
    for (int i = 0; i < 64; ++i)
        if (kSpeeds[i] == speed) return i;
    return -1;
}

// Selects a modulation into the modem parameters (the record is packed).
bool msSelect(const char* name, int automode, uint16_t* number, ModemParms* m) {
    // Plain locals receive the results because pointers to members of a packed record could be
    // misaligned. They also mean that an unknown name leaves the record as it was.
    uint16_t mask = 0;
    uint8_t option = 0;
    uint32_t flags = 0;
    if (!msLookup(name, automode, number, &mask, &option, &flags)) return false;
    m->modMask = mask;
    m->modOption = option;
    m->modFlags = flags;
    return true;
}

// Finds a modulation by number or by name and picks the settings for the automode state. The
// output parameters are written only on a match, so callers must test the result before using
// them.
int msLookup(const char* name, int automode, uint16_t* number, uint16_t* mask, uint8_t* option, uint32_t* flags) {
    // -1 equals no table number, so a text that does not start with a digit can match only by
    // name.
    int32_t num = -1;
    if (*name >= '0' && *name <= '9') {
        num = 0;
        // The bound stops the accumulation before it could overflow. A value that reaches it is
        // already too large for the 16-bit table numbers and so finds nothing.
        for (const char* c = name; *c >= '0' && *c <= '9' && num < 100000; ++c) num = num * 10 + (*c - '0');
    }
    for (const Modulation& m : kModulations) {
        if (int32_t(m.number) == num || sysStrICmp(m.name, name) == 0) {
            int v = automode ? 1 : 0;
            *number = m.number;
            *mask = m.mask[v];
            *option = m.option[v];
            *flags = m.flags[v];
            return 1;
        }
    }
    return 0;
}

// Resets a profile from a built-in row. The row is copied over the start of the AtProfile, so the
// two types must share that layout; whatever lies beyond the row keeps its old value unless it is
// set below.
void atLoadProfile(PortContext* p, AtProfile* prof, uint32_t n) {
    std::memcpy(static_cast<void*>(prof), &atProfileRow(n), sizeof(AtProfileRow));
    std::memset(prof->S, 0, sizeof prof->S);
    for (const SDefault& d : kSDefaults) prof->S[d.reg] = d.value;
    // Comes after the defaults so that the override wins over them. S132 is set after that, so it
    // always follows the driver-wide setting.
    prof->S[prof->overrideReg] = prof->overrideVal;
    prof->S[132] = uint8_t(Vcomm.Fax2Options);
    // The driver-wide delay is a lower bound: the fax profile's 25 stays with a setting of 10 but
    // becomes 40 with a setting of 40.
    if (prof->rspDelay < Vcomm.RspDelay) prof->rspDelay = Vcomm.RspDelay;
    sysStrNCpyZ(prof->modName, "V90", sizeof prof->modName);
    // Must follow both the row copy, which supplies automodeOff, and the name, which is the search
    // key. With automode on, V90 yields mask 0xFC00.
    msSelect(prof->modName, !prof->automodeOff, &prof->modNumber, &prof->modem);
    (void)p;
}

// ---- number parsing and printing -----------------------------------------------------------------

int32_t atNum(const char** cursor) {
    const char* c = *cursor;
    if (*c < '0' || *c > '9') return -1;
    int64_t v = 0;
    while (*c >= '0' && *c <= '9') {
        // Once the limit is reached the value stops growing, but the digits are still consumed, so
        // parsing resumes after the whole number. The 64-bit type holds the last step: a value
        // just under the limit times 10 still fits.
        if (v < 0x7FFFFFFF) v = v * 10 + (*c - '0');
        ++c;
    }
    *cursor = c;
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(v);
}

// Works as atNum does, but in base 16 and without a prefix. The result saturates at 31 bits, so
// +A8, which takes longer strings, uses this only to find the end of the digits and then reads the
// bytes from the text itself.
int32_t atHex(const char** cursor) {
    const char* c = *cursor;
    if (!isHexDigit(*c)) return -1;
    int64_t v = 0;
    while (isHexDigit(*c)) {
        if (v < 0x7FFFFFFF) v = v * 16 + hexValue(*c);
        ++c;
    }
    *cursor = c;
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(v);
}

// Reads quoted pairs of hex digits and returns the byte count; "" is valid and gives 0. The cursor
// moves only on success, which lets +A8M try another form from the same place. On failure, out may
// already hold some bytes.
int atHexString(const char** cursor, uint8_t* out, uint32_t size) {
    const char* c = *cursor;
    if (*c != '"') return -1;
    ++c;
    uint32_t n = 0;
    while (*c && *c != '"') {
        // Requires a full pair, so an odd digit count fails when the closing quote turns up as the
        // second character. A string that ends early fails the same way, without reading past its
        // terminator.
        if (!isHexDigit(c[0]) || !isHexDigit(c[1])) return -1;
        if (n >= size) return -1;
        out[n++] = uint8_t(hexValue(c[0]) * 16 + hexValue(c[1]));
        c += 2;
    }
    if (*c != '"') return -1;
    *cursor = c + 1;
    return int(n);
}

// Any character other than a digit or the closing quote acts as a separator, so "4,5" and "4 5"
// both give two numbers. A list with more than count numbers is refused outright. As in
// atHexString, the cursor moves only on success.
int atNumList(const char** cursor, uint16_t* out, uint32_t count) {
    const char* c = *cursor;
    if (*c != '"') return -1;
    ++c;
    uint32_t n = 0;
    while (*c && *c != '"') {
        if (*c >= '0' && *c <= '9') {
            int32_t v = atNum(&c);
            if (n >= count) return -1;
            out[n++] = uint16_t(v);
        } else {
            ++c;
        }
    }
    if (*c != '"') return -1;
    *cursor = c + 1;
    return int(n);
}

// Returns the number of characters written, or -1 if the buffer is too small. An empty array
// prints as a single 0, so callers that want nothing printed must test for that first, as
// quotedHex does.
int hexOut(char* buffer, uint32_t size, const uint8_t* data, uint32_t count) {
    if (count == 0) {
        if (size < 2) return -1;
        std::strcpy(buffer, "0");
        return 1;
    }
    if (size < 2 * count + 1) return -1;
    // Each call writes two digits and a terminator, which the next call overwrites. The bytes 0A
    // FF become 0AFF with a return value of 4.
    for (uint32_t i = 0; i < count; ++i) std::snprintf(buffer + 2 * i, 3, "%02X", data[i]);
    return int(2 * count);
}

// Writes a quoted, comma-separated list in the form atNumList reads, and returns its length. An
// empty list gives just the two quotes.
int numListOut(char* buffer, uint32_t size, const uint16_t* data, uint32_t count) {
    uint32_t o = 0;
    auto put = [&](const char* t) {
        size_t n = std::strlen(t);
        // The extra 1 is for the terminator, which is copied along with each piece. The buffer
        // therefore holds a terminated string after every successful step.
        if (o + n + 1 > size) return false;
        std::memcpy(buffer + o, t, n + 1);
        o += uint32_t(n);
        return true;
    };
    if (!put("\"")) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        // The longest piece is a comma with 65535, which takes 7 bytes with its terminator.
        char t[8];
        std::snprintf(t, sizeof t, i ? ",%u" : "%u", unsigned(data[i]));
        if (!put(t)) return -1;
    }
    if (!put("\"")) return -1;
    return int(o);
}

// ---- S-registers --------------------------------------------------------------------------------

int atSReg(PortContext* p, const char** cursor, char letter) {
    AtProfile& f = p->profile;
    if (letter == 's') {
        int32_t n = atNum(cursor);
        for (uint8_t r : kSelectable)
            if (int32_t(r) == n) {
                f.selReg = r;
                return RC_OK;
            }
        return RC_ERROR;
    }
    if (letter == '?') {
        char text[16];
        // Padded to three digits: a value of 60 prints as 060.
        std::snprintf(text, sizeof text, "\r\n%03d", f.S[f.selReg]);
        atPrint(p, text);
        return RC_OK;
    }
    // A missing number comes back as -1 and so fails the range test together with negative values.
    int32_t v = atNum(cursor);
    if (v < 0 || v > 255) return RC_ERROR;
    uint8_t r = f.selReg;
    // Per-register limits: S7 and S10 may not be 0, S11 must be at least 50, and S134 is
    // read-only.
    if ((r == 7 || r == 10) && v == 0) return RC_ERROR;
    if (r == 11 && v < 50) return RC_ERROR;
    if (r == 134) return RC_ERROR;
    f.S[r] = uint8_t(v);
    return RC_OK;
}

// ---- & commands ---------------------------------------------------------------------------------

namespace {

// Prints a length-prefixed field: byte 0 holds the count and the data follows. The limit is the
// full field size, so a valid count is at most one less; a larger one prints as empty quotes.
void quotedHex(char* out, size_t size, const uint8_t* field, uint32_t limit) {
    uint32_t n = field[0];
    if (n >= limit) n = 0;
    char hex[48] = "";
    if (n) hexOut(hex, sizeof hex, field + 1, n);
    std::snprintf(out, size, "\"%s\"", hex);
}

// Prints the active profile, and with any number given also the built-in profiles 1 to 15. Without
// a number, n is -1 and the table is left out.
void ampV(PortContext* p, int32_t n) {
    const AtProfile& f = p->profile;
    // The four values that +iH sets together. If any is non-zero, +iH shows as 1 and a further
    // line gives each of them.
    bool h = f.readDelay || f.readThreshold || f.pacing || f.splitSize;
    char x25[40] = "";
    if (f.protocol == 12)
        std::snprintf(x25, sizeof x25, ",%d,%d,%d,%d", f.x25Modulus, f.x25Window, f.x25Num1, f.x25Num2);
    char sb[32], sl[48], sh[16];
    quotedHex(sb, sizeof sb, f.sb, 12);
    quotedHex(sl, sizeof sl, f.sl, 20);
    quotedHex(sh, sizeof sh, f.sh, 4);
    // The listing is the call's own: ports list under their own locks, so
    // two of them may list at the same time.
    char text[2048];
    int o = std::snprintf(
        text, sizeof text,
        "\r\nPROFILE --- E%d V%d Q%d X%d &D%d &G%d &K%d &Q%d \\V%d \\N%d %%C%d -J%d $F%d\r\n"
        "            S0=%d S7=%d S8=%d S10=%d S11=%d S23=%d S132=%d S160=%d\r\n"
        "            +iM%d +iP%d%s +iU%d +iB%d +iF%d +iD%d +iG%d +iH%d +iN%d/%d/%d\r\n"
        "            +iS%d/%d +iSB%s +iSL%s +iSH%s +iO'%s' +iA'%s'\r\n"
        "            +FClass=%d",
        f.E, f.V, f.Q, f.X, f.ampD, f.ampG, f.ampK, f.ampQ, f.bsV, f.bsN, f.pctC, f.dashJ, f.dollarF, f.S[0], f.S[7],
        f.S[8], f.S[10], f.S[11], f.S[23], f.S[132], f.S[160], f.mode, f.protocol, x25, f.protLock, f.speedSel,
        f.rnaFraming, f.rspDelay, f.rnaOptions, h ? 1 : 0, f.calledOctet, f.callingOctets & 0xFF,
        f.callingOctets >> 8, f.service, f.subService, sb, sl, sh, f.ownNumber, f.answerAddr, p->faxClass);
    auto add = [&](const char* fmt, auto... args) {
        // snprintf returns the length it wanted, so o can exceed the buffer once the text is cut.
        // Without this test the remaining size would wrap to a huge unsigned number.
        if (o < int(sizeof text)) o += std::snprintf(text + o, sizeof text - size_t(o), fmt, args...);
    };
    // Dividing by 8000 turns the stored pacing back into the number +iY takes: 64000 prints as 8.
    if (h) add("\r\n               +iW%d +iX%d +iY%d +iZ%d", f.readDelay, f.readThreshold, f.pacing / 8000, f.splitSize);
    if (f.lastDialled[0]) add("\r\n               last DIAL to '%s'", f.lastDialled);
    if (f.lastCaller[0]) add("\r\n               last RING from '%s'", f.lastCaller);
    if (n >= 0) {
        add("%s", "\r\n");
        for (uint32_t i = 1; i <= 15; ++i) {
            const AtProfileRow& r = atProfileRow(i);
            add("\r\nPROFILE %2d: E%d V%d Q%d X%d &D%d &K%d &Q%d +iM%d +iP%d +iS%d/%d +iB%d", int(i), r.E, r.V, r.Q,
                r.X, r.ampD, r.ampK, r.ampQ, r.mode, r.protocol, r.service, r.subService, r.speedSel);
        }
    }
    if (!f.V) add("%s", "\r\n");
    atPrint(p, text);
}

} // namespace

// The command letter and its number are consumed before they are checked, so the cursor has moved
// even when an error is returned. Letters match in lower case only.
int atAmp(PortContext* p, const char** cursor) {
    AtProfile& f = p->profile;
    char letter = **cursor;
    if (!letter) return RC_ERROR;
    ++*cursor;
    int32_t n = atNum(cursor);
    switch (letter) {
    case 'd':
        if (n < 0 || n > 3) return RC_ERROR;
        f.ampD = uint8_t(n);
        return RC_OK;
    case 'g':
        if (n < 0 || n > 2) return RC_ERROR;
        f.ampG = uint8_t(n);
        return RC_OK;
    case 'k':
        // Unlike &D, &G and &Q, a bare &K is accepted and means 0.
        if (n > 6) return RC_ERROR;
        f.ampK = uint8_t(n < 0 ? 0 : n);
        return RC_OK;
    case 'q':
        if (n < 0 || n > 3) return RC_ERROR;
        f.ampQ = uint8_t(n);
        return RC_OK;
    case 'f': {
        if (n > 16) return RC_ERROR;
        // &F0 loads profile 1, while a bare &F reloads the profile now in use, undoing changes
        // made to the settings the load covers.
        if (n == 0) n = 1;
        if (n < 0) n = f.number;
        PT(18, "[%s] AT factory setting %d of %d", p->name, int(n), 16);
        // Order matters: the fax class is cleared and the profile loaded first, so that
        // faxCheckClass at the end works on the new values. The port's live mode follows only in
        // the states from command to answered; in other states it stays as it is.
        p->faxClass = 0;
        atLoadProfile(p, &f, uint32_t(n));
        if (stateCommandToAnswered(p)) p->portMode = f.mode;
        faxCheckClass(p);
        return RC_OK;
    }
    // Accepted together with a number but without effect, so that strings containing them do not
    // fail.
    case 'c':
    case 'w': return RC_OK;
    case 'v':
        // While initFlag is set nothing is listed, yet the command still counts as successful.
        if (!f.initFlag) ampV(p, n);
        return RC_OK;
    default: return RC_ERROR;
    }
}

// ---- \ commands ---------------------------------------------------------------------------------

int atBackslash(PortContext* p, const char** cursor) {
    AtProfile& f = p->profile;
    char letter = **cursor;
    if (!letter) return RC_ERROR;
    ++*cursor;
    int32_t n = atNum(cursor);
    if (n < 0) n = 0;
    switch (letter) {
    case 'b': {
        if (f.initFlag) return RC_OK;
        // 0 stands for the default of 3. The value is scaled by 100, so a plain \B passes 300 to
        // portBreakSet and the largest accepted value passes 900.
        if (n == 0) n = 3;
        if (n > 9) return RC_ERROR;
        if (p->ModemState != MS_CONNECTED && p->ModemState != MS_DATA && p->ModemState != MS_ESCAPE)
            return RC_NOCARRIER;
        return portBreakSet(p, uint32_t(n) * 100) ? RC_OK : RC_ERROR;
    }
    case 'd': // the low byte; errors and refusals stay traced, as the mask always has them
        // Only the low byte is replaced; higher mask bits survive. \D0 leaves 0x83 in that byte,
        // and \D16 gives 0x93.
        dbgDriverHandle.dbgMask = (dbgDriverHandle.dbgMask & ~0xFFu) | (uint32_t(n) & 0xFF) | 0x83;
        return RC_OK;
    case 'n':
        if (n > 8) return RC_ERROR;
        f.bsN = uint8_t(n);
        return RC_OK;
    case 't': f.idleLimit = uint16_t(n); return RC_OK;
    case 'v': f.bsV = uint8_t(n); return RC_OK;
    default: return RC_ERROR;
    }
}

// ---- #CID -------------------------------------------------------------------------------------

int atCid(PortContext* p, const char** cursor) {
    AtProfile& f = p->profile;
    const char* c = *cursor;
    if (sysStrNICmp(c, "cid", 3) != 0) return RC_ERROR;
    c += 3;
    auto show = [&] {
        char text[16];
        std::snprintf(text, sizeof text, "\r\n%d\r\n", f.cidMode);
        atPrint(p, text);
    };
    if (*c == '?') {
        *cursor = c + 1;
        show();
        return RC_OK;
    }
    if (*c != '=') {
        *cursor = c;
        return RC_ERROR;
    }
    ++c;
    if (*c == '?') {
        *cursor = c + 1;
        show();
        return RC_OK;
    }
    int32_t n = atNum(&c);
    *cursor = c;
    // #CID= with no number stores 255, which cannot be entered directly because larger numbers
    // than 9 are refused below.
    if (n < 0) {
        f.cidMode = 255;
        return RC_OK;
    }
    if (n > 9 || n == 4) return RC_ERROR;
    f.cidMode = uint8_t(n);
    return RC_OK;
}

// ---- +I commands -------------------------------------------------------------------------------

namespace {

// Digits of an address, then an optional subaddress after "|" or "/".
void plusIAddress(const char** cursor, char* number, char* sub) {
    // strchr also finds the terminating zero of its string, so the loop below tests *c first to
    // stop at the end of the command. Letters count as address digits only in lower case.
    static const char kDigits[] = "#*0123456789abcd";
    const char* c = *cursor;
    const char* start = c;
    while (*c && std::strchr(kDigits, *c)) ++c;
    size_t n = size_t(c - start);
    // An address too long for its field is dropped entirely, although the cursor still passes over
    // it. A long subaddress is cut to fit instead.
    if (n > kAtTextSize - 1) n = 0;
    setText(number, kAtTextSize, start, n);
    // Cleared before looking for a separator, so a new address never keeps the subaddress of the
    // previous one.
    sub[0] = 0;
    if (*c == '|' || *c == '/') {
        ++c;
        const char* s = c;
        while (*c >= '0' && *c <= '9') ++c;
        setText(sub, kAtTextSize, s, size_t(c - s));
    }
    *cursor = c;
}

// Stores the byte count in field[0] and the data after it, so max must be at most the field size
// less 1, and no more than the 20 bytes of buf. Parsing goes through buf so that a bad string
// leaves the field intact.
int setHexField(const char** cursor, uint8_t* field, uint32_t max) {
    uint8_t buf[20];
    int n = atHexString(cursor, buf, max);
    if (n < 0) return RC_ERROR;
    field[0] = uint8_t(n);
    std::memcpy(field + 1, buf, size_t(n));
    return RC_OK;
}

// Distinguishes three cases: -2 for no comma, with the cursor unmoved; -1 for a comma with no
// number after it; otherwise the value. Callers treat -2 as the end of the list.
int32_t numAfterComma(const char** c) {
    if (**c != ',') return -2;
    ++*c;
    return atNum(c);
}

} // namespace

// The settings go to f, which need not be p->profile, while p supplies the live port state.
int atPlusI(PortContext* p, AtProfile* f, const char** cursor) {
    char letter = **cursor;
    if (!letter) return RC_ERROR;
    ++*cursor;
    // A reference to the caller's cursor, so ++c and atNum(cursor) advance the same pointer.
    const char*& c = *cursor;
    switch (letter) {
    case 'a': plusIAddress(cursor, f->answerAddr, f->answerSub); return RC_OK;
    case 'o': plusIAddress(cursor, f->ownNumber, f->ownSub); return RC_OK;
    case 'b': {
        int32_t n = atNum(cursor);
        // Matches the selectors in kSpeedSelectors, except that 0 is refused; 255 is the value
        // most built-in profiles carry.
        if ((n < 1 || n > 14) && n != 255) return RC_ERROR;
        f->speedSel = uint8_t(n);
        return RC_OK;
    }
    case 'c': {
        int32_t n = atNum(cursor);
        if (n < 0 || n > 1) return RC_ERROR;
        // Stored inverted: +iC0 sets the flag to 1, the base-row value, and +iC1 clears it.
        f->dataAtConnect = uint8_t(1 - n);
        return RC_OK;
    }
    case 'd':
    case 'g':
    case 't': {
        int32_t n = atNum(cursor);
        if (n < 0 || n > 255) return RC_ERROR;
        (letter == 'd' ? f->rspDelay : letter == 'g' ? f->rnaOptions : f->plusT) = uint8_t(n);
        return RC_OK;
    }
    case 'f': {
        int32_t n = atNum(cursor);
        if (n < 0 || n > 5) return RC_ERROR;
        f->rnaFraming = uint8_t(n);
        return RC_OK;
    }
    // A bare +iH counts as on, since the missing number is -1 and not 0. It sets four fields to
    // the same values that +iW, +iX, +iY and +iZ take when given without a number.
    case 'h': {
        int32_t n = atNum(cursor);
        bool on = n != 0;
        f->readDelay = on ? 1 : 0;
        f->readThreshold = on ? 81 : 0;
        f->pacing = on ? 64000 : 0;
        f->splitSize = on ? 80 : 0;
        return RC_OK;
    }
    case 'l': {
        int32_t n = atNum(cursor);
        if (n < 0 || n > 2048) return RC_ERROR;
        f->frameLimit = uint16_t(n);
        return RC_OK;
    }
    case 'm': {
        int32_t n = atNum(cursor);
        if (n < 1 || n > 6) return RC_ERROR;
        f->mode = uint8_t(n);
        // On the profile or as a dial modifier on the call's copy of it alike.
        if (stateCommandToAnswered(p)) p->portMode = uint8_t(n);
        return RC_OK;
    }
    // Takes one to three numbers separated by slashes. Each is checked before anything is stored,
    // so an error leaves both octet fields as they were; -1 in b or d means that part was not
    // given.
    case 'n': {
        int32_t a = atNum(cursor);
        if (a < 0 || a > 255) return RC_ERROR;
        int32_t b = -1, d = -1;
        if (*c == '/') {
            ++c;
            b = atNum(cursor);
            if (b < 0 || b > 255) return RC_ERROR;
            if (*c == '/') {
                ++c;
                d = atNum(cursor);
                if (d < 0 || d > 255) return RC_ERROR;
            }
        }
        // Bit 7 is forced on in the called octet. In the calling octets it is set on the last one
        // given: +iN1/33 stores 0xA1, while +iN1/33/2 clears it in the low byte and sets it in the
        // high one, giving 0x8221.
        f->calledOctet = uint8_t(a | 0x80);
        if (b < 0)
            f->callingOctets = 0x00FF;
        else if (d < 0)
            f->callingOctets = uint16_t(b | 0x80);
        else
            f->callingOctets = uint16_t((b & 0x7F) | ((d | 0x80) << 8));
        return RC_OK;
    }
    case 'p': {
        int32_t n = atNum(cursor);
        bool known = false;
        // A protocol is accepted if one of the profiles 0 to 15 uses it, which currently means 1
        // to 12. The test n >= 1 excludes both a missing number and protocol 0, which profile 14
        // carries.
        for (uint32_t i = 0; i <= 15; ++i) known = known || (n >= 1 && atProfileRow(i).protocol == n);
        if (!known) return RC_ERROR;
        // The X.25 values are worked on in copies and stored only after the whole list has been
        // parsed, so an error in a later number changes nothing. Values not given keep their
        // current setting.
        uint16_t m = f->x25Modulus, w = f->x25Window, x = f->x25Num1, y = f->x25Num2;
        if (n == 12) {
            int32_t v = numAfterComma(cursor);
            if (v != -2) {
                if (v != 8 && v != 128) return RC_ERROR;
                m = uint16_t(v);
                // A window left over from modulus 128 may be too large for modulus 8. With a
                // window of 20, +iP12,8 lowers it to 8; an explicit window that follows is
                // range-checked instead.
                if (m == 8 && w > 8) w = 8;
                v = numAfterComma(cursor);
                if (v != -2) {
                    if (v < 1 || v > (m == 8 ? 8 : 128)) return RC_ERROR;
                    w = uint16_t(v);
                    v = numAfterComma(cursor);
                    if (v != -2) {
                        if (v < 1 || v > 4095) return RC_ERROR;
                        x = uint16_t(v);
                        v = numAfterComma(cursor);
                        if (v != -2) {
                            if (v < 1 || v > 4095) return RC_ERROR;
                            y = uint16_t(v);
                        }
                    }
                }
            }
        }
        f->protocol = uint8_t(n);
        f->x25Modulus = uint8_t(m);
        f->x25Window = uint8_t(w);
        f->x25Num1 = x;
        f->x25Num2 = y;
        faxCheckClass(p);
        return RC_OK;
    }
    case 's': {
        char k = *c;
        if (k == 'b' || k == 'l' || k == 'h') {
            ++c;
            // The limits are one less than the field sizes quotedHex is given, because byte 0 of
            // each field holds the count.
            return setHexField(cursor, k == 'b' ? f->sb : k == 'l' ? f->sl : f->sh, k == 'b' ? 11 : k == 'l' ? 19 : 3);
        }
        int32_t n = atNum(cursor);
        if (n < 1 || n > 7) return RC_ERROR;
        int32_t sub = 0;
        if (*c == '/') {
            ++c;
            sub = atNum(cursor);
            if (sub < 0 || sub > 255) return RC_ERROR;
        }
        f->service = uint8_t(n);
        f->subService = uint8_t(sub);
        // A new service discards the hex fields, so in one command line +iS has to come before
        // +iSB, +iSL or +iSH.
        f->sb[0] = f->sl[0] = f->sh[0] = 0;
        return RC_OK;
    }
    case 'u': {
        int32_t n = atNum(cursor);
        if (n < 0 || n > 2) return RC_ERROR;
        f->protLock = uint8_t(n);
        faxCheckClass(p);
        return RC_OK;
    }
    case 'w': {
        int32_t n = atNum(cursor);
        f->readDelay = uint16_t(n < 0 ? 1 : n);
        return RC_OK;
    }
    case 'x': {
        int32_t n = atNum(cursor);
        f->readThreshold = uint16_t(n < 0 ? 81 : n);
        return RC_OK;
    }
    case 'y': {
        int32_t n = atNum(cursor);
        // Numbers above 8 are capped, which keeps the product at or below 64000 and within 16
        // bits. +iY3 stores 24000.
        f->pacing = n < 0 ? 64000 : uint16_t((n < 8 ? n : 8) * 8000);
        return RC_OK;
    }
    case 'z': {
        int32_t n = atNum(cursor);
        f->splitSize = uint16_t(n < 0 ? 80 : n);
        return RC_OK;
    }
    default: return RC_ERROR;
    }
}

// ---- +M commands ------------------------------------------------------------------------------

int atPlusM(PortContext* p, const char** cursor) {
    AtProfile& f = p->profile;
    const char*& c = *cursor;
    if (c[0] == 'r' && c[1] == '=') {
        c += 2;
        int32_t n = atNum(cursor);
        f.mrFlag = n != 0;
        return RC_OK;
    }
    if (c[0] != 's') return RC_ERROR;
    if (c[1] == '?') {
        c += 2;
        char text[96];
        std::snprintf(text, sizeof text, "\r\n+MS: %s,%d,%d,%d,%d,%d\r\n", f.modName, f.automodeOff ? 0 : 1,
                      f.modem.minTx, f.modem.maxTx, f.modem.minRx, f.modem.maxRx);
        atPrint(p, text);
        return RC_OK;
    }
    if (c[1] != '=') return RC_ERROR;
    c += 2;
    char mod[16];
    uint32_t n = 0;
    while (*c && *c != ',' && *c != ';' && n < 15) mod[n++] = *c++;
    mod[n] = 0;
    // An empty name, as in +MS=,0, keeps the current modulation and goes on to the remaining
    // fields.
    if (n) {
        uint16_t number, mask;
        uint8_t option;
        uint32_t flags;
        if (!msLookup(mod, !f.automodeOff, &number, &mask, &option, &flags)) return RC_ERROR;
        // Stored after the lookup succeeded, and as typed: +MS=11 selects V34 but +MS? then shows
        // 11. A later msSelect with this text still works, since msLookup accepts numbers too.
        std::memcpy(f.modName, mod, n + 1);
        f.modNumber = number;
        f.modem.modMask = mask;
        f.modem.modOption = option;
        f.modem.modFlags = flags;
    }
    int32_t v = numAfterComma(cursor);
    if (v == -2) return RC_OK;
    if (v >= 0) {
        f.automodeOff = v == 0;
        // The mask depends on automode, so it is looked up again after a change: V34 uses 0xFC80
        // with automode on and 0xFFBF with it off.
        msSelect(f.modName, !f.automodeOff, &f.modNumber, &f.modem);
    }
    // The speed limits are positional, and an empty place keeps the old value: +MS=V34,1,,28800
    // changes only maxTx.
    for (int i = 0; i < 4; ++i) {
        v = numAfterComma(cursor);
        if (v == -2) break;
        if (v < 0) continue;
        uint16_t r = uint16_t(v);
        if (i == 0) f.modem.minTx = r;
        if (i == 1) f.modem.maxTx = r;
        if (i == 2) f.modem.minRx = r;
        if (i == 3) f.modem.maxRx = r;
    }
    return RC_OK;
}

// ---- +A8 commands ------------------------------------------------------------------------------

int atA8(PortContext* p, const char** cursor) {
    AtProfile& f = p->profile;
    const char*& c = *cursor;
    if (c[0] != '8' || (c[1] != 'e' && c[1] != 'm')) return RC_ERROR;
    char kind = c[1];
    c += 2;
    if (kind == 'm') {
        if (*c != '=') return RC_ERROR;
        ++c;
        uint8_t buf[8];
        int n = atHexString(cursor, buf, 8);
        // The quoted form failed and left the cursor where it was, so the same text is tried as
        // bare hex digits. atHex only marks where they end; the bytes are taken from the text, at
        // most 8, and an odd last digit is ignored.
        if (n < 0) {
            const char* s = c;
            int32_t v = atHex(cursor);
            if (v < 0) return RC_ERROR;
            // unquoted pairs of hex digits
            n = 0;
            for (const char* h = s; h + 1 < c && n < 8; h += 2) buf[n++] = uint8_t(hexValue(h[0]) * 16 + hexValue(h[1]));
        }
        // The call direction selects which of the two stored menus is replaced; the other stays as
        // it is.
        if (p->callDirection == 1) {
            std::memcpy(f.a8MenuOut, buf, size_t(n));
            f.a8MenuOutCount = uint8_t(n);
        } else {
            std::memcpy(f.a8MenuIn, buf, size_t(n));
            f.a8MenuInCount = uint8_t(n);
        }
        if (p->portMode == PM_FAX && !f.initFlag) return fax1V8Menu(p);
        return RC_OK;
    }
    if (c[0] == '?') {
        ++c;
        // Sized for full fields: 8 data bytes need 17 characters, and 8 five-digit numbers with
        // commas, quotes and terminator need 50. With no data stored, the hex part prints as 0.
        char hex[20], l1[64], l2[64], text[200];
        hexOut(hex, sizeof hex, f.a8Data, f.a8DataCount);
        numListOut(l1, sizeof l1, f.a8List1, f.a8List1Count);
        numListOut(l2, sizeof l2, f.a8List2, f.a8List2Count);
        std::snprintf(text, sizeof text, "\r\n+A8E: %d,%d,%s,%d,%s,%s\r\n", f.a8Sel[0], f.a8Sel[1], hex, f.a8Third, l1,
                      l2);
        atPrint(p, text);
        return RC_OK;
    }
    if (c[0] != '=') return RC_ERROR;
    ++c;
    if (c[0] == '?') {
        ++c;
        char text[80];
        std::snprintf(text, sizeof text, "\r\n+A8E: (0,1,3,6),(0-5),(%d),(0),(4,5),(1)\r\n", 8);
        atPrint(p, text);
        return RC_OK;
    }
    // Everything is parsed into locals that start from the stored values and is written back only
    // at the end, so an error leaves the profile unchanged. The first two numbers are the
    // exception to keeping old values: if omitted they become 0. +A8E=6 therefore sets 6 and 0 and
    // keeps the rest.
    int32_t a = atNum(cursor);
    if (a < 0) a = 0;
    int32_t b = 0;
    uint8_t data[8];
    int dataCount = f.a8DataCount;
    std::memcpy(data, f.a8Data, sizeof data);
    int32_t third = f.a8Third;
    uint16_t l1[8], l2[8];
    int n1 = f.a8List1Count, n2 = f.a8List2Count;
    std::memcpy(l1, f.a8List1, sizeof l1);
    std::memcpy(l2, f.a8List2, sizeof l2);
    if (*c == ',') {
        ++c;
        b = atNum(cursor);
        if (b < 0) b = 0;
        if (*c == ',') {
            ++c;
            // An empty place keeps the stored data bytes.
            if (*c != ',') {
                const char* s = c;
                int32_t v = atHex(cursor);
                if (v < 0) return RC_ERROR;
                size_t digits = size_t(c - s);
                // Whole bytes only, and at most 8 of them. C1A0 gives two bytes; C1A is an error.
                if (digits > 16 || digits % 2) return RC_ERROR;
                dataCount = int(digits / 2);
                for (int i = 0; i < dataCount; ++i) data[i] = uint8_t(hexValue(s[2 * i]) * 16 + hexValue(s[2 * i + 1]));
            }
            if (*c == ',') {
                ++c;
                third = atNum(cursor);
                // A place left empty here yields -1 and is refused, unlike an empty place for the
                // data bytes.
                if (third < 0 || third > 2) return RC_ERROR;
                if (*c == ',') {
                    ++c;
                    // The lists must be quoted, and each holds at most 8 numbers. An empty pair of
                    // quotes clears the list.
                    n1 = atNumList(cursor, l1, 8);
                    if (n1 < 0) return RC_ERROR;
                    if (*c == ',') {
                        ++c;
                        n2 = atNumList(cursor, l2, 8);
                        if (n2 < 0) return RC_ERROR;
                    }
                }
            }
        }
    }
    // The upper bounds of the first two numbers are checked only after the whole command has been
    // read, but still before anything is stored.
    if (a > 6 || b > 6) return RC_ERROR;
    f.a8Sel[0] = uint8_t(a);
    f.a8Sel[1] = uint8_t(b);
    std::memcpy(f.a8Data, data, sizeof data);
    f.a8DataCount = uint8_t(dataCount);
    f.a8Third = uint8_t(third);
    std::memcpy(f.a8List1, l1, sizeof l1);
    f.a8List1Count = uint8_t(n1);
    std::memcpy(f.a8List2, l2, sizeof l2);
    f.a8List2Count = uint8_t(n2);
    if (p->portMode == PM_FAX) return fax1V8Setup(p);
    return RC_OK;
}
