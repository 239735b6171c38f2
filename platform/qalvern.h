// Stand-in for the maintenance driver: the device "\Device\Wempt_QALVERN" whose
// extension holds the registration entry, per-driver debug masks, the record
// store in the trace record format, the driver list, event-log entries and the
// user-mode device commands (also served over a local socket).
#pragma once

#include "platform/debug_entry.h"
#include "platform/kernel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Machine;

class PLATFORM_API Qalvern {
public:
    struct Record {
        uint64_t time;
        uint16_t driverId;
        uint16_t msgType;
        uint32_t sequence;
        std::vector<uint8_t> data;
        uint8_t classNo() const { return uint8_t(msgType >> 8); }
        uint8_t kind() const { return uint8_t(msgType & 0x0F); }
        std::string text() const; // data as text up to the first NUL
    };
    struct Driver {
        uint16_t id;
        std::string name;
        std::string version;
        void* handle;   // the driver's DbgHandle
    };

    Qalvern(Machine& machine, size_t bufferSize);
    ~Qalvern();

    // Creates the named device in the machine's I/O namespace.
    bool install();
    void uninstall();

    std::vector<Record> records() const;            // what the store holds now, oldest first
    std::vector<Driver> drivers() const;
    size_t bufferSize() const;
    void clear();

    // Device commands of the user-mode interface (control codes 0x80011C0A and
    // 0x80010020): status 0 or the Win32 error (87 invalid parameter); output
    // bytes in *returned. A copy with no records yet answers pending (997) when
    // `mayPend`, and the caller retries.
    uint32_t control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned,
                     bool mayPend = false);

    // Serves the device commands over a local (Unix) socket at `path` from a
    // background thread, so that the trace tool attaches as its own process.
    bool serve(const std::string& path);
    void stopServing();

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// Machine::installQalvern creates the stand-in through these two functions
// (defined with the stand-in), so that the machine code does not depend on its
// inner record.
PLATFORM_API Qalvern* qalvernCreate(Machine& machine, size_t bufferSize);
PLATFORM_API void qalvernDestroy(Qalvern* q);

// The registration entry kept in the device extension: called with the marker
// "\0\xFF\0" and a DbgHandle pointer to register, or as a plain printf.
extern "C" PLATFORM_API void qalvernRegistrationEntry(const char* format, ...);

} // namespace platform
