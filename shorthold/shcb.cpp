// Shorthold and callback layer: instance life cycle, entries, configuration,
// the default event handling and the callback bookkeeping.
#include "shorthold/shcb.h"

#include "ial/hwinfo.h"
#include "ial/line_layer.h"
#include "shorthold/numcheck.h"
#include "shorthold/shcb_trace.h"
#include "sys/base/cfglib.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <cstring>
#include <initializer_list>

namespace {

// A slot holds null or a record whose lines and timers are already set up: shCbInit stores the
// pointer near its end, and shCbIfDeinit clears it before the memory goes back. Entries find their
// line through this table, while the timers carry their record as context.
ShCbAdapter* g_adapters[kLayerMaxAdapters];
// The data of the number checking file is shared by the adapters, so shCbIfDeinit frees it only
// when this count falls to zero.
uint32_t g_adapterCount = 0;

// Environment of the layer (registry, then configuration library), copied
// into each adapter record at init.
struct ShCbEnv {
    uint32_t ShortholdMode;
    uint32_t ShortholdTime;
    uint32_t IgnoreCallbackNumber;
    uint32_t NumberChecking;
    char NumberCheckingSubPath[SHCB_PATH_SIZE];
    // One byte longer than the prefix limit, so that a text of full length still has room for its
    // terminator.
    char CallbackPrefix[SHCB_PREFIX_SIZE + 1];
    uint32_t CallbackPrefixMode;
    uint32_t ForceAnalogBcOnCallback;
};

// The eight parameters: registry value name, id, kind (1 number, 2 string).
struct ShCbParam {
    const char* name;
    // Selects the case in SHCBconfigureParam, so the two must be changed together.
    uint32_t id;
    // Compared directly with the value type of a reconfigure request, so 1 and 2 have to agree
    // with CONFIG_VALUE_NUMBER and CONFIG_VALUE_TEXT.
    uint32_t kind;
};
// A new parameter needs a row here, a case in SHCBconfigureParam and a row in readEnvironment; a
// number that is to be reached by name also needs a row in shCbAdapterNumber.
const ShCbParam kParams[] = {
    {"VendorSpecific\\ShortholdMode", 2, 1},
    {"VendorSpecific\\ShortholdTime", 3, 1},
    {"VendorSpecific\\IgnoreCallbackNumber", 4, 1},
    {"VendorSpecific\\NumberChecking", 5, 1},
    {"VendorSpecific\\NumberCheckingSubPath", 8, 2},
    {"VendorSpecific\\CallbackPrefix", 9, 2},
    {"VendorSpecific\\CallbackPrefixMode", 10, 1},
    {"VendorSpecific\\ForceAnalogBcOnCallback", 11, 1},
};

// How a name is compared depends on the request type. A null result means that the name is not one
// of this layer's, and configReconfigure then hands the request down.
const ShCbParam* findParam(uint32_t type, const char* name) {
    for (const auto& p : kParams)
        if (configNameMatches(type, p.name, name)) return &p;
    return nullptr;
}

template <class F>
uint32_t callLower(F fn, LineID id, auto* rec) {
    // An entry that the layer below leaves null is answered with LAYER_BAD_STATE instead of being
    // called.
    return fn ? fn(id, rec) : uint32_t(LAYER_BAD_STATE);
}

// Saves the caller's handler record, installs the line and genericCbHandler
// (adding `addMask`), and puts the caller's fields back on scope exit.
template <class R>
struct HandDown {
    R* rec;
    cbContext saved;
    // The copy is made before the body overwrites the record. Whoever needs the caller's handler
    // later must store it before constructing this object, as defaultListen and defaultDial do
    // with line->upper.
    HandDown(R* r, ShCbLine* line, uint64_t addMask) : rec(r), saved(r->cb) {
        r->cb.context = line;
        r->cb.cbHandler = genericCbHandler;
        // The caller's own bits stay set and the extra ones are only added. Events that arrive
        // because of the extra bits are held back from the client in shCbPostEvent, which tests
        // the mask saved in line->upper.
        r->cb.eventMask |= addMask;
    }
    ~HandDown() { rec->cb = saved; }
    // A copy would write the saved handler back a second time when its own scope ends.
    HandDown(const HandDown&) = delete;
    HandDown& operator=(const HandDown&) = delete;
};

// Makes a C string of a counted number. The buffer must hold ISDN_NUMBER_DIGITS bytes; a length at
// or above that is cut to one less, which leaves room for the terminator.
void numberText(const IsdnNumber* n, char* out) {
    uint16_t len = n->numberLength < ISDN_NUMBER_DIGITS ? n->numberLength : ISDN_NUMBER_DIGITS - 1;
    std::memcpy(out, n->number, len);
    out[len] = 0;
}

bool isPiafsNoSubaddress(uint32_t protocol) {
    // All bits of one of the two patterns have to be set. 0x07010000 passes the first test and
    // 0x07030000 passes both, but 0x05010000 fails because bit 0x02000000 is missing. A true
    // result makes the callers leave subaddresses out of the number comparison.
    return (protocol & 0x07010000) == 0x07010000 || (protocol & 0x07020000) == 0x07020000;
}

} // namespace

uint32_t shFrameCounter = 0;

ShCbAdapter* shCbAdapterAt(uint32_t index) { return index < kLayerMaxAdapters ? g_adapters[index] : nullptr; }

// Returns null for an id out of range, an empty slot, a line index at or above numLines, or a
// record without this layer's tag. The entries turn that null into LAYER_NO_LINE, so they can use
// the line and its adapter without further checks.
ShCbLine* shCbGetLine(LineID id) {
    if (id >= kLineIdLimit) return nullptr;
    ShCbAdapter* a = shCbAdapterAt(LineAdapterIndex(id));
    if (!a || !a->miniportHandle || LineIndex(id) >= a->numLines) return nullptr;
    ShCbLine* line = &a->lines[LineIndex(id)];
    return line->tag == LINE_TAG_SHORTHOLD ? line : nullptr;
}

// The default set has no timeout entry. A timer left running across the switch could expire after
// the line has moved on to the client or server set, which would take it for its own.
void shSetOps(ShCbLine* line, const ShCbLineOps* ops) {
    if (ops == &shCbDefaultOps) shCancelTimer(line);
    line->ops = ops;
}

// ---- timers ----------------------------------------------------------------------------------

void genericShTimer(void* context, SysTimer*, void*, void*) {
    auto* line = static_cast<ShCbLine*>(context);
    if (!line) {
        SHCB_TRACE(0x200, "genericShTimer - (Null) context !!");
        return;
    }
    // The expiry goes to the set of operations in force now, not to the one in force when the
    // timer was started, so a change of role has to deal with a timer that is still running.
    if (line->ops && line->ops->timeout) line->ops->timeout(line);
}

void shSetTimer(ShCbLine* line, uint32_t ms) {
    if (line->timerInitialized) sys_SetTimer(&line->timer, ms);
}

void shCancelTimer(ShCbLine* line) {
    if (line->timerInitialized && sys_TimerActive(&line->timer)) sys_CancelTimer(&line->timer);
}

bool shTimerRunning(const ShCbLine* line) { return line->timerInitialized && sys_TimerActive(&line->timer); }

namespace {

// Runs once per SHCB_CHECK_INTERVAL_MS for the whole adapter. The first pass ticks the lines
// without holding the lock, so a tick handler is free to take it; the second pass ages the
// callback reservations under the lock.
void shCheckTimer(void* context, SysTimer*, void*, void*) {
    auto* a = static_cast<ShCbAdapter*>(context);
    if (!a) return;
    for (uint32_t i = 0; i < a->numLines; ++i) {
        ShCbLine* line = &a->lines[i];
        if (line->ops && line->ops->tick) line->ops->tick(line, SHCB_CHECK_INTERVAL_MS);
    }
    sys_AcquireLock(&a->lock);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        ShCbLine* line = &a->lines[i];
        // Reservations age only while their line is idle. During a call the remaining time stands
        // still, so the wait for a callback effectively starts when the line is released.
        if (line->state != SHCB_IDLE) continue;
        // Zero means no reservation, so the count stops there; a plain unsigned subtraction would
        // wrap to a huge time. With an interval of 1000, a value of 2500 goes to 1500, 500 and
        // then 0.
        line->callbackTime = line->callbackTime > SHCB_CHECK_INTERVAL_MS ? line->callbackTime - SHCB_CHECK_INTERVAL_MS : 0;
        line->expectedTime = line->expectedTime > SHCB_CHECK_INTERVAL_MS ? line->expectedTime - SHCB_CHECK_INTERVAL_MS : 0;
    }
    sys_ReleaseLock(&a->lock);
}

