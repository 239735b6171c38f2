// The first-generation USB adapter against its firmware emulator on the USB
// bus stand-in, beside an IPAC card model on one S/T bus: the firmware
// download from "usbdload.hex" (made by srecord), configuration and pipe
// checks, layer 1, D and B frames through the message transport, reordering,
// transmit limits, surprise removal and the stop that waits for every request.
#include "card_fixture.h"

#include "platform/usb.h"
#include "sim/usb_v1_adapter.h"
#include "softstack/card/usb_chip.h"
#include "softstack/card/usb_v1.h"
#include "softstack/mif.h"
#include "softstack/os_services.h"
#include "tests/support/dl_user.h"
#include "tests/support/raw_l2.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

// After the standard headers; telephony.h first: the others build on it.
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/hdlc.h>

namespace {

constexpr uint32_t kUsbCardType = 86;
constexpr uint16_t kVendor = 0x1F3C, kProduct = 0x2001;
constexpr uint16_t kBase = 0x100;

std::string readText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a command line; its output and exit code.
int run(const std::string& cmd, std::string* out = nullptr) {
    std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    char buf[256];
    std::string o;
    while (size_t n = fread(buf, 1, sizeof buf, p)) o.append(buf, n);
    int rc = pclose(p);
    if (out) *out = o;
    return rc;
}

class UsbAdapterTest : public PassiveCard {
  protected:
    UsbAdapterTest() : PassiveCard(kUsbCardType) {}
    void SetUp() override {
        PassiveCard::SetUp();
        if (HasFatalFailure()) return;
        dir_ = std::filesystem::temp_directory_path() /
               ("telbrix-usbv1-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_ / "vesdn");
        machine().setFileDirectory(dir_.string());
        image_.resize(300);
        for (size_t i = 0; i < image_.size(); ++i) image_[i] = uint8_t(i * 7 + 3);
        std::ofstream(dir_ / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image_.data()), std::streamsize(image_.size()));
        // The firmware text as the controller's tools make it: Intel HEX, 16-bit addresses.
        std::string out;
        ASSERT_EQ(run("srec_cat " + (dir_ / "image.bin").string() + " -binary -offset " + std::to_string(kBase) +
                      " -o " + hexPath() + " -intel -address-length=2", &out), 0)
            << out << " (srecord must be installed: scripts/deps.sh)";
        ASSERT_EQ(run("srec_info " + hexPath() + " -intel", &out), 0) << out;
        EXPECT_NE(out.find("0100 - 022B"), std::string::npos) << out;
        usb_ = std::make_unique<sim::UsbV1Adapter>(machine(), "usb0", kVendor, kProduct);
        usb_->expectImage(image_, kBase);
        usb_->plug(&bus_);
        bus_.plug(card_.get());
    }
    void TearDown() override {
        if (handle_) cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(100);
        EXPECT_EQ(UsbV1Outstanding(), 0u);
        EXPECT_FALSE(UsbV1Loaded());
        if (usb_) {
            EXPECT_EQ(platform::usbPendingRequests(usb_->device()), 0u);
            usb_->detach();
        }
        usb_.reset();
        bus_.unplug(card_.get());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        PassiveCard::TearDown();
    }
    std::string hexPath() const { return (dir_ / "vesdn" / "usbdload.hex").string(); }
    void writeHex(const std::string& text) { std::ofstream(hexPath(), std::ios::binary) << text; }
    int addUsb() {
        return cliAddDevice(&handle_, &request_, kKey, usb_->physicalDevice(), usb_->busDevice(), kSlot);
    }
    void start() {
        ASSERT_EQ(addUsb(), 1);
        d_ = l2_line_d_id(0);
        settle(5);
    }
    void activate() {
        BActivate(d_);
        settle(20);
        ASSERT_EQ(BGetL1State(d_), 7);
    }
    UsbChipDriver* chip() { return static_cast<UsbChipDriver*>(passive_hw.d_context); }
    // Started, layer 1 up, and B1 assigned in a channel kind and switched on:
    // the channel's resource Id.
    uint8_t startWithB1(uint16_t kind) {
        start();
        activate();
        const uint8_t b = 0x70;
        EXPECT_TRUE(BAssign(b, kind, 1, 2048, nullptr, nullptr, nullptr));
        BSwitchOn(b, 1, nullptr);
        settle(5);
        return b;
    }
    // Messages the host sent on a pipe since `from`, as {type, length}.
    std::vector<std::pair<uint8_t, size_t>> sent(uint8_t pipe, size_t from) {
        std::vector<std::pair<uint8_t, size_t>> v;
        auto& m = usb_->fromHost();
        for (size_t i = from; i < m.size(); ++i)
            if (m[i].pipe == pipe) v.emplace_back(m[i].type, m[i].data.size());
        return v;
    }
    MsgBuf* message(uint16_t length, uint8_t first, uint16_t code = 4) {
        std::vector<uint8_t> bytes(length);
        for (uint16_t i = 0; i < length; ++i) bytes[i] = uint8_t(first + i);
        MsgBuf* m = msg_from_bytes(bytes.data(), length, nullptr, 0);
        if (m) msg_set_code(m, code);
        return m;
    }
    static std::vector<uint8_t> msg(uint8_t pipe, uint8_t type, std::vector<uint8_t> data, uint8_t seq = 0) {
        std::vector<uint8_t> m{pipe, type, seq, uint8_t(data.size())};
        m.insert(m.end(), data.begin(), data.end());
        return m;
    }

