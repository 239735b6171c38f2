// The private configuration OID as its senders use it: a user-mode program
// opens the miniport's device and sends the request through the statistics
// device control; the layer below sees the configuration requests.
#include "oid_fixture.h"

namespace {

class PrivOidTest : public OidTest {
  protected:
    void SetUp() override {
        OidTest::SetUp();
        if (HasFatalFailure()) return;
        watchConfig();
    }

    // Sends the request as the property page does: the first 25 bytes as
    // input, the whole request as output, one buffer.
    NDIS_STATUS send(std::vector<uint8_t> request, bool administrator = true, uint32_t* error = nullptr) {
        return sendInPlace(request, administrator, error);
    }
    // The same with the caller's own buffer, which the caller may go on changing.
    NDIS_STATUS sendInPlace(std::vector<uint8_t>& request, bool administrator = true,
                            uint32_t* error = nullptr) {
        uint32_t openError = 0;
        platform::UserDevice* dev =
            platform::userOpenDevice(std::string("\\\\.\\") + kInstanceId, administrator, &openError);
        EXPECT_NE(dev, nullptr) << openError;
        if (!dev) return NDIS_STATUS_FAILURE;
        uint32_t returned = 99;
        NDIS_STATUS status = 0;
        uint32_t inLength = request.size() < 25 ? uint32_t(request.size()) : 25;
        uint32_t e =
            platform::userDeviceIoControl(dev, IOCTL_NDIS_QUERY_GLOBAL_STATS, request.data(), inLength,
                                          request.data(), uint32_t(request.size()), &returned, &status);
        EXPECT_EQ(returned, 0u); // nothing is written back
        if (error) *error = e;
        platform::userCloseDevice(dev);
        return status;
    }
};

TEST_F(PrivOidTest, PropertyPagePushesBothValues) {
    adapter_->DisabledServicesMask = 0;
    tapiUpdateServices(adapter_);
    uint32_t error = 1;
    EXPECT_EQ(send(privValues({{"NoAnswerTimeout", 45}, {"DisabledServicesMask", 0x10}}), true, &error),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(error, 0u);
    // The service mask belongs to this layer; the time-out goes down for line 0.
    EXPECT_EQ(adapter_->DisabledServicesMask, 0x10u);
    EXPECT_EQ(adapter_->serviceMask, 0x7FF6Eu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, uint32_t(CONFIG_SET_VALUE));
    EXPECT_EQ(seen[0].name, "NoAnswerTimeout");
    EXPECT_EQ(seen[0].value, 45u);
    EXPECT_EQ(seen[0].line, lineId(0));
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: NoAnswerTimeout = 0x2d"));
    // Listening is not restarted by a named value.
    EXPECT_TRUE(lower().callsOf(Entry::Listen).empty());
}

TEST_F(PrivOidTest, ValueNoLayerTookIsNotReportedAsApplied) {
    resultByName["NoSuchValue"] = LAYER_BAD_PARAM;
    uint32_t error = 0;
    EXPECT_EQ(send(privValues({{"NoAnswerTimeout", 30}, {"NoSuchValue", 1}}), true, &error),
              NDIS_STATUS_FAILURE);
    EXPECT_NE(error, 0u);
    // The entry that was taken stays applied.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "NoAnswerTimeout");
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: NoSuchValue not applied (3)"));
}

TEST_F(PrivOidTest, CallerWithoutAdministrativeRightsIsRefused) {
    uint32_t mask = adapter_->DisabledServicesMask;
    uint32_t error = 0;
    EXPECT_EQ(send(privValues({{"DisabledServicesMask", 0x40}, {"NoAnswerTimeout", 20}}), false, &error),
              NDIS_STATUS_ACCESS_DENIED);
    EXPECT_EQ(error, 5u);
    EXPECT_EQ(adapter_->DisabledServicesMask, mask);
    EXPECT_TRUE(seen.empty());
    // Also a reset request goes nowhere.
    EXPECT_EQ(send(privRecords({privRecord(0, "X", 1, number(1))}), false), NDIS_STATUS_ACCESS_DENIED);
    EXPECT_TRUE(seen.empty());
}

// The service mask is a number: a record that names it with a text or a byte
// string leaves it as it is; one of the two number types sets it.
TEST_F(PrivOidTest, ServiceMaskRecordTakesOnlyANumber) {
    openWithSaps();
    size_t listens = lower().callsOf(Entry::Listen).size();
    const std::vector<std::vector<uint8_t>> records = {
        privRecord(0, "DisabledServicesMask", 2, {'1', '6', 0}),
        privRecord(0, "DisabledServicesMask", 3, {0x10, 0, 0, 0}),
    };
    for (const auto& r : records) {
        EXPECT_EQ(send(privRecords({r})), NDIS_STATUS_FAILURE);
        EXPECT_EQ(adapter_->DisabledServicesMask, 0u);
        EXPECT_EQ(adapter_->serviceMask, 0x7FFFFu);
    }
    EXPECT_EQ(lower().callsOf(Entry::Listen).size(), listens);
    EXPECT_TRUE(trace().contains("Adapter 3 ==> CONFIG_RECONFIGURE_VALUE: illegal type for DisabledServicesMask"));
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: DisabledServicesMask not applied (3)"));
    EXPECT_EQ(send(privRecords({privRecord(0, "DisabledServicesMask", 4, number(0x10))})), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->DisabledServicesMask, 0x10u);
    EXPECT_EQ(adapter_->serviceMask, 0x7FF6Eu);
}

TEST_F(PrivOidTest, ResetAndRestartRecords) {
    resultByName["BChannelProtocol"] = CONFIG_NEEDS_RESET;
    resultByName["CardType"] = CONFIG_NEEDS_RESTART;
    EXPECT_EQ(send(privRecords({privRecord(0, "BChannelProtocol", 1, number(7)),
                                privRecord(0, "CardType", 2, {'a', 'b', 0})})),
              NDIS_STATUS_NOT_ACCEPTED);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, uint32_t(CONFIG_RECONFIGURE_VALUE));
    EXPECT_EQ(seen[0].name, "BChannelProtocol");
    EXPECT_EQ(seen[0].length, 4u);
    EXPECT_EQ(seen[0].number, 7u);
    EXPECT_EQ(seen[1].name, "CardType");
    EXPECT_EQ(seen[1].value, 2u);
    EXPECT_EQ(seen[1].bytes, (std::vector<uint8_t>{'a', 'b', 0}));
    EXPECT_EQ(seen[2].type, uint32_t(CONFIG_RESET_INSTANCE));
    EXPECT_EQ(seen[2].number, CONFIG_RESET_KIND_RESET);
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: reset counter = 1"));
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: restart counter = 1"));
}

// The request's buffer is the calling program's: another thread of it may
// rewrite the buffer while the records go down. Each layer still gets the
// name and the value that were checked, and never the program's memory.
TEST_F(PrivOidTest, RecordValuesGoDownAsCheckedWhateverTheCallerWritesMeanwhile) {
    const auto first = privRecord(0, "OAD", 2, {'1', '2', '3', 0});
    const auto second = privRecord(0, "Blob", 3, {0xA1, 0xA2, 0xA3});
    auto req = privRecords({first, second});
    const uint8_t* begin = req.data();
    const uint8_t* end = req.data() + req.size();
    auto watch = lower().onConfig;
    bool outside = true;
    size_t at = sizeof(YalmoPrivHeader);
    lower().onConfig = [&](LineID id, ConfigRequest* r) -> std::optional<uint32_t> {
        if (r->type == CONFIG_RECONFIGURE_VALUE) {
            auto* v = configAs<ConfigValueRequest>(r);
            for (const void* q : {static_cast<const void*>(v->name), v->data.pointer}) {
                auto* b = static_cast<const uint8_t*>(q);
                if (b >= begin && b < end) outside = false;
            }
            // The program's other thread rewrites the record going down,
            // its terminators too.
            const size_t n = at == sizeof(YalmoPrivHeader) ? first.size() : second.size();
            std::memset(req.data() + at, 'X', n);
            at += n;
        }
        return watch(id, r);
    };
    EXPECT_EQ(sendInPlace(req), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(outside);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "OAD");
    EXPECT_EQ(seen[0].length, 4u);
    EXPECT_EQ(seen[0].bytes, (std::vector<uint8_t>{'1', '2', '3', 0}));
    EXPECT_EQ(seen[1].name, "Blob");
    EXPECT_EQ(seen[1].bytes, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
}

// The copy of a text or byte value is the miniport's own memory: when there
// is none the record is refused with nothing passed down, and nothing is
// kept once the request is done.
TEST_F(PrivOidTest, RecordValueWithoutMemoryForItsCopyIsRefused) {
    const size_t blocks = machine().poolBlocks();
    machine().failPoolAllocation(0);
    EXPECT_EQ(send(privRecords({privRecord(0, "OAD", 2, {'1', 0})})), NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: no memory for Param OAD (2 bytes)")) << trace().dump();
    EXPECT_EQ(send(privRecords({privRecord(0, "OAD", 2, {'1', 0}), privRecord(0, "B", 3, {7})})),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(machine().poolBlocks(), blocks);
}

// A record a layer refuses is not reported as applied; the records around
// it still go down and the reset asked for is still made.
TEST_F(PrivOidTest, RecordALayerRefusedIsNotReportedAsApplied) {
    resultByName["BChannelProtocol"] = CONFIG_NEEDS_RESET;
    resultByName["NoSuchValue"] = LAYER_BAD_PARAM;
    resultByName["CardType"] = CONFIG_NEEDS_RESTART;
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> records;
        NDIS_STATUS status;
        size_t resets;
    } cases[] = {
        {"refused between others",
         {privRecord(0, "BChannelProtocol", 1, number(7)), privRecord(0, "NoSuchValue", 1, number(1)),
          privRecord(0, "Other", 1, number(2))},
         NDIS_STATUS_FAILURE, 1},
        {"refused and a restart",
         {privRecord(0, "NoSuchValue", 1, number(1)), privRecord(0, "CardType", 1, number(2))},
         NDIS_STATUS_FAILURE, 0},
        {"all taken", {privRecord(0, "BChannelProtocol", 1, number(7)), privRecord(0, "Other", 1, number(2))},
         NDIS_STATUS_SUCCESS, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        EXPECT_EQ(send(privRecords(c.records)), c.status);
        EXPECT_EQ(seenOf(CONFIG_RECONFIGURE_VALUE), c.records.size());
        EXPECT_EQ(seenOf(CONFIG_RESET_INSTANCE), c.resets);
    }
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: NoSuchValue not applied (3)"));
}

TEST_F(PrivOidTest, TwoResetsGiveOneResetRequest) {
    resultByName["A"] = CONFIG_NEEDS_RESET;
    resultByName["B"] = CONFIG_NEEDS_RESET;
    EXPECT_EQ(send(privRecords({privRecord(0, "A", 4, number(1)), privRecord(0, "B", 3, {1, 2, 3})})),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seenOf(CONFIG_RESET_INSTANCE), 1u);
    EXPECT_EQ(seenOf(CONFIG_RECONFIGURE_VALUE), 2u);
}

// The values that wait for the reset are not in effect when the reset
// fails: the sender is told to restart the adapter, as for a restart value.
TEST_F(PrivOidTest, AFailedResetAsksForARestart) {
    resultByName["BChannelProtocol"] = CONFIG_NEEDS_RESET;
    auto watch = lower().onConfig;
    lower().onConfig = [&](LineID id, ConfigRequest* r) -> std::optional<uint32_t> {
        auto result = watch(id, r);
        if (r->type == CONFIG_RESET_INSTANCE) return CONFIG_NEEDS_RESTART;
        return result;
    };
    EXPECT_EQ(send(privRecords({privRecord(0, "BChannelProtocol", 1, number(7))})), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(seenOf(CONFIG_RESET_INSTANCE), 1u);
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: adapter reset failed (11)")) << trace().dump();
    EXPECT_TRUE(trace().contains("OID_YALMO_PRIV: restart counter = 1"));
}

TEST_F(PrivOidTest, VerifyDownloadSize) {
    auto req = privHeader(YALMO_PRIV_VERIFY_DOWNLOAD, 1);
    req.push_back(0xB7);
    EXPECT_EQ(send(req), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, uint32_t(CONFIG_VERIFY_DOWNLOAD_SIZE));
    EXPECT_EQ(seen[0].number, 0xB7u);
}

// Requests refused or shaped oddly: status, configuration requests seen below.
struct Case {
    const char* what;
    std::vector<uint8_t> request;
    NDIS_STATUS status;
    size_t seenBelow;
    const char* traceText;
};

std::vector<uint8_t> truncatedTo(std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
}

std::vector<Case> cases() {
    std::vector<Case> c;
    // A 24-byte request is too short whatever its signature says.
    c.push_back({"24 bytes", privHeader(YALMO_PRIV_SET_VALUES, 0, 0x12345678), NDIS_STATUS_INVALID_LENGTH, 0,
                 "OID_YALMO_PRIV: reqLen too small(24 < 25)"});
    c.push_back(
        {"bad signature", privValues({{"NoAnswerTimeout", 1}}), NDIS_STATUS_NOT_SUPPORTED, 0, nullptr});
    put32(c.back().request, 16, 0x12345678);
    c.back().traceText = "OID_YALMO_PRIV: invalid Signature(0x12345678)";
    c.push_back({"truncated", truncatedTo(privValues({{"NoAnswerTimeout", 1}}), 60),
                 NDIS_STATUS_INVALID_LENGTH, 0, "OID_YALMO_PRIV: request packet truncated(60 < 88)"});
    {
        // n = 100: one entry, the remaining 36 bytes are ignored.
        auto b = privValues({{"NoAnswerTimeout", 9}});
        b.resize(24 + 100, 0xEE);
        put32(b, 20, 100);
        c.push_back({"n = 100", b, NDIS_STATUS_SUCCESS, 1, nullptr});
    }
    {
        auto b = privValues({{"NoAnswerTimeout", 9}});
        std::memset(b.data() + 24, 'A', YALMO_PRIV_NAME_SIZE); // no terminator in the name field
        c.push_back({"unterminated name", b, NDIS_STATUS_INVALID_DATA, 0, nullptr});
    }
    {
        auto b = privHeader(YALMO_PRIV_LINE_PARAMS, 24);
        b.resize(48, 0);
        c.push_back({"records, n = 24", b, NDIS_STATUS_SUCCESS, 0, nullptr});
    }
    c.push_back({"line beyond the controllers",
                 privRecords({privRecord(0, "A", 1, number(1)), privRecord(1, "B", 1, number(2))}),
                 NDIS_STATUS_INVALID_DATA, 1, "OID_YALMO_PRIV: invalid line 1"});
    c.push_back({"value type 5", privRecords({privRecord(0, "A", 5, number(1))}), NDIS_STATUS_INVALID_DATA, 0,
                 "OID_YALMO_PRIV: illegal paramter type 5"});
    c.push_back({"record length 0", privRecords({privRecord(0, "A", 1, number(1), 0)}),
                 NDIS_STATUS_INVALID_DATA, 0, "OID_YALMO_PRIV: invalid length info for Param A"});
    c.push_back({"record shorter than its header", privRecords({privRecord(0, "A", 2, {'x', 0}, 40)}),
                 NDIS_STATUS_INVALID_DATA, 0, nullptr});
    c.push_back({"number record without its number", privRecords({privRecord(0, "A", 1, number(1), 72)}),
                 NDIS_STATUS_INVALID_DATA, 0, nullptr});
    c.push_back({"record longer than what remains", privRecords({privRecord(0, "A", 3, {1, 2, 3, 4}, 200)}),
                 NDIS_STATUS_INVALID_DATA, 0, nullptr});
    {
        auto b = privRecords({privRecord(0, "A", 1, number(1))});
        std::memset(b.data() + 24 + 8, 'N', YALMO_PRIV_NAME_SIZE);
        c.push_back({"record name unterminated", b, NDIS_STATUS_INVALID_DATA, 0, nullptr});
    }
    c.push_back({"text without terminator", privRecords({privRecord(0, "A", 2, {'a', 'b', 'c'})}),
                 NDIS_STATUS_INVALID_DATA, 0, nullptr});
    c.push_back({"last record cut short", privRecords({privRecord(0, "A", 1, number(1)), {1, 2, 3}}),
                 NDIS_STATUS_INVALID_DATA, 1, nullptr});
    {
        auto b = privHeader(7, 1);
        b.push_back(0);
        c.push_back(
            {"unsupported type", b, NDIS_STATUS_NOT_SUPPORTED, 0, "OID_YALMO_PRIV: unsupported request 0x7"});
    }
    return c;
}

TEST_F(PrivOidTest, ChecksAndRefusals) {
    for (auto& c : cases()) {
        SCOPED_TRACE(c.what);
        seen.clear();
        trace().lines.clear();
        // The request lives in a block of exactly its size, so a read past it is caught.
        EXPECT_EQ(send(c.request), c.status);
        EXPECT_EQ(seen.size(), c.seenBelow);
        if (c.traceText) {
            EXPECT_TRUE(trace().contains(c.traceText)) << trace().dump();
        }
    }
}

TEST_F(PrivOidTest, AResetAtDispatchLevelIsReportedWhereItWaits) {
    // The reset a record asks for waits for a work item below; at dispatch
    // level the platform reports that wait.
    resultByName["BChannelProtocol"] = CONFIG_NEEDS_RESET;
    auto req = privRecords({privRecord(0, "BChannelProtocol", 1, number(7))});
    uint32_t written = 0, needed = 0;
    platform::miniportQuery(mp_, nullptr, OID_YALMO_PRIV, req.data(), uint32_t(req.size()), &written, &needed,
                            DISPATCH_LEVEL);
    EXPECT_EQ(seenOf(CONFIG_RESET_INSTANCE), 1u);
    auto reports = platform::verifierTake();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("KeWaitForSingleObject called at level 2"), std::string::npos) << reports[0];
}

TEST_F(PrivOidTest, KernelRequestAndMissingDevice) {
    // A kernel-mode query (a protocol) is trusted.
    auto req = privValues({{"NoAnswerTimeout", 11}});
    uint32_t written = 7, needed = 7;
    EXPECT_EQ(platform::miniportQuery(mp_, nullptr, OID_YALMO_PRIV, req.data(), uint32_t(req.size()),
                                      &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(seen.size(), 1u);
    uint32_t error = 0;
    EXPECT_EQ(platform::userOpenDevice("\\\\.\\{no-such-adapter}", true, &error), nullptr);
    EXPECT_EQ(error, 2u);
}

} // namespace
