// The serial front end's internal interfaces: the reference bits of current
// requests, the three locks with their traces, the request queues, the
// port-access operations towards the port layer, flow control, and the
// routines of each request kind. Only the front end's sources include it.
#pragma once

#include "platform/serial_devices.h"
#include "portdriver/serial.h"

#include <cstdint>

// ---- serial request codes -----------------------------------------------------------------------
constexpr uint32_t IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004;
// The codes follow the CTL_CODE layout: device type in the upper 16 bits, function number shifted
// left by two, transfer method in the low two bits. 0x1B0008 is thus device type 0x1B, function 2,
// method 0 (buffered), where input and output share the system buffer.
constexpr uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0008;
constexpr uint32_t IOCTL_SERIAL_SET_LINE_CONTROL = 0x1B000C;
constexpr uint32_t IOCTL_SERIAL_SET_BREAK_ON = 0x1B0010;
constexpr uint32_t IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0014;
constexpr uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B0018;
constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
constexpr uint32_t IOCTL_SERIAL_SET_DTR = 0x1B0024;
constexpr uint32_t IOCTL_SERIAL_CLR_DTR = 0x1B0028;
constexpr uint32_t IOCTL_SERIAL_RESET_DEVICE = 0x1B002C;
constexpr uint32_t IOCTL_SERIAL_SET_RTS = 0x1B0030;
constexpr uint32_t IOCTL_SERIAL_CLR_RTS = 0x1B0034;
constexpr uint32_t IOCTL_SERIAL_SET_XOFF = 0x1B0038;
constexpr uint32_t IOCTL_SERIAL_SET_XON = 0x1B003C;
constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040;
// StartMask handles this code and the next one from the same queue, so a new mask and a wait take
// effect in the order they were issued.
constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044;
constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048;
constexpr uint32_t IOCTL_SERIAL_PURGE = 0x1B004C;
constexpr uint32_t IOCTL_SERIAL_GET_BAUD_RATE = 0x1B0050;
constexpr uint32_t IOCTL_SERIAL_GET_LINE_CONTROL = 0x1B0054;
constexpr uint32_t IOCTL_SERIAL_GET_CHARS = 0x1B0058;
constexpr uint32_t IOCTL_SERIAL_SET_CHARS = 0x1B005C;
constexpr uint32_t IOCTL_SERIAL_GET_HANDFLOW = 0x1B0060;
constexpr uint32_t IOCTL_SERIAL_SET_HANDFLOW = 0x1B0064;
constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068;
constexpr uint32_t IOCTL_SERIAL_GET_COMMSTATUS = 0x1B006C;
constexpr uint32_t IOCTL_SERIAL_XOFF_COUNTER = 0x1B0070;
constexpr uint32_t IOCTL_SERIAL_GET_PROPERTIES = 0x1B0074;
constexpr uint32_t IOCTL_SERIAL_GET_DTRRTS = 0x1B0078;
constexpr uint32_t IOCTL_SERIAL_LSRMST_INSERT = 0x1B007C;
constexpr uint32_t IOCTL_SERIAL_CONFIG_SIZE = 0x1B0080;
constexpr uint32_t IOCTL_SERIAL_GET_STATS = 0x1B008C;
constexpr uint32_t IOCTL_SERIAL_CLEAR_STATS = 0x1B0090;
// Device type 0x2B is the modem class, not the serial one, so a check on the upper half alone
// would miss this request.
constexpr uint32_t IOCTL_MODEM_UNCLEAR = 0x2B002C;

// ---- serial structures ---------------------------------------------------------------------------
struct SerialTimeouts {
    // These structures match the layout that callers of the Windows serial interface use. The size
    // checks catch a field or padding that would shift the bytes they exchange.
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(SerialTimeouts) == 20);
struct SerialChars {
    // Single bytes need no alignment, so the structure is exactly six bytes long with no padding.
    uint8_t EofChar, ErrorChar, BreakChar, EventChar, XonChar, XoffChar;
};
static_assert(sizeof(SerialChars) == 6);
struct SerialHandflow {
    uint32_t ControlHandShake;
    uint32_t FlowReplace;
    int32_t XonLimit;
    int32_t XoffLimit;
};
static_assert(sizeof(SerialHandflow) == 16);
struct SerialStatus {
    uint32_t Errors;
    uint32_t HoldReasons;
    uint32_t AmountInInQueue;
    uint32_t AmountInOutQueue;
    uint8_t EofReceived;
    uint8_t WaitForImmediate;
    // Explicit filler: 16 bytes of counters, two flags and these two bytes make 20.
    uint8_t pad[2];
};
static_assert(sizeof(SerialStatus) == 20);
struct SerialXoffCounter {
    uint32_t Timeout;
    int32_t Counter;
    uint8_t XoffChar;
    // Rounds the structure up to its 4-byte alignment: 4 + 4 + 1 + 3 = 12.
    uint8_t pad[3];
};
static_assert(sizeof(SerialXoffCounter) == 12);
struct SerialLineControl {
    uint8_t StopBits, Parity, WordLength;
};
static_assert(sizeof(SerialLineControl) == 3);

