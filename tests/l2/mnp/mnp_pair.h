// Two MNP links joined directly: every frame one sends reaches the other on
// the next step unless the test's filter drops it. Used by the link tests
// and the link fuzzer.
#pragma once

#include "l2/mnp_link.h"

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace mnptest {

struct MnpSide {
    MnpLink link;
    Mnp5Coder coder;
    std::deque<std::vector<uint8_t>> out;   // frames sent, not yet on the line
    std::vector<uint8_t> got;               // data delivered up
    std::vector<uint16_t> pieces;           // sizes of the deliveries
    std::vector<uint8_t> breaks;
    int released = -1;
    int established = 0;
    bool transparent = false;
    uint8_t framer = 0;
    uint32_t free_chunks = 2000; // the message pool as the link sees it; data up is lost at 0
};

inline MnpLinkUser mnpUserOf(MnpSide* s) {
    MnpLinkUser u;
    u.context = s;
    u.send = [](void* c, const uint8_t* b, uint16_t n) { static_cast<MnpSide*>(c)->out.emplace_back(b, b + n); };
    u.frames_waiting = [](void* c, uint32_t* octets) {
        auto* s = static_cast<MnpSide*>(c);
        for (auto& f : s->out) *octets += uint32_t(f.size());
        return uint16_t(s->out.size());
    };
    u.data = [](void* c, const uint8_t* b, uint16_t n) {
        auto* s = static_cast<MnpSide*>(c);
        if (!s->free_chunks) return;
        s->got.insert(s->got.end(), b, b + n);
        s->pieces.push_back(n);
    };
    u.established = [](void* c) { ++static_cast<MnpSide*>(c)->established; };
    u.released = [](void* c, uint8_t r) { static_cast<MnpSide*>(c)->released = r; };
    u.transparent = [](void* c) { static_cast<MnpSide*>(c)->transparent = true; };
    u.break_received = [](void* c, uint8_t t) { static_cast<MnpSide*>(c)->breaks.push_back(t); };
    u.framer = [](void* c, uint8_t m) { static_cast<MnpSide*>(c)->framer = m; };
    u.free_chunks = [](void* c) { return static_cast<MnpSide*>(c)->free_chunks; };
    return u;
}

struct MnpPair {
    std::unique_ptr<MnpSide> side[2] = {std::make_unique<MnpSide>(), std::make_unique<MnpSide>()};
    // Return true to lose the frame (from side `from`).
    std::function<bool(int from, const std::vector<uint8_t>& frame)> drop;
    uint64_t frames = 0, dropped = 0;

    void start(MnpLinkConfig a, MnpLinkConfig b, bool compression = true) {
        a.originator = true;
        b.originator = false;
        side[0]->link.init(a, mnpUserOf(side[0].get()), compression ? &side[0]->coder : nullptr);
        side[1]->link.init(b, mnpUserOf(side[1].get()), compression ? &side[1]->coder : nullptr);
        side[0]->link.start();
        side[1]->link.start();
    }
    MnpLink& link(int i) { return side[i]->link; }
    // Frames cross, then time moves by one 20 ms tick.
    void step() {
        for (int i = 0; i < 2; ++i) {
            auto frames = std::move(side[i]->out);
            side[i]->out.clear();
            for (auto& f : frames) {
                ++this->frames;
                if (drop && drop(i, f)) {
                    ++dropped;
                    continue;
                }
                side[1 - i]->link.receive(f.data(), uint16_t(f.size()));
            }
        }
        for (int i = 0; i < 2; ++i) {
            side[i]->link.tick(true);
            side[i]->link.pump();
        }
    }
    void run(int ticks, const std::function<bool()>& done = nullptr) {
        for (int i = 0; i < ticks && !(done && done()); ++i) step();
    }
};

} // namespace mnptest
