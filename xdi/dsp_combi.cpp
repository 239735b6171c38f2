// DSP download combifile: walks the file object, hands the parts of every
// image meant for the card type to the family's segment writer and fills one
// download-table row per image. Every length comes from the file and is only
// used through the object's bounded reads and seeks.
#include "xdi/firmware.h"

#include "sys/base/dbg.h"

#include <cstring>

namespace {

// Walks the file front to back: file header, description text, table of card types, then for each
// image a bitmap, a header and seven parts of variable length. The card table turns the card type
// into a bit number, and that bit in an image's bitmap decides whether the parts go to
// writeSegment or are skipped. The file position is the state the steps share, so each one has to
// consume exactly its own bytes. Failures come back as a constant text, success as null.
constexpr const char* kTooShort = "file too short";

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// A short read counts as failure. Length 0 succeeds without a call, so empty parts need no special
// case in the callers.
bool readAll(XdiFile* f, void* buffer, uint32_t length) {
    return length == 0 || f->read(f, buffer, length) == int32_t(length);
}

bool skip(XdiFile* f, uint32_t length) { return length == 0 || f->seek(f, int32_t(length), 1) == 0; }

// Reads a text of `length` bytes and logs it, cut at its first control
// character and at 255 characters.
bool logText(XdiFile* f, uint32_t length) {
    char text[256];
    uint32_t kept = 0;
    uint8_t chunk[64];
    bool ended = false;
    while (length) {
        uint32_t n = length < sizeof chunk ? length : uint32_t(sizeof chunk);
        if (!readAll(f, chunk, n)) return false;
        // Once the kept text has ended, the remaining chunks are still read, which leaves the file
        // position right behind the text however early it was cut.
        for (uint32_t i = 0; i < n && !ended; ++i) {
            if (chunk[i] < 0x20 || kept == sizeof text - 1) {
                ended = true;
                break;
            }
            text[kept++] = char(chunk[i]);
        }
        length -= n;
    }
    text[kept] = 0;
    DBG_R("Loading %s", text);
    return true;
}

} // namespace

// On entry *count is the number of rows in table, on success the number filled; after an error it
// keeps its old value, although rows may already be written. A null table counts as capacity 0, so
// the first image for this card type ends in the overflow error.
const char* xdiReadDownloadTable(XdiFile* f, uint32_t cardType, uint32_t* count, XdiDownloadRow* table) {
    if (!f || !f->read || !f->seek || !count) return kTooShort;
    uint32_t capacity = table ? *count : 0;
    if (f->seek(f, 0, 0) != 0) return kTooShort;
    uint8_t h[kDspFileHeaderSize];
    if (!readAll(f, h, sizeof h)) return kTooShort;
    if (std::memcmp(h, kDspFileMagic, sizeof kDspFileMagic) != 0 ||
        std::memcmp(h + sizeof kDspFileMagic, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 48 - sizeof kDspFileMagic) != 0)
        return "invalid header format";
    if (le16(h + 48) != 0x0100) return "unsupported header version";
    uint16_t headerSize = le16(h + 50);
    uint16_t bitmapLength = le16(h + 60);
    if (headerSize < kDspFileHeaderSize || bitmapLength > kDspBitmapMax) return "invalid header format";
    // A header longer than the known one is accepted and its tail skipped; the size check before
    // this keeps the subtraction from wrapping.
    if (!skip(f, headerSize - kDspFileHeaderSize)) return kTooShort;
    if (!logText(f, le16(h + 52))) return kTooShort;

    uint16_t entries = le16(h + 54);
    int32_t bit = -1;
    for (uint16_t i = 0; i < entries; ++i) {
        uint8_t e[4];
        if (!readAll(f, e, sizeof e)) return kTooShort;
        // The first matching entry wins, but the loop reads on to the end of the table because the
        // images start behind it.
        if (bit < 0 && le16(e) == cardType) bit = le16(e + 2);
    }
    if (bit < 0) return "card not supported";
    // Bit 10, for example, is byte 1 with mask 0x04.
    uint32_t bitByte = uint32_t(bit) / 8;
    uint8_t bitMask = uint8_t(1u << (bit % 8));

    uint32_t filled = 0;
    uint16_t images = le16(h + 58);
    for (uint16_t i = 0; i < images; ++i) {
        uint8_t bitmap[kDspBitmapMax];
        if (!readAll(f, bitmap, bitmapLength)) return kTooShort;
        // A bit number beyond the bitmap means the image does not apply; the length test also
        // keeps unread bytes of the array out of the decision.
        bool applies = bitByte < bitmapLength && (bitmap[bitByte] & bitMask);
        uint8_t ih[kDspImageHeaderSize];
        if (!readAll(f, ih, sizeof ih)) return kTooShort;
        if (std::memcmp(ih, kDspImageMagic, sizeof kDspImageMagic) != 0 ||
            std::memcmp(ih + sizeof kDspImageMagic, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                        48 - sizeof kDspImageMagic) != 0)
            return "invalid file header format";
        if (le16(ih + 48) != 0x0100) return "unsupported file header version";
        uint16_t blocks = le16(ih + 64);
        if (blocks != 0 && blocks != 16) return "invalid memory block count";
        if (le16(ih + 68) > 16) return "too many segments";
        uint16_t headerLength = le16(ih + 58);
        if (headerLength < kDspImageHeaderSize) return "invalid file header format";
        // In file order: header extension, name, five data parts. Images that do not apply need
        // these lengths too, to find the next image.
        uint32_t parts[7] = {uint32_t(headerLength - kDspImageHeaderSize), le16(ih + 60), le16(ih + 62),
                             le16(ih + 66), le16(ih + 70), le16(ih + 74), le16(ih + 78)};
        if (!applies) {
            for (uint32_t len : parts)
                if (!skip(f, len)) return kTooShort;
            continue;
        }
        if (filled >= capacity) return "download table overflow";
        if (!f->writeSegment) return "download failed";
        XdiDownloadRow& row = table[filled];
        // Empty parts are passed over below, so their addresses keep the values set here.
        row = XdiDownloadRow{};
        row.valueA = le16(ih + 50);
        row.valueB = le16(ih + 52);
        row.valueC = le16(ih + 54);
        row.valueD = le16(ih + 56);
        row.extensionLength = uint16_t(parts[0]);
        row.memoryBlockCount = blocks;
        row.segmentCount = le16(ih + 68);
        row.valueE = le16(ih + 72);
        row.valueF = le16(ih + 76);
        row.valueG = le16(ih + 80);
        // Same order as parts, since one index serves both arrays.
        uint32_t* addresses[7] = {&row.extensionAddress, &row.nameAddress, &row.dataAddress[0],
                                  &row.dataAddress[1], &row.dataAddress[2], &row.dataAddress[3],
                                  &row.dataAddress[4]};
        for (uint32_t p = 0; p < 7; ++p) {
            if (parts[p] == 0) continue;
            if (p == 1) { // the name: logged, then read again by the writer
                if (!logText(f, parts[p])) return kTooShort;
                if (f->seek(f, -int32_t(parts[p]), 1) != 0) return kTooShort;
            }
            // The walk resumes wherever the writer leaves the file position, so it must consume
            // exactly parts[p] bytes.
            if (f->writeSegment(f, parts[p], addresses[p]) != 0) return "download failed";
        }
        ++filled;
    }
    *count = filled;
    return nullptr;
}
