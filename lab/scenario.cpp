// Parser of the lab's scenario files. Every statement is checked completely
// (names, numbers, limits, references to machines, adapters and calls) before
// anything runs, so that a faulty file fails with its line number instead of
// half a run.
#include "lab/scenario.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace lab {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be. Keywords and options go through here before they are compared, so the
// script may write them in either case.
std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes 1 to 32 characters. Neither '.' nor '/' is among them, and other code counts on that:
// port() and serialPort() split a reference at its first dot, and timed() builds the names of a
// bundle's links with a slash, so a call named in the script cannot collide with a link's name.
bool validName(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Like validName but up to 64 characters and with dots. An '=' is refused, which lets statement()
// take the first '=' of the line as the separator between name and value.
bool validValueName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// A file name of the driver file directory: one plain name, never a path;
// the one folder the USB adapter's firmware lives in may lead it
// ("vesdn\\usbdload.hex").
constexpr std::string_view kFirmwareFolder = "vesdn\\";
// Takes its argument by value because the leading folder is cut off the copy before the rest is
// checked. The folder is matched in exact case and cut once, so a second backslash is refused by
// the loop below. The folder alone without a name after it is refused too, since it is not cut and
// its backslash then fails.
bool validFileName(std::string s) {
    if (s.size() > kFirmwareFolder.size() && s.compare(0, kFirmwareFolder.size(), kFirmwareFolder) == 0)
        s.erase(0, kFirmwareFolder.size());
    if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// Reads plain decimal digits, without sign or blanks, and leaves *out untouched on failure. There
// is no lower bound, so callers that need at least 1 test for zero themselves. Leading zeros pass:
// "007" gives 7.
bool parseU32(const std::string& w, uint32_t max, uint32_t* out) {
    // Ten digits are enough for 4294967295 and keep the 64-bit sum far from overflowing.
    // "4294967296" also has ten digits and is then turned down by the comparison with max.
    if (w.empty() || w.size() > 10) return false;
    uint64_t v = 0;
    for (char c : w) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > max) return false;
    *out = uint32_t(v);
    return true;
}

// Hex pairs, blanks between pairs allowed.
bool parseHex(const std::string& text, std::vector<uint8_t>* out) {
    // Empty or blank text succeeds with an empty vector, so the caller decides whether no bytes at
    // all is acceptable.
    out->clear();
    // Holds the first digit of a pair until the second arrives; -1 means that no pair is open. For
    // "FF 03", F waits as 15, the next F completes 255, the blank is skipped, and 0 and 3 complete
    // 3.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            // A blank may stand between pairs but not inside one: "F F" fails here.
            if (hi >= 0) return false;
            continue;
        }
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                           : -1;
        if (v < 0) return false;
        if (hi < 0) {
            hi = v;
        } else {
            out->push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit still waiting means an odd number of digits, which is refused.
    return hi < 0;
}

// Takes 1 to 31 digits, '*' or '#'. A number that begins with '#' has to be quoted in the script,
// because splitWords() takes an unquoted '#' at the start of a word for a comment.
bool validNumber(const std::string& s) {
    if (s.empty() || s.size() > 31) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#') return false;
    return true;
}

// The text of a line without its comment ('#' outside double quotes).
std::string stripComment(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Inside quotes a backslash shields the next character, so \" does not end the quoted part
        // and a '#' after it still belongs to the text.
        if (quoted && c == '\\' && i + 1 < line.size()) {
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == '#' && !quoted) return line.substr(0, i);
    }
    return line;
}

// Returns the digit's value or -1. splitWords() relies on the negative result to tell a complete
// \xHH escape from a plain \x.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '\r' counts as blank so that lines ending in CR LF leave no stray character at the end of a
// value. Text of blanks alone gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads one scenario line by line into *sc_ and stops at the first error. Each handler checks its
// words, returns false through fail() if they are wrong, and otherwise appends to the scenario.
// Since references are resolved at once, a machine, adapter or call has to be declared on an
// earlier line than its use. The position, the last action time and the known calls carry over
// from line to line, so an instance serves one run.
class Parser {
public:
    Parser(Scenario* out, std::string* error) : sc_(out), error_(error) {}

    bool run(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        // The counter goes up before the line is looked at, so messages count from 1, and blank
        // and comment lines are counted too.
        while (std::getline(in, raw)) {
            ++line_;
            // The limit covers the whole raw line, comment included, and applies before any word
            // is split.
            if (raw.size() > 4096) return fail("line too long");
            std::vector<std::string> w;
            std::string why;
            if (!splitWords(raw, &w, &why)) return fail(why);
            if (w.empty()) continue;
            // The raw line goes along with the words, because splitting decodes quoted words while
            // fixture values have to be kept as written.
            if (!statement(raw, w)) return false;
        }
        // This can only be known at the end of the text, so the message carries no line number.
        if (sc_->machines.empty()) return fail0("no machine");
        // Stable order by time keeps statements of one time in file order.
        std::stable_sort(sc_->actions.begin(), sc_->actions.end(),
                         [](const Action& a, const Action& b) { return a.timeMs < b.timeMs; });
        return true;
    }

private:
    // Always returns false, so a handler can set the message and give up in one statement: return
    // fail(...).
    bool fail(const std::string& why) {
        *error_ = "line " + std::to_string(line_) + ": " + why;
        return false;
    }
    bool fail0(const std::string& why) {
        *error_ = why;
        return false;
    }

    // Compares in exact case. The pointer leads into sc_->machines, so it must not be kept across
    // the adding of another machine.
    MachineSpec* findMachine(const std::string& name) {
        for (auto& m : sc_->machines)
            if (m.name == name) return &m;
        return nullptr;
    }

