// Two ports in a fax call with each other over a model of the adapters'
// fax side: port 0 dials, port 1 answers; what each port sends goes to the
// model, which answers through the port layer's receive entry.
#pragma once

#include "modem_fixture.h"

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class FaxPairTest : public ModemTest {
protected:
    struct Msg {
        uint64_t ms;
        uint32_t type;
        Bytes data;
    };
    static inline FaxPairTest* self = nullptr;
    // The model's part: a message port `side` sent.
    virtual void toModel(int side, uint16_t type, std::span<const uint8_t> data) = 0;

    void SetUp() override {
        ModemTest::SetUp();
        self = this;
        ops_ = IsdnDouble::kOps;
        ops_.slot[kIsdnXmit] = reinterpret_cast<PortSlot>(&xmit);
    }
    void TearDown() override {
        ModemTest::TearDown();
        self = nullptr;
    }
    static int xmit(PortContext* p, ChannelRecord*, const uint8_t* data, uint16_t length, uint32_t code) {
        int side = p == self->port(0) ? 0 : 1;
        self->sent_[side].push_back({self->now(), code, Bytes(data, data + length)});
        self->toModel(side, uint16_t(code), std::span<const uint8_t>(data, length));
        return 1;
    }
    // An indication of the model to port `side`.
    void deliver(int side, uint16_t type, const Bytes& d) {
        if (type == 9 && !d.empty() && d[0] == 0) lastSync_[side] = now();
        Receive(chan_[side], port(side), d.data(), uint32_t(d.size()), type);
    }
    uint64_t now() { return platform::Scheduler::instance().nowMs(); }

    // Port 0 dials, port 1 answers; both in the fax class with the given settings.
    void connect(const std::string& cls, const std::string& setupA = "", const std::string& setupB = "") {
        isdn_.caps = 1;
        start("", 2);
        Vcomm.isdnOps = &ops_;
        fe(0).at("ATZ\r"); // the classes and limits of the adapters now in place
        fe(1).at("ATZ\r");
        fe(0).at("ATE0+IU0+FCLASS=" + cls + setupA + "\r");
        fe(1).at("ATE0+IU0+FCLASS=" + cls + setupB + "\r");
        fe(0).write("ATD123\r");
        chan_[0] = isdn_.lastChannel;
        CallParms call{};
        std::strcpy(call.number, "123");
        call.service = 2;
        call.protocol = 7;
        call.speedCode = 255;
        ASSERT_EQ(ring(isdn_.channel(1), &call), port(1));
        chan_[1] = isdn_.channel(1);
        fe(1).write("ATA\r");
        UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
        ASSERT_EQ(PortUp(chan_[1], port(1), &up), 1);
        ASSERT_EQ(PortUp(chan_[0], port(0), &up), 1);
        fe(0).read();
        fe(1).read();
    }
    // What port i gave its application in the next `ms` (responses are
    // spaced and wait for the application to read).
    std::string take(int i, uint64_t ms = 300) {
        std::string s = fe(i).read();
        for (uint64_t k = 0; k < ms; k += 30) {
            run(30);
            s += fe(i).read();
        }
        return s;
    }
    std::string atTake(int i, const std::string& line, uint64_t ms = 300) {
        std::string s = fe(i).at(line);
        return s + take(i, ms);
    }
    bool runUntil(const std::function<bool()>& pred) { return platform::Scheduler::instance().runUntil(pred, 10000); }
    void write(int i, const Bytes& b) {
        uint32_t n = 0;
        PortWrite(port(i), b.data(), uint32_t(b.size()), &n);
    }
    static std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

    IsdnOps ops_{};
    ChannelRecord* chan_[2] = {};
    std::vector<Msg> sent_[2];
    uint64_t lastSync_[2] = {};
};

// T.4 page data as an application writes it: an EOL before every line, RTC
// at the end, `fill` zero bits first; bits are sent most significant first
// with +FBOR 1 and least significant first with +FBOR 0; DLE doubled, DLE ETX.
inline Bytes t4Page(const std::vector<Bytes>& lines, int bor, int fill = 0) {
    std::vector<int> bits(size_t(fill), 0);
    auto eol = [&] {
        for (int i = 0; i < 11; ++i) bits.push_back(0);
        bits.push_back(1);
    };
    for (const Bytes& l : lines) {
        eol();
        for (uint8_t b : l) // a line byte holds its first bit in bit 0, as SFF does
            for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
    }
    for (int i = 0; i < 6; ++i) eol();
    while (bits.size() % 8) bits.push_back(0);
    Bytes out;
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k)
            if (bits[i + size_t(k)]) b = uint8_t(b | (bor ? 0x80 >> k : 1 << k));
        out.push_back(b);
        if (b == 0x10) out.push_back(0x10);
    }
    out.push_back(0x10);
    out.push_back(0x03);
    return out;
}

// Line bytes without runs of eleven zero bits.
inline Bytes lineOf(size_t n, uint8_t seed) {
    Bytes l(n);
    for (size_t i = 0; i < n; ++i) l[i] = uint8_t(0x11 | ((i + seed) * 0x22 & 0xEE));
    return l;
}
