// Port contexts: profiles and bindings, open and close, the watchdog on the
// virtual clock and the pages of port descriptors.
#include "sarnel_fixture.h"
#include "portdriver/at.h"
#include "portdriver/portfn.h"

#include <cstring>

namespace {

class PortTest : public SarnelTest {
protected:
    PortContext* context(const char* name) {
        for (PortDesc* d = Vcomm.ports; d; d = d->next)
            if (d->inUse && sysStrICmp(d->name, name) == 0) return d->port;
        return nullptr;
    }
};

TEST_F(PortTest, ProfileAndBindingsFromThePortsKey) {
    params(portdriverFixture("profile.reg"));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    PortContext* p = context("COM1");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "com1");
    EXPECT_EQ(p->size, kPortContextSize);
    EXPECT_EQ(p->version, 1);
    EXPECT_EQ(p->functionCount, 19u);
    EXPECT_EQ(p->sign, kPortSign);
    EXPECT_EQ(p->modemStatusInternal, 0x30);
    EXPECT_EQ(p->readThreshold, -1);
    EXPECT_EQ(p->modemStateEvents, 0xC00u);
    EXPECT_EQ(p->profileNumber, 2u);
    EXPECT_STREQ(p->initCmds, "ATS0=1");
    ASSERT_EQ(p->bindingCount, 3u);
    EXPECT_EQ(p->bindings[0].CallPolicyIncoming, 3u); // 7 is not a policy
    EXPECT_EQ(p->bindings[0].numMSNs, 3u);
    EXPECT_EQ(p->bindings[1].numMSNs, 2u); // the 51-character number is skipped
    EXPECT_STREQ(p->bindings[1].MSN[1], "555");
    EXPECT_EQ(p->bindings[2].AcceptServicesMask, 0xFFFFu);
    EXPECT_EQ(p->bindings[2].LineType, 3u);
    EXPECT_TRUE(traced("[com1] Binding: Adapter Adapter A, Service digital, Answer Specific Numbers"));
    EXPECT_TRUE(traced("[com1] Binding: MSNs: 111-222"));
    EXPECT_TRUE(traced("[com1] Binding: Adapter Adapter B, Service all, Answer All Calls"));
    EXPECT_TRUE(traced("[com1] Binding: MSN1: 444"));
    EXPECT_TRUE(traced("[com1] Binding: MSN2: 555"));
    EXPECT_TRUE(traced("[com1] Binding: Adapter , Service analog, Answer Specific Numbers"));
    EXPECT_TRUE(traced("[com1] Binding: MSN of 51 characters skipped"));
    // The second port has no key: the driver's profile, no bindings.
    PortContext* p2 = context("COM2");
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->profileNumber, 1u);
    EXPECT_EQ(p2->bindingCount, 0u);
    EXPECT_EQ(vcommStandinLog.atInitCalls, 2u);
    EXPECT_EQ(vcommStandinLog.atCloseCalls, 2u);
    // DTR and RTS follow the DCB's bits on creation only when set there.
    EXPECT_EQ(p->dtr, 0);
}