    // <machine>[.<adapter>]
    bool port(const std::string& w, bool needAdapter, PortRef* p, bool* hasAdapter) {
        // Splits at the first dot: "a.1" is machine a, adapter 1. A second dot lands in the
        // adapter part, where parseU32 refuses it.
        size_t dot = w.find('.');
        std::string m = dot == std::string::npos ? w : w.substr(0, dot);
        MachineSpec* spec = findMachine(m);
        if (!spec) return fail("unknown machine \"" + m + "\"");
        p->machine = m;
        *hasAdapter = dot != std::string::npos;
        if (!*hasAdapter) {
            // Commands that act on a card insist on an adapter; placing, sending on or hanging up
            // a call may leave it out.
            if (needAdapter) return fail("\"" + w + "\" names no adapter (write <machine>.<adapter>)");
            if (spec->adapters.empty()) return fail("machine " + m + " has no adapter");
            // Without an adapter the first one declared on the machine is filled in. *hasAdapter
            // stays false, so the caller can still tell a default from an explicit choice.
            p->adapter = spec->adapters.front().id;
            return true;
        }
        // The number's form alone proves nothing: the adapter must also have been declared on this
        // machine, which the loop below checks by id, not by position.
        if (!parseU32(w.substr(dot + 1), 33, &p->adapter)) return fail("bad adapter in \"" + w + "\"");
        for (auto& a : spec->adapters)
            if (a.id == p->adapter) return true;
        return fail("machine " + m + " has no adapter " + std::to_string(p->adapter));
    }

    // Dispatches on the first word. The checks in the branches impose an order on the file:
    // machines with their belongings first, then wires and timed actions. Lines such as adapter,
    // file or value name no machine and apply to the one declared last.
    bool statement(const std::string& raw, const std::vector<std::string>& w) {
        const std::string k = lower(w[0]);
        if (k == "scenario") {
            if (w.size() != 2) return fail("scenario takes one title");
            sc_->title = w[1];
            return true;
        }
        if (k == "machine") {
            if (w.size() != 2 || !validName(w[1])) return fail("machine takes one name (letters, digits, - and _)");
            if (findMachine(w[1])) return fail("machine " + w[1] + " given twice");
            if (sc_->machines.size() >= kMaxMachines) return fail("more than " + std::to_string(kMaxMachines) + " machines");
            // Once a wire or an action exists, the set of machines is closed. The belongings of a
            // machine are closed by the same test further down, so what a wire or an action was
            // checked against does not change afterwards.
            if (!sc_->actions.empty() || !sc_->wires.empty())
                return fail("machines come before wires and actions");
            MachineSpec m;
            m.name = w[1];
            m.line = line_;
            sc_->machines.push_back(m);
            return true;
        }
        if (k == "port") return portStatement(w);
        if (k == "adapter" || k == "value" || k == "vendor" || k == "file" || k == "answer" || k == "line" ||
            k == "board-trace" || k == "load-fault") {
            if (sc_->machines.empty() || !sc_->actions.empty() || !sc_->wires.empty())
                return fail("\"" + w[0] + "\" belongs to a machine");
            // The reference stays good for the rest of this call, as none of the branches below
            // adds a machine.
            MachineSpec& m = sc_->machines.back();
            if (k == "adapter") return adapter(m, w);
            if (k == "load-fault") return loadFault(m, w);
            if (k == "board-trace") {
                if (w.size() != 1) return fail("board-trace takes nothing");
                m.boardTrace = true;
                return true;
            }
            if (k == "answer") {
                if (w.size() != 2) return fail("answer takes accept, refuse or pend");
                std::string a = lower(w[1]);
                if (a == "accept") m.answer = Answer::Accept;
                else if (a == "refuse") m.answer = Answer::Refuse;
                else if (a == "pend") m.answer = Answer::Pend;
                else return fail("answer takes accept, refuse or pend");
                // Records that the script gave an answer itself, which the value of m.answer alone
                // could not show. A later answer line for the same machine replaces the earlier
                // one.
                m.answerNamed = true;
                return true;
            }
            if (k == "file") {
                if (w.size() != 3 || !validFileName(w[1])) return fail("file takes a plain file name and a quoted text");
                // The size tested is that of the decoded text: an escape such as \x41 counts as
                // one byte.
                if (w[2].size() > kMaxFileBytes) return fail("file text too long");
                if (m.files.count(w[1])) return fail("file " + w[1] + " given twice");
                m.files[w[1]] = w[2];
                return true;
            }
            // value / vendor / line: the fixture text after '=' is taken as written.
            if (m.adapters.empty()) return fail("\"" + w[0] + "\" before any adapter");
            // Works on the raw line, not on the words: splitWords() removes the quotes around a
            // quoted word and decodes its escapes, while the fixture text has to keep both.
            std::string body = trim(stripComment(raw));
            // The first '=' of the line is the separator. The checks below make sure of it, since
            // they demand '=' as a word of its own right after the name and refuse names that
            // contain one. Further '=' signs therefore belong to the value.
            size_t eq = body.find('=');
            RegistryLine r;
            // line <n> <Name> = <value>: the words after the line number read as a value's.
            const size_t at = k == "line" ? 1 : 0;
            if (k == "line") {
                uint32_t index = 0;
                if (w.size() < 2 || !parseU32(w[1], kMaxLineIndex, &index))
                    return fail("line takes <n> <Name> = <fixture value> (n from 0 to " +
                                std::to_string(kMaxLineIndex) + ")");
                r.lineIndex = int(index);
                r.vendor = true;
            }
            if (w.size() < 4 + at || w[2 + at] != "=" || eq == std::string::npos)
                return fail(w[0] + (at ? " takes <n> <Name> = <fixture value>" : " takes <Name> = <fixture value>"));
            if (!validValueName(w[1 + at])) return fail("bad value name \"" + w[1 + at] + "\"");
            // A line entry was already marked as vendor above and must keep that mark, so the
            // keyword decides only for the two other statements.
            if (!at) r.vendor = k == "vendor";
            r.name = w[1 + at];
            r.value = trim(body.substr(eq + 1));
            r.line = line_;
            // Something can follow the '=' among the words and still leave nothing here, because
            // the comment is cut from the raw text separately.
            if (r.value.empty()) return fail("empty value");
            m.adapters.back().values.push_back(r);
            return true;
        }
        if (k == "wire") {
            // Three words are the keyword and two adapters, the smallest wire.
            if (w.size() < 3) return fail("wire joins two or more adapters");
            std::vector<PortRef> ports;
            for (size_t i = 1; i < w.size(); ++i) {
                PortRef p;
                bool has;
                if (!port(w[i], true, &p, &has)) return false;
                // Compares the resolved machine and adapter number, not the text, so "a.1" and
                // "a.01" count as the same adapter.
                for (auto& q : ports)
                    if (q.machine == p.machine && q.adapter == p.adapter) return fail(w[i] + " wired twice");
                ports.push_back(p);
            }
            sc_->wires.push_back(ports);
            return true;
        }
        if (k == "halt") {
            // A wrong number of words becomes an empty choice, which fails the next test with the
            // same usage message. Both kinds may be set by two separate halt lines.
            const std::string what = w.size() == 2 ? lower(w[1]) : "";
            if (what != "with-calls" && what != "with-ports") return fail("halt takes with-calls or with-ports");
            (what == "with-calls" ? sc_->haltWithCalls : sc_->haltWithPorts) = true;
            return true;
        }
        if (k == "at") return timed(w);
        if (k == "expect") {
            Expectation e;
            // The expectation starts at word 1, right after the keyword. Calls named in it must
            // have been placed on an earlier line.
            if (!expectation(w, 1, &e)) return false;
            sc_->finalExpectations.push_back(e);
            return true;
        }
        return fail("unknown statement \"" + w[0] + "\"");
    }

