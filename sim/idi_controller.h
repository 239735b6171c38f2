// Behavioural model of one IDI controller: what a user of the IDI contract
// sees of an adapter controller, without the card behind it.
//
// The request function only validates and queues; synchronous requests are
// answered in place before it returns. Return codes and indications reach the
// entity callback from the controller's deferred context, a dispatch-level
// item on the scheduler, with no lock held; the callback may call the request
// function again. Tests script the answers (return codes, flow control,
// silence) and inject indications and faults.
#pragma once

#include "records/idi.h"
#include "sim/found_table.h"
#include "sim/spare_buffers.h"
#include "platform/bounded_log.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {
class Machine;
struct DriverImage;
} // namespace platform

namespace sim {

// One information element of request or indication data, with the code set
// it belongs to after the shifts in front of it.
struct IdiElement {
    uint8_t codeset = 0;
    uint8_t code = 0;
    bool singleByte = false;
    std::vector<uint8_t> content;
};

// Parses a sequence of elements strictly: 0x90|n shifts every following
// element to code set n, 0x98|n only the next one. Returns false (and a
// reason) for an element that runs past the data or a shift with nothing
// behind it.
bool idiParseElements(const uint8_t* p, size_t n, std::vector<IdiElement>* out, std::string* error);
// The first element of `code` in `codeset`, or NULL.
const IdiElement* idiFindElement(const std::vector<IdiElement>& list, uint8_t codeset, uint8_t code);

// A request as the controller took it from the entity.
struct IdiRequestRecord {
    ENTITY* entity = nullptr;
    uint16_t type = 0;      // entity type at assignment (0x00, 0x20, 0xE0 or a wide type)
    uint16_t id = 0;        // Id of the entity (0 while not assigned)
    uint8_t req = 0;
    uint8_t ch = 0;
    bool assign = false;
    std::vector<uint8_t> data; // the transmit descriptors' bytes, in order
    uint64_t timeMs = 0;
};

// The answer to one entity request: the return codes in order (the last is
// final); later ones follow after gapMs. An empty list leaves the request
// unanswered (it stays outstanding).
struct IdiAnswer {
    std::vector<uint8_t> rcs;
    uint32_t gapMs = 0;
    // Instead of the gap: keep the final return code until releaseHeld().
    bool holdFinal = false;
};

class IdiController {
public:
    struct Config {
        std::string name = "SIM-CTRL";
        uint32_t serial = 0x1234;
        uint32_t cardType = 1;
        // Extended features answered to IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES:
        // active controllers answer 0x7F, 0x01.
        uint8_t features[2] = {0x7F, 0x01};
        bool wideId = false;         // adds WIDE_ID to the features and hands out 16-bit Ids
        uint32_t adapterNumber = 0;  // IDI_SYNC_REQ_ADAPTER_NUMBERS
        uint32_t indexOnBoard = 0;
        uint32_t controllersOnBoard = 1;
        uint32_t protocol = 0;       // current protocol number (RECONFIGURE compares)
        uint16_t lookAhead = IDI_LOOKAHEAD_MAX; // look-ahead bytes per indication
        uint32_t reofferMs = 10;     // an indication refused with RNR 1 comes again after this
        int maxEntities = 240; // as many as it has Ids
        // LAW_REQ on a signalling entity is answered with OK and an INFO_IND
        // that carries the controller's profile (ESC/PROFILEIE) with these words.
        bool answerLaw = true;
        uint16_t profileChannels = 2;
        uint32_t profileB1 = 0x3FF;
        uint32_t profileB2 = 0x1FF;
        uint32_t profileB3 = 0xFF;
        uint32_t privateOptions = 0x1;
        // Requests are taken and answered from inside the request function
        // (the callback runs before the request function returns).
        bool callbackInRequest = false;
        // A network N_UDATA request whose first byte is 0x10 (DTMF digits:
        // u16 tone time, u16 pause, one code per digit) is answered, once the
        // tones have gone, with an N_UDATA indication whose first byte is 0x10.
        bool answerDtmf = true;
        platform::DriverImage* image = nullptr; // image whose callbacks are entered (null: host-linked code)
        size_t keptRequests = 1024; // request records kept for requests() (the newest)
        // The request records keep the requests' bytes. Off (a long run that
        // reads no record), a record lets go of them once answered, and a
        // responder may hand a frame's bytes on with their buffer
        // (takeableBytes) instead of copying them.
        bool keepRequestBytes = true;
    };

