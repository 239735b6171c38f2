// The page against the WAN miniport itself: the image loaded on the machine,
// its adapter initialised over controller models, its trace clients
// registered. Apply sets the masks of its trace clients and the miniport
// takes the pushed values into its management tree; an adapter disabled and
// enabled again starts from what the page saved.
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

// Each test drives the property page and then looks at the loaded driver from two sides, its trace
// client masks and its management tree. SetUp writes the registry values, loads the image and
// starts adapter 0; start and stop then act as enabling and disabling an adapter and can be
// repeated within a test. The image and the machine are shared by both adapters, while adapters_
// holds what belongs to one. Configuring comes before starting, and the adapters stop before the
// image is unloaded.
constexpr int kEditLogging = 1000, kEditNoAnswer = 1002, kCheckAnalog = 1004;
constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Telbrix";
constexpr uint32_t kCardType = 21; // the port-I/O BRI board

class LiveMiniportTest : public TazumelTest {
  protected:
    // Set in the constructor because GoogleTest runs that before SetUp, so the base SetUp already
    // finds the flag false.
    LiveMiniportTest() { fakeMiniport_ = false; }

    void SetUp() override {
        TazumelTest::SetUp();
        // A fatal assertion leaves only the function it stands in, so a failed base SetUp has to
        // be noticed here.
        if (HasFatalFailure()) return;
        platform::installOvad(machine());
        platform::installCfglib(machine());
        ASSERT_NE(cardPropertiesOf(kCardType), nullptr);
        configure(0);
        image_ = machine().loadImage(TELBRIX_LAB_IMAGE, "telbrix", kServiceKey);
        ASSERT_NE(image_, nullptr);
        ASSERT_EQ(image_->entryStatus, STATUS_SUCCESS);
        platform::MiniportRegistration* reg = platform::miniportRegistration(&machine());
        ASSERT_TRUE(reg && reg->registered && reg->chars.InitializeHandler);
        // The boards load their firmware from the machine's driver directory.
        firmwareDir_ = std::filesystem::temp_directory_path() / ("telbrix-tazumel-" + std::to_string(::getpid()));
        // The process id in the directory name keeps test processes that run side by side out of
        // each other's files. The set has to be in place before start(0) brings up the first
        // board.
        ASSERT_TRUE(lab::writeFirmwareSet(firmwareDir_.string()));
        machine().setFileDirectory(firmwareDir_.string());
        ASSERT_NO_FATAL_FAILURE(start(0));
    }

    // Adapter n of the product (driver key 0007 + n): what its setup wrote
    // under its class key. The fixture already holds the first one's device.
    static std::string keyOf(int n) { return "000" + std::to_string(7 + n); }
    // Takes the endpoint and D channel counts from the same property row that start builds the
    // board from, so the two agree. Numbers without 0x are read as decimal: the 20 stored as
    // NoAnswerTimeout comes back as 20 in the tests.
    void configure(int n) {
        const CardProperties* row = cardPropertiesOf(kCardType);
        const std::string key = keyOf(n);
        std::string lines = std::to_string(uint32_t(row->controllers) * row->bChannels);
        loadRegistry("[" + key + "]\nWanEndpoints = dword:" + lines + "\nIsdnNumDChannels = dword:" +
                         std::to_string(row->controllers) +
                         "\nIsdnSwitchTypes = dword:0x1\nIsdnSwitchType = dword:0x1\n[" + key +
                         "\\VendorSpecific]\nCardTypeNum = dword:" + std::to_string(kCardType) +
                         "\nLogging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0\n" +
                         lab::SimBoard::setupValues(key, kCardType),
                     kClassKeyPath);
        if (n == 0) return;
        loadRegistry("[" + key + "]\nNetCfgInstanceID = sz:\"" + instanceIdOf(n) + "\"\n", kClassKeyPath);
        platform::UmDevice d;
        d.instanceId = u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&10F0";
        d.driverKey = u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + platform::toUtf16(key);
        um_->addDevice(d);
    }
    static std::string instanceIdOf(int n) {
        std::string id = kInstanceId;
        // Only the last character but one changes, so adapter 1 gets an 8 there.
        return n ? id.replace(id.size() - 2, 1, std::to_string(7 + n)) : id;
    }

