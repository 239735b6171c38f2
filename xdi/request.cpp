// The door of the active controllers: the 32 request stubs, the request
// handler every IoAdapter carries, the request core, the entity slot table
// with its request queue and assign list, and the PCM request.
#include "xdi/firmware.h"
#include "xdi/io_adapter.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <array>
#include <cstring>
#include <utility>

IoAdapter* xdiAdapterTable[kXdiMaxAdapters];

namespace {

template <int N> void xdiRequestStub(ENTITY* e) {
    IoAdapter* a = xdiAdapterTable[N];
    if (a && a->request) a->request(a, e);
}

template <int... N> constexpr auto stubTable(std::integer_sequence<int, N...>) {
    return std::array<IdiRequestFunc, sizeof...(N)>{&xdiRequestStub<N>...};
}
constexpr auto kStubs = stubTable(std::make_integer_sequence<int, kXdiMaxAdapters>{});

// The data lock, as the miniport's vesk_os_lock_enter and _leave take it
// (the driver services' lock; the site names the caller for the reader),
// in line: the request door and the request queue take it for every frame.
void lockData(IoAdapter* a, const char*) {
    sys_AcquireLock(&a->dataLock);
}
void unlockData(IoAdapter* a, const char*) {
    sys_ReleaseLock(&a->dataLock);
}

// The board's controllers are checked for a trap, or the controller itself.
void trapCheck(IoAdapter* a, uint32_t trappedValue) {
    if (a->controllerList) {
        for (uint32_t i = 0; i < a->controllerCount && i < 8; ++i) {
            IoAdapter* c = a->controllerList[i];
            if (c && c->trap) c->trap(c);
        }
    } else if (a->trap) {
        a->trap(a);
    }
    a->trapped = trappedValue;
}

// Appends entity number n to the request queue (data lock held).
void appendLocked(IoAdapter* a, uint8_t n) {
    a->entityTable[n].next = 0;
    if (a->reqTail)
        a->entityTable[a->reqTail & 0xFF].next = n;
    else
        a->reqHead = n;
    a->reqTail = n;
}

void putU64(ENTITY* e, size_t ofs, uint64_t v) {
    std::memcpy(idiSyncBytes(e) + ofs, &v, sizeof v);
}

void driverStatus(IoAdapter* a, ENTITY* e) {
    uint8_t* b = idiSyncBytes(e);
    if (b[IDI_SYNC_STATUS_REQ_OFS] == DRIVER_STATUS_POWER_OFF) {
        if (!a->notAvailable && a->disIrq) {
            a->disIrq(a);
            b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_POWER_OFF;
        }
        return;
    }
    // A controller of a board that trapped stops with it, also when its own
    // slot holds no trap record: the board's reset reloads every controller.
    // So does a board that a load left down: the check resets it, and the
    // reset loads it again.
    const IoAdapter* m = a->masterAdapter;
    const bool loadFailed = a->notAvailable && (m ? m : a)->loadFailed;
    if (a->trapped || (m && m != a && m->trapped) || loadFailed) {
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_TRAPPED;
    } else if (a->notAvailable) {
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_NOT_READY;
    } else if (a->stopReceived) {
        trapCheck(a, 4);
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_TRAPPED;
    } else {
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_OK;
        idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS, a->cardType);
        // The four information words are not defined for this layer.
        for (size_t k = 0; k < 4; ++k) idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 4 + 4 * k, 0);
    }
}

void reconfigure(IoAdapter* a, ENTITY* e) {
    uint8_t* b = idiSyncBytes(e);
    if (b[2]) DBG_L("Xdi:IDI_SYNC_REQ_RECONFIGURE - wmpStatus = 0x%x", b[2]);
    b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_OK;
    uint32_t wanted = idiSyncGetU32(e, IDI_SYNC_RECONF_PROT_OFS);
    DBG_L("Xdi:IDI_SYNC_REQ_RECONFIGURE - Protocol = 0x%x", wanted);
    uint32_t old = a->protocolId;
    uint32_t now = CheckProtocol(a->adapterIndex, a->controllerIndex, wanted);
    a->protocolId = now;
    if (now == old) return;
    // 175: the caller resets the controller, which then loads the new protocol.
    if (now == 0xFFFFFFFFu || old == 0xFFFFFFFFu) {
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_POWER_OFF;
    } else if (xdiChangeProtocolLoad(a) == 1) {
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_POWER_OFF;
        DBG_L("Xdi:IDI_SYNC_REQ_RECONFIGURE - Protocol changed");
    }
}

