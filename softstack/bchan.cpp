// B-channel resources and the channel operations wrappers.
#include "softstack/bchan.h"

#include "l3/l3.h"
#include "platform/interrupt_line.h"
#include "nl/nl.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "sys/base/dbg.h"

#include <cstring>

BchCounters bch_counters;
uint8_t bch_ulaw = 0;

namespace {

// The first count entries of reg are filled; BRegisterProvider appends and BAssign asks from the
// front.
struct ProviderLine {
    uint8_t count;
    ChannelProvider reg[kBchProvidersPerLine];
};

constexpr uint8_t kLines = 1;
ProviderLine providers[kLines];
ChannelSlot slots[kBchSlots + 1]; // entry 0 stays empty
// Slot number for each Id. Zero means no slot, which is why slot numbers start at 1.
uint8_t idToSlot[256];
uint8_t slotUsed[kBchSlots + 1];
uint8_t roundRobin = 0;           // slot number - 1 of the last delivering slot
uint8_t useTable[4];              // channels 1 to 3

constexpr uint16_t kKindCodecPort = 35;

// Common lookup of the operations on an Id: null for an Id without a slot, so callers return their
// empty result instead of touching a record.
ChannelSlot* slotOf(uint8_t id) {
    uint8_t s = idToSlot[id];
    if (!s || s > kBchSlots) return nullptr;
    return &slots[s];
}

// Packs an operation and its argument into the one pointer that SyncWithInterrupt hands on.
struct OpCall {
    ChannelOp fn;
    ProviderChannel* pc;
};

void runOp(void* arg) {
    auto* c = static_cast<OpCall*>(arg);
    c->fn(c->pc);
}

// Calls one operation of the slot's table synchronised with the interrupt.
void callOp(ProviderChannel* pc, ChannelOp ChannelOps::*op) {
    if (!pc->ops) return;
    OpCall c{pc->ops->*op, pc};
    // A missing operation leaves the record as it was, so callers that read result afterwards must
    // preset it.
    if (!c.fn) return;
    SyncWithInterrupt(nullptr, runOp, &c);
}

// Runs the provider's follow-up after an operation, outside the synchronisation with the
// interrupt.
void callPost(ProviderChannel* pc) {
    if (pc->post) pc->post();
}

BchStatistics& sideOf(const ChannelSlot* s) {
    return s->kind == kBchKindD ? bch_counters.d : bch_counters.b;
}

} // namespace

void SyncWithInterrupt(void*, void (*fn)(void* arg), void* arg) {
    if (!fn) return;
    // The card layer connects the interrupt; without a connection there is
    // no interrupt routine to race and the call runs directly.
    PassiveAdapter* a = passive_hw.adapter;
    auto* interrupt = a ? static_cast<NDIS_MINIPORT_INTERRUPT*>(a->interrupt_object) : nullptr;
    if (!interrupt) {
        fn(arg);
        return;
    }
    struct Call {
        void (*fn)(void* arg);
        void* arg;
    } call{fn, arg};
    // Returns after the callback has run, so call may live on this stack. The lambda adapts the
    // void routine to the uint8_t result NDIS expects.
    NdisMSynchronizeWithInterrupt(
        interrupt,
        [](void* context) -> uint8_t {
            auto* c = static_cast<Call*>(context);
            c->fn(c->arg);
            return 1;
        },
        &call);
}

// A line number other than 0, or a provider beyond the third on the line, is dropped without a
// report.
void BRegisterProvider(uint8_t line, ProviderInitFn init, ProviderAssignFn assign, void* context) {
    if (line >= kLines) return;
    ProviderLine& l = providers[line];
    if (l.count >= kBchProvidersPerLine) return;
    l.reg[l.count++] = ChannelProvider{init, assign, context};
}

void BInitProviders(uint8_t line) {
    if (line >= kLines) return;
    ProviderLine& l = providers[line];
    for (uint8_t i = 0; i < l.count; ++i)
        if (l.reg[i].context && l.reg[i].init) l.reg[i].init(l.reg[i].context);
}

// Forgets the registered providers as well as the slots, so providers must register again before
// the next BAssign. No release operation is called for occupied slots, and bch_ulaw keeps its
// value.
void BInitTables() {
    std::memset(idToSlot, 0, sizeof idToSlot);
    std::memset(slots, 0, sizeof slots);
    std::memset(slotUsed, 0, sizeof slotUsed);
    std::memset(useTable, 0, sizeof useTable);
    std::memset(providers, 0, sizeof providers);
    bch_counters = BchCounters{};
    roundRobin = 0;
}

