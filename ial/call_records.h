// Call records and events shared by the line layers of an adapter instance.
//
// Calls go down the stack in listen, dial, accept and disconnect records that
// begin with a `cbContext`; events come up in an `IsdnEvent` built on the
// poster's stack. Every layer, the call manager and the trace output agree on
// these layouts and on the code spaces below, so the records are fixed byte
// for byte (little-endian, natural alignment of the x86-64 driver).
//
// Each code space carries its class in the top byte of a 32-bit word: 0x02
// causes, 0x04 number types, 0x05 speeds, 0x06 bearer services, 0x07
// protocols, 0x08 events. All constants below include their class byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct IsdnEvent;

// ---- code classes -----------------------------------------------------------
inline constexpr uint32_t ISDN_CLASS_MASK = 0xFF000000;
inline constexpr uint32_t ISDN_CLASS_CAUSE = 0x02000000;
inline constexpr uint32_t ISDN_CLASS_NUMBER = 0x04000000;
inline constexpr uint32_t ISDN_CLASS_SPEED = 0x05000000;
inline constexpr uint32_t ISDN_CLASS_BC = 0x06000000;
inline constexpr uint32_t ISDN_CLASS_PROTOCOL = 0x07000000;
inline constexpr uint32_t ISDN_CLASS_EVENT = 0x08000000;

// ---- events (ISDN_EVENT) --------------------------------------------------------
inline constexpr uint32_t ISDN_EVENT_DIALTONE = 0x08000001;
inline constexpr uint32_t ISDN_EVENT_DIALING = 0x08000002;
inline constexpr uint32_t ISDN_EVENT_PROCEEDING = 0x08000004;
inline constexpr uint32_t ISDN_EVENT_ALERT = 0x08000008;
inline constexpr uint32_t ISDN_EVENT_CHARGING = 0x08000010;
inline constexpr uint32_t ISDN_EVENT_CHARGETICK = 0x08000020;
inline constexpr uint32_t ISDN_EVENT_DATE = 0x08000040;
inline constexpr uint32_t ISDN_EVENT_RING = 0x08000080;
inline constexpr uint32_t ISDN_EVENT_CONNECT = 0x08000100;
inline constexpr uint32_t ISDN_EVENT_DISCONNECT = 0x08000200;
inline constexpr uint32_t ISDN_EVENT_IDLE = 0x08000400;
inline constexpr uint32_t ISDN_EVENT_REASSIGN_HW = 0x08000800;
inline constexpr uint32_t ISDN_EVENT_SEND_DONE = 0x08001000;
inline constexpr uint32_t ISDN_EVENT_RECV_DONE = 0x08002000;
inline constexpr uint32_t ISDN_EVENT_FACILITY = 0x08004000;
// The two data events together.
inline constexpr uint32_t ISDN_EVENT_TRANSFER = 0x08003000;
// Every event but REASSIGN_HW and FACILITY.
inline constexpr uint32_t ISDN_EVENTS_ALL = 0x080037FF;
// Named by the middle layers' event handling (the PPP filter layer adds its bit
// to the masks it passes down); no layer creates it.
inline constexpr uint32_t ISDN_EVENT_PPP_PRIVATE = 0x08010000;

// Events an entry needs enabled in the record's mask (result 5 otherwise).
inline constexpr uint32_t ISDN_EVENTS_NEEDED_LISTEN = 0x00000080;
inline constexpr uint32_t ISDN_EVENTS_NEEDED_CALL = 0x00007700;      // dial, accept
inline constexpr uint32_t ISDN_EVENTS_NEEDED_DISC = 0x00000600;      // disconnect
inline constexpr uint32_t ISDN_EVENTS_NEEDED_DISC_DATA = 0x00007600; // disconnect with data queued
inline constexpr uint32_t ISDN_EVENTS_NEEDED_DATA = 0x00007000;      // send, receive

