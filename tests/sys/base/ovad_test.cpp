// Device-directory client: connection and its references, the walk of the
// descriptor list, KAdapter requests, registration of the driver's own
// descriptors and the notification callback, against the machine's directory.
#include "tests/sys/ovad_fixture.h"

#include <cstring>
#include <string>
#include <vector>

using platform::Ovad;
using platform::OvadEntry;

namespace {

// A controller's request function that answers the synchronous requests the
// notification callback asks.
void fakeController(ENTITY* e) {
    // The first byte must be zero and the second picks the question. The answer overwrites the
    // request from the third byte on, and other requests come back unchanged.
    auto* b = reinterpret_cast<uint8_t*>(e);
    if (b[0] != 0) return;
    uint32_t v;
    switch (b[1]) {
    case IDI_SYNC_REQ_NAME:
        // Eight bytes are the seven letters and the terminating zero, so the reader finds the end
        // of this name.
        std::memcpy(b + 2, "FAKEDRV", 8);
        break;
    case IDI_SYNC_REQ_SERIAL:
        v = 4711;
        std::memcpy(b + 2, &v, 4);
        break;
    case IDI_SYNC_REQ_ADAPTER_NUMBERS:
        v = 3;
        std::memcpy(b + 2, &v, 4);
        break;
    default:
        break;
    }
}

// A driver whose name answer fills the whole name field, unterminated.
void longNameDriver(ENTITY* e) {
    auto* b = reinterpret_cast<uint8_t*>(e);
    // No zero byte follows the forty letters, so a reader that relied on a terminator would run
    // past the answer.
    if (b[0] == 0 && b[1] == IDI_SYNC_REQ_NAME) std::memset(b + 2, 'N', 40);
}

// The hook is a plain function pointer without a context argument, so its record has to live at
// namespace scope. A test that counts calls must clear it first.
std::vector<IdiRequestFunc> g_removed;

// Stands in for the WAN miniport's IDI binding: records what the directory
// client tells it.
void recordRemoved(IdiRequestFunc request) {
    g_removed.push_back(request);
}

// Fields not passed in stay zero. The function is cast to the directory's own pointer type, and
// tests cast it back to void* to compare it.
OvadEntry entry(uint8_t type, uint8_t channels, uint16_t features, void (*fn)(ENTITY*)) {
    OvadEntry e{};
    e.type = type;
    e.channels = channels;
    e.features = features;
    e.request = reinterpret_cast<platform::OvadRequestFn>(fn);
    return e;
}

class OvadTest : public ServicesTest {};

} // namespace

TEST_F(OvadTest, ConnectFindsTheKAdapterAndRegistersItsCallback) {
    // The adapter goes in before the connection, so the walk of the list meets it. Clearing the
    // records afterwards leaves only what the connection itself traces.
    ASSERT_TRUE(ovad_->addEntry(entry(2, 2, 0x10, fakeController)));
    ASSERT_EQ(ovad_->entries().size(), 2u); // [KAdapter, one adapter]
    clearRecords();

    EXPECT_EQ(sys_OvadConnect(), 1);
    EXPECT_EQ(sys_Ovad.references, 1);
    EXPECT_NE(sys_Ovad.device, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(sys_Ovad.kadapterRequest),
              reinterpret_cast<void*>(Ovad::kadapterRequest()));
    // The type byte shows that the head was copied from the KAdapter entry and not from the
    // adapter listed with it.
    EXPECT_EQ(sys_Ovad.kadapterHead[0], OVAD_KADAPTER);
    EXPECT_NE(sys_Ovad.notifyHandle, 0u);
    EXPECT_EQ(ovad_->notificationRegistrations(), 1u);
    // One version request, one list request and one KAdapter request make up a whole connection.
    // Higher counts would mean that a step was repeated.
    EXPECT_EQ(ovad_->requestCount(OVAD_COMMON_DRIVER_VERSION), 1u);
    EXPECT_EQ(ovad_->requestCount(OVAD_GET_REQUEST), 1u);
    EXPECT_EQ(ovad_->kadapterRequestCount(KADAPTER_REGISTER_NOTIFY), 1u);
    EXPECT_TRUE(traced("sys_OvadConnect - References (1)", 1));
    // The valid adapter in the list is not complained about.
    EXPECT_FALSE(traced("Unsupported adapter type"));

    // Dropping the only reference must take the callback out of the directory and clear both
    // pointers, so that nothing is left pointing at a closed connection.
    sys_OvadDisconnect();
    EXPECT_EQ(sys_Ovad.references, 0);
    EXPECT_EQ(sys_Ovad.device, nullptr);
    EXPECT_EQ(sys_Ovad.kadapterRequest, nullptr);
    EXPECT_EQ(ovad_->notificationRegistrations(), 0u);
    EXPECT_EQ(ovad_->kadapterRequestCount(KADAPTER_DEREGISTER_NOTIFY), 1u);
}

