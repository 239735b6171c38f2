/*
 * Emulates the card end of a two-ring exchange with a host driver, driven by a self-renewing
 * scheduler tick. Each tick takes new entries from the request ring, turns them into queued
 * answers, moves queued entries into the indication ring and then publishes the counter and raises
 * the interrupt. System messages and return codes share one FIFO, out_, while indications wait in
 * a queue per entity until the host has acknowledged the previous one. Nothing moves until both
 * setRings() and startProcessor() have been called, and restart() requires both again.
 */
#include "sim/vidi_card.h"

#include "platform/machine.h"
#include "records/idi.h"
#include "records/le_bytes.h"
#include "sim/entity_ids.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim {

namespace {

constexpr uint32_t kEntry = 32;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kReqEntries = kPage / kEntry;   // 128
// The ring ends 32 bytes before the page does; the word at offset 4064 holds the card's written
// counter, so entries must not reach it.
constexpr uint32_t kIndRing = 4064;
constexpr uint32_t kIndEntries = kIndRing / kEntry; // 127
constexpr uint32_t kCounterRegister = 0x68;
constexpr uint8_t kSystem = 0xFF;
constexpr uint8_t kExternal = 0x8A;
// Host entries carry data from byte 4 (32 - 4 = 28), card entries from byte 5 (32 - 5 = 27).
constexpr uint32_t kInline = 28;
constexpr uint32_t kIndInline = 27;


} // namespace

VidiCard::VidiCard(platform::Machine* machine, uint8_t* window, uint32_t windowLength, const Config& cfg)
    : machine_(machine), window_(window), windowLength_(windowLength), cfg_(cfg),
      requests_(cfg.keptRequests) {
    schedule();
}

// The pending tick captures this, so it must be cancelled before the object goes.
VidiCard::~VidiCard() {
    platform::Scheduler::instance().cancel(ticket_);
}

// Posts a single tick that posts its successor after running, so ticket_ names the one still
// pending.
void VidiCard::schedule() {
    ticket_ = platform::Scheduler::instance().postAfterMs(cfg_.tickMs, machine_, platform::RunLevel::Device, [this] {
        tick();
        schedule();
    }, "vidi card tick");
}

// Records a protocol violation for faults() instead of stopping the emulation; text beyond 159
// characters is cut.
void VidiCard::fault(const char* fmt, ...) {
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    faults_.emplace_back(text);
}

bool VidiCard::setRings(std::span<const uint8_t> element) {
    if (element.size() < 24) {
        fault("ring element of %zu bytes", element.size());
        return false;
    }
    uint32_t w[6];
    for (int i = 0; i < 6; ++i) w[i] = le::rd32(element.data() + 4 * i);
    // The other methods compute with fixed sizes, so any other geometry is refused before ring
    // state changes.
    if (w[2] != kEntry || w[3] != kPage || w[4] != kIndRing || w[5] != kIndRing) {
        fault("ring geometry %u/%u/%u/%u not spoken", w[2], w[3], w[4], w[5]);
        return false;
    }
    uint8_t* req = machine_->sharedHost(w[0], kPage);
    uint8_t* ind = machine_->sharedHost(w[1], kPage);
    if (!req || !ind) {
        fault("ring pages %08x/%08x not in host memory", w[0], w[1]);
        return false;
    }
    reqRing_ = req;
    indRing_ = ind;
    reqOffset_ = indOffset_ = 0;
    taken_ = written_ = consumed_ = consumedBase_ = 0;
    return true;
}

void VidiCard::startProcessor() {
    started_ = true;
    stopped_ = false;
    announce_ = true;
}

// Moves the written counter to n while keeping the number of outstanding entries. With written_
// 10, consumed_ 7 and base 0, 3 are outstanding; for n = 100 the base becomes 90, and 100 - (90 +
// 7) is again 3. consumed_ stays what the host reported.
void VidiCard::presetIndicationCount(uint32_t n) {
    uint32_t out = written_ - (consumedBase_ + consumed_);
    written_ = n;
    consumedBase_ = n - out - consumed_;
}

