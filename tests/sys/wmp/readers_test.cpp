// Card and line configuration readers over registry fixtures, and the
// switch-type tables as data.
#include "platform/qalvern.h"
#include "sys/wmp/cfg_readers.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "tests/support/file_name_cases.h"
#include "tests/support/platform_test.h"
#include "sys/wmp/cardtype.h"

#include <cstring>
#include <string>

namespace {

// Each test hands registry text to open(), which loads it below kKey and puts the opened
// configuration handle into slot kSlot of the global wmpAdapters. The readers are given only the
// slot number and find the registry through that entry. Tests then check the filled record, the
// traces and, for the writers, the registry itself through value().
class Readers : public PlatformTest {
  protected:
    static constexpr uint32_t kSlot = 2;
    static constexpr const char* kKey = "\\Registry\\Machine\\System\\Adapters\\0002";

    void SetUp() override {
        PlatformTest::SetUp();
        // The slot table is global, so it is zeroed before and after each test; a handle left from
        // another test would otherwise be used by the readers.
        std::memset(wmpAdapters, 0, sizeof wmpAdapters);
        machine().installQalvern();
        dbgConnect("Telbrix", "1.0 (test)");
        dbgSetMask(0xFFFFFFFFu);
    }
    void TearDown() override {
        // The configuration is closed while the miniport adapter it was opened on still exists;
        // only then is the adapter destroyed.
        close();
        dbgDeregister();
        std::memset(wmpAdapters, 0, sizeof wmpAdapters);
        if (mp_) machine().destroyMiniportAdapter(mp_);
        PlatformTest::TearDown();
    }
    // The adapter's key from a fixture, opened as DriverInit has it open.
    void open(const std::string& text) {
        std::string error;
        // The text is put behind a header for kKey. Lines before its first bracket therefore
        // become values of the adapter's own key, and a section such as [Line0] becomes a subkey
        // of it.
        ASSERT_TRUE(machine().registry().loadText("[" + std::string(kKey) + "]\n" + text, kKey, &error))
            << error;
        // Overwrites mp_ without destroying an earlier adapter, so a test that opens several
        // fixtures must close and destroy between them.
        mp_ = machine().createMiniportAdapter(kKey, nullptr);
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, &config_, mp_);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        wmpAdapters[kSlot].mpHandle = mp_;
        wmpAdapters[kSlot].configHandle = config_;
    }
    // Can be called twice, as happens when a test closes and TearDown follows. Clearing the slot's
    // handle as well is what makes a later reader report a missing registry handle instead of
    // using a closed one.
    void close() {
        if (config_) NdisCloseConfiguration(config_);
        config_ = nullptr;
        wmpAdapters[kSlot].configHandle = nullptr;
    }
    int traced(const std::string& text) {
        int n = 0;
        for (auto& r : machine().qalvern()->records())
            if (r.text().find(text) != std::string::npos) ++n;
        return n;
    }
    // An empty sub means the adapter's own key. Null is returned for a missing key as well as for
    // a missing value, so tests that expect a value should check for null before using it.
    const platform::RegValue* value(const std::string& sub, const std::string& name) {
        auto* k = machine().registry().openKey(std::string(kKey) + (sub.empty() ? "" : "\\" + sub), false);
        return k ? machine().registry().value(k, name) : nullptr;
    }
    platform::MiniportAdapter* mp_ = nullptr;
    NDIS_HANDLE config_ = nullptr;
};

TEST_F(Readers, CardRecordDefaultsAndMandatoryCardType) {
    CardCfg c{};
    // Called before open(), while the slot still holds a null configuration handle.
    EXPECT_FALSE(VeGetCfg(kSlot, "A", &c));
    EXPECT_GE(traced("VeGetCfg - registry handle is missing"), 1);
    open("[VendorSpecific]\nCardTypeNum = dword:10\nSerialNumber = dword:4711\nvidi_mode = dword:0\n");
    ASSERT_TRUE(VeGetCfg(kSlot, "A", &c));
    EXPECT_EQ(c.cardType, 10u);
    // InstallDir and CardSubtypeNum are not in the fixture. The record was zeroed, so "vesdn" and
    // the 255 below are defaults that the reader itself has written.
    EXPECT_STREQ(c.installDir, "vesdn");
    EXPECT_EQ(c.serialNumber, 4711u);
    EXPECT_EQ(c.vidiMode, 0u);
    EXPECT_EQ(c.cardSubtype, 255u);
    EXPECT_GE(traced("  SerialNumber      = 4711"), 1);
}

