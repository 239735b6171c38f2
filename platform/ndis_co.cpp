// Connection-oriented framework stand-in: packet and buffer pools, the call
// manager's calls into the framework and the TAPI-proxy client behind them.
#include "platform/ndis_co.h"
#include "platform/internal.h"
#include "platform/tapi_proxy.h"
#include "platform/data_checksum.h"

#include <algorithm>
#include <cstring>
#include <set>

using namespace platform;

namespace {

// Packets, buffers, address families, SAPs and VCs are recognised by these tags, which the entry
// points compare before using anything else in the record. Pools are recognised differently: by
// their address being in the current machine's PoolState sets.
constexpr uint32_t kPacketPoolMagic = 0x50504f4c; // 'PPOL'
constexpr uint32_t kBufferPoolMagic = 0x42504f4c; // 'BPOL'
constexpr uint32_t kPacketMagic = 0x4e504b54;     // 'NPKT'
constexpr uint32_t kBufferMagic = 0x4e425546;     // 'NBUF'
constexpr uint32_t kFreedMagic = 0x46524545;      // 'FREE'
constexpr uint32_t kAfMagic = 0x434f4146;         // 'COAF'
constexpr uint32_t kSapMagic = 0x434f5341;        // 'COSA'
constexpr uint32_t kVcMagic = 0x434f5643;         // 'COVC'

// One packet pool. The number of packets out (used) is held at or below capacity by
// NdisAllocatePacket; spare ones do not count towards it. The reserved size is fixed for the life
// of the pool, which is why a spare packet's reserved area always fits the next user.
struct PacketPool {
    uint32_t magic;
    uint32_t capacity;
    uint32_t used;
    uint32_t reserved; // protocol-reserved bytes per packet
    // The image that was current when the pool was made. PoolState::report compares it to decide
    // whose leak this is.
    const DriverImage* image;
    std::vector<NDIS_PACKET*> spare = {}; // freed, made again by the next allocations
};

// The buffer counterpart of PacketPool. It needs no reserved size, because a buffer only describes
// memory that its caller supplies.
struct BufferPool {
    uint32_t magic;
    uint32_t capacity;
    uint32_t used;
    const DriverImage* image;
    std::vector<NDIS_BUFFER*> spare = {};
};

// The packet and buffer pools of one machine, with their descriptors. A pool
// still allocated when its image unloads (or, without an image, when the
// machine goes) is reported with the descriptors it still has out.
//
// A freed descriptor is kept (marked freed) and made again by its pool's
// next allocation: the data path allocates none per frame, and a descriptor
// freed twice is still memory the check can read.
struct PoolState : MachinePart {
    static constexpr const char* kPartKey = "ndis_pools";
    std::set<PacketPool*> packetPools;
    std::set<BufferPool*> bufferPools;
    // These two lists own the descriptors. The pools' spare lists merely point at them, so freeing
    // a pool does not delete its descriptors; they stay until the machine's PoolState is
    // destroyed.
    std::vector<NDIS_PACKET*> packets; // every descriptor made, out or spare
    std::vector<NDIS_BUFFER*> buffers;
    // Packets and buffers out together, over all pools of the machine. Allocation raises it and
    // freeing lowers it; coLiveDescriptors reads it.
    size_t descriptors = 0;
    // Failures ordered by the host. The two pool flags are used up by the next pool allocation of
    // their kind, while the two counters fail that many descriptor allocations in a row.
    bool failPacketPool = false;
    bool failBufferPool = false;
    int failPackets = 0;
    int failBuffers = 0;

    // What is left when the machine goes has been reported; it goes with it.
    ~PoolState() override {
        // The reserved area is a separate array that the packet does not free itself, so it has to
        // go first.
        for (auto* p : packets) {
            delete[] p->ProtocolReserved;
            delete p;
        }
        for (auto* b : buffers) delete b;
        for (auto* p : packetPools) delete p;
        for (auto* p : bufferPools) delete p;
    }
    // Adds one line for each pool that belongs to the given image. A null image selects the pools
    // made while no image was current.
    void report(const DriverImage* image, std::vector<std::string>& out) const override {
        for (auto* p : packetPools)
            if (p->image == image)
                out.push_back("packet pool still allocated: " + std::to_string(p->capacity) + " descriptors, " +
                              std::to_string(p->used) + " packet(s) still out");
        for (auto* p : bufferPools)
            if (p->image == image)
                out.push_back("buffer pool still allocated: " + std::to_string(p->capacity) + " descriptors, " +
                              std::to_string(p->used) + " buffer(s) still out");
    }
};

// The pools of the machine the caller runs on; null (and a report) outside any.
PoolState* pools(const char* fn) {
    Machine* m = currentMachine();
    if (!m) {
        verifierFail("ndis_co", "%s outside any machine", fn);
        return nullptr;
    }
    return &partOf<PoolState>(*m);
}

// Turns a handle from the call manager into a VC, or reports and returns null. A retired VC still
// has its valid tag, so the deleted flag is a second test with its own message; it works because
// TapiProxy keeps the record of a deleted VC.
CoVc* vcFrom(NDIS_HANDLE h, const char* fn) {
    auto* vc = static_cast<CoVc*>(h);
    if (!vc || vc->magic != kVcMagic) {
        verifierFail("ndis_co", "%s with an invalid VC handle %p", fn, h);
        return nullptr;
    }
    if (vc->deleted) {
        verifierFail("ndis_co", "%s on a deleted VC %p", fn, h);
        return nullptr;
    }
    return vc;
}

// Checks the tag alone, not whether the family is open: the open completion arrives while it is
// still closed.
CoAf* afFrom(NDIS_HANDLE h, const char* fn) {
    auto* af = static_cast<CoAf*>(h);
    if (!af || af->magic != kAfMagic) {
        verifierFail("ndis_co", "%s with an invalid address-family handle %p", fn, h);
        return nullptr;
    }
    return af;
}

CoSap* sapFrom(NDIS_HANDLE h, const char* fn) {
    auto* sap = static_cast<CoSap*>(h);
    if (!sap || sap->magic != kSapMagic) {
        verifierFail("ndis_co", "%s with an invalid SAP handle %p", fn, h);
        return nullptr;
    }
    return sap;
}

// Accepts packets from a pool as well as those a TapiProxy builds, since both carry the same tag.
// A packet given back through NdisFreePacket has the freed tag and fails here, which is how a
// second free is caught.
bool packetOk(const NDIS_PACKET* p, const char* fn) {
    if (!p || p->magic != kPacketMagic) {
        verifierFail("ndis_co", "%s with an invalid packet %p", fn, static_cast<const void*>(p));
        return false;
    }
    return true;
}

} // namespace

// ---- pools, packets, buffers ------------------------------------------------------------------

