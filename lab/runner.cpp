// The lab's runner. Everything the drivers do runs on the one virtual clock:
// the runner advances it to each action's time in 10 ms steps and, after each
// step, reports in a person's terms what the TAPI-proxy clients were told
// (offers, connects, closes, data).
#include "lab/runner.h"
#include "lab/firmware_set.h"

#include "lab/sim_board.h"
#include "lab/ports.h"
#include "sim/idi_controller.h"
#include "sim/ipac_card.h"
#include "sim/pcmcia_vendor.h"
#include "sim/usb_v1_adapter.h"
#include "sim/hfc_usb.h"
#include "sim/scout_card.h"
#include "sim/network.h"
#include "lab/frame_capture.h"
#include "lab/vc_table.h"
#include "sys/wmp/cardtype.h"

#include "platform/cfglib.h"
#include "platform/cm_resources.h"
#include "platform/device_props_table.h"
#include "platform/ovad_mgmt_client.h"
#include "platform/machine.h"
#include "platform/mtpx.h"
#include "platform/ovad.h"
#include "platform/ndis_miniport.h"
#include "platform/ndis_request.h"
#include "platform/data_checksum.h"
#include "platform/device_props_table.h"
#include "platform/qalvern.h"
#include "platform/quick_format.h"
#include "platform/tapi_proxy.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <list>
#include <cinttypes>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <thread>
#include <unordered_map>

#include <time.h>

namespace lab {

namespace {

using platform::CoVc;
using platform::TapiProxy;
using Ev = platform::TapiProxy::Ev;

constexpr const char* kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Telbrix";
// The longest name the driver keeps for a controller.
constexpr size_t kControllerNameMax = 31;
constexpr const char* kClassKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
constexpr uint64_t kStepMs = 10;
// While a client has frames queued it looks every millisecond: the operating
// system's WAN layer hands the next frame over as soon as a send completes,
// and a send window's worth per 10 ms step would throttle every call.
constexpr uint64_t kPumpStepMs = 1;
// Records of received packets and send completions each proxy keeps for the
// runner to read.
constexpr size_t kProxyLogEntries = 512;
constexpr uint32_t kMaxControllerModels = 32; // what the controller model can run at once
// The maintenance driver's store: the runner reads what is new after every
// step, so the store needs room for one step's records only.
constexpr size_t kTraceStoreBytes = 4u << 20;
constexpr size_t kNetworkLogLines = 256;
constexpr uint64_t kSettleMs = 2000; // after the last action, before the final checks
constexpr uint64_t kNetOfferMs = 1000; // how long the network's offer of a call waits for the client's
constexpr uint64_t kRestartCloseMs = 30000; // a restarted adapter's calls close within this
// A pulled device: how long the driver sees it gone before the operating
// system removes the adapter (a PCMCIA card is found absent within a 20 ms tick).
constexpr uint64_t kRemovalNoticeMs = 100;
constexpr uint64_t kListenSettleMs = 100; // after the adapters started, before the script's time 0
// A hang-up that waits for its call's frames gives up after this long
// without a byte arriving.
constexpr uint64_t kDeliveryPatienceMs = 10000;
constexpr uint32_t kMediaDigitalData = 0x100;
constexpr NDIS_OID kOidWanCoGetInfo = 0x04010180;
constexpr NDIS_OID kOidPnpSetPower = 0xFD010101;

struct Call;
using VcCalls = VcTable<Call>;

struct Adapter {
    const AdapterSpec* spec = nullptr;
    std::string key;
    platform::MiniportAdapter* mp = nullptr;
    std::unique_ptr<TapiProxy> proxy;
    std::vector<std::unique_ptr<sim::IdiController>> controllers;
    std::vector<platform::CoSap*> saps;
    std::map<const platform::CoSap*, uint32_t> sapLine; // the line each SAP listens on
    // The board the controllers sit on (goes before them).
    std::unique_ptr<SimBoard> board;
    DEVICE_OBJECT pdo{}; // a passive card's device on its bus
    uint32_t lines = 0;
    bool initialised = false;
    // The miniport's adapter slot, the "A<n>" of its management interface:
    // the lowest slot free when the adapter came (a restarted adapter comes
    // back in the lowest free slot, not at the end of the machine's adapters).
    uint32_t mifSlot = 0;
    bool wired = false;
    uint64_t eventsSeen = 0; // absolute numbers in the proxy's records
    uint64_t receivedSeen = 0;
    uint64_t completionsSeen = 0;
    uint32_t sendWindow = 1; // packets a link may have at the miniport at once
    // Calls that hold, or may still come to hold, a line of this adapter
    // (pruned as their VCs go), so finding a free line does not walk every
    // call of a long run.
    std::vector<std::pair<struct Call*, int>> lineUsers; // (call, end: 0 caller, 1 callee)
    // A passive adapter: its card model, and the S/T bus it is wired to. The
    // card is the lab's own model of an ISA card, or the IPAC inside a USB
    // adapter's firmware emulator.
    sim::IpacCard* card = nullptr;
    std::unique_ptr<sim::IpacCard> isaCard;
    std::unique_ptr<sim::UsbV1Adapter> usb;
    // The second-generation USB adapter (HFC-S USB), its line side on the bus.
    std::unique_ptr<sim::HfcUsbAdapter> hfc;
    // The vendor cards' PCMCIA form around the ISA card model (its bridge
    // and vendor port); it goes before the card it wraps.
    std::unique_ptr<sim::PcmciaVendorCard> pcmcia;
    sim::StBus* bus = nullptr;
    // A PCI SCOUT card: the card is its port on the S/T bus.
    std::unique_ptr<sim::ScoutCard> scout;
    // A device pulled again on the clock after it came (plug ... unplug-after):
    // the pull's ticket, and whether it has happened.
    uint64_t pullTicket = 0;
    bool pulled = false;
};

// Passive cards whose chips this build drives: the ISA cards with an IPAC
// (44), an IPACX (59) or an ISAC and an HSCX (26), at a port and interrupt of
// their machine, the PCMCIA vendor cards (32, 33, 41, 42: the ISAC/HSCX card
// in its PCMCIA form, bridge and vendor port around it), and the
// first-generation USB adapter (86) and the second-generation one (91) on the
// machine's USB bus, and the PCI SCOUT cards (45 to 48, 65) (one passive
// adapter a machine: the soft stack runs one adapter per image).
struct PassiveCardModel {
    uint32_t cardType;
    sim::IpacChip chip;
    bool usb;
    bool scout = false; // a PCI SCOUT card (its memory areas below)
    bool pcmcia = false; // the vendor cards' PCMCIA form of the ISAC/HSCX card
    bool hfc = false;    // the second-generation USB adapter (91)
};
constexpr PassiveCardModel kPassiveCards[] = {{44, sim::IpacChip::Ipac, false},
                                              {59, sim::IpacChip::Ipacx, false},
                                              {26, sim::IpacChip::IsacHscx, false},
                                              {86, sim::IpacChip::Ipac, true},
                                              {65, sim::IpacChip::Ipac, false, true},
                                              {32, sim::IpacChip::IsacHscx, false, false, true},
                                              {33, sim::IpacChip::IsacHscx, false, false, true},
                                              {41, sim::IpacChip::IsacHscx, false, false, true},
                                              {42, sim::IpacChip::IsacHscx, false, false, true},
                                              {45, sim::IpacChip::Ipac, false, true},
                                              {46, sim::IpacChip::Ipac, false, true},
                                              {47, sim::IpacChip::Ipac, false, true},
                                              {48, sim::IpacChip::Ipac, false, true},
                                              {91, sim::IpacChip::Ipac, false, false, false, true}};
const PassiveCardModel* passiveModel(uint32_t cardType) {
    for (const PassiveCardModel& m : kPassiveCards)
        if (m.cardType == cardType) return &m;
    return nullptr;
}
constexpr uint32_t kPassivePort = 0x300;
constexpr uint32_t kPassiveIrq = 5;
constexpr uint64_t kScoutBridge = 0xE1000000ull, kScoutWindow = 0xE2000000ull;
// A PCMCIA vendor card's second port and its bridge's memory.
constexpr uint32_t kPcmciaSecondPort = 0x180;
constexpr uint64_t kPcmciaMemory = 0xD0000000ull;
constexpr uint8_t kOvadTypePassive = 3;
// The USB adapter's identity on its bus, and where its firmware text lives.
constexpr uint16_t kUsbVendor = 0x1F3C, kUsbProduct = 0x2001;
constexpr const char* kUsbFirmwareFile = "vesdn\\usbdload.hex";

// The firmware text the lab gives a USB adapter whose scenario brings none:
// an Intel HEX image of 256 bytes at 0x0100 (the emulator runs any complete
// download).
std::string defaultUsbFirmware() {
    std::string text;
    char line[80];
    for (uint32_t addr = 0x100; addr < 0x200; addr += 16) {
        uint8_t sum = uint8_t(16 + (addr >> 8) + (addr & 0xFF));
        int at = std::snprintf(line, sizeof line, ":10%04X00", unsigned(addr));
        for (uint32_t i = 0; i < 16; ++i) {
            const uint8_t b = uint8_t(addr + i * 7 + 3);
            sum = uint8_t(sum + b);
            at += std::snprintf(line + at, sizeof line - size_t(at), "%02X", unsigned(b));
        }
        std::snprintf(line + at, sizeof line - size_t(at), "%02X\r\n", unsigned(uint8_t(-sum)));
        text += line;
    }
    return text + ":00000001FF\r\n";
}

bool isPassive(const CardProperties* row) {
    return row && row->cardFamily == CARD_FAMILY_PASSIVE;
}

// A virtual adapter owns no card: card type 0 binds to a controller of the
// machine (by its BindTo or CardName), a multiplexed adapter (76) to the
// adapter the multiplexer creates and combines. The other rows of the
// virtual family are bound as cards, which the adapter layer refuses.
constexpr uint32_t kCardTypeMultiplexed = 76;
bool isVirtualType(uint32_t cardType) {
    return cardType == 0 || cardType == kCardTypeMultiplexed;
}
// B channels of a virtual adapter without lines of its own in the scenario.
constexpr uint32_t kVirtualLines = 2;

// Trace texts of the drivers worth telling a person as they happen.
struct Notable {
    std::string_view text; // its length known: every record is searched for every text
    const char* says;
    int counter; // -1: none; else an index into Node::counts
};
constexpr int kCountHolds = 0;
constexpr int kCountResumes = 1;
constexpr int kCountResets = 2;
constexpr Notable kNotable[] = {
    {"Shorthold established", "call on hold (shorthold)", kCountHolds},
    {"Shorthold connection reestablished", "call resumed from shorthold", kCountResumes},
    {"(Q.931 Cause) - ", "cause", -1},
    {"REJECT unregistered OAD", "offer refused by the number-checking file", -1},
    {"REJECT call without OAD", "offer without calling number refused by the number-checking file", -1},
    {"was trapped", "the check timer finds the controller trapped", -1},
    {"Reset starts", "controller reset starts", kCountResets},
    {"Reset finishes", "controller reset done, lines listen again", -1},
};

static_assert(std::size(kNotable) <= 32, "one bit per notable text");

// A text the scenario expects (or forbids) in a machine's traces, and
// whether a record held it so far.
struct WantedText {
    std::string text;
    bool seen = false;
};

struct Node {
    uint64_t traceCursor = 0;      // the maintenance driver's records read so far
    uint64_t traceRecords = 0;     // records read (and written to the raw file)
    uint64_t traceRecordsLost = 0; // records gone before the runner read them
    std::vector<WantedText> wanted;
    // Formats (by the address the maintenance driver keeps them at) whose
    // records can hold none of the notable or wanted texts: most records,
    // the data path's request traces, are not searched at all.
    std::unordered_map<const char*, bool> quietFormats;
    struct QuietSlot {
        const char* format = nullptr;
        bool quiet = false;
    };
    std::array<QuietSlot, 256> quietSlots{}; // the last formats asked, by address
    // The quiet formats again, for the maintenance driver to pass their
    // records over (only counted) while no raw file takes every record.
    platform::Qalvern::FormatSet quietSet;
    std::ofstream raw;             // the machine's records as they are read
    std::string rawPath;
    std::string lastNotable;
    uint64_t lastNotableMs = 0;
    std::vector<std::pair<uint64_t, std::string>> causes; // (ms, "0x91/'User busy'")
    // (start, end) in ms of each call the machine placed, once its end went
    // down: the causes traced up to an end belong to that call, not to a
    // longer one that was up beside it.
    std::vector<std::pair<uint64_t, uint64_t>> callSpans;
    uint32_t counts[3] = {0, 0, 0};
    const MachineSpec* spec = nullptr;
    std::unique_ptr<platform::Machine> m;
    platform::DriverImage* image = nullptr;
    std::vector<std::unique_ptr<Adapter>> adapters;
    std::string fileDir;
    platform::DeviceProps* props = nullptr; // the bus driver's resources of passive adapters
    // The multiplexer beside the driver, on a machine with a multiplexed
    // adapter (goes before the machine).
    std::unique_ptr<platform::Multiplexer> mux;
    // Adapters unplugged and not plugged back, by id.
    std::map<uint32_t, const AdapterSpec*> unplugged;
    // Virtual adapters disabled and not enabled again, by id.
    std::map<uint32_t, const AdapterSpec*> disabled;
    // The next start of a passive adapter pulls its device this long after it came (0: never).
    uint64_t pullAfterMs = 0;
};

// The fields of every frame's bookkeeping come first, in the lines the
// record begins with (each frame's send, completion and receipt touch them;
// 240 calls' of them are more than the first-level cache keeps).
struct alignas(64) Call {
    Node* caller = nullptr;
    Adapter* callerAdapter = nullptr;
    CoVc* vc = nullptr;
    Node* callee = nullptr;
    Adapter* calleeAdapter = nullptr;
    CoVc* inVc = nullptr;
    bool everConnected = false;
    bool callerUp = false;
    bool calleeUp = false;
    bool ended = false;
    bool pumpDirty = false;
    // Its place in the runner's list of calls with queued frames (SIZE_MAX:
    // not there), and whether something changed (pumpDirty) that may let it
    // hand frames over or drop them at the next look.
    size_t pumpSlot = SIZE_MAX;
    uint32_t txOut[2] = {0, 0};
    uint64_t rx[2] = {0, 0};      // bytes received by caller [0] and callee [1]
    uint64_t rxTold[2] = {0, 0};  // what the progress lines told of them
    uint64_t txDone[2] = {0, 0};  // send completions with success
    // The client's own send queue of each end: frames wait there until the
    // link's send window has room (as the operating system's WAN layer keeps
    // them), and the number handed to the miniport and not completed yet
    // (txOut). A burst of frames waits as its first frame and a count.
    struct Burst {
        // The bytes, shared by every burst of the same bytes (its counter as
        // the sender made it): each frame's counter goes into its packet.
        std::shared_ptr<const std::vector<uint8_t>> frame;
        size_t counter = 0; // the byte that counts the frames of the burst
        uint8_t first = 0;
        uint32_t next = 0;
        uint32_t count = 0;
        uint8_t step = 1; // counter step from frame to frame (links of a bundle)
        // The checksum of the shared bytes: a frame's is the same with the
        // counter changed.
        platform::DataChecksum sum;
    };
    std::list<Burst> txQueue[2]; // a list: an ended call keeps no empty queue blocks
    // Sums of the checksums of the frames each end handed over [0 caller,
    // 1 callee] and received: equal when every byte arrived unchanged.
    uint64_t txSum[2] = {0, 0};
    uint64_t rxSum[2] = {0, 0};
    uint64_t txBytes[2] = {0, 0};
    uint64_t txFailed[2] = {0, 0};
    uint64_t txDropped[2] = {0, 0}; // still queued when the end went down
    uint64_t startMs = 0;
    uint64_t endMs = UINT64_MAX;  // when the caller's end first went down
    std::string name;
    std::string number;
    std::string endReason;
    uint32_t line[2] = {UINT32_MAX, UINT32_MAX}; // TAPI line of each end (as the clients know it)
    // The links of the call the script names (this one first; more when the
    // client bundles B channels); set on that first link only.
    std::vector<Call*> links;
};

class Run {
public:
    Run(const Scenario& sc, const RunOptions& opt, RunStats* stats) : sc_(sc), opt_(opt), statsOut_(stats) {}

