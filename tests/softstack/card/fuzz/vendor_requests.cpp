// libFuzzer target: the vendor requests (synchronous request 128) of a
// PCMCIA vendor card, as another driver sends them through the IDI entry:
// each 56 bytes of input are one request's bytes (sub-code, flag, hooks and
// their arguments), with the device present or not. The hooks a request
// carries are functions of the calling driver; the input chooses between
// real ones and none, not their addresses. After every input the hooks are
// deregistered. A request must be answered or refused, never crash or
// write past the request.
#include "records/idi.h"
#include "sim/ipac_card.h"
#include "sim/pcmcia_vendor.h"
#include "softstack/bchan.h"
#include "softstack/card/card.h"
#include "softstack/passive.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kPort = 0x300, kSecondPort = 0x180;
constexpr size_t kRecord = 56;

int hookCalls = 0;
void isrHook(void*) { ++hookCalls; }
void dpcHook(void*) { ++hookCalls; }
uint8_t syncHook(void* arg) { return arg ? *static_cast<uint8_t*>(arg) : 0; }
uint8_t hookArg = 7;

void put64(uint8_t* b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
}

struct Env : TracedMachine {
    sim::IpacCard card{machine, kPort, 5, sim::IpacChip::IsacHscx};
    sim::PcmciaVendorCard form{machine, card, kSecondPort, 0xD0000000ull};
    PassiveAdapter adapter{};
    Env() {
        BInitTables();
        adapter.card_type = 32;
        adapter.card_class = 3;
        adapter.bus_type = kPassiveBusPcmcia;
        adapter.vendor_flag = 1;
        passive_hw = PassiveHw{};
        passive_hw.adapter = &adapter;
        passive_hw.card_class = 3;
        passive_hw.bus_type = kPassiveBusPcmcia;
        passive_hw.vendor_flag = 1;
        passive_hw.vendor_base_port = kPort;
        passive_hw.vendor_second_port = kSecondPort;
        passive_hw.vendor_port = kPort + 3;
        passive_hw.status_port = kPort + 7;
        passive_hw.index_port = kPort + 6;
        passive_hw.data_port = kPort + 2;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    for (size_t at = 0; at + kRecord <= size; at += kRecord) {
        const uint8_t* in = data + at;
        ENTITY e{};
        static_assert(sizeof(ENTITY) > 52, "the request's answer bytes lie inside the request");
        uint8_t* b = idiSyncBytes(&e);
        std::memcpy(b, in, std::min(sizeof e, kRecord));
        e.Req = 0;
        e.Rc = 128;
        // The input's byte 0 chooses: device present, and which hooks are given.
        uint8_t choice = in[0];
        passive_hw.device_present = choice & 1;
        put64(b + 4, choice & 2 ? uint64_t(uintptr_t(&isrHook)) : 0);
        put64(b + 12, choice & 4 ? uint64_t(uintptr_t(&dpcHook)) : 0);
        put64(b + 20, choice & 8 ? uint64_t(uintptr_t(&hookArg)) : 0);
        put64(b + 36, choice & 16 ? uint64_t(uintptr_t(&syncHook)) : 0);
        put64(b + 44, choice & 32 ? uint64_t(uintptr_t(&hookArg)) : 0);
        cliIdiRequest(&env.adapter, &e);
        if (e.Rc != 0xFF && e.Rc != 1 && e.Rc != 7) __builtin_trap();
    }
    ENTITY off{};
    off.Rc = 128;
    idiSyncBytes(&off)[2] = 143;
    cliIdiRequest(&env.adapter, &off);
    env.forget();
    return 0;
}
