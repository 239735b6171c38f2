// The maintenance driver stand-in: registration through the marker call, the
// print, event and deregister entries it fills, the record store and the
// device commands (in process and over its socket).
#include "platform/qalvern.h"
#include "records/dbg_handle.h"
#include "tests/support/platform_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <link.h>
#include <malloc.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TELBRIX_HAS_ASAN 1
#endif
#endif
#ifndef TELBRIX_HAS_ASAN
#define TELBRIX_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || TELBRIX_HAS_ASAN
#include <sanitizer/allocator_interface.h>
#endif

using platform::Qalvern;

namespace {

void callPrint(DbgPrintEntry fn, uint16_t id, uint32_t cls, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fn(id, cls, fmt, ap);
    va_end(ap);
}

void callEvent(DbgEventEntry fn, uint16_t id, uint32_t code, ...) {
    va_list ap;
    va_start(ap, code);
    fn(id, code, ap);
    va_end(ap);
}

struct Cmd {
    uint32_t w[4];
};

class QalvernTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        machine().installQalvern(0x8000);
        q_ = machine().qalvern();
    }
    DbgHandle* registerDriver(DbgHandle& h, const char* name, const char* version) {
        std::memset(&h, 0, sizeof h);
        h.interfaceVersion = 1;
        h.id = 0xFFFF;
        h.dbgMask = 0x83;
        std::snprintf(h.drvName, sizeof h.drvName, "%s", name);
        std::snprintf(h.drvTag, sizeof h.drvTag, "%s", version);
        platform::qalvernRegistrationEntry(kDbgRegisterMarker, &h);
        return &h;
    }
    uint32_t command(uint32_t c, uint32_t a1, uint32_t a2, std::vector<uint8_t>& out, uint32_t* returned,
                     bool mayPend = false) {
        Cmd cmd{{c, a1, a2, 0}};
        return q_->control(Qalvern::kIoctlCommand, &cmd, 16, out.data(), uint32_t(out.size()), returned,
                           mayPend);
    }
    Qalvern* q_ = nullptr;
};

dbgrec::DebugEntryHeader header(const uint8_t* p) {
    dbgrec::DebugEntryHeader h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

} // namespace

TEST_F(QalvernTest, DeviceExtensionHoldsTheRegistrationEntry) {
    DEVICE_OBJECT* dev = machine().findDevice("\\Device\\Wempt_QALVERN");
    ASSERT_NE(dev, nullptr);
    void (*entry)(const char*, ...) = nullptr;
    std::memcpy(&entry, dev->DeviceExtension, sizeof entry);
    EXPECT_EQ(entry, &platform::qalvernRegistrationEntry);
}

TEST_F(QalvernTest, RegistrationFillsIdAndEntriesAndListsTheDriver) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1.0 (Dec 16 2026/10:00:00)");
    EXPECT_NE(h.id, 0xFFFF);
    EXPECT_NE(h.dbg_end, nullptr);
    EXPECT_NE(h.dbg_prt, nullptr);
    EXPECT_NE(h.dbg_old, nullptr);
    EXPECT_NE(h.dbg_ev, nullptr);
    EXPECT_NE(h.dbg_irq, nullptr);
    EXPECT_EQ(h.oldWord1, 0u);
    auto drivers = q_->drivers();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].id, h.id);
    EXPECT_EQ(drivers[0].name, "Telbrix");
    EXPECT_EQ(drivers[0].version, "1.0 (Dec 16 2026/10:00:00)");
    h.dbg_end(&h);
    EXPECT_TRUE(q_->drivers().empty());
}

TEST_F(QalvernTest, IdsAreUniqueAndNeverTheAdapterLogId) {
    std::vector<DbgHandle> handles(20);
    std::set<uint16_t> ids;
    for (size_t i = 0; i < handles.size(); ++i) {
        registerDriver(handles[i], ("D" + std::to_string(i)).c_str(), "v");
        EXPECT_NE(handles[i].id, Qalvern::kAdapterLogId);
        ids.insert(handles[i].id);
    }
    EXPECT_EQ(ids.size(), handles.size());
}

TEST_F(QalvernTest, TextClassesAreFormattedIntoTokenRecords) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    const uint32_t classes[] = {0x100, 0x200, 0x400, 0x900, 0x1C00};
    for (uint32_t c : classes)
        callPrint(h.dbg_prt, h.id, c, "Line %d ==> `CST_0x%lx` %s", 3, 0x100L, "x");
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 5u);
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].classNo(), classes[i] >> 8);
        EXPECT_EQ(recs[i].kind(), dbgrec::KindTokens);
        EXPECT_EQ(recs[i].driverId, h.id);
        EXPECT_EQ(recs[i].text(), "Line 3 ==> `CST_0x100` x");
        EXPECT_EQ(recs[i].sequence, i + 1);
        EXPECT_NE(recs[i].time >> 32, 0u); // an absolute time
    }
}

TEST_F(QalvernTest, BinaryClassesAreNeverFormatted) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    // Bytes that would crash a formatter.
    const char block[] = {'%', 's', '%', 'n', '%', 's', 0, 1, 2};
    callPrint(h.dbg_prt, h.id, 0xE00, block, unsigned(sizeof block));
    callPrint(h.dbg_prt, h.id, 0x600, block, unsigned(sizeof block));
    const uint8_t rec[] = {0x10, 0x20, 0x30};
    callPrint(h.dbg_irq, h.id, 0x500, "", rec, 0x1234u, unsigned(sizeof rec));
    callPrint(h.dbg_irq, h.id, 0x400, "card %s", "text");
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(recs[i].kind(), dbgrec::KindBinary);
        EXPECT_EQ(recs[i].data, std::vector<uint8_t>(block, block + sizeof block));
    }
    EXPECT_EQ(recs[0].classNo(), 0x0E);
    EXPECT_EQ(recs[1].classNo(), 6);
    EXPECT_EQ(recs[2].classNo(), 5);
    EXPECT_EQ(recs[2].kind(), dbgrec::KindBinary);
    EXPECT_EQ(recs[2].data, (std::vector<uint8_t>{0x34, 0x12, 0x10, 0x20, 0x30}));
    EXPECT_EQ(recs[3].classNo(), 4);
    EXPECT_EQ(recs[3].kind(), dbgrec::KindTokens);
    EXPECT_EQ(recs[3].text(), "card text");
}

TEST_F(QalvernTest, OversizedPrintsAreCutToTheRecordLimit) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    std::string big(5000, 'a');
    callPrint(h.dbg_prt, h.id, 0x100, "%s", big.c_str());
    std::vector<uint8_t> bytes(5000, 7);
    callPrint(h.dbg_prt, h.id, 0xE00, reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()));
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].data.size(), dbgrec::kMaxData);
    EXPECT_EQ(recs[1].data.size(), dbgrec::kMaxData);
}

TEST_F(QalvernTest, EventsGoToTheEventLogAndTheTrace) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    callEvent(h.dbg_ev, h.id, 0x400703E8u, "Telbrix", "1.0", (const char*)nullptr);
    ASSERT_EQ(machine().eventLog().size(), 1u);
    EXPECT_EQ(machine().eventLog()[0].code, 0x400703E8u);
    EXPECT_EQ(machine().eventLog()[0].strings, (std::vector<std::string>{"Telbrix", "1.0"}));
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text(), "event 0x400703E8: Telbrix 1.0");
    EXPECT_EQ(recs[0].classNo(), 8);
}

TEST_F(QalvernTest, UntypedPrintsAreTextRecordsOfDriverZero) {
    platform::qalvernRegistrationEntry("soft stack %d: %s", 7, "up");
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].driverId, 0);
    EXPECT_EQ(recs[0].kind(), dbgrec::KindText);
    EXPECT_EQ(recs[0].text(), "soft stack 7: up");
    EXPECT_EQ(recs[0].sequence, 0u); // text records take no sequence number
}

