#include "records/idi.h"

namespace {

// Indexed by request code minus 19, so 19 takes entry 0 and 30 takes entry 11. The order here and
// the range test in idiSigReqName must change together.
const char* const kQuestion[] = {"?19?", "?20?", "?21?", "?22?", "?23?", "?24?",
                                 "?25?", "?26?", "?27?", "?28?", "?29?", "?30?"};

} // namespace

const char* idiSigReqName(uint8_t req, bool assigned) {
    switch (req) {
    case 1: return assigned ? "CALL_REQ" : "ASSIGN";
    case 2: return "LISTEN_REQ";
    case 3: return "HANGUP";
    case 4: return "SUSPEND";
    case 5: return "RESUME";
    case 8: return "USER_DATA";
    case 10: return "INDICATE_REQ";
    case 11: return "CALL_RES";
    case 12: return "CALL_ALERT";
    case 14: return "REJECT";
    case 15: return "RESOURCES";
    case 16: return "TEL_CTRL";
    case 17: return "STATUS_REQ";
    case 31: return "LAW_REQ";
    case 254: return "U_REMOVE";
    case 255: return "REMOVE";
    default: break;
    }
    if (req >= 19 && req <= 30) return kQuestion[req - 19];
    return "???";
}

const char* idiNetReqName(uint8_t req, bool assigned) {
    // Just these two cases are special to requests; the rest share the indication names. Code 1
    // once assigned therefore gives N_MDATA, and a name added to idiNetIndName appears here as
    // well.
    if (req == 1 && !assigned) return "N_ASSIGN";
    if (req == 255) return "N_REMOVE";
    return idiNetIndName(req);
}

const char* idiSigIndName(uint8_t ind) {
    switch (ind) {
    case 1: return "CALL_CONF";
    case 2: return "CALL_IND";
    case 3: return "HANGUP";
    case 4: return "SUSPEND";
    case 5: return "RESUME";
    case 6: return "SUSPEND_REJ";
    case 8: return "USER_DATA";
    case 9: return "CONGESTION";
    case 10: return "INCOMING_CALL";
    case 11: return "CALL_RESPONSE";
    case 12: return "CALL_ALERT";
    case 13: return "INFO_IND";
    case 14: return " REJECT";
    case 15: return "RESOURCES";
    case 16: return "TEL_CTRL";
    case 17: return "STATUS_REQ";
    case 18: return "FAC_REG_REQ";
    case 19: return "FAC_REG_ACK";
    case 20: return "FAC_REG_REJ";
    case 21: return "CALL_COMPLETE";
    case 26: return "FACILITY_IND";
    default: return "???";
    }
}

const char* idiNetIndName(uint8_t ind) {
    switch (ind) {
    case 1: return "N_MDATA";
    case 2: return "N_CONNECT";
    case 3: return "N_CONNECT_ACK";
    case 4: return "N_DISC";
    case 5: return "N_DISC_ACK";
    case 6: return "N_RESET";
    case 7: return "N_RESET_ACK";
    case 8: return "N_DATA";
    case 9: return "N_EDATA";
    case 10: return "N_UDATA";
    case 11: return "N_BDATA";
    case 12: return "N_DATA_ACK";
    case 13: return "N_EDATA_ACK";
    default: return "???";
    }
}

const char* idiRcName(uint8_t rc) {
    switch (rc) {
    case 0xFF: return "OK";
    case 0xFE: return "TIMER_INT";
    case 0xFD: return "READY_INT";
    case 0xFC: return "OK_FC";
    case 0xEF: return "ASSIGN_OK";
    case 1: return "UNKNOWN_COMMAND";
    case 2: return "WRONG_COMMAND";
    case 3: return "WRONG_ID";
    case 4: return "WRONG_CH";
    case 5: return "UNKNOWN_IE";
    case 6: return "WRONG_IE";
    case 7: return "OUT_OF_RESOURCES";
    case 16: return "N_FLOW_CONTROL";
    default: break;
    }
    // 0xEF has already returned as ASSIGN_OK, so this range covers the other codes of that block:
    // 0xE3 gives ASSIGN_RC.
    if (rc >= 0xE0 && rc <= 0xEE) return "ASSIGN_RC";
    return "???";
}
