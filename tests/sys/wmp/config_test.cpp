// The frame's own configuration handler, the Logging levels, the
// configuration library's notifications and the management tree.
#include "frame_fixture.h"

#include "async/sync_if.h"
#include "platform/ovad_mgmt_client.h"
#include "ppp/ppp_if.h"
#include "shorthold/shcb.h"

namespace {

class FrameConfig : public FrameTest {
  protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        a0_ = newAdapter(0, instanceText(1, "first"));
        ASSERT_EQ(initialize(a0_), NDIS_STATUS_SUCCESS);
    }
    uint32_t reconfigure(uint32_t index, const char* name, uint32_t number) {
        ConfigValueRequest r{};
        r.type = CONFIG_RECONFIGURE_VALUE;
        r.name = name;
        r.value = CONFIG_VALUE_NUMBER;
        r.length = 4;
        r.data.number = number;
        return wmpIfConfig(index, reinterpret_cast<ConfigRequest*>(&r));
    }
    uint32_t reconfigureText(uint32_t index, const char* name, const void* text, uint32_t length) {
        ConfigValueRequest r{};
        r.type = CONFIG_RECONFIGURE_VALUE;
        r.name = name;
        r.value = CONFIG_VALUE_TEXT;
        r.length = length;
        r.data.pointer = text;
        return wmpIfConfig(index, reinterpret_cast<ConfigRequest*>(&r));
    }
    platform::MiniportAdapter* a0_ = nullptr;
};

// Every way out of the handler gives the guard back: a later halt or
// initialise must not wait for it.
TEST_F(FrameConfig, EveryResultReleasesTheGuard) {
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t index;
        const char* name;
        uint32_t expected;
    } cases[] = {
        {"bad index", CONFIG_RECONFIGURE_VALUE, 34, "Logging", LAYER_BAD_PARAM},
        {"empty name", CONFIG_RECONFIGURE_VALUE, 0, "", CONFIG_NEEDS_RESTART},
        {"reset", CONFIG_RESET_INSTANCE, 0, nullptr, LAYER_OK},
        {"illegal type", CONFIG_LINK_PARAMETERS, 0, nullptr, LAYER_BAD_PARAM},
        {"not mine", CONFIG_RECONFIGURE_VALUE, 0, "NoAnswerTimeout", CONFIG_NOT_MINE},
        {"mine", CONFIG_RECONFIGURE_VALUE, 0, "Inst", LAYER_OK},
    };
    for (const Case& c : cases) {
        ConfigValueRequest r{};
        r.type = c.type;
        r.name = c.name;
        r.length = 4;
        r.data.number = 3;
        EXPECT_EQ(wmpIfConfig(c.index, reinterpret_cast<ConfigRequest*>(&r)), c.expected) << c.what;
        EXPECT_EQ(wmpInitGuard, 0u) << c.what;
    }
    EXPECT_EQ(wmpIfConfig(0, nullptr), LAYER_BAD_PARAM);
    EXPECT_EQ(wmpInitGuard, 0u);
    // A second instance still comes up and the first one still halts.
    auto* a1 = newAdapter(1, instanceText(2));
    EXPECT_EQ(initialize(a1), NDIS_STATUS_SUCCESS);
    halt(a0_);
    EXPECT_EQ(ServiceAdapter.instances, 1u);
}

// A NULL request is refused before the guard is asked for: it returns even
// while someone else holds the guard.
TEST_F(FrameConfig, NullRequestDoesNotWaitForTheGuard) {
    wmpInitGuard = 1;
    EXPECT_EQ(wmpIfConfig(0, nullptr), LAYER_BAD_PARAM);
    EXPECT_EQ(wmpInitGuard, 1u);
    wmpInitGuard = 0;
}

// An instance configured anew without a Logging value: the frame keeps its
// level and the request still goes down the stack.
TEST_F(FrameConfig, InstanceHandleWithoutLoggingKeepsTheLevel) {
    uint32_t before = wmpEnv.logging;
    auto* inst = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 1);
    auto answers = lib_->configureInstance(inst);
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            EXPECT_EQ(a.result, 0);
        }
    EXPECT_EQ(wmpEnv.logging, before);
    EXPECT_GE(traced("Adapter 0 ==> CONFIG_CFGLIB_INSTANCE_HANDLE Logging failed"), 1);
}