    int go() {
        auto& sched = platform::Scheduler::instance();
        t0_ = sched.now();
        net_.setLineTime(opt_.lineTime);
        if (opt_.frameFault) net_.setFrameFault(opt_.frameFault);
        net_.setLogLimit(kNetworkLogLines); // the lab reads none of it
        net_.setOfferTap([this](const sim::IdiController* from, const sim::IdiController* to) {
            netOffers_.push_back({machineOf(from), machineOf(to), nowMs()});
        });
        if (!opt_.framesFile.empty()) {
            net_.setFrameTap([this](const sim::IdiController*, uint8_t req, const std::vector<uint8_t>& data) {
                if (req == N_DATA) capture_.add(platform::Scheduler::instance().now() / 10, data);
            });
        }
        say("scenario: %s", sc_.title.empty() ? "(untitled)" : sc_.title.c_str());
        if (!setUp()) return finish();
        startScriptClock();
        const uint64_t scriptStart = cpuNs();
        wallStart_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(nowMs());
        bool scripted = true;
        for (auto& a : sc_.actions) {
            // Actions of one instant are taken one after the other before the
            // machines run again (calls placed at the same instant cross).
            if (a.timeMs + scriptStartMs_ > nowMs() || &a == &sc_.actions.front()) advance(a.timeMs + scriptStartMs_);
            if (!act(a)) {
                scripted = false;
                break;
            }
            retireFinished();
        }
        if (scripted && opt_.moreActions) runFedActions();
        stats_.scriptNs = cpuNs() - scriptStart;
        if (!missing_.empty()) return finish();
        // A hang-up that waited for its frames may have taken the clock past the last action.
        advance(std::max(sc_.endMs() + scriptStartMs_, nowMs()) + kSettleMs);
        for (auto& e : sc_.finalExpectations) check(e, true);
        if (opt_.pty && ports_.any()) {
            // The ports stay served as pseudo-terminals, at the wall clock's pace.
            if (opt_.serveSeconds > 0) say("serving the ports' pseudo-terminals for %d s", opt_.serveSeconds);
            else say("serving the ports' pseudo-terminals until interrupted");
            const uint64_t until = opt_.serveSeconds > 0 ? nowMs() + uint64_t(opt_.serveSeconds) * 1000 : UINT64_MAX;
            while (nowMs() < until && !(opt_.stop && *opt_.stop)) advance(nowMs() + kStepMs);
        } else if (opt_.serveSeconds > 0) {
            say("serving the trace devices for %d s", opt_.serveSeconds);
            scanTraces();
            std::this_thread::sleep_for(std::chrono::seconds(opt_.serveSeconds));
        }
        return finish();
    }

private:
    // The boards load their firmware in the machines' own time (boot, image,
    // DSP tables, selftest): once every adapter is up, its lines get
    // kListenSettleMs to listen on their controllers, and the script's time
    // 0 is then (the lines told show the machines' time).
    void startScriptClock() {
        advance(nowMs() + kListenSettleMs);
        scriptStartMs_ = nowMs();
        say("machines up: the script's time 0");
    }

    // ---- output ---------------------------------------------------------------------------
    // Lines are told in time order: lines wait until the traces up to their
    // time have been read (after every step of the clock).
    void say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (opt_.quiet) return;
        va_list ap, again;
        va_start(ap, fmt);
        va_copy(again, ap);
        const int n = std::vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        std::string text(n > 0 ? size_t(n) : 0, '\0');
        if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
        va_end(again);
        told_.push_back({sayAtMs_ ? *sayAtMs_ : nowMs(), std::move(text)});
    }
    void tellUpTo(uint64_t ms) {
        if (told_.empty()) return;
        std::stable_sort(told_.begin(), told_.end(), [](const Told& a, const Told& b) { return a.ms < b.ms; });
        size_t n = 0;
        for (; n < told_.size() && told_[n].ms <= ms; ++n)
            std::fprintf(opt_.out, "%8.3fs  %s\n", double(told_[n].ms) / 1000.0, told_[n].text.c_str());
        told_.erase(told_.begin(), told_.begin() + long(n));
        std::fflush(opt_.out);
    }
    void failure(const std::string& what) {
        failures_.push_back(what);
        say("FAILED: %s", what.c_str());
    }
    void pieceMissing(const std::string& what) {
        for (auto& m : missing_)
            if (m == what) return;
        missing_.push_back(what);
        say("not in this build: %s", what.c_str());
    }
    uint64_t nowMs() const { return (platform::Scheduler::instance().now() - t0_) / 10000; }
    // Host processor time of this thread: what the benchmarks count, steady
    // under a loaded host.
    static uint64_t cpuNs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    }

    // ---- set-up ----------------------------------------------------------------------------
    bool setUp() {
        std::error_code ec;
        std::filesystem::create_directories(opt_.outDir, ec);
        if (ec) {
            failure("cannot create " + opt_.outDir + ": " + ec.message());
            return false;
        }
        // Opened once the output directory exists (the file may be in it); a
        // file that cannot be written stops the run before it starts, and so
        // does one of the run's own files, which the frames would overwrite
        // (or it them).
        if (!opt_.framesFile.empty()) {
            const std::string clash = framesClash();
            if (!clash.empty()) {
                failure("cannot write the frames to " + opt_.framesFile + ": " + clash);
                return false;
            }
            if (!capture_.open(opt_.framesFile)) {
                failure("cannot write the frames to " + opt_.framesFile);
                return false;
            }
        }
        for (auto& ms : sc_.machines) {
            auto n = std::make_unique<Node>();
            n->spec = &ms;
            n->m = std::make_unique<platform::Machine>(ms.name);
            n->m->installQalvern(kTraceStoreBytes);
            if (ms.boardTrace && n->m->qalvern()) n->m->qalvern()->setBothInterfaces(true);
            // The device directory and the configuration library beside the driver.
            platform::installOvad(*n->m);
            // The directory lists its own IDI entry, on which the port driver
            // hears of controllers that go and come back (a reset).
            if (!ms.ports.empty()) platform::ovadOf(*n->m)->setDirectoryListed(true);
            platform::installCfglib(*n->m);
            for (auto& as : ms.adapters)
                if (as.cardType == kCardTypeMultiplexed && !n->mux)
                    n->mux = std::make_unique<platform::Multiplexer>(*n->m);
            if (!n->m->qalvern()) {
                pieceMissing("the maintenance driver");
                return false;
            }
            if (opt_.serveSeconds > 0) {
                std::string sock = opt_.outDir + "/" + ms.name + ".sock";
                std::filesystem::remove(sock, ec);
                if (n->m->qalvern()->serve(sock))
                    say("machine %s: trace device on %s (ZORVATH_DEVICE=%s zorvath -moni)", ms.name.c_str(),
                        sock.c_str(), sock.c_str());
                else failure("machine " + ms.name + ": cannot serve " + sock);
            }
            if (!writeFiles(*n)) return false;
            for (const Expectation* e : traceExpectations())
                if (e->machine == ms.name) n->wanted.push_back({e->text, false});
            if (opt_.writeRaw) {
                n->rawPath = opt_.outDir + "/" + ms.name + ".raw";
                n->raw.open(n->rawPath, std::ios::binary | std::ios::trunc);
                if (!n->raw) failure("cannot write " + n->rawPath);
            }
            nodes_.push_back(std::move(n));
        }
        if (!checkCards()) return false;
        for (auto& n : nodes_) {
            if (!loadDriver(*n)) return false;
        }
        for (auto& n : nodes_)
            for (auto& as : n->spec->adapters) {
                if (!startAdapter(*n, as)) return false;
            }
        for (auto& n : nodes_)
            if (!startPorts(*n)) return false;
        return true;
    }

    // The port driver on a machine with ports, on the controllers of its adapters.
    bool startPorts(Node& n) {
        if (n.spec->ports.empty()) return true;
        std::vector<PortController> ctrls;
        for (auto& a : n.adapters) {
            const CardProperties* row = cardPropertiesOf(a->spec->cardType);
            for (auto& c : a->controllers)
                ctrls.push_back({row->directoryType, row->bChannels, row->features,
                                 reinterpret_cast<void*>(c->requestFunc()), a->spec->id, c->config().name});
            // A passive adapter's controller is the soft stack's, which the
            // miniport registers in the directory itself.
            if (a->card) ctrls.push_back({row->directoryType, row->bChannels, row->features, nullptr, a->spec->id, ""});
        }
        bool ok = ports_.start(*n.spec, n.m.get(), n.image, ctrls);
        settle();
        return ok;
    }

    // A fixture value that is a dword of 0, in any form the registry reads
    // as that number (dword:0, dword:00000000, dword:0x0; the type in any
    // case, with blanks about it: DWORD : 0).
    static bool zeroDword(const std::string& value) {
        const size_t colon = value.find(':');
        if (colon == std::string::npos) return false;
        size_t from = 0, to = colon;
        while (from < to && std::isspace(static_cast<unsigned char>(value[from]))) ++from;
        while (to > from && std::isspace(static_cast<unsigned char>(value[to - 1]))) --to;
        std::string type = value.substr(from, to - from);
        for (char& ch : type) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (type != "dword") return false;
        const std::string number = value.substr(colon + 1);
        char* end = nullptr;
        const unsigned long long n = std::strtoull(number.c_str(), &end, 0);
        if (!end || end == number.c_str()) return false;
        while (std::isspace(static_cast<unsigned char>(*end))) ++end;
        return n == 0 && *end == '\0';
    }

    // Whether a fixture value's name is the given one: the registry takes
    // value names in any case.
    static bool valueNamed(const std::string& name, std::string_view want) {
        return name.size() == want.size() &&
               std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    }

    // The adapter's vendor vidi_mode is 0 (the driver's default is 1).
    static bool vidiModeOff(const AdapterSpec& as) {
        bool off = false;
        for (auto& v : as.values)
            if (v.vendor && v.lineIndex < 0 && valueNamed(v.name, "vidi_mode")) off = zeroDword(v.value);
        return off;
    }

    // The lab's controllers stand in for active adapters: every adapter needs
    // an active card type, and as many controllers as the type has.
    bool checkCards() {
        uint32_t total = 0;
        for (auto& ms : sc_.machines)
            for (auto& as : ms.adapters) {
                std::string where = "machine " + ms.name + " adapter " + std::to_string(as.id) + " (scenario line " +
                                    std::to_string(as.line) + ")";
                if (as.loadFault.kind != LoadFaultKind::None &&
                    (isVirtualType(as.cardType) || !SimBoard::modelled(as.cardType))) {
                    failure(where + ": load-fault needs a board the lab simulates (" + SimBoard::modelledList() + ")");
                    return false;
                }
                if (as.loadFault.kind == LoadFaultKind::Refuse && as.cardType == 21) {
                    failure(where + ": load-fault refuse: the port-I/O BRI board has no boot loader or FPGA that "
                            "refuses a download");
                    return false;
                }
                const bool startFault =
                    as.loadFault.kind == LoadFaultKind::Selftest || as.loadFault.kind == LoadFaultKind::Interrupt;
                if (startFault && SimBoard::exchangesOverVidi(as.cardType) && !vidiModeOff(as)) {
                    failure(where + ": load-fault " +
                            (as.loadFault.kind == LoadFaultKind::Selftest ? "selftest" : "interrupt") +
                            ": the board exchanges over VIDI DMA, whose load reads no selftest word and whose "
                            "interrupt test waits for the card's announcement on the rings (vendor vidi_mode = "
                            "dword:0 runs it over shared memory)");
                    return false;
                }
                if (isVirtualType(as.cardType)) {
                    if (!checkVirtual(ms, as, where)) return false;
                    continue;
                }
                const CardProperties* row = cardPropertiesOf(as.cardType);
                if (!row) {
                    failure(where + ": card type " + std::to_string(as.cardType) + " does not exist");
                    return false;
                }
                if (isPassive(row)) {
                    if (!checkPassive(ms, as, row, where)) return false;
                    continue;
                }
                if (row->cardFamily == CARD_FAMILY_VIRTUAL) {
                    failure(where + ": card type " + std::to_string(as.cardType) + " (" + row->modelName +
                            ") is not an active adapter; a virtual adapter is card type 0 (bound by its line 0 "
                            "BindTo or CardName) or 76 (multiplexed)");
                    return false;
                }
                if (row->cardFamily != CARD_FAMILY_ACTIVE && row->cardFamily != CARD_FAMILY_ACTIVE_FIRST) {
                    failure(where + ": card type " + std::to_string(as.cardType) + " (" + row->modelName +
                            ") is not an active adapter; the lab's controllers stand in for active adapters only");
                    return false;
                }
                if (!SimBoard::modelled(as.cardType)) {
                    failure(where + ": card type " + std::to_string(as.cardType) + " (" + row->modelName +
                            ") has no simulated board in the lab; it runs the active " + SimBoard::modelledList());
                    return false;
                }
                if (as.controllers && as.controllers != row->controllers) {
                    failure(where + ": card type " + std::to_string(as.cardType) + " (" + row->modelName + ") has " +
                            std::to_string(row->controllers) + " controller(s)");
                    return false;
                }
                total += row->controllers;
            }
        if (total > kMaxControllerModels) {
            failure("the scenario needs " + std::to_string(total) + " controllers; the lab runs at most " +
                    std::to_string(kMaxControllerModels));
            return false;
        }
        return true;
    }

    // A passive adapter runs when the build drives its chips (the ISA IPAC
    // card), alone on its machine, with no more lines than its B channels,
    // and wired (if at all) to passive adapters only.
    bool checkPassive(const MachineSpec& ms, const AdapterSpec& as, const CardProperties* row,
                      const std::string& where) {
        const std::string card = "card type " + std::to_string(as.cardType) + " (" + row->modelName + ")";
        if (!passiveModel(as.cardType)) {
            failure(where + ": " + card + " is a passive adapter whose chips the lab does not model; it runs "
                    "card types 44 (S0 ISA IPAC), 59 (S0 ISA IPACX), 26 (S0 ISA ISAC/HSCX), 86 (S0 USB IPAC) "
                    "and the PCMCIA vendor cards 32, 33, 41 and 42");
            return false;
        }
        if (ms.adapters.size() != 1) {
            failure(where + ": a machine with a passive adapter carries no other adapter (the soft stack runs "
                    "one adapter)");
            return false;
        }
        if (as.controllers > 1 || as.lines > row->bChannels) {
            failure(where + ": " + card + " has one line of " + std::to_string(row->bChannels) + " B channels");
            return false;
        }
        for (auto& w : sc_.wires) {
            bool here = false;
            for (auto& p : w) here = here || (p.machine == ms.name && p.adapter == as.id);
            if (!here) continue;
            for (auto& p : w) {
                const AdapterSpec* other = adapterSpec(p);
                if (!other || !isPassive(cardPropertiesOf(other->cardType))) {
                    failure(where + ": a wire joins passive adapters to one S/T bus; " + p.machine + "." +
                            std::to_string(p.adapter) + " is not a passive adapter");
                    return false;
                }
            }
        }
        return true;
    }

    // A virtual adapter runs on a controller of its machine: it is wired
    // through that controller's adapter, never itself.
    bool checkVirtual(const MachineSpec& ms, const AdapterSpec& as, const std::string& where) {
        for (auto& w : sc_.wires)
            for (auto& p : w)
                if (p.machine == ms.name && p.adapter == as.id) {
                    failure(where + ": a virtual adapter reaches the network through the controller it binds to; "
                            "wire that controller's adapter");
                    return false;
                }
        if (as.controllers > 1) {
            failure(where + ": a virtual adapter owns no controller");
            return false;
        }
        return true;
    }

    // The S/T bus of the wire that names the adapter (created at first use),
    // or none.
    sim::StBus* busOf(const std::string& machine, uint32_t adapter) {
        for (size_t i = 0; i < sc_.wires.size(); ++i)
            for (auto& p : sc_.wires[i])
                if (p.machine == machine && p.adapter == adapter) {
                    auto& bus = buses_[i];
                    if (!bus) bus = std::make_unique<sim::StBus>();
                    return bus.get();
                }
        return nullptr;
    }

    bool loadKey(Node& n, const std::string& key, const std::string& where) {
        std::string err;
        if (!n.m->registry().loadText("[" + key + "]\n", "", &err)) {
            failure(where + ": cannot create " + key + ": " + err);
            return false;
        }
        return true;
    }

