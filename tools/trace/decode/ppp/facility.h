// Facility decoder: ASN.1 BER element table and ROSE components of the
// Facility information element.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zorvath::fac {

constexpr int kMaxElements = 100;
constexpr uint8_t kTopLevel = 255;

// One row of the element table, in document order.
struct facElement {
    const uint8_t* tag = nullptr; // nullptr: free row, end of the table
    uint8_t index = 0;
    uint8_t parent = kTopLevel;
    uint8_t depth = 0;
    uint8_t headerLength = 0;
    uint32_t contentLength = 0;
    uint8_t openIndefinite = 0;
};

struct FacTable {
    facElement rows[kMaxElements + 1];
    int count() const {
        int n = 0;
        while (n < kMaxElements && rows[n].tag)
            ++n;
        return n;
    }
};

// Parses `len` octets at `p` into `table`; 0 success, 2 syntax error with a
// usable table, 1 or 255 failure.
int facParse(const uint8_t* p, int len, FacTable& table);

// Operation name tables: the text of `value` in namespace `ns` (its own number
// for unnamed keys of a range); false when the value lies outside the ranges.
bool facOperationText(int ns, int value, std::string& text);

} // namespace zorvath::fac
