// Requests from outside, mutated: private configuration requests and the
// TAPI capability and device-configuration records, each in a block of
// exactly its size, must be answered with a status, never read or written
// past their buffer, and never take the adapter down.
#include "oid_fixture.h"

#include <random>

namespace {

// Both tests run the same loop: mutate() damages a copy of a well-formed seed, deliver() passes it
// to the miniport's query or set path, and the returned status is checked. After 3000 rounds the
// platform verifier must have counted nothing. The heap block has no slack behind a non-empty
// request, so a memory checker can notice an access past its end.
class MutationTest : public OidTest {
  protected:
    // The fixed seed makes a failing round repeatable. Adding or removing an rng() call changes
    // the mutations that follow it.
    std::mt19937 rng{20261216};

    // Works on its own copy, so the seed stays intact. It makes one to four edits and stops once a
    // cut has emptied the buffer, since the modulo by b.size() would then divide by zero.
    std::vector<uint8_t> mutate(std::vector<uint8_t> b) {
        int edits = 1 + int(rng() % 4);
        for (int i = 0; i < edits && !b.empty(); ++i) {
            switch (rng() % 6) {
            case 0: // one byte
                b[rng() % b.size()] = uint8_t(rng());
                break;
            case 1: { // a word, often a length or an offset
                size_t at = (rng() % (b.size() / 4 + 1)) * 4;
                // Half of the values stay below 400, in the range of plausible sizes and offsets;
                // the others span all 32 bits. With 46 bytes, offset 44 can be drawn, but the word
                // would not fit and is skipped.
                uint32_t v = (rng() % 2) ? uint32_t(rng()) : uint32_t(rng() % 400);
                if (at + 4 <= b.size()) std::memcpy(b.data() + at, &v, 4);
                break;
            }
            case 2: // cut
                // The new size runs from 0 to the current size, so the cut may remove everything
                // or nothing.
                b.resize(rng() % (b.size() + 1));
                break;
            case 3: // grow
                b.resize(b.size() + rng() % 64, uint8_t(rng()));
                break;
            case 4: { // fill a name field without terminator
                size_t at = rng() % b.size();
                size_t n = std::min<size_t>(b.size() - at, 64);
                std::memset(b.data() + at, 'N', n);
                break;
            }
            default: // swap two bytes
                std::swap(b[rng() % b.size()], b[rng() % b.size()]);
                break;
            }
        }
        return b;
    }