extern "C" {

// Both outputs are set to the failure result first, so each early return leaves a null pool and
// NDIS_STATUS_RESOURCES without further work.
void NdisAllocatePacketPool(NDIS_STATUS* status, NDIS_HANDLE* pool, uint32_t descriptors, uint32_t reserved) {
    *pool = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    PoolState* s = pools("NdisAllocatePacketPool");
    if (!s) return;
    if (s->failPacketPool) {
        // Cleared as it is used, so only this one allocation fails and a retry can succeed.
        s->failPacketPool = false;
        return;
    }
    auto* p = new PacketPool{kPacketPoolMagic, descriptors, 0, reserved, current().image};
    s->packetPools.insert(p);
    *pool = p;
    *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacketPool(NDIS_HANDLE pool) {
    auto* p = static_cast<PacketPool*>(pool);
    PoolState* s = pools("NdisFreePacketPool");
    // The address is looked up before anything is read through it, so a stale or foreign handle is
    // reported without being dereferenced.
    if (!s || !s->packetPools.count(p)) {
        verifierFail("ndis_co", "NdisFreePacketPool with an invalid pool %p", pool);
        return;
    }
    // Reported, but the pool is freed all the same. Packets still out are then refused by
    // NdisFreePacket, because their pool is no longer in the set.
    if (p->used) verifierFail("ndis_co", "NdisFreePacketPool with %u packets still allocated", p->used);
    s->packetPools.erase(p);
    p->magic = kFreedMagic;
    delete p;
}

// Works as NdisAllocatePacketPool does, with its own one-time failure flag.
void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* pool, uint32_t descriptors) {
    *pool = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    PoolState* s = pools("NdisAllocateBufferPool");
    if (!s) return;
    if (s->failBufferPool) {
        s->failBufferPool = false;
        return;
    }
    auto* p = new BufferPool{kBufferPoolMagic, descriptors, 0, current().image};
    s->bufferPools.insert(p);
    *pool = p;
    *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBufferPool(NDIS_HANDLE pool) {
    auto* p = static_cast<BufferPool*>(pool);
    PoolState* s = pools("NdisFreeBufferPool");
    if (!s || !s->bufferPools.count(p)) {
        verifierFail("ndis_co", "NdisFreeBufferPool with an invalid pool %p", pool);
        return;
    }
    // As with packet pools, the leak is reported and the pool still goes; its outstanding buffers
    // can no longer be freed one by one.
    if (p->used) verifierFail("ndis_co", "NdisFreeBufferPool with %u buffers still allocated", p->used);
    s->bufferPools.erase(p);
    p->magic = kFreedMagic;
    delete p;
}

// Hands out a zeroed packet, from the pool's spares if there are some and otherwise newly made.
// The order of the checks matters: an invalid pool is reported, then an ordered failure is used
// up, and only then does capacity count. With a capacity of 2, a third allocation gets
// NDIS_STATUS_RESOURCES until one of the first two is freed.
void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE pool) {
    *packet = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    auto* p = static_cast<PacketPool*>(pool);
    PoolState* s = pools("NdisAllocatePacket");
    if (!s || !s->packetPools.count(p)) {
        verifierFail("ndis_co", "NdisAllocatePacket with an invalid pool %p", pool);
        return;
    }
    if (s->failPackets > 0) {
        // Used up even when the pool is full and the allocation would have failed anyway.
        --s->failPackets;
        return;
    }
    if (p->used >= p->capacity) return;
    NDIS_PACKET* pk;
    if (!p->spare.empty()) {
        // The last freed packet is taken first, so an address can come back at once as a different
        // packet.
        pk = p->spare.back();
        p->spare.pop_back();
        // Saved across the reset below, which would otherwise overwrite the only pointer to the
        // array and leak it. The array is cleared separately, so a reused packet starts as zeroed
        // as a new one.
        uint8_t* reserved = pk->ProtocolReserved;
        *pk = NDIS_PACKET{};
        if (reserved) std::memset(reserved, 0, p->reserved);
        pk->ProtocolReserved = reserved;
    } else {
        pk = new NDIS_PACKET{};
        // The trailing parentheses zero the array. A pool without reserved bytes gives packets
        // whose ProtocolReserved is null.
        pk->ProtocolReserved = p->reserved ? new uint8_t[p->reserved]() : nullptr;
        s->packets.push_back(pk);
    }
    // Set on both paths, because a spare packet carried the freed tag and the reset removed it.
    pk->magic = kPacketMagic;
    pk->Private.Pool = p;
    ++p->used;
    ++s->descriptors;
    *packet = pk;
    *status = NDIS_STATUS_SUCCESS;
}

// Puts a packet back on its own pool's spare list, found through Private.Pool. The packets a
// TapiProxy builds have a valid tag but no pool, so they are reported here and left alone.
void NdisFreePacket(NDIS_PACKET* packet) {
    if (!packetOk(packet, "NdisFreePacket")) return;
    auto* p = static_cast<PacketPool*>(packet->Private.Pool);
    PoolState* s = pools("NdisFreePacket");
    if (!s || !s->packetPools.count(p)) {
        verifierFail("ndis_co", "NdisFreePacket of a packet %p that no pool of this machine gave",
                     static_cast<void*>(packet));
        return;
    }
    // Only a report: the packet is freed regardless and the chained buffers are not. Callers
    // unchain and free them first, since the next allocation of this packet clears its Head.
    if (packet->Private.Head) verifierFail("ndis_co", "NdisFreePacket with buffers still chained");
    --p->used;
    --s->descriptors;
    packet->magic = kFreedMagic;
    p->spare.push_back(packet);
}

// Makes a descriptor for length bytes at va. The memory is neither copied nor owned, so the caller
// keeps it valid while the buffer is in use and releases it separately.
void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE pool, void* va,
                        uint32_t length) {
    *buffer = nullptr;
    *status = NDIS_STATUS_RESOURCES;
    auto* p = static_cast<BufferPool*>(pool);
    PoolState* s = pools("NdisAllocateBuffer");
    if (!s || !s->bufferPools.count(p)) {
        verifierFail("ndis_co", "NdisAllocateBuffer with an invalid pool %p", pool);
        return;
    }
    if (s->failBuffers > 0) {
        --s->failBuffers;
        return;
    }
    if (p->used >= p->capacity) return;
    NDIS_BUFFER* b;
    if (!p->spare.empty()) {
        // The whole record is rewritten, which restores the valid tag and drops a Next left from
        // its last chain.
        b = p->spare.back();
        p->spare.pop_back();
        *b = NDIS_BUFFER{kBufferMagic, nullptr, va, length, p};
    } else {
        b = new NDIS_BUFFER{kBufferMagic, nullptr, va, length, p};
        s->buffers.push_back(b);
    }
    ++p->used;
    ++s->descriptors;
    *buffer = b;
    *status = NDIS_STATUS_SUCCESS;
}

// Returns the descriptor to its pool without touching the memory it describes. It does not look
// for a packet that still links to it, so the buffer has to be unchained beforehand.
void NdisFreeBuffer(NDIS_BUFFER* buffer) {
    if (!buffer || buffer->magic != kBufferMagic) {
        verifierFail("ndis_co", "NdisFreeBuffer with an invalid buffer %p", static_cast<void*>(buffer));
        return;
    }
    auto* p = static_cast<BufferPool*>(buffer->pool);
    PoolState* s = pools("NdisFreeBuffer");
    if (!s || !s->bufferPools.count(p)) {
        verifierFail("ndis_co", "NdisFreeBuffer of a buffer %p that no pool of this machine gave",
                     static_cast<void*>(buffer));
        return;
    }
    --p->used;
    --s->descriptors;
    buffer->magic = kFreedMagic;
    p->spare.push_back(buffer);
}

// Links one buffer before the current head. The buffer's Next is overwritten, so it must not bring
// a chain of its own. A null buffer is ignored without a report.
void NdisChainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER* buffer) {
    if (!packetOk(packet, "NdisChainBufferAtFront") || !buffer) return;
    buffer->Next = packet->Private.Head;
    packet->Private.Head = buffer;
    // In an empty packet the new head is also the last buffer; without this, NdisChainBufferAtBack
    // would take the packet for empty and replace the head.
    if (!packet->Private.Tail) packet->Private.Tail = buffer;
    // Drops the totals that NdisQueryPacket cached, so the next query walks the chain again.
    packet->Private.ValidCounts = 0;
}