TEST_F(FrameConfig, ReconfiguredValuesOfTheFrame) {
    // "Inst" names the first row that begins with it: InstanceNo.
    EXPECT_EQ(reconfigure(0, "Inst", 42), LAYER_OK);
    EXPECT_EQ(wmpAdapters[0].InstanceNo, 42u);
    // Logging 3 at once sets the debug mask of level 3.
    EXPECT_EQ(reconfigure(0, "Logging", 3), LAYER_OK);
    EXPECT_EQ(dbgDriverHandle.dbgMask & 0xF3F1307u, 0xF3F1307u);
    EXPECT_EQ(wmpEnv.logging, 3u);
}

// A text as long as the row (or longer) keeps its terminator.
TEST_F(FrameConfig, TextValuesAreAlwaysTerminated) {
    std::string longName(100, 'n');
    EXPECT_EQ(reconfigureText(0, "InstanceName", longName.data(), uint32_t(longName.size())), LAYER_OK);
    EXPECT_EQ(std::strlen(wmpAdapters[0].InstanceName), kWmpInstanceNameSize - 1);
    EXPECT_EQ(std::string(wmpAdapters[0].InstanceName), std::string(kWmpInstanceNameSize - 1, 'n'));
    std::string label(128, 'L');
    EXPECT_EQ(reconfigureText(0, "Label", label.data(), uint32_t(label.size())), LAYER_OK);
    EXPECT_EQ(std::strlen(wmpEnv.label), sizeof wmpEnv.label - 1);
    EXPECT_EQ(reconfigureText(0, "InstanceName", "short", 5), LAYER_OK);
    EXPECT_EQ(std::string(wmpAdapters[0].InstanceName), "short");
}

TEST_F(FrameConfig, LoggingLevelsAccumulate) {
    struct Case {
        uint32_t value;
        uint32_t kept;
        uint32_t level;
    };
    // A fresh connection starts at 0x3; the setup applied the mask 0xFFFFFFFF,
    // so start from a connection of its own.
    halt(a0_);
    auto* a = newAdapter(2, instanceText(1, "", 1));
    ASSERT_EQ(initialize(a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ServiceAdapter.keptMask, 0x40187u);
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x40187u | 0x83u);
    EXPECT_EQ(wmpGetLogging(), 1u);
    wmpSetLogging(3);
    EXPECT_EQ(ServiceAdapter.keptMask, 0x40187u | 0xF3F1307u);
    EXPECT_EQ(wmpGetLogging(), 0x40187u | 0xF3F1307u);
    wmpSetLogging(0x200);
    EXPECT_TRUE(dbgDriverHandle.dbgMask & 0x200);
    const uint32_t presets[] = {0x3, 0x40184, 0x70384, 0xF3F1307, 0xF3F3B8F};
    for (uint32_t v = 0; v < 5; ++v)
        EXPECT_EQ(wmpLoggingPreset(v), presets[v]);
    EXPECT_EQ(wmpLoggingPreset(7), 7u);
}

TEST_F(FrameConfig, InstanceNameAndNumberChangedInTheLibrary) {
    auto* inst = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 1);
    auto answers = lib_->setText(inst, "InstanceName", "from-library", true);
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            EXPECT_EQ(a.result, 0);
        }
    EXPECT_EQ(std::string(wmpAdapters[0].InstanceName), "from-library");
    // A text longer than the slot's name does not fit the read: refused, the name stays.
    answers = lib_->setText(inst, "InstanceName", std::string(90, 'q'), true);
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            EXPECT_EQ(a.result, -1);
        }
    EXPECT_EQ(std::string(wmpAdapters[0].InstanceName), "from-library");
    answers = lib_->setNumber(inst, "InstanceNo", 6, 4, platform::kCfgTypeNumber, true);
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            EXPECT_EQ(a.result, 0);
        }
    EXPECT_EQ(wmpAdapters[0].InstanceNo, 6u);
    EXPECT_EQ(wmpInitGuard, 0u);
}

