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
    // The braces zero the whole record first, so fields that take no argument here, such as
    // entities, model17 and reserved36, are 0 in the built rows. For entities that 0 has a
    // meaning: cardEntitiesPerController then picks the default.
    CardProperties r{};
    // The pointer is stored, not the text, so a name must outlive the table; string literals do. A
    // non-null name is also what marks a row as in use: cardPropertiesOf hides a row whose name is
    // null.
    r.modelName = name;
    // The ISA, PC Card, child-bus and software rows all carry 0 here, so 0 cannot identify a
    // model. The non-zero ids each appear once in the table; keep it so when adding a row.
    r.hardwareSubId = subId;
    // The high byte counts: 0x100 lies below 0x200 and so is a first revision, while 0x200 and
    // 0x300 are later ones.
    r.hardwareRevision = revision;
    // The virtual BRI and PRI rows use the same codes, 2 and 3, as the physical cards, so this
    // field does not tell a virtual card from a real one; cardFamily does.
    r.directoryType = dirType;
    // Two values mean an active card: row 11 alone has CARD_FAMILY_ACTIVE_FIRST (2), the other
    // active rows have CARD_FAMILY_ACTIVE (3). A test for active cards has to accept both.
    r.cardFamily = family;
    // A bit mask, not a number: 0x0003 sets bits 0 and 1, and 0x001B (16 + 8 + 2 + 1) sets bits 0,
    // 1, 3 and 4. Rows 34 to 36 set just bit 0, and row 76 sets none.
    r.features = features;
    // The value does not imply a card family or a line type: 13 stands on the active row 13 (4BRI
    // PCI) and on the passive row 44 (S0 ISA IPAC). Code that branches on it may need cardFamily
    // as well.
    r.hardwareFamily = hwFamily;
    r.busType = bus;
    // The channels of a whole card are controllers times bChannels. Rows 35 and 78 both come to 8
    // channels, the first as 8 controllers with 1 channel each, the second as 1 controller with 8.
    r.controllers = controllers;
    // Counted for one controller, not for the card: row 28 (4PRI PCI) holds 30 here and reaches
    // 120 through its 4 controllers. The field has eight bits, so 255 is the limit; the largest
    // value in the table is 120, in row 76.
    r.bChannels = bChannels;
    // 0 is a real value of this field, so the zero from the initialisation would not read as
    // "none"; 255 has to be set explicitly.
    r.model28 = 255;
    // Rows that leave out the last argument get 0. Bit 0x10 cannot be derived from the bus: the
    // PCIe rows 9, 31 and 36 lack it, and the PCI rows 19, 20 and 28 have it.
    r.boardFlags = flags;
    // Being constexpr with constant arguments, the rows are worked out at compile time, so the
    // table is complete before any code runs and a lookup depends on no start-up order.
    return r;
}