// Reserves the lowest free slot for the Id, then lets the line's providers try to fill its record.
// If none accepts, the slot and the mapping are given back and the result is false.
bool BAssign(uint8_t id, uint16_t kind, uint8_t channel, uint16_t parameter, BIndCallback callback, void* ctx1,
             void* ctx2) {
    // This kind needs no resource: it succeeds without a slot, and later operations on an Id that
    // has none return their empty results.
    if (kind == kBchKindNone) return true;
    uint8_t s = 0;
    for (uint8_t i = 1; i <= kBchSlots && !s; ++i)
        if (!slotUsed[i]) s = i;
    if (!s) return false;
    idToSlot[id] = s;
    slotUsed[s] = 1;
    ChannelSlot& slot = slots[s];
    slot = ChannelSlot{};
    slot.id = id;
    slot.channel = channel;
    slot.kind = kind;
    uint8_t line = IdIndexMap[id];
    if (line < kLines) {
        ProviderLine& l = providers[line];
        for (uint8_t i = 0; i < l.count; ++i) {
            const ChannelProvider& p = l.reg[i];
            if (!p.context || !p.assign) continue;
            // Providers that are asked in turn share this record, so the callbacks and counters
            // are reset before each attempt.
            ProviderChannel& pc = slot.pc;
            pc.provider_ctx = p.context;
            pc.on_activate = nullptr;
            pc.tx_frames = pc.rx_frames = pc.tx_bytes = pc.rx_bytes = 0;
            pc.tx_errors = pc.rx_errors = 0;
            pc.switch_data = nullptr;
            if (p.assign(&pc, kind, channel, parameter, callback, ctx1, ctx2)) return true;
        }
    }
    dbgMaintEntry("BAssign resource unavailable %02x %04x %d %d", unsigned(id), unsigned(kind), int(channel),
                  int(parameter));
    idToSlot[id] = 0;
    slotUsed[s] = 0;
    slot = ChannelSlot{};
    return false;
}

void BRelease(uint8_t id) {
    ChannelSlot* s = slotOf(id);
    if (!s) return;
    // The provider's release runs while the record is still filled, since it finds its channel
    // through it.
    callOp(&s->pc, &ChannelOps::release);
    // The slot number is read from idToSlot here, so this line must come before the mapping is
    // cleared.
    slotUsed[idToSlot[id]] = 0;
    idToSlot[id] = 0;
    *s = ChannelSlot{};
}

void BSwitchOn(uint8_t id, uint8_t bchannel, void* data) {
    ChannelSlot* s = slotOf(id);
    if (!s) return;
    s->pc.switch_data = data;
    s->pc.bchannel = bchannel;
    s->pc.bchannel32 = bchannel;
    callOp(&s->pc, &ChannelOps::switch_on);
}

void BSwitchOff(uint8_t id) {
    if (ChannelSlot* s = slotOf(id)) callOp(&s->pc, &ChannelOps::switch_off);
}

void BFlush(uint8_t id) {
    if (ChannelSlot* s = slotOf(id)) callOp(&s->pc, &ChannelOps::flush);
}

// Returns the channel in the high byte and the free frames in the low byte: channel 2 with room
// for 3 gives 0x0203. Zero means no room, no slot or no device, and pending is then left
// unwritten.
uint16_t BTxRoom(uint8_t id, uint16_t* pending) {
    ChannelSlot* s = slotOf(id);
    if (!s || !DevicePresent()) return 0;
    s->pc.result = 0;
    callOp(&s->pc, &ChannelOps::tx_room);
    if (!s->pc.result) return 0;
    if (pending) *pending = s->pc.pending;
    return uint16_t(s->channel << 8 | (s->pc.result & 0xFF));
}

