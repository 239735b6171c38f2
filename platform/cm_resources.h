// Resource lists of a device as the plug-and-play manager hands them to a
// driver: one or more full descriptors (a bus and its partial descriptors),
// each partial descriptor a port range, an interrupt, a memory range or a
// bus-number range. Raw and translated lists have the same shape.
#pragma once

#include <cstdint>

enum CmResourceType : uint8_t {
    CmResourceTypeNull = 0,
    CmResourceTypePort = 1,
    CmResourceTypeInterrupt = 2,
    CmResourceTypeMemory = 3,
    CmResourceTypeDma = 4,
    CmResourceTypeBusNumber = 6,
};

struct CmPartialResource {
    uint8_t type;       // CmResourceType
    uint8_t share;
    uint16_t flags;
    uint64_t start;     // port, memory: first address; bus number: first bus
    uint32_t length;    // port, memory: bytes; bus number: count
    uint32_t level;     // interrupt
    uint32_t vector;    // interrupt
    uint64_t affinity;  // interrupt
};

constexpr uint32_t kCmMaxPartials = 8;

struct CmFullResource {
    uint32_t interfaceType;
    uint32_t busNumber;
    uint32_t count; // partial descriptors in use
    CmPartialResource partial[kCmMaxPartials];
};

constexpr uint32_t kCmMaxFull = 2;

struct CmResourceList {
    uint32_t count; // full descriptors in use
    CmFullResource list[kCmMaxFull];
};
