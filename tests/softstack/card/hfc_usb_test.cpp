// The second-generation USB adapter (HFC-S USB) against its controller model
// on the USB bus stand-in, beside an IPAC card model on one S/T bus: the chip
// initialisation, the isochronous streams with their rate control, receive
// chains, layer 1 with T3, T31 and T4 on the virtual clock, the register
// chain, driver commands, the queue layer, the chip driver's buffers and the
// device going away.
#include "card_fixture.h"

#include "platform/ovad_mgmt_client.h"
#include "platform/usb.h"
#include "platform/work_item.h"
#include "sim/hfc_usb.h"
#include "softstack/card/dusb.h"
#include "softstack/card/hfc_usb.h"
#include "softstack/mif.h"
#include "prot/lib/softv110.h"
#include "softstack/os_services.h"
#include "tests/support/dl_user.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <deque>
#include <vector>

// After the standard headers; telephony.h first: the others build on it.
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/hdlc.h>

namespace {

constexpr uint32_t kHfcCardType = 91;

std::vector<std::vector<uint8_t>> captured;
int capture(uint32_t n, const uint8_t* m) {
    captured.emplace_back(m, m + n);
    return 0;
}

class HfcUsbTest : public PassiveCard {
  protected:
    HfcUsbTest() : PassiveCard(kHfcCardType) {}
    void SetUp() override {
        PassiveCard::SetUp();
        if (HasFatalFailure()) return;
        usb_ = std::make_unique<sim::HfcUsbAdapter>(machine(), "hfc0");
        usb_->plug(&bus_);
        bus_.plug(card_.get());
        captured.clear();
        UsbV4SetMessageSink(nullptr);
    }
    void TearDown() override {
        if (handle_) cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(100);
        UsbV4SetMessageSink(nullptr);
        if (usb_) {
            EXPECT_EQ(platform::usbPendingRequests(usb_->device()), 0u);
            usb_->detach();
        }
        usb_.reset();
        bus_.unplug(card_.get());
        PassiveCard::TearDown();
    }
    void start() {
        ASSERT_EQ(cliAddDevice(&handle_, &request_, kKey, usb_->physicalDevice(), usb_->busDevice(), kSlot), 1);
        d_ = l2_line_d_id(0);
        settle(20);
    }
    DusbDevice* dev() { return UsbV4Device(); }
    // Layer 1 up and B1 switched on for the transparent resource `b`
    // (kind 18, blocks of 64 bytes), its FIFOs started.
    void switchOnB1(uint8_t b) {
        ASSERT_NO_FATAL_FAILURE(start());
        BActivate(d_);
        settle(60);
        ASSERT_TRUE(BAssign(b, 18, 1, 64, nullptr, nullptr, nullptr));
        BSwitchOn(b, 1, nullptr);
        settle(5);
    }
    size_t countWrites(uint8_t reg, uint8_t value, size_t from = 0) {
        size_t n = 0;
        auto& w = usb_->writes();
        for (size_t i = from; i < w.size(); ++i) n += w[i] == std::make_pair(reg, value);
        return n;
    }

    std::unique_ptr<sim::HfcUsbAdapter> usb_;
    sim::StBus bus_;
    uint8_t d_ = 0;
};

TEST_F(HfcUsbTest, StartInitialisesTheChipStreamsTheDFifosAndActivates) {
    start();
    using W = std::pair<uint8_t, uint8_t>;
    std::vector<W> golden = {{0x00, 0x08}, {0x00, 0x10}, {0x06, 0x10}, {0x0C, 0x88}};
    const uint8_t par[6] = {0, 0, 0, 0, 2, 2}, con[6] = {0x0A, 0x0A, 0x0A, 0x0A, 0x09, 0x08};
    for (uint8_t i = 0; i < 6; ++i)
        golden.insert(golden.end(), {{0x0F, i}, {0xFB, par[i]}, {0xFA, con[i]}, {0x0E, 2}, {0x0E, 0}});
    golden.insert(golden.end(), {{0x14, 1}, {0x37, 0x0F}, {0x33, 0}, {0x31, 0x40}, {0x30, 0x13}});
    auto& w = usb_->writes();
    ASSERT_GE(w.size(), golden.size());
    EXPECT_EQ(std::vector<W>(w.begin(), w.begin() + long(golden.size())), golden);
    // Then through the chain: the start's writes and T31's release.
    EXPECT_EQ(countWrites(0x00, 0x10, golden.size()), 1u);
    EXPECT_EQ(countWrites(0x1F, 0x02, golden.size()), 1u);
    EXPECT_EQ(countWrites(0x30, 0x00, golden.size()), 1u);
    EXPECT_EQ(dev()->chip_id, sim::HfcUsbAdapter::kChipId);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x87), 16u);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x07), 16u);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x85), 0u);
    EXPECT_TRUE(trace().contains("VeskUSB: Configuration successful"));
    EXPECT_EQ(usb_->fstate(), 3);
    EXPECT_EQ(BGetL1State(d_), 0);

    BActivate(d_);
    settle(60);
    EXPECT_EQ(usb_->fstate(), 7);
    EXPECT_EQ(dev()->ph_state, 1);
    EXPECT_EQ(hfc_drv()->d_state & 1, 1u);
    EXPECT_EQ(BGetL1State(d_), 7);
    EXPECT_EQ(dusb_write_queue_driver(dev(), 6, 0, 0), -1); // already active
}

// A string descriptor whose length byte is below 2 is an empty answer: it
// ends the string dump, nothing behind the bytes received is shown.
TEST_F(HfcUsbTest, StringDescriptorWithoutALengthEndsTheDump) {
    usb_->stringDesc(2) = {0x00, 0x03, 'X', 0, 'Y', 0};
    start();
    EXPECT_TRUE(trace().contains("String 1 - Vesk"));
    EXPECT_FALSE(trace().contains("String 2 - "));
    EXPECT_FALSE(trace().contains("String 3 - "));
    EXPECT_TRUE(trace().contains("VeskUSB: Configuration successful"));
}

// A configuration answer whose endpoint of a FIFO is one of the unused
// ones: a missing D FIFO refuses the start, a missing B FIFO cannot be
// started or stopped by the driver commands, and the rest goes on.
TEST_F(HfcUsbTest, AFifoWithoutItsEndpointIsNeverStarted) {
    auto replace = [this](uint8_t from, uint8_t to) {
        auto& c = usb_->configuration();
        for (size_t i = 0; i + 2 < c.size(); ++i)
            if (c[i] == 7 && c[i + 1] == 5 && c[i + 2] == from) c[i + 2] = to;
    };
    replace(0x87, 0x88);
    EXPECT_EQ(cliAddDevice(&handle_, &request_, kKey, usb_->physicalDevice(), usb_->busDevice(), kSlot), 0);
    handle_ = nullptr;
    EXPECT_TRUE(trace().contains("UsbV4StartDevice: can't start DCh-Receive fifo"));
    settle(20);
    EXPECT_EQ(platform::usbPendingRequests(usb_->device()), 0u);

    replace(0x88, 0x87);
    replace(0x85, 0x88);
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    EXPECT_TRUE(trace().contains("vesk_start_usb_fifo: no pipe for Fifo 1"));
    EXPECT_EQ(dev()->fifo[kFifoB1Rx].active, 0u);
    EXPECT_EQ(dev()->fifo[kFifoB1Tx].active, 1u);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x05), 16u);
    BSwitchOff(b);
    BRelease(b);
    settle(20);
    EXPECT_EQ(dev()->fifo[kFifoB1Tx].active, 0u);
}

