// Client of the configuration library's interface table.
#include "sys/base/cfglib.h"

#include "sys/base/dbg.h"
#include "sys/base/ovad.h"
#include "sys/base/sys_services.h"

#include <cstring>

// Holds the driver's one shared link to the library's table and turns calls through it into
// checked wrappers. A user connects first; the first connection fetches the table, further ones
// raise the reference count, and the disconnect that brings the count to zero releases it. Before
// calling the library, a wrapper tests that the table is there and that the wanted entry lies
// within the size in force, so an absent one becomes an error return. Variable values go straight
// into the caller's buffer, while adapter blocks come back as allocated copies.
CfglibClient sys_Cfglib;

namespace {

// An older, shorter table is used only as far as it reaches: an entry whose
// offset is not below the size in force is refused. An entry the library
// left empty is refused as well rather than called.
bool entryOk(const char* fn, size_t offset) {
    // With a table of 176 bytes, readVar4 at offset 160 passes and findInstance at 176 is refused.
    if (offset >= sys_Cfglib.size) {
        DBG_F("%s: %d < %d", fn, int(offset), int(sys_Cfglib.size));
        return false;
    }
    // The entries have different function types, so the pointer's bytes are copied into a plain
    // pointer just for the null test.
    void* entry = nullptr;
    std::memcpy(&entry, reinterpret_cast<const uint8_t*>(sys_Cfglib.access) + offset, sizeof entry);
    if (!entry) {
        DBG_F("%s: entry %d is empty", fn, int(offset));
        return false;
    }
    return true;
}

// Tells "not connected" apart from "entry not in this table": entryOk alone would refuse too,
// since the size is 0 while there is no table.
bool accessOk(const char* fn) {
    if (sys_Cfglib.access) return true;
    DBG_E("%s - Cfglib access is missing!", fn);
    return false;
}

// The library takes names with an explicit length; a null name goes out as null with length 0.
uint32_t textLength(const char* s) {
    return s ? uint32_t(std::strlen(s)) : 0;
}

// Reads the library's block for an instance handle and hands back a copy of
// the caller's own.
int copyBlock(const char* fn, void* instance, void* params, void** block, uint32_t* size) {
    // The results stay in locals until the copy is complete, so on failure the caller's *block and
    // *size keep their old values.
    void* libBlock = nullptr;
    uint32_t libSize = *size;
    CfglibAccess* a = sys_Cfglib.access;
    int32_t rc = a->readInstanceBlock(a, instance, nullptr, params, &libBlock, &libSize);
    // Success without a block or with zero bytes counts as a failure, which keeps the allocation
    // and the memcpy below from running on nothing.
    if (rc == 0 && (!libBlock || libSize == 0)) rc = -1;
    if (rc != 0) {
        DBG_E("%s - Can't get adapter configuration!(%d)", fn, rc);
        return rc;
    }
    void* copy = sys_AllocMem(libSize, fn);
    if (!copy) {
        DBG_E("%s - failed to alloc %d Bytes!", fn, int(libSize));
        return -2;
    }
    // The copy is made while the instance handle is still held; sys_CfglibGetAdapterCfg gives that
    // handle back as soon as this returns.
    std::memcpy(copy, libBlock, libSize);
    *block = copy;
    *size = libSize;
    return 0;
}

} // namespace

// Returns the notification handle. Without a callback the result is null even when the connection
// stands, so null means failure just for callers that pass one.
void* sys_CfglibConnect(CfglibNotifyCallback callback, void* context, uint32_t kind) {
    if (!sys_Cfglib.access) {
        if (sys_Cfglib.references != 0)
            DBG_E("sys_CfglibConnect: invalid Reference Counter (%d)", sys_Cfglib.references);
        KAdapterRequest r{};
        r.raw[kKAdapterCode] = KADAPTER_GET_CFGLIB;
        // The request record is answered in place: the code sent in must have changed to
        // KADAPTER_SERVED, besides the call itself succeeding.
        if (!sys_KAdapterRequest(&r) || r.raw[kKAdapterCode] != KADAPTER_SERVED) {
            DBG_F("sys_CfglibConnect: KAdapter request failed!");
            return nullptr;
        }
        CfglibAccess* table = nullptr;
        std::memcpy(&table, r.raw + kKAdapterTable, sizeof table);
        if (!table) {
            DBG_F("sys_CfglibConnect: Cfglib access failed!");
            return nullptr;
        }
        DBG_L("sys_CfglibConnect: CfglibAccess=%p", static_cast<void*>(table));
        sys_Cfglib.access = table;
    }
    // Counted before the registration is tried, so that a failed registration can be undone by an
    // ordinary disconnect.
    ++sys_Cfglib.references;
    // The library's own size is taken over on each connect. A mismatch is traced but does not end
    // the connection; entryOk then limits which entries may be used.
    sys_Cfglib.size = sys_Cfglib.access->size;
    if (sys_Cfglib.size != kCfglibAccessSize)
        DBG_E("sys_CfglibConnect - Size mismatch (%d,%d) incompatible interface", int(sys_Cfglib.size),
              int(kCfglibAccessSize));
    void* handle = nullptr;
    if (callback) {
        if (entryOk("sys_CfglibConnect", offsetof(CfglibAccess, registerNotify)))
            handle = sys_Cfglib.access->registerNotify(callback, context, kind);
        DBG_L("sys_CfglibConnect: notifyCallbackHandle=%p", handle);
        if (!handle) {
            // The caller sees a failed connection and will not disconnect it:
            // give the reference back so that the table is still released
            // with the last real user.
            sys_CfglibDisconnect(nullptr);
            return nullptr;
        }
    }
    DBG_L("sys_CfglibConnect - References (%d)", sys_Cfglib.references);
    return handle;
}

