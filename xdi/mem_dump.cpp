// A trapped card's memory written into a file of the driver directory: the
// dump scheduler that a family's trap handling calls, the work item that
// runs the family's dump at passive level, and the dump file itself, whose
// name is built from a safe form of the adapter's name.
#include "xdi/board_resources.h"
#include "xdi/firmware.h"

#include "sys/base/dbg.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool safeNameChar(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '#' || ch == '+' || ch == '-' || ch == '_';
}

void WorkItemCallback(NDIS_WORK_ITEM* item, void* context) {
    auto* a = static_cast<IoAdapter*>(context);
    if (a->running && a->dumpWorkItemReady) {
        if (a->memDump)
            a->memDump(a);
        else
            DBG_F("WorkItemCallback: Missing MemDump");
    }
    if (sys_WorkItemDone(sys_WorkItemFrom(item))) DBG_F("WorkItemCallback: Some WorkItems were lost!");
}

} // namespace

void xdiDumpFileName(const IoAdapter* a, char* out, uint32_t size) {
    if (!size) return;
    char safe[sizeof a->Name];
    size_t n = strnlen(a->Name, sizeof a->Name - 1);
    for (size_t i = 0; i < n; ++i) safe[i] = safeNameChar(a->Name[i]) ? a->Name[i] : '_';
    safe[n] = 0;
    std::snprintf(out, size, "%s_ram.bin", safe);
}

void xdiWriteMemoryDump(IoAdapter* a, const uint8_t* ram, uint32_t length) {
    DBG_L("dump_mapped: ram addr %p", static_cast<const void*>(ram));
    char name[64];
    xdiDumpFileName(a, name, sizeof name);
    if (ram && length && CopyMemoryToFile(name, length, const_cast<uint8_t*>(ram)))
        DBG_L("[%s] Adapter memory was written into file %s", a->Name, name);
    else
        DBG_F("[%s] Writing adapter memory into file failed: file error", a->Name);
}

void pri_mem_dump(IoAdapter* a) {
    xdiWriteMemoryDump(a, static_cast<const uint8_t*>(a->mappedWindows[0].base), a->memoryLength);
}

void xdiScheduleDump(IoAdapter* a, int flag) {
    if (flag && a->dumpWorkItemReady) sys_ScheduleWorkItem(&a->dumpWorkItem);
}

void xdiCallDumpHook(IoAdapter* a) {
    if (a->dumpHook) a->dumpHook(a, 1);
}

int xdiInitDumpWorkItem(IoAdapter* a) {
    if (!a->dumpHook) return 0;
    if (sys_InitializeWorkItem(&a->dumpWorkItem, WorkItemCallback, a) != 0) return 0;
    a->dumpWorkItemReady = 1;
    return 1;
}

void xdiFreeDumpWorkItem(IoAdapter* a) {
    if (!a->dumpWorkItemReady) return;
    if (sys_WaitWorkItem(&a->dumpWorkItem)) DBG_F("%s: WorkItem missing", a->Name);
    a->dumpWorkItemReady = 0;
}
