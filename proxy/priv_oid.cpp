// OID_YALMO_PRIV: configuration values, download checks and per-line
// parameters pushed by the system's own user-mode components, turned into
// configuration requests for the layer stack of the adapter instance.
#include "proxy/priv_oid.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

// A name field is usable only when its terminator lies inside it.
bool terminated(const char* name, size_t size) {
    return std::memchr(name, 0, size) != nullptr;
}

uint32_t passDown(TapiLink* link, ConfigValueRequest* req) {
    return tapiIfConfig(link, reinterpret_cast<ConfigRequest*>(req));
}

NDIS_STATUS setValues(TapiLink* link, const uint8_t* payload, uint32_t n) {
    uint32_t refused = 0;
    for (uint32_t at = 0; at + sizeof(YalmoPrivEntry) <= n; at += sizeof(YalmoPrivEntry)) {
        YalmoPrivEntry e;
        std::memcpy(&e, payload + at, sizeof e);
        if (!terminated(e.name, sizeof e.name)) {
            DBG_E("OID_YALMO_PRIV: entry %d has no name terminator", int(at / sizeof(YalmoPrivEntry)));
            return NDIS_STATUS_INVALID_DATA;
        }
        DBG_R("OID_YALMO_PRIV: %s = 0x%x", e.name, unsigned(e.value));
        ConfigValueRequest req{};
        req.type = CONFIG_SET_VALUE;
        req.name = e.name;
        req.value = e.value;
        uint32_t r = passDown(link, &req);
        // The sender takes success as "applied": an entry that no layer
        // took must not be reported as such.
        if (r != LAYER_OK) {
            DBG_E("OID_YALMO_PRIV: %s not applied (%d)", e.name, int(r));
            ++refused;
        }
    }
    return refused ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS lineParams(TapiAdapter* adapter, TapiLink* link, const uint8_t* records, int64_t r) {
    uint32_t resets = 0, restarts = 0, refused = 0;
    const uint8_t* p = records;
    while (r > 0) {
        YalmoPrivRecord rec{};
        // A record holds at least its header and never reaches past what remains.
        int64_t have = r;
        if (have < int64_t(sizeof rec)) {
            DBG_E("OID_YALMO_PRIV: invalid length info for Param %s", "(truncated)");
            return NDIS_STATUS_INVALID_DATA;
        }
        std::memcpy(&rec, p, sizeof rec);
        if (!terminated(rec.name, sizeof rec.name)) {
            DBG_E("OID_YALMO_PRIV: invalid length info for Param %s", "(unterminated name)");
            return NDIS_STATUS_INVALID_DATA;
        }
        const bool number = rec.valueType == CONFIG_VALUE_NUMBER || rec.valueType == CONFIG_VALUE_NUMBER_ALT;
        const int64_t least = int64_t(sizeof rec) + (number ? 4 : 0);
        if (rec.length < 1 || rec.length < least || rec.length > have) {
            DBG_E("OID_YALMO_PRIV: invalid length info for Param %s", rec.name);
            return NDIS_STATUS_INVALID_DATA;
        }
        DBG_R("OID_YALMO_PRIV: set %s (%d bytes) for line %d", rec.name, int(rec.length), int(rec.line));
        DBG_B(p, uint32_t(rec.length));
        if (rec.line >= adapter->numCards) {
            DBG_E("OID_YALMO_PRIV: invalid line %d", int(rec.line));
            return NDIS_STATUS_INVALID_DATA;
        }
        // The request's memory stays the caller's, who may change it while
        // we work: the layers get the name and the value as they were
        // checked, from copies of our own, and the request is not read again.
        ConfigValueRequest req{};
        req.type = CONFIG_RECONFIGURE_VALUE;
        req.line = rec.line;
        req.name = rec.name;
        req.value = rec.valueType;
        const uint8_t* value = p + sizeof rec;
        char* copy = nullptr;
        if (number) {
            req.length = 4;
            uint32_t v;
            std::memcpy(&v, value, 4);
            req.data.number = v;
        } else if (rec.valueType == CONFIG_VALUE_TEXT || rec.valueType == CONFIG_VALUE_BYTES) {
            req.length = uint32_t(rec.length) - uint32_t(sizeof rec);
            // One byte more, always NUL: the copy ends even when a byte string is read as text.
            copy = static_cast<char*>(sys_AllocMem(req.length + 1, "OID_YALMO_PRIV"));
            if (!copy) {
                DBG_F("OID_YALMO_PRIV: no memory for Param %s (%d bytes)", rec.name, int(req.length));
                return NDIS_STATUS_RESOURCES;
            }
            std::memcpy(copy, value, req.length);
            copy[req.length] = 0;
            // A text is handed down only when it ends inside its record.
            if (rec.valueType == CONFIG_VALUE_TEXT && !terminated(copy, req.length)) {
                DBG_E("OID_YALMO_PRIV: invalid length info for Param %s", rec.name);
                sys_FreeMem(reinterpret_cast<void**>(&copy), "OID_YALMO_PRIV");
                return NDIS_STATUS_INVALID_DATA;
            }
            req.data.pointer = copy;
        } else {
            DBG_E("OID_YALMO_PRIV: illegal paramter type %d", int(rec.valueType));
            return NDIS_STATUS_INVALID_DATA;
        }
        uint32_t result = passDown(link, &req);
        if (copy) sys_FreeMem(reinterpret_cast<void**>(&copy), "OID_YALMO_PRIV");
        if (result == CONFIG_NEEDS_RESET) {
            DBG_0("OID_YALMO_PRIV: need adapter reset");
            ++resets;
        } else if (result == CONFIG_NEEDS_RESTART) {
            DBG_0("OID_YALMO_PRIV: need adapter restart");
            ++restarts;
        } else if (result != LAYER_OK) {
            // As for named values: a record a layer refused is not applied,
            // and the sender must not be told it was.
            DBG_E("OID_YALMO_PRIV: %s not applied (%d)", rec.name, int(result));
            ++refused;
        }
        r -= rec.length;
        p += rec.length;
    }
    if (resets) {
        DBG_V("OID_YALMO_PRIV: reset counter = %d", int(resets));
        ConfigValueRequest req{};
        req.type = CONFIG_RESET_INSTANCE;
        req.data.number = CONFIG_RESET_KIND_RESET;
        // Without the reset the values that wait for it are not in effect:
        // only a restart of the adapter brings them now.
        const uint32_t result = passDown(link, &req);
        if (result != LAYER_OK) {
            DBG_E("OID_YALMO_PRIV: adapter reset failed (%d)", int(result));
            restarts += resets;
        }
    }
    if (restarts) DBG_V("OID_YALMO_PRIV: restart counter = %d", int(restarts));
    // A refused record stays unapplied even after a restart.
    if (refused) return NDIS_STATUS_FAILURE;
    if (restarts) return NDIS_STATUS_NOT_ACCEPTED;
    return NDIS_STATUS_SUCCESS;
}

} // namespace

