// Entity layer: the soft stack's side of IDI. Entities of IDI users sit in 39
// slots; their requests wait in a ring of slot numbers in arrival order; the
// scheduler hands one request at a time to the task that serves its Id, and
// the serving tasks answer with return codes and indications through the
// operations below. Also the Id table (CREATEID/DELETEID), the element walk
// over a request's information elements and the two cause maps.
#pragma once

#include "records/idi.h"
#include "softstack/msg.h"

#include <cstdint>

constexpr uint8_t kEntitySlots = 40;         // slot 0 unused
constexpr uint16_t kIndicationMax = 270;     // indication buffer bytes

// Uses of More (the active controllers' IDI_MORE_* bits are another use).
constexpr uint8_t ENT_MORE_COUNT = 0x1F;
constexpr uint8_t ENT_MORE_TAKEN = 0x20;
constexpr uint8_t ENT_MORE_PENDING = 0x40;

// Slot flags.
constexpr uint8_t ENT_SLOT_REMOVING = 0x01;
constexpr uint8_t ENT_SLOT_IMMEDIATE = 0x02;

// Request kinds of ent_send_rc_ex.
constexpr uint32_t ENT_KIND_REMOVE_DONE = 8;
constexpr uint32_t ENT_KIND_IMMEDIATE = 11;

struct EntityTable {
    ENTITY* slots[kEntitySlots];
    uint8_t count;
    uint8_t ring_head; // 0: empty
    uint8_t ring_tail;
    uint8_t ring_next[kEntitySlots];
    uint8_t id_map[256];           // slot of each assigned Id
    uint8_t slot_flags[kEntitySlots];
    uint8_t slot_type[kEntitySlots];
    uint8_t fc_wait[256];          // per channel: Id that got OK_FC and owes its final code
    uint8_t fc_overtaken[256];     // per channel: a further request of that Id was taken
    uint8_t cur_req;               // current request: Req (0 none), Id, ReqCh, auxiliary byte
    uint8_t cur_id;
    uint8_t cur_ch;
    uint8_t cur_aux;
    uint8_t cur_valid;             // a request is handed out (also one with Req 0)
    uint32_t hold;                 // set: a return code does not consume the current request
    uint32_t req_kind;             // 0, or the kind of ent_send_rc_ex during that call
    uint8_t ind_buf[2 + kIndicationMax]; // u16 length, then the data (what RData points at)
};

extern EntityTable ent_table;
// Set by layer 3 while it builds an indication for an IDI user in the
// indication buffer; clear: the element operations feed layer 3's message.
extern uint8_t l3_ind_building;

// The Id table: 0x8000 free, else the owner (the serving task's Id byte) in
// the low byte.
constexpr int16_t kIdFree = int16_t(0x8000);
extern int16_t IdTable[256];

// Clears the entity table, the Id map, the flags, the flow-control tables,
// the current request and the indication buffer.
void ent_init();
// Fills the Id table with the reserved Ids; every other Id free.
void ent_init_ids();

// The stack goes (its adapter is removed): every entity still in a slot,
// waiting in the ring or assigned, is let go with its Id 0 (its user may
// let the record go then), and the table is empty. Nothing is called back.
void ent_let_go_all();

// ---- request side (stack lock held by the caller) ---------------------------------------
void ent_request(ENTITY* e);

// ---- serving side (inside the pass) ----------------------------------------------------------
MsgBuf* ent_req_to_msg(MsgBuf* msg, uint16_t room);
void ent_req_done();
// The current request is a UREMOVE, which nothing answers: it is consumed,
// and the entity leaves its slot and the Id map at once, its Id 0 (its user
// may let the record go then).
void ent_user_removed();

struct IeWant {
    uint16_t code; // (codeset << 8) | identifier, 0x800 | first octet for escapes; 0x1000: clear out[0] first
    uint8_t* out;
    uint16_t size;
};
int ent_get_req_ies(uint32_t count, IeWant* wants);
// The walk itself over a buffer of elements: 0, or 1 when an element runs
// past the buffer.
int ent_walk_ies(const uint8_t* buf, uint32_t length, uint32_t count, IeWant* wants);

void ent_send_rc(uint8_t id, uint8_t ch, uint8_t rc);
void ent_send_rc_ex(uint8_t id, uint8_t ch, uint8_t rc, uint32_t kind, uint32_t unused = 0);

// Completion of an indication: delivered 1 (taken or discarded) or 0 (not ready).
using EntIndCompletion = void (*)(uint8_t delivered, uint8_t arg);
void ent_send_ind(uint8_t id, uint8_t ch, uint8_t code, EntIndCompletion done, uint8_t arg);
void ent_send_ind_msg(MsgBuf* msg, MsgCursor* cursor, uint8_t id, uint8_t ch, uint8_t code, uint32_t unused,
                      uint8_t* status, EntIndCompletion done, uint8_t arg);

MsgBuf* ent_ind_buf_to_msg();
uint16_t ent_msg_to_ind_buf(const MsgBuf* msg);
uint16_t ent_ind_length();
const uint8_t* ent_ind_data();
uint16_t ent_ind_add_ie(uint8_t id, const uint8_t* value);
uint16_t ent_ind_add_octet(uint8_t octet);

// ---- Ids --------------------------------------------------------------------------------------
uint8_t CREATEID(uint8_t owner);
void DELETEID(uint8_t id);
uint8_t ent_id_owner(uint8_t id);

// ---- cause values ---------------------------------------------------------------------------
uint8_t cause_1tr6_to_etsi(uint8_t cause);
uint8_t cause_etsi_to_1tr6(uint8_t cause);

// Clears the current request (the scheduler before it hands out the next).
void ent_clear_current();
// Consumes the current request at the ring head (stack lock taken inside).
void ent_consume(uint8_t ch, bool flowStep);
// Entity of the current request (the ring head), or null.
ENTITY* ent_current_entity();