    std::filesystem::path dir_;
    std::vector<uint8_t> image_;
    std::unique_ptr<sim::UsbV1Adapter> usb_;
    sim::StBus bus_;
    uint8_t d_ = 0;
};

TEST_F(UsbAdapterTest, DownloadsConfiguresAndBringsLayerOneUpOnTheBus) {
    start();
    EXPECT_TRUE(usb_->running());
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(), usb_->memory().begin() + kBase));
    EXPECT_EQ(usb_->bytesWritten(), image_.size());
    EXPECT_TRUE(trace().contains("VeskUSB: Download OK - 300 bytes"));
    EXPECT_TRUE(trace().contains("VeskUSB: set CPU into WORKING state"));
    EXPECT_TRUE(trace().contains("String 6 - Firmware running"));
    EXPECT_TRUE(trace().contains("Endpoint             INT3_IN"));
    EXPECT_TRUE(trace().contains("usb_recv: card ready"));
    EXPECT_TRUE(trace().contains("VeskUSB: StartDevice --> successful"));
    // The hardware start: IPAC reset, the providers' init, IPAC start.
    auto control = sent(2, 0);
    ASSERT_GE(control.size(), 3u);
    EXPECT_EQ(control.front().first, IPAC_RESET);
    EXPECT_EQ(control[1].first, ISAC_RESET);
    EXPECT_EQ(control.back().first, IPAC_START);
    EXPECT_EQ(sent(0, 0), (std::vector<std::pair<uint8_t, size_t>>{{HSCX_RESET, 0}}));
    for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(platform::usbPendingIn(usb_->device(), uint8_t(p + 1)), 8u);

    activate();
    EXPECT_TRUE(bus_.active());
    EXPECT_TRUE(card_->activated());
    EXPECT_TRUE(trace().contains("usb_recv: ACTIVATION_REQUEST (active=0), call isac_l1_event"));
    bus_.deactivate();
    settle(5);
    EXPECT_EQ(BGetL1State(d_), 0);
}

TEST_F(UsbAdapterTest, DFramesBothWays) {
    start();
    activate();
    size_t from = usb_->fromHost().size();
    uint8_t header[2 + 3] = {3, 0, 0x02, 0x01, 0x03};
    MsgBuf* cont = message(30, 0x10);
    ASSERT_NE(cont, nullptr);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(50);
    EXPECT_EQ(sent(2, from), (std::vector<std::pair<uint8_t, size_t>>{{D_FRAME_MORE, 32}, {D_FRAME_FINAL, 1}}));
    ASSERT_FALSE(bus_.dFrames().empty());
    EXPECT_EQ(bus_.dFrames().back().size(), 33u);
    EXPECT_EQ(bus_.dFrames().back()[32], uint8_t(0x10 + 29));

    // From the line: the firmware sends it in parts of up to 60 bytes.
    size_t lines = trace().lines.size();
    std::vector<uint8_t> f(100, 0x55);
    f[0] = 0x02;
    bus_.sendD(card_.get(), f);
    settle(200);
    int parts = 0;
    for (size_t i = lines; i < trace().lines.size(); ++i)
        if (trace().lines[i].text.find("VeskUSB: Recv[2] --> #") != std::string::npos) ++parts;
    EXPECT_EQ(parts, 2);

    // The chip driver's receive side: 264 bytes are delivered, 265 dropped,
    // a fourth pending frame is lost.
    auto deliver = [&](size_t n) {
        for (size_t at = 0; at < n; at += 60) {
            size_t k = std::min<size_t>(60, n - at);
            usb_recv(chip(), msg(2, at + k == n ? D_FRAME_FINAL : D_FRAME_MORE, std::vector<uint8_t>(k, 0x21)).data());
        }
    };
    deliver(264);
    deliver(265);
    deliver(10);
    deliver(11);
    deliver(12);
    EXPECT_TRUE(trace().contains("usb_recv_d: FATAL ==> lost frame (len 12)"));
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    std::vector<uint16_t> lengths;
    while (BReceive(&frame, &id, &ch) == 1)
        if (id == d_) lengths.push_back(bch_frame_word(frame));
    EXPECT_EQ(lengths, (std::vector<uint16_t>{264, 10, 11}));
}

// A D frame the driver drops (layer 1 not active, a frame still in
// transmission, or one too long for the transmit buffer) lets its message
// go (code word 0), as a sent one does: layer 2 does not keep it queued as
// if the channel still held it.
TEST_F(UsbAdapterTest, DroppedDFramesLetTheirMessageGo) {
    start();
    uint8_t header[2 + 3] = {3, 0, 0x02, 0x01, 0x03};
    MsgBuf* inactive = message(10, 0x10);
    ASSERT_NE(inactive, nullptr);
    BTransmit(d_, header, inactive);
    EXPECT_EQ(msg_code(inactive), 0);
    msg_free(inactive);
    activate();
    MsgBuf* tooLong = message(268, 0x10);
    ASSERT_NE(tooLong, nullptr);
    BTransmit(d_, header, tooLong);
    EXPECT_EQ(msg_code(tooLong), 0);
    EXPECT_TRUE(trace().contains("PANIC - isac_transmit ==> bad list length 3 (+268)"));
    msg_free(tooLong);
    // Completions are slow: the first frame's parts beyond five stay behind,
    // and the frame is still in transmission when the second comes.
    platform::usbSetCompletionDelay(usb_->device(), 50);
    MsgBuf* first = message(200, 0x10);
    MsgBuf* second = message(10, 0x10);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    BTransmit(d_, header, first);
    ASSERT_NE(chip()->tx_len, 0);
    BTransmit(d_, header, second);
    EXPECT_EQ(msg_code(second), 0);
    msg_free(first);
    msg_free(second);
    settle(500);
    EXPECT_EQ(chip()->tx_len, 0);
}

