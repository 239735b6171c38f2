// Fax class 2: the adapter runs T.30, the port keeps the session parameters
// (+FDCC, +FDIS, +FLID, +FBOR), builds the fax configuration block, turns the
// adapter's T.30 events into the class-2 reports and result codes, the
// application's T.4 lines into SFF records and received SFF records back
// into T.4 lines with EOLs and RTC.
#include "nl/fax.h"
#include "portdriver/at.h"
#include "portdriver/fax.h"
#include "portdriver/portfn.h"
#include "portdriver/sys_srv.h"
#include "portdriver/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint16_t kTypeData = 8;
constexpr uint16_t kTypeEData = 9;
constexpr uint16_t kTypeConnAck = 0x8003; // the network connect acknowledgement with data
constexpr uint32_t kFax2TxQueueMax = 65536;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t ETX = 0x03;

enum { VR, BR, WD, LN, DF, EC, BF, ST, JP, FORM };

constexpr uint16_t kWidths[3][5] = {
    {1728, 2048, 2432, 1216, 864}, {2592, 3072, 3648, 1824, 1296}, {3456, 4096, 4864, 2432, 1728}};
constexpr uint8_t kWidthBits[5] = {0, 1, 2, 0, 0};
constexpr uint8_t kWdByBits[4] = {0, 1, 2, 0};
constexpr uint8_t kLengthBits[3] = {0x00, 0x04, 0x08};
constexpr uint8_t kLnByBits[4] = {0, 1, 2, 0};
constexpr uint8_t kStByNibble[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 3, 4, 5, 6, 7};
constexpr uint8_t kPtsByStatus[4] = {1, 1, 3, 2};
constexpr uint8_t kEol[2] = {0x00, 0x80};
constexpr uint8_t kRtc[12] = {0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80};