TEST_F(QalvernTest, OldInterfaceFillsTheOldWordsOnly) {
    q_->setOldInterface(true);
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    EXPECT_NE(h.oldWord1, 0u);
    EXPECT_NE(h.oldWord2, 0u);
    EXPECT_EQ(h.dbg_prt, nullptr);
    EXPECT_EQ(h.dbg_end, nullptr);
    DbgDeregisterEntry end = nullptr;
    std::memcpy(&end, reinterpret_cast<uint8_t*>(&h) + kDbgHandleOldDeregisterOffset, sizeof end);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(q_->drivers().size(), 1u);
    end(&h);
    EXPECT_TRUE(q_->drivers().empty());
}

TEST_F(QalvernTest, MasksAreReadAndReplacedInTheHandle) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    std::vector<uint8_t> out(4096);
    uint32_t n = 0;
    ASSERT_EQ(command(Qalvern::DBG_SET_MASK, h.id, 0x12345, out, &n), 0u);
    EXPECT_EQ(h.dbgMask, 0x12345u);
    ASSERT_EQ(command(Qalvern::DBG_GET_MASK, h.id, 0xFFFFFFFF, out, &n), 0u);
    ASSERT_EQ(n, 24u);
    auto hd = header(out.data());
    EXPECT_EQ(hd.driverId, h.id);
    EXPECT_EQ(hd.msgType & 0x0F, dbgrec::KindMask);
    uint32_t mask;
    std::memcpy(&mask, out.data() + 20, 4);
    EXPECT_EQ(mask, 0x12345u);
    // The property page asks with a 24-byte buffer.
    std::vector<uint8_t> small(24);
    EXPECT_EQ(command(Qalvern::DBG_GET_MASK, h.id, 0, small, &n), 0u);
}

struct RefusedCase {
    const char* what;
    uint32_t cmd, a1, a2;
    size_t out;
};

TEST_F(QalvernTest, RefusedCommandsAnswerInvalidParameter) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    const RefusedCase cases[] = {
        {"get mask of an unknown driver", Qalvern::DBG_GET_MASK, 99, 0, 4096},
        {"set mask of an unknown driver", Qalvern::DBG_SET_MASK, 99, 1, 4096},
        {"driver id beyond 16 bits", Qalvern::DBG_GET_MASK, 0x10000u + h.id, 0, 4096},
        {"unsupported command", 6, 0, 0, 4096},
        {"buffer size into 2 bytes", Qalvern::DBG_GET_BUFSIZE, 0, 0, 2},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.out);
        uint32_t n = 0;
        EXPECT_EQ(command(c.cmd, c.a1, c.a2, out, &n), Qalvern::kErrorInvalidParameter) << c.what;
    }
    uint32_t n = 0;
    uint8_t shortCmd[8] = {};
    EXPECT_EQ(q_->control(Qalvern::kIoctlCommand, shortCmd, 8, nullptr, 0, &n),
              Qalvern::kErrorInvalidParameter);
    EXPECT_EQ(q_->control(0x1234, shortCmd, 8, nullptr, 0, &n), Qalvern::kErrorInvalidFunction);
}

TEST_F(QalvernTest, ListAnswersOneTextRecordPerDriver) {
    DbgHandle a, b;
    registerDriver(a, "Telbrix", "2.1");
    registerDriver(b, "SARNEL", "1.5");
    std::vector<uint8_t> out(4096);
    uint32_t n = 0;
    ASSERT_EQ(command(Qalvern::DBG_LIST_DRVS, 0, 0, out, &n), 0u);
    size_t pos = 0;
    std::vector<std::pair<uint16_t, std::string>> seen;
    while (pos + 20 <= n) {
        auto hd = header(out.data() + pos);
        EXPECT_EQ(hd.msgType & 0x0F, dbgrec::KindText);
        seen.emplace_back(uint16_t(hd.driverId), std::string(reinterpret_cast<char*>(out.data() + pos + 20)));
        pos += dbgrec::recordLength(hd.size);
    }
    EXPECT_EQ(pos, n);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(a.id, std::string("Telbrix: 2.1")));
    EXPECT_EQ(seen[1], std::make_pair(b.id, std::string("SARNEL: 1.5")));
}

// Answers built per command carry the time of the newest record the store
// took, also once that record was copied out or the store cleared.
TEST_F(QalvernTest, AnswersCarryTheTimeOfTheNewestRecord) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    std::vector<uint8_t> out(4096);
    uint32_t n = 0;
    auto answerTime = [&] {
        EXPECT_EQ(command(Qalvern::DBG_LIST_DRVS, 0, 0, out, &n), 0u);
        return n >= 20 ? header(out.data()).time : 0;
    };
    EXPECT_EQ(answerTime(), 0u); // no record yet
    callPrint(h.dbg_prt, h.id, 0x900, "first %d", 1);
    platform::Scheduler::instance().runFor(50);
    callPrint(h.dbg_prt, h.id, 0x900, "second %d", 2);
    const uint64_t second = q_->records().back().time;
    EXPECT_NE(second, q_->records().front().time);
    platform::Scheduler::instance().runFor(50);
    EXPECT_EQ(answerTime(), second);
    ASSERT_EQ(command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n), 0u);
    EXPECT_TRUE(q_->records().empty());
    EXPECT_EQ(answerTime(), second);
    callPrint(h.dbg_prt, h.id, 0x900, "third %d", 3);
    const uint64_t third = q_->records().back().time;
    EXPECT_NE(third, second);
    q_->clear();
    EXPECT_EQ(answerTime(), third);
}

// A trace tool that copies the records takes them from no other reader of the
// store: a reader that looks after the copy still sees every record the
// drivers wrote, none counted as gone, and the store pushes out the copied
// records first, none of them counted as lost.
TEST_F(QalvernTest, CopiesLeaveTheRecordsToTheStoresReaders) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    for (int i = 0; i < 5; ++i)
        callPrint(h.dbg_prt, h.id, 0x100, "record %d", i); // 32 bytes each
    std::vector<uint8_t> out(4096);
    uint32_t n = 0;
    ASSERT_EQ(command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n), 0u);
    EXPECT_EQ(n, 5u * 32u);
    uint64_t cursor = 0;
    std::vector<std::string> seen;
    EXPECT_EQ(q_->readSince(&cursor, [&](const Qalvern::RecordView& r) { seen.emplace_back(r.text()); }), 0u);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.front(), "record 0");
    EXPECT_EQ(seen.back(), "record 4");
    // Copied records make room for new ones without a loss.
    const int more = int(q_->bufferSize() / 32) + 10;
    for (int i = 0; i < more; ++i)
        callPrint(h.dbg_prt, h.id, 0x100, "again %d", i);
    EXPECT_EQ(q_->overflowed(), 10u); // the five copied went first, then ten not copied
    ASSERT_EQ(command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n), 0u);
    EXPECT_EQ(header(out.data()).sequence, 16u); // the first not pushed out
}

TEST_F(QalvernTest, CopiesHandOutWholeRecordsOldestFirstAndRemoveThem) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    for (int i = 0; i < 10; ++i)
        callPrint(h.dbg_prt, h.id, 0x100, "record %d", i); // 24 + 8 = 32 bytes each
    std::vector<uint8_t> out(4096);
    uint32_t n = 0;
    ASSERT_EQ(command(Qalvern::DBG_COPY_LOGS, 100, 0, out, &n), 0u); // a limit of 100: three records
    EXPECT_EQ(n, 96u);
    EXPECT_EQ(header(out.data()).sequence, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 20)), "record 0");
    EXPECT_EQ(q_->records().size(), 7u);
    ASSERT_EQ(command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n), 0u); // no limit: the rest
    EXPECT_EQ(n, 7u * 32u);
    EXPECT_EQ(header(out.data()).sequence, 4u);
    EXPECT_TRUE(q_->records().empty());
    EXPECT_EQ(command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(command(Qalvern::DBG_COPY_LOGS, 0, 100, out, &n, true), Qalvern::kErrorIoPending);
}

