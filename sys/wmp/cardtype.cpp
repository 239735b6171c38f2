// The card-type table. The rows are product data: the models this family of
// drivers runs, with what each layer needs to know of them.
#include "sys/wmp/cardtype.h"

#include "ial/idi_binding.h"
#include "sys/wmp/slots.h"

namespace {

// One model: name, bus sub-id, revision, directory type, family, features,
// hardware family, bus type, controllers, B channels per controller, flags.
constexpr CardProperties row(const char* name, uint16_t subId, uint16_t revision, uint8_t dirType, uint8_t family,
                             uint16_t features, uint8_t hwFamily, uint8_t bus, uint8_t controllers,
                             uint8_t bChannels, uint32_t flags = 0) {
    CardProperties r{};
    r.modelName = name;
    r.hardwareSubId = subId;
    r.hardwareRevision = revision;
    r.directoryType = dirType;
    r.cardFamily = family;
    r.features = features;
    r.hardwareFamily = hwFamily;
    r.busType = bus;
    r.controllers = controllers;
    r.bChannels = bChannels;
    r.model28 = 255;
    r.boardFlags = flags;
    return r;
}

constexpr CardProperties none{};

} // namespace

// clang-format off
const CardProperties CardPropertiesTable[kCardTypeCount] = {
    /*   0 */ none,
    /*   1 */ row("S0 ISA",                 0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 1, CARD_BUS_ISA,    1, 2),
    /*   2 */ row("S0 PC Card",             0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 1, CARD_BUS_PCCARD, 1, 2),
    /*   3 */ row("S0 PCI",                 0xE001, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 2, CARD_BUS_PCI,    1, 2),
    /*   4 */ row("S0 PCI v2",              0xE002, 0x200, 1, CARD_FAMILY_PASSIVE, 0x001B, 2, CARD_BUS_PCI,    1, 2),
    /*   5 */ row("S0 USB",                 0x1000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_USB,    1, 2),
    /*   6 */ row("S0 USB v2",              0x1001, 0x200, 1, CARD_FAMILY_PASSIVE, 0x001B, 4, CARD_BUS_USB,    1, 2),
    /*   7 */ row("S0 Modem Bus",           0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 5, CARD_BUS_CHILD_A, 1, 2),
    /*   8 */ row("S0 Docking Bus",         0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 5, CARD_BUS_CHILD_B, 1, 2),
    /*   9 */ row("S0 PCIe",                0xE003, 0x300, 1, CARD_FAMILY_PASSIVE, 0x001B, 6, CARD_BUS_PCIE,   1, 2),
    /*  10 */ row("BRI PCI",                0xE010, 0x100, 2, CARD_FAMILY_ACTIVE,  0x001B, 10, CARD_BUS_PCI,   1, 2),
    /*  11 */ row("BRI ISA",                0x0000, 0x100, 2, CARD_FAMILY_ACTIVE_FIRST, 0x0003, 11, CARD_BUS_ISA, 1, 2),
    /*  12 */ row("BRI PCI v2",             0xE011, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 12, CARD_BUS_PCI,   1, 2),
    /*  13 */ row("4BRI PCI",               0xE012, 0x100, 2, CARD_FAMILY_ACTIVE,  0x001B, 13, CARD_BUS_PCI,   4, 2),
    /*  14 */ row("4BRI PCI v2",            0xE013, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 13, CARD_BUS_PCI,   4, 2),
    /*  15 */ row("2BRI PCI",               0xE014, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 13, CARD_BUS_PCI,   2, 2),
    /*  16 */ row("PRI PCI",                0xE020, 0x100, 3, CARD_FAMILY_ACTIVE,  0x001B, 16, CARD_BUS_PCI,   1, 30),
    /*  17 */ row("PRI PCI v2",             0xE021, 0x200, 3, CARD_FAMILY_ACTIVE,  0x001B, 17, CARD_BUS_PCI,   1, 30),
    /*  18 */ row("PRI/T1 PCI",             0xE022, 0x200, 3, CARD_FAMILY_ACTIVE,  0x001B, 17, CARD_BUS_PCI,   1, 24),
    /*  19 */ row("PRI PCI v3",             0xE023, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI,   1, 30, 0x10),
    /*  20 */ row("2PRI PCI",               0xE024, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 19, CARD_BUS_PCI,   2, 30, 0x10),
    /*  21 */ row("4PRI PCI",               0xE025, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 19, CARD_BUS_PCI,   4, 30, 0x10),
    /*  22 */ row("8PRI PCIe",              0xE026, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 20, CARD_BUS_PCIE,  8, 30, 0x10),
    /*  23 */ row("PRI PCIe",               0xE027, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE,  1, 30, 0x10),
    /*  24 */ row("4BRI PCIe",              0xE028, 0x300, 2, CARD_FAMILY_ACTIVE,  0x001B, 21, CARD_BUS_PCIE,  4, 2),
    /*  25 */ row("Analog 4 PCI",           0xE030, 0x200, 4, CARD_FAMILY_ACTIVE,  0x0001, 25, CARD_BUS_PCI,   4, 1),
    /*  26 */ row("Analog 8 PCI",           0xE031, 0x200, 4, CARD_FAMILY_ACTIVE,  0x0001, 25, CARD_BUS_PCI,   8, 1),
    /*  27 */ row("Analog 2 PCIe",          0xE032, 0x300, 4, CARD_FAMILY_ACTIVE,  0x0001, 26, CARD_BUS_PCIE,  2, 1),
    /*  28 */ none, /*  29 */ none,
    /*  30 */ none, /*  31 */ none, /*  32 */ none, /*  33 */ none, /*  34 */ none,
    /*  35 */ none, /*  36 */ none, /*  37 */ none, /*  38 */ none, /*  39 */ none,
    /*  40 */ none, /*  41 */ none, /*  42 */ none, /*  43 */ none, /*  44 */ none,
    /*  45 */ none, /*  46 */ none, /*  47 */ none, /*  48 */ none, /*  49 */ none,
    /*  50 */ row("S0 PCI IPAC",            0xE050, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_PCI, 1, 2),
    /*  51 */ none,
    /*  52 */ row("S0 ISA IPAC",            0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_ISA, 1, 2),
    /*  53 */ none, /*  54 */ none,
    /*  55 */ none, /*  56 */ none, /*  57 */ none, /*  58 */ none, /*  59 */ none,
    /*  60 */ none, /*  61 */ none, /*  62 */ none, /*  63 */ none, /*  64 */ none,
    /*  65 */ none, /*  66 */ none, /*  67 */ none, /*  68 */ none, /*  69 */ none,
    /*  70 */ none, /*  71 */ none, /*  72 */ none, /*  73 */ none, /*  74 */ none,
    /*  75 */ none,
    /*  76 */ row("Multiplexed Adapter",    0x0000, 0x100, 65, CARD_FAMILY_VIRTUAL, 0x0000, 35, CARD_BUS_SOFTWARE, 1, 120),
    /*  77 */ row("Virtual BRI",            0x0000, 0x100, 2, CARD_FAMILY_VIRTUAL, 0x001B, 35, CARD_BUS_SOFTWARE, 1, 2),
    /*  78 */ row("Virtual PRI",            0x0000, 0x100, 3, CARD_FAMILY_VIRTUAL, 0x001B, 35, CARD_BUS_SOFTWARE, 1, 30),
    /*  79 */ none,
    /*  80 */ none, /*  81 */ none, /*  82 */ none, /*  83 */ none, /*  84 */ none,
    /*  85 */ none, /*  86 */ none, /*  87 */ none, /*  88 */ none, /*  89 */ none,
    /*  90 */ none, /*  91 */ none, /*  92 */ none, /*  93 */ none, /*  94 */ none,
    /*  95 */ none, /*  96 */ none, /*  97 */ none, /*  98 */ none, /*  99 */ none,
    /* 100 */ none, /* 101 */ none, /* 102 */ none, /* 103 */ none, /* 104 */ none,
    /* 105 */ none, /* 106 */ none, /* 107 */ none, /* 108 */ none, /* 109 */ none,
    /* 110 */ none, /* 111 */ none, /* 112 */ none, /* 113 */ none, /* 114 */ none,
    /* 115 */ none, /* 116 */ none, /* 117 */ none,
    /* 118 */ row("S0 USB v3",              0x1002, 0x300, 1, CARD_FAMILY_PASSIVE, 0x001B, 4, CARD_BUS_USB, 1, 2),
};
// clang-format on

const CardProperties* cardPropertiesOf(uint32_t cardType) {
    if (cardType >= kCardTypeCount) return nullptr;
    const CardProperties* r = &CardPropertiesTable[cardType];
    return r->modelName ? r : nullptr;
}

uint32_t VeGetCardPropertiesSize() {
    return sizeof(CardProperties);
}

uint32_t cardEntitiesPerController(const CardProperties* row) {
    if (!row) return 0;
    if (row->entities) return row->entities;
    return row->bChannels > 2 ? 252 : 32;
}

// The frame and the management tree ask for the family of a controller's type.
uint32_t wmpCardFamilyOfType(uint32_t cardType) {
    const CardProperties* r = cardPropertiesOf(cardType);
    return r ? r->cardFamily : 0;
}

// What the IDI binding reads of a row.
bool wmpCardRow(uint32_t cardType, IdiCardRow* out) {
    const CardProperties* r = cardPropertiesOf(cardType);
    if (!r || !out) return false;
    *out = IdiCardRow{r->controllers, r->bChannels, r->cardFamily, r->features, r->busType, r->hardwareSubId,
                      r->hardwareFamily};
    return true;
}
