// The lab program on the default scenario and on every example scenario: each
// run must pass. A run that reports a piece of the system missing from this
// build is skipped with the lab's own words, so that the gap stays visible;
// under CI (CI=true) it fails instead, as a build without the piece is not one
// to ship.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct Result {
    int status = -1;
    std::string output;
};

Result runLab(const std::vector<std::string>& args) {
    const char* bin = std::getenv("TELBRIX_BINARY_DIR");
    Result r;
    if (!bin) return r;
    std::string cmd = std::string(bin) + "/lab/lab";
    for (auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string outDir(const std::string& name) {
    return std::string(std::getenv("TELBRIX_BINARY_DIR")) + "/tests/e2e/out/" + name;
}

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

void expectPassed(const Result& r) {
    if (r.status == 3) {
        if (underCi()) {
            ADD_FAILURE() << "the build lacks a piece the scenario needs (CI=true):\n" << r.output;
            return;
        }
        GTEST_SKIP() << "the build lacks a piece the scenario needs:\n" << r.output;
    }
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("lab: passed"), std::string::npos) << r.output;
}

std::vector<std::string> examples() {
    std::vector<std::string> v;
    const char* src = std::getenv("TELBRIX_SOURCE_DIR");
    if (!src) return v;
    for (auto& e : std::filesystem::directory_iterator(std::string(src) + "/lab/scenarios"))
        if (e.path().extension() == ".lab") v.push_back(e.path().stem().string());
    std::sort(v.begin(), v.end());
    return v;
}

// A machine's raw trace as the trace tool prints it; false when the tool fails.
bool decodeRaw(const std::string& zorvath, const std::string& raw, std::string* text) {
    std::string cmd = zorvath + " -i '" + raw + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text->append(buf.data(), n);
    int st = pclose(p);
    EXPECT_EQ(st, 0) << text->substr(0, 2000);
    return st == 0;
}

TEST(Lab, HelpShowsTheFormatAndAnExample) {
    Result r = runLab({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("scenario format"), std::string::npos);
    EXPECT_NE(r.output.find("at 100ms call c1 A 200"), std::string::npos);
    // Every family of boards and passive cards the lab runs is named with its card types.
    for (const char* family : {"21: port-I/O", "104 to 109:", "analog", "99 to 103: 4BRI", "110 to 114:",
                               "multi-PRI", "115 to 118:", "PRI rev.3", "32, 33, 41, 42", "45 to 48, 65",
                               "91 HFC-S USB"})
        EXPECT_NE(r.output.find(family), std::string::npos) << family;
    // The statements' optional words the parser takes are shown with them.
    for (const char* form : {"load-fault selftest|interrupt|dead|refuse <n> [after <m>]",
                             "<number> [channels <n>]", "trap <m>.<a> [controller <n>]"})
        EXPECT_NE(r.output.find(form), std::string::npos) << form;
}

TEST(Lab, FaultyInputIsRefusedWithItsLine) {
    std::string bad = outDir("bad.lab");
    std::filesystem::create_directories(outDir(""));
    FILE* f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("machine A\n adapter 0 card 21\nat 1s hangup nobody A\n", f);
    std::fclose(f);
    Result r = runLab({bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("line 3: unknown call \"nobody\""), std::string::npos) << r.output;
    EXPECT_EQ(runLab({"--serve"}).status, 2);
    EXPECT_EQ(runLab({"--bogus"}).status, 2);
    EXPECT_EQ(runLab({outDir("missing.lab")}).status, 2);
    // An empty file name (an unset variable) does not run the default scenario instead.
    Result unnamed = runLab({"--check", ""});
    EXPECT_EQ(unnamed.status, 2) << unnamed.output;
    EXPECT_NE(unnamed.output.find("an empty scenario file name"), std::string::npos) << unnamed.output;
    // A directory is no scenario; a file without end is refused once it passes the largest one.
    Result dir = runLab({"--check", outDir("")});
    EXPECT_EQ(dir.status, 2) << dir.output;
    EXPECT_NE(dir.output.find("cannot read"), std::string::npos) << dir.output;
    Result endless = runLab({"--check", "/dev/zero"});
    EXPECT_EQ(endless.status, 2) << endless.output;
    EXPECT_NE(endless.output.find("/dev/zero: larger than 1 MB"), std::string::npos) << endless.output;
}

// Adapters the lab cannot stand in for, and load faults their boards cannot
// take, are refused before any driver runs.
TEST(Lab, AdaptersItCannotRunAreRefused) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"machine A\n adapter 0 card 1\n", "card type 1 (S0 ISA) is a passive adapter whose chips the lab does not model"},
        {"machine A\n adapter 0 card 44\n adapter 1 card 21\n", "a machine with a passive adapter carries no other"},
        {"machine A\n adapter 0 card 44 lines 3\n", "card type 44 (S0 ISA IPAC) has one line of 2 B channels"},
        {"machine A\n adapter 0 card 44\nmachine B\n adapter 0 card 21\nwire A.0 B.0\n",
         "a wire joins passive adapters to one S/T bus; B.0 is not a passive adapter"},
        {"machine A\n adapter 0 card 37\n", "card type 37 (Virtual BRI) is not an active adapter; a virtual adapter is"},
        {"machine A\n adapter 0 card 21\n adapter 1 card 0\nmachine B\n adapter 0 card 21\nwire A.1 B.0\n",
         "a virtual adapter reaches the network through the controller it binds to"},
        {"machine A\n adapter 0 card 21 controllers 2\n", "card type 21 (BRI PCI Port) has 1 controller(s)"},
        {"machine A\n adapter 0 card 12\n",
         "card type 12 (BRI PCI v2) has no simulated board in the lab; it runs the active card types 21"},
        {"machine A\n adapter 0 card 29\n", "card type 29 (8PRI PCIe) has no simulated board in the lab"},
        {"machine A\n adapter 0 card 71\n load-fault selftest 1\n",
         "load-fault selftest: the board exchanges over VIDI DMA, whose load reads no selftest word"},
        {"machine A\n adapter 0 card 114 lines 4\n vendor vidi_mode = dword:1\n load-fault interrupt 1\n",
         "load-fault interrupt: the board exchanges over VIDI DMA"},
    };
    std::filesystem::create_directories(outDir(""));
    int i = 0;
    for (auto& c : cases) {
        std::string path = outDir("refused" + std::to_string(i++) + ".lab");
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        std::fclose(f);
        Result r = runLab({"--no-raw", "--out", outDir("refused"), path});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST(Lab, DefaultScenario) {
    Result r = runLab({"--out", outDir("default")});
    expectPassed(r);
    if (r.status != 0) return;
    EXPECT_NE(r.output.find("unload clean"), std::string::npos);
    EXPECT_NE(r.output.find("call c1       A -> 200 (B): connected"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("machine A     shorthold:"), std::string::npos) << r.output;
    // The trace tool decodes both machines' raw traces.
    std::string zorvath = std::string(std::getenv("TELBRIX_BINARY_DIR")) + "/tools/trace/zorvath";
    if (!std::filesystem::exists(zorvath)) {
        if (underCi()) FAIL() << "no trace tool in this build (CI=true)";
        GTEST_SKIP() << "no trace tool in this build";
    }
    for (const char* m : {"A", "B"}) {
        std::string raw = outDir("default") + "/" + m + ".raw";
        ASSERT_TRUE(std::filesystem::exists(raw));
        std::string text;
        ASSERT_TRUE(decodeRaw(zorvath, raw, &text));
        EXPECT_NE(text.find("Shorthold established"), std::string::npos) << m;
        // The connect event rose through the three middle layers.
        EXPECT_NE(text.find("pppPostEvent - Line"), std::string::npos) << m;
        EXPECT_NE(text.find("deliver ISDN_EVENT_CONNECT"), std::string::npos) << m;
        EXPECT_NE(text.find("wmpHalt - Adapter 0 - shutdown NDIS/PROXY Layer"), std::string::npos) << m;
    }
}

// The frames file may lie in the output directory the lab creates; one that
// cannot be written stops the run before any machine starts.
TEST(Lab, FramesFileInTheOutputDirectoryAndOneThatCannotBeWritten) {
    const std::string dir = outDir("frames_fresh");
    std::filesystem::remove_all(dir);
    Result r = runLab({"--quiet", "--no-raw", "--out", dir + "/lab", "--frames", dir + "/lab/call.pcap"});
    expectPassed(r);
    EXPECT_GT(std::filesystem::exists(dir + "/lab/call.pcap") ? std::filesystem::file_size(dir + "/lab/call.pcap") : 0,
              24u) << r.output; // more than the pcap file header
    Result bad = runLab({"--quiet", "--no-raw", "--out", dir + "/lab", "--frames", dir + "/missing/call.pcap"});
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_NE(bad.output.find("cannot write the frames to " + dir + "/missing/call.pcap"), std::string::npos)
        << bad.output;
    EXPECT_EQ(bad.output.find("call c1"), std::string::npos) << bad.output;
}

// A frames file that is one of the run's own files would overwrite it (or
// the run the frames): the scenario, a machine's raw trace, a place among a
// machine's files. Each is refused before any machine starts, the file left
// as it was.
TEST(Lab, FramesFileThatIsOneOfTheRunsOwnFilesIsRefused) {
    const std::string dir = outDir("frames_own");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string scenario = dir + "/own.lab";
    std::filesystem::copy_file(std::string(std::getenv("TELBRIX_SOURCE_DIR")) + "/lab/scenarios/default.lab", scenario);
    const auto size = std::filesystem::file_size(scenario);
    const struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--quiet", "--out", dir + "/lab", "--frames", dir + "/lab/A.raw"}, 1, "it is machine A's raw trace"},
        {{"--quiet", "--no-raw", "--out", dir + "/lab", "--frames", dir + "/lab/B.files/call.pcap"}, 1,
         "it is in machine B's files"},
        {{"--quiet", "--no-raw", "--out", dir + "/lab", "--frames", dir + "/../frames_own/own.lab", scenario}, 2,
         "--frames names the scenario file"},
        // Through symbolic links to a raw trace the run has not written yet.
        {{"--quiet", "--out", dir + "/lab", "--frames", dir + "/to_raw.pcap"}, 1, "it is machine A's raw trace"},
    };
    std::filesystem::create_symlink("to_raw2.pcap", dir + "/to_raw.pcap");
    std::filesystem::create_symlink("lab/A.raw", dir + "/to_raw2.pcap");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Result r = runLab(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("call c1"), std::string::npos) << r.output;
    }
    EXPECT_EQ(std::filesystem::file_size(scenario), size);
    EXPECT_FALSE(std::filesystem::exists(dir + "/lab/A.raw"));
}

// Halting with a call up: the frame takes the layers down top-down, so the
// IDI abstraction layer's de-initialisation must not hand the lent receive
// buffers back up through the layers above, which are freed already.
TEST(Lab, HaltWithACallUp) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--out", outDir("halt_with_calls"), src + "/tests/e2e/scenarios/halt_with_calls.lab"});
    expectPassed(r);
}