const CmResourceList* resetResources(ENTITY* e, size_t ofs) {
    return static_cast<const CmResourceList*>(idiSyncGetPtr(e, ofs));
}

void resetRequest(IoAdapter* a, ENTITY* e) {
    constexpr size_t kRawOfs = IDI_SYNC_RESET_RAW_OFS, kTranslatedOfs = IDI_SYNC_RESET_TRANSLATED_OFS;
    uint8_t* b = idiSyncBytes(e);
    auto answer = [b](int ok) { b[IDI_SYNC_STATUS_ANS_OFS] = ok ? DRIVER_STATUS_OK : DRIVER_STATUS_POWER_OFF; };
    switch (b[IDI_SYNC_RESET_MODE_OFS]) {
    case DRIVER_STATUS_FULL_POWER:
        DBG_L("Xdi:IDI_SYNC_REQ_RESET for full power");
        answer(ResetDeviceLoad(a, resetResources(e, kRawOfs), resetResources(e, kTranslatedOfs)));
        break;
    case DRIVER_STATUS_POWER_OFF:
        DBG_L("Xdi:IDI_SYNC_REQ_RESET for power off");
        ResetDeviceUnload(a);
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_POWER_OFF;
        break;
    case DRIVER_STATUS_TRAPPED:
        DBG_L("Xdi:IDI_SYNC_REQ_RESET - DRIVER_STATUS_TRAPPED");
        if (a->running && !a->trapped)
            trapCheck(a, 3);
        else
            DBG_L("Xdi:IDI_SYNC_REQ_RESET - do nothing");
        b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_TRAPPED;
        break;
    default:
        DBG_L("Xdi:IDI_SYNC_REQ_RESET");
        a->protocolId = CheckProtocol(a->adapterIndex, a->controllerIndex, a->protocolId);
        answer(ResetDevice(a, resetResources(e, kRawOfs), resetResources(e, kTranslatedOfs)));
        break;
    }
}

void extendedFeatures(ENTITY* e) {
    uint32_t length = idiSyncGetU32(e, IDI_SYNC_XFEAT_LEN_OFS) & 0x7FFFFFFFu;
    auto* buf = static_cast<uint8_t*>(idiSyncGetPtr(e, IDI_SYNC_XFEAT_BUF_OFS));
    if (buf) {
        std::memset(buf, 0, length);
        if (length > 0) buf[0] = 0x7F;
        if (length > 1) buf[1] = 0x01;
    }
    if (length < 2 || !buf) idiSyncPutU32(e, IDI_SYNC_XFEAT_LEN_OFS, IDI_SYNC_XFEAT_BAD_LENGTH);
}

void features2(IoAdapter* a, ENTITY* e) {
    // The caller's length counts from byte 2 of its block; the block is
    // ENTITY-sized, so nothing beyond it is touched.
    uint32_t n = idiSyncGetU32(e, IDI_SYNC_PARAM);
    if (n > sizeof(ENTITY) - IDI_SYNC_PARAM) n = sizeof(ENTITY) - IDI_SYNC_PARAM;
    uint8_t answer[6];
    uint32_t k = n < 6 ? n : 6;
    std::memcpy(answer, &k, 4);
    answer[4] = a->featureBits & 1;
    answer[5] = (a->featureBits >> 1) & 1;
    std::memset(idiSyncBytes(e) + IDI_SYNC_PARAM, 0, n);
    std::memcpy(idiSyncBytes(e) + IDI_SYNC_PARAM, answer, k);
}

