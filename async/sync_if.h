// The "ASYNC/SYNC Conversion Layer": second row of the layer table. For each
// connected line it decides how PPP frames travel over the B-channel (raw,
// synchronous PPP, asynchronous PPP, or X.75/V.120 that need a re-accept) and
// converts them with the async HDLC coder.
#pragma once

#include "async/async_hdlc.h"
#include "ial/call_records.h"
#include "sys/wmp/layer.h"
#include "sys/base/sys_services.h"

#include <cstddef>
#include <cstdint>

struct HwInfo;

// CONFIG_LINK_PARAMETERS: PPP link parameters negotiated on a connected line.
// Framing bits: 0x100 PPP framing, 0x200 address-and-control-field
// compression, 0x400 protocol-field compression.
constexpr uint32_t LINK_FRAMING_PPP = 0x100;
constexpr uint32_t LINK_FRAMING_ACFC = 0x200;
constexpr uint32_t LINK_FRAMING_PFC = 0x400;

struct __attribute__((packed)) LinkParamRequest {
    uint32_t type; // CONFIG_LINK_PARAMETERS
    uint32_t headerPadding;
    uint32_t tailPadding;
    uint32_t maxSendFrame;
    uint32_t sendFramingBits;
    uint32_t sendCompressionBits;
    uint32_t sendAccm;
    uint8_t localMagic[4]; // big-endian, as negotiated
    uint32_t maxRecvFrame;
    uint32_t recvFramingBits;
    uint32_t recvCompressionBits;
    uint32_t recvAccm;
    uint8_t remoteMagic[4]; // big-endian
};
static_assert(sizeof(LinkParamRequest) == 52);
static_assert(offsetof(LinkParamRequest, maxSendFrame) == 12);
static_assert(offsetof(LinkParamRequest, sendAccm) == 24);
static_assert(offsetof(LinkParamRequest, localMagic) == 28);
static_assert(offsetof(LinkParamRequest, maxRecvFrame) == 32);
static_assert(offsetof(LinkParamRequest, recvAccm) == 44);
static_assert(offsetof(LinkParamRequest, remoteMagic) == 48);

// Line states.
constexpr uint32_t ASYNC_LINK_IDLE = 1;
constexpr uint32_t ASYNC_LINK_DIALING = 2;
constexpr uint32_t ASYNC_LINK_OFFERING = 4;
constexpr uint32_t ASYNC_LINK_CONNECTED = 8;
constexpr uint32_t ASYNC_LINK_DISCONNECTING = 16;

constexpr uint32_t ASYNC_SEND_BUFFER = 2144;
constexpr uint32_t ASYNC_WORK_BLOCK = 2140;
constexpr uint32_t ASYNC_WORK_BLOCKS = 3;
constexpr uint32_t ASYNC_CHUNK = 2048;     // one encoded chunk below
constexpr uint32_t ASYNC_CHUNK_V120 = 256; // V.120: header octet and 255 bytes
constexpr uint8_t ASYNC_V120_HEADER = 0x83;

struct AsyncLine {
    uint16_t lineIndex;
    uint16_t adapterIndex;
    uint32_t tag;     // LINE_TAG_ASYNC
    uint32_t state;   // ASYNC_LINK_*
    uint32_t framing; // AsyncFraming (0 not yet detected)
    connAttr attr;
    IsdnNumber number; // calling party of an offered call
    cbContext upper;
    uint8_t sendBuffer[ASYNC_SEND_BUFFER];
    pktDesc sendPkt; // carries each encoded chunk down
    AsyncEncoder enc;
    pktDesc work[ASYNC_WORK_BLOCKS];
    uint8_t workData[ASYNC_WORK_BLOCKS][ASYNC_WORK_BLOCK];
    pktDesc* curWork; // NULL while all three are held above
    AsyncDecoder dec;
    pktDesc* sendInProgress; // the chunk down below, NULL when none
    pktDesc* sendQueue;      // upper blocks, oldest first; the head is being encoded
    pktDesc* recvQueue;      // lent blocks back from below with raw data, oldest first
    pktDesc* recvNoHeader;   // V.120: the queued block detection filled, its header already skipped
    // Cause of the first failed chunk of the frame being sent, 0 when none.
    uint32_t sendChunkFailure;
    // Bit i: work[i] went up with a frame and has not come back yet. The
    // layer above may hold it past the end of the call (NDIS keeps an
    // indicated packet until the protocol returns it), so a connect does
    // not take it back.
    uint32_t workHeld;
};

struct AsyncAdapter {
    uint32_t controllers;
    uint32_t lines;
    HwInfo* hwInfo;
    NDIS_HANDLE configHandle;
    NDIS_HANDLE miniportHandle; // set: the slot is in use
    const LayerIf* lower;
    SysLock lock;
    MemDescriptor mem; // owner "asyncInit"
    AsyncLine* line;   // one per line
    uint32_t adapterIndex;
    uint32_t checkFcs; // "CheckFCS": read and traced; the decoder always checks
};

extern AsyncAdapter* asyncAdapters[kLayerMaxAdapters];
extern uint32_t asyncAdapterCount;

void* asyncInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo,
                const LayerIf** layerIf);
void asyncIfDeinit(void* context);
uint32_t asyncIfConfig(LineID id, ConfigRequest* req);
uint32_t asyncIfListen(LineID id, IalListenParam* listen);
uint32_t asyncIfDial(LineID id, IalDialParam* dial);
uint32_t asyncIfAccept(LineID id, IalAcceptParam* accept);
uint32_t asyncIfDisc(LineID id, IalDiscParam* disc);
uint32_t asyncIfSend(LineID id, pktDesc* packet);
uint32_t asyncIfRecv(LineID id, pktDesc* buffer);

void asyncCbHandler(IsdnEvent* event, void* context);

// Management values of a line ("ASYNC State", "ASYNC sendState", "ASYNC
// recvState"); false when the adapter or line does not exist.
bool asyncLineValues(uint32_t adapterIndex, uint32_t lineIndex, uint32_t* state, uint8_t* sendState,
                     uint8_t* recvState);