// A trace tool copying on its own thread while a driver prints: each record
// it gets is whole and formatted, in order, and every record printed is
// either copied once or counted as pushed out by a full store. The printing
// goes on until the copies have run beside it many times.
TEST_F(QalvernTest, CopiesOnAnotherThreadWhilePrintingLoseNothingUncounted) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    constexpr uint32_t kMinPrints = 20000, kBatch = 1000, kMinCopies = 500;
    std::atomic<bool> printing{true}, copying{false};
    std::atomic<uint32_t> copies{0};
    std::vector<std::string> texts;
    std::vector<uint32_t> sequences;
    std::thread reader([&] {
        std::vector<uint8_t> out(0x1000);
        copying = true;
        for (bool last = false; !last;) {
            last = !printing.load();
            uint32_t n = 0;
            while (command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n) == 0 && n) {
                for (uint32_t at = 0; at < n;) {
                    const auto rh = header(out.data() + at);
                    sequences.push_back(rh.sequence);
                    texts.emplace_back(reinterpret_cast<const char*>(out.data() + at + 20),
                                       strnlen(reinterpret_cast<const char*>(out.data() + at + 20), rh.size));
                    at += uint32_t(dbgrec::recordLength(rh.size));
                }
                copies.fetch_add(1);
            }
        }
    });
    while (!copying.load()) std::this_thread::yield();
    // Prints in batches; after each the printer goes on only once the reader
    // has copied again, so that the copies run beside the prints however the
    // two threads are scheduled (the bound only ends a reader that hangs).
    uint32_t printed = 0;
    while (printed < kMinPrints || copies.load() < kMinCopies) {
        for (uint32_t i = 0; i < kBatch; ++i)
            callPrint(h.dbg_prt, h.id, 0x900, "<A%d Id=0x%x Rc=0x%x", 1, 0x41u, printed++);
        const uint32_t seen = copies.load();
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (copies.load() == seen && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        if (copies.load() == seen) break;
    }
    printing = false;
    reader.join();
    ASSERT_GE(copies.load(), kMinCopies);
    EXPECT_EQ(sequences.size() + q_->overflowed(), size_t(printed));
    char want[64];
    for (size_t i = 0; i < sequences.size(); ++i) {
        if (i) {
            ASSERT_GT(sequences[i], sequences[i - 1]);
        }
        std::snprintf(want, sizeof want, "<A%d Id=0x%x Rc=0x%x", 1, 0x41u, sequences[i] - 1);
        ASSERT_EQ(texts[i], want) << "record " << i;
    }
    EXPECT_EQ(sequences.back(), printed);
}

// Prints of numbers keep their values until read: every reader (the lab's
// view, the record list, a copy) sees the text a formatted print gives, byte
// for byte with its padding, in order with the other records, and a format
// buffer written anew between prints prints its new text.
TEST_F(QalvernTest, PrintsOfNumbersReadAsFormattedText) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    char reused[32];
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) {
        callPrint(h.dbg_prt, h.id, 0x900, ">A%d Id=0x%x Req=0x%X %ld", i - 3, 0x40u + unsigned(i), 0xABCu * unsigned(i),
                  -123456789012L * i);
        char text[96];
        std::snprintf(text, sizeof text, ">A%d Id=0x%x Req=0x%X %ld", i - 3, 0x40u + unsigned(i), 0xABCu * unsigned(i),
                      -123456789012L * i);
        want.push_back(text);
        std::snprintf(reused, sizeof reused, i % 2 ? "odd %%d=%%u" : "even %%x");
        callPrint(h.dbg_prt, h.id, 0x900, reused, i, 4000000000u);
        if (i % 2) std::snprintf(text, sizeof text, "odd %d=%u", i, 4000000000u);
        else std::snprintf(text, sizeof text, "even %x", unsigned(i));
        want.push_back(text);
        callPrint(h.dbg_prt, h.id, 0x900, "%s", "a string");
        want.push_back("a string");
    }
    uint64_t cursor = 0;
    std::vector<std::string> seen;
    std::vector<uint8_t> encoded;
    q_->readSince(&cursor, [&](const Qalvern::RecordView& r) {
        seen.emplace_back(r.text());
        EXPECT_EQ(r.size, seen.back().size());
        EXPECT_NE(r.format, nullptr); // each printed through a format
        encoded.insert(encoded.end(), r.encoded(), r.encoded() + r.encodedLength);
    });
    EXPECT_EQ(seen, want);
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), want.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].text(), want[i]);
        EXPECT_EQ(recs[i].sequence, i + 1);
    }
    std::vector<uint8_t> out(4096);
    uint32_t n = 0;
    ASSERT_EQ(command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n), 0u);
    out.resize(n);
    EXPECT_EQ(out, encoded); // the same bytes, zero padding included
    size_t at = 0;
    for (const std::string& w : want) {
        const auto hd = header(out.data() + at);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + at + 20), hd.size), w);
        for (size_t k = 20 + hd.size; k < dbgrec::recordLength(hd.size); ++k) EXPECT_EQ(out[at + k], 0) << w;
        at += dbgrec::recordLength(hd.size);
    }
    EXPECT_EQ(at, out.size());
}

// A reader that passes over the records of some formats is handed every other
// record (those of no format too) in order, counts the ones passed over, and
// leaves them in the store whole: a later reader sees their text.
TEST_F(QalvernTest, ReadersPassOverTheRecordsOfFormatsTheyName) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    // A hundred formats: the set grows on the way.
    std::vector<std::string> formats;
    for (int k = 0; k < 100; ++k) formats.push_back("format " + std::to_string(k) + " says %d");
    for (auto& f : formats) callPrint(h.dbg_prt, h.id, 0x900, f.c_str(), -1);
    uint64_t cursor = 0;
    std::vector<const char*> kept; // the store's address of each format
    q_->readSince(&cursor, [&](const Qalvern::RecordView& r) { kept.push_back(r.format); });
    ASSERT_EQ(kept.size(), formats.size());
    Qalvern::FormatSet even;
    for (size_t k = 0; k < kept.size(); k += 2) even.insert(kept[k]);
    even.insert(kept[0]); // named twice
    even.insert(nullptr); // records of no format are always handed over
    EXPECT_EQ(even.size(), 50u);

    std::vector<std::string> want, all;
    for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < formats.size(); ++k) {
            callPrint(h.dbg_prt, h.id, 0x900, formats[k].c_str(), round);
            char text[64];
            std::snprintf(text, sizeof text, formats[k].c_str(), round);
            all.push_back(text);
            if (k % 2) want.push_back(text);
        }
        const std::string model = "model " + std::to_string(round);
        q_->addRecord(0, uint16_t(0x100 | dbgrec::KindText), model.c_str(), model.size() + 1);
        want.push_back(model);
        all.push_back(model);
    }
    std::vector<std::string> seen;
    uint64_t passed = 0;
    EXPECT_EQ(q_->readSince(&cursor, [&](const Qalvern::RecordView& r) { seen.emplace_back(r.text()); }, even,
                            &passed),
              0u);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(passed, 150u);
    // Nothing new: nothing handed, nothing counted.
    passed = 0;
    q_->readSince(&cursor, [&](const Qalvern::RecordView&) { ADD_FAILURE(); }, even, &passed);
    EXPECT_EQ(passed, 0u);
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), formats.size() + all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(recs[formats.size() + i].text(), all[i]);
}

