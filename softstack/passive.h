// The passive adapter's records: `PassiveAdapter` (the card layer's one
// adapter) and `PassiveHw` (the hardware record every chip driver reaches its
// card through). There is one passive adapter per driver; both records are
// driver-wide (one per machine, as each machine loads its own image).
#pragma once

#include "sys/base/sys_services.h"

#include <cstdint>

struct CardProperties;

constexpr uint32_t kPassiveSavedBlocks = 12;
constexpr uint32_t kPassiveMappedRanges = 4;

struct PassiveMappedRange {
    void* address;
    uint32_t length;
};

struct PassiveAdapter {
    uint32_t interface_type;    // 1 ISA, 8 PCMCIA, 5 PCI, 3 for bus type 4
    uint32_t adapter_number;    // miniport adapter index
    uint32_t pcmcia_port1;
    uint32_t pcmcia_port2;
    uint32_t interrupt_number;  // raw vector, registered as vector and level
    void* memory2;              // second memory area: mapped address and length
    uint32_t memory2_length;
    void* memory1;              // first memory area
    uint32_t memory1_length;
    uint64_t primary_port;
    uint64_t secondary_port;
    uint64_t pcmcia_second_port;
    void* pcmcia_memory;        // mapped
    uint64_t pcmcia_memory_physical;
    uint32_t pcmcia_memory_length;
    uint8_t terminal_endpoints; // 1 or 2, passed to stack_init
    uint32_t card_type;         // row of the card-type table, 0..103
    uint8_t card_class;         // the row's hardware kind
    uint8_t hw_generation;      // 1 or 2
    uint8_t vendor_flag;
    uint8_t bus_type;           // 1 ISA, 2 PCMCIA, 3 PCI, 4, 5 USB
    void* interrupt_object;     // the connection's NDIS_MINIPORT_INTERRUPT while connected
    uint32_t translated_vector;
    uint8_t translated_level;
    uint64_t affinity;
    SysTimer dpc_timer;         // the zero-delay timer: xdiDpcRoutine(adapter)
    void* dsp_task_table;
    void* msg_pool_memory;      // from GetBuffers
    void* saved_blocks[kPassiveSavedBlocks];
    uint32_t saved_count;
    PassiveMappedRange mapped[kPassiveMappedRanges];
    uint32_t mapped_count;
    const CardProperties* card_row; // the card's row (the card layer copies it)
    uint32_t com_port_number;
    uint32_t com_port_enable;
    char com_port_name[80];
    uint8_t com_port_extra;
    char line_name[32];
    uint8_t second_codec;
};

// A routine a chip driver leaves in the hardware record (ISR or tick) with
// its driver context.
using PassiveRoutine = void (*)(void* context);

struct PassiveHw {
    uint8_t int_failures;      // also the removal-logged flag of the PCMCIA check
    uint8_t card_started;
    uint8_t pcmcia_check;
    uint8_t device_present;
    uint8_t control_shadow;
    uint8_t dsp_control;
    uint8_t l1_led_mask;
    uint8_t l2_led_mask;
    uint8_t plx_value;
    uint8_t card_class;
    uint8_t bus_type;
    uint8_t vendor_flag;
    volatile uint8_t* memory_window;
    volatile uint8_t* bridge_memory;
    volatile uint32_t* interrupt_control;
    uint64_t vendor_base_port;
    uint64_t vendor_second_port;
    uint64_t pci_reset_port;
    uint64_t base1;
    uint64_t base2;
    uint64_t data_port;
    uint64_t index_port;
    uint64_t status_port;
    void* d_context;
    void* b_context;
    void* isac;
    void* hscx;
    void* dsp;
    void* ipac;
    void* scout;
    void* codec_path;
    void* handset_codec;
    PassiveRoutine d_isr;
    PassiveRoutine d_tick;
    PassiveRoutine b_isr;
    PassiveRoutine b_tick;
    PassiveRoutine codec_poll; // a handset codec's poll routine, run in every pass
    void* codec_context;
    uint64_t vendor_port;
    uint8_t vendor_shadow;
    PassiveAdapter* adapter;
};

// Bus types of the card-type table as the passive adapter reads them.
constexpr uint8_t kPassiveBusIsa = 1;
constexpr uint8_t kPassiveBusPcmcia = 2;
constexpr uint8_t kPassiveBusPci = 3;
constexpr uint8_t kPassiveBusUsb = 5;

// The driver's one hardware record and the adapter registered with it (null
// while none is).
extern PassiveHw passive_hw;