void dmaOperation(IoAdapter* a, ENTITY* e) {
    uint32_t code = idiSyncGetU32(e, IDI_SYNC_PARAM);
    if (a->vidiMode) {
        if (code == 1) {
            idiSyncPutU32(e, 6, 1);
            putU64(e, 10, 1);
            idiSyncPutU32(e, 18, 1);
            idiSyncPutU32(e, 2, 0);
        } else {
            idiSyncPutU32(e, 6, 0xFFFFFFFFu);
            idiSyncPutU32(e, 2, 0);
        }
        return;
    }
    auto* map = static_cast<DmaMapEntry*>(a->dmaMap);
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    if (!map) {
        idiSyncPutU32(e, 2, kNone);
        idiSyncPutU32(e, 6, kNone);
        return;
    }
    lockData(a, "dma_op");
    const uint32_t index = idiSyncGetU32(e, 6);
    if (code == 1) {
        int taken = wmpDmaMapAllocEntry(map);
        idiSyncPutU32(e, 6, static_cast<uint32_t>(taken));
        if (taken >= 0) {
            void* va = nullptr;
            uint32_t physLow = 0;
            wmpDmaMapGetEntry(map, taken, &va, &physLow);
            putU64(e, 10, reinterpret_cast<uintptr_t>(va));
            idiSyncPutU32(e, 18, physLow);
            idiSyncPutU32(e, 2, 0);
        } else {
            idiSyncPutU32(e, 2, kNone);
        }
    } else if (code == 2 && index <= 0x7FFFFFFFu) {
        // The index to free comes from the caller: one that names no entry
        // of this map frees nothing.
        if (wmpDmaMapGetEntry(map, static_cast<int>(index), nullptr, nullptr)) {
            wmpDmaMapFreeEntry(map, static_cast<int>(index));
            idiSyncPutU32(e, 6, kNone);
            idiSyncPutU32(e, 2, 0);
        } else {
            DBG_F("xdi: Adapter %d / DMA entry %u not in the map --> free ignored", static_cast<int>(a->slot),
                  static_cast<unsigned>(index));
            idiSyncPutU32(e, 2, kNone);
            idiSyncPutU32(e, 6, kNone);
        }
    } else {
        idiSyncPutU32(e, 2, kNone);
        idiSyncPutU32(e, 6, kNone);
    }
    unlockData(a, "dma_op");
}

// The DMA map entry in use that holds a physical address: its virtual
// address, index and the offset into it.
void dmaLookup(IoAdapter* a, ENTITY* e) {
    auto* map = static_cast<DmaMapEntry*>(a->dmaMap);
    if (!map || idiSyncGetU32(e, 14) != 0 || idiSyncGetU32(e, 6) != a->slot || idiSyncGetU32(e, 2) < 32) return;
    const uint32_t address = idiSyncGetU32(e, 10);
    for (int i = 0; map[i].va; ++i) {
        const uint32_t p = map[i].physLow;
        if (!map[i].busy || address < p || uint64_t(address) >= uint64_t(p) + kDmaPageSize) continue;
        idiSyncPutU32(e, 2, 32);
        putU64(e, 18, reinterpret_cast<uintptr_t>(map[i].va));
        idiSyncPutU32(e, 26, static_cast<uint32_t>(i));
        idiSyncPutU32(e, 30, address - p);
        e->Rc = 0xFF;
        return;
    }
}

