// Configuration of a running active controller through its management
// interface: one management entity per configuration text, one write or
// execute request per W or E line of the text, the entity removed again at
// the end. The work runs in the entity callback, in the controller's
// deferred context.
#pragma once

#include "records/idi.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t kCfgMifInstances = 32;

// Starts configuring the controller behind `request` with `text` (ended by a
// 0 byte; the instance works on its own copy). 1 when the management
// entity's assign was sent.
int ConfigureViaMIF(const char* text, IdiRequestFunc request);
// Frees every instance that is free; returns the number still running.
uint32_t FreeCfgMIF();

// The controller behind `request` is gone (its entities were cleared with
// it): its instances are given up, and free ones freed as by FreeCfgMIF.
void CfgMifControllerGone(IdiRequestFunc request);

// One line of a configuration text. Looks at text[0..length) from its start:
// skips CR and LF, takes the line up to its LF and returns the bytes taken in
// *taken. The line's request element (at most 128 bytes) goes to element and
// its request code (MAN_WRITE or MAN_EXECUTE) to *req; the element's length
// is returned, 0 when the line yields nothing. `instance` only numbers the
// log lines.
size_t cfgMifScanLine(const char* text, size_t length, size_t* taken, uint8_t* element, uint8_t* req,
                      uint32_t instance);