TEST_F(OvadTest, SecondConnectSendsNothingToTheDirectory) {
    // Only the first connect talks to the directory. The second raises the count from 1 to 2, so
    // both request counts must still be 1, and it is traced in class 4 instead of class 1.
    ASSERT_EQ(sys_OvadConnect(), 1);
    EXPECT_EQ(sys_OvadConnect(), 1);
    EXPECT_EQ(sys_Ovad.references, 2);
    EXPECT_EQ(ovad_->requestCount(OVAD_COMMON_DRIVER_VERSION), 1u);
    EXPECT_EQ(ovad_->requestCount(OVAD_GET_REQUEST), 1u);
    EXPECT_TRUE(traced("sys_OvadConnect - References (2)", 4));
    // Two disconnects end the connection; a third one underflows.
    sys_OvadDisconnect();
    // The count went from 2 to 1, so the callback must stay registered for the remaining user. The
    // next disconnect reaches 0 and removes it.
    EXPECT_EQ(ovad_->notificationRegistrations(), 1u);
    sys_OvadDisconnect();
    EXPECT_EQ(ovad_->notificationRegistrations(), 0u);
    // The count is already 0 here. The call must be traced and leave it at 0, since a negative or
    // wrapped count would upset the next connect.
    sys_OvadDisconnect();
    EXPECT_TRUE(traced("sys_OvadDisconnect - References underflow", 3));
    EXPECT_EQ(sys_Ovad.references, 0);
}

TEST_F(OvadTest, VersionConflictLeavesTheClientDisconnected) {
    // The driver expects version 2, so 3 is a conflict. The list request count of 0 below shows
    // that the version is checked before the list is asked for.
    ovad_->setVersion(3);
    EXPECT_EQ(sys_OvadConnect(), 0);
    EXPECT_EQ(sys_Ovad.references, 0);
    EXPECT_EQ(sys_Ovad.device, nullptr);
    EXPECT_TRUE(traced("sys_OvadConnect: version conflict between OVAD (0x3) and driver (0x2)!", 3));
    EXPECT_EQ(ovad_->requestCount(OVAD_GET_REQUEST), 0u);
}

TEST_F(OvadTest, FailedListRequestDisconnects) {
    // The version request still succeeds, so the failure strikes halfway through connecting and
    // the reference count must be 0 afterwards. The status in the trace, 0xc0000001, is
    // STATUS_UNSUCCESSFUL.
    ovad_->failNext(OVAD_GET_REQUEST, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sys_OvadConnect(), 0);
    EXPECT_EQ(sys_Ovad.references, 0);
    EXPECT_TRUE(traced("sys_OVADIoCtrlReq: OVAD_GET_DESC - IoCallDriver() ==> 0xc0000001", 2));
    EXPECT_TRUE(traced("sys_OvadConnect: size of Descriptor Buffer!", 3));
}