// ---- causes (ISDN_CAUSE) --------------------------------------------------------
inline constexpr uint32_t ISDN_CAUSE_OK = 0x02000000;
inline constexpr uint32_t ISDN_CAUSE_UNKNOWN = 0x02000001;
inline constexpr uint32_t ISDN_CAUSE_NORMAL = 0x02000002;
inline constexpr uint32_t ISDN_CAUSE_REJECT = 0x02000004;
inline constexpr uint32_t ISDN_CAUSE_IGNORE = 0x02000008;
inline constexpr uint32_t ISDN_CAUSE_BUSY = 0x02000010;
inline constexpr uint32_t ISDN_CAUSE_NO_ANSWER = 0x02000020;
inline constexpr uint32_t ISDN_CAUSE_BAD_ADDRESS = 0x02000040;
inline constexpr uint32_t ISDN_CAUSE_UNREACHABLE = 0x02000080;
inline constexpr uint32_t ISDN_CAUSE_HARDWARE = 0x02000100;
inline constexpr uint32_t ISDN_CAUSE_INCOMPATIBLE = 0x02000200;
inline constexpr uint32_t ISDN_CAUSE_UNAVAIL = 0x02000400;
inline constexpr uint32_t ISDN_CAUSE_CONGESTION = 0x02000800;
inline constexpr uint32_t ISDN_CAUSE_OUT_OF_SERVICE = 0x02008000;
inline constexpr uint32_t ISDN_CAUSE_ASSIGN_OK = 0x02010000;
inline constexpr uint32_t ISDN_CAUSE_ASSIGN_KO = 0x02020000;
inline constexpr uint32_t ISDN_CAUSE_REMOVE_OK = 0x02030000;
inline constexpr uint32_t ISDN_CAUSE_REMOVE_KO = 0x02040000;
inline constexpr uint32_t ISDN_CAUSE_E_AGAIN = 0x02050000;
inline constexpr uint32_t ISDN_CAUSE_E_RETRY = 0x02060000;
inline constexpr uint32_t ISDN_CAUSE_CABLE = 0x02090000;
inline constexpr uint32_t ISDN_CAUSE_SWITCH = 0x020A0000;
inline constexpr uint32_t ISDN_CAUSE_FAILURE = 0x02100000;
inline constexpr uint32_t ISDN_CAUSE_TIMEOUT = 0x02200000;
inline constexpr uint32_t ISDN_CAUSE_SHUTDOWN = 0x02400000;

// ---- number types -------------------------------------------------------------------
inline constexpr uint32_t ISDN_NUMBER_UNKNOWN = 0x04000001;
inline constexpr uint32_t ISDN_NUMBER_NATIONAL = 0x04000002;
inline constexpr uint32_t ISDN_NUMBER_INTERNATIONAL = 0x04000004;
inline constexpr uint32_t ISDN_NUMBER_NETWORK = 0x04000008;
inline constexpr uint32_t ISDN_NUMBER_SUBSCRIBER = 0x04000010;

// ---- bearer services (ISDN_BC) ------------------------------------------------------
inline constexpr uint32_t ISDN_BC_DATA = 0x06000001;
inline constexpr uint32_t ISDN_BC_MODEM = 0x06000002;
inline constexpr uint32_t ISDN_BC_VOICE = 0x06000008;
inline constexpr uint32_t ISDN_BC_TELEX = 0x06000010;
inline constexpr uint32_t ISDN_BC_FAX2 = 0x06000020;
inline constexpr uint32_t ISDN_BC_FAX3 = 0x06000040;
inline constexpr uint32_t ISDN_BC_FAX4 = 0x06000080;
inline constexpr uint32_t ISDN_BC_V110 = 0x06000100;
inline constexpr uint32_t ISDN_BC_GSM = 0x06000200;
inline constexpr uint32_t ISDN_BC_V120 = 0x06000800;
inline constexpr uint32_t ISDN_BC_BTX = 0x06001000;
inline constexpr uint32_t ISDN_BC_BTX2 = 0x06002000;
inline constexpr uint32_t ISDN_BC_VIDEO = 0x06004000;
inline constexpr uint32_t ISDN_BC_TELETEX = 0x06008000;
inline constexpr uint32_t ISDN_BC_AUDIOVISUAL = 0x06010000;

