// Fax class 1 (and the class-1 side of 1.0): the application runs T.30, the
// port switches the channel's DSP modem between modulations with mode and
// sync messages, turns the application's DLE-framed frames and page data into
// messages for the adapter and the adapter's data and control indications
// into the DLE-framed stream and result codes, and watches the exchange with
// the "Fax1" timer.
#include "dsp/dsp_fax.h"
#include "portdriver/at.h"
#include "portdriver/callparms.h"
#include "portdriver/fax.h"
#include "portdriver/portfn.h"
#include "portdriver/trace.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kTypeData = 8;  // N_DATA
constexpr uint16_t kTypeEData = 9; // N_EDATA
// Mode, sync, V.34 set-up and control requests go out with this type, while frames and page data
// go out with kTypeData. Incoming control indications carry kTypeEData and are routed to fax1Kick.
constexpr uint16_t kTypeUData = 10; // N_UDATA

constexpr uint8_t DLE = 0x10;
constexpr uint8_t ETX = 0x03;
// After a DLE this byte stands for two DLE data bytes: putData writes it when +FDD is on, and the
// write side expands it.
constexpr uint8_t SUB = 0x1A;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t EOT = 0x04;
// Takes the place of ETX after the closing DLE of a V.34 frame that did not end well.
constexpr uint8_t FERR = 0x07;
// Escape-queue entry of bytes that go to the application as they stand.
constexpr uint8_t kRawEntry = 0xFF;

// `code` is the number the application gives to +FTM, +FRM, +FTH and +FRH. `bit` serves twice, as
// the position in the txMods and rxMods sets and as the low bits of the mode word; `flags` become
// the high byte of that word. Codes such as 73 and 74 share a bit and differ in the flags alone.
struct Modulation {
    uint8_t code;
    uint8_t bit;
    uint8_t flags;
};
// The V.21 entry has to stay first because startV21 takes kModulations[0]. The order is also the
// order of the list that a test command such as +FTM=? returns.
constexpr Modulation kModulations[] = {{3, 2, 0x00},    {24, 3, 0x20},  {48, 4, 0x20},   {72, 5, 0x00},  {73, 9, 0x20},
                                       {74, 9, 0x60},   {96, 6, 0x00},  {97, 10, 0x20},  {98, 10, 0x60}, {121, 11, 0x20},
                                       {122, 11, 0x60}, {145, 12, 0x20}, {146, 12, 0x60}};
// Indexed by Modulation::bit, not by code. Code 96 has bit 6 and so 24 bytes: 24 * 8 bits in 20 ms
// is 9600 bit/s. Code 146 has bit 12 and so 36 bytes, which is 14400 bit/s.
constexpr uint8_t kBytesPer20ms[13] = {0, 32, 32, 6, 12, 18, 24, 30, 36, 18, 24, 30, 36};
constexpr uint8_t kV21Bit = 2;

// Indexed by the F1_ phase value, so a phase added to the enum needs its name at the same position
// here.
const char* kPhaseNames[] = {"IDLE", "DCD ", "CTS ", "XMIT", "RECV", "TERM", "TOV8",
                             "V8  ", "TOCT", "CTRL", "TOPR", "PRI ", "TODI", "DISC"};

// Returns a literal for a known indication and otherwise formats into the caller's buffer, so the
// result must not outlive `b`.
const char* ctrlName(uint8_t c, char* b, uint32_t n) {
    switch (c) {
    case kDspIndSync: return "SYNC   ";
    case kDspIndDcdOff: return "DCD_OFF";
    case kDspIndDcdOn: return "DCD_ON ";
    case kDspIndCtsOff: return "CTS_OFF";
    case kDspIndCtsOn: return "CTS_ON ";
    case kDspIndCiDetected: return "CI_DET ";
    case kDspIndToneDetected: return "TONEDET";
    default: std::snprintf(b, n, "ILL_CTRL(%02x)", c); return b;
    }
}

const char* dataName(uint8_t k, char* b, uint32_t n) {
    static const char* names[] = {"DATA", "FLUSHED_DATA", "HDLC", "ABORTED_HDLC", "WRONG_CRC_HDLC", "FLUSHED_HDLC"};
    if (k < 6) return names[k];
    std::snprintf(b, n, "ILL_DATA(%02x)", k);
    return b;
}

// Carries the buffer that fax1PhaseName needs for an unknown phase. The returned text may point
// into this object, so it is good for as long as the object lives and until its next call.
struct PhaseText {
    char b[20];
    const char* operator()(uint8_t phase) { return fax1PhaseName(phase, b, sizeof b); }
};

Fax1State& st(PortContext* p) {
    return p->fax.f1;
}

bool isClass10(const PortContext* p) {
    return p->faxClass == FAX_CLASS10;
}

// Gives null for a number that is not in the table; modulationCmd answers that with ERROR.
const Modulation* findCode(int32_t code) {
    for (const Modulation& m : kModulations)
        if (m.code == code) return &m;
    return nullptr;
}

// Builds the 16-bit mode of a reconfigure message. For code 98 (bit 10, flags 0x60) received
// without HDLC the result is 0x6000 | 10 = 0x600A; the transmit and HDLC bits are added on top.
uint16_t modeWord(bool tx, bool hdlc, const Modulation& m) {
    return uint16_t((tx ? kDspModeTransmit : 0) | (hdlc ? kDspModeHdlc : 0) | (m.flags << 8) | m.bit);
}

// ---- timer ----------------------------------------------------------------------------------------
void startTimer(PortContext* p, uint8_t reason, uint32_t ms) {
    Fax1State& f = st(p);
    if (!f.timerReady) return;
    sysTimerStop(&f.timer);
    f.timerReason = reason;
    sysTimerStart(&f.timer, ms);
}

// The reason is cleared along with the timer: a callback that still runs after the stop finds 0
// and does nothing, unless a new wait has begun by then.
void stopTimer(PortContext* p) {
    Fax1State& f = st(p);
    f.timerReason = 0;
    if (f.timerReady) sysTimerStop(&f.timer);
}

// The port waits for the application: the +FIT timer, when set.
void dteTimer(PortContext* p) {
    // Any other wait ends here too, even when fitTime is 0 and nothing new is started. That is why
    // callers use this as the last step after a state change. The time is in seconds, so 30
    // becomes 30000 ms.
    stopTimer(p);
    if (st(p).up && p->fax.fitTime) startTimer(p, 4, uint32_t(p->fax.fitTime) * 1000);
}

// ---- output to the application ---------------------------------------------------------------------
struct Out {
    // Collects bytes for the application in a buffer of fixed size and sends nothing itself.
    // dataInd fills the buffer passed to fax1Recv, whose count goes back to the caller; other
    // users have a local buffer and pass it to toApp. Bytes beyond `size` are dropped.
    PortContext* p;
    uint8_t* buf;
    uint32_t size;
    uint32_t n = 0;
    bool over = false;
    void put(uint8_t b) {
        if (n < size) {
            buf[n++] = b;
        } else if (!over) {
            // Limits the trace to the first dropped byte of this buffer.
            over = true;
            PT(1, "[%s] fax1Recv: overrun", p->name);
        }
    }
    void text(const char* s) {
        while (*s) put(uint8_t(*s++));
    }
};

// Data bytes with every DLE doubled (or, with +FDD, a doubled pair as DLE SUB).
void putData(PortContext* p, Out& o, const uint8_t* d, uint32_t n) {
    // Without +FDD, 41 10 10 42 becomes 41 10 10 10 10 42; with it, the pair shrinks to 41 10 1A
    // 42, and a single 10 still becomes 10 10. A DLE in the last position cannot be judged yet
    // with +FDD, so its first half goes out and rxDle remembers that the second is owed.
    Fax1State& f = st(p);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = d[i];
        // The DLE of the last delivery is already in the stream; this byte decides its partner. A
        // second DLE makes the pair DLE SUB and is used up by that. Anything else closes it as DLE
        // DLE and is then handled as a byte of its own.
        if (f.rxDle) {
            f.rxDle = 0;
            if (b == DLE) {
                o.put(SUB);
                continue;
            }
            o.put(DLE);
        }
        if (b != DLE) {
            o.put(b);
            continue;
        }
        o.put(DLE);
        if (!f.fdd) {
            o.put(DLE);
        } else if (i + 1 < n && d[i + 1] == DLE) {
            o.put(SUB);
            // The second DLE of the pair is covered by the SUB.
            ++i;
        } else if (i + 1 < n) {
            o.put(DLE);
        } else {
            f.rxDle = 1; // completed by the next delivery
        }
    }
}

// Closes a DLE left open by putData when no further data will follow. Without this the DLE of the
// ending would pair with the open one: the application would read one data DLE and then a plain
// ETX, and miss the end.
void completeDle(PortContext* p, Out& o) {
    if (st(p).rxDle) {
        st(p).rxDle = 0;
        o.put(DLE);
    }
}

enum Ending { END_OK, END_ERROR, END_NOCARRIER };
// The result text travels in the same buffer as the DLE ETX, so nothing can come between the end
// of the data and its result. In a V.34 call there is no result text, and both endings other than
// END_OK come out as DLE FERR.
void putEnding(PortContext* p, Out& o, Ending e) {
    completeDle(p, o);
    o.put(DLE);
    if (st(p).v34On) { // a V.34 frame ends with DLE ETX alone, or DLE FERR after a check error
        o.put(e == END_OK ? ETX : FERR);
        return;
    }
    o.put(ETX);
    // The V setting chooses between word results and the numeric ones, 0, 4 and 3.
    bool v = p->profile.V;
    switch (e) {
    case END_OK: o.text(v ? "\r\nOK\r\n" : "0\r"); break;
    case END_ERROR: o.text(v ? "\r\nERROR\r\n" : "4\r"); break;
    case END_NOCARRIER: o.text(v ? "\r\nNO CARRIER\r\n" : "3\r"); break;
    }
}

