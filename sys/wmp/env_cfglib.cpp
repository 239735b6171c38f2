// Environment-table rows read from the configuration library for the
// instance of an adapter slot.
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"
#include "sys/base/sys_services.h"

#include <cstring>

int sys_ParseCfglib(uint32_t adapterIndex, EnvEntry* entry) {
    uint32_t instanceNo = 0, nameLength = 0;
    char* instanceName = nullptr;
    void* handle = nullptr;
    wmpGetInstance(adapterIndex, &instanceNo, &instanceName, &nameLength, &handle);

    if (!entry || !entry->name || (entry->size && !entry->dest)) {
        DBG_F("sys_ParseCfglib - invalid var or addr ptr !!");
        return -1;
    }
    // The library knows the VendorSpecific values by their own names; other
    // sub-key paths are its names as they are.
    const char* varName = entry->name;
    if (std::strncmp(entry->name, "VendorSpecific", 14) == 0) {
        const char* bs = std::strrchr(entry->name, '\\');
        if (bs) varName = bs + 1;
    }

    entry->length = entry->size;
    uint32_t valueType;
    switch (entry->type) {
    case ENV_TYPE_ULONG:
        if (entry->size != sizeof(uint32_t)) {
            DBG_F("sys_ParseCfglib - maxLength %ld != sizeof(ULONG)", long(entry->size));
            return -1;
        }
        valueType = CFGLIB_TYPE_NUMBER;
        break;
    case ENV_TYPE_STRING:
        valueType = CFGLIB_TYPE_TEXT;
        break;
    case ENV_TYPE_MULTI_STRING:
        valueType = CFGLIB_TYPE_BYTES;
        break;
    case ENV_TYPE_BINARY:
        valueType = CFGLIB_TYPE_BYTES;
        break;
    default:
        DBG_E("sys_ParseCfglib - unsupported regType 0x%lx !!", long(entry->type));
        return -1;
    }

    // Read into a scratch copy so that a failed read leaves the destination
    // as it was (the table's default stays in force).
    void* scratch = nullptr;
    if (entry->size) {
        scratch = sys_AllocMem(entry->size, "sys_ParseCfglib");
        if (!scratch) return -1;
    }
    uint32_t length = entry->size;
    int rc = sys_CfglibReadCfgVar(CFGLIB_OWNER_DRIVER_INSTANCE, instanceNo,
                                  nameLength ? instanceName : nullptr, varName, valueType, scratch, &length);
    if (rc == 0) {
        // Only the value's own bytes are copied; a text with its terminator,
        // which it always has within the destination.
        uint32_t copy = entry->type == ENV_TYPE_ULONG    ? 4
                        : entry->type == ENV_TYPE_STRING ? length + 1
                                                         : length;
        if (copy > entry->size) copy = entry->size;
        if (copy) std::memcpy(entry->dest, scratch, copy);
        if (entry->type == ENV_TYPE_STRING && entry->size)
            static_cast<char*>(entry->dest)[copy ? copy - 1 : 0] = 0;
        entry->length = length;
    } else {
        switch (entry->type) {
        case ENV_TYPE_ULONG:
            DBG_0("sys_ParseCfglib - read of (ULONG) '%s'/'%s' failed (0x%x)", entry->name, varName, rc);
            break;
        case ENV_TYPE_STRING:
            DBG_0("sys_ParseCfglib - read of (STRING) '%s'/'%s' failed (0x%x)", entry->name, varName, rc);
            break;
        case ENV_TYPE_MULTI_STRING:
            DBG_0("sys_ParseCfglib - read of (MULTI_STRING) '%s'/'%s' failed (0x%x)", entry->name, varName,
                  rc);
            break;
        default:
            DBG_0("sys_ParseCfglib - read of (Binary) '%s'/'%s' failed (0x%x)", entry->name, varName, rc);
            break;
        }
        rc = -1;
    }
    if (scratch) sys_FreeMem(&scratch, "sys_ParseCfglib");
    return rc;
}
