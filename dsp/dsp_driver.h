// The DSP driver's start-up side as the card layer and the chip drivers use
// it, and the soft tone generator and detector of the chip B channels. The
// DSP driver itself (kernel load, channel provider, modem) is not built yet:
// the cards this driver starts today carry no DSP, so the start-up calls only
// keep their contract, and the tone code takes its requests without playing
// or detecting tones.
#pragma once

#include "softstack/bchan.h"
#include "softstack/msg.h"
#include "softstack/passive.h"

#include <cstdint>

struct DspDriverContext {
    uint16_t control; // LED bits: 0x12 layer 1, 0x21 layer 2
};

// 1 on success; DSP-less card classes (3, 13, 15, 16) load nothing and keep
// no task table.
int GetFiles(PassiveAdapter* adapter);
void FreeFiles(PassiveAdapter* adapter);
DspDriverContext* DspInitDriver(void* taskTable, PassiveHw* hw);
int DspLoadKernel(PassiveHw* hw, DspDriverContext* dsp);
void DspTriggerInt(PassiveHw* hw, DspDriverContext* dsp);
void dsp_isr(void* dsp);
void dsp_tick(void* dsp);

// ---- soft tones of a chip B channel -------------------------------------------------
struct SOFTDTMF_STATE {
    uint16_t gen_done;      // finished digit strings
    uint16_t gen_reported;
    uint16_t det_results;
    uint16_t det_reported;
    uint8_t tx_mix;         // tones are mixed in only while set
    uint8_t det_on;
    uint8_t law;            // 0 A-law, 1 µ-law
    uint8_t coeff_set;
    uint8_t gen_only;
};

void softdtmf_init(SOFTDTMF_STATE* s, uint8_t law, uint8_t coeffSet, uint8_t generatorOnly);
// Requests 16 (send digits), 17 (receiver on) and 18 (receiver off) carried as
// the first data byte of the channel's continuation message; non-zero when
// handled.
int softdtmf_request(SOFTDTMF_STATE* s, ProviderChannel* pc, char* text, uint32_t textSize);
int softdtmf_send_done(SOFTDTMF_STATE* s, ProviderChannel* pc, uint8_t* ind, char* text, uint32_t textSize);
int softdtmf_receive(SOFTDTMF_STATE* s, ProviderChannel* pc, uint8_t* ind, char* text, uint32_t textSize);
void softdtmf_detect(SOFTDTMF_STATE* s, const uint8_t* bytes, uint32_t count);
const uint8_t* softdtmf_tx_mix(SOFTDTMF_STATE* s, const uint8_t* bytes, uint32_t count);
uint16_t softdtmf_tx_copy(SOFTDTMF_STATE* s, MsgBuf* msg, uint8_t* dst, uint16_t max, MsgCursor* cursor);
