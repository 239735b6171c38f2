// The serial front end through real requests of an application: open,
// device controls, reads with the time-out rules, writes, cancel, cleanup,
// wait on mask, flow control and close.
#include "serial_fixture.h"

namespace {

using platform::UserFile;

TEST_F(SerialTest, OpenIsExclusiveAndCloseReopensWithDefaults) {
    load2();
    NTSTATUS st = 0;
    UserFile* f = open("COM1", &st);
    ASSERT_NE(f, nullptr) << std::hex << st;
    EXPECT_EQ(open("COM1", &st), nullptr);
    EXPECT_EQ(st, STATUS_ACCESS_DENIED);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_BAUD_RATE, uint32_t(19200))->status, STATUS_SUCCESS);
    timeouts(f, 1, 2, 3);
    close(f);
    f = open("COM1");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(out<uint32_t>(ioctl(f, IOCTL_SERIAL_GET_BAUD_RATE, 4)), 9600u);
    EXPECT_EQ(out<SerialTimeouts>(ioctl(f, IOCTL_SERIAL_GET_TIMEOUTS, 20)).ReadIntervalTimeout, 0u);
    EXPECT_EQ(out<uint32_t>(ioctl(f, IOCTL_SERIAL_GET_WAIT_MASK, 4)), 0u);
    EXPECT_NE(open("COM2"), nullptr);
}

TEST_F(SerialTest, DeviceControlTable) {
    load2();
    UserFile* f = open();
    ASSERT_NE(f, nullptr);
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> in;
        uint32_t outLength;
        NTSTATUS status;
        uint32_t information;
    };
    auto u32 = [](uint32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto bytes = [](const void* p, size_t n) {
        auto* c = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(c, c + n);
    };
    SerialTimeouts allMax{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
    SerialTimeouts twoMax{0xFFFFFFFF, 0xFFFFFFFF, 100, 0, 0};
    SerialHandflow xonAtSize{1, 0x40, 4096, 512};
    SerialHandflow xonAbove{1, 0x40, 4097, 512};
    SerialHandflow bothDtr{3, 0x40, 2048, 512};
    SerialLineControl seven{0, 0, 7}, four{0, 0, 4}, parity5{0, 5, 8}, stop3{3, 0, 7};
    const Case cases[] = {
        {"baud 9600", IOCTL_SERIAL_SET_BAUD_RATE, u32(9600), 0, STATUS_SUCCESS, 0},
        {"baud 110", IOCTL_SERIAL_SET_BAUD_RATE, u32(110), 0, STATUS_INVALID_PARAMETER, 0},
        {"baud 230400", IOCTL_SERIAL_SET_BAUD_RATE, u32(230400), 0, STATUS_INVALID_PARAMETER, 0},
        {"baud short", IOCTL_SERIAL_SET_BAUD_RATE, {1, 2, 3}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"get baud", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4},
        {"get baud short", IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"7 bits", IOCTL_SERIAL_SET_LINE_CONTROL, bytes(&seven, 3), 0, STATUS_SUCCESS, 0},
        {"4 bits", IOCTL_SERIAL_SET_LINE_CONTROL, bytes(&four, 3), 0, STATUS_INVALID_PARAMETER, 0},
        {"parity 5", IOCTL_SERIAL_SET_LINE_CONTROL, bytes(&parity5, 3), 0, STATUS_INVALID_PARAMETER, 0},
        {"stop 3", IOCTL_SERIAL_SET_LINE_CONTROL, bytes(&stop3, 3), 0, STATUS_SUCCESS, 0},
        {"three reads max", IOCTL_SERIAL_SET_TIMEOUTS, bytes(&allMax, 20), 0, STATUS_INVALID_PARAMETER, 0},
        {"two reads max", IOCTL_SERIAL_SET_TIMEOUTS, bytes(&twoMax, 20), 0, STATUS_SUCCESS, 0},
        {"timeouts short", IOCTL_SERIAL_SET_TIMEOUTS, bytes(&twoMax, 19), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"xon = size", IOCTL_SERIAL_SET_HANDFLOW, bytes(&xonAtSize, 16), 0, STATUS_SUCCESS, 0},
        {"xon > size", IOCTL_SERIAL_SET_HANDFLOW, bytes(&xonAbove, 16), 0, STATUS_INVALID_PARAMETER, 0},
        {"control 3", IOCTL_SERIAL_SET_HANDFLOW, bytes(&bothDtr, 16), 0, STATUS_INVALID_PARAMETER, 0},
        {"get handflow", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, 16},
        {"properties 63", IOCTL_SERIAL_GET_PROPERTIES, {}, 63, STATUS_BUFFER_TOO_SMALL, 0},
        {"properties 64", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, 64},
        {"reset", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0},
        {"modem 0x2B002C", IOCTL_MODEM_UNCLEAR, {}, 0, STATUS_UNSUCCESSFUL, 0},
        {"unknown 0x1B0084", 0x1B0084, {}, 0, STATUS_NOT_IMPLEMENTED, 0},
        {"wait mask too big", IOCTL_SERIAL_SET_WAIT_MASK, u32(0x2000), 0, STATUS_INVALID_PARAMETER, 0},
        {"purge 0", IOCTL_SERIAL_PURGE, u32(0), 0, STATUS_INVALID_PARAMETER, 0},
        {"purge 16", IOCTL_SERIAL_PURGE, u32(16), 0, STATUS_INVALID_PARAMETER, 0},
        {"xoff counter 0", IOCTL_SERIAL_XOFF_COUNTER, std::vector<uint8_t>(12, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"lsrmst xon", IOCTL_SERIAL_LSRMST_INSERT, {0x11}, 0, STATUS_INVALID_PARAMETER, 0},
        {"lsrmst 0", IOCTL_SERIAL_LSRMST_INSERT, {0}, 0, STATUS_SUCCESS, 0},
        {"config size", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, STATUS_SUCCESS, 4},
        {"stats", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, 24},
        {"clear stats", IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, 0},
        {"dtrrts", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, 4},
        {"queue 1024", IOCTL_SERIAL_SET_QUEUE_SIZE, {0, 4, 0, 0, 0, 4, 0, 0}, 0, STATUS_SUCCESS, 0},
        {"queue short", IOCTL_SERIAL_SET_QUEUE_SIZE, u32(1024), 0, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        IRP* irp = platform::fileIoctl(f, c.code, c.in.data(), uint32_t(c.in.size()), c.outLength);
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(irp->completed) << c.what;
        EXPECT_EQ(irp->status, c.status) << c.what;
        EXPECT_EQ(irp->information, c.information) << c.what;
    }
    EXPECT_EQ(out<uint32_t>(ioctl(f, IOCTL_SERIAL_GET_BAUD_RATE, 4)), 9600u);
    EXPECT_EQ(ext(f)->ValidDataMask, 0x7F);
    EXPECT_EQ(ext(f)->StopBits, 3);
    IRP* props = ioctl(f, IOCTL_SERIAL_GET_PROPERTIES, 64);
    auto p = platform::fileOutput(props);
    uint32_t bauds = 0, rx = 0;
    std::memcpy(&bauds, &p[36], 4);
    std::memcpy(&rx, &p[48], 4);
    EXPECT_EQ(bauds, 0x1007FB70u);
    EXPECT_EQ(rx, 4096u);
    EXPECT_TRUE(traced("[com1] IOCTL: 0x001b0084 ==> unknown request"));
    EXPECT_TRUE(traced("[com1] IOCTL: 0x002b002c ==> known req, but the meaning is unclear."));

    // DTR: refused in DTR handshake, allowed in DTR control.
    EXPECT_EQ(ioctl(f, IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
    EXPECT_EQ(out<uint32_t>(ioctl(f, IOCTL_SERIAL_GET_DTRRTS, 4)) & 1u, 0u);
    SerialHandflow dtrHs{2, 0x40, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, dtrHs)->status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(f, IOCTL_SERIAL_CLR_DTR)->status, STATUS_INVALID_PARAMETER);
}

TEST_F(SerialTest, ErrorAbortRefusesAllButCommStatus) {
    load2();
    UserFile* f = open();
    SerialHandflow abort{0x80000001u, 0x40, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, abort)->status, STATUS_SUCCESS);
    ext(f)->ErrorWord = SERIAL_ERROR_QUEUEOVERRUN;
    EXPECT_EQ(platform::fileRead(f, 4)->status, STATUS_CANCELLED);
    EXPECT_EQ(write(f, "x")->status, STATUS_CANCELLED);
    EXPECT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_BAUD_RATE, uint32_t(9600))->status, STATUS_CANCELLED);
    SerialStatus s = status(f);
    EXPECT_EQ(s.Errors, SERIAL_ERROR_QUEUEOVERRUN);
    EXPECT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_BAUD_RATE, uint32_t(9600))->status, STATUS_SUCCESS);
}