// Halting with a call up while the client still has frames queued for it:
// the calls let go of the halted adapters, whose ends send no more.
TEST(Lab, HaltWithFramesStillQueued) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("halt_with_frames_queued"),
                       src + "/tests/e2e/scenarios/halt_with_frames_queued.lab"});
    expectPassed(r);
}

// An adapter halted under the port driver: the stopped controller lets go of
// the entities the port driver takes away, so its channels are freed and
// nothing is left behind at either unload.
TEST(Lab, AdapterHaltsUnderThePortDriver) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("halt_under_ports"), src + "/tests/e2e/scenarios/halt_under_ports.lab"});
    expectPassed(r);
    EXPECT_NE(r.output.find("machine A: Sarnel unloaded, pool empty"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("machine A: Telbrix unloaded, pool empty"), std::string::npos) << r.output;
}

// A USB adapter without a firmware text in its scenario gets the lab's own.
TEST(Lab, UsbAdapterTakesTheLabsFirmwareText) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--out", outDir("usb_default_firmware"), src + "/tests/e2e/scenarios/usb_default_firmware.lab"});
    expectPassed(r);
}

// USB adapters and a PCMCIA card pulled and plugged back, twice in a row,
// one of them under the port driver: each is removed and starts again, and
// every machine unloads clean. A USB adapter pulled during its firmware
// download fails its start.
TEST(Lab, UsbAdaptersAndAPcmciaCardArePulledAndPluggedBack) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("replug_passive"), src + "/tests/e2e/scenarios/replug_passive.lab"});
    expectPassed(r);
    EXPECT_NE(r.output.find("machine F: adapter 0 removed (PCMCIA card)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("machine A adapter 0: initialisation failed, status 0xc0000001 (the device was pulled)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("machine A: Sarnel unloaded, pool empty"), std::string::npos) << r.output;
}

