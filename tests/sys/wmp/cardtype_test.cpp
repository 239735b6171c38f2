// The card-type table: row shape, the one range check, and the columns every
// row must keep consistent.
#include "sys/wmp/cardtype.h"
#include "sys/wmp/slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(CardProperties, RowsOfFortyBytes) {
    EXPECT_EQ(VeGetCardPropertiesSize(), 40u);
    EXPECT_EQ(sizeof CardPropertiesTable, 40u * 119u);
}

TEST(CardProperties, CardTypeIsCheckedOnce) {
    for (uint32_t t : {119u, 120u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u})
        EXPECT_EQ(cardPropertiesOf(t), nullptr) << t;
    EXPECT_EQ(cardPropertiesOf(0), nullptr); // no model: the registry's 0 means a virtual adapter
    EXPECT_EQ(wmpCardFamilyOfType(5000), 0u);
    ASSERT_NE(cardPropertiesOf(CARD_TYPE_MTPX), nullptr);
    EXPECT_EQ(cardPropertiesOf(CARD_TYPE_MTPX)->directoryType, 65);
    EXPECT_EQ(cardPropertiesOf(CARD_TYPE_MTPX)->cardFamily, CARD_FAMILY_VIRTUAL);
    EXPECT_EQ(cardPropertiesOf(CARD_TYPE_MTPX)->bChannels, 120);
}

TEST(CardProperties, EveryModelRowIsConsistent) {
    std::set<std::string> names;
    int models = 0;
    for (uint32_t t = 0; t < kCardTypeCount; ++t) {
        const CardProperties& r = CardPropertiesTable[t];
        if (!r.modelName) {
            // A row without a model is empty throughout.
            CardProperties zero{};
            EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0) << t;
            continue;
        }
        ++models;
        EXPECT_TRUE(names.insert(r.modelName).second) << "model named twice: " << r.modelName;
        EXPECT_GE(r.cardFamily, 1) << t;
        EXPECT_LE(r.cardFamily, 4) << t;
        EXPECT_TRUE(r.controllers == 1 || r.controllers == 2 || r.controllers == 4 || r.controllers == 8)
            << t;
        EXPECT_TRUE((r.bChannels >= 1 && r.bChannels <= 31) || r.bChannels == 120) << t;
        EXPECT_LE(r.busType, 9) << t;
        EXPECT_GE(r.hardwareFamily, 1) << t;
        EXPECT_LE(r.hardwareFamily, 35) << t;
        int revision = r.hardwareRevision >> 8;
        EXPECT_TRUE(revision >= 1 && revision <= 3) << t;
        EXPECT_TRUE((r.directoryType >= 1 && r.directoryType <= 4) || r.directoryType == 65) << t;
        EXPECT_EQ(r.reserved29, 0) << t;
        EXPECT_EQ(r.reserved36, 0u) << t;
        EXPECT_EQ(cardPropertiesOf(t), &r);
        EXPECT_EQ(wmpCardFamilyOfType(t), r.cardFamily);
        // Passive cards are run by the host: one controller of basic rate.
        if (r.cardFamily == CARD_FAMILY_PASSIVE) {
            EXPECT_EQ(r.controllers, 1) << t;
            EXPECT_EQ(r.bChannels, 2) << t;
        }
        // Every card on a bus with identification says how it is recognised.
        if (r.busType == CARD_BUS_PCI || r.busType == CARD_BUS_PCIE || r.busType == CARD_BUS_USB) {
            EXPECT_NE(r.hardwareSubId, 0) << t;
        }
    }
    EXPECT_GT(models, 0);
}

TEST(CardProperties, EntitiesDefaultByRate) {
    CardProperties bri{};
    bri.bChannels = 2;
    CardProperties pri{};
    pri.bChannels = 30;
    EXPECT_EQ(cardEntitiesPerController(&bri), 32u);
    EXPECT_EQ(cardEntitiesPerController(&pri), 252u);
    pri.entities = 100;
    EXPECT_EQ(cardEntitiesPerController(&pri), 100u);
    EXPECT_EQ(cardEntitiesPerController(nullptr), 0u);
}

} // namespace
