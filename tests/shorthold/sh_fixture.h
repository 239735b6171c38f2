// Fixture of the shorthold and callback layer tests: one machine with its
// maintenance driver (every trace class on), a driver file directory for
// number-checking files, and "ends": a shorthold layer stacked on a
// recording lower layer, with a test upper layer per line.
//
// Two ends joined form a two-ended call: the lower layer of each end is a
// RecordingLayer; the ends' own numbers are presented as calling numbers,
// and sends are refused below while a line has no connected call, as the
// layers below do.
#pragma once

#include "platform/machine.h"
#include "platform/qalvern.h"
#include "async/sync_if.h"
#include "shorthold/numcheck.h"
#include "shorthold/shcb.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "tests/support/platform_test.h"
#include "tests/support/recording_layer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- the layer above -----------------------------------------------------------------------
struct Upper {
    // The ShEnd constructor fills this in. lend, send and the relend path pass it straight to the
    // shorthold layer, so an Upper used without an ShEnd would address LineID 0.
    LineID line = 0;
    std::vector<IsdnEvent> events;
    std::vector<std::vector<uint8_t>> received;
    // sendDone and sendDoneCause grow together in the SEND_DONE case, so the same index in both
    // belongs to one completion.
    std::vector<pktDesc*> sendDone;
    std::vector<uint32_t> sendDoneCause;
    // Written into the cause of a RING event as the answer to the call; set it before the ring to
    // refuse or ignore one.
    uint32_t ringAnswer = ISDN_CAUSE_OK;
    bool relend = true;
    int lendOnConnect = 4;
    // The layers below keep raw pointers to these descriptors and buffers. Holding them by
    // unique_ptr keeps their addresses fixed while the vectors grow, and nothing is freed before
    // the Upper itself goes.
    std::vector<std::unique_ptr<pktDesc>> descs;
    std::vector<std::unique_ptr<uint8_t[]>> bufs;

    // The context carries this object's raw address, so an Upper must not move once its callback
    // is handed out. ShEnd sizes its uppers vector once, in the constructor, for that reason.
    cbContext cb(uint64_t mask = 0x7FFF) { return cbContext{this, mask, &Upper::handler}; }

    static void handler(IsdnEvent* ev, void* ctx) {
        auto* u = static_cast<Upper*>(ctx);
        // The event is copied before the switch changes it, so a recorded RING holds the cause it
        // arrived with and not ringAnswer.
        u->events.push_back(*ev);
        switch (ev->event) {
        case ISDN_EVENT_RING:
            ev->cause = u->ringAnswer;
            break;
        case ISDN_EVENT_CONNECT:
            // The lending runs inside the CONNECT callback, so the shorthold layer is entered
            // again before this handler returns. With lendOnConnect at 0 a test has to lend its
            // own buffers.
            for (int i = 0; i < u->lendOnConnect; ++i) u->lend(1600);
            break;
        case ISDN_EVENT_RECV_DONE: {
            pktDesc* p = isdnEventPacket(ev);
            // A buffer that comes back with another cause or without data is noted in events only:
            // it is neither stored in received nor lent again.
            if (p && ev->cause == ISDN_CAUSE_OK && p->dataLen) {
                u->received.emplace_back(p->data, p->data + p->dataLen);
                if (u->relend) {
                    // The data was copied out above, so the same buffer can go back down. Length
                    // and status are cleared first, or the layer would get a descriptor still
                    // describing the old frame.
                    p->dataLen = 0;
                    p->status = 0;
                    shCbIfRecv(u->line, p);
                }
            }
            break;
        }
        case ISDN_EVENT_SEND_DONE:
            u->sendDone.push_back(isdnEventPacket(ev));
            u->sendDoneCause.push_back(ev->cause);
            break;
        default:
            break;
        }
    }
    pktDesc* newDesc(size_t size) {
        descs.push_back(std::make_unique<pktDesc>());
        bufs.push_back(std::make_unique<uint8_t[]>(size));
        pktDesc* p = descs.back().get();
        *p = pktDesc{};
        // Only the capacity is set; dataLen stays 0, so whoever sends the descriptor must fill in
        // the length and the status.
        p->bufSize = uint32_t(size);
        p->data = bufs.back().get();
        return p;
    }
    uint32_t lend(size_t size) { return shCbIfRecv(line, newDesc(size)); }
    // The bytes are copied into a buffer this object owns, so the caller's vector may go at once.
    // The return value is only the layer's immediate answer; the completion shows up later in
    // sendDone.
    uint32_t send(const std::vector<uint8_t>& data) {
        pktDesc* p = newDesc(data.size());
        std::memcpy(p->data, data.data(), data.size());
        p->dataLen = uint32_t(data.size());
        p->status = ISDN_CAUSE_OK;
        return shCbIfSend(line, p);
    }
    int count(uint32_t event) const {
        int n = 0;
        // The codes are compared for equality, so pass a single event and not a mask of several.
        for (const auto& e : events) n += e.event == event;
        return n;
    }
};