TEST_F(Readers, CardRecordWithoutCardTypeFails) {
    open("[VendorSpecific]\nSerialNumber = dword:1\n");
    CardCfg c{};
    EXPECT_FALSE(VeGetCfg(kSlot, "A", &c));
    EXPECT_GE(traced("GetCfg - read of (DWORD) 'CardTypeNum' failed"), 1);
}

TEST_F(Readers, SetCfgWritesOnlyWhatIsSet) {
    open("[VendorSpecific]\nCardTypeNum = dword:10\n");
    // Zero means "not set" for the serial number and the DSP count, while for the subtype it is
    // 255, the same value the reader gives as its default. Of this record only SerialNumber
    // reaches the registry.
    CardCfg c{};
    c.serialNumber = 99;
    c.cardSubtype = 255;
    ASSERT_TRUE(SetCfg(kSlot, "A", &c));
    ASSERT_NE(value("VendorSpecific", "SerialNumber"), nullptr);
    EXPECT_EQ(value("VendorSpecific", "SerialNumber")->dword, 99u);
    EXPECT_EQ(value("VendorSpecific", "DspCount"), nullptr);
    EXPECT_EQ(value("VendorSpecific", "CardSubtypeNum"), nullptr);
}

TEST_F(Readers, FileNamesAreCutTo31Characters) {
    std::string forty(40, 'p');
    open("[VendorSpecific]\nCardTypeNum = dword:10\nProtocolFile = sz:\"" + forty +
         "\"\nDspFile = sz:\"dsp.bin\"\n[Line0\\VendorSpecific]\nPcCfgFile = sz:\"pc.cfg\"\nPcCfg = "
         "multi_sz:\"a=1\",\"b=2\"\n");
    FileCfg f{};
    // The caller owns the memory for the PcCfg text and passes its size along; the file names are
    // stored in the record itself.
    char buffer[64] = {};
    f.pcCfg = buffer;
    f.pcCfgSize = sizeof buffer;
    ASSERT_TRUE(VeGetFileCfg(kSlot, "A", "Line0", &f));
    EXPECT_EQ(std::string(f.protocolFile), forty.substr(0, 31));
    EXPECT_STREQ(f.dspFile, "dsp.bin");
    EXPECT_STREQ(f.pcCfgFile, "pc.cfg");
    // The strings of the multi_sz stay packed one after the other: "a=1" and its terminating zero
    // fill bytes 0 to 3, so "b=2" starts at byte 4.
    EXPECT_STREQ(buffer, "a=1");
    EXPECT_STREQ(buffer + 4, "b=2");
}

// A text too long for its read buffer (256 bytes for the install
// directory, 128 for a file name) is refused, not cut to another name.
TEST_F(Readers, TextsLongerThanTheirReadBufferKeepTheDefault) {
    // Each row crosses the directory limit and the file limit together. A file name meets two
    // limits: with 127 characters it fits the read buffer and is then cut to 31, with 129 it is
    // refused and the field stays empty.
    struct Case {
        size_t dirLength, fileLength;
        std::string dir, file;
    } cases[] = {
        {255, 127, std::string(255, 'd'), std::string(31, 'p')},
        {256, 128, std::string(255, 'd'), std::string(31, 'p')}, // the reader takes size - 1 of a text of size
        {257, 129, "vesdn", ""},
        {300, 200, "vesdn", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dirLength);
        open("[VendorSpecific]\nCardTypeNum = dword:10\nInstallDir = sz:\"" + std::string(c.dirLength, 'd') +
             "\"\nProtocolFile = sz:\"" + std::string(c.fileLength, 'p') +
             "\"\n[Line0\\VendorSpecific]\nPcCfgFile = sz:\"pc.cfg\"\n");
        CardCfg card{};
        ASSERT_TRUE(VeGetCfg(kSlot, "A", &card));
        EXPECT_EQ(std::string(card.installDir), c.dir);
        FileCfg f{};
        ASSERT_TRUE(VeGetFileCfg(kSlot, "A", "Line0", &f));
        EXPECT_EQ(std::string(f.protocolFile), c.file);
        close();
        machine().destroyMiniportAdapter(mp_);
        // Each round creates its own adapter. With mp_ null, TearDown does not destroy the last
        // one a second time.
        mp_ = nullptr;
    }
}

