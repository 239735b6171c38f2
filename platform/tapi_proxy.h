// Host side of the connection-oriented framework: the framework's records of
// address families, SAPs and VCs behind the handles a call manager gets, and
// the operating system's TAPI proxy as the client of the call manager's
// address family. Tests and the lab drive a miniport's call manager through
// a TapiProxy; driver code never includes this header.
//
// The proxy builds make-call parameters and SAPs as the TAPI proxy lays them
// out, records every completion and indication the call manager makes, and
// answers what the framework would answer, with scriptable results
// (synchronous success, failure or pending) for the calls a call manager
// makes into the framework.
#pragma once

#include "platform/address_table.h"
#include "platform/bounded_log.h"
#include "platform/machine.h"
#include "platform/ndis_co.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {

class TapiProxy;
struct CoAdapterState;

struct CoAf {
    uint32_t magic;
    TapiProxy* proxy;
    NDIS_HANDLE context; // the call manager's AF context
    bool open;
};

struct CoSap {
    uint32_t magic;
    TapiProxy* proxy;
    NDIS_HANDLE context; // the call manager's SAP context
    bool registered;
    bool deregistering;
    std::vector<uint8_t> bytes; // the CO_SAP as handed to the call manager
};

// The call parameters of one call in one block, alive as long as the VC.
struct CoCallBlock {
    alignas(8) uint8_t bytes[1024];
};

struct CoVc {
    uint32_t magic;
    TapiProxy* proxy;
    NDIS_HANDLE context; // the call manager's (and miniport's) VC context
    bool byCallManager;  // created by the call manager for an incoming call
    bool active;
    bool deleted;
    bool makeCallPending;
    bool closeCallPending;
    bool incomingPending; // the client pended an offered call
    CO_CALL_PARAMETERS* incomingParams;
    std::unique_ptr<CoCallBlock> call; // the client's make-call parameters
    // Blocks of earlier make-calls: the call manager may still hold them.
    std::vector<std::unique_ptr<CoCallBlock>> oldCalls;
};

// What the TAPI proxy answers to an offered call.
enum class IncomingAnswer { Pend, Accept, Refuse };

// The proxy's tables of packets by address (outstanding sends, packets it
// owns, indications not returned yet), touched a few times per frame.
template <class V> using PacketTable = AddressTable<const NDIS_PACKET, V>;

class PLATFORM_API TapiProxy {
  public:
    explicit TapiProxy(MiniportAdapter* adapter);
    ~TapiProxy();
    TapiProxy(const TapiProxy&) = delete;
    TapiProxy& operator=(const TapiProxy&) = delete;

    MiniportAdapter* adapter() const { return adapter_; }
    bool registered() const; // the miniport registered the TAPI-proxy address family

    // ---- the client's requests ------------------------------------------------------------
    NDIS_STATUS openAf(uint32_t family = CO_ADDRESS_FAMILY_TAPI_PROXY, uint32_t major = 5,
                       uint32_t minor = 1);
    NDIS_STATUS closeAf();
    bool afOpen() const { return af_ && af_->open; }
    NDIS_HANDLE afContext() const { return af_ ? af_->context : nullptr; }

    // A CO_AF_TAPI_SAP; type and length can be given wrong on purpose.
    CoSap* registerSap(uint32_t lineId, uint32_t addressId, uint32_t mediaModes, NDIS_STATUS* status,
                       uint32_t sapType = AF_TAPI_SAP_TYPE, uint32_t sapLength = sizeof(CO_AF_TAPI_SAP));
    NDIS_STATUS deregisterSap(CoSap* sap);

    CoVc* createVc(NDIS_STATUS* status);
    NDIS_STATUS deleteVc(CoVc* vc);

