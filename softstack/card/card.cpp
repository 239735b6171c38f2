// The passive adapter's card layer: add, reset and remove of the one passive
// adapter, its configuration, resources, chip drivers and directory entry.
#include "softstack/card/card.h"
#include "softstack/card/usb_v1.h"

#include "dsp/dsp_driver.h"
#include "l2/l2proto.h"
#include "l3/l3.h"
#include "platform/kernel.h"
#include "platform/ndis.h"
#include "proxy/ndis_register.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/card/ipac.h"
#include "softstack/card/scout.h"
#include "softstack/card/codec2.h"
#include "softstack/card/ipacx.h"
#include "softstack/card/hscx.h"
#include "softstack/card/isac.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "sys/base/dbg.h"
#include "sys/base/ovad.h"
#include "sys/wmp/cardtype.h"
#include "sys/wmp/cfg_readers.h"
#include "sys/wmp/slots.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// A name into a fixed field of `size` bytes: cut to size - 1 and terminated.
void copyName(char* to, const char* from, size_t size) {
    // strnlen stops at size - 1, so a source without a terminator inside the field is not read
    // further.
    const size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

// The single adapter lives in static storage. The registered pointer, not this record, tells
// whether an adapter is present, and cliReleaseDevice clears both.
PassiveAdapter adapterRecord;
NDIS_MINIPORT_INTERRUPT interruptStorage;
PassiveAdapter* registered = nullptr;
// Key of the last add, kept over a remove so that the log can tell a restart from a replacement.
char lastKey[128];
uint8_t started = 0;
// 0xFF means that no protocol has been chosen yet. The value outlives the adapter:
// cliReleaseDevice leaves it, and passiveForgetProtocol resets it.
uint8_t currentProtocol = 0xFF;
FILE_OBJECT* ovadFile = nullptr;
DEVICE_OBJECT* ovadDevice = nullptr;

// Links a configured switchType to the code the stack runs with. The family is the protocol code
// that must be current for a switch to this row without force.
struct ProtocolRow {
    int switchType;
    uint8_t code;
    uint8_t family;
    const char* name;
};
constexpr ProtocolRow kProtocols[] = {
    {1, 0, 0, "1TR6"},     {0, 1, 1, "ETSI"},     {3, 2, 2, "FRANC"},    {2, 3, 3, "BELG"},
    {8, 4, 4, "SWED"},     {5, 5, 5, "NI"},       {6, 6, 6, "5ESS"},     {7, 7, 7, "JAPAN"},
    {4, 7, 7, "ATEL"},     {9, 9, 9, "US"},       {10, 10, 1, "ITALY"},  {11, 11, 1, "TWAN"},
    {12, 12, 1, "AUSTRAL"}, {18, 18, 1, "HONGK"}, {22, 22, 9, "EWSD"},   {23, 23, 9, "5ESSNI"},
};

void cliLogBanner() {
    DBG_L("%s: %s", "VESK-MULTI", "MULTI");
}

// Sends one request to the directory driver; ovadDevice must be open. Failures are logged and
// returned as false, and both callers go on without the entry.
bool ovadSend(uint32_t code, void* in, uint32_t length, const char* who) {
    IRP* irp = IoBuildDeviceIoControlRequest(code, ovadDevice, in, length, nullptr, 0, 0, nullptr);
    if (!irp) {
        DBG_F("%s: IoBuildDeviceIoControlRequest() ==> NULL", who);
        return false;
    }
    NTSTATUS st = IoCallDriver(ovadDevice, irp);
    // The request is freed here only when it is marked completed.
    if (irp->completed) IoFreeIrp(irp);
    if (st != STATUS_SUCCESS) {
        DBG_F("%s: IoCallDriver() ==> 0x%x", who, unsigned(st));
        return false;
    }
    return true;
}

// Prefers the configured line name, then the model name, then an empty string, so the result is
// never null.
const char* nameOf(const PassiveAdapter* a) {
    return a->line_name[0] ? a->line_name : a->card_row ? a->card_row->modelName : "";
}

// Enters the adapter in the directory with a packed record of 263 bytes, numbers stored low byte
// first. The directory device is opened on first use and stays open until OvadDetach.
int OvadAttachDevice(PassiveAdapter* a, const char* key) {
    if (!ovadDevice) {
        NTSTATUS st = IoGetDeviceObjectPointer(kOvadDevice, 0x1F01FF, &ovadFile, &ovadDevice);
        if (st != STATUS_SUCCESS) {
            DBG_F("OvadOpen: IoGetDeviceObjectPointer(%s) ==> 0x%x", kOvadDevice, unsigned(st));
            ovadFile = nullptr;
            ovadDevice = nullptr;
            return 0;
        }
    }
    // The zero fill also terminates the strings: the key may take 63 of the 64 bytes from offset
    // 51 to 114.
    uint8_t d[263] = {};
    d[0] = 3;
    d[1] = 2;
    uint16_t features = uint16_t((a->card_row ? a->card_row->features : 0) | 0x380);
    d[2] = uint8_t(features);
    d[3] = uint8_t(features >> 8);
    uint64_t fn = uint64_t(uintptr_t(&cliIdiRequestEntry));
    // The address of the request entry is passed byte by byte; OvadDetach sends the same address
    // to name the entry to remove.
    for (int i = 0; i < 8; ++i) d[8 + i] = uint8_t(fn >> (8 * i));
    copyName(reinterpret_cast<char*>(d + 16), nameOf(a), 32);
    d[48] = 1;
    d[49] = uint8_t(263 & 0xFF);
    // The record's own length, 263 or 0x107, is stored as 0x07 and 0x01.
    d[50] = uint8_t(263 >> 8);
    std::strncpy(reinterpret_cast<char*>(d + 51), key, 63);
    std::snprintf(reinterpret_cast<char*>(d + 115), 16, "%u", unsigned(stack_config.serial_number));
    for (int i = 0; i < 4; ++i) d[131 + i] = uint8_t(a->card_type >> (8 * i));
    return ovadSend(OVAD_REG_DEV, d, sizeof d, "OvadAttachDevice") ? 1 : 0;
}

void OvadDetach(PassiveAdapter*) {
    if (!ovadDevice) return;
    uint64_t fn = uint64_t(uintptr_t(&cliIdiRequestEntry));
    ovadSend(OVAD_DEREG, &fn, sizeof fn, "OvadDetach");
    // IoGetDeviceObjectPointer left its reference on the file object, so that one is released. The
    // device pointer is not valid on its own afterwards and is cleared with it, which makes the
    // next attach open the device again.
    ObDereferenceObject(ovadFile);
    ovadFile = nullptr;
    ovadDevice = nullptr;
}

// Reads the card and line settings and fills both stack_config and the adapter record. The card
// type is checked before anything is applied, and the protocol is settled before the values that
// depend on it. On false the caller must release the adapter.
bool GetConfig(PassiveAdapter* a, const char* key) {
    CardCfg card{};
    if (!VeGetCfg(a->adapter_number, key, &card)) {
        DBG_F("GetConfig: VeGetCfg() failed");
        return false;
    }
    static LineCfg line;
    // The record is static and still holds the values of the previous call, so it is cleared
    // before each read.
    line = LineCfg{};
    if (!VeGetLineCfg(a->adapter_number, key, "Line0", &line)) {
        DBG_F("GetConfig: VeGetLineCfgFromWmp() failed");
        return false;
    }
    UsEktsLineCfg ekts{};
    // These settings are optional: without them the defaults are used and the add goes on.
    if (!VeGetUsEktsLineCfg(a->adapter_number, key, "Line0", &ekts)) ekts = UsEktsLineCfg{};
    if (card.cardType >= 104) {
        DBG_F("GetConfig: unknown cardtype %d", int(card.cardType));
        return false;
    }
    const CardProperties* row = cardPropertiesOf(card.cardType);
    if (!row || row->cardFamily != CARD_FAMILY_PASSIVE) {
        DBG_F("GetConfig: unsupported card %s", row ? row->modelName : "");
        return false;
    }
    DBG_R("GetConfig: Cardtype %d - \"%s\"", int(card.cardType), row->modelName);
    // The first protocol is taken by force. Later ones must belong to the family of the current
    // protocol, or the configuration fails.
    if (!AdjustProtocol(line.protocol, currentProtocol == 0xFF ? 1 : 0)) return false;

    uint32_t serial = card.serialNumber;
    // Resets the whole configuration, so a setting made in it before this point would be lost.
    stack_config = StackConfig{};
    stack_config.protocol = currentProtocol;
    stack_config.nt2 = line.nt2;
    stack_config.dchannel_disabled = line.dChannelTransparent;
    if (stack_config.dchannel_disabled)
        DBG_L("Built-in D channel disabled! (%d)", int(stack_config.dchannel_disabled));
    stack_config.version = 0;
    stack_config.card_type = uint16_t(card.cardType);
    stack_config.serial_number = serial;
    // Classes 15 and 16 run without a stable layer 2, and protocols 5, 6 and 9 use mode 2 whatever
    // the line says. The configured value counts for the remaining cases.
    uint8_t cls = row->hardwareFamily;
    if (cls == 15 || cls == 16)
        stack_config.stable_l2 = 0;
    else if (currentProtocol == 5 || currentProtocol == 6 || currentProtocol == 9)
        stack_config.stable_l2 = 2;
    else
        stack_config.stable_l2 = line.stableL2;
    if (cls == 15) {
        TaCfg ta{};
        if (VeGetVeskTaCfg(a->adapter_number, key, &ta)) {
            a->com_port_number = ta.comPortNo;
            a->com_port_enable = ta.comPortEnable;
            // The last byte is not copied and stays zero from the clearing of the adapter record,
            // so the name is terminated.
            std::memcpy(a->com_port_name, ta.comPortName, sizeof a->com_port_name - 1);
        }
    }
    // Stored as it appears in the LAPD address field, with the TEI in the upper seven bits and the
    // extension bit set: TEI 5 becomes 11. The value 255 is stored as 0.
    stack_config.tei_octet = line.tei == 255 ? 0 : uint8_t(line.tei * 2 + 1);
    stack_config.permanent = line.permanent;
    // The line's role decides which side of the D channel the stack plays.
    l3_line_set_role(line.role);
    // The settings are read by position from this byte on, so the order of the fields in the
    // structure matters. Byte 5 is not copied; it only takes part in choosing the mode below.
    const uint8_t* e = &ekts.numCallAppearances;
    for (int i = 0; i < 8; ++i)
        if (i != 5) stack_config.ekts[i] = e[i];
    // Mode 128 needs the first byte, or bytes 1 to 4 all set. Byte 5 is looked at only when
    // neither holds.
    if (e[0] || (e[1] && e[2] && e[3] && e[4]))
        stack_config.ekts_mode = 128;
    else if (e[5])
        stack_config.ekts_mode = 192;
    DBG_R("GetConfig: Protocol=%s Nt2=%d StableL2=%d Permanent=%d Tei=%d", ProtocolName(), int(stack_config.nt2),
          int(stack_config.stable_l2), int(stack_config.permanent), int(line.tei));
    if (line.watchdog == 0x42) {
        stack_config.loopback = 1;
        DBG_F("GetConfig: Set LOOPBACK mode (Watchdog == 0x42)");
    }
    int spids = GetNumbers(&line);
    uint8_t p = currentProtocol;
    // Protocols 5 and 6 get a second endpoint once two SPIDs are stored, protocol 9 has two in any
    // case, and the others have one.
    a->terminal_endpoints = p < 5 ? 1 : (p == 5 || p == 6) ? (spids < 2 ? 1 : 2) : p == 9 ? 2 : 1;
    a->card_type = card.cardType;
    a->card_row = row;
    a->bus_type = row->busType;
    a->card_class = cls;
    // The high byte of the revision decides: 0x01FF is generation 1, 0x0200 is generation 2.
    a->hw_generation = (row->hardwareRevision >> 8) < 2 ? 1 : 2;
    std::memset(a->line_name, 0, sizeof a->line_name);
    // A name that is empty or begins with "#0" is replaced by the model name.
    if (line.cardName[0] && std::strncmp(line.cardName, "#0", 2) != 0)
        copyName(a->line_name, line.cardName, sizeof a->line_name);
    else
        copyName(a->line_name, row->modelName, sizeof a->line_name);
    uint32_t t = card.cardType;
    a->vendor_flag = (t == 32 || t == 33 || t == 41 || t == 42) ? 1 : 0;
    if (t == 65) {
        // The field is 1 when the second codec is disabled. InitHardwareDriver reads it in that
        // sense and then gives the SCOUT driver 47 in place of the card type.
        a->second_codec = line.disableSecondCodec ? 1 : 0;
        DBG_F("GetConfig: %s - Second codec %s", a->line_name, a->second_codec ? "disabled" : "enabled");
    }
    return true;
}

// Writes the name settled by GetConfig back to the line's settings; the other fields of the record
// keep their initial values.
int SetConfig(PassiveAdapter* a, const char* key) {
    DBG_V("Setconfig for %s", a->line_name);
    LineCfg line{};
    copyName(line.cardName, a->line_name, sizeof line.cardName);
    if (!VeSetLineCfg(a->adapter_number, key, "Line0", &line)) {
        DBG_F("SetConfig - VeSetLineCfgF(%s) ==> failed", key);
        return 0;
    }
    return 1;
}

// Undoes an add from any stage, so steps for things never set up must do nothing: the timer is
// cancelled only if it has a callback, and the interrupt and mapping calls return at once when
// there is none. The interrupt goes before the mappings, since its routine may still use them.
void cliReleaseDevice(PassiveAdapter* a) {
    if (a->bus_type == kPassiveBusUsb) StopUsbDevice(a);
    // The zero-delay timer goes before the record holding it is cleared.
    if (a->dpc_timer.callback) sys_CancelTimer(&a->dpc_timer);
    DisconnectInterrupt(a);
    UnmapAll(a);
    FreeFiles(a);
    veskFreeBuffers(a);
    forget_bulk_buffers();
    veskFreeMemory(a);
    // The chip drivers' providers go with the hardware they drive.
    BInitTables();
    // Clearing the record comes after the steps above, which find the buffers, files and mappings
    // through it.
    std::memset(a, 0, sizeof *a);
    passive_hw = PassiveHw{};
    l2_led_routine = nullptr;
    registered = nullptr;
    started = 0;
}

// The soft stack's layer-2 instances go with the adapter, and so do the
// entities its IDI users still had in it.
void releaseStack() {
    // Goes through the whole instance table and releases just the entries in use.
    for (uint32_t i = 0; i < kL2Instances; ++i)
        if (l2_manager.in_use[i]) B2Release(&l2_manager.block.inst[i]);
    ent_let_go_all();
}

// The USB adapter's next lower device (its bus driver's device object).
void* usbNextDevice;

// What SetResources applied to `from` (the ports, the interrupt, the mapped
// areas and the list of mappings), taken over by `a`.
void adoptResources(PassiveAdapter* a, const PassiveAdapter& from) {
    a->interface_type = from.interface_type;
    a->pcmcia_port1 = from.pcmcia_port1;
    a->pcmcia_port2 = from.pcmcia_port2;
    a->interrupt_number = from.interrupt_number;
    a->memory2 = from.memory2;
    a->memory2_length = from.memory2_length;
    a->memory1 = from.memory1;
    a->memory1_length = from.memory1_length;
    a->primary_port = from.primary_port;
    a->secondary_port = from.secondary_port;
    a->pcmcia_second_port = from.pcmcia_second_port;
    a->pcmcia_memory = from.pcmcia_memory;
    a->pcmcia_memory_physical = from.pcmcia_memory_physical;
    a->pcmcia_memory_length = from.pcmcia_memory_length;
    a->translated_vector = from.translated_vector;
    a->translated_level = from.translated_level;
    a->affinity = from.affinity;
    // The list of mappings must move together with the windows: UnmapAll works from the list
    // alone.
    std::memcpy(a->mapped, from.mapped, sizeof a->mapped);
    a->mapped_count = from.mapped_count;
}

// Brings up the hardware for both add and reset. The order of the tests matters: the interrupt is
// connected before the chips start, and is tested only once they run. A failed USB start is
// stopped here, while on other buses the interrupt may stay connected and the caller has to clean
// up.
int startCard(PassiveAdapter* a) {
    if (a->bus_type == kPassiveBusUsb) {
        if (StartUsbDevice(a, usbNextDevice) && StartHardware(a)) return 1;
        StopUsbDevice(a);
        return 0;
    }
    if (CheckHardware(a) > 0 && ConnectInterrupt(a) && StartHardware(a) && TestInterrupt(a)) return 1;
    return 0;
}

} // namespace

