// The second-generation USB adapter (HFC-S USB) on the host: the device
// record shared by the USB side and the device queue driver, one record per
// isochronous FIFO, and the FIFO rings between the queue layer and the
// FIFO streams. A ring holds bytes and, for a FIFO in HDLC mode, up to five
// frame ends; a read never crosses a frame end.
#pragma once

#include "sys/base/sys_services.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint8_t kDusbFifos = 6;
constexpr uint8_t kDusbSlots = 16;
constexpr uint32_t kDusbSlotBytes = 160;
constexpr uint32_t kDusbBRing = 61800;
constexpr uint32_t kDusbDRing = 9000;
constexpr uint8_t kDusbFrameEnds = 5;
constexpr uint8_t kDusbFillByte = 0xAB;

// FIFO numbers: 0 B1 transmit, 1 B1 receive, 2 B2 transmit, 3 B2 receive,
// 4 D transmit, 5 D receive (odd: receive).
enum DusbFifoNumber : uint8_t { kFifoB1Tx = 0, kFifoB1Rx, kFifoB2Tx, kFifoB2Rx, kFifoDTx, kFifoDRx };

// Error counters of the device: B1 and B2 transmit underrun, B1, B2 and D
// receive overflow.
enum DusbError : uint8_t { kErrB1Underrun = 0, kErrB2Underrun, kErrB1Overflow, kErrB2Overflow, kErrDOverflow };

struct DusbDevice;

struct DusbSlot {
    void* urb;
    void* irp;
    struct DusbFifo* fifo;
    uint8_t data[kDusbSlotBytes];
};

struct DusbFifo {
    uint32_t number;
    uint32_t active;
    DusbDevice* device;
    void* pipe;
    uint8_t stopped_returns;
    uint8_t hdlc_par, con_hdlc;
    uint8_t last_end_bit;
    uint8_t fill_bit;
    uint8_t fill_byte;
    uint32_t last_len;
    uint32_t size_first, size_next, size_slow;
    uint32_t interval;
    uint32_t hdlc;
    DusbSlot slot[kDusbSlots];
    // Ring.
    uint32_t flush_request;
    uint32_t ring_size;
    uint32_t max_frame;
    std::atomic<uint32_t> count; // bytes in the ring
    uint32_t rd, wr;
    uint8_t* buffer;
    std::atomic<uint32_t> frames; // complete frames in the ring (HDLC)
    uint32_t end_rd, end_wr;
    uint32_t frame_end[kDusbFrameEnds]; // ring index of each frame's last byte
    // Writer side: bytes written since the last frame end, where they
    // began, and whether the rest of a dropped frame is being discarded.
    uint32_t partial;
    uint32_t partial_start;
    uint8_t discarding;
    void (*completion)(void*);
};

struct DusbDevice {
    void* lower_device;
    SysTimer t3, t31, t4;
    void* chain_urb;
    void* qreg_urb;
    uint32_t connect_pending;
    uint8_t card_type;
    uint8_t chip_id;
    uint8_t connected;
    uint8_t reg1f, reg33, reg31;
    std::atomic<uint32_t> chain_count;
    uint32_t chain_rd, chain_wr;
    uint8_t chain_reg[100], chain_val[100];
    uint8_t chain_last_reg;
    uint8_t qreg_kind, qreg_reg, qreg_val;
    std::atomic<uint32_t> qreg_state;
    uint8_t rx_status;
    uint8_t fstate;
    std::atomic<uint32_t> l1_pending;
    uint8_t ph_state;
    std::atomic<uint32_t> ph_pending;
    DusbFifo fifo[kDusbFifos];
    uint8_t ring_b[4][kDusbBRing];
    uint8_t ring_d[2][kDusbDRing];
    uint32_t b_turn;
    std::atomic<uint32_t> fifo_errors[5];
    // Arms the receive deferred routine (the USB side sets it; null: none).
    void (*kick_receive)(DusbDevice* dev);
};

// The FIFO's fixed set-up by endpoint address (0x05, 0x85, 0x06, 0x86, 0x07,
// 0x87): mode, register values, packet sizes, fill bit, ring; another
// address sets only the common fields.
void dusb_init_fifo(DusbDevice* dev, DusbFifo* fifo, uint8_t endpoint);
// Empties the ring (FIFO start).
void dusb_reset_ring(DusbFifo* fifo);

// Writes n bytes into the ring, the end flag marking a frame's last byte in
// HDLC mode. Returns n, or 0 when the bytes did not fit (counted).
uint32_t dusb_write_user_data(DusbFifo* fifo, const uint8_t* data, uint32_t n, bool end);
// Reads up to max bytes, stopping after a frame's last byte (*end set).
uint32_t dusb_read_user_data(DusbFifo* fifo, uint8_t* out, uint32_t max, uint8_t* end);
// Room and data tests by queue number (1 registers, 2 D, 3 B1, 4 B2, 240
// driver events, 255 any).
int dusb_can_data_write(DusbDevice* dev, uint8_t queue);
int dusb_can_data_read(DusbDevice* dev, uint8_t queue);
// Applies a pending flush of a transmit FIFO; 1 when it did.
int dusb_flush_pending(DusbFifo* fifo);
