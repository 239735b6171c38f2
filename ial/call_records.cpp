// Code tables and printers of the line layers' call records.
#include "ial/call_records.h"

#include <algorithm>

namespace {

// Rate in bit/s of each speed code 0..56.
constexpr uint32_t kSpeedRates[ISDN_SPEED_MAX_CODE + 1] = {
    0,     3100,  3100,  7000,  50,     75,     110,     150,     300,   600,   1200,  2400,
    3600,  4800,  7200,  8000,  9600,   14400,  16000,   16800,   19200, 28800, 32000, 38400,
    48000, 56000, 57600, 64000, 115200, 128000, 1536000, 1920000, 12000, 21600, 24000, 26400,
    31200, 33600, 28000, 29333, 30666,  33333,  34666,   36000,   37333, 38666, 40000, 41333,
    42666, 44000, 45333, 46666, 49333,  50666,  52000,   53333,   54666};

// Lookups strip the top byte from their argument and compare the rest with code, so 0x08000100 is
// found as 0x100.
struct NamedBit {
    uint32_t code; // without class byte
    const char* name;
};

constexpr NamedBit kEventNames[] = {
    {0x1, "ISDN_EVENT_DIALTONE"},     {0x2, "ISDN_EVENT_DIALING"},      {0x4, "ISDN_EVENT_PROCEEDING"},
    {0x8, "ISDN_EVENT_ALERT"},        {0x10, "ISDN_EVENT_CHARGING"},    {0x20, "ISDN_EVENT_CHARGETICK"},
    {0x40, "ISDN_EVENT_DATE"},        {0x80, "ISDN_EVENT_RING"},        {0x100, "ISDN_EVENT_CONNECT"},
    {0x200, "ISDN_EVENT_DISCONNECT"}, {0x400, "ISDN_EVENT_IDLE"},       {0x800, "ISDN_EVENT_REASSIGN_HW"},
    {0x1000, "ISDN_EVENT_SEND_DONE"}, {0x2000, "ISDN_EVENT_RECV_DONE"}, {0x4000, "ISDN_EVENT_FACILITY"},
};

// Not every code is a single bit: 0x30000 (REMOVE_OK) equals ASSIGN_OK and ASSIGN_KO ORed
// together, so rows must be matched by equality of the whole code, not by testing bits.
constexpr NamedBit kCauseNames[] = {
    {0x0, "ISDN_CAUSE_OK"},
    {0x1, "ISDN_CAUSE_UNKNOWN"},
    {0x2, "ISDN_CAUSE_NORMAL"},
    {0x4, "ISDN_CAUSE_REJECT"},
    {0x8, "ISDN_CAUSE_IGNORE"},
    {0x10, "ISDN_CAUSE_BUSY"},
    {0x20, "ISDN_CAUSE_NO_ANSWER"},
    {0x40, "ISDN_CAUSE_BAD_ADDRESS"},
    {0x80, "ISDN_CAUSE_UNREACHABLE"},
    {0x100, "ISDN_CAUSE_HARDWARE"},
    {0x200, "ISDN_CAUSE_INCOMPATIBLE"},
    {0x400, "ISDN_CAUSE_UNAVAIL"},
    {0x800, "ISDN_CAUSE_CONGESTION"},
    {0x8000, "ISDN_CAUSE_OUT_OF_SERVICE"},
    {0x10000, "ISDN_CAUSE_ASSIGN_OK"},
    {0x20000, "ISDN_CAUSE_ASSIGN_KO"},
    {0x30000, "ISDN_CAUSE_REMOVE_OK"},
    {0x40000, "ISDN_CAUSE_REMOVE_KO"},
    {0x50000, "ISDN_CAUSE_E_AGAIN"},
    {0x60000, "ISDN_CAUSE_E_RETRY"},
    {0x90000, "ISDN_CAUSE_CABLE"},
    {0xA0000, "ISDN_CAUSE_SWITCH"},
    {0x100000, "ISDN_CAUSE_FAILURE"},
    {0x200000, "ISDN_CAUSE_TIMEOUT"},
    {0x400000, "ISDN_CAUSE_SHUTDOWN"},
};

// Service name and the protocol family the service implies (NULL: by protocol).
struct ServiceRow {
    // Holds the class byte, unlike NamedBit::code, so a caller's value needs that byte before the
    // comparison.
    uint32_t bc;
    const char* name;
    const char* family;
};
// V.110 and V.120 share the name "Data" and differ only in family. ISDN_BC_DATA has no row: its
// name comes from the fallback in isdnServiceName and its family from the protocol code.
constexpr ServiceRow kServices[] = {
    {ISDN_BC_MODEM, "Modem", "async"}, {ISDN_BC_VOICE, "Voice", "raw"}, {ISDN_BC_TELEX, "Telex", nullptr},
    {ISDN_BC_FAX2, "Fax 2", nullptr},  {ISDN_BC_FAX3, "Fax 3", "T.30"}, {ISDN_BC_FAX4, "Fax 4", nullptr},
    {ISDN_BC_V110, "Data", "V.110"},   {ISDN_BC_GSM, "GSM", "V.110"},   {ISDN_BC_V120, "Data", "V.120"},
    {ISDN_BC_BTX, "BTX", "T.90"},      {ISDN_BC_BTX2, "BTX", "T.90"},   {ISDN_BC_VIDEO, "Video", nullptr},
};

// Matches one exact service code; a mask combining several services yields null, which both
// callers handle.
const ServiceRow* findService(uint32_t bc) {
    for (const auto& row : kServices)
        if (row.bc == bc) return &row;
    return nullptr;
}

} // namespace