// Ports bound by binding to a USB adapter and to a PCMCIA card: each
// adapter pulled while its port dials makes the port answer BUSY, and
// plugged back its channel is the port's again.
TEST(Lab, AnAdapterPulledWhileAPortDialsOverIt) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("replug_during_port_dial"),
                       src + "/tests/e2e/scenarios/replug_during_port_dial.lab"});
    expectPassed(r);
}

// A firmware text the download refuses fails the USB adapter's start with
// its log line; the run ends cleanly with the failure.
TEST(Lab, UsbAdapterWithABadFirmwareTextFailsItsStart) {
    std::filesystem::create_directories(outDir(""));
    const std::string path = outDir("usb_bad_firmware.lab");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("machine A\n adapter 0 card 86\n file vesdn\\usbdload.hex \":0201000003G4F5\\r\\n\"\n", f);
    std::fclose(f);
    Result r = runLab({"--no-raw", "--out", outDir("usb_bad_firmware"), path});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("machine A adapter 0: initialisation failed"), std::string::npos) << r.output;
}

// Clearing from both ends at once: each side's N_DISC crosses the other's;
// each end's disconnect is confirmed with N_DISC_ACK, both lines go idle and
// listen again, and a new call connects.
TEST(Lab, BothEndsHangUpAtOnce) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--out", outDir("both_hang_up"), src + "/tests/e2e/scenarios/both_hang_up.lab"});
    expectPassed(r);
}

// A single line takes a second incoming call once the early-ring window after
// the first call's release has passed.
TEST(Lab, SingleLineTakesARecall) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("recall_one_line"), src + "/tests/e2e/scenarios/recall_one_line.lab"});
    expectPassed(r);
}

// A virtual adapter disabled and enabled again beside its board's own call:
// the board's call carries on, the virtual adapter calls again once enabled.
TEST(Lab, VirtualAdapterDisabledAndEnabledBesideItsBoardsCall) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("virtual_disabled"), src + "/tests/e2e/scenarios/virtual_disabled.lab"});
    expectPassed(r);
    EXPECT_NE(r.output.find("A.1  the adapter is enabled"), std::string::npos) << r.output;
    // The miniport halts it as soon as the client's close of its call has
    // completed (the lines are "   <seconds>s  <text>").
    const auto at = [&r](const std::string& text) {
        const size_t p = r.output.find(text);
        if (p == std::string::npos) return -1.0;
        const size_t line = r.output.rfind('\n', p);
        return std::strtod(r.output.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
    };
    const double disabled = at("A.1  the adapter is disabled"), halted = at("machine A: adapter 1 halted");
    ASSERT_GE(disabled, 0.0) << r.output;
    EXPECT_GE(halted, disabled) << r.output;
    EXPECT_LT(halted, disabled + 0.1) << r.output;
}

