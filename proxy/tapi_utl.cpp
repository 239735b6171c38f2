// NDIS/PROXY layer core: the adapter table and lookups, the layer's init and
// de-init, its configuration entry, the calls into the layer below, services,
// speeds and disconnect modes.
#include "proxy/tapi.h"
#include "proxy/tapi_ial.h"
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <cstdio>
#include <cstring>

// Indexed by the upper half of a LineID. tapiInit fills a slot only after both pools exist, and a
// null slot means that no instance is running there. The record behind an entry also holds its
// lines, so a TapiLink pointer lives no longer than its adapter's entry.
TapiAdapter* tapiAdapters[kTapiMaxAdapters];
uint32_t tapiAdapterCount;
char tapiLineName[64];
// Shared by the adapters, not kept per adapter: tapiGetEnv rewrites it at each init, and
// tapiSetLineAddress reads it later in the same init.
char tapiDriverInstance[kTapiDriverInstanceSize];
// Only a landing place for the environment parser. The mask in force is the adapter's own
// DisabledServicesMask, copied from here at the end of tapiGetEnv's two passes.
uint32_t tapiDisabledServicesMask;

// One size for each receive packet of a line. tapiInit sizes the buffer and packet pools as lines
// * kTapiRecvPkts, so the count here and the pools move together.
const uint32_t tapiRecvBufSizes[kTapiRecvPkts] = {2140, 1600, 1600, 384, 384, 270, 270,
                                                  270,  52,   52,   52,  52,  52};

// Loops over this table stop at the row whose bc is 0, so new rows go before it. The rows share
// the high bits 0x06000000; a match must first mask with 0x7FFFF, or every row would fit any mask
// carrying those bits. For example 0x06000040 is compared as 0x40.
const TapiServiceRow tapiServiceTable[] = {
    {0x06000001, LINEMEDIAMODE_DIGITALDATA, LINEBEARERMODE_DATA},
    {0x06000200, LINEMEDIAMODE_DIGITALDATA, LINEBEARERMODE_DATA},
    {0x06000100, LINEMEDIAMODE_DIGITALDATA, LINEBEARERMODE_DATA},
    {0x06000800, LINEMEDIAMODE_DIGITALDATA, LINEBEARERMODE_DATA},
    {0x06000002, LINEMEDIAMODE_DATAMODEM, LINEBEARERMODE_VOICE | LINEBEARERMODE_ALTSPEECHDATA},
    {0x06000008, LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE,
     LINEBEARERMODE_VOICE | LINEBEARERMODE_ALTSPEECHDATA},
    {0x06000010, LINEMEDIAMODE_TELEX, LINEBEARERMODE_DATA},
    {0x06000040, LINEMEDIAMODE_G3FAX, LINEBEARERMODE_DATA},
    {0x06000080, LINEMEDIAMODE_G4FAX, LINEBEARERMODE_DATA},
    {0x06001000, LINEMEDIAMODE_VIDEOTEX, LINEBEARERMODE_DATA},
    {0x06002000, LINEMEDIAMODE_VIDEOTEX, LINEBEARERMODE_DATA},
    {0, 0, 0},
};

