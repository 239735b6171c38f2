// Raw files with rotation, replay, the crash-dump scan.
#include "trace_test_util.h"

#include <filesystem>
#include <fstream>

using namespace tracetest;
namespace fs = std::filesystem;

namespace {

class RawFileTest : public TraceTest {
  protected:
    void SetUp() override {
        TraceTest::SetUp();
        dir_ = fs::temp_directory_path() / ("zorvath-raw-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (settings().rawFile >= 0) ::close(settings().rawFile);
        settings().rawFile = -1;
        freeDumpList();
        fs::remove_all(dir_);
        TraceTest::TearDown();
    }
    void writeFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string readText(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
};

} // namespace

TEST_F(RawFileTest, RotationMovesTheSetDownAndCreatesANewNewest) {
    settings().rawFileName = (dir_ / "trace").string();
    for (int i = 0; i < 4; ++i)
        std::ofstream(dir_ / ("trace." + std::to_string(i))) << "old" << i;
    testing::internal::CaptureStderr();
    ASSERT_EQ(rawFileRotate(1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readText(dir_ / "trace.0"), "old1");
    EXPECT_EQ(readText(dir_ / "trace.1"), "old2");
    EXPECT_EQ(readText(dir_ / "trace.2"), "old3");
    EXPECT_EQ(fs::file_size(dir_ / "trace.3"), 0u);
    EXPECT_GE(settings().rawFile, 0);
    EXPECT_EQ(settings().rawWriteOffset, 0u);
}

// Without -w the set never rotates: past 4 GiB the copies still go behind
// the ones before them, not over the start of the file.
TEST_F(RawFileTest, RawFileOffsetGoesOnPastFourGigabytes) {
    settings().rawFileName = (dir_ / "trace").string();
    ASSERT_EQ(openRawFiles(1), 0);
    auto copy = [](char fill, uint32_t size) {
        QueElem* b = queAlloc(size);
        ASSERT_NE(b, nullptr);
        std::memset(b->buffer, fill, size);
        b->count = size;
        outputRequest(b);
    };
    copy('A', 4096);
    settings().rawWriteOffset = 0xFFFFF000u; // as after 4 GiB of copies (the file stays sparse)
    copy('B', 8192);
    EXPECT_EQ(settings().rawWriteOffset, 0x100001000u);
    copy('C', 4096);
    ::close(settings().rawFile);
    settings().rawFile = -1;
    EXPECT_EQ(fs::file_size(dir_ / "trace.3"), 0x100002000u);
    std::ifstream f(dir_ / "trace.3", std::ios::binary);
    char at[3] = {};
    f.seekg(0x1000);
    f.read(&at[0], 1);
    f.seekg(0x100000FFF);
    f.read(&at[1], 1);
    f.seekg(0x100001000);
    f.read(&at[2], 1);
    EXPECT_EQ(std::string(at, 3), std::string("\0BC", 3));
}

TEST_F(RawFileTest, RotationWithAMissingFileSaysNothing) {
    settings().rawFileName = (dir_ / "trace").string();
    std::ofstream(dir_ / "trace.0") << "old0";
    std::ofstream(dir_ / "trace.2") << "old2";
    std::ofstream(dir_ / "trace.3") << "old3";
    testing::internal::CaptureStderr();
    ASSERT_EQ(rawFileRotate(1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readText(dir_ / "trace.0"), "old0");
    EXPECT_EQ(readText(dir_ / "trace.1"), "old2");
    EXPECT_EQ(readText(dir_ / "trace.2"), "old3");
    EXPECT_EQ(fs::file_size(dir_ / "trace.3"), 0u);
}

TEST_F(RawFileTest, RotationReportsAnUncreatableFile) {
    settings().rawFileName = (dir_ / "missing-dir" / "trace").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rawFileRotate(1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Zorvath: CreateFile(" + settings().rawFileName + ".3) ==> ", 0), 0u) << err;
}

TEST_F(RawFileTest, ReplayInSmallReadsPrintsWhatOneParseOfTheWholePrints) {
    std::vector<uint8_t> buf;
    uint32_t seq = 1;
    for (int i = 0; i < 30; ++i) {
        addText(buf, fileTimeAt(10, i, i), 1, type(1, 3), seq++, "line " + std::to_string(i) + " `CST_0x4`");
        if (i % 7 == 3) addText(buf, fileTimeAt(10, i, i), 2, type(3, 3), seq += 2, std::string(2100, 'z'));
        if (i % 5 == 0) addOld(buf, fileTimeAt(10, i, i), 3, type(9, 3), seq++, "old form", 8);
    }
    std::string whole = parse(buf);
    ASSERT_NE(whole.find("==> missing sequence"), std::string::npos);
    parserState() = ParserState{};
    writeFile(dir_ / "trace.3", buf);
    settings().bufferSize = 2300; // many reads, records cut between them
    interpretFile((dir_ / "trace.3").string().c_str());
    EXPECT_EQ(output(), whole);
}

TEST_F(RawFileTest, ShortFileEndsWithItsIncompleteRecordUnprinted) {
    std::vector<uint8_t> buf;
    addText(buf, fileTimeAt(10, 0, 0), 1, type(1, 1), 0, "whole");
    addText(buf, fileTimeAt(10, 0, 1), 1, type(1, 1), 0, "cut off");
    buf.resize(buf.size() - 5);
    writeFile(dir_ / "short.3", buf);
    EXPECT_TRUE(interpretFile((dir_ / "short.3").string().c_str()));
    EXPECT_EQ(output(), "10:00:00.000 L  1 whole\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(interpretFile((dir_ / "none").string().c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Zorvath: fopen(", 0), 0u);
}

// A file that opens but cannot be read (here a directory) is an error, not
// an empty file, for the replay and for the crash-dump scan alike.
TEST_F(RawFileTest, AFileThatCannotBeReadIsAnError) {
    const std::string path = dir_.string();
    struct Case {
        bool (*job)(const char*);
    } cases[] = {{interpretFile}, {analyseCrashDump}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.job(path.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Zorvath: fread(" + path + ") ==> ", 0), 0u) << err;
        EXPECT_EQ(output(), "");
    }
}

namespace {

// A noisy binary image with trace records at the given offsets.
std::vector<uint8_t> noisyImage(size_t size) {
    std::vector<uint8_t> img(size);
    uint32_t x = 12345;
    for (auto& b : img) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    return img;
}

void plant(std::vector<uint8_t>& img, size_t offset, uint32_t seq, const std::string& text) {
    std::vector<uint8_t> rec;
    addText(rec, fileTimeAt(10, 0, int(seq)), 1, type(1, 3), seq, text);
    std::memcpy(img.data() + offset, rec.data(), rec.size());
}

} // namespace

TEST_F(RawFileTest, CrashDumpScanFindsRecordsInSequenceOrderOnce) {
    auto img = noisyImage(4 * 4096 + 1000);
    plant(img, 100, 3, "third");
    plant(img, 4092, 1, "first, 4 bytes before the end of a step");
    plant(img, 8192, 4, "fourth, at the start of a step");
    plant(img, 9000, 1, "duplicate of the first");
    plant(img, 12000, 2, "second");
    writeFile(dir_ / "memory.dmp", img);
    analyseCrashDump((dir_ / "memory.dmp").string().c_str());
    EXPECT_EQ(output(), "10:00:01.000 L  1 first, 4 bytes before the end of a step\n"
                        "10:00:02.000 L  1 second\n"
                        "10:00:03.000 L  1 third\n"
                        "10:00:04.000 L  1 fourth, at the start of a step\n");
    EXPECT_EQ(dumpListSize(), 4u);
}

TEST_F(RawFileTest, CrashDumpKeepsTheTextsThatShareTheNumberOfTheRecordBeforeThem) {
    // Plain texts (an untyped print, a remark) take the number of the record
    // before them: they are not copies of it, nor of each other, and a second
    // copy of one is still stored once.
    auto img = noisyImage(3 * 4096);
    plant(img, 64, 1, "numbered record");
    std::vector<uint8_t> rec;
    addText(rec, fileTimeAt(10, 0, 1), 0, type(1, 1), 1, "*** tag *** remark");
    std::memcpy(img.data() + 512, rec.data(), rec.size());
    std::memcpy(img.data() + 4096 + 512, rec.data(), rec.size());
    rec.clear();
    addText(rec, fileTimeAt(10, 0, 1), 0, type(1, 1), 1, "untyped print");
    std::memcpy(img.data() + 1024, rec.data(), rec.size());
    plant(img, 2048, 2, "next numbered record");
    writeFile(dir_ / "texts.dmp", img);
    analyseCrashDump((dir_ / "texts.dmp").string().c_str());
    EXPECT_EQ(output(), "10:00:01.000 L  1 numbered record\n"
                        "10:00:01.000 L  0 *** tag *** remark\n"
                        "10:00:01.000 L  0 untyped print\n"
                        "10:00:02.000 L  1 next numbered record\n");
    EXPECT_EQ(dumpListSize(), 4u);
}

TEST_F(RawFileTest, CrashDumpPutsARecordBeforeTheTextsThatCarryItsNumber) {
    // The driver's buffer is a ring: where it wrapped behind a numbered
    // record, the texts printed after that record lie before it in the dump.
    auto img = noisyImage(3 * 4096);
    std::vector<uint8_t> rec;
    addText(rec, fileTimeAt(10, 0, 1), 0, type(1, 1), 1, "untyped print");
    std::memcpy(img.data() + 64, rec.data(), rec.size());
    plant(img, 512, 2, "next numbered record");
    plant(img, 2048, 1, "numbered record");
    plant(img, 4096 + 2048, 1, "numbered record"); // a copy of it further on
    writeFile(dir_ / "wrapped.dmp", img);
    analyseCrashDump((dir_ / "wrapped.dmp").string().c_str());
    EXPECT_EQ(output(), "10:00:01.000 L  1 numbered record\n"
                        "10:00:01.000 L  0 untyped print\n"
                        "10:00:02.000 L  1 next numbered record\n");
    EXPECT_EQ(dumpListSize(), 3u);
}

TEST_F(RawFileTest, CrashDumpWithoutPlausibleRecordsPrintsNothing) {
    auto img = noisyImage(3 * 4096);
    // A header with a time before 1996 and one with a refused class.
    std::vector<uint8_t> rec;
    addText(rec, 1000, 1, type(1, 3), 1, "relative time");
    std::memcpy(img.data() + 64, rec.data(), rec.size());
    rec.clear();
    addText(rec, fileTimeAt(10, 0, 0), 1, type(7, 3), 1, "class index 6");
    std::memcpy(img.data() + 512, rec.data(), rec.size());
    writeFile(dir_ / "empty.dmp", img);
    analyseCrashDump((dir_ / "empty.dmp").string().c_str());
    EXPECT_EQ(output(), "");
    EXPECT_EQ(dumpListSize(), 0u);
}

TEST_F(RawFileTest, CrashDumpRecordsGoToTheRawFile) {
    auto img = noisyImage(2 * 4096);
    plant(img, 0, 2, "b");
    plant(img, 40, 1, "a");
    writeFile(dir_ / "m.dmp", img);
    settings().rawFileName = (dir_ / "out").string();
    ASSERT_EQ(openRawFiles(0), 0);
    analyseCrashDump((dir_ / "m.dmp").string().c_str());
    EXPECT_EQ(output(), "");
    ::close(settings().rawFile);
    settings().rawFile = -1;
    interpretFile((dir_ / "out.3").string().c_str());
    EXPECT_EQ(output(), "10:00:01.000 L  1 a\n10:00:02.000 L  1 b\n");
}

TEST(DumpScanTest, FindDebugEntryChecksEveryField) {
    initDumpTimeWindowAt(fileTimeAt(12, 0, 0));
    struct Case {
        const char* what;
        uint64_t time;
        uint16_t size, marker, driver, msgType;
        bool found;
    };
    const uint64_t t = fileTimeAt(10, 0, 0);
    const Case cases[] = {
        {"plausible", t, 8, 0xFFFF, 1, type(1, 3), true},
        {"before 1996", 1000, 8, 0xFFFF, 1, type(1, 3), false},
        {"far future", fileTimeAt(12, 0, 0) + 40ULL * 86400 * 10000000, 8, 0xFFFF, 1, type(1, 3), false},
        {"size 0", t, 0, 0xFFFF, 1, type(1, 3), false},
        {"size 2157", t, 2157, 0xFFFF, 1, type(1, 3), false},
        {"old form", t, 8, 0x0000, 1, type(1, 3), false},
        {"driver 100", t, 8, 0xFFFF, 100, type(1, 3), false},
        {"kind 5", t, 8, 0xFFFF, 1, type(1, 5), false},
        {"class 33", t, 8, 0xFFFF, 1, type(33, 3), false},
        {"class index 14", t, 8, 0xFFFF, 1, type(15, 3), false},
        {"class index 28", t, 8, 0xFFFF, 1, type(29, 3), false},
        {"class index 27", t, 8, 0xFFFF, 1, type(28, 3), true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> block(64, 0);
        dbgrec::DebugEntryHeader h{c.time, c.size, c.marker, c.driver, c.msgType, 1};
        std::memcpy(block.data() + 8, &h, sizeof h);
        EXPECT_EQ(findDebugEntry(block.data(), long(block.size())), c.found ? 8 : -1) << c.what;
    }
    uint8_t small[23] = {};
    EXPECT_EQ(findDebugEntry(small, 23), -1);
}
