// The trace tool's core: settings of a run, the record parser, token
// expansion, raw files, crash-dump scan, remarks, request blocks and the poll
// loop, and the line monitor.
#pragma once

#include "tools/trace/decoders.h"
#include "tools/trace/win_standin.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

// ---- settings of one run ----------------------------------------------------------------

struct TraceSettings {
    bool isNT = true;
    std::string deviceName = "\\\\.\\Wempt_QALVERN";
    DeviceHandle* device = nullptr;
    int rawFile = -1;
    bool remarkThreadStarted = false;
    StopEvent* stopEvent = nullptr;
    uint32_t wrapSize = 0xFFFFFFFF;
    uint16_t driverId = 0xFFFF;
    uint32_t debugMask = 0xFFFFFFFF;
    uint32_t period = 2000;
    uint32_t copyLimit = 0x8000;
    uint32_t bufferSize = 0x400000;
    int32_t processor = -1;
    uint16_t timeStartHour = 0, timeStartMinute = 0;
    uint16_t timeEndHour = 23, timeEndMinute = 59;
    uint32_t extraPending = 0;
    bool compact = false;
    bool decodeFacilities = false;
    uint32_t sigFlags = 0;
    bool monitor = false;
    bool debug = false;
    bool haveRawFileName = false;
    std::string rawFileName;
    uint64_t rawWriteOffset = 0; // a raw file without -w grows past 4 GiB: its offset must not wrap
    int exitCount = 0;

    // Jobs chosen by the command line.
    bool stop = false;
    bool replay = false;
    bool haveReplayFile = false;
    std::string replayFile;
    bool crashDump = false;
    bool haveDumpFile = false;
    std::string dumpFile;
    bool list = false;
    bool mask = false;
    bool haveMaskValue = false;
    uint32_t maskValue = 0;
    bool poll = false;
    bool haveRemarkTag = false;
    std::string remarkTag;
};

TraceSettings& settings();
void resetSettings(); // fresh defaults (tests)
FILE*& traceOut();    // decoded output, the standard output stream by default

// Part of the main flow. `cleanupExit` ends the process.
int zorvathMain(int argc, char** argv);
void errPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void cleanupExit(int code);
// While the poll loop runs, SIGINT/SIGTERM only note their number here, wake the
// loop's wait, and the loop ends the run between two completions (a handler that
// flushed and freed while the loop was printing could write a buffer twice or free
// what the loop was using); a second signal gives the terminal back and ends the
// process at once.
extern volatile std::sig_atomic_t g_stopSignal;
extern volatile std::sig_atomic_t g_deferSignals;
[[noreturn]] void usage();
void parseTimeOfDay(const char* text, uint16_t* hour, uint16_t* minute);
void parseTimeWindow(const char* text);
// Parses the options into settings(); returns false for a malformed word (the caller
// prints the usage text). -wmp and -capi look the driver up at once.
bool parseOptions(int argc, char** argv);
// DBG_GET_BUFSIZE: the buffer size of the device into the settings.
void askBufferSize();

// ---- records and their parser ------------------------------------------------------------

struct ParserState {
    uint32_t lastSequence = 0;
    int32_t lastSecond = 0;
};
ParserState& parserState();
void parseTraceBuffer(uint8_t* buffer, uint32_t* count);
// Level letter of a class index 0..31.
char levelLetter(int classIndex);
// Local time of a FILETIME.
struct LocalTime {
    int hour, minute, second, ms;
};
LocalTime fileTimeToLocal(uint64_t fileTime);
// The one-bit display mask of a class-5 record (adapter-log event code).
uint32_t xlogFilterBit(unsigned code);

// ---- symbolic names and tokens -------------------------------------------------------------

