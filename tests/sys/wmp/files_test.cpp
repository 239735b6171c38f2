// File services over the machine's driver file directory: images read
// through a mapping, dumps written into pre-created files, ranges bounded by
// the file length.
#include "tests/sys/sys_fixture.h"

#include "sys/wmp/env.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Runs the sys_ file calls against real files on the host. Each test gets its own temporary
// directory, which the machine uses as its driver file directory, holding image.bin with a known
// 4096-byte pattern. A test opens a file, passes the handle to the read or write call, closes it,
// and then checks bytes, trace records or pool blocks. The write and read helpers go to the disk
// directly, so they check the calls independently.
class FileTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        // The process id and the test name keep test processes that run at the same time out of
        // each other's directory.
        dir_ = fs::temp_directory_path() / ("telbrix-sys-files-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        machine().setFileDirectory(dir_.string());
        image_.resize(4096);
        // The factor 7 is odd, so the pattern repeats only every 256 bytes: byte 0 is 3, byte 1 is
        // 10, byte 3996 is 71. A read from a slightly wrong offset therefore shows up.
        for (size_t i = 0; i < image_.size(); ++i)
            image_[i] = uint8_t(i * 7 + 3);
        write("image.bin", image_);
        clearRecords();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload does not throw when removal fails, so the base teardown on the
        // next line still runs.
        fs::remove_all(dir_, ec);
        SysTest::TearDown();
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        // Opening this way truncates an existing file, so the file ends up exactly as long as the
        // vector, and an empty vector leaves an empty file.
        std::ofstream f(dir_ / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<uint8_t> read(const std::string& name) {
        std::ifstream f(dir_ / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
    std::vector<uint8_t> image_;
};

TEST_F(FileTest, ImageIsMappedAndRead) {
    NDIS_HANDLE file = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(sys_OpenFile(&file, "image.bin", 1, &length), 0u);
    EXPECT_EQ(length, 4096u);
    std::vector<uint8_t> head(16), tail(100);
    EXPECT_EQ(sys_ReadFile(file, "image.bin", head.data(), 0, 16), 16u);
    // 3996 + 100 is 4096, so this read ends exactly on the last byte.
    EXPECT_EQ(sys_ReadFile(file, "image.bin", tail.data(), 3996, 100), 100u);
    EXPECT_EQ(head, std::vector<uint8_t>(image_.begin(), image_.begin() + 16));
    EXPECT_EQ(tail, std::vector<uint8_t>(image_.end() - 100, image_.end()));
    sys_CloseFile(file);
    EXPECT_EQ(machine().poolBlocks(), 0u);
}

// The result is the byte count returned. A range is read whole or not at all: 97 bytes at 4000
// would end at 4097, and the answer is 0 rather than 96.
struct RangeCase {
    const char* name;
    uint32_t offset;
    uint32_t length;
    uint32_t result;
};

TEST_F(FileTest, ReadsAreBoundedByTheFileLength) {
    // In the wrapping case 16 + 0xFFFFFFF8 is 8 in 32 bits, so a bounds check on the plain sum
    // would let it through.
    const RangeCase cases[] = {
        {"whole file", 0, 4096, 4096},
        {"last byte", 4095, 1, 1},
        {"one byte past the end", 4000, 97, 0},
        {"offset at the end", 4096, 1, 0},
        {"offset far beyond", 0x10000000, 16, 0},
        {"length that wraps the offset", 16, 0xFFFFFFF8u, 0},
        {"nothing", 0, 0, 0},
    };
    NDIS_HANDLE file = nullptr;
    ASSERT_EQ(sys_OpenFile(&file, "image.bin", 1, nullptr), 0u);
    std::vector<uint8_t> buf(4096, 0xEE);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the wrapping case is longer than the 4096-byte buffer. The next line undoes this
        // cut for it, because a call with 4096 would no longer test the wrap.
        uint32_t len = c.length <= buf.size() ? c.length : uint32_t(buf.size());
        if (c.result == 0 && c.length > buf.size()) len = c.length; // must be refused before any copy
        EXPECT_EQ(sys_ReadFile(file, "image.bin", buf.data(), c.offset, len), c.result);
    }
    sys_CloseFile(file);
    EXPECT_TRUE(traced("beyond file length"));
}

TEST_F(FileTest, MissingFileIsRefusedAndTraced) {
    // The handle starts non-null, so the null check below proves that a failed open clears it.
    NDIS_HANDLE file = reinterpret_cast<NDIS_HANDLE>(1);
    uint32_t length = 99;
    EXPECT_EQ(sys_OpenFile(&file, "missing.bin", 1, &length), 0xC0000136u);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(traced("Telbrix - open 'missing.bin' failed (0x", 1));
    clearRecords();
    // The third argument decides about tracing: with 1 the failure left a record, with 0 the same
    // failure must leave none.
    EXPECT_EQ(sys_OpenFile(&file, "missing.bin", 0, &length), 0xC0000136u);
    EXPECT_TRUE(records().empty());
    // Names stay inside the driver file directory.
    EXPECT_EQ(sys_OpenFile(&file, "..\\image.bin", 0, nullptr), 0xC0000136u);
    // An empty and a null name get the same status as a missing file.
    EXPECT_EQ(sys_OpenFile(&file, "", 0, nullptr), 0xC0000136u);
    EXPECT_EQ(sys_OpenFile(&file, nullptr, 0, nullptr), 0xC0000136u);
}

TEST_F(FileTest, DumpIsWrittenIntoAPreCreatedFile) {
    write("dump.bin", std::vector<uint8_t>(8192, 0x55));
    NDIS_HANDLE file = nullptr;
    ASSERT_EQ(sys_OpenFileForWrite(&file, "dump.bin", 1, 8192), 0u);
    std::vector<uint8_t> memory(0x3000);
    for (size_t i = 0; i < memory.size(); ++i)
        memory[i] = uint8_t(i ^ 0x5A);
    // Bytes 0x1000..0x2FFF of the card memory go to the start of the file.
    EXPECT_EQ(sys_WriteFile(file, "dump.bin", memory.data(), 0x1000, 0x3000), 0x2000u);
    sys_CloseFile(file);
    auto onDisk = read("dump.bin");
    // The size is asserted first: the write must neither grow nor shrink the file.
    ASSERT_EQ(onDisk.size(), 8192u);
    EXPECT_EQ(onDisk, std::vector<uint8_t>(memory.begin() + 0x1000, memory.end()));
    EXPECT_FALSE(traced("MappedBuffer and Buffer differ!"));
    // The written area is traced as a hex-dump block (the record format keeps its head).
    bool dumped = false;
    // A record counts if its data is a non-empty prefix of the written area. The 0x2000 limit
    // keeps the comparison inside memory, which has just that many bytes after 0x1000.
    for (auto& r : records())
        if (r.classNo() == 14 && !r.data.empty() && r.data.size() <= 0x2000 &&
            std::equal(r.data.begin(), r.data.end(), memory.begin() + 0x1000))
            dumped = true;
    EXPECT_TRUE(dumped);
    EXPECT_EQ(machine().poolBlocks(), 0u);
}

TEST_F(FileTest, ShorterDumpZeroesOnlyWhatItWrites) {
    write("dump.bin", std::vector<uint8_t>(64, 0x55));
    NDIS_HANDLE file = nullptr;
    ASSERT_EQ(sys_OpenFileForWrite(&file, "dump.bin", 1, 64), 0u);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Start and end are offsets into the source, with end exclusive. Bytes 2 to 5, the values 3,
    // 4, 5, 6, land at file offset 0, and file byte 4 keeps its 0x55.
    EXPECT_EQ(sys_WriteFile(file, "dump.bin", data, 2, 6), 4u);
    sys_CloseFile(file);
    auto onDisk = read("dump.bin");
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin(), onDisk.begin() + 5),
              (std::vector<uint8_t>{3, 4, 5, 6, 0x55}));
}