TEST_F(SerialTest, ReadTimeoutRules) {
    load2();
    UserFile* f = open();
    connect(f);
    // All 0: a read of 10 with 4 buffered waits for all 10.
    timeouts(f, 0, 0, 0);
    receive(f, "abcd");
    run(10);
    IRP* r = platform::fileRead(f, 10);
    run(500);
    EXPECT_FALSE(r->completed);
    receive(f, "efghij");
    run(10);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(text(r), "abcdefghij");

    // MAXDWORD/0/0: returns at once with what is there, also nothing.
    timeouts(f, 0xFFFFFFFF, 0, 0);
    r = platform::fileRead(f, 10);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->information, 0u);

    // MAXDWORD/MAXDWORD/100: nothing there waits at most 100 ms for one.
    timeouts(f, 0xFFFFFFFF, 0xFFFFFFFF, 100);
    r = platform::fileRead(f, 10);
    run(99);
    EXPECT_FALSE(r->completed);
    run(2);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_TIMEOUT);
    r = platform::fileRead(f, 10);
    run(20);
    receive(f, "z");
    run(5);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(text(r), "z");
    receive(f, "xyz");
    run(5);
    r = platform::fileRead(f, 10);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(text(r), "xyz");

    // 10 x 8 + 50 = 130 ms total for 8 bytes.
    timeouts(f, 0, 10, 50);
    r = platform::fileRead(f, 8);
    receive(f, "12");
    run(129);
    EXPECT_FALSE(r->completed);
    run(2);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_TIMEOUT);
    EXPECT_EQ(text(r), "12");
}

TEST_F(SerialTest, IntervalTimeout) {
    load2();
    UserFile* f = open();
    connect(f);
    timeouts(f, 30, 0, 0);
    IRP* r = platform::fileRead(f, 100);
    run(200); // the interval does not start before the first character
    EXPECT_FALSE(r->completed);
    receive(f, "ab");
    run(20);
    receive(f, "c");
    run(25);
    EXPECT_FALSE(r->completed);
    run(10);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_TIMEOUT);
    EXPECT_EQ(text(r), "abc");
    // An interval of 20 s and more is checked once a second.
    timeouts(f, 20000, 0, 0);
    r = platform::fileRead(f, 100);
    EXPECT_EQ(ext(f)->IntervalStep, &ext(f)->LongIntervalAmount);
    receive(f, "q");
    run(20500);
    EXPECT_FALSE(r->completed);
    run(1000);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_TIMEOUT);
}

TEST_F(SerialTest, SecondReadQueuedAndCancelledAlone) {
    load2();
    UserFile* f = open();
    connect(f);
    IRP* a = platform::fileRead(f, 4);
    IRP* b = platform::fileRead(f, 4);
    EXPECT_EQ(b->status, STATUS_PENDING);
    EXPECT_EQ(platform::fileCancel(b), 1);
    ASSERT_TRUE(b->completed);
    EXPECT_EQ(b->status, STATUS_CANCELLED);
    EXPECT_FALSE(a->completed);
    receive(f, "1234");
    run(5);
    EXPECT_EQ(text(a), "1234");
    // Cancel of the current read gives back what it has so far... as cancelled, information 0.
    IRP* c = platform::fileRead(f, 4);
    receive(f, "12");
    run(5);
    EXPECT_EQ(platform::fileCancel(c), 1);
    ASSERT_TRUE(c->completed);
    EXPECT_EQ(c->status, STATUS_CANCELLED);
    EXPECT_EQ(c->information, 0u);
}

