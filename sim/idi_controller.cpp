#include "sim/idi_controller.h"

#include "platform/machine.h"
#include "sim/entity_ids.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace sim {

// ---- information elements ----------------------------------------------------------

bool idiParseElements(const uint8_t* p, size_t n, std::vector<IdiElement>* out, std::string* error) {
    uint8_t locked = 0;
    int once = -1; // code set of the next element only
    size_t i = 0;
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    while (i < n) {
        uint8_t b = p[i];
        if (b == 0) break; // a 0 byte ends the element list
        if (b & 0x80) {
            if ((b & 0xF0) == IE_SHIFT) {
                if (i + 1 >= n) return fail("shift at the end of the data");
                if (b & IE_SHIFT_NONLOCK)
                    once = b & 0x07;
                else
                    locked = b & 0x07;
                ++i;
                continue;
            }
            IdiElement el;
            el.codeset = once >= 0 ? static_cast<uint8_t>(once) : locked;
            el.code = b;
            el.singleByte = true;
            out->push_back(std::move(el));
            once = -1;
            ++i;
            continue;
        }
        if (i + 1 >= n) return fail("element without length byte");
        size_t len = p[i + 1];
        if (i + 2 + len > n) return fail("element runs past the data");
        IdiElement el;
        el.codeset = once >= 0 ? static_cast<uint8_t>(once) : locked;
        el.code = b;
        el.content.assign(p + i + 2, p + i + 2 + len);
        out->push_back(std::move(el));
        once = -1;
        i += 2 + len;
    }
    return true;
}

const IdiElement* idiFindElement(const std::vector<IdiElement>& list, uint8_t codeset, uint8_t code) {
    for (const auto& el : list)
        if (el.codeset == codeset && el.code == code) return &el;
    return nullptr;
}

// ---- request function per controller ----------------------------------------------
// The contract hands the controller nothing but the ENTITY, so each
// controller gets a request function of its own from a fixed table.

namespace {
constexpr int kSlots = 32;
IdiController* g_slots[kSlots] = {};

} // namespace

void IdiController::requestEntry(int slot, ENTITY* e) {
    IdiController* c = (slot >= 0 && slot < kSlots) ? g_slots[slot] : nullptr;
    if (!c) return; // controller gone: nobody answers
    c->request(e);
}

IdiRequestFunc IdiController::trampolineFor(int slot) {
    static const IdiRequestFunc table[kSlots] = {
        requestTrampoline<0>,  requestTrampoline<1>,  requestTrampoline<2>,  requestTrampoline<3>,
        requestTrampoline<4>,  requestTrampoline<5>,  requestTrampoline<6>,  requestTrampoline<7>,
        requestTrampoline<8>,  requestTrampoline<9>,  requestTrampoline<10>, requestTrampoline<11>,
        requestTrampoline<12>, requestTrampoline<13>, requestTrampoline<14>, requestTrampoline<15>,
        requestTrampoline<16>, requestTrampoline<17>, requestTrampoline<18>, requestTrampoline<19>,
        requestTrampoline<20>, requestTrampoline<21>, requestTrampoline<22>, requestTrampoline<23>,
        requestTrampoline<24>, requestTrampoline<25>, requestTrampoline<26>, requestTrampoline<27>,
        requestTrampoline<28>, requestTrampoline<29>, requestTrampoline<30>, requestTrampoline<31>,
    };
    return table[slot];
}

IdiController::IdiController(platform::Machine* machine, const Config& cfg) : machine_(machine), cfg_(cfg) {
    // The record being answered stays in the log while callbacks add more.
    requests_.setCapacity(std::max<size_t>(cfg_.keptRequests, 16));
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slots[i]) {
            g_slots[i] = this;
            slot_ = i;
            request_ = trampolineFor(i);
            break;
        }
    }
    if (slot_ < 0) platform::verifierFail("idi-controller", "more than %d simulated IDI controllers", kSlots);
    if (cfg_.wideId) cfg_.features[0] |= WIDE_ID;
    if (cfg_.lookAhead > IDI_LOOKAHEAD_MAX) cfg_.lookAhead = IDI_LOOKAHEAD_MAX;
}

IdiController::~IdiController() {
    auto& s = platform::Scheduler::instance();
    for (auto t : tickets_) s.cancel(t);
    if (armed_) s.cancel(armedTicket_);
    if (slot_ >= 0) g_slots[slot_] = nullptr;
}

void IdiController::note(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_.emplace_back(buf);
}

ENTITY* IdiController::findEntity(uint16_t id) const {
    // Of several entities with one Id (wide Ids once their numbers wrap),
    // the first in the order of entities_.
    auto [from, to] = entityById_.equal_range(id);
    ENTITY* first = nullptr;
    for (auto it = from; it != to; ++it)
        if (!first || std::less<ENTITY*>()(it->second, first)) first = it->second;
    return first;
}

void IdiController::forgetEntity(ENTITY* e) {
    const EntityState* st = entities_.find(e);
    if (!st) return;
    auto [from, to] = entityById_.equal_range(st->id);
    for (auto at = from; at != to; ++at)
        if (at->second == e) {
            entityById_.erase(at);
            break;
        }
    entities_.erase(e);
    std::erase_if(heldCopies_, [e](const auto& h) { return h.first == e; });
}

