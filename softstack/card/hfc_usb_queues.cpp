// The HFC USB queue layer: small transmit queues per channel and a queue of
// driver commands down to the adapter's device queues, and the received
// device messages turned into calls of the chip driver.
#include "softstack/card/dusb.h"
#include "softstack/card/hfc_usb.h"

#include "sys/base/dbg.h"

#include <cstring>

namespace {

// Holds back what the adapter's device queues cannot take yet and hands on what they deliver.
// Outgoing channel data is copied into a two-entry ring per channel and commands into a ten-entry
// ring; an entry leaves its ring once vesk_usb_transmit has taken it whole, and hfc_usb_retry
// tries the leftovers again. Incoming messages are copied into rx_msg, sorted by their first byte
// and passed to the chip driver stored as context. hfc_usb_init must come first, then
// hfc_usb_set_cb_context, because without a context received events are dropped. This one static
// instance serves both directions.
HfcUsbQueues queues;

// Indexed by channel number, 0 for D, 1 for B1 and 2 for B2; the value travels as the first byte
// of the message.
constexpr uint8_t kDeviceQueue[3] = {VESK_USB_QUE_CH_D, VESK_USB_QUE_CH_B1, VESK_USB_QUE_CH_B2};

// A refused command stays at the read position and ends the loop, so commands reach the device in
// the order they were queued.
void drainDriver(HfcUsbQueues* q) {
    while (q->drv_count > 0) {
        if (q->debug & 0x04)
            dbgMaintEntry("hfc_usb_qdriver_write2dev: writing cnt=%d, ptr_rd=%d", int(q->drv_count), int(q->drv_rd));
        uint8_t* e = q->drv_q[q->drv_rd];
        if (vesk_usb_transmit(e, 4) != 4) {
            // An activation request the device refuses finds layer 1 already
            // active: it is dropped instead of holding back later commands.
            if (e[1] != 6) return;
        }
        --q->drv_count;
        q->drv_rd = (q->drv_rd + 1) % 10;
    }
}

} // namespace

HfcUsbQueues* hfc_usb_init() {
    // This also wipes the context and the debug mask, so both must be set after it.
    std::memset(&queues, 0, sizeof queues);
    return &queues;
}

void hfc_usb_set_cb_context(HfcUsbQueues* q, void* context) {
    if (!q) return;
    q->context = context;
    if (q->debug & 0x01) dbgMaintEntry("hfc_usb_set_cb_context(context=%p)", context);
}

// Returns 0 once the data is queued, even if the device has not taken it yet, and 1 if nothing was
// queued. The callback runs before the return and must write exactly n bytes.
int hfc_usb_write2qch(HfcUsbQueues* q, uint32_t c, uint32_t n, HfcCopyFn f, void* x) {
    if (!q) return 1;
    if (!f) {
        dbgMaintEntry("hfc_usb_write2qch: Undefined callback routine!");
        return 1;
    }
    if (c >= 3 || n > kHfcMaxChannelData) {
        dbgMaintEntry("hfc_usb_write2qch: Illegal parameter (chan=%d, size=%d)!", int(c), int(n));
        return 1;
    }
    if (q->ch_count[c] == 2) {
        if (q->debug & 0x10) dbgMaintEntry("hfc_usb_write2qch: Queue full!");
        return 1;
    }
    uint32_t e = q->ch_wr[c];
    q->ch_len[c][e] = n;
    // The data starts at byte 1 because byte 0 carries the device queue number. The largest
    // message is 2060 + 1 = 2061 bytes, within the 2063 of an entry.
    f(x, &q->ch_q[c][e][1], n);
    q->ch_q[c][e][0] = kDeviceQueue[c];
    if (q->debug & 0x10)
        dbgMaintEntry("hfc_usb_write2qch: queueing ch=%d, cnt=%d, ptr_wr=%d, size=%d", int(c), int(q->ch_count[c]),
                      int(e), int(n));
    ++q->ch_count[c];
    q->ch_wr[c] = (e + 1) % 2;
    hfc_usb_qch_write2dev(q, c);
    return 0;
}

void hfc_usb_qch_write2dev(HfcUsbQueues* q, uint32_t c) {
    if (!q || c >= 3) return;
    while (q->ch_count[c] > 0) {
        uint32_t e = q->ch_rd[c];
        if (q->debug & 0x10)
            dbgMaintEntry("hfc_usb_qch_write2dev: writing ch=%d, cnt=%d, ptr_rd=%d, size=%d", int(c),
                          int(q->ch_count[c]), int(e), int(q->ch_len[c][e]));
        int want = int(q->ch_len[c][e] + 1);
        // A short transfer leaves the entry in place, to be sent again from its start. For 100
        // data bytes the device must accept 101.
        if (vesk_usb_transmit(q->ch_q[c][e], uint32_t(want)) != want) return;
        --q->ch_count[c];
        q->ch_rd[c] = (e + 1) % 2;
    }
}

int hfc_usb_write2qdriver(HfcUsbQueues* q, uint8_t command, uint8_t fifo, uint8_t value) {
    if (!q) return 1;
    if (q->drv_count == 10) {
        dbgMaintEntry("hfc_usb_write2qdriver: Queue full!");
        return 1;
    }
    if (q->debug & 0x04)
        dbgMaintEntry("hfc_usb_write2qdriver: queueing cmd=%d, fif=%d, dat=0x%02x, cnt=%d, ptr_wr=%d", int(command),
                      int(fifo), unsigned(value), int(q->drv_count), int(q->drv_wr));
    uint8_t* e = q->drv_q[q->drv_wr];
    e[0] = VESK_USB_QUE_DRIVER;
    e[1] = command;
    e[2] = fifo;
    e[3] = value;
    ++q->drv_count;
    q->drv_wr = (q->drv_wr + 1) % 10;
    // Sending at once means the ring fills up only while the device refuses commands.
    drainDriver(q);
    return 0;
}