// Covers fewer rates than kSpeedRates, so conversion does not always round-trip: code 26 gives
// 57600 bit/s, but 57600 has no row here. The zero-rate row must stay last because the search
// stops on it, and a new row also changes the array size declared in the header.
const IsdnSpeedRow ialSpeedTable[42] = {
    {128000, ISDN_SPEED(29)}, {64000, ISDN_SPEED(27)}, {56000, ISDN_SPEED(25)},
    {54666, ISDN_SPEED(56)},  {53333, ISDN_SPEED(55)}, {52000, ISDN_SPEED(54)},
    {50666, ISDN_SPEED(53)},  {49333, ISDN_SPEED(52)}, {48000, ISDN_SPEED(24)},
    {46666, ISDN_SPEED(51)},  {45333, ISDN_SPEED(50)}, {44000, ISDN_SPEED(49)},
    {42666, ISDN_SPEED(48)},  {41333, ISDN_SPEED(47)}, {40000, ISDN_SPEED(46)},
    {38666, ISDN_SPEED(45)},  {38400, ISDN_SPEED(23)}, {37333, ISDN_SPEED(44)},
    {36000, ISDN_SPEED(43)},  {34666, ISDN_SPEED(42)}, {33600, ISDN_SPEED(37)},
    {33333, ISDN_SPEED(41)},  {32000, ISDN_SPEED(22)}, {31200, ISDN_SPEED(36)},
    {30666, ISDN_SPEED(40)},  {29333, ISDN_SPEED(39)}, {28800, ISDN_SPEED(21)},
    {28000, ISDN_SPEED(38)},  {26400, ISDN_SPEED(35)}, {24000, ISDN_SPEED(34)},
    {21600, ISDN_SPEED(33)},  {19200, ISDN_SPEED(20)}, {16800, ISDN_SPEED(19)},
    {14400, ISDN_SPEED(17)},  {12000, ISDN_SPEED(32)}, {9600, ISDN_SPEED(16)},
    {7200, ISDN_SPEED(14)},   {4800, ISDN_SPEED(13)},  {2400, ISDN_SPEED(11)},
    {1200, ISDN_SPEED(10)},   {600, ISDN_SPEED(9)},    {0, 0},
};

// The range check keeps the index inside kSpeedRates. For example, 0x0500001B becomes 27 and gives
// 64000, while code 57 gives 0.
uint32_t isdnSpeedRate(uint32_t speedCode) {
    uint32_t n = speedCode & ~ISDN_CLASS_MASK;
    return n <= ISDN_SPEED_MAX_CODE ? kSpeedRates[n] : 0;
}

// Needs an exact rate and does no rounding: 64000 gives 0x0500001B, 57000 gives 0.
uint32_t ialSpeedCodeForRate(uint32_t rate) {
    if (rate == 0) return 0;
    for (const IsdnSpeedRow* row = ialSpeedTable; row->rate != 0; ++row)
        if (row->rate == rate) return row->code;
    return 0;
}

// Both fields are cleared before the texts are read, so neither text may point into the record
// itself.
void isdnNumberSet(IsdnNumber* n, const char* number, const char* subaddress) {
    std::memset(n->number, 0, sizeof n->number);
    std::memset(n->subaddress, 0, sizeof n->subaddress);
    // Stopping one byte short of the field leaves the last cleared byte as the NUL: a 70-digit
    // number is stored as 59 digits with numberLength 59.
    size_t len = number ? strnlen(number, sizeof n->number - 1) : 0;
    if (len) std::memcpy(n->number, number, len);
    n->numberLength = static_cast<uint16_t>(len);
    size_t sub = subaddress ? strnlen(subaddress, sizeof n->subaddress - 1) : 0;
    if (sub) std::memcpy(n->subaddress, subaddress, sub);
    n->subaddressLength = static_cast<uint16_t>(sub);
}

