// Layer-2 instances: the resource manager hands them out to the layer above
// (B2Assign over a B-channel resource chosen by B2 code, D2Assign for LAPD on
// the D channel). A protocol fills the instance's slots; the pump moves
// received frames to the instances, gives each a service pass with its
// channel's layer-1 status and feeds their frames to the channels.
#pragma once

#include "softstack/bchan.h"
#include "softstack/msg.h"

#include <cstdint>

// Primitive codes between an instance and the layer above (low nibble of the
// message code word); bit 0x40 asks for a send confirmation.
constexpr uint8_t DL_CONTROL = 1;
constexpr uint8_t DL_ESTABLISH = 2;
constexpr uint8_t DL_RELEASE = 3;
constexpr uint8_t DL_DATA = 4;
constexpr uint8_t DL_UNIT_DATA = 10;
constexpr uint8_t DL_DATA_SENT = 11;
constexpr uint16_t DL_CONFIRM = 0x40;

// Events of the upper callback.
constexpr uint8_t L2_EVENT_MESSAGE = 0;
constexpr uint8_t L2_EVENT_FLOW_READY = 1;

constexpr uint32_t kL2Instances = 12;
constexpr uint16_t kL2HeldLimit = 3000;
constexpr uint16_t kL2CongestionClear = 2500;
constexpr uint16_t kL2MessageOverhead = 128;

struct L2Instance;
using L2RxFn = void (*)(L2Instance* l2, uint8_t* frame, uint8_t channel);
using L2ServiceFn = void (*)(L2Instance* l2, uint8_t status);
using L2TxFn = uint8_t* (*)(L2Instance* l2, MsgBuf** cont, uint8_t channel, uint16_t* pending);
using L2ReleaseFn = void (*)(L2Instance* l2);
using L2TimerFn = void (*)(L2Instance* l2);
using L2UpperCallback = void (*)(void* context, uint8_t event, uint16_t parameter);

// A link-state indication (DL_ESTABLISH, DL_RELEASE) that found the message
// pool empty. The instance keeps it and hands it up, before anything else of
// the instance goes up, once the pool has a chunk again.
constexpr uint8_t kL2KeptIndications = 4;
constexpr uint8_t kL2KeptBytes = 10;
struct L2KeptIndication {
    uint8_t code;
    uint8_t length;     // bytes carried; 0: the parameter form of l2_indicate
    uint16_t parameter; // parameter or cause; the callback's parameter
    uint8_t bytes[kL2KeptBytes];
};

struct L2Instance {
    MsgList request_queue;
    uint16_t outstanding;
    uint16_t tx_budget;
    uint16_t flow_threshold;
    uint8_t flow_stopped;
    uint8_t congested;
    uint16_t held_bytes;
    uint16_t max_frame;
    uint8_t addr_a;
    uint8_t addr_b;
    uint8_t modulo;
    uint8_t window;
    uint8_t xid_len;
    uint8_t xid_data[6];
    uint8_t b2_code;
    uint8_t x25_link;
    uint16_t t1_ticks;
    L2RxFn rx;
    L2ServiceFn service;
    L2TxFn tx;
    L2ReleaseFn release;
    MsgList* upper_queue; // null: the instance is free
    L2UpperCallback upper_callback;
    void* upper_context;
    L2Instance* next_ready;
    uint8_t on_ready_list;
    uint8_t channel_key;
    uint8_t d_channel;
    MsgList ack_queue;
    MsgList ready_queue;
    MsgList send_queue;
    MsgList held_queue;
    uint16_t inq;
    // Protocol area A: the assign calls clear from here through retx_next.
    uint8_t l1_status;
    uint8_t state;
    uint8_t prev_state;
    uint8_t link_flags;
    uint8_t cond_flags;
    uint8_t tei_flags;
    uint8_t config_byte; // LAPD: TEI octet; V.120: copy of addr_b
    uint8_t retry;
    uint8_t counter_a;
    uint8_t byte_a;
    uint16_t counter_b;
    uint16_t resp_pending;
    uint16_t cmd_pending;
    uint8_t cmd_outstanding;
    uint8_t vs;
    uint8_t va;
    uint8_t vr;
    uint8_t vq;
    uint8_t tei_check;
    uint8_t area_a_pad[2];
    int32_t timer_count[4];
    L2TimerFn timer_fn[4];
    uint8_t frmr_info[5];
    MsgBuf* retx_next;
    uint32_t tx_frames;
    uint32_t rx_frames;
    uint32_t tx_bytes;
    uint32_t rx_bytes;
    uint16_t tx_errors;
    uint16_t rx_errors;
    uint8_t area_c[256]; // V.42, MNP, XID and compression state (the protocols lay it out)
    uint8_t role;
    uint8_t* bulk_begin;
    uint8_t* bulk_next;
    uint32_t bulk_size;
    MsgBuf* rx_pending;
    uint16_t rx_pending_count;
    uint8_t area_d[256];     // further per-protocol state
    uint8_t private_cfg[40]; // protocol-private configuration copy
    // Link-state indications the empty pool held back, oldest first; a
    // release of held messages asked for behind them follows them.
    uint8_t kept_count;
    uint8_t held_release_owed;
    L2KeptIndication kept[kL2KeptIndications];
};