// Drops one reference even when the deregistration fails; the return value reports the
// deregistration alone. The handle goes first because its entry lives in the table that the last
// disconnect releases.
int sys_CfglibDisconnect(void* notifyHandle) {
    if (!accessOk("sys_CfglibDisconnect")) return -1;
    int rc = 0;
    if (notifyHandle) {
        if (entryOk("sys_CfglibDisconnect", offsetof(CfglibAccess, deregisterNotify)))
            rc = sys_Cfglib.access->deregisterNotify(notifyHandle);
        else
            rc = -1;
    }
    // With two users the first disconnect takes the count from 2 to 1 and keeps the table; the
    // second reaches 0 and releases it.
    if (--sys_Cfglib.references <= 0) {
        sys_Cfglib.references = 0;
        if (entryOk("sys_CfglibDisconnect", offsetof(CfglibAccess, release)))
            sys_Cfglib.access->release(sys_Cfglib.access);
        // Clearing both makes later wrappers fail their checks and the next connect fetch the
        // table again.
        sys_Cfglib.access = nullptr;
        sys_Cfglib.size = 0;
    }
    DBG_L("sys_CfglibDisconnect - References (%d)", sys_Cfglib.references);
    return rc;
}

// Both output pointers are optional and stay untouched on -1. The name handed out is the library's
// own pointer, not a copy.
int sys_CfglibFindInstance(void* instance, uint32_t* number, const char** name) {
    const char* fn = "sys_CfglibFindInstance";
    if (!accessOk(fn)) return -1;
    if (!entryOk(fn, offsetof(CfglibAccess, instanceIdent))) return -1;
    uint32_t kind = CFGLIB_IDENT_NAME, nameLength = 0, num = 0;
    const char* n = nullptr;
    if (sys_Cfglib.access->instanceIdent(instance, &kind, &n, &nameLength, &num) != 0) {
        DBG_E("sys_CfglibFindInstance - vesk_cfg_lib_get_instance_ident_proc failed");
        return -1;
    }
    // A named instance without a name pointer matches neither branch and ends in the error return
    // at the bottom.
    if (kind == CFGLIB_IDENT_NAME && n) {
        if (number) *number = num;
        if (name) *name = n;
        return int(nameLength);
    }
    if (kind == CFGLIB_IDENT_NUMBER) {
        if (number) *number = num;
        if (name) *name = nullptr;
        return 0;
    }
    DBG_E("sys_CfglibFindInstance - illegal ident_type (%d)", int(kind));
    return -1;
}

// The return value and *name are the same library pointer. The outputs are written on success
// alone.
const char* sys_CfglibFindVariable(void* variable, const char** name, uint32_t* length) {
    const char* fn = "sys_CfglibFindVariable";
    if (!accessOk(fn)) return nullptr;
    if (!entryOk(fn, offsetof(CfglibAccess, findVariable))) return nullptr;
    const char* n = nullptr;
    uint32_t len = 0;
    int32_t rc = sys_Cfglib.access->findVariable(variable, &n, &len);
    switch (rc) {
    case 0:
        // A success code without a name is treated as not found, without a trace.
        if (!n) return nullptr;
        if (name) *name = n;
        if (length) *length = len;
        return n;
    case -1:
        DBG_E("sys_CfglibFindVariable - Cfglib vaiable not found");
        break;
    case -2:
        DBG_E("sys_CfglibFindVariable - Cfglib variable buffer to small");
        break;
    case -3:
        DBG_E("sys_CfglibFindVariable - Cfglib wrong type of variable");
        break;
    case -4:
        DBG_E("sys_CfglibFindVariable - Cfglib illegal parameter");
        break;
    default:
        DBG_E("sys_CfglibFindVariable - unsupported return value %d", rc);
        break;
    }
    return nullptr;
}