// Fills only what it finds, so the caller passes a zeroed structure and an absent parameter stays
// zero or empty.
void readEnvironment(NDIS_HANDLE configHandle, uint32_t adapterIndex, ShCbEnv* env) {
    // Row order matters: NumberCheckingSubPath and NumberCheckingFile share one buffer, so when
    // both are present the later row, NumberCheckingFile, wins. The row with the null name ends
    // the loop below.
    EnvEntry table[] = {
        {"VendorSpecific\\ShortholdMode", ENV_TYPE_ULONG, 0, &env->ShortholdMode, 4, 0},
        {"VendorSpecific\\ShortholdTime", ENV_TYPE_ULONG, 0, &env->ShortholdTime, 4, 0},
        {"VendorSpecific\\IgnoreCallbackNumber", ENV_TYPE_ULONG, 0, &env->IgnoreCallbackNumber, 4, 0},
        {"VendorSpecific\\NumberChecking", ENV_TYPE_ULONG, 0, &env->NumberChecking, 4, 0},
        {"VendorSpecific\\NumberCheckingSubPath", ENV_TYPE_STRING, 0, env->NumberCheckingSubPath,
         sizeof env->NumberCheckingSubPath, 0},
        {"VendorSpecific\\NumberCheckingFile", ENV_TYPE_STRING, 0, env->NumberCheckingSubPath,
         sizeof env->NumberCheckingSubPath, 0},
        {"VendorSpecific\\CallbackPrefix", ENV_TYPE_STRING, 0, env->CallbackPrefix, sizeof env->CallbackPrefix, 0},
        {"VendorSpecific\\CallbackPrefixMode", ENV_TYPE_ULONG, 0, &env->CallbackPrefixMode, 4, 0},
        {"VendorSpecific\\ForceAnalogBcOnCallback", ENV_TYPE_ULONG, 0, &env->ForceAnalogBcOnCallback, 4, 0},
        {nullptr, 0, 0, nullptr, 0, 0},
    };
    for (EnvEntry* e = table; e->name; ++e) {
        bool got = false;
        if (configHandle && sys_ParseEnv(configHandle, e) == 0) got = true;
        // This read is tried even when the registry had a value, and it writes to the same
        // destination, so a value from the configuration library replaces the one from the
        // registry.
        if (sys_ParseCfglib(adapterIndex, e) == 0) got = true;
        if (!got) continue;
        if (e->type == ENV_TYPE_ULONG)
            SHCB_TRACE(0x900, "shCbInit - %s = 0x%lx", e->name, long(*static_cast<uint32_t*>(e->dest)));
        else
            SHCB_TRACE(0x900, "shCbInit - %s = \"%s\"", e->name, static_cast<const char*>(e->dest));
    }
    // The string rows keep their terminator whatever was read.
    env->NumberCheckingSubPath[sizeof env->NumberCheckingSubPath - 1] = 0;
    env->CallbackPrefix[sizeof env->CallbackPrefix - 1] = 0;
}

} // namespace

// ---- init and deinit ---------------------------------------------------------------------------

void* shCbInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo,
               const LayerIf** layerIf) {
    // The layer's slot is the frame's slot of the instance, so that the
    // adapter part of every LineID names it; without a frame slot the first
    // free one is taken.
    LineLayerBlock blk;
    // On success the block holds the slot, the memory, the hardware description and the line array
    // that the following lines wire together. On failure the function ends here, with nothing
    // entered in g_adapters.
    if (!lineLayerSetUp<ShCbAdapter, ShCbLine>(g_adapters, "shCbInit", miniportHandle, hwInfo, layerIf,
                                               wmpGetAdapterIndex(miniportHandle), &blk))
        return nullptr;
    const int freeSlot = static_cast<int>(blk.slot);
    auto* a = static_cast<ShCbAdapter*>(blk.mem.address);
    // The descriptor is kept inside the very memory it describes, which is why shCbIfDeinit copies
    // it out before freeing.
    a->memory = blk.mem;
    a->numControllers = blk.hw->ControllerCount;
    a->numLines = blk.hw->ChannelCount;
    a->hwInfo = blk.hw;
    // Must be read before *layerIf is cleared below and later replaced by this layer's own table.
    // Requests that go further down are sent through this pointer.
    a->lower = *layerIf;
    a->configHandle = configHandle;
    a->miniportHandle = miniportHandle;
    a->adapterIndex = blk.slot;
    // The slot goes into the upper half of the ids: slot 2 gives a base of 0x00020000.
    a->baseLineId = blk.slot << 16;
    a->lines = static_cast<ShCbLine*>(blk.lines);
    *layerIf = nullptr;

    // Zeroed because readEnvironment leaves absent parameters alone; without any configuration
    // shorthold, number checking and the prefix are therefore off.
    ShCbEnv env{};
    readEnvironment(configHandle, uint32_t(freeSlot), &env);
    a->NumberChecking = env.NumberChecking;
    a->ShortholdMode = env.ShortholdMode;
    a->ShortholdTime = env.ShortholdTime;
    a->IgnoreCallbackNumber = env.IgnoreCallbackNumber;
    a->ForceAnalogBcOnCallback = env.ForceAnalogBcOnCallback;
    a->CallbackPrefixMode = env.CallbackPrefixMode;
    std::memcpy(a->CallbackPrefix, env.CallbackPrefix, sizeof a->CallbackPrefix);

    if (a->NumberChecking) {
        // An empty path or one that starts with a backslash is refused. As with a file that cannot
        // be read, this only switches number checking off; the adapter still comes up.
        if (env.NumberCheckingSubPath[0] == 0 || env.NumberCheckingSubPath[0] == '\\') {
            SHCB_TRACE(0x200, "shCbInit - NumberCheckingSubPath unacceptable !!");
            SHCB_TRACE(0x200, "shCbInit - NumberChecking disabled !!");
            a->NumberChecking = 0;
        } else if (!ReadNumberCheckFile(env.NumberCheckingSubPath)) {
            a->NumberChecking = 0;
        }
    }

    sys_InitializeLock(&a->lock);
    // With an interval under one second the periodic timer is not set up at all, and then neither
    // the ticks nor the ageing of reservations take place.
    bool checkTimer = SHCB_CHECK_INTERVAL_MS >= 1000;
    if (checkTimer) {
        a->checkTimer.miniport = miniportHandle;
        a->checkTimer.callback = shCheckTimer;
        a->checkTimer.context = a;
        sys_InitializePeriodicTimer(&a->checkTimer);
    } else {
        SHCB_TRACE(0x200, "ialInit - Adapter %ld ==> invalid HW check timer", long(freeSlot));
    }

    for (uint32_t i = 0; i < a->numLines; ++i) {
        ShCbLine* line = &a->lines[i];
        line->tag = LINE_TAG_SHORTHOLD;
        line->lineIndex = uint16_t(i);
        line->adapterIndex = uint16_t(freeSlot);
        line->adapter = a;
        line->state = SHCB_IDLE;
        line->ops = &shCbDefaultOps;
        // The frame packet is tied to the buffer inside the line record, so it stays valid exactly
        // as long as the adapter's memory does.
        line->framePkt.bufSize = SH_FRAME_BUFFER_SIZE;
        line->framePkt.data = line->frame;
        // Every line gets its timer, also with ShortholdMode 0 at init: the
        // mode can be switched on at run time, and a client without a reply
        // timer would wait for an answer (holding its data) for ever.
        {
            line->timer.miniport = miniportHandle;
            line->timer.callback = genericShTimer;
            line->timer.context = line;
            sys_InitializeTimer(&line->timer);
            line->timerInitialized = 1;
        }
    }
    // Started only after the loop, because shCheckTimer walks all lines and uses their ops and
    // state.
    if (checkTimer) sys_SetPeriodicTimer(&a->checkTimer, SHCB_CHECK_INTERVAL_MS);

    // From here on shCbGetLine resolves ids of this adapter, so everything an entry relies on has
    // to be in place before this line.
    g_adapters[freeSlot] = a;
    ++g_adapterCount;
    *layerIf = &shCbLayerIf;
    return a;
}

// The context is the pointer that shCbInit returned. It is searched for in the table rather than
// used directly, so null, an unknown pointer or a second call has no effect. Timers are stopped
// first, since their callbacks use the record and its lock; the memory goes last.
void shCbIfDeinit(void* context) {
    for (uint32_t i = 0; i < kLayerMaxAdapters; ++i) {
        ShCbAdapter* a = g_adapters[i];
        if (!a || a != context) continue;
        // The flag is missing when shCbInit skipped this timer because of a too short interval.
        if (a->checkTimer.flags & SYS_TIMER_INITIALIZED) sys_CancelTimer(&a->checkTimer);
        for (uint32_t l = 0; l < a->numLines; ++l) shCancelTimer(&a->lines[l]);
        sys_FreeLock(&a->lock);
        g_adapters[i] = nullptr;
        if (g_adapterCount) --g_adapterCount;
        if (g_adapterCount == 0) FreeNumberCheckFile();
        // The descriptor lies inside the block that is about to be freed, so the call gets a copy
        // on the stack.
        MemDescriptor mem = a->memory;
        sys_FreeMemory(&mem);
        return;
    }
}

// ---- configuration ---------------------------------------------------------------------------

