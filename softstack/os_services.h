// Operating-system services of the passive adapter used by the soft stack:
// pool memory of the message pool, remembered blocks of the adapter, stack
// memory, the random source, device presence and the debug trace of binary
// records.
#pragma once

#include "softstack/passive.h"

#include <cstdint>

// Message pool memory of the adapter: 1, or 0 (logged) when out of memory or
// called twice.
int GetBuffers(PassiveAdapter* adapter);
void veskFreeBuffers(PassiveAdapter* adapter);

// A zeroed block; remembered in the adapter's saved-block list (when given
// and not full) for release at removal.
void* AllocMemory(PassiveAdapter* savedList, uint32_t size);
// Frees the remembered blocks, last first.
void veskFreeMemory(PassiveAdapter* adapter);
// AllocMemory with the registered adapter's list; the result also goes to *out.
void* AllocStackMemory(uint32_t size, void** out);

// The kernel generator's next value, seeded once from the system time.
int Random();
// Seeds the generator (tests: a run's values repeat).
void RandomSeed(uint32_t seed);

// The layer-2 LED: on while a D-channel link is in multiple-frame operation.
// The state is kept here; the passive card's LED routine, which the card
// layer installs while it has a card, switches the card's LED.
void SetL2Led(uint8_t on);
extern uint8_t l2_led_state;
extern void (*l2_led_routine)(void* unused, int on);

// The device-present flag; a PCMCIA card also must not read 0xFF at its
// status port.
int DevicePresent();
void ClearDevicePresent();

// Binary trace record: to the driver's debug trace. The type word's low byte
// is the record type, its high byte the caller's (channel or sequence).
void trace_record(const void* record, uint16_t type, uint16_t length);
// The debug-trace side: gated by record type on the driver's debug mask.
void stack_xlog(const char* format, const void* record, uint16_t type, uint16_t length);
