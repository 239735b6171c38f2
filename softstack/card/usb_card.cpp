// The card layer's side of the first-generation USB adapter: the hand-offs
// from its deferred routines to the chip driver, under the stack lock, and
// its transmissions while the device is present.
#include "softstack/card/dusb.h"
#include "softstack/card/hfc_usb.h"
#include "softstack/card/usb_chip.h"
#include "softstack/card/usb_v1.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "sys/base/dbg.h"

void cliUsbTransmit(PassiveAdapter* a, uint32_t pipe) {
    auto* chip = static_cast<UsbChipDriver*>(passive_hw.d_context);
    if (!chip) return;
    sys_AcquireLock(&stack_lock);
    int more = usb_xmit(chip, pipe);
    sys_ReleaseLock(&stack_lock);
    if (more) sys_SetTimer(&a->dpc_timer, 0);
}

void cliUsbReceive(PassiveAdapter* a, const uint8_t* frame) {
    auto* chip = static_cast<UsbChipDriver*>(passive_hw.d_context);
    if (!chip) return;
    sys_AcquireLock(&stack_lock);
    int work = usb_recv(chip, frame);
    sys_ReleaseLock(&stack_lock);
    if (work) sys_SetTimer(&a->dpc_timer, 0);
}

int UsbXmitIfPresent(uint32_t pipe, uint8_t type, const uint8_t* data, uint32_t length) {
    return DevicePresent() ? Xmit(pipe, type, data, length) : 0;
}

// The chip driver of a USB adapter: the HFC-S USB chip driver over its
// queue layer for the second generation (card type 91), the first
// generation's otherwise.
int InitUsbHardwareDriver(PassiveAdapter* a, PassiveHw& hw) {
    if (a->card_type == kUsbV4CardType) {
        HfcDriver* d = hfc_drv_init(&hw, hfc_usb_init());
        if (!d) return 0;
        hw.d_context = hw.b_context = d;
        hw.d_isr = hw.b_isr = nullptr;
        hw.d_tick = nullptr;
        hw.b_tick = hfc_drv_service;
        return 1;
    }
    UsbChipDriver* d = usb_init(&hw);
    if (!d) return 0;
    hw.d_context = hw.b_context = d;
    hw.d_isr = hw.b_isr = nullptr;
    hw.d_tick = hw.b_tick = usb_d_service_entry;
    return 1;
}

int StartUsbHardware(PassiveAdapter* a) {
    if (a->card_type == kUsbV4CardType) {
        BInitProviders(0);
    } else {
        auto* d = static_cast<UsbChipDriver*>(passive_hw.d_context);
        usb_ipac_reset(d);
        BInitProviders(0);
        usb_ipac_start(d);
    }
    passive_hw.device_present = 1;
    return 1;
}

// A USB adapter has no status port and its chips are the firmware's: stopping
// its hardware only ends the device's presence and the zero-delay run.
bool DisableUsbHardware(PassiveAdapter* a) {
    passive_hw.device_present = 0;
    if (a->dpc_timer.callback) sys_CancelTimer(&a->dpc_timer);
    return true;
}

int StartUsbDevice(PassiveAdapter* a, void* nextDevice) {
    if (a->card_type == kUsbV4CardType) return UsbV4StartDevice(a, static_cast<DEVICE_OBJECT*>(nextDevice));
    return StartDevice(a, static_cast<DEVICE_OBJECT*>(nextDevice));
}

void StopUsbDevice(PassiveAdapter* a) {
    if (a->card_type == kUsbV4CardType)
        UsbV4StopDevice(a);
    else
        StopDevice(a);
}