    IdiController(platform::Machine* machine, const Config& cfg);
    ~IdiController();
    IdiController(const IdiController&) = delete;
    IdiController& operator=(const IdiController&) = delete;

    IdiRequestFunc requestFunc() const { return request_; }
    const Config& config() const { return cfg_; }
    platform::Machine* machine() const { return machine_; }

    // Answers to entity requests: the responder sees each request when the
    // deferred context takes it; without one (or when it returns nullopt-like
    // `useDefault`), ASSIGN gets ASSIGN_OK, REMOVE OK, UREMOVE nothing, and
    // every other request OK.
    using Responder = std::function<bool(const IdiRequestRecord& r, IdiAnswer* answer)>;
    void setResponder(Responder r) { responder_ = std::move(r); }
    // UREMOVE queued like any request and the entity let go (its Id set to
    // 0) in the deferred pass, as an active adapter's request core does.
    void setDeferUserRemove(bool on) { deferUserRemove_ = on; }
    void releaseHeld();
    // Copies in two steps: an indication announced beyond the look-ahead
    // (RState 0) that the user takes into receive buffers is copied, and
    // called back with RState 2, only by finishCopies, as a controller
    // finishing the copy in a later pass does.
    void setHoldCopies(bool on) { holdCopies_ = on; }
    void finishCopies();
    size_t heldCopies() const { return heldCopies_.size(); }
    // Only the held return code of one entity's request.
    void releaseHeld(ENTITY* e);
    // The held return code of one entity's request, called back at once in
    // the caller's context (what its callback posts is still to run).
    void deliverHeldNow(ENTITY* e);
    size_t heldCount() const { return held_.size(); }

    // A request whose bytes the controller takes from `data` with their
    // buffer (leaving one of its own there, cleared) instead of copying them
    // from transmit descriptors; otherwise as the request function.
    void requestTaking(ENTITY* e, std::vector<uint8_t>& data);
    // A user inside the simulation (a card's firmware) may take the
    // indications of an assigned entity whole: in place of the look-ahead
    // call and the copy into receive buffers, `fn` is called once per
    // indication, with the entity's indication (and return-code) fields set
    // as for the look-ahead call, and the bytes in `data`, which it may
    // swap for a buffer of its own (kept by the controller). Null: the
    // contract's calls again.
    using WholeFunc = void (*)(ENTITY* e, std::vector<uint8_t>& data);
    void takeWhole(ENTITY* e, WholeFunc fn);
    // What a copy into receive buffers of `most` bytes keeps of `data`:
    // bytes beyond them are dropped, and noted.
    void fitReceive(const ENTITY* e, std::vector<uint8_t>& data, size_t most);

