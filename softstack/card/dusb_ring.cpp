// The HFC-S USB adapter's FIFO rings: the FIFOs' fixed set-up, writes with
// frame ends, reads that stop at a frame end, the room and data tests of the
// queues and the transmit flush.
#include "softstack/card/dusb.h"

#include "sys/base/dbg.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps one byte ring per FIFO between the USB streams and the queue layer. dusb_init_fifo ties an
// endpoint to its sizes and ring memory; after that dusb_write_user_data puts bytes in at wr and
// dusb_read_user_data takes them out at rd. For HDLC FIFOs a second, small ring holds the position
// of the last byte of each complete frame, so that a read can stop there. The queue tests look at
// the same counters, so count, frames and both index pairs form one state that has to change
// together.
struct FifoSetup {
    uint8_t endpoint;
    uint8_t number;
    uint8_t hdlc;
    uint8_t hdlc_par, con_hdlc;
    // Payload bytes asked for per transmit packet. On a B FIFO the first of ten packets takes
    // first or slow and the other nine take next, so a request carries 9 + 72 = 81 or 7 + 72 = 79
    // bytes, just around 80.
    uint8_t first, next, slow;
    uint8_t fill_bit;
    uint32_t ring;
    uint32_t max_frame;
};

constexpr FifoSetup kSetup[kDusbFifos] = {
    {0x05, 0, 0, 0x00, 0x0A, 9, 8, 7, 0x01, kDusbBRing, 2060},
    {0x85, 1, 0, 0x00, 0x0A, 16, 16, 16, 0x02, kDusbBRing, 2060},
    {0x06, 2, 0, 0x00, 0x0A, 9, 8, 7, 0x04, kDusbBRing, 2060},
    {0x86, 3, 0, 0x00, 0x0A, 16, 16, 16, 0x08, kDusbBRing, 2060},
    {0x07, 4, 1, 0x02, 0x09, 3, 2, 1, 0x10, kDusbDRing, 300},
    {0x87, 5, 1, 0x02, 0x08, 16, 16, 16, 0x20, kDusbDRing, 300},
};

uint8_t* ringOf(DusbDevice* dev, uint32_t number) {
    return number < 4 ? dev->ring_b[number] : dev->ring_d[number - 4];
}

// Receive FIFOs count an overflow in their entry of the error counters.
void countOverflow(DusbFifo* f) {
    if (!f->device) return;
    switch (f->number) {
    case kFifoB1Rx: ++f->device->fifo_errors[kErrB1Overflow]; break;
    case kFifoB2Rx: ++f->device->fifo_errors[kErrB2Overflow]; break;
    case kFifoDRx: ++f->device->fifo_errors[kErrDOverflow]; break;
    default: break;
    }
}

// A frame that cannot be kept: the pieces written since the last frame end
// leave the ring, and its later pieces up to its end are discarded, so that
// no part of it joins the next frame.
void dropFrame(DusbFifo* f, bool end) {
    if (!f->hdlc) return;
    if (f->partial) {
        f->wr = f->partial_start;
        f->count -= f->partial;
        f->partial = 0;
    }
    f->discarding = end ? 0 : 1;
}

DusbFifo* txFifoOfQueue(DusbDevice* dev, uint8_t queue) {
    switch (queue) {
    case 2: return &dev->fifo[kFifoDTx];
    case 3: return &dev->fifo[kFifoB1Tx];
    case 4: return &dev->fifo[kFifoB2Tx];
    default: return nullptr;
    }
}

DusbFifo* rxFifoOfQueue(DusbDevice* dev, uint8_t queue) {
    switch (queue) {
    case 2: return &dev->fifo[kFifoDRx];
    case 3: return &dev->fifo[kFifoB1Rx];
    case 4: return &dev->fifo[kFifoB2Rx];
    default: return nullptr;
    }
}

// True only while a frame of max_frame bytes still fits: count < ring_size - max_frame means count
// + max_frame < ring_size. HDLC FIFOs are also closed once four unread frames wait.
bool roomIn(const DusbFifo* f) {
    return (!f->hdlc || f->frames < 4) && f->count < f->ring_size - f->max_frame;
}

// HDLC data is readable only when a whole frame is in. The pieces of an unfinished frame raise
// count too, but not frames.
bool dataIn(const DusbFifo* f) {
    return f->active && (f->hdlc ? f->frames > 0 : f->count > 0);
}

bool eventsPending(const DusbDevice* dev) {
    if (dev->l1_pending || dev->ph_pending || dev->connect_pending) return true;
    for (const auto& e : dev->fifo_errors)
        if (e) return true;
    return false;
}

} // namespace

// An endpoint that is not in kSetup gets no ring here; in a cleared record buffer then stays null,
// and reads and writes return 0. The slots' pointers are overwritten, not freed, so no slot may
// still own a request.
void dusb_init_fifo(DusbDevice* dev, DusbFifo* f, uint8_t endpoint) {
    f->device = dev;
    f->fill_byte = kDusbFillByte;
    f->active = 0;
    for (DusbSlot& s : f->slot) s = DusbSlot{nullptr, nullptr, f, {}, 0, 0};
    for (const FifoSetup& s : kSetup) {
        if (s.endpoint != endpoint) continue;
        f->number = s.number;
        f->hdlc = s.hdlc;
        f->hdlc_par = s.hdlc_par;
        f->con_hdlc = s.con_hdlc;
        f->size_first = s.first;
        f->size_next = s.next;
        f->size_slow = s.slow;
        f->fill_bit = s.fill_bit;
        f->ring_size = s.ring;
        f->max_frame = s.max_frame;
        f->buffer = ringOf(dev, s.number);
        dusb_reset_ring(f);
        return;
    }
}

