// Management of the soft stack: the tree engine (find, read, write, execute,
// subscriptions and locks on the rows of a variable tree), the management
// entity that serves up to 8 management clients over IDI, and the update
// functions through which the rest of the stack keeps the tree's statistics
// and states current and publishes its trace records.
//
// The rows are the driver base's 48-byte `MifVariable`, read the soft
// stack's way: its word at offset 36 holds the lock marker and its pointer at
// offset 40 the address of the variable's subscription chain head; a handler
// row keeps both per instance and gives them through its handler.
//
// Everything here runs inside the stack's pass; nothing locks.
#pragma once

#include "softstack/msg.h"
#include "sys/base/drv_man.h"

#include <cstdint>

struct StackTask;
struct MifClient;
struct MifNode;

// ---- rows ----------------------------------------------------------------------------------
constexpr uint8_t MIFT_DIR = 0x01;
constexpr uint8_t MIFT_EXEC = 0x02;
constexpr uint8_t MIFT_TEXT = 0x03;
constexpr uint8_t MIFT_CTEXT = 0x04; // counted text: first byte = length
constexpr uint8_t MIFT_CELEM = 0x05; // counted element
constexpr uint8_t MIFT_TRACE = 0x06; // trace buffer
constexpr uint8_t MIFT_INT = 0x81;
constexpr uint8_t MIFT_UINT = 0x82;
constexpr uint8_t MIFT_HEX = 0x83;
constexpr uint8_t MIFT_BOOL = 0x85;
constexpr uint8_t MIFT_BITS = 0x87;
constexpr uint8_t MIFT_STATE = 0x88;
constexpr uint8_t MIFT_LINK = 0xFF;

constexpr uint8_t MIFA_WRITE = 0x01;
constexpr uint8_t MIFA_EVENTS = 0x02;

constexpr uint8_t MIFO_LAST = 0x01;
constexpr uint8_t MIFO_HANDLER = 0x02;
constexpr uint8_t MIFO_NUMBERED = 0x04;

// One level of a path: the engine uses 7, filled from index 6 downwards.
struct MifLevel {
    const char* name; // null: unused
    int32_t instance; // 0 for names that are not numbered; -1 for a link
    uint64_t index;   // instance - 1 for numbered rows, else the row's parameter
};
constexpr int kMifLevels = 7;
constexpr int kMifTopLevel = 6;

// Handler operations.
constexpr int MIF_OP_READ = 0;    // address of the current value; null: absent for this instance
constexpr int MIF_OP_WRITE = 1;   // address to copy the new value to; null: dropped
constexpr int MIF_OP_ENTER = 2;   // first row of the child directory
constexpr int MIF_OP_NOTIFY = 3;  // address of the chain head
constexpr int MIF_OP_LOCK = 4;    // address of the marker byte
constexpr int MIF_OP_EXECUTE = 5;

// handler(value or null, level record of the variable, operation, client).
// The records of the enclosing levels follow it (level[1] is the parent's).
using MifHandler = void* (*)(void* value, MifLevel* level, int op, MifClient* client);

// Builders take an element (header and path; L already counts the value) and
// append its value from `value`; with a null value the element is complete.
// They return the number of bytes handed over, 0 when refused.
using MifBuilder = uint16_t (*)(const uint8_t* element, const void* value, MifClient* client);

// ---- the management information element --------------------------------------------------
constexpr uint32_t kMifElementMax = 128;
constexpr uint32_t kMifValueMax = 122; // value bytes a request may carry, +1
constexpr uint32_t kMifTraceMax = 2192;

// The trace-record descriptor (value of Trace\Log Buffer).
struct MifTraceDesc {
    uint32_t value;
    uint16_t length;
    uint8_t type;
    uint8_t channel;
    uint32_t mask_bits;
    uint16_t mask_index;
    const void* record;
};

