// The layer core: its tables (services, speeds, dial speed correction,
// disconnect modes), init and de-init, lookups, the configuration entry and
// the records it hands the layer below.
#include "proxy_fixture.h"

#include <cstring>

// ---- tables -------------------------------------------------------------------------------------------

struct ServicesCase {
    // Bits of DisabledServicesMask. Different bits may remove the same services, as 0x1 and 0x8
    // do, and 0x200 removes nothing.
    uint32_t disabled;
    // Expected serviceMask, counted down from 0x7FFFF. Combined bits clear the union of what each
    // clears alone: 0x10 clears 0x91, 0x20 clears 0x2081, 0x40 clears 0x381, 0x80 clears 0x881 and
    // 0x100 clears 0x81, so 0x1F0 clears 0x2B91 and leaves 0x7D46E.
    uint32_t mask;
};

class ServicesTable : public testing::TestWithParam<ServicesCase> {};

TEST_P(ServicesTable, DisabledServicesGiveTheServiceMask) {
    // A zeroed adapter outside the adapter table is enough here. Its serviceMask starts at 0, so
    // even the row with nothing disabled proves that the call writes the mask.
    TapiAdapter a{};
    a.DisabledServicesMask = GetParam().disabled;
    tapiUpdateServices(&a);
    EXPECT_EQ(a.serviceMask, GetParam().mask) << std::hex << GetParam().disabled;
}

// Bit 0x40 lies in 0x1F0 and so also removes 0x1 and 0x80 (0x7FC7E).
INSTANTIATE_TEST_SUITE_P(Proxy, ServicesTable,
                         testing::Values(ServicesCase{0, 0x7FFFF}, ServicesCase{0x1, 0x7EF95},
                                         ServicesCase{0x8, 0x7EF95}, ServicesCase{0x10, 0x7FF6E},
                                         ServicesCase{0x40, 0x7FC7E}, ServicesCase{0x80, 0x7F77E},
                                         ServicesCase{0x20, 0x7DF7E}, ServicesCase{0x100, 0x7FF7E},
                                         ServicesCase{0x1F0, 0x7D46E}, ServicesCase{0x200, 0x7FFFF}));

// Samples the table at both ends and in between. 0x05000038 is the highest code checked as valid,
// and the next one, 0x05000039, has to be refused.
TEST(ProxySpeeds, TheLayersSpeedTable) {
    struct {
        uint32_t code, rate;
    } cases[] = {{0x05000000, 0},     {0x05000001, 3100},  {0x05000004, 50},      {0x05000013, 16600},
                 {0x05000016, 32000}, {0x0500001B, 64000}, {0x0500001E, 1536000}, {0x0500001F, 1920000},
                 {0x05000025, 33600}, {0x05000038, 54666}};
    for (auto& c : cases)
        EXPECT_EQ(GetSpeedRate(c.code), c.rate) << std::hex << c.code;
    TraceCapture t;
    // Code 0x05000000 has rate 0 as well, so the return value alone does not show that a code was
    // illegal; the trace line does.
    EXPECT_EQ(GetSpeedRate(0x05000039), 0u);
    EXPECT_TRUE(t.contains("GetSpeedRate - illegal speed parameter 0x5000039"));
}

struct DiscCase {
    // Cause code handed to tapiDiscMode; several causes may fold into one mode, as hardware and
    // incompatible both give 0x400.
    uint32_t cause;
    uint32_t mode;
};

class DiscModeTable : public testing::TestWithParam<DiscCase> {};