// ---- protocols (connAttr word 4) ------------------------------------------------
inline constexpr uint32_t ISDN_PROTO_SYNC_BITS = 0x07800000; // all set: synchronous framing
inline constexpr uint32_t ISDN_PROTO_SYNC_FLAG = 0x00800000;
inline constexpr uint32_t ISDN_PROTO_FIXED_SPEED = 0x00080000;
inline constexpr uint32_t ISDN_PROTO_HDLC_SYNC = 0x07800001; // the adapter default
inline constexpr uint32_t ISDN_PROTO_HDLC = 0x07000001;
inline constexpr uint32_t ISDN_PROTO_X75_SYNC = 0x07800002;
inline constexpr uint32_t ISDN_PROTO_X75 = 0x07000002;
inline constexpr uint32_t ISDN_PROTO_X75_UI_SYNC = 0x07800004;
inline constexpr uint32_t ISDN_PROTO_X75_UI = 0x07000004;
inline constexpr uint32_t ISDN_PROTO_ASYNC = 0x07000000;
inline constexpr uint32_t ISDN_PROTO_SPEECH = 0x07000008;
inline constexpr uint32_t ISDN_PROTO_RAW_BC = 0x07000020; // bit: BC element in connAttr words 5 to 7
inline constexpr uint32_t ISDN_PROTO_GSM3 = 0x07000030;
inline constexpr uint32_t ISDN_PROTO_GSM1 = 0x07000040;
inline constexpr uint32_t ISDN_PROTO_GSM2 = 0x07000050;
inline constexpr uint32_t ISDN_PROTO_GSM = 0x07000080;
inline constexpr uint32_t ISDN_PROTO_MODEM_TRANSPARENT = 0x07000100;
inline constexpr uint32_t ISDN_PROTO_FAX3 = 0x07000200;
inline constexpr uint32_t ISDN_PROTO_BTX = 0x07000400;
inline constexpr uint32_t ISDN_PROTO_MODEM = 0x07000800;
inline constexpr uint32_t ISDN_PROTO_SPEECH_TRANSPARENT = 0x07001000;
inline constexpr uint32_t ISDN_PROTO_V90 = 0x07002000;
inline constexpr uint32_t ISDN_PROTO_PIAFS21 = 0x07010000;
inline constexpr uint32_t ISDN_PROTO_PIAFS20 = 0x07020000; // bit: PIAFS 2.0 family
inline constexpr uint32_t ISDN_PROTO_PIAFS20_FIXED = 0x070A0000;
inline constexpr uint32_t ISDN_PROTO_PIAFS_CHINA = 0x07040000;
inline constexpr uint32_t ISDN_PROTO_PIAFS_CHINA_FIXED = 0x070C0000;

constexpr bool isdnProtocolIsSync(uint32_t protocol) {
    return (protocol & ISDN_PROTO_SYNC_BITS) == ISDN_PROTO_SYNC_BITS;
}
constexpr bool isdnProtocolIsPiafs(uint32_t protocol) {
    return (protocol & 0x07010000) == 0x07010000 || (protocol & 0x07020000) == 0x07020000 ||
           (protocol & 0x07040000) == 0x07040000;
}

// ---- speeds (connAttr words 1 and 2) ----------------------------------------------
constexpr uint32_t ISDN_SPEED(uint32_t n) {
    return ISDN_CLASS_SPEED | n;
}
inline constexpr uint32_t ISDN_SPEED_MAX_CODE = 56;
// Rate in bit/s of speed code n (class byte ignored); 0 for "not set" and for
// codes beyond the table.
uint32_t isdnSpeedRate(uint32_t speedCode);

// The IDI abstraction layer's rate table (dial option "speed", `ProtocolSpeed`,
// PIAFS defaults): 41 rates searched in order, first match wins, ended by a
// zero rate.
struct IsdnSpeedRow {
    uint32_t rate; // bit/s
    uint32_t code; // speed code with class byte
};
extern const IsdnSpeedRow ialSpeedTable[42];
// Speed code of a rate of the table above, or 0 when the table has no row for it.
uint32_t ialSpeedCodeForRate(uint32_t rate);

