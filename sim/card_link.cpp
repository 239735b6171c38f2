#include "sim/card_link.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

CardControllerLink::CardControllerLink(CardFront& card, IdiController& controller)
    : card_(card), controller_(controller) {
    card_.onAssign([this](uint8_t id, const CardRequest& r) { assign(id, r); });
    card_.onRemove([this](uint8_t id) { remove(id); });
    card_.onRestart([this] { restart(); });
    card_.setResponder(nullptr);
    card_.setBackend(this);
}

void CardControllerLink::takeRequest(CardRequest& r) {
    Ent* found = byId_.find(r.id);
    if (!found) {
        card_.returnCode(r.id, 0x03, 0, r.ch, 0); // WRONG_ID
        return;
    }
    Ent& x = *found;
    if (x.queue.empty() && !x.busy && !x.gone && !x.removePending && x.assigned) {
        // Nothing waits before it: it goes to the controller at once,
        // which takes its bytes (no copy is made or queued).
        x.busy = true;
        send(x, r.code, r.ch, r.data);
        return;
    }
    x.queue.push_back(std::move(r));
    pump(x); // answered when the controller answers
}

CardControllerLink::~CardControllerLink() {
    card_.onAssign(nullptr);
    card_.onRemove(nullptr);
    card_.onRestart(nullptr);
    card_.setBackend(nullptr);
}

void CardControllerLink::assign(uint8_t id, const CardRequest& r) {
    // Records whose controller entity has gone are not needed any more.
    all_.erase(std::remove_if(all_.begin(), all_.end(),
                              [](const std::unique_ptr<Ent>& x) { return x->gone; }),
               all_.end());
    auto x = std::make_unique<Ent>();
    x->head.owner = x.get();
    x->link = this;
    x->cardId = id;
    x->head.e.Id = r.type;
    x->head.e.callback = callback;
    // A network entity names its signalling entity by the card's Id: the
    // controller knows it by its own.
    std::vector<uint8_t> data = r.data;
    for (size_t at = 0; at + 1 < data.size();) {
        uint8_t code = data[at];
        if (code & 0x80) {
            ++at;
            continue;
        }
        uint8_t len = data[at + 1];
        if (code == CAI && len == 1 && at + 2 < data.size() && (r.type & 0xE0) == 0x20) {
            if (Ent* sig = byId_.find(data[at + 2])) data[at + 2] = static_cast<uint8_t>(sig->head.e.Id);
        }
        at += 2u + len;
    }
    Ent& ref = *x;
    byId_.set(id, x.get());
    all_.push_back(std::move(x));
    ref.assigning = true;
    ref.busy = true;
    send(ref, ASSIGN, r.ch, data);
}

void CardControllerLink::restart() {
    // The firmware starts afresh: so does the controller, whose entities go
    // with the reset, and with them every card-side record.
    ENTITY sync{};
    sync.Rc = IDI_SYNC_REQ_RESET;
    idiSyncBytes(&sync)[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_OK;
    controller_.requestFunc()(&sync);
    byId_.clear();
    all_.clear();
}

void CardControllerLink::remove(uint8_t id) {
    Ent* found = byId_.find(id);
    if (!found) return;
    Ent& x = *found;
    byId_.set(id, nullptr);
    x.queue.clear();
    x.removePending = true;
    if (!x.busy) pump(x);
}

void CardControllerLink::send(Ent& x, uint8_t req, uint8_t ch, std::vector<uint8_t>& data) {
    // The request's bytes move to the controller with their buffer (the
    // firmware and the controller model are one program): no copy.
    x.head.e.Req = req;
    x.head.e.ReqCh = ch;
    controller_.requestTaking(&x.head.e, data);
}

void CardControllerLink::pump(Ent& x) {
    if (x.busy || x.gone) return;
    if (x.removePending) {
        x.removePending = false;
        if (!x.assigned) {
            x.gone = true;
            return;
        }
        x.busy = true;
        std::vector<uint8_t> none;
        send(x, REMOVE, 0, none);
        return;
    }
    if (!x.assigned || x.queue.empty()) return;
    CardRequest r = std::move(x.queue.front());
    x.queue.pop_front();
    x.busy = true;
    send(x, r.code, r.ch, r.data);
}

void CardControllerLink::returnCode(Ent& x, uint8_t rc) {
    ENTITY& e = x.head.e;
    bool final = !(e.More & IDI_MORE_OUTSTANDING);
    if (x.assigning) {
        x.assigning = false;
        x.busy = false;
        x.assigned = rc == ASSIGN_OK;
        // Its indications come whole, with their buffers.
        if (x.assigned) controller_.takeWhole(&e, wholeIndication);
        if (!x.assigned) {
            // The controller refused: what waits for the entity gets its answer.
            for (auto& r : x.queue) card_.returnCode(x.cardId, rc, 0, r.ch, 0);
            x.queue.clear();
        }
        pump(x);
        return;
    }
    if (!x.removePending && byId_.find(x.cardId) == &x) card_.returnCode(x.cardId, rc, 0, e.RcCh, 0);
    if (!final) return;
    x.busy = false;
    if (e.Req == REMOVE) {
        x.assigned = false;
        x.gone = true;
        return;
    }
    pump(x);
}

void CardControllerLink::indication(Ent& x, ENTITY* e) {
    bool linked = byId_.find(x.cardId) == &x && !x.removePending;
    if (e->RState == IDI_RSTATE_MORE) {
        // The controller copies the bytes into the card's own copy of the
        // indication (at most a receive area's worth).
        const uint16_t n = std::min<uint16_t>(e->RDataLen, kReceiveMax);
        x.rb = IdiBuffer{n, {}, linked ? card_.indicationRoom(n) : sink_};
        e->RBufs = &x.rb;
        e->RNum = 1;
        return;
    }
    if (e->RState == IDI_RSTATE_COMPLETE) {
        const uint8_t* data = e->RData + 2;
        const uint16_t n = static_cast<uint16_t>(e->RData[0] | (e->RData[1] << 8));
        e->RNR = IDI_RNR_DISCARD;
        if (linked) card_.indicateBytes(x.cardId, e->Ind, std::span<const uint8_t>(data, n), e->IndCh);
        return;
    }
    // Copied: the bytes lie in the room the card lent.
    if (linked && x.rb.data != sink_) card_.indicateRoom(x.cardId, e->Ind, e->RDataLen, e->IndCh);
}

void CardControllerLink::wholeIndication(ENTITY* e, std::vector<uint8_t>& data) {
    Ent& x = recordOf(e);
    CardControllerLink& l = *x.link;
    if (const uint8_t rc = e->Rc) {
        e->Rc = 0;
        l.returnCode(x, rc);
    }
    const bool linked = l.byId_.find(x.cardId) == &x && !x.removePending;
    // What a receive area holds of it, as the copy into one would keep.
    if (data.size() > kReceiveMax)
        l.controller_.fitReceive(e, data, std::min<uint16_t>(static_cast<uint16_t>(data.size()), kReceiveMax));
    if (linked) l.card_.indicateTaking(x.cardId, e->Ind, data, e->IndCh);
}

void CardControllerLink::callback(ENTITY* e) {
    Ent& x = recordOf(e);
    uint8_t rc = e->Rc;
    uint8_t ind = e->Ind;
    if (rc && e->RState != IDI_RSTATE_COPIED) {
        e->Rc = 0;
        x.link->returnCode(x, rc);
    }
    if (ind) x.link->indication(x, e);
}

} // namespace sim