// Calls for a line of one controller of a board that the network offers at
// another controller: a callback is taken there after the first offer and
// connects; the server's signal for a held connection brings the client's
// held line to dial back, and the call resumes.
TEST(Lab, CallsForALineArrivingAtAnotherControllerOfTheBoard) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    for (const char* name : {"callback_other_controller", "shorthold_signal_other_controller"}) {
        Result r = runLab({"--no-raw", "--out", outDir(name), src + "/tests/e2e/scenarios/" + name + ".lab"});
        expectPassed(r);
    }
}

// Management clients read the miniport's statistics and ask it for a reset
// while calls come and go, also while the adapter hosting the management
// interface restarts.
TEST(Lab, ManagementCountsTheCallsAndResetsDuringThem) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("management_counters"),
                       src + "/tests/e2e/scenarios/management_counters.lab"});
    expectPassed(r);
    EXPECT_NE(r.output.find("management executes \"State\\A0\\Reset\""), std::string::npos) << r.output;
}

// A reset with load asked of a virtual adapter during its call's set-up
// leaves its line taking and placing calls, and nothing behind.
TEST(Lab, ManagementLoadOfAVirtualAdapterLeavesItsLineTakingCalls) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("management_load_virtual"),
                       src + "/tests/e2e/scenarios/management_load_virtual.lab"});
    expectPassed(r);
}

// A port over a passive adapter whose soft stack sends no profile: the port
// driver's profile query gives its entity back, and the port gets the
// adapter's B-channel to listen on.
TEST(Lab, PortOnAPassiveAdapterGetsTheProfileQuerysChannel) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("port_on_passive_adapter"),
                       src + "/tests/e2e/scenarios/port_on_passive_adapter.lab"});
    expectPassed(r);
}

// A bundle of five B channels over 4BRI boards: its links go out over several
// controllers at once, both machines find the bundle after LCP, and the data
// spread over the links arrive intact both ways, also after the far end drops
// a link and a link is added again. A bundle of more links than the line has
// B channels runs on the links it got and is hung up over them. Calls and a
// bundle from two machines at once reach the far end's clients as the calls
// they are. Both ends hanging up a bundle close every link either end has
// up, also where the far end was offered the links in another order. A call
// that the far end took for a held call's resume ends unoffered, and a later
// call's offer is its own.
TEST(Lab, Bundles) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    for (const char* name : {"bundle_4bri", "bundle_beyond_channels", "calls_from_two_machines", "bundle_both_hang_up",
                             "call_taken_for_a_resume"}) {
        Result r = runLab({"--no-raw", "--out", outDir(name), src + "/tests/e2e/scenarios/" + name + ".lab"});
        expectPassed(r);
    }
}

// A virtual adapter bound to another controller than the first of a
// multi-PRI board that traps: its call ends, and it takes calls again after
// the board's reset.
TEST(Lab, VirtualAdapterOnATrappedMultiPriBoardRecovers) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("virtual_on_trapped_mpri"),
                       src + "/tests/e2e/scenarios/virtual_on_trapped_mpri.lab"});
    expectPassed(r);
}

// The miniport and the port driver on one controller: the TAPI client of a
// machine with ports that names its answer listens and places calls; its
// line is offered B's call first, and A's port rings only for C's call, which
// comes while that line is busy. Each driver's call outlives the other's.
TEST(Lab, PortAndMiniportCallsShareAController) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("port_beside_miniport"),
                       src + "/tests/e2e/scenarios/port_beside_miniport.lab"});
    expectPassed(r);
    const size_t offered = r.output.find("A.0  call c1 offered"), dialled = r.output.find("C.COM1  -> \"ATD100");
    const size_t ring = r.output.find("A.COM1  <- \"RING\"");
    ASSERT_NE(offered, std::string::npos) << r.output;
    ASSERT_NE(ring, std::string::npos) << r.output;
    EXPECT_LT(offered, dialled) << r.output;
    EXPECT_LT(dialled, ring) << "A's port rang for the miniport's call\n" << r.output;
    // C's client names no answer: its line neither listens nor dials.
    EXPECT_NE(r.output.find("machine A: adapter 0 (card type 21) initialised, 1 line(s) listening"), std::string::npos);
    EXPECT_NE(r.output.find("machine C: adapter 0 (card type 21) initialised, no line listening (calls go to the ports)"),
              std::string::npos)
        << r.output;
}

