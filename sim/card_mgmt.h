// The management tree of a simulated active card: the firmware's variable
// store behind its management entities (type 0xE0). It takes MAN_WRITE,
// MAN_EXECUTE, MAN_EVENT_ON and MAN_READ on variable paths, records each
// request for the tests, refuses on request, answers reads with MAN_INFO_IND
// and sends the card's own trace records (MAN_TRACE_IND, MAN_COMBI_IND) on
// the management entities while its trace variables select them.
#pragma once

#include "sim/shm_card.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

class CardManagement {
public:
    static constexpr uint8_t kRead = 2;
    static constexpr uint8_t kWrite = 3;
    static constexpr uint8_t kExecute = 4;
    static constexpr uint8_t kEventOn = 5;
    static constexpr uint8_t kInfoInd = 2;
    static constexpr uint8_t kTraceInd = 4;
    static constexpr uint8_t kCombiInd = 9;

    // One request a management entity sent (an ASSIGN with its element as
    // value, a REMOVE with none).
    struct Op {
        uint8_t id = 0;
        uint8_t code = 0;
        std::string path;
        std::vector<uint8_t> value;
        bool wellFormed = true; // the element parsed within the request
    };

    explicit CardManagement(SharedMemoryCard* card);
    ~CardManagement();
    CardManagement(const CardManagement&) = delete;
    CardManagement& operator=(const CardManagement&) = delete;

    const std::vector<Op>& ops() const { return ops_; }
    void clear() { ops_.clear(); }
    // Requests of one code (0: any) other than ASSIGN and REMOVE, in order.
    std::vector<Op> requests(uint8_t code = 0) const;
    // The value last written to a path (empty when none).
    const std::vector<uint8_t>& variable(const std::string& path) const;
    void setVariable(const std::string& path, std::vector<uint8_t> v) { vars_[path] = std::move(v); }

    // The next `times` requests of `code` (1 ASSIGN, 0xFF REMOVE) on `path`
    // (empty: any path) get `rc`.
    void refuse(uint8_t code, const std::string& path, uint8_t rc = 0xE2, int times = 1);
    // The next request of `code` (not ASSIGN or REMOVE) on `path` (empty:
    // any path) is carried out but its answer is held back until
    // `releaseHeld` answers it OK: a request still at the card.
    void holdAnswer(uint8_t code, const std::string& path = "");
    void releaseHeld();
    // Told of every request as the card takes it.
    void onRequest(std::function<void(const Op&)> fn) { onRequest_ = std::move(fn); }

    // Ids of the management entities assigned now, in order of assignment.
    std::vector<uint8_t> entities() const;
    // A card trace record on every management entity (MAN_TRACE_IND).
    void trace(const std::vector<uint8_t>& record);
    // Several records in one combined indication (elements of type 4).
    void traceCombined(const std::vector<std::vector<uint8_t>>& records);
    // Raw indication to one management entity.
    void indicate(uint8_t id, uint8_t ind, const std::vector<uint8_t>& data);

    // The element of a management request: path and value.
    static bool parseElement(const std::vector<uint8_t>& data, std::string* path, std::vector<uint8_t>* value);

private:
    std::vector<SharedMemoryCard::Answer> serve(const SharedMemoryCard::Request& r);
    struct Refusal {
        uint8_t code;
        std::string path;
        uint8_t rc;
        int times;
    };
    SharedMemoryCard* card_;
    std::vector<Op> ops_;
    std::map<std::string, std::vector<uint8_t>> vars_;
    std::vector<Refusal> refusals_;
    std::vector<std::pair<uint8_t, std::string>> holds_;
    std::vector<uint8_t> held_; // Ids whose answer is held back
    std::vector<uint8_t> assigned_;
    std::function<void(const Op&)> onRequest_;
};

} // namespace sim
