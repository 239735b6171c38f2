// A test copy of the WAN miniport image: the product's parts, plus a few
// exported hooks through which a two-machine test moves frames over the
// passive adapter's real layers. A hook opens a channel of the started stack
// (the D channel, or B1/B2 in a channel kind of the chip) with the raw
// pass-through layer-2 protocol on top, queues frames to it as DL_DATA
// requests, and takes what the protocol indicates upward. Everything between
// (the layer-2 pump, the channel resources, the IPAC driver, the card's
// registers) is the product's code.
#include "ial/ial_mgmt.h"
#include "images/telbrix_parts.h"
#include "l3/l3.h"
#include "softstack/bchan.h"
#include "softstack/l2inst.h"
#include "softstack/msg.h"
#include "softstack/passive.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "tests/support/dl_user.h"
#include "tests/support/raw_l2.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint8_t kChannels = 3;      // 0: D, 1: B1, 2: B2
constexpr uint8_t kFirstBId = 0x70;   // resource Ids of the B channels the hooks assign
constexpr uint8_t kRawCode = 3;       // B2 code the raw protocol stands on

struct Tap {
    softtest::DlUser user;
    uint8_t id = 0;  // B: the channel resource; D: 0
    bool open = false;
    uint8_t switchData[64] = {}; // the B channel's switch-on data, kept while it is open
};

Tap taps[kChannels];

// Runs fn under the stack lock, as the adapter's request entry does.
template <typename Fn> auto locked(Fn fn) {
    StackLock();
    auto r = fn();
    StackUnlock();
    return r;
}

} // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
    return wmpDriverEntry(driverObject, registryPath, &telbrixParts);
}

// Opens channel 0 (the D channel, kind ignored) or B channel 1/2 in a channel
// kind of the chip (16 HDLC, 18 transparent ...) with receive buffers of
// maxLength bytes. 1 when the channel is open.
namespace {

int openChannel(uint8_t channel, uint16_t kind, uint16_t maxLength, const uint8_t* switchData) {
    if (channel >= kChannels || taps[channel].open || !passive_hw.adapter) return 0;
    return locked([&] {
        Tap& t = taps[channel];
        t.user = softtest::DlUser{};
        void* data = nullptr;
        if (switchData) {
            std::memcpy(t.switchData, switchData, std::min<size_t>(sizeof t.switchData, size_t(switchData[0]) + 1));
            data = t.switchData;
        }
        if (channel == 0) {
            if (!t.user.attachD(0, 0)) return 0;
            softtest::rawL2Attach(t.user.l2, 6, nullptr, 0, nullptr);
        } else {
            t.id = uint8_t(kFirstBId + channel);
            if (!BAssign(t.id, kind, channel, maxLength, nullptr, nullptr, nullptr)) return 0;
            BSwitchOn(t.id, channel, data);
            L2AttachFn before = l2_attach_table[kRawCode];
            softtest::rawL2Install(kRawCode);
            bool ok = t.user.attachB(t.id, kRawCode);
            l2_attach_table[kRawCode] = before;
            if (!ok) {
                BSwitchOff(t.id);
                BRelease(t.id);
                return 0;
            }
        }
        t.open = true;
        return 1;
    });
}

} // namespace

DRIVER_EXPORT int PassiveOpen(uint8_t channel, uint16_t kind, uint16_t maxLength) {
    return openChannel(channel, kind, maxLength, nullptr);
}

// As PassiveOpen for a B channel, with switch-on data (length byte first,
// up to 63 bytes): the parameter block of a V.110 kind.
DRIVER_EXPORT int PassiveOpenSwitched(uint8_t channel, uint16_t kind, uint16_t maxLength, const uint8_t* data) {
    if (channel == 0 || !data) return 0;
    return openChannel(channel, kind, maxLength, data);
}

// Queues one frame (D) or one block of bytes (B) for the channel.
DRIVER_EXPORT int PassiveSend(uint8_t channel, const uint8_t* bytes, uint16_t length) {
    if (channel >= kChannels || !taps[channel].open) return 0;
    return locked([&] {
        std::vector<uint8_t> v(bytes, bytes + length);
        return taps[channel].user.request(DL_DATA, v) ? 1 : 0;
    });
}

