// Raw files with rotation, replay, the crash-dump scan.
#include "trace_test_util.h"

#include "records/le_bytes.h"

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <random>

using namespace tracetest;
namespace fs = std::filesystem;

namespace {

class RawFileTest : public TraceTest {
  protected:
    void SetUp() override {
        TraceTest::SetUp();
        // The process number keeps test programs that run at the same time out of each other's
        // files. A directory left by an earlier run with the same number is removed first.
        dir_ = fs::temp_directory_path() / ("zorvath-raw-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The raw file and the dump list are kept outside the fixture, so they would carry over
        // into the next test. The file is closed before its directory is removed.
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
    // Defined further down, behind the reference scan that it needs.
    void expectScanLikeTheList(const fs::path& dump);
    fs::path dir_;
};

} // namespace

TEST_F(RawFileTest, RotationMovesTheSetDownAndCreatesANewNewest) {
    settings().rawFileName = (dir_ / "trace").string();
    // A set has four files and trace.3 is the newest. Each file moves down one number, the
    // contents of trace.0 are dropped, and an empty trace.3 is opened for writing at offset 0.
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
    // Sends one filled buffer down the path that trace data takes. outputRequest writes it at
    // rawWriteOffset and moves the offset on by count. The ASSERT leaves only the lambda, not the
    // test.
    auto copy = [](char fill, uint32_t size) {
        QueElem* b = queAlloc(size);
        ASSERT_NE(b, nullptr);
        std::memset(b->buffer, fill, size);
        b->count = size;
        outputRequest(b);
    };
    copy('A', 4096);
    settings().rawWriteOffset = 0xFFFFF000u; // as after 4 GiB of copies (the file stays sparse)
    // This copy lies across the 4 GiB line: 0xFFFFF000 + 0x2000 = 0x100001000. An offset of 32
    // bits would come out as 0x1000, and the next copy would land there.
    copy('B', 8192);
    EXPECT_EQ(settings().rawWriteOffset, 0x100001000u);
    copy('C', 4096);
    ::close(settings().rawFile);
    settings().rawFile = -1;
    EXPECT_EQ(fs::file_size(dir_ / "trace.3"), 0x100002000u);
    std::ifstream f(dir_ / "trace.3", std::ios::binary);
    char at[3] = {};
    // Offset 0x1000 is just behind the A block, in the part never written, and must read as zero.
    // The other two places are the last byte of B and the first of C, so they show that C follows
    // B with no gap or overlap.
    f.seekg(0x1000);
    f.read(&at[0], 1);
    f.seekg(0x100000FFF);
    f.read(&at[1], 1);
    f.seekg(0x100001000);
    f.read(&at[2], 1);
    // The length is given because the text begins with a NUL.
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
    // With no trace.1 to take its place, trace.0 keeps its contents. The files above the hole
    // still move down, and the hole itself is filled by trace.2.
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
    // Only the beginning is compared, since the reason behind the arrow comes from the system.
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
    // Without this the replay would start with the last number and time of the first parse and
    // print other sequence reports.
    parserState() = ParserState{};
    writeFile(dir_ / "trace.3", buf);
    // Just above the 2176 bytes of the longest record, so a whole record still fits, while the
    // rest of a cut one must be carried over to the next read.
    settings().bufferSize = 2300; // many reads, records cut between them
    interpretFile((dir_ / "trace.3").string().c_str());
    EXPECT_EQ(output(), whole);
}

TEST_F(RawFileTest, ShortFileEndsWithItsIncompleteRecordUnprinted) {
    std::vector<uint8_t> buf;
    addText(buf, fileTimeAt(10, 0, 0), 1, type(1, 1), 0, "whole");
    addText(buf, fileTimeAt(10, 0, 1), 1, type(1, 1), 0, "cut off");
    // The second record now ends before its full length. That is no error: the replay still
    // returns true and leaves the record out.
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
        // The replay and the dump scan have the same signature, so one loop can check both.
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
    // A fixed start value gives the same image in every run. The bytes come from bit 16 upwards,
    // as the low bits of such a generator repeat after a short period.
    uint32_t x = 12345;
    for (auto& b : img) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    return img;
}

void plant(std::vector<uint8_t>& img, size_t offset, uint32_t seq, const std::string& text) {
    std::vector<uint8_t> rec;
    // The number is also the second of the time, so the expected lines can be read off: number 3
    // prints as 10:00:03. The copy below is not checked against the end of the image, so the
    // caller has to leave room behind the offset.
    addText(rec, fileTimeAt(10, 0, int(seq)), 1, type(1, 3), seq, text);
    std::memcpy(img.data() + offset, rec.data(), rec.size());
}

} // namespace

TEST_F(RawFileTest, CrashDumpScanFindsRecordsInSequenceOrderOnce) {
    auto img = noisyImage(4 * 4096 + 1000);
    plant(img, 100, 3, "third");
    // The head of this record starts 4 bytes before offset 4096 and goes on behind it, so the scan
    // must not lose what lies across two steps.
    plant(img, 4092, 1, "first, 4 bytes before the end of a step");
    plant(img, 8192, 4, "fourth, at the start of a step");
    // Numbered records are told apart by number alone. This one has another text and is dropped
    // all the same, because number 1 was already found at 4092.
    plant(img, 9000, 1, "duplicate of the first");
    plant(img, 12000, 2, "second");
    writeFile(dir_ / "memory.dmp", img);
    analyseCrashDump((dir_ / "memory.dmp").string().c_str());
    EXPECT_EQ(output(), "10:00:01.000 L  1 first, 4 bytes before the end of a step\n"
                        "10:00:02.000 L  1 second\n"
                        "10:00:03.000 L  1 third\n"
                        "10:00:04.000 L  1 fourth, at the start of a step\n");
    EXPECT_EQ(dumpListSize(), 4u);
    expectScanLikeTheList(dir_ / "memory.dmp");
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
    // The same bytes in a later step of the scan. Of the five records planted, four are therefore
    // kept.
    std::memcpy(img.data() + 4096 + 512, rec.data(), rec.size());
    rec.clear();
    // Number, time, driver and type are those of the remark. Only the text differs, and that is
    // enough to keep both.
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
    expectScanLikeTheList(dir_ / "texts.dmp");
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
    // The scan meets the text first, then number 2, then number 1, which has to go in front of the
    // text already stored. This second copy must still be recognised, though a text shares its
    // number.
    plant(img, 4096 + 2048, 1, "numbered record"); // a copy of it further on
    writeFile(dir_ / "wrapped.dmp", img);
    analyseCrashDump((dir_ / "wrapped.dmp").string().c_str());
    EXPECT_EQ(output(), "10:00:01.000 L  1 numbered record\n"
                        "10:00:01.000 L  0 untyped print\n"
                        "10:00:02.000 L  1 next numbered record\n");
    EXPECT_EQ(dumpListSize(), 3u);
    expectScanLikeTheList(dir_ / "wrapped.dmp");
}

TEST_F(RawFileTest, CrashDumpWithoutPlausibleRecordsPrintsNothing) {
    auto img = noisyImage(3 * 4096);
    // A header with a time before 1996 and one with a refused class.
    std::vector<uint8_t> rec;
    addText(rec, 1000, 1, type(1, 3), 1, "relative time");
    std::memcpy(img.data() + 64, rec.data(), rec.size());
    rec.clear();
    // Time, size and kind are fine here, so the class is the only ground for refusing it.
    addText(rec, fileTimeAt(10, 0, 0), 1, type(7, 3), 1, "class index 6");
    std::memcpy(img.data() + 512, rec.data(), rec.size());
    writeFile(dir_ / "empty.dmp", img);
    analyseCrashDump((dir_ / "empty.dmp").string().c_str());
    EXPECT_EQ(output(), "");
    EXPECT_EQ(dumpListSize(), 0u);
    expectScanLikeTheList(dir_ / "empty.dmp");
}

TEST_F(RawFileTest, CrashDumpRecordsGoToTheRawFile) {
    auto img = noisyImage(2 * 4096);
    plant(img, 0, 2, "b");
    // The record before it is 24 bytes long and ends well short of offset 40. The numbers are
    // planted in falling order, so the replay below also shows that the raw file was written in
    // sequence order.
    plant(img, 40, 1, "a");
    writeFile(dir_ / "m.dmp", img);
    settings().rawFileName = (dir_ / "out").string();
    // With a raw file open the records found go there and nothing is printed.
    ASSERT_EQ(openRawFiles(0), 0);
    analyseCrashDump((dir_ / "m.dmp").string().c_str());
    EXPECT_EQ(output(), "");
    ::close(settings().rawFile);
    // No raw file is open during the replay, so its records are printed.
    settings().rawFile = -1;
    interpretFile((dir_ / "out.3").string().c_str());
    EXPECT_EQ(output(), "10:00:01.000 L  1 a\n10:00:02.000 L  1 b\n");
}

namespace {

// The crash-dump scan's result as a plain list walked from its head for every
// record found: in sequence order; per number its numbered record (kinds 3
// and 4) first and once, whatever its bytes, then the texts (kinds 1 and 2)
// in the order found, each distinct text once.
class ReferenceScan {
  public:
    // Finds the place for one record. The walk ends at the first higher number, so a text goes
    // behind all entries of its own number, unless one of them has the same bytes. A numbered
    // record needs to look only at the first entry of its number: if that is numbered, the new one
    // is dropped, otherwise it goes in front of the texts.
    void add(const uint8_t* r) {
        // The vector takes the whole record with its padding, so the comparison of texts covers
        // the head and the rounding bytes too.
        const std::vector<uint8_t> rec(r, r + dbgrec::recordLength(le::rd16(r + 8)));
        const int32_t seq = seqOf(rec);
        size_t at = 0;
        for (; at < list_.size(); ++at) {
            const int32_t s = seqOf(list_[at]);
            if (s > seq) break;
            if (s != seq) continue;
            if (numbered(rec)) {
                if (numbered(list_[at])) return;
                break;
            }
            if (list_[at] == rec) return;
        }
        list_.insert(list_.begin() + long(at), rec);
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> all;
        for (const auto& r : list_)
            all.insert(all.end(), r.begin(), r.end());
        return all;
    }
    size_t size() const { return list_.size(); }

