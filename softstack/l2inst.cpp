// Layer-2 instances, their queues and flow control, bulk buffers and the pump.
#include "softstack/l2inst.h"

#include "softstack/entity.h"
#include "softstack/os_services.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

// Assigns and releases the layer-2 instances of one line, moves messages between them and the
// layer above, and drives them from stack_l2_pump. B2Assign and D2Assign claim an instance, set
// its limits and let the attach function of its protocol fill the rx, service, tx and release
// slots. Each pump pass delivers kept indications, hands in received frames, runs the service
// functions and then sends for the instances on the ready list. An instance is in use while
// upper_queue is set, with in_use as a second mark. stack_rm_init must run before the rest, and
// the bulk pool supplies larger work memory.
L2Manager l2_manager;
uint8_t IdIndexMap[256];
uint32_t stack_profile[8];
// B2Assign refuses a code whose entry is null, so a protocol must be entered here before links can
// use it.
L2AttachFn l2_attach_table[kL2Codes];

namespace {

L2Manager& M = l2_manager;

constexpr uint16_t kDChannelParameter = 264;
// Bounds the receive step of one pump pass, so a steady flow of frames cannot keep the service and
// send steps from running.
constexpr uint32_t kPumpPollLimit = 256;
constexpr uint32_t kServiceRounds = 32;

// Only addresses are compared, so a pointer that is no instance is found out without being
// followed; B2Release relies on this.
int indexOf(const L2Instance* l2) {
    for (uint32_t i = 0; i < kL2Instances; ++i)
        if (&M.block.inst[i] == l2) return int(i);
    return -1;
}

bool isDSide(const L2Instance* l2) {
    return l2->channel_key == M.block.d_id;
}

L2SideCounters& side(const L2Instance* l2) {
    return isDSide(l2) ? M.d : M.b;
}

// Clears the protocol area A, the timers, the frame-reject bytes and retx_next.
void clearProtocolArea(L2Instance* l2) {
    // Clears all bytes from l1_status to the end of retx_next, so the order of the members in
    // L2Instance decides what is reset. A field placed between the two is cleared with them.
    auto* from = reinterpret_cast<uint8_t*>(&l2->l1_status);
    auto* to = reinterpret_cast<uint8_t*>(&l2->retx_next) + sizeof l2->retx_next;
    std::memset(from, 0, size_t(to - from));
}

// Undoes the claim of an assign that fails later. Both marks must go, since B2Assign refuses an
// instance on which they disagree.
void freeInstance(L2Instance* l2, int index) {
    l2->upper_queue = nullptr;
    if (index >= 0) M.in_use[index] = 0;
}

MsgBuf* buildMessage(uint8_t code, const uint8_t* bytes, uint16_t length) {
    MsgBuf* m = msg_from_bytes(bytes, length, nullptr, 0);
    if (m) msg_set_code(m, code);
    return m;
}

// Takes off the same load that was added, length plus kL2MessageOverhead, and stops at 0 instead
// of wrapping the 16-bit value.
void lowerHeld(L2Instance* l2, const MsgBuf* m) {
    uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
    l2->held_bytes = uint16_t(l2->held_bytes > load ? l2->held_bytes - load : 0);
}

void timerExpired(uint64_t user) {
    // The user word carries the instance address with the timer index in its low two bits, as
    // l2_timer_start packs it. A timer without a function is ignored.
    auto* l2 = reinterpret_cast<L2Instance*>(uintptr_t(user & ~uint64_t(7)));
    unsigned t = unsigned(user & 3);
    if (l2->timer_fn[t]) l2->timer_fn[t](l2);
}

// Log line of a B2 code, chosen by the network layer's kind.
const char* codeLogLine(uint8_t code, uint8_t kind) {
    bool x25kind = kind == 2 || kind == 5;
    switch (code) {
    case 1: return x25kind ? "Layer 2 X.75 T" : "Layer 2 X.75 T, try V.42bis if incomming call";
    case 2: case 3: return "Layer 2 Transparent";
    case 4: return "Layer 2 SDLC";
    case 5: return x25kind ? "Layer 2 X.75/LAPB" : "Layer 2 X.75/LAPB, try V.42bis if incomming call";
    case 6: return "Layer 2 LAPD";
    case 7: return "Layer 2 X.75/LAPB";
    case 8: return "Layer 2 V.120";
    case 9: case 10: return "Layer 2 V.42";
    case 12: return x25kind ? "Layer 2 X.75" : "Layer 2 X.75 V.42bis";
    case 13: case 14: return "Layer 2 RTP";
    case 15: return "Layer 2 V.120 V.42bis";
    // The null result does more than skip a log line: B2Assign takes it as an unknown protocol.
    // Codes 0 and 11 end here, and a new code needs a line above as well as an attach function.
    default: return nullptr;
    }
}

} // namespace

// ---- creation and release -------------------------------------------------------------------

void l2_trace_map(const char* caller) {
    char map[kL2Instances * 3 + 1];
    char* p = map;
    static const char hex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < kL2Instances; ++i) {
        const L2Instance& l2 = M.block.inst[i];
        bool used = l2.upper_queue != nullptr;
        bool marked = M.in_use[i] != 0;
        // An instance without either mark shows as two dashes. In the others the first character
        // tells whether the marks agree: a blank if both are set, # for a queue without in_use and
        // * for the reverse.
        if (!used && !marked) {
            *p++ = ' ';
            *p++ = '-';
            *p++ = '-';
            continue;
        }
        // Three characters: the mark, then the key in two hex digits.
        p[0] = used && marked ? ' ' : (used ? '#' : '*');
        p[1] = hex[l2.channel_key >> 4];
        p[2] = hex[l2.channel_key & 15];
        p += 3;
    }
    *p = '\0';
    dbgMaintEntry("%s %s", caller, map);
}

