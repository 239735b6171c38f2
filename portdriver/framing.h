// Framing of the data path in port modes RNA and BTX: asynchronous PPP and
// RAS framing towards the application, plain frames towards the channel,
// the LCP ACCM and IPCP address adjustments, and the BTX page protocol.
#pragma once

#include "portdriver/port.h"

#include <cstdint>

constexpr uint8_t RNA_UNKNOWN = 0;
constexpr uint8_t RNA_PPP_SYNC = 1;
constexpr uint8_t RNA_PPP_ASYNC = 2;
constexpr uint8_t RNA_RAS_SYNC = 3;
constexpr uint8_t RNA_RAS_ASYNC = 4;
constexpr uint8_t RNA_DETECT = 5;

int rnaInit(PortContext* p);
uint32_t rnaRecv(PortContext* p, const uint8_t** msg, uint32_t length, uint8_t* out, uint32_t size);
void rnaWrite(PortContext* p, const uint8_t** cursor, uint32_t* length, const uint8_t** frame, uint32_t* frameLength);
int btxInit(PortContext* p);
uint32_t btxRecv(PortContext* p, const uint8_t* msg, uint32_t length, uint8_t* out);
int btxWrite(PortContext* p, const uint8_t* data, uint32_t length, uint8_t* out);
int isSyncLcp(const uint8_t* frame, uint32_t length);
int isAsyncPpp(const uint8_t* data, uint32_t length);
int isRasAsync(const uint8_t* data, uint32_t length);
void pppTrackInit(PppTrack* t, uint8_t options);
uint32_t pppLcp(PppTrack* t, uint8_t** frame, uint32_t length, char direction);
uint32_t pppIpcp(PppTrack* t, uint8_t** frame, uint32_t length, char direction);
uint32_t Implode(PppDecoder* d, uint32_t accm);
uint32_t pppAsyncFrame(PppEncoder* e, uint32_t accm);
uint16_t rasCrc(const uint8_t* data, uint32_t length);
uint16_t btxCrc(const uint8_t* data, uint32_t length);
