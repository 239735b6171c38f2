// Trace link of the port driver.
#include "portdriver/trace.h"

#include "portdriver/serial.h"
#include "portdriver/vcomm.h"

#include <cstdarg>
#include <cstring>

// Sends trace text to the debug entries held in the shared dbgDriverHandle and prints device
// records field by field. dbgAttach finds the registration entry through a helper device and
// registers the driver; while the handle has no dbg_prt, ptPrint drops its output. dbgSetLevel
// sets which classes are wanted, and dbgDetach ends the registration. DumpAll walks the driver's
// device list and gives each extension to Dump, which writes one PT line per field.
void ptPrint(unsigned bit, const char* format, ...) {
    DbgHandle& h = dbgDriverHandle;
    if (!h.dbg_prt) return;
    va_list args;
    va_start(args, format);
    h.dbg_prt(h.id, dbgClassOf(bit), format, args);
    va_end(args);
}

// Prefers the dbg_old entry and falls back to dbg_prt, where first serves as the format. Just one
// branch runs, since an argument list can be consumed only once. With neither entry set, the call
// does nothing.
void dbgForward(const char* first, ...) {
    DbgHandle& h = dbgDriverHandle;
    va_list args;
    va_start(args, first);
    if (h.dbg_old)
        h.dbg_old(h.id, first, args);
    else if (h.dbg_prt)
        h.dbg_prt(h.id, dbgClassOf(DBG_BIT_L), first, args);
    va_end(args);
}

// Returns without changing dbgMaintEntry if the device, its extension or the entry stored there is
// missing.
void dbgAttach() {
    DEVICE_OBJECT* dev = GetHelper("NameMaint", "Wempt_QALVERN");
    if (!dev || !dev->DeviceExtension) return;
    DbgRegisterEntry entry = nullptr;
    // The extension begins with the entry's address; its bytes are copied out as a function
    // pointer.
    std::memcpy(&entry, dev->DeviceExtension, sizeof entry);
    if (!entry) return;
    // The found entry stays here only while dbgRegister runs. Afterwards dbgMaintEntry is
    // dbgForward if registration succeeded and set dbg_prt, otherwise dbgNullRegister.
    dbgMaintEntry = entry;
    if (dbgRegister(kSarnelName, kSarnelVersion, 0))
        dbgMaintEntry = dbgDriverHandle.dbg_prt ? dbgForward : dbgNullRegister;
    else
        dbgMaintEntry = dbgNullRegister;
}

// Levels 1 to 4 are short forms for fixed masks; 0 and values from 5 up are used as the mask
// itself. Level 2 sets 0x60004, while 16 sets 0x10. Masks 1 to 4 therefore cannot be set through
// this function.
void dbgSetLevel(uint32_t level) {
    uint32_t mask = level;
    if (level == 1)
        mask = 0x40004;
    else if (level == 2)
        mask = 0x60004;
    else if (level == 3 || level == 4)
        mask = 0x7FFFFFFF;
    dbgSetMask(mask);
}

void dbgDetach() {
    dbgDeregister();
}

void dbgExit() {
    dbgDetach();
}

// ---- dumps of the device records ---------------------------------------------------------------

namespace {

void dumpU(const char* name, uint32_t v) {
    PT(0, "    %-29s%u", name, unsigned(v));
}

void dumpP(const char* name, const void* v) {
    PT(0, "    %-29s%p", name, v);
}

// Prints the 64-bit value as two 32-bit halves in hexadecimal. Negative relative times show in
// two's complement: -10000 appears as 0xffffffffffffd8f0.
void dumpT(const char* name, int64_t v) {
    uint64_t u = uint64_t(v);
    PT(0, "    %-29s0x%08x%08x", name, unsigned(u >> 32), unsigned(u & 0xFFFFFFFF));
}

} // namespace

