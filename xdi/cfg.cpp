// The configuration library's side of an active controller's settings: the
// value tables read row by row over the registry's values (a value the
// library does not have leaves the registry's in place).
#include "xdi/cfg.h"

#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/wmp/cfg_readers.h"
#include "sys/wmp/slots.h"

#include <cstring>
#include <vector>

namespace {

// Lays configuration library values over settings that the caller has already filled in. The
// per-topic getters build a local table of EnvEntry rows whose destinations point into the
// caller's structure, and readTable hands the rows one by one to SoCfglibGetVal. That function
// finds the adapter's identity, puts the line digit into the name, reads by type and stores only
// after a successful read. The caller must therefore load the registry values first.
// VeGetCfglibAdapter works without a table and passes back one whole block.
const char* typeName(uint32_t type) {
    switch (type) {
    case ENV_TYPE_STRING: return "STRING";
    case ENV_TYPE_MULTI_STRING: return "MULTI_STRING";
    default: return "Binary";
    }
}

// The result of each row is dropped, so true means that the table was walked, not that the library
// had a value.
template <size_t N> bool readTable(uint32_t a, uint32_t line, EnvEntry (&rows)[N]) {
    for (EnvEntry& r : rows) SoCfglibGetVal(a, line, &r);
    return true;
}

} // namespace

// False means nothing was stored. For a number row->size selects the width written; for other
// types it is the capacity of row->dest. row->length changes only on success.
bool SoCfglibGetVal(uint32_t a, uint32_t line, EnvEntry* row) {
    uint32_t number = 0, nameLength = 0;
    char* instanceName = nullptr;
    void* instance = nullptr;
    wmpGetInstance(a, &number, &instanceName, &nameLength, &instance);
    if (!row || !row->name) {
        DBG_F("SoCfglibGetVal - invalid var !!");
        return false;
    }
    // The name is copied because its first character may be replaced below; a name longer than 63
    // characters is cut.
    char name[64];
    std::strncpy(name, row->name, sizeof name - 1);
    name[sizeof name - 1] = 0;
    if (line > 0 && line < 10 && name[0] && name[1] == '\\') name[0] = char('0' + line);
    int libType;
    switch (row->type) {
    case ENV_TYPE_ULONG: libType = CFGLIB_TYPE_NUMBER; break;
    case ENV_TYPE_STRING: libType = CFGLIB_TYPE_TEXT; break;
    case ENV_TYPE_MULTI_STRING:
    case ENV_TYPE_BINARY: libType = CFGLIB_TYPE_BYTES; break;
    default:
        DBG_F("SoCfglibGetVal - unsupported regType 0x%lx !!", long(row->type));
        return false;
    }
    // Both kinds of read go through here: an adapter with an instance handle is addressed by it,
    // any other by its number and, if it has one, its name.
    auto read = [&](void* dest, uint32_t* length) {
        return instance ? sys_CfglibReadInstanceCfgVar(instance, name, uint32_t(libType), dest, length)
                        : sys_CfglibReadCfgVar(CFGLIB_OWNER_ADAPTER, number, nameLength ? instanceName : nullptr, name,
                                               uint32_t(libType), dest, length);
    };
    if (row->type == ENV_TYPE_ULONG) {
        if (!row->size) {
            DBG_F("SoCfglibGetVal - %s not initialized", name);
            return false;
        }
        // The number is read into a full 32-bit local even for a one-byte field, so the library
        // call cannot write over the field's neighbours.
        uint32_t value = 0, length = sizeof value;
        int rc = read(&value, &length);
        if (rc == -2) {
            DBG_F("SoCfglibGetVal - read of (ULONG) '%s' buffer to small (%d,%d)", name, int(length), 4);
            return false;
        }
        if (rc != 0) {
            DBG_0("SoCfglibGetVal - read of (ULONG) '%s' failed", name);
            return false;
        }
        // A value too wide for the field is logged and its low bits are kept: 0x102 in a one-byte
        // field becomes 0x02.
        if (row->size == 1) {
            if (value > 0xFF) DBG_F("SoCfglibGetVal - buffer to small (%d)-> value (0x%x) truncated", 1, value);
            *static_cast<uint8_t*>(row->dest) = uint8_t(value);
        } else if (row->size == 2) {
            if (value > 0xFFFF) DBG_F("SoCfglibGetVal - buffer to small (%d)-> value (0x%x) truncated", 2, value);
            uint16_t v = uint16_t(value);
            std::memcpy(row->dest, &v, sizeof v);
        } else {
            // Any size other than 1 or 2 ends here and writes four bytes, so the destination must
            // have room for them.
            std::memcpy(row->dest, &value, sizeof value);
        }
        // This is the width of the value read, so it is 4 for one- and two-byte fields too.
        row->length = 4;
        DBG_R("SoCfglibGetVal - (ULONG) %s = 0x%x", name, value);
        return true;
    }
    // Texts and bytes are read whole or not at all: a failed read leaves the
    // destination as it was.
    std::vector<uint8_t> scratch(row->size + 1u, 0);
    // Passed in as the capacity and returned as the length read. The scratch buffer has one byte
    // more than is offered, so it is not empty even for a row of size 0.
    uint32_t length = row->size;
    int rc = read(scratch.data(), &length);
    if (rc == -2) {
        DBG_F("SoCfglibGetVal - read of (%s) '%s' buffer to small (%d,%d)", typeName(row->type), name, int(length),
              int(row->size));
        return false;
    }
    if (rc != 0) {
        DBG_0("SoCfglibGetVal - read of (%s) '%s' failed", typeName(row->type), name);
        return false;
    }
    // With size 0 the length becomes 0, and neither the copy nor the terminator touches the
    // destination, which may then be null.
    if (length > row->size) length = row->size;
    if (length) std::memcpy(row->dest, scratch.data(), length);
    if (row->type == ENV_TYPE_STRING && row->size) {
        auto* text = static_cast<char*>(row->dest);
        // In a 32-byte field a text of 5 bytes gets its terminator at index 5; one of 32 bytes
        // loses its last byte to the terminator at index 31.
        text[length < row->size ? length : row->size - 1] = 0;
    }
    row->length = length;
    DBG_R("SoCfglibGetVal - (%s) %s = %s(%d)", typeName(row->type), name,
          row->type == ENV_TYPE_STRING && row->size ? static_cast<const char*>(row->dest) : "", int(length));
    return true;
}