// The response output is flushed before the bytes are queued, so that a CONNECT given just before
// stays ahead of the frame it announces.
void toApp(PortContext* p, const Out& o) {
    if (!o.n) return;
    atRspFlush(p);
    RxEnq(p, o.buf, o.n);
}

// ---- messages to the adapter --------------------------------------------------------------------------
bool sendMsg(PortContext* p, const uint8_t* d, uint32_t n, uint16_t type) {
    return portXmit(p, d, n, type) != 0;
}

// Sends the requested mode with the silence that must lie before it, counted from the last
// confirmed sync. At least 75 ms are used, unless noDelay is set. With a silence of 200 ms and a
// sync 50 ms ago, 150 ms are left. On failure reconfigRequested stays set, and the caller decides
// what becomes of the request.
bool sendReconfig(PortContext* p) {
    Fax1State& f = st(p);
    uint32_t delay = f.noDelay ? 0 : f.silence < 75 ? 75 : f.silence;
    if (delay && f.lastSync) {
        // Unsigned arithmetic keeps the difference right when the millisecond tick wraps.
        uint32_t elapsed = uint32_t(sysTickMs()) - f.lastSync;
        delay = delay > elapsed ? delay - elapsed : 0;
    }
    // The message holds the delay in eighths of a millisecond in 16 bits. The cap is 8191 ms, and
    // 8191 * 8 = 65528 still fits.
    if (delay > 0xFFFF / 8) delay = 0xFFFF / 8;
    uint16_t d8 = uint16_t(delay * 8);
    const uint8_t msg[kDspReconfigureSize] = {kDspFaxReconfigure,   uint8_t(d8),           uint8_t(d8 >> 8),
                                              uint8_t(f.reqMode),   uint8_t(f.reqMode >> 8), uint8_t(f.modeParam),
                                              uint8_t(f.modeParam >> 8)};
    PT(25, "[%s] fax1SendReconfig: delay %u mode %04x param %u", p->name, unsigned(delay), f.reqMode, f.modeParam);
    if (!sendMsg(p, msg, sizeof msg, kTypeUData)) return false;
    // The adapter's flushed indication takes this down again in dataInd. Until the count is 0,
    // carrier and CTS indications are ignored, because they may still belong to the previous mode.
    ++f.outstanding;
    f.reconfigRequested = 0;
    return true;
}

// A sync is a reconfigure message with mode 0x0800 and no delay. It is counted twice because two
// answers are expected: the flushed indication lowers `outstanding` in dataInd, and the SYNC
// indication lowers `pendingSyncs` in fax1Kick. While a sync is pending, new mode requests are
// noted and not sent.
bool sendSync(PortContext* p) {
    Fax1State& f = st(p);
    const uint8_t msg[kDspReconfigureSize] = {kDspFaxReconfigure, 0, 0, 0x00, 0x08, 0, 0};
    if (!sendMsg(p, msg, sizeof msg, kTypeUData)) return false;
    ++f.outstanding;
    ++f.pendingSyncs;
    // There is no time to count a silence from until the SYNC indication arrives and sets this
    // again.
    f.lastSync = 0;
    return true;
}

// ---- state ------------------------------------------------------------------------------------------------
void resetIdle(PortContext* p) {
    Fax1State& f = st(p);
    stopTimer(p);
    msgqReset(&f.escQueue);
    f.phase = F1_IDLE;
    f.txDle = f.rxDle = 0;
    f.frameLength = 0;
    f.frameOverrun = 0;
    f.silence = f.txSilence = f.rxSilence = 0;
}

// Common start of a modulation in either direction. The function returns RC_NONE because the
// CONNECT comes later, with the CTS or DCD indication or the first data. On a send failure the
// port is left idle in command mode with ERROR.
int startModulation(PortContext* p, bool tx, bool hdlc, const Modulation& m, uint16_t silence) {
    Fax1State& f = st(p);
    stopTimer(p);
    msgqReset(&f.escQueue);
    f.silence = silence;
    f.noDelay = 0;
    f.txSilence = f.rxSilence = 0;
    f.phase = F1_IDLE;
    f.txDle = f.rxDle = 0;
    f.frameLength = 0;
    f.frameOverrun = 0;
    p->ModemState = MS_ESCAPE;
    uint16_t word = modeWord(tx, hdlc, m);
    // The request is recorded first and sent now only when no sync is pending. Otherwise fax1Kick
    // sends it when the last SYNC arrives, and dataInd drops incoming data until then.
    f.reconfigRequested = 1;
    f.reqMode = word;
    // An HDLC transmission is told its bytes per 20 ms, for example 30 for code 121; other modes
    // get 0.
    f.modeParam = tx && hdlc ? kBytesPer20ms[m.bit] : 0;
    if (!f.pendingSyncs && !sendReconfig(p)) {
        f.reconfigRequested = 0;
        dteTimer(p);
        return RC_ERROR;
    }
    f.curMode = word;
    if (tx) {
        f.phase = F1_CTS;
    } else {
        f.phase = F1_DCD;
        // The carrier has 60 seconds to appear before fax1Timer reports NO CARRIER. The transmit
        // branch starts no timer of its own.
        startTimer(p, 1, 60000);
    }
    // Data mode begins before the CONNECT is sent. dcdOn relies on this: it gives CONNECT in
    // MS_DATA alone.
    p->ModemState = MS_DATA;
    return RC_NONE;
}

// V.21 is started with no silence of its own, so the 75 ms minimum of sendReconfig applies.
int startV21(PortContext* p, bool tx) {
    return startModulation(p, tx, true, kModulations[0], 0);
}

// Ends a transmission without giving a result yet. The sync goes out behind the data already sent,
// and the flushed indication that answers it lets dataInd call completeXmit, which gives the OK.
// Callers must therefore send their last data before this call.
void stopXmit(PortContext* p) {
    Fax1State& f = st(p);
    PhaseText pt;
    PT(18, "[%s] fax1StopXmit: Phase %s -> TERM, Config=IDLE", p->name, pt(f.phase));
    stopTimer(p);
    msgqReset(&f.escQueue);
    f.silence = f.txSilence = f.rxSilence = 0;
    f.txDle = f.rxDle = 0;
    f.frameLength = 0;
    p->ModemState = MS_ESCAPE;
    sendSync(p);
    f.phase = F1_TERM;
}

// The flushed indication of the transmission's end arrived in TERM.
void completeXmit(PortContext* p) {
    // This has to come before dteTimer, since it stops the timer.
    resetIdle(p);
    atResult(p, RC_OK);
    dteTimer(p);
}

// DLE ETX (completing a pending DLE) ends a running reception.
bool abortRecv(PortContext* p) {
    // The return value says whether there was something to abort; the result code is left to the
    // caller. While waiting for or receiving a carrier, the stream is closed and the port goes
    // idle. In the V.8 phase only the wait ends. On the V.34 channels the application gets DLE
    // EOT, and phase and modem state stay as they are.
    Fax1State& f = st(p);
    if (f.phase == F1_DCD || f.phase == F1_RECV) {
        // The longest content is three bytes: the second half of an open DLE, then DLE ETX.
        uint8_t b[4];
        Out o{p, b, sizeof b};
        completeDle(p, o);
        o.put(DLE);
        o.put(ETX);
        toApp(p, o);
        resetIdle(p);
        p->ModemState = MS_ESCAPE;
        return true;
    }
    if (f.phase == F1_V8) {
        stopTimer(p);
        p->ModemState = MS_ESCAPE;
        return true;
    }
    if (f.phase >= F1_TOCT && f.phase <= F1_PRI) {
        const uint8_t eot[2] = {DLE, 0x04};
        atRspFlush(p);
        RxEnq(p, eot, 2);
        return true;
    }
    return false;
}

bool v34Indication(PortContext* p, uint8_t ind, const uint8_t* data, uint32_t length);
bool v34Fallback(PortContext* p, uint8_t ind);
void v34Data(PortContext* p, const uint8_t* data, uint32_t length, Out& o);
void v34DcdOff(PortContext* p);
void v34End(PortContext* p);

// The carrier is there and reception begins. The sync raises `outstanding`, so the flushed
// indication that answers it is not taken by dataInd for the end of the carrier; the next one is.
void dcdOn(PortContext* p) {
    Fax1State& f = st(p);
    f.phase = F1_RECV;
    stopTimer(p);
    sendSync(p);
    // An application in command mode (after a V.34 fallback's +FCERROR)
    // gets its CONNECT from the +FRH that it sends next.
    if (p->ModemState == MS_DATA) atResult(p, RC_CONNECT);
}

void ctsDcdOn(PortContext* p, uint8_t ind, const uint8_t* data, uint32_t length) {
    Fax1State& f = st(p);
    // An indication long enough to hold the V.34 state, for channel 'F' (control) or 'G'
    // (primary), belongs to the V.34 call. Any other one while V.34 is on means that the peer does
    // not use it, and the fallback runs.
    if (length > kDspV34StateMin && (data[kDspV34Channel] == 'F' || data[kDspV34Channel] == 'G') && f.v34On) {
        v34Indication(p, ind, data, length);
        return;
    }
    // The fallback returns false when no V.34 channel was running yet. The indication is then
    // handled below as in a plain class-1 call, with v34On already cleared.
    if (f.v34On && v34Fallback(p, ind)) return;
    if (ind == kDspIndCtsOn && f.phase == F1_CTS) {
        f.phase = F1_XMIT;
        atResult(p, RC_CONNECT);
        // The application must begin to write. If +FIT sets no time, 5 seconds are allowed, after
        // which fax1Timer hangs up.
        if (p->fax.fitTime)
            dteTimer(p);
        else
            startTimer(p, 2, 5000);
        return;
    }
    // dataInd may already have moved a page transmission to XMIT on the flushed indication, so a
    // CTS_ON that follows is expected and gives no second CONNECT.
    if (ind == kDspIndCtsOn && f.phase == F1_XMIT) return;
    if (ind == kDspIndDcdOn && f.phase == F1_DCD) {
        dcdOn(p);
        return;
    }
    char cb[20];
    PhaseText pt;
    PT(1, "[%s] fax1CtsDcdOn: unexpected %s in %s", p->name, ctrlName(ind, cb, sizeof cb), pt(f.phase));
}