// A text value of the library reaches the frame's text rows whether the
// library holds it as a byte string or as a text, up to the row's size.
TEST_F(FrameConfig, TextRowsTakeByteStringsAndTexts) {
    struct Case {
        const char* what;
        const char* variable;
        bool bytes;
        std::string value;
    } cases[] = {
        {"name as text", "InstanceName", false, "as-text"},
        {"name as bytes", "InstanceName", true, "as-bytes"},
        {"label as bytes", "Label", true, "label-bytes"},
        {"label as text", "Label", false, "label-text"},
        // Texts that fill their rows up to the terminator.
        {"name of 63", "InstanceName", false, std::string(kWmpInstanceNameSize - 1, 'n')},
        {"label of 127", "Label", false, std::string(sizeof wmpEnv.label - 1, 'l')},
    };
    auto* inst = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 1);
    for (const Case& c : cases) {
        auto answers = c.bytes ? lib_->setBytes(inst, c.variable,
                                                std::vector<uint8_t>(c.value.begin(), c.value.end()), true)
                               : lib_->setText(inst, c.variable, c.value, true);
        bool seen = false;
        for (auto& a : answers)
            if (a.context == &ServiceAdapter.instances) {
                seen = true;
                EXPECT_EQ(a.result, 0) << c.what;
            }
        EXPECT_TRUE(seen) << c.what;
        const char* now = std::string(c.variable) == "Label" ? wmpEnv.label : wmpAdapters[0].InstanceName;
        EXPECT_EQ(std::string(now), c.value) << c.what;
        EXPECT_EQ(wmpInitGuard, 0u) << c.what;
    }
}

TEST_F(FrameConfig, NotificationsThatAreRefused) {
    // A variable of an instance number no slot carries.
    auto* inst = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 77);
    auto answers = lib_->setNumber(inst, "Logging", 2, 4, platform::kCfgTypeNumber, true);
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            EXPECT_EQ(a.result, -1);
        }
    EXPECT_GE(traced("wmp_CfglibNotifyCallback Telbrix - Instance (77)"), 1);
    // An unknown context.
    int other;
    EXPECT_EQ(wmp_CfglibNotifyCallback(&other, nullptr, &other, nullptr), -1);
    EXPECT_GE(traced("wmp_CfglibNotifyCallback - illegal Context"), 1);
    // Neither a record nor a handle.
    EXPECT_EQ(wmp_CfglibNotifyCallback(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_GE(traced("wmp_CfglibNotifyCallback Adapter - unknown notification callback"), 1);
    // A removed variable is only noted.
    CfglibNotify removed{};
    removed.kind = CFGLIB_NOTIFY_REMOVED;
    EXPECT_EQ(wmp_CfglibNotifyCallback(&ServiceAdapter.instances, &removed, nullptr, nullptr), 0);
    removed.kind = 9;
    EXPECT_EQ(wmp_CfglibNotifyCallback(&ServiceAdapter.instances, &removed, nullptr, nullptr), -1);
    // The adapter registration never applies a variable now.
    auto* adapterInst = lib_->addInstance(CFGLIB_OWNER_ADAPTER, 1);
    answers = lib_->setNumber(adapterInst, "Protocol", 2, 4, platform::kCfgTypeNumber, true);
    for (auto& a : answers)
        if (a.context == nullptr) {
            EXPECT_EQ(a.result, -1);
        }
    EXPECT_GE(traced("Adapter 0 ==> wmp_CfglibNotifyCallback Adapter - reset later for 'Protocol'"), 1);
}

TEST_F(FrameConfig, InstanceConfiguredAnewReachesTheFrameAndTheStack) {
    auto* inst = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 1);
    lib_->setNumber(inst, "Logging", 2);
    lib_->setNumber(inst, "DisabledServicesMask", 0x8, 4, platform::kCfgTypeSigned);
    auto answers = lib_->configureInstance(inst);
    bool seen = false;
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            seen = true;
            EXPECT_EQ(a.result, 0);
        }
    EXPECT_TRUE(seen);
    EXPECT_EQ(wmpEnv.logging, 2u);
    EXPECT_EQ(tapiAdapters[0]->DisabledServicesMask, 0x8u);
    // The request went on down the stack to the bottom layer.
    bool reached = false;
    for (auto& c : TestStack::get().bottoms[0]->calls)
        if (c.entry == RecordingLayer::Entry::Config && c.configType == CONFIG_CFGLIB_INSTANCE_HANDLE)
            reached = true;
    EXPECT_TRUE(reached);

    // A one-controller adapter configured anew is reset through the stack.
    auto* adapterInst = lib_->addInstance(CFGLIB_OWNER_ADAPTER, 1);
    answers = lib_->configureInstance(adapterInst);
    for (auto& a : answers)
        if (a.context == nullptr) {
            EXPECT_EQ(a.result, 0);
        }
    bool reset = false;
    for (auto& c : TestStack::get().bottoms[0]->calls)
        if (c.entry == RecordingLayer::Entry::Config && c.configType == CONFIG_RESET_INSTANCE) reset = true;
    EXPECT_TRUE(reset);
    EXPECT_EQ(wmpAdapters[0].cfglibHandle, nullptr);
}