void syncRequest(IoAdapter* a, ENTITY* e) {
    uint8_t* b = idiSyncBytes(e);
    switch (e->Rc) {
    case IDI_SYNC_REQ_NAME:
        std::memcpy(b + IDI_SYNC_PARAM, a->Name, sizeof a->Name);
        b[IDI_SYNC_PARAM + sizeof a->Name - 1] = 0;
        DBG_L("xdi: Adapter %d / Name '%s'", static_cast<int>(a->slot), a->Name);
        break;
    case IDI_SYNC_REQ_SERIAL:
        idiSyncPutU32(e, IDI_SYNC_SERIAL_OFS, a->serialNumber);
        DBG_L("xdi: Adapter %d / SerialNo %ld", static_cast<int>(a->slot), static_cast<long>(a->serialNumber));
        break;
    case IDI_SYNC_REQ_PCM:
    case IDI_SYNC_REQ_PCM2:
        xdiPcmRequest(a, b);
        break;
    case IDI_SYNC_REQ_CARD_TYPE:
        idiSyncPutU32(e, IDI_SYNC_CARD_TYPE_OFS, a->cardType);
        DBG_L("xdi: Adapter %d / CardType %ld", static_cast<int>(a->slot), static_cast<long>(a->cardType));
        break;
    case IDI_SYNC_REQ_PORTDRV_HOOK:
        DBG_L("Xdi:IDI_SYNC_REQ_PORTDRV_HOOK - ignored");
        break;
    case IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES:
        extendedFeatures(e);
        break;
    case IDI_SYNC_REQ_FEATURES:
        idiSyncPutU32(e, IDI_SYNC_PARAM, a->featureWord);
        break;
    case IDI_SYNC_REQ_FEATURES2:
        features2(a, e);
        break;
    case IDI_SYNC_REQ_ADAPTER_NUMBERS:
        idiSyncPutU32(e, IDI_SYNC_ADAPNUM_SLOT_OFS, a->slot);
        idiSyncPutU32(e, IDI_SYNC_ADAPNUM_INDEX_OFS, a->controllerIndex);
        idiSyncPutU32(e, IDI_SYNC_ADAPNUM_COUNT_OFS, a->controllerCount);
        break;
    case IDI_SYNC_REQ_DMA:
        dmaOperation(a, e);
        break;
    case IDI_SYNC_REQ_ADAPTER_OPS:
        if (a->namedOp) idiSyncPutU32(e, 14, a->namedOp(a, idiSyncGetPtr(e, 2), idiSyncGetU32(e, 10)));
        break;
    case IDI_SYNC_REQ_ADAPTER_STOP:
        DBG_L("A(%d) received stop adapter command", static_cast<int>(a->slot));
        a->stopReceived = 1;
        break;
    case IDI_SYNC_REQ_DMA2:
        dmaLookup(a, e);
        break;
    case IDI_SYNC_REQ_ADAPTER_OPS_EX:
        if (a->extendedOp) {
            a->extendedOp(a, b + IDI_SYNC_PARAM);
        } else {
            putU64(e, 2, 0);
            idiSyncPutU32(e, 10, 0);
        }
        break;
    default:
        break;
    }
}

// Takes slot n out of the list that starts at *head, when it is in it (data
// lock held); *tail, when given, follows a last slot taken out.
void unlinkSlot(IoAdapter* a, uint16_t* head, uint16_t* tail, uint8_t n) {
    uint16_t prev = 0;
    // A list holds each slot once, so a walk ends within maxEntities steps.
    for (uint16_t cur = *head & 0xFF, steps = 0; cur && steps < a->maxEntities;
         prev = cur, cur = a->entityTable[cur].next, ++steps) {
        if (cur != n) continue;
        if (prev)
            a->entityTable[prev].next = a->entityTable[cur].next;
        else
            *head = a->entityTable[cur].next;
        if (tail && *tail == cur) *tail = prev;
        a->entityTable[cur].next = 0;
        return;
    }
}

// The unconditional removal of entity e reached a controller that is not
// running: its slot, when it holds e, leaves the request queue, the assign
// list and the table, its Id the maps, and e's Id becomes 0.
void releaseStopped(IoAdapter* a, ENTITY* e) {
    if (a->entityTable && (a->dataLock.flags & SYS_LOCK_INITIALIZED)) {
        lockData(a, "data_req_stopped");
        const uint8_t n = e->e_no;
        if (xdiEntityGet(&a->io, n) == e) {
            unlinkSlot(a, &a->reqHead, &a->reqTail, n);
            unlinkSlot(a, &a->assignHead, nullptr, n);
            a->entityTable[n] = XdiEntitySlot{};
            if (a->usedEntities) --a->usedEntities;
            XdiIoContext& io = a->io;
            const uint8_t id = e->Id;
            if (idiIdAssigned(id) && io.idMap[id] == n) {
                io.idMap[id] = 0;
                for (auto& owner : io.channelOwner)
                    if (owner == id) owner = 0;
                io.dmaHigh[id] = io.dmaLow[id] = 0;
            }
            io.entityFlags[n] = 0;
        }
        unlockData(a, "data_req_stopped");
    }
    e->Id = 0;
}

} // namespace

const IdiRequestFunc xdiRequestStubs[kXdiMaxAdapters] = {
    kStubs[0],  kStubs[1],  kStubs[2],  kStubs[3],  kStubs[4],  kStubs[5],  kStubs[6],  kStubs[7],
    kStubs[8],  kStubs[9],  kStubs[10], kStubs[11], kStubs[12], kStubs[13], kStubs[14], kStubs[15],
    kStubs[16], kStubs[17], kStubs[18], kStubs[19], kStubs[20], kStubs[21], kStubs[22], kStubs[23],
    kStubs[24], kStubs[25], kStubs[26], kStubs[27], kStubs[28], kStubs[29], kStubs[30], kStubs[31],
};

