// The tool's device commands and request blocks against a maintenance driver
// served on a socket in this process.
#include "trace_test_util.h"

#include "platform/machine.h"
#include "platform/qalvern.h"
#include "records/dbg_handle.h"
#include "records/le_bytes.h"

#include <filesystem>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

using namespace tracetest;

namespace {

class DeviceTest : public TraceTest {
  protected:
    void SetUp() override {
        TraceTest::SetUp();
        socket_ = "/tmp/zorvath-dev-" + std::to_string(getpid()) + ".sock";
        setenv("ZORVATH_DEVICE", socket_.c_str(), 1);
    }
    void TearDown() override {
        stopLab();
        unsetenv("ZORVATH_DEVICE");
        TraceTest::TearDown();
    }
    void startLab(size_t bufferSize) {
        stopLab();
        machine_ = std::make_unique<platform::Machine>("lab");
        scope_ = std::make_unique<platform::MachineScope>(machine_.get());
        machine_->installQalvern(bufferSize);
        q_ = machine_->qalvern();
        ASSERT_TRUE(q_->serve(socket_));
        std::memset(&telbrix_, 0, sizeof telbrix_);
        telbrix_.interfaceVersion = 1;
        std::snprintf(telbrix_.drvName, sizeof telbrix_.drvName, "Telbrix");
        std::snprintf(telbrix_.drvTag, sizeof telbrix_.drvTag, "1.0");
        platform::qalvernRegistrationEntry(kDbgRegisterMarker, &telbrix_);
        openMaintDevice(settings().deviceName);
    }
    void stopLab() {
        queFreeAll();
        closeMaintDevice();
        if (q_) q_->stopServing();
        q_ = nullptr;
        scope_.reset();
        machine_.reset();
        platform::Scheduler::instance().reset();
    }
    void print(const char* text) { callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "%s", text); }
    static void callPrint(DbgPrintEntry fn, uint16_t id, uint32_t cls, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        fn(id, cls, fmt, ap);
        va_end(ap);
    }
    std::string socket_;
    std::unique_ptr<platform::Machine> machine_;
    std::unique_ptr<platform::MachineScope> scope_;
    platform::Qalvern* q_ = nullptr;
    DbgHandle telbrix_{};
};

} // namespace

TEST_F(DeviceTest, BufferSizeAnswers) {
    struct Case {
        size_t deviceSize;
        uint32_t expected;
        const char* messages;
    };
    const Case cases[] = {
        {0x40000, 0x40000, ""},
        {0x8000, 0x8000, ""},
        {0x400000, 0x400000, ""},
        {0x800000, 0x8000, ""},
        {0x1000, 0x400000, "Zorvath: ioctl(DBG_GET_BUFSIZE) ==> bad val\nZorvath: assume bufsize 4194304\n"},
    };
    for (const auto& c : cases) {
        startLab(c.deviceSize);
        settings().bufferSize = 0x400000;
        testing::internal::CaptureStderr();
        askBufferSize();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.deviceSize;
        EXPECT_EQ(settings().bufferSize, c.expected) << c.deviceSize;
    }
}

TEST_F(DeviceTest, DriversAreFoundByTheirListText) {
    startLab(0x8000);
    EXPECT_EQ(searchDriver("Telbrix:"), telbrix_.id);
    EXPECT_EQ(searchDriver("YALMO:"), 0xFFFF);
    EXPECT_EQ(searchDriver("Telbrix: 1.0 and more"), 0xFFFF);
    listDrivers();
    std::string out = output();
    EXPECT_NE(out.find(" L  " + std::to_string(telbrix_.id) + " Telbrix: 1.0\n"), std::string::npos) << out;
    EXPECT_EQ(queActiveCount(), 0u);
}

TEST_F(DeviceTest, MaskCommands) {
    startLab(0x8000);
    settings().driverId = telbrix_.id;
    settings().mask = true;
    getSetMask();
    EXPECT_NE(output().find("active debug flags 0x00000000\n"), std::string::npos);
    QueElem* b = dbgIoctlSync(4, 4096, "DBG_SET_MASK", telbrix_.id, 0x40187);
    ASSERT_NE(b, nullptr);
    queRelease(b);
    EXPECT_EQ(telbrix_.dbgMask, 0x40187u);
    EXPECT_EQ(dbgIoctlSync(3, 4096, "DBG_GET_MASK", 99, 0xFFFFFFFF), nullptr);
}