// File names are relative to the driver's file directory: one that starts at
// a root, names a drive or climbs out with ".." is refused with a trace and
// the default stays. The install directory itself may lie anywhere.
TEST_F(Readers, FileNamesOutsideTheDriverDirectoryKeepTheDefault) {
    // The registry text treats a backslash as an escape, so each one in a name is doubled: a\b is
    // written as a\\b.
    auto quoted = [](const std::string& text) {
        std::string q;
        for (char ch : text) q += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        return "sz:\"" + q + "\"";
    };
    for (const auto& c : telbrix_test::kFileNameCases) {
        SCOPED_TRACE(c.name);
        open("[VendorSpecific]\nCardTypeNum = dword:10\nInstallDir = sz:\"C:\\\\Drv\"\nProtocolFile = " +
             quoted(c.name) + "\nDspFile = sz:\"dsp.bin\"\n[Line0\\VendorSpecific]\n"
             "PcCfgFile = " + quoted(c.name) + "\n");
        // Records pile up over the rounds; clearing them makes the exact trace count below belong
        // to this case alone.
        machine().qalvern()->clear();
        CardCfg card{};
        ASSERT_TRUE(VeGetCfg(kSlot, "A", &card));
        EXPECT_STREQ(card.installDir, "C:\\Drv");
        FileCfg f{};
        // The default for this field comes from the caller and must survive a refusal, whereas the
        // protocol file's default is the empty string of the zeroed record.
        std::strcpy(f.pcCfgFile, "Adapter.cfg");
        ASSERT_TRUE(VeGetFileCfg(kSlot, "A", "Line0", &f));
        EXPECT_EQ(std::string(f.protocolFile), c.inside ? c.name : "");
        EXPECT_EQ(std::string(f.pcCfgFile), c.inside ? c.name : "Adapter.cfg");
        EXPECT_STREQ(f.dspFile, "dsp.bin");
        // The same name is given as ProtocolFile and as PcCfgFile, so a refused one is traced
        // twice. The install directory names a drive and adds no trace.
        EXPECT_EQ(traced("is outside the driver directory, ignored"), c.inside ? 0 : 2);
        close();
        machine().destroyMiniportAdapter(mp_);
        mp_ = nullptr;
    }
}

TEST_F(Readers, VirtualAdapterWithoutCombine) {
    open("[VendorSpecific]\nCardTypeNum = dword:76\n[0\\VendorSpecific]\nCardName = sz:\"MTPX\"\nBindTo = "
         "sz:\"A1\"\n");
    VirtualCfg v{};
    char combine[32];
    // Filling the buffer first proves that the reader writes the terminating zero. A missing
    // Combine is only traced; the call still succeeds with an empty text.
    std::memset(combine, 'z', sizeof combine);
    v.combine = combine;
    v.combineSize = sizeof combine;
    ASSERT_TRUE(VeGetVirtualCfg(kSlot, "V", &v));
    EXPECT_EQ(combine[0], 0);
    EXPECT_STREQ(v.cardName, "MTPX");
    EXPECT_STREQ(v.bindTo, "A1");
    // The card type comes from the adapter's own VendorSpecific key, the two names above from the
    // one below subkey 0. VeSetVirtualCfg writes CardName back to that second key.
    EXPECT_EQ(v.cardType, 76u);
    EXPECT_GE(traced("VeGetVirtualCfg: Combine not found"), 1);
    ASSERT_TRUE(VeSetVirtualCfg(kSlot, "V", "NEWNAME"));
    EXPECT_EQ(value("0\\VendorSpecific", "CardName")->text, "NEWNAME");
}

