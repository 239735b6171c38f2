// Device-control requests of the serial devices.
#include "portdriver/serial_int.h"
#include "portdriver/trace.h"

#include <cstring>

namespace {

// Pairs a baud rate with its bit in the mask of settable rates. SET_BAUD_RATE looks at the rate
// only, settableBauds() at the bit only.
struct BaudRow {
    uint32_t baud;
    uint32_t bit;
};
// Serves two requests at once: SET_BAUD_RATE accepts exactly the rates listed here, and
// GET_PROPERTIES reports the union of their bits. A row added here therefore changes both, and the
// assertion below has to follow.
constexpr BaudRow kBauds[] = {
    {300, 0x10},     {600, 0x20},       {1200, 0x40},      {2400, 0x100},  {4800, 0x200},
    {9600, 0x800},   {14400, 0x1000},   {19200, 0x2000},   {38400, 0x4000}, {56000, 0x8000},
    {57600, 0x40000}, {64000, 0x10000000}, {115200, 0x20000}, {128000, 0x10000},
};

constexpr uint32_t settableBauds() {
    uint32_t m = 0;
    for (const BaudRow& r : kBauds) m |= r.bit;
    return m;
}
// Pins the reported mask to the table. The rates up to 9600 give 0xB70, 14400 to 56000 add 0xF000,
// the bits of 57600, 115200 and 128000 add 0x70000, and 64000 adds 0x10000000.
static_assert(settableBauds() == 0x1007FB70);

// Copies the input bytewise, so the buffer needs no particular alignment. It does not look at the
// input length: the row in kSizes must ask for at least sizeof(T), and sizeOk() must have passed
// first.
template <typename T> T inValue(const IRP* irp) {
    T v{};
    std::memcpy(&v, irp->systemBuffer, sizeof v);
    return v;
}

// Writes the result over the input, as both share systemBuffer, so a handler must have read its
// input before calling this. The byte count left in information survives only if the request ends
// with STATUS_SUCCESS.
template <typename T> void outValue(IRP* irp, const T& v) {
    std::memcpy(irp->systemBuffer, &v, sizeof v);
    irp->information = sizeof v;
}

// The size each code needs: input (direction 1) or output (direction 2).
struct SizeRow {
    uint32_t code;
    uint32_t size;
};
// The sizes are minimums, so a longer buffer passes too. Each has to cover what the handler
// copies, for example 24 bytes for the six 32-bit counters of GET_STATS. A code that carries no
// data has no row.
constexpr SizeRow kSizes[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, 4},   {IOCTL_SERIAL_SET_QUEUE_SIZE, 8},    {IOCTL_SERIAL_SET_LINE_CONTROL, 3},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1},  {IOCTL_SERIAL_SET_TIMEOUTS, 20},     {IOCTL_SERIAL_GET_TIMEOUTS, 20},
    {IOCTL_SERIAL_GET_WAIT_MASK, 4},   {IOCTL_SERIAL_SET_WAIT_MASK, 4},     {IOCTL_SERIAL_WAIT_ON_MASK, 4},
    {IOCTL_SERIAL_PURGE, 4},           {IOCTL_SERIAL_GET_BAUD_RATE, 4},     {IOCTL_SERIAL_GET_LINE_CONTROL, 3},
    {IOCTL_SERIAL_GET_CHARS, 6},       {IOCTL_SERIAL_SET_CHARS, 6},         {IOCTL_SERIAL_GET_HANDFLOW, 16},
    {IOCTL_SERIAL_SET_HANDFLOW, 16},   {IOCTL_SERIAL_GET_MODEMSTATUS, 4},   {IOCTL_SERIAL_GET_COMMSTATUS, 20},
    {IOCTL_SERIAL_XOFF_COUNTER, 12},   {IOCTL_SERIAL_GET_PROPERTIES, 64},   {IOCTL_SERIAL_GET_DTRRTS, 4},
    {IOCTL_SERIAL_LSRMST_INSERT, 1},   {IOCTL_SERIAL_CONFIG_SIZE, 4},       {IOCTL_SERIAL_GET_STATS, 24},
};

