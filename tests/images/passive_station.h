// One machine with a WAN miniport image, its passive adapter (card type 44,
// the ISA IPAC card, at port 0x300 and interrupt 5, handed over as the
// device's resource lists) and the card model: the two-machine tests of the
// passive adapter put two of them on one S/T bus.
#pragma once

#include "platform/cfglib.h"
#include "platform/device_props_table.h"
#include "platform/machine.h"
#include "platform/ndis_interrupt.h"
#include "platform/ndis_request.h"
#include "platform/ovad.h"
#include "platform/qalvern.h"
#include "platform/tapi_proxy.h"
#include "sim/ipac_card.h"
#include "softstack/l2inst.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace passive_station {


constexpr const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Telbrix";
constexpr const char* kAdapterKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\0000";
constexpr uint32_t kPort = 0x300;
constexpr uint32_t kIrq = 5;
constexpr uint8_t kCix0 = 0xB1; // the chip's C/I command register

inline CmResourceList isaResources() {
    CmResourceList l{};
    l.count = 1;
    CmFullResource& f = l.list[0];
    f.interfaceType = 1;
    f.count = 2;
    f.partial[0].type = CmResourceTypePort;
    f.partial[0].start = kPort;
    f.partial[0].length = 8;
    f.partial[1].type = CmResourceTypeInterrupt;
    f.partial[1].level = kIrq;
    f.partial[1].vector = kIrq;
    f.partial[1].affinity = 1;
    return l;
}

// One machine with the image, its passive adapter and the card model.
struct Station {
    // cardType and chip: the ISA IPACX card (59) carries an IPACX model.
    explicit Station(const std::string& name, uint32_t serial, uint32_t cardType = 44,
                     sim::IpacChip chip = sim::IpacChip::Ipac)
        : m(name) {
        m.installQalvern();
        platform::installOvad(m);
        platform::installCfglib(m);
        props = platform::installDeviceProps(m);
        std::string err;
        // An ETSI line (switch type 0x400): no stable layer-2 link keeps layer 1 up.
        const std::string text = std::string("[") + kAdapterKey +
                                 "]\nWanEndpoints = dword:2\nIsdnNumDChannels = dword:1\n"
                                 "IsdnSwitchTypes = dword:0x400\nIsdnSwitchType = dword:0x400\n"
                                 "[" + kAdapterKey + "\\VendorSpecific]\nCardTypeNum = dword:" + std::to_string(cardType) + "\n"
                                 "SerialNumber = dword:" + std::to_string(serial) + "\n"
                                 "[" + kAdapterKey + "\\Line0]\nIsdnNumBChannels = dword:2\n"
                                 "[" + kAdapterKey + "\\Line0\\VendorSpecific]\n"
                                 "[" + kAdapterKey + "\\Line0\\0]\nIsdnSpid = sz:\"\"\nIsdnPhoneNumber = sz:\"10\"\n"
                                 "[" + kAdapterKey + "\\Line0\\1]\nIsdnSpid = sz:\"\"\nIsdnPhoneNumber = sz:\"11\"\n";
        loaded = m.registry().loadText(text, "", &err);
        EXPECT_TRUE(loaded) << err;
        card = std::make_unique<sim::IpacCard>(m, kPort, kIrq, chip);
    }
    ~Station() {
        card.reset();
        platform::uninstallDeviceProps(m);
        platform::uninstallCfglib(m);
        platform::uninstallOvad(m);
    }
    bool load(const char* path) {
        image = m.loadImage(path, "telbrix", kService);
        return image && image->entryStatus == STATUS_SUCCESS;
    }
    NDIS_STATUS initialize() {
        platform::MiniportRegistration* reg = platform::miniportRegistration(&m);
        if (!reg || !reg->registered || !reg->chars.InitializeHandler) return NDIS_STATUS_FAILURE;
        mp = m.createMiniportAdapter(kAdapterKey, image);
        CmResourceList res = isaResources();
        props->resources[mp] = {res, res};
        props->physical[mp] = &pdo; // the card's device on its bus
        NDIS_MEDIUM media[] = {NdisMedium802_3, NdisMediumCoWan};
        uint32_t selected = 0;
        NDIS_STATUS openError = 0;
        platform::MachineScope scope(&m, image);
        NDIS_STATUS st = reg->chars.InitializeHandler(&openError, &selected, media, 2, mp, mp);
        initialised = st == NDIS_STATUS_SUCCESS;
        return st;
    }
    void halt() {
        platform::MiniportRegistration* reg = platform::miniportRegistration(&m);
        if (initialised && reg && reg->chars.HaltHandler) {
            platform::MachineScope scope(&m, image);
            reg->chars.HaltHandler(mp->miniportContext);
        }
        initialised = false;
        platform::Scheduler::instance().runFor(100);
        if (mp) {
            props->physical.erase(mp);
            props->resources.erase(mp);
            platform::coForgetAdapter(mp);
            m.destroyMiniportAdapter(mp);
            mp = nullptr;
        }
    }

