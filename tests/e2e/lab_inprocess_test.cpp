// The lab's runner in-process: a run whose network model loses or changes a
// byte of a data frame fails, and a run fed its calls as it goes (finished
// calls leaving the records) prints the same summary as the parsed script.
#include "lab/runner.h"
#include "lab/scenario.h"
#include "records/debug_entry.h"
#include "records/idi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const kMachines = "scenario \"in-process\"\n"
                              "machine A\n  adapter 0 card 23 lines 30 number 100\n"
                              "machine B\n  adapter 0 card 23 lines 30 number 200\n  answer accept\n"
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

} // namespace
