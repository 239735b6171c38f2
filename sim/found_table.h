// An address-keyed table (platform::AddressTable) with the values found
// last remembered in a few direct-mapped entries in front of it: the models
// look the same few entities up several times for every frame, and a
// remembered one is found without hashing or probing, however the table's
// probe runs lie. A change of the table (a value added or taken, growth,
// clear) moves values, so it forgets every remembered one; finding changes
// nothing.
#pragma once

#include "platform/address_table.h"

#include <cstddef>
#include <cstdint>

namespace sim {

template <typename K, typename V> class FoundTable {
public:
    size_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }

    V* find(const K* k) {
        Seen& s = seen_[slot(k)];
        if (k && s.key == k) return s.value;
        V* v = table_.find(k);
        if (v) s = Seen{k, v};
        return v;
    }
    const V* find(const K* k) const { return const_cast<FoundTable*>(this)->find(k); }
    bool contains(const K* k) const { return find(k) != nullptr; }

    V& operator[](K* k) {
        forget();
        return table_[k];
    }
    bool put(K* k, V v) {
        forget();
        return table_.put(k, std::move(v));
    }
    bool take(const K* k, V* v = nullptr) {
        forget();
        return table_.take(k, v);
    }
    bool erase(const K* k) { return take(k); }
    void clear() {
        forget();
        table_.clear();
    }
    // `fn` must leave the table as it is.
    template <typename Fn> void forEach(Fn fn) { table_.forEach(fn); }
    template <typename Fn> void forEach(Fn fn) const { table_.forEach(fn); }

private:
    static constexpr unsigned kSeenBits = 6;
    static constexpr size_t kSeen = size_t(1) << kSeenBits;
    struct Seen {
        const K* key = nullptr;
        V* value = nullptr;
    };
    static size_t slot(const K* k) {
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(k)) * 0x9E3779B97F4A7C15ull) >> (64 - kSeenBits));
    }
    void forget() {
        for (Seen& s : seen_) s = Seen{};
    }
    platform::AddressTable<K, V> table_;
    mutable Seen seen_[kSeen];
};

} // namespace sim
