// Stand-in for the configuration library, one per machine: owners and their
// instances (by number or by name), typed variables, enumeration, the
// notification registrations, the adapter configuration blocks, and the
// interface table `CfglibAccess` that the device directory hands out through
// its KAdapter request 16. Drivers reach it only through that table.
//
// Host code installs it with installCfglib(machine) (after installOvad) and
// fills and changes the configuration through the methods below; changes
// notify the registered drivers as the library does.
#pragma once

#include "platform/kernel.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Machine;
struct DriverImage;

// ---- the library's wire forms -----------------------------------------------------------
// Value types.
constexpr uint32_t kCfgTypeUnsigned = 0; // numbers of 1, 2 or 4 bytes
constexpr uint32_t kCfgTypeSigned = 1;   // numbers of 1, 2 or 4 bytes
constexpr uint32_t kCfgTypeNumber = 2;   // numbers of 1, 2, 4 or 8 bytes (the drivers' numbers)
constexpr uint32_t kCfgTypeBytes = 3;    // byte string
constexpr uint32_t kCfgTypeText = 4;     // text

// Owner types the drivers use.
constexpr uint32_t kCfgOwnerDriverInstance = 5;
constexpr uint32_t kCfgOwnerAdapter = 2;
constexpr uint32_t kCfgOwnerAdapterDriver = 11;

// Identity kinds of an instance (entry 192).
constexpr uint32_t kCfgIdentNumber = 3;
constexpr uint32_t kCfgIdentName = 4;

// Error codes of the lookups and reads.
constexpr int32_t kCfgNotFound = -1;
constexpr int32_t kCfgBufferTooSmall = -2;
constexpr int32_t kCfgWrongType = -3;
constexpr int32_t kCfgIllegalParameter = -4;

// Notification kinds in the record.
constexpr uint32_t kCfgNotifyChanged = 1;
constexpr uint32_t kCfgNotifyRemoved = 2;

constexpr uint32_t kCfglibTableSize = 216;

// The notification record (40 bytes).
struct CfgNotifyRecord {
    uint32_t kind;
    uint32_t reserved0;
    uint32_t identity; // 0 when the instance is named by its number
    uint32_t reserved1;
    const char* name;
    uint32_t nameLength;
    uint32_t number;
    void* variable;
};
static_assert(sizeof(CfgNotifyRecord) == 40);
static_assert(offsetof(CfgNotifyRecord, name) == 16);
static_assert(offsetof(CfgNotifyRecord, nameLength) == 24);
static_assert(offsetof(CfgNotifyRecord, number) == 28);
static_assert(offsetof(CfgNotifyRecord, variable) == 32);

// callback(context, record, instance handle, reserved) -> 0 handled, -1 refused, -2 again later.
using CfgNotifyFn = int32_t (*)(void* context, const void* record, void* instance, void* reserved);

struct CfgTable;
using CfgReleaseFn = void (*)(void* table);
using CfgReadCfgVarFn = int32_t (*)(void* table, uint32_t ownerType, uint32_t ownerNumber,
                                    const char* ownerName, uint32_t nameLength, const char* varName,
                                    uint32_t valueType, uint32_t* length, void* dest);
using CfgRegisterNotifyFn = void* (*)(CfgNotifyFn callback, void* context, uint32_t kind);
using CfgDeregisterNotifyFn = int32_t (*)(void* handle);
using CfgReadInstanceVarFn = int32_t (*)(void* table, void* instance, const char* varName, uint32_t valueType,
                                         uint32_t* length, void* dest);
using CfgReadInstanceBlockFn = int32_t (*)(void* table, void* instance, void* reserved, void* params,
                                           void** block, uint32_t* size);
using CfgEnumVarFn = void* (*)(void* table, uint32_t ownerType, uint32_t ownerNumber, const char* ownerName,
                               uint32_t nameLength, void* previous, const char* filter, void* reserved1,
                               void* reserved2);
