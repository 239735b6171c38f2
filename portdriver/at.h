// The emulated modem: AT command line and dispatcher, settings, responses,
// dialling and answering, incoming calls and the binding of ports.
#pragma once

#include "portdriver/port.h"

#include <cstdint>

// ModemState values.
constexpr uint8_t MS_DIALING = 2;
// The retry timer drives the port in this state: atDialDelay dials again only if it still finds
// it, so a timer that fires after the port has left it does nothing.
constexpr uint8_t MS_DIAL_DELAY = 3;
// A dial string that ends in a semicolon puts the port here. Besides command mode this is the one
// state from which atDial takes another ATD, which then carries more digits for the call under
// way.
constexpr uint8_t MS_DIALING_ESCAPE = 4;
constexpr uint8_t MS_OFFERED = 5;
// The numeric order of the states matters. The dial parser tests the range from MS_COMMAND up to
// this value, and PortDown treats whatever lies below MS_DIALING as having no call to report.
constexpr uint8_t MS_ANSWERED = 6;
constexpr uint8_t MS_DISCONN = 10;

// Result codes.
constexpr int RC_OK = 0;
constexpr int RC_CONNECT = 1;
constexpr int RC_RING = 2;
constexpr int RC_NOCARRIER = 3;
constexpr int RC_ERROR = 4;
// Comes from cause 'f', which the dialler sets itself when there is no ISDN layer to call.
constexpr int RC_NODIALTONE = 6;
constexpr int RC_BUSY = 7;
constexpr int RC_NOANSWER = 8;
constexpr int RC_DELAYED = 10;
// Nothing to report yet. A dial or answer that got under way returns this, and the real result
// follows from PortUp, PortDown or the dial delay timer.
constexpr int RC_NONE = -1;

// ---- command line and dispatcher --------------------------------------------------------
void atWrite(PortContext* p, const uint8_t* data, uint32_t length);
int atScan(PortContext* p, const uint8_t* data, uint32_t length);
int atCmd(PortContext* p);
int atEscScan(PortContext* p, const uint8_t* data, uint32_t length);
void atEsc(void* port);
void atInit(PortContext* p, int newPort);
void atSetup(PortContext* p, uint32_t profile);
void atShut(PortContext* p);
void atClose(PortContext* p);
void atHangup(PortContext* p, int reason);
void atResetState(PortContext* p);
void atEnterEscape(PortContext* p);
const char* atStateName(uint8_t state);
// Drops the port's channel (lock released around the call).
void atDrop(PortContext* p, int reason);
// Clears the connect flags and lowers DCD (and recomputes CTS).
void atLinesDown(PortContext* p);

// ---- settings ---------------------------------------------------------------------------
void atLoadProfile(PortContext* p, AtProfile* prof, uint32_t n);
int atSReg(PortContext* p, const char** cursor, char letter);
int atAmp(PortContext* p, const char** cursor);
int atBackslash(PortContext* p, const char** cursor);
int atCid(PortContext* p, const char** cursor);
int atPlusI(PortContext* p, AtProfile* prof, const char** cursor);
int atPlusM(PortContext* p, const char** cursor);
int atA8(PortContext* p, const char** cursor);
int32_t atNum(const char** cursor);
int32_t atHex(const char** cursor);
int atHexString(const char** cursor, uint8_t* out, uint32_t size);
int atNumList(const char** cursor, uint16_t* out, uint32_t count);
int hexOut(char* buffer, uint32_t size, const uint8_t* data, uint32_t count);
int numListOut(char* buffer, uint32_t size, const uint16_t* data, uint32_t count);
int msLookup(const char* name, int automode, uint16_t* number, uint16_t* mask, uint8_t* option, uint32_t* flags);
bool msSelect(const char* name, int automode, uint16_t* number, ModemParms* modem);
const char* modeName(uint32_t code);
const char* protName(uint32_t code);
const char* normName(uint32_t code);
const char* ecName(uint32_t flags);
uint8_t atSpeedCode(uint32_t selector);
uint32_t atSpeedOfCode(uint32_t code);
int atSpeedIndex(uint32_t speed); // position in the speed list, -1 when absent
const AtProfileRow& atProfileRow(uint32_t n);
// Puts text into the receive buffer after the queued responses (query output).
void atPrint(PortContext* p, const char* text);

// ---- responses --------------------------------------------------------------------------
void atResult(PortContext* p, int code);
void RspConn(PortContext* p, const UpInfo* info);
void atRspQueue(PortContext* p, const char* text, uint32_t length);
void atRspText(PortContext* p, const char* text);
void atRsp(PortContext* p, const char* text, uint32_t length);
void atRspFlush(PortContext* p);
void atRspTimer(void* port);
void atCidTexts(PortContext* p);
void atLogText(const char* text, uint32_t length, char* buffer, uint32_t size);

// ---- dialling, answering and incoming calls ---------------------------------------------
int atDial(PortContext* p, const char** cursor);
// Takes the port lock itself, as atAutoAnswer and atRingTimer do. atDial and atAnswer differ: they
// expect the caller to hold it, and they release it for a while around the call into the ISDN
// layer, so port state may change across them.
void atDialDelay(void* port);
int atAnswer(PortContext* p);
void atAutoAnswer(void* port, SysDpc* dpc, void* a1, void* a2);
// Returns the port that now rings, or null with call->cause set to 'A' when a fitting port was
// busy and to 0x60 when none fitted.
PortContext* ring(ChannelRecord* ch, CallParms* call);
void atRingTimer(void* port);
// Returns 1 when the port keeps the connection and 0 when the report does not fit the port's
// channel or state.
int PortUp(ChannelRecord* ch, PortContext* p, const UpInfo* info);
int PortDown(ChannelRecord* ch, PortContext* p, uint8_t cause, uint32_t detail);
// Returns 1 when the call may use the port. A nonzero outgoing tests the port's own number, zero
// tests the number that was called.
int checkBinding(PortContext* p, const CallParms* call, int outgoing);
// Writes into the port's profile from prof, and may change the service in call when the port is in
// fax mode.
void atCallParms(PortContext* p, AtProfile* prof, CallParms* call);
int atCauseResult(uint8_t cause);

// ---- fax entries (portdriver/fax*.cpp) ---------------------------------------------------
int faxCmd(PortContext* p, const char** cursor);
void faxSetup(PortContext* p);
void faxStop(PortContext* p);
void faxCheckClass(PortContext* p);
int faxDialParms(PortContext* p, uint8_t* block);
int faxOnline(PortContext* p);
int fax1Online(PortContext* p);
// 1 while a class-1 call is up on the port (from its start to its hang-up).
int fax1Active(PortContext* p);
uint32_t faxWrite(PortContext* p, const uint8_t* data, uint32_t length, uint8_t* frame, uint32_t size,
                  uint16_t* type);
uint32_t faxRecv(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type, uint8_t* out, uint32_t size);
void faxTxEmpty(PortContext* p);
int faxHangup(PortContext* p);
int faxRspDelay(PortContext* p, const char* text, uint32_t* delay);
int fax1V8Setup(PortContext* p);
int fax1V8Menu(PortContext* p);
