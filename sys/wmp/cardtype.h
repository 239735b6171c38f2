// The card-type table: one 40-byte row per card type 0 to 118, indexed by the
// registry's "CardTypeNum". Every layer that needs to know what a card is
// (controllers, B channels, family, bus) reads it here; the class installer
// takes its edition of the rows from the same source.
#pragma once

#include <cstddef>
#include <cstdint>

// Card families (column `cardFamily`).
constexpr uint8_t CARD_FAMILY_NONE = 0;
constexpr uint8_t CARD_FAMILY_PASSIVE = 1;
constexpr uint8_t CARD_FAMILY_ACTIVE_FIRST = 2;
constexpr uint8_t CARD_FAMILY_ACTIVE = 3;
constexpr uint8_t CARD_FAMILY_VIRTUAL = 4;

// Bus types (column `busType`).
constexpr uint8_t CARD_BUS_NONE = 0;
constexpr uint8_t CARD_BUS_ISA = 1;
constexpr uint8_t CARD_BUS_PCCARD = 2;
constexpr uint8_t CARD_BUS_PCI = 3;
constexpr uint8_t CARD_BUS_MCA = 4;
constexpr uint8_t CARD_BUS_USB = 5;
constexpr uint8_t CARD_BUS_CHILD_A = 6; // reached through another bus driver
constexpr uint8_t CARD_BUS_CHILD_B = 7;
constexpr uint8_t CARD_BUS_SOFTWARE = 8;
constexpr uint8_t CARD_BUS_PCIE = 9;

// The multiplexed virtual adapter (device-directory type 65).
constexpr uint32_t CARD_TYPE_MTPX = 76;

// Card types below 104 that no product takes: rows added for tests and
// stand-ins use these numbers only. (The passive cards' code knows 32, 33,
// 39, 41, 42, 45 to 48, 50, 51, 57 to 59, 64, 65, 67, 69 and 91 by number:
// they are kept for those cards.) Row 62 is a SCOUT card of a type its
// chip driver does not know (tests).
constexpr uint32_t kCardTypesFree[] = {26, 27, 49, 62, 66, 68, 80, 82, 84, 86};

struct CardProperties {
    const char* modelName;     // 0
    uint16_t hardwareSubId;    // 8: PCI device id, the number behind "DEV_", or the USB product id
    uint16_t hardwareRevision; // 10: high byte 1..3; below 0x200 is the first revision
    uint8_t directoryType;     // 12: OvadDescriptor type of the controllers
    uint8_t cardFamily;        // 13: 1 passive, 2 and 3 active, 4 virtual
    uint16_t features;         // 14: bits 0, 1, 3, 4 widen the bearer mask
    uint8_t hardwareFamily;    // 16: board design 1..35
    uint8_t model17;           // 17: per-model value 0..4
    uint8_t busType;           // 18
    uint8_t model19;           // 19: per-model value 0..8
    uint8_t controllers;       // 20: 1, 2, 4 or 8
    uint8_t bChannels;         // 21: per controller; more than 2 is a primary-rate line
    uint16_t entities;         // 22: per controller; 0 means 32 (basic rate) or 252
    uint8_t model24;           // 24: 0, 8 or 16
    uint8_t model25[3];        // 25
    uint8_t model28;           // 28: 0..3, 255 none
    uint8_t reserved29;        // 29
    uint8_t model30[2];        // 30
    uint32_t boardFlags;       // 32: bit 0x10 is read by the board-family code
    uint32_t reserved36;       // 36
};
static_assert(sizeof(CardProperties) == 40);
static_assert(offsetof(CardProperties, hardwareSubId) == 8);
static_assert(offsetof(CardProperties, hardwareRevision) == 10);
static_assert(offsetof(CardProperties, directoryType) == 12);
static_assert(offsetof(CardProperties, cardFamily) == 13);
static_assert(offsetof(CardProperties, features) == 14);
static_assert(offsetof(CardProperties, hardwareFamily) == 16);
static_assert(offsetof(CardProperties, busType) == 18);
static_assert(offsetof(CardProperties, controllers) == 20);
static_assert(offsetof(CardProperties, bChannels) == 21);
static_assert(offsetof(CardProperties, entities) == 22);
static_assert(offsetof(CardProperties, model24) == 24);
static_assert(offsetof(CardProperties, model28) == 28);
static_assert(offsetof(CardProperties, model30) == 30);
static_assert(offsetof(CardProperties, boardFlags) == 32);
static_assert(offsetof(CardProperties, reserved36) == 36);

constexpr uint32_t kCardTypeCount = 119;

// The whole table (kCardTypeCount rows).
extern const CardProperties CardPropertiesTable[kCardTypeCount];

// The one place a card type from the registry or a controller is checked:
// the row of a card type 0..118, or NULL for any other value and for a type
// without a model.
const CardProperties* cardPropertiesOf(uint32_t cardType);

// Row size, for peers that check they read rows of the same shape.
uint32_t VeGetCardPropertiesSize();

// Entities per controller with the 0 default resolved.
uint32_t cardEntitiesPerController(const CardProperties* row);
