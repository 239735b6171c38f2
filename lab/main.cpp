// The lab: simulated machines with their own copies of the WAN miniport image,
// one virtual clock, a network model joining their controllers, and TAPI-proxy
// clients that place, answer and carry calls by a scenario's script.
#include "lab/runner.h"
#include "lab/scenario.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Set by the signal handler and read through opt.stop while the scenario runs. volatile
// sig_atomic_t is a type the language lets a handler write while other code reads it; a plain int
// or bool carries no such promise. Nothing here sets it back to 0, so one interrupt holds for the
// rest of the process.
volatile std::sig_atomic_t g_stop = 0;

// Stores the flag and nothing else, because printing, allocating or closing ports is not allowed
// at an arbitrary point of interruption. Once installed it replaces the default action, so Ctrl-C
// no longer ends the process by itself: the run has to look at the flag. A second Ctrl-C stores
// the same 1 again.
void onSignal(int) {
    g_stop = 1;
}

// A raw string, so backslashes such as those in Line<n>\VendorSpecific stand as typed; a closing
// parenthesis directly followed by a double quote would end it early. It repeats by hand what the
// code decides elsewhere: the option names and the 0 to 3600 limit of --serve in main, the exit
// statuses and the scenario statements. A change there needs the same change here.
const char* const kHelp = R"(usage: lab [options] [SCENARIO-FILE]

Runs a scenario on simulated machines, each with its own copy of the Telbrix
WAN miniport image, and prints what happens: calls dialled, offered,
connected and closed, bytes moved, expectations checked, and a summary.
Without a file it runs the embedded default scenario (A calls B, data both
ways, a shorthold cycle, A hangs up, both unload).