TEST_F(UsbAdapterTest, BFramesInHdlcModeReorderingAndConfirmations) {
    const uint8_t b = startWithB1(16);
    EXPECT_EQ(usb_->bChannelOf(0), 1);
    EXPECT_EQ(usb_->bModeOf(0), 7);
    size_t from = usb_->fromHost().size();
    // Slow completions: the transport refuses a sixth data message.
    platform::usbSetCompletionDelay(usb_->device(), 50);
    uint8_t header[2] = {0, 0};
    MsgBuf* f1 = message(100, 0x30, 0x44); // both with a send confirmation
    MsgBuf* f2 = message(200, 0x50, 0x44);
    MsgBuf* f3 = message(10, 0x60);
    MsgBuf* f4 = message(10, 0x70);
    EXPECT_NE(BTransmit(b, header, f1) & 0xFF, 0); // went out whole
    EXPECT_NE(BTransmit(b, header, f2) & 0xFF, 0); // its last part waits
    EXPECT_EQ(BTransmit(b, header, f3) & 0xFF, 0); // staged behind it: both slots in use
    BTransmit(b, header, f4);
    EXPECT_TRUE(trace().contains("PANIC - hscx_transmit ==> no buffer (x_busy 2)"));
    EXPECT_EQ(msg_code(f4), 0);
    EXPECT_EQ(sent(0, from).size(), 5u);
    settle(200); // the refused part goes from the transmit completion
    using Parts = std::vector<std::pair<uint8_t, size_t>>;
    EXPECT_EQ(sent(0, from), (Parts{{B_FRAME_MORE, 60}, {B_FRAME_FINAL, 40}, {B_FRAME_MORE, 60},
                                    {B_FRAME_MORE, 60}, {B_FRAME_MORE, 60}, {B_FRAME_FINAL, 20},
                                    {B_FRAME_FINAL, 10}}));
    ASSERT_GE(bus_.bFrames().size(), 2u);
    EXPECT_EQ(bus_.bFrames()[0].second.size(), 100u);
    EXPECT_EQ(bus_.bFrames()[1].second.size(), 200u);
    EXPECT_EQ(bus_.bFrames()[1].second[199], uint8_t(0x50 + 199));
    platform::usbSetCompletionDelay(usb_->device(), 1);

    // Two confirmed frames: the stack's pass takes two TX CONF indications
    // with consecutive counts.
    EXPECT_TRUE(trace().contains("[U,1] TX CONF 0000"));
    EXPECT_TRUE(trace().contains("[U,1] TX CONF 0001"));
    EXPECT_FALSE(trace().contains("[U,1] TX CONF 0002"));

    // Frames 5, 7, 6 (5 expected) are handed over 5, 6, 7.
    for (uint8_t s = 0; s < 5; ++s) usb_->send(0, B_FRAME_FINAL, {s, 0xA0});
    usb_->sendSeq(0, B_FRAME_FINAL, 5, {5, 0xA0});
    usb_->sendSeq(0, B_FRAME_FINAL, 7, {7, 0xA0});
    usb_->sendSeq(0, B_FRAME_FINAL, 6, {6, 0xA0});
    size_t lines = trace().lines.size();
    settle(5);
    EXPECT_TRUE(trace().contains("RecvDpc: Out-of-sequence detected. Deferring frame 7 (expected 6)"));
    EXPECT_TRUE(trace().contains("RecvDpc: Processing deferred frame 7"));
    std::string order;
    for (size_t i = lines; i < trace().lines.size(); ++i) {
        const std::string& t = trace().lines[i].text;
        if (t.rfind("VeskUSB: Recv[0] --> #", 0) == 0) order += t.substr(22, 3) + " ";
    }
    EXPECT_EQ(order, "000 001 002 003 004 005 006 007 ");
    msg_free(f1);
    msg_free(f2);
    msg_free(f3);
    msg_free(f4);
    BRelease(b);
}

TEST_F(UsbAdapterTest, TransmitLimits) {
    start();
    const uint8_t data[60] = {};
    EXPECT_EQ(Xmit(2, D_FRAME_MORE, data, 33), 0);
    EXPECT_TRUE(trace().contains("VeskUSB: Xmit[2] ==> bad data size 33"));
    EXPECT_EQ(Xmit(3, IPAC_START, nullptr, 0), 0);
    EXPECT_EQ(Xmit(0, B_FRAME_MORE, data, 61), 0);
    // Completions are slow: five data messages stay pending.
    platform::usbSetCompletionDelay(usb_->device(), 50);
    EXPECT_EQ(Xmit(0, B_FRAME_MORE, data, 33), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Xmit(0, B_FRAME_MORE, data, 10), 1);
    EXPECT_EQ(UsbV1XmitPending(0), 5u);
    EXPECT_EQ(Xmit(0, B_FRAME_MORE, data, 10), 0);
    EXPECT_TRUE(trace().contains("VeskUSB: Xmit[0] --> already 5 xmits pending"));
    EXPECT_EQ(Xmit(0, HSCX_ABORT, nullptr, 0), 1); // control messages are not limited
    EXPECT_EQ(Xmit(0, HSCX_ABORT, nullptr, 0), 1);
    EXPECT_EQ(Xmit(0, HSCX_ABORT, nullptr, 0), 0); // seven descriptors per pipe
    EXPECT_TRUE(trace().contains("VeskUSB: Xmit[0] --> out of descriptors (pend 7 done 0)"));
    settle(60);
    EXPECT_EQ(UsbV1XmitPending(0), 0u);
    EXPECT_EQ(Xmit(0, B_FRAME_MORE, data, 10), 1);
    // Sequence numbers run on per pipe.
    auto& m = usb_->fromHost();
    EXPECT_EQ(m.back().seq, 8); // behind the start's HSCX_RESET, five data and two control messages
}

