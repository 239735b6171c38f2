// The variable tree the WAN miniport serves through its management
// interface: the root, the four per-adapter tables (Info, Config, Statistics,
// State) and the frame's own callbacks. The current adapter, controller and
// line of a walk are driver-wide; the directory callbacks set them.
#include "ial/hwinfo.h"
#include "ial/ial_mgmt.h"
#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/wmp/wmp.h"

#include "proxy/tapi.h"

#include <cstring>

namespace {

// The line layers' values come from the driver's parts table; a part the
// driver does not carry shows nothing.
const WmpMgmtParts& parts() {
    // Fetched on each call and not cached, so the tree follows a later wmpSetParts.
    return wmpParts().mgmt;
}

// Gives the constant tables below a fixed function address, while the real handler is looked up
// when the row is visited. A missing handler returns NULL, and the row is then absent.
#define TAPI_VAR(name)                                                                                   \
    void* tapi##name##Var(void* data, ManPathEntry* entry, int mode, ManBlock* block) {                  \
        WmpMifHandler f = parts().tapi##name##Var;                                                       \
        return f ? f(data, entry, mode, block) : nullptr;                                                \
    }
TAPI_VAR(Services)
TAPI_VAR(Adapter)
TAPI_VAR(Isr)
TAPI_VAR(Line)
#undef TAPI_VAR

uint32_t g_mifVersion = 0x115;
uint32_t g_slotCount = kWmpMaxAdapters;
uint32_t g_controllerCount = 8;  // largest board
uint32_t g_lineCount = 256;      // largest instance

// The position of the walk. Value callbacks receive no adapter or line of their own and read it
// from here, so a directory callback must have run first. A refused element leaves the old
// position in place.
uint32_t g_curAdapter = 0;
uint32_t g_curController = 0;
uint32_t g_curLine = 0;
char g_curEntity = 's'; // the entity table being walked: 's' signalling, 'n' network

// Rows of the tables.
constexpr MifVariable value(const char* name, uint8_t type, uint8_t size, void* p, uint8_t options = 0) {
    return mifValueRow(name, type, size, p, options);
}
// The parameter tells a shared callback which value its row stands for. Depending on the callback
// it is a byte offset, a variable number or a small selector.
constexpr MifVariable cb(const char* name, uint8_t type, uint8_t size, MifCallback f, uint64_t param = 0,
                         uint8_t attributes = 0, uint8_t options = 0) {
    return mifCallbackRow(name, type, size, f, param, attributes, options);
}
// Counting from 0 lets the callbacks use the element number directly as slot, controller or line
// index.
constexpr MifVariable array(const char* name, MifCallback f, const uint32_t* count, uint8_t options = 0) {
    return mifArrayRow(name, f, count, uint8_t(options | MIF_ARRAY_FROM0));
}
constexpr MifVariable dir(const char* name, const MifVariable* table, uint8_t options = 0) {
    return mifTableRow(name, table, options);
}
// Tables are handed on as bare pointers without a length, so the final row of each must carry this
// flag; without it a walk would run past the array.
constexpr MifVariable last(MifVariable v) {
    v.options = uint8_t(v.options | MIF_LAST);
    return v;
}

// NULL stands both for an index out of range and for a slot without a hardware description, so
// callers need one test only.
const HwInfo* hwOf(uint32_t adapter) {
    return adapter < kWmpMaxAdapters ? wmpAdapters[adapter].hwInfo : nullptr;
}

// The modes in which a directory callback may hand out its table. In any other mode it returns
// NULL and leaves the walk position alone.
bool directoryMode(int mode) {
    return mode == MIF_READ || mode == MIF_WRITE || mode == MIF_DIRECTORY || mode == MIF_DIRECTORY_ALT;
}

// Takes the full 64-bit element number, so a huge value fails the range check instead of being cut
// down to a valid slot first.
bool slotBound(uint64_t index) {
    return index < kWmpMaxAdapters && wmpAdapters[index].mpHandle;
}

// The answer of a callback that has no value to serve: the element is absent,
// and a write it cannot take is refused.
void* noValue(int mode, ManBlock* block) {
    // Reads and other modes just see the element as absent; only a write needs an explicit refusal
    // so that the client learns it was not taken.
    if (mode == MIF_WRITE) man_RefuseWrite(block);
    return nullptr;
}

// ---- value callbacks ---------------------------------------------------------------------------------

void* adapterCountV(void*, ManPathEntry*, int mode, ManBlock* block) {
    // Counts slots that hold a miniport handle, not the size of the table. The result goes into
    // the block's scratch field because the returned pointer has to stay valid after the call.
    if (mode != MIF_READ) return nullptr;
    uint32_t n = 0;
    for (uint32_t i = 0; i < kWmpMaxAdapters; ++i)
        if (wmpAdapters[i].mpHandle) ++n;
    block->scratch = n;
    return &block->scratch;
}

void* memCounterV(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (mode != MIF_READ) return nullptr;
    // Returns the address of the live counter itself, so no copy in the scratch field is needed.
    // Parameter 0 selects the bytes and 1 the blocks.
    return e->parameter ? static_cast<void*>(&sys_AllocMemBlocks) : static_cast<void*>(&sys_AllocMemBytes);
}