TEST_F(PortTest, OpenCloseAndTheirRefusals) {
    params(portdriverFixture("profile.reg"));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    int32_t err = 0;
    PortContext* p = Open("com1", nullptr, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(traced("[com1] Open: port already initialized"));
    EXPECT_EQ(p->ModemState, MS_COMMAND);
    EXPECT_EQ(p->rx.size, kPortRxSize);
    EXPECT_EQ(p->tx.size, kPortTxReported);
    EXPECT_EQ(p->txQueue.size, kPortTxSize);
    EXPECT_EQ(Vcomm.openPorts, 1u);
    // One BindPort per binding, in order.
    EXPECT_EQ(vcommStandinLog.bindPortCalls, 3u);
    EXPECT_TRUE(traced("[com1] Open: } 1 ports open"));

    EXPECT_EQ(Open("COM1", nullptr, &err), nullptr);
    EXPECT_EQ(err, PORT_ERR_OPEN);
    EXPECT_TRUE(traced("[com1] Open: already open"));
    EXPECT_EQ(Open("COM9", nullptr, &err), nullptr);
    EXPECT_EQ(err, PORT_ERR_UNKNOWN);

    EXPECT_EQ(Close(p), 1);
    EXPECT_EQ(vcommStandinLog.unbindPortCalls, 1u);
    EXPECT_EQ(p->rx.buffer, p->compile); // data arriving now lands in the compile buffer
    EXPECT_EQ(p->rx.size, kPortCompileSize);
    EXPECT_EQ(p->tx.buffer, nullptr);
    EXPECT_EQ(p->ModemState, MS_IDLE);
    EXPECT_EQ(Vcomm.openPorts, 0u);
    EXPECT_EQ(Close(p), 0);
    EXPECT_TRUE(traced("[com1] Close: unknown"));
    EXPECT_EQ(Close(nullptr), 0);

    // A context that still holds a channel cannot be opened; the caller's code stays.
    p->channel = reinterpret_cast<ChannelRecord*>(p);
    err = 12345;
    EXPECT_EQ(Open("com1", nullptr, &err), nullptr);
    EXPECT_EQ(err, 12345);
    EXPECT_TRUE(traced("[com1] open: a channel is still assigned"));
    p->channel = nullptr;

    // Without a binding the port binds to all adapters.
    PortContext* p2 = Open("COM2", nullptr, &err);
    ASSERT_NE(p2, nullptr);
    EXPECT_TRUE(traced("[com2] Bind to all adapters"));
    EXPECT_STREQ(vcommStandinLog.lastBindPortAdapter, "");
    EXPECT_EQ(Close(p2), 1);
}

// A binding's MSN list holds up to 480 characters: a long list is read
// whole, not lost to the size of the area the value is queried into (which
// left the binding without numbers: the port then rang for every number).
// A value longer than its buffer is refused with its trace and keeps its
// default; so is a text too long for the query.
TEST_F(PortTest, LongValuesAreReadWholeOrRefusedWithTheirTrace) {
    auto list = [](int count, size_t digits) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += std::string(i ? "," : "") + "\"" + std::string(digits - 1, '1') + char('0' + i) + "\"";
        return text;
    };
    struct Case {
        const char* name;
        std::string msn;
        std::string init;
        uint32_t msns;
        const char* refused; // the trace of a refused value, or ""
    };
    const Case cases[] = {
        {"ten numbers of 20 digits", list(10, 20), "ATS0=1", 10, ""},
        {"a list of 480 characters", list(9, 47) + "," + list(1, 45), "ATS0=1", 10, ""},
        {"a list of 482 characters", list(10, 47), "ATS0=1", 0, "RegGetVal: MSN ==> value too long (480 < 482)"},
        {"a text of 62 characters", list(1, 5), std::string(62, 'A'), 1, ""},
        {"a text of 63 characters", list(1, 5), std::string(63, 'A'), 1, "RegGetVal: Init ==> value too long (64 < 65)"},
        {"a text of 200 characters", list(1, 5), std::string(200, 'A'), 1,
         "RegGetVal: Init ==> value too long (64 < 202)"},
        {"a text of 600 characters", list(1, 5), std::string(600, 'A'), 1,
         "RegGetVal: Init ==> value too long (64 < 602)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params("NumPorts = sz:\"1\"\nFirstPort = sz:\"1\"\n[1]\nInit = sz:\"" + c.init +
               "\"\n[1\\0]\nBindTo = sz:\"Adapter A\"\nNumberModeMSN = dword:1\nMSN = multi_sz:" + c.msn + "\n");
        ASSERT_EQ(load(), STATUS_SUCCESS);
        PortContext* p = context("COM1");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->bindingCount, 1u);
        const PortBinding& b = p->bindings[0];
        EXPECT_EQ(b.numMSNs, c.msns);
        EXPECT_STREQ(p->initCmds, c.refused[0] && std::strstr(c.refused, "Init") ? "" : c.init.c_str());
        if (c.refused[0]) EXPECT_TRUE(traced(c.refused));
        else EXPECT_EQ(countLines("value too long"), 0u);
        // A call for a number the list does not hold is not the port's.
        if (c.msns) {
            CallParms call{};
            std::strcpy(call.adapter, "Adapter A");
            std::strcpy(call.number, "999");
            EXPECT_EQ(checkBinding(p, &call, 0), 0);
            std::string last = std::string(b.MSN[c.msns - 1]);
            std::strcpy(call.number, last.c_str());
            EXPECT_EQ(checkBinding(p, &call, 0), 1);
        }
        unload();
        machine().qalvern()->clear();
    }
}

