/*
 * Plays a driver that takes IDI requests on ENTITY blocks and groups adapters under named
 * madapters. Each listed request function is a trampoline carrying an owner number, -1 for the
 * driver entry and 0 to 3 for madapters, and leads through entry to request. There, management
 * entities are served from local state, while a madapter's other entities are passed to the first
 * adapter combined in it. Return codes and indications made here go through later, so callbacks
 * run as posted work and in order. When the directory reports a removed adapter, adapterGone drops
 * the records of entities that ran on it.
 */
#include "platform/mtpx.h"

#include "platform/machine.h"
#include "platform/ovad.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// The request functions take just an ENTITY, so the trampolines reach the object through this
// pointer. The object constructed last holds it.
Multiplexer* g_mux;

constexpr uint8_t kManRead = 2;
constexpr uint8_t kManWrite = 3;
constexpr uint8_t kManExecute = 4;
constexpr uint8_t kManInfoInd = 2;

// Joins the transmit buffers and reads one element: byte 6 is the value length, byte 7 the path
// length, and the path starts at byte 8 with the value behind it. With a path of 9 and a value of
// 3 at least 20 bytes are needed, and the value is bytes 17 to 19. On false both outputs keep what
// they held.
bool parse(const ENTITY* e, std::string* path, std::vector<uint8_t>* value) {
    std::vector<uint8_t> d;
    for (uint8_t i = 0; i < e->XCount && e->XBufs; ++i)
        d.insert(d.end(), e->XBufs[i].data, e->XBufs[i].data + e->XBufs[i].length);
    if (d.size() < 8 || d[0] != 0x7F || d[2] != 0x80) return false;
    size_t vlen = d[6], plen = d[7];
    if (8 + plen + vlen > d.size()) return false;
    path->assign(reinterpret_cast<const char*>(d.data() + 8), plen);
    value->assign(d.begin() + long(8 + plen), d.begin() + long(8 + plen + vlen));
    return true;
}

} // namespace

Multiplexer::Multiplexer(Machine& m) : machine_(m) {
    g_mux = this;
    OvadEntry entry{kOvadTypeDriver, 0, 0, 0, reinterpret_cast<OvadRequestFn>(driverRequest())};
    if (Ovad* o = ovadOf(machine_)) {
        o->addEntry(entry);
        // Told of every descriptor that comes or goes.
        uint8_t b[kKAdapterRequestSize] = {};
        // The code byte works both ways: it carries the request in and reads kKAdapterServed when
        // the call was served. Otherwise notifyHandle_ stays 0 and the destructor skips the
        // deregistration.
        b[kKAdapterCodeOffset] = kKAdapterRegisterNotify;
        OvadNotifyFn cb = directoryChanged;
        void* ctx = this;
        std::memcpy(b + kKAdapterCallbackOffset, &cb, sizeof cb);
        std::memcpy(b + kKAdapterContextOffset, &ctx, sizeof ctx);
        o->serveKAdapter(b);
        if (b[kKAdapterCodeOffset] == kKAdapterServed) std::memcpy(&notifyHandle_, b + kKAdapterHandleOffset, 4);
    }
}

Multiplexer::~Multiplexer() {
    if (Ovad* o = ovadOf(machine_)) {
        // Deregistering comes before the entries are removed, so that these removals are not
        // reported back to an object being destroyed.
        if (notifyHandle_) {
            uint8_t b[kKAdapterRequestSize] = {};
            b[kKAdapterCodeOffset] = kKAdapterDeregisterNotify;
            std::memcpy(b + kKAdapterHandleOffset, &notifyHandle_, 4);
            o->serveKAdapter(b);
        }
        o->removeEntry(reinterpret_cast<OvadRequestFn>(driverRequest()));
        // The position in this table is the index in madapters_, the same pairing that Create uses
        // when it lists a madapter.
        IdiRequestFunc fns[kMaxAdapters] = {trampoline<0>, trampoline<1>, trampoline<2>, trampoline<3>};
        for (size_t i = 0; i < madapters_.size(); ++i)
            if (madapters_[i].listed) o->removeEntry(reinterpret_cast<OvadRequestFn>(fns[i]));
    }
    if (g_mux == this) g_mux = nullptr;
}

