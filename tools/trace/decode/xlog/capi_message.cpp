// CAPI 2.0 message decoder: record entry, message table, parameter walker,
// the message printers, the common value printers and the PLCI table that
// remembers each PLCI's B protocols for the NCPIs that follow.
#include "tools/trace/decode/xlog/capi.h"

#include "tools/trace/decode/xlog/xlog.h"
#include "tools/trace/decoders.h"

#include <cstring>

// ---- walker and common printers -------------------------------------------------

bool capiWalkParams(const uint8_t* data, uint32_t length, const char* format, CapiParam* params) {
    // The offset is 64 bits wide so that adding a structure length to it near the 32-bit limit
    // cannot wrap around and slip past the bounds check. Traced for format "dws" over ten bytes: d
    // takes bytes 0-3, w takes 4-5, and a length byte of 3 at offset 6 gives ptr = data + 7,
    // length 3 and a final pos of 10.
    uint64_t pos = 0;
    int i = 0;
    for (const char* f = format; *f; ++f, ++i) {
        // On false the params already hold the entries filled so far, and the last of them may
        // reach past the data, so a caller must discard them all.
        if (i + 1 >= kCapiMaxParams) return false; // no slot left for the end marker
        CapiParam& p = params[i];
        p.ptr = data + (pos <= length ? pos : length);
        switch (*f) {
        case 'b': p.length = 1; pos += 1; break;
        case 'w': p.length = 2; pos += 2; break;
        case 'd': p.length = 4; pos += 4; break;
        case 's':
            // The length byte itself must be part of the data.
            if (pos >= length) return false;
            // A first byte of 0xFF is an escape: the real length is the 16-bit value in the next
            // two bytes. A length of 300 stored this way puts the content at pos + 3 and moves pos
            // on by 303.
            if (data[pos] == 0xFF) {
                // Both bytes of the long length must lie inside the data before they are read,
                // hence the test on the last one, pos + 2.
                if (pos + 2 >= length) return false;
                p.length = capiRd16(data + pos + 1);
                p.ptr = data + pos + 3;
                pos += uint64_t(p.length) + 3;
            } else {
                p.length = data[pos];
                p.ptr = data + pos + 1;
                pos += uint64_t(p.length) + 1;
            }
            break;
        case 'r':
            // The check at the end of each round keeps pos at or below length, so this subtraction
            // cannot go below zero. With nothing left the entry is present with length 0, which is
            // not an error.
            p.length = uint32_t(length - pos);
            pos = length;
            break;
        default: break;
        }
        // Content that ends exactly at the end of the data passes, and bytes left over after the
        // last format letter are not reported either.
        if (pos > length) return false;
    }
    // The entry after the last parameter is marked by a null pointer. For an empty format that is
    // params[0], which is how capiParseMessage knows that there is nothing to print.
    params[i].ptr = nullptr;
    params[i].length = 0;
    return true;
}

const char* capiValueName(const CapiValueName* table, unsigned value) {
    // Only the low 16 bits are compared, so a table constant that was sign-extended to a wider
    // type still matches the word from the message.
    for (; table->value != kCapiEnd; ++table)
        if ((uint32_t(table->value) & 0xFFFF) == (value & 0xFFFF)) return table->text;
    // The loop stops on the end entry, so its text is the default for unknown values. Each table
    // therefore needs an end entry with a printable text.
    return table->text;
}

const char* capiValueName32(const CapiValueName* table, uint32_t value) {
    // All 32 bits count here, unlike in capiValueName: values that differ only in the upper half
    // get different names.
    for (; table->value != kCapiEnd; ++table)
        if (uint32_t(table->value) == value) return table->text;
    return table->text;
}

bool capiHasNoName(const CapiValueName* table, unsigned value) {
    // Lets a caller tell a real name from the default text, which capiValueName returns without
    // any sign that the lookup failed.
    for (; table->value != kCapiEnd; ++table)
        if ((uint32_t(table->value) & 0xFFFF) == (value & 0xFFFF)) return false;
    return true;
}

bool capiHasNoName32(const CapiValueName* table, uint32_t value) {
    for (; table->value != kCapiEnd; ++table)
        if (uint32_t(table->value) == value) return false;
    return true;
}

