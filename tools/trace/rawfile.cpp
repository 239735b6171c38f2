// Raw trace files with rotation, replay of raw files, the crash-dump scan and
// the remark lines typed while polling.
#include "tools/trace/zorvath.h"
#include "records/le_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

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

struct DumpNode {
    DumpNode* next;
    uint32_t offset;
    uint32_t length;
    uint8_t record[dbgrec::kMaxRecord];
};

DumpNode* g_dumpList = nullptr;
// The list's last node, and the link to the first node of its highest number:
// a dump holds its records mostly in rising order, so most go at the end or
// among the texts of the last number, without a walk from the head.
DumpNode* g_dumpTail = nullptr;
DumpNode** g_lastNumberLink = &g_dumpList;
int64_t g_windowLow = 0, g_windowHigh = 0;
uint32_t g_dumpWriteOffset = 0;

// Read per 4096-byte step: enough for the longest record behind a header near its end.
constexpr size_t kStep = 4096;
constexpr size_t kRead = kStep + dbgrec::kMaxRecord;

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
    int32_t seq = int32_t(rd32(record + 16));
    uint32_t len = uint32_t(dbgrec::recordLength(rd16(record + 8)));
    // A text or mask answer (kinds 1 and 2) carries the number of the record
    // before it, not one of its own: it is a copy only of the same bytes, and
    // it goes behind the records of its number. A numbered record goes before
    // the texts that carry its number, wherever the dump held them.
    auto numbered = [](const uint8_t* r) { return (rd16(r + 14) & 0x0F) >= 3; };
    const bool isNumbered = numbered(record);
    DumpNode** link = &g_dumpList;
    const int32_t tailSeq = g_dumpTail ? int32_t(rd32(g_dumpTail->record + 16)) : 0;
    if (g_dumpTail && seq > tailSeq) link = &g_dumpTail->next;
    else if (g_dumpTail && seq == tailSeq) link = g_lastNumberLink;
    while (*link) {
        const DumpNode* n = *link;
        int32_t s = int32_t(rd32(n->record + 16));
        if (s > seq) break;
        if (s == seq) {
            if (isNumbered) {
                if (numbered(n->record)) return 1;
                break;
            }
            if (n->length == len && std::memcmp(n->record, record, len) == 0) return 1;
        }
        link = &(*link)->next;
    }
    auto* node = new (std::nothrow) DumpNode;
    if (!node) {
        errPrintf("enqueDebugEntry - malloc(%ld) failed ==> errno %ld\n", long(sizeof(DumpNode)),
                  long(errno));
        return -1;
    }
    node->offset = fileOffset;
    node->length = len;
    std::memcpy(node->record, record, len);
    node->next = *link;
    *link = node;
    if (!g_dumpTail || seq > tailSeq) g_lastNumberLink = link; // a new highest number
    else if (seq < tailSeq && link == g_lastNumberLink) g_lastNumberLink = &node->next;
    if (!node->next) g_dumpTail = node;
    return 0;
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
    for (DumpNode* n = g_dumpList; n; n = n->next) {
        if (pos + n->length > sizeof batch) {
            outputBatch(batch, pos);
            pos = 0;
        }
        std::memcpy(batch + pos, n->record, n->length);
        pos += n->length;
    }
    if (pos) outputBatch(batch, pos);
}

void freeDumpList() {
    while (g_dumpList) {
        DumpNode* n = g_dumpList;
        g_dumpList = n->next;
        delete n;
    }
    g_dumpTail = nullptr;
    g_lastNumberLink = &g_dumpList;
    g_dumpWriteOffset = 0;
}

size_t dumpListSize() {
    size_t n = 0;
    for (DumpNode* d = g_dumpList; d; d = d->next)
        ++n;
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
