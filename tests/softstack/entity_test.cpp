// Entity layer: the element walk, the cause maps, the Id table, building
// indications, and requests that must not reach past a table or a buffer.
#include "tests/softstack/idi_user.h"
#include "tests/softstack/softstack_fixture.h"

// ---- element walk ----------------------------------------------------------------------------

struct WalkCase {
    // Also becomes the test's name, so names must still differ once their punctuation is replaced
    // by underscores.
    const char* name;
    std::vector<uint8_t> elements;
    // The low byte is the identifier, the bits from 8 up are the codeset, and 0x800 marks an
    // escape whose low byte is its first content octet. 0xD7A is thus codeset 5 (0x500), escape
    // (0x800) and octet 0x7A.
    uint16_t want;        // key wanted
    int result;           // 0, or 1 for an element past the end
    // For a single octet element the first byte is the octet itself, not a count.
    std::vector<uint8_t> out; // expected output (first byte: content count), empty: not found
};

class ElementWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(ElementWalk, FindsTheElementByCodesetAndKey) {
    const WalkCase& c = GetParam();
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    // Bit 12 is set in every case to show that it has no part in matching: the element must still
    // be found by the rest of the key.
    IeWant w{uint16_t(c.want | 0x1000), out, sizeof out};
    out[0] = 0xEE;
    // The walk leaves untouched what it does not find; the caller's bit 12
    // clears the first byte beforehand (ent_get_req_ies).
    out[0] = 0;
    EXPECT_EQ(ent_walk_ies(c.elements.data(), uint32_t(c.elements.size()), 1, &w), c.result);
    // An empty expectation covers both an element that is absent and one that runs past the end;
    // in either case the cleared first byte must stay 0.
    if (c.out.empty()) {
        EXPECT_EQ(out[0], 0);
    } else {
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.out.size()), c.out);
    }
}