// A register write the bus driver holds past the wait: the request is
// cancelled, or, when it cannot be, waited for until the bus gives it back;
// either way it is freed, and its request block outlives it.
TEST_F(HfcUsbTest, ARegisterWriteThatTimesOutIsFreedWhenItComesBack) {
    struct Case {
        bool cancelable;
        const char* line;
    };
    for (const Case& c : {Case{true, "UsbV4CallUSBDSync: Irp cancelled"},
                          Case{false, "UsbV4CallUSBDSync: TIMEOUT ==> Irp not cancelable"}}) {
        SCOPED_TRACE(c.line);
        platform::usbScriptFailure(usb_->device(), {URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0, 1, true, !c.cancelable});
        if (!c.cancelable)
            platform::Scheduler::instance().postAfterMs(3500000, &machine(), platform::RunLevel::Dispatch, [this] {
                platform::usbCompleteHeld(usb_->device(), USBD_STATUS_CANCELED, STATUS_CANCELLED);
            });
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_TRUE(trace().contains(c.line));
        EXPECT_TRUE(trace().contains("vesk_hfcreg_write: failed to write to address 0x00"));
        EXPECT_EQ(platform::usbPendingRequests(usb_->device()), 32u); // the D FIFOs' only
        cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(100);
        EXPECT_EQ(machine().irpReport(nullptr), std::vector<std::string>{});
    }
}

// Register writes still queued on the chain when the adapter is removed:
// the write on the bus comes back and the rest is dropped, nothing is sent
// to the device after its stop (it may be gone by then).
TEST_F(HfcUsbTest, RegisterWritesLeftAtTheStopAreNotSent) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    platform::usbSetCompletionDelay(usb_->device(), 200);
    BSwitchOff(b);
    BRelease(b);
    ASSERT_GT(dev()->chain_count.load(), 1u);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    const size_t written = usb_->writes().size();
    settle(1000);
    EXPECT_EQ(usb_->writes().size(), written);
    EXPECT_EQ(dev()->chain_urb, nullptr);
    EXPECT_EQ(dev()->chain_count.load(), 0u);
}

// A B FIFO stopped by its driver command: the cancelled requests come back
// to a FIFO that no longer runs and stay off the bus; nothing more is taken
// from its transmit ring.
TEST_F(HfcUsbTest, AStoppedFifosCancelledRequestsAreNotSentAgain) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    ASSERT_EQ(platform::usbPendingIso(usb_->device(), 0x05), 16u);
    ASSERT_EQ(platform::usbPendingIso(usb_->device(), 0x85), 16u);
    const uint8_t data[1 + 100] = {VESK_USB_QUE_CH_B1};
    ASSERT_EQ(vesk_usb_transmit(data, sizeof data), int(sizeof data));
    const uint32_t queued = dev()->fifo[kFifoB1Tx].count;
    BSwitchOff(b);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x05), 0u);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x85), 0u);
    EXPECT_EQ(dev()->fifo[kFifoB1Tx].count, queued);
    EXPECT_FALSE(trace().contains("vesk_tx_iso_complete: Fifo/Urb 0/"));
    EXPECT_TRUE(trace().contains("vesk_tx_iso_complete: fifo not active/device not connected"));
    BRelease(b);
    settle(20);
}

TEST_F(HfcUsbTest, DFramesBothWaysWithSizeAndStatusChecks) {
    start();
    BActivate(d_);
    settle(60);
    ASSERT_EQ(BGetL1State(d_), 7);
    // Down: the frame crosses the D FIFO in packets and goes on the line.
    uint8_t header[2 + 3] = {3, 0, 0x02, 0x01, 0x03};
    std::vector<uint8_t> body(40);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(0x10 + i);
    MsgBuf* cont = msg_from_bytes(body.data(), uint16_t(body.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    msg_set_code(cont, 4);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(300); // behind the 16 requests on the bus
    ASSERT_EQ(usb_->dSent().size(), 1u);
    EXPECT_EQ(usb_->dSent()[0].size(), 43u);
    EXPECT_EQ(usb_->dSent()[0][42], uint8_t(0x10 + 39));

    // Up: frames of lengths around the packet and chain limits arrive whole.
    UsbV4SetMessageSink(capture);
    for (size_t n : {1u, 11u, 12u, 13u, 14u, 28u, 29u, 30u, 45u, 270u}) {
        std::vector<uint8_t> f(n);
        for (size_t i = 0; i < n; ++i) f[i] = uint8_t(n + i);
        usb_->receiveD(f);
        settle(40);
        ASSERT_FALSE(captured.empty()) << n;
        std::vector<uint8_t> want{VESK_USB_QUE_CH_D};
        want.insert(want.end(), f.begin(), f.end());
        want.insert(want.end(), {0x5A, 0xA5, 0x00});
        EXPECT_EQ(captured.back(), want) << n;
        captured.clear();
    }
    UsbV4SetMessageSink(nullptr);

    // The chip driver's checks: 273 bytes (270 frame bytes) kept, 274 too
    // long, a non-zero status byte dropped.
    uint32_t errors = bch_counters.d.rx_errors;
    std::vector<uint8_t> m(273, 0x21);
    m.back() = 0;
    hfc_drv_event_data_indication(hfc_drv(), 0, m.data(), 273);
    m.push_back(0);
    hfc_drv_event_data_indication(hfc_drv(), 0, m.data(), 274);
    std::vector<uint8_t> bad{0x02, 0x01, 0x03, 0x5A, 0xA5, 0x01};
    hfc_drv_event_data_indication(hfc_drv(), 0, bad.data(), uint32_t(bad.size()));
    EXPECT_EQ(bch_counters.d.rx_errors, errors + 2);
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    std::vector<uint16_t> lengths;
    while (BReceive(&frame, &id, &ch) == 1)
        if (id == d_) lengths.push_back(bch_frame_word(frame));
    EXPECT_EQ(lengths, std::vector<uint16_t>{270});
}

TEST_F(HfcUsbTest, TransmitPacketsMakeTheRateControl) {
    start();
    usb_->keepPackets(true);
    ASSERT_EQ(dusb_write_queue_driver(dev(), 1, kFifoB1Tx, 0), 0);
    settle(1000);
    const auto& b = usb_->outPackets(0);
    ASSERT_GT(b.size(), 900u);
    size_t nine = 0, ten = 0, eight = 0;
    for (const auto& p : b) {
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[0], 0);
        for (size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i], kDusbFillByte);
        nine += p.size() == 9;
        ten += p.size() == 10;
        eight += p.size() == 8;
    }
    // 81 bytes per request of ten packets, 79 while the chip reports the
    // FIFO filled: the line level stays near the fill mark.
    EXPECT_EQ(nine, b.size() - ten - eight);
    EXPECT_GT(ten, 0u);
    EXPECT_GT(eight, 0u);
    EXPECT_EQ(usb_->underruns(0), 0u);
    EXPECT_GE(usb_->bLine(0).size(), 7900u);
    // The idle D FIFO: one-byte packets with the header 1.
    for (const auto& p : usb_->outPackets(4)) EXPECT_EQ(p, std::vector<uint8_t>{1});
}

TEST_F(HfcUsbTest, ReceiveParsingDropsPacketsOutsideTheBuffer) {
    start();
    DusbFifo* f = &dev()->fifo[kFifoB2Rx];
    f->active = 1;
    uint8_t buf[160] = {};
    for (int i = 0; i < 160; ++i) buf[i] = uint8_t(i);
    buf[0] = 0;
    buf[1] = 0;
    // A header packet of 16 bytes, its 16-byte continuation, a short one;
    // then a packet past the buffer end.
    const uint32_t off[4] = {0, 16, 32, 150};
    const uint32_t len[4] = {16, 16, 5, 16};
    uint32_t bad = UsbV4BadPackets();
    vesk_rx_packets(f, buf, sizeof buf, off, len, 4);
    EXPECT_EQ(f->count.load(), 14u + 16u + 5u);
    EXPECT_EQ(UsbV4BadPackets(), bad + 1);
    f->active = 0;
}

