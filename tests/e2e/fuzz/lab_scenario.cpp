// libFuzzer target: lab scenario files, parsed as the lab reads them, with
// every registry value they give loaded as the runner does.
#include "lab/scenario.h"
#include "platform/machine.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    lab::Scenario scenario;
    std::string error;
    if (!lab::parseScenario(text, &scenario, &error)) {
        if (error.empty()) std::abort(); // a refusal always says why
        return 0;
    }
    platform::Registry registry;
    for (const auto& m : scenario.machines)
        for (const auto& a : m.adapters)
            for (const auto& v : a.values) {
                const std::string key = std::string("\\Registry\\Machine\\Net\\0001") + (v.vendor ? "\\VendorSpecific" : "");
                registry.loadText("[" + key + "]\n" + v.name + " = " + v.value + "\n", "", &error);
            }
    (void)scenario.endMs();
    return 0;
}