// Uses Tail to append without walking the chain. Tail is null exactly when the packet is empty, a
// rule the chaining and unchaining calls keep between them.
void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer) {
    if (!packetOk(packet, "NdisChainBufferAtBack") || !buffer) return;
    buffer->Next = nullptr;
    if (packet->Private.Tail)
        packet->Private.Tail->Next = buffer;
    else
        packet->Private.Head = buffer;
    packet->Private.Tail = buffer;
    packet->Private.ValidCounts = 0;
}

// Takes the first buffer off and gives it to the caller, or gives null when the packet is empty or
// invalid. Calling it until it returns null empties a packet before it is freed.
void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer) {
    *buffer = nullptr;
    if (!packetOk(packet, "NdisUnchainBufferAtFront")) return;
    NDIS_BUFFER* b = packet->Private.Head;
    if (!b) return;
    packet->Private.Head = b->Next;
    // The removed buffer was the last one, so Tail would otherwise still point at it.
    if (!packet->Private.Head) packet->Private.Tail = nullptr;
    // Cut loose, so the caller does not reach the rest of the packet's chain through it.
    b->Next = nullptr;
    packet->Private.ValidCounts = 0;
    *buffer = b;
}

// Answers from cached totals and walks the chain only when they are stale. Buffers of 14 and 100
// bytes give a count of 2 and a length of 114. Each output may be null if not wanted; for an
// invalid packet none of them is written.
void NdisQueryPacket(NDIS_PACKET* packet, uint32_t* physicalCount, uint32_t* bufferCount,
                     NDIS_BUFFER** firstBuffer, uint32_t* totalLength) {
    if (!packetOk(packet, "NdisQueryPacket")) return;
    // Only chaining and unchaining reset this mark. A ByteCount changed in place after a query
    // does not show in the totals until the chain itself changes.
    if (!packet->Private.ValidCounts) {
        uint32_t n = 0, total = 0;
        for (NDIS_BUFFER* b = packet->Private.Head; b; b = b->Next) {
            ++n;
            total += b->ByteCount;
        }
        packet->Private.Count = n;
        // Each buffer counts as one physical piece, whatever its size or address.
        packet->Private.PhysicalCount = n;
        packet->Private.TotalLength = total;
        packet->Private.ValidCounts = 1;
    }
    if (physicalCount) *physicalCount = packet->Private.PhysicalCount;
    if (bufferCount) *bufferCount = packet->Private.Count;
    if (firstBuffer) *firstBuffer = packet->Private.Head;
    if (totalLength) *totalLength = packet->Private.TotalLength;
}

// Clears the outputs before the check, so an invalid buffer yields null and 0 instead of
// leftovers. The last parameter is ignored. A valid buffer may still report a null address, as
// makePacketWithUnmapped arranges, so callers test the address before use.
void NdisQueryBufferSafe(NDIS_BUFFER* buffer, void** va, uint32_t* length, uint32_t) {
    if (va) *va = nullptr;
    if (length) *length = 0;
    if (!buffer || buffer->magic != kBufferMagic) {
        verifierFail("ndis_co", "NdisQueryBufferSafe with an invalid buffer %p", static_cast<void*>(buffer));
        return;
    }
    if (va) *va = buffer->VirtualAddress;
    if (length) *length = buffer->ByteCount;
}

void NdisGetNextBuffer(NDIS_BUFFER* buffer, NDIS_BUFFER** next) {
    *next = buffer ? buffer->Next : nullptr;
}

void NDIS_SET_PACKET_STATUS(NDIS_PACKET* packet, NDIS_STATUS status) {
    if (packetOk(packet, "NDIS_SET_PACKET_STATUS")) packet->Status = status;
}

// An invalid packet reads as NDIS_STATUS_FAILURE, after the report.
NDIS_STATUS NDIS_GET_PACKET_STATUS(const NDIS_PACKET* packet) {
    return packetOk(packet, "NDIS_GET_PACKET_STATUS") ? packet->Status : NDIS_STATUS_FAILURE;
}

void NDIS_SET_PACKET_HEADER_SIZE(NDIS_PACKET* packet, uint32_t size) {
    if (packetOk(packet, "NDIS_SET_PACKET_HEADER_SIZE")) packet->HeaderSize = size;
}

// ---- registration -----------------------------------------------------------------------------------

void platform_CoSetMiniportHandlers(NDIS_HANDLE miniport, const NDIS_CO_MINIPORT_HANDLERS* handlers) {
    MiniportAdapter* a = adapterFromHandle(miniport, "platform_CoSetMiniportHandlers");
    if (!a || !handlers) return;
    CoAdapterState* s = coAdapterState(a, true);
    s->handlers = *handlers;
    s->handlersSet = true;
}

// Accepts one address family per adapter; a second call fails and leaves the first in place. The
// size must match the structure exactly. Both structures are copied, and TapiProxy::chars hands
// out the copy.
NDIS_STATUS NdisMCmRegisterAddressFamily(NDIS_HANDLE miniport, CO_ADDRESS_FAMILY* af,
                                         NDIS_CALL_MANAGER_CHARACTERISTICS* chars, uint32_t size) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMCmRegisterAddressFamily");
    if (!a) return NDIS_STATUS_FAILURE;
    if (!af || !chars || size != sizeof(NDIS_CALL_MANAGER_CHARACTERISTICS)) return NDIS_STATUS_INVALID_DATA;
    CoAdapterState* s = coAdapterState(a, true);
    if (s->afRegistered) return NDIS_STATUS_FAILURE;
    s->afRegistered = true;
    s->family = *af;
    s->chars = *chars;
    return NDIS_STATUS_SUCCESS;
}

// ---- the call manager's calls -------------------------------------------------------------------

void NdisCmOpenAddressFamilyComplete(NDIS_STATUS status, NDIS_HANDLE afHandle, NDIS_HANDLE afContext) {
    if (CoAf* af = afFrom(afHandle, "NdisCmOpenAddressFamilyComplete"))
        af->proxy->onOpenAfComplete(status, af, afContext);
}

void NdisCmCloseAddressFamilyComplete(NDIS_STATUS status, NDIS_HANDLE afHandle) {
    if (CoAf* af = afFrom(afHandle, "NdisCmCloseAddressFamilyComplete"))
        af->proxy->onCloseAfComplete(status, af);
}

void NdisCmDeregisterSapComplete(NDIS_STATUS status, NDIS_HANDLE sapHandle) {
    if (CoSap* sap = sapFrom(sapHandle, "NdisCmDeregisterSapComplete"))
        sap->proxy->onDeregisterSapComplete(status, sap);
}

// Creates a VC on the call manager's side. The handle is cleared first and filled only on success.
NDIS_STATUS NdisMCmCreateVc(NDIS_HANDLE miniport, NDIS_HANDLE afHandle, NDIS_HANDLE vcContext,
                            NDIS_HANDLE* vcHandle) {
    if (vcHandle) *vcHandle = nullptr;
    // Both handles are looked up before either result is tested, so two bad handles give two
    // reports.
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMCmCreateVc");
    CoAf* af = afFrom(afHandle, "NdisMCmCreateVc");
    if (!a || !af || !vcHandle) return NDIS_STATUS_FAILURE;
    // The miniport and the family must belong together, or the VC would land in the proxy of a
    // different adapter.
    if (af->proxy->adapter() != a) {
        verifierFail("ndis_co", "NdisMCmCreateVc: address family of another adapter");
        return NDIS_STATUS_FAILURE;
    }
    CoVc* vc = nullptr;
    NDIS_STATUS s = af->proxy->onCreateVc(vcContext, &vc);
    if (s == NDIS_STATUS_SUCCESS) *vcHandle = vc;
    return s;
}