L2Instance* B2Assign(uint8_t sigId, MsgList* upperQueue, L2UpperCallback callback, void* context, uint8_t b2code,
                     const uint8_t* config, uint8_t l3kind, void* extra) {
    l2_trace_map("B2Assign");
    uint8_t line = IdIndexMap[sigId];
    if (line != 0) {
        dbgMaintEntry("B2Assign FATAL Sig=%02x, d_id=%02x, port=%d", unsigned(sigId), unsigned(M.block.d_id),
                      int(line));
        return nullptr;
    }
    int index = -1;
    // A null upper_queue is what makes an instance free, and the lowest such index is chosen.
    for (uint32_t i = 0; i < kL2Instances && index < 0; ++i)
        if (!M.block.inst[i].upper_queue) index = int(i);
    if (index < 0) {
        dbgMaintEntry("B2Assign FATAL L2's exhaustet");
        return nullptr;
    }
    dbgMaintEntry("B2Assign %d Sig=%02x d_id=%02x", index, unsigned(sigId), unsigned(M.block.d_id));
    // If the second mark is still set the two disagree, and the assign is refused rather than
    // tried on another instance.
    if (M.in_use[index]) {
        dbgMaintEntry("B2Assign FATAL L2 %d in use", index);
        return nullptr;
    }
    M.in_use[index] = 1;
    L2Instance* l2 = &M.block.inst[index];
    l2->upper_context = context;
    l2->channel_key = sigId;
    l2->d_channel = 0;
    // From here on the instance counts as used for the pump, so every later failure has to go
    // through freeInstance.
    l2->upper_queue = upperQueue;
    l2->upper_callback = callback;
    l2->on_ready_list = 0;
    l2->max_frame = 2140;
    l2->addr_a = 3;
    l2->addr_b = 1;
    l2->modulo = 7;
    l2->window = 7;
    l2->xid_len = 0;
    l2->b2_code = b2code;
    l2->x25_link = 0;
    l2->t1_ticks = 50;

    // The first byte of the configuration gives the number of bytes behind it, and each field is
    // read only if that number reaches it. A null configuration counts as length 0 and keeps the
    // defaults.
    uint8_t L = config ? config[0] : 0;
    auto cfg = [&](uint8_t i) -> uint8_t { return config[i]; };
    // Code 6 has its own layout, with the address in byte 1 and no frame size; the other codes
    // start with a two-byte frame size, low byte first.
    if (b2code == 6) {
        l2->max_frame = 270;
        l2->addr_a = L >= 1 ? uint8_t(cfg(1) & 0xFC) : 0;
        l2->addr_b = L >= 2 ? cfg(2) : 1;
        if (L >= 3 && (cfg(3) == 7 || cfg(3) == 127)) l2->modulo = cfg(3);
        // The modulo is settled first because the window may not exceed it. A window of 0 or one
        // above the modulo leaves the default of 7.
        if (L >= 4 && cfg(4) > 0 && cfg(4) <= l2->modulo) l2->window = cfg(4);
    } else {
        if (L >= 2) l2->max_frame = uint16_t(cfg(1) | cfg(2) << 8);
        if (L >= 3 && cfg(3)) l2->addr_a = cfg(3);
        if (L >= 4 && cfg(4)) l2->addr_b = cfg(4);
        if (L >= 5 && (cfg(5) == 7 || cfg(5) == 127)) l2->modulo = cfg(5);
        if (L >= 6 && cfg(6) > 0 && cfg(6) <= l2->modulo) l2->window = cfg(6);
        if (L >= 7 && b2code != 12 && b2code != 15) {
            uint8_t n = cfg(7);
            // The bytes to copy start at offset 11 and the last lies at n + 8, which the length
            // must reach. With n equal to 8, six bytes at 11 to 16 are taken and at least 16 are
            // needed.
            if (n >= 2 && n <= 8 && L >= n + 8) {
                l2->xid_len = uint8_t(n - 2);
                std::memcpy(l2->xid_data, config + 11, l2->xid_len);
            }
        }
    }

    // Runs before attach, so the protocol starts from a cleared area and what it sets there stays.
    clearProtocolArea(l2);
    l2->kept_count = 0;
    l2->held_release_owed = 0;
    // A protocol fills its own slots; none survives from the previous use.
    l2->rx = nullptr;
    l2->service = nullptr;
    l2->tx = nullptr;
    l2->release = nullptr;

    // The send budget is derived from the message buffers free at start, in signed 64-bit steps so
    // that a small pool gives a negative value and not a huge one. With 2000 free, a frame size of
    // 2140 and an ordinary kind: 51080 is halved to 25540, the deductions leave 15760, and the
    // threshold becomes 15260. Kind 2 or 5 takes off eight more frames, which here ends in the
    // minimum of 3000.
    int64_t F = M.free_at_init;
    int64_t a = std::max<int64_t>(0, 32 * F - (32 * F / 10) - 6520);
    int64_t h = a / 2;
    int64_t Mx = std::max<int64_t>(l2->max_frame, 128);
    int64_t d = std::max<int64_t>(0, h - Mx - 3000);
    d = std::max<int64_t>(0, d - Mx);
    if (l3kind == 2 || l3kind == 5) d = std::max<int64_t>(0, d - 8 * Mx);
    d -= 2500;
    if (d < 0) {
        d = 0;
        l2->tx_budget = 3000;
    } else {
        l2->tx_budget = d < 3000 ? 3000 : uint16_t(std::min<int64_t>(d, 16000));
    }
    // The budget is at least 3000 on each path, so this subtraction cannot go below zero.
    l2->flow_threshold = uint16_t(l2->tx_budget - 500);
    dbgMaintEntry("Assign L2:%d L3:%d free:%ld/%ld l:%d d:%ld fc:%d/%d", int(b2code), int(l3kind),
                  long(msg_free_count()), long(F), int(l2->max_frame), long(d), int(l2->tx_budget),
                  int(l2->flow_threshold));

    const char* line2 = codeLogLine(b2code, l3kind);
    L2AttachFn attach = b2code < kL2Codes ? l2_attach_table[b2code] : nullptr;
    if (!line2 || !attach) {
        dbgMaintEntry("Layer 2 unknown Protocol %d", int(b2code));
        freeInstance(l2, index);
        return nullptr;
    }
    dbgMaintEntry("%s", line2);
    // These settings come after the configuration and the budget because they replace them. Codes
    // 2 and 3 get a fixed budget whatever the pool holds.
    switch (b2code) {
    case 1: case 5: case 12: l2->t1_ticks = 151; break;
    case 2: case 3:
        l2->tx_budget = 3000;
        l2->flow_threshold = 2500;
        break;
    case 4:
        // The default applies when the configuration is too short or holds 0, so an address of 0
        // cannot be asked for explicitly with this code.
        if (L < 3 || cfg(3) == 0) l2->addr_a = 0xC1;
        break;
    case 6: l2->config_byte = l2->addr_b; break;
    case 8: case 15:
        if (L < 3 || cfg(3) == 0) l2->addr_a = 0;
        l2->config_byte = l2->addr_b;
        break;
    default: break;
    }
    // A protocol that declines, for example for want of memory, gives the instance back.
    if (!attach(l2, b2code, config, l3kind, extra)) {
        freeInstance(l2, index);
        return nullptr;
    }
    return l2;
}