// Wait-mask events.
constexpr uint32_t SERIAL_EV_RXCHAR = 0x0001;
// Each event is a separate bit, so a wait mask and the recorded history can be combined with plain
// AND and OR.
constexpr uint32_t SERIAL_EV_RXFLAG = 0x0002;
constexpr uint32_t SERIAL_EV_TXEMPTY = 0x0004;
constexpr uint32_t SERIAL_EV_CTS = 0x0008;
constexpr uint32_t SERIAL_EV_DSR = 0x0010;
constexpr uint32_t SERIAL_EV_RLSD = 0x0020;
constexpr uint32_t SERIAL_EV_RING = 0x0100;
constexpr uint32_t SERIAL_EV_RX80FULL = 0x0400;

constexpr uint32_t SERIAL_ERROR_QUEUEOVERRUN = 0x08;
// This bit belongs to ControlHandShake, while SERIAL_XOFF_CONTINUE, with the same value, belongs
// to FlowReplace. Testing one against the other word compiles but checks the wrong setting.
constexpr uint32_t SERIAL_ERROR_ABORT = 0x80000000;
constexpr uint32_t SERIAL_XOFF_CONTINUE = 0x80000000;
constexpr uint32_t SERIAL_DSR_SENSITIVITY = 0x40;
// The union of the CTS, DSR and DCD handshake bits: 0x08 + 0x10 + 0x20 = 0x38.
constexpr uint32_t SERIAL_OUT_HANDSHAKEMASK = 0x38;
constexpr uint32_t SERIAL_CTS_HANDSHAKE = 0x08;
constexpr uint32_t SERIAL_DSR_HANDSHAKE = 0x10;
constexpr uint32_t SERIAL_DCD_HANDSHAKE = 0x20;
// DTR control is a two-bit field of ControlHandShake; mask it before comparing with the values
// below.
constexpr uint32_t SERIAL_DTR_MASK = 0x03;
constexpr uint32_t SERIAL_DTR_CONTROL = 0x01;
constexpr uint32_t SERIAL_DTR_HANDSHAKE = 0x02;
// From here to SERIAL_TRANSMIT_TOGGLE the values belong to FlowReplace, so some of them repeat
// bits used above for ControlHandShake.
constexpr uint32_t SERIAL_AUTO_TRANSMIT = 0x01;
constexpr uint32_t SERIAL_AUTO_RECEIVE = 0x02;
constexpr uint32_t SERIAL_ERROR_CHAR = 0x04;
constexpr uint32_t SERIAL_NULL_STRIPPING = 0x08;
// RTS control is a two-bit field and not two flags. The toggle value 0xC0 contains both the
// control and the handshake bit, so a bare test for 0x80 is also true for toggle; compare the
// masked field instead.
constexpr uint32_t SERIAL_RTS_MASK = 0xC0;
constexpr uint32_t SERIAL_RTS_CONTROL = 0x40;
constexpr uint32_t SERIAL_RTS_HANDSHAKE = 0x80;
constexpr uint32_t SERIAL_TRANSMIT_TOGGLE = 0xC0;

// Holding reasons.
constexpr uint32_t SERIAL_TX_CTS = 0x01, SERIAL_TX_DSR = 0x02, SERIAL_TX_DCD = 0x04, SERIAL_TX_XOFF = 0x08,
                   SERIAL_TX_BREAK = 0x10;
// Bits of RXHolding, numbered apart from those of TXHolding: 0x02 means XOFF here but DSR on the
// transmit side, so the two words must not be mixed.
constexpr uint32_t SERIAL_RX_DTR = 0x01, SERIAL_RX_XOFF = 0x02, SERIAL_RX_RTS = 0x04, SERIAL_RX_DSR = 0x08,
                   SERIAL_RX_FULL = 0x10;

