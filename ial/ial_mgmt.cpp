// The layer's values in the miniport's management tree. Reads answer
// what the instance holds right now; writes change the running instance only
// (the registry and the configuration library keep their values).
#include "ial/ial_mgmt.h"

#include "ial/ial_call.h"
#include "ial/ial_trace.h"
#include "ial/idi_binding.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Texts handed to the tree; they live until the next read.
char g_text[128];

// The range test comes before the table access. An index out of range, an empty slot and a slot
// whose miniportHandle is not set all give null, so callers need a single test.
IAL_CONTEXT* instanceOf(uint32_t adapter) {
    if (adapter >= IAL_MAX_ADAPTERS) return nullptr;
    IAL_CONTEXT* a = ialAdapters[adapter];
    return a && a->miniportHandle ? a : nullptr;
}

// Every text result shares g_text, so the next text read overwrites the last one. snprintf always
// terminates and cuts at 127 characters, so a long list of numbers is shown shortened instead of
// failing.
const char* keep(const std::string& s) {
    std::snprintf(g_text, sizeof g_text, "%s", s.c_str());
    return g_text;
}

// The controller's own name, as it answers IDI_SYNC_REQ_NAME.
bool cardName(uint32_t adapter, uint32_t ctrl, IalMifValue* out) {
    // The binding table is separate from ialAdapters and has its own handle, so passing instanceOf
    // in ialMifRead does not settle this test.
    const IdiAdapterEntry& ent = idiAdapters[adapter];
    if (!ent.miniportHandle) return false;
    // An index past the controllers falls back to controller 0 instead of failing: with one
    // controller, index 3 gives the name of controller 0. msnList does the same, while the line
    // count and protocol reads refuse such an index.
    if (ctrl >= ent.Controller || ctrl >= IAL_MAX_CONTROLLERS) ctrl = 0;
    IdiRequestFunc f = ent.requests[ctrl];
    if (!f) {
        IAL_E("str_cntrlr_idi: Adapter %d Request function missing", static_cast<int>(adapter));
        return false;
    }
    // The block carries the request code in and the answer out. The answer is copied right after
    // the call, which relies on the request being completed before f returns.
    ENTITY q{};
    q.Rc = IDI_SYNC_REQ_NAME;
    f(&q);
    // The extra zeroed byte keeps the name terminated even when the answer fills all
    // IDI_SYNC_NAME_MAX bytes.
    char name[IDI_SYNC_NAME_MAX + 1] = {};
    std::memcpy(name, idiSyncBytes(&q) + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
    out->text = keep(name);
    return true;
}

// The number list of a controller read as multiple subscriber numbers.
const IdiControllerNumbers* msnList(uint32_t adapter, uint32_t ctrl, const char* what) {
    const IdiAdapterEntry& ent = idiAdapters[adapter];
    if (ctrl >= ent.Controller || ctrl >= IAL_MAX_CONTROLLERS) ctrl = 0;
    if (!ent.msn || !ent.numbers[ctrl].valid) {
        IAL_E("cfg_cntrlr_idi: unable to show %s from non MSN protocol", what);
        return nullptr;
    }
    // Points into the binding table and is not a copy; both callers read it at once and do not
    // keep it.
    return &ent.numbers[ctrl];
}

bool readController(IAL_CONTEXT* a, uint32_t adapter, uint32_t ctrl, uint32_t var, IalMifValue* out) {
    switch (var) {
    case IAL_MIF_C_LINE_END_POINTS:
        if (ctrl >= a->numControllers || ctrl >= IAL_MAX_CONTROLLERS) return false;
        out->number = a->usedLines[ctrl];
        return true;
    case IAL_MIF_C_PROTOCOL:
        // The pointers are tested from the outside in before the card entry is read; if either is
        // null the element counts as absent.
        if (ctrl >= a->numControllers || !a->hwInfo || !a->hwInfo->cardInfo) return false;
        out->number = a->hwInfo->cardInfo[ctrl].Protocol;
        return true;
    case IAL_MIF_C_CARD_NAME: return cardName(adapter, ctrl, out);
    case IAL_MIF_C_NUMBER_TYPE_MSN: {
        const IdiControllerNumbers* rec = msnList(adapter, ctrl, "NumberTypeMSN");
        if (!rec) return false;
        out->number = rec->mode;
        return true;
    }
    case IAL_MIF_C_MSN: {
        const IdiControllerNumbers* rec = msnList(adapter, ctrl, "MSN");
        if (!rec) return false;
        std::string s;
        // The separator goes before every number except the first, so three numbers give "a;b;c".
        // An empty list gives an empty text and still counts as a successful read.
        for (size_t i = 0; i < rec->numbers.size(); ++i) s += (i ? ";" : "") + rec->numbers[i];
        out->text = keep(s);
        return true;
    }
    default: return false;
    }
}

// A line without a table yields an empty string, so its MSN element reads as empty text and not as
// absent.
std::string numberTable(const IalNumberEntry* t) {
    std::string s;
    if (!t) return s;
    for (uint32_t i = 0; i < IAL_NUMBER_ENTRIES; ++i) {
        // The length only marks an entry as used; the copied text is bounded by the size of the
        // field, so a number that fills it needs no terminator. Because the separator depends on s
        // and not on i, skipped entries leave no stray ';': with only entries 0 and 2 used the
        // result is "a;c".
        if (!t[i].length) continue;
        if (!s.empty()) s += ';';
        s.append(t[i].number, strnlen(t[i].number, sizeof t[i].number));
    }
    return s;
}

bool readLine(IAL_CONTEXT* a, uint32_t line, uint32_t var, IalMifValue* out) {
    if (line >= a->numLines) return false;
    // One index selects both a Link and a real line, but the two need not be bound to each other.
    // The IAL_IDI values follow l->ilnk to the bound line, whereas the IDI values describe the
    // real line at this index.
    const Link* l = &a->links[line];
    const iLnk* il = &a->ilinks[line];
    switch (var) {
    case IAL_MIF_L_NO_ANSWER_TIMEOUT: out->number = il->reqTimeout; return true;
    case IAL_MIF_L_NUMBER_TYPE_MSN: out->number = l->flag_range_check; return true;
    case IAL_MIF_L_PHONE_NUMBER: out->text = keep(std::string(l->oad, strnlen(l->oad, sizeof l->oad))); return true;
    case IAL_MIF_L_SUBADDRESS: out->text = keep(std::string(l->osa, strnlen(l->osa, sizeof l->osa))); return true;
    case IAL_MIF_L_MSN: out->text = keep(numberTable(l->numberTable)); return true;
    case IAL_MIF_S_IAL_STATE:
        if (!l->stats) return false;
        out->number = l->stats->state;
        return true;
    case IAL_MIF_S_IAL_IDI_LINE:
    case IAL_MIF_S_IAL_IDI_STATE:
        if (!l->ilnk) return false;
        out->number = var == IAL_MIF_S_IAL_IDI_LINE ? l->ilnk->lineIndex : l->ilnk->state;
        return true;
    case IAL_MIF_S_IDI_STATE: out->number = il->state; return true;
    case IAL_MIF_S_IDI_TIMEOUTSTATE: out->number = il->savedState; return true;
    case IAL_MIF_S_IDI_RECV_UNDERFLOW: out->number = il->recvMiss; return true;
    case IAL_MIF_S_IDI_FC_ACTIVE: out->number = il->fcActive; return true;
    case IAL_MIF_S_IDI_REQUEST_TIMER: out->number = il->reqTimer; return true;
    case IAL_MIF_S_IDI_IND_TIMER: out->number = static_cast<uint32_t>(il->waitTimer); return true;
    case IAL_MIF_S_IDI_WAIT_IND: out->number = il->waitInd; return true;
    case IAL_MIF_S_IDI_SIG_ID: out->number = il->sigId; return true;
    case IAL_MIF_S_IDI_NET_ID: out->number = il->netId; return true;
    case IAL_MIF_S_IDI_IAL_LINE:
        // An unbound real line has no Link index to show, so the element is absent instead of
        // showing 0, which would be a valid line.
        if (!il->link) return false;
        out->number = il->link->lineIndex;
        return true;
    default: return false;
    }
}

// A new own number or subaddress of a Link: at most 23 characters.
bool writeOwn(IAL_CONTEXT* a, char* dst, uint16_t* len, const char* text, const char* what) {
    // The scan stops at 128, so an overlong text is refused without measuring all of it. The test
    // runs before the lock is taken, so a refusal leaves the old value intact and has nothing to
    // release.
    const size_t n = strnlen(text, 128);
    if (n >= 24) {
        IAL_E("Managment Update %s: buffer oversized!", what);
        return false;
    }
    // Text and length change under one lock so that other holders of it see a matching pair.
    // Clearing all 24 bytes first supplies the terminator and removes the old tail: "12" written
    // over "4711" leaves just "12" with length 2. An empty text clears the value.
    sys_AcquireLock(&a->lock);
    std::memset(dst, 0, 24);
    std::memcpy(dst, text, n);
    *len = static_cast<uint16_t>(n);
    sys_ReleaseLock(&a->lock);
    return true;
}

} // namespace

