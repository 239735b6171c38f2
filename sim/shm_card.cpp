#include "sim/shm_card.h"

#include "platform/interrupt_line.h"

#include "platform/machine.h"
#include "records/idi.h"
#include "sim/entity_ids.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/mman.h>

namespace sim {

namespace {

constexpr uint32_t kBufSize = SharedMemoryCard::kBufferBytes;
constexpr uint32_t kBuffersAt = 0x400; // after the communication area and its interrupt flag
constexpr uint32_t kAreaSize = 0x1000; // each CMA transmit or receive area
constexpr uint32_t kDmaPage = 0x1000;  // a host page of the DMA map

// Little-endian fields of the card memory, written through a pointer held
// in a local (stores through the member would load its address again after
// every byte); on a little-endian host one move each.
uint16_t load16(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
template <typename T> void storeLe(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void store16(uint8_t* p, uint16_t v) { storeLe(p, v); }
void store32(uint8_t* p, uint32_t v) { storeLe(p, v); }

// A buffer's worth of bytes (the size of most pieces), copied in place in
// moves of a size known here: no call, and no registers to save around one.
void copyFullPiece(uint8_t* to, const uint8_t* from) {
    constexpr size_t kDataMax = SharedMemoryCard::kDataMax;
    constexpr size_t kStep = 16;
    static_assert(kDataMax > 2 * kStep);
    for (size_t i = 0; i + kStep <= kDataMax; i += kStep) std::memcpy(to + i, from + i, kStep);
    constexpr size_t kTail = kDataMax % kStep;
    if constexpr (kTail > 8) {
        std::memcpy(to + kDataMax - 16, from + kDataMax - 16, 16);
    } else if constexpr (kTail) {
        std::memcpy(to + kDataMax - 8, from + kDataMax - 8, 8);
    }
}

} // namespace

SharedMemoryCard::SharedMemoryCard(platform::Machine* machine, const Config& cfg)
    : machine_(machine), cfg_(cfg),
      mem_(cfg.boardMemory ? decltype(mem_)(nullptr, FreeMemory{}) : zeroedMemory(size_t(cfg.memoryBefore) + cfg.ramSize + cfg.memoryAfter + 1)),
      base_(cfg.boardMemory ? cfg.boardMemory : mem_.get()), ram_(base_ + cfg.memoryBefore, cfg.ramSize),
      pcm_(cfg.pcmOffset && cfg.pcmOffset + 144 <= cfg.ramSize ? cfg.pcmOffset : 0),
      requests_(cfg.keptRequests) {
    initCommunicationArea();
    schedule();
}

std::unique_ptr<uint8_t[], SharedMemoryCard::FreeMemory> SharedMemoryCard::zeroedMemory(size_t length) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) return {static_cast<uint8_t*>(p), FreeMemory{length, true}};
    return {static_cast<uint8_t*>(std::calloc(length, 1)), FreeMemory{length, false}};
}

void SharedMemoryCard::FreeMemory::operator()(uint8_t* p) const {
    if (mapped)
        munmap(p, length);
    else
        std::free(p);
}

void SharedMemoryCard::startProcessor() {
    ++starts_;
    configuration_.assign(ram_.begin(), ram_.end());
    std::fill(ram_.begin(), ram_.begin() + std::min<size_t>(ram_.size(), kBuffersAt), uint8_t(0));
    reqSeen_ = readySeen_ = 0;
    initCommunicationArea();
    quietStart_ = dead_ = false;
    bool selftest = !failSelftest_;
    if (passStarts_ > 0)
        --passStarts_;
    else if (failStarts_ > 0) {
        --failStarts_;
        if (startFault_ == StartFault::Selftest) selftest = false;
        if (startFault_ == StartFault::Interrupt) quietStart_ = true;
        if (startFault_ == StartFault::Dead) selftest = false, quietStart_ = dead_ = true;
    }
    if (selftest) put16(0x1E, 0x4447);
}

void SharedMemoryCard::initCommunicationArea() {
    uint32_t at = kBuffersAt;
    auto chain = [&](uint8_t count) {
        uint16_t first = static_cast<uint16_t>(at - 32);
        for (uint8_t i = 0; i < count; ++i, at += kBufSize) {
            bool last = i + 1 == count;
            put16(at, static_cast<uint16_t>(last ? first : at + kBufSize - 32));
        }
        return first;
    };
    reqLink_ = chain(cfg_.requestBuffers);
    for (uint8_t i = 0; i < cfg_.requestBuffers; ++i) put16(kBuffersAt + i * kBufSize + 6, nextRef_++);
    put16(0, reqLink_);
    put16(2, chain(cfg_.rcBuffers));
    put16(4, chain(cfg_.indBuffers));
    put8(7, cfg_.requestBuffers);
    areaNext_ = (at + 0xFFF) & ~0xFFFu;
}

void SharedMemoryCard::trap() {
    if (trapped_) return;
    trapped_ = true;
    writeTrapDump();
}

void SharedMemoryCard::writeTrapDump() {
    const uint32_t desc = cfg_.imageOffset;
    const uint32_t ring = desc + 0x100;
    if (!desc || desc < 0x130 || uint64_t(ring) + 0x800 > ram_.size()) return;
    put32(0x80, 0x99999999u);
    const uint32_t record[40] = {0x10008001u, 0x24u, 0x00012A40u, 0, 0, 0, 0x12u, 0, 0, 0, 0, 0,
                                 0,           0,     0,           0, 0, 0, 0,     0, 0, 0, 0, 0,
                                 0,           0,     0,           0, 0, 0, 0,     0, 0, 0x0003FF00u, 0,
                                 0x00012A18u, 0,     0,           0, 0};
    for (uint32_t i = 0; i < 40; ++i) put32(0x90 + 4 * i, record[i]);
    // Time-stamped text entries (sub-type 1), each led by the ring offset of
    // the next one.
    uint32_t at = 0;
    uint16_t count = 0;
    for (uint32_t k = logCount_ > 8 ? logCount_ - 8 : 0; k < logCount_; ++k) {
        const LogEntry& e = log_[k % 8];
        const uint32_t ms = e.ms;
        char buf[48];
        std::snprintf(buf, sizeof buf, "request 0x%02x to Id 0x%02x on channel %u", e.code, e.id, unsigned(e.ch));
        const std::string_view text(buf);
        const uint32_t next = (at + 2 + 6 + uint32_t(text.size()) + 1 + 1) & ~1u;
        if (next + 2 > 0x800) break;
        put16(ring + at, static_cast<uint16_t>(next));
        put16(ring + at + 2, 1);
        put16(ring + at + 4, static_cast<uint16_t>(ms >> 16));
        put16(ring + at + 6, static_cast<uint16_t>(ms));
        std::memcpy(&ram_[ring + at + 8], text.data(), text.size());
        ram_[ring + at + 8 + text.size()] = 0;
        at = next;
        ++count;
    }
    put32(desc + 0x70, ring);
    put32(desc + 0x74, desc + 0x80);
    put32(desc + 0x78, desc + 0x84);
    put16(desc + 0x80, count);
    put16(desc + 0x84, 0);
}

void SharedMemoryCard::restart() {
    std::fill(ram_.begin(), ram_.end(), 0);
    ids_.clear();
    rcs_.clear();
    dropQueued();
    lostRequests_.clear();
    if (lateTicket_) platform::Scheduler::instance().cancel(lateTicket_);
    lateTicket_ = 0;
    reqSeen_ = 0;
    readySeen_ = 0;
    trapped_ = false;
    quietStart_ = dead_ = false;
    logCount_ = 0;
    initCommunicationArea();
    if (restarted_) restarted_();
}

SharedMemoryCard::Entity& SharedMemoryCard::IdTable::add(uint8_t id) {
    if (!used.test(id)) {
        used.set(id);
        ++count;
    }
    return slots[id];
}

void SharedMemoryCard::IdTable::erase(uint8_t id) {
    if (!used.test(id)) return;
    used.reset(id);
    --count;
    slots[id] = Entity{};
}

void SharedMemoryCard::IdTable::clear() {
    for (size_t i = 0; i < slots.size(); ++i)
        if (used.test(i)) slots[i] = Entity{};
    used.reset();
    count = 0;
}

SharedMemoryCard::~SharedMemoryCard() {
    platform::Scheduler::instance().cancel(ticket_);
    if (lateTicket_) platform::Scheduler::instance().cancel(lateTicket_);
    dropQueued();
    delete room_;
}

void SharedMemoryCard::dropQueued() {
    for (size_t i = 0; i < inds_.size(); ++i) dropPiece(inds_[i]);
    for (size_t i = 0; i < offeredRunCount_; ++i) dropPiece(offeredRuns_[i]);
    inds_.clear();
    offeredRunCount_ = offeredCount_ = 0;
}


void SharedMemoryCard::schedule() {
    auto& s = platform::Scheduler::instance();
    ticket_ = s.post(s.now() + uint64_t(cfg_.tickMs) * 10000, machine_, nullptr, platform::RunLevel::Device, [this] {
        tick();
        if (boardTick_) boardTick_(board_);
        // The next tick, queued as schedule() would queue it, in this item.
        auto& sched = platform::Scheduler::instance();
        ticket_ = sched.repost(sched.now() + uint64_t(cfg_.tickMs) * 10000);
    }, "card tick");
}

void SharedMemoryCard::put16(uint32_t o, uint16_t v) {
    ram_[o] = static_cast<uint8_t>(v);
    ram_[o + 1] = static_cast<uint8_t>(v >> 8);
}
void SharedMemoryCard::put32(uint32_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) ram_[o + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t SharedMemoryCard::get16(uint32_t o) const {
    return static_cast<uint16_t>(ram_[o] | ram_[o + 1] << 8);
}
uint32_t SharedMemoryCard::get32(uint32_t o) const {
    return uint32_t(ram_[o]) | uint32_t(ram_[o + 1]) << 8 | uint32_t(ram_[o + 2]) << 16 | uint32_t(ram_[o + 3]) << 24;
}

uint32_t SharedMemoryCard::rxArea(uint8_t id) const {
    const Entity* ent = ids_.find(id);
    return ent ? ent->rx : 0;
}

void SharedMemoryCard::takeRequests() {
    uint8_t* const r = ram_.data();
    // The clock stands still while the card takes a batch.
    const uint32_t ms = uint32_t(platform::Scheduler::instance().nowMs());
    while (!holdRequests_ && reqSeen_ != r[6]) {
        // Continuation pieces in a row (most pieces of long requests): each
        // grows its Id's request and is answered OK, the request goes on.
        // The card's state is held in locals meanwhile (the stores into the
        // card memory could alias any member), and nothing else runs.
        uint16_t link = reqLink_, ref = nextRef_;
        uint8_t seen = reqSeen_;
        const uint8_t posted = r[6];
        uint32_t logged = logCount_;
        Rc* const ring = rcs_.ring.data();
        const size_t mask = rcs_.mask, first = rcs_.head;
        size_t answers = rcs_.count;
        bool other = false, bad = false;
        while (seen != posted) {
            if (!linkInRam(link)) {
                bad = true;
                break;
            }
            const uint8_t* const head = r + bufferOffset(link);
            const uint8_t code = head[2], id = head[3], ch = head[4];
            Entity* const ent = id & 0x1F ? ids_.find(id) : nullptr;
            if (!ent || !ent->cont || code != ent->cont || load16(head + 16) < kDataMax || answers > mask) {
                other = true;
                break;
            }
            log_[logged++ % 8] = {ms, code, id, ch};
            addPiece(*ent, id, code, ch, head + 18, kDataMax);
            ring[(first + answers++) & mask] = Rc{0xFF, id, ch, 0, 0, 0};
            const uint16_t next = load16(head);
            store16(r + bufferOffset(link) + 6, ref++);
            link = next;
            ++seen;
            ++r[7];
        }
        reqLink_ = link;
        nextRef_ = ref;
        reqSeen_ = seen;
        logCount_ = logged;
        rcs_.count = answers;
        if (bad) {
            trap();
            return;
        }
        if (!other) break;
        // Another piece, with the card's state in its members.
        const uint32_t buf = bufferOffset(reqLink_);
        const uint8_t* const head = r + buf;
        const uint8_t code = head[2], id = head[3], ch = head[4];
        const uint16_t len = std::min<uint16_t>(load16(head + 16), kDataMax);
        log_[logCount_++ % 8] = {ms, code, id, ch};
        Entity* const ent = id & 0x1F ? ids_.find(id) : nullptr;
        if (ent && ent->cont && code == ent->cont && len == kDataMax) {
            addPiece(*ent, id, code, ch, head + 18, len); // a continuation piece with the answers' ring full
            rcs_.push_back(Rc{0xFF, id, ch, 0, 0, 0});
        } else {
            takeRequest(head, ent);
        }
        reqLink_ = load16(r + buf);
        store16(r + buf + 6, nextRef_++);
        ++reqSeen_;
        ++r[7];
    }
}

void SharedMemoryCard::starveChanged() {
    if (starve_) {
        withheld_ = static_cast<uint8_t>(ram_[7] - ram_[6]);
        ram_[7] = static_cast<uint8_t>(ram_[7] - withheld_);
    } else {
        ram_[7] = static_cast<uint8_t>(ram_[7] + withheld_);
        withheld_ = 0;
    }
    starved_ = starve_;
}

void SharedMemoryCard::answerReady() {
    while (readySeen_ != ram_[16] && static_cast<uint8_t>(ram_[7] - ram_[6])) {
        ++readySeen_;
        ++readyAnswered_;
        answer(0, 0xFD, 0, 0);
    }
}

void SharedMemoryCard::answerPcm() {
    const uint32_t pcm = pcm_;
    if (answerXlog(pcm)) {
        ++pcmAnswers_;
    } else {
        // The PCM answer: 144 bytes from the interface on, the request code first.
        for (uint32_t i = 2; i < 144; ++i) ram_[pcm + i] = static_cast<uint8_t>(ram_[pcm] + i);
        ram_[pcm + 1] = 1;
        ++pcmAnswers_;
    }
}

void SharedMemoryCard::takeRequest(const uint8_t* head, Entity* ent) {
    const uint8_t code = head[2], id = head[3], ch = head[4];
    const uint16_t len = std::min<uint16_t>(load16(head + 16), kDataMax);
    const uint8_t* const data = head + 18;
    if (!(id & 0x1F)) {
        assignRequest(id, code, ch, load16(head + 6), data, len);
        return;
    }
    if (!ent) {
        answer(id, 3, 0, ch); // WRONG_ID
        return;
    }
    if (ent->tx && code == 8 && len == 0) {
        // The bytes lie in the Id's transmit area.
        uint32_t total = std::min<uint32_t>(get32(ent->tx), kAreaSize - 4);
        addPiece(*ent, id, code, ch, ram_.data() + ent->tx + 4, static_cast<uint16_t>(total));
    } else {
        addPiece(*ent, id, code, ch, data, len);
    }
    completeRequest(*ent, id, code, ch);
}

void SharedMemoryCard::assignRequest(uint8_t id, uint8_t code, uint8_t ch, uint16_t ref, const uint8_t* data,
                                     uint16_t len) {
    Request r{id, id, code, ch, 1, std::vector<uint8_t>(data, data + len)};
    if (cfg_.keepRequests) requests_.push_back(r);
    if (refuseAssigns_ > 0) {
        --refuseAssigns_;
        answer(0, 0xE2, 0, ch, ref);
        return;
    }
    if (unansweredAssigns_ > 0 && id == unansweredAssignType_ && !answeringLate_ && answeredAssigns_-- <= 0) {
        --unansweredAssigns_;
        keepLost({id, code, ch, ref, std::vector<uint8_t>(data, data + len)});
        return;
    }
    if (id == 0xE0 && management_) {
        std::vector<Answer> a = management_(r);
        if (!a.empty() && a.front().rc != 0xEF) {
            answer(0, a.front().rc, 0, ch, ref);
            return;
        }
    }
    const uint8_t newId = freeEntityId(id, [this](uint8_t x) { return ids_.find(x) != nullptr; });
    if (!newId) {
        answer(0, 0xE7, 0, ch, ref);
        return;
    }
    Entity& ent = ids_.add(newId);
    ent.type = id;
    ent.cont = idiContinuationCode(id);
    uint32_t value = 0, address = 0;
    if (cfg_.cmaForNetwork && (id & 0xE0) == 0x20 && areaNext_ + 2 * kAreaSize + 16 <= ram_.size()) {
        address = areaNext_;
        ent.tx = areaNext_ + 16;
        ent.rx = ent.tx + kAreaSize;
        put32(address, ent.tx);
        put32(address + 4, ent.rx);
        areaNext_ += 2 * kAreaSize + 16;
        value = 10;
    } else if (!dmaPages_.empty() && id == 0xE0) {
        address = dmaPages_.front().index;
        value = 12;
    } else if (!dmaPages_.empty() && (id & 0xE0) == 0x20 && areaNext_ + kAreaSize + 16 <= ram_.size()) {
        address = areaNext_;
        ent.tx = areaNext_ + 16;
        put32(address, ent.tx);
        put32(address + 4, dmaPages_.front().index);
        areaNext_ += kAreaSize + 16;
        value = 12;
    }
    if (value == 12) {
        ent.rxDma = true;
        ent.rxPage = dmaPages_.front().physical;
        dmaPages_.pop_front();
    }
    answer(newId, 0xEF, value, ch, ref, address);
    if (assigned_) assigned_(newId, r);
}

void SharedMemoryCard::keepLost(LostRequest r) {
    if (!lateAnswerMs_) return;
    lostRequests_.push_back(std::move(r));
    auto& s = platform::Scheduler::instance();
    if (!lateTicket_)
        lateTicket_ = s.post(s.now() + uint64_t(lateAnswerMs_) * 10000, machine_, nullptr,
                             platform::RunLevel::Device, [this] {
                                 lateTicket_ = 0;
                                 answerLostRequests();
                             }, "late answer");
}

void SharedMemoryCard::answerLostRequests() {
    if (trapped_) return;
    std::vector<LostRequest> lost;
    lost.swap(lostRequests_);
    answeringLate_ = true;
    for (const LostRequest& x : lost)
        if (x.code == 0xFF)
            removeNetworkEntity(x.id, x.ch);
        else
            assignRequest(x.id, x.code, x.ch, x.ref, x.data.data(), static_cast<uint16_t>(x.data.size()));
    answeringLate_ = false;
}

void SharedMemoryCard::removeNetworkEntity(uint8_t id, uint8_t ch) {
    ids_.erase(id);
    if (removed_) removed_(id);
    for (auto& a : removeAnswers_) answer(id, a.rc, a.value, ch);
}

void SharedMemoryCard::completeRequest(Entity& ent, uint8_t id, uint8_t code, uint8_t ch) {
    // The complete request is answered where it grew (nothing runs meanwhile
    // that adds to it); the buffer the backend leaves in it goes to the
    // spares, where the card's next request grows (nothing allocated).
    Request& done = ent.pending;
    struct Again {
        SharedMemoryCard& card;
        Request& p;
        ~Again() {
            p.pieces = 0;
            p.data.clear();
            card.spareBytes_.give(std::move(p.data));
        }
    } again{*this, done};
    if (cfg_.keepRequests) requests_.push_back(done);
    if (ent.type == 0xE0 && management_ && code != 0xFE) {
        std::vector<Answer> a = management_(done);
        if (code != 0xFF || a.size() != 1 || a.front().rc != 0xFF) {
            for (auto& x : a) answer(id, x.rc, x.value, ch);
            return;
        }
    }
    if (code == 0xFE) { // UREMOVE: the Id goes without an answer
        ids_.erase(id);
        if (removed_) removed_(id);
        return;
    }
    if (code == 0xFF) {
        if ((ent.type & 0xE0) == 0x20) {
            if (unansweredRemoves_ > 0 && answeredRemoves_-- <= 0) {
                --unansweredRemoves_;
                keepLost({id, code, ch, 0, {}});
                return;
            }
            removeNetworkEntity(id, ch);
            return;
        }
        ids_.erase(id);
        if (removed_) removed_(id);
        answer(id, 0xFF, 0, ch);
        return;
    }
    if (backend_) {
        backend_->takeRequest(done);
        return;
    }
    std::vector<Answer> answers = responder_ ? responder_(done) : std::vector<Answer>{{0xFF, 0}};
    for (auto& a : answers) answer(id, a.rc, a.value, ch);
}

bool SharedMemoryCard::answerXlog(uint32_t pcm) {
    uint8_t sub = ram_[pcm];
    if (!xlog_ || (sub != 14 && sub != 1)) return false;
    std::fill(&ram_[pcm + 2], &ram_[pcm + 144], 0);
    uint8_t result = 1;
    if (sub == 14) {
        std::copy_n(xlogVersion_.begin(), std::min<size_t>(xlogVersion_.size(), 128), &ram_[pcm + 16]);
    } else if (xlogNext_ < xlogRecords_.size()) {
        const XlogRecord& r = xlogRecords_[xlogNext_++];
        size_t n = std::min<size_t>(r.data.size(), 128);
        std::copy_n(r.data.begin(), n, &ram_[pcm + 16]);
        put16(pcm + 8, static_cast<uint16_t>(r.claimed == -1 ? int(n) : r.claimed));
        result = 0xFF;
    }
    ram_[pcm] = 0;
    ram_[pcm + 1] = result;
    return true;
}

void SharedMemoryCard::answer(uint8_t id, uint8_t rc, uint32_t value, uint8_t ch, uint16_t ref, uint32_t address) {
    rcs_.push_back(Rc{rc, id, ch, ref, value, address});
}

void SharedMemoryCard::returnCode(uint8_t id, uint8_t rc, uint32_t value, uint8_t ch, uint16_t ref) {
    answer(id, rc, value, ch, ref);
}

void SharedMemoryCard::indicate(uint8_t id, uint8_t ind, const std::vector<uint8_t>& data, uint8_t ch) {
    indicateBytes(id, ind, data, ch);
}


void SharedMemoryCard::indicateBytes(uint8_t id, uint8_t ind, std::span<const uint8_t> data, uint8_t ch) {
    Body* copy = nullptr;
    if (!data.empty()) {
        copy = takeBody(); // held by its pieces from here on
        copy->bytes.assign(data.begin(), data.end());
    }
    queueIndication(id, ind, copy, data.size(), ch);
}

void SharedMemoryCard::indicateTaking(uint8_t id, uint8_t ind, std::vector<uint8_t>& data, uint8_t ch) {
    Body* copy = nullptr;
    const size_t size = data.size();
    if (size) {
        // The caller's buffer becomes the card's copy; the body's old one
        // goes back in exchange.
        copy = takeBody();
        copy->bytes.swap(data);
        data.clear();
    }
    queueIndication(id, ind, copy, size, ch);
}

uint8_t* SharedMemoryCard::indicationRoom(size_t n) {
    if (!room_) room_ = takeBody();
    // A body used before has its size already: no bytes are cleared.
    room_->bytes.resize(n);
    return room_->bytes.data();
}

void SharedMemoryCard::indicateRoom(uint8_t id, uint8_t ind, size_t n, uint8_t ch) {
    Body* copy = room_;
    room_ = nullptr;
    if (copy) n = std::min(n, copy->bytes.size());
    else n = 0;
    if (!n && copy) {
        spareBody(copy);
        copy = nullptr;
    }
    if (copy) copy->bytes.resize(n);
    queueIndication(id, ind, copy, n, ch);
}

void SharedMemoryCard::queueIndication(uint8_t id, uint8_t ind, Body* copy, size_t size, uint8_t ch) {
    const Entity* ent = ids_.find(id);
    const uint8_t cont = ent ? ent->cont : idiContinuationCode(0);
    Ind run{copy, 0, uint32_t(size), 1, ind, id, ch, cont, false};
    if (ent && (ent->rx || ent->rxDma)) {
        // One piece of every byte, into the receive area or page.
        run.cont = 0;
        run.whole = true;
    } else if (cont && size > kDataMax) {
        run.count = static_cast<uint16_t>((size + kDataMax - 1) / kDataMax);
    }
    if (copy) copy->pieces = run.count;
    inds_.push_back(run);
}

void SharedMemoryCard::offerRcs() {
    uint8_t* const mem = ram_.data();
    if (mem[11] || rcs_.empty()) return;
    // The ring's state in locals: the byte stores into the card memory
    // could otherwise alias it and have it loaded again after each.
    const Rc* const ring = rcs_.ring.data();
    const size_t mask = rcs_.mask;
    const size_t head = rcs_.head;
    const size_t n = std::min<size_t>(rcs_.count, cfg_.rcBuffers);
    uint16_t link = load16(mem + 2);
    for (size_t i = 0; i < n; ++i) {
        if (!linkInRam(link)) {
            trap();
            return;
        }
        const Rc r = ring[(head + i) & mask];
        uint8_t* const b = mem + bufferOffset(link);
        b[2] = r.rc;
        b[3] = r.id;
        b[4] = r.ch;
        store16(b + 6, r.ref);
        store32(b + 8, r.value);
        store32(b + 12, r.address);
        link = load16(b);
    }
    rcs_.head = (head + n) & mask;
    rcs_.count -= n;
    mem[11] = static_cast<uint8_t>(n);
    raise();
}

void SharedMemoryCard::takeBackOffered(const uint8_t* mem) {
    // An Id counts as not ready from a refused piece to a piece it takes.
    bool refused = false;
    for (size_t r = 0, p = 0; r < offeredRunCount_; ++r)
        for (uint32_t k = 0; k < offeredRuns_[r].count; ++k, ++p) {
            const bool no = mem[offeredAt_[p] + 10] != 0;
            refusedIds_.set(offeredRuns_[r].id, no);
            refused |= no;
        }
    if (refused) {
        takeBackRefused(mem);
        return;
    }
    // The common case: all taken.
    for (size_t r = 0; r < offeredRunCount_; ++r) dropPiece(offeredRuns_[r]);
    offeredRunCount_ = offeredCount_ = 0;
}

void SharedMemoryCard::takeBackRefused(const uint8_t* mem) {
    // From the last piece to the first, so that the refused ones come
    // first again in their order.
    size_t piece = offeredCount_;
    for (size_t r = offeredRunCount_; r-- > 0;) {
        const Ind& run = offeredRuns_[r];
        uint32_t done = 0;
        for (uint32_t k = run.count; k-- > 0;) {
            if (mem[offeredAt_[--piece] + 10]) {
                ++reoffered_;
                Ind again = run;
                again.at = run.at + k * kDataMax;
                again.count = 1;
                inds_.push_front(again);
            } else {
                ++done;
            }
        }
        if (done && run.body && !(run.body->pieces -= done)) spareBody(run.body);
    }
    offeredRunCount_ = offeredCount_ = 0;
}

void SharedMemoryCard::offerInds() {
    uint8_t* const mem = ram_.data();
    if (mem[12]) return;
    // Indications the host refused as not ready come again first, in order.
    if (offeredCount_) takeBackOffered(mem);
    if (inds_.empty()) return;
    // The return code of a request comes before what the request caused: an
    // Id whose return code still waits for a free return-code buffer gets
    // none of its indications until then (the host reads the return codes
    // of a batch before its indications). Others pass, each Id's in order.
    std::bitset<256> rcWaiting;
    const bool anyWaiting = !rcs_.empty();
    for (size_t i = 0; i < rcs_.size(); ++i) rcWaiting.set(rcs_[i].id);
    const bool anyRefused = refusedIds_.any();
    std::bitset<256> triedAgain; // refused Ids given their one piece in this pass
    const size_t most = cfg_.indBuffers;
    // One buffer is kept for the Ids that refused while any of them has a
    // piece to offer, so that the others, however much they have, never
    // starve one that is ready again; the refused Ids take it in turn, in
    // the order of their numbers.
    int next = -1; // the refused Id whose turn it is
    if (anyRefused) {
        unsigned best = 256;
        for (size_t i = 0; i < inds_.size(); ++i) {
            const uint8_t id = inds_[i].id;
            if (!refusedIds_.test(id) || (anyWaiting && rcWaiting.test(id))) continue;
            const unsigned d = uint8_t(id - refusedTurn_ - 1);
            if (d < best) {
                best = d;
                next = id;
            }
        }
    }
    const size_t kept = next >= 0 && most > 1 ? 1 : 0;
    // The host hands back the later buffers of an Id that answered not
    // ready only up to a buffer of another Id: each Id's pieces of a batch
    // lie side by side, so that a refused one never lets a later one of its
    // Id through ahead of it. An Id followed by another gets no more pieces
    // in this batch.
    std::bitset<256> closed;
    int last = -1; // the Id of the piece offered last
    uint32_t* const offeredAt = offeredAt_.data();
    uint16_t link = load16(mem + 4);
    size_t n = 0, runs = 0;
    // Ids that refused come after the others, one piece each: the one whose
    // turn it is first, then the rest.
    for (int pass = 0; pass < (next >= 0 ? 3 : 1); ++pass)
        for (size_t i = 0; i < inds_.size() && n < most - (pass ? 0 : kept);) {
            if ((anyWaiting && rcWaiting.test(inds_[i].id)) || closed.test(inds_[i].id)) {
                ++i;
                continue;
            }
            const bool tryingAgain = anyRefused && refusedIds_.test(inds_[i].id);
            if (tryingAgain != (pass != 0) || (tryingAgain && (triedAgain.test(inds_[i].id) ||
                                                              (inds_[i].id == next) != (pass == 1)))) {
                ++i;
                continue;
            }
            if (tryingAgain) {
                triedAgain.set(inds_[i].id);
                if (pass == 1) refusedTurn_ = inds_[i].id;
            }
            if (last >= 0 && last != inds_[i].id) closed.set(size_t(last));
            last = inds_[i].id;
            // The run's pieces, one per free buffer, from locals (the stores
            // into the card memory could alias anything held in memory).
            Ind run = inds_[i];
            offeredRuns_[runs] = run;
            const size_t first = n;
            const Entity* ent = ids_.find(run.id);
            const uint32_t rx = ent ? ent->rx : 0;
            uint8_t* const page = ent && ent->rxDma ? machine_->sharedHost(ent->rxPage, kDmaPage) : nullptr;
            const uint8_t* const bytes = run.body ? run.body->bytes.data() : nullptr;
            // The head's bytes 3 to 5 and 6 and 7 are the run's.
            const uint8_t id = run.id, ch = run.ch, real = run.real, cont = run.cont;
            const uint32_t size = run.size;
            uint32_t at = run.at;
            uint32_t left = run.count;
            do {
                if (!linkInRam(link)) {
                    trap();
                    return;
                }
                // A run queued whole for the receive area goes in one buffer's
                // piece once that area is gone (the rest of it is lost).
                const uint32_t take =
                    run.whole && (rx || page) ? size : std::min<uint32_t>(kDataMax, size - at);
                const uint32_t b = bufferOffset(link);
                uint8_t* const head = mem + b;
                head[2] = !cont || at + take >= size ? real : cont;
                head[3] = id;
                head[4] = ch;
                head[5] = real;
                store16(head + 6, static_cast<uint16_t>(size));
                head[10] = 0;
                if (page) {
                    store32(page, take);
                    if (uint32_t fits = std::min<uint32_t>(take, kDmaPage - 4))
                        std::memcpy(page + 4, bytes + at, fits);
                    store16(head + 16, 0);
                } else if (rx) {
                    uint32_t len = std::min<uint32_t>(take, kAreaSize - 4);
                    store32(mem + rx, len);
                    if (len) std::memcpy(mem + rx + 4, bytes + at, len);
                    store16(head + 16, 0);
                } else {
                    store16(head + 16, static_cast<uint16_t>(take));
                    if (take == kDataMax)
                        copyFullPiece(head + 18, bytes + at);
                    else if (take)
                        std::memcpy(head + 18, bytes + at, take);
                }
                offeredAt[n++] = b;
                link = load16(head);
                at += take;
            } while (--left && n < most - (pass ? 0 : kept) && !tryingAgain);
            offeredRuns_[runs++].count = static_cast<uint16_t>(n - first);
            if (left) { // the buffers ran out, or an Id not ready had its one piece
                Ind& rest = inds_[i];
                rest.at = at;
                rest.count = static_cast<uint16_t>(left);
            } else if (i == 0) { // the common case: nothing passed over
                inds_.drop_front();
            } else {
                inds_.erase(i);
            }
        }
    offeredCount_ = n;
    offeredRunCount_ = runs;
    if (!n) return;
    mem[12] = static_cast<uint8_t>(n);
    raise();
}

void SharedMemoryCard::raise() {
    ram_[0x3FE] = 1;
    ++raised_;
    if (quietStart_) return;
    if (cfg_.vector && !masked_) platform::driveInterrupt(machine_, cfg_.vector);
    if (interrupt_) interrupt_();
}

void SharedMemoryCard::acknowledgeInterrupt() {
    if (cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
}

} // namespace sim