uint16_t IdiController::entityType(const ENTITY* e) const {
    const EntityState* st = entities_.find(e);
    return st ? st->type : 0xFFFF;
}

uint16_t IdiController::entityId(const ENTITY* e) const {
    const EntityState* st = entities_.find(e);
    return st ? st->id : 0xFFFF;
}

uint16_t IdiController::linkedSignalling(const ENTITY* e) const {
    const EntityState* st = entities_.find(e);
    return st ? st->linkedSig : 0xFFFF;
}

// ---- the request function ---------------------------------------------------------------

void IdiController::callBack(ENTITY* e) {
    auto it = callerImage_.empty() ? callerImage_.end() : callerImage_.find(e);
    if (it == callerImage_.end()) {
        e->callback(e);
        return;
    }
    platform::Context& c = platform::current();
    platform::DriverImage* saved = c.image;
    c.image = it->second;
    e->callback(e);
    c.image = saved;
}

void IdiController::requestTaking(ENTITY* e, std::vector<uint8_t>& data) { submit(e, &data); }

void IdiController::submit(ENTITY* e, std::vector<uint8_t>* taking) {
    if (!e) {
        ++invalid_;
        note("request without entity");
        return;
    }
    if (e->Req == 0) {
        if (e->Rc != 0) syncRequest(e);
        return;
    }
    if (e->Req == ASSIGN) {
        // Another driver image on the same controller (the port driver beside
        // the WAN miniport): its entity's callbacks run in its own image.
        platform::DriverImage* caller = platform::current().image;
        if (caller && caller != cfg_.image) callerImage_[e] = caller;
        else callerImage_.erase(e);
    }
    if (removed_ || status_ != DRIVER_STATUS_OK) {
        // A trapped, stopped or removed controller takes nothing any more.
        note("Id=0x%x Req=0x%x not taken (status %u%s)", e->Id, e->Req, status_, removed_ ? ", removed" : "");
        if (e->Req == UREMOVE) e->Id = 0; // nothing of the entity is kept
        return;
    }
    if (!e->callback) {
        ++invalid_;
        note("Id=0x%x Req=0x%x without callback refused", e->Id, e->Req);
        return;
    }
    if (!gone_.empty()) gone_.erase(e);
    const EntityState* known = entities_.find(e);
    if (taking && e->Req != UREMOVE && !(e->More & IDI_MORE_OUTSTANDING)) {
        // The bytes come with their buffer, straight into the queue (no
        // copy, nothing to note about descriptors); a spare buffer goes
        // back in exchange.
        if (!cfg_.wideId && !known) e->e_no = static_cast<uint8_t>(1 + (requests_.total() % 254));
        e->More = static_cast<uint8_t>((e->More & ~IDI_MORE_COUNT_MASK) | IDI_MORE_OUTSTANDING | 1);
        Pending& p = pending_.emplace_back();
        p.e = e;
        p.req = e->Req;
        p.data.swap(*taking);
        spare_.takeInto(*taking);
        taking->clear();
        if (cfg_.callbackInRequest && !running_)
            runDeferred();
        else
            arm();
        return;
    }
    Pending p{e, e->Req, spare_.take()};
    if (taking) {
        p.data.swap(*taking);
    } else {
        collect(e, p.data);
    }
    if (e->Req == UREMOVE && known && deferUserRemove_) {
        // Queued like any request; the entity goes in the deferred pass.
        pending_.removeIf([e](const Pending& q) { return q.e == e; });
        e->More = static_cast<uint8_t>((e->More & ~IDI_MORE_COUNT_MASK) | IDI_MORE_OUTSTANDING | 1);
        pending_.push_back(std::move(p));
        arm();
        return;
    }
    if (e->Req == UREMOVE && !known) {
        // Nothing answers a UREMOVE, not even for an entity the controller
        // does not know: the user may already have let it go.
        ++invalid_;
        note("UREMOVE for an entity that is not assigned");
        // Its assign, still queued, goes with it: the user lets the entity
        // go once its Id is 0.
        pending_.removeIf([e](const Pending& q) { return q.e == e; });
        e->Id = 0;
        return;
    }
    if (e->Req == UREMOVE) {
        // Nothing answers a UREMOVE: the user may let the entity go at once.
        IdiRequestRecord r;
        r.entity = e;
        r.type = known->type;
        r.id = known->id;
        r.req = UREMOVE;
        r.data = std::move(p.data);
        r.timeMs = platform::Scheduler::instance().nowMs();
        newRecord() = std::move(r);
        // It takes a pending request and any answer still due with it.
        forgetEntity(e);
        dropQueue(e);
        pending_.removeIf([e](const Pending& q) { return q.e == e; });
        for (auto it = held_.begin(); it != held_.end();)
            it = it->e == e ? held_.erase(it) : it + 1;
        gone_.insert(e);
        // Like the adapter layer's engine once it has written the removal:
        // the controller has let go of the entity.
        e->Id = 0;
        return;
    }
    if (e->More & IDI_MORE_OUTSTANDING) {
        ++ignored_;
        note("Id=0x%x Req=0x%x ignored: a request is still pending", e->Id, e->Req);
        return;
    }
    if (!cfg_.wideId && !known) e->e_no = static_cast<uint8_t>(1 + (requests_.total() % 254));
    e->More = static_cast<uint8_t>((e->More & ~IDI_MORE_COUNT_MASK) | IDI_MORE_OUTSTANDING | 1);
    pending_.push_back(std::move(p));
    if (cfg_.callbackInRequest && !running_)
        runDeferred();
    else
        arm();
}