// A reader that comes back with the same format set is told of every record
// that is not of a format in it, however the records of its formats and the
// others alternate, and counts the rest; another set, a copy of the set or
// one changed by assignment is a set of its own.
TEST_F(QalvernTest, ReadersOfTheSameSetMissNoRecordAmongThoseTheyPassOver) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    const char* const kQuiet[] = {"quiet a %d", "quiet b %x"};
    const char* const kLoud = "loud %u";
    for (const char* f : kQuiet) callPrint(h.dbg_prt, h.id, 0x900, f, 0);
    callPrint(h.dbg_prt, h.id, 0x900, kLoud, 0u);
    uint64_t cursor = 0;
    Qalvern::FormatSet quiet;
    q_->readSince(&cursor, [&](const Qalvern::RecordView& r) {
        if (r.text().starts_with("quiet")) quiet.insert(r.format); // learnt while reading
    });
    ASSERT_EQ(quiet.size(), 2u);

    // What comes before each look: 'q' a quiet print, 'l' a loud one, 'm' a
    // record of no format; the look is with `quiet`, or with a set given
    // anew ('o', another set of the same formats; 'c', a copy of it; 'n', a
    // set that holds none).
    struct Case {
        const char* before;
        char set;
        size_t handed, passed;
    };
    const Case cases[] = {
        {"", 'q', 0, 0},        {"qqqq", 'q', 0, 4},    {"qqlqq", 'q', 1, 4},  {"qqqq", 'q', 0, 4},
        {"l", 'q', 1, 0},       {"qqqq", 'q', 0, 4},    {"qmq", 'q', 1, 2},    {"qqq", 'q', 0, 3},
        {"lqqql", 'q', 2, 3},   {"qq", 'o', 0, 2},      {"qq", 'q', 0, 2},     {"qqlq", 'o', 1, 3},
        {"qqq", 'q', 0, 3},     {"qq", 'c', 0, 2},      {"qlq", 'q', 1, 2},    {"qq", 'n', 2, 0},
        {"qq", 'q', 0, 2},      {"qqqq", 'q', 0, 4},
    };
    const Qalvern::FormatSet other; // holds none
    uint32_t n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> want;
        for (const char* k = c.before; *k; ++k) {
            char text[32];
            if (*k == 'q') {
                const char* f = kQuiet[n % 2];
                callPrint(h.dbg_prt, h.id, 0x900, f, int(n));
            } else if (*k == 'l') {
                callPrint(h.dbg_prt, h.id, 0x900, kLoud, n);
                std::snprintf(text, sizeof text, kLoud, n);
                want.push_back(text);
            } else {
                std::snprintf(text, sizeof text, "model %u", n);
                q_->addRecord(0, uint16_t(0x100 | dbgrec::KindText), text, std::strlen(text) + 1);
                want.push_back(text);
            }
            ++n;
        }
        if (c.set == 'n') { // a set that holds none: every record is handed over
            for (const char* k = c.before; *k; ++k) ASSERT_EQ(*k, 'q');
            want.assign(std::strlen(c.before), "");
        }
        Qalvern::FormatSet given;
        if (c.set == 'o') given = quiet; // assigned: a set of its own
        const Qalvern::FormatSet copy(quiet);
        const Qalvern::FormatSet& set = c.set == 'q' ? quiet : c.set == 'o' ? given : c.set == 'c' ? copy : other;
        std::vector<std::string> seen;
        uint64_t passed = 0;
        EXPECT_EQ(q_->readSince(&cursor, [&](const Qalvern::RecordView& r) {
            seen.emplace_back(c.set == 'n' ? std::string() : std::string(r.text()));
        }, set, &passed), 0u);
        EXPECT_EQ(seen.size(), c.handed) << c.before << " " << c.set;
        EXPECT_EQ(seen, want) << c.before << " " << c.set;
        EXPECT_EQ(passed, c.passed) << c.before << " " << c.set;
    }
    // Every record is still in the store, with its text.
    EXPECT_EQ(q_->records().size(), size_t(3 + n));
}

// Prints of numbers read alike whether their arguments came in registers, on
// the stack or both (entries called with fewer and more fixed arguments).
void printFew(DbgPrintEntry fn, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fn(1, 0x900, fmt, ap);
    va_end(ap);
}

TEST_F(QalvernTest, PrintsOfNumbersReadAlikeWhereverTheirArgumentsCame) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    std::vector<std::string> want;
    auto both = [&](const char* fmt, auto... a) {
        char text[256];
        std::snprintf(text, sizeof text, fmt, a...);
        printFew(h.dbg_prt, fmt, a...);
        callPrint(h.dbg_prt, h.id, 0x900, fmt, a...);
        want.push_back(text);
        want.push_back(text);
    };
    both("%d", -7);
    both("%x %u", 0xBEEFu, 4000000000u);
    both("%d %ld %X", -1, -9000000000L, 0xABCu);
    both("%u %lx %d %llu", 1u, 0xFFFFFFFFFFFFul, INT32_MIN, 18446744073709551615ull);
    both("%d|%d|%d|%d|%d", 1, -22, 333, -4444, 55555);
    both("%x %x %x %x %x %x", 1u, 0x22u, 0x333u, 0x4444u, 0x55555u, 0xFFFFFFFFu);
    both("%ld %d %lu %x %lX %d %u", -1L, 2, 3ul, 4u, 0x5FFFFFFFFul, -6, 7u);
    both("%d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, -9);
    uint64_t cursor = 0;
    std::vector<std::string> seen;
    q_->readSince(&cursor, [&](const Qalvern::RecordView& r) {
        seen.emplace_back(r.text());
        EXPECT_EQ(r.size, seen.back().size());
    });
    EXPECT_EQ(seen, want);
}

// Formats of every sequence of up to three kinds of 32-bit numbers (signed,
// unsigned, hexadecimal: each has a way of its own in the store), and two of
// four and five, in read-only memory as a driver's formats are.
struct KindFormats {
    char text[42][24];
};
constexpr KindFormats makeKindFormats() {
    KindFormats t{};
    unsigned n = 0;
    for (unsigned count = 0, combos = 1; count <= 3; ++count, combos *= 3)
        for (unsigned c = 0; c < combos; ++c, ++n) {
            char* o = t.text[n];
            *o++ = '<';
            for (unsigned i = 0, k = c; i < count; ++i, k /= 3) {
                if (i) *o++ = i == 1 ? ' ' : '|';
                *o++ = '%';
                const unsigned kind = k % 3;
                *o++ = kind == 0 ? (i == 1 ? 'i' : 'd') : kind == 1 ? 'u' : (i == 2 ? 'X' : 'x');
            }
            *o++ = '>';
        }
    const char* more[] = {"%x %d %u %X", "Id %d|%d|%u|%x|%X."};
    for (const char* m : more) {
        for (char* o = t.text[n++]; *m;) *o++ = *m++;
    }
    return t;
}
constexpr KindFormats kKindFormats = makeKindFormats();

DbgPrintEntry g_entry = nullptr;
// A print as a driver's print function makes it: the format first, so that
// five numbers come in registers.
void printAsDriver(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    g_entry(1, 0x900, fmt, ap);
    va_end(ap);
}

