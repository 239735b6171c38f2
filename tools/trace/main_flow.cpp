// Command line and main flow of the trace tool: settings of a run, the option
// parser, the order of the jobs, the stop event, signals, error output and the
// exit path.
#include "tools/trace/zorvath.h"
#include "records/le_bytes.h"

#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {
TraceSettings g_settings;
FILE* g_out = nullptr;
} // namespace

TraceSettings& settings() {
    return g_settings;
}

void resetSettings() {
    g_settings = TraceSettings{};
    parserState() = ParserState{};
    decoderSettings() = DecoderSettings{};
}

FILE*& traceOut() {
    if (!g_out) g_out = stdout;
    return g_out;
}

void errPrintf(const char* format, ...) {
    if (g_settings.exitCount) return;
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "Zorvath: ");
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf + n, sizeof buf - size_t(n), format, ap);
    va_end(ap);
    std::fputs(buf, stderr);
    std::fflush(stderr);
}

void cleanupExit(int code) {
    TraceSettings& s = g_settings;
    if (s.exitCount++ == 0) {
        if (s.device) closeDevice(s.device);
        s.device = nullptr;
        if (s.rawFile >= 0) ::close(s.rawFile);
        s.rawFile = -1;
        moniRestoreConsole(code);
        consoleKeysOff();
        queFreeAll();
        if (s.stopEvent) closeStopEvent(s.stopEvent);
        s.stopEvent = nullptr;
    }
    std::fflush(stdout);
    std::_Exit(code);
}

void usage() {
    static const char* const kLines[] = {
        "usage: Zorvath  -l",
        "  or   Zorvath  -d <driver_id> -m [<debug_mask>]",
        "  or   Zorvath  -p [-o <output_file>] [-r <tag>] [-s <ms>] [-w <kb>]",
        "  or   Zorvath  -i [<debug_file>] [-proc <proc_id>]",
        "  or   Zorvath  -a [<crashdump_file>] [-o <output_file>]",
        "  or   Zorvath  -moni [-s <ms>]",
        "purpose: interpret debugs from maintenance driver",
        "options:",
        " -a    - analyse NT crashdump, extract last debug buffer contents",
        " -l    - list driver_id / version of currently registered drivers",
        " -wmp  - address the WAN miniport driver (yalmo.sys)",
        " -capi - address the (optional) CAPI driver (capi20.sys)",
        " -d    - specify driver to debug / for configuration",
        " -m    - get/set debugmask for driver <driver_id>",
        " -p    - poll debug driver continuously",
        " -o    - file for raw debug data output (gets suffix .3)",
        " -r    - interactively insert remarks preceeded by <tag>",
        " -s    - milliseconds for periodically buffer flush",
        " -w    - wraparound size limit for <output_file> in kilobyte",
        " -i    - interpret raw debug data from <debug_file> or 'stdin'",
        " -proc - select only processor <proc_id> for interpreted output",
        " -moni - monitor WAN miniport line activities in a console window",
        " -stop - to stop all running instances of zorvath",
    };
    for (const char* l : kLines)
        std::fprintf(stderr, "%s\n", l);
    std::fflush(stderr);
    cleanupExit(1);
}

void parseTimeOfDay(const char* text, uint16_t* hour, uint16_t* minute) {
    const char* p = text;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        unsigned long h = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            if (h < 1000) h = h * 10 + unsigned(*p - '0');
            ++p;
        }
        if (h <= 23) *hour = uint16_t(h);
    }
    if (*p == ':' && std::isdigit(static_cast<unsigned char>(p[1]))) {
        ++p;
        unsigned long m = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            if (m < 1000) m = m * 10 + unsigned(*p - '0');
            ++p;
        }
        if (m < 60) *minute = uint16_t(m);
    }
}

void parseTimeWindow(const char* text) {
    TraceSettings& s = g_settings;
    const char* dash = std::strchr(text, '-');
    if (dash && (dash == text || dash[1] != '\0')) {
        std::string start(text, size_t(dash - text));
        parseTimeOfDay(start.c_str(), &s.timeStartHour, &s.timeStartMinute);
        parseTimeOfDay(dash + 1, &s.timeEndHour, &s.timeEndMinute);
    } else {
        parseTimeOfDay(text, &s.timeStartHour, &s.timeStartMinute);
    }
}

