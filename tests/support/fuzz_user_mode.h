// What the setup libraries' fuzzers share: one host folder for the machines'
// drives for the whole run, wide texts and registry values from the fuzzer's
// bytes.
#pragma once

#include "platform/machine.h"
#include "platform/user_mode.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <string>

// A folder made once a process, under /tmp, named after `prefix`.
inline const std::string& fuzzFileRoot(const char* prefix) {
    static const std::string root = [prefix] {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) __builtin_trap();
        return pattern;
    }();
    return root;
}

// One machine an input, entered, its drives in the run's folder.
struct FuzzUserMachine {
    explicit FuzzUserMachine(const char* prefix) : um(platform::userMode(machine)) {
        um.fileRoot = fuzzFileRoot(prefix);
    }
    platform::Machine machine{"fuzz"};
    platform::MachineScope scope{&machine};
    platform::UserMode& um;
};

// Up to `max` characters, mostly within low..high, now and then any unit
// (a terminator within the text, a lone surrogate).
inline std::u16string fuzzWideText(FuzzedDataProvider& in, size_t max, char16_t low, char16_t high) {
    std::u16string s;
    size_t n = in.ConsumeIntegralInRange<size_t>(0, max);
    for (size_t i = 0; i < n && in.remaining_bytes(); ++i) {
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
            s += char16_t(in.ConsumeIntegral<uint16_t>());
        else
            s += char16_t(in.ConsumeIntegralInRange<int>(low, high));
    }
    return s;
}

// Registry values as the fuzzer makes them: a number, a text of up to
// `max` bytes now and then stored without its terminator, a binary value
// of up to `max` bytes.
inline platform::RegValue fuzzNumberValue(uint32_t number) {
    platform::RegValue v;
    v.type = platform::RegType::Dword;
    v.dword = number;
    return v;
}
inline platform::RegValue fuzzTextValue(FuzzedDataProvider& in, size_t max) {
    platform::RegValue v;
    v.type = platform::RegType::Sz;
    v.text = in.ConsumeRandomLengthString(max);
    v.unterminated = in.ConsumeBool();
    return v;
}
inline platform::RegValue fuzzBinaryValue(FuzzedDataProvider& in, size_t max) {
    platform::RegValue v;
    v.type = platform::RegType::Binary;
    v.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, max));
    return v;
}
