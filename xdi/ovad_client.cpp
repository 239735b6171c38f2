// The adapter layer's client of the device directory: name lookups of
// request functions, the descriptor list, and the registration of running
// controllers with their 263-byte device descriptor.
#include "xdi/ovad_client.h"

#include "sys/base/dbg.h"
#include "sys/base/ovad.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kNamedEntry = 48;
constexpr size_t kNamedRequestAt = 8;
constexpr size_t kNamedNameAt = 16;
constexpr size_t kLookupBuffer = 3840;

template <typename T> void putAt(uint8_t* p, size_t off, T v) {
    std::memcpy(p + off, &v, sizeof v);
}

// One synchronous request to the directory, logged under the client's own
// names: `out` marks a request that returns data.
int sendReq(void* in, uint32_t inLength, void* out, uint32_t* outLength, uint32_t code, const char* name) {
    uint32_t room = outLength ? *outLength : 0;
    uint32_t got = 0;
    OvadReqStep failed;
    NTSTATUS st = sys_OVADIoCtrlSend(code, in, inLength, out, room, &got, &failed);
    if (outLength) *outLength = got < room ? got : room;
    switch (failed) {
    case OvadReqStep::None: break;
    case OvadReqStep::Connect:
        if (out)
            DBG_F("ovad_send_out_req: %s ==> not connected", name);
        else
            DBG_F("ovad_send_req: %s ==> not connected", name);
        break;
    case OvadReqStep::Build: DBG_F("ovad_send_req: %s - IoBuildDeviceIoControlRequest() ==> NULL", name); break;
    case OvadReqStep::Call:
        if (out)
            DBG_F("ovad_send_bufs_req: %s - IoCallDriver() ==> 0x%x", name, st);
        else
            DBG_F("ovad_send_req: %s - IoCallDriver() ==> 0x%x", name, st);
        break;
    }
    return st == STATUS_SUCCESS ? 1 : 0;
}

bool versionOk(const char* who) {
    uint32_t version = 0, length = sizeof version;
    if (!ovad_send_bufs_req(nullptr, 0, &version, &length, OVAD_COMMON_DRIVER_VERSION, "OVAD_GET_DESC") ||
        length < sizeof version || version != kOvadVersion) {
        DBG_F("%s", who);
        return false;
    }
    return true;
}

} // namespace

int ovad_send_bufs_req(void* in, uint32_t inLength, void* out, uint32_t* outLength, uint32_t code,
                       const char* name) {
    return sendReq(in, inLength, out, outLength, code, name);
}

int ovad_connect() {
    // The adapter layer rides on the driver's one directory connection.
    return sys_Ovad.device ? 1 : 0;
}

IdiRequestFunc ovad_get_request(const char* name) {
    if (!name || !*name) {
        DBG_F("ovad_get_request: illegal paramter!");
        return nullptr;
    }
    if (!versionOk("ovad_get_request: version conflict between OVAD and TOLVRIN! ")) return nullptr;
    std::vector<uint8_t> buf(kLookupBuffer);
    char wanted[kOvadNameSize] = {};
    std::strncpy(wanted, name, sizeof wanted - 1);
    uint32_t got = uint32_t(buf.size());
    if (!ovad_send_bufs_req(wanted, uint32_t(std::strlen(wanted)), buf.data(), &got, OVAD_GET_REQUEST,
                            "OVAD_GET_REQUEST"))
        return nullptr;
    for (size_t at = 0; at + kNamedEntry <= got && at + kNamedEntry <= buf.size(); at += kNamedEntry) {
        char entryName[kOvadNameSize];
        std::memcpy(entryName, buf.data() + at + kNamedNameAt, sizeof entryName);
        // The whole name up to 32 characters, its end included.
        if (std::strncmp(entryName, wanted, sizeof entryName) != 0) continue;
        IdiRequestFunc f;
        std::memcpy(&f, buf.data() + at + kNamedRequestAt, sizeof f);
        DBG_0("ovad_get_request: %s %p", wanted, reinterpret_cast<void*>(f));
        return f;
    }
    return nullptr;
}

uint32_t ovad_get_descriptors(void* buffer, uint32_t length) {
    if (!buffer) return 0;
    if (!versionOk("ovad_get_descriptors: version conflict between OVAD and TOLVRIN! ")) return 0;
    uint32_t got = length;
    if (!ovad_send_bufs_req(nullptr, 0, buffer, &got, OVAD_GET_REQUEST, "OVAD_GET_REQUEST")) return 0;
    return got / uint32_t(sizeof(OvadDescriptor));
}

void ovadBuildDeviceDescriptor(const IoAdapter* c, const char* deviceKey, uint8_t out[kOvadDeviceDescriptorSize]) {
    xdiClearMemory(out, kOvadDeviceDescriptorSize, "ovad_register_device");
    out[0] = c->cardProperties.directoryType;
    uint16_t features = 0;
    if (c->features) {
        out[1] = uint8_t(c->channels);
        // The card type's own word: the controller's row copy carries what
        // an earlier registration wrote into it (none at all for a start
        // without features), which must not narrow or widen this one.
        const CardProperties* row = cardPropertiesOf(c->cardType);
        features = row ? row->features : c->cardProperties.features;
        if (c->features & 0x02) features |= 0x80;
        if (c->features & 0x04) features |= 0x100;
        if (c->features & 0x10) features |= 0x200;
    }
    putAt<uint16_t>(out, 2, features);
    putAt(out, 8, xdiRequestStubs[c->slot % kXdiMaxAdapters]);
    std::memcpy(out + 16, c->Name, strnlen(c->Name, 31)); // the descriptor is zeroed: the name stays terminated
    out[48] = 1;
    putAt<uint16_t>(out, 49, uint16_t(kOvadDeviceDescriptorSize));
    if (c->controllerIndex == 0 && deviceKey) std::strncpy(reinterpret_cast<char*>(out + 51), deviceKey, 63);
    char number[16];
    if (c->controllerIndex == 0)
        std::snprintf(number, sizeof number, "%u", c->serialNumber);
    else
        std::snprintf(number, sizeof number, "%u-%u", c->serialNumber, c->controllerIndex);
    std::memcpy(out + 115, number, sizeof number);
    putAt<uint32_t>(out, 131, c->cardType);
}

int ovad_register_device(IoAdapter* c, const char* deviceKey) {
    if (!c) return 0;
    if (!versionOk("XDI: version conflict between OVAD and XDI ==> don't register device! ")) return 0;
    uint8_t d[kOvadDeviceDescriptorSize];
    ovadBuildDeviceDescriptor(c, deviceKey, d);
    // The features word also stays in the controller's row copy.
    std::memcpy(&c->cardProperties.features, d + 2, sizeof c->cardProperties.features);
    return sendReq(d, sizeof d, nullptr, nullptr, OVAD_REG_DEV, "OVAD_REG_DEV");
}

void ovad_deregister_device(IoAdapter* c) {
    if (!c) return;
    IdiRequestFunc f = xdiRequestStubs[c->slot % kXdiMaxAdapters];
    sendReq(&f, sizeof f, nullptr, nullptr, OVAD_DEREG, "OVAD_DEREG");
}