bool ialMifRead(uint32_t adapter, uint32_t index, uint32_t var, IalMifValue* out) {
    IAL_CONTEXT* a = instanceOf(adapter);
    if (!a || !out) return false;
    *out = IalMifValue{};
    switch (var) {
    case IAL_MIF_NO_ANSWER_TIMEOUT: out->number = a->NoAnswerTimeout; return true;
    case IAL_MIF_PROTOCOL: out->number = a->defaultProtocol; return true;
    case IAL_MIF_PROTOCOL_SPEED: out->number = a->defaultSpeed; return true;
    case IAL_MIF_AUTOMATIC_RESET: out->number = a->allowedWork; return true;
    case IAL_MIF_RESET_COUNT:
    case IAL_MIF_RESET_RESULT:
        // Without a work item both elements are absent, which differs from a count or result of
        // zero.
        if (!a->workItem) return false;
        out->number = var == IAL_MIF_RESET_COUNT ? __atomic_load_n(&a->workItem->pending, __ATOMIC_ACQUIRE)
                                                 : a->workItem->result;
        return true;
    case IAL_MIF_RESET_FLAG: out->number = a->pendingWork; return true;
    default: break;
    }
    // Everything from 0x20 to 0x3F goes to the controller reader and the rest to the line reader.
    // Codes in the gaps end in a default there: 0x30 is refused by readController, 8 by readLine.
    // A new controller variable must stay below 0x40.
    if (var >= IAL_MIF_C_LINE_END_POINTS && var < IAL_MIF_L_NO_ANSWER_TIMEOUT)
        return readController(a, adapter, index, var, out);
    return readLine(a, index, var, out);
}

