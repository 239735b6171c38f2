// Raw trace files with rotation, replay of raw files, the crash-dump scan and
// the remark lines typed while polling.
#include "tools/trace/zorvath.h"
#include "records/le_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string rawName(int n) {
    char buf[4096];
    snprintf(buf, sizeof buf, "%s.%d", settings().rawFileName.c_str(), n);
    return buf;
}

using le::rd16;
using le::rd32;

} // namespace

// ---- raw files ---------------------------------------------------------------------------------

int rawFileRotate(int) {
    TraceSettings& s = settings();
    if (s.rawFile >= 0) ::close(s.rawFile);
    s.rawFile = -1;
    static const int kPairs[3][2] = {{1, 0}, {2, 1}, {3, 2}};
    for (const auto& pr : kPairs) {
        std::string from = rawName(pr[0]), to = rawName(pr[1]);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
            errPrintf("MoveFileEx(%s,%s) ==> %ld\n", from.c_str(), to.c_str(), long(errno));
    }
    s.rawWriteOffset = 0;
    std::string name = rawName(3);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        errPrintf("CreateFile(%s) ==> %ld\n", name.c_str(), long(errno));
        return -1;
    }
    s.rawFile = fd;
    return 0;
}

int openRawFiles(int flags) {
    return rawFileRotate(flags);
}

void rawFileWrite(QueElem* block, uint32_t transferred) {
    for (;;) {
        block->count -= transferred;
        block->written += transferred;
        block->overlapped.offset += transferred;
        if (block->count == 0) break;
        block->event.reset();
        ssize_t n = ::pwrite(block->fileHandle, block->buffer + block->written, block->count,
                             off_t(block->overlapped.offset));
        if (n < 0) {
            if (errno == EINTR) {
                transferred = 0;
                continue;
            }
            errPrintf("WriteFile(,,%ld,,) ==> %ld\n", long(block->count), long(errno));
            cleanupExit(1);
        }
        if (n == 0) break;
        transferred = uint32_t(n);
    }
    queRelease(block);
}

bool isFileWritePending(int handle) {
    if (handle < 0) return false;
    for (int i = 0;; ++i) {
        QueElem* b = queGetByIndex(i);
        if (!b) return false;
        if (!b->onDevice && b->fileHandle == handle) return true;
    }
}

// ---- replay ------------------------------------------------------------------------------------

bool interpretFile(const char* name) {
    FILE* f = stdin;
    if (name) {
        f = std::fopen(name, "rb");
        if (!f) {
            errPrintf("fopen(%s) ==> %ld\n", name, long(errno));
            return false;
        }
    }
    QueElem* b = queAlloc(settings().bufferSize);
    if (!b) {
        errPrintf("queAlloc() returns %ld\n", 0L);
        if (name) std::fclose(f);
        return false;
    }
    uint32_t kept = 0;
    for (;;) {
        size_t n = std::fread(b->buffer + kept, 1, b->capacity - kept, f);
        if (n == 0) {
            // A read that fails is not the end of the file: say so.
            if (std::ferror(f)) {
                errPrintf("fread(%s) ==> %ld\n", name ? name : "stdin", long(errno));
                if (name) std::fclose(f);
                queRelease(b);
                return false;
            }
            break;
        }
        uint32_t count = kept + uint32_t(n);
        printRecords(name, b->buffer, &count);
        kept = count;
    }
    if (name) std::fclose(f);
    queRelease(b);
    return true;
}

// ---- crash-dump scan ---------------------------------------------------------------------------

