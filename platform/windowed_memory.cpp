// Movable card-memory window over a memory file.
#include "platform/windowed_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr uint32_t kPage = 4096;
// Rounds up to whole pages: 4097 gives 8192 and 0 stays 0. Lengths above 0xFFFFF000 wrap to 0,
// which the constructor's length check rejects.
uint32_t pages(uint32_t n) { return (n + kPage - 1) & ~(kPage - 1); }
} // namespace

WindowedMemory::WindowedMemory(Machine* m, uint64_t physical, uint32_t windowLength, uint32_t cardLength)
    : machine_(m), physical_(physical), windowLength_(pages(windowLength)), cardLength_(pages(cardLength)) {
    // Each early return leaves card_ null, which ok() and setBase() test; past this check,
    // cardLength_ - windowLength_ cannot underflow.
    if (!windowLength_ || windowLength_ > cardLength_) return;
    fd_ = memfd_create("card-memory", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, off_t(cardLength_)) != 0) return;
    void* card = mmap(nullptr, cardLength_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    void* window = mmap(nullptr, windowLength_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (card == MAP_FAILED || window == MAP_FAILED) {
        if (card != MAP_FAILED) munmap(card, cardLength_);
        if (window != MAP_FAILED) munmap(window, windowLength_);
        return;
    }
    card_ = static_cast<uint8_t*>(card);
    window_ = static_cast<uint8_t*>(window);
    MemoryRegion r;
    r.physical = physical;
    r.length = windowLength_;
    r.host = window_;
    machine_->addMemoryRegion(r);
}

WindowedMemory::~WindowedMemory() {
    // card_ is set only once both mappings exist, so it stands for them and the region, which goes
    // before its memory is unmapped.
    if (card_) {
        machine_->removeMemoryRegion(physical_);
        munmap(card_, cardLength_);
        munmap(window_, windowLength_);
    }
    if (fd_ >= 0) close(fd_);
}

bool WindowedMemory::setBase(uint32_t base) {
    if (!card_) return false;
    base &= ~(kPage - 1);
    // With 0x10000 of card memory and a 0x4000 window, base 0xE000 becomes 0xC000.
    if (base > cardLength_ - windowLength_) base = cardLength_ - windowLength_;
    // MAP_FIXED replaces the pages in place, so window_ and the region's host pointer stay valid.
    void* p = mmap(window_, windowLength_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, off_t(base));
    if (p == MAP_FAILED) return false;
    base_ = base;
    return true;
}

} // namespace platform