PassiveAdapter* passiveRegisteredAdapter() {
    return registered;
}

// After this the next add may choose a protocol from any family and is logged neither as a restart
// nor as a replacement.
void passiveForgetProtocol() {
    currentProtocol = 0xFF;
    lastKey[0] = 0;
}

uint8_t ProtocolCode() {
    return currentProtocol;
}

// Searches by code, so a code shared by two rows gives the earlier name: code 7 is reported as
// "JAPAN", also when it was set through the "ATEL" row.
const char* ProtocolName() {
    for (const ProtocolRow& r : kProtocols)
        if (r.code == currentProtocol) return r.name;
    return "UNKNOWN";
}

// Chooses the protocol for a configured switch type and returns 1 on success. A first or forced
// choice takes the row's code directly; otherwise the row's family must equal the current code.
// With protocol 1 running, switch type 10 has family 1 and is accepted, and the current code
// becomes 10.
int AdjustProtocol(int switchType, int force) {
    // A negative type means no change, provided a protocol is already set and no force is asked
    // for.
    if (switchType < 0 && !force && currentProtocol != 0xFF) return 1;
    const ProtocolRow* row = nullptr;
    for (const ProtocolRow& r : kProtocols)
        if (r.switchType == switchType) {
            row = &r;
            break;
        }
    if (!row) {
        DBG_F("veskAdjustProtocol: unknown protocol %d", switchType);
        return 0;
    }
    if (currentProtocol == 0xFF || force) {
        // Code 0 is refused here, so the "1TR6" row ends in the message below.
        if (row->code != 0) {
            currentProtocol = row->code;
            return 1;
        }
    } else if (row->family == currentProtocol) {
        currentProtocol = row->code;
        return 1;
    }
    DBG_F("AdjustProtocol: Protocol %s not supported", row->name);
    return 0;
}