// The next frame (or block) received on the channel: its length, copied up
// to `capacity` bytes; -1 when none waits.
DRIVER_EXPORT int PassiveReceive(uint8_t channel, uint8_t* out, uint16_t capacity) {
    if (channel >= kChannels) return -1;
    return locked([&] {
        auto& got = taps[channel].user.got;
        while (!got.empty() && got.front().code != DL_DATA) got.erase(got.begin());
        if (got.empty()) return -1;
        std::vector<uint8_t> data = std::move(got.front().data);
        got.erase(got.begin());
        std::memcpy(out, data.data(), std::min<size_t>(data.size(), capacity));
        return int(data.size());
    });
}

// Releases the layer-2 instance and the channel resource.
DRIVER_EXPORT void PassiveClose(uint8_t channel) {
    if (channel >= kChannels || !taps[channel].open) return;
    locked([&] {
        Tap& t = taps[channel];
        t.user.release();
        if (t.id) {
            BSwitchOff(t.id);
            BRelease(t.id);
        }
        t = Tap{};
        return 0;
    });
}

// Free message chunks now and when the stack started.
DRIVER_EXPORT void PassiveChunks(uint32_t* freeNow, uint32_t* freeAtStart) {
    *freeNow = msg_free_count();
    *freeAtStart = l2_manager.free_at_init;
}

// A reset of the adapter's lines as a management client asks for it: the
// line layer's reset work item resets the controller through the IDI binding.
DRIVER_EXPORT void PassiveReset(uint32_t adapter) {
    ialMifReset(adapter, "R");
}

// ---- LAPD on the D channel as a data-link user ----------------------------------------------
// The hooks below stand where layer 3 sits above the stack's own D-channel
// link (SAPI 0, the line's TEI setting, LAPD): the link's upward queue and
// callback are taken over while the hook holds it and handed back on close.
// The line's "Role" decides the side the link plays.
namespace {

struct LapdTap {
    softtest::DlUser user;
    MsgList* queue = nullptr;
    L2UpperCallback callback = nullptr;
    void* context = nullptr;
    uint8_t window = 0;
    bool open = false;
};

LapdTap lapd;

} // namespace

// What the hooks tell of the link and the stack.
struct PassiveLapdInfo {
    uint8_t state;        // 0 TEI unassigned ... 3 established, 4 awaiting release
    uint8_t teiOctet;     // the TEI octet in use (TEI * 2 + 1), 0 while none
    uint16_t outstanding; // I frames sent and not acknowledged
    uint32_t freeTimers;  // free soft-timer nodes
};

// Takes over the stack's D-channel link, with a window of `window` I frames
// when not 0 (else the link keeps its own). 1 when it is held.
DRIVER_EXPORT int PassiveLapdOpen(uint8_t window) {
    if (lapd.open || !passive_hw.adapter) return 0;
    return locked([&] {
        L3DataLink* dl = l3_data_link();
        if (!dl || !dl->l2) return 0;
        L2Instance* l2 = dl->l2;
        lapd.user = softtest::DlUser{};
        lapd.queue = l2->upper_queue;
        lapd.callback = l2->upper_callback;
        lapd.context = l2->upper_context;
        lapd.user.l2 = l2;
        lapd.window = l2->window;
        if (window) l2->window = window;
        l2->upper_queue = &lapd.user.queue;
        l2->upper_callback = softtest::DlUser::callback;
        l2->upper_context = &lapd.user;
        lapd.open = true;
        return 1;
    });
}

// Queues a DL request (DL_ESTABLISH, DL_RELEASE, DL_DATA, DL_UNIT_DATA).
DRIVER_EXPORT int PassiveLapdRequest(uint16_t code, const uint8_t* bytes, uint16_t length) {
    if (!lapd.open) return 0;
    return locked([&] { return lapd.user.request(code, std::vector<uint8_t>(bytes, bytes + length)) ? 1 : 0; });
}

// The next indication from the link: its data length (copied up to
// `capacity` bytes), the primitive and its parameter; -1 when none waits.
DRIVER_EXPORT int PassiveLapdIndication(uint8_t* code, uint16_t* parameter, uint8_t* out, uint16_t capacity) {
    if (!lapd.open) return -1;
    return locked([&] {
        auto& got = lapd.user.got;
        if (got.empty()) return -1;
        softtest::DlUser::Indication ind = std::move(got.front());
        got.erase(got.begin());
        *code = ind.code;
        *parameter = ind.parameter;
        if (!ind.data.empty()) std::memcpy(out, ind.data.data(), std::min<size_t>(ind.data.size(), capacity));
        return int(ind.data.size());
    });
}

