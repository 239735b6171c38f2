// The HFC-S USB adapter's FIFO rings: the fixed FIFO set-up, exact fit and
// one byte more, reads that stop at a frame end, a sixth frame dropped
// together with its earlier pieces, wrap-around, the room and data tests of
// the queues, the transmit underrun count and the flush.
#include "softstack/card/dusb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Dusb {
    Dusb() {
        const uint8_t eps[kDusbFifos] = {0x05, 0x85, 0x06, 0x86, 0x07, 0x87};
        for (uint8_t i = 0; i < kDusbFifos; ++i) dusb_init_fifo(dev.get(), &dev->fifo[i], eps[i]);
        dev->kick_receive = [](DusbDevice*) { ++kicks; };
        kicks = 0;
    }
    DusbFifo& fifo(int n) { return dev->fifo[n]; }
    uint32_t write(int n, const std::string& s, bool end) {
        return dusb_write_user_data(&fifo(n), reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()), end);
    }
    std::string read(int n, uint32_t max, uint8_t* end = nullptr) {
        Bytes b(max);
        uint8_t e = 0;
        uint32_t got = dusb_read_user_data(&fifo(n), b.data(), max, &e);
        if (end) *end = e;
        return std::string(b.begin(), b.begin() + got);
    }
    std::unique_ptr<DusbDevice> dev = std::make_unique<DusbDevice>();
    static int kicks;
};
int Dusb::kicks = 0;

TEST(DusbRing, FifoSetUpByEndpoint) {
    Dusb d;
    const DusbFifo& dtx = d.fifo(kFifoDTx);
    EXPECT_EQ(dtx.number, 4u);
    EXPECT_EQ(dtx.hdlc, 1u);
    EXPECT_EQ(dtx.hdlc_par, 0x02);
    EXPECT_EQ(dtx.con_hdlc, 0x09);
    EXPECT_EQ(dtx.size_first, 3u);
    EXPECT_EQ(dtx.size_next, 2u);
    EXPECT_EQ(dtx.size_slow, 1u);
    EXPECT_EQ(dtx.fill_bit, 0x10);
    EXPECT_EQ(dtx.ring_size, kDusbDRing);
    EXPECT_EQ(dtx.max_frame, 300u);
    const DusbFifo& b2rx = d.fifo(kFifoB2Rx);
    EXPECT_EQ(b2rx.hdlc, 0u);
    EXPECT_EQ(b2rx.con_hdlc, 0x0A);
    EXPECT_EQ(b2rx.fill_bit, 0x08);
    EXPECT_EQ(b2rx.ring_size, kDusbBRing);
    // Another endpoint: only the common fields.
    DusbFifo other{};
    other.number = 77;
    dusb_init_fifo(d.dev.get(), &other, 0x08);
    EXPECT_EQ(other.number, 77u);
    EXPECT_EQ(other.fill_byte, kDusbFillByte);
    EXPECT_EQ(other.buffer, nullptr);
    EXPECT_EQ(other.slot[3].fifo, &other);
    EXPECT_EQ(dusb_write_user_data(&other, reinterpret_cast<const uint8_t*>("x"), 1, false), 0u);
}

TEST(DusbRing, ExactFitAndOneByteMore) {
    Dusb d;
    d.fifo(kFifoB1Rx).active = 1;
    Bytes chunk(1000, 0x55);
    uint32_t total = 0;
    while (total < kDusbBRing) {
        uint32_t n = std::min<uint32_t>(1000, kDusbBRing - total);
        ASSERT_EQ(dusb_write_user_data(&d.fifo(kFifoB1Rx), chunk.data(), n, false), n);
        total += n;
    }
    EXPECT_EQ(d.fifo(kFifoB1Rx).count, kDusbBRing);
    EXPECT_EQ(dusb_write_user_data(&d.fifo(kFifoB1Rx), chunk.data(), 1, false), 0u);
    EXPECT_EQ(d.dev->fifo_errors[kErrB1Overflow], 1u);
    EXPECT_EQ(d.fifo(kFifoB1Rx).count, kDusbBRing);
    EXPECT_GT(Dusb::kicks, 0); // a transparent receive FIFO wakes the receive routine with every write
    EXPECT_EQ(d.read(kFifoB1Rx, 2063).size(), 2063u);
}

TEST(DusbRing, ReadStopsAtFrameEndAndWrapsAround) {
    Dusb d;
    ASSERT_EQ(d.write(kFifoDRx, "abc", false), 3u);
    EXPECT_EQ(Dusb::kicks, 0); // no complete frame yet
    ASSERT_EQ(d.write(kFifoDRx, "de", true), 2u);
    EXPECT_EQ(Dusb::kicks, 1);
    ASSERT_EQ(d.write(kFifoDRx, "fgh", true), 3u);
    uint8_t end = 0;
    EXPECT_EQ(d.read(kFifoDRx, 100, &end), "abcde");
    EXPECT_EQ(end, 1);
    EXPECT_EQ(d.read(kFifoDRx, 2, &end), "fg");
    EXPECT_EQ(end, 0);
    EXPECT_EQ(d.read(kFifoDRx, 100, &end), "h");
    EXPECT_EQ(end, 1);
    EXPECT_EQ(d.read(kFifoDRx, 100), "");
    // Frames across the ring's end.
    std::string big(kDusbDRing - 10, 'q');
    ASSERT_EQ(d.write(kFifoDRx, big, true), big.size());
    EXPECT_EQ(d.read(kFifoDRx, kDusbDRing), big);
    ASSERT_EQ(d.write(kFifoDRx, "0123456789ABCDEF", true), 16u);
    ASSERT_EQ(d.write(kFifoDRx, "xyz", true), 3u);
    EXPECT_EQ(d.read(kFifoDRx, 100, &end), "0123456789ABCDEF");
    EXPECT_EQ(d.read(kFifoDRx, 100, &end), "xyz");
}