// "Logging" (parameter 0) and "Instances" (parameter 1) of ServiceAdapter.
void* serviceV(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    // The "Logging" row shows keptMask of the service record, not the level in wmpEnv.
    uint32_t offset = e->parameter ? offsetof(ServiceAdapterRecord, instances) : offsetof(ServiceAdapterRecord, keptMask);
    if (mode == MIF_READ) return man_ReadValue(block, &ServiceAdapter, offset, e->row);
    if (mode == MIF_WRITE) man_WriteValue(block, data, &ServiceAdapter, offset, e->row);
    return nullptr;
}

// Serves both "II" and "InstanceNo". A write changes the slot alone; wmpEnv, which ifConfigLocked
// works through, keeps its value.
void* instanceNoV(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    if (!slotBound(g_curAdapter)) return nullptr;
    WmpAdapter& a = wmpAdapters[g_curAdapter];
    if (mode == MIF_READ) return man_ReadValue(block, &a, offsetof(WmpAdapter, InstanceNo), e->row);
    if (mode == MIF_WRITE) man_WriteValue(block, data, &a, offsetof(WmpAdapter, InstanceNo), e->row);
    return nullptr;
}

void* instanceNameV(void* data, ManPathEntry*, int mode, ManBlock*) {
    if (!slotBound(g_curAdapter)) return nullptr;
    WmpAdapter& a = wmpAdapters[g_curAdapter];
    if (mode == MIF_READ) return a.InstanceName;
    if (mode == MIF_WRITE && data) {
        const char* name = static_cast<const char*>(data);
        // The search for the terminator stops at kManValueMax, so a value that fills the whole
        // buffer without one is not read beyond its end.
        size_t n = strnlen(name, kManValueMax);
        // A name that is too long is dropped whole and not cut, because a shortened name could be
        // mistaken for another instance's. One byte stays reserved for the terminator that the
        // memset provides.
        if (n > kWmpInstanceNameSize - 1) {
            DBG_E("Management Update InstanceName: buffer oversized!");
            return nullptr;
        }
        std::memset(a.InstanceName, 0, sizeof a.InstanceName);
        std::memcpy(a.InstanceName, name, n);
    }
    return nullptr;
}

// The card information entry of the current controller, at the row's parameter as offset.
void* infoDriverV(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    const HwInfo* hw = hwOf(g_curAdapter);
    if (!hw || !hw->cardInfo) {
        if (mode == MIF_READ) DBG_E("Adapter %d ==> info_driver_v - hwInfo missing", int(g_curAdapter));
        return noValue(mode, block);
    }
    // With a single controller the index is forced to 0, because g_curController may still hold
    // the position of an earlier walk through a larger board.
    uint32_t c = hw->ControllerCount > 1 ? g_curController : 0;
    if (c >= hw->ControllerCount) return noValue(mode, block);
    HwCardInfo* card = &hw->cardInfo[c];
    // The row's parameter is a byte offset into HwCardInfo, and the row itself supplies type and
    // width, so one callback serves all the card rows.
    if (mode == MIF_READ) return man_ReadValue(block, card, uint32_t(e->row->parameter.value), e->row);
    if (mode == MIF_WRITE) man_WriteValue(block, data, card, uint32_t(e->row->parameter.value), e->row);
    return nullptr;
}

// "ControllerCount" (parameter 0) and "ChannelCount" (parameter 1) of HwInfo.
void* infoControllerV(void*, ManPathEntry* e, int mode, ManBlock* block) {
    if (mode != MIF_READ) return nullptr;
    const HwInfo* hw = hwOf(g_curAdapter);
    if (!hw) {
        DBG_E("Adapter %d ==> info_controller_v - hwInfo missing", int(g_curAdapter));
        return nullptr;
    }
    // The counts go through the scratch field, so the client never gets a pointer into the
    // hardware description.
    block->scratch = e->row->parameter.value ? hw->ChannelCount : hw->ControllerCount;
    return &block->scratch;
}

// The line's statistics entry, at the row's parameter as offset.
void* statisticDriverV(void*, ManPathEntry* e, int mode, ManBlock* block) {
    if (mode != MIF_READ) return nullptr;
    const HwInfo* hw = hwOf(g_curAdapter);
    // Line statistics are an array of ChannelCount entries, so the last valid line is ChannelCount
    // - 1; with 30 channels that is 29.
    if (!hw || !hw->lineStats || g_curLine >= hw->ChannelCount) {
        DBG_E("Adapter %d ==> statistic_driver_v - hwInfo missing", int(g_curAdapter));
        return nullptr;
    }
    return man_ReadValue(block, &hw->lineStats[g_curLine], uint32_t(e->row->parameter.value), e->row);
}

// Supplies a constant 0 so that separator rows count as present. Several tables end in such a row,
// and it then carries the end flag.
void* separatorV(void*, ManPathEntry*, int mode, ManBlock* block) {
    if (mode != MIF_READ) return nullptr;
    block->scratch = 0;
    return &block->scratch;
}

// ---- values of the middle layers ------------------------------------------------------------------

// A layer left out of the instance's stack holds none of these values: a
// write to one of them is refused.
void* pppFeaturesV(void* data, ManPathEntry*, int mode, ManBlock* block) {
    // Used when the part is not carried or the slot is not bound. A getter that returns false
    // likewise makes the element absent.
    if (!parts().pppGetFeatures || !slotBound(g_curAdapter)) return noValue(mode, block);
    if (mode == MIF_READ) return parts().pppGetFeatures(g_curAdapter, &block->scratch) ? &block->scratch : nullptr;
    if (mode == MIF_WRITE) {
        if (!data || !parts().pppSetFeatures) return noValue(mode, block);
        uint32_t v;
        // Copied byte by byte because the client's data need not be aligned for a 32-bit read.
        std::memcpy(&v, data, sizeof v);
        if (!parts().pppSetFeatures(g_curAdapter, v)) man_RefuseWrite(block);
    }
    return nullptr;
}

