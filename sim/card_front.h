// What the firmware of a simulated active card shows the controller model
// behind it, whichever host interface the card speaks (shared memory or DMA
// rings): the Ids it hands out and takes back, the complete requests of
// those Ids, and a way to answer them with return codes and indications.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace sim {

// A complete request as the card took it.
struct CardRequest {
    uint8_t id = 0;
    uint8_t type = 0; // entity type of the Id (the Id itself for an assign)
    uint8_t code = 0; // the request code of the last piece
    uint8_t ch = 0;
    uint32_t pieces = 0;
    std::vector<uint8_t> data;
};

struct CardAnswer {
    uint8_t rc = 0xFF;
    uint32_t value = 0;
};

// The controller model behind a card, handed each complete request of an
// assigned Id straight (no list of answers per request): it answers later,
// through the card's returnCode and indicate. It may take the request's
// bytes with their buffer (and leave another, cleared, in `r.data`).
class CardBackend {
public:
    virtual void takeRequest(CardRequest& r) = 0;

protected:
    ~CardBackend() = default;
};

class CardFront {
public:
    using Request = CardRequest;
    using Answer = CardAnswer;
    // Answers to a complete request (assign, remove and unanswered removes are
    // the card's own); an empty list leaves the request unanswered.
    using Responder = std::function<std::vector<Answer>(const Request& r)>;

    virtual ~CardFront() = default;
    virtual void setResponder(Responder r) = 0;
    // While set, the backend takes the requests the responder would answer.
    virtual void setBackend(CardBackend* b) = 0;
    // Told of every Id the card hands out (with its ASSIGN request) and of
    // every Id that goes (REMOVE or UREMOVE taken).
    virtual void onAssign(std::function<void(uint8_t id, const Request& assign)> fn) = 0;
    virtual void onRemove(std::function<void(uint8_t id)> fn) = 0;
    // A boot: every Id and every queued answer is forgotten.
    virtual void onRestart(std::function<void()> fn) = 0;
    // Indication to an assigned Id.
    virtual void indicate(uint8_t id, uint8_t ind, const std::vector<uint8_t>& data, uint8_t ch) = 0;
    // The same from bytes the caller keeps (a card that copies them anyway
    // takes them without a vector in between).
    virtual void indicateBytes(uint8_t id, uint8_t ind, std::span<const uint8_t> data, uint8_t ch) {
        indicate(id, ind, std::vector<uint8_t>(data.begin(), data.end()), ch);
    }
    // The same from a buffer the caller gives up: a card that keeps a copy
    // anyway takes the buffer itself and leaves one of its own in `data`
    // (cleared); others copy the bytes.
    virtual void indicateTaking(uint8_t id, uint8_t ind, std::vector<uint8_t>& data, uint8_t ch) {
        indicateBytes(id, ind, data, ch);
    }
    // A return code without a request (e.g. a late answer).
    virtual void returnCode(uint8_t id, uint8_t rc, uint32_t value, uint8_t ch, uint16_t ref) = 0;
    // Room for the `n` bytes of an indication the caller receives next: the
    // bytes land there once and indicateRoom hands the first `n` of them
    // over (a card that keeps a copy anyway lends the copy's own buffer).
    // Good until indicateRoom or the next indicationRoom.
    virtual uint8_t* indicationRoom(size_t n) {
        room_.resize(n);
        return room_.data();
    }
    virtual void indicateRoom(uint8_t id, uint8_t ind, size_t n, uint8_t ch) {
        indicateBytes(id, ind, std::span<const uint8_t>(room_.data(), std::min(n, room_.size())), ch);
    }

private:
    std::vector<uint8_t> room_;
};

} // namespace sim
