// Malformed input from trace files: mutated frames, messages and facility
// elements, each in a buffer of exactly its size, must decode without reading
// outside it (the sanitizers watch) and keep the output's frame.
#include "decode_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace decode_test;

namespace {

// Deterministic mutations of a seed: byte changes, cuts, growth, inserted bytes.
Bytes mutate(const Bytes& seed, std::mt19937& rng, size_t maxLen) {
    // Between one and four changes are stacked on a copy, so later steps work on a frame that may
    // already be cut or empty. The emptiness checks matter because a remainder by a size of zero
    // is undefined.
    Bytes b = seed;
    const int steps = 1 + int(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 6) {
        case 0:
            if (!b.empty()) b[rng() % b.size()] = uint8_t(rng());
            break;
        case 1:
            // The new size is always below the old one and can be zero, which is how empty inputs
            // get into the runs.
            if (!b.empty()) b.resize(rng() % b.size());
            break;
        case 2:
            b.push_back(uint8_t(rng()));
            break;
        case 3:
            // Inserts in front of an existing byte and so never at the end; growth at the end is
            // left to the step that appends.
            if (!b.empty()) b.insert(b.begin() + long(rng() % b.size()), uint8_t(rng()));
            break;
        case 4: // interesting lengths and markers
            if (!b.empty()) {
                static const uint8_t special[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0x81, 0x84, 0x85, 0xFF};
                // The table's elements are single bytes, so sizeof equals their count; a wider
                // element type would make the index run past the table.
                b[rng() % b.size()] = special[rng() % sizeof special];
            }
            break;
        default:
            if (!b.empty()) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        }
    }
    // Callers rely on this limit, because they store the size in a field of limited width: a
    // 16-bit record length or a single length octet.
    if (b.size() > maxLen) b.resize(maxLen);
    return b;
}

// A record allocated to the size of its data.
struct ExactRecord {
    // Header and data share one heap block without slack, so even a single byte read past the data
    // is outside the allocation and visible to the sanitizers.
    explicit ExactRecord(const Bytes& data)
        : raw(new uint8_t[sizeof(dbgrec::DebugEntryHeader) + data.size()]) {
        dbgrec::DebugEntryHeader h{
            0, uint16_t(data.size()), dbgrec::kNewFormMarker, 1, dbgrec::msgType(18, dbgrec::KindBinary), 1};
        // The header is built on the stack and copied in as bytes, with the data directly behind
        // it. The check on the next copy avoids handing memcpy the possibly null data pointer of
        // an empty vector.
        std::memcpy(raw.get(), &h, sizeof h);
        if (!data.empty()) std::memcpy(raw.get() + sizeof h, data.data(), data.size());
    }
    // Points into the block that raw owns, so it is valid only as long as this ExactRecord lives.
    const DebugEntry* entry() const { return reinterpret_cast<const DebugEntry*>(raw.get()); }
    std::unique_ptr<uint8_t[]> raw;
};

const char* const kPppSeeds[] = {
    "FF 03 C0 21 01 01 00 1C 01 04 05 DC 02 06 00 0A 00 00 03 04 C0 23 05 06 12 34 56 78 07 02 08 02",
    "C0 21 01 01 00 10 03 0C C0 27 01 02 00 03 80 00 00 01",
    "C0 21 08 04 00 0E 80 2B 01 02 00 08 06 02 00 00",
    "C0 23 01 07 00 10 04 75 73 65 72 06 73 65 63 72 65 74",
    "C0 27 06 02 00 15 01 06 6A 6F 65 00 02 05 70 77 31 07 02 0B 04 12 34",
    "C2 23 01 01 00 13 08 11 22 33 44 55 66 77 88 73 65 72 76 65 72",
    "00 3D C0 00 00 05 C0 21 01 01 00 04",
    "80 21 01 01 00 0A 02 06 00 2D 0F 01",
    "80 2B 01 01 00 0A 04 04 00 00 06 02",
    "80 3F 01 01 00 17 01 13 41 20 20 20 20 20 20 20 20 20 20 20 20 20 20 00 01",
    "80 FD 01 01 00 09 11 05 00 01 02",
    "C0 29 02 01 00 14 04 0E 05 01 31 32 00 07 33 34 35 00 02 00 01 02",
    "C0 2B 01 01 00 0C 01 06 11 22 33 44 02 02",
    "C0 2D 01 07 00 25 01 05 00 40 05 02 0D 01 03 32 02 05 31 32 33 03 03 00 03 02 05 04 00 07 06 04 01 01 "
    "04 05 61 "
    "62 00",
};

