// A lower line layer for tests: offers a LayerIf as "the layer below", records
// every call made through it, answers scripted results and posts events up
// through the cbContext it was handed.
//
// Events are queued and delivered by pump() (or, with setScheduled(true), by a
// 0 ms item on the platform scheduler at dispatch level), never from inside
// the call that caused them: the layer above sets its state after the lower
// call returns, as it does over the real IDI abstraction layer.
//
// Two recording layers can be joined (join()) into a two-ended call harness:
// a dial on one end rings the other, accept connects both, a send on one end
// arrives as RECV_DONE on the other (in a buffer the other end lent) with
// SEND_DONE on the sender, and a disconnect idles both.
//
// The layer stands for adapter slot `adapter`; LineIDs of that slot reach it
// through the static table, so several stacks can live in one test.
#pragma once

#include "ial/call_records.h"
#include "ial/hwinfo.h"
#include "platform/machine.h"
#include "sys/wmp/layer.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class RecordingLayer {
  public:
    enum class Entry { Config, Listen, Dial, Accept, Disc, Send, Recv };

    // One call made through the interface, with copies of what it carried.
    struct Call {
        Entry entry;
        LineID line;
        uint32_t result;
        cbContext cb{};              // listen, dial, accept, disc: the record's cbContext as passed
        connAttr attr{};             // dial, accept
        IsdnNumber number{};         // dial
        uint32_t listenCaps = 0;     // listen
        uint32_t discCause = 0;      // disc: word 0
        uint32_t configType = 0;     // config
        std::vector<uint8_t> config; // config: the request's bytes (sizeof of its known form)
        pktDesc* packet = nullptr;   // send, recv
        std::vector<uint8_t> data;   // send: the frame's bytes
    };

    struct LineState {
        cbContext listenCb{};
        cbContext callCb{};
        bool inCall = false;
        std::deque<pktDesc*> lent;                    // receive buffers lent from above
        std::deque<pktDesc*> sending;                 // send frames not yet completed
        std::deque<std::vector<uint8_t>> pendingData; // joined peer data waiting for a buffer
        RecordingLayer* peer = nullptr;               // joined end
        uint32_t peerLine = 0;
    };

    RecordingLayer(uint32_t adapter, uint16_t lines, uint16_t controllers = 1) : adapter_(adapter) {
        cards_.resize(controllers);
        stats_.resize(lines);
        for (auto& c : cards_)
            c.bearerMask = 0x7FFFF;
        hw_.version = kHwInfoVersion;
        hw_.ControllerCount = controllers;
        hw_.ChannelCount = lines;
        hw_.cardInfo = cards_.data();
        hw_.lineStats = stats_.data();
        hwPtr_ = &hw_;
        lines_.resize(lines);
        registry()[adapter] = this;
    }
    ~RecordingLayer() {
        auto& reg = registry();
        auto it = reg.find(adapter_);
        if (it != reg.end() && it->second == this) reg.erase(it);
    }
    RecordingLayer(const RecordingLayer&) = delete;
    RecordingLayer& operator=(const RecordingLayer&) = delete;

    // What a LayerInit of the layer above receives.
    const LayerIf* layerIf() const { return &kIf; }
    HwInfo** hwInfo() { return &hwPtr_; }
    HwInfo& hw() { return hw_; }
    uint32_t adapter() const { return adapter_; }
    LineID lineId(uint32_t line) const { return MakeLineID(adapter_, line); }
    LineState& line(uint32_t line) { return lines_.at(line); }

    // ---- scripting ----------------------------------------------------------------
    // Result of the next calls of an entry: queued results first, then the default.
    void setResult(Entry e, uint32_t result) { defaults_[e] = result; }
    void queueResult(Entry e, uint32_t result) { scripted_[e].push_back(result); }
    // Complete sends at once (queued SEND_DONE with cause OK) unless joined; on by default.
    void setAutoSendDone(bool on) { autoSendDone_ = on; }
    // Deliver queued events from a scheduler item instead of waiting for pump().
    void setScheduled(bool on) { scheduled_ = on; }
    // A disconnect asked for from above ends that line's call with the IDLE
    // alone, as the IDI abstraction layer's release does (off: DISCONNECT
    // then IDLE, as when the network clears); the joined peer sees both.
    void setOwnReleaseIdleOnly(bool on) { ownReleaseIdleOnly_ = on; }
    // Called for every config request before the scripted result is taken; may return a result.
    std::function<std::optional<uint32_t>(LineID, ConfigRequest*)> onConfig;

    // ---- record ---------------------------------------------------------------------
    std::vector<Call> calls;
    std::vector<Call> callsOf(Entry e) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.entry == e) out.push_back(c);
        return out;
    }
    // Bytes of every frame sent on a line, in order.
    std::vector<std::vector<uint8_t>> sentData(uint32_t line) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : calls)
            if (c.entry == Entry::Send && c.line == lineId(line) && c.result == 0) out.push_back(c.data);
        return out;
    }
    // Events delivered to the layer above (copies), and those the mask skipped.
    std::vector<IsdnEvent> delivered;
    std::vector<IsdnEvent> skipped;

    // ---- events -------------------------------------------------------------------------
    // Queue an event for the layer above on `line`; the RING goes to the listen handler.
    void post(uint32_t line, const IsdnEvent& ev) {
        queue_.push_back({line, ev, nullptr});
        schedulePump();
    }
    void post(uint32_t line, uint32_t event, uint32_t cause = ISDN_CAUSE_OK, uint32_t value = 0) {
        IsdnEvent ev{};
        ev.event = event;
        ev.cause = cause;
        ev.value = value;
        post(line, ev);
    }
    // Queue a RING; `answer` (optional) receives the cause the layers above left.
    void ring(uint32_t line, const connAttr& attr, const char* calling = "", const char* called = "",
              uint32_t* answer = nullptr) {
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_RING;
        ev.cause = ISDN_CAUSE_OK;
        ev.value = 1;
        ev.attr = attr;
        ev.attr.lineId = lineId(line);
        isdnNumberSet(&ev.numberA, calling, nullptr);
        isdnNumberSet(&ev.numberB, called, nullptr);
        queue_.push_back({line, ev, answer});
        schedulePump();
    }
    void connect(uint32_t line) { post(line, ISDN_EVENT_CONNECT, ISDN_CAUSE_OK, line); }
    // DISCONNECT then IDLE, handing back queued sends and lent buffers with SHUTDOWN in between.
    void hangUp(uint32_t line, uint32_t cause = ISDN_CAUSE_NORMAL) {
        post(line, ISDN_EVENT_DISCONNECT, cause);
        queueShutdown(line);
        post(line, ISDN_EVENT_IDLE, cause);
    }
    // A REASSIGN_HW carrying `attr` from the value field on.
    void reassign(uint32_t line, const connAttr& attr, uint32_t cause = ISDN_CAUSE_OK) {
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_REASSIGN_HW;
        ev.cause = cause;
        isdnEventSetReassign(&ev, &attr, nullptr);
        post(line, ev);
    }
    // Received bytes: fill the oldest lent buffers (as many as the bytes need) and
    // queue a RECV_DONE for each. Bytes that find no buffer wait for the next one
    // lent; false when some had to wait.
    bool receive(uint32_t line, const uint8_t* data, size_t length) {
        auto& ls = lines_.at(line);
        if (!ls.pendingData.empty()) {
            ls.pendingData.emplace_back(data, data + length);
            return false;
        }
        size_t done = fill(line, data, length);
        if (done < length) {
            ls.pendingData.emplace_back(data + done, data + length);
            return false;
        }
        return true;
    }
    bool receive(uint32_t line, const std::vector<uint8_t>& data) {
        return receive(line, data.data(), data.size());
    }
    // Complete the oldest outstanding send of a line.
    bool completeSend(uint32_t line, uint32_t cause = ISDN_CAUSE_OK) {
        auto& ls = lines_.at(line);
        if (ls.sending.empty()) return false;
        pktDesc* p = ls.sending.front();
        ls.sending.pop_front();
        queuePacketEvent(line, ISDN_EVENT_SEND_DONE, cause, p);
        return true;
    }
    size_t lentCount(uint32_t line) const { return lines_.at(line).lent.size(); }
    size_t sendingCount(uint32_t line) const { return lines_.at(line).sending.size(); }

    // Deliver queued events (and those queued while delivering) until none is left.
    void pump() {
        while (!queue_.empty()) {
            Queued q = queue_.front();
            queue_.pop_front();
            deliver(q);
        }
    }
    size_t queuedEvents() const { return queue_.size(); }

    // ---- two-ended harness -------------------------------------------------------------
    static void join(RecordingLayer& a, uint32_t lineA, RecordingLayer& b, uint32_t lineB) {
        a.line(lineA).peer = &b;
        a.line(lineA).peerLine = lineB;
        b.line(lineB).peer = &a;
        b.line(lineB).peerLine = lineA;
    }

  private:
    struct Queued {
        uint32_t line;
        IsdnEvent ev;
        uint32_t* answer;
    };

    static std::map<uint32_t, RecordingLayer*>& registry() {
        static std::map<uint32_t, RecordingLayer*> reg;
        return reg;
    }
    static RecordingLayer* find(LineID id) {
        if (id >= kLineIdLimit) return nullptr;
        auto& reg = registry();
        auto it = reg.find(LineAdapterIndex(id));
        if (it == reg.end()) return nullptr;
        if (LineIndex(id) >= it->second->lines_.size()) return nullptr;
        return it->second;
    }

    uint32_t take(Entry e) {
        auto& q = scripted_[e];
        if (!q.empty()) {
            uint32_t r = q.front();
            q.pop_front();
            return r;
        }
        auto it = defaults_.find(e);
        return it == defaults_.end() ? 0 : it->second;
    }

    void schedulePump() {
        if (!scheduled_ || pumpQueued_) return;
        pumpQueued_ = true;
        platform::Scheduler::instance().postAfterMs(
            0, platform::currentMachine(), platform::RunLevel::Dispatch,
            [this] {
                pumpQueued_ = false;
                pump();
            },
            "recording layer events");
    }

    // Copies bytes into lent buffers; returns how many found a buffer.
    size_t fill(uint32_t line, const uint8_t* data, size_t length) {
        auto& ls = lines_.at(line);
        size_t done = 0;
        while (done < length && !ls.lent.empty()) {
            pktDesc* p = ls.lent.front();
            ls.lent.pop_front();
            size_t n = length - done < p->bufSize ? length - done : p->bufSize;
            if (n) std::memcpy(p->data, data + done, n);
            p->dataLen = static_cast<uint32_t>(n);
            p->status = ISDN_CAUSE_OK;
            p->next = nullptr;
            queuePacketEvent(line, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_OK, p);
            done += n;
            if (n == 0) break;
        }
        return done;
    }
    // Delivers waiting bytes into newly lent buffers.
    void drainPending(uint32_t line) {
        auto& ls = lines_.at(line);
        while (!ls.pendingData.empty() && !ls.lent.empty()) {
            auto& front = ls.pendingData.front();
            size_t done = fill(line, front.data(), front.size());
            if (done < front.size()) {
                front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(done));
                return;
            }
            ls.pendingData.pop_front();
        }
    }

    void queuePacketEvent(uint32_t line, uint32_t event, uint32_t cause, pktDesc* p) {
        IsdnEvent ev{};
        ev.event = event;
        ev.cause = cause;
        isdnEventSetPacket(&ev, p);
        post(line, ev);
    }

    void queueShutdown(uint32_t line) {
        auto& ls = lines_.at(line);
        while (!ls.sending.empty())
            completeSend(line, ISDN_CAUSE_SHUTDOWN);
        while (!ls.lent.empty()) {
            pktDesc* p = ls.lent.front();
            ls.lent.pop_front();
            p->status = ISDN_CAUSE_SHUTDOWN;
            p->dataLen = 0;
            queuePacketEvent(line, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_SHUTDOWN, p);
        }
        ls.pendingData.clear();
    }

    void deliver(Queued& q) {
        auto& ls = lines_.at(q.line);
        // A RING goes to the listen handler, everything else to the call's handler while there is one.
        cbContext cb = (q.ev.event == ISDN_EVENT_RING || !ls.callCb.cbHandler) ? ls.listenCb : ls.callCb;
        if (q.ev.event == ISDN_EVENT_IDLE) ls.inCall = false;
        if (!cb.cbHandler) {
            if (q.ev.event == ISDN_EVENT_RING) q.ev.cause = ISDN_CAUSE_IGNORE;
            skipped.push_back(q.ev);
        } else if ((q.ev.event & cb.eventMask & 0x7FFF) == 0) {
            if (q.ev.event == ISDN_EVENT_RING) q.ev.cause = ISDN_CAUSE_IGNORE;
            skipped.push_back(q.ev);
        } else {
            cb.cbHandler(&q.ev, cb.context);
            delivered.push_back(q.ev);
        }
        if (q.ev.event == ISDN_EVENT_IDLE) ls.callCb = cbContext{};
        if (q.ev.event == ISDN_EVENT_RING) {
            if (q.answer) *q.answer = q.ev.cause;
            if (ls.peer && q.ev.cause != ISDN_CAUSE_OK) {
                // Refused at the called end: the caller's call fails.
                RecordingLayer* peer = ls.peer;
                uint32_t pl = ls.peerLine;
                ls.inCall = false;
                peer->hangUp(pl, ISDN_CAUSE_REJECT);
            }
        }
    }

    Call& record(Entry e, LineID id) {
        calls.push_back(Call{});
        Call& c = calls.back();
        c.entry = e;
        c.line = id;
        c.result = take(e);
        return c;
    }

    // ---- the interface ----------------------------------------------------------------------
    static void ifDeinit(void*) {}

    static uint32_t ifConfig(LineID id, ConfigRequest* req) {
        RecordingLayer* l = find(id);
        if (!l) return LAYER_NO_LINE;
        if (!req) return LAYER_BAD_PARAM;
        Call& c = l->record(Entry::Config, id);
        c.configType = req->type;
        size_t n = configSize(req->type);
        c.config.assign(reinterpret_cast<const uint8_t*>(req), reinterpret_cast<const uint8_t*>(req) + n);
        if (l->onConfig) {
            // The hook may call back into the stack: record first, then ask.
            size_t index = l->calls.size() - 1;
            if (auto r = l->onConfig(id, req)) l->calls[index].result = *r;
            return l->calls[index].result;
        }
        return c.result;
    }

    static uint32_t ifListen(LineID id, IalListenParam* p) {
        RecordingLayer* l = find(id);
        if (!l) return LAYER_NO_LINE;
        if (!p) return LAYER_BAD_PARAM;
        Call& c = l->record(Entry::Listen, id);
        c.cb = p->cb;
        c.listenCaps = p->listenCaps;
        if (c.result == 0) l->lines_[LineIndex(id)].listenCb = p->cb;
        return c.result;
    }

    static uint32_t ifDial(LineID id, IalDialParam* p) {
        RecordingLayer* l = find(id);
        if (!l) return LAYER_NO_LINE;
        if (!p) return LAYER_BAD_PARAM;
        Call& c = l->record(Entry::Dial, id);
        c.cb = p->cb;
        c.attr = p->attr;
        c.number = p->number;
        uint32_t result = c.result;
        if (result == 0) {
            auto& ls = l->lines_[LineIndex(id)];
            ls.callCb = p->cb;
            ls.inCall = true;
            if (ls.peer) {
                connAttr attr = p->attr;
                ls.peer->ring(ls.peerLine, attr, "", p->number.number);
                ls.peer->lines_[ls.peerLine].inCall = true;
            }
        }
        return result;
    }

    static uint32_t ifAccept(LineID id, IalAcceptParam* p) {
        RecordingLayer* l = find(id);
        if (!l) return LAYER_NO_LINE;
        if (!p) return LAYER_BAD_PARAM;
        Call& c = l->record(Entry::Accept, id);
        c.cb = p->cb;
        c.attr = p->attr;
        uint32_t result = c.result;
        if (result == 0) {
            auto& ls = l->lines_[LineIndex(id)];
            // An accept with an empty handler (a re-accept) keeps the handler of the call.
            if (p->cb.cbHandler) ls.callCb = p->cb;
            ls.inCall = true;
            if (ls.peer) {
                l->connect(LineIndex(id));
                ls.peer->connect(ls.peerLine);
            }
        }
        return result;
    }

    static uint32_t ifDisc(LineID id, IalDiscParam* p) {
        RecordingLayer* l = find(id);
        if (!l) return LAYER_NO_LINE;
        if (!p) return LAYER_BAD_PARAM;
        Call& c = l->record(Entry::Disc, id);
        c.cb = p->cb;
        c.discCause = p->cause;
        uint32_t result = c.result;
        if (result == 0) {
            auto& ls = l->lines_[LineIndex(id)];
            if (ls.inCall && l->ownReleaseIdleOnly_) {
                l->queueShutdown(LineIndex(id));
                l->post(LineIndex(id), ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
            } else if (ls.inCall) {
                l->hangUp(LineIndex(id), ISDN_CAUSE_NORMAL);
            }
            if (ls.peer && ls.peer->lines_[ls.peerLine].inCall)
                ls.peer->hangUp(ls.peerLine, ISDN_CAUSE_NORMAL);
        }
        return result;
    }

    static uint32_t ifSend(LineID id, pktDesc* p) {
        RecordingLayer* l = find(id);
        if (!l) return LAYER_NO_LINE;
        if (!p) return LAYER_BAD_PARAM;
        Call& c = l->record(Entry::Send, id);
        c.packet = p;
        if (p->data && p->dataLen) c.data.assign(p->data, p->data + p->dataLen);
        uint32_t result = c.result;
        if (result == 0) {
            auto& ls = l->lines_[LineIndex(id)];
            std::vector<uint8_t> data = c.data;
            ls.sending.push_back(p);
            if (ls.peer) {
                RecordingLayer* peer = ls.peer;
                peer->receive(ls.peerLine, data);
                l->completeSend(LineIndex(id));
            } else if (l->autoSendDone_) {
                l->completeSend(LineIndex(id));
            }
        }
        return result;
    }

    static uint32_t ifRecv(LineID id, pktDesc* p) {
        RecordingLayer* l = find(id);
        if (!l) return LAYER_NO_LINE;
        if (!p) return LAYER_BAD_PARAM;
        Call& c = l->record(Entry::Recv, id);
        c.packet = p;
        uint32_t result = c.result;
        if (result == 0) {
            auto& ls = l->lines_[LineIndex(id)];
            for (pktDesc* q = p; q;) {
                pktDesc* next = q->next;
                q->next = nullptr;
                ls.lent.push_back(q);
                q = next;
            }
            l->drainPending(LineIndex(id));
        }
        return result;
    }

    static size_t configSize(uint32_t type);

    static constexpr LayerIf kIf = {ifDeinit, ifConfig, ifListen, ifDial, ifAccept, ifDisc, ifSend, ifRecv};

    uint32_t adapter_;
    HwInfo hw_{};
    HwInfo* hwPtr_ = nullptr;
    std::vector<HwCardInfo> cards_;
    std::vector<HwLineStats> stats_;
    std::vector<LineState> lines_;
    std::map<Entry, uint32_t> defaults_;
    std::map<Entry, std::deque<uint32_t>> scripted_;
    std::deque<Queued> queue_;
    bool autoSendDone_ = true;
    bool scheduled_ = false;
    bool ownReleaseIdleOnly_ = false;
    bool pumpQueued_ = false;
};

// Bytes of the request forms the layers send; unknown types are recorded by their type word.
inline size_t RecordingLayer::configSize(uint32_t type) {
    switch (type) {
    case CONFIG_NETWORK_ADDRESS:
        return sizeof(ConfigNetworkAddressRequest);
    case CONFIG_LINK_PARAMETERS:
        return 13 * 4; // LinkParamRequest
    case CONFIG_COMPRESSION_MODE:
        return 4 + 2 * 32;
    case CONFIG_CALLBACK_NUMBER:
        return 4 + 2 * 68;
    case CONFIG_SET_VALUE:
    case CONFIG_GET_VALUE:
    case CONFIG_RECONFIGURE_VALUE:
    case CONFIG_RESET_INSTANCE:
    case CONFIG_VERIFY_DOWNLOAD_SIZE:
        return sizeof(ConfigValueRequest);
    case CONFIG_CFGLIB_INSTANCE_HANDLE:
        return sizeof(ConfigInstanceHandleRequest);
    case CONFIG_CFGLIB_INSTANCE_VARIABLE:
        return sizeof(ConfigInstanceVariableRequest);
    default:
        return sizeof(uint32_t);
    }
}