L2Instance* D2Assign(uint8_t line, MsgList* upperQueue, L2UpperCallback callback, void* context, uint8_t sapi,
                     uint8_t tei, uint8_t window, uint8_t x25) {
    l2_trace_map("D2Assign");
    if (line != 0) {
        dbgMaintEntry("D2Assign FATAL d_id=%02x, port=%d", unsigned(M.block.d_id), int(line));
        return nullptr;
    }
    int index = -1;
    for (uint32_t i = 0; i < kL2Instances; ++i) {
        L2Instance& l2 = M.block.inst[i];
        if (!l2.upper_queue) {
            if (index < 0) index = int(i);
            // Without x25 the first free instance ends the search. With it the loop goes on over
            // all instances, since one further back may already hold the requested TEI.
            if (!x25) break;
            continue;
        }
        // Only a D-channel instance has a TEI octet; the byte of a B-channel
        // instance holds something else (the transparent layer's network
        // layer kind, the V.120 address).
        if (x25 && (tei & 1) && l2.d_channel && l2.config_byte == tei) {
            dbgMaintEntry("D2Assign - X.25 requested TEI(%d) already in use", int(tei));
            return nullptr;
        }
    }
    if (index < 0) {
        dbgMaintEntry("D2Assign FATAL L2's exhaustet");
        return nullptr;
    }
    dbgMaintEntry("D2Assign %d d_id=%02x", index, unsigned(M.block.d_id));
    if (M.in_use[index]) {
        dbgMaintEntry("D2Assign FATAL L2 %d in use", index);
        return nullptr;
    }
    M.in_use[index] = 1;
    L2Instance* l2 = &M.block.inst[index];
    // All D-channel links share this key, so a key lookup can match more than one instance.
    l2->channel_key = M.block.d_id;
    l2->addr_a = sapi;
    l2->window = window;
    l2->d_channel = 1;
    l2->tx_budget = 3000;
    l2->flow_threshold = 2500;
    l2->upper_queue = upperQueue;
    l2->upper_callback = callback;
    l2->upper_context = context;
    l2->on_ready_list = 0;
    l2->modulo = M.default_modulo;
    l2->max_frame = 260;
    l2->x25_link = x25;
    clearProtocolArea(l2);
    l2->kept_count = 0;
    l2->held_release_owed = 0;
    l2->rx = nullptr;
    l2->service = nullptr;
    l2->tx = nullptr;
    l2->release = nullptr;
    // The TEI is kept here, where the duplicate test above looks for it on the next assign.
    l2->config_byte = tei;
    if (L2AttachFn attach = l2_attach_table[6]) attach(l2, 6, nullptr, 0, nullptr);
    return l2;
}

