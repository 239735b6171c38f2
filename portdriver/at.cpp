// AT command line, dispatcher, modem state lifecycle and the responses.
#include "portdriver/at.h"

#include "portdriver/portfn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs the modem side of a port: it takes the bytes written in command mode, executes the AT line
// they form and puts the answer into the port's receive ring. atWrite feeds atScan, which gathers
// a raw line across writes and normalises it; atCmd then walks its letters, and atResult words the
// result. Answers pass through atRspQueue, which sends them at once or holds them for the response
// timer. atEscScan and its timer find the escape sequence that leads from data back to commands.
// All of this works on one PortContext, whose lock the timer callbacks take themselves and atDrop
// lets go for a moment. To end a call, atDrop must come before atResetState, which forgets the
// channel.
constexpr uint32_t kEscGuardMs = 1000;

// Indexed by ModemState, so the order must follow the MS_ values.
const char* const kStateNames[] = {"IDLE",    "COMMAND",  "DIALING",   "DIAL_DELAY", "DIALING_ESCAPE", "OFFERED",
                                   "ANSWERED", "CONNECTED", "DATA",     "ESCAPE",     "DISCONN"};

bool echoOn(const PortContext* p) {
    // Init commands run without echo, whatever E says. Outside the four states below nothing is
    // echoed either, so typed bytes do not mix with a call's data.
    if (!p->profile.E || p->profile.initFlag) return false;
    uint8_t s = p->ModemState;
    return s == MS_COMMAND || s == MS_DIALING_ESCAPE || s == MS_OFFERED || s == MS_ESCAPE;
}

void atEcho(PortContext* p, uint8_t c) {
    if (!echoOn(p)) return;
    if (c == 0x08) {
        // Steps back, overwrites the character with a space and steps back again, which wipes it
        // from a terminal's screen.
        static const uint8_t kRubout[3] = {0x08, ' ', 0x08};
        RxEnq(p, kRubout, 3);
    } else {
        RxEnq(p, &c, 1);
    }
}

void ruboutAlways(PortContext* p) {
    // Goes through atEcho, so with echo off nothing is sent here either.
    atEcho(p, 0x08);
}

// The raw line after AT into the command line; false for an open quote.
bool normalise(PortContext* p) {
    AtState& a = p->at;
    bool quoted = false;
    uint32_t o = 0;
    // Starts behind the "AT". Outside quotes blanks and control characters go and letters become
    // lower case, which the cases in atCmd rely on; inside quotes case and blanks stay. 'ATD "Ab
    // c" 12' gives 'd"Ab c"12'.
    for (uint32_t i = 2; i < a.rawCount; ++i) {
        uint8_t c = uint8_t(a.rawLine[i]);
        if (c == '"') {
            quoted = !quoted;
            a.cmdLine[o++] = char(c);
        } else if (quoted) {
            if (c >= 0x20) a.cmdLine[o++] = char(c);
        } else if (c > 0x20) {
            a.cmdLine[o++] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
    }
    a.cmdLine[o] = 0;
    if (quoted) {
        PT(18, "[%s] atScan: miss \"", p->name);
        // Emptied so that a later A/ finds nothing to repeat instead of half a command.
        a.cmdLine[0] = 0;
        return false;
    }
    return true;
}

void stopAtTimers(PortContext* p) {
    // The response and dial delay timers are not stopped here; atResetState deals with those two
    // separately.
    sysTimerStop(&p->at.escTimer);
    sysTimerStop(&p->at.ringTimer);
}

void lowerRing(PortContext* p) {
    if (*p->modemStatus & MSR_RI) portMsrUpdate(p, MSR_RI, 0);
}

// DCD, its change bit and its event cleared without telling the port user a change.
void dcdOffSilently(PortContext* p) {
    *p->modemStatus &= uint8_t(~(MSR_DCD | MSR_DDCD));
    *p->eventWord &= ~(EV_RLSD | EV_RLSDS);
    p->modemStateEvents &= ~EV_RLSDS;
}

int atReset(PortContext* p, const char** c) {
    PT(18, "[%s] RESET:", p->name);
    int32_t n = atNum(c);
    if (n == 0) n = 1;                  // Z0 means profile 1
    if (n < 0) n = p->profile.number;   // Z alone: the current one, profile 0 too
    // Checked before the call is dropped, so Z17 answers ERROR and leaves a running call alone.
    if (n > 16) return RC_ERROR;
    // Uses p->channel, which atResetState clears, so the two cannot change places.
    atDrop(p, 99);
    atResetState(p);
    p->at.incoming = 0;
    dcdOffSilently(p);
    EvNfy(p);
    atSetup(p, uint32_t(n));
    return RC_OK;
}

int atHook(PortContext* p, const char** c) {
    PT(18, "[%s] HOOK:", p->name);
    int32_t n = atNum(c);
    // H1 and H2 are accepted without effect; H and H0 go on to hang up.
    if (n == 1 || n == 2) return RC_OK;
    if (n >= 3) return RC_ERROR;
    atDrop(p, 98);
    atResetState(p);
    p->at.incoming = 0;
    dcdOffSilently(p);
    EvNfy(p);
    return RC_OK;
}

int atOnline(PortContext* p, const char** c) {
    PT(18, "[%s] ONLINE:", p->name);
    int32_t n = atNum(c);
    if (n > 1) return RC_ERROR;
    if (p->ModemState != MS_CONNECTED && p->ModemState != MS_ESCAPE) return RC_ERROR;
    // A fax port goes on-line only into a class-1 call: class 2 and a port
    // whose class-1 call has ended have no data phase to return to, and in
    // DATA a fax port has no escape sequence, so every later command line
    // would be taken as fax data. Such a port answers as without a call.
    if (p->portMode == PM_FAX && !fax1Active(p)) return RC_ERROR;
    // Kept because the state becomes DATA before fax1Online runs, and a refusal has to restore
    // CONNECTED or ESCAPE, whichever it was.
    const uint8_t before = p->ModemState;
    p->ModemState = MS_DATA;
    if (p->portMode != PM_FAX) return RC_OK;
    int r = fax1Online(p);
    // A refused ATO leaves the port in command mode: in DATA a fax port has
    // no escape sequence, and every later command line would be taken as
    // fax data.
    if (r == RC_ERROR && p->ModemState == MS_DATA) p->ModemState = before;
    return r;
}

int flagCmd(const char** c, uint8_t* flag) {
    int32_t n = atNum(c);
    *flag = n > 0 ? 1 : 0;
    return RC_OK;
}

// $F, %C, -J: a letter, then a number up to `max` (no digits: 0).
int rangedCmd(const char** c, char letter, int32_t max, uint8_t* value) {
    if (**c != letter) return RC_ERROR;
    ++*c;
    int32_t n = atNum(c);
    if (n < 0) n = 0;
    // Out of range leaves the stored value as it was: with a limit of 4, "$F5" answers ERROR and
    // keeps the old setting.
    if (n > max) return RC_ERROR;
    *value = uint8_t(n);
    return RC_OK;
}

void skipDigits(const char** c) {
    while (**c >= '0' && **c <= '9') ++*c;
}

} // namespace