bool ialMifWrite(uint32_t adapter, uint32_t index, uint32_t var, uint32_t number, const char* text) {
    IAL_CONTEXT* a = instanceOf(adapter);
    if (!a) return false;
    switch (var) {
    case IAL_MIF_AUTOMATIC_RESET:
        // Only the kinds of work the layer knows can be allowed.
        sys_AcquireLock(&a->lock);
        // Unknown bits are dropped silently and the write still succeeds. ialReset masks its
        // request with this set, so after writing 0 a reset adds no work and schedules nothing
        // unless some was already pending.
        a->allowedWork = number & IAL_WORK_ALLOWED;
        sys_ReleaseLock(&a->lock);
        return true;
    case IAL_MIF_C_LINE_END_POINTS:
        if (index >= a->numControllers) return false;
        // The lines of a running instance cannot be redistributed: traced, nothing changes.
        IALconfigureParam(a, index, 0, 9, &number, 4);
        return false;
    case IAL_MIF_C_PROTOCOL:
        // IALconfigureParam answers with a code, and only 13 is reported as success.
        if (index >= a->numControllers) return false;
        // Checked against the controller's protocols as every other change is.
        return IALconfigureParam(a, index, 0, 14, &number, 4) == 13;
    default: break;
    }
    // From here on index means a line. Adapter and controller variables must be settled in the
    // switch above, or their index would be tested against numLines.
    if (index >= a->numLines) return false;
    Link* l = &a->links[index];
    switch (var) {
    case IAL_MIF_L_NO_ANSWER_TIMEOUT:
        // This changes the real line at the same index, not the one bound to l, and so matches
        // what readLine returns.
        a->ilinks[index].reqTimeout = number;
        return true;
    case IAL_MIF_L_NUMBER_TYPE_MSN:
        // Tested before the cast to eight bits; otherwise 256 would be stored as 0 and accepted.
        if (number > 3) {
            IAL_E("Adapter %d Line %d - illegal NumberTypeMSN %u", static_cast<int>(adapter), static_cast<int>(index),
                  number);
            return false;
        }
        l->flag_range_check = static_cast<uint8_t>(number);
        return true;
    // A null text is refused before writeOwn measures it, while an empty one is valid.
    case IAL_MIF_L_PHONE_NUMBER: return text && writeOwn(a, l->oad, &l->oadLen, text, "IsdnPhoneNumber");
    case IAL_MIF_L_SUBADDRESS: return text && writeOwn(a, l->osa, &l->osaLen, text, "IsdnSubaddress");
    case IAL_MIF_L_MSN:
        IAL_E("Adapter %d Line %d - MSN config error", static_cast<int>(adapter), static_cast<int>(index));
        return false;
    default: return false;
    }
}

