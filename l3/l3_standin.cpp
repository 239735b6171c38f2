// Stand-in of the D-channel signalling inside the soft stack.
#include "l3/l3.h"

#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <cstring>

// Keeps the signalling's shared records and runs one D-channel data link and four signalling tasks
// without call control. l3_protocol_init resets the link state and must come before
// dl_link_create, which attaches a layer-2 instance and may start the establish timer. From then
// on, the timer queues requests to layer 2, and dataLinkNotify takes its indications and moves the
// link state. Entity requests take a separate path: signallingTask answers them directly with
// return codes. The element builders append to one message buffer shared by all callers.
StackConfig stack_config;
L3EndpointRecord l3_endpoints[kL3Endpoints];
uint8_t l3_terminal_endpoints = 0;
L3LineConfig l3_line_config;
L3Options l3_options;
uint8_t l3_tsc_cr = 0;
uint8_t l3_endpoint_states[kL3Endpoints];

namespace {

constexpr uint32_t kSignallingTasks = 4;
constexpr uint16_t kBuildMax = 270;

StackTask sigTasks[kSignallingTasks];
pc_d pcds[kSignallingTasks];
L3DataLink dataLink;
MsgList dataLinkQueue;
bool dataLinkCreated = false;
uint8_t built[kBuildMax];
uint16_t builtLength = 0;

// Protocol codes whose lines use µ-law: the North American and Japanese variants.
bool protocolUsesUlaw(uint8_t protocol) {
    switch (protocol) {
    case 5: case 6: case 7: case 9: case 22: case 23: return true;
    default: return false;
    }
}

// The data link's states (as the data-link process keeps them).
constexpr uint8_t kLinkReleased = 0;
constexpr uint8_t kLinkEstablished = 1;
constexpr uint8_t kLinkEstablishing = 3;
// Stable layer-2 modes that establish the link by themselves: 2 after start
// and after every loss, 3 after start only.
constexpr uint8_t kStableAlways = 2;
constexpr uint8_t kStableAtStart = 3;
constexpr uint16_t kEstablishTicks = 50;
int32_t establishTimer = 0;

// Queues a primitive without data for the link's layer-2 instance.
bool dataLinkRequest(uint8_t primitive) {
    // False means nothing was queued, either because no layer-2 instance is attached or because no
    // buffer was free. Callers must not change the link state then.
    if (!dataLink.l2) return false;
    MsgBuf* m = msg_alloc();
    if (!m) return false;
    msg_set_length(m, 0);
    msg_set_code(m, primitive);
    msg_queue_append(m, &dataLink.l2->request_queue);
    return true;
}

void establishExpired(uint64_t) {
    // The link may have come up from the other side while the timer ran; only a released link is
    // asked to establish.
    if (!dataLinkCreated || dataLink.state != kLinkReleased) return;
    if (!dataLinkRequest(DL_ESTABLISH)) return;
    // Set only after the request is queued, so a failed request leaves the link released.
    dataLink.state = kLinkEstablishing;
    dbgMaintEntry("D-channel link establishing");
}

void startEstablishTimer() {
    stimer_start_task(&establishTimer, kEstablishTicks, 0, nullptr, nullptr, establishExpired);
}

// What layer 2 indicates moves the link's state; no call control runs over
// the link, so everything else is consumed at once.
void dataLinkIndication(MsgBuf* m) {
    uint8_t primitive = uint8_t(msg_code(m) & 0x0F);
    // Accepted from the released state too, so the peer can bring the link up first. Stopping the
    // timer then prevents a needless request.
    if (primitive == DL_ESTABLISH && dataLink.state != kLinkEstablished) {
        stimer_stop(&establishTimer);
        dataLink.state = kLinkEstablished;
        dbgMaintEntry("D-channel link established");
    } else if (primitive == DL_RELEASE && dataLink.state != kLinkReleased) {
        uint16_t cause = msg_length(m) ? 0 : uint16_t(m->data[4] | m->data[5] << 8);
        dataLink.state = kLinkReleased;
        dbgMaintEntry("D-channel link released, cause %d", int(cause));
        // A release while still establishing also gets here, so a failed attempt is repeated after
        // another 50 ticks in this mode.
        if (stack_config.stable_l2 == kStableAlways) startEstablishTimer();
    }
}

void dataLinkNotify(void*, uint8_t event, uint16_t) {
    if (event != L2_EVENT_MESSAGE) return;
    // One event may stand for several messages, so the queue is emptied. Messages taken from it
    // belong to this function, which frees them.
    while (MsgBuf* m = msg_queue_pop(&dataLinkQueue)) {
        if (dataLink.l2) {
            uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
            // Gives back what the message counted against the instance, its length plus the fixed
            // overhead. Stopping at 0 keeps the 16-bit value from wrapping.
            dataLink.l2->held_bytes = uint16_t(dataLink.l2->held_bytes > load ? dataLink.l2->held_bytes - load : 0);
        }
        dataLinkIndication(m);
        ++dataLink.received;
        msg_free(m);
    }
}

// Answers the current request if this task serves it.
void signallingTask(StackTask* task) {
    EntityTable& t = ent_table;
    // The task's position in sigTasks selects its record, so this callback may only be set on
    // tasks from that array.
    pc_d* pcd = &pcds[task - sigTasks];
    // The input queue is emptied on every run, before and apart from the entity request. Only
    // clear requests without data leave a trace, in the counter.
    while (MsgBuf* m = msg_queue_pop(&task->input)) {
        if (msg_code(m) == kPcdClearCall && msg_length(m) == 0) ++pcd->clear_requests;
        msg_free(m);
    }
    // Other tasks may be run while a request is pending; only the one its Id belongs to may
    // answer.
    if (!t.cur_req || stack_task_for_id(t.cur_id) != task) return;
    ENTITY* e = ent_current_entity();
    if (!e) return;
    uint8_t id = t.cur_id;
    uint8_t ch = t.cur_ch;
    // An Id not yet assigned can only be used for ASSIGN. Other requests on it are refused.
    if (!idiIdAssigned(id)) {
        if (t.cur_req != ASSIGN) {
            ent_send_rc(uint8_t(id | 0x1F), ch, 0xE2);
            return;
        }
        uint8_t newId = CREATEID(task->id);
        // All five low bits set means that no Id was created, so the user gets an error code
        // instead of ASSIGN_OK.
        if ((newId & 0x1F) == 0x1F)
            ent_send_rc(newId, ch, 0xE7);
        else
            ent_send_rc(newId, ch, ASSIGN_OK);
        return;
    }
    // Unlike REMOVE, this frees the Id and reports the user as gone without sending a return code.
    if (t.cur_req == UREMOVE) {
        DELETEID(id);
        ent_user_removed();
        return;
    }
    if (t.cur_req == REMOVE) DELETEID(id);
    ent_send_rc(id, ch, OK);
}

} // namespace