// The bytes of the transmit descriptors, in order.
void IdiController::collect(ENTITY* e, std::vector<uint8_t>& data) {
    for (int i = 0; i < e->XCount; ++i) {
        const IdiBuffer& xb = e->XBufs[i];
        if (xb.length && !xb.data) {
            ++invalid_;
            note("Id=0x%x Req=0x%x: descriptor %d without data", e->Id, e->Req, i);
            break;
        }
        if (xb.length) data.insert(data.end(), xb.data, xb.data + xb.length);
    }
}

void IdiController::syncRequest(ENTITY* e) {
    uint8_t* b = idiSyncBytes(e);
    switch (e->Rc) {
    case IDI_SYNC_REQ_NAME: {
        size_t n = std::min(cfg_.name.size(), IDI_SYNC_NAME_MAX - 1);
        std::memcpy(b + IDI_SYNC_PARAM, cfg_.name.data(), n);
        b[IDI_SYNC_PARAM + n] = 0;
        break;
    }
    case IDI_SYNC_REQ_SERIAL:
        idiSyncPutU32(e, IDI_SYNC_SERIAL_OFS, cfg_.serial);
        break;
    case IDI_SYNC_REQ_CARD_TYPE:
        idiSyncPutU32(e, IDI_SYNC_CARD_TYPE_OFS, cfg_.cardType);
        break;
    case IDI_SYNC_REQ_XDI_DRIVER_STATUS: {
        uint8_t ask = b[IDI_SYNC_STATUS_REQ_OFS];
        if (ask == DRIVER_STATUS_POWER_OFF) {
            status_ = DRIVER_STATUS_POWER_OFF;
            stopped();
        }
        b[IDI_SYNC_STATUS_ANS_OFS] = status_;
        if (status_ == DRIVER_STATUS_OK) {
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS, cfg_.cardType);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 4, cfg_.serial);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 8, cfg_.protocol);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 12, cfg_.adapterNumber);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 16, cfg_.controllersOnBoard);
        }
        e->Rc = OK;
        break;
    }
    case IDI_SYNC_REQ_RECONFIGURE: {
        uint32_t prot = idiSyncGetU32(e, IDI_SYNC_RECONF_PROT_OFS);
        // Accepted; a new protocol is loaded by the next reset.
        if (prot != cfg_.protocol) ++reconfigures_;
        cfg_.protocol = prot;
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_OK;
        e->Rc = OK;
        break;
    }
    case IDI_SYNC_REQ_RESET: {
        uint8_t mode = b[IDI_SYNC_RESET_MODE_OFS];
        lastResetMode_ = mode;
        ++resets_;
        if (mode == DRIVER_STATUS_TRAPPED) {
            b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_TRAPPED;
        } else if (mode == DRIVER_STATUS_POWER_OFF) {
            status_ = DRIVER_STATUS_POWER_OFF;
            stopped();
            b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_POWER_OFF;
        } else if (removed_) {
            b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_POWER_OFF;
        } else {
            // A load or reset starts the controller afresh: its entities are
            // gone, and so are the answers it kept back.
            ++starts_;
            status_ = DRIVER_STATUS_OK;
            entities_.clear();
            entityById_.clear();
            pending_.clear();
            dropQueues();
            held_.clear();
            heldCopies_.clear();
            b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_OK;
        }
        e->Rc = OK;
        if (mode != DRIVER_STATUS_TRAPPED && !removed_ && onReset_) onReset_(mode);
        break;
    }
    case IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES: {
        uint32_t len = idiSyncGetU32(e, IDI_SYNC_XFEAT_LEN_OFS) & 0x7FFFFFFF;
        auto* buf = static_cast<uint8_t*>(idiSyncGetPtr(e, IDI_SYNC_XFEAT_BUF_OFS));
        if (len < 2 || !buf) {
            idiSyncPutU32(e, IDI_SYNC_XFEAT_LEN_OFS, IDI_SYNC_XFEAT_BAD_LENGTH);
            break;
        }
        std::memset(buf, 0, len);
        buf[0] = cfg_.features[0];
        buf[1] = cfg_.features[1];
        break;
    }
    case IDI_SYNC_REQ_ADAPTER_NUMBERS:
        idiSyncPutU32(e, IDI_SYNC_ADAPNUM_SLOT_OFS, cfg_.adapterNumber);
        idiSyncPutU32(e, IDI_SYNC_ADAPNUM_INDEX_OFS, cfg_.indexOnBoard);
        idiSyncPutU32(e, IDI_SYNC_ADAPNUM_COUNT_OFS, cfg_.controllersOnBoard);
        break;
    default:
        // Port-driver hook, management version and the active adapters' own
        // codes are left unanswered by this model.
        note("sync request %u not answered", e->Rc);
        break;
    }
}