// Filler for numbers without a model; its null modelName makes cardPropertiesOf answer NULL. The
// position in the array is the card type, so a gap must keep its filler: dropping the one at 27
// would move 4PRI PCI from 28 to 27 and shift each later card too.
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
    /*  21 */ row("BRI PCI Port",          0xE015, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 10, CARD_BUS_PCI, 1, 2),
    /*  22 */ row("4BRI PCI QM",           0xE040, 0x100, 2, CARD_FAMILY_ACTIVE,  0x001B, 13, CARD_BUS_PCI, 4, 2),
    /*  23 */ row("PRI PCI PM",            0xE041, 0x100, 3, CARD_FAMILY_ACTIVE,  0x001B, 12, CARD_BUS_PCI, 1, 30),
    /*  24 */ row("PRI/T1 PCI PM",         0xE042, 0x100, 3, CARD_FAMILY_ACTIVE,  0x001B, 12, CARD_BUS_PCI, 1, 24),
    /*  25 */ row("PRI/E1 PCI PM",         0xE043, 0x100, 3, CARD_FAMILY_ACTIVE,  0x001B, 12, CARD_BUS_PCI, 1, 30),
    /*  26 */ row("S0 ISA ISAC/HSCX",       0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_ISA, 1, 2),
    /*  27 */ none,
    /*  28 */ row("4PRI PCI",               0xE025, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 19, CARD_BUS_PCI,   4, 30, 0x10),
    /*  29 */ row("8PRI PCIe",              0xE026, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 20, CARD_BUS_PCIE,  8, 30, 0x10),
    /*  30 */ row("PRI PCIe",               0xE027, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE,  1, 30, 0x10),
    /*  31 */ row("4BRI PCIe",              0xE028, 0x300, 2, CARD_FAMILY_ACTIVE,  0x001B, 21, CARD_BUS_PCIE,  4, 2),
    /*  32 */ row("S0 PC Card ISAC/HSCX",   0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_PCCARD, 1, 2),
    /*  33 */ row("S0 PC Card ISAC/HSCX v2", 0x0000, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_PCCARD, 1, 2),
    /*  34 */ row("Analog 4 PCI",           0xE030, 0x200, 4, CARD_FAMILY_ACTIVE,  0x0001, 25, CARD_BUS_PCI,   4, 1),
    /*  35 */ row("Analog 8 PCI",           0xE031, 0x200, 4, CARD_FAMILY_ACTIVE,  0x0001, 25, CARD_BUS_PCI,   8, 1),
    /*  36 */ row("Analog 2 PCIe",          0xE032, 0x300, 4, CARD_FAMILY_ACTIVE,  0x0001, 26, CARD_BUS_PCIE,  2, 1),
    /*  37 */ row("Virtual BRI",            0x0000, 0x100, 2, CARD_FAMILY_VIRTUAL, 0x001B, 35, CARD_BUS_SOFTWARE, 1, 2),
    /*  38 */ row("Virtual PRI",            0x0000, 0x100, 3, CARD_FAMILY_VIRTUAL, 0x001B, 35, CARD_BUS_SOFTWARE, 1, 30),
    /*  39 */ none,
    /*  40 */ row("S0 USB v3",              0x1002, 0x300, 1, CARD_FAMILY_PASSIVE, 0x001B, 4, CARD_BUS_USB, 1, 2),
    /*  41 */ row("S0 PC Card Voice",        0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_PCCARD, 1, 2),
    /*  42 */ row("S0 PC Card Voice v2",     0x0000, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_PCCARD, 1, 2),
    /*  43 */ row("PRI PCI PM Plus",       0xE044, 0x100, 3, CARD_FAMILY_ACTIVE,  0x001B, 12, CARD_BUS_PCI, 1, 30),
    /*  44 */ row("S0 ISA IPAC",            0x0000, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_ISA, 1, 2),
    /*  45 */ row("S0 PCI SCOUT Phone",      0xE0B1, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 14, CARD_BUS_PCI, 1, 2),
    /*  46 */ row("S0 PCI SCOUT Phone v2",   0xE0B2, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 14, CARD_BUS_PCI, 1, 2),
    /*  47 */ row("S0 PCI SCOUT",            0xE0B3, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 14, CARD_BUS_PCI, 1, 2),
    /*  48 */ row("S0 PCI SCOUT v2",         0xE0B4, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 14, CARD_BUS_PCI, 1, 2),
    /*  49 */ none,
    /*  50 */ row("S0 PCI IPAC",            0xE0A0, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_PCI, 1, 2),
    /*  51 */ none,
    /*  52 */ row("4BRI PCI QM v2",        0xE045, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 13, CARD_BUS_PCI, 4, 2),
    /*  53 */ row("4BRI PCI 2QM",          0xE046, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 4, 2),
    /*  54 */ row("PRI PCI PM2",           0xE047, 0x200, 3, CARD_FAMILY_ACTIVE,  0x001B, 16, CARD_BUS_PCI, 1, 30),
    /*  55 */ row("2BRI PCI 2QM",          0xE048, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 2, 2),
    /*  56 */ row("PRI/T1 PCI PM2",        0xE049, 0x200, 3, CARD_FAMILY_ACTIVE,  0x001B, 16, CARD_BUS_PCI, 1, 24),
    /*  57 */ none,
    /*  58 */ row("S0 PCI IPACX",           0xE0A2, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_PCI, 1, 2),
    /*  59 */ row("S0 ISA IPACX",           0x0000, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_ISA, 1, 2),
    /*  60 */ row("BRI PCI 2QM",           0xE04A, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 1, 2),
    /*  61 */ row("BRI PCI 2QM Voice",     0xE04B, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 1, 2),
    /*  62 */ row("S0 PCI SCOUT Test",       0xE0BF, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 14, CARD_BUS_PCI, 1, 2),
    /*  63 */ row("BRI PCI 2QM Data",      0xE04C, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 1, 2),
    /*  64 */ row("S0 PCI IPACX DSP",       0xE0A4, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 2, CARD_BUS_PCI, 1, 2),
    /*  65 */ row("S0 PCI SCOUT 2 Phones",   0xE0B5, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 14, CARD_BUS_PCI, 1, 2),
    /*  66 */ row("S0 ISA ISAC/HSCX v2",    0x0000, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_ISA, 1, 2),
    /*  67 */ row("S0 PC Card IPACX",       0x0000, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 3, CARD_BUS_PCCARD, 1, 2),
    /*  68 */ none,
    /*  69 */ row("S0 ISA IPACX DSP",       0x0000, 0x200, 1, CARD_FAMILY_PASSIVE, 0x0003, 2, CARD_BUS_ISA, 1, 2),
    /*  70 */ row("PRI PCI PM3",           0xE050, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 30),
    /*  71 */ row("PRI/T1 PCI PM3",        0xE051, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 24),
    /*  72 */ row("PRI PCI PM3 Voice",     0xE052, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 30),
    /*  73 */ row("PRI PCI PM3 Data",      0xE053, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 30),
    /*  74 */ row("PRI/E1 PCI PM3",        0xE054, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 30),
    /*  75 */ row("PRI PCI PM3 Lite",      0xE055, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 30),
    /*  76 */ row("Multiplexed Adapter",    0x0000, 0x100, 65, CARD_FAMILY_VIRTUAL, 0x0000, 35, CARD_BUS_SOFTWARE, 1, 120),
    /*  77 */ row("Analog 4 PCI AM",       0xE060, 0x200, 4, CARD_FAMILY_ACTIVE,  0x001B, 25, CARD_BUS_PCI, 1, 4),
    /*  78 */ row("Analog 8 PCI AM",       0xE061, 0x200, 4, CARD_FAMILY_ACTIVE,  0x001B, 25, CARD_BUS_PCI, 1, 8),
    /*  79 */ row("2PRI PCI MP",           0xE070, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 19, CARD_BUS_PCI, 2, 30),
    /*  80 */ none,
    /*  81 */ row("4PRI PCI MP",           0xE071, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 19, CARD_BUS_PCI, 4, 30),
    /*  82 */ none,
    /*  83 */ row("2PRI/T1 PCI MP",        0xE072, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 19, CARD_BUS_PCI, 2, 24),
    /*  84 */ none,
    /*  85 */ row("4PRI/T1 PCI MP",        0xE073, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 19, CARD_BUS_PCI, 4, 24),
    /*  86 */ row("S0 USB IPAC",            0x2001, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_USB, 1, 2),
    /*  87 */ row("BRI PCI 2QM Lite",      0xE04D, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 1, 2),
    /*  88 */ row("4BRI PCI 2QM Voice",    0xE04E, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 4, 2),
    /*  89 */ row("Analog 2 PCI AM",       0xE062, 0x200, 4, CARD_FAMILY_ACTIVE,  0x001B, 25, CARD_BUS_PCI, 1, 2),
    /*  90 */ row("Analog 4 PCI AM v2",    0xE063, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 25, CARD_BUS_PCI, 1, 4),
    /*  91 */ row("S0 USB HFC",             0x2100, 0x100, 1, CARD_FAMILY_PASSIVE, 0x0003, 13, CARD_BUS_USB, 1, 2),
    /*  92 */ row("Analog 8 PCI AM v2",    0xE064, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 25, CARD_BUS_PCI, 1, 8),
    /*  93 */ row("Analog 2 PCI AM v2",    0xE065, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 25, CARD_BUS_PCI, 1, 2),
    /*  94 */ row("PRI PCIe PM3",          0xE056, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE, 1, 30, 0x10),
    /*  95 */ row("PRI/T1 PCIe PM3",       0xE057, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE, 1, 24, 0x10),
    /*  96 */ row("PRI PCIe PM3 Voice",    0xE058, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE, 1, 30, 0x10),
    /*  97 */ row("PRI PCIe PM3 Data",     0xE059, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE, 1, 30, 0x10),
    /*  98 */ row("PRI/E1 PCIe PM3",       0xE05A, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE, 1, 30, 0x10),
    /*  99 */ row("4BRI PCIe 2QM",         0xE04F, 0x300, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCIE, 4, 2, 0x10),
    /* 100 */ row("2BRI PCIe 2QM",         0xE080, 0x300, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCIE, 2, 2, 0x10),
    /* 101 */ row("BRI PCIe 2QM",          0xE081, 0x300, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCIE, 1, 2, 0x10),
    /* 102 */ row("BRI PCIe 2QM Voice",    0xE082, 0x300, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCIE, 1, 2, 0x10),
    /* 103 */ row("BRI PCI 2QM Basic",     0xE083, 0x200, 2, CARD_FAMILY_ACTIVE,  0x001B, 14, CARD_BUS_PCI, 1, 2),
    /* 104 */ row("Analog 2 PCIe AM",      0xE066, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 26, CARD_BUS_PCIE, 1, 2, 0x10),
    /* 105 */ row("Analog 4 PCIe AM",      0xE067, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 26, CARD_BUS_PCIE, 1, 4, 0x10),
    /* 106 */ row("Analog 8 PCIe AM",      0xE068, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 26, CARD_BUS_PCIE, 1, 8, 0x10),
    /* 107 */ row("Analog 2 PCIe AM v2",   0xE069, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 26, CARD_BUS_PCIE, 1, 2, 0x10),
    /* 108 */ row("Analog 4 PCIe AM v2",   0xE06A, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 26, CARD_BUS_PCIE, 1, 4, 0x10),
    /* 109 */ row("Analog 8 PCIe AM v2",   0xE06B, 0x300, 4, CARD_FAMILY_ACTIVE,  0x001B, 26, CARD_BUS_PCIE, 1, 8, 0x10),
    /* 110 */ row("PRI PCIe MP",           0xE074, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 20, CARD_BUS_PCIE, 1, 30, 0x10),
    /* 111 */ row("2PRI PCIe MP",          0xE075, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 20, CARD_BUS_PCIE, 2, 30, 0x10),
    /* 112 */ row("PRI/T1 PCIe MP",        0xE076, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 20, CARD_BUS_PCIE, 1, 24, 0x10),
    /* 113 */ row("4PRI PCIe MP",          0xE077, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 20, CARD_BUS_PCIE, 4, 30, 0x10),
    /* 114 */ row("8PRI PCIe MP",          0xE078, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 20, CARD_BUS_PCIE, 8, 30, 0x10),
    /* 115 */ row("PRI PCI PM3 v2",        0xE05B, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 30),
    /* 116 */ row("PRI/T1 PCI PM3 v2",     0xE05C, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCI, 1, 24),
    /* 117 */ row("PRI PCIe PM3 v2",       0xE05D, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE, 1, 30, 0x10),
    /* 118 */ row("PRI/T1 PCIe PM3 v2",    0xE05E, 0x300, 3, CARD_FAMILY_ACTIVE,  0x001B, 18, CARD_BUS_PCIE, 1, 24, 0x10),
};
// clang-format on

