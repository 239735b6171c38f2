// A table keyed by object address for the models' per-request look-ups:
// open addressing on the pointer's bits (most are found at the first
// probe, no division, no node per entry). Values move when the table grows
// or an entry is erased: a found value is good until the next change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

template <typename K, typename V> class PtrTable {
public:
    V* find(const K* k) {
        if (!count_) return nullptr;
        for (size_t i = home(k);; i = (i + 1) & mask_) {
            if (slots_[i].key == k) return &slots_[i].value;
            if (!slots_[i].key) return nullptr;
        }
    }
    const V* find(const K* k) const { return const_cast<PtrTable*>(this)->find(k); }
    bool contains(const K* k) const { return find(k) != nullptr; }
    // The value of `k`, made (value-initialised) when missing.
    V& operator[](K* k) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        size_t i = home(k);
        while (slots_[i].key && slots_[i].key != k) i = (i + 1) & mask_;
        if (!slots_[i].key) {
            ++count_;
            slots_[i].key = k;
            slots_[i].value = V{};
        }
        return slots_[i].value;
    }
    bool erase(const K* k) {
        if (!count_) return false;
        size_t i = home(k);
        while (slots_[i].key != k) {
            if (!slots_[i].key) return false;
            i = (i + 1) & mask_;
        }
        // Those behind it in its run move up where their home allows.
        for (size_t j = (i + 1) & mask_; slots_[j].key; j = (j + 1) & mask_) {
            const size_t h = home(slots_[j].key);
            const bool movable = i <= j ? (h <= i || h > j) : (h <= i && h > j);
            if (movable) {
                slots_[i] = std::move(slots_[j]);
                i = j;
            }
        }
        slots_[i] = Slot{};
        --count_;
        return true;
    }
    void clear() {
        for (Slot& s : slots_) s = Slot{};
        count_ = 0;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Every entry, in no particular order (the table must not change meanwhile).
    template <typename Fn> void forEach(Fn fn) {
        for (Slot& s : slots_)
            if (s.key) fn(s.key, s.value);
    }
    template <typename Fn> void forEach(Fn fn) const {
        for (const Slot& s : slots_)
            if (s.key) fn(s.key, s.value);
    }

private:
    struct Slot {
        K* key = nullptr;
        V value{};
    };
    size_t home(const K* k) const {
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(k)) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        shift_ = 64;
        for (size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
        count_ = 0;
        for (Slot& s : old)
            if (s.key) (*this)[s.key] = std::move(s.value);
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};

} // namespace sim
