// Request blocks, the maintenance device's commands and the poll loop. All I/O
// of the tool travels in request blocks; blocks are reused by capacity and
// freed only at exit.
#include "tools/trace/zorvath.h"
#include "records/le_bytes.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Carries out the tool's requests with blocks that move between an active and a free list. A
// request takes a block, prepares it and sends a command; it then completes at once or waits on
// the active list until pollLoop sees its event and runs its completion. A finished copy first
// posts the next one, then has its records printed or turns its own block into a raw file write.
// One-time commands wait for their answer in dbgIoctlSync and pass it to outputRequest. The device
// has to be open before a command is sent.
QueElem* g_active = nullptr; // new entries at the head
QueElem* g_free = nullptr;   // released blocks at the tail
int g_openCount = 0;
int g_completionDepth = 0; // completions running (re-arms inside them must not nest)

// One control code serves all the commands here; the first word of the command buffer tells them
// apart.
constexpr uint32_t kIoctlCommand = 0x80011C0A;

// The maintenance device's command (a DbgCommand), little-endian.
void putCommand(uint8_t* cmd, uint32_t c, uint32_t a1, uint32_t a2) {
    // Written field by field, so the byte order does not depend on the host.
    const dbgrec::DbgCommand command{c, a1, a2, 0};
    le::wr32(cmd, command.command);
    le::wr32(cmd + 4, command.arg1);
    le::wr32(cmd + 8, command.arg2);
    le::wr32(cmd + 12, command.arg3);
}

using le::rd16;

} // namespace

// ---- blocks -----------------------------------------------------------------------------------

QueElem* queAlloc(uint32_t size) {
    // Takes the first free block that is large enough, so capacity can exceed the size asked for.
    // Only the link and the two counters are cleared: event, overlapped state and completion are
    // still those of the last use until the caller sets them.
    QueElem* prev = nullptr;
    for (QueElem* b = g_free; b; prev = b, b = b->next) {
        if (b->capacity >= size) {
            (prev ? prev->next : g_free) = b->next;
            b->next = nullptr;
            b->count = 0;
            b->written = 0;
            return b;
        }
    }
    auto* b = new (std::nothrow) QueElem;
    if (!b) return nullptr;
    // A size of 0, as the flush request uses, leaves the buffer null and is not a failure.
    b->buffer = size ? new (std::nothrow) uint8_t[size] : nullptr;
    if (size && !b->buffer) {
        delete b;
        return nullptr;
    }
    b->capacity = size;
    return b;
}

// The block must be on neither list, since its link is overwritten. Adding at the head keeps the
// newest request first, and pollLoop relies on that order.
void queActivate(QueElem* block) {
    block->next = g_active;
    g_active = block;
}

// Does nothing when the block is not on the active list, so queRelease can also take blocks that
// were never activated.
void queUnlink(QueElem* block) {
    for (QueElem** p = &g_active; *p; p = &(*p)->next)
        if (*p == block) {
            *p = block->next;
            block->next = nullptr;
            return;
        }
}

// Ends the caller's use of the block. A second release of the same block would link it to itself
// or cut the free list, as its link is cleared before the walk to the tail.
void queRelease(QueElem* block) {
    queUnlink(block);
    // A request still outstanding on the device must not land in a reused buffer.
    if (block->overlapped.pending) deviceForget(settings().device, &block->overlapped);
    block->overlapped.pending = false;
    block->next = nullptr;
    QueElem** p = &g_free;
    while (*p)
        p = &(*p)->next;
    *p = block;
}

// Events come in list order, so index i here is the block that queGetByIndex(i) returns while the
// list stays unchanged.
int queGetEvents(ToolEvent** events, int max) {
    int n = 0;
    for (QueElem* b = g_active; b && n < max; b = b->next)
        events[n++] = &b->event;
    return n;
}

// Returns null past the end, which isFileWritePending uses to end its walk.
QueElem* queGetByIndex(int n) {
    if (n < 0) return nullptr;
    QueElem* b = g_active;
    while (b && n--)
        b = b->next;
    return b;
}

