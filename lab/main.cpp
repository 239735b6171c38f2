// The lab: simulated machines with their own copies of the driver images, one
// virtual clock, and the maintenance driver's records written as raw trace
// files that the trace tool reads.
//
//   lab [--out DIR] [--serve SECONDS] [--image PATH]
//
// Default scenario: two machines, A and B, each load the WAN miniport image,
// run one second of driver time and unload it; each machine's trace goes to
// DIR/<machine>.raw (default DIR: out/lab). With --serve the machines' trace
// devices stay reachable for SECONDS on the sockets DIR/<machine>.sock, so
// that `zorvath` can attach while the lab runs.
#include "platform/machine.h"
#include "platform/qalvern.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool writeRaw(platform::Machine& m, const std::string& path) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    std::vector<uint8_t> buf(dbgrec::kMaxRecord);
    for (auto& r : m.qalvern()->records()) {
        size_t n = dbgrec::writeRecord(buf.data(), r.time, r.driverId, r.msgType, r.sequence, r.data.data(),
                                       r.data.size());
        f.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(n));
    }
    return bool(f);
}

} // namespace

int main(int argc, char** argv) {
    std::string out = "out/lab";
    std::string image = TELBRIX_IMAGE_DEFAULT;
    int serveSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--serve" && i + 1 < argc) {
            serveSeconds = std::atoi(argv[++i]);
        } else if (a == "--image" && i + 1 < argc) {
            image = argv[++i];
        } else {
            std::fprintf(stderr, "usage: lab [--out DIR] [--serve SECONDS] [--image PATH]\n");
            return 2;
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "lab: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    std::vector<std::unique_ptr<platform::Machine>> machines;
    for (const char* name : {"A", "B"}) {
        auto m = std::make_unique<platform::Machine>(name);
        m->installQalvern();
        if (!m->qalvern()) {
            std::fprintf(stderr, "lab: no maintenance driver in this build\n");
            return 1;
        }
        if (serveSeconds > 0) {
            std::string sock = out + "/" + name + ".sock";
            std::filesystem::remove(sock, ec);
            if (!m->qalvern()->serve(sock)) std::fprintf(stderr, "lab: cannot serve %s\n", sock.c_str());
            else std::printf("machine %s: trace device on %s\n", name, sock.c_str());
        }
        machines.push_back(std::move(m));
    }

    int failures = 0;
    std::vector<platform::DriverImage*> images;
    for (auto& m : machines) {
        platform::DriverImage* img = m->loadImage(image, "telbrix", "\\Registry\\Machine\\Services\\Telbrix");
        if (!img || img->entryStatus != STATUS_SUCCESS) {
            std::fprintf(stderr, "lab: machine %s: the WAN miniport image did not load\n", m->name().c_str());
            ++failures;
        } else {
            std::printf("machine %s: Telbrix loaded\n", m->name().c_str());
        }
        images.push_back(img);
    }
    platform::Scheduler::instance().runFor(1000);
    if (serveSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(serveSeconds));

    for (size_t i = 0; i < machines.size(); ++i) {
        auto& m = *machines[i];
        if (images[i]) {
            auto report = m.unloadImage(images[i]);
            std::printf("machine %s: Telbrix unloaded, %zu outstanding item(s)\n", m.name().c_str(), report.size());
            for (auto& l : report) std::printf("  %s\n", l.c_str());
            failures += int(report.size());
        }
        std::string raw = out + "/" + m.name() + ".raw";
        if (!writeRaw(m, raw)) {
            std::fprintf(stderr, "lab: cannot write %s\n", raw.c_str());
            ++failures;
        } else {
            std::printf("machine %s: %zu trace records in %s (zorvath -i %s)\n", m.name().c_str(),
                        m.qalvern()->records().size(), raw.c_str(), raw.c_str());
        }
        m.qalvern()->stopServing();
    }
    if (platform::verifierCount()) {
        std::printf("verifier reports:\n");
        for (auto& l : platform::verifierTake()) std::printf("  %s\n", l.c_str());
        ++failures;
    }
    std::printf(failures ? "lab: FAILED\n" : "lab: done\n");
    return failures ? 1 : 0;
}
