// Soft-stack messages: every frame, primitive, timer expiry and event inside
// the passive adapter's host stack is a chain of 48-byte chunks taken from one
// pool. The first four data bytes of a message's first chunk are its header
// (u16 code, u16 payload length, little-endian); payload byte i lies in chunk
// (i + 4) / 32 at place (i + 4) % 32.
//
// Nothing here locks: callers run inside the stack's single pass or hold the
// stack lock. Nothing here calls the system allocator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct MsgBuf {
    MsgBuf* next_msg;   // queue link; meaningful in the first chunk only
    MsgBuf* next_chunk; // next chunk of the message; free-list link while free
    uint8_t data[32];
};
static_assert(sizeof(MsgBuf) == 48);
static_assert(offsetof(MsgBuf, next_chunk) == 8);
static_assert(offsetof(MsgBuf, data) == 16);

struct MsgList {
    MsgBuf* head; // null: empty
    MsgBuf* tail; // meaningful only while head is set
};

struct MsgCursor {
    MsgBuf* chunk;   // chunk holding the payload byte at offset; null once a read reached the end
    uint16_t offset; // payload byte index
};

constexpr uint32_t kMsgPoolChunks = 2000;    // chunks in use
constexpr uint32_t kMsgPoolAllocated = 2001; // chunks the pool memory holds room for
constexpr uint16_t kMsgFirstPayload = 28;    // payload bytes in the first chunk
constexpr uint16_t kMsgChunkData = 32;

// Chunks a message of `length` payload bytes holds.
constexpr uint32_t msg_chunks_for(uint32_t length) {
    return (length + 3) / 32 + 1;
}

// ---- header -------------------------------------------------------------------------
inline uint16_t msg_code(const MsgBuf* m) {
    return uint16_t(m->data[0] | m->data[1] << 8);
}
inline void msg_set_code(MsgBuf* m, uint16_t code) {
    m->data[0] = uint8_t(code);
    m->data[1] = uint8_t(code >> 8);
}
inline uint16_t msg_length(const MsgBuf* m) {
    return uint16_t(m->data[2] | m->data[3] << 8);
}
inline void msg_set_length(MsgBuf* m, uint16_t length) {
    m->data[2] = uint8_t(length);
    m->data[3] = uint8_t(length >> 8);
}

// ---- pool ---------------------------------------------------------------------------
// Stores the pool memory (null forgets it); returns the bytes it must have.
uint32_t SetMsgPoolMemory(void* memory);
// Makes all 2000 chunks free; every message that existed before is void.
void InitMsgPool();
uint32_t msg_free_count();
// The memory given to SetMsgPoolMemory (null when none).
void* msg_pool_memory();

// ---- allocation ---------------------------------------------------------------------
MsgBuf* msg_alloc();
MsgBuf* msg_alloc_append(MsgList* queue);
MsgBuf* msg_add_chunk(MsgBuf* chunk);

// ---- building and changing ------------------------------------------------------------
// The operations that need several chunks fail cleanly when the pool is short:
// they return null and leave a given message as it was.
MsgBuf* msg_from_bytes(const void* src, uint16_t n, MsgBuf* msg, uint16_t room);
MsgBuf* msg_copy(const MsgBuf* msg);
MsgBuf* msg_from_cursor(MsgCursor* src, uint16_t n, uint16_t room);
MsgBuf* msg_cut(MsgBuf* msg, uint16_t offset, uint16_t n);
// msg_cut done in place: payload bytes offset .. offset + n - 1 become the
// whole payload, moved within the message's own chunks; the chunks it no
// longer needs go back to the pool. Takes no chunk, so it cannot fail on a
// well-formed message (null for null, or a chain shorter than its length).
MsgBuf* msg_keep(MsgBuf* msg, uint16_t offset, uint16_t n);
// msg_keep, quicker where the kept bytes begin in the first chunk (offset 1
// to 27) and lie within the message (n at least 1, offset + n at most its
// length): the usual voice packet's payload. msg_keep_front is the same for
// a caller that has made sure of those bounds: straight to the move for its
// offset (the table is kept here only for these two; nothing else touches
// it).
using MsgKeepFn = MsgBuf* (*)(MsgBuf*, uint16_t);
extern const std::array<MsgKeepFn, kMsgFirstPayload - 1> msgKeepShifted;
inline MsgBuf* msg_keep_front(MsgBuf* msg, uint16_t offset, uint16_t n) {
    return msgKeepShifted[offset - 1u](msg, n);
}
inline MsgBuf* msg_keep_first_chunk(MsgBuf* msg, uint16_t offset, uint16_t n) {
    // Outside its bounds it is msg_keep.
    if (!msg || offset == 0 || offset >= kMsgFirstPayload || n == 0 || uint32_t(offset) + n > msg_length(msg))
        [[unlikely]] return msg_keep(msg, offset, n);
    return msg_keep_front(msg, offset, n);
}
MsgBuf* msg_insert_room(MsgBuf* msg, uint16_t n);
void msg_copy_span(MsgCursor* dst, MsgCursor* src, uint16_t n);

// The pool's free chunks: a stack of chains (see msg.cpp). Kept here only so
// that msg_free, on every message's path, is inline; nothing else touches it.
struct MsgFreeStack {
    MsgBuf* head;       // first chunk of the top chain; null: none free
    uint32_t counted;   // free chunks counted so far
    uint32_t uncounted; // top chains pushed and not counted yet
};
extern MsgFreeStack msgFreeStack;

// Returns a whole message to the pool: its chain is pushed as it is, counted
// only when a count is asked for.
inline void msg_free(MsgBuf* msg) {
    if (!msg) return;
    msg->next_msg = msgFreeStack.head;
    msgFreeStack.head = msg;
    ++msgFreeStack.uncounted;
}

// ---- reading --------------------------------------------------------------------------
uint16_t msg_read(const MsgBuf* msg, void* dst, uint16_t max, MsgCursor* cursor);
inline MsgCursor msg_cursor(MsgBuf* msg) {
    return MsgCursor{msg, 0};
}

// ---- queues ---------------------------------------------------------------------------
void msg_queue_append(MsgBuf* msg, MsgList* queue);
MsgBuf* msg_queue_push(MsgBuf* msg, MsgList* queue);
MsgBuf* msg_queue_pop(MsgList* queue);
void msg_queue_move_head(MsgList* src, MsgList* dst);
void msg_queue_free_head(MsgList* queue);
inline bool msg_queue_empty(const MsgList* queue) {
    return queue->head == nullptr;
}

// ---- tracing --------------------------------------------------------------------------
// Writes the message as trace records {u16 flag, u16 count, count bytes} of at
// most 32 chunk bytes each; the type word carries a sequence byte in its high
// byte (even on a message's first record, odd on its continuations).
void msg_trace(const MsgBuf* msg, uint8_t type, uint16_t flag);
// Sequence byte the next message's first record carries (2 after load).
uint8_t msg_trace_sequence();