const char* atStateName(uint8_t state) {
    return state < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[state] : "FATAL";
}

void atDrop(PortContext* p, int reason) {
    ChannelRecord* ch = p->channel;
    const IsdnOps* ops = Vcomm.isdnOps;
    // Without a channel there is nothing to drop, so callers need not test for a call first.
    if (!ch || !ops) return;
    auto drop = reinterpret_cast<IsdnDropFn>(ops->slot[kIsdnDrop]);
    // The caller holds the lock, and it is released around the ISDN call. Other code can change
    // the port meanwhile, so what was read from it before atDrop may be out of date afterwards.
    sysQLockRelease(&p->lock);
    drop(p, ch, uint8_t(reason), 1);
    sysQLockAcquire(&p->lock);
}

void atLinesDown(PortContext* p) {
    p->at.incoming = 0;
    // Unlike dcdOffSilently this goes through portMsrUpdate rather than editing the status and
    // event words directly.
    portMsrUpdate(p, MSR_DCD, 0);
}

// ---- command line --------------------------------------------------------------------------

int atScan(PortContext* p, const uint8_t* data, uint32_t length) {
    // Returns 0 for a bad line, 1 when there is nothing to execute yet, 2 for A/ and 3 for a
    // complete line in cmdLine.
    AtState& a = p->at;
    uint8_t st = p->ModemState;
    // A write while a call is being set up aborts it, and its bytes are not read as a command. The
    // 1 returned keeps atWrite from adding a second result to NO CARRIER.
    if (st == MS_DIALING || st == MS_DIAL_DELAY || st == MS_ANSWERED) {
        atDrop(p, 98);
        atResetState(p);
        atLinesDown(p);
        atResult(p, RC_NOCARRIER);
        return 1;
    }
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        // Flow control bytes do not enter the line: XOFF sets the stop, and XON or another byte
        // lifts it.
        if (c == 0x11 || c == 0x13) {
            p->xoffStop = c == 0x13;
            continue;
        }
        p->xoffStop = 0;
        if (c == 0x08) {
            // With exactly two characters, the finished "AT", a backspace does nothing. So the
            // prefix cannot be taken apart: a count of 3 falls to 2 and stays there.
            if (a.rawCount == 1 || a.rawCount >= 3) {
                --a.rawCount;
                atEcho(p, 0x08);
            }
            continue;
        }
        if (c == 0x0D) {
            if (a.rawCount == 0) continue;
            // A lone "A" is rubbed out and gives no result.
            if (a.rawCount == 1) {
                a.rawCount = 0;
                ruboutAlways(p);
                continue;
            }
            if ((a.rawLine[0] | 0x20) != 'a' || (a.rawLine[1] | 0x20) != 't') {
                a.rawCount = 0;
                return 0;
            }
            atEcho(p, c);
            bool ok = normalise(p);
            a.rawCount = 0;
            // Bytes behind the CR in the same write are not read, so one write executes at most
            // one line. An open quote makes this 0, which atWrite answers with ERROR.
            return ok ? 3 : 0;
        }
        if (a.rawCount == 0) {
            // Until an A arrives, other bytes are skipped without echo.
            if (c == 'A' || c == 'a') {
                a.rawLine[0] = 'a';
                a.rawCount = 1;
                atEcho(p, c);
            }
            continue;
        }
        if (a.rawCount == 1) {
            if (c == '/') {
                atEcho(p, c);
                a.rawCount = 0;
                // A/ works without a CR: cmdLine still holds the last command, and atCmd runs it
                // again. With none there, the input is dropped without a result.
                if (!a.cmdLine[0]) return 1;
                std::memcpy(a.rawLine + 2, a.cmdLine, std::strlen(a.cmdLine));
                return 2;
            }
            // A repeated A keeps waiting for the T, so "AAT" still starts a line.
            if (c == 'A' || c == 'a') {
                atEcho(p, c);
            } else if (c == 'T' || c == 't') {
                a.rawLine[1] = 't';
                a.rawCount = 2;
                atEcho(p, c);
            } else {
                a.rawCount = 0;
                ruboutAlways(p);
            }
            continue;
        }
        // Stops while one place in rawLine is still free. The whole line is given up, with the
        // rest of this write, and answered with ERROR.
        if (a.rawCount >= kAtLineSize - 1) {
            PT(18, "[%s] atScan: line too long", p->name);
            a.rawCount = 0;
            return 0;
        }
        a.rawLine[a.rawCount++] = char(c);
        atEcho(p, c);
    }
    return 1;
}