// Escape codes of the modem leads.
constexpr uint32_t kLeadRtsOn = 3, kLeadRtsOff = 4, kLeadDtrOn = 5, kLeadDtrOff = 6;

// VcommEvents bits.
constexpr uint8_t kStepTransmit = 0x01;
constexpr uint8_t kStepReceive = 0x02;

// ---- reference bits of a current request (low half of Argument4) -----------------------------------
constexpr uint32_t REF_PORT = 0x01;
// Each bit stands for one party that may still act on a current request. A waiting mask request
// holds REF_PORT and REF_CANCEL, 0x03 together, and a path that ends it names its own bit to
// TryToCompleteCurrent.
constexpr uint32_t REF_CANCEL = 0x02;
constexpr uint32_t REF_TOTAL = 0x04;
constexpr uint32_t REF_INTERVAL = 0x08;
constexpr uint32_t REF_XOFF = 0x10;

inline uint32_t irpRefs(const IRP* irp) { return uint32_t(irp->argument4); }
// Replaces only the low 32 bits. The constant has to be 64 bits wide: the complement of a 32-bit
// 0xFFFFFFFF is zero and would wipe the upper half as well.
inline void irpSetRefs(IRP* irp, uint32_t v) { irp->argument4 = (irp->argument4 & ~0xFFFFFFFFull) | v; }
// A plain read, change and write, not an atomic one, so callers need a lock around it; the
// wait-on-mask code holds P_LOCK.
inline void irpSetRef(IRP* irp, uint32_t bit) { irpSetRefs(irp, irpRefs(irp) | bit); }
inline void irpClearRef(IRP* irp, uint32_t bit) { irpSetRefs(irp, irpRefs(irp) & ~bit); }

// A request as the traces show it (its address, 32 bits).
inline unsigned irpId(const IRP* irp) { return unsigned(reinterpret_cast<uintptr_t>(irp)); }

// The cast is unchecked, so this is only for device objects whose extension is a SerialExtension.
inline SerialExtension* extOf(DEVICE_OBJECT* dev) { return static_cast<SerialExtension*>(dev->DeviceExtension); }

// ---- locks -------------------------------------------------------------------------------------
// C_LOCK, the platform's cancel spin lock.
void cLock(KIRQL* irql, const char* label);
// Takes the level that cLock stored; a cancel routine passes the request's cancelIrql instead.
// C_LOCK is the outer lock where both are held: StartMask takes P_LOCK inside it.
void cUnlock(KIRQL irql, const char* label);
// Counting by a cancel routine that the platform called with C_LOCK held.
void cCountByRoutine(const char* label);
// Set by the front end just before it calls a cancel routine itself.
void cSetAlreadyCounted();
// P_LOCK, the record's ControlLock: at any level, or at DISPATCH level.
void pLock(SerialExtension* e, KIRQL* irql, const char* label);
// Restores the level saved by the matching pLock, so it must not be used to end a pLockDpc that
// saved none.
void pUnlock(SerialExtension* e, KIRQL irql, const char* label);
void pLockDpc(SerialExtension* e, const char* label);
// Leaves the interrupt level unchanged, so P_LOCK can be dropped and retaken in the middle of a
// pLock section, as SerialClose does to send an XON.
void pUnlockDpc(SerialExtension* e, const char* label);
// V_LOCK, the record's VcommLock (always at DISPATCH level here).
void vLockDpc(SerialExtension* e, const char* label);
void vUnlockDpc(SerialExtension* e, const char* label);

// ---- queues ------------------------------------------------------------------------------------
void listInit(ListHead* q);
// The heads must have been through listInit; after a close they are zeroed and no longer form a
// list.
bool listEmpty(const ListHead* q);
void listAppend(ListHead* q, IRP* irp);
IRP* listRemoveHead(ListHead* q);
IRP* listRemoveTail(ListHead* q);
void listUnlink(IRP* irp);

using StartFn = NTSTATUS (*)(SerialExtension* e);
using NextFn = void (*)(SerialExtension* e, IRP** current, ListHead* queue, IRP** newIrp, bool complete);
using GrabFn = bool (*)(SerialExtension* e);