TEST_P(DiscModeTable, CauseGivesDisconnectMode) {
    // DiscMode starts at 0, which no row expects, so a call that left the field alone would fail
    // in each row.
    TapiLink l{};
    TraceCapture t;
    tapiDiscMode(&l, GetParam().cause);
    EXPECT_EQ(l.DiscMode, GetParam().mode);
    // Comparing with a bool checks both directions: the two codes named here must trace, and all
    // other rows must stay silent. Mode 2 does not mark an unknown cause by itself, because more
    // rows share it than trace.
    EXPECT_EQ(t.contains("unknown disc_mode"),
              GetParam().cause == 0x02000003 || GetParam().cause == 0x02090000);
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, DiscModeTable,
    testing::Values(DiscCase{ISDN_CAUSE_NORMAL, 1}, DiscCase{ISDN_CAUSE_UNAVAIL, 1},
                    DiscCase{ISDN_CAUSE_OUT_OF_SERVICE, 1}, DiscCase{ISDN_CAUSE_REJECT, 4},
                    DiscCase{ISDN_CAUSE_IGNORE, 0x20}, DiscCase{ISDN_CAUSE_BUSY, 0x20},
                    DiscCase{ISDN_CAUSE_NO_ANSWER, 0x40}, DiscCase{ISDN_CAUSE_TIMEOUT, 0x40},
                    DiscCase{ISDN_CAUSE_BAD_ADDRESS, 0x80}, DiscCase{ISDN_CAUSE_UNREACHABLE, 0x100},
                    DiscCase{ISDN_CAUSE_HARDWARE, 0x400}, DiscCase{ISDN_CAUSE_INCOMPATIBLE, 0x400},
                    DiscCase{ISDN_CAUSE_CONGESTION, 0x200}, DiscCase{ISDN_CAUSE_OK, 2},
                    DiscCase{ISDN_CAUSE_UNKNOWN, 2}, DiscCase{ISDN_CAUSE_FAILURE, 2},
                    DiscCase{ISDN_CAUSE_SHUTDOWN, 2}, DiscCase{0x02000003, 2},
                    DiscCase{ISDN_CAUSE_CABLE, 2}));

// ---- dial speed correction -----------------------------------------------------------------------------

struct DialCase {
    uint32_t bc;
    // Goes into both speed and speedBack before the dial.
    uint32_t codeIn;
    // Anything but LAYER_OK means that the dial must not go down; codeDown and speedAfter are then
    // unused.
    uint32_t result;
    uint32_t codeDown;   // both speed words as they went down
    // Usually the rate of codeDown, but not for modem calls: code 0x05000013 stands for 16600 in
    // the speed table, yet the line ends at 56000.
    uint32_t speedAfter; // the line's speed after the dial
    const char* trace;   // "" when the dial traces no correction
};

class DialSpeeds : public ProxyTest, public testing::WithParamInterface<DialCase> {};

TEST_P(DialSpeeds, BearerAndSpeedCodeGiveTheDialledSpeed) {
    const DialCase& c = GetParam();
    openWithSaps();
    TapiLink* l = link(0);
    // Clears whatever opening the line left in the attributes, so that the case's bearer and speed
    // alone decide the outcome.
    l->attr = connAttr{};
    l->attr.bearerCaps = c.bc;
    l->attr.speed = l->attr.speedBack = c.codeIn;
    isdnNumberSet(&l->dialNumber, "12345", nullptr);
    EXPECT_EQ(tapiIfDial(l), c.result);
    auto dials = lower().callsOf(Entry::Dial);
    if (c.result != LAYER_OK) {
        // An unsupported bearer has to be refused before the lower layer is called, not after a
        // dial that then has to be undone.
        EXPECT_TRUE(dials.empty());
        EXPECT_TRUE(trace().contains("unsupported media mode"));
        return;
    }
    ASSERT_EQ(dials.size(), 1u);
    // Read from the recorded call rather than from the line, because a modem dial overwrites the
    // line's own speed codes once the call has gone down.
    EXPECT_EQ(dials[0].attr.speed, c.codeDown);
    EXPECT_EQ(dials[0].attr.speedBack, c.codeDown);
    EXPECT_STREQ(dials[0].number.number, "12345");
    EXPECT_EQ(l->LinkSpeed, c.speedAfter);
    if (*c.trace) {
        EXPECT_TRUE(trace().contains(c.trace)) << c.trace;
    } else {
        // "speed to" is common to the correction messages of all bearers. A replacement made
        // silently, such as voice turning 0x0500001B into 0x05000001, must not produce one.
        EXPECT_FALSE(trace().contains("speed to"));
    }
}