TEST_F(HfcUsbTest, RegisterChainAndDriverCommandRefusals) {
    start();
    ASSERT_EQ(dev()->chain_count.load(), 0u);
    size_t from = usb_->writes().size();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(vesk_bct_queue(dev(), 0x20, uint8_t(i)), 0);
    EXPECT_EQ(vesk_bct_queue(dev(), 0x20, 0xFF), 1);
    EXPECT_TRUE(trace().contains("vesk_bct_queue : Queue full(max=100 vs 100)"));
    settle(300);
    EXPECT_EQ(dev()->chain_count.load(), 0u);
    EXPECT_EQ(usb_->writes().size() - from, 100u);
    EXPECT_EQ(usb_->reg(0x20), 99);

    struct Case {
        uint8_t cmd, fifo, value;
        int result;
    };
    for (const Case& c : {Case{0, 0, 0, -1}, Case{11, 0, 0, -1}, Case{1, 6, 0, -1}, Case{7, 0, 2, -1},
                          Case{8, 0, 2, -1}, Case{4, 1, 0x7E, 0}, Case{9, 1, 0x40, 0}})
        EXPECT_EQ(dusb_write_queue_driver(dev(), c.cmd, c.fifo, c.value), c.result) << int(c.cmd);
    EXPECT_EQ(dev()->fifo[1].fill_byte, 0x7E);
    EXPECT_EQ(dusb_debug, 0x140u);
    dusb_debug = 0;
    // A register-queue message while one is on the bus is refused; a read
    // that completed is dropped and the register queue is free again.
    const uint8_t read[4] = {VESK_USB_QUE_REGS, 1, 0x16, 0};
    EXPECT_EQ(vesk_usb_transmit(read, 4), 4);
    EXPECT_EQ(vesk_usb_transmit(read, 4), -1);
    settle(10);
    EXPECT_EQ(dev()->qreg_state.load(), 0u);
    EXPECT_EQ(vesk_usb_transmit(read, 4), 4);
    settle(10);
    // Size limits of the data queues.
    std::vector<uint8_t> d(302, 0), b(2062, 0);
    d[0] = VESK_USB_QUE_CH_D;
    b[0] = VESK_USB_QUE_CH_B1;
    EXPECT_EQ(vesk_usb_transmit(d.data(), 302), -1);
    EXPECT_EQ(vesk_usb_transmit(b.data(), 2062), -1);
    EXPECT_EQ(vesk_usb_transmit(b.data(), 2061), 2061);
}

TEST_F(HfcUsbTest, FStatesAndTheLayerOneTimersOnTheVirtualClock) {
    bus_.unplug(card_.get());
    usb_->detach();
    usb_ = std::make_unique<sim::HfcUsbAdapter>(machine(), "hfc1"); // alone: no NT activates it
    start();
    ASSERT_EQ(dev()->fstate, 3);
    uint32_t before = dev()->l1_pending;
    for (uint8_t s : {0, 9, 3}) {
        usb_->forceFState(s);
        settle(20);
        EXPECT_EQ(dev()->fstate, 3) << int(s);
    }
    EXPECT_EQ(dev()->l1_pending, before);

    size_t from = usb_->writes().size();
    ASSERT_EQ(dusb_write_queue_driver(dev(), 6, 0, 0), 0);
    settle(7990);
    EXPECT_EQ(countWrites(0x30, 0x60, from), 1u);
    EXPECT_EQ(countWrites(0x30, 0x13, from), 0u);
    settle(20);
    EXPECT_EQ(countWrites(0x30, 0x13, from), 1u); // T3
    settle(10);
    EXPECT_EQ(countWrites(0x30, 0x00, from), 1u); // T31 6 ms later
    EXPECT_EQ(dev()->ph_state, 2);

    // T4: layer 1 lost after F7 is reported deactivated 800 ms later.
    usb_->forceFState(7);
    settle(20);
    EXPECT_EQ(dev()->ph_state, 1);
    usb_->forceFState(3);
    settle(700);
    EXPECT_EQ(dev()->ph_state, 1);
    settle(120);
    EXPECT_EQ(dev()->ph_state, 2);
    EXPECT_EQ(hfc_drv()->activated, 0);
}

TEST_F(HfcUsbTest, QueueLayerLimitsAndDebugMaskRouting) {
    start();
    HfcUsbQueues* q = hfc_drv()->queues;
    q->debug = 0x10;
    static std::vector<uint8_t> fill(2060, 0x55);
    auto copy = [](void*, uint8_t* dst, uint32_t n) { std::copy(fill.begin(), fill.begin() + n, dst); };
    EXPECT_EQ(hfc_usb_write2qch(q, 1, 2061, copy, nullptr), 1);
    EXPECT_EQ(hfc_usb_write2qch(q, 3, 10, copy, nullptr), 1);
    // The B1 transmit ring runs full (its FIFO is not streaming): two entries
    // wait, a third write is refused.
    int refused = 0;
    for (int i = 0; i < 40 && !refused; ++i) refused = hfc_usb_write2qch(q, 1, 2060, copy, nullptr);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(q->ch_count[1], 2u);
    EXPECT_EQ(hfc_usb_qch_ready(q, 1), 0);
    hfc_usb_flush(q, VESK_USB_QUE_CH_D); // no flush for the D channel
    EXPECT_EQ(q->ch_count[1], 2u);
    hfc_usb_flush(q, VESK_USB_QUE_CH_B1);
    EXPECT_EQ(q->ch_count[1], 0u);
    EXPECT_EQ(dev()->fifo[kFifoB1Tx].flush_request, 1u);

    hfc_usb_set_dbgmask(q, 0x140);
    EXPECT_EQ(dusb_debug, 0x140u);
    dusb_debug = 0;
    hfc_usb_set_dbgmask(q, 0x10000001);
    EXPECT_EQ(q->debug, 0x10000001u);
    const uint8_t regs[2] = {VESK_USB_QUE_REGS, 0};
    EXPECT_EQ(hfc_usb_ch_event(2, regs), 1);
}

// Control blocks are a length byte and then their bytes: the D channel's
// request 8 takes the debug mask from bytes 4-7 of a block long enough to
// hold them, a shorter one is refused; a B channel's request code is its
// second byte.
std::vector<std::string> maintLines;
void captureMaint(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    maintLines.push_back(text);
}

TEST_F(HfcUsbTest, ControlBlocksAreReadWithinTheirLength) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    auto saved = dbgMaintEntry;
    dbgMaintEntry = captureMaint;
    maintLines.clear();
    uint8_t mask[8] = {7, 1, 8, 0, 0x20, 0x00, 0x00, 0x00};
    EXPECT_EQ(BControl(d_, mask, nullptr), 1);
    hfc_drv_service(hfc_drv());
    EXPECT_EQ(hfc_drv()->trace_mask, 0x20u);
    const std::vector<uint8_t> refused[] = {{2, 1, 8}, {6, 2, 8, 0, 0x10, 0, 0}, {1, 1}};
    for (const auto& k : refused) {
        std::vector<uint8_t> block = k; // exactly the block's bytes
        maintLines.clear();
        EXPECT_EQ(BControl(d_, block.data(), nullptr), 0) << int(k[0]);
        EXPECT_EQ(maintLines, std::vector<std::string>{k.size() > 2 ? "hfc_drv_d_ctrl: unknown request 8"
                                                                    : "hfc_drv_d_ctrl: unknown request 255"});
    }
    hfc_drv_service(hfc_drv());
    EXPECT_EQ(hfc_drv()->trace_mask, 0x20u);
    std::vector<uint8_t> bBlock = {1, 9};
    maintLines.clear();
    EXPECT_EQ(BControl(b, bBlock.data(), nullptr), 6);
    EXPECT_EQ(maintLines, std::vector<std::string>{"hfc_drv_b_ctrl: unknown request 9"});
    dbgMaintEntry = saved;
}