void l3_line_set_role(uint8_t role) {
    l3_line_config.network_side = role != 0 ? 1 : 0;
    // The network side hands out TEIs over every endpoint record there is.
    l3_line_config.tei_count = role != 0 ? uint8_t(kL3Endpoints - 1) : 0;
    // Each role change drops the TEI assignments and any check in progress.
    for (auto& r : l3_line_config.tei) r = L3TeiRecord{};
}

// stack_config.protocol must be set before this runs, because the voice coding is chosen from it
// here. The signalling tasks are not touched; pcd_create resets those.
void l3_protocol_init() {
    bch_ulaw = 0;
    if (protocolUsesUlaw(stack_config.protocol)) SetAltPortBits();
    dataLinkCreated = false;
    dataLink = L3DataLink{};
    dataLinkQueue = MsgList{};
    establishTimer = 0;
    builtLength = 0;
    l3_tsc_cr = 0;
    for (auto& st : l3_endpoint_states) st = 0;
    stack_config.part68_default = 0;
    mif_part68_derive();
}

void* dl_link_create(uint8_t iface, uint8_t) {
    // There is a single link record, so only interface 0 can have a data link.
    if (iface != 0) return nullptr;
    L2Instance* l2 = D2Assign(0, &dataLinkQueue, dataLinkNotify, &dataLink, 0, stack_config.tei_octet, 1, 0);
    if (!l2) return nullptr;
    dataLink.l2 = l2;
    // Set only once the instance exists. Until then l3_data_link and dl_link_find return null and
    // dl_link_count gives 0.
    dataLinkCreated = true;
    if (stack_config.stable_l2 == kStableAlways || stack_config.stable_l2 == kStableAtStart) startEstablishTimer();
    return &dataLink;
}