void Dump(const SerialExtension* e) {
    PT(0, "[%s] Dump - Begin", e->LogName);
// The macros take the label from the field's name, so renaming a field also changes the dump. They
// expect the record to be called e.
#define DUMP_T(f) dumpT(#f, e->f)
#define DUMP_P(f) dumpP(#f, e->f)
// Converts to 32 bits first: a wider field would lose its upper half, and a negative one prints as
// a large number.
#define DUMP_U(f) dumpU(#f, uint32_t(e->f))
    DUMP_T(IntervalTime);
    DUMP_T(ShortIntervalAmount);
    DUMP_T(LongIntervalAmount);
    DUMP_T(CutOverAmount);
    DUMP_T(LastReadTime);
    DUMP_P(CurrentReadIrp);
    DUMP_P(CurrentWriteIrp);
    DUMP_P(CurrentMaskIrp);
    DUMP_P(CurrentPurgeIrp);
    DUMP_P(CurrentWaitIrp);
    DUMP_P(CurrentImmediateIrp);
    DUMP_P(CurrentXoffIrp);
    DUMP_U(WriteLength);
    DUMP_U(CharsInInterruptBuffer);
    DUMP_U(BufferSize);
    DUMP_U(BufferSizePt8);
    DUMP_U(NumberNeededForRead);
    DUMP_U(IsrWaitMask);
    DUMP_U(HistoryMask);
    DUMP_U(TXHolding);
    DUMP_U(RXHolding);
    DUMP_U(ErrorWord);
    DUMP_U(TotalCharsQueued);
    // Written out by hand because the value is a number to be shown in pointer form, which needs
    // the cast through intptr_t.
    dumpP("CountOnLastRead", reinterpret_cast<const void*>(intptr_t(e->CountOnLastRead)));
    DUMP_U(ReadByIsr);
    DUMP_U(CurrentBaud);
    DUMP_U(CountSinceXoff);
    DUMP_U(CountOfTryingToLowerRTS);
    DUMP_U(SupportedBauds);
    DUMP_U(ClockRate);
    DUMP_U(ReadIntervalTimeout);
    DUMP_U(ReadTotalTimeoutMultiplier);
    DUMP_U(ReadTotalTimeoutConstant);
    DUMP_U(WriteTotalTimeoutMultiplier);
    DUMP_U(WriteTotalTimeoutConstant);
    DUMP_U(EofChar);
    DUMP_U(ErrorChar);
    DUMP_U(BreakChar);
    DUMP_U(EventChar);
    DUMP_U(XonChar);
    DUMP_U(XoffChar);
    DUMP_U(ControlHandShake);
    DUMP_U(FlowReplace);
    DUMP_U(XonLimit);
    DUMP_U(XoffLimit);
    DUMP_U(ReceivedCount);
    DUMP_U(TransmittedCount);
    DUMP_U(FrameErrorCount);
    DUMP_U(SerialOverrunErrorCount);
    DUMP_U(BufferOverrunErrorCount);
    DUMP_U(ParityErrorCount);
    DUMP_U(DeviceIsOpened);
    DUMP_U(HoldingEmpty);
    DUMP_U(TransmitImmediate);
    DUMP_U(EmptiedTransmit);
    DUMP_U(ImmediateChar);
    DUMP_U(ValidDataMask);
    DUMP_U(EscapeChar);
    DUMP_U(SendXonChar);
    DUMP_U(SendXoffChar);
    DUMP_U(StopBits);
    DUMP_U(Parity);
    DUMP_U(WordLength);
    DUMP_U(VcommReadBufferSize);
    DUMP_U(VcommEvents);
    DUMP_U(DtrOn);
    DUMP_U(RtsOn);
    DUMP_U(LineStatus);
    DUMP_U(OldLineStatus);
    DUMP_U(VcommLockHeld);
    DUMP_U(ControlLockHeld);
#undef DUMP_T
#undef DUMP_P
#undef DUMP_U
    PT(0, "[%s] Dump - End", e->LogName);
}

// Does nothing without a driver object. Each device in the list has its extension read as a
// SerialExtension, so a device with another kind of extension must not be put in this list.
void DumpAll() {
    if (!vcommDriverObject) return;
    for (DEVICE_OBJECT* dev = vcommDriverObject->deviceObject; dev; dev = dev->nextDevice)
        Dump(static_cast<const SerialExtension*>(dev->DeviceExtension));
}