// ---- an end: shorthold layer over a recording layer --------------------------------------------
struct ShEnd {
    uint32_t adapter;
    std::string own;
    RecordingLayer rec;
    std::vector<Upper> uppers;
    // Per line, whether a call is up below; wSend refuses while it is false. connectLine and
    // wAccept set it, dropLine and wDisc clear it.
    std::vector<bool> connected;
    platform::MiniportAdapter* miniport = nullptr;
    void* ctx = nullptr;
    void* asyncCtx = nullptr; // the real async/sync layer between, when stacked with it

    ShEnd(uint32_t adapterIndex, uint16_t lines, std::string ownNumber)
        : adapter(adapterIndex), own(std::move(ownNumber)), rec(adapterIndex, lines), uppers(lines),
          connected(lines, false) {
        for (uint32_t i = 0; i < lines; ++i) uppers[i].line = MakeLineID(adapterIndex, i);
        // The registry holds a raw pointer to this object, hence the deleted copy operations. Two
        // live ends need different adapter indexes, since the later one would replace the earlier.
        registry()[adapterIndex] = this;
    }
    ~ShEnd() {
        // Layers go from the top down. The registry entry is erased last, so that a call made
        // downwards during the shutdown can still find its end through of() and base().
        if (ctx) shCbIfDeinit(ctx);
        if (asyncCtx) asyncIfDeinit(asyncCtx);
        std::memset(&wmpAdapters[adapter], 0, sizeof wmpAdapters[adapter]);
        registry().erase(adapter);
    }
    ShEnd(const ShEnd&) = delete;
    ShEnd& operator=(const ShEnd&) = delete;