    // Declares a serial port on the machine given last. The port is appended after its options
    // have been accepted, and a port without options gets no entry in portSetups.
    bool portStatement(const std::vector<std::string>& w) {
        if (sc_->machines.empty() || !sc_->actions.empty() || !sc_->wires.empty())
            return fail("\"port\" belongs to a machine");
        if (w.size() < 2) return fail("port takes a name and options");
        MachineSpec& m = sc_->machines.back();
        const std::string& name = w[1];
        bool ok = !name.empty() && name.size() <= 8;
        for (char c : name) ok = ok && std::isalnum(static_cast<unsigned char>(c));
        if (!ok) return fail("a port name is 1 to 8 letters and digits (e.g. COM1)");
        // Names are unique regardless of case, so COM1 and com1 cannot both exist. References by
        // serialPort() still have to repeat the spelling given here.
        for (auto& p : m.ports)
            if (lower(p) == lower(name)) return fail("port " + name + " given twice on machine " + m.name);
        if (m.ports.size() >= kMaxPortsPerMachine)
            return fail("more than " + std::to_string(kMaxPortsPerMachine) + " ports on machine " + m.name);
        if (w.size() > 2 && !portSetup(m, name, w)) return false;
        m.ports.push_back(name);
        return true;
    }

    // The options of a port with its own key (COM<n>): profile and bindings.
    bool portSetup(MachineSpec& m, const std::string& name, const std::vector<std::string>& w) {
        // The part after "com" must be a number from 1 to 255 without a leading zero. "COM12"
        // passes, "COM0" and "COM01" do not. The length test comes before name[3] is read.
        uint32_t n = 0;
        if (lower(name).rfind("com", 0) != 0 || name.size() < 4 || name[3] == '0' || !parseU32(name.substr(3), 255, &n))
            return fail("a port with a profile or bindings is named COM1 to COM255");
        PortSetup ps;
        // Options come in pairs of word and value. The value is fetched by stepping i, so inside
        // the branches w[i] is the value and w[i - 1] the option's name, as the last message uses
        // it.
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string opt = lower(w[i]);
            if (i + 1 >= w.size()) return fail("\"" + w[i] + "\" needs a value");
            const std::string& v = w[++i];
            if (opt == "profile") {
                if (ps.hasProfile) return fail("profile given twice");
                if (!parseU32(v, 16, &ps.profile)) return fail("profile must be 0 to 16");
                ps.hasProfile = true;
            } else if (opt == "bind") {
                // Each bind opens a new binding, and the msn, answer and linetype options after it
                // apply to that one until the next bind. In "bind 1 msn 100 bind 2 answer all" the
                // number belongs to adapter 1 and the answer to adapter 2.
                PortBindSpec b;
                if (!parseU32(v, 33, &b.adapter)) return fail("bind takes an adapter id");
                bool known = false;
                // The adapter has to be declared above the port line, since only adapters read so
                // far are known.
                for (auto& a : m.adapters) known = known || a.id == b.adapter;
                if (!known) return fail("bind: no adapter " + v + " on machine " + m.name + " (declare it first)");
                for (auto& o : ps.binds)
                    if (o.adapter == b.adapter) return fail("adapter " + v + " bound twice");
                if (ps.binds.size() >= kMaxPortBinds) return fail("too many bindings");
                ps.binds.push_back(b);
            } else if (opt == "msn" || opt == "answer" || opt == "linetype") {
                if (ps.binds.empty()) return fail("\"" + opt + "\" follows a bind");
                PortBindSpec& b = ps.binds.back();
                if (opt == "linetype") {
                    if (b.hasLineType) return fail("linetype given twice for a binding");
                    if (!parseU32(v, 0xFFFFFFFFu, &b.lineType)) return fail("linetype takes a number (2: analog)");
                    b.hasLineType = true;
                    continue;
                }
                if (opt == "answer") {
                    const std::string a = lower(v);
                    // Codes the word as none 1, all 2, msn 3. Zero stands for an unknown word and
                    // is refused on the next line.
                    b.answer = a == "none" ? 1 : a == "all" ? 2 : a == "msn" ? 3 : 0;
                    if (!b.answer) return fail("answer takes all, none or msn");
                    continue;
                }
                // A binding has one msn option; several numbers go into a single comma list.
                if (!b.msns.empty()) return fail("msn given twice for a binding");
                const size_t dash = v.find('-');
                if (dash != std::string::npos) {
                    b.range = true;
                    b.msns = {v.substr(0, dash), v.substr(dash + 1)};
                    // With equal lengths, comparing two digit strings gives the same order as
                    // comparing the numbers. "100-199" passes, "199-100" is refused for its order
                    // and "20-100" for its lengths.
                    if (b.msns[0].size() != b.msns[1].size() || b.msns[0] > b.msns[1])
                        return fail("an msn range is <from>-<to> of equal lengths, from not above to");
                } else {
                    // Splits at commas. For "100,101" the first round stores 100 and moves to 4,
                    // the second finds no comma, stores 101 and moves to 8, past the length of 7.
                    // The <= lets a trailing comma yield one more, empty entry, which the number
                    // check below then refuses instead of it passing unnoticed.
                    for (size_t at = 0; at <= v.size();) {
                        size_t comma = v.find(',', at);
                        if (comma == std::string::npos) comma = v.size();
                        b.msns.push_back(v.substr(at, comma - at));
                        at = comma + 1;
                    }
                    // Only a list needs the limit, as a range always has two entries.
                    if (b.msns.size() > kMaxPortMsns) return fail("more than " + std::to_string(kMaxPortMsns) + " msns");
                }
                for (auto& x : b.msns)
                    if (!validNumber(x)) return fail("bad number \"" + x + "\"");
            } else {
                return fail("unknown port option \"" + w[i - 1] + "\"");
            }
        }
        // Keyed by the name as the script spelled it, the same string that goes into m.ports.
        m.portSetups[name] = ps;
        return true;
    }

    // <machine>.<port>
    bool serialPort(const std::string& w, std::string* machine, std::string* name) {
        // Resolves <machine>.<port> to names. The port has to match its declaration in exact case,
        // and both outputs are written only on success.
        size_t dot = w.find('.');
        if (dot == std::string::npos) return fail("\"" + w + "\" names no port (write <machine>.<port>)");
        MachineSpec* spec = findMachine(w.substr(0, dot));
        if (!spec) return fail("unknown machine \"" + w.substr(0, dot) + "\"");
        for (auto& p : spec->ports)
            if (p == w.substr(dot + 1)) {
                *machine = spec->name;
                *name = p;
                return true;
            }
        return fail("machine " + spec->name + " has no port " + w.substr(dot + 1));
    }

    // Reads the fixed part "adapter <id> card <type>" and then pairs of option and value. The
    // adapter is appended once the whole line is accepted, and later value, vendor, line and
    // load-fault lines attach to it.
    bool adapter(MachineSpec& m, const std::vector<std::string>& w) {
        AdapterSpec a;
        a.line = line_;
        if (w.size() < 4 || lower(w[2]) != "card") return fail("adapter takes <id> card <type> ...");
        if (!parseU32(w[1], 33, &a.id)) return fail("adapter id must be 0 to 33");
        if (!parseU32(w[3], 118, &a.cardType)) return fail("card type must be 0 to 118");
        for (auto& b : m.adapters)
            if (b.id == a.id) return fail("adapter " + w[1] + " given twice on machine " + m.name);
        if (m.adapters.size() >= kMaxAdaptersPerMachine) return fail("too many adapters on machine " + m.name);
        // As in portSetup(), stepping i to the value leaves the option's name in w[i - 1]. A
        // number option may be repeated and adds to the list, while a repeated controllers or
        // lines replaces the earlier figure.
        for (size_t i = 4; i < w.size(); ++i) {
            std::string opt = lower(w[i]);
            if (i + 1 >= w.size()) return fail("\"" + w[i] + "\" needs a value");
            const std::string& v = w[++i];
            if (opt == "controllers") {
                // Zero is tested apart because parseU32 checks the upper bound alone.
                if (!parseU32(v, kMaxControllers, &a.controllers) || a.controllers == 0)
                    return fail("controllers must be 1 to " + std::to_string(kMaxControllers));
            } else if (opt == "lines") {
                if (!parseU32(v, kMaxLinesPerAdapter, &a.lines) || a.lines == 0)
                    return fail("lines must be 1 to " + std::to_string(kMaxLinesPerAdapter));
            } else if (opt == "number") {
                if (!validNumber(v)) return fail("bad number \"" + v + "\"");
                a.numbers.push_back(v);
            } else {
                return fail("unknown adapter option \"" + w[i - 1] + "\"");
            }
        }
        m.adapters.push_back(a);
        return true;
    }

    // Plans failing loads for the adapter declared last, one plan per adapter. "load-fault dead 2
    // after 1" is stored as kind Dead, count 2, passed 1.
    bool loadFault(MachineSpec& m, const std::vector<std::string>& w) {
        if (m.adapters.empty()) return fail("\"load-fault\" before any adapter");
        // One usage text serves several mistakes in the line, so it is built before the checks.
        const std::string usage = "load-fault takes selftest, interrupt, dead or refuse, a count of loads (1 to " +
                                  std::to_string(kMaxLoadFaults) + ") and optionally after <n> (0 to " +
                                  std::to_string(kMaxLoadFaults) + ")";
        if (w.size() != 3 && !(w.size() == 5 && lower(w[3]) == "after")) return fail(usage);
        static const struct {
            const char* word;
            LoadFaultKind kind;
        } kinds[] = {{"selftest", LoadFaultKind::Selftest}, {"interrupt", LoadFaultKind::Interrupt},
                     {"dead", LoadFaultKind::Dead}, {"refuse", LoadFaultKind::Refuse}};
        LoadFault f;
        // A word that matches none of the table leaves the kind at None, which the next test uses
        // as the sign of an unknown fault.
        for (const auto& k : kinds)
            if (lower(w[1]) == k.word) f.kind = k.kind;
        if (f.kind == LoadFaultKind::None || !parseU32(w[2], kMaxLoadFaults, &f.count) || f.count == 0 ||
            (w.size() == 5 && !parseU32(w[4], kMaxLoadFaults, &f.passed)))
            return fail(usage);
        AdapterSpec& a = m.adapters.back();
        // None also means that the adapter has no plan yet, so another kind here shows an earlier
        // load-fault line.
        if (a.loadFault.kind != LoadFaultKind::None) return fail("load-fault given twice for adapter " + std::to_string(a.id));
        f.line = line_;
        a.loadFault = f;
        return true;
    }

    // Turns an action's time into milliseconds since the start. A leading '+' counts from the
    // previous "at" line: after "at 2s", "at +500ms" gives 2500.
    bool time(const std::string& w, uint64_t* ms) {
        bool rel = !w.empty() && w[0] == '+';
        uint64_t d;
        if (!parseDuration(rel ? w.substr(1) : w, &d)) return fail("bad time \"" + w + "\" (e.g. 1500ms, 2s, +500ms)");
        *ms = rel ? last_ + d : d;
        // Tested after the addition, since many small relative steps can also run past the limit.
        // Both summands are within the limit by then, so the sum cannot overflow.
        if (*ms > kMaxScenarioMs) return fail("time beyond 24 hours");
        // An equal time is allowed, and such actions keep their order in the file. A relative time
        // needs no test, as it cannot go back.
        if (!rel && *ms < last_) return fail("time goes back (the previous action is at " + std::to_string(last_) + "ms)");
        last_ = *ms;
        return true;
    }

    // Knows the calls placed on earlier lines, including the links of bundles such as "c1/2". The
    // comparison is in exact case.
    bool knownCall(const std::string& c) { return calls_.count(c) != 0; }

    // Parses "at <time> <action> ...". The action's word is w[2] and its arguments start at w[3].
    // Each branch checks the argument count before it reads an argument, because the words are
    // indexed directly.
    bool timed(const std::vector<std::string>& w) {
        if (w.size() < 3) return fail("at takes a time and an action");
        Action a;
        a.line = line_;
        if (!time(w[1], &a.timeMs)) return false;
        std::string k = lower(w[2]);
        // Rebuilds the statement from the words, with single blanks and without the leading "at".
        // Quotes around words and the original spacing are gone.
        for (size_t i = 1; i < w.size(); ++i) a.source += (i > 1 ? " " : "") + w[i];
        size_t n = w.size() - 3; // arguments
        if (k == "call") {
            a.kind = ActionKind::Call;
            // The long form has five arguments: in "at 1s call c1 a.1 100 channels 2" the word
            // channels is w[6] and its count w[7].
            if (n != 3 && !(n == 5 && lower(w[6]) == "channels"))
                return fail("call takes <call> <machine>[.<adapter>] <number> [channels <n>]");
            if (n == 5 && (!parseU32(w[7], kMaxLinesPerAdapter, &a.channels) || a.channels == 0))
                return fail("channels are 1 to " + std::to_string(kMaxLinesPerAdapter));
            // Beyond the form, this keeps '/' out of the name, which is reserved for the links
            // added below.
            if (!validName(w[3])) return fail("bad call name \"" + w[3] + "\"");
            if (knownCall(w[3])) return fail("call " + w[3] + " placed twice");
            a.call = w[3];
            if (!port(w[4], false, &a.port, &a.portHasAdapter)) return false;
            if (!validNumber(w[5])) return fail("bad number \"" + w[5] + "\"");
            a.number = w[5];
            // From here on later lines may name the call. With "channels 3" a call c1 registers
            // c1, c1/2 and c1/3.
            calls_.insert(a.call);
            // The links of a bundle answer to their own names as well.
            for (uint32_t link = 2; link <= a.channels; ++link)
                calls_.insert(a.call + "/" + std::to_string(link));
        } else if (k == "accept" || k == "refuse") {
            a.kind = k == "accept" ? ActionKind::Accept : ActionKind::Refuse;
            if (n != 1) return fail(k + " takes <call>");
            if (!knownCall(w[3])) return fail("unknown call \"" + w[3] + "\"");
            a.call = w[3];
        } else if (k == "write" || k == "read" || (k == "send" && n == 2) || k == "drop-dtr" || k == "raise-dtr" ||
                   k == "drop-rts" || k == "raise-rts" || k == "stop-reading" || k == "go-reading" || k == "close" || k == "open") {
            // A send gets here only with two arguments, <machine>.<port> and a byte count. With
            // another number of arguments it falls to the next branch, which sends frames on a
            // call.
            if (!portAction(k, w, n, &a)) return false;
        } else if (k == "send") {
            a.kind = ActionKind::Send;
            if (n != 3) return fail("send takes <call> <machine> <count>x<bytes>");
            if (!knownCall(w[3])) return fail("unknown call \"" + w[3] + "\"");
            a.call = w[3];
            if (!port(w[4], false, &a.port, &a.portHasAdapter)) return false;
            // Searching the lowered word accepts "10X1500" too. For "10x1500" the position is 2,
            // which splits it into 10 frames of 1500 bytes; without an x the find fails and the
            // usage message follows.
            size_t x = lower(w[5]).find('x');
            if (x == std::string::npos || !parseU32(w[5].substr(0, x), kMaxFrames, &a.frames) ||
                !parseU32(w[5].substr(x + 1), kMaxFrameBytes, &a.frameBytes) || a.frames == 0 || a.frameBytes == 0)
                return fail("frames are <count>x<bytes>, 1 to " + std::to_string(kMaxFrames) + " frames of " +
                            std::to_string(kMinSendBytes) + " to " + std::to_string(kMaxFrameBytes) + " bytes");
            // A separate test, so that a size that is a valid number but too small gets its own
            // explanation and a pointer to the frame action.
            if (a.frameBytes < kMinSendBytes)
                return fail("a frame of " + std::to_string(a.frameBytes) + " byte(s) cannot hold the PPP header and an "
                            "IP byte: send takes " + std::to_string(kMinSendBytes) + " to " +
                            std::to_string(kMaxFrameBytes) + " bytes a frame (frame sends shorter ones as given)");
        } else if (k == "frame") {
            a.kind = ActionKind::Frame;
            if (n != 3) return fail("frame takes <call> <machine> \"<hex bytes>\"");
            if (!knownCall(w[3])) return fail("unknown call \"" + w[3] + "\"");
            a.call = w[3];
            if (!port(w[4], false, &a.port, &a.portHasAdapter)) return false;
            // The bytes have to be quoted if they contain blanks, because otherwise each pair
            // would be a word of its own and the argument count would be wrong.
            if (!parseHex(w[5], &a.bytes) || a.bytes.empty() || a.bytes.size() > kMaxFrameBytes)
                return fail("a frame is 1 to " + std::to_string(kMaxFrameBytes) + " bytes in hex pairs");
        } else if (k == "hangup") {
            a.kind = ActionKind::Hangup;
            // when-delivered needs one named end, so it is refused together with both and falls
            // through to the usage message.
            if (n == 3 && lower(w[5]) == "when-delivered" && lower(w[4]) != "both") {
                a.whenDelivered = true;
            } else if (n != 2) {
                return fail("hangup takes <call> <machine> [when-delivered] | <call> both");
            }
            if (!knownCall(w[3])) return fail("unknown call \"" + w[3] + "\"");
            a.call = w[3];
            if (lower(w[4]) == "both") {
                // No port is resolved in this case, so a.port stays unset and bothEnds has to be
                // looked at first.
                a.bothEnds = true;
            } else if (!port(w[4], false, &a.port, &a.portHasAdapter)) {
                return false;
            }
        } else if (k == "pull-cable" || k == "plug-cable" || k == "trap" || k == "unplug" || k == "restart" ||
                   k == "disable" || k == "enable") {
            // The last alternative, PlugCable, is reached by plug-cable alone, because the
            // condition of this branch admits no other word. A word added there needs its own case
            // here.
            a.kind = k == "trap"         ? ActionKind::Trap
                     : k == "pull-cable" ? ActionKind::PullCable
                     : k == "unplug"     ? ActionKind::Unplug
                     : k == "restart"    ? ActionKind::Restart
                     : k == "disable"    ? ActionKind::Disable
                     : k == "enable"     ? ActionKind::Enable
                                         : ActionKind::PlugCable;
            uint32_t ctl = 0;
            // A faulty controller part makes this condition false; the argument count of 3 then
            // fails the next test and gives the usage message. Without the option a.controller
            // keeps its initial value.
            if (k == "trap" && n == 3 && lower(w[4]) == "controller" && parseU32(w[5], 7, &ctl)) {
                a.controller = int(ctl);
            } else if (n != 1) {
                return fail(k == "trap" ? "trap takes <machine>.<adapter> [controller <n>]"
                                        : k + " takes <machine>.<adapter>");
            }
            if (!port(w[3], true, &a.port, &a.portHasAdapter)) return false;
        } else if (k == "plug") {
            a.kind = ActionKind::Plug;
            if (n != 1 && (n != 3 || lower(w[4]) != "unplug-after"))
                return fail("plug takes <machine>.<adapter> [unplug-after <time>]");
            if (!port(w[3], true, &a.port, &a.portHasAdapter)) return false;
            // An unplug time is optional, but if given it must be longer than zero.
            if (n == 3 && (!parseDuration(w[5], &a.unplugAfterMs) || a.unplugAfterMs == 0))
                return fail("bad time \"" + w[5] + "\"");
        } else if (k == "power") {
            a.kind = ActionKind::Power;
            if (n != 2 || (lower(w[4]) != "d0" && lower(w[4]) != "d3"))
                return fail("power takes <machine>.<adapter> d0|d3");
            if (!port(w[3], true, &a.port, &a.portHasAdapter)) return false;
            // The count field carries the power state here: 1 for d0 and 4 for d3.
            a.count = lower(w[4]) == "d0" ? 1 : 4;
        } else if (k == "busy") {
            a.kind = ActionKind::Busy;
            if (n != 2 || !validNumber(w[3]) || (lower(w[4]) != "on" && lower(w[4]) != "off"))
                return fail("busy takes <number> on|off");
            a.number = w[3];
            a.on = lower(w[4]) == "on";
        } else if (k == "no-answer") {
            a.kind = ActionKind::NoAnswer;
            if (n != 2 || !validNumber(w[3])) return fail("no-answer takes <number> <time>");
            a.number = w[3];
            // The second condition keeps the time within 32 bits. Zero is accepted, unlike for
            // unplug-after.
            if (!parseDuration(w[4], &a.ms) || a.ms > 0xFFFFFFFFull) return fail("bad time \"" + w[4] + "\"");
        } else if (k == "card-log") {
            a.kind = ActionKind::CardLog;
            if (n != 2 || w[4].empty() || w[4].size() > kMaxCardLogText)
                return fail("card-log takes <machine>.<adapter> \"<text>\" (1 to " +
                            std::to_string(kMaxCardLogText) + " characters)");
            if (!port(w[3], true, &a.port, &a.portHasAdapter)) return false;
            a.text = w[4];
        } else if (k == "mif-execute" || k == "mif-read") {
            a.kind = k == "mif-read" ? ActionKind::MifRead : ActionKind::MifExecute;
            // mif-execute may give the function an argument (its value).
            const bool argument = k == "mif-execute" && n == 3;
            if ((n != 2 && !argument) || w[4].empty()) return fail(k + " takes <machine> \"<path>\"");
            if (argument && (w[5].empty() || w[5].size() > kMaxMifArgument))
                return fail("a function's argument has 1 to " + std::to_string(kMaxMifArgument) + " characters");
            // The argument travels in the number field but stays free text: it is not checked as a
            // phone number. The path goes into text below.
            if (argument) a.number = w[5];
            if (!findMachine(w[3])) return fail("unknown machine \"" + w[3] + "\"");
            a.port.machine = w[3];
            a.text = w[4];
        } else if (k == "activate") {
            a.kind = ActionKind::Activate;
            if (n != 1) return fail("activate takes <machine>.<adapter>");
            if (!port(w[3], true, &a.port, &a.portHasAdapter)) return false;
        } else if (k == "expect") {
            a.kind = ActionKind::Expect;
            // The expectation's own words start at index 3, after "at <time> expect".
            if (!expectation(w, 3, &a.expect)) return false;
        } else {
            return fail("unknown action \"" + w[2] + "\"");
        }
        // Reached only when the whole line was accepted, so the list holds no half-filled action.
        sc_->actions.push_back(a);
        return true;
    }

    // Handles the actions on a serial port, where w[3] is <machine>.<port>. The caller has already
    // limited k to the words known here.
    bool portAction(const std::string& k, const std::vector<std::string>& w, size_t n, Action* a) {
        // The count is tested first so that w[3] is not read when it does not exist. Inside, the
        // two causes are told apart: without an argument the usage is reported, otherwise
        // serialPort() has already set its message and it must not be overwritten.
        if (n < 1 || !serialPort(w[3], &a->port.machine, &a->portName)) {
            if (n < 1) return fail(k + " takes <machine>.<port>");
            return false;
        }
        if (k == "write") {
            a->kind = ActionKind::PortWrite;
            if (n != 2 || w[4].empty() || w[4].size() > 4096) return fail("write takes <machine>.<port> \"<text>\"");
            a->text = w[4];
        } else if (k == "read") {
            a->kind = ActionKind::PortRead;
            // In "read a.COM1 "OK" within 2s" the text is w[4] and the time w[6]. endMs() later
            // uses this waiting time to extend the script's end.
            if (n != 4 || w[4].empty() || lower(w[5]) != "within" || !parseDuration(w[6], &a->withinMs))
                return fail("read takes <machine>.<port> \"<text>\" within <time>");
            a->text = w[4];
        } else if (k == "send") {
            a->kind = ActionKind::PortSend;
            if (!parseU32(w[4], kMaxPortSendBytes, &a->count) || a->count == 0)
                return fail("send on a port takes 1 to " + std::to_string(kMaxPortSendBytes) + " bytes");
        } else {
            // PortOpen is what remains after the other words. This is sound only while timed()
            // sends no further word to this function.
            a->kind = k == "drop-dtr"       ? ActionKind::PortDropDtr
                      : k == "raise-dtr"    ? ActionKind::PortRaiseDtr
                      : k == "drop-rts"     ? ActionKind::PortDropRts
                      : k == "raise-rts"    ? ActionKind::PortRaiseRts
                      : k == "stop-reading" ? ActionKind::PortStopReading
                      : k == "go-reading"   ? ActionKind::PortGoReading
                      : k == "close"        ? ActionKind::PortClose
                                            : ActionKind::PortOpen;
            if (n != 1) return fail(k + " takes <machine>.<port>");
        }
        return true;
    }

    // Parses an expectation whose first word is w[at]: at is 1 for a final expectation and 3 for a
    // timed one. Words such as trace or mif select a kind directly; otherwise the first word has
    // to be the name of a call placed earlier.
    bool expectation(const std::vector<std::string>& w, size_t at, Expectation* e) {
        e->line = line_;
        for (size_t i = at; i < w.size(); ++i) e->source += (i > at ? " " : "") + w[i];
        size_t n = w.size() - at;
        // Two words are the shortest form, such as "c1 connected", so w[at + 1] may be read from
        // here on.
        if (n < 2) return fail("expect takes an expectation");
        std::string k = lower(w[at]);
        if (k == "trace" || k == "no-trace") {
            if (n != 3) return fail(k + " takes <machine> \"<text>\"");
            if (!findMachine(w[at + 1])) return fail("unknown machine \"" + w[at + 1] + "\"");
            if (w[at + 2].empty()) return fail("empty trace text");
            e->kind = k == "trace" ? ExpectKind::TraceHas : ExpectKind::TraceLacks;
            e->machine = w[at + 1];
            e->text = w[at + 2];
            return true;
        }
        if (k == "mif") {
            if (n != 5 || w[at + 3] != "=") return fail("mif takes <machine> \"<path>\" = <n>");
            if (!findMachine(w[at + 1])) return fail("unknown machine \"" + w[at + 1] + "\"");
            if (w[at + 2].empty()) return fail("empty management path");
            uint32_t v;
            if (!parseU32(w[at + 4], 0xFFFFFFFFu, &v)) return fail("bad value \"" + w[at + 4] + "\"");
            // The fields are shared between the kinds: for a management value, text holds the path
            // and bytes the number it has to equal.
            e->kind = ExpectKind::MifEquals;
            e->machine = w[at + 1];
            e->text = w[at + 2];
            e->bytes = v;
            return true;
        }
        if (k == "layer1") {
            // A wrong word count leaves the state empty, so one message covers both a missing and
            // an unknown state.
            std::string state = n == 3 ? lower(w[at + 2]) : "";
            if (state != "active" && state != "down") return fail("layer1 takes <machine>.<adapter> active|down");
            PortRef p;
            bool has = false;
            if (!port(w[at + 1], true, &p, &has)) return false;
            e->kind = state == "active" ? ExpectKind::Layer1Active : ExpectKind::Layer1Down;
            e->machine = p.machine;
            e->adapter = p.adapter;
            return true;
        }
        // If a call has been named "port", the word means that call, and the line is read as an
        // expectation about it further down.
        if (k == "port" && !knownCall(w[at])) {
            // With fewer than three words this stays empty, which the second test below turns into
            // a usage message before w[at + 1] and w[at + 4] are used.
            const std::string what = n >= 3 ? lower(w[at + 2]) : "";
            if (what == "intact" && (n != 5 || w[at + 3] != ">="))
                return fail("port takes <machine>.<port> intact >= <n>");
            if (what != "intact" && (n != 5 || what != "bytes" || w[at + 3] != ">="))
                return fail("port takes <machine>.<port> bytes >= <n>");
            if (!serialPort(w[at + 1], &e->machine, &e->portName)) return false;
            uint32_t v;
            if (!parseU32(w[at + 4], 0xFFFFFFFFu, &v)) return fail("bad byte count \"" + w[at + 4] + "\"");
            e->kind = what == "bytes" ? ExpectKind::PortBytesAtLeast : ExpectKind::PortIntactAtLeast;
            e->bytes = v;
            return true;
        }
        if (!knownCall(w[at])) return fail("unknown call \"" + w[at] + "\"");
        e->call = w[at];
        std::string what = lower(w[at + 1]);
        // The word count is part of each condition, so surplus words after "connected" lead to the
        // unknown expectation message instead of being ignored.
        if (what == "connected" && n == 2) e->kind = ExpectKind::Connected;
        else if (what == "not-connected" && n == 2) e->kind = ExpectKind::NotConnected;
        else if (what == "idle" && n == 2) e->kind = ExpectKind::Idle;
        else if (what == "bytes" && n == 5) {
            e->kind = ExpectKind::BytesAtLeast;
            if (!findMachine(w[at + 2])) return fail("unknown machine \"" + w[at + 2] + "\"");
            e->machine = w[at + 2];
            if (w[at + 3] != ">=") return fail("bytes takes <machine> >= <n>");
            uint32_t v;
            if (!parseU32(w[at + 4], 0xFFFFFFFFu, &v)) return fail("bad byte count \"" + w[at + 4] + "\"");
            e->bytes = v;
        } else {
            return fail("unknown expectation \"" + e->source + "\"");
        }
        return true;
    }

    // Belongs to the caller, as does the error string, and both must outlive the parser. It is
    // filled as lines are read, so after an error it holds what came before.
    Scenario* sc_;
    std::string* error_;
    // The number of the line being read, counted from 1. It is stored in machines, adapters,
    // actions and expectations as well as used in messages.
    int line_ = 0;
    // The time of the latest "at" line in milliseconds: the base of relative times and the lower
    // limit of absolute ones.
    uint64_t last_ = 0;
    // Names of the calls placed so far and of the links of their bundles.
    std::set<std::string> calls_;
};

} // namespace

