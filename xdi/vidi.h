// The DMA form of an active controller's host interface: requests go to the
// card in 32-byte entries of a request ring, return codes, indications and
// the card's system messages come back in an indication ring, both in DMA
// pages of the controller's DMA map. Larger data travel in transmit pages
// (host to card) and in receive buffers the host lends to the card.
//
// A board family that runs a controller this way calls vidiStart after the
// firmware download (before the configuration block, which tells the card
// where the rings are: xdiVidiRingGeometry) and installs the exchange with
// xdiUseVidi; FreeAdapter and ResetDeviceUnload call vidiStop.
#pragma once

#include <cstdint>

struct IoAdapter;
struct XdiIoContext;

// Geometry of the rings (hardware format).
constexpr uint32_t kVidiEntryLength = 32;
constexpr uint32_t kVidiPageLength = 4096;
constexpr uint32_t kVidiRequestLimit = 128;
constexpr uint32_t kVidiInlineLimit = 28;
constexpr uint32_t kVidiIndInlineLimit = 27;
constexpr uint32_t kVidiIndRingLength = 4064;
constexpr uint32_t kVidiIndCounterOffset = 4064;
constexpr uint32_t kVidiReqCounterRegister = 0x68;
constexpr uint8_t kVidiExternalForm = 0x8A;
constexpr uint8_t kVidiSystemId = 0xFF;

// System entries, host to card.
constexpr uint8_t VIDI_REQ_CONSUMED = 1;
constexpr uint8_t VIDI_REQ_LEND = 2;
constexpr uint8_t VIDI_REQ_IND_ACK = 3;
constexpr uint8_t VIDI_REQ_NOT_READY = 6;
constexpr uint8_t VIDI_REQ_READY = 7;
constexpr uint8_t VIDI_REQ_STOP = 8;
constexpr uint8_t VIDI_REQ_PCM = 9;
// System messages, card to host.
constexpr uint8_t VIDI_MSG_REQ_ACK = 0;
constexpr uint8_t VIDI_MSG_RETRY = 4;
constexpr uint8_t VIDI_MSG_STARTED = 5;
constexpr uint8_t VIDI_MSG_PCM = 9;
constexpr uint8_t VIDI_MSG_STOPPED = 10;
constexpr uint8_t VIDI_MSG_EVENT = 11;
// PCM answer fragment flags.
constexpr uint8_t VIDI_PCM_FIRST = 0x01;
constexpr uint8_t VIDI_PCM_LAST = 0x02;

// Request flags of the state.
constexpr uint32_t VIDI_FLAG_STOP = 0x01;
constexpr uint32_t VIDI_FLAG_PCM = 0x02;

constexpr uint16_t kVidiQueueCapacity = 511;
constexpr uint32_t kVidiRnrEntries = 255;
// DMA map entries the exchange keeps track of (a larger map lends only these
// as transmit pages and receive buffers).
constexpr uint32_t kVidiTxPages = 256;
constexpr uint16_t kVidiNone = 0xFFFF;

// Map entries the exchange took.
constexpr uint8_t VIDI_PAGE_NONE = 0;
constexpr uint8_t VIDI_PAGE_RX_HOST = 1; // receive buffer with the host (queued or held)
constexpr uint8_t VIDI_PAGE_RX_CARD = 2; // receive buffer lent to the card
constexpr uint8_t VIDI_PAGE_TX = 3;      // transmit page

// A ring of u16 values (receive-buffer indexes or Ids).
struct VidiQueue {
    uint16_t slots[kVidiQueueCapacity];
    uint16_t capacity;
    uint16_t count;
    uint16_t freeCount;
    uint16_t readPos;
    uint16_t writePos;
};

// Length word of a held indication.
constexpr uint16_t VIDI_RNR_LENGTH_MASK = 0x3FFF;
constexpr uint16_t VIDI_RNR_IN_BUFFER = 0x4000; // data still in the kept receive buffer
constexpr uint16_t VIDI_RNR_IN_BLOCK = 0x8000;  // data in the record's own block

// A held indication.
struct RnrEntry {
    uint16_t next; // list link (index, kVidiNone = end)
    uint8_t id;
    uint8_t ind;
    uint8_t indCh;
    uint8_t retries;
    uint16_t length;
    uint8_t data[32];  // short data
    uint8_t* block;    // 4096 bytes, kept for reuse once allocated
    uint16_t buffer;   // receive-buffer index (VIDI_RNR_IN_BUFFER)
};

struct VidiList {
    uint16_t head;
    uint16_t tail;
};

struct VidiState {
    uint8_t* reqPage;
    uint32_t reqPhysLow;
    uint32_t reqPhysHigh;
    uint32_t reqOffset;
    uint32_t reqPageIndex;
    uint8_t* indPage;
    uint32_t indPhysLow;
    uint32_t indPhysHigh;
    uint32_t indOffset;
    uint32_t unacked;
    uint32_t reqLimit;
    uint32_t reqCounterRegister;
    // The request counter register in the window as mapped at the start (a
    // family may move `ram` on to its interface area afterwards).
    volatile uint32_t* reqCounter;
    uint32_t reqWritten;
    uint32_t indCounterSeen;
    uint32_t indCounterOffset;
    volatile uint32_t* indCounter;
    uint32_t entryLength;
    uint32_t inlineLimit;
    uint32_t indRingLength;
    uint32_t pageLength;
    VidiQueue bufferAcks; // receive buffers to lend
    VidiQueue indAcks;    // Ids whose indications are done with
    uint32_t consumed;
    uint32_t started;
    uint32_t flags;
    uint8_t* pcmDest;
    uint32_t pcmPos;
    VidiList held;
    VidiList spare;
    VidiList free;
    RnrEntry rnr[kVidiRnrEntries];
    uint32_t rnrState;
    uint32_t indPageIndex;
    // Entity number that a transmit page still belongs to (0: none), by map
    // index: pages go back when the entity's return code says the card is
    // done with them, whatever the request core does with the entity.
    uint8_t txOwner[kVidiTxPages];
    uint32_t txOut; // transmit pages with an owner
    // What each map entry is to the exchange (VIDI_PAGE_*), by map index.
    uint8_t pageUse[kVidiTxPages];
};

int vidiStart(IoAdapter* a);
void vidiStop(IoAdapter* a);
bool vidiDpc(XdiIoContext* io);
void vidiSendReq(XdiIoContext* io);
// Sends a PCM request; the answer goes into the block's 144-byte answer area
// from its byte 2 on. 0 when the answer arrived, -1 when the wait ran out.
int vidiPcmRead(IoAdapter* a, uint8_t* block);

// Installs the exchange in a controller's operation slots (with the
// memory-mapped card-memory accessors of the shared-memory engine).
void xdiUseVidi(IoAdapter* a);
// What a family's stop operation does for a controller in this mode: asks
// the card to stop its processor and waits (up to 100 ms for the request to
// go, up to 100 ms more for the card's stop message). 0 when the card
// reported the stop, -1 (logged) when it did not.
int xdiVidiStopCpu(IoAdapter* a);
// The six words of the configuration block's ring element (request page,
// indication page, entry length, request page length, indication ring
// length, indication counter offset).
void xdiVidiRingGeometry(const IoAdapter* a, uint32_t words[6]);