options:
  --out DIR        where traces go: DIR/<machine>.raw (default out/lab);
                   read them with: zorvath -i DIR/<machine>.raw
  --no-raw         write no raw trace files
  --no-line-time   lines of infinite speed: frames take no line time (as
                   the benchmarks run them)
  --serve SECONDS  serve each machine's trace device on DIR/<machine>.sock
                   while the lab runs and SECONDS longer, so that zorvath
                   attaches: ZORVATH_DEVICE=DIR/A.sock zorvath -moni
  --real-time      run the virtual clock at the wall clock's pace (to watch
                   a run live with zorvath)
  --pty            serve every serial port of the scenario as a pseudo-
                   terminal, its slave published as DIR/<machine>/<port>,
                   for real programs (chat, minicom, sz, rz): opening the
                   slave opens the port, its last close closes it (DTR
                   drops); its settings (speed, size, parity, stop bits,
                   CRTSCTS, IXON/IXOFF, speed 0) go to the port. The clock
                   keeps the wall clock's pace; after the script the lab
                   serves the ports for --serve SECONDS, or until
                   interrupted (Ctrl-C)
  --frames FILE    write the data frames the B channels carry to FILE, a
                   pcap file of link type PPP (for calls that carry PPP:
                   tshark -r FILE)
  --image PATH     the WAN miniport image (default: the lab's copy, whose
                   adapters take the lab's IDI controller models)
  --check          parse the scenario only
  --print-default  print the default scenario
  --quiet          print the summary only
  --help           this text

exit status: 0 passed, 1 an expectation failed (or a leak or verifier report),
2 a faulty scenario or option, 3 the build lacks a piece the scenario needs.

scenario format (one statement a line, '#' comments, "quoted words"):
  scenario "<title>"
  machine <name>
    adapter <id> card <type> [controllers <n>] [lines <n>] [number <msn>]...
                                       a board of an active card type (21: port-I/O
                                       BRI; 23, 24, 25, 43, 54, 56: PRI with 30 B
                                       channels; 77, 78, 89, 90, 92, 93, 104 to 109:
                                       analog; 22, 52, 53, 55, 60, 61, 63, 87, 88,
                                       99 to 103: 4BRI; 79, 81, 83, 85, 110 to 114:
                                       multi-PRI; 70 to 75, 94 to 98, 115 to 118:
                                       PRI rev.3); controllers and lines as it has;
                                       or a passive ISA card (44 IPAC, 59 IPACX,
                                       26 ISAC/HSCX), a PCMCIA card (32, 33, 41, 42
                                       ISAC/HSCX), the PCI SCOUT card (45 to 48, 65)
                                       or a USB adapter (86 USB IPAC, 91 HFC-S USB,
                                       on the machine's USB bus): one BRI line over
                                       the soft stack, one a machine; or a virtual
                                       adapter (0: bound by its line 0 BindTo or
                                       CardName to a controller of the machine;
                                       76: multiplexed, combining its line 0
                                       Combine names over the machine's multiplexer)
    value <Name> = <fixture value>     adapter key (dword:1, sz:"x", hex:01,02)
    vendor <Name> = <fixture value>    its VendorSpecific sub-key
    line <n> <Name> = <fixture value>  line n's values (Line<n>\VendorSpecific of a
                                       passive adapter, <n>\VendorSpecific of a board's
                                       controller n or a virtual adapter), e.g.
                                       line 0 Role = dword:1 (the network side of
                                       the D channel), line 0 StableL2 = dword:2
                                       (the D-channel link comes up by itself)
    file <name> "<text>"               a file of the driver file directory (a
                                       plain name, or vesdn\<name> for the USB
                                       adapter's firmware, e.g. usbdload.hex; the
                                       lab gives it one when none is named)
    answer accept|refuse|pend          the TAPI client's answer to offers; on a
                                       machine with ports the client then listens
                                       and places calls beside the ports (its lines
                                       are offered incoming calls first; a call
                                       goes to a port while they are all in calls)
    board-trace                        the maintenance driver also speaks the old
                                       interface: the boards register their card trace
    load-fault selftest|interrupt|dead|refuse <n> [after <m>]
                                       the board's n loads after the next m (default
                                       0) fail: its selftest, its interrupt test, a
                                       processor that never runs, or a boot loader or
                                       FPGA that refuses the download; then it loads
    port <name>                        a COM port of the port driver Sarnel, which
                                       the lab loads on the machine over its
                                       adapters' controllers (the TAPI client
                                       then leaves incoming calls to the ports
                                       and places none, unless the machine names
                                       its answer)
    port COM<n> [profile <p>] [bind <adapter> [msn <n>[,<n>...] | msn <from>-<to>]
                [answer all|none|msn] [linetype <n>]]...
                                       a port with its own key: the AT profile it
                                       starts with (0 to 16), and bindings, each to
                                       one adapter's controllers, with the numbers
                                       the port answers to and dials from and which
                                       incoming calls it takes (default: those to
                                       its numbers) and its line type (2: analog,
                                       dialled with the analog dial modifiers;
                                       default: digital); without bind: bound to
                                       every adapter of the machine
  wire <machine>.<adapter> ...         join adapters through the network model
                                       (passive adapters: onto one S/T bus)
  halt with-calls                      halt with calls up (default: clients close first)
  halt with-ports                      halt while the port driver runs (it unloads after)
  at <time> <action>                   time: 1500ms, 2s, 2.5s, +500ms
    call <call> <machine>[.<adapter>] <number> [channels <n>]
                                       channels: the client bundles n B channels into
                                       the call (its links <call>/2 to <call>/<n>)
    accept <call> | refuse <call>
    send <call> <machine> <count>x<bytes>      PPP frames of the IP protocol (5 to 1536 bytes);
                                       the answering side learns the framing of a
                                       data call from the first bytes it receives:
                                       its frames wait until the caller has sent
    frame <call> <machine> "<hex bytes>"       one frame as given (PPP negotiation)
    hangup <call> <machine> [when-delivered] | hangup <call> both
                                       when-delivered: once the call's frames arrived
                                       (the later actions move on with the wait)
    pull-cable <m>.<a> | plug-cable <m>.<a> | trap <m>.<a> [controller <n>]
                                       trap: the card traps (controller n: that
                                       controller's processor alone, on a board with
                                       one per controller); the maintenance tool
                                       asks the miniport for its trap dump
    activate <m>.<a>                   the NT activates the passive adapter's S/T bus
    unplug <m>.<a>                     a USB adapter leaves its bus, a PCMCIA card its
                                       slot (surprise removal): the adapter is removed
                                       (its calls closed, the miniport halts it)
    plug <m>.<a> [unplug-after <time>] the unplugged adapter comes back and starts
                                       again; unplug-after: it leaves again that long
                                       after it came, even while it is still starting
    restart <m>.<a>                    a board's adapter is halted (its calls closed
                                       first, its port calls cut) and initialised again
    disable <m>.<a> | enable <m>.<a>   a virtual adapter is disabled (its calls closed
                                       first, the miniport halts it; its board lives
                                       on) and enabled again (initialised, bound anew)
    power <m>.<a> d0|d3                the adapter's device power state: d3 powers
                                       it off (its controllers are unloaded), d0
                                       brings it back to full power
    card-log <m>.<a> "<text>"          the board's card logs the text (a card trace
                                       record while the driver has its log event on)
    mif-execute <machine> "<path>" ["<arg>"]   a management client executes a function of
                                       the miniport's management interface (with the argument)
    mif-read <machine> "<path>"        a management client reads a variable or a directory
                                       of it: every element is printed (path = value)
    busy <number> on|off | no-answer <number> <time>   (the network's answers)
    expect <expectation>
    write <m>.<port> "<text>"                  the port's application writes (\r: CR, \x10: a byte)
    read <m>.<port> "<text>" within <time>     the text arrives on the port in time
    send <m>.<port> <n>                        writes n bytes of a counting pattern
    drop-dtr <m>.<port> | raise-dtr <m>.<port> | drop-rts <m>.<port> | raise-rts <m>.<port>
    stop-reading <m>.<port> | go-reading <m>.<port>
                                       the application leaves what arrives unread
                                       (its read completes, no new one is issued)
    close <m>.<port> | open <m>.<port>  the application closes the port, opens it again
  expect <expectation>                 checked at the end
expectations:
  <call> connected | not-connected | idle
  <call> bytes <machine> >= <n>
  trace <machine> "<text>" | no-trace <machine> "<text>"
  layer1 <machine>.<adapter> active|down     a passive adapter's layer 1 (State\Layer1)
  mif <machine> "<path>" = <n>               a number variable of the miniport's
                                       management interface ("\\" in the path)
  port <machine>.<port> bytes >= <n>
  port <machine>.<port> intact >= <n>        the longest run of the counting pattern of
                                       send received unbroken, byte for byte

example:
  scenario "A calls B"
  machine A
    adapter 0 card 21 lines 2 number 100
  machine B
    adapter 0 card 21 lines 2 number 200
    answer accept
  wire A.0 B.0
  at 100ms call c1 A 200
  at +2s   expect c1 connected
  at +10ms send c1 A 10x200
  at +1s   hangup c1 A
  expect c1 bytes B >= 2000
)";