namespace {

// One record found in the dump, in its own length.
struct DumpNode {
    uint32_t offset;
    uint32_t length;
    const uint8_t* record;
};

// The records of one sequence number in their order: the numbered record
// (kinds 3 and 4; the first one found, at most one) and then the texts
// (untyped prints, mask answers, remarks), which carry the number of the
// record before them, in the order found.
struct DumpRun {
    DumpNode numbered{}; // length 0: none found
    std::vector<DumpNode> texts;
};

// The runs by number, and the bytes of every text kept (they hold its number):
// a record is placed, and found a copy, without a walk over what came before.
std::map<int32_t, DumpRun> g_dumpRuns;
std::unordered_set<std::string_view> g_dumpTexts;
// The bytes of the records kept, one behind the other in blocks; they stay
// until the list is freed.
constexpr size_t kDumpBlock = 64 * 1024;
std::vector<std::unique_ptr<uint8_t[]>> g_dumpBlocks;
size_t g_dumpBlockUsed = kDumpBlock;
int64_t g_windowLow = 0, g_windowHigh = 0;
uint32_t g_dumpWriteOffset = 0;

// Read per 4096-byte step: enough for the longest record behind a header near its end.
constexpr size_t kStep = 4096;
constexpr size_t kRead = kStep + dbgrec::kMaxRecord;

// A copy of a record of `len` bytes (at most the longest record) that stays
// until the list is freed; throws std::bad_alloc.
const uint8_t* keepRecord(const uint8_t* record, uint32_t len) {
    static_assert(kDumpBlock >= dbgrec::kMaxRecord);
    if (kDumpBlock - g_dumpBlockUsed < len) {
        g_dumpBlocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(kDumpBlock));
        g_dumpBlockUsed = 0;
    }
    uint8_t* copy = g_dumpBlocks.back().get() + g_dumpBlockUsed;
    g_dumpBlockUsed += len;
    std::memcpy(copy, record, len);
    return copy;
}

} // namespace

void initDumpTimeWindowAt(uint64_t nowFileTime) {
    // 1996-01-01 00:00 UTC: 820454400 s after 1970.
    g_windowLow = int64_t((820454400ULL + 11644473600ULL) * 10000000ULL);
    g_windowHigh = int64_t(nowFileTime + 30ULL * 86400ULL * 10000000ULL);
}

void initDumpTimeWindow() {
    initDumpTimeWindowAt(currentFileTime());
}

long findDebugEntry(const uint8_t* block, long length) {
    for (long off = 0; off + 24 <= length; off += 4) {
        const uint8_t* p = block + off;
        int64_t t = int64_t(uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32);
        if (!(t > g_windowLow && t < g_windowHigh)) continue;
        uint16_t size = rd16(p + 8);
        if (size < 1 || dbgrec::recordLength(size) > dbgrec::kMaxRecord) continue;
        if (rd16(p + 10) != 0xFFFF) continue;
        if (rd16(p + 12) >= 100) continue;
        uint16_t type = rd16(p + 14);
        int kind = type & 0x0F, cls = type >> 8;
        if (kind < 1 || kind > 4 || cls < 1 || cls > 32) continue;
        if (!(0x0F3F3FBFu & (1u << (cls - 1)))) continue;
        return off;
    }
    return -1;
}

