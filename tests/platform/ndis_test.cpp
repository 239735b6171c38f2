// Framework stand-in: configuration over the registry fixtures, files,
// PCI space, shared memory and the error log.
#include "platform/ndis.h"
#include "tests/support/platform_test.h"

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The result borrows the buffer of `store`, so `store` must outlive it and stay unchanged while it
// is in use; reusing one `store` for a second name ends the first. Lengths are in bytes, the
// second with the closing NUL: "Label" gives 10 and 12. Each char becomes one unit, which suits
// ASCII names only.
NDIS_STRING wide(const char* s, std::u16string& store) {
    store.clear();
    for (const char* p = s; *p; ++p) store += char16_t(*p);
    return NDIS_STRING{uint16_t(store.size() * 2), uint16_t(store.size() * 2 + 2), store.data()};
}

// Goes by Length, halved from bytes to units, and not by a NUL, so NULs inside a multi-string come
// through. The upper byte of each unit is dropped.
std::string narrow(const NDIS_STRING& s) {
    std::string out;
    for (size_t i = 0; i < s.Length / 2u; ++i) out += char(s.Buffer[i]);
    return out;
}

const char* kFixture = R"(
; adapter 0
InstanceNo = dword:0x2
Label = sz:"ISDN \"one\""
Numbers = multi_sz:"111", "222"
Blob = hex:01,02,ff
HexText = sz:"1a"
NetworkAddress = sz:"02-00-4c-4f-4f-50"
[VendorSpecific]
Logging = dword:3
)";

// Gives each test an adapter bound to the fixture's key and an open configuration handle on it,
// which TearDown closes.
class NdisTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        std::string err;
        // The adapter below gets the path of the key loaded here, so the configuration handle
        // reads the fixture's values.
        ASSERT_TRUE(machine().registry().loadText(kFixture, "\\Registry\\Machine\\Adapter0", &err)) << err;
        adapter_ = machine().createMiniportAdapter("\\Registry\\Machine\\Adapter0", nullptr);
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, &config_, adapter_);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT ended SetUp early; the handle is then still null.
        if (config_) NdisCloseConfiguration(config_);
        PlatformTest::TearDown();
    }
    // Folds the status into the pointer: null for any read that did not succeed. The name's buffer
    // lives only for the call. The tests don't free the parameter they get.
    NDIS_CONFIGURATION_PARAMETER* read(NDIS_HANDLE h, const char* name, NDIS_PARAMETER_TYPE t) {
        std::u16string store;
        NDIS_STRING n = wide(name, store);
        NDIS_STATUS st;
        NDIS_CONFIGURATION_PARAMETER* p = nullptr;
        NdisReadConfiguration(&st, &p, h, &n, t);
        return st == NDIS_STATUS_SUCCESS ? p : nullptr;
    }
    platform::MiniportAdapter* adapter_ = nullptr;
    NDIS_HANDLE config_ = nullptr;
};

} // namespace