NDIS_STATUS NdisMCmDeleteVc(NDIS_HANDLE vcHandle) {
    CoVc* vc = vcFrom(vcHandle, "NdisMCmDeleteVc");
    return vc ? vc->proxy->onDeleteVc(vc) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisMCmActivateVc(NDIS_HANDLE vcHandle, CO_CALL_PARAMETERS* params) {
    CoVc* vc = vcFrom(vcHandle, "NdisMCmActivateVc");
    return vc ? vc->proxy->onActivateVc(vc, params) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisMCmDeactivateVc(NDIS_HANDLE vcHandle) {
    CoVc* vc = vcFrom(vcHandle, "NdisMCmDeactivateVc");
    return vc ? vc->proxy->onDeactivateVc(vc) : NDIS_STATUS_FAILURE;
}

void NdisCmMakeCallComplete(NDIS_STATUS status, NDIS_HANDLE vcHandle, NDIS_HANDLE, NDIS_HANDLE,
                            CO_CALL_PARAMETERS*) {
    if (CoVc* vc = vcFrom(vcHandle, "NdisCmMakeCallComplete")) vc->proxy->onMakeCallComplete(status, vc);
}

void NdisCmCloseCallComplete(NDIS_STATUS status, NDIS_HANDLE vcHandle, NDIS_HANDLE) {
    if (CoVc* vc = vcFrom(vcHandle, "NdisCmCloseCallComplete")) vc->proxy->onCloseCallComplete(status, vc);
}

// Offers an incoming call to the client. NDIS_STATUS_PENDING means the answer comes later, through
// the call manager's incoming-call-complete handler.
NDIS_STATUS NdisCmDispatchIncomingCall(NDIS_HANDLE sapHandle, NDIS_HANDLE vcHandle,
                                       CO_CALL_PARAMETERS* params) {
    CoSap* sap = sapFrom(sapHandle, "NdisCmDispatchIncomingCall");
    CoVc* vc = vcFrom(vcHandle, "NdisCmDispatchIncomingCall");
    if (!sap || !vc) return NDIS_STATUS_FAILURE;
    return vc->proxy->onIncomingCall(sap, vc, params);
}

void NdisCmDispatchCallConnected(NDIS_HANDLE vcHandle) {
    if (CoVc* vc = vcFrom(vcHandle, "NdisCmDispatchCallConnected")) vc->proxy->onCallConnected(vc);
}

void NdisCmDispatchIncomingCloseCall(NDIS_STATUS status, NDIS_HANDLE vcHandle, void*, uint32_t) {
    if (CoVc* vc = vcFrom(vcHandle, "NdisCmDispatchIncomingCloseCall"))
        vc->proxy->onIncomingCloseCall(status, vc);
}

// Both the VC and the packet are checked before the proxy looks the packet up; the proxy then
// decides whether that packet was being sent at all.
void NdisMCoSendComplete(NDIS_STATUS status, NDIS_HANDLE vcHandle, NDIS_PACKET* packet) {
    CoVc* vc = vcFrom(vcHandle, "NdisMCoSendComplete");
    if (!vc || !packetOk(packet, "NdisMCoSendComplete")) return;
    vc->proxy->onSendComplete(status, vc, packet);
}

// Passes the packets on one at a time, in array order. An invalid entry is reported and skipped,
// and the others still arrive.
void NdisMCoIndicateReceivePacket(NDIS_HANDLE vcHandle, NDIS_PACKET** packets, uint32_t count) {
    CoVc* vc = vcFrom(vcHandle, "NdisMCoIndicateReceivePacket");
    if (!vc || !packets) return;
    for (uint32_t i = 0; i < count; ++i)
        if (packetOk(packets[i], "NdisMCoIndicateReceivePacket"))
            vc->proxy->onIndicateReceive(vc, packets[i]);
}

void NdisMCoReceiveComplete(NDIS_HANDLE miniport) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMCoReceiveComplete");
    if (!a) return;
    // Asks without creating: an adapter that has no connection-oriented state has no client to
    // tell.
    CoAdapterState* s = coAdapterState(a, false);
    if (s && s->proxy) s->proxy->onReceiveComplete();
}

} // extern "C"

// ---- host side ---------------------------------------------------------------------------------------

namespace platform {

// Finds the state of an adapter, making it on first use when create is set. The adapter holds the
// pointer and coForgetAdapter deletes it.
CoAdapterState* coAdapterState(MiniportAdapter* adapter, bool create) {
    if (!adapter) return nullptr;
    if (adapter->coState || !create) return adapter->coState;
    adapter->coState = new CoAdapterState;
    return adapter->coState;
}

void coForgetAdapter(MiniportAdapter* adapter) {
    if (!adapter || !adapter->coState) return;
    CoAdapterState* s = adapter->coState;
    // The proxy can outlive the adapter's state, so it must drop its pointer before the delete
    // below; its destructor would otherwise read freed memory.
    if (s->proxy) s->proxy->adapterForgotten();
    delete s;
    adapter->coState = nullptr;
}

// Orders a single failure of the next pool allocation of this kind on the current machine. Calling
// it twice before that allocation still gives one failure.
void coFailNextPool(CoPoolKind kind) {
    if (PoolState* s = pools("coFailNextPool")) (kind == CoPoolKind::Packet ? s->failPacketPool : s->failBufferPool) = true;
}

size_t coLivePools() {
    PoolState* s = pools("coLivePools");
    return s ? s->packetPools.size() + s->bufferPools.size() : 0;
}
size_t coLiveDescriptors() {
    PoolState* s = pools("coLiveDescriptors");
    return s ? s->descriptors : 0;
}

// Replaces the remaining count instead of adding to it: 3 followed by 1 leaves one failure, and 0
// cancels what is left.
void coFailNextDescriptors(CoPoolKind kind, int n) {
    if (PoolState* s = pools("coFailNextDescriptors")) (kind == CoPoolKind::Packet ? s->failPackets : s->failBuffers) = n;
}

// Keeps a client packet together with all the memory it points into. The record is held by
// unique_ptr and never moved itself, so the packet's address stays the same as ownership passes
// from packets_ to retired_ to spare_.
struct TapiProxy::OwnedPacket {
    NDIS_PACKET packet{};
    // A packet made of one copy of the client's bytes has its buffer and
    // the bytes' vector in the record (made again, it finds them beside the
    // packet instead of behind two more pointers); the others in the lists.
    bool single = false;
    NDIS_BUFFER buffer{};
    std::vector<uint8_t> bytes;
    // Held one by one on the heap, because the Next links need each buffer to stay at its address
    // while the list grows.
    std::vector<std::unique_ptr<NDIS_BUFFER>> buffers;
    // The bytes behind the VirtualAddress of each buffer, in the same order.
    std::vector<std::vector<uint8_t>> data;
};

// Attaches the client to the adapter's state, creating it if the miniport has not registered yet.
// A second client is reported and takes over from the first.
TapiProxy::TapiProxy(MiniportAdapter* adapter) : adapter_(adapter) {
    CoAdapterState* s = coAdapterState(adapter, true);
    if (s->proxy) verifierFail("tapi_proxy", "a second TAPI proxy client on one adapter");
    s->proxy = this;
    state_ = s;
}

// Called by coForgetAdapter just before it deletes the state. Afterwards registered() is false,
// and chars() and miniport() report and return null.
void TapiProxy::adapterForgotten() {
    state_ = nullptr;
}

TapiProxy::~TapiProxy() {
    // The posted task holds a plain pointer to this object, so it must not run after the
    // destructor.
    if (returnTicket_) Scheduler::instance().cancel(returnTicket_);
    CoAdapterState* s = state_;
    // Detaches only if this proxy is still the current one, since a later proxy may have taken its
    // place.
    if (s && s->proxy == this) s->proxy = nullptr;
    for (auto& v : vcs_)
        v->magic = kFreedMagic;
    for (auto& p : saps_)
        p->magic = kFreedMagic;
    if (af_) af_->magic = kFreedMagic;
}

// Asks quietly whether the family is registered, where chars() reports if it is not.
bool TapiProxy::registered() const {
    CoAdapterState* s = state_;
    return s && s->afRegistered;
}

// The client requests fetch the call manager's table through this, so a request made before
// registration is reported and fails instead of calling through an empty table.
const NDIS_CALL_MANAGER_CHARACTERISTICS* TapiProxy::chars() const {
    CoAdapterState* s = state_;
    if (!s || !s->afRegistered) {
        verifierFail("tapi_proxy", "the miniport registered no address family");
        return nullptr;
    }
    return &s->chars;
}

const NDIS_CO_MINIPORT_HANDLERS* TapiProxy::miniport() const {
    CoAdapterState* s = state_;
    if (!s || !s->handlersSet) {
        verifierFail("tapi_proxy", "the miniport registered no connection-oriented handlers");
        return nullptr;
    }
    return &s->handlers;
}

size_t TapiProxy::count(Ev kind) const {
    return size_t(
        std::count_if(events.begin(), events.end(), [kind](const Event& e) { return e.kind == kind; }));
}

const TapiProxy::Event* TapiProxy::last(Ev kind) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == kind) return &*it;
    return nullptr;
}