    // Adapter n as the device manager enables it: its board and controllers,
    // its miniport adapter initialised from what the registry holds now.
    void start(int n) {
        const CardProperties* row = cardPropertiesOf(kCardType);
        Started& a = adapters_[n];
        // The board gets plain pointers while a.controllers owns the models. Each model is held by
        // a unique_ptr, so its address stays put while the vector grows.
        std::vector<sim::IdiController*> models;
        for (uint32_t i = 0; i < row->controllers; ++i) {
            sim::IdiController::Config cc;
            cc.name = "page-" + std::to_string(n) + "-" + std::to_string(i);
            // Serials differ across adapters: adapter 0 starts at 0x1070, adapter 1 at 0x1170.
            cc.serial = 0x1070 + 0x100 * uint32_t(n) + i;
            cc.cardType = kCardType;
            cc.indexOnBoard = i;
            cc.controllersOnBoard = row->controllers;
            cc.image = image_;
            a.controllers.push_back(std::make_unique<sim::IdiController>(&machine(), cc));
            models.push_back(a.controllers.back().get());
        }
        a.board = std::make_unique<lab::SimBoard>(&machine(), uint32_t(n), kCardType, models);
        a.mp = machine().createMiniportAdapter(std::string(kClassKeyPath) + "\\" + keyOf(n), image_);
        if (n == 0) mp_ = a.mp;
        a.board->attach(a.mp);
        platform::MiniportRegistration* reg = platform::miniportRegistration(&machine());
        NDIS_MEDIUM media[] = {NdisMedium802_3, NdisMediumCoWan};
        uint32_t selected = 0;
        NDIS_STATUS openError = 0, st;
        {
            platform::MachineScope scope(&machine(), image_);
            st = reg->chars.InitializeHandler(&openError, &selected, media, 2, a.mp, a.mp);
        }
        platform::Scheduler::instance().runDue();
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        // Reached only when the assertion above held, so stop does not call the halt handler for
        // an adapter whose initialisation failed.
        a.initialised = true;
    }
    // Adapter n disabled: halted, its board and miniport adapter gone.
    void stop(int n) {
        // Can be called for an adapter that never started or is already stopped: the flag and the
        // null pointers skip the steps, which TearDown relies on for adapter 1.
        Started& a = adapters_[n];
        platform::MiniportRegistration* reg = platform::miniportRegistration(&machine());
        if (a.initialised && reg && reg->chars.HaltHandler) {
            platform::MachineScope scope(&machine(), image_);
            reg->chars.HaltHandler(a.mp->miniportContext);
        }
        a.initialised = false;
        // Due work runs while the board and the models still exist.
        platform::Scheduler::instance().runDue();
        a.board.reset();
        a.controllers.clear();
        if (a.mp) {
            platform::coForgetAdapter(a.mp);
            machine().destroyMiniportAdapter(a.mp);
            a.mp = nullptr;
        }
        if (n == 0) mp_ = nullptr;
    }

    // A number of the management tree under the adapter in driver slot
    // `slot`; -1 when it cannot be read.
    int64_t managed(const std::string& name, int slot = 0) {
        platform::MgmtClient c(machine());
        if (!c.find("Telbrix") || c.assign() != ASSIGN_OK) return -1;
        int64_t out = -1;
        if (c.read("Config\\A" + std::to_string(slot) + "\\" + name) == OK) {
            auto es = c.elements();
            // The leading backslash makes the match cover a whole path component. A read without
            // such an element also ends in -1.
            if (const auto* e = find(es, "\\" + name)) out = int64_t(e->number());
        }
        c.remove();
        return out;
    }
    uint32_t miniportTraceMask() {
        // The first matching client decides. Without one the result is 0, which fails the restart
        // test, as each level used there has classes to look for.
        for (auto& d : machine().qalvern()->drivers())
            if (d.name.find("Telbrix") != std::string::npos) return static_cast<DbgHandle*>(d.handle)->dbgMask;
        return 0;
    }

