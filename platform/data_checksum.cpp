// The bulk of the data checksum: whole blocks of 128 bytes summed in sixteen
// lanes of 64 bits, four vectors of four, on the widest vectors the
// processor has.
#include "platform/data_checksum.h"

namespace platform::detail {

namespace {

using Lanes = uint64_t __attribute__((vector_size(32), aligned(8)));
constexpr size_t kLanes = DataChecksum::kBlockBytes / 8;
static_assert(kLanes == 4 * (sizeof(Lanes) / 8));

// Of the K = 16 m words of m blocks, word 16 i + l counts K - 16 i - l
// times in b: each lane sums its words (la) and, after every block, its sum
// so far (lb, which holds the word of block i m - i times); b then gains
// K a + 16 (the lanes' lb) - (each lane's la times l).
[[gnu::always_inline]] inline void sumBlocks(const uint8_t* p, size_t blocks, uint64_t* a, uint64_t* b) {
    Lanes la0 = {}, la1 = {}, la2 = {}, la3 = {};
    Lanes lb0 = {}, lb1 = {}, lb2 = {}, lb3 = {};
    for (size_t i = 0; i < blocks; ++i, p += DataChecksum::kBlockBytes) {
        Lanes w0, w1, w2, w3;
        __builtin_memcpy(&w0, p, 32);
        __builtin_memcpy(&w1, p + 32, 32);
        __builtin_memcpy(&w2, p + 64, 32);
        __builtin_memcpy(&w3, p + 96, 32);
        la0 += w0;
        la1 += w1;
        la2 += w2;
        la3 += w3;
        lb0 += la0;
        lb1 += la1;
        lb2 += la2;
        lb3 += la3;
    }
    uint64_t la[kLanes], lb[kLanes];
    __builtin_memcpy(la, &la0, 32);
    __builtin_memcpy(la + 4, &la1, 32);
    __builtin_memcpy(la + 8, &la2, 32);
    __builtin_memcpy(la + 12, &la3, 32);
    __builtin_memcpy(lb, &lb0, 32);
    __builtin_memcpy(lb + 4, &lb1, 32);
    __builtin_memcpy(lb + 8, &lb2, 32);
    __builtin_memcpy(lb + 12, &lb3, 32);
    uint64_t sa = 0, sb = 0, weighted = 0;
    for (size_t l = 0; l < kLanes; ++l) {
        sa += la[l];
        sb += lb[l];
        weighted += l * la[l];
    }
    *b += kLanes * blocks * *a + kLanes * sb - weighted;
    *a += sa;
}

void blocksPlain(const uint8_t* p, size_t blocks, uint64_t* a, uint64_t* b) { sumBlocks(p, blocks, a, b); }

[[gnu::target("avx2")]] void blocksAvx2(const uint8_t* p, size_t blocks, uint64_t* a, uint64_t* b) {
    sumBlocks(p, blocks, a, b);
}

using BlocksFn = void (*)(const uint8_t*, size_t, uint64_t*, uint64_t*);
void blocksFirst(const uint8_t* p, size_t blocks, uint64_t* a, uint64_t* b);
// Chosen on the first call (no static constructor: a checksum may be taken
// before this file's would run).
constinit BlocksFn g_blocks = blocksFirst;

void blocksFirst(const uint8_t* p, size_t blocks, uint64_t* a, uint64_t* b) {
    __builtin_cpu_init();
    const BlocksFn fn = __builtin_cpu_supports("avx2") ? blocksAvx2 : blocksPlain;
    __atomic_store_n(&g_blocks, fn, __ATOMIC_RELAXED);
    fn(p, blocks, a, b);
}

} // namespace

void checksumBlocks(const uint8_t* p, size_t blocks, uint64_t* a, uint64_t* b) {
    __atomic_load_n(&g_blocks, __ATOMIC_RELAXED)(p, blocks, a, b);
}

} // namespace platform::detail