// Control blocks are a length byte and then their bytes: a loop request
// needs the B channel and the request code within the block, and only such
// a block's first three bytes go to the controller.
TEST_F(UsbAdapterTest, ControlBlocksAreReadWithinTheirLength) {
    start();
    size_t from = usb_->fromHost().size();
    std::vector<uint8_t> loop = {2, 1, 1}; // exactly the block's bytes
    EXPECT_EQ(BControl(d_, loop.data(), nullptr), 255);
    settle(5);
    ASSERT_EQ(sent(2, from), (std::vector<std::pair<uint8_t, size_t>>{{ISAC_CTRL, 3}}));
    EXPECT_EQ(usb_->fromHost().back().data, loop);
    from = usb_->fromHost().size();
    for (std::vector<uint8_t> shortBlock : {std::vector<uint8_t>{1, 1}, std::vector<uint8_t>{1, 2}}) {
        EXPECT_EQ(BControl(d_, shortBlock.data(), nullptr), 6) << int(shortBlock[1]);
        settle(5);
        EXPECT_TRUE(sent(2, from).empty()) << int(shortBlock[1]);
    }
}

TEST_F(UsbAdapterTest, ReceiveErrorIsSurpriseRemovalAndStopWaitsForEveryRequest) {
    start();
    activate();
    ASSERT_TRUE(usb_->failIn(2));
    settle(5);
    EXPECT_TRUE(trace().contains("RecvComplete[2]: Error ==> IoStat=0xc000009d UrbStat=0xc0000005 - assume SURPRISE REMOVAL"));
    EXPECT_EQ(DevicePresent(), 0);
    size_t from = usb_->fromHost().size();
    dChannel()->ops->flush(dChannel());
    settle(5);
    EXPECT_EQ(usb_->fromHost().size(), from); // nothing reaches the device
    EXPECT_EQ(platform::usbPendingIn(usb_->device(), 3), 7u);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    EXPECT_TRUE(trace().contains("VeskUSB: StopDevice --> 23 pending I/O requests"));
    EXPECT_FALSE(trace().contains("Cancel did not complete"));
    EXPECT_EQ(platform::usbPendingRequests(usb_->device()), 0u);
    EXPECT_EQ(UsbV1Outstanding(), 0u);
    EXPECT_FALSE(UsbV1Running());
}

TEST_F(UsbAdapterTest, StopThatGivesUpKeepsTheRequestsTheBusStillOwns) {
    start();
    // One transmission the bus driver does not give back, not even on cancel.
    platform::usbScriptFailure(usb_->device(),
                               {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x01, 0, 0, 1, true, true});
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(Xmit(0, B_FRAME_MORE, data, 4), 1);
    EXPECT_EQ(platform::usbPendingRequests(usb_->device()), 25u);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    EXPECT_TRUE(trace().contains("VeskUSB: STOP_DEVICE ==> Irp not cancelable"));
    EXPECT_TRUE(trace().contains("VeskUSB: StopDevice ==> Cancel did not complete"));
    // Its memory stays while the bus owns it, and goes when it comes back.
    EXPECT_EQ(UsbV1Outstanding(), 1u);
    platform::usbCompleteHeld(usb_->device(), USBD_STATUS_CANCELED, STATUS_CANCELLED);
    EXPECT_EQ(UsbV1Outstanding(), 0u);
}

// The requests a stop gave up on outlive later runs of the adapter: two more
// stops, one that gives up as well and one that does not, forget none of
// them, and every block of request memory goes once its last request is back.
TEST_F(UsbAdapterTest, RequestsAStopGaveUpOnAreKeptAcrossLaterStops) {
    const uint8_t data[4] = {1, 2, 3, 4};
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(start());
        if (run <= 2) {
            platform::usbScriptFailure(usb_->device(),
                                       {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x01, 0, 0, 1, true, true});
            ASSERT_EQ(Xmit(0, B_FRAME_MORE, data, 4), 1);
        }
        cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(5);
        EXPECT_EQ(UsbV1Outstanding(), uint32_t(run <= 2 ? run : 2));
    }
    platform::usbCompleteHeld(usb_->device(), USBD_STATUS_CANCELED, STATUS_CANCELLED);
    EXPECT_EQ(UsbV1Outstanding(), 0u);
}

TEST_F(UsbAdapterTest, TransfersTheTransportDrops) {
    start();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* line;
    };
    const Case cases[] = {
        {"three bytes", {2, 9, 0}, "VeskUSB: Recv[2] ==> frame too short (3 < 4)"},
        {"header beyond the transfer", {2, 5, 0, 10, 1, 2, 3}, "VeskUSB: Recv[2] ==> frame too short (7 < 14)"},
        {"another pipe", {1, 5, 0, 0}, "VeskUSB: Recv[2] ==> bad pipe 1 in header"},
        {"61 bytes", std::vector<uint8_t>{2, 5, 0, 61}, "VeskUSB: Recv[2] ==> bad size 61 in header"},
        {"firmware debug", {2, 255, 0, 8, 0x39, 0x30, 'A', 'B', 'C', 1, 2, 3}, "DEBUG - 12345 ABC 01 02 03"},
        {"undefined type", {2, 6, 0, 0}, "PANIC - usb_recv ==> illegal D-chan msg 6"},
        {"B type on pipe 2", {2, 0, 0, 0}, "PANIC - usb_recv ==> illegal D-chan msg 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace().lines.clear();
        usb_->sendRaw(2, c.bytes);
        settle(5);
        EXPECT_TRUE(trace().contains(c.line)) << c.line;
    }
    // A transfer longer than the frame: the rest is shown, not handed over.
    trace().lines.clear();
    usb_->sendRaw(2, {2, 9, 0, 0, 0xEE, 0xEE});
    settle(5);
    EXPECT_TRUE(trace().contains("data 0(+2) - IPAC_START"));
    EXPECT_TRUE(trace().contains("usb_recv: card ready"));
    // Every reception went back to the bus.
    EXPECT_EQ(platform::usbPendingIn(usb_->device(), 3), 8u);
}

