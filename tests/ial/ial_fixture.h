// Fixture of the IDI abstraction layer's tests: one simulated machine with
// the maintenance driver (every trace class on), the layer's binding to the
// simulated controllers, and instances of the layer brought up from registry
// text. A test program tells the binding its card rows and how the
// controllers of a device are made by overriding cardRow and configure.
#pragma once

#include "ial/ial.h"
#include "ial/ial_call.h"
#include "ial/idi_binding.h"
#include "platform/device_props_table.h"
#include "platform/qalvern.h"
#include "sim/idi_controller.h"
#include "sys/base/dbg.h"
#include "tests/support/platform_test.h"
#include "tests/support/traced_machine.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

class IalFixture : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        connectTraceAllClasses(machine());
        current() = this;
        static const IdiBindingOps ops{rowEntry, addEntry, removeEntry, requestEntry, rebindEntry};
        idiSetBindingOps(&ops);
    }
    void TearDown() override {
        for (auto*& a : ialAdapters)
            if (a) ialIfDeinit(a);
        run(10);
        releaseModels();
        ctrls_.clear();
        ctrlAdapter_.clear();
        idiSetBindingOps(nullptr);
        current() = nullptr;
        for (auto* m : adapters_)
            machine().destroyMiniportAdapter(m);
        adapters_.clear();
        afterAdapters();
        platform::uninstallDeviceProps(machine());
        dbgDeregister();
        PlatformTest::TearDown();
    }

    // Hooks of the tear-down: models that use the controllers go first (after
    // the instances were deinitialised), stand-ins of the adapters' devices last.
    virtual void releaseModels() {}
    virtual void afterAdapters() {}

    // The card row of a card type (the binding's table); false: unknown type.
    // The default knows type 5, a BRI card with one controller.
    virtual bool cardRow(uint32_t cardType, IdiCardRow* row) {
        if (cardType != 5) return false;
        *row = IdiCardRow{1, 2, 2, 0, 5, 0, 0};
        return true;
    }
    // How many controllers a device of the given adapter gets (the binding's add).
    virtual uint32_t controllersPerDevice() { return 1; }
    // Settles the model of controller `index` of the device before it is made.
    virtual void configure(sim::IdiController::Config& c, uint32_t adapterIndex, uint32_t index) {
        c.name = "SIM-" + std::to_string(adapterIndex) + "-" + std::to_string(index);
        c.cardType = 5;
        c.adapterNumber = adapterIndex;
        c.indexOnBoard = index;
        c.controllersOnBoard = controllersPerDevice();
    }

    // The adapter layer's own entry of an active controller (the binding
    // sends what a request function left unanswered, and the power-off, to
    // it): by default the controller model itself.
    virtual int requestAgain(void* handle, uint32_t adapterIndex, ENTITY* e) {
        (void)adapterIndex;
        static_cast<sim::IdiController*>(handle)->requestFunc()(e);
        return 1;
    }

    // What a virtual adapter whose controller left the device directory binds
    // to again at its reset (nullptr: nothing under its name): by default the
    // request function it had.
    virtual IdiRequestFunc rebind(void* handle, IdiRequestFunc bound) {
        (void)handle;
        return bound;
    }

    // A miniport adapter with `registry` (fixture text) under `key`, on a
    // plug-and-play device of its own (without properties).
    platform::MiniportAdapter* createAdapter(const char* key, const std::string& registry) {
        std::string err;
        EXPECT_TRUE(machine().registry().loadText(registry, key, &err)) << err;
        platform::MiniportAdapter* m = machine().createMiniportAdapter(key, nullptr);
        adapters_.push_back(m);
        pdos_.push_back(std::make_unique<DEVICE_OBJECT>());
        platform::installDeviceProps(machine())->physical[m] = pdos_.back().get();
        return m;
    }
    // The layer's instance on adapter `m` (nullptr when the layer refused it);
    // its hardware description and layer interface in *hw / *lif when asked for.
    IAL_CONTEXT* initInstance(platform::MiniportAdapter* m, HwInfo** hw = nullptr, const LayerIf** lif = nullptr) {
        NDIS_HANDLE cfg = nullptr;
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        NdisOpenConfiguration(&st, &cfg, m);
        EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
        HwInfo* hwInfo = nullptr;
        const LayerIf* layerIf = nullptr;
        auto* a = static_cast<IAL_CONTEXT*>(ialInit(cfg, m, &hwInfo, &layerIf));
        NdisCloseConfiguration(cfg);
        if (hw) *hw = hwInfo;
        if (lif) *lif = layerIf;
        return a;
    }
    // Both of the above.
    IAL_CONTEXT* open(const char* key, const std::string& registry, HwInfo** hw = nullptr,
                      const LayerIf** lif = nullptr) {
        return initInstance(createAdapter(key, registry), hw, lif);
    }
    // As open, and the instance's controllers bound and started.
    IAL_CONTEXT* bringUpInstance(const char* key, const std::string& registry) {
        IAL_CONTEXT* a = open(key, registry);
        if (a) {
            EXPECT_EQ(ialInitIdi(adapters_.back()), 1);
        }
        return a;
    }
    platform::MiniportAdapter* lastAdapter() { return adapters_.empty() ? nullptr : adapters_.back(); }

    void run(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }
    // Trace lines that contain `text`.
    int traced(const std::string& text) {
        int n = 0;
        for (auto& r : machine().qalvern()->records())
            if (r.text().find(text) != std::string::npos) ++n;
        return n;
    }
    std::string allTraces() {
        std::string s;
        for (auto& r : machine().qalvern()->records())
            s += r.text() + "\n";
        return s;
    }

    std::vector<std::unique_ptr<sim::IdiController>> ctrls_;
    std::vector<uint32_t> ctrlAdapter_; // the adapter index each controller was made for
    std::vector<platform::MiniportAdapter*> adapters_;
    std::vector<std::unique_ptr<DEVICE_OBJECT>> pdos_;

private:
    static IalFixture*& current() {
        static IalFixture* f = nullptr;
        return f;
    }
    static bool rowEntry(uint32_t cardType, IdiCardRow* row) { return current()->cardRow(cardType, row); }
    static int addEntry(IdiControllerKind, void** handles, IdiRequestFunc* requests, const char*,
                        uint32_t adapterIndex) {
        IalFixture* f = current();
        for (uint32_t i = 0; i < f->controllersPerDevice(); ++i) {
            sim::IdiController::Config c;
            f->configure(c, adapterIndex, i);
            f->ctrls_.push_back(std::make_unique<sim::IdiController>(&f->machine(), c));
            f->ctrlAdapter_.push_back(adapterIndex);
            handles[i] = f->ctrls_.back().get();
            requests[i] = f->ctrls_.back()->requestFunc();
        }
        return 1;
    }
    static void removeEntry(IdiControllerKind, void*) {}
    static IdiRequestFunc rebindEntry(IdiControllerKind kind, void* handle, IdiRequestFunc bound) {
        return kind == IDI_KIND_VIRTUAL ? current()->rebind(handle, bound) : bound;
    }
    static int requestEntry(IdiControllerKind kind, void* handle, uint32_t adapterIndex, ENTITY* e) {
        return kind == IDI_KIND_ACTIVE ? current()->requestAgain(handle, adapterIndex, e) : 0;
    }
};
