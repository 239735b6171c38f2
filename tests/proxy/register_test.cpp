// Registration of the miniport, its attributes and the call manager's address
// family; the interrupt services over a simulated interrupt line; PnP events.
#include "oid_fixture.h"
#include "proxy/tapi_mif.h"

namespace {

// These stand in for the entry points that the caller of wmpRegisterMiniport supplies. The tests
// compare their addresses in the recorded characteristics.
NDIS_STATUS fakeInit(NDIS_STATUS*, uint32_t*, NDIS_MEDIUM*, uint32_t, NDIS_HANDLE, NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}
void fakeHalt(NDIS_HANDLE) {}
NDIS_STATUS fakeReset(int*, NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}

// Works on the bare platform, without an adapter instance, because registration comes before any
// adapter exists.
class RegisterTest : public PlatformTest {
  protected:
    DRIVER_OBJECT driver_{};
    void TearDown() override {
        // The registration is looked up by machine, so it is dropped while machine() can still be
        // used, before the base class tears down.
        platform::forgetMiniportRegistration(&machine());
        PlatformTest::TearDown();
    }
};

TEST_F(RegisterTest, MiniportCharacteristics) {
    TraceCapture trace;
    uint32_t version = 0;
    ASSERT_EQ(wmpRegisterMiniport(&driver_, "\\Registry\\Machine\\System\\Services\\Telbrix", fakeInit,
                                  nullptr, fakeReset, fakeHalt, &version),
              NDIS_STATUS_SUCCESS);
    // The major version is in the upper 16 bits and the minor in the lower, so 0x00050001 is the
    // same 5 and 1 that the characteristics carry below.
    EXPECT_EQ(version, 0x00050001u);
    platform::MiniportRegistration* reg = platform::miniportRegistration(&machine());
    ASSERT_NE(reg, nullptr);
    EXPECT_TRUE(reg->registered);
    EXPECT_EQ(reg->driver, &driver_);
    EXPECT_EQ(reg->registryPath, "\\Registry\\Machine\\System\\Services\\Telbrix");
    // Initialize, halt and reset must be the caller's routines, while the other filled entries are
    // the driver's own. The null entries are checked as well, so adding a handler to the driver
    // means changing this list.
    const NDIS_MINIPORT_CHARACTERISTICS& c = reg->chars;
    EXPECT_EQ(c.MajorNdisVersion, 5);
    EXPECT_EQ(c.MinorNdisVersion, 1);
    EXPECT_EQ(c.Reserved, 1u);
    EXPECT_EQ(c.CheckForHangHandler, nullptr);
    EXPECT_EQ(c.DisableInterruptHandler, nullptr);
    EXPECT_EQ(c.EnableInterruptHandler, nullptr);
    EXPECT_EQ(c.HaltHandler, &fakeHalt);
    EXPECT_EQ(c.HandleInterruptHandler, &wmpInterrruptHandler);
    EXPECT_EQ(c.InitializeHandler, &fakeInit);
    EXPECT_EQ(c.ISRHandler, &tapiISR);
    EXPECT_EQ(c.QueryInformationHandler, nullptr);
    EXPECT_EQ(c.ReconfigureHandler, nullptr);
    EXPECT_EQ(c.ResetHandler, &fakeReset);
    EXPECT_EQ(c.SendHandler, nullptr);
    EXPECT_EQ(c.SetInformationHandler, nullptr);
    EXPECT_EQ(c.TransferDataHandler, nullptr);
    EXPECT_EQ(c.ReturnPacketHandler, &wmpReturnPacket);
    EXPECT_EQ(c.SendPacketsHandler, nullptr);
    EXPECT_EQ(c.AllocateCompleteHandler, nullptr);
    EXPECT_EQ(c.CoCreateVcHandler, nullptr);
    EXPECT_EQ(c.CoDeleteVcHandler, nullptr);
    EXPECT_EQ(c.CoActivateVcHandler, &wmpCoActivateVc);
    EXPECT_EQ(c.CoDeactivateVcHandler, &wmpCoDeactivateVc);
    EXPECT_EQ(c.CoSendPacketsHandler, &MiniportCoSendPackets);
    EXPECT_EQ(c.CoRequestHandler, &wmpCoRequest);
    EXPECT_EQ(c.CancelSendPacketsHandler, &wmpCancelSendPackets);
    EXPECT_EQ(c.PnPEventNotifyHandler, &wmpPnpEventNotify);
    EXPECT_EQ(c.Reserved1, nullptr);
    EXPECT_EQ(c.Reserved4, nullptr);
}

TEST_F(RegisterTest, VersionIsReportedWhenRegistrationFails) {
    TraceCapture trace;
    uint32_t version = 0;
    // The scripted status is NDIS_STATUS_RESOURCES, yet the caller sees plain NDIS_STATUS_FAILURE;
    // the original code 0xc000009a survives only in the trace.
    platform::scriptRegisterMiniport(machine(), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(wmpRegisterMiniport(&driver_, "x", fakeInit, nullptr, fakeReset, fakeHalt, &version),
              NDIS_STATUS_FAILURE);
    EXPECT_EQ(version, 0x00050001u);
    EXPECT_TRUE(trace.contains("Telbrix - RegisterMiniport failed, error 0xc000009a"));
    platform::MiniportRegistration* reg = platform::miniportRegistration(&machine());
    // The record stays readable after a failure, which lets the test tell a closed wrapper from
    // one that was left open.
    ASSERT_NE(reg, nullptr);
    EXPECT_FALSE(reg->wrapperOpen); // the wrapper was terminated
    EXPECT_FALSE(reg->registered);

    // Cleared so that the second half can show the difference: when the wrapper itself cannot be
    // opened, the function returns before it writes a version.
    version = 0;
    platform::scriptWrapperFailure(machine());
    EXPECT_EQ(wmpRegisterMiniport(&driver_, "x", fakeInit, nullptr, fakeReset, fakeHalt, &version),
              NDIS_STATUS_FAILURE);
    EXPECT_EQ(version, 0u);
    EXPECT_TRUE(trace.contains("Telbrix - NdisMInitializeWrapper failed"));
}

TEST_F(RegisterTest, AttributesAndAddressFamily) {
    TraceCapture trace;
    // The version pointer is optional; null is accepted and the registration still succeeds.
    ASSERT_EQ(wmpRegisterMiniport(&driver_, "x", fakeInit, nullptr, fakeReset, fakeHalt, nullptr),
              NDIS_STATUS_SUCCESS);
    platform::MiniportAdapter* mp = machine().createMiniportAdapter("\\Registry\\Machine\\x", nullptr);
    int context = 0;
    // The last argument, 5, must arrive unchanged as the interface type, and the context pointer
    // as the adapter's miniportContext.
    EXPECT_EQ(wmpSetAttributes(mp, &context, 5), 0u);
    const platform::MiniportAttributes* at = platform::miniportAttributes(mp);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->hangCheckSeconds, 1u);
    EXPECT_EQ(at->flags, 0x228u);
    EXPECT_EQ(at->interfaceType, 5u);
    EXPECT_EQ(mp->miniportContext, &context);
    // The framework binds the driver's VC and data handlers to the adapter.
    platform::CoAdapterState* co = platform::coAdapterState(mp, false);
    ASSERT_NE(co, nullptr);
    EXPECT_TRUE(co->handlersSet);
    EXPECT_EQ(co->handlers.CoSendPacketsHandler, &MiniportCoSendPackets);

    EXPECT_EQ(tapiRegisterAddressFamily(mp), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(co->afRegistered);
    // 0x801 is CO_ADDRESS_FAMILY_TAPI_PROXY, the family that the proxy fixture registers by hand
    // with the same version, 5.1.
    EXPECT_EQ(co->family.AddressFamily, 0x801u);
    EXPECT_EQ(co->family.MajorVersion, 5u);
    EXPECT_EQ(co->family.MinorVersion, 1u);
    EXPECT_EQ(co->chars.MajorVersion, 5);
    EXPECT_EQ(co->chars.MinorVersion, 1);
    EXPECT_EQ(co->chars.CmMakeCallHandler, &ProtocolCmMakeCall);
    EXPECT_EQ(co->chars.CmRequestHandler, &ProtocolCoRequest);
    EXPECT_EQ(co->chars.CmAddPartyHandler, nullptr);
    // The framework takes one address family per adapter.
    EXPECT_EQ(tapiRegisterAddressFamily(mp), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(trace.contains("NdisMCmRegisterAddressFamily failed with Status=0xC0000001"));
    // The connection-oriented state is found through mp, so it is dropped while mp is still valid.
    // co must not be used after this.
    platform::coForgetAdapter(mp);
    machine().destroyMiniportAdapter(mp);
}

// ---- interrupts
// ----------------------------------------------------------------------------------------------

struct IsrProbe {
    // What probeIsr returns: 1 claims the interrupt, and 0 disowns it so that no handler call is
    // queued.
    uint8_t claim = 1;
    int isrCalls = 0;
    int dpcCalls = 0;
    // 0xFF is not a level the code can run at, so a field still holding it shows that its routine
    // never ran.
    KIRQL isrLevel = 0xFF;
    KIRQL dpcLevel = 0xFF;
    TapiAdapter* adapterSeen = nullptr;
    KINTERRUPT* objectSeen = nullptr;
};

// The call is counted whatever claim says, so isrCalls also includes interrupts that the probe
// disowns.
uint8_t probeIsr(KINTERRUPT* interrupt, void* context, TapiAdapter* adapter) {
    auto* p = static_cast<IsrProbe*>(context);
    ++p->isrCalls;
    p->isrLevel = KeGetCurrentIrql();
    p->adapterSeen = adapter;
    p->objectSeen = interrupt;
    return p->claim;
}

// Gets the context given at registration, the same one as the ISR. The driver calls it directly
// from its own handler, hence no KDPC and no arguments.
void probeDpc(KDPC* dpc, void* context, void* a1, void* a2) {
    auto* p = static_cast<IsrProbe*>(context);
    EXPECT_EQ(dpc, nullptr);
    EXPECT_EQ(a1, nullptr);
    EXPECT_EQ(a2, nullptr);
    ++p->dpcCalls;
    p->dpcLevel = KeGetCurrentIrql();
}

class InterruptTest : public OidTest {
  protected:
    IsrProbe probe;
    // Receives the interrupt object on registration and has to stay in place until
    // wmpDeregisterInterrupt has been called with it.
    NDIS_MINIPORT_INTERRUPT storage{};
    uint32_t counter(TapiIsrCounter c) const { return adapter_->isrCounters[c]; }
    // Raising an interrupt runs only the ISR; the deferred handler waits for this call. Tests use
    // the gap to raise several interrupts before one handler run.
    void run() { platform::Scheduler::instance().runDue(); }
};

TEST_F(InterruptTest, ParameterChecks) {
    // Each row spoils exactly one argument of an otherwise complete call. A slot without an
    // adapter (5) and an index out of range (40) end in the same kind of message.
    struct P {
        const char* what;
        uint32_t index;
        bool isr, store, context;
        const char* text;
    } cases[] = {
        {"no routine", kSlot, false, true, true, "tapiRegisterInterrupt: illegal parameter for adapter 3"},
        {"no storage", kSlot, true, false, true, "tapiRegisterInterrupt: illegal parameter for adapter 3"},
        {"no context", kSlot, true, true, false, "tapiRegisterInterrupt: illegal parameter for adapter 3"},
        {"no adapter", 5, true, true, true, "tapiRegisterInterrupt: illegal adapter 5"},
        {"index out of range", 40, true, true, true, "tapiRegisterInterrupt: illegal adapter 40"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tapiRegisterInterrupt(c.index, c.isr ? probeIsr : nullptr, probeDpc,
                                        c.context ? &probe : nullptr, c.store ? &storage : nullptr, 9, 9, 1,
                                        0),
                  STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(trace().contains(c.text));
        // A refused call must leave nothing behind: no routine or context in the adapter record
        // and no connection on the machine.
        EXPECT_EQ(adapter_->isrRoutine, nullptr);
        EXPECT_EQ(adapter_->isrContext, nullptr);
        EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    }
    // The slot is still filled here, only the adapter's handle is missing, which has a message of
    // its own. The handle is put back before TearDown works on the record.
    NDIS_HANDLE saved = adapter_->miniportHandle;
    adapter_->miniportHandle = nullptr;
    EXPECT_EQ(tapiRegisterInterrupt(kSlot, probeIsr, probeDpc, &probe, &storage, 9, 9, 1, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace().contains("tapiRegisterInterrupt: empty MiniportHandle for adapter 3"));
    adapter_->miniportHandle = saved;
}

TEST_F(InterruptTest, FrameworkRefusals) {
    struct R {
        NDIS_STATUS status;
        const char* text;
    } cases[] = {
        {NDIS_STATUS_FAILURE,
         "tapiRegisterInterrupt: illegal interrupt vector(9) or level(10) for adapter 3"},
        {NDIS_STATUS_RESOURCES, "tapiRegisterInterrupt: memory problem for adapter 3"},
        {NDIS_STATUS_RESOURCE_CONFLICT, "tapiRegisterInterrupt: illegal resource for adapter 3"},
        {0xC0000099, "tapiRegisterInterrupt: illegal NdisMregisterInterrupt return"},
    };
    // Refusals by the framework all come back as STATUS_UNSUCCESSFUL, unlike the driver's own
    // argument checks, which give STATUS_INVALID_PARAMETER. The trace alone tells the reasons
    // apart; 0xC0000099 takes the branch for a status the driver does not know.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        platform::scriptRegisterInterrupt(machine(), c.status);
        // Vector 9 and level 10 differ on purpose: the first message prints both, so swapped
        // arguments would show.
        EXPECT_EQ(tapiRegisterInterrupt(kSlot, probeIsr, probeDpc, &probe, &storage, 9, 10, 0, 0),
                  STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(trace().contains(c.text));
        EXPECT_EQ(adapter_->isrRoutine, nullptr);
    }
    // A line held by a connection that does not share it.
    NDIS_MINIPORT_INTERRUPT other{};
    ASSERT_EQ(tapiRegisterInterrupt(kSlot, probeIsr, probeDpc, &probe, &storage, 9, 10, 0, 0),
              STATUS_SUCCESS);
    // The scripted conflict above already left the same message in the trace, so without this the
    // check below would pass on the old line.
    trace().lines.clear();
    EXPECT_EQ(tapiRegisterInterrupt(kSlot, probeIsr, probeDpc, &probe, &other, 9, 10, 0, 1),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace().contains("tapiRegisterInterrupt: illegal resource for adapter 3"));
    wmpDeregisterInterrupt(kSlot, &storage);
}

TEST_F(InterruptTest, FiredInterruptRunsIsrThenHandler) {
    // Stale counts, planted to show that registration sets the counters back to zero.
    adapter_->isrCounters[TAPI_COUNT_ISR] = 5;
    adapter_->isrCounters[TAPI_COUNT_ERROR_HANDLER] = 5;
    ASSERT_EQ(tapiRegisterInterrupt(kSlot, probeIsr, probeDpc, &probe, &storage, 11, 11, 1, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(counter(TAPI_COUNT_ISR), 0u);
    EXPECT_EQ(counter(TAPI_COUNT_ERROR_HANDLER), 0u);
    ASSERT_NE(storage.InterruptObject, nullptr);
    EXPECT_EQ(storage.InterruptObject->mode, uint32_t(NdisInterruptLevelSensitive));
    EXPECT_EQ(storage.InterruptObject->shared, 1u);

    // Gives 1 while a connection sits on vector 11; vector 12, or 11 after deregistration, gives
    // 0.
    EXPECT_EQ(platform::raiseInterrupt(&machine(), 11), 1);
    run();
    EXPECT_EQ(probe.isrCalls, 1);
    EXPECT_EQ(probe.dpcCalls, 1);
    // The ISR runs at device level and the handler only later at dispatch level, so the handler
    // was really deferred and not called from the ISR.
    EXPECT_EQ(probe.isrLevel, DEVICE_LEVEL);
    EXPECT_EQ(probe.dpcLevel, DISPATCH_LEVEL);
    EXPECT_EQ(probe.adapterSeen, adapter_);
    EXPECT_EQ(probe.objectSeen, storage.InterruptObject);
    // Two interrupts before the deferred call runs: it runs once.
    platform::raiseInterrupt(&machine(), 11);
    platform::raiseInterrupt(&machine(), 11);
    run();
    // One call from before plus two interrupts makes 3 ISR calls, but queueing a deferred call
    // that is already queued has no effect, so the handler count goes from 1 to 2.
    EXPECT_EQ(probe.isrCalls, 3);
    EXPECT_EQ(probe.dpcCalls, 2);
    // Not the adapter's: nothing is queued.
    probe.claim = 0;
    platform::raiseInterrupt(&machine(), 11);
    run();
    EXPECT_EQ(probe.isrCalls, 4);
    EXPECT_EQ(probe.dpcCalls, 2);
    // The fourth, disowned interrupt is counted as an ISR call but not as an ISR error. The error
    // count is for interrupts that find no routine, as WithoutRoutines shows.
    EXPECT_EQ(counter(TAPI_COUNT_ISR), 4u);
    EXPECT_EQ(counter(TAPI_COUNT_HANDLER), 2u);
    EXPECT_EQ(counter(TAPI_COUNT_ERROR_ISR), 0u);
    EXPECT_EQ(counter(TAPI_COUNT_ISR_MSI), 0u);
    EXPECT_EQ(platform::raiseInterrupt(&machine(), 12), 0); // another line

    // Deregistration disconnects the line, clears the routine, context and storage, and traces the
    // final counts, here 4 ISR calls and 2 handler calls.
    wmpDeregisterInterrupt(kSlot, &storage);
    EXPECT_EQ(storage.InterruptObject, nullptr);
    EXPECT_EQ(adapter_->isrRoutine, nullptr);
    EXPECT_EQ(adapter_->isrContext, nullptr);
    EXPECT_EQ(adapter_->isrStorage, nullptr);
    EXPECT_NE(adapter_->isrHandler, nullptr); // stays until the next registration
    EXPECT_TRUE(trace().contains("Adapter 3 ==> Statistics #ISR 4, #Dpc 2, #ErrorISR 0, #ErrorDpc 0"));
    EXPECT_EQ(platform::raiseInterrupt(&machine(), 11), 0);
}

TEST_F(InterruptTest, WithoutRoutines) {
    // An ISR routine without handler routine never queues the handler.
    ASSERT_EQ(tapiRegisterInterrupt(kSlot, probeIsr, nullptr, &probe, &storage, 11, 11, 0, 0),
              STATUS_SUCCESS);
    platform::raiseInterrupt(&machine(), 11);
    run();
    EXPECT_EQ(probe.isrCalls, 1);
    // Zero here means that the deferred call was not queued at all, rather than queued and found
    // empty.
    EXPECT_EQ(counter(TAPI_COUNT_HANDLER), 0u);
    // A deferred call without handler routine is counted as an error.
    wmpInterrruptHandler(adapter_);
    // The call counts twice, as a handler call and as a handler error, so the error count is a
    // part of the total and not an addition to it.
    EXPECT_EQ(counter(TAPI_COUNT_HANDLER), 1u);
    EXPECT_EQ(counter(TAPI_COUNT_ERROR_HANDLER), 1u);
    wmpDeregisterInterrupt(kSlot, &storage);
    // An interrupt while no routine is registered is not claimed.
    uint8_t recognised = 1, queue = 1;
    // Called directly, since the line is disconnected and raising it would no longer get here.
    // Both outputs start at 1, so the zeros prove that the ISR wrote them.
    tapiISR(&recognised, &queue, adapter_);
    EXPECT_EQ(recognised, 0);
    EXPECT_EQ(queue, 0);
    EXPECT_EQ(counter(TAPI_COUNT_ERROR_ISR), 1u);
    tapiISR(&recognised, &queue, nullptr);
    EXPECT_TRUE(trace().contains("tapiISR:MiniportAdapterContext failed"));
    wmpInterrruptHandler(nullptr);
    EXPECT_TRUE(trace().contains("wmpInterrruptHandler:MiniportAdapterContext failed"));
    // Slot 7 holds no adapter, and the null storage shows that the slot is checked before the
    // storage is used.
    wmpDeregisterInterrupt(7, nullptr);
    EXPECT_TRUE(trace().contains("wmpDeregisterInterrupt: illegal adapter 7"));
}

// The counters as the management interface reads them: the interrupt
// variables' rows carry the counter's offset in the adapter record.
TEST_F(InterruptTest, CountersThroughTheManagementInterface) {
    ASSERT_EQ(tapiRegisterInterrupt(kSlot, probeIsr, probeDpc, &probe, &storage, 11, 11, 1, 0),
              STATUS_SUCCESS);
    // Three interrupts before one run give countISR 3 and one handler call; the direct call after
    // it makes countHandler 2. A handler routine is registered, so no error is counted.
    for (int i = 0; i < 3; ++i)
        platform::raiseInterrupt(&machine(), 11);
    run();
    wmpInterrruptHandler(adapter_);
    MifVariable kState{}, kA{};
    kState.name = "State";
    kState.type = MIF_DIR;
    kA.name = "A";
    kA.type = MIF_DIR;
    struct V {
        const char* name;
        TapiIsrCounter counter;
        uint32_t value;
    } vars[] = {
        {"countISR", TAPI_COUNT_ISR, 3},
        {"countISRMSI", TAPI_COUNT_ISR_MSI, 0},
        {"countHandler", TAPI_COUNT_HANDLER, 2},
        {"countHandlerMSI", TAPI_COUNT_HANDLER_MSI, 0},
        {"countErrorISR", TAPI_COUNT_ERROR_ISR, 0},
        {"countErrorHandler", TAPI_COUNT_ERROR_HANDLER, 0},
    };
    for (auto& v : vars) {
        SCOPED_TRACE(v.name);
        MifVariable row{};
        row.name = v.name;
        row.type = MIF_UINT;
        row.size = 4;
        row.options = MIF_CALLBACK;
        row.pointer.callback = tapiMifIsrVar;
        // Counters are 4 bytes wide, so the one with enum value 2 lies 8 bytes after the start of
        // isrCounters. Reordering the enum or changing the width shifts what a row reads.
        row.parameter.value = offsetof(TapiAdapter, isrCounters) + 4 * v.counter;
        ManPathEntry path[kManMaxLevels] = {};
        // The path runs from the leaf upwards: the variable with its offset, then the adapter
        // directory whose parameter is the slot number, then the directory above it. Together they
        // tell the callback which adapter and which field are meant.
        path[0].row = &row;
        path[0].parameter = row.parameter.value;
        path[1].row = &kA;
        path[1].parameter = kSlot;
        path[2].row = &kState;
        ManBlock block{};
        auto* p = static_cast<uint32_t*>(tapiMifIsrVar(nullptr, path, MIF_READ, &block));
        // The callback answers with a pointer to the value, so null has to stop the test before
        // the read.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, v.value);
    }
    wmpDeregisterInterrupt(kSlot, &storage);
}

// ---- PnP events
// ------------------------------------------------------------------------------------------------

TEST_F(InterruptTest, PnpEventsOnlyTrace) {
    // The value passed with event 5. With a buffer it must show up as 0x2 in the trace, and
    // without one the message ends before the number.
    uint32_t profile = 2;
    struct E {
        uint32_t event;
        bool buffer;
        const char* text;
    } cases[] = {
        {0, false, "Adapter 3 ==> wmpPnpEventNotify: NdisDevicePnPEventQueryRemoved"},
        {1, false, "Adapter 3 ==> wmpPnpEventNotify: NdisDevicePnPEventRemoved"},
        {2, false, "Adapter 3 ==> wmpPnpEventNotify: Todo NdisDevicePnPEventSurpriseRemoved"},
        {3, false, "Adapter 3 ==> wmpPnpEventNotify: NdisDevicePnPEventQueryStopped"},
        {4, false, "Adapter 3 ==> wmpPnpEventNotify: NdisDevicePnPEventStopped"},
        {5, true, "Adapter 3 ==> wmpPnpEventNotify: NdisDevicePnPEventPowerProfileChanged 0x2"},
        {5, false, "Adapter 3 ==> wmpPnpEventNotify: NdisDevicePnPEventPowerProfileChanged"},
        {9, false, "Adapter 3 ==> wmpPnpEventNotify: unknown PnP event 0x9"},
    };
    // A byte copy of the whole adapter record, compared after the loop, so a change to any field
    // by any of these events would be noticed.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(adapter_),
                                reinterpret_cast<uint8_t*>(adapter_ + 1));
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Needed for the two rows of event 5: the text expected without a buffer is the beginning
        // of the one with a buffer, so an old line would satisfy it.
        trace().lines.clear();
        // The event counts as handled in every row, even the unknown event 9.
        EXPECT_TRUE(
            platform::miniportPnpEvent(mp_, c.event, c.buffer ? &profile : nullptr, c.buffer ? 4 : 0));
        EXPECT_TRUE(trace().contains(c.text));
    }
    EXPECT_EQ(std::memcmp(before.data(), adapter_, sizeof *adapter_), 0);
    wmpPnpEventNotify(nullptr, 0, nullptr, 0);
    EXPECT_TRUE(trace().contains("wmpPnpEventNotify - empty parameter"));
    // A record that belongs to no slot: its event must not be reported. The trace is cleared first
    // because the table above already produced this very text for event 1.
    TapiAdapter stranger{};
    trace().lines.clear();
    wmpPnpEventNotify(&stranger, 1, nullptr, 0);
    EXPECT_FALSE(trace().contains("wmpPnpEventNotify: NdisDevicePnPEventRemoved"));
}

// Every supported OID, queried and set with an empty and with a zeroed
// buffer, answers with a status and stays inside its buffer.
TEST_F(InterruptTest, EveryOidAnswersOddBuffers) {
    // 252 bytes are 63 OIDs of 4 bytes each, the bound of the loop below. A change to the
    // supported list means changing both numbers.
    std::vector<uint8_t> list(252);
    ASSERT_EQ(query(OID_GEN_SUPPORTED_LIST, list.data(), 252).status, NDIS_STATUS_SUCCESS);
    for (size_t i = 0; i < 63; ++i) {
        NDIS_OID oid;
        std::memcpy(&oid, list.data() + 4 * i, 4);
        SCOPED_TRACE(testing::Message() << std::hex << oid);
        for (uint32_t size : {0u, 1u, 24u, 64u, 300u}) {
            // Each buffer is allocated at exactly the size announced, so a write past the end
            // leaves the allocation. Size 0 still allocates one byte, but the call then gets a
            // null pointer.
            std::unique_ptr<uint8_t[]> b(new uint8_t[size ? size : 1]());
            auto q = query(oid, size ? b.get() : nullptr, size);
            EXPECT_NE(q.status, NDIS_STATUS_PENDING);
            // The reported length may never exceed the buffer, so with size 0 it has to be 0. For
            // a set only this length is checked, not the status.
            EXPECT_LE(q.done, size);
            auto s = set(oid, size ? b.get() : nullptr, size, link(0));
            EXPECT_LE(s.done, size);
        }
    }
    EXPECT_EQ(platform::verifierCount(), 0u);
}

} // namespace