// Copies the SPIDs and their directory numbers into l3_endpoints and returns how many were stored,
// but at least 1. Protocols other than 5, 6 and 9 have no SPIDs and return 1 at once.
int GetNumbers(const LineCfg* line) {
    uint8_t p = currentProtocol;
    if (p != 5 && p != 6 && p != 9) return 1;
    uint32_t count = line->spidCount;
    if (count > kL3Endpoints) {
        DBG_E("GetNumbers: more SPIDs than supported (%d > %d)", int(count), int(kL3Endpoints));
        count = kL3Endpoints;
    }
    int stored = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char* spid = line->spids[i];
        size_t sl = strnlen(spid, sizeof line->spids[i]);
        // Empty or overlong SPIDs are skipped without leaving a gap, because stored advances only
        // for accepted ones: if the first of two is empty, the second goes into record 0.
        if (sl >= 32 || sl == 0) {
            if (sl) DBG_F("GetNumbers: SPID '%s' too long", spid);
            continue;
        }
        // Only the first number listed for the SPID is used; an index outside the table gives an
        // empty number.
        uint32_t ni = line->numbersPerSpid[i][0];
        const char* dn = ni < kLineMaxNumbers ? line->numbers[ni] : "";
        size_t dl = strnlen(dn, 32);
        // A number of 24 or more characters is dropped, but its SPID is still stored with a number
        // length of 0.
        if (dl >= 24) {
            DBG_F("GetNumbers: OAD '%s' too long", dn);
            dl = 0;
        }
        L3EndpointRecord& r = l3_endpoints[stored];
        r.spid_length = uint8_t(sl);
        std::memcpy(r.spid, spid, sl);
        r.dn_length = uint8_t(dl);
        std::memcpy(r.dn, dn, dl);
        DBG_R("GetNumbers: SPID[%d]=%s OAD[%d]=%s", stored, spid, stored, dl ? dn : "");
        ++stored;
    }
    return stored ? stored : 1;
}

