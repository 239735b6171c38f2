// Fixture of the frame's tests: one machine with the maintenance driver, the
// device directory and the configuration library; the driver loaded through
// its entry point; adapter instances created from registry fixtures and
// stacked from a layer table with a recording bottom layer, pass-through
// middle layers (any of which can be made to fail) and the real NDIS/PROXY
// layer on top.
#pragma once

#include "platform/cfglib.h"
#include "platform/ndis_miniport.h"
#include "platform/ovad.h"
#include "platform/qalvern.h"
#include "platform/tapi_proxy.h"
#include "proxy/tapi.h"
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/base/ovad.h"
#include "sys/wmp/wmp.h"
#include "tests/support/platform_test.h"
#include "tests/support/recording_layer.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

int& stubBindResult();
std::vector<NDIS_HANDLE>& stubBindCalls();
std::vector<uint32_t>& stubShutdownCalls();
// The driver's parts as the frame's test program composes them (test_stubs.cpp):
// the real NDIS/PROXY and middle layers, a stand-in for the IDI abstraction
// layer, and the driver entry that hands them to the frame.
const WmpParts& frameTestParts();
NTSTATUS frameTestEntry(DRIVER_OBJECT* driverObject, const char* registryPath);

// ---- the test layer table ----------------------------------------------------------------------
struct TestStack {
    bool fail[kLayerTableRows] = {};
    uint16_t lines = 2;
    uint16_t controllers = 1;
    uint16_t cardType = 10;
    std::map<uint32_t, std::unique_ptr<RecordingLayer>> bottoms;
    // Per row and adapter: the interface of the layer below a pass-through layer.
    const LayerIf* below[kLayerTableRows][kWmpMaxAdapters] = {};
    std::vector<std::string> deinits; // "<adapter>:<row name>" in call order
    bool topGoneBeforeBottom = false;  // the bottom layer went after the NDIS/PROXY layer's adapter
    std::vector<std::pair<uint32_t, void*>> contexts;

    static TestStack& get() {
        static TestStack s;
        return s;
    }
    void reset() {
        bottoms.clear();
        std::memset(fail, 0, sizeof fail);
        std::memset(below, 0, sizeof below);
        deinits.clear();
        topGoneBeforeBottom = false;
        lines = 2;
        controllers = 1;
        cardType = 10;
    }
};