    // Indication to an assigned entity, delivered from the deferred context;
    // a removed controller gives none (noted).
    void indicate(ENTITY* e, uint8_t ind, std::vector<uint8_t> data, uint8_t ch = 0);
    // The same with a copy of `data`, made in a buffer the controller uses again.
    void indicateCopy(ENTITY* e, uint8_t ind, std::span<const uint8_t> data);
    // The same with the bytes of `data` taken with their buffer; `data` gets
    // an empty buffer of this controller's in exchange.
    void indicateTaking(ENTITY* e, uint8_t ind, std::vector<uint8_t>& data);
    // For the responder, while it answers `r`: the request's bytes, which it
    // may take (leaving a buffer in exchange), when the record need not keep
    // them and nothing else reads them after the responder (a frame: N_DATA
    // or N_EDATA). Null otherwise.
    std::vector<uint8_t>* takeableBytes(const IdiRequestRecord& r) {
        return &r == answering_ && (r.req == N_DATA || r.req == N_EDATA) ? &answering_->data : nullptr;
    }
    // Takes back the indications `ind` queued for the entity that have not
    // reached it yet (an offer the exchange gave to another terminal before
    // the controller passed it on); those carrying a return code stay.
    // Returns how many were taken.
    size_t withdraw(const ENTITY* e, uint8_t ind);
    // Indication and return code in one callback.
    void indicateWithRc(ENTITY* e, uint8_t rc, uint8_t ind, std::vector<uint8_t> data);
    // The ESC/PROFILEIE element the controller reports after LAW_REQ.
    std::vector<uint8_t> profileElement() const;
    size_t pendingIndications() const;

    // Faults.
    void refuseAssigns(int count, uint8_t rc = 0xE1); // the next `count` ASSIGNs get `rc`
    // The next `count` requests `req` of assigned entities of type `type`
    // (signalling, or IDI_TYPE_NET), past the next `answered` ones, are taken
    // as usual but their return code is kept: given `answerAfterMs` later
    // (0: never), unless the entity went, the controller started afresh or it
    // stopped (trapped, powered off or removed) meanwhile.
    void leaveUnanswered(uint8_t req, int count, int answered = 0, uint32_t answerAfterMs = 0,
                         uint8_t type = IDI_TYPE_SIG) {
        unanswered_ = {req, type, count, answered, answerAfterMs};
    }
    void trap();      // driver status 174; entity requests are no longer answered
    void remove();    // indication 254 to every assigned entity, then nothing is answered
    bool trapped() const { return status_ == DRIVER_STATUS_TRAPPED; }
    bool removed() const { return removed_; }
    // Told of every reset the controller takes (load, reset or power off,
    // not the trap dump), after its entities went with it.
    void setOnReset(std::function<void(uint8_t mode)> fn) { onReset_ = std::move(fn); }

    // What the controller saw: the newest Config::keptRequests requests
    // (requests().total() counts them all).
    const platform::BoundedLog<IdiRequestRecord>& requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }
    int ignoredRequests() const { return ignored_; }
    size_t ticketsHeld() const { return tickets_.size(); } // delayed work remembered for cancelling
    int invalidRequests() const { return invalid_; }
    const std::vector<std::string>& log() const { return log_; }
    ENTITY* findEntity(uint16_t id) const;
    bool assigned(const ENTITY* e) const { return entities_.contains(e); }
    uint16_t entityType(const ENTITY* e) const;
    size_t assignedEntities() const { return entities_.size(); }
    // Signalling Id that a network entity was tied to by its ASSIGN (0xFFFF: none).
    uint16_t linkedSignalling(const ENTITY* e) const;
    // The Id the controller gave the entity (0xFFFF: not assigned).
    uint16_t entityId(const ENTITY* e) const;
    uint8_t driverStatus() const { return status_; }
    uint8_t lastResetMode() const { return lastResetMode_; }
    int resets() const { return resets_; }
    int reconfigures() const { return reconfigures_; } // protocol changes taken
    uint32_t protocol() const { return cfg_.protocol; }

private:
    void callBack(ENTITY* e); // in the image that assigned the entity
    // Entities assigned from another image than cfg_.image, with that image.
    std::unordered_map<ENTITY*, platform::DriverImage*> callerImage_;
    struct EntityState {
        uint16_t type = 0;
        uint16_t id = 0;
        uint8_t slot = 0;
        uint16_t linkedSig = 0xFFFF;
        WholeFunc whole = nullptr; // takes the indications whole (takeWhole)
        uint32_t assigned = 0;     // the controller's count of assigns when this one was made
    };
    struct Pending {
        ENTITY* e = nullptr;
        uint8_t req = 0;
        std::vector<uint8_t> data; // taken when the request was handed over
    };
    struct Indication {
        uint8_t ind = 0;
        uint8_t rc = 0;
        uint8_t ch = 0;
        std::vector<uint8_t> data;
    };
    static void present(ENTITY* e, const Indication& head);
    struct Held {
        ENTITY* e;
        uint8_t rc;
    };