namespace {
// A port or memory range: the first, then the second of its kind.
void takeRange(const CmPartialResource& p, PassiveResources* out, uint32_t bit1, uint32_t bit2, uint64_t* start1,
               uint32_t* length1, uint64_t* start2, uint32_t* length2, const char* what, const char* tooMany) {
    // The bits in present decide which place is free, not the address, so a range starting at 0
    // still counts. A third range is logged and ignored without failing the call.
    if (!(out->present & bit1)) {
        out->present |= bit1;
        *start1 = p.start;
        *length1 = p.length;
        DBG_R("GetResources: %s#1 0x%lx / len %ld", what, long(p.start), long(p.length));
    } else if (!(out->present & bit2)) {
        out->present |= bit2;
        *start2 = p.start;
        *length2 = p.length;
        DBG_R("GetResources: %s#2 0x%lx / len %ld", what, long(p.start), long(p.length));
    } else {
        DBG_F("%s", tooMany);
    }
}
} // namespace

// Sorts the first full descriptor of the list into out; further descriptors are not read. Returns
// 0 for a missing, empty or oversized list and leaves out untouched then. Whether the ranges
// suffice for the card is for SetResources to decide.
int GetResources(const CmResourceList* list, PassiveResources* out) {
    if (!list) {
        DBG_F("GetResources: resources empty");
        return 0;
    }
    if (list->count == 0) {
        DBG_F("GetResources: empty list");
        return 0;
    }
    // Both counts are checked against the array sizes before the entries are read.
    if (list->count > kCmMaxFull || list->list[0].count > kCmMaxPartials) {
        DBG_F("GetResources: null descriptor");
        return 0;
    }
    DBG_V("Resources List Count %d", int(list->count));
    *out = PassiveResources{};
    const CmFullResource& f = list->list[0];
    for (uint32_t i = 0; i < f.count; ++i) {
        const CmPartialResource& p = f.partial[i];
        switch (p.type) {
        case CmResourceTypePort:
            takeRange(p, out, kResPort1, kResPort2, &out->port1, &out->port1_length, &out->port2,
                      &out->port2_length, "Port", "GetResources: more than two ports");
            break;
        case CmResourceTypeInterrupt:
            // The first interrupt wins; a second one is logged and ignored.
            if (out->present & kResIrq) {
                DBG_F("GetResources: more than one irq");
                break;
            }
            out->present |= kResIrq;
            out->level = p.level;
            out->vector = p.vector;
            out->affinity = p.affinity;
            DBG_R("GetResources: IRQ level %ld / vector %ld", long(p.level), long(p.vector));
            break;
        case CmResourceTypeMemory:
            takeRange(p, out, kResMem1, kResMem2, &out->memory1, &out->memory1_length, &out->memory2,
                      &out->memory2_length, "Memory", "GetResources: more than two memory areas");
            break;
        case CmResourceTypeBusNumber:
            if (out->present & kResBus) {
                DBG_F("GetResources: multiple bus numbers");
                break;
            }
            out->present |= kResBus;
            out->bus_number = uint32_t(p.start);
            out->bus_count = p.length;
            break;
        default:
            DBG_E("GetResources: ignore resource type 0x%x", unsigned(p.type));
            break;
        }
    }
    return 1;
}

