// B-channel resources: what a layer-2 instance or layer 3 transmits through
// and receives from (a chip's B or D channel, a DSP channel, a codec). Channel
// providers register with the resource manager; an assign offers the request
// to the line's providers in registration order, and the one that accepts
// fills a ProviderChannel with its ChannelOps. Every operation on an Id then
// goes through that table, synchronised with the card's interrupt.
#pragma once

#include "records/le_bytes.h"
#include "softstack/msg.h"

#include <cstddef>
#include <cstdint>

struct ProviderChannel;
using ChannelOp = void (*)(ProviderChannel* pc);

// Thirteen slots; a null slot is skipped. Each answers in pc->result.
struct ChannelOps {
    ChannelOp reserved;           // 0: never called
    ChannelOp release;            // 1
    ChannelOp switch_on;          // 2
    ChannelOp switch_off;         // 3
    ChannelOp tx_room;            // 4: result = frames it takes now, pending = bytes waiting
    ChannelOp transmit;           // 5: frame header + cont; result = frames still free
    ChannelOp abort;              // 6: withdraw cont (null: everything)
    ChannelOp receive;            // 7: result non-zero with frame = the received buffer
    ChannelOp activation_request; // 8
    ChannelOp check;              // 9: result = status bits
    ChannelOp flush;              // 10
    ChannelOp control;            // 11: control block in frame; result preset 255
    ChannelOp status;             // 12: result = layer-1 state
};
static_assert(sizeof(ChannelOps) == 13 * sizeof(void*));

// Status bits of check.
constexpr uint8_t BCH_ACTIVE = 0x01;
constexpr uint8_t BCH_EVENT = 0x02;   // D: activation pending; B: transmitter became idle (one-shot)
constexpr uint8_t BCH_DEACT = 0x04;   // deactivation event (one-shot); also: device absent

// Frame buffers: a u16 word followed by bytes; receive direction: bit 15
// marks an indication of the provider, bits 0-14 the count.
constexpr uint16_t BCH_FRAME_INDICATION = 0x8000;
inline uint16_t bch_frame_word(const uint8_t* frame) {
    return le::rd16(frame);
}
inline void bch_set_frame_word(uint8_t* frame, uint16_t w) {
    le::wr16(frame, w);
}

using BIndCallback = void (*)(void* ctx1, void* ctx2, const uint8_t* data, uint16_t length);

struct ProviderChannel {
    void* provider_ctx;
    void* hw;
    void* chan;
    const ChannelOps* ops;
    void (*post)();
    void (*on_activate)(void* provider_ctx);
    uint8_t bchannel;
    uint32_t bchannel32;
    uint8_t* frame;
    MsgBuf* cont;
    uint16_t result;
    uint16_t pending;
    uint32_t tx_frames, rx_frames, tx_bytes, rx_bytes;
    uint16_t tx_errors, rx_errors;
    void* switch_data;
};

using ProviderInitFn = void (*)(void* context);
using ProviderAssignFn = bool (*)(ProviderChannel* pc, uint16_t kind, uint8_t channel, uint16_t parameter,
                                  BIndCallback callback, void* ctx1, void* ctx2);

struct ChannelProvider {
    ProviderInitFn init;
    ProviderAssignFn assign;
    void* context;
};

constexpr uint8_t kBchSlots = 5;
constexpr uint8_t kBchProvidersPerLine = 3;
constexpr uint16_t kBchKindD = 255;
constexpr uint16_t kBchKindNone = 2;

struct ChannelSlot {
    uint8_t id;
    uint8_t channel;
    uint16_t kind;
    ProviderChannel pc;
};

struct BchStatistics {
    uint32_t tx_frames, rx_frames, tx_bytes, rx_bytes;
    uint16_t tx_errors, rx_errors;
};

// Driver-wide channel counters, D channel (kind 255) and B channels apart.
struct BchCounters {
    BchStatistics d;
    BchStatistics b;
};
extern BchCounters bch_counters;
// The driver-wide companding flag (µ-law when set).
extern uint8_t bch_ulaw;

void BRegisterProvider(uint8_t line, ProviderInitFn init, ProviderAssignFn assign, void* context);
void BInitProviders(uint8_t line);
void BInitTables();
bool BAssign(uint8_t id, uint16_t kind, uint8_t channel, uint16_t parameter, BIndCallback callback, void* ctx1,
             void* ctx2);
void BRelease(uint8_t id);
void BSwitchOn(uint8_t id, uint8_t bchannel, void* data);
void BSwitchOff(uint8_t id);
uint16_t BTxRoom(uint8_t id, uint16_t* pending);
uint16_t BTransmit(uint8_t id, uint8_t* header, MsgBuf* cont);
void BAbort(uint8_t id, MsgBuf* msg);
uint8_t BReceive(uint8_t** frame, uint8_t* id, uint8_t* channel);
void BActivate(uint8_t id);
uint8_t BCheck(uint8_t id);
void BFlush(uint8_t id);
uint8_t BControl(uint8_t id, uint8_t* control, const uint8_t* mode);
uint8_t BGetL1State(uint8_t id);
bool BGetStatistics(uint8_t id, BchStatistics* out);
bool BGetData(uint8_t id, void** data);
bool BGetBChannel(uint8_t id, uint8_t* bchannel);
bool BGetResource(uint8_t id, uint16_t* kind, uint8_t* channel);
uint8_t BFindByBChannel(uint8_t bchannel);
void SetAltPortBits();
// The record of the provider that serves an Id (null without a slot).
ProviderChannel* bch_provider_channel(uint8_t id);

// Channel use table (channels 1 to 3): low 6 bits use count, 0x40 reserved, 0x80 flag.
uint8_t bch_alloc(uint8_t flags);
uint8_t bch_use(uint8_t channelWithFlags);
void bch_release(uint8_t channelWithFlags);
uint8_t bch_state(uint8_t channel);
uint8_t bch_find_reserved();

// Runs fn(arg) synchronised with the card's interrupt (directly while none is connected).
void SyncWithInterrupt(void* unused, void (*fn)(void* arg), void* arg);
