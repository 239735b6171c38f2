// libFuzzer target: the trace-record stream as zorvath reads it. The first
// input byte picks the path, the rest is the stream:
//   0  a replay file (-i), read in pieces so that records are cut between reads
//   1  blocks of a copy answer from the device, handed to the parser as they come
//   2  the line monitor on a replay file (-moni -i), on a screen model
//   3  a crash dump scanned for records (-a)
// A record whose length field is out of range ends the program by design
// ("corrupted input", exit code 1); the stream is cut before such a record so
// that the run goes on. Everything before it is parsed as the program would.
#include "tests/support/null_stream.h"
#include "tools/trace/win_standin.h"
#include "tools/trace/zorvath.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return uint32_t(rd16(p)) | uint32_t(rd16(p + 2)) << 16; }

// The length of the stream up to the first record that stops the program.
size_t acceptedPrefix(const uint8_t* data, size_t size, bool monitor) {
    size_t pos = 0;
    while (size - pos >= dbgrec::kHeaderSize) {
        const uint8_t* p = data + pos;
        uint64_t length;
        if (rd16(p + 10) == dbgrec::kNewFormMarker) {
            if (monitor && rd16(p + 8) > dbgrec::kMaxData) return pos;
            length = dbgrec::recordLength(rd16(p + 8));
        } else {
            if (monitor) return pos; // the monitor takes no old-form records
            length = (uint64_t(rd32(p + 8)) + 24 + 7) & ~uint64_t(7);
        }
        if (length > dbgrec::kMaxRecord) return pos;
        if (size - pos < length) return size;
        pos += size_t(length);
    }
    return size;
}

std::string tempFile(const uint8_t* data, size_t size) {
    static std::string path = "/tmp/zorvath-fuzz-" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    unsigned path = data[0] & 3;
    // Byte 1 sets the read size of a replay (records cut between reads) and
    // the block sizes of the device's answers.
    uint32_t piece = 64 + uint32_t(data[1]) * 37;
    data += 2;
    size -= 2;
    resetSettings();
    parserState() = ParserState{};
    traceOut() = nullStream();
    static ScreenConsole screen(80, 40);
    switch (path) {
    case 0:
    case 2: {
        bool monitor = path == 2;
        size = acceptedPrefix(data, size, monitor);
        settings().monitor = monitor;
        settings().bufferSize = piece < dbgrec::kMaxRecord ? dbgrec::kMaxRecord : piece;
        if (monitor) moniReset(&screen);
        interpretFile(tempFile(data, size).c_str());
        if (monitor) moniReset(nullptr);
        break;
    }
    case 1: {
        // As the poll loop does: each answer is parsed on its own, what is
        // left of a cut record at its end is dropped with the block.
        std::vector<uint8_t> block;
        for (size_t at = 0; at < size;) {
            size_t n = std::min<size_t>(piece, size - at);
            size_t m = acceptedPrefix(data + at, n, false);
            block.assign(data + at, data + at + m); // exactly the answer's bytes
            uint32_t count = uint32_t(m);
            if (m) printRecords(nullptr, block.data(), &count);
            at += n;
        }
        break;
    }
    default:
        analyseCrashDump(tempFile(data, size).c_str());
        freeDumpList();
        break;
    }
    return 0;
}