void* shNumberV(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    if (!parts().shCbAdapterNumber || !slotBound(g_curAdapter)) return noValue(mode, block);
    // The row's name is the key by which the layer finds the number. Renaming one of these rows in
    // kAdapterConfig therefore also breaks its lookup, not just its label.
    uint32_t* p = parts().shCbAdapterNumber(g_curAdapter, e->row->name);
    if (!p) return noValue(mode, block);
    if (mode == MIF_READ) return man_ReadValue(block, p, 0, e->row);
    if (mode == MIF_WRITE) man_WriteValue(block, data, p, 0, e->row);
    return nullptr;
}

void* shPrefixV(void* data, ManPathEntry*, int mode, ManBlock* block) {
    if (!parts().shCbAdapterPrefix || !slotBound(g_curAdapter)) return noValue(mode, block);
    if (mode == MIF_READ) return const_cast<char*>(parts().shCbAdapterPrefix(g_curAdapter));
    if (mode == MIF_WRITE) {
        // The layer gets the buffer limit along with the text and decides itself whether the
        // prefix is acceptable; no data, no writer or a refusal all end in a refused write.
        if (!data || !parts().shCbWriteAdapterPrefix ||
            !parts().shCbWriteAdapterPrefix(g_curAdapter, static_cast<const char*>(data), uint32_t(kManValueMax)))
            man_RefuseWrite(block);
    }
    return nullptr;
}

void* pppStateV(void*, ManPathEntry*, int mode, ManBlock* block) {
    // State rows are read only, so a write needs no refusal here. The layer checks adapter and
    // line and says through its result whether there is a value.
    if (mode != MIF_READ || !parts().pppLineState) return nullptr;
    return parts().pppLineState(g_curAdapter, g_curLine, &block->scratch) ? &block->scratch : nullptr;
}

void* shStateV(void*, ManPathEntry*, int mode, ManBlock* block) {
    if (mode != MIF_READ || !parts().shCbLineState) return nullptr;
    // A separate flag is needed because 0 can be a genuine state and so cannot stand for "no such
    // line".
    bool found = false;
    block->scratch = parts().shCbLineState(g_curAdapter, g_curLine, &found);
    return found ? &block->scratch : nullptr;
}

// "ASYNC State" (parameter 0), "ASYNC sendState" (1), "ASYNC recvState" (2).
void* asyncV(void*, ManPathEntry* e, int mode, ManBlock* block) {
    if (mode != MIF_READ || !parts().asyncLineValues) return nullptr;
    uint32_t state = 0;
    uint8_t send = 0, recv = 0;
    if (!parts().asyncLineValues(g_curAdapter, g_curLine, &state, &send, &recv)) return nullptr;
    uint64_t which = e->row->parameter.value;
    // One query fetches all three values and the parameter picks one: 0 gives the state, 1 the
    // send state, anything else the receive state. The 8-bit values are widened into the scratch
    // field.
    block->scratch = which == 0 ? state : which == 1 ? send : recv;
    return &block->scratch;
}

// Backs a function row that is listed in the tree but has no action; executing it changes nothing.
void* nothingF(void*, ManPathEntry*, int, ManBlock*) {
    return nullptr;
}

// ---- values of the IDI abstraction layer ------------------------------------------------------------

// The row's parameter names the layer's variable; controller variables take
// the current controller, line variables the current line.
void* ialV(void* data, ManPathEntry* e, int mode, ManBlock* block) {
    if (!parts().ialMifRead || !slotBound(g_curAdapter)) return noValue(mode, block);
    const MifVariable* r = e->row;
    const uint32_t var = uint32_t(r->parameter.value);
    // Relies on how the variables are numbered: adapter variables first, then controller
    // variables, then line variables. A new variable has to be added inside its own range, or it
    // will be looked up with the wrong index.
    const uint32_t index = var >= IAL_MIF_L_NO_ANSWER_TIMEOUT ? g_curLine
                           : var >= IAL_MIF_C_LINE_END_POINTS ? g_curController
                                                              : 0;
    if (mode == MIF_READ) {
        IalMifValue v{};
        if (!parts().ialMifRead(g_curAdapter, index, var, &v)) return nullptr;
        // A missing text becomes an empty string, because NULL would make the element absent
        // instead of empty.
        if (r->type == MIF_TEXT) return const_cast<char*>(v.text ? v.text : "");
        block->scratch = v.number;
        return &block->scratch;
    }
    if (mode == MIF_WRITE) {
        // The layer checks the value; what it refuses is refused to the client.
        if (!data || !parts().ialMifWrite) return noValue(mode, block);
        bool taken;
        if (r->type == MIF_TEXT) {
            // One byte larger than the longest value and zeroed, so the copy is terminated
            // whatever the client sends. The copy takes kManValueMax bytes regardless of the
            // text's length, so data must point to a buffer of at least that size.
            char text[kManValueMax + 1] = {};
            std::memcpy(text, data, kManValueMax);
            taken = parts().ialMifWrite(g_curAdapter, index, var, 0, text);
        } else {
            uint32_t number = 0;
            // Only as many bytes as the row is wide are taken. For a one-byte row holding 5, the
            // other three bytes stay 0, and on a little-endian machine the number is 5.
            std::memcpy(&number, data, r->size < 4 ? r->size : 4);
            taken = parts().ialMifWrite(g_curAdapter, index, var, number, nullptr);
        }
        if (!taken) man_RefuseWrite(block);
    }
    return nullptr;
}