// Applies the assigned resources to the record and maps the memory a card needs. The interrupt
// number comes from the raw list, while ports, memory, level, vector and affinity come from the
// translated one. On false, mappings already made stay in the record's list and the caller must
// undo them with UnmapAll.
bool SetResources(PassiveAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    if (!raw || !translated) {
        DBG_F("SetResources: RawResources/XlatResources ==> NULL");
        return false;
    }
    PassiveResources r{}, x{};
    if (!GetResources(raw, &r) || !GetResources(translated, &x)) return false;
    uint32_t type = a->card_type;
    // These PCI cards are reached through two memory windows; the other PCI cards use two port
    // ranges.
    bool pciMemory = a->bus_type == kPassiveBusPci &&
                     (type == 39 || type == 58 || type == 59 || type == 64 || a->card_class == 14 ||
                      a->card_class == 13);
    // Requirement for ISA, plain PCMCIA and the default case; the branches below replace it where
    // a card needs more.
    uint32_t required = kResIrq | kResPort1;
    switch (a->bus_type) {
    case kPassiveBusIsa:
        a->interface_type = 1;
        DBG_L("%s: Use Port 0x%04X / IRQ %d", a->line_name, unsigned(x.port1), int(r.vector));
        break;
    case kPassiveBusPcmcia:
        a->interface_type = 8;
        if (a->vendor_flag) {
            required = kResIrq | kResPort1 | kResPort2 | kResMem1;
            DBG_L("%s: Use Port 0x%04X / 0x%04X / Memory 0x%08x / IRQ %d", a->line_name, unsigned(x.port1),
                  unsigned(x.port2), unsigned(x.memory1), int(r.vector));
        } else {
            DBG_L("%s: Use Port 0x%04X / IRQ %d", a->line_name, unsigned(x.port1), int(r.vector));
        }
        break;
    case kPassiveBusPci:
        a->interface_type = 5;
        if (pciMemory) {
            required = kResIrq | kResMem1 | kResMem2;
            DBG_L("%s: Use Memory 0x%08X / 0x%08X / IRQ %d", a->line_name, unsigned(x.memory1),
                  unsigned(x.memory2), int(r.vector));
        } else {
            required = kResIrq | kResPort1 | kResPort2;
            DBG_L("%s: Use Port 0x%04X / 0x%04X / IRQ %d", a->line_name, unsigned(x.port1), unsigned(x.port2),
                  int(r.vector));
        }
        break;
    default:
        a->interface_type = 3;
        DBG_L("%s: Use Port 0x%04X / IRQ %d", a->line_name, unsigned(x.port1), int(r.vector));
        break;
    }
    // Each required bit must be present, and this is tested before the record's addresses are
    // changed or anything is mapped.
    if ((x.present & required) != required) {
        DBG_F("%s: incomplete resources", a->line_name);
        return false;
    }
    a->interrupt_number = r.vector;
    a->translated_vector = x.vector;
    a->translated_level = uint8_t(x.level);
    a->affinity = x.affinity;
    a->primary_port = x.port1;
    a->secondary_port = 0;
    if (a->bus_type == kPassiveBusPci) {
        if (pciMemory) {
            a->memory1 = MapIoPort(a, x.memory1, x.memory1_length);
            a->memory1_length = a->memory1 ? x.memory1_length : 0;
            // The second window is tried only if the first was mapped. If it fails, the first is
            // still listed in the record and gets unmapped with it.
            a->memory2 = a->memory1 ? MapIoPort(a, x.memory2, x.memory2_length) : nullptr;
            a->memory2_length = a->memory2 ? x.memory2_length : 0;
            if (!a->memory1 || !a->memory2) {
                DBG_F("%s: Memory Mapping failed", a->line_name);
                return false;
            }
        } else {
            a->secondary_port = x.port2;
            // The longer range is the secondary one, whichever comes first in the list: with a
            // first range of 128 bytes the two are swapped, with 64 they stay.
            if (x.port1_length > 127) {
                a->primary_port = x.port2;
                a->secondary_port = x.port1;
            }
        }
    } else if (a->bus_type == kPassiveBusPcmcia && a->vendor_flag) {
        a->pcmcia_port1 = uint32_t(x.port1);
        a->pcmcia_port2 = uint32_t(x.port2);
        a->pcmcia_second_port = x.port2;
        a->pcmcia_memory_physical = x.memory1;
        a->pcmcia_memory = MapIoPort(a, x.memory1, x.memory1_length);
        a->pcmcia_memory_length = x.memory1_length;
        if (!a->pcmcia_memory) {
            DBG_F("%s: Memory Mapping failed", a->line_name);
            return false;
        }
    }
    return true;
}