uint32_t SHCBconfigureParam(ShCbAdapter* a, uint32_t id, const void* value, uint32_t length) {
    // LAYER_OK means that the value is in force at once, CONFIG_NEEDS_RESTART that it can only
    // take effect through a new init, and LAYER_BAD_STATE that the id is unknown.
    if (!value) {
        SHCB_TRACE(0x300, "SHCBconfigureParam - missing value!");
        return LAYER_BAD_PARAM;
    }
    uint32_t number = 0;
    // Ids 8 and 9 carry text. For the other ids the value must point to at least four bytes;
    // length is used by id 9 alone. The copy also does away with any demand on the pointer's
    // alignment.
    if (id != 8 && id != 9) std::memcpy(&number, value, sizeof number);
    switch (id) {
    case 1: return LAYER_OK;
    case 2: a->ShortholdMode = number; return LAYER_OK;
    case 3: a->ShortholdTime = number; return LAYER_OK;
    case 4: a->IgnoreCallbackNumber = number; return LAYER_OK;
    // The checking file is read in shCbInit, so a different value asks for a restart and the
    // present one is accepted as no change. If init switched checking off because of the path or
    // the file, a request for 1 therefore asks for a restart too.
    case 5: return number == a->NumberChecking ? uint32_t(LAYER_OK) : uint32_t(CONFIG_NEEDS_RESTART);
    case 8:
        SHCB_TRACE(0x300, "configureParam - Id (%d) not implemented", int(id));
        return CONFIG_NEEDS_RESTART;
    case 9: {
        // The text comes with its length (terminator included); neither is
        // trusted beyond the prefix field.
        const char* text = static_cast<const char*>(value);
        // Counting stops at the field limit, at the given length or at a NUL, whichever comes
        // first: "00" with length 3 gives 2. A longer text is cut, and an empty one clears the
        // prefix, after which concatOAD adds nothing.
        size_t n = 0;
        while (n < SHCB_PREFIX_SIZE && n < length && text[n]) ++n;
        sys_AcquireLock(&a->lock);
        std::memcpy(a->CallbackPrefix, text, n);
        a->CallbackPrefix[n] = 0;
        sys_ReleaseLock(&a->lock);
        return LAYER_OK;
    }
    case 10: a->CallbackPrefixMode = number; return LAYER_OK;
    case 11: a->ForceAnalogBcOnCallback = number; return LAYER_OK;
    default:
        SHCB_TRACE(0x300, "configureParam - illegal Id (%d)", int(id));
        return LAYER_BAD_STATE;
    }
}

namespace {

// Handles a change of a single parameter by name. A missing name or one that is not in kParams
// belongs to somebody else and goes down; for a known name the request ends here, whatever the
// result.
uint32_t configReconfigure(ShCbAdapter* a, LineID id, ConfigRequest* req) {
    auto* v = configAs<ConfigValueRequest>(req);
    const ShCbParam* p = v->name ? findParam(req->type, v->name) : nullptr;
    if (!p) return callLower(a->lower->IfConfig, id, req);
    SHCB_TRACE(0x1900, "shcbIfConfig ==> CONFIG_RECONFIGURE_VALUE: %s for line %d", v->name, int(v->line));
    if (v->value != CONFIG_VALUE_NUMBER && v->value != CONFIG_VALUE_TEXT) {
        SHCB_TRACE(0x300, "shcbIfConfig - unsupported type (%d)", int(v->value));
        return CONFIG_NEEDS_RESTART;
    }
    if (v->value != p->kind) {
        SHCB_TRACE(0x300, "shCbIfConfig ==> CONFIG_RECONFIGURE_VALUE: illegal type for %s", v->name);
        return LAYER_BAD_PARAM;
    }
    // The parameters belong to the adapter, not to a line. A request for another line than 0 is
    // answered with success but changes nothing, so one that is repeated for each line takes
    // effect once.
    if (v->line != 0) {
        SHCB_TRACE(0x400, "shcbIfConfig ==> CONFIG_RECONFIGURE_VALUE: ignore %s", v->name);
        return LAYER_OK;
    }
    if (p->kind == 1) {
        uint32_t number = v->data.number;
        return SHCBconfigureParam(a, p->id, &number, 4);
    }
    return SHCBconfigureParam(a, p->id, v->data.pointer, v->length);
}

// Cuts off the registry path: "VendorSpecific\\ShortholdMode" becomes "ShortholdMode", the form in
// which the configuration library is asked for it.
const char* paramName(const ShCbParam* p) {
    const char* s = std::strrchr(p->name, '\\');
    return s ? s + 1 : p->name;
}

// Reads one parameter from the configuration library, by instance or by
// the changed variable; a text comes back NUL-terminated (at most 63
// characters). Returns false when the library had no value.
bool readCfglibParam(const ShCbParam* p, void* instance, void* variable, uint32_t* number, char* text,
                     uint32_t* textLength) {
    // Hides the two ways of reading: with an instance the parameter is looked up by its short
    // name, without one the variable handle already says which value is meant. Both library calls
    // report success as 0, which is turned into true here.
    auto read = [&](uint32_t type, void* dest, uint32_t* length) {
        return instance ? sys_CfglibReadInstanceCfgVar(instance, paramName(p), type, dest, length) == 0
                        : sys_CfglibReadVar(variable, int(type), dest, length) == 0;
    };
    if (p->kind == 1) {
        uint32_t length = sizeof *number;
        return read(CFGLIB_TYPE_NUMBER, number, &length);
    }
    constexpr uint32_t kMaxText = 63;
    // A text may be stored as bytes or as text, so both types are tried in that order and the
    // first successful read is used.
    for (uint32_t type : {uint32_t(CFGLIB_TYPE_BYTES), uint32_t(CFGLIB_TYPE_TEXT)}) {
        // Cleared before each attempt, so that nothing from a failed read remains. The caller's
        // buffer must have 64 bytes: 63 characters and the terminator.
        std::memset(text, 0, kMaxText + 1);
        uint32_t length = kMaxText;
        if (read(type, text, &length)) {
            // The reported length is limited before it is used as an index. The length handed back
            // is then measured up to the first NUL, so a terminator counted by the library is not
            // part of it.
            if (length > kMaxText) length = kMaxText;
            text[length] = 0;
            *textLength = uint32_t(std::strlen(text));
            return true;
        }
    }
    return false;
}

uint32_t applyCfglibParam(ShCbAdapter* a, const ShCbParam* p, uint32_t number, const char* text,
                          uint32_t textLength) {
    if (p->kind == 1) {
        SHCB_TRACE(0x900, "Adapter %d ==> %s = 0x%x", int(a->adapterIndex), paramName(p), unsigned(number));
        return SHCBconfigureParam(a, p->id, &number, 4);
    }
    SHCB_TRACE(0x900, "Adapter %d ==> %s = %s(%d)", int(a->adapterIndex), paramName(p), text, int(textLength));
    // The length passed on includes the terminator, while textLength does not.
    return SHCBconfigureParam(a, p->id, text, textLength + 1);
}

// Goes through all parameters of the instance. One that cannot be read keeps its present value and
// does not stop the others. The results of applying are dropped, so a parameter that needs a
// restart is not reported to the caller from here.
void configInstance(ShCbAdapter* a, ConfigRequest* req) {
    void* instance = configInstanceHandle(configAs<ConfigInstanceHandleRequest>(req));
    for (const auto& p : kParams) {
        uint32_t number = 0;
        char text[64];
        uint32_t textLength = 0;
        if (!readCfglibParam(&p, instance, nullptr, &number, text, &textLength)) {
            SHCB_TRACE(0x300, "Adapter %d ==> CONFIG_CFGLIB_INSTANCE_HANDLE %s failed", int(a->adapterIndex),
                       paramName(&p));
            continue;
        }
        applyCfglibParam(a, &p, number, text, textLength);
    }
}

// `findIndex`: the parameter a changed configuration-library variable names.
const ShCbParam* findIndex(const ConfigInstanceVariableRequest* vr) {
    const char* name = nullptr;
    uint32_t length = 0;
    // The name is preset to null, so a lookup that leaves it untouched is treated as a variable
    // without a name.
    sys_CfglibFindVariable(reinterpret_cast<void*>(vr->variable), &name, &length);
    if (!name) {
        SHCB_TRACE(0x1900, "findIndex - variable name is missing");
        return nullptr;
    }
    // The library's name is counted, not terminated.
    char own[64];
    size_t n = length < sizeof own - 1 ? length : sizeof own - 1;
    std::memcpy(own, name, n);
    own[n] = 0;
    for (size_t i = 0; i < sizeof kParams / sizeof kParams[0]; ++i) {
        if (configNameMatches(CONFIG_CFGLIB_INSTANCE_VARIABLE, kParams[i].name, own)) {
            SHCB_TRACE(0x1900, "findIndex - %s is at %d", own, int(i));
            return &kParams[i];
        }
    }
    return nullptr;
}

} // namespace