uint16_t BTransmit(uint8_t id, uint8_t* header, MsgBuf* cont) {
    ChannelSlot* s = slotOf(id);
    if (!s) return 0;
    ProviderChannel& pc = s->pc;
    pc.frame = header;
    pc.cont = cont;
    // A cont message with code 1 is left out of the statistics. Otherwise the header's count and
    // the message length are added: 4 and 260 add 264 bytes. This happens before the provider
    // answers, so a frame answered with result 0 is counted too.
    if (!(cont && msg_code(cont) == 1)) {
        uint32_t bytes = header ? bch_frame_word(header) : 0;
        if (cont) bytes += msg_length(cont);
        BchStatistics& side = sideOf(s);
        ++pc.tx_frames;
        pc.tx_bytes += bytes;
        ++side.tx_frames;
        side.tx_bytes += bytes;
    }
    pc.result = 0;
    callOp(&pc, &ChannelOps::transmit);
    callPost(&pc);
    if (!pc.result) return 0;
    return uint16_t(s->channel << 8 | (pc.result & 0xFF));
}

void BAbort(uint8_t id, MsgBuf* msg) {
    ChannelSlot* s = slotOf(id);
    if (!s) return;
    s->pc.cont = msg;
    callOp(&s->pc, &ChannelOps::abort);
}

// Polls the slots in a circle, beginning with the one that delivered last: with roundRobin at 3
// the slots are asked in the order 4, 5, 1, 2, 3. The first non-zero result ends the search; id
// and channel are written only then.
uint8_t BReceive(uint8_t** frame, uint8_t* id, uint8_t* channel) {
    for (uint8_t k = 0; k < kBchSlots; ++k) {
        uint8_t n = uint8_t((roundRobin + k) % kBchSlots);
        ChannelSlot& s = slots[n + 1];
        if (!slotUsed[n + 1] || !s.pc.ops || !DevicePresent()) continue;
        ProviderChannel& pc = s.pc;
        pc.result = 0;
        pc.frame = nullptr;
        callOp(&pc, &ChannelOps::receive);
        if (!pc.result) continue;
        roundRobin = n;
        callPost(&pc);
        *id = s.id;
        *channel = s.channel;
        *frame = pc.frame;
        // Indications carry no received data and are kept out of the counters.
        if (pc.frame && !(bch_frame_word(pc.frame) & BCH_FRAME_INDICATION)) {
            uint16_t count = bch_frame_word(pc.frame) & 0x7FFF;
            BchStatistics& side = sideOf(&s);
            ++pc.rx_frames;
            pc.rx_bytes += count;
            ++side.rx_frames;
            side.rx_bytes += count;
        }
        return uint8_t(pc.result);
    }
    *frame = nullptr;
    return 0;
}

// Three steps in order: the request synchronised with the interrupt, then the provider's
// on_activate hook and its post routine, both outside that synchronisation.
void BActivate(uint8_t id) {
    ChannelSlot* s = slotOf(id);
    if (!s) return;
    callOp(&s->pc, &ChannelOps::activation_request);
    if (s->pc.on_activate) s->pc.on_activate(s->pc.provider_ctx);
    callPost(&s->pc);
}

uint8_t BCheck(uint8_t id) {
    ChannelSlot* s = slotOf(id);
    if (!s) return 0;
    // An absent device is reported as a deactivation, without calling the provider.
    if (!DevicePresent()) return BCH_DEACT;
    s->pc.result = 0;
    callOp(&s->pc, &ChannelOps::check);
    callPost(&s->pc);
    return uint8_t(s->pc.result);
}

// Returns 3 without a slot, 7 without a control operation, and 255 for an empty control block or
// when the operation leaves the preset result alone.
uint8_t BControl(uint8_t id, uint8_t* control, const uint8_t* mode) {
    ChannelSlot* s = slotOf(id);
    if (!s) return 3;
    // The B channel is changed even if no control block follows.
    if (mode && mode[0]) {
        s->pc.bchannel = mode[2];
        s->pc.bchannel32 = mode[2];
    }
    if (!control || control[0] == 0) return 255;
    if (!s->pc.ops || !s->pc.ops->control) return 7;
    s->pc.frame = control;
    s->pc.result = 255;
    callOp(&s->pc, &ChannelOps::control);
    return uint8_t(s->pc.result);
}

uint8_t BGetL1State(uint8_t id) {
    ChannelSlot* s = slotOf(id);
    if (!s) return 0;
    s->pc.result = 0;
    callOp(&s->pc, &ChannelOps::status);
    return uint8_t(s->pc.result);
}

bool BGetStatistics(uint8_t id, BchStatistics* out) {
    ChannelSlot* s = slotOf(id);
    if (!s) return false;
    const ProviderChannel& pc = s->pc;
    *out = BchStatistics{pc.tx_frames, pc.rx_frames, pc.tx_bytes, pc.rx_bytes, pc.tx_errors, pc.rx_errors};
    return true;
}