// "Id", "user[0]", "user[1]" of the entity table being walked.
void* entityV(void*, ManPathEntry* e, int mode, ManBlock* block) {
    if (mode != MIF_READ || !parts().ialMifEntity || !slotBound(g_curAdapter)) return nullptr;
    uint32_t v = 0;
    // The parameter selects the field and g_curEntity the entity, so entityDir must have been
    // visited before these rows are read.
    if (!parts().ialMifEntity(g_curAdapter, g_curLine, g_curEntity, uint32_t(e->row->parameter.value), &v)) return nullptr;
    block->scratch = v;
    return &block->scratch;
}

void* resetF(void* data, ManPathEntry*, int mode, ManBlock*) {
    // Acts only when the client executes the row; browsing or reading the tree must not reset an
    // adapter. The argument text is passed to the layer unexamined.
    if (mode == MIF_EXECUTE && parts().ialMifReset && slotBound(g_curAdapter))
        parts().ialMifReset(g_curAdapter, static_cast<const char*>(data));
    return nullptr;
}

void* trapF(void*, ManPathEntry*, int mode, ManBlock*) {
    // Execute is the only mode that triggers the trap, for the same reason as with the reset.
    if (mode == MIF_EXECUTE && parts().ialMifTrap && slotBound(g_curAdapter)) parts().ialMifTrap(g_curAdapter);
    return nullptr;
}

// ---- tables ------------------------------------------------------------------------------------------

#define CARD_ROW(name, type, size, field) cb(name, type, size, infoDriverV, offsetof(HwCardInfo, field))

constexpr uint8_t kCardNameSize = 32;
constexpr uint8_t kMsnTextSize = 120;

// Three sources meet in one list: the abstraction layer for the card name, the TAPI adapter record
// for the provider and address, and the card entry for the rest. The width given in a CARD_ROW
// must match the field, since values are read by offset and width.
#define CONTROLLER_INFO_ROWS                                                                                 \
    cb("CardName", MIF_TEXT, kCardNameSize, ialV, IAL_MIF_C_CARD_NAME),                                    \
    cb("ProviderInfo        ISDN", MIF_TEXT, 43, tapiAdapterVar, offsetof(TapiAdapter, ProviderInfo)),      \
        cb("WanAddress", MIF_BYTES, 6, tapiAdapterVar, offsetof(TapiAdapter, WanAddress)),                \
        CARD_ROW("Cardtype", MIF_UINT, 2, Cardtype), CARD_ROW("NumBChannels", MIF_UINT, 2, NumBChannels),        \
        CARD_ROW("bearerMask", MIF_HEX, 4, bearerMask), CARD_ROW("Protocol", MIF_UINT, 4, Protocol),         \
        CARD_ROW("Bustype", MIF_UINT, 4, Bustype), CARD_ROW("global_options", MIF_HEX, 4, global_options),   \
        CARD_ROW("b1_protocols", MIF_HEX, 4, b1_protocols), CARD_ROW("b2_protocols", MIF_HEX, 4, b2_protocols), \
        CARD_ROW("b3_protocols", MIF_HEX, 4, b3_protocols),                                                  \
        CARD_ROW("manufacturer_features", MIF_HEX, 4, manufacturer_features),                                \
        CARD_ROW("rtp_prim_payload", MIF_HEX, 4, rtp_prim_payload),                                          \
        CARD_ROW("rtp_add_payload", MIF_HEX, 4, rtp_add_payload),                                            \
        CARD_ROW("manufacturer_features2", MIF_HEX, 4, manufacturer_features2),                              \
        CARD_ROW("Law", MIF_HEX, 1, Law), last(CARD_ROW("extended_features", MIF_HEX, 4, extended_features))

// The three families currently share one list, but controllerTableOf picks them separately, so a
// row can be added to one family without touching the others.
const MifVariable kControllerInfoPassive[] = {CONTROLLER_INFO_ROWS};
const MifVariable kControllerInfoActive[] = {CONTROLLER_INFO_ROWS};
const MifVariable kControllerInfoVirtual[] = {CONTROLLER_INFO_ROWS};

// Values here go through the abstraction layer and not directly to the card entry, so the layer
// can refuse a write. Only LineEndPoints and Protocol are marked writable.
#define CONTROLLER_CONFIG_ROWS                                                                                \
    cb("CardName", MIF_TEXT, kCardNameSize, ialV, IAL_MIF_C_CARD_NAME),                                    \
        cb("NumberTypeMSN", MIF_UINT, 1, ialV, IAL_MIF_C_NUMBER_TYPE_MSN),                                    \
        cb("MultiSubscriberNumbers", MIF_TEXT, kMsnTextSize, ialV, IAL_MIF_C_MSN),                            \
        cb("LineEndPoints", MIF_UINT, 1, ialV, IAL_MIF_C_LINE_END_POINTS, MIF_WRITABLE),                      \
        cb("Protocol", MIF_UINT, 4, ialV, IAL_MIF_C_PROTOCOL, MIF_WRITABLE), last(cb(kMifSeparatorName, MIF_SEPARATOR, 0, separatorV))