// A case that ends with break also passes the request to the layer below, after this layer has
// kept what it needs. Reconfiguring a value and a changed variable return their own result
// instead; for the variable that holds only if it names one of this layer's parameters.
uint32_t shcbIfConfig(LineID id, ConfigRequest* req) {
    ShCbLine* line = shCbGetLine(id);
    if (!line) return LAYER_NO_LINE;
    if (!req) return LAYER_BAD_PARAM;
    ShCbAdapter* a = line->adapter;
    switch (req->type) {
    case CONFIG_NETWORK_ADDRESS:
        std::memcpy(line->ownAddress, configAs<ConfigNetworkAddressRequest>(req)->address, SH_NETADDR_SIZE);
        break;
    case CONFIG_LINK_PARAMETERS: {
        const auto* lp = reinterpret_cast<const ShLinkParams*>(req);
        sys_AcquireLock(&a->lock);
        // The copy ends where remoteMagic begins, so a field placed behind it in ShLinkParams
        // would not be saved. The magic itself is kept apart in the line, and its place in the
        // stored parameters is zeroed so that they do not carry it.
        std::memcpy(&line->linkParams, lp, offsetof(ShLinkParams, remoteMagic));
        std::memset(line->linkParams.remoteMagic, 0, sizeof line->linkParams.remoteMagic);
        std::memcpy(line->remoteMagic, lp->remoteMagic, 4);
        line->linkParamsValid = 1;
        sys_ReleaseLock(&a->lock);
        break;
    }
    case CONFIG_COMPRESSION_MODE: {
        const auto* cm = reinterpret_cast<const ShCompressionRequest*>(req);
        sys_AcquireLock(&a->lock);
        line->compression.type = cm->type;
        // A type of zero means that the request says nothing about this direction, and the setting
        // saved earlier for it stays.
        if (cm->send.type) line->compression.send = cm->send;
        if (cm->recv.type) line->compression.recv = cm->recv;
        line->compressionValid = 1;
        sys_ReleaseLock(&a->lock);
        break;
    }
    case CONFIG_CALLBACK_NUMBER: {
        const auto* cb = reinterpret_cast<const ShCallbackRequest*>(req);
        // The side that placed the call waits to be called back and saves whom it expects; the
        // side that answered is the one to call back and saves the number to dial.
        if (line->dialled)
            saveExpectedCaller(line, &cb->dialled);
        else
            saveCallbackNumber(line, &cb->answered);
        break;
    }
    case CONFIG_RECONFIGURE_VALUE:
        return configReconfigure(a, id, req);
    case CONFIG_CFGLIB_INSTANCE_HANDLE:
        configInstance(a, req);
        break;
    case CONFIG_CFGLIB_INSTANCE_VARIABLE: {
        const auto* vr = configAs<ConfigInstanceVariableRequest>(req);
        const ShCbParam* p = findIndex(vr);
        // A variable that is not one of this layer's leaves the switch and goes down like the
        // other requests.
        if (!p) break;
        uint32_t number = 0;
        char text[64];
        uint32_t textLength = 0;
        if (!readCfglibParam(p, nullptr, reinterpret_cast<void*>(vr->variable), &number, text, &textLength)) {
            SHCB_TRACE(0x300, "Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE %s failed", int(a->adapterIndex),
                       paramName(p));
            return CONFIG_NEEDS_RESTART;
        }
        return applyCfglibParam(a, p, number, text, textLength);
    }
    default:
        break;
    }
    return callLower(a->lower->IfConfig, id, req);
}

// ---- entries ----------------------------------------------------------------------------------

uint32_t shCbIfListen(LineID id, IalListenParam* rec) {
    // A line can listen only while it is idle. The order of the checks decides the answer: a busy
    // line reports LAYER_BAD_STATE even if the record is missing too.
    ShCbLine* line = shCbGetLine(id);
    if (!line) return LAYER_NO_LINE;
    if (line->state != SHCB_IDLE) {
        SHCB_TRACE(0x300, "shCbIfListen - Line %d ==> currently not idle (0x%lx)", int(line->lineIndex),
                   long(line->state));
        return LAYER_BAD_STATE;
    }
    if (!rec) return LAYER_BAD_PARAM;
    return line->ops->listen ? line->ops->listen(line, rec) : uint32_t(LAYER_BAD_STATE);
}

// Like listening, dialling requires an idle line. What happens next depends on the line's current
// operations; a set without a dial entry refuses the call.
uint32_t shCbIfDial(LineID id, IalDialParam* rec) {
    ShCbLine* line = shCbGetLine(id);
    if (!line) return LAYER_NO_LINE;
    if (line->state != SHCB_IDLE) {
        SHCB_TRACE(0x300, "shCbIfDial - Line %d ==> currently not idle (0x%lx)", int(line->lineIndex),
                   long(line->state));
        return LAYER_BAD_STATE;
    }
    if (!rec) return LAYER_BAD_PARAM;
    return line->ops->dial ? line->ops->dial(line, rec) : uint32_t(LAYER_BAD_STATE);
}

// Valid only between the ring and its outcome, while the line is offering. Accepting makes the
// line the answering side, which later decides how a callback number is saved and how rings are
// judged.
uint32_t shCbIfAccept(LineID id, IalAcceptParam* rec) {
    ShCbLine* line = shCbGetLine(id);
    if (!line) return LAYER_NO_LINE;
    if (line->state != SHCB_OFFERING) {
        SHCB_TRACE(0x300, "shCbIfAccept - Line %d ==> not in offering state (0x%lx)", int(line->lineIndex),
                   long(line->state));
        return LAYER_BAD_STATE;
    }
    if (!rec) return LAYER_BAD_PARAM;
    line->dialled = 0;
    // The mode is copied at this moment, so a later change of ShortholdMode applies to the next
    // call that is accepted and not to this one.
    line->ownMode = line->adapter->ShortholdMode;
    // The retries of an earlier connection on this line do not count.
    line->callRetry = 0;
    line->frameRetry = 0;
    line->pendingReply = 0;
    // The server operations go in before the accept is passed on, so that events reported while it
    // is still running already reach them.
    shSetOps(line, &shCbServerOps);
    return shCbServerOps.accept(line, rec);
}

// Allowed in every state but idle, so it also serves to refuse a ring or to break off a dial.
uint32_t shCbIfDisc(LineID id, IalDiscParam* rec) {
    ShCbLine* line = shCbGetLine(id);
    if (!line) return LAYER_NO_LINE;
    if (line->state == SHCB_IDLE) {
        SHCB_TRACE(0x300, "shCbIfDisc - Line %d ==> disconnect in idle state", int(line->lineIndex));
        return LAYER_BAD_STATE;
    }
    if (!rec) return LAYER_BAD_PARAM;
    return line->ops->disc ? line->ops->disc(line, rec) : uint32_t(LAYER_BAD_STATE);
}

// There is no check of the state here. The default operations have neither send nor receive, so a
// line refuses data until its role as client or server is set.
uint32_t shCbIfSend(LineID id, pktDesc* pkt) {
    ShCbLine* line = shCbGetLine(id);
    if (!line) return LAYER_NO_LINE;
    if (!pkt || !line->ops->send) return LAYER_BAD_STATE;
    return line->ops->send(line, pkt);
}

uint32_t shCbIfRecv(LineID id, pktDesc* pkt) {
    ShCbLine* line = shCbGetLine(id);
    if (!line) return LAYER_NO_LINE;
    if (!pkt || !line->ops->recv) return LAYER_BAD_STATE;
    return line->ops->recv(line, pkt);
}

// The entries are positional and must stay in the order of the LayerIf fields. shCbInit hands this
// table out in place of the lower one.
const LayerIf shCbLayerIf = {shCbIfDeinit, shcbIfConfig, shCbIfListen, shCbIfDial,
                             shCbIfAccept, shCbIfDisc,   shCbIfSend,   shCbIfRecv};

// The handler that HandDown and defaultRing install in records going down, so events of the layer
// below enter here. It brings the channel flags up to date first and then calls the line's
// operations, which can therefore rely on the flags matching the event.
void genericCbHandler(IsdnEvent* ev, void* context) {
    auto* line = static_cast<ShCbLine*>(context);
    if (!ev || !line) {
        SHCB_TRACE(0x200, "genericCbHandler - (Null) Parameter(s) !!");
        return;
    }
    if (ev->event == ISDN_EVENT_CONNECT) line->channelUp = 1;
    if (ev->event == ISDN_EVENT_DISCONNECT || ev->event == ISDN_EVENT_IDLE) line->channelUp = 0;
    // A disconnect marks the channel as down but still being released. Only idle, or a new
    // connect, ends that phase.
    if (ev->event == ISDN_EVENT_DISCONNECT) line->releasing = 1;
    if (ev->event == ISDN_EVENT_IDLE || ev->event == ISDN_EVENT_CONNECT) line->releasing = 0;
    line->ops->event(line, ev);
}

// ---- posting ----------------------------------------------------------------------------------