void B2Release(L2Instance* l2) {
    l2_trace_map("B2Release");
    int index = indexOf(l2);
    if (index < 0) {
        dbgMaintEntry("B2Release FATAL invalid L2 0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(l2)));
        return;
    }
    dbgMaintEntry("B2Release %d, free:%d", index, int(msg_free_count()));
    // A second release stops at this test, so queues and counters are not torn down twice.
    if (!M.in_use[index]) {
        dbgMaintEntry("B2Release FATAL L2 %d not in use", index);
        return;
    }
    M.in_use[index] = 0;
    // The protocol's own release runs first, while its queues and timers are still in place.
    if (l2->release) l2->release(l2);
    while (MsgBuf* m = msg_queue_pop(&l2->held_queue)) {
        lowerHeld(l2, m);
        msg_free(m);
    }
    while (MsgBuf* m = msg_queue_pop(&l2->request_queue)) msg_free(m);
    l2->flow_stopped = 0;
    l2->congested = 0;
    l2->held_bytes = 0;
    // Empties a queue of messages that may have gone to the channel. Those with a nonzero code are
    // withdrawn by BAbort before they are freed, so the channel is not left with a message that is
    // gone.
    auto dropSent = [&](MsgList* q) {
        while (MsgBuf* m = msg_queue_pop(q)) {
            if (msg_code(m) != 0) BAbort(l2->channel_key, m);
            uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
            l2->outstanding = uint16_t(l2->outstanding > load ? l2->outstanding - load : 0);
            msg_free(m);
        }
    };
    dropSent(&l2->send_queue);
    while (MsgBuf* m = msg_queue_pop(&l2->ready_queue)) msg_free(m);
    dropSent(&l2->ack_queue);
    // A B channel is the link's own: whatever is left in it goes. The D
    // channel carries layer 3's and the other D-channel links' frames as
    // well, so a link there takes only its own, withdrawn above.
    if (!l2->d_channel) BAbort(l2->channel_key, nullptr);
    l2->outstanding = 0;
    // An expiry finds the instance by its address, so a timer left running would call into
    // whatever link uses this instance next.
    for (uint8_t t = 0; t < 4; ++t) l2_timer_stop(l2, t);
    l2->state = 0;
    l2->cond_flags = 0;
    l2->resp_pending = 0;
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    l2->retry = 0;
    l2->tx_frames = l2->rx_frames = l2->tx_bytes = l2->rx_bytes = 0;
    l2->tx_errors = l2->rx_errors = 0;
    // With this the instance is free for the next assign; the queues are empty by now.
    l2->upper_queue = nullptr;
    l2->kept_count = 0;
    l2->held_release_owed = 0;
    // Off the transmit-ready list, the tail link repaired.
    L2Instance** p = &M.ready_head;
    while (*p && *p != l2) p = &(*p)->next_ready;
    if (*p == l2) {
        *p = l2->next_ready;
        // ready_tail points at the last link of the list, not at an instance. If that link lies in
        // the instance being removed, the tail moves back to the link before it, or the next
        // append would write into a released instance.
        if (M.ready_tail == &l2->next_ready) M.ready_tail = p;
    }
    l2->next_ready = nullptr;
    l2->on_ready_list = 0;
}

void l2_release_instance(L2Instance* l2) {
    B2Release(l2);
}

// ---- queues and flow ------------------------------------------------------------------------------

void l2_free_head(MsgList* queue) {
    msg_queue_free_head(queue);
}

uint32_t l2_queued_load(const MsgBuf* first) {
    uint32_t load = 0;
    // Only control, data and unit-data messages count, told by the low four bits of the code;
    // others add no load.
    for (const MsgBuf* m = first; m; m = m->next_msg) {
        uint8_t code = msg_code(m) & 0x0F;
        if (code == DL_CONTROL || code == DL_DATA || code == DL_UNIT_DATA)
            load += uint32_t(msg_length(m)) + kL2MessageOverhead;
    }
    return load;
}

void l2_rewind(L2Instance* l2) {
    // Sending starts again from the oldest message not yet acknowledged. An empty queue gives
    // null, so nothing is repeated.
    l2->retx_next = l2->ack_queue.head;
}

void l2_signal_upper(L2Instance* l2, uint8_t event) {
    if (l2->upper_callback) l2->upper_callback(l2->upper_context, event, 0);
}

void l2_channel_activate(L2Instance* l2) {
    BActivate(l2->channel_key);
}

void l2_channel_flush(L2Instance* l2) {
    BFlush(l2->channel_key);
}

void l2_ack_head(L2Instance* l2) {
    l2_release_head(l2, &l2->ack_queue);
}

void l2_flow_ready(L2Instance* l2) {
    l2->flow_stopped = 0;
    l2_signal_upper(l2, L2_EVENT_FLOW_READY);
}

void l2_flush_ack(L2Instance* l2) {
    while (l2->ack_queue.head) l2_release_head(l2, &l2->ack_queue);
    l2->va = l2->vs = l2->vq = 0;
    // retx_next points into the queue that was just emptied and must not outlive its messages.
    l2->retx_next = nullptr;
}

void l2_flush_tx(L2Instance* l2) {
    // Messages still waiting are moved behind the sent ones with code 0, so the loop below
    // releases both kinds in the same way.
    while (MsgBuf* m = msg_queue_pop(&l2->ready_queue)) {
        msg_set_code(m, 0);
        msg_queue_append(m, &l2->send_queue);
    }
    while (l2->send_queue.head) l2_release_head(l2, &l2->send_queue);
}

namespace {

bool isLinkState(uint8_t code) {
    return (code & 0x0F) == DL_ESTABLISH || (code & 0x0F) == DL_RELEASE;
}

// The message of an indication: the bytes, or without bytes length 0 with
// the parameter in the first payload bytes, outside the length.
MsgBuf* indicationMessage(uint8_t code, uint16_t parameter, const uint8_t* bytes, uint8_t length) {
    MsgBuf* m = length ? msg_from_bytes(bytes, length, nullptr, 0) : msg_alloc();
    // A null result means the pool is short. indicate and l2_deliver_kept then hold the indication
    // instead of losing it.
    if (!m) return nullptr;
    msg_set_code(m, code);
    if (!length) {
        msg_set_length(m, 0);
        // The low byte comes first: parameter 0x0102 is stored as 02 and 01.
        m->data[4] = uint8_t(parameter);
        m->data[5] = uint8_t(parameter >> 8);
    }
    return m;
}

void postIndication(L2Instance* l2, MsgBuf* m, uint16_t parameter) {
    // The message is queued before the callback, so the layer above finds it when it is told.
    msg_queue_append(m, l2->upper_queue);
    if (l2->upper_callback) l2->upper_callback(l2->upper_context, L2_EVENT_MESSAGE, parameter);
}

// Keeps a link-state indication the pool cannot hold. A full record makes
// room so that the layer above still ends in the state the link is in: a
// pair that leads back to the state before it (a release after a kept
// establishment that followed a kept release, and the reverse) is dropped
// whole; otherwise the newest takes the last one's place.
void keepIndication(L2Instance* l2, uint8_t code, uint16_t parameter, const uint8_t* bytes, uint8_t length) {
    // Only establish and release indications are worth keeping; others are dropped when there is
    // no buffer.
    if (!isLinkState(code)) return;
    if (length > kL2KeptBytes) length = kL2KeptBytes;
    uint8_t at = l2->kept_count;
    if (at == kL2KeptIndications) {
        const uint8_t kind = code & 0x0F;
        const uint8_t last = l2->kept[at - 1].code & 0x0F;
        // If release, establish is at the end of a full record and a release arrives, the
        // establish goes and the new one is not stored: the record then ends in release, as it
        // should. The look two places back needs a record of at least two entries.
        if (last != kind && (l2->kept[at - 2].code & 0x0F) == kind) {
            --l2->kept_count;
            return;
        }
        // Without such a pair the newest indication overwrites the last entry, and the count stays
        // at its limit.
        at = uint8_t(at - 1);
    } else {
        ++l2->kept_count;
    }
    L2KeptIndication& k = l2->kept[at];
    k.code = code;
    k.length = length;
    k.parameter = parameter;
    if (length) std::memcpy(k.bytes, bytes, length);
}

void indicate(L2Instance* l2, uint8_t code, uint16_t parameter, const uint8_t* bytes, uint8_t length) {
    if (!l2->upper_queue) return;
    // Older indications go first. If some cannot go, the new one joins them even though a buffer
    // might be free a moment later, so the order of link states is kept.
    if (l2->kept_count) {
        l2_deliver_kept(l2);
        if (l2->kept_count) {
            keepIndication(l2, code, parameter, bytes, length);
            return;
        }
    }
    MsgBuf* m = indicationMessage(code, parameter, bytes, length);
    if (!m) {
        keepIndication(l2, code, parameter, bytes, length);
        return;
    }
    postIndication(l2, m, parameter);
}

} // namespace

void l2_deliver_kept(L2Instance* l2) {
    while (l2->kept_count) {
        if (!l2->upper_queue) {
            l2->kept_count = 0;
            l2->held_release_owed = 0;
            return;
        }
        // The entry is copied and taken out of the record before it is posted, because the
        // callback may lead back into this function and must not find it again.
        const L2KeptIndication k = l2->kept[0];
        MsgBuf* m = indicationMessage(k.code, k.parameter, k.bytes, k.length);
        // The pool is still short: the rest waits, in order, for the next pump pass or the next
        // indication.
        if (!m) return;
        --l2->kept_count;
        std::memmove(&l2->kept[0], &l2->kept[1], l2->kept_count * sizeof l2->kept[0]);
        postIndication(l2, m, k.parameter);
    }
    // Held data follow only once the last kept indication is out. The flag is cleared before the
    // call so that the release happens once.
    if (l2->held_release_owed) {
        l2->held_release_owed = 0;
        l2_release_held(l2);
    }
}

void l2_indicate(L2Instance* l2, uint8_t code, uint16_t parameter) {
    indicate(l2, code, parameter, nullptr, 0);
}

void l2_indicate_state(L2Instance* l2, uint8_t code, const uint8_t* bytes, uint8_t length) {
    indicate(l2, code, 0, bytes, length);
}

bool l2_indicate_data(L2Instance* l2, uint8_t code, const uint8_t* bytes, uint16_t length) {
    // With no layer above, the data are dropped and reported as delivered, so the link does not
    // wait for room that will not come.
    if (!l2->upper_queue) return true;
    if (l2->kept_count) {
        l2_deliver_kept(l2);
        if (l2->kept_count) return false; // the pool is empty: nothing overtakes them
    }
    MsgBuf* m = buildMessage(code, bytes, length);
    // Nothing has been counted or queued at this point, so after false the caller may offer the
    // same data again.
    if (!m) return false;
    l2_count_rx(l2, length);
    // The sum is capped at 0xFFFF, because a wrapped value would look like a light load and hide
    // congestion.
    l2->held_bytes = uint16_t(std::min<uint32_t>(0xFFFF, uint32_t(l2->held_bytes) + length + kL2MessageOverhead));
    msg_queue_append(m, l2->upper_queue);
    // The message that crosses the limit is still delivered; congested only tells the link to hold
    // back its peer from now on.
    if (l2->held_bytes > kL2HeldLimit) l2->congested = 1;
    if (l2->upper_callback) l2->upper_callback(l2->upper_context, L2_EVENT_MESSAGE, length);
    return true;
}

void l2_hold_ind(L2Instance* l2, uint8_t code, const uint8_t* bytes, uint16_t length) {
    uint32_t add = uint32_t(length) + kL2MessageOverhead;
    if (l2->held_bytes + add > kL2HeldLimit) {
        // Oldest held data go first; other messages are kept.
        MsgBuf* kept = nullptr;
        MsgBuf* m = l2->held_queue.head;
        // The list is rebuilt in place: messages that stay are linked again in their old order,
        // and data are freed from the oldest on until the new message fits.
        l2->held_queue.head = nullptr;
        while (m) {
            MsgBuf* next = m->next_msg;
            if (l2->held_bytes + add > kL2HeldLimit && (msg_code(m) & 0x0F) == DL_DATA) {
                lowerHeld(l2, m);
                msg_free(m);
            } else {
                m->next_msg = nullptr;
                if (kept)
                    kept->next_msg = m;
                else
                    l2->held_queue.head = m;
                kept = m;
            }
            m = next;
        }
        // The tail must be set anew, as the old one may have been freed; it is null when nothing
        // stayed.
        l2->held_queue.tail = kept;
        // If other messages alone still exceed the limit, new data are refused. Messages of other
        // kinds are queued whatever the load.
        if (l2->held_bytes > kL2HeldLimit && (code & 0x0F) == DL_DATA) return;
    }
    MsgBuf* m = buildMessage(code, bytes, length);
    if (!m) return;
    msg_queue_append(m, &l2->held_queue);
    l2->held_bytes = uint16_t(std::min<uint32_t>(0xFFFF, l2->held_bytes + add));
}

void l2_release_held(L2Instance* l2) {
    if (l2->kept_count) {
        l2_deliver_kept(l2);
        if (l2->kept_count) {
            // Behind the indications still held back, not before them.
            l2->held_release_owed = 1;
            return;
        }
    }
    while (MsgBuf* m = msg_queue_pop(&l2->held_queue)) {
        // The length is read before the message is handed on or freed, since it is still needed
        // for the counters and the callback.
        uint16_t len = msg_length(m);
        if (l2->upper_queue)
            msg_queue_append(m, l2->upper_queue);
        else
            msg_free(m);
        // Held messages count as received only now. held_bytes is not lowered, because the load
        // moves to the layer above and is still unconsumed.
        l2_count_rx(l2, len);
        // Congestion is judged once, after the last message has moved.
        if (!l2->held_queue.head && l2->held_bytes > kL2HeldLimit) l2->congested = 1;
        if (l2->upper_callback) l2->upper_callback(l2->upper_context, L2_EVENT_MESSAGE, len);
    }
}

void l2_drop_held(L2Instance* l2) {
    // Without this, a later l2_deliver_kept would release data held after the drop, on an order
    // meant for the data thrown away here.
    l2->held_release_owed = 0;
    while (MsgBuf* m = msg_queue_pop(&l2->held_queue)) {
        lowerHeld(l2, m);
        msg_free(m);
    }
}

// Each frame is counted twice, for the link and for the D or B side it belongs to, so the side
// totals outlast the link.
void l2_count_rx(L2Instance* l2, uint16_t bytes) {
    ++l2->rx_frames;
    l2->rx_bytes += bytes;
    ++side(l2).rx_frames;
    side(l2).rx_bytes += bytes;
}

void l2_count_tx_error(L2Instance* l2) {
    ++l2->tx_errors;
    ++side(l2).tx_errors;
}

void l2_count_rx_error(L2Instance* l2) {
    ++l2->rx_errors;
    ++side(l2).rx_errors;
}

void l2_add_tx_errors(L2Instance* l2, uint16_t n) {
    l2->tx_errors = uint16_t(l2->tx_errors + n);
    M.b.tx_errors += n;
}

void l2_add_rx_errors(L2Instance* l2, uint16_t n) {
    l2->rx_errors = uint16_t(l2->rx_errors + n);
    M.b.rx_errors += n;
}

void l2_timer_start(L2Instance* l2, uint8_t timer, uint16_t ticks) {
    // Four timers exist per instance. A larger index would not fit the two low bits and would
    // change the address packed below.
    if (timer > 3) return;
    static_assert(alignof(L2Instance) >= 4, "the timer index rides in the low bits of the instance address");
    stimer_start_task(&l2->timer_count[timer], ticks, uint64_t(reinterpret_cast<uintptr_t>(l2)) | timer, nullptr,
                      nullptr, timerExpired);
}

void l2_timer_stop(L2Instance* l2, uint8_t timer) {
    if (timer > 3) return;
    stimer_stop(&l2->timer_count[timer]);
}

void l2_trace(const void* record, uint16_t type, uint16_t length) {
    trace_record(record, type, length);
}

int l2_random() {
    return Random();
}

void* getMEM(L2Instance* l2, const char* purpose, uint32_t size) {
    // Hands out pieces of the bulk buffer from front to back. There is no call to return one
    // piece; l2_take_bulk_buffer starts over with a whole buffer. A null bulk_next means that no
    // buffer was taken or that it is used up.
    if (!l2->bulk_next) {
        dbgMaintEntry("getMEM - % 13s - memory request failed, requested:% 6d, available:% 6d", purpose, int(size),
                      int(l2->bulk_size));
        l2->bulk_size = 0;
        return nullptr;
    }
    uintptr_t at = reinterpret_cast<uintptr_t>(l2->bulk_next);
    if (at % 8) {
        dbgMaintEntry("getMEM - L2 buffer not DWORD aligned");
        // Skips to the next multiple of 8: an address ending in 5 loses 3 bytes. If fewer are left
        // the size becomes 0 and the request fails below.
        uint32_t skip = uint32_t(8 - at % 8);
        l2->bulk_next += skip;
        l2->bulk_size = l2->bulk_size > skip ? l2->bulk_size - skip : 0;
    }
    // Sizes are rounded up to a multiple of 8, so 13 takes 16 and the next piece starts aligned.
    uint32_t need = (size + 7) & ~7u;
    if (l2->bulk_size < need) return nullptr;
    uint8_t* result = l2->bulk_next;
    l2->bulk_size -= need;
    // An exact fit leaves null, which sends the next request into the failure branch at the top.
    l2->bulk_next = l2->bulk_size ? l2->bulk_next + need : nullptr;
    std::memset(result, 0, size);
    dbgMaintEntry("getMEM - % 13s - memory granted, requested:% 6d, now available:% 6d", purpose, int(size),
                  int(l2->bulk_size));
    return result;
}

L2FrameParams l2_max_frame_ref(L2Instance* l2) {
    // The result points into the instance, so a write through it changes the link, and it must not
    // be used after the instance is released.
    return L2FrameParams{&l2->max_frame, &l2->addr_a, &l2->addr_b, &l2->modulo, &l2->window};
}

bool l2_params_by_key(uint8_t key, L2FrameParams* out) {
    for (uint32_t i = 0; i < kL2Instances; ++i) {
        // The first instance with the key is taken; when none has it, out is not touched.
        if (M.block.inst[i].channel_key == key) {
            *out = l2_max_frame_ref(&M.block.inst[i]);
            return true;
        }
    }
    return false;
}

uint8_t l2_channel_key(const L2Instance* l2) {
    return l2->channel_key;
}

void l2_get_statistics(uint8_t key, BchStatistics* out) {
    for (uint32_t i = 0; i < kL2Instances; ++i) {
        const L2Instance& l2 = M.block.inst[i];
        // Released instances are passed over because their key stays behind. If several links
        // share the key, the last one's figures remain in out.
        if (!l2.upper_queue || l2.channel_key != key) continue;
        *out = BchStatistics{l2.tx_frames, l2.rx_frames, l2.tx_bytes, l2.rx_bytes, l2.tx_errors, l2.rx_errors};
    }
}

uint8_t l2_line_d_id(uint8_t) {
    return M.block.d_id;
}

// ---- bulk buffers --------------------------------------------------------------------------------

namespace {

constexpr uint32_t kBulkEntries = 16;
// An address no buffer can have. It marks "no buffer" separately from null and is what
// unlock_bulk_buffer returns.
uint8_t* const kBulkSentinel = reinterpret_cast<uint8_t*>(uintptr_t(1));

struct BulkEntry {
    uint8_t* buffer;
    uint8_t in_use;
};

// Large buffers come first and the small_count small ones last, followed by one extra entry for
// the sentinel. alloc_count covers alloc_bulk_buffer only, not locked buffers.
struct BulkPool {
    BulkEntry entries[kBulkEntries + 1];
    uint16_t count;
    uint32_t large_size;
    uint32_t small_size;
    uint16_t small_count;
    uint16_t alloc_count;
} bulk;

uint32_t entrySize(uint32_t i) {
    // With 10 buffers of which 4 are small, indexes 0 to 5 are large and 6 to 9 are small.
    return i < uint32_t(bulk.count - bulk.small_count) ? bulk.large_size : bulk.small_size;
}

int takeEntry(uint32_t size) {
    // A request that fits a small buffer searches from the end, so it meets the small ones first
    // and falls back on a large one only when they are all taken.
    if (bulk.small_count && size <= bulk.small_size) {
        for (uint32_t i = bulk.count; i-- > 0;)
            if (!bulk.entries[i].in_use) return int(i);
        return -1;
    }
    for (uint32_t i = 0; i < bulk.count; ++i)
        if (!bulk.entries[i].in_use) return int(i);
    return -1;
}

int entryOf(const void* buffer) {
    for (uint32_t i = 0; i < bulk.count; ++i)
        if (bulk.entries[i].buffer == buffer) return int(i);
    return -1;
}

} // namespace

void init_bulk_buffers(uint16_t count, uint32_t largeSize, uint32_t smallSize, uint16_t smallCount) {
    // The limit keeps the last array place free for the sentinel.
    if (count > kBulkEntries) count = kBulkEntries;
    if (smallCount > count) smallCount = count;
    bulk = BulkPool{};
    bulk.count = count;
    bulk.large_size = largeSize;
    bulk.small_size = smallSize;
    bulk.small_count = smallCount;
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        void* p = nullptr;
        AllocStackMemory(entrySize(i), &p);
        bulk.entries[i].buffer = static_cast<uint8_t*>(p);
        if (!p) ok = false;
    }
    bulk.entries[count].buffer = kBulkSentinel;
    dbgMaintEntry("init_bulk_buffers %d %ld %ld %d", int(count), long(largeSize), long(smallSize), int(smallCount));
    // The pool is all or nothing: one failed allocation sets count to 0, and every later request
    // then finds no buffer.
    if (!ok) {
        dbgMaintEntry("FATAL: Could not allocate %d bulk buffers", int(count));
        for (auto& e : bulk.entries) e.buffer = nullptr;
        bulk.count = 0;
    }
}

