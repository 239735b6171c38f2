// The data-link user of the layer-2 tests: it stands where layer 3's data
// link (D channel, through D2Assign) or the network layer (B channel, through
// B2Assign) sits above a layer-2 instance, issues DL_ESTABLISH, DL_RELEASE,
// DL_DATA and DL_UNIT_DATA by script and records what comes up (primitive,
// parameter or cause, data). While `consume` is set it takes every message at
// once and lowers held_bytes as the layer above does.
#pragma once

#include "softstack/l2inst.h"
#include "softstack/msg.h"

#include <cstdint>
#include <vector>

namespace softtest {

struct DlUser {
    struct Indication {
        uint8_t code;        // primitive (low nibble of the code word)
        uint16_t parameter;  // DL_ESTABLISH parameter, DL_RELEASE cause (no data)
        std::vector<uint8_t> data;
    };

    MsgList queue{};
    L2Instance* l2 = nullptr;
    std::vector<Indication> got;
    bool consume = true;
    int flowReady = 0;

    static void callback(void* ctx, uint8_t event, uint16_t) {
        auto* u = static_cast<DlUser*>(ctx);
        if (event == L2_EVENT_FLOW_READY) {
            ++u->flowReady;
            return;
        }
        if (u->consume) u->take();
    }

    // A D-channel link (SAPI octet, TEI octet: 0 automatic, else TEI * 2 + 1).
    bool attachD(uint8_t sapiOctet, uint8_t teiOctet, uint8_t window = 7, uint8_t x25 = 0) {
        l2 = D2Assign(0, &queue, callback, this, sapiOctet, teiOctet, window, x25);
        return l2 != nullptr;
    }
    // A B-channel link of a B2 code over the resource `sigId`.
    bool attachB(uint8_t sigId, uint8_t b2code, const uint8_t* config = nullptr, uint8_t l3kind = 1) {
        l2 = B2Assign(sigId, &queue, callback, this, b2code, config, l3kind, nullptr);
        return l2 != nullptr;
    }
    void release() {
        if (l2) B2Release(l2);
        l2 = nullptr;
        while (MsgBuf* m = msg_queue_pop(&queue)) msg_free(m);
    }

    // Queues a request for the instance (code word: primitive, plus DL_CONFIRM when asked).
    bool request(uint16_t code, const std::vector<uint8_t>& bytes = {}) {
        MsgBuf* m = bytes.empty() ? msg_alloc() : msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
        if (!m) return false;
        if (bytes.empty()) msg_set_length(m, 0);
        msg_set_code(m, code);
        msg_queue_append(m, &l2->request_queue);
        return true;
    }

    // Takes what waits in the queue.
    void take() {
        while (MsgBuf* m = msg_queue_pop(&queue)) {
            Indication ind{uint8_t(msg_code(m) & 0x0F), 0, {}};
            uint16_t n = msg_length(m);
            if (n) {
                ind.data.resize(n);
                msg_read(m, ind.data.data(), 0, nullptr);
                uint32_t load = uint32_t(n) + kL2MessageOverhead;
                if (l2) l2->held_bytes = uint16_t(l2->held_bytes > load ? l2->held_bytes - load : 0);
            } else {
                ind.parameter = uint16_t(m->data[4] | m->data[5] << 8);
            }
            got.push_back(std::move(ind));
            msg_free(m);
        }
    }

    int count(uint8_t code) const {
        int n = 0;
        for (const auto& i : got)
            if (i.code == code) ++n;
        return n;
    }
    // Parameters (causes) of the indications of one primitive, in order.
    std::vector<uint16_t> parameters(uint8_t code) const {
        std::vector<uint16_t> v;
        for (const auto& i : got)
            if (i.code == code) v.push_back(i.parameter);
        return v;
    }
    std::vector<std::vector<uint8_t>> data(uint8_t code) const {
        std::vector<std::vector<uint8_t>> v;
        for (const auto& i : got)
            if (i.code == code) v.push_back(i.data);
        return v;
    }
};

} // namespace softtest