// ---- deferred context ----------------------------------------------------------------------

void IdiController::arm(uint32_t delayMs) {
    if (delayMs == 0) {
        if (running_) {
            rerun_ = true;
            return;
        }
        if (armed_) return;
        armed_ = true;
        auto& s = platform::Scheduler::instance();
        armedTicket_ = s.post(s.now(), machine_, cfg_.image, platform::RunLevel::Dispatch, [this] {
            armed_ = false;
            runDeferred();
        }, "idi-controller");
        return;
    }
    auto& s = platform::Scheduler::instance();
    keepTicket(s.post(s.now() + uint64_t(delayMs) * 10000, machine_, cfg_.image,
                              platform::RunLevel::Dispatch, [this] { arm(0); }, "idi-controller-retry"));
}

void IdiController::keepTicket(uint64_t ticket) {
    if (tickets_.size() >= pruneAt_) {
        const auto& s = platform::Scheduler::instance();
        std::erase_if(tickets_, [&s](uint64_t t) { return !s.pending(t); });
        pruneAt_ = std::max<size_t>(8, 2 * tickets_.size());
    }
    tickets_.push_back(ticket);
}

void IdiController::runDeferred() {
    running_ = true;
    std::vector<ENTITY*> refused; // seldom any
    do {
        rerun_ = false;
        while (!pending_.empty()) {
            processRequest(pending_.pop_front());
        }
        // Each entity's indications in order; one that the user refused
        // blocks those behind it until it is offered again.
        bool delivered = true;
        while (delivered) {
            delivered = false;
            for (size_t i = 0; i < indications_.size();) {
                Queued& at = indications_[i];
                if (at.q->empty()) {
                    dropQueue(i);
                    continue;
                }
                ENTITY* e = at.e;
                if (!refused.empty() && std::find(refused.begin(), refused.end(), e) != refused.end()) {
                    ++i;
                    continue;
                }
                if (deliverIndication(e, *at.q)) {
                    delivered = true;
                } else {
                    refused.push_back(e);
                }
                break; // the queues may have changed under the callback
            }
            if (!pending_.empty()) rerun_ = true;
            if (rerun_) break;
        }
    } while (rerun_);
    running_ = false;
    if (!refused.empty()) arm(cfg_.reofferMs);
}

IdiRequestRecord& IdiController::newRecord() {
    IdiRequestRecord& r = requests_.nextSlot();
    spare_.give(std::move(r.data)); // the oldest record's, once the log is full
    r.data.clear();
    r.entity = nullptr;
    r.type = r.id = 0;
    r.req = r.ch = 0;
    r.assign = false;
    r.timeMs = 0;
    return r;
}

bool IdiController::keepAnswer(ENTITY* e, uint8_t req, uint16_t type, const IdiAnswer& answer) {
    if (req != unanswered_.req || (type & 0xE0) != unanswered_.type || unanswered_.answered-- > 0) return false;
    --unanswered_.count;
    const uint8_t rc = answer.rcs.empty() ? OK : answer.rcs.back();
    note("request 0x%x of entity %u left unanswered", req, entityId(e));
    if (!unanswered_.afterMs) return true;
    auto& s = platform::Scheduler::instance();
    const uint16_t id = entityId(e);
    const uint32_t started = starts_;
    const uint32_t assigned = assignmentOf(e);
    keepTicket(s.post(s.now() + uint64_t(unanswered_.afterMs) * 10000, machine_, cfg_.image,
                      platform::RunLevel::Dispatch, [this, e, rc, id, started, assigned] {
                          // Given only by a controller still running and not
                          // started afresh since, to the assign that asked.
                          if (stillAnswers(started) && entityId(e) == id && assignmentOf(e) == assigned)
                              deliverRc(e, rc, true);
                      }, "idi-controller-late-rc"));
    return true;
}

