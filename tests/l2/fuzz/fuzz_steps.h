// The part the layer-2 fuzz targets share: a stack configuration for a
// fresh start with the protocols of l2/ and no D-channel layer 3, and the
// interpreter of the input's steps after the target's own first byte:
//   0: a frame from the line: length byte, bytes (as a provider indication
//      when the length byte has bit 7)
//   1: a request from above: primitive byte, length byte, bytes
//   2: time passes: the number of 20 ms ticks in the next byte
//   3: layer 1 goes down (odd next byte) or up
#pragma once

#include "l2/l2proto.h"
#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/bchan.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "tests/support/dl_user.h"
#include "tests/support/l2_stack.h"
#include "tests/support/soft_channel.h"

#include "platform/machine.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace l2fuzz {

inline void settle(uint64_t ms) {
    platform::Scheduler::instance().runFor(ms);
}

// The stack's configuration before softStackStart.
inline void configure() {
    softtest::configureL2Stack();
    RandomSeed(1);
}

// Runs the steps of data[1..size) against the instance of `u` on resource
// `id`; `pass` runs the stack once.
inline void runSteps(const uint8_t* data, size_t size, softtest::SoftProvider* p, uint8_t id, softtest::DlUser& u,
                     softtest::SoftChannel* ch, const std::function<void()>& pass) {
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++] & 3;
        if (op == 0 && pos < size) {
            const uint8_t len = data[pos++];
            const size_t n = (len & 0x7F) < size - pos ? (len & 0x7F) : size - pos;
            std::vector<uint8_t> f(data + pos, data + pos + n);
            pos += n;
            if (len & 0x80)
                softtest::softChannelIndicate(p, id, f);
            else
                softtest::softChannelReceive(p, id, f);
            pass();
        } else if (op == 1 && pos + 1 < size) {
            const uint8_t code = data[pos], len = data[pos + 1];
            pos += 2;
            const size_t n = len < size - pos ? len : size - pos;
            u.request(uint16_t(code & 0x4F), std::vector<uint8_t>(data + pos, data + pos + n));
            pos += n;
            pass();
        } else if (op == 2 && pos < size) {
            settle(uint64_t(data[pos++]) * 20);
        } else if (op == 3 && pos < size) {
            const bool down = data[pos++] & 1;
            ch->on = !down;
            if (down) ch->events |= BCH_DEACT;
            pass();
        }
        softtest::softLineStep(p);
        ch->lineOut.clear();
    }
}

} // namespace l2fuzz
