// The family operations between a board's plug-and-play resources and its
// load: which resource is which window, the interrupt check, the windows'
// mapping, the interrupt tests, the serial-number readers, the memory dump
// and the debug-buffer area.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

// ---- resources -------------------------------------------------------------------------
// The n-th (from 1) descriptor of a kind (CmResourceTypePort, ...Interrupt or
// ...Memory) in a resource list, or null with "WDM config: <kind> # n not
// provided" ("WDM config: No system resources provided !" for an empty list).
const CmPartialResource* xdiGetResource(const CmResourceList* list, uint32_t kind, uint32_t n);
// Interrupt 1 of `raw` into the adapter; with `check` its level must be above
// 1 and not 255 ("PCI config: No valid BIOS IRQ (%d) configuration"). 1 when taken.
int xdiTakeInterrupt(IoAdapter* a, const CmResourceList* raw, bool check);
int pri_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int bri_assign_pci_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int bri_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
// The families behind a PLX 9054-type bridge (the multi-controller ones run
// on controller 0 and hand the board's values to the other controllers).
int QPriAssignPciResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int QBriAssignPciResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int QBri2AssignPciResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int QBri2AssignPciExpressResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int analog_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int pri3_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
// Card-type correction of the PRI rev.3 boards by the subtype the board
// reports: the card type the board runs as (logs an illegal pair or type).
uint32_t pri3CorrectCardType(uint32_t cardType, uint8_t subtype);

// ---- windows ---------------------------------------------------------------------------
int map_pri_memory(IoAdapter* a, const char* deviceKey);
int map_bri_pci(IoAdapter* a, const char* deviceKey);
int map_bri_ports(IoAdapter* a, const char* deviceKey);
int map_qPri_memory(IoAdapter* a, const char* deviceKey);
int map_analog_memory(IoAdapter* a, const char* deviceKey);
int map_qBri_memory(IoAdapter* a, const char* deviceKey);
int map_qBri_e_memory(IoAdapter* a, const char* deviceKey);
int map_pri3_memory(IoAdapter* a, const char* deviceKey);
// Maps one window through the mapping service and keeps it for unmapping;
// null when it cannot be mapped.
uint8_t* xdiMapWindow(IoAdapter* a, uint64_t physical, uint32_t length);
// Logs the failed window ("%s: Mapping %s to memory failed"), unmaps
// everything of the adapter and answers 0.
int xdiMapFailed(IoAdapter* a, const char* window);
// Unmaps every window of the adapter and forgets the pointers.
void FreeIoMemory(IoAdapter* a);

// ---- interrupt tests -------------------------------------------------------------------
// The ready-interrupt request of the exchange, then up to 100 waits of 10 ms
// for the card's interrupt; 1 when it came.
int xdiWaitReadyInterrupt(IoAdapter* a);
int pri_test_interrupt(IoAdapter* a);
int bri_test_interrupt(IoAdapter* a);
int analog_start_interrupts(IoAdapter* a);
int qBri_start_interrupts(IoAdapter* a);
int qPri_start_interrupts(IoAdapter* a);
int pri3_test_interrupt(IoAdapter* a);

// ---- serial numbers --------------------------------------------------------------------
// The PRI flash information block (last 64 bytes of the 32 KB flash window).
constexpr uint32_t kPriFlashSize = 0x8000;
constexpr uint32_t kPriFlashBlock = 0x7FC0;
constexpr uint32_t kPriCfgSize = 4096;
constexpr uint32_t kPriCsSize = 8192;
constexpr uint32_t kPriCfgInterrupt = 0xC18;
uint32_t priReadFlash(IoAdapter* a);
uint32_t priGetSerial(IoAdapter* a, const CmResourceList* translated);
uint32_t briGetSerial(IoAdapter* a, const CmResourceList* translated);
uint32_t plx9050_fix_bars(IoAdapter* a, const CmResourceList* translated, uintptr_t registers);
uint32_t read_vpd_serial(IoAdapter* a);
// The 24-bit serial of the 9050 registers at `base` (ports).
uint32_t plx9050SerialAt(uintptr_t base);

// ---- memory dump and debug buffer ------------------------------------------------------
// The dump file's name: the adapter's name with every character other than
// letters, digits, '#', '+', '-' and '_' replaced by '_', then "_ram.bin".
void xdiDumpFileName(const IoAdapter* a, char* out, uint32_t size);
// Writes `length` bytes of card memory at `ram` into the dump file.
void xdiWriteMemoryDump(IoAdapter* a, const uint8_t* ram, uint32_t length);
void pri_mem_dump(IoAdapter* a);
void analog_mem_dump(IoAdapter* a);
void qBri_mem_dump(IoAdapter* a);
// The debug-buffer area of a controller: its own interface area in the
// board's RAM, no longer than the mapped RAM behind it.
void xdiSlotDebugArea(IoAdapter* a, bool halfMemory, uint8_t* block);
void debug_buffer_area(IoAdapter* a, uint8_t* block);
void qBri_debug_buffer_area(IoAdapter* a, uint8_t* block);
// The dump scheduler: what `dumpHook` is when "DumpMemoryToFile" is set.
void xdiScheduleDump(IoAdapter* a, int flag);
// A family that found its card trapped asks for a memory dump.
void xdiCallDumpHook(IoAdapter* a);
// Sets the dump work item up (AddDevice); 1 when ready.
int xdiInitDumpWorkItem(IoAdapter* a);
// Waits for a pending dump and takes the work item down (hardware stop).
void xdiFreeDumpWorkItem(IoAdapter* a);