// ---- escape queue -------------------------------------------------------------------------------------------
// An entry is the data kind and the frame.
void escEnqueue(PortContext* p, uint8_t kind, const uint8_t* d, uint32_t n) {
    Fax1State& f = st(p);
    uint8_t* e = msgqReserve(&f.escQueue, n + 1);
    if (!e) {
        char kb[20];
        PT(1, "[%s] fax1EscapeEnqueue: %s overrun", p->name, dataName(kind, kb, sizeof kb));
        return;
    }
    e[0] = kind;
    // A flushed mark is queued with no data pointer and length 0, so its entry is the kind byte
    // alone.
    if (n) std::memcpy(e + 1, d, n);
    msgqCommit(e);
}

// Delivers the first queued entry (CONNECT, the frame and its ending); false for a flushed mark.
bool escDeliver(PortContext* p, bool connect = true) {
    Fax1State& f = st(p);
    uint32_t n = 0;
    uint8_t* e = msgqPeek(&f.escQueue, &n);
    if (!e || !n) return true;
    // The entry is copied so that its place in the queue is free before anything is sent. Entries
    // come from an area of this same size and therefore fit.
    uint8_t entry[kFax1QueueSize];
    std::memcpy(entry, e, n);
    msgqFree(&f.escQueue);
    // Raw entries hold finished DLE sequences, so their DLEs must not be doubled and no ending is
    // added.
    if (entry[0] == kRawEntry) {
        atRspFlush(p);
        RxEnq(p, entry + 1, n - 1);
        return true;
    }
    // The carrier ended while the application was in command mode. The command that asks for the
    // next frame gets ERROR, and the port goes idle.
    if (entry[0] == kDspFlushedHdlc) {
        atResult(p, RC_ERROR);
        resetIdle(p);
        return false;
    }
    if (connect) atResult(p, RC_CONNECT);
    // Large enough for a frame in which each byte is a DLE and gets doubled, plus the ending with
    // its result text.
    uint8_t b[2 * kFax1QueueSize + 32];
    Out o{p, b, sizeof b};
    putData(p, o, entry + 1, n - 1);
    putEnding(p, o, entry[0] == kDspHdlc ? END_OK : END_ERROR);
    toApp(p, o);
    return true;
}

// A byte of the frame the application writes; the rest of a frame longer than the buffer is dropped.
void frameAdd(PortContext* p, uint8_t b) {
    Fax1State& f = st(p);
    if (f.frameLength < kFax1FrameSize) {
        f.frame[f.frameLength++] = b;
    } else if (!f.frameOverrun) {
        f.frameOverrun = 1;
        PT(1, "[%s] fax1WriteHdlc: overrun", p->name);
    }
}

// ---- V.34 fax (class 1.0) --------------------------------------------------------------------------------------
uint32_t le32(const uint8_t* d) {
    return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}
uint16_t le16(const uint8_t* d) {
    return uint16_t(d[0] | d[1] << 8);
}

bool outgoing(const PortContext* p) {
    return !p->at.incoming;
}

// The V.8 action of the call's direction (+A8E).
uint8_t v8Action(const PortContext* p) {
    return p->profile.a8Sel[outgoing(p) ? 0 : 1];
}

// Role of an outgoing call: the first call-function byte (low five bits 1)
// of the +A8E data; 101 in its top bits makes this side the sender.
uint16_t originateRole(const PortContext* p) {
    const AtProfile& prof = p->profile;
    for (uint8_t i = 0; i < prof.a8DataCount && i < sizeof prof.a8Data; ++i)
        if ((prof.a8Data[i] & 0x1F) == 1) return (prof.a8Data[i] >> 5) == 5 ? 2 : 1;
    return 1;
}

// Role of an incoming call: from the +A8E number list (4 and 5), both when empty.
uint16_t answerRole(const PortContext* p) {
    const AtProfile& prof = p->profile;
    uint16_t role = 0;
    for (uint8_t i = 0; i < prof.a8List1Count && i < 8; ++i) {
        if (prof.a8List1[i] == 4) role |= 1;
        if (prof.a8List1[i] == 5) role |= 2;
    }
    return role ? role : 3;
}

// Tells the adapter the V.34 limits, or with role 0 that V.34 is not wanted. Callers that give
// V.34 up clear v34On before this call for that reason.
bool sendV34Setup(PortContext* p) {
    Fax1State& f = st(p);
    uint16_t role = f.v34On ? f.role : 0;
    // +F34 counts the primary rates in steps of 2400 bit/s and the control rate in steps of 1200.
    // The values 14,1,2 give a maximum of 33600, a minimum of 2400 and a control rate of 2400; the
    // largest product still fits 16 bits.
    uint16_t ctrl = uint16_t(f.f34[2] * 1200), lo = uint16_t(f.f34[1] * 2400), hi = uint16_t(f.f34[0] * 2400);
    uint32_t both = p->fax.txMods & p->fax.rxMods;
    uint8_t caps = 0;
    static constexpr uint8_t kCapBits[4] = {4, 6, 8, 12};
    // A capability counts when it is present in both directions. If bits 4 and 12 are in txMods
    // and rxMods alike, caps becomes binary 1001, or 9.
    for (int i = 0; i < 4; ++i)
        if (both & (1u << kCapBits[i])) caps = uint8_t(caps | 1 << i);
    const uint8_t msg[kDspV34SetupSize] = {kDspFaxV34Setup, uint8_t(role), uint8_t(role >> 8), uint8_t(ctrl),
                                           uint8_t(ctrl >> 8),  uint8_t(lo),   uint8_t(lo >> 8),   uint8_t(hi),
                                           uint8_t(hi >> 8),    uint8_t(lo),   uint8_t(lo >> 8),   uint8_t(hi),
                                           uint8_t(hi >> 8),    0,             caps};
    PT(18, "[%s] fax1V34Setup: role %u rates %u..%u control %u", p->name, role, lo, hi, ctrl);
    return sendMsg(p, msg, sizeof msg, kTypeUData);
}

// The two mark requests carry two parameter bytes, the others go as a single byte. markSent
// records that a change of channel is under way; v34DcdOff moves on when the carrier drops, and
// the next primary-channel indication clears it.
void sendCtrl(PortContext* p, uint8_t request) {
    const uint8_t msg[kDspMarkSize] = {request, 40, 0};
    sendMsg(p, msg, request == kDspFaxSendMark || request == kDspFaxDetectMark ? kDspMarkSize : 1, kTypeUData);
    if (request == kDspFaxSendMark || request == kDspFaxDetectMark) st(p).markSent = 1;
}

// A V.34 channel mode message: no delay, sent once no sync is pending.
void fax1SendMode(PortContext* p, uint16_t mode) {
    Fax1State& f = st(p);
    uint8_t low = uint8_t(mode & kDspModeBits);
    bool tx = mode & kDspModeTransmit;
    f.reqMode = mode;
    // The parameter depends on the channel in the low bits. For primary transmission it is
    // primaryRate * 60, so 840 bytes at rate 14, which is 200 ms of data at 33600 bit/s.
    if (low == 14)
        f.modeParam = 2;
    else if (low == 15 && tx)
        f.modeParam = uint16_t(f.primaryRate * 60);
    else if (tx && (mode & kDspModeHdlc) && low < sizeof kBytesPer20ms)
        f.modeParam = kBytesPer20ms[low];
    else
        f.modeParam = 0;
    f.noDelay = 1;
    f.reconfigRequested = 1;
    f.curMode = mode;
    // With a sync pending, the request waits in reqMode, and fax1Kick sends it once the last SYNC
    // has come.
    if (!f.pendingSyncs) sendReconfig(p);
}

// Rate 1 is 'p' and rate 14 is '}', the same letters v34Command takes from the application. A rate
// outside 1 to 14, such as 0, is reported as '}'.
uint8_t primaryChar(uint8_t rate) {
    return rate >= 1 && rate <= 14 ? uint8_t(0x6F + rate) : 0x7D;
}
// 'n' stands for 1200 bit/s; any value other than 1 is reported as 'o'.
uint8_t controlChar(uint8_t rate) {
    return rate == 1 ? 'n' : 'o';
}

void v34Queue(PortContext* p, const uint8_t* d, uint32_t n) {
    Fax1State& f = st(p);
    uint8_t* e = msgqReserve(&f.escQueue, n + 1);
    if (!e) {
        PT(1, "[%s] fax1V34EscapeRate: overrun", p->name);
        return;
    }
    // Marks the bytes as finished, so escDeliver passes them on without CONNECT, doubling or
    // ending.
    e[0] = kRawEntry;
    std::memcpy(e + 1, d, n);
    msgqCommit(e);
}