// Maps a physical range and notes it in the record for UnmapAll. Returns null when the mapping
// fails or the list is full.
void* MapIoPort(PassiveAdapter* a, uint64_t physical, uint32_t length) {
    // The variable goes in as the physical address and comes back as the mapped one. Zero stands
    // for failure, which also covers a full list: a range that could not be noted is not mapped at
    // all.
    uint64_t slot = physical;
    if (a->mapped_count < kPassiveMappedRanges) wmpMapIoMemory(a->adapter_number, &slot, length);
    else slot = 0;
    if (!slot) {
        DBG_F("MapIoPort: 0x%08x[%d] ==> failed!", unsigned(physical), int(length));
        return nullptr;
    }
    void* va = reinterpret_cast<void*>(uintptr_t(slot));
    a->mapped[a->mapped_count++] = PassiveMappedRange{va, length};
    return va;
}

void UnmapAll(PassiveAdapter* a) {
    while (a->mapped_count) {
        // Takes the ranges from the end of the list and lowers the count first, so a second call
        // finds nothing left to unmap.
        PassiveMappedRange& r = a->mapped[--a->mapped_count];
        UnmapIoMemory(a->adapter_number, r.address, r.length);
        r = PassiveMappedRange{};
    }
}

// Connects the service routine once. An existing connection counts as success, which lets a reset
// on the same line go through startCard again.
int ConnectInterrupt(PassiveAdapter* a) {
    if (a->interrupt_object) {
        DBG_F("ConnectInterrupt: already connected");
        return 1;
    }
    interruptStorage = NDIS_MINIPORT_INTERRUPT{};
    NTSTATUS st = tapiRegisterInterrupt(a->adapter_number, cliIsr, cliHandleInterrupt, a, &interruptStorage,
                                        a->interrupt_number, a->interrupt_number,
                                        a->bus_type == kPassiveBusPci ? 1 : 0, 1);
    if (st != STATUS_SUCCESS) {
        DBG_F("ConnectInterrupt: IoConnectInterrupt(%d) ==> 0x%08x", int(a->interrupt_number), unsigned(st));
        a->interrupt_object = nullptr;
        return 0;
    }
    // From here on SyncWithInterrupt sees the object and runs channel operations under the
    // interrupt's protection instead of directly.
    a->interrupt_object = &interruptStorage;
    DBG_V("ConnectInterrupt: ISR connected");
    return 1;
}

void DisconnectInterrupt(PassiveAdapter* a) {
    if (!a->interrupt_object) return;
    wmpDeregisterInterrupt(a->adapter_number, &interruptStorage);
    a->interrupt_object = nullptr;
}

void SleepMs(uint32_t ms) {
    // NdisMSleep counts in microseconds: 50 ms becomes 50000.
    NdisMSleep(ms * 1000);
}

// Picks the chip drivers by card class and card type and enters their interrupt and tick routines
// in passive_hw, separately for the D channel and the B channels. The order of the branches
// matters, since some card types are taken out before the test for their class. Returns 0 if no
// driver fits or one fails to initialise; the caller then releases the adapter.
int InitHardwareDriver(PassiveAdapter* a) {
    DBG_V("InitHardwareDriver:");
    // Must come before the chip drivers are set up: it empties the provider list, and would remove
    // a provider registered earlier.
    BInitTables();
    PassiveHw& hw = passive_hw;
    hw = PassiveHw{};
    hw.adapter = a;
    hw.card_class = a->card_class;
    hw.bus_type = a->bus_type;
    hw.vendor_flag = a->vendor_flag;
    // Starts as absent, the state in which BTxRoom, BCheck and BReceive leave the providers alone.
    hw.device_present = 0;
    hw.pcmcia_check = 1;
    hw.card_started = 1;
    // The data link's LED is the card's.
    l2_led_routine = SetL2Led;
    // USB cards take their drivers from their own routine, so nothing below applies to them.
    if (a->bus_type == kPassiveBusUsb) return InitUsbHardwareDriver(a, hw);
    uint32_t type = a->card_type;
    // One chip serves both sides: the same routines for D and B.
    auto bothSides = [&](void* d, PassiveRoutine isr, PassiveRoutine tick) {
        hw.ipac = d;
        hw.d_context = hw.b_context = d;
        hw.d_isr = hw.b_isr = isr;
        hw.d_tick = hw.b_tick = tick;
    };
    // Type 67 belongs here in any class, types 58 and 59 only in class 13. The general class 13
    // branch further down therefore sees the remaining types.
    bool ipacx = (a->card_class == 13 && (type == 58 || type == 59)) || type == 67;
    void* chip = nullptr;
    if (ipacx) {
        chip = ipacx_init(&hw, type);
        if (chip) bothSides(chip, &ipacx_isr_entry, &ipacx_service_entry);
    } else if (a->card_class != 13 && a->card_class != 14 && a->card_class != 3 && (type == 64 || type == 69)) {
        // An IPACX for layer 1 and the D channel; the DSP serves the B channels.
        IpacxDriver* x = ipacx_init(&hw, type);
        auto* dsp = DspInitDriver(a->dsp_task_table, &hw);
        // Both drivers are needed. If either is missing, chip stays null and the check after the
        // branches reports the failure.
        if (x && dsp) {
            chip = x;
            hw.ipac = x;
            hw.dsp = dsp;
            hw.d_context = x;
            hw.d_isr = &ipacx_isr_entry;
            hw.d_tick = &ipacx_service_entry;
            hw.b_context = dsp;
            hw.b_isr = &dsp_isr;
            hw.b_tick = &dsp_tick;
        }
    } else if (a->card_class == 13) {
        chip = ipac_init(&hw);
        if (chip) bothSides(chip, &ipac_isr_entry, &ipac_service_entry);
    } else if (a->card_class == 3) {
        // ISAC for layer 1 and the D channel, HSCX for the B channels (its
        // tick is empty).
        IsacDChannel* isac = isac_init(&hw);
        HscxDriver* hscx = hscx_init(&hw);
        // As above, one missing driver leaves chip null, and the codecs are not set up.
        if (isac && hscx) {
            chip = isac;
            hw.isac = isac;
            hw.hscx = hscx;
            hw.d_context = isac;
            hw.b_context = hscx;
            hw.d_isr = &isac_isr_entry;
            hw.d_tick = &isac_service_entry;
            hw.b_isr = &hscx_isr_entry;
            hw.b_tick = [](void*) {};
            if (a->bus_type == kPassiveBusPcmcia && a->vendor_flag) hw.codec_path = cpath_init(&hw);
            // The second hardware generation carries two handset codecs on the IOM bus.
            if (a->hw_generation == 2 && a->bus_type != kPassiveBusPcmcia) {
                Codec2Driver* codec = codec2_init(&hw, 0);
                hw.handset_codec = codec;
                hw.codec_poll = &codec2_hook_poll_entry;
                hw.codec_context = codec;
            }
        }
    } else if (a->card_class == 14) {
        // The SCOUT for layer 1, the D channel and the handset codec; the
        // B channels are the DSP driver's.
        ScoutDriver* scout = scut_init(&hw, a->second_codec ? 47 : type);
        // The DSP is set up only once the SCOUT driver exists.
        DspDriverContext* dsp = scout ? DspInitDriver(a->dsp_task_table, &hw) : nullptr;
        if (scout && dsp) {
            chip = scout;
            hw.scout = scout;
            hw.dsp = dsp;
            hw.d_context = scout;
            hw.d_isr = &scut_isr_entry;
            hw.d_tick = &scut_service_entry;
            hw.b_context = dsp;
            hw.b_isr = &dsp_isr;
            hw.b_tick = &dsp_tick;
        }
    } else {
        // The other chip families have no driver in this build yet.
        DBG_F("InitHardwareDriver: no chip driver for card type %d (class %d)", int(type), int(a->card_class));
        return 0;
    }
    if (!chip) {
        DBG_F("InitHardwareDriver: chip driver init failed");
        return 0;
    }
    // Class-2 cards carry handset codecs on the IOM bus (not the PCMCIA
    // cards nor card type 64): variant 1 on the first hardware generation.
    if (a->card_class == 2 && a->bus_type != kPassiveBusPcmcia && type != 64) {
        // Generation 1 gets variant 1, generation 2 variant 2. The class 3 cards above use variant
        // 0.
        Codec2Driver* codec = codec2_init(&hw, a->hw_generation == 1 ? 1 : 2);
        hw.handset_codec = codec;
        hw.codec_poll = &codec2_hook_poll_entry;
        hw.codec_context = codec;
    }
    init_bulk_buffers(2, 65536, 0, 0);
    return 1;
}