// A node of the pool of 30: a lock (on its client's list) or a subscription
// (on its client's list and the variable's chain).
constexpr uint32_t kMifNodes = 30;
constexpr uint8_t MIF_NODE_LOCK = 1;
constexpr uint8_t MIF_NODE_EVENT = 2;

struct MifNode {
    MifNode* next_client;
    MifNode* next_chain;
    const MifVariable* row;
    uint8_t kind;
    uint8_t marker;
    MifClient* client;
    MifBuilder builder;
    void* context;
    MifLevel levels[kMifLevels];
    int level;
    uint8_t mark; // throttle mark
};

// ---- clients ----------------------------------------------------------------------------------
constexpr uint32_t kMifClients = 8;
constexpr uint8_t kMifWaitRetry = 0x80;
constexpr int32_t kMifFailureLimit = 100;

struct MifClient {
    uint8_t id; // 0: free
    MsgList queue;
    MsgBuf* building;
    MsgCursor cursor;
    uint8_t outstanding; // kMifWaitRetry while waiting for the retry timer
    uint8_t removing_id;
    uint8_t removing_ch;
    int32_t retry_timer;
    int32_t failures;
    MifNode* nodes;
    // Trace settings (the Trace variables).
    uint32_t b_ch_enable;
    uint32_t audio_ch_enable;
    uint32_t eye_ch_enable;
    uint16_t max_log_length;
    uint16_t debug_level;
    uint32_t misc_txt_mask;
    uint32_t d_hw_txt_mask;
    uint32_t b_hw_txt_mask;
    uint16_t event_enable;
};

// Management request and indication codes.
constexpr uint8_t MAN_EVENT_ON = 5;
constexpr uint8_t MAN_EVENT_OFF = 6;
constexpr uint8_t MAN_LOCK = 7;
constexpr uint8_t MAN_UNLOCK = 8;
constexpr uint8_t MAN_EVENT_IND = 3;
constexpr uint8_t MAN_TRACE_IND = 4;

// The record of a B-channel frame sent (trace type 1): the frame's total
// length and its first bytes; what the traced length leaves out continues in
// the message `cont` (its chunks after the first, 32 bytes each).
struct MifBTxTraceRecord {
    uint16_t total;
    uint8_t bytes[36];
    MsgBuf* cont;
};

// What the codec drivers serve to the tree's CODEC directories: get and set
// take (1, codec number, setting index, value); switch takes (1, codec number).
struct MifCodecDriver {
    int (*get)(uint16_t one, uint16_t codec, uint16_t index, uint16_t* value);
    int (*set)(uint16_t one, uint16_t codec, uint16_t index, uint16_t value);
    void (*switch_device)(uint16_t one, uint16_t codec);
};
// Codec kinds 3 and 4: the SCOUT codec's functions; any other kind: the second codec's.
extern MifCodecDriver mif_codec_scout;
extern MifCodecDriver mif_codec_second;

// ---- engine ------------------------------------------------------------------------------------
// Every operation starts with fresh levels and the counter at 6.
const MifVariable* mif_find(const MifVariable* root, const char* path, MifLevel* levels, int* counter,
                            MifClient* client = nullptr);
uint32_t mif_read(const MifVariable* root, const char* path, MifBuilder builder, MifClient* client,
                  MifLevel* levels, int* counter);
// `given` is the value length the request named.
uint32_t mif_write(const MifVariable* root, const char* path, const uint8_t* value, uint32_t given,
                   MifClient* client, MifLevel* levels, int* counter);
// 1 when the path names an execute row and it ran, 0 otherwise.
int mif_execute(const MifVariable* root, const char* path, MifClient* client, void* argument, MifLevel* levels,
                int* counter);
int mif_event(const MifVariable* root, const char* path, MifBuilder builder, MifBuilder traceBuilder, void* context,
              MifClient* client, MifLevel* levels, int* counter, MifNode** outNode, int on);