// Rate indication: DLE 'm' (control channel) or DLE 'k' (primary), the
// primary rate, and on the control channel its rate (both when they differ).
void fax1V34EscapeRate(PortContext* p) {
    Fax1State& f = st(p);
    uint8_t b[8];
    uint32_t n = 0;
    b[n++] = DLE;
    b[n++] = f.control ? 'm' : 'k';
    b[n++] = DLE;
    b[n++] = primaryChar(f.primaryRate);
    if (f.control) {
        b[n++] = DLE;
        b[n++] = controlChar(f.controlRates[0]);
        if (f.controlRates[1] != f.controlRates[0]) {
            b[n++] = DLE;
            b[n++] = controlChar(f.controlRates[1]);
        }
    }
    // Outside data mode the sequence has to wait for the application. It also waits behind entries
    // already queued, so that the application sees the rate change at the right place between the
    // frames.
    if (p->ModemState != MS_DATA || msgqPeek(&f.escQueue, nullptr)) {
        v34Queue(p, b, n);
        return;
    }
    atRspFlush(p);
    RxEnq(p, b, n);
}

void fax1ReportF34(PortContext* p) {
    Fax1State& f = st(p);
    if (f.controlRates[1] != f.controlRates[0])
        faxRspf(p, "+F34:%d,%d,%d", f.primaryRate, f.controlRates[0], f.controlRates[1]);
    else
        faxRspf(p, "+F34:%d,%d", f.primaryRate, f.controlRates[0]);
}

// The peer's menu as the answering or the originating side reports it.
void fax1ReportA8M(PortContext* p) {
    Fax1State& f = st(p);
    if (!f.v34On) {
        faxRsp(p, "+A8M:0");
        return;
    }
    // The first menu byte depends on both the call direction and which side sends. An outgoing
    // call in which this side is the source reports 81, and one in which it receives reports A1;
    // for incoming calls it is the other way round.
    bool a1 = outgoing(p) ? !f.source : f.source;
    faxRspf(p, "+A8M:%02X85D410", a1 ? 0xA1 : 0x81);
}

// CONNECT in a V.34 call: the application sends and receives frames from now on.
void v34Connect(PortContext* p) {
    fax1ReportF34(p);
    atResult(p, RC_CONNECT);
    p->ModemState = MS_DATA;
}

// The first control-channel indication of the call.
void v34Start(PortContext* p) {
    stopTimer(p);
    uint8_t action = v8Action(p);
    if (action == 0 || action == 1) {
        v34Connect(p);
    } else if ((outgoing(p) && action == 6) || (!outgoing(p) && action == 5)) {
        fax1ReportA8M(p);
        faxRsp(p, "+A8J:1");
        v34Connect(p);
    } else {
        fax1ReportA8M(p);
        atResult(p, RC_OK);
        p->ModemState = MS_ESCAPE;
        dteTimer(p);
    }
    // This follows the choice of modem state because it depends on it: in data mode the rates go
    // out directly, in command mode they are queued for the return to data mode.
    fax1V34EscapeRate(p);
    st(p).phase = F1_CTRL;
}

// Takes the rates and the direction from an indication and then moves the phase on if it is the
// one awaited. A transmit rate other than zero makes this side the source. With tx 33600 and rx 0,
// source is 1 and primaryRate 14; rates above the known range are capped at 14 and 2.
bool v34Indication(PortContext* p, uint8_t ind, const uint8_t* data, uint32_t) {
    Fax1State& f = st(p);
    bool control = data[kDspV34Channel] == 'F';
    uint32_t tx = le32(data + kDspV34TxRate), rx = le32(data + kDspV34RxRate);
    uint32_t rate = (tx ? tx : rx) / 2400;
    f.source = tx != 0;
    f.primaryRate = uint8_t(rate > 14 ? 14 : rate);
    for (int i = 0; i < 2; ++i) {
        uint32_t c = le16(data + kDspV34CtrlRate1 + 2 * i) / 1200;
        f.controlRates[i] = uint8_t(c > 2 ? 2 : c);
    }
    if (control) {
        f.control = 1;
    } else {
        f.control = 0;
        // The change to the primary channel is complete, so the next stay on the control channel
        // starts without a mark.
        f.markSent = 0;
    }
    // No V.34 channel has been entered yet. A carrier on the control channel starts the call's
    // V.34 part; other indications change nothing but the stored rates.
    if (f.phase < F1_TOV8) {
        if (control && ind == kDspIndDcdOn) v34Start(p);
        return true;
    }
    if (f.phase == F1_TOCT && control && ind == kDspIndDcdOn) {
        fax1V34EscapeRate(p);
        f.phase = F1_CTRL;
        return true;
    }
    // The primary channel is ready when the source may send (CTS) or the recipient sees the
    // carrier (DCD).
    if (f.phase == F1_TOPR && !control &&
        ((f.source && ind == kDspIndCtsOn) || (!f.source && ind == kDspIndDcdOn))) {
        fax1V34EscapeRate(p);
        f.phase = F1_PRI;
        return true;
    }
    char cb[20];
    PhaseText pt;
    PT(1, "[%s] fax1CtsDcdOn: unexpected %s %s in %s %s", p->name, ctrlName(ind, cb, sizeof cb),
       control ? "CTRL" : "PRI", pt(f.phase), f.source ? "SRC" : "RCV");
    return true;
}

// A carrier or transmitter without V.34, or V.21 detected: the call goes
// on in V.21. True when that is handled here.
bool v34Fallback(PortContext* p, uint8_t ind) {
    Fax1State& f = st(p);
    char cb[20];
    PhaseText pt;
    PT(18, "[%s] fax1CtsDcdOn: fallback %s in %s", p->name, ctrlName(ind, cb, sizeof cb), pt(f.phase));
    // Cleared before the set-up message is built, so that the message carries role 0.
    f.v34On = 0;
    f.control = 0;
    msgqReset(&f.escQueue);
    sendV34Setup(p);
    if (f.phase < F1_TOCT || f.phase > F1_PRI) return false;
    bool cts = ind == kDspIndCtsOn;
    // The application is in command mode and gets no message here. The port changes to V.21 on its
    // own, transmitting after a CTS indication and receiving otherwise.
    if (p->ModemState != MS_DATA) {
        f.phase = cts ? F1_CTS : F1_DCD;
        fax1SendMode(p, cts ? 0x9002 : 0x1002);
        return true;
    }
    // In data mode the application first has to learn that its V.34 stream is over. The source
    // then gets OK and chooses the next command itself; the recipient is put straight into V.21
    // reception.
    const uint8_t eot[2] = {DLE, EOT};
    atRspFlush(p);
    RxEnq(p, eot, 2);
    if (f.source) {
        resetIdle(p);
        p->ModemState = MS_ESCAPE;
        atResult(p, RC_OK);
        dteTimer(p);
        return true;
    }
    startV21(p, false);
    // startV21 has just set data mode. It is taken back because +FCERROR returns the application
    // to command mode; dcdOn then holds back the CONNECT until the +FRH.
    p->ModemState = MS_ESCAPE;
    atRspText(p, p->profile.V ? "\r\n+FCERROR\r\n" : "+F4\r");
    return true;
}

// DCD_OFF: the end of a channel's carrier moves to the next channel.
void v34DcdOff(PortContext* p) {
    Fax1State& f = st(p);
    if (f.phase == F1_CTRL && !f.source && f.markSent) {
        f.phase = F1_TOPR;
        fax1SendMode(p, 0x180F);
    } else if (f.phase == F1_TOPR && f.source && f.markSent) {
        fax1SendMode(p, 0x900F);
    } else if (f.phase == F1_PRI && !f.source) {
        f.phase = F1_TOCT;
        fax1SendMode(p, 0x180E);
    } else if (f.phase == F1_TODI) {
        v34End(p);
    }
}

// End of a V.34 call: the channel goes quiet (sync), is cleared down, and
// the application gets DLE EOT and OK; reason 5 keeps it from hanging.
void v34End(PortContext* p) {
    Fax1State& f = st(p);
    if (f.phase == F1_DISC) {
        stopTimer(p);
        const uint8_t clear = kDspFaxCleardown;
        sendMsg(p, &clear, 1, kTypeUData);
        const uint8_t eot[2] = {DLE, EOT};
        atRspFlush(p);
        RxEnq(p, eot, 2);
        atResult(p, RC_OK);
        p->ModemState = MS_ESCAPE;
        dteTimer(p);
        return;
    }
    if (f.phase == F1_TODI) {
        sendSync(p);
        startTimer(p, 5, 1000);
        f.phase = F1_DISC;
        return;
    }
    startTimer(p, 5, 1000);
    p->ModemState = MS_ESCAPE;
    f.phase = F1_TODI;
    // With a sync pending or the control channel active, the sync is left to the next call, so
    // that the channel can finish first.
    if (!f.pendingSyncs && !f.control) {
        sendSync(p);
        f.phase = F1_DISC;
    }
}

// Sends the collected frame and looks at whether it hands the line over. The test covers frames on
// the control channel that begin FF 13, as long as no mark request has been made there.
void v34Frame(PortContext* p) {
    Fax1State& f = st(p);
    uint32_t n = f.frameLength;
    if (n) sendMsg(p, f.frame, n, kTypeData);
    f.frameLength = 0;
    f.frameOverrun = 0;
    if (f.phase != F1_CTRL || f.markSent || n < 3 || f.frame[0] != 0xFF || f.frame[1] != 0x13) return;
    uint8_t fcf = f.frame[2];
    // After one of these replies from the recipient the peer leaves the control channel. The mark
    // detection requested here sets markSent, which lets v34DcdOff take the next carrier loss as
    // the change to the primary channel. The codes of the first group count in frames of exactly
    // three bytes, 0xBC at any length.
    if (!f.source && ((n == 3 && (fcf == 0x84 || fcf == 0x8C || fcf == 0xC4 || fcf == 0x1C)) || fcf == 0xBC)) {
        sendCtrl(p, kDspFaxDetectMark);
    } else if (f.source && fcf == 0x81) {
        sendCtrl(p, kDspFaxDetectMark);
        PhaseText pt;
        PT(1, "[%s] fax1WriteHdlc: [DTC] cannot turnaround %s", p->name, pt(f.phase));
        v34End(p);
    }
}

