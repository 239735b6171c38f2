// The ISDN layer's test fixture: see isdn_fixture.h.
#include "isdn_fixture.h"

#include <algorithm>
#include <cstring>

// Port callbacks arrive as plain functions without a test pointer, so they go through a static
// pointer to the running test and find their PortDouble by context or their IsdnSide by channel.
// SetUp sets that pointer and turns the driver's trace into a list of lines. A test then lists
// controllers, creates ports and calls attach, which binds the side's ISDN machine to the callback
// table. TearDown unbinds while pointer, ports and controllers still exist, and only then takes
// them apart.
IsdnTest* IsdnTest::self = nullptr;

namespace {

std::vector<std::string> g_lines;

void capture(uint16_t, uint32_t dbgClass, const char* format, va_list args) {
    // The return has to come before vsnprintf, which would take the pointer and length as
    // arguments of a text format.
    if (dbgClass == 0xE00) return; // a binary record: (pointer, length)
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    // Past 400000 lines the rest is dropped, so traced and tracedCount don't see later output. A
    // single line is cut at 511 characters.
    if (g_lines.size() < 400000) g_lines.emplace_back(line);
}

// Declared here because the callbacks need it, defined below once IsdnTestAccess is complete.
PortDouble* find(PortContext* p);

IsdnSide* sideOf(ChannelRecord* c);

int cbWant(ChannelRecord*, PortContext* port, uint32_t) {
    PortDouble* d = find(port);
    return d ? d->want : -1;
}

int cbReceive(ChannelRecord*, PortContext* port, const uint8_t* data, uint32_t length, uint32_t) {
    PortDouble* d = find(port);
    if (!d) return 0;
    // The bytes are copied, so a test can inspect them after the caller's buffer is gone.
    d->received.emplace_back(data, data + length);
    return 1;
}

void cbGo(ChannelRecord*, PortContext* port) {
    if (PortDouble* d = find(port)) {
        ++d->gos;
        d->calls.push_back("go");
    }
}

PortContext* cbRing(ChannelRecord* c, CallParms* call) {
    IsdnSide* s = sideOf(c);
    if (!s) return nullptr;
    // The copy is taken before a refusal writes ringCause into the call, so the offered entry
    // shows the call as it arrived. ringTo is not cleared here: further calls go to the same port
    // until the test changes it.
    s->offered.push_back(*call);
    if (!s->ringTo) {
        call->cause = s->ringCause;
        return nullptr;
    }
    s->ringTo->calls.push_back("ring");
    s->ringTo->channel = c;
    return s->ringTo->ctx.get();
}

const char* cbName(PortContext* port) {
    PortDouble* d = find(port);
    return d ? d->name.c_str() : "?";
}

int cbUp(ChannelRecord* c, PortContext* port, const UpInfo* info) {
    PortDouble* d = find(port);
    if (!d) return 0;
    d->channel = c;
    // A null info is stored as a zeroed entry and logged as "up 0", which keeps one entry in ups
    // for each "up" call.
    d->ups.push_back(info ? *info : UpInfo{});
    d->calls.push_back("up " + std::to_string(info ? info->rxRate : 0));
    return 1;
}

int cbDown(ChannelRecord*, PortContext* port, uint8_t cause, uint32_t) {
    PortDouble* d = find(port);
    if (!d) return 0;
    // The cause is a character code: 0x41 is logged as "down A".
    d->calls.push_back(std::string("down ") + char(cause));
    return d->downResult;
}

void cbRelease(ChannelRecord*, PortContext* port) {
    if (PortDouble* d = find(port)) d->calls.push_back("release");
}

void cbDcd(ChannelRecord*, PortContext* port, uint32_t on) {
    if (PortDouble* d = find(port)) d->calls.push_back("dcd " + std::to_string(on));
}

void cbCts(ChannelRecord*, PortContext* port, uint32_t on) {
    if (PortDouble* d = find(port)) d->calls.push_back("cts " + std::to_string(on));
}

void cbStop(ChannelRecord*, PortContext*) {}

// The casts remove the signature check, so a slot in the wrong position would still compile and be
// called with the wrong arguments. Keep the order in step with PortCallbacks.
const PortCallbacks kDouble = {{
    reinterpret_cast<PortSlot>(&cbWant),
    reinterpret_cast<PortSlot>(&cbReceive),
    reinterpret_cast<PortSlot>(&cbStop),
    reinterpret_cast<PortSlot>(&cbGo),
    reinterpret_cast<PortSlot>(&cbRing),
    reinterpret_cast<PortSlot>(&cbName),
    reinterpret_cast<PortSlot>(&cbUp),
    reinterpret_cast<PortSlot>(&cbDown),
    reinterpret_cast<PortSlot>(&cbRelease),
    reinterpret_cast<PortSlot>(&cbDcd),
    reinterpret_cast<PortSlot>(&cbCts),
}};

} // namespace

