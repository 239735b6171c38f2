// Host side of the user-mode stand-ins (platform/win32.h, setupapi.h, scm.h):
// what a test puts on a machine (version, system directory, the file system
// root, devices, services, the programs that can be started) and what it
// reads back (process runs, INF actions). Library code never includes this.
#pragma once

#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/setupapi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// UTF-16 <-> UTF-8 for the host side and for traces.
PLATFORM_API std::string toUtf8(const std::u16string& s);
PLATFORM_API std::u16string toUtf16(const std::string& s);
// Case-insensitive comparison of ASCII letters in UTF-16 text.
PLATFORM_API bool equalNoCase(const std::u16string& a, const std::u16string& b);

// One device of the machine as the device installer and the configuration
// manager see it.
struct UmDevice {
    std::u16string instanceId;
    std::u16string className = u"Net";
    bool hasDriverKey = true;          // false: SPDRP_DRIVER / CM_DRP_DRIVER do not read
    std::u16string driverKey;          // "{class guid}\0007"
    std::vector<std::u16string> hardwareIds;
    bool statusReadable = true;
    DWORD status = 0x0180200A;         // started, driver loaded
    DWORD problem = 0;
    DWORD installFlags = 0;            // install parameters' Flags
    std::u16string driverPath;         // install parameters' DriverPath
    std::u16string selectedInf;        // the selected driver's INF; empty: none selected
};

// One service of the service control manager.
struct UmService {
    std::u16string name;
    DWORD state = SERVICE_STOPPED;
    int stopAfterPolls = 0;            // status polls until a stop completes; -1: never
    DWORD startError = 0;              // non-zero: StartService fails with it
    std::vector<std::u16string> dependents; // services that depend on this one
    std::u16string binary;             // from an INF's service install section
    DWORD startType = 3;
    bool markedForDelete = false;
    // Run time.
    int openHandles = 0;
    int pollsLeft = 0;
    uint32_t starts = 0;
    uint32_t stopControls = 0;
};

// A program that can be started: it sees its argv (argv[0] as the command
// line gives it) and gives its exit code. `hangs` keeps it running until it
// is terminated.
struct UmProgramResult {
    DWORD exitCode = 0;
    bool hangs = false;
    std::string output{};              // what it wrote on its standard output (for redirection)
};
using UmProgram = std::function<UmProgramResult(const std::vector<std::u16string>& argv)>;

struct UmProcessRun {
    std::u16string image;              // the file that was run (drive path)
    std::u16string commandLine;
    std::vector<std::u16string> argv;
    DWORD creationFlags = 0;
    DWORD startFlags = 0;              // STARTUPINFOW flags
    uint16_t showWindow = 0;
    std::u16string title{};            // STARTUPINFOW title
    std::vector<DWORD> waits{};        // time limits of the waits for it (INFINITE included)
    bool terminated = false;
};

// What INF installation did besides the registry and the services.
struct UmInfAction {
    std::u16string section;
    std::u16string directive;          // "CopyFiles", "RegisterDlls", ...
    std::u16string value;
    std::u16string sourceRoot;
};

struct PLATFORM_API UserMode : MachinePart {
    DWORD version = 0x0A280105;        // NT 5.1
    std::u16string systemDirectory = u"C:\\WINDOWS\\system32";
    std::string fileRoot;              // host directory holding one folder per drive letter ("c", ...)
    bool failGetExitCode = false;
    bool administrator = true;         // the rights of the user's programs on devices

    std::vector<UmDevice> devices;     // DEVINST = index + 1
    std::map<std::u16string, UmService> services; // by lower-case name
    std::map<std::string, UmProgram> programs;     // by host path
    std::vector<UmProcessRun> runs;
    std::vector<UmInfAction> infActions;

    // Host path of a drive path, names resolved without regard to case (the
    // last part may not exist yet); empty when the path is not a drive path
    // or climbs with "..".
    std::string hostPath(const std::u16string& path) const;
    // Creates a file (and its folders) in the machine's file system.
    bool writeFile(const std::u16string& path, const std::string& content);
    UmService& addService(const std::u16string& name, DWORD state = SERVICE_STOPPED);
    UmService* service(const std::u16string& name);
    // A program file in the file system and what it does when started.
    void addProgram(const std::u16string& path, UmProgram program);
    DEVINST addDevice(const UmDevice& device);
    // The command interpreter "<system directory>\cmd.exe": "/C <command>"
    // runs the command's program with the command's arguments; "> file" and
    // ">>file" (blank optional) write or append its standard output to a file
    // of the machine. Its exit code is the command's; 1 when the command or
    // the file cannot be had.
    void addCommandInterpreter();
    UmDevice* device(DEVINST devInst);
};

// The user mode of a machine (created on first use).
PLATFORM_API UserMode& userMode(Machine& m);

} // namespace platform
