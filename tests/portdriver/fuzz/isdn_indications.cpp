// libFuzzer target: indications from the controllers (outside input) into
// the port driver's ISDN layer. Each input builds one machine with two
// controllers joined by the network model, the ISDN layer bound to both and a
// port bound to each, and brings a call into the state the input's second
// byte picks; then records of the input inject signalling and network
// indications (any code, flag bits included, any element data, with or
// without a return code in the same callback) into the channels, remove a
// controller (a record naming the removal indication), let time pass, or
// make the ports act (drop, send, answer). The first byte sets how the
// controllers deliver: the look-ahead size (every RState form) and
// callbacks from inside the request function. Everything must be freed once
// the layer detaches.
#include "platform/machine.h"
#include "platform/ovad.h"
#include "portdriver/isdn.h"
#include "portdriver/port.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"
#include "sim/idi_controller.h"
#include "sim/network.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Port {
    PortContext ctx{};
    ChannelRecord* channel = nullptr;
    int want = 1;
};

Port* g_ports = nullptr; // the two ports of the running input
std::vector<CallParms> g_offered;

Port* find(PortContext* p) {
    if (!g_ports) return nullptr;
    for (int i = 0; i < 2; ++i)
        if (&g_ports[i].ctx == p) return &g_ports[i];
    return nullptr;
}

int cbWant(ChannelRecord*, PortContext* p, uint32_t) {
    Port* d = find(p);
    return d ? d->want : -1;
}
int cbReceive(ChannelRecord*, PortContext*, const uint8_t*, uint32_t, uint32_t) { return 1; }
void cbNone(ChannelRecord*, PortContext*) {}
PortContext* cbRing(ChannelRecord* c, CallParms* call) {
    g_offered.push_back(*call);
    if (!g_ports || g_ports[1].channel) {
        call->cause = 'A';
        return nullptr;
    }
    g_ports[1].channel = c;
    return &g_ports[1].ctx;
}
const char* cbName(PortContext* p) { return find(p) == &g_ports[0] ? "com1" : "com2"; }
int cbUp(ChannelRecord* c, PortContext* p, const UpInfo*) {
    if (Port* d = find(p)) d->channel = c;
    return 1;
}
int cbDown(ChannelRecord*, PortContext* p, uint8_t, uint32_t) {
    if (Port* d = find(p)) d->channel = nullptr;
    return 0;
}
void cbLine(ChannelRecord*, PortContext*, uint32_t) {}

const PortCallbacks kCallbacks = {{
    reinterpret_cast<PortSlot>(&cbWant),
    reinterpret_cast<PortSlot>(&cbReceive),
    reinterpret_cast<PortSlot>(&cbNone),
    reinterpret_cast<PortSlot>(&cbNone),
    reinterpret_cast<PortSlot>(&cbRing),
    reinterpret_cast<PortSlot>(&cbName),
    reinterpret_cast<PortSlot>(&cbUp),
    reinterpret_cast<PortSlot>(&cbDown),
    reinterpret_cast<PortSlot>(&cbNone),
    reinterpret_cast<PortSlot>(&cbLine),
    reinterpret_cast<PortSlot>(&cbLine),
}};

// Every trace line is formatted, as a connected trace would; a binary
// record (class 0xE00) is a pointer and a length.
void formatLine(uint16_t, uint32_t dbgClass, const char* format, va_list args) {
    if (dbgClass == 0xE00) {
        const unsigned length = va_arg(args, unsigned);
        volatile uint8_t sum = 0;
        for (unsigned i = 0; i < length; ++i) sum = uint8_t(sum + uint8_t(format[i]));
        return;
    }
    char line[512];
    vsnprintf(line, sizeof line, format, args);
}

CallParms parms(const char* number, uint8_t protocol, uint8_t service) {
    CallParms p{};
    std::snprintf(p.number, sizeof p.number, "%s", number);
    p.calledOctet = 0x81;
    p.service = service;
    p.protocol = protocol;
    p.speedCode = 10;
    p.frameLength = 2048;
    return p;
}