int sys_CfglibReadCfgVar(uint32_t ownerType, uint32_t ownerNumber, const char* ownerName, const char* varName,
                         uint32_t valueType, void* dest, uint32_t* length) {
    const char* fn = "sys_CfglibReadCfgVar";
    if (!accessOk(fn)) return -1;
    if (!entryOk(fn, offsetof(CfglibAccess, readCfgVar))) return -1;
    // Saved before the call because the library writes the value's length into the same variable.
    // With room for 16 bytes and a reported 40, the caller gets 16 back.
    uint32_t capacity = length ? *length : 0;
    int32_t rc = sys_Cfglib.access->readCfgVar(sys_Cfglib.access, ownerType, ownerNumber, ownerName,
                                               textLength(ownerName), varName, valueType, length, dest);
    // A length beyond the destination is not passed on.
    if (rc == 0 && length && *length > capacity) *length = capacity;
    return rc;
}

// Picks the table entry from the value type and the length passed in, then calls it. Returns -1
// without a table, -3 for an unknown type, -4 for a length or entry that cannot be used, otherwise
// the library's code.
int sys_CfglibReadVar(void* variable, int valueType, void* dest, uint32_t* length) {
    const char* fn = "sys_CfglibReadVar";
    if (!accessOk(fn)) return -1;
    if (valueType < 0 || valueType > CFGLIB_TYPE_TEXT) {
        DBG_E("sys_CfglibReadVar - unsupported Type (%d)", valueType);
        return -3;
    }
    uint32_t len = length ? *length : 0;
    // Offset 0 is the table's size word and no function, so it can stand for "no entry fits".
    size_t offset = 0;
    switch (valueType) {
    case CFGLIB_TYPE_UNSIGNED:
    case CFGLIB_TYPE_SIGNED:
        // Unsigned and signed values share these entries. A null length gives len 0, which matches
        // no width and is refused; so is 8, which just CFGLIB_TYPE_NUMBER has.
        offset = len == 1   ? offsetof(CfglibAccess, readVar01Len1)
                 : len == 2 ? offsetof(CfglibAccess, readVar01Len2)
                 : len == 4 ? offsetof(CfglibAccess, readVar01Len4)
                            : 0;
        break;
    case CFGLIB_TYPE_NUMBER:
        offset = len == 1   ? offsetof(CfglibAccess, readVar2Len1)
                 : len == 2 ? offsetof(CfglibAccess, readVar2Len2)
                 : len == 4 ? offsetof(CfglibAccess, readVar2Len4)
                 : len == 8 ? offsetof(CfglibAccess, readVar2Len8)
                            : 0;
        break;
    case CFGLIB_TYPE_BYTES:
        // Bytes and text accept whatever capacity is given, but need the length pointer for the
        // library's answer.
        offset = length ? offsetof(CfglibAccess, readVar3) : 0;
        break;
    default:
        offset = length ? offsetof(CfglibAccess, readVar4) : 0;
        break;
    }
    if (!offset) {
        DBG_E("sys_CfglibReadVar - illegal value length %d", int(len));
        return -4;
    }
    if (!entryOk(fn, offset)) return -4;
    CfglibAccess* a = sys_Cfglib.access;
    int32_t rc;
    // The byte and text entries take capacity and length pointer in opposite order, so they cannot
    // share a call.
    if (valueType == CFGLIB_TYPE_BYTES) {
        rc = a->readVar3(variable, dest, length, len);
    } else if (valueType == CFGLIB_TYPE_TEXT) {
        rc = a->readVar4(variable, static_cast<char*>(dest), len, length);
    } else {
        CfglibReadNumberFn read;
        // The entry was chosen at run time, so it is fetched by offset; the seven numeric entries
        // have the same signature. Type 2 with length 4, for example, loads readVar2Len4 from
        // offset 136.
        std::memcpy(&read, reinterpret_cast<const uint8_t*>(a) + offset, sizeof read);
        rc = read(variable, dest, sys_Cfglib.size, length);
    }
    if (rc == 0 && length && *length > len) *length = len;
    return rc;
}

