// What the NDIS/PROXY layer takes from the IDI abstraction layer: the
// instance's default call attributes, the line availability check, and the
// call control's number conversion and speed lookup.
#pragma once

#include "ial/call_records.h"
#include "sys/wmp/layer.h"

#include <cstdint>

void ialSetDefaultProto(connAttr* attr, uint32_t adapterIndex);
uint32_t ialCheckLineAvail(LineID id);
// Rate in bit/s -> both speed words; 1 found, 0 not in the table (record unchanged).
uint32_t ialSetSpeed(uint32_t rate, connAttr* attr);
// The low byte of at most 59 characters of a 16-bit string becomes the dial
// string; result: the number length, 0 for an empty or invalid number.
uint32_t ialConvertWideNumber(LineID id, const char16_t* text, uint32_t length, IsdnNumber* number,
                              connAttr* attr);