NDIS_STATUS tapiPrivOid(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                        const NDIS_REQUEST* request) {
    const uint32_t reqLen = *length;
    DBG_n("WmpQueryInfo - OID_YALMO_PRIV, Size=%d", int(reqLen));
    *length = 0;
    if (!adapter) return NDIS_STATUS_INVALID_DATA;
    if (!link) link = tapiGetLine(adapter->lineIdBase, nullptr);
    if (!link) return NDIS_STATUS_INVALID_DATA;
    // The request changes settings and resets adapters: only a caller with
    // the right to configure the adapter may send it.
    if (!NdisRequestMayConfigure(request)) {
        DBG_F("OID_YALMO_PRIV: caller without administrative rights refused");
        return NDIS_STATUS_ACCESS_DENIED;
    }
    if (!buffer || reqLen < YALMO_PRIV_MIN_REQUEST) {
        DBG_F("OID_YALMO_PRIV: reqLen too small(%d < %d)", int(reqLen), int(YALMO_PRIV_MIN_REQUEST));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const auto* b = static_cast<const uint8_t*>(buffer);
    YalmoPrivHeader h;
    std::memcpy(&h, b, sizeof h);
    if (h.signature != YALMO_PRIV_SIGNATURE) {
        DBG_F("OID_YALMO_PRIV: invalid Signature(0x%lx)", long(h.signature));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (uint64_t(reqLen) < uint64_t(h.payloadLength) + sizeof h) {
        DBG_F("OID_YALMO_PRIV: request packet truncated(%d < %d)", int(reqLen),
              int(h.payloadLength + sizeof h));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    switch (h.requestType) {
    case YALMO_PRIV_SET_VALUES:
        return setValues(link, b + sizeof h, h.payloadLength);
    case YALMO_PRIV_VERIFY_DOWNLOAD: {
        DBG_V("OID_YALMO_PRIV: verify download size");
        ConfigValueRequest req{};
        req.type = CONFIG_VERIFY_DOWNLOAD_SIZE;
        req.data.number = b[sizeof h];
        passDown(link, &req);
        return NDIS_STATUS_SUCCESS;
    }
    case YALMO_PRIV_LINE_PARAMS: {
        int64_t r = int64_t(h.payloadLength) - int64_t(sizeof h);
        if (r <= 0) return NDIS_STATUS_SUCCESS;
        return lineParams(adapter, link, b + sizeof h, r);
    }
    default:
        DBG_F("OID_YALMO_PRIV: unsupported request 0x%lx", long(h.requestType));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}