    // What the setup writes for a passive adapter's line: its B channels and
    // per B channel a number sub-key (the line statements' values are in). The
    // card model goes on the machine at the port and interrupt of the
    // resource list the bus driver hands the adapter.
    bool preparePassive(Node& n, Adapter& a, const std::string& where) {
        const AdapterSpec& as = *a.spec;
        const std::string line0 = a.key + "\\Line0";
        if (!loadValue(n, line0, "IsdnNumBChannels", "dword:2", where) || !loadKey(n, line0 + "\\VendorSpecific", where))
            return false;
        for (uint32_t i = 0; i < 2; ++i) {
            const std::string sub = line0 + "\\" + std::to_string(i);
            const std::string number = i < as.numbers.size() ? as.numbers[i] : "";
            if (!loadValue(n, sub, "IsdnSpid", "sz:\"\"", where) ||
                !loadValue(n, sub, "IsdnPhoneNumber", "sz:\"" + number + "\"", where))
                return false;
        }
        if (!n.props) n.props = platform::installDeviceProps(*n.m);
        if (passiveModel(as.cardType)->hfc) {
            a.hfc = std::make_unique<sim::HfcUsbAdapter>(*n.m, n.spec->name + "-hfc" + std::to_string(as.id));
            a.card = &a.hfc->line();
        } else if (passiveModel(as.cardType)->usb) {
            a.usb = std::make_unique<sim::UsbV1Adapter>(*n.m, n.spec->name + "-usb" + std::to_string(as.id),
                                                        kUsbVendor, kUsbProduct);
            a.card = &a.usb->chip();
        } else if (passiveModel(as.cardType)->scout) {
            a.scout = std::make_unique<sim::ScoutCard>(*n.m, kScoutBridge, kScoutWindow, kPassiveIrq, kPassivePort);
            a.card = &a.scout->busPort();
        } else {
            a.isaCard =
                std::make_unique<sim::IpacCard>(*n.m, kPassivePort, kPassiveIrq, passiveModel(as.cardType)->chip);
            a.card = a.isaCard.get();
            if (passiveModel(as.cardType)->pcmcia)
                a.pcmcia = std::make_unique<sim::PcmciaVendorCard>(*n.m, *a.isaCard, kPcmciaSecondPort, kPcmciaMemory);
        }
        if (n.pullAfterMs) {
            a.pullTicket = platform::Scheduler::instance().postAfterMs(
                n.pullAfterMs, n.m.get(), platform::RunLevel::Dispatch, [this, &n, &a] { pullDevice(n, a); },
                "lab device pull");
            n.pullAfterMs = 0;
        }
        a.bus = busOf(n.spec->name, as.id);
        if (a.bus) {
            if (a.hfc)
                a.hfc->plug(a.bus);
            else if (a.usb)
                a.usb->plug(a.bus);
            else if (a.scout)
                a.scout->plug(a.bus);
            else
                a.bus->plug(a.card);
            a.wired = true;
            say("machine %s: adapter %u (%s) on the S/T bus", n.spec->name.c_str(), unsigned(as.id),
                cardPropertiesOf(as.cardType)->modelName);
        }
        return true;
    }

    // One management client on the machine: on the entity behind `request`,
    // or (null) on the miniport's management interface. Executes `path`, or
    // reads it: the elements of the answer go to `elements`. The return code
    // of the request, -1 when the client could not assign.
    int manage(Node& n, platform::OvadRequestFn request, const std::string& path,
               std::vector<platform::MgmtClient::Element>* elements, const std::string& argument = "") {
        int rc = -1;
        {
            platform::MachineScope scope(n.m.get(), n.image);
            platform::MgmtClient c(*n.m);
            c.offerReceiveBuffers(1, 4096);
            if (request) c.attach(request);
            if ((request || c.find("Telbrix")) && c.assign() == ASSIGN_OK) {
                rc = elements ? c.read(path) : c.execute(path, std::vector<uint8_t>(argument.begin(), argument.end()));
                if (elements && rc == OK)
                    for (auto& ind : c.indications()) {
                        if (ind.code != platform::MgmtClient::kInfoInd || !ind.copied) continue;
                        for (auto& e : platform::MgmtClient::parse(ind.data)) elements->push_back(e);
                    }
                c.remove();
            }
        }
        return rc;
    }

    // A board's card stopped answering: the operator's maintenance tool asks
    // the miniport for the adapter's trap dump ("State\A<n>\Trap" of its
    // management interface); the driver's check timer then finds the
    // controller trapped.
    void askTrapDump(Node& n, Adapter& a) {
        const bool done = manage(n, nullptr, "State\\A" + std::to_string(a.mifSlot) + "\\Trap", nullptr) == OK;
        settle();
        if (!done) failure("machine " + n.spec->name + ": the miniport's trap dump could not be asked for");
    }

    // Layer 1 of a passive adapter as its management entity shows it.
    std::string layer1State(Node& n, Adapter& a) {
        platform::Ovad* o = platform::ovadOf(*n.m);
        if (!o || !a.card) return "";
        platform::OvadRequestFn request = nullptr;
        for (const platform::OvadEntry& d : o->entries())
            if (d.type == kOvadTypePassive && d.request) request = d.request;
        if (!request) return "";
        std::vector<platform::MgmtClient::Element> elements;
        manage(n, request, "State\\Layer1", &elements);
        observe();
        return elements.empty() ? "" : elements.back().text();
    }

    // A number variable of the miniport's management interface; false when
    // the interface or the variable gives no answer.
    bool mifNumber(Node& n, const std::string& path, uint32_t* value) {
        std::vector<platform::MgmtClient::Element> elements;
        manage(n, nullptr, path, &elements);
        observe();
        for (auto& e : elements)
            if (e.path == path) {
                *value = e.number();
                return true;
            }
        return false;
    }

    std::vector<const Expectation*> traceExpectations() const {
        std::vector<const Expectation*> out;
        auto take = [&](const Expectation& e) {
            if (e.kind == ExpectKind::TraceHas || e.kind == ExpectKind::TraceLacks) out.push_back(&e);
        };
        for (auto& a : sc_.actions)
            if (a.kind == ActionKind::Expect) take(a.expect);
        for (auto& e : sc_.finalExpectations) take(e);
        return out;
    }

    const AdapterSpec* adapterSpec(const PortRef& p) const {
        for (auto& a : sc_.machine(p.machine)->adapters)
            if (a.id == p.adapter) return &a;
        return nullptr;
    }

    // What makes the frames file one of the run's own (empty: none): a
    // driver image it loads, a machine's raw trace or trace device, or a
    // place in the directories of a machine's files or pseudo-terminals.
    std::string framesClash() const {
        namespace fs = std::filesystem;
        std::error_code ec;
        // A symbolic link is followed also where it leads to a file the run
        // has not made yet (opening the frames file would make it there).
        fs::path named = opt_.framesFile;
        for (int links = 0; links < 40 && fs::is_symlink(named, ec); ++links) {
            const fs::path to = fs::read_symlink(named, ec);
            if (ec) break;
            named = to.is_absolute() ? to : named.parent_path() / to;
        }
        const fs::path frames = fs::weakly_canonical(named, ec);
        if (ec) return {};
        auto same = [&](const std::string& path) {
            std::error_code e;
            if (path.empty()) return false;
            if (fs::equivalent(opt_.framesFile, path, e)) return true;
            const fs::path p = fs::weakly_canonical(path, e);
            return !e && p == frames;
        };
        auto within = [&](const std::string& dir) {
            std::error_code e;
            const fs::path d = fs::weakly_canonical(dir, e);
            return !e && std::mismatch(d.begin(), d.end(), frames.begin(), frames.end()).first == d.end();
        };
        if (same(opt_.image) || same(opt_.portImage)) return "it is a driver image";
        for (auto& ms : sc_.machines) {
            const std::string base = opt_.outDir + "/" + ms.name;
            if (opt_.writeRaw && same(base + ".raw")) return "it is machine " + ms.name + "'s raw trace";
            if (opt_.serveSeconds > 0 && same(base + ".sock")) return "it is machine " + ms.name + "'s trace device";
            if (within(base + ".files")) return "it is in machine " + ms.name + "'s files";
            if (opt_.pty && within(base)) return "it is in machine " + ms.name + "'s pseudo-terminals";
        }
        return {};
    }

    bool writeFiles(Node& n) {
        n.fileDir = opt_.outDir + "/" + n.spec->name + ".files";
        std::error_code ec;
        std::filesystem::create_directories(n.fileDir, ec);
        std::map<std::string, std::string> files = n.spec->files;
        for (auto& as : n.spec->adapters) {
            const PassiveCardModel* pm = passiveModel(as.cardType);
            if (pm && pm->usb && !files.count(kUsbFirmwareFile)) files[kUsbFirmwareFile] = defaultUsbFirmware();
        }
        for (auto& [name, text] : files) {
            // Names were checked to be plain file names, or plain names in the
            // firmware folder: they stay inside the directory.
            std::string path = n.fileDir + "/" + name;
            if (const size_t sep = name.find('\\'); sep != std::string::npos) {
                std::filesystem::create_directories(n.fileDir + "/" + name.substr(0, sep), ec);
                path = n.fileDir + "/" + name.substr(0, sep) + "/" + name.substr(sep + 1);
            }
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << text;
            if (!f) {
                failure("machine " + n.spec->name + ": cannot write file " + name);
                return false;
            }
        }
        n.m->setFileDirectory(n.fileDir);
        if (!writeFirmwareSet(n.fileDir)) {
            failure("machine " + n.spec->name + ": cannot write the firmware set");
            return false;
        }
        return true;
    }

    bool loadDriver(Node& n) {
        for (auto& v : platform::verifierTake()) failure("verifier: " + v);
        n.image = n.m->loadImage(opt_.image, "telbrix", kServiceKey);
        auto reports = platform::verifierTake();
        if (!n.image || n.image->entryStatus != STATUS_SUCCESS) {
            std::string why = reports.empty() ? "driver entry failed" : reports.front();
            if (!n.image && why.find("undefined symbol") != std::string::npos)
                pieceMissing("a part of the WAN miniport image (" + why + ")");
            else
                failure("machine " + n.spec->name + ": the WAN miniport image did not load: " + why);
            return false;
        }
        for (auto& r : reports) failure("machine " + n.spec->name + ": " + r);
        say("machine %s: Telbrix loaded", n.spec->name.c_str());
        return true;
    }

    bool loadValue(Node& n, const std::string& key, const std::string& name, const std::string& value,
                   const std::string& where) {
        std::string text = "[" + key + "]\n" + name + " = " + value + "\n";
        std::string err;
        if (!n.m->registry().loadText(text, "", &err)) {
            failure(where + ": bad value " + name + ": " + err);
            return false;
        }
        return true;
    }

    // The scenario's load-fault of a board adapter.
    bool applyLoadFault(const AdapterSpec& as, Adapter& a, const std::string& where) {
        const LoadFault& f = as.loadFault;
        const std::string at = where + " (scenario line " + std::to_string(f.line) + ")";
        if (!a.board) { // the scenario check refused it
            failure(at + ": load-fault needs a board the lab simulates");
            return false;
        }
        const int count = int(f.count), passed = int(f.passed);
        using Fault = sim::SharedMemoryCard::StartFault;
        switch (f.kind) {
        case LoadFaultKind::Selftest: a.board->failLoads(count, Fault::Selftest, passed); break;
        case LoadFaultKind::Interrupt: a.board->failLoads(count, Fault::Interrupt, passed); break;
        case LoadFaultKind::Dead: a.board->failLoads(count, Fault::Dead, passed); break;
        case LoadFaultKind::Refuse:
            if (!a.board->refuseLoads(count, passed)) {
                failure(at + ": load-fault refuse: the board has no boot loader or FPGA that refuses a download");
                return false;
            }
            break;
        case LoadFaultKind::None: break;
        }
        return true;
    }

    // The driver's file services write into existing files only: a board
    // whose adapter dumps a trapped card's memory ("DumpMemoryToFile") finds
    // its dump file in the driver directory, as long as the dump, under the
    // name the driver gives the controller.
    bool prepareDumpFile(Node& n, Adapter& a, const std::string& where) {
        bool dumps = false;
        for (auto& v : a.spec->values)
            if (valueNamed(v.name, "DumpMemoryToFile")) dumps = !zeroDword(v.value);
        if (!dumps) return true;
        // The file is named after the board's first controller: the name
        // its line 0 gives, else the one the driver makes up from the serial
        // number (with the controller's number on a board of several).
        // (Read from the registry, as the driver reads it: escapes undone.)
        std::string name;
        platform::Registry& reg = n.m->registry();
        if (platform::Registry::Key* line = reg.openKey(a.key + "\\0\\VendorSpecific", false))
            if (const platform::RegValue* v = reg.value(line, "CardName"); v && v->type == platform::RegType::Sz)
                name = v->text.substr(0, v->text.find('\0'));
        if (name.size() > kControllerNameMax) name.resize(kControllerNameMax);
        const bool printable = !name.empty() && std::isprint(static_cast<unsigned char>(name.back()));
        if (!printable || name.rfind("#0", 0) == 0) {
            const std::string key = kServiceKey;
            name = "#" + std::to_string(a.board->serial()) + (a.board->listsControllers() ? "-1" : "") + "+" +
                   key.substr(key.size() - 4);
        }
        // The driver writes under a safe form of the name (every character
        // but letters, digits, '#', '+', '-' and '_' made a '_'), which keeps
        // the file in the machine's directory.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '#' && ch != '+' && ch != '-' && ch != '_')
                ch = '_';
        std::ofstream f(n.fileDir + "/" + name + "_ram.bin", std::ios::binary | std::ios::trunc);
        const std::string zeros(a.board->memoryLength(), '\0');
        f.write(zeros.data(), std::streamsize(zeros.size()));
        if (!f) {
            failure(where + ": cannot prepare the dump file " + name + "_ram.bin");
            return false;
        }
        return true;
    }