TEST_F(OvadTest, ListOf200BytesIsWalkedAsTwelveEntries) {
    // Thirteen invalid adapter entries behind no KAdapter: every walked one
    // is complained about, and the directory reports only 200 bytes.
    ovad_->setKAdapterListed(false);
    // Separate lambdas give each entry a request function of its own, which is also the key by
    // which the directory removes entries.
    static void (*const fns[])(ENTITY*) = {[](ENTITY*) {}, [](ENTITY*) {}, [](ENTITY*) {}, [](ENTITY*) {},
                                           [](ENTITY*) {}, [](ENTITY*) {}, [](ENTITY*) {}, [](ENTITY*) {},
                                           [](ENTITY*) {}, [](ENTITY*) {}, [](ENTITY*) {}, [](ENTITY*) {},
                                           [](ENTITY*) {}};
    for (auto fn : fns)
        ASSERT_TRUE(ovad_->addEntry(entry(5, 0, 1, fn)));
    // Twelve entries of 16 bytes take 192 of the 200 bytes. The 8 bytes left are no whole entry,
    // so the thirteenth must not be read.
    ovad_->setListByteLimit(200);
    clearRecords();
    EXPECT_EQ(sys_OvadConnect(), 1);
    EXPECT_EQ(countTraced("sys_OvadConnect - Unsupported adapter type 5", 3), 12);
    // Without a KAdapter the connection still stands.
    EXPECT_TRUE(traced("sys_OvadConnect: KAdapter is missing!", 3));
    EXPECT_EQ(sys_Ovad.references, 1);
    KAdapterRequest r{};
    // The return value of the connect does not tell whether a KAdapter was found. Each KAdapter
    // request has to check for it and refuse, as this one does.
    EXPECT_EQ(sys_KAdapterRequest(&r), 0);
    EXPECT_TRUE(traced("sys_KAdapterRequest - KAdapter is missing!", 3));
}

TEST_F(OvadTest, MissingDirectoryLeavesNoReference) {
    // With the device gone, the lookup by name fails before any request can be sent. 0xc0000034 is
    // STATUS_OBJECT_NAME_NOT_FOUND.
    platform::uninstallOvad(machine());
    EXPECT_EQ(sys_OvadConnect(), 0);
    EXPECT_EQ(sys_Ovad.references, 0);
    EXPECT_TRUE(traced("sys_OvadConnect: IoGetDeviceObjectPointer(\\Device\\Wempt_OVAD) ==> 0xc0000034", 3));
    // Registrations need the connection.
    OvadDescriptor d{IDI_DRIVER, 0, 128, 0, fakeController};
    // The trace is the evidence here, because the test gets no result back from this call.
    vesk_os_add_adapter_descriptor(&d, 1);
    EXPECT_TRUE(traced("sys_OVADIoCtrlReq: OVAD_GET_DESC ==> not connected", 2));
}

TEST_F(OvadTest, KAdapterRequestRefusesAMissingRecord) {
    ASSERT_EQ(sys_OvadConnect(), 1);
    EXPECT_EQ(sys_KAdapterRequest(nullptr), 0);
    EXPECT_TRUE(traced("sys_KAdapterRequest - Request is missing!", 3));
    // The clock data of request 145, as the directory answers it.
    int block = 0;
    // The address of a local variable serves as the block pointer, so the test can tell that this
    // very pointer comes back.
    ovad_->setClockData(0x11223344, 0x55667788, 4096, &block);
    KAdapterRequest r{};
    r.raw[kKAdapterCode] = KADAPTER_CLOCK_DATA;
    EXPECT_EQ(sys_KAdapterRequest(&r), 1);
    // The code byte is overwritten in the answer. A caller that wants to send the same record
    // again has to set the code anew.
    EXPECT_EQ(r.raw[kKAdapterCode], KADAPTER_SERVED);
    uint32_t w0, w1, len;
    void* p;
    // The fields follow each other without padding: 2 + 4 = 6, 6 + 4 = 10, 10 + 4 = 14, then an
    // 8-byte pointer. They are not aligned, so they are copied out and not read through casts.
    std::memcpy(&w0, r.raw + 2, 4);
    std::memcpy(&w1, r.raw + 6, 4);
    std::memcpy(&len, r.raw + 10, 4);
    std::memcpy(&p, r.raw + 14, 8);
    EXPECT_EQ(w0, 0x11223344u);
    EXPECT_EQ(w1, 0x55667788u);
    EXPECT_EQ(len, 4096u);
    EXPECT_EQ(p, static_cast<void*>(&block));
}