void queFreeAll() {
    for (QueElem** list : {&g_free, &g_active}) {
        while (*list) {
            QueElem* b = *list;
            *list = b->next;
            // The device must let go of a pending request before its buffer is deleted.
            if (b->overlapped.pending) deviceForget(settings().device, &b->overlapped);
            delete[] b->buffer;
            delete b;
        }
    }
}

size_t queActiveCount() {
    size_t n = 0;
    for (QueElem* b = g_active; b; b = b->next)
        ++n;
    return n;
}

size_t queFreeCount() {
    size_t n = 0;
    for (QueElem* b = g_free; b; b = b->next)
        ++n;
    return n;
}

// ---- device -----------------------------------------------------------------------------------

void openMaintDevice(const std::string& name) {
    // Only the first call opens the device; searchDriver can therefore open it ahead of the main
    // work without a second handle.
    if (g_openCount++) return;
    uint32_t err = 0;
    DeviceHandle* dev = openDevice(name, &err);
    if (!dev) {
        errPrintf("CreateFile(%s) ==> %ld\n", name.c_str(), long(err));
        cleanupExit(1);
    }
    settings().device = dev;
}

void closeMaintDevice() {
    if (settings().device) closeDevice(settings().device);
    settings().device = nullptr;
    // One close ends the connection however many opens were counted, and the next open starts
    // afresh.
    g_openCount = 0;
}

namespace {

// Has to run before a block is posted again, because queAlloc leaves the old event and overlapped
// state in place. The event is linked in so that a wait can see the request finish.
void prepare(QueElem* b) {
    b->event.reset();
    b->overlapped = Overlapped{};
    b->overlapped.event = &b->event;
}

} // namespace

// Returns a block that the caller must release, with count set to the bytes received. Null means
// that the device refused the parameters, at once or in its late answer; other failures end the
// program. The block does not enter the active list, so pollLoop does not see it.
QueElem* dbgIoctlSync(uint32_t command, uint32_t outSize, const char* name, uint32_t arg1, uint32_t arg2) {
    QueElem* b = queAlloc(outSize);
    if (!b) {
        errPrintf("queAlloc() returns %ld\n", 0L);
        cleanupExit(1);
    }
    prepare(b);
    // No file belongs to this block, and onDevice keeps isFileWritePending from counting it as a
    // file write.
    b->fileHandle = -1;
    b->onDevice = true;
    uint8_t cmd[sizeof(dbgrec::DbgCommand)];
    putCommand(cmd, command, arg1, arg2);
    uint32_t returned = 0;
    uint32_t st = deviceIoControl(settings().device, kIoctlCommand, cmd, sizeof cmd, b->buffer, b->capacity,
                                  &returned, &b->overlapped);
    if (st == 0) {
        b->count = returned;
        return b;
    }
    if (st == ERROR_INVALID_PARAMETER_) {
        queRelease(b);
        return nullptr;
    }
    if (st != ERROR_IO_PENDING_) {
        errPrintf("ioctl(%s) ==> %ld\n", name, long(st));
        cleanupExit(1);
    }
    ToolEvent* ev = &b->event;
    uint32_t w = waitForEvents(settings().device, &ev, 1, 500);
    if (w == WAIT_TIMEOUT_) {
        errPrintf("WaitForSO(,500) ==> TOUT\n");
        cleanupExit(1);
    }
    if (w != 0) {
        errPrintf("WaitForSO(,500) = %ld ==> %ld\n", long(w), long(errno));
        cleanupExit(1);
    }
    uint32_t bytes = 0;
    uint32_t r = overlappedResult(&b->overlapped, &bytes);
    // The refusal may arrive only with the result of a pending request; it gets the same null as
    // an immediate one.
    if (r == ERROR_INVALID_PARAMETER_) {
        queRelease(b);
        return nullptr;
    }
    if (r) {
        errPrintf("GetOverlappedResult() ==> %ld\n", long(r));
        cleanupExit(1);
    }
    b->count = bytes;
    return b;
}

