// Kestrin, the adapters' device class installer: what its parts share.
// installer.cpp holds the exports, the setup trace and the handling of each
// installation code; services.cpp the service control, INF processing, the
// device table and the configuration-manager calls.
#pragma once

#include "platform/scm.h"
#include "platform/setupapi.h"

#include <cstdint>
#include <string>

#define KESTRIN_EXPORT extern "C" __attribute__((visibility("default")))

// Product key under HKEY_LOCAL_MACHINE: setup trace file, product folder and
// the configuration manager's path.
inline constexpr const WCHAR* kProductKey = u"SOFTWARE\\ISDN\\{2FB94364-75A3-4FB7-B195-4C27A8DD401A}";
inline constexpr const WCHAR* kClassRoot = u"System\\CurrentControlSet\\Control\\Class";
// The value of "PrivItemUid" that marks a network device's class key as ours.
inline constexpr const WCHAR* kProductGuid = u"{05E936E4-3890-43FC-9C44-77406618D21C}";

// Command arguments and command lines, in characters with the terminator.
constexpr size_t kArgumentChars = 128;
constexpr size_t kCommandLineChars = 256;
constexpr size_t kCoManChars = 128;

// ---- setup trace ------------------------------------------------------------------------
void traceFileOpen();
void traceFileClose();
// One line: the time, a blank and the text (printf format; texts as UTF-8).
void SoTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// UTF-8 of wide text, for trace lines.
std::string u8(const std::u16string& text);
// A Win32 or device-installer error in its HRESULT form.
DWORD hresultOf(DWORD error);

// ---- registry helpers -------------------------------------------------------------------
// Opens HKLM\<keyPath> for reading, then its sub-key with `access`.
LONG regOpenSubKey(const std::u16string& keyPath, const std::u16string& subKey, DWORD access, HKEY* out);
// Registry error, or 1012 when the value is not REG_SZ; the text ends within the buffer.
DWORD regReadString(HKEY key, const WCHAR* name, WCHAR* buffer, DWORD capacity);
// Registry error, or 1012 when the value is not REG_DWORD.
DWORD regReadDword(HKEY key, const WCHAR* name, DWORD* out);
DWORD regWriteDword(HKEY key, const WCHAR* name, DWORD value);

// Length of text within its buffer.
size_t boundedLength(const WCHAR* text, size_t capacity);

// ---- services, INF and configuration manager ---------------------------------------------------
int SoServiceStart(const std::u16string& name);
int OpenServiceStop(const std::u16string& name, SC_HANDLE manager, SC_HANDLE service);
int SoServiceRemove(const std::u16string& name);
int SoServiceRemoveIfUnused(const std::u16string& name);

// One product device found on the machine.
struct SoDevTblEntry {
    WCHAR instanceId[388];
    WCHAR driverKey[64];
    uint32_t kind;     // 1 found by PrivItemUid, 2 by the hardware id "YALMOMINIPORT"
    uint32_t devNode;
};
constexpr size_t kDevTblEntries = 32;
struct SoDevTbl {
    SoDevTblEntry entries[kDevTblEntries];
};
using SoDevTblCallback = void (*)(SoDevTbl* table, const WCHAR* instanceId);

int SoDevTblBuild(SoDevTblCallback callback, SoDevTbl* table);
void SoDevTblBuildCb(SoDevTbl* table, const WCHAR* instanceId);
int SoDevTblCheckDevice(DEVINST devNode);

int SoDeviceInfFileOpen(HDEVINFO set, SP_DEVINFO_DATA* data, HINF* inf);
int SoServicesInstall(const std::u16string& section, HDEVINFO set, SP_DEVINFO_DATA* data);
int SoDeviceServicesInstall(const std::u16string& section, HDEVINFO set, SP_DEVINFO_DATA* data);
bool installInf(const std::u16string& section, const std::u16string& driverKey, const std::u16string& source);
bool getCoManPath(std::u16string* path);
// The configuration manager's exit code; 255 when it cannot be found or
// started or its command does not fit; -2 when the exit code cannot be read.
int32_t SoWizardCall(const std::u16string& argument);
