// spandsp's V.42 context as a peer of ours: its data source and what it
// delivered. Only with spandsp (TELBRIX_HAVE_SPANDSP).
#pragma once

#include <spandsp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace v42test {

struct SpanPeer {
    v42_state_t* v42 = nullptr;
    std::vector<uint8_t> src;
    size_t at = 0;
    std::vector<uint8_t> got;
    static int get(void* user, uint8_t* msg, int max) {
        auto* p = static_cast<SpanPeer*>(user);
        const int n = int(std::min<size_t>(size_t(max), p->src.size() - p->at));
        std::copy(p->src.begin() + long(p->at), p->src.begin() + long(p->at) + n, msg);
        p->at += size_t(n);
        return n;
    }
    static void put(void* user, const uint8_t* msg, int len) {
        auto* p = static_cast<SpanPeer*>(user);
        // Without octets the call reports a change of the link status.
        if (msg && len > 0) p->got.insert(p->got.end(), msg, msg + len);
    }
};

} // namespace v42test
