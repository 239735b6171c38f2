// The parts table of the WAN miniport image (telbrix_parts.cpp), shared by
// the product image and the lab's copy of it.
#pragma once

#include "sys/wmp/wmp_parts.h"

extern const WmpParts telbrixParts;