void shCbPostEvent(ShCbLine* line, IsdnEvent* ev) {
    // The last step on the way up. Whether the client sees an event depends on the handler and
    // mask it gave with its listen or dial, which are kept in line->upper.
    int lineNo = int(line->lineIndex);
    if (!line->upper.cbHandler) {
        SHCB_TRACE(0x200, "shCbPostEvent - Line %d ==> (Null) callback installed !!", lineNo);
        return;
    }
    // The class bits are taken out first, so an event passes only through its own bit in the mask
    // and not through a class bit that the mask may contain as well.
    if ((ev->event & ~ISDN_CLASS_EVENT) & line->upper.eventMask) {
        if (ev->event != ISDN_EVENT_SEND_DONE && ev->event != ISDN_EVENT_RECV_DONE)
            SHCB_TRACE(0x400, "shCbPostEvent - Line %d ==> deliver `ISDN_EV_0x%lx`", lineNo, long(ev->event));
        line->upper.cbHandler(ev, line->upper.context);
        return;
    }
    // A client that does not want rings cannot accept one either, so the call is refused on its
    // behalf. defaultRing sees the changed cause and puts the line back to idle.
    if (ev->event == ISDN_EVENT_RING) {
        ev->cause = ISDN_CAUSE_REJECT;
        SHCB_TRACE(0x400, "shCbPostEvent - Line %d ==> Listen disabled", lineNo);
        return;
    }
    SHCB_TRACE(0x400, "shCbPostEvent - Line %d ==> skip `ISDN_EV_0x%lx`", lineNo, long(ev->event));
}

// ---- default operations -------------------------------------------------------------------------

namespace {

// Decides whether a ring is offered to the client. The number is first checked or prefixed, then
// cbCheckAccept weighs it against the callback reservations, and only then does it go up. A ring
// that is not taken leaves the line idle with the cause set to reject, apart from one refused by
// the checking file.
void defaultRing(ShCbLine* line, IsdnEvent* ev) {
    ShCbAdapter* a = line->adapter;
    int lineNo = int(line->lineIndex);
    if (line->state != SHCB_IDLE) {
        SHCB_TRACE(0x300, "Line %d ==> EVENT_RING - currently not idle (0x%lx)", lineNo, long(line->state));
        ev->cause = ISDN_CAUSE_REJECT;
        return;
    }
    // Set before the event goes up, because shCbIfAccept refuses a line that is not offering and a
    // client may accept from within its ring handler.
    line->state = SHCB_OFFERING;
    // The layer below offers a refused call to the next listening line in
    // the same record: what this line changed in it (prefix, number from the
    // checking file, attributes of an identified callback) must not reach
    // that line, which would prefix or check the number a second time.
    const IsdnNumber offeredNumber = ev->numberA;
    const connAttr offeredAttr = ev->attr;
    bool prefixed = false;
    // Checking and prefixing exclude each other: with NumberChecking on, the file has the say over
    // the number and no prefix is added.
    if (a->NumberChecking) {
        if (!numberCheck(shLineId(line), &ev->numberA)) {
            // Refused by the file: the offer is released below; the line
            // stays offering until the layer below reports the release.
            IalDiscParam disc{};
            disc.cb.context = line;
            disc.cb.eventMask = SH_MASK_DISC_CHANNEL;
            disc.cb.cbHandler = genericCbHandler;
            disc.cause = ISDN_CAUSE_NORMAL;
            callLower(a->lower->IfDisc, shLineId(line), &disc);
            return;
        }
    } else if (concatOAD(a, lineNo, &ev->numberA)) {
        prefixed = true;
        char text[ISDN_NUMBER_DIGITS];
        numberText(&ev->numberA, text);
        SHCB_TRACE(0x1300, "Line %d ==> Concatenated OAD '%s'", lineNo, text);
    }
    if (cbCheckAccept(line, ev)) {
        // Kept before posting, so that it is already there if the client accepts at once. It is
        // the number as changed by the file or the prefix, and later callback handling starts from
        // it.
        line->number = ev->numberA;
        shCbPostEvent(line, ev);
        // The client refused, or shCbPostEvent did so for it. All traces are removed: the number,
        // the identified callback and the changes in the shared record.
        if (ev->cause != ISDN_CAUSE_OK) {
            line->number.numberLength = 0;
            line->state = SHCB_IDLE;
            line->callbackIdentified = 0;
            ev->numberA = offeredNumber;
            ev->attr = offeredAttr;
        } else if (line->callbackIdentified) {
            // The awaited callback has arrived, so the expectation is used up. If it stayed, it
            // would go on turning away other callers once the line is idle again.
            sys_AcquireLock(&a->lock);
            line->expectedTime = 0;
            sys_ReleaseLock(&a->lock);
        }
        return;
    }
    // Only a prefix that this ring got is taken off again: a number too long
    // for it went up unchanged, and its own leading digits are no prefix.
    if (prefixed) {
        reduceOAD(a, lineNo, &ev->numberA);
        char text[ISDN_NUMBER_DIGITS];
        numberText(&ev->numberA, text);
        SHCB_TRACE(0x1300, "Line %d ==> Original OAD '%s'", lineNo, text);
    } else if (a->NumberChecking) {
        ev->numberA = offeredNumber;
    }
    line->state = SHCB_IDLE;
    ev->cause = ISDN_CAUSE_REJECT;
}

// Starts a connection from a clean state: old blocks go back, a dialling line becomes the client,
// and settings of the previous connection are wiped. Only then does the client hear of the
// connect.
void defaultConnect(ShCbLine* line, IsdnEvent* ev) {
    ShCbAdapter* a = line->adapter;
    // Blocks still held from an earlier phase go back before the roles change.
    shReturnQueues(line);
    // The dialled flag can still be set from an earlier call while an incoming one is being
    // offered; the second condition keeps such a line out of the client role.
    if (line->dialled && line->state != SHCB_OFFERING) {
        line->idleTime = 0;
        line->callRetry = 0; // the retries of an earlier connection do not count
        line->frameRetry = 0;
        line->ops = &shCbClientOps;
        // The client side knows only on or off, so any value of ShortholdMode other than zero
        // becomes SH_MODE_LCP. An accepting line takes over the value itself.
        line->ownMode = a->ShortholdMode ? SH_MODE_LCP : SH_MODE_OFF;
    }
    sys_AcquireLock(&a->lock);
    std::memset(&line->compression, 0, sizeof line->compression);
    line->compressionValid = 0;
    std::memset(&line->linkParams, 0, sizeof line->linkParams);
    line->linkParamsValid = 0;
    std::memset(line->remoteMagic, 0, sizeof line->remoteMagic);
    bool identified = line->callbackIdentified != 0;
    // On an identified callback the link starts with fixed parameters: frames of up to 1500 bytes
    // in both directions and all ACCM bits set, which in PPP means that all 32 control characters
    // are escaped. The flag is used up here, so it counts for one connection.
    if (identified) {
        line->callbackIdentified = 0;
        line->linkParams.type = CONFIG_LINK_PARAMETERS;
        line->linkParams.maxSendFrame = 1500;
        line->linkParams.maxRecvFrame = 1500;
        line->linkParams.sendFraming = 0x100;
        line->linkParams.recvFraming = 0x100;
        line->linkParams.sendAccm = 0xFFFFFFFF;
        line->linkParams.recvAccm = 0xFFFFFFFF;
        line->linkParamsValid = 1;
    }
    sys_ReleaseLock(&a->lock);
    // Called after the lock is released and before the connect is posted, so the settings are
    // replayed before the client starts to use the connection.
    if (identified) shReplayConfig(line);
    line->state = SHCB_CONNECTED;
    shCbPostEvent(line, ev);
}

} // namespace

// The state machine of a line outside shorthold. It sets the new state before passing an event up,
// so a client that calls back into the layer from its handler meets the state that belongs to the
// event.
void shDefaultEvent(ShCbLine* line, IsdnEvent* ev) {
    int lineNo = int(line->lineIndex);
    switch (ev->event) {
    case ISDN_EVENT_DIALTONE:
    case ISDN_EVENT_DIALING:
    case ISDN_EVENT_PROCEEDING:
    case ISDN_EVENT_ALERT:
        line->state = SHCB_DIALING;
        shCbPostEvent(line, ev);
        break;
    case ISDN_EVENT_RING:
        defaultRing(line, ev);
        break;
    case ISDN_EVENT_CONNECT:
        defaultConnect(line, ev);
        break;
    case ISDN_EVENT_DISCONNECT:
        // A repeated disconnect, or one for a line that is already idle, is swallowed, so the
        // client gets a single one per call.
        if (line->state == SHCB_DISCONNECTING || line->state == SHCB_IDLE) break;
        line->state = SHCB_DISCONNECTING;
        shCbPostEvent(line, ev);
        break;
    case ISDN_EVENT_IDLE: {
        // Idle is also reported once per call, and the cleanup below does not run for a line that
        // is already free.
        if (line->state == SHCB_IDLE) break;
        shFlushQueues(line);
        ShCbAdapter* a = line->adapter;
        sys_AcquireLock(&a->lock);
        std::memset(&line->compression, 0, sizeof line->compression);
        line->compressionValid = 0;
        std::memset(&line->linkParams, 0, sizeof line->linkParams);
        line->linkParamsValid = 0;
        sys_ReleaseLock(&a->lock);
        // An empty number also tells cbCheckAccept that this line no longer owns a connection, and
        // lets saveCallbackNumber take the caller's address instead.
        line->number.numberLength = 0;
        // A callback identified for a call that never connected is over.
        line->callbackIdentified = 0;
        // Must come before the post: dial and listen demand an idle line, and a client may start
        // either from this very event.
        line->state = SHCB_IDLE;
        shCbPostEvent(line, ev);
        break;
    }
    case ISDN_EVENT_SEND_DONE:
        // The frame block is the layer's own: it never goes up.
        if (shFrameSendDone(line, ev)) break;
        shCbPostEvent(line, ev);
        break;
    case ISDN_EVENT_CHARGING:
    case ISDN_EVENT_CHARGETICK:
    case ISDN_EVENT_DATE:
    case ISDN_EVENT_REASSIGN_HW:
    case ISDN_EVENT_RECV_DONE:
    case ISDN_EVENT_FACILITY:
    case ISDN_EVENT_PPP_PRIVATE:
        shCbPostEvent(line, ev);
        break;
    default:
        SHCB_TRACE(0x300, "Line %d ==> ShCb - deliver unknown event 0x%lx", lineNo, long(ev->event));
        shCbPostEvent(line, ev);
        break;
    }
}