namespace {
void bitNames(const CapiBitName* table, uint32_t value, uint32_t endMask, FILE* out) {
    // Zero prints nothing at all, not even the parentheses, so a caller that wants a text for an
    // empty mask has to write it itself, as capiPrintListen does.
    if (value == 0) return;
    std::fprintf(out, "(");
    bool any = false;
    // The end entry is found by comparing its mask with endMask, which is all ones in the width of
    // the table. The wrappers pass 0xFFFF or 0xFFFFFFFF, and a table used with the wrong one would
    // be read past its end.
    for (; table->mask != endMask; ++table) {
        // Overlap is enough for a match, so an entry whose mask has several bits is named when
        // just one of them is set.
        if (table->mask & value) {
            std::fprintf(out, "%s%s", any ? ", " : "", table->text);
            any = true;
        }
    }
    // The end entry's text appears only if no entry matched. When some bits have names and others
    // do not, the unnamed ones are left out silently: the caller prints the raw value as well.
    if (!any) std::fprintf(out, "%s", table->text);
    std::fprintf(out, ")");
}
} // namespace

void capiBitNames16(const CapiBitName* table, unsigned value, FILE* out) {
    bitNames(table, value & 0xFFFF, 0xFFFF, out);
}

void capiBitNames32(const CapiBitName* table, uint32_t value, FILE* out) { bitNames(table, value, 0xFFFFFFFF, out); }

void capiPrintNumber(const uint8_t* data, uint32_t length, FILE* out, int kind) {
    // Kind picks how many leading octets are shown in hex before the digits: 1 gives two, 2 gives
    // three and other values give one. The bytes 00 80 35 with kind 1 print as 0x00 0x80 '5'.
    uint32_t header = kind == 2 ? 3 : kind == 1 ? 2 : 1;
    // A structure shorter than its header octets shows what it has.
    uint32_t i = 0;
    for (; i < header && i < length; ++i) std::fprintf(out, "0x%02X ", data[i]);
    std::fprintf(out, "'");
    // The digits have no terminator, so the length alone ends them.
    for (; i < length; ++i) std::fputc(data[i], out);
    std::fprintf(out, "'");
}

void capiPrintHex(const uint8_t* data, uint32_t length, FILE* out) {
    for (uint32_t i = 0; i < length; ++i) std::fprintf(out, "%02X ", data[i]);
}

void capiPrintChars(const uint8_t* data, uint32_t length, FILE* out) {
    for (uint32_t i = 0; i < length; ++i) std::fprintf(out, "%c ", data[i]);
}

// ---- PLCI table ---------------------------------------------------------------------

namespace {

// The slots form one ring linked by index, with slot 0 as its head and not as storage:
// slots[0].next is the most recently used slot and slots[0].prev the least. In
// map[controller][plci] a 0 can therefore mean "no slot".
PlciTable g_plci;
bool g_plciBuilt = false;

PlciTable& table() {
    if (!g_plciBuilt) {
        std::memset(&g_plci, 0, sizeof g_plci);
        // The casts to eight bits close the ring by themselves: slot 255 gets next 256, stored as
        // 0, and slot 0 gets prev -1, stored as 255.
        for (int i = 0; i < 256; ++i) {
            g_plci.slots[i].next = uint8_t(i + 1);
            g_plci.slots[i].prev = uint8_t(i - 1);
        }
        g_plciBuilt = true;
    }
    return g_plci;
}

// The controller is in the low 7 bits and the PLCI in bits 8 to 15. The id 0x00010203 yields
// controller 3 and PLCI 2, so an NCCI leads to the slot of its PLCI because the upper half is
// ignored.
inline unsigned ctrlOf(uint32_t id) { return id & 0x7F; }
inline unsigned plciOf(uint32_t id) { return (id >> 8) & 0xFF; }

void unlink(PlciTable& t, unsigned s) {
    // The slot keeps its own old links, so linkAfter must follow before the ring is walked from
    // that slot again. Slot 0 must not be unlinked, since the other functions start from it.
    t.slots[t.slots[s].prev].next = t.slots[s].next;
    t.slots[t.slots[s].next].prev = t.slots[s].prev;
}

void linkAfter(PlciTable& t, unsigned s, unsigned after) {
    // The old successor is read first, because the link that names it is overwritten below.
    unsigned next = t.slots[after].next;
    t.slots[s].prev = uint8_t(after);
    t.slots[s].next = uint8_t(next);
    t.slots[after].next = uint8_t(s);
    t.slots[next].prev = uint8_t(s);
}

void moveFront(PlciTable& t, unsigned s) {
    unlink(t, s);
    linkAfter(t, s, 0);
}

void moveTail(PlciTable& t, unsigned s) {
    unlink(t, s);
    // The tail is read after unlink. If s was the tail itself, slots[0].prev now names the slot
    // before it, so s is not linked to itself.
    linkAfter(t, s, t.slots[0].prev);
}

} // namespace