    // Stacks the layer; `vendorSpecific` holds registry lines for the
    // adapter's VendorSpecific key ("ShortholdMode = dword:1").
    bool init(platform::Machine& m, const std::string& vendorSpecific, bool withAsync = false) {
        // Each adapter gets its own key, such as ShAdapter0 for index 0. The text is loaded before
        // the adapter is created and its configuration opened, because the layers read their
        // settings from there.
        std::string path = "\\Registry\\Machine\\ShAdapter" + std::to_string(adapter);
        std::string text = "[" + path + "\\VendorSpecific]\n" + vendorSpecific + "\n";
        std::string err;
        if (!m.registry().loadText(text, "", &err)) {
            ADD_FAILURE() << err;
            return false;
        }
        miniport = m.createMiniportAdapter(path, nullptr);
        wmpAdapters[adapter].mpHandle = miniport;
        NDIS_STATUS st;
        NDIS_HANDLE cfg = nullptr;
        NdisOpenConfiguration(&st, &cfg, miniport);
        // Each init takes the table of the layer below through lif and leaves its own there, so
        // the stack is built from the bottom up: kWrapper, then the async layer if wanted, then
        // the shorthold layer.
        const LayerIf* lif = &kWrapper;
        if (withAsync) {
            asyncCtx = asyncInit(st == NDIS_STATUS_SUCCESS ? cfg : nullptr, miniport, rec.hwInfo(), &lif);
            if (!asyncCtx) ADD_FAILURE() << "asyncInit failed";
        }
        ctx = shCbInit(st == NDIS_STATUS_SUCCESS ? cfg : nullptr, miniport, rec.hwInfo(), &lif);
        if (cfg) NdisCloseConfiguration(cfg);
        rec.setScheduled(true);
        // The second condition checks that the shorthold layer really put its own table on top of
        // the stack.
        return ctx != nullptr && lif == &shCbLayerIf;
    }
    // A single end: the call of line i connects or goes away below.
    void connectLine(uint32_t i) {
        // The flag is set before the connect is reported, so that a send made in reaction to the
        // CONNECT is not refused by wSend.
        connected[i] = true;
        rec.line(i).inCall = true;
        rec.connect(i);
    }
    void dropLine(uint32_t i, uint32_t cause = ISDN_CAUSE_NORMAL) {
        // Only this end's flag is cleared; on a joined call the other end's stays set, whereas
        // wDisc clears both.
        connected[i] = false;
        rec.hangUp(i, cause);
    }
    // Bytes arriving on line i (in a buffer the layer lent below).
    bool arrive(uint32_t i, const std::vector<uint8_t>& bytes) { return rec.receive(i, bytes); }
    // The frame bodies sent on line i (mode 1 or mode 2), in order.
    std::vector<std::vector<uint8_t>> frames(uint32_t i) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& d : rec.sentData(i)) {
            ShRecognized r;
            uint8_t magic[4];
            // The magic number is read from the frame itself, so a mode-2 frame is recognised
            // whatever was negotiated. It starts at offset 8 behind FF 03 and at 6 without them. A
            // mode-1 body has 9 bytes, or 11 behind FF 03, and carries none, so nothing is copied
            // below 12.
            std::memcpy(magic, d.size() >= 12 ? &d[d[0] == 0xFF ? 8 : 6] : d.data(), d.size() >= 12 ? 4 : 0);
            if (shRecognizeBytes(d.data(), d.size(), magic, &r)) out.push_back(d);
        }
        return out;
    }
    // Gives the type byte, for example 1 for Shorthold_Req, and 0 for a block that is not a
    // shorthold frame.
    static uint8_t frameType(const std::vector<uint8_t>& d) {
        ShRecognized r;
        uint8_t magic[4] = {};
        if (d.size() >= 12) std::memcpy(magic, &d[d[0] == 0xFF ? 8 : 6], 4);
        return shRecognizeBytes(d.data(), d.size(), magic, &r) ? r.type : 0;
    }
    // Usable only after init has succeeded: ctx is null until then, and lineRec and state reach
    // through it.
    ShCbAdapter* layer() const { return static_cast<ShCbAdapter*>(ctx); }
    ShCbLine* lineRec(uint32_t i) const { return &layer()->lines[i]; }
    LineID id(uint32_t i) const { return MakeLineID(adapter, i); }
    uint32_t state(uint32_t i) const { return lineRec(i)->state; }

    // This and the calls below enter the shorthold layer directly, passing by any layer a test has
    // stacked above it, and their events land in uppers[i].
    uint32_t listen(uint32_t i, uint32_t caps = 0x1) {
        IalListenParam p{};
        p.cb = uppers[i].cb();
        p.listenCaps = caps;
        return shCbIfListen(id(i), &p);
    }
    uint32_t dial(uint32_t i, const char* number, uint32_t bearer = ISDN_BC_DATA,
                  uint32_t protocol = ISDN_PROTO_HDLC_SYNC) {
        IalDialParam p{};
        p.cb = uppers[i].cb();
        p.attr.speed = ISDN_SPEED(27);
        p.attr.speedBack = ISDN_SPEED(27);
        p.attr.bearerCaps = bearer;
        p.attr.protocol = protocol;
        isdnNumberSet(&p.number, number, nullptr);
        return shCbIfDial(id(i), &p);
    }
    uint32_t accept(uint32_t i) {
        IalAcceptParam p{};
        p.cb = uppers[i].cb();
        p.attr.bearerCaps = ISDN_BC_DATA;
        p.attr.protocol = ISDN_PROTO_HDLC_SYNC;
        return shCbIfAccept(id(i), &p);
    }
    uint32_t disc(uint32_t i, uint32_t cause = ISDN_CAUSE_NORMAL) {
        IalDiscParam p{};
        p.cb = uppers[i].cb();
        p.cause = cause;
        return shCbIfDisc(id(i), &p);
    }
    uint32_t config(uint32_t i, void* req) { return shcbIfConfig(id(i), static_cast<ConfigRequest*>(req)); }
    // The PPP filter's link parameters and the NDIS/PROXY layer's address.
    void negotiate(uint32_t i, uint32_t localMagic, uint32_t remoteMagic, const uint8_t address[6],
                   uint32_t sendFraming = 0x100) {
        ConfigNetworkAddressRequest a{};
        a.type = CONFIG_NETWORK_ADDRESS;
        std::memcpy(a.address, address, 6);
        config(i, &a);
        ShLinkParams lp{};
        lp.type = CONFIG_LINK_PARAMETERS;
        lp.maxSendFrame = 1500;
        lp.maxRecvFrame = 1500;
        // Only the send side can be varied. The PPP filter test expects 0x100 without header
        // compression and 0x700 once both compressions are agreed.
        lp.sendFraming = sendFraming;
        lp.recvFraming = 0x100;
        lp.sendAccm = lp.recvAccm = 0xFFFFFFFF;
        for (int b = 0; b < 4; ++b) {
            // Most significant byte first, as in the LCP option: 0x11223344 gives 0x11 for b = 0
            // (shift 24) and 0x44 for b = 3 (shift 0).
            lp.localMagic[b] = uint8_t(localMagic >> (24 - 8 * b));
            lp.remoteMagic[b] = uint8_t(remoteMagic >> (24 - 8 * b));
        }
        config(i, &lp);
    }

    // The interface functions below are static and get only a LineID, so this map from adapter
    // index to end is how they find their object.
    static std::map<uint32_t, ShEnd*>& registry() {
        static std::map<uint32_t, ShEnd*> reg;
        return reg;
    }
    static ShEnd* of(LineID id) {
        auto it = registry().find(LineAdapterIndex(id));
        return it == registry().end() ? nullptr : it->second;
    }

    // ---- the lower interface the layer sees: the recording layer, with
    // calling numbers on joined dials and sends refused without a call ----
    static const LayerIf* base() { return registry().begin()->second->rec.layerIf(); }
    static void wDeinit(void*) {}
    // base() takes the table of the lowest registered adapter for every end and leaves it to the
    // LineID to select the line. At least one ShEnd must be alive, as begin() of an empty map
    // cannot be dereferenced.
    static uint32_t wConfig(LineID id, ConfigRequest* r) { return base()->IfConfig(id, r); }
    static uint32_t wListen(LineID id, IalListenParam* p) { return base()->IfListen(id, p); }
    static uint32_t wDial(LineID id, IalDialParam* p) {
        ShEnd* e = of(id);
        if (!e) return LAYER_NO_LINE;
        auto& ls = e->rec.line(LineIndex(id));
        RecordingLayer* peer = ls.peer;
        uint32_t peerLine = ls.peerLine;
        // The join is hidden while the recording layer dials, so that it sees a line without a
        // peer; the ring is given below instead, with this end's own number as the calling one.
        ls.peer = nullptr;
        uint32_t r = base()->IfDial(id, p);
        // Put back before the result is looked at, so a refused dial leaves the lines joined for
        // the next attempt.
        ls.peer = peer;
        if (r == LAYER_OK && peer) {
            peer->line(peerLine).inCall = true;
            peer->ring(peerLine, p->attr, e->own.c_str(), p->number.number);
        }
        return r;
    }
    static uint32_t wAccept(LineID id, IalAcceptParam* p) {
        uint32_t r = base()->IfAccept(id, p);
        ShEnd* e = of(id);
        if (r == LAYER_OK && e) {
            auto& ls = e->rec.line(LineIndex(id));
            // Accepting opens sending in both directions, but only once the layer below has
            // agreed.
            e->connected[LineIndex(id)] = true;
            if (ls.peer) {
                ShEnd* pe = of(MakeLineID(ls.peer->adapter(), 0));
                if (pe) pe->connected[ls.peerLine] = true;
            }
        }
        return r;
    }
    static uint32_t wDisc(LineID id, IalDiscParam* p) {
        ShEnd* e = of(id);
        if (e) {
            auto& ls = e->rec.line(LineIndex(id));
            // Cleared on both ends before the disconnect is passed down, so that sends made while
            // it is being handled are already refused.
            e->connected[LineIndex(id)] = false;
            if (ls.peer) {
                ShEnd* pe = of(MakeLineID(ls.peer->adapter(), 0));
                if (pe) pe->connected[ls.peerLine] = false;
            }
        }
        return base()->IfDisc(id, p);
    }
    static uint32_t wSend(LineID id, pktDesc* p) {
        ShEnd* e = of(id);
        // A refused packet never reaches the recording layer, so it is missing from frames() too.
        if (e && !e->connected[LineIndex(id)]) return LAYER_BAD_STATE;
        return base()->IfSend(id, p);
    }
    static uint32_t wRecv(LineID id, pktDesc* p) { return base()->IfRecv(id, p); }
    // Filled by position: the order has to match the members of LayerIf.
    static constexpr LayerIf kWrapper = {wDeinit, wConfig, wListen, wDial, wAccept, wDisc, wSend, wRecv};
};

