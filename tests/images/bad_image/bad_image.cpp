// A driver image that breaks the import rule on purpose: it reaches the host
// side of the platform (the machine, the host registry, a host-only framework
// hook) and a run-time routine no kernel exports. The import check must
// refuse it and name each of these; its one kernel call passes.
#include "platform/machine.h"
#include "platform/ndis_miniport.h"

#include <cstdio>

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT*, const char* registryPath) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    platform::Machine* m = platform::currentMachine();
    if (m && m->registry().openKey(registryPath, false)) platform_ShutdownAdapter(nullptr);
    if (FILE* f = std::fopen(registryPath, "r")) std::fclose(f);
    return STATUS_SUCCESS;
}