// Under the tone level limit a transparent 64 kbit/s channel's tone state
// is the generator's only.
TEST_F(HfcUsbTest, LevelLimitMakesTransparentTonesGeneratorOnly) {
    ASSERT_NO_FATAL_FAILURE(start());
    uint8_t saved = mif_part68_flag; // as the stack's start derived it
    mif_part68_flag = 1;
    ASSERT_TRUE(BAssign(0x70, 18, 1, 64, nullptr, nullptr, nullptr));
    EXPECT_EQ(hfc_drv()->bch[1].dtmf.gen_only, 1); // the first assign takes record 2
    EXPECT_EQ(hfc_drv()->bch[1].dtmf.coeff_set, 16);
    mif_part68_flag = 0;
    ASSERT_TRUE(BAssign(0x71, 18, 2, 64, nullptr, nullptr, nullptr));
    EXPECT_EQ(hfc_drv()->bch[0].dtmf.gen_only, 0);
    BRelease(0x71);
    BRelease(0x70);
    EXPECT_EQ(hfc_drv()->bch[1].dtmf.gen_only, 0);
    mif_part68_flag = saved;
}

// The line configuration asks for loopback (watchdog value 0x42): when the
// device reports itself connected, the driver switches the external loop on.
class HfcUsbLoopbackTest : public HfcUsbTest {
  protected:
    HfcUsbLoopbackTest() { registryText_ += "WatchDog = dword:66\n"; }
};

TEST_F(HfcUsbLoopbackTest, ConnectedDeviceGetsTheExternalLoop) {
    auto saved = dbgMaintEntry;
    dbgMaintEntry = captureMaint;
    maintLines.clear();
    start();
    settle(50); // the register chain
    dbgMaintEntry = saved;
    EXPECT_EQ(stack_config.loopback, 1);
    EXPECT_EQ(std::count(maintLines.begin(), maintLines.end(),
                         "hfc_drv_event_dev_connect: Initializing with external loopback"),
              1);
    EXPECT_EQ(countWrites(0x31, 0x43), 1u);
    EXPECT_EQ(countWrites(0xFA, 0xC4), 4u);
    EXPECT_EQ(countWrites(0x25, 0xC1), 1u);
}

TEST_F(HfcUsbTest, BReceiveChunksAndConfirmations) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    EXPECT_EQ(hfc_drv()->bch[1].in_use, 1); // the first assign takes record 2
    EXPECT_EQ(dev()->fifo[kFifoB1Tx].active, 1u);
    EXPECT_EQ(dev()->fifo[kFifoB1Rx].active, 1u);
    HfcBChannel& c = hfc_drv()->bch[1];
    UsbV4SetMessageSink(capture); // the line's bytes stay out of the buffers
    std::vector<uint8_t> data(100, 0x33);
    hfc_drv_event_data_indication(hfc_drv(), 1, data.data(), 100);
    EXPECT_EQ(c.rx_full, 1);
    hfc_drv_event_data_indication(hfc_drv(), 1, data.data(), 28);
    EXPECT_EQ(c.rx_full, 1); // exactly 64 in the second buffer: not closed yet
    hfc_drv_event_data_indication(hfc_drv(), 1, data.data(), 1);
    EXPECT_EQ(c.rx_full, 2);

    // A frame with a confirmation request yields one TX CONF first.
    uint8_t header[2 + 2] = {2, 0, 1, 2};
    MsgBuf* cont = msg_from_bytes(data.data(), 10, nullptr, 0);
    ASSERT_NE(cont, nullptr);
    msg_set_code(cont, 0x44);
    BTransmit(b, header, cont);
    msg_free(cont);
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    std::vector<uint16_t> words;
    while (BReceive(&frame, &id, &ch) == 1)
        if (id == b) words.push_back(bch_frame_word(frame));
    ASSERT_GE(words.size(), 3u);
    EXPECT_EQ(words[0], 0x8003);
    EXPECT_EQ(words[1], 64);
    EXPECT_EQ(words[2], 64);
    BSwitchOff(b);
    BRelease(b);
    settle(20);
    EXPECT_EQ(dev()->fifo[kFifoB1Rx].active, 0u);
    EXPECT_GE(usb_->pipeResets(), 2u);
}

// With all eight receive buffers full, further bytes are dropped: none of
// them lands in a full buffer still waiting to be handed up.
TEST_F(HfcUsbTest, BReceiveBytesBeyondTheEighthFullBufferAreDropped) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    HfcBChannel& c = hfc_drv()->bch[1];
    UsbV4SetMessageSink(capture); // the line's bytes stay out of the buffers
    const uint32_t errors = bch_counters.b.rx_errors;
    for (uint8_t k = 1; k <= 10; ++k) {
        std::vector<uint8_t> chunk(64, k);
        hfc_drv_event_data_indication(hfc_drv(), 1, chunk.data(), uint32_t(chunk.size()));
    }
    EXPECT_EQ(c.rx_full, 8);
    EXPECT_EQ(c.nobuf_errors, 2u);
    EXPECT_EQ(bch_counters.b.rx_errors, errors + 2);
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    std::vector<uint8_t> firsts;
    while (BReceive(&frame, &id, &ch) == 1) {
        if (id != b || bch_frame_word(frame) & 0x8000) continue;
        ASSERT_EQ(bch_frame_word(frame), 64);
        EXPECT_TRUE(std::all_of(frame + 2, frame + 66, [&](uint8_t v) { return v == frame[2]; }));
        firsts.push_back(frame[2]);
    }
    EXPECT_EQ(firsts, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    BSwitchOff(b);
    BRelease(b);
    settle(20);
}

// Transparent layer 2 over B1: data asking for a send confirmation, sent in
// two bursts far apart, is confirmed each time (DL_DATA_SENT), not only
// while the channel is fresh from its switch-on, and reaches the line whole.
TEST_F(HfcUsbTest, TransparentDataSentInBurstsFarApartIsConfirmedEachTime) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    softtest::DlUser user;
    ASSERT_TRUE(user.attachB(b, 3));
    settle(50);
    ASSERT_EQ(user.count(DL_ESTABLISH), 1);
    std::vector<uint8_t> burst(160);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = uint8_t(0x11 + i);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(user.request(DL_DATA | DL_CONFIRM, burst)) << round;
        ASSERT_TRUE(user.request(DL_DATA | DL_CONFIRM, burst)) << round;
        settle(200);
        EXPECT_EQ(user.count(DL_DATA_SENT), 2 * round) << round;
        EXPECT_EQ(user.l2->cmd_outstanding, 0) << round;
        settle(3000);
    }
    const auto& line = usb_->bLine(0);
    int whole = 0;
    for (auto at = line.begin(); (at = std::search(at, line.end(), burst.begin(), burst.end())) != line.end(); ++at)
        ++whole;
    EXPECT_EQ(whole, 4);
    user.release();
    BSwitchOff(b);
    BRelease(b);
    settle(20);
}