Fax2State& st(PortContext* p) {
    return p->fax.f2;
}
bool nineValues(const PortContext* p) {
    return p->profile.S[131] & 1;
}
uint8_t reverse(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void toEight(uint8_t* r) {
    r[VR] &= 1;
    if (r[BR] > 5) r[BR] = 5;
    if (r[WD] > 4) r[WD] = 4;
    if (r[LN] > 2) r[LN] = 2;
    r[DF] &= 3;
    r[EC] = r[EC] == 1 ? 2 : 0;
    r[BF] &= 1;
    r[ST] &= 7;
    r[JP] = 0;
    r[FORM] = 0;
}
void toNine(uint8_t* r) {
    r[FORM] = 1;
    r[EC] = r[EC] ? 1 : 0;
}
// Converts a record into the form the application sees (when it is in the other one).
void toForm(PortContext* p, uint8_t* r) {
    if (nineValues(p) && !r[FORM])
        toNine(r);
    else if (!nineValues(p) && r[FORM])
        toEight(r);
}

void buildLimits(PortContext* p) {
    uint8_t* l = st(p).limits;
    std::memset(l, 0, kFax2Params);
    auto both = [&](uint32_t bit) { return (p->fax.txMods & p->fax.rxMods) & (1u << bit); };
    l[VR] = 127;
    l[BR] = both(15) ? 13 : both(12) ? 5 : 3;
    l[WD] = 2;
    l[LN] = 2;
    l[EC] = p->fax2DisableEC ? 0 : 1;
    l[ST] = 7;
    l[FORM] = 1;
}

// "%X,%X,..." in the form S131 selects.
void paramText(PortContext* p, const uint8_t* r, char* out, size_t size) {
    uint8_t v[kFax2Params];
    std::memcpy(v, r, sizeof v);
    toForm(p, v);
    int n = nineValues(p) ? 9 : 8;
    size_t o = 0;
    for (int i = 0; i < n && o < size; ++i) o += size_t(std::snprintf(out + o, size - o, i ? ",%X" : "%X", v[i]));
}

// ---- messages to the adapter ------------------------------------------------------------------
void buildConfig(PortContext* p, uint8_t* b) {
    Fax2State& f = st(p);
    const uint8_t* d = f.dis;
    bool nine = d[FORM];
    uint8_t s132 = p->profile.S[132];
    std::memset(b, 0, kFaxConfigSize);
    b[offsetof(FaxConfigBlock, speed)] = (!nine && d[BR] > 4) ? 0 : uint8_t(d[BR] + 1);
    uint8_t vr = d[VR];
    uint8_t res = (vr & 0x60) == 0x60 ? 0x52 : (vr & 0x20) ? 0x42 : (vr & 0x40) ? 0x50 : 0;
    if (vr & 0x10) res |= 0x41;
    if (vr & 0x08) res |= 0x40;
    if (vr & 0x04) res |= 0x84;
    if (vr & 0x02) res |= 0x82;
    if (vr & 0x01) res |= 0x01;
    b[offsetof(FaxConfigBlock, resolution)] = res;
    b[offsetof(FaxConfigBlock, kind)] = kFaxKindT30;
    uint16_t opt = 0;
    if (nine) {
        if (d[BR] > 5) opt |= 0x1000;
        if (d[EC] == 1) opt |= 2;
    } else {
        if (d[BR] > 4 && (s132 & 0x80)) opt |= 0x1000;
        if (d[EC] == 2)
            opt |= 2;
        else if (d[EC] == 1)
            opt |= 6;
        else if (!p->fax2DisableEC)
            opt = uint16_t(opt | ((s132 & 2) ? 2 : 0) | ((s132 & 4) ? 4 : 0));
    }
    opt = uint16_t(opt | (s132 & 0x39));
    b[offsetof(FaxConfigBlock, options)] = uint8_t(opt);
    b[offsetof(FaxConfigBlock, options) + 1] = uint8_t(opt >> 8);
    b[offsetof(FaxConfigBlock, format)] =
        uint8_t(kWidthBits[d[WD] < 5 ? d[WD] : 0] | kLengthBits[d[LN] < 3 ? d[LN] : 0] | (d[ST] & 7) << 4);
    size_t n = strnlen(f.localId, kFaxStationIdMax);
    b[offsetof(FaxConfigBlock, idLength)] = uint8_t(n);
    std::memcpy(b + offsetof(FaxConfigBlock, stationId), f.localId, n);
}

void sendConfig(PortContext* p) {
    uint8_t b[kFaxConfigSize];
    buildConfig(p, b);
    portXmit(p, b, sizeof b, kTypeEData);
}

void pageHeader(PortContext* p, uint8_t* h) {
    const uint8_t* d = st(p).dcs;
    uint8_t vr = d[VR];
    std::memset(h, 0, kSffPageHeaderSize);
    h[0] = kSffPageHeader;
    h[1] = 16;
    h[2] = (vr & 0x40) ? 133 : (vr & 0x20) ? 135 : (vr & 0x10) ? 131 : (vr & 0x08) ? 129 : (vr & 0x06) ? 134 : (vr & 1);
    h[3] = (vr & 0x40) ? 133 : (vr & 0x38) ? 131 : (vr & 0x04) ? 134 : 0;
    int row = (vr & 0x40) ? 1 : ((vr & 0x38) || !(vr & 0x04)) ? 0 : 2;
    uint16_t w = kWidths[row][d[WD] < 5 ? d[WD] : 0];
    h[6] = uint8_t(w);
    h[7] = uint8_t(w >> 8);
}

void sendDocumentStart(PortContext* p) {
    uint8_t b[kSffDocHeaderSize + kSffPageHeaderSize] = {'S', 'f', 'f', 'f', 1};
    b[10] = kSffDocHeaderSize;
    pageHeader(p, b + kSffDocHeaderSize);
    portXmit(p, b, sizeof b, kTypeData);
}

// ---- reports ------------------------------------------------------------------------------------
void report(PortContext* p, const char* name, const uint8_t* r) {
    char text[64];
    char params[48];
    paramText(p, r, params, sizeof params);
    std::snprintf(text, sizeof text, "%s: %s", name, params);
    faxRsp(p, text);
}

void resetWriteState(Fax2State& f) {
    f.lineLength = 0;
    f.shift = 0;
    f.pending = 0;
    f.lineByte = 0;
    f.lineBits = 0;
    f.dle = 0;
    f.writes = f.eols = f.emptyLines = f.blockMax = f.lineMax = 0;
}

void startReceiveParser(Fax2State& f) {
    f.rxState = 1;
    f.rxSub = 0;
    f.rxLeft = kSffDocHeaderSize;
    f.linesReceived = 0;
}

// RTC in the application's bit order (a DLE in it doubled like page data), then DLE ETX.
void rtcToApp(PortContext* p) {
    uint8_t b[2 * sizeof kRtc + 2];
    uint32_t n = 0;
    for (uint8_t r : kRtc) {
        uint8_t c = st(p).bor ? r : reverse(r);
        b[n++] = c;
        if (c == DLE) b[n++] = DLE;
    }
    b[n++] = DLE;
    b[n++] = ETX;
    atRspFlush(p);
    RxEnq(p, b, n);
}

void enterPageData(PortContext* p, bool xon) {
    st(p).phase = 3;
    atResult(p, RC_CONNECT);
    p->ModemState = MS_DATA;
    if (xon) {
        atRspFlush(p);
        portXon(p);
    }
}

void fax2End(PortContext* p) {
    Fax2State& f = st(p);
    if (f.phase == 3) {
        p->ModemState = MS_ESCAPE;
        if (p->at.incoming) {
            rtcToApp(p);
        } else {
            atRspText(p, "\x18");
        }
    }
    faxRspf(p, "+FHNG: %d", f.hangupCode);
    atResult(p, RC_OK);
    // The OK a page still owed (its data had not drained) is not sent after
    // the end report's own: the application would take it for the answer to
    // its next command.
    f.pendingResult = -1;
    f.phase = 0;
    fax2Params(p);
}

// Parameters and station id of a T.30 indication (checked for length by the caller).
void parseT30(PortContext* p, const uint8_t* d, uint32_t length, uint8_t* r, bool peerCaps) {
    Fax2State& f = st(p);
    std::memset(r, 0, kFax2Params);
    uint8_t speed = d[kT30Speed];
    r[BR] = speed == 0 ? 3 : uint8_t(speed - 1);
    uint8_t fmt = d[kT30Format];
    r[WD] = kWdByBits[fmt & 3];
    r[LN] = kLnByBits[(fmt >> 2) & 3];
    r[ST] = kStByNibble[fmt >> 4];
    uint8_t opt = d[kT30Options];
    r[EC] = (opt & 2) ? 1 : 0;
    uint8_t in = d[kT30Resolution];
    uint8_t local = peerCaps ? 0 : f.dis[VR];
    uint8_t vr = 0;
    if (in & 0x04) vr |= 0x04;
    if (in & 0x10) vr |= 0x40;
    if (in & 0x02) vr |= (local & 0x02) ? 0x02 : (local & 0x20) ? 0x20 : 0x22;
    if (in & 0x01) vr |= (local & 0x01) ? 0x01 : (local & 0x10) ? 0x10 : 0x11;
    r[VR] = vr;
    r[FORM] = 1;
    if (nineValues(p)) {
        toNine(r);
    } else {
        toEight(r);
        r[EC] = !(opt & 2) ? 0 : (opt & 4) ? 1 : 2;
    }
    // A station id is at most 20 characters and never beyond the indication.
    uint32_t n = d[kT30IdLength];
    if (n > kFaxStationIdMax) n = kFaxStationIdMax;
    uint32_t avail = length > kT30Id ? length - kT30Id : 0;
    if (n > avail) n = avail;
    std::memcpy(f.remoteId, d + kT30Id, n);
    f.remoteId[n] = 0;
}

bool t30Valid(PortContext* p, const uint8_t* d, uint32_t length, const char* who) {
    if (length >= kT30MinLength) return true;
    PT(1, "[%s] %s: indication of %d bytes too short, code %02x ignored", p->name, who, int(length),
       length ? d[0] : 0);
    return false;
}

// ---- indications on the sending side -----------------------------------------------------------
// The negotiated parameters become DCS and page data follows. The connect
// acknowledgement starts a document: its header and the first page header
// go out. A training report starts one only when none has started in this
// call (an adapter that reports the training alone): after EOM or a retrain
// the adapter comes back to phase B within the stream it has, the next
// page's header went with +FET, and a second document header there would
// be read as page data.
void negotiated(PortContext* p, const uint8_t* d, uint32_t length, bool startsDocument) {
    Fax2State& f = st(p);
    parseT30(p, d, length, f.dcs, false);
    report(p, "+FDCS", f.dcs);
    if (startsDocument || !f.docStarted) {
        sendDocumentStart(p);
        f.docStarted = 1;
    }
    enterPageData(p, true);
}

// The network connect acknowledgement with data carries the negotiated
// parameters as a T.30 indication does.
void connAck(PortContext* p, const uint8_t* d, uint32_t length) {
    Fax2State& f = st(p);
    if (f.phase != 2) {
        PT(3, "[%s] fax2ConnAck: Phase %d, ignored", p->name, f.phase);
        return;
    }
    if (!t30Valid(p, d, length, "fax2ConnAck")) return;
    negotiated(p, d, length, true);
}

void inSendEData(PortContext* p, const uint8_t* d, uint32_t length) {
    Fax2State& f = st(p);
    if (!t30Valid(p, d, length, "fax2InSendEDATA")) return;
    uint8_t code = d[0];
    if (f.phase == 1) {
        uint8_t caps[kFax2Params];
        parseT30(p, d, length, caps, true);
        faxRsp(p, "+FCON");
        faxRspf(p, "+FCSI: \"%s\"", f.remoteId);
        report(p, "+FDIS", caps);
        atResult(p, RC_OK);
        f.phase = 2;
        return;
    }
    if (f.phase == 2 && code == kT30TrainOk) {
        negotiated(p, d, length, false);
        return;
    }
    if (f.phase == 3) {
        sendConfig(p);
        return;
    }
    if (f.phase == 4 && code == kT30PageConfirmed) {
        f.pageStatus = kPtsByStatus[(d[kT30PageStatus] >> 1) & 3];
        faxRspf(p, "+FPTS: %d", f.pageStatus);
        if (f.postPage == 0) {
            atResult(p, RC_OK);
        } else if (f.postPage == 2) {
            fax2End(p);
            atHangup(p, 98);
        }
        return;
    }
    if (f.phase == 4 && code == kT30BackToPhaseB) {
        f.phase = 2;
        atResult(p, RC_OK);
        return;
    }
    PT(3, "[%s] fax2InSendEDATA: Phase %d, Code %02x unhandled", p->name, f.phase, code);
}

// ---- indications on the receiving side ------------------------------------------------------
void pageEnd(PortContext* p, const uint8_t* d, uint8_t post) {
    Fax2State& f = st(p);
    rtcToApp(p);
    f.phase = 4;
    p->ModemState = MS_ESCAPE;
    f.postPage = post;
    f.pageStatus = kPtsByStatus[(d[kT30PageStatus] >> 1) & 3];
    faxRspf(p, "+FPTS: %d,%d", f.pageStatus, int(f.linesReceived));
    faxRspf(p, "+FET: %d", post);
    atResult(p, RC_OK);
}

void inRcvEData(PortContext* p, const uint8_t* d, uint32_t length) {
    Fax2State& f = st(p);
    if (!t30Valid(p, d, length, "fax2InRcvEDATA")) return;
    uint8_t code = d[0];
    if ((f.phase == 1 || f.phase == 2) && code == kT30TrainOk) {
        parseT30(p, d, length, f.dcs, false);
        if (f.phase == 1) {
            faxRsp(p, "+FCON");
            faxRspf(p, "+FTSI: %s", f.remoteId);
        }
        report(p, "+FDCS", f.dcs);
        atResult(p, RC_OK);
        f.phase = 2;
        return;
    }
    if (f.phase == 3) {
        switch (code) {
        case kT30Dcs: PT(3, "[%s] fax2InRcvEDATA: Phase C, Code DCS, wait for TRAIN_OK", p->name); return;
        case kT30TrainOk:
            PT(3, "[%s] fax2InRcvEDATA: Phase C, Code TRAIN_OK, kick the state machine", p->name);
            parseT30(p, d, length, f.dcs, false);
            sendConfig(p);
            if (f.postPage == 1 && f.phase == 3) {
                faxRsp(p, "+FCFR");
                report(p, "+FDCS", f.dcs);
                atResult(p, RC_CONNECT);
                p->ModemState = MS_DATA;
            }
            return;
        case kT30Eop: pageEnd(p, d, 2); return;
        case kT30Mps: pageEnd(p, d, 0); return;
        case kT30Eom: pageEnd(p, d, 1); return;
        default: break;
        }
    }
    PT(3, "[%s] fax2InRcvEDATA: Phase %d, Code %02x unhandled", p->name, f.phase, code);
}

// SFF records into T.4 lines for the application.
struct RxOut {
    PortContext* p;
    uint8_t buf[64] = {};
    uint32_t n = 0;
    void put(uint8_t b) {
        buf[n++] = b;
        if (n > 18) flush();
    }
    void flush() {
        if (n) RxEnq(p, buf, n);
        n = 0;
    }
};

void inRcvData(PortContext* p, const uint8_t* d, uint32_t length) {
    Fax2State& f = st(p);
    if (f.phase != 3) {
        PT(25, "[%s] fax2InRcvDATA: %d bytes in phase %d dropped", p->name, int(length), f.phase);
        return;
    }
    atRspFlush(p);
    RxOut o{p};
    auto app = [&](uint8_t b) {
        b = f.bor ? b : reverse(b);
        o.put(b);
        if (b == DLE) o.put(DLE);
    };
    auto startLine = [&](uint32_t n) {
        for (uint8_t e : kEol) app(e);
        ++f.linesReceived;
        f.rxLeft = n;
        f.rxState = n ? 4 : 3;
    };
    enum { SKIP_BYTES = 0, PAGE_LENGTH = 1, LONG_LENGTH = 2, FILL_LENGTH = 3 };
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t b = d[i];
        switch (f.rxState) {
        case 1: // document header
            if (--f.rxLeft == 0) f.rxState = 2;
            break;
        case 5: // skipping
            if (--f.rxLeft == 0) f.rxState = 3;
            break;
        case 6: // a length byte or field
            if (f.rxSkipKind == PAGE_LENGTH) {
                f.rxLeft = b ? kSffPageHeaderSize - 2 : 0;
                f.rxState = f.rxLeft ? 5 : 3;
            } else if (f.rxSkipKind == FILL_LENGTH) {
                f.rxLeft = b;
                f.rxState = b ? 5 : 3;
            } else if (f.rxSub++ == 0) {
                f.rxLength = b;
            } else {
                f.rxLength = uint16_t(f.rxLength | b << 8);
                startLine(f.rxLength);
            }
            break;
        case 4: // line data
            app(b);
            if (--f.rxLeft == 0) f.rxState = 3;
            break;
        default: // 2 page header expected, 3 record
            if (b >= 1 && b <= kSffLineMax) {
                startLine(b);
            } else if (b == kSffLongLine) {
                f.rxSkipKind = LONG_LENGTH;
                f.rxSub = 0;
                f.rxState = 6;
            } else if (b <= kSffWhiteLast) {
                PT(3, "[%s] fax2InRcvDATA: obj line %d rcved", p->name, b);
            } else if (b == kSffPageHeader) {
                f.rxSkipKind = PAGE_LENGTH;
                f.rxState = 6;
            } else {
                f.rxSkipKind = FILL_LENGTH;
                f.rxState = 6;
            }
            break;
        }
    }
    o.flush();
}