TEST_F(Readers, TerminalAdapterPortDefaults) {
    open("[VendorSpecific]\nComPortNo = dword:3\n");
    TaCfg t{};
    ASSERT_TRUE(VeGetVeskTaCfg(kSlot, "A", &t));
    EXPECT_EQ(t.comPortNo, 3u);
    // ExtPortSelect is missing from the fixture and the record was zeroed, so 6 is the reader's
    // default.
    EXPECT_EQ(t.extPortSelect, 6u);
}

TEST(SoUintToStr, DigitsOfEveryValue) {
    char t[32];
    // Zero must give one digit, not an empty text. The next value is the largest of 32 bits and
    // needs ten digits and a terminating zero.
    ASSERT_TRUE(SoUintToStr(0, t));
    EXPECT_STREQ(t, "0");
    ASSERT_TRUE(SoUintToStr(4294967295u, t));
    EXPECT_STREQ(t, "4294967295");
    ASSERT_TRUE(SoUintToStr(17, t));
    EXPECT_STREQ(t, "17");
    EXPECT_EQ(SoStrLen("abc"), 3u);
}

// ---- ISDN lines -------------------------------------------------------------------------------------

struct LineCase {
    // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
    // underscores.
    const char* what;
    std::string registry;
    // The expected return value. A row with false can still expect field values, because the
    // reader may have stored some before it gave up.
    bool ok;
    int protocol;  // -1: not checked
    int bChannels; // -1: not checked
    // -1 skips this check too; 0 and 255 are real expected values.
    int tei;
    // Text that must appear in at least one record, or null for no check.
    const char* trace;
};

class LineReader : public Readers, public testing::WithParamInterface<LineCase> {};

TEST_P(LineReader, Reads) {
    const LineCase& c = GetParam();
    open(c.registry);
    LineCfg l{};
    EXPECT_EQ(VeGetLineCfg(kSlot, "A", "Line0", &l), c.ok);
    if (c.protocol >= 0) {
        EXPECT_EQ(l.protocol, c.protocol);
    }
    if (c.bChannels >= 0) {
        EXPECT_EQ(l.bChannelCount, c.bChannels);
    }
    if (c.tei >= 0) {
        EXPECT_EQ(l.tei, c.tei);
    }
    if (c.trace) {
        EXPECT_GE(traced(c.trace), 1);
    }
}

// Ends inside [Line0\VendorSpecific], so the side on which a row adds its text decides the key:
// IsdnSwitchType in front goes to the adapter's key, Tei behind goes to the line's VendorSpecific
// key.
const std::string kBri = "[VendorSpecific]\nCardTypeNum = dword:10\n[Line0]\nIsdnNumBChannels = "
                         "dword:2\n[Line0\\VendorSpecific]\n";
// Gives no channel count, so the rows using it show the defaults: 30 channels without a switch
// type, 23 with switch type 0x4.
const std::string kPri = "[VendorSpecific]\nCardTypeNum = dword:16\n[Line0\\VendorSpecific]\n";

