// The line monitor: a full-screen table of the WAN miniport's lines, kept up
// to date from the drivers' trace texts.
#include "tools/trace/zorvath.h"
#include "records/le_bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Sizes the line table and bounds the line numbers: 0 to 99 are valid.
constexpr int kMaxLines = 100;
constexpr int kColumns = 80;

// The text fields include room for the terminating zero, so user holds 28 characters and number
// 64. The setters cut their input to these sizes.
struct MoniLine {
    uint32_t lineNumber;
    uint32_t state;
    uint32_t chargeSum;
    char user[29];
    char number[65];
    char protocol[7];
    char speed[8];
};

// Indexed by the state number given to moniSetState, so the order is fixed: 0 is idle, 4
// connected, 8 shorthold. Each text fills the ten columns of the state cell.
const char* const kStates[] = {"   Idle   ", "   Dial   ", " Proceed  ", "  Alert   ", " Connect  ",
                               "   Ring   ", " Disconn  ", "  Reject  ", "Shorthold ", "  Resume  "};
// The titles stand over the columns the setters write to: state at 5, number at 15, protocol at
// 33, speed at 39, user at 52. The text has to end before column 72, where the clock starts.
const char kHeader[] = "Line   State   Connected-Address Proto Speed Charge User/Cause        ";

struct Monitor {
    Console* console = nullptr;
    bool taken = false;
    int bufferRows = 0;
    // Lines that can be drawn now. moniClearScreen cuts this to the console's height, while
    // portCount keeps the uncut figure.
    int rows = 30;
    int portCount = 30; // rows asked for by the last port count; more than the console shows
    bool replay = false;
    // Time of day, in milliseconds, of the last record that set the clock during replay; -1 until
    // there is one.
    int64_t lastPacedMs = -1;
    uint32_t nextSequence = 0;
    MoniLine lines[kMaxLines] = {};
};
Monitor g_moni;

using le::rd16;
using le::rd32;

// Fetches the system console on first use, unless moniReset has already put another one in place.
Console* con() {
    if (!g_moni.console) g_moni.console = systemConsole();
    return g_moni.console;
}

// Row 0 holds the header and the clock, line n is on row n + 1. A line beyond the
// rows shown draws nothing: a terminal puts a row below its last one on the last
// row, where it would overwrite the cells of another line.
void moniWrite(int x, int y, const char* text, int length) {
    if (y < 0 || y > g_moni.rows) return;
    con()->write(x, y, text, length);
}

// The blank fill also wipes what a longer earlier value left in the cell. Text beyond the width is
// cut, so an overlong number cannot run into the protocol column.
void moniGotoXYWrite(int x, int y, const char* text, int width) {
    // A cell is written whole: the text, blank-filled to its width.
    char cell[kColumns + 1];
    if (width > kColumns) width = kColumns;
    int n = int(strnlen(text, size_t(width)));
    std::memcpy(cell, text, size_t(n));
    std::memset(cell + n, ' ', size_t(width - n));
    moniWrite(x, y, cell, width);
}

// The length is what remains of the 80 columns, so x must not exceed kColumns.
void moniClearToEol(int x, int y) {
    char blanks[kColumns];
    std::memset(blanks, ' ', sizeof blanks);
    moniWrite(x, y, blanks, kColumns - x);
}

void moniDrawRowLabel(int line) {
    char label[16];
    snprintf(label, sizeof label, "%3d ", line);
    moniClearToEol(0, line + 1);
    moniWrite(0, line + 1, label, 4);
}

// One console row goes to the header, so a buffer of 25 rows leaves 24 lines. The last check turns
// a negative result, as from a buffer of 0 rows, into 0.
void moniClearScreen() {
    if (g_moni.rows > g_moni.bufferRows - 1) g_moni.rows = g_moni.bufferRows - 1;
    if (g_moni.rows > kMaxLines) g_moni.rows = kMaxLines;
    if (g_moni.rows < 0) g_moni.rows = 0;
    con()->clearScreen();
}

// The screen is cleared first because that step also settles rows, which the label loop counts
// down from. Cells other than the labels stay blank until later records fill them.
void moniDrawHeader() {
    moniClearScreen();
    for (int line = g_moni.rows - 1; line >= 0; --line)
        moniDrawRowLabel(line);
    moniWrite(0, 0, kHeader, int(sizeof kHeader - 1));
}