IdiRequestFunc Multiplexer::driverRequest() const {
    return trampoline<-1>;
}

// An unknown name gives the same empty list as a madapter with nothing added.
std::vector<std::string> Multiplexer::combined(const std::string& madapter) const {
    for (const Madapter& m : madapters_)
        if (m.name == madapter) return m.combined;
    return {};
}

bool Multiplexer::published(const std::string& madapter) const {
    for (const Madapter& m : madapters_)
        if (m.name == madapter) return m.listed;
    return false;
}

// Rules are kept in the order given; request uses the first one that matches and counts it down.
void Multiplexer::refuse(const std::string& owner, uint8_t code, const std::string& path, uint8_t rc, int times) {
    refusals_.push_back(Refusal{owner, code, path, rc, times});
}

void Multiplexer::entry(int owner, ENTITY* e) {
    if (g_mux && e) g_mux->request(owner, e);
}

int32_t Multiplexer::directoryChanged(void* context, const void* descriptor, uint32_t removed, void*) {
    auto* mux = static_cast<Multiplexer*>(context);
    // Additions are ignored, and so is a context that is no longer the current multiplexer.
    if (!mux || mux != g_mux || !descriptor || !removed) return 0;
    OvadEntry gone;
    std::memcpy(&gone, descriptor, sizeof gone);
    if (gone.request) mux->adapterGone(reinterpret_cast<IdiRequestFunc>(gone.request));
    return 0;
}

// Forgets each entity that ran on the departed request function. Signalling ones are also
// indicated to, the others are dropped without a callback.
void Multiplexer::adapterGone(IdiRequestFunc target) {
    IdiRequestFunc fns[kMaxAdapters] = {trampoline<0>, trampoline<1>, trampoline<2>, trampoline<3>};
    std::vector<ENTITY*> removed;
    // One flag per madapter, so that its change is reported on one entity however many it had
    // there.
    bool told[kMaxAdapters] = {};
    for (auto it = forwarded_.begin(); it != forwarded_.end();) {
        if (it->second.target != target) {
            ++it;
            continue;
        }
        ENTITY* e = it->first;
        const int owner = it->second.owner;
        if (it->second.signalling) {
            if (owner >= 0 && size_t(owner) < kMaxAdapters && !told[owner]) {
                // ESC {FTY 0x81 0x01 0x01, 0, the madapter's request function}
                told[owner] = true;
                IdiRequestFunc f = fns[owner];
                std::vector<uint8_t> el{ESC, 0, FTY, 0x81, 0x01, 0x01, 0x00};
                const auto* p = reinterpret_cast<const uint8_t*>(&f);
                el.insert(el.end(), p, p + sizeof f);
                // The length byte leaves out ESC and itself: with 8-byte pointers the element has
                // 15 bytes and this becomes 13.
                el[1] = uint8_t(el.size() - 2);
                indicate(e, INFO_IND, el);
            }
            removed.push_back(e);
        }
        it = forwarded_.erase(it);
    }
    // Sent after the loop so that the adapter-change reports are queued ahead of the removals.
    for (ENTITY* e : removed)
        indicate(e, SIG_REMOVED_IND, {});
}

void Multiplexer::hold(bool held) {
    held_ = held;
    if (held) return;
    std::vector<std::function<void()>> w;
    // The list is emptied before its work is posted again; held_ is already false, so later hands
    // each item to the scheduler in its old order.
    w.swap(waiting_);
    for (auto& fn : w) later(std::move(fn));
}

void Multiplexer::later(std::function<void()> fn) {
    if (held_) {
        waiting_.push_back(std::move(fn));
        return;
    }
    auto& s = Scheduler::instance();
    s.postDriverWork(s.now(), &machine_, nullptr, RunLevel::Dispatch, std::move(fn), "multiplexer");
}

// The fields are written when the work runs, not when it is queued, so the entity must stay valid
// until its callback.
void Multiplexer::answer(ENTITY* e, uint8_t rc) {
    later([e, rc] {
        e->Rc = rc;
        e->RcCh = 0;
        e->RState = IDI_RSTATE_RC;
        if (e->callback) e->callback(e);
    });
}

