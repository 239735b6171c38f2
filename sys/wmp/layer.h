// The shape every line layer of an adapter instance shares: the line
// identifier, the layer table row, the init entry, the eight-entry interface
// table, the entry results and the configuration requests that travel down the
// stack through the IfConfig entries.
#pragma once

#include "platform/ndis.h"

#include <cstddef>
#include <cstdint>

struct HwInfo;

// The call records, packet descriptors and the event handler record belong to
// the line layers' own header; the interface only passes them through.
struct IalListenParam;
struct IalDialParam;
struct IalAcceptParam;
struct IalDiscParam;
struct pktDesc;

// ---- LineID ----------------------------------------------------------------------
// Adapter index (the WmpAdapter slot, 0..33) in the upper 16 bits, line index
// within the instance in the lower 16 bits. Requests for a whole instance use
// line index 0.
using LineID = uint32_t;

constexpr uint32_t kLayerMaxAdapters = 34;
// Every interface entry refuses this value and above with LAYER_NO_LINE.
constexpr LineID kLineIdLimit = 0x220000;

constexpr uint32_t LineAdapterIndex(LineID id) {
    return id >> 16;
}
constexpr uint32_t LineIndex(LineID id) {
    return id & 0xFFFF;
}
constexpr LineID MakeLineID(uint32_t adapter, uint32_t line) {
    return (adapter << 16) | (line & 0xFFFF);
}

// ---- results of the entries 1..7 --------------------------------------------------------
enum LayerResult : uint32_t {
    LAYER_OK = 0,
    LAYER_NO_LINE = 1,         // bad LineID, no layer context, no idle line to dial on
    LAYER_BAD_STATE = 2,       // line (or instance) not in the state the request needs
    LAYER_BAD_PARAM = 3,       // NULL record, length out of range, unsupported request type
    LAYER_NO_HANDLER = 4,      // NULL event handler
    LAYER_EVENTS_DISABLED = 5, // mandatory events disabled in the event mask
    // IfConfig only:
    CONFIG_NEEDS_RESET = 10,   // changed, takes effect after a reset of the adapter
    CONFIG_NEEDS_RESTART = 11, // needs a restart, or name / value type missing or unsupported
    CONFIG_NOT_MINE = 12,      // (frame only) no variable of that name at this level
};

// ---- configuration requests --------------------------------------------------------------
enum ConfigType : uint32_t {
    CONFIG_NETWORK_ADDRESS = 0x9000002,
    CONFIG_LINK_PARAMETERS = 0x9000004,
    CONFIG_RESERVED_5 = 0x9000005, // no layer sends it
    CONFIG_COMPRESSION_MODE = 0x9000008,
    CONFIG_RESERVED_9 = 0x9000009, // no layer sends it
    CONFIG_CALLBACK_NUMBER = 0x9000010,
    CONFIG_SET_VALUE = 0x9000020,
    CONFIG_GET_VALUE = 0x9000021,
    CONFIG_RECONFIGURE_VALUE = 0x9000022,
    CONFIG_RESET_INSTANCE = 0x9000040,
    CONFIG_VERIFY_DOWNLOAD_SIZE = 0x9000050,
    CONFIG_CFGLIB_INSTANCE_HANDLE = 0x9000100,
    CONFIG_CFGLIB_INSTANCE_VARIABLE = 0x9000101,
};

// Value types of CONFIG_RECONFIGURE_VALUE.
enum ConfigValueType : uint32_t {
    CONFIG_VALUE_NUMBER = 1, // 4 also means a 32-bit number
    CONFIG_VALUE_TEXT = 2,   // NUL-terminated text
    CONFIG_VALUE_BYTES = 3,  // byte string
    CONFIG_VALUE_NUMBER_ALT = 4,
};

// Reset kinds of CONFIG_RESET_INSTANCE (any other value is a reload).
constexpr uint32_t CONFIG_RESET_KIND_RESET = 0;
constexpr uint32_t CONFIG_RESET_KIND_UNLOAD = 0x100;
constexpr uint32_t CONFIG_RESET_KIND_LOAD = 0x200;

// Every request begins with its type code; IfConfig takes this header and the
// layer looks at the form its type names. The forms are packed and byte-exact.
struct __attribute__((packed)) ConfigRequest {
    uint32_t type;
};