    void TearDown() override {
        // The sheet closes while the adapters still run, and both adapters halt before the image
        // is unloaded, since the halt handler is code in that image.
        closeSheet();
        stop(1);
        stop(0);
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

    // What one adapter holds between start and stop. Members are destroyed in reverse order of
    // declaration, which is why board stands after controllers.
    struct Started {
        std::vector<std::unique_ptr<sim::IdiController>> controllers;
        std::unique_ptr<lab::SimBoard> board; // goes before the controllers
        platform::MiniportAdapter* mp = nullptr;
        bool initialised = false;
    };
    platform::DriverImage* image_ = nullptr;
    Started adapters_[2];
    std::filesystem::path firmwareDir_;
};

TEST_F(LiveMiniportTest, AppliedSettingsReachTheRunningMiniport) {
    // Its trace clients are registered under the miniport's name.
    bool listed = false;
    for (auto& d : machine().qalvern()->drivers()) listed |= d.name.find("Telbrix") != std::string::npos;
    // Without this the mask loop after the apply could match no client and pass without checking
    // anything.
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
            // Level 3: the classes 0xF3F1307 that the restart test lists for it, plus bit 0x80.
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

TEST_F(LiveMiniportTest, ARestartedAdapterRunsWithWhatThePageSaved) {
    struct Case {
        const char16_t* logging;
        const char16_t* timeout; // empty: the field keeps the saved value
        bool analog;
        uint32_t level, seconds, services;
    };
    // The cases build on one another: the last types no timeout and expects the 11 saved by the
    // third. 11 differs from both the default 20 and the 10 before it, so neither could pass for
    // it. The level changes in each case, so each apply has something to save.
    const Case cases[] = {
        {u"4", u"60", false, 4, 60, 0x0F},
        {u"1", u"10", true, 1, 10, 0x00},
        {u"3", u"11", false, 3, 11, 0x0F},
        {u"2", u"", true, 2, 11, 0x00},
    };
    for (const Case& c : cases) {
        auto& page = open();
        page.type(kEditLogging, c.logging);
        page.type(kEditNoAnswer, c.timeout);
        page.setChecked(kCheckAnalog, c.analog);
        EXPECT_EQ(page.apply(), PSNRET_NOERROR);
        platform::Scheduler::instance().runDue();
        closeSheet();
        for (const char* name : {"Logging", "NoAnswerTimeout", "DisabledServicesMask"}) {
            // The type counts as well as the number: the page itself falls back to a default when
            // a value has another type.
            const platform::RegValue* v = vendorValue(name);
            ASSERT_NE(v, nullptr) << name;
            EXPECT_EQ(v->type, platform::RegType::Dword) << name;
        }
        EXPECT_EQ(vendorNumber("Logging"), int64_t(c.level));

        // The running adapter already took the pushed values, so only a newly initialised one
        // shows what was saved.
        stop(0);
        ASSERT_NO_FATAL_FAILURE(start(0));
        EXPECT_EQ(managed("NoAnswerTimeout"), int64_t(c.seconds)) << show(c.timeout);
        EXPECT_EQ(managed("DisabledServicesMask"), int64_t(c.services)) << c.analog;
        // The driver started with the trace classes of the saved level.
        const uint32_t levelClasses[] = {0, 0x40184, 0x70384, 0xF3F1307, 0xF3F3B8F};
        // Tests containment, not equality: at level 1 the bits of 0x40184 must be set and further
        // bits may be. Entry 0 is there so that the level can serve as the index.
        EXPECT_EQ(miniportTraceMask() & levelClasses[c.level], levelClasses[c.level]) << c.level;
    }
}

TEST_F(LiveMiniportTest, ThePageOfASecondAdapterChangesThatAdapterOnly) {
    configure(1);
    ASSERT_NO_FATAL_FAILURE(start(1));
    auto& page = open(1);
    page.type(kEditNoAnswer, u"33");
    page.setChecked(kCheckAnalog, false);
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    platform::Scheduler::instance().runDue();
    closeSheet();

    // The second adapter took the driver's second slot.
    EXPECT_EQ(managed("NoAnswerTimeout", 1), 33);
    EXPECT_EQ(managed("DisabledServicesMask", 1), 0x0F);
    // Adapter 0 still has the 20 and the 0 that configure wrote.
    EXPECT_EQ(managed("NoAnswerTimeout", 0), 20);
    EXPECT_EQ(managed("DisabledServicesMask", 0), 0);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 20);
}

} // namespace
