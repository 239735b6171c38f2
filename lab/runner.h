// The lab's runner: builds the machines of a scenario, loads the WAN miniport
// image on each, initialises their adapters through the framework, drives the
// TAPI-proxy clients and the network model by the script, prints what happens
// and a summary, then halts, unloads and writes the traces.
#pragma once

#include "lab/scenario.h"

#include <cstdio>
#include <string>

namespace lab {

struct RunOptions {
    std::string outDir = "out/lab";
    std::string image;      // the WAN miniport image
    int serveSeconds = 0;   // keep the trace devices served this long after the script
    bool writeRaw = true;
    bool quiet = false;     // only the summary
    FILE* out = stdout;
};

// Exit codes of a run.
constexpr int kRunPassed = 0;
constexpr int kRunFailed = 1;          // an expectation failed, a leak, a verifier report
constexpr int kRunBadInput = 2;        // the scenario or the options are faulty
constexpr int kRunPieceMissing = 3;    // the build lacks a piece the scenario needs

int runScenario(const Scenario& sc, const RunOptions& opt);

// What the lab needs of the network model joining the machines' controllers.
// Until the network model is in the build, the lab's stand-in reports it
// missing (runs that need it end with kRunPieceMissing).
struct NetworkPort {
    std::string machine;
    uint32_t adapter;
    const std::vector<std::string>* numbers;
};
bool labNetworkAvailable(std::string* why);
bool labNetworkWire(const std::vector<NetworkPort>& ports, std::string* why);
bool labNetworkCable(const std::string& machine, uint32_t adapter, bool plugged, std::string* why);
bool labNetworkTrap(const std::string& machine, uint32_t adapter, std::string* why);

} // namespace lab
