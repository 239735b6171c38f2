// Management entity of the soft stack: the management clients, their
// requests, the indication queues with their delivery, the notification of
// subscribers with the event throttle, and the publication of trace records.
#include "softstack/mif.h"

#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <cstddef>
#include <cstring>

// Serves management requests, queues their answers and delivers them one client at a time from
// `mifRun`. Requests, subscriber notifications and trace records all build into a client's
// `building` message. `finishIndication` moves it to that client's queue, `mifRun` sends the
// queue's head, and `deliveryDone` frees it or arms a retry. `heldChunks`, the chunks sitting in
// all queues, drives the throttle in `mif_notify`. `mif_init` has to run before any of this, as it
// sets the limits and the task.
MifClient mif_clients[kMifClients];
// The record being published. `traceAccepts` filters on it for each subscriber, so it must stay
// filled in until the chain has been walked.
MifTraceDesc mif_trace_desc;
uint8_t mif_events_down = 0;

namespace {

// Both limits count free chunks of the message pool. The gap between them is hysteresis: at 900
// free chunks the throttle stays as it is, on or off.
constexpr uint32_t kThrottleOffBelow = 800;
constexpr uint32_t kThrottleOnAbove = 1000;
constexpr uint32_t kFlatTraceMax = 3001;

StackTask mifTask;
// Chunks of queued messages only; a message still under construction is not counted.
// `finishIndication` adds and `freeMessage` subtracts by the same formula, so queued messages must
// be freed through `freeMessage`.
uint32_t heldChunks = 0;
uint32_t throttleLimit1 = 0; // held chunks above which events stop
uint32_t throttleLimit2 = 0; // held chunks below which they resume
// Clients whose REMOVE is still unanswered because a delivery was outstanding. While it is not 0,
// `mifRun` keeps rescheduling itself.
uint16_t removalsPending = 0;
// Holds one joined trace record at a time; the next long B-channel record overwrites it, so it is
// valid only during the notification it was filled for.
uint8_t flatTrace[kFlatTraceMax];

// These settings filter traces from the first subscription on. With `event_enable` at 0x00FF, bit
// 0x8000 is clear, so `traceAccepts` turns down trace types it does not list until the client sets
// that bit.
void setDefaults(MifClient* c) {
    c->b_ch_enable = 0x3FFFFFFF;
    c->audio_ch_enable = 0;
    c->eye_ch_enable = 0;
    c->max_log_length = 30;
    c->debug_level = 0xFFFF;
    c->misc_txt_mask = 0xF0000000;
    c->d_hw_txt_mask = 0xF0000000;
    c->b_hw_txt_mask = 0xF0000000;
    c->event_enable = 0x00FF;
}

uint8_t indexOf(const MifClient* c) {
    return uint8_t(c - mif_clients);
}

// Appends two byte runs to the client's message under construction, both or
// nothing.
uint16_t appendToBuilding(MifClient* c, const void* a, uint16_t na, const void* b, uint16_t nb) {
    // A client at the failure limit gets nothing more built until a delivery succeeds and
    // `deliveryDone` resets the count.
    if (c->failures >= kMifFailureLimit) return 0;
    uint32_t old = c->building ? msg_length(c->building) : 0;
    uint32_t total = old + na + nb;
    if (total > 0xFFFF) return 0;
    // Only the growth is needed: the chunks for the new length less those the message already
    // occupies. Checking it before the first append keeps a shortage from leaving the first run
    // without the second.
    uint32_t need = msg_chunks_for(total) - (c->building ? msg_chunks_for(old) : 0);
    if (msg_free_count() < need) return 0;
    MsgBuf* m = msg_from_bytes(a, na, c->building, 0);
    if (!m) return 0;
    if (nb && !msg_from_bytes(b, nb, m, 0)) return 0;
    c->building = m;
    return uint16_t(na + nb);
}

// Byte 1 is L, which counts from byte 2, and byte 7 is the path length. With a path of 4 and a
// value of 4 bytes, L is 14, the total 16 and the header 12, which leaves 4 value bytes to take
// from `value`. A null `value` means the element already holds them, so only the header run is
// appended.
uint16_t indicationBuilder(const uint8_t* element, const void* value, MifClient* c) {
    if (!c) return 0;
    uint16_t header = uint16_t(8 + element[7]);
    uint16_t total = uint16_t(element[1] + 2);
    uint16_t vlen = total > header ? uint16_t(total - header) : 0;
    return appendToBuilding(c, element, header, value, value ? vlen : 0);
}

// The header is 8 bytes, with the data length in bytes 4 and 5, low byte first.
uint16_t traceBuilder(const uint8_t* header, const void* data, MifClient* c) {
    if (!c) return 0;
    uint16_t n = uint16_t(header[4] | header[5] << 8);
    return appendToBuilding(c, header, 8, data, data ? n : 0);
}

void freeMessage(MsgBuf* m) {
    uint32_t k = msg_chunks_for(msg_length(m));
    // Clamped at 0, since a wrapped count would look like a huge backlog and stop all events.
    heldChunks = heldChunks > k ? heldChunks - k : 0;
    msg_free(m);
}

void freeQueue(MifClient* c) {
    while (MsgBuf* m = msg_queue_pop(&c->queue)) freeMessage(m);
}

// Queues the message built by the last operation with its indication code.
bool finishIndication(MifClient* c, uint8_t code) {
    MsgBuf* m = c->building;
    if (!m) return false;
    c->building = nullptr;
    // The client Id goes in the high byte and the indication code in the low byte; `mifRun` splits
    // them again when it sends.
    msg_set_code(m, uint16_t(c->id << 8 | code));
    msg_queue_append(m, &c->queue);
    heldChunks += msg_chunks_for(msg_length(m));
    task_schedule(&mifTask);
    return true;
}

void dropBuilding(MifClient* c) {
    if (c->building) msg_free(c->building);
    c->building = nullptr;
}

// Channel n tests bit n - 1, so channel 5 tests 0x10. Channel 0 names no single channel and passes
// when any of the low 30 bits is set; channels above 32 fail.
bool bitOf(uint32_t mask, uint8_t channel) {
    if (channel == 0) return (mask & 0x3FFFFFFF) != 0;
    return channel <= 32 && ((mask >> (channel - 1)) & 1u);
}

bool traceAccepts(const MifClient* c, const MifTraceDesc& d) {
    uint16_t ev = c->event_enable;
    switch (d.type) {
    case 1: case 2: return bitOf(c->b_ch_enable, d.channel);
    case 3: case 4: return ev & 0x01;
    case 5: case 21: case 22: return ev & 0x20;
    case 6: case 7: return ev & 0x02;
    // Here `value` is a level, and it must be strictly below the client's setting.
    case 8: return d.value < c->debug_level;
    case 9: return ev & 0x08;
    case 14: case 15: case 201: case 202: return ev & 0x04;
    case 20: return ev & 0x10;
    case 23: return (ev & 0x40) && bitOf(c->eye_ch_enable, d.channel);
    case 24: {
        uint32_t mask = d.mask_index == 0 ? c->misc_txt_mask : d.mask_index == 1 ? c->d_hw_txt_mask
                                                                                 : c->b_hw_txt_mask;
        return (ev & 0x80) && (mask & d.mask_bits);
    }
    case 25: return bitOf(c->audio_ch_enable, d.channel);
    default: return ev & 0x8000;
    }
}

void sendNode(MifNode* node, uint8_t code) {
    MifClient* c = node->client;
    if (!c || !c->id) return;
    // Leftovers of an earlier build would otherwise become the start of this message, because
    // builders append.
    dropBuilding(c);
    if (mif_send_node(node))
        finishIndication(c, code);
    else
        dropBuilding(c);
}

// Calls `sendNode` directly, since going through `mif_notify` would suppress the very event that
// reports the throttle going on.
void notifyEventsDown() {
    for (MifNode* n = mif_chain_events_down; n; n = n->next_chain) {
        MifClient* c = n->client;
        if (!c || !c->id || c->removing_id) continue;
        sendNode(n, MAN_EVENT_IND);
    }
}

void throttleText(MifNode* node) {
    static const char kText[] = "A: EVENT LOGGING TEMPORARILY SWITCHED OFF!";
    static_assert(sizeof kText == 43);
    // The text travels through the shared descriptor, so the record the caller is publishing is
    // put aside and restored. `traceAccepts` is not asked, so the notice goes out whatever the
    // client's filters.
    MifTraceDesc saved = mif_trace_desc;
    mif_trace_desc = MifTraceDesc{0, uint16_t(sizeof kText), 24, 0, 0xFFFFFFFF, 0, kText};
    sendNode(node, MAN_TRACE_IND);
    mif_trace_desc = saved;
}

void deliveryDone(uint8_t delivered, uint8_t index);

// Clearing the flag is enough to retry: the failed message is still at the head of the queue, and
// the next `mifRun` sends it again.
void retryExpired(uint64_t index) {
    if (index >= kMifClients) return;
    mif_clients[index].outstanding &= uint8_t(~kMifWaitRetry);
    task_schedule(&mifTask);
}

void deliveryDone(uint8_t delivered, uint8_t index) {
    if (index >= kMifClients) return;
    MifClient* c = &mif_clients[index];
    // The low 7 bits count sends not yet confirmed; the top bit is the retry flag and must not be
    // counted down.
    if (c->outstanding & 0x7F) c->outstanding = uint8_t(c->outstanding - 1);
    if ((c->outstanding & 0x7F) == 0) {
        if (delivered) {
            c->failures = 0;
            if (MsgBuf* m = msg_queue_pop(&c->queue)) freeMessage(m);
        } else {
            if (c->failures == kMifFailureLimit - 1) {
                freeQueue(c);
                dropBuilding(c);
                // Built while `failures` is still 99. Once it is 100, `appendToBuilding` refuses
                // everything, so setting the limit first would lose this notice. It is then the
                // one message retried, and its delivery brings the client back to normal.
                if (mif_text_element(c, indicationBuilder, "Indication Queue", "Flushed!"))
                    finishIndication(c, MAN_EVENT_IND);
                c->failures = kMifFailureLimit;
            } else if (c->failures < kMifFailureLimit - 1) {
                ++c->failures;
            }
            c->outstanding |= kMifWaitRetry;
            stimer_start(&c->retry_timer, 1, index, nullptr, nullptr, retryExpired, 0);
        }
    }
    task_schedule(&mifTask);
}

// Called once no delivery is outstanding, so the queue can be freed. The slot opens for a new
// client only here, as `assignStep` skips slots with `removing_id` set.
void finishRemoval(MifClient* c) {
    uint8_t id = c->removing_id;
    uint8_t ch = c->removing_ch;
    freeQueue(c);
    dropBuilding(c);
    c->id = 0;
    c->removing_id = 0;
    c->removing_ch = 0;
    IdIndexMap[id] = 0;
    DELETEID(id);
    // `hold` is raised just for this return code and then put back to what it was.
    uint32_t saved = ent_table.hold;
    ent_table.hold = 1;
    ent_send_rc_ex(id, ch, OK, ENT_KIND_REMOVE_DONE);
    ent_table.hold = saved;
    if (removalsPending) --removalsPending;
}

void assignStep(uint8_t type, uint8_t req, uint8_t ch) {
    if (req != ASSIGN) {
        // No Id exists yet, so the answer carries the type with all five low bits set.
        ent_send_rc(uint8_t(type | 0x1F), ch, 0xE2);
        return;
    }
    MifClient* c = nullptr;
    for (auto& x : mif_clients)
        if (!x.id && !x.removing_id) {
            c = &x;
            break;
        }
    if (!c) {
        ent_send_rc(uint8_t(type | 0x1F), ch, MAN_ASSIGN_REFUSED);
        return;
    }
    uint8_t id = CREATEID(IDI_TYPE_MAN);
    // An Id whose low five bits are all set means that none could be created, and it is passed
    // back with the refusal.
    if ((id & 0x1F) == 0x1F) {
        ent_send_rc(id, ch, MAN_ASSIGN_REFUSED);
        return;
    }
    *c = MifClient{};
    setDefaults(c);
    c->id = id;
    IdIndexMap[id] = indexOf(c);
    ent_send_rc(id, ch, ASSIGN_OK);
}

void removeClient(MifClient* c, uint8_t id, uint8_t req, uint8_t ch) {
    // Subscriptions and locks go first, even if the removal has to wait, so no notification can
    // reach a client on its way out.
    while (MifNode* n = c->nodes) {
        mif_node_unlink(n, &c->nodes);
        mif_node_free(n);
    }
    stimer_stop(&c->retry_timer);
    // `outstanding` also counts the retry flag here. `mifRun` clears that flag, so a client that
    // was only waiting for a retry is finished on the next pass.
    if (req == REMOVE && c->outstanding) {
        c->removing_id = id;
        c->removing_ch = ch;
        ++removalsPending;
        return;
    }
    freeQueue(c);
    dropBuilding(c);
    c->id = 0;
    c->outstanding = 0;
    // The Id goes back without the client index kept for it: its next
    // owner (a call's signalling Id reads as a line there) starts from 0.
    IdIndexMap[id] = 0;
    DELETEID(id);
    if (req == REMOVE)
        ent_send_rc_ex(id, ch, OK, ENT_KIND_REMOVE_DONE);
    else
        ent_user_removed(); // nothing answers it: the entity goes at once
}

void requestStep(uint8_t id, uint8_t req, uint8_t ch) {
    uint8_t slot = IdIndexMap[id];
    // The map alone proves nothing: a cleared entry reads 0, which is also a valid slot. The Id
    // stored in the client must match too.
    if (slot >= kMifClients || mif_clients[slot].id != id) {
        dbgMaintEntry("MIF: got illegal ActiveReqId(%x)!", unsigned(id));
        ent_send_rc(id, ch, WRONG_ID);
        return;
    }
    MifClient* c = &mif_clients[slot];
    if (c->removing_id) {
        dbgMaintEntry("MIF: got removing ActiveReqId(%x)!", unsigned(id));
        ent_send_rc(id, ch, WRONG_ID);
        return;
    }
    if (req == REMOVE || req == UREMOVE) {
        removeClient(c, id, req, ch);
        return;
    }
    // The element: L, 0x80, type, attributes, status, value length, path length, path, value.
    uint8_t ie[kMifElementMax + 2] = {};
    IeWant want{0x1000 | 0x800 | 0x80, ie, sizeof ie};
    int overrun = ent_get_req_ies(1, &want);
    uint32_t L = ie[0], vlen = ie[5], plen = ie[6];
    // L counts the 6 bytes after itself plus path and value, so a path of 5 and a value of 2 give
    // 13. As L stays below 128, the path has at most 121 bytes and fits its buffer with the
    // terminator.
    if (overrun || L < 6 || L >= kMifElementMax || L != 6 + plen + vlen || vlen >= kMifValueMax) {
        dbgMaintEntry("MIF: got illegal info element(p0=0x%x,p5=0x%x,p6=0x%x,PS=0x%x,VS=0x%x)!", unsigned(L),
                      unsigned(vlen), unsigned(plen), 129u, unsigned(kMifValueMax));
        ent_send_rc(id, ch, WRONG_COMMAND);
        return;
    }
    char path[kMifElementMax];
    std::memcpy(path, ie + 7, plen);
    path[plen] = 0;
    // Zero-filled and one byte longer than the largest value accepted, so a text value always ends
    // in a zero.
    uint8_t value[kMifValueMax] = {};
    std::memcpy(value, ie + 7 + plen, vlen);

    MifLevel levels[kMifLevels] = {};
    int counter = kMifTopLevel;
    const MifVariable* root = mif_root();
    uint8_t rc = WRONG_COMMAND;
    dropBuilding(c);
    switch (req) {
    case MAN_READ:
        mif_read(root, path, indicationBuilder, c, levels, &counter);
        // Success is judged by whether a message was built and queued, not by what `mif_read`
        // returns.
        if (finishIndication(c, MAN_INFO_IND)) rc = OK;
        break;
    case MAN_WRITE:
        if (mif_write(root, path, value, vlen, c, levels, &counter)) rc = OK;
        break;
    case MAN_EXECUTE:
        if (mif_execute(root, path, c, value, levels, &counter)) rc = OK;
        break;
    case MAN_EVENT_ON: {
        MifNode* node = nullptr;
        if (mif_event(root, path, indicationBuilder, traceBuilder, nullptr, c, levels, &counter, &node, 1)) {
            if (finishIndication(c, node && node->row->type == MIFT_TRACE ? MAN_TRACE_IND : MAN_EVENT_IND))
                rc = OK;
            else if (node) {
                // Refused: the subscription made for it goes again, or the
                // client could never subscribe to the variable again.
                mif_node_unlink(node, &c->nodes);
                mif_node_free(node);
            }
        }
        break;
    }
    case MAN_EVENT_OFF:
        if (mif_event(root, path, nullptr, nullptr, nullptr, c, levels, &counter, nullptr, 0)) rc = OK;
        break;
    case MAN_LOCK:
        if (mif_lock(root, path, c, levels, &counter)) rc = OK;
        break;
    case MAN_UNLOCK:
        if (mif_unlock(root, path, c, levels, &counter)) rc = OK;
        break;
    default: break;
    }
    // A refused or partly built answer must not stay behind for the next operation to append to.
    dropBuilding(c);
    ent_send_rc(id, ch, rc);
}

void mifRun(StackTask* task) {
    while (MsgBuf* m = msg_queue_pop(&task->input)) msg_free(m);
    // 1. Removals waiting for their deliveries.
    for (auto& c : mif_clients) {
        if (!c.removing_id) continue;
        if (c.outstanding & kMifWaitRetry) {
            stimer_stop(&c.retry_timer);
            c.outstanding &= uint8_t(~kMifWaitRetry);
        }
        // Done before the current request, so a slot freed here can already serve an ASSIGN in the
        // same pass.
        if (!c.outstanding) finishRemoval(&c);
    }
    // 2. The current request.
    EntityTable& t = ent_table;
    if (t.cur_valid && t.cur_req && stack_task_for_id(t.cur_id) == task) {
        uint8_t id = t.cur_id, req = t.cur_req, ch = t.cur_ch;
        // An Id equal to the bare type comes from a user without a client yet; other Ids name an
        // existing client.
        if (id == IDI_TYPE_MAN)
            assignStep(id, req, ch);
        else
            requestStep(id, req, ch);
        ent_req_done();
    }
    // 3. Delivery of each client's head message.
    bool again = removalsPending != 0;
    for (uint8_t i = 0; i < kMifClients; ++i) {
        MifClient& c = mif_clients[i];
        if (!c.id || c.removing_id || !c.queue.head || (c.outstanding & kMifWaitRetry)) continue;
        MsgBuf* m = c.queue.head;
        uint16_t code = msg_code(m);
        // Set back to the start of the message on each send, so a retry repeats it whole.
        c.cursor = msg_cursor(m);
        // Counted before the message is handed over, so that `deliveryDone` finds the send it has
        // to take off.
        ++c.outstanding;
        ent_send_ind_msg(m, &c.cursor, uint8_t(code >> 8), 0, uint8_t(code), 0, nullptr, deliveryDone, i);
    }
    for (auto& c : mif_clients)
        if (c.id && c.queue.head && !(c.outstanding & kMifWaitRetry)) again = true;
    if (again) task_schedule(task);
}

} // namespace