// ---- page data from the application -------------------------------------------------------------
struct RecordSink {
    PortContext* p;
    uint8_t* frame;
    uint32_t size;
    uint32_t n = 0;
    void send() {
        if (n) portXmit(p, frame, n, kTypeData);
        n = 0;
    }
};

// The line collected so far becomes an SFF record; a record that would take
// the buffer past 256 bytes sends the buffer first, one that does not fit
// the buffer at all goes as its own message.
void finishLine(PortContext* p, RecordSink& out) {
    Fax2State& f = st(p);
    if (f.lineBits) {
        if (f.lineLength < kFax2LineMax) f.line[f.lineLength++] = f.lineByte;
        f.lineByte = 0;
        f.lineBits = 0;
    }
    uint32_t n = f.lineLength;
    while (n > 1 && f.line[n - 1] == 0 && f.line[n - 2] == 0) --n;
    f.lineLength = 0;
    if (n == 0 || (n == 1 && f.line[0] == 0)) {
        ++f.emptyLines;
        return;
    }
    if (n > f.lineMax) f.lineMax = n;
    uint32_t head = n <= kSffLineMax ? 1 : 3;
    uint8_t hdr[3] = {uint8_t(n), 0, 0};
    if (head == 3) hdr[0] = 0, hdr[1] = uint8_t(n), hdr[2] = uint8_t(n >> 8);
    if (out.n && out.n + head + n > 256) out.send();
    if (head + n > out.size) {
        std::memcpy(f.record, hdr, head);
        std::memcpy(f.record + head, f.line, n);
        portXmit(p, f.record, head + n, kTypeData);
        return;
    }
    std::memcpy(out.frame + out.n, hdr, head);
    std::memcpy(out.frame + out.n + head, f.line, n);
    out.n += head + n;
}