TEST_F(OvadTest, CallbackThatIsNotAcceptedIsTraced) {
    // A refused callback does not fail the connection: connect still returns 1, and a handle of 0
    // records that nothing was registered. Disconnect relies on that 0 to skip the deregistration.
    ovad_->failNextKAdapter(KADAPTER_REGISTER_NOTIFY);
    EXPECT_EQ(sys_OvadConnect(), 1);
    EXPECT_EQ(sys_Ovad.notifyHandle, 0u);
    EXPECT_TRUE(traced("sys_OvadConnect: sys_OvadNotifyCallback isn't active!", 3));
    // Nothing to deregister at the end.
    sys_OvadDisconnect();
    EXPECT_EQ(ovad_->kadapterRequestCount(KADAPTER_DEREGISTER_NOTIFY), 0u);
}

TEST_F(OvadTest, OwnDescriptorIsRegisteredAndRemoved) {
    ASSERT_EQ(sys_OvadConnect(), 1);
    OvadDescriptor d{IDI_DRIVER, 0, 128, 0, fakeController};
    // The second argument chooses the direction: 1 registers the descriptor and 0 removes it. The
    // KAdapter keeps index 0, so the new entry is at index 1.
    vesk_os_add_adapter_descriptor(&d, 1);
    auto list = ovad_->entries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].type, IDI_DRIVER);
    EXPECT_EQ(list[1].features, 128);
    EXPECT_EQ(reinterpret_cast<void*>(list[1].request), reinterpret_cast<void*>(fakeController));
    // Only the text up to the bracket is compared, because the function address after it differs
    // from run to run.
    EXPECT_TRUE(traced("vesk_os_add_adapter_descriptor - add req=(", 1));
    EXPECT_TRUE(traced("type=0x80", 1));
    // Our own callback heard of it and asked the new driver's name.
    EXPECT_TRUE(traced("sys_OvadNotifyCallback - New IDI_DRIVER adapter FAKEDRV with request=", 4));

    vesk_os_add_adapter_descriptor(&d, 0);
    // Only the KAdapter is left, so the removal took out the driver's entry and nothing else.
    EXPECT_EQ(ovad_->entries().size(), 1u);
    EXPECT_TRUE(traced("vesk_os_add_adapter_descriptor - remove req=(", 1));
    EXPECT_TRUE(traced("sys_OvadNotifyCallback - Remove IDI_DRIVER adapter notified!", 4));
}

TEST_F(OvadTest, FailedRegistrationLeavesTheConnectionAlone) {
    ASSERT_EQ(sys_OvadConnect(), 1);
    // One registration is made to fail. The success trace must then be absent, the list must still
    // hold the KAdapter alone, and the reference must stay at 1.
    ovad_->failNext(OVAD_REG_DEV, STATUS_UNSUCCESSFUL);
    OvadDescriptor d{IDI_DRIVER, 0, 128, 0, fakeController};
    vesk_os_add_adapter_descriptor(&d, 1);
    EXPECT_TRUE(traced("sys_OVADIoCtrlReq: OVAD_REG_DESCRIPTOR - IoCallDriver() ==> 0xc0000001", 2));
    EXPECT_FALSE(traced("vesk_os_add_adapter_descriptor - add"));
    EXPECT_EQ(ovad_->entries().size(), 1u);
    EXPECT_EQ(sys_Ovad.references, 1);
    // Deregistering what the directory does not hold fails the same way.
    vesk_os_add_adapter_descriptor(&d, 0);
    EXPECT_TRUE(traced("sys_OVADIoCtrlReq: OVAD_DEREG_DESCRIPTOR - IoCallDriver() ==> 0xc0000034", 2));
    // A directory of another version is not written to.
    ovad_->setVersion(1);
    vesk_os_add_adapter_descriptor(&d, 1);
    EXPECT_TRUE(
        traced("vesk_os_add_adapter_descriptor: version conflict between OVAD (0x1) and driver (0x2)!", 3));
    // The version is asked again at registration, not only on connecting. The single request
    // counted is the one that was made to fail; the conflict stopped the second before it was
    // sent.
    EXPECT_EQ(ovad_->requestCount(OVAD_REG_DEV), 1u);
}