TEST_F(UsbAdapterTest, UnansweredActivationEndsAfterTheSupervision) {
    start();
    bus_.unplug(&usb_->chip()); // the firmware's chip hears no NT
    size_t from = usb_->fromHost().size();
    BActivate(d_);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 0);
    settle(400 * 20 + 100);
    std::vector<std::vector<uint8_t>> timeouts;
    for (size_t i = from; i < usb_->fromHost().size(); ++i)
        if (usb_->fromHost()[i].type == ISAC_TIMEOUT) timeouts.push_back(usb_->fromHost()[i].data);
    ASSERT_GE(timeouts.size(), 2u);
    EXPECT_EQ(timeouts.front(), (std::vector<uint8_t>{0, 1})); // started
    EXPECT_EQ(timeouts.back(), (std::vector<uint8_t>{1, 0}));  // expired
    EXPECT_TRUE(trace().contains("VeskUSB start_sync_tim tim=0x190"));
}

// A bus the NT activated before the firmware ran: the ISAC finds it active
// after its reset and says so, as it does when the bus comes up later.
TEST_F(UsbAdapterTest, ABusActiveBeforeTheStartIsIndicated) {
    bus_.activate();
    start();
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    EXPECT_EQ(BCheck(d_), 1);
    bus_.deactivate();
    settle(5);
    EXPECT_EQ(BGetL1State(d_), 0);
}

TEST_F(UsbAdapterTest, ResetLoadsTheDeviceAgain) {
    start();
    EXPECT_EQ(cliResetDevice(handle_, nullptr, nullptr, kSlot), 0);
    EXPECT_TRUE(trace().contains("cliResetDevice: NextDeviceObject ==> NULL, give up"));
    EXPECT_EQ(DevicePresent(), 0);
    trace().lines.clear();
    EXPECT_EQ(cliResetDevice(handle_, nullptr, usb_->busDevice(), kSlot), 1);
    EXPECT_TRUE(trace().contains("VeskUSB: Download OK - 300 bytes"));
    EXPECT_TRUE(trace().contains("cliResetDevice: successfull"));
    settle(5);
    EXPECT_TRUE(trace().contains("usb_recv: card ready"));
    EXPECT_TRUE(usb_->running());
    EXPECT_EQ(DevicePresent(), 1);
    activate();
}

// A reset while a D frame is still going out (parts the transport refused
// wait for a completion): the device starts anew, and so does the driver's
// D transmitter; nothing of the old frame follows, and the next one goes out
// whole.
TEST_F(UsbAdapterTest, ResetDuringADFrameLeavesTheTransmitterFree) {
    start();
    activate();
    platform::usbSetCompletionDelay(usb_->device(), 50);
    uint8_t header[2 + 3] = {3, 0, 0x02, 0x01, 0x03};
    MsgBuf* cont = message(260, 0x10);
    ASSERT_NE(cont, nullptr);
    BTransmit(d_, header, cont);
    msg_free(cont);
    ASSERT_NE(chip()->tx_len, 0); // parts wait behind the five pending
    size_t before = usb_->fromHost().size();
    EXPECT_EQ(cliResetDevice(handle_, nullptr, usb_->busDevice(), kSlot), 1);
    platform::usbSetCompletionDelay(usb_->device(), 0);
    settle(200);
    activate();
    for (const auto& m : sent(2, before)) EXPECT_TRUE(m.first != D_FRAME_MORE && m.first != D_FRAME_FINAL) << int(m.first);
    EXPECT_EQ(chip()->tx_len, 0);
    EXPECT_NE(BTxRoom(d_, nullptr), 0);
    size_t from = usb_->fromHost().size();
    cont = message(30, 0x10);
    ASSERT_NE(cont, nullptr);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(50);
    EXPECT_EQ(sent(2, from), (std::vector<std::pair<uint8_t, size_t>>{{D_FRAME_MORE, 32}, {D_FRAME_FINAL, 1}}));
}

struct HexCase {
    const char* name;
    std::string text;
    const char* line; // expected trace line, null: none
    bool added;
    bool running;
};

std::string record(uint8_t count, uint16_t address, uint8_t type, const std::vector<uint8_t>& data, int sumFix = 0) {
    std::vector<uint8_t> b{count, uint8_t(address >> 8), uint8_t(address), type};
    b.insert(b.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t x : b) sum = uint8_t(sum + x);
    b.push_back(uint8_t(-sum + sumFix));
    std::string s = ":";
    char hex[3];
    for (uint8_t x : b) {
        std::snprintf(hex, sizeof hex, "%02X", x);
        s += hex;
    }
    return s + "\r\n";
}

