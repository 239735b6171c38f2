// Client of the configuration library: the library's interface table
// `CfglibAccess` (obtained through the device directory's KAdapter request
// 16), the reference-counted connection, notification registration,
// instance identity, variable lookup, typed reads and the copy of an adapter
// configuration block.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- the library's interface table ------------------------------------------------------
// Owned by the library; the size word comes first and every entry sits at a
// fixed offset. Handles (table, instance, variable, notification) are opaque.
using CfglibNotifyCallback = int32_t (*)(void* context, const void* notify, void* instance, void* reserved);

using CfglibReleaseFn = void (*)(void* table);
using CfglibReadCfgVarFn = int32_t (*)(void* table, uint32_t ownerType, uint32_t ownerNumber,
                                       const char* ownerName, uint32_t nameLength, const char* varName,
                                       uint32_t valueType, uint32_t* length, void* dest);
using CfglibRegisterNotifyFn = void* (*)(CfglibNotifyCallback callback, void* context, uint32_t kind);
using CfglibDeregisterNotifyFn = int32_t (*)(void* handle);
using CfglibReadInstanceVarFn = int32_t (*)(void* table, void* instance, const char* varName,
                                            uint32_t valueType, uint32_t* length, void* dest);
using CfglibReadInstanceBlockFn = int32_t (*)(void* table, void* instance, void* reserved, void* params,
                                              void** block, uint32_t* size);
using CfglibEnumVarFn = void* (*)(void* table, uint32_t ownerType, uint32_t ownerNumber,
                                  const char* ownerName, uint32_t nameLength, void* previous,
                                  const char* filter, void* reserved1, void* reserved2);
using CfglibReadNumberFn = int32_t (*)(void* variable, void* dest, uint32_t interfaceSize, uint32_t* length);
using CfglibReadBytesFn = int32_t (*)(void* variable, void* dest, uint32_t* length, uint32_t capacity);
using CfglibReadTextFn = int32_t (*)(void* variable, char* dest, uint32_t capacity, uint32_t* length);
using CfglibFindInstanceFn = void* (*)(void* table, uint32_t ownerType, uint32_t nameLength, const char* name,
                                       uint32_t ownerNumber);
using CfglibReleaseInstanceFn = void (*)(void* table, void* instance);
using CfglibInstanceIdentFn = int32_t (*)(void* instance, uint32_t* kind, const char** name,
                                          uint32_t* nameLength, uint32_t* number);
using CfglibFindVariableFn = int32_t (*)(void* variable, const char** name, uint32_t* nameLength);

struct CfglibAccess {
    uint32_t size;
    uint32_t reserved4;
    void* reserved8;
    void* reserved16;
    CfglibReleaseFn release;                   // 24
    CfglibReadCfgVarFn readCfgVar;             // 32
    CfglibRegisterNotifyFn registerNotify;     // 40
    CfglibDeregisterNotifyFn deregisterNotify; // 48
    CfglibReadInstanceVarFn readInstanceVar;   // 56
    void* reserved64;
    CfglibReadInstanceBlockFn readInstanceBlock; // 72
    CfglibEnumVarFn enumVar;                     // 80
    void* reserved88;
    CfglibReadNumberFn readVar01Len1; // 96:  value types 0 and 1, 1 byte
    CfglibReadNumberFn readVar2Len1;  // 104: value type 2, 1 byte
    CfglibReadNumberFn readVar01Len2; // 112
    CfglibReadNumberFn readVar2Len2;  // 120
    CfglibReadNumberFn readVar01Len4; // 128
    CfglibReadNumberFn readVar2Len4;  // 136
    CfglibReadNumberFn readVar2Len8;  // 144
    CfglibReadBytesFn readVar3;       // 152: byte string
    CfglibReadTextFn readVar4;        // 160: text
    void* reserved168;
    CfglibFindInstanceFn findInstance;       // 176
    CfglibReleaseInstanceFn releaseInstance; // 184
    CfglibInstanceIdentFn instanceIdent;     // 192
    CfglibFindVariableFn findVariable;       // 200
    void* reserved208;
};
constexpr uint32_t kCfglibAccessSize = 216;
static_assert(sizeof(CfglibAccess) == kCfglibAccessSize);
static_assert(offsetof(CfglibAccess, release) == 24);
static_assert(offsetof(CfglibAccess, readCfgVar) == 32);
static_assert(offsetof(CfglibAccess, registerNotify) == 40);
static_assert(offsetof(CfglibAccess, deregisterNotify) == 48);
static_assert(offsetof(CfglibAccess, readInstanceVar) == 56);
static_assert(offsetof(CfglibAccess, readInstanceBlock) == 72);
static_assert(offsetof(CfglibAccess, enumVar) == 80);
static_assert(offsetof(CfglibAccess, readVar01Len1) == 96);
static_assert(offsetof(CfglibAccess, readVar2Len1) == 104);
static_assert(offsetof(CfglibAccess, readVar01Len2) == 112);
static_assert(offsetof(CfglibAccess, readVar2Len2) == 120);
static_assert(offsetof(CfglibAccess, readVar01Len4) == 128);
static_assert(offsetof(CfglibAccess, readVar2Len4) == 136);
static_assert(offsetof(CfglibAccess, readVar2Len8) == 144);
static_assert(offsetof(CfglibAccess, readVar3) == 152);
static_assert(offsetof(CfglibAccess, readVar4) == 160);
static_assert(offsetof(CfglibAccess, findInstance) == 176);
static_assert(offsetof(CfglibAccess, releaseInstance) == 184);
static_assert(offsetof(CfglibAccess, instanceIdent) == 192);
static_assert(offsetof(CfglibAccess, findVariable) == 200);