void IdiRequest(IoAdapter* a, ENTITY* e) {
    if (!a || !e) {
        DBG_F("IdiRequest ==> NULL Parameter - request ignored");
        return;
    }
    if (e->Req) {
        if (a->running) {
            xdiRequestCore(a, e);
            return;
        }
        DBG_F("Request - %s not initialized, Entity 0x%x ==>Rc=UNKNOWN_COMMAND", a->Name, e->Id);
        if (e->callback) e->Rc = UNKNOWN_COMMAND;
        // A controller that is not running never writes an unconditional
        // removal, and nothing answers one: it lets go of the entity now, as
        // when it is written, so that its user may free it and the table
        // keeps no pointer to it.
        if (e->Req == UREMOVE) releaseStopped(a, e);
        return;
    }
    switch (e->Rc) {
    case IDI_SYNC_REQ_XDI_DRIVER_STATUS:
        driverStatus(a, e);
        break;
    case IDI_SYNC_REQ_RECONFIGURE:
        reconfigure(a, e);
        break;
    case IDI_SYNC_REQ_RESET:
        resetRequest(a, e);
        break;
    default:
        xdiRequestCore(a, e);
        return;
    }
    e->Rc = 0xFF;
}

void xdiRequestCore(IoAdapter* a, ENTITY* e) {
    if (!e) return;
    if (!e->Req) {
        if (a) syncRequest(a, e);
        return;
    }
    DBG_R("xdi: Id 0x%x / Req 0x%x / Rc 0x%x", e->Id, e->Req, e->Rc);
    if (!a) {
        DBG_F("xdi: uninitialized Adapter used - ignore request");
        return;
    }
    lockData(a, "data_req");
    uint8_t n = 0;
    if (!idiIdAssigned(e->Id)) {
        // An assign of this entity still queued or awaited holds its slot: a
        // second one would give the entity a second slot and the card a
        // second Id for it, one of them lost for good.
        if ((e->More & IDI_MORE_OUTSTANDING) && xdiEntityGet(&a->io, e->e_no) == e) {
            unlockData(a, "data_req");
            DBG_F("xdi: Id 0x%x busy --> Req 0x%x ignored", e->Id, e->Req);
            if (!a->trapped && a->trap) a->trap(a);
            return;
        }
        if (a->usedEntities + 1u >= a->maxEntities) {
            unlockData(a, "data_req");
            DBG_F("xdi: all Ids in use (max=%d) --> Req ignored", static_cast<int>(a->maxEntities));
            return;
        }
        for (n = 1; n < a->maxEntities && a->entityTable[n].entity; ++n) {
        }
        a->entityTable[n].entity = e;
        a->entityTable[n].next = 0;
        ++a->usedEntities;
        e->e_no = n;
        e->More = 0;
        e->RIndex = 0xFF;
    } else {
        n = e->e_no;
        // The entity number comes with the caller's entity: one out of the
        // table, or a slot that no longer holds this entity (its Id kept
        // over a reset), would link a foreign slot into the queue.
        if (xdiEntityGet(&a->io, n) != e) {
            // No pass writes an unconditional removal of an entity the table
            // does not hold (its slot went with a reset of the controller),
            // and nothing answers it: the entity is let go now, as when it is
            // written, or its user would wait for it in vain.
            DBG_F("xdi: Id 0x%x with entity number %d not assigned here --> Req 0x%x ignored", e->Id,
                  static_cast<int>(n), e->Req);
            if (e->Req == UREMOVE) e->Id = 0;
            unlockData(a, "data_req");
            return;
        }
    }
    if (e->More & IDI_MORE_OUTSTANDING) {
        unlockData(a, "data_req");
        DBG_F("xdi: Id 0x%x busy --> Req 0x%x ignored", e->Id, e->Req);
        if (!a->trapped && a->trap) a->trap(a);
        return;
    }
    e->XIndex = 0;
    e->XPos = 0;
    e->More = static_cast<uint8_t>((e->More & ~IDI_MORE_WRITTEN) | IDI_MORE_OUTSTANDING);
    appendLocked(a, n);
    unlockData(a, "data_req");
    vesk_os_schedule_soft_isr(&a->dpc);
}