TEST_F(FileTest, DumpFileOfWrongSizeIsRefusedAndClosed) {
    NDIS_HANDLE file = reinterpret_cast<NDIS_HANDLE>(1);
    // The file holds 4096 bytes and 8192 are asked for, so the open fails although the file
    // exists.
    EXPECT_EQ(sys_OpenFileForWrite(&file, "image.bin", 1, 8192), 0x80000005u);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(traced("Telbrix - please increase size of image.bin to 8192", 3));
    EXPECT_TRUE(traced("Telbrix - in Drivers directory, NDIS can't do that", 3));
    EXPECT_EQ(machine().poolBlocks(), 0u);
    // Nothing stays open or mapped: the file can be opened and mapped again.
    ASSERT_EQ(sys_OpenFileForWrite(&file, "image.bin", 1, 4096), 0u);
    uint8_t b = 0;
    // A handle opened for writing can be read through as well.
    EXPECT_EQ(sys_ReadFile(file, "image.bin", &b, 1, 1), 1u);
    EXPECT_EQ(b, image_[1]);
    sys_CloseFile(file);
}

TEST_F(FileTest, DumpFileThatDoesNotExistIsRefused) {
    NDIS_HANDLE file = nullptr;
    EXPECT_EQ(sys_OpenFileForWrite(&file, "absent.dmp", 1, 8192), 0xC0000136u);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(traced("Telbrix - open 'absent.dmp' failed (NDIS_STATUS=0x", 3));
    EXPECT_TRUE(traced("Telbrix - please create absent.dmp of size 8192", 3));
}