// Indicates in up to two callbacks: the first offers the data in lookahead_, the second follows
// once the data was copied to a buffer the callback supplied.
void Multiplexer::indicate(ENTITY* e, uint8_t ind, std::vector<uint8_t> data) {
    later([this, e, ind, data] {
        // The buffer starts with the length, low byte first: 300 bytes of data give 0x2C, 0x01. It
        // is shared by all indications, so RData holds good just until the next one runs.
        lookahead_.assign(2 + data.size(), 0);
        lookahead_[0] = uint8_t(data.size());
        lookahead_[1] = uint8_t(data.size() >> 8);
        std::copy(data.begin(), data.end(), lookahead_.begin() + 2);
        e->Ind = ind;
        e->IndCh = 0;
        e->RData = lookahead_.data();
        e->RDataLen = uint16_t(data.size());
        e->RNum = 0;
        e->RNR = 0;
        e->RState = IDI_RSTATE_COMPLETE;
        if (e->callback) e->callback(e);
        // The callback declines by setting RNR, or by leaving RNum at 0 or RBufs null; then there
        // is no second call.
        if (e->RNR || !e->RNum || !e->RBufs) return;
        // Only the first buffer is filled. Data longer than it is cut, and its length is set to
        // what was copied.
        size_t n = std::min<size_t>(data.size(), e->RBufs[0].length);
        if (n) std::memcpy(e->RBufs[0].data, data.data(), n);
        e->RBufs[0].length = uint16_t(n);
        e->Ind = ind;
        e->RState = IDI_RSTATE_COPIED;
        if (e->callback) e->callback(e);
    });
}

