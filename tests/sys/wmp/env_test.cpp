// Registry environment tables read and written through a configuration
// handle of a miniport adapter, over a registry fixture.
#include "tests/sys/sys_fixture.h"

#include "sys/wmp/env.h"

#include <string>

namespace {

// The registry text is loaded under this path, the adapter is created on it, and later tests
// reopen it to set or inspect values, so all of them must use the same string.
const char* kAdapterKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0000";

// Names outside brackets land on the adapter key itself; bracketed sections are sub-keys below it.
// Label exists at both levels with different texts, so a lookup that drops the sub-key part gives
// a visibly wrong answer. Tests also rely on what is absent: adding InstanceId, Missing, Nothing,
// Fresh, NoSuchKey, NoKey or Absent would change their outcome.
const char* kFixture = R"(
BusType = dword:5
Characteristics = dword:0x84
Label = sz:"top level"
HexText = sz:"1a"
BadHex = sz:"zz"
Blob = hex:01,02,03,04,05
[VendorSpecific]
Label = sz:"Office ISDN"
Logging = dword:3
InstanceNo = dword:7
InstanceName = sz:"ISDN-1"
TenChars = sz:"0123456789"
Numbers = multi_sz:"one","two","three"
Key = hex:aa,bb
[VendorSpecific\Line0]
Msn = sz:"4711"
)";

} // namespace

class EnvTest : public SysTest {
  protected:
    // The order matters: the key must be filled before the adapter is created on it, and the
    // configuration handle is opened from that adapter. Records are cleared last, so that a test
    // matches traces from its own calls and not from this setup.
    void SetUp() override {
        SysTest::SetUp();
        std::string err;
        ASSERT_TRUE(machine().registry().loadText(kFixture, kAdapterKey, &err)) << err;
        adapter_ = machine().createMiniportAdapter(kAdapterKey, nullptr);
        // Starts as a failure, so an open that never sets the status cannot pass the assertion
        // below.
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        NdisOpenConfiguration(&st, &config_, adapter_);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        clearRecords();
    }
    // GoogleTest runs this even after a fatal assertion in SetUp, when the handle may still be
    // null. The handle is closed before the base class tears down, because it was opened on an
    // adapter that came from machine().
    void TearDown() override {
        if (config_) NdisCloseConfiguration(config_);
        SysTest::TearDown();
    }
    platform::MiniportAdapter* adapter_ = nullptr;
    NDIS_HANDLE config_ = nullptr;
};

TEST_F(EnvTest, FrameTableWithVendorSpecificRows) {
    char label[128] = {};
    uint32_t logging = 1, busType = 0, characteristics = 0, instanceNo = 0;
    char instanceName[64] = {};
    // The path before the last backslash selects the sub-key and the rest names the value.
    // InstanceNo and InstanceId share one destination, so the later row would overwrite the
    // earlier one if it were found.
    EnvEntry table[] = {
        {"VendorSpecific\\Label", ENV_TYPE_STRING, 0, label, sizeof label, 0},
        {"VendorSpecific\\Logging", ENV_TYPE_ULONG, 0, &logging, 4, 0},
        {"BusType", ENV_TYPE_ULONG, 0, &busType, 4, 0},
        {"Characteristics", ENV_TYPE_ULONG, 0, &characteristics, 4, 0},
        {"VendorSpecific\\InstanceNo", ENV_TYPE_ULONG, 0, &instanceNo, 4, 0},
        {"VendorSpecific\\InstanceName", ENV_TYPE_STRING, 0, instanceName, sizeof instanceName, 0},
        {"VendorSpecific\\InstanceId", ENV_TYPE_ULONG, 0, &instanceNo, 4, 0},
        {nullptr, 0, 0, nullptr, 0, 0},
    };
    const int expect[] = {0, 0, 0, 0, 0, 0, -1};
    // The row with the null name ends the table and has no counterpart in expect.
    for (int i = 0; table[i].name; ++i) {
        SCOPED_TRACE(table[i].name);
        // The row itself is passed, not a copy, because the call stores the length in it and the
        // checks below read that back.
        EXPECT_EQ(sys_ParseEnv(config_, &table[i]), expect[i]);
    }
    EXPECT_STREQ(label, "Office ISDN"); // the sub-key's value, not the top-level one
    // The length counts characters without the terminating NUL: "Office ISDN" is 6 + 1 + 4 = 11.
    EXPECT_EQ(table[0].length, 11u);
    EXPECT_EQ(logging, 3u);
    EXPECT_EQ(busType, 5u);
    EXPECT_EQ(characteristics, 0x84u);
    EXPECT_EQ(instanceNo, 7u); // InstanceId is absent: InstanceNo stays
    EXPECT_STREQ(instanceName, "ISDN-1");
    EXPECT_EQ(table[5].length, 6u);
    // The trace names the bare value, without the VendorSpecific part of the path.
    EXPECT_TRUE(traced("sys_ParseEnv - read of (ULONG) 'InstanceId' failed", 25));
}