    bool startAdapter(Node& n, const AdapterSpec& as) {
        auto a = std::make_unique<Adapter>();
        a->spec = &as;
        char idx[8];
        std::snprintf(idx, sizeof idx, "%04u", unsigned(as.id));
        a->key = std::string(kClassKey) + "\\" + idx;
        std::string where = "machine " + n.spec->name + " adapter " + std::to_string(as.id);
        if (!loadValue(n, a->key + "\\VendorSpecific", "CardTypeNum", "dword:" + std::to_string(as.cardType), where))
            return false;
        // What the adapter's setup writes for every instance: its lines and an
        // allowed switch type (Euro-ISDN); scenario values below override them.
        const CardProperties* row = cardPropertiesOf(as.cardType);
        const bool virt = isVirtualType(as.cardType);
        const uint32_t dChannels = row ? row->controllers : 1;
        a->lines = as.lines ? as.lines : virt ? kVirtualLines : uint32_t(row->controllers) * row->bChannels;
        // A passive adapter's line runs the soft stack's ETSI variant (bit 0x400).
        const std::string switchType = isPassive(row) ? "dword:0x400" : "dword:0x1";
        if (!loadValue(n, a->key, "WanEndpoints", "dword:" + std::to_string(a->lines), where) ||
            !loadValue(n, a->key, "IsdnNumDChannels", "dword:" + std::to_string(dChannels), where) ||
            !loadValue(n, a->key, "IsdnSwitchTypes", switchType, where) ||
            !loadValue(n, a->key, "IsdnSwitchType", switchType, where))
            return false;
        {
            std::string err;
            if (!n.m->registry().loadText(SimBoard::setupValues(a->key, as.cardType), "", &err)) {
                failure(where + ": " + err);
                return false;
            }
        }
        for (auto& v : as.values) {
            // A passive adapter's lines have keys Line<n>; a board's
            // controllers and a virtual adapter read theirs under <n>.
            const std::string lineKey = (isPassive(row) ? "\\Line" : "\\") + std::to_string(v.lineIndex);
            std::string key = v.lineIndex >= 0 ? a->key + lineKey + "\\VendorSpecific"
                              : v.vendor       ? a->key + "\\VendorSpecific"
                                               : a->key;
            if (!loadValue(n, key, v.name, v.value, where + " (scenario line " + std::to_string(v.line) + ")"))
                return false;
        }
        platform::MiniportRegistration* reg = platform::miniportRegistration(n.m.get());
        if (!reg || !reg->registered || !reg->chars.InitializeHandler) {
            pieceMissing("the miniport frame's registration with the framework");
            return false;
        }
        const bool passive = isPassive(row);
        if (passive && !preparePassive(n, *a, where)) return false;
        // The adapter's controllers: IDI controller models, each the firmware
        // of a card on the lab's board, which the real adapter layer drives (a
        // passive adapter has none: its card layer drives the card model).
        const uint32_t controllers = passive || virt ? 0 : cardPropertiesOf(as.cardType)->controllers;
        std::vector<sim::IdiController*> models;
        for (uint32_t i = 0; i < controllers; ++i) {
            sim::IdiController::Config cc;
            cc.name = n.spec->name + "-" + std::to_string(as.id) + "-" + std::to_string(i);
            cc.serial = 0x1000 + as.id * 16 + i;
            cc.cardType = as.cardType;
            cc.indexOnBoard = i;
            cc.controllersOnBoard = controllers;
            cc.image = n.image;
            cc.keptRequests = 64; // the runner reads none; long runs stay at flat memory
            cc.keepRequestBytes = false; // nor their bytes: a frame's move on to the far controller
            a->controllers.push_back(std::make_unique<sim::IdiController>(n.m.get(), cc));
            models.push_back(a->controllers.back().get());
        }
        if (!passive && !virt) a->board = std::make_unique<SimBoard>(n.m.get(), as.id, as.cardType, models);
        if (as.loadFault.kind != LoadFaultKind::None && !applyLoadFault(as, *a, where)) return false;
        if (a->board && opt_.boardFault) opt_.boardFault(n.spec->name, as.id, *a->board, models);
        if (a->board && !prepareDumpFile(n, *a, where)) return false;
        // A wired adapter's controllers join the network model with the
        // adapter's own numbers before the driver starts listening on them.
        for (auto& w : sc_.wires)
            for (auto& p : w)
                if (p.machine == n.spec->name && p.adapter == as.id) a->wired = true;
        if (a->wired && !passive) {
            // Each controller's line carries as many calls at once as it has
            // B channels; the controllers of a board hunt the adapter's numbers.
            for (auto& c : a->controllers) net_.attach(c.get(), as.numbers, row->bChannels);
            std::string nums;
            for (auto& num : as.numbers) nums += " " + num;
            say("machine %s: adapter %u joins the network, number(s)%s", n.spec->name.c_str(), unsigned(as.id),
                nums.empty() ? " none" : nums.c_str());
        }
        a->mp = n.m->createMiniportAdapter(a->key, n.image);
        if (passive && a->hfc) {
            n.props->physical[a->mp] = a->hfc->physicalDevice();
            n.props->nextLower[a->mp] = a->hfc->busDevice();
        } else if (passive && a->usb) {
            // The USB device and the bus driver's device below it, where the
            // binding finds them.
            n.props->physical[a->mp] = a->usb->physicalDevice();
            n.props->nextLower[a->mp] = a->usb->busDevice();
        } else if (passive && a->scout) {
            const CmResourceList res = cmPciMemoryList(kPassiveIrq, kScoutBridge, sim::ScoutCard::kBridgeLength,
                                                       kScoutWindow, sim::ScoutCard::kWindowLength);
            n.props->resources[a->mp] = {res, res};
            n.props->physical[a->mp] = &a->pdo;
        } else if (passive) {
            const CmResourceList res = a->pcmcia ? cmPcmciaList(kPassivePort, 8, kPassiveIrq, kPcmciaSecondPort,
                                                                 kPcmciaMemory, sim::PcmciaVendorCard::kMemoryLength)
                                                 : cmIsaList(kPassivePort, 8, kPassiveIrq);
            n.props->resources[a->mp] = {res, res};
            n.props->physical[a->mp] = &a->pdo; // the card's device on its bus
        } else if (a->board) {
            a->board->attach(a->mp);
        }
        NDIS_MEDIUM media[] = {NdisMedium802_3, NdisMediumCoWan};
        uint32_t selected = 0;
        NDIS_STATUS openError = 0;
        NDIS_STATUS st;
        {
            platform::MachineScope scope(n.m.get(), n.image);
            st = reg->chars.InitializeHandler(&openError, &selected, media, 2, a->mp, a->mp);
        }
        settle();
        if (st != NDIS_STATUS_SUCCESS) {
            if (a->pulled)
                say("%s: initialisation failed, status 0x%s (the device was pulled)", where.c_str(), hex(st).c_str());
            else
                failure(where + ": initialisation failed, status 0x" + hex(st));
            a->board.reset();
            releaseModels(*a);
            for (auto& c : a->controllers) net_.detach(c.get());
            if (n.props) {
                n.props->resources.erase(a->mp);
                n.props->physical.erase(a->mp);
                n.props->nextLower.erase(a->mp);
            }
            platform::coForgetAdapter(a->mp);
            n.m->destroyMiniportAdapter(a->mp);
            if (!a->pulled) return false;
            n.unplugged[as.id] = &as;
            return true;
        }
        a->initialised = true;
        while (std::any_of(n.adapters.begin(), n.adapters.end(),
                           [&](const std::unique_ptr<Adapter>& o) { return o->mifSlot == a->mifSlot; }))
            ++a->mifSlot;
        a->proxy = std::make_unique<TapiProxy>(a->mp);
        markAllPump();
        if (!a->proxy->registered()) {
            failure(where + ": no TAPI-proxy address family registered");
            n.adapters.push_back(std::move(a));
            return false;
        }
        a->proxy->incomingAnswer = n.spec->answer == Answer::Accept   ? platform::IncomingAnswer::Accept
                                   : n.spec->answer == Answer::Refuse ? platform::IncomingAnswer::Refuse
                                                                      : platform::IncomingAnswer::Pend;
        {
            platform::MachineScope scope(n.m.get(), n.image);
            a->proxy->openAf();
        }
        settle();
        if (!a->proxy->afOpen()) {
            failure(where + ": the TAPI proxy could not open the address family");
            n.adapters.push_back(std::move(a));
            return false;
        }
        // On a machine with serial ports the port driver takes the incoming
        // calls unless the machine names its client's answer: without it the
        // client registers no SAP, so the lines do not listen (nor place calls).
        const bool listens = n.spec->ports.empty() || n.spec->answerNamed;
        for (uint32_t line = 0; line < a->lines && listens; ++line) {
            NDIS_STATUS sst = NDIS_STATUS_FAILURE;
            {
                platform::MachineScope scope(n.m.get(), n.image);
                if (auto* sap = a->proxy->registerSap(line, 0, kMediaDigitalData, &sst)) {
                    a->saps.push_back(sap);
                    a->sapLine[sap] = line;
                }
            }
            if (sst != NDIS_STATUS_SUCCESS && sst != NDIS_STATUS_PENDING)
                failure(where + ": line " + std::to_string(line) + " does not listen, status 0x" + hex(sst));
        }
        settle();
        // The WAN layer asks how many packets a link may have outstanding.
        uint32_t info[4] = {};
        uint32_t written = 0, needed = 0;
        NDIS_STATUS qst;
        {
            platform::MachineScope scope(n.m.get(), n.image);
            qst = platform::miniportQuery(a->mp, nullptr, kOidWanCoGetInfo, info, sizeof info, &written, &needed);
        }
        settle();
        if (qst == NDIS_STATUS_SUCCESS && written >= 8 && info[1] > 0) a->sendWindow = info[1];
        markAllPump();
        if (listens)
            say("machine %s: adapter %u (card type %u) initialised, %u line(s) listening", n.spec->name.c_str(),
                unsigned(as.id), unsigned(as.cardType), unsigned(a->lines));
        else
            say("machine %s: adapter %u (card type %u) initialised, no line listening (calls go to the ports)",
                n.spec->name.c_str(), unsigned(as.id), unsigned(as.cardType));
        a->eventsSeen = a->proxy->events.total();
        a->proxy->keepReceivedData = false; // the runner counts bytes and checksums
        a->proxy->returnReceived = true;    // and holds no packet
        a->proxy->keptCompletedPackets = 0;  // and reads no packet it sent
        // The runner reads the proxy's records after every step of the clock,
        // when far fewer have come than these logs keep: small logs stay in
        // the processor's caches (a record pushed out unread fails the run).
        a->proxy->received.setCapacity(kProxyLogEntries);
        a->proxy->sendCompletions.setCapacity(kProxyLogEntries);
        n.adapters.push_back(std::move(a));
        return true;
    }