TEST_F(DeviceTest, PollingKeepsExtraCopiesPendingAndReArmsOnCompletion) {
    startLab(0x8000);
    settings().bufferSize = 0x8000;
    settings().period = 60000;
    settings().extraPending = 7;
    pollPrime();
    EXPECT_EQ(queActiveCount(), 8u);
    print("one record");
    ToolEvent* events[32];
    int n = queGetEvents(events, 32);
    uint32_t w = waitForEvents(settings().device, events, n, 10000);
    ASSERT_LT(w, uint32_t(n));
    QueElem* done = queGetByIndex(int(w));
    uint32_t bytes = 0;
    ASSERT_EQ(overlappedResult(&done->overlapped, &bytes), 0u);
    EXPECT_EQ(bytes, 32u);
    done->completion(done, bytes);
    EXPECT_NE(output().find(" L  " + std::to_string(telbrix_.id) + " one record\n"), std::string::npos);
    EXPECT_EQ(queActiveCount(), 8u); // the next copy was posted before this one was handled
    EXPECT_EQ(queFreeCount(), 1u);
    // A flush completes and its block goes back to the free list.
    reqFlushLogs(onFlushDone);
    EXPECT_EQ(queActiveCount(), 9u);
    n = queGetEvents(events, 32);
    w = waitForEvents(settings().device, events, n, 10000);
    ASSERT_EQ(w, 0u); // the newest request is at the head of the list
    QueElem* flush = queGetByIndex(0);
    flush->completion(flush, 0);
    EXPECT_EQ(queActiveCount(), 8u);
    EXPECT_EQ(queFreeCount(), 1u); // the flush took the free block and gave it back
}