// SFF line data is in transmission order from bit 0 up: a line's first bit
// is bit 0 of its first byte (the EOL the receiving side puts before each
// line is in that order too).
void lineBit(Fax2State& f, uint32_t bit) {
    f.lineByte = uint8_t(f.lineByte | bit << f.lineBits);
    if (++f.lineBits == 8) {
        if (f.lineLength < kFax2LineMax) f.line[f.lineLength++] = f.lineByte;
        f.lineByte = 0;
        f.lineBits = 0;
    }
}

void dataBit(PortContext* p, uint32_t bit, RecordSink& out) {
    Fax2State& f = st(p);
    f.shift = f.shift << 1 | bit;
    ++f.pending;
    if (f.pending >= 12 && (f.shift & 0xFFF) == 1) {
        for (int i = f.pending - 1; i >= 12; --i) lineBit(f, (f.shift >> i) & 1);
        f.pending = 0;
        ++f.eols;
        finishLine(p, out);
        return;
    }
    if (f.pending > 12) {
        lineBit(f, (f.shift >> 12) & 1);
        f.pending = 12;
    }
}

void endOfPage(PortContext* p, RecordSink& out) {
    Fax2State& f = st(p);
    for (int i = f.pending - 1; i >= 0; --i) lineBit(f, (f.shift >> i) & 1);
    f.pending = 0;
    f.shift = 0;
    finishLine(p, out);
    out.send();
    PT(3, "[%s] fax2Write (%d): EOP, EOLs=%d(%d), BlockMax=%d, LineMax=%d", p->name, int(f.writes), int(f.eols),
       int(f.emptyLines), int(f.blockMax), int(f.lineMax));
    ++f.pages;
    f.phase = 4;
    p->ModemState = MS_ESCAPE;
    if (msgqPeek(&p->txQueue, nullptr))
        f.pendingResult = RC_OK;
    else
        atResult(p, RC_OK);
}

} // namespace