L3DataLink* l3_data_link() {
    return dataLinkCreated ? &dataLink : nullptr;
}

void* l3v_create_pc(uint32_t) {
    return nullptr;
}

StackTask* pcd_create(uint32_t i) {
    // Indexes 0 to 3 are valid. Calling again for the same index resets both the task and its
    // record.
    if (i >= kSignallingTasks) return nullptr;
    StackTask& t = sigTasks[i];
    t = StackTask{};
    pcds[i] = pc_d{};
    pcds[i].task = &t;
    t.callback = signallingTask;
    // The first serves the signalling entity type; the others stand for the
    // records of calls that do not exist yet.
    t.id = i == 0 ? IDI_TYPE_SIG : uint8_t(0xFE);
    return &t;
}

// `value` is counted: its first octet is the length. Id 8 with 02 80 90 appends 08 02 80 90. A
// null value gives an element of length 0, and an element that does not fit in the 270 octets is
// dropped whole, so the message never ends in a cut one.
void u_add_p(uint8_t id, const uint8_t* value) {
    uint8_t l = value ? value[0] : 0;
    if (builtLength + 2u + l > kBuildMax) return;
    built[builtLength++] = id;
    built[builtLength++] = l;
    if (l) std::memcpy(built + builtLength, value + 1, l);
    builtLength = uint16_t(builtLength + l);
}

void u_single_p(uint8_t octet) {
    if (builtLength + 1u > kBuildMax) return;
    built[builtLength++] = octet;
}

// Returns the shared buffer itself, not a copy, so read it before the next clear and append
// overwrite it.
const uint8_t* l3_built_message(uint16_t* length) {
    if (length) *length = builtLength;
    return built;
}

void l3_clear_built_message() {
    builtLength = 0;
}

uint8_t chan_to_slot(uint8_t bchannel, uint8_t) {
    return bchannel;
}

uint8_t slot_to_chan(uint8_t slot, uint8_t) {
    return slot;
}

pc_d* l3_pcd(uint32_t i) {
    return i < kSignallingTasks ? &pcds[i] : nullptr;
}

void tsc_cr_set(uint8_t callReference) {
    // Clearing first means that a refused value, 0 or above 124, leaves no reference rather than
    // the old one.
    tsc_cr_free();
    if (callReference == 0) {
        dbgMaintEntry("tsc_cr_set - no call reference");
        return;
    }
    if (callReference <= 124) l3_tsc_cr = callReference;
}

void tsc_cr_free() {
    l3_tsc_cr = 0;
}

uint8_t l3v_endpoint_state(uint8_t, uint8_t endpoint, uint8_t, void*) {
    return endpoint < kL3Endpoints ? l3_endpoint_states[endpoint] : 0;
}

uint32_t dl_link_count() {
    return dataLinkCreated ? 1 : 0;
}

// Neither argument is looked at, so callers must take the number of links from dl_link_count.
void* dl_link_find(uint8_t, uint32_t) {
    return dataLinkCreated ? &dataLink : nullptr;
}

uint8_t dl_link_state(void* link) {
    // The pointer must come from dl_link_create or dl_link_find, as it is cast unchecked. Null
    // reads as 0, the same as a released link.
    return link ? static_cast<L3DataLink*>(link)->state : 0;
}
