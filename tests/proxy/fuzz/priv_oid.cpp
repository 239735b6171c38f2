// libFuzzer target: the private configuration OID's request as a user-mode
// sender hands it to an adapter instance of the NDIS/PROXY layer. The first
// input byte picks the line the request names (none: the instance's first)
// and what the layer below answers to each configuration request; the rest
// is the request, held in a buffer of exactly its size so that any read past
// it is caught. The layer below reads every name and value it is handed, as
// the IDI abstraction layer does.
#include "platform/tapi_proxy.h"
#include "proxy/priv_oid.h"
#include "sys/wmp/slots.h"
#include "tests/proxy/ial_stubs.h"
#include "tests/support/recording_layer.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr uint32_t kSlot = 3;
constexpr const char* kKey = "\\Registry\\Machine\\System\\Adapters\\0003";
constexpr uint16_t kLines = 2;

volatile uint32_t g_sink;

const uint32_t kAnswers[] = {LAYER_OK, CONFIG_NEEDS_RESET, CONFIG_NEEDS_RESTART, LAYER_BAD_PARAM};
uint32_t g_answer = LAYER_OK;

std::optional<uint32_t> readRequest(LineID, ConfigRequest* r) {
    if (r->type == CONFIG_SET_VALUE || r->type == CONFIG_RECONFIGURE_VALUE) {
        ConfigValueRequest req;
        std::memcpy(&req, r, sizeof req);
        g_sink = g_sink + uint32_t(std::strlen(req.name));
        if (r->type == CONFIG_RECONFIGURE_VALUE &&
            (req.value == CONFIG_VALUE_TEXT || req.value == CONFIG_VALUE_BYTES)) {
            const auto* v = static_cast<const uint8_t*>(req.data.pointer);
            for (uint32_t i = 0; i < req.length; ++i)
                g_sink = g_sink + v[i];
        }
    }
    return g_answer;
}

struct Env : TracedMachine {
    platform::MiniportAdapter* mp = nullptr;
    NDIS_HANDLE config = nullptr;
    std::unique_ptr<RecordingLayer> lower;
    TapiAdapter* adapter = nullptr;

    Env() {
        std::string error;
        if (!machine.registry().loadText(std::string("[") + kKey + "]\nDriverInstance = sz:\"ISDN1\"\n", kKey,
                                         &error))
            std::abort();
        mp = machine.createMiniportAdapter(kKey, nullptr);
        wmpAdapters[kSlot] = WmpAdapter{};
        wmpAdapters[kSlot].mpHandle = mp;
        lower = std::make_unique<RecordingLayer>(kSlot, kLines, 2);
        lower->onConfig = readRequest;
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, &config, mp);
        if (st != NDIS_STATUS_SUCCESS) std::abort();
        const LayerIf* lif = lower->layerIf();
        adapter = static_cast<TapiAdapter*>(tapiInit(config, mp, lower->hwInfo(), &lif));
        if (!adapter) std::abort();
    }
    ~Env() {
        tapiIfDeinit(adapter);
        NdisCloseConfiguration(config);
        platform::coForgetAdapter(mp);
        wmpAdapters[kSlot] = WmpAdapter{};
        machine.destroyMiniportAdapter(mp);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    TapiLink* link = nullptr;
    if (data[0] & 1) link = &env.adapter->lines[(data[0] >> 1) & 1];
    g_answer = kAnswers[(data[0] >> 2) & 3];
    const uint32_t n = uint32_t(size - 1);
    std::unique_ptr<uint8_t[]> request(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(request.get(), data + 1, n);
    NDIS_REQUEST req{};
    req.RequestorRights = NDIS_REQUESTOR_ADMIN;
    uint32_t length = n;
    tapiPrivOid(env.adapter, link, request.get(), &length, &req);
    if (length != 0) __builtin_trap(); // nothing is written back
    env.lower->calls.clear();
    env.forget();
    return 0;
}