// A read the receive step has filled, whose completion has not run yet when
// the application cancels it or closes the handle, completes with what it
// holds: its characters are already off the line.
class SerialFilledReadTest : public SerialTest {
protected:
    void check(bool byCleanup) {
        load2();
        UserFile* f = open();
        connect(f);
        NTSTATUS st = STATUS_PENDING;
        uint64_t info = ~0ull;
        std::string data;
        IRP* r = platform::fileRead(f, 4, [&](IRP* irp) {
            st = irp->status;
            info = irp->information;
            data = text(irp);
        });
        receive(f, "1234");
        // Run until the receive step has filled the read; its CompleteRead
        // is then queued and has not run.
        ASSERT_TRUE(platform::Scheduler::instance().runUntil([&] { return r->information == 4; }, 50));
        ASSERT_FALSE(r->completed);
        if (byCleanup)
            close(f);
        else
            EXPECT_EQ(platform::fileCancel(r), 1);
        run(5);
        EXPECT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(info, 4u);
        EXPECT_EQ(data, "1234");
        if (byCleanup) return;
        // The device goes on: the next characters reach the next read.
        IRP* n = platform::fileRead(f, 2);
        receive(f, "56");
        run(5);
        ASSERT_TRUE(n->completed);
        EXPECT_EQ(text(n), "56");
    }
};

TEST_F(SerialFilledReadTest, CancelKeepsItsCharacters) { check(false); }
TEST_F(SerialFilledReadTest, CleanupKeepsItsCharacters) { check(true); }

TEST_F(SerialTest, WritesAndOutputQueueAccounting) {
    load2();
    UserFile* f = open();
    connect(f);
    // Hold transmission so that writes queue.
    ASSERT_EQ(ioctl(f, IOCTL_SERIAL_SET_XOFF)->status, STATUS_SUCCESS);
    IRP* w1 = write(f, std::string(20, 'a'));
    EXPECT_EQ(status(f).AmountInOutQueue, 20u);
    IRP* w2 = write(f, std::string(10, 'b'));
    EXPECT_EQ(status(f).AmountInOutQueue, 30u);
    platform::fileCancel(w2);
    EXPECT_EQ(w2->status, STATUS_CANCELLED);
    EXPECT_EQ(status(f).AmountInOutQueue, 20u);
    EXPECT_FALSE(w1->completed);
    ASSERT_EQ(ioctl(f, IOCTL_SERIAL_SET_XON)->status, STATUS_SUCCESS);
    run(30);
    ASSERT_TRUE(w1->completed);
    EXPECT_EQ(w1->status, STATUS_SUCCESS);
    EXPECT_EQ(w1->information, 20u);
    EXPECT_EQ(sentData(), std::string(20, 'a'));
    EXPECT_EQ(status(f).AmountInOutQueue, 0u);
}

// A write the port layer has taken whole, cancelled before its completion
// ran, is reported as sent: its characters are on the line.
TEST_F(SerialTest, CancelOfAWriteHandedOverWholeReportsItSent) {
    load2();
    UserFile* f = open();
    connect(f);
    IRP* w = write(f, "hello");
    ASSERT_FALSE(w->completed);
    EXPECT_EQ(platform::fileCancel(w), 1);
    run(20);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(w->information, 5u);
    EXPECT_EQ(sentData(), "hello");
    // A write held back is still cancelled with nothing sent.
    ASSERT_EQ(ioctl(f, IOCTL_SERIAL_SET_XOFF)->status, STATUS_SUCCESS);
    IRP* h = write(f, "world");
    EXPECT_EQ(platform::fileCancel(h), 1);
    ASSERT_TRUE(h->completed);
    EXPECT_EQ(h->status, STATUS_CANCELLED);
    EXPECT_EQ(h->information, 0u);
}

TEST_F(SerialTest, CleanupCancelsEverythingLastToFirst) {
    load2();
    UserFile* f = open();
    connect(f);
    ioctl(f, IOCTL_SERIAL_SET_XOFF);
    std::vector<IRP*> order;
    std::vector<NTSTATUS> statuses;
    auto note = [&](IRP* irp) {
        order.push_back(irp);
        statuses.push_back(irp->status);
    };
    IRP* w1 = platform::fileWrite(f, "1", 1, note);
    IRP* w2 = platform::fileWrite(f, "2", 1, note);
    IRP* w3 = platform::fileWrite(f, "3", 1, note);
    IRP* r = platform::fileRead(f, 10, note);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_WAIT_MASK, uint32_t(SERIAL_EV_RING))->status, STATUS_SUCCESS);
    IRP* w = platform::fileIoctl(f, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4, note);
    EXPECT_EQ(w->status, STATUS_PENDING);
    close(f);
    ASSERT_EQ(order.size(), 5u);
    // Writes tail first, then the current one; then the read, then the wait.
    EXPECT_EQ(order[0], w3);
    EXPECT_EQ(order[1], w2);
    EXPECT_EQ(order[2], w1);
    EXPECT_EQ(order[3], r);
    EXPECT_EQ(order[4], w);
    for (NTSTATUS st : statuses) EXPECT_EQ(st, STATUS_CANCELLED);
}