class FrameManagement : public FrameConfig {
  protected:
    void SetUp() override {
        FrameConfig::SetUp();
        TestStack::get().controllers = 2;
        // Slots 1 to 4 are taken and freed again so that the second instance is on slot 5.
        std::vector<platform::MiniportAdapter*> fill;
        for (int i = 1; i <= 5; ++i) {
            fill.push_back(newAdapter(i, instanceText(10 + uint32_t(i))));
            ASSERT_EQ(initialize(fill.back()), NDIS_STATUS_SUCCESS);
        }
        for (int i = 0; i < 4; ++i)
            halt(fill[size_t(i)]);
        client_ = std::make_unique<platform::MgmtClient>(machine());
        ASSERT_TRUE(client_->find("Telbrix"));
        ASSERT_EQ(client_->assign(), ASSIGN_OK);
    }
    void TearDown() override {
        if (client_) client_->remove();
        client_.reset();
        FrameConfig::TearDown();
    }
    std::vector<std::string> paths(const std::string& dir) {
        std::vector<std::string> p;
        EXPECT_EQ(client_->read(dir), OK);
        for (auto& e : client_->elements())
            p.push_back(e.path);
        return p;
    }
    std::unique_ptr<platform::MgmtClient> client_;
};

TEST_F(FrameManagement, AdaptersControllersAndWrites) {
    std::vector<std::string> info = paths("Info");
    std::vector<std::string> expect = {"Info\\AdapterCount", "Info\\A0", "Info\\A5"};
    EXPECT_EQ(info, expect);
    EXPECT_EQ(client_->read("Info\\AdapterCount"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), 2u);
    // A one-controller adapter has no "C" elements; a two-controller one has C0 and C1.
    EXPECT_NE(client_->read("Info\\A0\\C1\\Cardtype"), OK);
    std::vector<std::string> a5 = paths("Info\\A5");
    EXPECT_NE(std::find(a5.begin(), a5.end(), "Info\\A5\\C1"), a5.end());
    EXPECT_EQ(std::find(a5.begin(), a5.end(), "Info\\A5\\C2"), a5.end());

    // The instance name: 70 characters are refused, a short one is taken.
    std::string longName(70, 'x');
    std::vector<uint8_t> v(longName.begin(), longName.end());
    v.push_back(0);
    EXPECT_NE(client_->write("Config\\A0\\InstanceName", v), OK);
    EXPECT_EQ(std::string(wmpAdapters[0].InstanceName), "first");
    std::string name = "renamed";
    std::vector<uint8_t> w(name.begin(), name.end());
    w.push_back(0);
    EXPECT_EQ(client_->write("Config\\A0\\InstanceName", w), OK);
    EXPECT_EQ(std::string(wmpAdapters[0].InstanceName), "renamed");
    EXPECT_EQ(client_->write("Config\\A5\\InstanceNo", {9, 0, 0, 0}), OK);
    EXPECT_EQ(wmpAdapters[5].InstanceNo, 9u);

    EXPECT_EQ(client_->read("Config\\Instances"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), 2u);
    EXPECT_EQ(client_->read("Statistics\\A5\\Line1\\state"), OK);
    EXPECT_EQ(client_->elements().size(), 1u);
    EXPECT_NE(client_->read("Statistics\\A5\\Line2\\state"), OK);
    // Rows of the NDIS/PROXY layer in the frame's tables.
    tapiAdapters[5]->DisabledServicesMask = 0x12;
    EXPECT_EQ(client_->read("Config\\A5\\DisabledServicesMask"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), 0x12u);
    EXPECT_EQ(client_->read("State\\A0\\Line1\\TAPI CallState"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), tapiAdapters[0]->lines[1].CallState);
    EXPECT_EQ(client_->read("State\\A0\\Line1\\TAPI Link\\lineNo"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), 1u);
    tapiAdapters[0]->isrCounters[2] = 7;
    EXPECT_EQ(client_->read("Statistics\\A0\\countHandler"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), 7u);
    tapiAdapters[5]->lines[0].stats.TotalMakeCalls = 3;
    EXPECT_EQ(client_->read("Statistics\\A5\\Line0\\TotalMakeCalls"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), 3u);
    EXPECT_EQ(client_->read("MIF Version"), OK);
    EXPECT_EQ(client_->elements().at(0).number(), 0x115u);
}