    // The driver's prints, shown when a step fails.
    std::string trace() const {
        std::string out;
        if (const platform::Qalvern* q = const_cast<platform::Machine&>(m).qalvern())
            for (auto& r : q->records()) out += r.text() + "\n";
        return out;
    }

    platform::Machine m;
    platform::DeviceProps* props = nullptr;
    bool loaded = false;
    platform::DriverImage* image = nullptr;
    platform::MiniportAdapter* mp = nullptr;
    DEVICE_OBJECT pdo{};
    bool initialised = false;
    std::unique_ptr<sim::IpacCard> card;
};

// The indications a layer-2 instance handed up through a test image's hooks.
struct IndicationLog {
    struct Indication {
        uint8_t code;
        uint16_t parameter;
        std::vector<uint8_t> data;
    };
    int count(uint8_t code) const {
        int n = 0;
        for (auto& i : got) n += i.code == code;
        return n;
    }
    std::vector<uint16_t> parameters(uint8_t code) const {
        std::vector<uint16_t> v;
        for (auto& i : got)
            if (i.code == code) v.push_back(i.parameter);
        return v;
    }
    std::vector<std::vector<uint8_t>> data() const {
        std::vector<std::vector<uint8_t>> v;
        for (auto& i : got)
            if (i.code == DL_DATA) v.push_back(i.data);
        return v;
    }
    std::vector<Indication> got;
};

inline void settle(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }

// Two stations on one S/T bus: `start` plugs their cards, loads the image on
// each, initialises the adapters and activates layer 1; `stop` halts them,
// unplugs the cards and unloads the images (nothing may be left behind), and
// shows the drivers' prints when the test failed.
struct StationPair {
    void start(const char* imagePath) {
        for (Station* s : {a.get(), b.get()}) {
            SCOPED_TRACE(s->m.name());
            bus.plug(s->card.get());
            ASSERT_TRUE(s->load(imagePath));
            ASSERT_EQ(s->initialize(), NDIS_STATUS_SUCCESS) << s->trace();
        }
    }
    void activate() {
        bus.activate();
        settle(100);
        ASSERT_TRUE(a->card->activated() && b->card->activated());
    }
    void stop(bool failed) {
        for (Station* s : {a.get(), b.get()}) {
            if (!s) continue;
            SCOPED_TRACE(s->m.name());
            s->halt();
            bus.unplug(s->card.get());
            if (s->image) {
                EXPECT_EQ(s->m.unloadImage(s->image), std::vector<std::string>{});
            }
            if (failed) std::printf("%s trace:\n%s", s->m.name().c_str(), s->trace().c_str());
        }
        a.reset();
        b.reset();
    }

    sim::StBus bus;
    std::unique_ptr<Station> a, b;
};

} // namespace passive_station
