// Apply as the drivers see it: the trace level set as debug masks of the WAN
// miniport's trace clients through the maintenance device, and changed call
// settings pushed to the running miniport with its private request.
#include "tazumel_fixture.h"

#include <filesystem>

namespace {

constexpr int kEditLogging = 1000, kEditNoAnswer = 1002, kCheckAnalog = 1004;

class DriverControlTest : public TazumelTest {
  protected:
    void SetUp() override {
        TazumelTest::SetUp();
        // A failed ASSERT in the base set-up only returns from that function, so without this
        // check the registry would be written on a half-built fixture.
        if (HasFatalFailure()) return;
        // The tests count on these values: a push is due only when the timeout moves away from 20
        // or the mask away from 0x10.
        vendorValues("Logging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0x10\n");
    }
};

TEST_F(DriverControlTest, LevelSetsTheMiniportMasksOnly) {
    // Clients are picked by how their names begin: Telbrix and TelbrixCapi get the new mask, while
    // Sarnel is there to show that others keep theirs.
    DbgHandle* wmp = traceClient("Telbrix", 0x83);
    DbgHandle* port = traceClient("Sarnel", 0x83);
    DbgHandle* wmp2 = traceClient("TelbrixCapi", 0x1);
    auto& page = open();
    page.type(kEditLogging, u"3");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(wmp->dbgMask, 0x0F3F1387u);
    EXPECT_EQ(wmp2->dbgMask, 0x0F3F1387u);
    EXPECT_EQ(port->dbgMask, 0x83u);
    EXPECT_EQ(vendorNumber("Logging"), 3);
    // The trace tool reads the same masks back.
    if (std::filesystem::exists(toolPath())) {
        serveMaintenance();
        auto wmpMask = runTool({"-d", std::to_string(wmp->id), "-m"});
        EXPECT_NE(wmpMask.output.find("active debug flags 0x0F3F1387"), std::string::npos) << wmpMask.output;
        auto portMask = runTool({"-d", std::to_string(port->id), "-m"});
        EXPECT_NE(portMask.output.find("active debug flags 0x00000083"), std::string::npos) << portMask.output;
        EXPECT_NE(runTool({"-l"}).output.find("Telbrix"), std::string::npos);
    } else if (std::getenv("CI")) {
        // A developer's build without the tool skips the read-back, but on a CI machine its
        // absence is a failure, so that the check cannot drop out unnoticed.
        ADD_FAILURE() << "the trace tool is not built: " << toolPath();
    }

    struct Case {
        const char16_t* level;
        uint32_t mask;
    } cases[] = {{u"1", 0x00040387}, {u"2", 0x00070387}, {u"4", 0x0F3F3B8F}};
    // These run after level 3 on the same open page. Going from 0x0F3F1387 down to 0x00040387
    // shows that a level replaces the whole mask and does not just add bits to it.
    for (const Case& c : cases) {
        page.type(kEditLogging, c.level);
        EXPECT_EQ(page.apply(), PSNRET_NOERROR);
        EXPECT_EQ(wmp->dbgMask, c.mask);
        EXPECT_EQ(port->dbgMask, 0x83u);
    }
    // The level alone pushes nothing to the miniport.
    EXPECT_TRUE(requests_.empty());
}

TEST_F(DriverControlTest, OnlyTheFirstTenListedDriversAreLookedAt) {
    std::vector<DbgHandle*> clients;
    // All twelve names would qualify, so only the position in the list can explain why clients 10
    // and 11 keep 0x83.
    for (int i = 0; i < 12; ++i) clients.push_back(traceClient("Telbrix" + std::to_string(i), 0x83));
    auto& page = open();
    page.type(kEditLogging, u"2");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(clients[size_t(i)]->dbgMask, i < 10 ? 0x00070387u : 0x83u) << i;
}

TEST_F(DriverControlTest, WithoutMaintenanceDeviceTheLevelIsStillSaved) {
    DbgHandle* wmp = traceClient("Telbrix", 0x83);
    // The client is created before the device goes, so its untouched mask can still be checked
    // after the apply.
    machine().qalvern()->uninstall();
    auto& page = open();
    page.type(kEditLogging, u"4");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 4);
    EXPECT_EQ(wmp->dbgMask, 0x83u);
}