namespace frame_test {

struct PassContext {
    uint32_t row;
    uint32_t adapter;
};

inline const LayerDesc* rows();

inline void bottomDeinit(void* ctx) {
    auto* r = static_cast<RecordingLayer*>(ctx);
    TestStack::get().deinits.push_back(std::to_string(r->adapter()) + ":" + rows()[0].name);
    if (r->adapter() < kTapiMaxAdapters && !tapiAdapters[r->adapter()]) TestStack::get().topGoneBeforeBottom = true;
}

inline LayerIf makeBottomIf(const LayerIf* base) {
    LayerIf i = *base;
    i.IfDeinit = bottomDeinit;
    return i;
}

inline void* bottomInit(NDIS_HANDLE, NDIS_HANDLE mp, HwInfo** hw, const LayerIf** lif) {
    TestStack& s = TestStack::get();
    if (s.fail[0]) return nullptr;
    int index = wmpGetAdapterIndex(mp);
    auto rec = std::make_unique<RecordingLayer>(uint32_t(index), s.lines, s.controllers);
    for (uint16_t c = 0; c < s.controllers; ++c) {
        rec->hw().cardInfo[c].Cardtype = s.cardType;
        rec->hw().cardInfo[c].NumBChannels = s.lines;
    }
    static LayerIf bottomIf = makeBottomIf(rec->layerIf());
    *hw = &rec->hw();
    *lif = &bottomIf;
    RecordingLayer* raw = rec.get();
    s.bottoms[uint32_t(index)] = std::move(rec);
    return raw;
}

template <int Row> struct Pass {
    static const LayerIf* lower(LineID id) {
        uint32_t a = LineAdapterIndex(id);
        return a < kWmpMaxAdapters ? TestStack::get().below[Row][a] : nullptr;
    }
    static void deinit(void* ctx) {
        auto* p = static_cast<PassContext*>(ctx);
        TestStack::get().deinits.push_back(std::to_string(p->adapter) + ":" + rows()[Row].name);
        TestStack::get().below[Row][p->adapter] = nullptr;
        delete p;
    }
    static uint32_t config(LineID id, ConfigRequest* r) {
        const LayerIf* l = lower(id);
        return l ? l->IfConfig(id, r) : LAYER_NO_LINE;
    }
    static uint32_t listen(LineID id, IalListenParam* p) {
        const LayerIf* l = lower(id);
        return l ? l->IfListen(id, p) : LAYER_NO_LINE;
    }
    static uint32_t dial(LineID id, IalDialParam* p) {
        const LayerIf* l = lower(id);
        return l ? l->IfDial(id, p) : LAYER_NO_LINE;
    }
    static uint32_t accept(LineID id, IalAcceptParam* p) {
        const LayerIf* l = lower(id);
        return l ? l->IfAccept(id, p) : LAYER_NO_LINE;
    }
    static uint32_t disc(LineID id, IalDiscParam* p) {
        const LayerIf* l = lower(id);
        return l ? l->IfDisc(id, p) : LAYER_NO_LINE;
    }
    static uint32_t send(LineID id, pktDesc* p) {
        const LayerIf* l = lower(id);
        return l ? l->IfSend(id, p) : LAYER_NO_LINE;
    }
    static uint32_t recv(LineID id, pktDesc* p) {
        const LayerIf* l = lower(id);
        return l ? l->IfRecv(id, p) : LAYER_NO_LINE;
    }
    static constexpr LayerIf kIf = {deinit, config, listen, dial, accept, disc, send, recv};
    static void* init(NDIS_HANDLE, NDIS_HANDLE mp, HwInfo** hw, const LayerIf** lif) {
        TestStack& s = TestStack::get();
        if (s.fail[Row] || !hw || !*hw || !lif || !*lif) return nullptr;
        int index = wmpGetAdapterIndex(mp);
        s.below[Row][index] = *lif;
        *lif = &kIf;
        return new PassContext{uint32_t(Row), uint32_t(index)};
    }
};

// The NDIS/PROXY layer is the real one; a failure is made before it is asked.
inline void* topInit(NDIS_HANDLE config, NDIS_HANDLE mp, HwInfo** hw, const LayerIf** lif) {
    if (TestStack::get().fail[4]) return nullptr;
    return tapiInit(config, mp, hw, lif);
}

inline const LayerDesc* rows() {
    static const LayerDesc table[kLayerTableRows] = {
        {bottomInit, wmpLayerNames[0]},    {Pass<1>::init, wmpLayerNames[1]},
        {Pass<2>::init, wmpLayerNames[2]}, {Pass<3>::init, wmpLayerNames[3]},
        {topInit, wmpLayerNames[4]},
    };
    return table;
}

} // namespace frame_test

// ---- the fixture -----------------------------------------------------------------------------------
inline void resetFrameDriverState() {
    std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
    dbgDriverHandle.interfaceVersion = 1;
    dbgCurrentHandle = &dbgDriverHandle;
    dbgMaintEntry = dbgNullRegister;
    std::memset(wmpAdapters, 0, sizeof wmpAdapters);
    ServiceAdapter = ServiceAdapterRecord{0, 0, 0, nullptr, nullptr, nullptr, -1, 0};
    wmpEnv = WmpEnvironment{{}, 1, 0, 0, 0, {}};
    std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
    std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
    std::memset(&man_Block, 0, sizeof man_Block);
    man_DriverTree = nullptr;
    man_DriverName = "Telbrix";
    wmpInitGuard = 0;
}

class FrameTest : public PlatformTest {
  protected:
    static constexpr const char* kDriverKey = "\\Registry\\Machine\\System\\Services\\Telbrix";