// A line's "Protocol" is the card entry of the current controller; when that
// controller, left from a walk of a larger adapter, is not one of this
// adapter's, the value is absent and a write to it is refused.
TEST_F(FrameManagement, LineProtocolOfAControllerOutOfRangeIsRefused) {
    TestStack::get().controllers = 3;
    auto* big = newAdapter(30, instanceText(30));
    ASSERT_EQ(initialize(big), NDIS_STATUS_SUCCESS) << dumpTrace();
    const int bigSlot = wmpGetAdapterIndex(big);
    ASSERT_GE(bigSlot, 0);
    const std::string c2 = "Info\\A" + std::to_string(bigSlot) + "\\C2\\Protocol";
    ASSERT_EQ(client_->read(c2), OK);
    const uint32_t before = wmpAdapters[5].hwInfo->cardInfo[1].Protocol;
    EXPECT_EQ(client_->read("Config\\A5\\Line0\\Protocol"), WRONG_COMMAND);
    EXPECT_EQ(client_->write("Config\\A5\\Line0\\Protocol", {7, 0, 0, 0}), WRONG_COMMAND);
    EXPECT_EQ(wmpAdapters[5].hwInfo->cardInfo[1].Protocol, before);
    // Within the adapter's controllers the line's value is written.
    ASSERT_EQ(client_->read("Info\\A5\\C1\\Protocol"), OK);
    EXPECT_EQ(client_->write("Config\\A5\\Line0\\Protocol", {7, 0, 0, 0}), OK);
    EXPECT_EQ(wmpAdapters[5].hwInfo->cardInfo[1].Protocol, 7u);
    halt(big);
}

// The adapter's network address is a byte string of its six bytes, whatever
// its first byte holds.
TEST_F(FrameManagement, WanAddressShowsItsSixBytes) {
    const uint8_t address[6] = {0x40, 0x00, 0x12, 0x34, 0x56, 0x78};
    std::memcpy(tapiAdapters[0]->WanAddress, address, sizeof address);
    ASSERT_EQ(client_->read("Info\\A0\\WanAddress"), OK);
    ASSERT_EQ(client_->elements().size(), 1u);
    const auto e = client_->elements()[0];
    EXPECT_EQ(e.size, 6u);
    EXPECT_EQ(e.value, std::vector<uint8_t>(address, address + 6));
}

// The separator row that ends a table is listed under its name, and that
// path reads it back.
TEST_F(FrameManagement, SeparatorRowsAreNamed) {
    client_->offerReceiveBuffers(4, 1024);
    for (const char* dir : {"Config\\A0\\C0", "Statistics\\A0\\Line0", "State\\A0\\C0", "State\\A0\\Line0",
                            "State\\A0\\Line0\\TAPI Link"}) {
        ASSERT_EQ(client_->read(dir), OK) << dir;
        const auto elements = client_->elements();
        ASSERT_FALSE(elements.empty()) << dir;
        const std::string path = std::string(dir) + "\\==============";
        EXPECT_EQ(elements.back().path, path);
        EXPECT_EQ(elements.back().type, MIF_SEPARATOR) << dir;
        ASSERT_EQ(client_->read(path), OK) << path;
        EXPECT_EQ(client_->elements().size(), 1u) << path;
    }
}

} // namespace

