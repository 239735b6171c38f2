// Stand-in for the maintenance driver: the device "\Device\Wempt_QALVERN" whose
// extension holds the registration entry, per-driver debug masks, the record
// store in the trace record format, the driver list, event-log entries and the
// user-mode device commands (also served over a local socket).
//
// Records the store writes (records/debug_entry.h):
//   driver prints of text classes    kind 3 (tokens expanded by the tool), class = class >> 8
//   binary prints 0x500/0x600/0xE00  kind 4 with their class; class 5 data = u16 record code + bytes
//   events                           kind 3, class 8 (mask bit 7), "event 0x%08X: strings"
//   untyped printf calls, remarks    kind 1, class 1, driver id 0
//   list answers / mask answers      kind 1 / kind 2 (built per command, not stored)
// Sequence numbers count the kind-3 and kind-4 records of the machine from 1; records of
// kinds 1 and 2 carry the last number given out and do not advance it, since the trace
// tool checks sequence only for kinds 3 and 4.
// Driver ids are given out from 1 upward, skipping 12: the trace tool decodes every
// binary record of driver id 12 as an adapter log, so that id stays reserved for the
// adapters' log source.
//
// Socket protocol of serve() (all fields u32, little-endian, one stream connection per
// client, any number of requests outstanding on it):
//   request  {magic 0x4E564C51 "QLVN", tag, control code, input length, output length}
//            followed by the input bytes (at most 64 KB)
//   answer   {magic, tag, status, output byte count} followed by the output bytes
// status is 0 or a Win32 error (87 invalid parameter, 1 unknown control code). A copy
// (DBG_COPY_LOGS) is answered when records are there, or with no bytes when its period
// ends; answers of one connection may come in another order than the requests, the tag
// tells them apart, but its copies take records in the order they came (one whose
// period ends while an earlier one waits is answered with no bytes). A malformed
// request frame closes the connection.
#pragma once

#include "records/debug_entry.h"
#include "platform/kernel.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Machine;

class PLATFORM_API Qalvern {
  public:
    struct Record {
        uint64_t time;
        uint16_t driverId;
        uint16_t msgType;
        uint32_t sequence;
        std::vector<uint8_t> data;
        uint8_t classNo() const { return uint8_t(msgType >> 8); }
        uint8_t kind() const { return uint8_t(msgType & 0x0F); }
        std::string text() const; // data as text up to the first NUL
    };
    struct Impl;
    // A stored record as the store holds it, valid during a readSince() call.
    // Its bytes are written out when first asked for (a driver's print of
    // numbers keeps their values until someone reads its text).
    class RecordView {
      public:
        RecordView(uint64_t time, uint16_t driverId, uint16_t msgType, uint32_t sequence, size_t size,
                   size_t encodedLength, const char* format, Impl* impl, size_t index)
            : time(time), driverId(driverId), msgType(msgType), sequence(sequence), size(size),
              encodedLength(encodedLength), format(format), impl_(impl), index_(index) {}
        uint64_t time;
        uint16_t driverId;
        uint16_t msgType;
        uint32_t sequence;
        size_t size;          // data bytes
        size_t encodedLength; // bytes of the whole record in the trace record format
        // The format a driver printed the record with, nullptr for other
        // records: the same address for the same format text as long as the
        // maintenance driver lives (a reader may key what it learns of a
        // format by it, see formatMayPrint).
        const char* format;
        const uint8_t* data() const;
        const uint8_t* encoded() const; // the whole record in the trace record format
        std::string_view text() const;  // data as text up to the first NUL

      private:
        Impl* impl_;
        size_t index_;
    };
    struct Driver {
        uint16_t id;
        std::string name;
        std::string version;
        void* handle; // the driver's DbgHandle
    };

    // Device commands and their control codes (user-mode interface).
    static constexpr uint32_t kIoctlCommand = 0x80011C0A;
    static constexpr uint32_t kIoctlWriteLine = 0x80010020;
    enum Command : uint32_t {
        DBG_COPY_LOGS = 0,
        DBG_FLUSH_LOGS = 1,
        DBG_LIST_DRVS = 2,
        DBG_GET_MASK = 3,
        DBG_SET_MASK = 4,
        DBG_GET_BUFSIZE = 5,
    };
    static constexpr uint32_t kErrorInvalidFunction = 1;
    static constexpr uint32_t kErrorInvalidParameter = 87;
    static constexpr uint32_t kErrorIoPending = 997;
    static constexpr uint16_t kAdapterLogId = 12;
    static constexpr uint32_t kSocketMagic = 0x4E564C51;
    static constexpr uint32_t kSocketMaxInput = 0x10000;

    Qalvern(Machine& machine, size_t bufferSize);
    ~Qalvern();

    // Creates the named device in the machine's I/O namespace.
    bool install();
    void uninstall();