// Exact-case search; null if there is no such machine. The pointer is good as long as the machines
// vector is not changed.
const MachineSpec* Scenario::machine(const std::string& name) const {
    for (auto& m : machines)
        if (m.name == name) return &m;
    return nullptr;
}

uint64_t Scenario::endMs() const {
    // Taking the last action as the latest relies on the list being in time order, as the parser
    // leaves it. Example: a read at 5000 that waits 10000 and a last action at 8000 give 15000.
    uint64_t end = actions.empty() ? 0 : actions.back().timeMs;
    // A read on a port may wait beyond the last action.
    for (auto& a : actions)
        if (a.kind == ActionKind::PortRead) end = std::max(end, a.timeMs + a.withinMs);
    return end;
}

// Accepts "<n>ms", "<n>s" and seconds with up to three decimals; the unit is required and in lower
// case. *ms is written only on success.
bool parseDuration(const std::string& w, uint64_t* ms) {
    std::string unit;
    size_t i = 0;
    uint64_t whole = 0;
    uint64_t frac = 0, fracDiv = 1;
    // Demanding a leading digit refuses signs and forms such as ".5s". The '+' of relative times
    // is removed by the caller.
    if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0]))) return false;
    for (; i < w.size() && std::isdigit(static_cast<unsigned char>(w[i])); ++i) {
        whole = whole * 10 + uint64_t(w[i] - '0');
        // Tested at each digit, so a long run of digits is refused before the sum could overflow.
        if (whole > kMaxScenarioMs) return false;
    }
    if (i < w.size() && w[i] == '.') {
        ++i;
        size_t start = i;
        for (; i < w.size() && std::isdigit(static_cast<unsigned char>(w[i])); ++i) {
            // fracDiv is ten to the number of decimals read. After three it is 1000, so the fourth
            // digit of "0.0001s" is refused, even if it were a zero.
            if (fracDiv >= 1000) return false; // finer than a millisecond
            frac = frac * 10 + uint64_t(w[i] - '0');
            fracDiv *= 10;
        }
        // A dot needs at least one digit after it: "1.s" is refused.
        if (i == start) return false;
    }
    unit = w.substr(i);
    uint64_t v;
    if (unit == "ms") {
        // fracDiv differs from 1 once decimals were given, so "1.5ms" is refused, and so is
        // "1.0ms".
        if (fracDiv != 1) return false;
        v = whole;
    } else if (unit == "s") {
        // Scales the decimals to milliseconds. "1.5s" has frac 5 and fracDiv 10, thus 1000 + 5 *
        // 100 = 1500; "0.25s" gives 25 * 10 = 250.
        v = whole * 1000 + frac * (1000 / fracDiv);
    } else {
        return false;
    }
    // Needed again after the conversion, since the earlier test compared the whole seconds as if
    // they were milliseconds.
    if (v > kMaxScenarioMs) return false;
    *ms = v;
    return true;
}