namespace {

uint32_t defaultListen(ShCbLine* line, IalListenParam* rec) {
    // Saved before HandDown replaces the handler in the record, since this copy is what
    // shCbPostEvent delivers to.
    line->upper = rec->cb;
    ShCbAdapter* a = line->adapter;
    uint32_t r;
    // A record without a handler or with an empty mask goes down unchanged. With this layer's
    // handler filled in, the layer below would see a listener where the caller gave none.
    if (rec->cb.cbHandler && rec->cb.eventMask) {
        HandDown<IalListenParam> hd(rec, line, 0);
        r = callLower(a->lower->IfListen, shLineId(line), rec);
    } else {
        r = callLower(a->lower->IfListen, shLineId(line), rec);
    }
    if (r == LAYER_OK) line->listenCaps = rec->listenCaps;
    return r;
}

uint32_t defaultDial(ShCbLine* line, IalDialParam* rec) {
    ShCbAdapter* a = line->adapter;
    line->discRequested = 0;
    line->number = rec->number;
    line->attr = rec->attr;
    // As in the layers below: a dial refused below keeps the record the line
    // listened with.
    const cbContext listening = line->upper;
    line->upper = rec->cb;
    ShCbLine* taken = nullptr;
    uint32_t takenTime = 0;
    // A reservation found here replaces the number and attributes of the line, and they are copied
    // to the record so that the layer below dials them. HandDown restores only the handler, so the
    // caller finds these two changed after the call.
    if (cbSearchCPN(line, &taken, &takenTime) == 1) {
        rec->attr = line->attr;
        rec->number = line->number;
    }
    // Only the digital bearers get an idle limit; for the others it is 0. A ShortholdTime of 30
    // gives 30000 ms. The largest that still fits is 4294967 seconds; 4294968 is replaced by
    // UINT32_MAX.
    switch (rec->attr.bearerCaps) {
    case ISDN_BC_DATA:
    case ISDN_BC_V110:
    case ISDN_BC_GSM:
    case ISDN_BC_V120:
        // Seconds beyond what milliseconds can count hold off for as long as
        // they can, rather than for what the count leaves once it runs over.
        line->idleLimit = a->ShortholdTime > UINT32_MAX / 1000 ? UINT32_MAX : a->ShortholdTime * 1000;
        break;
    case ISDN_BC_MODEM:
    case ISDN_BC_VOICE:
    case ISDN_BC_BTX:
        // The record got its attributes before this point, so the change stays in the line. It is
        // seen later, when the line's attributes are saved for a callback, and does not affect
        // this dial.
        line->attr.speed = ISDN_CLASS_SPEED;
        line->attr.speedBack = ISDN_CLASS_SPEED;
        line->idleLimit = 0;
        break;
    default:
        line->idleLimit = 0;
        break;
    }
    uint32_t r;
    {
        // The inner scope puts the caller's handler back as soon as the layer below returns,
        // before the result is looked at.
        HandDown<IalDialParam> hd(rec, line, SH_MASK_DIAL_ADD);
        r = callLower(a->lower->IfDial, shLineId(line), rec);
    }
    if (r == LAYER_OK) {
        line->state = SHCB_DIALING;
        line->dialled = 1;
        return r;
    }
    line->upper = listening;
    if (taken) {
        // No call was placed: the reservation stays for the next dial.
        sys_AcquireLock(&a->lock);
        // cbSearchCPN had set the time to zero. It is put back only if it is still zero, so a
        // reservation made in the meantime is not overwritten. The line may be another one than
        // the one that dialled.
        if (taken->callbackTime == 0) taken->callbackTime = takenTime;
        sys_ReleaseLock(&a->lock);
    }
    return r;
}

// Only asks for the release and leaves the state alone; the line moves on when the disconnect and
// idle events arrive at shDefaultEvent.
uint32_t defaultDisc(ShCbLine* line, IalDiscParam* rec) {
    HandDown<IalDiscParam> hd(rec, line, 0);
    return callLower(line->adapter->lower->IfDisc, shLineId(line), rec);
}

} // namespace

// The set of a line without a shorthold role. The null entries are timeout, tick, accept, send and
// receive: timers and ticks pass it by, and data is refused by the entries.
const ShCbLineOps shCbDefaultOps = {nullptr, shDefaultEvent, nullptr, defaultListen, defaultDial,
                                    nullptr, defaultDisc,    nullptr, nullptr};

// ---- numbers and callbacks -------------------------------------------------------------------

int numberMatch(const IsdnNumber* saved, const IsdnNumber* incoming, bool subaddressSwitch) {
    // Compares from the right, because the two ends may see the same number with or without area
    // or country digits. "004930123" loses its zeros to "4930123" and then matches "30123" on the
    // last five digits. Lengths need not agree, so a short extension matches any number that ends
    // in it; an empty text matches nothing.
    auto tailMatch = [](const char* a, size_t la, const char* b, size_t lb) {
        if (la == 0 || lb == 0 || a[0] == 0 || b[0] == 0) return false;
        // Leading zeros are dropped only while more than three characters remain, so "0001"
        // becomes "001" and not "1".
        while (la > 3 && *a == '0') {
            ++a;
            --la;
        }
        while (lb > 3 && *b == '0') {
            ++b;
            --lb;
        }
        if (la > lb) {
            a += la - lb;
            la = lb;
        } else {
            b += lb - la;
            lb = la;
        }
        return la > 0 && std::memcmp(a, b, la) == 0;
    };
    auto len = [](uint16_t l, size_t cap) { return size_t(l < cap ? l : cap - 1); };
    if (!saved || !incoming) return 0;
    if (!tailMatch(saved->number, len(saved->numberLength, ISDN_NUMBER_DIGITS), incoming->number,
                   len(incoming->numberLength, ISDN_NUMBER_DIGITS)))
        return 0;
    // If only one side has a subaddress, the comparison with the empty one fails and the numbers
    // count as different.
    if (subaddressSwitch && (saved->subaddressLength || incoming->subaddressLength)) {
        if (!tailMatch(saved->subaddress, len(saved->subaddressLength, ISDN_SUBADDRESS_SIZE), incoming->subaddress,
                       len(incoming->subaddressLength, ISDN_SUBADDRESS_SIZE)))
            return 0;
    }
    return 1;
}

// Puts the callback prefix in front of a number: "0" and "301234" give "0301234" with length 7.
// The result tells whether the number was changed, which defaultRing needs to know before it takes
// a prefix off again.
bool concatOAD(ShCbAdapter* a, int lineNo, IsdnNumber* n) {
    size_t prefixLen = std::strlen(a->CallbackPrefix);
    size_t numLen = n->numberLength < ISDN_NUMBER_DIGITS ? n->numberLength : ISDN_NUMBER_DIGITS - 1;
    // Without digits, without a prefix or without room for both and the terminator the number
    // stays exactly as it was.
    if (numLen == 0 || prefixLen == 0 || prefixLen + numLen >= ISDN_NUMBER_DIGITS) return false;
    // The areas overlap, hence memmove, and the digits have to move before the prefix is written
    // over their old place.
    std::memmove(n->number + prefixLen, n->number, numLen);
    std::memcpy(n->number, a->CallbackPrefix, prefixLen);
    n->numberLength = uint16_t(prefixLen + numLen);
    n->number[n->numberLength] = 0;
    SHCB_TRACE(0x1300, "Line %d ==> Concatenated OAD '%s'", lineNo, n->number);
    return true;
}

// Undoes concatOAD: with the prefix "0", "0301234" becomes "301234" again. The prefix must really
// be there; otherwise the number is left alone. A number that consists of the prefix alone ends up
// empty.
void reduceOAD(ShCbAdapter* a, int lineNo, IsdnNumber* n) {
    size_t prefixLen = std::strlen(a->CallbackPrefix);
    size_t numLen = n->numberLength < ISDN_NUMBER_DIGITS ? n->numberLength : ISDN_NUMBER_DIGITS - 1;
    char text[ISDN_NUMBER_DIGITS];
    std::memcpy(text, n->number, numLen);
    text[numLen] = 0;
    if (prefixLen == 0 || numLen < prefixLen || std::memcmp(text, a->CallbackPrefix, prefixLen) != 0) {
        SHCB_TRACE(0x300, "Line %d ==> Prefix '%s' is missing in OAD '%s'", lineNo, a->CallbackPrefix, text);
        return;
    }
    std::memmove(n->number, text + prefixLen, numLen - prefixLen);
    n->numberLength = uint16_t(numLen - prefixLen);
    n->number[n->numberLength] = 0;
    SHCB_TRACE(0x1300, "Line %d ==> Reduce OAD to '%s'", lineNo, n->number);
}