// With two backslashes, Line0 is opened below VendorSpecific and Msn is read there.
TEST_F(EnvTest, DeeperPathsNest) {
    char msn[8] = {};
    EnvEntry e{"VendorSpecific\\Line0\\Msn", ENV_TYPE_STRING, 0, msn, sizeof msn, 0};
    EXPECT_EQ(sys_ParseEnv(config_, &e), 0);
    EXPECT_STREQ(msn, "4711");
    EXPECT_EQ(e.length, 4u);
}

// The failure is reported against the sub-key, before the value name plays a part, and the
// destination keeps its 42.
TEST_F(EnvTest, MissingSubKeyIsRefused) {
    uint32_t v = 42;
    EnvEntry e{"NoSuchKey\\Value", ENV_TYPE_ULONG, 0, &v, 4, 0};
    EXPECT_EQ(sys_ParseEnv(config_, &e), -1);
    EXPECT_EQ(v, 42u);
    EXPECT_TRUE(traced("sys_ParseEnv - Open of SubKey 'NoSuchKey' failed", 2));
}

struct ParseCase {
    const char* name;
    EnvEntry entry;
    int result;
    // Expected EnvEntry length after the call, checked for failures too. A text or byte buffer
    // that is too small still reports the size needed, such as 10 for TenChars into 5 bytes, while
    // a value of an unsuitable kind leaves 0.
    uint32_t length;
    const char* text; // expected trace, or nullptr
    // Compared together with text; ignored when text is null.
    int traceClass;
};

