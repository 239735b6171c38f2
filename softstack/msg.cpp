// Message pool, messages, cursors and queues of the soft stack.
#include "softstack/msg.h"

#include "softstack/os_services.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

MsgFreeStack msgFreeStack = {nullptr, 0, 0};

namespace {

MsgBuf* poolMemory = nullptr;
uint8_t traceSequence = 2;

// The free chunks: a stack of chains. freeHead is the first chunk of the top
// chain; the chunks of a chain follow through their next-chunk links and the
// first chunk's next-message link leads to the first chunk of the chain below
// (null under the last). Taking a chunk takes the top chain's first, so the
// chunks come back in the order of one free list to whose front every
// returned chain was linked: the most recently freed first, each chain in
// its own order.
//
// Returning a chain pushes it whole, without walking it: it is counted only
// when a count is asked for. The `uncountedChains` top chains are those not
// yet counted; the chunks on the stack are always freeCount plus the chunks
// of those chains. A chunk taken from an uncounted chain was never added, so
// it is not subtracted either.
MsgBuf*& freeHead = msgFreeStack.head;
uint32_t& freeCount = msgFreeStack.counted;
uint32_t& uncountedChains = msgFreeStack.uncounted;

// Counts the uncounted chains into freeCount: one walk of the chunks freed
// since the last count and not taken again since.
void settleCount() {
    MsgBuf* chain = freeHead;
    for (; uncountedChains && chain; --uncountedChains) {
        uint32_t n = 1;
        MsgBuf* c = chain;
        for (; c->next_chunk; c = c->next_chunk) ++n;
        freeCount += n;
        chain = chain->next_msg;
    }
    uncountedChains = 0;
}

// True when the pool holds at least k free chunks.
bool poolHolds(uint32_t k) {
    if (freeCount >= k) return true;
    settleCount();
    return freeCount >= k;
}

// Cuts the top chain after its n-th chunk `last`: the chunks from the first
// to `last` leave the free list as one chain.
inline void cutTop(MsgBuf* last, uint32_t n) {
    MsgBuf* chain = freeHead;
    MsgBuf* below = chain->next_msg;
    if (MsgBuf* rest = last->next_chunk) {
        rest->next_msg = below;
        freeHead = rest;
        if (!uncountedChains) freeCount -= n;
    } else {
        freeHead = below;
        if (uncountedChains)
            --uncountedChains;
        else
            freeCount -= n;
    }
    chain->next_msg = nullptr;
    last->next_chunk = nullptr;
}

// Chunks from `first` to `last` of one chain, both counted.
uint32_t chainLength(const MsgBuf* first, const MsgBuf* last) {
    uint32_t n = 1;
    for (; first != last; first = first->next_chunk) ++n;
    return n;
}

// Takes one chunk off the free list, both links cleared; null when none.
MsgBuf* takeChunk() {
    MsgBuf* c = freeHead;
    if (!c) return nullptr;
    cutTop(c, 1);
    return c;
}

// Takes k chunks (k >= 1) as one chain in free-list order; the caller has
// checked that the pool holds them. Returns the first, `last` the last.
// Whole stretches of a chain are cut off at once.
MsgBuf* takeRun(uint32_t k, MsgBuf** last) {
    MsgBuf* first = freeHead;
    // Mostly the top chain holds them all.
    MsgBuf* c = first;
    uint32_t i = 1;
    for (; i < k; ++i) {
        MsgBuf* nx = c->next_chunk;
        if (!nx) break;
        c = nx;
    }
    if (i == k) {
        cutTop(c, k);
        if (last) *last = c;
        return first;
    }
    MsgBuf* tail = nullptr;
    do {
        MsgBuf* chain = freeHead;
        MsgBuf* c = chain;
        uint32_t left = k;
        while (--left && c->next_chunk) c = c->next_chunk;
        cutTop(c, k - left);
        if (tail) tail->next_chunk = chain;
        tail = c;
        k = left;
    } while (k);
    if (last) *last = tail;
    return first;
}

// Returns a chain to the front of the free list, uncounted.
inline void freeChain(MsgBuf* first) {
    msg_free(first);
}

// Chunk `index` of a chain (0 = first), or null past its end.
MsgBuf* chunkAt(MsgBuf* first, uint32_t index) {
    MsgBuf* c = first;
    while (c && index--) c = c->next_chunk;
    return c;
}

// Cuts the chain after chunk `keepLast` (0-based) and frees the rest.
void trimAfter(MsgBuf* first, uint32_t keepLast) {
    MsgBuf* c = chunkAt(first, keepLast);
    if (!c) return;
    MsgBuf* rest = c->next_chunk;
    c->next_chunk = nullptr;
    freeChain(rest);
}

// Cursor at payload byte `offset` of a message (the chunk may be null when
// the offset lies beyond the chain).
MsgCursor cursorAt(MsgBuf* msg, uint16_t offset) {
    return MsgCursor{chunkAt(msg, (uint32_t(offset) + 4) / 32), offset};
}

// Copies a part of a chunk (n at most 32 bytes) between two places that do
// not overlap: two fixed-size moves that may overlap each other, in place of
// a library call for a length known only at run time.
void copyPart(uint8_t* dst, const uint8_t* src, uint32_t n) {
    if (n >= 16) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else {
        for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// N bytes (N at most 32) held as two words that overlap when N is not a
// word size, loaded and stored with fixed-size moves.
template <uint32_t N>
struct Piece {
    struct Wide {
        uint8_t b[16];
    };
    // The widest word that fits in N bytes.
    using Word = std::conditional_t<
        (N >= 16), Wide,
        std::conditional_t<(N >= 8), uint64_t,
                           std::conditional_t<(N >= 4), uint32_t, std::conditional_t<(N >= 2), uint16_t, uint8_t>>>>;
    static_assert(N >= 1 && N <= 2 * sizeof(Word));
    static constexpr uint32_t kHi = N - uint32_t(sizeof(Word));
    Word lo, hi;
    void load(const uint8_t* p) {
        std::memcpy(&lo, p, sizeof(Word));
        if constexpr (kHi > 0) std::memcpy(&hi, p + kHi, sizeof(Word));
    }
    void store(uint8_t* p) const {
        std::memcpy(p, &lo, sizeof(Word));
        if constexpr (kHi > 0) std::memcpy(p + kHi, &hi, sizeof(Word));
    }
};

// msg_keep's step: N bytes of the chain from place P of chunk `s` on (the
// rest of s, then the start of `next`; only the rest of s without a next
// chunk) to dst, which may overlap them: every load comes before the
// stores.
template <uint32_t P, uint32_t N>
[[gnu::always_inline]] inline void keepStep(uint8_t* dst, const MsgBuf* s, const MsgBuf* next) {
    constexpr uint32_t a = std::min(N, kMsgChunkData - P);
    constexpr uint32_t b = N - a;
    Piece<a> x;
    x.load(s->data + P);
    if constexpr (b > 0) {
        if (next) {
            Piece<b> y;
            y.load(next->data);
            x.store(dst);
            y.store(dst + a);
            return;
        }
    }
    x.store(dst);
}

// msg_keep from place P of source chunk s on: the first chunk's 28 payload
// bytes, then up to `others` whole chunks behind it, each from the same
// place of the following source chunk. Returns the last chunk filled.
template <uint32_t P>
MsgBuf* keepFrom(MsgBuf* msg, MsgBuf* s, uint32_t others) {
    constexpr uint32_t kFirst = kMsgChunkData - 4;
    constexpr uint32_t Q = (P + kFirst) % kMsgChunkData;
    MsgBuf* next = s->next_chunk;
    keepStep<P, kFirst>(msg->data + 4, s, next);
    if constexpr (P + kFirst >= kMsgChunkData) s = next;
    MsgBuf* l = msg;
    for (; others; --others) {
        MsgBuf* d = l->next_chunk;
        if (!d || !s) break;
        next = s->next_chunk;
        keepStep<Q, kMsgChunkData>(d->data, s, next);
        s = next;
        l = d;
    }
    return l;
}

using KeepFn = MsgBuf* (*)(MsgBuf*, MsgBuf*, uint32_t);
template <size_t... P>
constexpr std::array<KeepFn, sizeof...(P)> keepTable(std::index_sequence<P...>) {
    return {&keepFrom<uint32_t(P)>...};
}
// One instance for each place of the first source byte.
constexpr auto kKeepFrom = keepTable(std::make_index_sequence<kMsgChunkData>{});

// Bytes From .. To - 1 of a chunk, loaded in two parts that meet at place
// 16, where the two 16-byte stores of a chunk just copied meet: a load
// across that place would wait until both stores are done.
template <uint32_t From, uint32_t To>
struct ChunkSpan {
    static constexpr uint32_t kCut = (From < 16 && To > 16) ? 16 : To;
    static constexpr uint32_t kN1 = kCut - From;
    static constexpr uint32_t kN2 = To - kCut;
    Piece<kN1> a;
    Piece<(kN2 > 0 ? kN2 : 1)> b;
    void load(const uint8_t* chunk) {
        a.load(chunk + From);
        if constexpr (kN2 > 0) b.load(chunk + kCut);
    }
    void store(uint8_t* dst) const {
        a.store(dst);
        if constexpr (kN2 > 0) b.store(dst + kN1);
    }
};

// One chunk of shiftFrom<OFF>: returns the next chunk, null when c was the
// chain's last.
template <uint32_t OFF>
[[gnu::always_inline]] inline MsgBuf* shiftStep(MsgBuf* c) {
    constexpr uint32_t a = kMsgChunkData - OFF;
    MsgBuf* next = c->next_chunk;
    ChunkSpan<OFF, kMsgChunkData> x;
    x.load(c->data);
    if (!next) {
        x.store(c->data);
        return nullptr;
    }
    ChunkSpan<0, OFF> y;
    y.load(next->data);
    x.store(c->data);
    y.store(c->data + a);
    return next;
}

// msg_keep from place 4 + OFF of the first chunk on (OFF from 1 to 27):
// each chunk of the chain, one after the other, takes its own bytes from
// place OFF on and the first OFF bytes of the next chunk (the rest of its
// own alone without a next), every load before the stores. The first
// chunk's bytes 0 to 3 are restored by the caller. `chunks` (at least 1)
// are filled; returns the last.
template <uint32_t OFF>
MsgBuf* shiftFrom(MsgBuf* c, uint32_t chunks) {
    // An odd count: one chunk alone, then two a round.
    if (chunks & 1) {
        MsgBuf* next = shiftStep<OFF>(c);
        if (!next || chunks == 1) return c;
        c = next;
    }
    for (uint32_t pairs = chunks / 2;;) {
        MsgBuf* n1 = shiftStep<OFF>(c);
        if (!n1) return c;
        MsgBuf* n2 = shiftStep<OFF>(n1);
        if (!n2 || !--pairs) return n1;
        c = n2;
    }
}

// The end of msg_keep: the chunks after `last` go back to the pool and the
// message's length becomes n.
[[gnu::always_inline]] inline MsgBuf* keepEnd(MsgBuf* msg, MsgBuf* last, uint16_t n) {
    MsgBuf* unused = last->next_chunk;
    last->next_chunk = nullptr;
    msg_free(unused);
    msg_set_length(msg, n);
    return msg;
}

// msg_keep of n bytes from payload byte OFF - 4 on, the source beginning in
// the first chunk (a header of fewer than 28 bytes cut off): every chunk is
// filled from itself and the next, the code kept.
template <uint32_t OFF>
MsgBuf* keepShifted(MsgBuf* msg, uint16_t n) {
    uint8_t code[2] = {msg->data[0], msg->data[1]};
    MsgBuf* last = shiftFrom<OFF>(msg, msg_chunks_for(n));
    msg->data[0] = code[0];
    msg->data[1] = code[1];
    return keepEnd(msg, last, n);
}

template <size_t... K>
constexpr std::array<MsgKeepFn, sizeof...(K)> shiftTable(std::index_sequence<K...>) {
    return {&keepShifted<uint32_t(K) + 1>...};
}

// Copies n bytes into a chain from byte `place` of chunk `d` on, up to the
// chain's end; a whole chunk's span is one fixed-size copy.
void copyIntoChain(MsgBuf* d, uint32_t place, const uint8_t* bytes, uint32_t n) {
    while (n && d) {
        if (place == 0 && n >= kMsgChunkData) {
            std::memcpy(d->data, bytes, kMsgChunkData);
            bytes += kMsgChunkData;
            n -= kMsgChunkData;
        } else {
            uint32_t step = std::min<uint32_t>(n, kMsgChunkData - place);
            copyPart(d->data + place, bytes, step);
            bytes += step;
            n -= step;
        }
        place = 0;
        d = d->next_chunk;
    }
}

} // namespace

// One instance for each offset from 1 to 27 (index offset - 1).
const std::array<MsgKeepFn, kMsgFirstPayload - 1> msgKeepShifted =
    shiftTable(std::make_index_sequence<kMsgFirstPayload - 1>{});

uint32_t SetMsgPoolMemory(void* memory) {
    poolMemory = static_cast<MsgBuf*>(memory);
    if (!memory) {
        freeHead = nullptr;
        freeCount = 0;
        uncountedChains = 0;
    }
    return kMsgPoolAllocated * sizeof(MsgBuf);
}

void* msg_pool_memory() {
    return poolMemory;
}

void InitMsgPool() {
    freeHead = nullptr;
    freeCount = 0;
    uncountedChains = 0;
    if (!poolMemory) return;
    for (uint32_t i = 0; i < kMsgPoolChunks; ++i) {
        poolMemory[i].next_msg = nullptr;
        poolMemory[i].next_chunk = i + 1 < kMsgPoolChunks ? &poolMemory[i + 1] : nullptr;
    }
    freeHead = &poolMemory[0];
    freeCount = kMsgPoolChunks;
}

uint32_t msg_free_count() {
    settleCount();
    return freeCount;
}

MsgBuf* msg_alloc() {
    return takeChunk();
}

MsgBuf* msg_alloc_append(MsgList* queue) {
    MsgBuf* m = takeChunk();
    if (m) msg_queue_append(m, queue);
    return m;
}

MsgBuf* msg_add_chunk(MsgBuf* chunk) {
    MsgBuf* c = takeChunk();
    if (c && chunk) chunk->next_chunk = c;
    return c;
}

void msg_copy_span(MsgCursor* dst, MsgCursor* src, uint16_t n) {
    uint32_t dplace = (uint32_t(dst->offset) + 4) % 32;
    uint32_t splace = (uint32_t(src->offset) + 4) % 32;
    while (n && dst->chunk && src->chunk) {
        uint32_t step = std::min<uint32_t>({uint32_t(n), 32 - dplace, 32 - splace});
        std::memmove(dst->chunk->data + dplace, src->chunk->data + splace, step);
        n = uint16_t(n - step);
        dplace += step;
        splace += step;
        dst->offset = uint16_t(dst->offset + step);
        src->offset = uint16_t(src->offset + step);
        if (dplace == 32) {
            dst->chunk = dst->chunk->next_chunk;
            dplace = 0;
        }
        if (splace == 32) {
            src->chunk = src->chunk->next_chunk;
            splace = 0;
        }
    }
}

namespace {

// msg_from_bytes of n bytes (at least 1) into a new message, where the top
// free chain is long enough (mostly it is): the bytes are copied into it in
// place as it is walked (a free chunk's data may change, its links do not)
// and it is cut behind the last one. Null, the free list as it was, when
// the chain is too short.
[[gnu::always_inline]] inline MsgBuf* fromBytesInTop(const uint8_t* bytes, uint32_t n) {
    MsgBuf* first = freeHead;
    MsgBuf* d = first;
    uint32_t head = std::min<uint32_t>(n, kMsgFirstPayload);
    copyPart(d->data + 4, bytes, head);
    const uint8_t* at = bytes + head;
    uint32_t left = n - head;
    while (left) {
        d = d->next_chunk;
        if (!d) return nullptr;
        if (left >= kMsgChunkData) {
            std::memcpy(d->data, at, kMsgChunkData);
            at += kMsgChunkData;
            left -= kMsgChunkData;
        } else {
            copyPart(d->data, at, left);
            left = 0;
        }
    }
    cutTop(d, uncountedChains ? 0 : chainLength(first, d));
    msg_set_length(first, uint16_t(n));
    return first;
}

[[gnu::noinline]] MsgBuf* fromBytes(const void* src, uint16_t n, MsgBuf* msg, uint16_t room);

} // namespace

MsgBuf* msg_from_bytes(const void* src, uint16_t n, MsgBuf* msg, uint16_t room) {
    if (!msg && !room && n && freeHead)
        if (MsgBuf* m = fromBytesInTop(static_cast<const uint8_t*>(src), n)) return m;
    return fromBytes(src, n, msg, room);
}

namespace {

// msg_from_bytes past the top free chain.
MsgBuf* fromBytes(const void* src, uint16_t n, MsgBuf* msg, uint16_t room) {
    const auto* bytes = static_cast<const uint8_t*>(src);
    if (!msg) {
        uint32_t total = uint32_t(room) + n;
        if (total > 0xFFFF) return nullptr;
        uint32_t k = msg_chunks_for(total);
        if (!poolHolds(k)) return nullptr;
        msg = takeRun(k, nullptr);
        msg_set_length(msg, uint16_t(total));
        if (n) copyIntoChain(cursorAt(msg, room).chunk, (uint32_t(room) + 4) % 32, bytes, n);
        return msg;
    }
    uint32_t len = msg_length(msg);
    uint32_t total = len + n;
    if (total > 0xFFFF) return nullptr;
    uint32_t need = msg_chunks_for(total) - msg_chunks_for(len);
    if (!poolHolds(need)) return nullptr;
    MsgBuf* last = chunkAt(msg, msg_chunks_for(len) - 1);
    for (uint32_t i = 0; i < n;) {
        uint32_t place = (len + i + 4) % 32;
        // A full last chunk: the copy goes on in a new one.
        if (place == 0) last = msg_add_chunk(last);
        uint32_t step = std::min<uint32_t>(n - i, 32 - place);
        std::memcpy(last->data + place, bytes + i, step);
        i += step;
    }
    msg_set_length(msg, uint16_t(total));
    return msg;
}

} // namespace

MsgBuf* msg_copy(const MsgBuf* msg) {
    if (!msg || !freeHead) return nullptr;
    // Mostly the top free chain is long enough: the chunks are copied into
    // it in place (a free chunk's data may change, its links do not) and
    // it is cut behind the last one, all in one walk.
    // The chunks taken are counted only when the top chain is a counted
    // one (rare: a chain freed since is on top mostly).
    MsgBuf* first = freeHead;
    MsgBuf* d = first;
    const MsgBuf* c = msg;
    for (;;) {
        std::memcpy(d->data, c->data, kMsgChunkData);
        c = c->next_chunk;
        if (!c) {
            cutTop(d, uncountedChains ? 0 : chainLength(first, d));
            return first;
        }
        if (!d->next_chunk) break;
        d = d->next_chunk;
    }
    // Longer than the top chain: the chunks the pool holds, or nothing.
    uint32_t k = 0;
    for (c = msg; c; c = c->next_chunk) ++k;
    if (!poolHolds(k)) return nullptr;
    first = takeRun(k, nullptr);
    d = first;
    for (c = msg; c; c = c->next_chunk, d = d->next_chunk) std::memcpy(d->data, c->data, kMsgChunkData);
    return first;
}

MsgBuf* msg_from_cursor(MsgCursor* src, uint16_t n, uint16_t room) {
    uint32_t total = uint32_t(room) + n;
    if (total > 0xFFFF) return nullptr;
    uint32_t k = msg_chunks_for(total);
    if (!poolHolds(k)) return nullptr;
    MsgBuf* msg = takeRun(k, nullptr);
    MsgCursor d = cursorAt(msg, room);
    msg_copy_span(&d, src, n);
    msg_set_length(msg, uint16_t(total));
    return msg;
}

MsgBuf* msg_cut(MsgBuf* msg, uint16_t offset, uint16_t n) {
    if (!msg) return nullptr;
    uint16_t len = msg_length(msg);
    offset = std::min(offset, len);
    n = std::min<uint16_t>(n, uint16_t(len - offset));
    if (offset > 0) {
        // Copy the first chunk and read from the copy's chain: the source then
        // runs at least 32 + offset bytes ahead of what is written.
        MsgBuf* copy = takeChunk();
        if (!copy) return nullptr;
        *copy = *msg;
        msg->next_chunk = copy;
        MsgCursor s = cursorAt(copy, offset);
        MsgCursor d{msg, 0};
        msg_copy_span(&d, &s, n);
    }
    trimAfter(msg, (uint32_t(n) + 3) / 32);
    msg_set_length(msg, n);
    return msg;
}

MsgBuf* msg_keep(MsgBuf* msg, uint16_t offset, uint16_t n) {
    if (!msg) return nullptr;
    uint16_t len = msg_length(msg);
    offset = std::min(offset, len);
    n = std::min<uint16_t>(n, uint16_t(len - offset));
    if (offset == 0 || n == 0) {
        trimAfter(msg, (uint32_t(n) + 3) / 32);
        msg_set_length(msg, n);
        return msg;
    }
    // Destination chunk by chunk from the front, each filled from the rest
    // of one source chunk and the start of the next. A source lies in its
    // destination chunk or behind it and is read before the destination is
    // written, so nothing is overwritten before it is read.
    uint32_t at = uint32_t(offset) + 4; // source place, counted over the chain
    if (at < kMsgChunkData) return msgKeepShifted[offset - 1](msg, n);
    MsgBuf* s = chunkAt(msg, at / 32);
    if (!s) return nullptr; // a chain shorter than its length: left as it is
    return keepEnd(msg, kKeepFrom[at % 32](msg, s, msg_chunks_for(n) - 1), n);
}


MsgBuf* msg_insert_room(MsgBuf* msg, uint16_t n) {
    if (!msg) return nullptr;
    if (n == 0) return msg;
    uint16_t len = msg_length(msg);
    if (uint32_t(len) + n > 0xFFFF) return nullptr;
    uint32_t k = (uint32_t(n) + 68) / 32;
    if (!poolHolds(k)) return nullptr;
    MsgBuf* last = nullptr;
    MsgBuf* run = takeRun(k, &last);
    // The k-th taken chunk becomes a copy of the old first chunk, after the
    // others: first, taken 1 .. k, old second chunk, ...
    *last = *msg;
    last->next_msg = nullptr;
    msg->next_chunk = run;
    MsgCursor s{last, 0};
    MsgCursor d = cursorAt(msg, n);
    msg_copy_span(&d, &s, len);
    uint32_t total = uint32_t(len) + n;
    msg_set_length(msg, uint16_t(total));
    trimAfter(msg, (total + 3) / 32);
    return msg;
}

uint16_t msg_read(const MsgBuf* msg, void* dst, uint16_t max, MsgCursor* cursor) {
    if (!msg) return 0;
    uint32_t len = msg_length(msg);
    uint32_t limit = max ? max : 0xFFFF;
    MsgCursor c = cursor ? *cursor : MsgCursor{const_cast<MsgBuf*>(msg), 0};
    if (c.offset >= len || !c.chunk) {
        if (cursor && c.offset >= len) cursor->chunk = nullptr;
        return 0;
    }
    uint32_t count = std::min(limit, len - c.offset);
    auto* out = static_cast<uint8_t*>(dst);
    uint32_t place = (uint32_t(c.offset) + 4) % 32;
    uint32_t done = 0;
    while (done < count && c.chunk) {
        uint32_t step;
        if (place == 0 && count - done >= kMsgChunkData) {
            // A whole chunk: one fixed-size copy.
            std::memcpy(out + done, c.chunk->data, kMsgChunkData);
            step = kMsgChunkData;
        } else {
            step = std::min<uint32_t>(count - done, 32 - place);
            copyPart(out + done, c.chunk->data + place, step);
        }
        done += step;
        place += step;
        if (place == 32) {
            c.chunk = c.chunk->next_chunk;
            place = 0;
        }
    }
    c.offset = uint16_t(c.offset + done);
    if (c.offset >= len) c.chunk = nullptr;
    if (cursor) *cursor = c;
    return uint16_t(done);
}

void msg_queue_append(MsgBuf* msg, MsgList* queue) {
    msg->next_msg = nullptr;
    if (queue->head)
        queue->tail->next_msg = msg;
    else
        queue->head = msg;
    queue->tail = msg;
}

MsgBuf* msg_queue_push(MsgBuf* msg, MsgList* queue) {
    MsgBuf* old = queue->head;
    msg->next_msg = old;
    if (!old) queue->tail = msg;
    queue->head = msg;
    return old;
}

MsgBuf* msg_queue_pop(MsgList* queue) {
    MsgBuf* m = queue->head;
    if (!m) return nullptr;
    queue->head = m->next_msg;
    m->next_msg = nullptr;
    return m;
}

void msg_queue_move_head(MsgList* src, MsgList* dst) {
    MsgBuf* m = msg_queue_pop(src);
    if (m) msg_queue_append(m, dst);
}

void msg_queue_free_head(MsgList* queue) {
    MsgBuf* m = msg_queue_pop(queue);
    if (m) msg_free(m);
}

uint8_t msg_trace_sequence() {
    return traceSequence;
}

void msg_trace(const MsgBuf* msg, uint8_t type, uint16_t flag) {
    if (!msg) return;
    uint32_t remaining = uint32_t(msg_length(msg)) + 4;
    uint8_t seq = traceSequence;
    uint8_t record[4 + 32];
    for (const MsgBuf* c = msg; c && remaining; c = c->next_chunk) {
        uint16_t count = uint16_t(std::min<uint32_t>(remaining, 32));
        remaining -= count;
        uint16_t f = remaining == 0 ? flag : 0;
        record[0] = uint8_t(f);
        record[1] = uint8_t(f >> 8);
        record[2] = uint8_t(count);
        record[3] = uint8_t(count >> 8);
        std::memcpy(record + 4, c->data, count);
        trace_record(record, uint16_t(seq << 8 | type), uint16_t(count + 4));
        seq = uint8_t(traceSequence | 1);
    }
    uint32_t next = uint32_t(traceSequence | 1) + 1;
    traceSequence = uint8_t(next >= 256 ? 2 : next);
}
