// STAND-IN of the lab, to be replaced: the network model that joins the
// signalling and network entities of the machines' IDI controller models is
// not in this build yet. Every use reports it missing, so that a scenario that
// needs it ends as "piece missing" instead of pretending to run.
#include "lab/runner.h"

namespace lab {

namespace {
const char* const kMissing = "the network model joining the machines' controllers is not in this build";
}

bool labNetworkAvailable(std::string* why) {
    *why = kMissing;
    return false;
}

bool labNetworkWire(const std::vector<NetworkPort>&, std::string* why) {
    *why = kMissing;
    return false;
}

bool labNetworkCable(const std::string&, uint32_t, bool, std::string* why) {
    *why = kMissing;
    return false;
}

bool labNetworkTrap(const std::string&, uint32_t, std::string* why) {
    *why = kMissing;
    return false;
}

} // namespace lab