void VidiCard::restart() {
    // The request counter register starts at 0 with the card.
    if (windowLength_ >= kCounterRegister + 4) le::wr32(window_ + kCounterRegister, 0);
    reqRing_ = indRing_ = nullptr;
    reqOffset_ = indOffset_ = 0;
    taken_ = written_ = consumed_ = consumedBase_ = 0;
    started_ = announce_ = stopped_ = stopping_ = notReady_ = false;
    pendingAck_ = 0;
    ids_.clear();
    lent_.clear();
    out_.clear();
    // Called last, so the listener finds the state already cleared. The logs, faults and test
    // switches survive a restart.
    if (restarted_) restarted_();
}

int VidiCard::systemEntries(uint8_t code) const {
    return static_cast<int>(std::count_if(systemLog_.begin(), systemLog_.end(),
                                          [code](const auto& s) { return s.first == code; }));
}

size_t VidiCard::pendingIndications() const {
    size_t n = 0;
    for (const auto& [id, e] : ids_) n += e.queue.size();
    return n;
}

// Queues a system entry: 0xFF, code, flags, a zero byte, length, then data. Data beyond 27 bytes
// is dropped.
void VidiCard::message(uint8_t code, uint8_t flags, std::vector<uint8_t> data) {
    std::vector<uint8_t> e(kEntry, 0);
    e[0] = kSystem;
    e[1] = code;
    e[2] = flags;
    size_t n = std::min<size_t>(data.size(), kIndInline);
    e[4] = static_cast<uint8_t>(n);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), e.begin() + 5);
    out_.push_back(std::move(e));
}

// Queues a return code whose four data bytes are the little-endian value. Byte 3 stays 0 here,
// whereas offerIndications() sets it to 1.
void VidiCard::answer(uint8_t id, uint8_t rc, uint32_t value, uint8_t ch) {
    std::vector<uint8_t> e(kEntry, 0);
    e[0] = id;
    e[1] = rc;
    e[2] = ch;
    e[4] = 4;
    le::wr32(e.data() + 5, value);
    out_.push_back(std::move(e));
}

void VidiCard::returnCode(uint8_t id, uint8_t rc, uint32_t value, uint8_t ch, uint16_t) {
    answer(id, rc, value, ch);
}

// Only queues the data; offerIndications() writes it on a later step of the tick, when the Id has
// nothing unacknowledged. One lent buffer is one page, hence the cut.
void VidiCard::indicate(uint8_t id, uint8_t ind, const std::vector<uint8_t>& data, uint8_t ch) {
    if (data.size() > kPage) fault("indication of %zu bytes cut to one page", data.size());
    size_t n = std::min<size_t>(data.size(), kPage);
    ids_[id].queue.push_back(Ind{id, ind, ch, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n))});
}

void VidiCard::thermalStop(uint8_t temperature, uint8_t above) {
    message(10, 0, {0, 'T', temperature, above});
    // From here tick() takes no requests and offers no indications; it only drains out_, which
    // includes the message just queued, and then stops.
    stopping_ = true;
}

void VidiCard::rawEntry(std::span<const uint8_t, 32> entry) {
    out_.emplace_back(entry.begin(), entry.end());
}

// While held, counts add up in pendingAck_. Releasing sends one acknowledgement for the sum:
// batches of 3 and 5 give a single 8.
void VidiCard::holdAcknowledgements(bool hold) {
    holdAcks_ = hold;
    if (!hold && pendingAck_) {
        std::vector<uint8_t> d(4);
        le::wr32(d.data(), pendingAck_);
        message(0, 0, d);
        pendingAck_ = 0;
    }
}

