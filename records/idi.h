// IDI: the one request/indication interface through which every adapter
// controller, active or passive, is driven. A user fills an ENTITY record and
// hands it to the controller's request function; the controller answers with
// return codes and indications by calling the callback kept in that ENTITY.
//
// The record layouts here are shared by every IDI user (the line layers, the
// port driver, the management code) and every controller, so they are fixed
// to the byte, padding included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ENTITY;

// ---- buffer descriptor ---------------------------------------------------------
// The user owns the descriptors and the bytes they point to: for transmit
// until the request's return code, for receive until the callback with
// RState 2.
struct IdiBuffer {
    uint16_t length;
    uint8_t pad[6];
    uint8_t* data;
};
static_assert(sizeof(IdiBuffer) == 16);
static_assert(offsetof(IdiBuffer, length) == 0);
static_assert(offsetof(IdiBuffer, data) == 8);

using IdiCallbackFunc = void (*)(ENTITY* e);
using IdiRequestFunc = void (*)(ENTITY* e);

// ---- the entity record -----------------------------------------------------------
// Owned by the user, who keeps it alive and unmoved from the first request
// until the entity is removed again.
struct ENTITY {
    uint8_t Req;       // request code; 0 while none is outstanding (0 with Rc set: synchronous request)
    uint8_t Rc;        // return code (synchronous request: the IDI_SYNC_REQ code)
    uint8_t Ind;       // indication code
    uint8_t ReqCh;     // channel of the request (0 for the line layers)
    uint8_t RcCh;      // channel of the return code
    uint8_t IndCh;     // channel of the indication
    uint8_t Id;        // entity type before ASSIGN, the controller's Id after ASSIGN_OK
    uint8_t reserved1;
    uint8_t XCount;    // transmit descriptors in XBufs
    uint8_t RNum;      // receive descriptors offered in RBufs (set in the look-ahead callback)
    uint8_t pad1[6];
    IdiBuffer* XBufs;
    IdiBuffer* RBufs;
    uint16_t RDataLen; // total length of the current indication's data
    uint8_t pad2[6];
    uint8_t* RData;    // look-ahead: u16 length then at most 270 bytes
    uint8_t RNR;       // look-ahead answer: 0 accept, 1 not ready, 2 discard
    uint8_t RState;    // 0 more data follow, 1 look-ahead holds all, 2 copied into RBufs, 0xFF with an Rc
    uint8_t pad3[6];
    IdiCallbackFunc callback;
    uint16_t user[2];  // line layers: [0] 1 signalling / 2 network, [1] line | adapter << 10
    uint8_t e_no;      // controller's slot for the entity; WIDE_ID: high byte of the type/Id
    uint8_t reserved2; // WIDE_ID: low byte of the type before ASSIGN, of the wide Id after it
    uint8_t More;      // controller's request state (IDI_MORE_*)
    uint8_t MoreInd;   // indication code that marks a fragment with more to follow
    uint8_t XIndex;    // current transmit descriptor
    uint8_t RIndex;    // current receive descriptor (255: no receive in progress)
    uint16_t XPos;     // offset in the current transmit descriptor
    uint16_t RPos;     // offset in the current receive descriptor
    uint8_t pad4[2];
};
static_assert(sizeof(ENTITY) == 80);
static_assert(offsetof(ENTITY, Req) == 0);
static_assert(offsetof(ENTITY, Rc) == 1);
static_assert(offsetof(ENTITY, Ind) == 2);
static_assert(offsetof(ENTITY, ReqCh) == 3);
static_assert(offsetof(ENTITY, RcCh) == 4);
static_assert(offsetof(ENTITY, IndCh) == 5);
static_assert(offsetof(ENTITY, Id) == 6);
static_assert(offsetof(ENTITY, reserved1) == 7);
static_assert(offsetof(ENTITY, XCount) == 8);
static_assert(offsetof(ENTITY, RNum) == 9);
static_assert(offsetof(ENTITY, XBufs) == 16);
static_assert(offsetof(ENTITY, RBufs) == 24);
static_assert(offsetof(ENTITY, RDataLen) == 32);
static_assert(offsetof(ENTITY, RData) == 40);
static_assert(offsetof(ENTITY, RNR) == 48);
static_assert(offsetof(ENTITY, RState) == 49);
static_assert(offsetof(ENTITY, callback) == 56);
static_assert(offsetof(ENTITY, user) == 64);
static_assert(offsetof(ENTITY, e_no) == 68);
static_assert(offsetof(ENTITY, reserved2) == 69);
static_assert(offsetof(ENTITY, More) == 70);
static_assert(offsetof(ENTITY, MoreInd) == 71);
static_assert(offsetof(ENTITY, XIndex) == 72);
static_assert(offsetof(ENTITY, RIndex) == 73);
static_assert(offsetof(ENTITY, XPos) == 74);
static_assert(offsetof(ENTITY, RPos) == 76);