// Lookups through the running test.
struct IsdnTestAccess {
    // Searches both sides, as a context alone doesn't tell which machine it belongs to. Gives null
    // when no test is running or the context was not made by IsdnTest::port.
    static PortDouble* port(PortContext* p) {
        IsdnTest* t = IsdnTest::self;
        if (!t || !p) return nullptr;
        for (IsdnSide* s : {&t->a_, t->b_.get()}) {
            if (!s) continue;
            auto it = s->ports.find(p);
            if (it != s->ports.end()) return it->second;
        }
        return nullptr;
    }
    // A channel belongs to the side whose IsdnMachine its adapter points back to.
    static IsdnSide* side(ChannelRecord* c) {
        IsdnTest* t = IsdnTest::self;
        if (!t || !c || !c->adapter) return nullptr;
        for (IsdnSide* s : {&t->a_, t->b_.get()})
            if (s && s->isdn.get() == c->adapter->machine) return s;
        return nullptr;
    }
};

namespace {
PortDouble* find(PortContext* p) {
    return IsdnTestAccess::port(p);
}
IsdnSide* sideOf(ChannelRecord* c) {
    return IsdnTestAccess::side(c);
}
} // namespace

const PortCallbacks& portDouble() {
    return kDouble;
}

std::vector<std::string>& IsdnTest::traceLines() {
    return g_lines;
}

void IsdnTest::SetUp() {
    PlatformTest::SetUp();
    self = this;
    g_lines.clear();
    savedHandle_ = dbgDriverHandle;
    // Bits 10 and 13 are switched off, which leaves 0xFFFFDBFF.
    dbgDriverHandle.dbgMask = 0xFFFFFFFF & ~(1u << 10) & ~(1u << 13);
    dbgDriverHandle.dbg_prt = capture;
    a_.machine = &machine();
    a_.ovad = platform::installOvad(machine());
    a_.ovad->setDirectoryListed(true);
}

void IsdnTest::TearDown() {
    for (IsdnSide* s : {&a_, b_.get()}) {
        if (!s) continue;
        platform::MachineScope scope(s->machine);
        // Binding with null callbacks is the unbind. The run after it lets the work this starts
        // finish while controllers and directory are still there.
        if (s->isdn->callbacks) isdnBind(s->isdn.get(), nullptr, nullptr, 0);
        platform::Scheduler::instance().runFor(5000);
    }
    // Both sides are unbound by now; the scheduler is reset before the controllers it may still
    // refer to are destroyed.
    platform::Scheduler::instance().reset();
    for (IsdnSide* s : {&a_, b_.get()}) {
        if (!s) continue;
        s->controllers.clear();
        platform::uninstallOvad(*s->machine);
        // Pool blocks still allocated once the directory is uninstalled count as a leak and fail
        // the test.
        EXPECT_EQ(s->machine->poolBlocks(), 0u);
    }
    dbgDriverHandle = savedHandle_;
    self = nullptr;
    b_.reset();
    PlatformTest::TearDown();
}

// The second machine is built on first use and returned again afterwards. Tests that don't ask for
// it leave b_ null, hence the null checks in the loops over both sides.
IsdnSide& IsdnTest::second() {
    if (!b_) {
        b_ = std::make_unique<IsdnSide>();
        b_->ownMachine = std::make_unique<platform::Machine>("m1");
        b_->machine = b_->ownMachine.get();
        b_->ovad = platform::installOvad(*b_->machine);
        b_->ovad->setDirectoryListed(true);
    }
    return *b_;
}