// ---- per-line record rules -----------------------------------------------------------
// Each layer's line record begins with (or, in the middle layers, carries near
// its start) a 32-bit tag that every lookup by LineID checks.
inline constexpr uint32_t LINE_TAG_IAL = 0x5f504b5f;
inline constexpr uint32_t LINE_TAG_ASYNC = 0x53594E43;     // 'CNYS'
inline constexpr uint32_t LINE_TAG_SHORTHOLD = 0x53684362; // 'ShCb'
inline constexpr uint32_t LINE_TAG_PPP = 0x50505020;       // ' PPP'
inline constexpr uint32_t LINE_TAG_TAPI = 0x54615069;      // 'TaPi'
// Line states shared by the middle layers.
inline constexpr uint32_t LINE_STATE_IDLE = 1;
inline constexpr uint32_t LINE_STATE_DIALING = 2;
inline constexpr uint32_t LINE_STATE_OFFERING = 4;
inline constexpr uint32_t LINE_STATE_CONNECTED = 8;
inline constexpr uint32_t LINE_STATE_DISCONNECTING = 16;

// ---- records ------------------------------------------------------------------------------
using IsdnEventHandler = void (*)(IsdnEvent* event, void* context);

// The upper layer's event handler record, handed down with listen, dial and
// accept. A layer saves the caller's three fields, puts its own in, calls the
// layer below and writes the caller's fields back before it returns.
struct cbContext {
    void* context;
    uint64_t eventMask; // bits 0-14: the events (low 15 bits of the code) wanted
    IsdnEventHandler cbHandler;
};
static_assert(sizeof(cbContext) == 24);
static_assert(offsetof(cbContext, eventMask) == 8);
static_assert(offsetof(cbContext, cbHandler) == 16);

// Call attributes: eight u32 words.
struct connAttr {
    uint32_t lineId;       // word 0: 0 from callers; the offered Link's LineID in a RING
    uint32_t speed;        // word 1: speed code of the call (forward rate)
    uint32_t speedBack;    // word 2: speed code of the opposite direction
    uint32_t bearerCaps;   // word 3: ISDN_BC code
    uint32_t protocol;     // word 4: protocol code
    uint32_t bcElement[3]; // words 5-7: a raw bearer-capability element when protocol has 0x20
};
static_assert(sizeof(connAttr) == 32);
static_assert(offsetof(connAttr, bearerCaps) == 12);
static_assert(offsetof(connAttr, protocol) == 16);

// The 92-byte number record.
inline constexpr size_t ISDN_NUMBER_DIGITS = 60;   // incl. NUL: at most 59 digits
inline constexpr size_t ISDN_SUBADDRESS_SIZE = 24; // incl. NUL: at most 23 characters
struct IsdnNumber {
    uint32_t type;         // ISDN_NUMBER_* of a received number; dialling leaves it alone
    uint16_t numberLength; // digits, without the NUL
    uint16_t subaddressLength;
    char number[ISDN_NUMBER_DIGITS];
    char subaddress[ISDN_SUBADDRESS_SIZE];
};
static_assert(sizeof(IsdnNumber) == 92);
static_assert(offsetof(IsdnNumber, numberLength) == 4);
static_assert(offsetof(IsdnNumber, subaddressLength) == 6);
static_assert(offsetof(IsdnNumber, number) == 8);
static_assert(offsetof(IsdnNumber, subaddress) == 68);

// Sets the number and subaddress from NUL-terminated texts, cutting each to
// what its field holds; a NULL text leaves the field empty. The type stays.
void isdnNumberSet(IsdnNumber* n, const char* number, const char* subaddress);

// IfListen. Listen is disabled by a NULL handler with a mask of zero in its lower 32 bits.
struct IalListenParam {
    cbContext cb;
    uint32_t listenCaps; // ISDN_BC bits, class byte ignored
};
static_assert(offsetof(IalListenParam, listenCaps) == 24);