namespace {

// Takes over the block: it is released on failure, left on the active list while pending, or
// handed to its completion. The result is -1 on failure, otherwise the bytes received at once, or
// 0.
int postRequest(QueElem* b, uint32_t command, uint32_t arg1, uint32_t arg2, const char* name, bool isCopy) {
    uint8_t cmd[sizeof(dbgrec::DbgCommand)];
    putCommand(cmd, command, arg1, arg2);
    uint32_t returned = 0;
    uint32_t st = deviceIoControl(settings().device, kIoctlCommand, cmd, sizeof cmd, b->buffer, b->capacity,
                                  &returned, &b->overlapped);
    if (st == 0) {
        if (returned == 0 && isCopy) {
            errPrintf("ioctl(%s) ==> 0 bytes\n", name);
            queRelease(b);
            return -1;
        }
        if (g_completionDepth) {
            // Completed at once inside a completion: the poll loop runs it, so that
            // re-arms never nest.
            b->overlapped.transferred = returned;
            b->overlapped.pending = false;
            // With the event already set, the next wait in pollLoop finds this block like one the
            // device has finished.
            b->event.set();
            queActivate(b);
            return int(returned);
        }
        // Raised around the call, so that a copy posted by this completion and done at once goes
        // to the active list instead of running here.
        ++g_completionDepth;
        b->completion(b, returned);
        --g_completionDepth;
        return int(returned);
    }
    if (st == ERROR_NO_SYSTEM_RESOURCES_) {
        errPrintf("ioctl(%s) ==> ERROR_NO_SYSTEM_RESOURCES\n", name);
        ++g_completionDepth;
        b->completion(b, 0);
        --g_completionDepth;
        return 0;
    }
    if (st == ERROR_IO_PENDING_) {
        // From here the block belongs to the poll loop, which finds it through its event.
        queActivate(b);
        return 0;
    }
    errPrintf("ioctl(%s) ==> %ld\n", name, long(st));
    queRelease(b);
    return -1;
}

} // namespace

int reqCopyLogs(QueCompletion completion, uint32_t size) {
    QueElem* b = queAlloc(size);
    if (!b) {
        errPrintf("queAlloc() returns %ld\n", 0L);
        return -1;
    }
    prepare(b);
    b->fileHandle = -1;
    b->onDevice = true;
    b->completion = completion;
    TraceSettings& s = settings();
    return postRequest(b, 0, s.copyLimit, s.period, "DBG_COPY_LOGS", true);
}

int reqFlushLogs(QueCompletion completion) {
    QueElem* b = queAlloc(0);
    if (!b) {
        errPrintf("queAlloc() returns %ld\n", 0L);
        return -1;
    }
    prepare(b);
    b->fileHandle = -1;
    b->onDevice = true;
    b->completion = completion;
    // A flush brings no data back, so isCopy is false and an answer of 0 bytes is not an error.
    return postRequest(b, 1, 0, 0, "DBG_FLUSH_LOGS", false);
}

// The count goes in as bytes present; parseTraceBuffer returns in it the bytes of an unfinished
// record.
void printRecords(const char* replayName, uint8_t* buffer, uint32_t* count) {
    if (settings().monitor)
        moniParseBuffer(replayName, buffer, count);
    else
        parseTraceBuffer(buffer, count);
}

namespace {

// Turns a block into a write of its records at the raw write offset and starts it.
void startRawWrite(QueElem* b) {
    TraceSettings& s = settings();
    b->fileHandle = s.rawFile;
    b->onDevice = false;
    b->completion = rawFileWrite;
    b->written = 0;
    b->event.reset();
    b->overlapped = Overlapped{};
    b->overlapped.event = &b->event;
    b->overlapped.offset = s.rawWriteOffset;
    // Reserves the whole range before the write starts: 300 bytes at offset 1000 put the next
    // block at 1300.
    s.rawWriteOffset += b->count;
    queActivate(b);
    // Starting with 0 bytes transferred, rawFileWrite writes from the start of the buffer and
    // releases the block when it is done, so the block must not be used after this call.
    rawFileWrite(b, 0);
}

} // namespace