void dusb_reset_ring(DusbFifo* f) {
    f->rd = f->wr = 0;
    f->end_rd = f->end_wr = 0;
    f->count = 0;
    f->frames = 0;
    f->partial = 0;
    f->partial_start = 0;
    f->discarding = 0;
    f->flush_request = 0;
}

// Returns n or 0, never a part: a piece that does not fit is refused whole.
uint32_t dusb_write_user_data(DusbFifo* f, const uint8_t* data, uint32_t n, bool end) {
    if (!n || !f->buffer) return 0;
    if (f->discarding) {
        // The rest of a frame whose earlier part was dropped.
        if (end) f->discarding = 0;
        return 0;
    }
    if (f->count + n > f->ring_size) {
        countOverflow(f);
        DBG_E("dusb_write_user_data(%d): buffer overflow (buf_cnt=%d,size=%d,bufsize=%d)\n", int(f->number),
              int(f->count.load()), int(n), int(f->ring_size));
        dropFrame(f, end);
        return 0;
    }
    uint32_t endSlot = kDusbFrameEnds;
    if (end && f->hdlc) {
        if (f->frames >= kDusbFrameEnds) {
            countOverflow(f);
            dropFrame(f, true);
            return 0;
        }
        endSlot = f->end_wr;
        f->end_wr = (f->end_wr + 1) % kDusbFrameEnds;
    }
    if (!f->partial) f->partial_start = f->wr;
    // With a ring of 10 bytes, wr at 8 and n at 5, two bytes go to the end and three to the start.
    // wr becomes 3 and a frame end is recorded as 2, the index of the last byte itself.
    uint32_t first = std::min(n, f->ring_size - f->wr);
    std::memcpy(f->buffer + f->wr, data, first);
    if (first < n) std::memcpy(f->buffer, data + first, n - first);
    f->wr = (f->wr + n) % f->ring_size;
    if (endSlot < kDusbFrameEnds) {
        f->frame_end[endSlot] = (f->wr + f->ring_size - 1) % f->ring_size;
        ++f->frames;
        f->partial = 0;
    } else if (f->hdlc) {
        f->partial += n;
    }
    f->count += n;
    // Odd numbers are the receive FIFOs. An HDLC one wakes the reader only when a complete frame
    // waits.
    if ((f->number & 1) && (!f->hdlc || f->frames > 0) && f->device && f->device->kick_receive)
        f->device->kick_receive(f->device);
    return n;
}

// With a 5-byte frame waiting and max 3, the first call gives 3 bytes with *end 0 and the second
// gives 2 with *end 1; bytes of a following frame stay in the ring.
uint32_t dusb_read_user_data(DusbFifo* f, uint8_t* out, uint32_t max, uint8_t* end) {
    *end = 0;
    uint32_t n = std::min<uint32_t>(f->count, max);
    if (!n || !f->buffer) return 0;
    if (n < max && f->device) {
        if (f->number == kFifoB1Tx) ++f->device->fifo_errors[kErrB1Underrun];
        if (f->number == kFifoB2Tx) ++f->device->fifo_errors[kErrB2Underrun];
    }
    bool bounded = f->hdlc && f->frames > 0;
    uint32_t stopAt = bounded ? f->frame_end[f->end_rd] : f->ring_size;
    uint32_t copied = 0;
    while (copied < n) {
        uint32_t at = f->rd;
        out[copied++] = f->buffer[at];
        f->rd = (at + 1) % f->ring_size;
        if (bounded && at == stopAt) {
            *end = 1;
            f->end_rd = (f->end_rd + 1) % kDusbFrameEnds;
            --f->frames;
            break;
        }
    }
    f->count -= copied;
    return copied;
}

int dusb_can_data_write(DusbDevice* dev, uint8_t queue) {
    if (queue == 255) {
        for (uint8_t q : {1, 2, 3, 4})
            if (dusb_can_data_write(dev, q)) return 1;
        return 0;
    }
    if (queue == 1) return dev->qreg_state == 0;
    DusbFifo* f = txFifoOfQueue(dev, queue);
    return f && roomIn(f) ? 1 : 0;
}

int dusb_can_data_read(DusbDevice* dev, uint8_t queue) {
    if (queue == 255) {
        if (dev->qreg_state == 1 || eventsPending(dev)) return 1;
        for (uint8_t q : {2, 3, 4})
            if (dataIn(rxFifoOfQueue(dev, q))) return 1;
        return 0;
    }
    if (queue == 1) return dev->qreg_state == 1;
    if (queue == 240) return eventsPending(dev) ? 1 : 0;
    DusbFifo* f = rxFifoOfQueue(dev, queue);
    return f && dataIn(f) ? 1 : 0;
}

// Called by the transmit completion just before the refill, so rd is moved by the side that reads
// the ring.
int dusb_flush_pending(DusbFifo* f) {
    if (!f->flush_request) return 0;
    f->rd = f->wr;
    f->end_rd = f->end_wr;
    f->count = 0;
    f->frames = 0;
    f->partial = 0;
    f->flush_request = 0;
    return 1;
}
