// The stream decoders print to when only their reading is under test.
#pragma once

#include <cstdio>
#include <cstdlib>

inline FILE* nullStream() {
    static FILE* f = std::fopen("/dev/null", "w");
    if (!f) std::abort();
    return f;
}
