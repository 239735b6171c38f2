// Management interface (`drv_man`): the driver's variable tree (the MIF,
// "MIF Version" at its root) served through a management entity of IDI. The
// interface registers an `IDI_DRIVER` descriptor with the device directory
// whose request function is man_Request; a management client assigns an
// entity of type 0xE0 on it and reads, writes and executes variables named by
// their path; answers come back as information indications with one
// management element per variable.
//
// The same code serves both drivers, each with its own tree and driver id:
// the driver provides man_GetRoot and man_GetDriverName.
#pragma once

#include "records/idi.h"
#include "sys/base/drv_man_os.h"
#include "sys/base/sys_services.h"

#include <cstddef>
#include <cstdint>

struct MifVariable;
struct ManPathEntry;
struct MifLevel;  // the soft stack's tree
struct MifClient; // the soft stack's tree
struct ManBlock;

// callback(data, path entry, mode, management block) -> pointer.
using MifCallback = void* (*)(void* data, ManPathEntry* entry, int mode, ManBlock* block);

// Callback modes.
constexpr int MIF_READ = 0;          // pointer to the value; a directory's table; NULL = not present
constexpr int MIF_WRITE = 1;         // data = the new value; a returned pointer receives a copy
constexpr int MIF_DIRECTORY = 2;     // enter a directory: its table
constexpr int MIF_CHANGE_WORD = 4;   // pointer to the change word, or NULL
constexpr int MIF_EXECUTE = 5;       // execute a function row
constexpr int MIF_DIRECTORY_ALT = 7; // enter a directory marked with option 0x10

// Row types.
constexpr uint8_t MIF_SEPARATOR = 0x00;
// The name under which a separator row is listed.
constexpr const char* kMifSeparatorName = "==============";
constexpr uint8_t MIF_DIR = 0x01;
constexpr uint8_t MIF_FUNCTION = 0x02;
constexpr uint8_t MIF_TEXT = 0x03;
constexpr uint8_t MIF_STRUCT = 0x06; // counted structure: u32 length at its second word
constexpr uint8_t MIF_INT = 0x81;
constexpr uint8_t MIF_UINT = 0x82;
constexpr uint8_t MIF_HEX = 0x83;
constexpr uint8_t MIF_BYTES = 0x84;
constexpr uint8_t MIF_BOOL = 0x85;
constexpr uint8_t MIF_BITS = 0x87;
constexpr uint8_t MIF_CONTINUE = 0xFF; // the pointer names the next table of the same directory

// Attributes.
constexpr uint8_t MIF_WRITABLE = 0x01;

// Options.
constexpr uint8_t MIF_LAST = 0x01;     // last row of its table
constexpr uint8_t MIF_CALLBACK = 0x02; // the value comes from the callback
constexpr uint8_t MIF_ARRAY_MASK = 0x0C;
constexpr uint8_t MIF_ARRAY_FROM1 = 0x04; // indexes 1 to n
constexpr uint8_t MIF_ARRAY_FROM0 = 0x08; // indexes 0 to n - 1
constexpr uint8_t MIF_DIR_MODE7 = 0x10;   // directory callback entered with mode 7 in place of 2

union MifPointer {
    void* value;
    const MifVariable* table;
    MifCallback callback;
    // The soft stack's handler (value, level, operation, client).
    void* (*handler)(void* value, MifLevel* level, int op, MifClient* client);
};
static_assert(sizeof(MifPointer) == 8);

union MifParameter {
    uint64_t value;        // an offset into the owner's record, a letter ...
    const uint32_t* count; // arrays: the element count
    const void* pointer;
};
static_assert(sizeof(MifParameter) == 8);

// One row of a variable tree (48 bytes).
struct MifVariable {
    const char* name;
    uint8_t type;
    uint8_t attributes;
    uint8_t options;
    uint8_t size; // value size (maximum for texts; 0 for directories and functions)
    uint32_t reserved12;
    MifPointer pointer; // callback, value or sub-table
    MifParameter parameter;
    uint32_t change; // read as the status of a writable variable
    uint32_t reserved36;
    void* reserved40;
};
static_assert(sizeof(MifVariable) == 48);
static_assert(offsetof(MifVariable, type) == 8);
static_assert(offsetof(MifVariable, attributes) == 9);
static_assert(offsetof(MifVariable, options) == 10);
static_assert(offsetof(MifVariable, size) == 11);
static_assert(offsetof(MifVariable, pointer) == 16);
static_assert(offsetof(MifVariable, parameter) == 24);
static_assert(offsetof(MifVariable, change) == 32);