// IfDial: the called party's number lies in the first 92 bytes of the
// 128-byte dial string buffer.
struct IalDialParam {
    cbContext cb;
    connAttr attr;
    IsdnNumber number;
    uint8_t dialStringRest[128 - sizeof(IsdnNumber)];
};
static_assert(offsetof(IalDialParam, attr) == 24);
static_assert(offsetof(IalDialParam, number) == 56);
static_assert(sizeof(IalDialParam) == 56 + 128);

// IfAccept.
struct IalAcceptParam {
    cbContext cb;
    connAttr attr;
};
static_assert(offsetof(IalAcceptParam, attr) == 24);
static_assert(sizeof(IalAcceptParam) == 56);

// IfDisc: eight words like connAttr; the IDI abstraction layer reads word 0
// only: ISDN_CAUSE_REJECT refuses an offered call, any other value disconnects.
struct IalDiscParam {
    cbContext cb;
    uint32_t cause;
    uint32_t reserved[7];
};
static_assert(offsetof(IalDiscParam, cause) == 24);
static_assert(sizeof(IalDiscParam) == 56);

// Packet descriptor of one send frame or one receive buffer. The NDIS/PROXY
// layer owns them; every layer below hands each back in exactly one SEND_DONE
// or RECV_DONE event and never frees one.
struct pktDesc {
    uint32_t status;  // ISDN_CAUSE_OK with data, ISDN_CAUSE_SHUTDOWN handed back without
    uint32_t bufSize; // capacity of a receive buffer
    uint32_t dataLen; // bytes to send, or received
    uint8_t* data;
    pktDesc* next;     // queue link while a layer holds it; NULL when alone
    uint32_t sequence; // given by the NDIS/PROXY layer to send descriptors; left alone below
};
static_assert(offsetof(pktDesc, bufSize) == 4);
static_assert(offsetof(pktDesc, dataLen) == 8);
static_assert(offsetof(pktDesc, data) == 16);
static_assert(offsetof(pktDesc, next) == 24);
static_assert(offsetof(pktDesc, sequence) == 32);
static_assert(sizeof(pktDesc) == 40);

// The event record, built by the poster on its stack and valid only during
// the handler call. Several events overlay the areas behind the cause word:
//   SEND_DONE/RECV_DONE: a pktDesc pointer in the 64-bit value (covers attr.lineId);
//   DATE: a 64-bit time in the value;
//   CONNECT: the Link's number record from the attr field on;
//   DISCONNECT/IDLE from the network: u16 length and cause text from the attr field on;
//   REASSIGN_HW: the eight connAttr words from the value field on, then the number record;
//   FACILITY: the element bytes (at most 82) from the value field on, length in the cause word.
// Use the accessors below for these overlays; they copy bytes and need no alignment.
struct IsdnEvent {
    uint32_t event; // ISDN_EVENT_*
    uint32_t cause; // ISDN_CAUSE_*; FACILITY: element length
    uint32_t value; // low half of the 64-bit value
    connAttr attr;
    IsdnNumber numberA; // calling party of an offered call, or the connected party
    IsdnNumber numberB; // called party of an offered call
};
static_assert(offsetof(IsdnEvent, cause) == 4);
static_assert(offsetof(IsdnEvent, value) == 8);
static_assert(offsetof(IsdnEvent, attr) == 12);
static_assert(offsetof(IsdnEvent, numberA) == 44);
static_assert(offsetof(IsdnEvent, numberB) == 136);
static_assert(sizeof(IsdnEvent) == 228);

inline constexpr size_t ISDN_EVENT_VALUE_OFFSET = offsetof(IsdnEvent, value);
inline constexpr size_t ISDN_EVENT_ATTR_OFFSET = offsetof(IsdnEvent, attr);
inline constexpr size_t ISDN_FACILITY_MAX = 82;
// Cause text: u16 length, then the text (no terminator needed) within the attr field and numberA.
inline constexpr size_t ISDN_CAUSE_TEXT_MAX = 70;