// ---- entity table -----------------------------------------------------------------------------

namespace {

// Takes slot n out of the assign list when it is in it (data lock held).
void unlinkAssign(IoAdapter* a, uint8_t n) {
    unlinkSlot(a, &a->assignHead, nullptr, n);
}

bool validEntity(const IoAdapter* a, uint8_t n) {
    return n != 0 && n < a->maxEntities && a->entityTable;
}

} // namespace

void xdiEntityFree(XdiIoContext* io, uint8_t n) {
    IoAdapter* a = io->adapter;
    if (!validEntity(a, n)) return;
    lockData(a, "data_free");
    if (a->entityTable[n].entity) {
        unlinkAssign(a, n);
        a->entityTable[n] = XdiEntitySlot{};
        if (a->usedEntities) --a->usedEntities;
    }
    unlockData(a, "data_free");
}

void xdiEntityAssign(XdiIoContext* io, uint8_t n, uint16_t key) {
    IoAdapter* a = io->adapter;
    if (!validEntity(a, n)) return;
    lockData(a, "data_assign");
    unlinkAssign(a, n);
    a->entityTable[n].assignKey = key;
    a->entityTable[n].next = static_cast<uint8_t>(a->assignHead);
    a->assignHead = n;
    unlockData(a, "data_assign");
}

uint8_t xdiEntityFind(XdiIoContext* io, uint16_t key) {
    IoAdapter* a = io->adapter;
    if (!a->entityTable) return 0;
    lockData(a, "data_assign_get");
    uint8_t found = 0;
    for (uint16_t cur = a->assignHead & 0xFF, steps = 0; cur && steps < a->maxEntities;
         cur = a->entityTable[cur].next, ++steps) {
        if (a->entityTable[cur].assignKey == key) {
            found = static_cast<uint8_t>(cur);
            break;
        }
    }
    // The answered slot leaves the list: its link serves the request queue next.
    if (found) unlinkAssign(a, found);
    unlockData(a, "data_assign_get");
    return found;
}

void xdiReqQueueAppend(XdiIoContext* io, uint8_t n) {
    IoAdapter* a = io->adapter;
    if (!validEntity(a, n)) return;
    lockData(a, "data_req_q");
    appendLocked(a, n);
    unlockData(a, "data_req_q");
}

namespace {

// Takes the head off the request queue and returns it (data lock held).
uint8_t popLocked(IoAdapter* a) {
    uint8_t head = static_cast<uint8_t>(a->reqHead);
    if (head && a->entityTable) {
        a->reqHead = a->entityTable[head].next;
        a->entityTable[head].next = 0;
    }
    if (!a->reqHead) a->reqTail = 0;
    return head;
}

} // namespace

void xdiReqQueueNext(XdiIoContext* io) {
    IoAdapter* a = io->adapter;
    lockData(a, "data_req_next");
    popLocked(a);
    unlockData(a, "data_req_next");
}

void xdiReqQueueRotate(XdiIoContext* io) {
    IoAdapter* a = io->adapter;
    lockData(a, "data_req_q");
    uint8_t first = popLocked(a);
    if (validEntity(a, first)) appendLocked(a, first);
    unlockData(a, "data_req_q");
}

// ---- set-up --------------------------------------------------------------------------------------

int xdiAdapterInit(IoAdapter* a, XdiEntitySlot* table, uint16_t maxEntities) {
    if (!a || !table || maxEntities < 2 || maxEntities > kXdiMaxEntitySlots) return -1;
    a->request = IdiRequest;
    a->entityTable = table;
    a->maxEntities = maxEntities;
    a->io.adapter = a;
    xdiAdapterClearTables(a);
    vesk_os_lock_init(&a->dataLock, "data");
    // The controller's deferred call runs on its own adapter's miniport handle.
    std::memset(&a->dpc, 0, sizeof a->dpc);
    NDIS_HANDLE mp = wmpGetMiniportHandle(a->adapterIndex);
    if (!mp) {
        DBG_F("xdi: A(%d) no miniport handle for the deferred call", static_cast<int>(a->slot));
        vesk_os_lock_free(&a->dataLock, "data");
        return -1;
    }
    a->dpc.timer.miniport = mp;
    a->dpc.timer.callback = [](void* context, SysTimer*, void*, void*) {
        auto* d = static_cast<VeskDpc*>(context);
        if (d && d->routine) d->routine(d, d->context);
    };
    a->dpc.timer.context = &a->dpc;
    a->dpc.routine = xdiDpcRoutine;
    a->dpc.context = a;
    sys_InitializeTimer(&a->dpc.timer);
    xdiInitDataDpc(a);
    return 0;
}