void forget_bulk_buffers() {
    // Only the bookkeeping goes; the buffers themselves are not freed here.
    bulk = BulkPool{};
}

void* alloc_bulk_buffer(uint32_t* size) {
    // size is read as the wish and written back as the real size of the buffer, or 0 on failure,
    // so callers must use the returned value.
    if (bulk.alloc_count >= bulk.count) {
        dbgMaintEntry("No buffer from alloc_bchannel_bulk_buffer");
        *size = 0;
        return nullptr;
    }
    int i = takeEntry(*size);
    if (i < 0) {
        *size = 0;
        return nullptr;
    }
    ++bulk.alloc_count;
    bulk.entries[i].in_use = 1;
    dbgMaintEntry("alloc_bulk_buffer %ld -> %d %d %08lx %ld", long(*size), int(bulk.alloc_count), i,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bulk.entries[i].buffer)), long(entrySize(i)));
    *size = entrySize(uint32_t(i));
    return bulk.entries[i].buffer;
}

bool l2_take_bulk_buffer(L2Instance* l2) {
    // Asking for 0 bytes fits a small buffer if there are any; otherwise the first free large one
    // is taken. getMEM then divides what was received.
    uint32_t size = 0;
    void* b = alloc_bulk_buffer(&size);
    if (!b) return false;
    l2->bulk_begin = static_cast<uint8_t*>(b);
    l2->bulk_next = l2->bulk_begin;
    l2->bulk_size = size;
    return true;
}

