// The firmware side of a simulated active board joined to a controller
// model: every Id the card hands out gets a card-side ENTITY on the
// controller, each request the card reassembles is passed to it, and what
// the controller answers (return codes and indications) goes back into the
// card's shared memory. So the exchange model and its scripted faults serve
// boards the same way they serve bare controllers. A card that boots again
// resets its controller.
#pragma once

#include "sim/idi_controller.h"
#include "sim/shm_card.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace sim {

class CardControllerLink final : private CardBackend {
public:
    CardControllerLink(CardFront& card, IdiController& controller);
    ~CardControllerLink();
    CardControllerLink(const CardControllerLink&) = delete;
    CardControllerLink& operator=(const CardControllerLink&) = delete;

    // Card Ids with an entity on the controller.
    size_t linkedIds() const { return byId_.size(); }

private:
    static constexpr uint16_t kReceiveMax = 4096;
    // An Id's record begins with its controller entity, in a plain head
    // whose first member it is: the controller's callback finds the record
    // from the entity's address. What every request, return code and
    // indication of the Id looks at lies in the record's first two lines,
    // aligned as a pair that is fetched at once (one record per line of a
    // board: a frame finds it out of the cache).
    struct Ent;
    struct Head {
        ENTITY e{};
        Ent* owner = nullptr;
    };
    static_assert(std::is_standard_layout_v<Head>);
    struct alignas(128) Ent {
        Head head;
        CardControllerLink* link = nullptr;
        uint8_t cardId = 0;
        bool assigning = false;
        bool assigned = false;
        bool busy = false;
        bool removePending = false;
        bool gone = false;
        std::deque<CardRequest> queue;
        IdiBuffer rb{};
    };
    static Ent& recordOf(ENTITY* e) { return *reinterpret_cast<Head*>(e)->owner; }
    // The bytes of an indication nobody takes (an Id no longer linked) are
    // copied here: the copy is made and done with in one call.
    uint8_t sink_[kReceiveMax] = {};
    static void callback(ENTITY* e);
    // An indication taken whole from the controller (see IdiController::takeWhole).
    static void wholeIndication(ENTITY* e, std::vector<uint8_t>& data);
    void takeRequest(CardRequest& r) override;
    void assign(uint8_t id, const CardRequest& r);
    void remove(uint8_t id);
    void restart();
    // Hands the controller a request; it takes the bytes with their buffer.
    void send(Ent& x, uint8_t req, uint8_t ch, std::vector<uint8_t>& data);
    void pump(Ent& x);
    void returnCode(Ent& x, uint8_t rc);
    void indication(Ent& x, ENTITY* e);

    CardFront& card_;
    IdiController& controller_;
    // The records by card Id, found at once.
    struct IdSlots {
        std::array<Ent*, 256> at{};
        size_t count = 0;
        Ent* find(uint8_t id) const { return at[id]; }
        void set(uint8_t id, Ent* x) {
            count += size_t(x != nullptr) - size_t(at[id] != nullptr);
            at[id] = x;
        }
        void clear() {
            at.fill(nullptr);
            count = 0;
        }
        size_t size() const { return count; }
    };
    IdSlots byId_;
    std::vector<std::unique_ptr<Ent>> all_;
};

} // namespace sim
