// A table keyed by object address, for the look-ups made several times per
// frame (the proxy's packets, the models' entities, the lab's calls by VC):
// open addressing on the pointer's bits in one array that only grows, linear
// probing (most keys are found at the first probe, no division, no node per
// entry, nothing allocated once the table has its size), an entry taken out
// shifting back the ones that probed past it. Values move when the table
// grows or an entry goes: a found value is good until the next change. No
// key is null: a null key is never found and never stored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

template <typename K, typename V> class AddressTable {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    V* find(const K* k) {
        if (!count_ || !k) return nullptr;
        for (size_t i = home(k);; i = next(i)) {
            if (slots_[i].key == k) return &slots_[i].value;
            if (!slots_[i].key) return nullptr;
        }
    }
    const V* find(const K* k) const { return const_cast<AddressTable*>(this)->find(k); }
    bool contains(const K* k) const { return find(k) != nullptr; }

    // The value of `k` (not null), made (value-initialised) when missing.
    V& operator[](K* k) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        size_t i = home(k);
        while (slots_[i].key && slots_[i].key != k) i = next(i);
        if (!slots_[i].key) {
            ++count_;
            slots_[i].key = k;
            slots_[i].value = V{};
        }
        return slots_[i].value;
    }
    // Gives `k` the value `v`, whether it was there (false) or not.
    bool put(K* k, V v) {
        if (!k) return false;
        const bool added = !contains(k);
        (*this)[k] = std::move(v);
        return added;
    }
    // Takes `k` out, its value into `*v` (when given); false when it was not there.
    bool take(const K* k, V* v = nullptr) {
        if (!count_ || !k) return false;
        size_t i = home(k);
        for (; slots_[i].key != k; i = next(i))
            if (!slots_[i].key) return false;
        if (v) *v = std::move(slots_[i].value);
        // Those behind it in its run move up where their home allows.
        for (size_t j = next(i); slots_[j].key; j = next(j)) {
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
    bool erase(const K* k) { return take(k); }
    void clear() {
        for (Slot& s : slots_) s = Slot{};
        count_ = 0;
    }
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
    size_t next(size_t i) const { return (i + 1) & mask_; }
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
    std::vector<Slot> slots_; // a power of two of them, at most half taken
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};

} // namespace platform