// The DLE command `c` of the application in a V.34 call; true when the write ends.
bool v34Command(PortContext* p, uint8_t c) {
    Fax1State& f = st(p);
    PhaseText pt;
    switch (c) {
    case ETX: v34Frame(p); return false;
    case EOT:
        // A source on the control channel that has made its mark request sends a mark once more
        // before the ending starts.
        if (f.source && f.control && f.markSent) sendCtrl(p, kDspFaxSendMark);
        v34End(p);
        return true;
    case 'h':
        if (f.phase != F1_CTRL) {
            PT(1, "[%s] fax1WriteHdlc: <DLE><MARK> in bad phase %s", p->name, pt(f.phase));
            return false;
        }
        sendCtrl(p, kDspFaxSendMark);
        PT(1, "[%s] fax1WriteHdlc: <DLE><MARK> turnaround polling not supported %s", p->name, pt(f.phase));
        v34End(p);
        return true;
    case 'i':
        if (f.phase == F1_CTRL)
            sendCtrl(p, kDspFaxRetrain);
        else
            PT(1, "[%s] fax1WriteHdlc: <DLE><RTNC> in bad phase %s", p->name, pt(f.phase));
        return false;
    // The source asks for the primary channel. From the control channel a mark goes first and the
    // mode change follows in v34DcdOff; if the control channel is not active, the mode is
    // requested at once.
    case 'k':
        if (!f.source) {
            PT(1, "[%s] fax1WriteHdlc: <DLE><PRI> from recipient", p->name);
        } else if (f.phase == F1_CTRL) {
            f.phase = F1_TOPR;
            if (f.control)
                sendCtrl(p, kDspFaxSendMark);
            else
                fax1SendMode(p, 0x900F);
        } else {
            PT(1, "[%s] fax1WriteHdlc: <DLE><PRI> in bad phase %s", p->name, pt(f.phase));
        }
        return false;
    // The rate letters below only store new limits in f34; this command sends them to the adapter.
    case 'l': sendV34Setup(p); return false;
    case 'm':
        if (!f.source) {
            PT(1, "[%s] fax1WriteHdlc: <DLE><CTRL> from recipient", p->name);
        } else if (f.phase == F1_PRI) {
            f.phase = F1_TOCT;
            fax1SendMode(p, 0x900E);
        } else {
            PT(1, "[%s] fax1WriteHdlc: <DLE><CTRL> in bad phase %s", p->name, pt(f.phase));
        }
        return false;
    case 'n':
    case 'o': f.f34[2] = uint8_t(c - 'n' + 1); return false;
    // 'Q' and 'S' are flow control inside the stream and act like XON and XOFF in fax1Write.
    case 'Q': p->xoffStop = 0; return false;
    case 'S': p->xoffStop = 1; return false;
    default:
        if (c >= 'p' && c <= '}') {
            // 'p' is 1 and '}' is 14. The minimum must not lie above the maximum: with limits 14
            // and 10 in force, 'r' sets the maximum to 3 and pulls the minimum down to 3.
            f.f34[0] = uint8_t(c - 'p' + 1);
            if (f.f34[1] > f.f34[0]) f.f34[1] = f.f34[0];
        }
        return false;
    }
}

// The application's bytes in a V.34 call: frames with DLE ETX and the DLE commands.
void v34Write(PortContext* p, const uint8_t* d, uint32_t length) {
    Fax1State& f = st(p);
    auto add = [p](uint8_t b) { frameAdd(p, b); };
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t b = d[i];
        if (!f.txDle) {
            if (b == DLE)
                f.txDle = 1;
            else
                add(b);
            continue;
        }
        f.txDle = 0;
        if (b == DLE) {
            add(DLE);
        } else if (b == SUB) {
            add(DLE);
            add(DLE);
        } else if (v34Command(p, b)) {
            return;
        }
    }
}

// Frames of a V.34 call: on the control channel, and on the primary channel when receiving.
void v34Data(PortContext* p, const uint8_t* data, uint32_t length, Out& o) {
    Fax1State& f = st(p);
    char kb[20];
    PhaseText pt;
    uint8_t kind = data[length - 1];
    uint32_t n = length - 1;
    if (f.phase != F1_CTRL && !(f.phase == F1_PRI && !f.source)) {
        PT(25, "[%s] fax1Recv: drop %s in %s", p->name, dataName(kind, kb, sizeof kb), pt(f.phase));
        return;
    }
    if (kind != kDspHdlc && kind != kDspWrongCrcHdlc) {
        PT(25, "[%s] fax1Recv: %s in %s", p->name, dataName(kind, kb, sizeof kb), pt(f.phase));
        return;
    }
    // Frames already waiting must go first, so a new one joins the queue even if the application
    // is back in data mode.
    if (msgqPeek(&f.escQueue, nullptr) || p->ModemState == MS_ESCAPE) {
        escEnqueue(p, kind, data, n);
        return;
    }
    if (kind == kDspHdlc)
        PT(18, "[%s] fax1Recv: <%d><DLE><ETX>", p->name, int(n));
    else
        PT(18, "[%s] fax1Recv: <%d><DLE><FERR>", p->name, int(n));
    atRspFlush(p);
    putData(p, o, data, n);
    putEnding(p, o, kind == kDspHdlc ? END_OK : END_ERROR);
}

// ---- commands ----------------------------------------------------------------------------------------------------
bool callUp(PortContext* p, const char* cmd) {
    if (!st(p).up) {
        PT(1, "[%s] fax1+F%s: state is not 'up'", p->name, cmd);
        return false;
    }
    if (!p->channel) {
        PT(1, "[%s] fax1+F%s: not connected", p->name, cmd);
        return false;
    }
    return true;
}

// The silence is not waited for here: the command gives OK at once, and sendReconfig puts the time
// in front of the next modulation. Repeated commands add up, so +FTS=8 and +FTS=4 give 120 ms.
// Setting one direction cancels what was collected for the other.
int silenceCmd(PortContext* p, int kind, int32_t value, bool tx) {
    const char* cmd = tx ? "TS" : "RS";
    dteTimer(p);
    if (kind == FAXK_TEST) {
        faxRsp(p, "0-255");
        return RC_OK;
    }
    if (kind != FAXK_SET) return RC_OK;
    if (!callUp(p, cmd)) return RC_ERROR;
    Fax1State& f = st(p);
    if (tx) {
        f.txSilence = uint16_t(f.txSilence + value * 10);
        f.rxSilence = 0;
    } else {
        f.rxSilence = uint16_t(f.rxSilence + value * 10);
        f.txSilence = 0;
    }
    return RC_OK;
}

// The test form lists the codes whose bit is in the set of this direction; the set form accepts
// just those. The set form ends in a restart of the modem unless the wanted reception is already
// running.
int modulationCmd(PortContext* p, int kind, int32_t value, bool tx, bool hdlc) {
    char cmd[4] = {tx ? 'T' : 'R', hdlc ? 'H' : 'M', 0, 0};
    uint32_t set = tx ? p->fax.txMods : p->fax.rxMods;
    if (kind == FAXK_TEST || kind == FAXK_READ) {
        if (!(p->fax.offered & (1u << FAX_CLASS1))) {
            PT(1, "[%s] fax1+F%s: class 1 not supported", p->name, cmd);
            return RC_ERROR;
        }
        if (kind == FAXK_READ) {
            faxRsp(p, "3");
            return RC_OK;
        }
        // The full table gives 41 characters with its commas, so the buffer has room to spare.
        char text[80] = "";
        for (const Modulation& m : kModulations) {
            if (!(set & (1u << m.bit))) continue;
            char one[8];
            std::snprintf(one, sizeof one, "%s%d", text[0] ? "," : "", m.code);
            std::strcat(text, one);
        }
        faxRsp(p, text);
        return RC_OK;
    }
    if (!callUp(p, cmd)) return RC_ERROR;
    const Modulation* m = findCode(value);
    if (!m || !(set & (1u << m->bit))) {
        PT(1, "[%s] fax1+F%s: %d illegal", p->name, cmd, int(value));
        return RC_ERROR;
    }
    Fax1State& f = st(p);
    // The application asks for the next frame in the mode already being received. Restarting the
    // modem would lose the carrier and the frames waiting in the queue, so the reception goes on.
    if (!tx && hdlc && modeWord(false, true, *m) == f.curMode && (f.phase == F1_DCD || f.phase == F1_RECV)) {
        if (!msgqPeek(&f.escQueue, nullptr)) {
            // With the carrier present, CONNECT is due at once. In F1_DCD it comes from dcdOn when
            // the carrier appears.
            if (f.phase == F1_RECV) atResult(p, RC_CONNECT);
            p->ModemState = MS_DATA;
            return RC_NONE;
        }
        // One command delivers one queued frame; command mode is then set again so that later
        // frames go on being queued.
        escDeliver(p);
        p->ModemState = MS_ESCAPE;
        dteTimer(p);
        return RC_NONE;
    }
    return startModulation(p, tx, hdlc, *m, tx ? f.txSilence : f.rxSilence);
}