// WAIT_ON_MASK is listed with an input direction but needs an output word.
bool sizeOk(const IRP* irp) {
    for (const SizeRow& r : kSizes) {
        if (r.code != irp->ioControlCode) continue;
        uint32_t dir = 0;
        // The direction comes from IoctlName(), not from the table, and decides which of the two
        // lengths is compared.
        IoctlName(r.code, &dir);
        if (r.code == IOCTL_SERIAL_WAIT_ON_MASK) dir = 2;
        uint32_t have = dir == 1 ? irp->inputLength : irp->outputLength;
        return have >= r.size;
    }
    // A code without a row passes, whether it carries no data, as SET_DTR, or is unknown. The
    // switch in SerialIoControl() turns unknown ones down later.
    return true;
}

} // namespace

// Takes a snapshot of errors, holding reasons and queue amounts. The caller holds ControlLock, so
// that the figures belong together and the error word is read and cleared in one step.
void GetCommStatus(SerialExtension* e, SerialStatus* out) {
    std::memset(out, 0, sizeof *out);
    out->Errors = e->ErrorWord;
    // Errors are reported once: reading them clears them, and the next call shows only what has
    // gone wrong since.
    e->ErrorWord = 0;
    // The reported reasons have a numbering of their own, so each holding bit is translated
    // singly. Transmission held by both CTS and a received XOFF gives 0x01 | 0x08 = 0x09.
    if (e->TXHolding) {
        if (e->TXHolding & SERIAL_TX_CTS) out->HoldReasons |= 0x01;
        if (e->TXHolding & SERIAL_TX_DSR) out->HoldReasons |= 0x02;
        if (e->TXHolding & SERIAL_TX_DCD) out->HoldReasons |= 0x04;
        if (e->TXHolding & SERIAL_TX_XOFF) out->HoldReasons |= 0x08;
        if (e->TXHolding & SERIAL_TX_BREAK) out->HoldReasons |= 0x20;
    }
    if (e->RXHolding & SERIAL_RX_DSR) out->HoldReasons |= 0x40;
    if (e->RXHolding & SERIAL_RX_XOFF) out->HoldReasons |= 0x10;
    out->AmountInInQueue = e->CharsInInterruptBuffer;
    out->AmountInOutQueue = e->TotalCharsQueued;
    // The sum takes TotalCharsQueued as holding the current write at its full length, so the part
    // already sent has to come off. With 100 queued and 10 left of a current write of 40, the
    // result is 100 + 10 - 40 = 70.
    if (e->WriteLength && e->CurrentWriteIrp) {
        // An XOFF counter acting as the current write writes its one XOFF
        // character, whatever output buffer came with the request: taking
        // that buffer's length off would count the character twice without
        // one, and wrap the amount round with one of two bytes or more.
        IRP* w = e->CurrentWriteIrp;
        bool xoffCounter = w->majorFunction == IRP_MJ_DEVICE_CONTROL && w->ioControlCode == IOCTL_SERIAL_XOFF_COUNTER;
        uint32_t length = xoffCounter ? 1 : irpWriteLength(w);
        if (out->AmountInOutQueue < e->WriteLength)
            PT(1, "[%s] GetCommStatus: FATAL ==> TotalCharsQueued %d < WriteLength %d", e->LogName,
               int(out->AmountInOutQueue), int(e->WriteLength));
        if (length < e->WriteLength)
            PT(1, "[%s] GetCommStatus: FATAL ==> IrpWriteLength %d < WriteLength %d", e->LogName, int(length),
               int(e->WriteLength));
        // The difference is zero or less for a consistent write and wraps as an unsigned value.
        // Adding it wraps back, so the sum comes out right as long as the part sent is not more
        // than the amount queued.
        out->AmountInOutQueue += e->WriteLength - length;
    }
    out->EofReceived = 0;
    out->WaitForImmediate = e->TransmitImmediate;
    PT(11, "[%s] GetCommStatus: Err 0x%08x, Hold 0x%08x, Eof %d, Wait %d, Tx %d, Rx %d", e->LogName, out->Errors,
       out->HoldReasons, int(out->EofReceived), int(out->WaitForImmediate), int(out->AmountInOutQueue),
       int(out->AmountInInQueue));
}

