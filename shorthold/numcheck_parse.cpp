#include "shorthold/numcheck_parse.h"

#include <cstring>

namespace {

bool isNumberDigit(uint8_t c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
}

// Bytes a text line may hold besides the printable ones (of any code page,
// a byte-order mark too): tab and carriage return. Any other control byte
// and DEL mark a line that is not text (a binary or damaged file).
bool isTextByte(uint8_t c) {
    return c == '\t' || c == '\r' || (c >= 0x20 && c != 0x7F);
}

const uint8_t* lineEnd(const uint8_t* p, const uint8_t* end) {
    const void* lf = std::memchr(p, '\n', size_t(end - p));
    return lf ? static_cast<const uint8_t*>(lf) : end;
}

} // namespace

NcFieldEnd chkNumberParse(const uint8_t** pos, const uint8_t* end, NcField* field) {
    std::memset(field, 0, sizeof *field);
    const uint8_t* p = *pos;
    int part = 0; // 0 number, 1 subaddress, 2 the rest of the field is not read
    while (p < end) {
        uint8_t c = *p++;
        if (c == '^') {
            *pos = p;
            return NC_END_CARET;
        }
        if (c == '\n') {
            *pos = p;
            return NC_END_LINE;
        }
        if (c == '|') {
            if (part < 2) ++part;
            continue;
        }
        if (!isNumberDigit(c)) continue;
        if (part == 0 && field->numberLength < NC_MAX_NUMBER_DIGITS) {
            field->number[field->numberLength++] = char(c);
        } else if (part == 1 && field->subaddressLength < NC_MAX_SUBADDRESS_DIGITS) {
            field->subaddress[field->subaddressLength++] = char(c);
        }
    }
    *pos = p;
    return NC_END_OF_DATA;
}

uint32_t ncParseText(const uint8_t* data, size_t length, const NcParseSink* sink) {
    if (!data) return 0;
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    uint32_t lineNo = 0;
    uint32_t entries = 0;
    NcField number;
    NcField replacement;
    while (p < end) {
        ++lineNo;
        const uint8_t* eol = lineEnd(p, end);
        const uint8_t* next = eol < end ? eol + 1 : end;

        bool text = true;
        for (const uint8_t* q = p; q < eol; ++q) {
            if (!isTextByte(*q)) {
                text = false;
                break;
            }
        }
        if (!text) {
            if (sink && sink->note) sink->note(sink->context, lineNo, NC_LINE_MALFORMED, false);
            p = next;
            continue;
        }

        while (p < eol && (*p == ' ' || *p == '\t')) ++p;
        if (p == eol || *p == ';') {
            p = next;
            continue;
        }

        // The fields are parsed within this line only: the line's end (or
        // the data's end for a last line without a line feed) bounds them.
        const uint8_t* lineStop = next;
        NcFieldEnd how = chkNumberParse(&p, lineStop, &number);
        bool illegalEnd = how == NC_END_OF_DATA;
        std::memset(&replacement, 0, sizeof replacement);
        if (how == NC_END_CARET) {
            how = chkNumberParse(&p, lineStop, &replacement);
            illegalEnd = how == NC_END_OF_DATA;
        }
        p = next;
        if (illegalEnd && sink && sink->note) sink->note(sink->context, lineNo, NC_LINE_ENTRY, true);
        if (number.numberLength == 0) {
            if (sink && sink->note) sink->note(sink->context, lineNo, NC_LINE_EMPTY, false);
            continue;
        }
        ++entries;
        if (sink && sink->entry && !sink->entry(sink->context, lineNo, &number, &replacement)) break;
    }
    return entries;
}