sim::IdiController* IsdnTest::addController(IsdnSide& s, const std::string& name, uint8_t channels,
                                            uint16_t features, uint32_t profile, bool listNow) {
    sim::IdiController::Config cfg;
    cfg.name = name;
    cfg.privateOptions = profile;
    cfg.features[0] = 0x01; // valid, no wide Ids
    auto c = std::make_unique<sim::IdiController>(s.machine, cfg);
    // The side owns the controller; the returned pointer stays valid until TearDown clears the
    // list.
    sim::IdiController* raw = c.get();
    s.controllers.push_back(std::move(c));
    if (listNow) {
        platform::OvadEntry e{1, channels, features, 0, reinterpret_cast<platform::OvadRequestFn>(raw->requestFunc())};
        platform::MachineScope scope(s.machine);
        s.ovad->addEntry(e);
    }
    return raw;
}

// The controller leaves the directory but stays in s.controllers, so its recorded requests can
// still be read.
void IsdnTest::removeController(IsdnSide& s, sim::IdiController* c) {
    platform::MachineScope scope(s.machine);
    c->remove();
    s.ovad->removeEntry(reinterpret_cast<platform::OvadRequestFn>(c->requestFunc()));
}

void IsdnTest::removalNotice(IsdnSide& s, const char* name) {
    platform::MachineScope scope(s.machine);
    uint8_t note[kIsdnNotificationSize] = {};
    // The name starts at byte 16 and is copied without its terminator, which the zeroed buffer
    // supplies. A name of 40 characters is cut to 31.
    std::memcpy(note + 16, name, std::min<size_t>(std::strlen(name), 31));
    KIRQL old = 0;
    // DPCs run at DISPATCH_LEVEL, so the level is raised around the call to give RemoveAdapter the
    // same conditions.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RemoveAdapter(s.isdn.get(), note, sizeof note);
    KeLowerIrql(old);
}

const IsdnOps* IsdnTest::attach(IsdnSide& s) {
    platform::MachineScope scope(s.machine);
    uint8_t list[kAdapterListSize];
    // Passed in as the buffer's capacity; whatever the call leaves in it goes on to isdnBind as
    // the list's length. Controllers must be listed before this, or the count check fails.
    uint16_t length = sizeof list;
    int n = OvadGetAdapterList(list, &length);
    EXPECT_GT(n, 0);
    return isdnBind(s.isdn.get(), &kDouble, list, length);
}

PortDouble& IsdnTest::port(IsdnSide& s, const std::string& name) {
    // Each double is allocated on its own, so references handed out earlier survive growth of the
    // vector.
    s.owned.push_back(std::make_unique<PortDouble>());
    PortDouble* d = s.owned.back().get();
    d->name = name;
    s.ports[d->ctx.get()] = d;
    return *d;
}

AdapterRecord* IsdnTest::adapter(IsdnSide& s, const std::string& name) {
    for (auto& a : s.isdn->adapters)
        if (a.index && name == a.name) return &a;
    return nullptr;
}

std::vector<ChannelRecord*> IsdnTest::channelsOf(AdapterRecord* a) {
    std::vector<ChannelRecord*> out;
    if (!a) return out;
    // Slots count from 1 up to and including kIsdnChannelSlots.
    for (int n = 1; n <= kIsdnChannelSlots; ++n)
        if (a->slot[n]) out.push_back(a->slot[n]);
    return out;
}

// Only the top three bits of the entity type are compared: 0x25 counts as 0x20. A type with any of
// the low five bits set would match nothing.
std::vector<int> IsdnTest::requests(sim::IdiController* c, uint8_t type) {
    std::vector<int> out;
    for (auto& r : c->requests())
        if ((r.type & 0xE0) == type) out.push_back(r.req);
    return out;
}

bool IsdnTest::traced(const std::string& line) const {
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}

// Counts lines, not occurrences: a line holding the part twice adds one. Unlike traced, it doesn't
// need the whole line.
size_t IsdnTest::tracedCount(const std::string& part) const {
    size_t n = 0;
    for (auto& l : g_lines) n += l.find(part) != std::string::npos;
    return n;
}

CallParms dialParms(const std::string& number, uint8_t protocol) {
    CallParms p{};
    std::snprintf(p.number, sizeof p.number, "%s", number.c_str());
    p.calledOctet = 0x81;
    p.service = 7;
    p.subService = 0;
    p.protocol = protocol;
    p.speedCode = 10;
    p.frameLength = 2048;
    return p;
}
