/*
 * Loads a text list of callers into one table shared through file-level globals and checks
 * incoming callers against it. ReadNumberCheckFile allocates the table, maps the file and passes
 * its bytes to ncParseText, whose callbacks fill the entries in file order. numberCheck then walks
 * the entries from the start, and the first match rewrites the caller's record. No lock is taken
 * here, so loading and releasing must be kept apart from checks.
 */
#include "shorthold/numcheck.h"

#include "shorthold/numcheck_parse.h"
#include "shorthold/shcb_trace.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

// The descriptor is what sys_FreeMemory needs; g_ncTable is a typed view of the same block and
// doubles as the "already loaded" flag.
MemDescriptor g_ncMemory;
NumberCheckEntry* g_ncTable = nullptr;
uint32_t g_ncCount = 0;

struct ParseState {
    NumberCheckEntry* table;
    uint32_t count;
};

// Relies on the parser's caps of 59 and 23 digits, as no length is checked here. The clearing also
// leaves the record's other fields, such as its type, at zero.
void fieldToNumber(const NcField* field, IsdnNumber* n) {
    std::memset(n, 0, sizeof *n);
    n->numberLength = field->numberLength;
    std::memcpy(n->number, field->number, field->numberLength);
    n->subaddressLength = field->subaddressLength;
    std::memcpy(n->subaddress, field->subaddress, field->subaddressLength);
}

// The entry is stored before the limit is tested: the 1001st goes into the spare slot at index
// 1000, the count becomes 1001 and false ends the parse.
bool takeEntry(void* context, uint32_t, const NcField* number, const NcField* replacement) {
    auto* st = static_cast<ParseState*>(context);
    NumberCheckEntry* e = &st->table[st->count];
    fieldToNumber(number, &e->number);
    fieldToNumber(replacement, &e->replacement);
    ++st->count;
    // Parsing stops after the line that makes the count exceed the limit.
    return st->count <= NC_MAX_ENTRIES;
}

// Only traces. An illegal end does not discard the line: a last line without a line feed still
// reaches takeEntry if its number has digits.
void noteLine(void*, uint32_t lineNo, NcLineKind kind, bool illegalEnd) {
    if (illegalEnd) SHCB_TRACE(0x300, "chkNumberParse: illegal end");
    if (kind == NC_LINE_MALFORMED)
        SHCB_TRACE(0x300, "ReadNumberCheckFile - line %u is not text, skipped", unsigned(lineNo));
}

// Clearing the pointer lets a later ReadNumberCheckFile load again; otherwise it would return 1 at
// once.
void releaseTable() {
    if (g_ncMemory.address) sys_FreeMemory(&g_ncMemory);
    g_ncTable = nullptr;
    g_ncCount = 0;
}

// The NDIS file name: the ASCII path as a counted wide string.
struct WidePath {
    char16_t buffer[260];
    NDIS_STRING str;
    explicit WidePath(const char* path) {
        size_t n = 0;
        // Bytes outside ASCII become spaces, and a longer path is cut at 259 characters to leave
        // room for the terminator.
        for (; path[n] && n < 259; ++n) buffer[n] = char16_t(uint8_t(path[n]) < 0x80 ? path[n] : ' ');
        buffer[n] = 0;
        // Lengths count bytes, not characters: "abc" gives Length 6 and MaximumLength 8 with the
        // terminator.
        str.Length = uint16_t(n * 2);
        str.MaximumLength = uint16_t(n * 2 + 2);
        str.Buffer = buffer;
    }
};

} // namespace

