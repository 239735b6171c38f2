// The passive adapter's card layer and hardware side: add, reset and remove
// of the one passive adapter, its configuration and resources, the chip
// drivers' register access, the card's check, start, interrupt test and stop,
// the interrupt service routine and the adapter's IDI request entry.
#pragma once

#include "platform/cm_resources.h"
#include "records/idi.h"
#include "softstack/passive.h"

#include <cstdint>

// ---- card layer -----------------------------------------------------------------------
int cliAddDevice(void** adapterHandle, IdiRequestFunc* request, const char* deviceKey, void* physicalDevice,
                 void* nextDevice, uint32_t adapterNumber);
void cliRemoveDevice(void* adapterHandle);
int cliResetDevice(void* adapter, void* p1, void* p2, uint32_t adapterNumber);

struct PassiveResources {
    uint32_t present; // bit 1 bus number, 2 interrupt, 3 first port, 4 second port, 6/7 memory areas
    uint32_t vector, level;
    uint64_t affinity;
    uint64_t port1, port2;
    uint32_t port1_length, port2_length;
    uint64_t memory1, memory2;
    uint32_t memory1_length, memory2_length;
    uint32_t bus_number, bus_count;
};
constexpr uint32_t kResBus = 1u << 1;
constexpr uint32_t kResIrq = 1u << 2;
constexpr uint32_t kResPort1 = 1u << 3;
constexpr uint32_t kResPort2 = 1u << 4;
constexpr uint32_t kResMem1 = 1u << 6;
constexpr uint32_t kResMem2 = 1u << 7;

int GetResources(const CmResourceList* list, PassiveResources* out);
bool SetResources(PassiveAdapter* adapter, const CmResourceList* raw, const CmResourceList* translated);
int AdjustProtocol(int switchType, int force);
uint8_t ProtocolCode();
const char* ProtocolName();
int GetNumbers(const struct LineCfg* line);
int InitHardwareDriver(PassiveAdapter* adapter);
// The protocol code survives removal; a reload of the driver forgets it (tests).
void passiveForgetProtocol();

void* MapIoPort(PassiveAdapter* adapter, uint64_t physical, uint32_t length);
void UnmapAll(PassiveAdapter* adapter);
int ConnectInterrupt(PassiveAdapter* adapter);
void DisconnectInterrupt(PassiveAdapter* adapter);
void SleepMs(uint32_t ms);

// The registered adapter (null while none).
PassiveAdapter* passiveRegisteredAdapter();

// ---- hardware access -------------------------------------------------------------------
uint8_t IpacRead(PassiveHw* hw, uint8_t reg);
void IpacWrite(PassiveHw* hw, uint8_t reg, uint8_t value);
void IpacReadFifo(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count);
void IpacWriteFifo(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count);
// The codec path's port routine (mode: the strobe-select value).
void CodecPathPort(PassiveHw* hw, uint8_t mode);
// The ISAC (register numbers twice the chip address) and the ISA HSCX.
uint8_t IsacRead(PassiveHw* hw, uint8_t reg);
void IsacWrite(PassiveHw* hw, uint8_t reg, uint8_t value);
void IsacReadFifo(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count);
void IsacWriteFifo(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count);
uint8_t HscxRead(PassiveHw* hw, uint8_t reg);
void HscxWrite(PassiveHw* hw, uint8_t reg, uint8_t value);
void HscxReadFifo(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count);
void HscxWriteFifo(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count);
void SetL1Led(void* unused, int on);
void SetL2Led(void* unused, int on);

int CheckHardware(PassiveAdapter* adapter);
int StartHardware(PassiveAdapter* adapter);
int TestInterrupt(PassiveAdapter* adapter);
bool DisableHardware(PassiveAdapter* adapter);
void StopHardware(PassiveAdapter* adapter);

struct KINTERRUPT;
struct TapiAdapter;
uint8_t cliIsr(KINTERRUPT* interrupt, void* adapter, TapiAdapter* tapiAdapter);
void cliIdiRequestEntry(ENTITY* e);
void cliIdiRequest(PassiveAdapter* adapter, ENTITY* e);

// The interrupt-seen flag (set by the interrupt routine, awaited by the test).
extern volatile uint8_t passive_int_seen;