namespace {

// Option words begin with '-' or '/'. Here a path begins with '/' as well: a word
// with a second '/' is a path (an argument), never an option word.
bool isOptionWord(const char* w) {
    return w && (w[0] == '-' || (w[0] == '/' && std::strchr(w + 1, '/') == nullptr));
}

// The long form: the characters after the option letter, without regard to case.
bool longForm(const char* word, const char* rest) {
    return strncasecmp(word + 2, rest, std::strlen(rest)) == 0;
}

// An unsigned 32-bit number: one beyond that range reads as the largest, as it
// does where long has 32 bits (the low bits alone would be a wrong value).
uint32_t readNumber(const char* w) {
    unsigned long long v = std::strtoull(w, nullptr, 0);
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

} // namespace

bool parseOptions(int argc, char** argv) {
    TraceSettings& s = g_settings;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (!isOptionWord(w) || w[1] == '\0') return false;
        // The next word as argument, when there is one and it is no option.
        const char* arg = (i + 1 < argc && !isOptionWord(argv[i + 1])) ? argv[i + 1] : nullptr;
        auto take = [&]() { ++i; };
        switch (std::tolower(static_cast<unsigned char>(w[1]))) {
        case 'a':
            s.crashDump = true;
            if (arg) {
                s.haveDumpFile = true;
                s.dumpFile = arg;
                take();
            }
            break;
        case 'b':
            if (arg) {
                uint32_t n = readNumber(arg);
                s.extraPending = n > 7 ? 7 : n;
                take();
            }
            break;
        case 'c':
            if (longForm(w, "api")) {
                uint16_t id = searchDriver("CAPI20:");
                if (id == 0xFFFF) id = searchDriver("VECAPI:");
                if (id != 0xFFFF) s.driverId = id;
            } else {
                s.compact = true;
            }
            break;
        case 'd':
            if (longForm(w, "ebug")) {
                s.debug = true;
            } else if (arg) {
                s.driverId = uint16_t(readNumber(arg));
                take();
            }
            break;
        case 'i':
            s.replay = true;
            if (arg) {
                s.haveReplayFile = true;
                s.replayFile = arg;
                take();
            }
            break;
        case 'l':
            s.list = true;
            break;
        case 'm':
            if (longForm(w, "oni")) {
                s.monitor = true;
                s.period = 100;
            } else {
                s.mask = true;
                if (arg) {
                    s.haveMaskValue = true;
                    s.maskValue = readNumber(arg) & 0x7FFFFFFF;
                    s.debugMask = s.maskValue;
                    take();
                }
            }
            break;
        case 'o':
            if (arg) {
                s.haveRawFileName = true;
                s.rawFileName = arg;
                take();
            }
            break;
        case 'p':
            if (longForm(w, "roc")) {
                if (arg) {
                    long p = std::strtol(arg, nullptr, 0);
                    if (p < 0 || p > 7)
                        errPrintf("processor argument out of range, ignored\n");
                    else
                        s.processor = int32_t(p);
                    take();
                }
            } else {
                s.poll = true;
            }
            break;
        case 'q':
            s.decodeFacilities = true;
            break;
        case 'r':
            if (arg) {
                s.haveRemarkTag = true;
                s.remarkTag = arg;
                take();
            }
            break;
        case 's':
            if (longForm(w, "top")) {
                s.stop = true; // acted on right after the parse, before any job
            } else if (arg) {
                uint32_t ms = readNumber(arg);
                s.period = ms < 100 ? 100 : ms;
                take();
            }
            break;
        case 't':
            if (longForm(w, "ime")) {
                if (i + 1 < argc && argv[i + 1][0] != '\0') {
                    parseTimeWindow(argv[i + 1]);
                    take();
                }
            } else if (arg) {
                uint32_t n = readNumber(arg);
                s.copyLimit = n < 256 ? 256 : n > 0x400000 ? 0x400000 : n;
                take();
            }
            break;
        case 'v':
            if (!longForm(w, "sig")) return false;
            s.sigFlags |= 1;
            break;
        case 'w':
            if (longForm(w, "mp")) {
                // The WAN miniport registers with the maintenance driver as "Telbrix".
                uint16_t id = searchDriver("Telbrix:");
                if (id != 0xFFFF) s.driverId = id;
            } else if (arg) {
                uint32_t n = readNumber(arg);
                n = n < 128 ? 128 : n > 0x100000 ? 0x100000 : n;
                s.wrapSize = n * 256;
                take();
            }
            break;
        default:
            return false;
        }
    }
    DecoderSettings& d = decoderSettings();
    d.compactBData = s.compact;
    d.decodeFacilities = s.decodeFacilities;
    d.sigFlags = s.sigFlags;
    return true;
}