bool VidiCard::ringFull() const {
    // The host reports what it consumed only in twos or more: one entry
    // may stay unreported.
    return written_ - (consumedBase_ + consumed_) >= kIndEntries - 1;
}

// Callers check ringFull() first. The offset wraps from 4032 to 0, and dirty_ makes tick() publish
// the new count.
void VidiCard::writeEntry(const uint8_t* e) {
    std::memcpy(indRing_ + indOffset_, e, kEntry);
    indOffset_ = (indOffset_ + kEntry) % kIndRing;
    ++written_;
    dirty_ = true;
}

void VidiCard::tick() {
    if (!reqRing_ || !started_ || stopped_) return;
    if (announce_) {
        message(5, 0, {});
        announce_ = false;
    }
    if (!stopping_) takeRequests();
    uint64_t now = platform::Scheduler::instance().nowMs();
    if (notReady_ && !stopping_ && now >= nextRetryMs_) {
        message(4, 0, {});
        nextRetryMs_ = now + cfg_.retryMs;
    }
    // What finds no room stays queued, in order, for a later tick.
    while (!out_.empty() && !ringFull()) {
        writeEntry(out_.front().data());
        out_.pop_front();
    }
    // Indications wait until out_ is empty, so a return code such as ASSIGN_OK reaches the host
    // before indications queued for that Id.
    if (!stopping_ && out_.empty()) offerIndications();
    // The stop takes effect only once the last message is in the ring; the lines below still
    // publish it in this same tick.
    if (stopping_ && out_.empty()) stopped_ = true;
    if (!dirty_) return;
    dirty_ = false;
    // The counter is written after the entries it covers, so the host never counts an unfinished
    // one. One doorbell serves the whole batch.
    le::wr32(indRing_ + kIndRing, written_);
    ++doorbells_;
    if (interrupt_) interrupt_();
}

void VidiCard::takeRequests() {
    if (holdRequests_ || windowLength_ < kCounterRegister + 4) return;
    uint32_t counter = le::rd32(window_ + kCounterRegister);
    // Unsigned subtraction gives the number of new entries even when the host's counter has
    // wrapped past zero.
    uint32_t n = counter - taken_;
    if (!n) return;
    if (n > kReqEntries) {
        fault("request counter advanced by %u", n);
        // The ring holds just the newest 128 entries, so the offset skips the overwritten ones: an
        // advance of 130 skips 2 entries, or 64 bytes.
        reqOffset_ = (reqOffset_ + (n - kReqEntries) % kReqEntries * kEntry) % kPage;
        n = kReqEntries;
    }
    taken_ = counter;
    for (uint32_t i = 0; i < n && !stopping_; ++i) {
        uint8_t e[kEntry];
        std::memcpy(e, reqRing_ + reqOffset_, kEntry);
        reqOffset_ = (reqOffset_ + kEntry) % kPage;
        if (e[0] == kSystem)
            hostSystemEntry(e);
        else
            entityRequest(e);
    }
    pendingAck_ += n;
    if (holdAcks_) return;
    std::vector<uint8_t> d(4);
    le::wr32(d.data(), pendingAck_);
    pendingAck_ = 0;
    // The acknowledgement goes before what the entries brought about.
    std::vector<uint8_t> ack(kEntry, 0);
    ack[0] = kSystem;
    ack[4] = 4;
    std::copy(d.begin(), d.end(), ack.begin() + 5);
    out_.push_front(std::move(ack));
}