// Frame parameters as l2_max_frame_ref hands them out.
struct L2FrameParams {
    uint16_t* max_frame;
    uint8_t* addr_a;
    uint8_t* addr_b;
    uint8_t* modulo;
    uint8_t* window;
};

struct L2Block {
    uint8_t d_id;
    L2Instance inst[kL2Instances];
};

struct L2SideCounters {
    uint32_t tx_frames, tx_bytes, rx_frames, rx_bytes;
    uint32_t tx_errors, rx_errors;
};

struct L2Manager {
    L2Block block;
    uint8_t in_use[kL2Instances];
    L2Instance* ready_head;
    L2Instance** ready_tail; // link field where the next ready instance goes
    uint32_t free_at_init;
    uint8_t default_modulo;
    L2SideCounters d;
    L2SideCounters b;
};
extern L2Manager l2_manager;

// One byte per entity Id in which the Id's owner keeps a small index (layer 3
// the line of a call's signalling Id).
extern uint8_t IdIndexMap[256];

// Profile words of the soft stack, in the order layer 3 reports them.
enum StackProfileWord : uint32_t {
    PROFILE_GLOBAL_OPTIONS = 0,
    PROFILE_B1 = 1,
    PROFILE_B2 = 2,
    PROFILE_B3 = 3,
    PROFILE_PRIV_OPTIONS = 4,
    PROFILE_RTP_PRIMARY = 5,
    PROFILE_RTP_ADDITIONAL = 6,
    PROFILE_PRIV_OPTIONS2 = 7,
};
extern uint32_t stack_profile[8];

// The attach of a B2 code: fills the instance's slots and protocol areas;
// 0 refuses (the instance is freed). The protocols of layer 2 (and tests)
// fill this table; a code without an entry is not served.
using L2AttachFn = int (*)(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);
constexpr uint32_t kL2Codes = 16;
extern L2AttachFn l2_attach_table[kL2Codes];

L2Instance* B2Assign(uint8_t sigId, MsgList* upperQueue, L2UpperCallback callback, void* context, uint8_t b2code,
                     const uint8_t* config, uint8_t l3kind, void* extra);
L2Instance* D2Assign(uint8_t line, MsgList* upperQueue, L2UpperCallback callback, void* context, uint8_t sapi,
                     uint8_t tei, uint8_t window, uint8_t x25);
void B2Release(L2Instance* l2);
void l2_release_instance(L2Instance* l2);

