// Byte ring of variable-length messages kept in place: the IDI abstraction
// layer queues its pending requests (one ring per line) and the return codes
// and indications collected by the entity callback (one ring per adapter) in
// it without any allocation of their own.
//
// A producer reserves space (queueAllocMsg), fills it and marks it complete;
// the consumer takes the oldest complete message (queuePeekMsg), works on it
// and frees it. The ring has no lock: every caller holds the layer's adapter
// lock around a reserve-and-complete pair and around a peek or a free.
#pragma once

#include <cstddef>
#include <cstdint>

struct MsgQueue {
    uint32_t capacity; // usable bytes after alignment
    uint8_t* base;     // storage as given to queueInit
    uint8_t* start;    // first 8-byte aligned address at or after base
    uint8_t* end;      // start + capacity
    uint8_t* read;     // header of the oldest message
    uint8_t* write;    // where the next message goes
    uint8_t* wrap;     // write position at which the ring wrapped, NULL while not wrapped
};

// Message header in the storage: u16 payload length, u16 flags, 4 unused bytes.
constexpr size_t MSGQ_HEADER = 8;
struct MsgHeader {
    uint16_t length;
    uint16_t flags;
    uint32_t unused;
};
static_assert(sizeof(MsgHeader) == MSGQ_HEADER);
constexpr uint16_t MSGQ_COMPLETE = 0x1;
constexpr uint16_t MSGQ_FREED = 0x2;
constexpr uint16_t MSGQ_TAKEN = 0x4;
// Longest payload whose reservation still fits the 16-bit size arithmetic.
constexpr uint32_t MSGQ_MAX_LENGTH = 0xFFFF - 15;

// Bytes a message of `length` payload bytes occupies in the ring.
constexpr uint32_t queueMsgSize(uint32_t length) { return (length + 15) & ~7u; }

void queueInit(MsgQueue* q, void* storage, uint32_t size);
void queueReset(MsgQueue* q);
inline int queueIsEmpty(const MsgQueue* q) { return (q && q->read == q->write && q->wrap == nullptr) ? 1 : 0; }
void* queueAllocMsg(MsgQueue* q, uint32_t length);
inline MsgHeader* queueHeaderOf(void* payload) {
    return reinterpret_cast<MsgHeader*>(static_cast<uint8_t*>(payload) - MSGQ_HEADER);
}
inline void queueCompleteMsg(MsgQueue*, void* payload) {
    if (!payload) return;
    queueHeaderOf(payload)->flags |= MSGQ_COMPLETE;
}
inline void queueFreeMsg(MsgQueue* q, void* payload) {
    if (!q || !payload) return;
    queueHeaderOf(payload)->flags |= MSGQ_COMPLETE | MSGQ_FREED;
}
void* queuePeekMsg(MsgQueue* q, uint32_t* length);
// Hands every message that is complete and neither freed nor taken to
// `visit`, oldest first, without taking it; `visit` may free it
// (queueFreeMsg), which drops it from the ring.
using MsgVisitor = void (*)(MsgQueue* q, void* payload, uint32_t length, void* context);
void queueVisitMsgs(MsgQueue* q, MsgVisitor visit, void* context);
