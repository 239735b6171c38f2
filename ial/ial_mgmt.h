// The layer's values in the miniport's management tree: what the tree's
// rows for the adapter, its controllers, its lines and the lines' entities
// show and change. The tree itself (rows, levels, the current indexes) is the
// frame's; it asks for a value by adapter index, the controller or line index
// of the walk and the variable.
#pragma once

#include <cstdint>

enum IalMifVar : uint32_t {
    // adapter
    IAL_MIF_NO_ANSWER_TIMEOUT = 1, // seconds
    IAL_MIF_PROTOCOL,              // default protocol code
    IAL_MIF_PROTOCOL_SPEED,        // default speed code
    IAL_MIF_AUTOMATIC_RESET,       // the allowed work set (w)
    IAL_MIF_RESET_COUNT,           // pending count of the work item
    IAL_MIF_RESET_RESULT,          // result of its last run
    IAL_MIF_RESET_FLAG,            // the pending work set
    // controller (index: the controller)
    IAL_MIF_C_LINE_END_POINTS = 0x20, // used lines (w: refused with a trace)
    IAL_MIF_C_PROTOCOL,               // protocol number of the card entry (w)
    IAL_MIF_C_CARD_NAME,              // the controller's own name (binding)
    IAL_MIF_C_NUMBER_TYPE_MSN,        // number check mode of its number list (binding)
    IAL_MIF_C_MSN,                    // its multiple subscriber numbers, ';'-separated (binding)
    // line configuration (index: the line)
    IAL_MIF_L_NO_ANSWER_TIMEOUT = 0x40, // the real line's request time-out in ms (w)
    IAL_MIF_L_NUMBER_TYPE_MSN,          // the Link's number check mode (w)
    IAL_MIF_L_PHONE_NUMBER,             // the Link's own number (w)
    IAL_MIF_L_SUBADDRESS,               // the Link's own subaddress (w)
    IAL_MIF_L_MSN,                      // the controller's number table of the Link (w: refused with a trace)
    // line state (index: the line)
    IAL_MIF_S_IAL_STATE = 0x60, // the Link's statistics state
    IAL_MIF_S_IAL_IDI_LINE,     // index of the real line bound to the Link
    IAL_MIF_S_IAL_IDI_STATE,    // state of that real line
    IAL_MIF_S_IDI_STATE,        // the real line's state ...
    IAL_MIF_S_IDI_TIMEOUTSTATE,
    IAL_MIF_S_IDI_RECV_UNDERFLOW,
    IAL_MIF_S_IDI_FC_ACTIVE,
    IAL_MIF_S_IDI_REQUEST_TIMER,
    IAL_MIF_S_IDI_IND_TIMER,
    IAL_MIF_S_IDI_WAIT_IND,
    IAL_MIF_S_IDI_SIG_ID,
    IAL_MIF_S_IDI_NET_ID,
    IAL_MIF_S_IDI_IAL_LINE, // index of the Link bound to the real line
};

// Entity fields of a line's signalling ('s') or network ('n') entity.
enum IalMifEntityField : uint32_t {
    IAL_MIF_ENT_ID = 0,
    IAL_MIF_ENT_USER0 = 1,
    IAL_MIF_ENT_USER1 = 2,
};

// A value: numbers in `number`, texts in `text` (valid until the next call).
struct IalMifValue {
    uint32_t number;
    const char* text;
};

// false: no such instance, controller or line (the element is absent).
bool ialMifRead(uint32_t adapter, uint32_t index, uint32_t var, IalMifValue* out);
// number: a number variable's new value; text: a text variable's (terminated).
bool ialMifWrite(uint32_t adapter, uint32_t index, uint32_t var, uint32_t number, const char* text);
bool ialMifEntity(uint32_t adapter, uint32_t line, char entity, uint32_t field, uint32_t* value);
// "Reset": an argument beginning with 'L' schedules a reset with load, 'U' a
// reset with unload, anything else a reset.
void ialMifReset(uint32_t adapter, const char* argument);
// "Trap": a trap dump of the adapter's first controller.
void ialMifTrap(uint32_t adapter);
