// A loaded port driver whose ports run the AT interpreter over a double of
// the ISDN layer with scripted answers, and a front-end double that drives
// the port functions and counts the notifications.
#pragma once

#include "portdriver/at.h"
#include "portdriver/framing.h"
#include "portdriver/portfn.h"
#include "sarnel_fixture.h"

#include <deque>
#include <string>
#include <vector>

// The ISDN layer as the port layer sees it: Xmit, Dial, Answer and Drop with
// scripted answers; everything they were given is kept.
struct IsdnDouble {
    std::deque<int> xmitAnswers; // -1 busy, 0 hard error, 1 taken; empty: taken
    struct Sent {
        uint32_t type;
        std::vector<uint8_t> data;
    };
    std::vector<Sent> sent;
    std::string dialCauses; // one cause letter per Dial; empty: success
    int answerResult = 1;
    uint16_t caps = 0; // Capabilities: bit 0 fax, bit 1 high-speed fax
    int dials = 0;
    int answers = 0;
    int drops = 0;
    uint8_t lastDropCause = 0;
    CallParms lastCall{};
    std::vector<uint8_t> lastEc;
    ChannelRecord* lastChannel = nullptr;
    // Channel records are opaque to the port layer: distinct addresses do.
    char channels[4];
    ChannelRecord* channel(int i = 0) { return reinterpret_cast<ChannelRecord*>(&channels[i]); }

    static IsdnDouble* current;
    static const IsdnOps kOps;
};

inline IsdnDouble* IsdnDouble::current = nullptr;

namespace modem_double {
inline int xmit(PortContext*, ChannelRecord*, const uint8_t* data, uint16_t length, uint32_t code) {
    IsdnDouble* d = IsdnDouble::current;
    int r = 1;
    if (!d->xmitAnswers.empty()) {
        r = d->xmitAnswers.front();
        d->xmitAnswers.pop_front();
    }
    if (r > 0) d->sent.push_back({code, std::vector<uint8_t>(data, data + length)});
    return r;
}
inline ChannelRecord* dial(PortContext*, CallParms* call, const uint8_t* ec, const uint8_t*) {
    IsdnDouble* d = IsdnDouble::current;
    ++d->dials;
    d->lastCall = *call;
    d->lastEc = ec ? std::vector<uint8_t>(ec, ec + 1 + ec[0]) : std::vector<uint8_t>{};
    if (!d->dialCauses.empty()) {
        call->cause = uint8_t(d->dialCauses[0]);
        d->dialCauses.erase(0, 1);
        return nullptr;
    }
    d->lastChannel = d->channel((d->dials - 1) % 4);
    return d->lastChannel;
}
inline int answer(PortContext*, ChannelRecord*, CallParms* call, const uint8_t*, const uint8_t*) {
    IsdnDouble* d = IsdnDouble::current;
    ++d->answers;
    d->lastCall = *call;
    return d->answerResult;
}
inline int drop(PortContext*, ChannelRecord*, uint8_t cause, int) {
    IsdnDouble* d = IsdnDouble::current;
    ++d->drops;
    d->lastDropCause = cause;
    return 0;
}
inline void noOp() {}
inline uint16_t capabilities(const char*) {
    return IsdnDouble::current ? IsdnDouble::current->caps : 0;
}
inline int bindPort(PortContext*, const char*) {
    return 1;
}
template <typename F> PortSlot slot(F f) {
    return reinterpret_cast<PortSlot>(f);
}
} // namespace modem_double

inline const IsdnOps IsdnDouble::kOps = {{modem_double::slot(modem_double::xmit), modem_double::slot(modem_double::dial),
                                          modem_double::noOp, modem_double::slot(modem_double::answer),
                                          modem_double::slot(modem_double::drop), modem_double::noOp,
                                          modem_double::noOp, modem_double::slot(modem_double::capabilities)},
                                         modem_double::bindPort,
                                         modem_double::bindPort};