bool VeGetCfglib(uint32_t a, CardCfg* c) {
    if (!c) return false;
    EnvEntry rows[] = {
        {"CardTypeNum", ENV_TYPE_ULONG, 0, &c->cardType, 4, 0},
        {"InstallDir", ENV_TYPE_STRING, 0, c->installDir, sizeof c->installDir, 0},
        {"SerialNumber", ENV_TYPE_ULONG, 0, &c->serialNumber, 4, 0},
        {"DspCount", ENV_TYPE_ULONG, 0, &c->dspCount, 4, 0},
        {"DumpMemoryToFile", ENV_TYPE_ULONG, 0, &c->dumpMemoryToFile, 4, 0},
        {"DisabledDspMask", ENV_TYPE_ULONG, 0, &c->disabledDspMask, 4, 0},
        {"AdapterTestMask", ENV_TYPE_ULONG, 0, &c->adapterTestMask, 4, 0},
        {"DisableIoPort", ENV_TYPE_ULONG, 0, &c->disableIoPort, 4, 0},
        {"UnmapUnusedMem", ENV_TYPE_ULONG, 0, &c->unmapUnusedMem, 4, 0},
        {"vidi_mode", ENV_TYPE_ULONG, 0, &c->vidiMode, 4, 0},
        {"CardSubtypeNum", ENV_TYPE_ULONG, 0, &c->cardSubtype, 4, 0},
        {"CardMode", ENV_TYPE_ULONG, 0, &c->cardMode, 4, 0},
        {"XdiDpcTimer", ENV_TYPE_ULONG, 0, &c->xdiDpcTimer, 4, 0},
    };
    // Adding or dropping a row stops the build until this count is changed with it.
    static_assert(sizeof rows / sizeof rows[0] == 13);
    return readTable(a, 0, rows);
}

// The size in a row must match the field: protocol, bChannels and layer1Tristate are single bytes,
// and a 4 there would overwrite what follows them.
bool VeGetCfglibLine(uint32_t a, uint32_t line, XdiCfglibLine* l) {
    if (!l) return false;
    EnvEntry rows[] = {
        {"0\\Protocol", ENV_TYPE_ULONG, 0, &l->protocol, 1, 0},
        {"0\\CardName", ENV_TYPE_STRING, 0, l->cardName, sizeof l->cardName, 0},
        {"0\\CardTraceMask", ENV_TYPE_ULONG, 0, &l->cardTraceMask, 4, 0},
        {"0\\Logging", ENV_TYPE_ULONG, 0, &l->logging, 4, 0},
        {"0\\BChnCnt", ENV_TYPE_ULONG, 0, &l->bChannels, 1, 0},
        {"0\\EnableLayer1Tristate", ENV_TYPE_ULONG, 0, &l->layer1Tristate, 1, 0},
    };
    return readTable(a, line, rows);
}

