// Channel provider in software.
#include "tests/support/soft_channel.h"

#include <algorithm>
#include <cstring>

namespace softtest {

namespace {

// Queues what the upper layer transmits, carries it over a simulated line and hands it up on the
// far side. An assign binds a free channel to the caller's ProviderChannel, and the operations
// find their state through that binding. Transmit only queues a frame in tx; the polling
// operations (room, receive, check) first step the line, which moves queued frames into the joined
// peer's rx, or into lineOut when there is no assigned peer. A continuation buffer stays
// referenced from transmit until its frame leaves tx, so each way out of that queue has to release
// it.
constexpr uint8_t kCtlKnownFirst = 1;
constexpr uint8_t kCtlKnownLast = 4;
constexpr uint8_t kCtlModemBulk = 6;
constexpr uint32_t kModemBulkMax = 14400;
constexpr uint8_t kResultUnknownRequest = 6;

SoftProvider* providerOf(ProviderChannel* pc) {
    return static_cast<SoftProvider*>(pc->provider_ctx);
}

SoftChannel* channelOf(ProviderChannel* pc) {
    return static_cast<SoftChannel*>(pc->chan);
}

// Code word 0 hands the buffer back to its owner; clearing the pointer keeps the frame from
// touching it again.
void releaseCont(SoftChannel::Frame& f) {
    if (f.cont) msg_set_code(f.cont, 0);
    f.cont = nullptr;
}

// Moves the oldest frame handed down onto the line; false when none waits.
bool moveOne(SoftProvider* p, SoftChannel& c) {
    if (c.tx.empty()) return false;
    SoftChannel::Frame f = std::move(c.tx.front());
    c.tx.pop_front();
    std::vector<uint8_t> bytes = f.header;
    if (f.cont) {
        size_t at = bytes.size();
        bytes.resize(at + msg_length(f.cont));
        msg_read(f.cont, bytes.data() + at, 0, nullptr);
        // Released only after the copy, since the owner may reuse the buffer as soon as its code
        // word is 0.
        releaseCont(f);
    }
    if (c.peer && c.peer->assigned) {
        if (p->tap) p->tap(c.id, bytes);
        if (p->drop && p->drop(c.id, bytes)) {
            ++p->dropped;
            // A lost frame still counts as moved: false would end the loop in moveToLine with
            // later frames still queued.
            return true;
        }
        if (p->shape && !p->shape(c.id, f.txFramer, *c.peer, bytes)) return true;
        std::vector<uint8_t> framed(2 + bytes.size());
        bch_set_frame_word(framed.data(), uint16_t(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), framed.begin() + 2);
        c.peer->rx.push_back(std::move(framed));
    } else {
        c.lineOut.push_back(std::move(bytes));
    }
    return true;
}

void moveToLine(SoftProvider* p, SoftChannel& c) {
    // Leaving early on an empty queue makes the idle event mark the change from busy to idle, not
    // every poll of an idle channel.
    if (c.tx.empty()) return;
    while (moveOne(p, c)) {
    }
    if (c.idleEvent) c.events |= BCH_EVENT; // the transmitter has become idle
}

// A lineStep hook replaces the default movement even when lineRunning is false. With neither set,
// frames wait in tx until the test moves them itself.
void step(ProviderChannel* pc) {
    SoftProvider* p = providerOf(pc);
    if (p->lineStep)
        p->lineStep();
    else if (p->lineRunning)
        softLineStep(p);
}

void opRelease(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    // Continuations and the peer's back pointer must be dealt with before the reset below, which
    // forgets both.
    for (auto& f : c->tx) releaseCont(f);
    if (c->peer) c->peer->peer = nullptr;
    *c = SoftChannel{};
}

void opSwitchOn(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    c->on = true;
    c->events |= BCH_EVENT;
}

void opSwitchOff(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    c->on = false;
    c->events |= BCH_DEACT;
}

void opTxRoom(ProviderChannel* pc) {
    step(pc);
    SoftChannel* c = channelOf(pc);
    SoftProvider* p = providerOf(pc);
    // The test avoids a wrap below zero if capacity is lowered under the queue's length. With
    // capacity 4 and 3 frames queued the result is 1.
    pc->result = uint16_t(c->tx.size() < p->capacity ? p->capacity - c->tx.size() : 0);
    pc->pending = uint16_t(std::min<uint32_t>(0xFFFF, softPending(*c)));
}

void opTransmit(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    SoftProvider* p = providerOf(pc);
    // Code word 1 on entry marks a request, so line data must arrive with another code; the same
    // value is written further down to mark a queued buffer as in use.
    if (pc->cont && msg_code(pc->cont) == 1) {
        // A request for the provider, not line data.
        std::vector<uint8_t> req(msg_length(pc->cont));
        msg_read(pc->cont, req.data(), 0, nullptr);
        if (req.size() == 3 && req[0] == 1) {
            // A framer switch: what is handed down from now on leaves with it.
            c->txFramer = req[1];
            c->rxFramer = req[2];
        }
        c->controls.push_back(std::move(req));
        msg_set_code(pc->cont, 0);
        pc->result = uint16_t(c->tx.size() < p->capacity ? p->capacity - c->tx.size() : 0);
        return;
    }
    // When full, nothing is taken and the continuation's code word stays untouched, so the buffer
    // remains the caller's.
    if (c->tx.size() >= p->capacity) {
        pc->result = 0;
        return;
    }
    SoftChannel::Frame f;
    f.txFramer = c->txFramer;
    if (pc->frame) {
        uint16_t n = bch_frame_word(pc->frame);
        f.header.assign(pc->frame + 2, pc->frame + 2 + n);
    }
    if (pc->cont) {
        msg_set_code(pc->cont, 1); // referenced until it is on the line
        f.cont = pc->cont;
    }
    c->tx.push_back(std::move(f));
    // Room left after this frame: the fourth frame at capacity 4 reports 0 although it was
    // accepted.
    pc->result = uint16_t(p->capacity - c->tx.size());
}

void opAbort(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    ++c->aborts;
    for (auto it = c->tx.begin(); it != c->tx.end();) {
        // A null cont aborts the whole queue; otherwise only frames carrying that very buffer go,
        // and header-only frames stay.
        if (!pc->cont || it->cont == pc->cont) {
            releaseCont(*it);
            it = c->tx.erase(it);
        } else {
            ++it;
        }
    }
}

void opReceive(ProviderChannel* pc) {
    step(pc);
    SoftChannel* c = channelOf(pc);
    pc->frame = nullptr;
    // The buffer goes back when its word is 0.
    if (!c->rxBuffer.empty() && bch_frame_word(c->rxBuffer.data()) != 0) return;
    if (c->rx.empty()) return;
    // The channel owns the bytes handed up, so the pointer holds until the caller zeroes the word
    // and receives again.
    c->rxBuffer = std::move(c->rx.front());
    c->rx.pop_front();
    pc->frame = c->rxBuffer.data();
    pc->result = 1;
}

void opActivate(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    ++c->activations;
    c->on = true;
    if (c->peer) c->peer->on = true;
}

void opCheck(ProviderChannel* pc) {
    step(pc);
    SoftChannel* c = channelOf(pc);
    pc->result = uint16_t((c->on ? BCH_ACTIVE : 0) | c->events);
    // Events are reported once; a second check without new events shows only the active bit.
    c->events = 0;
}

void opFlush(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    ++c->flushes;
    for (auto& f : c->tx) releaseCont(f);
    c->tx.clear();
    // rxBuffer is left alone, because the upper layer may still be reading it.
    c->rx.clear();
}

void opControl(ProviderChannel* pc) {
    SoftChannel* c = channelOf(pc);
    uint8_t len = pc->frame[0];
    c->controls.emplace_back(pc->frame, pc->frame + 1 + len);
    uint8_t request = len >= 1 ? pc->frame[1] : 0;
    // A DSP channel also takes bulk memory for its modem (request 6, at most
    // 14400 octets: the length in octets 10 to 13 of the block).
    const bool modemBulk = request == kCtlModemBulk && len >= 13 &&
                           uint32_t(pc->frame[10] | pc->frame[11] << 8 | pc->frame[12] << 16 | uint32_t(pc->frame[13]) << 24) <=
                               kModemBulkMax;
    // Known requests leave the result as the caller preset it. For the bulk request, octets 0x40,
    // 0x38, 0, 0 give 14400 and just pass. The control hook runs afterwards and can overwrite
    // either outcome.
    if ((request < kCtlKnownFirst || request > kCtlKnownLast) && !modemBulk) pc->result = kResultUnknownRequest;
    SoftProvider* p = providerOf(pc);
    if (p->control) p->control(c->id, pc->frame, &pc->result);
}

void opStatus(ProviderChannel* pc) {
    pc->result = channelOf(pc)->on ? 7 : 0;
}

// The post callback takes no argument, so the target is shared by the whole process: with several
// providers, posts count for the one that assigned last.
SoftProvider* postTarget = nullptr;
void post() {
    if (postTarget) ++postTarget->posts;
}

// The entries are positional and must follow the member order of ChannelOps. The table's address
// also identifies this provider's channels in softChannelOf.
constexpr ChannelOps kSoftOps = {
    nullptr, opRelease, opSwitchOn, opSwitchOff, opTxRoom, opTransmit, opAbort,
    opReceive, opActivate, opCheck, opFlush, opControl, opStatus,
};

} // namespace

uint32_t softPending(const SoftChannel& c) {
    uint32_t n = 0;
    for (const auto& f : c.tx) n += uint32_t(f.header.size()) + (f.cont ? msg_length(f.cont) : 0u);
    return n;
}

void softProviderInit(void* context) {
    ++static_cast<SoftProvider*>(context)->inits;
}

bool softProviderAssign(ProviderChannel* pc, uint16_t kind, uint8_t channel, uint16_t parameter, BIndCallback,
                        void*, void*) {
    SoftProvider* p = providerOf(pc);
    ++p->assignsSeen;
    if (p->refuse) return false;
    if (kind != kBchKindD && parameter > p->maxFrame) return false;
    for (auto& c : p->channels) {
        if (c.assigned) continue;
        // Clears whatever an earlier use left behind, such as counters, queues and framers.
        c = SoftChannel{};
        c.assigned = true;
        c.kind = kind;
        c.channel = channel;
        pc->hw = p;
        pc->chan = &c;
        pc->ops = &kSoftOps;
        pc->post = post;
        postTarget = p;
        return true;
    }
    return false;
}

void softProviderRegister(SoftProvider* p, uint8_t line) {
    BRegisterProvider(line, softProviderInit, softProviderAssign, p);
}

SoftChannel* softChannelOf(SoftProvider*, uint8_t id) {
    uint16_t kind;
    uint8_t ch;
    if (!BGetResource(id, &kind, &ch)) return nullptr;
    ProviderChannel* pc = bch_provider_channel(id);
    if (!pc || pc->ops != &kSoftOps) return nullptr;
    auto* c = static_cast<SoftChannel*>(pc->chan);
    // Assign is not told the Id, so it is filled in here; until a lookup or join, the hooks see 0.
    c->id = id;
    return c;
}

bool softChannelJoin(SoftProvider* p, uint8_t idA, uint8_t idB) {
    SoftChannel* a = softChannelOf(p, idA);
    SoftChannel* b = softChannelOf(p, idB);
    if (!a || !b) return false;
    a->peer = b;
    b->peer = a;
    return true;
}

void softChannelIndicate(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& bytes) {
    SoftChannel* c = softChannelOf(p, id);
    if (!c) return;
    std::vector<uint8_t> framed(2 + bytes.size());
    // The length shares the word with bit 15, so it must fit in the lower 15 bits: 3 bytes give
    // 0x8003.
    bch_set_frame_word(framed.data(), uint16_t(BCH_FRAME_INDICATION | bytes.size()));
    std::copy(bytes.begin(), bytes.end(), framed.begin() + 2);
    c->rx.push_back(std::move(framed));
}

void softChannelReceive(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& bytes) {
    SoftChannel* c = softChannelOf(p, id);
    if (!c) return;
    std::vector<uint8_t> framed(2 + bytes.size());
    bch_set_frame_word(framed.data(), uint16_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), framed.begin() + 2);
    c->rx.push_back(std::move(framed));
}

bool softLineStepFrame(SoftProvider* p, SoftChannel& c) {
    if (!moveOne(p, c)) return false;
    if (c.tx.empty()) c.events |= BCH_EVENT;
    return true;
}

void softLineStep(SoftProvider* p) {
    for (auto& c : p->channels)
        if (c.assigned) moveToLine(p, c);
}

} // namespace softtest