// Every kind of number prints the text snprintf gives, whether its values
// came in the registers a driver's print function saved (the store takes
// them from there), partly on the stack, or through a format in a buffer,
// for values on both sides of each change in the count of digits.
TEST_F(QalvernTest, PrintsOfEveryKindOfNumberReadAsFormattedText) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    g_entry = h.dbg_prt;
    const uint32_t values[] = {0,          1,          9,          10,         15,        16,
                               99,         100,        255,        256,        4095,      4096,
                               999999999,  1000000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF6, 0xFFFFFFFF};
    for (const auto& text : kKindFormats.text) {
        const char* fmt = text;
        char buffer[sizeof text];
        std::memcpy(buffer, text, sizeof text);
        std::vector<std::string> want;
        for (size_t i = 0; i < std::size(values); ++i) {
            const uint32_t a = values[i], b = values[(i + 5) % std::size(values)], c = values[(i + 11) % std::size(values)];
            char w[96];
            std::snprintf(w, sizeof w, fmt, a, b, c, a, b);
            for (int way = 0; way < 3; ++way) want.push_back(w);
            printAsDriver(fmt, a, b, c, a, b);
            callPrint(h.dbg_prt, h.id, 0x900, fmt, a, b, c, a, b);
            printAsDriver(buffer, a, b, c, a, b);
        }
        uint64_t cursor = 0;
        std::vector<std::string> seen;
        q_->readSince(&cursor, [&](const Qalvern::RecordView& r) {
            seen.emplace_back(r.text());
            EXPECT_EQ(r.size, seen.back().size()) << fmt;
        });
        EXPECT_EQ(seen, want) << fmt;
        EXPECT_EQ(q_->overflowed(), 0u);
        q_->clear();
    }
}

// Where `text` (n bytes) stands in the n-byte area at `from`, nullptr where
// it does not: a plain scan, since an image built with the address checker
// keeps poisoned gaps between its constants.
__attribute__((no_sanitize_address)) const char* scan(const char* from, size_t size, const char* text, size_t n) {
    for (size_t i = 0; i + n <= size; ++i) {
        size_t k = 0;
        while (k < n && from[i + k] == text[k]) ++k;
        if (k == n) return from + i;
    }
    return nullptr;
}

// The address of `text` (with its NUL) in a read-only part of the loaded
// object at `path`, nullptr where it is not there.
const char* findInImage(const std::string& path, const char* text) {
    struct Look {
        const std::string& path;
        std::string_view text;
        const char* found;
    } look{path, std::string_view(text, std::strlen(text) + 1), nullptr};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* l = static_cast<Look*>(data);
            if (!info->dlpi_name || l->path != info->dlpi_name) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || !(ph.p_flags & PF_R)) continue;
                const char* at = scan(reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz,
                                      l->text.data(), l->text.size());
                if (at) l->found = at;
            }
            return l->found ? 1 : 0;
        },
        &look);
    return look.found;
}

// A format in a read-only part of a driver image is known again by its
// address without being read, until an image is unloaded: a new text may
// then stand at that address, and the prints show it.
TEST_F(QalvernTest, AFormatAddressIsReadAgainOnceAnImageWasUnloaded) {
    platform::DriverImage* img = machine().loadImage(TEST_IMAGE_PATH, "test", "DrvA");
    ASSERT_TRUE(img);
    const char* format = findInImage(img->path, "%s - line class");
    ASSERT_NE(format, nullptr);
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    callPrint(h.dbg_prt, h.id, 0x900, format, "one");
    callPrint(h.dbg_prt, h.id, 0x900, format, "two");
    platform::Scheduler::instance().runFor(100);
    EXPECT_TRUE(machine().unloadImage(img).empty());
    // The pages the image left, mapped anew with another text where the format was.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    void* base = reinterpret_cast<void*>(uintptr_t(format) & ~(page - 1));
    void* mapped = mmap(base, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(mapped, base);
    std::memcpy(const_cast<char*>(format), "%s - LINE CLASS", 16);
    callPrint(h.dbg_prt, h.id, 0x900, format, "three");
    callPrint(h.dbg_prt, h.id, 0x900, format, "four");
    munmap(mapped, 2 * page);
    std::vector<std::string> seen;
    for (auto& r : q_->records())
        if (r.driverId == h.id) seen.push_back(r.text());
    EXPECT_EQ(seen, (std::vector<std::string>{"one - line class", "two - line class", "three - LINE CLASS",
                                              "four - LINE CLASS"}));
}

// Records of numbers pushed out of a full store unread are counted as lost,
// as formatted ones are, and the store keeps as many of them.
TEST_F(QalvernTest, PrintsOfNumbersOverflowAsFormattedOnes) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    for (int i = 0; i < 2000; ++i) callPrint(h.dbg_prt, h.id, 0x900, "<A%d Id=0x%x Rc=0x%x", 1, 0x41u, unsigned(i));
    // "<A1 Id=0x41 Rc=0x" and 1 to 3 digits: 18 to 20 bytes, a record of 40.
    EXPECT_EQ(q_->overflowed(), 2000u - 0x8000u / 40u);
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 0x8000u / 40u);
    char last[64];
    std::snprintf(last, sizeof last, "<A%d Id=0x%x Rc=0x%x", 1, 0x41u, 1999u);
    EXPECT_EQ(recs.back().text(), last);
    EXPECT_EQ(recs.back().sequence, 2000u);
}

TEST_F(QalvernTest, FullStoreDropsTheOldestRecords) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    std::string text(2000, 'x'); // 2024 bytes a record: 16 fit into 0x8000
    for (int i = 0; i < 20; ++i)
        callPrint(h.dbg_prt, h.id, 0x100, "%d %s", i, text.c_str());
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 16u);
    EXPECT_EQ(recs.front().sequence, 5u);
    EXPECT_EQ(recs.back().sequence, 20u);
    std::vector<uint8_t> out(4);
    uint32_t n = 0;
    ASSERT_EQ(command(Qalvern::DBG_GET_BUFSIZE, 0, 0, out, &n), 0u);
    EXPECT_EQ(n, 4u);
    uint32_t size;
    std::memcpy(&size, out.data(), 4);
    EXPECT_EQ(size, 0x8000u);
}

TEST_F(QalvernTest, WriteLineEntersATextRecord) {
    const char line[] = "*** tag *** hello";
    uint32_t n = 0;
    EXPECT_EQ(q_->control(Qalvern::kIoctlWriteLine, line, sizeof line, nullptr, 0, &n), 0u);
    EXPECT_EQ(q_->control(Qalvern::kIoctlWriteLine, line, 0, nullptr, 0, &n),
              Qalvern::kErrorInvalidParameter);
    auto recs = q_->records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text(), line);
    EXPECT_EQ(recs[0].kind(), dbgrec::KindText);
}

namespace {

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendRequest(int fd, uint32_t tag, uint32_t code, const void* in, uint32_t inLen, uint32_t outLen) {
    uint32_t h[5] = {Qalvern::kSocketMagic, tag, code, inLen, outLen};
    ASSERT_EQ(::send(fd, h, sizeof h, 0), ssize_t(sizeof h));
    if (inLen) {
        ASSERT_EQ(::send(fd, in, inLen, 0), ssize_t(inLen));
    }
}

// How a wait for one answer ended: a time-out and a connection the server
// closed are told apart, so that a wait expected to find nothing shows which.
enum class Read { Answer, TimedOut, Closed };

// Reads one answer: {tag, status, bytes}.
Read readAnswer(int fd, uint32_t* tag, uint32_t* status, std::vector<uint8_t>* out, int timeoutMs) {
    uint8_t h[16];
    size_t got = 0;
    auto readSome = [&](uint8_t* p, size_t n) {
        while (got < n) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, timeoutMs) <= 0) return Read::TimedOut;
            ssize_t r = ::recv(fd, p + got, n - got, 0);
            if (r <= 0) return Read::Closed;
            got += size_t(r);
        }
        return Read::Answer;
    };
    if (Read r = readSome(h, 16); r != Read::Answer) return r;
    uint32_t magic, bytes;
    std::memcpy(&magic, h, 4);
    std::memcpy(tag, h + 4, 4);
    std::memcpy(status, h + 8, 4);
    std::memcpy(&bytes, h + 12, 4);
    if (magic != Qalvern::kSocketMagic) return Read::Closed;
    out->assign(bytes, 0);
    got = 0;
    return bytes == 0 ? Read::Answer : readSome(out->data(), bytes);
}