// The channels of the machine, in slot order.
std::vector<ChannelRecord*> channels(IsdnMachine* m) {
    std::vector<ChannelRecord*> out;
    for (auto& a : m->adapters)
        if (a.index)
            for (int n = 1; n <= kIsdnChannelSlots; ++n)
                if (a.slot[n]) out.push_back(a.slot[n]);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        dbgDriverHandle.dbgMask = 0xFFFFFFFF;
        dbgDriverHandle.dbg_prt = formatLine;
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    auto& sched = platform::Scheduler::instance();
    {
        platform::Machine machine("fuzz");
        platform::MachineScope scope(&machine);
        platform::Ovad* ovad = platform::installOvad(machine);
        ovad->setDirectoryListed(true);
        const uint16_t lookAheads[4] = {IDI_LOOKAHEAD_MAX, 0, 3, 17};
        std::vector<std::unique_ptr<sim::IdiController>> ctrls;
        const char* names[2] = {"CTRL-A", "CTRL-B"};
        for (int i = 0; i < 2; ++i) {
            sim::IdiController::Config cfg;
            cfg.name = names[i];
            cfg.features[0] = 0x01;
            cfg.privateOptions = 0x4 | 0x8; // DTMF by the line and in-band
            cfg.lookAhead = lookAheads[data[0] & 3];
            cfg.callbackInRequest = (data[0] >> 2) & 1;
            ctrls.push_back(std::make_unique<sim::IdiController>(&machine, cfg));
            platform::OvadEntry e{1, 2, uint16_t(kFeatModem | kFeatV120 | kFeatV110 | kFeatFax), 0,
                                  reinterpret_cast<platform::OvadRequestFn>(ctrls.back()->requestFunc())};
            ovad->addEntry(e);
        }
        auto net = std::make_unique<sim::Network>();
        net->attach(ctrls[0].get(), {"100"});
        net->attach(ctrls[1].get(), {"200"});
        auto isdn = std::make_unique<IsdnMachine>();
        auto owned = std::make_unique<Port[]>(2);
        Port* ports = owned.get();
        g_ports = ports;
        g_offered.clear();
        uint8_t list[kAdapterListSize];
        uint16_t length = sizeof list;
        if (OvadGetAdapterList(list, &length) <= 0) __builtin_trap();
        if (!isdnBind(isdn.get(), &kCallbacks, list, length)) __builtin_trap();
        isdnBindPort(isdn.get(), &ports[0].ctx, "CTRL-A");
        isdnBindPort(isdn.get(), &ports[1].ctx, "CTRL-B");
        sched.runFor(200);

        // The call the input starts from.
        const uint8_t scenario = data[1] % 6;
        const uint8_t protocols[6] = {0, PROT_HDLC, PROT_HDLC, PROT_MODEM, PROT_X75, PROT_DETECT};
        if (scenario) {
            CallParms p = parms("200", protocols[scenario], scenario == 3 ? 1 : 7);
            if (scenario == 5) std::snprintf(p.number, sizeof p.number, "200,,3");
            p.pause = 1;
            p.digitalLine = scenario == 5;
            ports[0].channel = isdnDial(isdn.get(), &ports[0].ctx, &p, nullptr, nullptr);
            if (scenario >= 2) {
                sched.runFor(20);
                if (ports[1].channel && !g_offered.empty()) {
                    CallParms offer = g_offered.back();
                    offer.protocol = scenario == 5 ? PROT_DETECT : protocols[scenario];
                    Answer(&ports[1].ctx, ports[1].channel, &offer, nullptr, nullptr);
                }
                sched.runFor(scenario == 5 ? 10 : 200);
            }
        }

        // The records: {action, code, length, data}.
        size_t at = 2;
        while (at + 3 <= size) {
            const uint8_t action = data[at], code = data[at + 1];
            size_t n = data[at + 2];
            at += 3;
            if (n > size - at) n = size - at;
            std::vector<uint8_t> bytes(data + at, data + at + n);
            at += n;
            auto chs = channels(isdn.get());
            ChannelRecord* ch = chs.empty() ? nullptr : chs[(action & 7) % chs.size()];
            sim::IdiController* ctrl = nullptr;
            for (auto& c : ctrls)
                if (ch && (c->assigned(&ch->sig) || c->assigned(&ch->net))) ctrl = c.get();
            ENTITY* e = ch ? ((action & 8) ? &ch->net : &ch->sig) : nullptr;
            // The removal indication is the controller's own: every entity
            // learns of it at once and none is called again, so a record
            // naming it removes the controller (its calls gone from the
            // network first, as when a card is pulled).
            const unsigned kind = (action >> 4) & 7;
            if (ctrl && kind <= 3 && code == SIG_REMOVED_IND) {
                net->removeController(ctrl);
                ctrl = nullptr;
            }
            switch (kind) {
            case 0:
            case 1:
            case 2:
                if (ctrl) ctrl->indicate(e, code, std::move(bytes));
                break;
            case 3:
                if (ctrl) ctrl->indicateWithRc(e, bytes.empty() ? 0xFF : bytes[0], code, std::move(bytes));
                break;
            case 4: sched.runFor(uint64_t(code) * 4); break;
            case 5: {
                Port& p = ports[action & 1];
                if (!p.channel) break;
                const int forget = (action >> 1) & 1;
                Drop(&p.ctx, p.channel, uint8_t(code ? code : 'x'), forget);
                // A port that drops and forgets lets go of the channel, as the
                // AT interpreter does: the layer may free it from then on.
                if (forget) p.channel = nullptr;
                break;
            }
            case 6: {
                Port& p = ports[action & 1];
                if (p.channel && !bytes.empty())
                    Xmit(&p.ctx, p.channel, bytes.data(), uint16_t(bytes.size()), (code & 3) == 1 ? N_UDATA : N_DATA);
                break;
            }
            default:
                ports[action & 1].want = int(code % 4) - 1; // -1, 0, 1, 2
                break;
            }
            sched.runFor(2);
        }
        sched.runFor(100);

        // Detach: every call hung up, every channel and block freed.
        isdnBind(isdn.get(), nullptr, nullptr, 0);
        sched.runFor(5000);
        sched.reset();
        const size_t left = machine.poolBlocks();
        net.reset();
        ctrls.clear();
        platform::uninstallOvad(machine);
        g_ports = nullptr;
        if (left) __builtin_trap();
    }
    platform::verifierTake();
    return 0;
}