// Switch type 0x80 alone means protocol 0. Extended type 0x100 turns that into 7, while 0x1 is not
// allowed with it and leaves 0 with a trace. A switch type of 3 has two bits set and fails the
// whole read. Tei 64 and 31 channels fall back to 255 and 2, but 12 and 1 are kept. An explicit
// Protocol of 4 is stored and then refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReader,
    testing::Values(
        LineCase{"extended", "IsdnSwitchType = dword:0x80\nExtendedSwitchType = dword:0x100\n" + kBri, true,
                 7, 2, 255, nullptr},
        LineCase{"extended_not_allowed",
                 "IsdnSwitchType = dword:0x80\nExtendedSwitchType = dword:0x1\n" + kBri, true, 0, -1, -1,
                 "VeGetLineCfg - unknown switchtype 0x00000001"},
        LineCase{"two_bits", "IsdnSwitchType = dword:3\n" + kBri, false, -1, -1, -1,
                 "VeGetLineCfg - unknown switchtype 0x00000003"},
        LineCase{"no_switch_type", kBri, true, 0, 2, 255,
                 "VeGetLineCfg - no protocol found; use default ETSI"},
        LineCase{"tei_and_channels", kBri + "Tei = dword:64\nBChnCnt = dword:31\n", true, 0, 2, 255, nullptr},
        LineCase{"tei_kept", kBri + "Tei = dword:12\nBChnCnt = dword:1\n", true, 0, 1, 12, nullptr},
        LineCase{"pri_defaults", kPri, true, 0, 30, 0, "  Primary   =  1, BChnCnt   = 30"},
        LineCase{"pri_protocol_5", "IsdnSwitchType = dword:0x4\n" + kPri, true, 5, 23, 0, nullptr},
        LineCase{"protocol_value", kBri + "Protocol = dword:4\n", false, 4, -1, -1,
                 "VeGetLineCfg - unknown protocol"},
        LineCase{"spid_channels_5",
                 "IsdnSwitchType = dword:0x1\n[VendorSpecific]\nCardTypeNum = "
                 "dword:10\n[Line0]\nIsdnNumBChannels = "
                 "dword:5\n[Line0\\VendorSpecific]\n",
                 false, -1, -1, -1, "VeGetLineCfg ==> invalid reg value IsdnNumBChannels=5"},
        LineCase{"card_type_out_of_range",
                 "[VendorSpecific]\nCardTypeNum = dword:4000\n[Line0\\VendorSpecific]\n", false, -1, -1, -1,
                 "VeGetLineCfg - unknown card type 4000"}),
    [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.what); });

TEST_F(Readers, MsnLineReadsAtMostSixteenNumbers) {
    // Switch type 0x80 makes the reader collect phone numbers from the numbered subkeys. All
    // twenty keys exist, so it is the limit and not a missing key that ends the list at "5515"
    // from subkey 15.
    std::string text =
        "IsdnSwitchType = dword:0x80\n[VendorSpecific]\nCardTypeNum = dword:10\n[Line0\\VendorSpecific]\n"
        "L2Count = dword:20\n";
    for (int i = 0; i < 20; ++i)
        text += "[Line0\\" + std::to_string(i) + "]\nIsdnPhoneNumber = sz:\"55" + std::to_string(i) + "\"\n";
    open(text);
    LineCfg l{};
    ASSERT_TRUE(VeGetLineCfg(kSlot, "A", "Line0", &l));
    EXPECT_EQ(l.numberCount, 16u);
    EXPECT_STREQ(l.numbers[0], "550");
    EXPECT_STREQ(l.numbers[15], "5515");
    EXPECT_GE(traced("VeGetLineCfg ==> Decrease number of valid MSN 20==>16"), 1);
}

TEST_F(Readers, SpidLineFromItsSubKeys) {
    open("IsdnSwitchType = dword:0x1\n[VendorSpecific]\nCardTypeNum = dword:10\n[Line0]\nIsdnNumBChannels = "
         "dword:2\n"
         "[Line0\\VendorSpecific]\n[Line0\\0]\nIsdnSpid = sz:\"A\"\nIsdnPhoneNumber = sz:\"1,2\"\n"
         "[Line0\\1]\nIsdnSpid = sz:\"B\"\nIsdnPhoneNumber = sz:\"2\"\n");
    LineCfg l{};
    ASSERT_TRUE(VeGetLineCfg(kSlot, "A", "Line0", &l));
    ASSERT_EQ(l.spidCount, 2u);
    EXPECT_STREQ(l.spids[0], "A");
    EXPECT_STREQ(l.spids[1], "B");
    // Numbers are stored once for the whole line, "1" at index 0 and "2" at index 1. The lists per
    // SPID hold these indexes: A has 0, 1 and the end marker, B has 1 and the marker, although its
    // own text names just one number.
    ASSERT_EQ(l.numberCount, 2u);
    EXPECT_EQ(l.numbersPerSpid[0][0], 0u);
    EXPECT_EQ(l.numbersPerSpid[0][1], 1u);
    EXPECT_EQ(l.numbersPerSpid[0][2], kNumberListEnd);
    EXPECT_EQ(l.numbersPerSpid[1][0], 1u);
    EXPECT_EQ(l.numbersPerSpid[1][1], kNumberListEnd);
}