// A line carries no more calls than it has B channels, whichever driver
// places them: the port and the miniport dialling for the last channel of a
// BRI line at once give one call, and the other is cleared without a channel.
TEST(Lab, BothDriversDialForTheLastChannel) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("last_channel"), src + "/tests/e2e/scenarios/last_channel.lab"});
    expectPassed(r);
    EXPECT_NE(r.output.find("A  cause 0xa2/'No circuit/channel available'"), std::string::npos) << r.output;
}

// Calls crossing on the two lines of a basic-rate pair, a second apart and at
// the same instant: each reaches the other side's line that did not dial, and
// both connect.
TEST(Lab, CrossingCallsOnABasicRatePairBothConnect) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("crossing_calls"), src + "/tests/e2e/scenarios/crossing_calls.lab"});
    expectPassed(r);
}

// The lab's progress lines: their times (virtual seconds) and texts.
std::vector<std::pair<double, std::string>> progressLines(const std::string& output) {
    std::vector<std::pair<double, std::string>> v;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        double t = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%lfs  %n", &t, &used) == 1 && used > 0) v.emplace_back(t, line.substr(size_t(used)));
    }
    return v;
}

// 80,000 bytes over one B channel take their line time at 64 kbit/s (10 s),
// and half of it over the two B channels a call bundles; they are told as
// they arrive, and every progress line comes in time order.
TEST(Lab, DataTakesItsLineTime) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("line_time"), src + "/tests/e2e/scenarios/line_time.lab"});
    expectPassed(r);
    if (r.status != 0) return;
    struct Transfer {
        const char* call;
        double seconds;
        double sent = -1, done = -1;
        int arrivals = 0;
    } transfers[] = {{"c1", 10.0}, {"c2", 5.0}};
    double previous = 0;
    for (auto& [t, text] : progressLines(r.output)) {
        EXPECT_GE(t, previous) << "out of order: " << text;
        previous = t;
        for (auto& x : transfers) {
            const std::string call = x.call;
            if (text.find("A  call " + call + ": 80 frame(s) of 1000 bytes sent") == 0) x.sent = t;
            // Arrivals on the call's links (c2, c2/2).
            if ((text.find("B  call " + call + ":") == 0 || text.find("B  call " + call + "/") == 0) &&
                text.find("bytes received") != std::string::npos) {
                ++x.arrivals;
                x.done = t;
            }
        }
    }
    for (auto& x : transfers) {
        SCOPED_TRACE(x.call);
        ASSERT_GE(x.sent, 0) << r.output;
        ASSERT_GE(x.done, 0) << r.output;
        EXPECT_NEAR(x.done - x.sent, x.seconds, x.seconds * 0.02) << r.output;
        EXPECT_GE(x.arrivals, 40) << "told as the frames arrive";
    }
}

// With --no-line-time the lines have infinite speed: the same 80,000 bytes
// arrive as fast as the machines move them, far sooner than the 10 s their
// line time would take.
TEST(Lab, NoLineTimeMovesDataAtOnce) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--no-line-time", "--out", outDir("no_line_time"),
                       src + "/tests/e2e/scenarios/line_time.lab"});
    expectPassed(r);
    double sent = -1, done = -1;
    for (auto& [t, text] : progressLines(r.output)) {
        if (text.find("A  call c1: 80 frame(s) of 1000 bytes sent") == 0) sent = t;
        if (text.find("B  call c1:") == 0 && text.find("bytes received") != std::string::npos) done = t;
    }
    ASSERT_GE(sent, 0) << r.output;
    ASSERT_GE(done, 0) << r.output;
    EXPECT_LT(done - sent, 2.0) << r.output;
}

// A hang-up "when-delivered" waits for the call's frames (5 s of line time):
// the hang-up comes after the last arrival, and the expectation scheduled at
// 3 s is checked once the hang-up is done.
TEST(Lab, HangupWhenDeliveredWaitsForTheFrames) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("when_delivered"),
                       src + "/tests/e2e/scenarios/hangup_when_delivered.lab"});
    expectPassed(r);
    double lastArrival = -1, hangup = -1;
    for (auto& [t, text] : progressLines(r.output)) {
        if (text.find("B  call c1:") == 0 && text.find("bytes received") != std::string::npos) lastArrival = t;
        if (text.find("A  call c1: the client hangs up") == 0) hangup = t;
    }
    ASSERT_GE(lastArrival, 0) << r.output;
    EXPECT_GE(hangup, lastArrival) << r.output;
    EXPECT_GT(hangup, 6.5) << r.output;
}

// A callee with one line whose client refuses every offer inside the offer:
// each refused offer must free the line, so that every later call is offered
// to the client again (the example refused_offer.lab covers a refusal later).
TEST(Lab, OffersRefusedAtOnceFreeTheLine) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--out", outDir("refused_at_once"), src + "/tests/e2e/scenarios/refused_at_once.lab"});
    expectPassed(r);
    for (const char* call : {"first", "second", "third"})
        EXPECT_NE(r.output.find(std::string("B.0  call ") + call + " offered"), std::string::npos) << r.output;
}

