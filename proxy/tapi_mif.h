// Management variables of the NDIS/PROXY layer. The frame's tree puts these
// callbacks into its rows with the field's offset in the record as the row's
// parameter: offsetof(TapiAdapter, ...) for the services, adapter and
// interrupt variables, offsetof(TapiLink, ...) for the line variables. The
// variables answer only while the adapter exists and has a miniport handle.
#pragma once

#include "sys/base/drv_man.h"

// "DisabledServicesMask" of the adapter of the enclosing "A" element; a write
// updates the service mask and listening.
void* tapiMifServicesVar(void* data, ManPathEntry* entry, int mode, ManBlock* block);
// "ProviderInfo", "WanAddress" and the adapter statistics.
void* tapiMifAdapterVar(void* data, ManPathEntry* entry, int mode, ManBlock* block);
// The interrupt counters.
void* tapiMifIsrVar(void* data, ManPathEntry* entry, int mode, ManBlock* block);
// Fields of the line of the enclosing "A" and "Line" elements ("ReserveLine" writable).
void* tapiMifLineVar(void* data, ManPathEntry* entry, int mode, ManBlock* block);

// The "TAPI Link" table of the line state table.
extern const MifVariable tapiMifLinkTable[];
