// Scenario files of the lab: which machines run, the adapter instances each
// carries, how their lines are wired through the network model, a script of
// timed actions and the expectations checked while and after it runs.
//
// Scenario files come from outside, so the parser never trusts them: every
// fault is reported with its line number and nothing runs.
//
// Format (one statement per line; '#' starts a comment; words are separated by
// blanks; a word with blanks is written in double quotes):
//
//   scenario "<title>"
//   machine <name>                       starts a machine (letters, digits, '-', '_')
//     adapter <id> card <type> [controllers <n>] [lines <n>] [number <msn>]...
//                                        an adapter instance of an active card type
//                                        (a board the lab simulates: 21, 23 to 25, 43, 54, 56)
//                                        or a virtual adapter (card 0: bound by its
//                                        line 0 BindTo or CardName to a controller of
//                                        the machine; 76: a multiplexed adapter
//                                        combining the line 0 Combine names, over the
//                                        machine's multiplexer)
//                                        (controllers: as the type has, when given
//                                        it must agree) and its own numbers
//     value <Name> = <fixture value>     a value of the last adapter's key
//     vendor <Name> = <fixture value>    a value of its VendorSpecific sub-key
//     line <n> <Name> = <fixture value>  a value of line n's configuration
//                                        (Line<n>\VendorSpecific, e.g. Role,
//                                        StableL2, of a passive adapter;
//                                        <n>\VendorSpecific of a board's
//                                        controller n, e.g. CardName, and of a
//                                        virtual adapter) written before the start
//     file <name> "<text>"               a file of the machine's driver file
//                                        directory (\n and \" escapes); a plain
//                                        name, or vesdn\<name> for the USB
//                                        adapter's firmware
//     load-fault <kind> <count> [after <n>]
//                                        the last adapter's board fails its <count>
//                                        loads after the next <n> (default 0: from
//                                        its first start); the load after them
//                                        succeeds. <kind>: selftest (the protocol
//                                        code never sets its ready word), interrupt
//                                        (the card raises no interrupt), dead (the
//                                        processor starts and does nothing: no ready
//                                        word, no interrupt, no start signature, no
//                                        DMA rings taken), refuse (the board refuses
//                                        the download: a PRI board's boot loader
//                                        reports its board selftest failed, the FPGA
//                                        of a board behind a PLX 9054-type bridge
//                                        never signals done; the port-I/O BRI board
//                                        has neither). Every controller of the board
//                                        fails alike. A multi-PRI or PRI rev.3 board
//                                        takes selftest and interrupt only over
//                                        shared memory (vendor vidi_mode = dword:0).
//     board-trace                        the machine's maintenance driver speaks the
//                                        old interface beside the current one: its
//                                        boards' controllers stay in card mode 0 and
//                                        register their card trace with it
//     answer accept|refuse|pend          what the machine's TAPI client answers
//                                        to an offered call (default: pend); on a
//                                        machine with ports it makes the client
//                                        listen beside the ports
//   wire <machine>.<adapter> ...         joins adapters to the network model;
//                                        passive adapters (the ISA IPAC card,
//                                        type 44) to one S/T bus whose NT the
//                                        lab plays
//   halt with-calls                      the adapters halt with their calls still up
//                                        (as at a surprise removal); by default the
//                                        clients close their calls first
//   at <time> <action>                   <time>: 1500ms, 2s, 2.5s, or +<time>
//                                        after the previous action; actions of
//                                        one instant are taken one after the
//                                        other before the machines run again
//
// Fixture values are those of the registry fixtures: dword:0x1a, sz:"text",
// multi_sz:"a","b", hex:01,02.
//
// Actions:
//   call <call> <machine>[.<adapter>] <number> [channels <n>]
//                                                the machine's client places a data call;
//                                                with channels it bundles n B channels
//                                                (n calls to the number, one link each,
//                                                told as <call>/2 ... <call>/<n>): sends
//                                                spread over the links, expectations
//                                                take them together; <call>/<k> names
//                                                link k alone (send, frame, hangup, expect;
//                                                at the far end the k-th link offered there)
//   accept <call> | refuse <call>                the callee's client answers a pended offer
//   send <call> <machine> <count>x<bytes>        the machine's client sends frames on the call:
//                                                PPP frames of the IP protocol (from 5 bytes);
//                                                on a synchronous ISDN data call the
//                                                callee's miniport learns the caller's
//                                                framing from the first frame it receives
//                                                and holds the callee's frames until then
//                                                (a callee that sends first waits for the
//                                                caller's first frame)
//   frame <call> <machine> "<hex bytes>"         the machine's client sends one frame as
//                                                given (e.g. a PPP negotiation packet)
//   hangup <call> <machine>                      the machine's client closes the call
//   hangup <call> both                           both clients close it at the same instant
//                                                (a bundle: every link either end has up)
//   hangup <call> <machine> when-delivered       the client first waits until every frame
//                                                either end of the call sent has arrived
//                                                (the script waits with it: the actions
//                                                after it keep their distances from it;
//                                                it gives up after 10 s without a byte
//                                                arriving)
//   pull-cable <machine>.<adapter>               the adapter loses its line
//   plug-cable <machine>.<adapter>               and gets it back
//   activate <machine>.<adapter>                 the NT activates the S/T bus of a
//                                                passive adapter (layer 1 comes up
//                                                on every card of the bus)
//   trap <machine>.<adapter>                     the adapter's controller traps (a board's card:
//                                                the operator's maintenance tool then asks the
//                                                miniport for its trap dump)
//   trap <machine>.<adapter> controller <n>      only controller n of a 4BRI or multi-PRI board
//                                                traps; no dump is asked for (the board's
//                                                would trap-check all its controllers)
//   card-log <machine>.<adapter> "<text>"       the firmware of the adapter's board writes the
//                                                text to its log; while the driver has the card's
//                                                log event on, the card sends it as a card trace
//                                                record (the driver passes all but the first on)
//   unplug <machine>.<adapter>                   a USB adapter leaves its bus (its IN
//                                                transfers fail), a PCMCIA card its slot
//                                                (its ports read 0xFF): surprise removal;
//                                                the operating system then removes the
//                                                adapter (the client closes its calls, the
//                                                miniport hears of the surprise removal
//                                                and halts it)
//   plug <machine>.<adapter> [unplug-after <time>]
//                                                the unplugged adapter comes back, a new
//                                                device the miniport initialises (a USB
//                                                adapter downloads its firmware again);
//                                                with unplug-after it leaves again that
//                                                long after it came, also while the
//                                                miniport is still starting it
//   restart <machine>.<adapter>                  the operator disables and enables the
//                                                adapter of a board: the client closes its
//                                                calls, the miniport halts it and
//                                                initialises it again (the port
//                                                driver on the machine loses the
//                                                controller's calls and finds it again)
//   disable <machine>.<adapter>                  the operator disables a virtual adapter (its
//                                                device alone; the board and its own calls
//                                                live on): the client closes the adapter's
//                                                calls and the miniport halts it
//   enable <machine>.<adapter>                   the disabled virtual adapter is enabled: the
//                                                miniport initialises it again, bound as before
//   power <machine>.<adapter> d0|d3              the system sets the adapter's device power
//                                                state (full power, or off: the adapter's
//                                                controllers are unloaded until full power)
//   mif-execute <machine> "<path>" ["<arg>"]     a management client executes a function
//                                                of the miniport's management interface
//                                                (e.g. "State\\A0\\Reset"), with the
//                                                argument as its value ("U": with unload)
//   mif-read <machine> "<path>"                  a management client reads a variable or a
//                                                directory of it: the lab prints every
//                                                element of the answer (path = value)
//   busy <number> on|off                         the network reports the number busy
//   no-answer <number> <time>                    the network clears unanswered calls
//                                                to the number after the time (0 ends it)
//   expect <expectation>                         checked at that time
//   (an expect line without "at" is checked at the end of the run)
//
// Expectations:
//   <call> connected | <call> not-connected | <call> idle
//   <call> bytes <machine> >= <n>                bytes the machine's client received on the call
//   trace <machine> "<text>"                     a trace record of the machine contains the text
//   no-trace <machine> "<text>"                  none does
//   layer1 <machine>.<adapter> active|down       layer 1 of a passive adapter as its
//                                                management entity shows it (State\Layer1)
//   port <machine>.<port> bytes >= <n>           bytes the application read from the port
//   mif <machine> "<path>" = <n>                 a number variable of the miniport's management
//                                                interface (e.g. "Statistics\\A0\\Line0\\totalConn")
//
// Serial ports (the port driver Sarnel, loaded on every machine that has a
// port; its ports take the controllers of the machine's adapters):
//   port <name>                         (in a machine) a COM port of the port driver
//                                       (letters and digits, e.g. COM1); an
//                                       application opens it at the start, raises
//                                       DTR and RTS and keeps a read pending;
//                                       up to 255 ports a machine (ports
//                                       without a key beyond what the port
//                                       driver's port list holds go as its
//                                       numbered ports: COM<n>, COM<n+1>, ...
//                                       in order)
//   port COM<n> [profile <p>] [bind <adapter> [msn <number>[,<number>...] | msn <from>-<to>]
//               [answer all|none|msn] [linetype <n>]]...
//                                       a port with its own key (n 1 to 255): the AT
//                                       profile it starts with (0 to 16), and its
//                                       bindings, each to the controllers of one
//                                       adapter of the machine (declared before),
//                                       with the numbers it dials from and answers
//                                       (a list, or a range of equal lengths) and
//                                       which incoming calls it takes (default
//                                       msn: those to its numbers; all; none) and
//                                       its line type (2: analog, dialled with the
//                                       analog dial modifiers; default: digital).
//                                       Without "bind" a port takes every adapter.
//   at <time> write <machine>.<port> "<text>"    writes the text (\r: carriage return)
//   at <time> read <machine>.<port> "<text>" within <time>
//                                                the text arrives on the port (after what
//                                                an earlier read matched) within the time
//   at <time> send <machine>.<port> <n>          writes n bytes of a counting pattern
//   at <time> drop-dtr <machine>.<port>          lowers DTR (the modem's &D action)
//   at <time> raise-dtr <machine>.<port>         raises it again
//   at <time> close <machine>.<port>             the application closes the port
//   at <time> open <machine>.<port>              and opens it again (DTR and RTS
//                                                up, a read pending)
//
// Every run also checks that each machine halts its adapters and unloads the
// image with an empty pool report and no verifier report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lab {