// A send of frames too short for the PPP header and an IP byte is refused
// with its reason before the lab runs.
TEST(Lab, SendOfFramesTooShortIsRefused) {
    std::string path = outDir("short_send.lab");
    std::filesystem::create_directories(outDir(""));
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("machine A\n adapter 0 card 21 number 100\nmachine B\n adapter 0 card 21 number 200\n"
               "wire A.0 B.0\nat 100ms call c1 A 200\nat 1s send c1 A 1x1\n",
               f);
    std::fclose(f);
    Result r = runLab({"--no-raw", path});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("line 7: a frame of 1 byte(s) cannot hold the PPP header and an IP byte"),
              std::string::npos)
        << r.output;
}

// Runs an example scenario of two machines A and B, which must pass, and
// decodes both raw traces with the trace tool (a skip without the tool,
// a failure under CI).
void runAndDecode(const std::string& example, std::string* a, std::string* b) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    const std::string out = outDir(example + "_frames");
    Result r = runLab({"--out", out, src + "/lab/scenarios/" + example + ".lab"});
    expectPassed(r);
    if (r.status != 0) return;
    std::string zorvath = std::string(std::getenv("TELBRIX_BINARY_DIR")) + "/tools/trace/zorvath";
    if (!std::filesystem::exists(zorvath)) {
        if (underCi()) FAIL() << "no trace tool in this build (CI=true)";
        GTEST_SKIP() << "no trace tool in this build";
    }
    ASSERT_TRUE(decodeRaw(zorvath, out + "/A.raw", a));
    ASSERT_TRUE(decodeRaw(zorvath, out + "/B.raw", b));
}

// Two passive adapters bring their D-channel link up, B the network side:
// the raw traces hold the frames as the trace tool decodes them, byte for
// byte: A's identity request, B's identity check request (Ai 127), the
// identity assignment of TEI 64 with A's reference, A's SABME and B's UA.
void expectLinkEstablished(const std::string& example) {
    std::string a, b;
    runAndDecode(example, &a, &b);
    if (::testing::Test::HasFailure() || ::testing::Test::IsSkipped()) return;
    // The reference A chose, from its identity request.
    size_t at = a.find("D-X(008) FC FF 03 0F ");
    ASSERT_NE(at, std::string::npos) << a;
    const std::string ri = a.substr(at + 21, 5); // "hh hh"
    struct Seen {
        const std::string* text;
        std::string line;
    } order[] = {
        {&a, "D-X(008) FC FF 03 0F " + ri + " 01 FF"}, {&b, "D-R(008) FC FF 03 0F " + ri + " 01 FF"},
        {&b, "D-X(008) FE FF 03 0F 00 00 04 FF"},       {&a, "D-R(008) FE FF 03 0F 00 00 04 FF"},
        {&b, "D-X(008) FE FF 03 0F " + ri + " 02 81"}, {&a, "D-R(008) FE FF 03 0F " + ri + " 02 81"},
        {&a, "D-X(003) 00 81 7F"},                     {&b, "D-R(003) 00 81 7F"},
        {&b, "D-X(003) 00 81 73"},                     {&a, "D-R(003) 00 81 73"},
    };
    size_t posA = 0, posB = 0;
    for (auto& s : order) {
        size_t& pos = s.text == &a ? posA : posB;
        size_t found = s.text->find(s.line, pos);
        ASSERT_NE(found, std::string::npos) << s.line << "\n" << *s.text;
        pos = found;
    }
    for (const std::string* t : {&a, &b}) {
        EXPECT_NE(t->find("D-channel link established"), std::string::npos);
        EXPECT_EQ(t->find("MDL-ERROR"), std::string::npos);
    }
}

TEST(Lab, LapdBetweenPassiveAdaptersInTheRawTraces) {
    expectLinkEstablished("lapd");
}

// The same with A on the SCOUT card: its D channel through the soft stack's
// data link.
TEST(Lab, LapdThroughTheScoutCardInTheRawTraces) {
    expectLinkEstablished("lapd_scout");
}

// Two user-side lines with the fixed TEI 0 on a permanent line: each card
// inverts the C/R bit of what it receives, so the SABME both send as a
// user's command is taken as the network's command, the UA as the
// network's response (the receive records show the frames as inverted).
// Without the option the same two lines never come up.
TEST(Lab, PermanentLineInvertsCommandAndResponseBothWays) {
    std::string a, b;
    runAndDecode("lapd_permanent", &a, &b);
    if (HasFailure() || IsSkipped()) return;
    EXPECT_NE(a.find("D-X(003) 00 01 7F"), std::string::npos) << a; // SABME, C/R 0: a user's command
    EXPECT_NE(b.find("D-R(003) 02 01 7F"), std::string::npos) << b; // taken as the network's
    EXPECT_NE(b.find("D-X(003) 02 01 73"), std::string::npos) << b; // UA, C/R 1: a user's response
    EXPECT_NE(a.find("D-R(003) 00 01 73"), std::string::npos) << a; // taken as the network's
    for (const std::string* t : {&a, &b}) EXPECT_EQ(t->find("MDL-ERROR"), std::string::npos);

    // The same lines without the option: B takes A's SABME for a response.
    std::ifstream in(std::string(std::getenv("TELBRIX_SOURCE_DIR")) + "/lab/scenarios/lapd_permanent.lab");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at; (at = text.find("Permanent = dword:1")) != std::string::npos;)
        text.replace(at, 19, "Permanent = dword:0");
    text = text.substr(0, text.find("at 100ms")) +
           "at 100ms activate A.0\n"
           "at +5s   expect no-trace A \"D-channel link established\"\n"
           "at +0ms  expect no-trace B \"D-channel link established\"\n";
    std::filesystem::create_directories(outDir(""));
    const std::string plain = outDir("lapd_not_permanent.lab");
    std::ofstream(plain) << text;
    expectPassed(runLab({"--no-raw", "--out", outDir("lapd_not_permanent"), plain}));
}