inline uint8_t* isdnEventBytes(IsdnEvent* ev) {
    return reinterpret_cast<uint8_t*>(ev);
}
inline const uint8_t* isdnEventBytes(const IsdnEvent* ev) {
    return reinterpret_cast<const uint8_t*>(ev);
}

inline uint64_t isdnEventValue64(const IsdnEvent* ev) {
    uint64_t v;
    std::memcpy(&v, isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET, sizeof v);
    return v;
}
inline void isdnEventSetValue64(IsdnEvent* ev, uint64_t v) {
    std::memcpy(isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET, &v, sizeof v);
}
inline pktDesc* isdnEventPacket(const IsdnEvent* ev) {
    pktDesc* p;
    std::memcpy(&p, isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET, sizeof p);
    return p;
}
inline void isdnEventSetPacket(IsdnEvent* ev, pktDesc* p) {
    std::memcpy(isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET, &p, sizeof p);
}
// REASSIGN_HW: call attributes from the value field on, the number right behind them.
inline void isdnEventGetReassign(const IsdnEvent* ev, connAttr* attr, IsdnNumber* number) {
    if (attr) std::memcpy(attr, isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET, sizeof *attr);
    if (number)
        std::memcpy(number, isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET + sizeof(connAttr), sizeof *number);
}
inline void isdnEventSetReassign(IsdnEvent* ev, const connAttr* attr, const IsdnNumber* number) {
    std::memcpy(isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET, attr, sizeof *attr);
    if (number)
        std::memcpy(isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET + sizeof(connAttr), number, sizeof *number);
}
// CONNECT: the connected Link's number record from the attr field on.
inline void isdnEventGetConnectNumber(const IsdnEvent* ev, IsdnNumber* number) {
    std::memcpy(number, isdnEventBytes(ev) + ISDN_EVENT_ATTR_OFFSET, sizeof *number);
}
inline void isdnEventSetConnectNumber(IsdnEvent* ev, const IsdnNumber* number) {
    std::memcpy(isdnEventBytes(ev) + ISDN_EVENT_ATTR_OFFSET, number, sizeof *number);
}
// DISCONNECT/IDLE: the network's cause text (cut to ISDN_CAUSE_TEXT_MAX).
void isdnEventSetCauseText(IsdnEvent* ev, const char* text);
// Copies the cause text into buf (NUL-terminated, cut to the buffer); returns its length.
size_t isdnEventGetCauseText(const IsdnEvent* ev, char* buf, size_t bufSize);
// FACILITY: element bytes (with their two header bytes) from the value field
// on, the length in the cause word; elements longer than ISDN_FACILITY_MAX are
// refused (false, record unchanged).
bool isdnEventSetFacility(IsdnEvent* ev, const uint8_t* element, size_t length);
inline const uint8_t* isdnEventFacility(const IsdnEvent* ev) {
    return isdnEventBytes(ev) + ISDN_EVENT_VALUE_OFFSET;
}

// ---- printers -----------------------------------------------------------------------------
// "ISDN_EVENT_CONNECT", ... or "ISDN_EVENT_???" (class byte ignored; one bit expected).
const char* isdnEventName(uint32_t event);
// "ISDN_CAUSE_OK", ... or "ISDN_CAUSE_???" (class byte ignored).
const char* isdnCauseName(uint32_t cause);
// Service name of a bearer code for "unsupported service %s / %s": "Modem",
// "Voice", "Telex", "Fax 2", "Fax 3", "Fax 4", "GSM", "BTX", "Video", else "Data".
const char* isdnServiceName(uint32_t bearerCaps);
// Protocol family for the same text: the one of the service, else by protocol
// code ("HDLC", "X.75", "async", "T.30", "T.90", "V.42", "V.90", "PIAFS 2.1",
// "PIAFS 2.0", "PIAFS-CHINA", "none").
const char* isdnProtocolFamily(uint32_t bearerCaps, uint32_t protocol);
