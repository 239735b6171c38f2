// Helpers of the MNP tests: the V.42bis tests' octet strings and log capture,
// without their message pool.
#pragma once

#include "tests/l2/v42bis/v42bis_support.h"

namespace mnptest {

using v42test::Bytes;
using v42test::countLines;
using v42test::logLines;

inline void captureLog() {
    dbgMaintEntry = v42test::captureLine;
    logLines().clear();
}

} // namespace mnptest
