/*
 * Plays the firmware's side of management requests: the card passes each one to a single handler,
 * which logs it, shows it to the observer, tries the refusals and then works on the variable map.
 * A refused or malformed request therefore changes no variable, yet still appears in the log. A
 * held request takes effect at once and only its return code waits. Trace records go out to the
 * Ids collected as assignments pass through. The card must outlive this object, whose destructor
 * takes the handler back out.
 */
#include "sim/card_mgmt.h"

#include <algorithm>

namespace sim {

CardManagement::CardManagement(SharedMemoryCard* card) : card_(card) {
    card_->setManagement([this](const SharedMemoryCard::Request& r) { return serve(r); });
}

CardManagement::~CardManagement() {
    card_->setManagement(nullptr);
}

bool CardManagement::parseElement(const std::vector<uint8_t>& d, std::string* path, std::vector<uint8_t>* value) {
    // The length byte counts from d[2] on, so it is path plus value plus 6: a 3-byte path with a
    // 2-byte value gives d[1] = 11 and needs at least 13 bytes. Bytes after the value are
    // tolerated. On failure the outputs stay untouched, so a malformed request is logged with an
    // empty path.
    if (d.size() < 8 || d[0] != 0x7F || d[2] != 0x80) return false;
    size_t vlen = d[6], plen = d[7];
    if (8 + plen + vlen > d.size() || size_t(d[1]) != plen + vlen + 6) return false;
    path->assign(reinterpret_cast<const char*>(d.data() + 8), plen);
    value->assign(d.begin() + 8 + long(plen), d.begin() + 8 + long(plen + vlen));
    return true;
}

std::vector<SharedMemoryCard::Answer> CardManagement::serve(const SharedMemoryCard::Request& r) {
    Op op;
    op.code = r.code;
    bool assign = !(r.id & 0x1F);
    op.id = assign ? 0 : r.id;
    if (assign) {
        op.code = 1;
        op.value = r.data;
    } else if (r.code != 0xFF && r.code != 0xFE) {
        op.wellFormed = parseElement(r.data, &op.path, &op.value);
    }
    ops_.push_back(op);
    // The observer runs before the refusals are searched, so a refusal it adds here already
    // applies to this request.
    if (onRequest_) onRequest_(op);
    for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
        // The oldest matching refusal wins. ASSIGN and REMOVE carry no path, so only a refusal
        // with an empty path can match them.
        if (it->code != op.code || (!it->path.empty() && it->path != op.path)) continue;
        uint8_t rc = it->rc;
        if (--it->times <= 0) refusals_.erase(it);
        return {{rc, 0}};
    }
    if (assign) {
        // The Id is handed out after this answer: the card's next free one.
        uint8_t k = 1;
        while (k < 32 && card_->assigned(uint8_t(0xE0 | k))) ++k;
        // This Id is a forecast; `entities` later drops those the card does not hold, and repeats.
        assigned_.push_back(uint8_t(0xE0 | k));
        return {};
    }
    if (op.code == 0xFF) {
        assigned_.erase(std::remove(assigned_.begin(), assigned_.end(), op.id), assigned_.end());
        return {{0xFF, 0}};
    }
    if (!op.wellFormed) return {{0xE2, 0}};
    bool hold = false;
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
        if (it->first != op.code || (!it->second.empty() && it->second != op.path)) continue;
        holds_.erase(it);
        // Reached only by well-formed requests that were not refused, so a refusal leaves the hold
        // in place for the next match.
        held_.push_back(op.id);
        hold = true;
        break;
    }
    switch (op.code) {
    case kWrite: vars_[op.path] = op.value; break;
    case kRead: {
        const std::vector<uint8_t>& v = variable(op.path);
        // Element header, path, value and the closing zero.
        std::vector<uint8_t> e(8 + op.path.size() + v.size() + 1, 0);
        const uint8_t head[8] = {0x7F, uint8_t(op.path.size() + v.size() + 6), 0x80, 0, 0, 0, uint8_t(v.size()),
                                 uint8_t(op.path.size())};
        std::copy(head, head + 8, e.begin());
        std::copy(op.path.begin(), op.path.end(), e.begin() + 8);
        std::copy(v.begin(), v.end(), e.begin() + 8 + std::ptrdiff_t(op.path.size()));
        card_->indicate(op.id, kInfoInd, e);
        break;
    }
    default: break;
    }
    if (hold) return {};
    return {{0xFF, 0}};
}

std::vector<CardManagement::Op> CardManagement::requests(uint8_t code) const {
    std::vector<Op> out;
    for (const Op& o : ops_)
        if (o.code != 1 && o.code != 0xFF && o.code != 0xFE && (code == 0 || o.code == code)) out.push_back(o);
    return out;
}

const std::vector<uint8_t>& CardManagement::variable(const std::string& path) const {
    static const std::vector<uint8_t> none;
    auto it = vars_.find(path);
    return it == vars_.end() ? none : it->second;
}

void CardManagement::refuse(uint8_t code, const std::string& path, uint8_t rc, int times) {
    refusals_.push_back(Refusal{code, path, rc, times});
}

void CardManagement::holdAnswer(uint8_t code, const std::string& path) {
    holds_.emplace_back(code, path);
}

void CardManagement::releaseHeld() {
    std::vector<uint8_t> ids;
    // The list is emptied first, so an answer held while these return codes go out waits for the
    // next release.
    ids.swap(held_);
    for (uint8_t id : ids) card_->returnCode(id, 0xFF);
}

std::vector<uint8_t> CardManagement::entities() const {
    std::vector<uint8_t> out;
    for (uint8_t id : assigned_)
        if (card_->assigned(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
}

void CardManagement::trace(const std::vector<uint8_t>& record) {
    for (uint8_t id : entities()) card_->indicate(id, kTraceInd, record);
}

void CardManagement::traceCombined(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> d;
    for (const auto& r : records) {
        // Each element is the type, a 16-bit length with the low byte first, the record and a
        // zero: 300 bytes give 4, 0x2C, 0x01, the record, 0. One more zero ends the whole
        // indication.
        d.push_back(4);
        d.push_back(uint8_t(r.size()));
        d.push_back(uint8_t(r.size() >> 8));
        d.insert(d.end(), r.begin(), r.end());
        d.push_back(0);
    }
    d.push_back(0);
    for (uint8_t id : entities()) card_->indicate(id, kCombiInd, d);
}

void CardManagement::indicate(uint8_t id, uint8_t ind, const std::vector<uint8_t>& data) {
    card_->indicate(id, ind, data);
}

} // namespace sim
