// Stand-in of the network layer inside the soft stack.
#include "nl/nl.h"

#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <cstring>

// Carries an IDI user's network entity over one layer-2 instance, with a fixed pool of slots as
// its whole state. Requests enter through the task callback, which assigns, removes or queues data
// on the layer-2 request queue. Received messages wait in each slot's upper queue until the user
// takes them. Layer-2 events and the retry timer only schedule the task, so the delayed OKs and
// the indications go out from the task run. The binding table must be filled before an assign
// arrives, as each successful assign uses up one entry.
NlBindingTable nl_bindings;
NlFaxConfig nl_fax_config;
uint32_t nl_x25_options = 0;

namespace {

NL_INSTANCE instances[kNlInstances];
StackTask nlTask;
bool delivered = false;

// A return code that answers something other than the current request.
void sendUnsolicited(uint8_t id, uint8_t ch, uint8_t rc) {
    uint32_t saved = ent_table.hold;
    ent_table.hold = 1;
    ent_send_rc(id, ch, rc);
    ent_table.hold = saved;
}

void upperEvent(void* context, uint8_t event, uint16_t) {
    auto* nl = static_cast<NL_INSTANCE*>(context);
    // fc_pending goes from 0 to 1 when OK_FC is given and to 2 here; the task run sends the owed
    // OK at 2. A flow-ready event with nothing owed leaves it at 0.
    if (event == L2_EVENT_FLOW_READY && nl->fc_pending) nl->fc_pending = 2;
    task_schedule(&nlTask);
}

void retryExpired(uint64_t) {
    task_schedule(&nlTask);
}

void indicationDone(uint8_t ok, uint8_t) {
    delivered = ok != 0;
}

NL_INSTANCE* byId(uint8_t id) {
    for (auto& nl : instances)
        if (nl.in_use && nl.id == id) return &nl;
    return nullptr;
}

void assign(uint8_t type, uint8_t ch) {
    NL_INSTANCE* nl = nullptr;
    for (auto& i : instances)
        if (!i.in_use && !nl) nl = &i;
    if (!nl || nl_bindings.next >= nl_bindings.count) {
        // The low five bits all set mean that no entity exists: type 0x20 is answered on Id 0x3F.
        ent_send_rc(uint8_t(type | 0x1F), ch, 0xE7);
        return;
    }
    const NlBinding b = nl_bindings.entries[nl_bindings.next];
    uint8_t id = CREATEID(IDI_TYPE_NET);
    if ((id & 0x1F) == 0x1F) {
        ent_send_rc(id, ch, 0xE7);
        return;
    }
    *nl = NL_INSTANCE{};
    nl->upper = MsgList{};
    nl->l2 = B2Assign(b.sig_id, &nl->upper, upperEvent, nl, b.b2_code, b.b2_config, b.l3_kind, nullptr);
    // in_use is still 0 and the binding not yet used up, so a failure only has to give the Id
    // back; the next assign tries the same binding.
    if (!nl->l2) {
        DELETEID(id);
        ent_send_rc(id, ch, 0xE7);
        return;
    }
    ++nl_bindings.next;
    nl->in_use = 1;
    nl->id = id;
    nl->ch = ch;
    nl->sig_id = b.sig_id;
    nl->kind = b.l3_kind;
    ent_send_rc(id, ch, ASSIGN_OK);
}

void removeInstance(NL_INSTANCE* nl, uint8_t id, uint8_t ch, uint8_t req) {
    // An assigned Id without an instance is still given back and answered.
    if (nl) {
        stimer_stop(&nl->retry_timer);
        if (nl->l2) B2Release(nl->l2);
        while (MsgBuf* m = msg_queue_pop(&nl->upper)) msg_free(m);
        *nl = NL_INSTANCE{};
    }
    DELETEID(id);
    if (req == UREMOVE)
        ent_user_removed(); // nothing answers it
    else
        ent_send_rc_ex(id, ch, OK, ENT_KIND_REMOVE_DONE);
}

void dataRequest(NL_INSTANCE* nl, uint8_t req, uint8_t id, uint8_t ch) {
    MsgBuf* m = ent_req_to_msg(nullptr, 0);
    if (!m) {
        ent_send_rc(id, ch, OUT_OF_RESOURCES);
        return;
    }
    msg_set_code(m, req == N_UDATA ? DL_UNIT_DATA : DL_DATA);
    L2Instance* l2 = nl->l2;
    // The message is queued before the budget check, so OK_FC also means it was accepted. The load
    // compared includes it, and a load exactly equal to tx_budget still gets a plain OK.
    msg_queue_append(m, &l2->request_queue);
    nl->ch = ch;
    if (l2->outstanding + l2_queued_load(l2->request_queue.head) > l2->tx_budget) {
        // Stop here; the final OK follows the flow-ready event.
        l2->flow_stopped = 1;
        nl->fc_pending = 1;
        ent_send_rc(id, ch, OK_FC);
        return;
    }
    ent_send_rc(id, ch, OK);
}

void serveRequest() {
    EntityTable& t = ent_table;
    uint8_t id = t.cur_id;
    uint8_t ch = t.cur_ch;
    uint8_t req = t.cur_req;
    if (!idiIdAssigned(id)) {
        if (req == ASSIGN)
            assign(id, ch);
        else
            ent_send_rc(uint8_t(id | 0x1F), ch, 0xE2);
        return;
    }
    NL_INSTANCE* nl = byId(id);
    if (req == REMOVE || req == UREMOVE) {
        removeInstance(nl, id, ch, req);
        return;
    }
    if (nl && nl->l2 && idiNetCarriesData(req)) {
        dataRequest(nl, req, id, ch);
        return;
    }
    ent_send_rc(id, ch, nl ? OK : WRONG_ID);
}

// Hands received messages to the user; one the user is not ready for waits
// at the head for a tick.
void deliver(NL_INSTANCE* nl) {
    // The head is only looked at, so a refused message keeps its place and the order holds.
    while (MsgBuf* m = nl->upper.head) {
        uint8_t code = msg_code(m) & 0x0F;
        if (code != DL_DATA && code != DL_UNIT_DATA) {
            msg_queue_pop(&nl->upper);
            msg_free(m);
            continue;
        }
        MsgCursor c = msg_cursor(m);
        // Cleared before each indication: without a positive indicationDone by the time the call
        // returns, the message counts as refused.
        delivered = false;
        ent_send_ind_msg(m, &c, nl->id, nl->ch, code == DL_UNIT_DATA ? N_UDATA : N_DATA, 0, nullptr, indicationDone,
                         0);
        if (!delivered) {
            stimer_start(&nl->retry_timer, 1, 0, nullptr, nullptr, retryExpired, 0);
            return;
        }
        msg_queue_pop(&nl->upper);
        if (nl->l2) {
            uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
            // Stops at 0 rather than wrapping: with 200 held, a 160-byte message weighs 160 + 128
            // = 288 and leaves 0.
            nl->l2->held_bytes = uint16_t(nl->l2->held_bytes > load ? nl->l2->held_bytes - load : 0);
        }
        msg_free(m);
    }
}

void nlTaskRun(StackTask* task) {
    while (MsgBuf* m = msg_queue_pop(&task->input)) msg_free(m);
    if (ent_table.cur_req && stack_task_for_id(ent_table.cur_id) == task) serveRequest();
    // A wake-up does not say which instance it is for, so each one in use is checked.
    for (auto& nl : instances) {
        if (!nl.in_use) continue;
        if (nl.fc_pending == 2) {
            nl.fc_pending = 0;
            sendUnsolicited(nl.id, nl.ch, OK);
        }
        // A running retry timer holds back delivery, even if more messages arrive meanwhile.
        if (nl.retry_timer == 0) deliver(&nl);
    }
}

} // namespace

void nl_init() {
    for (auto& nl : instances) nl = NL_INSTANCE{};
    // Only the position is reset; entries and count stay, so assigns start again from the first
    // binding.
    nl_bindings.next = 0;
}

StackTask* nl_entity_init() {
    nlTask = StackTask{};
    nlTask.callback = nlTaskRun;
    nlTask.id = IDI_TYPE_NET;
    return &nlTask;
}

uint8_t nl_conn_count(uint8_t id) {
    // Looks up by signalling Id, not by the network entity's own, and answers at most 1.
    NL_INSTANCE* nl = nl_find_instance(id);
    return nl && nl->l2 ? 1 : 0;
}

NL_INSTANCE* nl_find_instance(uint8_t sigId) {
    for (auto& nl : instances)
        if (nl.in_use && nl.sig_id == sigId) return &nl;
    return nullptr;
}