    // A queue in a ring that grows by doubling (a deque allocates and frees
    // a block now and then); its entries move out when taken.
    template <typename T> class Fifo {
    public:
        bool empty() const { return count_ == 0; }
        size_t size() const { return count_; }
        T& front() { return ring_[head_]; }
        T& operator[](size_t i) { return ring_[(head_ + i) & mask_]; }
        void push_back(T&& v) { emplace_back() = std::move(v); }
        // A slot at the back, as the entry taken from it last left it.
        T& emplace_back() {
            if (count_ == ring_.size()) grow();
            T& slot = ring_[(head_ + count_) & mask_];
            ++count_;
            return slot;
        }
        T pop_front() {
            T v = std::move(ring_[head_]);
            drop_front();
            return v;
        }
        // The first entry leaves its slot as it is (moved from, most often).
        void drop_front() {
            head_ = (head_ + 1) & mask_;
            --count_;
        }
        void clear() {
            while (count_) pop_front();
            head_ = 0;
        }
        // Takes out those `which` picks, the others keep their order.
        template <typename Pred> void removeIf(Pred which) {
            size_t kept = 0;
            for (size_t i = 0; i < count_; ++i)
                if (!which((*this)[i])) {
                    if (kept != i) (*this)[kept] = std::move((*this)[i]);
                    ++kept;
                }
            while (count_ > kept) {
                (*this)[count_ - 1] = T{};
                --count_;
            }
        }

    private:
        void grow() {
            std::vector<T> bigger(std::max<size_t>(8, 2 * ring_.size()));
            for (size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
            ring_.swap(bigger);
            head_ = 0;
            mask_ = ring_.size() - 1;
        }
        std::vector<T> ring_;
        size_t head_ = 0, count_ = 0, mask_ = 0;
    };
    using IndicationQueue = Fifo<Indication>;

    static void requestEntry(int slot, ENTITY* e);
    template <int N> static void requestTrampoline(ENTITY* e) { requestEntry(N, e); }
    static IdiRequestFunc trampolineFor(int slot);

    void request(ENTITY* e) { submit(e, nullptr); }
    // A request with its bytes in the transmit descriptors (`taking` null)
    // or in `*taking`.
    void submit(ENTITY* e, std::vector<uint8_t>* taking);
    void collect(ENTITY* e, std::vector<uint8_t>& data);
    template <typename Pred> void releaseHeldWhere(Pred which);
    void syncRequest(ENTITY* e);
    void arm(uint32_t delayMs = 0);
    void runDeferred();
    void processRequest(Pending p);
    void deliverRc(ENTITY* e, uint8_t rc, bool final);
    // Offers the head of the entity's queue (not empty).
    bool deliverIndication(ENTITY* e, IndicationQueue& q);
    // The copy of an accepted announced indication into the receive buffers.
    void copyIndication(ENTITY* e, const Indication& in);
    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Byte buffers of requests and indications done with, used again (and
    // as many indication queues).
    static constexpr size_t kSpareBuffers = 32;
    SpareBuffers spare_{kSpareBuffers};
    std::vector<uint8_t> spareRcs_; // the return-code list of the last answer

    platform::Machine* machine_;
    Config cfg_;
    int slot_ = -1;
    IdiRequestFunc request_ = nullptr;
    Responder responder_;
    std::function<void(uint8_t mode)> onReset_;
    // Looked up on every request, return code and indication: hashed (the
    // order of the entities matters nowhere; findEntity orders by address),
    // the ones found last remembered.
    FoundTable<ENTITY, EntityState> entities_;
    // The same by Id (findEntity is asked on every ASSIGN, once per Id tried).
    std::multimap<uint16_t, ENTITY*> entityById_;
    void forgetEntity(ENTITY* e); // an assigned one
    Fifo<Pending> pending_;
    // The entities with indication queues, in the order of their Ids (the
    // order they are offered in, whichever way the host's memory lies; the
    // address parts entities of one Id); few at a time, looked through.
    struct Queued {
        uint16_t id;
        ENTITY* e;
        std::unique_ptr<IndicationQueue> q;
        bool before(uint16_t i, const ENTITY* x) const { return id != i ? id < i : std::less<const ENTITY*>()(e, x); }
    };
    std::vector<Queued> indications_;
    // Queues that ran empty keep their ring here for the next entity that
    // gets an indication (a frame then allocates no queue).
    std::vector<std::unique_ptr<IndicationQueue>> spareQueues_;
    IndicationQueue& queueOf(ENTITY* e);
    // A new indication at the end of e's queue, its data still to be given;
    // null (noted) for an entity that is not assigned, or once removed.
    Indication* newIndication(ENTITY* e, uint8_t ind);
    bool mayIndicate(const ENTITY* e, uint8_t ind);
    void stopped(); // trapped or powered off: what it still had for its entities goes
    // Something posted at start `started` is still given: the controller is
    // running, not removed, and has not been started afresh since.
    bool stillAnswers(uint32_t started) const {
        return starts_ == started && status_ == DRIVER_STATUS_OK && !removed_;
    }
    // Which assign the entity is in now (0: not assigned): something posted
    // for a request is given only to the assign that made the request.
    uint32_t assignmentOf(const ENTITY* e) const {
        const EntityState* st = entities_.find(e);
        return st ? st->assigned : 0;
    }
    IndicationQueue* findQueue(const ENTITY* e);
    void dropQueue(size_t at); // the queue at `at` of indications_ goes
    void dropQueue(const ENTITY* e);
    void dropQueues();
    std::vector<Held> held_;
    bool deferUserRemove_ = false;
    bool holdCopies_ = false;
    // The held copies; those of an entity that is let go go with it.
    std::vector<std::pair<ENTITY*, Indication>> heldCopies_;
    std::set<ENTITY*> gone_; // taken away by UREMOVE: answers still scheduled are dropped
    platform::BoundedLog<IdiRequestRecord> requests_;
    IdiRequestRecord& newRecord(); // the oldest record's bytes kept for use again once the log is full
    std::vector<std::string> log_;
    // Work posted for later (cancelled when the controller goes): the
    // tickets of work that has run are dropped as new ones come, so the list
    // holds about what is still due.
    std::vector<uint64_t> tickets_;
    size_t pruneAt_ = 8;
    void keepTicket(uint64_t ticket);
    // The record the responder answers, when its bytes may be taken.
    IdiRequestRecord* answering_ = nullptr;
    uint8_t lookahead_[2 + IDI_LOOKAHEAD_MAX] = {};
    uint64_t armedTicket_ = 0;
    bool armed_ = false;
    bool running_ = false;
    bool rerun_ = false;
    uint16_t nextId_ = 1;
    int refuseAssign_ = 0;
    struct Unanswered {
        uint8_t req = 0;
        uint8_t type = IDI_TYPE_SIG;
        int count = 0, answered = 0;
        uint32_t afterMs = 0;
    } unanswered_;
    uint32_t starts_ = 0; // loads and resets that started the controller afresh
    uint32_t assigns_ = 0; // assigns made, numbering EntityState::assigned
    // Keeps the answer of a request that leaveUnanswered picks; true when it did.
    bool keepAnswer(ENTITY* e, uint8_t req, uint16_t type, const IdiAnswer& answer);
    uint8_t refuseRc_ = 0xE1;
    uint8_t status_ = DRIVER_STATUS_OK;
    uint8_t lastResetMode_ = 0;
    int resets_ = 0;
    int reconfigures_ = 0;
    bool removed_ = false;
    int ignored_ = 0;
    int invalid_ = 0;
};

} // namespace sim
