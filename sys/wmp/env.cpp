// Registry environment tables: reading and writing EnvEntry rows through the
// NDIS configuration handle, sub-keys and the adapter's network address.
#include "sys/wmp/env.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

// Conversion buffers of 256 wide characters. They live on the caller's stack
// so that instances may read their environments at the same time.
constexpr size_t kEnvWideChars = 256;

// Ties an NDIS string descriptor to its own storage. It starts empty, with a capacity of 512
// bytes, because NDIS_STRING lengths count bytes and not characters. The descriptor points into
// the same object, so pass its address and don't copy the struct: a copy's descriptor would still
// point at the first object's characters.
struct WideBuffer {
    char16_t chars[kEnvWideChars];
    NDIS_STRING str;
    WideBuffer() : chars{}, str{0, uint16_t(sizeof chars), chars} {}
};

// Splits "Sub\Rest" at the first backslash into the sub-key name; returns
// the rest, or NULL when the name holds no backslash.
const char* splitSubKey(const char* name, char* subKey, size_t room) {
    // For "VendorSpecific\Logging" the buffer receives "VendorSpecific" and the result points at
    // "Logging" inside the caller's own string, so it lives only as long as that string. A NULL
    // result leaves the buffer unwritten.
    const char* bs = std::strchr(name, '\\');
    if (!bs) return nullptr;
    size_t n = size_t(bs - name);
    // Leaves room for the terminator: with a 256-byte buffer at most 255 characters are copied.
    if (n >= room) n = room - 1;
    std::memcpy(subKey, name, n);
    subKey[n] = 0;
    return bs + 1;
}

} // namespace

// On success the caller owns the opened handle and must give it to sys_CloseConfigKey. When the
// parent handle or name is missing or the open fails, the output is NULL, so it never keeps an old
// handle.
bool sys_OpenConfigKey(NDIS_HANDLE configHandle, const char* keyName, NDIS_HANDLE* subKey) {
    if (!subKey) return false;
    *subKey = nullptr;
    if (!configHandle || !keyName) return false;
    char16_t wide[64];
    NDIS_STRING name{0, sizeof wide, wide};
    sys_AsciiToNdisString(keyName, &name);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisOpenConfigurationKeyByName(&status, configHandle, &name, subKey);
    if (status != NDIS_STATUS_SUCCESS) {
        *subKey = nullptr;
        return false;
    }
    // A success status alone is not enough; the handle must also be there.
    return *subKey != nullptr;
}

void sys_CloseConfigKey(NDIS_HANDLE subKey) {
    if (subKey) NdisCloseConfiguration(subKey);
}