namespace {

// Link speeds as this layer reports them (code 19 is 16600 here).
const uint32_t kSpeedRates[57] = {0,       3100,    3100,  7000,  50,    75,    110,   150,   300,    600,
                                  1200,    2400,    3600,  4800,  7200,  8000,  9600,  14400, 16000,  16600,
                                  19200,   28800,   32000, 38400, 48000, 56000, 57600, 64000, 115200, 128000,
                                  1536000, 1920000, 12000, 21600, 24000, 26400, 31200, 33600, 28000,  29333,
                                  30666,   33333,   34666, 36000, 37333, 38666, 40000, 41333, 42666,  44000,
                                  45333,   46666,   49333, 50666, 52000, 53333, 54666};

// tapiGetEnv walks this table twice and stops at the null name. The type decides how a destination
// is traced: a string is printed as text, and anything else is read as a uint32_t, so a new row
// needs a destination of that width or the string type.
EnvEntry tapiEnvTable[] = {
    {"VendorSpecific\\DisabledServicesMask", ENV_TYPE_ULONG, 0, &tapiDisabledServicesMask, sizeof(uint32_t),
     0},
    {"VendorSpecific\\DriverInstance", ENV_TYPE_STRING, 0, tapiDriverInstance, sizeof tapiDriverInstance, 0},
    {nullptr, 0, 0, nullptr, 0, 0},
};

constexpr const char* kLineNameText = "Vesk ISDN Channel ";
// The bare name, without the section prefix of the environment table; the configuration requests
// and the Cfglib variables are matched against this form.
constexpr const char* kDisabledServices = "DisabledServicesMask";

// Copies a text cut to the destination, always terminated.
void copyCut(char* dst, size_t size, const char* src) {
    // The size must be at least 1, since size - 1 would wrap at 0. With a size of 16, a text of 20
    // characters is cut to 15 and the terminator lands in byte 15.
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// The context must be the pointer tapiInit returned. The result of the de-init is dropped, so an
// unknown pointer shows only in the trace.
void tapiLayerDeinit(void* context) {
    tapiIfDeinit(static_cast<TapiAdapter*>(context));
}

// Reverses the shift of tapiInit: a lineIdBase of 0x00020000 gives adapter 2. It needs no table
// lookup and therefore works while tapiInit has not yet entered the adapter.
int adapterIndexOf(const TapiAdapter* a) {
    return int(a->lineIdBase >> 16);
}

// The dial speed table: bearer service -> accepted codes and the default.
struct DialSpeed {
    // Compared with the low 24 bits of the speed word; tapiIfDial checks the class byte
    // separately.
    uint32_t code;
    uint32_t rate;
};
struct DialSpeedRow {
    uint32_t bc;
    // A null list with a count of 0 marks a service with one fixed speed: the search in tapiIfDial
    // finds nothing and the default is always taken.
    const DialSpeed* accepted;
    size_t count;
    uint32_t defaultRate;
    uint32_t defaultCode;
    const char* trace; // NULL: no trace
    bool traceRate;    // the trace names the rate
};
const DialSpeed kIsdnSpeeds[] = {{0x16, 32000}, {0x19, 56000}, {0x1B, 64000}};
// These rates stand in LinkSpeed only until the dial succeeds; tapiIfDial then reports 56000 for
// every modem call.
const DialSpeed kModemSpeeds[] = {{0x0A, 1200},  {0x0B, 2400},  {0x0D, 4800},  {0x10, 9600},  {0x11, 14400},
                                  {0x13, 16800}, {0x14, 19200}, {0x15, 28800}, {0x19, 56000}, {0x20, 12000},
                                  {0x21, 21600}, {0x22, 24000}, {0x23, 26400}, {0x24, 31200}, {0x25, 33600}};
const DialSpeed kV110Speeds[] = {{0x09, 600},   {0x0A, 1200},  {0x0B, 2400},  {0x0D, 4800},  {0x0E, 7200},
                                 {0x10, 9600},  {0x11, 14400}, {0x14, 19200}, {0x15, 28800}, {0x17, 38400},
                                 {0x18, 48000}, {0x19, 56000}, {0x20, 12000}, {0x22, 24000}};
const DialSpeed kGsmSpeeds[] = {{0x0D, 4800},  {0x0E, 7200},  {0x10, 9600},  {0x11, 14400},
                                {0x14, 19200}, {0x15, 28800}, {0x17, 38400}, {0x18, 48000},
                                {0x19, 56000}, {0x20, 12000}, {0x22, 24000}};
const DialSpeed kV120Speeds[] = {{0x0B, 2400},  {0x0D, 4800},  {0x10, 9600},  {0x14, 19200},
                                 {0x17, 38400}, {0x18, 48000}, {0x19, 56000}, {0x1B, 64000}};
// Expands to two initialisers, the pointer and the count, which is why rows without a list spell
// out nullptr and 0.
#define ROWS(a) a, sizeof(a) / sizeof(a[0])
// tapiIfDial looks up the bearer service here by its full value, not by single bits. A service
// without a row, such as 0x06000010, cannot be dialled even though tapiServiceTable lists it.
const DialSpeedRow kDialSpeeds[] = {
    {0x06000001, ROWS(kIsdnSpeeds), 64000, 0x1B,
     "tapiIfDial - Adapter %d Line %d ==> correct ISDN speed to 64000", false},
    {0x06000002, ROWS(kModemSpeeds), 14400, 0x11,
     "tapiIfDial - Adapter %d Line %d ==> change MODEM speed to %ld", true},
    {0x06000008, nullptr, 0, 3100, 0x01, nullptr, false},
    {0x06000040, nullptr, 0, 9600, 0x10, nullptr, false},
    {0x06000080, nullptr, 0, 64000, 0x1B, nullptr, false},
    {0x06000100, ROWS(kV110Speeds), 9600, 0x10,
     "tapiIfDial - Adapter %d Line %d ==> correct V.110 speed to 9600", false},
    {0x06000200, ROWS(kGsmSpeeds), 9600, 0x10,
     "tapiIfDial - Adapter %d Line %d ==> correct GSM speed to 9600", false},
    {0x06000800, ROWS(kV120Speeds), 64000, 0x1B,
     "tapiIfDial - Adapter %d Line %d ==> correct V.120 speed to 64000", false},
    {0x06002000, nullptr, 0, 64000, 0x1B, nullptr, false},
};
#undef ROWS

} // namespace

// tapiInit hands this table to its caller in exchange for the one of the layer below. Only the
// first entry is filled.
const LayerIf tapiLayerIf = {tapiLayerDeinit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Uses the low six bits as index, so the class byte may stay in the argument: 0x05000019 gives
// index 25 and 56000. Indexes 57 to 63 have no entry and yield 0, which tapiIfDial takes as a sign
// to keep the speed it has.
uint32_t GetSpeedRate(uint32_t speedCode) {
    uint32_t n = speedCode & 0x3F;
    if (n > 56) {
        DBG_E("GetSpeedRate - illegal speed parameter 0x%x", speedCode);
        return 0;
    }
    return kSpeedRates[n];
}

// ---- lookups --------------------------------------------------------------------------------------

TapiAdapter* tapiGetAdapter(uint32_t index) {
    if (index >= kTapiMaxAdapters) {
        DBG_F("Adapter %d ==> is illegal in tapiGetAdapter", int(index));
        return nullptr;
    }
    // An index in range with an empty slot gives null without a trace, so callers must still test
    // the result.
    return tapiAdapters[index];
}

// Finds the slot by comparing pointers and never reads the record, so a stale pointer can be
// passed. Null and unknown pointers are traced and give -1.
int tapiGetAdapterIndex(const TapiAdapter* adapter, const char* caller) {
    if (adapter)
        for (uint32_t i = 0; i < kTapiMaxAdapters; ++i)
            if (tapiAdapters[i] == adapter) return int(i);
    DBG_F("%s - illegal Adapter %p", caller ? caller : "?", static_cast<const void*>(adapter));
    return -1;
}

// Resolves a LineID in three steps: adapter slot, line range, then the line record itself. A null
// caller silences the range and corruption traces, which lets tapiUpdateListen probe past the last
// line; a missing adapter is traced in any case.
TapiLink* tapiGetLine(LineID id, const char* caller) {
    uint32_t a = LineAdapterIndex(id), l = LineIndex(id);
    if (a >= kTapiMaxAdapters || !tapiAdapters[a]) {
        DBG_F("Adapter %ld ==> TAPI layer not initialized !!", long(a));
        return nullptr;
    }
    TapiAdapter* ad = tapiAdapters[a];
    if (l >= ad->numLines) {
        if (caller)
            DBG_F("%s - Adapter %ld ==> Line %d(%ld) out of range !!", caller, long(a), int(l),
                  long(ad->numLines));
        return nullptr;
    }
    TapiLink* link = &ad->lines[l];
    // A record counts as a line only when its tag is set and its number equals its place in the
    // array. A tag of 0 is a line that tapiInit has not reached yet, so it is refused without
    // being called corrupted.
    if (link->tag != TAPI_LINK_TAG || link->lineNo != l) {
        if (caller && link->tag) DBG_F("Adapter %ld ==> Line %d - structure corrupted !!", long(a), int(l));
        return nullptr;
    }
    return link;
}

TapiLink* GetLinkFromLineID(TapiAdapter* adapter, uint32_t tapiLineId, const char* caller) {
    TapiLink* link = nullptr;
    // A TAPI line id beyond the line-index half never names a line of the adapter.
    if (adapter && tapiLineId <= 0xFFFF) link = tapiGetLine(adapter->lineIdBase | tapiLineId, caller);
    if (!link)
        DBG_F("Adapter %d ==> %s - (Null) Link for ulLineID 0x%lx", adapter ? adapterIndexOf(adapter) : -1,
              caller ? caller : "?", long(tapiLineId));
    return link;
}

// Tests only for null pointers; the tag is not looked at, so this does not replace the checks of
// tapiGetLine.
bool tapiLinkUsable(const TapiLink* link, const char* caller) {
    if (!link || !link->adapter) {
        DBG_F("%s - (NULL) Link/Adapter Structure", caller);
        return false;
    }
    return true;
}

// ---- state traces --------------------------------------------------------------------------------

void tapiTraceStates(const TapiLink* l, const char* file, int line) {
    DBG_3("Adapter %d Line %d ==> `CST_0x%lx` `DST_0x%lx` `AST_0x%lx` VC-Flags=0x%x (%s:%d)",
          int(l->instance), int(l->lineNo), long(l->CallState), long(l->DevState), long(l->AddrState),
          l->VcFlags, file, line);
}

// Stores any state it is given: whether the transition is allowed is decided by the caller, and no
// lock is taken. The trace comes before the store because it prints the old state beside the new
// one.
void tapiSetCallState(TapiLink* l, uint32_t s, const char* file, int line) {
    DBG_3("Adapter %d Line %d ==> `CST_0x%lx` ==> `CST_0x%lx` (%s:%d)", int(l->instance), int(l->lineNo),
          long(l->CallState), long(s), file, line);
    l->CallState = s;
}

void tapiSetDevState(TapiLink* l, uint32_t s, const char* file, int line) {
    DBG_3("Adapter %d Line %d ==> `DST_0x%lx` ==> `DST_0x%lx` (%s:%d)", int(l->instance), int(l->lineNo),
          long(l->DevState), long(s), file, line);
    l->DevState = s;
}

void tapiSetAddrState(TapiLink* l, uint32_t s, const char* file, int line) {
    DBG_3("Adapter %d Line %d ==> `AST_0x%lx` ==> `AST_0x%lx` (%s:%d)", int(l->instance), int(l->lineNo),
          long(l->AddrState), long(s), file, line);
    l->AddrState = s;
}

void tapiToDo(const char* function, const char* text, const char* file, int line) {
    DBG_L("%s: ToDo %s in %s line %d", function, text, file, line);
}

// ---- environment -----------------------------------------------------------------------------------

static void tapiGetEnv(TapiAdapter* adapter) {
    // The destinations are shared by the adapters, so they are cleared first. Otherwise an adapter
    // with no entry of its own would inherit the values read for the one initialised before it.
    std::memset(tapiDriverInstance, 0, sizeof tapiDriverInstance);
    tapiDisabledServicesMask = 0;
    for (EnvEntry* e = tapiEnvTable; e->name; ++e) {
        // A result of 0 means found. A miss is only traced and leaves the cleared default in
        // place, so init never fails for a missing setting.
        if (sys_ParseEnv(adapter->configHandle, e) != 0) {
            DBG_R("tapiInit - environment '%s' not found, use default !!", e->name);
        } else if (e->type == ENV_TYPE_STRING) {
            DBG_R("tapiInit - %s = \"%s\"", e->name, static_cast<const char*>(e->dest));
        } else {
            DBG_R("tapiInit - %s = 0x%lx", e->name, long(*static_cast<uint32_t*>(e->dest)));
        }
    }
    // The second source is given the same entries, and with them the same destinations, after the
    // first. The order of the two loops therefore decides which one has the last word.
    for (EnvEntry* e = tapiEnvTable; e->name; ++e) {
        if (sys_ParseCfglib(uint32_t(adapterIndexOf(adapter)), e) != 0)
            DBG_R("tapiInit - Cfglib '%s' not found, use default !!", e->name);
    }
    // Whatever the sources left, the text ends inside its buffer.
    tapiDriverInstance[sizeof tapiDriverInstance - 1] = 0;
    // Must follow both passes, and must come before tapiInit calls tapiUpdateServices, which
    // derives the service mask from this field.
    adapter->DisabledServicesMask = tapiDisabledServicesMask;

    size_t len = std::strlen(tapiDriverInstance);
    // An instance text of 10 characters gives a size of 24. If the size reaches the limit it is
    // set to 0 and the function returns; the other provider fields then keep the zeros of
    // tapiInit's memset.
    adapter->ProviderInfoSize = uint32_t(len + 14);
    if (adapter->ProviderInfoSize >= kTapiProviderInfoSize) {
        DBG_F("tapiInit - ProviderInfoSize too big (%ld bytes)", long(adapter->ProviderInfoSize));
        adapter->ProviderInfoSize = 0;
        return;
    }
    // Exactly four characters are copied without a terminator, so the tag must not be read as a
    // string.
    std::memcpy(&adapter->ProviderInfoTag, "ISDN", 4);
    adapter->ProviderInfoZero = 0;
    char text[8 + kTapiDriverInstanceSize];
    std::snprintf(text, sizeof text, "Telbrix-%s", tapiDriverInstance);
    copyCut(adapter->ProviderInfo, sizeof adapter->ProviderInfo, text);
    // The name is shared by the adapters and written only while empty; later inits keep what is
    // there.
    if (!tapiLineName[0]) std::snprintf(tapiLineName, sizeof tapiLineName, "%s", kLineNameText);
}

// ---- services and line capabilities ----------------------------------------------------------------------

void tapiUpdateServices(TapiAdapter* adapter) {
    // Rebuilds the mask from scratch on each call, so clearing a disable bit brings its services
    // back. It only computes: lines already listening take up the result through tapiUpdateListen.
    if (!adapter) return;
    uint32_t d = adapter->DisabledServicesMask;
    // Any one of the low four bits has the same effect: 0x7EF95 is 0x7FFFF without 0x1000, 0x40,
    // 0x20, 0x08 and 0x02.
    uint32_t m = (d & 0x0F) ? 0x7EF95 : 0x7FFFF;
    if (d & 0x40) m &= ~0x300u;
    if (d & 0x80) m &= ~0x800u;
    if (d & 0x20) m &= ~0x2000u;
    if (d & 0x10) m &= ~0x10u;
    // Each of the bits 0x10 to 0x100 also removes the services 0x01 and 0x80, on top of its own
    // line above. A disable value of 0x40 thus clears 0x300 and 0x81 and leaves 0x7FC7E.
    if (d & 0x1F0) m &= ~0x81u;
    adapter->serviceMask = m;
}

void tapiSetLineCaps(TapiLink* link, const HwCardInfo* card) {
    link->LinkSpeedTx = 64000;
    link->LinkSpeedRx = 64000;
    link->SendWindow = 1;
    link->MMCaps = 0;
    // Without a card no service matches and no capability is added, but the line still gets its
    // default speeds and send window.
    uint32_t services = card ? card->bearerMask & 0x7FFFF : 0;
    for (const TapiServiceRow* r = tapiServiceTable; r->bc; ++r) {
        // Masking drops the high bits that all rows share. A card mask of 0x41 picks the rows
        // 0x06000001 and 0x06000040, that is digital data and G3 fax.
        if (services & r->bc & 0x7FFFF) {
            link->MMCaps |= r->mediaMode;
            link->BMCaps |= r->bearerMode;
        }
    }
    DBG_t("tapiInit - Adapter %d Line %d ==> Type %ld Card BMCaps 0x%lx", int(link->instance),
          int(link->lineNo), long(card ? card->Cardtype : 0), long(services));
    DBG_t("tapiInit - Adapter %d Line %d ==> Type %ld TAPI BMCaps 0x%lx, MMCaps 0x%lx", int(link->instance),
          int(link->lineNo), long(card ? card->Cardtype : 0), long(link->BMCaps), long(link->MMCaps));
}

void tapiSetLineAddress(TapiLink* link) {
    // The 16 extra bytes hold two dashes, two 16-bit numbers of up to five digits each, and the
    // terminator, so the text is complete here and is cut only when copied to the record.
    char text[kTapiDriverInstanceSize + 16];
    std::snprintf(text, sizeof text, "%s-%u-%u", tapiDriverInstance, unsigned(link->lineNo),
                  unsigned(link->instance));
    copyCut(link->LineAddress, sizeof link->LineAddress, text);
}

// ---- init and de-init -------------------------------------------------------------------------------------

void* tapiInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo,
               const LayerIf** layerIf) {
    // The checks up to the allocation change nothing, so a refusal there leaves the caller's
    // interface pointer and the adapter table as they were.
    if (!hwInfo || !*hwInfo) {
        DBG_F("tapiInit - (Null) HardwareInfo, abort !!");
        return nullptr;
    }
    if (!layerIf || !*layerIf) {
        DBG_F("tapiInit - (Null) lower layer cmds, abort !!");
        return nullptr;
    }
    // One miniport may have only one instance: a second init with the same handle is refused and
    // the running one stays untouched.
    for (uint32_t i = 0; i < kTapiMaxAdapters; ++i) {
        if (tapiAdapters[i] && tapiAdapters[i]->miniportHandle == miniportHandle) {
            DBG_F("tapiInit - Adapter %d ==> always initialized !!!", int(i));
            return nullptr;
        }
    }
    // The adapter index is the frame's slot of this miniport, so that the
    // LineIDs of this layer and of the layers below always name the same line.
    int index = wmpGetAdapterIndex(miniportHandle);
    if (index < 0 || uint32_t(index) >= kTapiMaxAdapters || tapiAdapters[index]) {
        DBG_F("tapiInit - Adapter %d ==> no free adapter slot !!", index);
        return nullptr;
    }
    HwInfo* hw = *hwInfo;
    if (!hw->ControllerCount || !hw->ChannelCount || !hw->cardInfo) {
        DBG_F("tapiInit - Adapter %d ==> NO ISDN CARDS FOUND !!", index);
        return nullptr;
    }

    MemDescriptor mem{};
    uint32_t lines = hw->ChannelCount;
    // A single block holds the adapter record, then all line records, then one call parameter area
    // per line. The inner pointers are never freed on their own; releasing the block releases
    // everything.
    mem.size = uint32_t(sizeof(TapiAdapter) + lines * (sizeof(TapiLink) + kTapiCallParamsSize));
    mem.owner = "tapiInit";
    if (!sys_AllocateMemory(&mem)) {
        DBG_F("tapiInit - Adapter %ld ==> can't allocate %ld bytes", long(index), long(mem.size));
        return nullptr;
    }
    auto* adapter = static_cast<TapiAdapter*>(mem.address);
    std::memset(adapter, 0, mem.size);
    // The descriptor is kept inside the block it describes. It has to be stored after the memset,
    // and copied out again before the record is cleared for release.
    adapter->mem = mem;
    adapter->configHandle = configHandle;
    adapter->miniportHandle = miniportHandle;
    // Leaves the low 16 bits free for the line number: adapter 2 starts at 0x00020000. It must be
    // set before tapiGetEnv, which takes the adapter index from it.
    adapter->lineIdBase = uint32_t(index) << 16;
    adapter->lower = *layerIf;
    *layerIf = nullptr;
    adapter->hwInfo = hw;
    adapter->numCards = hw->ControllerCount;
    adapter->numLines = lines;
    adapter->lines = reinterpret_cast<TapiLink*>(reinterpret_cast<uint8_t*>(adapter) + sizeof(TapiAdapter));
    uint8_t* callParams = reinterpret_cast<uint8_t*>(adapter->lines + lines);

    tapiGetEnv(adapter);
    sys_InitializeLock(&adapter->lock);
    sys_ReadNetworkAddress(configHandle, adapter->WanAddress);
    adapter->wanInfo = TapiWanInfo{1500, 1, 0x80000710, 0};
    tapiUpdateServices(adapter);

    ConfigNetworkAddressRequest addr{};
    addr.type = CONFIG_NETWORK_ADDRESS;
    // Needs the address read by sys_ReadNetworkAddress above; the same request is then sent once
    // for every line in the loop below.
    std::memcpy(addr.address, adapter->WanAddress, 6);

    NDIS_STATUS status;
    NdisAllocateBufferPool(&status, &adapter->bufferPool, lines * kTapiRecvPkts);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_F("tapiInit - Adapter %d ==> Out of BufferPool Resources", index);
        adapter->bufferPool = nullptr;
    } else {
        // Tried only when the buffer pool exists. Both calls write the same status, so the one
        // check below covers a failure of either pool.
        NdisAllocatePacketPool(&status, &adapter->packetPool, lines * kTapiRecvPkts, 32);
        if (status != NDIS_STATUS_SUCCESS) {
            DBG_F("tapiInit - Adapter %d ==> Out of PacketPool Resources", index);
            adapter->packetPool = nullptr;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // Nothing of a failed instance stays behind: no pool, no record, no
        // table entry, and the lower interface goes back to the caller.
        if (adapter->bufferPool) NdisFreeBufferPool(adapter->bufferPool);
        sys_FreeLock(&adapter->lock);
        *layerIf = adapter->lower;
        // The memset below wipes the descriptor in the record, so the release works from this
        // copy.
        MemDescriptor own = adapter->mem;
        std::memset(adapter, 0, own.size);
        sys_FreeMemory(&own);
        return nullptr;
    }
    // Must come before the line loop, because tapiIfConfig finds the adapter through this table
    // and would refuse every line with a bad state.
    tapiAdapters[index] = adapter;

    uint32_t k = 0, t = 0;
    for (uint32_t j = 0; j < lines; ++j) {
        TapiLink* link = &adapter->lines[j];
        link->tag = TAPI_LINK_TAG;
        link->adapter = adapter;
        link->lineNo = uint16_t(j);
        link->cardNo = uint16_t(k);
        link->instance = uint16_t(index);
        link->inCallParamsSize = kTapiCallParamsSize;
        link->inCallParams = callParams + size_t(j) * kTapiCallParamsSize;
        tapiDumpCallParameters(reinterpret_cast<CO_CALL_PARAMETERS*>(link->inCallParams), "tapiInit");
        // All lines of an adapter share the adapter's one lock, so code holding it for one line
        // must not take it again for another.
        link->lock = &adapter->lock;
        link->ReserveLine = -1;
        // If the cards hold fewer channels than the adapter has lines, k stops at numCards and the
        // remaining lines have no card. Their cardNo is then out of range, which is why
        // tapiIfListen tests it again.
        const HwCardInfo* card = k < adapter->numCards ? &hw->cardInfo[k] : nullptr;
        tapiSetLineCaps(link, card);
        // Needs the instance and lineNo set above: the first finds the adapter, the second makes
        // the LineID under which the address is sent down.
        tapiIfConfig(link, reinterpret_cast<ConfigRequest*>(&addr));
        tapiSetLineAddress(link);
        link->LineStateCaps = kTapiLineStateCaps;
        link->AddrStateCaps = kTapiAddressStateCaps;
        link->CallStateCaps = kTapiCallStateCaps;
        link->CallFeatureCaps = kTapiCallFeatureCaps;
        link->pendHead = link->pendTail = nullptr;
        ndisInitSendLocalBuf(link);
        ndisInitRecvBuf(link);
        link->NdisVcHandle = nullptr;
        link->NdisSapHandle = nullptr;
        link->SapLineID = link->SapAddressID = link->SapMediaModes = 0;
        ++t;
        if (card && t >= card->NumBChannels) {
            t = 0;
            ++k;
        }
    }
    ++tapiAdapterCount;
    *layerIf = &tapiLayerIf;
    return adapter;
}

// The pointer is looked up in the table before anything is read through it. A null pointer, or one
// whose slot is already empty, gives 0 and frees nothing.
uint32_t tapiIfDeinit(TapiAdapter* adapter) {
    int index = -1;
    if (adapter)
        for (uint32_t i = 0; i < kTapiMaxAdapters; ++i)
            if (tapiAdapters[i] == adapter) index = int(i);
    if (index < 0) {
        DBG_F("tapiIfDeinit - Adapter not found in table");
        return 0;
    }
    if (adapter->bufferPool) NdisFreeBufferPool(adapter->bufferPool);
    if (adapter->packetPool) NdisFreePacketPool(adapter->packetPool);
    sys_FreeLock(&adapter->lock);
    // Taken out before the memset clears the record, since the descriptor lies inside the block
    // being released.
    MemDescriptor own = adapter->mem;
    std::memset(adapter, 0, own.size);
    sys_FreeMemory(&own);
    --tapiAdapterCount;
    tapiAdapters[index] = nullptr;
    return 1;
}

// ---- configuration ----------------------------------------------------------------------------------

static void tapiTakeServices(TapiAdapter* a, uint32_t value) {
    // The order matters: tapiUpdateServices computes the service mask from this value, and
    // tapiUpdateListen restarts listening with the computed mask.
    a->DisabledServicesMask = value;
    tapiUpdateServices(a);
    tapiUpdateListen(a);
}

// Returning inside the switch ends the request here; a break passes it on to the layer below.
// Requests for other names and unknown types therefore always travel on.
uint32_t tapiIfConfig(TapiLink* link, ConfigRequest* req) {
    // The adapter comes from the table by the line's instance, not from the line's own pointer, so
    // a line whose adapter has no table entry is refused.
    TapiAdapter* a = (link && link->instance < kTapiMaxAdapters) ? tapiAdapters[link->instance] : nullptr;
    if (!a || !a->lower || !req) {
        DBG_F("tapiIfConfig ==> uninitialized instance called");
        return LAYER_BAD_STATE;
    }
    int index = adapterIndexOf(a);
    switch (req->type) {
    case CONFIG_SET_VALUE:
    case CONFIG_GET_VALUE: {
        auto* v = configAs<ConfigValueRequest>(req);
        // A request for any other variable is not an error here; it goes down unchanged.
        if (!configNameMatches(req->type, kDisabledServices, v->name)) break;
        if (req->type == CONFIG_SET_VALUE) {
            a->DisabledServicesMask = v->value;
            tapiUpdateServices(a);
        } else {
            v->value = a->DisabledServicesMask;
        }
        return LAYER_OK;
    }
    case CONFIG_RECONFIGURE_VALUE: {
        auto* v = configAs<ConfigValueRequest>(req);
        if (!configNameMatches(req->type, kDisabledServices, v->name)) break;
        DBG_V("Adapter %d ==> CONFIG_RECONFIGURE_VALUE: %s for line %d", index, v->name, int(v->line));
        if (v->line != 0) {
            DBG_0("Adapter %d ==> CONFIG_RECONFIGURE_VALUE: only once", index);
            return LAYER_OK;
        }
        // Only a number is a mask: a text or byte string carries a pointer
        // in the value, and its low half would disable arbitrary services.
        if (v->value != CONFIG_VALUE_NUMBER && v->value != CONFIG_VALUE_NUMBER_ALT) {
            DBG_E("Adapter %d ==> CONFIG_RECONFIGURE_VALUE: illegal type for %s", index, v->name);
            return LAYER_BAD_PARAM;
        }
        // In this request the value field holds the type and the number lies in data, unlike the
        // set and get requests above, where value is the mask itself.
        tapiTakeServices(a, v->data.number);
        return LAYER_OK;
    }
    case CONFIG_CFGLIB_INSTANCE_HANDLE: {
        auto* h = configAs<ConfigInstanceHandleRequest>(req);
        int32_t value = 0;
        uint32_t length = sizeof value;
        if (sys_CfglibReadInstanceCfgVar(configInstanceHandle(h), kDisabledServices, CFGLIB_TYPE_SIGNED,
                                         &value, &length) == 0) {
            DBG_R("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_HANDLE %s = 0x%x", index, kDisabledServices,
                  unsigned(value));
            tapiTakeServices(a, uint32_t(value));
        } else {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_HANDLE %s failed", index, kDisabledServices);
        }
        // The request goes on to the layer below whether or not the variable could be read, so the
        // result of the read never reaches the caller.
        break;
    }
    case CONFIG_CFGLIB_INSTANCE_VARIABLE: {
        auto* v = configAs<ConfigInstanceVariableRequest>(req);
        const char* name = nullptr;
        uint32_t nameLength = 0;
        void* variable = reinterpret_cast<void*>(uintptr_t(v->variable));
        if (!sys_CfglibFindVariable(variable, &name, &nameLength) || !name) {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE - variable name is missing", index);
            return CONFIG_NEEDS_RESTART;
        }
        // The name is compared by its given length. Checking the length first rejects a mere
        // prefix: "Disabled" has 8 characters, not 20, and is passed on.
        if (nameLength != std::strlen(kDisabledServices) ||
            std::strncmp(name, kDisabledServices, nameLength) != 0)
            break;
        int32_t value = 0;
        uint32_t length = sizeof value;
        if (sys_CfglibReadVar(variable, CFGLIB_TYPE_SIGNED, &value, &length) != 0) {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE %s failed", index, kDisabledServices);
            return CONFIG_NEEDS_RESTART;
        }
        // The variable is read as signed, and the cast keeps its bits: -1 becomes 0xFFFFFFFF.
        tapiTakeServices(a, uint32_t(value));
        return LAYER_OK;
    }
    default:
        break;
    }
    if (!a->lower->IfConfig) return LAYER_BAD_STATE;
    // The network address is each line's own: the shorthold layer keeps it
    // per line and sends it in the frames of the calls on that line. Sent
    // for line 0 only, every other line would go without one.
    if (req->type == CONFIG_NETWORK_ADDRESS) return a->lower->IfConfig(a->lineIdBase | link->lineNo, req);
    return a->lower->IfConfig(a->lineIdBase, req);
}

void tapiUpdateListen(TapiAdapter* adapter) {
    if (!adapter) {
        DBG_F("tapiUpdateListen - empty parameter!");
        return;
    }
    // Line ids are consecutive from the base, and tapiGetLine returns null at numLines, which ends
    // the loop. The null caller keeps that expected miss out of the trace.
    for (LineID id = adapter->lineIdBase;; ++id) {
        TapiLink* link = tapiGetLine(id, nullptr);
        if (!link) break;
        TAPI_STATES(link);
        // Lines without a registered SAP do not listen, and tapiIfListen refuses a line that is
        // not idle, so a call in progress is left alone.
        if (link->NdisSapHandle && link->CallState == LINECALLSTATE_IDLE) {
            // The first call sends an empty parameter block, the second one the capabilities
            // computed from the current service mask.
            tapiIfListen(link, 0);
            tapiIfListen(link, 1);
        }
    }
}

// ---- calls into the layer below
// ----------------------------------------------------------------------------

uint32_t tapiIfListen(TapiLink* link, int enable) {
    TapiAdapter* a = link->adapter;
    if (link->CallState != LINECALLSTATE_IDLE || !a->lower || !a->lower->IfListen) {
        DBG_F("tapiIfListen - Adapter %d Line %d ==> currently not idle", int(link->instance),
              int(link->lineNo));
        return LAYER_BAD_STATE;
    }
    // The zeroed block, without handler, events or capabilities, is what a disable sends.
    IalListenParam p{};
    if (enable) {
        p.cb.context = link;
        p.cb.eventMask = ISDN_EVENT_RING | ISDN_EVENT_DISCONNECT | ISDN_EVENT_IDLE;
        p.cb.cbHandler = tapiCallbackHandler;
        // Modem and G3 fax are always added to the media modes the client listens for; the card's
        // services and the service mask can still take them out again.
        uint32_t m = link->ListenMediaModes | LINEMEDIAMODE_DATAMODEM | LINEMEDIAMODE_G3FAX;
        const HwCardInfo* card = link->cardNo < a->numCards ? &a->hwInfo->cardInfo[link->cardNo] : nullptr;
        uint32_t services = card ? card->bearerMask & ~0x06000000u : 0;
        uint32_t caps = 0;
        for (const TapiServiceRow* r = tapiServiceTable; r->bc; ++r)
            if ((r->mediaMode & m) && (services & r->bc & 0x7FFFF)) caps |= r->bc;
        // Also strips the shared high bits, as the mask lies within 0x7FFFF. For a digital data
        // client and a card mask of 0x43, caps is 0x06000043 and becomes 0x43; with the mask
        // 0x7EF95 only 0x01 remains.
        caps &= a->serviceMask;
        if (!caps) {
            DBG_L("Line %d ==> No services selected for listen", int(link->lineNo));
            // Resets the handler and event mask as well, so a line with no service left sends the
            // same request as a disable.
            p = IalListenParam{};
        } else {
            p.listenCaps = caps;
        }
    }
    return a->lower->IfListen(tapiLineId(link), &p);
}

uint32_t tapiIfDial(TapiLink* link) {
    TapiAdapter* a = link->adapter;
    int ai = int(link->instance), li = int(link->lineNo);
    // The call state is only tested, not changed here; moving the line out of idle is left to the
    // caller and to the events.
    if (link->CallState != LINECALLSTATE_IDLE) {
        DBG_F("tapiIfDial - Adapter %d Line %d ==> `CST_0x%lx` - currently not idle !!", ai, li,
              long(link->CallState));
        return LAYER_BAD_STATE;
    }
    if (!a->lower || !a->lower->IfDial) {
        DBG_E("tapiIfDial - Adapter %d Line %d ==> no lower layer interface %p", ai, li,
              static_cast<const void*>(a->lower));
        return LAYER_BAD_STATE;
    }
    const DialSpeedRow* row = nullptr;
    for (const auto& r : kDialSpeeds)
        if (r.bc == link->attr.bearerCaps) row = &r;
    if (!row) {
        DBG_E("tapiIfDial - Adapter %d Line %d ==> unsupported media mode 0x%lx", ai, li,
              long(link->attr.bearerCaps));
        return LAYER_BAD_PARAM;
    }
    // A speed is accepted only if its class byte is ISDN_CLASS_SPEED and its low 24 bits are in
    // the row's list.
    uint32_t n = link->attr.speed & 0xFFFFFF;
    const DialSpeed* found = nullptr;
    for (size_t i = 0; i < row->count; ++i)
        if ((link->attr.speed & 0xFF000000) == ISDN_CLASS_SPEED && row->accepted[i].code == n)
            found = &row->accepted[i];
    if (found) {
        link->LinkSpeed = found->rate;
    } else {
        // An unlisted speed is corrected, not refused. A V.110 call with code 0x1B, which is not
        // in its list, goes out with code 0x10 at 9600, set for both directions.
        link->LinkSpeed = row->defaultRate;
        link->attr.speed = link->attr.speedBack = ISDN_SPEED(row->defaultCode);
        if (row->trace) {
            if (row->traceRate)
                DBG_E(row->trace, ai, li, long(row->defaultRate));
            else
                DBG_E(row->trace, ai, li);
        }
    }
    IalDialParam p{};
    p.cb.context = link;
    p.cb.eventMask = 0x08007F36;
    p.cb.cbHandler = tapiCallbackHandler;
    p.attr = link->attr;
    p.number = link->dialNumber;
    uint32_t r = a->lower->IfDial(tapiLineId(link), &p);
    // On failure the attributes in the block are discarded, but a speed corrected above stays in
    // the line record.
    if (r != LAYER_OK) return r;
    // The block held a copy of the attributes, so whatever the layer below changed in it reaches
    // the line only through this assignment.
    link->attr = p.attr;
    if (link->attr.bearerCaps == ISDN_BC_MODEM) {
        // Modem calls skip the speed table, where code 1 would give 3100. tapiTranslate pairs the
        // same speed word with 56000 for modem calls.
        link->LinkSpeed = 56000;
        link->attr.speed = link->attr.speedBack = 0x05000001;
    } else if (uint32_t rate = GetSpeedRate(link->attr.speed)) {
        link->LinkSpeed = rate;
    }
    return LAYER_OK;
}

uint32_t tapiIfAccept(TapiLink* link) {
    TapiAdapter* a = link->adapter;
    // Both OFFERING and ACCEPTED are allowed, although the trace names only ACCEPTED.
    if ((link->CallState != LINECALLSTATE_OFFERING && link->CallState != LINECALLSTATE_ACCEPTED) ||
        !a->lower || !a->lower->IfAccept) {
        DBG_F("tapiIfAccept - Adapter %d Line %d ==> not in ACCEPTED state !!", int(link->instance),
              int(link->lineNo));
        return LAYER_BAD_STATE;
    }
    IalAcceptParam p{};
    p.cb.context = link;
    p.cb.eventMask = 0x08007F00;
    p.cb.cbHandler = tapiCallbackHandler;
    // Unlike in tapiIfDial, the attributes are not copied back after the call, so the line keeps
    // its own.
    p.attr = link->attr;
    return a->lower->IfAccept(tapiLineId(link), &p);
}

uint32_t tapiIfDisc(TapiLink* link, uint32_t cause) {
    TapiAdapter* a = link->adapter;
    // Any state but idle may be disconnected. The trace speaks of the idle state also when the
    // lower interface or its entry is absent.
    if (link->CallState == LINECALLSTATE_IDLE || !a->lower || !a->lower->IfDisc) {
        DBG_E("Adapter %d Line %d ==> Disconnect in IDLE state !!", int(link->instance), int(link->lineNo));
        return LAYER_BAD_STATE;
    }
    IalDiscParam p{};
    // The handler and the line are passed again, with an event mask that differs from those of
    // dial and accept.
    p.cb.context = link;
    p.cb.eventMask = 0x08007E80;
    p.cb.cbHandler = tapiCallbackHandler;
    p.cause = cause;
    return a->lower->IfDisc(tapiLineId(link), &p);
}

// ---- disconnect modes and the call timer
// --------------------------------------------------------------------

void tapiDiscMode(TapiLink* link, uint32_t cause) {
    // Several causes share one mode, so the cause cannot be recovered from DiscMode. A new cause
    // needs its own case, or it is traced as unknown.
    uint32_t m;
    switch (cause) {
    case ISDN_CAUSE_NORMAL:
    case ISDN_CAUSE_UNAVAIL:
    case ISDN_CAUSE_OUT_OF_SERVICE:
        m = LINEDISCONNECTMODE_NORMAL;
        break;
    case ISDN_CAUSE_REJECT:
        m = LINEDISCONNECTMODE_REJECT;
        break;
    case ISDN_CAUSE_IGNORE:
    case ISDN_CAUSE_BUSY:
        m = LINEDISCONNECTMODE_BUSY;
        break;
    case ISDN_CAUSE_NO_ANSWER:
    case ISDN_CAUSE_TIMEOUT:
        m = LINEDISCONNECTMODE_NOANSWER;
        break;
    case ISDN_CAUSE_BAD_ADDRESS:
        m = LINEDISCONNECTMODE_BADADDRESS;
        break;
    case ISDN_CAUSE_UNREACHABLE:
        m = LINEDISCONNECTMODE_UNREACHABLE;
        break;
    case ISDN_CAUSE_HARDWARE:
    case ISDN_CAUSE_INCOMPATIBLE:
        m = LINEDISCONNECTMODE_INCOMPATIBLE;
        break;
    case ISDN_CAUSE_CONGESTION:
        m = LINEDISCONNECTMODE_CONGESTION;
        break;
    // These give the same mode as the default branch; listing them keeps known causes out of the
    // error trace.
    case ISDN_CAUSE_OK:
    case ISDN_CAUSE_UNKNOWN:
    case ISDN_CAUSE_FAILURE:
    case ISDN_CAUSE_SHUTDOWN:
        m = LINEDISCONNECTMODE_UNKNOWN;
        break;
    default:
        DBG_E("Adapter %d Line %d ==> unknown disc_mode 0x%lx", int(link->instance), int(link->lineNo),
              long(cause));
        m = LINEDISCONNECTMODE_UNKNOWN;
        break;
    }
    link->DiscMode = m;
}

// Only traces. It starts no timer and leaves the call state alone, so clearing the call after a
// timeout remains the work of onDisconnect and the events that follow.
void TapiCallTimer(TapiLink* link) {
    if (!tapiLinkUsable(link, "TapiCallTimer")) return;
    DBG_E("Adapter %d Line %d ==> TIMEOUT during `CST_0x%08lx` ignored", int(link->instance),
          int(link->lineNo), long(link->CallState));
}