int mif_lock(const MifVariable* root, const char* path, MifClient* client, MifLevel* levels, int* counter);
int mif_unlock(const MifVariable* root, const char* path, MifClient* client, MifLevel* levels, int* counter);
uint16_t mif_send_node(MifNode* node);
uint16_t mif_text_element(MifClient* client, MifBuilder builder, const char* path, const char* text);
void mif_pool_init();
void mif_node_free(MifNode* node);
void mif_node_unlink(MifNode* node, MifNode** clientList);
// Free nodes in the pool.
uint32_t mif_pool_free();

// ---- entity --------------------------------------------------------------------------------------
extern MifClient mif_clients[kMifClients];
extern MifTraceDesc mif_trace_desc;
extern uint8_t mif_events_down;

StackTask* mif_init();
void mif_l1_state(uint8_t state);
void mif_count_out_call(void* crProc);
void mif_count_in_call(void* crProc);
void mif_count_out_connected();
void mif_count_in_connected();
void mif_count_out_failure(void* crProc);
void mif_count_in_failure(uint8_t cause);
void mif_add_charges(uint8_t slot, int32_t units);
void mif_update_call_info(void* pcd);
void mif_notify_call_info(void* pcd);
// The "Options" variable of the "X.75" directory (0 unless set through management).
uint32_t mif_x75_options();
void mif_update_modem_info(uint8_t sigId, const uint8_t* info, uint16_t length, uint8_t reason);
void mif_update_fax_info(uint8_t sigId, uint8_t eventType, const MsgBuf* info);
void mif_notify_event(uint8_t index);
void mif_trace_msg(const void* record, uint16_t type, int32_t length, uint32_t value, uint8_t clientId);
uint16_t mif_audio_trace_on(uint16_t bchannel);
uint16_t mif_eye_trace_on(uint16_t bchannel);
uint8_t stack_bch_count();
void mif_codec_register(uint16_t identifier, uint16_t count, uint16_t present, uint16_t kind,
                        uint16_t devicesPerCodec);
void mif_codec_switch_status(uint16_t one, uint16_t codec, const char* text);
void mif_codec_device_status(uint16_t one, uint16_t codec, const char* text, uint16_t device);

// A text trace record (type 24) through mif_trace_msg: mask bits and the index
// of the text mask (0 Misc, 1 D-HW, 2 B-HW) that selects it.
void mif_trace_text(const char* text, uint32_t maskBits, uint16_t maskIndex);

// Runs the notification of one chain (Algorithms of the entity); clientId 0: all clients.
void mif_notify(MifNode** chain, uint8_t clientId);
// Chunks of the message pool held by indication queues.
uint32_t mif_held_chunks();

// ---- the tree (variables) -----------------------------------------------------------------------
// The root directory of the soft stack's tree.
const MifVariable* mif_root();
// Clears the values the tree keeps itself and the notify chains; sets the instance counts.
void mif_vars_init();

// Build texts shown by Build, Info\ProtocolBuild and Info\DSPCodeBuild (at most 79 characters).
void mif_set_build_texts(const char* protocolBuild, const char* dspBuild);
// The card's information tuples (CIS) that Info\CIS walks; null: none.
void mif_set_cis(const uint8_t* tuples, uint32_t length);
// Chip drivers' Part 68 flag, derived from `Part68 Level Lim` and the protocol's default.
extern uint8_t mif_part68_flag;
extern uint8_t mif_part68_level_lim;
void mif_part68_derive();

// The Trace variables' row table (for the trace variable's identity).
bool mif_is_trace_row(const MifVariable* row);
// Chains the entity notifies (defined with the tree).
extern MifNode* mif_chain_events_down;
extern MifNode* mif_chain_log_buffer;

// Framing names by resource kind; layer-2 names by B2 code; layer-3 names by kind.
const char* mif_framing_name(uint16_t kind);
const char* mif_layer2_name(uint8_t b2Code);
const char* mif_layer3_name(uint8_t kind);
// Scan-line time (ms) from fax record bytes 11 and 2.
uint8_t mif_scanline_time(uint8_t byte11, uint8_t byte2);
