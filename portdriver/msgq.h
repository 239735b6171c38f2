// The port driver's queue: a ring of length-prefixed entries inside a buffer
// that its owner provides. An entry is a u16 header (payload length in bits
// 0-14, bit 15 while it is still being written), the payload and one pad byte
// for an odd length; entries start on even offsets and never straddle the end
// of the buffer. The queue has no lock of its own: its owner serialises it.
#pragma once

#include <cstdint>

struct MsgQueue {
    uint32_t size;
    uint8_t* base;
    uint8_t* end;
    uint8_t* read;
    uint8_t* write;
    uint8_t* wrap; // null while the entries lie in one run
    uint32_t count; // payload bytes of all entries, uncommitted ones included
};

constexpr uint16_t kMsgqPending = 0x8000;
constexpr uint16_t kMsgqMaxPayload = 0x7FFF;

// Bytes an entry of payload n occupies.
constexpr uint16_t msgqFootprint(uint32_t n) {
    return uint16_t((n + 3) & ~1u);
}

void msgqInit(MsgQueue* q, void* buffer, uint32_t size);
void msgqReset(MsgQueue* q);
int msgqFits(const MsgQueue* q, uint32_t n);
uint8_t* msgqReserve(MsgQueue* q, uint32_t n);
// Whether n bytes, cut into pieces of at most `piece` bytes that each take an
// entry of payload extra + piece, all fit the queue as it stands now.
int msgqFitsSplit(const MsgQueue* q, uint32_t n, uint32_t piece, uint32_t extra);
// Clears the pending bit of an entry returned by msgqReserve.
void msgqCommit(uint8_t* payload);
int msgqPut(MsgQueue* q, const void* data, uint32_t n);
uint8_t* msgqPeek(const MsgQueue* q, uint32_t* length);
void msgqFree(MsgQueue* q);
uint8_t* msgqNext(const MsgQueue* q, const uint8_t* entry);
void msgqRemove(MsgQueue* q, uint8_t* entry);
uint32_t msgqRoom(const MsgQueue* q, uint32_t a, uint32_t* entries);