// Lists the VCs in order of creation, deleted ones included, because their records stay in vcs_.
// Callers that want live ones test the deleted flag.
std::vector<CoVc*> TapiProxy::vcs() const {
    std::vector<CoVc*> out;
    for (auto& v : vcs_)
        out.push_back(v.get());
    return out;
}

// The newest VC that the call manager created, whether or not it has been deleted since.
CoVc* TapiProxy::lastIncomingVc() const {
    for (auto it = vcs_.rbegin(); it != vcs_.rend(); ++it)
        if ((*it)->byCallManager) return it->get();
    return nullptr;
}

// A deleted VC keeps its small record, so that a late use of its handle is
// still recognised, but not the call blocks: a long run does not keep them.
void TapiProxy::retireVc(CoVc* vc) {
    vc->deleted = true;
    vc->call.reset();
    // Swapping with an empty vector releases the storage as well, which clear() would keep.
    std::vector<std::unique_ptr<CoCallBlock>>().swap(vc->oldCalls);
}

// Adds a record and returns its address, which serves as the VC handle. The vector holds pointers,
// so later additions do not move the record.
CoVc* TapiProxy::newVc(NDIS_HANDLE context, bool byCallManager) {
    auto vc = std::make_unique<CoVc>();
    vc->magic = kVcMagic;
    vc->proxy = this;
    vc->context = context;
    vc->byCallManager = byCallManager;
    vcs_.push_back(std::move(vc));
    return vcs_.back().get();
}

// ---- client requests ----------------------------------------------------------------------------------

NDIS_STATUS TapiProxy::openAf(uint32_t family, uint32_t major, uint32_t minor) {
    const auto* c = chars();
    if (!c || !c->CmOpenAfHandler) return NDIS_STATUS_FAILURE;
    // The record exists before the handler runs, because its address is the handle the call
    // manager gets. It is kept after a failed attempt and reused by the next.
    if (!af_) {
        af_ = std::make_unique<CoAf>();
        af_->magic = kAfMagic;
        af_->proxy = this;
    }
    CO_ADDRESS_FAMILY f{family, major, minor};
    NDIS_HANDLE ctx = nullptr;
    NDIS_STATUS s = c->CmOpenAfHandler(adapter_->miniportContext, &f, af_.get(), &ctx);
    if (s == NDIS_STATUS_SUCCESS) {
        af_->context = ctx;
        af_->open = true;
    }
    return s;
}

// Only starts the close and returns the handler's status. The open flag is cleared in
// onCloseAfComplete.
NDIS_STATUS TapiProxy::closeAf() {
    const auto* c = chars();
    if (!c || !af_ || !af_->open) return NDIS_STATUS_FAILURE;
    return c->CmCloseAfHandler(af_->context);
}

// Registers a SAP and returns its record even when the handler refuses it; the result is in
// status. Null comes back only when there is no handler table or no open family.
CoSap* TapiProxy::registerSap(uint32_t lineId, uint32_t addressId, uint32_t mediaModes, NDIS_STATUS* status,
                              uint32_t sapType, uint32_t sapLength) {
    *status = NDIS_STATUS_FAILURE;
    const auto* c = chars();
    if (!c || !afOpen()) return nullptr;
    auto sap = std::make_unique<CoSap>();
    sap->magic = kSapMagic;
    sap->proxy = this;
    // The bytes the client hands over: the header and exactly the SAP length.
    sap->bytes.assign(8 + std::max<uint32_t>(sapLength, 4), 0);
    CO_AF_TAPI_SAP t{lineId, addressId, mediaModes};
    // Type and length fill the first 8 bytes and the SAP follows. With a sapLength of 0 the block
    // is 12 bytes and no SAP data is copied; with one larger than the structure the rest stays
    // zero, so the copy never reads past t.
    std::memcpy(sap->bytes.data(), &sapType, 4);
    std::memcpy(sap->bytes.data() + 4, &sapLength, 4);
    std::memcpy(sap->bytes.data() + 8, &t, std::min<size_t>(sapLength, sizeof t));
    NDIS_HANDLE ctx = nullptr;
    CoSap* raw = sap.get();
    // Stored before the handler is called, so the handle and the bytes the call manager receives
    // stay valid after this method returns.
    saps_.push_back(std::move(sap));
    *status = c->CmRegisterSapHandler(af_->context, reinterpret_cast<CO_SAP*>(raw->bytes.data()), raw, &ctx);
    if (*status == NDIS_STATUS_SUCCESS) {
        raw->context = ctx;
        raw->registered = true;
    }
    return raw;
}

NDIS_STATUS TapiProxy::deregisterSap(CoSap* sap) {
    const auto* c = chars();
    if (!c || !sap || !sap->registered) return NDIS_STATUS_FAILURE;
    // Set before the call, because the call manager may complete from inside the handler and
    // onDeregisterSapComplete checks this flag. With a pending result it stays set until that
    // completion.
    sap->deregistering = true;
    NDIS_STATUS s = c->CmDeregisterSapHandler(sap->context);
    if (s == NDIS_STATUS_SUCCESS) {
        sap->registered = false;
        sap->deregistering = false;
    }
    return s;
}

// Creates a VC on the client's side. Any status but success, pending included, retires the new
// record and returns null.
CoVc* TapiProxy::createVc(NDIS_STATUS* status) {
    *status = NDIS_STATUS_FAILURE;
    const auto* c = chars();
    if (!c || !afOpen()) return nullptr;
    // The record has to exist first, as its address is the handle. Its context is null until the
    // handler returns.
    CoVc* vc = newVc(nullptr, false);
    NDIS_HANDLE ctx = nullptr;
    *status = c->CmCreateVcHandler(af_->context, vc, &ctx);
    if (*status != NDIS_STATUS_SUCCESS) {
        retireVc(vc);
        return nullptr;
    }
    vc->context = ctx;
    events.push_back({Ev::VcCreated, 0, vc, nullptr});
    return vc;
}

