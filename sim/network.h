// Simulated exchange joining the signalling and network entities of IDI
// controller models, on one machine or on several.
//
// A CALL_REQ becomes an incoming call (INDICATE_IND) on a listening
// signalling entity of the controller whose own number matches the called
// number; call progress, answer, release and their causes travel both ways;
// the network entities of the two sides exchange N_CONNECT, N_CONNECT_ACK,
// N_DATA, N_DISC and N_DISC_ACK; a disconnect that crosses the far end's
// (both ends clear at once) is confirmed with N_DISC_ACK on both sides, as
// each controller's link layer completes its own disconnect when it meets the
// other one. Busy subscribers, calls nobody answers,
// a missing CALL_CONF, cable loss and controller removal are scriptable.
//
// Lines take their time: each direction of a call's B channel sends one frame
// after the other at the bearer's rate (64 kbit/s; 56 kbit/s or a V.110 user
// rate where the bearer capability names one; the carrier's rate on a modem
// call), and a frame reaches the far end when its last bit has gone (the
// frame's bytes plus its HDLC check sequence and flag). The controller takes
// a frame into its transmit queue at once while the queue holds fewer than
// kLineQueueFrames; a frame beyond that is answered OK_FC (flow control on),
// and its final OK follows once the line has room again. A network
// disconnect goes behind the frames already taken. A signalling entity that
// places a call stops listening; an incoming call goes to a listening entity
// that has no request of its own in hand when there is one. A call request
// that crosses an offer to its terminal takes the offer back while the
// controller still holds it (the terminal keeps its own call); an offer the
// terminal has been handed already stays, and its call request is refused.
//
// A network entity assigned with a fax configuration block (element 0x21,
// byte 6) runs fax: with the class-1 block (2) its frames and page data go
// through the DSP fax modems of the two channels (FaxModemPair), with the
// class-2 block (1) through the adapters' T.30 procedures (T30EnginePair; the
// caller sends, the called side receives), both once the two network
// entities are connected. With line time, class-2 messages take the line at
// the session's fax bit rate on their way into the T.30 procedures. Fax channels are otherwise joined like data
// channels: no modem training is reported on them. On a modem call a
// transmitter request ({0x04, on} as N_UDATA) goes to the side's own modem,
// which answers it with clear to send on or off; it never reaches the far end.
//
// The exchange installs itself as the responder of every attached controller
// and answers every request as the controller model would by default; the
// indications follow the return codes.
#pragma once

