// Log lines of the RTP layer 2: the source label and the source line first.
#pragma once

#include "sys/base/dbg.h"

#include <cstdint>

// With no maintenance driver connected a line would go nowhere: its
// arguments are then not even gathered (lines on the per-packet path).
inline bool rtp_log_on() {
    return dbgMaintEntry != dbgNullRegister;
}

#define RTP_LOG(fmt, ...)                                                                                    \
    do {                                                                                                     \
        if (rtp_log_on()) dbgMaintEntry("%s,%d: " fmt, "RTP_L2", __LINE__ __VA_OPT__(, ) __VA_ARGS__);       \
    } while (0)

// Traces bytes in hex under a label ("DLC", "NLC", "RTPCFG").
void rtp_trace_hex(const char* label, const uint8_t* bytes, uint32_t n, int line);