int ReadNumberCheckFile(const char* path) {
    if (g_ncTable) {
        SHCB_TRACE(0x200, "ReadNumberCheckFile called twice");
        return 1;
    }
    if (!path) return 0;

    std::memset(&g_ncMemory, 0, sizeof g_ncMemory);
    g_ncMemory.size = uint32_t(kNumberCheckTableEntries * sizeof(NumberCheckEntry));
    g_ncMemory.owner = "ReadNumberCheckFile";
    if (!sys_AllocateMemory(&g_ncMemory)) {
        SHCB_TRACE(0x200, "ReadNumberCheckFile - malloc(%ld) failed", long(g_ncMemory.size));
        return 0;
    }
    SHCB_TRACE(0xA00, "ReadNumberCheckFile - malloc (%d) ok", int(g_ncMemory.size));
    g_ncTable = static_cast<NumberCheckEntry*>(g_ncMemory.address);
    g_ncCount = 0;

    WidePath name(path);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE file = nullptr;
    uint32_t length = 0;
    NDIS_PHYSICAL_ADDRESS highest{0xFFFFFFFFu, 0xFFFFFFFFu};
    NdisOpenFile(&status, &file, &length, &name.str, highest);
    if (status != NDIS_STATUS_SUCCESS) {
        SHCB_TRACE(0x200, "Telbrix - open '%s' failed (0x%lx)", path, long(status));
        releaseTable();
        return 0;
    }
    void* mapped = nullptr;
    NdisMapFile(&status, &mapped, file);
    // A null mapping is an error only if the file has content; an empty file goes on and ends
    // below with no entries.
    if (status != NDIS_STATUS_SUCCESS || (!mapped && length)) {
        SHCB_TRACE(0x200, "Telbrix - map '%s' failed (0x%lx)", path, long(status));
        NdisCloseFile(file);
        releaseTable();
        return 0;
    }

    ParseState st{g_ncTable, 0};
    NcParseSink sink{&st, takeEntry, noteLine};
    if (mapped) ncParseText(static_cast<const uint8_t*>(mapped), length, &sink);

    // The mapping can go now because takeEntry copied the digits into the table.
    NdisUnmapFile(file);
    NdisCloseFile(file);

    g_ncCount = st.count;
    // A count of 1001 means that the file had too many entries; the spare one is cut off here and
    // never compared.
    if (g_ncCount > NC_MAX_ENTRIES) {
        g_ncCount = NC_MAX_ENTRIES;
        SHCB_TRACE(0x100, "ReadNumberCheckFile '%s', use only %d entries", path, int(g_ncCount));
    } else {
        SHCB_TRACE(0x900, "ReadNumberCheckFile '%s' finished, found %d entries", path, int(g_ncCount));
    }
    if (g_ncCount == 0) {
        // Nothing to check against: number checking stays off, and a later
        // adapter instance reads the file anew.
        releaseTable();
        return 0;
    }
    return 1;
}

namespace {

// Lengths are compared first, so "12" does not match "123" and two empty subaddresses are equal.
// An entry listed without a subaddress therefore matches only a caller without one.
bool sameDigits(uint16_t lenA, const char* a, uint16_t lenB, const char* b) {
    return lenA == lenB && std::memcmp(a, b, lenA) == 0;
}

} // namespace

int numberCheck(LineID line, IsdnNumber* caller) {
    int lineNo = int(LineIndex(line));
    if (!caller || caller->numberLength == 0) {
        SHCB_TRACE(0x100, "Line %d ==> NumberChecking enabled, REJECT call without OAD", lineNo);
        return 0;
    }
    // Bound the caller's lengths by its fields: the record came from below.
    uint16_t numLen = caller->numberLength < ISDN_NUMBER_DIGITS ? caller->numberLength : ISDN_NUMBER_DIGITS - 1;
    uint16_t subLen =
        caller->subaddressLength < ISDN_SUBADDRESS_SIZE ? caller->subaddressLength : ISDN_SUBADDRESS_SIZE - 1;
    char shown[ISDN_NUMBER_DIGITS];
    std::memcpy(shown, caller->number, numLen);
    shown[numLen] = 0;
    // Without a table the loop does not run and the call is refused.
    for (uint32_t i = 0; g_ncTable && i < g_ncCount; ++i) {
        const NumberCheckEntry* e = &g_ncTable[i];
        if (sameDigits(e->number.numberLength, e->number.number, numLen, caller->number) &&
            sameDigits(e->number.subaddressLength, e->number.subaddress, subLen, caller->subaddress)) {
            // A replacement that has only a subaddress counts as none, since its number length is
            // 0. The listed number is then copied over the caller, which resets the record's other
            // fields too.
            if (e->replacement.numberLength) {
                SHCB_TRACE(0x1300, "Line %d ==> Substitute '%s' with '%s'", lineNo, shown, e->replacement.number);
                *caller = e->replacement;
            } else {
                SHCB_TRACE(0x1300, "Line %d ==> Replace '%s' with '%s'", lineNo, shown, e->number.number);
                *caller = e->number;
            }
            return 1;
        }
        SHCB_TRACE(0x1A00, "numberCheck - Line %d ==> '%s' / '%s'", lineNo, e->number.number, shown);
    }
    SHCB_TRACE(0x100, "Line %d ==> NumberChecking enabled, REJECT unregistered OAD '%s'", lineNo, shown);
    return 0;
}

void FreeNumberCheckFile() { releaseTable(); }

uint32_t numberCheckCount() { return g_ncTable ? g_ncCount : 0; }

// The pointer leads into the table itself and is valid only until the table is released.
const NumberCheckEntry* numberCheckEntry(uint32_t index) {
    return g_ncTable && index < g_ncCount ? &g_ncTable[index] : nullptr;
}
