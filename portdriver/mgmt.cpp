// The port driver's management variables: parameters, ports and their
// bindings, and the dump of the serial device records, served as driver 1001.
#include "portdriver/port.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"
#include "sys/base/drv_man.h"

#include <cstddef>

namespace {

uint32_t mifVersion = 0x115;
char buildText[] = "214-305";
// The "Port" row holds the address of this counter; man_GetRoot refreshes it.
uint32_t portCount = 0;    // entries of Config\Port{n}
// One counter serves all ports, so it holds the value of the port entered last; cfg_port_dir sets
// it before handing out the rows that refer to it.
uint32_t bindingCount = 0; // entries of Port{n}\A{m}
// Zero-based index of the port entered last. cfg_port_dir sets it and the callbacks below a port
// read it through GetPort, so a walk has to enter the port directory before its variables.
uint32_t CurPort = 0;

// Declared ahead because the tables below refer to the callbacks, and the callbacks return the
// tables.
void* config_info_v(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* config_info(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* cfg_port_dir(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* port_info_v(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* port_info(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* cfg_portbind_dir(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* portbind_info_v(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* portbind_info(void* data, ManPathEntry* e, int cmd, ManBlock* b);
void* debug_dump(void* data, ManPathEntry* e, int cmd, ManBlock* b);

// For the callbacks ending in _v, param is the byte offset of a field, and type and size must
// describe that very field, since man_ReadValue and man_WriteValue work from the row.
constexpr MifVariable row(const char* name, uint8_t type, uint8_t size, bool writable, MifCallback f,
                          uint64_t param, uint8_t options = 0) {
    return mifCallbackRow(name, type, size, f, param, writable ? MIF_WRITABLE : 0, options);
}

// Instead of an offset the row carries a one-letter string, by which a single callback tells its
// texts apart; letterOf reads it back.
MifVariable textRow(const char* name, MifCallback f, const char* letter, bool writable = false,
                    uint8_t options = 0) {
    MifVariable v = row(name, MIF_TEXT, 0, writable, f, 0, options);
    v.parameter.pointer = letter;
    return v;
}

// Takes the address of the count, not its value, so a row in a constant table follows a count that
// changes later.
MifVariable dirRow(const char* name, MifCallback f, const uint32_t* count, uint8_t options) {
    return mifArrayRow(name, f, count, uint8_t(options | MIF_ARRAY_FROM1));
}

MifVariable valueRow(const char* name, uint8_t type, uint8_t size, void* value) {
    return mifValueRow(name, type, size, value);
}

MifVariable tableRow(const char* name, const MifVariable* table, uint8_t options) {
    return mifTableRow(name, table, options);
}

// Each macro belongs to one base object: DRV to Vcomm in config_info_v, PCX to the port in
// port_info_v, BND to the binding in portbind_info_v. Mixing macro and callback would address the
// wrong structure.
#define DRV(f) offsetof(VcommDriver, f)
#define PCX(f) offsetof(PortContext, f)
#define BND(f) offsetof(PortBinding, f)

// Rows below Port{n}\A{m}. MIF_LAST closes the table, so a row added at the end has to take over
// that flag.
const MifVariable kBindingRows[] = {
    row("LineType", MIF_UINT, 4, true, portbind_info_v, BND(LineType)),
    textRow("BindTo", portbind_info, "B"),
    row("BindToChannels", MIF_UINT, 4, true, portbind_info_v, BND(BindToChannels)),
    row("AcceptServicesMask", MIF_HEX, 4, true, portbind_info_v, BND(AcceptServicesMask)),
    row("CallPolicyIncoming", MIF_UINT, 4, true, portbind_info_v, BND(CallPolicyIncoming)),
    row("NumberModeMSN", MIF_UINT, 4, true, portbind_info_v, BND(NumberModeMSN)),
    textRow("MSN", portbind_info, "M"),
    row("numMSNs", MIF_UINT, 4, false, portbind_info_v, BND(numMSNs), MIF_LAST),
};

// Shared by all ports: the rows hold offsets only, and CurPort decides which port they are applied
// to.
const MifVariable kPortRows[] = {
    textRow("Name", port_info, "N"),
    row("Profile", MIF_UINT, 4, true, port_info_v, PCX(profileNumber)),
    textRow("InitCmds", port_info, "I", true),
    row("numBind", MIF_UINT, 4, false, port_info_v, PCX(bindingCount)),
    dirRow("A", cfg_portbind_dir, &bindingCount, MIF_LAST),
};

// The counters NumPorts and NumOpenPorts are read straight from Vcomm, while the size of the
// "Port" array comes from the copy in portCount.
const MifVariable kConfigRows[] = {
    row("Profile", MIF_UINT, 4, true, config_info_v, DRV(Profile)),
    row("RspDelay", MIF_UINT, 1, true, config_info_v, DRV(RspDelay)),
    row("Fixes", MIF_HEX, 4, true, config_info_v, DRV(Fixes)),
    row("RingOn", MIF_UINT, 2, true, config_info_v, DRV(RingOn)),
    row("RingOff", MIF_UINT, 2, true, config_info_v, DRV(RingOff)),
    row("Fax2Options", MIF_HEX, 4, true, config_info_v, DRV(Fax2Options)),
    textRow("DeviceName", config_info, "D"),
    textRow("ModemID", config_info, "M"),
    textRow("PortName", config_info, "P"),
    row("ReuseDelay", MIF_UINT, 4, true, config_info_v, DRV(ReuseDelay)),
    row("CallbackTimeout", MIF_UINT, 4, true, config_info_v, DRV(CallbackTimeout)),
    row("NumPorts", MIF_UINT, 4, false, config_info_v, DRV(descsInUse)),
    row("NumOpenPorts", MIF_UINT, 4, false, config_info_v, DRV(openPorts)),
    dirRow("Port", cfg_port_dir, &portCount, MIF_LAST),
};

const MifVariable kDebugRows[] = {
    row("Dump", MIF_FUNCTION, 0, false, debug_dump, 0, MIF_LAST),
};

const MifVariable kRoot[] = {
    valueRow("MIF Version", MIF_HEX, 4, &mifVersion),
    valueRow("Build", MIF_TEXT, 0, buildText),
    tableRow("Config", kConfigRows, 0),
    tableRow("Debug", kDebugRows, MIF_LAST),
};

#undef DRV
#undef PCX
#undef BND

char letterOf(const ManPathEntry* e) {
    // A row without a letter gives 0, which the callers' switches report as an illegal context.
    auto* t = static_cast<const char*>(e->row->parameter.pointer);
    return t ? t[0] : 0;
}

// The port context of CurPort, with the lines of a missing one.
PortContext* GetPort() {
    // Looked up anew on each call, so an index that has become invalid since the directory was
    // entered is caught here. A descriptor can exist without a port, hence the second test.
    PortDesc* d = portDescAt(CurPort);
    if (!d) {
        PT(2, "GetPort: invalid port: PortDesc NULL, CurPort %u, PortDesc[%u]", unsigned(CurPort),
           unsigned(Vcomm.descsInUse));
        return nullptr;
    }
    if (!d->port) {
        PT(2, "GetPort: invalid port: Port NULL, CurPort %u, PortDesc[%u]", unsigned(CurPort),
           unsigned(Vcomm.descsInUse));
        return nullptr;
    }
    return d->port;
}

// The binding an entry below A{m} names (its parent element holds m - 1).
PortBinding* bindingOf(PortContext* p, const ManPathEntry* dirEntry, const char* who) {
    uint64_t m = dirEntry->parameter;
    // Checked against the port's own count, not the global bindingCount, which may belong to
    // another port. With two bindings m may be 0 or 1.
    if (m >= p->bindingCount) {
        PT(2, "%s: invalid binding", who);
        return nullptr;
    }
    return &p->bindings[m];
}

void* config_info_v(void* data, ManPathEntry* e, int cmd, ManBlock* b) {
    switch (cmd) {
    // The entry's parameter is the offset into Vcomm, the row gives type and size. A read returns
    // the result of man_ReadValue, a write returns null.
    case MIF_READ: return man_ReadValue(b, &Vcomm, uint32_t(e->parameter), e->row);
    case MIF_WRITE: man_WriteValue(b, data, &Vcomm, uint32_t(e->parameter), e->row); return nullptr;
    // Accepted without a trace line, unlike commands that are not known.
    case MIF_CHANGE_WORD: return nullptr;
    default: PT(2, "config_info_v: unknown or not supported command %u", unsigned(cmd)); return nullptr;
    }
}

void* config_info(void*, ManPathEntry* e, int cmd, ManBlock*) {
    if (cmd == MIF_CHANGE_WORD) return nullptr;
    if (cmd != MIF_READ) {
        PT(2, "config_info: unknown or not supported command %u", unsigned(cmd));
        return nullptr;
    }
    switch (letterOf(e)) {
    // Texts are returned as pointers into Vcomm, not as copies.
    case 'D': return Vcomm.DeviceName;
    case 'M': return Vcomm.ModemID;
    case 'P': return Vcomm.PortName;
    default: PT(2, "config_info: illegal context %c", letterOf(e)); return nullptr;
    }
}

// Selects the port for the callbacks that follow. The index is zero-based although the names count
// from 1, so Port1 arrives as 0.
void* cfg_port_dir(void*, ManPathEntry* e, int, ManBlock*) {
    CurPort = uint32_t(e->parameter);
    // Reads the CurPort just set. If this fails, CurPort keeps the bad index and the callbacks
    // below fail too, until another port is entered.
    PortContext* p = GetPort();
    if (!p) {
        PT(2, "cfg_port_dir: invalid port");
        return nullptr;
    }
    // Must be set before the rows are returned, as their "A" entry takes its array size from here.
    bindingCount = p->bindingCount;
    return const_cast<MifVariable*>(kPortRows);
}

void* port_info_v(void* data, ManPathEntry* e, int cmd, ManBlock* b) {
    // The entry tells only the field; which port is meant comes from CurPort.
    PortContext* p = GetPort();
    if (!p) {
        PT(2, "port_info_v: invalid port");
        return nullptr;
    }
    switch (cmd) {
    // Same scheme as config_info_v, with the port context as the base of the offset.
    case MIF_READ: return man_ReadValue(b, p, uint32_t(e->parameter), e->row);
    case MIF_WRITE: man_WriteValue(b, data, p, uint32_t(e->parameter), e->row); return nullptr;
    default: PT(2, "port_info_v: invalid command %u", unsigned(cmd)); return nullptr;
    }
}

void* port_info(void*, ManPathEntry* e, int cmd, ManBlock*) {
    PortContext* p = GetPort();
    if (!p) {
        PT(2, "port_info: invalid port");
        return nullptr;
    }
    if (cmd != MIF_READ) {
        PT(2, "port_info: invalid command %u", unsigned(cmd));
        return nullptr;
    }
    switch (letterOf(e)) {
    // Points into the live port context, so the text is good only as long as that port exists.
    case 'N': return p->name;
    case 'I': return p->initCmds;
    default: PT(2, "port_info: illegal context %c", letterOf(e)); return nullptr;
    }
}

void* cfg_portbind_dir(void*, ManPathEntry* e, int, ManBlock*) {
    PortContext* p = GetPort();
    if (!p) {
        PT(2, "cfg_portbind_dir: invalid port");
        return nullptr;
    }
    // Here the entry itself is the array element, so it is passed as it is; the callbacks of the
    // variables pass &e[1] instead. A binding out of range yields no table.
    if (!bindingOf(p, e, "portbind_info_v")) return nullptr;
    return const_cast<MifVariable*>(kBindingRows);
}

void* portbind_info_v(void* data, ManPathEntry* e, int cmd, ManBlock* b) {
    PortContext* p = GetPort();
    if (!p) {
        PT(2, "portbind_info_v: invalid port");
        return nullptr;
    }
    // e[0] is the variable with its field offset and e[1] the A{m} element above it with the
    // binding index, so both parameters are needed.
    PortBinding* bind = bindingOf(p, &e[1], "portbind_info_v");
    if (!bind) return nullptr;
    switch (cmd) {
    case MIF_READ: return man_ReadValue(b, bind, uint32_t(e->parameter), e->row);
    case MIF_WRITE: man_WriteValue(b, data, bind, uint32_t(e->parameter), e->row); return nullptr;
    default: PT(2, "portbind_info_v: invalid command %u", unsigned(cmd)); return nullptr;
    }
}

void* portbind_info(void*, ManPathEntry* e, int cmd, ManBlock*) {
    PortContext* p = GetPort();
    if (!p) {
        PT(2, "portbind_info: invalid port");
        return nullptr;
    }
    PortBinding* bind = bindingOf(p, &e[1], "portbind_info");
    if (!bind) return nullptr;
    if (cmd != MIF_READ) {
        PT(2, "portbind_info: invalid command %u", unsigned(cmd));
        return nullptr;
    }
    switch (letterOf(e)) {
    case 'B': return bind->BindTo;
    // Shows the first MSN of the binding; numMSNs gives how many there are.
    case 'M': return bind->MSN[0];
    default: PT(2, "portbind_info: illegal context %c", letterOf(e)); return nullptr;
    }
}

void* debug_dump(void*, ManPathEntry*, int cmd, ManBlock*) {
    // The dump runs on MIF_EXECUTE alone, so reading or browsing the entry does not start it.
    if (cmd == MIF_EXECUTE) DumpAll();
    return nullptr;
}

} // namespace

const MifVariable* man_GetRoot() {
    // Taken each time the root is fetched, so the size of the "Port" array is as fresh as the last
    // call. An index that is out of date by then is refused by GetPort.
    portCount = Vcomm.descsInUse;
    return kRoot;
}

const char* man_GetDriverName() {
    return kSarnelName;
}