// Most bytes of look-ahead data a controller hands over in RData.
constexpr uint16_t IDI_LOOKAHEAD_MAX = 270;

// ---- entity types (Id before ASSIGN) ---------------------------------------------
constexpr uint8_t IDI_TYPE_SIG = 0x00;  // signalling
constexpr uint8_t IDI_TYPE_NET = 0x20;    // network layer
constexpr uint8_t IDI_TYPE_MAN = 0xE0;   // management
// An assigned Id has a nonzero low five bits.
constexpr bool idiIdAssigned(uint8_t id) { return (id & 0x1F) != 0; }
// Request and indication code that marks a piece with more of the same
// request or indication to follow, by entity type (0: the type has none).
constexpr uint8_t idiContinuationCode(uint8_t type) {
    switch (type & 0xE0) {
    case 0x60:
        return 9;
    case 0x20:
    case 0x80:
    case 0xE0:
        return 1;
    default:
        return 0;
    }
}

// With WIDE_ID the entity's Id is (e_no << 8) | reserved2, never Id.
inline uint16_t idiEntityId(const ENTITY* e, bool wideId) {
    return wideId ? static_cast<uint16_t>((e->e_no << 8) | e->reserved2) : e->Id;
}

// ---- More bits (request state kept by the controller) -------------------------
constexpr uint8_t IDI_MORE_COUNT_MASK = 0x0F;   // request buffers written, return codes awaited
constexpr uint8_t IDI_MORE_XMORE = 0x10;        // more data of the current request to write
constexpr uint8_t IDI_MORE_WRITTEN = 0x20;      // the request was written
constexpr uint8_t IDI_MORE_OUTSTANDING = 0x40;  // request in progress: a second one is refused

// ---- RNR / RState ---------------------------------------------------------------
constexpr uint8_t IDI_RNR_ACCEPT = 0;
constexpr uint8_t IDI_RNR_NOT_READY = 1;
constexpr uint8_t IDI_RNR_DISCARD = 2;
constexpr uint8_t IDI_RSTATE_MORE = 0;
constexpr uint8_t IDI_RSTATE_COMPLETE = 1;
constexpr uint8_t IDI_RSTATE_COPIED = 2;
constexpr uint8_t IDI_RSTATE_RC = 0xFF;

// ---- signalling requests -----------------------------------------------------------
constexpr uint8_t ASSIGN = 1;     // on an entity not yet assigned
constexpr uint8_t CALL_REQ = 1;
constexpr uint8_t LISTEN_REQ = 2;
constexpr uint8_t HANGUP = 3;
constexpr uint8_t SUSPEND = 4;
constexpr uint8_t RESUME = 5;
constexpr uint8_t USER_DATA = 8;
constexpr uint8_t INDICATE_REQ = 10;
constexpr uint8_t CALL_RES = 11;
constexpr uint8_t CALL_ALERT = 12;
constexpr uint8_t REJECT = 14;
constexpr uint8_t RESOURCES = 15;
constexpr uint8_t TEL_CTRL = 16;
constexpr uint8_t STATUS_REQ = 17;
constexpr uint8_t LAW_REQ = 31;
constexpr uint8_t UREMOVE = 254;
constexpr uint8_t REMOVE = 255;