TEST_F(UsbAdapterTest, IntelHexRecords) {
    const std::string end = ":00000001FF\r\n";
    std::string good = readText(hexPath());
    std::string lower = good;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string withG = good;
    withG[3] = 'G';
    const HexCase cases[] = {
        {"lower case digits", lower, "VeskUSB: Download OK - 300 bytes", true, true},
        {"a G", withG, "VeskUSB: invalid chars 0x47", false, false},
        {"bad checksum", record(2, 0x100, 0, {1, 2}, 1) + end, "VeskUSB: wrong record checksum", false, false},
        {"ends at 0x1B3F", record(2, 0x1B3E, 0, {1, 2}) + end, "VeskUSB: Download OK - 2 bytes", true, true},
        {"one byte further", record(2, 0x1B3F, 0, {1, 2}) + end, "VeskUSB: Download address out of range", false,
         false},
        {"end record with data past the window", record(2, 0x100, 0, {1, 2}) + record(2, 0x1B3F, 1, {3, 4}),
         "VeskUSB: Download address out of range", false, false},
        {"end record with data ending at 0x1B3F", record(2, 0x1B3E, 1, {3, 4}), "VeskUSB: Download OK - 2 bytes",
         true, true},
        {"unknown type", record(2, 0x100, 0, {1, 2}) + record(2, 0, 4, {0, 0}) + end,
         "VeskUSB: Download OK - 2 bytes", true, false},
        {"count above the pairs", ":03010000AABB97\r\n" + end, "VeskUSB: invalid record (7 bytes for count 3)", false,
         false},
        {"no end record", record(2, 0x100, 0, {1, 2}), "VeskUSB: Download - no end record", false, false},
        {"cut after the colon", ":", "VeskUSB: invalid record (0 bytes for count 0)", false, false},
        {"empty file", "", "VeskUSB: LoadDevice ==> download error 0xc0000001", false, false},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeHex(c.text);
        usb_->expectImage({});
        trace().lines.clear();
        EXPECT_EQ(addUsb(), c.added ? 1 : 0);
        settle(5);
        EXPECT_TRUE(trace().contains(c.line)) << c.line;
        // A failed load unwinds without touching what only the start sets up.
        EXPECT_FALSE(trace().contains("structure not initialized"));
        EXPECT_EQ(usb_->running(), c.running);
        if (handle_) cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(60);
        EXPECT_EQ(UsbV1Outstanding(), 0u);
        EXPECT_FALSE(UsbV1Loaded());
    }
}

