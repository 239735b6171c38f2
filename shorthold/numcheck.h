// The number-checking table: read once per driver from the configured file
// (the first adapter instance with NumberChecking reads it; the others share
// it) and consulted for every incoming call while number checking is on.
#pragma once

#include "ial/call_records.h"
#include "sys/wmp/layer.h"

#include <cstdint>

// One listed caller: the number (with subaddress) and its replacement
// (number length 0 when the line gives none).
struct NumberCheckEntry {
    IsdnNumber number;
    IsdnNumber replacement;
};
static_assert(sizeof(NumberCheckEntry) == 2 * sizeof(IsdnNumber));

// The table holds one spare entry beyond the 1000 that are used, so that the
// line that makes the count exceed the limit can be noticed.
constexpr uint32_t kNumberCheckTableEntries = 1001;

// `ReadNumberCheckFile`: 1 when the table holds at least one entry (or was
// read before), 0 otherwise (nothing kept, a later adapter tries anew).
int ReadNumberCheckFile(const char* path);

// `numberCheck`: 1 accept (the record may have been rewritten), 0 refuse.
int numberCheck(LineID line, IsdnNumber* caller);

// Releases the table (when the last adapter instance of the layer goes).
void FreeNumberCheckFile();

// For the management tree and tests: entries in use, and one of them.
uint32_t numberCheckCount();
const NumberCheckEntry* numberCheckEntry(uint32_t index);