// ---- signalling indications -------------------------------------------------------
constexpr uint8_t CALL_CONF = 1;
constexpr uint8_t CALL_IND = 2;
// 3 HANGUP, 4 SUSPEND, 5 RESUME, 8 USER_DATA as the requests
constexpr uint8_t SUSPEND_REJ = 6;
constexpr uint8_t CONGESTION = 9;
constexpr uint8_t INDICATE_IND = 10;  // INCOMING_CALL, the answer to INDICATE_REQ
constexpr uint8_t INCOMING_CALL = 10;
constexpr uint8_t CALL_RESPONSE = 11;
// 12 CALL_ALERT as the request
constexpr uint8_t INFO_IND = 13;
// 14 REJECT, 15 RESOURCES, 16 TEL_CTRL, 17 STATUS_REQ as the requests
constexpr uint8_t FAC_REG_REQ = 18;
constexpr uint8_t FAC_REG_ACK = 19;
constexpr uint8_t FAC_REG_REJ = 20;
constexpr uint8_t CALL_COMPLETE = 21;
constexpr uint8_t FACILITY_IND = 26;
// Indication 254 on a signalling entity: the controller removed the entity
// (the adapter is gone).
constexpr uint8_t SIG_REMOVED_IND = 254;

// ---- network requests and indications (same values both ways) -------------------
constexpr uint8_t N_MDATA = 1;   // request 1 on an unassigned network entity is the ASSIGN
constexpr uint8_t N_CONNECT = 2;
constexpr uint8_t N_CONNECT_ACK = 3;
constexpr uint8_t N_DISC = 4;
constexpr uint8_t N_DISC_ACK = 5;
constexpr uint8_t N_RESET = 6;
constexpr uint8_t N_RESET_ACK = 7;
constexpr uint8_t N_DATA = 8;
constexpr uint8_t N_EDATA = 9;
constexpr uint8_t N_UDATA = 10;
constexpr uint8_t N_BDATA = 11;
constexpr uint8_t N_DATA_ACK = 12;
constexpr uint8_t N_EDATA_ACK = 13;
// Codes 8 to 11 carry user data.
constexpr bool idiNetCarriesData(uint8_t code) { return code >= N_DATA && code <= N_BDATA; }

// ---- return codes -------------------------------------------------------------------
constexpr uint8_t UNKNOWN_COMMAND = 1;
constexpr uint8_t WRONG_COMMAND = 2;
constexpr uint8_t WRONG_ID = 3;
constexpr uint8_t WRONG_CH = 4;
constexpr uint8_t UNKNOWN_IE = 5;
constexpr uint8_t WRONG_IE = 6;
constexpr uint8_t OUT_OF_RESOURCES = 7;
constexpr uint8_t N_FLOW_CONTROL = 16;
constexpr uint8_t ASSIGN_RC = 0xE0;   // 0xE0..0xEE: assign refused, low four bits the reason
constexpr uint8_t ASSIGN_OK = 0xEF;
constexpr uint8_t OK_FC = 0xFC;       // accepted, flow control now active
constexpr uint8_t READY_INT = 0xFD;
constexpr uint8_t TIMER_INT = 0xFE;
constexpr uint8_t OK = 0xFF;
constexpr bool idiIsAssignRc(uint8_t rc) { return rc >= 0xE0 && rc <= 0xEE; }

// ---- information elements -----------------------------------------------------------
// A byte with bit 7 set is a one-byte element; any other byte is a code, a
// length byte and that many content bytes.
constexpr uint8_t IE_SHIFT = 0x90;          // 0x90|n locking shift to code set n
constexpr uint8_t IE_SHIFT_NONLOCK = 0x08;  // 0x98|n: non-locking, for the next element only
constexpr uint8_t IE_MORE = 0xA0;           // 0xA0-0xAF more-data flag
constexpr uint8_t IE_CONGESTION = 0xB0;     // 0xB0-0xBF congestion level
constexpr bool ieIsSingleByte(uint8_t b) { return (b & 0x80) != 0; }