const CardProperties* cardPropertiesOf(uint32_t cardType) {
    // This test must come before the table is indexed, as the number may come straight from the
    // registry. The type is unsigned, so a negative value converted to it becomes huge and fails
    // here too. 118 passes, 119 does not.
    if (cardType >= kCardTypeCount) return nullptr;
    // The pointer leads into the constant table itself, so callers may keep it, have nothing to
    // free and must not write through it.
    const CardProperties* r = &CardPropertiesTable[cardType];
    // A number in range can still be a gap: 26 gives its row, 27 gives NULL. Callers have to check
    // the result even for a number below kCardTypeCount.
    return r->modelName ? r : nullptr;
}

uint32_t VeGetCardPropertiesSize() {
    // This is 40, held by the static_assert in the header. An equal size alone does not prove an
    // equal layout; the offset asserts there pin the fields, so a moved field stops the build.
    return sizeof(CardProperties);
}

uint32_t cardEntitiesPerController(const CardProperties* row) {
    // A null row is accepted, so the result of cardPropertiesOf can be passed on unchecked. 0
    // means "no row" and nothing else, because a real row yields at least its default.
    if (!row) return 0;
    // A count given in the row wins over the default. row() leaves the field 0, so the present
    // table rows all go on to the line below.
    if (row->entities) return row->entities;
    // The limit is above 2, not at 2: a BRI controller with 2 channels gets 32, a PRI controller
    // with 30 gets 252. The result is for one controller, so 4PRI PCI comes to 4 x 252 = 1008 for
    // the card.
    return row->bChannels > 2 ? 252 : 32;
}

// The frame and the management tree ask for the family of a controller's type.
uint32_t wmpCardFamilyOfType(uint32_t cardType) {
    const CardProperties* r = cardPropertiesOf(cardType);
    // 0 equals CARD_FAMILY_NONE, which no row with a model carries, so it reliably means an
    // unknown type. Type 76 gives 4 (virtual), type 27 gives 0.
    return r ? r->cardFamily : 0;
}

// What the IDI binding reads of a row.
bool wmpCardRow(uint32_t cardType, IdiCardRow* out) {
    const CardProperties* r = cardPropertiesOf(cardType);
    // Unknown types and a null target are refused alike, and the caller's record is left as it
    // was, so it must not be read after false.
    if (!r || !out) return false;
    *out = IdiCardRow{r->controllers, r->bChannels, r->cardFamily, r->features, r->busType, r->hardwareSubId,
                      r->hardwareFamily};
    // The copy above matches values by position, so its order has to follow the members of
    // IdiCardRow; neighbours of the same type could be swapped without a compile error. Type 20
    // gives 2 controllers, 30 channels, family 3, features 0x001B, bus 3, sub-id 0xE024 and
    // hardware family 19.
    return true;
}