    void SetUp() override {
        PlatformTest::SetUp();
        resetFrameDriverState();
        TestStack::get().reset();
        stubBindResult() = 1;
        stubBindCalls().clear();
        stubShutdownCalls().clear();
        machine().installQalvern();
        if (withOvad_) platform::installOvad(machine());
        if (withOvad_ && withCfglib_) lib_ = platform::installCfglib(machine());
        wmpSetLayerTable(frame_test::rows());
    }

    void TearDown() override {
        for (auto* mp : adapters_) {
            if (mp->miniportContext) wmpHalt(mp->miniportContext);
        }
        for (auto* mp : adapters_) {
            platform::coForgetAdapter(mp);
            machine().destroyMiniportAdapter(mp);
        }
        adapters_.clear();
        wmpSetLayerTable(nullptr);
        TestStack::get().reset();
        resetFrameDriverState();
        platform::uninstallCfglib(machine());
        platform::uninstallOvad(machine());
        PlatformTest::TearDown();
    }

    // Loads the driver: its entry point with a driver object of its own.
    NTSTATUS loadDriver() {
        image_ = machine().attachStaticImage("telbrix", frameTestEntry, kDriverKey);
        return image_->entryStatus;
    }

    std::string adapterKey(int n) const {
        char k[96];
        std::snprintf(k, sizeof k, "\\Registry\\Machine\\System\\Adapters\\%04d", n);
        return k;
    }

    // An adapter instance as the framework offers it: its registry key, the
    // framework's record (which is also the wrapper configuration context).
    platform::MiniportAdapter* newAdapter(int n, const std::string& registryText) {
        std::string key = adapterKey(n);
        std::string error;
        EXPECT_TRUE(machine().registry().loadText("[" + key + "]\n" + registryText, key, &error)) << error;
        platform::MiniportAdapter* mp = machine().createMiniportAdapter(key, image_);
        adapters_.push_back(mp);
        return mp;
    }

    // The framework's initialise call; on success the adapter context is kept.
    NDIS_STATUS initialize(platform::MiniportAdapter* mp,
                           std::vector<NDIS_MEDIUM> media = {NdisMediumWan, NdisMediumCoWan}) {
        NDIS_STATUS openError = 0;
        uint32_t selected = 99;
        NDIS_STATUS st = DriverInit(&openError, &selected, media.data(), uint32_t(media.size()), mp, mp);
        lastSelected_ = selected;
        if (st == NDIS_STATUS_SUCCESS) {
            int index = wmpGetAdapterIndex(mp);
            mp->miniportContext = index >= 0 ? wmpAdapters[index].topContext : nullptr;
        }
        return st;
    }

    void halt(platform::MiniportAdapter* mp) {
        void* ctx = mp->miniportContext;
        mp->miniportContext = nullptr;
        wmpHalt(ctx);
    }

    static std::string instanceText(uint32_t no, const std::string& name = "",
                                    uint32_t logging = 0xFFFFFFFF) {
        std::string t =
            "BusType = dword:5\n[VendorSpecific]\nInstanceNo = dword:" + std::to_string(no) + "\n";
        if (!name.empty()) t += "InstanceName = sz:\"" + name + "\"\n";
        t += "Logging = dword:" + std::to_string(logging) + "\n";
        return t;
    }

    // Driver records that contain `text`.
    int traced(const std::string& text) {
        int n = 0;
        if (!machine().qalvern()) return 0;
        for (auto& r : machine().qalvern()->records())
            if (r.text().find(text) != std::string::npos) ++n;
        return n;
    }
    std::string dumpTrace() {
        std::string out;
        if (!machine().qalvern()) return out;
        for (auto& r : machine().qalvern()->records())
            out += r.text() + "\n";
        return out;
    }

    bool withOvad_ = true;
    bool withCfglib_ = true;
    platform::Cfglib* lib_ = nullptr;
    platform::DriverImage* image_ = nullptr;
    std::vector<platform::MiniportAdapter*> adapters_;
    uint32_t lastSelected_ = 0;
};
