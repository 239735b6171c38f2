// The card's serial number, subtype and additional information read from
// the VPD EEPROM of a simulated board's configuration space.
#include "sim/vpd_eeprom.h"
#include "tests/sys/sys_fixture.h"
#include "tests/xdi/pci_dump.h"
#include "xdi/io_adapter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Joins three objects: the miniport adapter in table slot 0, whose PCI function holds the
// configuration space, the EEPROM model built on that function, and the controller that asks for
// its serial number. SetUp makes no EEPROM, so a test calls board() before it reads.
class XdiVpdTest : public SysTest {
protected:
    void SetUp() override {
        SysTest::SetUp();
        mp_ = machine().createMiniportAdapter("\\Registry\\Machine\\Vpd\\Adapter0", nullptr);
        mp_->pci = machine().addPciFunction();
        wmpAdapters[0].mpHandle = mp_;
        a_ = std::make_unique<IoAdapter>();
        a_->cardType = 19;
        // Bus 2, device 5 and slot 3 come back as 0x020503 when the EEPROM holds no usable serial
        // number.
        a_->busNumber = 2;
        a_->deviceNumber = 5;
        a_->slot = 3;
    }
    void TearDown() override {
        // The EEPROM model was built on this adapter's PCI function, so it goes before the adapter
        // does.
        vpd_.reset();
        machine().destroyMiniportAdapter(mp_);
        SysTest::TearDown();
    }
    void board(bool swapped) {
        vpd_ = std::make_unique<sim::VpdEeprom>(&machine(), mp_->pci, swapped);
        // Flag 0x10 and the model's swapped mode have to agree; in that mode the capability lies
        // at 0x84, otherwise at 0x50.
        a_->cardProperties.boardFlags = swapped ? 0x10 : 0;
    }
    platform::MiniportAdapter* mp_ = nullptr;
    std::unique_ptr<sim::VpdEeprom> vpd_;
    std::unique_ptr<IoAdapter> a_;
};

TEST_F(XdiVpdTest, SerialNumberSubtypeAndAdditionalInformation) {
    struct Case {
        const char* what;
        bool swapped;
        uint32_t serialWord, word62, word48;
        uint32_t serial;
        uint8_t subtype; // 0: left as it was
        uint8_t infoLength;
        const char* logged;
    } cases[] = {
        {"plain", false, 4711, 0x07, 0, 4711, 7, 0, "Additional information length=0, ignored"},
        {"swapped halves at 0x84", true, 0x12345678, 0xFF, 0, 0x12345678, 0, 0, "Serial No."},
        {"erased serial", false, 0xFFFFFFFFu, 0xFF, 0, 0x020503, 0, 0, "Wrong Serial Number, create serial number"},
        {"zero serial", false, 0, 0xFF, 0, 0x020503, 0, 0, "Wrong Serial Number, create serial number"},
        {"additional information", false, 1, 0xFF, 0x00054142, 1, 0, 5, "Read 5 bytes additional information"},
        {"longest additional information", false, 1, 0xFF, 0x003B0000, 1, 0, 59,
         "Read 59 bytes additional information"},
        {"additional information too long", false, 1, 0xFF, 0x003C0000, 1, 0, 0,
         "Additional information length=60, ignored"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        board(c.swapped);
        vpd_->image()[63] = c.serialWord;
        vpd_->image()[62] = c.word62;
        // Bits 16 to 23 of word 48 give the length of the additional information: 0x00054142 means
        // 5. A length of 59 is accepted, 60 is refused.
        vpd_->image()[48] = c.word48;
        vpd_->image()[49] = 0x46454443;
        // A low octet of 0xFF in word 62 leaves the subtype alone, so without this the 7 of the
        // first case would still stand in the later ones.
        a_->cardSubtype = 0;
        // The two cases with an unusable serial number expect the same message; a record kept from
        // the first would satisfy the second.
        clearRecords();
        EXPECT_EQ(xdiReadSerial(a_.get()), c.serial);
        EXPECT_EQ(a_->serialNumber, c.serial);
        EXPECT_EQ(a_->cardSubtype, c.subtype);
        EXPECT_EQ(a_->additionalInfo[0], c.infoLength);
        if (c.infoLength == 5) {
            // Bytes of each word in the order 2, 3, 0, 1: the length first.
            const uint8_t want[] = {0x05, 0x00, 0x42, 0x41, 0x45, 0x46, 0x43, 0x44};
            EXPECT_EQ(std::memcmp(a_->additionalInfo, want, sizeof want), 0);
        }
        EXPECT_TRUE(traced(c.logged));
        EXPECT_EQ(vpd_->reads(), 64);
        // board() builds the new model before the assignment frees the old one, so without this
        // two models would share the PCI function for a moment.
        vpd_.reset();
    }
}

TEST_F(XdiVpdTest, UnreadableEepromLeavesTheControllerUnchanged) {
    board(false);
    vpd_->image()[63] = 99;
    vpd_->failAddress(0x20);
    // A value other than 0 and 99 tells an untouched field from one that was cleared or filled
    // from the image.
    a_->serialNumber = 5;
    EXPECT_EQ(xdiReadSerial(a_.get()), 0u);
    EXPECT_EQ(a_->serialNumber, 5u);
    EXPECT_TRUE(traced("EEPROM[32] read failed (0x20)"));
    uint32_t small[64];
    // 255 octets are one short of the 256 that 64 words take, and the call has to refuse them.
    EXPECT_EQ(xdiReadVpdEeprom(small, 255, 0, 0, a_.get(), 0), -1);
    EXPECT_EQ(vesk_os_pci_read(0, 0, 0, small, 4, nullptr), 0u);
    EXPECT_TRUE(traced("PCIread: empty handle!"));
}

// The board's configuration space, with the VPD capability the EEPROM model
// adds, decoded by the system's lspci from a dump: the capability is found
// at either position after a serial number read through it.
TEST_F(XdiVpdTest, LspciDecodesTheVpdCapabilityOfTheConfigurationSpace) {
    if (!lspciPresent()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "lspci (pciutils) is missing";
        GTEST_SKIP() << "lspci (pciutils) is not installed";
    }
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "capability at 0x84" : "capability at 0x50");
        board(swapped);
        uint8_t* c = mp_->pci->config;
        c[0x00] = 0x33; // vendor 0x1133
        c[0x01] = 0x11;
        c[0x02] = 0x41; // device 0xE041
        c[0x03] = 0xE0;
        c[0x0A] = 0x04; // ISDN controller
        c[0x0B] = 0x02;
        vpd_->image()[63] = 4711;
        ASSERT_EQ(xdiReadSerial(a_.get()), 4711u);

        int status = 0;
        std::string text = lspciDecode(*mp_->pci, "02:05.0", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(text.find("02:05.0 ISDN controller [0204]"), std::string::npos) << text;
        EXPECT_NE(text.find("[1133:e041]"), std::string::npos) << text;
        EXPECT_NE(text.find("Status: Cap+"), std::string::npos) << text;
        const char* cap = swapped ? "Capabilities: [84] Vital Product Data" : "Capabilities: [50] Vital Product Data";
        EXPECT_NE(text.find(cap), std::string::npos) << text;
        vpd_.reset();
        // Wipes the header and the capability, so the second round cannot find an entry that the
        // first one left at 0x50.
        std::fill(c, c + 256, 0);
    }
}

} // namespace