// Reads one row into its destination and returns 0, or -1 on failure. A name with a backslash is
// resolved by recursion, one sub-key per level, until a plain value name is left to read. The
// row's length may be set even when -1 is returned, which lets a caller learn the size a text or
// raw value needs.
int sys_ParseEnv(NDIS_HANDLE configHandle, EnvEntry* entry) {
    if (!configHandle) {
        DBG_F("sys_ParseEnv - invalid registry handle !!");
        return -1;
    }
    // A NULL destination is accepted only with size 0, the form used to ask for a length.
    if (!entry || !entry->name || (entry->size && !entry->dest)) {
        DBG_F("sys_ParseEnv - invalid regKey or addr ptr !!");
        return -1;
    }
    // A number row of the wrong size is refused before the registry is touched.
    if (entry->type == ENV_TYPE_ULONG && entry->size != sizeof(uint32_t)) {
        DBG_F("sys_ParseEnv - maxLength %ld != sizeof(ULONG)", (long)entry->size);
        return -1;
    }

    char subName[kEnvWideChars];
    if (const char* rest = splitSubKey(entry->name, subName, sizeof subName)) {
        NDIS_HANDLE sub = nullptr;
        if (!sys_OpenConfigKey(configHandle, subName, &sub)) {
            DBG_F("sys_ParseEnv - Open of SubKey '%s' failed", subName);
            return -1;
        }
        // The recursion works on a copy, so the caller's table row keeps its full path and can be
        // used again.
        EnvEntry inner = *entry;
        inner.name = rest;
        int r = sys_ParseEnv(sub, &inner);
        // Copied back on failure too, so a size query through a sub-key path still reports the
        // needed length.
        entry->length = inner.length;
        // Closed only after the inner read has copied the value out, because NDIS releases the
        // parameter memory it returned when the configuration handle is closed.
        sys_CloseConfigKey(sub);
        return r;
    }

    WideBuffer keyword;
    sys_AsciiToNdisString(entry->name, &keyword.str);

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_CONFIGURATION_PARAMETER* param = nullptr;
    switch (entry->type) {
    case ENV_TYPE_ULONG:
        // The hexadecimal type makes NDIS read a number stored as text in base 16, so the text
        // "10" gives 16.
        NdisReadConfiguration(&status, &param, configHandle, &keyword.str, NdisParameterHexInteger);
        entry->length = sizeof(uint32_t);
        if (status != NDIS_STATUS_SUCCESS || !param) {
            DBG_0("sys_ParseEnv - read of (ULONG) '%s' failed", entry->name);
            return -1;
        }
        // A byte copy, so the untyped destination needs no particular alignment.
        std::memcpy(entry->dest, &param->ParameterData.IntegerData, sizeof(uint32_t));
        return 0;

    case ENV_TYPE_STRING:
    case ENV_TYPE_MULTI_STRING: {
        NdisReadConfiguration(&status, &param, configHandle, &keyword.str,
                              entry->type == ENV_TYPE_STRING ? NdisParameterString
                                                             : NdisParameterMultiString);
        if (status == NDIS_STATUS_RESOURCES) {
            DBG_V("sys_ParseEnv - read of (STRING) '%s' failed, missing ressources", entry->name);
            return -1;
        }
        if (status != NDIS_STATUS_SUCCESS || !param) {
            DBG_0("sys_ParseEnv - read of (STRING) '%s' failed", entry->name);
            return -1;
        }
        const NDIS_STRING& s = param->ParameterData.StringData;
        // Length is in bytes of wide text: 24 bytes are 12 characters.
        uint32_t chars = s.Length / 2u;
        entry->length = chars;
        // Size 0 is a query: the length is already stored in the row, and -1 says that no text was
        // delivered.
        if (entry->size == 0) {
            DBG_L("sys_ParseEnv - Needed Buffersize is %d Bytes", (int)chars);
            return -1;
        }
        if (entry->size < chars) {
            DBG_F("sys_ParseEnv - Buffersize %d < Needed Buffersize %d", (int)entry->size, (int)chars);
            return -1;
        }
        char* dest = static_cast<char*>(entry->dest);
        sys_NdisStringToAscii(&s, dest, int(entry->size));
        // A list of texts cut to fit keeps its end: the empty text after the last one.
        if (entry->type == ENV_TYPE_MULTI_STRING && entry->size >= 2 && entry->size <= chars)
            dest[entry->size - 2] = 0;
        return 0;
    }

    case ENV_TYPE_BINARY: {
        NdisReadConfiguration(&status, &param, configHandle, &keyword.str, NdisParameterBinary);
        if (status != NDIS_STATUS_SUCCESS || !param) {
            DBG_0("sys_ParseEnv - read of (Binary) '%s' failed", entry->name);
            return -1;
        }
        const BINARY_DATA& b = param->ParameterData.BinaryData;
        // Stored before the size check, so after a refusal the row tells how many bytes the value
        // needs. The destination is then left unchanged.
        entry->length = b.Length;
        if (b.Length > entry->size) {
            DBG_E("sys_ParseEnv - buffer too small: need %d, have %d", (int)b.Length, (int)entry->size);
            return -1;
        }
        if (b.Length) std::memcpy(entry->dest, b.Buffer, b.Length);
        return 0;
    }

    default:
        DBG_E("sys_ParseEnv - unsupported regType 0x%lx !!", (unsigned long)entry->type);
        return -1;
    }
}

