// libFuzzer target: the asynchronous PPP deframer as the async/sync layer
// drives it on received blocks. Input: a flags byte (FCS check, ACCM), the
// receive buffer size, the block size, then the bytes off the line. The
// framing classifier looks at the start of the stream as the layer does;
// the decoder runs block by block, its output buffer renewed after every
// frame. Every frame it delivers must fit the buffer, and must come back
// unchanged when encoded and decoded again.
#include "async/async_hdlc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::vector<uint8_t> encode(const uint8_t* frame, uint32_t length, uint32_t accm, uint32_t chunk) {
    AsyncEncoder enc{};
    enc.state = ASYNC_ENC_IDLE;
    enc.accm = accm;
    enc.frameStart = enc.in = frame;
    enc.inCount = length;
    std::vector<uint8_t> out;
    std::vector<uint8_t> area(chunk);
    for (int rounds = 0;; ++rounds) {
        enc.outStart = enc.out = area.data();
        enc.outSize = chunk;
        uint32_t n = asyncFrameEncode(&enc);
        if (n > chunk) __builtin_trap();
        out.insert(out.end(), area.begin(), area.begin() + n);
        if (enc.state == ASYNC_ENC_IDLE) break;
        if (rounds > 100000) __builtin_trap(); // no progress
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool checkFcs = data[0] & 1;
    const uint32_t accms[] = {0, 0xFFFFFFFFu, 0x000A0000u, 0x80000001u};
    const uint32_t accm = accms[(data[0] >> 1) & 3];
    const uint32_t capacity = 8 + uint32_t(data[1]) * 8;
    const uint32_t blockSize = 1 + data[2];
    data += 3;
    size -= 3;

    (void)asyncClassifyFraming(data, uint32_t(std::min<size_t>(size, 64)));

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    AsyncDecoder dec{};
    dec.state = ASYNC_DEC_HUNT;
    dec.checkFcs = checkFcs;
    dec.accm = accm;
    dec.outStart = dec.out = buffer.get();
    dec.outCapacity = capacity;
    for (size_t at = 0; at < size;) {
        const size_t n = std::min<size_t>(blockSize, size - at);
        std::unique_ptr<uint8_t[]> block(new uint8_t[n]); // exactly the block's bytes
        std::memcpy(block.get(), data + at, n);
        dec.in = block.get();
        dec.inCount = uint32_t(n);
        while (dec.inCount) {
            const uint32_t len = asyncImplode(&dec);
            if (!len) continue;
            if (len > capacity) __builtin_trap();
            // Encoded again (with its own FCS) and decoded, the frame is the same.
            std::vector<uint8_t> frame(buffer.get(), buffer.get() + len);
            std::vector<uint8_t> line = encode(frame.data(), len, accm, 7 + blockSize);
            std::unique_ptr<uint8_t[]> again(new uint8_t[capacity]);
            AsyncDecoder check{};
            check.state = ASYNC_DEC_HUNT;
            check.checkFcs = 1;
            check.accm = accm;
            check.outStart = check.out = again.get();
            check.outCapacity = capacity;
            check.in = line.data();
            check.inCount = uint32_t(line.size());
            uint32_t got = asyncImplode(&check);
            if (got != len || std::memcmp(again.get(), frame.data(), len) != 0) __builtin_trap();
            dec.outStart = dec.out = buffer.get(); // a fresh buffer for the next frame
            dec.outCapacity = capacity;
        }
        at += n;
    }
    return 0;
}
