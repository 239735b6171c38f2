// Card side of the shared-memory exchange of an active board: the card's
// RAM is plain memory the driver reaches through its window; the model scans
// it on a card tick of its own, takes request buffers (reassembling
// continuation pieces), answers them with return-code buffers and offers
// indications, re-offering those the host refused as not ready. Tests
// script the answers and inject faults.
#pragma once

#include "platform/bounded_log.h"
#include "sim/card_front.h"
#include "sim/spare_buffers.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class SharedMemoryCard : public CardFront {
public:
    static constexpr uint16_t kDataMax = 270; // data bytes of a request, return-code or indication buffer
    static constexpr uint32_t kBufferBytes = 288; // a buffer: link .. its 270 data bytes
    struct Config {
        uint32_t ramSize = 0x10000;
        uint8_t requestBuffers = 8;
        uint8_t rcBuffers = 8;
        uint8_t indBuffers = 8;
        uint32_t tickMs = 1;
        bool cmaForNetwork = false; // ASSIGN_OK value 10 with transmit and receive areas
        uint32_t pcmOffset = 0xEF00; // PCM interface: request byte, answer flag, 144-byte answer (0: none)
        uint32_t vector = 0; // interrupt line the card drives when it raises its interrupt (0: none)
        // Card memory around the interface area (boards loaded with firmware):
        // `memoryBefore` bytes below it (card address 0 up), `memoryAfter` above.
        uint32_t memoryBefore = 0;
        uint32_t memoryAfter = 0;
        // Card memory the board owns (several controllers in one RAM): the
        // whole `memoryBefore` + `ramSize` + `memoryAfter` bytes lie there and
        // outlive the card; null: the card has memory of its own.
        uint8_t* boardMemory = nullptr;
        // Where the firmware image lies: a trap leaves the processor's trap
        // record at 0x80 (signature) and 0x90, and the image's descriptor at
        // +0x70 names the log ring (0: no trap dump).
        uint32_t imageOffset = 0x8000;
        // Complete requests are kept for `requests()`, the newest
        // `keptRequests` of them (a long run of a model nobody reads turns
        // keeping off).
        bool keepRequests = true;
        size_t keptRequests = 1024;
    };
    SharedMemoryCard(platform::Machine* machine, const Config& cfg);
    ~SharedMemoryCard() override;
    SharedMemoryCard(const SharedMemoryCard&) = delete;
    SharedMemoryCard& operator=(const SharedMemoryCard&) = delete;

    uint8_t* ram() { return ram_.data(); }
    uint32_t ramSize() const { return static_cast<uint32_t>(ram_.size()); }
    // The whole card memory (interface area at `memoryBefore`).
    uint8_t* memory() { return base_; }
    uint32_t memorySize() const { return cfg_.memoryBefore + cfg_.ramSize + cfg_.memoryAfter; }
    // The host releases the processor: the firmware reads the configuration
    // block the host left in the interface area (kept for `configuration()`),
    // sets its communication area up and reports its selftest word, unless
    // told to fail it.
    void startProcessor();
    int processorStarts() const { return starts_; }
    const std::vector<uint8_t>& configuration() const { return configuration_; }
    void failSelftest(bool fail) { failSelftest_ = fail; }
    // The `count` starts of the processor after the next `passed` ones fail:
    // the selftest word stays unset, or the card raises no interrupt (its
    // flag byte alone) until the next start, or the processor is dead (no
    // selftest word, no interrupt, no request taken or answered).
    enum class StartFault { Selftest, Interrupt, Dead };
    void failStarts(int count, StartFault how, int passed = 0) {
        failStarts_ = count;
        passStarts_ = passed;
        startFault_ = how;
    }
    // Called when the card raises its interrupt (interrupt flag set).
    void onInterrupt(std::function<void()> fn) { interrupt_ = std::move(fn); }
    // The last start left the processor dead (until the next start or restart).
    bool dead() const { return dead_; }
    // The last start raises no interrupt (until the next start or restart).
    bool quiet() const { return quietStart_; }
    // The board's interrupt register: an acknowledge releases the line until
    // the card raises its interrupt again; a masked card raises the flag
    // byte but leaves the line alone.
    void acknowledgeInterrupt();
    void maskInterrupt(bool masked) { masked_ = masked; }
    bool interruptMasked() const { return masked_; }
    int interruptsRaised() const { return raised_; }
    void setResponder(Responder r) override { responder_ = std::move(r); }
    void setBackend(CardBackend* b) override { backend_ = b; }
    // The card's management interface: every request to a management entity
    // (type 0xE0) goes here first, its ASSIGN included (an empty answer or
    // ASSIGN_OK assigns, another code refuses). A REMOVE answered other than
    // OK keeps the Id; UREMOVE is the card's own.
    void setManagement(Responder r) { management_ = std::move(r); }
    // Told of every Id the card hands out (with its ASSIGN request) and of
    // every Id that goes (REMOVE or UREMOVE taken).
    void onAssign(std::function<void(uint8_t id, const Request& assign)> fn) override { assigned_ = std::move(fn); }
    void onRemove(std::function<void(uint8_t id)> fn) override { removed_ = std::move(fn); }
    // The answers of REMOVE on a network entity (default: one OK value 0).
    void setRemoveAnswers(std::vector<Answer> a) { removeAnswers_ = std::move(a); }

    // Indication to an assigned Id; longer than one buffer it travels in
    // continuation pieces (entity types with a continuation code).
    void indicate(uint8_t id, uint8_t ind, const std::vector<uint8_t>& data, uint8_t ch = 0) override;
    void indicateBytes(uint8_t id, uint8_t ind, std::span<const uint8_t> data, uint8_t ch) override;
    void indicateTaking(uint8_t id, uint8_t ind, std::vector<uint8_t>& data, uint8_t ch) override;
    uint8_t* indicationRoom(size_t n) override;
    void indicateRoom(uint8_t id, uint8_t ind, size_t n, uint8_t ch) override;
    // A return code without a request (e.g. a late answer).
    void returnCode(uint8_t id, uint8_t rc, uint32_t value = 0, uint8_t ch = 0, uint16_t ref = 0) override;
    // One card tick: most find nothing to do, which a few byte compares
    // tell without a call; the work lies out of line.
    void tick() {
        if (trapped_ || dead_) return;
        uint8_t* const r = ram_.data();
        if (reqSeen_ != r[6] && !holdRequests_) takeRequests(); // requests the host posted
        if (starve_ != starved_) starveChanged();
        // A ready interrupt is answered once a request buffer is free again.
        if (readySeen_ != r[16]) answerReady();
        // Most turns find the host still holding the last batch, or nothing
        // queued: those return before a call.
        if (!r[11] && !rcs_.empty()) offerRcs();
        if (!r[12] && !(offeredCount_ == 0 && inds_.empty())) offerInds();
        if (pcm_ && r[pcm_] && !r[pcm_ + 1] && !silentPcm_) answerPcm();
    }
    // The board's own work of each card tick, done in the same turn right
    // after the card's (also while the card is trapped): a board whose
    // registers are checked on the card's clock needs no tick of its own.
    void onTick(void (*fn)(void* board), void* board) {
        boardTick_ = fn;
        board_ = board;
    }

    // The card's processor stops: nothing is taken or offered any more until
    // the card is booted again. It leaves its trap record (cause Breakpoint)
    // and its log ring: the last requests it took, as time-stamped texts.
    void trap();
    bool trapped() const { return trapped_; }
    // A boot: the communication area and buffers are laid out afresh, every
    // Id and every queued answer is forgotten, a trap is over; listeners of
    // onRestart hear of it (scripted faults stay).
    void restart();
    void onRestart(std::function<void()> fn) override { restarted_ = std::move(fn); }

    // Faults.
    void refuseAssigns(int count) { refuseAssigns_ = count; }
    // The next `count` ASSIGNs of entity type `type` (0x00 signalling, 0x20
    // network) after the next `answered` ones are taken and left unanswered;
    // with `answerAfterMs` the card answers them that long after it took
    // them, else never. A boot forgets them, as every queued answer.
    void leaveAssignsUnanswered(uint8_t type, int count, int answered = 0, uint32_t answerAfterMs = 0) {
        unansweredAssignType_ = type;
        unansweredAssigns_ = count;
        answeredAssigns_ = answered;
        lateAnswerMs_ = answerAfterMs;
    }
    void leaveSignallingAssignsUnanswered(int count, int answered = 0, uint32_t answerAfterMs = 0) {
        leaveAssignsUnanswered(0x00, count, answered, answerAfterMs);
    }
    // The same for the REMOVEs of network entities: the Id stays the card's
    // until the late answer removes it.
    void leaveNetworkRemovesUnanswered(int count, int answered = 0, uint32_t answerAfterMs = 0) {
        unansweredRemoves_ = count;
        answeredRemoves_ = answered;
        lateAnswerMs_ = answerAfterMs;
    }
    void holdRequests(bool hold) { holdRequests_ = hold; } // request buffers are not taken
    // From the end of the card's next pass over the request buffers it keeps
    // every free buffer to itself (the host sees none free) until released.
    void starveRequestBuffers(bool starve) { starve_ = starve; }
    void silentPcm(bool silent) { silentPcm_ = silent; }
    // The firmware's start-up log, served through the PCM exchange: request
    // 14 answers the version text (status 0, result 1), each request 1 the
    // next record (status 0, result 0xFF, its length as a signed u16 at +8,
    // the bytes at +16, at most 128) and then the end (result 1). A record's
    // `claimed` length, when not -1, goes out in place of its size.
    struct XlogRecord {
        std::vector<uint8_t> data;
        int claimed = -1;
    };
    void setXlog(std::vector<uint8_t> version, std::vector<XlogRecord> records) {
        xlogVersion_ = std::move(version);
        xlogRecords_ = std::move(records);
        xlogNext_ = 0;
        xlog_ = true;
    }
    size_t xlogRecordsServed() const { return xlogNext_; }
    int pcmAnswers() const { return pcmAnswers_; }

    // The newest Config::keptRequests complete requests (requests().total()
    // counts them all).
    const platform::BoundedLog<Request>& requests() const { return requests_; }
    bool assigned(uint8_t id) const { return ids_.find(id) != nullptr; }
    size_t assignedCount() const { return ids_.count; }
    int reoffered() const { return reoffered_; }
    int readyInterrupts() const { return readyAnswered_; }
    // Receive and transmit area offsets of a CMA entity (0: none).
    uint32_t rxArea(uint8_t id) const;

    // Receive by DMA: host pages of the controller's DMA map (entry index
    // and physical address) lent to the card, taken one each, in order, by
    // the next network and management assigns. Such an assign is answered
    // ASSIGN_OK value 12: a network entity's address names its transmit area
    // in card memory and the entry index, a management entity's address is
    // the index. The entity's indications then come in one piece each with a
    // buffer length of 0, their bytes in the page from byte 4 on and their
    // length in its first u32; an indication longer than the page tells its
    // whole length all the same and brings what fits (as a faulty firmware
    // would). The index goes out as given, the page is found by its address.
    struct DmaPage {
        uint32_t index;
        uint64_t physical;
    };
    void lendDmaPages(std::vector<DmaPage> pages) { dmaPages_ = std::deque<DmaPage>(pages.begin(), pages.end()); }