// Has to run before the first moniDrawHeader, which needs bufferRows. The taken flag is set after
// success, so on failure the exit path finds nothing to restore.
void moniInitConsole() {
    if (!con()->take(&g_moni.bufferRows)) {
        errPrintf("stdout not connected to console\n");
        cleanupExit(1);
    }
    g_moni.taken = true;
    std::memset(g_moni.lines, 0, sizeof g_moni.lines);
}

void moniShowClock(int hour, int minute, int second) {
    char buf[16];
    // The remainders keep each field to two digits, so the text fits the eight columns from 72 to
    // 79, as in " 9:05:07".
    snprintf(buf, sizeof buf, "%2d:%02d:%02d", hour % 100, minute % 100, second % 100);
    moniWrite(72, 0, buf, 8);
}

void moniShowRecordTime(uint64_t fileTime) {
    LocalTime lt = fileTimeToLocal(fileTime);
    moniShowClock(lt.hour, lt.minute, lt.second);
    if (!g_moni.replay) return;
    int64_t ms = ((int64_t(lt.hour) * 60 + lt.minute) * 60 + lt.second) * 1000 + lt.ms;
    // Replay follows the rhythm of the recording: a gap over 100 ms is slept through, but for 2
    // seconds at most, so a gap of 7000 ms waits 2000. When the time of day steps back, as at
    // midnight, there is no wait and pacing goes on from the new time.
    if (g_moni.lastPacedMs >= 0 && ms >= g_moni.lastPacedMs) {
        int64_t diff = ms - g_moni.lastPacedMs;
        if (diff > 100) sleepMs(uint32_t(std::min<int64_t>(diff, 2000)));
    }
    g_moni.lastPacedMs = ms;
}

// The setters index the line table without a check of their own, so the parsers must call this
// before using a line number from a text.
bool lineOk(int line) {
    return line >= 0 && line < kMaxLines;
}

// With a text, its leading digits are shown and added to the line's sum; with null, the sum so far
// is shown, or blanks when it is zero. "123 units" shows 123 and adds 123.
void moniSetCharge(int line, const char* text) {
    MoniLine& l = g_moni.lines[line];
    char cell[16];
    if (text) {
        int n = 0;
        while (std::isdigit(static_cast<unsigned char>(text[n])))
            ++n;
        // More than five digits would not fit the cell: such a charge is shown as blanks and not
        // added.
        if (n <= 5) {
            char digits[8] = {};
            std::memcpy(digits, text, size_t(n));
            snprintf(cell, sizeof cell, "%5s ", digits);
            l.chargeSum += uint32_t(std::strtoul(digits, nullptr, 10));
        } else {
            snprintf(cell, sizeof cell, "      ");
        }
    } else if (l.chargeSum) {
        snprintf(cell, sizeof cell, "%5u  ", unsigned(l.chargeSum)); // the cell shows its first 6 characters
    } else {
        snprintf(cell, sizeof cell, "      ");
    }
    moniGotoXYWrite(46, line + 1, cell, 6);
}

// The state must be an index into kStates, 0 to 9. Going idle first wipes the row behind the
// label, then puts the charge sum back, so the cost of the call stays readable after it ends.
void moniSetState(int line, uint32_t state) {
    if (state == 0) {
        moniClearToEol(5, line + 1);
        moniSetCharge(line, nullptr);
    }
    moniGotoXYWrite(5, line + 1, kStates[state], 10);
    g_moni.lines[line].lineNumber = uint32_t(line);
    g_moni.lines[line].state = state;
}

// The text up to the last quote of `rest`, cut to `max` characters.
std::string upToLastQuote(const char* rest) {
    // The last quote is taken so that a quote inside the name survives: "a'b' ok" yields "a'b".
    // Without a quote the whole text is returned.
    const char* q = std::strrchr(rest, '\'');
    return q ? std::string(rest, size_t(q - rest)) : std::string(rest);
}

void moniSetNumber(int line, const char* rest) {
    std::string n = upToLastQuote(rest);
    MoniLine& l = g_moni.lines[line];
    snprintf(l.number, sizeof l.number, "%s", n.c_str());
    moniGotoXYWrite(15, line + 1, l.number, 18);
}