PlciTable& plciTable() { return table(); }

// Only the flag is cleared: the next call of table() wipes and relinks the storage. References
// obtained earlier stay valid but then see the emptied table.
void plciTableReset() { g_plciBuilt = false; }

unsigned plciLookup(uint32_t id) {
    PlciTable& t = table();
    // Returns 0 for an id without a slot and leaves the order of use unchanged; plciTouch is the
    // variant that refreshes it.
    return t.map[ctrlOf(id)][plciOf(id)];
}

void plciTouch(uint32_t id) {
    PlciTable& t = table();
    if (unsigned s = t.map[ctrlOf(id)][plciOf(id)]) moveFront(t, s);
}

// An id with a controller but no PLCI is a request still waiting for one. It gets a slot but no
// map entry, so a second such request takes a slot of its own instead of sharing the first.
unsigned plciFindOrAdd(uint32_t id) {
    PlciTable& t = table();
    unsigned c = ctrlOf(id), p = plciOf(id);
    if (unsigned s = t.map[c][p]) {
        moveFront(t, s);
        return s;
    }
    // Released slots are moved to the tail, so they are used up before a slot still in use has to
    // be given away.
    unsigned s = t.slots[0].prev; // least recently used
    PlciSlot& slot = t.slots[s];
    // The previous owner's map entry must go, or its id would lead to the new owner's data. The
    // comparison with s makes sure that only an entry pointing to this slot is cleared.
    if (slot.controller && slot.plci && t.map[slot.controller][slot.plci] == s) t.map[slot.controller][slot.plci] = 0;
    slot.controller = uint8_t(c);
    slot.plci = uint8_t(p);
    // Controller 0 marks a slot as free, so the slot stays at the tail and is the next one handed
    // out.
    if (c == 0) return s;
    if (p != 0) t.map[c][p] = uint8_t(s);
    moveFront(t, s);
    return s;
}

void plciRelease(uint32_t id) {
    PlciTable& t = table();
    unsigned c = ctrlOf(id), p = plciOf(id);
    unsigned s = t.map[c][p];
    if (!s) return;
    t.map[c][p] = 0;
    t.slots[s].controller = 0;
    t.slots[s].plci = 0;
    // Free slots must stay behind the used ones: plciFindOrAdd takes from the tail, and
    // oldestPending stops at the first free slot it meets.
    moveTail(t, s);
}

namespace {
// The oldest request of a controller still waiting for its PLCI, or 0.
unsigned oldestPending(PlciTable& t, unsigned c) {
    unsigned found = 0;
    unsigned s = t.slots[0].next;
    // The walk ends on returning to the head; the step count bounds it by the number of slots even
    // if the links do not lead back there.
    for (int steps = 0; s != 0 && steps < 256; ++steps, s = t.slots[s].next) {
        if (t.slots[s].controller == 0) break; // free slots follow the used ones
        // The walk runs from newest to oldest and each hit replaces the one before, so the last
        // hit is the oldest. Waiting slots keep their request order because plciTouch cannot find
        // them through the map.
        if (t.slots[s].controller == c && t.slots[s].plci == 0) found = s;
    }
    return found;
}
} // namespace

void plciAssign(uint32_t id) {
    PlciTable& t = table();
    unsigned c = ctrlOf(id), p = plciOf(id);
    if (t.map[c][p]) {
        plciRelease(id);
        return;
    }
    // Without a PLCI there is nothing to map; that confirmation is left to plciDropPending.
    if (!c || !p) return;
    // Confirmations are matched by order, not by message number. On a fresh table two calls of
    // plciFindOrAdd(0x01) take slots 255 and 254; a confirmation with id 0x0201 then gives PLCI 2
    // to slot 255, the older one.
    unsigned found = oldestPending(t, c);
    if (!found) return;
    t.slots[found].plci = uint8_t(p);
    t.map[c][p] = uint8_t(found);
    moveFront(t, found);
}

