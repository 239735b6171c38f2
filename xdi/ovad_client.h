// The adapter layer's client of the device directory.
#pragma once

#include "xdi/io_adapter.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kOvadDeviceDescriptorSize = 263;
constexpr size_t kOvadNameSize = 32;

// One request to the directory: 1 on success, with `outLength` (in: the
// room of `out`) set to the bytes it returned; 0 otherwise (logged).
int ovad_send_bufs_req(void* in, uint32_t inLength, void* out, uint32_t* outLength, uint32_t code,
                       const char* name);
// 1 while the directory is reachable.
int ovad_connect();
// The request function registered under exactly `name`, or null.
IdiRequestFunc ovad_get_request(const char* name);
// Number of 16-byte descriptors written to the buffer (0 on failure).
uint32_t ovad_get_descriptors(void* buffer, uint32_t length);
// The controller's 263-byte device descriptor (key only for the master).
void ovadBuildDeviceDescriptor(const IoAdapter* c, const char* deviceKey, uint8_t out[kOvadDeviceDescriptorSize]);
int ovad_register_device(IoAdapter* c, const char* deviceKey);
void ovad_deregister_device(IoAdapter* c);