void onCopyLogsDone(QueElem* block, uint32_t bytes) {
    ++g_completionDepth;
    reqCopyLogs(onCopyLogsDone, settings().bufferSize); // keep one pending while this one is handled
    --g_completionDepth;
    // The block is not on the free list yet, so the copy posted above received another one and
    // these records are still intact.
    block->count = bytes;
    TraceSettings& s = settings();
    if (s.rawFile < 0) {
        printRecords(nullptr, block->buffer, &block->count);
        queRelease(block);
        return;
    }
    // startRawWrite adds the block to the active list again; left in place, it would be linked in
    // twice.
    queUnlink(block);
    // 0xFFFFFFFF, the wrap size without -w, means never: the offset goes on past it.
    if (s.wrapSize != 0xFFFFFFFF && s.rawWriteOffset >= s.wrapSize && !isFileWritePending(s.rawFile)) {
        // Rotation closes the file and sets the offset to 0, so it waits for pending writes and
        // comes before this block takes its offset. Blocks are not split: with a wrap size of 1000
        // and 900 bytes written, a block of 300 still goes into the old file, and the next one
        // rotates.
        if (rawFileRotate(1) != 0) {
            errPrintf("Terminate debugging\n");
            cleanupExit(1);
        }
    }
    startRawWrite(block);
}

void onFlushDone(QueElem* block, uint32_t) {
    queRelease(block);
}

void outputRequest(QueElem* block) {
    TraceSettings& s = settings();
    if (s.rawFile < 0) {
        printRecords(nullptr, block->buffer, &block->count);
        queRelease(block);
        return;
    }
    startRawWrite(block);
    // Wait until the write has finished (plain file writes here finish at once).
    while (isFileWritePending(s.rawFile)) {
        ToolEvent* ev = &block->event;
        uint32_t w = waitForEvents(nullptr, &ev, 1, 500);
        if (w == WAIT_TIMEOUT_) {
            errPrintf("WaitForSO(,500) ==> TOUT\n");
            cleanupExit(1);
        }
        if (w != 0) {
            errPrintf("WaitForSO(,500) = %ld ==> %ld\n", long(w), long(errno));
            cleanupExit(1);
        }
        uint32_t n = 0;
        uint32_t r = overlappedResult(&block->overlapped, &n);
        if (r) {
            errPrintf("GetOverlappedResult() ==> %ld\n", long(r));
            cleanupExit(1);
        }
        // Counts the finished part, writes what remains and releases the block at the end.
        rawFileWrite(block, n);
    }
}

void listDrivers() {
    QueElem* b = dbgIoctlSync(2, 4096, "DBG_LIST_DRVS");
    if (!b || b->count < 24) {
        errPrintf("no drivers registered !\n");
        cleanupExit(1);
    }
    outputRequest(b);
}

void getSetMask() {
    TraceSettings& s = settings();
    // 0xFFFF means that no driver was chosen, so there is no mask to read or set.
    if (s.driverId == 0xFFFF) return;
    QueElem* b = s.haveMaskValue ? dbgIoctlSync(4, 4096, "DBG_SET_MASK", s.driverId, s.maskValue)
                                 : dbgIoctlSync(3, 4096, "DBG_GET_MASK", s.driverId, 0xFFFFFFFF);
    if (!b) {
        errPrintf("driver <%d> not registered\n", s.driverId);
        cleanupExit(1);
    }
    // Setting a mask ends the program here; only a mask that was read goes on to be printed.
    if (s.haveMaskValue) cleanupExit(0);
    if (b->count < 24) {
        errPrintf("driver <%d> I/O error, get %ld bytes\n", s.driverId, long(b->count));
        cleanupExit(1);
    }
    outputRequest(b);
}

void dumpLogs() {
    // Takes a single copy of at most one block; no further request follows.
    QueElem* b = dbgIoctlSync(0, settings().bufferSize, "DBG_COPY_LOGS");
    if (!b || b->count < 24) {
        errPrintf("debug buffer empty !\n");
        cleanupExit(1);
    }
    outputRequest(b);
}