using CfgReadNumberFn = int32_t (*)(void* variable, void* dest, uint32_t interfaceSize, uint32_t* length);
using CfgReadBytesFn = int32_t (*)(void* variable, void* dest, uint32_t* length, uint32_t capacity);
using CfgReadTextFn = int32_t (*)(void* variable, char* dest, uint32_t capacity, uint32_t* length);
using CfgFindInstanceFn = void* (*)(void* table, uint32_t ownerType, uint32_t nameLength, const char* name,
                                    uint32_t ownerNumber);
using CfgReleaseInstanceFn = void (*)(void* table, void* instance);
using CfgInstanceIdentFn = int32_t (*)(void* instance, uint32_t* kind, const char** name,
                                       uint32_t* nameLength, uint32_t* number);
using CfgFindVariableFn = int32_t (*)(void* variable, const char** name, uint32_t* nameLength);

// The interface table: the size word first, entries at fixed offsets.
struct CfgTable {
    uint32_t size;
    uint32_t reserved4;
    void* reserved8;
    void* reserved16;
    CfgReleaseFn release;                   // 24
    CfgReadCfgVarFn readCfgVar;             // 32
    CfgRegisterNotifyFn registerNotify;     // 40
    CfgDeregisterNotifyFn deregisterNotify; // 48
    CfgReadInstanceVarFn readInstanceVar;   // 56
    void* reserved64;
    CfgReadInstanceBlockFn readInstanceBlock; // 72
    CfgEnumVarFn enumVar;                     // 80
    void* reserved88;
    CfgReadNumberFn readUnsigned1; // 96  (value types 0 and 1)
    CfgReadNumberFn readNumber1;   // 104 (value type 2)
    CfgReadNumberFn readUnsigned2; // 112
    CfgReadNumberFn readNumber2;   // 120
    CfgReadNumberFn readUnsigned4; // 128
    CfgReadNumberFn readNumber4;   // 136
    CfgReadNumberFn readNumber8;   // 144
    CfgReadBytesFn readBytes;      // 152 (value type 3)
    CfgReadTextFn readText;        // 160 (value type 4)
    void* reserved168;
    CfgFindInstanceFn findInstance;       // 176
    CfgReleaseInstanceFn releaseInstance; // 184
    CfgInstanceIdentFn instanceIdent;     // 192
    CfgFindVariableFn findVariable;       // 200
    void* reserved208;
};
static_assert(sizeof(CfgTable) == kCfglibTableSize);
static_assert(offsetof(CfgTable, release) == 24);
static_assert(offsetof(CfgTable, readCfgVar) == 32);
static_assert(offsetof(CfgTable, registerNotify) == 40);
static_assert(offsetof(CfgTable, deregisterNotify) == 48);
static_assert(offsetof(CfgTable, readInstanceVar) == 56);
static_assert(offsetof(CfgTable, readInstanceBlock) == 72);
static_assert(offsetof(CfgTable, enumVar) == 80);
static_assert(offsetof(CfgTable, readUnsigned1) == 96);
static_assert(offsetof(CfgTable, readNumber1) == 104);
static_assert(offsetof(CfgTable, readUnsigned2) == 112);
static_assert(offsetof(CfgTable, readNumber2) == 120);
static_assert(offsetof(CfgTable, readUnsigned4) == 128);
static_assert(offsetof(CfgTable, readNumber4) == 136);
static_assert(offsetof(CfgTable, readNumber8) == 144);
static_assert(offsetof(CfgTable, readBytes) == 152);
static_assert(offsetof(CfgTable, readText) == 160);
static_assert(offsetof(CfgTable, findInstance) == 176);
static_assert(offsetof(CfgTable, releaseInstance) == 184);
static_assert(offsetof(CfgTable, instanceIdent) == 192);
static_assert(offsetof(CfgTable, findVariable) == 200);

