// Kernel work items: a routine run once per queueing at passive level, on
// the machine's clock, with the device object the item was allocated for.
#pragma once

#include "platform/kernel.h"

extern "C" {

struct IO_WORKITEM;
using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT* dev, void* context);
constexpr int CriticalWorkQueue = 0;
constexpr int DelayedWorkQueue = 1;
PLATFORM_API IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* dev);
PLATFORM_API void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, int queueType, void* context);
// Frees the item; a queueing that has not run yet is dropped.
PLATFORM_API void IoFreeWorkItem(IO_WORKITEM* item);

} // extern "C"
