// Helpers of the line-layer interface: the unaligned instance handle of a
// configuration request and the name-match rule of the pass-down.
#include "sys/wmp/layer.h"

#include <cstring>

void* configInstanceHandle(const ConfigInstanceHandleRequest* req) {
    if (!req) return nullptr;
    void* h = nullptr;
    std::memcpy(&h, req->handle, sizeof h);
    return h;
}

void setConfigInstanceHandle(ConfigInstanceHandleRequest* req, void* handle) {
    if (!req) return;
    std::memcpy(req->handle, &handle, sizeof handle);
}

bool configNameMatches(uint32_t requestType, const char* registryName, const char* requested) {
    if (!registryName || !requested || !requested[0]) return false;
    const char* last = std::strrchr(registryName, '\\');
    const char* own = last ? last + 1 : registryName;
    if (requestType == CONFIG_SET_VALUE || requestType == CONFIG_GET_VALUE)
        return std::strcmp(own, requested) == 0;
    return std::strncmp(own, requested, std::strlen(requested)) == 0;
}