// Appends one request frame to those to be sent in one write.
void appendRequest(std::vector<uint8_t>& frames, uint32_t tag, uint32_t code, const void* in, uint32_t inLen,
                   uint32_t outLen) {
    const uint32_t h[5] = {Qalvern::kSocketMagic, tag, code, inLen, outLen};
    const auto* b = reinterpret_cast<const uint8_t*>(h);
    frames.insert(frames.end(), b, b + sizeof h);
    frames.insert(frames.end(), static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
}

} // namespace

TEST_F(QalvernTest, SocketServesCommandsAndAnswersPendingCopiesWhenRecordsArrive) {
    std::string path = "/tmp/qalvern-test-" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(q_->serve(path));
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);

    Cmd size{{Qalvern::DBG_GET_BUFSIZE, 0, 0, 0}};
    sendRequest(fd, 7, Qalvern::kIoctlCommand, &size, 16, 4);
    uint32_t tag = 0, status = 0;
    std::vector<uint8_t> out;
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 2000), Read::Answer);
    EXPECT_EQ(tag, 7u);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(out.size(), 4u);

    Cmd bad{{Qalvern::DBG_GET_MASK, 77, 0, 0}};
    sendRequest(fd, 8, Qalvern::kIoctlCommand, &bad, 16, 4096);
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 2000), Read::Answer);
    EXPECT_EQ(tag, 8u);
    EXPECT_EQ(status, Qalvern::kErrorInvalidParameter);

    // A copy with a long period stays pending until a record arrives. The
    // connection keeps serving meanwhile: a command sent behind the copy is
    // answered first, so the quiet that follows is the copy waiting.
    Cmd copy{{Qalvern::DBG_COPY_LOGS, 0x8000, 60000, 0}};
    sendRequest(fd, 9, Qalvern::kIoctlCommand, &copy, 16, 0x8000);
    sendRequest(fd, 12, Qalvern::kIoctlCommand, &size, 16, 4);
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 5000), Read::Answer);
    EXPECT_EQ(tag, 12u);
    EXPECT_EQ(readAnswer(fd, &tag, &status, &out, 100), Read::TimedOut);
    callPrint(h.dbg_prt, h.id, 0x100, "late record");
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 5000), Read::Answer);
    EXPECT_EQ(tag, 9u);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 20)), "late record");

    // A copy whose period ends answers without records.
    Cmd shortCopy{{Qalvern::DBG_COPY_LOGS, 0x8000, 50, 0}};
    sendRequest(fd, 10, Qalvern::kIoctlCommand, &shortCopy, 16, 0x8000);
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 5000), Read::Answer);
    EXPECT_EQ(tag, 10u);
    EXPECT_TRUE(out.empty());

    // A frame out of step closes the connection (the answer above showed it
    // working until then); the server goes on.
    uint32_t junk[5] = {0xDEADBEEF, 0, 0, 0, 0};
    ASSERT_EQ(::send(fd, junk, sizeof junk, 0), ssize_t(sizeof junk));
    EXPECT_EQ(readAnswer(fd, &tag, &status, &out, 5000), Read::Closed);
    ::close(fd);
    fd = connectTo(path);
    ASSERT_GE(fd, 0);
    const char line[] = "remark";
    sendRequest(fd, 11, Qalvern::kIoctlWriteLine, line, sizeof line, 0);
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 2000), Read::Answer);
    EXPECT_EQ(status, 0u);
    ::close(fd);
    q_->stopServing();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(q_->records().back().text(), "remark");
}

// A copy sent while an earlier copy of the connection waits goes behind it.
// A remark and a second copy arrive in one write while the first copy waits
// for records: the remark is the first copy's, and the second waits for what
// comes after it; answered the other way round, a reader that keeps several
// copies out would see the newer records first.
TEST_F(QalvernTest, SocketAnswersTheCopiesOfAConnectionInTheirOrder) {
    std::string path = "/tmp/qalvern-order-" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(q_->serve(path));
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    Cmd copy{{Qalvern::DBG_COPY_LOGS, 0x8000, 60000, 0}};
    sendRequest(fd, 1, Qalvern::kIoctlCommand, &copy, 16, 0x8000);
    uint32_t tag = 0, status = 0;
    std::vector<uint8_t> out;
    EXPECT_EQ(readAnswer(fd, &tag, &status, &out, 100), Read::TimedOut); // the first copy waits
    const char line[] = "remark between the copies";
    std::vector<uint8_t> frames;
    auto frame = [&](uint32_t t, uint32_t code, const void* in, uint32_t inLen, uint32_t outLen) {
        appendRequest(frames, t, code, in, inLen, outLen);
    };
    frame(2, Qalvern::kIoctlWriteLine, line, sizeof line, 0);
    Cmd second{{Qalvern::DBG_COPY_LOGS, 0x8000, 300, 0}};
    frame(3, Qalvern::kIoctlCommand, &second, 16, 0x8000);
    ASSERT_EQ(::send(fd, frames.data(), frames.size(), 0), ssize_t(frames.size()));
    std::map<uint32_t, std::vector<uint8_t>> answers;
    std::vector<uint32_t> order;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 5000), Read::Answer);
        EXPECT_EQ(status, 0u);
        if (tag != 2) order.push_back(tag);
        answers[tag] = out;
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3}));
    ASSERT_GE(answers[1].size(), 20u + sizeof line);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answers[1].data() + 20)), line);
    EXPECT_TRUE(answers[3].empty()); // its period ended with nothing newer
    ::close(fd);
    q_->stopServing();
}

