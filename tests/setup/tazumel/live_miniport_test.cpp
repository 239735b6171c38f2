// The page against the WAN miniport itself: the image loaded on the machine,
// its adapter initialised over controller models, its trace clients
// registered. Apply sets the masks of its trace clients and the miniport
// takes the pushed values into its management tree.
#include "tazumel_fixture.h"

#include "lab/firmware_set.h"
#include "lab/sim_board.h"
#include "platform/device_props_table.h"
#include "platform/ovad.h"
#include "platform/ovad_mgmt_client.h"
#include "platform/cfglib.h"
#include "sim/idi_controller.h"
#include "sys/wmp/cardtype.h"

#include <filesystem>
#include <unistd.h>

namespace {

constexpr int kEditLogging = 1000, kEditNoAnswer = 1002, kCheckAnalog = 1004;
constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Telbrix";
constexpr uint32_t kCardType = 21; // the port-I/O BRI board

class LiveMiniportTest : public TazumelTest {
  protected:
    LiveMiniportTest() { fakeMiniport_ = false; }

    void SetUp() override {
        TazumelTest::SetUp();
        if (HasFatalFailure()) return;
        platform::installOvad(machine());
        platform::installCfglib(machine());
        const CardProperties* row = cardPropertiesOf(kCardType);
        ASSERT_NE(row, nullptr);
        std::string lines = std::to_string(uint32_t(row->controllers) * row->bChannels);
        loadRegistry("[0007]\nWanEndpoints = dword:" + lines + "\nIsdnNumDChannels = dword:" +
                         std::to_string(row->controllers) +
                         "\nIsdnSwitchTypes = dword:0x1\nIsdnSwitchType = dword:0x1\n[0007\\VendorSpecific]\n"
                         "CardTypeNum = dword:" + std::to_string(kCardType) +
                         "\nLogging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0\n" +
                         lab::SimBoard::setupValues("0007", kCardType),
                     kClassKeyPath);
        image_ = machine().loadImage(TELBRIX_LAB_IMAGE, "telbrix", kServiceKey);
        ASSERT_NE(image_, nullptr);
        ASSERT_EQ(image_->entryStatus, STATUS_SUCCESS);
        platform::MiniportRegistration* reg = platform::miniportRegistration(&machine());
        ASSERT_TRUE(reg && reg->registered && reg->chars.InitializeHandler);

        std::vector<sim::IdiController*> models;
        for (uint32_t i = 0; i < row->controllers; ++i) {
            sim::IdiController::Config cc;
            cc.name = "page-" + std::to_string(i);
            cc.serial = 0x1070 + i;
            cc.cardType = kCardType;
            cc.indexOnBoard = i;
            cc.controllersOnBoard = row->controllers;
            cc.image = image_;
            controllers_.push_back(std::make_unique<sim::IdiController>(&machine(), cc));
            models.push_back(controllers_.back().get());
        }
        board_ = std::make_unique<lab::SimBoard>(&machine(), 0, kCardType, models);
        // The board loads its firmware from the machine's driver directory.
        firmwareDir_ = std::filesystem::temp_directory_path() / ("telbrix-tazumel-" + std::to_string(::getpid()));
        ASSERT_TRUE(lab::writeFirmwareSet(firmwareDir_.string()));
        machine().setFileDirectory(firmwareDir_.string());
        mp_ = machine().createMiniportAdapter(std::string(kClassKeyPath) + "\\0007", image_);
        board_->attach(mp_);
        NDIS_MEDIUM media[] = {NdisMedium802_3, NdisMediumCoWan};
        uint32_t selected = 0;
        NDIS_STATUS openError = 0, st;
        {
            platform::MachineScope scope(&machine(), image_);
            st = reg->chars.InitializeHandler(&openError, &selected, media, 2, mp_, mp_);
        }
        platform::Scheduler::instance().runDue();
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        initialised_ = true;
    }

    void TearDown() override {
        closeSheet();
        platform::MiniportRegistration* reg = platform::miniportRegistration(&machine());
        if (initialised_ && reg && reg->chars.HaltHandler) {
            platform::MachineScope scope(&machine(), image_);
            reg->chars.HaltHandler(mp_->miniportContext);
        }
        platform::Scheduler::instance().runDue();
        board_.reset();
        controllers_.clear();
        if (mp_) {
            platform::coForgetAdapter(mp_);
            machine().destroyMiniportAdapter(mp_);
            mp_ = nullptr;
        }
        if (image_) {
            EXPECT_TRUE(machine().unloadImage(image_).empty());
        }
        platform::uninstallCfglib(machine());
        platform::uninstallOvad(machine());
        platform::uninstallDeviceProps(machine());
        if (!firmwareDir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(firmwareDir_, ec);
        }
        TazumelTest::TearDown();
    }

    // The first element whose path ends in `name`.
    static const platform::MgmtClient::Element* find(const std::vector<platform::MgmtClient::Element>& es,
                                                     const std::string& name) {
        for (auto& e : es)
            if (e.path.size() >= name.size() && e.path.compare(e.path.size() - name.size(), name.size(), name) == 0)
                return &e;
        return nullptr;
    }
    // The machine's only adapter takes the driver's first slot.
    std::string adapterPath() const { return "Config\\A0"; }

    platform::DriverImage* image_ = nullptr;
    std::vector<std::unique_ptr<sim::IdiController>> controllers_;
    std::unique_ptr<lab::SimBoard> board_; // goes before the controllers
    std::filesystem::path firmwareDir_;
    bool initialised_ = false;
};

TEST_F(LiveMiniportTest, AppliedSettingsReachTheRunningMiniport) {
    // Its trace clients are registered under the miniport's name.
    bool listed = false;
    for (auto& d : machine().qalvern()->drivers()) listed |= d.name.find("Telbrix") != std::string::npos;
    ASSERT_TRUE(listed);
    DbgHandle* other = traceClient("Sarnel", 0x83);

    auto& page = open();
    page.type(kEditLogging, u"3");
    page.type(kEditNoAnswer, u"45");
    page.setChecked(kCheckAnalog, false);
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    platform::Scheduler::instance().runDue();

    for (auto& d : machine().qalvern()->drivers()) {
        auto* h = static_cast<DbgHandle*>(d.handle);
        if (d.name.find("Telbrix") != std::string::npos) {
            EXPECT_EQ(h->dbgMask, 0x0F3F1387u) << d.name;
        }
    }
    EXPECT_EQ(other->dbgMask, 0x83u);

    // The miniport's management tree shows the new values.
    platform::MgmtClient c(machine());
    ASSERT_TRUE(c.find("Telbrix"));
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    ASSERT_EQ(c.read(adapterPath() + "\\DisabledServicesMask"), OK);
    auto masks = c.elements();
    const auto* mask = find(masks, "\\DisabledServicesMask");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->number(), 0x0Fu);
    ASSERT_EQ(c.read(adapterPath() + "\\NoAnswerTimeout"), OK);
    auto timeouts = c.elements();
    const auto* timeout = find(timeouts, "\\NoAnswerTimeout");
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->number(), 45u);
    c.remove();
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 45);
    EXPECT_EQ(vendorNumber("DisabledServicesMask"), 0x0F);
}

} // namespace