TEST_F(SerialTest, WaitOnMaskRules) {
    load2();
    UserFile* f = open();
    connect(f);
    EXPECT_EQ(ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4)->status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_WAIT_MASK, uint32_t(SERIAL_EV_RXCHAR))->status, STATUS_SUCCESS);
    receive(f, "x");
    run(5);
    IRP* w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    run(1);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(out<uint32_t>(w), SERIAL_EV_RXCHAR);
    w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    EXPECT_EQ(ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4)->status, STATUS_INVALID_PARAMETER);
    // A new mask releases the armed wait with 0.
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_WAIT_MASK, uint32_t(SERIAL_EV_TXEMPTY))->status, STATUS_SUCCESS);
    run(1);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(out<uint32_t>(w), 0u);
    // TXEMPTY after the last write.
    w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    write(f, "hello");
    run(30);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(out<uint32_t>(w), SERIAL_EV_TXEMPTY);
    // A cancelled wait is not touched by a later event.
    w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    platform::fileCancel(w);
    EXPECT_EQ(w->status, STATUS_CANCELLED);
    write(f, "x");
    run(30);
    EXPECT_EQ(w->status, STATUS_CANCELLED);
    // A wait released by a new mask and cancelled before its completion ran
    // completes once, cancelled.
    w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    ASSERT_FALSE(w->completed);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_WAIT_MASK, uint32_t(SERIAL_EV_RXCHAR))->status, STATUS_SUCCESS);
    ASSERT_FALSE(w->completed);
    platform::fileCancel(w);
    run(1);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(w->status, STATUS_CANCELLED);
}

TEST_F(SerialTest, ReceiveBurstStopsAtAFullBuffer) {
    load2();
    UserFile* f = open();
    connect(f);
    // 5000 bytes reach the port layer's ring in two blocks; the front end
    // pulls 2048, 2048 and stops with its buffer full.
    uint32_t before = ext(f)->ReceivedCount;
    receive(f, std::string(2500, 'r'));
    run(5);
    receive(f, std::string(2500, 's'));
    run(5);
    EXPECT_EQ(ext(f)->CharsInInterruptBuffer, 4096u);
    EXPECT_EQ(ext(f)->RXHolding & SERIAL_RX_FULL, SERIAL_RX_FULL);
    EXPECT_EQ(ext(f)->ReceivedCount - before, 4096u);
    timeouts(f, 0xFFFFFFFF, 0, 0);
    IRP* r = platform::fileRead(f, 4096);
    EXPECT_EQ(r->information, 4096u);
    run(20);
    // Reading made room: the rest follows without a new notification.
    EXPECT_EQ(ext(f)->CharsInInterruptBuffer, 904u);
    EXPECT_EQ(ext(f)->RXHolding & SERIAL_RX_FULL, 0u);
}

// With an escape character every received escape character takes two places
// in the buffer: the front end pulls no more than fits doubled, and what did
// not fit stays with the port for the next pull, as without one.
TEST_F(SerialTest, EscapedCharactersNeverOverrunTheBuffer) {
    load2();
    UserFile* f = open();
    connect(f);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_LSRMST_INSERT, uint8_t(0xFF))->status, STATUS_SUCCESS);
    receive(f, std::string(1000, 'a'));
    run(5);
    receive(f, std::string(2000, '\xFF'));
    run(5);
    EXPECT_EQ(ext(f)->BufferOverrunErrorCount, 0u);
    EXPECT_EQ(status(f).Errors, 0u);
    timeouts(f, 0xFFFFFFFF, 0, 0);
    std::string got;
    for (int i = 0; i < 8; ++i) {
        got += text(platform::fileRead(f, 4096));
        run(5);
    }
    std::string escaped;
    for (int i = 0; i < 2000; ++i) escaped += std::string("\xFF\0", 2);
    EXPECT_EQ(got.size(), 5000u);
    EXPECT_TRUE(got == std::string(1000, 'a') + escaped);
    EXPECT_EQ(ext(f)->BufferOverrunErrorCount, 0u);
}

TEST_F(SerialTest, QueueSizeKeepsBufferedCharacters) {
    load2();
    UserFile* f = open();
    connect(f);
    std::string data;
    for (int i = 0; i < 100; ++i) data += char('A' + i % 26);
    receive(f, data);
    run(10);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_QUEUE_SIZE, uint64_t(8192))->status, STATUS_SUCCESS);
    EXPECT_EQ(ext(f)->BufferSize, 8192u);
    EXPECT_EQ(ext(f)->XonLimit, 4096);
    EXPECT_EQ(ext(f)->XoffLimit, 1024);
    timeouts(f, 0xFFFFFFFF, 0, 0);
    EXPECT_EQ(text(platform::fileRead(f, 200)), data);
}

