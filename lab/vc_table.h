// The runner's table of the call each VC belongs to and which end it is,
// looked up for every frame sent and received.
#pragma once

#include "platform/tapi_proxy.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lab {

// Open addressing by the VC's address in one array, linear probing, an
// entry taken out shifting back the ones that probed past it. A VC keeps
// the first call it was given.
template <class Call> class VcTable {
  public:
    struct Entry {
        const platform::CoVc* vc = nullptr;
        Call* call = nullptr;
        int end = 0;
    };
    size_t size() const { return count_; }
    const Entry* find(const platform::CoVc* vc) const {
        if (!count_ || !vc) return nullptr;
        for (size_t i = home(vc);; i = (i + 1) & mask()) {
            if (slots_[i].vc == vc) return &slots_[i];
            if (!slots_[i].vc) return nullptr;
        }
    }
    void add(const platform::CoVc* vc, Call* call, int end) {
        if (!vc || find(vc)) return;
        if (2 * (count_ + 1) > slots_.size()) grow();
        place({vc, call, end});
        ++count_;
    }
    void erase(const platform::CoVc* vc) {
        if (!count_ || !vc) return;
        size_t i = home(vc);
        for (; slots_[i].vc != vc; i = (i + 1) & mask())
            if (!slots_[i].vc) return;
        // Later entries of the run move back into the gap when their home
        // lies at or before it (cyclically).
        for (size_t j = (i + 1) & mask(); slots_[j].vc; j = (j + 1) & mask()) {
            const size_t h = home(slots_[j].vc);
            if (((j - h) & mask()) >= ((j - i) & mask())) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Entry{};
        --count_;
    }

  private:
    size_t mask() const { return slots_.size() - 1; }
    size_t home(const platform::CoVc* vc) const {
        return size_t((uint64_t(uintptr_t(vc)) * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }
    void place(const Entry& e) {
        size_t i = home(e.vc);
        while (slots_[i].vc) i = (i + 1) & mask();
        slots_[i] = e;
    }
    void grow() {
        std::vector<Entry> old(slots_.size() ? 2 * slots_.size() : 64);
        old.swap(slots_);
        for (const Entry& e : old)
            if (e.vc) place(e);
    }
    std::vector<Entry> slots_;
    size_t count_ = 0;
};

} // namespace lab
