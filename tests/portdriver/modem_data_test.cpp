// The data path of a connected port: compile buffer, split size, pacing,
// the receive ring and its notifications, character format, queues and the
// escape functions.
#include "modem_fixture.h"

#include <cstring>

namespace {

class DataTest : public ModemTest {
protected:
    std::vector<size_t> frameSizes() {
        std::vector<size_t> out;
        for (auto& s : isdn_.sent) out.push_back(s.data.size());
        return out;
    }
    void lock() { sysQLockAcquire(&port()->lock); }
    void unlock() { sysQLockRelease(&port()->lock); }
};

TEST_F(DataTest, SingleBytesAreCompiled) {
    start();
    connectOut();
    FrontEnd& f = fe();
    f.write("a");
    f.write("b");
    run(5);
    f.write("c");
    EXPECT_TRUE(isdn_.sent.empty());
    run(10);
    ASSERT_EQ(frameSizes(), std::vector<size_t>{3});
    // Two compiled bytes and a write of four go out at once as one frame.
    f.write("x");
    f.write("y");
    f.write("1234");
    ASSERT_EQ(frameSizes(), (std::vector<size_t>{3, 6}));
    EXPECT_EQ(std::string(isdn_.sent[1].data.begin(), isdn_.sent[1].data.end()), "xy1234");
    run(20);
    EXPECT_EQ(isdn_.sent.size(), 2u);
}

TEST_F(DataTest, SplitSizeAndItsLimit) {
    start();
    connectOut();
    EXPECT_EQ(fe().write(std::string(5000, 'd')), 5000u);
    EXPECT_EQ(frameSizes(), (std::vector<size_t>{2048, 2048, 904}));
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    // A split size above the frame buffer acts as the frame buffer's size;
    // the listing still shows what was set.
    isdn_.sent.clear();
    fe().at("AT+iZ5000\r");
    connectOut(0, "ATD1\r");
    port()->splitSize = 5000; // as set, were the connection's frame size not smaller
    EXPECT_EQ(fe().write(std::string(5000, 'e')), 5000u);
    EXPECT_EQ(frameSizes(), (std::vector<size_t>{2048, 2048, 904}));
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    isdn_.sent.clear();
    fe().at("AT+iZ100\r");
    connectOut(0, "ATD1\r");
    fe().write(std::string(250, 'f'));
    EXPECT_EQ(frameSizes(), (std::vector<size_t>{100, 100, 50}));
}

// A connection whose frames are smaller than the default split size splits
// the data by its frame size, also when no split size was set.
TEST_F(DataTest, ConnectionFrameSizeBelowTheDefaultSplit) {
    start();
    fe().at("ATD1\r");
    UpInfo up{6, 0, 256, 64000, 64000, 0, 0};
    ASSERT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
    fe().read();
    EXPECT_EQ(fe().write(std::string(600, 'v')), 600u);
    EXPECT_EQ(frameSizes(), (std::vector<size_t>{256, 256, 88}));
}

// A write passed on unchanged (transparent mode, or RAS data that are
// neither PPP nor RAS framed) that is larger than the transmit queue is
// taken as far as the queue holds it; the caller sends only the rest again,
// so every byte goes out once.
TEST_F(DataTest, TransparentWriteBeyondTheQueueCountsWhatWasQueued) {
    start();
    std::string data(7000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
    const struct {
        uint8_t mode;
        const char* name;
    } cases[] = {{PM_XPARENT, "XPARENT"}, {PM_RNA, "RNA pass-through"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectOut(0, "ATD1\r");
        port()->portMode = c.mode;
        port()->fr.rnaState = RNA_UNKNOWN;
        isdn_.sent.clear();
        isdn_.xmitAnswers = std::deque<int>(8, -1);
        uint32_t written = fe().write(data);
        EXPECT_EQ(written, 4096u); // two entries of 2048 fit the 6144-byte queue
        uint32_t errors = 0;
        ClrErr(port(), nullptr, &errors);
        EXPECT_EQ(errors, CE_TXFULL);
        isdn_.xmitAnswers.clear();
        PortGo(isdn_.lastChannel, port());
        EXPECT_EQ(fe().write(data.substr(written)), 7000u - written);
        std::string sent;
        for (auto& f : isdn_.sent) sent.append(f.data.begin(), f.data.end());
        EXPECT_EQ(sent.size(), data.size());
        EXPECT_TRUE(sent == data);
        PortDown(isdn_.lastChannel, port(), 'B', 0);
    }
}

TEST_F(DataTest, PacingHoldsDataFramesOnly) {
    start();
    connectOut();
    port()->txPacing = 9600;
    fe().write(std::string(1200, 'p'));
    // A break request is not data: the deferral does not hold it.
    lock();
    port()->profile.callProtocol = 5;
    EXPECT_EQ(portBreakSet(port(), 0), 1);
    EXPECT_EQ(portBreakSet(port(), 0), 0); // already active
    unlock();
    ASSERT_EQ(isdn_.sent.size(), 2u);
    EXPECT_EQ(isdn_.sent[1].type, kDataU);
    EXPECT_EQ(isdn_.sent[1].data, (std::vector<uint8_t>{0x0A, 0, 0, 0}));
    fe().write(std::string(10, 'q'));
    EXPECT_EQ(isdn_.sent.size(), 2u);
    run(900);
    PortGo(isdn_.lastChannel, port());
    EXPECT_EQ(isdn_.sent.size(), 2u); // the rest of the deferral runs on a timer
    run(99);
    EXPECT_EQ(isdn_.sent.size(), 2u);
    run(2);
    ASSERT_EQ(isdn_.sent.size(), 3u);
    EXPECT_EQ(isdn_.sent[2].data.size(), 10u);
}

TEST_F(DataTest, BusyAndHardErrorsOfTheChannel) {
    start();
    connectOut();
    isdn_.xmitAnswers = {-1};
    fe().write("abcd");
    EXPECT_TRUE(isdn_.sent.empty());
    PortGo(isdn_.lastChannel, port());
    EXPECT_EQ(frameSizes(), std::vector<size_t>{4});
    isdn_.xmitAnswers = {0};
    fe().write("efgh");
    EXPECT_EQ(port()->txQueue.count, 0u); // a hard error empties the transmit side
    EXPECT_EQ(port()->tx.count, 0u);
}

TEST_F(DataTest, ReceiveRingRules) {
    start();
    connectOut();
    PortContext* p = port();
    Esc(p, 3, nullptr, nullptr); // RTS on
    // A wrong data type is dropped and the port lock is free again.
    const uint8_t u[] = {1, 2};
    EXPECT_EQ(Receive(isdn_.lastChannel, p, u, 2, kDataU), 1);
    EXPECT_EQ(p->lock.holds, 0u);
    EXPECT_TRUE(traced("[com1] <<Receive>> wrong data type UDATA"));
    EXPECT_EQ(fe().read(), "");
    // A block that does not fit is dropped whole.
    std::vector<uint8_t> big(kPortRxSize - 10, 'r');
    EXPECT_EQ(PortWant(isdn_.lastChannel, p, uint32_t(big.size())), 1);
    Receive(isdn_.lastChannel, p, big.data(), uint32_t(big.size()), kDataN);
    EXPECT_EQ(PortWant(isdn_.lastChannel, p, 20), 0);
    std::vector<uint8_t> more(20, 's');
    Receive(isdn_.lastChannel, p, more.data(), 20, kDataN);
    EXPECT_EQ(p->rx.count, kPortRxSize - 10);
    uint32_t errors = 0;
    PortQueueStatus q{};
    ClrErr(p, &q, &errors);
    EXPECT_EQ(errors, CE_RXOVER);
    EXPECT_EQ(q.rxCount, kPortRxSize - 10);
    EXPECT_EQ(fe().read().size(), kPortRxSize - 10);
    // Flow control: RTS with &K3, XOFF with &K4.
    lock();
    p->flowMode = 3;
    p->rts = 0;
    unlock();
    EXPECT_EQ(PortWant(isdn_.lastChannel, p, 1), 2);
    lock();
    p->flowMode = 4;
    p->xoffStop = 1;
    unlock();
    EXPECT_EQ(PortWant(isdn_.lastChannel, p, 1), 2);
    lock();
    p->xoffStop = 0;
    unlock();
    EXPECT_EQ(PortWant(isdn_.lastChannel, p, 1), 1);
    EXPECT_EQ(PortWant(isdn_.channel(3), p, 1), -1);
    // Data outside a connection is discarded.
    PortDown(isdn_.lastChannel, p, 'B', 0);
    fe().read();
    EXPECT_EQ(Receive(isdn_.lastChannel, p, u, 2, kDataN), 0);
}

TEST_F(DataTest, CharacterFormat) {
    start();
    connectOut();
    Dcb d{};
    d.byteSize = 7;
    d.parity = 2;
    EXPECT_EQ(PortSetDcb(port(), &d, 0x70), 1);
    fe().write("AC");
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(isdn_.sent[0].data, (std::vector<uint8_t>{0x41, 0xC3}));
    d.parity = 1;
    PortSetDcb(port(), &d, 0x70);
    fe().write("AC");
    EXPECT_EQ(isdn_.sent[1].data, (std::vector<uint8_t>{0xC1, 0x43}));
    // Received bytes lose the bits above the byte size.
    const uint8_t in[] = {0xC1};
    Receive(isdn_.lastChannel, port(), in, 1, kDataN);
    EXPECT_EQ(fe().read(), "A");
}

TEST_F(DataTest, QueueSizesAndProperties) {
    start();
    PortContext* p = port();
    EXPECT_EQ(SetQ(p, nullptr, 100000, nullptr, 1000), 1);
    EXPECT_EQ(p->rx.size, 65536u);
    EXPECT_EQ(p->txQueue.size, kPortTxSize); // 3048 bytes fit the internal 6144
    PortProperties pr{};
    GetProperties(p, &pr);
    EXPECT_EQ(pr.currentTxQueue, 1000u);
    EXPECT_EQ(pr.currentRxQueue, 65536u);
    EXPECT_EQ(pr.packetLength, 64);
    uint8_t rec[36];
    uint32_t size = 35;
    EXPECT_EQ(GetCommConfig(p, rec, &size), 0);
    EXPECT_EQ(p->lastError, PORT_ERR_ARGS);
    size = 36;
    EXPECT_EQ(GetCommConfig(p, rec, &size), 1);
    EXPECT_EQ(rec[0], 36);
    EXPECT_EQ(PortWrite(p, nullptr, 1, &size), 0);
}

TEST_F(DataTest, QueuesStayWhenTheirBuffersCannotGrow) {
    start();
    connectOut();
    PortContext* p = port();
    // The receive buffer cannot grow; or it can, but the transmit buffer cannot.
    const struct {
        uint32_t rxSize, txSize;
        int failAfter;
        const char* line;
    } cases[] = {
        {100000, 0, 0, "[com1] SetQ: R 65536 nomem"},
        {100000, 8000, 1, "[com1] SetQ: W 10048 nomem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        uint8_t* ring = p->rx.buffer;
        uint8_t* queue = p->txQueue.base;
        machine().failPoolAllocation(c.failAfter);
        EXPECT_EQ(SetQ(p, nullptr, c.rxSize, nullptr, c.txSize), 0);
        EXPECT_EQ(p->lastError, PORT_ERR_NOMEM);
        EXPECT_TRUE(traced(c.line));
        EXPECT_EQ(p->rx.buffer, ring);
        EXPECT_EQ(p->rx.size, kPortRxSize);
        EXPECT_EQ(p->txQueue.base, queue);
        // Data still go both ways through the buffers the port had.
        const uint8_t in[] = {'a', 'b', 'c'};
        EXPECT_EQ(Receive(isdn_.lastChannel, p, in, 3, kDataN), 1);
        EXPECT_EQ(fe().read(), "abc");
        isdn_.sent.clear();
        EXPECT_EQ(fe().write("hello"), 5u);
        ASSERT_EQ(isdn_.sent.size(), 1u);
        EXPECT_EQ(std::string(isdn_.sent[0].data.begin(), isdn_.sent[0].data.end()), "hello");
    }
    // With memory the same request succeeds.
    EXPECT_EQ(SetQ(p, nullptr, 100000, nullptr, 8000), 1);
    EXPECT_EQ(p->rx.size, 65536u);
    EXPECT_EQ(p->txQueue.size, 10048u);
}

TEST_F(DataTest, EscapeFunctions) {
    start();
    PortContext* p = port();
    int32_t stamp = 77;
    EXPECT_EQ(Esc(p, 19, &stamp, nullptr), 1);
    EXPECT_EQ(stamp, 0); // empty ring
    EXPECT_EQ(p->rxTime, &stamp);
    Esc(p, 19, nullptr, nullptr);
    EXPECT_EQ(p->rxTime, &p->rxTimeInternal);
    Esc(p, 1, nullptr, nullptr);
    PortQueueStatus q{};
    GetQ(p, &q);
    EXPECT_EQ(q.status, 8u);
    Esc(p, 2, nullptr, nullptr);
    Esc(p, 3, nullptr, nullptr);
    EXPECT_EQ(p->rts, 1);
    uint32_t v = 5;
    Esc(p, 10, nullptr, &v);
    EXPECT_EQ(v, 0u);
    Esc(p, 99, nullptr, nullptr);
    EXPECT_TRUE(traced("[com1] Esc: 99 ?"));
}

TEST_F(DataTest, NotificationRoutineMayWrite) {
    start();
    connectOut();
    FrontEnd& f = fe();
    uint32_t before = f.rxNotes;
    f.writeFromNotify = "zz";
    const uint8_t in[] = {'a'};
    Receive(isdn_.lastChannel, port(), in, 1, kDataN);
    EXPECT_EQ(f.rxNotes, before + 1); // no second receive notification from inside
    run(20);
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(std::string(isdn_.sent[0].data.begin(), isdn_.sent[0].data.end()), "zz");
    EXPECT_EQ(f.read(), "a");
}

TEST_F(DataTest, ModemLinesAndEvents) {
    start();
    PortContext* p = port();
    FrontEnd& f = fe();
    uint32_t events = f.evNotes;
    connectOut();
    EXPECT_GT(f.evNotes, events);
    uint32_t status = 0;
    GetModemStatus(p, &status);
    EXPECT_EQ(status, uint32_t(MSR_DCD | MSR_DSR | MSR_CTS));
    uint32_t e = 0;
    GetEvt(p, 0xFFFFFFFF, &e);
    EXPECT_EQ(e & EV_RLSD, EV_RLSD);
    PortDcd(isdn_.lastChannel, p, 0);
    GetModemStatus(p, &status);
    EXPECT_EQ(status & MSR_DCD, 0u);
    PortCts(isdn_.channel(3), p, 1); // not the port's channel: refused
    EXPECT_TRUE(traced("[com1] PortCts: link?"));
}

} // namespace

namespace {

// With trace bit 13 on, the written data, a DCB being set and the
// configuration record read back follow their lines as binary records (the
// trace tool shows them as hex dumps).
TEST_F(DataTest, HexDumpsAtTraceBit13) {
    start();
    dbgDriverHandle.dbgMask = 0xFFFFFFFF;
    fe().write("AT\r");
    Dcb dcb = port()->dcb;
    PortSetDcb(port(), &dcb, 0x1);
    uint8_t record[kCommConfigSize] = {};
    uint32_t size = sizeof record;
    ASSERT_EQ(GetCommConfig(port(), record, &size), 1);
    // The block recorded right after the given text line.
    auto blockAfter = [&](const std::string& line) -> std::vector<uint8_t> {
        const auto& recs = machine().qalvern()->records();
        for (size_t i = 0; i + 1 < recs.size(); ++i)
            if (recs[i].kind() == 3 && recs[i].text() == line && recs[i + 1].kind() == dbgrec::KindBinary &&
                recs[i + 1].classNo() == 0x0E)
                return recs[i + 1].data;
        return {};
    };
    EXPECT_EQ(blockAfter("[com1] PortWrite: 3"), (std::vector<uint8_t>{'A', 'T', '\r'}));
    auto d = blockAfter("[com1] SetDcb: f=1");
    EXPECT_EQ(d, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&dcb), reinterpret_cast<uint8_t*>(&dcb) + sizeof dcb));
    auto c = blockAfter("[com1] GetCommConfig:");
    ASSERT_EQ(c.size(), kCommConfigSize);
    EXPECT_EQ(std::vector<uint8_t>(c.begin(), c.begin() + 8), (std::vector<uint8_t>{0x24, 0, 0, 0, 0, 0x01, 0, 0}));
    // Bit 13 off again: no block.
    dbgDriverHandle.dbgMask = 0xFFFFDFFF;
    size_t blocks = 0;
    for (auto& r : machine().qalvern()->records()) blocks += r.kind() == dbgrec::KindBinary;
    fe().write("AT\r");
    size_t after = 0;
    for (auto& r : machine().qalvern()->records()) after += r.kind() == dbgrec::KindBinary;
    EXPECT_EQ(after, blocks);
}

} // namespace

namespace {

// A break ends with its call and with the port's close: its end is not sent
// to the next call, and the next call or session can send a break again.
TEST_F(DataTest, ABreakEndsWithItsCallAndThePortsClose) {
    start();
    auto breakOn = [&](uint32_t ms) {
        lock();
        port()->profile.callProtocol = 5;
        int r = portBreakSet(port(), ms);
        unlock();
        return r;
    };
    // A timed break whose call ends before its time is up.
    connectOut();
    EXPECT_EQ(breakOn(500), 1);
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    run(1000);
    EXPECT_EQ(port()->txQueue.count, 0u);
    isdn_.sent.clear();
    connectOut(0, "ATD1\r");
    fe().write("abcd");
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(isdn_.sent[0].type, kDataN);
    // A break without a time still on when the call ends.
    EXPECT_EQ(breakOn(0), 1);
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    isdn_.sent.clear();
    connectOut(0, "ATD1\r");
    EXPECT_EQ(breakOn(0), 1);
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(isdn_.sent[0].data, (std::vector<uint8_t>{0x0A, 0, 0, 0}));
    // A break still on when the port is closed during its call.
    PortContext* p = port();
    EXPECT_EQ(Close(p), 1);
    int32_t err = 0;
    ASSERT_EQ(Open("COM1", nullptr, &err), p);
    fe().attach(p);
    isdn_.sent.clear();
    connectOut(0, "ATD1\r");
    EXPECT_EQ(breakOn(0), 1);
    EXPECT_EQ(isdn_.sent.size(), 1u);
}

} // namespace

namespace {

// Bytes compiled from single-byte writes have been counted as written: a
// later write that finds the queue too full for them and its own data leaves
// them compiled, and they go out once there is room.
TEST_F(DataTest, CompiledBytesStayWhenTheQueueIsFull) {
    start();
    connectOut();
    PortContext* p = port();
    Esc(p, 1, nullptr, nullptr); // transmission held: the queue only fills
    EXPECT_EQ(fe().write(std::string(5000, 'd')), 5000u);
    EXPECT_EQ(fe().write("a"), 1u);
    EXPECT_EQ(p->compileCount, 1u);
    EXPECT_EQ(fe().write(std::string(1200, 'x')), 0u); // no room for 1201 bytes
    EXPECT_EQ(p->compileCount, 1u);
    Esc(p, 2, nullptr, nullptr);
    PortGo(isdn_.lastChannel, p);
    run(20);
    std::string out;
    for (auto& s : isdn_.sent) out.append(s.data.begin(), s.data.end());
    ASSERT_EQ(out.size(), 5001u);
    EXPECT_EQ(out.find_first_not_of('d'), 5000u);
    EXPECT_EQ(out.back(), 'a');
}

} // namespace

namespace {

// A break asked for while no call is up is refused: it does not wait in the
// queue for the next call.
TEST_F(DataTest, ABreakNeedsACall) {
    start();
    connectOut();
    lock();
    port()->profile.callProtocol = 5; // a protocol that carries a break
    unlock();
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    isdn_.sent.clear();
    Esc(port(), 12, nullptr, nullptr);
    Esc(port(), 13, nullptr, nullptr);
    lock();
    EXPECT_EQ(portBreakSet(port(), 300), 0);
    unlock();
    EXPECT_TRUE(traced("[com1] portBreakSet: send request failed"));
    EXPECT_EQ(port()->txQueue.count, 0u);
    connectOut(0, "ATD1\r");
    fe().write("abcd");
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(isdn_.sent[0].type, kDataN);
}

// The adapter's clear-to-send follows the connection, not the data mode: an
// adapter that takes data again while the port is in the escape lets the
// data after ATO go out.
TEST_F(DataTest, AdapterCtsDuringTheEscapeIsKept) {
    start();
    connectOut();
    PortCts(isdn_.lastChannel, port(), 0); // the adapter holds data back
    fe().write("held");
    EXPECT_TRUE(isdn_.sent.empty());
    run(1000);
    fe().write("+++");
    run(1001);
    EXPECT_EQ(fe().read(), "\r\nOK\r\n");
    ASSERT_EQ(port()->ModemState, MS_ESCAPE);
    PortCts(isdn_.lastChannel, port(), 1);
    fe().at("ATO\r");
    ASSERT_EQ(port()->ModemState, MS_DATA);
    fe().write("after");
    std::string line;
    for (auto& e : isdn_.sent) line.append(e.data.begin(), e.data.end());
    EXPECT_EQ(line, "held+++after");
}

} // namespace