#include "sim/fax_modem.h"
#include "sim/found_table.h"
#include "sim/idi_controller.h"
#include "sim/t30_engine.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class Network {
public:
    Network() = default;
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Joins a controller with its own numbers (a called number matches when
    // it ends with one of them; an empty list takes no calls) and the number
    // of calls its line carries at once (0: no limit; a call placed beyond it
    // is cleared "No circuit/channel available"). Controllers that share
    // a number (the lines of a multi-controller board) form a hunt group: a
    // call goes to the first of them, in the order they joined, that is in
    // service and has a free channel and a listening terminal.
    void attach(IdiController* c, const std::vector<std::string>& numbers, uint32_t channels = 0);
    void detach(IdiController* c);
    // The network's answer to a controller's request: for a test that
    // answers some requests itself and leaves the others to the network.
    bool answer(IdiController* c, const IdiRequestRecord& r, IdiAnswer* ans) { return onRequest(c, r, ans); }

    // Scripting.
    void setBusy(const std::string& number, bool busy) {
        if (busy)
            busy_.insert(number);
        else
            busy_.erase(number);
    }
    // Calls to the number ring but are cleared after `ms` without an answer
    // ("No user responding"); 0 switches it off.
    void setNoAnswer(const std::string& number, uint32_t ms) { noAnswer_[number] = ms; }
    // The caller never sees CALL_CONF for an answered call.
    void setDropCallConf(bool drop) { dropCallConf_ = drop; }
    // Off: frames cross at once and every data request is answered OK at
    // once (lines of infinite speed, for measuring the host's work per byte).
    void setLineTime(bool on) { lineTime_ = on; }
    bool lineTime() const { return lineTime_; }
    // Frames a controller takes into a B channel's transmit queue before it
    // answers with flow control.
    static constexpr size_t kLineQueueFrames = 4;
    // Layer 1 of the controller goes away: its calls see "layer 1 not
    // active" and a network disconnect; the far ends are cleared normally.
    // Until the cable is back no call reaches the controller (busy); its
    // terminals keep listening, as nothing told them to stop.
    void cableLoss(IdiController* c);
    void cableBack(IdiController* c);
    bool cableOut(IdiController* c) const { return cableOut_.count(c) != 0; }
    // The controller disappears (SIG_REMOVED to its entities); far ends are cleared.
    void removeController(IdiController* c);
    // Clears the calls of a controller towards the far ends only (for a
    // controller that stopped answering, e.g. a trap).
    void dropCalls(IdiController* c);

    // What the exchange did, one line per step ("CALL A->B 4711", ...).
    const std::vector<std::string>& log() const { return log_; }
    // A long run keeps only the latest lines (at least `lines`, at most
    // twice as many; 0, the default: every line).
    void setLogLimit(size_t lines) { logLimit_ = lines; }
    size_t activeCalls() const { return calls_.size(); }
    // Frames carried from one network entity to the other.
    uint64_t framesCarried() const { return frames_; }
    // Data requests answered with flow control (OK_FC) so far.
    uint64_t flowControlled() const { return flowControlled_; }
    // The bit rate of a bearer capability's content (and of a modem call).
    static uint32_t bearerRate(const std::vector<uint8_t>& bc, bool modem);
    // Told of every data frame as it reaches the far end of a B channel
    // (the sending controller, the request, the frame), for captures.
    using FrameTap = std::function<void(const IdiController* from, uint8_t req, const std::vector<uint8_t>& data)>;
    void setFrameTap(FrameTap tap) { tap_ = std::move(tap); }
    // Told of every call offered to a terminal (the calling and the called
    // controller), for telling apart calls placed at the same instant.
    using OfferTap = std::function<void(const IdiController* from, const IdiController* to)>;
    void setOfferTap(OfferTap tap) { offerTap_ = std::move(tap); }
    // Tests: alters the data frames on their way to the far end (a byte
    // changed or dropped), to show that the receiving side notices.
    using FrameFault = std::function<void(uint8_t req, std::vector<uint8_t>& data)>;
    void setFrameFault(FrameFault fault) { fault_ = std::move(fault); }

private:
    struct Side {
        IdiController* ctrl = nullptr;
        ENTITY* sig = nullptr;
        ENTITY* net = nullptr;
        bool connectPending = false; // N_CONNECT waiting for this side's network entity
        bool cleared = false;        // told of the release already
        bool connected = false;      // network connection made (N_CONNECT_ACK seen)
        bool hadNet = false;         // a network entity was assigned before (a re-assign follows)
        bool discPending = false;    // N_DISC passed to the far end, its N_DISC_ACK awaited
        uint8_t faxKind = 0;         // byte 6 of the fax block the network entity was assigned with
        std::vector<uint8_t> faxBlock;
    };
    // One thing a side handed to its B channel: a frame, or its network
    // disconnect (which goes behind the frames taken before it).
    struct LineItem {
        uint8_t req = 0;
        std::vector<uint8_t> data;
        IdiController* ctrl = nullptr; // the sender's controller and entity
        ENTITY* entity = nullptr;
        bool held = false;             // its final return code waits for room
    };
    // One direction of a call's B channel: the frames in the sender's
    // transmit queue, the first of them on the line.
    struct Line {
        std::deque<LineItem> queue;
        uint64_t ticket = 0; // end of the first item's line time (0: line idle)
    };
    // Aligned to a pair of cache lines: a frame looks at the fax parts and
    // the far side, which lie in the first two lines (one fetch).
    struct alignas(128) Call {
        int id = 0;
        // The fax side of a call whose two channels run fax of one kind
        // (every frame asks, so it lies next to the sides).
        std::unique_ptr<FaxModemPair> faxModem;
        std::unique_ptr<T30EnginePair> t30;
        Side side[2]; // 0 caller, 1 callee
        Line line[2]; // line[w]: from side w to the other side
        std::vector<uint8_t> bc;
        bool modem = false;
        bool answered = false;
        uint32_t rate = 64000;
        uint64_t noAnswerTicket = 0;
        // The callee's terminals that were offered the call (one after the
        // other: one that clears without alerting ignored it, and the next
        // listening terminal of the controller is offered the call), and the
        // incoming call's elements.
        std::set<ENTITY*> offered;
        std::vector<uint8_t> setup;
        bool alerted = false;
        // The fax side goes first, as it always has.
        ~Call() {
            t30.reset();
            faxModem.reset();
        }
    };

    bool onRequest(IdiController* c, const IdiRequestRecord& r, IdiAnswer* ans);
    Call* callOfSig(const ENTITY* e, int* which);
    Call* callOfNet(const ENTITY* e, int* which);
    void callRequest(IdiController* c, const IdiRequestRecord& r);
    void passOffer(Call* call, IdiController* c, ENTITY* e);
    bool offerAgain(Call* call, IdiController* c, const ENTITY* skip, const char* what);
    void clear(Call* call, int which, uint8_t cause, bool both);
    void endCall(Call* call);
    void sendHangup(Call* call, int which, uint8_t cause);
    bool queueFrame(const IdiRequestRecord& r, IdiController* c, IdiAnswer* ans, Call* call, int w);
    void startLine(Call* call, int w);
    void lineDone(Call* call, int w);
    void flushLine(Call* call, int w, bool keepDisconnect);
    void disconnect(Call* call, int w, IdiController* c, ENTITY* e);
    ENTITY* pickListener(IdiController* target);
    // The listener of `ls` with the lowest Id that `takes`, null for none.
    static ENTITY* firstListener(IdiController* c, const std::set<ENTITY*>& ls,
                                 const std::function<bool(ENTITY*)>& takes);
    // A channel of c's line is free for one more call beside `more` others.
    bool channelFree(IdiController* c, uint32_t more = 0) const;
    void startFax(Call* call);
    void note(const std::string& s) {
        if (logLimit_ && log_.size() >= 2 * logLimit_) log_.erase(log_.begin(), log_.end() - long(logLimit_) + 1);
        log_.push_back(s);
    }
    void after(IdiController* c, uint32_t ms, std::function<void()> fn, uint64_t* ticket = nullptr);

    std::map<IdiController*, std::vector<std::string>> numbers_;
    std::map<IdiController*, uint32_t> channels_;
    std::vector<IdiController*> order_; // in the order they joined (the hunt's order)
    std::map<IdiController*, std::set<ENTITY*>> listening_;
    std::vector<std::unique_ptr<Call>> calls_;
    // What callOfNet found, until a call comes or goes or a side's network
    // entity changes (every frame asks; the calls are many).
    FoundTable<const ENTITY, std::pair<Call*, int>> callByNet_;
    void forgetNets() { callByNet_.clear(); }
    // A data request of a network entity that is assigned, on a call.
    bool dataRequest(IdiController* c, const IdiRequestRecord& r, IdiAnswer* ans, Call* call, int w);
    std::set<std::string> busy_;
    std::set<IdiController*> cableOut_;
    std::map<std::string, uint32_t> noAnswer_;
    std::set<uint64_t> tickets_;
    bool dropCallConf_ = false;
    bool lineTime_ = true;
    uint64_t flowControlled_ = 0;
    int nextCall_ = 1;
    uint64_t frames_ = 0;
    std::vector<std::string> log_;
    size_t logLimit_ = 0;
    FrameTap tap_;
    OfferTap offerTap_;
    FrameFault fault_;
};

} // namespace sim