void xdiAdapterCleanup(IoAdapter* a) {
    if (!a) return;
    a->running = 0;
    vesk_os_dpc_stop(&a->dpc);
    vesk_os_lock_free(&a->dataLock, "data");
}

void xdiReleaseQueuedRemovals(IoAdapter* a) {
    if (!a->entityTable) return;
    lockData(a, "data_req_release");
    // Every slot, not only those of the request queue: a removal asked for
    // while an earlier request of the entity still awaited its answer was
    // dropped as busy and is in no queue, yet its user waits for it as well.
    for (uint16_t n = 1; n < a->maxEntities; ++n) {
        ENTITY* e = a->entityTable[n].entity;
        if (e && e->Req == UREMOVE) e->Id = 0;
    }
    unlockData(a, "data_req_release");
}

void xdiAdapterClearTables(IoAdapter* a) {
    if (a->entityTable) std::memset(a->entityTable, 0, sizeof(XdiEntitySlot) * a->maxEntities);
    a->usedEntities = 0;
    a->assignHead = a->reqHead = a->reqTail = 0;
    XdiIoContext& io = a->io;
    std::memset(io.idMap, 0, sizeof io.idMap);
    std::memset(io.assignType, 0, sizeof io.assignType);
    std::memset(io.channelOwner, 0, sizeof io.channelOwner);
    std::memset(io.channelBusy, 0, sizeof io.channelBusy);
    std::memset(io.entityFlags, 0, sizeof io.entityFlags);
    std::memset(io.dmaHigh, 0, sizeof io.dmaHigh);
    std::memset(io.dmaLow, 0, sizeof io.dmaLow);
    io.readyIntRequested = 0;
    io.removeOkSeen = 0;
}

// ---- PCM ------------------------------------------------------------------------------------------

int xdiPcmRequest(IoAdapter* a, uint8_t* block) {
    constexpr uint32_t kAnswer = 144;
    // The DMA exchange first; a card that leaves it unanswered is asked
    // through its card memory, whose time-out runs the trap check.
    if (a->vidiMode && vidiPcmRead(a, block) == 0) return 0;
    uint32_t tries = a->trapped ? 3000 : 250;
    if (a->cardProperties.hardwareFamily == 10) {
        lockData(a, "data_pcm_1");
        a->pcmRequest = block;
        a->pcmState = 1;
        unlockData(a, "data_pcm_1");
        vesk_os_schedule_soft_isr(&a->dpc);
        for (uint32_t i = 0; i < tries; ++i) {
            NdisMSleep(1000);
            lockData(a, "data_pcm_2");
            if (a->pcmState == 3) {
                a->pcmState = 0;
                a->pcmRequest = nullptr;
                unlockData(a, "data_pcm_3");
                return 0;
            }
            unlockData(a, "data_pcm_2");
            vesk_os_schedule_soft_isr(&a->dpc);
        }
        lockData(a, "data_pcm_4");
        a->pcmState = 0;
        a->pcmRequest = nullptr;
        unlockData(a, "data_pcm_4");
    } else {
        uint32_t at = static_cast<uint32_t>(a->interfaceOffset);
        a->io.mem.writeByte(&a->io, at + 1, 0);
        a->io.mem.writeByte(&a->io, at, block[2]);
        for (uint32_t i = 1; i < tries; ++i) {
            NdisMSleep(1000);
            if (a->io.mem.readByte(&a->io, at + 1)) {
                a->io.mem.readBlock(&a->io, at, block + 2, kAnswer);
                return 0;
            }
        }
    }
    if (a->trap) a->trap(a);
    return -1;
}