void IdiController::processRequest(Pending p) {
    ENTITY* e = p.e;
    if (!(e->More & IDI_MORE_OUTSTANDING)) return; // taken back by a reset
    IdiRequestRecord& r = newRecord();
    r.entity = e;
    r.req = p.req;
    r.ch = e->ReqCh;
    r.timeMs = platform::Scheduler::instance().nowMs();
    r.data = std::move(p.data);
    const EntityState* state = entities_.find(e);
    const bool known = state != nullptr;
    uint16_t type = known ? state->type : (cfg_.wideId ? uint16_t((e->e_no << 8) | e->reserved2) : e->Id);
    r.type = type;
    r.id = known ? state->id : 0;
    r.assign = !known && p.req == ASSIGN;

    IdiAnswer answer;
    // The return-code list lives in a buffer kept from the request before
    // (an answer of one code allocates nothing).
    answer.rcs = std::move(spareRcs_);
    answer.rcs.clear();
    struct KeepRcs {
        std::vector<uint8_t>& rcs;
        std::vector<uint8_t>& spare;
        ~KeepRcs() { spare = std::move(rcs); }
    } keepRcs{answer.rcs, spareRcs_};
    // Records that keep no bytes give their buffer back once answered (the
    // responder may have taken the bytes and left another): the next
    // request grows in it while it is still in the cache.
    struct LetGo {
        IdiController* c;
        IdiRequestRecord& r;
        ~LetGo() {
            if (c->cfg_.keepRequestBytes) return;
            c->spare_.give(std::move(r.data));
            r.data.clear();
        }
    } letGo{this, r};
    if (!cfg_.keepRequestBytes) answering_ = &r;
    bool scripted = responder_ && responder_(r, &answer);
    answering_ = nullptr;
    if (known && unanswered_.count > 0 && keepAnswer(e, p.req, type, answer)) return;
    const bool law = cfg_.answerLaw && (type & 0xE0) == IDI_TYPE_SIG && p.req == LAW_REQ;
    const bool dtmf = cfg_.answerDtmf && (type & 0xE0) == IDI_TYPE_NET && p.req == N_UDATA && r.data.size() >= 5 &&
                      r.data[0] == 0x10;
    if (!scripted && known && p.req != REMOVE && p.req != UREMOVE && !law && !dtmf) {
        // Most requests: the default answer, one OK, and nothing else to do.
        if (answer.holdFinal)
            held_.push_back({e, OK});
        else
            deliverRc(e, OK, true);
        return;
    }
    if (!scripted) {
        if (r.assign) {
            answer.rcs.assign(1, ASSIGN_OK);
        } else if (!known) {
            answer.rcs.assign(1, WRONG_ID);
        } else if (p.req == UREMOVE) {
            answer.rcs.clear();
        } else {
            answer.rcs.assign(1, OK);
        }
    }
    if (r.assign && !answer.rcs.empty() && answer.rcs.back() == ASSIGN_OK && refuseAssign_ > 0) {
        --refuseAssign_;
        answer.rcs = {refuseRc_};
    }

    if (r.assign && !answer.rcs.empty() && answer.rcs.back() == ASSIGN_OK) {
        // A network entity names its signalling entity in CAI.
        uint16_t linked = 0xFFFF;
        if ((type & 0xE0) == IDI_TYPE_NET) {
            std::vector<IdiElement> els;
            std::string why;
            if (!idiParseElements(r.data.data(), r.data.size(), &els, &why)) {
                note("network ASSIGN with bad elements: %s", why.c_str());
                answer.rcs = {0xE2};
            } else if (const IdiElement* cai = idiFindElement(els, 0, CAI)) {
                if (cfg_.wideId && cai->content.size() >= 2)
                    linked = uint16_t((cai->content[0] << 8) | cai->content[1]); // high byte first
                else if (!cai->content.empty())
                    linked = cai->content[0];
                if (linked == 0xFFFF || !findEntity(linked)) {
                    note("network ASSIGN names unknown signalling Id 0x%x", linked);
                    answer.rcs = {0xE3};
                }
            }
        }
        if (answer.rcs.back() == ASSIGN_OK) {
            if (static_cast<int>(entities_.size()) >= cfg_.maxEntities) {
                answer.rcs = {0xE4};
            } else {
                EntityState st;
                st.type = type;
                st.linkedSig = linked;
                if (cfg_.wideId) {
                    uint16_t n = nextId_++;
                    uint8_t low5 = static_cast<uint8_t>(((n - 1) % 31) + 1);
                    uint8_t high = static_cast<uint8_t>(1 + (n - 1) / 31);
                    st.id = static_cast<uint16_t>((high << 8) | (type & 0xE0) | low5);
                    e->Id = static_cast<uint8_t>((type & 0xE0) | low5);
                    e->e_no = high;
                    e->reserved2 = static_cast<uint8_t>(st.id & 0xFF);
                } else {
                    const uint8_t id = freeEntityId(type, [this](uint8_t x) { return findEntity(x) != nullptr; });
                    if (!id) {
                        answer.rcs = {0xE4};
                    } else {
                        st.id = id;
                        e->Id = id;
                    }
                }
                if (answer.rcs.back() == ASSIGN_OK) {
                    st.assigned = ++assigns_;
                    entities_[e] = st;
                    entityById_.emplace(st.id, e);
                }
            }
        }
    }
    if (known && (p.req == REMOVE || p.req == UREMOVE)) {
        bool removeNow = p.req == UREMOVE || (!answer.rcs.empty() && answer.rcs.back() == OK);
        if (removeNow) {
            forgetEntity(e);
            dropQueue(e);
        }
    }

    if (!scripted && known && law && !answer.rcs.empty() && answer.rcs.back() == OK)
        indicate(e, INFO_IND, profileElement());

    if (known && dtmf) {
        const uint64_t perDigit = uint64_t(r.data[1] | r.data[2] << 8) + uint64_t(r.data[3] | r.data[4] << 8);
        const uint64_t ms = perDigit * (r.data.size() - 5);
        auto& s = platform::Scheduler::instance();
        // Like a return code, not given by a controller stopped or started
        // afresh since.
        const uint32_t started = starts_;
        const uint32_t assigned = assignmentOf(e);
        keepTicket(s.post(s.now() + ms * 10000, machine_, cfg_.image, platform::RunLevel::Dispatch,
                          [this, e, started, assigned] {
                              if (stillAnswers(started) && assignmentOf(e) == assigned)
                                  indicate(e, N_UDATA, {0x10});
                          },
                          "idi-controller-dtmf"));
    }

    if (answer.rcs.empty()) {
        if (p.req == UREMOVE) {
            e->More &= static_cast<uint8_t>(~(IDI_MORE_OUTSTANDING | IDI_MORE_COUNT_MASK));
            e->Id = 0;
        }
        else note("Id=0x%x Req=0x%x left unanswered", r.id, p.req);
        return;
    }
    for (size_t i = 0; i + 1 < answer.rcs.size(); ++i) deliverRc(e, answer.rcs[i], false);
    uint8_t last = answer.rcs.back();
    if (answer.holdFinal) {
        held_.push_back({e, last});
    } else if (answer.rcs.size() > 1 && answer.gapMs > 0) {
        auto& s = platform::Scheduler::instance();
        const uint32_t started = starts_;
        const uint32_t assigned = assignmentOf(e);
        keepTicket(s.post(s.now() + uint64_t(answer.gapMs) * 10000, machine_, cfg_.image,
                          platform::RunLevel::Dispatch,
                          [this, e, last, started, assigned] {
                              if (stillAnswers(started) && assignmentOf(e) == assigned) deliverRc(e, last, true);
                          },
                          "idi-controller-rc"));
    } else {
        deliverRc(e, last, true);
    }
}

