// Framework stand-in: interrupt connections and the simulated interrupt line.
#include "platform/interrupt_line.h"

#include "platform/internal.h"
#include "platform/machine.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

using namespace platform;

namespace {

constexpr uint32_t kInterruptMagic = 0x4b494e54; // 'KINT'

// One interrupt line: driven by a device or released.
struct Line {
    bool driven = false;
    bool masked = false;    // stormed: no more deliveries until released
    uint32_t redelivered = 0; // consecutive redeliveries while driven
    uint32_t deliveries = 0;
};

// One connection: the driver's record and what the framework knew of it when
// it connected (the record is driver memory and may be gone by report time).
struct Connection {
    NDIS_MINIPORT_INTERRUPT* record;
    uint32_t vector;
    bool shared;
    std::string adapterKey;
    DriverImage* image;
    Line* line; // its vector's line (the lines stay as long as the machine)
};
// A driven level-sensitive line that this many service-routine runs in a row
// left driven is a storm.
constexpr uint32_t kStormLimit = 1000;

// The interrupt connections of one machine.
struct InterruptState : MachinePart {
    static constexpr const char* kPartKey = "ndis_interrupt";
    std::vector<Connection> connections;
    std::deque<NDIS_STATUS> scripted;
    std::map<uint32_t, Line> lines;
    NDIS_MINIPORT_INTERRUPT* synchronizing = nullptr; // connection held off by a synchronised function
    bool heldOff = false; // its service routine came due meanwhile
    // The lines of the low vectors (the devices drive and release them
    // again and again) by their number; the lines never go.
    static constexpr uint32_t kDirectLines = 256;
    std::array<Line*, kDirectLines> direct{};

    // The line of `vector`, made when it is new.
    Line& line(uint32_t vector) {
        if (vector < kDirectLines) [[likely]] {
            Line*& l = direct[vector];
            if (!l) l = &lines[vector];
            return *l;
        }
        return lines[vector];
    }
    // The same for a low line used before; null otherwise.
    Line* knownLine(uint32_t vector) const { return vector < kDirectLines ? direct[vector] : nullptr; }