void free_bulk_buffer(void* buffer) {
    int i = entryOf(buffer);
    // A pointer that is not in the pool is ignored and leaves the count alone.
    if (i < 0) return;
    bulk.entries[i].in_use = 0;
    if (bulk.alloc_count) --bulk.alloc_count;
    dbgMaintEntry("free_bulk_buffer %d %d %08lx", int(bulk.alloc_count), i,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)));
}

void* lock_bulk_buffer(void* owner, uint32_t* size) {
    uint32_t requested = *size;
    int i = takeEntry(requested);
    if (i < 0) {
        *size = 0;
        return nullptr;
    }
    // A locked buffer is taken without raising alloc_count, so it must go back through
    // unlock_bulk_buffer; free_bulk_buffer would lower a count it never raised.
    bulk.entries[i].in_use = 1;
    *size = entrySize(uint32_t(i));
    dbgMaintEntry("lock_bulk_buffer %08lx %ld -> %d %d %08lx %ld",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(owner)), long(requested),
                  int(bulk.alloc_count), i, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bulk.entries[i].buffer)),
                  long(*size));
    return bulk.entries[i].buffer;
}

void* unlock_bulk_buffer(void* buffer) {
    int i = entryOf(buffer);
    if (i >= 0) {
        bulk.entries[i].in_use = 0;
        dbgMaintEntry("unlock_bulk_buffer %d %d %08lx", int(bulk.alloc_count), i,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buffer)));
    }
    // The sentinel comes back whether or not the buffer was found, so the caller can overwrite its
    // pointer with it directly.
    return kBulkSentinel;
}