TEST_F(NdisTest, ReadsTypedValuesAndSubKeys) {
    // The fixture writes "InstanceNo"; the lower-case name must find it too.
    auto* p = read(config_, "instanceno", NdisParameterHexInteger);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ParameterData.IntegerData, 2u);
    // Stored as the text "1a" but asked for as a hexadecimal integer, so the read has to convert
    // it: 0x1a.
    p = read(config_, "HexText", NdisParameterHexInteger);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ParameterData.IntegerData, 0x1au);
    p = read(config_, "Label", NdisParameterString);
    ASSERT_TRUE(p);
    EXPECT_EQ(narrow(p->ParameterData.StringData), "ISDN \"one\"");
    p = read(config_, "Numbers", NdisParameterMultiString);
    ASSERT_TRUE(p);
    // Eight units: three digits and a NUL, twice. The literal is split because "\0222" would be
    // taken as the octal escape \022 and a '2', and the explicit 8 keeps std::string from stopping
    // at the first NUL.
    EXPECT_EQ(narrow(p->ParameterData.StringData), std::string("111\0" "222\0", 8));
    p = read(config_, "Blob", NdisParameterBinary);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->ParameterData.BinaryData.Length, 3);
    EXPECT_EQ(static_cast<uint8_t*>(p->ParameterData.BinaryData.Buffer)[2], 0xff);
    EXPECT_FALSE(read(config_, "Label", NdisParameterBinary)); // wrong type is refused
    EXPECT_FALSE(read(config_, "Missing", NdisParameterInteger));

    std::u16string store;
    NDIS_STRING vs = wide("VendorSpecific", store);
    NDIS_STATUS st;
    NDIS_HANDLE sub = nullptr;
    // The subkey gets a handle of its own, which the test closes itself; TearDown closes only
    // `config_`.
    NdisOpenConfigurationKeyByName(&st, config_, &vs, &sub);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    p = read(sub, "Logging", NdisParameterInteger);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ParameterData.IntegerData, 3u);
    NdisCloseConfiguration(sub);

    void* addr;
    uint32_t len;
    // The address is stored as text with dashes and comes back as six raw bytes, the last from
    // "50".
    NdisReadNetworkAddress(&st, &addr, &len, config_);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(len, 6u);
    EXPECT_EQ(static_cast<uint8_t*>(addr)[5], 0x50);
}

TEST_F(NdisTest, WritesGoBackIntoTheRegistry) {
    std::u16string store;
    NDIS_STRING n = wide("Written", store);
    NDIS_CONFIGURATION_PARAMETER p{};
    p.ParameterType = NdisParameterInteger;
    p.ParameterData.IntegerData = 77;
    NDIS_STATUS st;
    NdisWriteConfiguration(&st, config_, &n, &p);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    // Looks into the registry itself and not through `config_`, so a write kept only in the
    // configuration handle would fail here.
    auto* key = machine().registry().openKey("\\Registry\\Machine\\Adapter0", false);
    auto* v = machine().registry().value(key, "written");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dword, 77u);
}

TEST(RegistryFixture, BadLinesAreRefusedWithTheirNumber) {
    platform::Registry r;
    std::string err;
    EXPECT_FALSE(r.loadText("A = dword:1\nB = dword:zz\n", "\\K", &err));
    EXPECT_EQ(err.rfind("line 2:", 0), 0u) << err;
    EXPECT_FALSE(r.loadText("[unterminated\n", "\\K", &err));
    // The last item is too large for a byte.
    EXPECT_FALSE(r.loadText("C = hex:1,2,300\n", "\\K", &err));
    EXPECT_FALSE(r.loadText("D = qword:1\n", "\\K", &err));
}

