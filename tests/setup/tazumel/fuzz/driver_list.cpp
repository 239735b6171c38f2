// The maintenance device's driver-list answer as the property page walks it:
// random answers never make it read past the answer, fill more than the ten
// entries, or leave a name without its terminator.
#include "setup/tazumel/tazumel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
void countMask(ListedDriver* entry) {
    entry->mask = 0x0F3F1387;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The answer exactly as long as the input, so that a read past it is caught.
    std::vector<uint8_t> answer(data, data + size);
    ListedDriver list[kMaxListedDrivers + 1] = {};
    std::memset(&list[kMaxListedDrivers], 0x5A, sizeof list[kMaxListedDrivers]);
    MaintWalkDriverList(answer.data(), answer.size(), list, kMaxListedDrivers, countMask);
    for (size_t i = 0; i < kMaxListedDrivers; ++i)
        if (!std::memchr(list[i].name, 0, sizeof list[i].name)) std::abort();
    // The entry behind the ten is never touched.
    for (size_t i = 0; i < sizeof list[kMaxListedDrivers]; ++i)
        if (reinterpret_cast<const uint8_t*>(&list[kMaxListedDrivers])[i] != 0x5A) std::abort();
    return 0;
}