uint16_t searchDriver(const char* prefix) {
    openMaintDevice(settings().deviceName);
    QueElem* b = dbgIoctlSync(2, 4096, "DBG_SEARCH_DRVS");
    if (!b || b->count < 24) {
        errPrintf("no drivers registered !\n");
        cleanupExit(1);
    }
    // Stays 0xFFFF when nothing matches, the same value that the driver filter takes as no choice.
    uint16_t id = 0xFFFF;
    size_t plen = std::strlen(prefix);
    uint32_t pos = 0;
    while (b->count - pos >= dbgrec::kHeaderSize) {
        const uint8_t* p = b->buffer + pos;
        uint16_t size = rd16(p + 8);
        // A malformed record ends the search, since its length cannot lead to the next one.
        if (rd16(p + 10) != dbgrec::kNewFormMarker || size > dbgrec::kMaxData) break;
        uint32_t len = uint32_t(dbgrec::recordLength(size));
        if (len > b->count - pos) break;
        // Only text records are compared. The size test keeps the comparison inside the record's
        // data; the first match wins.
        if ((rd16(p + 14) & 0x0F) == 1 && size >= plen &&
            std::strncmp(reinterpret_cast<const char*>(p + dbgrec::kHeaderSize), prefix, plen) == 0) {
            id = rd16(p + 12);
            break;
        }
        pos += len;
    }
    queRelease(b);
    return id;
}

void pollPrime() {
    TraceSettings& s = settings();
    // One request more than extraPending is kept active: a value of 2 gives three.
    while (queActiveCount() <= s.extraPending)
        if (reqCopyLogs(onCopyLogsDone, s.bufferSize) == -1) cleanupExit(1);
}

void pollLoop() {
    TraceSettings& s = settings();
    // While this is set, the loop checks g_stopSignal itself, before and after each wait.
    g_deferSignals = 1;
    pollPrime();
    for (;;) {
        if (g_stopSignal) cleanupExit(g_stopSignal);
        ToolEvent* events[32];
        int n = queGetEvents(events, 32);
        // With no request active, no event could end the wait.
        if (n == 0) break;
        if (s.stopEvent && isStopEventSet(s.stopEvent)) cleanupExit(0);
        uint32_t w = waitForEvents(s.device, events, n, s.period, true); // a signal ends it
        if (g_stopSignal) cleanupExit(g_stopSignal);
        if (w == WAIT_TIMEOUT_) {
            // A quiet period: the device is asked to hand over what it holds, and the keys are
            // read only now.
            reqFlushLogs(onFlushDone);
            int key = -1;
            if (s.monitor)
                key = systemConsole()->readKey();
            else if (!s.haveRemarkTag)
                key = consoleKey();
            if (key == 27 || key == 3) break;
            continue;
        }
        // Of the requests done, the one posted first (the list holds the
        // newest first): the device answers copies in their order, so copies
        // done at once hand their records over in the order they were stored.
        if (w < uint32_t(n))
            for (int i = n - 1; i > int(w); --i)
                if (events[i]->signalled) {
                    w = uint32_t(i);
                    break;
                }
        // The list has not changed since queGetEvents, so the index still fits. A failed wait
        // gives an index without a block and ends in the error below.
        QueElem* b = queGetByIndex(int(w));
        if (!b) {
            errPrintf("WaitForMO(%ld,,,%ld) = %ld ==> %ld\n", long(n), long(s.period), long(w), long(errno));
            cleanupExit(1);
        }
        uint32_t bytes = 0;
        uint32_t r = overlappedResult(&b->overlapped, &bytes);
        if (r) {
            errPrintf("GetOverlappedResult() ==> %ld\n", long(r));
            cleanupExit(1);
        }
        // Must come before the completion, which may release the block or start a file write with
        // it.
        b->event.reset();
        ++g_completionDepth;
        b->completion(b, bytes);
        --g_completionDepth;
    }
    g_deferSignals = 0;
    // Catches a signal that arrived after the loop's last check.
    if (g_stopSignal) cleanupExit(g_stopSignal);
}