void atWrite(PortContext* p, const uint8_t* data, uint32_t length) {
    // Answers still held back go out first, or the echo and the result of the new command would
    // overtake them.
    atRspFlush(p);
    int r = atScan(p, data, length);
    if (r == 1) return;
    if (r == 2 || r == 3)
        atResult(p, atCmd(p));
    else
        atResult(p, RC_ERROR);
}

int atCmd(PortContext* p) {
    AtState& a = p->at;
    AtProfile& f = p->profile;
    PT(18, "[%s] atCmd: '%s'", p->name, a.cmdLine);
    const char* c = a.cmdLine;
    int result = RC_OK;
    // The first failure ends the line. Settings made by the letters before it stay: in "E0X9" the
    // echo is off although the line answers ERROR.
    while (*c && (result == RC_OK || result == RC_NONE)) {
        char letter = *c++;
        int r = RC_OK;
        switch (letter) {
        case ';': break;
        case '#': r = atCid(p, &c); break;
        case '$': r = rangedCmd(&c, 'f', 4, &f.dollarF); break;
        case '%': r = rangedCmd(&c, 'c', 3, &f.pctC); break;
        case '-': r = rangedCmd(&c, 'j', 1, &f.dashJ); break;
        case '&': r = atAmp(p, &c); break;
        case '+': {
            // A '+' at the end of the line gives 0 and thus an error, without stepping past the
            // terminator.
            char n = *c ? *c++ : 0;
            if (n == 'a')
                r = atA8(p, &c);
            else if (n == 'f')
                r = f.initFlag ? RC_ERROR : faxCmd(p, &c);
            else if (n == 'i')
                r = atPlusI(p, &f, &c);
            else if (n == 'm')
                r = atPlusM(p, &c);
            else
                r = RC_ERROR;
            break;
        }
        case '=':
        case '?':
        case 's': r = atSReg(p, &c, letter); break;
        case '\\': r = atBackslash(p, &c); break;
        case 'a':
            // Init commands run while the profile is being set up, so the letters that act on a
            // call do nothing then. A and H let the line go on, while D, O and Z end it.
            if (f.initFlag) break;
            return atAnswer(p);
        case 'b':
        case 'l':
        case 'm':
        case 'n':
        case 'y': skipDigits(&c); break;
        case 'd':
            if (f.initFlag) return RC_OK;
            return atDial(p, &c);
        case 'e': r = flagCmd(&c, &f.E); break;
        case 'h':
            if (f.initFlag) {
                skipDigits(&c);
                break;
            }
            r = atHook(p, &c);
            break;
        case 'i':
            skipDigits(&c);
            if (!f.initFlag) {
                char text[sizeof Vcomm.ModemID + 8];
                std::snprintf(text, sizeof text, "\r\n%s\r\n", Vcomm.ModemID);
                atPrint(p, text);
            }
            break;
        case 'o':
            if (f.initFlag) return RC_OK;
            return atOnline(p, &c);
        // P and T both leave 0x10 set and differ in 0x20: from 0, P gives 0x30 and a T after it
        // 0x10.
        case 'p': f.S[14] |= 0x30; break;
        case 'q': r = flagCmd(&c, &f.Q); break;
        case 't': f.S[14] = uint8_t((f.S[14] & ~0x20) | 0x10); break;
        case 'v': r = flagCmd(&c, &f.V); break;
        case 'x': {
            int32_t n = atNum(&c);
            // Unlike E, Q and V, X needs its number: X alone is an error, not X0.
            if (n < 0 || n > 4)
                r = RC_ERROR;
            else
                f.X = uint8_t(n);
            break;
        }
        case 'z':
            // atReset calls atSetup, which runs the init commands; a Z among them would otherwise
            // start that over without end.
            if (f.initFlag) return RC_OK;
            // Returns at once, as atSetup clears cmdLine, the very text `c` points into.
            return atReset(p, &c);
        default:
            PT(18, "[%s] atCmd: bad cmd", p->name);
            r = RC_ERROR;
            break;
        }
        result = r;
    }
    return result;
}