const MifVariable kControllerConfigPassive[] = {CONTROLLER_CONFIG_ROWS};
const MifVariable kControllerConfigActive[] = {CONTROLLER_CONFIG_ROWS};
const MifVariable kControllerConfigVirtual[] = {CONTROLLER_CONFIG_ROWS};

#define CONTROLLER_STATE_ROWS                                                                                 \
    cb("CardName", MIF_TEXT, kCardNameSize, ialV, IAL_MIF_C_CARD_NAME), last(cb(kMifSeparatorName, MIF_SEPARATOR, 0, separatorV))

const MifVariable kControllerStatePassive[] = {CONTROLLER_STATE_ROWS};
const MifVariable kControllerStateActive[] = {CONTROLLER_STATE_ROWS};
const MifVariable kControllerStateVirtual[] = {CONTROLLER_STATE_ROWS};

// The tables of one kind (information, configuration, state) for the card
// families: passive (1), active (2 and 3), virtual (4).
struct FamilyTables {
    const MifVariable* passive;
    const MifVariable* active;
    const MifVariable* virtualCard;
};
// Filled by position as passive, active, virtual. Swapped entries would still compile, as all
// three have the same type.
const FamilyTables kInfoTables{kControllerInfoPassive, kControllerInfoActive, kControllerInfoVirtual};
const FamilyTables kConfigTables{kControllerConfigPassive, kControllerConfigActive, kControllerConfigVirtual};
const FamilyTables kStateTables{kControllerStatePassive, kControllerStateActive, kControllerStateVirtual};

// A negative controller means the adapter has just one: card 0 is used, and the error text leaves
// the controller number out.
const MifVariable* controllerTableOf(uint32_t adapter, int controller, const FamilyTables& tables) {
    const HwInfo* hw = hwOf(adapter);
    uint32_t c = controller < 0 ? 0 : uint32_t(controller);
    // Missing hardware data and a controller out of range both become family 0, so they end in the
    // "empty CardFamily" message and an absent directory.
    uint32_t family = (hw && hw->cardInfo && c < hw->ControllerCount) ? wmpCardFamilyOfType(hw->cardInfo[c].Cardtype) : 0;
    switch (family) {
    case 1:
        return tables.passive;
    case 2:
    case 3:
        return tables.active;
    case 4:
        return tables.virtualCard;
    case 0:
        if (controller < 0)
            DBG_E("Adapter %d ==> empty CardFamily", int(adapter));
        else
            DBG_E("Adapter %d Controller %d ==> empty CardFamily", int(adapter), controller);
        return nullptr;
    default:
        if (controller < 0)
            DBG_E("Adapter %d ==> unsupported CardFamily", int(adapter));
        else
            DBG_E("Adapter %d Controller %d ==> unsupported CardFamily", int(adapter), controller);
        return nullptr;
    }
}

// Tables name their callbacks and callbacks return tables, so the callbacks are declared ahead of
// the tables that refer to them.
void* infoC(void*, ManPathEntry* e, int mode, ManBlock*);

// Shown by infoA for boards with two or more controllers; a single-controller board goes straight
// to its controller table.
const MifVariable kMultiControllerInfo[] = {
    cb("ControllerCount", MIF_UINT, 2, infoControllerV, 0),
    cb("ChannelCount", MIF_UINT, 2, infoControllerV, 1),
    last(array("C", infoC, &g_controllerCount)),
};

// The offset has two parts, that of stats within TapiLink and that of the counter within
// TapiStats. The visible row name is the field name itself, so renaming the field changes what
// clients see.
#define LINK_STAT(name) cb(#name, MIF_UINT, 4, tapiLineVar, offsetof(TapiLink, stats) + offsetof(TapiStats, name))
#define LINE_STAT(name, type, field) cb(name, type, 4, statisticDriverV, offsetof(HwLineStats, field))
// Mixes two sources for the same line: LINE_STAT rows come from the hardware line statistics,
// LINK_STAT rows from the TAPI link.
const MifVariable kLineStatistics[] = {
    LINE_STAT("state", MIF_HEX, state),           LINE_STAT("speed", MIF_HEX, speed),
    LINE_STAT("totalConn", MIF_UINT, totalConn),  LINE_STAT("lastCharge", MIF_UINT, lastCharge),
    LINE_STAT("totalCharge", MIF_UINT, totalCharge), LINE_STAT("sendFrames", MIF_UINT, sendFrames),
    LINE_STAT("recvFrames", MIF_UINT, recvFrames), LINE_STAT("sendBytes", MIF_UINT, sendBytes),
    LINE_STAT("recvBytes", MIF_UINT, recvBytes),  LINE_STAT("sigReqCnt", MIF_UINT, sigReqCnt),
    LINE_STAT("netReqCnt", MIF_UINT, netReqCnt),  LINK_STAT(TotalMakeCalls),
    LINK_STAT(TotalAnswers),                      LINK_STAT(TotalPacketsTxOK),
    LINK_STAT(TotalPacketsRxOK),                  LINK_STAT(TotalPacketsTxERR),
    LINK_STAT(TotalPacketsRxERR),                 LINK_STAT(TotalPacketsRxNoBuffer),
    LINK_STAT(TotalTxBytes),                      LINK_STAT(TotalTxPkts),
    LINK_STAT(TotalRxBytes),                      LINK_STAT(TotalRxPkts),
    last(cb(kMifSeparatorName, MIF_SEPARATOR, 0, separatorV)),
};