// Takes over a new request for one of the queues; the given start routine works on whatever is in
// the current slot, not on an argument.
NTSTATUS StartOrQueue(SerialExtension* e, IRP* irp, ListHead* queue, IRP** current, StartFn start);
// Callers release C_LOCK first and store the final status in the request before passing complete
// as true. A null newIrp tells a start routine that its loop is done.
void GetNextIrp(SerialExtension* e, IRP** current, ListHead* queue, IRP** newIrp, bool complete);
// Called with C_LOCK held and the level to restore; callers do not unlock afterwards. The ref
// argument is the reference the calling path gives up, and parts that a request kind lacks, such
// as timers or a queue, are passed as null.
void TryToCompleteCurrent(SerialExtension* e, GrabFn grab, KIRQL irql, NTSTATUS status, IRP** current,
                          ListHead* queue, KTIMER* interval, KTIMER* total, StartFn start, NextFn next,
                          uint32_t ref);
// The XOFF counter and the immediate character have slots but no queue of their own, so they are
// killed with WriteQ as the queue argument.
void KillRW(SerialExtension* e, ListHead* queue, IRP** current);
void CancelQueued(DEVICE_OBJECT* dev, IRP* irp);
// Any result other than STATUS_SUCCESS means the request has been dealt with, and the caller must
// return without touching it.
NTSTATUS CompleteIfError(DEVICE_OBJECT* dev, IRP* irp);
void IoComplete(SerialExtension* e, IRP* irp, int boost);
const char* IoctlName(uint32_t code, uint32_t* direction);
void KillOnError(KDPC*, void* ctx, void*, void*);
// Queues one of the record's DPCs; true when it was not queued already.
bool queueDpc(SerialExtension* e, SerialDpcIndex which);
// True when the DPC was still queued and has been withdrawn. Its work will then not happen by
// itself, so the caller must take it over, as CancelWait and SerialClose do.
bool removeDpc(SerialExtension* e, SerialDpcIndex which);
KTIMER* timerOf(SerialExtension* e, SerialTimerIndex which);
// A negative due time counts from now; a positive one is an absolute system time.
void armTimer(SerialExtension* e, SerialTimerIndex which, int64_t due, SerialDpcIndex dpc);
// A total time-out of ms milliseconds as a relative time in 100-ns units; a
// product of a large multiplier and a long request that does not fit is the
// longest time the timer can hold, not a wrapped (past or absolute) time.
inline int64_t relativeTimeMs(uint64_t ms) {
    // The limit is 922337203685477 ms, the largest count whose product with 10000 still fits. 500
    // ms becomes -5000000, while 0 stays 0, which a kernel timer treats as already due.
    constexpr uint64_t kMaxMs = uint64_t(INT64_MAX) / 10000;
    return -int64_t((ms < kMaxMs ? ms : kMaxMs) * 10000);
}
// The request length word of a read, write or device control.
uint32_t irpReadLength(const IRP* irp);
uint32_t irpWriteLength(const IRP* irp);
int64_t systemTime();

// ---- port access -------------------------------------------------------------------------------
NTSTATUS OpenPort(SerialExtension* e);
NTSTATUS ClosePort(SerialExtension* e);
// The code is one of the kLead values, which are escape codes and not bits, so they cannot be
// combined in one call.
void SetModemLead(SerialExtension* e, uint32_t code);
uint32_t VcommGetLineStatus(SerialExtension* e);
void SetBaudRate(SerialExtension* e, uint32_t baud);
// The order is the reverse of the fields in SerialLineControl, and all three are bytes, so swapped
// arguments compile without a warning.
void SetLineControl(SerialExtension* e, uint8_t wordLength, uint8_t parity, uint8_t stopBits);
void StartBreak(SerialExtension* e);
void StopBreak(SerialExtension* e);
void TransmitChar(SerialExtension* e, uint8_t c);
void TransmitBlock(SerialExtension* e);
void VcommNotifyProc(PortContext* port, void* record, uint32_t kind, uint32_t events);
void NotifyDpc(KDPC*, void* ctx, void*, void*);
// SerialCreate calls this with P_LOCK held.
void ReceiveChars(SerialExtension* e);
void StoreChar(SerialExtension* e, uint8_t ch);
void TransmitStep(SerialExtension* e);
// Satisfies an armed wait when events are pending (caller holds P_LOCK).
void satisfyWait(SerialExtension* e);
void postEvents(SerialExtension* e, uint32_t events);