TEST_F(DriverControlTest, ChangedSettingsArePushedToTheMiniport) {
    // Each case starts from timeout 20 and mask 0x10. A checked box matches 0x10 and clearing it
    // gives 0x1F, so u"20" with true changes nothing. Only changed values appear in `entries`, and
    // their order is checked too.
    struct Case {
        const char* name;
        const char16_t* timeout;
        bool analog;
        std::vector<std::pair<std::string, uint32_t>> entries;
    } cases[] = {
        {"timeout alone", u"45", true, {{"NoAnswerTimeout", 45}}},
        {"mask alone", u"20", false, {{"DisabledServicesMask", 0x1F}}},
        {"both, timeout first", u"33", false, {{"NoAnswerTimeout", 33}, {"DisabledServicesMask", 0x1F}}},
        {"nothing changed", u"20", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before open(): the previous case saved its own values, and after "both" a
        // typed 20 would count as a change from 33.
        vendorValues("Logging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0x10\n");
        requests_.clear();
        auto& page = open();
        page.type(kEditNoAnswer, c.timeout);
        page.setChecked(kCheckAnalog, c.analog);
        EXPECT_EQ(page.apply(), PSNRET_NOERROR);
        closeSheet();
        if (c.entries.empty()) {
            EXPECT_TRUE(requests_.empty());
            // Without a request there is no requests_[0] to look at.
            continue;
        }
        ASSERT_EQ(requests_.size(), 1u);
        const SeenRequest& r = requests_[0];
        // The request travels as a statistics query although it sets values; that it does so is
        // told only by requestType in the header.
        EXPECT_EQ(r.type, NdisRequestQueryStatistics);
        EXPECT_EQ(r.oid, OID_YALMO_PRIV);
        EXPECT_EQ(r.rights, NDIS_REQUESTOR_ADMIN);
        EXPECT_EQ(r.length, 24 + 64 * c.entries.size()); // 88 or 152 bytes
        // The header is copied out because a byte buffer gives no promise of the alignment the
        // structure needs.
        YalmoPrivHeader h;
        std::memcpy(&h, r.bytes.data(), sizeof h);
        EXPECT_EQ(h.oid, OID_YALMO_PRIV);
        EXPECT_EQ(h.requestType, YALMO_PRIV_SET_VALUES);
        EXPECT_EQ(h.reserved1, 0u);
        EXPECT_EQ(h.reserved2, 0u);
        EXPECT_EQ(h.signature, YALMO_PRIV_SIGNATURE);
        // Counts the entries without the 24 bytes of header: 64 for one entry, 128 for two.
        EXPECT_EQ(h.payloadLength, 64 * c.entries.size());
        EXPECT_EQ(entriesOf(r), c.entries);
    }
}

// The miniport's answer does not concern the user: the registry holds the
// values, which the miniport reads when it starts.
TEST_F(DriverControlTest, RefusingOrMissingMiniportLeavesTheApplyGood) {
    answer_ = NDIS_STATUS_ACCESS_DENIED;
    auto& page = open();
    page.type(kEditNoAnswer, u"50");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    // The refused request is not sent a second time.
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 50);
    closeSheet();

    // The second half has no device to send to at all, so not even an attempt is recorded, and the
    // value is still saved.
    platform::removeStatisticsDevice(mp_);
    requests_.clear();
    auto& again = open();
    again.type(kEditNoAnswer, u"55");
    EXPECT_EQ(again.apply(), PSNRET_NOERROR);
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 55);
    // Covers both halves: neither the refusal nor the missing device is reported to the user.
    EXPECT_TRUE(desk_->messageBoxes.empty());
}

TEST_F(DriverControlTest, OverlongInstanceIdOpensNothing) {
    // 507 characters do not make a device name; 506 would be tried.
    std::string id(507, 'A');
    loadRegistry("[0007]\nNetCfgInstanceID = sz:\"" + id + "\"\n", kClassKeyPath);
    auto& page = open();
    // 40 differs from the stored 20, so a push would be due; that none arrives is owed to the id
    // alone. Saving the value does not depend on it.
    page.type(kEditNoAnswer, u"40");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 40);
}

// The network configuration id is a registry value: one that holds a path
// reaches no device by it, not even the miniport's own.
TEST_F(DriverControlTest, InstanceIdThatIsAPathOpensNothing) {
    // Both end in the miniport's own id. GLOBALROOT leads to the root of the object namespace, so
    // an id simply joined to a device prefix could reach the real device by this detour. The
    // second form does it with forward slashes.
    const std::string ids[] = {
        std::string("GLOBALROOT\\Device\\") + kInstanceId,
        std::string("GLOBALROOT/Device/") + kInstanceId,
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        auto* key = machine().registry().openKey(std::string(kClassKeyPath) + "\\0007", false);
        ASSERT_NE(key, nullptr);
        // Set directly, the id is stored exactly as written, with no escaping of backslashes as in
        // registry text.
        platform::RegValue v;
        v.type = platform::RegType::Sz;
        v.text = id;
        machine().registry().setValue(key, "NetCfgInstanceID", v);
        requests_.clear();
        auto& page = open();
        page.type(kEditNoAnswer, u"40");
        EXPECT_EQ(page.apply(), PSNRET_NOERROR);
        EXPECT_TRUE(requests_.empty());
        EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 40);
        closeSheet();
        // Puts the timeout back so that 40 is a change again for the next id; otherwise nothing
        // would be pushed anyway and the empty list would prove nothing.
        vendorValues("NoAnswerTimeout = dword:20\n");
    }
}