// The last argument is an index into an array of 4-byte counters, so countErrorHandler with index
// 6 lies 24 bytes into isrCounters.
#define ISR_ROW(name, n) cb(name, MIF_UINT, 4, tapiIsrVar, offsetof(TapiAdapter, isrCounters) + 4 * (n))
#define ADAPTER_STAT(name) cb(#name, MIF_UINT, 4, tapiAdapterVar, offsetof(TapiAdapter, stats) + offsetof(TapiStats, name))

void* statsLine(void*, ManPathEntry* e, int mode, ManBlock*);
// The interrupt counters alternate in memory: even indexes are the plain ones and odd indexes the
// MSI ones. The rows list all plain counters first, hence the order 0, 2, 4, 6, 1, 3, 5, 7.
const MifVariable kAdapterStatistics[] = {
    cb("ControllerCount", MIF_UINT, 2, infoControllerV, 0),
    cb("ChannelCount", MIF_UINT, 2, infoControllerV, 1),
    ISR_ROW("countISR", 0),
    ISR_ROW("countHandler", 2),
    ISR_ROW("countErrorISR", 4),
    ISR_ROW("countErrorHandler", 6),
    ISR_ROW("countISRMSI", 1),
    ISR_ROW("countHandlerMSI", 3),
    ISR_ROW("countErrorISRMSI", 5),
    ISR_ROW("countErrorHandlerMSI", 7),
    ADAPTER_STAT(TotalPacketsTxOK),
    ADAPTER_STAT(TotalPacketsRxOK),
    ADAPTER_STAT(TotalPacketsTxERR),
    ADAPTER_STAT(TotalPacketsRxERR),
    ADAPTER_STAT(TotalPacketsRxNoBuffer),
    ADAPTER_STAT(TotalTxBytes),
    ADAPTER_STAT(TotalTxPkts),
    ADAPTER_STAT(TotalRxBytes),
    ADAPTER_STAT(TotalRxPkts),
    last(array("Line", statsLine, &g_lineCount)),
};

// Protocol is not a value of the line: it reads and writes the card entry of the current
// controller, so a change made under one line shows under the others too.
const MifVariable kLineConfig[] = {
    cb("NoAnswerTimeout", MIF_UINT, 4, ialV, IAL_MIF_L_NO_ANSWER_TIMEOUT, MIF_WRITABLE),
    cb("NumberTypeMSN", MIF_UINT, 1, ialV, IAL_MIF_L_NUMBER_TYPE_MSN, MIF_WRITABLE),
    cb("IsdnPhoneNumber", MIF_TEXT, 24, ialV, IAL_MIF_L_PHONE_NUMBER, MIF_WRITABLE),
    cb("IsdnSubaddress", MIF_TEXT, 24, ialV, IAL_MIF_L_SUBADDRESS, MIF_WRITABLE),
    cb("IsdnMultiSubscriberNumbers", MIF_TEXT, 8, ialV, IAL_MIF_L_MSN, MIF_WRITABLE),
    last(cb("Protocol", MIF_UINT, 4, infoDriverV, offsetof(HwCardInfo, Protocol), MIF_WRITABLE)),
};
void* configLine(void*, ManPathEntry* e, int mode, ManBlock*);
void* configC(void*, ManPathEntry* e, int mode, ManBlock*);
// "II" and "InstanceNo" show the same number, but only the second is writable. The rows served by
// shNumberV carry no parameter, because their names identify the value.
const MifVariable kAdapterConfig[] = {
    cb("II", MIF_UINT, 4, instanceNoV),
    cb("InstanceNo", MIF_UINT, 4, instanceNoV, 0, MIF_WRITABLE),
    cb("InstanceName", MIF_TEXT, kWmpInstanceNameSize, instanceNameV, 0, MIF_WRITABLE),
    cb("DisabledServicesMask", MIF_HEX, 4, tapiServicesVar, offsetof(TapiAdapter, DisabledServicesMask),
       MIF_WRITABLE),
    cb("YalmoFeatures", MIF_HEX, 4, pppFeaturesV, 0, MIF_WRITABLE),
    cb("ShortholdMode", MIF_UINT, 4, shNumberV, 0, MIF_WRITABLE),
    cb("ShortholdTime", MIF_UINT, 4, shNumberV, 0, MIF_WRITABLE),
    cb("IgnoreCallbackNumber", MIF_UINT, 4, shNumberV, 0, MIF_WRITABLE),
    cb("NumberChecking", MIF_UINT, 4, shNumberV, 0, MIF_WRITABLE),
    cb("CallbackPrefix", MIF_TEXT, 32, shPrefixV, 0, MIF_WRITABLE),
    cb("CallbackPrefixMode", MIF_UINT, 4, shNumberV, 0, MIF_WRITABLE),
    cb("ForceAnalogBcOnCallback", MIF_UINT, 4, shNumberV, 0, MIF_WRITABLE),
    cb("NoAnswerTimeout", MIF_UINT, 4, ialV, IAL_MIF_NO_ANSWER_TIMEOUT),
    cb("Protocol", MIF_HEX, 4, ialV, IAL_MIF_PROTOCOL),
    cb("ProtocolSpeed", MIF_HEX, 4, ialV, IAL_MIF_PROTOCOL_SPEED),
    cb("AutomaticReset", MIF_UINT, 4, ialV, IAL_MIF_AUTOMATIC_RESET, MIF_WRITABLE),
    array("C", configC, &g_controllerCount),
    last(array("Line", configLine, &g_lineCount)),
};