// Decides the throttle, then walks the chain. While events are down, nothing is queued for later:
// subscribers miss those changes and hear from the variable again at its first notification after
// the throttle ends.
void mif_notify(MifNode** chain, uint8_t clientId) {
    if (!chain) return;
    // 1. The throttle.
    uint32_t free = msg_free_count();
    if (!mif_events_down) {
        // With 3000 chunks free at start the limits are 1000 and 750: events stop above 1000 held
        // chunks and resume only below 750, with more than 1000 free as well.
        if (free < kThrottleOffBelow || heldChunks > throttleLimit1) {
            mif_events_down = 1;
            notifyEventsDown();
            // Trace subscribers are told once that logging is off.
            for (MifNode* n = mif_chain_log_buffer; n; n = n->next_chain) {
                MifClient* c = n->client;
                if (n->mark || !c || !c->id || c->removing_id) continue;
                n->mark = 1;
                throttleText(n);
            }
        }
    } else if (free > kThrottleOnAbove && heldChunks < throttleLimit2) {
        mif_events_down = 0;
        notifyEventsDown();
    }
    // 2. and 3. The chain's subscribers.
    for (MifNode* n = *chain; n;) {
        MifNode* next = n->next_chain;
        MifClient* c = n->client;
        bool trace = n->row && n->row->type == MIFT_TRACE;
        bool live = c && c->id && !c->removing_id && (!clientId || c->id == clientId);
        if (mif_events_down) {
            if (!n->mark) {
                // The mark makes the notice go out once per throttle period. It is cleared by the
                // first notification of this chain after events resume.
                n->mark = 1;
                if (trace && live) throttleText(n);
            }
        } else {
            n->mark = 0;
            if (live) {
                if (!trace)
                    sendNode(n, MAN_EVENT_IND);
                else if (traceAccepts(c, mif_trace_desc))
                    sendNode(n, MAN_TRACE_IND);
            }
        }
        n = next;
    }
}