std::vector<uint8_t> IdiController::profileElement() const {
    // Offsets from the element's code byte: channels (u16) at 5, global
    // options at 7, B1/B2/B3 protocols at 11/15/19, private options at 47.
    std::vector<uint8_t> el(2 + 64, 0);
    el[0] = ESC;
    el[1] = 64;
    el[2] = 0xEF;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) el[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    el[5] = static_cast<uint8_t>(cfg_.profileChannels);
    el[6] = static_cast<uint8_t>(cfg_.profileChannels >> 8);
    put32(7, 0x1);
    put32(11, cfg_.profileB1);
    put32(15, cfg_.profileB2);
    put32(19, cfg_.profileB3);
    put32(47, cfg_.privateOptions);
    return el;
}

void IdiController::releaseHeld() { releaseHeldWhere([](const Held&) { return true; }); }

void IdiController::releaseHeld(ENTITY* e) { releaseHeldWhere([e](const Held& h) { return h.e == e; }); }

void IdiController::deliverHeldNow(ENTITY* e) {
    auto it = std::find_if(held_.begin(), held_.end(), [e](const Held& h) { return h.e == e; });
    if (it == held_.end()) return;
    const uint8_t rc = it->rc;
    held_.erase(it);
    deliverRc(e, rc, true);
}

template <typename Pred> void IdiController::releaseHeldWhere(Pred which) {
    std::vector<Held> held;
    for (auto it = held_.begin(); it != held_.end();)
        if (which(*it)) {
            held.push_back(*it);
            it = held_.erase(it);
        } else {
            ++it;
        }
    auto& s = platform::Scheduler::instance();
    // A reset before the answers run starts the controller afresh, and an
    // unload, power-off or trap stops it: the entities asked the controller
    // that went, and may be gone themselves.
    const uint32_t started = starts_;
    for (const auto& h : held) {
        ENTITY* e = h.e;
        uint8_t rc = h.rc;
        const uint32_t assigned = assignmentOf(e);
        keepTicket(s.post(s.now(), machine_, cfg_.image, platform::RunLevel::Dispatch,
                          [this, e, rc, started, assigned] {
                              if (stillAnswers(started) && assignmentOf(e) == assigned) deliverRc(e, rc, true);
                          },
                          "idi-controller-rc"));
    }
}

void IdiController::deliverRc(ENTITY* e, uint8_t rc, bool final) {
    if (!gone_.empty() && gone_.count(e)) return; // removed without answer meanwhile
    if (final) e->More &= static_cast<uint8_t>(~(IDI_MORE_OUTSTANDING | IDI_MORE_COUNT_MASK | IDI_MORE_WRITTEN));
    e->Rc = rc;
    e->RcCh = e->ReqCh;
    e->Ind = 0;
    e->RState = IDI_RSTATE_RC;
    callBack(e);
}

// ---- indications -------------------------------------------------------------------------------

IdiController::IndicationQueue* IdiController::findQueue(const ENTITY* e) {
    const uint16_t id = entityId(e);
    auto at = std::lower_bound(indications_.begin(), indications_.end(), e,
                               [id](const Queued& x, const ENTITY* k) { return x.before(id, k); });
    return at != indications_.end() && at->e == e ? at->q.get() : nullptr;
}

