// DSP driver start-up contract and soft tones of the chip B channels, for
// cards without DSPs.
#include "dsp/dsp_driver.h"

#include "sys/base/dbg.h"

#include <cstdio>
#include <cstring>

namespace {

DspDriverContext dspContext;

bool dspLess(uint8_t cardClass) {
    return cardClass == 3 || cardClass == 13 || cardClass == 15 || cardClass == 16;
}

// The SCOUT cards' DSP serves only their B channels: its start-up stand-in
// loads nothing, and the cards start without B channels.
bool dspStandIn(uint8_t cardClass) {
    return cardClass == 14;
}

} // namespace

int GetFiles(PassiveAdapter* adapter) {
    if (!adapter) return 0;
    adapter->dsp_task_table = nullptr;
    if (dspLess(adapter->card_class) || dspStandIn(adapter->card_class)) return 1;
    // The IPACX cards with a DSP for their B channels (card types 64 and 69)
    // start without DSP code here: their B side offers no channels.
    if (adapter->card_type == 64 || adapter->card_type == 69) return 1;
    // The DSP code files are not read by this build: a DSP card cannot start.
    DBG_F("GetFiles: no DSP code for card class %d", int(adapter->card_class));
    return 0;
}

void FreeFiles(PassiveAdapter* adapter) {
    if (adapter) adapter->dsp_task_table = nullptr;
}

DspDriverContext* DspInitDriver(void*, PassiveHw*) {
    dspContext = DspDriverContext{};
    return &dspContext;
}

int DspLoadKernel(PassiveHw*, DspDriverContext*) {
    return 1;
}

void DspTriggerInt(PassiveHw*, DspDriverContext*) {}

void dsp_isr(void*) {}

void dsp_tick(void*) {}

void softdtmf_init(SOFTDTMF_STATE* s, uint8_t law, uint8_t coeffSet, uint8_t generatorOnly) {
    if (!s) return;
    *s = SOFTDTMF_STATE{};
    s->law = law;
    s->coeff_set = coeffSet;
    s->gen_only = generatorOnly;
}

int softdtmf_request(SOFTDTMF_STATE* s, ProviderChannel* pc, char* text, uint32_t textSize) {
    if (!s || !pc || !pc->cont) return 0;
    MsgBuf* m = pc->cont;
    if (msg_length(m) < 1) return 0;
    uint8_t code = m->data[4];
    const char* what = nullptr;
    switch (code) {
    case 16: what = "SOFTDTMF Send (no tones)"; break;
    case 17: s->det_on = 1; what = "SOFTDTMF Receive enable"; break;
    case 18: s->det_on = 0; what = "SOFTDTMF Receive disable"; break;
    default: return 0;
    }
    msg_set_code(m, 0);
    if (text && textSize) std::snprintf(text, textSize, "%s", what);
    return 1;
}

int softdtmf_send_done(SOFTDTMF_STATE*, ProviderChannel*, uint8_t*, char*, uint32_t) {
    return 0;
}

int softdtmf_receive(SOFTDTMF_STATE*, ProviderChannel*, uint8_t*, char*, uint32_t) {
    return 0;
}

void softdtmf_detect(SOFTDTMF_STATE*, const uint8_t*, uint32_t) {}

const uint8_t* softdtmf_tx_mix(SOFTDTMF_STATE*, const uint8_t* bytes, uint32_t) {
    return bytes;
}

uint16_t softdtmf_tx_copy(SOFTDTMF_STATE*, MsgBuf* msg, uint8_t* dst, uint16_t max, MsgCursor* cursor) {
    if (!msg || !dst || !cursor) return 0;
    return msg_read(msg, dst, max, cursor);
}
