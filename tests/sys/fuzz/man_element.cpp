// libFuzzer target: the management element of a management client's request
// (read, write or execute) as the driver's management interface takes it off
// its entity and answers from the miniport's management tree. The first
// input byte picks the request, the rest is the element as sent.
#include "platform/ovad.h"
#include "platform/ovad_mgmt_client.h"
#include "sys/base/drv_man.h"
#include "sys/base/ovad.h"
#include "sys/wmp/wmp.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

NDIS_HANDLE g_host = nullptr;

// The frame's last adapter slot hosts the interface, as the service
// connection places it.
constexpr uint32_t kHostSlot = kWmpMaxAdapters - 1;

struct Env : TracedMachine {
    std::unique_ptr<platform::MgmtClient> client;
    Env() {
        g_host = machine.createMiniportAdapter("\\Registry\\Machine\\Fuzz\\Adapter0", nullptr);
        wmpAdapters[kHostSlot].mpHandle = g_host;
        ServiceAdapter.managementHost = int32_t(kHostSlot);
        std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
        platform::installOvad(machine);
        if (sys_OvadConnect() != 1) std::abort();
        man_DriverTree = wmpManagementRoot();
        if (man_Start(MAN_DRIVER_ID_TELBRIX) != 0) std::abort();
        client = std::make_unique<platform::MgmtClient>(machine);
        if (!client->find("Telbrix")) std::abort();
        if (client->assign() < 0) std::abort();
    }
    ~Env() {
        client.reset();
        man_Stop();
        sys_OvadDisconnect();
        platform::uninstallOvad(machine);
        machine.destroyMiniportAdapter(static_cast<platform::MiniportAdapter*>(g_host));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    const uint8_t requests[] = {MAN_READ, MAN_WRITE, MAN_EXECUTE};
    const uint8_t req = requests[data[0] % 3];
    std::vector<uint8_t> element(data + 1, data + size);
    // Every request is answered (a refusal is an answer too).
    if (env.client->send(req, element) < 0) __builtin_trap();
    env.forget();
    return 0;
}
