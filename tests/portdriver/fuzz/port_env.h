// The port driver loaded on a machine of its own for the fuzzers: its
// service key, the maintenance driver, the device directory and the
// configuration library; every trace class on. The ports' ISDN layer is a
// double that takes every call and every frame, so that the AT interpreter
// and the data path run on their own.
#pragma once

#include "platform/cfglib.h"
#include "platform/machine.h"
#include "platform/ovad.h"
#include "platform/qalvern.h"
#include "portdriver/at.h"
#include "portdriver/isdn.h"
#include "portdriver/portfn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdlib>
#include <string>

namespace port_fuzz {

// Channel records are opaque to the port layer: distinct addresses do.
inline char g_channels[4];
inline int g_dials = 0;
inline ChannelRecord* g_last = nullptr;

inline ChannelRecord* channel(int i) { return reinterpret_cast<ChannelRecord*>(&g_channels[i & 3]); }

inline int xmit(PortContext*, ChannelRecord*, const uint8_t*, uint16_t, uint32_t) { return 1; }
inline ChannelRecord* dial(PortContext*, CallParms*, const uint8_t*, const uint8_t*) {
    g_last = channel(g_dials++);
    return g_last;
}
inline int answer(PortContext*, ChannelRecord*, CallParms*, const uint8_t*, const uint8_t*) { return 1; }
inline int drop(PortContext*, ChannelRecord*, uint8_t, int) { return 0; }
inline void noOp() {}
inline int bindPort(PortContext*, const char*) { return 1; }
inline uint16_t capabilities(const char*) { return 3; } // fax and high-speed fax
template <typename F> PortSlot slot(F f) { return reinterpret_cast<PortSlot>(f); }

inline const IsdnOps kIsdnDouble = {
    {slot(xmit), slot(dial), noOp, slot(answer), slot(drop), noOp, noOp, slot(capabilities)}, bindPort, bindPort};

inline constexpr const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel";

struct Env {
    platform::Machine machine{"fuzz"};
    platform::MachineScope scope{&machine};
    platform::DriverImage* image = nullptr;
    Env() {
        machine.installQalvern();
        platform::installOvad(machine);
        platform::installCfglib(machine);
        vcommStandinsReset();
        std::string err;
        if (!machine.registry().loadText("Logging = sz:\"3\"\nComPort = sz:\"COM1,COM2,COM3\"\n",
                                         std::string(kService) + "\\Parameters", &err))
            std::abort();
        image = machine.attachStaticImage("sarnel", DriverEntry, kService);
        if (image->entryStatus != STATUS_SUCCESS) std::abort();
        dbgDriverHandle.dbgMask = 0xFFFFFFFF; // every line, the hex dumps too
        Vcomm.isdnOps = &kIsdnDouble;
        vcommNeighbours.atInit = atInit;
        vcommNeighbours.atClose = atClose;
        vcommNeighbours.atHangup = atHangup;
        vcommNeighbours.atResult = atResult;
    }
    ~Env() {
        machine.unloadImage(image);
        platform::uninstallCfglib(machine);
        platform::uninstallOvad(machine);
    }
    static void notified(PortContext*, void*, uint32_t, uint32_t) {}
    PortContext* open() {
        int32_t err = 0;
        PortContext* p = Open("COM1", nullptr, &err);
        if (!p) std::abort();
        SetEvt(p, 0x1FF, nullptr);
        SetECb(p, notified, nullptr);
        SetRCb(p, 1, notified, nullptr);
        return p;
    }
    void run(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }
    static void write(PortContext* p, const uint8_t* data, uint32_t length) {
        uint32_t n = 0;
        PortWrite(p, data, length, &n);
    }
    static void write(PortContext* p, const char* text) {
        write(p, reinterpret_cast<const uint8_t*>(text), uint32_t(std::char_traits<char>::length(text)));
    }
    static void drain(PortContext* p) {
        uint8_t buf[1024];
        uint32_t n = 0;
        do Read(p, buf, sizeof buf, &n);
        while (n);
    }
    // Closes the port and forgets the trace records of the input.
    void close(PortContext* p) {
        Close(p);
        run(100);
        machine.qalvern()->clear();
    }
};

} // namespace port_fuzz