// For data calls the protocol is the part between the first two dashes, cut to six characters:
// "Data - X.75 -" gives "X.75". Other known services show their own name, and an unknown text
// blanks the cell.
void moniSetProtocol(int line, const char* text) {
    char cell[7] = "      ";
    if (std::strncmp(text, "Data", 4) == 0) {
        const char* a = std::strstr(text, "- ");
        if (a) {
            a += 2;
            const char* b = std::strstr(a, " -");
            size_t n = b ? size_t(b - a) : 0; // no second dash: nothing shown
            if (n > 6) n = 6;
            std::memcpy(cell, a, n);
        }
    } else if (!std::strncmp(text, "Modem", 5) || !std::strncmp(text, "Voice", 5) ||
               !std::strncmp(text, "Telex", 5) || !std::strncmp(text, "Video", 5) ||
               !std::strncmp(text, "Fax ", 4)) {
        std::memcpy(cell, text, 5);
    } else if (!std::strncmp(text, "BTX", 3)) {
        std::memcpy(cell, " BTX", 4);
    }
    MoniLine& l = g_moni.lines[line];
    std::memcpy(l.protocol, cell, 7);
    moniGotoXYWrite(33, line + 1, cell, 6);
}

// The word need not end at its length, as the caller points into a longer text; the length alone
// limits the copy.
void moniSetConnectProtocol(int line, const char* word, size_t length) {
    char cell[7] = "      ";
    std::memcpy(cell, word, std::min<size_t>(length, 6));
    MoniLine& l = g_moni.lines[line];
    std::memcpy(l.protocol, cell, 7);
    moniGotoXYWrite(33, line + 1, cell, 6);
}

void moniSetSpeed(int line, const char* text) {
    char cell[8] = "       ";
    int n = 0;
    // The limit of seven digits leaves the last byte of the cell as its terminator.
    while (std::isdigit(static_cast<unsigned char>(text[n])) && n < 7) {
        cell[n] = text[n];
        ++n;
    }
    // "64 kbit/s" shows as "64 k".
    if (text[n] && text[n + 1] == 'k' && n + 1 < 7) cell[n + 1] = 'k';
    MoniLine& l = g_moni.lines[line];
    std::memcpy(l.speed, cell, 8);
    moniGotoXYWrite(39, line + 1, cell, 7);
}

void moniSetUser(int line, const char* text, const char* word) {
    std::string name = upToLastQuote(text);
    MoniLine& l = g_moni.lines[line];
    snprintf(l.user, sizeof l.user, "%s", name.c_str());
    char cell[29];
    std::memset(cell, ' ', 28);
    cell[28] = 0;
    std::memcpy(cell, l.user, std::strlen(l.user));
    size_t wl = std::strlen(word);
    if (wl > 28) wl = 28;
    // The result word is laid over the right end of the cell, so a long name gives way to it: with
    // " FAIL", the first 23 of the 28 columns remain for the name.
    std::memcpy(cell + 28 - wl, word, wl);
    moniGotoXYWrite(52, line + 1, cell, 28);
}

// Protocol and speed of a dialling or called-by text, behind the number.
void protocolAndSpeed(int line, const char* afterNumber) {
    // The service follows the first dash and the speed follows the last one. In " - Data - X.75 -
    // 64 kbit/s" these are "Data - X.75 - 64 kbit/s" and "64 kbit/s". The length checks keep the
    // step of two characters inside the string.
    const char* first = std::strchr(afterNumber, '-');
    const char* last = std::strrchr(afterNumber, '-');
    if (first && std::strlen(first) >= 2) moniSetProtocol(line, first + 2);
    if (last && std::strlen(last) >= 2) moniSetSpeed(line, last + 2);
}

bool startsWith(const char* s, const char* p) {
    return std::strncmp(s, p, std::strlen(p)) == 0;
}

