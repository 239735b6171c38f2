// Firmware files: the driver directory, tar members and plain files loaded
// into memory, the single file object, dumps written back and the protocol
// image chosen for a controller's switch type.
#include "tests/xdi/firmware_fixture.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Owns one block returned by a loader and hands it to xdiFreeFile at the end of the scope, also
// when an ASSERT leaves the test early and also with a null pointer after a failed load. A copy
// would free the same block twice, so the tests pass these by pointer.
struct Loaded {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ~Loaded() { xdiFreeFile(data); }
    sim::Bytes bytes() const { return data ? sim::Bytes(data, data + length) : sim::Bytes{}; }
};

// Byte i is i * 7 + seed modulo 256, so seed 1 starts 1, 8, 15. As 7 is odd, the sequence repeats
// only after 256 bytes, and data read from a slightly shifted offset or from the member with
// another seed compares unequal.
sim::Bytes pattern(size_t n, uint8_t seed) {
    sim::Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + seed);
    return b;
}

} // namespace

// Accepted text gets a closing backslash unless it already ends in one. A leading backslash, empty
// text, null or text that is too long brings back the default directory.
TEST_F(FirmwareTest, DriverDirectoryTakesInstallDirOrKeepsTheDefault) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"C:\\Drv", "C:\\Drv\\"},
        {"C:\\Drv\\", "C:\\Drv\\"},
        {"\\Drv", "vesdn\\"},
        {"", "vesdn\\"},
        {nullptr, "vesdn\\"},
    };
    for (const auto& c : cases) {
        // Another directory is set before each row, so a row that expects the default passes only
        // if the call really resets the setting rather than leaving it alone.
        xdiSetDriverDirectory("other");
        xdiSetDriverDirectory(c.text);
        EXPECT_STREQ(xdiDriverDirectory(), c.expected) << (c.text ? c.text : "(null)");
    }
    // 138 characters is the longest text accepted; with the added backslash and the terminating
    // zero that makes 140 bytes. One character more is not cut short but falls back to the
    // default.
    std::string longest(138, 'd'), tooLong(139, 'd');
    xdiSetDriverDirectory(longest.c_str());
    EXPECT_EQ(std::string(xdiDriverDirectory()), longest + "\\");
    xdiSetDriverDirectory(tooLong.c_str());
    EXPECT_STREQ(xdiDriverDirectory(), "vesdn\\");
}

TEST_F(FirmwareTest, TarMembersAreFoundCaseInsensitiveBehindRoundedBlocks) {
    // The sizes cover the rounding of member data to 512-byte blocks: 1000 bytes occupy 1024, 512
    // need no padding, and 3 occupy a whole block. The third header therefore lies at 1536 + 512 +
    // 512 = 2560, and a wrong step over either earlier member would miss it.
    auto first = pattern(1000, 1), second = pattern(512, 2), third = pattern(3, 3);
    put("te_prot.PM", sim::makeTar({{"TE_ETSI.PM", first}, {"TE_QSIG.PM", second}, {"te_us.pm", third}}));
    Loaded a, b, c;
    // Case is varied both ways: a lower-case request for an upper-case member here, and an
    // upper-case request for the lower-case te_us.pm below.
    a.data = CopyTarToMemory("vesdn\\te_prot.PM", "te_etsi.pm", &a.length, 0);
    b.data = CopyTarToMemory("vesdn\\te_prot.PM", "TE_QSIG.PM", &b.length, 0);
    c.data = CopyTarToMemory("vesdn\\te_prot.PM", "TE_US.PM", &c.length, 0);
    EXPECT_EQ(a.bytes(), first);
    EXPECT_EQ(b.bytes(), second);
    EXPECT_EQ(c.bytes(), third);
    // The second member's header lies at 512 + 1024.
    EXPECT_TRUE(traced("ReadTar: File TE_QSIG.PM length 512"));
}

