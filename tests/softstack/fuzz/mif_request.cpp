// libFuzzer target: a management client's request to the soft stack's
// management entity, as the stack's pass hands it to the management task.
// The first input byte picks the request code, the rest is the request's
// data (the management element and whatever follows it) as sent.
#include "platform/ovad_mgmt_client.h"
#include "softstack/mif.h"
#include "tests/support/soft_stack.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void stackRequest(void* record) {
    softtest::softStackRequest(static_cast<ENTITY*>(record));
}

struct Env : TracedMachine {
    softtest::SoftStack stack{};
    std::unique_ptr<platform::MgmtClient> client;
    Env() {
        if (!softtest::softStackStart(&stack)) std::abort();
        client = std::make_unique<platform::MgmtClient>(machine);
        client->attach(stackRequest);
        client->offerReceiveBuffers(1, 4096);
        if (client->assign() != 0xEF) std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    static const uint8_t codes[] = {2, 3, 4, 5, 6, 7, 8};
    uint8_t req = data[0] & 0x80 ? uint8_t(data[0] & 0x7F) : codes[data[0] % 7];
    if (req == 0) req = codes[0];
    std::vector<uint8_t> request(data + 1, data + size);
    // Every request is answered (a refusal is an answer too).
    if (env.client->send(req, request) < 0) __builtin_trap();
    env.forget();
    return 0;
}
