// Registry environment tables, sub-keys, the adapter's network address and
// the file services through which images are read and dumps written.
#pragma once

#include "platform/ndis.h"

#include <cstdint>

// Row types of an environment table.
constexpr uint32_t ENV_TYPE_ULONG = 1;
constexpr uint32_t ENV_TYPE_STRING = 2;
constexpr uint32_t ENV_TYPE_MULTI_STRING = 4;
constexpr uint32_t ENV_TYPE_BINARY = 5;

// One row of a value table; a table ends with a row whose name is NULL. The
// name may carry a sub-key path ("VendorSpecific\Logging").
struct EnvEntry {
    const char* name;
    uint32_t type;
    uint32_t reserved; // 0
    void* dest;
    uint32_t size;   // the destination's size in bytes (4 for a number)
    uint32_t length; // set by a read: 4, characters of a text, bytes of raw data
};

int sys_ParseEnv(NDIS_HANDLE configHandle, EnvEntry* entry);
int sys_WriteEnv(NDIS_HANDLE configHandle, EnvEntry* entry);
// Reads the row from the configuration library for the instance of the slot.
int sys_ParseCfglib(uint32_t adapterIndex, EnvEntry* entry);

bool sys_OpenConfigKey(NDIS_HANDLE configHandle, const char* keyName, NDIS_HANDLE* subKey);
void sys_CloseConfigKey(NDIS_HANDLE subKey);
bool sys_WriteConfigValue(NDIS_HANDLE handle, const char* valueName, uint32_t type, void* dest,
                          uint32_t size);
bool sys_ReadConfigValue(NDIS_HANDLE handle, const char* valueName, uint32_t type, void* dest,
                         uint32_t* size);

void sys_ReadNetworkAddress(NDIS_HANDLE configHandle, uint8_t address[6]);

// File status codes.
constexpr uint32_t SYS_FILE_OPEN_FAILED = 0xC0000136;
constexpr uint32_t SYS_FILE_WRONG_SIZE = 0x80000005;

uint32_t sys_OpenFile(NDIS_HANDLE* file, const char* path, int traceFlag, uint32_t* fileLength);
uint32_t sys_OpenFileForWrite(NDIS_HANDLE* file, const char* path, int traceFlag, uint32_t expectedSize);
uint32_t sys_ReadFile(NDIS_HANDLE file, const char* fileName, void* dest, uint32_t offset, uint32_t length);
uint32_t sys_WriteFile(NDIS_HANDLE file, const char* fileName, const void* data, uint32_t start,
                       uint32_t end);
void sys_CloseFile(NDIS_HANDLE file);