// ---- escape sequence -----------------------------------------------------------------------

int atEscScan(PortContext* p, const uint8_t* data, uint32_t length) {
    AtState& a = p->at;
    // Milliseconds of the tick count, compared by their difference so that
    // the wrap of the 32-bit count every 49.7 days does not matter. A last
    // write time of 0 is the one that opening the port set: no write yet,
    // which meets the guard (else the first escape of a call in the second
    // after a wrap went unseen). A write in the tick count's millisecond 0
    // is kept as 1, or the next write would take it for none and skip its
    // guard.
    uint32_t now = uint32_t(sysTickMs());
    // The unsigned difference survives the wrap: from 0xFFFFFF00 to 0x00000200 it is 0x300, or 768
    // ms, too short for the guard.
    uint32_t prev = a.lastWriteTime;
    a.lastWriteTime = now ? now : 1;
    uint8_t s2 = p->profile.S[2];
    // An S2 of 128 or more switches the escape off. The write time above is recorded even then.
    if (s2 >= 128 || !length) return 0;
    // Only the first escape character needs the second of silence before it. The next ones may
    // come in the same write or in later ones.
    if (a.escCount == 0 && (data[0] != s2 || (prev && now - prev < kEscGuardMs))) return 0;
    uint32_t i = 0;
    bool end = false;
    while (a.escCount < 3 && i < length) {
        if (data[i] != s2) {
            end = true;
            break;
        }
        ++a.escCount;
        ++i;
    }
    if (!end) {
        // Restarted by each write that fits the sequence so far, so the second of silence counts
        // from the last one. "+++" alone leaves the count at 3 for atEsc to find.
        sysTimerStart(&a.escTimer, kEscGuardMs);
        // Data behind the third character breaks the sequence, in the same write ("+++A") or in a
        // later one, where the loop above does not run and i stays 0.
        end = a.escCount >= 3 && i < length;
    }
    if (end) {
        a.escCount = 0;
        a.rawCount = 0;
        sysTimerStop(&a.escTimer);
    }
    return 0;
}

void atEsc(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    sysQLockAcquire(&p->lock);
    PT(12, "[%s] ESC Timer fired: ESC count %d", p->name, int(p->at.escCount));
    // The state may have left DATA while the timer ran, and the count may be below three. Either
    // way the sequence is forgotten without an answer. On success the channel is kept, so ATO can
    // return to the call.
    if (p->ModemState == MS_DATA && p->at.escCount == 3) {
        PT(18, "[%s] atEsc: OK", p->name);
        p->ModemState = MS_ESCAPE;
        atResult(p, RC_OK);
    } else {
        PT(18, "[%s] atEsc: TO", p->name);
    }
    p->at.escCount = 0;
    sysQLockRelease(&p->lock);
}

// ---- state lifecycle -------------------------------------------------------------------------

void atResetState(PortContext* p) {
    AtState& a = p->at;
    sysTimerStop(&a.dialDelayTimer);
    // Answers of the ending call still reach the application, ahead of whatever the caller reports
    // next.
    atRspFlush(p);
    a.rawCount = 0;
    a.escCount = 0;
    stopAtTimers(p);
    lowerRing(p);
    portTxReset(p);
    // A break does not outlive its call: its end is not sent to the next one,
    // and the next call can send a break of its own.
    sysTimerStop(&p->breakTimer);
    p->breakActive = 0;
    p->channel = nullptr;
    // Nor does a class-1 call: its "Fax1" timer would run on after ATH and
    // end the port's next call (or give the application a stray result).
    faxStop(p);
    p->callDirection = 0;
    p->ModemState = MS_COMMAND;
    uint64_t now = 0;
    KeQuerySystemTime(&now);
    p->lastCallEnd = now;
    if (p->profile.number == 14 && (Vcomm.Fixes & 0x2)) p->portMode = PM_MODEM;
    // If the receive ring was moved to another buffer, the port goes back to its own.
    if (p->rxInternal && p->rx.buffer != p->rxInternal) portSetRxRing(p, p->rxInternal, p->rxInternalSize);
    p->adapterCts = 1;
    p->txRequest = 0;
    TxPurge(p);
    // The queue is empty now: a write of the port user that waits for room
    // learns it (the transmit-empty event), or it would wait for good, as
    // nothing is sent any more that could make room.
    TxNfy(p);
}