// ---- received data ------------------------------------------------------------------------------------------------
void dataInd(PortContext* p, const uint8_t* data, uint32_t length, Out& o) {
    Fax1State& f = st(p);
    char kb[20];
    PhaseText pt;
    uint8_t kind = data[length - 1];
    const uint8_t* body = data;
    uint32_t n = length - 1;
    bool flushed = kind == kDspFlushedData || kind == kDspFlushedHdlc;
    // This flushed indication answers a mode or sync message and does not mean that the carrier
    // ended. What the last answer means depends on the phase: in TERM the transmission is
    // complete, in RECV its data still belong to the application, and in CTS a page transmission
    // may begin.
    if (flushed && f.outstanding) {
        --f.outstanding;
        if (f.outstanding == 0 && f.phase == F1_TERM) {
            completeXmit(p);
        } else if (f.outstanding == 0 && f.phase == F1_RECV) {
            atRspFlush(p);
            putData(p, o, body, n);
        } else if (f.outstanding == 0 && f.phase == F1_CTS && !(f.curMode & kDspModeHdlc)) {
            f.phase = F1_XMIT;
            atResult(p, RC_CONNECT);
            if (p->fax.fitTime)
                dteTimer(p);
            else
                startTimer(p, 2, 5000);
        } else if (n) {
            PT(25, "[%s] fax1Recv: drop %s in %s reconfig %d", p->name, dataName(kind, kb, sizeof kb), pt(f.phase),
               f.outstanding);
        }
        return;
    }
    // The next mode is noted but not sent yet, so this data comes from the modulation being left.
    if (f.reconfigRequested) {
        PT(25, "[%s] fax1Recv: drop %s in %s reconfig req", p->name, dataName(kind, kb, sizeof kb), pt(f.phase));
        return;
    }
    if (f.v34On) {
        v34Data(p, data, length, o);
        return;
    }
    if (f.phase != F1_DCD && f.phase != F1_RECV) {
        if (flushed && f.phase == F1_TERM) {
            completeXmit(p);
            return;
        }
        PT(25, "[%s] fax1Recv: drop %s in %s", p->name, dataName(kind, kb, sizeof kb), pt(f.phase));
        return;
    }
    switch (kind) {
    case kDspData:
        // Data can arrive ahead of DCD_ON; it proves the carrier just as well, and the CONNECT
        // must come before it.
        if (f.phase == F1_DCD) dcdOn(p);
        atRspFlush(p);
        putData(p, o, body, n);
        break;
    case kDspFlushedData:
        if (f.phase == F1_DCD) {
            PT(25, "[%s] fax1Recv: unexpected %s in %s", p->name, dataName(kind, kb, sizeof kb), pt(f.phase));
            break;
        }
        {
            // A DLE that ended the delivery before is completed by this one's
            // bytes or ending, not lost with the reset.
            const uint8_t dle = st(p).rxDle;
            resetIdle(p);
            st(p).rxDle = dle;
        }
        PT(18, "[%s] fax1Recv: <%d><DLE><ETX>'NO_CARRIER'", p->name, int(n));
        atRspFlush(p);
        putData(p, o, body, n);
        // The end of the carrier closes page data with NO CARRIER, where a single HDLC frame ends
        // with OK or ERROR.
        putEnding(p, o, END_NOCARRIER);
        p->ModemState = MS_ESCAPE;
        dteTimer(p);
        break;
    case kDspHdlc:
    case kDspWrongCrcHdlc:
        // A T.30 frame is at least address, control and FCF (MCF, CFR and
        // DCN are no longer): with its two check bytes and the kind byte the
        // indication holds 6 bytes or more.
        if (length < 6) {
            PT(1, "[%s] fax1Recv: %s len %d < 5", p->name, dataName(kind, kb, sizeof kb), int(length < 2 ? 0 : length - 2));
            break;
        }
        if (f.phase == F1_DCD) dcdOn(p);
        // The application has not asked for this frame yet, or older ones wait. The next +FRH
        // delivers from the queue.
        if (msgqPeek(&f.escQueue, nullptr) || p->ModemState == MS_ESCAPE) {
            escEnqueue(p, kind, body, n);
            break;
        }
        atRspFlush(p);
        putData(p, o, body, n);
        putEnding(p, o, kind == kDspHdlc ? END_OK : END_ERROR);
        // In class 1 a frame ends the data mode, but the phase stays RECV: the modem goes on
        // receiving, and the next frame is queued unless +FRH comes first.
        p->ModemState = MS_ESCAPE;
        dteTimer(p);
        break;
    case kDspFlushedHdlc:
        if (f.phase == F1_DCD) {
            PT(25, "[%s] fax1Recv: unexpected %s in %s", p->name, dataName(kind, kb, sizeof kb), pt(f.phase));
            break;
        }
        // The mark takes its place behind the waiting frames, so the application gets those first
        // and the ERROR afterwards.
        if (msgqPeek(&f.escQueue, nullptr) || p->ModemState == MS_ESCAPE) {
            escEnqueue(p, kind, nullptr, 0);
            break;
        }
        resetIdle(p);
        atRspFlush(p);
        // The application already had its CONNECT, so the empty reception has to be closed with
        // DLE ETX and not by a result alone.
        putEnding(p, o, END_ERROR);
        p->ModemState = MS_ESCAPE;
        dteTimer(p);
        break;
    case kDspAbortedHdlc:
        PT(25, "[%s] fax1Recv: %s in %s", p->name, dataName(kind, kb, sizeof kb), pt(f.phase));
        break;
    default: PT(1, "[%s] fax1Recv: %s in %s", p->name, dataName(kind, kb, sizeof kb), pt(f.phase)); break;
    }
}

// ---- control indications ----------------------------------------------------------------------------------------------
void fax1Kick(PortContext* p, const uint8_t* data, uint32_t length) {
    Fax1State& f = st(p);
    if (length < 1) {
        PT(1, "[%s] fax1Kick: bad len %d < 1", p->name, int(length));
        return;
    }
    char cb[20];
    PhaseText pt;
    uint8_t ind = data[0];
    PT(18, "[%s] fax1Kick: Phase=%s Ind=%s", p->name, pt(f.phase), ctrlName(ind, cb, sizeof cb));
    switch (ind) {
    case kDspIndSync:
        // A SYNC that nobody waits for must not take the counter below zero.
        if (!f.pendingSyncs) break;
        if (--f.pendingSyncs == 0) {
            uint32_t now = uint32_t(sysTickMs());
            // 0 in lastSync means that there is no sync, so a tick of exactly 0 is stored as 1.
            f.lastSync = now ? now : 1;
            // Reason 5 means that a V.34 call is being ended, and this sync is one of its steps;
            // that goes before a waiting mode request.
            if (f.timerReason == 5) {
                v34End(p);
            } else if (f.reconfigRequested && !sendReconfig(p)) {
                f.reconfigRequested = 0;
                dteTimer(p);
            }
        }
        break;
    case kDspIndDcdOff:
        // With a mode message unanswered or still to be sent, the carrier change comes from the
        // old mode.
        if (f.outstanding || f.reconfigRequested) break;
        if (f.v34On)
            v34DcdOff(p);
        else
            PT(25, "[%s] fax1Kick: DCD_OFF in %s", p->name, pt(f.phase));
        break;
    case kDspIndDcdOn:
    case kDspIndCtsOn:
        if (f.outstanding || f.reconfigRequested) break;
        ctsDcdOn(p, ind, data, length);
        break;
    case kDspIndToneDetected:
        if (length < 2 || data[1] != 'G') break;
        PT(18, "[%s] fax1Kick: V.21 ch2 detected in %s", p->name, pt(f.phase));
        if (f.v34On && v34Fallback(p, ind)) break;
        // The tone matters while the port waits for a carrier of another modulation, for example
        // after +FRM=145 when the peer sends a V.21 frame instead of the page.
        if (f.phase != F1_DCD || (f.curMode & kDspModeBits) == kV21Bit) break;
        // With +FAR on, the port changes to V.21 reception itself and reports +FRH:3; CONNECT
        // follows with the carrier. With it off, the application gets +FCERROR and has to send its
        // own command.
        if (f.far) {
            startV21(p, false);
            faxRsp(p, "+FRH:3");
        } else {
            resetIdle(p);
            p->ModemState = MS_ESCAPE;
            atRspText(p, p->profile.V ? "\r\n+FCERROR\r\n" : "+F4\r");
            dteTimer(p);
        }
        break;
    default: break;
    }
}

// ---- writes ----
// One byte of the application's DLE-framed stream: data bytes go to `put`
// (DLE DLE one DLE, in class 1.0 DLE SUB two); true at DLE ETX.
template <typename Put> bool unescape(PortContext* p, uint8_t b, Put& put) {
    Fax1State& f = st(p);
    if (!f.txDle) {
        if (b == DLE)
            f.txDle = 1;
        else
            put(b);
        return false;
    }
    f.txDle = 0;
    if (b == DLE) {
        put(DLE);
    } else if (b == SUB && isClass10(p)) {
        put(DLE);
        put(DLE);
    }
    return b == ETX;
}

// ---- frames and page data--------------------------------------------------------------------------------------------------------
void writeHdlc(PortContext* p, const uint8_t* d, uint32_t length) {
    Fax1State& f = st(p);
    auto add = [p](uint8_t b) { frameAdd(p, b); };
    for (uint32_t i = 0; i < length; ++i) {
        if (unescape(p, d[i], add)) {
            uint32_t n = f.frameLength;
            if (n) sendMsg(p, f.frame, n, kTypeData);
            // The bit 0x10 in the second byte marks the last frame: FF 13 ends the transmission,
            // FF 03 does not. A DLE ETX without any data ends it as well.
            bool final = n == 0 || (n >= 2 && (f.frame[1] & 0x10));
            f.frameLength = 0;
            f.frameOverrun = 0;
            if (final) {
                stopXmit(p);
                return;
            }
            if ((f.curMode & kDspModeBits) == kV21Bit) {
                // A byte takes 8 / 300 s, or about 27 ms, in V.21. CONNECT is held back for the
                // length of the frame plus three bytes, so a 20-byte frame waits 540 + 81 = 621 ms
                // and the application does not run far ahead of the line.
                startTimer(p, 3, n * 27 + 81);
            } else {
                PT(25, "[%s] fax1WriteHdlc: send CONNECT", p->name);
                atResult(p, RC_CONNECT);
                dteTimer(p);
            }
        }
    }
}