// bindTo must point to 32 writable bytes, since an array parameter carries no size that the
// compiler could check.
bool VeGetCfglibMtpx(uint32_t a, uint32_t line, char bindTo[32]) {
    EnvEntry rows[] = {{"0\\BindTo", ENV_TYPE_STRING, 0, bindTo, 32, 0}};
    return readTable(a, line, rows);
}

bool VeGetCfglibFile(uint32_t a, FileCfg* f) {
    if (!f) return false;
    EnvEntry rows[] = {
        {"FileConfiguration", ENV_TYPE_ULONG, 0, &f->fileConfiguration, 4, 0},
        {"ProtocolFile", ENV_TYPE_STRING, 0, f->protocolFile, sizeof f->protocolFile, 0},
        {"DspFile", ENV_TYPE_STRING, 0, f->dspFile, sizeof f->dspFile, 0},
        {"FPGAFile", ENV_TYPE_STRING, 0, f->fpgaFile, sizeof f->fpgaFile, 0},
        {"FaxTask", ENV_TYPE_STRING, 0, f->faxTask, sizeof f->faxTask, 0},
        {"UsbFile", ENV_TYPE_STRING, 0, f->usbFile, sizeof f->usbFile, 0},
    };
    static_assert(sizeof rows / sizeof rows[0] == 6);
    // The names are opened below the driver's file directory: one that lies
    // outside it is refused and the field keeps what it held.
    for (EnvEntry& r : rows) {
        if (r.type != ENV_TYPE_STRING) {
            SoCfglibGetVal(a, 0, &r);
            continue;
        }
        // Saves the field before the read overwrites it. Every text field in this table must be at
        // least kCfgNameSize bytes long, as that many are copied out and back.
        char held[kCfgNameSize];
        std::memcpy(held, r.dest, sizeof held);
        // The name is checked only after a successful read; a failed read left the field alone, so
        // there is nothing to restore.
        if (SoCfglibGetVal(a, 0, &r) && !cfgFileNameInside("VeGetCfglibFile", r.name, static_cast<char*>(r.dest)))
            std::memcpy(r.dest, held, sizeof held);
    }
    return true;
}

bool VeGetCfglibBriRev1(uint32_t a, uint32_t line, uint8_t* codeVariant) {
    if (!codeVariant) return false;
    EnvEntry rows[] = {{"0\\CodeVariant", ENV_TYPE_ULONG, 0, codeVariant, 1, 0}};
    return readTable(a, line, rows);
}

// The Combine row has no destination and size 0, so its value is looked up but not stored.
bool VeGetCfglibVirtual(uint32_t a, VirtualCfg* v) {
    if (!v) return false;
    EnvEntry rows[] = {
        {"CardTypeNum", ENV_TYPE_ULONG, 0, &v->cardType, 4, 0},
        {"0\\CardName", ENV_TYPE_STRING, 0, v->cardName, sizeof v->cardName, 0},
        {"0\\BindTo", ENV_TYPE_STRING, 0, v->bindTo, sizeof v->bindTo, 0},
        {"0\\Combine", ENV_TYPE_STRING, 0, nullptr, 0, 0},
        {"0\\Logging", ENV_TYPE_ULONG, 0, &v->logging, 4, 0},
    };
    static_assert(sizeof rows / sizeof rows[0] == 5);
    return readTable(a, 0, rows);
}

// Null covers a library without access, a failed call and an empty answer; *length is written only
// when a block is returned.
void* VeGetCfglibAdapter(uint32_t a, uint32_t* length) {
    if (!sys_Cfglib.access) return nullptr;
    uint32_t number = 0, nameLength = 0;
    char* instanceName = nullptr;
    void* instance = nullptr;
    wmpGetInstance(a, &number, &instanceName, &nameLength, &instance);
    void* block = nullptr;
    uint32_t size = 0;
    int rc = instance ? sys_CfglibGetInstanceAdapterCfg(CFGLIB_OWNER_ADAPTER, instance, nullptr, &block, &size)
                      : sys_CfglibGetAdapterCfg(CFGLIB_OWNER_ADAPTER, number, nameLength ? instanceName : nullptr,
                                                nullptr, &block, &size);
    if (rc != 0 || !block) return nullptr;
    DBG_R("VeGetCfglibAdapter - Adapter configuration of %d Bytes", int(size));
    DBG_B(block, size);
    if (length) *length = size;
    return block;
}
