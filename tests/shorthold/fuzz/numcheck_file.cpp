// libFuzzer target: the number-checking file, read through the driver's file
// services into the table as the first adapter instance reads it, and then
// entries (and a caller whose digits run to the end of its field) checked as
// an incoming call's number is. Traces are on.
#include "shorthold/numcheck.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

struct Env : TracedMachine {
    std::string dir = "/tmp/numcheck-fuzz-" + std::to_string(getpid());
    Env() {
        std::string mk = "mkdir -p " + dir;
        if (std::system(mk.c_str()) != 0) std::abort();
        machine.setFileDirectory(dir);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    FILE* f = std::fopen((env.dir + "/numbers.txt").c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (ReadNumberCheckFile("numbers.txt")) {
        const uint32_t n = numberCheckCount();
        if (n == 0 || n > 1000) __builtin_trap();
        // Every entry is well formed; the first, middle and last are checked
        // (each check traces every entry before its match).
        for (uint32_t i = 0; i < n; ++i) {
            const NumberCheckEntry* e = numberCheckEntry(i);
            if (e->number.numberLength >= sizeof e->number.number || e->number.number[e->number.numberLength])
                __builtin_trap();
        }
        for (uint32_t i : {0u, n / 2, n - 1}) {
            IsdnNumber caller = numberCheckEntry(i)->number;
            if (!numberCheck(0x10001, &caller)) __builtin_trap(); // a listed caller is accepted
        }
        IsdnNumber full{};
        full.numberLength = uint16_t(sizeof full.number + 5); // as long as a bad record below may say
        full.subaddressLength = uint16_t(sizeof full.subaddress + 5);
        std::memset(full.number, '7', sizeof full.number);
        std::memset(full.subaddress, '1', sizeof full.subaddress);
        numberCheck(0x10001, &full);
    }
    FreeNumberCheckFile();
    env.forget();
    return 0;
}