// Asks the call manager to drop its side, and retires the record only once it agrees. After a
// refusal the VC stays usable.
NDIS_STATUS TapiProxy::deleteVc(CoVc* vc) {
    const auto* c = chars();
    if (!c || !vc || vc->deleted) return NDIS_STATUS_FAILURE;
    NDIS_STATUS s = c->CmDeleteVcHandler(vc->context);
    if (s == NDIS_STATUS_SUCCESS) {
        retireVc(vc);
        events.push_back({Ev::VcDeleted, 0, vc, nullptr});
    }
    return s;
}

// Builds a call block in the layout a TAPI client sends and hands it to the make-call handler.
// Flow specs, media parameters and the TAPI records lie at fixed offsets in one byte array, and
// the caller can make some of the stated lengths differ from the real ones.
NDIS_STATUS TapiProxy::makeCall(CoVc* vc, const MakeCall& call) {
    const auto* c = chars();
    if (!c || !vc || vc->deleted) return NDIS_STATUS_FAILURE;
    // The earlier block is kept until the VC is retired, so pointers into it that the call manager
    // still holds stay valid.
    if (vc->call) vc->oldCalls.push_back(std::move(vc->call));
    vc->call = std::make_unique<CoCallBlock>();
    uint8_t* b = vc->call->bytes;
    std::memset(b, 0, sizeof vc->call->bytes);
    auto* params = reinterpret_cast<CO_CALL_PARAMETERS*>(b);
    auto* cm = reinterpret_cast<CO_CALL_MANAGER_PARAMETERS*>(b + 24);
    // Moves the media parameters and everything after them by 4 bytes: media from 104 to 108, the
    // TAPI record from 128 to 132, the destination from 360 to 364. The distances between the TAPI
    // records do not change.
    const size_t shift = call.misalignedSpecific ? 4 : 0;
    auto* media = reinterpret_cast<CO_MEDIA_PARAMETERS*>(b + 104 + shift);
    params->CallMgrParameters = cm;
    params->MediaParameters = media;
    for (FLOWSPEC* f : {&cm->Transmit, &cm->Receive}) {
        // The rates are bits per second in the request and bytes per second in a flow spec: a
        // maxRate of 64000 becomes 8000.
        f->TokenRate = call.maxRate / 8;
        f->PeakBandwidth = call.maxRate / 8;
        f->TokenBucketSize = 1536;
        f->MaxSduSize = 1536;
        f->ServiceType = SERVICETYPE_BESTEFFORT;
    }
    media->Flags = TRANSMIT_VC | RECEIVE_VC;
    media->ReceiveSizeHint = 1536;
    // The TAPI part: make-call parameters, line call parameters, destination.
    // The records are put in place by copies: they may lie off their alignment.
    const size_t kTapi = 128 + shift, kLcp = 176 + shift, kDest = 360 + shift;
    CO_AF_TAPI_MAKE_CALL_PARAMETERS tapi{};
    tapi.ulLineID = call.lineId;
    tapi.ulAddressID = call.addressId;
    size_t destBytes = call.dest.size() * 2;
    // Destination text takes two bytes per character and is cut to what remains of the block, so
    // the copy cannot run past the end.
    if (destBytes > sizeof vc->call->bytes - kDest) destBytes = sizeof vc->call->bytes - kDest;
    std::memcpy(b + kDest, call.dest.data(), destBytes);
    // UINT32_MAX asks for the real length; other values are written as given, reduced to 16 bits.
    // MaximumLength below always tells the real size.
    tapi.DestAddress.Length =
        uint16_t(call.claimedDestLength == UINT32_MAX ? destBytes : call.claimedDestLength);
    tapi.DestAddress.MaximumLength = uint16_t(destBytes);
    // Offsets count from the address descriptor itself, not from the start of the TAPI record or
    // of the block, so the descriptor's own position is subtracted. The line call parameters below
    // follow the same rule.
    tapi.DestAddress.Offset = kDest - (kTapi + offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, DestAddress));
    if (call.withLineCallParams) {
        LINE_CALL_PARAMS lcp{};
        lcp.ulTotalSize = sizeof(LINE_CALL_PARAMS);
        lcp.ulBearerMode = call.bearerMode;
        lcp.ulMinRate = call.minRate;
        lcp.ulMaxRate = call.maxRate;
        lcp.ulMediaMode = call.mediaMode;
        std::memcpy(b + kLcp, &lcp, sizeof lcp);
        tapi.LineCallParams.Length = sizeof(LINE_CALL_PARAMS);
        tapi.LineCallParams.MaximumLength = sizeof(LINE_CALL_PARAMS);
        tapi.LineCallParams.Offset =
            kLcp - (kTapi + offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, LineCallParams));
    }
    std::memcpy(b + kTapi, &tapi, sizeof tapi);
    // Runs from the TAPI record to the end of the destination: a 7-character number takes 14
    // bytes, giving 360 + 14 - 128 = 246. The place of the line call parameters counts even when
    // they are left out, since the destination does not move.
    uint32_t specific = uint32_t(kDest + destBytes - kTapi);
    media->MediaSpecific.ParamType = 0;
    // Zero means the real length, so a claimed length of zero cannot be expressed here.
    media->MediaSpecific.Length = call.claimedSpecificLength ? call.claimedSpecificLength : specific;
    bool wasPending = vc->makeCallPending;
    // Set before the handler, which may complete the call before it returns. If it does and then
    // returns pending, the flag stays cleared as onMakeCallComplete left it; any other status
    // brings back the earlier value, so a refused second call does not hide a first one still
    // pending.
    vc->makeCallPending = true;
    NDIS_HANDLE party = nullptr;
    NDIS_STATUS s = c->CmMakeCallHandler(vc->context, params, nullptr, &party);
    if (s != NDIS_STATUS_PENDING) vc->makeCallPending = wasPending;
    return s;
}

// Gives the block of the latest makeCall, or null if there was none or the VC is retired. The call
// manager sees the same memory, so changes made through this pointer are visible to it.
CO_CALL_PARAMETERS* TapiProxy::callParameters(CoVc* vc) const {
    return vc && vc->call ? reinterpret_cast<CO_CALL_PARAMETERS*>(vc->call->bytes) : nullptr;
}

NDIS_STATUS TapiProxy::closeCall(CoVc* vc, const void* closeData, uint32_t closeDataSize) {
    const auto* c = chars();
    if (!c || !vc || vc->deleted) return NDIS_STATUS_FAILURE;
    bool wasPending = vc->closeCallPending;
    // Same handling as makeCallPending: set first so that a completion inside the handler is
    // expected, and put back unless the result is pending.
    vc->closeCallPending = true;
    NDIS_STATUS s = c->CmCloseCallHandler(vc->context, nullptr, const_cast<void*>(closeData), closeDataSize);
    if (s != NDIS_STATUS_PENDING) vc->closeCallPending = wasPending;
    return s;
}

// Sends the VC's current call block again, with whatever the caller changed in it through
// callParameters.
NDIS_STATUS TapiProxy::modifyQoS(CoVc* vc) {
    const auto* c = chars();
    if (!c || !vc || vc->deleted) return NDIS_STATUS_FAILURE;
    return c->CmModifyCallQoSHandler(vc->context, callParameters(vc));
}