    static std::string hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", unsigned(v));
        return b;
    }

    void settle() { platform::Scheduler::instance().runDue(); }

    // ---- running ---------------------------------------------------------------------------
    void advance(uint64_t toMs) {
        while (nowMs() < toMs) step(std::min(toMs, nowMs() + (pumping_.empty() ? kStepMs : kPumpStepMs)));
        platform::Scheduler::instance().runDue();
        observe();
    }
    // One step of the clock, to `next` ms, and what the clients see of it.
    void step(uint64_t next) {
        // Board masks a trace tool set over a machine's socket reach the boards now.
        if (opt_.serveSeconds > 0)
            for (auto& n : nodes_) n->m->qalvern()->deliverMaskNotices();
        platform::Scheduler::instance().advanceTo(t0_ + next * 10000);
        observe();
        tellReceived();
        if (ports_.any()) ports_.step(nowMs());
        if (opt_.realTime) std::this_thread::sleep_until(wallStart_ + std::chrono::milliseconds(next));
    }

    // Bytes an end of the call sent: handed to the miniport or still queued.
    static uint64_t sentBy(const Call& c, int end) {
        uint64_t n = c.txBytes[end];
        for (auto& b : c.txQueue[end]) n += uint64_t(b.count - b.next) * b.frame->size();
        return n;
    }
    // Runs the clock until every byte either end of the links sent has
    // arrived at the other end, an end went down, or no byte arrived for a
    // while (what was lost shows in the expectations).
    void waitDelivered(const std::vector<Call*>& ls) {
        auto missing = [&] {
            uint64_t n = 0;
            for (Call* c : ls) {
                if (!c || !c->callerUp || !c->calleeUp) continue;
                for (int end = 0; end < 2; ++end) {
                    const uint64_t sent = sentBy(*c, end);
                    if (c->rx[1 - end] < sent) n += sent - c->rx[1 - end];
                }
            }
            return n;
        };
        uint64_t left = missing(), lastProgressMs = nowMs();
        while (left) {
            step(nowMs() + kPumpStepMs);
            const uint64_t now = missing();
            if (now < left) lastProgressMs = nowMs();
            else if (nowMs() - lastProgressMs >= kDeliveryPatienceMs) break;
            left = now;
        }
    }

    // The data path's host time: from a send until every byte sent so far
    // has arrived (overlapping sends counted once).
    void deliveryStarts(uint64_t bytes) {
        if (!deliveryOpen_) deliveryStartNs_ = cpuNs();
        deliveryOpen_ = true;
        bytesAwaited_ += bytes;
    }
    void deliveryCheck() {
        if (!deliveryOpen_ || totalRx_ < bytesAwaited_) return;
        deliveryOpen_ = false;
        stats_.sendNs += cpuNs() - deliveryStartNs_;
    }

    Node* node(const std::string& name) {
        for (auto& n : nodes_)
            if (n->spec->name == name) return n.get();
        return nullptr;
    }
    Adapter* adapter(Node* n, uint32_t id) {
        for (auto& a : n->adapters)
            if (a->spec->id == id) return a.get();
        return nullptr;
    }
    Call* call(const std::string& name) {
        auto it = callByName_.find(name);
        return it == callByName_.end() ? nullptr : it->second;
    }
    // The call a VC belongs to, and which end it is (0 caller, 1 callee).
    Call* callOf(const CoVc* vc, int* end) {
        const VcCalls::Entry* e = callByVc_.find(vc);
        if (!e) return nullptr;
        *end = e->end;
        return e->call;
    }
    void addCall(std::unique_ptr<Call> c) {
        callByName_.emplace(c->name, c.get()); // the first call of a name answers to it
        if (c->vc) callByVc_.add(c->vc, c.get(), 0);
        unoffered_.push_back(c.get());
        calls_.push_back(std::move(c));
    }

    // Reads the trace records that came since the last look: streams them to
    // the raw file, marks the texts the scenario looks for and tells the
    // notable ones.
    void scanTraces() {
        // One reader for every machine, pointed at each in turn: a capture
        // of two words keeps the callback in the std::function without a
        // heap block, and it is made once per look. The records for the raw
        // file gather in a buffer here and go to the file in one write per
        // machine and look (or when it is full), not in one each.
        char rawBytes[16384];
        struct {
            Node* node;
            bool raw;
            char* bytes;
            size_t used;
        } to{nullptr, false, rawBytes, 0};
        auto flush = [&to] {
            if (to.used) to.node->raw.write(to.bytes, std::streamsize(to.used));
            to.used = 0;
        };
        const std::function<void(const platform::Qalvern::RecordView&)> read =
            [this, &to](const platform::Qalvern::RecordView& r) {
                ++to.node->traceRecords;
                if (to.raw) {
                    const char* bytes = reinterpret_cast<const char*>(r.encoded());
                    if (to.used + r.encodedLength > sizeof rawBytes) {
                        to.node->raw.write(to.bytes, std::streamsize(to.used));
                        to.used = 0;
                    }
                    // A record fits: at most 2176 bytes, most of them 24 to 48, copied
                    // here as the first and the last 16 and the 16 between.
                    char* const put = to.bytes + to.used;
                    const size_t n = r.encodedLength;
                    if (n <= 48 && n >= 16) {
                        std::memcpy(put, bytes, 16);
                        if (n > 32) std::memcpy(put + 16, bytes + 16, 16);
                        std::memcpy(put + n - 16, bytes + n - 16, 16);
                    } else {
                        std::memcpy(put, bytes, n);
                    }
                    to.used += n;
                }
                noteRecord(*to.node, r);
            };
        static_assert(sizeof rawBytes >= dbgrec::kMaxRecord, "the buffer holds the longest record");
        static const platform::Qalvern::FormatSet none;
        for (auto& n : nodes_) {
            Node& node = *n;
            to.node = &node;
            to.raw = node.raw.is_open();
            uint64_t passed = 0;
            node.traceRecordsLost +=
                node.m->qalvern()->readSince(&node.traceCursor, read, to.raw ? none : node.quietSet, &passed);
            node.traceRecords += passed;
            flush();
        }
        tellUpTo(nowMs()); // every record up to now is read
    }

    // Which notable texts `t` holds (bit j: kNotable[j]), in one pass over
    // it: every record is looked at, and most (the data path's request
    // traces) hold none. A window as long as the shortest text slides along
    // `t`; the two bytes at its end tell how far it may move on without
    // passing the end of a text that starts inside it (the texts are
    // compared only where those bytes end one of their first kShortest).
    static constexpr size_t kShortest = [] {
        size_t m = SIZE_MAX;
        for (auto& k : kNotable) m = std::min(m, k.text.size());
        return m;
    }();
    static_assert(kShortest >= 2 && kShortest < 256, "the window's shifts are bytes");
    static size_t pairSlot(char a, char b) { return (size_t(uint8_t(a)) << 4 ^ uint8_t(b)) & 0xFFF; }
    static uint32_t notableIn(std::string_view t) {
        static const std::array<uint8_t, 4096> shift = [] {
            std::array<uint8_t, 4096> s;
            s.fill(uint8_t(kShortest - 1));
            for (auto& k : kNotable)
                for (size_t j = 1; j < kShortest; ++j) {
                    uint8_t& x = s[pairSlot(k.text[j - 1], k.text[j])];
                    x = std::min(x, uint8_t(kShortest - 1 - j));
                }
            return s;
        }();
        uint32_t held = 0;
        for (size_t end = kShortest - 1; end < t.size();) {
            if (const uint8_t step = shift[pairSlot(t[end - 1], t[end])]) {
                end += step;
                continue;
            }
            const std::string_view rest = t.substr(end + 1 - kShortest);
            for (size_t j = 0; j < std::size(kNotable); ++j)
                if (rest.starts_with(kNotable[j].text)) held |= 1u << j;
            ++end;
        }
        return held;
    }

    // Whether records of `format` can hold no text the runner looks for.
    static bool quiet(Node& n, const char* format) {
        // The address's bits mixed (formats lie at heap addresses of a
        // common alignment, a few dozen bytes apart).
        static_assert(std::tuple_size_v<decltype(Node::quietSlots)> == 256, "eight bits of the mixed address");
        Node::QuietSlot& slot = n.quietSlots[size_t((uint64_t(uintptr_t(format)) * 0x9E3779B97F4A7C15ull) >> 56)];
        if (slot.format == format) return slot.quiet;
        auto known = n.quietFormats.find(format);
        if (known != n.quietFormats.end()) {
            slot = {format, known->second};
            return known->second;
        }
        platform::FormatProgram program;
        bool may = !program.compile(format);
        for (auto& k : kNotable) may = may || program.mayPrint(k.text);
        for (auto& w : n.wanted) may = may || program.mayPrint(w.text);
        n.quietFormats.emplace(format, !may);
        if (!may) n.quietSet.insert(format);
        slot = {format, !may};
        return !may;
    }

    void noteRecord(Node& n, const platform::Qalvern::RecordView& r) {
        if (r.format && quiet(n, r.format)) return;
        const std::string_view t = r.text();
        for (auto& w : n.wanted)
            if (!w.seen && t.find(w.text) != std::string::npos) w.seen = true;
        // Told with the record's own time, once per text and instant.
        uint64_t at = r.time > t0_ ? (r.time - t0_) / 10000 : 0;
        sayAtMs_ = &at;
        const uint32_t held = notableIn(t);
        for (size_t j = 0; held && j < std::size(kNotable); ++j) {
            if (!(held >> j & 1)) continue;
            const Notable& k = kNotable[j];
            const size_t found = t.find(k.text);
            if (k.counter >= 0) ++n.counts[k.counter];
            const bool isCause = k.counter < 0 && std::string(k.says) == "cause";
            const std::string rest(t.substr(found + k.text.size()));
            if (isCause) n.causes.emplace_back(at, rest);
            std::string line = isCause ? "cause " + rest : std::string(k.says);
            if (line != n.lastNotable || at != n.lastNotableMs) say("%s  %s", n.spec->name.c_str(), line.c_str());
            n.lastNotable = line;
            n.lastNotableMs = at;
            break;
        }
        sayAtMs_ = nullptr;
    }

    // Reports what the clients were told since the last look and keeps the
    // calls' states; received packets are counted (the proxy gave them back).
    void observe() {
        scanTraces();
        for (auto& n : nodes_)
            for (auto& a : n->adapters) {
                if (!a->proxy) continue;
                TapiProxy& p = *a->proxy;
                // A copy: the client's answers below may add events.
                for (; a->eventsSeen < p.events.total(); ++a->eventsSeen)
                    if (const TapiProxy::Event* e = p.events.find(a->eventsSeen)) {
                        TapiProxy::Event copy = *e;
                        onEvent(*n, *a, copy);
                    }
                if (a->completionsSeen < p.sendCompletions.firstKept() || a->receivedSeen < p.received.firstKept())
                    failure("the proxy of " + n->spec->name + " pushed records out before they were read");
                for (; a->completionsSeen < p.sendCompletions.total(); ++a->completionsSeen) {
                    const auto* sc = p.sendCompletions.find(a->completionsSeen);
                    int end = 0;
                    if (Call* c = sc ? callOf(sc->vc, &end) : nullptr) {
                        if (sc->status == NDIS_STATUS_SUCCESS) ++c->txDone[end];
                        else ++c->txFailed[end];
                        if (c->txOut[end]) --c->txOut[end];
                        markPump(*c);
                    }
                }
                for (; a->receivedSeen < p.received.total(); ++a->receivedSeen) {
                    const auto* r = p.received.find(a->receivedSeen);
                    if (!r) continue;
                    // Frames of a call the client took unannounced (a port's
                    // call, say) were sent by no client of the lab: they count
                    // nowhere.
                    int end = 0;
                    Call* c = callOf(r->vc, &end);
                    if (!c) continue;
                    if (c->rx[0] == c->rxTold[0] && c->rx[1] == c->rxTold[1]) untold_.push_back(c);
                    c->rx[end] += r->bytes;
                    c->rxSum[end] += r->checksum;
                    totalRx_ += r->bytes;
                    stats_.receivedChecksum += r->checksum;
                }
            }
        pumpChanged();
        deliveryCheck();
    }

    // Calls with frames queued: the others have nothing to hand over. A call
    // looked at is left with each queue empty or its send window full; only
    // a completion, an event of the call, a send or a change of its adapter
    // marks it again, so the calls not marked would do nothing. The marked
    // ones are visited in the order of the list, a call leaving it giving its
    // place to the last one, which is looked at next.
    void markPump(Call& c) {
        if (c.pumpSlot == SIZE_MAX || c.pumpDirty) return;
        c.pumpDirty = true;
        pumpDirty_.push_back(&c);
    }
    void markAllPump() {
        for (Call* c : pumping_) markPump(*c);
    }
    void startPumping(Call& c) {
        c.pumpSlot = pumping_.size();
        pumping_.push_back(&c);
        markPump(c);
    }
    void pumpChanged() {
        if (pumpDirty_.empty()) return;
        std::vector<Call*>& todo = pumpTodo_;
        todo.swap(pumpDirty_);
        const auto bySlot = [](const Call* a, const Call* b) { return a->pumpSlot < b->pumpSlot; };
        if (todo.size() > 8) {
            std::sort(todo.begin(), todo.end(), bySlot);
        } else {
            // Mostly one or two, in order already.
            for (size_t k = 1; k < todo.size(); ++k)
                for (size_t m = k; m > 0 && bySlot(todo[m], todo[m - 1]); --m) std::swap(todo[m], todo[m - 1]);
        }
        size_t j = 0, last = todo.size();
        Call* next = nullptr;
        for (;;) {
            Call* c = next;
            next = nullptr;
            if (!c) {
                if (j == last) break;
                c = todo[j++];
            }
            c->pumpDirty = false;
            for (int end = 0; end < 2; ++end)
                if (!c->txQueue[end].empty() && !windowFull(*c, end)) pump(*c, end);
            if (c->txQueue[0].empty() && c->txQueue[1].empty()) {
                const size_t i = c->pumpSlot;
                Call* back = pumping_.back();
                pumping_[i] = back;
                back->pumpSlot = i;
                pumping_.pop_back();
                c->pumpSlot = SIZE_MAX;
                // The last call, when marked, is the last of the sorted ones
                // still to come: it takes the place and is looked at now.
                if (back != c && back->pumpDirty && j < last && todo[last - 1] == back) {
                    --last;
                    next = back;
                }
            }
        }
        todo.clear();
    }

    // Frames still in an end's send queue.
    static uint64_t queued(const Call& c, int end) {
        uint64_t n = 0;
        for (auto& b : c.txQueue[end]) n += b.count - b.next;
        return n;
    }

    // Whether an end of the call is up at a client that can send.
    static bool canSend(const Call& c, int end) {
        const Adapter* ad = end ? c.calleeAdapter : c.callerAdapter;
        return (end ? c.callee : c.caller) && ad && ad->proxy && (end ? c.inVc : c.vc) &&
               (end ? c.calleeUp : c.callerUp);
    }
    // An end that is up and has its send window full hands nothing over
    // until a send completes: a step need not look at its queue.
    static bool windowFull(const Call& c, int end) {
        return canSend(c, end) && c.txOut[end] >= (end ? c.calleeAdapter : c.callerAdapter)->sendWindow;
    }
    // The client hands queued frames to the miniport while the link's send
    // window has room; an end that went down drops what is left.
    void pump(Call& c, int end) {
        auto& q = c.txQueue[end];
        Node* n = end ? c.callee : c.caller;
        Adapter* ad = end ? c.calleeAdapter : c.callerAdapter;
        CoVc* vc = end ? c.inVc : c.vc;
        if (!canSend(c, end)) {
            c.txDropped[end] += queued(c, end);
            q.clear();
            return;
        }
        while (!q.empty() && c.txOut[end] < ad->sendWindow) {
            Call::Burst& b = q.front();
            const std::vector<uint8_t>& frame = *b.frame;
            // The frame's counter, where the shared bytes hold another.
            const uint8_t counter = uint8_t(b.first + b.next * b.step);
            const bool changed = !frame.empty() && frame[b.counter] != counter;
            const uint64_t sum =
                changed ? b.sum.withByte(b.counter, frame[b.counter], counter).value() : b.sum.value();
            c.txSum[end] += sum;
            c.txBytes[end] += frame.size();
            stats_.sentChecksum += sum;
            ++c.txOut[end];
            platform::MachineScope scope(n->m.get(), n->image);
            NDIS_PACKET* pk = ad->proxy->makePacket(frame.data(), frame.size()); // the packet's own copy
            if (changed) static_cast<uint8_t*>(pk->Private.Head->VirtualAddress)[b.counter] = counter;
            if (++b.next == b.count) q.pop_front();
            ad->proxy->send(vc, pk);
        }
    }

    // The client answers as the operating system's TAPI proxy does: a call the
    // network closes is closed by the client too; a VC of its own whose call
    // ended is deleted.
    void clientCloses(Node& n, Adapter& a, CoVc* vc) {
        platform::MachineScope scope(n.m.get(), n.image);
        a.proxy->closeCall(vc);
    }
    void clientDeletes(Node& n, Adapter& a, CoVc* vc) {
        if (vc->byCallManager || vc->deleted || vc->active || vc->makeCallPending || vc->closeCallPending) return;
        platform::MachineScope scope(n.m.get(), n.image);
        a.proxy->deleteVc(vc);
    }

    void onEvent(Node& n, Adapter& a, const TapiProxy::Event& e) {
        const char* mn = n.spec->name.c_str();
        unsigned ai = unsigned(a.spec->id);
        int end = 0;
        Call* c = e.vc ? callOf(e.vc, &end) : nullptr;
        if (c) markPump(*c);
        if (c && end == 0 && c->endMs == UINT64_MAX &&
            ((e.kind == Ev::MakeCallComplete && e.status != NDIS_STATUS_SUCCESS) || e.kind == Ev::IncomingCloseCall ||
             e.kind == Ev::CloseCallComplete)) {
            c->endMs = nowMs();
            c->caller->callSpans.emplace_back(c->startMs, c->endMs);
        }
        switch (e.kind) {
        case Ev::IncomingCall: {
            // The offer belongs to the oldest unanswered call dialled to one of this adapter's numbers;
            // an offer refused at once may be seen after its caller heard the refusal in this step.
            // Calls offered already, or ended before this step, are offered no more:
            // also one whose caller's end went down unoffered after it connected
            // (the far end's driver took it on itself, as a shorthold resume).
            // Calls to one number from several machines at once are told
            // apart by the machine the network offered the call from.
            std::erase_if(unoffered_, [&](const Call* k) { return k->callee || k->endMs < nowMs(); });
            auto offerOf = [&](const Call* k, int pass) {
                if (k->callee || (k->ended && (pass == 0 || k->endMs != nowMs()))) return false;
                for (auto& num : a.spec->numbers)
                    if (num == k->number) return true;
                return false;
            };
            const Node* from = offeredFrom(n, [&](const Node* caller) {
                for (const Call* k : unoffered_)
                    if (k->caller == caller && (offerOf(k, 0) || offerOf(k, 1))) return true;
                return false;
            });
            for (int pass = 0; pass < 4 && !c; ++pass)
                for (auto it = unoffered_.begin(); it != unoffered_.end() && !c; ++it)
                    if (offerOf(*it, pass % 2) && (pass >= 2 || !from || (*it)->caller == from)) c = *it;
            if (c) {
                c->inVc = e.vc;
                callByVc_.add(e.vc, c, 1);
                c->callee = &n;
                c->calleeAdapter = &a;
                a.lineUsers.emplace_back(c, 1);
                if (auto l = a.sapLine.find(e.sap); l != a.sapLine.end()) c->line[1] = l->second;
                say("%s.%u  call %s offered (from %s, to %s)", mn, ai, c->name.c_str(), c->caller->spec->name.c_str(),
                    c->number.c_str());
            } else {
                say("%s.%u  an unexpected call is offered", mn, ai);
            }
            break;
        }
        case Ev::MakeCallComplete:
            if (!c) break;
            if (e.status == NDIS_STATUS_SUCCESS) {
                c->callerUp = c->everConnected = true;
                say("%s.%u  call %s connected", mn, ai, c->name.c_str());
            } else {
                c->ended = true;
                if (c->endReason.empty()) c->endReason = "not connected, status 0x" + hex(e.status);
                say("%s.%u  call %s not connected (status 0x%08x)", mn, ai, c->name.c_str(), unsigned(e.status));
                if (end == 0) clientDeletes(n, a, e.vc);
            }
            break;
        case Ev::CallConnected:
            if (!c) break;
            c->calleeUp = c->everConnected = true;
            say("%s.%u  call %s connected", mn, ai, c->name.c_str());
            break;
        case Ev::IncomingCloseCall:
            if (!c) {
                // An unexpected call the client took: it closes it as any
                // other, or the call manager's VC would keep its line.
                if (!e.vc) break;
                say("%s.%u  an unexpected call is closed by the other side or the network", mn, ai);
                clientCloses(n, a, e.vc);
                break;
            }
            (end == 0 ? c->callerUp : c->calleeUp) = false;
            if (c->endReason.empty())
                c->endReason = end == 0 ? "cleared by the called side or the network"
                                        : "cleared by the calling side or the network";
            say("%s.%u  call %s closed by the other side or the network (status 0x%08x)", mn, ai, c->name.c_str(),
                unsigned(e.status));
            clientCloses(n, a, e.vc);
            break;
        case Ev::CloseCallComplete:
            if (!c) break;
            (end == 0 ? c->callerUp : c->calleeUp) = false;
            say("%s.%u  call %s closed", mn, ai, c->name.c_str());
            if (end == 0) clientDeletes(n, a, e.vc);
            break;
        default:
            break;
        }
    }

    // The TAPI line a client places a call on: one that none of its calls
    // holds, the highest first (the line the miniport binds a new VC to, so
    // that the call holds no second line as a reservation).
    uint32_t freeLine(Adapter& ad) {
        std::vector<bool> held(ad.lines, false);
        auto& users = ad.lineUsers;
        for (size_t i = 0; i < users.size();) {
            auto [c, end] = users[i];
            const CoVc* vc = end ? c->inVc : c->vc;
            // A deleted VC holds no line again: its call leaves the list.
            if (!vc || vc->deleted) {
                users[i] = users.back();
                users.pop_back();
                continue;
            }
            ++i;
            const bool up = end ? c->calleeUp : c->callerUp;
            if ((up || vc->makeCallPending || vc->incomingPending || vc->active) && c->line[end] < held.size())
                held[c->line[end]] = true;
        }
        for (uint32_t line = ad.lines; line-- > 0;)
            if (!held[line]) return line;
        return 0;
    }

    void dial(Call& c, Node& n, Adapter& ad) {
        NDIS_STATUS st;
        {
            platform::MachineScope scope(n.m.get(), n.image);
            c.vc = ad.proxy->createVc(&st);
            if (c.vc) {
                ad.lineUsers.emplace_back(&c, 0);
                TapiProxy::MakeCall mc;
                mc.dest = std::u16string(c.number.begin(), c.number.end());
                mc.lineId = c.line[0] = freeLine(ad);
                st = ad.proxy->makeCall(c.vc, mc);
            }
        }
        say("%s.%u  call %s dials %s", n.spec->name.c_str(), unsigned(ad.spec->id), c.name.c_str(), c.number.c_str());
        if (st != NDIS_STATUS_SUCCESS && st != NDIS_STATUS_PENDING) {
            c.ended = true;
            c.endReason = "refused at once, status 0x" + hex(st);
            say("%s.%u  call %s refused at once (status 0x%08x)", n.spec->name.c_str(), unsigned(ad.spec->id),
                c.name.c_str(), unsigned(st));
        }
    }

    // The links of the call the script names (none when it was never placed).
    // A bundled call's name answers for all its links; a link's own name
    // (<call>/2) for that link alone.
    std::vector<Call*> links(const std::string& name) {
        Call* c = call(name);
        if (!c) return {};
        return c->links.empty() ? std::vector<Call*>{c} : c->links;
    }

    // Whether a hang-up of a bundle closes this link: one up at either end
    // (hangup both), or one that has an end at the machine asking (its
    // client's call, or one offered to it).
    bool bundleLinkToClose(const Action& a, const Call& c) const {
        if (a.bothEnds) return c.callerUp || c.calleeUp;
        const bool callee = c.callee && c.callee->spec->name == a.port.machine;
        if (callee) return c.inVc != nullptr;
        return c.everConnected || (c.vc && c.vc->makeCallPending);
    }

    const Node* machineOf(const sim::IdiController* c) const {
        for (auto& n : nodes_)
            for (auto& a : n->adapters)
                for (auto& k : a->controllers)
                    if (k.get() == c) return n.get();
        return nullptr;
    }
    // The machine the oldest call the network offered to `to` (and not yet
    // claimed) came from, among the callers `wanted` accepts; the offer is
    // claimed. Offers the machine's driver took on itself (a shorthold
    // resume, a callback) or refused never reach its client: they are
    // forgotten after a second.
    template <class Wanted> const Node* offeredFrom(const Node& to, Wanted wanted) {
        while (!netOffers_.empty() && netOffers_.front().ms + kNetOfferMs < nowMs()) netOffers_.pop_front();
        for (auto it = netOffers_.begin(); it != netOffers_.end(); ++it)
            if (it->to == &to && it->from && wanted(it->from)) {
                const Node* from = it->from;
                netOffers_.erase(it);
                return from;
            }
        return nullptr;
    }

    // Answering and hanging up act on every link of the named call. The far
    // end's records of a bundle's links are the caller's links in the order
    // their offers arrived, which a board hunting them over its controllers
    // may change: a link that one end hung up alone may leave a record up at
    // one end only, so both ends hanging up a bundle close every end that is
    // up (`bundle`).
    void actOnLink(const Action& a, Call* c, bool bundle = false) {
        const std::string name = c ? c->name : a.call;
        switch (a.kind) {
        case ActionKind::Accept:
        case ActionKind::Refuse: {
            if (!c || !c->inVc || !c->inVc->incomingPending) {
                failure("line " + std::to_string(a.line) + ": call " + name + " is not offered to a client");
                break;
            }
            bool ok = a.kind == ActionKind::Accept;
            say("%s  call %s %s by the client", c->callee->spec->name.c_str(), name.c_str(),
                ok ? "accepted" : "refused");
            platform::MachineScope scope(c->callee->m.get(), c->callee->image);
            c->calleeAdapter->proxy->completeIncoming(c->inVc, ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);
            break;
        }
        case ActionKind::Hangup: {
            if (a.bothEnds) {
                // Both machines' clients close before either machine runs again.
                if (!c || (bundle ? !c->callerUp && !c->calleeUp : !c->callee || !c->callerUp || !c->calleeUp)) {
                    failure("line " + std::to_string(a.line) + ": call " + name + " is not up at both ends");
                    break;
                }
                say("both  call %s: both clients hang up at once", name.c_str());
                if (c->endReason.empty()) c->endReason = "hung up by both ends";
                for (int e = 0; e < 2; ++e) {
                    if (!(e ? c->calleeUp : c->callerUp)) continue;
                    Node* n = e ? c->callee : c->caller;
                    platform::MachineScope scope(n->m.get(), n->image);
                    (e ? c->calleeAdapter : c->callerAdapter)->proxy->closeCall(e ? c->inVc : c->vc);
                }
                break;
            }
            int end = c && c->callee && c->callee->spec->name == a.port.machine ? 1 : 0;
            if (c && !end && c->caller && c->caller->spec->name != a.port.machine) {
                // The other end, which the offer has not reached yet (or never does).
                say("%s  call %s: nothing to hang up, the call is not offered here", a.port.machine.c_str(),
                    name.c_str());
                break;
            }
            CoVc* vc = c ? (end ? c->inVc : c->vc) : nullptr;
            if (c && !vc && !end && c->ended) {
                // The miniport refused the dial at once (every line of the
                // adapter held, also by a call its client took unannounced).
                say("%s  call %s: nothing to hang up, the dial was refused at once", a.port.machine.c_str(),
                    name.c_str());
                break;
            }
            if (!vc) {
                failure("line " + std::to_string(a.line) + ": call " + name + " has no end at " + a.port.machine);
                break;
            }
            Node* n = end ? c->callee : c->caller;
            if (!(end ? c->calleeUp : c->callerUp) && !vc->makeCallPending && !vc->incomingPending) {
                say("%s  call %s: nothing to hang up, the call is not up here", a.port.machine.c_str(),
                    name.c_str());
                break;
            }
            say("%s  call %s: the client hangs up", a.port.machine.c_str(), name.c_str());
            if (c->endReason.empty()) c->endReason = "hung up by " + a.port.machine;
            platform::MachineScope scope(n->m.get(), n->image);
            (end ? c->calleeAdapter : c->callerAdapter)->proxy->closeCall(vc);
            break;
        }
        default:
            break;
        }
    }

    bool act(const Action& a) {
        std::string why;
        switch (a.kind) {
        case ActionKind::Call: {
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad || !ad->proxy) {
                failure("line " + std::to_string(a.line) + ": adapter not running");
                return false;
            }
            if (a.channels > 1)
                say("%s.%u  call %s bundles %u B channels", n->spec->name.c_str(), unsigned(ad->spec->id),
                    a.call.c_str(), unsigned(a.channels));
            Call* first = nullptr;
            for (uint32_t link = 0; link < a.channels; ++link) {
                auto c = std::make_unique<Call>();
                c->name = link ? a.call + "/" + std::to_string(link + 1) : a.call;
                c->caller = n;
                c->callerAdapter = ad;
                c->number = a.number;
                c->startMs = nowMs();
                if (!first) first = c.get();
                first->links.push_back(c.get());
                dial(*c, *n, *ad);
                addCall(std::move(c));
            }
            break;
        }
        case ActionKind::Send: {
            // PPP frames of the IP protocol (address, control, protocol 0x0021)
            // with a counting pattern behind; the byte after the header counts
            // the frames.
            std::vector<uint8_t> frame(a.frameBytes);
            static const uint8_t kPppIp[] = {0xFF, 0x03, 0x00, 0x21};
            for (uint32_t i = 0; i < a.frameBytes; ++i) frame[i] = i < 4 ? kPppIp[i] : uint8_t(i);
            sendOn(a, frame, a.frames);
            break;
        }
        case ActionKind::Frame:
            sendOn(a, a.bytes, 1);
            break;
        case ActionKind::Accept:
        case ActionKind::Refuse:
        case ActionKind::Hangup: {
            std::vector<Call*> ls = links(a.call);
            if (a.whenDelivered) {
                waitDelivered(ls);
                // The script waits with the client: the actions after this
                // one keep their distances from it, so that one pair's wait
                // does not bunch up another pair's steps (a dial and its
                // answer taken at one instant, before the ring).
                if (nowMs() > a.timeMs + scriptStartMs_) scriptStartMs_ = nowMs() - a.timeMs;
            }
            if (a.kind == ActionKind::Hangup && ls.size() > 1) {
                // A bundle is hung up over the links it got: a link the
                // network refused has nothing to close (at least one
                // link must be up where the hang-up is asked for).
                std::vector<Call*> got;
                for (Call* c : ls)
                    if (bundleLinkToClose(a, *c)) got.push_back(c);
                for (Call* c : ls)
                    if (std::find(got.begin(), got.end(), c) == got.end())
                        say("%s  call %s: never connected, nothing to hang up",
                            a.bothEnds ? "both" : a.port.machine.c_str(), c->name.c_str());
                if (!got.empty()) ls = got;
            }
            if (ls.empty()) ls.push_back(nullptr);
            for (Call* c : ls) actOnLink(a, c, ls.size() > 1);
            break;
        }
        case ActionKind::PullCable:
        case ActionKind::PlugCable:
        case ActionKind::Trap: {
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad) break;
            if (a.kind == ActionKind::PlugCable) {
                say("%s.%u  cable plugged in", a.port.machine.c_str(), unsigned(a.port.adapter));
                if (ad->card) {
                    if (ad->bus) ad->bus->plug(ad->card);
                } else {
                    for (auto& c : ad->controllers) net_.cableBack(c.get());
                }
                break;
            }
            if (a.kind == ActionKind::PullCable && ad->card) {
                say("%s.%u  cable pulled", a.port.machine.c_str(), unsigned(a.port.adapter));
                if (ad->bus) ad->bus->unplug(ad->card);
                break;
            }
            if (a.kind == ActionKind::PullCable) {
                say("%s.%u  cable pulled", a.port.machine.c_str(), unsigned(a.port.adapter));
                for (auto& c : ad->controllers) net_.cableLoss(c.get());
            } else if (a.controller >= 0) {
                const uint32_t k = uint32_t(a.controller);
                if (!ad->board || k >= ad->controllers.size() || !ad->board->trapController(k)) {
                    failure(a.port.machine + "." + std::to_string(a.port.adapter) + " has no controller " +
                            std::to_string(k) + " of its own to trap");
                    break;
                }
                say("%s.%u  controller %u traps", a.port.machine.c_str(), unsigned(a.port.adapter), unsigned(k));
                ad->controllers[k]->trap();
                net_.dropCalls(ad->controllers[k].get());
            } else {
                say("%s.%u  controller traps", a.port.machine.c_str(), unsigned(a.port.adapter));
                if (ad->board) ad->board->trap();
                for (auto& c : ad->controllers) {
                    c->trap();
                    net_.dropCalls(c.get());
                }
                if (ad->board) askTrapDump(*n, *ad);
            }
            break;
        }
        case ActionKind::Busy:
            say("network: %s is %s", a.number.c_str(), a.on ? "busy" : "free again");
            net_.setBusy(a.number, a.on);
            break;
        case ActionKind::NoAnswer:
            say("network: calls to %s are cleared after %u ms without an answer", a.number.c_str(),
                unsigned(a.ms));
            net_.setNoAnswer(a.number, a.ms);
            break;
        case ActionKind::Expect:
            check(a.expect, false);
            break;
        case ActionKind::Unplug: {
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad || (!ad->usb && !ad->hfc && !ad->pcmcia)) {
                failure("line " + std::to_string(a.line) + ": unplug needs a USB adapter or a PCMCIA card in use");
                return false;
            }
            pullDevice(*n, *ad);
            removePulled(*n, ad);
            break;
        }
        case ActionKind::Plug: {
            Node* n = node(a.port.machine);
            if (!n || !n->unplugged.count(a.port.adapter)) {
                failure("line " + std::to_string(a.line) + ": plug needs an unplugged USB adapter or PCMCIA card");
                return false;
            }
            const AdapterSpec* spec = n->unplugged[a.port.adapter];
            n->unplugged.erase(a.port.adapter);
            say("%s.%u  %s", a.port.machine.c_str(), unsigned(a.port.adapter),
                passiveModel(spec->cardType)->pcmcia ? "PCMCIA card inserted" : "USB adapter plugged in");
            n->pullAfterMs = a.unplugAfterMs;
            const uint64_t pullAt = nowMs() + a.unplugAfterMs;
            if (!startAdapter(*n, *spec)) return false;
            if (!a.unplugAfterMs) break;
            // Pulled while it started, or (once it runs) at its time: the
            // operating system then removes it.
            if (nowMs() < pullAt) advance(pullAt);
            if (Adapter* back = adapter(n, a.port.adapter)) removePulled(*n, back);
            break;
        }
        case ActionKind::Restart: {
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad || !ad->board || !ad->proxy) {
                failure("line " + std::to_string(a.line) + ": restart needs a running adapter on a board of the lab");
                return false;
            }
            say("%s.%u  the adapter is disabled", a.port.machine.c_str(), unsigned(a.port.adapter));
            closeCallsOf(ad);
            // The cables stay as they are: a controller whose cable is out
            // comes back without a line.
            std::vector<bool> cableOut;
            for (auto& c : ad->controllers) cableOut.push_back(net_.cableOut(c.get()));
            const AdapterSpec* spec = ad->spec;
            haltAndForget(*n, ad);
            say("%s.%u  the adapter is enabled", a.port.machine.c_str(), unsigned(a.port.adapter));
            if (!startAdapter(*n, *spec)) return false;
            if (Adapter* back = adapter(n, a.port.adapter))
                for (size_t i = 0; i < back->controllers.size() && i < cableOut.size(); ++i)
                    if (cableOut[i]) net_.cableLoss(back->controllers[i].get());
            break;
        }
        case ActionKind::Disable: {
            // A device disable of the virtual adapter alone: the TAPI proxy
            // lets go of it (its calls, SAPs and address family), then the
            // miniport halts it, as soon as the calls' closes completed;
            // its board and the board's calls live on.
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad || !isVirtualType(ad->spec->cardType) || !ad->proxy) {
                failure("line " + std::to_string(a.line) + ": disable needs a running virtual adapter");
                return false;
            }
            say("%s.%u  the adapter is disabled", a.port.machine.c_str(), unsigned(a.port.adapter));
            closeCallsAtOnce(ad);
            const AdapterSpec* spec = ad->spec;
            haltAndForget(*n, ad);
            n->disabled[spec->id] = spec;
            break;
        }
        case ActionKind::Enable: {
            Node* n = node(a.port.machine);
            if (!n || !n->disabled.count(a.port.adapter)) {
                failure("line " + std::to_string(a.line) + ": enable needs a disabled virtual adapter");
                return false;
            }
            const AdapterSpec* spec = n->disabled[a.port.adapter];
            n->disabled.erase(a.port.adapter);
            say("%s.%u  the adapter is enabled", a.port.machine.c_str(), unsigned(a.port.adapter));
            if (!startAdapter(*n, *spec)) return false;
            break;
        }
        case ActionKind::Power: {
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad || !ad->mp || !ad->proxy) {
                failure("line " + std::to_string(a.line) + ": power needs a running adapter");
                return false;
            }
            say("%s.%u  device power %s", a.port.machine.c_str(), unsigned(a.port.adapter),
                a.count == 1 ? "D0 (full power)" : "D3 (off)");
            uint32_t state = a.count, read = 0, needed = 0;
            const NDIS_STATUS st =
                platform::miniportSet(ad->mp, nullptr, kOidPnpSetPower, &state, sizeof state, &read, &needed);
            if (st != NDIS_STATUS_SUCCESS)
                failure("line " + std::to_string(a.line) + ": the miniport refused the power state (" +
                        hex(st) + ")");
            break;
        }
        case ActionKind::MifExecute: {
            Node* n = node(a.port.machine);
            const int rc = n ? manage(*n, nullptr, a.text, nullptr, a.number) : -1;
            observe();
            say("%s  management executes \"%s\"%s%s%s", a.port.machine.c_str(), a.text.c_str(),
                a.number.empty() ? "" : " \"", a.number.c_str(), rc == OK ? (a.number.empty() ? "" : "\"") : ": refused");
            break;
        }
        case ActionKind::MifRead: {
            Node* n = node(a.port.machine);
            std::vector<platform::MgmtClient::Element> elements;
            const int rc = n ? manage(*n, nullptr, a.text, &elements) : -1;
            observe();
            if (rc != OK) say("%s  management reads \"%s\": refused", a.port.machine.c_str(), a.text.c_str());
            // Numbers as numbers, texts as texts; functions and directories by name alone.
            for (auto& e : elements) {
                const bool number = e.type >= 0x81 && e.type <= 0x83;
                const bool text = e.type == 0x03 || e.type == 0x04;
                say("%s  management reads \"%s\"%s%s", a.port.machine.c_str(), e.path.c_str(),
                    number ? (" = " + std::to_string(e.number())).c_str() : "",
                    text ? (" = \"" + e.text() + "\"").c_str() : "");
            }
            break;
        }
        case ActionKind::CardLog: {
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad || !ad->board) {
                failure("line " + std::to_string(a.line) + ": card-log needs an adapter on a board of the lab");
                return false;
            }
            say("%s.%u  the card logs \"%s\"", a.port.machine.c_str(), unsigned(a.port.adapter), a.text.c_str());
            ad->board->cardLog(a.text, uint32_t(nowMs()));
            break;
        }
        case ActionKind::Activate: {
            Node* n = node(a.port.machine);
            Adapter* ad = n ? adapter(n, a.port.adapter) : nullptr;
            if (!ad || !ad->card) {
                failure("line " + std::to_string(a.line) + ": activate needs a passive adapter");
                return false;
            }
            if (!ad->bus || !ad->bus->plugged(ad->card)) {
                say("%s.%u  activation: the card is on no S/T bus", a.port.machine.c_str(), unsigned(a.port.adapter));
                break;
            }
            say("%s.%u  the NT activates the S/T bus", a.port.machine.c_str(), unsigned(a.port.adapter));
            ad->bus->activate();
            break;
        }
        case ActionKind::PortWrite:
        case ActionKind::PortRead:
        case ActionKind::PortSend:
        case ActionKind::PortDropDtr:
        case ActionKind::PortRaiseDtr:
        case ActionKind::PortDropRts:
        case ActionKind::PortRaiseRts:
        case ActionKind::PortStopReading:
        case ActionKind::PortGoReading:
        case ActionKind::PortClose:
        case ActionKind::PortOpen:
            ports_.act(a, nowMs());
            break;
        }
        return true;
    }

    // The client at the action's machine sends `count` copies of the frame
    // (the byte after a PPP header counts up from copy to copy, so that
    // frames differ).
    void sendOn(const Action& a, std::vector<uint8_t> frame, uint32_t count) {
        // The links of the call that are up at the machine's end; frames are
        // spread over them in turn.
        std::vector<std::pair<Call*, int>> up;
        for (Call* c : links(a.call)) {
            int end = c->callee && c->callee->spec->name == a.port.machine ? 1 : 0;
            if ((end ? c->inVc : c->vc) && (end ? c->calleeUp : c->callerUp)) up.emplace_back(c, end);
        }
        if (up.empty()) {
            failure("line " + std::to_string(a.line) + ": call " + a.call + " is not connected at " + a.port.machine);
            return;
        }
        const size_t counter = frame.size() > 4 ? 4 : 0;
        const uint8_t first = frame[counter];
        const size_t bytes = frame.size();
        const std::shared_ptr<const std::vector<uint8_t>> shared = sharedFrame(std::move(frame));
        platform::DataChecksum sum;
        sum.add(shared->data(), bytes);
        deliveryStarts(uint64_t(count) * bytes);
        // Link k takes frames k, k + L, k + 2L, ... of the L links: one burst
        // each, its counter stepping by L.
        const size_t links = up.size();
        for (size_t k = 0; k < links && k < count; ++k) {
            auto& [c, end] = up[k];
            auto& q = c->txQueue[end];
            Call::Burst b;
            b.frame = shared;
            b.counter = counter;
            b.first = uint8_t(first + k);
            b.step = uint8_t(links);
            b.count = uint32_t((count - k + links - 1) / links);
            b.sum = sum;
            q.push_back(std::move(b));
            if (q.size() == 1 && c->txQueue[1 - end].empty()) startPumping(*c);
            markPump(*c);
        }
        // Handed over as the send windows allow at this instant; the rest as
        // the sends complete.
        auto queuedAll = [&] {
            uint64_t n = 0;
            for (auto& [c, end] : up) n += queued(*c, end);
            return n;
        };
        for (uint64_t left = queuedAll() + 1; queuedAll() && queuedAll() < left;) {
            left = queuedAll();
            for (auto& [c, end] : up) {
                pump(*c, end);
                markPump(*c);
            }
            settle();
            observe();
        }
        stats_.framesSent += count;
        stats_.bytesSent += uint64_t(count) * bytes;
        if (a.kind == ActionKind::Frame)
            say("%s  call %s: a frame of %zu bytes sent", a.port.machine.c_str(), a.call.c_str(), bytes);
        else
            say("%s  call %s: %u frame(s) of %zu bytes sent", a.port.machine.c_str(), a.call.c_str(),
                unsigned(count), bytes);
        tellReceived();
    }

    // The one copy of these bytes the queued bursts share (made when none
    // holds them): however many calls send the same frame, the packets are
    // copied from bytes that stay in the processor's caches.
    std::shared_ptr<const std::vector<uint8_t>> sharedFrame(std::vector<uint8_t> frame) {
        std::shared_ptr<const std::vector<uint8_t>> found;
        std::erase_if(sharedFrames_, [&](const std::weak_ptr<const std::vector<uint8_t>>& w) {
            std::shared_ptr<const std::vector<uint8_t>> f = w.lock();
            if (!f) return true; // no burst holds it any more
            if (!found && *f == frame) found = std::move(f);
            return false;
        });
        if (found) return found;
        auto made = std::make_shared<const std::vector<uint8_t>>(std::move(frame));
        sharedFrames_.push_back(made);
        return made;
    }

    // Tells the bytes each client received since the last time.
    void tellReceived() {
        for (Call* c : untold_)
            for (int end = 0; end < 2; ++end) {
                if (c->rx[end] == c->rxTold[end]) continue;
                Node* n = end ? c->callee : c->caller;
                if (!n) continue;
                say("%s  call %s: %" PRIu64 " bytes received (%" PRIu64 " in all)", n->spec->name.c_str(),
                    c->name.c_str(), c->rx[end] - c->rxTold[end], c->rx[end]);
                c->rxTold[end] = c->rx[end];
            }
        untold_.clear();
    }

    bool traceHas(Node* n, const std::string& text) {
        scanTraces();
        for (auto& w : n->wanted)
            if (w.text == text) return w.seen;
        return false;
    }

    void check(const Expectation& e, bool atEnd) {
        bool ok = false;
        std::string detail;
        // Every link of the call (more than one when the client bundles channels).
        std::vector<Call*> ls = e.call.empty() ? std::vector<Call*>{} : links(e.call);
        Call* c = ls.empty() ? nullptr : ls.front();
        auto every = [&](auto pred) {
            for (Call* l : ls)
                if (!pred(*l)) return false;
            return !ls.empty();
        };
        switch (e.kind) {
        case ExpectKind::Connected:
            ok = every([&](const Call& l) { return l.callerUp || l.calleeUp || (atEnd && l.everConnected); });
            break;
        case ExpectKind::NotConnected:
            ok = every([](const Call& l) { return !l.everConnected; });
            break;
        case ExpectKind::Idle:
            ok = every([](const Call& l) { return !l.callerUp && !l.calleeUp; });
            break;
        case ExpectKind::BytesAtLeast: {
            uint64_t got = 0;
            for (Call* l : ls) {
                if (l->caller && l->caller->spec->name == e.machine) got += l->rx[0];
                if (l->callee && l->callee->spec->name == e.machine) got += l->rx[1];
            }
            ok = got >= e.bytes;
            detail = " (received " + std::to_string(got) + ")";
            break;
        }
        case ExpectKind::TraceHas:
            ok = traceHas(node(e.machine), e.text);
            break;
        case ExpectKind::TraceLacks:
            ok = !traceHas(node(e.machine), e.text);
            break;
        case ExpectKind::Layer1Active:
        case ExpectKind::Layer1Down: {
            Node* n = node(e.machine);
            Adapter* ad = n ? adapter(n, e.adapter) : nullptr;
            const std::string state = ad && ad->card ? layer1State(*n, *ad) : "";
            ok = e.kind == ExpectKind::Layer1Active ? state == "Activated" : state == "Down";
            detail = ad && ad->card ? " (State\\Layer1 \"" + state + "\")" : " (not a running passive adapter)";
            break;
        }
        case ExpectKind::PortBytesAtLeast:
        case ExpectKind::PortIntactAtLeast:
            ok = ports_.check(e, &detail);
            break;
        case ExpectKind::MifEquals: {
            Node* n = node(e.machine);
            uint32_t v = 0;
            const bool got = n && mifNumber(*n, e.text, &v);
            ok = got && v == e.bytes;
            detail = got ? " (read " + std::to_string(v) + ")" : " (no answer)";
            break;
        }
        }
        if (!c && !e.call.empty()) detail = " (the call was never placed)";
        checks_.push_back({e.source, ok});
        if (ok) say("expect %s: ok", e.source.c_str());
        else failure("line " + std::to_string(e.line) + ": expect " + e.source + detail);
    }

    // ---- the end ------------------------------------------------------------------------------
    void halt(Node& n) {
        // Virtual adapters go before the boards whose controllers they run
        // on: each halts while its controller still runs and takes the
        // removal of its lines' entities.
        std::stable_partition(n.adapters.begin(), n.adapters.end(), [](const std::unique_ptr<Adapter>& a) {
            return isVirtualType(a->spec->cardType);
        });
        for (auto& a : n.adapters) haltAdapter(n, *a);
        n.adapters.clear();
        markAllPump();
    }
    // The client closes the address family, the miniport halts the adapter,
    // its board and controllers go; the calls forget it: an end whose
    // adapter halted sends no more (what it still has queued is dropped).
    void haltAdapter(Node& n, Adapter& a) {
        if (a.proxy && a.proxy->afOpen()) {
            platform::MachineScope scope(n.m.get(), n.image);
            a.proxy->closeAf();
        }
        settle();
        observe();
        platform::MiniportRegistration* reg = platform::miniportRegistration(n.m.get());
        if (a.initialised && reg && reg->chars.HaltHandler) {
            platform::MachineScope scope(n.m.get(), n.image);
            reg->chars.HaltHandler(a.mp->miniportContext);
        }
        settle();
        a.proxy.reset();
        markAllPump();
        a.board.reset();
        for (auto& c : a.controllers) net_.detach(c.get());
        a.controllers.clear();
        if (a.mp && n.props) {
            n.props->resources.erase(a.mp);
            n.props->physical.erase(a.mp);
            n.props->nextLower.erase(a.mp);
        }
        if (a.mp) {
            platform::coForgetAdapter(a.mp);
            n.m->destroyMiniportAdapter(a.mp);
            a.mp = nullptr;
        }
        for (auto& c : calls_) {
            if (c->callerAdapter == &a) c->callerAdapter = nullptr;
            if (c->calleeAdapter == &a) c->calleeAdapter = nullptr;
        }
        say("machine %s: adapter %u halted", n.spec->name.c_str(), unsigned(a.spec->id));
    }

    // The ends of calls (call record, 0 caller, 1 callee) the client asked
    // to close. Kept by the call record: a VC's address names a call only
    // as long as the proxy keeps the VC's record.
    using AskedEnds = std::set<std::pair<const Call*, int>>;

    // The client closes the calls at one end (0 caller, 1 callee), on
    // `only` or on every adapter, that it has not asked to close yet
    // (`asked` holds those it did): those up, and those it is still
    // dialling (a make-call the halt would leave pending); true when it
    // closed one.
    bool closeCallsUp(int end, const Adapter* only, AskedEnds& asked) {
        bool closing = false;
        for (auto& c : calls_) {
            CoVc* vc = end ? c->inVc : c->vc;
            bool up = (end ? c->calleeUp : c->callerUp) || (vc && vc->makeCallPending);
            Node* n = end ? c->callee : c->caller;
            Adapter* ad = end ? c->calleeAdapter : c->callerAdapter;
            if (!up || !ad || !ad->proxy || (only && ad != only) || !asked.emplace(c.get(), end).second) continue;
            say("%s  call %s: the client hangs up before the adapter halts", n->spec->name.c_str(), c->name.c_str());
            platform::MachineScope scope(n->m.get(), n->image);
            ad->proxy->closeCall(vc);
            closing = true;
        }
        return closing;
    }

    // The client closes the adapter's calls; the adapter may halt once they
    // are closed (a call on shorthold closes by a resume first), or after a
    // while without; a call that comes up meanwhile is closed too. The
    // calls' ends on it forget its VCs, which go with the proxy.
    bool callsUpOn(const Adapter* ad) const {
        for (auto& c : calls_)
            if ((c->callerAdapter == ad && c->callerUp) || (c->calleeAdapter == ad && c->calleeUp)) return true;
        return false;
    }
    // The client closes the adapter's calls and goes on as soon as every
    // close has completed (as a device's disable does), closing a call that
    // comes up meanwhile too; then as closeCallsOf.
    void closeCallsAtOnce(Adapter* ad) {
        AskedEnds asked;
        auto closing = [&] {
            if (callsUpOn(ad)) return true;
            for (CoVc* vc : ad->proxy->vcs())
                if (vc->makeCallPending || vc->closeCallPending) return true;
            return false;
        };
        for (const uint64_t until = nowMs() + kRestartCloseMs; closing() && nowMs() < until;) {
            closeCallsUp(0, ad, asked);
            closeCallsUp(1, ad, asked);
            advance(nowMs() + kPumpStepMs);
        }
        closeCallsOf(ad);
    }
    void closeCallsOf(Adapter* ad) {
        AskedEnds asked;
        clientTeardown(ad, &asked);
        auto upOn = [&] { return callsUpOn(ad); };
        // A call that was being set up meanwhile and came up is closed too.
        for (const uint64_t until = nowMs() + kRestartCloseMs; upOn() && nowMs() < until;) {
            closeCallsUp(0, ad, asked);
            closeCallsUp(1, ad, asked);
            advance(nowMs() + kStepMs);
        }
        for (auto& c : calls_)
            for (int end = 0; end < 2; ++end) {
                CoVc*& vc = end ? c->inVc : c->vc;
                if ((end ? c->calleeAdapter : c->callerAdapter) != ad || !vc) continue;
                if (const VcCalls::Entry* e = callByVc_.find(vc); e && e->call == c.get()) callByVc_.erase(vc);
                vc = nullptr;
            }
    }

    // A passive adapter's device and card models leave their buses and go.
    static void releaseModels(Adapter& a) {
        platform::Scheduler::instance().cancel(a.pullTicket);
        if (a.usb) a.usb->detach(); // off the S/T bus and the USB bus
        if (a.hfc) a.hfc->detach();
        if (a.isaCard && a.bus) a.bus->unplug(a.isaCard.get());
        a.card = nullptr;
        a.pcmcia.reset();
        a.isaCard.reset();
        a.scout.reset();
        a.usb.reset();
        a.hfc.reset();
    }

    // The adapter halts and leaves the machine's adapters.
    void haltAndForget(Node& n, Adapter* ad) {
        haltAdapter(n, *ad);
        releaseModels(*ad);
        for (size_t i = 0; i < n.adapters.size(); ++i)
            if (n.adapters[i].get() == ad) n.adapters.erase(n.adapters.begin() + long(i));
        markAllPump();
    }

    // A USB adapter leaves its bus (the bus driver fails its transfers), a
    // PCMCIA card its slot (its ports read 0xFF, its interrupt stops).
    void pullDevice(Node& n, Adapter& a) {
        if (a.pulled) return;
        a.pulled = true;
        const char* what = a.pcmcia ? "PCMCIA card pulled" : "USB adapter unplugged";
        say("%s.%u  %s", n.spec->name.c_str(), unsigned(a.spec->id), what);
        if (a.hfc)
            a.hfc->unplug();
        else if (a.usb)
            a.usb->unplug();
        else if (a.pcmcia)
            a.pcmcia->pull();
    }

    // The operating system removes a pulled adapter: it lets the driver see
    // the device gone for a moment, the client closes the adapter's calls,
    // the miniport hears of the surprise removal and halts. Its device and
    // card models go; it may be plugged back.
    void removePulled(Node& n, Adapter* ad) {
        advance(nowMs() + kRemovalNoticeMs);
        closeCallsOf(ad);
        platform::MiniportRegistration* reg = platform::miniportRegistration(n.m.get());
        if (ad->initialised && reg && reg->chars.PnPEventNotifyHandler) {
            platform::MachineScope scope(n.m.get(), n.image);
            reg->chars.PnPEventNotifyHandler(ad->mp->miniportContext, NdisDevicePnPEventSurpriseRemoved, nullptr, 0);
        }
        settle();
        const AdapterSpec* spec = ad->spec;
        const char* what = ad->pcmcia ? "PCMCIA card" : "USB adapter";
        haltAndForget(n, ad); // the models go with the adapter record
        n.unplugged[spec->id] = spec;
        say("machine %s: adapter %u removed (%s)", n.spec->name.c_str(), unsigned(spec->id), what);
    }

    // What the operating system's TAPI proxy does before an adapter halts:
    // close the calls still up, delete its VCs, deregister its SAPs.
    // `only`: the adapter that halts alone (its calls, VCs and SAPs).
    // `asked`: the call ends the client closed (a caller's own, for later
    // passes).
    void clientTeardown(const Adapter* only = nullptr, AskedEnds* asked = nullptr) {
        AskedEnds own;
        // One end at a time: the far end hears of the close and closes its own.
        for (int end = 0; end < 2; ++end)
            if (closeCallsUp(end, only, asked ? *asked : own)) advance(nowMs() + kSettleMs);
        for (auto& n : nodes_)
            for (auto& a : n->adapters) {
                if (!a->proxy || (only && a.get() != only)) continue;
                platform::MachineScope scope(n->m.get(), n->image);
                for (CoVc* vc : a->proxy->vcs())
                    if (!vc->byCallManager && !vc->deleted && !vc->active) a->proxy->deleteVc(vc);
                for (auto* sap : a->saps) a->proxy->deregisterSap(sap);
                a->saps.clear();
            }
        settle();
        observe();
    }

    int finish() {
        auto& sched = platform::Scheduler::instance();
        // The traces so far are in the raw files, in case the halt does not come back.
        scanTraces();
        for (auto& n : nodes_)
            if (n->raw.is_open()) n->raw.flush();
        // The serial applications close their ports and the port driver
        // unloads before the adapters under it halt (or, asked for, after).
        if (!sc_.haltWithPorts) ports_.stop();
        if (!sc_.haltWithCalls) clientTeardown();
        for (auto& n : nodes_) halt(*n);
        if (sc_.haltWithPorts) ports_.stop();
        // Reports of the run; those of the unload come with its report below.
        for (auto& v : platform::verifierTake()) failure("verifier: " + v);
        for (auto& n : nodes_) {
            if (n->image) {
                auto report = n->m->unloadImage(n->image);
                // The report's lines are verifier reports too; others of the unload fail the run.
                for (auto& v : platform::verifierTake()) {
                    bool inReport = false;
                    for (auto& l : report) inReport = inReport || v.find(l) != std::string::npos;
                    if (!inReport) failure("verifier: " + v);
                }
                leaks_[n->spec->name] = report;
                if (report.empty()) say("machine %s: Telbrix unloaded, pool empty", n->spec->name.c_str());
                else
                    for (auto& l : report) failure("machine " + n->spec->name + ": left behind: " + l);
            }
            sched.dropFor(n->m.get(), nullptr);
        }
        scanTraces(); // the records of the halt and the unload
        for (auto& n : nodes_) {
            finishRaw(*n);
            if (n->traceRecordsLost)
                say("machine %s: %" PRIu64 " trace records lost (the maintenance driver's store was full)",
                    n->spec->name.c_str(), n->traceRecordsLost);
            n->m->qalvern()->stopServing();
            platform::uninstallCfglib(*n->m);
            platform::uninstallOvad(*n->m);
            // The passive cards go with their machine's devices.
            for (auto& a : n->adapters) releaseModels(*a);
            platform::uninstallDeviceProps(*n->m);
            n->props = nullptr;
        }
        // The machines go: what code without an image (the lab's clients)
        // still holds is reported then and fails the run.
        for (auto& n : nodes_) {
            n->adapters.clear();
            markAllPump();
            n->mux.reset();
            n->m.reset();
        }
        for (auto& v : platform::verifierTake()) failure("verifier: " + v);
        checkIntact();
        tellUpTo(UINT64_MAX);
        summary();
        int rc = !failures_.empty() ? kRunFailed : !missing_.empty() ? kRunPieceMissing : kRunPassed;
        if (deliveryOpen_) stats_.sendNs += cpuNs() - deliveryStartNs_; // bytes never arrived
        stats_.bytesReceived = totalRx_;
        for (auto& n : nodes_) stats_.traceRecordsLost += n->traceRecordsLost;
        stats_.callsConnected += retiredConnected_;
        for (auto& c : calls_) stats_.callsConnected += c->everConnected ? 1 : 0;
        stats_.passed = rc == kRunPassed;
        if (statsOut_) *statsOut_ = stats_;
        nodes_.clear();
        sched.reset();
        return rc;
    }

    // Every byte a client received arrived as it was sent: where the count
    // matches, the checksums must too. A bundle is checked as a whole: the
    // calls of its links are told apart by the order the far end is offered
    // them in, and links dialled at the same instant may be offered in
    // another order (a board hunts them over its controllers), so a link's
    // frames may land on the lab's record of another link of the bundle.
    void checkIntact() {
        for (auto& c : calls_) checkIntact(*c);
    }
    void checkIntact(const Call& c) {
        if (c.links.empty()) return; // a further link of a bundle: checked with the first
        for (int from = 0; from < 2; ++from) {
            const int to = 1 - from;
            uint64_t sent = 0, got = 0, sentSum = 0, gotSum = 0;
            for (const Call* l : c.links) {
                sent += l->txBytes[from];
                got += l->rx[to];
                sentSum += l->txSum[from];
                gotSum += l->rxSum[to];
            }
            if (!sent || got != sent || gotSum == sentSum) continue;
            const std::string links = c.links.size() > 1 ? " (" + std::to_string(c.links.size()) + " links)" : "";
            failure("call " + c.name + links + ": the " + std::to_string(got) + " bytes " +
                    (to ? "the callee" : "the caller") + " received differ from those sent");
        }
    }

    // The actions the options feed after the scenario's own, taken as they come.
    void runFedActions() {
        Action a;
        bool first = sc_.actions.empty();
        while (opt_.moreActions(&a)) {
            if (a.timeMs + scriptStartMs_ > nowMs() || first) advance(a.timeMs + scriptStartMs_);
            first = false;
            if (opt_.beforeFedAction)
                opt_.beforeFedAction(
                    a, [this](const std::string& machine, const std::string& path, uint32_t* v) {
                        Node* n = node(machine);
                        return n && n->image && mifNumber(*n, path, v);
                    });
            fedEndMs_ = std::max(fedEndMs_, a.timeMs);
            if (!act(a)) break;
            retireFinished();
        }
        advance(std::max(fedEndMs_ + scriptStartMs_, nowMs()));
    }

    // A finished call leaves the records (oldest first, so that the summary
    // keeps its order): both ends down, its VCs deleted, nothing queued or
    // untold, and its traces read. What the summary and the statistics need
    // of it stays behind.
    bool finished(const Call& c) const {
        if (c.callerUp || c.calleeUp || (!c.ended && c.endMs == UINT64_MAX)) return false;
        if (c.endMs != UINT64_MAX && nowMs() <= c.endMs + 2 * kStepMs) return false;
        if ((c.vc && !c.vc->deleted) || (c.inVc && !c.inVc->deleted)) return false;
        if (c.links.size() > 1 || c.txOut[0] || c.txOut[1] || !c.txQueue[0].empty() || !c.txQueue[1].empty())
            return false;
        if (auto it = callByName_.find(c.name); it == callByName_.end() || it->second != &c) return false;
        if (finalNames_.count(c.name)) return false;
        auto has = [&](const std::vector<Call*>& v) { return std::find(v.begin(), v.end(), &c) != v.end(); };
        return !has(unoffered_) && !has(untold_) && !has(pumping_);
    }
    void retireFinished() {
        if (!opt_.retireCalls || spoolFailed_) return;
        if (finalNames_.empty())
            for (auto& e : sc_.finalExpectations) finalNames_.insert(e.call);
        size_t n = 0;
        for (; n < calls_.size() && finished(*calls_[n]); ++n) {
            Call& c = *calls_[n];
            if (!retiredSpool_ && !(retiredSpool_ = std::tmpfile())) {
                failure("cannot keep the summary of finished calls: they stay held");
                spoolFailed_ = true;
                break;
            }
            printCall(retiredSpool_, c);
            checkIntact(c);
            retiredConnected_ += c.everConnected ? 1 : 0;
            ++stats_.callsRetired;
            callByName_.erase(c.name);
            for (CoVc* vc : {c.vc, c.inVc})
                if (const VcCalls::Entry* e = callByVc_.find(vc); e && e->call == &c) callByVc_.erase(vc);
            for (Adapter* ad : {c.callerAdapter, c.calleeAdapter})
                if (ad) std::erase_if(ad->lineUsers, [&](const auto& u) { return u.first == &c; });
        }
        if (!n) return;
        calls_.erase(calls_.begin(), calls_.begin() + long(n));
        // Causes traced before the oldest call still held began are read by no one.
        const uint64_t keep = calls_.empty() ? nowMs() : calls_.front()->startMs;
        for (auto& node : nodes_) {
            std::erase_if(node->causes, [&](const auto& entry) { return entry.first < keep; });
            std::erase_if(node->callSpans, [&](const auto& span) { return span.second + kStepMs < keep; });
        }
    }

    void finishRaw(Node& n) {
        if (!n.raw.is_open()) return;
        n.raw.close();
        if (!n.raw) failure("cannot write " + n.rawPath);
        else
            say("machine %s: %" PRIu64 " trace records in %s (zorvath -i %s)", n.spec->name.c_str(), n.traceRecords,
                n.rawPath.c_str(), n.rawPath.c_str());
    }

    // The cause the caller's machine traced when the call ended: the first
    // one that is not a normal clearing, else the normal clearing. A cause
    // traced by the time another call of the machine, up meanwhile, went
    // down before this one is that call's (a call refused beside a
    // connected one does not give the connected one its cause).
    std::string causeOf(const Call& c) const {
        if (c.endMs == UINT64_MAX) return {};
        std::string normal;
        // In time order: start at the first one traced after the call began.
        const auto& causes = c.caller->causes;
        auto from = std::lower_bound(causes.begin(), causes.end(), c.startMs,
                                     [](const auto& entry, uint64_t ms) { return entry.first < ms; });
        const auto& spans = c.caller->callSpans;
        auto another = [&](uint64_t at) {
            return std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
                return span.second < c.endMs && span.first <= at && at <= span.second + kStepMs;
            });
        };
        for (auto it = from; it != causes.end() && it->first <= c.endMs + kStepMs; ++it) {
            if (another(it->first)) continue;
            const std::string& text = it->second;
            if (text.rfind("0x90", 0) != 0) return text;
            if (normal.empty()) normal = text;
        }
        return normal;
    }

    void printCall(FILE* o, const Call& c) const {
        std::string callee = c.callee ? c.callee->spec->name : "-";
        std::fprintf(o, "  call %-8s %s -> %s (%s): %s; bytes %s->%s %" PRIu64 ", %s->%s %" PRIu64 "%s%s\n",
                     c.name.c_str(), c.caller->spec->name.c_str(), c.number.c_str(), callee.c_str(),
                     c.everConnected ? "connected" : "never connected", c.caller->spec->name.c_str(), callee.c_str(),
                     c.rx[1], callee.c_str(), c.caller->spec->name.c_str(), c.rx[0], c.endReason.empty() ? "" : "; ",
                     c.endReason.c_str());
        if (std::string cause = causeOf(c); !cause.empty())
            std::fprintf(o, "                cause at %s: %s\n", c.caller->spec->name.c_str(), cause.c_str());
        if (c.txDropped[0] || c.txDropped[1])
            std::fprintf(o, "                frames dropped by the client when the call went down: %" PRIu64
                            " at %s, %" PRIu64 " at %s\n",
                         c.txDropped[0], c.caller->spec->name.c_str(), c.txDropped[1], callee.c_str());
        if (c.txFailed[0] || c.txFailed[1])
            std::fprintf(o, "                sends completed with an error: %" PRIu64 " at %s, %" PRIu64 " at %s\n",
                         c.txFailed[0], c.caller->spec->name.c_str(), c.txFailed[1], callee.c_str());
    }

    void summary() {
        FILE* o = opt_.out;
        std::fprintf(o, "\nsummary: %s\n", sc_.title.empty() ? "(untitled)" : sc_.title.c_str());
        std::fprintf(o, "  virtual time  %.3f s\n", double(nowMs()) / 1000.0);
        if (retiredSpool_) {
            std::rewind(retiredSpool_);
            char buf[4096];
            for (size_t got; (got = std::fread(buf, 1, sizeof buf, retiredSpool_)) > 0;) std::fwrite(buf, 1, got, o);
            std::fclose(retiredSpool_);
            retiredSpool_ = nullptr;
        }
        for (auto& c : calls_) printCall(o, *c);
        for (auto& n : nodes_) {
            if (n->counts[kCountHolds] || n->counts[kCountResumes])
                std::fprintf(o, "  machine %-4s  shorthold: %u hold(s), %u resume(s)\n", n->spec->name.c_str(),
                             unsigned(n->counts[kCountHolds]), unsigned(n->counts[kCountResumes]));
            if (n->counts[kCountResets])
                std::fprintf(o, "  machine %-4s  controller resets: %u\n", n->spec->name.c_str(),
                             unsigned(n->counts[kCountResets]));
        }
        size_t passed = 0;
        for (auto& k : checks_) passed += k.second ? 1 : 0;
        std::fprintf(o, "  expectations  %zu of %zu met\n", passed, checks_.size());
        for (auto& [name, report] : leaks_)
            std::fprintf(o, "  machine %-4s  unload %s\n", name.c_str(),
                         report.empty() ? "clean (pool empty)" : "left items behind");
        for (auto& m : missing_) std::fprintf(o, "  not in this build: %s\n", m.c_str());
        for (auto& f : failures_) std::fprintf(o, "  failed: %s\n", f.c_str());
        std::fprintf(o, "lab: %s\n",
                     !failures_.empty() ? "FAILED" : !missing_.empty() ? "INCOMPLETE (pieces missing)" : "passed");
        std::fflush(o);
    }

    const Scenario& sc_;
    const RunOptions& opt_;
    RunStats* statsOut_ = nullptr;
    RunStats stats_;
    uint64_t t0_ = 0;
    uint64_t scriptStartMs_ = 0; // the machines' time of the script's time 0
    std::chrono::steady_clock::time_point wallStart_;
    // The S/T buses of passive adapters, by wire statement (they outlive the
    // cards plugged into them).
    std::map<size_t, std::unique_ptr<sim::StBus>> buses_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<Call>> calls_;
    std::vector<Call*> unoffered_; // calls not offered to a callee yet, oldest first
    // The calls the network offered to a machine's controllers (from which
    // machine, when), until the machine's client is offered them.
    struct NetOffer {
        const Node* from;
        const Node* to;
        uint64_t ms;
    };
    std::deque<NetOffer> netOffers_;
    uint64_t fedEndMs_ = 0;             // time of the last action fed after the scenario's
    FILE* retiredSpool_ = nullptr;      // summary lines of the calls that left the records
    uint32_t retiredConnected_ = 0;     // of those, the calls that connected
    bool spoolFailed_ = false;
    std::unordered_set<std::string> finalNames_; // calls the final expectations name
    std::vector<std::string> failures_;
    std::vector<std::string> missing_;
    std::vector<std::pair<std::string, bool>> checks_;
    std::map<std::string, std::vector<std::string>> leaks_;
    uint64_t totalRx_ = 0;
    uint64_t bytesAwaited_ = 0; // bytes of every send so far
    uint64_t deliveryStartNs_ = 0;
    bool deliveryOpen_ = false; // sent bytes are on their way
    std::unordered_map<std::string, Call*> callByName_;
    VcCalls callByVc_;
    std::vector<Call*> untold_;  // calls whose received bytes the progress lines have not told yet
    std::vector<Call*> pumping_; // calls that may have frames in their send queues
    std::vector<Call*> pumpDirty_; // of those, the ones to look at again
    std::vector<Call*> pumpTodo_;
    std::vector<std::weak_ptr<const std::vector<uint8_t>>> sharedFrames_; // see sharedFrame()
    const uint64_t* sayAtMs_ = nullptr; // time of the line being told, when not now
    struct Told {
        uint64_t ms;
        std::string text;
    };
    std::vector<Told> told_; // lines waiting for the traces up to their time
    sim::Network net_;
    FrameCapture capture_;
    LabPorts ports_{opt_, [this](const std::string& t) { say("%s", t.c_str()); },
                    [this](const std::string& t) { failure(t); }};
};

} // namespace

int runScenario(const Scenario& sc, const RunOptions& opt, RunStats* stats) {
    Run r(sc, opt, stats);
    return r.go();
}

} // namespace lab