// B1 switched off while frames wait in its channel queue (the device's
// transmit ring was full): the next connection on B1 starts with its own
// data, not with the rest of the last connection's.
TEST_F(HfcUsbTest, FramesStillQueuedAtTheSwitchOffAreNotSentOnTheNextConnection) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    HfcUsbQueues* q = hfc_drv()->queues;
    std::vector<uint8_t> old(2000, 0x5A);
    uint8_t header[2] = {0, 0};
    for (int i = 0; i < 40 && BTxRoom(b, nullptr); ++i) {
        MsgBuf* cont = msg_from_bytes(old.data(), uint16_t(old.size()), nullptr, 0);
        ASSERT_NE(cont, nullptr);
        BTransmit(b, header, cont);
        msg_free(cont);
    }
    ASSERT_EQ(hfc_usb_qch_ready(q, 1), 0);
    BSwitchOff(b);
    settle(20);
    EXPECT_EQ(hfc_usb_qch_empty(q, 1), 1);
    const size_t before = usb_->bLine(0).size();
    BSwitchOn(b, 1, nullptr);
    settle(300); // past the fill bytes the start put on the bus
    const auto& line = usb_->bLine(0);
    ASSERT_GT(line.size(), before);
    EXPECT_EQ(std::count(line.begin() + long(before), line.end(), uint8_t(0x5A)), 0);
    EXPECT_EQ(BTxRoom(b, nullptr) & 0xFF, 1);
    BSwitchOff(b);
    BRelease(b);
    settle(20);
}

IdiRequestFunc hfcAdapterRequest = nullptr;
void hfcMgmtRequest(void* record) {
    hfcAdapterRequest(static_cast<ENTITY*>(record));
}

// A trace subscriber that takes long records sees a frame sent on a
// transparent channel whole: the bytes beyond the staged ones come from the
// frame's continuation.
TEST_F(HfcUsbTest, SentTransparentFramesAreTracedWhole) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    hfcAdapterRequest = request_;
    platform::MgmtClient client(machine());
    client.attach(hfcMgmtRequest);
    client.offerReceiveBuffers(1, 4096);
    ASSERT_EQ(client.assign(), ASSIGN_OK);
    ASSERT_EQ(client.write("Trace\\Max Log Length", {0xB8, 0x0B}), OK); // 3000
    ASSERT_EQ(client.eventOn("Trace\\Log Buffer"), OK);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x30 + i * 7);
    MsgBuf* f = msg_from_bytes(data.data(), uint16_t(data.size()), nullptr, 0);
    ASSERT_NE(f, nullptr);
    client.clearIndications();
    uint8_t header[2] = {0, 0};
    BTransmit(b, header, f);
    settle(20);
    std::vector<uint8_t> expect = {uint8_t(1000 & 0xFF), uint8_t(1000 >> 8)};
    expect.insert(expect.end(), data.begin(), data.end());
    int seen = 0;
    for (auto& t : client.traceRecords()) {
        if (t.type != 1) continue;
        ++seen;
        EXPECT_EQ(t.channel, 1);
        EXPECT_EQ(t.data, expect);
    }
    EXPECT_EQ(seen, 1);
    settle(100);
    msg_free(f);
    EXPECT_EQ(client.remove(), OK);
    BSwitchOff(b);
    BRelease(b);
    settle(20);
}

// A channel aborted after its switch-off (layer 2 released after the B
// channel) has nothing of its own left to flush: the other connection's
// frames on B1 stay queued and its transmit ring keeps its data.
TEST_F(HfcUsbTest, AnAbortAfterTheSwitchOffLeavesTheOtherChannelAlone) {
    const uint8_t b1 = 0x70, b2 = 0x71;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b1));
    ASSERT_TRUE(BAssign(b2, 18, 2, 64, nullptr, nullptr, nullptr));
    BSwitchOn(b2, 2, nullptr);
    settle(5);
    HfcUsbQueues* q = hfc_drv()->queues;
    std::vector<uint8_t> data(2000, 0x5A);
    uint8_t header[2] = {0, 0};
    for (int i = 0; i < 40 && BTxRoom(b1, nullptr); ++i) {
        MsgBuf* cont = msg_from_bytes(data.data(), uint16_t(data.size()), nullptr, 0);
        ASSERT_NE(cont, nullptr);
        BTransmit(b1, header, cont);
        msg_free(cont);
    }
    ASSERT_EQ(hfc_usb_qch_ready(q, 1), 0);
    BSwitchOff(b2);
    BAbort(b2, nullptr);
    settle(5);
    EXPECT_EQ(hfc_usb_qch_ready(q, 1), 0);
    EXPECT_GT(dev()->fifo[kFifoB1Tx].count.load(), 50000u);
    BRelease(b2);
    BSwitchOff(b1);
    BRelease(b1);
    settle(20);
}

// A channel switched off that holds no B channel (never switched on, or
// switched off before) stops no FIFO: B1 of the other connection streams on.
TEST_F(HfcUsbTest, ASwitchOffWithoutABChannelStopsNoFifo) {
    const uint8_t b1 = 0x70, b2 = 0x71;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b1));
    ASSERT_TRUE(BAssign(b2, 18, 2, 64, nullptr, nullptr, nullptr));
    BSwitchOff(b2);
    settle(5);
    EXPECT_EQ(dev()->fifo[kFifoB1Tx].active, 1u);
    EXPECT_EQ(dev()->fifo[kFifoB1Rx].active, 1u);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x85), 16u);
    BRelease(b2);
    BSwitchOff(b1);
    BRelease(b1);
    settle(20);
}

TEST_F(HfcUsbTest, UnpluggingEndsTheStreamsAndTheStopLeavesNothing) {
    start();
    usb_->unplug();
    settle(200);
    EXPECT_EQ(passive_hw.device_present, 0);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x87), 0u);
    EXPECT_TRUE(trace().contains("vesk_rx_iso_complete: Surprise removal"));
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    settle(100);
    EXPECT_EQ(platform::usbPendingRequests(usb_->device()), 0u);
    for (const DusbFifo& f : dev()->fifo)
        for (const DusbSlot& s : f.slot) EXPECT_EQ(s.urb, nullptr);
}

// The adapter is removed and its device leaves the bus at once, its model
// with it, while the bus still holds requests of the stopped adapter (the
// switch-off's register writes): the bus hands them back with the
// device-gone status instead of running them against the model, and they
// free themselves.
// A reset right after a B channel's switch-off: the FIFOs' cancelled
// requests and the register chain's come back before the device is started
// again, and free what they hold (the verifier reports any request or pool
// block left); the restarted adapter streams again.
TEST_F(HfcUsbTest, ResetRightAfterASwitchOffLeavesNoRequestBehind) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    BSwitchOff(b);
    EXPECT_EQ(cliResetDevice(handle_, nullptr, usb_->busDevice(), kSlot), 1);
    settle(100);
    BActivate(d_);
    settle(60);
    EXPECT_EQ(BGetL1State(d_), 7);
    BSwitchOn(b, 1, nullptr);
    settle(20);
    EXPECT_EQ(dev()->fifo[kFifoB1Rx].active, 1u);
    EXPECT_EQ(platform::usbPendingIso(usb_->device(), 0x85), 16u);
    BSwitchOff(b);
    BRelease(b);
    settle(20);
}

TEST_F(HfcUsbTest, DetachingRightAfterTheStopReachesNoModel) {
    const uint8_t b = 0x70;
    ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
    // The bus is slow to answer the switch-off's register writes.
    platform::usbSetCompletionDelay(usb_->device(), 200);
    BSwitchOff(b);
    BRelease(b);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    ASSERT_GT(platform::usbPendingRequests(usb_->device()), 0u);
    usb_->detach();
    usb_.reset();
    settle(200);
    for (const DusbFifo& f : dev()->fifo)
        for (const DusbSlot& s : f.slot) EXPECT_EQ(s.urb, nullptr);
}