TEST_F(OvadTest, NotificationsByDescriptorType) {
    ASSERT_EQ(sys_OvadConnect(), 1);
    // The texts are beginnings or middles of messages, because addresses follow them. The class is
    // given only for the added message; the removal is checked by text alone.
    struct Case {
        OvadEntry e;
        const char* added;
        const char* removed;
        int addedClass;
    };
    const Case cases[] = {
        {entry(IDI_MADAPTER, 0, 0, fakeController), "sys_OvadNotifyCallback - New IDI_MADAPTER with request=",
         "sys_OvadNotifyCallback - Remove IDI_MADAPTER adapter with request=", 4},
        {entry(IDI_DRIVER, 0, 128, fakeController), "sys_OvadNotifyCallback - New IDI_DRIVER adapter FAKEDRV",
         "sys_OvadNotifyCallback - Remove IDI_DRIVER adapter notified!", 4},
        {entry(2, 2, 0x10, fakeController), "adding adapter FAKEDRV with request=",
         "sys_OvadNotifyCallback - removing IdiAdapter with request=", 4},
        {entry(7, 0, 0x10, fakeController), "sys_OvadNotifyCallback - Unsupported adapter type 7",
         "sys_OvadNotifyCallback - Unsupported adapter type 7", 3},
        {entry(254, 0, 0, fakeController), "sys_OvadNotifyCallback - New 254 adapter notified!",
         "sys_OvadNotifyCallback - Remove 254 adapter notified!", 4},
    };
    // The hook is set for all the cases, so that the ones that must not call it are tested too.
    sys_OvadSetAdapterRemoved(recordRemoved);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.added);
        clearRecords();
        // The record outlives each pass, so without this the management adapter's removal would be
        // counted again in the cases after it.
        g_removed.clear();
        ASSERT_TRUE(ovad_->addEntry(c.e));
        EXPECT_TRUE(traced(c.added, c.addedClass));
        // Entries are removed by request function, and all cases share the same one. Each entry
        // therefore has to go before the next is added.
        ASSERT_TRUE(ovad_->removeEntry(c.e.request));
        EXPECT_TRUE(traced(c.removed));
        // Only a management adapter's removal reaches the IDI binding.
        EXPECT_EQ(g_removed.size(), c.e.type == IDI_MADAPTER ? 1u : 0u);
    }
    // The hook is global to the driver, so it is taken back before it can record for another test.
    sys_OvadSetAdapterRemoved(nullptr);
    clearRecords();
    ASSERT_TRUE(ovad_->addEntry(entry(2, 2, 0x10, fakeController)));
    // Both numbers come from the answers of fakeController, so the callback put its questions to
    // the new adapter's own request function.
    EXPECT_TRUE(traced("serial_no=4711 logical_no=3"));
}

TEST_F(OvadTest, NotificationInputIsCheckedBeforeUse) {
    // The callback is called directly and without a connection. A missing descriptor and a
    // descriptor without a request function give the same trace, hence the count of 2.
    EXPECT_EQ(sys_OvadNotifyCallback(nullptr, nullptr, 0, nullptr), 0);
    OvadDescriptor noRequest{2, 2, 1, 0, nullptr};
    EXPECT_EQ(sys_OvadNotifyCallback(nullptr, &noRequest, 0, nullptr), 0);
    EXPECT_EQ(countTraced("sys_OvadNotifyCallback with empty descriptor or request ignored!", 3), 2);
    // A driver name that fills the answer field is shown within it.
    OvadDescriptor longName{IDI_DRIVER, 0, 128, 0, longNameDriver};
    EXPECT_EQ(sys_OvadNotifyCallback(nullptr, &longName, 0, nullptr), 0);
    // The letters must be followed at once by the next word of the message. A read beyond the name
    // field would put other bytes between them.
    EXPECT_TRUE(traced("New IDI_DRIVER adapter " + std::string(IDI_SYNC_NAME_MAX, 'N') + " with request="));
}