// Writes one row from its destination, which here is the source, and returns 0 or -1. Sub-key
// paths are followed as in sys_ParseEnv, but the row's length is neither used nor changed.
int sys_WriteEnv(NDIS_HANDLE configHandle, EnvEntry* entry) {
    if (!configHandle) {
        DBG_F("sys_WriteEnv - invalid registry handle !!");
        return -1;
    }
    if (!entry || !entry->name || (entry->size && !entry->dest)) {
        DBG_F("sys_WriteEnv - invalid regKey or addr ptr !!");
        return -1;
    }

    char subName[kEnvWideChars];
    if (const char* rest = splitSubKey(entry->name, subName, sizeof subName)) {
        NDIS_HANDLE sub = nullptr;
        if (!sys_OpenConfigKey(configHandle, subName, &sub)) {
            DBG_F("sys_WriteEnv - Open of SubKey '%s' failed", subName);
            return -1;
        }
        EnvEntry inner = *entry;
        inner.name = rest;
        int r = sys_WriteEnv(sub, &inner);
        sys_CloseConfigKey(sub);
        return r;
    }

    WideBuffer keyword;
    sys_AsciiToNdisString(entry->name, &keyword.str);
    // Declared outside the switch because the parameter takes over only the descriptor: the
    // characters must still exist when NdisWriteConfiguration runs below.
    WideBuffer value;
    NDIS_CONFIGURATION_PARAMETER param{};

    switch (entry->type) {
    case ENV_TYPE_ULONG:
        // The value is read from the destination: it must hold a whole number.
        if (entry->size != sizeof(uint32_t)) {
            DBG_F("sys_WriteEnv - maxLength %ld != sizeof(ULONG)", (long)entry->size);
            return -1;
        }
        param.ParameterType = NdisParameterInteger;
        std::memcpy(&param.ParameterData.IntegerData, entry->dest, sizeof(uint32_t));
        break;

    case ENV_TYPE_STRING:
    case ENV_TYPE_MULTI_STRING: {
        // Bytes the wide text needs with its terminator(s); the text is read
        // only within the destination's size.
        const char* text = static_cast<const char*>(entry->dest);
        size_t chars = 0;
        if (text && entry->size) {
            if (entry->type == ENV_TYPE_STRING) {
                chars = strnlen(text, entry->size);
            } else {
                // Steps from text to text and stops at the empty one that ends the list. For "ab",
                // "cd" and the closing zero, chars goes 0, 3, 6, and text[6] is zero. A size of 7
                // is enough; with 6 the walk reaches the end of the buffer and the row is refused.
                while (chars < entry->size && text[chars]) {
                    size_t n = strnlen(text + chars, entry->size - chars);
                    chars += n + 1;
                }
            }
        }
        if (chars >= entry->size && entry->size) {
            // Not terminated inside its destination.
            DBG_F("sys_WriteEnv - invalid regKey or addr ptr !!");
            return -1;
        }
        // One more character for the final terminator, two bytes each: "ab" needs 6 bytes, the
        // list "ab", "cd" needs 14. The 512-byte buffer therefore takes a single text of up to 255
        // characters.
        size_t needed = (chars + 1) * 2;
        if (needed > sizeof value.chars) {
            DBG_F("sys_WriteEnv - buffer too small: need %d, have %d ", (int)needed, (int)sizeof value.chars);
            return -1;
        }
        if (entry->type == ENV_TYPE_STRING)
            sys_AsciiToNdisString(text ? text : "", &value.str);
        else
            sys_AsciiMultiToNdisString(text ? text : "", &value.str);
        param.ParameterType = NdisParameterString;
        param.ParameterData.StringData = value.str;
        break;
    }

    // Raw data has no case above, so ENV_TYPE_BINARY rows can be read but are refused here.
    default:
        DBG_E("sys_WriteEnv - unsupported regType 0x%lx !!", (unsigned long)entry->type);
        return -1;
    }

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisWriteConfiguration(&status, configHandle, &keyword.str, &param);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_L("sys_WriteEnv - write of (ULONG) '%s' failed", entry->name);
        return -1;
    }
    return 0;
}

// Builds a temporary row for a single value, so the rules of sys_WriteEnv apply, including sub-key
// paths in the name.
bool sys_WriteConfigValue(NDIS_HANDLE handle, const char* valueName, uint32_t type, void* dest,
                          uint32_t size) {
    EnvEntry e{valueName, type, 0, dest, size, 0};
    return sys_WriteEnv(handle, &e) == 0;
}

// The size is the destination's capacity in bytes on entry and the row's length on success: 4 for
// a number, characters for a text, bytes for raw data. On failure it stays as it was, so the
// needed size is not passed on here.
bool sys_ReadConfigValue(NDIS_HANDLE handle, const char* valueName, uint32_t type, void* dest,
                         uint32_t* size) {
    if (!size) return false;
    EnvEntry e{valueName, type, 0, dest, *size, 0};
    if (sys_ParseEnv(handle, &e) != 0) return false;
    *size = e.length;
    return true;
}

// Fills all six bytes whenever the address pointer is given: with the configured address if there
// is one of exactly six bytes, otherwise with one made from the system time.
void sys_ReadNetworkAddress(NDIS_HANDLE configHandle, uint8_t address[6]) {
    if (!address) return;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    void* configured = nullptr;
    uint32_t length = 0;
    // Without a handle the status keeps its failure value, which leads to the generated address.
    if (configHandle) NdisReadNetworkAddress(&status, &configured, &length, configHandle);
    if (status == NDIS_STATUS_SUCCESS && configured && length == 6) {
        std::memcpy(address, configured, 6);
    } else {
        // A locally administered address from the system time, never a group address.
        uint64_t t = 0;
        // The low 32 bits of the time fill the last four bytes, with the lowest bit cleared:
        // 0x12345679 gives 40-00-12-34-56-78 in hexadecimal.
        sys_GetSystemTime(&t);
        address[0] = 0x40;
        address[1] = 0x00;
        address[2] = uint8_t(t >> 24);
        address[3] = uint8_t(t >> 16);
        address[4] = uint8_t(t >> 8);
        address[5] = uint8_t(t) & 0xFE;
    }
    // The trace prints decimal numbers, so a leading 0x40 appears as 64.
    DBG_R("tapiInit - NetworkAddress = %d.%d.%d.%d.%d.%d", address[0], address[1], address[2], address[3],
          address[4], address[5]);
}
