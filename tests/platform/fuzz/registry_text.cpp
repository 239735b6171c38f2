// libFuzzer target: registry text fixtures (test fixtures and the lab's
// scenario values), loaded into a fresh registry and read back.
#include "platform/machine.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Every value of the tree is read once, so that what loading stored is used.
size_t walk(const platform::Registry::Key& key) {
    size_t n = 0;
    for (const auto& [name, v] : key.values)
        n += name.size() + v.text.size() + v.multi.size() + v.bytes.size() + v.dword;
    for (const auto& [name, sub] : key.subkeys)
        n += walk(*sub);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    platform::Registry registry;
    std::string error;
    const bool ok = registry.loadText(text, "\\Registry\\Machine\\Fuzz", &error);
    if (!ok && error.empty()) std::abort(); // a refusal always says why
    if (platform::Registry::Key* root = registry.openKey("\\Registry", false)) walk(*root);
    return 0;
}
