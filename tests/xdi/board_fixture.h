// Fixture of the board-family tests: a machine with its device directory
// and driver directory, the adapter's registry key with the card values, the
// miniport adapter with its interrupt services, and the firmware set the
// generators write; the test puts its simulated board on the bus and adds it
// through the real add sequence.
#pragma once

#include "tests/xdi/call_helpers.h"
#include "tests/xdi/firmware_fixture.h"

#include "platform/ovad.h"
#include "proxy/ndis_register.h"
#include "proxy/tapi.h"
#include "sim/firmware_gen.h"
#include "xdi/board_resources.h"
#include "xdi/io_adapter.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

constexpr const char* kKey = "PCI\\VEN_1133&DEV_E041\\3&61AAA01&0&1234";
constexpr uint32_t kVector = 41;

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class BoardTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        platform::installOvad(machine());
        dir_.create(machine(), "board");
        blocksBefore_ = sys_AllocMemBlocks;
    }
    void TearDown() override {
        removeBoards();
        unregisterAdapter();
        platform::uninstallOvad(machine());
        dir_.remove();
        SysTest::TearDown();
    }
    void removeBoards() {
        for (IoAdapter* a : xdiAdapterTable)
            if (a && a->controllerIndex == 0 && a->cardType) CleanupAdapter(a);
    }
    // The adapter's key with the card values, its miniport adapter and the
    // miniport's interrupt services.
    void registerAdapter(uint32_t cardType, const std::string& values, const std::string& lines = "") {
        std::string text = "[" + std::string(kReg) + "]\n[VendorSpecific]\nCardTypeNum = dword:" +
                           std::to_string(cardType) + "\n" + values + "[0\\VendorSpecific]\n" + lines;
        std::string error;
        ASSERT_TRUE(machine().registry().loadText(text, kReg, &error)) << error;
        mp_ = machine().createMiniportAdapter(kReg, nullptr);
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, &config_, mp_);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        wmpAdapters[0].mpHandle = mp_;
        wmpAdapters[0].configHandle = config_;
        driver_.magic = 1;
        driver_.name = "Telbrix";
        ASSERT_EQ(wmpRegisterMiniport(&driver_, "\\Registry\\Machine\\System\\Services\\Telbrix", nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
                  NDIS_STATUS_SUCCESS);
        tapi_ = std::make_unique<TapiAdapter>();
        tapi_->miniportHandle = mp_;
        tapiAdapters[0] = tapi_.get();
        static_cast<platform::MiniportAdapter*>(mp_)->miniportContext = tapi_.get();
    }
    void unregisterAdapter() {
        if (tapi_) {
            tapiAdapters[0] = nullptr;
            platform::forgetMiniportRegistration(&machine());
            tapi_.reset();
        }
        if (config_) NdisCloseConfiguration(config_);
        config_ = nullptr;
        wmpAdapters[0].configHandle = nullptr;
        wmpAdapters[0].mpHandle = nullptr;
    }
    // The protocol image (end address `end`, 0: none) in the family's
    // archive, and a two-image combifile for the card type as `dspName`.
    sim::Bytes firmwareSet(uint32_t cardType, uint32_t end, const std::string& tag, const std::string& upper,
                           const std::string& dspName, const std::string& ident = "ETSI test code [F#1]") {
        sim::Bytes img = sim::makeProtocolImage(0x3000, ident);
        for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(end >> (8 * i));
        dir_.put("te_prot." + tag, sim::makeTar({{"TE_ETSI." + upper, img}}));
        putCombi(cardType, dspName);
        return img;
    }
    void putCombi(uint32_t cardType, const std::string& name) {
        sim::DspCombi combi;
        combi.cardTypes = {{uint16_t(cardType), 3}};
        for (int i = 0; i < 2; ++i) {
            sim::DspImage d;
            d.cardBits = {3};
            d.values[0] = uint16_t(0x300 + i);
            d.name = "dsp" + std::to_string(i);
            d.data[0] = sim::Bytes(size_t(80 + i), uint8_t(0x60 + i));
            combi.images.push_back(d);
        }
        dir_.put(name, sim::makeDspCombi(combi));
    }
    int addBoard(const CmResourceList& l) { return xdiAddDevice(requests_, adapters_, kKey, &l, &l, 0); }
    std::string log() {
        std::string out;
        for (auto& r : records()) out += r.text() + "\n";
        return out;
    }
    void run(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }
    // The reset request in mode "trapped" through a controller's request
    // function: the family's trap dump runs for the board.
    static void requestTrappedReset(IdiRequestFunc request) {
        ENTITY e{};
        uint8_t* b = idiSyncBytes(&e);
        b[1] = IDI_SYNC_REQ_RESET;
        b[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_TRAPPED;
        request(&e);
    }

    // The board traps (`trap`) with "DumpMemoryToFile" set: controller 0's
    // reset in mode "trapped" writes the card's memory into its dump file,
    // whose start is the board's memory (`memory`, its first 8 KB) with the
    // trap mark at 0x80.
    void expectMemoryDumpAfterTrap(const std::function<void()>& trap, const uint8_t* memory) {
        IoAdapter* a = adapters_[0];
        char name[64];
        xdiDumpFileName(a, name, sizeof name);
        dir_.prepareFile(name, a->memoryLength);
        trap();
        requestTrappedReset(requests_[0]);
        EXPECT_TRUE(traced("Breakpoint")) << log();
        run(50);
        EXPECT_NE(a->trapped, 0u);
        EXPECT_EQ(countTraced(std::string("Adapter memory was written into file ") + name), 1) << log();
        const sim::Bytes dump = dir_.readFile(name);
        ASSERT_EQ(dump.size(), a->memoryLength);
        EXPECT_EQ(le32(dump.data() + 0x80), 0x99999999u);
        EXPECT_EQ(0, std::memcmp(dump.data(), memory, 0x2000));
    }

    static constexpr const char* kReg = "HKLM\\SYSTEM\\Adapters\\0000";
    DriverDirectory dir_;
    NDIS_HANDLE mp_ = nullptr;
    NDIS_HANDLE config_ = nullptr;
    DRIVER_OBJECT driver_{};
    std::unique_ptr<TapiAdapter> tapi_;
    IdiRequestFunc requests_[8] = {};
    IoAdapter* adapters_[8] = {};
    uint32_t blocksBefore_ = 0;
};