// Gives the client's late answer to a call that onIncomingCall left pending, passing back the
// parameters pointer received then. The call manager therefore has to keep those parameters valid
// until now.
void TapiProxy::completeIncoming(CoVc* vc, NDIS_STATUS status) {
    const auto* c = chars();
    if (!c || !vc || vc->deleted) return;
    if (!vc->incomingPending) {
        verifierFail("tapi_proxy", "completeIncoming on a VC %p without a pended incoming call",
                     static_cast<void*>(vc));
        return;
    }
    // Cleared before the handler runs, so a second completion from inside it is reported.
    vc->incomingPending = false;
    c->CmIncomingCallCompleteHandler(status, vc->context, vc->incomingParams);
}

// ---- data ------------------------------------------------------------------------------------------------

NDIS_PACKET* TapiProxy::makePacket(std::vector<std::vector<uint8_t>> buffers) {
    std::vector<std::optional<std::vector<uint8_t>>> all;
    all.reserve(buffers.size());
    for (auto& b : buffers)
        all.emplace_back(std::move(b));
    return makePacketWithUnmapped(std::move(all));
}

// Builds a packet with a single buffer holding a copy of the bytes, reusing a spare record where
// possible. The caller's memory is free again on return.
NDIS_PACKET* TapiProxy::makePacket(const uint8_t* bytes, size_t length) {
    std::unique_ptr<OwnedPacket> op;
    if (spare_.empty()) {
        op = std::make_unique<OwnedPacket>();
        op->single = true;
    } else {
        op = std::move(spare_.back());
        spare_.pop_back();
    }
    // A reused record still has the status, counts and links of its last trip, so packet and
    // buffer are both reset. Assigning to the old vector reuses its storage when it is large
    // enough.
    op->packet = NDIS_PACKET{};
    op->packet.magic = kPacketMagic;
    op->bytes.assign(bytes, bytes + length);
    NDIS_BUFFER* nb = &op->buffer;
    *nb = NDIS_BUFFER{};
    nb->magic = kBufferMagic;
    // Read only after the assign above, which may move the vector's storage.
    nb->VirtualAddress = op->bytes.data();
    nb->ByteCount = uint32_t(length);
    op->packet.Private.Head = op->packet.Private.Tail = nb;
    NDIS_PACKET* p = &op->packet;
    packets_[p].owned = std::move(op);
    return p;
}

// Builds a packet with one buffer per entry. An entry without a value becomes a buffer with a null
// address and a length of 16, so a miniport meets memory that cannot be mapped while the packet's
// total length still includes it.
NDIS_PACKET* TapiProxy::makePacketWithUnmapped(std::vector<std::optional<std::vector<uint8_t>>> buffers) {
    auto op = std::make_unique<OwnedPacket>();
    op->packet.magic = kPacketMagic;
    op->data.reserve(buffers.size());
    NDIS_BUFFER* prev = nullptr;
    for (auto& b : buffers) {
        op->data.push_back(b ? std::move(*b) : std::vector<uint8_t>(16, 0));
        auto nb = std::make_unique<NDIS_BUFFER>();
        nb->magic = kBufferMagic;
        // Testing b after the move above still works: moving out the contents leaves the optional
        // engaged.
        nb->VirtualAddress = b ? static_cast<void*>(op->data.back().data()) : nullptr;
        nb->ByteCount = uint32_t(op->data.back().size());
        if (prev)
            prev->Next = nb.get();
        else
            op->packet.Private.Head = nb.get();
        op->packet.Private.Tail = nb.get();
        prev = nb.get();
        op->buffers.push_back(std::move(nb));
    }
    NDIS_PACKET* p = &op->packet;
    packets_[p].owned = std::move(op);
    return p;
}

// Sends several packets in one handler call. It goes through a copy of the list because the
// handler takes an array it may write to. Null entries are passed on but not tracked.
void TapiProxy::send(CoVc* vc, const std::vector<NDIS_PACKET*>& packets) {
    const auto* m = miniport();
    if (!m || !m->CoSendPacketsHandler || !vc || vc->deleted) return;
    if (packets.size() == 1) return send(vc, packets[0]);
    std::vector<NDIS_PACKET*> list(packets);
    for (auto* p : list)
        if (p) packets_[p].sending = true;
    m->CoSendPacketsHandler(vc->context, list.data(), uint32_t(list.size()));
}

void TapiProxy::send(CoVc* vc, NDIS_PACKET* packet) {
    const auto* m = miniport();
    if (!m || !m->CoSendPacketsHandler || !vc || vc->deleted) return;
    if (packet) packets_[packet].sending = true;
    NDIS_PACKET* list[1] = {packet}; // the miniport's array, on the stack
    m->CoSendPacketsHandler(vc->context, list, 1);
}

// Gives a received packet back to the miniport. Taking it out of indicated_ first means a second
// return is reported and never reaches the miniport.
void TapiProxy::returnPacket(NDIS_PACKET* packet) {
    const auto* m = miniport();
    if (!m || !m->ReturnPacketHandler) return;
    uint64_t number = 0;
    if (!indicated_.take(packet, &number)) {
        verifierFail("tapi_proxy", "return of a packet %p that was not indicated",
                     static_cast<void*>(packet));
        return;
    }
    // The packet belongs to the miniport again and may be reused at once, so the log must not keep
    // pointing at it.
    if (Received* r = received.find(number)) r->packet = nullptr; // returned; the record keeps its data
    m->ReturnPacketHandler(adapter_->miniportContext, packet);
}

// ---- framework internals -----------------------------------------------------------------------------

void TapiProxy::onOpenAfComplete(NDIS_STATUS status, CoAf* af, NDIS_HANDLE context) {
    if (status == NDIS_STATUS_SUCCESS) {
        af->context = context;
        af->open = true;
    }
    events.push_back({Ev::OpenAfComplete, status, nullptr, nullptr});
}

void TapiProxy::onCloseAfComplete(NDIS_STATUS status, CoAf* af) {
    if (!af->open) verifierFail("tapi_proxy", "close of an address family that is not open");
    af->open = false;
    events.push_back({Ev::CloseAfComplete, status, nullptr, nullptr});
}

void TapiProxy::onDeregisterSapComplete(NDIS_STATUS status, CoSap* sap) {
    if (!sap->deregistering)
        verifierFail("tapi_proxy", "SAP deregistration completed that was not asked for");
    sap->deregistering = false;
    sap->registered = false;
    events.push_back({Ev::DeregisterSapComplete, status, nullptr, sap});
}

// Answers the call manager's request for a VC. A queued failure is returned in its place; a queued
// success is used up and the VC is created as usual.
NDIS_STATUS TapiProxy::onCreateVc(NDIS_HANDLE context, CoVc** out) {
    if (!createVcResults.empty()) {
        NDIS_STATUS s = createVcResults.front();
        createVcResults.pop_front();
        if (s != NDIS_STATUS_SUCCESS) return s;
    }
    *out = newVc(context, true);
    events.push_back({Ev::VcCreated, 0, *out, nullptr});
    return NDIS_STATUS_SUCCESS;
}

// A queued failure is returned before any check; a queued success only leads on to the real
// checks. Those allow deletion just for VCs the call manager made and that are not active, so
// deactivation comes first.
NDIS_STATUS TapiProxy::onDeleteVc(CoVc* vc) {
    if (!deleteVcResults.empty()) {
        NDIS_STATUS s = deleteVcResults.front();
        deleteVcResults.pop_front();
        if (s != NDIS_STATUS_SUCCESS) return s;
    }
    if (!vc->byCallManager) {
        verifierFail("tapi_proxy", "the call manager deleted a VC %p of the client", static_cast<void*>(vc));
        return NDIS_STATUS_FAILURE;
    }
    if (vc->active) return NDIS_STATUS_NOT_ACCEPTED;
    retireVc(vc);
    events.push_back({Ev::VcDeleted, 0, vc, nullptr});
    return NDIS_STATUS_SUCCESS;
}