namespace {

void* asyncRow(NDIS_HANDLE c, NDIS_HANDLE m, HwInfo** h, const LayerIf** l) {
    return asyncInit(c, m, h, l);
}

// The real middle layers between the recording bottom and the NDIS/PROXY
// layer: their values appear in the frame's tables.
TEST_F(FrameTest, MiddleLayerValuesInTheTree) {
    static const LayerDesc real[kLayerTableRows] = {
        frame_test::rows()[0],       {asyncRow, wmpLayerNames[1]}, {shCbInit, wmpLayerNames[2]},
        {pppInit, wmpLayerNames[3]}, frame_test::rows()[4],
    };
    wmpSetLayerTable(real);
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    auto* a = newAdapter(0, instanceText(1) + "ShortholdMode = dword:1\n");
    ASSERT_EQ(initialize(a), NDIS_STATUS_SUCCESS) << dumpTrace();
    ASSERT_EQ(wmpAdapters[0].layerCount, 5u);
    {
        platform::MgmtClient c(machine());
        ASSERT_TRUE(c.find("Telbrix"));
        ASSERT_EQ(c.assign(), ASSIGN_OK);
        for (const char* path : {"State\\A0\\Line1\\PPP State", "State\\A0\\Line1\\SHCB State",
                                 "State\\A0\\Line1\\ASYNC State", "State\\A0\\Line1\\ASYNC recvState",
                                 "Config\\A0\\YalmoFeatures", "Config\\A0\\CallbackPrefix"}) {
            EXPECT_EQ(c.read(path), OK) << path;
            EXPECT_EQ(c.elements().size(), 1u) << path;
        }
        EXPECT_EQ(c.write("Config\\A0\\ShortholdTime", {45, 0, 0, 0}), OK);
        EXPECT_EQ(c.read("Config\\A0\\ShortholdTime"), OK);
        ASSERT_EQ(c.elements().size(), 1u);
        EXPECT_EQ(c.elements()[0].number(), 45u);
        std::string prefix = "0049";
        std::vector<uint8_t> v(prefix.begin(), prefix.end());
        v.push_back(0);
        EXPECT_EQ(c.write("Config\\A0\\CallbackPrefix", v), OK);
        EXPECT_EQ(c.read("Config\\A0\\CallbackPrefix"), OK);
        ASSERT_EQ(c.elements().size(), 1u);
        EXPECT_EQ(c.elements()[0].text(), "0049");
        EXPECT_EQ(c.remove(), OK);
    }
    halt(a);
    EXPECT_EQ(ServiceAdapter.instances, 0u);
}

} // namespace

