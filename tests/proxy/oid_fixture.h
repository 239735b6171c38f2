// A live adapter instance of the NDIS/PROXY layer (the layer's own test
// fixture) with the miniport registered with the framework, its attributes
// set, and its statistics device, so that requests travel the framework's
// paths: kernel-mode queries and sets, and user-mode device controls.
#pragma once

#include "platform/ndis_interrupt.h"
#include "platform/ndis_request.h"
#include "proxy/ndis_register.h"
#include "proxy/oid_request.h"
#include "proxy/priv_oid.h"
#include "tests/proxy/proxy_fixture.h"

#include <cstring>
#include <string>
#include <vector>

class OidTest : public ProxyTest {
  protected:
    static constexpr const char* kInstanceId = "{6A1B3C5D-0000-4E11-9C7A-00000000A003}";

    OidTest() {
        registryText_ = std::string("NetCfgInstanceID = sz:\"") + kInstanceId + "\"\n" + registryText_;
    }

    void SetUp() override {
        ProxyTest::SetUp();
        if (HasFatalFailure()) return;
        driver_.magic = 1;
        driver_.name = "Telbrix";
        uint32_t version = 0;
        ASSERT_EQ(wmpRegisterMiniport(&driver_, "\\Registry\\Machine\\System\\Services\\Telbrix", nullptr,
                                      nullptr, nullptr, nullptr, &version),
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(version, 0x00050001u);
        ASSERT_EQ(wmpSetAttributes(mp_, adapter_, 5), 0u);
        // The framework made the adapter's device when the attributes were set.
        ASSERT_NE(machine().findDevice(std::string("\\Device\\") + kInstanceId), nullptr);
        ASSERT_FALSE(platform::createStatisticsDevice(mp_, kInstanceId));
        lower().calls.clear();
    }

    void TearDown() override {
        platform::removeStatisticsDevice(mp_);
        platform::forgetMiniportRegistration(&machine());
        ProxyTest::TearDown();
    }

    struct Answer {
        NDIS_STATUS status;
        uint32_t done; // bytes written or read
        uint32_t needed;
    };
    Answer query(NDIS_OID oid, void* buffer, uint32_t length, TapiLink* vc = nullptr,
                 KIRQL level = PASSIVE_LEVEL) {
        Answer a{};
        a.status = platform::miniportQuery(mp_, vc, oid, buffer, length, &a.done, &a.needed, level);
        return a;
    }
    Answer set(NDIS_OID oid, void* buffer, uint32_t length, TapiLink* vc = nullptr,
               KIRQL level = PASSIVE_LEVEL) {
        Answer a{};
        a.status = platform::miniportSet(mp_, vc, oid, buffer, length, &a.done, &a.needed, level);
        return a;
    }

    // Configuration requests that reached the layer below, with their names
    // (copied while the request was alive).
    struct SeenConfig {
        uint32_t type;
        LineID line;
        std::string name;
        uint32_t value;             // SET value, RECONFIGURE value type
        uint32_t length;            // RECONFIGURE value length
        uint32_t number;            // RECONFIGURE number, reset kind, download size
        std::vector<uint8_t> bytes; // RECONFIGURE text or bytes
    };
    std::vector<SeenConfig> seen;
    // Results the layer below gives, by variable name (0 for others).
    std::map<std::string, uint32_t> resultByName;

    void watchConfig() {
        lower().onConfig = [this](LineID id, ConfigRequest* req) -> std::optional<uint32_t> {
            SeenConfig s{};
            s.type = req->type;
            s.line = id;
            switch (req->type) {
            case CONFIG_SET_VALUE:
            case CONFIG_GET_VALUE:
            case CONFIG_RECONFIGURE_VALUE:
            case CONFIG_RESET_INSTANCE:
            case CONFIG_VERIFY_DOWNLOAD_SIZE: {
                auto* v = configAs<ConfigValueRequest>(req);
                if (req->type != CONFIG_RESET_INSTANCE && req->type != CONFIG_VERIFY_DOWNLOAD_SIZE && v->name)
                    s.name = v->name;
                s.value = v->value;
                s.length = v->length;
                s.number = v->data.number;
                if (req->type == CONFIG_RECONFIGURE_VALUE && (v->value == 2 || v->value == 3)) {
                    auto* p = static_cast<const uint8_t*>(v->data.pointer);
                    s.bytes.assign(p, p + v->length);
                }
                if (req->type == CONFIG_RECONFIGURE_VALUE) s.line = v->line;
                break;
            }
            default:
                break;
            }
            seen.push_back(s);
            // A reset waits for the IDI abstraction layer's work item, as the
            // layer itself does: the platform checks the level of that wait.
            if (req->type == CONFIG_RESET_INSTANCE) {
                KEVENT done;
                KeInitializeEvent(&done, 1, 1);
                const int64_t timeout = -10000;
                if (KeWaitForSingleObject(&done, &timeout) != STATUS_SUCCESS) return CONFIG_NEEDS_RESTART;
            }
            auto it = resultByName.find(s.name);
            return it == resultByName.end() ? std::optional<uint32_t>(0)
                                            : std::optional<uint32_t>(it->second);
        };
    }
    size_t seenOf(uint32_t type) const {
        size_t n = 0;
        for (auto& s : seen)
            n += s.type == type;
        return n;
    }

    DRIVER_OBJECT driver_{};
};

// ---- building private requests -----------------------------------------------------------------------
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}

inline std::vector<uint8_t> privHeader(uint32_t type, uint32_t payloadLength,
                                       uint32_t signature = YALMO_PRIV_SIGNATURE) {
    std::vector<uint8_t> b(sizeof(YalmoPrivHeader));
    YalmoPrivHeader h{OID_YALMO_PRIV, type, 0, 0, signature, payloadLength};
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

// A type-1 request with the given entries.
inline std::vector<uint8_t> privValues(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    auto b = privHeader(YALMO_PRIV_SET_VALUES, uint32_t(entries.size() * sizeof(YalmoPrivEntry)));
    for (auto& [name, value] : entries) {
        YalmoPrivEntry e{};
        std::strncpy(e.name, name.c_str(), sizeof e.name - 1);
        e.value = value;
        const auto* p = reinterpret_cast<const uint8_t*>(&e);
        b.insert(b.end(), p, p + sizeof e);
    }
    return b;
}

// One per-line parameter record; `length` overrides the record's length word.
inline std::vector<uint8_t> privRecord(uint32_t line, const std::string& name, uint32_t type,
                                       const std::vector<uint8_t>& value, int32_t length = -1) {
    YalmoPrivRecord r{};
    r.length = length >= 0 ? length : int32_t(sizeof r + value.size());
    r.line = line;
    std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
    r.valueType = type;
    std::vector<uint8_t> b(reinterpret_cast<const uint8_t*>(&r),
                           reinterpret_cast<const uint8_t*>(&r) + sizeof r);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
inline std::vector<uint8_t> number(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A type-0x00494349 request of the given records. The length word counts the
// header, and the buffer still holds 24 bytes more than that word says.
inline std::vector<uint8_t> privRecords(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> body;
    for (auto& r : records)
        body.insert(body.end(), r.begin(), r.end());
    auto b = privHeader(YALMO_PRIV_LINE_PARAMS, uint32_t(sizeof(YalmoPrivHeader) + body.size()));
    b.insert(b.end(), body.begin(), body.end());
    b.resize(b.size() + sizeof(YalmoPrivHeader), 0);
    return b;
}
