// Holds the soft stack's message pool empty for a test: `take` takes every
// free message, `give` hands them back (the destructor too), so that a layer
// meets an empty pool at a chosen moment and finds chunks again later.
#pragma once

#include "softstack/msg.h"

#include <vector>

namespace softtest {

struct PoolHold {
    std::vector<MsgBuf*> taken;
    void take() {
        while (MsgBuf* m = msg_alloc()) taken.push_back(m);
    }
    void give() {
        for (MsgBuf* m : taken) msg_free(m);
        taken.clear();
    }
    ~PoolHold() { give(); }
};

} // namespace softtest