// A code the bearer accepts is kept, and another is replaced by that bearer's default. Data keeps
// 0x05000016 (32000) but turns 0x05000010 into 0x0500001B (64000); V.110 keeps 0x05000017 (38400)
// but turns 0x0500001B into 0x05000010 (9600). Voice, both fax types and BTX2 are replaced without
// a trace, while data, modem, V.110, GSM and V.120 report it.
INSTANTIATE_TEST_SUITE_P(
    Proxy, DialSpeeds,
    testing::Values(DialCase{ISDN_BC_DATA, 0x05000010, 0, 0x0500001B, 64000, "correct ISDN speed to 64000"},
                    DialCase{ISDN_BC_DATA, 0x05000016, 0, 0x05000016, 32000, ""},
                    DialCase{ISDN_BC_DATA, 0x05000019, 0, 0x05000019, 56000, ""},
                    // A modem call dials with the corrected code and then reports 56000 with code 1.
                    DialCase{ISDN_BC_MODEM, 0x05000013, 0, 0x05000013, 56000, ""},
                    DialCase{ISDN_BC_MODEM, 0x0500001B, 0, 0x05000011, 56000, "change MODEM speed to 14400"},
                    DialCase{ISDN_BC_VOICE, 0x0500001B, 0, 0x05000001, 3100, ""},
                    DialCase{ISDN_BC_FAX3, 0x0500001B, 0, 0x05000010, 9600, ""},
                    DialCase{ISDN_BC_FAX4, 0x05000010, 0, 0x0500001B, 64000, ""},
                    DialCase{ISDN_BC_V110, 0x05000017, 0, 0x05000017, 38400, ""},
                    DialCase{ISDN_BC_V110, 0x0500001B, 0, 0x05000010, 9600, "correct V.110 speed to 9600"},
                    DialCase{ISDN_BC_GSM, 0x0500000A, 0, 0x05000010, 9600, "correct GSM speed to 9600"},
                    DialCase{ISDN_BC_GSM, 0x0500000D, 0, 0x0500000D, 4800, ""},
                    DialCase{ISDN_BC_V120, 0x0500001B, 0, 0x0500001B, 64000, ""},
                    DialCase{ISDN_BC_V120, 0x05000011, 0, 0x0500001B, 64000, "correct V.120 speed to 64000"},
                    DialCase{ISDN_BC_BTX2, 0x05000010, 0, 0x0500001B, 64000, ""},
                    DialCase{ISDN_BC_TELEX, 0x0500001B, LAYER_BAD_PARAM, 0, 0, ""},
                    DialCase{ISDN_BC_BTX, 0x0500001B, LAYER_BAD_PARAM, 0, 0, ""}));

// After the modem dial the line reports the modem's own speed code.
TEST_F(ProxyTest, ModemDialReportsCodeOneAfterTheDial) {
    openWithSaps();
    TapiLink* l = link(0);
    l->attr.bearerCaps = ISDN_BC_MODEM;
    l->attr.speed = l->attr.speedBack = 0x05000015;
    ASSERT_EQ(tapiIfDial(l), 0u);
    // The speed table gives 3100 for this code, so the 56000 in LinkSpeed is set apart from it and
    // must not be recomputed from attr.speed.
    EXPECT_EQ(l->attr.speed, 0x05000001u);
    EXPECT_EQ(l->attr.speedBack, 0x05000001u);
    EXPECT_EQ(l->LinkSpeed, 56000u);
}

TEST_F(ProxyTest, DialRefusedBelowIsReturnedUnchanged) {
    openWithSaps();
    // 7 is just a recognisable value: it has to come back from the lower layer as it is, without
    // being mapped to one of this layer's codes.
    lower().queueResult(Entry::Dial, 7);
    link(0)->attr.bearerCaps = ISDN_BC_DATA;
    EXPECT_EQ(tapiIfDial(link(0)), 7u);
    // The second dial is stopped by the line's own call state, so its result is LAYER_BAD_STATE
    // and not something from below.
    link(0)->CallState = LINECALLSTATE_CONNECTED;
    EXPECT_EQ(tapiIfDial(link(0)), uint32_t(LAYER_BAD_STATE));
    EXPECT_TRUE(trace().contains("currently not idle !!"));
}

// ---- init, de-init and lookups ---------------------------------------------------------------------------