TEST(SoParseNumbers, SpidsAndTheirNumbers) {
    LineCfg l{};
    ASSERT_TRUE(SoParseNumbers("A(1,2),B(2)", &l));
    EXPECT_EQ(l.spidCount, 2u);
    EXPECT_EQ(l.numberCount, 2u);
    EXPECT_STREQ(l.numbers[0], "1");
    EXPECT_STREQ(l.numbers[1], "2");
    EXPECT_EQ(l.numbersPerSpid[0][0], 0u);
    EXPECT_EQ(l.numbersPerSpid[0][1], 1u);
    EXPECT_EQ(l.numbersPerSpid[0][2], kNumberListEnd);
    EXPECT_EQ(l.numbersPerSpid[1][0], 1u);
    EXPECT_EQ(l.numbersPerSpid[1][1], kNumberListEnd);
    // Empty entries and repeated commas are skipped; an empty SPID skips its numbers.
    ASSERT_TRUE(SoParseNumbers(",,(9),C(3,,3),", &l));
    // The record is the one filled above, so a count of 1 also shows that a parse starts afresh.
    // The (9) has no SPID and is dropped, and the repeated 3 is stored once.
    EXPECT_EQ(l.spidCount, 1u);
    EXPECT_EQ(l.numberCount, 1u);
    EXPECT_STREQ(l.numbers[0], "3");
}

TEST(SoParseNumbers, LimitsAndTheEndMarkerOfAFullList) {
    LineCfg l{};
    // The closing parenthesis is left off so that the same text can be completed as a full list or
    // extended by one number too many.
    std::string sixteen = "S(";
    for (int i = 0; i < 16; ++i)
        sixteen += (i ? "," : "") + std::to_string(100 + i);
    ASSERT_TRUE(SoParseNumbers((sixteen + ")").c_str(), &l));
    // Numbers 100 to 115 take indexes 0 to 15. Each list therefore needs room for seventeen
    // entries, the last being the marker.
    EXPECT_EQ(l.numberCount, 16u);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(l.numbersPerSpid[0][i], i);
    // A full list still ends with its marker, and the next SPID's list is untouched.
    EXPECT_EQ(l.numbersPerSpid[0][16], kNumberListEnd);
    EXPECT_EQ(l.numbersPerSpid[1][0], kNumberListEnd);
    // Too many entries make the parse fail: a seventeenth number here, a fifth SPID in the next
    // call. An overlong SPID, by contrast, is cut to 31 characters and accepted.
    EXPECT_FALSE(SoParseNumbers((sixteen + ",999)").c_str(), &l));
    EXPECT_FALSE(SoParseNumbers("A(1),B(2),C(3),D(4),E(5)", &l));
    std::string longSpid(40, 's');
    ASSERT_TRUE(SoParseNumbers((longSpid + "(1)").c_str(), &l));
    EXPECT_EQ(std::strlen(l.spids[0]), 31u);
}

// ---- the switch-type tables as data -----------------------------------------------------------------

