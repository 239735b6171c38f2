// The serial front end's device record: one per serial device, the device
// extension of a device object of type FILE_DEVICE_SERIAL_PORT. The fields
// from IntervalTime through OpenedPort are cleared on every open and close;
// the fields from LogName on live until the device is deleted.
#pragma once

#include "platform/kernel.h"
#include "portdriver/port.h"

#include <cstddef>
#include <cstdint>

using ListHead = LIST_ENTRY;

using SerialOpenFn = PortContext* (*)(const char* name, void* unused, int32_t* error);

constexpr uint32_t kSerialDpcCount = 13; // besides NotifyDpc
constexpr uint32_t kSerialTimerCount = 6;

enum SerialDpcIndex : uint32_t {
    DPC_CompleteWrite,
    DPC_CompleteRead,
    DPC_ReadTimeout,
    DPC_IntervalReadTimeout,
    DPC_WriteTimeout,
    DPC_KillOnError,
    DPC_CompleteWait,
    DPC_CompleteImmediate,
    DPC_TimeoutImmediate,
    DPC_TimeoutXoff,
    DPC_CompleteXoff,
    DPC_StartTimerLowerRTS,
    DPC_InvokePerhapsLowerRTS,
};

enum SerialTimerIndex : uint32_t {
    TMR_ReadTotal,
    TMR_ReadInterval,
    TMR_WriteTotal,
    TMR_Immediate,
    TMR_XoffCounter,
    TMR_RtsLower,
};

struct SerialExtension {
    // ---- cleared on open and close ----
    int64_t IntervalTime;
    int64_t ShortIntervalAmount;
    int64_t LongIntervalAmount;
    int64_t CutOverAmount;
    int64_t LastReadTime;
    int64_t* IntervalStep;
    ListHead ReadQ;
    ListHead WriteQ;
    ListHead MaskQ;
    ListHead PurgeQ;
    IRP* CurrentReadIrp;
    IRP* CurrentWriteIrp;
    IRP* CurrentMaskIrp;
    IRP* CurrentPurgeIrp;
    IRP* CurrentWaitIrp;
    IRP* CurrentImmediateIrp;
    IRP* CurrentXoffIrp;
    uint32_t WriteLength;
    uint8_t* WriteNextChar;
    uint8_t* RxBuffer;
    uint8_t* RxTarget;
    uint32_t CharsInInterruptBuffer;
    uint8_t* RxPut;
    uint8_t* RxLast;
    uint8_t* RxGet;
    uint32_t BufferSize;
    uint32_t BufferSizePt8;
    uint32_t NumberNeededForRead;
    uint32_t IsrWaitMask;
    uint32_t HistoryMask;
    uint32_t* IrpMaskLocation;
    uint32_t TXHolding;
    uint32_t RXHolding;
    uint32_t ErrorWord;
    uint32_t TotalCharsQueued;
    int64_t CountOnLastRead;
    uint32_t ReadByIsr;
    uint32_t CurrentBaud;
    uint32_t CountSinceXoff;
    uint32_t CountOfTryingToLowerRTS;
    uint32_t SupportedBauds;
    uint32_t ClockRate;
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
    uint8_t EofChar;
    uint8_t ErrorChar;
    uint8_t BreakChar;
    uint8_t EventChar;
    uint8_t XonChar;
    uint8_t XoffChar;
    uint32_t ControlHandShake;
    uint32_t FlowReplace;
    int32_t XonLimit;
    int32_t XoffLimit;
    uint32_t ReceivedCount;
    uint32_t TransmittedCount;
    uint32_t FrameErrorCount;
    uint32_t SerialOverrunErrorCount;
    uint32_t BufferOverrunErrorCount;
    uint32_t ParityErrorCount;
    uint8_t DeviceIsOpened;
    uint8_t HoldingEmpty;
    uint8_t TransmitImmediate;
    uint8_t EmptiedTransmit;
    uint8_t ImmediateChar;
    uint8_t ValidDataMask;
    uint8_t EscapeChar;
    uint8_t SendXonChar;
    uint8_t SendXoffChar;
    uint8_t StopBits;
    uint8_t Parity;
    uint8_t WordLength;
    uint8_t* VcommReadBuffer;
    uint32_t VcommReadBufferSize;
    uint8_t VcommEvents;
    uint32_t NotifyKinds;
    uint32_t NotifyEvents;
    uint8_t DtrOn;
    uint8_t RtsOn;
    uint32_t LineStatus;
    uint32_t OldLineStatus;
    PortContext* OpenedPort;
    // ---- kept until the device is deleted ----
    char LogName[16];
    char DosName[16];
    uint32_t DeviceNumber;
    SerialOpenFn OpenFn;
    KDPC NotifyDpc;
    DEVICE_OBJECT* DeviceObject;
    KSPIN_LOCK VcommLock;
    uint32_t VcommLockHeld;
    KSPIN_LOCK ControlLock;
    uint32_t ControlLockHeld;
    KDPC Dpc[kSerialDpcCount];
    KTIMER Timer[kSerialTimerCount];
};

constexpr size_t kSerialClearedBytes = offsetof(SerialExtension, LogName);

// Creates the serial device of a port; the record through `out`.
NTSTATUS InitPort(const char* portName, SerialExtension** out);
// Removes every serial device of the driver (timers, DPCs, device map value,
// DOS link, device object).
void serialRemoveDevices(DRIVER_OBJECT* drv);
// Registers the serial dispatch routines in the driver's dispatch table.
void serialSetDispatch(DRIVER_OBJECT* drv);
// Devices created so far (the n of the last device name).
extern uint32_t serialDeviceCount;