// ---- entries --------------------------------------------------------------------------------------
void fax2Params(PortContext* p) {
    Fax2State& f = st(p);
    f.phase = 0;
    f.hangupCode = 0;
    // No result is owed outside a session (0 would be an OK that the next
    // drain of the transmit queue sends: ATH or a DTR drop in class 2
    // before the port's first session answered twice).
    f.pendingResult = -1;
    // The limits follow the adapters the port can use now.
    buildLimits(p);
    if (f.dcc[BR] > f.limits[BR]) f.dcc[BR] = f.limits[BR];
    if (!f.initialised) {
        f.initialised = 1;
        std::memcpy(f.dcc, f.limits, kFax2Params);
        toForm(p, f.dcc);
        if (!nineValues(p)) {
            f.dcc[VR] = 1;
            f.dcc[WD] = f.dcc[BF] = f.dcc[ST] = f.dcc[JP] = 0;
        }
        std::memset(f.localId, ' ', kFaxStationIdMax);
        f.localId[kFaxStationIdMax] = 0;
        f.bor = 0;
    }
    std::memcpy(f.dis, f.dcc, kFax2Params);
    std::memset(f.dcs, 0, kFax2Params);
}

void fax2SetClass(PortContext* p) {
    st(p).phase = 0;
}

int fax2DialParms(PortContext* p, uint8_t* block) {
    block[0] = kFaxConfigSize;
    buildConfig(p, block + 1);
    return 0;
}