TEST_F(UsbAdapterTest, PipeCheckAndIdentifiers) {
    struct Case {
        const char* name;
        std::function<void(USBD_INTERFACE_INFORMATION&)> hook;
        const char* line;
    };
    const Case cases[] = {
        {"missing", [](USBD_INTERFACE_INFORMATION& i) { i.NumberOfPipes = 5; }, "VeskUSB: non existent OUT pipe 3"},
        {"no handle", [](USBD_INTERFACE_INFORMATION& i) { i.Pipes[2].PipeHandle = nullptr; },
         "VeskUSB: no handle for IN pipe 2"},
        {"wrong type", [](USBD_INTERFACE_INFORMATION& i) { i.Pipes[0].PipeType = UsbdPipeTypeIsochronous; },
         "VeskUSB: invalid type of IN pipe 1"},
        {"transfer size", [](USBD_INTERFACE_INFORMATION& i) { i.Pipes[1].MaximumTransferSize = 63; },
         "VeskUSB: insufficient transfer size of OUT pipe 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::usbSetSelectHook(usb_->device(), c.hook);
        trace().lines.clear();
        EXPECT_EQ(addUsb(), 0);
        EXPECT_TRUE(trace().contains(c.line)) << c.line;
        EXPECT_TRUE(trace().contains("VeskUSB: LoadDevice ==> aborted"));
        EXPECT_FALSE(UsbV1Loaded());
        handle_ = nullptr;
    }
    platform::usbSetSelectHook(usb_->device(), nullptr);
    // An adapter of another product is refused before anything is loaded.
    sim::UsbV1Adapter other(machine(), "usb1", kVendor, 0x0000, 0xFD00);
    trace().lines.clear();
    EXPECT_EQ(cliAddDevice(&handle_, &request_, kKey, other.physicalDevice(), other.busDevice(), kSlot), 0);
    EXPECT_TRUE(trace().contains("VeskUSB: LoadDevice ==> unsupported vendor/product ID 0x1F3C/0000"));
    EXPECT_EQ(other.bytesWritten(), 0u);
    other.detach();
    handle_ = nullptr;
    // Without its device objects the add fails at once.
    trace().lines.clear();
    EXPECT_EQ(cliAddDevice(&handle_, &request_, kKey, nullptr, usb_->busDevice(), kSlot), 0);
    EXPECT_TRUE(trace().contains("cliAddDevice: PhysDev 0x00000000"));
    handle_ = nullptr;
}

// Transparent B data both ways between the adapter and the IPAC card's
// core on B1 (driven here as a peer): what the host sends goes out in MORE
// parts only and reaches the line as one unbroken run between idle; what
// the line brings reaches the host's layer-2 side whole and in order.
TEST_F(UsbAdapterTest, TransparentBDataBothWays) {
    const uint8_t b = startWithB1(18);
    // The raw pass-through protocol on B2 code 3 for this channel only.
    L2AttachFn before = l2_attach_table[3];
    softtest::rawL2Install(3);
    softtest::DlUser user;
    bool attached = user.attachB(b, 3);
    l2_attach_table[3] = before;
    ASSERT_TRUE(attached);
    EXPECT_TRUE(usb_->bTransparent(0));
    EXPECT_EQ(usb_->bChannelOf(0), 1);
    std::vector<uint8_t> atCard;
    card_->onStream = [&atCard](int core, const std::vector<uint8_t>& bytes) {
        if (core == 0) atCard.insert(atCard.end(), bytes.begin(), bytes.end());
    };
    card_->setTransparentChannel(0, 1);
    settle(100);
    // The tone receiver on: the detector sees a copy of what the line brings.
    // The mixer's path for what goes out (no tone running: the bytes pass
    // unchanged).
    MsgBuf* on = message(1, 17, 1);
    ASSERT_NE(on, nullptr);
    BTransmit(b, nullptr, on);
    EXPECT_EQ(msg_code(on), 0);
    msg_free(on);
    EXPECT_EQ(chip()->b[0].dtmf.det_on, 1);
    chip()->b[0].dtmf.tx_mix = 1;

    // Host to line: five blocks of 200 bytes.
    size_t from = usb_->fromHost().size();
    std::vector<uint8_t> up;
    for (size_t i = 0; i < 1000; ++i) up.push_back(uint8_t((i * 7 + 1) % 251));
    for (size_t at = 0; at < up.size(); at += 200)
        ASSERT_TRUE(user.request(DL_DATA, std::vector<uint8_t>(up.begin() + long(at), up.begin() + long(at + 200))));
    settle(500);
    auto parts = sent(0, from);
    size_t bytes = 0;
    for (auto& [type, n] : parts) {
        EXPECT_EQ(type, B_FRAME_MORE);
        bytes += n;
    }
    EXPECT_EQ(bytes, up.size());
    size_t start = 0;
    while (start < atCard.size() && atCard[start] == 0xFF) ++start;
    ASSERT_GE(atCard.size(), start + up.size());
    EXPECT_TRUE(std::equal(up.begin(), up.end(), atCard.begin() + long(start)));
    for (size_t i = start + up.size(); i < atCard.size(); ++i) ASSERT_EQ(atCard[i], 0xFF) << i;

    // Line to host: 1200 bytes from the card's core.
    std::vector<uint8_t> down;
    for (size_t i = 0; i < 1200; ++i) down.push_back(uint8_t((i * 13 + 5) % 239));
    user.got.clear();
    card_->sendStream(0, down);
    settle(500);
    std::vector<uint8_t> got;
    for (auto& ind : user.got)
        if (ind.code == DL_DATA) got.insert(got.end(), ind.data.begin(), ind.data.end());
    start = 0;
    while (start < got.size() && got[start] == 0xFF) ++start;
    ASSERT_GE(got.size(), start + down.size());
    EXPECT_TRUE(std::equal(down.begin(), down.end(), got.begin() + long(start)));
    card_->onStream = nullptr;
    card_->setTransparentChannel(0, 0);
    user.release();
    BSwitchOff(b);
    BRelease(b);
}

// The adapter's HDLC B frames as the line carries them, read by spandsp's
// HDLC receiver from the bits on B1: each frame whole with a good check.
TEST_F(UsbAdapterTest, HdlcBFramesOnTheWireReadBySpandsp) {
    const uint8_t b = startWithB1(16);
    std::vector<uint8_t> wire;
    bus_.bWire = [&](const sim::IpacCard* from, int ch, std::vector<uint8_t>& bits) {
        if (from == &usb_->chip() && ch == 1) wire.insert(wire.end(), bits.begin(), bits.end());
    };
    std::vector<std::vector<uint8_t>> sentFrames;
    uint8_t header[2] = {0, 0};
    for (uint16_t n : {1, 59, 60, 61, 100, 250}) {
        MsgBuf* f = message(n, uint8_t(n));
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> bytes(n);
        for (uint16_t i = 0; i < n; ++i) bytes[i] = uint8_t(n + i);
        sentFrames.push_back(bytes);
        BTransmit(b, header, f);
        settle(100);
        msg_free(f);
    }
    bus_.bWire = nullptr;
    std::vector<std::vector<uint8_t>> frames;
    hdlc_rx_state_t* rx = hdlc_rx_init(
        nullptr, false, false, 1,
        [](void* user, const uint8_t* pkt, int len, int ok) {
            if (len > 0 && ok) static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(pkt, pkt + len);
        },
        &frames);
    ASSERT_NE(rx, nullptr);
    hdlc_rx_put(rx, wire.data(), int(wire.size()));
    hdlc_rx_free(rx);
    EXPECT_EQ(frames, sentFrames);
    BSwitchOff(b);
    BRelease(b);
}

// The tone requests (16 send digits, 17 receiver on, 18 receiver off) go to
// a transparent channel's tone code, which takes the message; an HDLC
// channel drops them. Neither sends anything to the adapter.
TEST_F(UsbAdapterTest, ToneRequestsServedOnTransparentChannelsOnly) {
    start();
    activate();
    struct Case {
        uint16_t kind;
        uint8_t request;
        const char* line;
        uint8_t receiverOn;
    };
    const Case cases[] = {
        {18, 17, "[U,1] SOFTDTMF Receive enable", 1},  {18, 18, "[U,1] SOFTDTMF Receive disable", 0},
        {18, 16, "[U,1] SOFTDTMF Send", 0},            {0xC0, 17, "[U,1] SOFTDTMF Receive enable", 1},
        {16, 17, "[U,1] DTMF command dropped", 0},     {20, 16, "[U,1] DTMF command dropped", 0},
    };
    const uint8_t b = 0x70;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << "/" << int(c.request));
        ASSERT_TRUE(BAssign(b, c.kind, 1, 2048, nullptr, nullptr, nullptr));
        BSwitchOn(b, 1, nullptr);
        settle(5);
        if (c.request == 18) { // the receiver was on
            MsgBuf* on = message(1, 17, 1);
            BTransmit(b, nullptr, on);
            msg_free(on);
        }
        trace().lines.clear();
        size_t from = usb_->fromHost().size();
        MsgBuf* req = message(3, c.request, 1); // the request code, then its data
        ASSERT_NE(req, nullptr);
        BTransmit(b, nullptr, req);
        EXPECT_TRUE(trace().contains(c.line));
        EXPECT_EQ(trace().contains("DTMF command dropped"), c.kind == 16 || c.kind == 20);
        EXPECT_EQ(msg_code(req), 0);
        EXPECT_EQ(chip()->b[0].dtmf.det_on, c.receiverOn);
        settle(5);
        EXPECT_TRUE(sent(0, from).empty());
        msg_free(req);
        BSwitchOff(b);
        BRelease(b);
        EXPECT_EQ(chip()->b[0].dtmf.det_on, 0); // release resets the tone state
    }
}