    // What the store holds for copies now (the records no copy handed out yet), oldest first.
    std::vector<Record> records() const;
    // Hands `fn` the records stored since `*cursor` (a count of the records the
    // store ever took, 0 at the start), oldest first, and moves the cursor past
    // them, whether or not a copy handed them out. Returns how many records were
    // gone before they were read (pushed out by a full store). `fn` runs with the store
    // locked: it must not call into the maintenance driver.
    uint64_t readSince(uint64_t* cursor, const std::function<void(const RecordView&)>& fn) const;
    // Formats (by the address RecordView::format gives) whose records a
    // reader has no use for: a small open-addressed set of addresses.
    class FormatSet {
      public:
        FormatSet() = default;
        // A set made or changed by assignment is another set: its tag is new
        // (a set only grows while it keeps its tag).
        FormatSet(const FormatSet& o) : slots_(o.slots_), count_(o.count_) {}
        FormatSet(FormatSet&& o) noexcept : slots_(std::move(o.slots_)), count_(o.count_) {
            o.count_ = 0;
            o.tag_ = newTag();
        }
        FormatSet& operator=(const FormatSet& o) {
            slots_ = o.slots_;
            count_ = o.count_;
            tag_ = newTag();
            return *this;
        }
        FormatSet& operator=(FormatSet&& o) noexcept {
            slots_ = std::move(o.slots_);
            count_ = o.count_;
            tag_ = newTag();
            o.slots_.clear();
            o.count_ = 0;
            o.tag_ = newTag();
            return *this;
        }
        bool contains(const char* format) const {
            if (!count_ || !format) return false;
            for (size_t i = slot(format);; i = (i + 1) & (slots_.size() - 1)) {
                if (slots_[i] == format) return true;
                if (!slots_[i]) return false;
            }
        }
        void insert(const char* format) {
            if (!format || contains(format)) return;
            if (4 * (count_ + 1) > slots_.size()) {
                std::vector<const char*> old(std::max<size_t>(256, 2 * slots_.size()), nullptr);
                old.swap(slots_);
                for (const char* f : old)
                    if (f) place(f);
            }
            place(format);
            ++count_;
        }
        size_t size() const { return count_; }
        // Tells this set from every other one made in the process.
        uint64_t tag() const { return tag_; }

      private:
        static uint64_t newTag();
        // The address's bits mixed (formats lie a few dozen bytes apart).
        size_t slot(const char* format) const {
            return size_t((uint64_t(uintptr_t(format)) * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
        }
        void place(const char* format) {
            size_t i = slot(format);
            while (slots_[i]) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = format;
        }
        std::vector<const char*> slots_; // a power of two of them, at most a quarter taken (short probes)
        size_t count_ = 0;
        uint64_t tag_ = newTag();
    };
    // As above, but records printed through a format of `passOver` are only
    // counted in `*passed`, not handed to `fn` (nor written out).
    uint64_t readSince(uint64_t* cursor, const std::function<void(const RecordView&)>& fn, const FormatSet& passOver,
                       uint64_t* passed) const;
    // Records pushed out unread because the store was full (the sequence numbers show the gap).
    uint64_t overflowed() const;
    std::vector<Driver> drivers() const;
    size_t bufferSize() const;
    void clear();

    // Answers registrations the way a maintenance driver of the old interface does:
    // old-interface words and the deregister entry at offset 112, no print entry.
    void setOldInterface(bool old);
    // Answers registrations with the current entries and also sets the
    // old-interface words, as a maintenance driver that speaks both
    // interfaces does (drivers behind it keep their cards' own tracing).
    void setBothInterfaces(bool both);

    // The store's lock is biased to the thread that made the store (it prints
    // without a locked instruction) where the kernel offers a process-wide
    // memory barrier; elsewhere every thread takes it alike. Tests make
    // stores of the second way with usePlainStoreLocks(true): it holds for
    // the stores made while it is set.
    static void usePlainStoreLocks(bool plain);
    bool storeLockBiased() const;

    // Told before an image is unloaded: the formats the drivers print are
    // found again by their address only while no image went.
    static void imageUnloaded();

    // Stores one record as the drivers' entries do (also for device models and tests).
    void addRecord(uint16_t driverId, uint16_t msgType, const void* data, size_t size);

    // Device commands of the user-mode interface (control codes 0x80011C0A and
    // 0x80010020): status 0 or the Win32 error (87 invalid parameter); output
    // bytes in *returned. A copy with no records yet answers pending (997) when
    // `mayPend`, and the caller retries.
    uint32_t control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                     uint32_t* returned, bool mayPend = false);

    // Serves the device commands over a local (Unix) socket at `path` from a
    // background thread, so that the trace tool attaches as its own process.
    bool serve(const std::string& path);
    void stopServing();
    // A board's mask set over the socket tells the board on its machine, not
    // on the server thread: the machine's clock thread calls this now and
    // then, and the notices run as work of the machine at its next turn.
    void deliverMaskNotices();

    Impl* impl() const { return impl_.get(); }

  private:
    std::unique_ptr<Impl> impl_;
};

// The registration entry kept in the device extension: called with the marker
// "\0\xFF\0" and a DbgHandle pointer to register, or as a plain printf.
extern "C" PLATFORM_API void qalvernRegistrationEntry(const char* format, ...);

} // namespace platform