// ---- flow control, modem status, transmit toggle -------------------------------------------------
uint32_t SerialHandleModemUpdate(SerialExtension* e, bool transmitting);
void ApplyHandFlow(SerialExtension* e, const SerialHandflow* hf);
void UpdateHandFlow(SerialExtension* e, const SerialHandflow* hf);
void BreakOn(SerialExtension* e);
// SerialClose calls this under P_LOCK, so that a break does not outlive the open port.
void BreakOff(SerialExtension* e);
void ForceXoffHold(SerialExtension* e);
void ClearXoffHold(SerialExtension* e);
void QueueFlowChar(SerialExtension* e, bool xon);
// The caller raises CountOfTryingToLowerRTS before the call, as CheckTxEmpty does.
void PerhapsLowerRTS(SerialExtension* e);
// In 100-ns units: SerialClose negates the result and uses it directly as a delay.
uint32_t CharTime(const SerialExtension* e);
// Called under P_LOCK after characters have left the receive buffer and the count has been
// updated.
void HandleReducedIntBuffer(SerialExtension* e);
void queueLowerRts(SerialExtension* e);
void StartTimerLowerRTS(KDPC*, void* ctx, void*, void*);
void InvokePerhapsLowerRTS(KDPC*, void* ctx, void*, void*);

// ---- read --------------------------------------------------------------------------------------
NTSTATUS SerialRead(DEVICE_OBJECT* dev, IRP* irp);
NTSTATUS StartRead(SerialExtension* e);
uint32_t CopyFromRxBuffer(SerialExtension* e);
// Has the GrabFn shape, so it can be passed to TryToCompleteCurrent to take a read back from the
// port side.
bool GrabRead(SerialExtension* e);
void CancelRead(DEVICE_OBJECT* dev, IRP* irp);
void CompleteRead(KDPC*, void* ctx, void*, void*);
void ReadTimeout(KDPC*, void* ctx, void*, void*);
void IntervalReadTimeout(KDPC*, void* ctx, void*, void*);

// ---- write, XOFF counter, immediate character ------------------------------------------------------
NTSTATUS SerialWrite(DEVICE_OBJECT* dev, IRP* irp);
NTSTATUS StartWrite(SerialExtension* e);
// Has the same signature as GetNextIrp, so either one can serve as the NextFn of a completion.
void GetNextWrite(SerialExtension* e, IRP** current, ListHead* queue, IRP** newIrp, bool complete);
NTSTATUS StartImmediate(SerialExtension* e);
void CompleteWrite(KDPC*, void* ctx, void*, void*);
void WriteTimeout(KDPC*, void* ctx, void*, void*);
// SerialClose also calls this directly with a null KDPC, so it must rely on the context argument
// alone.
void CompleteXoff(KDPC*, void* ctx, void*, void*);
void TimeoutXoff(KDPC*, void* ctx, void*, void*);
void CompleteImmediate(KDPC*, void* ctx, void*, void*);
void TimeoutImmediate(KDPC*, void* ctx, void*, void*);

// ---- wait on mask ------------------------------------------------------------------------------
NTSTATUS StartMask(SerialExtension* e);
void CheckTxEmpty(SerialExtension* e);
void CompleteWait(KDPC*, void* ctx, void*, void*);
// As a cancel routine it is entered with C_LOCK held and has to release it.
void CancelWait(DEVICE_OBJECT* dev, IRP* irp);

// ---- create, cleanup, close, flush, purge, information --------------------------------------------
NTSTATUS SerialCreate(DEVICE_OBJECT* dev, IRP* irp);
// The I/O manager sends cleanup when the last handle goes and close when the last reference does,
// so requests are ended here before SerialClose frees the buffers.
NTSTATUS SerialCleanup(DEVICE_OBJECT* dev, IRP* irp);
NTSTATUS SerialClose(DEVICE_OBJECT* dev, IRP* irp);
NTSTATUS SerialFlush(DEVICE_OBJECT* dev, IRP* irp);
NTSTATUS SerialQueryInformation(DEVICE_OBJECT* dev, IRP* irp);
NTSTATUS SerialSetInformation(DEVICE_OBJECT* dev, IRP* irp);
NTSTATUS StartFlush(SerialExtension* e);
// Unlike StartMask, it does not test for an empty slot, so CurrentPurgeIrp must be set before the
// call.
NTSTATUS StartPurge(SerialExtension* e);

// ---- device control ----------------------------------------------------------------------------
NTSTATUS SerialIoControl(DEVICE_OBJECT* dev, IRP* irp);
void GetCommStatus(SerialExtension* e, SerialStatus* out);
void FillCommProp(SerialExtension* e, uint8_t* buffer);