class PLATFORM_API Cfglib {
  public:
    struct Variable {
        std::string name;
        uint32_t type;
        std::vector<uint8_t> data; // numbers little-endian in their width; texts without NUL
        bool live = true;
    };
    struct Instance {
        uint32_t ownerType;
        uint32_t number;
        std::string name; // empty: named by its number
        std::vector<std::unique_ptr<Variable>> vars;
        std::vector<uint8_t> block; // adapter configuration block (owner types 2 and 11)
        bool hasBlock = false;
        int handles = 0; // instance handles handed out and not released
    };
    struct NotifyResult {
        void* context;
        int32_t result;
    };

    explicit Cfglib(Machine& machine);
    ~Cfglib();
    Cfglib(const Cfglib&) = delete;
    Cfglib& operator=(const Cfglib&) = delete;

    // ---- the table ----
    CfgTable* table() { return &table_; }
    // An older, shorter table: the size word says `size` and every entry at
    // or above it is empty. 0 restores the full table.
    void setShortTable(uint32_t size);
    uint32_t tableHandedOut() const { return handedOut_; } // request-16 answers
    uint32_t tableReleased() const { return released_; }   // release-entry calls

    // ---- configuration (host side) ----
    Instance* addInstance(uint32_t ownerType, uint32_t number, const std::string& name = "");
    Instance* findInstance(uint32_t ownerType, uint32_t number, const std::string& name);
    // Set a variable; notify = true tells the registrations of the owner type
    // (kind 1) and returns their answers.
    std::vector<NotifyResult> setNumber(Instance* inst, const std::string& name, uint64_t value,
                                        uint32_t width = 4, uint32_t type = kCfgTypeNumber,
                                        bool notify = false);
    std::vector<NotifyResult> setText(Instance* inst, const std::string& name, const std::string& text,
                                      bool notify = false);
    std::vector<NotifyResult> setBytes(Instance* inst, const std::string& name,
                                       const std::vector<uint8_t>& bytes, bool notify = false);
    std::vector<NotifyResult> removeVariable(Instance* inst, const std::string& name, bool notify = true);
    void setBlock(Instance* inst, const std::vector<uint8_t>& block);
    // The instance was configured anew: every registration of its owner type
    // is called with the instance handle (valid during the call).
    std::vector<NotifyResult> configureInstance(Instance* inst);
    Variable* variable(Instance* inst, const std::string& name);

    // ---- observation ----
    int openInstanceHandles() const;
    size_t registrations() const;
    uint32_t entryCalls(size_t offset) const;

    // ---- the library's entries (called through the table) ----
    struct Registration {
        CfgNotifyFn callback;
        void* context;
        uint32_t kind;
        DriverImage* image;
        bool live;
    };
    void countCall(size_t offset) { ++calls_[offset]; }
    void* handOutTable();
    void releaseTable() { ++released_; }
    Registration* registerNotify(CfgNotifyFn cb, void* ctx, uint32_t kind);
    int32_t deregisterNotify(void* handle);
    bool isLiveVariable(const void* v) const;
    bool isLiveInstance(const void* i) const;
    Instance* lookup(uint32_t ownerType, uint32_t ownerNumber, const char* name, uint32_t nameLength);

  private:
    std::vector<NotifyResult> notifyVariable(Instance* inst, Variable* v, uint32_t kind);
    Variable* put(Instance* inst, const std::string& name, uint32_t type, std::vector<uint8_t> data);
    void fillTable();

    Machine& machine_;
    CfgTable table_{};
    uint32_t handedOut_ = 0;
    uint32_t released_ = 0;
    std::vector<std::unique_ptr<Instance>> instances_;
    std::vector<std::unique_ptr<Registration>> regs_;
    std::vector<std::unique_ptr<Variable>> removed_; // kept so stale references stay recognisable
    std::map<size_t, uint32_t> calls_;
};

// One library per machine, kept in the machine's attachments under "cfglib";
// the machine's device directory answers request 16 with its table.
PLATFORM_API Cfglib* installCfglib(Machine& m);
PLATFORM_API void uninstallCfglib(Machine& m);
PLATFORM_API Cfglib* cfglibOf(Machine& m);

} // namespace platform