struct RegistryLine {
    bool vendor = false;      // VendorSpecific sub-key
    std::string name;
    std::string value;        // fixture text after '='
    int line = 0;
    int lineIndex = -1;       // line n's VendorSpecific sub-key (the line statement), else -1
};

// A board's loads that fail (the load-fault statement).
enum class LoadFaultKind { None, Selftest, Interrupt, Dead, Refuse };
struct LoadFault {
    LoadFaultKind kind = LoadFaultKind::None;
    uint32_t count = 0;  // loads that fail
    uint32_t passed = 0; // loads that succeed before them
    int line = 0;
};

struct AdapterSpec {
    uint32_t id = 0;
    uint32_t cardType = 0;
    uint32_t controllers = 0; // 0: as many as the card type has
    uint32_t lines = 0;       // 0: every B channel of the card
    std::vector<std::string> numbers;
    std::vector<RegistryLine> values;
    LoadFault loadFault;
    int line = 0;
};

enum class Answer { Pend, Accept, Refuse };

// A port binding: the controllers of one adapter, the port's numbers on
// them, and the incoming calls it takes.
struct PortBindSpec {
    uint32_t adapter = 0;
    std::vector<std::string> msns; // a list, or [from, to] when `range`
    bool range = false;
    uint32_t answer = 3;           // 1 none, 2 all, 3 calls to its numbers
    bool hasLineType = false;      // LineType written (else left to its default)
    uint32_t lineType = 0;         // 2: an analog line
};

