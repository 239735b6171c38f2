// The lab's serial ports: the port driver Sarnel loaded on every machine of a
// scenario that has ports, bound to the controllers of the machine's
// adapters, and one in-process serial application per port that opens its
// COM device through the file API, raises DTR and RTS, keeps a read pending,
// writes what the script says and watches for the texts the script expects.
#pragma once

#include "lab/runner.h"
#include "lab/scenario.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Machine;
struct DriverImage;
} // namespace platform

namespace lab {

// A controller of the machine as the device directory lists it.
struct PortController {
    uint8_t type = 0;
    uint8_t channels = 0;
    uint16_t features = 0;
    void* request = nullptr; // the controller's request function
    uint32_t adapter = 0;    // the scenario's adapter it belongs to
    std::string name;        // the name it answers to (the port driver's bindings name it)
};

class LabPorts {
public:
    using Tell = std::function<void(const std::string&)>;
    LabPorts(const RunOptions& opt, Tell say, Tell fail);
    ~LabPorts();
    LabPorts(const LabPorts&) = delete;
    LabPorts& operator=(const LabPorts&) = delete;

    // Loads the port driver on the machine with the machine's ports and
    // opens them. The controllers are listed in the machine's directory
    // unless the WAN miniport (`wanImage`) registered controllers there
    // itself. False (with a failure told) when the driver or a port does not
    // come up.
    bool start(const MachineSpec& ms, platform::Machine* m, platform::DriverImage* wanImage,
               const std::vector<PortController>& controllers);
    // After every step of the clock: takes what the ports received, feeds
    // their writes, settles the reads the script waits for.
    void step(uint64_t nowMs);
    // The port actions of the script.
    void act(const Action& a, uint64_t nowMs);
    // A port expectation; *detail says what was found.
    bool check(const Expectation& e, std::string* detail) const;
    // Closes every port and unloads the port driver (before the adapters halt).
    void stop();
    bool any() const { return !machines_.empty(); }

    struct Port;
    struct Host;
    struct PtyReader;

private:
    void prepare(Port& p);
    bool openPty(const std::string& machine, Port& p);
    void mapSettings(Host& h, Port& p);
    void servePty(Host& h, Port& p);
    bool modemLines(Host& h, Port& p, uint8_t* lines);
    bool carrier(Host& h, Port& p);
    void tellLines(Host& h, Port& p);
    static void readMaster(Port* p);
    void closeFile(Port& p);
    Port* find(const std::string& machine, const std::string& name) const;
    void pump(Host& h, Port& p, uint64_t nowMs);
    const RunOptions& opt_;
    Tell say_, fail_;
    std::vector<std::unique_ptr<Host>> machines_;
};

} // namespace lab