uint32_t mif_held_chunks() {
    return heldChunks;
}

// The low byte of `type` is the trace type and the high byte the channel. `length` covers the
// whole record, including the two length bytes of a B-channel frame.
void mif_trace_msg(const void* record, uint16_t type, int32_t length, uint32_t value, uint8_t clientId) {
    if (!mif_chain_log_buffer || length < 0) return;
    mif_trace_desc = MifTraceDesc{value, 0, uint8_t(type), uint8_t(type >> 8), 0, 0, record};
    uint32_t n = uint32_t(length);
    if (uint8_t(type) == 1 && record && n >= 2) {
        // Records of other framers carry only {u16 length, bytes} at any
        // alignment: the length is read as bytes, the continuation only
        // from a record that claims more than it holds.
        uint8_t ch = uint8_t(type >> 8);
        uint16_t total = 0;
        std::memcpy(&total, record, sizeof total);
        const MsgBuf* cont = nullptr;
        if (n < total) std::memcpy(&cont, static_cast<const uint8_t*>(record) + offsetof(MifBTxTraceRecord, cont),
                                   sizeof cont);
        if (n < total && cont) {
            for (const auto& c : mif_clients) {
                // Joining is worth it only if some subscriber wants more than the n - 2 frame
                // bytes at hand. With n = 32 and the default `max_log_length` of 30, it is
                // skipped.
                if (!c.id || c.removing_id || !(c.max_log_length > n - 2) || !bitOf(c.b_ch_enable, ch)) continue;
                bool subscribed = false;
                for (MifNode* node = mif_chain_log_buffer; node; node = node->next_chain)
                    if (node->client == &c) subscribed = true;
                if (!subscribed) continue;
                // For a frame of 100 bytes and n = 32, the limit is 102: the record gives 32
                // bytes, and chunks of 32 bring it to 64, 96 and, with the last 6, 102.
                uint32_t limit = uint32_t(total) + 2 < kFlatTraceMax ? uint32_t(total) + 2 : kFlatTraceMax;
                uint32_t head = n < limit ? n : limit;
                std::memcpy(flatTrace, record, head);
                uint32_t pos = head;
                for (const MsgBuf* k = cont->next_chunk; k && pos < limit; k = k->next_chunk) {
                    uint32_t step = limit - pos < kMsgChunkData ? limit - pos : kMsgChunkData;
                    std::memcpy(flatTrace + pos, k->data, step);
                    pos += step;
                }
                mif_trace_desc.record = flatTrace;
                n = pos;
                // One joined copy serves all subscribers, so the first client that needs it
                // settles the matter.
                break;
            }
        }
    }
    mif_trace_desc.length = uint16_t(n < 0xFFFF ? n : 0xFFFF);
    mif_notify(&mif_chain_log_buffer, clientId);
    // The record belongs to the caller and may be gone after the return, so the descriptor stops
    // claiming any bytes of it.
    mif_trace_desc.length = 0;
}