TEST_F(SerialTest, FlushAndPurge) {
    load2();
    UserFile* f = open();
    connect(f);
    EXPECT_EQ(platform::fileFlush(f)->status, STATUS_SUCCESS);
    ioctl(f, IOCTL_SERIAL_SET_XOFF);
    IRP* w1 = write(f, "ab");
    IRP* w2 = write(f, "cd");
    IRP* fl = platform::fileFlush(f);
    EXPECT_FALSE(fl->completed);
    ioctl(f, IOCTL_SERIAL_SET_XON);
    run(50);
    EXPECT_TRUE(w1->completed && w2->completed && fl->completed);
    EXPECT_EQ(fl->status, STATUS_SUCCESS);
    receive(f, std::string(100, 'p'));
    run(5);
    EXPECT_EQ(status(f).AmountInInQueue, 100u);
    EXPECT_EQ(ioctlIn(f, IOCTL_SERIAL_PURGE, uint32_t(0x04))->status, STATUS_SUCCESS);
    EXPECT_EQ(status(f).AmountInInQueue, 100u);
    EXPECT_EQ(ioctlIn(f, IOCTL_SERIAL_PURGE, uint32_t(0x08))->status, STATUS_SUCCESS);
    EXPECT_EQ(status(f).AmountInInQueue, 0u);
    IRP* q = platform::fileQueryInformation(f, FileStandardInformation, 24);
    EXPECT_EQ(q->status, STATUS_SUCCESS);
    EXPECT_EQ(q->information, 24u);
    EXPECT_EQ(platform::fileQueryInformation(f, 9, 24)->status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(platform::fileQueryInformation(f, FileStandardInformation, 8)->status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(SerialTest, WriteTimeoutCountsWhatWasTaken) {
    load2();
    UserFile* f = open();
    connect(f);
    timeouts(f, 0, 0, 0, 2, 50);
    ioctl(f, IOCTL_SERIAL_SET_XOFF);
    IRP* w = write(f, std::string(100, 'w'));
    run(249);
    EXPECT_FALSE(w->completed);
    run(2);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(w->status, STATUS_TIMEOUT);
    EXPECT_EQ(w->information, 0u);
    ioctl(f, IOCTL_SERIAL_SET_XON);
    // A busy line: the port layer takes what its queue holds, the rest times out.
    isdn_.xmitAnswers.assign(1000, -1);
    timeouts(f, 0, 0, 0, 0, 250);
    w = write(f, std::string(100000, 'v'));
    run(251);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(w->status, STATUS_TIMEOUT);
    EXPECT_GT(w->information, 0u);
    EXPECT_LT(w->information, 100000u);
    EXPECT_EQ(status(f).AmountInOutQueue, 0u);
}

// A total time-out too long for the timer (a large multiplier times a long
// request) waits as long as the timer can; it does not expire at once.
TEST_F(SerialTest, HugeTotalTimeoutsDoNotExpireAtOnce) {
    load2();
    UserFile* f = open();
    connect(f);
    timeouts(f, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0);
    IRP* r = platform::fileRead(f, 300000);
    ioctl(f, IOCTL_SERIAL_SET_XOFF);
    IRP* w = write(f, std::string(300000, 'w'));
    run(1000);
    EXPECT_FALSE(r->completed);
    EXPECT_FALSE(w->completed);
    receive(f, "abc");
    run(10);
    EXPECT_FALSE(r->completed);
    EXPECT_EQ(platform::fileCancel(r), 1);
    ASSERT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(platform::fileCancel(w), 1);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(w->status, STATUS_CANCELLED);
}

TEST_F(SerialTest, XoffCounter) {
    load2();
    UserFile* f = open();
    connect(f);
    SerialXoffCounter xc{0, 3, 0x13, {}};
    IRP* x = ioctlIn(f, IOCTL_SERIAL_XOFF_COUNTER, xc);
    run(20);
    EXPECT_FALSE(x->completed);
    EXPECT_EQ(sentData(), "\x13");
    receive(f, "ab");
    run(5);
    EXPECT_FALSE(x->completed);
    receive(f, "c");
    run(5);
    ASSERT_TRUE(x->completed);
    EXPECT_EQ(x->status, STATUS_SUCCESS);
    // Time-out in milliseconds: 5000 is 5 s.
    xc.Timeout = 5000;
    x = ioctlIn(f, IOCTL_SERIAL_XOFF_COUNTER, xc);
    run(4990);
    EXPECT_FALSE(x->completed);
    run(20);
    ASSERT_TRUE(x->completed);
    EXPECT_EQ(x->status, STATUS_SERIAL_COUNTER_TIMEOUT);
    // A further write makes a counting counter end with MORE_WRITES.
    xc.Timeout = 0;
    x = ioctlIn(f, IOCTL_SERIAL_XOFF_COUNTER, xc);
    run(10);
    IRP* w = write(f, "more");
    run(10);
    ASSERT_TRUE(x->completed);
    EXPECT_EQ(x->status, STATUS_SERIAL_MORE_WRITES);
    EXPECT_TRUE(w->completed);
    // A counter followed by a flush: counting, and the flush succeeds.
    x = ioctlIn(f, IOCTL_SERIAL_XOFF_COUNTER, xc);
    IRP* fl = platform::fileFlush(f);
    run(10);
    EXPECT_EQ(fl->status, STATUS_SUCCESS);
    EXPECT_FALSE(x->completed);
    EXPECT_NE(ext(f)->CurrentXoffIrp, nullptr);
}

// In command mode the modem echoes what is written, so an immediate
// character comes back at once and runs a counter's count out while the
// application's request is still being handled, before the counter's
// completion has run. A cancel or a close then still completes the counter,
// once.
TEST_F(SerialTest, XoffCounterRunOutByAnEchoIsStillCancelled) {
    load2();
    UserFile* f = open();
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "close" : "cancel");
        if (byClose) f = open();
        int ends = 0;
        NTSTATUS ended = STATUS_PENDING;
        const SerialXoffCounter xc{0, 1, 0x13, {}};
        IRP* x = platform::fileIoctl(f, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, 0, [&](IRP* irp) {
            ++ends;
            ended = irp->status;
        });
        run(10);
        ASSERT_EQ(ext(f)->CurrentXoffIrp, x);
        ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('a'))->status, STATUS_PENDING);
        if (byClose) {
            close(f);
        } else {
            EXPECT_EQ(platform::fileCancel(x), 1);
            run(10);
            EXPECT_EQ(ext(f)->CurrentXoffIrp, nullptr);
            close(f);
        }
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(ended, STATUS_CANCELLED);
    }
}

// A counter whose count the echo ran out, forced to finish by a further
// write before its completion ran, is still completed once, as counted,
// when the port is closed at once.
TEST_F(SerialTest, XoffCounterRunOutAndForcedByAWriteCompletesAtClose) {
    load2();
    UserFile* f = open();
    int ends = 0;
    NTSTATUS ended = STATUS_PENDING;
    const SerialXoffCounter xc{0, 1, 0x13, {}};
    IRP* x = platform::fileIoctl(f, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, 0, [&](IRP* irp) {
        ++ends;
        ended = irp->status;
    });
    run(10);
    ASSERT_EQ(ext(f)->CurrentXoffIrp, x);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('a'))->status, STATUS_PENDING);
    write(f, "b");
    EXPECT_EQ(ends, 0);
    close(f);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(ended, STATUS_SUCCESS);
}

