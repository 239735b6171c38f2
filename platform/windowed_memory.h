// Card memory seen through a movable window: the host maps the window once
// (a memory region of the machine, plain memory) and the board moves the
// part of card memory it shows by setting a base, without the host's pointer
// changing. The window is a shared mapping of a memory file that is mapped
// again, at the same address, at the new offset; the model sees the whole
// card memory through a second mapping of the same file.
#pragma once

#include "platform/machine.h"

#include <cstdint>

namespace platform {

class PLATFORM_API WindowedMemory {
public:
    // `cardLength` and `windowLength` are rounded up to whole pages.
    WindowedMemory(Machine* m, uint64_t physical, uint32_t windowLength, uint32_t cardLength);
    ~WindowedMemory();
    WindowedMemory(const WindowedMemory&) = delete;
    WindowedMemory& operator=(const WindowedMemory&) = delete;

    bool ok() const { return card_ != nullptr; }
    // The whole card memory (the model's view).
    uint8_t* card() const { return card_; }
    uint32_t cardLength() const { return cardLength_; }
    // The host's view: the region's memory.
    uint8_t* window() const { return window_; }
    uint32_t windowLength() const { return windowLength_; }
    // Shows card memory from `base` (rounded down to a page; a base closer
    // to the end than the window's length is moved down so that the window
    // ends with the card memory). False when the mapping failed.
    bool setBase(uint32_t base);
    uint32_t base() const { return base_; }

private:
    Machine* machine_;
    uint64_t physical_;
    int fd_ = -1;
    uint8_t* card_ = nullptr;
    uint8_t* window_ = nullptr;
    uint32_t windowLength_;
    uint32_t cardLength_;
    uint32_t base_ = 0;
};

} // namespace platform