// Length and text take up to 72 bytes from offset 12, overwriting attr and the start of numberA,
// so those fields cannot carry their own values in the same event. A null text stores length 0.
void isdnEventSetCauseText(IsdnEvent* ev, const char* text) {
    size_t len = text ? strnlen(text, ISDN_CAUSE_TEXT_MAX) : 0;
    uint16_t len16 = static_cast<uint16_t>(len);
    uint8_t* p = isdnEventBytes(ev) + ISDN_EVENT_ATTR_OFFSET;
    std::memcpy(p, &len16, sizeof len16);
    if (len) std::memcpy(p + sizeof len16, text, len);
    // A terminator when room remains, for readers that print it directly.
    if (len < ISDN_CAUSE_TEXT_MAX) p[sizeof len16 + len] = 0;
}

size_t isdnEventGetCauseText(const IsdnEvent* ev, char* buf, size_t bufSize) {
    if (!buf || bufSize == 0) return 0;
    const uint8_t* p = isdnEventBytes(ev) + ISDN_EVENT_ATTR_OFFSET;
    uint16_t len16;
    std::memcpy(&len16, p, sizeof len16);
    // The stored length is capped by the text area as well as by the buffer, with one byte kept
    // for the NUL: 30 stored characters and a 16-byte buffer give 15.
    size_t len = std::min<size_t>({len16, ISDN_CAUSE_TEXT_MAX, bufSize - 1});
    std::memcpy(buf, p + sizeof len16, len);
    buf[len] = 0;
    return len;
}

// Up to 82 bytes from offset 8 end at offset 90, inside numberA, so value, attr and part of
// numberA are overwritten. The cause word then holds a plain length without a class byte. Length 0
// is accepted even with a null element.
bool isdnEventSetFacility(IsdnEvent* ev, const uint8_t* element, size_t length) {
    if (length > ISDN_FACILITY_MAX || (length && !element)) return false;
    ev->cause = static_cast<uint32_t>(length);
    if (length) std::memcpy(isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET, element, length);
    return true;
}

// The comparison is exact, so a combined code such as ISDN_EVENT_TRANSFER gets the unknown name.
const char* isdnEventName(uint32_t event) {
    uint32_t bit = event & ~ISDN_CLASS_MASK;
    for (const auto& row : kEventNames)
        if (row.code == bit) return row.name;
    return "ISDN_EVENT_???";
}

const char* isdnCauseName(uint32_t cause) {
    uint32_t code = cause & ~ISDN_CLASS_MASK;
    for (const auto& row : kCauseNames)
        if (row.code == code) return row.name;
    return "ISDN_CAUSE_???";
}

const char* isdnServiceName(uint32_t bearerCaps) {
    // ORing in the class byte lets callers pass 0x2 or 0x06000002 alike.
    const ServiceRow* row = findService(bearerCaps | ISDN_CLASS_BC);
    return row ? row->name : "Data";
}

// A family set by the service wins over the protocol: ISDN_BC_FAX3 gives "T.30" whatever protocol
// is passed.
const char* isdnProtocolFamily(uint32_t bearerCaps, uint32_t protocol) {
    const ServiceRow* row = findService(bearerCaps | ISDN_CLASS_BC);
    if (row && row->family) return row->family;
    // Removes the class and sync bits, bits 0x70 and the fixed-speed flag, so variants of one
    // protocol share a case: 0x070A0000 becomes 0x20000 and 0x07800001 becomes 0x1. What remains
    // must equal one case exactly; ISDN_PROTO_ASYNC becomes 0 and gives "none".
    switch (protocol & ~(0x07800070u | ISDN_PROTO_FIXED_SPEED)) {
    case 0x1:
        return "HDLC";
    case 0x2:
    case 0x4:
        return "X.75";
    case 0x100:
        return "async";
    case 0x200:
        return "T.30";
    case 0x400:
        return "T.90";
    case 0x800:
        return "V.42";
    case 0x2000:
        return "V.90";
    case 0x10000:
        return "PIAFS 2.1";
    case 0x20000:
        return "PIAFS 2.0";
    case 0x40000:
        return "PIAFS-CHINA";
    default:
        return "none";
    }
}
