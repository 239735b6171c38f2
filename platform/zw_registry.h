// Kernel registry calls over the machine's registry, with the counted string
// conversions they take their names through. Keys are opened by full kernel
// path ("\Registry\Machine\..."), case-insensitively; names travel as UTF-16.
// Every call here is passive level only, as in the kernel.
#pragma once

#include "platform/kernel.h"

#include <cstddef>
#include <cstdint>

using HANDLE = void*;

struct UNICODE_STRING {
    uint16_t Length;        // bytes, without a terminator
    uint16_t MaximumLength; // bytes of Buffer
    char16_t* Buffer;
};

struct ANSI_STRING {
    uint16_t Length;
    uint16_t MaximumLength;
    char* Buffer;
};

constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005;
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = 0x8000001A;
constexpr NTSTATUS STATUS_INVALID_HANDLE = 0xC0000008;
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024;

constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// REG_SZ and REG_DWORD come with the kernel's header.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_MULTI_SZ = 7;

constexpr uint32_t KeyBasicInformation = 0;
constexpr uint32_t KeyValuePartialInformation = 2;

struct KEY_BASIC_INFORMATION {
    int64_t LastWriteTime;
    uint32_t TitleIndex;
    uint32_t NameLength; // bytes
    char16_t Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

struct KEY_VALUE_PARTIAL_INFORMATION {
    uint32_t TitleIndex;
    uint32_t Type;
    uint32_t DataLength;
    uint8_t Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

// The device map's key.
constexpr const char* kDeviceMapPath = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP";

extern "C" {

// Conversions into a caller buffer (allocate must be 0). An ANSI text that
// does not fit gives STATUS_BUFFER_OVERFLOW; a character outside ASCII that
// has no ANSI form gives STATUS_UNSUCCESSFUL (no code page here: ASCII only).
PLATFORM_API NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* dst, const ANSI_STRING* src, int allocate);
PLATFORM_API NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dst, const UNICODE_STRING* src, int allocate);

PLATFORM_API NTSTATUS ZwOpenKey(HANDLE* key, uint32_t access, const UNICODE_STRING* path);
PLATFORM_API NTSTATUS ZwCreateKey(HANDLE* key, uint32_t access, const UNICODE_STRING* path, uint32_t* disposition);
PLATFORM_API NTSTATUS ZwEnumerateKey(HANDLE key, uint32_t index, uint32_t infoClass, void* info, uint32_t length,
                                     uint32_t* resultLength);
PLATFORM_API NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* name, uint32_t infoClass, void* info,
                                      uint32_t length, uint32_t* resultLength);
PLATFORM_API NTSTATUS ZwSetValueKey(HANDLE key, const UNICODE_STRING* name, uint32_t titleIndex, uint32_t type,
                                    const void* data, uint32_t size);
PLATFORM_API NTSTATUS ZwDeleteValueKey(HANDLE key, const UNICODE_STRING* name);
PLATFORM_API NTSTATUS ZwClose(HANDLE key);

} // extern "C"

namespace platform {
class Machine;
// Registry handles a machine's drivers hold open now (a test checks none is left).
PLATFORM_API size_t openRegistryHandles(const Machine& m);
} // namespace platform