namespace {

// A row that leaves its layer out of the first instance's stack (as a layer
// that cannot get its memory does) and stacks the real layer for the others.
template <int Row> uint32_t& leftOutCount() {
    static uint32_t n = 0;
    return n;
}
template <int Row, LayerInit Real> void* leftOutOnce(NDIS_HANDLE c, NDIS_HANDLE m, HwInfo** h, const LayerIf** l) {
    if (leftOutCount<Row>()++ == 0) return nullptr;
    return Real(c, m, h, l);
}

// An instance stacked after one whose async/sync or PPP filter layer was left
// out: every layer of it knows its lines by the frame's slot, so a request of
// the NDIS/PROXY layer goes down the whole stack to the bottom layer.
TEST_F(FrameTest, LayerLeftOutOfAnEarlierInstanceLeavesTheNextOneWhole) {
    struct Case {
        uint32_t row;
        LayerDesc desc;
    };
    const Case cases[] = {
        {1, {leftOutOnce<1, asyncRow>, wmpLayerNames[1]}},
        {3, {leftOutOnce<3, pppInit>, wmpLayerNames[3]}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(wmpLayerNames[k.row]);
        leftOutCount<1>() = 0;
        leftOutCount<3>() = 0;
        LayerDesc table[kLayerTableRows] = {
            frame_test::rows()[0],       {asyncRow, wmpLayerNames[1]}, {shCbInit, wmpLayerNames[2]},
            {pppInit, wmpLayerNames[3]}, frame_test::rows()[4],
        };
        table[k.row] = k.desc;
        wmpSetLayerTable(table);
        if (!image_) {
            ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
        }
        const int base = int(k.row) * 10;
        auto* first = newAdapter(base, instanceText(1));
        auto* second = newAdapter(base + 1, instanceText(2));
        ASSERT_EQ(initialize(first), NDIS_STATUS_SUCCESS) << dumpTrace();
        ASSERT_EQ(initialize(second), NDIS_STATUS_SUCCESS) << dumpTrace();
        ASSERT_EQ(wmpAdapters[0].layerCount, 4u);
        ASSERT_EQ(wmpAdapters[1].layerCount, 5u);

        // The second instance's lines answer in every layer.
        uint32_t state = 0;
        uint8_t sendState = 0, recvState = 0;
        EXPECT_TRUE(asyncLineValues(1, 1, &state, &sendState, &recvState));
        EXPECT_TRUE(pppLineState(1, 1, &state));

        RecordingLayer* bottom = TestStack::get().bottoms[1].get();
        ASSERT_NE(bottom, nullptr);
        bottom->calls.clear();
        ConfigInstanceHandleRequest r{};
        r.type = CONFIG_CFGLIB_INSTANCE_HANDLE;
        setConfigInstanceHandle(&r, nullptr);
        ASSERT_NE(tapiGetLine(MakeLineID(1, 0), "test"), nullptr);
        tapiIfConfig(tapiGetLine(MakeLineID(1, 0), "test"), reinterpret_cast<ConfigRequest*>(&r));
        bool reached = false;
        for (auto& c : bottom->calls)
            if (c.entry == RecordingLayer::Entry::Config && c.configType == CONFIG_CFGLIB_INSTANCE_HANDLE &&
                c.line == MakeLineID(1, 0))
                reached = true;
        EXPECT_TRUE(reached) << dumpTrace();

        halt(second);
        halt(first);
    }
    wmpSetLayerTable(frame_test::rows());
}

// The values of a layer left out of the instance's stack are absent, and a
// write to one of them is refused: nothing would take it.
TEST_F(FrameTest, WritesToALayerLeftOutAreRefused) {
    struct Case {
        uint32_t row;
        LayerDesc desc;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> writes;
    };
    const Case cases[] = {
        {2,
         {leftOutOnce<2, shCbInit>, wmpLayerNames[2]},
         {{"Config\\A0\\ShortholdTime", {45, 0, 0, 0}}, {"Config\\A0\\CallbackPrefix", {'0', '4', '9', 0}}}},
        {3, {leftOutOnce<3, pppInit>, wmpLayerNames[3]}, {{"Config\\A0\\YalmoFeatures", {1, 0, 0, 0}}}},
    };
    bool loaded = false;
    for (const Case& k : cases) {
        SCOPED_TRACE(wmpLayerNames[k.row]);
        leftOutCount<2>() = 0;
        leftOutCount<3>() = 0;
        LayerDesc table[kLayerTableRows] = {
            frame_test::rows()[0],       {asyncRow, wmpLayerNames[1]}, {shCbInit, wmpLayerNames[2]},
            {pppInit, wmpLayerNames[3]}, frame_test::rows()[4],
        };
        table[k.row] = k.desc;
        wmpSetLayerTable(table);
        if (!loaded) {
            ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
            loaded = true;
        }
        auto* a = newAdapter(int(k.row) * 10, instanceText(1));
        ASSERT_EQ(initialize(a), NDIS_STATUS_SUCCESS) << dumpTrace();
        ASSERT_EQ(wmpAdapters[0].layerCount, 4u);
        {
            platform::MgmtClient c(machine());
            ASSERT_TRUE(c.find("Telbrix"));
            ASSERT_EQ(c.assign(), ASSIGN_OK);
            for (const auto& [path, value] : k.writes) {
                EXPECT_EQ(c.read(path), WRONG_COMMAND) << path;
                EXPECT_EQ(c.write(path, value), WRONG_COMMAND) << path;
            }
            // The layers that are there still take their values.
            EXPECT_EQ(c.write("Config\\A0\\InstanceNo", {9, 0, 0, 0}), OK);
            EXPECT_EQ(c.remove(), OK);
        }
        halt(a);
    }
    wmpSetLayerTable(frame_test::rows());
}

} // namespace
