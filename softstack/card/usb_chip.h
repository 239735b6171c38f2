// The first-generation USB adapter's chip driver: the D channel and both B
// channels offered to the resource manager as exchanges of messages with the
// adapter's controller, and the controller's messages turned back into
// received frames, layer-1 events and transmit confirmations.
#pragma once

#include "dsp/dsp_driver.h"
#include "softstack/bchan.h"
#include "softstack/passive.h"

#include <cstdint>

// Message types of the adapter's protocol.
enum UsbMsgType : uint8_t {
    B_FRAME_MORE = 0,
    B_FRAME_FINAL = 1,
    B_FRAME_ABORT = 3,
    D_FRAME_MORE = 4,
    D_FRAME_FINAL = 5,
    D_FRAME_ABORT = 7,
    IPAC_RESET = 8,
    IPAC_START = 9,
    IPAC_HALT = 10,
    ISAC_RESET = 11,
    ISAC_AR = 12,
    ISAC_FLUSH = 13,
    ISAC_CTRL = 14,
    ISAC_TIMEOUT = 15,
    HSCX_ASSIGN = 16,
    HSCX_RESET = 17,
    HSCX_RELEASE = 18,
    HSCX_SW = 19,
    HSCX_SW_OFF = 20,
    HSCX_ABORT = 21,
};

constexpr uint16_t kUsbDFrameMax = 270;
constexpr uint16_t kUsbDRxMax = 264;
constexpr uint16_t kUsbBRxSize = 3002;
constexpr uint16_t kUsbBFrameMax = 3000;
constexpr uint16_t kUsbStaging = 36;

struct UsbTxSlot {
    uint16_t staged;   // bytes staged
    uint16_t length;   // frame length
    uint8_t area[kUsbStaging];
    MsgBuf* cont;
    MsgCursor cursor;
};

struct UsbBChannel {
    uint8_t pipe;
    uint8_t assigned;
    uint8_t state; // 0 off, 3 on; bit 1: transmitter became idle
    uint8_t transparent;
    uint8_t mode;
    uint8_t tone;
    uint16_t trace_type;
    uint16_t threshold;
    uint8_t* rx[6];
    uint16_t rx_write, rx_read, rx_pending, rx_count;
    uint8_t rx_overrun;
    uint32_t tx_left;       // bytes left of the frame in transmission
    uint16_t tx_sent;       // bytes of it sent
    uint8_t tx_slots;
    uint8_t tx_current;
    UsbTxSlot slot[2];
    uint8_t conf_bits;
    uint16_t confirmed, reported, flush_requests;
    ProviderChannel* pc;
    uint8_t ind[5]; // indications: TX CONF, TX FLUSH and the soft tone ones
    SOFTDTMF_STATE dtmf;
};

struct UsbChipDriver {
    PassiveHw* hw;
    int32_t l1_timer;
    uint8_t activation_pending, device_state, l1_state;
    int16_t timer_ticks; // -1 stop
    uint8_t timer_gen, timer_applied;
    uint8_t trace_code, trace_done, deact_event;
    uint8_t rx[4][2 + kUsbDFrameMax];
    uint16_t rx_write, rx_read, rx_pending, rx_count;
    uint16_t tx_pos, tx_len;
    uint8_t tx[kUsbDFrameMax];
    UsbBChannel b[2];
    uint8_t mgmt_value, mgmt_published;
    ProviderChannel* pc;
};

UsbChipDriver* usb_init(PassiveHw* hw);
int usb_recv(UsbChipDriver* drv, const uint8_t* message);
int usb_xmit(UsbChipDriver* drv, uint32_t pipe);
void usb_d_service(UsbChipDriver* drv);
void usb_d_service_entry(void* drv);
void usb_ipac_reset(UsbChipDriver* drv);
void usb_ipac_start(UsbChipDriver* drv);
// The layer-1 status operation of the USB D channel.
void usb_d_status(ProviderChannel* pc);