void atEnterEscape(PortContext* p) {
    // Clears the line, the timers and the transmitter as atResetState does, but keeps the channel
    // and the state, as the call goes on. The caller sets MS_ESCAPE.
    atRspFlush(p);
    p->at.rawCount = 0;
    p->at.escCount = 0;
    stopAtTimers(p);
    lowerRing(p);
    portTxReset(p);
}

void atHangup(PortContext* p, int reason) {
    atDrop(p, reason);
    atResetState(p);
    atLinesDown(p);
    // Comes last because atResetState has just set adapterCts, and the line is to be worked out
    // from the new state.
    portCtsUpdate(p);
}

void atShut(PortContext* p) {
    enum { NONE, ESCAPE, HANGUP, RESET };
    // Rows are &Q, columns &D: &Q0 with &D0 does nothing, &Q0 with &D1 goes to command mode, &Q1
    // with &D0 hangs up, and &D3 resets in every row. The masks below keep both indices inside the
    // table.
    static constexpr uint8_t kAction[4][4] = {
        {NONE, ESCAPE, HANGUP, RESET},
        {HANGUP, ESCAPE, HANGUP, RESET},
        {HANGUP, HANGUP, HANGUP, RESET},
        {HANGUP, HANGUP, HANGUP, RESET},
    };
    uint8_t q = p->profile.ampQ & 3;
    uint8_t d = p->profile.ampD & 3;
    uint8_t st = p->ModemState;
    switch (kAction[q][d]) {
    case HANGUP:
        // A call still being set up is dropped here, an established one in the branch below. In
        // other states, such as COMMAND or OFFERED, hanging up does nothing and sends no OK.
        if (st == MS_DIALING || st == MS_DIAL_DELAY || st == MS_DIALING_ESCAPE || st == MS_ANSWERED) {
            PT(18, "[%s] SHUT: %s", p->name, atStateName(st));
            atDrop(p, 99);
            atResetState(p);
            atLinesDown(p);
            atResult(p, RC_OK);
        } else if (st == MS_CONNECTED || st == MS_DATA || st == MS_ESCAPE) {
            PT(18, "[%s] SHUT: %s", p->name, atStateName(st));
            // The fax side must hear of it before atHangup, whose atResetState stops the fax.
            if (p->portMode == PM_FAX) faxHangup(p);
            atHangup(p, 98);
            atResult(p, RC_OK);
        }
        break;
    case ESCAPE:
        if (st == MS_DATA) {
            atEnterEscape(p);
            p->ModemState = MS_ESCAPE;
            atResult(p, RC_OK);
        }
        break;
    case RESET: {
        PT(18, "[%s] RESET:", p->name);
        atDrop(p, 99);
        atResetState(p);
        p->at.incoming = 0;
        dcdOffSilently(p);
        EvNfy(p);
        // Loads the current profile again, like ATZ without a number, but sends no OK.
        atSetup(p, p->profile.number);
        break;
    }
    default: break;
    }
}

void atInit(PortContext* p, int newPort) {
    AtState& a = p->at;
    PT(18, "[%s] atInit: < NewPort=%d", p->name, newPort);
    a.escCount = 0;
    a.lastWriteTime = 0;
    msgqInit(&a.rspQueue, a.rspArea, sizeof a.rspArea);
    // On the first call the timers are not set up yet and must not be stopped; on later calls a
    // running one has to stop before it is initialised again.
    if (a.timersReady) {
        sysTimerStop(&a.escTimer);
        sysTimerStop(&a.rspTimer);
        sysTimerStop(&a.dialDelayTimer);
        sysTimerStop(&a.ringTimer);
    }
    sysTimerInit(&a.escTimer, atEsc, p, "Esc", p->name);
    sysTimerInit(&a.rspTimer, atRspTimer, p, "Rsp", p->name);
    sysTimerInit(&a.dialDelayTimer, atDialDelay, p, "DialDelay", p->name);
    sysTimerInit(&a.ringTimer, atRingTimer, p, "Ring", p->name);
    sysDpcInit(&a.answerDpc, atAutoAnswer, p);
    a.timersReady = 1;
    p->adapterCts = 1;
    // A port that is not new keeps its profile and mode, and just its queue, timers and escape
    // state start afresh.
    if (newPort) atSetup(p, p->profileNumber);
    PT(18, "[%s] atInit: >", p->name);
}