// The maintenance device's driver list is outside input: every record is read
// within the answer and every name ends within its entry.
TEST(DriverListWalk, RecordsAreReadWithinTheAnswer) {
    void* lib = dlopen(TAZUMEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Must have the same layout as the entry type inside the library. dlsym() checks no types, so
    // a change there has to be repeated here by hand.
    struct Listed {
        char name[256];
        uint32_t driverId, mask;
    };
    using WalkFn = void (*)(const uint8_t*, size_t, Listed*, size_t, void (*)(Listed*));
    auto walk = reinterpret_cast<WalkFn>(dlsym(lib, "MaintWalkDriverList"));
    ASSERT_NE(walk, nullptr);
    // Appends one record: a 20-byte header, then `size` bytes of text, the total rounded up to a
    // multiple of 8. Size 13 takes 40 bytes, 12 takes 32 and 2 takes 24. The size is stored low
    // byte first, and only the low byte of the id is written. The terminator comes from the zero
    // fill, so `size` must exceed the text length for a name to be terminated.
    auto record = [](std::vector<uint8_t>& b, uint16_t id, const std::string& text, uint16_t size) {
        size_t at = b.size();
        b.resize(at + ((size + 27) & ~size_t(7)), 0);
        b[at + 8] = uint8_t(size);
        b[at + 9] = uint8_t(size >> 8);
        b[at + 10] = b[at + 11] = 0xFF;
        b[at + 12] = uint8_t(id);
        std::memcpy(b.data() + at + 20, text.data(), std::min<size_t>(text.size(), size));
    };
    {
        std::vector<uint8_t> b;
        record(b, 3, "Telbrix: 1.0", 13);
        record(b, 5, "Sarnel: 2.0", 12);
        // The list starts zeroed, so an empty name marks the first entry the walk did not fill.
        Listed list[10] = {};
        walk(b.data(), b.size(), list, 10, nullptr);
        EXPECT_STREQ(list[0].name, "Telbrix: 1.0");
        EXPECT_EQ(list[0].driverId, 3u);
        EXPECT_STREQ(list[1].name, "Sarnel: 2.0");
        EXPECT_EQ(list[1].driverId, 5u);
        EXPECT_EQ(list[2].name[0], 0);
    }
    {
        // A name without a terminator within 256 characters ends the walk.
        std::vector<uint8_t> b;
        record(b, 3, "A", 2);
        // The entry must stay empty and not hold a cut name, and the valid record behind it is not
        // reached.
        record(b, 4, std::string(300, 'x'), 300);
        record(b, 5, "B", 2);
        Listed list[10] = {};
        walk(b.data(), b.size(), list, 10, nullptr);
        EXPECT_STREQ(list[0].name, "A");
        EXPECT_EQ(list[1].name[0], 0);
    }
    {
        // A record whose data reach beyond the answer ends it; so does an old-form one.
        std::vector<uint8_t> b;
        // Both records take 24 bytes, so b.size() - 24 is the start of the second one. Only 4
        // bytes follow its header, far fewer than the 200 it will claim.
        record(b, 3, "A", 2);
        record(b, 4, "B", 2);
        b[b.size() - 24 + 8] = 200; // the second record claims 200 bytes
        Listed list[10] = {};
        walk(b.data(), b.size(), list, 10, nullptr);
        EXPECT_STREQ(list[0].name, "A");
        EXPECT_EQ(list[1].name[0], 0);
        // The size is made valid again, so that the cleared byte at offset 10, 0xFF in the records
        // accepted here, is the only thing that can end the walk.
        b[b.size() - 24 + 8] = 2;
        b[b.size() - 24 + 10] = 0;
        Listed list2[10] = {};
        walk(b.data(), b.size(), list2, 10, nullptr);
        EXPECT_EQ(list2[1].name[0], 0);
    }
    {
        // No free entry left ends it.
        std::vector<uint8_t> b;
        // All three records are valid; the third is left out only because the array has two
        // entries, and writing it would run past the end.
        for (int i = 0; i < 3; ++i) record(b, uint16_t(i + 1), "D" + std::to_string(i), 3);
        Listed list[2] = {};
        walk(b.data(), b.size(), list, 2, nullptr);
        EXPECT_STREQ(list[0].name, "D0");
        EXPECT_STREQ(list[1].name, "D1");
    }
    {
        // The last record's padding reaches past a short answer: the walk ends there.
        std::vector<uint8_t> b;
        record(b, 3, "Telbrix: 1.0", 13);
        // 20 + 13 = 33 keeps all the data and cuts the 7 bytes of padding, so the record itself
        // still counts. The next one would start at 40, and a remainder computed as 33 - 40 in
        // size_t would wrap to a huge length.
        b.resize(33);
        Listed list[10] = {};
        walk(b.data(), b.size(), list, 10, nullptr);
        EXPECT_STREQ(list[0].name, "Telbrix: 1.0");
        EXPECT_EQ(list[1].name[0], 0);
    }
    // `walk` points into the library, so this has to follow the last call.
    dlclose(lib);
}

} // namespace
