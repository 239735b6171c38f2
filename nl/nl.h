// What the soft stack uses of the network layer: its start, its entity task
// (entity type 0x20) and two questions about its instances.
//
// This is the network layer's stand-in until the network layer and fax
// exist: an IDI user's network entity carries data over one layer-2 instance
// (B2Assign on a signalling Id and B2 code that the binding table names);
// received data are indicated back to the user, and the instance's
// held_bytes is lowered by length + 128 for every message taken.
#pragma once

#include "softstack/msg.h"

#include <cstdint>

struct StackTask;
struct L2Instance;

constexpr uint32_t kNlInstances = 10;
constexpr uint32_t kNlConnections = 20;

// What the next network-entity assigns run over, in order; a test (or, later,
// the signalling) fills it. An assign without a binding is refused.
struct NlBinding {
    uint8_t sig_id;        // Id of the B-channel resource
    uint8_t b2_code;
    uint8_t l3_kind;
    const uint8_t* b2_config;
};
constexpr uint32_t kNlBindings = 8;
struct NlBindingTable {
    NlBinding entries[kNlBindings];
    uint32_t count;
    uint32_t next;
};
extern NlBindingTable nl_bindings;

struct NL_INSTANCE {
    uint8_t in_use;
    uint8_t id;     // the network entity's Id
    uint8_t ch;     // channel of its data
    uint8_t sig_id;
    uint8_t kind;
    uint8_t fc_pending; // OK_FC given, the final OK owed
    L2Instance* l2;
    MsgList upper; // the layer-2 instance's upper queue
    int32_t retry_timer;
};

void nl_init();
StackTask* nl_entity_init();
uint8_t nl_conn_count(uint8_t id);
NL_INSTANCE* nl_find_instance(uint8_t sigId);

// The fax procedure's configuration (Config\FAX) and the X.25 options word
// (Config\X.25\Options) that the management tree shows and stores.
struct NlFaxConfig {
    uint16_t options;
    uint16_t max_speed;
    uint8_t disabled_res;
    uint8_t record_width;
    uint8_t record_length;
    uint8_t scanline_time;
    uint8_t tx_level_adj;
    uint8_t disabled_symb;
    uint8_t info_options;
};
extern NlFaxConfig nl_fax_config;
extern uint32_t nl_x25_options;

// The fax information record the fax procedure passes to management
// (mif_update_fax_info): at most 128 bytes are read.
constexpr uint32_t kNlFaxInfoMax = 128;