TEST_F(NdisTest, FilesOpenOnlyInsideTheFileDirectoryAndMapShared) {
    // The process id keeps the directories of test runs going on side by side apart.
    auto dir = std::filesystem::temp_directory_path() / ("telbrix-ndis-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "image.bin", std::ios::binary) << "firmware!"; }
    { std::ofstream(dir.parent_path() / "outside.bin") << "x"; }
    machine().setFileDirectory(dir.string());

    std::u16string store;
    NDIS_STRING n = wide("image.bin", store);
    NDIS_STATUS st;
    NDIS_HANDLE f;
    uint32_t len = 0;
    NdisOpenFile(&st, &f, &len, &n, {0xFFFFFFFF, 0xFFFFFFFF});
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(len, 9u);
    void* map;
    NdisMapFile(&st, &map, f);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::string(static_cast<char*>(map), 9), "firmware!");
    // Written through the mapping and looked for in the file on disk after the unmap and close:
    // the mapping is shared, not a private copy.
    static_cast<char*>(map)[0] = 'F';
    // The first mapping still stands, so a second one is refused until NdisUnmapFile.
    NdisMapFile(&st, &map, f);
    EXPECT_EQ(st, NDIS_STATUS_ALREADY_MAPPED);
    NdisUnmapFile(f);
    NdisCloseFile(f);
    std::ifstream back(dir / "image.bin");
    std::string text;
    back >> text;
    EXPECT_EQ(text, "Firmware!");

    // outside.bin does exist beside the directory, so a lookup that followed the dots would find
    // it. The last name goes down one level and up two, which ends outside although it starts
    // inside.
    for (const char* bad : {"..\\outside.bin", "/etc/passwd", "missing.bin", "sub\\..\\..\\outside.bin"}) {
        NDIS_STRING b = wide(bad, store);
        NdisOpenFile(&st, &f, &len, &b, {0, 0});
        EXPECT_NE(st, NDIS_STATUS_SUCCESS) << bad;
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove(dir.parent_path() / "outside.bin");
}

TEST_F(NdisTest, SharedMemoryGetsPhysicalAddressesAndCanBeForcedHigh) {
    void* va1;
    void* va2;
    NDIS_PHYSICAL_ADDRESS pa1, pa2;
    // The index counts allocations from 0: the first block below stays under 4 GB, the second gets
    // a nonzero HighPart.
    machine().forceHighAddressAt(1);
    NdisMAllocateSharedMemory(adapter_, 4096, 0, &va1, &pa1);
    NdisMAllocateSharedMemory(adapter_, 4096, 0, &va2, &pa2);
    ASSERT_TRUE(va1 && va2);
    EXPECT_EQ(pa1.HighPart, 0u);
    EXPECT_NE(pa2.HighPart, 0u);
    EXPECT_EQ(machine().sharedBlocks(), 2u);
    // Each block is given back with the length, the cache flag and both addresses of its
    // allocation; the count of blocks must return to 0.
    NdisMFreeSharedMemory(adapter_, 4096, 0, va1, pa1);
    NdisMFreeSharedMemory(adapter_, 4096, 0, va2, pa2);
    EXPECT_EQ(machine().sharedBlocks(), 0u);
}

TEST_F(NdisTest, PciSpaceRegistersAndErrorLog) {
    adapter_->pci = machine().addPciFunction();
    adapter_->pci->config[0x3c] = 11;
    uint8_t b = 0;
    EXPECT_EQ(NdisReadPciSlotInformation(adapter_, 0, 0x3c, &b, 1), 1u);
    EXPECT_EQ(b, 11);
    uint32_t big[80];
    // Asks for 320 bytes at offset 240 of a 256-byte space: only the 16 up to its end are read.
    EXPECT_EQ(NdisReadPciSlotInformation(adapter_, 0, 0xf0, big, sizeof big), 16u); // bounded by the space

    // Static, so that the write handler can reach it without a capture.
    static uint32_t lastWrite;
    platform::MemoryRegion r;
    r.physical = 0xfe000000;
    r.length = 0x100;
    // Both handlers put the offset they were given into their result, so the checks below can tell
    // which register was reached.
    r.read = [](uint32_t off, int) { return 0xabc00000u | off; };
    r.write = [](uint32_t off, int, uint32_t v) { lastWrite = off << 16 | (v & 0xffff); };
    machine().addMemoryRegion(r);
    void* va;
    // The mapping starts 0x10 into the region, yet the handlers get offsets from the region's
    // start: `regs + 1` is 0x10 + 4 = 0x14, and `regs` itself is 0x10.
    ASSERT_EQ(NdisMMapIoSpace(&va, adapter_, {0xfe000010, 0}, 0x20), NDIS_STATUS_SUCCESS);
    auto* regs = static_cast<volatile uint32_t*>(va);
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0xabc00014u);
    WRITE_REGISTER_ULONG(regs, 0x55);
    EXPECT_EQ(lastWrite, (0x10u << 16) | 0x55);
    // No region was added at this address, so there is nothing to map.
    EXPECT_NE(NdisMMapIoSpace(&va, adapter_, {0xfd000000, 0}, 0x20), NDIS_STATUS_SUCCESS);

    // The 2 is the number of values that follow; the log entry holds just those, 7 and 8.
    NdisWriteErrorLogEntry(adapter_, 0xC0001391, 2, 7u, 8u);
    ASSERT_EQ(machine().errorLog().size(), 1u);
    EXPECT_EQ(machine().errorLog()[0].values, (std::vector<uint32_t>{7, 8}));
}