uint32_t bulk_buffer_small_size() {
    // With no small buffers the configured size means nothing, and 0 says so.
    return bulk.small_count ? bulk.small_size : 0;
}

bool bulk_buffer_valid(const void* buffer) {
    // Only the sentinel counts as invalid here; null is not told apart and needs its own test.
    return buffer != kBulkSentinel;
}

// ---- start and pump --------------------------------------------------------------------------------

void stack_rm_init() {
    std::memset(M.in_use, 0, sizeof M.in_use);
    std::memset(&M.block, 0, sizeof M.block);
    M.ready_head = nullptr;
    // In an empty list the tail points at the head pointer itself, so the first append needs no
    // special case.
    M.ready_tail = &M.ready_head;
    M.default_modulo = 127;
    // B2Assign computes its send budgets from this figure, so the message pool must be set up
    // before this point.
    M.free_at_init = msg_free_count();
    M.d = L2SideCounters{};
    M.b = L2SideCounters{};

    // The Id table must have been filled by ent_init_ids, or no free Id is found for the D
    // channel.
    M.block.d_id = CREATEID(0);
    IdIndexMap[M.block.d_id] = 0;
    BAssign(M.block.d_id, kBchKindD, 0, kDChannelParameter, nullptr, nullptr, nullptr);

    stack_profile[PROFILE_B2] |= 0x1F4F;
    // Bits 4 and 7 are not part of 0x1F4F. They are added only where the B1 word has the same bit,
    // so stack_profile must hold its B1 and option words before this runs.
    if (stack_profile[PROFILE_B1] & (1u << 4)) stack_profile[PROFILE_B2] |= 1u << 4;
    if (stack_profile[PROFILE_B1] & (1u << 7)) stack_profile[PROFILE_B2] |= 1u << 7;
    if (stack_profile[PROFILE_PRIV_OPTIONS] & (1u << 13)) stack_profile[PROFILE_RTP_ADDITIONAL] |= 1u;
    stack_profile[PROFILE_PRIV_OPTIONS2] |= 1u << 5;
    stack_profile[PROFILE_PRIV_OPTIONS] &= ~((1u << 20) | (1u << 29));
    dbgMaintEntry("manufacturer features: 0x%08x", unsigned(stack_profile[PROFILE_PRIV_OPTIONS]));
}

