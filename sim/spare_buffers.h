// Byte buffers given up by messages done with, kept for the next message to
// grow in: it finds memory that is still in the cache instead of allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class SpareBuffers {
public:
    explicit SpareBuffers(size_t max) : max_(max) { kept_.reserve(max); }
    // Keeps v's buffer, emptied, when it has one and fewer than max are kept.
    void give(std::vector<uint8_t>&& v) {
        if (!v.capacity() || kept_.size() >= max_) return;
        v.clear();
        kept_.push_back(std::move(v));
    }
    // The newest buffer kept, swapped into v (whose own buffer goes), and
    // emptied; v as it is when none is kept.
    void takeInto(std::vector<uint8_t>& v) {
        if (kept_.empty()) return;
        v.swap(kept_.back());
        kept_.pop_back();
        v.clear();
    }
    // The newest buffer kept, emptied (no buffer when none is kept).
    std::vector<uint8_t> take() {
        std::vector<uint8_t> v;
        takeInto(v);
        return v;
    }

private:
    size_t max_;
    std::vector<std::vector<uint8_t>> kept_; // newest last
};

} // namespace sim