// Row builders of the drivers' variable tables.
constexpr MifVariable mifValueRow(const char* name, uint8_t type, uint8_t size, void* value, uint8_t options = 0) {
    MifVariable v{};
    v.name = name;
    v.type = type;
    v.size = size;
    v.options = options;
    v.pointer.value = value;
    return v;
}
constexpr MifVariable mifCallbackRow(const char* name, uint8_t type, uint8_t size, MifCallback f,
                                     uint64_t parameter = 0, uint8_t attributes = 0, uint8_t options = 0) {
    MifVariable v = mifValueRow(name, type, size, nullptr, uint8_t(options | MIF_CALLBACK));
    v.attributes = attributes;
    v.pointer.callback = f;
    v.parameter.value = parameter;
    return v;
}
// A directory whose callback walks `*count` elements, numbered from 0 or 1
// (`MIF_ARRAY_FROM0` or `MIF_ARRAY_FROM1` in `options`).
constexpr MifVariable mifArrayRow(const char* name, MifCallback f, const uint32_t* count, uint8_t options) {
    MifVariable v = mifValueRow(name, MIF_DIR, 0, nullptr, uint8_t(options | MIF_CALLBACK));
    v.pointer.callback = f;
    v.parameter.count = count;
    return v;
}
constexpr MifVariable mifTableRow(const char* name, const MifVariable* table, uint8_t options = 0) {
    MifVariable v = mifValueRow(name, MIF_DIR, 0, nullptr, options);
    v.pointer.table = table;
    return v;
}

// One level of a walk. A callback gets a pointer to its own entry; the
// entries of the enclosing levels follow it (entry[1] is the parent's).
struct ManPathEntry {
    const MifVariable* row;
    uint32_t index; // the index as written in the path
    uint32_t reserved;
    uint64_t parameter; // the row's parameter, or the zero-based array index
};
constexpr int kManMaxLevels = 7;

// ---- management element (escape element 0x7F of the IDI format) ---------------------------
constexpr uint8_t MAN_IE_ESC = 0x7F;
constexpr uint8_t MAN_IE_CODE = 0x80;
constexpr size_t kManIeMax = 128;    // bytes after byte 1 of an answer element
constexpr size_t kManValueMax = 121; // value bytes of a request
constexpr size_t kManPathOffset = 8;

// ---- request, indication and return codes ---------------------------------------------------
constexpr uint8_t MAN_READ = 2;
constexpr uint8_t MAN_WRITE = 3;
constexpr uint8_t MAN_EXECUTE = 4;
constexpr uint8_t MAN_INFO_IND = 2;
constexpr uint8_t MAN_ASSIGN_REFUSED = 0xE7;

// Driver ids.
constexpr uint32_t MAN_DRIVER_ID_TELBRIX = 1002;
constexpr uint32_t MAN_DRIVER_ID_SARNEL = 1001;

// ---- management block ----------------------------------------------------------------------
constexpr uint32_t MAN_SLOT_IDLE = 0;
constexpr uint32_t MAN_SLOT_ASSIGN = 1;
constexpr uint32_t MAN_SLOT_REQUEST = 2;
constexpr uint32_t MAN_SLOT_REFUSED = 3;

constexpr size_t kManRequestMax = 270;
constexpr size_t kManAnswerBuffers = 9; // eight for elements, one for the "ind_count" element
constexpr size_t kManAnswerSize = 2150;
constexpr size_t kManLookAhead = 270;
// Entities refused while both slots are busy, waiting for the soft DPC's answer.
constexpr size_t kManPendingRefusals = 8;

struct ManSlot {
    ENTITY* entity;
    uint32_t state;
    uint32_t combined; // the client asked for combined answers
};

struct ManBlock {
    uint32_t started;
    uint32_t driverId;
    ManSlot slots[2];
    uint8_t idCounter;
    ENTITY* pendingRefusal[kManPendingRefusals]; // in order of arrival
    uint8_t pendingRefusals;
    VeskDpc dpc;  // "kdrvmd"
    SysLock lock; // "man_req"
    uint8_t request[kManRequestMax];
    uint16_t requestLength;
    uint8_t answer[kManAnswerBuffers][kManAnswerSize];
    uint16_t answerFill[kManAnswerBuffers];
    uint32_t combined;
    uint32_t lastAnswer;
    uint8_t indCode;
    uint32_t scratch; // man_ReadValue's answer
    uint32_t writeRefused; // set by a callback that did not take the value of a write
    uint8_t lookAhead[2 + kManLookAhead];
    uint8_t value[kManValueMax + 1]; // value of the current request, zero-padded
    char path[kManIeMax + 1];        // path of the current request, terminated
};

extern ManBlock man_Block;

int man_Start(uint32_t driverId);
void man_Stop();
void man_Request(ENTITY* e);
void man_Dpc(VeskDpc* dpc, void* context);
void* man_ReadValue(ManBlock* block, const void* record, uint32_t offset, const MifVariable* row);
void man_WriteValue(ManBlock* block, const void* data, void* record, uint32_t offset, const MifVariable* row);
// A callback that cannot take the value of a write (mode 1) says so: the
// request is answered WRONG_COMMAND and nothing of the value is copied.
inline void man_RefuseWrite(ManBlock* block) {
    if (block) block->writeRefused = 1;
}

// ---- provided by the driver ------------------------------------------------------------------
// The root table of the driver's tree (read before each request) and the
// name answered to synchronous request 1. In the WAN miniport they answer
// man_DriverTree and man_DriverName ("Telbrix").
const MifVariable* man_GetRoot();
const char* man_GetDriverName();
extern const MifVariable* man_DriverTree;
extern const char* man_DriverName;