    NDIS_STATUS deliver(NDIS_OID oid, const std::vector<uint8_t>& request, bool isSet = false) {
        // An empty request still gets a valid pointer, with length 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[request.size() ? request.size() : 1]);
        if (!request.empty()) std::memcpy(exact.get(), request.data(), request.size());
        uint32_t done = 0, needed = 0;
        NDIS_STATUS st = isSet ? platform::miniportSet(mp_, nullptr, oid, exact.get(),
                                                       uint32_t(request.size()), &done, &needed)
                               : platform::miniportQuery(mp_, nullptr, oid, exact.get(),
                                                         uint32_t(request.size()), &done, &needed);
        // A query writes its answer into the same block, so the reported count must not exceed the
        // request's size.
        EXPECT_LE(done, request.size());
        return st;
    }
};

TEST_F(MutationTest, PrivateRequests) {
    const std::vector<std::vector<uint8_t>> seeds = {
        privValues({{"NoAnswerTimeout", 30}, {"DisabledServicesMask", 0}}),
        privRecords({privRecord(0, "BChannelProtocol", 1, number(7)), privRecord(0, "Text", 2, {'a', 0}),
                     privRecord(0, "Bytes", 3, {1, 2, 3})}),
        [] {
            auto b = privHeader(YALMO_PRIV_VERIFY_DOWNLOAD, 1);
            b.push_back(4);
            return b;
        }(),
    };
    const NDIS_STATUS allowed[] = {NDIS_STATUS_SUCCESS,       NDIS_STATUS_INVALID_LENGTH,
                                   NDIS_STATUS_NOT_SUPPORTED, NDIS_STATUS_INVALID_DATA,
                                   NDIS_STATUS_NOT_ACCEPTED,  NDIS_STATUS_FAILURE};
    for (int i = 0; i < 3000; ++i) {
        // The three seeds take turns, 1000 rounds each.
        auto req = mutate(seeds[size_t(i) % seeds.size()]);
        // Most mutations keep the signature, so the parser is reached.
        if (req.size() >= 20 && rng() % 4) put32(req, 16, YALMO_PRIV_SIGNATURE);
        NDIS_STATUS st = deliver(OID_YALMO_PRIV, req);
        EXPECT_TRUE(std::find(std::begin(allowed), std::end(allowed), st) != std::end(allowed))
            << std::hex << st;
    }
    EXPECT_EQ(platform::verifierCount(), 0u);
    // The adapter still answers.
    uint32_t lines = 0;
    EXPECT_EQ(query(OID_WAN_LINE_COUNT, &lines, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lines, 2u);
}

TEST_F(MutationTest, TapiRecords) {
    std::vector<uint8_t> lineCaps(600, 0);
    // The 592 bytes plus the 8 in front of LineDevCaps fill the 600 exactly; the address record
    // below does the same with 12 + 288 = 300.
    reinterpret_cast<CO_TAPI_LINE_CAPS*>(lineCaps.data())->LineDevCaps.ulTotalSize = 592;
    std::vector<uint8_t> addrCaps(300, 0);
    reinterpret_cast<CO_TAPI_ADDRESS_CAPS*>(addrCaps.data())->LineAddressCaps.ulTotalSize = 288;
    std::vector<uint8_t> getConfig(66, 0);
    {
        NDIS_TAPI_GET_DEV_CONFIG r{};
        r.ulDeviceClassSize = 10;
        r.ulDeviceClassOffset = 56;
        // DeviceConfig starts at byte 16 and its 40 bytes end at 56, where the class name's 10
        // bytes, terminator included, complete the 66.
        r.DeviceConfig.ulTotalSize = 40;
        std::memcpy(getConfig.data(), &r, sizeof r);
        std::memcpy(getConfig.data() + 56, "tapi/line", 10);
    }
    std::vector<uint8_t> setConfig(46, 0);
    {
        NDIS_TAPI_SET_DEV_CONFIG r{};
        r.ulDeviceClassSize = 10;
        r.ulDeviceClassOffset = 36;
        r.ulDeviceConfigSize = 16;
        // Copies only the five leading words. The 16 configuration bytes follow at 20, beginning
        // with the magic, and the class name runs from 36 to 46.
        std::memcpy(setConfig.data(), &r, 20);
        put32(setConfig, 20, kTapiDevConfigMagic);
        std::memcpy(setConfig.data() + 36, "tapi/line", 10);
    }
    // The last two entries borrow a seed laid out for another request, so those OIDs start from a
    // foreign record.
    struct S {
        NDIS_OID oid;
        const std::vector<uint8_t>* seed;
        bool isSet;
    } seeds[] = {{OID_CO_TAPI_LINE_CAPS, &lineCaps, false},    {OID_CO_TAPI_ADDRESS_CAPS, &addrCaps, false},
                 {OID_TAPI_GET_DEV_CONFIG, &getConfig, false}, {OID_TAPI_SET_DEV_CONFIG, &setConfig, true},
                 {OID_WAN_CO_SET_LINK_INFO, &addrCaps, true},  {OID_PNP_QUERY_POWER, &getConfig, false}};
    for (int i = 0; i < 3000; ++i) {
        const S& s = seeds[size_t(i) % (sizeof seeds / sizeof seeds[0])];
        NDIS_STATUS st = deliver(s.oid, mutate(*s.seed), s.isSet);
        // A pending request would outlive its block, which deliver() frees on return.
        EXPECT_NE(st, NDIS_STATUS_PENDING);
    }
    EXPECT_EQ(platform::verifierCount(), 0u);
}

} // namespace
