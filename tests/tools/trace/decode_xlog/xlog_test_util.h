// Helpers of the adapter-log / CAPI decoder tests: output capture, record
// building through the trace record writer, and expectations for the shared
// printers (hexDumpLine, q931Print) built by calling them.
#pragma once

#include "records/debug_entry.h"
#include "tools/trace/decode/xlog/capi.h"
#include "tools/trace/decode/xlog/xlog.h"
#include "tools/trace/decoders.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace xlogtest {

using Bytes = std::vector<uint8_t>;

// Captures what a printer writes to its FILE*.
class Capture {
public:
    Capture() : f_(open_memstream(&buf_, &len_)) {}
    ~Capture() {
        std::fclose(f_);
        std::free(buf_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    FILE* f() { return f_; }
    std::string str() {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_;
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes le16(unsigned v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A CAPI struct: length byte (or 0xFF and a u16) and the content.
inline Bytes cstruct(const Bytes& content) {
    if (content.size() < 0xFF) return cat({{uint8_t(content.size())}, content});
    return cat({{0xFF}, le16(unsigned(content.size())), content});
}
inline Bytes seq(unsigned from, unsigned count) {
    Bytes b;
    for (unsigned i = 0; i < count; ++i) b.push_back(uint8_t(from + i));
    return b;
}

// One trace record as the parser hands it over: written by the record writer
// into a buffer of exactly its record length.
class Record {
public:
    explicit Record(const Bytes& data, uint8_t classNo = 5, uint32_t seq = 1)
        : buf_(dbgrec::recordLength(data.size())) {
        dbgrec::writeRecord(buf_.data(), 1000, 1, dbgrec::msgType(classNo, dbgrec::KindBinary), seq, data.data(),
                            data.size());
    }
    const DebugEntry* entry() const { return reinterpret_cast<const DebugEntry*>(buf_.data()); }
    const Bytes& bytes() const { return buf_; }

private:
    Bytes buf_;
};

inline std::string xlog(const Bytes& data, int compact = 0) {
    Record r(data);
    Capture c;
    xlogDecode(c.f(), r.entry(), compact);
    return c.str();
}

inline std::string multi(const Bytes& data) {
    Record r(data, 6);
    Capture c;
    multiXlogDecode(c.f(), r.entry());
    return c.str();
}

inline std::string hexDump(const Bytes& b, size_t from = 0, size_t count = size_t(-1)) {
    if (count > b.size() - from) count = b.size() - from;
    Capture c;
    for (size_t off = 0; off < count; off += 16)
        hexDumpLine(c.f(), b.data() + from + off, int(off), int(count - off));
    return c.str();
}

inline std::string q931(const Bytes& msg) {
    Capture c;
    q931Print(c.f(), msg.data(), int(msg.size()));
    return c.str();
}

// CAPI message from the ApplID field on.
inline Bytes capiMsg(unsigned appl, unsigned cmd, unsigned sub, unsigned msgNo, const Bytes& params) {
    return cat({le16(appl), {uint8_t(cmd), uint8_t(sub)}, le16(msgNo), params});
}

inline std::string parse(const Bytes& msg) {
    Capture c;
    capiParseMessage(msg.data(), long(msg.size()), c.f());
    return c.str();
}

// The header line of a decoded CAPI message.
inline std::string head(const std::string& name, unsigned appl, unsigned msgNo) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "  ---\n  %-24s AppID 0x%04x MsgNr 0x%04x", name.c_str(), appl, msgNo);
    return buf;
}

// An adapter-log record carrying a CAPI message (code 128 put, 129 get).
inline Bytes capiRecordData(bool put, const Bytes& msg) {
    return cat({le16(put ? 0x80 : 0x81), le16(unsigned(msg.size() + 2)), msg});
}

} // namespace xlogtest
