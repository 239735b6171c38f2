// The port functions towards the front end, the callbacks of the ISDN layer
// and the data path between them: write path with compile buffer and split
// size, transmit queue with pacing, receive ring, notifications, modem lines,
// flow characters and break.
#pragma once

#include "portdriver/port.h"

#include <cstdint>

// Event bits of the event mask and word.
constexpr uint32_t EV_RXCHAR = 0x1;
// The event codes are single bits, so one 32-bit word can carry several at once: 0x1 and 0x4
// together give 0x5.
constexpr uint32_t EV_RXFLAG = 0x2;
constexpr uint32_t EV_TXEMPTY = 0x4;
constexpr uint32_t EV_CTS = 0x8;
constexpr uint32_t EV_DSR = 0x10;
constexpr uint32_t EV_RLSD = 0x20;
constexpr uint32_t EV_RING = 0x100;
// This bit and the next two have values of their own, apart from EV_CTS, EV_DSR and EV_RLSD, so a
// mask can select one group without the other.
constexpr uint32_t EV_CTSS = 0x400;
constexpr uint32_t EV_DSRS = 0x800;
constexpr uint32_t EV_RLSDS = 0x1000;
// A group mask, not a single event: 0x3C00 is 0x400 + 0x800 + 0x1000 + 0x2000. It covers the three
// constants above plus the bit 0x2000, which has no name here.
constexpr uint32_t EV_STATE = 0x3C00;

// Modem status byte.
constexpr uint8_t MSR_DCTS = 0x1;
// The byte follows the 8250 UART layout: the low four bits report changes and the high four the
// line levels. A change bit shifted left by four gives its level bit, so MSR_DDSR 0x2 becomes
// MSR_DSR 0x20.
constexpr uint8_t MSR_DDSR = 0x2;
// Unlike the other three change bits, this one in the UART layout marks only the trailing edge of
// the ring signal.
constexpr uint8_t MSR_TERI = 0x4;
constexpr uint8_t MSR_DDCD = 0x8;
constexpr uint8_t MSR_CTS = 0x10;
constexpr uint8_t MSR_DSR = 0x20;
constexpr uint8_t MSR_RI = 0x40;
constexpr uint8_t MSR_DCD = 0x80;

constexpr uint32_t CE_RXOVER = 0x1;
// Error bits form a separate number space from event bits. The value 0x100 is also EV_RING and
// kDcbXonXoffEvents, so the words must not be mixed.
constexpr uint32_t CE_TXFULL = 0x100;

constexpr uint32_t kDcbDtrDisabled = 0x80;
constexpr uint32_t kDcbXonXoffEvents = 0x100;

// Notification kinds.
constexpr uint32_t kNotifyRx = 1;
constexpr uint32_t kNotifyTx = 2;
// The three kinds are separate bits, so they can be combined; a further kind would need 0x8, not
// 5.
constexpr uint32_t kNotifyEvent = 4;

// Port modes.
constexpr uint8_t PM_MODEM = 1;
// The modes are consecutive numbers, not bits, so they have to be compared for equality:
// PM_XPARENT is 3, which equals PM_MODEM | PM_FAX.
constexpr uint8_t PM_FAX = 2;
constexpr uint8_t PM_XPARENT = 3;
constexpr uint8_t PM_RNA = 4;
constexpr uint8_t PM_BTX = 5;
constexpr uint8_t PM_FRAME = 6;
constexpr uint8_t PM_SERIAL = 7;

struct PortQueueStatus {
    uint32_t status;
    uint32_t rxCount;
    uint32_t txBacklog;
};

// The layout matches the Windows COMMPROP record, so field order and widths are part of the
// interface. The 16-bit fields come in pairs, which keeps each 32-bit field aligned without hidden
// padding.
struct PortProperties {
    uint16_t packetLength;
    uint16_t packetVersion;
    uint32_t serviceMask;
    uint32_t reserved;
    uint32_t maxTxQueue;
    uint32_t maxRxQueue;
    uint32_t maxBaud;
    uint32_t providerSubType;
    uint32_t providerCapabilities;
    uint32_t settableParams;
    uint32_t settableBaud;
    uint16_t settableData;
    uint16_t settableStopParity;
    uint32_t currentTxQueue;
    uint32_t currentRxQueue;
    uint32_t providerSpec1;
    uint32_t providerSpec2;
    uint16_t providerChar;
    // The fields before it end at byte 62; these two bytes fill the record to 64 explicitly.
    uint8_t pad[2];
};
static_assert(sizeof(PortProperties) == 64);
// The size check alone misses a field moved from one side to the other. Moving a 32-bit field from
// before this one to behind it would keep 64 bytes but shift this offset to 40.
static_assert(offsetof(PortProperties, currentTxQueue) == 44);

