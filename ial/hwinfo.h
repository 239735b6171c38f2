// The hardware description of one adapter instance: built by the IDI
// abstraction layer when it binds the instance, kept in the frame's adapter
// slot and read by every layer and the management tree.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kHwInfoVersion = 0x10000;

// One entry per controller. Entry 0 comes from the binding and is copied to
// the others; a controller's reported profile fills the option words later.
// The management tree reads the fields by their offsets.
struct HwCardInfo {
    uint16_t Cardtype;       // row of CardProperties; 0xFFFE for a virtual adapter
    uint16_t NumBChannels;   // B channels of the whole card
    uint32_t bearerMask;     // ISDN_BC service bits (without class byte), masked with 0x7FFFF
    uint32_t Protocol;       // index into the switch-type table
    uint32_t Bustype;        // NDIS interface type: 1 ISA, 3 MCA, 5 PCI, 8 PCMCIA, 15 PnP, 0 virtual
    uint32_t global_options; // profile words, zero until a profile arrives
    uint32_t b1_protocols;
    uint32_t b2_protocols;
    uint32_t b3_protocols;
    uint32_t manufacturer_features; // 0x100000: PIAFS
    uint32_t rtp_prim_payload;
    uint32_t rtp_add_payload;
    uint32_t manufacturer_features2; // 0x2000: analog line card
    uint8_t Law;                     // A-law / u-law byte last reported by the network
    uint32_t extended_features;      // 0x80 WIDE_ID, 0x10 NO_CANCEL_RC
    void* started;                   // non-NULL once the controller binding succeeded
};
static_assert(offsetof(HwCardInfo, NumBChannels) == 2);
static_assert(offsetof(HwCardInfo, bearerMask) == 4);
static_assert(offsetof(HwCardInfo, manufacturer_features2) == 44);
static_assert(offsetof(HwCardInfo, Law) == 48);
static_assert(offsetof(HwCardInfo, extended_features) == 52);
static_assert(offsetof(HwCardInfo, started) == 56);
static_assert(sizeof(HwCardInfo) == 64);

// Line state values as the management tree shows them.
enum HwLineState : uint32_t {
    HW_LINE_DOWN = 0,
    HW_LINE_ASSIGNED = 1,
    HW_LINE_IDLE = 2,
    HW_LINE_DIALLING = 4,
    HW_LINE_OFFERING = 8,
    HW_LINE_CONNECTED = 32,
    HW_LINE_DISCONNECTING = 128,
};

// One record per line; the IDI abstraction layer's event handling keeps it.
// The last two counters are the requests sent on the line's signalling and
// network entities, shown beside the others by the management tree.
struct HwLineStats {
    uint32_t state;
    uint32_t speed;      // speed code of the current call
    uint32_t totalConn;  // number of calls
    uint32_t lastCharge; // charge units of the last call
    uint32_t totalCharge;
    uint32_t sendFrames;
    uint32_t recvFrames;
    uint32_t sendBytes;
    uint32_t recvBytes;
    uint32_t sigReqCnt;
    uint32_t netReqCnt;
};
static_assert(sizeof(HwLineStats) == 44);

struct HwInfo {
    uint32_t version; // kHwInfoVersion
    uint16_t ControllerCount;
    uint16_t ChannelCount;  // number of lines (B channels) of the instance
    HwCardInfo* cardInfo;   // ControllerCount entries
    HwLineStats* lineStats; // ChannelCount entries
};
static_assert(offsetof(HwInfo, ControllerCount) == 4);
static_assert(offsetof(HwInfo, ChannelCount) == 6);
static_assert(offsetof(HwInfo, cardInfo) == 8);
static_assert(offsetof(HwInfo, lineStats) == 16);