void plciDropPending(uint32_t id) {
    PlciTable& t = table();
    unsigned c = ctrlOf(id);
    // Acts only on an id with a controller and no PLCI, the opposite of what plciAssign needs, so
    // the caller can run both in turn and at most one changes a waiting slot.
    if (!c || plciOf(id)) return;
    unsigned found = oldestPending(t, c);
    if (!found) return;
    // A waiting slot has PLCI 0 and no map entry, so clearing the controller is enough to free it.
    t.slots[found].controller = 0;
    moveTail(t, found);
}

// ---- message printers -----------------------------------------------------------------

namespace {

void printInfo(const CapiParam& p, FILE* out) {
    std::fprintf(out, "    Info: %s\n", capiValueName(CapiInfoNames, capiWord(p)));
}

// "label (0x%lx): " with the content only when the structure is not empty.
void printNumberField(FILE* out, const char* label, const CapiParam& p, int kind) {
    // The label is itself the format string and must contain exactly one %lx, which takes the
    // length.
    std::fprintf(out, label, (unsigned long)p.length);
    if (p.length) capiPrintNumber(p.ptr, p.length, out, kind);
}

void printHexField(FILE* out, const char* label, const CapiParam& p) {
    std::fprintf(out, label, (unsigned long)p.length);
    if (p.length) capiPrintHex(p.ptr, p.length, out);
}

void capiPrintAlert(unsigned sub, const CapiParam* p, FILE* out) {
    // The low four bits of the subcommand select the message kind. A kind with no branch in a
    // printer adds nothing to the header line that capiParseMessage has already written.
    if ((sub & 0x0F) == CapiReq) capiPrintAdditionalInfo(p[1].ptr, p[1].length, out, false);
    else if ((sub & 0x0F) == CapiConf) printInfo(p[1], out);
}

void capiPrintConnect(unsigned sub, const CapiParam* p, FILE* out) {
    switch (sub & 0x0F) {
    case CapiReq:
    case CapiInd: {
        unsigned cip = capiWord(p[1]);
        std::fprintf(out, "    CIP value: %d (%s)\n", int(cip), capiValueName(CapiCipNames, cip));
        printNumberField(out, "    Called Party Number (0x%lx): ", p[2], 0);
        printNumberField(out, "\n    Calling Party Number (0x%lx): ", p[3], 1);
        printNumberField(out, "\n    Called Party Subaddress (0x%lx): ", p[4], 0);
        printNumberField(out, "\n    Calling Party Subaddress (0x%lx): ", p[5], 0);
        std::fprintf(out, "\n");
        // A request has the B protocol structure at index 6 and an indication does not, so
        // everything after it shifts by one: BC is p[7] in a request and p[6] in an indication,
        // and the additional info is p[10] or p[9].
        int next = 6;
        if ((sub & 0x0F) == CapiReq) {
            capiPrintBProtocol(p[6].ptr, p[6].length, out, capiDword(p[0]), kBProtocolRecord);
            next = 7;
        }
        printHexField(out, "    BC (0x%lx): ", p[next]);
        printHexField(out, "\n    LLC (0x%lx): ", p[next + 1]);
        printHexField(out, "\n    HLC (0x%lx): ", p[next + 2]);
        std::fprintf(out, "\n");
        capiPrintAdditionalInfo(p[next + 3].ptr, p[next + 3].length, out, false);
        break;
    }
    case CapiConf:
        printInfo(p[1], out);
        plciAssign(capiDword(p[0]));
        // A refused request gets no PLCI back, only its controller: it is
        // answered all the same, so it must not take a later PLCI.
        plciDropPending(capiDword(p[0]));
        break;
    case CapiResp:
        std::fprintf(out, "    Reject: %s\n", capiValueName(CapiRejectNames, capiWord(p[1])));
        capiPrintBProtocol(p[2].ptr, p[2].length, out, capiDword(p[0]), kBProtocolRecord);
        printNumberField(out, "    Connected Number (0x%lx): ", p[3], 1);
        printNumberField(out, "\n    Connected Subaddress (0x%lx): ", p[4], 0);
        printHexField(out, "\n    LLC (0x%lx): ", p[5]);
        std::fprintf(out, "\n");
        capiPrintAdditionalInfo(p[6].ptr, p[6].length, out, false);
        break;
    default: break;
    }
}

void capiPrintConnectActive(unsigned sub, const CapiParam* p, FILE* out) {
    // Only the indication has more than the id; the response is complete with the header line.
    if ((sub & 0x0F) != CapiInd) return;
    printNumberField(out, "    Connected Number (0x%lx): ", p[1], 1);
    printNumberField(out, "\n    Connected Subaddress (0x%lx): ", p[2], 0);
    printHexField(out, "\n    LLC (0x%lx): ", p[3]);
    std::fprintf(out, "\n");
}

void capiPrintDisconnect(unsigned sub, const CapiParam* p, FILE* out) {
    switch (sub & 0x0F) {
    case CapiReq: capiPrintAdditionalInfo(p[1].ptr, p[1].length, out, false); break;
    case CapiConf: printInfo(p[1], out); break;
    case CapiInd: {
        unsigned reason = capiWord(p[1]);
        char buf[8];
        // A high byte of 0x34 means that the low 7 bits hold a Q.850 cause: 0x3490 gives cause
        // 0x10, which is 16. Other reasons are looked up as whole values.
        const char* text = (reason >> 8) == 0x34 ? capiQ850CauseName(reason & 0x7F, buf, sizeof buf)
                                                 : capiValueName(CapiReasonNames, reason);
        std::fprintf(out, "    Reason: %s\n", text);
        // The connection ends here, so its slot becomes free for reuse. The response that follows
        // still carries the PLCI, but plciTouch no longer finds a slot and does nothing.
        plciRelease(capiDword(p[0]));
        break;
    }
    default: break;
    }
}

void capiPrintListen(unsigned sub, const CapiParam* p, FILE* out) {
    if ((sub & 0x0F) == CapiConf) {
        printInfo(p[1], out);
        return;
    }
    if ((sub & 0x0F) != CapiReq) return;
    uint32_t infoMask = capiDword(p[1]), cipMask = capiDword(p[2]), cipMask2 = capiDword(p[3]);
    std::fprintf(out, "    Info mask: 0x%lx ", (unsigned long)infoMask);
    capiBitNames32(CapiInfoMaskBits, infoMask, out);
    std::fprintf(out, "\n    CIP mask: 0x%lx ", (unsigned long)cipMask);
    // Zero needs its own text because capiBitNames32 prints nothing for it.
    if (cipMask == 0)
        std::fprintf(out, "(signalling of incoming calls disabled)");
    else
        capiBitNames32(CapiCipMaskBits, cipMask, out);
    std::fprintf(out, "\n    CIP mask 2: 0x%lx ", (unsigned long)cipMask2);
    capiBitNames32(CapiCipMask2Bits, cipMask2, out);
    printNumberField(out, "\n    Calling Party Number (0x%lx): ", p[4], 1);
    printNumberField(out, "\n    Calling Party Subaddress (0x%lx): ", p[5], 0);
    std::fprintf(out, "\n");
}

void capiPrintInfo(unsigned sub, const CapiParam* p, FILE* out) {
    switch (sub & 0x0F) {
    case CapiReq:
        printNumberField(out, "    Called Party Number (0x%lx): ", p[1], 0);
        std::fprintf(out, "\n");
        capiPrintAdditionalInfo(p[2].ptr, p[2].length, out, false);
        break;
    case CapiConf: printInfo(p[1], out); break;
    case CapiInd: {
        unsigned number = capiWord(p[1]);
        unsigned low = number & 0xFF;
        // The top two bits tell what the number is about and the low byte gives the detail: 0x0028
        // is kind 0 with element 0x28, 0x4000 is charges in units, and 0x8001 is network event 1.
        // Kind 3 shows only the number and the element.
        unsigned kind = number >> 14;
        std::fprintf(out, "    Info number: 0x%04x ", number);
        switch (kind) {
        case 0:
            std::fprintf(out, "(Q.931 info element)\n");
            std::fprintf(out, "    Information type: 0x%x (%s)\n", low, capiValueName(InfoElementNames, low));
            break;
        case 1:
            std::fprintf(out, low == 0 ? "(charges in charging units)\n" : "(charges in national currency)\n");
            break;
        case 2:
            std::fprintf(out, "(Q.931 network event)\n");
            std::fprintf(out, "      Event: 0x%x (%s)\n", low, capiValueName(NetworkEventNames, low));
            break;
        default: break;
        }
        const CapiParam& e = p[2];
        std::fprintf(out, "    Info element (0x%lx): ", (unsigned long)e.length);
        if (e.length) {
            // Charges are a u32; an element too short for it shows in hex.
            if (kind == 1 && e.length >= 4)
                std::fprintf(out, "%ld units", long(int32_t(capiRd32(e.ptr))));
            else
                capiPrintHex(e.ptr, e.length, out);
        }
        std::fprintf(out, "\n");
        break;
    }
    default: break;
    }
}

void capiPrintSelectB(unsigned sub, const CapiParam* p, FILE* out) {
    if ((sub & 0x0F) == CapiReq)
        capiPrintBProtocol(p[1].ptr, p[1].length, out, capiDword(p[0]), kBProtocolRecord);
    else if ((sub & 0x0F) == CapiConf)
        printInfo(p[1], out);
}

void capiPrintConnectB3(unsigned sub, const CapiParam* p, FILE* out) {
    // This may be a PLCI or an NCCI. Both have the PLCI in the same bits, so either form serves to
    // find the protocols the NCPI has to be read by.
    uint32_t id = capiDword(p[0]);
    switch (sub & 0x0F) {
    case CapiReq:
    case CapiInd: capiPrintNcpi(p[1].ptr, p[1].length, out, id); break;
    case CapiConf: printInfo(p[1], out); break;
    case CapiResp:
        std::fprintf(out, "    Reject: %s\n", capiValueName(CapiRejectNames, capiWord(p[1])));
        // In the response the reject word comes first, which moves the NCPI from index 1 to index
        // 2.
        capiPrintNcpi(p[2].ptr, p[2].length, out, id);
        break;
    default: break;
    }
}

void capiPrintNcpiOnly(unsigned sub, const CapiParam* p, FILE* out) {
    // Serves both CONNECT_B3_ACTIVE and CONNECT_B3_T90_ACTIVE, whose indications share the format
    // "ds".
    if ((sub & 0x0F) == CapiInd) capiPrintNcpi(p[1].ptr, p[1].length, out, capiDword(p[0]));
}

void capiPrintDisconnectB3(unsigned sub, const CapiParam* p, FILE* out) {
    uint32_t id = capiDword(p[0]);
    switch (sub & 0x0F) {
    case CapiReq: capiPrintNcpi(p[1].ptr, p[1].length, out, id); break;
    case CapiConf: printInfo(p[1], out); break;
    case CapiInd:
        std::fprintf(out, "    Reason_B3: %s\n", capiValueName(CapiReasonB3Names, capiWord(p[1])));
        capiPrintNcpi(p[2].ptr, p[2].length, out, id);
        break;
    default: break;
    }
}

void capiPrintDataB3(unsigned sub, const CapiParam* p, FILE* out) {
    switch (sub & 0x0F) {
    case CapiReq:
    case CapiInd: {
        uint32_t data = capiDword(p[1]);
        unsigned flags = capiWord(p[4]);
        std::fprintf(out, "    Data: 0x%08lx\n", (unsigned long)data);
        std::fprintf(out, "    Data length: %d\n", int(capiWord(p[2])));
        std::fprintf(out, "    Data handle: 0x%04x\n", capiWord(p[3]));
        std::fprintf(out, "    Flags: 0x%x ", flags);
        // The same flag word has different bit names in each direction, so the table depends on
        // the subcommand.
        capiBitNames16((sub & 0x0F) == CapiReq ? DataB3ReqFlagBits : DataB3IndFlagBits, flags, out);
        std::fprintf(out, "\n");
        // A 32-bit data pointer of zero says that a 64-bit pointer follows the fixed fields, in
        // the part taken by the format letter r.
        if (data == 0) {
            const CapiParam& rest = p[5];
            // All eight bytes must be there before they are read. The second dword is printed
            // first because it is the upper half.
            if (rest.length >= 8)
                std::fprintf(out, "    Data64: 0x%08lx%08lx\n", (unsigned long)capiRd32(rest.ptr + 4),
                             (unsigned long)capiRd32(rest.ptr));
            else
                std::fprintf(out, "      --> wrong format! (expected ddwwwq)\n");
        }
        break;
    }
    case CapiConf:
        std::fprintf(out, "    Data handle: 0x%04x\n", capiWord(p[1]));
        printInfo(p[2], out);
        break;
    case CapiResp: std::fprintf(out, "    Data handle: 0x%04x\n", capiWord(p[1])); break;
    default: break;
    }
}

void capiPrintResetB3(unsigned sub, const CapiParam* p, FILE* out) {
    switch (sub & 0x0F) {
    case CapiReq:
    case CapiInd: capiPrintNcpi(p[1].ptr, p[1].length, out, capiDword(p[0])); break;
    case CapiConf: printInfo(p[1], out); break;
    default: break;
    }
}

void capiPrintPortability(unsigned sub, const CapiParam* p, FILE* out) {
    switch (sub & 0x0F) {
    case CapiReq:
        std::fprintf(out, "    Portability selector: %s\n", capiValueName(PortabilitySelectorNames, capiWord(p[1])));
        std::fprintf(out, "    Call Identity (0x%lx): ", (unsigned long)p[2].length);
        if (p[2].length) capiPrintChars(p[2].ptr, p[2].length, out);
        std::fprintf(out, "\n");
        break;
    case CapiConf: printInfo(p[1], out); break;
    case CapiInd: {
        unsigned info = capiWord(p[1]);
        std::fprintf(out, "    Info: ");
        // Zero means success and is tested first; after that a high byte of 0x34 marks a Q.850
        // cause, as in capiPrintDisconnect.
        if (info == 0) {
            std::fprintf(out, "accepted\n");
        } else if ((info >> 8) == 0x34) {
            char buf[8];
            std::fprintf(out, "0x%04x (%s)\n", info, capiQ850CauseName(info & 0x7F, buf, sizeof buf));
        } else {
            std::fprintf(out, "0x%04x\n", info);
        }
        std::fprintf(out, "    Portability selector: %s\n", capiValueName(PortabilitySelectorNames, capiWord(p[2])));
        break;
    }
    default: break;
    }
}

// The formats stand in the order REQ, CONF, IND, RESP and are indexed by the low bits of the
// subcommand. The printers address parameters by position, so a change to a format string must be
// matched in its printer. Each non-empty format starts with d, since capiParseMessage reads the
// first parameter as the id.
const CapiMessageDesc kMessages[] = {
    {0x01, "ALERT", {"ds", "dw", "", ""}, capiPrintAlert},
    {0x02, "CONNECT", {"dwsssssssss", "dw", "dwssssssss", "dwsssss"}, capiPrintConnect},
    {0x03, "CONNECT_ACTIVE", {"", "", "dsss", "d"}, capiPrintConnectActive},
    {0x04, "DISCONNECT", {"ds", "dw", "dw", "d"}, capiPrintDisconnect},
    {0x05, "LISTEN", {"ddddss", "dw", "", ""}, capiPrintListen},
    {0x08, "INFO", {"dss", "dw", "dws", "d"}, capiPrintInfo},
    {0x41, "SELECT_B_PROTOCOL", {"ds", "dw", "", ""}, capiPrintSelectB},
    {0x80, "FACILITY", {"dws", "dwws", "dws", "dws"}, capiPrintFacility},
    {0x82, "CONNECT_B3", {"ds", "dw", "ds", "dws"}, capiPrintConnectB3},
    {0x83, "CONNECT_B3_ACTIVE", {"", "", "ds", "d"}, capiPrintNcpiOnly},
    {0x84, "DISCONNECT_B3", {"ds", "dw", "dws", "d"}, capiPrintDisconnectB3},
    {0x86, "DATA_B3", {"ddwwwr", "dww", "ddwwwr", "dw"}, capiPrintDataB3},
    {0x87, "RESET_B3", {"ds", "dw", "ds", "d"}, capiPrintResetB3},
    {0x88, "CONNECT_B3_T90_ACTIVE", {"", "", "ds", "d"}, capiPrintNcpiOnly},
    {0xD4, "PORTABILITY", {"dws", "dw", "dww", "d"}, capiPrintPortability},
    {0xFF, "MANUFACTURER", {"ddr", "ddr", "ddr", "ddr"}, capiPrintManufacturer},
    {0x00, nullptr, {nullptr, nullptr, nullptr, nullptr}, nullptr},
};

struct SubcommandName {
    uint8_t code;
    const char* name;
};
const SubcommandName kSubcommands[] = {{0x80, "REQ"}, {0x81, "CONF"}, {0x82, "IND"}, {0x83, "RESP"}, {0, nullptr}};

const CapiMessageDesc* findMessage(unsigned command) {
    // Command 0 ends the table, so a message with that command counts as unknown.
    for (const CapiMessageDesc* d = kMessages; d->command; ++d)
        if (d->command == command) return d;
    return nullptr;
}

const char* findSubcommand(unsigned sub) {
    // The whole byte must match here, while the format is chosen by the low four bits alone. A
    // subcommand of 0x02 is thus titled with its numbers but still decoded like an IND.
    for (const SubcommandName* s = kSubcommands; s->code; ++s)
        if (s->code == sub) return s->name;
    return nullptr;
}

} // namespace