// A B FIFO's stop queues a pipe reset; on one worker thread, before that
// work item got its turn (a sleep inside a work item runs no other), the
// device is removed and leaves the bus, or is reset and runs again. The
// reset finds its run of the device over: it sends nothing (to a freed
// device object, or for the pipe of a run gone) and frees its record.
class HfcUsbPipeResetTest : public HfcUsbTest {
  protected:
    void stopThen(bool remove) {
        const uint8_t b = 0x70;
        ASSERT_NO_FATAL_FAILURE(switchOnB1(b));
        struct Work {
            HfcUsbPipeResetTest* test;
            bool remove;
            IO_WORKITEM* item;
            bool done;
        } work{this, remove, IoAllocateWorkItem(nullptr), false};
        ASSERT_NE(work.item, nullptr);
        IoQueueWorkItem(
            work.item,
            [](DEVICE_OBJECT*, void* context) {
                auto* w = static_cast<Work*>(context);
                auto* t = w->test;
                EXPECT_EQ(dusb_write_queue_driver(t->dev(), 2, kFifoB1Rx, 0), 0);
                if (w->remove) {
                    cliRemoveDevice(t->handle_);
                    t->handle_ = nullptr;
                    t->usb_->detach();
                } else {
                    EXPECT_EQ(cliResetDevice(t->handle_, nullptr, t->usb_->busDevice(), kSlot), 1);
                }
                w->done = true;
            },
            DelayedWorkQueue, &work);
        ASSERT_TRUE(platform::Scheduler::instance().runUntil([&] { return work.done; }, 5000));
        IoFreeWorkItem(work.item);
        if (remove) {
            EXPECT_EQ(trace().count("DeferredResetPipe("), 0u);
            usb_.reset();
        }
        settle(200);
        EXPECT_TRUE(trace().contains("device stopped"));
        for (const auto& l : trace().lines)
            EXPECT_FALSE(l.text.find("DeferredResetPipe(") != std::string::npos &&
                         l.text.find(" OK") != std::string::npos)
                << l.text;
    }
};

TEST_F(HfcUsbPipeResetTest, QueuedBeforeARemovalReachesNoFreedDevice) { stopThen(true); }
TEST_F(HfcUsbPipeResetTest, QueuedBeforeAResetLeavesTheNewRunAlone) { stopThen(false); }

// HDLC through the soft framer over the transparent B1 of the HFC-S USB
// adapter, against the IPAC card's B core in HDLC mode, whose frames the bus
// frames and deframes with spandsp's coder.
class HfcUsbHdlcTest : public HfcUsbTest {
  protected:
    static constexpr uint8_t kB = 0x70;
    // Layer 1 up, the card's core and the adapter's B1 on the channel with
    // the framer of `kind`.
    void open(uint16_t kind) {
        start();
        BActivate(d_);
        settle(60);
        ASSERT_EQ(BGetL1State(d_), 7);
        card_->onReceiveB = [this](int, const std::vector<uint8_t>& f, bool bad) {
            if (bad)
                ++badAtCard;
            else
                atCard.push_back(f);
        };
        card_->setHdlcChannel(0, 1);
        ASSERT_TRUE(BAssign(kB, kind, 1, 2048, nullptr, nullptr, nullptr));
        BSwitchOn(kB, 1, nullptr);
    }
    void close() {
        BSwitchOff(kB);
        BRelease(kB);
        card_->onReceiveB = nullptr;
        card_->setHdlcChannel(0, 0);
        settle(300);
    }
    // The virtual clock runs while the stack polls the channel, as layer 2
    // does on every pass: received blocks clock the framer's transmission.
    void pump(uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 2) {
            settle(2);
            uint8_t* frame = nullptr;
            uint8_t id = 0, ch = 0;
            while (BReceive(&frame, &id, &ch) == 1) {
                if (id != kB) continue;
                uint16_t w = bch_frame_word(frame);
                if (w & BCH_FRAME_INDICATION)
                    indications.emplace_back(frame + 2, frame + 2 + (w & 0x7FFF));
                else
                    atHost.emplace_back(frame + 2, frame + 2 + w);
            }
        }
    }
    // Sends a frame when the framer has room (message code 4; `confirm`
    // asks for a TX CONF).
    void send(const std::vector<uint8_t>& f, bool confirm = false) {
        for (int tries = 0; tries < 200 && !(BTxRoom(kB, nullptr) & 0xFF); ++tries) pump(2);
        MsgBuf* m = msg_from_bytes(f.data(), uint16_t(f.size()), nullptr, 0);
        ASSERT_NE(m, nullptr);
        msg_set_code(m, confirm ? 0x44 : 4);
        uint8_t header[2] = {0, 0};
        BTransmit(kB, header, m);
        msg_free(m);
    }
    static std::vector<std::vector<uint8_t>> randomFrames(size_t n, uint32_t seed, size_t maxLen) {
        std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(1, 0x42), std::vector<uint8_t>(40, 0xFF),
                                                    std::vector<uint8_t>(33, 0x7E), std::vector<uint8_t>(33, 0x7D)};
        while (frames.size() < n) {
            seed = seed * 1103515245u + 12345u;
            std::vector<uint8_t> f(1 + (seed >> 16) % maxLen);
            for (auto& x : f) x = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
            frames.push_back(f);
        }
        return frames;
    }

    std::vector<std::vector<uint8_t>> atCard, atHost, indications;
    int badAtCard = 0;
};

TEST_F(HfcUsbHdlcTest, FramesBothWaysAt64kbitAgainstAnIndependentCoder) {
    open(16);
    // The copy into the queue goes through the soft DTMF mixer in pieces
    // (no tone running: the bytes pass unchanged).
    hfc_drv()->bch[1].dtmf.tx_mix = 1;
    // Nothing leaves the framer before the first received block and the
    // next tick: the B1 line carries the fill of an empty ring until then.
    EXPECT_TRUE(atCard.empty());
    pump(400);
    // The line carried the adapter's fill bytes, then the framer's 801
    // opening flags (the first of them the closing flag of state 0).
    const auto& line = usb_->bLine(0);
    auto first = std::find_if(line.begin(), line.end(), [](uint8_t x) { return x != 0xAB; });
    ASSERT_GE(line.end() - first, 801);
    EXPECT_GT(first - line.begin(), 0);
    EXPECT_EQ(std::count(first, first + 801, uint8_t(0x7E)), 801);
    const auto frames = randomFrames(24, 7, 200);
    for (const auto& f : frames) {
        send(f);
        pump(10);
    }
    pump(600);
    EXPECT_EQ(atCard, frames);
    EXPECT_EQ(badAtCard, 0);

    for (const auto& f : frames) {
        bus_.sendB(card_.get(), 1, f);
        pump(20);
    }
    pump(300);
    EXPECT_EQ(atHost, frames);
    close();
}

// A long run both ways at once: none lost, none corrupted, and the framer
// counts no error and never runs short of blocks for the chip.
TEST_F(HfcUsbHdlcTest, AThousandFramesEachWayAtOnce) {
    open(16);
    pump(400);
    const auto toCard = randomFrames(1000, 11, 120);
    const auto toHost = randomFrames(1000, 12, 120);
    for (size_t i = 0; i < toCard.size(); ++i) {
        bus_.sendB(card_.get(), 1, toHost[i]);
        send(toCard[i]);
        pump(2);
    }
    for (int t = 0; t < 3000 && (atCard.size() < toCard.size() || atHost.size() < toHost.size()); t += 20) pump(20);
    EXPECT_TRUE(atCard == toCard);
    EXPECT_TRUE(atHost == toHost);
    EXPECT_EQ(atCard.size(), toCard.size());
    EXPECT_EQ(atHost.size(), toHost.size());
    EXPECT_EQ(badAtCard, 0);
    const SoftHdlc& h = hfc_drv()->bch[1].soft_hdlc;
    EXPECT_EQ(h.crc_errors, 0u);
    EXPECT_EQ(h.aborted, 0u);
    EXPECT_EQ(h.overruns, 0u);
    close();
}