// An XOFF counter held as the current write has one character to send,
// whatever output buffer the application gave it: GET_COMMSTATUS counts 1,
// not 2 without a buffer nor a wrapped amount with a 12-byte one.
TEST_F(SerialTest, HeldXoffCounterCountsOneCharacterInTheOutputQueue) {
    load2();
    UserFile* f = open();
    connect(f);
    ASSERT_EQ(ioctl(f, IOCTL_SERIAL_SET_XOFF)->status, STATUS_SUCCESS);
    SerialXoffCounter xc{0, 3, 0x13, {}};
    for (uint32_t outLength : {0u, 12u}) {
        SCOPED_TRACE(outLength);
        IRP* x = ioctlIn(f, IOCTL_SERIAL_XOFF_COUNTER, xc, outLength);
        run(5);
        ASSERT_FALSE(x->completed);
        EXPECT_EQ(status(f).AmountInOutQueue, 1u);
        platform::fileCancel(x);
        run(5);
        ASSERT_TRUE(x->completed);
        EXPECT_EQ(x->status, STATUS_CANCELLED);
        EXPECT_EQ(status(f).AmountInOutQueue, 0u);
    }
    EXPECT_EQ(sentData(), "");
}

// An immediate character the port has sent, cancelled before its completion
// ran, is reported as sent; one held back by a break is cancelled.
TEST_F(SerialTest, CancelOfAnImmediateCharacterSentReportsItSent) {
    load2();
    UserFile* f = open();
    connect(f);
    IRP* a = ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('!'));
    ASSERT_FALSE(a->completed);
    EXPECT_EQ(platform::fileCancel(a), 1);
    run(20);
    ASSERT_TRUE(a->completed);
    EXPECT_EQ(a->status, STATUS_SUCCESS);
    EXPECT_EQ(sentData(), "!");
    ioctl(f, IOCTL_SERIAL_SET_BREAK_ON);
    IRP* h = ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('?'));
    EXPECT_EQ(platform::fileCancel(h), 1);
    ASSERT_TRUE(h->completed);
    EXPECT_EQ(h->status, STATUS_CANCELLED);
    ioctl(f, IOCTL_SERIAL_SET_BREAK_OFF);
    run(20);
    EXPECT_EQ(sentData(), "!");
}

// However an immediate character ends (sent, timed out or cancelled while a
// break holds it back), its character leaves the output-queue amount and
// the wait for transmit-empty sees the transmitter idle again.
TEST_F(SerialTest, AnImmediateCharacterLeavesTheOutputQueueHoweverItEnds) {
    enum End { Sent, TimedOut, Cancelled };
    struct Case {
        const char* what;
        End end;
        NTSTATUS status;
    } cases[] = {{"sent", Sent, STATUS_SUCCESS},
                 {"timed out", TimedOut, STATUS_TIMEOUT},
                 {"cancelled", Cancelled, STATUS_CANCELLED}};
    load2();
    UserFile* f = open();
    connect(f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timeouts(f, 0, 0, 0, 0, c.end == TimedOut ? 10 : 0);
        ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_TXEMPTY)->status, STATUS_SUCCESS);
        IRP* w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
        ASSERT_EQ(w->status, STATUS_PENDING);
        if (c.end != Sent) {
            ASSERT_EQ(ioctl(f, IOCTL_SERIAL_SET_BREAK_ON)->status, STATUS_SUCCESS);
        }
        IRP* a = ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('!'));
        ASSERT_EQ(a->status, STATUS_PENDING);
        EXPECT_EQ(status(f).AmountInOutQueue, 1u);
        if (c.end == Cancelled) {
            EXPECT_EQ(platform::fileCancel(a), 1);
        }
        run(20);
        ASSERT_TRUE(a->completed);
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(status(f).AmountInOutQueue, 0u);
        EXPECT_TRUE(w->completed);
        if (w->completed) {
            EXPECT_EQ(out<uint32_t>(w), SERIAL_EV_TXEMPTY);
        } else {
            platform::fileCancel(w);
        }
        EXPECT_EQ(ioctl(f, IOCTL_SERIAL_SET_BREAK_OFF)->status, STATUS_SUCCESS);
        run(20);
    }
}

TEST_F(SerialTest, ImmediateCharacter) {
    load2();
    UserFile* f = open();
    connect(f);
    ioctl(f, IOCTL_SERIAL_SET_BREAK_ON);
    IRP* a = ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('!'));
    EXPECT_EQ(a->status, STATUS_PENDING);
    EXPECT_EQ(ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('?'))->status, STATUS_INVALID_PARAMETER);
    run(1000);
    EXPECT_FALSE(a->completed);
    ioctl(f, IOCTL_SERIAL_SET_BREAK_OFF);
    run(20);
    ASSERT_TRUE(a->completed);
    EXPECT_EQ(a->status, STATUS_SUCCESS);
    EXPECT_NE(sentData().find('!'), std::string::npos);
}

TEST_F(SerialTest, CtsHandshakeHoldsAndResumesAWrite) {
    load2();
    UserFile* f = open();
    write(f, "AT&K3\r");
    run(10);
    connect(f);
    SerialHandflow cts{1 | SERIAL_CTS_HANDSHAKE, 0x40, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, cts)->status, STATUS_SUCCESS);
    PortStop(isdn_.lastChannel, portOf(f)); // with RTS/CTS flow (&K3) the port drops CTS
    run(5);
    IRP* w = write(f, "held");
    run(20);
    EXPECT_FALSE(w->completed);
    EXPECT_EQ(status(f).HoldReasons & 0x01, 0x01u);
    PortGo(isdn_.lastChannel, portOf(f));
    run(20);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(sentData(), "held");
}

TEST_F(SerialTest, DcdChangeWithEscapeCharacter) {
    load2();
    UserFile* f = open();
    connect(f);
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_LSRMST_INSERT, uint8_t(0xFF))->status, STATUS_SUCCESS);
    timeouts(f, 0xFFFFFFFF, 0, 0);
    PortDcd(isdn_.lastChannel, portOf(f), 0);
    run(5);
    std::string got = text(platform::fileRead(f, 16));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(uint8_t(got[0]), 0xFF);
    EXPECT_EQ(uint8_t(got[1]), 0x03);
    EXPECT_EQ(uint8_t(got[2]) & 0x0F, 0x08); // DCD changed
}