void atSetup(PortContext* p, uint32_t n) {
    if (n > 16) n = 1;
    PT(18, "[%s] atSetup: < Profile=%d", p->name, int(n));
    // Wipes initFlag with the rest, so it is set only after the profile is loaded.
    std::memset(static_cast<void*>(&p->profile), 0, sizeof p->profile);
    atLoadProfile(p, &p->profile, n);
    p->portMode = p->profile.mode;
    p->ModemState = MS_COMMAND;
    p->callDirection = 0;
    p->faxClass = 0;
    p->flowMode = p->profile.ampK;
    p->readDelay = 0;
    p->readThreshold16 = 0;
    p->txPacing = 0;
    p->splitSize = 0;
    p->channel = nullptr;
    msgqReset(&p->at.rspQueue);
    faxSetup(p);
    if (p->initCmds[0]) {
        PT(18, "[%s] atSetup: init commands present: %s", p->name, p->initCmds);
        // Mutes echo and atPrint and makes atCmd skip call commands while the stored text runs
        // through the same scanner as typed input.
        p->profile.initFlag = 1;
        // Bounded by the array, so a text that fills it without a terminator is not read past its
        // end.
        size_t len = strnlen(p->initCmds, sizeof p->initCmds);
        int r = atScan(p, reinterpret_cast<const uint8_t*>(p->initCmds), uint32_t(len));
        // The stored text may lack its CR. A 1 means that the line is still open, and this closes
        // it.
        if (r == 1) r = atScan(p, reinterpret_cast<const uint8_t*>("\r"), 1);
        if (r == 3) {
            PT(18, "[%s] atSetup: apply init commands: %s", p->name, p->initCmds);
            // The result is not reported: a bad command ends the init line there, and the settings
            // made before it stay.
            atCmd(p);
        } else {
            PT(18, "[%s] atSetup: applying init commands failed: %d", p->name, r);
        }
    }
    p->profile.initFlag = 0;
    p->at.rawCount = 0;
    std::memset(p->at.rawLine, 0, sizeof p->at.rawLine);
    // Cleared so that A/ cannot repeat the init commands as if the user had typed them.
    std::memset(p->at.cmdLine, 0, sizeof p->at.cmdLine);
    PT(18, "[%s] atSetup: >", p->name);
}

void atClose(PortContext* p) {
    AtState& a = p->at;
    faxStop(p);
    // The queue and timers exist only after atInit; the fax is stopped in either case.
    if (!a.timersReady) return;
    sysTimerStop(&a.rspTimer);
    // Waiting answers are thrown away here, while atResetState sends them.
    msgqReset(&a.rspQueue);
    a.rawCount = 0;
    a.escCount = 0;
    stopAtTimers(p);
    lowerRing(p);
    portTxReset(p);
}

// ---- responses -------------------------------------------------------------------------------

namespace {

struct ResultText {
    const char* numeric;
    const char* verbose;
};
// Indexed by result code 0 to 10, the range atResult lets through. Numeric texts are for V0,
// verbose ones for V1.
constexpr ResultText kResults[11] = {{"0", "OK"},         {"1", "CONNECT"},     {"2", "RING"},
                                     {"3", "NO CARRIER"}, {"4", "ERROR"},       {"5", "CONNECT"},
                                     {"6", "NO DIALTONE"}, {"7", "BUSY"},       {"8", "NO ANSWER"},
                                     {"9", "CONNECT"},    {"10", "DELAYED"}};
// A result code, then what to report for it at X0 to X4. BUSY (7) becomes NO CARRIER (3) up to X2
// and stays BUSY at X3 and X4; NO ANSWER (8) shows at X4 alone.
constexpr uint8_t kLevelMap[3][6] = {{6, 3, 3, 6, 3, 6}, {7, 3, 3, 3, 7, 7}, {8, 3, 3, 3, 3, 8}};

int levelMap(int code, uint8_t x) {
    // Keeps 1 + x within the six columns. Codes without a row pass unchanged.
    if (x > 4) return code;
    for (const auto& row : kLevelMap)
        if (row[0] == code) return row[1 + x];
    return code;
}

void logRsp(PortContext* p, const char* text, uint32_t length) {
    char printable[128];
    atLogText(text, length, printable, sizeof printable);
    PT(18, "[%s] atRsp: '%s'", p->name, printable);
}

uint32_t rspDelay(const PortContext* p) {
    return p->profile.curRspDelay;
}

} // namespace