int sys_CfglibReadInstanceCfgVar(void* instance, const char* varName, uint32_t valueType, void* dest,
                                 uint32_t* length) {
    const char* fn = "sys_CfglibReadInstanceCfgVar";
    if (!accessOk(fn)) return -1;
    if (!instance) {
        DBG_E("sys_CfglibReadInstanceCfgVar - empty instance handle!");
        return -1;
    }
    if (!entryOk(fn, offsetof(CfglibAccess, readInstanceVar))) return -1;
    // Length works as in sys_CfglibReadCfgVar: capacity on entry, at most that capacity after a
    // successful read.
    uint32_t capacity = length ? *length : 0;
    int32_t rc =
        sys_Cfglib.access->readInstanceVar(sys_Cfglib.access, instance, varName, valueType, length, dest);
    if (rc == 0 && length && *length > capacity) *length = capacity;
    return rc;
}

// Finds one variable and reads its value in the same step. Since *length is overwritten, a caller
// that loops must set it to the buffer's capacity again before each call.
void* sys_CfglibEnumVar(uint32_t owner, uint32_t number, const char* name, void* previous, const char* filter,
                        int valueType, void* dest, uint32_t* length) {
    const char* fn = "sys_CfglibEnumVar";
    if (!accessOk(fn)) return nullptr;
    if (!entryOk(fn, offsetof(CfglibAccess, enumVar))) return nullptr;
    void* v = sys_Cfglib.access->enumVar(sys_Cfglib.access, owner, number, name, textLength(name), previous,
                                         filter, nullptr, nullptr);
    if (!v) return nullptr;
    int rc = sys_CfglibReadVar(v, valueType, dest, length);
    // A failed read still returns the variable, so the caller can pass it as previous and go on;
    // the zero length marks the missing value.
    if (rc != 0) {
        DBG_E("sys_CfglibEnumVar: ReadVar failed (%d)", rc);
        if (length) *length = 0;
    }
    return v;
}

int sys_CfglibGetAdapterCfg(uint32_t ownerType, uint32_t ownerNumber, const char* ownerName, void* params,
                            void** block, uint32_t* size) {
    const char* fn = "sys_CfglibGetAdapterCfg";
    if (!accessOk(fn)) return -1;
    if (ownerType != CFGLIB_OWNER_ADAPTER && ownerType != CFGLIB_OWNER_ADAPTER_DRIVER) {
        DBG_E("sys_CfglibGetAdapterCfg - Not valid for owner (%d)", int(ownerType));
        return -4;
    }
    // Every entry this takes must be there before an instance handle is
    // taken, so that the handle is always given back.
    if (!entryOk(fn, offsetof(CfglibAccess, findInstance)) ||
        !entryOk(fn, offsetof(CfglibAccess, readInstanceBlock)) ||
        !entryOk(fn, offsetof(CfglibAccess, releaseInstance)))
        return -4;
    if (!block || !size) return -4;
    CfglibAccess* a = sys_Cfglib.access;
    // This entry wants the name's length before the name and the owner number last, unlike
    // readCfgVar.
    void* instance = a->findInstance(a, ownerType, textLength(ownerName), ownerName, ownerNumber);
    if (!instance) {
        DBG_E("sys_CfglibGetAdapterCfg - Can't get instance handle!");
        return -1;
    }
    // The result is held in rc so that the instance handle is released after a failed copy as
    // well.
    int rc = copyBlock(fn, instance, params, block, size);
    a->releaseInstance(a, instance);
    return rc;
}

// Same copy as sys_CfglibGetAdapterCfg, but for a handle the caller already holds; it is not
// released here, and so releaseInstance need not be in the table.
int sys_CfglibGetInstanceAdapterCfg(uint32_t ownerType, void* instance, void* params, void** block,
                                    uint32_t* size) {
    const char* fn = "sys_CfglibGetInstanceAdapterCfg";
    if (!accessOk(fn)) return -1;
    if (ownerType != CFGLIB_OWNER_ADAPTER && ownerType != CFGLIB_OWNER_ADAPTER_DRIVER) {
        DBG_E("sys_CfglibGetInstanceAdapterCfg - Not valid for owner (%d)", int(ownerType));
        return -4;
    }
    if (!instance) {
        DBG_E("sys_CfglibGetInstanceAdapterCfg - empty instance handle!");
        return -1;
    }
    if (!entryOk(fn, offsetof(CfglibAccess, readInstanceBlock))) return -4;
    if (!block || !size) return -4;
    return copyBlock(fn, instance, params, block, size);
}