TEST_F(ProxyTest, InitFillsTheInstance) {
    EXPECT_EQ(adapter_->lineIdBase, MakeLineID(kSlot, 0));
    EXPECT_EQ(tapiAdapters[kSlot], adapter_);
    EXPECT_EQ(tapiAdapterCount, 1u);
    EXPECT_EQ(adapter_->numLines, 2u);
    EXPECT_EQ(adapter_->wanInfo.MaxFrameSize, 1500u);
    EXPECT_EQ(adapter_->wanInfo.FramingBits, 0x80000710u);
    // The text "Telbrix-ISDN1" takes 13 characters and a terminator, hence 14; the other 5 bytes
    // are counted on top of it.
    EXPECT_EQ(adapter_->ProviderInfoSize, 5u + 14u);
    // Four bytes only, as the tag is compared without a terminator.
    EXPECT_EQ(std::memcmp(&adapter_->ProviderInfoTag, "ISDN", 4), 0);
    EXPECT_STREQ(adapter_->ProviderInfo, "Telbrix-ISDN1");
    EXPECT_STREQ(tapiLineName, "Vesk ISDN Channel ");
    EXPECT_NE(adapter_->packetPool, nullptr);
    EXPECT_NE(adapter_->bufferPool, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
        TapiLink* l = link(i);
        EXPECT_EQ(l->tag, TAPI_LINK_TAG);
        EXPECT_EQ(l->lineNo, i);
        EXPECT_EQ(l->instance, kSlot);
        EXPECT_EQ(l->ReserveLine, -1);
        EXPECT_EQ(l->LineStateCaps, 0x40ECEu);
        EXPECT_EQ(l->AddrStateCaps, 0x3Du);
        EXPECT_EQ(l->CallStateCaps, 0xC3D7u);
        EXPECT_EQ(l->CallFeatureCaps, 0xC5u);
        EXPECT_EQ(l->LinkSpeedTx, 64000u);
        EXPECT_EQ(l->inCallParamsSize, 512u);
        EXPECT_EQ(l->CallState, 0u);
        EXPECT_EQ(l->DevState, 0u);
        // Every service row: all media and bearer modes of the table.
        EXPECT_EQ(l->MMCaps, 0x100u | 0x10 | 0x6 | 0x800 | 0x20 | 0x80 | 0x400);
        EXPECT_EQ(l->BMCaps, 0x8u | 0x11);
        uint32_t total = 0;
        // The receive packets share one buffer per line and lie in it back to back: each data
        // pointer is recvBuf plus the sizes of all packets before it. Changing one size in
        // tapiRecvBufSizes moves every later packet and the 7178 byte total.
        for (uint32_t k = 0; k < kTapiRecvPkts; ++k) {
            EXPECT_EQ(l->recvPkts[k].bufSize, tapiRecvBufSizes[k]);
            EXPECT_EQ(l->recvPkts[k].data, l->recvBuf + total);
            total += l->recvPkts[k].bufSize;
        }
        EXPECT_EQ(total, 7178u);
        for (auto& d : l->localSendPkts)
            EXPECT_EQ(d.bufSize, 1536u);
    }
    EXPECT_STREQ(link(0)->LineAddress, "ISDN1-0-3");
    EXPECT_STREQ(link(1)->LineAddress, "ISDN1-1-3");
    // Each line told the layer below the network address, for that line.
    auto cfg = lower().callsOf(Entry::Config);
    // One call for each of the two lines, in line order, which is why the index can serve as the
    // line number below.
    ASSERT_EQ(cfg.size(), 2u);
    for (uint32_t j = 0; j < cfg.size(); ++j) {
        const auto& c = cfg[j];
        EXPECT_EQ(c.configType, uint32_t(CONFIG_NETWORK_ADDRESS));
        EXPECT_EQ(c.line, MakeLineID(kSlot, j));
        // The six address bytes start four bytes into the recorded request.
        EXPECT_EQ(std::memcmp(c.config.data() + 4, adapter_->WanAddress, 6), 0);
    }
}