IdiController::IndicationQueue& IdiController::queueOf(ENTITY* e) {
    const uint16_t id = entityId(e);
    // Most often the only one, or one behind the others.
    const bool last = indications_.empty() || indications_.back().before(id, e);
    if (!last)
        if (IndicationQueue* q = findQueue(e)) return *q;
    auto at = last ? indications_.end()
                   : std::lower_bound(indications_.begin(), indications_.end(), e,
                                      [id](const Queued& x, ENTITY* k) { return x.before(id, k); });
    std::unique_ptr<IndicationQueue> q;
    if (spareQueues_.empty()) {
        q = std::make_unique<IndicationQueue>();
    } else {
        q = std::move(spareQueues_.back());
        spareQueues_.pop_back();
    }
    return *indications_.insert(at, Queued{id, e, std::move(q)})->q;
}

void IdiController::dropQueue(size_t at) {
    std::unique_ptr<IndicationQueue> q = std::move(indications_[at].q);
    if (at + 1 == indications_.size())
        indications_.pop_back();
    else
        indications_.erase(indications_.begin() + long(at));
    q->clear();
    if (spareQueues_.size() < kSpareBuffers) spareQueues_.push_back(std::move(q));
}

void IdiController::dropQueue(const ENTITY* e) {
    // Looked for by address: the entity may be forgotten already.
    for (size_t at = 0; at < indications_.size(); ++at)
        if (indications_[at].e == e) return dropQueue(at);
}

void IdiController::dropQueues() {
    while (!indications_.empty()) dropQueue(indications_.size() - 1);
}

// An indication is queued only for an entity that is assigned, on a
// controller that is still there: once removed, the controller has told each
// entity so and calls none of them again (the user may free them at once).
bool IdiController::mayIndicate(const ENTITY* e, uint8_t ind) {
    if (!e || !entities_.contains(e)) {
        note("indication 0x%x for an entity that is not assigned", ind);
        return false;
    }
    if (removed_) {
        note("indication 0x%x not given: the controller is removed", ind);
        return false;
    }
    if (status_ != DRIVER_STATUS_OK) {
        note("indication 0x%x not given: the controller is stopped (status %u)", ind, status_);
        return false;
    }
    return true;
}

void IdiController::indicate(ENTITY* e, uint8_t ind, std::vector<uint8_t> data, uint8_t ch) {
    if (!mayIndicate(e, ind)) return;
    queueOf(e).push_back({ind, 0, ch, std::move(data)});
    arm();
}

IdiController::Indication* IdiController::newIndication(ENTITY* e, uint8_t ind) {
    if (!mayIndicate(e, ind)) return nullptr;
    Indication& in = queueOf(e).emplace_back();
    in.ind = ind;
    in.rc = 0;
    in.ch = 0;
    return &in;
}

void IdiController::indicateCopy(ENTITY* e, uint8_t ind, std::span<const uint8_t> data) {
    Indication* at = newIndication(e, ind);
    if (!at) return;
    Indication& in = *at;
    // Into a spare buffer (the slot's own was moved on).
    spare_.takeInto(in.data);
    in.data.assign(data.begin(), data.end());
    arm();
}

void IdiController::indicateTaking(ENTITY* e, uint8_t ind, std::vector<uint8_t>& data) {
    Indication* at = newIndication(e, ind);
    if (!at) return;
    Indication& in = *at;
    // The slot's own buffer was moved on: a spare one goes back instead.
    in.data.swap(data);
    if (!data.capacity()) spare_.takeInto(data);
    data.clear();
    arm();
}

void IdiController::indicateWithRc(ENTITY* e, uint8_t rc, uint8_t ind, std::vector<uint8_t> data) {
    if (!mayIndicate(e, ind)) return;
    queueOf(e).push_back({ind, rc, 0, std::move(data)});
    arm();
}

size_t IdiController::withdraw(const ENTITY* e, uint8_t ind) {
    IndicationQueue* q = findQueue(e);
    if (!q) return 0;
    const size_t before = q->size();
    q->removeIf([ind](const Indication& in) { return in.ind == ind && !in.rc; });
    return before - q->size();
}

size_t IdiController::pendingIndications() const {
    size_t n = 0;
    for (const Queued& at : indications_) n += at.q->size();
    return n;
}

// The indication's code and channel in the entity, with the return code it
// carries (a final one: the request is answered).
void IdiController::present(ENTITY* e, const Indication& head) {
    e->Ind = head.ind;
    e->IndCh = head.ch;
    e->Rc = head.rc;
    if (head.rc) {
        e->RcCh = e->ReqCh;
        e->More &= static_cast<uint8_t>(~(IDI_MORE_OUTSTANDING | IDI_MORE_COUNT_MASK | IDI_MORE_WRITTEN));
    }
}