TEST(SwitchTypes, TablesAndNumberKinds) {
    // One expected row per table entry, in table order. A protocol does not lead back to a single
    // switch type: 0x4, 0x8 and 0x800 all give 5.
    struct Row {
        uint32_t bit;
        int protocol;
        int kind;
    };
    const Row basic[] = {{0x1, 9, 0},    {0x2, 6, 0},     {0x4, 5, 0},     {0x8, 5, 0},
                         {0x10, 7, 0},   {0x20, 1, 1},    {0x40, 3, 1},    {0x80, 0, 1},
                         {0x100, 12, 1}, {0x200, 2, 1},   {0x400, 0, 1},   {0x800, 5, 0},
                         {0x1000, 8, 1}, {0x2000, 10, 1}, {0x4000, 11, 1}, {0x80000000, 19, 0}};
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(kSwitchTypes[i].bit, basic[i].bit);
        EXPECT_EQ(kSwitchTypes[i].protocol, basic[i].protocol);
        EXPECT_EQ(kSwitchTypes[i].numberKind, basic[i].kind);
    }
    EXPECT_EQ(kSwitchTypes[1].extendedAllowed, 0xA3709Fu);
    // Entry 7 is switch type 0x80 and this is the mask of extended types it accepts. Bit 0x100 is
    // set and bit 0x1 is not, which is why the line reader accepts the first and ignores the
    // second.
    EXPECT_EQ(kSwitchTypes[7].extendedAllowed, 0x7508F60u);
    EXPECT_EQ(lineNumberKind(36), 1);
    EXPECT_EQ(lineNumberKind(13), 0);
    EXPECT_EQ(lineNumberKind(35), 1);
    // -1 means that there is no number kind; 4 is also the protocol value the line reader refuses.
    EXPECT_EQ(lineNumberKind(4), -1);
    uint8_t d[5];
    ASSERT_TRUE(lineProtocolDefaults(34, false, d));
    EXPECT_EQ(d[0], 1);
    ASSERT_TRUE(lineProtocolDefaults(34, true, d));
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[3], 255);
    ASSERT_TRUE(lineProtocolDefaults(28, true, d));
    EXPECT_EQ(d[0], 31);
    ASSERT_TRUE(lineProtocolDefaults(9, false, d));
    EXPECT_EQ(d[2], 2);
    // An unknown protocol returns false, so a caller must check the result before using the five
    // bytes.
    EXPECT_FALSE(lineProtocolDefaults(39, false, d));
}

TEST_F(Readers, SmallLineReaders) {
    // One line key serves all the small readers; each picks out its own values and leaves the
    // others alone.
    open("[VendorSpecific]\nCardTypeNum = dword:25\n[Line0\\VendorSpecific]\nRBSStart = dword:2\nR2Dialect = "
         "dword:7\n"
         "QSIGDialect = dword:3\nEnableEKTSDefaults = dword:1\nForceAlert = dword:1\nCodeVariant = dword:4\n"
         "BindTo = sz:\"MTPX1\"\nCardName = sz:\"Card A\"\nNumberLen = dword:3\n");
    RbsLineCfg r{};
    ASSERT_TRUE(VeGetRbsLineCfg(kSlot, "A", "Line0", &r));
    EXPECT_EQ(r.startType, 2);
    EXPECT_EQ(r.r2Dialect, 7u);
    QsigLineCfg q{};
    ASSERT_TRUE(VeQsigGetLineCfg(kSlot, "A", "Line0", &q));
    EXPECT_EQ(q.dialect, 3);
    UsEktsLineCfg u{};
    ASSERT_TRUE(VeGetUsEktsLineCfg(kSlot, "A", "Line0", &u));
    EXPECT_EQ(u.useDefaults, 1);
    EXPECT_EQ(u.forceAlert, 1);
    EXPECT_GE(traced("use the default EKTS settings"), 1);
    uint32_t variant = 0;
    ASSERT_TRUE(VeGetBriRev1LineCfg(kSlot, "A", "Line0", &variant));
    EXPECT_EQ(variant, 4u);
    char bind[256] = {};
    ASSERT_TRUE(VeGetMtpxLineCfg(kSlot, "A", "Line0", bind));
    EXPECT_STREQ(bind, "MTPX1");
    AnalogLineCfg a{};
    ASSERT_TRUE(VeGetAnalogLineCfg(kSlot, "A", "Line0", &a));
    EXPECT_STREQ(a.cardName, "Card A");
    EXPECT_EQ(a.numberLength, 3);
    // The handle is open but the fixture has no Line9, so opening the subkey fails. After close()
    // below, the same reader stops earlier, at the missing handle, with a different trace.
    EXPECT_FALSE(VeGetRbsLineCfg(kSlot, "A", "Line9", &r));
    EXPECT_GE(traced("VeGetRbsLineCfg:  - open key 'Line9\\VendorSpecific' failed"), 1);
    LineCfg l{};
    std::strcpy(l.cardName, "written");
    ASSERT_TRUE(VeSetLineCfg(kSlot, "A", "Line0", &l));
    EXPECT_EQ(value("Line0\\VendorSpecific", "CardName")->text, "written");
    close();
    EXPECT_FALSE(VeGetRbsLineCfg(kSlot, "A", "Line0", &r));
    EXPECT_GE(traced("VeGetRbsLineCfg - registry handle is missing"), 1);
}