    void report(const DriverImage* image, std::vector<std::string>& out) const override {
        for (auto& c : connections)
            if (c.image == image)
                out.push_back("interrupt still connected: vector " + std::to_string(c.vector) + " of " +
                              c.adapterKey);
    }
    Connection* find(NDIS_MINIPORT_INTERRUPT* i) {
        for (auto& c : connections)
            if (c.record == i) return &c;
        return nullptr;
    }
};

InterruptState& state(Machine* m) { return partOf<InterruptState>(*m); }

// The deferred call of one connection: the driver's handle-interrupt handler.
// (The work of an interrupt holds its machine's state: both go together.)
void runHandler(Machine* m, InterruptState& st, NDIS_MINIPORT_INTERRUPT* i) {
    if (!st.find(i)) return;
    i->object.dpcQueued = 0;
    auto* a = static_cast<MiniportAdapter*>(i->object.adapter);
    MiniportRegistration* reg = miniportRegistration(m);
    if (!reg || !reg->registered || !reg->chars.HandleInterruptHandler) return;
    reg->chars.HandleInterruptHandler(a->miniportContext);
}

void postIsr(Machine* m, InterruptState& st, const Connection& c);

// The work of a connection's deferred call and of its service routine.
struct HandlerWork {
    Machine* m;
    InterruptState* st;
    NDIS_MINIPORT_INTERRUPT* i;
    void operator()() const { runHandler(m, *st, i); }
};
void runIsr(Machine* m, InterruptState& st, NDIS_MINIPORT_INTERRUPT* i);
struct IsrWork {
    Machine* m;
    InterruptState* st;
    NDIS_MINIPORT_INTERRUPT* i;
    void operator()() const { runIsr(m, *st, i); }
};

// Posts the work W of `i` for now: the usual post inline (no call), any
// other out of the way.
template <class W>
[[gnu::noinline]] uint64_t postElsewhere(DriverImage* image, RunLevel level, Machine* m, InterruptState* st,
                                         NDIS_MINIPORT_INTERRUPT* i, const char* what) {
    auto& s = Scheduler::instance();
    return s.postDriverWork(s.now(), m, image, level, W{m, st, i}, what);
}
template <class W>
[[gnu::always_inline]] inline uint64_t postNow(DriverImage* image, RunLevel level, Machine* m, InterruptState* st,
                                               NDIS_MINIPORT_INTERRUPT* i, const char* what) {
    Scheduler* s = detail::g_scheduler.load(std::memory_order_acquire);
    uint64_t ticket;
    if (s && s->postDriverWorkHere(s->now(), m, image, level, W{m, st, i}, what, &ticket)) [[likely]]
        return ticket;
    return postElsewhere<W>(image, level, m, st, i, what);
}

void runIsr(Machine* m, InterruptState& st, NDIS_MINIPORT_INTERRUPT* i) {
    Connection* c = st.find(i);
    if (!c) return;
    if (st.synchronizing == i) { // held off: delivered once the function is done
        st.heldOff = true;
        return;
    }
    Line& line = *c->line;
    ++line.deliveries;
    auto* a = static_cast<MiniportAdapter*>(i->object.adapter);
    MiniportRegistration* reg = miniportRegistration(m);
    if (!reg || !reg->registered || !reg->chars.ISRHandler) return;
    uint8_t recognised = 0, queue = 0;
    // The connection's record may go while the service routine runs (the
    // routine may disconnect): what the deferred call needs is taken first.
    DriverImage* const image = c->image;
    reg->chars.ISRHandler(&recognised, &queue, a->miniportContext);
    if (queue && !i->object.dpcQueued) {
        i->object.dpcQueued = 1;
        i->object.dpcTicket = postNow<HandlerWork>(image, RunLevel::Dispatch, m, &st, i, "miniport interrupt DPC");
    }
    // A level-sensitive line still driven interrupts again.
    c = st.find(i);
    if (!c || i->object.mode != NdisInterruptLevelSensitive || !line.driven || line.masked) return;
    if (++line.redelivered >= kStormLimit) {
        line.masked = true;
        verifierFail("ndis", "interrupt storm on vector %u: the line stays driven after %u service routine runs",
                     unsigned(c->vector), unsigned(kStormLimit));
        return;
    }
    postIsr(m, st, *c);
}

void postIsr(Machine* m, InterruptState& st, const Connection& c) {
    // The service routine runs with the adapter's image attached.
    postNow<IsrWork>(c.image, RunLevel::Device, m, &st, c.record, "interrupt");
}

} // namespace

extern "C" {

NDIS_STATUS NdisMRegisterInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt, NDIS_HANDLE miniport, uint32_t vector,
                                   uint32_t level, uint8_t requestIsr, uint8_t shared,
                                   NDIS_INTERRUPT_MODE mode) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMRegisterInterrupt");
    if (!a || !interrupt) return NDIS_STATUS_FAILURE;
    requirePassive("NdisMRegisterInterrupt");
    Machine* m = a->machine;
    InterruptState& s = state(m);
    if (!s.scripted.empty()) {
        NDIS_STATUS st = s.scripted.front();
        s.scripted.pop_front();
        if (st != NDIS_STATUS_SUCCESS) return st;
    }
    if (s.find(interrupt)) {
        verifierFail("ndis", "NdisMRegisterInterrupt: interrupt record %p is already connected",
                     (void*)interrupt);
        return NDIS_STATUS_FAILURE;
    }
    // A line already taken by a connection that does not share refuses another.
    for (auto& other : s.connections) {
        if (other.vector == vector && (!other.shared || !shared))
            return NDIS_STATUS_RESOURCE_CONFLICT;
    }
    interrupt->object = KINTERRUPT{};
    interrupt->object.magic = kInterruptMagic;
    interrupt->object.vector = vector;
    interrupt->object.level = level;
    interrupt->object.mode = mode;
    interrupt->object.shared = shared ? 1 : 0;
    interrupt->object.requestIsr = requestIsr ? 1 : 0;
    interrupt->object.adapter = a;
    interrupt->InterruptObject = &interrupt->object;
    s.connections.push_back(Connection{interrupt, vector, shared != 0, a->registryPath, a->image, &s.line(vector)});
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt) {
    if (!interrupt) return;
    Machine* m = currentMachine();
    if (m) {
        auto& list = state(m).connections;
        auto it = std::find_if(list.begin(), list.end(), [interrupt](const Connection& c) { return c.record == interrupt; });
        if (it != list.end()) {
            if (interrupt->object.dpcQueued) Scheduler::instance().cancel(interrupt->object.dpcTicket);
            interrupt->object.dpcQueued = 0;
            interrupt->object.magic = 0;
            list.erase(it);
            return;
        }
    }
    verifierFail("ndis", "NdisMDeregisterInterrupt of an interrupt record %p that is not connected",
                 (void*)interrupt);
}

uint8_t NdisMSynchronizeWithInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt, NDIS_SYNCHRONIZE_FUNCTION function,
                                      void* context) {
    Machine* m = currentMachine();
    if (!m || !interrupt || !function || !state(m).find(interrupt)) {
        verifierFail("ndis", "NdisMSynchronizeWithInterrupt with an interrupt record %p that is not connected",
                     (void*)interrupt);
        return 0;
    }
    InterruptState& st = state(m);
    NDIS_MINIPORT_INTERRUPT* outer = st.synchronizing;
    bool outerHeld = st.heldOff;
    st.synchronizing = interrupt;
    st.heldOff = false;
    KIRQL old = 0;
    KeRaiseIrql(DEVICE_LEVEL, &old);
    uint8_t result = function(context);
    KeLowerIrql(old);
    st.synchronizing = outer;
    bool held = st.heldOff;
    st.heldOff = outerHeld;
    if (held)
        if (Connection* c = st.find(interrupt)) postIsr(m, st, *c);
    return result;
}

} // extern "C"

namespace platform {

void scriptRegisterInterrupt(Machine& m, NDIS_STATUS status) { state(&m).scripted.push_back(status); }

static int raiseOn(Machine* m, InterruptState& st, uint32_t vector) {
    int n = 0;
    for (auto& c : st.connections) {
        if (c.vector != vector) continue;
        postIsr(m, st, c);
        ++n;
    }
    return n;
}

int raiseInterrupt(Machine* m, uint32_t vector) { return raiseOn(m, state(m), vector); }

// A device drives and releases its line again and again: a line driven
// already and a release are done inline when the state and the line are
// known, anything else out of the way.
static void driveLine(Machine* m, InterruptState& st, Line& line, uint32_t vector) {
    if (line.driven) return;
    line.driven = true;
    line.redelivered = 0;
    raiseOn(m, st, vector);
}

[[gnu::noinline]] static void driveInterruptFirst(Machine* m, uint32_t vector) {
    InterruptState& st = state(m);
    driveLine(m, st, st.line(vector), vector);
}

void driveInterrupt(Machine* m, uint32_t vector) {
    InterruptState* st = partIfKnown<InterruptState>(*m);
    Line* line = st ? st->knownLine(vector) : nullptr;
    if (!line) [[unlikely]]
        return driveInterruptFirst(m, vector);
    driveLine(m, *st, *line, vector);
}

static void releaseLine(Line& line) {
    line.driven = false;
    line.masked = false;
    line.redelivered = 0;
}

[[gnu::noinline]] static void releaseInterruptFirst(Machine* m, uint32_t vector) {
    releaseLine(state(m).line(vector));
}

void releaseInterrupt(Machine* m, uint32_t vector) {
    InterruptState* st = partIfKnown<InterruptState>(*m);
    Line* line = st ? st->knownLine(vector) : nullptr;
    if (!line) [[unlikely]]
        return releaseInterruptFirst(m, vector);
    releaseLine(*line);
}

bool interruptDriven(Machine* m, uint32_t vector) {
    auto& lines = state(m).lines;
    auto it = lines.find(vector);
    return it != lines.end() && it->second.driven;
}

uint32_t interruptDeliveries(Machine* m, uint32_t vector) {
    auto& lines = state(m).lines;
    auto it = lines.find(vector);
    return it == lines.end() ? 0 : it->second.deliveries;
}

int connectedInterrupts(Machine* m) { return int(state(m).connections.size()); }

} // namespace platform
