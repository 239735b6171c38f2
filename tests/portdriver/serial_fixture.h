// A loaded port driver whose COM devices an application opens through the
// I/O manager; the ports run over the ISDN double of the modem tests, so a
// port can be put into a data call and fed received data.
#pragma once

#include "modem_fixture.h"
#include "platform/serial_io.h"
#include "portdriver/serial_int.h"

#include <cstring>
#include <string>
#include <vector>

class SerialTest : public ModemTest {
protected:
    void TearDown() override {
        for (auto* f : files_)
            if (f) platform::fileClose(f);
        files_.clear();
        ModemTest::TearDown();
    }
    // Loads the driver (ports COM1, COM2) with the ISDN double.
    void load2(const std::string& extra = "") {
        params("Logging = sz:\"3\"\nComPort = sz:\"COM1,COM2\"\n" + extra);
        ASSERT_EQ(load(), STATUS_SUCCESS);
        dbgDriverHandle.dbgMask = 0xFFFFDFFF;
        Vcomm.isdnOps = &IsdnDouble::kOps;
    }
    platform::UserFile* open(const std::string& name = "COM1", NTSTATUS* st = nullptr) {
        auto* f = platform::fileOpen(name, st);
        if (f) files_.push_back(f);
        return f;
    }
    void close(platform::UserFile* f) {
        for (auto& x : files_)
            if (x == f) x = nullptr;
        platform::fileClose(f);
    }
    SerialExtension* ext(platform::UserFile* f) { return extOf(platform::fileDevice(f)); }
    PortContext* portOf(platform::UserFile* f) { return ext(f)->OpenedPort; }

    template <typename T> IRP* ioctlIn(platform::UserFile* f, uint32_t code, const T& in, uint32_t outLength = 0) {
        return platform::fileIoctl(f, code, &in, sizeof in, outLength);
    }
    IRP* ioctl(platform::UserFile* f, uint32_t code, uint32_t outLength = 0) {
        return platform::fileIoctl(f, code, nullptr, 0, outLength);
    }
    template <typename T> T out(IRP* irp) {
        T v{};
        std::memcpy(&v, irp->systemBuffer, sizeof v);
        return v;
    }
    void timeouts(platform::UserFile* f, uint32_t i, uint32_t m, uint32_t c, uint32_t wm = 0, uint32_t wc = 0) {
        SerialTimeouts t{i, m, c, wm, wc};
        ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_TIMEOUTS, t)->status, STATUS_SUCCESS);
    }
    IRP* write(platform::UserFile* f, const std::string& s) { return platform::fileWrite(f, s.data(), uint32_t(s.size())); }
    static std::string text(IRP* irp) {
        auto v = platform::fileOutput(irp);
        return std::string(v.begin(), v.end());
    }
    // Dials out on the file's port and connects the call (data mode).
    void connect(platform::UserFile* f) {
        write(f, "ATD123\r");
        run(20);
        UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
        ASSERT_EQ(PortUp(isdn_.lastChannel, portOf(f), &up), 1);
        run(20);
        // Drop what the modem answered (echo, CONNECT).
        SerialStatus s = status(f);
        if (s.AmountInInQueue) {
            timeouts(f, 0xFFFFFFFF, 0, 0);
            platform::fileRead(f, s.AmountInInQueue);
            timeouts(f, 0, 0, 0);
        }
        isdn_.sent.clear();
    }
    // Data from the line on the file's port.
    void receive(platform::UserFile* f, const std::string& s) {
        ASSERT_EQ(Receive(isdn_.lastChannel, portOf(f), reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()),
                          kDataN),
                  1);
    }
    SerialStatus status(platform::UserFile* f) {
        return out<SerialStatus>(ioctl(f, IOCTL_SERIAL_GET_COMMSTATUS, sizeof(SerialStatus)));
    }
    std::string sentData() {
        std::string s;
        for (auto& x : isdn_.sent) s.append(x.data.begin(), x.data.end());
        return s;
    }
    std::vector<platform::UserFile*> files_;
};