bool ialMifEntity(uint32_t adapter, uint32_t line, char entity, uint32_t field, uint32_t* value) {
    IAL_CONTEXT* a = instanceOf(adapter);
    // On every failure *value is left untouched, so a caller must look at the result first.
    if (!a || !value || line >= a->numLines) return false;
    const iLnk* il = &a->ilinks[line];
    const ENTITY* e;
    if (entity == 's')
        e = &il->sigEnt;
    else if (entity == 'n')
        e = &il->netEnt;
    else {
        IAL_E("states_channel_idi_ent_v: illegal param (%c)", entity);
        return false;
    }
    switch (field) {
    case IAL_MIF_ENT_ID: *value = e->Id; return true;
    case IAL_MIF_ENT_USER0: *value = e->user[0]; return true;
    case IAL_MIF_ENT_USER1: *value = e->user[1]; return true;
    default: return false;
    }
}

void ialMifReset(uint32_t adapter, const char* argument) {
    if (adapter >= IAL_MAX_ADAPTERS) {
        IAL_E("states_reset_f: illegal adapter %d", static_cast<int>(adapter));
        return;
    }
    IAL_CONTEXT* a = instanceOf(adapter);
    // ialReset refuses a null line, so an instance without lines has nothing to pass and is left
    // alone.
    if (!a || !a->numLines) return;
    // Only the first character counts, and case matters: "Load" selects a load, "load" a plain
    // reset, as do a null or empty argument.
    const char c = argument ? argument[0] : 0;
    const uint32_t kind = c == 'L' ? IAL_WORK_LOAD : c == 'U' ? IAL_WORK_UNLOAD : IAL_WORK_RESET;
    ialReset(&a->ilinks[0], a, kind);
}

void ialMifTrap(uint32_t adapter) {
    if (adapter >= IAL_MAX_ADAPTERS) {
        IAL_E("states_trap_f: illegal adapter %d", static_cast<int>(adapter));
        return;
    }
    IAL_CONTEXT* a = instanceOf(adapter);
    if (!a) return;
    // sys_IdiTrap takes a line, so the first one on controller 0 stands for that controller.
    // Returning at once keeps it to one dump however many lines share it; if none does, nothing
    // happens.
    for (uint32_t i = 0; i < a->numLines; ++i)
        if (a->ilinks[i].ctrlIndex == 0) {
            sys_IdiTrap(&a->ilinks[i]);
            return;
        }
}
