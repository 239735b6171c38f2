// The "PPP Filter Layer": fourth row of the layer table. It watches the PPP
// control packets of every line in both directions, keeps what each side
// negotiated, hands link parameters, compression and callback results down as
// configuration requests, hides the real ACCM from the local engine and, on
// request, drops out-of-sequence or corrupt control frames.
#pragma once

#include "ial/call_records.h"
#include "ppp/ppp_parse.h"
#include "sys/wmp/layer.h"
#include "sys/base/sys_services.h"

#include <cstdint>

struct HwInfo;

constexpr uint32_t PPP_LINE_IDLE = 1;
constexpr uint32_t PPP_LINE_DIALING = 2;
constexpr uint32_t PPP_LINE_OFFERING = 4;
constexpr uint32_t PPP_LINE_CONNECTED = 8;
constexpr uint32_t PPP_LINE_DISCONNECTING = 16;

struct PppLine {
    uint32_t tag; // LINE_TAG_PPP
    uint16_t lineIndex;
    uint16_t adapterIndex;
    uint32_t state;  // "PPP State"
    uint32_t bearer; // ISDN_BC of the current call
    cbContext upper;
    PppOptionBlock local;  // what the local engine's requests asked for
    PppOptionBlock remote; // what the peer's requests asked for
    pktDesc* parsing;      // the received block while the receive filter runs
    pktDesc* held;         // upper block held back while its substitute is out
    pktDesc substitute;
    uint8_t substituteData[PPP_SUBSTITUTE_SIZE];
};

struct PppAdapter {
    uint32_t controllers;
    uint32_t lines;
    HwInfo* hwInfo;
    NDIS_HANDLE configHandle;
    NDIS_HANDLE miniportHandle; // set: the slot is in use
    const LayerIf* lower;
    uint32_t features; // YalmoFeatures
    SysLock lock;
    MemDescriptor mem; // owner "pppInit"
    PppLine* line;
    uint32_t adapterIndex;
};

extern PppAdapter* pppAdapters[kLayerMaxAdapters];
extern uint32_t pppAdapterCount;

void* pppInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo, const LayerIf** layerIf);
void pppIfDeinit(void* context);
uint32_t pppIfConfig(LineID id, ConfigRequest* req);
uint32_t pppIfListen(LineID id, IalListenParam* listen);
uint32_t pppIfDial(LineID id, IalDialParam* dial);
uint32_t pppIfAccept(LineID id, IalAcceptParam* accept);
uint32_t pppIfDisc(LineID id, IalDiscParam* disc);
uint32_t pppIfSend(LineID id, pktDesc* chain);
uint32_t pppIfRecv(LineID id, pktDesc* buffer);

void pppCbHandler(IsdnEvent* event, void* context);

PppAdapter* pppAdapterOf(const PppLine* line);

// Management: the adapter's feature mask ("YalmoFeatures", written: re-applied
// to every line) and a line's state ("PPP State").
bool pppGetFeatures(uint32_t adapterIndex, uint32_t* features);
bool pppSetFeatures(uint32_t adapterIndex, uint32_t features);
bool pppLineState(uint32_t adapterIndex, uint32_t lineIndex, uint32_t* state);