void atLogText(const char* text, uint32_t length, char* buffer, uint32_t size) {
    uint32_t o = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const char* rep = nullptr;
        char one[2] = {text[i], 0};
        switch (uint8_t(text[i])) {
        case '\r':
        case '\n': rep = "."; break;
        case 0x11: rep = "<xon>"; break;
        case 0x13: rep = "<xoff>"; break;
        case 0x18: rep = "<18>"; break;
        default: rep = one; break;
        }
        size_t n = std::strlen(rep);
        if (n == 0) n = 1; // a zero byte is copied as it is
        // Counts the terminator and stops before a piece that does not fit, so a name is not cut:
        // with size 8, "ab" and an XOFF would need 2 + 6 + 1 = 9, and the text ends at "ab".
        if (o + n + 1 > size) break;
        std::memcpy(buffer + o, rep, n);
        o += uint32_t(n);
    }
    if (size) buffer[o < size ? o : size - 1] = 0;
}

void atRsp(PortContext* p, const char* text, uint32_t length) {
    char printable[128];
    atLogText(text, length, printable, sizeof printable);
    PT(18, "[%s] atRsp: send '%s'", p->name, printable);
    RxEnq(p, reinterpret_cast<const uint8_t*>(text), length);
}

void atRspFlush(PortContext* p) {
    AtState& a = p->at;
    // Before atInit the queue is not set up, so there is nothing to look at.
    if (!a.timersReady) return;
    sysTimerStop(&a.rspTimer);
    uint32_t n = 0;
    while (uint8_t* e = msgqPeek(&a.rspQueue, &n)) {
        char text[kAtRspAreaSize];
        // Copied out first, as msgqFree gives the entry's place back to the queue before the text
        // is sent.
        std::memcpy(text, e, n);
        msgqFree(&a.rspQueue);
        atRsp(p, text, n);
    }
}

void atRspQueue(PortContext* p, const char* text, uint32_t length) {
    AtState& a = p->at;
    uint32_t d = rspDelay(p);
    if (p->portMode == PM_FAX) {
        uint32_t fd = d;
        // When the fax side claims the text, older answers go out at once and this one waits for
        // the fax delay. Otherwise the delay it left in `fd` replaces the profile's.
        if (faxRspDelay(p, text, &fd)) {
            atRspFlush(p);
            msgqPut(&a.rspQueue, text, length);
            sysTimerStart(&a.rspTimer, fd);
            return;
        }
        d = fd;
    }
    if (d == 0 || length > kAtRspAreaSize - 4) {
        // A receive ring too full to take the response (the application
        // reads nothing while the call ends) would drop it whole: it waits in
        // the queue until the application has read the ring.
        const bool fits = uint64_t(p->rx.count) + length <= p->rx.size;
        if (!fits && a.timersReady && length <= kAtRspAreaSize - 4 && msgqPut(&a.rspQueue, text, length)) {
            char printable[128];
            atLogText(text, length, printable, sizeof printable);
            PT(18, "[%s] atRsp: delayed '%s'", p->name, printable);
            // A running timer is left alone, or a steady flow of answers would keep pushing it
            // back.
            if (!sysTimerRunning(&a.rspTimer)) sysTimerStart(&a.rspTimer, 10);
            return;
        }
        // Texts already waiting go first, to keep the order.
        if (msgqPeek(&a.rspQueue, nullptr)) atRspFlush(p);
        atRsp(p, text, length);
        return;
    }
    // A full queue is emptied to the application early, delay or not, so that the new text finds
    // room and the order holds.
    if (!msgqPut(&a.rspQueue, text, length)) {
        atRspFlush(p);
        msgqPut(&a.rspQueue, text, length);
    }
    char printable[128];
    atLogText(text, length, printable, sizeof printable);
    // The running timer serves this text too, as atRspTimer starts itself again while entries are
    // left.
    if (sysTimerRunning(&a.rspTimer)) {
        PT(18, "[%s] atRsp: delayed '%s'", p->name, printable);
        return;
    }
    if (msgqPeek(&a.rspQueue, nullptr)) {
        PT(18, "[%s] atRsp: delayed '%s'", p->name, printable);
        sysTimerStart(&a.rspTimer, d);
    }
}

void atRspText(PortContext* p, const char* text) {
    atRspQueue(p, text, uint32_t(std::strlen(text)));
}

void atRspTimer(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    sysQLockAcquire(&p->lock);
    AtState& a = p->at;
    uint32_t n = 0;
    uint8_t* e = msgqPeek(&a.rspQueue, &n);
    PT(12, "[%s] Response Timer fired: %s", p->name, e ? "Response available" : "No response");
    // Sends one answer per firing, and only once the application has read the receive ring empty,
    // so answers arrive apart from each other.
    if (e && p->rx.count == 0) {
        char text[kAtRspAreaSize];
        std::memcpy(text, e, n);
        msgqFree(&a.rspQueue);
        atRsp(p, text, n);
    }
    if (msgqPeek(&a.rspQueue, nullptr)) {
        uint32_t d = rspDelay(p);
        // Also reached when the ring was not empty and nothing was sent: the timer then tries
        // again, after 10 ms if the profile has no delay.
        sysTimerStart(&a.rspTimer, d ? d : 10);
    }
    sysQLockRelease(&p->lock);
}

