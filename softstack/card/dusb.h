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
    uint8_t on_bus; // the bus holds the request
    uint8_t orphan; // its FIFO was stopped without it: freed when it returns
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

// ---- device queue driver: FIFO start and stop, chip set-up, events, commands,
// layer 1 and its timers --------------------------------------------------------------

// Debug mask (driver command 9): 0x02 B receive byte counts, 0x10 FIFO start
// and stop and receive packets, 0x20 register chain, 0x40 layer 1, timers and
// driver commands.
extern uint32_t dusb_debug;

void dusb_hfc_init(DusbDevice* dev);
void dusb_init(DusbDevice* dev);
void dusb_start(DusbDevice* dev);
void dusb_clear_events(DusbDevice* dev);
void dusb_disconnect(DusbDevice* dev);
void dusb_start_fifo(DusbDevice* dev, DusbFifo* fifo);
void dusb_stop_fifo(DusbDevice* dev, DusbFifo* fifo);
// The next pending event: 0, or -1 when none waits.
int dusb_read_queue_driver(DusbDevice* dev, uint8_t* type, uint8_t* fifo, uint8_t* value);
// A driver command (1..10): 0 done, -1 refused.
int dusb_write_queue_driver(DusbDevice* dev, uint8_t command, uint8_t fifo, uint8_t value);
void dusb_l1handler(DusbDevice* dev, uint8_t state);
void dusb_timer_expire_t3(DusbDevice* dev);
void dusb_timer_expire_t31(DusbDevice* dev);
void dusb_timer_expire_t4(DusbDevice* dev);
void dusb_loop_on(DusbDevice* dev, uint8_t command);
void dusb_loop_off(DusbDevice* dev);

// ---- USB side -------------------------------------------------------------------------

struct PassiveAdapter;
struct DEVICE_OBJECT;

// Queue numbers of the device messages (first byte).
constexpr uint8_t VESK_USB_QUE_REGS = 1;
constexpr uint8_t VESK_USB_QUE_CH_D = 2;
constexpr uint8_t VESK_USB_QUE_CH_B1 = 3;
constexpr uint8_t VESK_USB_QUE_CH_B2 = 4;
constexpr uint8_t VESK_USB_QUE_DRIVER = 240;

int UsbV4StartDevice(PassiveAdapter* adapter, DEVICE_OBJECT* device);
void UsbV4StopDevice(PassiveAdapter* adapter);
// A message of the queue layer: bytes taken + 1 for data, 4 for registers
// and driver commands, or a refusal (-1, or the register request's status).
int vesk_usb_transmit(const uint8_t* message, uint32_t length);
int vesk_start_usb_fifo(DusbFifo* fifo);
void vesk_stop_usb_fifo(DusbFifo* fifo, int reset);
uint8_t vesk_hfcreg_read(DusbDevice* dev, uint8_t reg);
uint32_t vesk_hfcreg_write(DusbDevice* dev, uint8_t reg, uint8_t value);
// Queues a register write on the chain: 0 queued, 1 chain full.
int vesk_bct_queue(DusbDevice* dev, uint8_t reg, uint8_t value);
int vesk_qreg_request(DusbDevice* dev);
void vesk_kick_recv_dpc();
int vesk_start_t3(DusbDevice* dev);
int vesk_start_t31(DusbDevice* dev);
int vesk_start_t4(DusbDevice* dev);
void vesk_stop_l1_timers(DusbDevice* dev);

// The one device record.
DusbDevice* UsbV4Device();
// The received packets of one isochronous receive request of a FIFO (the
// receive completion's parsing): packets outside the buffer are dropped
// and counted.
void vesk_rx_packets(DusbFifo* fifo, const uint8_t* buffer, uint32_t bufferLength, const uint32_t* offsets,
                     const uint32_t* lengths, uint32_t packets);
uint32_t UsbV4BadPackets();
// Where the receive routine delivers messages (default: the HFC USB queue
// layer's received-message entry).
using UsbV4MessageSink = int (*)(uint32_t length, const uint8_t* message);
void UsbV4SetMessageSink(UsbV4MessageSink sink);
