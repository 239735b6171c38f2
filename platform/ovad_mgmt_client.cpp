// The management client: see platform/ovad_mgmt_client.h.
#include "platform/ovad_mgmt_client.h"

#include "platform/machine.h"

#include <cstring>
#include <map>
#include <mutex>

namespace platform {

namespace {

// Guards the map from entity to client. A driver's callback is handed only the entity pointer, so
// this map is the way back to the object.
std::mutex g_clientsMutex;
std::map<MgmtEntity*, MgmtClient*>& clients() {
    static std::map<MgmtEntity*, MgmtClient*> m;
    return m;
}

void clientCallback(MgmtEntity* e) {
    MgmtClient* c = nullptr;
    {
        // The lock ends with this block, before onCallback() runs: std::mutex is not recursive,
        // and a callback that made or destroyed a client would lock it again.
        std::lock_guard<std::mutex> g(g_clientsMutex);
        auto it = clients().find(e);
        if (it != clients().end()) c = it->second;
    }
    if (c) c->onCallback();
}

} // namespace

// The lowest byte comes first: {0x34, 0x12} gives 0x1234. Bytes past the fourth are ignored and an
// empty value gives 0.
uint32_t MgmtClient::Element::number() const {
    uint32_t v = 0;
    for (size_t i = 0; i < value.size() && i < 4; ++i)
        v |= uint32_t(value[i]) << (8 * i);
    return v;
}

std::string MgmtClient::Element::text() const {
    std::string s;
    for (uint8_t b : value) {
        if (!b) break;
        s.push_back(char(b));
    }
    return s;
}

MgmtClient::MgmtClient(Machine& m) : m_(m) {
    e_.Id = 0xE0;
    e_.callback = clientCallback;
    std::lock_guard<std::mutex> g(g_clientsMutex);
    // The key is the address of the member e_, so the entry holds only while the object stays
    // where it is.
    clients()[&e_] = this;
}

MgmtClient::~MgmtClient() {
    std::lock_guard<std::mutex> g(g_clientsMutex);
    clients().erase(&e_);
}

void MgmtClient::call() {
    Ovad* o = ovadOf(m_);
    DriverImage* image = o ? o->imageOf(request_) : nullptr;
    MachineScope scope(&m_, image, KeGetCurrentIrql());
    request_(&e_);
}

// Works on a zeroed block of its own, so e_, the indications and a return code being waited for
// stay untouched. Without a request function the block comes back all zero.
std::vector<uint8_t> MgmtClient::syncRequest(uint8_t code) {
    std::vector<uint8_t> block(sizeof(MgmtEntity), 0);
    if (!request_) return block;
    // Byte 0, the place of Req, stays 0; the code goes where MgmtEntity has Rc.
    block[1] = code;
    Ovad* o = ovadOf(m_);
    DriverImage* image = o ? o->imageOf(request_) : nullptr;
    MachineScope scope(&m_, image, KeGetCurrentIrql());
    request_(block.data());
    return block;
}

bool MgmtClient::find(const std::string& driverName) {
    request_ = nullptr;
    Ovad* o = ovadOf(m_);
    if (!o) return false;
    for (const OvadEntry& d : o->entries()) {
        if (d.type != kOvadTypeDriver || !d.request) continue;
        // Set before the name is known because syncRequest() calls through request_. A mismatch
        // clears it again, so a failed search leaves no request function behind.
        request_ = d.request;
        if (driverName.empty()) return true;
        std::vector<uint8_t> b = syncRequest(1);
        // The name starts at byte 2 and is cut at 32 bytes if no zero ends it sooner.
        std::string name(reinterpret_cast<const char*>(b.data() + 2),
                         strnlen(reinterpret_cast<const char*>(b.data() + 2), 32));
        if (name == driverName) return true;
        request_ = nullptr;
    }
    return false;
}

std::vector<uint8_t> MgmtClient::element(const std::string& path, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> ie;
    // L counts what follows the length byte: six fixed bytes, path and value. A 3-byte path with a
    // 2-byte value gives L = 11 and 13 bytes in all. L must fit one byte, so path and value
    // together may take at most 249.
    size_t L = 6 + path.size() + value.size();
    ie.push_back(0x7F);
    ie.push_back(uint8_t(L));
    ie.push_back(0x80);
    ie.push_back(0); // type
    ie.push_back(0); // attributes
    ie.push_back(0); // status
    ie.push_back(uint8_t(value.size()));
    ie.push_back(uint8_t(path.size()));
    ie.insert(ie.end(), path.begin(), path.end());
    ie.insert(ie.end(), value.begin(), value.end());
    return ie;
}

void MgmtClient::post(uint8_t req, const std::vector<uint8_t>& data) {
    // The old answer is cleared before call(), since the callback may already come while the
    // request function runs.
    inds_.clear();
    rcArrived_ = false;
    lastRc_ = -1;
    // Kept in a member because XBufs leads to these bytes and the driver may read them after
    // post() has returned.
    xdata_ = data;
    xbuf_.length = uint16_t(xdata_.size());
    xbuf_.data = xdata_.empty() ? nullptr : xdata_.data();
    e_.Req = req;
    e_.Rc = 0;
    e_.Ind = 0;
    e_.ReqCh = 0;
    e_.XCount = xdata_.empty() ? 0 : 1;
    e_.XBufs = &xbuf_;
    // With nothing to call, the state is still reset, so a following waitRc() returns -1.
    if (!request_) return;
    call();
}

int MgmtClient::waitRc(uint64_t limitMs) {
    Scheduler::instance().runUntil([this] { return rcArrived_; }, limitMs);
    return rcArrived_ ? lastRc_ : -1;
}

int MgmtClient::send(uint8_t req, const std::vector<uint8_t>& data) {
    post(req, data);
    return waitRc();
}

int MgmtClient::assign(bool combined, uint8_t type) {
    // post() leaves Id alone, so the type set here is what the request carries.
    e_.Id = type;
    std::vector<uint8_t> data;
    if (combined) data = {0x19, 0x01, 0x01};
    return send(kAssign, data);
}

int MgmtClient::read(const std::string& path) {
    return send(kRead, element(path));
}

int MgmtClient::write(const std::string& path, const std::vector<uint8_t>& value) {
    return send(kWrite, element(path, value));
}

int MgmtClient::execute(const std::string& path, const std::vector<uint8_t>& argument) {
    return send(kExecute, element(path, argument));
}

int MgmtClient::remove() {
    int rc = send(kRemove, {});
    // A removed entity is unassigned again: its type goes back into Id.
    if (rc == 0xFF) e_.Id = 0xE0;
    return rc;
}

int MgmtClient::eventOn(const std::string& path) {
    return send(kEventOn, element(path));
}

int MgmtClient::eventOff(const std::string& path) {
    return send(kEventOff, element(path));
}

int MgmtClient::lock(const std::string& path) {
    return send(kLock, element(path));
}

int MgmtClient::unlock(const std::string& path) {
    return send(kUnlock, element(path));
}

void MgmtClient::uremove() {
    post(kURemove, {});
    // Gives the scheduler a turn without waiting for a return code. onCallback() clears Req only
    // when such a code arrives, so Req and Id are reset by hand below.
    Scheduler::instance().runFor(0);
    e_.Req = 0;
    e_.Id = 0xE0;
}

// An indication can take two calls: the first records the look-ahead and offers buffers, the
// second (RState 2) replaces that look-ahead with the buffers' contents. Return codes are handled
// apart, at the end.
void MgmtClient::onCallback() {
    ++callbacks_;
    if (e_.Ind) {
        if (e_.RState == 2) {
            if (!inds_.empty()) {
                Indication& last = inds_.back();
                last.data.clear();
                // Each buffer adds as many bytes as its length field holds now: lengths of 100 and
                // 20 give 120 bytes.
                for (size_t i = 0; i < rbufs_.size(); ++i)
                    last.data.insert(last.data.end(), rdata_[i].begin(),
                                     rdata_[i].begin() + rbufs_[i].length);
                last.copied = true;
            }
        } else {
            Indication ind;
            ind.code = e_.Ind;
            ind.length = e_.RDataLen;
            ind.lookAheadState = e_.RState;
            if (e_.RData) {
                uint16_t n;
                // The look-ahead begins with its own 16-bit count, and the data follows from byte
                // 2. memcpy reads the count without needing RData to be aligned.
                std::memcpy(&n, e_.RData, sizeof n);
                ind.data.assign(e_.RData + 2, e_.RData + 2 + n);
            }
            inds_.push_back(std::move(ind));
            e_.RNR = rnr_;
            if (rbufCount_) {
                // Members, because the buffers are filled after this callback returns. A size of 0
                // still allocates one byte, so data() has storage to point at while the offered
                // length stays 0.
                rdata_.assign(rbufCount_, std::vector<uint8_t>(rbufSize_ ? rbufSize_ : 1, 0));
                rbufs_.assign(rbufCount_, MgmtBuffer{});
                for (size_t i = 0; i < rbufs_.size(); ++i) {
                    rbufs_[i].length = rbufSize_;
                    rbufs_[i].data = rdata_[i].data();
                }
                e_.RBufs = rbufs_.data();
                e_.RNum = rbufCount_;
            } else {
                e_.RNum = 0;
            }
        }
    }
    // Rc may still hold an earlier code while an indication is delivered; RState 0xFF is what
    // marks a return code here.
    if (e_.Rc && e_.RState == 0xFF) {
        lastRc_ = e_.Rc;
        rcArrived_ = true;
        e_.Req = 0;
    }
}

std::vector<MgmtClient::Element> MgmtClient::parse(const std::vector<uint8_t>& d) {
    std::vector<Element> out;
    size_t i = 0;
    while (i + 1 < d.size() && d[i] != 0) {
        size_t L = d[i + 1];
        // The order matters: the bounds and L >= 6 are checked before d[i + 2] and the header
        // bytes up to p[7] are read. A malformed element ends the parse, and those before it are
        // kept.
        if (d[i] != 0x7F || i + 2 + L > d.size() || L < 6 || d[i + 2] != 0x80) break;
        const uint8_t* p = d.data() + i;
        Element e;
        e.type = p[3];
        e.attributes = p[4];
        e.status = p[5];
        e.size = p[6];
        size_t ps = p[7];
        if (6 + ps > L) break;
        e.path.assign(reinterpret_cast<const char*>(p + 8), ps);
        // The value is whatever L leaves after the path, not what the size byte says. With L = 11
        // and a 3-byte path it is p[11] and p[12].
        e.value.assign(p + 8 + ps, p + 2 + L);
        out.push_back(std::move(e));
        i += 2 + L;
    }
    return out;
}

std::vector<MgmtClient::TraceRecord> MgmtClient::parseTrace(const std::vector<uint8_t>& d) {
    std::vector<TraceRecord> out;
    size_t i = 0;
    while (i + 8 <= d.size()) {
        TraceRecord r;
        r.value = uint32_t(d[i]) | uint32_t(d[i + 1]) << 8 | uint32_t(d[i + 2]) << 16 | uint32_t(d[i + 3]) << 24;
        r.length = uint16_t(d[i + 4] | d[i + 5] << 8);
        r.type = d[i + 6];
        r.channel = d[i + 7];
        // A record cut off by the end of the data is dropped.
        if (i + 8 + r.length > d.size()) break;
        r.data.assign(d.begin() + long(i + 8), d.begin() + long(i + 8 + r.length));
        out.push_back(std::move(r));
        // Records lie back to back without padding: a length of 5 puts the next header 13 bytes
        // on.
        i += 8 + out.back().length;
    }
    return out;
}

std::vector<MgmtClient::TraceRecord> MgmtClient::traceRecords() const {
    std::vector<TraceRecord> out;
    for (auto& ind : inds_) {
        if (ind.code != kTraceInd) continue;
        // Each indication is parsed by itself, so a record split over two of them is not joined.
        auto part = parseTrace(ind.data);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<MgmtClient::Element> MgmtClient::elements() const {
    std::vector<Element> out;
    for (auto& ind : inds_) {
        // Indications of every code are tried; data that does not start with 0x7F adds nothing.
        auto part = parse(ind.data);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

} // namespace platform
