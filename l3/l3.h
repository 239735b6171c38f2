// What the soft stack uses of the D-channel signalling: its start, the data
// link over LAPD, the signalling entity tasks, the element builders, the
// configuration records and the timeslot mapping.
//
// This is the signalling's stand-in until the switch variants exist: no
// call-control processes; the signalling entity task answers ASSIGN with a
// new Id, REMOVE and every other request with OK and no indication, so that
// IDI users' lines come up listening over a passive adapter without calls.
#pragma once

#include <cstdint>

struct StackTask;
struct L2Instance;

// The soft stack's configuration record (the card layer fills it).
struct StackConfig {
    uint8_t protocol;         // protocol code of the switch variant
    uint8_t version;          // bit 7: the low bits become the protocol code at the next stack start
    uint8_t b_channels;
    uint8_t nt2;
    uint8_t permanent;
    uint8_t stable_l2;
    uint8_t tei_octet;        // 0: automatic, else TEI * 2 + 1
    uint8_t dchannel_disabled;
    uint8_t ekts_mode;
    uint8_t ekts[8];
};
extern StackConfig stack_config;

struct L3EndpointRecord {
    uint8_t spid_length;
    char spid[32];
    uint8_t dn_length;
    char dn[24];
};
constexpr uint32_t kL3Endpoints = 4;
extern L3EndpointRecord l3_endpoints[kL3Endpoints];
extern uint8_t l3_terminal_endpoints;

struct L3TeiRecord {
    uint8_t tei_octet;
    uint8_t check_count;
    uint8_t tei_state; // 0 free, 1 requested, 2 check running, 4 assigned
    uint16_t ri;
    uint16_t ri_check;
    uint16_t repeat_count;
};

struct L3LineConfig {
    uint8_t network_side;
    uint8_t options; // bit 0: user-side TEI procedures even on a network line
    uint8_t tei_count;
    L3TeiRecord tei[kL3Endpoints];
};
extern L3LineConfig l3_line_config;

// Start-up (stack_init).
void l3_protocol_init();
void* dl_link_create(uint8_t iface, uint8_t teiIndex);
void* l3v_create_pc(uint32_t i);
StackTask* pcd_create(uint32_t i);

// The data link the stand-in created (null while none) and its instance.
struct L3DataLink {
    L2Instance* l2;
    uint32_t received; // messages the link's queue delivered
};
L3DataLink* l3_data_link();

// Element builders of the layer-3 message being built.
void u_add_p(uint8_t id, const uint8_t* value);
void u_single_p(uint8_t octet);
// The message being built (elements appended since the last clear).
const uint8_t* l3_built_message(uint16_t* length);
void l3_clear_built_message();

// Timeslot mapping of the basic-rate line: identity.
uint8_t chan_to_slot(uint8_t bchannel, uint8_t mode);
uint8_t slot_to_chan(uint8_t slot, uint8_t mode);

// Table fillers: a no-op and a false for any table's slot type.
template <typename... Args>
void stub_nop(Args...) {}
template <typename... Args>
int stub_false(Args...) {
    return 0;
}