// Unescapes page data into `frame` and sends it whenever it is full. What is left at the end is
// returned as a count for the caller to send.
uint32_t writeData(PortContext* p, const uint8_t* d, uint32_t length, uint8_t* frame, uint32_t size) {
    dteTimer(p);
    uint32_t n = 0;
    auto put = [&](uint8_t b) {
        frame[n++] = b;
        if (n == size) {
            sendMsg(p, frame, n, kTypeData);
            n = 0;
        }
    };
    for (uint32_t i = 0; i < length; ++i) {
        if (unescape(p, d[i], put)) {
            // The remaining bytes must go before stopXmit, whose sync closes the transmission; 0
            // is returned because nothing is left for the caller.
            if (n) sendMsg(p, frame, n, kTypeData);
            PT(18, "[%s] fax1Write: DLE-ETX", p->name);
            stopXmit(p);
            return 0;
        }
    }
    return n;
}

} // namespace

const char* fax1PhaseName(uint8_t phase, char* buffer, uint32_t size) {
    if (phase < sizeof kPhaseNames / sizeof kPhaseNames[0]) return kPhaseNames[phase];
    std::snprintf(buffer, size, "ILL_PHASE(%02x)", phase);
    return buffer;
}

// Sets the defaults of the +A8 and V.34 settings, and on the first call creates the timer, without
// which no wait can start. fax1Up calls this if it has not happened yet.
void fax1Params(PortContext* p) {
    Fax1State& f = st(p);
    if (!f.timerReady) {
        sysTimerInit(&f.timer, fax1Timer, p, "Fax1", p->name);
        f.timerReady = 1;
    }
    if (f.up) stopTimer(p);
    AtProfile& prof = p->profile;
    prof.a8Sel[0] = prof.a8Sel[1] = 1;
    prof.a8DataCount = 0;
    prof.a8List1Count = 0;
    prof.a8List2Count = 0;
    prof.a8MenuOutCount = prof.a8MenuInCount = 0;
    f.far = f.fcl = f.fdd = 0;
    f.v34On = 0;
    std::memset(f.f34, 0, sizeof f.f34);
    f.role = 0;
}

namespace {
// The V.34 part of answering: none for answer actions 0 and 4, else the set-up.
void answerV34(PortContext* p, uint8_t action) {
    Fax1State& f = st(p);
    if (action == 0 || action == 4) {
        f.v34On = 0;
    } else if (f.v34On) {
        f.role = answerRole(p);
        sendV34Setup(p);
    }
}
} // namespace

void fax1Up(PortContext* p) {
    Fax1State& f = st(p);
    if (!f.timerReady) fax1Params(p);
    stopTimer(p);
    // Set before any wait starts, because dteTimer does nothing while the class is down.
    f.up = 1;
    f.phase = F1_IDLE;
    f.txDle = f.rxDle = 0;
    f.outstanding = f.pendingSyncs = f.reconfigRequested = 0;
    f.lastSync = 0;
    f.curMode = f.reqMode = f.modeParam = 0;
    f.silence = f.txSilence = f.rxSilence = 0;
    f.source = f.control = f.markSent = f.primaryRate = 0;
    f.controlRates[0] = f.controlRates[1] = 0;
    f.frameLength = 0;
    f.frameOverrun = 0;
    msgqInit(&f.escQueue, f.escArea, sizeof f.escArea);
    f.noDelay = 0;
    const AtProfile& prof = p->profile;
    if (!p->at.incoming) {
        uint8_t action = prof.a8Sel[0];
        if (action == 0) f.v34On = 0;
        if (action == 0 || action == 1 || action == 6) {
            if (f.v34On) {
                f.role = originateRole(p);
                sendV34Setup(p);
            }
            startV21(p, false);
            if (action == 6) faxRsp(p, "+A8A:1");
        } else {
            faxRsp(p, "+A8A:1");
            // The application handles V.8 itself: it gets OK in command mode and goes on with
            // +A8M, or with the online command.
            f.phase = F1_V8;
            atResult(p, RC_OK);
            p->ModemState = MS_ESCAPE;
            dteTimer(p);
        }
        return;
    }
    uint8_t action = prof.a8Sel[1];
    if (action == 3) {
        // The answering application is told of the peer by +A8C:1 after 300 ms, and fax1Timer
        // repeats this every 3.5 seconds until another step stops the timer.
        startTimer(p, 6, 300);
        f.phase = F1_V8;
        p->ModemState = MS_DATA;
        return;
    }
    answerV34(p, action);
    startV21(p, true);
}

// Takes the application from command mode back to the exchange. While sending, the answering side
// resumes and the originating side changes to V.21 reception; while receiving, it is the other way
// round.
int fax1Online(PortContext* p) {
    Fax1State& f = st(p);
    if (!f.up) return RC_OK;
    bool out = !p->at.incoming;
    switch (f.phase) {
    case F1_XMIT:
        if (out) return startV21(p, false) == RC_ERROR ? RC_ERROR : RC_NONE;
        atResult(p, RC_CONNECT);
        p->ModemState = MS_DATA;
        if (p->fax.fitTime)
            dteTimer(p);
        else
            startTimer(p, 2, 5000);
        return RC_NONE;
    case F1_RECV:
        if (!out) return startV21(p, true) == RC_ERROR ? RC_ERROR : RC_NONE;
        atResult(p, RC_CONNECT);
        p->ModemState = MS_DATA;
        // A frame received in the meantime follows the CONNECT just given, after which command
        // mode applies again, as for a frame received directly.
        if (msgqPeek(&f.escQueue, nullptr)) {
            // the frame goes with its own CONNECT-less ending
            uint32_t n = 0;
            uint8_t* e = msgqPeek(&f.escQueue, &n);
            uint8_t entry[kFax1QueueSize];
            std::memcpy(entry, e, n);
            msgqFree(&f.escQueue);
            uint8_t b[2 * kFax1QueueSize + 32];
            Out o{p, b, sizeof b};
            if (entry[0] != kDspFlushedHdlc) {
                putData(p, o, entry + 1, n - 1);
                putEnding(p, o, entry[0] == kDspHdlc ? END_OK : END_ERROR);
                p->ModemState = MS_ESCAPE;
            } else {
                putEnding(p, o, END_ERROR);
                resetIdle(p);
                p->ModemState = MS_ESCAPE;
            }
            toApp(p, o);
        }
        return RC_NONE;
    case F1_V8:
        // Going online in the V.8 phase gives V.34 up: the adapter gets role 0 and the call starts
        // in V.21, sending if this side answered.
        f.v34On = 0;
        sendV34Setup(p);
        return startV21(p, p->at.incoming) == RC_ERROR ? RC_ERROR : RC_NONE;
    case F1_TOCT:
    case F1_CTRL:
    case F1_TOPR:
    case F1_PRI:
        faxRsp(p, "+A8J:1");
        // CONNECT comes first, then the queue is emptied in order without further CONNECTs, so the
        // application sees the rates and frames as they arrived.
        v34Connect(p);
        while (msgqPeek(&f.escQueue, nullptr)) escDeliver(p, false);
        return RC_NONE;
    default: {
        PhaseText pt;
        PT(1, "[%s] fax1Online: wrong phase %s", p->name, pt(f.phase));
        return RC_ERROR;
    }
    }
}

int fax1Active(PortContext* p) {
    return st(p).up ? 1 : 0;
}

// Closes a running reception with DLE ETX so that the application does not stay in the middle of a
// frame. fax1Stop brings the class down without sending anything.
int fax1Hangup(PortContext* p) {
    Fax1State& f = st(p);
    if (f.up) {
        PhaseText pt;
        PT(18, "[%s] fax1Hangup: phase=%s", p->name, pt(f.phase));
        if ((f.phase == F1_DCD || f.phase == F1_RECV) && abortRecv(p)) PT(18, "[%s] fax1Hangup: aborted recv", p->name);
        stopTimer(p);
    }
    f.up = 0;
    return 1;
}

void fax1Stop(PortContext* p) {
    Fax1State& f = st(p);
    if (!f.up) return;
    stopTimer(p);
    f.up = 0;
}

void fax1SetClass(PortContext* p) {
    if (st(p).up) PT(1, "[%s] fax1SetClass: Still UP", p->name);
}

void fax1InactivityChanged(PortContext* p) {
    // The wait was armed with the old time; it counts again from now with
    // the new one (none for time 0). A wait in command mode that had no time
    // (none running) starts with the new one; one for a transmission's end
    // is the port's, not the application's.
    const Fax1State& f = st(p);
    // fax1Up or the next command starts the wait with the new time when no call is running.
    if (!f.up) return;
    bool idleWait = f.timerReason == 0 && p->ModemState == MS_ESCAPE && f.phase != F1_TERM;
    if (f.timerReason == 4 || idleWait) dteTimer(p);
}