// Returns 1 if the line may offer the ring to its client and 0 if it has to refuse. When the call
// is the callback this line waits for, the attributes in the event are replaced and
// callbackIdentified is set, which defaultRing and defaultConnect act on. The number in the event
// is only read.
int cbCheckAccept(ShCbLine* line, IsdnEvent* ring) {
    ShCbAdapter* a = line->adapter;
    int lineNo = int(line->lineIndex);
    bool subSwitch = !isPiafsNoSubaddress(ring->attr.protocol);
    if (!subSwitch) SHCB_TRACE(0x400, "cbCheckAccept: PIAFS");
    char dialIn[ISDN_NUMBER_DIGITS];
    numberText(&ring->numberA, dialIn);

    // The layer below offers a call to its listening lines in two passes. A
    // line that waits for its callback and would take this call (from the
    // number it expects, or from any number when the number is ignored) had
    // its offer in the first pass, or gets none: it listens on another
    // controller of the board or for another number. In the second pass the
    // call is no longer held back for it, or nobody would take it. A line
    // that is to call back refuses the call itself, so it is held back for
    // that line in both passes.
    const bool firstPass = ring->value != 0;

    // A grouped line: a resume of another line's shorthold connection is
    // that line's call, not an offer for this one. The server's signalling
    // call for a held client connection is only a signal: when the client's
    // line is still holding in the second pass, it did not get the call (it
    // listens on another controller of the board) and takes the signal here.
    if (ring->numberB.type & 0x80) {
        // Ownership demands the same length and the same digits, unlike the comparison from the
        // right in numberMatch, and an empty number owns nothing.
        auto owns = [&](const ShCbLine* other) {
            return other != line && shIsShortholdState(other->state) &&
                   other->number.numberLength == ring->numberA.numberLength && other->number.numberLength &&
                   std::memcmp(other->number.number, ring->numberA.number, other->number.numberLength) == 0;
        };
        for (uint32_t i = 0; i < a->numLines; ++i) {
            ShCbLine* other = &a->lines[i];
            if (!owns(other)) continue;
            char own[ISDN_NUMBER_DIGITS];
            numberText(&other->number, own);
            SHCB_TRACE(0x400, "cbCheckAccept - Line %d ==> Shorthold '%s'/Ring '%s'", int(i), own, dialIn);
            SHCB_TRACE(0x1300, "Line %d ==> Resume for Line %d ignored", lineNo, int(i));
            if (!firstPass) {
                // Several held client connections to the same server: the
                // signal is for one still holding, not for one that already
                // dials back (that one's redial answers an earlier signal).
                for (uint32_t k = i; k < a->numLines; ++k) {
                    // The search starts at the owner just found and covers the later lines, since
                    // that owner may itself be busy dialling back already.
                    ShCbLine* held = &a->lines[k];
                    if (!owns(held) || held->ops != &shCbClientOps || held->state != SHCB_SH_HOLD) continue;
                    // One signal wakes one held line. The break keeps the others with the same
                    // number waiting for signals of their own.
                    shClientTriggered(held, dialIn);
                    held->state = SHCB_SH_REDIAL;
                    break;
                }
            }
            // The ring is refused for this line in both passes, whether or not a held line took
            // the signal.
            return 0;
        }
    }

    const connAttr* acceptAttr = nullptr;
    connAttr refAttrCopy{};
    char refText[ISDN_NUMBER_DIGITS] = {};
    const char* kind = "";
    bool decided = false;
    int result = 1;
    for (uint32_t i = line->lineIndex; i < a->numLines && !decided; ++i) {
        ShCbLine* l = &a->lines[i];
        // The lock covers only the copying of the reservation. Comparing and tracing then work on
        // the copies.
        sys_AcquireLock(&a->lock);
        IsdnNumber ref;
        bool expected;
        // A line that expects a call is judged by that expectation even if it also has a callback
        // to place.
        if (l->expectedTime) {
            ref = l->expectedNumber;
            refAttrCopy = l->expectedAttr;
            expected = true;
        } else if (l->callbackTime) {
            ref = l->callbackNumber;
            refAttrCopy = l->callbackAttr;
            expected = false;
        } else {
            sys_ReleaseLock(&a->lock);
            continue;
        }
        sys_ReleaseLock(&a->lock);
        kind = expected ? "from" : "to";
        numberText(&ref, refText);
        SHCB_TRACE(0x1A00, "cbCheckAccept - Line %d ==> Line %d callback '%s'/dialIn '%s'", lineNo, int(i), refText,
                   dialIn);
        bool match = numberMatch(&ref, &ring->numberA, subSwitch) != 0;
        // The line's own reservation settles the matter whatever the result. If it dialled
        // "0301234" and expects the callback, a ring from "301234" matches and is accepted; if it
        // is the one to call that number back, the same ring is refused.
        if (l == line) {
            if (match) {
                if (line->dialled) {
                    acceptAttr = &refAttrCopy;
                } else {
                    SHCB_TRACE(0x1300, "Line %d ==> no Callback possible", lineNo);
                    result = 0;
                }
            } else if (line->dialled && a->IgnoreCallbackNumber) {
                // With IgnoreCallbackNumber any caller counts as the expected one, so the
                // attributes of the original call are used here too.
                acceptAttr = &refAttrCopy;
            } else if (line->dialled) {
                SHCB_TRACE(0x1300, "Line %d ==> Reserved for callback %s '%s'", lineNo, kind, refText);
                result = 0;
            } else {
                SHCB_TRACE(0x1300, "Line %d ==> no Callback %s '%s' possible", lineNo, kind, refText);
                result = 0;
            }
            // Ends the loop before another line's reservation could overwrite refAttrCopy, to
            // which acceptAttr may be pointing.
            decided = true;
        } else if (match) {
            // The call is left to the line it is meant for, provided that line is idle. If it is
            // not, the search goes on to the next reservation.
            if (l->state == SHCB_IDLE && (firstPass || !l->dialled)) {
                SHCB_TRACE(0x1300, "Line %d ==> Callback for Line %d ignored", lineNo, int(i));
                result = 0;
                decided = true;
            }
        } else if (l->dialled && a->IgnoreCallbackNumber && firstPass) {
            // When numbers are ignored, any call could be the one that the other line waits for,
            // so even a caller that does not match is left to it in the first pass.
            SHCB_TRACE(0x1300, "Line %d ==> no Callback %s '%s' reserved", lineNo, kind, refText);
            result = 0;
            decided = true;
        }
    }
    if (acceptAttr) {
        ring->attr = *acceptAttr;
        SHCB_TRACE(0x1300, "Line %d ==> Callback number '%s' identified", lineNo, refText);
        line->callbackIdentified = 1;
    }
    return result;
}

// Uses up a callback reservation for a dial and returns 1, or returns 0 with the line unchanged.
// The line and its remaining time are handed back so that defaultDial can restore the reservation
// if the call is refused below.
int cbSearchCPN(ShCbLine* line, ShCbLine** taken, uint32_t* takenTime) {
    ShCbAdapter* a = line->adapter;
    if (taken) *taken = nullptr;
    int lineNo = int(line->lineIndex);
    bool subSwitch = !isPiafsNoSubaddress(line->attr.protocol);
    if (!subSwitch) SHCB_TRACE(0x400, "cbSearchCPN: PIAFS");
    char dial[ISDN_NUMBER_DIGITS];
    numberText(&line->number, dial);

    ShCbLine* used = nullptr;
    // Held from the search until the time is cleared, so two lines that dial at once cannot both
    // take the same reservation.
    sys_AcquireLock(&a->lock);
    for (uint32_t i = 0; i < a->numLines && !used; ++i) {
        ShCbLine* l = &a->lines[i];
        if (!l->callbackTime) continue;
        char cb[ISDN_NUMBER_DIGITS];
        numberText(&l->callbackNumber, cb);
        SHCB_TRACE(0x1A00, "cbSearchCPN - Line %d ==> check callback '%s'/dial '%s'", int(i), cb, dial);
        if (numberMatch(&l->callbackNumber, &line->number, subSwitch)) {
            SHCB_TRACE(0x400, "Line %d ==> Callback for Line %d cleared", lineNo, int(i));
            // The saved form replaces the dialled one. If "0301234" was saved with its prefix, a
            // dial of "301234" matches and goes out as "0301234".
            line->number = l->callbackNumber;
            used = l;
        }
    }
    // No number matched, but the line may have been blocked for a callback itself. Reservations
    // without a number end up here, because an empty number matches nothing.
    if (!used) {
        if (line->callbackTime == 0) {
            sys_ReleaseLock(&a->lock);
            return 0;
        }
        used = line;
        if (line->callbackNumber.numberLength)
            line->number = line->callbackNumber;
        else if (a->CallbackPrefixMode)
            concatOAD(a, lineNo, &line->number);
        SHCB_TRACE(0x1300, "Line %d ==> Callback reservation cleared", lineNo);
    }
    connAttr attr = used->callbackAttr;
    // Works on a copy, so a reservation that is restored after a failed dial still has its
    // original attributes. A protocol of 0x07000020 is dialled as 0x07000000.
    if (a->ForceAnalogBcOnCallback && (attr.protocol & 0x07000020) == 0x07000020) attr.protocol &= ~0x20u;
    SHCB_TRACE(0x1300, "Line %d ==> Substitute BC 0x%lx/0x%lx for 0x%lx/0x%lx", lineNo, long(attr.bearerCaps),
               long(attr.protocol), long(line->attr.bearerCaps), long(line->attr.protocol));
    line->attr = attr;
    if (taken) *taken = used;
    // Must be read before the next line clears it.
    if (takenTime) *takenTime = used->callbackTime;
    used->callbackTime = 0;
    sys_ReleaseLock(&a->lock);
    return 1;
}

