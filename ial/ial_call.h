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
// A request `request` of the line that its controller left unanswered past
// its time-out: the instance is reset when that restarts the controller,
// else the line waits for the answer (logged).
void ialResetForUnanswered(iLnk* line, const char* request);
// Tears the lines down (not for a load), resets the controllers with the
// code (162 load, 163 reset, 175 unload) and brings the lines up again (not
// after an unload); 1 on success.
int ialResetLines(IAL_CONTEXT* a, bool withInstance, uint8_t code);
void ialWorkItemCallback(NDIS_WORK_ITEM* item, void* context);
void ialVerifyDownloadSizeProc(IAL_CONTEXT* a);
// The check timer's work: hanging lines, and a reset of a trapped controller.
void ialCheckInstance(IAL_CONTEXT* a);
uint32_t IALconfigureParam(IAL_CONTEXT* a, uint32_t ctrl, uint32_t channel, uint32_t id, const void* value,
                           uint32_t length);
uint32_t IalReconfigureMSN(IAL_CONTEXT* a, uint32_t ctrl, const char* text, uint32_t length);
uint32_t IalReconfigureOAD(IAL_CONTEXT* a, uint32_t ctrl, uint32_t channel, const char* text, uint32_t length);
uint32_t IalReconfigureOSA(IAL_CONTEXT* a, uint32_t ctrl, uint32_t channel, const char* text, uint32_t length);
// Number check mode of a NumberTypeMSN value (the readers and the run-time
// setter use this one mapping): 0 -> 1, 1 -> 2, 2 -> 0, 3 -> 3, -1 -> 0, else 2.
uint8_t ialNumberCheckMode(uint32_t value);