// The return value is the number of bytes in `frame` that the caller still has to send as *type; 0
// means that everything was handled here. V.34 streams, HDLC frames and writes outside a
// transmission end with 0.
uint32_t fax1Write(PortContext* p, const uint8_t** data, uint32_t length, uint8_t* frame, uint32_t size,
                   uint16_t* type) {
    Fax1State& f = st(p);
    const uint8_t* d = *data;
    *type = kTypeData;
    if (f.up && f.v34On && f.phase >= F1_TOCT) {
        // While the call is being ended, the timer runs for v34End and must not be replaced by the
        // inactivity wait.
        if (f.phase <= F1_PRI) dteTimer(p);
        v34Write(p, d, length);
        return 0;
    }
    if (!f.up || f.phase != F1_XMIT) {
        // Nothing is being transmitted, so the bytes are not data. XON and XOFF are obeyed, and
        // the first other byte aborts a reception and gives OK. The rest of the write is dropped,
        // so one key press gives one OK.
        for (uint32_t i = 0; i < length; ++i) {
            if (d[i] == XON || d[i] == XOFF) {
                p->xoffStop = d[i] == XOFF;
                continue;
            }
            PhaseText pt;
            if (f.up && abortRecv(p)) {
                PT(18, "[%s] fax1Write: abort recv, phase=%s", p->name, pt(f.phase));
                atResult(p, RC_OK);
                dteTimer(p);
            } else {
                PT(1, "[%s] fax1Write: bad phase=%s", p->name, pt(f.phase));
            }
            break;
        }
        return 0;
    }
    if (f.curMode & kDspModeHdlc) {
        dteTimer(p);
        writeHdlc(p, d, length);
        return 0;
    }
    return writeData(p, d, length, frame, size);
}

// Returns the number of bytes placed in `out`. Result codes, queued frames and DLE EOT are passed
// on inside the handlers and are not part of this count.
uint32_t fax1Recv(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type, uint8_t* out, uint32_t size) {
    Fax1State& f = st(p);
    if (!f.up) {
        PT(1, "[%s] fax1Recv: bad state", p->name);
        return 0;
    }
    if (type == kTypeEData) {
        fax1Kick(p, data, length);
        return 0;
    }
    if (type != kTypeData || !length) {
        PT(1, "[%s] fax1Recv: bad IDI type %02x", p->name, type);
        return 0;
    }
    Out o{p, out, size};
    dataInd(p, data, length, o);
    return o.n;
}

void fax1Timer(void* port) {
    auto* p = static_cast<PortContext*>(port);
    // The handlers change the port state, so the callback takes the port lock and holds it to the
    // end.
    sysQLockAcquire(&p->lock);
    Fax1State& f = st(p);
    uint8_t reason = f.timerReason;
    // Cleared before the action, because the action may start a new wait with its own reason.
    f.timerReason = 0;
    switch (reason) {
    case 1:
        PT(18, "[%s] fax1Timer: miss DCD_ON", p->name);
        resetIdle(p);
        p->ModemState = MS_ESCAPE;
        atResult(p, RC_NOCARRIER);
        dteTimer(p);
        break;
    case 2:
        PT(18, "[%s] fax1Timer: miss XMIT, abort", p->name);
        resetIdle(p);
        // The class is taken down before the hangup, so the hangup does not find a class-1
        // exchange still running.
        f.up = 0;
        atHangup(p, 99);
        atResult(p, RC_ERROR);
        break;
    case 3:
        PT(25, "[%s] fax1Timer: send CONNECT", p->name);
        atResult(p, RC_CONNECT);
        dteTimer(p);
        break;
    case 4:
        PT(18, "[%s] fax1Timer: DTE inactivity", p->name);
        // This comes before the reset, which would clear the phase it looks at. The application's
        // stream is thus closed before the ERROR.
        abortRecv(p);
        resetIdle(p);
        f.up = 0;
        atHangup(p, 99);
        atResult(p, RC_ERROR);
        // With a +FIT action of 0 the port also leaves fax mode and returns to data class and
        // modem mode; with another action the class stays.
        if (p->fax.fitAction == 0) {
            p->faxClass = FAX_DATA;
            p->portMode = PM_MODEM;
        }
        break;
    case 5: v34End(p); break;
    case 6:
        faxRsp(p, "+A8C:1");
        startTimer(p, 6, 3500);
        break;
    default: break;
    }
    sysQLockRelease(&p->lock);
}

// ---- commands -----------------------------------------------------------------------------------------------------
int fax1FTS(PortContext* p, int kind, int32_t value, const char**) {
    return silenceCmd(p, kind, value, true);
}
int fax1FRS(PortContext* p, int kind, int32_t value, const char**) {
    return silenceCmd(p, kind, value, false);
}
int fax1FTH(PortContext* p, int kind, int32_t value, const char**) {
    return modulationCmd(p, kind, value, true, true);
}
int fax1FRH(PortContext* p, int kind, int32_t value, const char**) {
    return modulationCmd(p, kind, value, false, true);
}
int fax1FTM(PortContext* p, int kind, int32_t value, const char**) {
    return modulationCmd(p, kind, value, true, false);
}
int fax1FRM(PortContext* p, int kind, int32_t value, const char**) {
    return modulationCmd(p, kind, value, false, false);
}

// Parses up to five values into a copy, so a value out of range gives ERROR and changes nothing.
// An omitted value keeps the old one: 14,,2 sets the first and third and leaves the second.
int fax1F34(PortContext* p, int kind, int32_t, const char** c) {
    Fax1State& f = st(p);
    if (kind == FAXK_READ) {
        faxRspf(p, "+F34: %d,%d,%d,%d,%d", f.f34[0], f.f34[1], f.f34[2], f.f34[3], f.f34[4]);
        return RC_OK;
    }
    if (kind == FAXK_TEST) {
        faxRsp(p, "+F34: (0-14),(0-14),(0-2),(0-14),(0-14)");
        return RC_OK;
    }
    static constexpr uint8_t kLimit[5] = {14, 14, 2, 14, 14};
    uint8_t v[5];
    std::memcpy(v, f.f34, sizeof v);
    const char* s = *c;
    for (int i = 0; i < 5; ++i) {
        if (*s != ',') {
            int32_t n = atNum(&s);
            if (n >= 0) {
                if (n > kLimit[i]) return RC_ERROR;
                v[i] = uint8_t(n);
            }
        }
        if (*s != ',') break;
        ++s;
    }
    // The minimum rate is pulled down to the maximum, the same rule v34Command keeps.
    if (v[1] > v[0]) v[1] = v[0];
    std::memcpy(f.f34, v, sizeof v);
    *c = s;
    // Before a call and in the V.8 phase, the command merely turns V.34 on; fax1Up, fax1V8Setup or
    // fax1V8Menu sends the set-up later. During a V.34 call the new limits go to the adapter at
    // once.
    if (!f.up || f.phase == F1_V8) {
        f.v34On = 1;
        return RC_OK;
    }
    if (f.v34On) {
        sendV34Setup(p);
        return RC_OK;
    }
    PT(1, "[%s] fax1F34: up but not V.34 FAX mode", p->name);
    return RC_ERROR;
}

namespace {
int flagStore(PortContext* p, int kind, int32_t value, uint8_t* field, const char* test) {
    if (kind == FAXK_READ) {
        faxRspf(p, "%d", *field);
        return RC_OK;
    }
    if (kind == FAXK_TEST) {
        faxRsp(p, test);
        return RC_OK;
    }
    *field = uint8_t(value);
    return RC_OK;
}
} // namespace

int fax1FAR(PortContext* p, int kind, int32_t value, const char**) {
    return flagStore(p, kind, value, &st(p).far, "(0,1)");
}
int fax1FCL(PortContext* p, int kind, int32_t value, const char**) {
    return flagStore(p, kind, value, &st(p).fcl, "(0-255)");
}
int fax1FDD(PortContext* p, int kind, int32_t value, const char**) {
    return flagStore(p, kind, value, &st(p).fdd, "(0,1)");
}

// +A8E during a class-1 call: the answering application's V.8 choice.
int fax1V8Setup(PortContext* p) {
    Fax1State& f = st(p);
    if (!f.up) return RC_OK;
    PhaseText pt;
    if (f.phase != F1_V8 || outgoing(p)) {
        PT(1, "[%s] fax1V8Setup: wrong phase %s", p->name, pt(f.phase));
        return RC_ERROR;
    }
    uint8_t action = p->profile.a8Sel[1];
    if (action == 3) {
        startTimer(p, 6, 300);
        p->ModemState = MS_DATA;
        return RC_NONE;
    }
    answerV34(p, action);
    // The application's choice is final here: without V.34 the adapter is
    // told so by a set-up with role 0.
    if (!f.v34On) sendV34Setup(p);
    return startV21(p, true) == RC_ERROR ? RC_ERROR : RC_NONE;
}

// +A8M during a class-1 call: the originating application's menu.
int fax1V8Menu(PortContext* p) {
    Fax1State& f = st(p);
    if (!f.up) return RC_OK;
    PhaseText pt;
    if (f.phase == F1_V8 && outgoing(p)) {
        if (f.v34On) {
            const AtProfile& prof = p->profile;
            uint16_t role = 0;
            bool modulation = false;
            for (uint8_t i = 0; i < prof.a8MenuOutCount && i < sizeof prof.a8MenuOut; ++i) {
                uint8_t b = prof.a8MenuOut[i];
                // The first byte of this kind sets the role: 0x81 gives 1 and 0xA1 gives 2, while
                // 0xC1 is outside the range and is ignored.
                if (!role && (b & 0x1F) == 1 && b >= 0x80 && b <= 0xBF) role = b < 0xA0 ? 1 : 2;
                if ((b & 0x1F) == 5 && (b & 0x80)) modulation = true;
            }
            // V.34 needs both a role and a modulation byte. The menu 81 85 D4 10 has both, with 85
            // as the modulation byte, and gives role 1. If one is absent, v34On is cleared and the
            // set-up below goes out with role 0.
            if (role && modulation)
                f.role = role;
            else
                f.v34On = 0;
        }
        sendV34Setup(p);
        return startV21(p, false) == RC_ERROR ? RC_ERROR : RC_NONE;
    }
    if (!outgoing(p) && f.phase >= F1_TOCT && f.phase <= F1_DISC) return RC_OK;
    PT(1, "[%s] fax1V8Menu: wrong phase %s", p->name, pt(f.phase));
    return RC_ERROR;
}
