// The few system services the trace tool was written against (overlapped
// device I/O, events and waits on up to 32 of them, the named stop event, the
// console), on POSIX.
//
// The maintenance device: its name ("\\.\Wempt_QALVERN") stands for a Unix
// stream socket served by the maintenance-driver stand-in (platform/qalvern.h
// documents the frames). The socket path is the value of the environment
// variable ZORVATH_DEVICE; when it is unset or empty, the last component of the
// device name with ".sock" appended, in $XDG_RUNTIME_DIR or else /tmp
// (e.g. /tmp/Wempt_QALVERN.sock).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

constexpr uint32_t ERROR_SUCCESS_ = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND_ = 2;
constexpr uint32_t ERROR_INVALID_PARAMETER_ = 87;
constexpr uint32_t ERROR_IO_PENDING_ = 997;
constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES_ = 1450;
constexpr uint32_t WAIT_IO_COMPLETION_ = 0xC0;
constexpr uint32_t WAIT_TIMEOUT_ = 258;
constexpr uint32_t WAIT_FAILED_ = 0xFFFFFFFF;

// A manual-reset event.
struct ToolEvent {
    bool signalled = false;
    void set() { signalled = true; }
    void reset() { signalled = false; }
};

// The overlapped record of one request.
struct Overlapped {
    uint64_t offset = 0;
    ToolEvent* event = nullptr;
    uint32_t status = 0;
    uint32_t transferred = 0;
    bool pending = false;
};

struct DeviceHandle {
    int fd = -1;
    uint32_t nextTag = 1;
    struct Outstanding {
        Overlapped* ov;
        uint8_t* out;
        uint32_t outLen;
    };
    std::map<uint32_t, Outstanding> outstanding;
    std::vector<uint8_t> in;
};

// Socket path of a device name (see above).
std::string deviceSocketPath(const std::string& deviceName);
// Opens the device; null with *error set (2 when the device does not exist).
DeviceHandle* openDevice(const std::string& deviceName, uint32_t* error);
void closeDevice(DeviceHandle* dev);
// Issues a control request: returns 0 when it completed at once (*returned set),
// ERROR_IO_PENDING_ when the answer comes later (then `ov` and `out` must stay valid),
// or an error.
uint32_t deviceIoControl(DeviceHandle* dev, uint32_t code, const void* in, uint32_t inLen, void* out,
                         uint32_t outLen, uint32_t* returned, Overlapped* ov);
// Waits until one of the events is set; returns the lowest index of a set event,
// WAIT_TIMEOUT_, or WAIT_FAILED_. Answers of `dev` arriving meanwhile set their events.
// An alertable wait ends with WAIT_IO_COMPLETION_ once `wakeWaits` was called.
uint32_t waitForEvents(DeviceHandle* dev, ToolEvent* const* events, int count, uint32_t timeoutMs,
                       bool alertable = false);
// Ends the alertable wait in progress, in any thread, and every later one at once.
// Safe in a signal handler.
void wakeWaits();
// The result of a request: 0 and the transferred bytes, or its error.
uint32_t overlappedResult(const Overlapped* ov, uint32_t* transferred);
// Forgets a request whose buffer goes away.
void deviceForget(DeviceHandle* dev, Overlapped* ov);

// The named stop event "OSTAV_MAINT_ZORVATH_STOOP": manual reset, shared by all running
// instances; it lives while any instance holds it (a file with a shared lock per holder).
struct StopEvent {
    int fd = -1;
};
StopEvent* createStopEvent(const char* name);
void setStopEvent(StopEvent* ev);
bool isStopEventSet(StopEvent* ev);
void closeStopEvent(StopEvent* ev);

void sleepMs(uint32_t ms);
uint64_t currentFileTime(); // UTC, 100 ns units since 1601

// The console of the line monitor and of key reads.
class Console {
  public:
    virtual ~Console() = default;
    // Takes the console; false when there is none.
    virtual bool take(int* bufferRows) = 0;
    virtual void write(int x, int y, const char* text, int length) = 0;
    virtual void clearScreen() = 0;
    virtual void restore() = 0;
    // A key waiting, or -1.
    virtual int readKey() = 0;
};
// The terminal (ANSI sequences); with ZORVATH_CONSOLE=screen a screen model that
// prints its final contents at restore (for checks without a terminal).
Console* systemConsole();
class ScreenConsole : public Console {
  public:
    ScreenConsole(int columns, int rows);
    bool take(int* bufferRows) override;
    void write(int x, int y, const char* text, int length) override;
    void clearScreen() override;
    void restore() override;
    int readKey() override;
    std::string row(int y) const;
    std::string dump() const;
    std::vector<int> keys;
    bool printAtRestore = false;
    int clears = 0;

  private:
    int columns_, rows_;
    std::vector<std::string> cells_;
};

// Console key reads for the poll loop (a key waiting on the terminal, or -1).
int consoleKey();
void consoleKeysOff();
// Gives the terminal back at once (key echo and line input, cursor and line wrap,
// the monitor's screen cleared) for an exit that skips the clean-up. Safe in a
// signal handler.
void consoleRestoreAtSignal();