constexpr uint8_t BC = 0x04;
constexpr uint8_t CAU = 0x08;   // only inside ESC
constexpr uint8_t CAD = 0x0C;
constexpr uint8_t CAI = 0x10;
constexpr uint8_t CHI = 0x18;
constexpr uint8_t LLP = 0x19;
constexpr uint8_t CHA = 0x1A;
constexpr uint8_t FTY = 0x1C;
constexpr uint8_t PR_IND = 0x1E;
constexpr uint8_t BCF = 0x20;
constexpr uint8_t DSP = 0x28;
constexpr uint8_t DT = 0x29;
constexpr uint8_t KEY = 0x2C;
constexpr uint8_t TAG = 0x2D;
constexpr uint8_t SIG = 0x34;
constexpr uint8_t OAD = 0x6C;
constexpr uint8_t OSA = 0x6D;
constexpr uint8_t CPN = 0x70;
constexpr uint8_t DSA = 0x71;
constexpr uint8_t LLC = 0x7C;
constexpr uint8_t HLC = 0x7D;
constexpr uint8_t UUI = 0x7E;
constexpr uint8_t ESC = 0x7F;
// Inner elements of ESC (first content byte).
constexpr uint8_t ESC_STAT = 0x00;
constexpr uint8_t ESC_BC = 0x04;
constexpr uint8_t ESC_CAU = 0x08;
constexpr uint8_t ESC_CHI = 0x18;
constexpr uint8_t ESC_FTY = 0x1C;
constexpr uint8_t ESC_MT = 0x7A;
constexpr uint8_t PROFILEIE = 0xEF;
// Code set 6 elements.
constexpr uint8_t CODESET6 = 6;
constexpr uint8_t SIN = 0x01;
constexpr uint8_t CIF = 0x02;
constexpr uint8_t DATE = 0x03;
constexpr uint8_t CS6_ALERT = 0x07;
constexpr uint8_t CS6_FTY = 0x1C;

// ---- synchronous requests -------------------------------------------------------------
// An ENTITY-sized block with Req 0 and Rc = the code; parameters begin at
// byte 2; the controller answers in place before the request function returns.
constexpr uint8_t IDI_SYNC_REQ_NAME = 1;
constexpr uint8_t IDI_SYNC_REQ_SERIAL = 2;
constexpr uint8_t IDI_SYNC_REQ_PCM = 4;
constexpr uint8_t IDI_SYNC_REQ_MAN_VERSION = 5;   // answered 128 by the management descriptor only
constexpr uint8_t IDI_SYNC_REQ_CARD_TYPE = 12;
constexpr uint8_t IDI_SYNC_REQ_PCM2 = 13;
constexpr uint8_t IDI_SYNC_REQ_XDI_DRIVER_STATUS = 129;
constexpr uint8_t IDI_SYNC_REQ_PORTDRV_HOOK = 131;
constexpr uint8_t IDI_SYNC_REQ_RECONFIGURE = 133;
constexpr uint8_t IDI_SYNC_REQ_RESET = 134;
constexpr uint8_t IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES = 146;
constexpr uint8_t IDI_SYNC_REQ_FEATURES = 147;
constexpr uint8_t IDI_SYNC_REQ_FEATURES2 = 148;
constexpr uint8_t IDI_SYNC_REQ_ADAPTER_NUMBERS = 149;
constexpr uint8_t IDI_SYNC_REQ_DMA = 151;
constexpr uint8_t IDI_SYNC_REQ_ADAPTER_OPS = 163;
constexpr uint8_t IDI_SYNC_REQ_ADAPTER_STOP = 164;
constexpr uint8_t IDI_SYNC_REQ_DMA2 = 165;
constexpr uint8_t IDI_SYNC_REQ_ADAPTER_OPS_EX = 167;