TEST_F(ProxyTest, LookupsRefuseWhatIsNotALine) {
    EXPECT_EQ(tapiGetLine(lineId(0), "t"), link(0));
    EXPECT_EQ(tapiGetLine(lineId(1), "t"), link(1));
    // With two lines the valid numbers are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(tapiGetLine(lineId(2), "t"), nullptr);
    EXPECT_TRUE(trace().contains("t - Adapter 3 ==> Line 2(2) out of range !!"));
    // The upper half of 0x220000 is 34, the adapter index that tapiGetAdapter also refuses below.
    EXPECT_EQ(tapiGetLine(0x220000, "t"), nullptr);
    EXPECT_EQ(tapiGetLine(MakeLineID(4, 0), "t"), nullptr);
    EXPECT_TRUE(trace().contains("Adapter 4 ==> TAPI layer not initialized !!"));
    // The tag is checked on each lookup, so a line whose tag was overwritten is refused although
    // its number is in range.
    link(1)->tag = 0x12345678;
    EXPECT_EQ(tapiGetLine(lineId(1), "t"), nullptr);
    EXPECT_TRUE(trace().contains("Adapter 3 ==> Line 1 - structure corrupted !!"));
    // Restored at once, so that the next refusal comes from the line ID and not from the damaged
    // tag.
    link(1)->tag = TAPI_LINK_TAG;
    // The lower half, 1, would name an existing line, but the upper half, 1, is not this adapter's
    // slot 3.
    EXPECT_EQ(GetLinkFromLineID(adapter_, 0x10001, "t"), nullptr);
    EXPECT_EQ(tapiGetAdapter(34), nullptr);
    EXPECT_EQ(tapiGetAdapterIndex(adapter_, "t"), int(kSlot));
    // A zeroed adapter that was never entered in the table; handlers must recognise it by its
    // address and refuse it.
    TapiAdapter other{};
    EXPECT_EQ(tapiGetAdapterIndex(&other, "t"), -1);
    // Every handler that takes an adapter context checks it.
    EXPECT_EQ(ProtocolCmOpenAf(&other, nullptr, nullptr, nullptr), NDIS_STATUS_TAPI_INVALPARAM);
    EXPECT_EQ(ProtocolCmCloseAf(nullptr), NDIS_STATUS_TAPI_INVALPARAM);
    EXPECT_EQ(ProtocolCmDeregisterSap(nullptr), NDIS_STATUS_TAPI_INVALPARAM);
    EXPECT_EQ(ProtocolCoDeleteVc(&other), NDIS_STATUS_TAPI_INVALPARAM);
}

TEST_F(ProxyTest, SecondInitWithTheSameMiniportIsRefused) {
    RecordingLayer lower2(kSlot, 1);
    const LayerIf* lif = lower2.layerIf();
    // Configuration and miniport are those of the running instance and only the lower layer is
    // new. The refusal must leave the table entry and the count as they were.
    EXPECT_EQ(tapiInit(config_, mp_, lower2.hwInfo(), &lif), nullptr);
    EXPECT_TRUE(trace().contains("tapiInit - Adapter 3 ==> always initialized !!!"));
    EXPECT_EQ(tapiAdapters[kSlot], adapter_);
    EXPECT_EQ(tapiAdapterCount, 1u);
}

TEST_F(ProxyTest, InitRefusesMissingHardwareAndLowerLayer) {
    const LayerIf* lif = lower().layerIf();
    HwInfo* none = nullptr;
    // This miniport already has an instance, yet the trace names the missing hardware, so that
    // check comes before the one for a second init.
    EXPECT_EQ(tapiInit(config_, mp_, &none, &lif), nullptr);
    EXPECT_TRUE(trace().contains("tapiInit - (Null) HardwareInfo, abort !!"));
    const LayerIf* noLower = nullptr;
    EXPECT_EQ(tapiInit(config_, mp_, lower().hwInfo(), &noLower), nullptr);
    EXPECT_TRUE(trace().contains("tapiInit - (Null) lower layer cmds, abort !!"));
}

// A second instance in another slot of the frame, with its own registry key.
class SecondInstance : public ProxyTest {
  protected:
    // Differs from the fixture's slot 3, so both instances can exist side by side.
    static constexpr uint32_t kSlot2 = 7;
    // Writes the instance name to the registry, creates the miniport and enters it in the frame's
    // table; a later tapiInit relies on all three. The opened configuration handle goes to the
    // caller, who closes it.
    platform::MiniportAdapter* make(const std::string& instance, NDIS_HANDLE* config) {
        std::string key = "\\Registry\\Machine\\System\\Adapters\\0007";
        std::string error;
        EXPECT_TRUE(machine().registry().loadText(
            "[" + key + "\\VendorSpecific]\nDriverInstance = sz:\"" + instance + "\"\n", key, &error));
        auto* mp = machine().createMiniportAdapter(key, nullptr);
        wmpAdapters[kSlot2] = WmpAdapter{};
        // This entry ties the miniport to slot 7, the index under which the tests expect tapiInit
        // to register the instance.
        wmpAdapters[kSlot2].mpHandle = mp;
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, config, mp);
        return mp;
    }
    void TearDown() override {
        // Cleared before the base class tears down, so that no later test finds a miniport in this
        // slot.
        wmpAdapters[kSlot2] = WmpAdapter{};
        ProxyTest::TearDown();
    }
};