// In the one-shot pair the same octets are walked twice: key 0x628 must get 0x41 and key 0x028
// must get 0x42. In the last case 0x14 announces 20 content octets but the output holds 16 bytes,
// so the count is cut to 15 along with the copy and always tells how many octets follow it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementWalk,
    testing::Values(
        WalkCase{"plain", {0x04, 0x02, 0x88, 0x90, 0x18, 0x01, 0x89}, 0x018, 0, {0x01, 0x89}},
        WalkCase{"locking shift to codeset 5", {0x04, 0x01, 0x80, 0x95, 0x28, 0x02, 0x41, 0x42}, 0x528, 0,
                 {0x02, 0x41, 0x42}},
        WalkCase{"after a locking shift codeset 0 no longer matches", {0x95, 0x28, 0x01, 0x41}, 0x028, 0, {}},
        WalkCase{"one-shot shift applies to the next element only",
                 {0x9E, 0x28, 0x01, 0x41, 0x28, 0x01, 0x42}, 0x628, 0, {0x01, 0x41}},
        WalkCase{"one-shot shift: the element behind is codeset 0 again",
                 {0x9E, 0x28, 0x01, 0x41, 0x28, 0x01, 0x42}, 0x028, 0, {0x01, 0x42}},
        WalkCase{"escape by its first content octet", {0x7F, 0x03, 0x08, 0x80, 0x91}, 0x808, 0,
                 {0x03, 0x08, 0x80, 0x91}},
        WalkCase{"escape after a locking shift", {0x95, 0x7F, 0x02, 0x7A, 0x01}, 0xD7A, 0, {0x02, 0x7A, 0x01}},
        WalkCase{"single octet element", {0x04, 0x01, 0x80, 0xA1}, 0x0A0, 0, {0xA1}},
        WalkCase{"a length past the end", {0x04, 0x05, 0x88, 0x90}, 0x04, 1, {}},
        WalkCase{"a length octet past the end", {0xA1, 0x70}, 0x70, 1, {}},
        WalkCase{"a closing zero ends the walk", {0x18, 0x01, 0x89, 0x00}, 0x018, 0, {0x01, 0x89}},
        WalkCase{"the output size bounds the copy",
                 {0x70, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0x070, 0,
                 {15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}),
    [](const testing::TestParamInfo<WalkCase>& i) {
        // GoogleTest accepts only letters, digits and underscores here. The cast matters because
        // isalnum is undefined for negative char values.
        std::string n = i.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Two wants with one key are filled in the order the elements come. The third 0x6C has no want
// left and must not overwrite either output, so 0x31 and 0x32 remain.
TEST(ElementWalkRepeats, ARepeatedElementFillsTheNextWantOnly) {
    const uint8_t elements[] = {0x6C, 0x01, 0x31, 0x6C, 0x01, 0x32, 0x6C, 0x01, 0x33};
    uint8_t a[4] = {}, b[4] = {};
    IeWant w[2] = {{0x6C, a, 4}, {0x6C, b, 4}};
    EXPECT_EQ(ent_walk_ies(elements, sizeof elements, 2, w), 0);
    EXPECT_EQ(a[1], 0x31);
    EXPECT_EQ(b[1], 0x32);
}

// ---- cause maps -------------------------------------------------------------------------------

TEST(CauseMaps, EveryListedPairAndTheRest) {
    // Each pair is the cause given and the cause expected. The two maps are not inverses: 0x81 and
    // 0x82 both become 0xB5, and 0xB5 goes back to 0x81 only.
    const std::pair<uint8_t, uint8_t> to1tr6[] = {
        {0x81, 0xB5}, {0x82, 0xB5}, {0x83, 0xB5}, {0x86, 0x8A}, {0x87, 0x8A}, {0x88, 0x08}, {0x89, 0x09},
        {0x8A, 0x0A}, {0x90, 0x80}, {0x91, 0xBB}, {0x92, 0xBA}, {0x93, 0xBA}, {0x95, 0xBE}, {0x96, 0xB8},
        {0x9A, 0xBE}, {0x9B, 0xB9}, {0x9C, 0xB5}, {0x9D, 0x91}, {0x9E, 0x01}, {0x9F, 0x01}, {0xA2, 0x8A},
        {0xA6, 0xB5}, {0xA9, 0x01}, {0xAA, 0xD9}, {0xAD, 0xFF}, {0xAE, 0x8A}, {0xAF, 0x8A}, {0xB1, 0x83},
        {0xB2, 0x91}, {0xB9, 0x83}, {0xBA, 0x83}, {0xBF, 0x83}, {0xC1, 0x83}, {0xC2, 0x8A}, {0xC5, 0x90},
        {0xC6, 0x83}, {0xCF, 0x90}, {0xD1, 0x81}, {0xD2, 0x8A}, {0xD3, 0x87}, {0xD4, 0x88}, {0xD5, 0x87},
        {0xD6, 0x87}, {0xD8, 0xB5}, {0xDB, 0xB5}, {0xDF, 0x01}, {0xE0, 0xE6}, {0xEF, 0xF0}, {0xFF, 0x01}};
    const std::pair<uint8_t, uint8_t> toEtsi[] = {
        {0x81, 0xD1}, {0x83, 0xC1}, {0x87, 0xD3}, {0x8A, 0xA2}, {0x90, 0xC5}, {0x91, 0xB2}, {0xA0, 0xB9},
        {0xA1, 0xAF}, {0xA2, 0xAF}, {0xA5, 0xAF}, {0xB5, 0x81}, {0xB8, 0x96}, {0xB9, 0x9B}, {0xBA, 0x92},
        {0xBB, 0x91}, {0xBD, 0xAF}, {0xBE, 0x95}, {0xD9, 0xAA}, {0xDA, 0x95}, {0xF0, 0xEF}, {0xF1, 0x9F},
        {0xF2, 0x9F}, {0xFF, 0xAB}};
    auto check = [](const auto& pairs, uint8_t (*map)(uint8_t)) {
        // All 256 values are tried, so an extra or missing entry in a map shows up. A cause below
        // 0x80 must come back unchanged, and one from 0x80 up that is not listed must give 0. The
        // counter is an int because a uint8_t would wrap before reaching 256.
        for (int c = 0; c < 256; ++c) {
            uint8_t expect = c < 0x80 ? uint8_t(c) : 0;
            for (auto& p : pairs)
                if (p.first == c) expect = p.second;
            EXPECT_EQ(map(uint8_t(c)), expect) << "cause " << c;
        }
    };
    check(to1tr6, cause_etsi_to_1tr6);
    check(toEtsi, cause_1tr6_to_etsi);
    // These two state the default rule in plain numbers, independent of the expectation the loop
    // computes.
    EXPECT_EQ(cause_etsi_to_1tr6(0x10), 0x10);
    EXPECT_EQ(cause_etsi_to_1tr6(0x84), 0);
}

// ---- Ids -----------------------------------------------------------------------------------------

TEST_F(SysTest, CreateIdFromOneUntilTheTwoHundredAndFortyFirst) {
    // The exact Ids and free counts below hold only when starting from an empty table.
    ent_init_ids();
    EXPECT_EQ(CREATEID(0x20), 0x01);
    // f0 is 240 in hex, the count before this Id is taken. The trace of DELETEID further down
    // counts after the Id has been returned.
    EXPECT_TRUE(traced("CREATEID ok: context:20 assigned Id:1 freeIds=f0"));
    for (int i = 1; i < 240; ++i) {
        uint8_t id = CREATEID(0x00);
        // The low five bits are never 0 or 0x1F, which leaves 30 usable values in each of the 8
        // groups of 32, or 240 Ids in all.
        EXPECT_NE(id & 0x1F, 0);
        EXPECT_NE(id & 0x1F, 0x1F);
    }
    // With all 240 taken, the failure value is the context with its low five bits set, 0x40 |
    // 0x1F, which the loop showed is never a real Id.
    EXPECT_EQ(CREATEID(0x40), 0x5F);
    EXPECT_TRUE(traced("CREATEID failed: context:40"));
    EXPECT_EQ(ent_id_owner(0x01), 0x20);
    DELETEID(0x01);
    EXPECT_TRUE(traced("DELETEID ok: deleted Id:1 freeIds=1"));
    // The deleted Id is the only free one, so it has to be the one handed out again.
    EXPECT_EQ(CREATEID(0x20), 0x01);
}

// ---- building indications ---------------------------------------------------------------------------

TEST_F(SysTest, IndicationElementsStayInsideTheBuffer) {
    ent_init();
    l3_ind_building = 1;
    const uint8_t cpn[] = {3, 0x81, 0x31, 0x32};
    // The return value is the whole length with the closing 0: identifier, count, three content
    // octets and the 0 make 6.
    EXPECT_EQ(ent_ind_add_ie(0x70, cpn), 6); // 0x70 3 ... then the closing 0
    // The octet takes the place of the closing 0 and a new one follows, so the length grows by one
    // only.
    EXPECT_EQ(ent_ind_add_octet(0xA1), 7);
    EXPECT_EQ(ent_ind_add_octet(0x21), 7);   // not a single octet: only the closing 0
    const uint8_t empty[] = {0};
    // An element with a count of 0 adds nothing.
    EXPECT_EQ(ent_ind_add_ie(0x6C, empty), 7);
    std::vector<uint8_t> expect = {0x70, 3, 0x81, 0x31, 0x32, 0xA1, 0};
    EXPECT_EQ(std::vector<uint8_t>(ent_ind_data(), ent_ind_data() + 7), expect);
    // Fill up to the last byte, then refuse.
    std::vector<uint8_t> big(1 + 200, 0x55);
    big[0] = 200;
    EXPECT_EQ(ent_ind_add_ie(0x7E, big.data()), 7 + 202);
    big[0] = 60;
    clearRecords();
    // This would need 208 + 2 + 60 + 1 = 271 bytes, one more than the 270 available. The length
    // stays at 209, so a refused element leaves no partial data behind.
    EXPECT_EQ(ent_ind_add_ie(0x7E, big.data()), 209);
    EXPECT_EQ(countLines(records(), "ent_ind_add_ie - element 7e (60 bytes) does not fit"), 1);
    big[0] = 58; // 208 + 2 + 58 + 1 = 269
    EXPECT_EQ(ent_ind_add_ie(0x7E, big.data()), 269);
    EXPECT_EQ(ent_ind_add_octet(0xA1), 270);
    // The buffer is full at 270, so this octet is refused and the closing 0 at index 269 survives.
    EXPECT_EQ(ent_ind_add_octet(0xA1), 270);
    EXPECT_EQ(ent_ind_data()[269], 0);
    l3_ind_building = 0;
    // With the flag clear the elements go to layer 3's message.
    l3_clear_built_message();
    ent_ind_add_ie(0x70, cpn);
    ent_ind_add_octet(0xA1);
    uint16_t n = 0;
    const uint8_t* m = l3_built_message(&n);
    // Layer 3's message has no closing 0: the same two additions give 6 octets here and 7 in the
    // indication buffer.
    EXPECT_EQ(std::vector<uint8_t>(m, m + n), (std::vector<uint8_t>{0x70, 3, 0x81, 0x31, 0x32, 0xA1}));
    ent_init();
}

// ---- requests from outside -----------------------------------------------------------------------

TEST_F(StackTest, AnAssignedEntityIsAcceptedOnlyInItsOwnSlot) {
    IdiUser a(IDI_TYPE_SIG), b(IDI_TYPE_SIG);
    a.request(ASSIGN);
    b.request(ASSIGN);
    settle(40);
    ASSERT_EQ(a.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    ASSERT_EQ(b.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    // Kept to show that a refused request neither adds nor frees an entity.
    uint8_t count = ent_table.count;
    struct Case {
        const char* name;
        uint8_t e_no;
    };
    for (const Case c : {Case{"beyond the table", 45}, Case{"slot 0", 0}, Case{"another entity's slot", b.e().e_no},
                         Case{"an empty slot", 30}}) {
        SCOPED_TRACE(c.name);
        uint8_t own = a.e().e_no;
        a.e().e_no = c.e_no;
        // Cleared so that WRONG_ID can only come from the request below.
        a.e().Rc = 0;
        clearRecords();
        a.request(LISTEN_REQ);
        // The refusal is already in Rc when the request returns, before the scheduler has run.
        EXPECT_EQ(a.e().Rc, WRONG_ID);
        EXPECT_EQ(countLines(records(), "ent_request FATAL"), 1);
        // Nothing may have been queued for later processing either.
        EXPECT_EQ(ent_table.ring_head, 0);
        EXPECT_EQ(ent_table.count, count);
        a.e().e_no = own;
        settle();
        // Still only the ASSIGN_OK: the refusal is not reported through the callback as well.
        EXPECT_EQ(a.rcs().size(), 1u);
    }
    // With its own slot restored the entity works as before, so the refusals did it no harm.
    a.request(LISTEN_REQ);
    settle();
    EXPECT_EQ(a.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK}));
}

TEST_F(StackTest, AnAssignedEntityIsAcceptedOnlyUnderItsOwnId) {
    IdiUser a(IDI_TYPE_SIG), b(IDI_TYPE_SIG);
    a.request(ASSIGN);
    b.request(ASSIGN);
    settle(40);
    ASSERT_EQ(a.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    ASSERT_EQ(b.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    struct Case {
        const char* name;
        uint8_t id;
    };
    // Here the slot is the entity's own and only the Id is wrong, once with an Id in use and once
    // with a free one.
    for (const Case c : {Case{"another entity's Id", b.e().Id}, Case{"an Id never assigned", 0x5E}}) {
        SCOPED_TRACE(c.name);
        uint8_t own = a.e().Id;
        a.e().Id = c.id;
        a.e().Rc = 0;
        clearRecords();
        // REMOVE is the telling request here: if it were accepted under b's Id, it could take away
        // b's entity.
        a.request(REMOVE);
        EXPECT_EQ(a.e().Rc, WRONG_ID);
        EXPECT_EQ(countLines(records(), "ent_request FATAL"), 1);
        EXPECT_EQ(ent_table.ring_head, 0);
        settle();
        a.e().Id = own;
        EXPECT_EQ(a.rcs().size(), 1u);
        // The other entity's Id must still lead to its own slot.
        EXPECT_EQ(ent_table.id_map[b.e().Id], b.e().e_no);
    }
    a.request(LISTEN_REQ);
    settle();
    EXPECT_EQ(a.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK}));
}

TEST_F(StackTest, AnIndicationIsCopiedOnlyAsFarAsTheOfferedBuffer) {
    IdiUser u(IDI_TYPE_SIG);
    u.request(ASSIGN);
    settle();
    uint8_t id = u.e().Id;
    l3_ind_building = 1;
    std::vector<uint8_t> val(1 + 40, 0x33);
    val[0] = 40;
    ent_ind_add_ie(0x7E, val.data());
    l3_ind_building = 0;
    u.offer = {10};
    int completions = 0;
    // A lambda without captures cannot reach a local, so the counter goes through a static
    // pointer, set anew on each run.
    static int* done = nullptr;
    done = &completions;
    ent_send_ind(id, 0, INFO_IND, [](uint8_t ok, uint8_t) { *done += ok; }, 0);
    ASSERT_EQ(u.events.size(), 3u); // ASSIGN_OK, look-ahead, copy
    // The look-ahead reports the full length, not what the buffer can take: 2 + 40 octets and the
    // closing 0 make 43.
    EXPECT_EQ(u.events[1].rdatalen, 43);
    EXPECT_EQ(u.events[2].rstate, IDI_RSTATE_COPIED);
    EXPECT_EQ(u.events[2].data.size(), 10u);
    // The buffer's length is set to what was copied, limited by the 10 bytes offered.
    EXPECT_EQ(u.e().RBufs[0].length, 10);
    // The callback adds its ok argument, so 1 means the shortened copy still completed as a
    // success.
    EXPECT_EQ(completions, 1);
    // Sending empties the indication buffer, ready for the next one to be built.
    EXPECT_EQ(ent_ind_length(), 0);
}