// Adds the one adapter: configuration, resources, timers, chip drivers, protocol stack, hardware
// start, and last the directory entry. Each failure undoes what was done so far and returns 0,
// with handle and request left unwritten. For USB the two device arguments are device objects; for
// other buses they are the raw and the translated resource list.
int cliAddDevice(void** handle, IdiRequestFunc* request, const char* key, void* physicalDevice, void* nextDevice,
                 uint32_t adapterNumber) {
    cliLogBanner();
    if (!handle || !request || !key) {
        DBG_F("cliAddDevice: idiHandle/idiRequest/DeviceKey ==> NULL");
        return 0;
    }
    DBG_L("cliAddDevice: DeviceKey '%s'", key);
    if (lastKey[0]) {
        if (strcasecmp(lastKey, key) != 0)
            DBG_L("cliAddDevice: Replace device - %s --> %s", lastKey, key);
        else
            DBG_L("cliAddDevice: Restart device - %s", key);
    }
    // The last byte is never written and stays zero, so a key that is too long is cut but
    // terminated.
    std::strncpy(lastKey, key, sizeof lastKey - 1);
    if (registered) {
        DBG_F("cliAddDevice: Only one adapter supported");
        return 0;
    }
    PassiveAdapter* a = &adapterRecord;
    std::memset(a, 0, sizeof *a);
    // The adapter counts as registered from here on, before it works; cliReleaseDevice takes this
    // back on the error paths below.
    registered = a;
    a->adapter_number = adapterNumber;
    passive_hw = PassiveHw{};
    passive_hw.adapter = a;
    if (!GetConfig(a, key)) {
        cliReleaseDevice(a);
        return 0;
    }
    if (a->bus_type == kPassiveBusUsb) {
        // A USB adapter cannot start without its next device, so this is refused before buffers
        // are requested.
        if (!physicalDevice || !nextDevice) {
            DBG_F("cliAddDevice: PhysDev 0x%08x NextDev 0x%08x", unsigned(uintptr_t(physicalDevice)),
                  unsigned(uintptr_t(nextDevice)));
            cliReleaseDevice(a);
            return 0;
        }
        usbNextDevice = nextDevice;
        if (!GetBuffers(a)) {
            cliReleaseDevice(a);
            return 0;
        }
    } else if (!SetResources(a, static_cast<const CmResourceList*>(physicalDevice),
                      static_cast<const CmResourceList*>(nextDevice)) ||
        !GetBuffers(a) || !GetFiles(a)) {
        cliReleaseDevice(a);
        return 0;
    }
    std::memset(&stack_lock, 0, sizeof stack_lock);
    // The lock is prepared before the timers, the interrupt and the stack exist.
    sys_InitializeLock(&stack_lock);
    a->dpc_timer = SysTimer{};
    a->dpc_timer.miniport = wmpGetMiniportHandle(adapterNumber);
    // A set callback also tells cliReleaseDevice that there is a timer to cancel.
    a->dpc_timer.callback = xdiDpcRoutine;
    a->dpc_timer.context = a;
    sys_InitializeTimer(&a->dpc_timer);
    InitTickTimer(a);
    if (!InitHardwareDriver(a)) {
        // The tick timer is not covered by cliReleaseDevice, so every path after InitTickTimer
        // must stop it separately.
        StopTickTimer(a);
        cliReleaseDevice(a);
        return 0;
    }
    l2_install_protocols();
    // Uses the endpoint count that GetConfig worked out from the protocol and the SPIDs.
    stack_init(a->terminal_endpoints);
    if (!startCard(a)) {
        DBG_F("cliAddDevice: Hardware initialization failed!");
        StopTickTimer(a);
        // A start that failed before the interrupt was connected has nothing to stop, except on
        // USB, which has no such interrupt object.
        if (a->interrupt_object || a->bus_type == kPassiveBusUsb) StopHardware(a);
        releaseStack();
        cliReleaseDevice(a);
        return 0;
    }
    started = 1;
    // The result is ignored here, as it is for the directory entry below: an adapter whose name
    // cannot be saved or announced still works.
    SetConfig(a, key);
    StartTickTimer(a);
    OvadAttachDevice(a, key);
    *handle = a;
    *request = cliIdiRequestEntry;
    DBG_L("cliAddDevice: successfull");
    return 1;
}