void l2_free_head(MsgList* queue);
uint32_t l2_queued_load(const MsgBuf* first);
void l2_rewind(L2Instance* l2);
void l2_signal_upper(L2Instance* l2, uint8_t event);
// Puts the instance on the ready list (once) so that the pump asks it for
// frames; inline, as protocols ask for every packet.
inline void l2_schedule_tx(L2Instance* l2) {
    if (l2->on_ready_list) return;
    l2->on_ready_list = 1;
    l2->next_ready = nullptr;
    L2Manager& m = l2_manager;
    if (!m.ready_tail) m.ready_tail = &m.ready_head;
    *m.ready_tail = l2;
    m.ready_tail = &l2->next_ready;
}
void l2_channel_activate(L2Instance* l2);
void l2_channel_flush(L2Instance* l2);
void l2_ack_head(L2Instance* l2);
// A stopped upper layer is told it may send again once the instance's
// outstanding load falls below its threshold.
void l2_flow_ready(L2Instance* l2);
inline void l2_check_flow(L2Instance* l2) {
    if (l2->flow_stopped && l2->outstanding < l2->flow_threshold) l2_flow_ready(l2);
}
// Frees the head of a send or acknowledge queue (aborted on the channel
// while the channel still holds it) with its load and the flow signal;
// inline, as it runs for every frame sent.
inline void l2_release_head(L2Instance* l2, MsgList* q) {
    MsgBuf* m = q->head;
    if (!m) return;
    q->head = m->next_msg;
    m->next_msg = nullptr;
    if (msg_code(m) != 0) BAbort(l2->channel_key, m);
    uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
    l2->outstanding = uint16_t(l2->outstanding > load ? l2->outstanding - load : 0);
    msg_free(m);
    l2_check_flow(l2);
}
inline void l2_drop_send_head(L2Instance* l2) {
    l2_release_head(l2, &l2->send_queue);
}
// True when the next I frame to send (`retx_next`) is one sent before that the
// channel still holds (code word not 0): handed down a second time it would be
// taken for a request to the channel, so it waits, the instance kept on the
// ready list, until the channel lets it go.
inline bool l2_resend_held(L2Instance* l2) {
    if (!l2->retx_next || msg_code(l2->retx_next) == 0) return false;
    l2_schedule_tx(l2);
    return true;
}
void l2_flush_ack(L2Instance* l2);
void l2_flush_tx(L2Instance* l2);
// Hands up the link-state indications the empty pool held back, in order,
// as far as the pool allows (dropped when the instance has no layer above).
void l2_deliver_kept(L2Instance* l2);
// Called before anything of the instance goes up, so that nothing overtakes
// a held-back indication; while one is still held back the pool is empty.
inline void l2_deliver_pending(L2Instance* l2) {
    if (l2->kept_count) l2_deliver_kept(l2);
}
// An indication without data: {code, length 0, parameter}. A DL_ESTABLISH or
// DL_RELEASE that the pool cannot hold now is kept and goes up later.
void l2_indicate(L2Instance* l2, uint8_t code, uint16_t parameter);
// A DL_ESTABLISH or DL_RELEASE that carries bytes (at most kL2KeptBytes), the
// callback given 0; kept like those of l2_indicate when the pool is empty.
void l2_indicate_state(L2Instance* l2, uint8_t code, const uint8_t* bytes, uint8_t length);
// False when no message could be built for the data (nothing went up).
bool l2_indicate_data(L2Instance* l2, uint8_t code, const uint8_t* bytes, uint16_t length);
void l2_hold_ind(L2Instance* l2, uint8_t code, const uint8_t* bytes, uint16_t length);
void l2_release_held(L2Instance* l2);
void l2_drop_held(L2Instance* l2);
// Counts a frame handed down (per instance and per side: the D channel's
// instance or the B channels'); inline, as it runs for every packet.
inline void l2_count_tx(L2Instance* l2, uint16_t bytes) {
    ++l2->tx_frames;
    l2->tx_bytes += bytes;
    L2SideCounters& side = l2->channel_key == l2_manager.block.d_id ? l2_manager.d : l2_manager.b;
    ++side.tx_frames;
    side.tx_bytes += bytes;
}
void l2_count_rx(L2Instance* l2, uint16_t bytes);
void l2_count_tx_error(L2Instance* l2);
void l2_count_rx_error(L2Instance* l2);
void l2_add_tx_errors(L2Instance* l2, uint16_t n);
void l2_add_rx_errors(L2Instance* l2, uint16_t n);
void l2_timer_start(L2Instance* l2, uint8_t timer, uint16_t ticks);
void l2_timer_stop(L2Instance* l2, uint8_t timer);
void l2_trace(const void* record, uint16_t type, uint16_t length);
int l2_random();
void* getMEM(L2Instance* l2, const char* purpose, uint32_t size);
L2FrameParams l2_max_frame_ref(L2Instance* l2);
bool l2_params_by_key(uint8_t key, L2FrameParams* out);
uint8_t l2_channel_key(const L2Instance* l2);
void l2_get_statistics(uint8_t key, BchStatistics* out);
uint8_t l2_line_d_id(uint8_t line);
void l2_trace_map(const char* caller);

// Bulk buffers.
void init_bulk_buffers(uint16_t count, uint32_t largeSize, uint32_t smallSize, uint16_t smallCount);
// Empties the pool: its buffers are the adapter's memory, which goes with the
// adapter (a later adapter without bulk buffers must not hand them out).
void forget_bulk_buffers();
void* alloc_bulk_buffer(uint32_t* size);
// Takes a bulk buffer as the instance's compression area (begin, next and
// size set); false, and nothing changed, when none is free.
bool l2_take_bulk_buffer(L2Instance* l2);
void free_bulk_buffer(void* buffer);
void* lock_bulk_buffer(void* owner, uint32_t* size);
void* unlock_bulk_buffer(void* buffer);
uint32_t bulk_buffer_small_size();
bool bulk_buffer_valid(const void* buffer);

void stack_rm_init();
void stack_l2_pump();