const MifVariable* linkTable() {
    return parts().tapiLinkTable;
}
// The link table belongs to a part of the driver, so it is fetched when the directory is opened.
// Without that part the directory is absent.
void* tapiLinkDir(void*, ManPathEntry*, int mode, ManBlock*) {
    return directoryMode(mode) ? const_cast<MifVariable*>(linkTable()) : nullptr;
}

// One table serves both "sigEnt" and "netEnt"; what its rows show depends on which of the two was
// opened last.
const MifVariable kEntity[] = {
    cb("Id", MIF_HEX, 1, entityV, IAL_MIF_ENT_ID),
    cb("user[0]", MIF_HEX, 2, entityV, IAL_MIF_ENT_USER0),
    cb("user[1]", MIF_HEX, 2, entityV, IAL_MIF_ENT_USER1),
    last(cb(kMifSeparatorName, MIF_SEPARATOR, 0, separatorV)),
};
void* entityDir(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (!directoryMode(mode)) return nullptr;
    // The row's parameter is the letter 's' or 'n'. It is stored before the table is returned,
    // because the rows are read only afterwards.
    g_curEntity = char(e->row->parameter.value);
    return const_cast<MifVariable*>(kEntity);
}

// Walks down the layers for one line, from TAPI through PPP, shorthold and ASYNC to the
// abstraction layer and the IDI values. Each group asks its own part, so a missing part removes
// just its own rows.
const MifVariable kLineState[] = {
    cb("TAPI CallState", MIF_HEX, 4, tapiLineVar, offsetof(TapiLink, CallState)),
    cb("TAPI DevState", MIF_HEX, 4, tapiLineVar, offsetof(TapiLink, DevState)),
    cb("TAPI AddrState", MIF_HEX, 4, tapiLineVar, offsetof(TapiLink, AddrState)),
    cb("TAPI Link", MIF_DIR, 0, tapiLinkDir),
    cb("PPP State", MIF_HEX, 4, pppStateV),
    cb("SHCB State", MIF_HEX, 4, shStateV),
    cb("ASYNC State", MIF_HEX, 4, asyncV, 0),
    cb("ASYNC sendState", MIF_HEX, 1, asyncV, 1),
    cb("ASYNC recvState", MIF_HEX, 1, asyncV, 2),
    cb("IAL State", MIF_HEX, 4, ialV, IAL_MIF_S_IAL_STATE),
    cb("IAL -> IDI Line", MIF_UINT, 2, ialV, IAL_MIF_S_IAL_IDI_LINE),
    cb("IAL -> IDI State", MIF_HEX, 4, ialV, IAL_MIF_S_IAL_IDI_STATE),
    cb("========================", MIF_HEX, 4, separatorV),
    cb("IDI State", MIF_HEX, 4, ialV, IAL_MIF_S_IDI_STATE),
    cb("IDI timeoutstate", MIF_HEX, 4, ialV, IAL_MIF_S_IDI_TIMEOUTSTATE),
    cb("IDI recvUnderflow", MIF_HEX, 4, ialV, IAL_MIF_S_IDI_RECV_UNDERFLOW),
    cb("IDI fcActive", MIF_HEX, 4, ialV, IAL_MIF_S_IDI_FC_ACTIVE),
    cb("IDI requestTimer", MIF_HEX, 4, ialV, IAL_MIF_S_IDI_REQUEST_TIMER),
    cb("IDI indTimer", MIF_HEX, 4, ialV, IAL_MIF_S_IDI_IND_TIMER),
    cb("IDI waitInd", MIF_HEX, 4, ialV, IAL_MIF_S_IDI_WAIT_IND),
    cb("IDI sigId", MIF_HEX, 2, ialV, IAL_MIF_S_IDI_SIG_ID),
    cb("IDI netId", MIF_HEX, 2, ialV, IAL_MIF_S_IDI_NET_ID),
    cb("sigEnt", MIF_DIR, 0, entityDir, 's'),
    cb("netEnt", MIF_DIR, 0, entityDir, 'n'),
    cb("IDI -> IAL Line", MIF_UINT, 2, ialV, IAL_MIF_S_IDI_IAL_LINE),
    cb("IDI DumpStatus", MIF_FUNCTION, 0, nothingF),
    last(cb(kMifSeparatorName, MIF_SEPARATOR, 0, separatorV)),
};
void* stateLine(void*, ManPathEntry* e, int mode, ManBlock*);
void* stateC(void*, ManPathEntry* e, int mode, ManBlock*);
const MifVariable kAdapterState[] = {
    cb("Reset", MIF_FUNCTION, 0, resetF),
    cb("ResetWorkItemCount", MIF_UINT, 4, ialV, IAL_MIF_RESET_COUNT),
    cb("ResetWorkItemResult", MIF_HEX, 4, ialV, IAL_MIF_RESET_RESULT),
    cb("ResetWorkItemFlag", MIF_HEX, 4, ialV, IAL_MIF_RESET_FLAG),
    cb("Trap", MIF_FUNCTION, 0, trapF),
    array("C", stateC, &g_controllerCount),
    last(array("Line", stateLine, &g_lineCount)),
};

// ---- directory callbacks -------------------------------------------------------------------------------

// An "A" element: a slot with a miniport handle becomes the current adapter.
bool enterAdapter(ManPathEntry* e, int mode) {
    if (!directoryMode(mode) || !slotBound(e->parameter)) return false;
    // Set only after both checks have passed, so a refused element does not move the walk to an
    // unbound slot.
    g_curAdapter = uint32_t(e->parameter);
    return true;
}