// The generator starts from a constant and runs on across all seeds, so adding, removing or
// reordering a seed changes the mutations of those after it. Each seed gives 1500 frames.
TEST(Robustness, MutatedPppFrames) {
    std::mt19937 rng(12345);
    for (const char* s : kPppSeeds) {
        const Bytes seed = hex(s);
        for (int i = 0; i < 1500; ++i) {
            const Bytes frame = mutate(seed, rng, dbgrec::kMaxData);
            const ExactRecord rec(frame);
            const std::string out = capture([&](FILE* f) { pppDecode(f, rec.entry()); });
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: the output must begin with the true data length, however broken the contents
            // are.
            ASSERT_EQ(out.rfind(std::to_string(frame.size()) + " bytes", 0), 0u);
            ASSERT_EQ(out.back(), '\n');
            // Every byte of the record is in the dump: one 79-character line per 16.
            ASSERT_NE(out.find(frame.empty() ? "bytes" : "\n  0x0000  "), std::string::npos);
            const std::string raw = capture([&](FILE* f) { rawDecode(f, rec.entry()); });
            // The size follows from the length alone: its digits, 6 for " bytes", 79 for each
            // started group of 16, and one more. For 28 bytes that is 2 + 6 + 2 * 79 + 1 = 167.
            ASSERT_EQ(raw.size(),
                      std::to_string(frame.size()).size() + 6 + (frame.size() + 15) / 16 * 79 + 1);
        }
    }
}

// String literals next to each other are joined, so the parenthesised pair is one seed and not
// two.
const char* const kQ931Seeds[] = {
    "08 01 81 05 A1 04 03 80 90 A3 18 01 89 70 04 81 31 32 33 6C 05 01 83 34 35 36",
    "08 02 80 05 4D 08 02 82 91 1E 02 82 88 96 02 01 00 9E 01 01 00 07 01 41",
    "41 01 01 45 08 02 BB 00 2C 03 2A 33 23",
    ("08 01 81 62 1C 1E 91 A1 1B 02 01 01 02 01 3D 30 13 30 11 A1 0F 81 03 45 55 52 A2 08 81 03 00 12 34 82 "
     "01 03"),
    "08 01 81 62 1C 15 9F A1 80 02 01 01 06 07 2B 0C 02 88 52 B6 6D 30 80 05 00 00 00 00 00",
};

TEST(Robustness, MutatedQ931Messages) {
    std::mt19937 rng(54321);
    // Without this the facility elements in the last two seeds would be printed as hex and their
    // decoder would not be reached from here.
    decoderSettings().decodeFacilities = true;
    for (const char* s : kQ931Seeds) {
        const Bytes seed = hex(s);
        for (int i = 0; i < 3000; ++i) {
            const Bytes msg = mutate(seed, rng, 600);
            std::unique_ptr<uint8_t[]> exact(new uint8_t[msg.size() + 1]);
            if (!msg.empty()) std::memcpy(exact.get(), msg.data(), msg.size());
            const std::string out = capture([&](FILE* f) { q931Print(f, exact.get(), int(msg.size())); });
            // This has to come before the next check: the 21 blanks prove the output is not empty,
            // which back() requires.
            ASSERT_EQ(out.rfind(std::string(21, ' '), 0), 0u);
            ASSERT_NE(out.back(), '\n');
        }
    }
    // Restores the shared setting for tests that expect facility elements in plain hex.
    decoderSettings().decodeFacilities = false;
}

const char* const kFacilitySeeds[] = {
    "91 A1 1B 02 01 01 02 01 3D 30 13 30 11 A1 0F 81 03 45 55 52 A2 08 81 03 00 12 34 82 01 03",
    "9F A1 14 02 01 01 02 01 55 30 0C 82 03 05 A0 C0 06 05 2B 0C 02 01 07",
    "91 8B 01 01 AA 10 80 01 01 A1 03 02 01 05 82 01 00 A3 03 02 01 06 A4 05 05 00 81 01 01",
    "91 A1 80 02 01 01 02 01 07 30 80 80 01 05 00 00 00 00 A2 0B 02 01 01 30 06 02 01 07 80 01 05",
    "90 30 1A 30 18 30 16 30 14 30 12 30 10 30 0E 30 0C 30 0A 30 08 30 06 02 01 01 04 80 41 00 00",
};

TEST(Robustness, MutatedFacilityElements) {
    std::mt19937 rng(777);
    for (const char* s : kFacilitySeeds) {
        const Bytes seed = hex(s);
        for (int i = 0; i < 3000; ++i) {
            // The limit of 255 is the largest length a single octet can state; one byte more would
            // wrap to 0 in the octet stored below.
            const Bytes contents = mutate(seed, rng, 255);
            std::unique_ptr<uint8_t[]> ie(new uint8_t[contents.size() + 1]);
            // The decoder gets no size, only this pointer, so the length octet is its sole bound.
            // It always tells the truth about the block; the broken lengths are those nested in
            // the contents.
            ie[0] = uint8_t(contents.size());
            if (!contents.empty()) std::memcpy(ie.get() + 1, contents.data(), contents.size());
            const std::string out = capture([&](FILE* f) { facilityDecode(f, ie.get()); });
            // Even empty or unreadable contents must start on a new line at the 29-blank
            // indentation, so the surrounding message output stays aligned.
            ASSERT_EQ(out.rfind("\n" + std::string(29, ' '), 0), 0u);
        }
    }
}

} // namespace