void moniParseCallLine(const char* text) {
    if (!startsWith(text, "Line ")) return;
    const char* p = text + 5;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return;
    long line = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Further digits are skipped once the value is large, which prevents overflow and still
        // leaves a number that lineOk refuses.
        if (line < 1000000) line = line * 10 + (*p - '0');
        ++p;
    }
    if (*p != ' ' || !lineOk(int(line))) return;
    int ln = int(line);
    MoniLine& l = g_moni.lines[ln];
    if (startsWith(p, " ==> LINE_CALL_STATE__")) {
        const char* s = p + std::strlen(" ==> LINE_CALL_STATE__");
        if (startsWith(s, "IDLE"))
            moniSetState(ln, 0);
        else if (startsWith(s, "CONNECTED"))
            moniSetState(ln, 4);
        else if (startsWith(s, "DISCONNECTED"))
            moniSetState(ln, 6);
    } else if (startsWith(p, " ==> Shorthold ")) {
        const char* s = p + std::strlen(" ==> Shorthold ");
        if (startsWith(s, "established"))
            moniSetState(ln, 8);
        else if (startsWith(s, "connection reestablished"))
            moniSetState(ln, 4);
    } else if (startsWith(p, " ==> AUTH for user '")) {
        const char* name = p + std::strlen(" ==> AUTH for user '");
        // The user name may contain blanks, so the verdict is looked for at the last one.
        const char* lastBlank = std::strrchr(name, ' ');
        if (lastBlank && startsWith(lastBlank, " ok"))
            moniSetUser(ln, name, " OK");
        else if (lastBlank && startsWith(lastBlank, " failed"))
            moniSetUser(ln, name, " FAIL");
    } else if (startsWith(p, " ==> SD_AUTH for '")) {
        const char* name = p + std::strlen(" ==> SD_AUTH for '");
        const char* lastBlank = std::strrchr(name, ' ');
        if (lastBlank && startsWith(lastBlank, " successful"))
            moniSetUser(ln, name, " OK");
        else if (lastBlank && startsWith(lastBlank, " rejected"))
            moniSetUser(ln, name, " FAIL");
        else if (lastBlank && startsWith(lastBlank, " MODE"))
            moniSetUser(ln, name, " TOKEN");
    } else if (startsWith(p, " ==> NumberChecking enabled,")) {
        if (startsWith(p + std::strlen(" ==> NumberChecking enabled,"), " REJECT ")) moniSetState(ln, 7);
    } else if (startsWith(p, " ==> Dialing '")) {
        const char* num = p + std::strlen(" ==> Dialing '");
        // Dialling out of shorthold resumes the connection and keeps its charge sum; from another
        // state a new call begins and the sum restarts at 0.
        if (l.state == 8) {
            moniSetState(ln, 9);
        } else {
            moniSetState(ln, 1);
            moniSetCharge(ln, nullptr);
            l.chargeSum = 0;
        }
        moniSetNumber(ln, num);
        // If the closing quote is missing, the empty end of the text is passed on, and the
        // protocol and speed cells stay as they are.
        const char* q = std::strrchr(num, '\'');
        protocolAndSpeed(ln, q ? q + 1 : num + std::strlen(num));
    } else if (startsWith(p, " ==> Called by '")) {
        const char* num = p + std::strlen(" ==> Called by '");
        moniSetState(ln, 5);
        moniSetNumber(ln, num);
        moniSetCharge(ln, nullptr);
        const char* q = std::strrchr(num, '\'');
        protocolAndSpeed(ln, q ? q + 1 : num + std::strlen(num));
    } else if (startsWith(p, " ==> called ")) {
        const char* dash = std::strchr(p + std::strlen(" ==> called "), '-');
        if (dash && startsWith(dash + 1, " Charging ") &&
            std::isdigit(static_cast<unsigned char>(dash[1 + std::strlen(" Charging ")])))
            moniSetCharge(ln, dash + 1 + std::strlen(" Charging "));
    } else if (startsWith(p, " ==> detect X.75 ")) {
        // Phrased like a dialling text so that moniSetProtocol cuts "X.75" out of it.
        moniSetProtocol(ln, "Data - X.75 -");
    } else if (startsWith(p, " ==> detect V.120 ")) {
        moniSetProtocol(ln, "Data - V.120 -");
    }
}

void moniParsePortCount(const char* text) {
    const char* key = "idiInit - PortCount = 0x";
    if (!startsWith(text, key)) return;
    // The count is hexadecimal: "1e" means 30 lines.
    unsigned long count = std::strtoul(text + std::strlen(key), nullptr, 16);
    if (count > unsigned(kMaxLines)) count = kMaxLines; // the monitor keeps 100 lines
    // Compared with the count asked for before, not with the rows the console could
    // show of it: the same count again changes nothing and keeps the screen.
    if (int(count) != g_moni.portCount) {
        g_moni.portCount = int(count);
        // The wanted count goes in uncut; moniDrawHeader then reduces it to what the console can
        // show.
        g_moni.rows = int(count);
        moniDrawHeader();
    }
}