// The tone state of both B channels starts at the hardware init with the
// adapter's coefficient set; under the tone level limit a transparent
// 64 kbit/s channel's is the generator's only, other kinds and every kind
// without the limit keep the full state, and release resets it.
TEST_F(UsbAdapterTest, LevelLimitMakesTransparentTonesGeneratorOnly) {
    start();
    activate();
    for (const UsbBChannel& c : chip()->b) {
        EXPECT_EQ(c.dtmf.coeff_set, 100);
        EXPECT_EQ(c.dtmf.law, bch_ulaw);
    }
    // Record 0 is taken first.
    expectLevelLimitTable(0x70, 100, [this]() -> SOFTDTMF_STATE& { return chip()->b[0].dtmf; });
}

// Every descriptor of a pipe pending and then complete, before the deferred
// routine gave them back: the next transmission takes one from the done list.
TEST_F(UsbAdapterTest, TransmitTakesADescriptorBackFromTheDoneList) {
    start();
    const uint8_t data[10] = {};
    platform::usbSetCompletionDelay(usb_->device(), 50);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Xmit(0, B_FRAME_MORE, data, 10), 1);
    ASSERT_EQ(Xmit(0, HSCX_ABORT, nullptr, 0), 1);
    ASSERT_EQ(Xmit(0, HSCX_ABORT, nullptr, 0), 1);
    ASSERT_EQ(Xmit(0, HSCX_ABORT, nullptr, 0), 0); // all seven in use
    // The completions run; the deferred routine that frees them does not yet.
    ASSERT_TRUE(platform::Scheduler::instance().runUntil([] { return UsbV1XmitPending(0) == 0; }, 200));
    trace().lines.clear();
    EXPECT_EQ(Xmit(0, B_FRAME_MORE, data, 10), 1);
    EXPECT_TRUE(trace().contains("VeskUSB: Xmit[0] --> Use Req from XmitDone list"));
    platform::usbSetCompletionDelay(usb_->device(), 1);
    settle(100);
    EXPECT_EQ(UsbV1XmitPending(0), 0u);
}

// The descriptor dump of a fixture configuration, line by line.
TEST_F(UsbAdapterTest, DescriptorDumpOfAFixtureConfiguration) {
    const std::vector<uint8_t> desc = {
        18, 1, 0x10, 0x01, 0xFF, 0, 0, 8, 0x3C, 0x1F, 0x01, 0x20, 0x00, 0x01, 1, 2, 0, 1, // device
        9, 2, 39, 0, 1, 1, 0, 0xA0, 50,                                                   // configuration
        9, 4, 0, 0, 3, 0xFF, 0, 0, 0,                                                     // interface
        7, 5, 0x81, 2, 64, 0, 0,                                                          // bulk IN 1
        7, 5, 0x01, 2, 64, 0, 0,                                                          // bulk OUT 1
        7, 5, 0x83, 3, 16, 0, 4,                                                          // interrupt IN 3
        8, 3, 'I', 0, 'S', 0, 'D', 0,                                                     // string
        0, 0};
    trace().lines.clear();
    DumpDescriptors(desc.data(), uint32_t(desc.size()));
    std::vector<std::string> got;
    for (auto& l : trace().lines)
        if (got.empty() || got.back() != l.text) got.push_back(l.text); // each line goes to two trace classes
    const std::string sep = "--------------------------", frame = "****************************************";
    const std::vector<std::string> expect = {
        frame,
        sep,
        "DescriptorType        Device",
        "bcdUSB                0x0110",
        "DeviceClass         0xFF",
        "DeviceSubClass        0x00",
        "DeviceProtocol        0x00",
        "MaxPacketSize0        8",
        "VendorId              0x1F3C",
        "ProductId             0x2001",
        "bcdDevice             0x0100",
        "Manufacturer          1",
        "Product               2",
        "SerialNumber          0",
        "NumConfigurations     1",
        sep,
        "DescriptorType        Configuration",
        "TotalLength           39",
        "NumInterfaces         1",
        "ConfigurationValue    1",
        "Configuration         0",
        "Attribute             BUS POWERED",
        "Attribute             REMOTE WAKEUP",
        "MaxPower [mA]         100",
        sep,
        "DescriptorType        Interface",
        "InterfaceNumber       0",
        "AlternateSetting      0",
        "NumEndpoints          3",
        "InterfaceClass        0xFF",
        "InterfaceSubClass     0x00",
        "InterfaceProtocol     0x00",
        "Interface             0",
        sep,
        "Endpoint            BULK1_IN",
        "MaxPacketSize         64",
        sep,
        "Endpoint            BULK1_OUT",
        "MaxPacketSize         64",
        sep,
        "Endpoint             INT3_IN",
        "MaxPacketSize         16",
        "Interval [ms]         4",
        sep,
        "String              'ISD'",
        frame,
    };
    EXPECT_EQ(got, expect);
}

} // namespace