volatile std::sig_atomic_t g_stopSignal = 0;
volatile std::sig_atomic_t g_deferSignals = 0;

namespace {
void onSignal(int sig) {
    if (!g_deferSignals) cleanupExit(sig);
    if (g_stopSignal) {
        // The clean-up may never come (or is under way): give the terminal back here.
        consoleRestoreAtSignal();
        std::_Exit(sig);
    }
    g_stopSignal = sig;
    wakeWaits(); // the poll loop ends the run now, not when its period is over
}
} // namespace

void askBufferSize() {
    TraceSettings& s = g_settings;
    QueElem* b = dbgIoctlSync(5, 4, "DBG_GET_BUFSIZE");
    if (!b) return; // refused: keep the default silently
    if (b->count == 4) {
        uint32_t v = le::rd32(b->buffer);
        if (v >= 0x8000 && v <= 0x400000) {
            s.bufferSize = v;
        } else if (v > 0x400000) {
            s.bufferSize = 0x8000;
        } else {
            errPrintf("ioctl(DBG_GET_BUFSIZE) ==> bad val\n");
            errPrintf("assume bufsize %ld\n", long(s.bufferSize));
        }
    } else {
        errPrintf("ioctl(DBG_GET_BUFSIZE) ==> bad val\n");
        errPrintf("assume bufsize %ld\n", long(s.bufferSize));
    }
    queRelease(b);
}

namespace {
// -stop: the running instances see the event before their next wait.
[[noreturn]] void stopInstances() {
    TraceSettings& s = g_settings;
    if (s.stopEvent) {
        setStopEvent(s.stopEvent);
        closeStopEvent(s.stopEvent);
        s.stopEvent = nullptr;
    }
    sleepMs(3000);
    std::exit(0);
}
} // namespace

int zorvathMain(int argc, char** argv) {
    TraceSettings& s = g_settings;
    // 1. The stop event shared by all instances.
    s.stopEvent = createStopEvent("OSTAV_MAINT_ZORVATH_STOOP");
    // 2. -stop wins over everything else.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-stop") == 0) stopInstances();
    // 4. Options. Another spelling of -stop (/stop, -STOP) does the same, before any job.
    if (!parseOptions(argc, argv)) usage();
    if (s.stop) stopInstances();
    // 5. Signals end the run with their number.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // 6. Replay.
    if (s.replay) {
        cleanupExit(interpretFile(s.haveReplayFile ? s.replayFile.c_str() : nullptr) ? 0 : 1);
    }
    // 7. Crash-dump scan.
    if (s.crashDump) {
        if (s.haveRawFileName && openRawFiles(0) != 0) errPrintf("printing debugs to stdout !\n");
        cleanupExit(analyseCrashDump(s.haveDumpFile ? s.dumpFile.c_str() : nullptr) ? 0 : 1);
    }
    // 8-10. The device and its buffer size.
    openMaintDevice(s.deviceName);
    askBufferSize();
    if (s.copyLimit > s.bufferSize) s.copyLimit = s.bufferSize;
    // 11. Raw files.
    if (s.haveRawFileName && openRawFiles(1) != 0) errPrintf("printing debugs to stdout !\n");
    // 12. Line monitor.
    if (s.monitor) {
        pollLoop();
        cleanupExit(0);
    }
    // 13. List, mask, poll.
    if (s.list || s.mask || s.poll) {
        if (s.list) listDrivers();
        if (s.mask) getSetMask();
        if (s.poll) {
            if (s.haveRemarkTag) startRemarks(s.remarkTag.c_str());
            pollLoop();
        }
    } else {
        // 14. One copy of the trace.
        dumpLogs();
    }
    cleanupExit(0);
}