// A failing pool leaves nothing behind, and the instance's adapter index is
// the frame's slot however the table is filled.
TEST_F(SecondInstance, PoolFailureUndoesEverythingAndTheIndexIsTheSlot) {
    NDIS_HANDLE config = nullptr;
    auto* mp = make("ISDN2", &config);
    RecordingLayer lower2(kSlot2, 2);
    // Both baselines are taken after the miniport and the lower layer exist, so that only what
    // tapiInit allocates is measured.
    uint32_t blocks = sys_AllocMemBlocks;
    size_t pools = platform::coLivePools();
    for (auto kind : {platform::CoPoolKind::Buffer, platform::CoPoolKind::Packet}) {
        // Makes one pool allocation of this kind fail. Trying both kinds covers an init that stops
        // at either pool, including what it had already allocated by then.
        platform::coFailNextPool(kind);
        const LayerIf* lif = lower2.layerIf();
        EXPECT_EQ(tapiInit(config, mp, lower2.hwInfo(), &lif), nullptr);
        // tapiInit gets the address of this pointer and may change it; after a failure the caller
        // must still hold the lower layer's own interface.
        EXPECT_EQ(lif, lower2.layerIf());
        EXPECT_EQ(tapiAdapters[kSlot2], nullptr);
        EXPECT_EQ(tapiAdapterCount, 1u);
        EXPECT_EQ(sys_AllocMemBlocks, blocks);
        EXPECT_EQ(platform::coLivePools(), pools);
    }
    EXPECT_TRUE(trace().contains("tapiInit - Adapter 7 ==> Out of BufferPool Resources"));
    EXPECT_TRUE(trace().contains("tapiInit - Adapter 7 ==> Out of PacketPool Resources"));
    const LayerIf* lif = lower2.layerIf();
    // The same configuration, miniport and lower layer now succeed, which shows that the failed
    // attempts left nothing that blocks a retry.
    auto* a = static_cast<TapiAdapter*>(tapiInit(config, mp, lower2.hwInfo(), &lif));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->lineIdBase, MakeLineID(kSlot2, 0));
    EXPECT_EQ(tapiGetLine(MakeLineID(kSlot2, 1), "t"), &a->lines[1]);
    EXPECT_EQ(tapiAdapterCount, 2u);
    EXPECT_EQ(tapiIfDeinit(a), 1u);
    // The instance is already released here, so the pointer may only be compared with the table
    // entries and not followed; the result is 0 and a trace.
    EXPECT_EQ(tapiIfDeinit(a), 0u);
    EXPECT_TRUE(trace().contains("tapiIfDeinit - Adapter not found in table"));
    EXPECT_EQ(sys_AllocMemBlocks, blocks);
    NdisCloseConfiguration(config);
}

TEST_F(SecondInstance, ProviderInfoSizeLimit) {
    // The size is 5 bytes plus the terminated text "Telbrix-" and the instance name. 3 characters
    // give 5 + 8 + 3 + 1 = 17 and 33 give 47; 34 would give 48, which is too big, so the size
    // becomes 0 while init still succeeds.
    struct {
        size_t chars;
        uint32_t size;
        const char* address;
    } cases[] = {{33, 47, "AAAAAAAAAAAAAAAAAAA"}, {34, 0, "AAAAAAAAAAAAAAAAAAA"}, {3, 17, "AAA-1-7"}};
    for (auto& c : cases) {
        // Without this the message from the 34 character round would still be found in the 3
        // character round, which expects none.
        trace().lines.clear();
        NDIS_HANDLE config = nullptr;
        auto* mp = make(std::string(c.chars, 'A'), &config);
        RecordingLayer lower2(kSlot2, 2);
        const LayerIf* lif = lower2.layerIf();
        auto* a = static_cast<TapiAdapter*>(tapiInit(config, mp, lower2.hwInfo(), &lif));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ProviderInfoSize, c.size) << c.chars;
        EXPECT_EQ(trace().contains("tapiInit - ProviderInfoSize too big (48 bytes)"), c.chars == 34);
        EXPECT_STREQ(a->lines[1].LineAddress, c.address);
        // Gives slot 7 back, because the next round initialises a new instance there.
        tapiIfDeinit(a);
        NdisCloseConfiguration(config);
    }
}

