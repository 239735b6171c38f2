// A log of the newest `capacity` records, read like platform::BoundedLog
// (indexed like a vector, oldest first, every record ever added counted),
// kept in a ring of slots: once full, a new record takes the oldest one's
// slot in place, with what it held (its buffers), so that a record made for
// every frame allocates and frees nothing. The slots are made room for at
// once: a record stays where it is while newer ones are added (until it is
// the oldest of a full log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace sim {

template <class T> class RecordRing {
public:
    explicit RecordRing(size_t capacity = 4096) : capacity_(capacity ? capacity : 1) { slots_.reserve(capacity_); }

    // The slot of the next record: a fresh one while the log is not full,
    // else the oldest record's, as it was (the caller makes the new record
    // there, taking over what it likes of the old one).
    T& next() {
        ++total_;
        if (count_ < capacity_) { // head_ is 0 until the log is full
            ++count_;
            return slots_.emplace_back();
        }
        T& oldest = slots_[head_];
        if (++head_ == capacity_) head_ = 0;
        return oldest;
    }
    void push_back(T v) { next() = std::move(v); }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() {
        slots_.clear();
        head_ = count_ = 0;
    }
    T& operator[](size_t i) { return slots_[slot(i)]; }
    const T& operator[](size_t i) const { return slots_[slot(i)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[count_ - 1]; }
    const T& back() const { return (*this)[count_ - 1]; }

    template <class R, class V> class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;
        Iterator() = default;
        Iterator(R* ring, size_t i) : ring_(ring), i_(i) {}
        reference operator*() const { return (*ring_)[i_]; }
        pointer operator->() const { return &(*ring_)[i_]; }
        reference operator[](difference_type n) const { return (*ring_)[size_t(difference_type(i_) + n)]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator t = *this;
            ++i_;
            return t;
        }
        Iterator& operator--() {
            --i_;
            return *this;
        }
        Iterator operator--(int) {
            Iterator t = *this;
            --i_;
            return t;
        }
        Iterator& operator+=(difference_type n) {
            i_ = size_t(difference_type(i_) + n);
            return *this;
        }
        Iterator& operator-=(difference_type n) { return *this += -n; }
        friend Iterator operator+(Iterator a, difference_type n) { return a += n; }
        friend Iterator operator+(difference_type n, Iterator a) { return a += n; }
        friend Iterator operator-(Iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return difference_type(a.i_) - difference_type(b.i_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
        friend bool operator!=(const Iterator& a, const Iterator& b) { return a.i_ != b.i_; }
        friend bool operator<(const Iterator& a, const Iterator& b) { return a.i_ < b.i_; }
        friend bool operator>(const Iterator& a, const Iterator& b) { return a.i_ > b.i_; }
        friend bool operator<=(const Iterator& a, const Iterator& b) { return a.i_ <= b.i_; }
        friend bool operator>=(const Iterator& a, const Iterator& b) { return a.i_ >= b.i_; }

    private:
        R* ring_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = Iterator<RecordRing, T>;
    using const_iterator = Iterator<const RecordRing, const T>;
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, count_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count_); }
    auto rbegin() const { return std::reverse_iterator<const_iterator>(end()); }
    auto rend() const { return std::reverse_iterator<const_iterator>(begin()); }

    size_t capacity() const { return capacity_; }
    // Keeps the newest `capacity` records.
    void setCapacity(size_t capacity) {
        capacity = capacity ? capacity : 1;
        std::vector<T> kept;
        const size_t keep = count_ < capacity ? count_ : capacity;
        kept.reserve(capacity);
        for (size_t i = count_ - keep; i < count_; ++i) kept.push_back(std::move((*this)[i]));
        slots_ = std::move(kept);
        capacity_ = capacity;
        head_ = 0;
        count_ = keep;
    }
    // Records ever added, and the absolute number of the oldest one kept.
    uint64_t total() const { return total_; }
    uint64_t firstKept() const { return total_ - count_; }
    // The record with absolute number `n`, or NULL once it is gone (or not there yet).
    const T* find(uint64_t n) const {
        if (n < firstKept() || n >= total_) return nullptr;
        return &(*this)[size_t(n - firstKept())];
    }
    T* find(uint64_t n) {
        if (n < firstKept() || n >= total_) return nullptr;
        return &(*this)[size_t(n - firstKept())];
    }

private:
    size_t slot(size_t i) const {
        const size_t at = head_ + i;
        return at < capacity_ ? at : at - capacity_;
    }
    std::vector<T> slots_; // up to capacity_ of them; once full, a ring from head_
    size_t capacity_;
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t total_ = 0;
};

} // namespace sim