constexpr uint32_t kCommConfigSize = 36;

// ---- PortFunctions ----------------------------------------------------------------------
int PortSetDcb(PortContext* p, const Dcb* dcb, uint32_t mask);
int GetDCB(PortContext* p, Dcb* out);
int SetQ(PortContext* p, uint8_t* rxBuffer, uint32_t rxSize, uint8_t* txBuffer, uint32_t txSize);
int XmitChar(PortContext* p, uint8_t c);
int GetQ(PortContext* p, PortQueueStatus* out);
int ClrErr(PortContext* p, PortQueueStatus* out, uint32_t* errors);
int SetMsrShadow(PortContext* p, uint8_t* status);
int GetProperties(PortContext* p, PortProperties* out);
int Esc(PortContext* p, uint32_t code, void* in, uint32_t* out);
int Purge(PortContext* p, uint32_t which);
int SetEvt(PortContext* p, uint32_t mask, uint32_t* word);
int GetEvt(PortContext* p, uint32_t clear, uint32_t* out);
int PortWrite(PortContext* p, const uint8_t* data, uint32_t length, uint32_t* written);
int Read(PortContext* p, uint8_t* buffer, uint32_t length, uint32_t* read);
int SetECb(PortContext* p, PortNotifyFn routine, void* reference);
// The threshold is signed while the counts in PortQueueStatus are unsigned. Comparing them
// directly would turn -1 into 4294967295.
int SetRCb(PortContext* p, int32_t threshold, PortNotifyFn routine, void* reference);
int SetWCb(PortContext* p, int32_t threshold, PortNotifyFn routine, void* reference);
int GetModemStatus(PortContext* p, uint32_t* out);
int GetCommConfig(PortContext* p, uint8_t* record, uint32_t* size);
int SetCommConfig(PortContext* p, const uint8_t* record, uint32_t size);
int GetError(PortContext* p);

// ---- PortCallbacks ----------------------------------------------------------------------
int PortWant(ChannelRecord* ch, PortContext* p, uint32_t length);
int Receive(ChannelRecord* ch, PortContext* p, const uint8_t* data, uint32_t length, uint32_t type);
void PortStop(ChannelRecord* ch, PortContext* p);
void PortGo(ChannelRecord* ch, PortContext* p);
void PortDcd(ChannelRecord* ch, PortContext* p, uint32_t on);
void PortCts(ChannelRecord* ch, PortContext* p, uint32_t on);
void NoOp(ChannelRecord* ch, PortContext* p);

// ---- operations of the port layer (port lock held) ---------------------------------------
void RxEnq(PortContext* p, const uint8_t* data, uint32_t length);
void EvNfy(PortContext* p);
void RxNfy(PortContext* p);
void TxNfy(PortContext* p);
// The type is 16 bits wide here but 32 bits in Receive and dataKindName, so a wider value loses
// its upper half: 0x10001 arrives as 1.
uint32_t portXmit(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type);
void TxPurge(PortContext* p);
void portTxReset(PortContext* p);
void portSetRxRing(PortContext* p, uint8_t* buffer, uint32_t size);
void portMsrUpdate(PortContext* p, uint8_t mask, uint8_t values);
void portCtsUpdate(PortContext* p);
void portTxFlow(PortContext* p, int stop);
void portSetDtr(PortContext* p, int on);
void portSetRts(PortContext* p, int on);
int portBreakSet(PortContext* p, uint32_t ms);
void portBreakClear(PortContext* p);
void portXonXoff(PortContext* p, int stop);
void portXon(PortContext* p);
// The data pointer is not const, unlike that of portXmit, so the caller has to pass writable
// memory.
void portCharFormat(PortContext* p, uint8_t* data, uint32_t length);
// The timer routines of a port (they take the port lock).
void portRxNotifyExpiry(void* port);
// The untyped pointer hides the PortContext from the compiler, so whoever arms the timer must
// supply the right object. As the routine takes the lock itself, it must not be called like the
// operations above, which expect the lock to be held already.
void portTxDeferExpiry(void* port);
void portTxCompileExpiry(void* port);
void portBreakExpiry(void* port);
// The name of a data type code for logs.
const char* dataKindName(uint32_t kind);
// True when the call runs the V.23 half-duplex modem with a transmitter request.
bool portV23s(const PortContext* p);
