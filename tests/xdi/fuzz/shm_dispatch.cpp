// libFuzzer target: arbitrary contents of an active card's shared memory
// (communication area, buffer chains, counts, lengths, data-area
// descriptors, and the entry and length of a DMA page received into) run
// through dispatch and request passes of one controller with assigned
// signalling, network and management entities, queued requests and a
// pending assign. Nothing may read or write outside the window or a page,
// and every pass must end.
#include "sys/wmp/slots.h"
#include "tests/support/traced_machine.h"
#include "xdi/io_adapter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRam = 0x1000;
int g_handle;

struct Entity {
    ENTITY e{};
    uint8_t rx[64] = {};
    IdiBuffer rbuf{};
    std::vector<uint8_t> tx;
    IdiBuffer xbuf{};
};

Entity g_entities[4];

void callback(ENTITY* e) {
    for (auto& x : g_entities) {
        if (&x.e != e) continue;
        if (e->RState != IDI_RSTATE_RC && e->RIndex == 0xFF && e->RNum == 0) {
            x.rbuf = IdiBuffer{sizeof x.rx, {}, x.rx};
            e->RBufs = &x.rbuf;
            e->RNum = 1;
        }
    }
}

struct Env : TracedMachine {
    IoAdapter a{};
    XdiEntitySlot table[32] = {};
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRam);
    // A DMA map of two pages for the entity that receives by DMA.
    std::vector<uint8_t> pages = std::vector<uint8_t>(2 * kDmaPageSize);
    DmaMapEntry map[3] = {};
    Env() {
        wmpAdapters[0].mpHandle = &g_handle;
        for (uint32_t i = 0; i < 2; ++i) {
            map[i].va = pages.data() + i * kDmaPageSize;
            map[i].physLow = 0x10000000u + i * kDmaPageSize;
            map[i].busy = 1;
        }
        a.dmaMap = map;
        a.ram = ram.data();
        a.ramLength = kRam;
        a.features = 1;
        a.running = 1;
        xdiUseSharedMemory(&a);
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
    std::memset(env.ram.data(), 0, kRam);
    std::memcpy(env.ram.data(), data, size < kRam ? size : kRam);

    const uint8_t ids[4] = {0x01, 0x22, 0xE3, 0x00};
    for (uint8_t n = 1; n <= 4; ++n) {
        Entity& x = g_entities[n - 1];
        x = Entity{};
        x.e.callback = callback;
        x.e.Id = ids[n - 1];
        x.e.e_no = n;
        x.e.RIndex = 0xFF;
        x.e.MoreInd = idiContinuationCode(ids[n - 1]);
        x.tx.assign(n == 2 ? 600 : 20, static_cast<uint8_t>(n));
        x.xbuf = IdiBuffer{static_cast<uint16_t>(x.tx.size()), {}, x.tx.data()};
        x.e.XBufs = &x.xbuf;
        x.e.XCount = 1;
        x.e.Req = n == 4 ? ASSIGN : (n == 2 ? N_DATA : 17);
        x.e.More = IDI_MORE_OUTSTANDING;
        env.table[n].entity = &x.e;
        ++a.usedEntities;
        io->assignType[n] = ids[n - 1];
        if (n < 4) io->idMap[ids[n - 1]] = n;
        xdiReqQueueAppend(io, n);
    }
    // A pending assign the card may answer, and a network entity with data areas.
    xdiEntityAssign(io, 4, 1);
    if (size >= 8) {
        uint32_t tx, rx;
        std::memcpy(&tx, data + size - 8, 4);
        std::memcpy(&rx, data + size - 4, 4);
        io->dmaLow[0x22] = tx % (2 * kRam);
        io->dmaHigh[0x22] = rx % (2 * kRam);
    }
    // The management entity receives by DMA: into a page with any length,
    // or from an entry the map does not have.
    std::memset(env.pages.data(), 0, env.pages.size());
    if (size >= 12) {
        for (uint32_t i = 0; i < 2; ++i) std::memcpy(env.pages.data() + i * kDmaPageSize, data + size - 10, 2);
        io->entityFlags[3] |= XDI_EFLAG_RX_DMA;
        io->dmaHigh[0xE3] = data[size - 12] % 4u;
    }
    for (int pass = 0; pass < 3; ++pass) {
        xdiDpcDispatch(io);
        xdiSendReq(io);
        // The card's answers may arrive again in the next pass.
        if (size > 16) env.ram[11] = data[pass], env.ram[12] = data[pass + 3];
    }
    return 0;
}