// The comm errors belong to a session: an overrun before Close is not
// reported by ClrErr after the next Open.
TEST_F(PortTest, OpenStartsWithoutTheLastSessionsCommErrors) {
    params(portdriverFixture("profile.reg"));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    int32_t err = 0;
    PortContext* p = Open("com1", nullptr, &err);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> block(kPortRxSize + 1, 0x41);
    sysQLockAcquire(&p->lock);
    RxEnq(p, block.data(), uint32_t(block.size()));
    sysQLockRelease(&p->lock);
    EXPECT_EQ(p->commErrors, CE_RXOVER);
    EXPECT_EQ(Close(p), 1);
    ASSERT_EQ(Open("com1", nullptr, &err), p);
    uint32_t errors = 0xFFFFFFFF;
    EXPECT_EQ(ClrErr(p, nullptr, &errors), 1);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(Close(p), 1);
}

TEST_F(PortTest, FirstOpenCreatesTheContext) {
    params(portdriverFixture("devices.reg") + "Logging = sz:\"3\"\n");
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // A port whose context could not be made at start gets it at its first open.
    PortDesc* d = Vcomm.ports;
    ASSERT_NE(d, nullptr);
    PortContext* old = d->port;
    sysFree(old->block);
    d->port = nullptr;
    int32_t err = 0;
    PortContext* p = Open("COM5", nullptr, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(traced("[com5] Open: first time - set default setting"));
    EXPECT_EQ(Close(p), 1);
    // Without the ISDN layer no port opens.
    const IsdnOps* ops = Vcomm.isdnOps;
    Vcomm.isdnOps = nullptr;
    EXPECT_EQ(Open("COM5", nullptr, &err), nullptr);
    EXPECT_EQ(err, PORT_ERR_NOISDN);
    Vcomm.isdnOps = ops;
}

TEST_F(PortTest, WatchdogDropsAnIdleDataCall) {
    for (uint32_t mask : {0u, 0x20u}) {
        params(portdriverFixture("devices.reg"));
        vcommStandinsReset();
        ASSERT_EQ(load(), STATUS_SUCCESS);
        int32_t err = 0;
        PortContext* p = Open("COM5", nullptr, &err);
        ASSERT_NE(p, nullptr);
        // A second open port that is idle does not stop the watchdog.
        PortContext* other = Open("com7", nullptr, &err);
        ASSERT_NE(other, nullptr);
        p->ModemState = MS_DATA;
        p->profile.idleLimit = 6;
        p->eventMask = mask;
        p->lastActivityTick = Vcomm.watchdogTicks;
        auto& s = platform::Scheduler::instance();
        s.runFor(60000); // six runs: not more than six ticks yet
        EXPECT_EQ(Vcomm.watchdogTicks, 6u);
        EXPECT_EQ(vcommStandinLog.atHangupCalls, 0u);
        s.runFor(10000);
        EXPECT_EQ(vcommStandinLog.atHangupCalls, 1u);
        EXPECT_EQ(vcommStandinLog.lastHangupReason, 99);
        EXPECT_EQ(vcommStandinLog.atResultCalls, mask ? 0u : 1u);
        if (!mask) {
            EXPECT_EQ(vcommStandinLog.lastResult, 3);
        }
        p->ModemState = MS_COMMAND;
        EXPECT_EQ(Close(p), 1);
        EXPECT_EQ(Close(other), 1);
        EXPECT_TRUE(unload().empty());
    }
}

TEST_F(PortTest, DescriptorPagesComeAndGo) {
    params("NumPorts = sz:\"43\"\nFirstPort = sz:\"100\"\nLogging = sz:\"3\"\n");
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(countLines("AllocPort: new page allocated"), 2u);
    EXPECT_EQ(Vcomm.descsInUse, 43u);
    // Freeing the 43rd port frees the second page; the first stays.
    PortDesc* last = portDescAt(42);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->name, "COM142");
    FreePort(last);
    EXPECT_EQ(countLines("FreePort: free page"), 1u);
    EXPECT_EQ(portDescAt(42), nullptr);
    FreePort(portDescAt(0));
    EXPECT_EQ(countLines("FreePort: free page"), 1u);
    EXPECT_TRUE(unload().empty());
    EXPECT_EQ(countLines("FreePort: free page"), 2u);
}

} // namespace