void moniParseConnect(const char* text) {
    if (!startsWith(text, "Line ")) return;
    const char* p = text + 5;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return;
    long line = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (line < 1000000) line = line * 10 + (*p - '0');
        ++p;
    }
    if (!lineOk(int(line)) || !startsWith(p, " ==> DCD on - CONNECT ")) return;
    const char* word = p + std::strlen(" ==> DCD on - CONNECT ");
    const char* blank = std::strchr(word, ' ');
    size_t wl = blank ? size_t(blank - word) : std::strlen(word);
    moniSetConnectProtocol(int(line), word, wl);
    // The speed is read four characters on from the blank after the protocol word; the length
    // check keeps that position inside the text.
    if (blank && std::strlen(blank) >= 4) moniSetSpeed(int(line), blank + 4);
}

} // namespace

// The index is the record's class minus one, so case 8 handles class 9. The text must already have
// its tokens expanded, since the parsers compare plain wording.
void moniParseText(int classIndex, const char* text) {
    switch (classIndex) {
    case 0:
        moniParseCallLine(text);
        break;
    case 1:
        break; // moniParseClass2: accepted, nothing shown
    case 8:
        moniParsePortCount(text);
        break;
    case 18:
        moniParseConnect(text);
        break;
    default:
        break;
    }
}

// Forgets the lines, the sequence and the taken flag without restoring a console that is in use.
// With a null console, the next drawing call fetches the system one.
void moniReset(Console* console) {
    g_moni = Monitor{};
    g_moni.console = console;
}

// Consumes the whole records at the front of the buffer, moves an incomplete rest to the start and
// returns its size in count, so that the caller can append to it. The file name serves just to
// tell replay from live tracing.
void moniParseBuffer(const char* fileName, uint8_t* buffer, uint32_t* count) {
    if (!g_moni.taken) {
        moniInitConsole();
        moniDrawHeader();
    }
    g_moni.replay = fileName != nullptr;
    if (!g_moni.replay) {
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        moniShowClock(t.tm_hour, t.tm_min, t.tm_sec);
    }
    uint32_t pos = 0, n = *count;
    static char text[dbgrec::kMaxData + 1];
    static char expanded[8 * (dbgrec::kMaxData + 1)];
    while (n - pos >= dbgrec::kHeaderSize) {
        const uint8_t* p = buffer + pos;
        if (rd16(p + 10) != dbgrec::kNewFormMarker) {
            errPrintf("cannot accept old style debug messages\n");
            cleanupExit(1);
        }
        uint16_t size = rd16(p + 8);
        uint32_t len = uint32_t(dbgrec::recordLength(size));
        // Must come before the length test below: an oversized record would otherwise pass for an
        // incomplete one, or overrun the text buffer.
        if (size > dbgrec::kMaxData) {
            errPrintf("corrupted input, size %ld\n", long(len));
            cleanupExit(1);
        }
        if (n - pos < len) break;
        // Advancing before the filters lets each continue below move on to the next record.
        pos += len;
        uint16_t type = rd16(p + 14);
        // The high byte is the class and the low four bits the kind: 0x0903 is class 9, kind 3, a
        // text record.
        int cls = type >> 8, kind = type & 0x0F;
        if (cls < 1 || cls > 32) {
            errPrintf("corrupted input, msgType %04x\n", type);
            continue;
        }
        if (kind == 1 || kind == 2) continue;
        uint32_t seq = rd32(p + 16);
        // Skips records older than those already handled: after number 5 has been taken in order,
        // 6 is expected and another 5 is dropped.
        if (seq < g_moni.nextSequence) continue;
        g_moni.nextSequence = std::max(g_moni.nextSequence + 1, seq);
        if (kind != 3) continue;
        std::memcpy(text, p + dbgrec::kHeaderSize, size);
        text[size] = 0;
        // The drivers write call states as tokens: match what they mean.
        expandTokenText(text, expanded, sizeof expanded);
        int classIndex = cls - 1;
        if (classIndex == 0) {
            uint64_t t = uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32;
            // A time whose upper half is zero is not shown and does not affect the pacing.
            if (t >> 32) moniShowRecordTime(t);
        }
        moniParseText(classIndex, expanded);
    }
    // The rest may overlap its new place, hence memmove.
    if (pos && pos < n) std::memmove(buffer, buffer + pos, n - pos);
    *count = n - pos;
}

void moniRestoreConsole(int exitCode) {
    // Makes the call harmless when the console was never taken or has already been given back.
    if (!g_moni.taken) return;
    // The wait has to precede the restore, which is followed by clearing the screen. Live runs and
    // failed replays end without it.
    if (g_moni.replay && exitCode == 0) sleepMs(5000); // the final state stays visible
    con()->restore();
    con()->clearScreen();
    g_moni.taken = false;
}
