// A small driver image for the platform's own tests: it connects the trace
// client, traces one record per class, logs an event, arms timers and
// schedules a work item, as a real driver's entry would.
#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Driver-wide state: each machine's copy of the image has its own.
SysTimer g_oneShot;
SysTimer g_periodic;
SysWorkItem g_work;
MemDescriptor g_block;
uint32_t g_oneShotRuns;
uint32_t g_periodicRuns;
uint32_t g_workRuns;
char g_name[16];

void oneShot(void*, SysTimer*, void*, void*) {
    ++g_oneShotRuns;
    DBG_L("%s - one-shot timer fired", g_name);
}

void periodic(void*, SysTimer*, void*, void*) { ++g_periodicRuns; }

void workRoutine(NDIS_WORK_ITEM* item, void*) {
    ++g_workRuns;
    DBG_V("%s - work item run %u", g_name, g_workRuns);
    sys_WorkItemDone(sys_WorkItemFrom(item));
}

void unload(DRIVER_OBJECT*) {
    sys_CancelTimer(&g_periodic);
    sys_CancelTimer(&g_oneShot);
    sys_WaitWorkItem(&g_work);
    if (g_block.address) sys_FreeMemory(&g_block);
    dbgDeregister();
}

} // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* drv, const char* registryPath) {
    std::strncpy(g_name, registryPath && *registryPath ? registryPath : "TestDrv", sizeof g_name - 1);
    drv->driverUnload = unload;
    dbgConnect(g_name, "1.0 (2026-12-16/21:00)");
    dbgSetMask(0xFFFFFFFF);

    // One record per text class, then the binary ones.
    DBG_L("%s - line class", g_name);
    DBG_F("%s - error class %d", g_name, 1);
    DBG_E("%s - warning class", g_name);
    DBG_V("%s - verbose class", g_name);
    DBG_R("%s - config class", g_name);
    DBG_M("%s - memory class", g_name);
    DBG_3("%s - state class", g_name);
    static const uint8_t block[6] = {1, 2, 3, 4, 5, 6};
    DBG_B(block, sizeof block);
    DBG_XLOGBLOCK(block, 4);
    dbgEvent(0x400703E8, g_name, "1.0", nullptr);

    g_block.size = 128;
    g_block.owner = "TestDrv";
    sys_AllocateMemory(&g_block);

    g_oneShot.callback = oneShot;
    sys_InitializeTimer(&g_oneShot);
    sys_SetTimer(&g_oneShot, 50);
    g_periodic.callback = periodic;
    sys_InitializePeriodicTimer(&g_periodic);
    sys_SetPeriodicTimer(&g_periodic, 20);

    sys_InitializeWorkItem(&g_work, workRoutine, nullptr);
    sys_ScheduleWorkItem(&g_work);
    sys_ScheduleWorkItem(&g_work);
    return STATUS_SUCCESS;
}

DRIVER_EXPORT void TestCounters(uint32_t* oneShotRuns, uint32_t* periodicRuns, uint32_t* workRuns) {
    *oneShotRuns = g_oneShotRuns;
    *periodicRuns = g_periodicRuns;
    *workRuns = g_workRuns;
}

// Allocates a block that unload does not free, for the leak report.
DRIVER_EXPORT void TestLeak() {
    static MemDescriptor leaked;
    leaked.size = 40;
    leaked.owner = "leak";
    sys_AllocateMemory(&leaked);
}