// Lines go to the controllers in order, each taking its card's B channels.
class FourLinesTwoControllers : public ProxyTest {
  protected:
    // Set in the constructor because googletest runs SetUp after it, and the adapter is built from
    // these values.
    FourLinesTwoControllers() {
        lines_ = 4;
        cardChannels_ = {2, 2};
    }
};

TEST_F(FourLinesTwoControllers, LinesAreGivenToControllersByTheirChannels) {
    EXPECT_EQ(link(0)->cardNo, 0);
    EXPECT_EQ(link(1)->cardNo, 0);
    EXPECT_EQ(link(2)->cardNo, 1);
    EXPECT_EQ(link(3)->cardNo, 1);
}

// ---- listening
// ---------------------------------------------------------------------------------------------

TEST_F(ProxyTest, ListenCapsFromMediaModesCardServicesAndServiceMask) {
    openAf();
    sap(0, LINEMEDIAMODE_DIGITALDATA);
    auto listens = lower().callsOf(Entry::Listen);
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].line, lineId(0));
    EXPECT_EQ(listens[0].listenCaps, 0xB43u); // data, GSM, V.110, V.120, modem, fax 3
    // The callback context is the line itself, so events from below lead straight back to their
    // TapiLink.
    EXPECT_EQ(listens[0].cb.context, link(0));
    // Disabling V.110/GSM (and with it data) narrows it.
    adapter_->DisabledServicesMask = 0x40;
    // Writing DisabledServicesMask alone changes nothing for a listen; serviceMask has to be
    // recomputed first.
    tapiUpdateServices(adapter_);
    ASSERT_EQ(tapiIfListen(link(0), 1), 0u);
    // Disabling 0x40 clears 0x381 from the service mask. Of those bits 0xB43 contains 0x301, and
    // without them 0x842 is left.
    EXPECT_EQ(lower().callsOf(Entry::Listen).back().listenCaps, 0x842u);
}

class VoiceOnlyCard : public ProxyTest {
  protected:
    // Chosen before SetUp, so that the card already reports this single service when the adapter
    // is initialised.
    VoiceOnlyCard() { cardServices_ = 0x8; }
};

TEST_F(VoiceOnlyCard, NoServiceLeftStopsListening) {
    openAf();
    sap(0);
    auto listens = lower().callsOf(Entry::Listen);
    ASSERT_EQ(listens.size(), 1u);
    // Listening is stopped through the same Listen entry, by a call with no handler, no events and
    // no capabilities, so one call is still recorded.
    EXPECT_EQ(listens[0].cb.cbHandler, nullptr);
    EXPECT_EQ(listens[0].cb.eventMask, 0u);
    EXPECT_EQ(listens[0].listenCaps, 0u);
    EXPECT_TRUE(trace().contains("Line 0 ==> No services selected for listen"));
}

// ---- configuration
// ---------------------------------------------------------------------------------------------

TEST_F(ProxyTest, ConfigOwnVariableAndPassingDown) {
    openWithSaps();
    // Init has already sent its network address requests down, so later counts are taken relative
    // to this one.
    size_t cfgBefore = lower().callsOf(Entry::Config).size();
    ConfigValueRequest set{};
    set.type = CONFIG_SET_VALUE;
    set.name = "DisabledServicesMask";
    set.value = 0x10;
    EXPECT_EQ(tapiIfConfig(link(1), reinterpret_cast<ConfigRequest*>(&set)), 0u);
    EXPECT_EQ(adapter_->DisabledServicesMask, 0x10u);
    // The set also recomputes the service mask; 0x10 gives the same 0x7FF6E as in the table test.
    EXPECT_EQ(adapter_->serviceMask, 0x7FF6Eu);
    ConfigValueRequest get{};
    get.type = CONFIG_GET_VALUE;
    get.name = "DisabledServicesMask";
    EXPECT_EQ(tapiIfConfig(link(0), reinterpret_cast<ConfigRequest*>(&get)), 0u);
    EXPECT_EQ(get.value, 0x10u);
    // A prefix is not the variable for SET and GET: it goes down.
    ConfigValueRequest prefix = set;
    prefix.name = "DisabledServices";
    // A result this layer has no reason to produce itself, so getting 3 back proves that the
    // request was passed down.
    lower().queueResult(Entry::Config, 3);
    EXPECT_EQ(tapiIfConfig(link(0), reinterpret_cast<ConfigRequest*>(&prefix)), 3u);
    // Another name goes down for line 0 of the instance and its result comes back.
    ConfigValueRequest other = set;
    other.name = "NoAnswerTimeout";
    lower().queueResult(Entry::Config, 11);
    EXPECT_EQ(tapiIfConfig(link(1), reinterpret_cast<ConfigRequest*>(&other)), 11u);
    auto cfg = lower().callsOf(Entry::Config);
    // Two more calls, for the prefix and the foreign name. SET and GET of the layer's own variable
    // were answered here and did not go down.
    ASSERT_EQ(cfg.size(), cfgBefore + 2);
    EXPECT_EQ(cfg.back().line, lineId(0));
    EXPECT_EQ(cfg.back().configType, uint32_t(CONFIG_SET_VALUE));
    EXPECT_EQ(tapiIfConfig(link(0), nullptr), uint32_t(LAYER_BAD_STATE));
    EXPECT_TRUE(trace().contains("tapiIfConfig ==> uninitialized instance called"));
}