void capiParseMessage(const uint8_t* msg, long length, FILE* out) {
    // The header is six bytes: application id in 0-1, command in 2, subcommand in 3 and message
    // number in 4-5. A negative length from a damaged record also ends here.
    if (length < 6) {
        std::fprintf(out, "    - Bad Message (length < header)!\n");
        return;
    }
    unsigned command = msg[2], sub = msg[3];
    const CapiMessageDesc* desc = findMessage(command);
    const char* subName = findSubcommand(sub);
    char name[64];
    if (desc && subName)
        std::snprintf(name, sizeof name, "%s %s", desc->name, subName);
    else
        std::snprintf(name, sizeof name, "CMD 0x%02x 0x%02x", command, sub);
    std::fprintf(out, "  ---\n  %-24s AppID 0x%04x MsgNr 0x%04x", name, capiRd16(msg), capiRd16(msg + 4));
    if (!desc) {
        std::fprintf(out, "\n    --> unknown command!\n");
        return;
    }
    if (length == 6) {
        std::fprintf(out, "\n    - Parameters missing!\n");
        return;
    }
    if ((sub & 0x0F) > CapiResp) {
        // Only REQ, CONF, IND and RESP have parameter formats.
        std::fprintf(out, "\n    --> unknown subcommand!\n");
        return;
    }
    // Example: command 0x01 with subcommand 0x81 selects "dw", which needs six bytes after the
    // header. A message of 12 bytes passes, while one of 11 is reported as a wrong format.
    const char* format = desc->formats[sub & 0x0F];
    CapiParam params[kCapiMaxParams];
    // Clearing the array gives the entries beyond the format a null pointer and length 0 instead
    // of stack contents.
    std::memset(params, 0, sizeof params);
    if (!capiWalkParams(msg + 6, uint32_t(length - 6), format, params)) {
        std::fprintf(out, "\n    --> wrong message format! (expected %s)\n", format);
        return;
    }
    // Null only for an empty format, where there is no id to show and the printer is not called.
    if (params[0].ptr) {
        uint32_t id = capiDword(params[0]);
        // The highest part in use decides the label: 0x00010101 is an NCCI, 0x00000101 a PLCI and
        // 0x00000001 a bare controller.
        if (id >> 16)
            std::fprintf(out, " NCCI: 0x%08lx\n", (unsigned long)id);
        else if (id & 0xFF00)
            std::fprintf(out, " PLCI: 0x%08lx\n", (unsigned long)id);
        else
            std::fprintf(out, " CNTR: 0x%08lx\n", (unsigned long)id);
        // Any message for a known PLCI counts as use, which keeps the slots of active connections
        // away from the tail, where plciFindOrAdd takes its slots.
        plciTouch(id);
        desc->printer(sub, params, out);
    }
    std::fprintf(out, "\n");
}