// Byte offsets inside the synchronous block.
constexpr size_t IDI_SYNC_PARAM = 2;               // first parameter byte
constexpr size_t IDI_SYNC_NAME_MAX = 32;           // name incl. terminator, from byte 2
constexpr size_t IDI_SYNC_SERIAL_OFS = 2;          // u32
constexpr size_t IDI_SYNC_CARD_TYPE_OFS = 2;       // u32
constexpr size_t IDI_SYNC_STATUS_REQ_OFS = 2;      // DRIVER_STATUS request
constexpr size_t IDI_SYNC_STATUS_ANS_OFS = 3;      // DRIVER_STATUS answer (0: none)
constexpr size_t IDI_SYNC_STATUS_INFO_OFS = 8;     // card type and four u32 words
constexpr size_t IDI_SYNC_RECONF_PROT_OFS = 4;     // new protocol
constexpr size_t IDI_SYNC_RESET_MODE_OFS = 2;
constexpr size_t IDI_SYNC_RESET_RAW_OFS = 36;        // raw resource list (or the physical device)
constexpr size_t IDI_SYNC_RESET_TRANSLATED_OFS = 44; // translated list (or the next lower device)
constexpr size_t IDI_SYNC_XFEAT_LEN_OFS = 2;       // u32 buffer length (bit 31 ignored)
constexpr size_t IDI_SYNC_XFEAT_BUF_OFS = 6;       // buffer pointer (unaligned)
constexpr size_t IDI_SYNC_ADAPNUM_SLOT_OFS = 2;    // u32 logical adapter number 0..31
constexpr size_t IDI_SYNC_ADAPNUM_INDEX_OFS = 6;   // u32 controller index on its board
constexpr size_t IDI_SYNC_ADAPNUM_COUNT_OFS = 10;  // u32 controllers of the board
constexpr uint32_t IDI_SYNC_XFEAT_BAD_LENGTH = 0x80000002;

// DRIVER_STATUS values.
constexpr uint8_t DRIVER_STATUS_NOT_READY = 161;
constexpr uint8_t DRIVER_STATUS_FULL_POWER = 162;
constexpr uint8_t DRIVER_STATUS_OK = 163;
constexpr uint8_t DRIVER_STATUS_TRAPPED = 174;
constexpr uint8_t DRIVER_STATUS_POWER_OFF = 175;

// Extended features (first answer byte; valid only with bit 0x01).
constexpr uint8_t IDI_XFEATURES_VALID = 0x01;
constexpr uint8_t NO_CANCEL_RC = 0x10;
constexpr uint8_t WIDE_ID = 0x80;

// Unaligned little-endian access to the synchronous block.
inline uint32_t idiSyncGetU32(const ENTITY* e, size_t ofs) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(e) + ofs, sizeof v);
    return v;
}
inline void idiSyncPutU32(ENTITY* e, size_t ofs, uint32_t v) {
    std::memcpy(reinterpret_cast<uint8_t*>(e) + ofs, &v, sizeof v);
}
inline uint8_t* idiSyncBytes(ENTITY* e) { return reinterpret_cast<uint8_t*>(e); }
inline void* idiSyncGetPtr(const ENTITY* e, size_t ofs) {
    void* p;
    std::memcpy(&p, reinterpret_cast<const uint8_t*>(e) + ofs, sizeof p);
    return p;
}
inline void idiSyncPutPtr(ENTITY* e, size_t ofs, void* p) {
    std::memcpy(reinterpret_cast<uint8_t*>(e) + ofs, &p, sizeof p);
}
// Pointer at byte 6 runs to byte 14: inside the 80-byte block.
static_assert(IDI_SYNC_XFEAT_BUF_OFS + sizeof(void*) <= sizeof(ENTITY));
static_assert(IDI_SYNC_RESET_TRANSLATED_OFS + sizeof(void*) <= sizeof(ENTITY));

// Names as the line layers' trace prints them ("???" for unknown codes).
const char* idiSigReqName(uint8_t req, bool assigned);
const char* idiNetReqName(uint8_t req, bool assigned);
const char* idiSigIndName(uint8_t ind);
const char* idiNetIndName(uint8_t ind);
const char* idiRcName(uint8_t rc);
