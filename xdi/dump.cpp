// Printing what a trapped card leaves behind: its processor's trap record
// and the log ring (XLOG) the firmware kept in card memory. The families copy
// both out of the card; everything in them is checked before it is used.
#include "xdi/io_adapter.h"

#include "sys/base/dbg.h"

#include <cstdio>

namespace {

// Two independent printers that work on copies handed in by the caller and keep no state between
// calls. The trap printer turns the record into fixed lines of registers, with the cause looked up
// in this table. The log printer follows a chain of records in which each one gives the offset
// where it ends, and stops at the first offset that does not fit the buffer.
constexpr const char* kCause[32] = {
    "Interrupt",       "TLB mod /IBOUND", "TLB load /DBOUND", "TLB store",
    "Address error load", "Address error store", "Instruction load bus error", "Data load/store bus error",
    "Syscall",         "Breakpoint",      "Reverd instruction", "Coprocessor unusable",
    "Overflow",        "TRAP",            "VCEI",             "Floating Point Exception",
    "CP2",             "Reserved 17",     "Reserved 18",      "Reserved 19",
    "Reserved 20",     "Reserved 21",     "Reserved 22",      "WATCH",
    "Reserved 24",     "Reserved 25",     "Reserved 26",      "Reserved 27",
    "Reserved 28",     "Reserved 29",     "Reserved 30",      "VCED",
};

// Indexed by register number in step with gpr, so the order must not change.
constexpr const char* kRegister[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                       "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                       "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra"};

} // namespace

// The exception code sits in bits 2 to 6; the mask keeps the index within 0 to 31. A cause of 0x1C
// gives 7, "Data load/store bus error".
const char* xdiTrapCause(uint32_t causeRegister) {
    return kCause[(causeRegister >> 2) & 0x1F];
}

void xdiDumpTrap(IoAdapter* a, const XdiTrapRecord* t) {
    if (!a || !t || !dbgOn(DBG_BIT_F)) return;
    dbgPrint01("%s: ***************** CPU TRAPPED *****************", a->Name);
    dbgPrint01("Microcode: %s", a->microcode);
    dbgPrint01("Cause: %s", xdiTrapCause(t->cause));
    dbgPrint01("sr    0x%08x cr    0x%08x epc   0x%08x vaddr 0x%08x", t->status, t->cause, t->epc, t->badVaddr);
    for (int r = 0; r < 32; r += 4) {
        // Four columns take at most 67 characters, so n stays below the buffer size and the
        // remaining size cannot wrap.
        char line[128];
        int n = 0;
        for (int k = 0; k < 4; ++k)
            n += std::snprintf(line + n, sizeof line - size_t(n), "%s%-6s0x%08x", k ? " " : "", kRegister[r + k],
                               t->gpr[r + k]);
        dbgPrint01("%s", line);
    }
    dbgPrint01("md    0x%08x|%08x         resvd 0x%08x class 0x%08x", t->mdHigh, t->mdLow, t->reserved,
               t->trapClass);
}

// size and the offsets in the ring are in bytes, while i counts 16-bit words. A record starts with
// a word holding the offset of its end, followed by its data.
void xdiDumpXlog(IoAdapter* a, const XdiXlog* d, uint32_t size) {
    if (!a || !d || !d->words) return;
    DBG_L("%s: ************* XLOG recovery (%d) *************", a->Name, int(d->count));
    DBG_L("Microcode: %s", a->microcode);
    const uint32_t words = size / 2;
    uint32_t left = d->count;
    uint32_t i = d->first / 2;
    if ((i + 1) * 2 > size) {
        if (left > 2) DBG_L("Possibly corrupted XLOG: %d entries left (%ld)", int(left), long(d->first));
    } else {
        while (left) {
            uint32_t w = d->words[i];
            if (w == 0) { // the ring goes on at its start
                // The jump back uses up an entry as well, so a ring full of zeros still ends.
                --left;
                i = 0;
                continue;
            }
            // The header word after this record must lie inside the buffer too, because the next
            // round reads it.
            if ((w + 1) / 2 + 1 > words) {
                if (left > 2) DBG_L("Possibly corrupted XLOG: %d entries left (%ld)", int(left), long(w));
                break;
            }
            // An end before the start of the data would make the length below wrap.
            if (w < (i + 1) * 2) {
                if (left > 2) DBG_L("Possibly corrupted XLOG: %d entries left", int(left));
                break;
            }
            if (dbgOn(DBG_BIT_L) || dbgOn(DBG_BIT_XLOG))
                dbgPrint05(d->words + i + 1, w - (i + 1) * 2);
            --left;
            // An odd end is rounded up to the next word: with i = 0 and w = 7, five bytes are
            // printed and the next record starts at word 4.
            i = (w + 1) / 2;
        }
    }
    DBG_L("%s: ***************** end of XLOG *****************", a->Name);
}