// ---- the fixture ---------------------------------------------------------------------------------
class ShTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Must come before dbgConnect, as it zeroes the driver handle and would wipe out a
        // connection made earlier.
        resetDriver();
        machine().installQalvern(4 << 20);
        dbgConnect("Telbrix", "1.0 (2026-12-16/21:00)");
        dbgSetMask(0xFFFFFFFFu);
        // Process ID and counter together keep test processes running side by side, and successive
        // tests in one process, out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("shorthold_" + std::to_string(::getpid()) + "_" +
                                                         std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        machine().setFileDirectory(dir_.string());
    }
    void TearDown() override {
        // The ends go first, while the number-checking file, the trace driver and the machine
        // their layers use still exist.
        ends_.clear();
        FreeNumberCheckFile();
        dbgDeregister();
        resetDriver();
        std::error_code ec;
        // The error_code form does not throw, so a directory that cannot be removed does not fail
        // the test.
        std::filesystem::remove_all(dir_, ec);
        PlatformTest::TearDown();
    }
    static void resetDriver() {
        std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
        dbgDriverHandle.interfaceVersion = 1;
        dbgCurrentHandle = &dbgDriverHandle;
        dbgMaintEntry = dbgNullRegister;
        std::memset(wmpAdapters, 0, sizeof wmpAdapters);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }

    void writeFile(const std::string& name, const std::string& content) {
        // Binary mode, so that line ends reach the file exactly as the test wrote them.
        std::ofstream f(dir_ / name, std::ios::binary);
        f << content;
    }

    ShEnd& end(uint32_t adapter, uint16_t lines, const std::string& own, const std::string& vendorSpecific = "",
               bool withAsync = false) {
        // Held by unique_ptr, so the returned reference stays valid when further ends are added. A
        // failed init is reported as a test failure, but the test goes on.
        ends_.push_back(std::make_unique<ShEnd>(adapter, lines, own));
        ShEnd& e = *ends_.back();
        EXPECT_TRUE(e.init(machine(), vendorSpecific, withAsync));
        return e;
    }
    static void join(ShEnd& a, uint32_t la, ShEnd& b, uint32_t lb) { RecordingLayer::join(a.rec, la, b.rec, lb); }

    void run(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }
    // Runs what is due now without moving the clock on, so the idle time of a call does not pass;
    // use run for that.
    void settle() { platform::Scheduler::instance().runFor(0); }

    std::vector<platform::Qalvern::Record> records() { return machine().qalvern()->records(); }
    // Counts records containing the text, so two occurrences within one record count once.
    int countTraced(const std::string& text) {
        int n = 0;
        for (auto& r : records())
            if (r.text().find(text) != std::string::npos) ++n;
        return n;
    }
    bool traced(const std::string& text) { return countTraced(text) > 0; }
    void clearTraces() { machine().qalvern()->clear(); }

    std::filesystem::path dir_;
    std::vector<std::unique_ptr<ShEnd>> ends_;
};