// With data false the call gets a null pointer. A null text means that the case expects no
// particular record.
struct WriteCase {
    const char* name;
    bool data;
    uint32_t start;
    uint32_t end;
    uint32_t result;
    const char* text;
};

TEST_F(FileTest, WriteParametersAndBounds) {
    write("small.dmp", std::vector<uint8_t>(16, 0x11));
    std::vector<uint8_t> memory(64, 0x77);
    // The span counts, not the end offset: 4 to 20 is 16 bytes and fits the 16-byte file, while 0
    // to 17 needs 0x11.
    const WriteCase cases[] = {
        {"no data", false, 0, 8, 0, "Telbrix - sys_WriteFile bad parameter"},
        {"end 0", true, 0, 0, 0, "Telbrix - sys_WriteFile bad parameter"},
        {"start at end", true, 8, 8, 0, "Telbrix - sys_WriteFile bad parameter"},
        {"start above end", true, 9, 8, 0, "Telbrix - sys_WriteFile bad parameter"},
        {"more than the file holds", true, 0, 17, 0, "needs 0x11 bytes, file holds 0x10"},
        {"exactly the file", true, 4, 20, 16, nullptr},
    };
    NDIS_HANDLE file = nullptr;
    ASSERT_EQ(sys_OpenFileForWrite(&file, "small.dmp", 1, 16), 0u);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four cases expect the same text, so a record left from the case before would satisfy the
        // next one.
        clearRecords();
        EXPECT_EQ(sys_WriteFile(file, "small.dmp", c.data ? memory.data() : nullptr, c.start, c.end),
                  c.result);
        if (c.text) {
            EXPECT_TRUE(traced(c.text, 3));
        }
    }
    sys_CloseFile(file);
    EXPECT_EQ(read("small.dmp"), std::vector<uint8_t>(16, 0x77));
}

TEST_F(FileTest, EmptyFileHasNothingToMap) {
    write("empty.bin", {});
    NDIS_HANDLE file = nullptr;
    uint32_t length = 5;
    // Opening an empty file succeeds and reports length 0; it is the read that returns nothing.
    ASSERT_EQ(sys_OpenFile(&file, "empty.bin", 1, &length), 0u);
    EXPECT_EQ(length, 0u);
    uint8_t b = 0;
    EXPECT_EQ(sys_ReadFile(file, "empty.bin", &b, 0, 1), 0u);
    sys_CloseFile(file);
}

TEST_F(FileTest, ForeignHandlesAreRefused) {
    uint8_t b = 0;
    int notAFile = 0;
    EXPECT_EQ(sys_ReadFile(nullptr, "x", &b, 0, 1), 0u);
    // The address of a local variable stands for a handle that no open call returned. Reads and
    // writes answer 0, and closing it must do no harm.
    EXPECT_EQ(sys_ReadFile(&notAFile, "x", &b, 0, 1), 0u);
    EXPECT_EQ(sys_WriteFile(&notAFile, "x", &b, 0, 1), 0u);
    sys_CloseFile(nullptr);
    sys_CloseFile(&notAFile);
}