void hfc_usb_retry(HfcUsbQueues* q) {
    if (!q) return;
    // Commands go ahead of channel data.
    drainDriver(q);
    for (uint32_t c = 0; c < 3; ++c) hfc_usb_qch_write2dev(q, c);
}

// Tells whether hfc_usb_write2qch has a free entry. A null queue or a bad channel counts as not
// ready.
int hfc_usb_qch_ready(HfcUsbQueues* q, uint32_t c) {
    if (!q) return 0;
    if (c >= 3) {
        dbgMaintEntry("hfc_usb_qch_ready: Illegal parameter (chan=%d)!", int(c));
        return 0;
    }
    return q->ch_count[c] < 2 ? 1 : 0;
}

int hfc_usb_qch_empty(HfcUsbQueues* q, uint32_t c) {
    if (!q) return 0;
    if (c >= 3) {
        dbgMaintEntry("hfc_usb_qch_empty: Illegal parameter (chan=%d)!", int(c));
        return 0;
    }
    return q->ch_count[c] == 0 ? 1 : 0;
}

void hfc_usb_flush(HfcUsbQueues* q, uint8_t queue) {
    if (!q) return;
    if (q->debug & 0x01) dbgMaintEntry("hfc_usb_flush: queue=%02x", unsigned(queue));
    if (queue == VESK_USB_QUE_CH_B1 || queue == VESK_USB_QUE_CH_B2) {
        uint32_t c = queue == VESK_USB_QUE_CH_B1 ? 1 : 2;
        // Count and both positions are reset together, which keeps the write position equal to
        // read position plus count, modulo 2.
        q->ch_count[c] = q->ch_rd[c] = q->ch_wr[c] = 0;
        // Besides the host's ring, the device is told with command 10, naming fifo 0 for B1 and 2
        // for B2.
        hfc_usb_write2qdriver(q, 10, c == 1 ? 0 : 2, 0);
    } else if (queue == VESK_USB_QUE_DRIVER) {
        q->drv_count = q->drv_rd = q->drv_wr = 0;
    }
}

void hfc_usb_set_dbgmask(HfcUsbQueues* q, uint32_t mask) {
    if (!q) return;
    // A top digit of 1 selects the host's own mask. Other masks go to the device as two bytes:
    // 0x0305 is sent as 3 and 5.
    if ((mask >> 28) == 1) {
        q->debug = mask;
        dbgMaintEntry("hfc_usb_set_dbgmask: mask=%lx", static_cast<unsigned long>(mask));
        return;
    }
    hfc_usb_write2qdriver(q, 9, uint8_t(mask >> 8), uint8_t(mask));
}

int hfc_usb_ch_event(uint32_t n, const uint8_t* m) {
    HfcUsbQueues* q = &queues;
    if (!m || !n || n > sizeof q->rx_msg) return 1;
    std::memcpy(q->rx_msg, m, n);
    auto* d = static_cast<HfcDriver*>(q->context);
    switch (m[0]) {
    case VESK_USB_QUE_CH_D:
    case VESK_USB_QUE_CH_B1:
    case VESK_USB_QUE_CH_B2: {
        // Relies on the three queue numbers being consecutive, in the order D, B1, B2.
        uint32_t c = m[0] - VESK_USB_QUE_CH_D;
        if (q->debug & 0x08) dbgMaintEntry("hfc_usb_ch_event: chan=%d, size=%d", int(c), int(n - 1));
        // The data lies in rx_msg, which the next event overwrites, so the receiver must finish
        // with it or copy it.
        if (d) hfc_drv_event_data_indication(d, c, q->rx_msg + 1, n - 1);
        return 0;
    }
    case VESK_USB_QUE_DRIVER:
        // hfc_usb_driver_event reads bytes 1 to 3; a shorter message would let it see leftovers of
        // an earlier one.
        if (n < 4) return 1;
        return hfc_usb_driver_event(q);
    default:
        return 1;
    }
}

int hfc_usb_driver_event(HfcUsbQueues* q) {
    if (!q) return 1;
    auto* d = static_cast<HfcDriver*>(q->context);
    uint8_t type = q->rx_msg[1], fifo = q->rx_msg[2], value = q->rx_msg[3];
    switch (type) {
    case 1:
        dbgMaintEntry("hfc_usb_driver_event: L1 Status changed (%d)", int(value));
        if (d) hfc_drv_event_l1_status(d, value);
        return 0;
    case 2:
        dbgMaintEntry("hfc_usb_driver_event: PH Status changed (%d)", int(value));
        if (d) hfc_drv_event_ph_status(d, value);
        return 0;
    case 3:
        dbgMaintEntry("hfc_usb_driver_event: Device disconnected");
        if (d) hfc_drv_event_dev_disconnect(d);
        return 0;
    case 4:
        dbgMaintEntry("hfc_usb_driver_event: Device connected");
        if (d) hfc_drv_event_dev_connect(d, value);
        return 0;
    case 5:
        dbgMaintEntry("hfc_usb_driver_event: FIFO %d Error %d", int(fifo), int(value));
        if (d) hfc_drv_event_err_fifo(d, fifo, value);
        return 0;
    default:
        return 1;
    }
}