// A port-I/O BRI board calls a PRI board through the network model and is
// called back: both boards are loaded by their families and every byte of
// both calls crosses, both ways.
TEST(Lab, BasicRateBoardCallsAPrimaryRateBoardAndIsCalledBack) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("bri_calls_pri"), src + "/tests/e2e/scenarios/bri_calls_pri.lab"});
    expectPassed(r);
    for (const char* call : {"call c1       A -> 200 (B): connected", "call c2       B -> 100 (A): connected"})
        EXPECT_NE(r.output.find(call), std::string::npos) << r.output;
}

// The PRI example: the trapped card's memory lands in the dump file the lab
// prepared in B's driver directory, trap record included.
TEST(Lab, TrappedPriBoardLeavesItsMemoryInTheDumpFile) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    const std::string out = outDir("pri_dump");
    Result r = runLab({"--no-raw", "--out", out, src + "/lab/scenarios/pri.lab"});
    expectPassed(r);
    if (r.status != 0) return;
    std::ifstream f(out + "/B.files/#1000+brix_ram.bin", std::ios::binary);
    std::string dump((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(dump.size(), 0x400000u);
    EXPECT_EQ(dump.substr(0x80, 4), std::string(4, '\x99')) << "the trap record's signature";
    // The protocol image the driver loaded at 0x11000.
    EXPECT_NE(dump.find("Lab MULTI protocol code"), std::string::npos);
}

// The virtual adapters' example: a virtual adapter bound to the BRI board's
// controller and a multiplexed adapter over it both call B; the trace tool
// shows A's board start-up log and the records its card logged afterwards
// as adapter logs, all but the first record after the registration.
TEST(Lab, VirtualAdaptersCallThroughTheBoardsControllerAndItsCardLogs) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    const std::string out = outDir("virtual_trace");
    Result r = runLab({"--out", out, src + "/lab/scenarios/virtual.lab"});
    expectPassed(r);
    if (r.status != 0) return;
    for (const char* call : {"call c1       A -> 200 (B): connected", "call c2       A -> 200 (B): connected"})
        EXPECT_NE(r.output.find(call), std::string::npos) << r.output;
    std::string zorvath = std::string(std::getenv("TELBRIX_BINARY_DIR")) + "/tools/trace/zorvath";
    if (!std::filesystem::exists(zorvath)) {
        if (underCi()) FAIL() << "no trace tool in this build (CI=true)";
        GTEST_SKIP() << "no trace tool in this build";
    }
    std::string text;
    ASSERT_TRUE(decodeRaw(zorvath, out + "/A.raw", &text));
    for (const char* shown : {"******** XLOG Startup Sequence (Adapter ", "Microcode Version: Lab BRI PCI Port firmware 1.0",
                              "0:0000:000 - firmware started", "0:0000:001 - layer 1 ready",
                              " - call set-up follows", " - both calls carried data"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    EXPECT_EQ(text.find("first note of the card"), std::string::npos);
}

// A client call on analog boards connects at both ends: the callee's line
// is connected when the carrier comes. Its frames cross both ways, each
// decoded from the modem's byte stream by the async conversion and handed
// up to the client (every byte, none dropped as an unknown descriptor).
TEST(Lab, ClientCallBetweenAnalogBoardsConnectsAtBothEnds) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("analog_client_call"),
                       src + "/tests/e2e/scenarios/analog_client_call.lab"});
    expectPassed(r);
    for (const char* line : {"A.0  call c1 connected", "B.0  call c1 connected",
                             "call c1       A -> 200 (B): connected; bytes A->B 500, B->A 480"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// Dialling over an analog line: a binding of line type 2 dials the analog
// dial modifiers with the number (pauses, dial tone, pulse, tone, flash) and
// the call connects; busy, unanswered, a keypress and a DTR drop while
// dialling (also while a dial waits to retry) end it with their result
// codes, and so does a second ATD while a dial ending in ";" rings (ERROR);
// a line with its cable out gives NO DIALTONE.
TEST(Lab, DialModifiersOverAnAnalogLine) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("analog_dial_modifiers"),
                       src + "/tests/e2e/scenarios/analog_dial_modifiers.lab"});
    expectPassed(r);
    for (const char* line : {"A.COM1  <- \"BUSY\"", "A.COM1  <- \"NO ANSWER\"", "A.COM1  <- \"048\"",
                             "A.COM1  <- \"016\""})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    // Only the line with its cable out lacks the dial tone.
    EXPECT_GT(r.output.find("NO DIALTONE"), r.output.find("A.0  cable pulled")) << r.output;
    EXPECT_NE(r.output.find("NO DIALTONE"), std::string::npos) << r.output;
}

