// The spin-lock acquire that returns the level it raised from: the same
// checks and verifier reports as KeAcquireSpinLock (which they name), without
// the caller's variable for the old level.
#pragma once

#include "platform/kernel.h"

extern "C" {
PLATFORM_API KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock);
}