// A port with its own key: its profile and bindings.
struct PortSetup {
    bool hasProfile = false;
    uint32_t profile = 0;
    std::vector<PortBindSpec> binds;
};

struct MachineSpec {
    std::string name;
    std::vector<AdapterSpec> adapters;
    std::map<std::string, std::string> files; // driver file directory
    Answer answer = Answer::Pend;
    bool answerNamed = false; // the machine names its answer (its TAPI client listens beside ports)
    bool boardTrace = false; // the maintenance driver takes board registrations
    int line = 0;
    std::vector<std::string> ports; // COM ports of the port driver
    std::map<std::string, PortSetup> portSetups; // by port name: ports with a profile or bindings
};

struct PortRef {
    std::string machine;
    uint32_t adapter = 0;
};

enum class ExpectKind {
    Connected, NotConnected, Idle, BytesAtLeast, TraceHas, TraceLacks, Layer1Active, Layer1Down, PortBytesAtLeast,
    PortIntactAtLeast, MifEquals
};

struct Expectation {
    ExpectKind kind = ExpectKind::Connected;
    std::string call;
    std::string machine;
    uint64_t bytes = 0;
    std::string text;
    int line = 0;
    int controller = -1;    // trap: the one controller of the board that traps (-1: all)
    std::string source; // the statement as written, for the summary
    uint32_t adapter = 0; // layer1: the machine's adapter
    std::string portName; // port expectations: the port of `machine`
};

