// The records that pass between the port layer and the ISDN layer for a
// call: the call parameters of Dial, Answer and ring, the connection
// information of PortUp, the two blocks that go with Dial and Answer, and
// the forms of the ISDN layer's call and data operations.
#pragma once

#include <cstddef>
#include <cstdint>

struct PortContext;
struct ChannelRecord;

// The modem part of the call parameters, as the adapter's B-channel element
// takes it byte for byte.
#pragma pack(push, 1)
struct ModemParms {
    uint8_t Async;
    uint8_t LOpt;
    uint8_t Neg;
    uint8_t MOpt;
    uint16_t modMask;
    uint8_t modOption;
    uint16_t minTx;
    uint16_t maxTx;
    uint16_t minRx;
    uint16_t maxRx;
    uint8_t Sym;
    uint8_t IOpt;
    uint8_t spare[2];
    uint8_t CWait;
    uint8_t CLoss;
    uint32_t modFlags;
    uint16_t MOpt2;
    uint8_t faxLOpt;
};
#pragma pack(pop)
static_assert(sizeof(ModemParms) == 28);
static_assert(offsetof(ModemParms, CWait) == 19);
static_assert(offsetof(ModemParms, modFlags) == 21);
static_assert(offsetof(ModemParms, faxLOpt) == 27);

constexpr int kCallNumberSize = 108;
constexpr int kCallSubSize = 24;
constexpr int kCallOwnSize = 47;
constexpr int kCallNameSize = 64;
constexpr uint8_t kSubaddressType = 0x50; // "P"

struct CallParms {
    char adapter[32];
    uint32_t channelMask;
    uint16_t frameLength;
    uint8_t adapterIndex;
    uint8_t calledOctet;
    char number[kCallNumberSize];
    char calledSub[kCallSubSize]; // type byte, then the characters
    uint16_t callingOctets;
    char ownNumber[kCallOwnSize];
    char ownSub[kCallSubSize];
    char callingName[kCallNameSize];
    uint8_t bc[12]; // length byte and up to 11 bytes
    uint8_t llc[20];
    uint8_t hlc[4];
    uint8_t service;
    uint8_t subService;
    uint8_t protocol;
    uint8_t protocolDetail;
    uint8_t speedCode;
    uint8_t cause;
    ModemParms modem;
    uint8_t pause;
    uint8_t tone[2];
    uint8_t stayInCommand;
    uint8_t digitalLine;
    uint8_t reverse;
};

// Connection information handed to PortUp.
struct UpInfo {
    uint8_t protocol;
    uint8_t detail;
    uint16_t frameSize;
    uint32_t rxRate;
    uint32_t txRate;
    uint16_t ecFlags;
    uint8_t norm;
};

// Error-correction block and protocol block: a length byte and the bytes.
constexpr int kEcBlockSize = 13;
constexpr int kProtoBlockSize = 37;

// Data type codes of port data and of the ISDN layer's data requests.
constexpr uint16_t kDataN = 8;  // DATA
constexpr uint16_t kDataE = 9;  // EDATA
constexpr uint16_t kDataU = 10; // UDATA
constexpr uint16_t kDataB = 11; // BDATA

// The ISDN layer's operations as the port layer calls them (IsdnOps slots).
using IsdnXmitFn = int (*)(PortContext* port, ChannelRecord* channel, const uint8_t* data, uint16_t length,
                           uint32_t code);
using IsdnDialFn = ChannelRecord* (*)(PortContext* port, CallParms* call, const uint8_t* ecBlock,
                                      const uint8_t* protoBlock);
using IsdnAnswerFn = int (*)(PortContext* port, ChannelRecord* channel, CallParms* call, const uint8_t* ecBlock,
                             const uint8_t* protoBlock);
using IsdnDropFn = int (*)(PortContext* port, ChannelRecord* channel, uint8_t cause, int forget);
using IsdnCapabilitiesFn = uint16_t (*)(const char* adapter);
constexpr int kIsdnXmit = 0;
constexpr int kIsdnDial = 1;
constexpr int kIsdnAnswer = 3;
constexpr int kIsdnDrop = 4;
constexpr int kIsdnCapabilities = 7;
