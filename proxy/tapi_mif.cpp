// Management variables of the NDIS/PROXY layer: the value callbacks through
// which the management tree reads (and for two variables writes) fields of
// the adapter and line records, and the rows of the TAPI link table.
//
// The tree names the adapter by its "A" element and the line by its "Line"
// element; the callbacks find both among the entries of the enclosing levels
// (entry[1] is the parent's). A row's parameter is the offset of its field in
// the record.
#include "proxy/tapi.h"
#include "proxy/tapi_mif.h"
#include "sys/base/dbg.h"

#include <cstring>

namespace {

// The array index of the nearest enclosing element of the named array row, or -1.
int64_t enclosingIndex(ManPathEntry* e, const char* name) {
    for (int i = 1; i < kManMaxLevels; ++i) {
        const MifVariable* r = e[i].row;
        if (!r || !r->name) return -1;
        if (std::strcmp(r->name, name) == 0) return int64_t(e[i].parameter);
        // The level of the root tables holds no name of ours: stop there.
        if (std::strcmp(r->name, "Info") == 0 || std::strcmp(r->name, "Config") == 0 ||
            std::strcmp(r->name, "Statistics") == 0 || std::strcmp(r->name, "State") == 0)
            return -1;
    }
    return -1;
}

// The adapter named by the walk, while it exists and has a miniport handle.
TapiAdapter* adapterOf(ManPathEntry* e) {
    int64_t a = enclosingIndex(e, "A");
    if (a < 0 || a >= int64_t(kTapiMaxAdapters)) return nullptr;
    TapiAdapter* ad = tapiAdapters[a];
    return ad && ad->miniportHandle ? ad : nullptr;
}

TapiLink* linkOf(ManPathEntry* e) {
    TapiAdapter* a = adapterOf(e);
    int64_t l = enclosingIndex(e, "Line");
    if (!a || l < 0 || l >= int64_t(a->numLines)) return nullptr;
    return tapiGetLine(a->lineIdBase | uint32_t(l), nullptr);
}

bool addressType(uint8_t type) {
    return type == MIF_TEXT || type == MIF_BYTES || type == 0x86;
}

// Reads or writes the field at the row's parameter in the record.
void* access(void* record, size_t recordSize, void* data, ManPathEntry* e, int mode, ManBlock* block) {
    const MifVariable* row = e->row;
    if (!record || !row) return nullptr;
    uint64_t offset = e->parameter;
    if (offset >= recordSize || row->size > recordSize - offset) return nullptr;
    if (mode == MIF_READ) {
        if (addressType(row->type)) return static_cast<uint8_t*>(record) + offset;
        return man_ReadValue(block, record, uint32_t(offset), row);
    }
    if (mode == MIF_WRITE && (row->attributes & MIF_WRITABLE) && data) {
        man_WriteValue(block, data, record, uint32_t(offset), row);
        return static_cast<uint8_t*>(record) + offset;
    }
    return nullptr;
}

} // namespace

void* tapiMifServicesVar(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    TapiAdapter* a = adapterOf(e);
    if (!a) return nullptr;
    void* r = access(a, sizeof *a, data, e, mode, block);
    if (r && mode == MIF_WRITE && e->row && e->row->name &&
        std::strcmp(e->row->name, "DisabledServicesMask") == 0) {
        tapiUpdateServices(a);
        tapiUpdateListen(a);
    }
    return r;
}

void* tapiMifAdapterVar(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    TapiAdapter* a = adapterOf(e);
    return a ? access(a, sizeof *a, data, e, mode, block) : nullptr;
}

void* tapiMifIsrVar(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    TapiAdapter* a = adapterOf(e);
    return a ? access(a, sizeof *a, data, e, mode, block) : nullptr;
}

void* tapiMifLineVar(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    TapiLink* l = linkOf(e);
    return l ? access(l, sizeof *l, data, e, mode, block) : nullptr;
}

#define LINK_ROW(name, type, size, field, attr)                                                              \
    MifVariable {                                                                                            \
        name, type, attr, MIF_CALLBACK, size, 0, {.callback = tapiMifLineVar},                               \
            {.value = offsetof(TapiLink, field)}, 0, 0, nullptr                                              \
    }

const MifVariable tapiMifLinkTable[] = {
    LINK_ROW("LineAddress", MIF_TEXT, 16, LineAddress, 0),
    LINK_ROW("lineNo", MIF_UINT, 2, lineNo, 0),
    LINK_ROW("numOpens", MIF_UINT, 2, numOpens, 0),
    LINK_ROW("cardNo", MIF_UINT, 2, cardNo, 0),
    LINK_ROW("instance", MIF_HEX, 2, instance, 0),
    LINK_ROW("LinkSpeedTx", MIF_HEX, 4, LinkSpeedTx, 0),
    LINK_ROW("LinkSpeedRx", MIF_HEX, 4, LinkSpeedRx, 0),
    LINK_ROW("SendWindow", MIF_UINT, 2, SendWindow, 0),
    LINK_ROW("NumTxQueued", MIF_UINT, 2, NumTxQueued, 0),
    LINK_ROW("pktCount", MIF_UINT, 4, pktCount, 0),
    LINK_ROW("ReserveLine", MIF_UINT, 4, ReserveLine, MIF_WRITABLE),
    MifVariable{kMifSeparatorName, MIF_SEPARATOR, 0, MIF_LAST, 0, 0, {.value = nullptr}, {.value = 0}, 0, 0, nullptr},
};