void capiDecodeRecord(FILE* out, const uint8_t* rec) {
    unsigned direction = capiRd16(rec);
    // Read as signed, so 0xFFFF becomes -1 and not 65535. The dump loop then does not run and
    // capiParseMessage reports a bad message.
    long total = int16_t(capiRd16(rec + 2));
    std::fprintf(out, direction == 0x80 ? "CAPI20_PUT(%03ld)" : "CAPI20_GET(%03ld)", total);
    const uint8_t* msg = rec + 4;
    // The total includes its own two bytes but not the direction word. A total of 14 leaves 12
    // message bytes: six of header and six of parameters.
    long length = total - 2;
    if (length > kCapiMaxMessage) length = kCapiMaxMessage; // the zero fill counts as present
    for (long off = 0; off < length; off += 16) hexDumpLine(out, msg + off, int(off), int(length - off));
    std::fprintf(out, "\n");
    capiParseMessage(msg, length, out);
}

void capiDecode(FILE* out, const DebugEntry* entry) {
    // Work on a zero-filled copy, whoever hands the record over.
    static uint8_t rec[kXlogWorkSize];
    size_t n = entry->hdr.size;
    // The copy limit must not exceed the size of rec, because both the copy and the size of the
    // zero fill depend on it.
    if (n > kXlogCopyMax) n = kXlogCopyMax;
    std::memcpy(rec, entry->data, n);
    // The buffer is static and still holds the previous record, so the rest must be cleared each
    // time. A record cut short then reads as zeros there and not as old data. The shared buffer
    // also means that calls must not overlap.
    std::memset(rec + n, 0, sizeof rec - n);
    capiDecodeRecord(out, rec);
}