DRIVER_EXPORT void PassiveLapdInfoGet(PassiveLapdInfo* info) {
    locked([&] {
        *info = PassiveLapdInfo{};
        if (L3DataLink* dl = l3_data_link(); dl && dl->l2) {
            info->state = dl->l2->state;
            info->teiOctet = dl->l2->state ? dl->l2->config_byte : 0;
            info->outstanding = dl->l2->outstanding;
        }
        info->freeTimers = stimer_free_nodes();
        return 0;
    });
}

// Hands the link back to layer 3.
DRIVER_EXPORT void PassiveLapdClose() {
    if (!lapd.open) return;
    locked([&] {
        L2Instance* l2 = lapd.user.l2;
        while (MsgBuf* m = msg_queue_pop(&lapd.user.queue)) msg_free(m);
        l2->upper_queue = lapd.queue;
        l2->upper_callback = lapd.callback;
        l2->upper_context = lapd.context;
        l2->window = lapd.window;
        lapd = LapdTap{};
        return 0;
    });
}

// ---- A layer-2 protocol of the stack on a B channel -----------------------------------------
// As PassiveOpen, with the stack's own protocol of a B2 code (and its B2
// configuration, length byte first, or none) on the channel instead of the
// raw one; the test drives it with DL requests and reads every indication.
DRIVER_EXPORT int PassiveOpenB2(uint8_t channel, uint16_t kind, uint16_t maxLength, uint8_t b2code,
                                const uint8_t* config) {
    if (channel == 0 || channel >= kChannels || taps[channel].open || !passive_hw.adapter) return 0;
    return locked([&] {
        Tap& t = taps[channel];
        t.user = softtest::DlUser{};
        t.id = uint8_t(kFirstBId + channel);
        if (!BAssign(t.id, kind, channel, maxLength, nullptr, nullptr, nullptr)) return 0;
        BSwitchOn(t.id, channel, nullptr);
        if (!t.user.attachB(t.id, b2code, config)) {
            BSwitchOff(t.id);
            BRelease(t.id);
            t = Tap{};
            return 0;
        }
        t.open = true;
        return 1;
    });
}

// Queues a DL request (DL_ESTABLISH, DL_RELEASE, DL_DATA ...) for the channel's protocol.
DRIVER_EXPORT int PassiveRequest(uint8_t channel, uint16_t code, const uint8_t* bytes, uint16_t length) {
    if (channel >= kChannels || !taps[channel].open) return 0;
    return locked([&] {
        return taps[channel].user.request(code, std::vector<uint8_t>(bytes, bytes + length)) ? 1 : 0;
    });
}

// The next indication of the channel's protocol: its data length (copied up
// to `capacity` bytes), the primitive and its parameter; -1 when none waits.
DRIVER_EXPORT int PassiveIndication(uint8_t channel, uint8_t* code, uint16_t* parameter, uint8_t* out,
                                    uint16_t capacity) {
    if (channel >= kChannels || !taps[channel].open) return -1;
    return locked([&] {
        auto& got = taps[channel].user.got;
        if (got.empty()) return -1;
        softtest::DlUser::Indication ind = std::move(got.front());
        got.erase(got.begin());
        *code = ind.code;
        *parameter = ind.parameter;
        if (!ind.data.empty()) std::memcpy(out, ind.data.data(), std::min<size_t>(ind.data.size(), capacity));
        return int(ind.data.size());
    });
}

// The channel protocol's state; idle: no request waits and every I frame sent is acknowledged.
DRIVER_EXPORT void PassiveLinkState(uint8_t channel, uint8_t* state, uint8_t* idle) {
    *state = 0;
    *idle = 0;
    if (channel >= kChannels || !taps[channel].open) return;
    locked([&] {
        if (L2Instance* l2 = taps[channel].user.l2) {
            *state = l2->state;
            *idle = !l2->request_queue.head && l2->va == l2->vs;
        }
        return 0;
    });
}