void VidiCard::hostSystemEntry(const uint8_t* e) {
    uint8_t code = e[1], len = e[3];
    if (len > kInline) {
        fault("system entry %u of %u bytes", code, len);
        return;
    }
    // Logged before the code is looked at, so unknown codes and wrong lengths within the entry are
    // counted too.
    systemLog_.emplace_back(code, len);
    const uint8_t* d = e + 4;
    switch (code) {
    case 1:
        if (len == 4)
            consumed_ += le::rd32(d);
        else
            fault("consumed report of %u bytes", len);
        break;
    case 2:
        if (len != 10 && len != 20) {
            fault("buffer loan of %u bytes", len);
            break;
        }
        // Each 10-byte record is a 16-bit index and a 64-bit physical address, low word first. A
        // bad record is skipped without losing the other one.
        for (uint8_t at = 0; at < len; at = static_cast<uint8_t>(at + 10)) {
            uint64_t phys = le::rd32(d + at + 2) | uint64_t(le::rd32(d + at + 6)) << 32;
            if (!machine_->sharedHost(phys, kPage)) {
                fault("lent buffer %u at %llx not in host memory", le::rd16(d + at), static_cast<unsigned long long>(phys));
                continue;
            }
            lent_.push_back(Lent{le::rd16(d + at), phys});
        }
        break;
    case 3:
        // Each data byte is an Id, and each lowers that Id's count by one, which lets its next
        // queued indication go out.
        for (uint8_t i = 0; i < len; ++i) {
            ackedIds_.push_back(d[i]);
            auto it = ids_.find(d[i]);
            if (it != ids_.end() && it->second.unacked > 0)
                --it->second.unacked;
            else
                fault("acknowledgement for Id %02x without an indication", d[i]);
        }
        break;
    case 6:
        // tick() now repeats message 4 every retryMs until the host sends code 7.
        notReady_ = true;
        nextRetryMs_ = platform::Scheduler::instance().nowMs() + cfg_.retryMs;
        break;
    case 7:
        notReady_ = false;
        break;
    case 8:
        message(10, 0, {});
        stopping_ = true;
        break;
    case 9: {
        if (pcmAnswer_.empty()) break;
        // At least 1, so the loop advances, and at most what message() can carry.
        size_t step = std::clamp<size_t>(cfg_.pcmFragment, 1, kIndInline);
        for (size_t at = 0; at < pcmAnswer_.size(); at += step) {
            size_t n = std::min(step, pcmAnswer_.size() - at);
            // Bit 0 marks the first fragment and bit 1 the last. 60 bytes in steps of 27 go out as
            // 27 (flags 1), 27 (0) and 6 (2); an answer that fits one fragment has flags 3.
            uint8_t flags = static_cast<uint8_t>((at == 0 ? 1 : 0) | (at + n == pcmAnswer_.size() ? 2 : 0));
            message(9, flags, std::vector<uint8_t>(pcmAnswer_.begin() + static_cast<std::ptrdiff_t>(at),
                                                   pcmAnswer_.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        break;
    }
    default:
        fault("unknown system entry %u", code);
        break;
    }
}

void VidiCard::entityRequest(const uint8_t* e) {
    uint8_t id = e[0], req = e[1], ch = e[2], len = e[3];
    std::vector<uint8_t> data;
    // The marker is larger than any inline length, so it must be tested before the range check. A
    // 16-bit length and a 64-bit physical address follow; length 0 needs no page.
    if (len == kExternal) {
        uint16_t total = le::rd16(e + 4);
        uint64_t phys = le::rd32(e + 6) | uint64_t(le::rd32(e + 10)) << 32;
        const uint8_t* page = total ? machine_->sharedHost(phys, total) : nullptr;
        if (total > kPage || (total && !page)) {
            fault("transmit page %llx of %u bytes not in host memory", static_cast<unsigned long long>(phys), total);
            return;
        }
        if (page) data.assign(page, page + total);
    } else if (len > kInline) {
        fault("request entry with %u inline bytes", len);
        return;
    } else {
        data.assign(e + 4, e + 4 + len);
    }
    // Before assignment the first byte carries the entity type instead of an Id, and ASSIGN is the
    // only request accepted.
    if (!idiIdAssigned(id)) {
        if (req != ASSIGN) {
            fault("request %02x for unassigned type %02x", req, id);
            return;
        }
        const uint8_t newId =
            freeEntityId(id, [this](uint8_t x) { return ids_.count(x) != 0 || x == kSystem; });
        if (!newId) {
            answer(0, 0xE7, 0, ch);
            return;
        }
        ids_[newId].type = id;
        Request r{newId, id, ASSIGN, ch, 1, std::move(data)};
        requests_.push_back(r);
        // Queued before the listener runs, so whatever the listener queues follows the ASSIGN_OK.
        answer(newId, ASSIGN_OK, 0, ch);
        if (assigned_) assigned_(newId, r);
        return;
    }
    auto it = ids_.find(id);
    // Copied now, because REMOVE erases the entity and still needs its type to choose the answers.
    uint8_t type = it != ids_.end() ? it->second.type : 0;
    Request r{id, type, req, ch, 1, std::move(data)};
    requests_.push_back(r);
    if (it == ids_.end()) {
        answer(id, WRONG_ID, 0, ch);
        return;
    }
    if (req == REMOVE || req == UREMOVE) {
        // Erasing also drops the indications still queued for the Id. UREMOVE ends without a
        // return code.
        ids_.erase(it);
        if (removed_) removed_(id);
        if (req == UREMOVE) return;
        if ((type & 0xE0) == 0x20) {
            for (const auto& a : removeAnswers_) answer(id, a.rc, a.value, ch);
        } else {
            answer(id, OK, 0, ch);
        }
        return;
    }
    // A backend takes precedence over the responder and answers through returnCode() and
    // indicate(). With neither, each request gets one OK with value 0.
    if (backend_) {
        backend_->takeRequest(r);
        return;
    }
    std::vector<Answer> answers = responder_ ? responder_(r) : std::vector<Answer>{{OK, 0}};
    for (const auto& a : answers) answer(id, a.rc, a.value, ch);
}

// Walks the Ids in ascending order and lets each have one unacknowledged indication at a time. An
// Id that waits for a buffer does not hold up the others.
void VidiCard::offerIndications() {
    bool more = true;
    while (more && !ringFull()) {
        more = false;
        for (auto& [id, ent] : ids_) {
            if (ent.queue.empty() || ent.unacked || ringFull()) continue;
            Ind& x = ent.queue.front();
            uint8_t e[kEntry] = {};
            e[0] = x.id;
            e[1] = x.ind;
            e[2] = x.ch;
            e[3] = 1;
            // 27 bytes still fit the entry; 28 need a lent page, flagged by 0x80 in byte 4 with
            // the size at byte 5 and the buffer index at byte 7.
            if (x.data.size() <= kIndInline) {
                e[4] = static_cast<uint8_t>(x.data.size());
                std::copy(x.data.begin(), x.data.end(), e + 5);
            } else {
                if (lent_.empty()) continue; // waits for a buffer
                Lent b = lent_.front();
                // A loan serves one indication; the host must lend the buffer again before it is
                // reused.
                lent_.pop_front();
                uint8_t* page = machine_->sharedHost(b.physical, kPage);
                if (!page) continue;
                std::copy(x.data.begin(), x.data.end(), page);
                e[4] = 0x80;
                le::wr16(e + 5, static_cast<uint16_t>(x.data.size()));
                le::wr16(e + 7, b.index);
            }
            // The exchange resets the switch, so just one entry is damaged, after it was built
            // correctly.
            switch (std::exchange(broken_, Broken::None)) {
            case Broken::InlineLength: e[4] = kIndInline + 1; break;
            case Broken::BufferIndex: le::wr16(e + 7, 0xFFFF); break;
            case Broken::ExternalLength: le::wr16(e + 5, kPage + 1); break;
            case Broken::None: break;
            }
            writeEntry(e);
            ++ent.unacked;
            // x refers to the queue's front, so the pop comes after its last use.
            ent.queue.pop_front();
            more = true;
        }
    }
}

} // namespace sim