TEST(DusbRing, SixthFrameDroppedWithItsEarlierPieces) {
    Dusb d;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(d.write(kFifoDRx, std::string(1, char('A' + i)) + "!", true), 2u);
    // The sixth frame arrives in pieces: the first fits, the end is refused;
    // the first piece must not become the head of the next frame.
    ASSERT_EQ(d.write(kFifoDRx, "partial", false), 7u);
    EXPECT_EQ(d.write(kFifoDRx, "end", true), 0u);
    EXPECT_EQ(d.dev->fifo_errors[kErrDOverflow], 1u);
    EXPECT_EQ(d.fifo(kFifoDRx).count, 10u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.read(kFifoDRx, 100), std::string(1, char('A' + i)) + "!");
    ASSERT_EQ(d.write(kFifoDRx, "next", true), 4u);
    EXPECT_EQ(d.read(kFifoDRx, 100), "next");
    // A piece lost to a full ring drops the whole frame, its later pieces too.
    ASSERT_EQ(d.write(kFifoDRx, "head", false), 4u);
    EXPECT_EQ(d.write(kFifoDRx, std::string(kDusbDRing, 'z'), false), 0u);
    EXPECT_EQ(d.write(kFifoDRx, "tail", true), 0u);
    ASSERT_EQ(d.write(kFifoDRx, "good", true), 4u);
    EXPECT_EQ(d.read(kFifoDRx, 100), "good");
    EXPECT_EQ(d.fifo(kFifoDRx).count, 0u);
}

TEST(DusbRing, RoomAndDataTestsOfTheQueues) {
    Dusb d;
    DusbDevice* dev = d.dev.get();
    EXPECT_EQ(dusb_can_data_write(dev, 1), 1);
    dev->qreg_state = 2;
    EXPECT_EQ(dusb_can_data_write(dev, 1), 0);
    EXPECT_EQ(dusb_can_data_read(dev, 1), 0);
    dev->qreg_state = 1;
    EXPECT_EQ(dusb_can_data_read(dev, 1), 1);
    dev->qreg_state = 0;
    // D transmit: four complete frames fill it.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dusb_can_data_write(dev, 2), 1) << i;
        d.write(kFifoDTx, "frame", true);
    }
    EXPECT_EQ(dusb_can_data_write(dev, 2), 0);
    EXPECT_EQ(dusb_can_data_write(dev, 255), 1); // the register queue is free
    // B1 transmit: room while the count stays below ring size - maximum frame.
    Bytes fill(kDusbBRing - 2060 - 1, 1);
    dusb_write_user_data(&d.fifo(kFifoB1Tx), fill.data(), uint32_t(fill.size()), false);
    EXPECT_EQ(dusb_can_data_write(dev, 3), 1);
    dusb_write_user_data(&d.fifo(kFifoB1Tx), fill.data(), 1, false);
    EXPECT_EQ(dusb_can_data_write(dev, 3), 0);
    EXPECT_EQ(dusb_can_data_write(dev, 9), 0);
    // Data: only an active receive FIFO with a frame (HDLC) or any byte.
    d.write(kFifoDRx, "abc", false);
    d.fifo(kFifoDRx).active = 1;
    EXPECT_EQ(dusb_can_data_read(dev, 2), 0);
    d.write(kFifoDRx, "d", true);
    EXPECT_EQ(dusb_can_data_read(dev, 2), 1);
    d.write(kFifoB2Rx, "x", false);
    EXPECT_EQ(dusb_can_data_read(dev, 4), 0);
    d.fifo(kFifoB2Rx).active = 1;
    EXPECT_EQ(dusb_can_data_read(dev, 4), 1);
    EXPECT_EQ(dusb_can_data_read(dev, 240), 0);
    dev->fifo_errors[kErrB2Underrun] = 1;
    EXPECT_EQ(dusb_can_data_read(dev, 240), 1);
    EXPECT_EQ(dusb_can_data_read(dev, 255), 1);
}

TEST(DusbRing, ShortTransmitReadCountsAnUnderrunAndFlushEmpties) {
    Dusb d;
    d.write(kFifoB2Tx, "12345", false);
    EXPECT_EQ(d.read(kFifoB2Tx, 9), "12345");
    EXPECT_EQ(d.dev->fifo_errors[kErrB2Underrun], 1u);
    EXPECT_EQ(d.read(kFifoB2Tx, 9), ""); // nothing at all: no count either
    EXPECT_EQ(d.dev->fifo_errors[kErrB2Underrun], 1u);
    d.write(kFifoDTx, "abc", true);
    d.write(kFifoDTx, "def", true);
    EXPECT_EQ(dusb_flush_pending(&d.fifo(kFifoDTx)), 0);
    d.fifo(kFifoDTx).flush_request = 1;
    EXPECT_EQ(dusb_flush_pending(&d.fifo(kFifoDTx)), 1);
    EXPECT_EQ(d.fifo(kFifoDTx).count, 0u);
    EXPECT_EQ(d.fifo(kFifoDTx).frames, 0u);
    EXPECT_EQ(d.read(kFifoDTx, 100), "");
    d.write(kFifoDTx, "ghi", true);
    uint8_t end = 0;
    EXPECT_EQ(d.read(kFifoDTx, 100, &end), "ghi");
    EXPECT_EQ(end, 1);
}

} // namespace