// Returns the status instead of exiting, so that main can write "return usage(...)" from inside
// its option loop. The reason goes to stderr, which keeps stdout for the help, the default
// scenario and the --check line. A faulty option thus ends with the same status as a scenario that
// does not parse.
int usage(const char* why) {
    std::fprintf(stderr, "lab: %s (lab --help explains)\n", why);
    return lab::kRunBadInput;
}

} // namespace

// Works in three stages: the words of the command line fill opt, file and checkOnly; the scenario
// is parsed into sc; then the run starts with both. Words are taken from left to right and the
// first faulty one ends the program, so nothing has been written or loaded by then. Options may
// stand before or after the scenario file, and a repeated option with a value keeps the last one.
int main(int argc, char** argv) {
    lab::RunOptions opt;
    // The path comes from the build and stands unless --image replaces it; the other options start
    // from the defaults RunOptions gives itself.
    opt.image = TELBRIX_LAB_IMAGE;
    std::string file;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        // A std::string, so that the == tests below compare the text; on the bare argv pointers
        // they would compare addresses.
        std::string a = argv[i];
        // Fetches the word after an option. It captures i by reference, so taking a value also
        // moves the loop past it. The next word is taken whatever it looks like: "--out --quiet"
        // makes "--quiet" the directory and leaves quiet mode off. The pointer leads into argv,
        // which outlives the loop.
        auto value = [&](const char* name) -> const char* {
            // With no word left it answers null and leaves i alone; each caller has to test for
            // null before it uses the value.
            if (i + 1 >= argc) return nullptr;
            (void)name;
            // Steps before reading: in "lab --out d --quiet" i goes from 1 to 2 here and yields
            // "d", then the loop's own step goes on to 3, "--quiet".
            return argv[++i];
        };
        // Acts on sight: "lab --help --bogus" prints the text and returns 0, while "lab --bogus
        // --help" fails at its first word.
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--out") {
            const char* v = value("--out");
            // Null means that the command line ended after the option, an empty string that the
            // shell passed an empty word; both are refused with the same message.
            if (!v || !*v) return usage("--out needs a directory");
            opt.outDir = v;
        } else if (a == "--serve") {
            const char* v = value("--serve");
            char* end = nullptr;
            // A missing value becomes -1 and leaves end null. A number too large for a long comes
            // back as the largest long, which the upper limit then refuses.
            long s = v ? std::strtol(v, &end, 10) : -1;
            // The test of v has to come first, because end is still null without a value and *end
            // would read through it. A nonzero *end means text behind the number: "90" ends at the
            // terminator and passes, "90s" stops at the "s" and is refused.
            if (!v || *end || s < 0 || s > 3600) return usage("--serve needs 0 to 3600 seconds");
            // The limit of 3600 makes the narrowing from long to int lossless.
            opt.serveSeconds = int(s);
        } else if (a == "--image") {
            const char* v = value("--image");
            if (!v || !*v) return usage("--image needs a path");
            // Just stored: whether an image can be loaded from this path shows when the scenario
            // runs, so --check does not notice a wrong one.
            opt.image = v;
        } else if (a == "--frames") {
            const char* v = value("--frames");
            if (!v || !*v) return usage("--frames needs a file");
            opt.framesFile = v;
        } else if (a == "--pty") {
            opt.pty = true;
            // Programs on a pseudo-terminal live by the wall clock, so their timeouts would not
            // fit a virtual clock running ahead. No option clears realTime again, so the order of
            // --pty and --real-time does not matter.
            opt.realTime = true;
        } else if (a == "--real-time") {
            opt.realTime = true;
        } else if (a == "--no-raw") {
            opt.writeRaw = false;
        } else if (a == "--no-line-time") {
            opt.lineTime = false;
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else if (a == "--check") {
            // Only remembered here, since the scenario file and further options may follow; "lab
            // --check my.txt" has not seen its file yet.
            checkOnly = true;
        } else if (a == "--print-default") {
            // Printed as it is, without a format, so the output can be saved to a file, edited and
            // given back as a scenario.
            std::fputs(lab::kDefaultScenario, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            // Must stay behind the known options, which start with a dash too. A lone "-" also
            // ends here, so it does not stand for standard input; a file whose name starts with a
            // dash can be given as "./-name". The temporary string lives until usage returns, long
            // enough for the pointer passed to it.
            return usage(("unknown option " + a).c_str());
        } else if (a.empty()) {
            // An empty word is no file; the default scenario runs only when none is named.
            return usage("an empty scenario file name");
        } else if (file.empty()) {
            // An empty file means "none named yet", both here and when the scenario is chosen
            // below. That holds because empty words were refused in the branch before.
            file = a;
        } else {
            return usage("one scenario file at a time");
        }
    }

    lab::Scenario sc;
    std::string error;
    // The embedded scenario is passed as text, a named file as its path. Both fill sc through the
    // same kind of call and report a failure in error, so what follows does not depend on the
    // source.
    bool ok = file.empty() ? lab::parseScenario(lab::kDefaultScenario, &sc, &error)
                           : lab::loadScenarioFile(file, &sc, &error);
    if (!ok) {
        // The prefix tells a fault in the embedded text from one in a file the user named.
        std::fprintf(stderr, "lab: %s%s\n", file.empty() ? "default scenario: " : "", error.c_str());
        return lab::kRunBadInput;
    }
    // Returns after parsing but before the frames file, the signal handlers and the runner are
    // touched. Status 0 therefore means that the scenario parses, not that its expectations hold.
    if (checkOnly) {
        std::printf("lab: %s: %zu machine(s), %zu action(s), %zu final expectation(s)\n",
                    file.empty() ? "default scenario" : file.c_str(), sc.machines.size(), sc.actions.size(),
                    sc.finalExpectations.size());
        return 0;
    }
    // The frames would overwrite the scenario they come from.
    std::error_code ec;
    // Compares the files themselves, not the spelling, so "run.txt" and "./run.txt" or a link to
    // it count as the same. With ec passed, an error gives false instead of an exception; a frames
    // file that does not exist yet therefore gets through. The test has to precede the run,
    // because opening a capture truncates its file.
    if (!file.empty() && !opt.framesFile.empty() && std::filesystem::equivalent(file, opt.framesFile, ec))
        return usage("--frames names the scenario file");
    // The handlers go in for --pty alone, where the lab may serve its ports until interrupted. In
    // other runs SIGINT and SIGTERM keep the action they had at the start, by default ending the
    // process at once.
    if (opt.pty) {
        // The flag is a global, so the pointer stays valid for the whole run.
        opt.stop = &g_stop;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    // The runner's result becomes the exit status unchanged, so scripts can tell a failed
    // expectation from faulty input.
    return lab::runScenario(sc, opt);
}