TEST_F(SerialTest, TransmitToggleLowersRtsOneCharacterTimeLater) {
    load2();
    UserFile* f = open();
    connect(f);
    EXPECT_EQ(CharTime(ext(f)), 12504u);
    SerialHandflow toggle{1, SERIAL_TRANSMIT_TOGGLE, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, toggle)->status, STATUS_SUCCESS);
    IRP* w = write(f, "t");
    run(20);
    ASSERT_TRUE(w->completed);
    run(5);
    EXPECT_EQ(ext(f)->CountOfTryingToLowerRTS, 0u);
    EXPECT_EQ(ioctl(f, IOCTL_SERIAL_SET_RTS)->status, STATUS_INVALID_PARAMETER);
}

// In transmit-toggle mode a write held by an XOFF raises RTS; cancelled or
// timed out before anything went out, it leaves RTS lowered again.
TEST_F(SerialTest, TransmitToggleLowersRtsAfterAHeldWriteEnds) {
    load2();
    UserFile* f = open();
    connect(f);
    SerialHandflow toggle{1, SERIAL_TRANSMIT_TOGGLE, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, toggle)->status, STATUS_SUCCESS);
    ASSERT_EQ(ioctl(f, IOCTL_SERIAL_SET_XOFF)->status, STATUS_SUCCESS);
    run(10);
    ASSERT_EQ(portOf(f)->rts, 0);
    struct Case {
        bool purge;
        NTSTATUS status;
    } cases[] = {{true, STATUS_CANCELLED}, {false, STATUS_TIMEOUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.purge);
        timeouts(f, 0, 0, 0, 0, c.purge ? 0 : 5);
        IRP* w = write(f, "x");
        run(2);
        EXPECT_EQ(portOf(f)->rts, 1);
        if (c.purge) {
            EXPECT_EQ(ioctlIn(f, IOCTL_SERIAL_PURGE, uint32_t(0x01))->status, STATUS_SUCCESS);
        }
        run(20);
        ASSERT_TRUE(w->completed);
        EXPECT_EQ(w->status, c.status);
        EXPECT_EQ(portOf(f)->rts, 0);
        EXPECT_EQ(ext(f)->CountOfTryingToLowerRTS, 0u);
    }
    EXPECT_EQ(sentData(), "");
}

// An immediate character held by CTS keeps RTS raised once transmit toggle
// is chosen; cancelled unsent, it leaves RTS lowered again.
TEST_F(SerialTest, TransmitToggleLowersRtsAfterAHeldImmediateCharacterIsCancelled) {
    load2();
    UserFile* f = open();
    write(f, "AT&K3\r");
    run(10);
    connect(f);
    SerialHandflow cts{1 | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, cts)->status, STATUS_SUCCESS);
    PortStop(isdn_.lastChannel, portOf(f));
    run(5);
    IRP* im = ioctlIn(f, IOCTL_SERIAL_IMMEDIATE_CHAR, uint8_t('i'));
    run(5);
    EXPECT_FALSE(im->completed);
    SerialHandflow toggle{1 | SERIAL_CTS_HANDSHAKE, SERIAL_TRANSMIT_TOGGLE, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, toggle)->status, STATUS_SUCCESS);
    run(5);
    EXPECT_EQ(portOf(f)->rts, 1);
    EXPECT_EQ(platform::fileCancel(im), 1);
    run(20);
    ASSERT_TRUE(im->completed);
    EXPECT_EQ(im->status, STATUS_CANCELLED);
    EXPECT_EQ(portOf(f)->rts, 0);
    EXPECT_EQ(ext(f)->CountOfTryingToLowerRTS, 0u);
    EXPECT_EQ(sentData(), "");
}

// A write held before the port sent anything resumes when the hold ends.
TEST_F(SerialTest, AWriteHeldBeforeAnythingWentOutResumes) {
    struct Case {
        uint32_t hold, release;
    } cases[] = {{IOCTL_SERIAL_SET_XOFF, IOCTL_SERIAL_SET_XON}, {IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF}};
    load2();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hold);
        UserFile* f = open();
        ASSERT_EQ(ioctl(f, c.hold)->status, STATUS_SUCCESS);
        IRP* w = write(f, "AT\r");
        run(20);
        EXPECT_FALSE(w->completed);
        ASSERT_EQ(ioctl(f, c.release)->status, STATUS_SUCCESS);
        run(50);
        ASSERT_TRUE(w->completed);
        EXPECT_EQ(w->status, STATUS_SUCCESS);
        EXPECT_EQ(w->information, 3u);
        close(f);
    }
}

