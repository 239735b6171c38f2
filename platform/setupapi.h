// User-mode stand-in of the device installer (device information sets, install
// parameters, selected drivers, INF files) and of the configuration manager
// (device nodes). Devices, their properties and status are what a test put on
// the machine (platform/user_mode.h).
#pragma once

#include "platform/win32.h"

using HDEVINFO = void*;
using HINF = void*;
using DEVINST = uint32_t;
using CONFIGRET = uint32_t;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Device-installer errors (the last error of a failing call).
constexpr DWORD ERROR_GENERAL_SYNTAX = 0xE0000003;
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102;
constexpr DWORD ERROR_NO_ASSOCIATED_CLASS = 0xE0000201;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;

// Installation codes.
constexpr DWORD DIF_INSTALLDEVICE = 2;
constexpr DWORD DIF_REMOVE = 5;
constexpr DWORD DIF_PROPERTYCHANGE = 18;

constexpr DWORD DI_NEEDREBOOT = 0x100;
constexpr DWORD SPDRP_HARDWAREID = 1;
constexpr DWORD SPDRP_DRIVER = 9;
constexpr DWORD INF_STYLE_WIN4 = 2;
constexpr DWORD SPSVCINST_TAGTOFRONT = 1;
constexpr DWORD SP_COPY_SOURCEPATH_ABSOLUTE = 0x400;
constexpr DWORD SPINST_ALL = 0x1FF;
constexpr DWORD SPINST_REGISTRY = 0x4;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    uintptr_t Reserved;
};

struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    DWORD Reserved;
    WCHAR DriverPath[260];
};

struct SP_DRVINFO_DATA_V2_W {
    DWORD cbSize;
    DWORD DriverType;
    uintptr_t Reserved;
    WCHAR Description[256];
    WCHAR MfgName[256];
    WCHAR ProviderName[256];
};

// Variable length: the hardware ids follow.
struct SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize;
    DWORD Reserved;
    WCHAR SectionName[256];
    WCHAR InfFileName[260];
    WCHAR DrvDescription[256];
    WCHAR HardwareID[1];
};

// The context of a class installer's call: non-zero PostProcessing in the
// call after the default action.
struct COINSTALLER_CONTEXT_DATA {
    BOOL PostProcessing;
    DWORD InstallResult;
    void* PrivateData;
};

using PSP_FILE_CALLBACK_W = uint32_t (*)(void* context, uint32_t notification, uintptr_t param1, uintptr_t param2);

extern "C" {

// ---- device information ---------------------------------------------------------------
PLATFORM_API BOOL SetupDiClassGuidsFromNameW(const WCHAR* className, GUID* list, DWORD size, DWORD* required);
// Every device of the class (flags 0: present or not); UM_INVALID_HANDLE_VALUE on failure.
PLATFORM_API HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, void* parent,
                                           DWORD flags);
PLATFORM_API BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
PLATFORM_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
PLATFORM_API BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* data, WCHAR* id, DWORD size,
                                              DWORD* required);
PLATFORM_API BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property,
                                                    DWORD* type, uint8_t* buffer, DWORD size, DWORD* required);
PLATFORM_API BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS_W* p);
PLATFORM_API BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* data,
                                                 const SP_DEVINSTALL_PARAMS_W* p);
PLATFORM_API BOOL SetupDiGetSelectedDriverW(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_V2_W* driver);
PLATFORM_API BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_V2_W* driver,
                                              SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required);

// ---- INF files ------------------------------------------------------------------------------
// A WIN4 INF needs a [Version] section with a Signature line.
PLATFORM_API HINF SetupOpenInfFileW(const WCHAR* path, const WCHAR* infClass, DWORD style, uint32_t* errorLine);
PLATFORM_API void SetupCloseInfFile(HINF inf);
// The fields of the line `key` of `section`, unquoted and joined by commas.
PLATFORM_API BOOL SetupGetLineTextW(void* context, HINF inf, const WCHAR* section, const WCHAR* key,
                                    WCHAR* buffer, DWORD size, DWORD* required);
// AddService lines of the section create (or update) services.
PLATFORM_API BOOL SetupInstallServicesFromInfSectionW(HINF inf, const WCHAR* section, DWORD flags);
// AddReg lines of the section write their values under `relativeKey`; file
// copies, registrations and other directives are recorded, not performed.
PLATFORM_API BOOL SetupInstallFromInfSectionW(void* owner, HINF inf, const WCHAR* section, DWORD flags,
                                              HKEY relativeKey, const WCHAR* sourceRoot, DWORD copyFlags,
                                              PSP_FILE_CALLBACK_W callback, void* context, HDEVINFO set,
                                              SP_DEVINFO_DATA* data);
PLATFORM_API void* SetupInitDefaultQueueCallback(void* owner);
PLATFORM_API void SetupTermDefaultQueueCallback(void* context);
PLATFORM_API uint32_t SetupDefaultQueueCallbackW(void* context, uint32_t notification, uintptr_t param1,
                                                 uintptr_t param2);

// ---- configuration manager -------------------------------------------------------------------
constexpr CONFIGRET CR_SUCCESS = 0;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;

constexpr DWORD CM_DRP_HARDWAREID = 0x02;
constexpr DWORD CM_DRP_DRIVER = 0x0A;
constexpr DWORD DN_WILL_BE_REMOVED = 0x40000;

PLATFORM_API CONFIGRET CM_Locate_DevNodeW(DEVINST* devInst, const WCHAR* instanceId, DWORD flags);
PLATFORM_API CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST devInst, DWORD property, DWORD* type,
                                                         void* buffer, DWORD* length, DWORD flags);
PLATFORM_API CONFIGRET CM_Get_DevNode_Status(DWORD* status, DWORD* problem, DEVINST devInst, DWORD flags);

} // extern "C"