int enqueDebugEntry(const uint8_t* record, uint32_t fileOffset) {
    const int32_t seq = int32_t(rd32(record + 16));
    const uint32_t len = uint32_t(dbgrec::recordLength(rd16(record + 8)));
    // A text or mask answer (kinds 1 and 2) carries the number of the record
    // before it, not one of its own: it is a copy only of the same bytes, and
    // it goes behind the records of its number. A numbered record goes before
    // the texts that carry its number, wherever the dump held them.
    const bool isNumbered = (rd16(record + 14) & 0x0F) >= 3;
    const std::string_view bytes(reinterpret_cast<const char*>(record), len);
    if (!isNumbered && g_dumpTexts.count(bytes)) return 1;
    try {
        // Most records come in rising order: their run is the last one, or a new last one.
        auto at = g_dumpRuns.end();
        const int32_t last = g_dumpRuns.empty() ? seq : g_dumpRuns.rbegin()->first;
        if (g_dumpRuns.empty() || seq > last) at = g_dumpRuns.try_emplace(at, seq);
        else if (seq == last) --at;
        else at = g_dumpRuns.try_emplace(seq).first;
        DumpRun& run = at->second;
        if (isNumbered && run.numbered.length) return 1;
        const DumpNode node{fileOffset, len, keepRecord(record, len)};
        if (isNumbered) {
            run.numbered = node;
            return 0;
        }
        run.texts.push_back(node);
        try {
            g_dumpTexts.emplace(reinterpret_cast<const char*>(node.record), len);
        } catch (const std::bad_alloc&) {
            run.texts.pop_back(); // not kept unless its copies are found
            throw;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        errPrintf("enqueDebugEntry - malloc(%ld) failed ==> errno %ld\n", long(len), long(errno));
        return -1;
    }
}

void scanDumpBlock(const uint8_t* block, uint32_t fileOffset, long length, long first) {
    long off = first;
    while (off >= 0 && off < long(kStep)) {
        long len = long(dbgrec::recordLength(rd16(block + off + 8)));
        if (off + len <= length)
            enqueDebugEntry(block + off, fileOffset + uint32_t(off)); // only whole records
        long next = findDebugEntry(block + off + 4, length - off - 4);
        off = next < 0 ? -1 : off + 4 + next;
    }
}

void outputBatch(const uint8_t* batch, uint32_t length) {
    QueElem* b = queAlloc(4096);
    if (!b) {
        errPrintf("queAlloc(%ld) failed ==> errno %ld\n", 4096L, long(errno));
        cleanupExit(1);
    }
    std::memcpy(b->buffer, batch, length);
    b->count = length;
    TraceSettings& s = settings();
    if (s.rawFile < 0) {
        printRecords(nullptr, b->buffer, &b->count);
        queRelease(b);
        return;
    }
    b->fileHandle = s.rawFile;
    b->onDevice = false;
    b->completion = rawFileWrite;
    b->written = 0;
    b->overlapped = Overlapped{};
    b->overlapped.event = &b->event;
    b->overlapped.offset = g_dumpWriteOffset;
    g_dumpWriteOffset += length;
    queActivate(b);
    rawFileWrite(b, 0);
}

void replayDebugEntries() {
    uint8_t batch[4096];
    uint32_t pos = 0;
    auto add = [&](const DumpNode& n) {
        if (pos + n.length > sizeof batch) {
            outputBatch(batch, pos);
            pos = 0;
        }
        std::memcpy(batch + pos, n.record, n.length);
        pos += n.length;
    };
    for (const auto& [seq, run] : g_dumpRuns) {
        if (run.numbered.length) add(run.numbered);
        for (const DumpNode& n : run.texts)
            add(n);
    }
    if (pos) outputBatch(batch, pos);
}

void freeDumpList() {
    g_dumpTexts.clear();
    g_dumpRuns.clear();
    g_dumpBlocks.clear();
    g_dumpBlockUsed = kDumpBlock;
    g_dumpWriteOffset = 0;
}

size_t dumpListSize() {
    size_t n = 0;
    for (const auto& [seq, run] : g_dumpRuns)
        n += (run.numbered.length ? 1 : 0) + run.texts.size();
    return n;
}

bool analyseCrashDump(const char* name) {
    std::string path;
    if (name) {
        path = name;
    } else {
        const char* root = std::getenv("SystemRoot");
        if (!root || !*root) root = std::getenv("windir");
        if (!root || !*root) {
            errPrintf("crashdump filename missing\n");
            return false;
        }
        path = std::string(root) + "/memory.dmp";
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        errPrintf("fopen(%s) ==> %ld\n", path.c_str(), long(errno));
        return false;
    }
    initDumpTimeWindow();
    static uint8_t block[kRead];
    for (uint64_t offset = 0;; offset += kStep) {
        if (std::fseek(f, long(offset), SEEK_SET) != 0) {
            errPrintf("fseek(%s) ==> failed\n", path.c_str());
            std::fclose(f);
            return false;
        }
        size_t n = std::fread(block, 1, kRead, f);
        if (n == 0) {
            if (std::ferror(f)) {
                errPrintf("fread(%s) ==> %ld\n", path.c_str(), long(errno));
                std::fclose(f);
                return false;
            }
            break;
        }
        long first = findDebugEntry(block, long(n));
        if (first >= 0) scanDumpBlock(block, uint32_t(offset), long(n), first);
    }
    replayDebugEntries();
    std::fclose(f);
    return true;
}

// ---- remarks -----------------------------------------------------------------------------------

namespace {
constexpr uint32_t kRemarkBlock = 1024;
constexpr size_t kMaxTag = 512; // leaves at least half of the block for the line
} // namespace

void writeLine(DeviceHandle* device, QueElem* block, uint32_t length) {
    block->event.reset();
    block->overlapped = Overlapped{};
    block->overlapped.event = &block->event;
    uint32_t returned = 0;
    uint32_t st =
        deviceIoControl(device, 0x80010020, block->buffer, length, nullptr, 0, &returned, &block->overlapped);
    if (st == 0) return;
    if (st != ERROR_IO_PENDING_) {
        errPrintf("ioctl(WRITE_LINE) ==> %ld\n", long(st));
        return;
    }
    ToolEvent* ev = &block->event;
    uint32_t w = waitForEvents(device, &ev, 1, 500);
    if (w == WAIT_TIMEOUT_) {
        deviceForget(device, &block->overlapped);
        errPrintf("WaitForSO(,500) ==> TOUT\n");
        return;
    }
    if (w != 0) {
        deviceForget(device, &block->overlapped);
        errPrintf("WaitForSO(,500) = %ld ==> %ld\n", long(w), long(errno));
        return;
    }
    uint32_t n = 0;
    uint32_t r = overlappedResult(&block->overlapped, &n);
    if (r) errPrintf("GetOverlappedResult() ==> %ld\n", long(r));
}

void remarkLoop(FILE* in, DeviceHandle* device, QueElem* block, size_t prefixLength) {
    errPrintf("enter remarks\n");
    char* line = reinterpret_cast<char*>(block->buffer) + prefixLength;
    // The remark block is 1024 bytes, also when it was taken from a larger free block:
    // a longer line goes out in pieces, as much as the maintenance driver takes in one.
    // fgets keeps the last byte for the terminator.
    size_t blockSize = std::min<size_t>(block->capacity, kRemarkBlock);
    size_t room = blockSize > prefixLength ? blockSize - prefixLength : 0;
    bool goesOn = false; // the last piece filled the room: the rest of its line comes next
    while (room > 1 && std::fgets(line, int(room), in)) {
        const size_t got = std::strlen(line);
        // The line end of a line that filled the room exactly comes alone: nothing of the
        // line is left to send.
        const bool endOnly = goesOn && (std::strcmp(line, "\n") == 0 || std::strcmp(line, "\r\n") == 0);
        goesOn = got == room - 1 && line[got - 1] != '\n';
        if (endOnly) continue;
        line[std::strcspn(line, "\n")] = 0;
        line[std::strcspn(line, "\r")] = 0;
        writeLine(device, block, uint32_t(prefixLength + std::strlen(line) + 1));
    }
    errPrintf("end of remarks\n");
}

void startRemarks(const char* tag) {
    QueElem* b = queAlloc(kRemarkBlock);
    if (!b) {
        errPrintf("Could not allocate a request block\n");
        cleanupExit(1);
    }
    std::string t(tag);
    if (t.size() > kMaxTag) t.resize(kMaxTag);
    int n = snprintf(reinterpret_cast<char*>(b->buffer), kRemarkBlock, "*** %s *** ", t.c_str());
    // The remark thread has its own connection to the device, so that its answers
    // never mix with the poll loop's.
    uint32_t err = 0;
    DeviceHandle* dev = openDevice(settings().deviceName, &err);
    if (!dev) {
        errPrintf("CreateFile(%s) ==> %ld\n", settings().deviceName.c_str(), long(err));
        cleanupExit(1);
    }
    try {
        std::thread([dev, b, n] { remarkLoop(stdin, dev, b, size_t(n)); }).detach();
    } catch (...) {
        errPrintf("_beginthread() ==> %ld\n", long(errno));
        cleanupExit(1);
    }
    settings().remarkThreadStarted = true;
}