TEST_F(ProxyTest, ReconfigureForLineZeroRestartsListening) {
    openWithSaps();
    ConfigValueRequest r{};
    r.type = CONFIG_RECONFIGURE_VALUE;
    r.name = "DisabledServices"; // a prefix names the variable here
    // For this request value holds the kind of data, and the number itself is in data.number with
    // its length beside it.
    r.value = CONFIG_VALUE_NUMBER;
    r.length = 4;
    r.data.number = 0x40;
    r.line = 1;
    size_t listens = lower().callsOf(Entry::Listen).size();
    EXPECT_EQ(tapiIfConfig(link(0), reinterpret_cast<ConfigRequest*>(&r)), 0u);
    EXPECT_EQ(adapter_->DisabledServicesMask, 0u);
    EXPECT_TRUE(trace().contains("Adapter 3 ==> CONFIG_RECONFIGURE_VALUE: only once"));
    EXPECT_EQ(lower().callsOf(Entry::Listen).size(), listens);
    r.line = 0;
    EXPECT_EQ(tapiIfConfig(link(0), reinterpret_cast<ConfigRequest*>(&r)), 0u);
    EXPECT_EQ(adapter_->DisabledServicesMask, 0x40u);
    // Each idle line with a SAP stopped and started listening again.
    auto all = lower().callsOf(Entry::Listen);
    // Two lines with two calls each: first a stop without a handler, then a start with the new
    // capabilities.
    ASSERT_EQ(all.size(), listens + 4);
    EXPECT_EQ(all[listens].cb.cbHandler, nullptr);
    // The same narrowing as in the listen test: 0xB43 without the bits that 0x40 disables.
    EXPECT_EQ(all[listens + 1].listenCaps, 0x842u);
}

TEST_F(ProxyTest, ConfigurationLibraryRequestsWithoutTheLibrary) {
    ConfigInstanceHandleRequest h{};
    h.type = CONFIG_CFGLIB_INSTANCE_HANDLE;
    // The lower layer accepts the request. This layer's own failure to obtain the variable is only
    // traced and does not change the result.
    lower().queueResult(Entry::Config, 0);
    EXPECT_EQ(tapiIfConfig(link(0), reinterpret_cast<ConfigRequest*>(&h)), 0u);
    EXPECT_TRUE(trace().contains("Adapter 3 ==> CONFIG_CFGLIB_INSTANCE_HANDLE DisabledServicesMask failed"));
    EXPECT_EQ(lower().callsOf(Entry::Config).back().configType, uint32_t(CONFIG_CFGLIB_INSTANCE_HANDLE));
    ConfigInstanceVariableRequest v{};
    v.type = CONFIG_CFGLIB_INSTANCE_VARIABLE;
    // A request without a variable name is answered with CONFIG_NEEDS_RESTART and a trace, not
    // with a parameter error.
    EXPECT_EQ(tapiIfConfig(link(0), reinterpret_cast<ConfigRequest*>(&v)), uint32_t(CONFIG_NEEDS_RESTART));
    EXPECT_TRUE(trace().contains("CONFIG_CFGLIB_INSTANCE_VARIABLE - variable name is missing"));
}