// ---- the notification record ---------------------------------------------------------------
struct CfglibNotify {
    uint32_t kind; // 1 variable changed, 2 variable removed
    uint32_t reserved0;
    uint32_t identity; // 0 when the instance is named by its number
    uint32_t reserved1;
    const char* name; // instance name
    uint32_t nameLength;
    uint32_t number; // instance number
    void* variable;  // reference of the variable concerned
};
static_assert(sizeof(CfglibNotify) == 40);
static_assert(offsetof(CfglibNotify, identity) == 8);
static_assert(offsetof(CfglibNotify, name) == 16);
static_assert(offsetof(CfglibNotify, nameLength) == 24);
static_assert(offsetof(CfglibNotify, number) == 28);
static_assert(offsetof(CfglibNotify, variable) == 32);

constexpr uint32_t CFGLIB_NOTIFY_CHANGED = 1;
constexpr uint32_t CFGLIB_NOTIFY_REMOVED = 2;

// Value types passed to the library.
constexpr int CFGLIB_TYPE_UNSIGNED = 0;
constexpr int CFGLIB_TYPE_SIGNED = 1;
constexpr int CFGLIB_TYPE_NUMBER = 2; // the driver reads its 32-bit values with type 2, length 4
constexpr int CFGLIB_TYPE_BYTES = 3;  // lists of texts and raw bytes
constexpr int CFGLIB_TYPE_TEXT = 4;

// Owner types.
constexpr uint32_t CFGLIB_OWNER_DRIVER_INSTANCE = 5;
constexpr uint32_t CFGLIB_OWNER_ADAPTER = 2;
constexpr uint32_t CFGLIB_OWNER_ADAPTER_DRIVER = 11;

// Identity kinds of an instance.
constexpr uint32_t CFGLIB_IDENT_NUMBER = 3;
constexpr uint32_t CFGLIB_IDENT_NAME = 4;

// ---- client state (driver-wide) ---------------------------------------------------------
struct CfglibClient {
    CfglibAccess* access; // NULL while not connected
    int32_t references;
    uint32_t size; // the size in force: the library's when it differs from ours
};
extern CfglibClient sys_Cfglib;

void* sys_CfglibConnect(CfglibNotifyCallback callback, void* context, uint32_t kind);
int sys_CfglibDisconnect(void* notifyHandle);
// The name length (a named instance), 0 (an instance named by its number) or -1.
int sys_CfglibFindInstance(void* instance, uint32_t* number, const char** name);
const char* sys_CfglibFindVariable(void* variable, const char** name, uint32_t* length);
int sys_CfglibReadCfgVar(uint32_t ownerType, uint32_t ownerNumber, const char* ownerName, const char* varName,
                         uint32_t valueType, void* dest, uint32_t* length);
int sys_CfglibReadVar(void* variable, int valueType, void* dest, uint32_t* length);
int sys_CfglibReadInstanceCfgVar(void* instance, const char* varName, uint32_t valueType, void* dest,
                                 uint32_t* length);
void* sys_CfglibEnumVar(uint32_t owner, uint32_t number, const char* name, void* previous, const char* filter,
                        int valueType, void* dest, uint32_t* length);
// The caller frees the copy in *block with sys_FreeMem.
int sys_CfglibGetAdapterCfg(uint32_t ownerType, uint32_t ownerNumber, const char* ownerName, void* params,
                            void** block, uint32_t* size);
int sys_CfglibGetInstanceAdapterCfg(uint32_t ownerType, void* instance, void* params, void** block,
                                    uint32_t* size);
