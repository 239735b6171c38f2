// A management client, as the management console is one: an IDI user that
// finds a driver's `IDI_DRIVER` descriptor in the machine's device directory,
// assigns a management entity (type 0xE0) on it, sends read, write, execute
// and remove requests carrying a management element, and collects the return
// codes and the information indications with their elements.
//
// The driver answers from its own deferred context, so every request is sent
// and then the scheduler is run until the return code arrived.
#pragma once

#include "platform/kernel.h"
#include "platform/ovad.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class Machine;

// The IDI entity record as the client fills it (80 bytes, the layout every
// IDI user and controller shares).
struct MgmtBuffer {
    uint16_t length;
    uint8_t pad[6];
    uint8_t* data;
};
static_assert(sizeof(MgmtBuffer) == 16);

struct MgmtEntity {
    uint8_t Req, Rc, Ind, ReqCh, RcCh, IndCh, Id, reserved1;
    uint8_t XCount, RNum;
    uint8_t pad1[6];
    MgmtBuffer* XBufs;
    MgmtBuffer* RBufs;
    uint16_t RDataLen;
    uint8_t pad2[6];
    uint8_t* RData;
    uint8_t RNR, RState;
    uint8_t pad3[6];
    void (*callback)(MgmtEntity*);
    uint16_t user[2];
    uint8_t e_no, reserved2, More, MoreInd, XIndex, RIndex;
    uint16_t XPos, RPos;
    uint8_t pad4[2];
};
static_assert(sizeof(MgmtEntity) == 80);
static_assert(offsetof(MgmtEntity, XBufs) == 16);
static_assert(offsetof(MgmtEntity, RDataLen) == 32);
static_assert(offsetof(MgmtEntity, RData) == 40);
static_assert(offsetof(MgmtEntity, RNR) == 48);
static_assert(offsetof(MgmtEntity, callback) == 56);
static_assert(offsetof(MgmtEntity, e_no) == 68);

class PLATFORM_API MgmtClient {
  public:
    // One management element of an answer.
    struct Element {
        uint8_t type = 0;
        uint8_t attributes = 0;
        uint8_t status = 0;
        uint8_t size = 0;
        std::string path;
        std::vector<uint8_t> value;
        uint32_t number() const;  // value as a little-endian number (up to 4 bytes)
        std::string text() const; // value up to its terminator
    };
    // One indication as the client saw it.
    struct Indication {
        uint8_t code = 0;
        uint16_t length = 0;        // RDataLen
        uint8_t lookAheadState = 0; // RState of the first call
        std::vector<uint8_t> data;  // look-ahead, or the copy into the receive buffers
        bool copied = false;        // delivered a second time into the receive buffers
    };
    // One trace record of a trace indication: an 8-byte header, then the data.
    struct TraceRecord {
        uint32_t value = 0;
        uint16_t length = 0;
        uint8_t type = 0;
        uint8_t channel = 0;
        std::vector<uint8_t> data;
    };
    // Request codes.
    static constexpr uint8_t kAssign = 1, kRead = 2, kWrite = 3, kExecute = 4, kEventOn = 5, kEventOff = 6,
                             kLock = 7, kUnlock = 8, kURemove = 254, kRemove = 255;
    // Indication codes.
    static constexpr uint8_t kInfoInd = 2, kEventInd = 3, kTraceInd = 4;

    explicit MgmtClient(Machine& m);
    ~MgmtClient();
    MgmtClient(const MgmtClient&) = delete;
    MgmtClient& operator=(const MgmtClient&) = delete;

    // Finds an IDI_DRIVER descriptor in the directory (the first one, or the
    // one whose name answer is `driverName`).
    bool find(const std::string& driverName = "");
    // Or talk to any request function (an adapter's management entity).
    void attach(OvadRequestFn request) { request_ = request; }
    OvadRequestFn request() const { return request_; }
    // A synchronous request to the found descriptor; returns the 80-byte block.
    std::vector<uint8_t> syncRequest(uint8_t code);

    // Requests: each returns the return code, or -1 when none arrived within
    // the time limit (the scheduler is run meanwhile).
    int assign(bool combined = false, uint8_t type = 0xE0);
    int read(const std::string& path);
    int write(const std::string& path, const std::vector<uint8_t>& value);
    int execute(const std::string& path, const std::vector<uint8_t>& argument = {});
    int remove();
    int eventOn(const std::string& path);
    int eventOff(const std::string& path);
    int lock(const std::string& path);
    int unlock(const std::string& path);
    // A removal that gets no answer.
    void uremove();
    // Sends a request with raw data (a hand-made element) and waits.
    int send(uint8_t req, const std::vector<uint8_t>& data);
    // Sends without waiting; the return code is then taken with waitRc().
    void post(uint8_t req, const std::vector<uint8_t>& data);
    int waitRc(uint64_t limitMs = 1000);

    // Builds a management element for a request.
    static std::vector<uint8_t> element(const std::string& path, const std::vector<uint8_t>& value = {});

    // Receive side: offer `count` buffers of `size` bytes in the look-ahead
    // callback (0: take the look-ahead only); answer RNR with `rnr`.
    void offerReceiveBuffers(uint8_t count, uint16_t size) {
        rbufCount_ = count;
        rbufSize_ = size;
    }
    void answerRnr(uint8_t rnr) { rnr_ = rnr; }

    MgmtEntity& entity() { return e_; }
    uint8_t id() const { return e_.Id; }
    int lastRc() const { return lastRc_; }
    const std::vector<Indication>& indications() const { return inds_; }
    // The elements of every indication since the last request, in order.
    std::vector<Element> elements() const;
    static std::vector<Element> parse(const std::vector<uint8_t>& data);
    // The trace records of every trace indication since the last request.
    std::vector<TraceRecord> traceRecords() const;
    static std::vector<TraceRecord> parseTrace(const std::vector<uint8_t>& data);
    // Forgets the indications seen so far.
    void clearIndications() { inds_.clear(); }
    uint32_t callbacks() const { return callbacks_; }

    void onCallback();

  private:
    void call();

    Machine& m_;
    OvadRequestFn request_ = nullptr;
    MgmtEntity e_{};
    MgmtBuffer xbuf_{};
    std::vector<uint8_t> xdata_;
    std::vector<MgmtBuffer> rbufs_;
    std::vector<std::vector<uint8_t>> rdata_;
    uint8_t rbufCount_ = 0;
    uint16_t rbufSize_ = 0;
    uint8_t rnr_ = 0;
    int lastRc_ = -1;
    bool rcArrived_ = false;
    uint32_t callbacks_ = 0;
    std::vector<Indication> inds_;
};

} // namespace platform