namespace {
// A sending port's transmit queue takes about a page more: size + the
// smaller of 4 x (size / 5) + 4 and 10000, + 2048, at most 64 KB. A queue
// in use stays where it is.
void enlargeTxQueue(PortContext* p) {
    const uint32_t size = p->txQueue.size;
    uint32_t need = size + std::min(4 * (size / 5) + 4, uint32_t(10000)) + 2048;
    if (need > kFax2TxQueueMax) need = kFax2TxQueueMax;
    if (need <= size || p->txQueue.count) return;
    if (p->txInternalSize < need) {
        // The larger block is had before the old one is given up: when memory
        // is short the queue stays on the block it uses.
        void* block = nullptr;
        if (!sysAlloc(need, &block)) {
            PT(1, "[%s] fax2Up: W %d nomem", p->name, int(need));
            return;
        }
        sysFree(p->txInternalBlock);
        p->txInternalBlock = block;
        p->txInternal = static_cast<uint8_t*>(block);
        p->txInternalSize = need;
    }
    msgqInit(&p->txQueue, p->txInternal, need);
    p->tx.buffer = p->txInternal;
    PT(18, "[%s] fax2Up: W=%d", p->name, int(need));
}
} // namespace

void fax2Up(PortContext* p) {
    Fax2State& f = st(p);
    if (!p->at.incoming) enlargeTxQueue(p);
    resetWriteState(f);
    f.pages = 0;
    startReceiveParser(f);
    f.remoteId[0] = 0;
    f.pendingResult = -1;
    f.postPage = 0;
    f.docStarted = 0;
    f.phase = 1;
}

int fax2Hangup(PortContext* p) {
    Fax2State& f = st(p);
    if (f.phase == 0) return 0;
    if (!p->at.incoming) {
        static constexpr uint8_t kCodes[6] = {0, 10, 20, 40, 50, 0};
        f.hangupCode = kCodes[f.phase < 6 ? f.phase : 0];
    }
    fax2End(p);
    return 0;
}

