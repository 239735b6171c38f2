// Card side of the DMA exchange of an active board, as the card firmware
// speaks it: on its card tick it sees the host's request counter in the RAM
// window, takes request entries from the host's request ring (inline data or
// a transmit page reached by its physical address) and the host's system
// entries, acknowledges what it took, and writes return codes, indications
// (inline or in a receive buffer the host lent it) and its own system
// messages into the indication ring, then advances the ring's counter and
// rings the doorbell. In front of it, as in front of the shared-memory card,
// a CardControllerLink joins a controller model. Tests script the answers
// and inject faults.
#pragma once

#include "platform/bounded_log.h"
#include "sim/card_front.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class VidiCard : public CardFront {
public:
    struct Config {
        uint32_t tickMs = 1;
        uint32_t retryMs = 10; // while the host is not ready: retry messages this often
        uint32_t pcmFragment = 27; // PCM answer bytes per fragment
        size_t keptRequests = 1024; // requests kept for requests() (the newest)
    };

    // `window`: the card RAM as the host maps it (the request counter at 0x68).
    VidiCard(platform::Machine* machine, uint8_t* window, uint32_t windowLength, const Config& cfg);
    VidiCard(platform::Machine* machine, uint8_t* window, uint32_t windowLength)
        : VidiCard(machine, window, windowLength, Config{}) {}
    ~VidiCard() override;
    VidiCard(const VidiCard&) = delete;
    VidiCard& operator=(const VidiCard&) = delete;

    // The ring element of the configuration block (six little-endian words:
    // request page, indication page, entry length, request page length,
    // indication ring length, indication counter offset). False (and the
    // rings stay unknown) for a geometry the firmware does not speak or pages
    // that no DMA allocation holds.
    bool setRings(std::span<const uint8_t> element);
    // The processor runs: it announces itself (system message 5).
    void startProcessor();
    // A boot: rings, Ids, lent buffers and queued answers are forgotten.
    void restart();
    bool running() const { return started_ && !stopped_; }
    bool stopped() const { return stopped_; }
    void onInterrupt(std::function<void()> fn) { interrupt_ = std::move(fn); }
    int doorbells() const { return doorbells_; }

    // CardFront.
    void setResponder(Responder r) override { responder_ = std::move(r); }
    void setBackend(CardBackend* b) override { backend_ = b; }
    void onAssign(std::function<void(uint8_t, const Request&)> fn) override { assigned_ = std::move(fn); }
    void onRemove(std::function<void(uint8_t)> fn) override { removed_ = std::move(fn); }
    void onRestart(std::function<void()> fn) override { restarted_ = std::move(fn); }
    void indicate(uint8_t id, uint8_t ind, const std::vector<uint8_t>& data, uint8_t ch = 0) override;
    void returnCode(uint8_t id, uint8_t rc, uint32_t value = 0, uint8_t ch = 0, uint16_t ref = 0) override;
    // The answers of REMOVE on a network entity (default: OK value 0, then OK value 8).
    void setRemoveAnswers(std::vector<Answer> a) { removeAnswers_ = std::move(a); }

    // System messages of the card.
    void retry() { message(4, 0, {}); }
    void systemMessage(uint8_t code, uint8_t flags, std::vector<uint8_t> data) { message(code, flags, std::move(data)); }
    void setPcmAnswer(std::vector<uint8_t> answer) { pcmAnswer_ = std::move(answer); }
    // Faults: the processor stops for heat (message 10 with 'T'); an event
    // (message 11: kind 'E', 'e', 'W' ..., 'T' for thermal); any entry
    // written as it stands; taken request entries not acknowledged; the
    // indication counter set (both sides must agree: a test sets the host's too).
    void thermalStop(uint8_t temperature, uint8_t above);
    void event(uint8_t kind, uint8_t what, uint8_t info1, uint8_t info2) {
        message(11, 0, {kind, what, info1, info2});
    }
    void rawEntry(std::span<const uint8_t, 32> entry);
    void holdAcknowledgements(bool hold);
    void presetIndicationCount(uint32_t n);
    void holdRequests(bool hold) { holdRequests_ = hold; }
    // The next indication entry goes out broken: an inline length beyond
    // the entry, a receive-buffer index never lent, or an external length
    // beyond the page.
    enum class Broken { None, InlineLength, BufferIndex, ExternalLength };
    void breakNextIndication(Broken how) { broken_ = how; }

    // What the card saw: the newest Config::keptRequests requests
    // (requests().total() counts them all).
    const platform::BoundedLog<Request>& requests() const { return requests_; }
    // System entries of the host, by code: how many, and their data lengths.
    int systemEntries(uint8_t code) const;
    const std::vector<std::pair<uint8_t, uint8_t>>& systemLog() const { return systemLog_; }
    std::vector<uint8_t> acknowledgedIds() const { return ackedIds_; }
    size_t lentBuffers() const { return lent_.size(); }
    uint32_t consumedReported() const { return consumed_; }
    uint32_t entriesTaken() const { return taken_; }
    bool assigned(uint8_t id) const { return ids_.count(id) != 0; }
    size_t pendingIndications() const;
    const std::vector<std::string>& faults() const { return faults_; }