bool IdiController::deliverIndication(ENTITY* e, IndicationQueue& q) {
    const EntityState* state = entities_.find(e);
    if (state && state->whole && (callerImage_.empty() || !callerImage_.count(e))) {
        // Taken whole: the fields of the look-ahead call, the bytes as they lie.
        Indication& head = q.front();
        present(e, head);
        e->RData = nullptr;
        e->RDataLen = static_cast<uint16_t>(head.data.size());
        e->RState = IDI_RSTATE_COPIED;
        e->RNR = IDI_RNR_ACCEPT;
        e->RNum = 0;
        const WholeFunc whole = state->whole;
        std::vector<uint8_t> data = std::move(head.data);
        whole(e, data);
        if (!entities_.contains(e)) { // removed from inside the call
            dropQueue(e);
            return true;
        }
        // Still assigned: its queue is where it was, the head first.
        q.drop_front();
        spare_.give(std::move(data));
        return true;
    }
    const Indication& head = q.front();
    const size_t total = head.data.size();
    const size_t la = std::min<size_t>(total, cfg_.lookAhead);
    lookahead_[0] = static_cast<uint8_t>(la);
    lookahead_[1] = static_cast<uint8_t>(la >> 8);
    if (la) std::memcpy(lookahead_ + 2, head.data.data(), la);
    const uint8_t rc = head.rc;
    present(e, head);
    e->RData = lookahead_;
    e->RDataLen = static_cast<uint16_t>(total);
    e->RState = total <= la ? IDI_RSTATE_COMPLETE : IDI_RSTATE_MORE;
    e->RNR = IDI_RNR_ACCEPT;
    e->RNum = 0;
    callBack(e);
    if (!entities_.contains(e)) { // removed from inside the callback
        dropQueue(e);
        return true;
    }
    // The entity is still assigned: its queue is where it was (only taking
    // the entity away or a reset drops it), the head still first, perhaps
    // with more queued behind it by the callback.
    if (e->RNR == IDI_RNR_NOT_READY) {
        if (rc) q.front().rc = 0; // the return code went through
        return false;
    }
    if (q.empty()) return true;
    Indication in = q.pop_front();
    struct Recycle {
        IdiController* c;
        std::vector<uint8_t>& data;
        ~Recycle() { c->spare_.give(std::move(data)); }
    } recycle{this, in.data};
    if (e->RNR == IDI_RNR_DISCARD) return true;
    if (e->RNum > 0 && e->RBufs) {
        if (holdCopies_) {
            heldCopies_.emplace_back(e, std::move(in));
            return true;
        }
        copyIndication(e, in);
    }
    return true;
}

void IdiController::copyIndication(ENTITY* e, const Indication& in) {
    const size_t total = in.data.size();
    size_t off = 0;
    for (int i = 0; i < e->RNum && off < total; ++i) {
        IdiBuffer& rb = e->RBufs[i];
        size_t n = std::min<size_t>(rb.length, total - off);
        if (n && !rb.data) {
            note("receive descriptor %d without data", i);
            break;
        }
        if (n) std::memcpy(rb.data, in.data.data() + off, n);
        rb.length = static_cast<uint16_t>(n);
        off += n;
    }
    if (off < total) note("indication 0x%x: %zu of %zu bytes fit the receive buffers", in.ind, off, total);
    e->Ind = in.ind;
    e->IndCh = in.ch;
    e->Rc = 0;
    e->RDataLen = static_cast<uint16_t>(off);
    e->RState = IDI_RSTATE_COPIED;
    callBack(e);
}

void IdiController::finishCopies() {
    std::vector<std::pair<ENTITY*, Indication>> held;
    held.swap(heldCopies_);
    auto& s = platform::Scheduler::instance();
    // Like a posted answer: given only while the controller runs, to the
    // assign the indication was for.
    const uint32_t started = starts_;
    for (auto& h : held) {
        ENTITY* e = h.first;
        auto in = std::make_shared<Indication>(std::move(h.second));
        const uint32_t assigned = assignmentOf(e);
        keepTicket(s.post(s.now(), machine_, cfg_.image, platform::RunLevel::Dispatch,
                          [this, e, in, started, assigned] {
                              if (assigned && stillAnswers(started) && assignmentOf(e) == assigned)
                                  copyIndication(e, *in);
                          },
                          "idi-controller-copy"));
    }
}

void IdiController::takeWhole(ENTITY* e, WholeFunc fn) {
    if (EntityState* st = entities_.find(e)) st->whole = fn;
}

void IdiController::fitReceive(const ENTITY* e, std::vector<uint8_t>& data, size_t most) {
    if (data.size() <= most) return;
    note("indication 0x%x: %zu of %zu bytes fit the receive buffers", e->Ind, most, data.size());
    data.resize(most);
}

// ---- faults ----------------------------------------------------------------------------------------

void IdiController::refuseAssigns(int count, uint8_t rc) {
    refuseAssign_ = count;
    refuseRc_ = rc;
}

void IdiController::trap() {
    status_ = DRIVER_STATUS_TRAPPED;
    stopped();
}

void IdiController::stopped() {
    // A stopped controller gives nothing more: its owner lets go of the
    // entities, so what was still queued for them goes.
    pending_.clear();
    held_.clear();
    dropQueues();
    heldCopies_.clear();
}

void IdiController::remove() {
    // Every entity learns that the adapter is gone; after that nothing is
    // answered any more.
    pending_.clear();
    held_.clear();
    entities_.forEach([this](ENTITY* e, const EntityState&) { queueOf(e).push_back({SIG_REMOVED_IND, 0, 0, {}}); });
    removed_ = true;
    arm();
}

} // namespace sim
