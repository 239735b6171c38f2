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
    // Values the management tree shows and stores (the card layer and the
    // switch variant's start fill them).
    uint16_t card_type;
    uint8_t pri;
    uint8_t nt;
    uint8_t did_length;
    uint8_t ringertone;
    uint16_t alert_timeout;
    uint16_t redial_timeout;
    uint8_t redial_attempts;
    uint8_t global_crs;
    uint8_t no_order_check;
    uint32_t unch_bmask;
    uint32_t serial_number;
    uint8_t l2_link_count;
    uint8_t cpn_length;
    uint8_t cach_appearances;
    uint8_t force_alert;
    uint8_t key_begin_conf;
    uint8_t key_drop_conf;
    uint8_t key_voice_mail;
    uint8_t key_call_transfer;
    uint8_t disable_auto_spid;
    uint8_t ccbs_rel_timer;
    uint8_t l1_hunt_group_conf;
    uint8_t loopback;
    uint8_t part68_default; // the protocol's Part 68 default
};
extern StackConfig stack_config;

struct L3EndpointRecord {
    uint8_t spid_length;
    char spid[32];
    uint8_t dn_length;
    char dn[24];
    uint8_t sub_length; // subaddress (counted)
    char sub[24];
    uint8_t tei;        // bit 0 set: a fixed TEI (the byte >> 1); clear: automatic
    uint16_t mwi;       // the endpoint's MWI value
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
// The line's "Role" setting as the card layer reads it: NT mode (the network
// side of the D channel) when not 0. No other setting gives the network-side flag.
// The endpoint records start free; the network side uses all of them.
void l3_line_set_role(uint8_t role);

// Start-up (stack_init).
void l3_protocol_init();
void* dl_link_create(uint8_t iface, uint8_t teiIndex);
void* l3v_create_pc(uint32_t i);
StackTask* pcd_create(uint32_t i);

// The data link the stand-in created (null while none) and its instance.
struct L3DataLink {
    L2Instance* l2;
    uint32_t received; // messages the link's queue delivered
    uint8_t state;     // the data link's state byte
};
L3DataLink* l3_data_link();

// Element builders of the layer-3 message being built.
void u_add_p(uint8_t id, const uint8_t* value);
void u_single_p(uint8_t octet);
// The message being built (elements appended since the last clear).
const uint8_t* l3_built_message(uint16_t* length);
void l3_clear_built_message();

// ---- records the management entity reads -------------------------------------------------
struct cr_proc;

// A call's signalling entity record; its task's Id is the call's signalling
// Id. A message of code 33 without data in its input queue asks to clear the call.
constexpr uint16_t kPcdLeasedLine = 0x800;
constexpr uint16_t kPcdClearCall = 33;
struct pc_d {
    StackTask* task;
    uint8_t timeslot;
    uint16_t flags;
    cr_proc* cr;
    uint8_t last_cause;
    uint8_t bc[13];          // counted elements (length byte first)
    uint8_t hlc[6];
    uint8_t llc[19];
    uint8_t user_id[9];
    uint8_t remote_number[1 + 48]; // counted Q.931 party-number contents
    uint8_t remote_subaddr[1 + 24];
    uint8_t local_number[1 + 24];
    uint8_t local_subaddr[1 + 24];
    uint32_t clear_requests; // code-33 messages taken (the stand-in's count)
};

// A call-control process.
struct cr_proc {
    pc_d* pcd;
    uint16_t call_reference;
    uint8_t state;            // Q.931 state number
    uint8_t failure_recorded;
    uint8_t failure_cause;    // with bit 7
};

// The signalling entity record of a stand-in task (0 .. 3), null above.
pc_d* l3_pcd(uint32_t i);

struct L3Options {
    uint32_t options;    // bit 27: use the first redirecting number ... (shown inverted)
    uint8_t mwi_options; // bit 0 shown inverted as ETSI MWI REG
};
extern L3Options l3_options;

// The global TSC call reference (0: none).
void tsc_cr_set(uint8_t callReference);
void tsc_cr_free();
extern uint8_t l3_tsc_cr;

// Endpoint initialisation state of the switch variant (0 for the variants
// without SPID procedures); the stand-in answers from a table tests fill.
uint8_t l3v_endpoint_state(uint8_t zero, uint8_t endpoint, uint8_t zero2, void* client);
extern uint8_t l3_endpoint_states[kL3Endpoints];

// The data links of layer 3.
uint32_t dl_link_count();
void* dl_link_find(uint8_t iface, uint32_t index);
uint8_t dl_link_state(void* link);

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