// The front end as far as the port layer sees it.
struct FrontEnd {
    PortContext* port = nullptr;
    uint32_t rxNotes = 0, txNotes = 0, evNotes = 0;
    uint32_t lastEvents = 0;
    std::string writeFromNotify; // written by the next receive notification
    static void routine(PortContext* p, void* ref, uint32_t kind, uint32_t events) {
        auto* f = static_cast<FrontEnd*>(ref);
        if (kind == kNotifyRx) {
            ++f->rxNotes;
            if (!f->writeFromNotify.empty()) {
                std::string w;
                w.swap(f->writeFromNotify);
                uint32_t n = 0;
                PortWrite(p, reinterpret_cast<const uint8_t*>(w.data()), uint32_t(w.size()), &n);
            }
        } else if (kind == kNotifyTx) {
            ++f->txNotes;
        } else {
            ++f->evNotes;
            f->lastEvents = events;
        }
    }
    void attach(PortContext* p) {
        port = p;
        SetEvt(p, 0x1FF, nullptr);
        SetECb(p, routine, this);
        SetRCb(p, 1, routine, this);
    }
    uint32_t write(const std::string& s) {
        uint32_t n = 0;
        PortWrite(port, reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()), &n);
        return n;
    }
    std::string read() {
        std::string out;
        uint8_t buf[512];
        uint32_t n = 0;
        do {
            Read(port, buf, sizeof buf, &n);
            out.append(reinterpret_cast<char*>(buf), n);
        } while (n);
        return out;
    }
    // Writes a command line and returns what the port answered.
    std::string at(const std::string& line) {
        read();
        write(line);
        return read();
    }
};

class ModemTest : public SarnelTest {
protected:
    void SetUp() override {
        SarnelTest::SetUp();
        IsdnDouble::current = &isdn_;
        vcommNeighbours.atInit = atInit;
        vcommNeighbours.atClose = atClose;
        vcommNeighbours.atHangup = atHangup;
        vcommNeighbours.atResult = atResult;
    }
    void TearDown() override {
        for (PortContext* p : open_) Close(p);
        SarnelTest::TearDown();
        IsdnDouble::current = nullptr;
    }
    // Loads the driver with the given extra parameters and opens the ports.
    void start(const std::string& extra = "", int ports = 1) {
        params("Logging = sz:\"3\"\nComPort = sz:\"COM1,COM2,COM3\"\n" + extra);
        ASSERT_EQ(load(), STATUS_SUCCESS);
        dbgDriverHandle.dbgMask = 0xFFFFDFFF; // every line but the binary dumps
        Vcomm.isdnOps = &IsdnDouble::kOps;
        const char* names[] = {"COM1", "COM2", "COM3"};
        for (int i = 0; i < ports; ++i) {
            int32_t err = 0;
            PortContext* p = Open(names[i], nullptr, &err);
            ASSERT_NE(p, nullptr) << err;
            open_.push_back(p);
            fe_[i].attach(p);
        }
    }
    void run(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }
    PortContext* port(int i = 0) { return open_[size_t(i)]; }
    FrontEnd& fe(int i = 0) { return fe_[i]; }
    // An outgoing call that the double connects at 64000 bit/s.
    void connectOut(int i = 0, const std::string& dial = "ATD123\r") {
        fe(i).at(dial);
        UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
        ASSERT_EQ(PortUp(isdn_.lastChannel, port(i), &up), 1);
        fe(i).read();
    }
    IsdnDouble isdn_;
    std::vector<PortContext*> open_;
    FrontEnd fe_[3];
};

// A frame in asynchronous HDLC-like framing with the given ACCM, as the
// port's own encoder writes it.
inline std::vector<uint8_t> encodeAsync(const std::vector<uint8_t>& frame, uint32_t accm) {
    std::vector<uint8_t> out(2 * frame.size() + 8);
    PppEncoder e{};
    e.in = frame.data();
    e.inLength = uint32_t(frame.size());
    e.out = out.data();
    e.outSize = uint32_t(out.size());
    uint32_t n = pppAsyncFrame(&e, accm);
    EXPECT_EQ(e.phase, 0);
    out.resize(n);
    return out;
}