private:
    struct Rc {
        uint8_t rc, id, ch;
        uint16_t ref;
        uint32_t value, address;
    };
    // The pieces of one indication share one copy of its data, counted by
    // the pieces that still hold it (the card runs on one thread); copies
    // done with are kept for the next indications.
    struct Body {
        std::vector<uint8_t> bytes;
        uint32_t pieces = 0;
    };
    // Pieces of one indication not offered yet: `count` of them (at least
    // one) from byte `at` on, each the next kDataMax bytes of the `size`, the
    // last one with the indication's own code and those before it with the
    // continuation code `cont` (0: the type has none, its one piece takes at
    // most kDataMax bytes); `whole`: one piece of every byte (a CMA entity's).
    // A piece the host refused comes back as a run of its own.
    struct Ind {
        Body* body; // null: no bytes
        uint32_t at, size;
        uint16_t count;
        uint8_t real, id, ch, cont;
        bool whole;
    };
    // Pieces done with: the last one of its indication gives its body back.
    void dropPiece(const Ind& d) {
        if (d.body && !(d.body->pieces -= d.count)) spareBody(d.body);
    }
    void spareBody(Body* b) {
        if (spareBodies_.size() < kSpareBodies)
            spareBodies_.emplace_back(b);
        else
            delete b;
    }
    // A spare one or a new one.
    Body* takeBody() {
        if (spareBodies_.empty()) return new Body;
        Body* b = spareBodies_.back().release();
        spareBodies_.pop_back();
        return b;
    }
    // Queues the pieces of an indication whose bytes `copy` holds (null: none).
    void queueIndication(uint8_t id, uint8_t ind, Body* copy, size_t size, uint8_t ch);
    Body* room_ = nullptr; // lent by indicationRoom, not handed over yet
    void dropQueued(); // every piece queued or offered
    static constexpr size_t kSpareBodies = 32;
    std::vector<std::unique_ptr<Body>> spareBodies_;
    // A queue in a ring that grows by doubling: once grown it allocates
    // nothing more (a deque allocates and frees a block now and then).
    template <typename T> struct Ring {
        std::vector<T> ring = std::vector<T>(16);
        size_t head = 0, count = 0, mask = 15;
        bool empty() const { return count == 0; }
        size_t size() const { return count; }
        T& operator[](size_t i) { return ring[(head + i) & mask]; }
        const T& operator[](size_t i) const { return ring[(head + i) & mask]; }
        T& front() { return ring[head]; }
        void push_back(const T& v) {
            if (count > mask) grow();
            ring[(head + count) & mask] = v;
            ++count;
        }
        void push_front(const T& v) {
            if (count > mask) grow();
            head = (head - 1) & mask;
            ring[head] = v;
            ++count;
        }
        void drop_front() {
            head = (head + 1) & mask;
            --count;
        }
        // Takes the `i`th out, those behind it move up (kept in order).
        void erase(size_t i) {
            for (; i + 1 < count; ++i) (*this)[i] = (*this)[i + 1];
            --count;
        }
        void grow() {
            std::vector<T> bigger(2 * ring.size());
            for (size_t i = 0; i < count; ++i) bigger[i] = (*this)[i];
            ring.swap(bigger);
            head = 0;
            mask = ring.size() - 1;
        }
        void clear() { head = count = 0; }
    };
    // Return codes waiting for free return-code buffers, oldest first.
    using RcQueue = Ring<Rc>;
    struct Entity {
        uint8_t type = 0;
        uint8_t cont = 0; // the type's continuation code (0: none)
        Request pending;
        uint32_t tx = 0, rx = 0;
        bool rxDma = false; // receives into the host page at rxPage
        uint64_t rxPage = 0;
    };
    void schedule();
    void writeTrapDump();
    void takeRequests();
    // A request buffer other than a continuation piece (`ent`: its Id's, if assigned).
    void takeRequest(const uint8_t* head, Entity* ent);
    // A piece's bytes join the request growing for its Id.
    void addPiece(Entity& ent, uint8_t id, uint8_t code, uint8_t ch, const uint8_t* data, uint16_t len) {
        Request& p = ent.pending;
        p.id = id;
        p.type = ent.type;
        p.ch = ch;
        p.code = code;
        ++p.pieces;
        // A request of several pieces grows in one buffer, which goes on with it.
        std::vector<uint8_t>& bytes = p.data;
        if (bytes.empty()) firstBytes(bytes, len);
        if (len) bytes.insert(bytes.end(), data, data + len);
    }
    // The buffer a request's first piece grows in: the one given up last by
    // a request done with (an Id sends its next request long after its last,
    // when a buffer of its own would have left the cache).
    void firstBytes(std::vector<uint8_t>& bytes, uint16_t len) {
        if (!bytes.capacity()) spareBytes_.takeInto(bytes);
        bytes.reserve(len == kDataMax ? 8 * size_t(kDataMax) : len);
    }
    SpareBuffers spareBytes_{16}; // the buffers complete requests left
    void assignRequest(uint8_t id, uint8_t code, uint8_t ch, uint16_t ref, const uint8_t* data, uint16_t len);
    void completeRequest(Entity& ent, uint8_t id, uint8_t code, uint8_t ch);
    void starveChanged();
    void answerReady();
    void answerPcm();
    void answer(uint8_t id, uint8_t rc, uint32_t value, uint8_t ch, uint16_t ref = 0, uint32_t address = 0);
    void offerRcs();
    void offerInds();
    void raise();
    uint32_t bufferOffset(uint16_t link) const { return uint32_t(link) + 32; }
    // Whether a buffer link, read from the card memory (where the host may
    // have written anything), leads to a whole buffer within the card's RAM.
    // The card's processor faults on one that does not: it traps.
    bool linkInRam(uint16_t link) const { return size_t(bufferOffset(link)) + kBufferBytes <= ram_.size(); }
    void put8(uint32_t o, uint8_t v) { ram_[o] = v; }
    void put16(uint32_t o, uint16_t v);
    void put32(uint32_t o, uint32_t v);
    uint16_t get16(uint32_t o) const;
    uint32_t get32(uint32_t o) const;

    platform::Machine* machine_;
    Config cfg_;
    // The card's own memory (none when the board gives it), mapped zeroed
    // from the system at once: its pages count (and cost) only once they are
    // used, however the heap stands (a heap block of the same size would be
    // cleared byte by byte once the heap has grown past it).
    struct FreeMemory {
        size_t length = 0;
        bool mapped = false;
        void operator()(uint8_t* p) const;
    };
    static std::unique_ptr<uint8_t[], FreeMemory> zeroedMemory(size_t length);
    std::unique_ptr<uint8_t[], FreeMemory> mem_;
    uint8_t* base_;
    std::span<uint8_t> ram_;
    const uint32_t pcm_; // the PCM interface's offset (0: none)
    std::vector<uint8_t> configuration_;
    int starts_ = 0;
    bool failSelftest_ = false;
    int failStarts_ = 0;
    int passStarts_ = 0;
    StartFault startFault_ = StartFault::Selftest;
    bool quietStart_ = false; // no interrupt until the next start
    bool dead_ = false;       // the processor runs nothing until the next start
    void initCommunicationArea();
    std::function<void()> interrupt_;
    Responder responder_;
    CardBackend* backend_ = nullptr;
    Responder management_;
    std::function<void(uint8_t, const Request&)> assigned_;
    std::function<void(uint8_t)> removed_;
    std::function<void()> restarted_;
    void (*boardTick_)(void*) = nullptr;
    void* board_ = nullptr;
    std::vector<Answer> removeAnswers_{{0xFF, 0}};
    RcQueue rcs_;
    Ring<Ind> inds_; // indication pieces not offered yet, oldest first
    // The pieces in the indication buffers the host holds (their runs and
    // buffers at the end of the card).
    size_t offeredRunCount_ = 0, offeredCount_ = 0;
    void takeBackOffered(const uint8_t* mem); // the refused come again, the others are done
    void takeBackRefused(const uint8_t* mem); // some refused
    // Ids whose last piece offered was refused: each pass offers them one
    // piece each, after the others (the host refuses the rest of an Id that
    // is not ready), so that Ids that stay not ready keep no buffer from the
    // others; one buffer is kept for them, which they take in turn, so that
    // the others never starve one that is ready again.
    std::bitset<256> refusedIds_;
    uint8_t refusedTurn_ = 0; // the refused Id that had the kept buffer last
    platform::BoundedLog<Request> requests_;
    uint16_t reqLink_ = 0;   // next request buffer the card reads
    uint8_t reqSeen_ = 0;    // requests taken (compares with byte 6)
    uint8_t readySeen_ = 0;  // ready-interrupt requests taken (byte 16)
    int readyAnswered_ = 0;
    uint16_t nextRef_ = 1;
    uint32_t areaNext_ = 0;
    std::deque<DmaPage> dmaPages_;
    int refuseAssigns_ = 0;
    uint8_t unansweredAssignType_ = 0x00;
    int unansweredAssigns_ = 0;
    int answeredAssigns_ = 0;
    int unansweredRemoves_ = 0;
    int answeredRemoves_ = 0;
    uint32_t lateAnswerMs_ = 0;
    struct LostRequest { // an ASSIGN, or a network entity's REMOVE (code 0xFF)
        uint8_t id, code, ch;
        uint16_t ref;
        std::vector<uint8_t> data;
    };
    std::vector<LostRequest> lostRequests_; // to be answered late
    uint64_t lateTicket_ = 0;
    bool answeringLate_ = false;
    void keepLost(LostRequest r);
    void answerLostRequests();
    void removeNetworkEntity(uint8_t id, uint8_t ch);
    bool holdRequests_ = false;
    bool starve_ = false;
    bool starved_ = false;
    uint8_t withheld_ = 0;
    bool silentPcm_ = false;
    bool xlog_ = false;
    std::vector<uint8_t> xlogVersion_;
    std::vector<XlogRecord> xlogRecords_;
    size_t xlogNext_ = 0;
    bool answerXlog(uint32_t pcm);
    int pcmAnswers_ = 0;
    int reoffered_ = 0;
    uint64_t ticket_ = 0;
    bool masked_ = false;
    int raised_ = 0;
    bool trapped_ = false;
    // The firmware's log of the last 8 requests it took (its texts are
    // written when a trap dumps them).
    struct LogEntry {
        uint32_t ms;
        uint8_t code, id, ch;
    };
    LogEntry log_[8] = {};
    uint32_t logCount_ = 0; // entries written in all (the last 8 are kept)
    // The large tables last: what every tick looks at lies together in the
    // card's first lines (a frame finds a line of the tables out of the cache).
    //
    // The Ids handed out, found by their number at once (every piece of a
    // request or an indication looks its Id up).
    struct IdTable {
        std::bitset<256> used;
        size_t count = 0;
        std::array<Entity, 256> slots;
        Entity* find(uint8_t id) { return used.test(id) ? &slots[id] : nullptr; }
        const Entity* find(uint8_t id) const { return used.test(id) ? &slots[id] : nullptr; }
        Entity& add(uint8_t id);
        void erase(uint8_t id);
        void clear();
    };
    IdTable ids_;
    // The pieces in the indication buffers the host holds, with the
    // buffers' offsets: the runs the pieces came from (their state before
    // the offer, `count` the pieces taken from them), and the buffer of each
    // piece in order.
    std::array<Ind, 256> offeredRuns_;
    std::array<uint32_t, 256> offeredAt_;
};

} // namespace sim