// A queued result stands in for the miniport: its handler is not called, and a queued success
// still marks the VC active. Without one, the miniport's handler decides. The event is logged with
// the status either way.
NDIS_STATUS TapiProxy::onActivateVc(CoVc* vc, CO_CALL_PARAMETERS* params) {
    NDIS_STATUS s;
    if (!activateVcResults.empty()) {
        s = activateVcResults.front();
        activateVcResults.pop_front();
    } else {
        const auto* m = miniport();
        s = m && m->CoActivateVcHandler ? m->CoActivateVcHandler(vc->context, params) : NDIS_STATUS_FAILURE;
    }
    if (s == NDIS_STATUS_SUCCESS) {
        if (vc->active) verifierFail("tapi_proxy", "VC %p activated twice", static_cast<void*>(vc));
        vc->active = true;
    }
    events.push_back({Ev::VcActivated, s, vc, nullptr});
    return s;
}

// Mirrors onActivateVc. The VC stays active unless the result is success, and onDeleteVc then
// keeps refusing it.
NDIS_STATUS TapiProxy::onDeactivateVc(CoVc* vc) {
    NDIS_STATUS s;
    if (!deactivateVcResults.empty()) {
        s = deactivateVcResults.front();
        deactivateVcResults.pop_front();
    } else {
        const auto* m = miniport();
        s = m && m->CoDeactivateVcHandler ? m->CoDeactivateVcHandler(vc->context) : NDIS_STATUS_FAILURE;
    }
    if (s == NDIS_STATUS_SUCCESS) vc->active = false;
    events.push_back({Ev::VcDeactivated, s, vc, nullptr});
    return s;
}

void TapiProxy::onMakeCallComplete(NDIS_STATUS status, CoVc* vc) {
    if (!vc->makeCallPending)
        verifierFail("tapi_proxy", "make-call completed on VC %p without one pending",
                     static_cast<void*>(vc));
    vc->makeCallPending = false;
    events.push_back({Ev::MakeCallComplete, status, vc, nullptr});
}

// Reports a completion nobody waits for, but logs it as well, so the event list shows what the
// call manager really did.
void TapiProxy::onCloseCallComplete(NDIS_STATUS status, CoVc* vc) {
    if (!vc->closeCallPending)
        verifierFail("tapi_proxy", "close-call completed on VC %p without one pending",
                     static_cast<void*>(vc));
    vc->closeCallPending = false;
    events.push_back({Ev::CloseCallComplete, status, vc, nullptr});
}

// Logs the call and answers as incomingAnswer says. The parameters are stored for every answer,
// but only a pended call sets incomingPending, which completeIncoming requires.
NDIS_STATUS TapiProxy::onIncomingCall(CoSap* sap, CoVc* vc, CO_CALL_PARAMETERS* params) {
    events.push_back({Ev::IncomingCall, 0, vc, sap});
    vc->incomingParams = params;
    switch (incomingAnswer) {
    case IncomingAnswer::Pend:
        vc->incomingPending = true;
        return NDIS_STATUS_PENDING;
    case IncomingAnswer::Accept:
        return NDIS_STATUS_SUCCESS;
    case IncomingAnswer::Refuse:
        return refuseStatus;
    }
    return NDIS_STATUS_FAILURE;
}

void TapiProxy::onCallConnected(CoVc* vc) {
    events.push_back({Ev::CallConnected, 0, vc, nullptr});
}

void TapiProxy::onIncomingCloseCall(NDIS_STATUS status, CoVc* vc) {
    events.push_back({Ev::IncomingCloseCall, status, vc, nullptr});
}

// Ends a send: logs the result, stops tracking the packet and moves its record on. Finished
// records wait in retired_, oldest first; with keptCompletedPackets at 2, the third completion
// pushes out the first packet.
void TapiProxy::onSendComplete(NDIS_STATUS status, CoVc* vc, NDIS_PACKET* packet) {
    Tracked* t = packets_.find(packet);
    if (!t || !t->sending) {
        verifierFail("tapi_proxy", "send completion of packet %p that is not outstanding (completed twice?)",
                     static_cast<void*>(packet));
        return;
    }
    // Only the address is kept. Once the record is reused, the same address can stand for a later
    // packet.
    sendCompletions.push_back({packet, status, vc});
    // The packet is the client's again; the newest ones stay readable.
    std::unique_ptr<OwnedPacket> done = std::move(t->owned);
    // The record was moved out beforehand, because dropping the entry would destroy the packet
    // with it.
    packets_.take(packet);
    // A packet the proxy did not build has no record to keep; its owner disposes of it.
    if (!done) return;
    std::unique_ptr<OwnedPacket> old;
    if (retired_.empty() && !keptCompletedPackets) {
        old = std::move(done); // kept by no one: retired and made spare at once
    } else {
        retired_.push_back(std::move(done));
        if (retired_.size() <= keptCompletedPackets) return;
        old = std::move(retired_.front());
        retired_.pop_front();
    }
    // Only single-buffer records are reused, since makePacket fills the built-in buffer. The rest,
    // and those beyond kSparePackets, are destroyed here.
    if (old->single && spare_.size() < kSparePackets) spare_.push_back(std::move(old));
}

// Logs a received packet with its length and checksum, and queues it for return if returnReceived
// is set. Otherwise the packet stays with the client until returnPacket is called for it.
void TapiProxy::onIndicateReceive(CoVc* vc, NDIS_PACKET* packet) {
    // The record is made in its place in the log and filled there.
    indicated_.put(packet, received.total());
    Received& r = received.emplace_back(Received{packet, vc, std::vector<uint8_t>{}, packet->Status});
    DataChecksum sum;
    size_t bytes = 0;
    for (NDIS_BUFFER* b = packet->Private.Head; b; b = b->Next) {
        // A buffer without an address adds nothing to the length, the checksum or the data.
        if (!b->VirtualAddress) continue;
        const auto* p = static_cast<const uint8_t*>(b->VirtualAddress);
        sum.add(p, b->ByteCount);
        bytes += b->ByteCount;
        // Length and checksum are kept in any case; the bytes themselves only on request, which
        // saves memory in long runs.
        if (keepReceivedData) r.data.insert(r.data.end(), p, p + b->ByteCount);
    }
    r.bytes = bytes;
    r.checksum = sum.value();
    if (!returnReceived) return;
    toReturn_.push_back(packet);
    // One posted task serves all packets that arrive before it runs: three packets in one
    // indication post one task, which returns all three.
    if (returnTicket_) return;
    auto& sched = Scheduler::instance();
    // Posted to the scheduler, so the miniport gets its packets back from a separate task and not
    // from a nested call inside its own indication.
    returnTicket_ = sched.post(sched.now(), adapter_->machine, adapter_->image, RunLevel::Dispatch,
                               [this] { returnQueued(); }, "client returns received packets");
}

void TapiProxy::returnQueued() {
    // Cleared first, so a packet indicated while the loop runs can post a new task instead of
    // waiting for one that has already started.
    returnTicket_ = 0;
    std::vector<NDIS_PACKET*> packets;
    // The loop works on its own list, because the return handler may indicate more packets and so
    // add to toReturn_.
    packets.swap(toReturn_);
    for (NDIS_PACKET* p : packets) returnPacket(p);
}

void TapiProxy::onReceiveComplete() {
    ++receiveCompletes;
}

} // namespace platform