// A write waiting for room in a full transmit queue goes on when the call
// ends, whether the far end or the application (DTR) ends it: its rest is
// command-mode input, and the next command line is answered.
TEST_F(SerialTest, AWriteWaitingForRoomGoesOnWhenTheCallEnds) {
    load2();
    for (bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "far end hangs up" : "DTR dropped");
        UserFile* f = open();
        connect(f);
        isdn_.xmitAnswers.assign(100, -1); // the line takes nothing
        IRP* w = write(f, std::string(20000, 'v'));
        run(20);
        // Data from the far end makes the front end try the write again,
        // which finds the queue still full.
        receive(f, "data");
        run(20);
        ASSERT_FALSE(w->completed);
        if (remote)
            PortDown(isdn_.lastChannel, portOf(f), '@', 0);
        else
            ASSERT_EQ(ioctl(f, IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
        run(20);
        ASSERT_TRUE(w->completed);
        EXPECT_EQ(w->status, STATUS_SUCCESS);
        EXPECT_EQ(w->information, 20000u);
        ioctl(f, IOCTL_SERIAL_SET_DTR);
        IRP* at = write(f, "AT\r");
        run(20);
        EXPECT_TRUE(at->completed);
        timeouts(f, 0xFFFFFFFF, 0, 0);
        EXPECT_NE(text(platform::fileRead(f, 400)).find("OK"), std::string::npos);
        isdn_.xmitAnswers.clear();
        close(f);
    }
}

// With automatic receive flow control the XOFF goes out when the buffer
// reaches its mark and the XON when reading empties it, though the
// application writes nothing.
TEST_F(SerialTest, AutomaticReceiveFlowControlWhileOnlyReading) {
    load2();
    UserFile* f = open();
    connect(f);
    SerialHandflow xonxoff{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE, 50, 4000};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, xonxoff)->status, STATUS_SUCCESS);
    run(20);
    isdn_.sent.clear();
    receive(f, std::string(200, 'x'));
    run(50);
    EXPECT_EQ(ext(f)->RXHolding & SERIAL_RX_XOFF, SERIAL_RX_XOFF);
    EXPECT_EQ(sentData(), "\x13");
    EXPECT_EQ(status(f).HoldReasons & 0x10, 0x10u);
    timeouts(f, 0xFFFFFFFF, 0, 0);
    EXPECT_EQ(text(platform::fileRead(f, 200)), std::string(200, 'x'));
    run(50);
    EXPECT_EQ(sentData(), "\x13\x11");
    EXPECT_EQ(ext(f)->RXHolding & SERIAL_RX_XOFF, 0u);
    // The XOFF held writes until the XON went out; now they go again.
    IRP* w = write(f, "ok");
    run(20);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(sentData(), "\x13\x11ok");
}

TEST_F(SerialTest, DtrHandshakeAtTheLimits) {
    load2();
    UserFile* f = open();
    connect(f);
    receive(f, std::string(3584, 'd'));
    run(10);
    SerialHandflow dtr{SERIAL_DTR_HANDSHAKE, 0x40, 2048, 512};
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_HANDFLOW, dtr)->status, STATUS_SUCCESS);
    EXPECT_EQ(ext(f)->RXHolding & SERIAL_RX_DTR, SERIAL_RX_DTR);
    timeouts(f, 0xFFFFFFFF, 0, 0);
    platform::fileRead(f, 1536);
    EXPECT_EQ(ext(f)->RXHolding & SERIAL_RX_DTR, 0u);
}

TEST_F(SerialTest, RingConnectAndNoCarrierSatisfyAWait) {
    load2();
    UserFile* f = open();
    ASSERT_EQ(ioctlIn(f, IOCTL_SERIAL_SET_WAIT_MASK, uint32_t(SERIAL_EV_RING | SERIAL_EV_RLSD))->status,
              STATUS_SUCCESS);
    // An incoming call rings.
    IRP* w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    CallParms call{};
    std::strcpy(call.number, "4711");
    std::strcpy(call.ownNumber, "0301234");
    call.service = 7;
    call.protocol = 1;
    call.speedCode = 255;
    ASSERT_EQ(ring(isdn_.channel(1), &call), portOf(f));
    run(5);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(out<uint32_t>(w) & SERIAL_EV_RING, SERIAL_EV_RING);
    PortDown(isdn_.channel(1), portOf(f), 'B', 0);
    run(Vcomm.RingOn + Vcomm.RingOff);
    // CONNECT raises the carrier (the ring's end may come first as a RING of its own).
    std::vector<IRP*> waits{ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4)};
    connect(f);
    run(5);
    uint32_t seen = 0;
    for (int i = 0; i < 4 && waits.back()->completed; ++i) {
        seen |= out<uint32_t>(waits.back());
        if (seen & SERIAL_EV_RLSD) break;
        waits.push_back(ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4));
        run(5);
    }
    EXPECT_EQ(seen & SERIAL_EV_RLSD, SERIAL_EV_RLSD);
    // NO CARRIER drops it.
    w = ioctl(f, IOCTL_SERIAL_WAIT_ON_MASK, 4);
    PortDown(isdn_.lastChannel, portOf(f), 'B', 0);
    run(20);
    ASSERT_TRUE(w->completed);
    EXPECT_EQ(out<uint32_t>(w) & SERIAL_EV_RLSD, SERIAL_EV_RLSD);
    timeouts(f, 0xFFFFFFFF, 0, 0);
    EXPECT_NE(text(platform::fileRead(f, 200)).find("NO CARRIER"), std::string::npos);
}

TEST_F(SerialTest, LockOrderHoldsOnEveryPath) {
    load2();
    UserFile* f = open();
    connect(f);
    // Lock traffic traced: every path of a busy port keeps the order (a
    // violation would stop the machine with a bug check).
    dbgDriverHandle.dbgMask = 0xFFFFFFFF;
    ioctl(f, IOCTL_SERIAL_SET_XOFF);
    IRP* w = write(f, "abc");
    IRP* r = platform::fileRead(f, 10);
    ioctl(f, IOCTL_SERIAL_SET_XON);
    receive(f, "xyz");
    run(20);
    platform::fileCancel(r);
    EXPECT_TRUE(w->completed && r->completed);
    EXPECT_GT(countLines("C_LOCK: +++"), 0u);
    EXPECT_GT(countLines("V_LOCK: +++"), 0u);
    EXPECT_GT(countLines("P_LOCK: +++ [com1]"), 0u);
    EXPECT_TRUE(platform::verifierTake().empty());
}

// An unload waits while an application has a port open, as a kernel's does:
// it returns once the application closed it, and the driver leaves nothing.
TEST_F(SerialTest, UnloadWaitsWhileAPortIsOpen) {
    load2();
    platform::UserFile* f = open("COM1");
    ASSERT_NE(f, nullptr);
    auto& s = platform::Scheduler::instance();
    const uint64_t t0 = s.now();
    s.post(t0 + 1500 * 10000, &machine(), nullptr, platform::RunLevel::Passive, [&] { close(f); }, "application closes");
    EXPECT_TRUE(unload().empty());
    EXPECT_GE(s.now() - t0, 1500u * 10000);
}

} // namespace
