// The lab's runner in-process: a run whose network model loses or changes a
// byte of a data frame fails, and a run fed its calls as it goes (finished
// calls leaving the records) prints the same summary as the parsed script;
// a seeded soak of mixed traffic and faults over three pairs of machines.
#include "lab/runner.h"
#include "lab/scenario.h"
#include "lab/sim_board.h"
#include "sim/idi_controller.h"
#include "records/debug_entry.h"
#include "records/idi.h"
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

const char* const kMachines = "scenario \"in-process\"\n"
                              "machine A\n  adapter 0 card 23 lines 30 number 100\n"
                              "machine B\n  adapter 0 card 23 lines 30 number 200\n  answer accept\n"
                              "wire A.0 B.0\n";

// Two basic-rate machines with shorthold, both clients accepting.
const char* const kShortholdPair = "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                                   "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n"
                                   "  answer accept\n"
                                   "machine B\n  adapter 0 card 21 lines 2 number 200\n"
                                   "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n"
                                   "  answer accept\n"
                                   "wire A.0 B.0\n";

struct LabRun {
    int rc = -1;
    std::string summary;
    lab::RunStats stats;
};

LabRun run(const std::string& text, std::function<void(lab::RunOptions&)> tune = {}) {
    LabRun r;
    lab::Scenario sc;
    std::string err;
    EXPECT_TRUE(lab::parseScenario(text, &sc, &err)) << err;
    FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    if (!out) return r;
    lab::RunOptions opt;
    opt.image = TELBRIX_LAB_IMAGE;
    opt.outDir = std::string(std::getenv("TELBRIX_BINARY_DIR") ? std::getenv("TELBRIX_BINARY_DIR") : "/tmp") +
                 "/tests/e2e/out/inprocess";
    opt.writeRaw = false;
    opt.quiet = true;
    opt.lineTime = false;
    opt.out = out;
    if (tune) tune(opt);
    r.rc = lab::runScenario(sc, opt, &r.stats);
    std::rewind(out);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) r.summary.append(buf, n);
    std::fclose(out);
    return r;
}

// The third data frame on its way to B: changed in its last byte, cut by
// one byte, carrying the fourth one's count (byte 4, which the sender
// steps from frame to frame and sums without reading the frame again: B
// gets the fourth frame twice and the third never), or left as it is.
struct FaultCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> fault;
    int rc;
};

TEST(LabInProcess, ALostOrChangedByteFailsTheRun) {
    const std::string text = std::string(kMachines) +
                             "at 100ms call c0 A.0 200\n"
                             "at 500ms send c0 A 5x1500\n"
                             "at 900ms hangup c0 A\n"
                             "expect c0 bytes B >= 7500\n";
    const FaultCase cases[] = {
        {"none", nullptr, lab::kRunPassed},
        {"changed", [](std::vector<uint8_t>& d) { d.back() ^= 0x40; }, lab::kRunFailed},
        {"dropped", [](std::vector<uint8_t>& d) { d.pop_back(); }, lab::kRunFailed},
        {"counted twice", [](std::vector<uint8_t>& d) { ++d[4]; }, lab::kRunFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int frames = 0;
        LabRun r = run(text, [&](lab::RunOptions& opt) {
            if (c.fault)
                opt.frameFault = [&](uint8_t req, std::vector<uint8_t>& data) {
                    if (req == N_DATA && !data.empty() && ++frames == 3) c.fault(data);
                };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, c.rc) << r.summary;
        EXPECT_EQ(r.stats.bytesSent, 7500u);
        if (c.rc == lab::kRunPassed) {
            EXPECT_NE(r.summary.find("lab: passed"), std::string::npos) << r.summary;
            continue;
        }
        EXPECT_EQ(frames >= 3, true) << "the fault never saw the frame";
        EXPECT_NE(r.summary.find("  failed: "), std::string::npos) << r.summary;
        EXPECT_NE(r.summary.find("lab: FAILED"), std::string::npos) << r.summary;
        EXPECT_FALSE(r.stats.receivedChecksum == r.stats.sentChecksum && r.stats.bytesReceived == r.stats.bytesSent);
    }
}

// A port's data checked byte for byte: a byte changed on the line leaves
// the count of bytes received as it was, but breaks the intact run.
TEST(LabInProcess, APortRunWithAChangedByteIsNotIntact) {
    const std::string text = "scenario \"ports\"\n"
                             "machine A\n  adapter 0 card 21 lines 1 number 100\n  port COM1\n"
                             "machine B\n  adapter 0 card 21 lines 1 number 200\n  port COM1\n"
                             "wire A.0 B.0\n"
                             "at 100ms write A.COM1 \"ATD200\\r\"\n"
                             "at 300ms write B.COM1 \"ATA\\r\"\n"
                             "at 1s    send A.COM1 10000\n"
                             "expect port B.COM1 bytes >= 10000\n"
                             "expect port B.COM1 intact >= 10000\n";
    for (bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "changed" : "none");
        int frames = 0;
        LabRun r = run(text, [&](lab::RunOptions& opt) {
            if (fault)
                opt.frameFault = [&](uint8_t req, std::vector<uint8_t>& data) {
                    if (req == N_DATA && data.size() > 100 && ++frames == 3) data.back() ^= 0x40;
                };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, fault ? lab::kRunFailed : lab::kRunPassed) << r.summary;
        const bool notIntact = r.summary.find("expect port B.COM1 intact >= 10000 (longest intact run") != std::string::npos;
        EXPECT_EQ(notIntact, fault) << r.summary;
        EXPECT_EQ(r.summary.find("expect port B.COM1 bytes"), std::string::npos) << r.summary;
    }
}

// Short calls one after another, as the soak benchmark places them: the
// same calls from a parsed script and fed as the run goes (the finished ones
// retired) give the same summary, line for line.
TEST(LabInProcess, FedCallsRetireAndKeepTheSummary) {
    constexpr int kCalls = 4;
    std::string script = kMachines;
    for (int c = 0; c < kCalls; ++c) {
        const std::string name = "c" + std::to_string(c), t = std::to_string(100 + 700 * c);
        script += "at " + t + "ms call " + name + " A.0 200\n";
        script += "at " + std::to_string(500 + 700 * c) + "ms send " + name + " A 5x1500\n";
        script += "at " + std::to_string(800 + 700 * c) + "ms hangup " + name + " A\n";
    }
    LabRun parsed = run(script);
    if (parsed.rc == lab::kRunPieceMissing) GTEST_SKIP() << parsed.summary;
    ASSERT_EQ(parsed.rc, lab::kRunPassed) << parsed.summary;

    lab::Scenario all;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(script, &all, &err)) << err;
    size_t next = 0;
    LabRun fed = run(kMachines, [&](lab::RunOptions& opt) {
        opt.retireCalls = true;
        opt.moreActions = [&](lab::Action* a) {
            if (next == all.actions.size()) return false;
            *a = all.actions[next++];
            return true;
        };
    });
    ASSERT_EQ(fed.rc, lab::kRunPassed) << fed.summary;
    EXPECT_EQ(next, all.actions.size());
    EXPECT_EQ(fed.stats.callsConnected, uint32_t(kCalls));
    // Each call leaves once the next one's frames are sent (the last stays to the end).
    EXPECT_GE(fed.stats.callsRetired, uint32_t(kCalls - 1));
    EXPECT_EQ(parsed.stats.callsRetired, 0u);
    EXPECT_EQ(fed.stats.bytesReceived, fed.stats.bytesSent);
    EXPECT_EQ(fed.stats.bytesSent, uint64_t(kCalls) * 7500);
    // The title line differs by nothing: both scenarios carry the same one.
    EXPECT_EQ(fed.summary, parsed.summary);
}

// Several calls sending at once, both ways and with different amounts, one
// of them hung up while its frames still wait in its queue: the runner looks
// again only at calls something changed for, and every call that stays up
// must still get each of its frames across (a call left unlooked-at keeps
// its frames and the run fails); the hung-up call's rest is dropped.
TEST(LabInProcess, ConcurrentCallsDeliverEveryFrame) {
    const std::string text = std::string(kMachines) +
                             "at 100ms call c0 A.0 200\n"
                             "at 100ms call c1 A.0 200\n"
                             "at 100ms call c2 A.0 200\n"
                             "at 100ms call c3 A.0 200\n"
                             "at 500ms send c0 A 60x1500\n"
                             "at 500ms send c1 A 20x1500\n"
                             "at 500ms send c1 B 30x700\n"
                             "at 500ms send c2 A 45x1500\n"
                             "at 500ms send c3 A 400x1500\n"
                             "at 500ms hangup c3 A\n"
                             "at 501ms hangup c1 A when-delivered\n"
                             "at 501ms hangup c0 A when-delivered\n"
                             "at 501ms hangup c2 A when-delivered\n"
                             "expect c0 bytes B >= 90000\n"
                             "expect c1 bytes B >= 30000\n"
                             "expect c1 bytes A >= 21000\n"
                             "expect c2 bytes B >= 67500\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_EQ(r.stats.bytesSent, 90000u + 30000u + 21000u + 67500u + 600000u);
    EXPECT_LT(r.stats.bytesReceived, r.stats.bytesSent) << "c3 was hung up with frames queued";
    EXPECT_GE(r.stats.bytesReceived, 90000u + 30000u + 21000u + 67500u);
}

// A run that writes raw traces writes every record the maintenance driver
// stored, also the data path's many that the runner itself has no use for
// (it passes those over only while no raw file is written): the numbered
// records stand without a gap, and their count is the one the summary gives.
TEST(LabInProcess, RawTracesHoldEveryRecord) {
    const std::string text = std::string(kMachines) +
                             "at 100ms call c0 A.0 200\n"
                             "at 500ms send c0 A 40x1500\n"
                             "at 900ms hangup c0 A\n"
                             "expect c0 bytes B >= 60000\n";
    std::string outDir;
    LabRun r = run(text, [&](lab::RunOptions& opt) {
        opt.writeRaw = true;
        opt.quiet = false; // the raw files' lines are told as the run goes
        opt.outDir += "_raw";
        outDir = opt.outDir;
    });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    for (const char* m : {"A", "B"}) {
        SCOPED_TRACE(m);
        std::ifstream f(outDir + "/" + m + ".raw", std::ios::binary);
        ASSERT_TRUE(f) << outDir;
        const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        uint64_t records = 0;
        uint32_t lastSequence = 0;
        for (size_t at = 0; at < raw.size();) {
            ASSERT_LE(at + dbgrec::kHeaderSize, raw.size());
            dbgrec::DebugEntryHeader h;
            std::memcpy(&h, raw.data() + at, sizeof h);
            const uint16_t kind = h.msgType & 0x0F;
            if (kind == dbgrec::KindTokens || kind == dbgrec::KindBinary) {
                ASSERT_EQ(h.sequence, lastSequence + 1) << "record " << records;
                lastSequence = h.sequence;
            }
            ++records;
            at += dbgrec::recordLength(h.size);
        }
        // Far more than the 40 frames: each one leaves several request traces.
        EXPECT_GT(records, 200u);
        const std::string line = "machine " + std::string(m) + ": " + std::to_string(records) + " trace records in ";
        EXPECT_NE(r.summary.find(line), std::string::npos) << line << "\n" << r.summary;
    }
}

// A call on shorthold gets frames from its client: they wait in the driver
// until the call is resumed and then go at line rate. Meanwhile a third
// machine's board traps and its driver resets it, sleeping in a work item:
// the receiving machine's client still gives each packet back, so the
// miniport's few receive buffers for long frames never run out and no frame
// is lost.
TEST(LabInProcess, AnotherMachinesResetHoldsNoReceiveBuffers) {
    const std::string text = "scenario \"reset elsewhere\"\n"
                             "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                             "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n"
                             "machine B\n  adapter 0 card 21 lines 2 number 200\n"
                             "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n"
                             "  answer accept\n"
                             "machine E\n  adapter 0 card 21 lines 2 number 500\n"
                             "  vendor AutomaticReset = dword:1\n"
                             "wire A.0 B.0 E.0\n"
                             "at 100ms call c1 A 200\n"
                             "at +1s   expect c1 connected\n"
                             "at +5s   expect trace A \"Shorthold established\"\n"
                             "at +0ms  trap E.0\n"
                             "at +300ms send c1 A 20x1000\n"
                             "at +15s  expect c1 bytes B >= 20000\n"
                             "at +10ms hangup c1 A\n"
                             "at +8s   expect c1 idle\n"
                             "expect trace E \"Reset finishes\"\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_EQ(r.stats.bytesReceived, 20000u);
    EXPECT_EQ(r.stats.receivedChecksum, r.stats.sentChecksum);
}

// A held call gets data at both ends at once: the client's resume call is
// being offered at the server (whose other channel carries a call from a
// third machine) when the server's own data come, so the server's signalling
// call finds no free channel and fails. The server line still listens with
// its own record and takes the resume call; the data arrive at once, not only
// after the server's retry timer some 8 s later.
TEST(LabInProcess, ResumeOfferedWhileTheServerCannotCallIsTaken) {
    std::string machines = kShortholdPair;
    machines.replace(machines.find("wire A.0 B.0\n"), std::string::npos,
                     "machine C\n  adapter 0 card 21 lines 2 number 300\n  answer accept\nwire A.0 B.0 C.0\n");
    const std::string text = "scenario \"resume meets a failed signalling call\"\n" + machines +
                             "at 50ms call c3 C.0 100\n"
                             "at 100ms call c1 B.0 100\n"
                             "at 1000ms expect c1 connected\n"
                             "at 1496ms send c1 B 1x100\n"
                             "at 1506ms send c1 A 1x100\n"
                             "at 2000ms expect c1 bytes A >= 100\n"
                             "at 2000ms expect c1 bytes B >= 100\n"
                             "at 2000ms hangup c1 B\n"
                             "at 2000ms hangup c3 C\n"
                             "at 6000ms expect c1 idle\n"
                             "expect trace A \"serverCallClient - Line 1 ==> dial failed\"\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// The callee's data come just after its Shorthold_Ack went out, while the
// channel still carries the call: the callee calls the caller once the
// channel is gone, and the data arrive within a second and a half, not after
// the retry some 8 s later.
TEST(LabInProcess, DataAtTheCalleeAsTheHoldIsAgreedReachTheCallerAtOnce) {
    const std::string text = "scenario \"data as the hold is agreed\"\n" + std::string(kShortholdPair) +
                             "at 100ms call c1 A 200\n"
                             "at 1493ms send c1 B 1x400\n"
                             "at 3500ms expect c1 bytes A >= 400\n"
                             "at 3500ms hangup c1 A\n"
                             "at 6000ms expect c1 idle\n"
                             "expect no-trace B \"serverCallClient - Line 0 ==> dial failed\"\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// The callee's data come just as its Shorthold_Ack goes out, and its adapter
// is powered off at once: the power-off's tear-down ends the call with the
// agreed release, and the server calls its client back from the IDLE, in the
// middle of the unload. That dial finds no idle line; the server tries again
// while the adapter stays off and, having failed, closes the callee's call
// (some 21 s on), which would otherwise be held for ever on a line the unload
// took down.
TEST(LabInProcess, ServerCallingBackWhileItsAdapterPowersOffClosesTheHeldCall) {
    std::string machines = kShortholdPair;
    machines.insert(machines.rfind("  vendor ShortholdMode"), "  vendor Logging = dword:4\n");
    const std::string text = "scenario \"call back into the power-off\"\n" + machines +
                             "at 100ms call c1 A 200\n"
                             "at 1493ms send c1 B 1x400\n"
                             "at 1495ms power B.0 d3\n"
                             "at 24s   expect trace B \"shCbPostEvent - Line 0 ==> deliver `ISDN_EV_0x8000200`\"\n"
                             "at +0ms  expect trace B \"serverCallClient - Line 0 ==> dial failed (0x1)\"\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// B's network releases the held call (B powers off) in the instant A's line
// sends its own N_DISC: the two disconnects cross, A's line releases the
// call at once instead of waiting for an N_DISC_ACK that never comes, and
// listens again; B powered on calls A back, A dials back and the data that
// B held arrive.
TEST(LabInProcess, CrossingDisconnectsOfAHeldCallLeaveTheClientFreeToResume) {
    const std::string text = "scenario \"crossing disconnects\"\n" + std::string(kShortholdPair) +
                             "at 100ms call c1 A 200\n"
                             "at 1493ms send c1 B 1x400\n"
                             "at 1495ms power B.0 d3\n"
                             "at 3s     power B.0 d0\n"
                             "at 11s    expect c1 bytes A >= 400\n"
                             "at +0ms   expect no-trace A \"N_DISC_ACK indication timed out\"\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// A trapped board that dumps its memory finds the file the lab prepared for
// it under its first controller's name: the one its line 0 gives, or the one
// the driver makes up (with the controller's number on a multi-PRI or 4BRI
// board, whose EEPROM holds no serial number), and of the length its dump
// writes (half the memory of a second-generation 4BRI board).
TEST(LabInProcess, TrappedBoardWritesItsMemoryIntoTheFileNamedAfterItsController) {
    struct Case {
        const char* board;
        const char* file;
        const char* dump = "DumpMemoryToFile = dword:1";
    };
    const Case cases[] = {
        {"card 23 lines 30 number 100", "#1000+brix_ram.bin"},
        // The value as the registry takes it: its name and type in any case.
        {"card 23 lines 30 number 100", "#1000+brix_ram.bin", "dumpmemorytofile = DWORD:1"},
        {"card 71 lines 24 number 100\n  line 0 CardName = sz:\"PriA\"\n  vendor vidi_mode = dword:1", "PriA_ram.bin"},
        {"card 114 lines 8 number 100", "#0-1+brix_ram.bin"},
        {"card 53 number 100", "#0-1+brix_ram.bin"},
        // An analog board's EEPROM holds no serial number either; a 4BRI or
        // multi-PRI board of one controller is named as one of several; a
        // multi-PRI controller dumps the window it maps.
        {"card 77 number 100", "#0+brix_ram.bin"},
        {"card 61 number 100", "#0-1+brix_ram.bin"},
        {"card 110 lines 8 number 100", "#0-1+brix_ram.bin"},
        {"card 79 lines 8 number 100", "#0-1+brix_ram.bin"},
        // A name the driver keeps only in its safe form, and a longer one
        // than it keeps: the file is the driver's, in the machine's directory.
        {"card 23 lines 30 number 100\n  line 0 CardName = sz:\"../Pri A\"", "___Pri_A_ram.bin"},
        {"card 23 lines 30 number 100\n  line 0 CardName = sz:\"P123456789012345678901234567890xyz\"",
         "P123456789012345678901234567890_ram.bin"},
        // The name as the registry holds it, its escapes undone.
        {"card 23 lines 30 number 100\n  line 0 CardName = sz:\"Pri\\\\A\\\"\"", "Pri_A__ram.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        const std::string text = "scenario \"dump\"\n"
                                 "machine A\n  adapter 0 " + std::string(c.board) + "\n"
                                 "  vendor AutomaticReset = dword:1\n  vendor " + c.dump + "\n"
                                 "at 100ms trap A.0\n"
                                 "at +5s   expect trace A \"Adapter memory was written into file " + c.file + "\"\n"
                                 "at +0ms  expect no-trace A \"Writing adapter memory into file failed\"\n";
        std::string outDir;
        LabRun r = run(text, [&outDir](lab::RunOptions& opt) {
            opt.outDir += "_dump";
            std::filesystem::remove_all(opt.outDir); // no file of an earlier run
            outDir = opt.outDir;
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_FALSE(std::filesystem::exists(outDir + "/Pri A_ram.bin"));
    }
}

// The callee's client hangs up a call the very instant it is dialled, before
// the offer reaches it: it has nothing to close, and the caller's end (not
// B's to close) stays up.
TEST(LabInProcess, HangupBeforeTheOfferArrivesLeavesTheCallersEnd) {
    const std::string text = std::string(kMachines) +
                             "at 100ms call c1 A.0 200\n"
                             "at +0ms  hangup c1 B\n"
                             "at +1s   expect c1 connected\n"
                             "at +10ms hangup c1 A\n"
                             "at +1s   expect c1 idle\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.quiet = false; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_NE(r.summary.find("B  call c1: nothing to hang up, the call is not offered here"), std::string::npos)
        << r.summary;
}

// A call offered while its board is powered off is accepted by the client
// meanwhile: the board took the call with it, so the accept is refused below
// and the client's hang-up finds the line below idle. Once the board is back
// (and the line's early-ring guard has passed), the line takes the next call.
TEST(LabInProcess, AcceptRefusedWhileTheBoardIsOffLeavesTheLineTakingCalls) {
    const std::string text = "scenario \"accept refused while the board is off\"\n"
                             "machine A\n  adapter 0 card 21 lines 1 number 100\n  answer pend\n"
                             "machine B\n  adapter 0 card 21 lines 1 number 200\n"
                             "wire A.0 B.0\n"
                             "at 100ms call c1 B 100\n"
                             "at +1s   power A.0 d3\n"
                             "at +0ms  accept c1\n"
                             "at +1s   power A.0 d0\n"
                             "at +10s  expect c1 idle\n"
                             "at +0ms  call c2 B 100\n"
                             "at +1s   accept c2\n"
                             "at +1s   expect c2 connected\n"
                             "expect trace A \"CallComplete: tapiIfAccept fails\"\n";
    LabRun r = run(text);
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// A dial the miniport refuses at once (the adapter's one line holds a call)
// leaves the client nothing to hang up: a script closing every call it
// placed runs on.
TEST(LabInProcess, HangupOfADialRefusedAtOnceHasNothingToClose) {
    const std::string text = "machine A\n  adapter 0 card 21 lines 1 number 100\n"
                             "machine B\n  adapter 0 card 21 lines 2 number 200\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 100ms call c1 A 200\n"
                             "at +1s   expect c1 connected\n"
                             "at +0ms  call c2 A 200\n"
                             "at +1s   expect c2 not-connected\n"
                             "at +0ms  hangup c2 A\n"
                             "at +0ms  hangup c1 A\n"
                             "at +2s   expect c1 idle\n"
                             "at +0ms  expect c2 idle\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.quiet = false; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_NE(r.summary.find("A  call c2: nothing to hang up, the dial was refused at once"), std::string::npos)
        << r.summary;
}

// A port's call that the other machine's client takes (it answers to the
// number too) carries the port's bytes to that client: none of them was
// sent by a client of the lab, so the run counts none as received.
TEST(LabInProcess, BytesOfACallTakenUnannouncedCountNowhere) {
    const std::string text = "machine A\n  adapter 0 card 21 lines 2 number 100\n  port COM1\n"
                             "machine B\n  adapter 0 card 21 lines 2 number 200\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 100ms write A.COM1 \"ATD200\\r\"\n"
                             "at +0ms  read A.COM1 \"CONNECT\" within 5s\n"
                             "at +0ms  send A.COM1 3000\n"
                             "at +2s   drop-dtr A.COM1\n"
                             "at +2s   raise-dtr A.COM1\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.quiet = false; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    ASSERT_NE(r.summary.find("B.0  an unexpected call is offered"), std::string::npos) << r.summary;
    EXPECT_EQ(r.stats.bytesSent, 0u);
    EXPECT_EQ(r.stats.bytesReceived, 0u);
    EXPECT_EQ(r.stats.receivedChecksum, r.stats.sentChecksum);
}

// A call each way after the run's first call, connected and hung up.
const char* const kCallsEachWay = "at +0ms   call f1 A.0 200\n"
                                  "at +1s    expect f1 connected\n"
                                  "at +10ms  hangup f1 A\n"
                                  "at +2s    expect f1 idle\n"
                                  "at +0ms   call f2 B.0 100\n"
                                  "at +1s    expect f2 connected\n"
                                  "at +10ms  hangup f2 B\n"
                                  "at +2s    expect f2 idle\n";

// A held call resumed by data while the caller's cable is pulled: 1 ms
// after the data the resume call is offered at the answering end and
// cleared before the controller confirmed its alert; 5 ms after, the
// caller's connection goes before its N_CONNECT completed. Neither line may
// wait for the cleared call (the answering line would for good, the
// caller's for a minute): each releases it and listens again, the caller's
// redial resumes and closes the call, and both lines take calls again.
TEST(LabInProcess, ResumeCutByAPulledCableLeavesBothLinesListening) {
    const struct {
        const char* pullAfter;
        const char* machine;
        const char* trace;
    } cases[] = {
        {"1ms", "B", "HANGUP before CALL_ALERT completed"},
        {"5ms", "A", "N_DISC before N_CONNECT completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pullAfter);
        const std::string text = "scenario \"resume cut\"\n" + std::string(kShortholdPair) +
                                 "at 100ms  call c1 A.0 200\n"
                                 "at 3100ms send c1 A 3x100\n"
                                 "at +" + c.pullAfter + " pull-cable A.0\n"
                                 "at +500ms plug-cable A.0\n"
                                 "at +1500ms hangup c1 A\n"
                                 "at +15s   expect c1 idle\n"
                                 "at +0ms   expect trace " + c.machine + " \"" + c.trace + "\"\n" + kCallsEachWay;
        LabRun r = run(text, [](lab::RunOptions& opt) { opt.quiet = false; });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
    }
}

// The caller's cable pulled, or its controller trapped, as its
// Shorthold_Req goes out: the callee's Shorthold_Ack never reaches it, so
// nobody holds the connection at the caller. The callee's call ends too,
// and the next calls each way are offered as the new calls they are.
TEST(LabInProcess, CallerLostAtTheHoldEndsTheCalleesCallToo) {
    const struct {
        const char* at;
        const char* action;
    } cases[] = {
        {"1480ms", "pull-cable A.0\nat +500ms plug-cable A.0"},
        {"1482ms", "trap A.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // A's controller loads again after its trap.
        std::string machines = kShortholdPair;
        machines.insert(machines.find("  vendor ShortholdMode"), "  vendor AutomaticReset = dword:1\n");
        const std::string text = "scenario \"lost at the hold\"\n" + machines +
                                 "at 100ms  call c1 A.0 200\n"
                                 "at " + c.at + " " + c.action + "\n"
                                 "at 12s    expect c1 idle\n" + kCallsEachWay;
        LabRun r = run(text, [](lab::RunOptions& opt) { opt.quiet = false; });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
    }
}

// A resume cut by a pulled cable at the answering end: the caller's
// shorthold line redials after the cable is back and the answering client
// takes it as a new call, which the caller soon clears. The client closes
// that call too, so its line is free again: later calls crossing at the
// same instant both connect.
TEST(LabInProcess, UnexpectedCallClosedByThePeerFreesItsLine) {
    const std::string text = "scenario \"unexpected call\"\n" + std::string(kShortholdPair) +
                             "at 100ms call c1 B.0 100\n"
                             "at +1s   expect c1 connected\n"
                             "at +3s   expect trace B \"Shorthold established\"\n"
                             "at +10ms send c1 B 3x100\n"
                             "at +18ms pull-cable A.0\n"
                             "at +3500ms plug-cable A.0\n"
                             "at +30s  expect c1 idle\n"
                             "at +0ms  call c2 A.0 200\n"
                             "at +0ms  call c3 B.0 100\n"
                             "at +1s   expect c2 connected\n"
                             "at +0ms  expect c3 connected\n"
                             "at +10ms hangup c2 A\n"
                             "at +10ms hangup c3 B\n"
                             "at +20s  expect c2 idle\n"
                             "at +0ms  expect c3 idle\n";
    LabRun r = run(text, [](lab::RunOptions& opt) {
        opt.lineTime = true;
        opt.quiet = false;
    });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    // The cable cut the resume where it makes the new call (else the test shows nothing).
    ASSERT_NE(r.summary.find("A.0  an unexpected call is offered"), std::string::npos) << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// The operator disables and enables an adapter during a call, at either
// end: the call closes at both ends, the adapter comes back listening and
// both machines take calls again; nothing is left behind.
TEST(LabInProcess, RestartedAdapterClosesItsCallsAndTakesCallsAgain) {
    const std::string text = std::string(kMachines) +
                             "at 100ms call c1 A.0 200\n"
                             "at +1s   expect c1 connected\n"
                             "at +10ms send c1 A 10x500\n"
                             "at +200ms restart B.0\n"
                             "at +3s   expect c1 idle\n"
                             "at +1s   call c2 A.0 200\n"
                             "at +1s   expect c2 connected\n"
                             "at +10ms send c2 A 10x500\n"
                             "at +0ms  send c2 B 10x300\n"
                             "at +2s   expect c2 bytes B >= 5000\n"
                             "at +0ms  expect c2 bytes A >= 3000\n"
                             "at +10ms restart A.0\n"
                             "at +3s   expect c2 idle\n"
                             "at +1s   call c3 A.0 200\n"
                             "at +1s   expect c3 connected\n"
                             "at +10ms send c3 A 4x100\n"
                             "at +1s   expect c3 bytes B >= 400\n"
                             "at +10ms hangup c3 A\n"
                             "at +2s   expect c3 idle\n"
                             "expect c1 bytes B >= 1\n";
    LabRun r = run(text);
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_EQ(r.stats.callsConnected, 3u);
}

// A run whose machine A powers adapters off and on: it passes, and A's
// halt finds nothing of an instance still out with a controller, so its
// pool is empty at the unload.
void expectPowerRunClean(const std::string& text) {
    LabRun r = run(text + "expect no-trace A \"ASSIGN still unanswered at shutdown\"\n");
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
}

// The system powers an adapter off (its controllers are unloaded) with a
// call up, and halts it before it is powered on again: the unloaded
// controller's lines stay down meanwhile (no request goes to it), so nothing
// of the instance is still out with the controller when it halts, and its
// memory goes with it.
TEST(LabInProcess, AdapterPoweredOffHaltsWithNothingLeft) {
    const std::string text = "scenario \"off, then halt\"\n" + std::string(kShortholdPair) +
                             "at 100ms call c1 A 200\n"
                             "at +1s   expect c1 connected\n"
                             "at +10ms power A.0 d3\n"
                             "at +3s   expect c1 idle\n"
                             "expect no-trace A \"not initialized, Entity\"\n";
    expectPowerRunClean(text);
}

// Powered on and at once off again: the load has just sent the lines'
// ASSIGNs when the unload comes. Their answers are awaited, and the lines
// taken down, before the controller is unloaded, so no ASSIGN is lost with
// it and the halt that follows leaves nothing behind.
TEST(LabInProcess, AdapterPoweredOnAndAtOnceOffAgainHaltsWithNothingLeft) {
    const std::string text = "scenario \"on and off\"\n" + std::string(kShortholdPair) +
                             "at 100ms power A.0 d3\n"
                             "at +1s   power A.0 d0\n"
                             "at +0ms  power A.0 d3\n"
                             "at +1s   call c1 B 100\n"
                             "at +1s   expect c1 not-connected\n";
    expectPowerRunClean(text);
}

// A's 4BRI board, a virtual adapter bound to its third controller, wired to B.
const char* const kVirtualOnThirdQbriController =
    "machine A\n  adapter 0 card 53 lines 4 number 100\n"
    "  line 2 CardName = sz:\"QbriA2\"\n"
    "  adapter 1 card 0 lines 1 number 100\n  line 0 BindTo = sz:\"QbriA2\"\n"
    "machine B\n  adapter 0 card 21 number 200\n  answer accept\n"
    "wire A.0 B.0\n";

// A virtual adapter bound to the third controller of a 4BRI board is powered
// off during its call: its line hangs up and removes its entities. The
// removal must not reach the controller while the hang-up is still in its
// hands (a second request of a busy entity traps an active controller, and
// the board's instance, which checks its first controller, would never reset
// this one): the controller keeps running, and once the adapter is back at
// full power its calls connect again.
TEST(LabInProcess, VirtualAdapterPoweredOffInACallLeavesItsBoardsControllerRunning) {
    const std::string text = std::string(kVirtualOnThirdQbriController) +
                             "at 100ms call c1 A.1 200\n"
                             "at +1s   expect c1 connected\n"
                             "at +10ms power A.1 d3\n"
                             "at +2s   power A.1 d0\n"
                             "at +3s   call c2 A.1 200\n"
                             "at +1s   expect c2 connected\n"
                             "at +0ms  hangup c2 A\n"
                             "at +2s   expect c1 idle\n"
                             "at +0ms  expect c2 idle\n"
                             "expect no-trace A \"busy --> Req\"\n"
                             "expect no-trace A \"was trapped\"\n";
    LabRun r = run(text);
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// The board traps during a call of the virtual adapter bound to its third
// controller, and the adapter is powered off at once. The adapter's check
// finds the shared controller not running and resets the adapter while it
// is still off: its line stays down until it is powered on (the load sets
// the line up without taking it down first). Brought up by that reset, the
// line's signalling entity would be assigned a second time by the load, the
// first Id held at the controller for good and its slot naming the entity's
// memory after the adapter halted.
TEST(LabInProcess, VirtualAdapterOffWhileItsBoardTrapsKeepsItsLineDownUntilPoweredOn) {
    const std::string text = std::string(kVirtualOnThirdQbriController) +
                             "at 100ms call c1 A.1 200\n"
                             "at +1s   expect c1 connected\n"
                             "at +0ms  trap A.0\n"
                             "at +0ms  power A.1 d3\n"
                             "at +2s   power A.1 d0\n"
                             "at +10s  call c2 A.1 200\n"
                             "at +2s   expect c2 connected\n"
                             "at +0ms  hangup c2 A\n"
                             "at +2s   expect c2 idle\n"
                             "expect trace A \"Reset finishes\"\n"
                             // Nothing else holds the line's first Id at the controller.
                             "expect no-trace A \"Line 0 ==> Sig Entity 2 assigned\"\n";
    expectPowerRunClean(text);
}

// Only the third controller of the 4BRI board traps during the virtual
// adapter's call (the board's instance checks its first controller and does
// not notice), and the maintenance tool asks the virtual adapter for its trap
// dump: the adapter's check finds the shared controller trapped and its
// resets fail. The hang-up written just before, or the line's tear-down,
// stays unanswered. Either the controller stays trapped until the adapters
// halt, or the board is asked for its dump too and its reset brings the
// controller back, where the virtual adapter calls again. Each run passes
// with nothing left in the pool, and no request is refused as busy or as
// naming an entity the controller does not hold.
TEST(LabInProcess, VirtualAdapterWhoseSharedControllerAloneTrapsLeavesNothingBehind) {
    struct Case {
        const char* name;
        const char* atTrap;
        const char* then;
    };
    const Case cases[] = {
        {"trapped to the halt, call up", "",
         "at +10s  call c2 A.1 200\n"
         "at +2s   expect c2 not-connected\n"},
        {"trapped to the halt, hang-up out", "at +0ms  hangup c1 A\n",
         "at +10s  call c2 A.1 200\n"
         "at +2s   expect c2 not-connected\n"},
        {"board reset meanwhile", "at +0ms  hangup c1 A\n",
         "at +3s   mif-execute A \"State\\\\A0\\\\Trap\"\n"
         "at +10s  call c2 A.1 200\n"
         "at +2s   expect c2 connected\n"
         "at +0ms  hangup c2 A\n"
         "at +2s   expect c2 idle\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string(kVirtualOnThirdQbriController) +
                                 "at 100ms call c1 A.1 200\n"
                                 "at +1s   expect c1 connected\n"
                                 "at +0ms  trap A.0 controller 2\n" +
                                 c.atTrap +
                                 "at +500ms mif-execute A \"State\\\\A1\\\\Trap\"\n"
                                 "at +1s   expect trace A \"CheckTimerInterval: Adapter 1 ==> was trapped\"\n" +
                                 c.then +
                                 "expect no-trace A \"busy --> Req\"\n"
                                 "expect no-trace A \"not assigned here\"\n";
        LabRun r = run(text);
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
    }
}

// The system powers a board and the virtual adapter bound to its controller
// off during their calls, and powers the virtual adapter on first: while the
// board is still unloaded its controller refuses the line's ASSIGN at once.
// The line takes that refusal and is set up once the board runs, so the
// virtual adapter places calls again and halts with nothing left behind.
TEST(LabInProcess, VirtualAdapterPoweredOnBeforeItsBoardGetsItsLineOnceTheBoardRuns) {
    const std::string text = "scenario \"virtual adapter first\"\n"
                             "machine A\n  adapter 0 card 21 lines 1 number 100\n  line 0 CardName = sz:\"BriA\"\n"
                             "  adapter 1 card 0 lines 1\n  line 0 CardName = sz:\"VirtA\"\n"
                             "  line 0 BindTo = sz:\"BriA\"\n"
                             "machine B\n  adapter 0 card 21 number 200\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 100ms call c1 A.1 200\n"
                             "at +10ms call c2 A.0 200\n"
                             "at +1s   expect c1 connected\n"
                             "at +0ms  expect c2 connected\n"
                             "at +10ms power A.0 d3\n"
                             "at +10ms power A.1 d3\n"
                             "at +2s   expect c1 idle\n"
                             "at +0ms  expect c2 idle\n"
                             "at +10ms power A.1 d0\n"
                             "at +10ms power A.0 d0\n"
                             "at +10s  call c3 A.1 200\n"
                             "at +1s   expect c3 connected\n";
    expectPowerRunClean(text);
}

// A's second call, which carries data both ways and ends.
const char* const kSecondCallBothWays = "at +10ms call c2 A 200\n"
                                        "at +1s   expect c2 connected\n"
                                        "at +10ms send c2 A 4x300\n"
                                        "at +0ms  send c2 B 4x200\n"
                                        "at +1s   expect c2 bytes B >= 1200\n"
                                        "at +0ms  expect c2 bytes A >= 800\n"
                                        "at +10ms hangup c2 A\n"
                                        "at +2s   expect c2 idle\n";

// A card that leaves a signalling request `req` (ASSIGN or INDICATE_REQ)
// unanswered, on the scenario's machine and adapter, past the first
// `answered` ones, answering it `answerAfterMs` later (0: never). The
// scenario connects two calls.
struct UnansweredRequestCase {
    const char* name;
    std::string text;
    const char* machine;
    uint32_t adapter;
    uint8_t req;
    int answered;
    uint32_t answerAfterMs;
};

const char* const kVirtualOnBoard = "machine A\n  adapter 0 card 21 number 100\n  line 0 CardName = sz:\"BriA\"\n"
                                    "  vendor AutomaticReset = dword:1\n"
                                    "  adapter 1 card 0 lines 1\n  line 0 CardName = sz:\"VirtA\"\n"
                                    "  line 0 BindTo = sz:\"BriA\"\n  vendor AutomaticReset = dword:1\n"
                                    "machine B\n  adapter 0 card 21 number 200\n  answer accept\n"
                                    "wire A.0 B.0\n"
                                    "at 100ms call c0 A.0 200\n"
                                    "at +1s   expect c0 connected\n"
                                    "at 15s   call c1 A.1 200\n"
                                    "at +1s   expect c1 connected\n"
                                    "at +0ms  expect c0 connected\n"
                                    "at +10ms send c1 A 4x300\n"
                                    "at +1s   expect c1 bytes B >= 1200\n"
                                    "at +10ms hangup c1 A\n"
                                    "at +0ms  hangup c0 A\n"
                                    "at +2s   expect c1 idle\n"
                                    "at +0ms  expect c0 idle\n"
                                    "expect trace A \"Line 0 ==> Adapter 1 - Sig request timed out\"\n"
                                    "expect no-trace A \"Adapter 1 ==> Reset starts\"\n"
                                    "expect no-trace A \"async Rc\"\n";

// B's card never answers the signalling ASSIGN of its first line: the line
// stays down while the other takes a call, until the ASSIGN times out and
// the reset of the instance takes that call down, at both ends, and brings
// both lines up. The next call reaches B's first line and carries data both
// ways.
//
// The same on a virtual adapter bound to A's board: the card answers the
// virtual adapter's ASSIGN, or its listen request, only 14 s later. The virtual adapter's reset
// would leave the shared controller as it is and assign the entity a second
// time beside the ASSIGN still out there, so that the late answer gave it a
// second Id: the line waits for the answer instead, and then takes calls.
// The board's own call goes on meanwhile.
TEST(LabInProcess, UnansweredRequestLeavesNoLineDownForGood) {
    const UnansweredRequestCase cases[] = {
        {"card", std::string("scenario \"unanswered assign\"\n"
                 "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                 "machine B\n  adapter 0 card 21 lines 2 number 200\n"
                 "  vendor AutomaticReset = dword:1\n  answer accept\n"
                 "wire A.0 B.0\n"
                 "at 100ms call c1 A 200\n"
                 "at +1s   expect c1 connected\n"
                 "at +12s  expect c1 idle\n") +
                     kSecondCallBothWays +
                 "expect trace B \"Line 0 ==> Adapter 0 - Sig request timed out\"\n"
                 "expect trace B \"Reset finishes\"\n"
                 "expect trace B \"Line 0 ==> N_ASSIGN request OK\"\n",
         "B", 0, ASSIGN, 0, 0},
        {"virtual adapter", std::string("scenario \"virtual adapter's unanswered assign\"\n") + kVirtualOnBoard,
         "A", 0, ASSIGN, 2, 14000}, // past the board's own two lines
        {"virtual adapter's listen", std::string("scenario \"virtual adapter's unanswered listen\"\n") + kVirtualOnBoard,
         "A", 0, INDICATE_REQ, 2, 14000},
    };
    for (const UnansweredRequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        int faulted = 0;
        LabRun r = run(c.text, [&c, &faulted](lab::RunOptions& opt) {
            opt.boardFault = [&c, &faulted](const std::string& machine, uint32_t adapter, lab::SimBoard& board,
                                            const std::vector<sim::IdiController*>& controllers) {
                if (machine != c.machine || adapter != c.adapter) return;
                if (c.req == ASSIGN)
                    board.leaveSignallingAssignsUnanswered(1, c.answered, c.answerAfterMs);
                else
                    controllers[0]->leaveUnanswered(c.req, 1, c.answered, c.answerAfterMs);
                ++faulted;
            };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(faulted, 1);
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_EQ(r.stats.callsConnected, 2u);
    }
}

// A's board is powered off and on under the virtual adapter bound to it,
// while the virtual adapter listens, during its call and as it hangs up the
// call while the board is off: the board's controller leaves the directory
// and comes back knowing nothing of the virtual adapter's entities; the
// virtual adapter is bound to it again, its calls connect and clear, and
// nothing is left at the unload.
TEST(LabInProcess, VirtualAdapterTakesCallsAgainAfterItsBoardWasLoadedAgain) {
    const std::string machines = "machine A\n  adapter 0 card 21 number 100\n  line 0 CardName = sz:\"BriA\"\n"
                                 "  adapter 1 card 0 lines 1\n  line 0 CardName = sz:\"VirtA\"\n"
                                 "  line 0 BindTo = sz:\"BriA\"\n"
                                 "machine B\n  adapter 0 card 21 number 200\n  answer accept\n"
                                 "wire A.0 B.0\n";
    const std::string nextCall = "at +0ms  call c2 A.1 200\n"
                                 "at +1s   expect c2 connected\n"
                                 "at +10ms hangup c2 A\n"
                                 "at +2s   expect c2 idle\n";
    const std::string listening = "at 100ms power A.0 d3\n"
                                  "at +1s   power A.0 d0\n"
                                  "at +2s   call c1 A.1 200\n"
                                  "at +1s   expect c1 connected\n"
                                  "at +10ms hangup c1 A\n"
                                  "at +40s  expect c1 idle\n";
    const std::string inCall = "at 100ms call c1 A.1 200\n"
                               "at +1s   expect c1 connected\n"
                               "at +10ms power A.0 d3\n"
                               "at +2s   hangup c1 A\n"
                               "at +1s   expect c1 idle\n"
                               "at +10ms power A.0 d0\n"
                               "at +20s  expect c1 idle\n";
    // Hung up while the board is off: the gone controller refuses the
    // N_DISC and the N_REMOVE at once, and the call closes all the same.
    const std::string hungUpWhileOff = "at 100ms call c1 A.1 200\n"
                                       "at +1s   expect c1 connected\n"
                                       "at +10ms power A.0 d3\n"
                                       "at +10ms hangup c1 A\n"
                                       "at +1s   expect c1 idle\n"
                                       "at +10ms power A.0 d0\n"
                                       "at +20s  expect c1 idle\n";
    for (const std::string& steps : {listening, inCall, hungUpWhileOff}) {
        SCOPED_TRACE(steps);
        expectPowerRunClean("scenario \"board loaded again under a virtual adapter\"\n" + machines + steps + nextCall);
    }
}

// A request of a virtual adapter's line is left unanswered by its board's
// controller and is still in progress there, past its time-out, when the
// board is loaded again: powered off and on, its adapter restarted, trapped
// and reset, or reset through the management interface. The request is the
// listen request, a dial's CALL_REQ, or the N_DISC or the HANGUP of a
// hang-up. The reloaded controller knows nothing of it: the virtual
// adapter, bound to it again, does not wait for that answer; its call
// closes, the next call connects, and nothing is left at the unload. On a
// basic-rate board, and an N_DISC across a trap on the second controller of
// a 4BRI board and on the third of a multi-PRI board.
TEST(LabInProcess, VirtualAdapterWithARequestInProgressCallsAgainAfterItsBoardWasLoadedAgain) {
    struct Board {
        const char* name;
        const char* own;
        const char* far;
        size_t controller; // the one the virtual adapter is bound to
    };
    const Board bri{"BRI", "  adapter 0 card 21 number 100\n  line 0 CardName = sz:\"CtlA\"\n",
                    "  adapter 0 card 21 number 200\n", 0};
    const Board bri4{"4BRI", "  adapter 0 card 53 number 100\n  line 1 CardName = sz:\"CtlA\"\n",
                     "  adapter 0 card 53 number 200\n", 1};
    const Board mpri{"multi-PRI",
                     "  adapter 0 card 114 lines 8 number 100\n  line 2 CardName = sz:\"CtlA\"\n"
                     "  vendor vidi_mode = dword:1\n",
                     "  adapter 0 card 23 lines 30 number 200\n", 2};
    struct Request {
        const char* name;
        uint8_t req;
        uint8_t type;
        int answered;      // past the board's own ones
        const char* steps; // before the reload
    };
    const char* const hungUp = "at 500ms  call c1 A.1 200\nat +1s    expect c1 connected\nat 2s     hangup c1 A\n";
    const Request requests[] = {
        {"listen", INDICATE_REQ, IDI_TYPE_SIG, 2, ""}, // past the board's two lines
        {"dial", CALL_REQ, IDI_TYPE_SIG, 0, "at 500ms  call c1 A.1 200\n"},
        {"N_DISC", N_DISC, IDI_TYPE_NET, 0, hungUp},
        {"HANGUP", HANGUP, IDI_TYPE_SIG, 0, hungUp},
    };
    const char* const reloads[] = {"power A.0 d3\nat +1s    power A.0 d0\n", "restart A.0\n", "trap A.0\n",
                                   "mif-execute A \"State\\\\A0\\\\Reset\"\n"};
    struct Case {
        const Board* b;
        const Request* q;
        const char* reload;
    };
    // The listen request with every reload, each other request with one.
    std::vector<Case> cases;
    for (const char* reload : reloads) cases.push_back({&bri, &requests[0], reload});
    for (size_t i = 1; i < std::size(requests); ++i) cases.push_back({&bri, &requests[i], reloads[i]});
    cases.push_back({&bri4, &requests[2], reloads[2]});
    cases.push_back({&mpri, &requests[2], reloads[2]});
    for (const Case& c : cases) {
        const Board* b = c.b;
        const Request* q = c.q;
        const char* const reload = c.reload;
        SCOPED_TRACE(std::string(b->name) + ", " + q->name + ", " + reload);
        const std::string text = "scenario \"request in progress at a reload\"\n"
                                 "machine A\n" + std::string(b->own) +
                                 "  adapter 1 card 0 lines 1\n  line 0 BindTo = sz:\"CtlA\"\n"
                                 "machine B\n" + b->far + "  answer accept\n"
                                 "wire A.0 B.0\n" + q->steps +
                                 "at 16s    " + reload +
                                 "at 30s    call c2 A.1 200\n"
                                 "at +1s    expect c2 connected\n"
                                 "at +10ms  hangup c2 A\n"
                                 "at +2s    expect c2 idle\n" +
                                 (*q->steps ? "expect c1 idle\n" : "") +
                                 "expect trace A \"Adapter 1 - " + (q->type == IDI_TYPE_NET ? "Net" : "Sig") +
                                 " request timed out\"\n"
                                 "expect no-trace A \"ASSIGN still unanswered at shutdown\"\n";
        int faulted = 0;
        LabRun r = run(text, [&](lab::RunOptions& opt) {
            opt.boardFault = [&](const std::string& machine, uint32_t adapter, lab::SimBoard&,
                                 const std::vector<sim::IdiController*>& controllers) {
                // The board as it starts first: the reloaded one answers.
                if (machine != "A" || adapter != 0 || faulted++) return;
                controllers[b->controller]->leaveUnanswered(q->req, 1, q->answered, 0, q->type);
            };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_GE(faulted, 1);
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
    }
}

// A listen request or a signalling ASSIGN that the controller never answers
// is still out when the adapter halts: the halt's removal of the entity is
// refused as busy behind the listen request, or the ASSIGN's answer is
// awaited, and the instance's memory is kept while the controller may still
// reach the entity. The board's own line, when its adapter is restarted (the
// next call connects over the reloaded board) or halts, and a virtual
// adapter's line (bound to the board's controller, or multiplexed onto it),
// whose board halts after it or was powered off before:
// once the board's controllers are gone, nothing holds the entity any more,
// and the memory goes; the unload finds none left.
TEST(LabInProcess, RequestNeverAnsweredLeavesNothingOnceItsBoardIsGone) {
    const std::string board = "machine A\n  adapter 0 card 21 lines 2 number 100\n  line 0 CardName = sz:\"BriA\"\n";
    const std::string virt = "  adapter 1 card 0 lines 1\n  line 0 BindTo = sz:\"BriA\"\n";
    const std::string far = "machine B\n  adapter 0 card 21 number 200\n  answer accept\nwire A.0 B.0\n";
    const std::string restarted = "at 3s     restart A.0\n"
                                  "at +3s    call c1 A 200\n"
                                  "at +1s    expect c1 connected\n"
                                  "at +10ms  hangup c1 A\n"
                                  "at +2s    expect c1 idle\n";
    const std::string halted = "at 3s     expect trace A \"LISTEN enabled\"\n";
    // The virtual adapter's line waits for the answer past the time-out.
    // A multiplexed adapter's line, whose requests the multiplexer passes on
    // to the board's controller.
    const std::string muxed = "  adapter 1 card 76 lines 1\n  line 0 Combine = multi_sz:\"BriA\"\n";
    const auto waitedFor = [&](const char* request, const std::string& over = "") {
        return board + (over.empty() ? virt : over) + far + "at 12s    expect trace A \"" + request +
               " still out at a shared controller, no reset\"\n";
    };
    const struct {
        const char* name;
        std::string text;
        bool assign;  // the signalling ASSIGN, else the listen request
        int answered; // those answered before the one left out
    } cases[] = {
        {"board restarted", board + far + restarted, false, 0},
        {"board halted", board + far + halted, false, 0},
        {"virtual adapter halted before its board", waitedFor("LISTEN"), false, 2},
        {"board's ASSIGN, board restarted", board + far + restarted, true, 0},
        {"board's ASSIGN, board halted", board + far + halted, true, 0},
        {"virtual adapter's ASSIGN, halted before its board", waitedFor("ASSIGN"), true, 2},
        {"virtual adapter's ASSIGN, halted while its board is off",
         waitedFor("ASSIGN") + "at 13s    power A.0 d3\nat +2s    expect trace A \"controller left\"\n", true, 2},
        {"multiplexed adapter's ASSIGN, halted before its board", waitedFor("ASSIGN", muxed), true, 2},
        {"virtual adapter halted while its board is off",
         waitedFor("LISTEN") + "at 13s    power A.0 d3\nat +2s    expect trace A \"controller left\"\n", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int faulted = 0;
        LabRun r = run("scenario \"request never answered\"\n" + c.text, [&](lab::RunOptions& opt) {
            opt.boardFault = [&](const std::string& machine, uint32_t adapter, lab::SimBoard& b,
                                 const std::vector<sim::IdiController*>& controllers) {
                // The board as it starts first: the reloaded one answers.
                if (machine != "A" || adapter != 0 || faulted++) return;
                if (c.assign)
                    b.leaveSignallingAssignsUnanswered(1, c.answered, 0);
                else
                    controllers[0]->leaveUnanswered(INDICATE_REQ, 1, c.answered, 0);
            };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_GE(faulted, 1);
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
    }
}

// A network request of A's card that the card leaves unanswered: the N_DISC
// of A's hang-up (kept by the card's controller model), the N_REMOVE after
// it or the N_ASSIGN of A's first call (kept by the card itself); answered
// `answerAfterMs` after it was taken (0: never). Beside them the signalling
// HANGUP that ends the release.
enum class NetFault { Disc, Remove, Assign, Hangup };

struct UnansweredNetworkCase {
    const char* name;
    NetFault fault;
    uint32_t answerAfterMs;
};

// The call that A hangs up ends at B at once; A's line waits behind the
// request. A request still out at its second time-out resets A's instance,
// and the line takes the next call, which carries data both ways. One
// answered between the two time-outs lets the release go on with no reset.
// Either way no answer reaches a line that does not wait for it. An
// unanswered HANGUP ends the same way: the listen request queued behind it
// times out as well, and that resets the instance.
TEST(LabInProcess, UnansweredNetworkRequestLeavesNoLineDownForGood) {
    const std::string pair = "machine A\n  adapter 0 card 21 lines 2 number 100\n  vendor AutomaticReset = dword:1\n"
                             "machine B\n  adapter 0 card 21 lines 2 number 200\n  answer accept\n"
                             "wire A.0 B.0\n";
    const std::string released = "at 100ms call c1 A 200\n"
                                 "at +1s   expect c1 connected\n"
                                 "at +10ms send c1 A 2x300\n"
                                 "at +1s   hangup c1 A\n"
                                 "at +25s  expect c1 idle\n";
    const std::string next = std::string(kSecondCallBothWays) +
                             "expect no-trace A \"async Rc\"\n"
                             "expect no-trace A \"outdated Req\"\n";
    const std::string timedOut = "expect trace A \"Adapter 0 - Net request timed out\"\n";
    const std::string reset = timedOut + "expect trace A \"request still unanswered after its time-out\"\n"
                                         "expect trace A \"Reset finishes\"\n";
    const std::string noReset = timedOut + "expect no-trace A \"Reset starts\"\n";
    const std::string failedCall = "at 100ms call c1 A 200\n"
                                   "at +25s  expect c1 idle\n";
    // A virtual adapter bound to A's board, whose reset would leave the
    // shared controller as it is: its line waits for the answer, which comes
    // after the second time-out (the N_DISC_ACK came before it, and the
    // line waits for another one first), and then takes the next call.
    const std::string virtualOnBoard = "machine A\n  adapter 0 card 21 number 100\n  line 0 CardName = sz:\"BriA\"\n"
                                       "  adapter 1 card 0 lines 1\n  line 0 CardName = sz:\"VirtA\"\n"
                                       "  line 0 BindTo = sz:\"BriA\"\n  vendor AutomaticReset = dword:1\n"
                                       "machine B\n  adapter 0 card 21 number 200\n  answer accept\n"
                                       "wire A.0 B.0\n"
                                       "at 100ms call c1 A.1 200\n"
                                       "at +1s   expect c1 connected\n"
                                       "at +10ms hangup c1 A\n"
                                       "at +40s  expect c1 idle\n"
                                       "at +10ms call c2 A.1 200\n"
                                       "at +1s   expect c2 connected\n"
                                       "at +10ms send c2 A 4x300\n"
                                       "at +1s   expect c2 bytes B >= 1200\n"
                                       "at +10ms hangup c2 A\n"
                                       "at +2s   expect c2 idle\n"
                                       "expect trace A \"Adapter 1 - Net request timed out\"\n"
                                       "expect trace A \"N_DISC still out at a shared controller, no reset\"\n"
                                       "expect no-trace A \"Reset starts\"\n"
                                       "expect no-trace A \"async Rc\"\n";
    const struct {
        UnansweredNetworkCase c;
        std::string text;
        uint32_t calls;
    } cases[] = {
        {{"N_DISC", NetFault::Disc, 0}, pair + released + next + reset, 2},
        {{"N_DISC answered late", NetFault::Disc, 14000}, pair + released + next + noReset, 2},
        {{"N_REMOVE", NetFault::Remove, 0}, pair + released + next + reset, 2},
        {{"N_REMOVE answered late", NetFault::Remove, 14000}, pair + released + next + noReset, 2},
        {{"N_ASSIGN", NetFault::Assign, 0}, pair + failedCall + next + reset, 1},
        {{"HANGUP", NetFault::Hangup, 0},
         pair + released + next + "expect trace A \"Adapter 0 - Sig request timed out\"\n" +
             "expect trace A \"Reset finishes\"\n",
         2},
        {{"virtual adapter's N_DISC", NetFault::Disc, 25000}, virtualOnBoard, 2},
    };
    for (const auto& k : cases) {
        const UnansweredNetworkCase& c = k.c;
        SCOPED_TRACE(c.name);
        int faulted = 0;
        LabRun r = run("scenario \"unanswered network request\"\n" + k.text,
                       [&c, &faulted](lab::RunOptions& opt) {
            opt.boardFault = [&c, &faulted](const std::string& machine, uint32_t adapter, lab::SimBoard& board,
                                            const std::vector<sim::IdiController*>& controllers) {
                if (machine != "A" || adapter != 0) return;
                switch (c.fault) {
                case NetFault::Disc:
                    controllers[0]->leaveUnanswered(N_DISC, 1, 0, c.answerAfterMs, IDI_TYPE_NET);
                    break;
                case NetFault::Remove: board.leaveNetworkRemovesUnanswered(1, 0, c.answerAfterMs); break;
                case NetFault::Assign: board.leaveNetworkAssignsUnanswered(1, 0, c.answerAfterMs); break;
                case NetFault::Hangup: controllers[0]->leaveUnanswered(HANGUP, 1, 0, c.answerAfterMs); break;
                }
                ++faulted;
            };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(faulted, 1);
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_EQ(r.stats.callsConnected, k.calls);
    }
}

// A restart leaves the cable as it is: an adapter restarted with its cable
// out still has no line, in either direction, until the cable is back.
TEST(LabInProcess, RestartedAdapterKeepsItsCableOut) {
    const std::string text = "scenario \"restart with the cable out\"\n"
                             "machine A\n  adapter 0 card 23 lines 30 number 100\n  answer accept\n"
                             "machine B\n  adapter 0 card 23 lines 30 number 200\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 100ms pull-cable B.0\n"
                             "at +100ms restart B.0\n"
                             "at +2s   call c1 A.0 200\n"
                             "at +0ms  call c2 B.0 100\n"
                             "at +2s   expect c1 not-connected\n"
                             "at +0ms  expect c2 not-connected\n"
                             "at +0ms  plug-cable B.0\n"
                             "at +100ms call c3 A.0 200\n"
                             "at +1s   expect c3 connected\n";
    LabRun r = run(text);
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_EQ(r.stats.callsConnected, 1u);
}

// A trap of a board restarted beside the multiplexed adapter that combines
// it: the restarted adapter comes back in its old slot of the miniport, not
// behind the multiplexed one, and the trap dump asked for is its own, so the
// check timer finds the controller trapped and the reset brings it back.
TEST(LabInProcess, TrapAfterRestartBesideMultiplexedAdapterIsFound) {
    const std::string text = "scenario \"trap after a restart\"\n"
                             "machine A\n  adapter 0 card 71 lines 24 number 720\n  line 0 CardName = sz:\"PriA\"\n"
                             "  vendor AutomaticReset = dword:1\n"
                             "  adapter 1 card 76 lines 1\n  line 0 Combine = multi_sz:\"PriA\"\n"
                             "  vendor AutomaticReset = dword:1\n  answer accept\n"
                             "machine B\n  adapter 0 card 23 lines 30 number 820\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 100ms restart A.0\n"
                             "at +5s   trap A.0\n"
                             "at +15s  call c1 A.0 820\n"
                             "at +2s   expect c1 connected\n"
                             "at +10ms hangup c1 A\n"
                             "at +20s  expect c1 idle\n";
    LabRun r = run(text);
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// An adapter restarted while its call on shorthold resumes from both ends at
// once (the crossing redials wait three seconds): the client's close
// completes by the resume first, and the adapter halts only after it.
TEST(LabInProcess, RestartedAdapterHaltsOnceItsHeldCallClosed) {
    const std::string text = "scenario \"restart on hold\"\n" + std::string(kShortholdPair) +
                             "at 100ms call c1 B.0 100\n"
                             "at +1s   expect c1 connected\n"
                             "at +3s   expect trace B \"Shorthold established\"\n"
                             "at +10ms send c1 B 3x100\n"
                             "at +0ms  send c1 A 3x100\n"
                             "at +260ms restart A.0\n"
                             "at +20s  expect c1 idle\n"
                             "at +0ms  call c2 B.0 100\n"
                             "at +1s   expect c2 connected\n"
                             "at +10ms hangup c2 B\n"
                             "at +20s  expect c2 idle\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// The operator disables and enables an analog board's adapter that the port
// driver shares with the miniport (one line each, bound by the controller's
// name): the miniport's call and the port call beside it end at both ends,
// the port driver hears the controller go and come back, and both drivers
// take calls again on the same line.
TEST(LabInProcess, RestartedAdapterUnderThePortDriverTakesCallsAgain) {
    const std::string text = "scenario \"restart under the port driver\"\n"
                             "machine A\n  adapter 0 card 77 lines 1 number 100\n  answer accept\n"
                             "  port COM1 profile 5 bind 0 linetype 2\n"
                             "machine B\n  adapter 0 card 106 lines 1 number 200\n  answer accept\n"
                             "  port COM1 profile 5\n"
                             "wire A.0 B.0\n"
                             "at 100ms call c1 B.0 100\n"
                             "at +1s   expect c1 connected\n"
                             "at +0ms  write B.COM1 \"ATD100\\r\"\n"
                             "at +0ms  read A.COM1 \"RING\" within 2s\n"
                             "at +500ms write A.COM1 \"ATA\\r\"\n"
                             "at +0ms  read B.COM1 \"CONNECT 33600\" within 2s\n"
                             "at +500ms send B.COM1 3000\n"
                             "at +0ms  send c1 B 5x200\n"
                             "at +300ms restart A.0\n"
                             "at +0ms  read A.COM1 \"NO CARRIER\" within 5s\n"
                             "at +0ms  read B.COM1 \"NO CARRIER\" within 5s\n"
                             "at +3s   expect c1 idle\n"
                             "at +0ms  write A.COM1 \"AT\\r\"\n"
                             "at +0ms  read A.COM1 \"OK\" within 1s\n"
                             "at +11s  call c2 A.0 200\n"
                             "at +1s   expect c2 connected\n"
                             "at +0ms  write A.COM1 \"ATD200\\r\"\n"
                             "at +0ms  read B.COM1 \"RING\" within 2s\n"
                             "at +500ms write B.COM1 \"ATA\\r\"\n"
                             "at +0ms  read A.COM1 \"CONNECT 33600\" within 2s\n"
                             "at +500ms send A.COM1 4000\n"
                             "at +0ms  send B.COM1 4000\n"
                             "at +0ms  send c2 A 5x200\n"
                             "at +4s   expect port B.COM1 intact >= 4000\n"
                             "at +0ms  expect port A.COM1 intact >= 4000\n"
                             "at +0ms  expect c2 bytes B >= 1000\n"
                             "at +0ms  drop-dtr A.COM1\n"
                             "at +0ms  read B.COM1 \"NO CARRIER\" within 2s\n"
                             "at +0ms  hangup c2 B\n"
                             "at +3s   expect c2 idle\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    EXPECT_EQ(r.stats.callsConnected, 2u);
}

// An adapter restarted while an offered call is being accepted on it: the
// call comes up after the client closed the adapter's calls, and the
// client closes it as well, so the adapter halts at once (not after the
// restart's patience) and takes calls again.
TEST(LabInProcess, RestartedAdapterClosesACallThatCameUpMeanwhile) {
    const std::string text = "scenario \"restart while a call comes up\"\n"
                             "machine A\n  adapter 0 card 77 number 100\n  answer accept\n"
                             "machine B\n  adapter 0 card 106 number 200\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 100ms call c1 B.0 100\n"
                             "at +20ms call c2 B.0 100\n"
                             "at +40ms restart A.0\n"
                             "at +3s   expect c1 idle\n"
                             "at +0ms  expect c2 idle\n"
                             "at +11s  call c3 B.0 100\n"
                             "at +1s   expect c3 connected\n"
                             "at +0ms  hangup c3 A\n"
                             "at +3s   expect c3 idle\n";
    LabRun r = run(text, [](lab::RunOptions& opt) {
        opt.lineTime = true;
        opt.quiet = false;
    });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    // A call came up at A after the first close (else the test shows nothing).
    ASSERT_NE(r.summary.find("A.0  call c2 connected"), std::string::npos) << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// An adapter halted while its client is still dialling a call (a board
// restarted at the dial, a USB adapter pulled while its call waits for the
// network): the client closes that call too before the adapter halts, so
// the make-call ends (not connected) instead of being left pending under
// the halt, and the adapter takes calls again.
TEST(LabInProcess, AdapterHaltedDuringADialEndsTheCallFirst) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"board restarted", "scenario \"restart at the dial\"\n"
                            "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                            "machine B\n  adapter 0 card 21 lines 2 number 200\n  answer accept\n"
                            "wire A.0 B.0\n"
                            "at 100ms call c1 A.0 200\n"
                            "at +0ms  restart A.0\n"
                            "at +4s   expect c1 idle\n"
                            "at +11s  call c2 A.0 200\n"
                            "at +1s   expect c2 connected\n"
                            "at +0ms  hangup c2 A\n"
                            "at +3s   expect c2 idle\n"},
        {"USB adapter pulled", "scenario \"unplug during the dial\"\n"
                               "machine A\n  adapter 0 card 86 number 100\n"
                               "machine B\n  adapter 0 card 44 number 200\n"
                               "wire A.0 B.0\n"
                               "at 100ms activate B.0\n"
                               "at +200ms call c1 A.0 200\n"
                               "at +50ms unplug A.0\n"
                               "at +0ms  plug A.0\n"
                               "at +1s   expect c1 idle\n"
                               "at +0ms  activate B.0\n"
                               "at +200ms expect layer1 A.0 active\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LabRun r = run(c.text, [](lab::RunOptions& opt) { opt.quiet = false; });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
        const size_t ended = r.summary.find("A.0  call c1 not connected (status 0xc0000001)");
        EXPECT_NE(ended, std::string::npos) << r.summary;
        EXPECT_LT(ended, r.summary.find("machine A: adapter 0 halted")) << r.summary;
    }
}

// The far end hangs up while the application reads nothing and its port's
// receive ring is full: NO CARRIER waits for the application to read the
// data, then follows them; the port answers AT again.
TEST(LabPorts, NoCarrierWaitsForAFullReceiveRingToBeRead) {
    const char* text = "scenario \"no carrier after the data\"\n"
                       "machine A\n  adapter 0 card 21 lines 2 number 100\n  port COM1\n"
                       "machine B\n  adapter 0 card 21 lines 2 number 200\n  port COM1\n"
                       "wire A.0 B.0\n"
                       "at 100ms  write A.COM1 \"ATD200\\r\"\n"
                       "at +0ms   read B.COM1 \"RING\" within 2s\n"
                       "at +500ms write B.COM1 \"ATA\\r\"\n"
                       "at +0ms   read B.COM1 \"CONNECT\" within 2s\n"
                       "at +500ms stop-reading B.COM1\n"
                       "at +0ms   send A.COM1 20000\n"
                       "at +1500ms drop-dtr A.COM1\n"
                       "at +2s    go-reading B.COM1\n"
                       "at +0ms   read B.COM1 \"NO CARRIER\" within 2s\n"
                       "at +100ms raise-dtr A.COM1\n"
                       "at +1s    write B.COM1 \"AT\\r\"\n"
                       "at +0ms   read B.COM1 \"OK\" within 1s\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// Port B calls port A, which answers.
const char* const kPortCallUp = "machine A\n  adapter 0 card 21 lines 2 number 100\n  port COM1\n"
                                "machine B\n  adapter 0 card 21 lines 2 number 200\n  port COM1\n"
                                "wire A.0 B.0\n"
                                "at 100ms  write A.COM1 \"ATS0=1\\r\"\n"
                                "at +0ms   read A.COM1 \"OK\" within 1s\n"
                                "at +100ms write B.COM1 \"ATD100\\r\"\n"
                                "at +0ms   read B.COM1 \"CONNECT\" within 5s\n"
                                "at +0ms   read A.COM1 \"CONNECT\" within 5s\n";
// B hangs up, and A answers B's next call at once.
const char* const kPortCallAgain = "at +1s    drop-dtr B.COM1\n"
                                   "at +0ms   read A.COM1 \"NO CARRIER\" within 5s\n"
                                   "at +100ms raise-dtr B.COM1\n"
                                   "at +1s    write B.COM1 \"ATD100\\r\"\n"
                                   "at +0ms   read A.COM1 \"RING\" within 5s\n"
                                   "at +0ms   read B.COM1 \"CONNECT\" within 10s\n"
                                   "at +0ms   read A.COM1 \"CONNECT\" within 10s\n";

// The far end hangs up while the application is in the middle of a long
// transfer: the application ends the transfer with the call, so that none
// of it reaches the modem as command text, and the port answers the far
// end's next call at once.
TEST(LabPorts, TransferCutByTheFarEndLeavesThePortAnswering) {
    const std::string text = std::string("scenario \"transfer cut by the far end\"\n") + kPortCallUp +
                             "at +500ms send A.COM1 600000\n" + kPortCallAgain;
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// A transfer the application wrote in pieces, text between them: when the
// far end hangs up, the rest of every piece ends with the call (the text is
// still written), so the port answers the next call at once. When the
// application closes the port in the middle of one and opens it again, what
// it writes then goes to the modem as it stands.
TEST(LabPorts, TransferOfSeveralSendsEndsWithTheCallAndNotAcrossAClose) {
    const std::string head = std::string("scenario \"transfer of several sends\"\n") + kPortCallUp +
                             "at +500ms send A.COM1 600000\n"
                             "at +0ms   write A.COM1 \"x\"\n"
                             "at +0ms   send A.COM1 10\n";
    const char* const tails[] = {
        kPortCallAgain,
        "at +1s    close A.COM1\n"
        "at +500ms open A.COM1\n"
        "at +100ms write A.COM1 \"AT\\r\"\n"
        "at +0ms   read A.COM1 \"OK\" within 2s\n",
    };
    for (const char* tail : tails) {
        SCOPED_TRACE(tail);
        LabRun r = run(head + tail, [](lab::RunOptions& opt) { opt.lineTime = true; });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
    }
}

// Two ports dialling each other a few milliseconds apart, so that the far
// end's call meets the dialling channel while it is set up: whichever call
// gives way, no port is left ringing for a call that nobody places. Once
// both drop DTR, each port dials the other and connects.
TEST(LabPorts, PortsDiallingEachOtherAtOnceLeaveNoCallBehind) {
    for (int apart = 0; apart <= 8; ++apart) {
        SCOPED_TRACE(std::to_string(apart) + " ms apart");
        const std::string text = "scenario \"crossing dials\"\n"
                                 "machine A\n  adapter 0 card 21 lines 2 number 100\n  port COM1\n"
                                 "machine B\n  adapter 0 card 21 lines 2 number 200\n  port COM1\n"
                                 "wire A.0 B.0\n"
                                 "at 1s    write B.COM1 \"ATD100\\r\"\n"
                                 "at +" + std::to_string(apart) + "ms write A.COM1 \"ATD200\\r\"\n"
                                 "at +5700ms drop-dtr A.COM1\n"
                                 "at +0ms   drop-dtr B.COM1\n"
                                 "at +1s    raise-dtr A.COM1\n"
                                 "at +0ms   raise-dtr B.COM1\n"
                                 "at +1s    write A.COM1 \"ATD200\\r\"\n"
                                 "at +0ms   read B.COM1 \"RING\" within 5s\n"
                                 "at +500ms write B.COM1 \"ATA\\r\"\n"
                                 "at +0ms   read A.COM1 \"CONNECT\" within 5s\n"
                                 "at +0ms   read B.COM1 \"CONNECT\" within 5s\n"
                                 "at +500ms drop-dtr A.COM1\n"
                                 "at +0ms   read B.COM1 \"NO CARRIER\" within 5s\n"
                                 "at +500ms raise-dtr A.COM1\n"
                                 "at +1s    write B.COM1 \"ATD100\\r\"\n"
                                 "at +0ms   read A.COM1 \"RING\" within 5s\n"
                                 "at +500ms write A.COM1 \"ATA\\r\"\n"
                                 "at +0ms   read A.COM1 \"CONNECT\" within 5s\n"
                                 "at +0ms   read B.COM1 \"CONNECT\" within 5s\n";
        LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
    }
}

// Every port of a machine dials at the same instant: 33 ports on each of
// two primary-rate boards of 30 B channels (the unkeyed ports of A more than
// the port list of the port driver's parameters holds, B's bound to a number
// each). 30 calls connect and carry data both ways, byte for byte, with
// every third port at B not reading until its receive ring is full; the
// three dials beyond the channels answer ERROR. Odd ports hang up with the
// escape and ATH, even ones drop DTR, all at once; every port answers OK
// and a second round connects on the same ports.
TEST(LabPorts, ThirtyPortsOnAPrimaryRateBoardCallAtOnceAndAgain) {
    constexpr int kPorts = 33, kChannels = 30;
    std::string text = "scenario \"many ports\"\n";
    for (const char* m : {"A", "B"}) {
        const bool b = m[0] == 'B';
        text += std::string("machine ") + m + "\n  adapter 0 card 23 number " + (b ? "2000" : "1000");
        if (b)
            for (int k = 1; k <= kPorts; ++k) text += " number " + std::to_string(2000 + k);
        text += "\n  line 0 BChnCnt = dword:" + std::to_string(kChannels) + "\n";
        for (int k = 1; k <= kPorts; ++k)
            text += "  port COM" + std::to_string(k) + (b ? " bind 0 msn " + std::to_string(2000 + k) : "") + "\n";
    }
    text += "wire A.0 B.0\n";
    // One step of the script: the actions for the ports `from` to `to` (an
    // empty one is left out), the first after `wait`, the others with it.
    auto step = [&](const char* wait, int from, int to, const std::function<std::string(int)>& action) {
        for (int k = from; k <= to; ++k) {
            const std::string a = action(k);
            if (a.empty()) continue;
            text += std::string("at ") + wait + " " + a + "\n";
            wait = "+0ms";
        }
    };
    auto port = [](const char* m, int k) { return std::string(m) + ".COM" + std::to_string(k); };
    for (int round = 0; round < 2; ++round) {
        const int dials = round ? kChannels : kPorts;
        step(round ? "+1s" : "1s", 1, dials,
             [&](int k) { return "write " + port("A", k) + " \"ATD" + std::to_string(2000 + k) + "\\r\""; });
        step("+0ms", 1, kChannels, [&](int k) { return "read " + port("B", k) + " \"RING\" within 5s"; });
        step("+0ms", kChannels + 1, dials, [&](int k) { return "read " + port("A", k) + " \"ERROR\" within 5s"; });
        step("+3s", 1, kChannels, [&](int k) { return "write " + port("B", k) + " \"ATA\\r\""; });
        for (const char* m : {"A", "B"})
            step("+0ms", 1, kChannels, [&](int k) { return "read " + port(m, k) + " \"CONNECT\" within 10s"; });
        step("+3s", 1, kChannels, [&](int k) { return k % 3 ? "" : "stop-reading " + port("B", k); });
        for (const char* m : {"A", "B"})
            step("+0ms", 1, kChannels, [&](int k) { return "send " + port(m, k) + " 20000"; });
        step("+6s", 1, kChannels, [&](int k) { return k % 3 ? "" : "go-reading " + port("B", k); });
        step("+6s", 1, kChannels, [&](int k) { return k % 2 ? "write " + port("A", k) + " \"+++\"" : ""; });
        step("+1500ms", 1, kChannels, [&](int k) {
            return k % 2 ? "write " + port("A", k) + " \"ATH\\r\"" : "drop-dtr " + port("A", k);
        });
        step("+0ms", 1, kChannels, [&](int k) { return "read " + port("B", k) + " \"NO CARRIER\" within 10s"; });
        step("+3s", 1, kChannels, [&](int k) { return k % 2 ? "" : "raise-dtr " + port("A", k); });
        step("+500ms", 1, kPorts, [&](int k) { return "write " + port("A", k) + " \"AT\\r\""; });
        for (const char* m : {"A", "B"}) {
            if (m[0] == 'B') step("+0ms", 1, kPorts, [&](int k) { return "write " + port(m, k) + " \"AT\\r\""; });
            step("+0ms", 1, kPorts, [&](int k) { return "read " + port(m, k) + " \"OK\" within 2s"; });
        }
    }
    for (const char* m : {"A", "B"})
        for (int k = 1; k <= kChannels; ++k) text += "expect port " + port(m, k) + " intact >= 20000\n";
    LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// The second call c2 over the virtual adapter A.1, once it is dialled:
// it connects, carries data both ways and is hung up.
const char* const kSecondVirtualCall = "at +1s    expect c2 connected\n"
                                       "at +10ms  send c2 A 10x300\n"
                                       "at +0ms   send c2 B 10x100\n"
                                       "at +1s    expect c2 bytes B >= 3000\n"
                                       "at +0ms   expect c2 bytes A >= 1000\n"
                                       "at +10ms  hangup c2 A\n"
                                       "at +2s    expect c2 idle\n";

// A virtual adapter bound to a controller of a board whose own adapter is
// restarted: its call there closes, and once the board is back it calls
// through the new controller again (a basic-rate board, the second
// controller of a 4BRI board, the third of a multi-PRI board over DMA
// rings; and an adapter of many lines whose check comes while the board
// is loaded again); nothing is left behind.
TEST(LabInProcess, VirtualAdapterCallsAgainAfterItsBoardRestarts) {
    struct Board {
        const char* name;
        const char* own;
        const char* far;
        const char* lines;   // of the virtual adapter
        const char* restart; // after the call's data
    };
    const Board boards[] = {
        {"BRI", "  adapter 0 card 21 number 100\n  line 0 CardName = sz:\"CtlA\"\n",
         "  adapter 0 card 21 number 200\n", "1", "+500ms"},
        {"4BRI", "  adapter 0 card 53 number 100\n  line 1 CardName = sz:\"CtlA\"\n",
         "  adapter 0 card 53 number 200\n", "1", "+500ms"},
        {"multi-PRI",
         "  adapter 0 card 114 lines 8 number 100\n  line 2 CardName = sz:\"CtlA\"\n"
         "  vendor vidi_mode = dword:1\n",
         "  adapter 0 card 23 lines 30 number 200\n", "1", "+500ms"},
        {"4BRI, checked while loaded", "  adapter 0 card 53 number 100\n  line 1 CardName = sz:\"CtlA\"\n",
         "  adapter 0 card 53 number 200\n", "12", "+900ms"},
    };
    for (const Board& b : boards) {
        SCOPED_TRACE(b.name);
        const std::string text = "scenario \"virtual adapter over a restarted board\"\n"
                                 "machine A\n" + std::string(b.own) +
                                 "  adapter 1 card 0 lines " + b.lines + "\n  line 0 BindTo = sz:\"CtlA\"\n"
                                 "machine B\n" + std::string(b.far) + "  answer accept\n"
                                 "wire A.0 B.0\n"
                                 "at 1s     call c1 A.1 200\n"
                                 "at +1s    expect c1 connected\n"
                                 "at +10ms  send c1 A 10x200\n"
                                 "at " + b.restart + " restart A.0\n"
                                 "at +3s    expect c1 idle\n"
                                 "at +0ms   call c2 A.1 200\n" +
                                 kSecondVirtualCall +
                                 "expect c1 bytes B >= 2000\n";
        LabRun r = run(text);
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_EQ(r.stats.callsConnected, 2u);
    }
}

// A cable pulled while a port's call is set up: at the caller just after
// ATD, before anything answers its call, and at the callee while it answers
// (S0=1) before the call connects. The port whose line lost its cable gives
// its call up (NO CARRIER) and is back in command state at once; once the
// cable is back, A's call connects.
TEST(LabPorts, CableLostWhileACallIsSetUpEndsThePortsCall) {
    for (const char* side : {"A", "B"}) {
        for (int ms = 1; ms <= 8; ++ms) {
            SCOPED_TRACE(std::string(side) + "'s cable pulled " + std::to_string(ms) + " ms after ATD");
            const std::string text = std::string("scenario \"cable lost in the set-up\"\n"
                                                 "machine A\n  adapter 0 card 21 lines 2 number 100\n  port COM1\n"
                                                 "machine B\n  adapter 0 card 21 lines 2 number 200\n  port COM1\n"
                                                 "wire A.0 B.0\n"
                                                 "at 100ms  write B.COM1 \"ATS0=1\\r\"\n"
                                                 "at +0ms   read B.COM1 \"OK\" within 1s\n"
                                                 "at 1s     write A.COM1 \"ATD200\\r\"\n"
                                                 "at +") +
                                     std::to_string(ms) + "ms pull-cable " + side +
                                     ".0\n"
                                     "at +500ms write " + side + ".COM1 \"ATE1V1\\r\"\n"
                                     "at +0ms   read " + side + ".COM1 \"ATE1V1\\r\\r\\nOK\" within 1s\n"
                                     "at +500ms plug-cable " + side + ".0\n"
                                     "at +3s    write A.COM1 \"ATD200\\r\"\n"
                                     "at +0ms   read A.COM1 \"CONNECT\" within 5s\n"
                                     "at +0ms   read B.COM1 \"CONNECT\" within 5s\n"
                                     "at +1s    drop-dtr A.COM1\n"
                                     "at +0ms   read B.COM1 \"NO CARRIER\" within 5s\n";
            LabRun r = run(text, [](lab::RunOptions& opt) { opt.lineTime = true; });
            if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
            ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
        }
    }
}

// A virtual adapter bound to a board's controller when the board's own
// instance resets that controller without a trap: the system powers the
// board off and on, or a signalling ASSIGN or listen request of the board's
// own line times out and the instance is reset (a basic-rate board, the
// second controller of a 4BRI board, the third of a multi-PRI board over
// DMA rings, a multiplexed adapter over a basic-rate board). The virtual
// adapter's call closes with the controller, and it calls through the
// controller again afterwards, data both ways, with nothing left behind. A
// dial over it while the board is powered off is refused at once.
TEST(LabInProcess, VirtualAdapterCallsAgainAfterItsBoardsOwnReset) {
    enum class Fault { None, Assign, Listen };
    struct Case {
        const char* name;
        const char* board;
        const char* virt;
        const char* reset; // the board's reset, during the virtual adapter's call
        Fault fault;       // the board's first such request is never answered
        const char* far = "  adapter 0 card 21 number 200\n";
    };
    const char* const bri = "  adapter 0 card 21 lines 2 number 100\n  line 0 CardName = sz:\"CtlA\"\n";
    const char* const bri4 = "  adapter 0 card 53 lines 2 number 100\n  line 1 CardName = sz:\"CtlA\"\n";
    const char* const mpri = "  adapter 0 card 114 lines 8 number 100\n  line 2 CardName = sz:\"CtlA\"\n"
                             "  vendor vidi_mode = dword:1\n";
    const char* const pri = "  adapter 0 card 23 lines 30 number 200\n";
    const char* const bound = "  adapter 1 card 0 lines 1\n  line 0 BindTo = sz:\"CtlA\"\n";
    const char* const muxed = "  adapter 1 card 76 lines 1\n  line 0 Combine = multi_sz:\"CtlA\"\n";
    const char* const power = "at +10ms  power A.0 d3\nat +2s    power A.0 d0\n";
    const char* const timedOut = "at +12s   expect trace A \"Sig request timed out\"\n";
    const Case cases[] = {
        {"powered off and on", bri, bound, power, Fault::None},
        {"dialled while powered off", bri, bound,
         "at +10ms  power A.0 d3\nat +500ms call c3 A.1 200\nat +2s    expect c3 idle\nat +0ms   power A.0 d0\n",
         Fault::None},
        {"signalling ASSIGN timed out", bri, bound, timedOut, Fault::Assign},
        {"listen request timed out", bri, bound, timedOut, Fault::Listen},
        {"4BRI powered off and on", bri4, bound, power, Fault::None},
        {"4BRI signalling ASSIGN timed out", bri4, bound, timedOut, Fault::Assign},
        {"multi-PRI powered off and on", mpri, bound, power, Fault::None, pri},
        {"multiplexed, powered off and on", bri, muxed, power, Fault::None},
        {"multiplexed, signalling ASSIGN timed out", bri, muxed, timedOut, Fault::Assign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "scenario \"virtual adapter over a board reset by itself\"\n"
                                 "machine A\n" + std::string(c.board) + "  vendor AutomaticReset = dword:1\n" +
                                 c.virt +
                                 "machine B\n" + c.far + "  answer accept\n"
                                 "wire A.0 B.0\n"
                                 "at 1s     call c1 A.1 200\n"
                                 "at +1s    expect c1 connected\n"
                                 "at +10ms  send c1 A 4x200\n" +
                                 c.reset +
                                 "at +3s    expect c1 idle\n"
                                 "at +5s    call c2 A.1 200\n" +
                                 kSecondVirtualCall +
                                 "expect c1 bytes B >= 800\n"
                                 "expect no-trace A \"not assigned here\"\n";
        int faulted = 0;
        LabRun r = run(text, [&c, &faulted](lab::RunOptions& opt) {
            if (c.fault == Fault::None) return;
            opt.boardFault = [&c, &faulted](const std::string& machine, uint32_t adapter, lab::SimBoard& board,
                                            const std::vector<sim::IdiController*>& controllers) {
                if (machine != "A" || adapter != 0) return;
                if (c.fault == Fault::Assign)
                    board.leaveSignallingAssignsUnanswered(1, 0, 0);
                else
                    controllers[0]->leaveUnanswered(INDICATE_REQ, 1, 0, 0);
                ++faulted;
            };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(faulted, c.fault == Fault::None ? 0 : 1);
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_EQ(r.stats.callsConnected, 2u);
        EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
    }
}

// A seeded soak through the lab's runner in-process: three pairs of machines
// (two basic-rate boards, two primary-rate boards, two basic-rate boards with
// serial ports) each go through a random sequence of episodes: data calls
// with bytes both ways (checked byte for byte by the runner), shorthold and
// resume, several calls at once, crossing calls, busy and unknown numbers,
// cables pulled and plugged back, controllers trapped and reset, adapters
// halted and initialised again; on the
// ports ATD/RING/ATA, data both ways, +++/ATH or a DTR drop, a busy number,
// a number nobody answers, traps and pulled cables. Every episode ends with
// its calls idle at both ends; the run ends with both drivers taking a call
// again on every pair, then halts and unloads: the runner's verifier and
// pool checks must find nothing left.
//
// TELBRIX_SOAK_SEEDS=<first>-<last> and TELBRIX_SOAK_EPISODES=<n> run
// other seeds and longer soaks; TELBRIX_SOAK_WRAP_MS=<ms> runs them across
// the wrap of the drivers' 32-bit millisecond up-time, that far into each run.
const char* const kSoakMachines = "scenario \"soak\"\n"
                                  "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                                  "  vendor AutomaticReset = dword:1\n"
                                  "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n"
                                  "  answer accept\n"
                                  "machine B\n  adapter 0 card 21 lines 2 number 200\n"
                                  "  vendor AutomaticReset = dword:1\n"
                                  "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n"
                                  "  answer accept\n"
                                  "machine C\n  adapter 0 card 23 lines 30 number 300\n"
                                  "  vendor AutomaticReset = dword:1\n  answer accept\n"
                                  "machine D\n  adapter 0 card 23 lines 30 number 400\n"
                                  "  vendor AutomaticReset = dword:1\n  answer accept\n"
                                  "machine E\n  adapter 0 card 21 lines 2 number 500\n"
                                  "  vendor AutomaticReset = dword:1\n  port COM1\n"
                                  "machine F\n  adapter 0 card 21 lines 2 number 600\n"
                                  "  vendor AutomaticReset = dword:1\n  port COM1\n"
                                  "wire A.0 B.0 C.0 D.0 E.0 F.0\n";

// One pair's script: actions at absolute times, the pair's clock moving on
// episode by episode.
struct Lane {
    std::string m[2];      // machines
    std::string number[2]; // their numbers
    uint64_t t = 0;        // ms
    std::vector<std::pair<uint64_t, std::string>> actions;
    uint64_t portRx[2] = {0, 0};
    int calls = 0;
    bool modem = false; // its calls are modem calls (analog lines), far slower than 64 kbit/s

    void at(uint64_t dt, const std::string& action) {
        t += dt;
        actions.emplace_back(t, action);
    }
    std::string name(const char* what) { return m[0] + std::string(what) + std::to_string(calls++); }
};

// The port soak: serial ports over basic-rate boards, over primary-rate
// boards and over the two analog boards (one dialling on an analog line),
// each pair on a network of its own. Random AT sessions between the pair's
// ports: dialled and answered by ATA or after rings (S0), data both ways
// checked byte for byte, also while the receiving application reads nothing
// for a time or holds RTS down; escapes back on line (ATO) with more data;
// the call ends by +++ and ATH, a DTR drop or the far end hanging up in mid
// transfer, and is often dialled again at once; busy numbers and numbers
// nobody answers; profiles loaded with ATZn (X.75, V.110, V.120,
// transparent); fax class 2 pages between the analog boards; traps and
// pulled cables; dials given up by a keypress, both ports dialling each
// other, DTR drops while ringing. The run ends with every port
// dialling and answering once more; the runner's verifier and pool checks
// must find nothing left.
//
// TELBRIX_SOAK_SEEDS=<first>-<last> and TELBRIX_SOAK_EPISODES=<n> run other
// seeds and longer soaks (of each soak).
const char* const kPortSoakMachines = "scenario \"port soak\"\n"
                                      "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                                      "  vendor AutomaticReset = dword:1\n  port COM1\n"
                                      "machine B\n  adapter 0 card 21 lines 2 number 200\n"
                                      "  vendor AutomaticReset = dword:1\n  port COM1\n"
                                      "machine C\n  adapter 0 card 23 lines 30 number 300\n"
                                      "  vendor AutomaticReset = dword:1\n  port COM1\n"
                                      "machine D\n  adapter 0 card 23 lines 30 number 400\n"
                                      "  vendor AutomaticReset = dword:1\n  port COM1\n"
                                      "machine E\n  adapter 0 card 77 number 500\n"
                                      "  port COM1 profile 5 bind 0 linetype 2\n"
                                      "machine F\n  adapter 0 card 106 number 600\n  port COM1 profile 5\n"
                                      "wire A.0 B.0\nwire C.0 D.0\nwire E.0 F.0\n";

// The analog soak: three pairs over analog boards (of card types the seed
// picks from the analog family: PCI and PCI Express, two, four or eight
// lines), each on a network of its own. A and B carry the miniport's
// clients only: modem calls with async PPP over them, one to three at once,
// hung up at random moments, crossing, busy, traps, pulled cables. C and D
// carry serial ports with the miniport loaded beside them (its client
// places no calls): the port soak's sessions, telephony calls with the
// speech service, dials and hang-ups at random moments. E and F carry both
// on one line each: the miniport's call holds the line, so a port call
// beside it rings the port. Every fourth round one pair's adapter is
// restarted during its calls (also under the port driver) while the other
// pairs wait. The run ends with every pair taking calls again; the runner's
// verifier and pool checks must find nothing left.
std::string analogSoakMachines(const uint32_t (&card)[6]) {
    struct Machine {
        const char* name;
        const char* adapter; // after its card type
        const char* rest;
    };
    static const Machine kMachines[6] = {
        {"A", " number 100", "  answer accept\n"},
        {"B", " number 200", "  answer accept\n"},
        {"C", " number 300", "  port COM1 profile 5 bind 0 linetype 2\n"},
        {"D", " number 400", "  port COM1 profile 5\n"},
        {"E", " lines 1 number 500", "  answer accept\n  port COM1 profile 5\n"},
        {"F", " lines 1 number 600", "  answer accept\n  port COM1 profile 5\n"},
    };
    std::string text = "scenario \"analog soak\"\n";
    for (int i = 0; i < 6; ++i)
        text += std::string("machine ") + kMachines[i].name + "\n  adapter 0 card " +
                std::to_string(card[i]) + kMachines[i].adapter + "\n  vendor AutomaticReset = dword:1\n" +
                kMachines[i].rest;
    return text + "wire A.0 B.0\nwire C.0 D.0\nwire E.0 F.0\n";
}

// A port pair of the port soak: what each port's application received of
// whole sends so far, and how the modems stand.
struct PortLane : Lane {
    bool analog = false;
    uint32_t profile = 0;              // the profile both ports run
    bool autoAnswer[2] = {false, false}; // S0=1
    uint64_t biggest[2] = {0, 0};      // the longest send each port received whole
};

// A fax page of five T.4 lines and RTC, as the application writes it (\x: a byte).
const char* const kFaxPage =
    "\\x00\\x18\\x31\\x53\\x75\\x97\\xb9\\xdb\\xfd\\x1f\\x31\\x53\\x75\\x97\\xb9\\xdb\\xfd\\x1f\\x33\\x55\\x77\\x09\\x80\\x33\\x55\\x77\\x99\\xbb\\xdd\\xff\\x11\\x33\\x55\\x77\\x99\\xbb\\xdd\\xff\\x31\\x53\\x75\\x97\\xb9\\x00\\x58\\x75\\x97\\xb9\\xdb\\xfd\\x1f\\x31\\x53\\x75\\x97\\xb9\\xdb\\xfd\\x1f\\x33\\x55\\x77\\x99\\xbb\\x0d\\x80\\x77\\x99\\xbb\\xdd\\xff\\x11\\x33\\x55\\x77\\x99\\xbb\\xdd\\xff\\x31\\x53\\x75\\x97\\xb9\\xdb\\xfd\\x00\\x98\\xb9\\xdb\\xfd\\x1f\\x31\\x53\\x75\\x97\\xb9\\xdb\\xfd\\x1f\\x33\\x55\\x77\\x99\\xbb\\xdd\\xff\\x01\\x80\\x00\\x08\\x80\\x00\\x08\\x80\\x00\\x08\\x10\\x03";

struct Soak {
    std::mt19937 rng;
    explicit Soak(uint32_t seed) : rng(seed) {}
    uint32_t pick(uint32_t n) { return uint32_t(rng() % n); }
    bool coin() { return pick(2) == 0; }

    // Data on an up call, from the caller and then (perhaps) the callee:
    // the time it takes at 64 kbit/s (or the modems' rate) with room to spare.
    uint64_t data(Lane& l, const std::string& c, int caller) {
        uint64_t bytes[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            if (side == 1 && pick(3) == 0) break;
            const uint32_t n = 1 + pick(l.modem ? 8 : 20), size = 5 + pick(l.modem ? 600 : 1400);
            const int from = side ? 1 - caller : caller;
            l.at(10, "send " + c + " " + l.m[from] + " " + std::to_string(n) + "x" + std::to_string(size));
            bytes[side] = uint64_t(n) * size;
        }
        return 1000 + (bytes[0] + bytes[1]) / (l.modem ? 2 : 6);
    }

    // ---- the miniport pairs
    void dataCall(Lane& l, bool pri) {
        const int caller = int(pick(2));
        const uint32_t links = pri ? 1 + pick(5) : 1;
        std::vector<std::string> cs;
        for (uint32_t k = 0; k < links; ++k) {
            cs.push_back(l.name("d"));
            l.at(0, "call " + cs.back() + " " + l.m[caller] + ".0 " + l.number[1 - caller]);
        }
        l.t += 2000;
        for (auto& c : cs)
            l.at(0, "expect " + c + " connected");
        uint64_t wait = 0;
        for (auto& c : cs)
            wait = std::max(wait, data(l, c, caller));
        if (!pri && pick(3) == 0) {
            // Quiet past the shorthold time, then new data brings it back.
            l.at(wait + 5000, "send " + cs[0] + " " + l.m[caller] + " 3x100");
            wait = 2000;
        }
        const uint32_t how = pick(4);
        for (auto& c : cs) {
            const int who = how == 3 ? int(pick(2)) : caller;
            if (how == 2 && c == cs[0])
                l.at(wait, "hangup " + c + " both");
            else
                l.at(c == cs[0] ? wait : 0, "hangup " + c + " " + l.m[who] + " when-delivered");
        }
        // A call on shorthold closes by a resume first: redials 3 s apart, and
        // signalling calls 7 s apart when both machines' calls cross.
        l.t += 20000;
        for (auto& c : cs)
            l.at(0, "expect " + c + " idle");
    }

    void crossing(Lane& l) {
        const std::string a = l.name("x"), b = l.name("x");
        l.at(0, "call " + a + " " + l.m[0] + ".0 " + l.number[1]);
        l.at(pick(2) ? 0 : 1000, "call " + b + " " + l.m[1] + ".0 " + l.number[0]);
        l.at(1500, "expect " + a + " connected");
        l.at(0, "expect " + b + " connected");
        const uint64_t wa = data(l, a, 0);
        const uint64_t w = std::max(wa, data(l, b, 1));
        l.at(w, "hangup " + a + " " + l.m[pick(2)] + " when-delivered");
        l.at(10, "hangup " + b + " " + l.m[pick(2)] + " when-delivered");
        l.at(20000, "expect " + a + " idle");
        l.at(0, "expect " + b + " idle");
    }

    void refused(Lane& l) {
        const int caller = int(pick(2));
        const std::string c = l.name("r");
        const bool busy = coin();
        const std::string number = busy ? l.number[1 - caller] : std::string("999");
        if (busy) l.at(0, "busy " + number + " on");
        l.at(10, "call " + c + " " + l.m[caller] + ".0 " + number);
        l.at(3000, "expect " + c + " not-connected");
        l.at(0, "expect " + c + " idle");
        if (busy) l.at(0, "busy " + number + " off");
    }

    void fault(Lane& l, bool trap, bool pri) {
        const int caller = int(pick(2));
        const std::string c = l.name(trap ? "t" : "p");
        l.at(0, "call " + c + " " + l.m[caller] + ".0 " + l.number[1 - caller]);
        l.at(2000, "expect " + c + " connected");
        data(l, c, caller);
        const std::string where = l.m[pick(2)] + ".0";
        l.at(10 + pick(800), (trap ? "trap " : "pull-cable ") + where);
        if (pri) l.at(5000, "expect " + c + " idle"); // no shorthold there: the call goes with its channel
        if (!trap) l.at(1000 + pick(3000), "plug-cable " + where);
        // A call on shorthold has no channel to lose: it stays and is hung up.
        l.at(trap ? 10000 : 5000, "hangup " + c + " " + l.m[caller]);
        l.at(20000, "expect " + c + " idle");
    }

    // The operator disables and enables one end's adapter during a call:
    // its client closes the call first, the adapter halts and comes back.
    void restart(Lane& l) {
        const int caller = int(pick(2));
        const std::string c = l.name("h");
        l.at(0, "call " + c + " " + l.m[caller] + ".0 " + l.number[1 - caller]);
        l.at(2000, "expect " + c + " connected");
        data(l, c, caller);
        const uint32_t after = 10 + pick(800);
        l.at(after, "restart " + l.m[pick(2)] + ".0");
        l.at(20000, "expect " + c + " idle");
    }

    void miniportEpisode(Lane& l, bool pri) {
        switch (pick(pri ? 7 : 8)) {
        case 0:
        case 1:
        case 2:
            dataCall(l, pri);
            break;
        case 3:
            refused(l);
            break;
        case 4:
            fault(l, false, pri);
            break;
        case 5:
            fault(l, true, pri);
            break;
        case 6:
            dataCall(l, pri);
            break;
        case 7:
            crossing(l);
            break;
        }
        l.t += 11000; // a released line takes no ring for ten seconds
    }

    // ---- the port pair
    std::string port(Lane& l, int side) { return l.m[side] + ".COM1"; }

    // Dials from `caller`, the other rings and answers: both connected.
    void portConnect(Lane& l, int caller) {
        const int callee = 1 - caller;
        l.at(0, "write " + port(l, caller) + " \"ATD" + l.number[callee] + "\\r\"");
        l.at(0, "read " + port(l, callee) + " \"RING\" within 5s");
        l.at(500 + pick(2000), "write " + port(l, callee) + " \"ATA\\r\"");
        l.at(0, "read " + port(l, caller) + " \"CONNECT\" within 10s");
        l.at(0, "read " + port(l, callee) + " \"CONNECT\" within 10s");
    }

    uint64_t portData(Lane& l, int caller) {
        uint64_t total = 0;
        l.t += 3000;
        for (int side = 0; side < 2; ++side) {
            if (pick(4) == 0) continue;
            const uint32_t n = 1 + pick(20000);
            const int from = side ? 1 - caller : caller;
            l.at(0, "send " + port(l, from) + " " + std::to_string(n));
            l.portRx[1 - from] += n;
            total += n;
        }
        const uint64_t w = 2000 + total / 5;
        for (int side = 0; side < 2; ++side)
            l.at(side ? 0 : w,
                 "expect port " + port(l, side) + " bytes >= " + std::to_string(l.portRx[side]));
        return w;
    }

    void portCall(Lane& l) {
        const int caller = int(pick(2));
        portConnect(l, caller);
        portData(l, caller);
        const int who = int(pick(2));
        if (coin()) {
            l.at(1500, "write " + port(l, who) + " \"+++\"");
            l.at(0, "read " + port(l, who) + " \"OK\" within 3s");
            l.at(1500, "write " + port(l, who) + " \"ATH\\r\"");
            l.at(0, "read " + port(l, who) + " \"OK\" within 2s");
        } else {
            l.at(100, "drop-dtr " + port(l, who));
            l.at(1000, "raise-dtr " + port(l, who));
        }
        l.at(0, "read " + port(l, 1 - who) + " \"NO CARRIER\" within 5s");
    }

    void portRefused(Lane& l) {
        const int caller = int(pick(2));
        const std::string number = l.number[1 - caller];
        if (coin()) {
            l.at(0, "busy " + number + " on");
            l.at(10, "write " + port(l, caller) + " \"ATD" + number + "\\r\"");
            l.at(0, "read " + port(l, caller) + " \"BUSY\" within 10s");
            l.at(10000, "busy " + number + " off");
        } else {
            l.at(0, "no-answer " + number + " 4s");
            l.at(10, "write " + port(l, caller) + " \"ATD" + number + "\\r\"");
            l.at(0, "read " + port(l, 1 - caller) + " \"RING\" within 5s");
            l.at(0, "read " + port(l, caller) + " \"NO ANSWER\" within 10s");
            l.at(10000, "no-answer " + number + " 0s");
        }
    }

    void portFault(Lane& l, bool trap) {
        const int caller = int(pick(2));
        portConnect(l, caller);
        l.at(2000, "send " + port(l, caller) + " 2000");
        l.portRx[1 - caller] += 0; // may be cut off: no expectation on it
        const int where = int(pick(2));
        l.at(10 + pick(500), (trap ? "trap " : "pull-cable ") + l.m[where] + ".0");
        l.at(0, "read " + port(l, 0) + " \"NO CARRIER\" within 10s");
        l.at(0, "read " + port(l, 1) + " \"NO CARRIER\" within 10s");
        if (!trap) l.at(1000 + pick(2000), "plug-cable " + l.m[where] + ".0");
        l.t += trap ? 10000 : 5000;
    }

    void portEpisode(Lane& l) {
        switch (pick(6)) {
        case 0:
        case 1:
        case 2:
            portCall(l);
            break;
        case 3:
            portRefused(l);
            break;
        case 4:
            portFault(l, false);
            break;
        case 5:
            portFault(l, true);
            break;
        }
        l.t += 11000;
    }

    // The whole script: `episodes` on each pair, then one more call each.
    std::string script(int episodes) {
        Lane bri{{"A", "B"}, {"100", "200"}, 100, {}, {0, 0}, 0};
        Lane pri{{"C", "D"}, {"300", "400"}, 100, {}, {0, 0}, 0};
        Lane ports{{"E", "F"}, {"500", "600"}, 100, {}, {0, 0}, 0};
        for (int s = 0; s < 2; ++s)
            ports.at(s ? 0 : 0, "write " + port(ports, s) + " \"ATX4\\r\"");
        ports.at(0, "read E.COM1 \"OK\" within 1s");
        ports.at(0, "read F.COM1 \"OK\" within 1s");
        ports.t += 1000;
        for (int e = 0; e < episodes; ++e) {
            miniportEpisode(bri, false);
            miniportEpisode(pri, true);
            portEpisode(ports);
            if (e % 4 != 3) continue;
            // A halt and initialisation holds the lab's clients while the
            // driver sleeps in it: the other pairs wait meanwhile.
            const uint64_t at = std::max({bri.t, pri.t, ports.t});
            Lane& l = coin() ? bri : pri;
            l.t = at;
            restart(l);
            bri.t = pri.t = ports.t = l.t + 11000;
        }
        // Both drivers take calls again.
        dataCall(bri, false);
        dataCall(pri, true);
        portCall(ports);
        // The pairs' actions in one time order (each pair's own order kept).
        std::vector<std::pair<uint64_t, std::string>> all;
        for (Lane* l : {&bri, &pri, &ports})
            all.insert(all.end(), l->actions.begin(), l->actions.end());
        std::stable_sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.first < y.first; });
        std::string text = kSoakMachines;
        for (auto& [t, a] : all)
            text += "at " + std::to_string(t) + "ms " + a + "\n";
        return text;
    }

    // ---- the multi-controller boards
    // Calls from one adapter of `from` (a board or an adapter bound to one
    // of its controllers) to the other end at once, spread over the
    // controllers by the network (placed apart, so that each offer at the
    // far end is told of the call it belongs to); data on each, then each
    // is hung up. (A basic-rate pair's episodes of the miniport pairs place
    // one call at a time for the same reason.)
    void boardCalls(Lane& l, int from, const std::string& adapter, uint32_t n) {
        std::vector<std::string> cs;
        for (uint32_t k = 0; k < n; ++k) {
            cs.push_back(l.name("m"));
            l.at(20 + pick(3) * 20, "call " + cs.back() + " " + l.m[from] + adapter + " " + l.number[1 - from]);
        }
        l.t += 2000;
        for (auto& c : cs)
            l.at(0, "expect " + c + " connected");
        uint64_t wait = 0;
        for (auto& c : cs)
            wait = std::max(wait, data(l, c, from));
        for (auto& c : cs) {
            const uint64_t after = c == cs[0] ? wait : pick(2) * 10;
            l.at(after, "hangup " + c + " " + l.m[pick(2) ? from : 1 - from] + " when-delivered");
        }
        l.t += 20000;
        for (auto& c : cs)
            l.at(0, "expect " + c + " idle");
    }

    // The callee offers callback over the call (CBCP), the caller names its
    // number, the callee hangs up and calls back: the callback may arrive
    // at any controller of the caller's board.
    void callback(Lane& l) {
        const int caller = int(pick(2));
        const std::string c = l.name("b"), back = l.name("b");
        std::string hex;
        for (char d : l.number[caller]) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", unsigned(uint8_t(d)));
            hex += b;
        }
        const std::string named = "0208 05 01 " + hex + " 00\"";
        l.at(0, "call " + c + " " + l.m[caller] + ".0 " + l.number[1 - caller]);
        l.at(2000, "expect " + c + " connected");
        l.at(10, "frame " + c + " " + l.m[1 - caller] + " \"ff03 c029 01 01 0007 020300\"");
        l.at(10, "frame " + c + " " + l.m[caller] + " \"ff03 c029 02 01 000c " + named);
        l.at(10, "frame " + c + " " + l.m[1 - caller] + " \"ff03 c029 03 01 000c " + named);
        l.at(500, "hangup " + c + " " + l.m[1 - caller]);
        l.at(20000, "expect " + c + " idle");
        l.at(11000, "call " + back + " " + l.m[1 - caller] + ".0 " + l.number[caller]);
        l.at(2000, "expect " + back + " connected");
        const uint64_t w = data(l, back, 1 - caller);
        l.at(w, "hangup " + back + " " + l.m[pick(2)] + " when-delivered");
        l.at(20000, "expect " + back + " idle");
    }

    // The board traps while calls of its own and of the adapters bound to
    // it are set up, up or torn down; with `twice` it traps again soon
    // after its reset. Every call ends; the board's end hangs up what a
    // hold kept.
    // An adapter of the board's machine and the calls it carries at once (a
    // virtual adapter: as many as the channels of its controller).
    struct BoardAdapter {
        std::string name;
        uint32_t lines;
    };

    void boardTrap(Lane& l, const std::vector<BoardAdapter>& adapters, bool twice) {
        const int board = int(pick(2));
        std::vector<std::pair<std::string, int>> cs;
        // A call to the board hunts its controllers in turn and may take a
        // channel of the one an adapter is bound to: the bound adapters dial
        // first, so that their calls find the channels they count on.
        std::vector<std::pair<uint64_t, std::string>> dials[2];
        for (const auto& [ad, lines] : adapters) {
            const bool here = ad != ".0";
            for (uint32_t k = 0, n = 1 + pick(std::min(lines, 3u)); k < n; ++k) {
                cs.emplace_back(l.name("v"), here ? 0 : int(pick(2)));
                const auto& [c, from] = cs.back();
                const uint64_t dt = 20 + pick(2) * 30;
                dials[here ? 0 : 1].emplace_back(dt, "call " + c + " " + l.m[from] + (here ? ad : std::string(".0")) +
                                                         " " + l.number[1 - from]);
            }
        }
        for (const auto& group : dials)
            for (const auto& [dt, dial] : group) l.at(dt, dial);
        // The trap comes while they are set up, while data crosses them or
        // while they are torn down.
        const uint32_t when = pick(3);
        if (when) l.t += 2000;
        if (when == 1)
            for (auto& [c, from] : cs)
                data(l, c, from);
        if (when == 2)
            for (auto& [c, from] : cs)
                l.at(0, "hangup " + c + " " + l.m[from]);
        l.at(10 + pick(when == 2 ? 100 : 600), "trap " + l.m[board] + ".0");
        if (twice) l.at(3000 + pick(6000), "trap " + l.m[board] + ".0");
        l.t += 12000;
        for (auto& [c, from] : cs)
            l.at(0, "hangup " + c + " " + l.m[from]);
        l.t += 20000;
        for (auto& [c, from] : cs)
            l.at(0, "expect " + c + " idle");
    }

    void boardEpisode(Lane& l, bool pri, const std::vector<BoardAdapter>& adapters) {
        const uint32_t lines = adapters[0].lines;
        switch (pick(12)) {
        case 0:
        case 1:
            miniportEpisode(l, pri);
            return;
        case 2:
        case 3: {
            const int from = int(pick(2));
            boardCalls(l, from, ".0", 2 + pick(lines - 1));
            break;
        }
        case 4:
            callback(l);
            break;
        case 5:
        case 6: {
            const BoardAdapter& ad = adapters[pick(uint32_t(adapters.size()))];
            const int from = ad.name == ".0" ? int(pick(2)) : 0;
            boardCalls(l, from, ad.name, 1 + pick(ad.lines));
            break;
        }
        case 7:
        case 8:
            boardTrap(l, adapters, false);
            break;
        case 9:
            boardTrap(l, adapters, true);
            break;
        case 10:
            fault(l, false, pri);
            break;
        case 11:
            fault(l, true, pri);
            break;
        }
        l.t += 11000;
    }

    // Either end's board adapter is restarted during calls from the board
    // and from an adapter bound to it: they all close. The adapters bound
    // to a restarted board bind to its new controller and take calls again.
    void boardRestart(Lane& l, const std::vector<BoardAdapter>& adapters) {
        std::vector<std::string> cs;
        for (const auto& ad : {adapters[0], adapters[1 + pick(uint32_t(adapters.size()) - 1)]}) {
            cs.push_back(l.name("f"));
            l.at(20, "call " + cs.back() + " " + l.m[0] + ad.name + " " + l.number[1]);
        }
        l.t += 2000;
        for (auto& c : cs) data(l, c, 0);
        const uint32_t after = 10 + pick(800);
        l.at(after, "restart " + l.m[pick(2)] + ".0");
        l.t += 20000;
        for (auto& c : cs) l.at(0, "expect " + c + " idle");
    }

    // Three pairs over the boards: two 4BRI boards (one with an adapter
    // bound to its second controller), a multi-PRI board
    // over DMA rings with a virtual adapter of many lines against a PRI
    // board, a PRI rev.3 board with a virtual and a multiplexed adapter
    // against a PRI board. `episodes` on each, then each takes calls again.
    std::string boardScript(int episodes) {
        const std::string vlines[2] = {std::to_string(12 + pick(19)), std::to_string(12 + pick(19))};
        std::string text =
            "scenario \"board soak\"\n"
            "machine G\n  adapter 0 card 53 number 700\n  line 1 CardName = sz:\"BriG1\"\n"
            "  vendor AutomaticReset = dword:1\n"
            "  adapter 1 card 0 lines 12\n  line 0 BindTo = sz:\"BriG1\"\n  vendor AutomaticReset = dword:1\n"
            "  answer accept\n"
            "machine H\n  adapter 0 card 53 number 800\n"
            "  vendor AutomaticReset = dword:1\n"
            "  answer accept\n"
            "machine I\n  adapter 0 card 114 lines 8 number 710\n  line 2 CardName = sz:\"MpriI2\"\n"
            "  vendor vidi_mode = dword:1\n  vendor AutomaticReset = dword:1\n  vendor DumpMemoryToFile = dword:1\n"
            "  adapter 1 card 0 lines " + vlines[0] + "\n  line 0 BindTo = sz:\"MpriI2\"\n"
            "  vendor AutomaticReset = dword:1\n"
            "  answer accept\n"
            "machine J\n  adapter 0 card 23 lines 30 number 810\n  vendor AutomaticReset = dword:1\n"
            "  answer accept\n"
            "machine K\n  adapter 0 card 71 lines 24 number 720\n  line 0 CardName = sz:\"PriK\"\n"
            "  vendor vidi_mode = dword:1\n  vendor AutomaticReset = dword:1\n  vendor DumpMemoryToFile = dword:1\n"
            "  adapter 1 card 0 lines " + vlines[1] + "\n  line 0 BindTo = sz:\"PriK\"\n"
            "  vendor AutomaticReset = dword:1\n"
            "  adapter 2 card 76 lines 1\n  line 0 Combine = multi_sz:\"PriK\"\n"
            "  vendor AutomaticReset = dword:1\n"
            "  answer accept\n"
            "machine L\n  adapter 0 card 23 lines 30 number 820\n  vendor AutomaticReset = dword:1\n"
            "  answer accept\n"
            "wire G.0 H.0 I.0 J.0 K.0 L.0\n";
        Lane gh{{"G", "H"}, {"700", "800"}, 1500, {}, {0, 0}, 0};
        Lane ij{{"I", "J"}, {"710", "810"}, 1500, {}, {0, 0}, 0};
        Lane kl{{"K", "L"}, {"720", "820"}, 1500, {}, {0, 0}, 0};
        const std::vector<BoardAdapter> ghAd = {{".0", 8}, {".1", 2}}, ijAd = {{".0", 8}, {".1", 6}},
                                        klAd = {{".0", 12}, {".1", 6}, {".2", 1}};
        for (int e = 0; e < episodes; ++e) {
            boardEpisode(gh, false, ghAd);
            boardEpisode(ij, true, ijAd);
            boardEpisode(kl, true, klAd);
            if (e % 4 != 3) continue;
            // The other pairs wait while an adapter halts and initialises.
            const uint64_t at = std::max({gh.t, ij.t, kl.t});
            const uint32_t which = pick(3);
            Lane& l = which == 0 ? gh : which == 1 ? ij : kl;
            l.t = at;
            boardRestart(l, which == 0 ? ghAd : which == 1 ? ijAd : klAd);
            gh.t = ij.t = kl.t = l.t + 11000;
        }
        for (Lane* l : {&gh, &ij, &kl}) dataCall(*l, l != &gh);
        boardCalls(ij, 0, ".1", 2);
        boardCalls(kl, 0, ".1", 2);
        boardCalls(kl, 0, ".2", 1);
        boardCalls(gh, 0, ".1", 2);
        std::vector<std::pair<uint64_t, std::string>> all;
        for (Lane* l : {&gh, &ij, &kl})
            all.insert(all.end(), l->actions.begin(), l->actions.end());
        std::stable_sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.first < y.first; });
        for (auto& [t, a] : all)
            text += "at " + std::to_string(t) + "ms " + a + "\n";
        return text;
    }

    // ---- the port soak's pairs
    // Bytes a second through the pair's ports, with room to spare.
    uint64_t portRate(const PortLane& l) const { return l.analog ? 3000 : 6000; }

    // Dials from `caller`; the other rings and answers (ATA, or S0 does).
    // `modifiers` go in front of the number (an analog line's dial modifiers).
    void portDial(PortLane& l, int caller, const std::string& modifiers = "") {
        const int callee = 1 - caller;
        l.at(0, "write " + port(l, caller) + " \"ATD" + modifiers + l.number[callee] + "\\r\"");
        l.at(0, "read " + port(l, callee) + " \"RING\" within 5s");
        if (!l.autoAnswer[callee]) l.at(200 + pick(1500), "write " + port(l, callee) + " \"ATA\\r\"");
        l.at(0, "read " + port(l, caller) + " \"CONNECT\" within 10s");
        l.at(0, "read " + port(l, callee) + " \"CONNECT\" within 10s");
        l.t += 500;
    }

    // Data both ways, each send longer than any its port received whole
    // before, so that the longest intact run shows it arrived byte for byte;
    // perhaps the receiving application reads nothing or drops RTS meanwhile.
    void portIntactData(PortLane& l, int caller) {
        uint64_t sent[2] = {0, 0}, total = 0, held = 0;
        const int hold = pick(3) == 0 ? int(pick(2)) : -1;
        const bool rts = coin();
        if (hold >= 0) l.at(0, (rts ? "drop-rts " : "stop-reading ") + port(l, hold));
        for (int side = 0; side < 2; ++side) {
            if (side == 1 && pick(3) == 0) continue;
            const int from = side ? 1 - caller : caller;
            sent[1 - from] = l.biggest[1 - from] + 1 + pick(uint32_t(portRate(l)));
            l.at(0, "send " + port(l, from) + " " + std::to_string(sent[1 - from]));
            total += sent[1 - from];
        }
        if (hold >= 0) {
            held = 1000 + pick(3000);
            l.at(held, (rts ? "raise-rts " : "go-reading ") + port(l, hold));
        }
        l.t += 2000 + total * 1000 / portRate(l);
        for (int side = 0; side < 2; ++side) {
            if (!sent[side]) continue;
            l.biggest[side] = sent[side];
            l.portRx[side] += sent[side];
            l.at(0, "expect port " + port(l, side) + " intact >= " + std::to_string(sent[side]));
            l.at(0, "expect port " + port(l, side) + " bytes >= " + std::to_string(l.portRx[side]));
        }
    }

    // The call ends: +++ and ATH, a DTR drop, or the far end hanging up while
    // a transfer runs; or first back on line after an escape, with more data.
    void portHangUp(PortLane& l, int caller) {
        const int who = int(pick(2));
        const std::string p = port(l, who), far = port(l, 1 - who);
        switch (l.profile == 8 ? 1 + pick(2) : pick(4)) { // transparent data knows no escape
        case 0:
            l.at(1100 + pick(500), "write " + p + " \"+++\"");
            l.at(0, "read " + p + " \"OK\" within 3s");
            l.at(1100 + pick(1500), "write " + p + " \"ATH\\r\""); // after the guard time
            l.at(0, "read " + p + " \"OK\" within 2s");
            l.at(0, "read " + far + " \"NO CARRIER\" within 5s");
            break;
        case 1:
            l.at(pick(1000), "drop-dtr " + p);
            l.at(0, "read " + far + " \"NO CARRIER\" within 5s");
            l.at(100 + pick(1000), "raise-dtr " + p);
            break;
        case 2: {
            // `who` sends; the far end drops DTR in the middle of it.
            const uint64_t n = l.biggest[1 - who] + 2 * portRate(l) + pick(20000);
            l.biggest[1 - who] = n; // a part of it may arrive unbroken
            l.at(0, "send " + p + " " + std::to_string(n));
            l.at(200 + pick(1500), "drop-dtr " + far);
            l.at(0, "read " + p + " \"NO CARRIER\" within 5s");
            l.at(100 + pick(1000), "raise-dtr " + far);
            break;
        }
        case 3:
            l.at(1100 + pick(500), "write " + p + " \"+++\"");
            l.at(0, "read " + p + " \"OK\" within 3s");
            l.at(1100 + pick(2000), "write " + p + " \"ATO\\r\"");
            l.at(0, "read " + p + " \"OK\" within 2s");
            l.t += 500;
            portIntactData(l, caller);
            portHangUp(l, caller);
            break;
        }
    }

    void portSession(PortLane& l, int caller) {
        portDial(l, caller);
        portIntactData(l, caller);
        portHangUp(l, caller);
        // Often dialled again at once (a modem call's line wants a moment).
        l.t += pick(2) ? (l.analog ? 600 : 0) : 1000 + pick(3000);
    }

    // Both ports load a profile (the pair's own) and set auto answer anew.
    void portProfile(PortLane& l) {
        static const uint32_t kIsdnProfiles[] = {1, 3, 6, 8}; // X.75, V.110 async, V.120, transparent
        if (!l.analog) l.profile = kIsdnProfiles[pick(4)];
        for (int s = 0; s < 2; ++s) {
            l.autoAnswer[s] = coin();
            const std::string z = "ATZ" + std::string(l.profile == 1 && coin() ? "0" : std::to_string(l.profile));
            l.at(0, "write " + port(l, s) + " \"" + z + "\\r\"");
            l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
            l.at(100, "write " + port(l, s) + " \"ATX4S0=" + (l.autoAnswer[s] ? "1" : "0") + "\\r\"");
            l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
        }
        l.t += 500;
    }

    // A fax class 2 page (five T.4 lines and RTC) from `caller`, then both
    // ports back to their modem profile.
    void portFax(PortLane& l) {
        const int caller = int(pick(2));
        const std::string tx = port(l, caller), rx = port(l, 1 - caller);
        l.at(0, "write " + tx + " \"AT+FCLASS=2;+FLID=\\\"SENDER\\\"\\r\"");
        l.at(0, "read " + tx + " \"OK\" within 1s");
        l.at(0, "write " + rx + " \"AT+FCLASS=2;+FCR=1;+FLID=\\\"RECEIVER\\\"\\r\"");
        l.at(0, "read " + rx + " \"OK\" within 1s");
        l.at(500, "write " + tx + " \"ATD" + l.number[1 - caller] + "\\r\"");
        l.at(0, "read " + rx + " \"RING\" within 2s");
        l.at(500, "write " + rx + " \"ATA\\r\"");
        l.at(0, "read " + tx + " \"+FDIS:\" within 2s");
        l.at(0, "read " + tx + " \"OK\" within 2s");
        l.at(500, "write " + tx + " \"AT+FDT\\r\"");
        l.at(0, "read " + tx + " \"CONNECT\" within 2s");
        l.at(0, "read " + rx + " \"+FTSI: SENDER\" within 2s");
        l.at(0, "read " + rx + " \"OK\" within 2s");
        l.at(500, "write " + rx + " \"AT+FDR\\r\"");
        l.at(0, "read " + rx + " \"CONNECT\" within 2s");
        l.at(500, "write " + rx + " \"\\x12\"");
        l.at(0, "write " + tx + " \"" + kFaxPage + "\"");
        l.at(0, "read " + tx + " \"OK\" within 2s");
        l.at(500, "write " + tx + " \"AT+FET=2\\r\"");
        l.at(0, "read " + rx + " \"+FPTS: 1,5\" within 2s");
        l.at(0, "read " + rx + " \"+FET: 2\" within 2s");
        l.at(500, "write " + rx + " \"AT+FDR\\r\"");
        l.at(0, "read " + tx + " \"+FHNG: 0\" within 2s");
        l.at(0, "read " + rx + " \"+FHNG: 0\" within 2s");
        l.t += 500;
        portProfile(l);
    }

    // Rough handling: a dial given up by a keypress while the far end rings;
    // the far end hanging up while the receiver reads nothing (its NO CARRIER
    // comes after the data once it reads again); both ports dialling each
    // other at once; a DTR drop while ringing; ATA with nothing ringing. Both
    // ports then drop DTR and are back in command mode.
    void portRough(PortLane& l) {
        const int caller = int(pick(2)), callee = 1 - caller;
        const std::string a = port(l, caller), b = port(l, callee);
        switch (pick(5)) {
        case 0:
            if (l.autoAnswer[callee]) break;
            l.at(0, "write " + a + " \"ATD" + l.number[callee] + "\\r\"");
            l.at(0, "read " + b + " \"RING\" within 5s");
            l.at(200 + pick(1500), "write " + a + " \"x\""); // once it rings there
            l.at(0, "read " + a + " \"NO CARRIER\" within 2s");
            l.at(0, "read " + b + " \"NO CARRIER\" within 5s");
            break;
        case 1: {
            portDial(l, caller);
            const uint64_t n = l.biggest[callee] + 2 * portRate(l) + pick(20000);
            l.biggest[callee] = n; // a part of it may arrive unbroken
            l.at(0, "stop-reading " + b);
            l.at(0, "send " + a + " " + std::to_string(n));
            l.at(200 + pick(2000), "drop-dtr " + a);
            l.at(500 + pick(3000), "go-reading " + b);
            l.at(0, "read " + b + " \"NO CARRIER\" within 10s");
            l.at(100, "raise-dtr " + a);
            break;
        }
        case 2: {
            // The second dial comes a few milliseconds after the first, while
            // its call is set up (on a primary-rate board that takes up to
            // some 70 ms), or once the first rings.
            const uint32_t apart = coin() ? pick(10) : pick(3) ? pick(80) : 150 + pick(100);
            l.at(0, "write " + a + " \"ATD" + l.number[callee] + "\\r\"");
            l.at(apart, "write " + b + " \"ATD" + l.number[caller] + "\\r\"");
            l.t += 3000 + pick(3000);
            break;
        }
        case 3:
            l.at(0, "write " + a + " \"ATD" + l.number[callee] + "\\r\"");
            l.at(0, "read " + b + " \"RING\" within 5s");
            l.at(pick(300), "drop-dtr " + b);
            l.t += 2000 + pick(3000);
            break;
        case 4:
            l.at(0, "write " + b + " \"ATA\\r\"");
            l.t += 1000 + pick(2000);
            break;
        }
        for (int s = 0; s < 2; ++s)
            l.at(0, "drop-dtr " + port(l, s));
        l.t += 1000;
        for (int s = 0; s < 2; ++s)
            l.at(0, "raise-dtr " + port(l, s));
        l.t += l.analog ? 3000 : 1000;
        for (int s = 0; s < 2; ++s) {
            l.at(0, "write " + port(l, s) + " \"AT\\r\"");
            l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
        }
    }

    void portSoakEpisode(PortLane& l) {
        switch (pick(l.analog ? 11 : 10)) {
        case 0:
        case 1:
        case 2:
        case 3:
            portSession(l, int(pick(2)));
            break;
        case 4:
            if (l.autoAnswer[0] || l.autoAnswer[1]) {
                const std::string number = l.number[1];
                l.at(0, "busy " + number + " on");
                l.at(10, "write " + port(l, 0) + " \"ATD" + number + "\\r\"");
                l.at(0, "read " + port(l, 0) + " \"BUSY\" within 10s");
                l.at(1000, "busy " + number + " off");
            } else {
                portRefused(l);
            }
            break;
        case 5:
            portProfile(l);
            break;
        case 6:
        case 7:
            portFault(l, l.analog || coin()); // an analog line's cable gives no carrier to lose
            break;
        case 8:
        case 9:
            portRough(l);
            break;
        case 10:
            portFax(l);
            break;
        }
        l.t += 1000;
    }

    // The port soak's script: `episodes` on each pair, then every port dials
    // and answers once more and is back in command mode.
    std::string portScript(int episodes) {
        PortLane pairs[3];
        const char* names[3][2] = {{"A", "B"}, {"C", "D"}, {"E", "F"}};
        const char* numbers[3][2] = {{"100", "200"}, {"300", "400"}, {"500", "600"}};
        for (int k = 0; k < 3; ++k) {
            PortLane& l = pairs[k];
            l.t = 100;
            l.analog = k == 2;
            l.profile = l.analog ? 5 : 0;
            for (int s = 0; s < 2; ++s) {
                l.m[s] = names[k][s];
                l.number[s] = numbers[k][s];
            }
            portProfile(l);
            for (int e = 0; e < episodes; ++e)
                portSoakEpisode(l);
            l.autoAnswer[0] = l.autoAnswer[1] = false;
            for (int s = 0; s < 2; ++s) {
                l.at(0, "write " + port(l, s) + " \"ATS0=0\\r\"");
                l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
            }
            l.t += 500;
            portSession(l, 0);
            l.t += 1000;
            portSession(l, 1);
            for (int s = 0; s < 2; ++s) {
                l.at(1000, "write " + port(l, s) + " \"AT\\r\"");
                l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
            }
        }
        std::multimap<uint64_t, std::string> all; // equal times keep their order
        for (auto& l : pairs)
            for (auto& [t, a] : l.actions) all.emplace(t, a);
        std::string text = kPortSoakMachines;
        for (auto& [t, a] : all)
            text += "at " + std::to_string(t) + "ms " + a + "\n";
        return text;
    }

    // ---- the analog soak's pairs
    // One to three client calls at once between the analog boards, data both
    // ways, each hung up once its frames arrived or at a random moment
    // while they cross (by either end, or both at once).
    void analogCalls(Lane& l) {
        const int caller = int(pick(2));
        std::vector<std::string> cs;
        for (uint32_t k = 0, n = 1 + pick(3); k < n; ++k) {
            cs.push_back(l.name("a"));
            l.at(k ? 20 : 0, "call " + cs.back() + " " + l.m[caller] + ".0 " + l.number[1 - caller]);
        }
        l.t += 2000;
        for (auto& c : cs)
            l.at(0, "expect " + c + " connected");
        const uint64_t start = l.t;
        uint64_t wait = 0;
        for (auto& c : cs)
            wait = std::max(wait, data(l, c, caller));
        // In time order; one that waits for its frames comes once they are
        // all across (the run waits for them).
        std::multimap<uint64_t, std::string> hangups;
        for (auto& c : cs) {
            const std::string who = l.m[pick(2)];
            if (coin())
                hangups.emplace(start + wait, "hangup " + c + " " + who + " when-delivered");
            else {
                const uint64_t at = start + pick(uint32_t(wait));
                hangups.emplace(at, "hangup " + c + " " + (pick(4) ? who : std::string("both")));
            }
        }
        for (auto& [t, h] : hangups)
            l.at(t > l.t ? t - l.t : 0, h);
        l.t += 20000;
        for (auto& c : cs)
            l.at(0, "expect " + c + " idle");
    }

    // One end's adapter (or both) restarted while the clients' calls are
    // set up, carry data or are hung up: they all close.
    void analogRestart(Lane& l) {
        const int caller = int(pick(2)), where = int(pick(3));
        std::vector<std::string> cs;
        for (uint32_t k = 0, n = 1 + pick(3); k < n; ++k) {
            cs.push_back(l.name("h"));
            l.at(k ? 20 : 0, "call " + cs.back() + " " + l.m[caller] + ".0 " + l.number[1 - caller]);
        }
        const uint32_t when = pick(3);
        if (when) l.t += 2000;
        if (when == 1)
            for (auto& c : cs)
                data(l, c, caller);
        if (when == 2)
            for (auto& c : cs)
                l.at(0, "hangup " + c + " " + l.m[pick(2)]);
        l.t += pick(when == 2 ? 50 : 800);
        for (int s = 0; s < 2; ++s)
            if (where == s || where == 2) l.at(0, "restart " + l.m[s] + ".0");
        l.t += 20000;
        for (auto& c : cs)
            l.at(0, "expect " + c + " idle");
    }

    void analogMiniportEpisode(Lane& l) {
        switch (pick(7)) {
        case 0:
        case 1:
        case 2:
            analogCalls(l);
            break;
        case 3:
            refused(l);
            break;
        case 4:
            crossing(l);
            break;
        case 5:
            fault(l, false, true);
            break;
        case 6:
            fault(l, true, true);
            break;
        }
        l.t += 11000;
    }

    // A dial that either end ends at a random moment (while it rings, while
    // the modems train, or with data on its way); both ports are then back
    // in command mode.
    void portWildHangUp(PortLane& l) {
        const int caller = int(pick(2)), callee = 1 - caller;
        const std::string a = port(l, caller), b = port(l, callee);
        l.at(0, "write " + a + " \"ATD" + l.number[callee] + "\\r\"");
        if (!l.autoAnswer[callee]) l.at(200 + pick(800), "write " + b + " \"ATA\\r\"");
        if (coin()) {
            const uint32_t after = pick(1500);
            l.at(after, "send " + a + " " + std::to_string(1 + pick(5000)));
        }
        const uint32_t dropAfter = pick(2500);
        l.at(dropAfter, "drop-dtr " + port(l, int(pick(2))));
        l.t += 3000;
        for (int s = 0; s < 2; ++s)
            l.at(0, "drop-dtr " + port(l, s));
        l.t += 1000;
        for (int s = 0; s < 2; ++s)
            l.at(0, "raise-dtr " + port(l, s));
        l.t += 3000;
        for (int s = 0; s < 2; ++s) {
            l.at(0, "write " + port(l, s) + " \"AT\\r\"");
            l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
        }
    }

    // A telephony call with the speech service (what an analog line's phone
    // call is): the modems answer it as any; the caller goes back to 3.1 kHz
    // audio after.
    void portSpeechSession(PortLane& l) {
        const int caller = int(pick(2));
        l.at(0, "write " + port(l, caller) + " \"AT+iS1/0\\r\"");
        l.at(0, "read " + port(l, caller) + " \"OK\" within 1s");
        l.t += 200;
        portSession(l, caller);
        l.at(0, "write " + port(l, caller) + " \"AT+iS1/2\\r\"");
        l.at(0, "read " + port(l, caller) + " \"OK\" within 1s");
    }

    // The operator restarts one end's adapter under the port driver (or
    // both ends', one after the other) while the ports are idle, while a
    // dial rings or trains, during a port call (perhaps while the receiving
    // application reads nothing), or with its cable out (a dial from there
    // then finds no line until the cable is back): the call ends at both
    // ports, the driver finds the controller again, and the ports dial once
    // more, soon or a while after.
    void portRestart(PortLane& l) {
        const int caller = int(pick(2)), where = int(pick(3));
        const uint32_t when = pick(5);
        const std::string out = l.m[where == 2 ? caller : where] + ".0";
        if (when == 1) {
            l.at(0, "write " + port(l, caller) + " \"ATD" + l.number[1 - caller] + "\\r\"");
            l.t += pick(600);
        } else if (when == 2 || when == 3) {
            portDial(l, caller);
            if (when == 3) l.at(0, "stop-reading " + port(l, 1 - caller));
            l.at(0, "send " + port(l, caller) + " " + std::to_string(1000 + pick(8000)));
            l.t += 10 + pick(2000);
        } else if (when == 4) {
            l.at(0, "pull-cable " + out);
        }
        for (int s = 0; s < 2; ++s)
            if (where == s || where == 2) l.at(0, "restart " + l.m[s] + ".0");
        if (when == 3) l.at(500 + pick(2000), "go-reading " + port(l, 1 - caller));
        if (when == 2 || when == 3) {
            l.at(0, "read " + port(l, 0) + " \"NO CARRIER\" within 10s");
            l.at(0, "read " + port(l, 1) + " \"NO CARRIER\" within 10s");
        }
        if (when == 4) {
            l.t += 2000;
            l.at(0, "write " + port(l, caller) + " \"ATD" + l.number[1 - caller] + "\\r\"");
            l.at(1000 + pick(2000), "plug-cable " + out);
        }
        if (when == 1 || when == 4) {
            // Whatever the dial came to, both ports go back to command mode.
            l.t += 3000;
            for (int s = 0; s < 2; ++s)
                l.at(0, "drop-dtr " + port(l, s));
            l.t += 1000;
            for (int s = 0; s < 2; ++s)
                l.at(0, "raise-dtr " + port(l, s));
        }
        // The script waits while an adapter halts and starts (some 900 ms
        // each): the ports dial soon after, or a while later.
        l.t += (where == 2 ? 2000 : 1000) + (coin() ? 100 : 5000);
        for (int s = 0; s < 2; ++s) {
            l.at(0, "write " + port(l, s) + " \"AT\\r\"");
            l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
        }
        portSession(l, int(pick(2)));
    }

    // A session dialled from the port bound as an analog line (the pair's
    // first) with dial modifiers: waiting for the dial tone, pulse or tone
    // dialling (remembered for later dials), a pause, a flash.
    void portModifiedSession(PortLane& l) {
        static const char* const kModifiers[] = {"W", "T", "P", ",", "!", "PW", "T,", "W!T"};
        portDial(l, 0, kModifiers[pick(std::size(kModifiers))]);
        portIntactData(l, 0);
        portHangUp(l, 0);
    }

    void analogPortEpisode(PortLane& l) {
        switch (pick(5)) {
        case 0:
            portSpeechSession(l);
            break;
        case 1:
            portWildHangUp(l);
            break;
        case 2:
            portModifiedSession(l);
            break;
        default:
            portSoakEpisode(l);
            return;
        }
        l.t += 1000;
    }

    // The miniport and the ports on one line each: a client call between
    // the pair holds both machines' lines, so a port's dial beside it rings
    // the far port; data over both, both hung up in a random order at
    // random moments, or the call cut by a trap, a pulled cable or (with
    // `restart`) a restart of one end's adapter.
    void besideEpisode(PortLane& l, bool restart) {
        const int caller = int(pick(2)), dialler = int(pick(2));
        const std::string c = l.name("s");
        l.at(0, "call " + c + " " + l.m[caller] + ".0 " + l.number[1 - caller]);
        l.at(2000, "expect " + c + " connected");
        const std::string a = port(l, dialler), b = port(l, 1 - dialler);
        l.at(0, "write " + a + " \"ATD" + l.number[1 - dialler] + "\\r\"");
        l.at(0, "read " + b + " \"RING\" within 5s");
        l.at(200 + pick(1000), "write " + b + " \"ATA\\r\"");
        l.at(0, "read " + a + " \"CONNECT\" within 10s");
        l.at(0, "read " + b + " \"CONNECT\" within 10s");
        l.t += 500;
        const uint64_t wait = data(l, c, caller);
        l.at(0, "send " + a + " " + std::to_string(1 + pick(6000)));
        if (coin()) l.at(0, "send " + b + " " + std::to_string(1 + pick(6000)));
        const uint32_t how = restart ? 3 : pick(3);
        if (how == 0) {
            // Hang-ups in a random order at random moments.
            const bool clientFirst = coin();
            for (int k = 0; k < 2; ++k) {
                const uint32_t after = (k == 0) == clientFirst ? pick(uint32_t(wait)) : pick(3000);
                if ((k == 0) == clientFirst)
                    l.at(after, "hangup " + c + " " + l.m[pick(2)]);
                else
                    l.at(after, "drop-dtr " + port(l, int(pick(2))));
            }
        } else {
            const std::string where = l.m[pick(2)] + ".0";
            l.at(10 + pick(2000), (how == 1 ? "trap " : how == 2 ? "pull-cable " : "restart ") + where);
            if (how == 2) l.at(1000 + pick(2000), "plug-cable " + where);
            if (how == 1) l.t += 8000;
        }
        l.t += 5000;
        if (how != 3) l.at(0, "hangup " + c + " " + l.m[caller]); // a restart closed it
        for (int s = 0; s < 2; ++s)
            l.at(0, "drop-dtr " + port(l, s));
        l.t += 1000;
        for (int s = 0; s < 2; ++s)
            l.at(0, "raise-dtr " + port(l, s));
        l.t += 20000;
        l.at(0, "expect " + c + " idle");
        for (int s = 0; s < 2; ++s) {
            l.at(0, "write " + port(l, s) + " \"AT\\r\"");
            l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
        }
        l.t += 11000;
    }

    // The analog soak's script: `episodes` on each pair (a restart every
    // fourth round), then every pair takes calls once more.
    std::string analogScript(int episodes) {
        // The clients' pair carries up to five calls at once (four lines or
        // eight); the others any analog board.
        static const uint32_t kWide[] = {77, 78, 90, 92, 105, 106, 108, 109};
        static const uint32_t kAny[] = {77, 78, 89, 90, 92, 93, 104, 105, 106, 107, 108, 109};
        uint32_t card[6];
        for (int i = 0; i < 6; ++i)
            card[i] = i < 2 ? kWide[pick(std::size(kWide))] : kAny[pick(std::size(kAny))];
        Lane clients{{"A", "B"}, {"100", "200"}, 100, {}, {0, 0}, 0, true};
        PortLane ports, beside;
        const char* names[2][2] = {{"C", "D"}, {"E", "F"}};
        const char* numbers[2][2] = {{"300", "400"}, {"500", "600"}};
        PortLane* lanes[2] = {&ports, &beside};
        for (int k = 0; k < 2; ++k) {
            PortLane& l = *lanes[k];
            l.t = 100;
            l.analog = l.modem = true;
            l.profile = 5;
            for (int s = 0; s < 2; ++s) {
                l.m[s] = names[k][s];
                l.number[s] = numbers[k][s];
            }
        }
        portProfile(ports);
        for (int e = 0; e < episodes; ++e) {
            analogMiniportEpisode(clients);
            analogPortEpisode(ports);
            besideEpisode(beside, false);
            if (e % 4 != 3) continue;
            const uint64_t at = std::max({clients.t, ports.t, beside.t});
            const uint32_t which = pick(3);
            Lane& l = which == 0 ? clients : which == 1 ? static_cast<Lane&>(ports) : beside;
            l.t = at;
            if (which == 0) analogRestart(clients);
            if (which == 1) portRestart(ports);
            if (which == 2) besideEpisode(beside, true);
            clients.t = ports.t = beside.t = l.t + 11000;
        }
        analogCalls(clients);
        ports.autoAnswer[0] = ports.autoAnswer[1] = false;
        for (int s = 0; s < 2; ++s) {
            ports.at(0, "write " + port(ports, s) + " \"ATS0=0\\r\"");
            ports.at(0, "read " + port(ports, s) + " \"OK\" within 1s");
        }
        portSession(ports, 0);
        besideEpisode(beside, false);
        std::vector<std::pair<uint64_t, std::string>> all;
        for (Lane* l : {&clients, static_cast<Lane*>(&ports), static_cast<Lane*>(&beside)})
            all.insert(all.end(), l->actions.begin(), l->actions.end());
        std::stable_sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.first < y.first; });
        std::string text = analogSoakMachines(card);
        for (auto& [t, a] : all)
            text += "at " + std::to_string(t) + "ms " + a + "\n";
        return text;
    }
    // ---- the mixed soak: the miniport and the ports on one board
    // A pair of machines whose boards carry the miniport's clients (on the
    // board's adapter and on a virtual adapter bound to one of its
    // controllers, both answering to the board's number) and a serial port
    // on the same controllers, also answering to it.
    struct MixLane : PortLane {
        uint32_t concurrent = 2;       // calls the pair's lines carry at once, whoever places them
        bool bundles = false;          // the board's adapter may bundle two B channels
        uint32_t lines[2] = {1, 1};    // lines of the board's adapter and of the virtual one
        bool shorthold = false;        // the board's idle calls go on shorthold
        std::vector<std::string> open; // the miniport's calls of this episode
    };

    std::string adapterOf(int kind) { return kind ? ".1" : ".0"; }

    // Both ports back in command mode answer AT.
    void mixPortsAnswerAt(MixLane& l) {
        for (int s = 0; s < 2; ++s) {
            l.at(0, "write " + port(l, s) + " \"AT\\r\"");
            l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
        }
    }

    // The port of `side` dials the other machine's number. Which driver
    // there takes the call is the exchange's choice (the first terminal
    // listening on the controller): the other port answers at its first
    // ring (S0=1), the other machine's client accepts.
    void mixPortDial(MixLane& l, int side) {
        l.at(0, "write " + port(l, side) + " \"ATD" + l.number[1 - side] + "\\r\"");
        l.at(0, "read " + port(l, side) + " \"CONNECT\" within 10s");
    }

    // A client's call, `gap` ms after the previous action (-1: 30 to 70).
    void mixDial(MixLane& l, int side, int kind, uint32_t channels = 1, int gap = -1) {
        l.open.push_back(l.name("w"));
        l.at(gap >= 0 ? uint64_t(gap) : 30 + pick(40),
             "call " + l.open.back() + " " + l.m[side] + adapterOf(kind) + " " + l.number[1 - side] +
                 (channels > 1 ? " channels " + std::to_string(channels) : std::string()));
    }

    // Every call of the episode ends: the clients close what is still up,
    // both ports drop DTR and answer AT again; after the ten seconds a
    // released line takes no ring, each driver places one more call that
    // connects, and hangs it up. (A restarted adapter's client closed its
    // calls and forgot them: `hangUp` false.)
    void mixSettle(MixLane& l, bool hangUp = true) {
        l.t += 1000;
        for (auto& c : hangUp ? l.open : std::vector<std::string>{}) {
            l.at(0, "hangup " + c + " " + l.m[0]);
            l.at(0, "hangup " + c + " " + l.m[1]);
        }
        for (int s = 0; s < 2; ++s)
            l.at(0, "drop-dtr " + port(l, s));
        l.at(1000, "raise-dtr " + port(l, 0));
        l.at(0, "raise-dtr " + port(l, 1));
        // A call on shorthold closes by a resume first, redialled 7 s apart
        // while the two ends' resumes cross (or reach another terminal
        // answering to the number, which takes them as calls of its own).
        l.t += l.shorthold ? 30000 : 20000;
        for (auto& c : l.open)
            l.at(0, "expect " + c + " idle");
        l.open.clear();
        mixPortsAnswerAt(l);
        l.t += 11000;
        const int side = int(pick(2));
        const std::string c = l.name("u");
        l.at(0, "call " + c + " " + l.m[side] + adapterOf(int(pick(2))) + " " + l.number[1 - side]);
        l.at(2000, "expect " + c + " connected");
        l.at(0, "send " + c + " " + l.m[side] + " 3x200");
        l.at(1000, "hangup " + c + " " + l.m[side]);
        l.at(5000, "expect " + c + " idle");
        l.t += 11000;
        const int dialler = int(pick(2));
        mixPortDial(l, dialler);
        l.at(500, "send " + port(l, dialler) + " 500");
        l.at(1000, "drop-dtr " + port(l, dialler));
        l.at(1000, "raise-dtr " + port(l, dialler));
        l.t += 5000;
        mixPortsAnswerAt(l);
        l.t += 11000;
    }

    // Calls of both drivers at once: a port's dial first (an offer the
    // other machine's client takes is then told apart from its own calls),
    // then the clients' calls from either end, on the board's adapter or
    // the virtual one (a bundle where the board has channels to spare);
    // data over all, and hang-ups at random moments or once the frames
    // should have arrived.
    void mixCalls(MixLane& l) {
        uint32_t left = 1 + pick(l.concurrent);
        const int portSide = coin() ? int(pick(2)) : -1;
        if (portSide >= 0) {
            mixPortDial(l, portSide);
            --left;
            l.t += 300;
        }
        // The far machine's offers may go to any line of its clients (and
        // the port's call too): the clients' calls all come from one end,
        // the port's, each on a line of its own.
        const int side = portSide >= 0 ? portSide : int(pick(2));
        uint32_t free[2] = {l.lines[0], l.lines[1]};
        for (; left > 0; --left) {
            const int kind = free[1] && (!free[0] || coin()) ? 1 : 0;
            if (!free[kind]) break;
            const bool bundle = l.bundles && kind == 0 && left > 1 && free[0] > 1 && coin();
            mixDial(l, side, kind, bundle ? 2 : 1);
            free[kind] -= bundle ? 2 : 1;
            if (bundle) --left;
        }
        l.t += 2000;
        for (auto& c : l.open)
            l.at(0, "expect " + c + " connected");
        uint64_t wait = 0;
        for (auto& c : l.open)
            wait = std::max(wait, data(l, c, side));
        if (portSide >= 0) {
            l.at(0, "send " + port(l, portSide) + " " + std::to_string(1 + pick(6000)));
            wait = std::max<uint64_t>(wait, 2000);
        }
        // (A call that a port took delivers to no client: a hang-up waiting
        // for its frames would hold every pair's script.)
        const uint64_t start = l.t;
        for (size_t k = 0; k < l.open.size(); ++k)
            l.at(coin() ? (k ? 0 : wait) : pick(uint32_t(wait)), "hangup " + l.open[k] + " " + l.m[side]);
        if (portSide >= 0) {
            if (l.t < start + wait) l.t = start + wait;
            if (coin()) {
                l.at(1100, "write " + port(l, portSide) + " \"+++\"");
                l.at(0, "read " + port(l, portSide) + " \"OK\" within 3s");
                l.at(1100, "write " + port(l, portSide) + " \"ATH\\r\"");
                l.at(0, "read " + port(l, portSide) + " \"OK\" within 2s");
            } else {
                l.at(pick(1000), "drop-dtr " + port(l, portSide));
            }
        }
        mixSettle(l);
    }

    // Dials that cross, at once or a few milliseconds apart: a port and the
    // other machine's client dial each other (each dial crosses the other's
    // offer); a port and its own machine's client dial the other machine
    // (two offers for the same number); or both ports dial each other
    // while a client dials too.
    void mixCrossing(MixLane& l) {
        const int side = int(pick(2)), how = int(pick(3));
        const int gap = pick(3) == 0 ? 0 : int(pick(80));
        l.at(0, "write " + port(l, side) + " \"ATD" + l.number[1 - side] + "\\r\"");
        if (how == 2) l.at(pick(20), "write " + port(l, 1 - side) + " \"ATD" + l.number[side] + "\\r\"");
        mixDial(l, how == 1 ? side : 1 - side, int(pick(2)), 1, gap);
        l.t += 3000;
        l.at(1000 + pick(2000), "drop-dtr " + port(l, side));
        if (how == 2) l.at(pick(500), "drop-dtr " + port(l, 1 - side));
        mixSettle(l);
    }

    // The port of `side` and a client of its machine dial the other
    // machine: at once (true: what comes next meets their set-up), or one
    // after the other, both connected and carrying data.
    bool mixBothDial(MixLane& l, int side) {
        if (pick(3) == 0) {
            l.at(0, "write " + port(l, side) + " \"ATD" + l.number[1 - side] + "\\r\"");
            const int kind = int(pick(2));
            mixDial(l, side, kind, 1, int(pick(40)));
            return true;
        }
        mixPortDial(l, side);
        l.t += 300;
        mixDial(l, side, int(pick(2)));
        l.t += 2000;
        l.at(0, "expect " + l.open.back() + " connected");
        data(l, l.open.back(), side);
        l.at(0, "send " + port(l, side) + " " + std::to_string(1 + pick(6000)));
        return false;
    }

    // Calls of both drivers up, then a fault: a pulled cable (plugged back),
    // a trapped board (it is reset), or a port's application closing the
    // port in the middle of its call (and opening it again).
    void mixFault(MixLane& l) {
        const int portSide = int(pick(2));
        mixBothDial(l, portSide); // the fault may come while they are set up
        const std::string where = l.m[pick(2)] + ".0";
        switch (pick(3)) {
        case 0:
            l.at(10 + pick(800), "pull-cable " + where);
            l.at(1000 + pick(3000), "plug-cable " + where);
            l.t += 3000;
            break;
        case 1:
            l.at(10 + pick(800), "trap " + where);
            l.t += 12000;
            break;
        case 2: {
            const std::string p = port(l, pick(2) ? portSide : 1 - portSide);
            l.at(10 + pick(800), "close " + p);
            l.at(500 + pick(1500), "open " + p);
            l.at(0, "write " + p + " \"ATS0=1\\r\"");
            l.at(0, "read " + p + " \"OK\" within 1s");
            break;
        }
        }
        mixSettle(l);
    }

    // The operator restarts one machine's board, or the system powers the
    // board off and on again, while calls of both drivers are up: they end,
    // the port driver finds the controllers again and the virtual adapter
    // its controller.
    void mixRestart(MixLane& l) {
        const int portSide = int(pick(2));
        const bool setUp = mixBothDial(l, portSide);
        const int where = int(pick(2));
        const std::string m = l.m[where];
        const uint32_t how = pick(3);
        const bool restart = how == 0;
        if (restart) {
            l.at(10 + pick(setUp ? 100 : 800), "restart " + m + ".0");
        } else if (how == 1) {
            // The virtual adapter alone is powered off and on: the board's
            // calls and the ports' carry on beside it.
            l.at(10 + pick(setUp ? 100 : 800), "power " + m + ".1 d3");
            l.at(500 + pick(2000), "power " + m + ".1 d0");
        } else {
            // While the board is off, both ports dial: the far one finds no
            // terminal there, the near one no controller.
            l.at(10 + pick(setUp ? 100 : 800), "power " + m + ".0 d3");
            if (coin()) {
                l.at(500, "drop-dtr " + port(l, 0));
                l.at(0, "drop-dtr " + port(l, 1));
                l.at(500, "raise-dtr " + port(l, 0));
                l.at(0, "raise-dtr " + port(l, 1));
                l.at(500, "write " + port(l, 1 - where) + " \"ATD" + l.number[where] + "\\r\"");
                l.at(pick(300), "write " + port(l, where) + " \"ATD" + l.number[1 - where] + "\\r\"");
            }
            l.at(1000 + pick(2000), "power " + m + ".0 d0");
        }
        l.t += 5000;
        mixSettle(l, !restart);
    }

    void mixEpisode(MixLane& l) {
        switch (pick(6)) {
        case 0:
        case 1:
        case 2:
            mixCalls(l);
            break;
        case 3:
            mixCrossing(l);
            break;
        default:
            mixFault(l);
            break;
        }
    }

    // The mixed soak's script: three pairs (BRI, 4BRI, PRI), each on a
    // network of its own; `episodes` on each, a restart or power cycle of
    // one pair every fourth round while the others wait.
    std::string mixScript(int episodes) {
        struct Board {
            const char* m[2];
            const char* number[2];
            const char* card;    // the board adapter's card words
            uint32_t controller; // the controller the virtual adapter binds to
            uint32_t lines;      // the board adapter's lines
            uint32_t virtualLines;
            uint32_t concurrent;
            bool shorthold;
        };
        static const Board kBoards[3] = {
            {{"A", "B"}, {"100", "200"}, "card 21", 0, 1, 1, 2, true},
            {{"C", "D"}, {"300", "400"}, "card 53", 2, 4, 1, 3, false},
            {{"E", "F"}, {"500", "600"}, "card 23", 0, 4, 2, 4, false},
        };
        std::string text = "scenario \"mixed soak\"\n";
        MixLane lanes[3];
        for (int k = 0; k < 3; ++k) {
            const Board& b = kBoards[k];
            MixLane& l = lanes[k];
            l.t = 100;
            l.concurrent = b.concurrent;
            l.bundles = k == 2;
            l.lines[0] = b.lines;
            l.lines[1] = b.virtualLines;
            l.shorthold = b.shorthold;
            for (int s = 0; s < 2; ++s) {
                l.m[s] = b.m[s];
                l.number[s] = b.number[s];
                const std::string name = std::string("Mix") + b.m[s];
                text += std::string("machine ") + b.m[s] + "\n  adapter 0 " + b.card + " lines " +
                        std::to_string(b.lines) + " number " + b.number[s] + "\n  line " +
                        std::to_string(b.controller) + " CardName = sz:\"" + name + "\"\n" +
                        "  vendor AutomaticReset = dword:1\n" +
                        (b.shorthold ? "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n"
                                     : "") +
                        "  adapter 1 card 0 lines " + std::to_string(b.virtualLines) + " number " +
                        b.number[s] + "\n  line 0 BindTo = sz:\"" + name +
                        "\"\n  vendor AutomaticReset = dword:1\n" + "  answer accept\n  port COM1\n";
                l.at(0, "write " + port(l, s) + " \"ATS0=1\\r\"");
                l.at(0, "read " + port(l, s) + " \"OK\" within 1s");
            }
            l.t += 500;
        }
        text += "wire A.0 B.0\nwire C.0 D.0\nwire E.0 F.0\n";
        for (int e = 0; e < episodes; ++e) {
            for (auto& l : lanes)
                mixEpisode(l);
            if (e % 4 != 3) continue;
            const uint64_t at = std::max({lanes[0].t, lanes[1].t, lanes[2].t});
            MixLane& l = lanes[pick(3)];
            l.t = at;
            mixRestart(l);
            for (auto& k : lanes)
                k.t = l.t;
        }
        for (auto& l : lanes)
            mixSettle(l);
        std::vector<std::pair<uint64_t, std::string>> all;
        for (auto& l : lanes)
            all.insert(all.end(), l.actions.begin(), l.actions.end());
        std::stable_sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.first < y.first; });
        for (auto& [t, a] : all)
            text += "at " + std::to_string(t) + "ms " + a + "\n";
        return text;
    }
};

// The moment of one action swept through a call's life: the same short call
// between A and B again and again, the action moved step by step across the
// set-up (from the dial to a little after connected) and across the release
// (from the first hang-up to idle). After every run both ends are idle, a
// follow-up call each way connects (the lines listen again) and the runner's
// verifier and pool checks find nothing left.
//
// The checked-in sweep is coarse on basic-rate boards and takes one moment
// of each action on the other boards in turn; TELBRIX_SWEEP=full runs every
// step of 1 ms on every board (basic rate also with shorthold; primary rate,
// 4BRI, multi-PRI and PRI rev.3 in shared memory and with DMA rings, PRI
// rev.2, analog, a virtual and a multiplexed adapter on a basic-rate board,
// a virtual adapter on a multi-PRI board, basic rate calling primary rate);
// TELBRIX_SWEEP_STEP=<ms> takes other steps, TELBRIX_SWEEP_ACTION=<part of
// an action's name> and TELBRIX_SWEEP_CARD=<name> narrow it.
struct SweepCard {
    const char* name;
    const char* adapter; // the adapter statement's card words
    bool shorthold;      // both ends hold an idle call (2 s) and resume it for data
    const char* adapterB = nullptr; // B's, where B has a board of another family
    // Further lines of each machine after its adapter 0 (values, an adapter on its board).
    const char* moreA = "";
    const char* moreB = "";
    char via = '0';        // A's adapter the calls go through (cables and traps stay the board's)
    uint64_t dialMs = 100; // the first dial (a multiplexed adapter's line listens a second after its start)
};

// Where the action is swept: across the set-up (from the dial), the release
// (from the caller's hang-up), a shorthold's hold (from a little before the
// idle call is held) and its resume (from the data that resumes it).
enum class SweepPhase { SetUp, Release, Hold, Resume };

struct SweepAction {
    const char* name;
    bool pend;     // B pends its offers (the script accepts or refuses them)
    bool release;  // swept across the release (after the caller's hang-up), else across the set-up
    // The action's lines at `at` (ms, absolute); `t0`: the dial.
    std::function<std::string(uint64_t t0, uint64_t at)> lines;
};

std::string atMs(uint64_t ms, const std::string& action) { return "at " + std::to_string(ms) + "ms " + action + "\n"; }

// A numbered 100 and B 200 on the card, wired together;
// `vendor`: more values of each adapter's VendorSpecific key
// (whole lines).
std::string sweepMachines(const SweepCard& card, bool pend, const char* vendor = "") {
    std::string s;
    for (int e = 0; e < 2; ++e) {
        s += std::string("machine ") + (e ? "B" : "A") + "\n  adapter 0 " +
             (e && card.adapterB ? card.adapterB : card.adapter) + " number " + (e ? "200" : "100") +
             "\n  vendor AutomaticReset = dword:1\n" + vendor;
        if (card.shorthold) s += "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n";
        s += e ? card.moreB : card.moreA;
        s += e && pend ? "  answer pend\n" : "  answer accept\n";
    }
    return s + "wire A.0 B.0\n";
}

std::string sweepScript(const SweepCard& card, const SweepAction& act, SweepPhase phase, uint64_t offset) {
    const uint64_t t0 = card.dialMs;
    std::string s = "scenario \"sweep\"\n" + sweepMachines(card, act.pend);
    s += atMs(t0, "call c1 A.0 200");
    uint64_t at = t0 + offset;
    if (phase == SweepPhase::Hold) at = t0 + 1380 + offset;
    if (phase == SweepPhase::Resume) {
        s += atMs(t0 + 3000, "send c1 A 3x100");
        at = t0 + 3000 + offset;
    }
    if (phase == SweepPhase::Release) {
        // Connected, then released by the caller; the action follows the hang-up.
        const uint64_t hang = t0 + 1000;
        if (act.pend) s += atMs(t0 + 300, "accept c1");
        s += atMs(hang - 1, "expect c1 connected");
        s += atMs(hang, "hangup c1 A");
        at = hang + offset;
    }
    const std::string lines = act.lines(t0, at);
    s += lines;
    // Long enough for a trapped board to load again and a cut line to give up.
    uint64_t t = std::max(at, t0 + 1000) + 15000;
    s += atMs(t, "expect c1 idle");
    if (lines.find("call c2 ") != std::string::npos) s += atMs(t, "expect c2 idle");
    const char* const follow[2][3] = {{"f1", "A.0", "200"}, {"f2", "B.0", "100"}};
    for (auto& f : follow) {
        s += atMs(t, std::string("call ") + f[0] + " " + f[1] + " " + f[2]);
        if (act.pend && f[1][0] == 'A') s += atMs(t + 300, std::string("accept ") + f[0]);
        s += atMs(t + 1000, std::string("expect ") + f[0] + " connected");
        s += atMs(t + 1010, std::string("hangup ") + f[0] + " " + f[1][0]);
        s += atMs(t + 3000, std::string("expect ") + f[0] + " idle");
        t += 3000;
    }
    // The actions in time order (stable: those of one instant as written).
    std::vector<std::pair<uint64_t, std::string>> timed;
    std::string head, line;
    for (size_t i = 0; i < s.size(); i = s.find('\n', i) + 1) {
        line = s.substr(i, s.find('\n', i) - i + 1);
        // A's calls go through the card's call adapter.
        const size_t call = line.find("ms call ");
        if (call != std::string::npos && line.find(" A.0 ", call) != std::string::npos)
            line.replace(line.find(" A.0 ", call) + 3, 1, 1, card.via);
        if (line.rfind("at ", 0) == 0)
            timed.emplace_back(std::strtoull(line.c_str() + 3, nullptr, 10), line);
        else
            head += line;
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& a : timed) head += a.second;
    return head;
}

TEST(LabSweep, AnActionAtAnyMomentOfACallLeavesBothEndsIdleAndListening) {
    const bool full = std::getenv("TELBRIX_SWEEP") && std::string(std::getenv("TELBRIX_SWEEP")) == "full";
    const char* only = std::getenv("TELBRIX_SWEEP_ACTION");
    const char* onlyCard = std::getenv("TELBRIX_SWEEP_CARD");
    const char* const vidi = "  vendor vidi_mode = dword:1\n";
    const std::vector<SweepCard> cards = {
        {"BRI", "card 21 lines 2", false},
        {"BRI shorthold", "card 21 lines 2", true},
        {"PRI", "card 23 lines 30", false},
        {"4BRI", "card 53", false},
        {"multi-PRI", "card 114 lines 8", false},
        {"multi-PRI VIDI", "card 114 lines 8", false, nullptr, vidi, vidi},
        {"PRI rev.2", "card 54 lines 30", false},
        {"PRI rev.3", "card 71 lines 24", false},
        {"PRI rev.3 VIDI", "card 71 lines 24", false, nullptr, vidi, vidi},
        {"analog", "card 77", false, "card 106"},
        {"virtual", "card 21 lines 2", false, nullptr,
         "  line 0 CardName = sz:\"BriA\"\n  adapter 1 card 0\n  line 0 BindTo = sz:\"BriA\"\n"
         "  vendor AutomaticReset = dword:1\n",
         "", '1'},
        {"multiplexed", "card 21 lines 2", false, nullptr,
         "  line 0 CardName = sz:\"BriA\"\n  adapter 1 card 76 lines 2\n"
         "  line 0 Combine = multi_sz:\"BriA\"\n  vendor AutomaticReset = dword:1\n",
         "", '1', 1500},
        {"virtual on multi-PRI", "card 114 lines 8", false, "card 23 lines 30",
         "  line 2 CardName = sz:\"MpriA2\"\n  adapter 1 card 0 lines 12\n  line 0 BindTo = sz:\"MpriA2\"\n"
         "  vendor AutomaticReset = dword:1\n",
         "", '1'},
        {"BRI calls PRI", "card 21 lines 2", false, "card 23 lines 30"},
    };
    // Unless the caller hangs up, it does so once the action had its effect.
    const auto thenCallerHangs = [](uint64_t at) { return atMs(at + 2000, "hangup c1 A"); };
    const std::vector<SweepAction> actions = {
        {"caller hangs up", false, false, [](uint64_t, uint64_t at) { return atMs(at, "hangup c1 A"); }},
        {"callee hangs up", false, false,
         [&](uint64_t, uint64_t at) { return atMs(at, "hangup c1 B") + thenCallerHangs(at); }},
        {"callee hangs up in the release", false, true,
         [](uint64_t, uint64_t at) { return atMs(at, "hangup c1 B"); }},
        {"both hang up", false, false, [&](uint64_t t0, uint64_t at) {
             // Both ends at once once the call is up at both (before: the caller alone).
             return at < t0 + 1000 || at > t0 + 1300 ? atMs(at, "hangup c1 A") : atMs(at, "hangup c1 both");
         }},
        {"accept against the caller's hang-up", true, false,
         [](uint64_t t0, uint64_t at) { return atMs(t0 + 40, "hangup c1 A") + atMs(at, "accept c1"); }},
        {"refuse against the caller's hang-up", true, false,
         [](uint64_t t0, uint64_t at) { return atMs(t0 + 40, "hangup c1 A") + atMs(at, "refuse c1"); }},
        {"caller's cable pulled", false, false, [&](uint64_t, uint64_t at) {
             return atMs(at, "pull-cable A.0") + atMs(at + 500, "plug-cable A.0") + thenCallerHangs(at);
         }},
        {"callee's cable pulled", false, false, [&](uint64_t, uint64_t at) {
             return atMs(at, "pull-cable B.0") + atMs(at + 500, "plug-cable B.0") + thenCallerHangs(at);
         }},
        {"caller's cable pulled in the release", false, true,
         [](uint64_t, uint64_t at) { return atMs(at, "pull-cable A.0") + atMs(at + 500, "plug-cable A.0"); }},
        {"callee's cable pulled in the release", false, true,
         [](uint64_t, uint64_t at) { return atMs(at, "pull-cable B.0") + atMs(at + 500, "plug-cable B.0"); }},
        {"caller traps", false, false,
         [&](uint64_t, uint64_t at) { return atMs(at, "trap A.0") + thenCallerHangs(at); }},
        {"callee traps", false, false,
         [&](uint64_t, uint64_t at) { return atMs(at, "trap B.0") + thenCallerHangs(at); }},
        {"caller traps in the release", false, true, [](uint64_t, uint64_t at) { return atMs(at, "trap A.0"); }},
        {"callee traps in the release", false, true, [](uint64_t, uint64_t at) { return atMs(at, "trap B.0"); }},
        {"second call to the number", false, false, [&](uint64_t, uint64_t at) {
             return atMs(at, "call c2 A.0 200") + thenCallerHangs(at) + atMs(at + 2000, "hangup c2 A");
         }},
        {"second call in the release", false, true, [](uint64_t, uint64_t at) {
             return atMs(at, "call c2 A.0 200") + atMs(at + 2000, "hangup c2 A");
         }},
        {"callee calls the caller", false, false, [&](uint64_t, uint64_t at) {
             return atMs(at, "call c2 B.0 100") + thenCallerHangs(at) + atMs(at + 2000, "hangup c2 B");
         }},
        {"callee calls the caller in the release", false, true, [](uint64_t, uint64_t at) {
             return atMs(at, "call c2 B.0 100") + atMs(at + 2000, "hangup c2 B");
         }},
    };
    const uint64_t span = 80;
    uint64_t step = full ? 1 : 20;
    if (const char* e = std::getenv("TELBRIX_SWEEP_STEP"))
        step = std::max<uint64_t>(1, std::strtoull(e, nullptr, 10));
    // Sweeps of one action or card each may run side by side.
    std::string outSuffix = "_sweep";
    if (only || onlyCard)
        outSuffix += "_" + std::to_string(std::hash<std::string>()(std::string(only ? only : "") + "/" +
                                                                   (onlyCard ? onlyCard : "")));
    // Checked in, the first card runs every action at every step; the other
    // cards (but shorthold) take the actions in turn, each at one moment.
    size_t others = 0, turn = 0;
    for (const SweepCard& card : cards)
        others += &card != &cards[0] && !card.shorthold;
    int runs = 0, skipped = 0;
    for (const SweepCard& card : cards) {
        const bool first = &card == &cards[0];
        if (card.shorthold && !full) continue;
        const size_t other = first || card.shorthold ? 0 : turn++;
        if (onlyCard && std::string(card.name) != onlyCard) continue;
        for (size_t i = 0; i < actions.size(); ++i) {
            const SweepAction& act = actions[i];
            if (!full && !first && i % others != other) continue;
            if (only && std::string(act.name).find(only) == std::string::npos) continue;
            std::vector<SweepPhase> phases = {act.release ? SweepPhase::Release : SweepPhase::SetUp};
            if (card.shorthold && !act.release && !act.pend) {
                phases.push_back(SweepPhase::Hold);
                phases.push_back(SweepPhase::Resume);
            }
            for (SweepPhase phase : phases) {
                static const char* const kPhase[] = {"set-up", "release", "hold", "resume"};
                int told = 0;
                uint64_t from = 0, to = span;
                if (!full && !first) from = to = (i * 7 + 10) % span;
                for (uint64_t off = from; off <= to; off += step) {
                    SCOPED_TRACE(std::string(card.name) + ", " + act.name + " at +" + std::to_string(off) + "ms of the " +
                                 kPhase[int(phase)]);
                    const std::string script = sweepScript(card, act, phase, off);
                    LabRun r = run(script, [&](lab::RunOptions& opt) {
                        opt.outDir += outSuffix;
                        opt.quiet = false;
                    });
                    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                    ++runs;
                    // A hang-up or an answer at an end the offer has not reached (or has
                    // left) has nothing to act on: that alone does not fail the run.
                    const size_t failed = r.summary.find("FAILED: ");
                    if (r.rc == lab::kRunFailed && failed != std::string::npos &&
                        r.summary.find("FAILED: ", failed + 1) == std::string::npos &&
                        (r.summary.find("has no end at B", failed) != std::string::npos ||
                         r.summary.find("is not offered to a client", failed) != std::string::npos)) {
                        ++skipped;
                        continue;
                    }
                    // Each failing moment is told; the first of an action with its run and script.
                    if (r.rc != lab::kRunPassed) {
                        ADD_FAILURE() << "run failed (" << r.rc << ")"
                                      << (told++ ? std::string() : "\n" + r.summary + "\n--- script\n" + script);
                        continue;
                    }
                    EXPECT_EQ(r.stats.traceRecordsLost, 0u);
                }
            }
        }
    }
    std::printf("sweep: %d runs, %d with an action on no end\n", runs, skipped);
}

// The moment of one action swept across a PPP session's life on a call: the
// link control exchange, the authentication, the network control exchange,
// the first data, compression, a renegotiation and the termination, the frames of both ends passing the
// PPP filter layer of each machine as the engines above the miniports would
// send them. After every run both ends are idle, a follow-up call each way
// connects and the runner's verifier and pool checks find nothing left; no
// end receives more than was sent to it. TELBRIX_PPP_SWEEP=1 runs it (every
// step of 1 ms; TELBRIX_SWEEP_STEP=<ms> takes other steps,
// TELBRIX_SWEEP_ACTION and TELBRIX_SWEEP_CARD narrow it as above).
struct PppSweepCard {
    const char* name;
    const char* adapter;
    const char* adapterB;
    const char* vendor; // more VendorSpecific lines of both adapters
    bool bundle;        // the call bundles two links (multilink, endpoint discriminators)
    // Bytes an end may receive beyond those sent, beside the 12 of the
    // compression refusal's Protocol-Reject: a Configure-Request of the
    // link control protocol on a call that is not ISDN data leaves with an
    // ACCM option inserted (6 bytes each).
    uint64_t patchSlack = 0;
    bool callback = false; // the callee's engine offers callback (CBCP), the caller names its number
    bool chap = false;     // the callee authenticates the caller with CHAP (else PAP)
};

// The session's frames from `tc` on (the call is connected at both ends);
// on a bundle link 1 negotiates first and, with `link2Lcp`, link 2 joins
// it with its own exchange at `link2At`.
std::string pppSession(const PppSweepCard& card, uint64_t tc, bool link2Lcp, uint64_t link2At) {
    const std::string ml = card.bundle ? " 1104 05dc 1309 01 0102030405 06" : "";
    const auto len = [&](int base) {
        char b[8];
        std::snprintf(b, sizeof b, "%04x", base + (card.bundle ? 13 : 0));
        return std::string(b);
    };
    const std::string auth = card.chap ? "0305 c22305" : "0304 c023";
    const int authLen = card.chap ? 19 : 18;
    std::string s;
    const auto lcp = [&](const std::string& c, uint64_t t) {
        std::string f;
        f += atMs(t, "frame " + c + " A \"ff03 c021 01 01 " + len(14) + " 0104 05dc 0506 12345678" + ml + "\"");
        f += atMs(t, "frame " + c + " B \"ff03 c021 01 01 " + len(authLen) + " 0104 05dc " + auth + " 0506 87654321" + ml + "\"");
        f += atMs(t + 4, "frame " + c + " B \"ff03 c021 02 01 " + len(14) + " 0104 05dc 0506 12345678" + ml + "\"");
        f += atMs(t + 4, "frame " + c + " A \"ff03 c021 02 01 " + len(authLen) + " 0104 05dc " + auth + " 0506 87654321" + ml + "\"");
        return f;
    };
    const std::string c1 = "c1";
    s += lcp(c1, tc);
    if (card.bundle && link2Lcp) s += lcp("c1/2", link2At);
    // The callee's engine repeats its acknowledgement once the caller's
    // link control is up (the discarding adapters drop it).
    s += atMs(tc + 8, "frame " + c1 + " B \"ff03 c021 02 01 " + len(14) + " 0104 05dc 0506 12345678" + ml + "\"");
    // Authentication (as the callee asked for it).
    if (card.chap) {
        const std::string value = " 10 00112233445566778899aabbccddeeff ";
        s += atMs(tc + 8, "frame " + c1 + " B \"ff03 c223 01 01 0016" + value + "42\"");
        s += atMs(tc + 14, "frame " + c1 + " A \"ff03 c223 02 01 0019" + value + "75736572\"");
        s += atMs(tc + 21, "frame " + c1 + " B \"ff03 c223 03 01 0004\"");
    } else {
        s += atMs(tc + 10, "frame " + c1 + " A \"ff03 c023 01 01 000d 04 75736572 03 707764\"");
        s += atMs(tc + 14, "frame " + c1 + " B \"ff03 c023 02 01 0005 00\"");
    }
    // The network control protocol, then the first data of each end.
    s += atMs(tc + 20, "frame " + c1 + " A \"ff03 8021 01 01 000a 0306 0a000001\"");
    s += atMs(tc + 20, "frame " + c1 + " B \"ff03 8021 01 01 000a 0306 0a000002\"");
    s += atMs(tc + 24, "frame " + c1 + " B \"ff03 8021 02 01 000a 0306 0a000001\"");
    s += atMs(tc + 24, "frame " + c1 + " A \"ff03 8021 02 01 000a 0306 0a000002\"");
    s += atMs(tc + 30, "send c1 A 3x60");
    s += atMs(tc + 30, "send c1 B 3x60");
    // Compression: the caller's engine takes the callee's, the callee's
    // refuses the caller's with a Terminate-Ack (which reaches the caller's
    // engine as a Protocol-Reject of CCP).
    s += atMs(tc + 40, "frame " + c1 + " A \"ff03 80fd 01 01 000a 1206 00000001\"");
    s += atMs(tc + 40, "frame " + c1 + " B \"ff03 80fd 01 01 000a 1206 00000001\"");
    s += atMs(tc + 44, "frame " + c1 + " A \"ff03 80fd 02 01 000a 1206 00000001\"");
    s += atMs(tc + 44, "frame " + c1 + " B \"ff03 80fd 06 01 0004\"");
    if (card.callback) {
        s += atMs(tc + 50, "frame " + c1 + " B \"ff03 c029 01 01 0007 020300\"");
        s += atMs(tc + 56, "frame " + c1 + " A \"ff03 c029 02 01 000c 0208 05 01 313030 00\"");
        s += atMs(tc + 62, "frame " + c1 + " B \"ff03 c029 03 01 000c 0208 05 01 313030 00\"");
    }
    // The callee's engine renegotiates the link (new identifiers), the
    // caller's follows.
    s += atMs(tc + 66, "frame " + c1 + " B \"ff03 c021 01 02 " + len(authLen) + " 0104 05dc " + auth + " 0506 87654321" + ml + "\"");
    s += atMs(tc + 66, "frame " + c1 + " A \"ff03 c021 01 02 " + len(14) + " 0104 05dc 0506 12345678" + ml + "\"");
    s += atMs(tc + 72, "frame " + c1 + " A \"ff03 c021 02 02 " + len(authLen) + " 0104 05dc " + auth + " 0506 87654321" + ml + "\"");
    s += atMs(tc + 72, "frame " + c1 + " B \"ff03 c021 02 02 " + len(14) + " 0104 05dc 0506 12345678" + ml + "\"");
    // The termination: the caller's engine closes the link, the callee's acknowledges.
    s += atMs(tc + 80, "frame " + c1 + " A \"ff03 c021 05 02 0004\"");
    s += atMs(tc + 84, "frame " + c1 + " B \"ff03 c021 06 02 0004\"");
    return s;
}

struct PppSweepAction {
    const char* name;
    bool bundleOnly;
    bool link2Lcp; // link 2 of a bundle negotiates at the action's moment (the action is its join)
    std::function<std::string(uint64_t at)> lines;
};

std::string pppSweepScript(const PppSweepCard& card, const PppSweepAction& act, uint64_t offset) {
    SweepCard machines{card.name, card.adapter, false, card.adapterB};
    std::string s = "scenario \"ppp sweep\"\n" + sweepMachines(machines, false, card.vendor);
    const uint64_t t0 = 100, tc = t0 + 1000;
    s += atMs(t0, std::string("call c1 A.0 200") + (card.bundle ? " channels 2" : ""));
    s += atMs(tc - 6, "expect c1 connected");
    // From a little before the first frame to a little after the termination.
    const uint64_t at = tc - 5 + offset;
    s += pppSession(card, tc, act.link2Lcp, at);
    s += act.lines(at);
    s += atMs(std::max(at, tc + 84) + 10, "hangup c1 A");
    uint64_t t = std::max(at, tc) + 15000;
    s += atMs(t, "expect c1 idle");
    const char* const follow[2][3] = {{"f1", "A.0", "200"}, {"f2", "B.0", "100"}};
    for (auto& f : follow) {
        s += atMs(t, std::string("call ") + f[0] + " " + f[1] + " " + f[2]);
        s += atMs(t + 1000, std::string("expect ") + f[0] + " connected");
        // A new negotiation: a request that is patched finds the substitute free.
        s += atMs(t + 1000, std::string("frame ") + f[0] + " " + f[1][0] + " \"ff03 c021 01 07 000a 0506 0badcafe\"");
        s += atMs(t + 1010, std::string("hangup ") + f[0] + " " + f[1][0]);
        s += atMs(t + 3000, std::string("expect ") + f[0] + " idle");
        t += 3000;
    }
    // The substitute of a patched request is back before the next one, and
    // every event below is one the layer knows.
    for (const char* m : {"A", "B"})
        for (const char* text : {"substitute busy", "PPP - unknown event"})
            s += std::string("expect no-trace ") + m + " \"" + text + "\"\n";
    std::vector<std::pair<uint64_t, std::string>> timed;
    std::string head, line;
    for (size_t i = 0; i < s.size(); i = s.find('\n', i) + 1) {
        line = s.substr(i, s.find('\n', i) - i + 1);
        if (line.rfind("at ", 0) == 0)
            timed.emplace_back(std::strtoull(line.c_str() + 3, nullptr, 10), line);
        else
            head += line;
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& a : timed) head += a.second;
    return head;
}

TEST(LabSweep, AnActionAtAnyMomentOfAPppSessionLeavesBothEndsIdleAndListening) {
    if (!std::getenv("TELBRIX_PPP_SWEEP")) GTEST_SKIP() << "TELBRIX_PPP_SWEEP=1 runs it";
    const char* only = std::getenv("TELBRIX_SWEEP_ACTION");
    const char* onlyCard = std::getenv("TELBRIX_SWEEP_CARD");
    const PppSweepCard cards[] = {
        {"BRI", "card 21 lines 2", nullptr, "", false},
        {"BRI discarding", "card 21 lines 2", nullptr, "  vendor YalmoFeatures = dword:0x8f00\n", false},
        {"analog", "card 77", "card 106", "", false, 36},
        {"BRI bundle", "card 21 lines 2", nullptr, "", true},
        {"BRI callback", "card 21 lines 2", nullptr, "", false, 0, true},
        {"PRI", "card 23 lines 30", nullptr, "", false},
        {"BRI CHAP discarding", "card 21 lines 2", nullptr, "  vendor YalmoFeatures = dword:0x8f00\n", false, 0, false,
         true},
        {"BRI shorthold", "card 21 lines 2", nullptr,
         "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n", false},
    };
    const std::vector<PppSweepAction> actions = {
        {"caller hangs up", false, false, [](uint64_t at) { return atMs(at, "hangup c1 A"); }},
        {"callee hangs up", false, false, [](uint64_t at) { return atMs(at, "hangup c1 B"); }},
        {"caller traps", false, false, [](uint64_t at) { return atMs(at, "trap A.0"); }},
        {"callee traps", false, false, [](uint64_t at) { return atMs(at, "trap B.0"); }},
        {"caller restarts", false, false, [](uint64_t at) { return atMs(at, "restart A.0"); }},
        {"callee restarts", false, false, [](uint64_t at) { return atMs(at, "restart B.0"); }},
        {"caller's cable pulled", false, false,
         [](uint64_t at) { return atMs(at, "pull-cable A.0") + atMs(at + 500, "plug-cable A.0"); }},
        {"callee's cable pulled", false, false,
         [](uint64_t at) { return atMs(at, "pull-cable B.0") + atMs(at + 500, "plug-cable B.0"); }},
        {"caller sends", false, false, [](uint64_t at) { return atMs(at, "send c1 A 2x100"); }},
        {"callee sends", false, false, [](uint64_t at) { return atMs(at, "send c1 B 2x100"); }},
        {"second link joins", true, true, [](uint64_t at) { return atMs(at, "send c1/2 A 1x100"); }},
        {"second link leaves", true, true, [](uint64_t at) { return atMs(at + 1, "hangup c1/2 A"); }},
    };
    uint64_t step = 1;
    if (const char* e = std::getenv("TELBRIX_SWEEP_STEP")) step = std::max<uint64_t>(1, std::strtoull(e, nullptr, 10));
    std::string outSuffix = "_ppp_sweep";
    if (only || onlyCard)
        outSuffix += "_" + std::to_string(std::hash<std::string>()(std::string(only ? only : "") + "/" +
                                                                   (onlyCard ? onlyCard : "")));
    int runs = 0, skipped = 0;
    for (const PppSweepCard& card : cards) {
        if (onlyCard && std::string(card.name) != onlyCard) continue;
        for (const PppSweepAction& act : actions) {
            if (act.bundleOnly && !card.bundle) continue;
            if (only && std::string(act.name).find(only) == std::string::npos) continue;
            int told = 0;
            for (uint64_t off = 0; off <= 100; off += step) {
                SCOPED_TRACE(std::string(card.name) + ", " + act.name + " at +" + std::to_string(off) + "ms");
                const std::string script = pppSweepScript(card, act, off);
                LabRun r = run(script, [&](lab::RunOptions& opt) {
                    opt.outDir += outSuffix;
                    opt.quiet = false;
                });
                if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                ++runs;
                // A frame, a send or a hang-up of a call that is already gone
                // at that end has nothing to act on: that alone does not fail
                // the run.
                bool onlyGone = r.rc == lab::kRunFailed;
                size_t failures = 0;
                for (size_t f = r.summary.find("FAILED: "); onlyGone && f != std::string::npos;
                     f = r.summary.find("FAILED: ", f + 1), ++failures) {
                    const std::string what = r.summary.substr(f, r.summary.find('\n', f) - f);
                    onlyGone = what.find(" is not connected at ") != std::string::npos ||
                               what.find(" has no end at ") != std::string::npos;
                }
                if (onlyGone && failures) {
                    ++skipped;
                    continue;
                }
                if (r.rc != lab::kRunPassed || r.stats.bytesReceived > r.stats.bytesSent + 12 + card.patchSlack) {
                    ADD_FAILURE() << "run failed (" << r.rc << ")"
                                  << (told++ ? std::string() : "\n" + r.summary + "\n--- script\n" + script);
                    continue;
                }
                EXPECT_EQ(r.stats.traceRecordsLost, 0u);
            }
        }
    }
    std::printf("ppp sweep: %d runs, %d with an action on no end\n", runs, skipped);
}

// The up-time (100 ns units) that makes its 32-bit millisecond count wrap
// `ms` from now.
uint64_t upTimeWrappingIn(uint64_t ms) {
    return ((uint64_t(1) << 32) - ms) * 10000;
}

// Runs the seeds of TELBRIX_SOAK_SEEDS (or first to last) through
// TELBRIX_SOAK_EPISODES (or `episodes`) episodes of the script that `make`
// writes: each run passes, and no trace record is lost.
void soakSeeds(const char* what, uint32_t first, uint32_t last, int episodes, const char* outSuffix,
               const std::function<std::string(Soak&, int)>& make) {
    if (const char* s = std::getenv("TELBRIX_SOAK_SEEDS")) {
        if (std::sscanf(s, "%u-%u", &first, &last) != 2)
            last = first = uint32_t(std::strtoul(s, nullptr, 10));
    }
    if (const char* e = std::getenv("TELBRIX_SOAK_EPISODES")) episodes = std::atoi(e);
    // TELBRIX_SOAK_WRAP_MS=<ms> makes the drivers' 32-bit millisecond up-time
    // wrap that far into each run.
    const char* wrapMs = std::getenv("TELBRIX_SOAK_WRAP_MS");
    for (uint32_t seed = first; seed <= last; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Soak soak(seed);
        const std::string script = make(soak, episodes);
        lab::Scenario sc;
        std::string err;
        ASSERT_TRUE(lab::parseScenario(script, &sc, &err)) << err;
        if (wrapMs) platform::Scheduler::instance().setUpTime(upTimeWrappingIn(std::strtoull(wrapMs, nullptr, 10)));
        LabRun r = run(script, [&](lab::RunOptions& opt) {
            opt.lineTime = true;
            opt.outDir += outSuffix;
            opt.quiet = !std::getenv("TELBRIX_SOAK_VERBOSE");
        });
        if (wrapMs) platform::Scheduler::instance().resetUpTime();
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        std::printf(
            "%s seed %u: %d episodes a pair, %.1f virtual minutes, %u calls connected, %llu bytes\n", what,
            unsigned(seed), episodes, double(sc.endMs()) / 60000.0, unsigned(r.stats.callsConnected),
            static_cast<unsigned long long>(r.stats.bytesSent));
        ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary << "\n--- script of seed " << seed << "\n" << script;
        // Cut calls lose what was on its way; the runner checks every call's bytes as they arrived.
        EXPECT_LE(r.stats.bytesReceived, r.stats.bytesSent);
        EXPECT_EQ(r.stats.traceRecordsLost, 0u);
    }
}

// A hang-up that waits for its call's frames holds the script: the actions
// after it keep their distances, so that another pair's dial and answer
// are not taken at one instant (the answer before the ring).
TEST(LabInProcess, AWaitForDeliveryKeepsTheLaterActionsApart) {
    const std::string text = std::string(kSoakMachines) +
                             "at 100ms write E.COM1 \"ATX4\\r\"\n"
                             "at 100ms call c0 C.0 400\n"
                             "at 2100ms expect c0 connected\n"
                             "at 2110ms send c0 C 20x1400\n"
                             "at 2200ms hangup c0 C when-delivered\n"
                             "at 2300ms write F.COM1 \"ATX4D500\\r\"\n"
                             "at 2300ms read E.COM1 \"RING\" within 5s\n"
                             "at 3000ms write E.COM1 \"ATA\\r\"\n"
                             "at 3000ms read F.COM1 \"CONNECT\" within 10s\n"
                             "at 3000ms read E.COM1 \"CONNECT\" within 10s\n"
                             "at 4000ms expect c0 bytes D >= 28000\n"
                             "at 30s expect c0 idle\n";
    LabRun r = run(text, [](lab::RunOptions& opt) {
        opt.lineTime = true;
        opt.outDir += "_waitapart";
    });
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
}

// A seed names one script whichever compiler built the test: a failing
// seed of a GCC release run replays in the sanitizer build. The soaks draw
// their random numbers one statement at a time, never two in the arguments
// of one call (whose order the compilers choose). A changed episode mix
// changes these values; the new ones must come out alike in both builds.
TEST(LabSoak, ASeedWritesOneScriptWhicheverCompilerBuiltIt) {
    struct Case {
        const char* soak;
        std::function<std::string(Soak&, int)> make;
        uint64_t fnv;
    };
    const Case cases[] = {
        {"mixed", [](Soak& s, int n) { return s.script(n); }, 17615835414953693267ull},
        {"board", [](Soak& s, int n) { return s.boardScript(n); }, 10471695119609574236ull},
        {"port", [](Soak& s, int n) { return s.portScript(n); }, 3726038479912051233ull},
        {"analog", [](Soak& s, int n) { return s.analogScript(n); }, 8817797777126197439ull},
        {"mix", [](Soak& s, int n) { return s.mixScript(n); }, 10172126695090073571ull},
    };
    for (const Case& c : cases) {
        uint64_t h = 14695981039346656037ull;
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            Soak soak(seed);
            for (unsigned char ch : c.make(soak, 40)) h = (h ^ ch) * 1099511628211ull;
        }
        EXPECT_EQ(h, c.fnv) << c.soak << " soak";
    }
}

TEST(LabSoak, MixedTrafficWithFaultsLeavesNothingBehind) {
    soakSeeds("soak", 2, 4, 10, "_soak", [](Soak& s, int episodes) { return s.script(episodes); });
}

// The seeded soak over boards of several controllers, with adapters bound
// to their controllers: many calls at once hunting a number over the
// controllers, callback across them, traps (back to back too) while calls
// are set up, carry data and are torn down, pulled cables, restarts. Every
// call ends at both ends, and the run ends with every adapter taking calls
// again; the runner's verifier and pool checks find nothing left.
TEST(LabSoak, BoardsOfSeveralControllersLeaveNothingBehind) {
    soakSeeds("board soak", 1, 1, 4, "_boardsoak", [](Soak& s, int episodes) { return s.boardScript(episodes); });
}

// The port soak (its pairs and episodes: kPortSoakMachines).
TEST(LabSoak, PortSessionsOnIsdnAndAnalogBoardsLeaveNothingBehind) {
    soakSeeds("port soak", 1, 2, 8, "_port_soak", [](Soak& s, int episodes) { return s.portScript(episodes); });
}

// The analog soak (its pairs and episodes: analogSoakMachines).
TEST(LabSoak, AnalogBoardsWithMiniportAndPortsLeaveNothingBehind) {
    soakSeeds("analog soak", 1, 2, 6, "_analog_soak", [](Soak& s, int episodes) { return s.analogScript(episodes); });
}

// The mixed soak: the miniport's clients and the ports share the boards
// (BRI, 4BRI, PRI), their B channels and their numbers (its pairs and
// episodes: mixScript). Every episode ends with both drivers idle, every
// port answering AT, and one more call of each driver connecting.
TEST(LabSoak, MiniportAndPortsSharingIsdnBoardsLeaveNothingBehind) {
    soakSeeds("mixed soak", 1, 1, 4, "_mixsoak", [](Soak& s, int episodes) { return s.mixScript(episodes); });
}

// What one machine holds while everything on it is idle: the drivers' pool
// blocks and bytes by tag, queued work, and each controller model's entities,
// held requests and undelivered indications.
std::map<std::string, long>
idleLevels(const std::map<std::string, std::vector<sim::IdiController*>>& boards) {
    std::map<std::string, long> out;
    std::map<platform::Machine*, std::string> machines;
    for (auto& [key, cs] : boards) {
        for (size_t k = 0; k < cs.size(); ++k) {
            const std::string c = key + " controller " + std::to_string(k);
            out[c + " entities"] = long(cs[k]->assignedEntities());
            out[c + " held requests"] = long(cs[k]->heldCount());
            out[c + " indications"] = long(cs[k]->pendingIndications());
            machines[cs[k]->machine()] = key.substr(0, key.find('.'));
        }
    }
    for (auto& [m, name] : machines) {
        out[name + " queued work"] = long(platform::Scheduler::instance().queuedFor(m, nullptr));
        for (const char* owner : {"telbrix", "sarnel"}) {
            const platform::DriverImage* img = m->image(owner);
            if (!img || !img->machine) continue;
            for (auto& l : m->poolReport(img)) {
                // "... <n> bytes, tag '<tag>', allocation #<serial>"
                const size_t colon = l.find(": "), tag = l.find("tag '");
                // By tag alone: a driver's block made while the other's code runs is counted as the other's.
                const std::string key = name + " pool '" + l.substr(tag + 5, 4) + "'";
                out[key + " blocks"] += 1;
                out[key + " bytes"] += std::atol(l.c_str() + colon + 2);
            }
        }
    }
    return out;
}

// Long runs: rounds of the mixed soak's episodes (BRI, 4BRI and PRI boards,
// a virtual adapter, the port driver's ports beside the miniport; data
// calls, shorthold, bundles, restarts, traps, pulled cables) on the same
// machines, one after another, with everything idle between rounds. What the
// machines hold while idle must come back to the same level after every
// round: a level that grows round by round is a leak that the unload's check
// would only see at the very end (or never, when a restart frees it).
//
// TELBRIX_DRIFT_ROUNDS=<n> and TELBRIX_DRIFT_EPISODES=<n> (a round) run longer;
// TELBRIX_DRIFT_SCRIPT=soak|boards|ports|analog runs the rounds of another soak.
TEST(LabDrift, IdleLevelsComeBackAfterEveryRound) {
    int rounds = 3, episodes = 2;
    if (const char* e = std::getenv("TELBRIX_DRIFT_ROUNDS")) rounds = std::atoi(e);
    if (const char* e = std::getenv("TELBRIX_DRIFT_EPISODES")) episodes = std::atoi(e);
    const std::string which = std::getenv("TELBRIX_DRIFT_SCRIPT") ? std::getenv("TELBRIX_DRIFT_SCRIPT") : "";
    Soak soak(7);
    std::string machines; // the first round's script up to its first action
    std::vector<std::string> names;
    std::map<std::string, long> portsOf; // serial ports by machine
    std::vector<lab::Action> actions;
    std::vector<uint64_t> roundStart;
    uint64_t offset = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string text = which.empty()       ? soak.mixScript(episodes)
                                 : which == "soak"   ? soak.script(episodes)
                                 : which == "boards" ? soak.boardScript(episodes)
                                 : which == "ports"  ? soak.portScript(episodes)
                                                     : soak.analogScript(episodes);
        lab::Scenario one;
        std::string err;
        ASSERT_TRUE(lab::parseScenario(text, &one, &err)) << err;
        ASSERT_TRUE(one.finalExpectations.empty());
        if (r == 0) {
            machines = text.substr(0, text.find("\nat ") + 1);
            for (auto& m : one.machines) {
                names.push_back(m.name);
                portsOf[m.name] = long(m.ports.size());
            }
        }
        roundStart.push_back(offset + one.actions.front().timeMs);
        // Each round's calls under names of their own.
        const std::string suffix = "r" + std::to_string(r);
        for (auto a : one.actions) {
            a.timeMs += offset;
            if (!a.call.empty()) a.call += suffix;
            if (!a.expect.call.empty()) a.expect.call += suffix;
            actions.push_back(a);
        }
        offset += one.endMs() + 30000;
    }
    std::map<std::string, std::vector<sim::IdiController*>> boards;
    std::vector<std::map<std::string, long>> samples;
    size_t next = 0, round = 0;
    LabRun r = run(machines, [&](lab::RunOptions& opt) {
        opt.lineTime = true;
        opt.outDir += "_drift" + which;
        opt.boardFault = [&](const std::string& machine, uint32_t adapter, lab::SimBoard&,
                             const std::vector<sim::IdiController*>& controllers) {
            boards[machine + "." + std::to_string(adapter)] = controllers;
        };
        opt.moreActions = [&](lab::Action* a) {
            if (next == actions.size()) return false;
            *a = actions[next++];
            return true;
        };
        opt.beforeFedAction = [&](const lab::Action& a, const lab::RunOptions::MifReader& mif) {
            if (round + 1 >= roundStart.size() || a.timeMs != roundStart[round + 1]) return;
            ++round;
            samples.push_back(idleLevels(boards));
            // The miniport's own memory counters.
            for (auto& m : names)
                for (const char* v : {"AllocMemBytes", "AllocMemBlocks"}) {
                    uint32_t n = 0;
                    if (mif(m, std::string("Statistics\\") + v, &n)) samples.back()[m + " " + v] = long(n);
                }
        };
    });
    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
    std::printf("drift: %d rounds of %d episodes, %.1f virtual minutes, %u calls connected\n", rounds,
                episodes, double(offset) / 60000.0, unsigned(r.stats.callsConnected));
    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
    ASSERT_EQ(samples.size(), size_t(rounds - 1));
    if (std::getenv("TELBRIX_DRIFT_VERBOSE"))
        for (size_t k = 0; k < samples.size(); ++k)
            for (auto& [key, v] : samples[k])
                std::printf("after round %zu: %s %ld\n", k + 1, key.c_str(), v);
    // An open port's transmit queue takes a larger block on each outgoing fax
    // call, up to 64 KB, and gives it back at Close: while the ports stay
    // open across the rounds, the port driver's pool may rise by that block
    // (one block, at most 64 KB, a port), never fall, and nothing more.
    constexpr long kPortTxQueueMax = 65536;
    auto growthBound = [&](const std::string& key) -> long {
        const std::string machine = key.substr(0, key.find(' '));
        const auto it = portsOf.find(machine);
        if (it == portsOf.end() || key.rfind(machine + " pool 'Ddk ' ", 0) != 0) return 0;
        return key.ends_with(" bytes") ? it->second * kPortTxQueueMax : it->second;
    };
    for (size_t k = 1; k < samples.size(); ++k) {
        std::map<std::string, long> keys = samples[0];
        keys.insert(samples[k].begin(), samples[k].end());
        for (auto& [key, v] : keys) {
            (void)v;
            const long bound = growthBound(key);
            if (bound == 0) {
                EXPECT_EQ(samples[k][key], samples[0][key]) << key << " after round " << k + 1;
                continue;
            }
            EXPECT_GE(samples[k][key], samples[k - 1][key]) << key << " after round " << k + 1;
            EXPECT_LE(samples[k][key] - samples[0][key], bound) << key << " after round " << k + 1;
        }
    }
}

} // namespace

namespace {

// The summary line of a call's cause at its caller.
std::string causeLine(const std::string& summary, const std::string& call) {
    const size_t at = summary.find("  call " + call + " ");
    if (at == std::string::npos) return {};
    const size_t next = summary.find('\n', at);
    const size_t end = next == std::string::npos ? next : summary.find('\n', next + 1);
    const std::string line = summary.substr(next + 1, end == std::string::npos ? end : end - next - 1);
    return line.find("cause at ") != std::string::npos ? line : std::string();
}

} // namespace

// Two basic-rate lines at the far end: after one call, a second call takes
// the line that has not just released its VC, and a third one at once
// finds only the released line, which takes no ring for 10 s: it is
// refused. Its cause is its own; the call still up beside it ends with a
// normal clearing, whether the finished calls stay held or retire.
TEST(LabInProcess, ACallRefusedBesideAConnectedOneKeepsItsCause) {
    const std::string text = "scenario \"refused beside connected\"\n"
                             "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                             "machine B\n  adapter 0 card 21 lines 2 number 200\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 100ms call c1 A 200\n"
                             "at +1s expect c1 connected\n"
                             "at +10ms hangup c1 A\n"
                             "at +1s expect c1 idle\n"
                             "at +1s call c2 A 200\n"
                             "at +300ms call c3 A 200\n"
                             "at +1s expect c2 connected\n"
                             "at +0ms expect c3 not-connected\n"
                             "at +10ms hangup c2 A\n"
                             "at +1s expect c2 idle\n";
    for (bool retire : {false, true}) {
        LabRun r = run(text, [retire](lab::RunOptions& opt) { opt.retireCalls = retire; });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        ASSERT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_NE(causeLine(r.summary, "c3").find("0x91/'User busy'"), std::string::npos) << r.summary;
        EXPECT_NE(causeLine(r.summary, "c2").find("0x90/'Normal call clearing'"), std::string::npos) << r.summary;
        EXPECT_NE(causeLine(r.summary, "c1").find("0x90/'Normal call clearing'"), std::string::npos) << r.summary;
    }
}

// A multiplexed adapter's call whose board traps in the instant its network
// ASSIGN is out: the multiplexer reports the signalling entities removed,
// and the line gives up the network ASSIGN that went to the same board with
// them. Both resets set the line up again, a later call over the adapter
// connects, and the halt finds no ASSIGN out and frees the adapter's memory.
TEST(LabInProcess, AMultiplexedLineWhoseBoardTrapsUnderItsNetworkAssignIsSetUpAgain) {
    const std::string text = "scenario \"multiplexed trap under a network ASSIGN\"\n"
                             "machine A\n  adapter 0 card 21 lines 2 number 100\n"
                             "  vendor AutomaticReset = dword:1\n  line 0 CardName = sz:\"BriA\"\n"
                             "  adapter 1 card 76 lines 2\n  line 0 Combine = multi_sz:\"BriA\"\n"
                             "  vendor AutomaticReset = dword:1\n  answer accept\n"
                             "machine B\n  adapter 0 card 21 lines 2 number 200\n  answer accept\n"
                             "wire A.0 B.0\n"
                             "at 1500ms call c1 A.1 200\n"
                             "at 1502ms trap A.0\n"
                             "at 3502ms hangup c1 A\n"
                             "at 8s expect c1 idle\n"
                             "at 8s call c2 A.1 200\n"
                             "at 9s expect c2 connected\n"
                             "at 9010ms hangup c2 A\n"
                             "at 11s expect c2 idle\n";
    expectPowerRunClean(text);
}

namespace {

// One short port call between A (the caller) and B run again and again with
// one action moved across its set-up (from ATD to a little after CONNECT) or
// across its release (from the first hang-up, A's DTR drop, to idle). Each
// run then finds both ports in command state (each echoes a command of its
// own and says OK), A dials B once more and connects, and the run ends with
// the runner's verifier and pool checks finding nothing left.
//
// TELBRIX_SWEEP_STEP=<ms> sweeps in steps of that many milliseconds (1: the
// full sweep), TELBRIX_SWEEP_ONLY=<text> runs the cases whose name holds it.
struct SweepBoard {
    const char* name;
    const char* machines; // A numbered 100, B 200, each with COM1
    uint64_t setupMs;     // ATD to a little after CONNECT
    uint64_t releaseMs;   // the first hang-up to a little after idle
    bool cable;           // a pulled cable clears the call
};

const SweepBoard kSweepBoards[] = {
    {"basic rate",
     "machine A\n  adapter 0 card 21 lines 2 number 100\n  vendor AutomaticReset = dword:1\n  port COM1\n"
     "machine B\n  adapter 0 card 21 lines 2 number 200\n  vendor AutomaticReset = dword:1\n  port COM1\n",
     60, 40, true},
    {"primary rate",
     "machine A\n  adapter 0 card 23 lines 30 number 100\n  vendor AutomaticReset = dword:1\n  port COM1\n"
     "machine B\n  adapter 0 card 23 lines 30 number 200\n  vendor AutomaticReset = dword:1\n  port COM1\n",
     120, 40, true},
    {"analog",
     "machine A\n  adapter 0 card 77 number 100\n  port COM1 profile 5 bind 0 linetype 2\n"
     "machine B\n  adapter 0 card 106 number 200\n  port COM1 profile 5\n",
     120, 40, false},
};

// A script in the making: actions at absolute times.
struct SweepScript {
    std::vector<std::pair<uint64_t, std::string>> lines;
    void at(uint64_t t, const std::string& a) { lines.emplace_back(t, a); }
};

// The moved action: its steps, each that long after the moment swept, and
// how long after that moment the line has settled.
struct SweepStep {
    uint64_t after;
    const char* action;
};

struct SweepCase {
    const char* name;
    bool release;    // swept across the release, from A's DTR drop (else the set-up, from ATD)
    bool ataAnswers; // B answers by ATA (S0=0), else on the first ring
    bool needsCable;
    uint64_t settleMs;
    std::vector<SweepStep> steps;
    bool athHangsUp = false; // A's first hang-up is +++ and ATH (else a DTR drop)
    uint32_t answerRing = 1; // the ring B answers on (S0), unless by ATA
    uint64_t fromMs = 0;     // the set-up's window starts that long after ATD
};

const SweepCase kSweepCases[] = {
    {"A drops DTR", false, false, false, 3000, {{0, "drop-dtr A.COM1"}, {1000, "raise-dtr A.COM1"}}},
    {"B drops DTR, then A", false, false, false, 3500,
     {{0, "drop-dtr B.COM1"}, {500, "drop-dtr A.COM1"}, {1500, "raise-dtr A.COM1"}, {1500, "raise-dtr B.COM1"}}},
    // Before CONNECT the first '+' gives the dial up; too soon after ATD it
    // is data, and the second escape (after its guard time) hangs up.
    {"A escapes and hangs up", false, false, false, 5000,
     {{0, "write A.COM1 \"+++\""}, {1200, "write A.COM1 \"ATH\\r\""}, {2400, "write A.COM1 \"+++\""},
      {3600, "write A.COM1 \"ATH\\r\""}}},
    // B answers on its second ring (six seconds after the first).
    {"A drops DTR as B answers on the second ring", false, false, false, 3000,
     {{0, "drop-dtr A.COM1"}, {1000, "raise-dtr A.COM1"}}, false, 2, 5990},
    {"A's application closes the port", false, false, false, 3000, {{0, "close A.COM1"}, {1000, "open A.COM1"}}},
    {"B's application closes the port", false, false, false, 3000,
     {{0, "close B.COM1"}, {1000, "open B.COM1"}, {1000, "write B.COM1 \"ATS0=1\\r\""}}},
    {"A's cable pulled", false, false, true, 6000, {{0, "pull-cable A.0"}, {2000, "plug-cable A.0"}}},
    {"B's cable pulled", false, false, true, 6000, {{0, "pull-cable B.0"}, {2000, "plug-cable B.0"}}},
    {"A traps", false, false, false, 12000, {{0, "trap A.0"}}},
    {"B traps", false, false, false, 12000, {{0, "trap B.0"}}},
    {"release: B drops DTR", true, false, false, 3000, {{0, "drop-dtr B.COM1"}, {1000, "raise-dtr B.COM1"}}},
    {"release: B escapes and hangs up", true, false, false, 3000,
     {{0, "write B.COM1 \"+++\""}, {1200, "write B.COM1 \"ATH\\r\""}}},
    {"release: B writes data", true, false, false, 3000, {{0, "send B.COM1 3000"}, {1500, "write B.COM1 \"\\r\""}}},
    {"release: B answers by ATA", true, true, false, 3000, {{0, "write B.COM1 \"ATA\\r\""}}},
    {"release: B's application closes the port", true, false, false, 3000,
     {{0, "close B.COM1"}, {1000, "open B.COM1"}}},
    {"release: B writes data and closes the port", true, false, false, 3000,
     {{0, "send B.COM1 3000"}, {0, "close B.COM1"}, {1000, "open B.COM1"}}},
    {"release: A's cable pulled", true, false, true, 6000, {{0, "pull-cable A.0"}, {2000, "plug-cable A.0"}}},
    {"release: B traps", true, false, false, 12000, {{0, "trap B.0"}}},
    {"release: A traps", true, false, false, 12000, {{0, "trap A.0"}}},
    {"release after ATH: B drops DTR", true, false, false, 3000,
     {{0, "drop-dtr B.COM1"}, {1000, "raise-dtr B.COM1"}}, true},
    {"release after ATH: B writes data", true, false, false, 3000,
     {{0, "send B.COM1 3000"}, {1500, "write B.COM1 \"\\r\""}}, true},
    {"release after ATH: B's application closes the port", true, false, false, 3000,
     {{0, "close B.COM1"}, {1000, "open B.COM1"}}, true},
    {"release after ATH: B escapes and hangs up", true, false, false, 3000,
     {{0, "write B.COM1 \"+++\""}, {1200, "write B.COM1 \"ATH\\r\""}}, true},
};

uint64_t sweepAct(SweepScript& s, const SweepCase& c, uint64_t t) {
    for (const SweepStep& step : c.steps) s.at(t + step.after, step.action);
    return t + c.settleMs;
}

// Commands both ports take before the first call, each with the answer it
// gets (a profile's own result-code form; the default: none).
struct SweepForm {
    std::vector<std::pair<const char*, const char*>> setup;
};

std::string sweepScript(const SweepBoard& b, const SweepCase& c, uint64_t offset, const SweepForm& form = {}) {
    SweepScript s;
    for (const auto& [cmd, answer] : form.setup) {
        for (const char* m : {"A", "B"}) {
            s.at(50, std::string("write ") + m + ".COM1 \"" + cmd + "\\r\"");
            s.at(50, std::string("read ") + m + ".COM1 \"" + answer + "\" within 1s");
        }
    }
    s.at(100, "write B.COM1 \"ATS0=" + std::to_string(c.ataAnswers ? 0 : c.answerRing) + "\\r\"");
    s.at(100, "read B.COM1 \"OK\" within 1s");
    const uint64_t atd = 1000;
    s.at(atd, "write A.COM1 \"ATD200\\r\"");
    uint64_t settled;
    if (!c.release) {
        settled = sweepAct(s, c, atd + c.fromMs + offset);
    } else {
        // The first hang-up: A drops DTR, or escapes and hangs up by ATH
        // (once B rings, when B answers by ATA; else a while after
        // CONNECT); the moved action follows it, from a few milliseconds
        // before.
        const uint64_t hangup = atd + (c.ataAnswers ? 500 : c.athHangsUp ? 3000 : 1500);
        if (c.athHangsUp) {
            // After the guard time before and after the escape.
            s.at(hangup - 1300, "write A.COM1 \"+++\"");
            s.at(hangup, "write A.COM1 \"ATH\\r\"");
        } else {
            s.at(hangup, "drop-dtr A.COM1");
            s.at(hangup + 1000, "raise-dtr A.COM1");
        }
        settled = std::max(hangup + 1500, sweepAct(s, c, hangup + offset - 5));
    }
    // Both ports in command state, A dials B once more.
    s.at(settled, "write A.COM1 \"ATE1V1\\r\"");
    s.at(settled, "read A.COM1 \"ATE1V1\\r\\r\\nOK\" within 1s");
    s.at(settled, "write B.COM1 \"ATE1V1S0=1\\r\"");
    s.at(settled, "read B.COM1 \"ATE1V1S0=1\\r\\r\\nOK\" within 1s");
    s.at(settled + 1000, "write A.COM1 \"ATD200\\r\"");
    s.at(settled + 1000, "read A.COM1 \"CONNECT\" within 10s");
    s.at(settled + 1000, "read B.COM1 \"CONNECT\" within 10s");
    s.at(settled + 3000, "send A.COM1 500");
    s.at(settled + 5000, "drop-dtr A.COM1");
    s.at(settled + 5000, "read B.COM1 \"NO CARRIER\" within 5s");
    s.at(settled + 6000, "raise-dtr A.COM1");
    s.at(settled + 7000, "write A.COM1 \"ATE1Q0\\r\"");
    s.at(settled + 7000, "read A.COM1 \"ATE1Q0\\r\\r\\nOK\" within 1s");
    s.at(settled + 7000, "write B.COM1 \"ATE1Q0\\r\"");
    s.at(settled + 7000, "read B.COM1 \"ATE1Q0\\r\\r\\nOK\" within 1s");
    std::stable_sort(s.lines.begin(), s.lines.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::string text = std::string("scenario \"port sweep\"\n") + b.machines + "wire A.0 B.0\n";
    for (auto& [t, a] : s.lines)
        text += "at " + std::to_string(t) + "ms " + a + "\n";
    text += "expect port B.COM1 bytes >= 500\n";
    return text;
}

TEST(LabPorts, ActionsMovedAcrossACallsSetUpAndReleaseLeaveThePortsReady) {
    uint64_t step = 0; // 0: two moments of each window, a quarter and a half into it
    if (const char* e = std::getenv("TELBRIX_SWEEP_STEP")) step = std::strtoull(e, nullptr, 10);
    const char* only = std::getenv("TELBRIX_SWEEP_ONLY");
    int failed = 0;
    for (const SweepBoard& b : kSweepBoards) {
        for (const SweepCase& c : kSweepCases) {
            const std::string name = std::string(b.name) + ": " + c.name;
            if (only && name.find(only) == std::string::npos) continue;
            if (c.needsCable && !b.cable) continue;
            const uint64_t span = c.release ? b.releaseMs : b.setupMs;
            std::vector<uint64_t> offsets;
            if (step) {
                for (uint64_t o = 0; o <= span; o += step) offsets.push_back(o);
            } else {
                offsets = {span / 4 + 1, span / 2 + 1};
            }
            for (uint64_t o : offsets) {
                SCOPED_TRACE(name + " at +" + std::to_string(o) + "ms");
                const std::string script = sweepScript(b, c, o);
                LabRun r = run(script, [](lab::RunOptions& opt) {
                    opt.lineTime = true;
                    opt.outDir += "_port_sweep";
                });
                if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary << "\n--- script\n" << script;
                if (r.rc != lab::kRunPassed && ++failed >= 10) return;
            }
        }
    }
}


// The data phase's start swept: A dials B (B answers on the first ring, or
// by ATA), both write 3000 bytes of the counting pattern just after CONNECT,
// and one action is moved in steps across the time that data takes on the
// line and a little beyond (data written from either side, the escape and
// ATH at either end, a DTR drop, a port closed, a cable pulled, a board
// trapped or restarted), on each protocol the ports' profiles select (X.75,
// V.110 async, V.120 and transparent on basic rate, X.75 on primary rate,
// the analog modem). Where the action leaves the call up until the data is
// through (data written from either side, the escape and ATH after the guard
// time, the far end's escape and ATH), every byte of both directions arrives
// once and in order. After every run both ports answer AT with OK, a
// follow-up call each way connects and carries its data whole, and the
// runner's verifier and pool checks find nothing left.
//
// Checked in: each action at one moment, on the protocols and the two ways
// of answering in turn; TELBRIX_PORT_SWEEP=full moves every action in steps
// of 1 ms (TELBRIX_SWEEP_STEP=<ms> takes other steps),
// TELBRIX_SWEEP_ONLY=<text> runs the cases whose name holds it.
struct DataSweepBoard {
    const char* name;
    const char* machines; // A numbered 100, B 200, each with COM1
    uint64_t spanMs;      // the first data's time on the line, and a little more
    bool cable;           // a pulled cable clears the call
    bool escape = true;   // the port watches its data for the escape (not in transparent mode)
};

const DataSweepBoard kDataSweepBoards[] = {
    {"basic rate X.75",
     "machine A\n  adapter 0 card 21 lines 2 number 100\n  vendor AutomaticReset = dword:1\n  port COM1\n"
     "machine B\n  adapter 0 card 21 lines 2 number 200\n  vendor AutomaticReset = dword:1\n  port COM1\n",
     420, true},
    {"basic rate V.110",
     "machine A\n  adapter 0 card 21 lines 2 number 100\n  vendor AutomaticReset = dword:1\n  port COM1 profile 3\n"
     "machine B\n  adapter 0 card 21 lines 2 number 200\n  vendor AutomaticReset = dword:1\n  port COM1 profile 3\n",
     900, true},
    {"basic rate V.120",
     "machine A\n  adapter 0 card 21 lines 2 number 100\n  vendor AutomaticReset = dword:1\n  port COM1 profile 6\n"
     "machine B\n  adapter 0 card 21 lines 2 number 200\n  vendor AutomaticReset = dword:1\n  port COM1 profile 6\n",
     420, true},
    {"basic rate transparent",
     "machine A\n  adapter 0 card 21 lines 2 number 100\n  vendor AutomaticReset = dword:1\n  port COM1 profile 8\n"
     "machine B\n  adapter 0 card 21 lines 2 number 200\n  vendor AutomaticReset = dword:1\n  port COM1 profile 8\n",
     420, true, false},
    {"primary rate X.75",
     "machine A\n  adapter 0 card 23 lines 30 number 100\n  vendor AutomaticReset = dword:1\n  port COM1\n"
     "machine B\n  adapter 0 card 23 lines 30 number 200\n  vendor AutomaticReset = dword:1\n  port COM1\n",
     420, true},
    {"analog",
     "machine A\n  adapter 0 card 77 number 100\n  port COM1 profile 5 bind 0 linetype 2\n"
     "machine B\n  adapter 0 card 106 number 200\n  port COM1 profile 5\n",
     1000, false},
};

struct DataSweepCase {
    const char* name;
    bool whole; // the call stays up until all data is through: every byte arrives
    bool needsCable;
    bool needsEscape;
    uint64_t settleMs; // from the moment swept to both ports settled
    std::vector<SweepStep> steps;
};

const DataSweepCase kDataSweepCases[] = {
    {"A writes more", true, false, false, 4000, {{0, "send A.COM1 700"}, {3000, "drop-dtr A.COM1"},
                                          {3500, "raise-dtr A.COM1"}}},
    {"B writes more", true, false, false, 4000, {{0, "send B.COM1 700"}, {3000, "drop-dtr A.COM1"},
                                          {3500, "raise-dtr A.COM1"}}},
    // The escape after its guard time: both directions' data is through
    // before ATH hangs up.
    {"A escapes and hangs up", true, false, true, 5000,
     {{1200, "write A.COM1 \"+++\""}, {2400, "write A.COM1 \"ATH\\r\""}}},
    {"B escapes and hangs up", true, false, true, 5000,
     {{1200, "write B.COM1 \"+++\""}, {2400, "write B.COM1 \"ATH\\r\""}}},
    {"A escapes at once", false, false, true, 6000,
     {{0, "write A.COM1 \"+++\""}, {1200, "write A.COM1 \"ATH\\r\""}, {2400, "write A.COM1 \"+++\""},
      {3600, "write A.COM1 \"ATH\\r\""}}},
    {"A drops DTR", false, false, false, 3000, {{0, "drop-dtr A.COM1"}, {1000, "raise-dtr A.COM1"}}},
    {"B drops DTR", false, false, false, 3000, {{0, "drop-dtr B.COM1"}, {1000, "raise-dtr B.COM1"}}},
    {"A's application closes the port", false, false, false, 3000, {{0, "close A.COM1"}, {1000, "open A.COM1"}}},
    {"B's application closes the port", false, false, false, 3000,
     {{0, "close B.COM1"}, {1000, "open B.COM1"}}},
    {"A's cable pulled", false, true, false, 6000, {{0, "pull-cable A.0"}, {2000, "plug-cable A.0"}}},
    {"B's cable pulled", false, true, false, 6000, {{0, "pull-cable B.0"}, {2000, "plug-cable B.0"}}},
    {"A traps", false, false, false, 12000, {{0, "trap A.0"}}},
    {"B traps", false, false, false, 12000, {{0, "trap B.0"}}},
    {"A's adapter restarted", false, false, false, 8000, {{0, "restart A.0"}}},
    {"B's adapter restarted", false, false, false, 8000, {{0, "restart B.0"}}},
};

// `ata`: B answers the ring by ATA (else on the first ring).
std::string dataSweepScript(const DataSweepBoard& b, const DataSweepCase& c, uint64_t offset, bool ata) {
    SweepScript s;
    s.at(100, std::string("write B.COM1 \"ATS0=") + (ata ? "0" : "1") + "\\r\"");
    s.at(100, "read B.COM1 \"OK\" within 1s");
    const uint64_t atd = 1000, data = atd + 300;
    s.at(atd, "write A.COM1 \"ATD200\\r\"");
    if (ata) {
        s.at(atd, "read B.COM1 \"RING\" within 100ms");
        s.at(atd + 100, "write B.COM1 \"ATA\\r\"");
    }
    s.at(atd, "read A.COM1 \"CONNECT\" within 300ms");
    s.at(atd, "read B.COM1 \"CONNECT\" within 300ms");
    s.at(data, "send A.COM1 3000");
    s.at(data, "send B.COM1 3000");
    for (const SweepStep& st : c.steps) s.at(data + offset + st.after, st.action);
    const uint64_t settled = std::max(data + b.spanMs + 1500, data + offset + c.settleMs);
    // Both ports in command state; a follow-up call each way carries its data.
    const char* const ends[2][2] = {{"A", "B"}, {"B", "A"}};
    uint64_t t = settled;
    for (const auto& e : ends) {
        const std::string from = std::string(e[0]) + ".COM1", to = std::string(e[1]) + ".COM1";
        s.at(t, "write " + from + " \"ATE1V1\\r\"");
        s.at(t, "read " + from + " \"ATE1V1\\r\\r\\nOK\" within 1s");
        s.at(t, "write " + to + " \"ATE1V1S0=1\\r\"");
        s.at(t, "read " + to + " \"ATE1V1S0=1\\r\\r\\nOK\" within 1s");
        s.at(t + 1000, "write " + from + " \"ATD" + (e[1][0] == 'A' ? "100" : "200") + "\\r\"");
        s.at(t + 1000, "read " + from + " \"CONNECT\" within 10s");
        s.at(t + 1000, "read " + to + " \"CONNECT\" within 10s");
        s.at(t + 3000, "send " + from + " 4000");
        s.at(t + 6000, "drop-dtr " + from);
        s.at(t + 6000, "read " + to + " \"NO CARRIER\" within 5s");
        s.at(t + 7000, "raise-dtr " + from);
        t += 8000;
    }
    s.at(t, "write A.COM1 \"ATE1Q0\\r\"");
    s.at(t, "read A.COM1 \"ATE1Q0\\r\\r\\nOK\" within 1s");
    s.at(t, "write B.COM1 \"ATE1Q0\\r\"");
    s.at(t, "read B.COM1 \"ATE1Q0\\r\\r\\nOK\" within 1s");
    std::stable_sort(s.lines.begin(), s.lines.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::string text = std::string("scenario \"port data sweep\"\n") + b.machines + "wire A.0 B.0\n";
    for (auto& [when, a] : s.lines)
        text += "at " + std::to_string(when) + "ms " + a + "\n";
    // The follow-up calls' 4000 bytes each way arrive whole; the first
    // call's 3000 (and the 700 more) as well where the call outlived them.
    text += "expect port B.COM1 intact >= 4000\nexpect port A.COM1 intact >= 4000\n";
    if (c.whole) {
        const bool more = std::string(c.steps[0].action).rfind("send ", 0) == 0;
        const char aMore = c.steps[0].action[5];
        text += "expect port B.COM1 bytes >= " + std::to_string(7000 + (more && aMore == 'A' ? 700 : 0)) + "\n";
        text += "expect port A.COM1 bytes >= " + std::to_string(7000 + (more && aMore == 'B' ? 700 : 0)) + "\n";
    }
    return text;
}

TEST(LabPorts, ActionsMovedAcrossTheFirstDataOfACallLeaveItWholeAndThePortsReady) {
    const bool full = std::getenv("TELBRIX_PORT_SWEEP") && std::string(std::getenv("TELBRIX_PORT_SWEEP")) == "full";
    uint64_t step = full ? 1 : 0; // 0: one moment of each action
    if (const char* e = std::getenv("TELBRIX_SWEEP_STEP")) step = std::strtoull(e, nullptr, 10);
    const char* only = std::getenv("TELBRIX_SWEEP_ONLY");
    const std::string outSuffix =
        "_port_data_sweep" + (only ? "_" + std::to_string(std::hash<std::string>()(only)) : std::string());
    int failed = 0, runs = 0;
    const size_t boards = std::size(kDataSweepBoards);
    for (const DataSweepBoard& b : kDataSweepBoards) {
        for (const DataSweepCase& c : kDataSweepCases) {
            const size_t index = size_t(&c - kDataSweepCases), turn = index % boards;
            if (!step && !only && turn != size_t(&b - kDataSweepBoards)) continue;
            if ((c.needsCable && !b.cable) || (c.needsEscape && !b.escape)) continue;
            for (bool ata : {false, true}) {
                if (!step && !only && ata != ((index / boards) % 2 == 1)) continue;
                const std::string name = std::string(b.name) + ": " + c.name + (ata ? " (ATA)" : "");
                if (only && name.find(only) == std::string::npos) continue;
                std::vector<uint64_t> offsets;
                if (step) {
                    for (uint64_t o = 0; o <= b.spanMs; o += step) offsets.push_back(o);
                } else {
                    offsets = {(b.spanMs / 8 + 1) * (1 + turn % 4)};
                }
                for (uint64_t o : offsets) {
                    SCOPED_TRACE(name + " at +" + std::to_string(o) + "ms of the first data");
                    const std::string script = dataSweepScript(b, c, o, ata);
                    LabRun r = run(script, [&](lab::RunOptions& opt) {
                        opt.lineTime = true;
                        opt.outDir += outSuffix;
                    });
                    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                    ++runs;
                    EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary << "\n--- script\n" << script;
                    if (r.rc != lab::kRunPassed && ++failed >= 10) return;
                }
            }
        }
    }
    std::printf("port data sweep: %d runs\n", runs);
}
} // namespace

namespace {

// A USB adapter or a PCMCIA card pulled and plugged back, pulled again at
// every moment of its start, and a device power D3 (D0 a little later) at
// every moment of a call's set-up and release: after each run both ends are
// idle, the adapters take calls again and the runner's verifier and pool
// checks (the halt at the end included) find nothing left.
//
// The passive adapters carry no calls of the miniport's clients: a port
// bound to the adapter dials over it (the port driver's ISDN layer over a
// pulled adapter), and afterwards its dial is placed on the adapter that
// came back. Card 21 and a virtual adapter on it carry the miniport's calls
// and a port's call.
//
// The checked-in sweep is coarse; TELBRIX_REPLUG_SWEEP=full moves every
// action in steps of 1 ms, TELBRIX_REPLUG_ONLY=<text> runs the cases whose
// name holds it.
struct ReplugCard {
    const char* name;
    uint32_t card;
};
const ReplugCard kReplugCards[] = {{"USB 86", 86}, {"USB 91", 91}, {"PCMCIA 32", 32}};

// What is moved on a passive adapter: the pull at `at` (plugged back
// 300 ms later), a plug that pulls the device again `at` ms after it came
// (across its start: download, configuration, first listen), or D3 at
// `at` (D0 300 ms later). The times count from a first pull and plug (from
// then on the port's channel listens on the adapter); the NT activates the
// bus at 100 ms and the port dials over the adapter at 150 ms.
enum class ReplugMove { Unplug, PlugUnplugAfter, Power };

// The script's actions in time order (those of one instant as written).
std::string timedLines(SweepScript& s) {
    std::stable_sort(s.lines.begin(), s.lines.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::string text;
    for (auto& [when, a] : s.lines)
        text += "at " + std::to_string(when) + "ms " + a + "\n";
    return text;
}

std::string replugPassiveScript(const ReplugCard& card, ReplugMove move, uint64_t at, bool client = false) {
    // The port dials, or (without a port) the miniport's client calls.
    const auto dial = [client](SweepScript& s, uint64_t when, const char* call) {
        s.at(when, client ? std::string("call ") + call + " A.0 200" : "write A.COM4 \"ATD200\\r\"");
    };
    SweepScript s;
    s.at(10, "unplug A.0");
    s.at(10, "plug A.0");
    const uint64_t t0 = 1500;
    s.at(t0 + 100, "activate B.0");
    dial(s, t0 + 150, "c1");
    if (move == ReplugMove::Unplug) {
        s.at(t0 + at, "unplug A.0");
        s.at(t0 + at + 300, "plug A.0");
    } else if (move == ReplugMove::PlugUnplugAfter) {
        s.at(t0 + 100, "unplug A.0");
        s.at(t0 + 400, "plug A.0 unplug-after " + std::to_string(at) + "ms");
        s.at(t0 + 400, "plug A.0");
    } else {
        s.at(t0 + at, "power A.0 d3");
        s.at(t0 + at + 300, "power A.0 d0");
    }
    // The plugs take the clock along (a USB adapter's start lasts about a
    // second): what follows is well after them. A dial still waiting (no
    // call control answers on the bus) ends with the adapter's removal,
    // which also frees its channel.
    const uint64_t t = t0 + 5000;
    s.at(t, "unplug A.0");
    s.at(t + 300, "plug A.0");
    s.at(t + 500, "activate B.0");
    s.at(t + 700, "expect layer1 A.0 active");
    if (client) {
        s.at(t + 700, "expect c1 idle");
    } else {
        s.at(t + 700, "write A.COM4 \"ATZ\\r\"");
        s.at(t + 700, "read A.COM4 \"OK\" within 1s");
    }
    // The next dial goes to the adapter (a port with none would say ERROR
    // at once); pulled, the port's dial ends busy, the client's call ends.
    dial(s, t + 1000, "c2");
    s.at(t + 1100, "unplug A.0");
    s.at(t + 1100, client ? "expect c2 idle" : "read A.COM4 \"BUSY\" within 1s");
    s.at(t + 1500, "plug A.0");
    s.at(t + 1500, "activate B.0");
    s.at(t + 1700, "expect layer1 A.0 active");
    std::string text = "scenario \"replug sweep\"\nmachine A\n  adapter 0 card " + std::to_string(card.card) +
                       " number 100\n" + (client ? "  answer accept\n" : "  port COM4 bind 0 msn 100\n") +
                       "machine B\n  adapter 0 card 44 number 200\nwire A.0 B.0\n";
    if (client) text += "expect trace A \"Line 1 ==> CALL_REQ request OK\"\n";
    return text + timedLines(s);
}

// A virtual adapter (A.1) bound to A's basic-rate board (A.0) places a
// call to B; D3 goes to `who` at `at` (D0 500 ms later), across the set-up
// (from the dial) or the release (from A's hang-up). Then each way a
// follow-up call connects.
std::string replugVirtualScript(const char* who, bool release, uint64_t offset) {
    SweepScript s;
    const uint64_t t0 = 100, hang = t0 + 1000;
    s.at(t0, "call c1 A.1 200");
    const uint64_t at = (release ? hang : t0) + offset;
    if (release) {
        s.at(hang - 1, "expect c1 connected");
        s.at(hang, "hangup c1 A");
    } else {
        s.at(at + 2000, "hangup c1 A");
    }
    s.at(at, std::string("power ") + who + " d3");
    s.at(at + 500, std::string("power ") + who + " d0");
    uint64_t t = std::max(at, hang) + 15000;
    s.at(t, "expect c1 idle");
    const char* const follow[2][3] = {{"f1", "A.1", "200"}, {"f2", "B.0", "100"}};
    for (auto& f : follow) {
        s.at(t, std::string("call ") + f[0] + " " + f[1] + " " + f[2]);
        s.at(t + 1000, std::string("expect ") + f[0] + " connected");
        s.at(t + 1010, std::string("hangup ") + f[0] + " " + f[1][0]);
        s.at(t + 3000, std::string("expect ") + f[0] + " idle");
        t += 3000;
    }
    const std::string text = std::string("scenario \"virtual power sweep\"\n") +
                       "machine A\n  adapter 0 card 21 lines 1 number 100\n  line 0 CardName = sz:\"BriA\"\n"
                       "  vendor AutomaticReset = dword:1\n"
                       "  adapter 1 card 0 lines 1\n  line 0 CardName = sz:\"VirtA\"\n"
                       "  line 0 BindTo = sz:\"BriA\"\n  vendor AutomaticReset = dword:1\n  answer accept\n"
                       "machine B\n  adapter 0 card 21 number 200\n  vendor AutomaticReset = dword:1\n"
                       "  answer accept\nwire A.0 B.0\n";
    return text + timedLines(s);
}

// The power cases of the port sweep's basic-rate board: D3 at A or B
// across the port call's set-up or release, D0 500 ms later.
const SweepCase kPowerPortCases[] = {
    {"A powered off", false, false, false, 4000, {{0, "power A.0 d3"}, {500, "power A.0 d0"}}},
    {"B powered off", false, false, false, 4000, {{0, "power B.0 d3"}, {500, "power B.0 d0"}}},
    {"release: A powered off", true, false, false, 4000, {{0, "power A.0 d3"}, {500, "power A.0 d0"}}},
    {"release: B powered off", true, false, false, 4000, {{0, "power B.0 d3"}, {500, "power B.0 d0"}}},
};

TEST(LabSweep, PulledPluggedAndPoweredAdaptersLeaveBothEndsIdleAndTakingCalls) {
    const bool full = std::getenv("TELBRIX_REPLUG_SWEEP") && std::string(std::getenv("TELBRIX_REPLUG_SWEEP")) == "full";
    const char* only = std::getenv("TELBRIX_REPLUG_ONLY");
    struct Case {
        std::string name;
        uint64_t from, to, coarse; // the moments swept (ms), and the checked-in sweep's step
        std::function<std::string(uint64_t)> script;
    };
    std::vector<Case> cases;
    for (const ReplugCard& card : kReplugCards) {
        const std::string n = card.name;
        cases.push_back({n + ": unplugged, plugged 300 ms later", 90, 260, 85,
                         [&card](uint64_t at) { return replugPassiveScript(card, ReplugMove::Unplug, at); }});
        cases.push_back({n + ": pulled again during its start", 1, 1200, 400, [&card](uint64_t at) {
                             return replugPassiveScript(card, ReplugMove::PlugUnplugAfter, at);
                         }});
        cases.push_back({n + ": powered off and on", 90, 260, 85,
                         [&card](uint64_t at) { return replugPassiveScript(card, ReplugMove::Power, at); }});
        // (Unplugged before the call is placed, the call would find no adapter.)
        cases.push_back({n + ": the client's call, unplugged", 150, 320, 85, [&card](uint64_t at) {
                             return replugPassiveScript(card, ReplugMove::Unplug, at, true);
                         }});
        cases.push_back({n + ": the client's call, powered off and on", 90, 260, 85, [&card](uint64_t at) {
                             return replugPassiveScript(card, ReplugMove::Power, at, true);
                         }});
    }
    // The basic-rate board's miniport calls (the call sweep's script).
    const SweepCard bri{"BRI", "card 21 lines 2", false};
    const auto powered = [](const char* who) {
        return [who](uint64_t, uint64_t at) {
            return atMs(at, std::string("power ") + who + " d3") + atMs(at + 500, std::string("power ") + who + " d0");
        };
    };
    const SweepAction powerActions[] = {
        {"caller powered off", false, false,
         [=](uint64_t t0, uint64_t at) { return powered("A.0")(t0, at) + atMs(at + 2000, "hangup c1 A"); }},
        {"callee powered off", false, false,
         [=](uint64_t t0, uint64_t at) { return powered("B.0")(t0, at) + atMs(at + 2000, "hangup c1 A"); }},
        {"caller powered off in the release", false, true, powered("A.0")},
        {"callee powered off in the release", false, true, powered("B.0")},
    };
    for (const SweepAction& act : powerActions)
        cases.push_back({std::string("BRI: ") + act.name, 0, 80, 40, [&bri, &act](uint64_t off) {
                             return sweepScript(bri, act, act.release ? SweepPhase::Release : SweepPhase::SetUp, off);
                         }});
    for (const char* who : {"A.1", "A.0"})
        for (bool release : {false, true})
            cases.push_back({std::string("virtual adapter: ") + (who[2] == '1' ? "itself" : "its board") +
                                 " powered off in the " + (release ? "release" : "set-up"),
                             0, 80, 40, [who, release](uint64_t off) { return replugVirtualScript(who, release, off); }});
    for (const SweepCase& c : kPowerPortCases)
        cases.push_back({std::string("BRI port: ") + c.name, 0, c.release ? kSweepBoards[0].releaseMs : kSweepBoards[0].setupMs,
                         30, [&c](uint64_t off) { return sweepScript(kSweepBoards[0], c, off); }});
    int runs = 0;
    for (const Case& c : cases) {
        if (only && c.name.find(only) == std::string::npos) continue;
        int told = 0;
        for (uint64_t at = c.from; at <= c.to; at += full ? 1 : c.coarse) {
            SCOPED_TRACE(c.name + " at " + std::to_string(at) + "ms");
            const std::string script = c.script(at);
            LabRun r = run(script, [&](lab::RunOptions& opt) {
                opt.lineTime = true;
                opt.outDir += "_replug_sweep" + (only ? "_" + std::to_string(std::hash<std::string>()(only)) : "");
            });
            if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
            ++runs;
            if (r.rc != lab::kRunPassed)
                ADD_FAILURE() << "run failed (" << r.rc << ")"
                              << (told++ ? std::string() : "\n" + r.summary + "\n--- script\n" + script);
        }
    }
    std::printf("replug sweep: %d runs\n", runs);
}

// The management functions and reads of the miniport's interface swept
// through a call's life at the caller and at the callee: a reset, a reset
// with load, one with unload and then load, or a trap of the call's
// adapter, the line's status dump of the call's line and of
// the other, reads of the adapter's and lines' statistics and state. After
// every run both ends are idle, follow-up calls connect both ways, the
// verifier finds nothing left, and the line statistics agree with the calls:
// each connection counted once at both ends (a shorthold resume is one), the
// dials and answers within the calls placed, no counter wrapped below zero.
//
// The checked-in sweep is coarse and on the basic-rate board;
// TELBRIX_MIF_SWEEP=full runs every 1 ms step on the basic-rate (also with
// shorthold), primary-rate and 4BRI boards and on a virtual adapter bound to
// a basic-rate board's controller; TELBRIX_SWEEP_ACTION and TELBRIX_SWEEP_CARD
// narrow it.
struct MifSweepCard {
    SweepCard card;
    uint32_t lines;   // the lines read at the end (all the adapter has)
    bool virtualA;    // A's calls run on a virtual adapter (slot 1) bound to its board
};

// A's machine with a virtual adapter bound to its board's controller: the
// caller's calls are placed on the virtual adapter.
std::string onVirtualAdapter(std::string s) {
    const std::string board = "  adapter 0 card 21 number 100\n";
    size_t at = s.find(board);
    s.insert(at + board.size(), "  line 0 CardName = sz:\"BriA\"\n");
    at = s.find("machine B\n");
    s.insert(at, "  adapter 1 card 0 lines 1\n  line 0 CardName = sz:\"VirtA\"\n  line 0 BindTo = sz:\"BriA\"\n"
                 "  vendor AutomaticReset = dword:1\n");
    for (const char* c : {"call c1 A.0 ", "call f1 A.0 "})
        for (size_t p; (p = s.find(c)) != std::string::npos;) s.replace(p + std::strlen(c) - 2, 1, "1");
    return s;
}

TEST(LabSweep, ManagementActionsAtAnyMomentOfACallLeaveCountsRightAndBothEndsTakingCalls) {
    const bool full = std::getenv("TELBRIX_MIF_SWEEP") && std::string(std::getenv("TELBRIX_MIF_SWEEP")) == "full";
    const char* only = std::getenv("TELBRIX_SWEEP_ACTION");
    const char* onlyCard = std::getenv("TELBRIX_SWEEP_CARD");
    const std::vector<MifSweepCard> cards = {{{"BRI", "card 21 lines 2", false}, 2, false},
                                             {{"BRI shorthold", "card 21 lines 2", true}, 2, false},
                                             {{"PRI", "card 23 lines 30", false}, 30, false},
                                             {{"4BRI", "card 53", false}, 8, false},
                                             {{"virtual", "card 21", false}, 2, true}};
    struct MifAction {
        const char* name;
        // The action's lines at `at` on machine `m` whose call runs on adapter slot `slot`.
        std::function<std::string(uint64_t at, const std::string& m, const std::string& slot)> lines;
    };
    const auto exec = [](const char* what) {
        return [what](uint64_t at, const std::string& m, const std::string& slot) {
            return atMs(at, "mif-execute " + m + " \"State\\\\A" + slot + "\\\\" + what + "\"");
        };
    };
    const std::vector<MifAction> actions = {
        {"reset", exec("Reset")},
        {"trap", exec("Trap")},
        // A reset with load tears nothing down; one with unload leaves the lines down until a load.
        {"load", [](uint64_t at, const std::string& m, const std::string& slot) {
             return atMs(at, "mif-execute " + m + " \"State\\\\A" + slot + "\\\\Reset\" \"L\"");
         }},
        {"unload and load", [](uint64_t at, const std::string& m, const std::string& slot) {
             const std::string reset = "mif-execute " + m + " \"State\\\\A" + slot + "\\\\Reset\" ";
             return atMs(at, reset + "\"U\"") + atMs(at + 500, reset + "\"L\"");
         }},
        {"status dumps", [](uint64_t at, const std::string& m, const std::string& slot) {
             std::string s;
             for (const char* line : {"0", "1"})
                 s += atMs(at, "mif-execute " + m + " \"State\\\\A" + slot + "\\\\Line" + line + "\\\\IDI DumpStatus\"");
             return s;
         }},
        {"statistics read", [](uint64_t at, const std::string& m, const std::string& slot) {
             std::string s = atMs(at, "mif-read " + m + " \"Statistics\\\\A" + slot + "\"");
             for (const char* line : {"0", "1"})
                 s += atMs(at, "mif-read " + m + " \"Statistics\\\\A" + slot + "\\\\Line" + line + "\"");
             return s;
         }},
        {"state read", [](uint64_t at, const std::string& m, const std::string& slot) {
             std::string s = atMs(at, "mif-read " + m + " \"State\\\\A" + slot + "\"") +
                             atMs(at, "mif-read " + m + " \"Config\\\\A" + slot + "\"");
             for (const char* line : {"0", "1"})
                 for (const char* dir : {"", "\\\\TAPI Link", "\\\\sigEnt", "\\\\netEnt"})
                     s += atMs(at, "mif-read " + m + " \"State\\\\A" + slot + "\\\\Line" + line + dir + "\"");
             return s;
         }},
    };
    const uint64_t span = 80, step = full ? 1 : 80;
    int runs = 0;
    for (const MifSweepCard& mc : cards) {
        if (!full && mc.card.name != cards[0].card.name) continue;
        if (onlyCard && std::string(mc.card.name) != onlyCard) continue;
        for (const MifAction& ma : actions)
            for (const char* m : {"A", "B"})
                for (bool release : {false, true}) {
                    const std::string name = std::string(ma.name) + " at " + (m[0] == 'A' ? "the caller" : "the callee") +
                                             (release ? " in the release" : "");
                    if (only && name.find(only) == std::string::npos) continue;
                    const std::string slot = mc.virtualA && m[0] == 'A' ? "1" : "0";
                    const SweepAction act{"", false, release, [&](uint64_t, uint64_t at) {
                                              std::string s = ma.lines(at, m, slot);
                                              // In the set-up the caller hangs up once the action had its effect.
                                              if (!release) s += atMs(at + 2000, "hangup c1 A");
                                              return s;
                                          }};
                    // With shorthold also across the hold and the resume.
                    const std::vector<SweepPhase> phases =
                        release ? std::vector<SweepPhase>{SweepPhase::Release}
                        : mc.card.shorthold ? std::vector<SweepPhase>{SweepPhase::SetUp, SweepPhase::Hold, SweepPhase::Resume}
                                            : std::vector<SweepPhase>{SweepPhase::SetUp};
                    for (SweepPhase phase : phases) {
                        const char* const phaseName[] = {"set-up", "release", "hold", "resume"};
                        int told = 0;
                        for (uint64_t off = 0; off <= span; off += step) {
                            SCOPED_TRACE(std::string(mc.card.name) + ", " + name + " at +" + std::to_string(off) +
                                         "ms of the " + phaseName[int(phase)]);
                            std::string script = sweepScript(mc.card, act, phase, off);
                            if (mc.virtualA) script = onVirtualAdapter(script);
                            // At the end, every line's statistics at both ends.
                            const uint64_t end = std::strtoull(script.c_str() + script.rfind("\nat ") + 4, nullptr, 10);
                            for (const char* e : {"A", "B"})
                                for (const char* s : {"0", "1"}) {
                                    if (s[0] == '1' && !(mc.virtualA && e[0] == 'A')) continue;
                                    for (uint32_t l = 0; l < mc.lines; ++l)
                                        script += atMs(end, std::string("mif-read ") + e + " \"Statistics\\\\A" + s +
                                                                "\\\\Line" + std::to_string(l) + "\"");
                                }
                            LabRun r = run(script, [&](lab::RunOptions& opt) {
                                // Sweeps of one action or card each may run side by side.
                                opt.outDir += "_mif_sweep" + std::to_string(std::hash<std::string>()(
                                                                 std::string(only ? only : "") + "/" + (onlyCard ? onlyCard : "")));
                                opt.quiet = false;
                            });
                            if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                            ++runs;
                            const auto fail = [&](const std::string& why) {
                                ADD_FAILURE() << why << (told++ ? std::string() : "\n" + r.summary + "\n--- script\n" + script);
                            };
                            if (r.rc != lab::kRunPassed) {
                                fail("run failed (" + std::to_string(r.rc) + ")");
                                continue;
                            }
                            EXPECT_EQ(r.stats.traceRecordsLost, 0u);
                            // The last read of each line's counters (after every call), summed per machine.
                            std::map<std::string, uint32_t> last;
                            for (size_t p = 0; (p = r.summary.find("  management reads \"Statistics\\", p)) != std::string::npos; ++p) {
                                const char who = r.summary[p - 1];
                                const size_t q = r.summary.find("\" = ", p);
                                const size_t nl = r.summary.find('\n', p);
                                if (q == std::string::npos || q > nl) continue;
                                const std::string path = r.summary.substr(p + 19, q - p - 19);
                                if (path.find("\\Line") == std::string::npos) continue;
                                last[std::string(1, who) + path] = uint32_t(std::strtoul(r.summary.c_str() + q + 4, nullptr, 10));
                            }
                            std::map<std::string, uint32_t> sum;
                            bool wrapped = false;
                            for (auto& [path, v] : last) {
                                sum[path.substr(0, 1) + path.substr(path.rfind('\\') + 1)] += v;
                                if (v >= 0x80000000u) wrapped = true;
                            }
                            // The calls each end's client saw connected (an end may connect a call
                            // that the other end lost in its set-up).
                            std::map<char, int> connected;
                            int placedByA = 0, placedByB = 0;
                            for (const char* c : {"c1", "f1", "f2"})
                                for (const char* e : {"A", "B"}) {
                                    const auto saw = [&](const char* slot) {
                                        return r.summary.find("  " + std::string(e) + "." + slot + "  call " + c +
                                                              " connected\n") != std::string::npos;
                                    };
                                    const bool up = saw("0") || (mc.virtualA && e[0] == 'A' && saw("1"));
                                    if (!up) continue;
                                    ++connected[e[0]];
                                    if (e[0] == (c[0] == 'f' && c[1] == '2' ? 'B' : 'A'))
                                        ++(e[0] == 'A' ? placedByA : placedByB);
                                }
                            // A shorthold hold ends in a connection again (its resume, or the one
                            // that carries the hang-up): each counts.
                            for (const char* e : {"A", "B"})
                                for (size_t p = 0; (p = r.summary.find("  " + std::string(e) + "  call on hold (shorthold)\n", p)) !=
                                                   std::string::npos;
                                     ++p)
                                    ++connected[e[0]];
                            if (wrapped || int(sum["AtotalConn"]) != connected['A'] ||
                                int(sum["BtotalConn"]) != connected['B'] || int(sum["ATotalMakeCalls"]) < placedByA ||
                                sum["ATotalMakeCalls"] > 2 || sum["BTotalAnswers"] > 2 || sum["ATotalAnswers"] != 1 ||
                                int(sum["BTotalMakeCalls"]) != placedByB)
                                fail("the statistics do not agree with the connections (" +
                                     std::to_string(connected['A']) + " at A, " + std::to_string(connected['B']) +
                                     " at B): A totalConn " + std::to_string(sum["AtotalConn"]) + ", B totalConn " +
                                     std::to_string(sum["BtotalConn"]) + ", A TotalMakeCalls " +
                                     std::to_string(sum["ATotalMakeCalls"]) + ", A TotalAnswers " +
                                     std::to_string(sum["ATotalAnswers"]) + ", B TotalMakeCalls " +
                                     std::to_string(sum["BTotalMakeCalls"]) + ", B TotalAnswers " +
                                     std::to_string(sum["BTotalAnswers"]) + (wrapped ? ", a counter wrapped" : ""));
                        }
                    }
                }
    }
    std::printf("management sweep: %d runs\n", runs);
}

} // namespace

namespace {

// A callback call run again and again with one action moved through its
// callback window: A dials B's number; B's client either takes the call
// (B's PPP asks for a callback, A names its number 100, B acknowledges and
// hangs up) or refuses it; B calls A's number back. The action moves across
// the whole window, from A's dial through B's answer or refusal, the pause
// and B's call back to a little after the call back connects. Whatever the
// moment, the script's later steps may find nothing to act on; but at the
// end both ends' lines are idle, a follow-up callback call and plain calls
// both ways connect, and the runner's verifier and pool checks find nothing
// left.
//
// The checked-in sweep takes a few moments on basic-rate boards;
// TELBRIX_SWEEP=full moves every action in steps of 1 ms over the basic-rate,
// primary-rate and 4BRI boards (on 4BRI the call back may leave on another
// controller), also with shorthold, with the lines taking their time and
// with a waiting line taking its callback from any number;
// TELBRIX_SWEEP_ACTION=<part of an action's name> and TELBRIX_SWEEP_CARD=<name>
// narrow it, TELBRIX_SWEEP_STEP=<ms> takes steps of that many milliseconds.
struct CallbackCard {
    const char* name;
    const char* adapter; // the adapter statement's card words
    uint32_t lines;      // lines of the adapter at each end
    const char* vendor;  // more values of both ends' VendorSpecific keys
    uint64_t scale;      // the window's steps that many times as long: the lines take their time
};

// The window's steps, in ms after A's dial (at 100 ms), for a scale of 1.
constexpr uint64_t kCbDial = 100;   // A dials B
constexpr uint64_t kCbNegotiate = 20; // B's PPP asks for a callback (A answers 10 ms, B acknowledges 20 ms later)
constexpr uint64_t kCbRefuse = 20;  // or B's client refuses the call
constexpr uint64_t kCbHangup = 60;  // B's client hangs up the call it took
constexpr uint64_t kCbCallBack = 80; // B calls A back
constexpr uint64_t kCbWindow = 100; // a little after the call back connected

struct CallbackAction {
    const char* name;
    bool thirdMachine; // a machine C (number 300) beside the two
    // The action's lines at `at`: the call that A's and B's clients have open then.
    std::function<void(SweepScript& s, uint64_t at, const std::string& open)> lines;
};

// The follow-up of a swept run at `t`: a callback call taken, then a plain
// call each way; all connect.
void callbackFollowUp(SweepScript& s, uint64_t t, bool pend, uint64_t k) {
    s.at(t, "call f1 A.0 200");
    if (pend) s.at(t + 20 * k, "accept f1");
    s.at(t + 100 * k, "expect f1 connected");
    s.at(t + 120 * k, "frame f1 B \"ff03 c029 01 01 0007 020300\"");
    s.at(t + 120 * k + 10, "frame f1 A \"ff03 c029 02 01 000c 0208 05 01 313030 00\"");
    s.at(t + 120 * k + 20, "frame f1 B \"ff03 c029 03 01 000c 0208 05 01 313030 00\"");
    s.at(t + 160 * k, "hangup f1 B");
    s.at(t + 180 * k, "call fb B.0 100");
    s.at(t + 1180, "expect fb connected");
    s.at(t + 1200, "hangup fb B");
    // The plain calls once every reservation has run out: a callback that B's
    // client did not make (it could not be placed) keeps a line of B for it,
    // and that line refuses A's calls for 125 s of idle time.
    t += 130000;
    s.at(t, "call f2 A.0 200");
    if (pend) s.at(t + 20, "accept f2");
    s.at(t + 1000, "expect f2 connected");
    s.at(t + 1010, "hangup f2 A");
    s.at(t + 1100, "call f3 B.0 100");
    s.at(t + 2100, "expect f3 connected");
    s.at(t + 2110, "hangup f3 B");
    t += 4000;
    for (const char* c : {"f1", "fb", "f2", "f3"}) s.at(t, std::string("expect ") + c + " idle");
}

std::string callbackSweepScript(const CallbackCard& card, const CallbackAction& act, bool refuses, uint64_t offset) {
    SweepScript s;
    const uint64_t k = card.scale;
    s.at(kCbDial, "call c1 A.0 200");
    if (refuses) {
        s.at(kCbDial + kCbRefuse * k, "refuse c1");
    } else {
        s.at(kCbDial + kCbNegotiate * k, "frame c1 B \"ff03 c029 01 01 0007 020300\"");
        s.at(kCbDial + kCbNegotiate * k + 10, "frame c1 A \"ff03 c029 02 01 000c 0208 05 01 313030 00\"");
        s.at(kCbDial + kCbNegotiate * k + 20, "frame c1 B \"ff03 c029 03 01 000c 0208 05 01 313030 00\"");
        s.at(kCbDial + kCbHangup * k, "hangup c1 B");
    }
    const uint64_t callBack = kCbDial + kCbCallBack * k;
    s.at(callBack, "call back B.0 100");
    s.at(callBack + 2000, "hangup back B");
    const uint64_t at = kCbDial + offset;
    act.lines(s, at, at < callBack ? "c1" : "back");
    // Long enough for a trapped board to load again and a cut line to give up.
    uint64_t t = std::max(at, kCbDial + kCbWindow * k) + 15000;
    // Where the checks begin: the steps before may have found nothing to act on.
    s.at(t, "expect c1 idle");
    s.at(t, "expect back idle");
    if (std::any_of(s.lines.begin(), s.lines.end(), [](auto& l) { return l.second.rfind("call c2 ", 0) == 0; }))
        s.at(t, "expect c2 idle");
    for (const char* m : {"A", "B"})
        for (uint32_t l = 0; l < card.lines; ++l)
            s.at(t, std::string("expect mif ") + m + " \"State\\\\A0\\\\Line" + std::to_string(l) +
                        "\\\\SHCB State\" = 1");
    callbackFollowUp(s, t, refuses, k);
    std::stable_sort(s.lines.begin(), s.lines.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::string text = "scenario \"callback sweep\"\n";
    const char* const ends[][2] = {{"A", "100"}, {"B", "200"}, {"C", "300"}};
    for (int e = 0; e < (act.thirdMachine ? 3 : 2); ++e) {
        text += std::string("machine ") + ends[e][0] + "\n  adapter 0 " + card.adapter + " number " + ends[e][1] +
                "\n  vendor AutomaticReset = dword:1\n";
        text += card.vendor;
        text += e == 1 && refuses ? "  answer pend\n" : "  answer accept\n";
    }
    text += act.thirdMachine ? "wire A.0 B.0 C.0\n" : "wire A.0 B.0\n";
    for (auto& [ms, a] : s.lines) {
        if (a == "expect c1 idle") text += "# checks\n";
        text += "at " + std::to_string(ms) + "ms " + a + "\n";
    }
    return text;
}

// The failures of a run outside its checks: steps of the script that found
// nothing to act on (a call gone, an offer not made, an adapter restarting),
// and a call the script could not place.
bool onlyStepsFailed(const std::string& summary, const std::string& script) {
    const size_t checks = script.find("# checks\n");
    const int firstCheckLine = int(std::count(script.begin(), script.begin() + long(checks), '\n')) + 2;
    bool any = false;
    for (size_t at = summary.find("  failed: "); at != std::string::npos; at = summary.find("  failed: ", at + 1)) {
        const std::string what = summary.substr(at + 10, summary.find('\n', at) - at - 10);
        any = true;
        if (what.rfind("line ", 0) != 0) return false;
        const int line = std::atoi(what.c_str() + 5);
        if (what.find("(the call was never placed)") != std::string::npos &&
            (what.find("expect back idle") != std::string::npos || what.find("expect c2 idle") != std::string::npos))
            continue;
        if (line >= firstCheckLine || what.find(": expect ") != std::string::npos) return false;
    }
    return any;
}

TEST(LabSweep, AnActionAtAnyMomentOfACallbackLeavesBothEndsIdleAndCallingBack) {
    const bool full = std::getenv("TELBRIX_SWEEP") && std::string(std::getenv("TELBRIX_SWEEP")) == "full";
    const char* only = std::getenv("TELBRIX_SWEEP_ACTION");
    const char* onlyCard = std::getenv("TELBRIX_SWEEP_CARD");
    // Shorthold: both ends hold an idle call (2 s) and resume it for data.
    const char* const shorthold = "  vendor ShortholdMode = dword:1\n  vendor ShortholdTime = dword:2\n";
    const std::vector<CallbackCard> cards = {
        {"BRI", "card 21 lines 2", 2, "", 1},
        {"PRI", "card 23 lines 30", 30, "", 1},
        {"4BRI", "card 53", 8, "", 1},
        {"BRI shorthold", "card 21 lines 2", 2, shorthold, 1},
        {"BRI line time", "card 21 lines 2", 2, "", 2},
        {"PRI line time", "card 23 lines 30", 30, "", 2},
        {"BRI any number", "card 21 lines 2", 2, "  vendor IgnoreCallbackNumber = dword:1\n", 1},
        {"4BRI any number", "card 53", 8, "  vendor IgnoreCallbackNumber = dword:1\n", 1}};
    using S = SweepScript;
    std::vector<CallbackAction> actions;
    // An action at either end: A (the client) and B (the server).
    using AtEnd = std::function<void(S&, uint64_t, const std::string&, const std::string&)>;
    const auto atEither = [&](const char* atA, const char* atB, AtEnd f) {
        for (const char* e : {"A", "B"})
            actions.push_back({e[0] == 'A' ? atA : atB, false,
                               [f, e](S& s, uint64_t at, const std::string& open) { f(s, at, open, e); }});
    };
    atEither("the client hangs up", "the server's client hangs up",
             [](S& s, uint64_t at, const std::string& open, const std::string& e) { s.at(at, "hangup " + open + " " + e); });
    atEither("the client's cable pulled", "the server's cable pulled",
             [](S& s, uint64_t at, const std::string&, const std::string& e) {
                 s.at(at, "pull-cable " + e + ".0");
                 s.at(at + 500, "plug-cable " + e + ".0");
             });
    atEither("the client traps", "the server traps",
             [](S& s, uint64_t at, const std::string&, const std::string& e) { s.at(at, "trap " + e + ".0"); });
    atEither("the client's adapter restarts", "the server's adapter restarts",
             [](S& s, uint64_t at, const std::string&, const std::string& e) { s.at(at, "restart " + e + ".0"); });
    atEither("the client's adapter powered down", "the server's adapter powered down",
             [](S& s, uint64_t at, const std::string&, const std::string& e) {
                 s.at(at, "power " + e + ".0 d3");
                 s.at(at + 500, "power " + e + ".0 d0");
             });
    // A second call beside the callback, held for 2 s: its name, its caller
    // and the number it dials.
    const char* const second[][3] = {{"the client dials again", "A", "200"},
                                     {"a second call to the server's number", "C", "200"},
                                     {"a call to the client's number", "C", "100"},
                                     {"the server calls back once more", "B", "100"}};
    for (auto& c : second) {
        const std::string from = c[1], to = c[2];
        actions.push_back({c[0], from == "C", [from, to](S& s, uint64_t at, const std::string&) {
                               s.at(at, "call c2 " + from + ".0 " + to);
                               s.at(at + 2000, "hangup c2 " + from);
                           }});
    }
    uint64_t step = 1;
    if (const char* e = std::getenv("TELBRIX_SWEEP_STEP")) step = std::max<uint64_t>(1, std::strtoull(e, nullptr, 10));
    // The checked-in moments: in the negotiation and the call back's set-up
    // (after a refusal: the refusal's release).
    const std::vector<uint64_t> coarse = {35, 85};
    int runs = 0, failed = 0;
    for (const CallbackCard& card : cards) {
        if (!full && card.name != cards[0].name) continue;
        if (onlyCard && std::string(card.name) != onlyCard) continue;
        for (const CallbackAction& act : actions) {
            if (only && std::string(act.name).find(only) == std::string::npos) continue;
            for (bool refuses : {false, true}) {
                std::vector<uint64_t> offsets;
                if (full)
                    for (uint64_t o = 0; o <= kCbWindow * card.scale; o += step) offsets.push_back(o);
                else
                    offsets = refuses ? std::vector<uint64_t>{25} : coarse;
                int told = 0;
                for (uint64_t off : offsets) {
                    SCOPED_TRACE(std::string(card.name) + ", " + act.name + " at +" + std::to_string(off) +
                                 "ms of a callback " + (refuses ? "after a refusal" : "after a taken call"));
                    const std::string script = callbackSweepScript(card, act, refuses, off);
                    LabRun r = run(script, [&](lab::RunOptions& opt) {
                        // Sweeps of one action each may run side by side.
                        opt.outDir += "_cbsweep" + (only ? "_" + std::to_string(std::hash<std::string>()(only)) : "") +
                                      (onlyCard ? std::string("_") + onlyCard : "");
                        opt.quiet = false;
                        opt.lineTime = card.scale > 1;
                    });
                    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                    ++runs;
                    if (r.rc == lab::kRunFailed && onlyStepsFailed(r.summary, script)) continue;
                    if (r.rc != lab::kRunPassed) {
                        ++failed;
                        ADD_FAILURE() << "run failed (" << r.rc << ")"
                                      << (told++ ? std::string() : "\n" + r.summary + "\n--- script\n" + script);
                        continue;
                    }
                    EXPECT_EQ(r.stats.traceRecordsLost, 0u);
                }
            }
        }
    }
    std::printf("callback sweep: %d runs, %d failed\n", runs, failed);
}

} // namespace

namespace {

// A bundle of two links swept as LabSweep sweeps a call: A's client bundles
// two B channels to B (LCP with endpoint discriminator and MRRU on each
// link, so that both machines find the bundle), data go both ways, the
// client drops the second link, adds a link again 11 s later (the far
// end's lines take no ring for 10 s after a release), which joins the
// bundle, and hangs the bundle up. One action is moved step by step across
// the bundle's set-up, the drop of the link, the added link's set-up and the
// bundle's release, with data on their way both ways at each moment. After
// every run each link is idle, the bundle's bytes arrived intact over its
// links together (the runner's check), a follow-up bundle and a plain call
// connect each way, and the runner's verifier and pool checks find nothing
// left.
//
// The checked-in sweep is coarse and on basic-rate boards; TELBRIX_SWEEP=full
// runs every step of 1 ms on the basic-rate, 4BRI and primary-rate boards,
// each with and without shorthold; TELBRIX_SWEEP_ACTION=<part of an action's
// name>, TELBRIX_SWEEP_CARD=<name> and TELBRIX_SWEEP_PHASE=<name> narrow it.
enum class BundlePhase { SetUp, Drop, Readd, Release };
const char* const kBundlePhase[] = {"set-up", "drop", "re-add", "release"};

struct BundleTimes {
    uint64_t dial = 100;               // the bundle b (links b and b/2)
    uint64_t drop = 1600;              // A's client drops b/2
    uint64_t readd = 1600 + 11000;     // and places r, which joins the bundle
    uint64_t release = 1600 + 13000;   // A's client hangs up b and r
};

struct BundleAction {
    const char* name;
    bool pend;    // B pends its offers (the script answers them)
    bool keeps;   // the first link stays up to the release, and the machines find the bundle
    std::vector<BundlePhase> phases;
    // The action's lines at `at` (ms, absolute) in the phase.
    std::function<void(SweepScript&, BundlePhase, uint64_t at)> lines;
};

// Each side's LCP Configure-Request with MRRU, an endpoint discriminator of
// its own (the same on every link) and a magic number of the link's, and
// the other side's Configure-Ack of it.
void bundleLcp(SweepScript& s, uint64_t t, const std::string& link, int k) {
    const std::string a = "110405DC1309030A00000000010506000000A" + std::to_string(k);
    const std::string b = "110405DC1309030B00000000010506000000B" + std::to_string(k);
    s.at(t, "frame " + link + " A \"FF03C02101010017" + a + "\"");
    s.at(t, "frame " + link + " B \"FF03C02101010017" + b + "\"");
    s.at(t + 10, "frame " + link + " A \"FF03C02102010017" + b + "\"");
    s.at(t + 10, "frame " + link + " B \"FF03C02102010017" + a + "\"");
}

void bundleSend(SweepScript& s, uint64_t t, const std::string& call, uint32_t frames) {
    for (const char* m : {"A", "B"})
        s.at(t, "send " + call + " " + m + " " + std::to_string(frames) + "x400");
}

std::string bundleScript(const SweepCard& card, const BundleAction& act, BundlePhase phase, uint64_t offset) {
    const BundleTimes T;
    SweepScript s;
    s.at(T.dial, "call b A.0 200 channels 2");
    if (act.pend) s.at(T.dial + 30, "accept b");
    bundleLcp(s, T.dial + 1000, "b", 0);
    bundleLcp(s, T.dial + 1000, "b/2", 1);
    bundleSend(s, T.dial + 1100, "b", 6);
    // The drop with frames on their way on both links.
    bundleSend(s, T.drop - 30, "b", 6);
    s.at(T.drop, "hangup b/2 A");
    // A frame each way every second keeps the first link from shorthold's
    // hold until the link is added again (the far end takes a new call from
    // the number of a held call for its resume).
    for (uint64_t t = T.drop + 1000; t < T.readd - 500; t += 1000)
        for (const char* m : {"A", "B"})
            s.at(t, std::string("send b ") + m + " 1x100");
    // The added link with frames on their way on the first.
    bundleSend(s, T.readd - 30, "b", 4);
    s.at(T.readd, "call r A.0 200");
    if (act.pend) s.at(T.readd + 30, "accept r");
    bundleLcp(s, T.readd + 1000, "r", 2);
    bundleSend(s, T.readd + 1100, "b", 4);
    bundleSend(s, T.readd + 1100, "r", 4);
    // The release with frames on their way on both links.
    bundleSend(s, T.release - 30, "b", 4);
    bundleSend(s, T.release - 30, "r", 4);
    s.at(T.release, "hangup b A");
    s.at(T.release, "hangup r A");
    const uint64_t from[] = {T.dial, T.drop, T.readd, T.release};
    const uint64_t at = from[int(phase)] + offset;
    const size_t before = s.lines.size();
    act.lines(s, phase, at);
    bool third = false;
    for (size_t i = before; i < s.lines.size(); ++i) third |= s.lines[i].second.rfind("call c3 ", 0) == 0;
    // Long enough for a trapped board to load again and a cut line to give up.
    uint64_t t = std::max(at, T.release) + 15000;
    for (const char* c : {"b", "r", "c3"})
        if (*c != 'c' || third) s.at(t, std::string("expect ") + c + " idle");
    if (act.keeps)
        for (const char* m : {"A", "B"})
            s.at(t, std::string("expect trace ") + m + " \"detect multilink with line\"");
    // A bundle each way, 11 s apart (each takes both lines of a basic-rate
    // board), then a plain call each way at once.
    const char* const follow[2][3] = {{"fb", "A.0", "200"}, {"gb", "B.0", "100"}};
    for (auto& f : follow) {
        const std::string name = f[0], from = std::string(1, f[1][0]), to = from == "A" ? "B" : "A";
        s.at(t, "call " + name + " " + f[1] + " " + f[2] + " channels 2");
        if (act.pend && from == "A") s.at(t + 300, "accept " + name);
        s.at(t + 1000, "expect " + name + " connected");
        bundleSend(s, t + 1000, name, 4);
        s.at(t + 1500, "expect " + name + " bytes A >= 1600");
        s.at(t + 1500, "expect " + name + " bytes B >= 1600");
        s.at(t + 1510, "hangup " + name + " " + from);
        s.at(t + 3000, "expect " + name + " idle");
        t += 14000;
    }
    s.at(t, "call f1 A.0 200");
    s.at(t, "call f2 B.0 100");
    if (act.pend) s.at(t + 300, "accept f1");
    s.at(t + 1000, "expect f1 connected");
    s.at(t + 1000, "expect f2 connected");
    s.at(t + 1010, "hangup f1 A");
    s.at(t + 1010, "hangup f2 B");
    s.at(t + 3000, "expect f1 idle");
    s.at(t + 3000, "expect f2 idle");
    std::stable_sort(s.lines.begin(), s.lines.end(), [](auto& x, auto& y) { return x.first < y.first; });
    // Logging 4: the traces of the bundle found.
    std::string text = "scenario \"bundle sweep\"\n" + sweepMachines(card, act.pend, "  vendor Logging = dword:4\n");
    for (auto& [when, a] : s.lines)
        text += "at " + std::to_string(when) + "ms " + a + "\n";
    return text;
}

// The failures of a run that its moment explains: a link that the action cut
// (or that an answer or hang-up reached before the offer did) has no end to
// send on, answer or hang up. Every other failure counts, and so does any
// failure of the follow-up calls (and of the first link where the action
// leaves it up).
std::vector<std::string> bundleFailures(const std::string& summary, bool keeps) {
    std::vector<std::string> real;
    for (size_t at = summary.find("  failed: "); at != std::string::npos; at = summary.find("  failed: ", at + 1)) {
        const std::string f = summary.substr(at + 10, summary.find('\n', at) - at - 10);
        const size_t call = f.find(": call ");
        const std::string name = call == std::string::npos ? "" : f.substr(call + 7, f.find(' ', call + 7) - call - 7);
        const bool swept = (name == "b" && !keeps) || name == "b/2" || name == "r" || name == "c3";
        const bool explained = f.find(" is not connected at ") != std::string::npos ||
                               f.find(" has no end at ") != std::string::npos ||
                               f.find(" is not offered to a client") != std::string::npos;
        if (!(swept && explained && f.rfind("line ", 0) == 0)) real.push_back(f);
    }
    return real;
}

TEST(LabSweep, AnActionAtAnyMomentOfABundleLeavesEveryLinkIdleAndTheLinesListening) {
    const bool full = std::getenv("TELBRIX_SWEEP") && std::string(std::getenv("TELBRIX_SWEEP")) == "full";
    const char* only = std::getenv("TELBRIX_SWEEP_ACTION");
    const char* onlyCard = std::getenv("TELBRIX_SWEEP_CARD");
    const char* onlyPhase = std::getenv("TELBRIX_SWEEP_PHASE");
    const std::vector<SweepCard> cards = {{"BRI", "card 21 lines 2", false}, {"BRI shorthold", "card 21 lines 2", true},
                                          {"4BRI", "card 53", false},        {"4BRI shorthold", "card 53", true},
                                          {"PRI", "card 23 lines 30", false}, {"PRI shorthold", "card 23 lines 30", true}};
    using P = BundlePhase;
    const std::vector<P> all = {P::SetUp, P::Drop, P::Readd, P::Release};
    // The link the phase is about: the second (its set-up and drop) or the added one.
    const auto link = [](P p) { return p == P::SetUp || p == P::Drop ? std::string("b/2") : std::string("r"); };
    // A's client hangs up the bundle in its release whatever the action did.
    const auto fault = [](const char* what, const char* undo) {
        return [=](SweepScript& s, P, uint64_t at) {
            s.at(at, what);
            if (undo) s.at(at + 500, undo);
        };
    };
    const std::vector<BundleAction> actions = {
        {"caller's cable pulled", false, false, all, fault("pull-cable A.0", "plug-cable A.0")},
        {"callee's cable pulled", false, false, all, fault("pull-cable B.0", "plug-cable B.0")},
        {"caller traps", false, false, all, fault("trap A.0", nullptr)},
        {"callee traps", false, false, all, fault("trap B.0", nullptr)},
        {"caller hangs up the bundle", false, false, {P::SetUp, P::Drop, P::Readd},
         [](SweepScript& s, P p, uint64_t at) {
             s.at(at, "hangup b A");
             if (p == P::Readd) s.at(at, "hangup r A");
         }},
        {"callee hangs up the bundle", false, false, all,
         [](SweepScript& s, P p, uint64_t at) {
             s.at(at, "hangup b B");
             if (p == P::Readd || p == P::Release) s.at(at, "hangup r B");
         }},
        {"caller hangs up one link", false, true, {P::SetUp, P::Readd},
         [&](SweepScript& s, P p, uint64_t at) { s.at(at, "hangup " + link(p) + " A"); }},
        {"callee hangs up one link", false, true, all,
         [&](SweepScript& s, P p, uint64_t at) { s.at(at, "hangup " + link(p) + " B"); }},
        // The first link's offer is accepted at +30 ms, the other's refused at the moment.
        {"callee refuses the second link", true, true, {P::SetUp, P::Readd},
         [&](SweepScript& s, P p, uint64_t at) { s.at(at, "refuse " + link(p)); }},
        {"third call to the number", false, true, all,
         [](SweepScript& s, P, uint64_t at) {
             s.at(at, "call c3 A.0 200");
             s.at(at + 2000, "hangup c3 A");
         }},
        {"data both ways", false, true, {P::Drop, P::Readd, P::Release},
         [](SweepScript& s, P, uint64_t at) { bundleSend(s, at, "b", 3); }},
    };
    // The windows: a link's set-up is up within a few milliseconds, a release
    // waits for the frames on their way.
    const auto spanOf = [](P p) { return p == P::Drop || p == P::Release ? uint64_t(140) : uint64_t(40); };
    int runs = 0, failed = 0;
    for (const SweepCard& card : cards) {
        if (!full && card.name != cards[0].name) continue;
        if (onlyCard && std::string(card.name) != onlyCard) continue;
        for (const BundleAction& act : actions) {
            if (only && std::string(act.name).find(only) == std::string::npos) continue;
            for (P phase : act.phases) {
                if (onlyPhase && std::string(kBundlePhase[int(phase)]) != onlyPhase) continue;
                int told = 0;
                // Checked in: one moment a little into the set-up, or halfway through the release.
                std::vector<uint64_t> offsets = {spanOf(phase) > 40 ? spanOf(phase) / 2 : 5};
                if (full) {
                    offsets.clear();
                    for (uint64_t o = 0; o <= spanOf(phase); ++o) offsets.push_back(o);
                }
                for (uint64_t off : offsets) {
                    const std::string where = std::string(card.name) + ", " + act.name + " at +" +
                                              std::to_string(off) + "ms of the " + kBundlePhase[int(phase)];
                    SCOPED_TRACE(where);
                    const std::string script = bundleScript(card, act, phase, off);
                    LabRun r = run(script, [&](lab::RunOptions& opt) {
                        opt.lineTime = true;
                        opt.outDir += "_bundle_sweep" + (only ? "_" + std::to_string(std::hash<std::string>()(only)) : "") +
                                      (onlyCard ? "_" + std::to_string(std::hash<std::string>()(onlyCard)) : "");
                        opt.quiet = false;
                    });
                    if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                    ++runs;
                    const std::vector<std::string> real = bundleFailures(r.summary, act.keeps);
                    if (!real.empty() || (r.rc != lab::kRunPassed && r.rc != lab::kRunFailed)) {
                        ++failed;
                        std::string why;
                        for (auto& f : real) why += "\n  " + f;
                        ADD_FAILURE() << "run failed (" << r.rc << ")" << why
                                      << (told++ ? std::string() : "\n" + r.summary + "\n--- script\n" + script);
                        continue;
                    }
                    EXPECT_EQ(r.stats.traceRecordsLost, 0u);
                }
            }
        }
    }
    std::printf("bundle sweep: %d runs, %d failed\n", runs, failed);
}

} // namespace

namespace {

// One fax class 2 page from A (the sender) to B, run again and again with
// one action moved across the whole fax: the call's set-up (ATD, RING,
// ATA), phase B (the receiver's capabilities, +FDT, DCS and training,
// +FDR), the page data, the post-page exchange (+FET=2, +FDR) and the
// release. The fax's commands come at fixed times, so that an action that
// spoils the session leaves the later ones in the wrong phase. Each run's
// reports must be sane for the moment: at most one +FHNG a port, the
// sender's "+FHNG: 0" only once its page was confirmed. Then both
// applications end their session (DTR drop), both ports are in command
// state, the same ports send a fax again and both report "+FHNG: 0", and
// the run ends with the runner's verifier and pool checks finding nothing
// left.
//
// Each case runs at two moments (in two exchanges, others from case to
// case); TELBRIX_SWEEP_STEP=<ms> sweeps in steps of that many milliseconds
// (1: the full sweep) across the exchanges and in steps of at least 20 ms
// between them; TELBRIX_SWEEP_ONLY=<text> runs the cases whose name holds
// it.
struct FaxSweepBoard {
    const char* name;
    const char* machines; // A numbered 100, B 200, each with COM1 on a fax-capable profile
    uint32_t profile;
    bool cable; // a pulled cable clears the call
};

const FaxSweepBoard kFaxSweepBoards[] = {
    {"analog",
     "machine A\n  adapter 0 card 77 number 100\n  vendor AutomaticReset = dword:1\n  port COM1 profile 5\n"
     "machine B\n  adapter 0 card 106 number 200\n  vendor AutomaticReset = dword:1\n  port COM1 profile 5\n",
     5, false},
    {"basic rate",
     "machine A\n  adapter 0 card 21 lines 2 number 100\n  vendor AutomaticReset = dword:1\n  port COM1 profile 13\n"
     "machine B\n  adapter 0 card 21 lines 2 number 200\n  vendor AutomaticReset = dword:1\n  port COM1 profile 13\n",
     13, true},
};

struct FaxSweepCase {
    const char* name;
    uint64_t settleMs; // after the moment, the line has settled
    std::vector<SweepStep> steps;
    bool needsCable = false;
    const char* closes = nullptr; // the port whose application closes it: it writes no more
};

const FaxSweepCase kFaxSweepCases[] = {
    {"A drops DTR", 1500, {{0, "drop-dtr A.COM1"}, {1000, "raise-dtr A.COM1"}}},
    {"B drops DTR", 1500, {{0, "drop-dtr B.COM1"}, {1000, "raise-dtr B.COM1"}}},
    {"A's application closes the port", 1500, {{0, "close A.COM1"}, {1000, "open A.COM1"}}, false, "A.COM1"},
    {"B's application closes the port", 1500, {{0, "close B.COM1"}, {1000, "open B.COM1"}}, false, "B.COM1"},
    {"A writes AT+FDT", 500, {{0, "write A.COM1 \"AT+FDT\\r\""}}},
    {"A writes ATH", 500, {{0, "write A.COM1 \"ATH\\r\""}}},
    {"B writes ATH", 500, {{0, "write B.COM1 \"ATH\\r\""}}},
    {"A writes DLE ETX", 500, {{0, "write A.COM1 \"\\x10\\x03\""}}},
    {"A's cable pulled", 5000, {{0, "pull-cable A.0"}, {2000, "plug-cable A.0"}}, true},
    {"B's cable pulled", 5000, {{0, "pull-cable B.0"}, {2000, "plug-cable B.0"}}, true},
    {"A traps", 12000, {{0, "trap A.0"}}},
    {"B traps", 12000, {{0, "trap B.0"}}},
    {"A's adapter restarts", 14000, {{0, "restart A.0"}}},
    {"B's adapter restarts", 14000, {{0, "restart B.0"}}},
};

// The fax's commands, after ATD at kFaxAtd: B answers, A sends +FDT, B
// +FDR, the page, A +FET=2, B +FDR; the session is over 3.6 s after ATD.
constexpr uint64_t kFaxAtd = 1000;
constexpr uint64_t kFaxExchanges[] = {0, 500, 1500, 2000, 2500, 3000, 3500};
constexpr uint64_t kFaxExchangeMs = 80; // each exchange's messages cross within this
constexpr uint64_t kFaxSpanMs = 3600;

// The moments of a sweep in steps of `step`; 0: a moment in two of the
// exchanges, which move on from case to case (`k`).
std::vector<uint64_t> faxSweepMoments(uint64_t step, size_t k) {
    std::vector<uint64_t> at;
    if (!step) {
        constexpr size_t n = std::size(kFaxExchanges);
        return {kFaxExchanges[k % n] + 7, kFaxExchanges[(k + 3) % n] + 13};
    }
    for (uint64_t o = 0; o <= kFaxSpanMs;) {
        at.push_back(o);
        bool inExchange = false;
        for (uint64_t e : kFaxExchanges) inExchange = inExchange || (o >= e && o < e + kFaxExchangeMs);
        o += inExchange ? step : std::max<uint64_t>(step, 20);
    }
    return at;
}

// The rest of a fax sweep's script: the case's action at `moment` (an
// application that closes its port writes no more), then, once the fax
// (over at `over`) and the action have settled, both applications end
// their session (DTR drop), both ports are in command state, and the same
// ports send a fax again, both reporting "+FHNG: 0".
std::string faxSweepEnd(SweepScript& s, const FaxSweepBoard& b, const FaxSweepCase& c, uint64_t moment,
                        uint64_t over, const char* title, uint64_t* cleanup) {
    if (c.closes)
        std::erase_if(s.lines, [&](auto& l) {
            return l.first >= moment && l.second.rfind(std::string("write ") + c.closes, 0) == 0;
        });
    for (const SweepStep& step : c.steps) s.at(moment + step.after, step.action);
    const uint64_t end = std::max(over + 500, moment + c.settleMs);
    *cleanup = end;
    s.at(end, "drop-dtr A.COM1");
    s.at(end, "drop-dtr B.COM1");
    s.at(end + 1000, "raise-dtr A.COM1");
    s.at(end + 1000, "raise-dtr B.COM1");
    const uint64_t ready = end + 4000;
    for (const char* p : {"A.COM1", "B.COM1"}) {
        s.at(ready, std::string("write ") + p + " \"ATE1V1\\r\"");
        s.at(ready, std::string("read ") + p + " \"ATE1V1\\r\\r\\nOK\" within 1s");
    }
    std::stable_sort(s.lines.begin(), s.lines.end(), [](auto& x, auto& y) { return x.first < y.first; });
    std::string text = std::string("scenario \"") + title + "\"\n" + b.machines + "wire A.0 B.0\n";
    for (auto& [t, a] : s.lines)
        text += "at " + std::to_string(t) + "ms " + a + "\n";
    Soak soak(1);
    PortLane l;
    l.analog = true; // portFax's profile is the board's own
    l.profile = b.profile;
    l.m[0] = "A";
    l.m[1] = "B";
    l.number[0] = "100";
    l.number[1] = "200";
    l.t = ready + 1000;
    soak.portFax(l);
    for (auto& [t, a] : l.actions)
        text += "at " + std::to_string(t) + "ms " + a + "\n";
    return text;
}

std::string faxSweepScript(const FaxSweepBoard& b, const FaxSweepCase& c, uint64_t offset,
                           uint64_t* cleanup) {
    SweepScript s;
    s.at(100, "write A.COM1 \"AT+FCLASS=2;+FLID=\\\"SENDER\\\"\\r\"");
    s.at(100, "write B.COM1 \"AT+FCLASS=2;+FCR=1;+FLID=\\\"RECEIVER\\\"\\r\"");
    const uint64_t t0 = kFaxAtd;
    s.at(t0, "write A.COM1 \"ATD200\\r\"");
    s.at(t0 + 500, "write B.COM1 \"ATA\\r\"");
    s.at(t0 + 1500, "write A.COM1 \"AT+FDT\\r\"");
    s.at(t0 + 2000, "write B.COM1 \"AT+FDR\\r\"");
    s.at(t0 + 2500, "write B.COM1 \"\\x12\"");
    s.at(t0 + 2500, std::string("write A.COM1 \"") + kFaxPage + "\"");
    s.at(t0 + 3000, "write A.COM1 \"AT+FET=2\\r\"");
    s.at(t0 + 3500, "write B.COM1 \"AT+FDR\\r\"");
    return faxSweepEnd(s, b, c, t0 + offset, t0 + kFaxSpanMs, "fax sweep", cleanup);
}

// The lines a port told before `beforeMs` (script time), from a run's log.
std::vector<std::string> faxToldLines(const std::string& log, const std::string& port, uint64_t beforeMs) {
    std::vector<std::string> lines;
    const size_t up = log.find("machines up: the script's time 0");
    if (up == std::string::npos) return lines;
    const size_t upLine = log.rfind('\n', up);
    const double base = std::atof(log.c_str() + (upLine == std::string::npos ? 0 : upLine + 1));
    const std::string mark = "  " + port + "  <- \"";
    for (size_t at = log.find(mark, up); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t start = log.rfind('\n', at);
        const double t = std::atof(log.c_str() + (start == std::string::npos ? 0 : start + 1));
        if ((t - base) * 1000.0 >= double(beforeMs) - 0.5) break;
        const size_t from = at + mark.size(), to = log.find('\n', from);
        lines.push_back(log.substr(from, to == std::string::npos ? to : to - from - 1));
    }
    return lines;
}

// What the fax session's reports must keep to: at most one end report a
// port; the sender's "+FHNG: 0" only after its page was confirmed, its
// other codes those of a session broken off in a phase (or cancelled), the
// receiver's 0 or 2.
std::string faxReportsInsane(const std::vector<std::string>& lines, bool sender) {
    int ends = 0;
    bool confirmed = false;
    for (const std::string& l : lines) {
        if (l.rfind("+FPTS: ", 0) == 0) confirmed = true;
        if (l.rfind("+FHNG: ", 0) != 0) continue;
        const int code = std::atoi(l.c_str() + 7);
        if (++ends > 1) return "a second end report " + l;
        static const int kSender[] = {0, 2, 10, 20, 40, 50};
        const bool known = sender ? std::find(std::begin(kSender), std::end(kSender), code) != std::end(kSender)
                                  : code == 0 || code == 2;
        if (!known) return "an end report " + l;
        if (sender && code == 0 && !confirmed) return "a success reported before the page was confirmed";
    }
    return {};
}

// Runs a fax sweep: each board's cases at the moments of `moments`, each
// run checked by `insane` (the log, the script time of the cleanup).
using FaxSweepScriptFn = std::string (*)(const FaxSweepBoard&, const FaxSweepCase&, uint64_t, uint64_t*);
void runFaxSweep(const FaxSweepCase* cases, size_t count, std::vector<uint64_t> (*moments)(uint64_t, size_t),
                 FaxSweepScriptFn scriptOf, std::string (*insaneIn)(const std::string&, uint64_t),
                 const char* label) {
    uint64_t step = 0;
    if (const char* e = std::getenv("TELBRIX_SWEEP_STEP")) step = std::strtoull(e, nullptr, 10);
    const char* only = std::getenv("TELBRIX_SWEEP_ONLY");
    int failed = 0, runs = 0;
    size_t k = 0;
    for (const FaxSweepBoard& b : kFaxSweepBoards) {
        for (const FaxSweepCase& c : std::span(cases, count)) {
            const std::string name = std::string(b.name) + ": " + c.name;
            if ((only && name.find(only) == std::string::npos) || (c.needsCable && !b.cable)) continue;
            for (uint64_t o : moments(step, k++)) {
                SCOPED_TRACE(name + " at +" + std::to_string(o) + "ms after ATD");
                uint64_t cleanup = 0;
                const std::string script = scriptOf(b, c, o, &cleanup);
                LabRun r = run(script, [&](lab::RunOptions& opt) {
                    opt.lineTime = true;
                    opt.quiet = false;
                    opt.outDir += std::string("_") + label +
                                  (only ? "_" + std::to_string(std::hash<std::string>()(only)) : "");
                });
                if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                if (++runs % 200 == 0) std::fprintf(stderr, "%s: %d runs so far (%s)\n", label, runs, name.c_str());
                const std::string insane = insaneIn(r.summary, cleanup);
                EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary << "\n--- script\n" << script;
                EXPECT_EQ(insane, "") << r.summary << "\n--- script\n" << script;
                if ((r.rc != lab::kRunPassed || !insane.empty()) && ++failed >= 10) return;
            }
        }
    }
    std::printf("%s: %d runs\n", label, runs);
}

TEST(LabPorts, ActionsMovedAcrossAFaxLeaveThePortsReady) {
    runFaxSweep(
        kFaxSweepCases, std::size(kFaxSweepCases), faxSweepMoments, faxSweepScript,
        [](const std::string& log, uint64_t cleanup) {
            std::string insane = faxReportsInsane(faxToldLines(log, "A.COM1", cleanup), true);
            return insane.empty() ? faxReportsInsane(faxToldLines(log, "B.COM1", cleanup), false) : insane;
        },
        "fax_sweep");
}

// The same sweep through a class 1 fax, whose T.30 the applications run
// themselves: B answers and sends DIS, A sends DCS and the training (+FTM),
// B answers CFR, A sends the page and EOP, B confirms with MCF, A sends DCN
// and hangs up. The case's action at each moment; after it both ports are
// in command state, neither told the same final result twice without being
// asked again, and the same ports send a (class 2) fax again with the
// runner's verifier and pool checks finding nothing left. The cases beyond
// the class 2 sweep's: a reception or transmission started at the wrong
// moment or with a modulation the other side does not use.
// The class 2 sweep's cases but its +FDT, and these.
const FaxSweepCase kFax1OnlySweepCases[] = {
    {"A writes AT+FRM=96", 500, {{0, "write A.COM1 \"AT+FRM=96\\r\""}}},
    {"B writes AT+FTM=96", 500, {{0, "write B.COM1 \"AT+FTM=96\\r\""}}},
    {"A writes AT+FRH=3", 500, {{0, "write A.COM1 \"AT+FRH=3\\r\""}}},
    {"B writes AT+FTH=3", 500, {{0, "write B.COM1 \"AT+FTH=3\\r\""}}},
    {"B writes AT+FRM=72", 500, {{0, "write B.COM1 \"AT+FRM=72\\r\""}}},
    {"A writes AT+FTM=24", 500, {{0, "write A.COM1 \"AT+FTM=24\\r\""}}},
    {"B writes DLE ETX", 500, {{0, "write B.COM1 \"\\x10\\x03\""}}},
};

// Commands in the middle of the fax, run by the full sweep
// (TELBRIX_SWEEP_STEP): a class changed under the call, silences, adaptive
// reception, inactivity times, and commands typed ahead in one write.
const FaxSweepCase kFax1CommandSweepCases[] = {
    {"A writes AT+FCLASS=0", 500, {{0, "write A.COM1 \"AT+FCLASS=0\\r\""}}},
    {"B writes AT+FCLASS=0", 500, {{0, "write B.COM1 \"AT+FCLASS=0\\r\""}}},
    {"A writes AT+FCLASS=2", 500, {{0, "write A.COM1 \"AT+FCLASS=2\\r\""}}},
    {"B writes AT+FCLASS=2", 500, {{0, "write B.COM1 \"AT+FCLASS=2\\r\""}}},
    {"A writes AT+FCLASS=1", 500, {{0, "write A.COM1 \"AT+FCLASS=1\\r\""}}},
    {"B writes AT+FCLASS=1.0", 500, {{0, "write B.COM1 \"AT+FCLASS=1.0\\r\""}}},
    {"B writes AT+FAR=1", 500, {{0, "write B.COM1 \"AT+FAR=1\\r\""}}},
    {"A writes AT+FRS=5", 500, {{0, "write A.COM1 \"AT+FRS=5\\r\""}}},
    {"B writes AT+FTS=5", 500, {{0, "write B.COM1 \"AT+FTS=5\\r\""}}},
    {"A writes AT+FIT=1,0", 3000, {{0, "write A.COM1 \"AT+FIT=1,0\\r\""}}},
    {"B writes AT+FIT=1,1", 3000, {{0, "write B.COM1 \"AT+FIT=1,1\\r\""}}},
    {"A types ahead", 500, {{0, "write A.COM1 \"AT+FRH=3\\rAT+FTH=3\\r\""}}},
    {"B types ahead", 500, {{0, "write B.COM1 \"AT+FCL=10;+FPR=8\\rAT+FRM=146\\r\""}}},
};

bool faxSweepStepped() {
    return std::getenv("TELBRIX_SWEEP_STEP") != nullptr;
}

std::vector<FaxSweepCase> fax1SweepCases() {
    std::vector<FaxSweepCase> cases;
    for (const FaxSweepCase& c : kFaxSweepCases)
        if (!std::strstr(c.name, "+FDT")) cases.push_back(c);
    cases.insert(cases.end(), std::begin(kFax1OnlySweepCases), std::end(kFax1OnlySweepCases));
    if (faxSweepStepped())
        cases.insert(cases.end(), std::begin(kFax1CommandSweepCases), std::end(kFax1CommandSweepCases));
    return cases;
}

// The class 1 fax's exchanges after ATD (ms) and its span.
constexpr uint64_t kFax1Exchanges[] = {0, 500, 1000, 1500, 1970, 2700, 3200, 3870, 4500, 5000, 5500};
constexpr uint64_t kFax1SpanMs = 5600;

// The moments of a stepped sweep over a class 1 fax's exchanges: `step`
// apart in each exchange, at least 20 ms apart between them.
std::vector<uint64_t> fax1SteppedMoments(std::span<const uint64_t> exchanges, uint64_t span, uint64_t step) {
    std::vector<uint64_t> at;
    for (uint64_t o = 0; o <= span;) {
        at.push_back(o);
        bool inExchange = false;
        for (uint64_t e : exchanges)
            inExchange = inExchange || (o >= e && o < e + kFaxExchangeMs + 150);
        o += inExchange ? step : std::max<uint64_t>(step, 20);
    }
    return at;
}

std::vector<uint64_t> fax1SweepMoments(uint64_t step, size_t k) {
    constexpr size_t n = std::size(kFax1Exchanges);
    if (!step) return {kFax1Exchanges[k % n] + 7, kFax1Exchanges[(k + 5) % n] + 13};
    return fax1SteppedMoments(kFax1Exchanges, kFax1SpanMs, step);
}

// A frame as the application writes it: the bytes, DLE ETX.
std::string fax1Frame(const char* port, const char* bytes) {
    return std::string("write ") + port + " \"" + bytes + "\\x10\\x03\"";
}

std::string fax1SweepScript(const FaxSweepBoard& b, const FaxSweepCase& c, uint64_t offset,
                            uint64_t* cleanup) {
    SweepScript s;
    // TELBRIX_SWEEP_CLASS=1.0: the same in class 1.0, with adaptive
    // reception and DLE SUB for doubled DLEs.
    const char* cls = std::getenv("TELBRIX_SWEEP_CLASS") ? std::getenv("TELBRIX_SWEEP_CLASS") : "1";
    const std::string setup = std::string(cls) + (std::strcmp(cls, "1.0") ? "" : ";+FAR=1;+FDD=1;+FCL=100");
    s.at(100, "write A.COM1 \"AT+FCLASS=" + setup + "\\r\"");
    s.at(100, "write B.COM1 \"AT+FCLASS=" + setup + "\\r\"");
    const uint64_t t0 = kFaxAtd;
    auto both = [&](uint64_t t, const char* tx, const char* txCmd, const char* rx, const char* rxCmd) {
        s.at(t0 + t, std::string("write ") + tx + " \"" + txCmd + "\\r\"");
        s.at(t0 + t, std::string("write ") + rx + " \"" + rxCmd + "\\r\"");
    };
    s.at(t0, "write A.COM1 \"ATD200\\r\"");
    s.at(t0 + 500, "write B.COM1 \"ATA\\r\"");
    s.at(t0 + 1000, fax1Frame("B.COM1", "\\xff\\x13\\x80\\x00\\x46")); // DIS
    both(1500, "A.COM1", "AT+FTH=3", "B.COM1", "AT+FRH=3");
    s.at(t0 + 1600, fax1Frame("A.COM1", "\\xff\\x13\\x83\\x00\\x46")); // DCS
    s.at(t0 + 1970, "write A.COM1 \"AT+FTS=8\\r\"");
    both(2000, "A.COM1", "AT+FTM=96", "B.COM1", "AT+FRM=96");
    s.at(t0 + 2200,
         fax1Frame("A.COM1", "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00")); // training
    both(2700, "B.COM1", "AT+FTH=3", "A.COM1", "AT+FRH=3");
    s.at(t0 + 2800, fax1Frame("B.COM1", "\\xff\\x13\\x84")); // CFR
    both(3200, "A.COM1", "AT+FTM=96", "B.COM1", "AT+FRM=96");
    s.at(t0 + 3400, std::string("write A.COM1 \"") + kFaxPage + "\"");
    s.at(t0 + 3870, "write A.COM1 \"AT+FTS=8\\r\"");
    both(3900, "A.COM1", "AT+FTH=3", "B.COM1", "AT+FRH=3");
    s.at(t0 + 4100, fax1Frame("A.COM1", "\\xff\\x13\\x2f")); // EOP
    both(4500, "B.COM1", "AT+FTH=3", "A.COM1", "AT+FRH=3");
    s.at(t0 + 4600, fax1Frame("B.COM1", "\\xff\\x13\\x8c")); // MCF
    both(5000, "A.COM1", "AT+FTH=3", "B.COM1", "AT+FRH=3");
    s.at(t0 + 5100, fax1Frame("A.COM1", "\\xff\\x13\\xfb")); // DCN
    s.at(t0 + 5500, "write A.COM1 \"ATH\\r\"");
    return faxSweepEnd(s, b, c, t0 + offset, t0 + kFax1SpanMs, "fax class 1 sweep", cleanup);
}

// An "OK" or "ERROR" the port told before `beforeMs` (script time) that no
// command asked for: each echoed command ends with one final result (OK,
// ERROR, or NO CARRIER after received data), CONNECTs before it; a dropped
// DTR's hang-up tells an OK of its own, and so does the end of a V.34 call
// (DLE EOT); a call lost tells NO CARRIER.
std::string fax1StrayResult(const std::string& log, const std::string& port, uint64_t beforeMs) {
    const size_t up = log.find("machines up: the script's time 0");
    if (up == std::string::npos) return {};
    const size_t upLine = log.rfind('\n', up);
    const double base = std::atof(log.c_str() + (upLine == std::string::npos ? 0 : upLine + 1));
    const std::string told = "  " + port + "  <- \"";
    int asked = 0;
    for (size_t at = log.find('\n', up); at != std::string::npos; at = log.find('\n', at + 1)) {
        const size_t to = log.find('\n', at + 1);
        const std::string line = log.substr(at + 1, to == std::string::npos ? to : to - at - 1);
        if ((std::atof(line.c_str()) - base) * 1000.0 >= double(beforeMs) - 0.5) break;
        if (line.find("  " + port + "  drops DTR") != std::string::npos) ++asked;
        // A V.34 call's end (DLE EOT) is answered with OK.
        const size_t w = line.find("  " + port + "  -> \"");
        if (w != std::string::npos && line.find("\x10\x04", w) != std::string::npos) ++asked;
        const size_t t = line.find(told);
        if (t == std::string::npos) continue;
        const std::string what = line.substr(t + told.size());
        if (what.rfind("AT", 0) == 0) ++asked;
        if (what == "NO CARRIER\"" && asked) --asked;
        if (what != "OK\"" && what != "ERROR\"") continue;
        if (!asked) return "an unasked " + what + " at " + line;
        --asked;
    }
    return {};
}

// A stray result at either port.
std::string fax1StrayResults(const std::string& log, uint64_t cleanup) {
    const std::string stray = fax1StrayResult(log, "A.COM1", cleanup);
    return stray.empty() ? fax1StrayResult(log, "B.COM1", cleanup) : stray;
}

TEST(LabPorts, ActionsMovedAcrossAClassOneFaxLeaveThePortsReady) {
    const std::vector<FaxSweepCase> cases = fax1SweepCases();
    runFaxSweep(
        cases.data(), cases.size(), fax1SweepMoments, fax1SweepScript,
        fax1StrayResults,
        "fax1_sweep");
}

// The class 1.0 fax over V.34: A offers V.34 as the sender (+F34, +A8E),
// B as the receiver; after V.8 both are on the control channel, where B
// sends DIS, A DCS and B CFR (the receiver then waits for the turnaround
// mark); A's DLE PRI takes both to the primary channel for the page, its
// DLE CTRL back to the control channel for EOP, MCF and DCN, and both end
// the call with DLE EOT. The cases beyond the class 1 sweep's: the V.34 DLE
// commands from the wrong side or at the wrong moment, new rates, and the
// class 1 commands in the middle of a V.34 call.
const FaxSweepCase kFaxV34OnlySweepCases[] = {
    {"B writes DLE PRI", 500, {{0, "write B.COM1 \"\\x10k\""}}},
    {"A writes DLE PRI", 500, {{0, "write A.COM1 \"\\x10k\""}}},
    {"B writes DLE CTRL", 500, {{0, "write B.COM1 \"\\x10m\""}}},
    {"A writes DLE CTRL", 500, {{0, "write A.COM1 \"\\x10m\""}}},
    {"A writes DLE MARK", 500, {{0, "write A.COM1 \"\\x10h\""}}},
    {"B writes DLE RTNC", 500, {{0, "write B.COM1 \"\\x10i\""}}},
    {"A writes DLE EOT", 500, {{0, "write A.COM1 \"\\x10\\x04\""}}},
    {"B writes DLE EOT", 500, {{0, "write B.COM1 \"\\x10\\x04\""}}},
    {"A writes new rates", 500, {{0, "write A.COM1 \"\\x10n\\x10r\\x10l\""}}},
    {"B writes AT+F34=10", 500, {{0, "write B.COM1 \"AT+F34=10\\r\""}}},
    {"A writes AT+A8M=85", 500, {{0, "write A.COM1 \"AT+A8M=85\\r\""}}},
};

// Checked in, the V.34 sweep runs its own cases; stepped, the class 1
// sweep's too.
std::vector<FaxSweepCase> faxV34SweepCases() {
    std::vector<FaxSweepCase> cases;
    if (faxSweepStepped()) cases = fax1SweepCases();
    cases.insert(cases.end(), std::begin(kFaxV34OnlySweepCases), std::end(kFaxV34OnlySweepCases));
    return cases;
}

// The V.34 fax's exchanges after ATD (ms) and its span.
constexpr uint64_t kFaxV34Exchanges[] = {0, 500, 1200, 2000, 2500, 3000, 3500, 4500, 5000, 6000, 6500, 7000, 7500, 8500};
constexpr uint64_t kFaxV34SpanMs = 8600;

std::vector<uint64_t> faxV34SweepMoments(uint64_t step, size_t k) {
    constexpr size_t n = std::size(kFaxV34Exchanges);
    // Checked in: each case on one of the boards, at one moment.
    if (!step) return k % 2 ? std::vector<uint64_t>{} : std::vector<uint64_t>{kFaxV34Exchanges[(k * 3) % n] + 11};
    return fax1SteppedMoments(kFaxV34Exchanges, kFaxV34SpanMs, step);
}

std::string faxV34SweepScript(const FaxSweepBoard& b, const FaxSweepCase& c, uint64_t offset,
                              uint64_t* cleanup) {
    SweepScript s;
    s.at(100, "write A.COM1 \"AT+FCLASS=1.0;+F34=14,1,2;+A8E=1,1,A1\\r\"");
    s.at(100, "write B.COM1 \"AT+FCLASS=1.0;+F34=12,1,1\\r\"");
    const uint64_t t0 = kFaxAtd;
    s.at(t0, "write A.COM1 \"ATD200\\r\"");
    s.at(t0 + 500, "write B.COM1 \"ATA\\r\"");
    s.at(t0 + 2000, fax1Frame("B.COM1", "\\xff\\x13\\x80\\x00\\x46")); // DIS
    s.at(t0 + 2500, fax1Frame("A.COM1", "\\xff\\x13\\x83\\x00\\x46")); // DCS
    s.at(t0 + 3000, fax1Frame("B.COM1", "\\xff\\x13\\x84"));               // CFR
    s.at(t0 + 3500, "write A.COM1 \"\\x10k\"");                              // DLE PRI
    s.at(t0 + 4500, fax1Frame("A.COM1", "\\xff\\x03\\x06\\x00\\x10\\x10\\x10\\x1a\\x55")); // a page frame
    s.at(t0 + 5000, "write A.COM1 \"\\x10m\"");                              // DLE CTRL
    s.at(t0 + 6000, fax1Frame("A.COM1", "\\xff\\x13\\x2f"));               // EOP
    s.at(t0 + 6500, fax1Frame("B.COM1", "\\xff\\x13\\x8c"));               // MCF
    s.at(t0 + 7000, fax1Frame("A.COM1", "\\xff\\x13\\xfb"));               // DCN
    s.at(t0 + 7500, "write A.COM1 \"\\x10\\x04\"");
    s.at(t0 + 7500, "write B.COM1 \"\\x10\\x04\"");
    s.at(t0 + 8500, "write A.COM1 \"ATH\\r\"");
    return faxSweepEnd(s, b, c, t0 + offset, t0 + kFaxV34SpanMs, "fax V.34 sweep", cleanup);
}

TEST(LabPorts, ActionsMovedAcrossAV34FaxLeaveThePortsReady) {
    const std::vector<FaxSweepCase> cases = faxV34SweepCases();
    runFaxSweep(
        cases.data(), cases.size(), faxV34SweepMoments, faxV34SweepScript,
        fax1StrayResults,
        "faxv34_sweep");
}

} // namespace

namespace {

// The same actions over every profile that carries data between two ISDN
// ports and over calls to a port that detects the caller's protocol, with
// moments the default sweep lacks: an escape split over two writes, a PPP
// client's first frame from CONNECT on, and B's receive ring full (B not
// reading, flow control holding A back) while the call is set up and when
// it clears. The set-up window of a profile that connects later (a modem
// over ISDN negotiates first) reaches as much further. Each run checks the
// first results in the profile's own form (numeric for RNA). Checked in:
// each action once on basic-rate boards, on the profiles in turn, half into
// its window; TELBRIX_SWEEP_STEP=<ms> runs every action on every profile
// over basic-rate and then primary-rate boards in steps of that many
// milliseconds, TELBRIX_SWEEP_ONLY=<text> the runs whose name holds it.
struct SweepProfile {
    const char* name;
    uint32_t profile;
    SweepForm form;
    bool escapes = true;     // "+++" escapes from its data mode
    uint64_t connectMs = 20; // ATD to A's CONNECT on basic-rate boards
    int answerProfile = -1;  // B's profile, if not the same
};

const SweepProfile kSweepProfiles[] = {
    {"X.75", 1, {}},
    {"V.110 sync 9600", 2, {{{"AT+iB5", "OK"}}}},
    {"V.110 async 38400", 3, {}},
    {"modem over ISDN", 4, {}, true, 70},
    {"modem over ISDN with V.42bis", 4, {{{"AT\\\\N3%C3", "OK"}}}, true, 70},
    {"V.120", 6, {}},
    {"V.120 56k", 7, {}},
    {"transparent", 8, {}, false},
    {"RNA", 9, {{{"AT", "0\\r"}, {"ATE1V1", "OK"}}}, false},
    {"RNA 56k", 10, {{{"AT", "0\\r"}, {"ATE1V1", "OK"}}}, false},
    {"BTX", 11, {}},
    {"frame", 12, {}},
    {"X.25", 15, {}},
    {"SDLC", 16, {}},
    // B's port detects the protocol from the first frame it receives (the
    // lab's controllers send no link set-up frames: it finds none and
    // takes the call as HDLC on A's first data).
    {"X.75 to a detecting port", 1, {}, true, 20, 14},
    {"SDLC to a detecting port", 16, {}, true, 20, 14},
};

// Actions the default sweep lacks, what B's application must have read
// intact at the end (0: the default check alone), and whether the set-up
// window starts at A's CONNECT.
struct ProfileSweepCase {
    SweepCase c;
    uint32_t intact = 0;
    bool fromConnect = false;
};

const ProfileSweepCase kProfileSweepCases[] = {
    {{"A escapes in two writes and hangs up", false, false, false, 5000,
      {{0, "write A.COM1 \"+\""}, {100, "write A.COM1 \"++\""}, {1300, "write A.COM1 \"ATH\\r\""},
       {2500, "write A.COM1 \"+\""}, {2600, "write A.COM1 \"++\""}, {3800, "write A.COM1 \"ATH\\r\""}}}},
    {{"release: B escapes in two writes and hangs up", true, false, false, 3000,
      {{0, "write B.COM1 \"++\""}, {100, "write B.COM1 \"+\""}, {1300, "write B.COM1 \"ATH\\r\""}}}},
    // A PPP client's first frame (an LCP Configure-Request) written from
    // A's CONNECT on reaches B's application.
    {{"A's PPP client writes its first frame", false, false, false, 3000,
      {{0, "write A.COM1 \"\\x7E\\xFF\\x7D\\x23\\xC0\\x21\\x7D\\x21\\x7D\\x21\\x7D\\x20\\x7D\\x30\\x7D\\x22\\x7D\\x26\\x7D\\x20\\x7D\\x2A\\x7D\\x20\\x7D\\x20\\x7D\\x25\\x7D\\x26\\x7D\\x32\\x34\\x56\\x78\\x94\\x7D\\x34\\x7E\""},
       {0, "read B.COM1 \"\\xC0\\x21\" within 3s"},
       {1500, "drop-dtr A.COM1"},
       {2500, "raise-dtr A.COM1"}}},
     0, true},
    // B stops reading as the call comes up; A's data fill B's ring, and A
    // hangs up while B's port holds A back.
    {{"B's ring full when A drops DTR", false, false, false, 8000,
      {{0, "stop-reading B.COM1"}, {1500, "send A.COM1 12000"}, {5000, "drop-dtr A.COM1"},
       {6000, "raise-dtr A.COM1"}, {6500, "go-reading B.COM1"}}},
     4000},
    {{"release: B's ring full, B stops reading", true, false, false, 4000,
      {{0, "stop-reading B.COM1"}, {0, "send A.COM1 12000"}, {2500, "go-reading B.COM1"}}}},
};

TEST(LabPorts, ActionsMovedAcrossEveryProfilesCallLeaveThePortsReady) {
    uint64_t step = 0;
    if (const char* e = std::getenv("TELBRIX_SWEEP_STEP")) step = std::strtoull(e, nullptr, 10);
    const char* only = std::getenv("TELBRIX_SWEEP_ONLY");
    std::vector<ProfileSweepCase> cases;
    for (const SweepCase& c : kSweepCases) cases.push_back({c});
    for (const ProfileSweepCase& c : kProfileSweepCases) cases.push_back(c);
    const size_t profiles = std::size(kSweepProfiles);
    int failed = 0;
    for (size_t i = 0, boards = step ? 2 : 1; i < cases.size() * boards; ++i) {
        const SweepBoard& board = kSweepBoards[i / cases.size()]; // basic rate, then primary rate
        SweepCase c = cases[i % cases.size()].c;
        const uint32_t intact = cases[i % cases.size()].intact;
        for (size_t k = 0; k < profiles; ++k) {
            const SweepProfile& pr = kSweepProfiles[k];
            // A primary-rate call connects as much later as its set-up is longer.
            if (cases[i % cases.size()].fromConnect)
                c.fromMs = pr.connectMs + board.setupMs - kSweepBoards[0].setupMs;
            if (!step && k != i % profiles) continue;
            const bool escapes = c.athHangsUp || std::string(c.name).find("escapes") != std::string::npos;
            if (escapes && !pr.escapes) continue;
            const std::string name = std::string(board.name) + ", " + pr.name + ": " + c.name;
            if (only && name.find(only) == std::string::npos) continue;
            std::string machines = board.machines;
            for (int m = 0, at = 0; m < 2; ++m) {
                const int number = m && pr.answerProfile >= 0 ? pr.answerProfile : int(pr.profile);
                const std::string profile = "  port COM1 profile " + std::to_string(number) + "\n";
                at = int(machines.find("  port COM1\n", size_t(at)));
                machines.replace(size_t(at), 12, profile);
            }
            const SweepBoard b{board.name, machines.c_str(), board.setupMs, board.releaseMs, board.cable};
            // The set-up window reaches a little after CONNECT, however late it comes.
            const uint64_t span = c.release ? b.releaseMs : b.setupMs + pr.connectMs - kSweepProfiles[0].connectMs;
            for (uint64_t o = step ? 0 : span / 2 + 1; o <= span; o += step ? step : span) {
                SCOPED_TRACE(name + " at +" + std::to_string(o) + "ms");
                std::string script = sweepScript(b, c, o, pr.form);
                if (intact) script += "expect port B.COM1 intact >= " + std::to_string(intact) + "\n";
                LabRun r = run(script, [](lab::RunOptions& opt) {
                    opt.lineTime = true;
                    opt.outDir += "_profile_sweep";
                });
                if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary << "\n--- script\n" << script;
                if (r.rc != lab::kRunPassed && ++failed >= 10) return;
            }
        }
    }
}

} // namespace

// After a board went down: calls over its line (A.0) and over the virtual
// adapter bound to it (A.1) are refused, and connect 10 s later.
const char* const kDownThenUp = "at +100ms call c1 A.0 200\n"
                                "at +0ms   call c2 A.1 200\n"
                                "at +2s    expect c1 idle\n"
                                "at +0ms   expect c2 idle\n"
                                "at +10s   call c3 A.0 200\n"
                                "at +2s    expect c3 connected\n"
                                "at +10ms  hangup c3 A\n"
                                "at +2s    expect c3 idle\n"
                                "at +0ms   call c4 A.1 200\n"
                                "at +2s    expect c4 connected\n"
                                "at +10ms  hangup c4 A\n"
                                "at +2s    expect c4 idle\n";

// An analog board's load that fails after it started the card processor
// (its selftest word never set, or a processor that does nothing) leaves
// that processor running; the analog load resets nothing before it starts
// the processor again, so the reset that follows stops the card first.
// After a trap or a management unload and load, with the next two loads
// failing, calls over the board and over a virtual adapter bound to it are
// refused, then connect once a load succeeds.
TEST(LabInProcess, AnalogBoardWhoseLoadFailedRunsAgainAfterALaterReset) {
    const struct {
        const char* name;
        const char* fault;
        const char* down;
    } cases[] = {
        {"selftest after a trap", "selftest", "at 1s     trap A.0\n"},
        {"dead processor after a management unload and load", "dead",
         "at 1s     mif-execute A \"State\\\\A0\\\\Reset\" \"U\"\n"
         "at +500ms mif-execute A \"State\\\\A0\\\\Reset\" \"L\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "scenario \"analog board whose load fails\"\n"
                                 "machine A\n  adapter 0 card 77 lines 2 number 100\n"
                                 "  line 0 CardName = sz:\"CtlA\"\n  vendor AutomaticReset = dword:1\n"
                                 "  load-fault " + std::string(c.fault) + " 2 after 1\n"
                                 "  adapter 1 card 0 lines 1\n  line 0 BindTo = sz:\"CtlA\"\n"
                                 "machine B\n  adapter 0 card 23 lines 4 number 200\n  answer accept\n"
                                 "wire A.0 B.0\n" + c.down +
                                 kDownThenUp;
        LabRun r = run(text);
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_EQ(r.stats.callsConnected, 2u);
        EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
    }
}

// The scenario's load faults on each kind of board: a PRI board's boot
// loader refuses the download, so does the FPGA of a 4BRI board and of a
// multi-PRI board in VIDI mode, a 4BRI board's processors are dead, a PRI
// rev.3 board's selftest fails over shared memory; after a trap, a power
// cycle or a management reset the next two loads fail (the driver logs why),
// calls over the board and its virtual adapter are refused meanwhile and
// connect afterwards.
TEST(LabInProcess, BoardsWhoseLoadsAreRefusedOrDeadComeBack) {
    const char* const power = "at 1s     power A.0 d3\nat +500ms power A.0 d0\n";
    const char* const reset = "at 1s     mif-execute A \"State\\\\A0\\\\Reset\"\n";
    const char* const trap = "at 1s     trap A.0\n";
    const struct {
        const char* name;
        const char* board;
        const char* fault;
        const char* down;
        const char* why; // what the failed load logs
    } cases[] = {
        {"PRI boot loader refuses", "card 23 lines 4 number 100", "refuse", trap, "Board Selftest failed!"},
        {"4BRI FPGA refuses", "card 53 lines 2 number 100", "refuse", power, "Failed to start FPGA"},
        {"4BRI processors dead", "card 53 lines 2 number 100", "dead", reset, "Adapter selftest failed"},
        {"multi-PRI FPGA refuses in VIDI mode", "card 114 lines 4 number 100\n  vendor vidi_mode = dword:1",
         "refuse", trap, "Failed to start FPGA"},
        // Its load waits for the selftest word only over shared memory: in
        // VIDI mode (its default) the card announces itself on the rings.
        {"PRI rev.3 selftest over shared memory", "card 71 lines 4 number 100\n  vendor vidi_mode = dword:0",
         "selftest", trap, "Adapter selftest failed (0x0000)!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "scenario \"board whose loads fail\"\n"
                                 "machine A\n  adapter 0 " + std::string(c.board) + "\n"
                                 "  line 0 CardName = sz:\"CtlA\"\n  vendor AutomaticReset = dword:1\n"
                                 "  load-fault " + c.fault + " 2 after 1\n"
                                 "  adapter 1 card 0 lines 1\n  line 0 BindTo = sz:\"CtlA\"\n"
                                 "machine B\n  adapter 0 card 23 lines 4 number 200\n  answer accept\n"
                                 "wire A.0 B.0\n" + c.down + kDownThenUp +
                                 "expect trace A \"" + c.why + "\"\n";
        LabRun r = run(text);
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_EQ(r.stats.callsConnected, 2u);
        EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
    }
}

// A dword of 0 written with leading zeros or in hex is 0 to the lab as to
// the driver: a PRI rev.3 board with vidi_mode 00000000 takes its selftest
// fault over shared memory, and a board that does not dump its memory gets
// no dump file.
TEST(LabInProcess, ZeroDwordsInAnyFormAreZeroToTheLab) {
    // The number in any of its forms, the type as the registry takes it (in
    // any case, with blanks about it), and the value's name in any case.
    const std::pair<const char*, const char*> forms[] = {
        {"vidi_mode = dword:00000000", "DumpMemoryToFile = dword:0x0000"},
        {"vidi_mode = DWORD:0", "DumpMemoryToFile = Dword : 0x0"},
        {"VIDI_MODE = dword:0", "dumpmemorytofile = dword:0"},
    };
    for (const auto& [vidiMode, dump] : forms) {
        SCOPED_TRACE(vidiMode);
        const std::string text = std::string("scenario \"zero dwords\"\n"
                                             "machine A\n  adapter 0 card 71 lines 4 number 100\n") +
                                 "  vendor " + vidiMode + "\n  vendor " + dump + "\n"
                                 "  vendor AutomaticReset = dword:1\n  load-fault selftest 1 after 1\n"
                                 "at 1s     trap A.0\n"
                                 "at +5s    expect trace A \"Adapter selftest failed (0x0000)!\"\n";
        std::string outDir;
        LabRun r = run(text, [&outDir](lab::RunOptions& opt) {
            opt.outDir += "_zero_dwords";
            std::filesystem::remove_all(opt.outDir);
            outDir = opt.outDir;
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        std::error_code ec;
        for (auto& f : std::filesystem::directory_iterator(outDir + "/A.files", ec))
            EXPECT_EQ(f.path().string().find("_ram.bin"), std::string::npos) << f.path();
    }
}

// A board whose reset unloads it but whose load then fails: its first
// controller's selftest or its interrupt test fails for the next two loads,
// after a trap, after the system powered the board off and on, or after a
// management reset (a basic-rate board, a 4BRI board), a virtual adapter
// bound to the board's controller.
// Meanwhile calls over the board's own line and over the virtual adapter are
// refused; the check resets the board again until a load succeeds, and then
// both take calls; the halt leaves nothing behind.
TEST(LabInProcess, BoardWhoseReloadFailsTakesCallsOnceALaterReloadSucceeds) {
    using Fault = sim::SharedMemoryCard::StartFault;
    struct Case {
        const char* name;
        const char* board;
        Fault fault;
        const char* down; // what has the board loaded again
    };
    const char* const bri = "  adapter 0 card 21 lines 2 number 100\n  line 0 CardName = sz:\"CtlA\"\n";
    const char* const bri4 = "  adapter 0 card 53 lines 2 number 100\n  line 0 CardName = sz:\"CtlA\"\n";
    const char* const trap = "at 1s     trap A.0\n";
    const char* const power = "at 1s     power A.0 d3\nat +500ms power A.0 d0\n";
    const char* const reset = "at 1s     mif-execute A \"State\\\\A0\\\\Reset\"\n";
    const char* const unloadLoad = "at 1s     mif-execute A \"State\\\\A0\\\\Reset\" \"U\"\n"
                                   "at +500ms mif-execute A \"State\\\\A0\\\\Reset\" \"L\"\n";
    const Case cases[] = {
        {"selftest after a trap", bri, Fault::Selftest, trap},
        {"interrupt test after a trap", bri, Fault::Interrupt, trap},
        {"selftest at full power", bri, Fault::Selftest, power},
        {"4BRI selftest after a trap", bri4, Fault::Selftest, trap},
        {"4BRI selftest at full power", bri4, Fault::Selftest, power},
        {"selftest after a management reset", bri, Fault::Selftest, reset},
        {"interrupt test after a management reset", bri, Fault::Interrupt, reset},
        {"selftest after a management unload and load", bri, Fault::Selftest, unloadLoad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "scenario \"board whose reload fails\"\n"
                                 "machine A\n" + std::string(c.board) + "  vendor AutomaticReset = dword:1\n"
                                 "  adapter 1 card 0 lines 1\n  line 0 BindTo = sz:\"CtlA\"\n"
                                 "machine B\n  adapter 0 card 21 number 200\n  answer accept\n"
                                 "wire A.0 B.0\n" + c.down +
                                 kDownThenUp;
        int faulted = 0;
        LabRun r = run(text, [&c, &faulted](lab::RunOptions& opt) {
            opt.boardFault = [&c, &faulted](const std::string& machine, uint32_t adapter, lab::SimBoard& board,
                                            const std::vector<sim::IdiController*>&) {
                if (machine != "A" || adapter != 0) return;
                board.failLoads(2, c.fault, 1);
                ++faulted;
            };
        });
        if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
        EXPECT_EQ(faulted, 1);
        EXPECT_EQ(r.rc, lab::kRunPassed) << r.summary;
        EXPECT_EQ(r.stats.callsConnected, 2u);
        EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos) << r.summary;
    }
}

namespace {

// A virtual adapter bound to the controller of A's BRI board (whose own
// adapter has one line) disabled at a moment swept across what its
// controller carries: its call's set-up, data and release in both
// directions, a call of the board's own adapter beside it, its own start
// (requests still out at the shared controller), the board trapped, powered
// off, reset by management or restarted at the same moment, and a second
// virtual adapter on the board. It is enabled again; afterwards both ends
// are idle, the board's call has carried its data, a call over the virtual
// adapter connects and one to A does, and the runner's verifier and pool
// checks find nothing left.
//
// The checked-in sweep takes steps of 50 ms; TELBRIX_VHALT_SWEEP=full takes
// every step of 1 ms, TELBRIX_VHALT_ONLY=<text> runs the cases whose name
// holds it.
struct VhaltCase {
    const char* name;
    bool secondVirtual; // adapter 2, a second virtual adapter on the board
    bool boardCall;     // c2, the board's call, is up until the follow-up calls
    bool beside;        // run with a call of the virtual adapter up (its client closes it
                        // first) and without (the miniport halts it at once)
    // The case's actions around the disable at `at` (ms); `t0`: its first dial.
    std::function<void(SweepScript&, uint64_t t0, uint64_t at)> lines;
};

std::string vhaltScript(const VhaltCase& c, uint64_t offset, bool ownCall) {
    std::string text = "scenario \"virtual adapter disabled\"\n"
                       "machine A\n  adapter 0 card 21 lines 1 number 100\n  line 0 CardName = sz:\"BriA\"\n"
                       "  vendor AutomaticReset = dword:1\n"
                       "  adapter 1 card 0 lines 1 number 100\n  line 0 BindTo = sz:\"BriA\"\n"
                       "  vendor AutomaticReset = dword:1\n";
    if (c.secondVirtual)
        text += "  adapter 2 card 0 lines 1 number 100\n  line 0 BindTo = sz:\"BriA\"\n  vendor AutomaticReset = dword:1\n";
    text += "  answer accept\nmachine B\n  adapter 0 card 21 number 200\n  answer accept\nwire A.0 B.0\n";
    SweepScript s;
    const uint64_t t0 = 100, at = t0 + offset;
    if (ownCall) s.at(t0 - 80, "call c1 A.1 200");
    c.lines(s, t0, at);
    s.at(at, "disable A.1");
    // The clients' calls are down and the virtual adapter back; the follow-up
    // calls wait until the lines that carried calls take rings again.
    const uint64_t back = t0 + 6000;
    const auto has = [&s](const char* call) {
        for (auto& l : s.lines)
            if (l.second.find(std::string(" ") + call + " ") != std::string::npos) return true;
        return false;
    };
    if (has("c1")) s.at(back, "expect c1 idle");
    s.at(back, "enable A.1");
    if (c.boardCall) {
        s.at(back, "expect c2 connected");
        s.at(back, "hangup c2 A when-delivered");
    }
    uint64_t t = back + 12000;
    if (has("c2")) s.at(t, "expect c2 idle");
    // B calls first: a ring at a line that has just carried a call is
    // refused, and A's lines may carry B's call on any adapter.
    const char* const follow[2][2] = {{"f2", "B.0 100"}, {"f1", "A.1 200"}};
    for (auto& f : follow) {
        s.at(t, std::string("call ") + f[0] + " " + f[1]);
        s.at(t + 1000, std::string("expect ") + f[0] + " connected");
        s.at(t + 1010, std::string("send ") + f[0] + " " + f[1][0] + " 3x100");
        s.at(t + 1500, std::string("hangup ") + f[0] + " " + f[1][0] + " when-delivered");
        s.at(t + 3000, std::string("expect ") + f[0] + " idle");
        t += 3000;
    }
    text += timedLines(s);
    text += "expect f1 bytes B >= 300\nexpect f2 bytes A >= 300\n";
    if (c.boardCall) text += "expect c2 bytes B >= 2000\nexpect c2 bytes A >= 2000\n";
    return text;
}

const VhaltCase kVhaltCases[] = {
    {"set-up from A", false, false, false, [](SweepScript& s, uint64_t t0, uint64_t) { s.at(t0, "call c1 A.1 200"); }},
    // The board's one line carries a call: B's call reaches the virtual adapter.
    {"set-up from B", false, false, false,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0 - 90, "call c0 A.0 200");
         s.at(t0, "call c1 B.0 100");
         s.at(t0 + 3000, "hangup c0 A");
         s.at(t0 + 5000, "expect c0 idle");
     }},
    {"data both ways", false, false, false,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0 - 60, "call c1 A.1 200");
         s.at(t0 - 20, "send c1 A 20x200");
         s.at(t0 - 20, "send c1 B 20x200");
     }},
    {"release by A", false, false, false,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0 - 80, "call c1 A.1 200");
         s.at(t0, "hangup c1 A");
     }},
    {"release by B", false, false, false,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0 - 80, "call c1 A.1 200");
         s.at(t0, "hangup c1 B");
     }},
    {"board's call with data, the virtual call released", false, true, false,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0 - 90, "call c2 A.0 200");
         s.at(t0 - 80, "call c1 A.1 200");
         s.at(t0 - 10, "send c2 A 10x200");
         s.at(t0 - 10, "send c2 B 10x200");
         s.at(t0, "hangup c1 A");
     }},
    {"its own start", false, false, false,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         // The disable follows the enable: the enable's listens are out.
         s.at(t0 - 90, "disable A.1");
         s.at(t0, "enable A.1");
     }},
    {"board's call set up", false, true, true,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0, "call c2 A.0 200");
         s.at(t0 + 2500, "send c2 A 10x200");
         s.at(t0 + 2500, "send c2 B 10x200");
     }},
    {"board's call offered", false, false, true,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0, "call c2 B.0 100");
         s.at(t0 + 3000, "hangup c2 B");
     }},
    {"board's call released", false, false, true,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0 - 90, "call c2 A.0 200");
         s.at(t0, "hangup c2 B");
     }},
    {"board trapped", false, false, true, [](SweepScript& s, uint64_t, uint64_t at) { s.at(at, "trap A.0"); }},
    {"board powered off and on", false, false, true,
     [](SweepScript& s, uint64_t, uint64_t at) {
         s.at(at, "power A.0 d3");
         s.at(at + 500, "power A.0 d0");
     }},
    {"board reset by management", false, false, true,
     [](SweepScript& s, uint64_t, uint64_t at) { s.at(at, "mif-execute A \"State\\\\A0\\\\Reset\""); }},
    {"board restarted", false, false, true, [](SweepScript& s, uint64_t, uint64_t at) { s.at(at, "restart A.0"); }},
    {"board restarted while it is disabled", false, false, true,
     [](SweepScript& s, uint64_t, uint64_t at) { s.at(at + 500, "restart A.0"); }},
    {"second virtual adapter's call", true, false, true,
     [](SweepScript& s, uint64_t t0, uint64_t) {
         s.at(t0, "call c3 A.2 200");
         s.at(t0 + 2500, "send c3 A 5x200");
         s.at(t0 + 3000, "hangup c3 A when-delivered");
         s.at(t0 + 5000, "expect c3 idle");
     }},
};

TEST(LabSweep, AVirtualAdapterDisabledAtAnyMomentComesBackBesideItsBoard) {
    const bool full = std::getenv("TELBRIX_VHALT_SWEEP") && std::string(std::getenv("TELBRIX_VHALT_SWEEP")) == "full";
    const char* only = std::getenv("TELBRIX_VHALT_ONLY");
    const uint64_t span = 100, step = full ? 1 : 50;
    int runs = 0;
    for (const VhaltCase& c : kVhaltCases) {
        if (only && std::string(c.name).find(only) == std::string::npos) continue;
        for (bool ownCall : {false, true}) {
            if (ownCall && !c.beside) continue;
            int told = 0;
            for (uint64_t off = 0; off <= span; off += step) {
                SCOPED_TRACE(std::string(c.name) + (ownCall ? " beside the virtual adapter's call" : "") +
                             ", disabled at +" + std::to_string(off) + "ms");
                const std::string script = vhaltScript(c, off, ownCall);
                LabRun r = run(script, [&](lab::RunOptions& opt) {
                    // Sweeps of one case each may run side by side.
                    opt.outDir += "_vhalt_sweep" + (only ? "_" + std::to_string(std::hash<std::string>()(only)) : "");
                    opt.quiet = false;
                });
                if (r.rc == lab::kRunPieceMissing) GTEST_SKIP() << r.summary;
                ++runs;
                if (r.rc != lab::kRunPassed)
                    ADD_FAILURE() << "run failed (" << r.rc << ")"
                                  << (told++ ? std::string() : "\n" + r.summary + "\n--- script\n" + script);
                EXPECT_NE(r.summary.find("machine A     unload clean (pool empty)"), std::string::npos);
            }
        }
    }
    std::printf("virtual adapter sweep: %d runs\n", runs);
}

} // namespace

// ---- the wrap of the drivers' 32-bit millisecond up-time ----------------------------------------
namespace {

std::string sourceFile(const std::string& path) {
    const char* dir = std::getenv("TELBRIX_SOURCE_DIR");
    std::ifstream f(std::string(dir ? dir : ".") + "/" + path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A port session on basic rate: ATD, RING, ATA, data both ways (B's paced
// at 16 kbit/s), the escape after its guard time and back on line with ATO,
// more data, then the call left idle until A's \T time-out (10 s) drops it.
const char* const kPortSessionAcrossTheWrap =
    "scenario \"port session across the wrap\"\n"
    "machine A\n  adapter 0 card 21 lines 2 number 100\n  port COM1\n"
    "machine B\n  adapter 0 card 21 lines 2 number 200\n  port COM1\n"
    "wire A.0 B.0\n"
    "at 100ms  write A.COM1 \"AT\\\\T1\\r\"\n"
    "at +0ms   read A.COM1 \"OK\" within 1s\n"
    "at +0ms   write B.COM1 \"AT+IY2\\r\"\n"
    "at +0ms   read B.COM1 \"OK\" within 1s\n"
    "at +0ms   write A.COM1 \"ATD200\\r\"\n"
    "at +0ms   read B.COM1 \"RING\" within 2s\n"
    "at +200ms write B.COM1 \"ATA\\r\"\n"
    "at +0ms   read B.COM1 \"CONNECT\" within 2s\n"
    "at +0ms   read A.COM1 \"CONNECT\" within 2s\n"
    "at +100ms send A.COM1 4000\n"
    "at +0ms   send B.COM1 4000\n"
    "at +2s    write A.COM1 \"+++\"\n"
    "at +0ms   read A.COM1 \"OK\" within 3s\n"
    "at +1500ms write A.COM1 \"ATO\\r\"\n"
    "at +0ms   read A.COM1 \"OK\" within 1s\n"
    "at +500ms send A.COM1 2000\n"
    "at +0ms   send B.COM1 2000\n"
    "at +0ms   read B.COM1 \"NO CARRIER\" within 25s\n";

struct WrapRun {
    const char* name;
    std::function<std::string()> script;
    std::vector<uint64_t> wrapsAfterMs = {2000, 6000};
};

// Each script runs with the up-time counted from the clock's start, and
// with its 32-bit millisecond count wrapping a few seconds into the run.
// Every run passes and tells the same, line by line, at the same times.
void expectSameAcrossTheWrap(const WrapRun& w) {
    SCOPED_TRACE(w.name);
    const std::string script = w.script();
    ASSERT_FALSE(script.empty());
    auto told = [](lab::RunOptions& opt) { opt.quiet = false; };
    platform::Scheduler::instance().resetUpTime();
    LabRun before = run(script, told);
    if (before.rc == lab::kRunPieceMissing) GTEST_SKIP() << before.summary;
    ASSERT_EQ(before.rc, lab::kRunPassed) << before.summary;
    for (uint64_t wrap : w.wrapsAfterMs) {
        SCOPED_TRACE("the millisecond up-time wraps " + std::to_string(wrap) + " ms into the run");
        platform::Scheduler::instance().setUpTime(upTimeWrappingIn(wrap));
        LabRun across = run(script, told);
        platform::Scheduler::instance().resetUpTime();
        EXPECT_EQ(across.rc, lab::kRunPassed) << across.summary;
        EXPECT_EQ(across.summary, before.summary);
    }
}

TEST(LabClockWrap, CallsAcrossTheWrapOfTheMillisecondUpTimeRunAsBefore) {
    const WrapRun runs[] = {
        // Miniport calls on basic rate with data and a shorthold cycle.
        {"default scenario", [] { return sourceFile("lab/scenarios/default.lab"); }},
        {"primary rate calls", [] { return sourceFile("lab/scenarios/pri.lab"); }},
        {"callback", [] { return sourceFile("lab/scenarios/callback.lab"); }},
        // The IAL's check timer finds the trap; the reset and the next call.
        {"trapped controller", [] { return sourceFile("lab/scenarios/trapped.lab"); }},
        {"port session", [] { return std::string(kPortSessionAcrossTheWrap); }},
        // The first escape of an analog modem call in the second after the wrap.
        {"analog dial modifiers", [] { return sourceFile("tests/e2e/scenarios/analog_dial_modifiers.lab"); }, {1000}},
        {"fax class 1",
         [] {
             uint64_t cleanup = 0;
             return fax1SweepScript(kFaxSweepBoards[1], FaxSweepCase{"no action", 500, {}}, 0, &cleanup);
         }},
    };
    for (const WrapRun& w : runs) expectSameAcrossTheWrap(w);
}

} // namespace