TEST_F(FirmwareTest, MaximumCutsTheReadAndTheLengthSaysWhatTheBlockHolds) {
    auto data = pattern(1000, 1);
    put("te_prot.PM", sim::makeTar({{"TE_ETSI.PM", data}}));
    put("TE_ETSI.PM", data);
    // A maximum below the size cuts the block, one above it changes nothing (5000 still gives
    // 1000), and 0 means no limit. The archive reader and the plain file loader have to agree on
    // every row.
    struct Case {
        uint32_t maximum;
        uint32_t expected;
    } cases[] = {{100, 100}, {999, 999}, {1000, 1000}, {5000, 1000}, {0, 1000}};
    for (const auto& c : cases) {
        Loaded member, file;
        member.data = CopyTarToMemory("vesdn\\te_prot.PM", "TE_ETSI.PM", &member.length, c.maximum);
        // The plain file loader takes a name relative to the driver directory, while
        // CopyTarToMemory is given the path with the folder in it.
        file.data = xdiLoadFile("TE_ETSI.PM", &file.length, c.maximum);
        for (const Loaded* l : {&member, &file}) {
            ASSERT_NE(l->data, nullptr) << c.maximum;
            EXPECT_EQ(l->length, c.expected) << c.maximum;
            EXPECT_EQ(l->bytes(), sim::Bytes(data.begin(), data.begin() + c.expected)) << c.maximum;
        }
    }
}

TEST_F(FirmwareTest, ArchiveMadeByGnuTarIsRead) {
    // The wanted image is archived second, behind a 700-byte member, so the reader has to step
    // over 512 + 1024 bytes of a foreign archive to find it.
    auto image = sim::makeProtocolImage(3000, "[F#0] ETSI microcode");
    put("TE_ETSI.PM", image);
    put("TE_NI.PM", pattern(700, 9));
    std::string cmd = "cd '" + (root_ / "vesdn").string() +
                      "' && tar --format=ustar -cf te_prot.PM TE_NI.PM TE_ETSI.PM 2>/dev/null";
    // Any non-zero exit status counts as a missing tool. With CI set to "true" that fails the
    // test, so the check cannot vanish unnoticed there; elsewhere the test is skipped.
    if (std::system(cmd.c_str()) != 0) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "GNU tar missing";
        GTEST_SKIP() << "GNU tar missing";
    }
    // With the plain file gone, the bytes can come only from the archive.
    std::filesystem::remove(root_ / "vesdn" / "TE_ETSI.PM");
    Loaded l;
    l.data = CopyTarToMemory("vesdn\\te_prot.PM", "TE_ETSI.PM", &l.length, 0);
    EXPECT_EQ(l.bytes(), image);
}

TEST_F(FirmwareTest, ArchiveMadeByPythonTarfileIsRead) {
    auto image = sim::makeProtocolImage(1500, "[F#2] QSIG microcode");
    put("TE_ETSI.PM", image);
    std::string dir = (root_ / "vesdn").string();
    // The ustar format is asked for explicitly, so the headers do not depend on the default of the
    // tarfile module.
    std::string cmd = "cd '" + dir + "' && python3 -c \"import tarfile; t = tarfile.open('te_protu.PM', 'w', "
                      "format=tarfile.USTAR_FORMAT); t.add('TE_ETSI.PM'); t.close()\" 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "python3 missing";
        GTEST_SKIP() << "python3 missing";
    }
    std::filesystem::remove(root_ / "vesdn" / "TE_ETSI.PM");
    Loaded l;
    l.data = CopyTarToMemory("vesdn\\te_protu.PM", "te_etsi.pm", &l.length, 0);
    EXPECT_EQ(l.bytes(), image);
}

TEST_F(FirmwareTest, BrokenArchivesFailCleanly) {
    // The first member takes 512 + 2048 bytes, so the header of TE_NI.PM lies at 2560. All the
    // damage sits before it, and the lookup of TE_NI.PM has to pass through the broken part. The
    // cut at 1800 falls inside the data of the first member, which ends at 2512.
    auto good = sim::makeTar({{"TE_ETSI.PM", pattern(2000, 4)}, {"TE_NI.PM", pattern(10, 5)}});
    struct Case {
        const char* what;
        sim::Bytes archive;
    } cases[] = {
        {"under 1024 bytes", sim::Bytes(good.begin(), good.begin() + 1000)},
        {"truncated inside the first member", sim::Bytes(good.begin(), good.begin() + 1800)},
        {"wrong checksum", good},
        {"size field of 11 sevens", good},
        {"empty name", good},
    };
    // Offsets into the first tar header: the checksum field starts at 148, the size field at 124
    // and the name at 0. Eleven octal sevens are 8589934591 bytes, far beyond the end of the
    // archive.
    cases[2].archive[148] ^= 1;
    std::memset(&cases[3].archive[124], '7', 11);
    cases[4].archive[0] = 0;
    for (const auto& c : cases) {
        put("te_prot.PM", c.archive);
        Loaded l;
        l.data = CopyTarToMemory("vesdn\\te_prot.PM", "TE_NI.PM", &l.length, 0);
        EXPECT_EQ(l.data, nullptr) << c.what;
        EXPECT_EQ(l.length, 0u) << c.what;
    }
    EXPECT_TRUE(traced("File 'TE_NI.PM' not found in archive 'vesdn\\te_prot.PM'"));
}