  private:
    // Read as a signed number, so 0x80000000 and above are negative and sort before 0. The scan
    // under test has to order them in the same way.
    static int32_t seqOf(const std::vector<uint8_t>& r) { return int32_t(le::rd32(r.data() + 16)); }
    // The kind is in the low four bits of the message type at offset 14. No upper limit is needed,
    // as findDebugEntry has already refused kinds above 4.
    static bool numbered(const std::vector<uint8_t>& r) { return (le::rd16(r.data() + 14) & 0x0F) >= 3; }
    std::vector<std::vector<uint8_t>> list_;
};

// Every header at a 4-byte offset whose whole record lies in the image, in
// the order of the image.
ReferenceScan referenceScan(const std::vector<uint8_t>& img) {
    // findDebugEntry checks times against this window, so it has to be set before the loop.
    initDumpTimeWindow();
    ReferenceScan ref;
    for (size_t o = 0; o + 24 <= img.size(); o += 4) {
        const uint8_t* p = img.data() + o;
        // A result of 0 means that the header is at p itself. The window is just 24 bytes, the
        // least that findDebugEntry accepts, so no later header can be returned. A record that
        // runs past the end of the image is left out.
        if (findDebugEntry(p, 24) == 0 && o + dbgrec::recordLength(le::rd16(p + 8)) <= img.size()) ref.add(p);
    }
    return ref;
}

} // namespace

// The scan of a dump file, through a raw file, gives byte for byte what the
// plain list gives.
void RawFileTest::expectScanLikeTheList(const fs::path& dump) {
    std::ifstream in(dump, std::ios::binary);
    const std::vector<uint8_t> img{std::istreambuf_iterator<char>(in), {}};
    const ReferenceScan ref = referenceScan(img);
    // The calling test has often scanned the same dump already, and its records would still be in
    // the list.
    freeDumpList();
    settings().rawFileName = (dir_ / "scan").string();
    ASSERT_EQ(openRawFiles(0), 0);
    EXPECT_TRUE(analyseCrashDump(dump.string().c_str()));
    ::close(settings().rawFile);
    settings().rawFile = -1;
    std::ifstream raw(dir_ / "scan.3", std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(raw), {}};
    EXPECT_EQ(dumpListSize(), ref.size()) << dump;
    const std::vector<uint8_t> want = ref.bytes();
    // This has to stop the check when the sizes differ, because std::mismatch below goes by the
    // length of got and would read past the end of a shorter want.
    ASSERT_EQ(got.size(), want.size()) << dump;
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << dump << ": first difference at byte " << (diff.first - got.begin());
}

namespace {

// A driver's trace as it writes it into its ring: numbered records with rising
// numbers, each followed by a few texts that carry its number; some texts
// printed twice alike (the same bytes), some numbers taken twice by numbered
// records of other bytes.
std::vector<std::vector<uint8_t>> makeTrace(std::mt19937& rng, size_t records, uint32_t firstSeq,
                                            int textsPerNumber) {
    std::vector<std::vector<uint8_t>> trace;
    uint32_t seq = firstSeq;
    auto pick = [&rng](int n) { return int(rng() % uint32_t(n)); };
    auto text = [&](size_t i) {
        // Mostly short lines, now and then one of the longest.
        size_t n = pick(50) == 0 ? 2100 + size_t(pick(57)) : 1 + size_t(pick(120));
        std::string t(n, char('a' + i % 26));
        // The first 12 characters give way to the record's index, so neighbouring texts differ.
        // The index is mostly shorter than that, and the text shrinks with it: a text of 100
        // letters at index 7 becomes "7" and 88 letters.
        t.replace(0, std::min(n, size_t(12)), std::to_string(i).substr(0, std::min(n, size_t(12))));
        return t;
    };
    for (size_t i = 0; trace.size() < records; ++i) {
        std::vector<uint8_t> r;
        const uint64_t time = fileTimeAt(10, 0, 0) + i * 10000;
        // One roll of 20 decides the record: 0 repeats the last one, 1 adds a numbered record
        // under the current number, and the next 2 * textsPerNumber values add a text. The rest
        // start a new number. With textsPerNumber 1 that is 16 of 20. With 9 nothing is left for
        // it, so the whole trace hangs on its first number.
        const int roll = pick(20);
        if (roll == 0 && !trace.empty()) { // a text printed twice
            trace.push_back(trace.back());
            continue;
        }
        if (roll == 1 && i > 0) { // another numbered record under the last number
            addText(r, time, 2, type(1 + pick(5), 3 + pick(2)), seq, text(i));
        } else if (roll < 2 + textsPerNumber * 2 && i > 0) {
            addText(r, time, 0, type(1 + pick(5), 1 + pick(2)), seq, text(i));
        } else {
            // Raised before use, so a trace begins with firstSeq + 1. The conditions on i above
            // make sure that the first record comes here and later texts have a number to carry.
            addText(r, time, 1, type(1 + pick(5), 3 + pick(2)), ++seq, text(i));
        }
        trace.push_back(std::move(r));
    }
    return trace;
}

// An image of noise with pieces of records at 4-byte offsets.
class DumpImage {
  public:
    explicit DumpImage(uint32_t seed) : noise_(seed) {}
    void gap(size_t maxBytes) {
        // A multiple of 4, from 0 up to maxBytes. Record lengths are multiples of 8, so whatever
        // follows a gap still starts at a 4-byte offset, where the scan looks.
        const size_t n = size_t(noise_() % uint32_t(maxBytes / 4 + 1)) * 4;
        for (size_t i = 0; i < n; ++i)
            img_.push_back(uint8_t(noise_()));
    }
    void put(const std::vector<std::vector<uint8_t>>& trace, size_t from, size_t to) {
        // The index wraps at the end of the trace, as in a ring, so from and to may lie beyond its
        // size.
        for (size_t i = from; i < to; ++i)
            img_.insert(img_.end(), trace[i % trace.size()].begin(), trace[i % trace.size()].end());
    }
    std::vector<uint8_t>& bytes() { return img_; }

