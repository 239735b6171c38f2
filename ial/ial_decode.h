// Indication decoder of the IDI abstraction layer.
#pragma once

#include "ial/ial.h"

// Converts one queued indication into the event record (cleared, or preset by
// the caller to FACILITY or to an offered call's default attributes). The
// line may be NULL (no side effects on the adapter then).
int idiIndConvert(const IalIndication* ind, IsdnEvent* ev, iLnk* line);
// Walks an element list into the event record.
void idiParseIes(const uint8_t* p, uint32_t n, IsdnEvent* ev, iLnk* line, uint32_t ind);
