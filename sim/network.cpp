// Simulated exchange: see network.h.
#include "sim/network.h"

#include "platform/machine.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <cstdio>

namespace sim {

namespace {

bool isSig(const IdiRequestRecord& r) { return (r.type & 0xE0) == IDI_TYPE_SIG; }
bool isNet(const IdiRequestRecord& r) { return (r.type & 0xE0) == IDI_TYPE_NET; }

std::vector<uint8_t> causeElement(uint8_t octet) { return {ESC, 0x03, CAU, octet, 0x00}; }

// The cause a terminal gives with its REJECT (the escape-wrapped one) goes
// to the caller as the terminal gave it, as an exchange passes on the called
// user's cause; without one the call was rejected.
uint8_t rejectCause(const IdiRequestRecord& r) {
    std::vector<IdiElement> els;
    std::string why;
    if (!idiParseElements(r.data.data(), r.data.size(), &els, &why)) return 0x95;
    for (const IdiElement& el : els)
        if (el.code == ESC && el.content.size() >= 2 && el.content[0] == CAU) return el.content[1];
    return 0x95;
}

// Layer 3 protocol of a fax channel (its network entity's LLC element).
constexpr uint8_t kFaxLayer3 = 6;

// The carrier a modem call reports (V.34 both ways).
constexpr uint32_t kModemRate = 33600;
// How long the modems of a call train before they report the carrier.
constexpr uint32_t kModemTrainingMs = 50;
// What HDLC adds to a frame on the line: its check sequence and a flag.
constexpr uint64_t kFrameOverhead = 3;
// Scheduler ticks (100 ns) per second.
constexpr uint64_t kTicksPerSecond = 10000000;

// User rates of a V.110 rate adaption (octet 5a of a bearer capability, low
// five bits), in bit/s; 0: not a rate the line runs at.
constexpr uint32_t kUserRates[32] = {
    0,     600,   1200,  2400,  3600,  4800,  7200,  8000,  9600,  14400, 16000,
    19200, 32000, 38400, 48000, 56000, 64000, 0,     57600, 28800, 24000, 0,
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
};

std::string digitsOf(const IdiElement* el) {
    if (!el || el->content.empty()) return {};
    // Own requests carry {0xFF, digits}; a received number has octet 3 (and 3a).
    size_t skip = 1;
    if (el->content[0] != 0xFF && !(el->content[0] & 0x80)) skip = 2;
    if (skip > el->content.size()) return {};
    return std::string(el->content.begin() + static_cast<long>(skip), el->content.end());
}

// The number an analog adapter dials of its dial string: the pauses (comma,
// backslash), the wait for dial tone ("w"), pulse or tone dialling ("p", "t"), "x"
// and the flash ("!") are the adapter's own doing, the exchange hears the
// digits. A digital line's number holds none of them.
std::string dialledDigits(const std::string& s) {
    std::string d;
    for (char ch : s)
        if (std::string_view(",\\ptwx!").find(ch) == std::string_view::npos) d += ch;
    return d;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return !tail.empty() && s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

uint32_t Network::bearerRate(const std::vector<uint8_t>& bc, bool modem) {
    if (modem) return kModemRate;
    // Octet 5 names a V.110/X.30 rate adaption (layer 1, protocol 1) and
    // octet 5a its user rate.
    if (bc.size() >= 4 && (bc[2] & 0x7F) == 0x21)
        if (uint32_t r = kUserRates[bc[3] & 0x1F]) return r;
    return 64000;
}

Network::~Network() {
    auto& s = platform::Scheduler::instance();
    for (uint64_t t : tickets_) s.cancel(t);
    for (auto& c : calls_)
        for (auto& l : c->line)
            if (l.ticket) s.cancel(l.ticket);
    for (auto& [c, n] : numbers_) {
        c->setResponder(nullptr);
        c->setOnReset(nullptr);
    }
}

void Network::attach(IdiController* c, const std::vector<std::string>& numbers, uint32_t channels) {
    if (!numbers_.count(c)) order_.push_back(c);
    numbers_[c] = numbers;
    channels_[c] = channels;
    c->setResponder([this, c](const IdiRequestRecord& r, IdiAnswer* ans) { return onRequest(c, r, ans); });
    // A controller that starts afresh or is powered off holds no call any
    // more: the far ends are cleared.
    c->setOnReset([this, c](uint8_t) { dropCalls(c); });
}

void Network::detach(IdiController* c) {
    // Its calls end with it: the far ends hear the release, and nothing of
    // them (a frame on its way) is left to reach the controller later.
    dropCalls(c);
    c->setResponder(nullptr);
    c->setOnReset(nullptr);
    numbers_.erase(c);
    channels_.erase(c);
    order_.erase(std::remove(order_.begin(), order_.end(), c), order_.end());
    listening_.erase(c);
    cableOut_.erase(c);
}

bool Network::channelFree(IdiController* c, uint32_t more) const {
    auto it = channels_.find(c);
    if (it == channels_.end() || !it->second) return true;
    uint32_t busy = 0;
    for (const auto& call : calls_)
        for (const Side& s : call->side)
            if (s.ctrl == c) ++busy;
    return busy + more < it->second;
}

void Network::after(IdiController* c, uint32_t ms, std::function<void()> fn, uint64_t* ticket) {
    auto& s = platform::Scheduler::instance();
    const uint64_t t = s.post(s.now() + uint64_t(ms) * 10000, c->machine(), c->config().image, platform::RunLevel::Dispatch,
               std::move(fn), "network");
    tickets_.insert(t);
    if (ticket) *ticket = t;
}

Network::Call* Network::callOfSig(const ENTITY* e, int* which) {
    for (auto& c : calls_)
        for (int i = 0; i < 2; ++i)
            if (c->side[i].sig == e) {
                *which = i;
                return c.get();
            }
    return nullptr;
}

Network::Call* Network::callOfNet(const ENTITY* e, int* which) {
    if (const std::pair<Call*, int>* found = callByNet_.find(e)) {
        *which = found->second;
        return found->first;
    }
    for (auto& c : calls_)
        for (int i = 0; i < 2; ++i)
            if (c->side[i].net == e) {
                *which = i;
                callByNet_.put(e, std::make_pair(c.get(), i));
                return c.get();
            }
    return nullptr;
}

void Network::sendHangup(Call* call, int which, uint8_t cause) {
    Side& s = call->side[which];
    if (s.cleared || !s.sig) return;
    s.cleared = true;
    // The side's transmit queue goes with the connection.
    flushLine(call, which, false);
    if (s.net) s.ctrl->indicate(s.net, N_DISC, {});
    s.ctrl->indicate(s.sig, HANGUP, causeElement(cause));
}

void Network::endCall(Call* call) {
    if (call->noAnswerTicket) platform::Scheduler::instance().cancel(call->noAnswerTicket);
    for (int w = 0; w < 2; ++w) flushLine(call, w, false);
    calls_.erase(std::remove_if(calls_.begin(), calls_.end(), [call](auto& p) { return p.get() == call; }),
                 calls_.end());
    forgetNets();
}

void Network::startFax(Call* call) {
    const uint8_t kind = call->side[0].faxKind;
    if (kind != call->side[1].faxKind || !call->side[0].net || !call->side[1].net) {
        note("FAX kinds differ, not joined");
        return;
    }
    // Indications of the fax side go to the side's current network entity.
    auto deliver = [this, call](int side, uint16_t type, const std::vector<uint8_t>& data) {
        Side& s = call->side[side & 1];
        if (s.net && s.ctrl->assigned(s.net)) s.ctrl->indicate(s.net, uint8_t(type), data);
        if (type == N_DATA) ++frames_; // frames and page data, not the modems' control indications
    };
    if (kind == 2) {
        note("FAX CLASS 1");
        call->faxModem = std::make_unique<FaxModemPair>(call->side[0].ctrl->machine(), deliver);
    } else if (kind == 1) {
        note("FAX CLASS 2");
        call->t30 = std::make_unique<T30EnginePair>(deliver);
        for (int w = 0; w < 2; ++w) call->t30->configure(w, call->side[w].faxBlock);
        call->t30->start();
    } else {
        note("FAX kind unknown, not joined");
    }
}

void Network::clear(Call* call, int which, uint8_t cause, bool both) {
    sendHangup(call, 1 - which, cause);
    if (both) sendHangup(call, which, cause);
}

// ---- lines ------------------------------------------------------------------------------------

bool Network::queueFrame(const IdiRequestRecord& r, IdiController* c, IdiAnswer* ans, Call* call, int w) {
    Line& line = call->line[w];
    LineItem item;
    item.req = r.req;
    item.data = r.data;
    item.ctrl = c;
    item.entity = r.entity;
    bool scripted = false;
    if (line.queue.size() >= kLineQueueFrames) {
        // The transmit queue is full: flow control on now, the frame's final
        // return code when the line has room for it.
        item.held = true;
        ans->rcs = {OK_FC, OK};
        ans->holdFinal = true;
        ++flowControlled_;
        scripted = true;
    }
    line.queue.push_back(std::move(item));
    startLine(call, w);
    return scripted;
}

void Network::startLine(Call* call, int w) {
    Line& line = call->line[w];
    if (line.ticket || line.queue.empty()) return;
    const LineItem& item = line.queue.front();
    const uint64_t bits = (item.data.size() + kFrameOverhead) * 8;
    const uint64_t rate = call->t30 ? call->t30->bitRate() : call->rate;
    const uint64_t ticks = (bits * kTicksPerSecond + rate - 1) / rate;
    auto& s = platform::Scheduler::instance();
    IdiController* c = item.ctrl;
    line.ticket = s.post(s.now() + ticks, c->machine(), c->config().image, platform::RunLevel::Dispatch,
                         [this, call, w] { lineDone(call, w); }, "network-line");
}

void Network::lineDone(Call* call, int w) {
    Line& line = call->line[w];
    line.ticket = 0;
    if (line.queue.empty()) return;
    // The first frame's last bit is at the far end.
    LineItem item = std::move(line.queue.front());
    line.queue.pop_front();
    Side& far = call->side[1 - w];
    if (call->t30) {
        call->t30->request(w, item.req, item.data);
    } else if (far.net) {
        if (fault_) fault_(item.req, item.data);
        if (tap_) tap_(item.ctrl, item.req, item.data);
        far.ctrl->indicate(far.net, item.req, item.data);
        ++frames_;
    }
    if (item.held) item.ctrl->releaseHeld(item.entity); // a disconnect flushed the rest meanwhile
    // A disconnect behind the frames goes once they have.
    while (!line.queue.empty() && line.queue.front().req == N_DISC) {
        LineItem disc = std::move(line.queue.front());
        line.queue.pop_front();
        disconnect(call, w, disc.ctrl, disc.entity);
    }
    // A frame that now fits the transmit queue is taken.
    for (size_t i = 0; i < line.queue.size() && i < kLineQueueFrames; ++i)
        if (line.queue[i].held) {
            line.queue[i].held = false;
            line.queue[i].ctrl->releaseHeld(line.queue[i].entity);
        }
    startLine(call, w);
}

// Stops a side's line: its frames are dropped, a held return code is given
// (the controller is done with the frame), and a disconnect that waited
// behind them goes now when `keepDisconnect`.
void Network::flushLine(Call* call, int w, bool keepDisconnect) {
    Line& line = call->line[w];
    if (line.ticket) platform::Scheduler::instance().cancel(line.ticket);
    line.ticket = 0;
    std::deque<LineItem> items = std::move(line.queue);
    line.queue.clear();
    for (auto& item : items) {
        if (item.held) item.ctrl->releaseHeld(item.entity);
        if (keepDisconnect && item.req == N_DISC) disconnect(call, w, item.ctrl, item.entity);
    }
}

// The network disconnect of side `w` (entity `e` of controller `c`) reaches
// the far end.
void Network::disconnect(Call* call, int w, IdiController* c, ENTITY* e) {
    Side& far = call->side[1 - w];
    if (far.discPending) {
        // Both ends clear at once: the far end's disconnect meets this
        // one. The connection is down, so each end's own N_DISC is
        // confirmed; neither waits for an N_DISC_ACK of the other.
        note("N_DISC crossed");
        far.discPending = false;
        if (far.net) far.ctrl->indicate(far.net, N_DISC_ACK, {});
        c->indicate(e, N_DISC_ACK, {});
    } else if (far.net && !far.cleared) {
        call->side[w].discPending = true;
        far.ctrl->indicate(far.net, N_DISC, {});
        // The far end's link goes down: what it still had to send is gone,
        // and its own disconnect waiting there crosses this one.
        flushLine(call, 1 - w, true);
    } else {
        c->indicate(e, N_DISC_ACK, {});
    }
}

ENTITY* Network::firstListener(IdiController* c, const std::set<ENTITY*>& ls,
                               const std::function<bool(ENTITY*)>& takes) {
    // By the Id the controller gave them: whichever way the host's memory
    // lies, the same terminal takes the same call.
    ENTITY* first = nullptr;
    uint16_t firstId = 0;
    for (ENTITY* e : ls) {
        if (!takes(e)) continue;
        const uint16_t id = c->entityId(e);
        if (!first || id < firstId) {
            first = e;
            firstId = id;
        }
    }
    return first;
}

ENTITY* Network::pickListener(IdiController* target) {
    auto& ls = listening_[target];
    // Entities that went away since they listened (removed, controller reset).
    for (auto it = ls.begin(); it != ls.end();) it = target->assigned(*it) ? std::next(it) : ls.erase(it);
    // One that has handed the controller a request of its own (a call it is
    // placing at this instant) is the last choice.
    if (ENTITY* e = firstListener(target, ls, [](ENTITY* l) { return !(l->More & IDI_MORE_OUTSTANDING); })) return e;
    return firstListener(target, ls, [](ENTITY*) { return true; });
}

void Network::callRequest(IdiController* c, const IdiRequestRecord& r) {
    ENTITY* e = r.entity;
    std::vector<IdiElement> els;
    std::string why;
    if (!idiParseElements(r.data.data(), r.data.size(), &els, &why)) {
        note("CALL_REQ with bad elements: " + why);
        c->indicate(e, HANGUP, causeElement(0xE4));
        return;
    }
    const std::string called = dialledDigits(digitsOf(idiFindElement(els, 0, CPN)));
    std::string calling = digitsOf(idiFindElement(els, 0, OAD));
    if (calling.empty() && !numbers_[c].empty()) calling = numbers_[c].front();
    // A line whose cable is out reaches no exchange (an analog line hears no
    // dial tone): the call ends at once without a cause.
    if (cableOut_.count(c)) {
        note("CALL " + calling + "->" + called + " no line");
        c->indicate(e, HANGUP, {});
        return;
    }
    // The number is hunted over the controllers that carry it, in the order
    // they joined: the first in service with a free channel and a listening
    // terminal takes the call.
    IdiController* target = nullptr;
    ENTITY* callee = nullptr;
    std::string matched;
    bool assigned = false, inService = false;
    for (IdiController* c2 : order_) {
        const std::string* num = nullptr;
        for (const auto& n : numbers_[c2])
            if (!num && endsWith(called, n)) num = &n;
        if (!num) continue;
        assigned = true;
        if (c2->removed() || c2->trapped()) continue;
        inService = true;
        // A call to the caller's own line takes a second of its channels.
        if (busy_.count(*num) || cableOut_.count(c2) || !channelFree(c2, c2 == c ? 1 : 0)) continue;
        if (ENTITY* l = pickListener(c2)) {
            target = c2;
            callee = l;
            matched = *num;
            break;
        }
    }
    // Every channel of the caller's own line carries a call (its terminals
    // place more calls than it has channels): no channel for this one.
    if (!channelFree(c)) {
        note("CALL " + calling + "->" + called + " no channel");
        c->indicate(e, HANGUP, causeElement(0xA2));
        return;
    }
    if (!assigned) {
        note("CALL " + calling + "->" + called + " unassigned");
        c->indicate(e, HANGUP, causeElement(0x81));
        return;
    }
    if (!inService) {
        note("CALL " + calling + "->" + called + " out of order");
        c->indicate(e, HANGUP, causeElement(0x9B));
        return;
    }
    if (!callee) {
        note("CALL " + calling + "->" + called + " busy");
        c->indicate(e, HANGUP, causeElement(0x91));
        return;
    }
    listening_[target].erase(callee);

    auto call = std::make_unique<Call>();
    call->id = nextCall_++;
    call->side[0].ctrl = c;
    call->side[0].sig = e;
    call->side[1].ctrl = target;
    call->side[1].sig = callee;

    std::vector<uint8_t> setup;
    auto add = [&](uint8_t code, const std::vector<uint8_t>& content) {
        setup.push_back(code);
        setup.push_back(static_cast<uint8_t>(content.size()));
        setup.insert(setup.end(), content.begin(), content.end());
    };
    if (const IdiElement* bc = idiFindElement(els, 0, BC)) {
        call->bc = bc->content;
    } else if (const IdiElement* sin = idiFindElement(els, 6, 0x01)) {
        // A service indicator only: telephony, or digital data (at 56 kbit/s
        // when its additional information says so).
        if (!sin->content.empty() && sin->content[0] == 0x01)
            call->bc = {0x80, 0x90, 0xA3};
        else if (sin->content.size() >= 2 && sin->content[0] == 0x07 && sin->content[1] == 0xAA)
            call->bc = {0x88, 0x90, 0x21, 0x8F};
        else
            call->bc = {0x88, 0x90};
    } else {
        call->bc = {0x88, 0x90};
    }
    call->modem = !call->bc.empty() && (call->bc[0] & 0x1F) != 8 && (call->bc[0] & 0x1F) != 9;
    call->rate = bearerRate(call->bc, call->modem);
    add(BC, call->bc);
    if (const IdiElement* llc = idiFindElement(els, 0, LLC)) add(LLC, llc->content);
    add(CHI, {0x89});
    std::vector<uint8_t> cpn{0x81};
    cpn.insert(cpn.end(), called.begin(), called.end());
    add(CPN, cpn);
    if (const IdiElement* dsa = idiFindElement(els, 0, DSA); dsa && dsa->content.size() > 1) {
        std::vector<uint8_t> sub{0xA0, 0x50};
        sub.insert(sub.end(), dsa->content.begin() + 1, dsa->content.end());
        add(DSA, sub);
    }
    if (!calling.empty()) {
        std::vector<uint8_t> oad{0x21, 0x83};
        oad.insert(oad.end(), calling.begin(), calling.end());
        add(OAD, oad);
    }
    if (const IdiElement* osa = idiFindElement(els, 0, OSA)) add(OSA, osa->content);
    note("CALL " + calling + "->" + called);
    c->indicate(e, INFO_IND, {ESC, 0x02, 0x7A, 0x02}); // CALL_PROC
    target->indicate(callee, INDICATE_IND, setup);
    if (offerTap_) offerTap_(c, target);
    call->offered.insert(callee);
    call->setup = setup;
    Call* raw = call.get();
    calls_.push_back(std::move(call));
    forgetNets();
    auto na = noAnswer_.find(matched);
    if (na != noAnswer_.end() && na->second) {
        after(target, na->second,
              [this, raw] {
                  for (auto& p : calls_)
                      if (p.get() == raw && !raw->answered) {
                          note("no answer");
                          raw->noAnswerTicket = 0;
                          clear(raw, 0, 0x92, true);
                          endCall(raw);
                          return;
                      }
              },
              &raw->noAnswerTicket);
    }
}

bool Network::dataRequest(IdiController* c, const IdiRequestRecord& r, IdiAnswer* ans, Call* call, int w) {
    if (call->faxModem) {
        call->faxModem->request(w, r.req, r.data);
        return false;
    }
    if (call->t30) {
        // The adapter's T.30 sends at the session's bit rate: its
        // transmit queue fills and flow-controls the user as a
        // line does.
        if (lineTime_) return queueFrame(r, c, ans, call, w);
        call->t30->request(w, r.req, r.data);
        return false;
    }
    if (call->modem && r.req == N_UDATA && !r.data.empty() && r.data[0] == 0x04) {
        // A transmitter request {0x04, on} is for the side's own modem: it
        // turns its transmitter on or off and reports clear to send on (4)
        // or off (3). Nothing of it reaches the far end, whose modem state
        // is its own.
        const uint8_t cts = r.data.size() > 1 && r.data[1] ? 0x04 : 0x03;
        c->indicate(r.entity, N_UDATA, {cts});
        return false;
    }
    if (lineTime_) return queueFrame(r, c, ans, call, w);
    Side& far = call->side[1 - w];
    if (!far.net) return false;
    if (fault_) {
        std::vector<uint8_t> data(r.data.begin(), r.data.end());
        fault_(r.req, data);
        if (tap_) tap_(c, r.req, data);
        far.ctrl->indicate(far.net, r.req, std::move(data));
        ++frames_;
        return false;
    }
    if (tap_) tap_(c, r.req, r.data);
    // The frame's bytes go on with their buffer when the record keeps none.
    if (std::vector<uint8_t>* bytes = c->takeableBytes(r))
        far.ctrl->indicateTaking(far.net, r.req, *bytes);
    else
        far.ctrl->indicateCopy(far.net, r.req, r.data);
    ++frames_;
    return false;
}

bool Network::offerAgain(Call* call, IdiController* c, const ENTITY* skip, const char* what) {
    // Another listening terminal of the controller that was not offered the
    // call yet (and is not `skip`) is offered it in place of the first.
    auto& ls = listening_[c];
    ENTITY* next =
        firstListener(c, ls, [&](ENTITY* l) { return l != skip && !call->offered.count(l) && c->assigned(l); });
    if (!next) return false;
    note(what);
    ls.erase(next);
    call->offered.insert(next);
    call->side[1] = Side{};
    call->side[1].ctrl = c;
    call->side[1].sig = next;
    c->indicate(next, INDICATE_IND, call->setup);
    if (offerTap_) offerTap_(call->side[0].ctrl, c);
    return true;
}

void Network::passOffer(Call* call, IdiController* c, ENTITY* e) {
    // The terminal offered the call places one of its own at the same instant
    // (the two crossed): it has no answer for the offered call, which goes
    // to another listening terminal of the controller that was not offered
    // it yet, or ends for its caller as busy. The terminal keeps its own call.
    if (offerAgain(call, c, e, "CROSSED, offered again")) return;
    note("CROSSED, busy");
    call->side[1].cleared = true;
    sendHangup(call, 0, 0x91);
    endCall(call);
}

bool Network::onRequest(IdiController* c, const IdiRequestRecord& r, IdiAnswer* ans) {
    ENTITY* e = r.entity;
    int w = 0;
    if (isNet(r) && r.id && (r.req == N_DATA || r.req == N_UDATA || r.req == N_EDATA)) {
        // Frames: the most common request by far.
        Call* call = callOfNet(e, &w);
        return call ? dataRequest(c, r, ans, call, w) : false;
    }
    if (isSig(r) && !r.assign && r.id) {
        switch (r.req) {
        case INDICATE_REQ: listening_[c].insert(e); break;
        case REMOVE:
        case UREMOVE: {
            listening_[c].erase(e);
            // The terminal's protocol stack releases the call of a removed
            // signalling entity; an unanswered offer goes to another terminal.
            Call* call = callOfSig(e, &w);
            if (!call || call->side[w].cleared) break;
            if (w == 1 && !call->answered && !call->alerted && offerAgain(call, c, nullptr, "REMOVED, offered again"))
                break;
            call->side[w].cleared = true;
            note("REMOVED IN CALL");
            sendHangup(call, 1 - w, (!call->answered && w == 1) ? 0x91 : 0x90);
            endCall(call);
            break;
        }
        case CALL_REQ:
            // The entity places a call: it no longer takes one.
            listening_[c].erase(e);
            if (Call* offered = callOfSig(e, &w); offered && w == 1 && !offered->answered && !offered->alerted) {
                // An offer the controller has not passed to the terminal yet
                // is taken back: the terminal never sees it and keeps its
                // own call. One the terminal has been handed already came
                // first: the call stays offered to it and its request is
                // refused, as a terminal with a call can place none.
                if (!c->withdraw(e, INDICATE_IND)) {
                    note("CROSSED, call request refused");
                    ans->rcs = {WRONG_COMMAND};
                    return true;
                }
                passOffer(offered, c, e);
            }
            if (!callOfSig(e, &w)) callRequest(c, r);
            break;
        case CALL_ALERT:
            if (Call* call = callOfSig(e, &w); call && w == 1) call->alerted = true;
            if (Call* call = callOfSig(e, &w); call && w == 1)
                call->side[0].ctrl->indicate(call->side[0].sig, INFO_IND, {ESC, 0x02, 0x7A, 0x01});
            break;
        case CALL_RES:
            if (Call* call = callOfSig(e, &w); call && w == 1) {
                call->answered = true;
                note("ANSWER");
                if (!dropCallConf_) call->side[0].ctrl->indicate(call->side[0].sig, CALL_CONF, {});
                c->indicate(e, CALL_IND, {});
            }
            break;
        case HANGUP:
        case REJECT: {
            listening_[c].erase(e);
            Call* call = callOfSig(e, &w);
            if (call && w == 1 && r.req == HANGUP && !call->answered && !call->alerted) {
                // The terminal ignored the call: another listening terminal
                // of the controller that was not offered it yet takes it.
                if (offerAgain(call, c, nullptr, "IGNORED, offered again")) {
                    c->indicate(e, HANGUP, causeElement(0x90));
                    break;
                }
            }
            if (call) {
                Side& me = call->side[w];
                me.cleared = true;
                const uint8_t cause =
                    r.req == REJECT ? rejectCause(r) : (!call->answered && w == 1) ? 0x91 : 0x90;
                note(r.req == REJECT ? "REJECT" : "HANGUP");
                sendHangup(call, 1 - w, cause);
                endCall(call);
            }
            // The release completes: the entity sees its HANGUP indication.
            c->indicate(e, HANGUP, causeElement(0x90));
            break;
        }
        default: break;
        }
        return false;
    }
    if (isNet(r) && r.assign) {
        std::vector<IdiElement> els;
        std::string why;
        if (!idiParseElements(r.data.data(), r.data.size(), &els, &why)) return false;
        const IdiElement* cai = idiFindElement(els, 0, CAI);
        if (!cai || cai->content.empty()) return false;
        uint16_t sigId = (c->config().wideId && cai->content.size() >= 2)
                             ? uint16_t((cai->content[0] << 8) | cai->content[1])
                             : cai->content[0];
        ENTITY* sig = c->findEntity(sigId);
        Call* call = sig ? callOfSig(sig, &w) : nullptr;
        if (!call) return false;
        Side& me = call->side[w];
        Side& far = call->side[1 - w];
        me.net = e;
        forgetNets();
        if (me.hadNet && me.connected && far.net) {
            // A new network entity of a connected call (protocol change):
            // the far end makes the network connection again.
            me.connected = false;
            note("REASSIGN");
            after(c, 0, [this, c, e] {
                // Unless the side has connected again by itself meanwhile.
                int which = 0;
                Call* now = callOfNet(e, &which);
                if (now && !now->side[which].connected) c->indicate(e, N_CONNECT, {});
            });
        }
        me.hadNet = true;
        me.faxKind = 0;
        me.faxBlock.clear();
        // Layer 3 of the channel is fax (6): its block says who runs the procedure.
        const IdiElement* llc = idiFindElement(els, 0, LLC);
        const IdiElement* fax = idiFindElement(els, 0, 0x21);
        if (llc && llc->content.size() >= 2 && llc->content[1] == kFaxLayer3 && fax && fax->content.size() > 6) {
            me.faxKind = fax->content[6];
            me.faxBlock = fax->content;
        }
        if (call->side[w].connectPending) {
            call->side[w].connectPending = false;
            // After the ASSIGN's return code.
            after(c, 0, [c, e] { c->indicate(e, N_CONNECT, {}); });
        }
        return false;
    }
    if (isNet(r) && r.id) {
        Call* call = callOfNet(e, &w);
        if (!call) return false;
        Side& far = call->side[1 - w];
        switch (r.req) {
        case N_CONNECT:
            if (call->side[w].hadNet && far.connected) {
                // A re-made network entity connects while the far end stays
                // connected: the link is taken up again at once, without the
                // far end's user seeing it.
                call->side[w].connected = true;
                c->indicate(e, N_CONNECT_ACK, {});
                break;
            }
            if (far.net)
                far.ctrl->indicate(far.net, N_CONNECT, {});
            else
                far.connectPending = true;
            break;
        case N_CONNECT_ACK:
            call->side[w].connected = true;
            if (far.connected) break; // a re-made connection: the far end is connected already
            far.connected = true;
            if (far.net) far.ctrl->indicate(far.net, N_CONNECT_ACK, {});
            note("CONNECTED");
            if (call->side[0].faxKind || call->side[1].faxKind) {
                startFax(call);
            } else if (call->modem) {
                // The modems train, then report V.34 at 33600 bit/s both
                // ways: as a modem's DSP reports it, carrier on (code 2) and
                // then clear to send (code 4), each with the connection
                // information (modulation at byte 3, rate at 6, transmit and
                // receive rates at 12 and 16). The training takes its time:
                // the carrier never comes before the host has its connect
                // acknowledgement's return code in hand (a host takes data
                // only on a connected line).
                Call* raw = call;
                after(c, kModemTrainingMs, [this, raw] {
                    bool alive = false;
                    for (auto& p : calls_) alive = alive || p.get() == raw;
                    if (!alive) return;
                    for (uint8_t code : {uint8_t(0x02), uint8_t(0x04)}) {
                        std::vector<uint8_t> line(20, 0);
                        line[0] = code;
                        line[3] = 6;
                        for (size_t at : {size_t(6), size_t(12), size_t(16)})
                            for (int i = 0; i < 4; ++i) line[at + i] = static_cast<uint8_t>(kModemRate >> (8 * i));
                        for (Side& sd : raw->side)
                            if (sd.net && sd.connected && !sd.cleared) sd.ctrl->indicate(sd.net, N_UDATA, line);
                    }
                });
            }
            break;
        case N_DATA:
        case N_UDATA:
        case N_EDATA: return dataRequest(c, r, ans, call, w);
        case N_DISC:
            note("N_DISC");
            if (!call->line[w].queue.empty()) {
                LineItem disc;
                disc.req = N_DISC;
                disc.ctrl = c;
                disc.entity = e;
                call->line[w].queue.push_back(std::move(disc));
            } else {
                disconnect(call, w, c, e);
            }
            break;
        case N_DISC_ACK:
            // Confirms the far end's N_DISC; once only, and only to an end
            // that asked (the exchange's own network disconnects need none).
            if (far.discPending) {
                far.discPending = false;
                if (far.net) far.ctrl->indicate(far.net, N_DISC_ACK, {});
            }
            break;
        case REMOVE:
            call->side[w].net = nullptr;
            forgetNets();
            call->side[w].discPending = false;
            break;
        default: break;
        }
        return false;
    }
    if (isNet(r) && r.req == REMOVE) {
        if (Call* call = callOfNet(e, &w)) {
            call->side[w].net = nullptr;
            forgetNets();
            call->side[w].discPending = false;
        }
    }
    return false;
}

void Network::cableLoss(IdiController* c) {
    note("CABLE LOSS");
    for (size_t i = 0; i < calls_.size();) {
        Call* call = calls_[i].get();
        int w = call->side[0].ctrl == c ? 0 : call->side[1].ctrl == c ? 1 : -1;
        if (w < 0) {
            ++i;
            continue;
        }
        Side& me = call->side[w];
        me.cleared = true;
        flushLine(call, w, false);
        c->indicate(me.sig, INFO_IND, {ESC, 0x02, 0x00, 0x00}); // layer 1 not active
        // A connected side loses its network connection; a call still being
        // set up (dialled, or answered and not yet connected) is cleared
        // there and then, without a cause, as a dial on a line without its
        // cable is.
        if (me.net)
            c->indicate(me.net, N_DISC, {});
        else if (me.sig)
            c->indicate(me.sig, HANGUP, {});
        sendHangup(call, 1 - w, 0x90);
        endCall(call);
    }
    cableOut_.insert(c);
}

void Network::cableBack(IdiController* c) {
    note("CABLE BACK");
    cableOut_.erase(c);
}

void Network::dropCalls(IdiController* c) {
    for (size_t i = 0; i < calls_.size();) {
        Call* call = calls_[i].get();
        int w = call->side[0].ctrl == c ? 0 : call->side[1].ctrl == c ? 1 : -1;
        if (w < 0) {
            ++i;
            continue;
        }
        call->side[w].cleared = true;
        sendHangup(call, 1 - w, 0x9B);
        endCall(call);
    }
    listening_[c].clear();
}

void Network::removeController(IdiController* c) {
    note("REMOVE");
    dropCalls(c);
    c->remove();
}

} // namespace sim