  private:
    std::mt19937 noise_;
    std::vector<uint8_t> img_;
};

} // namespace

TEST_F(RawFileTest, CrashDumpScanOfLargeDumpsKeepsWhatThePlainListKeeps) {
    struct Case {
        const char* name;
        size_t records;
        uint32_t firstSeq;
        int textsPerNumber;
        enum { Rising, Wrapped, Shuffled, Repeated, Snapshots, Truncated } layout;
    };
    // The case that crosses the sign starts 255 below 0x7FFFFFFF. Its later numbers are negative
    // when read as signed and have to come out before the earlier ones.
    const Case cases[] = {
        {"rising", 3000, 0, 1, Case::Rising},
        {"wrapped", 2000, 100, 2, Case::Wrapped},
        {"shuffled", 2000, 0, 1, Case::Shuffled},
        {"repeated", 1000, 7, 1, Case::Repeated},
        {"snapshots", 1200, 0, 1, Case::Snapshots},
        {"text-heavy", 2000, 0, 9, Case::Shuffled},
        {"numbers crossing the sign", 1500, 0x7FFFFF00u, 1, Case::Wrapped},
        {"truncated", 800, 0, 2, Case::Truncated},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        // The trace is drawn from one seed and the noise from the next. Both are fixed for each
        // case, so a failure can be repeated.
        std::mt19937 rng(seed++);
        const auto trace = makeTrace(rng, c.records, c.firstSeq, c.textsPerNumber);
        const size_t n = trace.size();
        DumpImage img(seed);
        img.gap(4096);
        switch (c.layout) {
        case Case::Rising:
        case Case::Truncated:
            img.put(trace, 0, n);
            break;
        case Case::Wrapped: // the ring's older half lies behind its newer one
            img.put(trace, n / 3, n);
            img.put(trace, 0, n / 3);
            break;
        case Case::Shuffled: {
            std::vector<std::pair<size_t, size_t>> pieces;
            for (size_t at = 0; at < n;) {
                // Pieces of 1 to 60 records. Within a piece the order stays, but a text may now
                // lie far from the numbered record that it belongs to, before or behind it.
                size_t len = std::min(n - at, size_t(1 + rng() % 60));
                pieces.emplace_back(at, at + len);
                at += len;
            }
            std::shuffle(pieces.begin(), pieces.end(), rng);
            for (const auto& [from, to] : pieces) {
                img.put(trace, from, to);
                img.gap(300);
            }
            break;
        }
        case Case::Repeated: // the same trace, again and again
            for (int copy = 0; copy < 8; ++copy) {
                img.put(trace, 0, n);
                img.gap(5000);
            }
            break;
        case Case::Snapshots: // the ring at several moments: windows that overlap and wrap
            // Six windows, each holding one full length of the trace and starting half a length
            // after the one before. In each of them the last three quarters lie in front of the
            // first quarter, so most records turn up several times and in different surroundings.
            for (size_t at = 0; at < 3 * n; at += n / 2) {
                img.put(trace, at + n / 4, at + n);
                img.put(trace, at, at + n / 4);
            }
            break;
        }
        img.gap(1000);
        // The gap at the end has at most 1000 bytes, so a cut of 1500 takes at least 500 from the
        // trace itself. A record cut in this way must not be stored.
        if (c.layout == Case::Truncated) img.bytes().resize(img.bytes().size() - 1500);
        // Adds the name of the case to failures inside expectScanLikeTheList, which knows only the
        // file.
        SCOPED_TRACE(c.name);
        writeFile(dir_ / "large.dmp", img.bytes());
        expectScanLikeTheList(dir_ / "large.dmp");
    }
}

TEST(DumpScanTest, FindDebugEntryChecksEveryField) {
    // The window is set from a fixed time instead of the clock, so the far-future row does not
    // depend on the day of the run.
    initDumpTimeWindowAt(fileTimeAt(12, 0, 0));
    struct Case {
        const char* what;
        uint64_t time;
        uint16_t size, marker, driver, msgType;
        bool found;
    };
    const uint64_t t = fileTimeAt(10, 0, 0);
    // Each refused row differs from the plausible one in a single field, so a row that fails names
    // the check at fault. Times are in units of 100 ns, which makes the far-future row 40 days
    // ahead. Class indexes 27 and 28 stand on either side of a limit.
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
        // The header is put at offset 8 of a block of zeros, so the result has to be its offset
        // and not merely a sign that something was found. The zeros before it must not pass as a
        // header.
        std::memcpy(block.data() + 8, &h, sizeof h);
        EXPECT_EQ(findDebugEntry(block.data(), long(block.size())), c.found ? 8 : -1) << c.what;
    }
    // One byte short of the 24 that a header takes, so there is nothing to look at and the result
    // is the same as for no match.
    uint8_t small[23] = {};
    EXPECT_EQ(findDebugEntry(small, 23), -1);
}
