// The ISDN layer on simulated machines: each side has its device directory,
// IDI controllers and an ISDN machine of its own, bound to a port-layer double
// that records every callback and answers as the test scripts it.
#pragma once

#include "platform/machine.h"
#include "platform/ovad.h"
#include "portdriver/isdn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"
#include "sys/base/ovad.h"
#include "sim/idi_controller.h"
#include "sim/network.h"
#include "tests/support/platform_test.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One port of the double.
struct PortDouble {
    std::unique_ptr<PortContext> ctx = std::make_unique<PortContext>();
    std::string name;
    int want = 1;              // PortWant answer
    int downResult = 0;        // PortDown answer
    std::vector<std::string> calls; // "up 64000", "down A", "go", "dcd 1", ...
    std::vector<std::vector<uint8_t>> received;
    std::vector<UpInfo> ups;
    ChannelRecord* channel = nullptr;
    int gos = 0;
    std::string last() const { return calls.empty() ? "" : calls.back(); }
    bool saw(const std::string& c) const {
        for (auto& x : calls)
            if (x == c) return true;
        return false;
    }
};

// One simulated machine with its directory, controllers and ISDN machine.
struct IsdnSide {
    std::unique_ptr<platform::Machine> ownMachine;
    platform::Machine* machine = nullptr;
    platform::Ovad* ovad = nullptr;
    std::vector<std::unique_ptr<sim::IdiController>> controllers;
    std::unique_ptr<IsdnMachine> isdn = std::make_unique<IsdnMachine>();
    std::map<PortContext*, PortDouble*> ports;
    std::vector<std::unique_ptr<PortDouble>> owned;
    // ring: the port that takes the next offered call (none: the cause letter).
    PortDouble* ringTo = nullptr;
    uint8_t ringCause = 0;
    std::vector<CallParms> offered;
};

class IsdnTest : public PlatformTest {
    friend struct IsdnTestAccess;

protected:
    void SetUp() override;
    void TearDown() override;

    // A controller registered with the side's directory.
    sim::IdiController* addController(IsdnSide& s, const std::string& name, uint8_t channels, uint16_t features,
                                      uint32_t profile = 0x4, bool listNow = true);
    void removeController(IsdnSide& s, sim::IdiController* c);
    // The directory's notice that the adapter of that name is gone, as it
    // comes: in the adapter event DPC.
    void removalNotice(IsdnSide& s, const char* name);
    // Reads the directory's list and binds the side's ISDN machine.
    const IsdnOps* attach(IsdnSide& s);
    PortDouble& port(IsdnSide& s, const std::string& name);
    IsdnSide& second(); // machine B, with its own directory

    void run(uint64_t ms = 100) { platform::Scheduler::instance().runFor(ms); }
    bool runUntil(const std::function<bool()>& pred, uint64_t ms = 10000) {
        return platform::Scheduler::instance().runUntil(pred, ms);
    }
    // Code on machine `s`.
    template <typename Fn> auto on(IsdnSide& s, Fn fn) {
        platform::MachineScope scope(s.machine);
        return fn();
    }

    bool traced(const std::string& line) const;
    size_t tracedCount(const std::string& part) const;
    static std::vector<std::string>& traceLines();

    AdapterRecord* adapter(IsdnSide& s, const std::string& name);
    std::vector<ChannelRecord*> channelsOf(AdapterRecord* a);
    // Request codes a controller saw on entities of the given type (0x00 / 0x20).
    std::vector<int> requests(sim::IdiController* c, uint8_t type);

    static IsdnTest* self;
    IsdnSide a_;
    std::unique_ptr<IsdnSide> b_;
    DbgHandle savedHandle_{};
};

// The port-layer double's callback table.
const PortCallbacks& portDouble();
CallParms dialParms(const std::string& number, uint8_t protocol = PROT_HDLC);