// The one-byte fields of the line records take their values from registry
// numbers: a number that does not fit into the byte is refused with a trace
// and the field keeps what it held, 255 still fits.
TEST_F(Readers, LineNumbersTooLargeForTheirByteKeepTheField) {
    open("[VendorSpecific]\nCardTypeNum = dword:10\n[Line0]\nIsdnNumBChannels = dword:2\n"
         "[Line0\\VendorSpecific]\nWatchDog = dword:0x100\nNumberLen = dword:0x1FF\nStableL2 = dword:0x102\n"
         "Crc4 = dword:0xFF\nRBSStart = dword:0x101\nRBSDial = dword:3\nQSIGDialect = dword:0x10003\n"
         "UsEktsNumCallAppearances = dword:0x100\n");
    machine().qalvern()->clear();
    LineCfg l{};
    // The preset values differ from the low byte of the registry numbers, so a silent cut would
    // show: WatchDog 0x100 would become 0, not 7, and QSIGDialect 0x10003 would become 3, not 1.
    l.watchdog = 7;
    l.numberLength = 4;
    ASSERT_TRUE(VeGetLineCfg(kSlot, "A", "Line0", &l));
    EXPECT_EQ(l.watchdog, 7);
    EXPECT_EQ(l.numberLength, 4);
    EXPECT_EQ(l.stableL2, 0); // the protocol's default
    EXPECT_EQ(l.crc4, 255);
    RbsLineCfg r{};
    r.startType = 2;
    ASSERT_TRUE(VeGetRbsLineCfg(kSlot, "A", "Line0", &r));
    EXPECT_EQ(r.startType, 2);
    EXPECT_EQ(r.dial, 3);
    QsigLineCfg q{};
    q.dialect = 1;
    ASSERT_TRUE(VeQsigGetLineCfg(kSlot, "A", "Line0", &q));
    EXPECT_EQ(q.dialect, 1);
    UsEktsLineCfg u{};
    u.numCallAppearances = 2;
    ASSERT_TRUE(VeGetUsEktsLineCfg(kSlot, "A", "Line0", &u));
    EXPECT_EQ(u.numCallAppearances, 2);
    EXPECT_EQ(traced("Telbrix - registry value 'WatchDog' = 0x100 out of range, ignored"), 1);
    EXPECT_EQ(traced("Telbrix - registry value 'NumberLen' = 0x1ff out of range, ignored"), 1);
    EXPECT_EQ(traced("Telbrix - registry value 'QSIGDialect' = 0x10003 out of range, ignored"), 1);
    // The six are WatchDog, NumberLen, StableL2, RBSStart, QSIGDialect and
    // UsEktsNumCallAppearances. Crc4 with 255 and RBSDial with 3 fit and add none.
    EXPECT_EQ(traced("out of range, ignored"), 6);
}

// A line key the QSIG reader cannot open is a warning: it is traced at the
// warning level, which shows without the verbose messages.
TEST_F(Readers, QsigReaderWithoutItsLineKeyWarns) {
    open("[VendorSpecific]\nCardTypeNum = dword:25\n[Line0\\VendorSpecific]\nQSIGDialect = dword:3\n");
    // Leaves just mask bit 2 on, the bit that lets class 3 records through. The fixture is opened
    // before this and the records are cleared after it, so only the reader's own trace can count.
    dbgSetMask(1u << 2);
    machine().qalvern()->clear();
    QsigLineCfg q{};
    EXPECT_FALSE(VeQsigGetLineCfg(kSlot, "A", "Line9", &q));
    // Counted by hand because traced() looks at the text alone, while here the class of the record
    // matters as well.
    int warnings = 0;
    for (auto& r : machine().qalvern()->records())
        if (r.classNo() == 3 && r.text().find("VeQsigGetLineCfg:  - open key 'Line9\\VendorSpecific' failed") !=
                                    std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1);
}

} // namespace
