// Resource lists of a device as the plug-and-play manager hands them to a
// driver (the miniport frame's NdisMGetDeviceProperty answers the same
// record): one or more full descriptors (a bus and its partial descriptors),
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

// The index-th partial descriptor of a type over all full descriptors, or null.
inline const CmPartialResource* cmResourceFind(const CmResourceList* list, uint8_t type, uint32_t index = 0) {
    if (!list) return nullptr;
    for (uint32_t f = 0; f < list->count && f < kCmMaxFull; ++f) {
        const CmFullResource& full = list->list[f];
        for (uint32_t i = 0; i < full.count && i < kCmMaxPartials; ++i)
            if (full.partial[i].type == type && index-- == 0) return &full.partial[i];
    }
    return nullptr;
}

// The list of an ISA card with one port range and one interrupt (raw and
// translated alike).
inline CmResourceList cmIsaList(uint32_t port, uint32_t portLength, uint32_t irq) {
    CmResourceList l{};
    l.count = 1;
    CmFullResource& f = l.list[0];
    f.interfaceType = 1; // ISA
    f.count = 2;
    f.partial[0].type = CmResourceTypePort;
    f.partial[0].start = port;
    f.partial[0].length = portLength;
    f.partial[1].type = CmResourceTypeInterrupt;
    f.partial[1].level = irq;
    f.partial[1].vector = irq;
    f.partial[1].affinity = 1;
    return l;
}

// The list of a PCI card with an interrupt and two memory areas (raw and
// translated alike).
inline CmResourceList cmPciMemoryList(uint32_t irq, uint64_t memory1, uint32_t length1, uint64_t memory2,
                                      uint32_t length2) {
    CmResourceList l{};
    l.count = 1;
    CmFullResource& f = l.list[0];
    f.interfaceType = 5; // PCI
    f.count = 3;
    f.partial[0].type = CmResourceTypeInterrupt;
    f.partial[0].level = irq;
    f.partial[0].vector = irq;
    f.partial[0].affinity = 1;
    f.partial[1].type = CmResourceTypeMemory;
    f.partial[1].start = memory1;
    f.partial[1].length = length1;
    f.partial[2].type = CmResourceTypeMemory;
    f.partial[2].start = memory2;
    f.partial[2].length = length2;
    return l;
}

// The list of a PCMCIA card: its port range and interrupt as cmIsaList, a
// second port range of 8 and a memory area (the bridge's), raw and
// translated alike.
inline CmResourceList cmPcmciaList(uint32_t port, uint32_t portLength, uint32_t irq, uint32_t secondPort,
                                   uint64_t memory, uint32_t memoryLength) {
    CmResourceList l = cmIsaList(port, portLength, irq);
    CmFullResource& f = l.list[0];
    f.interfaceType = 8; // PCMCIA
    CmPartialResource& p = f.partial[f.count++];
    p.type = CmResourceTypePort;
    p.start = secondPort;
    p.length = 8;
    CmPartialResource& m = f.partial[f.count++];
    m.type = CmResourceTypeMemory;
    m.start = memory;
    m.length = memoryLength;
    return l;
}
