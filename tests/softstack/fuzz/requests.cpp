// libFuzzer target: requests of IDI users as the soft stack's entity layer
// takes them, and frames from the line that it indicates to them. Each input
// runs on a freshly started stack with a signalling entity and, over its
// B-channel resource, a network entity carried by the raw layer 2. The input
// is a list of steps of three bytes and data:
//   request code (or, for line data, the look-ahead answer and offered buffers)
//   bit 7: the network entity (else the signalling one); bit 6: the data
//   arrives from the line instead; the rest: the request's channel
//   the length of the data, then the data
// Every request's data is walked for the elements a signalling request
// carries, each into an output of its own size, before the request goes in.
// The data is held in buffers of exactly its size so that any read past it
// is caught. At the end both entities are removed and the stack stops.
#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "tests/softstack/idi_user.h"
#include "tests/support/raw_l2.h"
#include "tests/support/soft_channel.h"
#include "tests/support/soft_stack.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void settle(uint64_t ms) {
    platform::Scheduler::instance().runFor(ms);
}

// Elements of a call request, by codeset and key, with outputs of several
// sizes: a bearer capability, the called number, the channel, an escaped
// cause, a single-octet element, codeset 6's service indicator, a display
// cut short and a want that gets no output.
void walkElements(const uint8_t* data, uint32_t length) {
    uint8_t bc[13], cpn[33], chi[2], cau[4], more[1], sin[3], dsp[5];
    IeWant wants[] = {{0x1000 | BC, bc, sizeof bc},         {0x1000 | CPN, cpn, sizeof cpn},
                      {0x1000 | CHI, chi, sizeof chi},      {0x1000 | 0x800 | ESC_CAU, cau, sizeof cau},
                      {0x1000 | IE_MORE, more, sizeof more}, {0x1000 | 0x600 | SIN, sin, sizeof sin},
                      {0x1000 | DSP, dsp, sizeof dsp},      {CHA, nullptr, 0}};
    for (auto& w : wants)
        if (w.out) w.out[0] = 0;
    ent_walk_ies(data, length, sizeof wants / sizeof wants[0], wants);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TracedMachine env;
    auto stack = std::make_unique<softtest::SoftStack>();
    std::memset(l2_attach_table, 0, sizeof l2_attach_table);
    softtest::rawL2Install(3);
    stack_config = StackConfig{};
    nl_bindings = NlBindingTable{};
    if (!softtest::softStackStart(stack.get())) __builtin_trap();
    {
        IdiUser sig(IDI_TYPE_SIG), net(IDI_TYPE_NET);
        sig.request(ASSIGN);
        settle(40);
        const uint8_t sigId = sig.e().Id;
        if (!idiIdAssigned(sigId)) __builtin_trap();
        if (!BAssign(sigId, 16, 1, 2140, nullptr, nullptr, nullptr)) __builtin_trap();
        BSwitchOn(sigId, 1, nullptr);
        nl_bindings.entries[nl_bindings.count++] = NlBinding{sigId, 3, 1, nullptr};
        net.request(ASSIGN);
        settle(40);
        if (!idiIdAssigned(net.e().Id)) __builtin_trap();

        size_t pos = 0;
        while (pos + 3 <= size) {
            const uint8_t code = data[pos], who = data[pos + 1], len = data[pos + 2];
            pos += 3;
            const size_t n = len < size - pos ? len : size - pos;
            if (who & 0x40) {
                const uint8_t rnr[] = {IDI_RNR_ACCEPT, IDI_RNR_NOT_READY, IDI_RNR_DISCARD, IDI_RNR_ACCEPT};
                net.rnr = rnr[code & 3];
                net.offer.clear();
                if (code & 4) net.offer = {uint16_t(code >> 3), 0, 300};
                softtest::softChannelReceive(&stack->provider, sigId, std::vector<uint8_t>(data + pos, data + pos + n));
            } else {
                std::unique_ptr<uint8_t[]> elements(new uint8_t[n ? n : 1]);
                if (n) std::memcpy(elements.get(), data + pos, n);
                walkElements(elements.get(), uint32_t(n));
                // Removing an entity is the harness's own last step.
                IdiUser& u = who & 0x80 ? net : sig;
                if (code != REMOVE && code != UREMOVE) u.request(code, std::vector<uint8_t>(data + pos, data + pos + n), who & 0x3F);
            }
            pos += n;
            settle(20);
        }
        settle(100);
        if (idiIdAssigned(net.e().Id)) net.request(REMOVE);
        settle(40);
        if (idiIdAssigned(sig.e().Id)) sig.request(REMOVE);
        settle(100);
    }
    softtest::softStackStop(stack.get());
    std::memset(l2_attach_table, 0, sizeof l2_attach_table);
    settle(0);
    env.forget();
    return 0;
}