// Fills the 64-byte property block by offset, with memcpy so that b may have any alignment. The
// bytes not written below, 8 to 11 and 52 to 63, stay zero from the memset. The caller provides
// the full 64 bytes and holds ControlLock.
void FillCommProp(SerialExtension* e, uint8_t* b) {
    std::memset(b, 0, 64);
    auto put16 = [&](size_t off, uint16_t v) { std::memcpy(b + off, &v, 2); };
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(b + off, &v, 4); };
    put16(0, 64);          // packet length
    put16(2, 2);           // packet version
    put32(4, 1);           // service mask
    put32(12, 0);          // max TX queue
    put32(16, 0);          // max RX queue
    // The same bit that kBauds gives to 128000.
    put32(20, 0x10000);    // max baud
    put32(24, 1);          // provider subtype
    put32(28, 0xFF);       // provider capabilities
    put32(32, 0x7F);       // settable parameters
    // Taken from the table that SET_BAUD_RATE checks against, so the rates reported and the rates
    // accepted cannot drift apart.
    put32(36, settableBauds());
    put16(40, 0x000F);     // settable data bits
    put16(42, 0x1F07);     // settable stop and parity
    put32(44, 0);          // current TX queue
    put32(48, e->BufferSize);
}

// Handles one device-control request. Requests that can be answered at once set status and leave
// the switch for the common ending, which completes them. Those that may have to wait return
// straight from their case through StartOrQueue() or StartImmediate() and must not reach that
// ending, or they would be completed here while still queued. Where both locks are needed, cLock
// comes before pLock.
NTSTATUS SerialIoControl(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    const uint32_t code = irp->ioControlCode;
    uint32_t dir = 0;
    const char* name = IoctlName(code, &dir);
    PT(11, "[%s] IOCTL: %s length=%d - Irp 0x%08x", e->LogName, name,
       int(dir == 1 ? irp->inputLength : dir == 2 ? irp->outputLength : 0), irpId(irp));
    // The input is dumped only if both trace levels are on and there are bytes to show.
    if (ptOn(11) && ptOn(13) && dir == 1 && irp->inputLength && irp->systemBuffer)
        dbgPrint13(irp->systemBuffer, irp->inputLength);
    // A request refused here skips the common ending: this function neither sets its status nor
    // calls IoComplete() for it.
    if (CompleteIfError(dev, irp) != STATUS_SUCCESS) {
        PT(11, "[%s] IOCTL: %s ==> refused", e->LogName, name);
        return STATUS_CANCELLED;
    }
    // Handlers that return no data leave this at zero, so the caller is told that no bytes came
    // back.
    irp->information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL pi, ci;
    // Only traces and sets the status. It does not leave the case, so a break has to follow, and
    // the cases that hold a lock release it before they call this.
    auto invalid = [&](auto... args) {
        PT(2, args...);
        status = STATUS_INVALID_PARAMETER;
    };
    // Comes before everything else because the handlers copy to and from systemBuffer without
    // looking at the lengths again.
    if (!sizeOk(irp)) {
        PT(2, "[%s] IOCTL: %s ==> buffer too small", e->LogName, name);
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (!e->RxBuffer && code != IOCTL_MODEM_UNCLEAR) {
        // Nothing can reach a device that is not open; a request that does
        // finds no queues to work on.
        status = STATUS_UNSUCCESSFUL;
    } else {
        switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE: {
            uint32_t baud = inValue<uint32_t>(irp);
            bool known = false;
            // Compares with every row and accepts exact matches only: 9600 passes, 9601 is refused
            // and leaves CurrentBaud as it was.
            for (const BaudRow& r : kBauds) known |= r.baud == baud;
            if (!known) {
                invalid("[%s] IOCTL: %s ==> invalid baudrate %u", e->LogName, name, baud);
                break;
            }
            // CurrentBaud changes under ControlLock, since CharTime() derives the RTS delay from
            // it. The lock is released before SetBaudRate(), which does its own locking and must
            // be entered without it.
            pLock(e, &pi, "SerialIoControl - Set baud rate");
            e->CurrentBaud = baud;
            pUnlock(e, pi, "SerialIoControl - Set baud rate");
            SetBaudRate(e, baud);
            break;
        }
        case IOCTL_SERIAL_SET_QUEUE_SIZE: {
            uint32_t in = inValue<uint32_t>(irp);
            // Only the first of the two words is read. The ring never shrinks here: with a
            // BufferSize of 4096, a request for 1024 succeeds and changes nothing, while one for
            // 8192 goes on to allocate.
            if (in <= e->BufferSize) break;
            void* block = ExAllocatePoolWithQuotaTag(0, in, 0x206B6444);
            if (!block) {
                PT(2, "[%s] IOCTL: %s ==> allocate memory failed", e->LogName, name);
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            // The new block travels with the request, which then takes its turn in the read queue,
            // so that the change of ring is ordered with the reads. Allocating beforehand lets a
            // shortage of memory be reported at once.
            irp->argument3 = block;
            return StartOrQueue(e, irp, &e->ReadQ, &e->CurrentReadIrp, StartRead);
        }
        case IOCTL_SERIAL_SET_LINE_CONTROL: {
            auto lc = inValue<SerialLineControl>(irp);
            // Word length and parity are both checked before anything changes, so a refused
            // request leaves the port and the stored settings alone.
            if (lc.WordLength < 5 || lc.WordLength > 8) {
                invalid("[%s] IOCTL: %s ==> invalid word size %u", e->LogName, name, unsigned(lc.WordLength));
                break;
            }
            if (lc.Parity > 4) {
                invalid("[%s] IOCTL: %s ==> invalid parity %u", e->LogName, name, unsigned(lc.Parity));
                break;
            }
            // Called before the lock is taken, because SetLineControl() reaches the port without
            // ControlLock.
            SetLineControl(e, lc.WordLength, lc.Parity, lc.StopBits);
            pLock(e, &pi, "SerialIoControl - Set line control");
            static constexpr uint8_t kMasks[] = {0x1F, 0x3F, 0x7F, 0xFF};
            // ReceiveChars() applies this mask to each character. The range check above keeps the
            // index within 0 to 3: a word length of 7 picks entry 2, 0x7F, and a received 0xC1
            // becomes 0x41.
            e->ValidDataMask = kMasks[lc.WordLength - 5];
            e->StopBits = lc.StopBits;
            e->Parity = lc.Parity;
            e->WordLength = lc.WordLength;
            pUnlock(e, pi, "SerialIoControl - Set line control");
            break;
        }
        case IOCTL_SERIAL_SET_BREAK_ON:
            // BreakOn() and BreakOff() expect ControlLock to be held, as they hand it over around
            // their port calls.
            pLock(e, &pi, "SerialIoControl - Set break on");
            BreakOn(e);
            pUnlock(e, pi, "SerialIoControl - Set break on");
            break;
        case IOCTL_SERIAL_SET_BREAK_OFF:
            pLock(e, &pi, "SerialIoControl - Set break off");
            BreakOff(e);
            pUnlock(e, pi, "SerialIoControl - Set break off");
            break;
        case IOCTL_SERIAL_IMMEDIATE_CHAR: {
            // Held over the test and the store below, so that two requests cannot both find the
            // slot empty and the second overwrite the first.
            cLock(&ci, "SerialIoControl - Immediate char");
            if (e->CurrentImmediateIrp) {
                cUnlock(ci, "SerialIoControl - Immediate char");
                invalid("[%s] IOCTL: %s ==> immediate character already queued", e->LogName, name);
                break;
            }
            // A request cancelled before it got the slot goes to the common ending, and the slot
            // stays free.
            if (irp->cancel) {
                cUnlock(ci, "SerialIoControl - Immediate char");
                status = STATUS_CANCELLED;
                break;
            }
            e->CurrentImmediateIrp = irp;
            pLock(e, &pi, "SerialIoControl - Immediate char");
            // The character counts as queued output from here on, so GET_COMMSTATUS includes it
            // while it waits.
            ++e->TotalCharsQueued;
            pUnlock(e, pi, "SerialIoControl - Immediate char");
            cUnlock(ci, "SerialIoControl - Immediate char");
            return StartImmediate(e);
        }
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            auto t = inValue<SerialTimeouts>(irp);
            // Refused only if all three read values are at their maximum. Any two of them may be,
            // and the write values are not checked.
            if (t.ReadIntervalTimeout == 0xFFFFFFFF && t.ReadTotalTimeoutMultiplier == 0xFFFFFFFF &&
                t.ReadTotalTimeoutConstant == 0xFFFFFFFF) {
                invalid("[%s] IOCTL: %s ==> no timeout value specified", e->LogName, name);
                break;
            }
            // All five values change under one hold of the lock, so that GET_TIMEOUTS cannot
            // return a mixture of old and new ones.
            pLock(e, &pi, "SerialIoControl - Set timeouts");
            e->ReadIntervalTimeout = t.ReadIntervalTimeout;
            e->ReadTotalTimeoutMultiplier = t.ReadTotalTimeoutMultiplier;
            e->ReadTotalTimeoutConstant = t.ReadTotalTimeoutConstant;
            e->WriteTotalTimeoutMultiplier = t.WriteTotalTimeoutMultiplier;
            e->WriteTotalTimeoutConstant = t.WriteTotalTimeoutConstant;
            pUnlock(e, pi, "SerialIoControl - Set timeouts");
            break;
        }
        case IOCTL_SERIAL_GET_TIMEOUTS: {
            pLock(e, &pi, "SerialIoControl - Get timeouts");
            SerialTimeouts t{e->ReadIntervalTimeout, e->ReadTotalTimeoutMultiplier, e->ReadTotalTimeoutConstant,
                             e->WriteTotalTimeoutMultiplier, e->WriteTotalTimeoutConstant};
            pUnlock(e, pi, "SerialIoControl - Get timeouts");
            outValue(irp, t);
            break;
        }
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR: {
            pLock(e, &pi, "SerialIoControl - Set/Clear DTR");
            // In handshake mode the line belongs to the receive side, which drops it when the ring
            // fills and raises it when the ring drains. A manual change would give the sender a
            // false signal.
            if ((e->ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
                pUnlock(e, pi, "SerialIoControl - Set/Clear DTR");
                invalid("[%s] IOCTL: %s ==> set DTR in mode DTR flow control not allowed", e->LogName, name);
                break;
            }
            bool on = code == IOCTL_SERIAL_SET_DTR;
            // Recorded before the port call, because SetModemLead() lets go of ControlLock while
            // it works and GET_DTRRTS reads this flag.
            e->DtrOn = on;
            SetModemLead(e, on ? kLeadDtrOn : kLeadDtrOff);
            pUnlock(e, pi, "SerialIoControl - Set/Clear DTR");
            break;
        }
        // Accepted and completed with success, without any action.
        case IOCTL_SERIAL_RESET_DEVICE: break;
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS: {
            pLock(e, &pi, "SerialIoControl - Set/Clear RTS");
            // Kept in a local so that the message can be chosen after the lock is released.
            // Handshake and toggle modes both drive RTS themselves, the latter around each
            // transmission.
            uint32_t mode = e->FlowReplace & SERIAL_RTS_MASK;
            if (mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE) {
                pUnlock(e, pi, "SerialIoControl - Set/Clear RTS");
                if (mode == SERIAL_RTS_HANDSHAKE)
                    invalid("[%s] IOCTL: %s ==> set RTS in mode RTS Flow Control not allowed", e->LogName, name);
                else
                    invalid("[%s] IOCTL: %s ==> set RTS in mode RTS Toggle not allowed", e->LogName, name);
                break;
            }
            bool on = code == IOCTL_SERIAL_SET_RTS;
            e->RtsOn = on;
            SetModemLead(e, on ? kLeadRtsOn : kLeadRtsOff);
            pUnlock(e, pi, "SerialIoControl - Set/Clear RTS");
            break;
        }
        case IOCTL_SERIAL_SET_XOFF:
            pLock(e, &pi, "SerialIoControl - Set xoff");
            // Sets the same hold as a received XOFF character would. Nothing is sent to the other
            // side.
            ForceXoffHold(e);
            pUnlock(e, pi, "SerialIoControl - Set xoff");
            break;
        case IOCTL_SERIAL_SET_XON:
            pLock(e, &pi, "SerialIoControl - Set xon");
            // If this was the last hold, waiting output starts at once, within this call.
            ClearXoffHold(e);
            pUnlock(e, pi, "SerialIoControl - Set xon");
            break;
        case IOCTL_SERIAL_GET_WAIT_MASK: {
            pLock(e, &pi, "SerialIoControl - Get wait mask");
            uint32_t m = e->IsrWaitMask;
            pUnlock(e, pi, "SerialIoControl - Get wait mask");
            outValue(irp, m);
            break;
        }
        case IOCTL_SERIAL_SET_WAIT_MASK: {
            uint32_t m = inValue<uint32_t>(irp);
            // Accepts the thirteen low bits, 0 to 0x1FFF. Zero is a valid mask here. The request
            // shares its queue with WAIT_ON_MASK, so that the two kinds are handled in order of
            // arrival.
            if (m >= 0x2000) {
                invalid("[%s] IOCTL: %s ==> invalid wait mask 0x%08x", e->LogName, name, m);
                break;
            }
            return StartOrQueue(e, irp, &e->MaskQ, &e->CurrentMaskIrp, StartMask);
        }
        case IOCTL_SERIAL_WAIT_ON_MASK: return StartOrQueue(e, irp, &e->MaskQ, &e->CurrentMaskIrp, StartMask);
        case IOCTL_SERIAL_PURGE: {
            uint32_t m = inValue<uint32_t>(irp);
            // At least one of the four low bits must be set and no higher one: 0 and 16 are both
            // refused.
            if (m < 1 || m > 15) {
                invalid("[%s] IOCTL: %s ==> invalid purge mask 0x%08x", e->LogName, name, m);
                break;
            }
            return StartOrQueue(e, irp, &e->PurgeQ, &e->CurrentPurgeIrp, StartPurge);
        }
        case IOCTL_SERIAL_GET_BAUD_RATE: {
            pLock(e, &pi, "SerialIoControl - Get baud rate");
            uint32_t b = e->CurrentBaud;
            pUnlock(e, pi, "SerialIoControl - Get baud rate");
            outValue(irp, b);
            break;
        }
        case IOCTL_SERIAL_GET_LINE_CONTROL: {
            pLock(e, &pi, "SerialIoControl - Get line control");
            // Aggregate initialisation goes by position, so the order here has to follow the
            // declaration of SerialLineControl.
            SerialLineControl lc{e->StopBits, e->Parity, e->WordLength};
            pUnlock(e, pi, "SerialIoControl - Get line control");
            outValue(irp, lc);
            break;
        }
        case IOCTL_SERIAL_GET_CHARS: {
            pLock(e, &pi, "SerialIoControl - Get chars");
            SerialChars c{e->EofChar, e->ErrorChar, e->BreakChar, e->EventChar, e->XonChar, e->XoffChar};
            pUnlock(e, pi, "SerialIoControl - Get chars");
            outValue(irp, c);
            break;
        }
        case IOCTL_SERIAL_SET_CHARS: {
            auto c = inValue<SerialChars>(irp);
            pLock(e, &pi, "SerialIoControl - Set chars");
            // An EscapeChar of zero means that escaping is off. Test and store share one hold of
            // the lock, so LSRMST_INSERT, which makes the reverse check, cannot slip a clashing
            // character in between.
            if (e->EscapeChar && (e->EscapeChar == c.XonChar || e->EscapeChar == c.XoffChar)) {
                pUnlock(e, pi, "SerialIoControl - Set chars");
                invalid("[%s] IOCTL: %s ==> Escape char must be different to Xon/Xoff char", e->LogName, name);
                break;
            }
            e->EofChar = c.EofChar;
            e->ErrorChar = c.ErrorChar;
            e->BreakChar = c.BreakChar;
            e->EventChar = c.EventChar;
            e->XonChar = c.XonChar;
            e->XoffChar = c.XoffChar;
            pUnlock(e, pi, "SerialIoControl - Set chars");
            break;
        }
        case IOCTL_SERIAL_GET_HANDFLOW: {
            pLock(e, &pi, "SerialIoControl - Get handflow");
            SerialHandflow hf{e->ControlHandShake, e->FlowReplace, e->XonLimit, e->XoffLimit};
            pUnlock(e, pi, "SerialIoControl - Get handflow");
            outValue(irp, hf);
            break;
        }
        case IOCTL_SERIAL_SET_HANDFLOW: {
            auto hf = inValue<SerialHandflow>(irp);
            // The tests form one chain, so only the first failure is reported. This one lets the
            // bits of 0x8000007B through, the next one those of 0x800000DF.
            if (hf.ControlHandShake & 0x7FFFFF84) {
                invalid("[%s] IOCTL: %s ==> invalid Control value 0x%08x", e->LogName, name, hf.ControlHandShake);
            } else if (hf.FlowReplace & 0x7FFFFF20) {
                invalid("[%s] IOCTL: %s ==> invalid Flow value 0x%08x", e->LogName, name, hf.FlowReplace);
            } else if ((hf.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
                invalid("[%s] IOCTL: %s ==> both flags DTR CONTROL and DTR HANDSHAKE are set", e->LogName, name);
            } else if (hf.XonLimit < 0) {
                // The sign is tested before the comparison with BufferSize, so the cast there only
                // sees values that it leaves unchanged.
                invalid("[%s] IOCTL: %s ==> negative XonLimit value", e->LogName, name);
            } else if (uint32_t(hf.XonLimit) > e->BufferSize) {
                invalid("[%s] IOCTL: %s ==> XonLimit %d > BufferSize %d", e->LogName, name, int(hf.XonLimit),
                        int(e->BufferSize));
            } else if (hf.XoffLimit < 0) {
                invalid("[%s] IOCTL: %s ==> negative XoffLimit value", e->LogName, name);
            } else if (uint32_t(hf.XoffLimit) > e->BufferSize) {
                invalid("[%s] IOCTL: %s ==> XoffLimit %d > BufferSize %d", e->LogName, name, int(hf.XoffLimit),
                        int(e->BufferSize));
            }
            if (status != STATUS_SUCCESS) break;
            // The check against EscapeChar needs the lock, because LSRMST_INSERT can change it at
            // any time. That is why it stands apart from the chain above, which looks at the input
            // and BufferSize only.
            cLock(&ci, "SerialIoControl - Set handflow");
            pLock(e, &pi, "SerialIoControl - Set handflow");
            if (e->EscapeChar && (hf.FlowReplace & SERIAL_ERROR_CHAR)) {
                pUnlock(e, pi, "SerialIoControl - Set handflow");
                cUnlock(ci, "SerialIoControl - Set handflow");
                invalid("[%s] IOCTL: %s ==> both EscapeChar and error replacement are set", e->LogName, name);
                break;
            }
            UpdateHandFlow(e, &hf);
            pUnlock(e, pi, "SerialIoControl - Set handflow");
            cUnlock(ci, "SerialIoControl - Set handflow");
            break;
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS: {
            pLock(e, &pi, "SerialIoControl - Get modem status");
            // Reading uses up the change bits, since the update remembers the current lines as the
            // old ones. It can also lift a hold and start waiting output.
            uint32_t reg = SerialHandleModemUpdate(e, false);
            pUnlock(e, pi, "SerialIoControl - Get modem status");
            outValue(irp, reg);
            break;
        }
        case IOCTL_SERIAL_GET_COMMSTATUS: {
            // Filled under the lock in a local and copied to the request afterwards.
            SerialStatus s;
            pLock(e, &pi, "SerialIoControl - Get comm status");
            GetCommStatus(e, &s);
            pUnlock(e, pi, "SerialIoControl - Get comm status");
            outValue(irp, s);
            break;
        }
        case IOCTL_SERIAL_XOFF_COUNTER: {
            auto xc = inValue<SerialXoffCounter>(irp);
            // The counter has to be positive. The request then waits in the write queue, because
            // its XOFF character must keep its place among the writes.
            if (xc.Counter <= 0) {
                invalid("[%s] IOCTL: %s ==> invalid Counter value", e->LogName, name);
                break;
            }
            return StartOrQueue(e, irp, &e->WriteQ, &e->CurrentWriteIrp, StartWrite);
        }
        case IOCTL_SERIAL_GET_PROPERTIES:
            pLock(e, &pi, "SerialIoControl - Get properties");
            FillCommProp(e, static_cast<uint8_t*>(irp->systemBuffer));
            pUnlock(e, pi, "SerialIoControl - Get properties");
            // The block is written straight into the buffer instead of through outValue(), so the
            // byte count is set by hand. It has to match the size in kSizes.
            irp->information = 64;
            break;
        case IOCTL_SERIAL_GET_DTRRTS: {
            pLock(e, &pi, "SerialIoControl - Get DTR/RTS");
            // Reports the recorded settings without asking the port: DTR is bit 0 and RTS bit 1,
            // so 3 means both are on.
            uint32_t v = (e->DtrOn ? 1u : 0u) | (e->RtsOn ? 2u : 0u);
            pUnlock(e, pi, "SerialIoControl - Get DTR/RTS");
            outValue(irp, v);
            break;
        }
        case IOCTL_SERIAL_LSRMST_INSERT: {
            uint8_t c = inValue<uint8_t>(irp);
            pLock(e, &pi, "SerialIoControl - LSRMST insert");
            // Zero turns escaping off and passes both tests. For any other value these are the
            // counterparts of the checks in SET_CHARS and SET_HANDFLOW, so the order in which the
            // settings arrive makes no difference.
            if (c && (c == e->XoffChar || c == e->XonChar)) {
                pUnlock(e, pi, "SerialIoControl - LSRMST insert");
                invalid("[%s] IOCTL: %s ==> Escape char must be different to Xon/Xoff char", e->LogName, name);
                break;
            }
            if (c && (e->FlowReplace & SERIAL_ERROR_CHAR)) {
                pUnlock(e, pi, "SerialIoControl - LSRMST insert");
                invalid("[%s] IOCTL: %s ==> both EscapeChar and error replacement are set", e->LogName, name);
                break;
            }
            e->EscapeChar = c;
            pUnlock(e, pi, "SerialIoControl - LSRMST insert");
            break;
        }
        case IOCTL_SERIAL_CONFIG_SIZE: outValue(irp, uint32_t(0)); break;
        case IOCTL_SERIAL_GET_STATS: {
            pLock(e, &pi, "SerialIoControl - Get stats");
            // All six counters are copied under one hold of the lock. Their order is what the
            // caller receives.
            uint32_t s[6] = {e->ReceivedCount,           e->TransmittedCount,        e->FrameErrorCount,
                             e->SerialOverrunErrorCount, e->BufferOverrunErrorCount, e->ParityErrorCount};
            pUnlock(e, pi, "SerialIoControl - Get stats");
            std::memcpy(irp->systemBuffer, s, sizeof s);
            irp->information = sizeof s;
            break;
        }
        case IOCTL_SERIAL_CLEAR_STATS:
            pLock(e, &pi, "SerialIoControl - Clear stats");
            e->ReceivedCount = e->TransmittedCount = e->FrameErrorCount = 0;
            e->SerialOverrunErrorCount = e->BufferOverrunErrorCount = e->ParityErrorCount = 0;
            pUnlock(e, pi, "SerialIoControl - Clear stats");
            break;
        case IOCTL_MODEM_UNCLEAR:
            PT(11, "[%s] IOCTL: 0x002b002c ==> known req, but the meaning is unclear.", e->LogName);
            status = STATUS_UNSUCCESSFUL;
            break;
        // Codes without a size row arrive here unchecked, so this branch must not touch the
        // buffer.
        default:
            PT(2, "[%s] IOCTL: 0x%08x ==> unknown request", e->LogName, code);
            status = STATUS_NOT_IMPLEMENTED;
        }
    }
    // The status has to be in the request before IoComplete(), and the request must not be touched
    // after it. The return value therefore comes from the local.
    irp->status = status;
    // A failed request reports no bytes, even if a handler had already set a count.
    if (status != STATUS_SUCCESS) irp->information = 0;
    IoComplete(e, irp, 0);
    return status;
}