void expandTokens(FILE* out, const DebugEntry* entry);
// Expands the tokens of `text` (both passes) into `out` (cut at outSize - 1).
void expandTokenText(const char* text, char* out, size_t outSize);
void expandOidNames(FILE* out, const char* text);
void expandOidNamesTo(const char* text, char* out, size_t outSize);
const char* lineCallStateName(uint32_t v);
const char* lineCallFeatureName(uint32_t v);
const char* lineCallInfoStateName(uint32_t v);
const char* lineCallPrivilegeName(uint32_t v);
const char* lineDevStateName(uint32_t v);
const char* lineAddressStateName(uint32_t v);
const char* lineAddrFeatureName(uint32_t v);
const char* lineBearerModeName(uint32_t v);
const char* lineDisconnectModeName(uint32_t v);
const char* lineMediaModeName(uint32_t v);
const char* isdnEventName(uint32_t v);
const char* isdnCauseName(uint32_t v);
const char* oidToken(uint32_t v);
const char* oidName(uint32_t v);
// The NDIS OID table (value, name), for checks.
struct OidNameEntry {
    uint32_t value;
    const char* name;
};
const OidNameEntry* oidNameTable(size_t* count);

// ---- request blocks, device commands, polling ---------------------------------------------

struct QueElem;
using QueCompletion = void (*)(QueElem* block, uint32_t transferred);
struct QueElem {
    QueElem* next = nullptr;
    int fileHandle = -1; // raw file of a write request, -1 for the device
    bool onDevice = false;
    ToolEvent event;
    Overlapped overlapped;
    QueCompletion completion = nullptr;
    uint32_t written = 0;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint8_t* buffer = nullptr;
};

QueElem* queAlloc(uint32_t size);
void queActivate(QueElem* block);
void queUnlink(QueElem* block);
void queRelease(QueElem* block);
int queGetEvents(ToolEvent** events, int max);
QueElem* queGetByIndex(int n);
void queFreeAll();
size_t queActiveCount();
size_t queFreeCount();

void openMaintDevice(const std::string& name);
void closeMaintDevice(); // tests: the next open connects again
QueElem* dbgIoctlSync(uint32_t command, uint32_t outSize, const char* name, uint32_t arg1 = 0,
                      uint32_t arg2 = 0);
int reqCopyLogs(QueCompletion completion, uint32_t size);
int reqFlushLogs(QueCompletion completion);
void onCopyLogsDone(QueElem* block, uint32_t bytes);
void onFlushDone(QueElem* block, uint32_t bytes);
void listDrivers();
void getSetMask();
void dumpLogs();
uint16_t searchDriver(const char* prefix);
void outputRequest(QueElem* block);
void pollLoop();
// Posts copies until -b n + 1 are pending (the first step of the poll loop).
void pollPrime();
// Hands records to the monitor or the parser.
void printRecords(const char* replayName, uint8_t* buffer, uint32_t* count);

// ---- raw files, replay, crash dump, remarks -----------------------------------------------

int rawFileRotate(int flags);
int openRawFiles(int flags);
void rawFileWrite(QueElem* block, uint32_t transferred);
bool isFileWritePending(int handle);
// Both give false after they reported an error (the run then ends with code 1).
bool interpretFile(const char* name);
bool analyseCrashDump(const char* name);
void initDumpTimeWindow();
void initDumpTimeWindowAt(uint64_t nowFileTime);
long findDebugEntry(const uint8_t* block, long length);
void scanDumpBlock(const uint8_t* block, uint32_t fileOffset, long length, long first);
int enqueDebugEntry(const uint8_t* record, uint32_t fileOffset);
void replayDebugEntries();
void outputBatch(const uint8_t* batch, uint32_t length);
void freeDumpList();
size_t dumpListSize();
void startRemarks(const char* tag);
void writeLine(DeviceHandle* device, QueElem* block, uint32_t length);
// The body of the remark thread, reading lines from `in`.
void remarkLoop(FILE* in, DeviceHandle* device, QueElem* block, size_t prefixLength);

// ---- line monitor -------------------------------------------------------------------------

void moniParseBuffer(const char* fileName, uint8_t* buffer, uint32_t* count);
void moniRestoreConsole(int exitCode);
void moniParseText(int classIndex, const char* text);
void moniReset(Console* console); // tests: fresh monitor state on the given console