void mif_trace_text(const char* text, uint32_t maskBits, uint16_t maskIndex) {
    if (!text || !mif_chain_log_buffer) return;
    // The length includes the terminating zero, so "abc" counts 4; longer texts are cut at
    // `kMifTraceMax` bytes.
    uint32_t n = uint32_t(strnlen(text, kMifTraceMax - 1)) + 1;
    mif_trace_desc = MifTraceDesc{0, uint16_t(n), 24, 0, maskBits, maskIndex, text};
    mif_notify(&mif_chain_log_buffer, 0);
    mif_trace_desc.length = 0;
}

// Looks only at clients subscribed to the trace buffer, so enabling a channel without subscribing
// does not count. Channel 0 asks whether any channel is on.
uint16_t mif_audio_trace_on(uint16_t bchannel) {
    for (MifNode* n = mif_chain_log_buffer; n; n = n->next_chain)
        if (n->client && n->client->id && bitOf(n->client->audio_ch_enable, uint8_t(bchannel))) return 1;
    return 0;
}

uint16_t mif_eye_trace_on(uint16_t bchannel) {
    for (MifNode* n = mif_chain_log_buffer; n; n = n->next_chain)
        if (n->client && n->client->id && bitOf(n->client->eye_ch_enable, uint8_t(bchannel))) return 1;
    return 0;
}

uint8_t stack_bch_count() {
    return BChannelCount;
}

StackTask* mif_init() {
    for (auto& c : mif_clients) {
        c = MifClient{};
        setDefaults(&c);
    }
    heldChunks = 0;
    removalsPending = 0;
    mif_events_down = 0;
    mif_trace_desc = MifTraceDesc{};
    // The message pool must already be set up, as both held-chunk limits are shares of what is
    // free at this moment.
    uint32_t free = msg_free_count();
    throttleLimit1 = free / 3;
    throttleLimit2 = free / 4;
    mif_pool_init();
    mif_vars_init();
    mifTask = StackTask{};
    mifTask.callback = mifRun;
    mifTask.id = IDI_TYPE_MAN;
    return &mifTask;
}
