// A stand-in for the DSP driver's modem channels, built on the software
// channel provider: two resources joined back to back whose HDLC frames cross
// at a line rate (a frame is on the line for its bits, flag and FCS included,
// one after the other in each direction), and the modem's indications in the
// channel's receive path as the DSP driver writes them (length word with bit
// 15, code byte, data): carrier and CTS off with the modem status word, DCD
// and CTS on with a connect record of any length, disconnect with its cause,
// and the further modem status of code 13.
#pragma once

#include "tests/support/soft_channel.h"

#include <cstdint>
#include <vector>

namespace softtest {

// Modem indication codes of a DSP channel.
constexpr uint8_t kDspDcdOff = 1;
constexpr uint8_t kDspDcdOn = 2;
constexpr uint8_t kDspCtsOff = 3;
constexpr uint8_t kDspCtsOn = 4;
constexpr uint8_t kDspDisconnect = 5;
constexpr uint8_t kDspModemStatus = 13;

// The fields of a modem connect record (little-endian on the wire).
struct ModemConnect {
    uint16_t status = 0;       // modem status word
    uint8_t norm = 6;          // modulation (6 V.34)
    uint16_t options = 0;
    uint32_t speed = 33600;    // connection speed, the higher direction
    uint16_t roundtrip = 10;   // ms
    uint32_t txSpeed = 33600;
    uint32_t rxSpeed = 31200;
    uint16_t values[3] = {0, 0, 3429}; // the last is the symbol rate
    int8_t rxLevel = -20;
    int8_t echoLevel = -40;
    uint8_t snr = 38;
    uint8_t mae = 4;
    uint8_t retrains[4] = {0, 0, 0, 0}; // local/remote retrains, local/remote resyncs
};
constexpr uint16_t kModemConnectRecordLength = 34;

// The record with `code` in byte 0, cut to `length` bytes (any length up to 34).
std::vector<uint8_t> modemConnectRecord(uint8_t code, const ModemConnect& m = {},
                                        uint16_t length = kModemConnectRecordLength);

// Indications of the modem for one resource (queued in its receive path).
void dspIndicateStatus(SoftProvider* p, uint8_t id, uint8_t code, uint16_t statusWord); // 1, 3
void dspIndicateConnect(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& record); // 2, 4
void dspIndicateDisconnect(SoftProvider* p, uint8_t id, uint8_t cause, uint8_t reason = 0); // 5
void dspIndicateModemStatus(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& data); // 13

// DSP framer codes of a framer switch request {1, transmit, receive}.
constexpr uint8_t kDspFramerHdlc = 0;
constexpr uint8_t kDspFramerRaw = 1;       // transmit only: octets as bits, least significant first
constexpr uint8_t kDspFramerStartStop = 2; // 10-bit characters: start bit, 8 data bits, stop bit

// What a start-stop receiver makes of a bit stream (octets, least
// significant bit first, followed by idle marks): a start bit, 8 data bits
// and a stop bit give a character; a character whose stop bit is 0 is
// delivered all the same (framing error, as a break gives 0x00) and that bit
// starts the next one.
std::vector<uint8_t> dspStartStopReceive(const std::vector<uint8_t>& bits);
// What a start-stop receiver makes of an HDLC frame sent with the idle
// flags before it (the flags as characters 0x7E and 0x3F, then the frame's
// octets as garbage).
std::vector<uint8_t> dspStartStopOfHdlc(const std::vector<uint8_t>& frame);

// Two modem channels back to back at a line rate. Once both ends have
// switched their framers, what crosses is shaped by them: raw octets reach a
// start-stop receiver as the characters it finds in their bits, HDLC frames
// reach it as flag characters, an HDLC receiver takes only HDLC frames, and
// start-stop characters cross unchanged between start-stop framers.
struct DspLine {
    SoftProvider* provider = nullptr;
    uint8_t id[2] = {0, 0};
    uint32_t bitRate = 0;
    struct Direction {
        bool sending = false;    // the transmitter's oldest frame is on the line
        uint64_t doneAt = 0;     // when it has crossed (100 ns units)
        uint64_t lastDone = 0;   // when the line last fell idle
    } dir[2];
    uint64_t frames = 0;         // frames that crossed
    uint64_t bytes = 0;
};

// Joins the two resources at `bitRate` bit/s; from then on the provider's
// operations move their frames only as the rate allows (frames of other
// resources move at once while the provider's line runs).
bool dspLineOpen(DspLine* line, SoftProvider* p, uint8_t idA, uint8_t idB, uint32_t bitRate);
// Gives the provider back its own line step.
void dspLineClose(DspLine* line);
// The modem connects: each side gets DCD on, then CTS on, with the record
// (bytes 1.. of `m`, cut to `length`).
void dspLineConnect(DspLine* line, const ModemConnect& m = {}, uint16_t length = kModemConnectRecordLength);
// The modem drops the connection: each side gets a disconnect with `cause`.
void dspLineDisconnect(DspLine* line, uint8_t cause, uint8_t reason = 0);
// Time a frame of `n` bytes takes on the line (100 ns units).
uint64_t dspFrameTime(const DspLine& line, uint32_t n);

} // namespace softtest
