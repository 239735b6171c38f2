// The lab's runner: builds the machines of a scenario, loads the WAN miniport
// image on each, initialises their adapters through the framework, drives the
// TAPI-proxy clients and the network model by the script, prints what happens
// and a summary, then halts, unloads and writes the traces.
#pragma once

#include "lab/scenario.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sim {
class IdiController;
}

namespace lab {

class SimBoard;

struct RunOptions {
    std::string outDir = "out/lab";
    std::string image;      // the WAN miniport image
    int serveSeconds = 0;   // keep the trace devices served this long after the script
    bool writeRaw = true;
    bool quiet = false;     // only the summary
    bool realTime = false;  // the virtual clock keeps pace with the wall clock
    bool lineTime = true;   // frames take their line time (off: lines of infinite speed)
    FILE* out = stdout;
    std::string portImage;  // the port driver image (default: the build's)
    // Serve every serial port as a pseudo-terminal (slave published as
    // <outDir>/<machine>/<port>) in place of the script's application; the
    // clock then keeps the wall clock's pace.
    bool pty = false;
    const volatile int* stop = nullptr; // set (by a signal) to end serving early
    // Where the B channels' data frames go as a pcap file of link type PPP
    // (empty: nowhere).
    std::string framesFile;
    // More actions after the scenario's own, asked for one at a time as the
    // script runs (in time order; false: no more). A long run fed this way
    // holds no parsed script of its calls.
    std::function<bool(Action*)> moreActions;
    // Tests: called with each fed action once the clock reached its time,
    // before the action is taken (to look at the machines as they stand);
    // `mif` reads a number variable of a machine's miniport management
    // interface (false: no answer).
    using MifReader =
        std::function<bool(const std::string& machine, const std::string& path, uint32_t* value)>;
    std::function<void(const Action&, const MifReader& mif)> beforeFedAction;
    // Finished calls that no final expectation names leave the run's records
    // once their traces are read: their summary lines wait in a scratch file
    // and the run keeps counters, so memory stays flat over any number of
    // calls. Later actions must not name such a call again.
    bool retireCalls = false;
    // Tests: alters the data frames the network model carries (see
    // sim::Network::setFrameFault).
    std::function<void(uint8_t req, std::vector<uint8_t>& data)> frameFault;
    // Tests: faults of a machine's board and of its controller models (the
    // card's firmware), set when the board is made (before the driver loads it).
    std::function<void(const std::string& machine, uint32_t adapter, SimBoard& board,
                       const std::vector<sim::IdiController*>& controllers)>
        boardFault;
};

// Exit codes of a run.
constexpr int kRunPassed = 0;
constexpr int kRunFailed = 1;          // an expectation failed, a leak, a verifier report
constexpr int kRunBadInput = 2;        // the scenario or the options are faulty
constexpr int kRunPieceMissing = 3;    // the build lacks a piece the scenario needs

// Host time the drivers, the controller models and the network took, for the
// benchmarks (processor time of the running thread, nanoseconds).
struct RunStats {
    uint64_t scriptNs = 0;    // the script, from the first action to the last
    uint64_t sendNs = 0;      // from a send until every byte sent so far arrived: frames down, across and up
    uint64_t framesSent = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    // Sums of the checksums of every frame sent and received (platform::dataChecksum):
    // equal when no byte was lost or changed on the way.
    uint64_t sentChecksum = 0;
    uint64_t receivedChecksum = 0;
    uint64_t traceRecordsLost = 0; // records the maintenance driver's full store pushed out unread
    uint32_t callsConnected = 0;
    uint32_t callsRetired = 0;     // finished calls that left the records (RunOptions::retireCalls)
    bool passed = false;
};

int runScenario(const Scenario& sc, const RunOptions& opt, RunStats* stats = nullptr);

} // namespace lab