bool BGetData(uint8_t id, void** data) {
    ChannelSlot* s = slotOf(id);
    if (!s) return false;
    *data = s->pc.switch_data;
    return true;
}

bool BGetBChannel(uint8_t id, uint8_t* bchannel) {
    ChannelSlot* s = slotOf(id);
    if (!s) return false;
    *bchannel = s->pc.bchannel;
    return true;
}

bool BGetResource(uint8_t id, uint16_t* kind, uint8_t* channel) {
    ChannelSlot* s = slotOf(id);
    if (!s) return false;
    *kind = s->kind;
    *channel = s->channel;
    return true;
}

// Reverse lookup from the low six bits of a channel number to an Id: 0x81 searches for channel 1.
// Ids 0 and 1 and slots of the codec port kind do not match, and 0 means nothing was found.
uint8_t BFindByBChannel(uint8_t bchannel) {
    uint8_t n = bchannel & 0x3F;
    for (uint8_t i = 1; i <= kBchSlots; ++i) {
        const ChannelSlot& s = slots[i];
        if (!slotUsed[i] || s.id < 2 || s.pc.bchannel != n || s.kind == kKindCodecPort) continue;
        for (int id = 2; id < 256; ++id)
            if (idToSlot[id] == i) return uint8_t(id);
    }
    return 0;
}

ProviderChannel* bch_provider_channel(uint8_t id) {
    ChannelSlot* s = slotOf(id);
    return s ? &s->pc : nullptr;
}

void SetAltPortBits() {
    bch_ulaw = 1;
}

// Takes channel 1 or 2, whichever is wholly clear first; channel 3 is never allocated here. Flags
// 0 stores 0x01, one user; flags with 0x40 store a reservation with a use count of 0.
uint8_t bch_alloc(uint8_t flags) {
    for (uint8_t ch = 1; ch <= 2; ++ch) {
        if (useTable[ch]) continue;
        useTable[ch] = (flags & 0x40) ? 0x40 : uint8_t(flags | 1);
        return ch;
    }
    return 0;
}

// Adds one user and returns the new entry. A channel outside 1 to 3 comes back as its own number,
// with no table entry touched.
uint8_t bch_use(uint8_t channelWithFlags) {
    uint8_t ch = channelWithFlags & 0x3F;
    if (ch < 1 || ch > 3) return ch;
    uint8_t& b = useTable[ch];
    // The mask keeps a full count from carrying into the flag bits: 63 plus 1 becomes 0, not 0x40.
    b = uint8_t((b & 0xC0) | (((b & 0x3F) + 1) & 0x3F));
    if (channelWithFlags & 0x80)
        b |= 0x80;
    else if (channelWithFlags & 0x40)
        b |= 0x40;
    return b;
}

void bch_release(uint8_t channelWithFlags) {
    uint8_t ch = channelWithFlags & 0x3F;
    if (ch < 1 || ch > 3) return;
    uint8_t& b = useTable[ch];
    // Dropping the last user also drops the flags: 0x42 becomes 0x41 and then 0. A reservation
    // without users is cleared by one release.
    if (b & 0x3F) b = uint8_t((b & 0xC0) | ((b & 0x3F) - 1));
    if ((b & 0x3F) == 0) b = 0;
}

uint8_t bch_state(uint8_t channel) {
    return channel >= 1 && channel <= 3 ? useTable[channel] : 0;
}

// Returns a reserved channel that can take more users: its count must be under 8, and the first Id
// from 0 to 4 switched to its time slot may hold at most 8 connections. Id 0, or no Id at all,
// skips the connection test. Zero means none fits.
uint8_t bch_find_reserved() {
    for (uint8_t ch = 1; ch <= 2; ++ch) {
        uint8_t b = useTable[ch];
        if (!(b & 0x40) || (b & 0x3F) >= 8) continue;
        uint8_t t = chan_to_slot(ch, 0);
        int found = -1;
        for (int id = 0; id <= 4 && found < 0; ++id) {
            ChannelSlot* s = slotOf(uint8_t(id));
            if (s && s->pc.bchannel == t) found = id;
        }
        if (found < 0 || found == 0 || nl_conn_count(uint8_t(found)) <= 8) return ch;
    }
    return 0;
}