enum class ActionKind {
    Call, Accept, Refuse, Send, Frame, Hangup, PullCable, PlugCable, Trap, Busy, NoAnswer, Expect, Activate,
    PortWrite, PortRead, PortSend, PortDropDtr, PortRaiseDtr, PortDropRts, PortRaiseRts, PortStopReading, PortGoReading, PortClose, PortOpen, Unplug, CardLog,
    Restart, Plug, Power, MifExecute, MifRead, Disable, Enable
};

struct Action {
    uint64_t timeMs = 0;
    ActionKind kind = ActionKind::Call;
    std::string call;
    PortRef port;           // machine (and adapter) acted on
    bool portHasAdapter = false;
    std::string number;     // call: number dialled; mif-execute: the argument
    uint32_t channels = 1;  // call: B channels the client bundles
    uint32_t frames = 0;    // send
    uint32_t frameBytes = 0;
    std::vector<uint8_t> bytes; // frame
    bool on = false;        // busy
    bool bothEnds = false;  // hangup: both clients at the same instant
    uint64_t ms = 0;        // no-answer
    Expectation expect;     // expect
    std::string portName;   // port actions: the port of port.machine
    std::string text;       // write, read
    uint64_t withinMs = 0;  // read
    uint32_t count = 0;     // send on a port: bytes; power: the device state (1 D0, 4 D3)
    int line = 0;
    int controller = -1;    // trap: the one controller of the board that traps (-1: all)
    std::string source;
    bool whenDelivered = false; // hangup: once the call's frames have arrived
    uint64_t unplugAfterMs = 0; // plug: the device leaves again this long after it came (0: it stays)
};

struct Scenario {
    std::string title;
    std::vector<MachineSpec> machines;
    std::vector<std::vector<PortRef>> wires;
    std::vector<Action> actions;       // in time order (stable for equal times)
    std::vector<Expectation> finalExpectations;
    bool haltWithCalls = false;
    bool haltWithPorts = false; // the adapters halt first, the port driver unloads after them

    const MachineSpec* machine(const std::string& name) const;
    uint64_t endMs() const;            // time of the last action (or of a read's deadline)
};

// Limits that keep a scenario's run short and its records small.
constexpr size_t kMaxMachines = 8;
constexpr size_t kMaxAdaptersPerMachine = 4;
constexpr uint32_t kMaxLinesPerAdapter = 120;
constexpr uint32_t kMaxControllers = 8;
constexpr uint64_t kMaxScenarioMs = 24ull * 3600 * 1000;
constexpr uint32_t kMaxFrames = 100000;
constexpr uint32_t kMaxFrameBytes = 1536; // what a client may send in one packet
// A frame of `send` carries the PPP header of the IP protocol (4 bytes) and
// at least one IP byte: anything shorter is no IP frame and never arrives.
constexpr uint32_t kMinSendBytes = 5;
constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr uint32_t kMaxLineIndex = 7; // line <n>: the lines a configuration holds
constexpr size_t kMaxCardLogText = 100; // what one record of a card's log holds
constexpr size_t kMaxMifArgument = 8;   // the argument of a management function
constexpr size_t kMaxPortsPerMachine = 255; // COM1 to COM255
constexpr size_t kMaxPortBinds = 8; // bindings of a port in a scenario
constexpr size_t kMaxPortMsns = 10; // numbers of a binding (the port driver keeps 10)
constexpr uint32_t kMaxPortSendBytes = 16u << 20;
constexpr uint32_t kMaxLoadFaults = 100; // a load-fault's count and its loads passed first

// Parses scenario text; on a fault returns false with "line N: <reason>" in *error.
bool parseScenario(const std::string& text, Scenario* out, std::string* error);
bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// Parses "1500ms", "2s", "2.5s" (no sign); false on anything else or above the limit.
bool parseDuration(const std::string& word, uint64_t* ms);

// Splits one line into words: blanks separate, a quoted word keeps its blanks
// (backslash escapes a quote, a backslash, or stands for a line feed before
// 'n', a tab before 't', a carriage return before 'r'), a '#' outside quotes
// ends the line. False on an unterminated quote.
bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// The embedded default scenario.
extern const char* const kDefaultScenario;

} // namespace lab