private:
    struct Lent {
        uint16_t index;
        uint64_t physical;
    };
    struct Ind {
        uint8_t id, ind, ch;
        std::vector<uint8_t> data;
    };
    struct Entity {
        uint8_t type = 0;
        int unacked = 0; // indications the host has not finished with
        std::deque<Ind> queue;
    };
    void schedule();
    void tick();
    void takeRequests();
    void hostSystemEntry(const uint8_t* e);
    void entityRequest(const uint8_t* e);
    void answer(uint8_t id, uint8_t rc, uint32_t value, uint8_t ch);
    void message(uint8_t code, uint8_t flags, std::vector<uint8_t> data);
    void offerIndications();
    bool ringFull() const;
    void writeEntry(const uint8_t* e);
    void fault(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    platform::Machine* machine_;
    uint8_t* window_;
    uint32_t windowLength_;
    Config cfg_;
    uint64_t ticket_ = 0;
    std::function<void()> interrupt_;
    Responder responder_;
    CardBackend* backend_ = nullptr;
    std::function<void(uint8_t, const Request&)> assigned_;
    std::function<void(uint8_t)> removed_;
    std::function<void()> restarted_;
    std::vector<Answer> removeAnswers_{{0xFF, 0}, {0xFF, 8}};

    uint8_t* reqRing_ = nullptr;
    uint8_t* indRing_ = nullptr;
    uint32_t reqOffset_ = 0;
    uint32_t indOffset_ = 0;
    uint32_t taken_ = 0;        // request entries taken (compares with the host's counter)
    uint32_t written_ = 0;      // indication entries written (the ring's counter)
    uint32_t consumed_ = 0;     // consumed entries the host reported
    uint32_t consumedBase_ = 0;
    bool started_ = false;
    bool announce_ = false;
    bool stopped_ = false;
    bool stopping_ = false; // the stop message goes out, then nothing more
    uint32_t pendingAck_ = 0;
    bool notReady_ = false;
    uint64_t nextRetryMs_ = 0;
    bool holdAcks_ = false;
    bool holdRequests_ = false;
    Broken broken_ = Broken::None;
    int doorbells_ = 0;
    bool dirty_ = false;
    std::deque<std::vector<uint8_t>> out_; // entries waiting for ring room (messages and answers)
    std::map<uint8_t, Entity> ids_;
    std::deque<Lent> lent_;
    std::vector<uint8_t> pcmAnswer_;
    platform::BoundedLog<Request> requests_;
    std::vector<std::pair<uint8_t, uint8_t>> systemLog_;
    std::vector<uint8_t> ackedIds_;
    std::vector<std::string> faults_;
};

} // namespace sim