// The call went without a hang-up of the class (ATH drops it and resets
// the modem): the session ends with it. Left in its phase, the port would
// take the next +FDR or +FET for that session and never answer it (the
// call it would go to is gone), and a +FDT would send CONNECT.
void fax2Stop(PortContext* p) {
    if (st(p).phase == 0) return;
    fax2Params(p);
}

void fax2TxEmpty(PortContext* p) {
    Fax2State& f = st(p);
    if (f.pendingResult < 0) return;
    int r = f.pendingResult;
    f.pendingResult = -1;
    atResult(p, r);
}

uint32_t fax2Write(PortContext* p, const uint8_t* data, uint32_t length, uint8_t* frame, uint32_t size) {
    Fax2State& f = st(p);
    if (p->at.incoming) {
        for (uint32_t i = 0; i < length; ++i)
            if (data[i] == 0x11 || data[i] == 0x13) p->xoffStop = data[i] == 0x13;
        return 0;
    }
    if (f.phase != 3) {
        PT(1, "[%s] fax2Write: not in send phase C", p->name);
        return 0;
    }
    if (size <= 255) {
        PT(1, "[%s] fax2Write: framebuf too small", p->name);
        return 0;
    }
    if (!msgqFits(&p->txQueue, length + f.lineLength + 20)) {
        PT(2, "[%s] fax2Write: Q full", p->name);
        return 0xFFFF;
    }
    ++f.writes;
    if (length > f.blockMax) f.blockMax = length;
    if (length == 6 && sysStrNICmp(reinterpret_cast<const char*>(data), "at+fk\r", 6) == 0) {
        PT(2, "[%s] got cmd AT+FK as data, cancel session", p->name);
        PT(18, "[%s] fax2Write (%d): CANCEL, EOLs=%d(%d), BlockMax=%d, LineMax=%d", p->name, int(f.writes),
           int(f.eols), int(f.emptyLines), int(f.blockMax), int(f.lineMax));
        f.hangupCode = 2;
        fax2End(p);
        atHangup(p, 99);
        return 0;
    }
    RecordSink out{p, frame, size};
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (f.dle) {
            f.dle = 0;
            if (b == ETX) {
                endOfPage(p, out);
                return 0;
            }
            if (b != DLE) {
                PT(2, "[%s] unknown DLE escape %02x found", p->name, b);
                continue;
            }
        } else if (b == DLE) {
            f.dle = 1;
            continue;
        }
        for (int k = 0; k < 8; ++k) dataBit(p, f.bor ? (b >> (7 - k)) & 1 : (b >> k) & 1, out);
    }
    return out.n;
}

uint32_t fax2Recv(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type) {
    if (!data || !length) return 0;
    if (p->at.incoming) {
        if (type == kTypeData)
            inRcvData(p, data, length);
        else if (type == kTypeEData)
            inRcvEData(p, data, length);
        return 0;
    }
    if (type == kTypeEData)
        inSendEData(p, data, length);
    else if (type == kTypeConnAck)
        connAck(p, data, length);
    return 0;
}

// ---- commands ---------------------------------------------------------------------------------------
namespace {
int paramCmd(PortContext* p, int kind, const char** c, bool dcc) {
    Fax2State& f = st(p);
    uint8_t l[kFax2Params]; // the limits in the form the application sees
    std::memcpy(l, f.limits, sizeof l);
    toForm(p, l);
    if (kind == FAXK_READ) {
        char text[48];
        paramText(p, dcc ? f.dcc : f.dis, text, sizeof text);
        faxRsp(p, text);
        return RC_OK;
    }
    int n = nineValues(p) ? 9 : 8;
    if (kind == FAXK_TEST) {
        char text[128] = "";
        size_t o = 0;
        for (int i = 0; i < n; ++i) {
            const char* sep = i ? "," : "";
            if (l[i] == 0)
                o += size_t(std::snprintf(text + o, sizeof text - o, "%s0", sep));
            else if (l[i] == 1)
                o += size_t(std::snprintf(text + o, sizeof text - o, "%s(0,1)", sep));
            else
                o += size_t(std::snprintf(text + o, sizeof text - o, "%s(0-%X)", sep, l[i]));
        }
        faxRsp(p, text);
        return RC_OK;
    }
    // The values are given in the form the application sees: the record
    // takes that form first, so that its form byte says how they read.
    uint8_t v[kFax2Params];
    std::memcpy(v, dcc ? f.dcc : f.dis, sizeof v);
    toForm(p, v);
    const char* s = *c;
    for (int i = 0; i < n; ++i) {
        if (*s && *s != ',' && *s != ';') {
            int32_t x = atHex(&s);
            if (x < 0 || x > 0xFF) return RC_ERROR;
            v[i] = uint8_t(x);
            while (*s && *s != ',' && *s != ';') ++s;
        }
        if (*s != ',') break;
        ++s;
    }
    for (int i : {VR, DF, BF, ST, JP})
        if (v[i] & ~l[i]) return RC_ERROR;
    for (int i : {BR, WD, LN, EC})
        if (v[i] > l[i]) return RC_ERROR;
    *c = s;
    if (dcc) {
        std::memcpy(f.dcc, v, sizeof v);
        std::memcpy(f.dis, v, sizeof v);
    } else {
        std::memcpy(f.dis, v, sizeof v);
    }
    return RC_OK;
}
} // namespace

