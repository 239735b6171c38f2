// Parsing of the number-checking file: plain text, one entry a line,
// "number [| subaddress] [^ replacement [| subaddress]]", ';' comments.
// The file comes from outside: every read is bounded by the data's end and a
// line never spills into the next one.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NC_MAX_NUMBER_DIGITS = 59;
constexpr size_t NC_MAX_SUBADDRESS_DIGITS = 23;
constexpr uint32_t NC_MAX_ENTRIES = 1000;

// One parsed field: NUL-terminated digits of the number and the subaddress.
struct NcField {
    char number[NC_MAX_NUMBER_DIGITS + 1];
    char subaddress[NC_MAX_SUBADDRESS_DIGITS + 1];
    uint16_t numberLength;
    uint16_t subaddressLength;
};

// How a field ended.
enum NcFieldEnd : int {
    NC_END_OF_DATA = 0,   // the data ended inside the field ("illegal end")
    NC_END_CARET = 1,     // at '^': a replacement field follows
    NC_END_LINE = 2,      // at the line feed
};

// `chkNumberParse`: reads one field from *pos up to '^', the line feed or
// `end`, leaves *pos behind the terminator (at `end` when none).
NcFieldEnd chkNumberParse(const uint8_t** pos, const uint8_t* end, NcField* field);

// Why a line gave no entry.
enum NcLineKind : int {
    NC_LINE_ENTRY = 0,      // an entry (number and maybe replacement)
    NC_LINE_EMPTY = 1,      // blank or comment line, or no digits in the number field
    NC_LINE_MALFORMED = 2,  // binary content (NUL or other control bytes): skipped
};

// Parser callbacks: `entry` for each entry line (1-based line number),
// `note` for a trace (illegal end, malformed line). Either may be NULL.
struct NcParseSink {
    void* context;
    // Return false to stop parsing after this line.
    bool (*entry)(void* context, uint32_t lineNo, const NcField* number, const NcField* replacement);
    void (*note)(void* context, uint32_t lineNo, NcLineKind kind, bool illegalEnd);
};

// Parses the whole text; returns the number of entry lines delivered.
uint32_t ncParseText(const uint8_t* data, size_t length, const NcParseSink* sink);
