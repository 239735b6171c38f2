// A test IDI user of the soft stack: one ENTITY with a transcript of the
// return codes and indications it got, and settings for how it answers a
// look-ahead (ready, not ready, discard, offered receive buffers).
#pragma once

#include "records/idi.h"
#include "tests/support/soft_stack.h"

#include <functional>
#include <map>
#include <vector>

struct IdiEvent {
    bool rc;          // a return code (else an indication step)
    uint8_t code;     // Rc or Ind
    uint8_t ch;
    uint8_t rstate;
    uint16_t rdatalen;
    std::vector<uint8_t> data; // look-ahead piece, or the copied buffers' bytes
};

class IdiUser {
  public:
    explicit IdiUser(uint8_t type) {
        e_.Id = type;
        e_.callback = callback;
        users()[&e_] = this;
    }
    ~IdiUser() { users().erase(&e_); }
    IdiUser(const IdiUser&) = delete;
    IdiUser& operator=(const IdiUser&) = delete;

    void request(uint8_t req, const std::vector<uint8_t>& data = {}, uint8_t ch = 0) {
        xdata_ = data;
        xbuf_ = IdiBuffer{};
        xbuf_.length = uint16_t(xdata_.size());
        xbuf_.data = xdata_.empty() ? nullptr : xdata_.data();
        e_.XBufs = &xbuf_;
        e_.XCount = 1;
        e_.Req = req;
        e_.ReqCh = ch;
        softtest::softStackRequest(&e_);
    }

    ENTITY& e() { return e_; }
    std::vector<IdiEvent> events;
    std::vector<uint8_t> received; // all indication data taken
    uint8_t rnr = IDI_RNR_ACCEPT;  // answer to the first look-ahead of an indication
    std::vector<uint16_t> offer;   // receive buffer sizes offered in the first look-ahead
    std::function<void(IdiUser&)> onEvent;

    std::vector<uint8_t> rcs() const {
        std::vector<uint8_t> out;
        for (auto& ev : events)
            if (ev.rc) out.push_back(ev.code);
        return out;
    }

  private:
    static std::map<ENTITY*, IdiUser*>& users() {
        static std::map<ENTITY*, IdiUser*> m;
        return m;
    }
    static void callback(ENTITY* e) {
        auto it = users().find(e);
        if (it == users().end()) return;
        it->second->handle();
    }
    void handle() {
        IdiEvent ev{};
        ev.rstate = e_.RState;
        ev.rdatalen = e_.RDataLen;
        if (e_.RState == IDI_RSTATE_RC) {
            ev.rc = true;
            ev.code = e_.Rc;
            ev.ch = e_.RcCh;
            e_.Req = 0;
        } else if (e_.RState == IDI_RSTATE_COPIED) {
            ev.code = e_.Ind;
            for (uint8_t i = 0; i < e_.RNum; ++i) {
                const IdiBuffer& b = e_.RBufs[i];
                if (b.data) ev.data.insert(ev.data.end(), b.data, b.data + b.length);
            }
            received.insert(received.end(), ev.data.begin(), ev.data.end());
        } else {
            ev.code = e_.Ind;
            ev.ch = e_.IndCh;
            uint16_t n = uint16_t(e_.RData[0] | e_.RData[1] << 8);
            ev.data.assign(e_.RData + 2, e_.RData + 2 + n);
            bool first = pieceCount_ == 0;
            ++pieceCount_;
            if (e_.RState == IDI_RSTATE_COMPLETE) pieceCount_ = 0;
            if (first && !offer.empty()) {
                bufs_.clear();
                store_.assign(offer.size(), {});
                for (size_t i = 0; i < offer.size(); ++i) {
                    store_[i].resize(offer[i]);
                    IdiBuffer b{};
                    b.length = offer[i];
                    b.data = store_[i].data();
                    bufs_.push_back(b);
                }
                e_.RBufs = bufs_.data();
                e_.RNum = uint8_t(bufs_.size());
                pieceCount_ = 0;
            } else if (first && rnr != IDI_RNR_ACCEPT) {
                e_.RNR = rnr;
                pieceCount_ = 0;
            } else {
                received.insert(received.end(), ev.data.begin(), ev.data.end());
            }
        }
        events.push_back(ev);
        if (onEvent) onEvent(*this);
    }

    ENTITY e_{};
    std::vector<uint8_t> xdata_;
    IdiBuffer xbuf_{};
    std::vector<IdiBuffer> bufs_;
    std::vector<std::vector<uint8_t>> store_;
    int pieceCount_ = 0;
};