// Takes the adapter down in the reverse direction of the add: ticks first, then the directory
// entry, the hardware, the stack and finally the record. A handle other than the registered
// adapter's is refused without any change.
void cliRemoveDevice(void* handle) {
    if (!registered) {
        DBG_F("cliRemoveDevice: not registered");
        return;
    }
    if (handle != registered) {
        DBG_F("cliRemoveDevice: bad Adapter");
        return;
    }
    PassiveAdapter* a = registered;
    DBG_L("cliRemoveDevice: accepted!");
    StopTickTimer(a);
    SleepMs(50);
    // The entry is withdrawn while the hardware still runs, so the directory does not list an
    // adapter that is already stopped.
    OvadDetach(a);
    if (a->interrupt_object || a->card_class == 15 || a->card_class == 16 || a->bus_type == kPassiveBusUsb)
        StopHardware(a);
    // The stack's instances go before the provider tables and passive_hw are cleared.
    releaseStack();
    cliReleaseDevice(a);
}

// Stops the card and starts it again without rebuilding the stack or the chip drivers. For USB p2
// is the next device; for other buses p1 and p2 are the raw and the translated resource list, or
// both null to keep the current ones. After a failure the adapter stays registered with started at
// 0, so it can be reset again or removed.
int cliResetDevice(void* adapter, void* p1, void* p2, uint32_t) {
    if (registered && adapter != registered) {
        DBG_F("cliResetDevice: bad Adapter");
        return 0;
    }
    if (!registered) {
        DBG_F("cliStopDevice: not registered");
        return 0;
    }
    PassiveAdapter* a = registered;
    DBG_L("cliStopDevice: accepted!");
    StopHardware(a);
    started = 0;
    if (a->bus_type == kPassiveBusUsb) {
        // The card is already stopped at this point and remains so when there is no device to
        // start.
        if (!p2) {
            DBG_F("cliResetDevice: NextDeviceObject ==> NULL, give up");
            return 0;
        }
        // The device is loaded again from the start.
        StopUsbDevice(a);
        usbNextDevice = p2;
        if (!startCard(a)) return 0;
        started = 1;
        // Stopping first covers a timer still running from the add, so it is not started twice.
        StopTickTimer(a);
        StartTickTimer(a);
        DBG_R("cliResetDevice: successfull");
        return 1;
    }
    // A reset without resource lists keeps the ones applied at the add; new
    // lists replace them (and their mappings). The new lists are applied to
    // a copy of the record first: the old ranges stay mapped, and the
    // hardware record's windows into them valid for the interrupt routine
    // (the line may be shared) and a later stop, until the new ones are in
    // place and the start has moved the windows over. Lists that cannot be
    // applied leave the old ones as they were.
    PassiveMappedRange old[kPassiveMappedRanges] = {};
    uint32_t oldCount = 0;
    // One list without the other counts as new lists and is refused by SetResources.
    if (p1 || p2) {
        PassiveAdapter next = *a;
        // The copy must not list the old mappings, or undoing a failed attempt would unmap ranges
        // still in use.
        std::memset(next.mapped, 0, sizeof next.mapped);
        next.mapped_count = 0;
        if (!SetResources(&next, static_cast<const CmResourceList*>(p1), static_cast<const CmResourceList*>(p2))) {
            UnmapAll(&next);
            return 0;
        }
        // Saved before adoptResources overwrites the list; after that, this array is the sole note
        // of the old ranges.
        std::memcpy(old, a->mapped, sizeof old);
        oldCount = a->mapped_count;
        // The service routine stays connected on the old line only while the
        // new lists name the same one; on another line the start connects it
        // there.
        if (next.interrupt_number != a->interrupt_number) DisconnectInterrupt(a);
        adoptResources(a, next);
    }
    // With the interrupt still connected on an unchanged line, ConnectInterrupt returns success at
    // once and the start goes on.
    const int ok = startCard(a);
    if (!ok) {
        DBG_F("cliStartDevice: Hardware initialization failed!");
        StopHardware(a);
    }
    // The old ranges are unmapped after a failed start too, because the record already holds the
    // new ones. Without new lists the count is 0 and the loop does nothing.
    while (oldCount) {
        --oldCount;
        UnmapIoMemory(a->adapter_number, old[oldCount].address, old[oldCount].length);
    }
    if (!ok) return 0;
    started = 1;
    StopTickTimer(a);
    StartTickTimer(a);
    DBG_R("cliResetDevice: successfull");
    return 1;
}