// 56 kbit/s: seven bits per byte, bit 7 set towards the line. The peer is
// the card's core in transparent mode on the same B channel, whose bytes the
// test frames and deframes bit by bit with spandsp's coder.
class HfcUsbHdlc56Test : public HfcUsbHdlcTest {
  protected:
    static void onFrame(void* user, const uint8_t* pkt, int len, int ok) {
        auto* self = static_cast<HfcUsbHdlc56Test*>(user);
        if (len <= 0) return;
        if (ok)
            self->atCard.emplace_back(pkt, pkt + len);
        else
            ++self->badAtCard;
    }
    static void nextFrame(void* user) {
        auto* self = static_cast<HfcUsbHdlc56Test*>(user);
        if (self->waiting.empty()) return;
        hdlc_tx_frame(self->tx, self->waiting.front().data(), self->waiting.front().size());
        self->waiting.pop_front();
    }
    void SetUp() override {
        HfcUsbHdlcTest::SetUp();
        rx = hdlc_rx_init(nullptr, false, true, 1, onFrame, this);
        tx = hdlc_tx_init(nullptr, false, 1, false, nextFrame, this);
    }
    void TearDown() override {
        hdlc_rx_free(rx);
        hdlc_tx_free(tx);
        HfcUsbHdlcTest::TearDown();
    }
    // The wire bytes of `frames` at seven bits per byte (bit 7 set), after
    // opening flags.
    std::vector<uint8_t> wire56(const std::vector<std::vector<uint8_t>>& frames) {
        waiting.assign(frames.begin(), frames.end());
        size_t bits = 0;
        for (const auto& f : frames) bits += (f.size() + 4) * 10;
        std::vector<uint8_t> out;
        auto put = [&] {
            uint8_t b = 0x80;
            for (int i = 0; i < 7; ++i) b = uint8_t(b | (hdlc_tx_get_bit(tx) & 1) << i);
            out.push_back(b);
        };
        for (int k = 0; k < 16; ++k) put();
        nextFrame(this);
        for (size_t k = 0; k < bits / 7 + 64 || (!waiting.empty() && k < 4 * bits); ++k) put();
        return out;
    }

    // Layer 1 up, the card's core transparent on B1 with spandsp's decoder
    // on the line bits (7 per byte for kind 17, else 8), the adapter's B1
    // on the channel with the framer of `kind`.
    void openTransparent(uint16_t kind) {
        start();
        BActivate(d_);
        settle(60);
        ASSERT_EQ(BGetL1State(d_), 7);
        const int bitsPerByte = kind == 17 ? 7 : 8;
        card_->onStream = [this, bitsPerByte](int, const std::vector<uint8_t>& bytes) {
            for (uint8_t b : bytes) {
                if (!started && b == 0xAB) continue; // the adapter's fill before the framer starts
                started = true;
                without7 += !(b & 0x80);
                for (int i = 0; i < bitsPerByte; ++i) {
                    lineBits.push_back((b >> i) & 1);
                    hdlc_rx_put_bit(rx, (b >> i) & 1);
                }
            }
        };
        card_->setTransparentChannel(0, 1);
        ASSERT_TRUE(BAssign(kB, kind, 1, 2048, nullptr, nullptr, nullptr));
        BSwitchOn(kB, 1, nullptr);
    }

    hdlc_rx_state_t* rx = nullptr;
    hdlc_tx_state_t* tx = nullptr;
    std::deque<std::vector<uint8_t>> waiting;
    std::vector<uint8_t> lineBits;
    size_t without7 = 0;
    bool started = false;
};

TEST_F(HfcUsbHdlc56Test, FramesBothWaysAtSevenBitsPerByte) {
    openTransparent(17);
    // Flags from the peer clock the framer's transmission.
    card_->sendStream(0, std::vector<uint8_t>(400, 0xFE));
    pump(400);
    const auto toCard = randomFrames(60, 21, 150);
    const auto toHost = randomFrames(60, 22, 150);
    std::vector<uint8_t> w = wire56(toHost);
    w.resize(w.size() + 8000, 0xFE); // flags behind the last frame
    card_->sendStream(0, w);
    for (const auto& f : toCard) {
        send(f);
        pump(10);
    }
    for (int t = 0; t < 3000 && (atCard.size() < toCard.size() || atHost.size() < toHost.size()); t += 20) pump(20);
    EXPECT_TRUE(atCard == toCard);
    EXPECT_EQ(atCard.size(), toCard.size());
    EXPECT_TRUE(atHost == toHost);
    EXPECT_EQ(atHost.size(), toHost.size());
    EXPECT_EQ(badAtCard, 0);
    EXPECT_EQ(without7, 0u);
    BSwitchOff(kB);
    BRelease(kB);
    card_->onStream = nullptr;
    card_->setTransparentChannel(0, 0);
    settle(300);
}

// Kind 16 against a transparent peer whose line bits the test reads and
// writes itself: an abort on the line, and received frames too short or too
// long for the framer.
class HfcUsbHdlcLineTest : public HfcUsbHdlc56Test {
  protected:
    // Bits LSB first, as they go on the line.
    static void putByte(std::vector<uint8_t>& bits, uint8_t b) {
        for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
    }
    // A frame with its check sequence and zero-bit insertion, then a flag.
    static void putFrame(std::vector<uint8_t>& bits, std::vector<uint8_t> f) {
        uint16_t fcs = uint16_t(~softhdlc_fcs(0xFFFF, f.data(), f.size()));
        f.push_back(uint8_t(fcs));
        f.push_back(uint8_t(fcs >> 8));
        int ones = 0;
        for (uint8_t b : f)
            for (int i = 0; i < 8; ++i) {
                uint8_t bit = (b >> i) & 1;
                bits.push_back(bit);
                ones = bit ? ones + 1 : 0;
                if (ones == 5) {
                    bits.push_back(0);
                    ones = 0;
                }
            }
        putByte(bits, 0x7E);
    }
    static std::vector<uint8_t> pack(const std::vector<uint8_t>& bits) {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i) out[i / 8] = uint8_t(out[i / 8] | bits[i] << (i % 8));
        return out;
    }
};

TEST_F(HfcUsbHdlcLineTest, Kind16AbortOnTheLineAndBadFramesReceived) {
    openTransparent(16);
    card_->sendStream(0, std::vector<uint8_t>(400, 0x7E));
    pump(400);
    const SoftHdlc& h = hfc_drv()->bch[1].soft_hdlc;

    // A frame longer than the transmit ring is aborted while it is encoded:
    // eight ones and a flag go out, the frame is not resent and the next
    // one follows.
    send(std::vector<uint8_t>(2500, 0x11));
    EXPECT_TRUE(h.encoding);
    card_->sendStream(0, std::vector<uint8_t>(16000, 0x7E));
    pump(20);
    ASSERT_TRUE(h.encoding);
    const size_t before = lineBits.size();
    BAbort(kB, nullptr);
    EXPECT_FALSE(h.encoding);
    const std::vector<uint8_t> next = {9, 8, 7};
    send(next);
    pump(1200);
    std::string bits;
    for (size_t i = before; i < lineBits.size(); ++i) bits.push_back(char('0' + lineBits[i]));
    EXPECT_NE(bits.find("1111111101111110"), std::string::npos);
    ASSERT_EQ(atCard.size(), 1u);
    EXPECT_EQ(atCard[0], next);
    pump(400);
    EXPECT_EQ(atCard.size(), 1u);

    // Received: a good frame, one byte between flags (too short), 3100
    // bytes without a flag (overflow), then a good frame again.
    std::vector<uint8_t> in;
    for (int i = 0; i < 4; ++i) putByte(in, 0x7E);
    putFrame(in, {1, 2, 3});
    putByte(in, 0x55);
    putByte(in, 0x7E);
    for (int i = 0; i < 3100; ++i) putByte(in, 0x00);
    putByte(in, 0x7E);
    putFrame(in, {4, 5, 6, 7});
    for (int i = 0; i < 400; ++i) putByte(in, 0x7E);
    card_->sendStream(0, pack(in));
    pump(1500);
    EXPECT_EQ(h.too_short, 1u);
    EXPECT_EQ(h.overflows, 1u);
    EXPECT_EQ(h.crc_errors, 0u);
    EXPECT_TRUE(trace().contains("[H,1] HDLC too short packet 1"));
    EXPECT_TRUE(trace().contains("[H,1] HDLC receive overflow"));
    const std::vector<std::vector<uint8_t>> good = {{1, 2, 3}, {4, 5, 6, 7}};
    EXPECT_EQ(atHost, good);
    BSwitchOff(kB);
    BRelease(kB);
    card_->onStream = nullptr;
    card_->setTransparentChannel(0, 0);
    settle(300);
}