// The archive holds no TE_QSIG.PM, so xdiLoadArchive goes on to the plain file of that name in the
// driver directory. With an empty firmware file name there is nothing to look for and it returns
// null.
TEST_F(FirmwareTest, MissingMemberFallsBackToPlainFile) {
    IoAdapter c{};
    std::strcpy(c.protocolFile, "te_prot.PM");
    std::strcpy(c.firmwareFile, "TE_QSIG.PM");
    put("te_prot.PM", sim::makeTar({{"TE_ETSI.PM", pattern(600, 1)}}));
    put("TE_QSIG.PM", pattern(300, 8));
    Loaded l;
    l.data = xdiLoadArchive(&c, &l.length, 0);
    EXPECT_EQ(l.bytes(), pattern(300, 8));
    c.firmwareFile[0] = 0;
    // The result is compared but not stored in l, which still owns the block of the first load.
    EXPECT_EQ(xdiLoadArchive(&c, &l.length, 0), nullptr);
    EXPECT_TRUE(traced("xdiLoadArchive: No Protocol FileName !"));
    EXPECT_EQ(xdiLoadFile(nullptr, &l.length, 0), nullptr);
    EXPECT_TRUE(traced("xdiLoadFile: NULL arg"));
}

TEST_F(FirmwareTest, FileObjectReadsSeeksAndAdmitsOneOpenFile) {
    put("dsp.bin", pattern(100, 0));
    XdiFile* f = xdiOpenFile("dsp.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 100u);
    // The second open is refused while f is open, even for the same file; OsCloseFile below makes
    // room for the next one.
    EXPECT_EQ(xdiOpenFile("dsp.bin"), nullptr);
    EXPECT_TRUE(traced("XDI: handle only one open file at a time"));

    uint8_t buf[64];
    EXPECT_EQ(f->read(f, buf, 60), 60);
    // A read at the end of the file is short rather than an error: 60 bytes, then the remaining
    // 40, then 0.
    EXPECT_EQ(f->read(f, buf, 60), 40);
    EXPECT_EQ(buf[0], pattern(100, 0)[60]);
    EXPECT_EQ(f->read(f, buf, 60), 0);
    // Rows build on each other, starting at position 100 after the reads. Whence 0 counts from the
    // start, 1 from the current position, and 2 backwards from the current position: 30 leads from
    // 100 to 70, and 71 from there would be -1 and fails. Position 100, the end, is still allowed.
    // A refused seek, including the unknown whence 3, leaves the position unchanged.
    struct Seek {
        int32_t offset;
        int whence;
        int32_t rc;
        uint32_t position;
    } seeks[] = {
        {10, 0, 0, 10}, {5, 1, 0, 15}, {-20, 1, -1, 15}, {-15, 1, 0, 0}, {100, 0, 0, 100},
        {101, 0, -1, 100}, {30, 2, 0, 70}, {71, 2, -1, 70}, {1, 3, -1, 70}, {-1, 0, -1, 70},
    };
    for (const auto& s : seeks) {
        EXPECT_EQ(f->seek(f, s.offset, s.whence), s.rc) << s.offset << "/" << s.whence;
        EXPECT_EQ(f->state->position, s.position) << s.offset << "/" << s.whence;
    }
    OsCloseFile(f);
    XdiFile* again = xdiOpenFile("dsp.bin");
    ASSERT_NE(again, nullptr);
    OsCloseFile(again);
    // Closing gives back all memory of the file object, so no block may remain counted after two
    // rounds of open and close.
    EXPECT_EQ(sys_AllocMemBlocks, 0u);
}

// Success is reported by returning the source pointer, failure by null. The target has to exist
// beforehand, and a name of 256 characters is refused.
TEST_F(FirmwareTest, MemoryGoesIntoAnExistingFileOfThatLength) {
    auto dump = pattern(256, 6);
    EXPECT_EQ(CopyMemoryToFile("vesdn\\dump.bin", 256, dump.data()), nullptr); // nothing is created
    put("dump.bin", sim::Bytes(256, 0));
    EXPECT_EQ(CopyMemoryToFile("vesdn\\dump.bin", 256, dump.data()), dump.data());
    EXPECT_EQ(get("dump.bin"), dump);
    std::string longName(256, 'x');
    EXPECT_EQ(CopyMemoryToFile(longName.c_str(), 256, dump.data()), nullptr);
    EXPECT_TRUE(traced("to long"));
}

TEST_F(FirmwareTest, ArchiveIsChosenInTheOrderMUNone) {
    // The archives are added from the least to the most preferred, so each call has to choose the
    // new one over those already present: plain gives type 1, u type 2 and m type 3. They have no
    // members, so the choice cannot rest on their content.
    IoAdapter c{};
    EXPECT_EQ(xdiSetArchive(&c, "PM"), 0);
    EXPECT_TRUE(traced("xdiSetArchive: cannot find firmware archive (*.PM) on vesdn\\"));
    EXPECT_EQ(c.archiveType, 0u);
    put("te_prot.PM", sim::makeTar({}));
    EXPECT_EQ(xdiSetArchive(&c, "PM"), 1);
    EXPECT_STREQ(c.protocolFile, "te_prot.PM");
    EXPECT_EQ(c.archiveType, 1u);
    put("te_protu.PM", sim::makeTar({}));
    EXPECT_EQ(xdiSetArchive(&c, "PM"), 1);
    EXPECT_EQ(c.archiveType, 2u);
    put("te_protm.PM", sim::makeTar({}));
    EXPECT_EQ(xdiSetArchive(&c, "PM"), 1);
    EXPECT_STREQ(c.protocolFile, "te_protm.PM");
    EXPECT_EQ(c.archiveType, 3u);
}

TEST_F(FirmwareTest, ProtocolImageFollowsSwitchTypeArchiveTypeAndVariant) {
    // Ids 9 and 33 are refused with archive type 1 and accepted with type 2; id 39 is refused as a
    // bad id. The code is 0x80 plus the id for 9, 21 and 33 (0x80 + 21 = 0x95), but id 0 gives
    // 0x81 and id 1 gives 0x80. Variant 1 turns TE_ETSI.PM into TE_ETSI2.PM for id 0.
    struct Case {
        uint32_t protocolId;
        uint32_t archiveType;
        uint32_t variant;
        int result;
        const char* image;
        uint32_t code;
    } cases[] = {
        {0, 1, 0, 1, "TE_ETSI.PM", 0x81},  {0, 1, 1, 1, "TE_ETSI2.PM", 0x81}, {9, 1, 0, 0, "", 0},
        {9, 2, 0, 1, "TE_US.PM", 0x89},    {21, 3, 0, 1, "TE_MULTI.PM", 0x95}, {33, 1, 0, 0, "", 0},
        {33, 2, 0, 1, "TE_ETSI.PM", 0xA1}, {1, 1, 1, 1, "TE_1TR62.PM", 0x80}, {39, 1, 0, 0, "", 0},
    };
    for (const auto& k : cases) {
        IoAdapter c{};
        c.protocolId = k.protocolId;
        c.archiveType = k.archiveType;
        EXPECT_EQ(xdiSetProtocol(&c, "PM", k.variant), k.result) << k.protocolId;
        EXPECT_STREQ(c.firmwareFile, k.image) << k.protocolId;
        EXPECT_EQ(c.protocolCode, k.code) << k.protocolId;
    }
    EXPECT_TRUE(traced("protocol US not supported"));
    EXPECT_TRUE(traced("bad protocol id 39"));
    IoAdapter analog{};
    // This card type gets its own image and code although protocol id and archive type are both 0
    // and the suffix passed is PM.
    analog.cardType = 104;
    EXPECT_EQ(xdiSetProtocol(&analog, "PM", 0), 1);
    EXPECT_STREQ(analog.firmwareFile, "TE_MULTI.AM");
    EXPECT_STREQ(analog.protocolName, "ANALOG");
    EXPECT_EQ(analog.protocolCode, 0xA2u);
    // Each row has to sit at the index equal to its protocol id; a row inserted or moved out of
    // order fails here.
    for (uint32_t i = 0; i < kXdiProtocolRows; ++i)
        EXPECT_EQ(ProtocolIdTable[i].protocolId, i);
}

TEST_F(FirmwareTest, SavedBlockTakesTheProtocolCodeOnlyWhenItHasNone) {
    uint8_t block[224] = {};
    IoAdapter c{};
    c.protocolId = 21;
    c.archiveType = 1;
    c.savedConfig = block;
    c.savedConfigLength = sizeof block;
    ASSERT_EQ(xdiSetProtocol(&c, "PM", 0), 1);
    // Byte 19 of the saved block was zero and receives the code for id 21, 0x80 + 21 = 0x95. The
    // second call finds 0x81 there and must keep it, although the id still stands for 0x95.
    EXPECT_EQ(block[19], 0x95);
    EXPECT_TRUE(traced("xdiAdjustProtVersion Cfglib 0 ==> 21"));
    block[19] = 0x81;
    ASSERT_EQ(xdiSetProtocol(&c, "PM", 0), 1);
    EXPECT_EQ(block[19], 0x81);
    EXPECT_TRUE(traced("xdiAdjustProtVersion: Don't adjust any switchtype settings"));
}

TEST_F(FirmwareTest, ProtocolLoadTakesArchiveTypeFromTheNameAndFollowsTheMaster) {
    EXPECT_EQ(xdiSetProtocolLoad(nullptr, 0), 0);
    EXPECT_TRUE(traced("xdiSetProtocolLoad: illegal parameter"));
    EXPECT_EQ(xdiChangeProtocolLoad(nullptr), -1);

    put("te_protu.PM", sim::makeTar({}));
    IoAdapter master{};
    master.familyTag = "PM";
    master.protocolId = 9;
    std::strcpy(master.protocolFile, "te_protu.PM");
    // The master refers to itself, so its own file name counts. The u in te_protu.PM yields
    // archive type 2, which id 9 needs to be accepted.
    master.masterAdapter = &master;
    EXPECT_EQ(xdiSetProtocolLoad(&master, 0), 1);
    EXPECT_EQ(master.archiveType, 2u);
    EXPECT_STREQ(master.firmwareFile, "TE_US.PM");

    IoAdapter second{};
    second.familyTag = "PM";
    second.protocolId = 0;
    second.masterAdapter = &master;
    // The second controller has no archive name of its own and takes over the master's, but its
    // image follows its own protocol id 0.
    EXPECT_EQ(xdiSetProtocolLoad(&second, 0), 1);
    EXPECT_STREQ(second.protocolFile, "te_protu.PM");
    EXPECT_STREQ(second.firmwareFile, "TE_ETSI.PM");
    second.codeVariant = 1;
    // The result tells whether the image changed: 1 when the new variant selects another file, 0
    // when a repeated call finds the same one, and -1 for a null controller.
    EXPECT_EQ(xdiChangeProtocolLoad(&second), 1);
    EXPECT_STREQ(second.firmwareFile, "TE_ETSI2.PM");
    EXPECT_EQ(xdiChangeProtocolLoad(&second), 0);
}

TEST_F(FirmwareTest, FileNamesMatchWhateverTheirCase) {
    put("TE_ETSI.PM", pattern(64, 2));
    Loaded a, b;
    a.data = xdiLoadFile("te_etsi.pm", &a.length, 0);
    EXPECT_EQ(a.bytes(), pattern(64, 2));
    // The folder on disk is lower case, so this load also needs the directory part matched without
    // regard to case.
    xdiSetDriverDirectory("VESDN");
    b.data = xdiLoadFile("Te_Etsi.Pm", &b.length, 0);
    EXPECT_EQ(b.bytes(), pattern(64, 2));
    Loaded c;
    c.data = xdiLoadFile("..\\vesdn\\TE_ETSI.PM", &c.length, 0); // never outside the directory
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(xdiLoadFile("TE_NONE.PM", &c.length, 0), nullptr);
}