void atResult(PortContext* p, int code) {
    // Codes outside the table are dropped without a text, and Q silences the rest. Commands still
    // take effect under Q.
    if (code < 0 || code > 10 || p->profile.Q) return;
    code = levelMap(code, p->profile.X);
    char text[160];
    if (p->profile.V) {
        const AtProfile& f = p->profile;
        char extra[120] = "";
        if (code == RC_RING) {
            // The modes that add the caller to RING. Modes 3 and 7 show it again at CONNECT, in
            // RspConn, while 2 and 6 show it there only; mode 9 gives it with the first ring.
            switch (f.cidMode) {
            case 1:
            case 3: std::snprintf(extra, sizeof extra, " CID: %s", f.lastCaller); break;
            case 5:
            case 7: std::snprintf(extra, sizeof extra, " CID: %s DAD: %s", f.lastCaller, f.lastCalled); break;
            case 9:
                if (p->at.ringCount == 1) std::snprintf(extra, sizeof extra, " NMBR=%s", f.lastCaller);
                break;
            default: break;
            }
        }
        std::snprintf(text, sizeof text, "\r\n%s%s\r\n", kResults[code].verbose, extra);
    } else {
        std::snprintf(text, sizeof text, "%s\r", kResults[code].numeric);
    }
    uint32_t len = uint32_t(std::strlen(text));
    logRsp(p, text, len);
    atRspQueue(p, text, len);
}

void RspConn(PortContext* p, const UpInfo* info) {
    const AtProfile& f = p->profile;
    if (f.Q) return;
    char verbose[120];
    char numeric[16];
    // X0 reports the bare CONNECT, or 1, whatever the speed.
    if (f.X == 0) {
        std::snprintf(verbose, sizeof verbose, "CONNECT");
        std::snprintf(numeric, sizeof numeric, "1");
    } else {
        uint32_t speed = f.speed;
        int idx = atSpeedIndex(speed);
        if (idx < 0) {
            PT(18, "[%s] RspConn: unknown speed: %d", p->name, int(speed));
            // An unknown speed is reported as 64000, so that the index, and the number made from
            // it, stay valid.
            speed = 64000;
            idx = atSpeedIndex(speed);
        }
        // Speed codes start at 9, so the speed at index 3 is reported as 12.
        std::snprintf(numeric, sizeof numeric, "%d", idx + 9);
        // The detailed form needs the modem's line data; without `info` the plain speed is shown.
        if (info && f.bsV && (f.callProtocol == 4 || f.callProtocol == 5))
            std::snprintf(verbose, sizeof verbose, "CONNECT %s/%s/%d:TX/%d:RX", normName(info->norm),
                          ecName(info->ecFlags), int(info->txRate), int(info->rxRate));
        else
            std::snprintf(verbose, sizeof verbose, "CONNECT %d", int(speed));
    }
    char extra[120] = "";
    if (p->at.incoming && f.V) {
        if (f.cidMode == 2 || f.cidMode == 3)
            std::snprintf(extra, sizeof extra, " CID: %s", f.lastCaller);
        else if (f.cidMode == 6 || f.cidMode == 7)
            std::snprintf(extra, sizeof extra, " CID: %s DAD: %s", f.lastCaller, f.lastCalled);
    }
    char text[260];
    if (f.V)
        std::snprintf(text, sizeof text, "\r\n%s%s\r\n", verbose, extra);
    else
        std::snprintf(text, sizeof text, "%s\r", numeric);
    uint32_t len = uint32_t(std::strlen(text));
    logRsp(p, text, len);
    atRspQueue(p, text, len);
}

void atCidTexts(PortContext* p) {
    const AtProfile& f = p->profile;
    if (f.cidMode != 8) return;
    SysTimeFields t{};
    sysLocalTime(&t);
    char text[120];
    // Month and day, two digits each: 5 March gives 0305.
    std::snprintf(text, sizeof text, "\r\nDATE = %02d%02d\r\n", t.month, t.day);
    atRspText(p, text);
    std::snprintf(text, sizeof text, "\r\nTIME = %02d%02d\r\n", t.hour, t.minute);
    atRspText(p, text);
    // An empty caller number is reported as "P", while an empty name leaves out its line
    // altogether.
    std::snprintf(text, sizeof text, "\r\nNMBR = %s\r\n", f.lastCaller[0] ? f.lastCaller : "P");
    atRspText(p, text);
    if (f.callingName[0]) {
        std::snprintf(text, sizeof text, "\r\nNAME = %s\r\n", f.callingName);
        atRspText(p, text);
    }
}

void atPrint(PortContext* p, const char* text) {
    if (p->profile.initFlag) return;
    // The text below skips the response queue, so waiting answers are sent first to keep the
    // order. Q and V do not matter here.
    atRspFlush(p);
    RxEnq(p, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)));
}