TEST_F(EnvTest, ValueRulesByType) {
    uint32_t num = 0xAAAAAAAA;
    char s0[1] = {'#'}, s5[5], s10[10], s11[11], s32[32];
    uint8_t b2[2], b8[8];
    // The text rows pin down an uneven boundary. TenChars needs 11 bytes with its NUL, yet a size
    // of 10 is accepted and the text is cut; 5 is refused, and 0 is refused with a trace of its
    // own that gives the needed size. Numbers accept the text "1a" but neither "zz" nor the five
    // bytes of Blob.
    const ParseCase cases[] = {
        {"number of wrong size",
         {"BusType", ENV_TYPE_ULONG, 0, &num, 2, 0},
         -1,
         0,
         "sys_ParseEnv - maxLength 2 != sizeof(ULONG)",
         2},
        {"number missing",
         {"Nothing", ENV_TYPE_ULONG, 0, &num, 4, 0},
         -1,
         4,
         "sys_ParseEnv - read of (ULONG) 'Nothing' failed",
         25},
        {"number from hexadecimal text", {"HexText", ENV_TYPE_ULONG, 0, &num, 4, 0}, 0, 4, nullptr, 0},
        {"number from bad text",
         {"BadHex", ENV_TYPE_ULONG, 0, &num, 4, 0},
         -1,
         4,
         "sys_ParseEnv - read of (ULONG) 'BadHex' failed",
         25},
        {"number from bytes",
         {"Blob", ENV_TYPE_ULONG, 0, &num, 4, 0},
         -1,
         4,
         "sys_ParseEnv - read of (ULONG) 'Blob' failed",
         25},
        {"text size 0 asks for the size",
         {"VendorSpecific\\TenChars", ENV_TYPE_STRING, 0, s0, 0, 0},
         -1,
         10,
         "sys_ParseEnv - Needed Buffersize is 10 Bytes",
         1},
        {"text too small",
         {"VendorSpecific\\TenChars", ENV_TYPE_STRING, 0, s5, 5, 0},
         -1,
         10,
         "sys_ParseEnv - Buffersize 5 < Needed Buffersize 10",
         2},
        {"ten characters into ten bytes",
         {"VendorSpecific\\TenChars", ENV_TYPE_STRING, 0, s10, 10, 0},
         0,
         10,
         nullptr,
         0},
        {"ten characters into eleven bytes",
         {"VendorSpecific\\TenChars", ENV_TYPE_STRING, 0, s11, 11, 0},
         0,
         10,
         nullptr,
         0},
        {"text from bytes",
         {"Blob", ENV_TYPE_STRING, 0, s32, 32, 0},
         -1,
         0,
         "sys_ParseEnv - read of (STRING) 'Blob' failed",
         25},
        {"bytes", {"Blob", ENV_TYPE_BINARY, 0, b8, 8, 0}, 0, 5, nullptr, 0},
        {"bytes too small",
         {"Blob", ENV_TYPE_BINARY, 0, b2, 2, 0},
         -1,
         5,
         "sys_ParseEnv - buffer too small: need 5, have 2",
         3},
        {"bytes from text",
         {"Label", ENV_TYPE_BINARY, 0, b8, 8, 0},
         -1,
         0,
         "sys_ParseEnv - read of (Binary) 'Label' failed",
         25},
        {"unsupported type",
         {"BusType", 3, 0, &num, 4, 0},
         -1,
         0,
         "sys_ParseEnv - unsupported regType 0x3 !!",
         3},
        {"NULL destination",
         {"BusType", ENV_TYPE_ULONG, 0, nullptr, 4, 0},
         -1,
         0,
         "sys_ParseEnv - invalid regKey or addr ptr !!",
         2},
        {"NULL name",
         {nullptr, ENV_TYPE_ULONG, 0, &num, 4, 0},
         -1,
         0,
         "sys_ParseEnv - invalid regKey or addr ptr !!",
         2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows expect the same trace, such as the two NULL rows, so a record left from an
        // earlier row could hide a missing one.
        clearRecords();
        // The table is const and the call writes the length, so each row works on a copy. The copy
        // still points at the shared buffers, which is why their contents can be checked after the
        // loop.
        EnvEntry e = c.entry;
        EXPECT_EQ(sys_ParseEnv(config_, &e), c.result);
        EXPECT_EQ(e.length, c.length);
        if (c.text) {
            EXPECT_TRUE(traced(c.text, c.traceClass));
        }
    }
    // Ten bytes hold nine characters and the NUL, so the final '9' is lost although the call
    // succeeded and reported 10.
    EXPECT_STREQ(s10, "012345678");
    EXPECT_STREQ(s11, "0123456789");
    // The later row that reads Label as bytes uses this buffer as well, so this also shows that
    // the refused read did not disturb it.
    EXPECT_EQ(std::vector<uint8_t>(b8, b8 + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // A size of 0 must not store even a terminator.
    EXPECT_EQ(s0[0], '#');
}

// Callers can preset a default and ignore the result: a missing value leaves both a number and a
// text as they were.
TEST_F(EnvTest, FailedReadLeavesTheDestination) {
    uint32_t v = 0x1234;
    char text[8] = "default";
    EnvEntry a{"Missing", ENV_TYPE_ULONG, 0, &v, 4, 0};
    EnvEntry b{"VendorSpecific\\Missing", ENV_TYPE_STRING, 0, text, sizeof text, 0};
    EXPECT_EQ(sys_ParseEnv(config_, &a), -1);
    EXPECT_EQ(sys_ParseEnv(config_, &b), -1);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_STREQ(text, "default");
}

// The entry has two faults at once, a 2-byte number and a missing sub-key. Seeing the size trace
// without the open trace proves which check comes first.
TEST_F(EnvTest, NumberOfWrongSizeIsRefusedBeforeTheSubKeyIsOpened) {
    uint16_t small = 0;
    EnvEntry e{"NoSuchKey\\Logging", ENV_TYPE_ULONG, 0, &small, sizeof small, 0};
    EXPECT_EQ(sys_ParseEnv(config_, &e), -1);
    EXPECT_TRUE(traced("sys_ParseEnv - maxLength 2 != sizeof(ULONG)", 2));
    EXPECT_FALSE(traced("Open of SubKey"));
}

TEST_F(EnvTest, MultiStringsKeepTheirEnd) {
    // "one\0two\0three\0" is 14 characters.
    char big[20];
    // Filling with '#' makes sure that the NULs compared below were written by the call.
    std::memset(big, '#', sizeof big);
    EnvEntry e{"VendorSpecific\\Numbers", ENV_TYPE_MULTI_STRING, 0, big, sizeof big, 0};
    EXPECT_EQ(sys_ParseEnv(config_, &e), 0);
    // 4 + 4 + 6 = 14 counts each text with its own NUL, but not the extra NUL that closes the
    // list.
    EXPECT_EQ(e.length, 14u);
    // The explicit count of 15 is needed because a std::string built from a bare literal would
    // stop at the first NUL. It covers the 14 characters and the closing NUL.
    EXPECT_EQ(std::string(big, 15), std::string("one\0two\0three\0\0", 15));

    // Exactly the character count: the last text is cut, the list still ends
    // with an empty text.
    char exact[14];
    std::memset(exact, '#', sizeof exact);
    EnvEntry f{"VendorSpecific\\Numbers", ENV_TYPE_MULTI_STRING, 0, exact, sizeof exact, 0};
    EXPECT_EQ(sys_ParseEnv(config_, &f), 0);
    // The length stays at the full 14, so it does not reveal that the text was cut.
    EXPECT_EQ(f.length, 14u);
    // The closing NUL needs a byte of its own, so "three" gives up its last letter: 4 + 4 + 5 + 1
    // = 14.
    EXPECT_EQ(std::string(exact, 14), std::string("one\0two\0thre\0\0", 14));
}

// The entry is valid in itself, so the null handle is the sole reason for refusal in both
// directions.
TEST_F(EnvTest, InvalidHandleIsRefused) {
    uint32_t v = 0;
    EnvEntry e{"BusType", ENV_TYPE_ULONG, 0, &v, 4, 0};
    EXPECT_EQ(sys_ParseEnv(nullptr, &e), -1);
    EXPECT_EQ(sys_WriteEnv(nullptr, &e), -1);
    EXPECT_TRUE(traced("sys_ParseEnv - invalid registry handle !!", 2));
    EXPECT_TRUE(traced("sys_WriteEnv - invalid registry handle !!", 2));
}

TEST_F(EnvTest, LongNamesAreNotReadPastTheirLimit) {
    std::string name(300, 'N');
    uint32_t v = 5;
    // The entry merely points at the characters of name, which must therefore outlive it.
    EnvEntry e{name.c_str(), ENV_TYPE_ULONG, 0, &v, 4, 0};
    EXPECT_EQ(sys_ParseEnv(config_, &e), -1); // the name becomes empty: nothing of that name
    EXPECT_EQ(v, 5u);
}

TEST_F(EnvTest, WriteThenReadBack) {
    uint32_t n = 0x12345678;
    char text[] = "written";
    // The literal adds its own NUL after the written one, and that becomes the empty text that
    // ends the list: 2 + 3 + 1 = 6 bytes.
    char list[] = "a\0bc\0";
    // For writing, the address is the source and the size field gives its extent in bytes,
    // including the terminators.
    EnvEntry rows[] = {
        {"VendorSpecific\\Logging", ENV_TYPE_ULONG, 0, &n, 4, 0},
        {"VendorSpecific\\Label", ENV_TYPE_STRING, 0, text, sizeof text, 0},
        {"Fresh", ENV_TYPE_MULTI_STRING, 0, list, sizeof list, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sys_WriteEnv(config_, &r), 0);
    }
    uint32_t logging = 0;
    char label[32] = {};
    char back[16] = {};
    // The size goes in as the buffer's capacity and comes back as the value's length, so it has to
    // be set again before each read of another buffer.
    uint32_t size = 4;
    EXPECT_TRUE(sys_ReadConfigValue(config_, "VendorSpecific\\Logging", ENV_TYPE_ULONG, &logging, &size));
    EXPECT_EQ(logging, 0x12345678u);
    size = sizeof label;
    EXPECT_TRUE(sys_ReadConfigValue(config_, "VendorSpecific\\Label", ENV_TYPE_STRING, label, &size));
    EXPECT_STREQ(label, "written");
    EXPECT_EQ(size, 7u);
    size = sizeof back;
    EXPECT_TRUE(sys_ReadConfigValue(config_, "Fresh", ENV_TYPE_MULTI_STRING, back, &size));
    EXPECT_EQ(std::string(back, 6), std::string("a\0bc\0\0", 6));

    // Looking at the stored value directly catches a mistake that writing and reading share and
    // that would cancel out in a round trip.
    auto* key = machine().registry().openKey(kAdapterKey, false);
    ASSERT_NE(key, nullptr);
    auto* fresh = machine().registry().value(key, "Fresh");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->type, platform::RegType::MultiSz);
    EXPECT_EQ(fresh->multi, (std::vector<std::string>{"a", "bc"}));

    // Other does not exist in the fixture, so this write has to create the value inside an
    // existing sub-key.
    EXPECT_TRUE(sys_WriteConfigValue(config_, "VendorSpecific\\Other", ENV_TYPE_ULONG, &n, 4));
}

TEST_F(EnvTest, WriteRefusals) {
    // 300 characters and the NUL make 301 wide characters, or 602 bytes, against the limit of 256
    // * 2 = 512.
    std::string longText(300, 'x');
    uint8_t bytes[4] = {};
    // None of the four bytes is NUL, so the search for the end must stop at the given size.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    uint16_t small = 1;
    struct Case {
        const char* name;
        EnvEntry entry;
        const char* text;
    } cases[] = {
        {"text beyond 256 wide characters",
         {"Big", ENV_TYPE_STRING, 0, longText.data(), uint32_t(longText.size() + 1), 0},
         "sys_WriteEnv - buffer too small: need 602, have 512 "},
        {"bytes cannot be written",
         {"Raw", ENV_TYPE_BINARY, 0, bytes, 4, 0},
         "sys_WriteEnv - unsupported regType 0x5 !!"},
        {"text without its NUL inside the destination",
         {"Bad", ENV_TYPE_STRING, 0, unterminated, 4, 0},
         "sys_WriteEnv - invalid regKey or addr ptr !!"},
        {"number of wrong size", {"Small", ENV_TYPE_ULONG, 0, &small, 2, 0}, "sys_WriteEnv - maxLength 2"},
        {"missing sub-key",
         {"NoKey\\V", ENV_TYPE_ULONG, 0, bytes, 4, 0},
         "sys_WriteEnv - Open of SubKey 'NoKey' failed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        EXPECT_EQ(sys_WriteEnv(config_, &c.entry), -1);
        EXPECT_TRUE(traced(c.text));
    }
}

TEST_F(EnvTest, SubKeysOpenAndClose) {
    NDIS_HANDLE sub = nullptr;
    EXPECT_TRUE(sys_OpenConfigKey(config_, "VendorSpecific", &sub));
    ASSERT_NE(sub, nullptr);
    uint32_t v = 0;
    uint32_t size = 4;
    EXPECT_TRUE(sys_ReadConfigValue(sub, "Logging", ENV_TYPE_ULONG, &v, &size));
    EXPECT_EQ(v, 3u);
    sys_CloseConfigKey(sub);
    // sub still holds the closed handle here; the check that follows requires a failed open to
    // reset it to null, so that a stale handle cannot be used by mistake.
    EXPECT_FALSE(sys_OpenConfigKey(config_, "Absent", &sub));
    EXPECT_EQ(sub, nullptr);
    EXPECT_FALSE(sys_OpenConfigKey(config_, std::string(80, 'k').c_str(), &sub));
}

TEST_F(EnvTest, NetworkAddressFromTheRegistry) {
    // The value is added after SetUp opened the configuration handle, so the read has to see later
    // changes to the key.
    machine().registry().setValue(machine().registry().openKey(kAdapterKey, false), "NetworkAddress",
                                  platform::RegValue{platform::RegType::Sz, 0, "02-11-22-33-44-55", {}, {}});
    uint8_t a[6] = {};
    sys_ReadNetworkAddress(config_, a);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 6), (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    // The trace prints the bytes in decimal, so 0x11 shows as 17 and 0x55 as 85.
    EXPECT_TRUE(traced("tapiInit - NetworkAddress = 2.17.34.51.68.85", 9));
}

TEST_F(EnvTest, NetworkAddressFallsBackToTheSystemTime) {
    // Fallback both without a value and with one of another length.
    for (const char* value : {static_cast<const char*>(nullptr), "0011223344"}) {
        // The run without a value must come first, because the value set by the second run stays
        // in the registry. Its ten digits make five bytes where an address needs six.
        SCOPED_TRACE(value ? value : "none");
        if (value)
            machine().registry().setValue(machine().registry().openKey(kAdapterKey, false), "NetworkAddress",
                                          platform::RegValue{platform::RegType::Sz, 0, value, {}, {}});
        platform::Scheduler::instance().runFor(7); // make the low time bits vary
        uint64_t t = 0;
        // The expected bytes come from this reading, so the simulated time must not advance
        // between here and the address call.
        sys_GetSystemTime(&t);
        uint8_t a[6] = {};
        sys_ReadNetworkAddress(config_, a);
        EXPECT_EQ(a[0], 0x40);
        EXPECT_EQ(a[1], 0x00);
        EXPECT_EQ(a[2], uint8_t(t >> 24));
        EXPECT_EQ(a[3], uint8_t(t >> 16));
        EXPECT_EQ(a[4], uint8_t(t >> 8));
        // The lowest bit is cleared, so a time ending in 0x47 gives 0x46. In an Ethernet address
        // the group bit is in the first byte, not in this one.
        EXPECT_EQ(a[5], uint8_t(t) & 0xFE);
        EXPECT_EQ(a[5] & 1, 0);
    }
}