int fax2FDCC(PortContext* p, int kind, int32_t, const char** c) {
    return paramCmd(p, kind, c, true);
}
int fax2FDIS(PortContext* p, int kind, int32_t, const char** c) {
    return paramCmd(p, kind, c, false);
}

int fax2FBOR(PortContext* p, int kind, int32_t value, const char**) {
    if (kind == FAXK_READ) {
        faxRsp(p, st(p).bor ? "1" : "0");
        return RC_OK;
    }
    st(p).bor = uint8_t(value);
    return RC_OK;
}

int fax2FCR(PortContext*, int, int32_t, const char**) {
    return RC_OK;
}

int fax2FLID(PortContext* p, int, int32_t, const char** c) {
    const char* s = *c;
    if (*s != '"') return RC_ERROR;
    const char* end = std::strchr(s + 1, '"');
    if (!end) return RC_ERROR;
    size_t n = size_t(end - (s + 1));
    if (n > kFaxStationIdMax) return RC_ERROR;
    char* id = st(p).localId;
    if (n == 0) {
        std::memset(id, ' ', kFaxStationIdMax);
        id[kFaxStationIdMax] = 0;
    } else {
        std::memcpy(id, s + 1, n);
        id[n] = 0;
    }
    *c = end + 1;
    return RC_OK;
}

int fax2CmdDT(PortContext* p, int, int32_t, const char**) {
    Fax2State& f = st(p);
    if (f.phase == 2) {
        sendConfig(p);
        return RC_NONE;
    }
    if (f.phase == 4) {
        resetWriteState(f);
        enterPageData(p, true);
        return RC_NONE;
    }
    PT(1, "[%s] fax2CmdDT: invalid phase", p->name);
    return RC_ERROR;
}

int fax2CmdDR(PortContext* p, int, int32_t, const char**) {
    Fax2State& f = st(p);
    if (f.phase == 2) {
        sendConfig(p);
        faxRsp(p, "+FCFR");
        report(p, "+FDCS", f.dcs);
        startReceiveParser(f);
        enterPageData(p, false);
        return RC_NONE;
    }
    if (f.phase == 4) {
        sendConfig(p);
        if (f.postPage == 0) {
            startReceiveParser(f);
            f.rxState = 3;
            enterPageData(p, false);
        } else if (f.postPage == 1) {
            startReceiveParser(f); // a new document follows the training
            f.phase = 3;
        } else {
            f.phase = 5;
        }
        return RC_NONE;
    }
    PT(1, "[%s] fax2CmdDR: invalid phase", p->name);
    return RC_ERROR;
}

int fax2FET(PortContext* p, int, int32_t value, const char**) {
    Fax2State& f = st(p);
    if (f.phase != 4 || value > 2) return RC_ERROR;
    f.postPage = uint8_t(value);
    uint8_t h[kSffPageHeaderSize];
    if (value == 2) {
        std::memset(h, 0, sizeof h);
        h[0] = kSffPageHeader;
    } else {
        pageHeader(p, h);
        if (value == 1) h[2] = 255;
    }
    portXmit(p, h, sizeof h, kTypeData);
    return RC_NONE;
}

int fax2FK(PortContext* p, int, int32_t, const char**) {
    Fax2State& f = st(p);
    if (f.phase == 0 || f.phase == 5) return RC_ERROR;
    f.hangupCode = 2;
    fax2End(p);
    atHangup(p, 99);
    return RC_NONE;
}