// Splits a line into words at blanks. A word that starts with a quote is decoded and loses its
// quotes; a quote further inside a word is kept as written. On failure the words found so far stay
// in the vector, so callers have to go by the result.
bool splitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // Tested only where a word starts, so a '#' in the middle of an unquoted word, as in 12#3,
        // stays part of it.
        if (c == '#') break;
        std::string w;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    // The word ends at the closing quote even if no blank follows. An empty pair
                    // of quotes still gives a word, which is why callers test for empty text.
                    closed = true;
                    break;
                }
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    int hi, lo;
                    // Both digits must be present and valid. "\x41" gives 4 * 16 + 1 = 65, the
                    // letter A. Otherwise i has not moved, and the line below takes the x as an
                    // ordinary character.
                    if (e == 'x' && i + 1 < line.size() && (hi = hexDigit(line[i])) >= 0 &&
                        (lo = hexDigit(line[i + 1])) >= 0) {
                        w += char(hi * 16 + lo); // a byte given in hex: \x10\x03
                        i += 2;
                        continue;
                    }
                    // Besides n, t and r, a backslash stands for the character after it, which is
                    // how a quote or a backslash gets into the text.
                    w += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                } else {
                    w += d;
                }
            }
            if (!closed) {
                *error = "unterminated quote";
                return false;
            }
            words->push_back(w);
            continue;
        }
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            if (line[i] == '"') {
                // A quote inside a word belongs to a fixture value (sz:"x"): keep
                // the quoted part with the word.
                w += line[i++];
                while (i < line.size() && line[i] != '"') {
                    // Copies the backslash and then, on the next line, the character after it, so
                    // an escaped quote does not end the part. Nothing is decoded: sz:"a b" stays
                    // one word with its quotes.
                    if (line[i] == '\\' && i + 1 < line.size()) w += line[i++];
                    w += line[i++];
                }
                if (i >= line.size()) {
                    *error = "unterminated quote";
                    return false;
                }
            }
            // Appends an ordinary character or, after a quoted part, the closing quote at which
            // the loop above stopped.
            w += line[i++];
        }
        words->push_back(w);
    }
    return true;
}

bool parseScenario(const std::string& text, Scenario* out, std::string* error) {
    *out = Scenario{};
    // The result was reset just before, so a Scenario can be reused without keeping anything of an
    // earlier parse.
    Parser p(out, error);
    return p.run(text);
}

bool loadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
    // Binary mode hands over the bytes as they are in the file. The '\r' of CR LF lines is treated
    // as a blank when the words are split.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    // Read no more than the largest scenario and one byte: a file without end
    // (a device, a pipe that keeps writing) is refused like an oversized one.
    constexpr size_t kMaxScenarioBytes = 1024 * 1024;
    std::string text(kMaxScenarioBytes + 1, '\0');
    f.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer sets the fail and end flags, which is the normal case here.
    // Only bad() marks a real read error.
    if (f.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    // Cuts the buffer to the bytes actually read, so its zero filling does not reach the parser.
    // If the extra byte was filled as well, the file is over the limit.
    text.resize(size_t(f.gcount()));
    if (text.size() > kMaxScenarioBytes) {
        *error = path + ": larger than 1 MB";
        return false;
    }
    std::string why;
    if (!parseScenario(text, out, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

} // namespace lab