// Asynchronous V.110 (9600 bit/s) through the soft V.110 framer over B1,
// against an IPACX card's core in transparent mode on the same channel,
// whose line bytes a framer of the test's own runs, clocked by reception.
// The stack's own layer-2 pass polls the channel too (and drops what no
// instance takes), so the host's data is taken where the framer hands it
// out: at its receive operation, whoever polls.
class HfcUsbV110Test : public HfcUsbHdlcTest {
  protected:
    HfcUsbV110Test() { chip_ = sim::IpacChip::Ipacx; }
    void SetUp() override {
        HfcUsbHdlcTest::SetUp();
        peer = std::make_unique<SoftV110Channel>();
        peer->number = 9;
        peer->max_frame = 2048;
        ASSERT_TRUE(v110_setup(peer.get(), nullptr, 1));
        softv110_switch_on(peer.get());
    }
    // The peer's side of one step: what the line brought in, its answer out
    // (as many bytes as came in), its received data collected.
    void peerStep() {
        std::vector<uint8_t> out(fromLine.size() + 80);
        out.resize(softv110_process(peer.get(), fromLine.data(), fromLine.size(), out.data()));
        fromLine.clear();
        if (!out.empty()) card_->sendStream(0, out);
        uint16_t n = 0;
        while (const uint8_t* p = softv110_block(peer.get(), &n)) {
            atPeer.insert(atPeer.end(), p, p + n);
            softv110_block_done(peer.get());
        }
        if (++steps % 10 == 0) softv110_tick(peer.get());
    }

    // Puts a copy of the framer's table on the layer-2 side whose receive
    // keeps the data blocks it returns.
    void tapReceive(uint8_t id) {
        ProviderChannel* pc = bch_provider_channel(id);
        ASSERT_NE(pc, nullptr);
        ASSERT_EQ(pc->ops, &softv110_ops);
        tapOps = softv110_ops;
        tapOps.receive = [](ProviderChannel* p) {
            softv110_ops.receive(p);
            if (!p->result || !p->frame) return;
            uint16_t w = bch_frame_word(p->frame);
            if (!(w & BCH_FRAME_INDICATION)) tapped->insert(tapped->end(), p->frame + 2, p->frame + 2 + w);
        };
        tapped = &atHostBytes;
        pc->ops = &tapOps;
    }

    std::unique_ptr<SoftV110Channel> peer;
    std::vector<uint8_t> fromLine, atPeer, atHostBytes;
    unsigned steps = 0;
    static inline ChannelOps tapOps{};
    static inline std::vector<uint8_t>* tapped = nullptr;
};

TEST_F(HfcUsbV110Test, AsynchronousDataBothWays) {
    start();
    BActivate(d_);
    settle(60);
    ASSERT_EQ(BGetL1State(d_), 7);
    card_->onStream = [this](int, const std::vector<uint8_t>& bytes) {
        fromLine.insert(fromLine.end(), bytes.begin(), bytes.end());
    };
    card_->setTransparentChannel(0, 1);
    ASSERT_EQ(card_->transparentChannelOf(0), 1);
    card_->sendStream(0, std::vector<uint8_t>(160, 0xFF));
    ASSERT_TRUE(BAssign(kB, 0x55, 1, 2048, nullptr, nullptr, nullptr));
    tapReceive(kB);
    BSwitchOn(kB, 1, nullptr);
    auto run = [&](int ms) {
        for (int t = 0; t < ms; t += 2) {
            pump(2);
            peerStep();
        }
    };
    run(3000);
    ASSERT_EQ(peer->v110State, 4);
    const size_t n = 64 * 1024;
    std::vector<uint8_t> toPeer(n), toHost(n);
    for (size_t i = 0; i < n; ++i) {
        toPeer[i] = uint8_t(i * 37 + 11);
        toHost[i] = uint8_t(i * 91 + 5);
    }
    size_t sentHost = 0, sentPeer = 0;
    // 64 KiB at 9600 bit/s and ten bits a character: about 70 s each way.
    for (int t = 0; t < 100000 && (atPeer.size() < n || atHostBytes.size() < n); t += 20) {
        if (sentPeer < n && softv110_tx_room(peer.get())) {
            uint16_t k = uint16_t(std::min<size_t>(200, n - sentPeer));
            if (softv110_queue(peer.get(), toHost.data() + sentPeer, k, nullptr)) sentPeer += k;
        }
        if (sentHost < n && (BTxRoom(kB, nullptr) & 0xFF)) {
            size_t k = std::min<size_t>(200, n - sentHost);
            send(std::vector<uint8_t>(toPeer.begin() + long(sentHost), toPeer.begin() + long(sentHost + k)));
            sentHost += k;
        }
        run(20);
    }
    EXPECT_TRUE(atPeer == toPeer);
    EXPECT_EQ(atPeer.size(), n);
    EXPECT_TRUE(atHostBytes == toHost);
    EXPECT_EQ(atHostBytes.size(), n);
    EXPECT_EQ(hfc_drv()->bch[1].soft_v110.v110State, 4);
    EXPECT_EQ(hfc_drv()->bch[1].soft_v110.sync_losses, 0u);
    EXPECT_EQ(peer->sync_losses, 0u);
    BSwitchOff(kB);
    bch_provider_channel(kB)->ops = &softv110_ops;
    BRelease(kB);
    card_->onStream = nullptr;
    card_->setTransparentChannel(0, 0);
    settle(300);
}

} // namespace

// The soft framer's record of a frame sent ({u16 length, bytes}, at any
// alignment) reaches a trace subscriber as it is.
TEST_F(HfcUsbHdlcTest, TheSoftFramersSentFrameRecordReachesTheLogBufferSubscriber) {
    open(16);
    pump(400);
    static std::vector<uint8_t> traced;
    traced.clear();
    MifClient& c = mif_clients[0];
    c.id = 0x7E;
    c.max_log_length = 500;
    auto trace = [](const uint8_t* header, const void* data, MifClient*) -> uint16_t {
        uint16_t n = uint16_t(header[4] | header[5] << 8);
        if (header[6] == 1 && data && traced.empty()) traced.assign(static_cast<const uint8_t*>(data),
                                                  static_cast<const uint8_t*>(data) + n);
        return uint16_t(8 + n);
    };
    MifLevel levels[kMifLevels] = {};
    int counter = kMifTopLevel;
    MifNode* node = nullptr;
    ASSERT_EQ(mif_event(mif_root(), "Trace\\Log Buffer", trace, trace, nullptr, &c, levels, &counter, &node, 1), 1);
    std::vector<uint8_t> frame(100);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 3);
    send(frame);
    pump(20);
    // The first record: its length, then the frame's first bytes.
    std::vector<uint8_t> expect = {28, 0};
    expect.insert(expect.end(), frame.begin(), frame.begin() + 28);
    EXPECT_EQ(traced, expect);
    mif_node_unlink(node, &c.nodes);
    mif_node_free(node);
    c.id = 0;
    pump(300);
    EXPECT_EQ(atCard, (std::vector<std::vector<uint8_t>>{frame}));
    close();
}
