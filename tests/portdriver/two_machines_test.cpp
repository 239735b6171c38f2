// Two machines load their own copies of the port driver image with different
// parameters; each serves only its ports, its raw trace decodes with the
// trace tool, and each unload leaves the machine as it was.
#include "platform/cfglib.h"
#include "platform/machine.h"
#include "platform/ovad.h"
#include "platform/qalvern.h"
#include "platform/zw_registry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Loads one driver image into two simulated machines whose registries differ, then checks the
// device names, the decoded trace and the state after unloading. Both machines are set up first,
// run together on the shared scheduler, and are then checked and unloaded one after the other. The
// trace leaves a machine through its Qalvern control call, goes into a temporary file and is
// decoded by an external tool whose output is searched. TELBRIX_BINARY_DIR must name the directory
// that holds both the image and the tool.
constexpr const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel";

// Owns its machine. The image pointer is only borrowed and goes back to unloadImage, and
// devicesBefore is the device count that unloading has to restore.
struct Box {
    std::unique_ptr<platform::Machine> m;
    platform::DriverImage* image = nullptr;
    size_t devicesBefore = 0;
};

// Returns stdout and stderr together, so an error message from the tool shows up in the failing
// assertion. The exit status is dropped, and a failed popen gives an empty string, in which the
// caller's search finds nothing.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// The machine's trace records as a raw trace file.
std::string rawTrace(platform::Machine& m, const std::string& name) {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> out(1 << 20);
    // Collects batches until the call fails or delivers nothing. Either way the records gathered
    // so far are kept.
    for (;;) {
        uint32_t cmd[4] = {platform::Qalvern::DBG_COPY_LOGS, 0, 0, 0};
        uint32_t got = 0;
        if (m.qalvern()->control(platform::Qalvern::kIoctlCommand, cmd, sizeof cmd, out.data(),
                                 uint32_t(out.size()), &got) != 0 ||
            got == 0)
            break;
        // Only the first got bytes belong to this batch; the rest of the 1 MiB buffer is left from
        // earlier calls or still zero.
        raw.insert(raw.end(), out.begin(), out.begin() + got);
    }
    // The process id keeps parallel test runs apart, and the name keeps the two machines of one
    // run apart.
    std::string path = std::filesystem::temp_directory_path().string() + "/sarnel-" + std::to_string(getpid()) +
                       "-" + name + ".raw";
    // The stream is flushed and closed when the function returns, so the file is complete before
    // the tool opens it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    return path;
}

TEST(TwoMachines, EachLoadsItsOwnImage) {
    const char* bin = std::getenv("TELBRIX_BINARY_DIR");
    // Must stop the test here, because a std::string cannot be built from a null pointer.
    ASSERT_NE(bin, nullptr);
    std::string so = std::string(bin) + "/images/sarnel.so";
    ASSERT_TRUE(std::filesystem::exists(so));
    // The first machine names its single port, COM5. The second asks for two ports starting at 8,
    // which gives COM8 and COM9.
    const char* params[2] = {"ComPort = sz:\"COM5\"\nLogging = sz:\"2048\"\n",
                             "NumPorts = sz:\"2\"\nFirstPort = sz:\"8\"\n"};
    Box box[2];
    for (int i = 0; i < 2; ++i) {
        box[i].m = std::make_unique<platform::Machine>("pc" + std::to_string(i));
        platform::Machine& m = *box[i].m;
        m.installQalvern();
        platform::installOvad(m);
        platform::installCfglib(m);
        std::string err;
        // The parameters have to be in the registry before loadImage, because the driver's entry
        // routine runs during the load.
        ASSERT_TRUE(m.registry().loadText(params[i], std::string(kService) + "\\Parameters", &err)) << err;
        // Taken after the helper drivers are installed, so that their devices belong to the
        // baseline.
        box[i].devicesBefore = m.deviceNames().size();
        box[i].image = m.loadImage(so, "sarnel", kService);
        ASSERT_NE(box[i].image, nullptr);
        EXPECT_EQ(box[i].image->entryStatus, STATUS_SUCCESS);
    }
    platform::Machine& a = *box[0].m;
    platform::Machine& b = *box[1].m;
    EXPECT_NE(a.findDevice("\\DosDevices\\COM5"), nullptr);
    EXPECT_EQ(a.findDevice("\\DosDevices\\COM8"), nullptr);
    EXPECT_NE(b.findDevice("\\DosDevices\\COM8"), nullptr);
    EXPECT_NE(b.findDevice("\\DosDevices\\COM9"), nullptr);
    EXPECT_EQ(b.findDevice("\\DosDevices\\COM5"), nullptr);
    // Device names are numbered from 1 on each machine, whatever the COM number: Sarnel1 is COM5
    // on the first, and Sarnel2 is COM9 on the second. Both names must lead to the same device
    // object.
    EXPECT_EQ(a.findDevice("\\Device\\Sarnel1"), a.findDevice("\\DosDevices\\COM5"));
    EXPECT_EQ(b.findDevice("\\Device\\Sarnel2"), b.findDevice("\\DosDevices\\COM9"));

    // The watchdog of both runs on the one clock.
    platform::Scheduler::instance().runFor(30000);

    std::string zorvath = std::string(bin) + "/tools/trace/zorvath";
    for (int i = 0; i < 2; ++i) {
        platform::Machine& m = *box[i].m;
        // Fetched before the unload, while the image is still in place.
        std::string path = rawTrace(m, m.name());
        ASSERT_TRUE(std::filesystem::exists(zorvath));
        std::string text = run(zorvath + " -i " + path);
        EXPECT_NE(text.find("SARNEL: loading successful"), std::string::npos) << text;
        std::filesystem::remove(path);
        auto report = m.unloadImage(box[i].image);
        EXPECT_TRUE(report.empty());
        EXPECT_EQ(m.poolBlocks(), 0u);
        // Compared while the helper drivers are still installed, as they were when the baseline
        // was taken; uninstalling them earlier would change the count.
        EXPECT_EQ(m.deviceNames().size(), box[i].devicesBefore);
        // The key may be absent or may remain without values; what must not remain is a port
        // entry.
        auto* map = m.registry().openKey(std::string(kDeviceMapPath) + "\\SERIALCOMM", false);
        EXPECT_TRUE(!map || map->values.empty());
        EXPECT_EQ(platform::openRegistryHandles(m), 0u);
        platform::uninstallCfglib(m);
        platform::uninstallOvad(m);
    }
    // The scheduler is one instance for the whole process, so it is reset to keep work queued here
    // out of later tests.
    platform::Scheduler::instance().reset();
}

} // namespace