// CONFIG_SET_VALUE, CONFIG_GET_VALUE, CONFIG_RECONFIGURE_VALUE,
// CONFIG_RESET_INSTANCE, CONFIG_VERIFY_DOWNLOAD_SIZE.
struct __attribute__((packed)) ConfigValueRequest {
    uint32_t type;
    uint32_t line;    // RECONFIGURE: controller index within the instance
    const char* name; // NUL-terminated ASCII variable name
    uint32_t value;   // SET in, GET out; RECONFIGURE: the value type
    uint32_t length;  // RECONFIGURE: length of the value in bytes (4 for a number)
    union __attribute__((packed)) {
        uint32_t number;     // RECONFIGURE number, download size, reset kind
        const void* pointer; // RECONFIGURE text or bytes
        uint64_t raw;
    } data;
};
static_assert(sizeof(ConfigValueRequest) == 32);
static_assert(offsetof(ConfigValueRequest, line) == 4);
static_assert(offsetof(ConfigValueRequest, name) == 8);
static_assert(offsetof(ConfigValueRequest, value) == 16);
static_assert(offsetof(ConfigValueRequest, length) == 20);
static_assert(offsetof(ConfigValueRequest, data) == 24);

// CONFIG_CFGLIB_INSTANCE_HANDLE: the handle follows the type unaligned; read
// and write it with configInstanceHandle() / setConfigInstanceHandle().
struct __attribute__((packed)) ConfigInstanceHandleRequest {
    uint32_t type;
    uint8_t handle[8];
};
static_assert(sizeof(ConfigInstanceHandleRequest) == 12);
static_assert(offsetof(ConfigInstanceHandleRequest, handle) == 4);

// CONFIG_CFGLIB_INSTANCE_VARIABLE.
struct __attribute__((packed)) ConfigInstanceVariableRequest {
    uint32_t type;
    uint32_t InstanceNo;
    const char* InstanceName; // may be NULL
    uint64_t variable;        // the configuration library's reference to the changed variable
};
static_assert(sizeof(ConfigInstanceVariableRequest) == 24);
static_assert(offsetof(ConfigInstanceVariableRequest, InstanceName) == 8);
static_assert(offsetof(ConfigInstanceVariableRequest, variable) == 16);

// CONFIG_NETWORK_ADDRESS: the 6-byte address directly after the type.
struct __attribute__((packed)) ConfigNetworkAddressRequest {
    uint32_t type;
    uint8_t address[6];
};
static_assert(sizeof(ConfigNetworkAddressRequest) == 10);

template <class Form> inline Form* configAs(ConfigRequest* req) {
    return reinterpret_cast<Form*>(req);
}
template <class Form> inline const Form* configAs(const ConfigRequest* req) {
    return reinterpret_cast<const Form*>(req);
}

void* configInstanceHandle(const ConfigInstanceHandleRequest* req);
void setConfigInstanceHandle(ConfigInstanceHandleRequest* req, void* handle);

// The name-match rule of the pass-down: a request names a layer's variable
// when the last component of the layer's registry value name (after the last
// backslash) begins with the requested name, compared over the requested
// name's length; CONFIG_SET_VALUE and CONFIG_GET_VALUE compare whole names.
// A NULL or empty requested name matches nothing.
bool configNameMatches(uint32_t requestType, const char* registryName, const char* requested);

// ---- the layer interface ------------------------------------------------------------------
struct LayerIf {
    void (*IfDeinit)(void* context);
    uint32_t (*IfConfig)(LineID line, ConfigRequest* req);
    uint32_t (*IfListen)(LineID line, IalListenParam* listen);
    uint32_t (*IfDial)(LineID line, IalDialParam* dial);
    uint32_t (*IfAccept)(LineID line, IalAcceptParam* accept);
    uint32_t (*IfDisc)(LineID line, IalDiscParam* disc);
    uint32_t (*IfSend)(LineID line, pktDesc* packet);
    uint32_t (*IfRecv)(LineID line, pktDesc* buffers);
};
static_assert(sizeof(LayerIf) == 8 * sizeof(void*));

// (configuration handle, miniport handle, address of the slot's HwInfo
// pointer, address of the interface variable) -> the layer's context or NULL.
// On entry *layerIf is the interface of the layer below (NULL for the bottom
// layer); on success the layer writes its own interface there.
using LayerInit = void* (*)(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo,
                            const LayerIf** layerIf);

// One row of the layer table (exactly five rows, bottom first, walked by count).
struct LayerDesc {
    LayerInit init;
    const char* name;
};

constexpr uint32_t kLayerTableRows = 5;