namespace {

uint32_t reservationMs(uint32_t delay) {
    // The delay is in seconds: 10 gives 10000 ms plus the extra time, and 0 stands for the
    // default. The extra is added in both cases.
    uint32_t t = delay ? delay * 1000 : SHCB_CALLBACK_DEFAULT_MS;
    return t + SHCB_CALLBACK_EXTRA_MS;
}

// The digits of a CBCP address: up to NUL, CR, LF or '^', within its field.
void addressDigits(const char* address, IsdnNumber* n) {
    // Everything is cleared first, which also keeps the number terminated, since the last byte is
    // left unwritten. Characters that cannot be dialled are skipped and do not end the number:
    // "+49 (30) 12-34" becomes "49301234". Digits beyond the field are dropped.
    std::memset(n->number, 0, sizeof n->number);
    std::memset(n->subaddress, 0, sizeof n->subaddress);
    n->numberLength = 0;
    n->subaddressLength = 0;
    for (size_t i = 0; i < SH_CALLBACK_ADDRESS_SIZE; ++i) {
        char c = address[i];
        if (c == 0 || c == '\r' || c == '\n' || c == '^') break;
        bool digit = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd');
        if (digit && n->numberLength < ISDN_NUMBER_DIGITS - 1) n->number[n->numberLength++] = c;
    }
}

} // namespace

// Called on the side that dialled. The caller to expect is the number this line dialled; the
// address in the request is only traced. Without a dialled number there is nothing to compare
// with, and an earlier expectation is cancelled.
void saveExpectedCaller(ShCbLine* line, const ShCallbackHalf* half) {
    ShCbAdapter* a = line->adapter;
    uint32_t time = reservationMs(half->delay);
    if (line->number.numberLength == 0) {
        sys_AcquireLock(&a->lock);
        line->expectedTime = 0;
        sys_ReleaseLock(&a->lock);
        return;
    }
    IsdnNumber addr{};
    addressDigits(half->address, &addr);
    char cur[ISDN_NUMBER_DIGITS];
    numberText(&line->number, cur);
    SHCB_TRACE(0x1300, "Line %d ==> save callback CPN '%s'-->'%s' / time %ld ms", int(line->lineIndex), cur,
               addr.number, long(time));
    sys_AcquireLock(&a->lock);
    line->expectedNumber = line->number;
    line->expectedAttr = line->attr;
    line->expectedTime = time;
    sys_ReleaseLock(&a->lock);
}

// Called on the side that answered, with three outcomes: a full number to dial, a reservation that
// leaves the number to the client's dial, or a mere block of the line when no number is known. In
// each case the attributes of the present call are kept for the callback.
void saveCallbackNumber(ShCbLine* line, const ShCallbackHalf* half) {
    ShCbAdapter* a = line->adapter;
    int lineNo = int(line->lineIndex);
    uint32_t time = reservationMs(half->delay);
    // If the caller sent no number, the address in the request stands in for it.
    if (line->number.numberLength == 0) {
        uint32_t type = line->number.type;
        addressDigits(half->address, &line->number);
        line->number.type = type;
    }
    if (line->number.numberLength == 0) {
        SHCB_TRACE(0x1300, "Line %d ==> block line %ld ms for callback", lineNo, long(time));
        sys_AcquireLock(&a->lock);
        // The line is held for its callback with an empty number. Until the time runs out, a ring
        // on it is refused by cbCheckAccept, and its next dial takes the reservation whatever
        // number it uses.
        std::memset(&line->callbackNumber, 0, sizeof line->callbackNumber);
        line->callbackAttr = line->attr;
        line->callbackTime = time;
        sys_ReleaseLock(&a->lock);
        return;
    }
    IsdnNumber cb{};
    // In mode 1 the address from the request is the number to dial, so it gets the prefix now. In
    // the other modes the number is left open.
    if (half->mode == 1) {
        addressDigits(half->address, &cb);
        SHCB_TRACE(0x1300, "Line %d ==> save callback ADDR '%s' / time %ld ms", lineNo, cb.number, long(time));
        concatOAD(a, lineNo, &cb);
    } else {
        char cur[ISDN_NUMBER_DIGITS];
        numberText(&line->number, cur);
        SHCB_TRACE(0x1300, "Line %d ==> save callback OAD '%s' / time %ld ms", lineNo, cur, long(time));
        cb = line->number;
        // A length of zero makes the number match nothing. cbSearchCPN then reaches this
        // reservation through the line itself and keeps the number that the client dials, with the
        // prefix added if CallbackPrefixMode is set.
        cb.numberLength = 0;
    }
    sys_AcquireLock(&a->lock);
    line->callbackNumber = cb;
    line->callbackAttr = line->attr;
    line->callbackTime = time;
    sys_ReleaseLock(&a->lock);
}

// Reports 0 for a line that does not exist, so a caller that has to tell this from a real state
// must pass found, which may otherwise be null.
uint32_t shCbLineState(uint32_t adapterIndex, uint32_t lineIndex, bool* found) {
    ShCbAdapter* a = shCbAdapterAt(adapterIndex);
    if (!a || !a->miniportHandle || lineIndex >= a->numLines) {
        if (found) *found = false;
        return 0;
    }
    if (found) *found = true;
    return a->lines[lineIndex].state;
}

namespace {

ShCbAdapter* managedAdapter(uint32_t adapterIndex) {
    ShCbAdapter* a = shCbAdapterAt(adapterIndex);
    return a && a->miniportHandle ? a : nullptr;
}

} // namespace

// Returns a pointer into the live adapter record, so a write through it takes effect at once,
// without the lock and without the restart check in SHCBconfigureParam. It must not be used after
// the adapter is deinitialised. Names are compared exactly and without the registry path; the text
// parameters are not offered here.
uint32_t* shCbAdapterNumber(uint32_t adapterIndex, const char* name) {
    ShCbAdapter* a = managedAdapter(adapterIndex);
    if (!a || !name) return nullptr;
    struct Row {
        const char* name;
        uint32_t ShCbAdapter::*field;
    };
    static const Row rows[] = {
        {"ShortholdMode", &ShCbAdapter::ShortholdMode},
        {"ShortholdTime", &ShCbAdapter::ShortholdTime},
        {"IgnoreCallbackNumber", &ShCbAdapter::IgnoreCallbackNumber},
        {"NumberChecking", &ShCbAdapter::NumberChecking},
        {"CallbackPrefixMode", &ShCbAdapter::CallbackPrefixMode},
        {"ForceAnalogBcOnCallback", &ShCbAdapter::ForceAnalogBcOnCallback},
    };
    for (const auto& r : rows)
        if (std::strcmp(r.name, name) == 0) return &(a->*r.field);
    return nullptr;
}

// Points at the live field, not at a copy: the text changes with the next update and is gone after
// deinit.
const char* shCbAdapterPrefix(uint32_t adapterIndex) {
    ShCbAdapter* a = managedAdapter(adapterIndex);
    return a ? a->CallbackPrefix : nullptr;
}

// Replaces the prefix as a whole or not at all: a text that is too long is refused and the old
// prefix stays, whereas SHCBconfigureParam cuts it. Length is an upper bound, since a NUL before
// it ends the text, and an empty text switches the prefix off.
bool shCbWriteAdapterPrefix(uint32_t adapterIndex, const char* text, uint32_t length) {
    ShCbAdapter* a = managedAdapter(adapterIndex);
    if (!a || !text) return false;
    size_t n = 0;
    while (n < length && text[n]) ++n;
    if (n > SHCB_PREFIX_SIZE - 1) {
        SHCB_TRACE(0x300, "Managment Update CallbackPrefix: buffer oversized!");
        return false;
    }
    sys_AcquireLock(&a->lock);
    std::memcpy(a->CallbackPrefix, text, n);
    a->CallbackPrefix[n] = 0;
    sys_ReleaseLock(&a->lock);
    return true;
}