// Modem and fax calls between the ports of two analog boards: the data of
// every transfer arrives byte for byte (also after the receiving application
// stopped reading for a while, and after an escape and ATO), a DTR drop and
// hang-ups end the calls at both ends, a busy and an unanswered number give
// their result codes, a class-2 page crosses, and a modem call follows it;
// a V.23 half-duplex port sends while RTS is on and receives throughout.
TEST(Lab, ModemAndFaxCallsBetweenAnalogBoards) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--no-raw", "--out", outDir("analog_modem_calls"),
                       src + "/tests/e2e/scenarios/analog_modem_calls.lab"});
    expectPassed(r);
    for (const char* line : {"expect port B.COM1 intact >= 8000: ok", "expect port A.COM1 intact >= 9000: ok",
                             "A.COM1  <- \"BUSY\"", "A.COM1  <- \"NO ANSWER\"", "B.COM1  <- \"+FPTS: 1,5\"",
                             "A.COM1  <- \"+FHNG: 0\"", "expect port A.COM1 intact >= 10000: ok",
                             "expect port A.COM1 intact >= 11000: ok", "expect port B.COM1 intact >= 11000: ok"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// The 4BRI example: B's number is hunted over its board's controllers, two
// calls (its B channels) on each of controllers 0, 1 and 2, none offered to
// controller 3; the re-call after the hang-ups finds controller 0 free again.
TEST(Lab, CallsToAFourBriBoardHuntItsControllers) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--out", outDir("4bri_hunt"), src + "/lab/scenarios/4bri.lab"});
    expectPassed(r);
    if (r.status != 0) return;
    std::string zorvath = std::string(std::getenv("TELBRIX_BINARY_DIR")) + "/tools/trace/zorvath";
    if (!std::filesystem::exists(zorvath)) {
        if (underCi()) FAIL() << "no trace tool in this build (CI=true)";
        GTEST_SKIP() << "no trace tool in this build";
    }
    std::string text;
    ASSERT_TRUE(decodeRaw(zorvath, outDir("4bri_hunt") + "/B.raw", &text));
    // Incoming calls (INDICATE_IND) per controller of B's board.
    for (int ctrl = 0; ctrl < 4; ++ctrl) {
        const std::string from = "<A" + std::to_string(ctrl) + " Id=";
        int offers = 0;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            const size_t eol = text.find('\n', at);
            if (text.substr(at, eol - at).find(" Ind=0xa") != std::string::npos) ++offers;
        }
        EXPECT_EQ(offers, ctrl == 0 ? 3 : ctrl < 3 ? 2 : 0) << "controller " << ctrl;
    }
}

class LabExample : public testing::TestWithParam<std::string> {};

TEST_P(LabExample, Passes) {
    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    Result r = runLab({"--out", outDir(GetParam()), src + "/lab/scenarios/" + GetParam() + ".lab"});
    expectPassed(r);
}

INSTANTIATE_TEST_SUITE_P(Examples, LabExample, testing::ValuesIn(examples()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

} // namespace

namespace {

// The lines (one per controller) of a decoded trace that show `what`.
std::set<int> linesShowing(const std::string& text, const std::string& what) {
    std::set<int> lines;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        const size_t start = text.rfind("Line ", at);
        if (start != std::string::npos) lines.insert(std::atoi(text.c_str() + start + 5));
    }
    return lines;
}

// The multi-PRI example: both boards exchange through their DMA rings, A's
// eight calls leave from all eight of its controllers (one line each) and
// arrive on all eight of B's. The same scenario runs in shared-memory mode.
TEST(Lab, MultiPriBoardsCarryCallsOnAllEightControllers) {
    std::string a, b;
    runAndDecode("mpri", &a, &b);
    if (HasFatalFailure() || IsSkipped() || a.empty()) return;
    const std::set<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(linesShowing(a, " ==> CALL_REQ request OK"), all);
    EXPECT_EQ(linesShowing(b, " ==> Called by"), all);
    for (int i = 0; i < 8; ++i) {
        const std::string started = "A(" + std::to_string(i) + ") VIDI ADAPTER STARTED";
        EXPECT_NE(a.find(started), std::string::npos) << i;
        EXPECT_NE(b.find(started), std::string::npos) << i;
    }

    std::string src = std::getenv("TELBRIX_SOURCE_DIR");
    std::ifstream in(src + "/lab/scenarios/mpri.lab");
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.find("VIDI ADAPTER STARTED") != std::string::npos) continue;
        const size_t at = line.find("vidi_mode = dword:1");
        if (at != std::string::npos) line.replace(at, 19, "vidi_mode = dword:0");
        text += line + "\n";
    }
    const std::string dir = outDir("mpri_shared_memory");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/mpri_shared_memory.lab";
    std::ofstream(path) << text;
    Result r = runLab({"--out", dir, path});
    expectPassed(r);
}

} // namespace