void Multiplexer::request(int owner, ENTITY* e) {
    std::string who = owner < 0 ? kName : owner < int(madapters_.size()) ? madapters_[size_t(owner)].name : "";
    // Synchronous requests: the name.
    if (e->Req == 0) {
        uint8_t* b = idiSyncBytes(e);
        if (e->Rc == IDI_SYNC_REQ_NAME) {
            // At most 31 characters go into the 32 zeroed bytes, so the name ends in a NUL.
            std::memset(b + IDI_SYNC_PARAM, 0, 32);
            std::memcpy(b + IDI_SYNC_PARAM, who.data(), std::min<size_t>(who.size(), 31));
        }
        return;
    }
    // An entity is a management entity from its accepted ASSIGN with Id 0xE0 until its removal. On
    // the driver entry all requests take the management path.
    bool management = assigned_.count(e) || (e->Req == ASSIGN && e->Id == 0xE0);
    if (!management && owner >= 0) {
        // Everything else runs on the first adapter combined.
        auto it = forwarded_.find(e);
        IdiRequestFunc target = it != forwarded_.end() ? it->second.target : nullptr;
        // The type can be read from the Id only at ASSIGN, so it is kept in the record for later
        // requests.
        const bool signalling = it != forwarded_.end() ? it->second.signalling
                                                       : e->Req == ASSIGN && (e->Id & 0xE0) == IDI_TYPE_SIG;
        if (!target) {
            Madapter& m = madapters_[size_t(owner)];
            Ovad* o = ovadOf(machine_);
            if (!m.combined.empty() && o) {
                for (const OvadEntry& x : o->entries()) {
                    // The zeroed probe has Req 0, which makes this a synchronous name request. If
                    // the walk meets one of this object's own entries, request answers it at once
                    // and leaves its state alone.
                    ENTITY probe{};
                    probe.Rc = IDI_SYNC_REQ_NAME;
                    if (x.type >= 64 || !x.request) continue;
                    x.request(&probe);
                    if (std::string(reinterpret_cast<const char*>(idiSyncBytes(&probe) + IDI_SYNC_PARAM)) ==
                        m.combined.front())
                        target = reinterpret_cast<IdiRequestFunc>(x.request);
                }
            }
        }
        if (!target) {
            answer(e, OUT_OF_RESOURCES);
            return;
        }
        // Recorded before the call so that adapterGone can find the entity from then on; a removal
        // drops the record first and is still passed on.
        forwarded_[e] = Forwarded{target, owner, signalling};
        if (e->Req == REMOVE || e->Req == UREMOVE) forwarded_.erase(e);
        target(e);
        return;
    }
    Op op{who, e->Req, {}, {}, KeGetCurrentIrql()};
    if (e->Req != ASSIGN && e->Req != REMOVE && e->Req != UREMOVE) parse(e, &op.path, &op.value);
    // Logged before the refusals are looked at, so refused requests show up in ops() too. A
    // request that parse rejects is logged with empty path and value.
    ops_.push_back(op);
    for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
        if (it->owner != who || it->code != op.code || (!it->path.empty() && it->path != op.path)) continue;
        // Copied out first, because erasing the rule ends the life of its rc.
        uint8_t rc = it->rc;
        if (--it->times <= 0) refusals_.erase(it);
        answer(e, rc);
        return;
    }
    switch (e->Req) {
    case ASSIGN:
        assigned_[e] = owner;
        {
            uint8_t k = uint8_t(nextId_++ & 0x1F);
            // Ids run from 0xE1 to 0xFF. A count of 32 masks to 0 and is raised to 1, since 0xE0
            // is the value that asks for a new management entity.
            e->Id = uint8_t(0xE0 | (k ? k : 1));
        }
        answer(e, ASSIGN_OK);
        return;
    case REMOVE:
        assigned_.erase(e);
        answer(e, OK);
        return;
    // Unlike REMOVE, this ends without a return code or callback.
    case UREMOVE:
        assigned_.erase(e);
        return;
    default: break;
    }
    std::string name(op.value.begin(), op.value.end());
    if (owner < 0) {
        if (e->Req == kManWrite && op.path == "NameToUse") nameToUse_ = name;
        // If a condition fails nothing is published, yet the write is still answered with OK at
        // the end.
        if (e->Req == kManWrite && op.path == "Create" && !nameToUse_.empty() &&
            madapters_.size() < kMaxAdapters && !published(nameToUse_)) {
            IdiRequestFunc fns[kMaxAdapters] = {trampoline<0>, trampoline<1>, trampoline<2>, trampoline<3>};
            Madapter m;
            m.name = nameToUse_;
            m.listed = true;
            OvadEntry x{kOvadTypeManagementAdapter, 30, 0, 0,
                        reinterpret_cast<OvadRequestFn>(fns[madapters_.size()])};
            madapters_.push_back(m);
            // The long form carries the name for lookups by name.
            std::vector<uint8_t> longForm(263, 0);
            longForm[0] = x.type;
            longForm[1] = x.channels;
            std::memcpy(longForm.data() + 8, &x.request, sizeof x.request);
            std::memcpy(longForm.data() + 16, m.name.data(), std::min<size_t>(m.name.size(), 31));
            if (Ovad* o = ovadOf(machine_)) o->addEntry(x, longForm);
        }
        if (e->Req == kManRead && op.path == "Create") {
            // The second byte counts what follows it up to the value's end: 6 header bytes, 6 for
            // "Create" and the name, so 15 for a name of 3. The closing zero is not counted.
            std::vector<uint8_t> el{0x7F, uint8_t(6 + 6 + nameToUse_.size()), 0x80, 0, 0, 0,
                                    uint8_t(nameToUse_.size()), 6};
            el.insert(el.end(), op.path.begin(), op.path.end());
            el.insert(el.end(), nameToUse_.begin(), nameToUse_.end());
            el.push_back(0);
            if (infoBeforeRc_) {
                indicate(e, kManInfoInd, el);
                answer(e, OK);
            } else {
                answer(e, OK);
                indicate(e, kManInfoInd, el);
            }
            return;
        }
    } else {
        Madapter& m = madapters_[size_t(owner)];
        if (e->Req == kManWrite && op.path == "Cfg\\AdaptersByName\\Adapter") m.current = name;
        if (e->Req == kManExecute && op.path == "Cfg\\AdaptersByName\\Add" && !m.current.empty())
            m.combined.push_back(m.current);
        // Removes each occurrence of the selected name, as Add does not check for duplicates.
        if (e->Req == kManExecute && op.path == "Cfg\\AdaptersByName\\Del")
            m.combined.erase(std::remove(m.combined.begin(), m.combined.end(), m.current), m.combined.end());
    }
    answer(e, OK);
}

} // namespace platform
