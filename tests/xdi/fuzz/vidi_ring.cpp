// libFuzzer target: arbitrary card-to-host entries in the indication ring of
// a controller that runs the DMA exchange (system messages, return codes,
// inline and external indications with any lengths and buffer indexes, any
// counter value), run through the deferred call with assigned signalling
// and network entities that take, hold or discard what they are offered,
// queued requests and a pending assign. No copy may run past an entry, a
// page or a user's buffer, every pass must end, and no page may be lost.
#include "sys/wmp/slots.h"
#include "tests/support/traced_machine.h"
#include "xdi/io_adapter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPages = 40;
int g_handle;

struct Entity {
    ENTITY e{};
    uint8_t rx[48] = {};
    IdiBuffer rbuf[2]{};
    std::vector<uint8_t> tx;
    IdiBuffer xbuf{};
    uint8_t answer = 0; // what the look-ahead answers
};

Entity g_entities[4];

void callback(ENTITY* e) {
    for (auto& x : g_entities) {
        if (&x.e != e || e->RState == IDI_RSTATE_RC || e->RState == IDI_RSTATE_COPIED) continue;
        x.rbuf[0] = IdiBuffer{20, {}, x.rx};
        x.rbuf[1] = IdiBuffer{28, {}, x.rx + 20};
        e->RBufs = x.rbuf;
        e->RNum = x.answer == 3 ? 0 : 2;
        e->RNR = x.answer == 3 ? 0 : x.answer;
    }
}

struct Env : TracedMachine {
    IoAdapter a{};
    XdiEntitySlot table[32] = {};
    std::vector<uint8_t> window = std::vector<uint8_t>(0x100);
    std::vector<uint8_t> pages = std::vector<uint8_t>(kPages * kDmaPageSize);
    DmaMapEntry map[kPages + 1] = {};
    Env() {
        wmpAdapters[0].mpHandle = &g_handle;
        for (uint32_t i = 0; i < kPages; ++i) {
            map[i].va = pages.data() + i * kDmaPageSize;
            map[i].physLow = 0x10000000u + i * kDmaPageSize;
        }
        a.ram = window.data();
        a.ramLength = static_cast<uint32_t>(window.size());
        a.features = 1;
        a.running = 1;
        a.dmaMap = map;
        xdiUseVidi(&a);
        if (xdiAdapterInit(&a, table, 32) != 0) std::abort();
        dbgSetMask(0); // the passes, not the prints
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    IoAdapter& a = env.a;
    XdiIoContext* io = &a.io;
    xdiAdapterClearTables(&a);
    wmpDmaMapReset(env.map);
    a.vidiMode = 1;
    a.stopReceived = 0;
    if (vidiStart(&a) != 0) std::abort();
    a.vidi.started = 1;
    vidiSendReq(io); // lends the receive buffers

    const uint8_t ids[4] = {0x01, 0x22, 0x03, 0x00};
    for (uint8_t n = 1; n <= 4; ++n) {
        Entity& x = g_entities[n - 1];
        x = Entity{};
        x.e.callback = callback;
        x.e.Id = ids[n - 1];
        x.e.e_no = n;
        x.e.RIndex = 0xFF;
        x.answer = size ? static_cast<uint8_t>(data[0] >> (2 * (n - 1)) & 3) : 0;
        x.tx.assign(n == 2 ? 600 : 20, static_cast<uint8_t>(n));
        x.xbuf = IdiBuffer{static_cast<uint16_t>(x.tx.size()), {}, x.tx.data()};
        x.e.XBufs = &x.xbuf;
        x.e.XCount = 1;
        x.e.Req = n == 4 ? ASSIGN : (n == 2 ? N_DATA : 17);
        x.e.More = IDI_MORE_OUTSTANDING;
        env.table[n].entity = &x.e;
        ++a.usedEntities;
        io->assignType[n] = static_cast<uint8_t>(ids[n - 1] & 0xE0);
        if (n < 4) io->idMap[ids[n - 1]] = n;
        xdiReqQueueAppend(io, n);
    }
    // The input: the look-ahead answers, four counter steps, then the
    // entries of the ring (a last step with bit 7 makes the counter jump).
    constexpr size_t kHead = 5;
    size_t body = size > kHead ? size - kHead : 0;
    size_t ring = body < kVidiIndRingLength ? body : kVidiIndRingLength;
    if (ring) std::memcpy(a.vidi.indPage, data + kHead, ring);
    for (size_t pass = 0; pass < 4; ++pass) {
        uint32_t step = size > 1 + pass ? data[1 + pass] : 1;
        uint32_t counter = *a.vidi.indCounter;
        *a.vidi.indCounter = counter + (pass == 3 && (step & 0x80) ? step * 0x01010101u : step);
        vidiDpc(io);
    }
    // Everything goes back: no page may be lost or given back twice.
    vidiStop(&a);
    if (wmpDmaMapCountFree(env.map) != kPages) std::abort();
    return 0;
}