// Records stored while the server looks over the copies that wait: a copy
// behind a waiting copy of its connection does not take them first. The
// reader keeps 64 copies of one record each out while a driver prints 400
// records a little apart: the copies, in the order they were sent, hand the
// records out in the order they were stored.
TEST_F(QalvernTest, SocketAnswersWaitingCopiesInTheirOrderWhileRecordsCome) {
    std::string path = "/tmp/qalvern-waiting-" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(q_->serve(path));
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    const Cmd copy{{Qalvern::DBG_COPY_LOGS, 1, 60000, 0}}; // one record each
    uint32_t nextTag = 1;
    for (int i = 0; i < 64; ++i)
        sendRequest(fd, nextTag++, Qalvern::kIoctlCommand, &copy, 16, 0x1000);
    const int records = 400;
    // The reader takes the answers and sends a copy for each; the driver
    // prints on the machine's thread.
    std::map<uint32_t, uint32_t> sequenceOfTag;
    Read read = Read::Answer;
    std::thread reader([&] {
        uint32_t tag = 0, status = 0;
        std::vector<uint8_t> out;
        while (sequenceOfTag.size() < size_t(records)) {
            read = readAnswer(fd, &tag, &status, &out, 5000);
            if (read != Read::Answer) return;
            EXPECT_EQ(status, 0u);
            EXPECT_GE(out.size(), sizeof(dbgrec::DebugEntryHeader));
            sequenceOfTag[tag] = out.size() >= sizeof(dbgrec::DebugEntryHeader) ? header(out.data()).sequence : 0;
            sendRequest(fd, nextTag++, Qalvern::kIoctlCommand, &copy, 16, 0x1000);
        }
    });
    for (int i = 0; i < records; ++i) {
        callPrint(h.dbg_prt, h.id, 0x100, "record %d", i);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    reader.join();
    EXPECT_EQ(read, Read::Answer) << sequenceOfTag.size();
    uint32_t last = 0;
    for (const auto& [t, sequence] : sequenceOfTag) {
        EXPECT_GT(sequence, last) << "copy " << t;
        last = sequence;
    }
    ::close(fd);
    q_->stopServing();
}

namespace {
// The bytes the process holds allocated now.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || TELBRIX_HAS_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}
} // namespace

// A reader that takes its answers steadily, but always has more coming than
// it has taken: the server keeps what it has yet to send, not everything it
// sent since the reader last caught up. The answers are driver lists of
// about 50 KB; each batch of 50 ends with a remark, whose record shows that
// the server has made the batch's answers. The reader takes 50 answers each
// time, so that 50 more are still to come, and 64 MB in all.
TEST_F(QalvernTest, SocketKeepsOnlyTheAnswersAReaderHasYetToTake) {
    std::string path = "/tmp/qalvern-steady-" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(q_->serve(path));
    std::vector<DbgHandle> handles(500);
    const std::string version(60, 'v');
    for (size_t i = 0; i < handles.size(); ++i)
        registerDriver(handles[i], ("Driver" + std::to_string(i)).c_str(), version.c_str());
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    const Cmd list{{Qalvern::DBG_LIST_DRVS, 0, 0, 0}};
    std::vector<uint8_t> frames;
    auto frame = [&](uint32_t t, uint32_t code, const void* in, uint32_t inLen, uint32_t outLen) {
        appendRequest(frames, t, code, in, inLen, outLen);
    };
    auto made = [&](const std::string& remark) {
        for (int i = 0; i < 5000; ++i) {
            auto recs = q_->records();
            if (!recs.empty() && recs.back().text() == remark) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    uint32_t tag = 0, status = 0;
    std::vector<uint8_t> out;
    // One list for its size.
    frame(7, Qalvern::kIoctlCommand, &list, 16, 0x20000);
    ASSERT_EQ(::send(fd, frames.data(), frames.size(), 0), ssize_t(frames.size()));
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 5000), Read::Answer);
    ASSERT_EQ(status, 0u);
    ASSERT_GT(out.size(), size_t(40000));
    const size_t batch = 50, batches = (size_t(64) << 20) / out.size() / batch;
    const size_t before = heapInUse();
    for (size_t b = 0; b <= batches; ++b) {
        if (b < batches) {
            frames.clear();
            for (size_t i = 0; i < batch; ++i)
                frame(7, Qalvern::kIoctlCommand, &list, 16, 0x20000);
            const std::string remark = "batch " + std::to_string(b);
            frame(8, Qalvern::kIoctlWriteLine, remark.c_str(), uint32_t(remark.size() + 1), 0);
            ASSERT_EQ(::send(fd, frames.data(), frames.size(), 0), ssize_t(frames.size()));
            ASSERT_TRUE(made(remark)) << remark;
        }
        if (b == 0) continue; // the first batch stays out
        for (size_t taken = 0; taken < batch;) {
            ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 5000), Read::Answer) << b;
            ASSERT_EQ(status, 0u);
            if (tag == 7) ++taken;
        }
    }
    const size_t after = heapInUse();
    EXPECT_LT(after, before + (size_t(16) << 20)) << "kept " << (after - before) << " bytes";
    ::close(fd);
    q_->stopServing();
}

namespace {
DbgHandle* g_notified = nullptr;
void boardNotify(void* handle) {
    g_notified = static_cast<DbgHandle*>(handle);
}

// A board registration (interface 2) keeps its extension's address at offset 160;
// bytes 8..15 of the extension hold the mask-change notification entry.
struct BoardExtension {
    uint32_t one, zero;
    void (*notify)(void*);
    uint32_t misc, ffff, bch, maxLog;
};
static_assert(sizeof(BoardExtension) == 32);
} // namespace

TEST_F(QalvernTest, BoardRegistrationsHearOfMaskChanges) {
    BoardExtension ext{1, 0, boardNotify, 0, 0xFFFF, 0, 128};
    DbgHandle board;
    registerDriver(board, "Adapter 0001", "card #42");
    board.interfaceVersion = 2;
    board.reserved160 = uint64_t(reinterpret_cast<uintptr_t>(&ext));
    std::vector<uint8_t> out(16);
    uint32_t n = 0;
    g_notified = nullptr;
    ASSERT_EQ(command(Qalvern::DBG_SET_MASK, board.id, 0xF0000001, out, &n), 0u);
    EXPECT_EQ(g_notified, &board);
    EXPECT_EQ(board.dbgMask, 0xF0000001u);
    // A driver's own registration (interface 1) is not called back.
    DbgHandle drv;
    registerDriver(drv, "Telbrix", "1");
    drv.reserved160 = uint64_t(reinterpret_cast<uintptr_t>(&ext));
    g_notified = nullptr;
    ASSERT_EQ(command(Qalvern::DBG_SET_MASK, drv.id, 3, out, &n), 0u);
    EXPECT_EQ(g_notified, nullptr);
}

namespace {
struct Notice {
    DbgHandle* handle;
    platform::Machine* machine;
    std::thread::id thread;
};
std::vector<Notice> g_notices;
void boardNotifyWhere(void* handle) {
    g_notices.push_back({static_cast<DbgHandle*>(handle), platform::currentMachine(), std::this_thread::get_id()});
}
} // namespace

TEST_F(QalvernTest, MaskChangesOverTheSocketReachTheBoardOnItsMachine) {
    // The board's code answers a mask change with requests to its card: it
    // must run on the machine's own thread and in its context, never on the
    // server thread beside the running machine.
    BoardExtension ext{1, 0, boardNotifyWhere, 0, 0xFFFF, 0, 128};
    DbgHandle board, gone;
    for (DbgHandle* h : {&board, &gone}) {
        registerDriver(*h, h == &board ? "Adapter 0001" : "Adapter 0002", "card");
        h->interfaceVersion = 2;
        h->reserved160 = uint64_t(reinterpret_cast<uintptr_t>(&ext));
    }
    std::string path = "/tmp/qalvern-notice-" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(q_->serve(path));
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    g_notices.clear();
    uint32_t tag = 0, status = 0;
    std::vector<uint8_t> out;
    Cmd set{{Qalvern::DBG_SET_MASK, board.id, 0x0FFFFFFF, 0}};
    sendRequest(fd, 1, Qalvern::kIoctlCommand, &set, 16, 0);
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 2000), Read::Answer);
    EXPECT_EQ(status, 0u);
    Cmd setGone{{Qalvern::DBG_SET_MASK, gone.id, 5, 0}};
    sendRequest(fd, 2, Qalvern::kIoctlCommand, &setGone, 16, 0);
    ASSERT_EQ(readAnswer(fd, &tag, &status, &out, 2000), Read::Answer);
    ::close(fd);
    q_->stopServing();
    // The mask holds at once (the drivers read it at every trace call).
    EXPECT_EQ(board.dbgMask, 0x0FFFFFFFu);
    EXPECT_TRUE(g_notices.empty());
    // The second board deregisters before its machine runs: it hears nothing.
    gone.dbg_end(&gone);
    q_->deliverMaskNotices();
    platform::Scheduler::instance().runDue();
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].handle, &board);
    EXPECT_EQ(g_notices[0].machine, &machine());
    EXPECT_EQ(g_notices[0].thread, std::this_thread::get_id());
}

TEST_F(QalvernTest, EachMachineKeepsItsOwnDriversAndRecords) {
    platform::Machine other("m1");
    other.installQalvern(0x8000);
    DbgHandle here, there;
    registerDriver(here, "Telbrix", "1");
    {
        platform::MachineScope scope(&other);
        registerDriver(there, "Telbrix", "1");
        callPrint(there.dbg_prt, there.id, 0x100, "on m1");
        platform::qalvernRegistrationEntry("untyped on m1");
    }
    callPrint(here.dbg_prt, here.id, 0x100, "on m0");
    ASSERT_EQ(q_->records().size(), 1u);
    EXPECT_EQ(q_->records()[0].text(), "on m0");
    auto recs = other.qalvern()->records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text(), "on m1");
    EXPECT_EQ(recs[0].sequence, 1u);
    EXPECT_EQ(recs[1].text(), "untyped on m1");
    EXPECT_EQ(q_->drivers().size(), 1u);
    EXPECT_EQ(other.qalvern()->drivers().size(), 1u);
}