// Without -w the raw file set never rotates, also once 4 GiB of copies have
// gone into trace.3: they go on behind the ones before them.
TEST_F(DeviceTest, WithoutAWrapSizeTheRawFilesNeverRotate) {
    namespace fs = std::filesystem;
    startLab(0x8000);
    settings().bufferSize = 0x8000;
    settings().period = 60000;
    const fs::path dir = fs::temp_directory_path() / ("zorvath-nowrap-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    settings().rawFileName = (dir / "trace").string();
    ASSERT_EQ(openRawFiles(1), 0);
    settings().rawWriteOffset = 0xFFFFF000u; // as after 4 GiB of copies (the file stays sparse)
    for (char fill : {'A', 'B'}) {
        QueElem* b = queAlloc(4096);
        ASSERT_NE(b, nullptr);
        std::memset(b->buffer, fill, 4096);
        queActivate(b);
        onCopyLogsDone(b, 4096);
    }
    ::close(settings().rawFile);
    settings().rawFile = -1;
    EXPECT_FALSE(fs::exists(dir / "trace.2"));
    EXPECT_EQ(fs::file_size(dir / "trace.3"), 0x100001000u);
    fs::remove_all(dir);
}

TEST(QueueTest, BlocksAreReusedByCapacity) {
    QueElem* a = queAlloc(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 100u);
    queActivate(a);
    EXPECT_EQ(queActiveCount(), 1u);
    queRelease(a);
    EXPECT_EQ(queActiveCount(), 0u);
    QueElem* b = queAlloc(200); // too large for the free block
    EXPECT_NE(b, a);
    QueElem* c = queAlloc(50);
    EXPECT_EQ(c, a);
    EXPECT_EQ(c->count, 0u);
    queActivate(c);
    queActivate(b);
    EXPECT_EQ(queGetByIndex(0), b);
    EXPECT_EQ(queGetByIndex(1), c);
    EXPECT_EQ(queGetByIndex(2), nullptr);
    queUnlink(c);
    EXPECT_EQ(queGetByIndex(1), nullptr);
    queRelease(c);
    queFreeAll();
    EXPECT_EQ(queActiveCount(), 0u);
    EXPECT_EQ(queFreeCount(), 0u);
}

namespace {

// A device handle on one end of a socket pair; the test speaks for the device
// on the other end.
struct FakeDevice {
    FakeDevice() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        dev = new DeviceHandle;
        dev->fd = sv[0];
    }
    ~FakeDevice() {
        closeDevice(dev);
        ::close(sv[1]);
    }
    void request(Overlapped* ov, ToolEvent* ev, uint8_t* out, uint32_t outLen) {
        ov->event = ev;
        uint8_t cmd[16] = {};
        uint32_t returned = 0;
        EXPECT_EQ(deviceIoControl(dev, 0x80011C0A, cmd, 16, out, outLen, &returned, ov), ERROR_IO_PENDING_);
    }
    // An answer header and `bytes` bytes of its data (or fewer).
    static void answer(std::vector<uint8_t>& to, uint32_t tag, uint32_t bytes, size_t present) {
        size_t at = to.size();
        to.resize(at + 16 + present, 0x55);
        le::wr32(to.data() + at, 0x4E564C51);
        le::wr32(to.data() + at + 4, tag);
        le::wr32(to.data() + at + 8, 0);
        le::wr32(to.data() + at + 12, bytes);
    }
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(sv[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    int sv[2] = {-1, -1};
    DeviceHandle* dev = nullptr;
};

} // namespace

// A device that claims an answer longer than the request could take is out of
// step: the request fails at once, and what the device sends is not piled up
// while the tool waits for bytes that would never fit.
TEST(DeviceReaderTest, AnAnswerLongerThanItsRequestEndsTheConnection) {
    struct Case {
        uint32_t tagDelta; // 0: the request's own tag, 1: a tag no request has
        uint32_t bytes;
    };
    for (const Case c : {Case{0, 4097}, Case{0, 0xFFFFFFF0u}, Case{1, 0x1000001}}) {
        FakeDevice d;
        ToolEvent ev;
        Overlapped ov;
        uint8_t out[4096];
        d.request(&ov, &ev, out, sizeof out);
        std::vector<uint8_t> frames;
        FakeDevice::answer(frames, 1 + c.tagDelta, c.bytes, 64);
        d.send(frames);
        ToolEvent* events[1] = {&ev};
        EXPECT_EQ(waitForEvents(d.dev, events, 1, 2000), 0u) << c.bytes;
        uint32_t n = 0;
        EXPECT_EQ(overlappedResult(&ov, &n), 1167u) << c.bytes;
        EXPECT_EQ(d.dev->fd, -1) << c.bytes;
        EXPECT_TRUE(d.dev->outstanding.empty());
    }
}

// Garbage right behind a whole answer ends the connection, but the whole
// answer is handed out first, whichever place its request has among those
// waited on: its records are not lost to the failure of the others.
TEST(DeviceReaderTest, AWholeAnswerBeforeABrokenStreamIsHandedOutFirst) {
    for (bool garbage : {true, false}) {
        FakeDevice d;
        ToolEvent older, newer;
        Overlapped ovOlder, ovNewer;
        uint8_t outOlder[256], outNewer[256];
        d.request(&ovOlder, &older, outOlder, sizeof outOlder);
        d.request(&ovNewer, &newer, outNewer, sizeof outNewer);
        std::vector<uint8_t> frames;
        FakeDevice::answer(frames, 1, 24, 24);
        if (garbage) {
            frames.insert(frames.end(), 20, 'x');
        } else {
            FakeDevice::answer(frames, 2, 24, 10); // cut by the close
        }
        d.send(frames);
        if (!garbage) ::shutdown(d.sv[1], SHUT_WR);
        ToolEvent* events[2] = {&newer, &older}; // the newest request first, as the poll loop waits
        ASSERT_EQ(waitForEvents(d.dev, events, 2, 2000), 1u) << garbage;
        uint32_t n = 0;
        EXPECT_EQ(overlappedResult(&ovOlder, &n), 0u);
        EXPECT_EQ(n, 24u);
        older.reset();
        ASSERT_EQ(waitForEvents(d.dev, events, 2, 2000), 0u) << garbage;
        EXPECT_EQ(overlappedResult(&ovNewer, &n), 1167u);
        EXPECT_TRUE(d.dev->outstanding.empty());
    }
}