void stack_l2_pump() {
    // 0. Indications the empty pool held back go up before anything else.
    for (L2Instance& l2 : M.block.inst) l2_deliver_pending(&l2);

    // 1. Received frames to the instances of their resource.
    for (uint32_t polls = 0; polls < kPumpPollLimit; ++polls) {
        uint8_t* frame = nullptr;
        uint8_t id = 0;
        uint8_t ch = 0;
        uint8_t r = BReceive(&frame, &id, &ch);
        // No frame with a nonzero result means poll again; no frame with 0 means there is nothing
        // left for this pass.
        if (!frame) {
            if (r) continue;
            break;
        }
        if (IdIndexMap[id] == 0) {
            for (uint32_t i = 0; i < kL2Instances; ++i) {
                L2Instance* l2 = &M.block.inst[i];
                // Every instance with this key sees the frame, because the D-channel links share
                // one. Each is then put up for sending, as the frame may call for an answer.
                if (l2->channel_key != id || !l2->upper_queue) continue;
                if (l2->rx) l2->rx(l2, frame, ch);
                l2_schedule_tx(l2);
            }
        }
        // The frame word is cleared after the last instance has read the frame, not before.
        bch_set_frame_word(frame, 0);
    }

    // 2. A service pass for every instance in use.
    uint8_t dStatus = BCheck(M.block.d_id);
    for (uint32_t i = 0; i < kL2Instances; ++i) {
        L2Instance* l2 = &M.block.inst[i];
        if (!l2->upper_queue) continue;
        // The D channel is checked once per pass and all its links get that one status.
        uint8_t status = l2->channel_key == M.block.d_id ? dStatus : BCheck(l2->channel_key);
        if (!l2->service) continue;
        // A change of state can open further work, so the service runs again until the state
        // settles, at most 32 times. upper_queue is tested each round because the service may
        // release its own instance.
        for (uint32_t round = 0; round < kServiceRounds && l2->upper_queue; ++round) {
            uint8_t before = l2->state;
            l2->service(l2, status);
            if (l2->state == before) break;
        }
    }

    // 3. Frames of the ready instances to their channels.
    L2Instance* l2 = M.ready_head;
    // The list is detached before the walk. An instance scheduled during it goes onto the new list
    // and waits for the next pass, so this loop ends.
    M.ready_head = nullptr;
    M.ready_tail = &M.ready_head;
    while (l2) {
        L2Instance* next = l2->next_ready;
        l2->next_ready = nullptr;
        l2->on_ready_list = 0;
        uint16_t pending = 0;
        uint16_t v = l2->upper_queue ? BTxRoom(l2->channel_key, &pending) : 0;
        if (v == 0) {
            // A channel without room keeps its instance on the ready list, so the frames are tried
            // again in the next pass.
            if (l2->upper_queue) l2_schedule_tx(l2);
            l2 = next;
            continue;
        }
        while (l2->tx) {
            MsgBuf* cont = nullptr;
            uint8_t* f = l2->tx(l2, &cont, uint8_t(v >> 8), &pending);
            if (!f) break;
            uint32_t add = bch_frame_word(f) + (cont ? msg_length(cont) : 0u);
            pending = uint16_t(std::min<uint32_t>(0xFFFF, pending + add));
            uint16_t r = BTransmit(l2->channel_key, f, cont);
            l2_schedule_tx(l2);
            // Sending stops when the channel is full or the budget is reached. With a budget of
            // 3000 and frames of 1400 bytes, pending runs 1400, 2800, 4200 and the third frame is
            // the last, so the budget may be passed by part of a frame.
            if (r == 0 || pending >= l2->tx_budget) break;
            v = r;
        }
        l2 = next;
    }
}