// A driver that deregisters and registers again (the WAN miniport drops its
// service connections after driver entry and connects anew per instance)
// keeps its id; another driver gets its own.
TEST(QalvernIds, ADriverRegisteringAgainKeepsItsId) {
    platform::Machine m("ids");
    m.installQalvern();
    platform::MachineScope scope(&m);
    auto entry = &platform::qalvernRegistrationEntry;
    DbgHandle a{}, b{};
    std::strcpy(a.drvName, "Telbrix");
    std::strcpy(b.drvName, "Sarnel");
    entry(kDbgRegisterMarker, &a);
    uint16_t first = a.id;
    entry(kDbgRegisterMarker, &b);
    EXPECT_NE(b.id, first);
    a.dbg_end(&a);
    std::memset(&a, 0, sizeof a);
    std::strcpy(a.drvName, "Telbrix");
    entry(kDbgRegisterMarker, &a);
    EXPECT_EQ(a.id, first);
    a.dbg_end(&a);
    b.dbg_end(&b);
}

namespace {

// The store's lock both ways: biased to the thread that made the store (the
// printer here) and, forced, the futex lock every thread takes alike.
class QalvernLockTest : public QalvernTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        Qalvern::usePlainStoreLocks(GetParam());
        QalvernTest::SetUp();
        Qalvern::usePlainStoreLocks(false);
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, QalvernLockTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Plain" : "Biased"; });

} // namespace

// Biased wherever the kernel lets the process use the expedited private
// barrier, unless told otherwise.
TEST_P(QalvernLockTest, TheLockIsBiasedOnlyWhereAsked) {
    const long cmds = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    const bool barrier = cmds >= 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    EXPECT_EQ(q_->storeLockBiased(), barrier && !GetParam());
}

// The thread that made the store prints millions of records while three
// others take the lock: one copies records out (and so removes them), one
// reads them where they stay, one enters remarks. Every record read is whole
// and holds what was printed into it, each reader sees the records in order,
// and every record is copied once or counted as pushed out.
TEST_P(QalvernLockTest, RecordsPrintedBesideCopiesReadsAndRemarksAreWholeAndCounted) {
    DbgHandle h;
    registerDriver(h, "Telbrix", "1");
    constexpr uint32_t kPrints = 2000000, kBatch = 20000;
    constexpr const char* kFormat = "<A%d Id=0x%x Rc=0x%x";
    std::atomic<bool> printing{true};
    std::atomic<uint32_t> copies{0}, reads{0}, remarks{0};
    auto expect = [&](uint32_t sequence) { // called on the copier's and the reader's thread
        char want[64];
        std::snprintf(want, sizeof want, kFormat, 7, 0x41u, sequence - 1);
        return std::string(want);
    };

    // Copier: DBG_COPY_LOGS while the printer prints; what is left is copied
    // the same way once every thread ended.
    uint64_t copiedPrints = 0, copiedRemarks = 0;
    uint32_t copiedSeq = 0, copiedRemark = 0;
    std::string copyFault;
    std::vector<uint8_t> out(0x1000);
    auto copyAll = [&] {
        uint32_t n = 0;
        while (command(Qalvern::DBG_COPY_LOGS, 0, 0, out, &n) == 0 && n) {
            for (uint32_t at = 0; at < n;) {
                const auto rh = header(out.data() + at);
                const char* d = reinterpret_cast<const char*>(out.data() + at + 20);
                const std::string text(d, strnlen(d, rh.size));
                if (rh.driverId == h.id) {
                    if (copyFault.empty() && (rh.sequence <= copiedSeq || text != expect(rh.sequence)))
                        copyFault = "copied print " + std::to_string(rh.sequence) + ": " + text;
                    copiedSeq = rh.sequence;
                    ++copiedPrints;
                } else {
                    const uint32_t k = uint32_t(std::strtoul(text.c_str() + std::min<size_t>(7, text.size()), nullptr, 10));
                    if (copyFault.empty() && (text.compare(0, 7, "remark ") != 0 || k <= copiedRemark))
                        copyFault = "copied remark: " + text;
                    copiedRemark = k;
                    ++copiedRemarks;
                }
                at += uint32_t(dbgrec::recordLength(rh.size));
            }
        }
    };
    std::thread copier([&] {
        while (printing.load()) {
            copyAll();
            copies.fetch_add(1);
        }
    });
    // Reader: readSince, which leaves the records in the store.
    uint64_t seenRecords = 0, goneRecords = 0, readCursor = 0;
    std::string readFault;
    std::thread reader([&] {
        uint32_t lastSeq = 0;
        for (bool last = false; !last;) {
            last = !printing.load();
            goneRecords += q_->readSince(&readCursor, [&](const Qalvern::RecordView& r) {
                ++seenRecords;
                if (r.driverId != h.id) {
                    if (readFault.empty() && r.text().substr(0, 7) != "remark ")
                        readFault = "read remark: " + std::string(r.text());
                    return;
                }
                if (readFault.empty() && (r.sequence <= lastSeq || r.text() != expect(r.sequence) || r.format == nullptr))
                    readFault = "read print " + std::to_string(r.sequence) + ": " + std::string(r.text());
                lastSeq = r.sequence;
            });
            reads.fetch_add(1);
        }
    });
    // Remarks: untyped lines entered from a third thread, a few in each batch.
    uint32_t remarked = 0;
    std::atomic<uint32_t> batches{0};
    std::thread remarker([&] {
        char line[32];
        for (uint32_t batch = 0; printing.load();) {
            for (int k = 0; k < 10; ++k) {
                const int n = std::snprintf(line, sizeof line, "remark %u", ++remarked);
                q_->control(Qalvern::kIoctlWriteLine, line, uint32_t(n + 1), nullptr, 0, nullptr);
            }
            remarks.fetch_add(1);
            while (batches.load() == batch && printing.load()) std::this_thread::yield();
            batch = batches.load();
        }
    });

    // Prints in batches; after each the printer goes on once every other
    // thread took the lock again since the batch began, so that they run
    // beside the prints however the threads are scheduled (the bound only
    // ends one that hangs).
    uint32_t printed = 0;
    bool hung = false;
    while (printed < kPrints && !hung) {
        const uint32_t c = copies.load(), r = reads.load(), m = remarks.load();
        for (uint32_t i = 0; i < kBatch; ++i) {
            callPrint(h.dbg_prt, h.id, 0x900, kFormat, 7, 0x41u, printed++);
            if (i == kBatch / 2) batches.fetch_add(1);
        }
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((copies.load() == c || reads.load() == r || remarks.load() == m) &&
               std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        hung = copies.load() == c || reads.load() == r || remarks.load() == m;
    }
    printing = false;
    remarker.join();
    copier.join();
    reader.join();
    EXPECT_EQ(readFault, "");
    EXPECT_EQ(copyFault, "");
    ASSERT_FALSE(hung);
    // The reader's cursor went over every record: seen or gone before it looked.
    goneRecords += q_->readSince(&readCursor, [&](const Qalvern::RecordView&) { ++seenRecords; });
    EXPECT_EQ(seenRecords + goneRecords, uint64_t(printed) + remarked);
    EXPECT_GT(seenRecords, 0u);
    copyAll();
    EXPECT_EQ(copyFault, "");
    // Every record the store took was copied once or pushed out unread.
    EXPECT_EQ(copiedPrints + copiedRemarks + q_->overflowed(), uint64_t(printed) + remarked);
    EXPECT_GT(copiedPrints, 0u);
    EXPECT_GT(copiedRemarks, 0u);
}
