// The HFC-S USB adapter's chip driver and the queue layer between it and the
// adapter's device queues. The chip driver offers the D channel and both B
// channels to the resource manager; B channels are transparent at the chip,
// HDLC and V.110 are done by the soft framers on the host.
#pragma once

#include "dsp/dsp_driver.h"
#include "prot/lib/softhdlc.h"
#include "prot/lib/softv110.h"
#include "softstack/bchan.h"
#include "softstack/passive.h"

#include <cstdint>

// ---- queue layer ------------------------------------------------------------------------

constexpr uint32_t kHfcQueueEntry = 2063;
constexpr uint32_t kHfcMaxChannelData = 2060;

struct HfcUsbQueues {
    uint8_t rx_msg[2068];
    void* context;
    uint32_t debug;
    uint8_t drv_q[10][4];
    uint32_t drv_count, drv_rd, drv_wr;
    uint8_t ch_q[3][2][kHfcQueueEntry];
    uint32_t ch_len[3][2];
    uint32_t ch_count[3], ch_rd[3], ch_wr[3];
};

using HfcCopyFn = void (*)(void* context, uint8_t* destination, uint32_t size);

HfcUsbQueues* hfc_usb_init();
void hfc_usb_set_cb_context(HfcUsbQueues* q, void* context);
int hfc_usb_write2qch(HfcUsbQueues* q, uint32_t channel, uint32_t size, HfcCopyFn copy, void* context);
void hfc_usb_qch_write2dev(HfcUsbQueues* q, uint32_t channel);
int hfc_usb_write2qdriver(HfcUsbQueues* q, uint8_t command, uint8_t fifo, uint8_t value);
// Sends what waits in the driver queue and the channel queues.
void hfc_usb_retry(HfcUsbQueues* q);
int hfc_usb_qch_ready(HfcUsbQueues* q, uint32_t channel);
int hfc_usb_qch_empty(HfcUsbQueues* q, uint32_t channel);
void hfc_usb_flush(HfcUsbQueues* q, uint8_t queue);
void hfc_usb_set_dbgmask(HfcUsbQueues* q, uint32_t mask);
int hfc_usb_ch_event(uint32_t length, const uint8_t* message);
int hfc_usb_driver_event(HfcUsbQueues* q);

// ---- chip driver ------------------------------------------------------------------------

constexpr uint16_t kHfcDFrame = 270;
constexpr uint16_t kHfcBRx = 3000;

struct HfcBChannel {
    uint16_t tx_total;
    uint16_t tx_staged;
    uint16_t tx_len;
    uint8_t tx_stage[36];
    MsgBuf* tx_msg;
    uint16_t confirm_req, confirm_done, flush_req;
    struct {
        uint16_t length;
        uint8_t data[kHfcBRx];
    } rx[8];
    uint16_t rx_wr, rx_rd, rx_full, rx_fill;
    uint8_t channel;
    uint8_t in_use;
    uint8_t state;
    uint16_t rx_chunk;
    uint8_t transparent;
    uint8_t bits;
    uint16_t trace_type;
    ProviderChannel* pchan;
    uint8_t ind[2 + 64];
    SOFTDTMF_STATE dtmf;
    SoftHdlc soft_hdlc;
    SoftV110Channel soft_v110;
    uint32_t nobuf_errors;
};

struct HfcDriver {
    PassiveHw* hw;
    HfcUsbQueues* queues;
    uint8_t fstate;
    uint8_t activated;
    uint32_t d_state;
    uint32_t d_state_traced;
    uint32_t device;
    uint32_t debug_req;
    uint32_t debug_cur;
    uint32_t trace_mask;
    struct {
        uint16_t length;
        uint8_t data[kHfcDFrame];
    } d_rx[16];
    uint16_t d_rx_wr, d_rx_rd, d_rx_count;
    ProviderChannel* d_channel;
    HfcBChannel bch[2];
    uint32_t nobuf_total;
    uint16_t l1_trace_value;
    uint16_t d_trace_type, d_trace_len;
    const void* d_trace;
    uint16_t b_trace_type, b_trace_len;
    const void* b_trace;
    // The D trace record of a sent frame, built here (never in layer 2's header).
    uint8_t d_tx_trace[2 + 32 + 36];
};

HfcDriver* hfc_drv_init(PassiveHw* hw, HfcUsbQueues* queues);
void hfc_drv_service(void* driver);
void hfc_drv_event_data_indication(HfcDriver* d, uint32_t channel, const uint8_t* data, uint32_t length);
void hfc_drv_event_l1_status(HfcDriver* d, uint8_t state);
void hfc_drv_event_ph_status(HfcDriver* d, uint8_t value);
void hfc_drv_event_dev_connect(HfcDriver* d, uint8_t cardType);
void hfc_drv_event_dev_disconnect(HfcDriver* d);
void hfc_drv_event_err_fifo(HfcDriver* d, uint8_t fifo, uint8_t value);
HfcDriver* hfc_drv();
