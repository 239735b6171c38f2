// A channel provider in software for the soft stack's tests: it keeps the
// channel-operations contract as the chip drivers do (status bits with
// one-shot events, pending bytes, the continuation code-word rule,
// indications with bit 15, abort, flush, control) and joins two resources
// back to back, so that what one transmits the other receives.
#pragma once

#include "softstack/bchan.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace softtest {

struct SoftChannel {
    bool assigned = false;
    uint16_t kind = 0;
    uint8_t channel = 0;
    uint8_t id = 0;
    bool on = false;              // switched on (B) or activated (D)
    uint8_t events = 0;           // one-shot status bits, cleared by check
    SoftChannel* peer = nullptr;
    // Framer codes last requested by a DSP framer switch {1, transmit,
    // receive} (kNoFramer until the first).
    static constexpr uint8_t kNoFramer = 0xFF;
    struct Frame {
        std::vector<uint8_t> header;
        MsgBuf* cont = nullptr;   // referenced until the frame is on the line
        uint8_t txFramer = kNoFramer; // the transmit framer when it was handed down
    };
    uint8_t txFramer = kNoFramer;
    uint8_t rxFramer = kNoFramer;
    std::deque<Frame> tx;         // handed down, not yet on the line
    std::deque<std::vector<uint8_t>> rx; // waiting for the receive buffer (word first)
    std::vector<uint8_t> rxBuffer;       // the buffer handed up (word, bytes)
    std::vector<std::vector<uint8_t>> lineOut; // what went onto an unjoined line
    std::vector<std::vector<uint8_t>> controls; // control blocks and DL_CONTROL requests seen
    uint32_t aborts = 0;
    uint32_t flushes = 0;
    uint32_t activations = 0;
    bool idleEvent = true;        // the event bit when the transmitter runs idle (a DSP channel raises it only when switched on)
};

struct SoftProvider {
    static constexpr uint32_t kChannels = 8;
    SoftChannel channels[kChannels];
    uint32_t capacity = 4;        // frames a transmitter holds
    bool lineRunning = true;      // frames move across at the next operation
    bool refuse = false;          // refuse every assign
    uint16_t maxFrame = 3000;     // B-channel assigns above it are refused
    uint32_t posts = 0;
    uint32_t inits = 0;
    uint32_t assignsSeen = 0;
    // The line between joined resources: every frame passes the tap (the
    // sending resource's Id, the frame's bytes); a frame for which `drop`
    // answers true is lost on the way.
    std::function<void(uint8_t fromId, const std::vector<uint8_t>& bytes)> tap;
    std::function<bool(uint8_t fromId, const std::vector<uint8_t>& bytes)> drop;
    // Shapes what crosses by the framers of both ends (the sender, the
    // framer it sent with, the receiving channel); false delivers nothing.
    std::function<bool(uint8_t fromId, uint8_t txFramer, const SoftChannel& to, std::vector<uint8_t>& bytes)> shape;
    uint32_t dropped = 0;
    // When set, the operations run it instead of moving every frame at once
    // (a line with a rate of its own, see dsp_channel.h).
    std::function<void()> lineStep;
    // Answers control blocks (the resource's Id, the block: length byte
    // first; the result preset 255) where the test plays the device.
    std::function<void(uint8_t id, uint8_t* block, uint16_t* result)> control;
};

// The provider's registration functions (context: the SoftProvider).
void softProviderInit(void* context);
bool softProviderAssign(ProviderChannel* pc, uint16_t kind, uint8_t channel, uint16_t parameter,
                        BIndCallback callback, void* ctx1, void* ctx2);
void softProviderRegister(SoftProvider* p, uint8_t line = 0);

// The channel behind an Id (null when the provider does not serve it).
SoftChannel* softChannelOf(SoftProvider* p, uint8_t id);
// Joins two assigned resources back to back.
bool softChannelJoin(SoftProvider* p, uint8_t idA, uint8_t idB);
// Queues an indication of the provider (word bit 15) for the resource.
void softChannelIndicate(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& bytes);
// Queues received line data for the resource.
void softChannelReceive(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& bytes);
// Moves every frame handed down onto the line (also done by the operations
// while the line runs).
void softLineStep(SoftProvider* p);
// Moves the oldest frame of one transmitter onto the line; false when none waits.
bool softLineStepFrame(SoftProvider* p, SoftChannel& c);
// Bytes still waiting in a transmitter.
uint32_t softPending(const SoftChannel& c);

} // namespace softtest