bool enterLine(ManPathEntry* e, int mode) {
    // The limit is the channel count of the current adapter, so enterAdapter must have succeeded
    // first. The test is made on the full element number, before it is narrowed to 32 bits.
    if (!directoryMode(mode) || e->parameter >= wmpGetHwInfoNumChannels(g_curAdapter)) return false;
    g_curLine = uint32_t(e->parameter);
    return true;
}

void* infoA(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (!enterAdapter(e, mode)) return nullptr;
    const HwInfo* hw = hwOf(g_curAdapter);
    // With several controllers the choice is left to the "C" elements below, and infoC sets the
    // current controller.
    if (hw && hw->ControllerCount >= 2) return const_cast<MifVariable*>(kMultiControllerInfo);
    // No "C" element is visited on this path, so the current controller is set here; otherwise
    // ialV would use the one from an earlier walk.
    g_curController = 0;
    return const_cast<MifVariable*>(controllerTableOf(g_curAdapter, -1, kInfoTables));
}

bool enterController(ManPathEntry* e, int mode) {
    // Works like enterLine, but is bounded by the number of cards of the current adapter.
    if (!directoryMode(mode) || e->parameter >= wmpGetHwInfoNumCards(g_curAdapter)) return false;
    g_curController = uint32_t(e->parameter);
    return true;
}

void* infoC(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (!enterController(e, mode)) return nullptr;
    // Passes the real controller number, never -1, so a failure message names the controller
    // concerned.
    return const_cast<MifVariable*>(controllerTableOf(g_curAdapter, int(g_curController), kInfoTables));
}
void* configC(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (!enterController(e, mode)) return nullptr;
    return const_cast<MifVariable*>(controllerTableOf(g_curAdapter, int(g_curController), kConfigTables));
}
void* stateC(void*, ManPathEntry* e, int mode, ManBlock*) {
    if (!enterController(e, mode)) return nullptr;
    return const_cast<MifVariable*>(controllerTableOf(g_curAdapter, int(g_curController), kStateTables));
}

// The same rows serve every adapter; the callbacks tell them apart by g_curAdapter, which
// enterAdapter has just set.
void* configA(void*, ManPathEntry* e, int mode, ManBlock*) {
    return enterAdapter(e, mode) ? const_cast<MifVariable*>(kAdapterConfig) : nullptr;
}
void* configLine(void*, ManPathEntry* e, int mode, ManBlock*) {
    return enterLine(e, mode) ? const_cast<MifVariable*>(kLineConfig) : nullptr;
}
void* statsA(void*, ManPathEntry* e, int mode, ManBlock*) {
    return enterAdapter(e, mode) ? const_cast<MifVariable*>(kAdapterStatistics) : nullptr;
}
void* statsLine(void*, ManPathEntry* e, int mode, ManBlock*) {
    return enterLine(e, mode) ? const_cast<MifVariable*>(kLineStatistics) : nullptr;
}
void* stateA(void*, ManPathEntry* e, int mode, ManBlock*) {
    return enterAdapter(e, mode) ? const_cast<MifVariable*>(kAdapterState) : nullptr;
}
void* stateLine(void*, ManPathEntry* e, int mode, ManBlock*) {
    return enterLine(e, mode) ? const_cast<MifVariable*>(kLineState) : nullptr;
}

// AdapterCount can be smaller than the highest "A" index plus one, since bound slots need not be
// contiguous: with slots 0 and 2 in use it shows 2, and element 1 is absent.
const MifVariable kInfo[] = {
    cb("AdapterCount", MIF_UINT, 4, adapterCountV),
    last(array("A", infoA, &g_slotCount)),
};
const MifVariable kConfig[] = {
    cb("Logging", MIF_HEX, 4, serviceV, 0),
    cb("AdapterCount", MIF_UINT, 4, adapterCountV),
    array("A", configA, &g_slotCount),
    last(cb("Instances", MIF_UINT, 4, serviceV, 1)),
};
// The two memory counters are driver-wide, so they stand beside the adapter array and not inside
// it.
const MifVariable kStatistics[] = {
    cb("AdapterCount", MIF_UINT, 4, adapterCountV),
    cb("AllocMemBytes", MIF_UINT, 4, memCounterV, 0),
    cb("AllocMemBlocks", MIF_UINT, 4, memCounterV, 1),
    last(array("A", statsA, &g_slotCount)),
};
const MifVariable kState[] = {
    cb("AdapterCount", MIF_UINT, 4, adapterCountV),
    last(array("A", stateA, &g_slotCount)),
};

// Starts out zeroed, which marks it as not yet filled for wmpManagementRoot and also supplies the
// terminator after the copy.
char g_build[32];

// The entry point of every walk. Its two value rows point directly at driver variables, while the
// four directories lead to tables whose contents are worked out by callbacks.
MifVariable g_root[] = {
    value("MIF Version", MIF_HEX, 4, &g_mifVersion),
    value("Build", MIF_TEXT, sizeof g_build, g_build),
    dir("Info", kInfo),
    dir("Config", kConfig),
    dir("Statistics", kStatistics),
    last(dir("State", kState)),
};

} // namespace

const MifVariable* wmpManagementRoot() {
    // Copies the version on the first call only. At most 31 characters are written, so the last
    // byte stays 0. Take the tree through this function, because "Build" is empty before the first
    // call.
    if (!g_build[0]) std::strncpy(g_build, wmpVersionNumber, sizeof g_build - 1);
    return g_root;
}
