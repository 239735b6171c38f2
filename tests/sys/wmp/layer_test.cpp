// The line-layer interface: LineID fields, the packed configuration request
// forms and the name-match rule of the pass-down.
#include "sys/wmp/layer.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(LayerInterface, LineIdFields) {
    EXPECT_EQ(MakeLineID(3, 5), 0x30005u);
    EXPECT_EQ(LineAdapterIndex(0x210007), 0x21u);
    EXPECT_EQ(LineIndex(0x210007), 7u);
    EXPECT_EQ(kLineIdLimit, MakeLineID(34, 0));
}

TEST(LayerInterface, InstanceHandleTravelsUnalignedAfterTheType) {
    // The handle occupies bytes 4 to 11, which is not a multiple of 8 even in this aligned buffer,
    // so it is set and fetched through the helper functions.
    alignas(8) uint8_t raw[16] = {};
    auto* req = reinterpret_cast<ConfigInstanceHandleRequest*>(raw);
    req->type = CONFIG_CFGLIB_INSTANCE_HANDLE;
    void* handle = reinterpret_cast<void*>(uintptr_t(0x1122334455667788ull));
    setConfigInstanceHandle(req, handle);
    EXPECT_EQ(configInstanceHandle(req), handle);
    uint64_t at4 = 0;
    std::memcpy(&at4, raw + 4, 8);
    EXPECT_EQ(at4, 0x1122334455667788ull);
    uint32_t type = 0;
    std::memcpy(&type, raw, 4);
    EXPECT_EQ(type, 0x9000100u);
    EXPECT_EQ(configAs<ConfigInstanceHandleRequest>(reinterpret_cast<ConfigRequest*>(raw)), req);
    EXPECT_EQ(configInstanceHandle(nullptr), nullptr);
}

TEST(LayerInterface, NamedValueFormLayout) {
    ConfigValueRequest r{};
    r.type = CONFIG_RECONFIGURE_VALUE;
    r.line = 1;
    r.name = "NoAnswerTimeout";
    r.value = CONFIG_VALUE_NUMBER;
    r.length = 4;
    // Clearing all eight bytes first matters because number fills only four; bytes 28 to 31 are
    // checked for zero below.
    r.data.raw = 0;
    r.data.number = 30;
    uint8_t raw[sizeof r];
    std::memcpy(raw, &r, sizeof r);
    uint32_t number = 0;
    std::memcpy(&number, raw + 24, 4);
    EXPECT_EQ(number, 30u); // the lower half of the 8-byte value
    EXPECT_EQ(raw[28] | raw[29] | raw[30] | raw[31], 0);
}

struct MatchCase {
    uint32_t type;
    const char* registryName;
    const char* requested;
    bool match;
};

// The request type selects the rule: a shortened name is enough for reconfigure and
// instance-variable requests, while set and get need the whole last component.
TEST(LayerInterface, NameMatchRule) {
    const MatchCase cases[] = {
        // Prefix over the requested length, on the last component of the registry name.
        {CONFIG_RECONFIGURE_VALUE, "VendorSpecific\\InstanceNo", "Inst", true},
        {CONFIG_RECONFIGURE_VALUE, "VendorSpecific\\InstanceNo", "InstanceNo", true},
        {CONFIG_RECONFIGURE_VALUE, "VendorSpecific\\InstanceNo", "InstanceNoX", false},
        {CONFIG_RECONFIGURE_VALUE, "VendorSpecific\\InstanceNo", "VendorSpecific", false},
        {CONFIG_RECONFIGURE_VALUE, "Line0\\Sub\\Msn", "Msn", true},
        {CONFIG_RECONFIGURE_VALUE, "BusType", "Bus", true},
        {CONFIG_CFGLIB_INSTANCE_VARIABLE, "VendorSpecific\\Logging", "Log", true},
        // Whole names for set and get.
        {CONFIG_SET_VALUE, "VendorSpecific\\NoAnswerTimeout", "NoAnswer", false},
        {CONFIG_SET_VALUE, "VendorSpecific\\NoAnswerTimeout", "NoAnswerTimeout", true},
        {CONFIG_GET_VALUE, "DisabledServicesMask", "DisabledServicesMask", true},
        {CONFIG_GET_VALUE, "DisabledServicesMask", "DisabledServicesMaskX", false},
        // Nothing to compare.
        {CONFIG_RECONFIGURE_VALUE, "BusType", "", false},
        {CONFIG_RECONFIGURE_VALUE, "BusType", nullptr, false},
        {CONFIG_RECONFIGURE_VALUE, nullptr, "Bus", false},
    };
    for (auto& c : cases) {
        // A std::string must not be built from a null pointer, so null names are replaced before
        // they are joined.
        SCOPED_TRACE(std::string(c.registryName ? c.registryName : "(null)") + " / " +
                     (c.requested ? c.requested : "(null)"));
        EXPECT_EQ(configNameMatches(c.type, c.registryName, c.requested), c.match);
    }
}
