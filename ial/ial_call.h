// Call control of the real lines: outgoing and incoming calls, protocol
// changes, number checks, and the trace helpers the handlers share.
#pragma once

#include "ial/ial.h"

void ialOfferCall(iLnk* line, IsdnEvent* ev);
void ialIndOffer(iLnk* line, IalIndication* ind);
void ialIndDialing(iLnk* line, IalIndication* ind);
void ialIndAccept(iLnk* line, IalIndication* ind);
void ialIndReassign(iLnk* line, IalIndication* ind);
void ialIndResources(iLnk* line, IalIndication* ind);
void ialNetAssignID(iLnk* line);
void ialNetAssign(iLnk* line);
uint32_t ialCheckNumber(Link* link, const IsdnEvent* ev);
// DISCONNECT of a call that ends before its data phase, posted as from `state`.
void postDisconnectFrom(iLnk* line, uint32_t state);

// Origin tag of the layer's requests: "WMP", the adapter index as two hex
// digits and the Link's and the line's indexes as three hex digits each, so
// that every adapter and line index the layer allows has its own tag.
// Returns the length (11); out holds at least 12 bytes.
size_t ialOriginTag(uint32_t adapter, uint32_t linkLine, uint32_t line, char* out);

// Names, after a time-out, the request or indication that did not come.
void ialTraceMissing(iLnk* line, uint32_t awaited);
// kind: 0 return code, 1 event, 2 indication.
void ialTraceSkipped(const char* fn, iLnk* line, int kind, uint32_t code);
const char* ialSpeedName(uint32_t speed);

// ---- work of an instance (reset and supervision) --------------------------------------------------
constexpr uint32_t IAL_WORK_RESET = 0x1;
constexpr uint32_t IAL_WORK_VERIFY = 0x2;
constexpr uint32_t IAL_WORK_RELOAD = 0x4;
constexpr uint32_t IAL_WORK_UNLOAD = 0x10;
constexpr uint32_t IAL_WORK_LOAD = 0x20;
constexpr uint32_t IAL_WORK_ALLOWED = 0x37;
// Adds (allowed & kind) to the pending work and schedules the work item when
// anything is pending; returns 1 when it was scheduled, 0 when nothing is
// pending (the reset bit not allowed, or no work item).
int ialReset(iLnk* line, IAL_CONTEXT* adapter, uint32_t kind);
