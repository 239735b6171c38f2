// User-mode stand-in of the service control manager. Services are state
// machines a test scripts on the machine (platform/user_mode.h): how many
// status polls a stop takes, dependents, start failures; the installer's INF
// processing creates them too.
#pragma once

#include "platform/win32.h"

using SC_HANDLE = struct UmScHandle*;

constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_DELETE = 0x10000;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

constexpr DWORD SERVICE_ACTIVE = 1;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

struct ENUM_SERVICE_STATUSW {
    WCHAR* lpServiceName;
    WCHAR* lpDisplayName;
    SERVICE_STATUS ServiceStatus;
};

extern "C" {

PLATFORM_API SC_HANDLE OpenSCManagerW(const WCHAR* machineName, const WCHAR* database, DWORD access);
// A service marked for delete still opens while it runs or has open handles.
PLATFORM_API SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* name, DWORD access);
PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE handle);
PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
PLATFORM_API BOOL StartServiceW(SC_HANDLE service, DWORD argc, const WCHAR** argv);
// STOP and INTERROGATE; both fail with 1062 on a stopped service.
PLATFORM_API BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// Records first, names behind them, all in the caller's buffer; 234 with the
// size needed when they do not fit.
PLATFORM_API BOOL EnumDependentServicesW(SC_HANDLE service, DWORD state, ENUM_SERVICE_STATUSW* buffer,
                                         DWORD size, DWORD* needed, DWORD* returned);
// Marks the service for delete; it goes when it is stopped and its last
// handle is closed.
PLATFORM_API BOOL DeleteService(SC_HANDLE service);

} // extern "C"