    struct MakeCall {
        std::u16string dest = u"12345";
        uint32_t bearerMode = 0x8;  // LINEBEARERMODE_DATA
        uint32_t mediaMode = 0x100; // LINEMEDIAMODE_DIGITALDATA
        uint32_t minRate = 0;
        uint32_t maxRate = 64000;
        uint32_t lineId = 0;
        uint32_t addressId = 0;
        bool withLineCallParams = true;
        // Size of the media-specific part as the client claims it (0: the real size).
        uint32_t claimedSpecificLength = 0;
        // DestAddress length in bytes as the client claims it (UINT32_MAX: the real length).
        uint32_t claimedDestLength = UINT32_MAX;
        // The media parameters 4 bytes off an 8-byte boundary, as a client
        // that aligns them to 4 only lays them out: the TAPI part then starts
        // off its own alignment.
        bool misalignedSpecific = false;
    };
    NDIS_STATUS makeCall(CoVc* vc, const MakeCall& call);
    NDIS_STATUS closeCall(CoVc* vc, const void* closeData = nullptr, uint32_t closeDataSize = 0);
    NDIS_STATUS modifyQoS(CoVc* vc);
    // Answers an offered call the client pended.
    void completeIncoming(CoVc* vc, NDIS_STATUS status);
    CO_CALL_PARAMETERS* callParameters(CoVc* vc) const;

    // ---- data -------------------------------------------------------------------------------------
    // A packet of the client with one buffer per entry (the bytes move into the
    // packet); an empty optional makes a buffer that has no system address. The
    // proxy owns the packet until its send completes; the newest completed
    // packets stay readable a while (kRetiredPackets) for whoever checks them.
    NDIS_PACKET* makePacket(std::vector<std::vector<uint8_t>> buffers);
    // A packet of one buffer holding a copy of `bytes`, made from a recycled
    // packet when there is one (no allocation on a long run's data path).
    NDIS_PACKET* makePacket(const uint8_t* bytes, size_t length);
    NDIS_PACKET* makePacketWithUnmapped(std::vector<std::optional<std::vector<uint8_t>>> buffers);
    void send(CoVc* vc, const std::vector<NDIS_PACKET*>& packets);
    void send(CoVc* vc, NDIS_PACKET* packet); // one packet, without building a list
    void returnPacket(NDIS_PACKET* packet);
    static constexpr size_t kRetiredPackets = 1024;
    static constexpr size_t kSparePackets = 64;
    // How many completed packets stay readable (kRetiredPackets unless a
    // client that reads none, as the lab, sets fewer: its packets are then
    // made again while they are still in the processor's cache).
    size_t keptCompletedPackets = kRetiredPackets;

    // Records of what the miniport did, the newest kept (BoundedLog: indexed as
    // a vector, total() counts all). Received bytes are copied only while
    // `keepReceivedData` is set; the length and checksum are always there.
    struct SendCompletion {
        NDIS_PACKET* packet;
        NDIS_STATUS status;
        CoVc* vc;
    };
    BoundedLog<SendCompletion> sendCompletions;
    struct Received {
        NDIS_PACKET* packet; // NULL once returned
        CoVc* vc;
        std::vector<uint8_t> data; // copy of the packet's bytes at indication
        NDIS_STATUS status;
        size_t bytes = 0;      // the packet's mapped bytes
        uint64_t checksum = 0; // dataChecksum() of those bytes
    };
    BoundedLog<Received> received;
    bool keepReceivedData = true;
    // A client that reads only the records (the lab) gives each received
    // packet back on the adapter's machine as soon as a DPC may run there,
    // as the operating system's WAN layer does, not when the host code next
    // looks: a long sleep of another machine's driver then holds none of
    // this miniport's receive buffers.
    bool returnReceived = false;
    size_t outstandingReceives() const { return indicated_.size(); }
    uint32_t receiveCompletes = 0;

  private:
    // The tables of the data path, beside the logs every frame writes: a
    // frame touches a few lines of the record, not lines all over it.
    struct OwnedPacket;
    // The packets the proxy made (until their send completes) and those
    // handed to the miniport and not completed yet, in one entry each: a
    // send and its completion find the packet in one table.
    struct Tracked {
        std::unique_ptr<OwnedPacket> owned; // null: a packet the proxy did not make
        bool sending = false;
    };
    PacketTable<Tracked> packets_;
    std::vector<std::unique_ptr<OwnedPacket>> spare_;  // retired long enough: made again
    PacketTable<uint64_t> indicated_; // not returned yet: its record's number
    std::deque<std::unique_ptr<OwnedPacket>> retired_; // completed, kept readable a while
    std::vector<NDIS_PACKET*> toReturn_; // received, given back by the queued return (returnReceived)
    uint64_t returnTicket_ = 0;
    void returnQueued();

  public:

    // ---- what the call manager told the client --------------------------------------------------------
    enum class Ev {
        OpenAfComplete,
        CloseAfComplete,
        DeregisterSapComplete,
        MakeCallComplete,
        CloseCallComplete,
        IncomingCall,
        CallConnected,
        IncomingCloseCall,
        VcCreated,
        VcDeleted,
        VcActivated,
        VcDeactivated,
    };
    struct Event {
        Ev kind;
        NDIS_STATUS status;
        CoVc* vc;
        CoSap* sap;
    };
    BoundedLog<Event> events;
    size_t count(Ev kind) const;
    const Event* last(Ev kind) const;

    // ---- scripting ----------------------------------------------------------------------------------
    IncomingAnswer incomingAnswer = IncomingAnswer::Pend;
    NDIS_STATUS refuseStatus = NDIS_STATUS_FAILURE;
    // Results the framework gives the call manager instead of its own answer
    // (queued, first used first). Activate and deactivate otherwise give the
    // miniport's VC handler's status.
    std::deque<NDIS_STATUS> createVcResults;
    std::deque<NDIS_STATUS> deleteVcResults;
    std::deque<NDIS_STATUS> activateVcResults;
    std::deque<NDIS_STATUS> deactivateVcResults;

    // VCs the framework knows (client's and call manager's), in creation order.
    std::vector<CoVc*> vcs() const;
    CoVc* lastIncomingVc() const;

    // ---- framework internals (called by the framework's C entries) -------------------------------------
    void onOpenAfComplete(NDIS_STATUS status, CoAf* af, NDIS_HANDLE context);
    void onCloseAfComplete(NDIS_STATUS status, CoAf* af);
    void onDeregisterSapComplete(NDIS_STATUS status, CoSap* sap);
    NDIS_STATUS onCreateVc(NDIS_HANDLE context, CoVc** vc);
    NDIS_STATUS onDeleteVc(CoVc* vc);
    NDIS_STATUS onActivateVc(CoVc* vc, CO_CALL_PARAMETERS* params);
    NDIS_STATUS onDeactivateVc(CoVc* vc);
    void onMakeCallComplete(NDIS_STATUS status, CoVc* vc);
    void onCloseCallComplete(NDIS_STATUS status, CoVc* vc);
    NDIS_STATUS onIncomingCall(CoSap* sap, CoVc* vc, CO_CALL_PARAMETERS* params);
    void onCallConnected(CoVc* vc);
    void onIncomingCloseCall(NDIS_STATUS status, CoVc* vc);
    void onSendComplete(NDIS_STATUS status, CoVc* vc, NDIS_PACKET* packet);
    void onIndicateReceive(CoVc* vc, NDIS_PACKET* packet);
    void onReceiveComplete();
    void adapterForgotten(); // the framework dropped the adapter's record


  private:
    const NDIS_CALL_MANAGER_CHARACTERISTICS* chars() const;
    const NDIS_CO_MINIPORT_HANDLERS* miniport() const;
    CoVc* newVc(NDIS_HANDLE context, bool byCallManager);
    static void retireVc(CoVc* vc);

    MiniportAdapter* adapter_;
    CoAdapterState* state_ = nullptr; // the framework's record of the adapter
    std::unique_ptr<CoAf> af_;
    std::vector<std::unique_ptr<CoSap>> saps_;
    std::vector<std::unique_ptr<CoVc>> vcs_;
};

// The framework's per-adapter record: what the miniport registered.
struct CoAdapterState {
    bool afRegistered = false;
    CO_ADDRESS_FAMILY family{};
    NDIS_CALL_MANAGER_CHARACTERISTICS chars{};
    bool handlersSet = false;
    NDIS_CO_MINIPORT_HANDLERS handlers{};
    TapiProxy* proxy = nullptr;
};
PLATFORM_API CoAdapterState* coAdapterState(MiniportAdapter* adapter, bool create);
PLATFORM_API void coForgetAdapter(MiniportAdapter* adapter);

// Pools: live pools and descriptors (leak checks), and failure injection for
// the next allocation of a pool of the kind.
enum class CoPoolKind { Packet, Buffer };
PLATFORM_API void coFailNextPool(CoPoolKind kind); // of the machine the caller runs on, as the three below
PLATFORM_API size_t coLivePools();
PLATFORM_API size_t coLiveDescriptors(); // packets and buffers taken from pools and not freed
// Makes the next n allocations from packet (or buffer) pools fail.
PLATFORM_API void coFailNextDescriptors(CoPoolKind kind, int n);

} // namespace platform
