// User-mode stand-in: the calls the setup libraries make of the Windows user
// mode (last error, version, system directory, time of day, files, registry,
// processes). Text is UTF-16 (`char16_t`), sizes are counted as the callers
// count them. Every call acts on the machine the caller has entered; the host
// side (what a test sets up and inspects) is platform/user_mode.h.
#pragma once

#include "platform/kernel.h"

#include <cstdint>
#include <cstdio>

using WCHAR = char16_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using LONG = int32_t;
using HANDLE = void*;
using HKEY = struct UmRegKey*;

#define UM_INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~uintptr_t(0)))

// Win32 error codes used here.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_SUCCESS_REBOOT_REQUIRED = 3010;

extern "C" {

PLATFORM_API DWORD GetLastError();
PLATFORM_API void SetLastError(DWORD error);

// The version word: low byte the major version, second byte the minor, bit 31
// set on a platform that is not NT.
PLATFORM_API DWORD GetVersion();
// Copies the system directory ("C:\WINDOWS\system32" unless a test sets
// another); gives its length, or the size needed (with terminator) when the
// buffer is too small.
PLATFORM_API uint32_t GetSystemDirectoryW(WCHAR* buffer, uint32_t size);
// Time of day of the virtual clock as "HH:MM:SS" (9 characters with the
// terminator).
PLATFORM_API WCHAR* _wstrtime(WCHAR* buffer);
// Text: UTF-16 to UTF-8 (code page 65001, the only one here) and the
// runtime's comparison without regard to case (ASCII letters).
constexpr uint32_t CP_UTF8 = 65001;
PLATFORM_API int WideCharToMultiByte(uint32_t codePage, DWORD flags, const WCHAR* text, int length, char* out,
                                     int size, const char* defaultChar, BOOL* usedDefault);
PLATFORM_API int _wcsicmp(const WCHAR* a, const WCHAR* b);
// Sleeps on the virtual clock.
PLATFORM_API void Sleep(DWORD milliseconds);

// ---- files ----------------------------------------------------------------------
// Paths are drive paths ("C:\dir\name"); the machine's file system maps each
// drive to a host directory and compares names without regard to case. A path
// that is not a drive path or that climbs with ".." opens nothing.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD OPEN_EXISTING = 3;

PLATFORM_API HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD share, void* security, DWORD disposition,
                                DWORD flags, HANDLE templ);
PLATFORM_API BOOL CloseHandle(HANDLE handle);
// Devices: "\\.\Wempt_QALVERN" is the machine's maintenance device (its
// command and write-line controls, answered at once); any other "\\.\name"
// is a device of the machine's I/O namespace (a miniport's statistics device),
// reached with the rights of the machine's user (UserMode::administrator).
PLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inLength, void* out,
                                  DWORD outLength, DWORD* returned, void* overlapped);
// Opens a file as the C runtime does: modes "r", "rt", "a", "at", "w", "wt".
PLATFORM_API FILE* _wfopen(const WCHAR* path, const WCHAR* mode);

// ---- registry ---------------------------------------------------------------------
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(uintptr_t(0x80000002)))

// REG_SZ and REG_DWORD come with the kernel's header.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

// Results are Win32 error codes: 2 for a missing key or value, 234 when the
// value does not fit (the size needed is returned in *size), 5 for a write
// through a key opened without KEY_SET_VALUE.
PLATFORM_API LONG RegOpenKeyExW(HKEY parent, const WCHAR* subKey, DWORD options, DWORD access, HKEY* out);
PLATFORM_API LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* reserved, DWORD* type, uint8_t* data,
                                   DWORD* size);
PLATFORM_API LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD reserved, DWORD type, const uint8_t* data,
                                 DWORD size);
PLATFORM_API LONG RegCloseKey(HKEY key);

// ---- processes -------------------------------------------------------------------------
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD CREATE_NEW_CONSOLE = 0x10;
constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
constexpr uint16_t SW_HIDE = 0;
constexpr uint16_t SW_SHOWNORMAL = 1;

struct STARTUPINFOW {
    DWORD cb;
    DWORD flags;
    uint16_t showWindow;
    const WCHAR* title = nullptr; // the new console's window title; null: the program's name
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Starts a program of the machine's file system. With an application name
// that file is run; otherwise the program is found from the command line by
// the platform's rules: a quoted first word is the path, an unquoted one is
// tried prefix by prefix at each blank ("C:\Program Files\x.exe" first looks
// for "C:\Program.exe"), ".exe" added to a prefix without an extension. The
// arguments reach the program split as the C runtime splits them.
PLATFORM_API BOOL CreateProcessW(const WCHAR* application, WCHAR* commandLine, void* processAttributes,
                                 void* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                                 void* environment, const WCHAR* currentDirectory, STARTUPINFOW* startup,
                                 PROCESS_INFORMATION* info);
PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
PLATFORM_API BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
PLATFORM_API BOOL TerminateProcess(HANDLE process, uint32_t exitCode);

} // extern "C"
